/*
 * Keeps files and directories in one in-memory tree per process and offers them through numbered
 * handles, in the style of an operating system's file calls. A public method takes the tree lock,
 * finds its entry by path or its file by handle, and works on that. Content lives in sparse pages,
 * created on the first write to them. The tree functions report failure as a negative error code,
 * which Result turns into LastError. Handles hold plain pointers to files owned by the tree, so
 * deletion is refused while a file's OpenCount is above 0. Files outlast the file system object
 * that made them; its handles do not.
 */
#include "brenmox/foundation/mrvmemoryfilesystem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

// ------------------------------------------------------------ TMrvLockTable

bool TMrvLockTable::Conflicts(int64_t start, int64_t end, bool exclusive) const {
  // Ranges include start and exclude end, so 0 to 10 and 10 to 20 do not collide. Overlapping
  // locks are compatible only when both are shared. The table knows no owner, so a handle can also
  // collide with its own earlier lock.
  for (const TLock& lock : Items) {
    if (lock.Start < 0) continue;
    if (lock.Start < end && start < lock.End && (exclusive || lock.Exclusive)) return true;
  }
  return false;
}

// Stores without testing for conflicts. A slot with a negative Start is free and is used before
// the list grows.
void TMrvLockTable::Record(int64_t start, int64_t end, bool exclusive) {
  for (TLock& lock : Items) {
    if (lock.Start < 0) {
      lock = TLock{start, end, exclusive};
      return;
    }
  }
  Items.push_back(TLock{start, end, exclusive});
}

bool TMrvLockTable::AddLock(int64_t start, int64_t end, bool exclusive) {
  if (Conflicts(start, end, exclusive)) return false;
  Record(start, end, exclusive);
  return true;
}

