/*
 * Implements file access in two layers: a base class that builds existence tests, copies and
 * gathered writes from simpler file calls, and an operating-system class that supplies those calls
 * through the platform layer. Names are joined to the base directory and converted from ANSI to
 * UTF-8 on the way down; found names are converted back. Open files sit in a map from descriptor
 * to shared file object, guarded by FilesLock. Most failures show as a return value plus a last
 * error, while size queries and directory copies throw. A search runs from FindFirstFile through
 * FindNextFile to FindFileClose, its state held in the caller's record.
 */
#include "brenmox/foundation/mrvfilesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <typeinfo>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

// The listing an operating-system search walks: FindFiles reads the whole
// directory at once, FindNextFile steps through it.
struct TMrvOSSearch {
  std::vector<platform::FindData> Entries;
  // Index of the first entry not yet examined. Entries the filter rejects are passed too, so one
  // call can advance it by more than one.
  size_t Next = 0;
};

namespace {

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

// Drops one delimiter at most: "data\" becomes "data", and "\" becomes an empty string.
std::string WithoutTrailingDelimiter(std::string_view path) {
  if (!path.empty() && IsDelimiter(path.back())) path.remove_suffix(1);
  return std::string(path);
}

// Replaces the first "%s" as text instead of calling printf, so percent signs inside the path stay
// as they are.
std::string FormatPath(const char* format, std::string_view path) {
  std::string text(format);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// Closes a handle on every path and keeps the last error the failure left,
// since closing must not hide why a copy stopped.
class ScopedHandle {
public:
  ScopedHandle(TMrvFileSystem& fs, int32_t handle) : Fs(fs), Handle(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  void Close() {
    // Covers both a file that failed to open and a second call: Close sets the handle to -1, so
    // the destructor does nothing after an explicit Close.
    if (Handle < 0) return;
    const uint32_t error = Fs.GetLastError();
    Fs.CloseFile(Handle);
    Fs.SetLastError(error);
    Handle = -1;
  }
  int32_t Get() const { return Handle; }

private:
  TMrvFileSystem& Fs;
  int32_t Handle;
};

// Ends the search when the scope is left, by return or by exception. It keeps a reference to the
// record, so the record must be declared first and outlive it.
class ScopedSearch {
public:
  ScopedSearch(TMrvFileSystem& fs, TMrvFindFileRec& rec) : Fs(fs), Rec(rec) {}
  ~ScopedSearch() { Fs.FindFileClose(Rec); }
  ScopedSearch(const ScopedSearch&) = delete;
  ScopedSearch& operator=(const ScopedSearch&) = delete;

private:
  TMrvFileSystem& Fs;
  TMrvFindFileRec& Rec;
};

// The packed date and time of a directory entry: date in the high word
// (years since 1980, month, day), time in the low word (hours, minutes,
// seconds / 2), in local time.
int32_t PackedFileTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // tm_year counts from 1900, so 80 is 1980. Earlier years cannot be packed and give 0, as does a
  // failed conversion.
  if (::localtime_r(&t, &local) == nullptr || local.tm_year < 80) return 0;
  // 15 March 2024 gives 44 << 9 | 3 << 5 | 15 = 0x586F, and 14:30:20 gives 14 << 11 | 30 << 5 | 10
  // = 0x73CA, packed together as 0x586F73CA.
  const uint32_t date = uint32_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const uint32_t time = uint32_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return int32_t(date << 16 | time);
}

// Fills the entry part of a search record; false when the entry is of a
// kind the search excludes.
bool TakeEntry(const platform::FindData& data, TMrvFindFileRec& rec) {
  // Only the directory, archive and read-only bits can be set here, so a mask that excludes hidden
  // or system entries removes nothing from this listing.
  int32_t attr = data.IsDirectory ? faDirectory : faArchive;
  if (data.IsReadOnly) attr |= faReadOnly;
  // The test comes before the fields are written, so a rejected entry leaves the record's previous
  // data in place.
  if ((attr & rec.ExcludeAttr) != 0) return false;
  rec.Attr = attr;
  rec.Size = data.Size;
  rec.Time = PackedFileTime(data.ModifiedSeconds);
  rec.Name = platform::Utf8ToAnsi(data.Name);
  return true;
}

// Serves both the first and the following steps of a search. The last error separates the two ways
// to fail: an invalid handle for a record with no listing, no more files for a listing that is
// used up.
bool NextOSEntry(TMrvFindFileRec& rec) {
  TMrvOSSearch* search = rec.OSSearch.get();
  if (search == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  while (search->Next < search->Entries.size()) {
    // Next moves on before the filter decides, so a rejected entry is not met again and the loop
    // ends.
    if (TakeEntry(search->Entries[search->Next++], rec)) return true;
  }
  platform::SetLastError(platform::ERROR_NO_MORE_FILES);
  return false;
}

std::string ToSystemName(std::string_view path) { return platform::AnsiToUtf8(path); }

}  // namespace

// ------------------------------------------------------------ TMrvFileSystem

TMrvFileSystem::TMrvFileSystem() : Buffer(BufferSize) {}
TMrvFileSystem::~TMrvFileSystem() = default;

std::string TMrvFileSystem::GetBaseDirectory() { return "\\"; }
void TMrvFileSystem::Open() {}
void TMrvFileSystem::Close() {}
bool TMrvFileSystem::ForcePath(std::string_view) { return true; }

bool TMrvFileSystem::DeleteOpenFile(int32_t) {
  SetLastError(platform::ERROR_NOT_SUPPORTED);
  return false;
}

// Answers 1 without looking at the handle; the operating-system class asks the file itself and
// gives -1 for an unknown handle.
int32_t TMrvFileSystem::IsOpenFileNamed(int32_t) { return 1; }
// Joins the spans so that FileWrite is called once, with one position and one block. The result is
// whatever FileWrite returns.
int32_t TMrvFileSystem::FileWriteGather(int32_t handle, int64_t position, const TMrvWriteSpan* spans,
                                        int32_t spanCount) {
  // A single span needs no joining; its count goes to FileWrite unchecked.
  if (spanCount == 1) return FileWrite(handle, position, spans[0].Data, spans[0].Count);
  // Summed in 64 bits, since two spans of 1.5 GiB would overflow 32. Totals that the 32-bit result
  // could not report are refused below.
  int64_t total = 0;
  for (int32_t k = 0; k < spanCount; ++k) {
    if (spans[k].Count < 0) {
      SetLastError(platform::ERROR_INVALID_PARAMETER);
      return -1;
    }
    total += spans[k].Count;
  }
  if (total > std::numeric_limits<int32_t>::max()) {
    SetLastError(platform::ERROR_INVALID_PARAMETER);
    return -1;
  }
  // One buffer per thread, reused between calls to spare allocations. It must stay untouched until
  // FileWrite returns, so FileWrite must not gather several spans again on the same thread.
  thread_local std::vector<uint8_t> joined;
  joined.resize(size_t(total));
  size_t at = 0;
  for (int32_t k = 0; k < spanCount; ++k) {
    // Empty spans are skipped because memcpy requires valid pointers even for zero bytes, and an
    // empty span may carry null.
    if (spans[k].Count > 0) std::memcpy(joined.data() + at, spans[k].Data, size_t(spans[k].Count));
    at += size_t(spans[k].Count);
  }
  return FileWrite(handle, position, joined.data(), int32_t(total));
}

bool TMrvFileSystem::FlushFile(int32_t) { return true; }
bool TMrvFileSystem::FlushDirectory(std::string_view) { return true; }
uint32_t TMrvFileSystem::TakeCloseFailure() { return 0; }

bool TMrvFileSystem::DirectoryExists(std::string_view path) {
  TMrvFindFileRec rec;
  ScopedSearch search(*this, rec);
  // The mask admits directories in addition to files, so the attribute of the entry found has to
  // decide.
  return FindFirstFile(WithoutTrailingDelimiter(path), faDirectory, rec) && (rec.Attr & faDirectory) != 0;
}

bool TMrvFileSystem::FileExists(std::string_view path) {
  TMrvFindFileRec rec;
  ScopedSearch search(*this, rec);
  return FindFirstFile(path, 0, rec) && (rec.Attr & faDirectory) == 0;
}

// Copies within this file system. When the destination is an existing directory, the source's last
// name is appended: "a\b.txt" copied to "d\" becomes "d\b.txt". On failure the part already
// written stays.
bool TMrvFileSystem::CopyFile(std::string_view source, std::string_view destination) {
  std::string target(destination);
  if (DirectoryExists(destination)) {
    const size_t slash = source.find_last_of("\\/:");
    const std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
    target = WithoutTrailingDelimiter(destination) + "\\" + std::string(name);
  }
  // The source is opened first, so a missing source fails before the target is created or
  // overwritten.
  ScopedHandle in(*this, OpenFile(source, fmOpenRead));
  if (in.Get() < 0) return false;
  ScopedHandle out(*this, CreateFile(target));
  if (out.Get() < 0) return false;
  std::vector<uint8_t> block(4096);
  int64_t position = 0;
  for (;;) {
    const int32_t read = FileRead(in.Get(), position, block.data(), int32_t(block.size()));
    // A failed read must not pass for the end of the file.
    if (read < 0) return false;
    if (read > 0 && FileWrite(out.Get(), position, block.data(), read) != read) return false;
    position += read;
    // A short block marks the end. 10000 bytes are read as 4096, 4096 and 1808; 8192 bytes need a
    // third read, which returns 0 and writes nothing.
    if (read < int32_t(block.size())) return true;
  }
}

// Reads from the source file system and writes to this one, calling itself for each subdirectory.
// The top destination directory is not created here, so it must exist. A failure throws and leaves
// what was already copied.
void TMrvFileSystem::CopyFrom(TMrvFileSystem& source, std::string_view sourceDirectory,
                              std::string_view destinationDirectory) {
  constexpr int32_t chunk = 32768;
  std::vector<uint8_t> buffer(chunk);
  const std::string from = WithoutTrailingDelimiter(sourceDirectory);
  const std::string to = WithoutTrailingDelimiter(destinationDirectory);
  TMrvFindFileRec rec;
  ScopedSearch search(source, rec);
  bool found = source.FindFirstFile(from + "\\*.*", faAnyFile, rec);
  while (found) {
    const std::string name = rec.Name;
    // Following these two would copy the directory into itself or climb to its parent.
    if (name != "." && name != "..") {
      const std::string sourcePath = from + "\\" + name;
      const std::string destinationPath = to + "\\" + name;
      if ((rec.Attr & faDirectory) != 0) {
        if (!CreateDir(destinationPath))
          throw EInOutError(FormatPath("Cannot create directory \"%s\".", destinationPath),
                            int32_t(GetLastError()));
        CopyFrom(source, sourcePath, destinationPath);
      } else {
        ScopedHandle in(source, source.OpenFile(sourcePath, fmOpenRead));
        ScopedHandle out(*this, CreateFile(destinationPath));
        if (in.Get() < 0)
          throw EInOutError(FormatPath("Cannot open source file \"%s\".", sourcePath),
                            int32_t(source.GetLastError()));
        if (out.Get() < 0)
          throw EInOutError(FormatPath("Cannot create file \"%s\".", destinationPath),
                            int32_t(GetLastError()));
        // The whole 64-bit size: a file above 2 GiB must not be cut short.
        const int64_t size = source.GetFileSize(in.Get());
        // A file of 70000 bytes goes in pieces of 32768, 32768 and 4464. For size 0 the loop does
        // not run and the newly created file stays empty.
        for (int64_t position = 0; position < size;) {
          const int32_t want = int32_t(std::min<int64_t>(chunk, size - position));
          const int32_t read = source.FileRead(in.Get(), position, buffer.data(), want);
          // The size was taken beforehand, so a short read is an error: a file that shrinks during
          // the copy throws instead of ending early unnoticed.
          if (read != want)
            throw EInOutError(FormatPath("Cannot read source file \"%s\".", sourcePath),
                              int32_t(source.GetLastError()));
          if (FileWrite(out.Get(), position, buffer.data(), read) != read)
            throw EInOutError(FormatPath("Cannot write file \"%s\".", destinationPath),
                              int32_t(GetLastError()));
          position += read;
        }
        out.Close();
        in.Close();
      }
    }
    found = source.FindNextFile(rec);
  }
}

// ---------------------------------------------------------- TMrvOSFileSystem

TMrvOSFileSystem::TMrvOSFileSystem() = default;

TMrvOSFileSystem::~TMrvOSFileSystem() = default;

std::string TMrvOSFileSystem::MakePath(std::string_view name) const {
  if (BaseDirectory.empty()) return std::string(name);
  return MakeAbsolutePath(BaseDirectory, name);
}

std::string TMrvOSFileSystem::GetBaseDirectory() { return BaseDirectory; }

void TMrvOSFileSystem::SetLastError(uint32_t error) { mrvSetLastError(error); }
uint32_t TMrvOSFileSystem::GetLastError() { return mrvGetLastError(); }

// Hands out a shared reference taken under the lock. The file object then outlives a CloseFile on
// another thread, and the lock need not be held during the caller's read or write. An unknown
// handle gives null and sets the last error.
std::shared_ptr<platform::File> TMrvOSFileSystem::Find(int32_t handle) {
  {
    std::lock_guard<std::mutex> guard(FilesLock);
    const auto it = Files.find(handle);
    if (it != Files.end()) return it->second;
  }
  platform::SetLastError(platform::ERROR_INVALID_HANDLE);
  return nullptr;
}

namespace {

int32_t Register(std::mutex& lock, std::map<int32_t, std::shared_ptr<platform::File>>& files,
                 std::shared_ptr<platform::File> file) {
  // Read before the move below empties the pointer. The descriptor serves as the map key;
  // CloseFile removes an entry before its descriptor closes, so a number the system hands out
  // again meets no old entry.
  const int32_t handle = file->Handle();
  std::lock_guard<std::mutex> guard(lock);
  files[handle] = std::move(file);
  return handle;
}

}  // namespace

int32_t TMrvOSFileSystem::CreateFile(std::string_view name) {
  auto file = std::make_shared<platform::File>();
  if (!file->Open(ToSystemName(MakePath(name)), platform::FileAccess::ReadWrite,
                  platform::FileCreation::CreateAlways, platform::FileShare::DenyAll))
    return -1;
  return Register(FilesLock, Files, std::move(file));
}

int32_t TMrvOSFileSystem::OpenFile(std::string_view name, uint32_t mode) {
  platform::FileAccess access;
  // The low four bits of the mode select the access and the next four the sharing; higher bits are
  // ignored. An unknown value in either group fails before the file is touched.
  switch (mode & 0x0F) {
    case fmOpenRead: access = platform::FileAccess::Read; break;
    case fmOpenWrite: access = platform::FileAccess::Write; break;
    case fmOpenReadWrite: access = platform::FileAccess::ReadWrite; break;
    default: platform::SetLastError(platform::ERROR_INVALID_PARAMETER); return -1;
  }
  platform::FileShare share;
  switch (mode & 0xF0) {
    case fmShareCompat:
    case fmShareExclusive: share = platform::FileShare::DenyAll; break;
    case fmShareDenyWrite: share = platform::FileShare::DenyWrite; break;
    case fmShareDenyRead: share = platform::FileShare::DenyRead; break;
    case fmShareDenyNone: share = platform::FileShare::DenyNone; break;
    default: platform::SetLastError(platform::ERROR_INVALID_PARAMETER); return -1;
  }
  auto file = std::make_shared<platform::File>();
  if (!file->Open(ToSystemName(MakePath(name)), access, platform::FileCreation::OpenExisting, share))
    return -1;
  return Register(FilesLock, Files, std::move(file));
}

int32_t TMrvOSFileSystem::FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) {
  const auto file = Find(handle);
  if (!file) return -1;
  // A negative position returns 0 with an error set, while a bad handle or count returns -1. A
  // result of 0 is therefore no proof that the end of the file was reached.
  if (position < 0) {
    platform::SetLastError(platform::ERROR_NEGATIVE_SEEK);
    return 0;
  }
  if (count < 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The position travels with each call, so threads that share a handle need not agree on a
  // current file position.
  return int32_t(file->ReadAt(position, buffer, size_t(count)));
}

// Checks handle, position and count in the same order as FileRead, with the same results, before
// anything is written.
int32_t TMrvOSFileSystem::FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) {
  const auto file = Find(handle);
  if (!file) return -1;
  if (position < 0) {
    platform::SetLastError(platform::ERROR_NEGATIVE_SEEK);
    return 0;
  }
  if (count < 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return -1;
  }
  return int32_t(file->WriteAt(position, buffer, size_t(count)));
}

int32_t TMrvOSFileSystem::FileWriteGather(int32_t handle, int64_t position, const TMrvWriteSpan* spans,
                                          int32_t spanCount) {
  // A derived class may override FileWrite to change the data or where it goes, and writing
  // straight to the file would bypass that. Any type but this exact one therefore takes the base
  // version, which goes through FileWrite.
  if (typeid(*this) != typeid(TMrvOSFileSystem))
    return TMrvFileSystem::FileWriteGather(handle, position, spans, spanCount);
  int64_t total = 0;
  for (int32_t k = 0; k < spanCount; ++k) {
    if (spans[k].Count < 0) {
      platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
      return -1;
    }
    total += spans[k].Count;
  }
  if (total > std::numeric_limits<int32_t>::max()) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto file = Find(handle);
  if (!file) return -1;
  if (position < 0) {
    platform::SetLastError(platform::ERROR_NEGATIVE_SEEK);
    return 0;
  }
  // Up to 64 spans are described in the array on the stack; from 65 on the vector is used. Only
  // pointers and lengths are copied, so the callers' data must stay valid until the write returns.
  platform::File::Span pieces[64];
  std::vector<platform::File::Span> many;
  platform::File::Span* to = pieces;
  if (size_t(spanCount) > std::size(pieces)) {
    many.resize(size_t(spanCount));
    to = many.data();
  }
  for (int32_t k = 0; k < spanCount; ++k) to[k] = {spans[k].Data, size_t(spans[k].Count)};
  return int32_t(file->WriteAtGather(position, to, size_t(spanCount)));
}

int64_t TMrvOSFileSystem::GetFileSize(int32_t handle) {
  const auto file = Find(handle);
  // An unknown handle and a failed query both become -1 and end in the exception, so callers such
  // as EndOfFile need no check of their own.
  const int64_t size = file ? file->Size() : -1;
  if (size < 0) {
    char text[80];
    std::snprintf(text, sizeof text, "Windows cannot determine file size (%d).", int(platform::GetLastError()));
    throw platform::Exception(text);
  }
  return size;
}

void TMrvOSFileSystem::SetFileSize(int32_t handle, int64_t size) {
  // Only ever shortens: with 500 bytes in the file, a size of 800 changes nothing and 200 cuts it.
  // An unknown handle already throws here.
  if (GetFileSize(handle) <= size) return;
  // Looked up again because another thread may have closed the handle since the size was read.
  const auto file = Find(handle);
  if (!file || !file->SetSize(size)) throw EInOutError("Cannot set end of of file", int32_t(platform::GetLastError()));
}

// A position equal to the size counts as the end, so an empty file is at its end at position 0.
bool TMrvOSFileSystem::EndOfFile(int32_t handle, int64_t position) { return GetFileSize(handle) <= position; }

void TMrvOSFileSystem::CloseFile(int32_t handle) {
  std::shared_ptr<platform::File> file;
  {
    std::lock_guard<std::mutex> guard(FilesLock);
    const auto it = Files.find(handle);
    if (it == Files.end()) {
      platform::SetLastError(platform::ERROR_INVALID_HANDLE);
      return;
    }
    // Moved out under the lock but released after it, so that closing the file does not hold up
    // lookups by other threads.
    file = std::move(it->second);
    Files.erase(it);
  }
  // A read still running on another thread keeps its own reference; the
  // descriptor closes when the last one goes.
  file.reset();
}

int32_t TMrvOSFileSystem::LockFile(int32_t handle, int64_t start, int64_t end, bool /*exclusive*/) {
  const auto file = Find(handle);
  if (!file) return 0;
  // The end is exclusive: 100 to 150 locks 50 bytes. Empty and reversed ranges are refused.
  if (start < 0 || end <= start) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Full 64-bit positions: ranges beyond 4 GiB must not alias low ones.
  return file->Lock(start, end - start, platform::LockKind::Exclusive) ? 1 : 0;
}

bool TMrvOSFileSystem::UnlockFile(int32_t handle, int64_t start, int64_t end, bool /*exclusive*/) {
  const auto file = Find(handle);
  if (!file) return false;
  // LockFile refuses such a range, so it cannot be locked, and the error says so.
  if (start < 0 || end <= start) {
    platform::SetLastError(platform::ERROR_NOT_LOCKED);
    return false;
  }
  return file->Unlock(start, end - start);
}

bool TMrvOSFileSystem::CreateDir(std::string_view name) { return platform::CreateDir(ToSystemName(MakePath(name))); }

bool TMrvOSFileSystem::RemoveDir(std::string_view name) { return platform::RemoveDir(ToSystemName(MakePath(name))); }

// Ordinary files are found with any mask, because neither the archive nor the read-only bit is
// among those that can exclude an entry. The mask only adds kinds: 0 leaves directories out,
// faDirectory lets them in beside the files.
bool TMrvOSFileSystem::FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) {
  // Also drops a listing left from an earlier search. If the search then fails, the record has no
  // listing and FindNextFile reports an invalid handle.
  rec = TMrvFindFileRec();
  // As the platform's search: hidden, system, volume and directory entries
  // are left out unless the mask asks for them.
  rec.ExcludeAttr = ~attributes & (faHidden | faSysFile | faVolumeID | faDirectory);
  rec.SearchAttr = attributes;
  auto search = std::make_shared<TMrvOSSearch>();
  if (!platform::FindFiles(ToSystemName(MakePath(path)), search->Entries)) return false;
  rec.OSSearch = std::move(search);
  // Only this stored copy is limited to 255 characters; the search above has used the full path.
  rec.Mask = std::string(path.substr(0, 255));
  // Can fail although the listing was read, when each entry in it is of an excluded kind.
  return NextOSEntry(rec);
}

