#include "brenmox/tables/bmxtablejournal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/crc32.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Journals are written in pieces of this size.
constexpr std::size_t kChunk = 1 << 20;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t Load(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct TRange {
  int64_t Start;
  int64_t End;
};

struct TFilePlan {
  std::string Name;
  TBmxStorage* Storage;
  int64_t OriginalSize;
  std::vector<TRange> Ranges;
};

// The stream the journal is written through: pieces go out whenever the
// buffer is full, and the CRC runs over everything written.
class TJournalWriter {
public:
  TJournalWriter(TMrvFileSystem& fs, int32_t handle) : Fs(fs), Handle(handle) {}
  std::vector<uint8_t> Buffer;
  bool Flush() {
    if (Buffer.empty()) return true;
    Crc = platform::Crc32Update(Crc, Buffer.data(), Buffer.size());
    const int32_t n = Fs.FileWrite(Handle, Position, Buffer.data(), int32_t(Buffer.size()));
    if (n != int32_t(Buffer.size())) return false;
    Position += n;
    Buffer.clear();
    return true;
  }
  bool MaybeFlush() { return Buffer.size() < kChunk || Flush(); }
  int64_t Position = 0;
  uint32_t Crc = 0;

private:
  TMrvFileSystem& Fs;
  int32_t Handle;
};

std::string StorageName(const TBmxStorage& storage) { return platform::WideToAnsi(storage.Name); }

// The pages of `storage` that the next flush writes or cuts, as byte
// ranges of the file as it is on disk, merged.
std::vector<TRange> RangesToSave(TBmxStorage& storage, int64_t diskSize) {
  std::vector<TRange> ranges;
  const int64_t tile = storage.GetTileSize();
  for (TBmxStoragePage* page = storage.GetModifiedHead(); page; page = page->NextModified) {
    if (page->GetState() <= 0) continue;
    const int64_t start = int64_t(page->FirstTile) * tile;
    const int64_t end = std::min(start + page->Size, diskSize);
    if (start < end) ranges.push_back({start, end});
  }
  const int64_t newSize = int64_t(storage.GetTileCount()) * tile;
  if (newSize < diskSize) ranges.push_back({newSize, diskSize});
  std::sort(ranges.begin(), ranges.end(), [](const TRange& a, const TRange& b) { return a.Start < b.Start; });
  std::vector<TRange> merged;
  for (const TRange& r : ranges) {
    if (!merged.empty() && r.Start <= merged.back().End) {
      merged.back().End = std::max(merged.back().End, r.End);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace

bool TBmxFlushJournal::HasChanges(const std::vector<TBmxClientStorage*>& storages) {
  for (TBmxClientStorage* client : storages) {
    if (!client || !client->IsOpen()) continue;
    TBmxPageManager& manager = *client->GetPageManager();
    manager.Acquire();
    TBmxStorage* storage = client->GetStorage();
    bool changed = false;
    for (TBmxStoragePage* page = storage->GetModifiedHead(); page && !changed; page = page->NextModified)
      changed = page->GetState() > 0;
    if (!changed && !storage->ReadOnly) {
      // A cut is a change as well.
      const int64_t disk = storage->FileSystem->GetFileSize(storage->FileHandle);
      changed = int64_t(storage->GetTileCount()) * storage->GetTileSize() < disk;
    }
    manager.Release();
    if (changed) return true;
  }
  return false;
}

int16_t TBmxFlushJournal::Write(TMrvFileSystem& fs, std::string_view journalName,
                                const std::vector<TBmxClientStorage*>& storages, std::string_view redoLogName,
                                int64_t redoLogSize, uint16_t flags) {
  std::vector<TFilePlan> plans;
  std::vector<TBmxStorage*> seen;
  for (TBmxClientStorage* client : storages) {
    if (!client || !client->IsOpen()) continue;
    TBmxStorage* storage = client->GetStorage();
    if (storage->FileSystem != &fs || storage->ReadOnly) continue;
    if (std::find(seen.begin(), seen.end(), storage) != seen.end()) continue;
    seen.push_back(storage);
    TBmxPageManager& manager = *client->GetPageManager();
    manager.Acquire();
    TFilePlan plan{StorageName(*storage), storage, 0, {}};
    try {
      plan.OriginalSize = fs.GetFileSize(storage->FileHandle);
    } catch (const platform::Exception&) {
      manager.Release();
      return -3;
    }
    plan.Ranges = RangesToSave(*storage, plan.OriginalSize);
    manager.Release();
    plans.push_back(std::move(plan));
  }

  const int32_t handle = fs.CreateFile(journalName);
  if (handle < 0) return -3;
  TJournalWriter out(fs, handle);
  bool ok = true;
  Put32(out.Buffer, Magic);
  Put16(out.Buffer, Version);
  Put16(out.Buffer, flags);
  Put32(out.Buffer, 0);
  Put32(out.Buffer, uint32_t(plans.size()));
  Put16(out.Buffer, uint16_t(redoLogName.size()));
  out.Buffer.insert(out.Buffer.end(), redoLogName.begin(), redoLogName.end());
  Put64(out.Buffer, uint64_t(redoLogSize));
  std::vector<uint8_t> bytes;
  for (const TFilePlan& plan : plans) {
    if (!ok) break;
    Put16(out.Buffer, uint16_t(std::min<std::size_t>(plan.Name.size(), 0xFFFF)));
    out.Buffer.insert(out.Buffer.end(), plan.Name.begin(), plan.Name.begin() + std::min<std::size_t>(plan.Name.size(), 0xFFFF));
    Put64(out.Buffer, uint64_t(plan.OriginalSize));
    Put32(out.Buffer, uint32_t(plan.Ranges.size()));
    for (const TRange& r : plan.Ranges) {
      for (int64_t at = r.Start; at < r.End && ok;) {
        const int32_t n = int32_t(std::min<int64_t>(r.End - at, int64_t(kChunk)));
        bytes.resize(std::size_t(n));
        const int32_t read = fs.FileRead(plan.Storage->FileHandle, at, bytes.data(), n);
        if (read != n) {
          ok = false;
          break;
        }
        Put64(out.Buffer, uint64_t(at));
        Put32(out.Buffer, uint32_t(n));
        out.Buffer.insert(out.Buffer.end(), bytes.begin(), bytes.end());
        ok = out.MaybeFlush();
        at += n;
      }
    }
  }
  if (ok) ok = out.Flush();
  if (ok) {
    const int64_t length = out.Position;
    std::vector<uint8_t> trailer;
    Put64(trailer, uint64_t(length));
    Put32(trailer, out.Crc);
    Put32(trailer, TrailerMagic);
    ok = fs.FileWrite(handle, length, trailer.data(), int32_t(trailer.size())) == int32_t(trailer.size());
  }
  fs.CloseFile(handle);
  if (!ok) {
    fs.DeleteFile(journalName);
    return -3;
  }
  return 0;
}

void TBmxFlushJournal::Remove(TMrvFileSystem& fs, std::string_view journalName) {
  if (fs.FileExists(journalName)) fs.DeleteFile(journalName);
}

int16_t TBmxFlushJournal::Recover(TMrvFileSystem& fs, std::string_view journalName,
                                  const std::vector<TBmxClientStorage*>& openStorages) {
  if (!fs.FileExists(journalName)) return jrNone;
  const int32_t handle = fs.OpenFile(journalName, fmOpenRead | fmShareDenyNone);
  if (handle < 0) return -2;
  std::vector<uint8_t> data;
  bool readOk = true;
  try {
    const int64_t size = fs.GetFileSize(handle);
    if (size < 0 || size > (int64_t(1) << 40)) {
      readOk = false;
    } else {
      data.resize(std::size_t(size));
      for (int64_t at = 0; at < size;) {
        const int32_t n = int32_t(std::min<int64_t>(size - at, int64_t(kChunk)));
        if (fs.FileRead(handle, at, data.data() + at, n) != n) {
          readOk = false;
          break;
        }
        at += n;
      }
    }
  } catch (const std::exception&) {
    readOk = false;
  }
  fs.CloseFile(handle);
  if (!readOk) return -2;

  // A journal without its trailer, or whose bytes do not add up, was cut
  // short while it was written: no file was touched yet.
  auto torn = [&]() {
    fs.DeleteFile(journalName);
    return int16_t(jrNone);
  };
  if (data.size() < std::size_t(HeaderSize + TrailerSize)) return torn();
  const std::size_t bodySize = data.size() - TrailerSize;
  const uint8_t* trailer = data.data() + bodySize;
  if (Load(trailer, 8) != bodySize || Load(trailer + 12, 4) != TrailerMagic ||
      Load(trailer + 8, 4) != platform::Crc32(data.data(), bodySize))
    return torn();
  if (Load(data.data(), 4) != Magic || Load(data.data() + 4, 2) != Version) return torn();
  const uint16_t flags = uint16_t(Load(data.data() + 6, 2));
  const uint32_t fileCount = uint32_t(Load(data.data() + 12, 4));

  std::size_t pos = HeaderSize;
  auto take = [&](std::size_t n) -> const uint8_t* {
    if (n > bodySize - pos) return nullptr;
    const uint8_t* p = data.data() + pos;
    pos += n;
    return p;
  };
  auto takeName = [&](std::string& name) {
    const uint8_t* p = take(2);
    if (!p) return false;
    const std::size_t n = std::size_t(Load(p, 2));
    const uint8_t* s = take(n);
    if (!s) return false;
    name.assign(reinterpret_cast<const char*>(s), n);
    return true;
  };
  std::string redoName;
  if (!takeName(redoName)) return torn();
  const uint8_t* p = take(8);
  if (!p) return torn();
  const int64_t redoSize = int64_t(Load(p, 8));

  if ((flags & FlagEndsRollback) && !redoName.empty() && !fs.FileExists(redoName)) {
    fs.DeleteFile(journalName);
    return jrCompleted;
  }

  for (uint32_t f = 0; f < fileCount; ++f) {
    std::string name;
    if (!takeName(name)) return torn();
    if (!(p = take(12))) return torn();
    const int64_t originalSize = int64_t(Load(p, 8));
    const uint32_t rangeCount = uint32_t(Load(p + 8, 4));
    int32_t fileHandle = -1;
    bool own = false;
    for (TBmxClientStorage* client : openStorages) {
      if (client && client->IsOpen() && client->GetStorage()->FileSystem == &fs &&
          StrCmpIAnsi(StorageName(*client->GetStorage()), name) == 0) {
        fileHandle = client->GetStorage()->FileHandle;
        break;
      }
    }
    if (fileHandle < 0) {
      fileHandle = fs.OpenFile(name, fmOpenReadWrite | fmShareDenyNone);
      own = true;
      // A file the flush had not made yet has nothing to put back but its
      // ranges, and none of them lie inside a file that did not exist.
      if (fileHandle < 0 && !fs.FileExists(name) && originalSize == 0) {
        for (uint32_t r = 0; r < rangeCount; ++r) {
          if (!(p = take(12)) || !take(std::size_t(Load(p + 8, 4)))) return torn();
        }
        continue;
      }
      if (fileHandle < 0) return -3;
    }
    bool ok = true;
    for (uint32_t r = 0; r < rangeCount && ok; ++r) {
      if (!(p = take(12))) {
        if (own) fs.CloseFile(fileHandle);
        return torn();
      }
      const int64_t offset = int64_t(Load(p, 8));
      const std::size_t length = std::size_t(Load(p + 8, 4));
      const uint8_t* bytes = take(length);
      if (!bytes || offset < 0) {
        if (own) fs.CloseFile(fileHandle);
        return torn();
      }
      ok = fs.FileWrite(fileHandle, offset, bytes, int32_t(length)) == int32_t(length);
    }
    if (ok) {
      try {
        if (fs.GetFileSize(fileHandle) > originalSize) fs.SetFileSize(fileHandle, originalSize);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (own) fs.CloseFile(fileHandle);
    if (!ok) return -3;
  }

  if (!redoName.empty() && fs.FileExists(redoName)) {
    const int32_t log = fs.OpenFile(redoName, fmOpenReadWrite | fmShareDenyNone);
    if (log < 0) return -3;
    bool ok = true;
    try {
      if (fs.GetFileSize(log) > redoSize) fs.SetFileSize(log, redoSize);
    } catch (const std::exception&) {
      ok = false;
    }
    fs.CloseFile(log);
    if (!ok) return -3;
  }
  fs.DeleteFile(journalName);
  return jrRestored;
}

}  // namespace brenmox