// Needs the exact range and kind that were locked; part of a range cannot be released. One call
// frees one entry, so a shared lock taken twice has to be released twice.
bool TMrvLockTable::RemoveLock(int64_t start, int64_t end, bool exclusive) {
  for (TLock& lock : Items) {
    if (lock.Start >= 0 && lock.Start == start && lock.End == end && lock.Exclusive == exclusive) {
      lock = TLock{};
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------- TMrvMemoryFileContent

void TMrvMemoryFileContent::SetSize(int64_t size) {
  // Growing changes Size and nothing else: no page is made, and the new range reads as zeros. A
  // shrink to 2 * PageSize + 10 erases pages from index 3 on and cuts Filled of page 2 to 10.
  if (size < Size) {
    // Drop whole pages past the end and cut what the last one holds, so
    // that growing again reads zeros and never the old bytes.
    Pages.erase(Pages.lower_bound((size + PageSize - 1) / PageSize), Pages.end());
    const auto last = Pages.find(size / PageSize);
    if (last != Pages.end()) last->second.Filled = std::min(last->second.Filled, size % PageSize);
  }
  Size = size;
}

// Returns the number of bytes delivered, less than count near the end and 0 at or past it.
int64_t TMrvMemoryFileContent::Read(int64_t position, void* buffer, int64_t count) const {
  if (position >= Size || count <= 0) return 0;
  count = std::min(count, Size - position);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int64_t done = 0; done < count;) {
    const int64_t at = position + done;
    const int64_t offset = at % PageSize;
    const int64_t n = std::min(count - done, PageSize - offset);
    const auto page = Pages.find(at / PageSize);
    // Filled says how many bytes from the start of the page are valid. The clamp gives the part of
    // this step that lies below it; the rest, or the whole step when the page does not exist, is
    // set to zero.
    const int64_t written = page == Pages.end() ? 0 : std::clamp(page->second.Filled - offset, int64_t(0), n);
    if (written > 0) std::memcpy(out + done, page->second.Bytes.get() + offset, size_t(written));
    if (written < n) std::memset(out + done + written, 0, size_t(n - written));
    done += n;
  }
  return count;
}

// Expects a count above 0, which FileWrite ensures: with 0, the last line would still stretch Size
// up to position.
void TMrvMemoryFileContent::Write(int64_t position, const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (int64_t done = 0; done < count;) {
    const int64_t at = position + done;
    const int64_t offset = at % PageSize;
    const int64_t n = std::min(count - done, PageSize - offset);
    TPage& page = Pages[at / PageSize];
    if (!page.Bytes) {
      // Filled starts at 0, so nothing relies on what the new block contains; bytes count as valid
      // once they are written or cleared.
      page.Bytes = MakePooledBlock(TBmxBlockPool::FilePages(), std::size_t(PageSize));
      page.Filled = 0;
    }
    // A gap before the bytes written reads as zero from now on.
    if (offset > page.Filled) std::memset(page.Bytes.get() + page.Filled, 0, size_t(offset - page.Filled));
    std::memcpy(page.Bytes.get() + offset, in + done, size_t(n));
    page.Filled = std::max(page.Filled, offset + n);
    done += n;
  }
  // Size moves after the pages are done. When an allocation throws halfway, it still has its old
  // value, and reads end there.
  Size = std::max(Size, position + count);
}

// ------------------------------------------------------------------- tree

namespace {

// Handle numbers are the slot index plus this value: slot 0 is handle 32, slot 3 is handle 35.
constexpr int32_t kFirstHandle = 32;

// One of File and Directory is set, never both; CreateEntry and TreeForcePath keep this rule, and
// the code tells the kind of an entry by it.
struct TEntry {
  std::string Name;
  std::unique_ptr<TMrvMemoryFile> File;
  std::unique_ptr<TMrvMemoryDirectory> Directory;
};

}  // namespace

// Entries in the order they were made; names compared without regard to
// case. The directory owns its files and subdirectories.
class TMrvMemoryDirectory {
public:
  std::vector<TEntry> Entries;

  // A linear search, which returns the position in Entries or -1. The position holds only until
  // the next erase in this directory.
  int32_t IndexOf(std::string_view name) const {
    for (size_t i = 0; i < Entries.size(); ++i)
      if (SameName(Entries[i].Name, name)) return int32_t(i);
    return -1;
  }
  static bool SameName(std::string_view a, std::string_view b) {
    // Comparing the lengths first spares the two conversions for most names that differ.
    return a.size() == b.size() && platform::AnsiUpperCase(a) == platform::AnsiUpperCase(b);
  }
};

namespace {

struct TMrvMemoryFileImpl {
  TMrvCriticalSection Lock;
  TMrvMemoryDirectory Root;
};

// One tree for the process, alive until the process ends so that no memory
// file system can outlive it, whatever the order of static destruction.
TMrvMemoryFileImpl& Tree() {
  static TMrvMemoryFileImpl* tree = new TMrvMemoryFileImpl();
  return *tree;
}

// Holds the tree's critical section for a scope. Public methods nest it: CreateFile calls OpenFile
// and the destructor calls CloseFile with the lock held, so the section must let its own thread
// enter again.
class TreeLock {
public:
  TreeLock() { Tree().Lock.Enter(); }
  ~TreeLock() { Tree().Lock.Leave(); }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
};

// Both separators count, and empty parts vanish: "\a//b/" gives "a" and "b", while "\" and the
// empty path give no parts, which stands for the root. "." and ".." get no special meaning.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find_first_of("\\/", i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) parts.emplace_back(path.substr(i, next - i));
    i = next + 1;
  }
  return parts;
}

// The directory holding the last component of `parts` (all but the last
// must be directories), or nullptr: a missing part or one that is a file
// means the path is not found.
TMrvMemoryDirectory* ParentOf(const std::vector<std::string>& parts) {
  TMrvMemoryDirectory* dir = &Tree().Root;
  // Writing i + 1 < size, rather than i < size - 1, keeps an empty list from wrapping. The result
  // is then the root, so callers test for empty parts before they use parts.back().
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int32_t at = dir->IndexOf(parts[i]);
    if (at < 0 || !dir->Entries[size_t(at)].Directory) return nullptr;
    dir = dir->Entries[size_t(at)].Directory.get();
  }
  return dir;
}