// Settles a plain name by resolving it and asking stat, where the search would read the whole
// directory. Both ways must agree, so the shortcut answers only in clear cases and leaves the
// others to the base version.
bool TMrvOSFileSystem::FileExists(std::string_view path) {
  // A mask, a name the search reads as one ("name." also finds "name"),
  // or no name at all: the search answers.
  const size_t slash = path.find_last_of("\\/:");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last.find_first_of("*?") != std::string_view::npos || last.back() == '.' ||
      last.back() == ' ')
    return TMrvFileSystem::FileExists(path);
  platform::ResolvedPath resolved;
  if (!platform::MapAndResolveName(ToSystemName(MakePath(path)), resolved)) return TMrvFileSystem::FileExists(path);
  // The error tells which part was missing: for "a\b.txt", file not found when only the last name
  // fails, path not found when "a" does.
  if (resolved.Lookup == platform::PathLookup::Missing) {
    // No entry matches the name, nor one of its directories: the search
    // finds nothing either.
    platform::SetLastError(resolved.StoppedAtLast ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st;
  // stat follows links, so a link to an existing file counts as a file.
  if (resolved.Lookup == platform::PathLookup::Found && ::stat(resolved.Path.c_str(), &st) == 0 &&
      !S_ISDIR(st.st_mode))
    return true;
  // Case twins, a directory that may have a file twin, a link to nothing,
  // a directory that cannot be searched: the search settles them.
  return TMrvFileSystem::FileExists(path);
}

bool TMrvOSFileSystem::FindNextFile(TMrvFindFileRec& rec) { return NextOSEntry(rec); }

// Does nothing on a record that holds no listing, which lets ScopedSearch call it even after a
// failed search.
void TMrvOSFileSystem::FindFileClose(TMrvFindFileRec& rec) { rec.OSSearch.reset(); }

bool TMrvOSFileSystem::DeleteFile(std::string_view name) { return platform::DeleteFile(ToSystemName(MakePath(name))); }

bool TMrvOSFileSystem::DeleteOpenFile(int32_t handle) {
  const auto file = Find(handle);
  return file && file->RemoveName();
}

int32_t TMrvOSFileSystem::IsOpenFileNamed(int32_t handle) {
  const auto file = Find(handle);
  return file ? file->IsStillNamed() : -1;
}

// Forces the file's contents and the metadata needed to read them back. The entry that gives the
// file its name belongs to the directory and needs FlushDirectory.
bool TMrvOSFileSystem::FlushFile(int32_t handle) {
  const auto file = Find(handle);
  if (!file) return false;
  // EINVAL: a file of a kind that keeps nothing to force.
  if (::fdatasync(file->Handle()) != 0 && errno != EINVAL) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Takes the name of an entry and flushes the directory that holds it, so that a creation, rename
// or deletion there survives a power failure.
bool TMrvOSFileSystem::FlushDirectory(std::string_view name) {
  std::string directory = platform::ExtractFileDir(MakePath(name));
  // A name with no directory part lies in the current directory.
  if (directory.empty()) directory = ".";
  const std::string path = platform::MapAndResolvePath(ToSystemName(directory));
  // A directory can be opened only for reading, which is enough for fsync. O_DIRECTORY makes the
  // open fail on anything else.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  // Recorded before the close below, which could overwrite errno.
  if (!flushed) platform::SetLastErrorFromErrno();
  ::close(fd);
  return flushed;
}

bool TMrvOSFileSystem::RenameFile(std::string_view oldName, std::string_view newName) {
  return platform::RenameFile(ToSystemName(MakePath(oldName)), ToSystemName(MakePath(newName)));
}

// The base directory plays no part here: a relative name is expanded from the process's current
// directory.
std::string TMrvOSFileSystem::ExpandFileName(std::string_view name) { return mrvExpandFileName(name); }

std::string mrvExpandFileName(std::string_view name) {
  std::string path;
  const std::string mapped = platform::MapPath(ToSystemName(name));
  if (!mapped.empty() && mapped[0] == '/') {
    path = mapped;
  } else {
    char cwd[4096];
    // Without a current directory, for instance after it was deleted, the name comes back as it
    // was given.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(name);
    path = std::string(cwd) + "/" + mapped;
  }
  // Lexical, as the platform's expansion: "." and ".." are taken from the
  // text, never above the root.
  std::vector<std::string> parts;
  // "/a/b/../c" collects a and b, drops b at "..", adds c and ends as "/a/c". Empty parts from
  // doubled slashes disappear.
  size_t i = 0;
  while (i <= path.size()) {
    // With no further slash this is the end of the text, so the last part is still taken; i then
    // passes the size and the loop stops.
    const size_t next = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, next - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  // With no parts left the result is the root, as for "/a/..". A slash at the end of the input is
  // kept: "/a/b/" stays "/a/b/".
  if (result.empty() || (path.size() > 1 && path.back() == '/')) result += "/";
  return platform::Utf8ToAnsi(result);
}

}  // namespace brenmox
