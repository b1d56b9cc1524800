#pragma once
// A disk that can lose its power at any point: a file double for the
// database file, its journal and its lists of taken pages that records
// every change the engine makes to them (writes cut into 512-byte sectors,
// size changes, flushes, files created and deleted, directory flushes) and
// afterwards builds the files a power loss would have left after any
// number of those changes:
//
// - each file holds what it held at its last flush, plus any subset of its
//   sector writes and size changes since, made in their order;
// - the directory holds the files it held at its last flush, plus a prefix
//   of the creations and deletions since (a flush of a file does not make
//   its name durable).
//
// Flushes are recorded, never made: the double keeps its own account of
// what reached the disk. Files that exist when the double first meets them
// count as on the disk whole.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "valdrin/storage/vlddatabasefile.h"

namespace valdrin::testing {

class PowerLossDisk : public TVldFileWriteGate {
public:
  static constexpr int64_t SectorSize = 512;

  // The files as a power loss left them: contents by file name (the last
  // part of the path).
  using Image = std::map<std::string, std::vector<uint8_t>>;

  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                    const void* Data) override {
    const std::string name = Canonical(File.GetFileName());
    switch (Change) {
      case TVldFileChange::Write: {
        const int32_t inode = InodeOf(name);
        const auto* bytes = static_cast<const uint8_t*>(Data);
        for (int64_t at = Position; at < Position + Count;) {
          const int64_t end = std::min(Position + Count, (at / SectorSize + 1) * SectorSize);
          Event event{Event::Write, inode, {}, at, {bytes + (at - Position), bytes + (end - Position)}};
          Events.push_back(std::move(event));
          at = end;
        }
        return true;
      }
      case TVldFileChange::SetSize:
        Events.push_back({Event::SetSize, InodeOf(name), {}, Position, {}});
        return true;
      case TVldFileChange::Flush:
        Events.push_back({Event::Flush, InodeOf(name), {}, 0, {}});
        return false;
      case TVldFileChange::Delete:
        if (Live.count(name) != 0 || Adopt(name) >= 0) {
          Events.push_back({Event::Unbind, -1, name, 0, {}});
          Live.erase(name);
        }
        return true;
      case TVldFileChange::Create: {
        Adopt(name);
        const int32_t inode = NextInode++;
        Events.push_back({Event::Bind, inode, name, 0, {}});
        Live[name] = inode;
        return true;
      }
      case TVldFileChange::FlushDirectory:
        Events.push_back({Event::FlushDirectory, -1, DirectoryOf(name), 0, {}});
        return false;
    }
    return true;
  }

  // The number of changes recorded so far: a point at which the power may go.
  size_t Now() const { return Events.size(); }

  // Calls Check with images of the disk as the power would have left it
  // after each of the points (any order; each point may come more than
  // once, each time with another image).
  void ForEachImage(std::vector<size_t> Points, std::mt19937& Random,
                    const std::function<void(size_t Point, const Image& Files)>& Check) const {
    std::sort(Points.begin(), Points.end());
    State state = Start;
    size_t applied = 0;
    for (size_t point : Points) {
      for (; applied < point && applied < Events.size(); ++applied) Apply(state, applied);
      Check(point, Build(state, Random));
    }
  }

private:
  struct Event {
    enum Kind { Write, SetSize, Flush, Bind, Unbind, FlushDirectory } What;
    int32_t Inode;
    std::string Name;  // Bind, Unbind: the file; FlushDirectory: the directory
    int64_t Position;  // Write: where; SetSize: the new size
    std::vector<uint8_t> Bytes;
  };

  struct State {
    // Per inode: the bytes on the disk as of its last flush, and its
    // changes since (event numbers).
    std::map<int32_t, std::vector<uint8_t>> Durable;
    std::map<int32_t, std::vector<size_t>> Pending;
    // Names on the disk as of the last flush of their directory, and the
    // creations and deletions since.
    std::map<std::string, int32_t> Names;
    std::map<std::string, std::vector<size_t>> PendingNames;
  };

  static std::string Canonical(const std::string& Name) {
    std::error_code ignored;
    const std::filesystem::path path = std::filesystem::weakly_canonical(Name, ignored);
    return path.empty() ? Name : path.string();
  }
  static std::string DirectoryOf(const std::string& Name) {
    return std::filesystem::path(Name).parent_path().string();
  }