TMrvMemoryDirectory* GetDirectory(std::string_view path) {
  const auto parts = SplitPath(path);
  if (parts.empty()) return &Tree().Root;
  TMrvMemoryDirectory* parent = ParentOf(parts);
  if (parent == nullptr) return nullptr;
  const int32_t at = parent->IndexOf(parts.back());
  // For a file this member is null, so a path that names a file gives nullptr just like a missing
  // one.
  return at < 0 ? nullptr : parent->Entries[size_t(at)].Directory.get();
}

TMrvMemoryFile* GetFile(std::string_view path) {
  const auto parts = SplitPath(path);
  if (parts.empty()) return nullptr;
  TMrvMemoryDirectory* parent = ParentOf(parts);
  if (parent == nullptr) return nullptr;
  const int32_t at = parent->IndexOf(parts.back());
  return at < 0 ? nullptr : parent->Entries[size_t(at)].File.get();
}

// Returns 0 or a negated error code. The tests run before the tree is touched, and the parent has
// to exist: missing directories are made by TreeForcePath, not here.
int32_t CreateEntry(std::string_view path, bool directory) {
  const auto parts = SplitPath(path);
  if (parts.empty()) return -int32_t(platform::ERROR_ALREADY_EXISTS);  // the root
  TMrvMemoryDirectory* parent = ParentOf(parts);
  if (parent == nullptr) return -int32_t(platform::ERROR_PATH_NOT_FOUND);
  if (parent->IndexOf(parts.back()) >= 0) return -int32_t(platform::ERROR_ALREADY_EXISTS);
  TEntry entry;
  entry.Name = parts.back();
  if (directory) entry.Directory = std::make_unique<TMrvMemoryDirectory>();
  else entry.File = std::make_unique<TMrvMemoryFile>();
  parent->Entries.push_back(std::move(entry));
  return 0;
}

int32_t TreeDeleteFile(std::string_view path) {
  const auto parts = SplitPath(path);
  TMrvMemoryDirectory* parent = parts.empty() ? nullptr : ParentOf(parts);
  if (parent == nullptr) return -int32_t(platform::ERROR_PATH_NOT_FOUND);
  const int32_t at = parent->IndexOf(parts.back());
  if (at < 0) return -int32_t(platform::ERROR_FILE_NOT_FOUND);
  TEntry& entry = parent->Entries[size_t(at)];
  if (!entry.File) return -int32_t(platform::ERROR_ACCESS_DENIED);
  // An open handle points at this file object, and erasing the entry would destroy the object
  // under it.
  if (entry.File->OpenCount > 0) return -int32_t(platform::ERROR_SHARING_VIOLATION);
  parent->Entries.erase(parent->Entries.begin() + at);
  return 0;
}

// Removes empty directories only. The root has no parts and therefore counts as a path not found.
int32_t TreeRemoveDir(std::string_view path) {
  const auto parts = SplitPath(path);
  TMrvMemoryDirectory* parent = parts.empty() ? nullptr : ParentOf(parts);
  if (parent == nullptr) return -int32_t(platform::ERROR_PATH_NOT_FOUND);
  const int32_t at = parent->IndexOf(parts.back());
  if (at < 0) return -int32_t(platform::ERROR_PATH_NOT_FOUND);
  TEntry& entry = parent->Entries[size_t(at)];
  if (!entry.Directory) return -int32_t(platform::ERROR_DIRECTORY);
  if (!entry.Directory->Entries.empty()) return -TMrvMemoryFileSystem::ErrorDirectoryNotEmpty;
  parent->Entries.erase(parent->Entries.begin() + at);
  return 0;
}

