#pragma once
// The position of one entry in a B-tree, recorded as the page and entry
// position of every level from the root down. Searches fill it as they
// descend; splits and merges walk it back up to reach the parents; the
// record bitmaps of index orders turn it into a number and back.
//
// The foundation knows a key path only as an opaque object that its index
// position cache owns; this is the storage engine's real one, created
// through the engine's key path factory. Its name is the system's, so it
// lives in the unit's own namespace beside the foundation's interface.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypes.h"

namespace valdrin::vldbtree {

class TVldKeyPath : public valdrin::TVldKeyPath {
public:
  // Deeper trees are refused: a tree of 4 KiB pages with two entries per
  // page would need more than two billion entries to reach it, so a path
  // that grows past it can only come from damaged page links.
  static constexpr int32_t kMaxLevels = 32;

  struct TVldKeyPathItem {
    int32_t PageNo = -1;
    int32_t Position = 0;
    int32_t EntryCount = 0;
  };

  TVldKeyPath() = default;
  ~TVldKeyPath() override = default;

  void Clear();
  void Assign(const TVldKeyPath& Other);

  // Stores the triple at the current level and makes the next level
  // current. 20036 when the path would pass kMaxLevels.
  void AddItem(int32_t PageNo, int32_t Position, int32_t EntryCount) {
    if (CurrentLevel < 0 || CurrentLevel >= kMaxLevels) RaiseTooLong(PageNo);
    Items[CurrentLevel] = {PageNo, Position, EntryCount};
    ++CurrentLevel;
    if (++Count > kMaxLevels) Count = kMaxLevels;
  }
  // Keeps the first Levels levels, the next one current (nothing beyond
  // the levels in use).
  void Truncate(int32_t Levels) {
    if (Levels < 0 || Levels > Count) RaiseInvalid();
    Count = Levels;
    CurrentLevel = Levels;
  }
  // Drops the last level; nothing on an empty path.
  void DeleteLastItem();
  void IncLevel();
  void DecLevel();

  int32_t GetCount() const { return Count; }
  int32_t GetCurrentLevel() const { return CurrentLevel; }
  // The item of a level in use; 20051 outside 0 .. Count - 1.
  // Every descent and step asks for these: kept in line.
  const TVldKeyPathItem& GetItem(int32_t Level) const {
    if (Level < 0 || Level >= Count || Level >= kMaxLevels) RaiseInvalid();
    return Items[Level];
  }
  TVldKeyPathItem& GetItem(int32_t Level) {
    if (Level < 0 || Level >= Count || Level >= kMaxLevels) RaiseInvalid();
    return Items[Level];
  }

  // -1 when the current level holds nothing.
  int32_t GetCurrentPageNo() const;
  void SetCurrentPageNo(int32_t PageNo);
  bool PageExists(int32_t PageNo) const;

  // Order of two positions of one tree: -1, 0 or 1. 20051 when the paths
  // have different depths, 20052 when they pass different pages.
  int Compare(const TVldKeyPath& Other) const;

  // The position's share of the tree, from 0 to just below 1, assuming all
  // pages of a level are equally full.
  double GetApproxRecNoInPercents() const;

  // A number for the position in which every level is one digit of base
  // MaxEntries + 1 (the deepest the least significant), and its inverse,
  // which fills positions only (page numbers -1, entry counts 0). -1 when
  // the number does not fit 64 bits.
  int64_t GetBitmapRecNoByIndexPosition(int32_t MaxEntries) const;
  void FillItemsByBitmapRecNo(int64_t Number, int32_t MaxEntries);

private:
  [[noreturn]] static void RaiseInvalid();
  [[noreturn]] static void RaiseTooLong(int32_t PageNo);

  std::array<TVldKeyPathItem, kMaxLevels> Items{};
  int32_t Count = 0;
  int32_t CurrentLevel = 0;
};

// The path a cursor's position cache keeps (the engine's factory makes
// it): with the records of the entries that follow the deepest level's
// entry in its leaf, in the direction of the step that took them
// (Run[RunNext] first), read from the leaf under the cache's stamps, so
// that further steps that way take them without reading the leaf again.
// They continue the entry at RunPosition of page RunPageNo; any other
// place of the path leaves them unused, and a path assigned anew has none.
class TVldCursorKeyPath final : public TVldKeyPath {
public:
  void Assign(const TVldKeyPath& Other) {
    TVldKeyPath::Assign(Other);
    ClearRun();
  }
  void ClearRun() {
    Run.clear();
    RunNext = 0;
  }

  std::vector<valdrin::TVldPageItemID> Run;
  size_t RunNext = 0;
  bool RunForward = true;
  int32_t RunPageNo = -1;
  int32_t RunPosition = -1;
};

// The key path factory the engine registers with the foundation
// (TVldEngineServices::CreateKeyPath).
std::unique_ptr<valdrin::TVldKeyPath> CreateKeyPath();

}  // namespace valdrin::vldbtree
