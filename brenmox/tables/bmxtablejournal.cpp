#include "brenmox/tables/bmxtablejournal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/crc32.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Journals are written in pieces of this size.
constexpr std::size_t kChunk = 1 << 20;

template <class TOut>
void Put16(TOut& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
template <class TOut>
void Put32(TOut& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
template <class TOut>
void Put64(TOut& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Bytes that a file read fills at once: growing the buffer for them leaves
// them unset instead of clearing them first.
template <class T>
struct TUnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUnsetAllocator<U>;
  };
  TUnsetAllocator() = default;
  template <class U>
  TUnsetAllocator(const TUnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
using TJournalBytes = std::vector<uint8_t, TUnsetAllocator<uint8_t>>;

// The buffer a thread writes its journals through. Kept from one flush to
// the next: a megabyte taken anew by every flush cost more in fresh pages
// of memory than the copying it serves. It holds a chunk and what may
// follow one before it goes out (a piece's head, the file's head with its
// names): taken at that size at once, it does not grow to twice a chunk
// by the doubling of a vector.
constexpr std::size_t kBufferBytes = kChunk + (std::size_t(64) << 10);
TJournalBytes& JournalBuffer() {
  thread_local TJournalBytes buffer;
  buffer.clear();
  if (buffer.capacity() < kBufferBytes) buffer.reserve(kBufferBytes);
  return buffer;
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
  TJournalWriter(TMrvFileSystem& fs, int32_t handle) : Buffer(JournalBuffer()), Fs(fs), Handle(handle) {}
  ~TJournalWriter() { Buffer.clear(); }
  TJournalBytes& Buffer;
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

// The files of a table lie in one directory: a journal names nothing
// elsewhere, so that a damaged or planted journal cannot write outside it.
bool BesideJournal(TMrvFileSystem& fs, std::string_view journalName, const std::string& name) {
  // A table names some of its files with "/" and others with "\\" after
  // the same directory: either separator ends it.
  auto same = [](std::string a) {
    std::replace(a.begin(), a.end(), '\\', '/');
    return a;
  };
  // Inside a single-file database the journal is named from the root
  // ("db!t.jnl") and the table's files with it ("\\t.dat"): both are
  // compared as the container spells them in full.
  const bool container = dynamic_cast<TMrvCompoundFileIntf*>(&fs) != nullptr;
  const std::string dir = container ? platform::ExtractFilePath(same(fs.ExpandFileName(journalName)))
                                    : same(platform::ExtractFilePath(journalName));
  const std::string other = same(container ? fs.ExpandFileName(name) : name);
  if (other.size() <= dir.size() || StrCmpIAnsi(std::string_view(other).substr(0, dir.size()), dir) != 0) return false;
  const std::string_view rest = std::string_view(other).substr(dir.size());
  return rest.find_first_of("/:") == std::string_view::npos && rest != "." && rest != "..";
}

// Whether the redo log holds its header alone (a log that cannot be read
// counts as holding more).
bool RedoLogEmptied(TMrvFileSystem& fs, std::string_view redoName) {
  const int32_t handle = fs.OpenFile(redoName, fmOpenRead | fmShareDenyNone);
  if (handle < 0) return false;
  int64_t size = -1;
  try {
    size = fs.GetFileSize(handle);
  } catch (const std::exception&) {
  }
  fs.CloseFile(handle);
  return size >= 0 && size <= TBmxRedoLog::HeaderSize;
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
                                int64_t redoLogSize, uint16_t flags, const TBmxFlushOrder& order,
                                TSegments* segments, bool more) {
  const bool segmented = segments && (segments->Count > 0 || more);
  const bool appending = segmented && segments->Count > 0;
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
      return -err::WriteError;
    }
    plan.Ranges = RangesToSave(*storage, plan.OriginalSize);
    manager.Release();
    plans.push_back(std::move(plan));
  }

  int32_t handle = -1;
  if (appending) {
    // The segments before this one guard pages already written: the file
    // is only ever written after them.
    handle = fs.OpenFile(journalName, fmOpenReadWrite | fmShareExclusive);
    if (handle < 0) return -err::WriteError;
  } else {
    handle = fs.CreateFile(journalName);
  }
  if (handle < 0 && fs.FileExists(journalName)) {
    // A file system that refuses to create over an existing name: the
    // journal left by a flush that could only empty it (or one already
    // put back) is emptied and written anew.
    handle = fs.OpenFile(journalName, fmOpenReadWrite | fmShareExclusive);
    bool emptied = false;
    if (handle >= 0) {
      try {
        fs.SetFileSize(handle, 0);
        emptied = fs.GetFileSize(handle) == 0;
      } catch (const std::exception&) {
      }
      if (!emptied) fs.CloseFile(handle);
    }
    if (!emptied) handle = -1;
  }
  if (handle < 0) return -err::WriteError;
  TJournalWriter out(fs, handle);
  if (appending) {
    out.Position = segments->Length;
    out.Crc = segments->Crc;
  }
  bool ok = true;
  Put32(out.Buffer, Magic);
  Put16(out.Buffer, segmented ? SegmentedVersion : Version);
  Put16(out.Buffer, flags);
  Put32(out.Buffer, 0);
  Put32(out.Buffer, uint32_t(plans.size()));
  Put16(out.Buffer, uint16_t(redoLogName.size()));
  out.Buffer.insert(out.Buffer.end(), redoLogName.begin(), redoLogName.end());
  Put64(out.Buffer, uint64_t(redoLogSize));
  for (const TFilePlan& plan : plans) {
    if (!ok) break;
    Put16(out.Buffer, uint16_t(std::min<std::size_t>(plan.Name.size(), 0xFFFF)));
    out.Buffer.insert(out.Buffer.end(), plan.Name.begin(), plan.Name.begin() + std::min<std::size_t>(plan.Name.size(), 0xFFFF));
    Put64(out.Buffer, uint64_t(plan.OriginalSize));
    Put32(out.Buffer, uint32_t(plan.Ranges.size()));
    for (const TRange& r : plan.Ranges) {
      for (int64_t at = r.Start; at < r.End && ok;) {
        const int32_t n = int32_t(std::min<int64_t>(r.End - at, int64_t(kChunk)));
        // The old bytes are read straight behind their range's head; a
        // piece already begun goes out first when this one would make it
        // much larger than a chunk.
        if (out.Buffer.size() + std::size_t(n) > kChunk + 4096 && !out.Flush()) {
          ok = false;
          break;
        }
        Put64(out.Buffer, uint64_t(at));
        Put32(out.Buffer, uint32_t(n));
        const std::size_t from = out.Buffer.size();
        out.Buffer.resize(from + std::size_t(n));
        const int32_t read = fs.FileRead(plan.Storage->FileHandle, at, out.Buffer.data() + from, n);
        if (read != n) {
          ok = false;
          break;
        }
        ok = out.MaybeFlush();
        at += n;
      }
    }
  }
  if (ok) ok = out.Flush();
  // The trailer covers everything before it, earlier segments included.
  std::vector<uint8_t> trailer;
  const int64_t length = out.Position;
  if (ok) {
    Put64(trailer, uint64_t(length));
    Put32(trailer, out.Crc);
    Put32(trailer, TrailerMagic);
    ok = fs.FileWrite(handle, length, trailer.data(), int32_t(trailer.size())) == int32_t(trailer.size());
  }
  // The journal guards what the flush is about to overwrite. An appended
  // segment has its name on the disk since the first.
  if (ok) ok = appending ? order.Written(fs, handle) : order.Created(fs, handle, journalName);
  fs.CloseFile(handle);
  if (!ok) {
    // Segments written before guard pages already written: they stay, and
    // what this one left after them is a torn end that puts nothing back.
    if (!appending) fs.DeleteFile(journalName);
    return -err::WriteError;
  }
  if (segmented) {
    segments->Count += 1;
    segments->Length = length + int64_t(trailer.size());
    segments->Crc = platform::Crc32Update(out.Crc, trailer.data(), trailer.size());
  }
  return 0;
}

bool TBmxFlushJournal::Remove(TMrvFileSystem& fs, std::string_view journalName, const TBmxFlushOrder& order) {
  if (fs.DeleteFile(journalName)) return order.NameChanged(fs, journalName);
  if (!fs.FileExists(journalName)) return true;
  const int32_t handle = fs.OpenFile(journalName, fmOpenReadWrite | fmShareDenyNone);
  if (handle < 0) return false;
  bool cut = false;
  try {
    fs.SetFileSize(handle, 0);
    cut = fs.GetFileSize(handle) == 0 && order.Written(fs, handle);
  } catch (const std::exception&) {
  }
  fs.CloseFile(handle);
  return cut;
}

namespace {

// The whole journal file, read into `data`. 0 or -err::ReadError.
int16_t ReadWholeJournal(TMrvFileSystem& fs, std::string_view journalName, std::vector<uint8_t>& data) {
  const int32_t handle = fs.OpenFile(journalName, fmOpenRead | fmShareDenyNone);
  if (handle < 0) return -err::ReadError;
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
  return readOk ? int16_t(0) : int16_t(-err::ReadError);
}

// The old bytes of one range of a file, inside the journal's bytes.
struct TJournalRangeBack {
  int64_t Offset;
  const uint8_t* Bytes;
  std::size_t Length;
};

// A file a journal puts back: its ranges, its size before the flush, and
// the handle it is written through (Own: opened for the recovery).
struct TJournalFileBack {
  std::string Name;
  int64_t OriginalSize = 0;
  std::vector<TJournalRangeBack> Ranges;
  int32_t Handle = -1;
  bool Own = false;
};

// Every range of every file written back and each file cut to its old size,
// then forced to the disk. False when a write, a cut or a flush failed.
bool PutBackJournalFiles(TMrvFileSystem& fs, std::vector<TJournalFileBack>& files, const TBmxFlushOrder& forced) {
  bool ok = true;
  for (TJournalFileBack& back : files) {
    for (const TJournalRangeBack& r : back.Ranges) {
      if (!ok) break;
      ok = fs.FileWrite(back.Handle, r.Offset, r.Bytes, int32_t(r.Length)) == int32_t(r.Length);
    }
    if (!ok) break;
    try {
      if (fs.GetFileSize(back.Handle) > back.OriginalSize) fs.SetFileSize(back.Handle, back.OriginalSize);
    } catch (const std::exception&) {
      ok = false;
    }
    ok = ok && forced.Written(fs, back.Handle);
  }
  return ok;
}

// The redo log, when there is one, cut back to its size when the journal
// was written and forced to the disk. 0 or -err::WriteError.
int16_t CutRedoLogBack(TMrvFileSystem& fs, const std::string& redoName, int64_t redoSize,
                       const TBmxFlushOrder& forced) {
  if (redoName.empty() || !fs.FileExists(redoName)) return 0;
  const int32_t log = fs.OpenFile(redoName, fmOpenReadWrite | fmShareDenyNone);
  if (log < 0) return -err::WriteError;
  bool ok = true;
  try {
    if (fs.GetFileSize(log) > redoSize) fs.SetFileSize(log, redoSize);
  } catch (const std::exception&) {
    ok = false;
  }
  ok = ok && forced.Written(fs, log);
  fs.CloseFile(log);
  return ok ? int16_t(0) : int16_t(-err::WriteError);
}

// One whole segment of a journal written in segments.
struct TSegmentBack {
  uint16_t Flags = 0;
  std::string RedoName;
  int64_t RedoSize = 0;
  std::vector<TJournalFileBack> Files;
  std::vector<int64_t> Journaled;  // per file: the bytes its ranges hold
};

// Reads the segments of `data` from its start: every whole segment, in the
// order written, up to the first that is not whole (a torn end, which no
// page was written for). `broken` tells that a whole one holds a range
// outside its file's old size.
std::vector<TSegmentBack> ReadSegments(const std::vector<uint8_t>& data, bool& broken) {
  std::vector<TSegmentBack> segments;
  broken = false;
  std::size_t pos = 0;
  uint32_t crc = 0;
  while (data.size() - pos >= std::size_t(TBmxFlushJournal::HeaderSize + TBmxFlushJournal::TrailerSize)) {
    const std::size_t start = pos;
    std::size_t at = pos;
    auto take = [&](std::size_t n) -> const uint8_t* {
      if (n > data.size() - at) return nullptr;
      const uint8_t* p = data.data() + at;
      at += n;
      return p;
    };
    auto takeName = [&](std::string& name) {
      const uint8_t* p = take(2);
      const uint8_t* s = p ? take(std::size_t(Load(p, 2))) : nullptr;
      if (!s) return false;
      name.assign(reinterpret_cast<const char*>(s), std::size_t(Load(p, 2)));
      return true;
    };
    const uint8_t* header = take(std::size_t(TBmxFlushJournal::HeaderSize));
    if (Load(header, 4) != TBmxFlushJournal::Magic || Load(header + 4, 2) != TBmxFlushJournal::SegmentedVersion) break;
    TSegmentBack segment;
    segment.Flags = uint16_t(Load(header + 6, 2));
    const uint32_t fileCount = uint32_t(Load(header + 12, 4));
    const uint8_t* p = nullptr;
    bool whole = takeName(segment.RedoName) && (p = take(8)) != nullptr;
    if (whole) segment.RedoSize = int64_t(Load(p, 8));
    bool outside = false;
    for (uint32_t f = 0; f < fileCount && whole; ++f) {
      TJournalFileBack back;
      whole = takeName(back.Name) && (p = take(12)) != nullptr;
      if (!whole) break;
      back.OriginalSize = int64_t(Load(p, 8));
      const uint32_t rangeCount = uint32_t(Load(p + 8, 4));
      if (back.OriginalSize < 0) outside = true;
      int64_t journaled = 0;
      for (uint32_t r = 0; r < rangeCount && whole; ++r) {
        p = take(12);
        const int64_t offset = p ? int64_t(Load(p, 8)) : 0;
        const std::size_t length = p ? std::size_t(Load(p + 8, 4)) : 0;
        const uint8_t* bytes = p ? take(length) : nullptr;
        whole = bytes != nullptr;
        if (!whole) break;
        if (offset < 0 || offset > back.OriginalSize || int64_t(length) > back.OriginalSize - offset) outside = true;
        back.Ranges.push_back({offset, bytes, length});
        journaled += int64_t(length);
      }
      segment.Files.push_back(std::move(back));
      segment.Journaled.push_back(journaled);
    }
    const uint8_t* trailer = whole ? take(std::size_t(TBmxFlushJournal::TrailerSize)) : nullptr;
    if (!trailer) break;
    const std::size_t bodyEnd = at - std::size_t(TBmxFlushJournal::TrailerSize);
    if (Load(trailer, 8) != bodyEnd || Load(trailer + 12, 4) != TBmxFlushJournal::TrailerMagic) break;
    const uint32_t bodyCrc = platform::Crc32Update(crc, data.data() + start, bodyEnd - start);
    if (Load(trailer + 8, 4) != bodyCrc) break;
    crc = platform::Crc32Update(bodyCrc, trailer, std::size_t(TBmxFlushJournal::TrailerSize));
    pos = at;
    broken = broken || outside;
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Puts back a journal written in segments (see Recover).
int16_t RecoverSegments(TMrvFileSystem& fs, std::string_view journalName, const std::vector<uint8_t>& data,
                        const std::vector<TBmxClientStorage*>& openStorages) {
  bool broken = false;
  std::vector<TSegmentBack> segments = ReadSegments(data, broken);
  if (segments.empty()) {
    fs.DeleteFile(journalName);
    return TBmxFlushJournal::jrNone;
  }
  if (broken) return -err::ReadError;
  // The last whole segment tells whether the flush was a rollback's last
  // one, which completed once its log is gone (as in a journal of one).
  const TSegmentBack& last = segments.back();
  for (const TSegmentBack& segment : segments)
    if (!segment.RedoName.empty() && !BesideJournal(fs, journalName, segment.RedoName)) return -err::ReadError;
  if ((last.Flags & TBmxFlushJournal::FlagEndsRollback) && !last.RedoName.empty() &&
      (!fs.FileExists(last.RedoName) ||
       (last.RedoSize > TBmxRedoLog::HeaderSize && RedoLogEmptied(fs, last.RedoName)))) {
    fs.DeleteFile(journalName);
    return TBmxFlushJournal::jrCompleted;
  }

  // Every file once, with the size it has at each point of the way back:
  // now, then after each newer segment went back. Everything is checked
  // before anything is written.
  struct TOpenFile {
    std::string Name;
    int32_t Handle = -1;
    bool Own = false;
    bool Missing = false;
    int64_t Size = 0;
  };
  std::vector<TOpenFile> files;
  auto closeAll = [&]() {
    for (TOpenFile& f : files)
      if (f.Own && f.Handle >= 0) fs.CloseFile(f.Handle);
  };
  auto find = [&](const std::string& name) -> TOpenFile* {
    for (TOpenFile& f : files)
      if (StrCmpIAnsi(f.Name, name) == 0) return &f;
    return nullptr;
  };
  for (auto segment = segments.rbegin(); segment != segments.rend(); ++segment) {
    for (std::size_t i = 0; i < segment->Files.size(); ++i) {
      TJournalFileBack& back = segment->Files[i];
      if (!BesideJournal(fs, journalName, back.Name)) {
        closeAll();
        return -err::ReadError;
      }
      TOpenFile* file = find(back.Name);
      if (!file) {
        TOpenFile made;
        made.Name = back.Name;
        for (TBmxClientStorage* client : openStorages) {
          if (client && client->IsOpen() && client->GetStorage()->FileSystem == &fs &&
              StrCmpIAnsi(StorageName(*client->GetStorage()), back.Name) == 0) {
            made.Handle = client->GetStorage()->FileHandle;
            break;
          }
        }
        if (made.Handle < 0) {
          made.Handle = fs.OpenFile(back.Name, fmOpenReadWrite | fmShareDenyNone);
          made.Own = made.Handle >= 0;
          made.Missing = made.Handle < 0 && !fs.FileExists(back.Name);
        }
        if (made.Handle >= 0) {
          try {
            made.Size = fs.GetFileSize(made.Handle);
          } catch (const std::exception&) {
            files.push_back(made);
            closeAll();
            return -err::ReadError;
          }
        }
        files.push_back(made);
        file = &files.back();
      }
      // A file the flush was to make has nothing to be put back.
      if (file->Handle < 0 && file->Missing && back.OriginalSize == 0) continue;
      if (file->Handle < 0) {
        closeAll();
        return -err::WriteError;
      }
      // What a segment cut off is in it whole.
      if (back.OriginalSize > file->Size + segment->Journaled[i]) {
        closeAll();
        return -err::ReadError;
      }
      back.Handle = file->Handle;
      file->Size = back.OriginalSize;
    }
  }

  const TBmxFlushOrder forced = TBmxFlushOrder::Always();
  bool ok = true;
  for (auto segment = segments.rbegin(); segment != segments.rend() && ok; ++segment) {
    std::vector<TJournalFileBack> back;
    for (TJournalFileBack& f : segment->Files)
      if (f.Handle >= 0) back.push_back(std::move(f));
    ok = PutBackJournalFiles(fs, back, forced);
  }
  closeAll();
  if (!ok) return -err::WriteError;
  const TSegmentBack& first = segments.front();
  if (const int16_t r = CutRedoLogBack(fs, first.RedoName, first.RedoSize, forced); r < 0) return r;
  if (fs.DeleteFile(journalName)) forced.NameChanged(fs, journalName);
  return TBmxFlushJournal::jrRestored;
}

}  // namespace

int16_t TBmxFlushJournal::Recover(TMrvFileSystem& fs, std::string_view journalName,
                                  const std::vector<TBmxClientStorage*>& openStorages) {
  if (!fs.FileExists(journalName)) return jrNone;
  std::vector<uint8_t> data;
  if (const int16_t r = ReadWholeJournal(fs, journalName, data); r < 0) return r;

  // A journal without its trailer, or whose bytes do not add up, was cut
  // short while it was written: no file was touched yet.
  auto torn = [&]() {
    fs.DeleteFile(journalName);
    return int16_t(jrNone);
  };
  // A journal that starts with our magic but a version we do not know
  // comes from a build that knows more than this one: only such a build
  // can tell whether it is torn or what it puts back. Taken for torn, it
  // would be removed with the only way back to a whole state; it is kept,
  // untouched, and the table refused until such a build opens it.
  if (data.size() >= 6 && Load(data.data(), 4) == Magic && Load(data.data() + 4, 2) != Version &&
      Load(data.data() + 4, 2) != SegmentedVersion)
    return -err::ReadError;
  if (data.size() < std::size_t(HeaderSize + TrailerSize)) return torn();
  if (Load(data.data(), 4) == Magic && Load(data.data() + 4, 2) == SegmentedVersion)
    return RecoverSegments(fs, journalName, data, openStorages);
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
  if (!redoName.empty() && !BesideJournal(fs, journalName, redoName)) return -err::ReadError;
  const uint8_t* p = take(8);
  if (!p) return torn();
  const int64_t redoSize = int64_t(Load(p, 8));

  // The last flush of a rollback ends with its redo log deleted or, when
  // that is refused, cut to its header: a log gone, or emptied after the
  // journal found entries in it, means every page of the flush is written.
  if ((flags & FlagEndsRollback) && !redoName.empty() &&
      (!fs.FileExists(redoName) || (redoSize > TBmxRedoLog::HeaderSize && RedoLogEmptied(fs, redoName)))) {
    fs.DeleteFile(journalName);
    return jrCompleted;
  }

  // Everything is read and checked before anything is written back: a
  // journal whose ranges do not fit its files is not put back half.
  std::vector<TJournalFileBack> files;
  auto closeAll = [&]() {
    for (TJournalFileBack& f : files)
      if (f.Own && f.Handle >= 0) fs.CloseFile(f.Handle);
  };
  auto damaged = [&]() {
    closeAll();
    return int16_t(-err::ReadError);
  };
  for (uint32_t f = 0; f < fileCount; ++f) {
    TJournalFileBack back;
    if (!takeName(back.Name) || !BesideJournal(fs, journalName, back.Name)) return damaged();
    if (!(p = take(12))) return damaged();
    back.OriginalSize = int64_t(Load(p, 8));
    const uint32_t rangeCount = uint32_t(Load(p + 8, 4));
    if (back.OriginalSize < 0) return damaged();
    int64_t journaled = 0;
    for (uint32_t r = 0; r < rangeCount; ++r) {
      if (!(p = take(12))) return damaged();
      const int64_t offset = int64_t(Load(p, 8));
      const std::size_t length = std::size_t(Load(p + 8, 4));
      const uint8_t* bytes = take(length);
      // A range holds bytes of the file as it was: inside its old size.
      if (!bytes || offset < 0 || offset > back.OriginalSize || int64_t(length) > back.OriginalSize - offset)
        return damaged();
      back.Ranges.push_back({offset, bytes, length});
      journaled += int64_t(length);
    }
    for (TBmxClientStorage* client : openStorages) {
      if (client && client->IsOpen() && client->GetStorage()->FileSystem == &fs &&
          StrCmpIAnsi(StorageName(*client->GetStorage()), back.Name) == 0) {
        back.Handle = client->GetStorage()->FileHandle;
        break;
      }
    }
    if (back.Handle < 0) {
      back.Handle = fs.OpenFile(back.Name, fmOpenReadWrite | fmShareDenyNone);
      back.Own = back.Handle >= 0;
      // A file the flush was to make has nothing to be put back.
      if (back.Handle < 0 && !fs.FileExists(back.Name) && back.OriginalSize == 0) continue;
      if (back.Handle < 0) {
        closeAll();
        return -err::WriteError;
      }
    }
    int64_t current = 0;
    try {
      current = fs.GetFileSize(back.Handle);
    } catch (const std::exception&) {
      files.push_back(std::move(back));
      closeAll();
      return -err::ReadError;
    }
    files.push_back(std::move(back));
    // What a flush cut off is in the journal whole, so the old size is
    // never more than the file and the journal together hold.
    if (files.back().OriginalSize > current + journaled) return damaged();
  }
  if (pos != bodySize) return damaged();

  // What is put back reaches the disk before the journal goes: a journal
  // gone over files still half old would leave them torn for good.
  const TBmxFlushOrder forced = TBmxFlushOrder::Always();
  const bool ok = PutBackJournalFiles(fs, files, forced);
  closeAll();
  if (!ok) return -err::WriteError;
  if (const int16_t r = CutRedoLogBack(fs, redoName, redoSize, forced); r < 0) return r;
  if (fs.DeleteFile(journalName)) forced.NameChanged(fs, journalName);
  return jrRestored;
}

}  // namespace brenmox