  static std::vector<uint8_t> ReadFile(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A file met for the first time that exists counts as on the disk whole.
  int32_t Adopt(const std::string& Name) {
    if (Live.count(Name) != 0) return Live[Name];
    if (Adopted.count(Name) != 0 || !std::filesystem::exists(Name)) return -1;
    Adopted[Name] = true;
    const int32_t inode = NextInode++;
    Start.Durable[inode] = ReadFile(Name);
    Start.Names[Name] = inode;
    Live[Name] = inode;
    return inode;
  }

  int32_t InodeOf(const std::string& Name) {
    const int32_t inode = Adopt(Name);
    if (inode >= 0) return inode;
    // Changed without being announced as created: it is new.
    const int32_t created = NextInode++;
    Events.push_back({Event::Bind, created, Name, 0, {}});
    Live[Name] = created;
    return created;
  }

  static void Change(std::vector<uint8_t>& Bytes, const Event& E) {
    if (E.What == Event::SetSize) {
      Bytes.resize(static_cast<size_t>(E.Position), 0);
      return;
    }
    const size_t end = static_cast<size_t>(E.Position) + E.Bytes.size();
    if (Bytes.size() < end) Bytes.resize(end, 0);
    std::copy(E.Bytes.begin(), E.Bytes.end(), Bytes.begin() + E.Position);
  }

  void Apply(State& S, size_t Index) const {
    const Event& e = Events[Index];
    switch (e.What) {
      case Event::Write:
      case Event::SetSize:
        S.Pending[e.Inode].push_back(Index);
        break;
      case Event::Flush: {
        std::vector<uint8_t>& bytes = S.Durable[e.Inode];
        for (size_t i : S.Pending[e.Inode]) Change(bytes, Events[i]);
        S.Pending[e.Inode].clear();
        break;
      }
      case Event::Bind:
      case Event::Unbind:
        S.PendingNames[DirectoryOf(e.Name)].push_back(Index);
        break;
      case Event::FlushDirectory: {
        for (size_t i : S.PendingNames[e.Name]) Name(S.Names, Events[i]);
        S.PendingNames[e.Name].clear();
        break;
      }
    }
  }

  static void Name(std::map<std::string, int32_t>& Names, const Event& E) {
    if (E.What == Event::Bind) Names[E.Name] = E.Inode;
    else Names.erase(E.Name);
  }

  // What the disk kept of the changes since the last flush: all, none, a
  // random half, an older part, or each with a chance of its own.
  static std::function<bool(size_t, size_t)> KeepRule(std::mt19937& Random) {
    const uint32_t rule = Random() % 5;
    const double chance = static_cast<double>(Random() % 1000) / 1000.0;
    const uint32_t seed = Random();
    return [rule, chance, seed](size_t Index, size_t Count) {
      std::mt19937 own(seed + static_cast<uint32_t>(Index) * 2654435761u);
      switch (rule) {
        case 0: return true;
        case 1: return false;
        case 2: return own() % 2 == 0;
        case 3: return static_cast<double>(Index) < chance * static_cast<double>(Count);
        default: return static_cast<double>(own() % 1000) / 1000.0 < chance;
      }
    };
  }

  Image Build(const State& S, std::mt19937& Random) const {
    std::map<std::string, int32_t> names = S.Names;
    for (const auto& [directory, pending] : S.PendingNames) {
      const size_t prefix = pending.empty() ? 0 : Random() % (pending.size() + 1);
      for (size_t i = 0; i < prefix; ++i) Name(names, Events[pending[i]]);
    }
    Image files;
    for (const auto& [name, inode] : names) {
      const auto durable = S.Durable.find(inode);
      std::vector<uint8_t> bytes = durable == S.Durable.end() ? std::vector<uint8_t>{} : durable->second;
      const auto pending = S.Pending.find(inode);
      if (pending != S.Pending.end()) {
        const auto keep = KeepRule(Random);
        for (size_t i = 0; i < pending->second.size(); ++i)
          if (keep(i, pending->second.size())) Change(bytes, Events[pending->second[i]]);
      }
      files[std::filesystem::path(name).filename().string()] = std::move(bytes);
    }
    return files;
  }

  std::vector<Event> Events;
  State Start;
  std::map<std::string, int32_t> Live;
  std::map<std::string, bool> Adopted;
  int32_t NextInode = 1;
};

}  // namespace valdrin::testing