// Renames files, not directories. An open file may be renamed as well: the entry moves, but the
// file object stays at its address, so handles remain valid.
int32_t TreeRenameFile(std::string_view oldPath, std::string_view newPath) {
  const auto oldParts = SplitPath(oldPath);
  TMrvMemoryDirectory* oldParent = oldParts.empty() ? nullptr : ParentOf(oldParts);
  const int32_t oldAt = oldParent == nullptr ? -1 : oldParent->IndexOf(oldParts.back());
  if (oldAt < 0 || !oldParent->Entries[size_t(oldAt)].File) return -int32_t(platform::ERROR_FILE_NOT_FOUND);
  // The file moves to the directory the new path names, as an
  // operating-system rename does.
  const auto newParts = SplitPath(newPath);
  TMrvMemoryDirectory* newParent = newParts.empty() ? nullptr : ParentOf(newParts);
  if (newParent == nullptr) return -int32_t(platform::ERROR_PATH_NOT_FOUND);
  const int32_t newAt = newParent->IndexOf(newParts.back());
  // Finding the file itself under the new name is allowed, as names ignore case: renaming
  // "data.db" to "Data.db" changes just the spelling.
  if (newAt >= 0 && !(newParent == oldParent && newAt == oldAt)) return -int32_t(platform::ERROR_ALREADY_EXISTS);
  if (newParent == oldParent) {
    oldParent->Entries[size_t(oldAt)].Name = newParts.back();
    return 0;
  }
  // The entry is moved out before the erase, which shifts its neighbours. newParent stays valid
  // even when it lies below oldParent, since directories are separate heap objects and only the
  // pointers to them shift.
  TEntry entry = std::move(oldParent->Entries[size_t(oldAt)]);
  oldParent->Entries.erase(oldParent->Entries.begin() + oldAt);
  entry.Name = newParts.back();
  newParent->Entries.push_back(std::move(entry));
  return 0;
}

// Walks down from the root and creates what is missing. A file in the way can be met only before
// the first directory is created, because everything below a new directory is new too, so a
// failure leaves the tree unchanged.
int32_t TreeForcePath(std::string_view path) {
  TMrvMemoryDirectory* dir = &Tree().Root;
  for (const std::string& part : SplitPath(path)) {
    const int32_t at = dir->IndexOf(part);
    if (at >= 0) {
      if (!dir->Entries[size_t(at)].Directory) return -int32_t(platform::ERROR_ALREADY_EXISTS);
      dir = dir->Entries[size_t(at)].Directory.get();
      continue;
    }
    TEntry entry;
    entry.Name = part;
    entry.Directory = std::make_unique<TMrvMemoryDirectory>();
    dir->Entries.push_back(std::move(entry));
    dir = dir->Entries.back().Directory.get();
  }
  return 0;
}

// Erases from the last entry to the first; an open file stays (and so does
// its directory), the walk goes on, and the first failure is the result.
int32_t EraseDir(TMrvMemoryDirectory& dir) {
  int32_t result = 0;
  // Going backwards, an erase shifts only entries already visited. A subdirectory goes when its
  // own pass returned 0, which means that it is empty by then.
  for (size_t i = dir.Entries.size(); i-- > 0;) {
    TEntry& entry = dir.Entries[i];
    int32_t code = 0;
    if (entry.File) {
      if (entry.File->OpenCount > 0) code = -int32_t(platform::ERROR_SHARING_VIOLATION);
    } else {
      code = EraseDir(*entry.Directory);
    }
    if (code == 0) dir.Entries.erase(dir.Entries.begin() + int64_t(i));
    else if (result == 0) result = code;
  }
  return result;
}

// The path's directory part and its mask part.
std::pair<std::string, std::string> SplitMask(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool MatchesName(std::string_view name, std::string_view mask) {
  // Names are Windows-1252; the platform compares in UTF-8.
  return platform::MatchesMask(platform::AnsiToUtf8(name), platform::AnsiToUtf8(mask));
}

}  // namespace

// ----------------------------------------------------- TMrvMemoryFileSystem

