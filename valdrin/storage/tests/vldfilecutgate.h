#pragma once
// A file double for the database file and its journal: it counts every
// change the page manager makes to either (writes, size changes, flushes,
// deletions) and cuts one of them. Stop: that change and every later one
// fail, as if the process had been killed just before it. Tear: that write
// lets its first sectors through, then everything stops. FailOnce: that
// change fails and the disk works again afterwards. Kill: the process
// kills itself with SIGKILL before that change.
//
// Flushes are counted, never made: the double keeps its own account of
// what reached the disk. With RecordForPowerLoss it remembers each change
// of a file since that file was last flushed, so that a power loss can be
// played afterwards, keeping any chosen subset of those changes (the disk
// may have written some, in any order) and losing the rest.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vlddatabasefile.h"

namespace valdrin::testing {

class FileCutGate : public TVldFileWriteGate {
public:
  enum Mode { Stop, Tear, FailOnce, Kill };
  static constexpr int32_t CutCode = 29999;

  // The change to cut, counted from 1 while Counting; 0: none.
  int64_t CutAt = 0;
  Mode How = Stop;
  bool Counting = true;
  bool RecordForPowerLoss = false;

  int64_t Seen = 0;
  bool Cut = false;
  bool Dead = false;

  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                    const void* Data) override {
    if (Dead) throw EVldException(CutCode, "the disk is gone");
    // A file's creation is not counted: its first write is.
    if (Change == TVldFileChange::Create) return true;
    if (Counting && ++Seen == CutAt) {
      Cut = true;
      switch (How) {
        case Kill:
          ::raise(SIGKILL);
          break;
        case FailOnce:
          throw EVldException(CutCode, "one failing write");
        case Stop:
          Dead = true;
          throw EVldException(CutCode, "the disk is gone");
        case Tear:
          Dead = true;
          // Sectors are written whole: the cut falls on a sector border
          // inside the write.
          if (Change != TVldFileChange::Write || Count <= 512) throw EVldException(CutCode, "the disk is gone");
          Count = std::max<int64_t>(((Position + Count / 2) / 512) * 512 - Position, 1);
          break;
      }
    }
    if (Change == TVldFileChange::FlushDirectory) return false;
    if (RecordForPowerLoss) Record(File.GetFileName(), Change, Position, Count, Data);
    return Change != TVldFileChange::Flush;
  }

  // Which of a file's unflushed changes (Index of Count, oldest first) the
  // disk had written when the power went.
  using Keep = std::function<bool(const std::string& FileName, size_t Index, size_t Count)>;

  // Plays a power loss over the files as the cut left them: each file goes
  // back to what it held at its last flush, then the kept changes are made
  // again in their order. The record stays, so that the loss can be played
  // again over a fresh copy of the files as the cut left them.
  void PowerLoss(const Keep& Kept) const {
    for (const auto& [name, steps] : Files) {
      for (auto step = steps.rbegin(); step != steps.rend(); ++step) Put(name, step->SizeBefore, step->Position, step->Before);
      for (size_t i = 0; i < steps.size(); ++i) {
        if (Kept(name, i, steps.size())) Put(name, steps[i].SizeAfter, steps[i].Position, steps[i].After);
      }
    }
  }

  // How many changes of the file were made since it was last flushed.
  size_t UnflushedCount(const std::string& FileName) const {
    const auto it = Files.find(FileName);
    return it == Files.end() ? 0 : it->second.size();
  }

private:
  struct Step {
    int64_t SizeBefore = -1;  // -1: the file did not exist
    int64_t SizeAfter = -1;
    int64_t Position = 0;
    std::vector<uint8_t> Before, After;  // the changed range
  };

  static int64_t FileSize(const std::string& Name) {
    std::error_code error;
    const auto size = std::filesystem::file_size(Name, error);
    return error ? -1 : static_cast<int64_t>(size);
  }

  static std::vector<uint8_t> ReadRange(const std::string& Name, int64_t Position, int64_t Count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(Count, 0)), 0);
    const int64_t size = FileSize(Name);
    std::ifstream in(Name, std::ios::binary);
    if (in && size > Position) {
      in.seekg(Position);
      in.read(reinterpret_cast<char*>(bytes.data()),
              static_cast<std::streamsize>(std::min<int64_t>(Count, size - Position)));
    }
    return bytes;
  }

  void Record(const std::string& Name, TVldFileChange Change, int64_t Position, int64_t Count, const void* Data) {
    std::vector<Step>& steps = Files[Name];
    if (Change == TVldFileChange::Flush) {
      steps.clear();
      return;
    }
    Step step;
    step.SizeBefore = FileSize(Name);
    if (Change == TVldFileChange::Write) {
      step.Position = Position;
      step.Before = ReadRange(Name, Position, Count);
      step.After.assign(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Count);
      step.SizeAfter = std::max(step.SizeBefore, Position + Count);
    } else {
      // A size change or a deletion: undone from the whole file before it,
      // made again by the size alone.
      step.Before = ReadRange(Name, 0, std::max<int64_t>(step.SizeBefore, 0));
      step.SizeAfter = Change == TVldFileChange::Delete ? -1 : Position;
    }
    steps.push_back(std::move(step));
  }

  // The file rewritten whole under a new inode: cutting a file in place
  // makes some file systems write out what it held, which is slow.
  static void Put(const std::string& Name, int64_t Size, int64_t Position, const std::vector<uint8_t>& Bytes) {
    std::error_code ignored;
    if (Size < 0) {
      std::filesystem::remove(Name, ignored);
      return;
    }
    std::vector<uint8_t> content = ReadRange(Name, 0, std::max<int64_t>(FileSize(Name), 0));
    if (static_cast<int64_t>(content.size()) < Position + static_cast<int64_t>(Bytes.size()))
      content.resize(static_cast<size_t>(Position) + Bytes.size(), 0);
    std::copy(Bytes.begin(), Bytes.end(), content.begin() + Position);
    content.resize(static_cast<size_t>(Size), 0);
    std::filesystem::remove(Name, ignored);
    std::ofstream(Name, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  std::map<std::string, std::vector<Step>> Files;
};

}  // namespace valdrin::testing