TMrvMemoryFileSystem::TMrvMemoryFileSystem() = default;

// Closing the handles still open releases their locks and lowers the OpenCount of their files.
// Without that, files in the shared tree would stay locked and could not be deleted by other file
// systems of the process.
TMrvMemoryFileSystem::~TMrvMemoryFileSystem() {
  TreeLock lock;
  for (size_t i = 0; i < Handles.size(); ++i)
    if (Handles[i]) CloseFile(kFirstHandle + int32_t(i));
}

bool TMrvMemoryFileSystem::ValidHandle(int32_t handle) const {
  // The lower bound is tested first, since a smaller handle would turn into a huge index when cast
  // to size_t.
  return handle >= kFirstHandle && size_t(handle - kFirstHandle) < Handles.size() &&
         Handles[size_t(handle - kFirstHandle)] != nullptr;
}

TMrvMemoryFileHdl* TMrvMemoryFileSystem::GetOpenFile(int32_t handle) const {
  return ValidHandle(handle) ? Handles[size_t(handle - kFirstHandle)].get() : nullptr;
}

// The lookup for methods that must report a bad handle; GetOpenFile does the same without touching
// LastError.
TMrvMemoryFileHdl* TMrvMemoryFileSystem::Handle(int32_t handle) {
  TMrvMemoryFileHdl* hdl = GetOpenFile(handle);
  if (hdl == nullptr) LastError = platform::ERROR_INVALID_HANDLE;
  return hdl;
}

// Sets LastError on failure only: -5 becomes 5. A success leaves the earlier error in place.
bool TMrvMemoryFileSystem::Result(int32_t code) {
  if (code >= 0) return true;
  LastError = uint32_t(-code);
  return false;
}

int32_t TMrvMemoryFileSystem::CreateFile(std::string_view name) {
  // Held across both steps, so that no other thread can delete or rename the new file before it is
  // opened.
  TreeLock lock;
  if (!Result(CreateEntry(name, false))) return -1;
  return OpenFile(name, fmOpenReadWrite | fmShareExclusive);
}

int32_t TMrvMemoryFileSystem::OpenFile(std::string_view name, uint32_t /*mode*/) {
  TreeLock lock;
  TMrvMemoryFile* file = GetFile(name);
  if (file == nullptr) {
    LastError = platform::ERROR_FILE_NOT_FOUND;
    return -1;
  }
  auto hdl = std::make_unique<TMrvMemoryFileHdl>(file);
  ++file->OpenCount;
  // Takes the first free slot, so the number of a closed handle comes back with a later open, and
  // a caller must not use a handle after closing it.
  const auto empty = std::find(Handles.begin(), Handles.end(), nullptr);
  const size_t index = size_t(empty - Handles.begin());
  if (empty == Handles.end()) Handles.push_back(std::move(hdl));
  else *empty = std::move(hdl);
  return kFirstHandle + int32_t(index);
}

// A bad handle gives a negative code, a position outside 0 to MaxSize - 1 raises an exception, and
// a read at or past the end returns 0.
int32_t TMrvMemoryFileSystem::FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return -int32_t(platform::ERROR_INVALID_HANDLE);
  if (position < 0 || position >= TMrvMemoryFileContent::MaxSize)
    throw platform::Exception("TMemoryFile.Read cannot position");
  return int32_t(hdl->File->Content.Read(position, buffer, count));
}

int32_t TMrvMemoryFileSystem::FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return -int32_t(platform::ERROR_INVALID_HANDLE);
  if (position < 0 || position >= TMrvMemoryFileContent::MaxSize)
    throw platform::Exception("TMemoryFile.Write cannot position");
  if (count <= 0) return 0;
  // Subtracting instead of adding position and count rules out an overflow; position is already
  // known to be below MaxSize.
  if (count > TMrvMemoryFileContent::MaxSize - position) {
    LastError = platform::ERROR_DISK_FULL;
    return -1;
  }
  try {
    hdl->File->Content.Write(position, buffer, count);
  } catch (const std::bad_alloc&) {
    // Pages written before memory ran out stay; the count says none did,
    // as a failed system write may also have written part of its data.
    LastError = platform::ERROR_NOT_ENOUGH_MEMORY;
    return -1;
  }
  return count;
}

int64_t TMrvMemoryFileSystem::GetFileSize(int32_t handle) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  // Returned as a negative value, so callers must test the sign before they use the result as a
  // size.
  if (hdl == nullptr) return -int64_t(platform::ERROR_INVALID_HANDLE);
  return hdl->File->Content.GetSize();
}

void TMrvMemoryFileSystem::SetFileSize(int32_t handle, int64_t size) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return;
  if (size < 0 || size > TMrvMemoryFileContent::MaxSize) {
    LastError = platform::ERROR_INVALID_PARAMETER;
    return;
  }
  hdl->File->Content.SetSize(size);
}

bool TMrvMemoryFileSystem::EndOfFile(int32_t handle, int64_t position) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  // A bad handle gives false, with LastError set, so a loop that ends on this result alone would
  // not stop.
  return hdl != nullptr && position >= hdl->File->Content.GetSize();
}

void TMrvMemoryFileSystem::CloseFile(int32_t handle) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return;
  // Takes the locks of this handle out of the file's table. The file object outlives the handle,
  // so ranges left there would block other handles for good.
  for (const auto& held : hdl->Locks.Locks())
    if (held.Start >= 0) hdl->File->Locks.RemoveLock(held.Start, held.End, held.Exclusive);
  --hdl->File->OpenCount;
  // The slot is emptied, not erased, because erasing would renumber the handles behind it. It
  // comes last, as it destroys hdl.
  Handles[size_t(handle - kFirstHandle)].reset();
}

// Returns 1 when the lock is granted, 0 when it is refused with the reason in LastError, and a
// negative code for a bad handle. The file's table decides about conflicts between handles, while
// the handle's own table remembers what it holds, for UnlockFile and CloseFile. Both have to
// change together.
int32_t TMrvMemoryFileSystem::LockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return -int32_t(platform::ERROR_INVALID_HANDLE);
  if (start < 0 || end <= start) {
    LastError = platform::ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (!hdl->File->Locks.AddLock(start, end, exclusive)) {
    LastError = platform::ERROR_LOCK_VIOLATION;
    return 0;
  }
  hdl->Locks.Record(start, end, exclusive);
  return 1;
}

bool TMrvMemoryFileSystem::UnlockFile(int32_t handle, int64_t start, int64_t end, bool exclusive) {
  TreeLock lock;
  TMrvMemoryFileHdl* hdl = Handle(handle);
  if (hdl == nullptr) return false;
  // Only a lock this handle holds may be released through it.
  if (!hdl->Locks.RemoveLock(start, end, exclusive)) {
    LastError = platform::ERROR_NOT_LOCKED;
    return false;
  }
  // LockFile entered the range in both tables, so the matching entry is here too.
  hdl->File->Locks.RemoveLock(start, end, exclusive);
  return true;
}

bool TMrvMemoryFileSystem::CreateDir(std::string_view name) {
  TreeLock lock;
  return Result(CreateEntry(name, true));
}

bool TMrvMemoryFileSystem::RemoveDir(std::string_view name) {
  TreeLock lock;
  return Result(TreeRemoveDir(name));
}

bool TMrvMemoryFileSystem::DeleteFile(std::string_view name) {
  TreeLock lock;
  return Result(TreeDeleteFile(name));
}

bool TMrvMemoryFileSystem::RenameFile(std::string_view oldName, std::string_view newName) {
  TreeLock lock;
  return Result(TreeRenameFile(oldName, newName));
}

bool TMrvMemoryFileSystem::ForcePath(std::string_view path) {
  TreeLock lock;
  return Result(TreeForcePath(path));
}

// Drops one leading separator and puts a backslash in front: "/a/b" gives "\a/b" and the empty
// name gives "\". Separators further in stay as they are. It needs no lock, as the tree is not
// consulted.
std::string TMrvMemoryFileSystem::ExpandFileName(std::string_view name) {
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.remove_prefix(1);
  return "\\" + std::string(name);
}

namespace {

// The first entry from `first` on that matches the mask and is of a kind
// asked for; entries of the other kind are passed over.
int32_t FindDirectoryEntry(const TMrvMemoryDirectory& dir, int32_t first, bool directories, bool files,
                           std::string_view mask) {
  for (size_t i = size_t(std::max(first, 0)); i < dir.Entries.size(); ++i) {
    const TEntry& entry = dir.Entries[i];
    if (!(entry.Directory ? directories : files)) continue;
    if (MatchesName(entry.Name, mask)) return int32_t(i);
  }
  return -1;
}

bool FindFile(uint32_t& lastError, std::string_view path, int32_t attributes, TMrvFindFileRec& rec,
              int32_t first) {
  const auto [directoryPart, mask] = SplitMask(path);
  const TMrvMemoryDirectory* dir = GetDirectory(directoryPart);
  if (dir == nullptr) {
    lastError = platform::ERROR_PATH_NOT_FOUND;
    return false;
  }
  // faAnyFile must be set in full to get both kinds. Otherwise the faDirectory bit chooses: set,
  // it finds directories only; clear, files only.
  const bool all = (attributes & faAnyFile) == faAnyFile;
  const bool directories = (attributes & faDirectory) != 0 || all;
  const bool files = (attributes & faDirectory) == 0 || all;
  const int32_t at = FindDirectoryEntry(*dir, first, directories, files, mask);
  if (at < 0) {
    // A search that starts at entry 0 and finds nothing has no match at all; a continued one has
    // run out of entries. On either failure rec is not changed here.
    lastError = first == 0 ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_NO_MORE_FILES;
    return false;
  }
  const TEntry& entry = dir->Entries[size_t(at)];
  rec.Size = entry.File ? entry.File->Content.GetSize() : 0;
  // The entry's own kind, so that callers can tell files from directories
  // in a search for both; the search's mask is kept apart.
  rec.Attr = entry.File ? faArchive : faDirectory;
  rec.SearchAttr = attributes;
  rec.Name = entry.Name;
  rec.FindHandle = 0;
  rec.EntryIndex = at;
  rec.Directory = dir;
  // Holds the whole search path, not just its mask part, because FindNextFile passes it back in to
  // be split again.
  rec.Mask = std::string(path);
  return true;
}

}  // namespace

bool TMrvMemoryFileSystem::FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) {
  TreeLock lock;
  // Clears what an earlier search left, so that a failed start cannot be continued from an old
  // position.
  rec = TMrvFindFileRec();
  return FindFile(LastError, path, attributes, rec, 0);
}

bool TMrvMemoryFileSystem::FindNextFile(TMrvFindFileRec& rec) {
  TreeLock lock;
  if (rec.EntryIndex < 0) {
    LastError = platform::ERROR_NO_MORE_FILES;
    return false;
  }
  // The directory is found again by its path: it may have gone meanwhile.
  return FindFile(LastError, std::string(rec.Mask), rec.SearchAttr, rec, rec.EntryIndex + 1);
}

// A search holds no lock and no slot between calls, so resetting the record is enough to end it.
void TMrvMemoryFileSystem::FindFileClose(TMrvFindFileRec& rec) { rec = TMrvFindFileRec(); }

// Empties the tree for the whole process, including files made through other file system objects.
// Open files and the directories above them stay; the result is then -1, with the first failure in
// LastError.
int32_t TMrvMemoryFileSystem::Clear() {
  TreeLock lock;
  const int32_t code = EraseDir(Tree().Root);
  if (code >= 0) return code;
  LastError = uint32_t(-code);
  return -1;
}

}  // namespace brenmox
