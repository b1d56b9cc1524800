#include "brenmox/foundation/bmxpageman.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>

#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvlog.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox {

namespace {

using Guard = platform::CriticalSectionLock;

// Holds the manager's critical section for a scope.
class ManagerLock {
public:
  explicit ManagerLock(TBmxPageManager& manager) : Manager(manager) { Manager.Acquire(); }
  explicit ManagerLock(TBmxPageManager* manager) : ManagerLock(*manager) {}
  ~ManagerLock() { Manager.Release(); }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

private:
  TBmxPageManager& Manager;
};

constexpr int64_t kMaxTiles = std::numeric_limits<int32_t>::max();

// Open modes of a storage: read-only or read/write, exclusive or shared.
constexpr uint32_t kModeShared = fmOpenReadWrite | fmShareDenyNone;  // 66

std::string Ansi(std::u16string_view name) { return platform::WideToAnsi(name); }

// The operating system's text for the error numbers an open can leave.
std::string SystemErrorText(uint32_t error) {
  switch (error) {
    case platform::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case platform::ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case platform::ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case platform::ERROR_ACCESS_DENIED: return "Access is denied.";
    case platform::ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case platform::ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case platform::ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    default: return "System Error.  Code: " + std::to_string(error) + ".";
  }
}

// A page size the cache can address: it divides the tile size (several
// client pages per cached page) or is a whole number of tiles. Anything else
// would place client pages across cached-page borders.
bool ValidPageSize(int32_t size, int32_t tileSize) {
  if (size <= 0 || tileSize <= 0 || size > BmxMaxPageSize) return false;
  return size <= tileSize ? tileSize % size == 0 : size % tileSize == 0;
}

int32_t TilesPerPage(int32_t pageSize, int32_t tileSize) {
  return (pageSize <= 0 || tileSize >= pageSize) ? 1 : pageSize / tileSize;
}

}  // namespace

// --- TBmxStoragePage ---------------------------------------------------------

uint8_t* TBmxStoragePage::GetMemory() {
  CheckLoaded();
  return Memory.get();
}

void TBmxStoragePage::CheckLoaded() {
  if (!Memory || GetState() < 0)
    Manager->ReloadTile(this);
  else if (GetMissing() != 0)
    Manager->LoadPageRange(this, 0, Size);
}

void TBmxStoragePage::Reset() {
  State.store(0, std::memory_order_release);
  StorageHdl = 0;
  FirstTile = 0;
  LockCount = 0;
  NextInBucket = nullptr;
  Missing.store(0, std::memory_order_relaxed);
  ClearChanged();
  NextModified = nullptr;
  PrevModified = nullptr;
  OnModifiedList = false;
  Manager->UnlinkUnused(this);
  OnTrial = false;
}

void TBmxStoragePage::NoteMaybeUnused() {
  if (!InUnusedList && StorageHdl != 0 && LockCount <= 0) Manager->LinkUnused(this);
}

void TBmxStoragePage::NoteLetGo() {
  if (StorageHdl == 0) return;
  if (!InUnusedList)
    Manager->LinkUnused(this);
  else if (Releases < 1)
    ++Releases;
}

void TBmxStoragePage::SetPageSize(int32_t size) {
  if (size > Capacity) {
    const std::size_t keptBefore = Manager->Buffers.GetKeptBytes();
    TBmxPooledBlock larger = MakePooledBlock(Manager->Buffers, size_t(size));
    const bool made = Manager->Buffers.GetKeptBytes() == keptBefore;
    if (Memory) std::memcpy(larger.get(), Memory.get(), size_t(Capacity));
    Memory = std::move(larger);
    Manager->CacheSize += size - Capacity;
    Capacity = size;
    if (made) {
      // The memory grew: what is kept of other sizes goes as far as the
      // limit needs it, so that cache and kept buffers together stay within
      // the limit (or the most the cache itself held over it).
      ++Manager->BuffersMade;
      const int64_t room = Manager->CacheLimit - Manager->CacheSize;
      Manager->Buffers.Trim(room > 0 ? std::size_t(room) : 0);
    }
  }
  Size = size;
}

// --- TBmxStorage -------------------------------------------------------------

TBmxStorage::TBmxStorage(TMrvFileSystem* fileSystem, int32_t fileHandle, std::u16string name)
    : Name(std::move(name)), FileSystem(fileSystem), FileHandle(fileHandle),
      TileSize(fileSystem->GetPageSize()) {
  if (TileSize <= 0) throw EBmxPageManager("Opening storage: Invalid tile size");
  Update();
}

void TBmxStorage::Update() {
  NoteChange();
  const int64_t size = FileSystem->GetFileSize(FileHandle);
  if (size < 0) throw EBmxPageManager("Opening storage: Cannot determine storage size");
  const int64_t tiles = size / TileSize + (size % TileSize != 0);
  if (tiles > kMaxTiles) throw EBmxPageManager("Opening storage: Storage too large");
  SetTileCount(int32_t(tiles));
  NoteCommitted();
}

void TBmxStorage::CutEarlyWrites(int32_t tiles) {
  const int32_t keep = std::max(tiles, CommittedTiles);
  if (WrittenEnd <= keep) return;
  if (!ReadOnly) FileSystem->SetFileSize(FileHandle, int64_t(keep) * TileSize);
  WrittenEnd = keep;
}

int32_t TBmxStorage::GetTilesPerPage() const { return TilesPerPage(GetPageSize(), TileSize); }

int32_t TBmxStorage::CalcHashCode(int32_t tile) const {
  return int32_t(uint32_t(tile) % uint32_t(Buckets.size()));
}

TBmxStoragePage* TBmxStorage::FindTile(int32_t tile) const {
  for (TBmxStoragePage* p = Buckets[size_t(CalcHashCode(tile))]; p; p = p->NextInBucket)
    if (p->FirstTile == tile && p->GetState() >= 0) return p;
  return nullptr;
}

void TBmxStorage::LinkPage(TBmxStoragePage* page) {
  page->NextInBucket = nullptr;
  TBmxStoragePage** link = &Buckets[size_t(CalcHashCode(page->FirstTile))];
  while (*link) link = &(*link)->NextInBucket;
  *link = page;
  HighestFirstTile = std::max(HighestFirstTile, page->FirstTile);
}

void TBmxStorage::InsertPage(TBmxStoragePage* page) {
  LinkPage(page);
  page->NoteMaybeUnused();
  // Its first window is about to hold it: that release is no second use.
  if (page->InUnusedList) page->Releases = -1;
  // More pages cached than buckets: every page switch of a window walks a
  // chain, so the hash grows with what is cached, not only with the file.
  if (++CachedCount > GetBucketCount()) Rehash(GetBucketCount() * 2);
}

bool TBmxStorage::RemovePage(TBmxStoragePage* page) {
  for (TBmxStoragePage** link = &Buckets[size_t(CalcHashCode(page->FirstTile))]; *link;
       link = &(*link)->NextInBucket) {
    if (*link == page) {
      *link = page->NextInBucket;
      page->NextInBucket = nullptr;
      --CachedCount;
      return true;
    }
  }
  return false;
}

void TBmxStorage::ModifyPage(TBmxStoragePage* page) {
  if (page->GetState() != 0 || page->OnModifiedList) return;
  page->PrevModified = nullptr;
  page->NextModified = ModifiedHead;
  if (ModifiedHead) ModifiedHead->PrevModified = page;
  ModifiedHead = page;
  page->OnModifiedList = true;
}

void TBmxStorage::UnlinkModified(TBmxStoragePage* page) {
  if (!page->OnModifiedList) return;
  if (page->PrevModified)
    page->PrevModified->NextModified = page->NextModified;
  else
    ModifiedHead = page->NextModified;
  if (page->NextModified) page->NextModified->PrevModified = page->PrevModified;
  page->NextModified = page->PrevModified = nullptr;
  page->OnModifiedList = false;
}

void TBmxStorage::ClearModifications() {
  while (ModifiedHead) UnlinkModified(ModifiedHead);
}

void TBmxStorage::SetModifiedHead(TBmxStoragePage* page) {
  while (ModifiedHead && ModifiedHead != page) UnlinkModified(ModifiedHead);
}

void TBmxStorage::ClearTileCache() {
  ClearModifications();
  std::fill(Buckets.begin(), Buckets.end(), nullptr);
  CachedCount = 0;
  HighestFirstTile = -1;
}

void TBmxStorage::DiscardPages(int32_t argument, TBmxTileCondition condition,
                               TBmxPageManager* manager) {
  HighestFirstTile = DiscardInBuckets(argument, condition, manager, nullptr);
}

void TBmxStorage::DiscardTilesFrom(int32_t first, TBmxPageManager* manager) {
  const int64_t span = int64_t(HighestFirstTile) - first + 1;
  if (span >= GetBucketCount() || first < 0) {
    DiscardPages(first, &TBmxPageManager::TileOutsideStorageCondition, manager);
    return;
  }
  // Every page from `first` on starts at one of these tiles, each in a
  // bucket of its own.
  std::vector<int32_t> buckets;
  for (int32_t tile = first; tile <= HighestFirstTile; ++tile) buckets.push_back(CalcHashCode(tile));
  const int32_t kept = DiscardInBuckets(first, &TBmxPageManager::TileOutsideStorageCondition, manager, &buckets);
  // Pages elsewhere start before `first`; of those visited, the ones kept
  // (held or modified, made invalid) may start beyond.
  HighestFirstTile = std::max(first - 1, kept);
}

int32_t TBmxStorage::DiscardInBuckets(int32_t argument, TBmxTileCondition condition, TBmxPageManager* manager,
                                      const std::vector<int32_t>* buckets) {
  NoteChange();
  std::vector<TBmxStoragePage*> dropped;
  int32_t highest = -1;
  auto visit = [&](TBmxStoragePage*& head) {
    TBmxStoragePage** link = &head;
    while (TBmxStoragePage* page = *link) {
      if ((manager->*condition)(page, argument)) {
        *link = page->NextInBucket;
        page->NextInBucket = nullptr;
        --CachedCount;
        dropped.push_back(page);
      } else {
        highest = std::max(highest, page->FirstTile);
        link = &page->NextInBucket;
      }
    }
  };
  if (buckets) {
    for (int32_t b : *buckets) visit(Buckets[size_t(b)]);
  } else {
    for (TBmxStoragePage*& head : Buckets) visit(head);
  }
  // A dropped page leaves the modified list whatever its state, before it is
  // reset: a page on a free list must never be written by a later flush.
  for (TBmxStoragePage* page : dropped) {
    UnlinkModified(page);
    page->SetState(0);
  }
  // A walk of the whole storage also clears the list of pages no longer
  // modified; a walk of a few buckets (a file cut at its end, once per
  // tile a table loses) stays clear of the list, which holds every page a
  // long transaction changed.
  if (!buckets) {
    for (TBmxStoragePage* page = ModifiedHead; page;) {
      TBmxStoragePage* next = page->NextModified;
      if (page->GetState() <= 0) UnlinkModified(page);
      page = next;
    }
  }
  for (TBmxStoragePage* page : dropped) manager->ReturnStorageTile(page);
  return highest;
}

void TBmxStorage::SetTileCount(int32_t count) {
  TileCount.store(count, std::memory_order_release);
  // The hash follows the file: a table that grows from empty would otherwise
  // keep the 64 buckets it was opened with and its chains would grow with
  // every page.
  const int32_t wanted = std::max(BmxMinHashBuckets, count / 10);
  if (Buckets.empty())
    Rehash(wanted);
  else if (wanted > GetBucketCount())
    Rehash(std::max(wanted, GetBucketCount() * 2));
}

void TBmxStorage::Rehash(int32_t bucketCount) {
  std::vector<TBmxStoragePage*> old(size_t(bucketCount), nullptr);
  old.swap(Buckets);
  for (TBmxStoragePage* head : old) {
    while (TBmxStoragePage* page = head) {
      head = page->NextInBucket;
      LinkPage(page);
    }
  }
}

std::vector<TBmxStoragePage*> TBmxStorage::CachedPages() const {
  std::vector<TBmxStoragePage*> pages;
  for (TBmxStoragePage* p : Buckets)
    for (; p; p = p->NextInBucket) pages.push_back(p);
  return pages;
}

// --- TBmxPageManager: life and registry --------------------------------------

TBmxPageManager::TBmxPageManager() = default;

TBmxPageManager::~TBmxPageManager() {
  Guard guard(Section);
  for (auto& storage : Storages) {
    if (!storage) continue;
    storage->DiscardPages(0, &TBmxPageManager::PageCloseCondition, this);
    storage->ClearTileCache();
    storage->FileSystem->CloseFile(storage->FileHandle);
  }
  Storages.clear();
  TileCaches.clear();
  FileSystems.clear();
}

TMrvFileSystem* TBmxPageManager::AddFileSystem(std::u16string_view path,
                                               std::unique_ptr<TMrvFileSystem> fileSystem) {
  Guard guard(Section);
  if (TBmxFileSystemEntry* entry = FindFileSystemEntry(path)) return entry->FileSystem.get();
  FileSystems.push_back(std::make_unique<TBmxFileSystemEntry>(std::u16string(path), std::move(fileSystem)));
  return FileSystems.back()->FileSystem.get();
}

TBmxFileSystemEntry* TBmxPageManager::FindFileSystemEntry(std::u16string_view path) {
  Guard guard(Section);
  for (auto& entry : FileSystems)
    if (StrCmpIWide(entry->Path, path) == 0) return entry.get();
  return nullptr;
}

TMrvFileSystem* TBmxPageManager::FindFileSystem(std::u16string_view path) {
  Guard guard(Section);
  TBmxFileSystemEntry* entry = FindFileSystemEntry(path);
  return entry ? entry->FileSystem.get() : nullptr;
}

TMrvFileSystem* TBmxPageManager::GetFileSystem(std::u16string_view path) {
  Guard guard(Section);
  TBmxFileSystemEntry* entry = FindFileSystemEntry(path);
  return entry ? entry->AddReference()->FileSystem.get() : nullptr;
}

TBmxFileSystemEntry* TBmxPageManager::GetFileSystemEntry(const TMrvFileSystem* fileSystem) {
  Guard guard(Section);
  for (auto& entry : FileSystems)
    if (entry->FileSystem.get() == fileSystem) return entry.get();
  return nullptr;
}

void TBmxPageManager::ReleaseFileSystem(TMrvFileSystem* fileSystem) {
  Guard guard(Section);
  TBmxFileSystemEntry* entry = GetFileSystemEntry(fileSystem);
  if (!entry) {
    char why[600];
    std::snprintf(why, sizeof why, "File system \"%s\" not fond",
                  fileSystem ? fileSystem->GetBaseDirectory().c_str() : "");
    Error("Releasing file system", why);
  }
  if (!entry->ReleaseReference()) return;
  // Storages keep plain pointers to their file system: freeing it under them
  // would leave them dangling.
  for (auto& storage : Storages)
    if (storage && storage->FileSystem == fileSystem) {
      entry->RefCount = 0;
      Error("Releasing file system", "Storages of the file system are still open");
    }
  fileSystem->Close();
  FileSystems.erase(std::find_if(FileSystems.begin(), FileSystems.end(),
                                 [&](const auto& e) { return e.get() == entry; }));
}

int32_t TBmxPageManager::GetFileSystemCount() {
  Guard guard(Section);
  return int32_t(FileSystems.size());
}

// --- Storages ----------------------------------------------------------------

namespace {

// The storage over a file just opened; the file is closed again when the
// storage cannot be made.
std::unique_ptr<TBmxStorage> MakeStorage(TMrvFileSystem* fileSystem, int32_t fileHandle, std::u16string_view name) {
  try {
    return std::make_unique<TBmxStorage>(fileSystem, fileHandle, std::u16string(name));
  } catch (...) {
    fileSystem->CloseFile(fileHandle);
    throw;
  }
}

}  // namespace

TBmxStorageHdl TBmxPageManager::OpenStorage(TMrvFileSystem* fileSystem, std::u16string_view name,
                                            bool readOnly, bool exclusive, int32_t client) {
  // Under the lock, so that two sessions opening one file at the same time
  // get one storage, not two caches of one file.
  Guard guard(Section);
  TBmxStorageHdl handle = FindStorage(fileSystem, name);
  if (handle != 0) {
    // Sessions of one process share the storage, not a handle of their
    // own: an exclusive open keeps the other sessions out here, as the
    // system keeps out the handles of other processes.
    const TBmxStorage& open = *Storages[size_t(handle - 1)];
    const bool others = std::any_of(open.Openers.begin(), open.Openers.end(), [&](int32_t c) { return c != client; });
    if (others && (exclusive || open.Exclusive))
      throw EBmxPMStorageAccessDenied("Cannot open storage \"" + Ansi(name) + "\": " +
                                      SystemErrorText(platform::ERROR_SHARING_VIOLATION));
  }
  if (handle == 0) {
    const std::string ansi = Ansi(name);
    const uint32_t mode = (readOnly ? fmOpenRead : fmOpenReadWrite) |
                          (exclusive ? fmShareExclusive : fmShareDenyNone);
    // Opened first, as nearly every storage asked for is there; only a
    // failed open asks whether the file is missing or refused.
    const int32_t fileHandle = fileSystem->OpenFile(ansi, mode);
    if (fileHandle <= 0) {
      const uint32_t openError = fileSystem->GetLastError();
      if (!fileSystem->FileExists(ansi)) throw EBmxPMStorageNotFound("Storage \"" + ansi + "\" not found");
      throw EBmxPMStorageAccessDenied("Cannot open storage \"" + ansi + "\": " + SystemErrorText(openError));
    }
    std::unique_ptr<TBmxStorage> storage = MakeStorage(fileSystem, fileHandle, name);
    storage->ReadOnly = readOnly;
    storage->Exclusive = exclusive;
    Storages.push_back(std::move(storage));
    handle = TBmxStorageHdl(Storages.size());
    Log(1, "Storage \"%s\" opened.", ansi.c_str());
  }
  ++Storages[size_t(handle - 1)]->RefCount;
  Storages[size_t(handle - 1)]->Openers.push_back(client);
  return handle;
}

TBmxStorageHdl TBmxPageManager::CreateStorage(TMrvFileSystem* fileSystem, std::u16string_view name, int32_t client) {
  Guard guard(Section);
  const std::string ansi = Ansi(name);
  // Emptying a file that another client has open would leave its cached
  // pages describing content the file no longer has.
  if (FindStorage(fileSystem, name) != 0)
    Error("Cannot create storage " + ansi, "Error " + std::to_string(platform::ERROR_SHARING_VIOLATION));
  const int32_t fileHandle = fileSystem->CreateFile(ansi);
  if (fileHandle <= 0)
    Error("Cannot create storage " + ansi, "Error " + std::to_string(fileSystem->GetLastError()));
  std::unique_ptr<TBmxStorage> storage = MakeStorage(fileSystem, fileHandle, name);
  TBmxStorage* made = storage.get();
  const TBmxStorageHdl handle = AddStorage(std::move(storage));
  ++made->RefCount;
  made->Openers.push_back(client);
  return handle;
}

TBmxStorageHdl TBmxPageManager::AddStorage(std::unique_ptr<TBmxStorage> storage) {
  Guard guard(Section);
  for (size_t i = Storages.size(); i-- > 0;) {
    if (!Storages[i]) {
      Storages[i] = std::move(storage);
      return TBmxStorageHdl(i + 1);
    }
  }
  Storages.push_back(std::move(storage));
  Log(2, "There are %d open storages", int(Storages.size()));
  return TBmxStorageHdl(Storages.size());
}

TBmxStorageHdl TBmxPageManager::FindStorage(const TMrvFileSystem* fileSystem, std::u16string_view name) {
  Guard guard(Section);
  // Whole names: two long names that agree in their first 255 characters
  // are two files and must not share one cache.
  for (size_t i = 0; i < Storages.size(); ++i) {
    const auto& s = Storages[i];
    if (s && s->FileSystem == fileSystem && StrCmpIWide(s->Name, name) == 0) return TBmxStorageHdl(i + 1);
  }
  return 0;
}

TBmxStorage* TBmxPageManager::GetStorage(TBmxStorageHdl handle) {
  Guard guard(Section);
  if (handle < 1 || size_t(handle) > Storages.size()) return nullptr;
  return Storages[size_t(handle - 1)].get();
}

TBmxStorage& TBmxPageManager::StorageOf(TBmxStorageHdl handle) {
  TBmxStorage* storage = GetStorage(handle);
  if (!storage) Error("Accessing storage", "Invalid storage handle");
  return *storage;
}

void TBmxPageManager::CloseStorage(int32_t client, TBmxStorageHdl handle) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  if (const auto opener = std::find(storage.Openers.begin(), storage.Openers.end(), client);
      opener != storage.Openers.end())
    storage.Openers.erase(opener);
  if (--storage.RefCount > 0) return;
  // Unwritten changes go with the pages, also those that went to the file
  // early to make room.
  storage.CutEarlyWrites(0);
  storage.DiscardPages(0, &TBmxPageManager::PageCloseCondition, this);
  storage.ClearTileCache();
  storage.FileSystem->CloseFile(storage.FileHandle);
  Storages[size_t(handle - 1)].reset();
}

void TBmxPageManager::UpdateStorageDir(TBmxStorageHdl handle) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  storage.FileSystem->CloseFile(storage.FileHandle);
  const std::string ansi = Ansi(storage.Name);
  // Opened again as it was opened: a file opened read-only or exclusively
  // keeps that mode (another process must not get in after a flush); a file
  // made by this process is opened shared.
  const uint32_t mode = storage.ReadOnly || storage.Exclusive
                            ? (storage.ReadOnly ? fmOpenRead : fmOpenReadWrite) |
                                  (storage.Exclusive ? fmShareExclusive : fmShareDenyNone)
                            : kModeShared;
  storage.FileHandle = storage.FileSystem->OpenFile(ansi, mode);
  if (storage.FileHandle <= 0)
    throw EBmxPMStorageAccessDenied("Cannot open storage \"" + ansi + "\": " +
                                    SystemErrorText(storage.FileSystem->GetLastError()));
}

int32_t TBmxPageManager::GetStorageSlotCount() {
  Guard guard(Section);
  return int32_t(Storages.size());
}

// --- Pages -------------------------------------------------------------------

namespace {

// The parts a page of `size` bytes is read in: one per BmxPagePartSize when
// it divides the page into at most 32 parts, else the page is one part.
int32_t PartsOf(int32_t size) {
  return size % BmxPagePartSize == 0 && size / BmxPagePartSize <= 32 ? size / BmxPagePartSize : 1;
}

uint32_t AllParts(int32_t parts) { return parts >= 32 ? ~0u : (1u << parts) - 1; }

// The operating system's page: a read within one costs about the same for
// 1 KiB as for all of it; a read across two costs markedly more.
constexpr int32_t kSystemPageSize = 4096;

}  // namespace

void TBmxPageManager::ReadInto(TBmxStoragePage* page, TBmxStorage& storage, int32_t from, int32_t count,
                               const char* what) {
  const int64_t position = int64_t(page->FirstTile) * storage.GetTileSize() + from;
  const int32_t read = storage.FileSystem->FileRead(storage.FileHandle, position, page->Buffer() + from, count);
  if (read < 0) ReadFailed(what);
  BytesRead += read;
  // The file may end inside the page: the rest reads as zeros, never as the
  // bytes a reused buffer held for another file. The file does not hold
  // them, so a write of the page takes them along.
  std::memset(page->Buffer() + from + read, 0, size_t(count - read));
  if (read < count) page->NoteChanged(page->PartsFor(from + read, count - read));
}

TBmxStoragePage* TBmxPageManager::TakePage(TBmxStorage& storage, TBmxStorageHdl handle, int32_t firstTile,
                                           int32_t size) {
  (void)storage;
  CheckCacheLimit(size);
  TBmxStoragePage* page = GetNewStorageTile(size);
  page->StorageHdl = handle;
  page->FirstTile = firstTile;
  return page;
}

uint32_t TBmxStoragePage::PartsFor(int32_t offset, int32_t count) const {
  const int32_t parts = PartsOf(Size);
  const int32_t partSize = Size / parts;
  const int32_t first = std::clamp(offset / partSize, 0, parts - 1);
  const int32_t last = std::clamp((offset + std::max(count, 1) - 1) / partSize, first, parts - 1);
  return AllParts(last + 1) & ~AllParts(first);
}

void TBmxPageManager::LoadPageRange(TBmxStoragePage* page, int32_t offset, int32_t count) {
  if (page->HasRange(offset, count)) return;
  Guard guard(Section);
  const uint32_t missing = page->GetMissing();
  if ((missing & page->PartsFor(offset, count)) == 0) return;
  TBmxStorage& storage = StorageOf(page->StorageHdl);
  const int32_t parts = PartsOf(page->Size);
  const int32_t partSize = page->Size / parts;
  int32_t first = std::clamp(offset / partSize, 0, parts - 1);
  int32_t last = std::clamp((offset + count - 1) / partSize, first, parts - 1);
  // A page wanted again while it is still cached is likely to be wanted
  // more: the rest of it comes with this read while the cache has room for
  // more pages. A full cache keeps a page a short while only: there the
  // read covers the system pages around the wanted parts, which cost the
  // file system hardly more than one part, where the whole page would cost
  // another system page for bytes the page is likely dropped before using.
  if (missing != AllParts(parts)) {
    if (CacheSize + BmxTileCacheUnit <= CacheLimit) {
      first = 0;
      last = parts - 1;
    } else {
      const int32_t group = std::max(1, kSystemPageSize / partSize);
      first = first / group * group;
      last = std::min(parts - 1, last / group * group + group - 1);
    }
  }
  // Missing parts with loaded ones between them (a page wanted again) come
  // in one read through a spare buffer, only the missing parts copied: a
  // read costs about the same for 1 KiB as for 8, and the loaded parts may
  // be read by a window meanwhile, or hold changes.
  int32_t lo = first, hi = last;
  while (lo <= hi && (missing & (1u << lo)) == 0) ++lo;
  while (hi >= lo && (missing & (1u << hi)) == 0) --hi;
  const uint32_t span = lo > hi ? 0 : AllParts(hi + 1) & ~AllParts(lo);
  if (span != 0 && (missing & span) != span) {
    const int32_t from = lo * partSize, count = (hi - lo + 1) * partSize;
    if (SpareRead.size() < size_t(count)) SpareRead.resize(size_t(count));
    const int64_t position = int64_t(page->FirstTile) * storage.GetTileSize() + from;
    const int32_t read = storage.FileSystem->FileRead(storage.FileHandle, position, SpareRead.data(), count);
    if (read < 0) ReadFailed("Loading tile");
    std::memset(SpareRead.data() + read, 0, size_t(count - read));
    if (read < count) page->NoteChanged(page->PartsFor(from + read, count - read) & missing);
    for (int32_t k = lo; k <= hi; ++k)
      if (missing & (1u << k)) {
        std::memcpy(page->Buffer() + k * partSize, SpareRead.data() + (k - lo) * partSize, size_t(partSize));
        BytesRead += std::clamp(read - (k - lo) * partSize, 0, partSize);
      }
    page->Missing.fetch_and(~(missing & span), std::memory_order_acq_rel);
    return;
  }
  // Neighbouring missing parts are read in one go.
  for (int32_t k = first; k <= last;) {
    if ((missing & (1u << k)) == 0) {
      ++k;
      continue;
    }
    int32_t end = k + 1;
    while (end <= last && (missing & (1u << end)) != 0) ++end;
    ReadInto(page, storage, k * partSize, (end - k) * partSize, "Loading tile");
    uint32_t read = 0;
    for (int32_t j = k; j < end; ++j) read |= 1u << j;
    page->Missing.fetch_and(~read, std::memory_order_acq_rel);
    k = end;
  }
}

TBmxStoragePage* TBmxPageManager::ReadStorageTile(int32_t client, TBmxStorageHdl handle,
                                                  int32_t firstTile, int32_t tileCount) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  return ReadStorageTile(client, handle, firstTile, tileCount, 0, tileCount * storage.GetTileSize());
}

TBmxStoragePage* TBmxPageManager::ReadStorageTile(int32_t client, TBmxStorageHdl handle, int32_t firstTile,
                                                  int32_t tileCount, int32_t offset, int32_t count) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  const int32_t size = tileCount * storage.GetTileSize();
  TBmxStoragePage* page = storage.FindTile(firstTile);
  if (page && page->Size != size) {
    // A page cut for another page size. Enlarging it in place would leave
    // bytes that were never read; a free one is read again instead.
    if (page->LockCount > 0 || page->GetState() != 0)
      Error("Loading tile", "Page size does not match the storage");
    storage.RemovePage(page);
    ReturnStorageTile(page);
    page = nullptr;
  }
  if (!page) {
    (void)client;
    page = TakePage(storage, handle, firstTile, size);
    page->Missing.store(AllParts(PartsOf(size)), std::memory_order_release);
    // A walk through the file reads each page whole, in one go.
    if (firstTile == storage.LastReadEnd) {
      offset = 0;
      count = size;
    }
    storage.LastReadEnd = firstTile + tileCount;
    // Wanted for less than a client page: a record, not an index page.
    const int32_t clientPage = storage.GetPageSize() > 0 ? std::min(storage.GetPageSize(), size) : size;
    page->OnTrial = count < clientPage;
    // Wanted whole, a client page smaller than the cached page (a 4 KiB
    // index page in an 8 KiB tile) brings the rest of the cached page in
    // the same read: its buffer and its share of the cache are the whole
    // page's either way, and the other client pages of an index in random
    // use are as likely to be wanted next as any. Read in part, such a page
    // mostly goes before they are: the cache holds about half as many
    // client pages as it has room for, each later one a read of its own,
    // and a changed page goes out in a write of its own where a whole one
    // joins its changed neighbours (a call costs far more than its bytes).
    if (!page->OnTrial) {
      offset = 0;
      count = size;
    }
    storage.InsertPage(page);
  }
  try {
    LoadPageRange(page, offset, count);
  } catch (...) {
    // A page whose parts cannot be read is not left half there for others.
    if (page->LockCount <= 0 && page->GetState() == 0 && storage.RemovePage(page)) ReturnStorageTile(page);
    throw;
  }
  return page;
}

TBmxStoragePage* TBmxPageManager::NewStorageTile(int32_t, TBmxStorageHdl handle, int32_t firstTile,
                                                 int32_t tileCount) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  if (firstTile < 0 || int64_t(firstTile) + tileCount > kMaxTiles)
    Error("Creating tile", "Storage too large");
  TBmxStoragePage* page = TakePage(storage, handle, firstTile, tileCount * storage.GetTileSize());
  // Zeroed: a reused buffer holds another file's bytes, and whatever part
  // an owner leaves unwritten would be flushed into this file.
  std::memset(page->Buffer(), 0, size_t(page->Size));
  page->NoteChanged(~0u);  // the file does not hold it yet
  storage.InsertPage(page);
  if (firstTile >= storage.GetTileCount()) storage.SetTileCount(firstTile + tileCount);
  return page;
}

TBmxStoragePage* TBmxPageManager::LoadTile(int32_t, TBmxStorageHdl handle, int32_t tileCount,
                                           int32_t firstTile) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(handle);
  const int32_t size = tileCount * storage.GetTileSize();
  TBmxStoragePage* page = TakePage(storage, handle, firstTile, size);
  try {
    ReadInto(page, storage, 0, size, "Loading tile");
  } catch (...) {
    ReturnStorageTile(page);  // not lost: back to the free lists
    throw;
  }
  return page;
}

void TBmxPageManager::ReloadTile(TBmxStoragePage* page) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(page->StorageHdl);
  storage.NoteChange();
  page->ClearChanged();
  ReadInto(page, storage, 0, page->Size, "Reloading tile");
  page->Missing.store(0, std::memory_order_release);
  page->SetState(0);
}

TBmxStorage* TBmxPageManager::ModifyPage(TBmxStoragePage* page, uint32_t parts) {
  Guard guard(Section);
  TBmxStorage& storage = StorageOf(page->StorageHdl);
  storage.ModifyPage(page);
  page->NoteChanged(parts);
  return &storage;
}

std::vector<std::unique_ptr<TBmxStoragePage>>& TBmxPageManager::GetTileCache(int32_t size) {
  const size_t k = size_t(size / BmxTileCacheUnit);
  if (TileCaches.size() <= k) TileCaches.resize(k + 1);
  return TileCaches[k];
}

TBmxStoragePage* TBmxPageManager::GetNewStorageTile(int32_t size) {
  Guard guard(Section);
  auto& cache = GetTileCache(size);
  TBmxStoragePage* page;
  if (!cache.empty()) {
    page = cache.back().release();
    cache.pop_back();
    page->SetPageSize(size);  // a class holds sizes up to the next multiple
  } else {
    auto made = std::make_unique<TBmxStoragePage>(this);
    made->SetPageSize(size);
    page = made.release();
  }
  page->SetState(0);
  return page;
}

void TBmxPageManager::ReturnStorageTile(TBmxStoragePage* page) {
  Guard guard(Section);
  // A page on a free list must never be written by a later flush.
  if (page->OnModifiedList)
    if (TBmxStorage* storage = GetStorage(page->StorageHdl)) storage->UnlinkModified(page);
  page->Reset();
  GetTileCache(page->Size).emplace_back(page);
}

void TBmxPageManager::FreePage(std::unique_ptr<TBmxStoragePage> page) {
  CacheSize -= page->Capacity;
}

// --- Cache size --------------------------------------------------------------

void TBmxPageManager::RegisterClient(int32_t, int32_t kilobytes) {
  Guard guard(Section);
  CacheLimit += int64_t(kilobytes) * 1024;
  if (CacheLimit < 0) CacheLimit = 0;
  UpdateBufferBound();
}

void TBmxPageManager::UnregisterClient(int32_t, int32_t kilobytes) {
  Guard guard(Section);
  CacheLimit -= int64_t(kilobytes) * 1024;
  if (CacheLimit < 0) {
    // Part of what goes was lent: it does not come back.
    Lent = std::max<int64_t>(Lent + CacheLimit, 0);
    CacheLimit = 0;
  }
  CheckCacheLimit();
  UpdateBufferBound();
}

void TBmxPageManager::UpdateBufferBound() {
  // A smaller cache (the last session gone: none) frees what it kept.
  Buffers.SetMaxBytes(std::size_t(CacheLimit));
}

void TBmxPageManager::CheckCacheLimit(int32_t size) {
  Guard guard(Section);
  // Pages are aged one by one: dropping every unheld page at once would
  // also drop the ones in use all the time (the upper pages of every index)
  // and read them again at once, and freeing buffers only to allocate new
  // ones costs more than reusing them.
  const size_t wanted = size_t(std::max(size, 0) / BmxTileCacheUnit);
  auto fits = [&]() {
    const bool spare = size > 0 && wanted < TileCaches.size() && !TileCaches[wanted].empty();
    return CacheSize + (spare ? 0 : size) <= CacheLimit;
  };
  while (!fits()) {
    if (FreeSpareBuffer(wanted)) continue;
    if (!EvictOldestUnused()) {
      Log(2, "Cache size is over limit (%lld) but cannot be reduced", static_cast<long long>(CacheLimit));
      return;
    }
  }
}

bool TBmxPageManager::FreeSpareBuffer(size_t keepClass) {
  size_t best = 0;
  size_t bestCount = 0;
  for (size_t k = 0; k < TileCaches.size(); ++k) {
    const size_t spare = TileCaches[k].size() - (k == keepClass && !TileCaches[k].empty() ? 1 : 0);
    if (spare > bestCount) {
      best = k;
      bestCount = spare;
    }
  }
  if (bestCount == 0) return false;
  FreePage(std::move(TileCaches[best].back()));
  TileCaches[best].pop_back();
  return true;
}

bool TBmxPageManager::WritePage(TBmxStorage& storage, TBmxStoragePage* page) {
  const int64_t position = int64_t(page->FirstTile) * storage.GetTileSize();
  auto write = [&](int32_t from, int32_t count) {
    const int32_t written =
        storage.FileSystem->FileWrite(storage.FileHandle, position + from, page->Buffer() + from, count);
    if (written > 0) BytesWritten += written;
    return written == count;
  };
  const uint32_t missing = page->GetMissing();
  if (missing == 0) return write(0, page->Size);
  // Parts never read hold no change: the file has them as they are. Only
  // the parts read are written, each run of them in one go.
  const int32_t parts = PartsOf(page->Size);
  const int32_t partSize = page->Size / parts;
  for (int32_t k = 0; k < parts;) {
    if (missing & (1u << k)) {
      ++k;
      continue;
    }
    int32_t end = k + 1;
    while (end < parts && (missing & (1u << end)) == 0) ++end;
    if (!write(k * partSize, (end - k) * partSize)) return false;
    k = end;
  }
  return true;
}

namespace {

// The most bytes one write of neighbouring pages takes: it bounds the copy
// of a file system that joins the pieces of a gathered write.
constexpr int64_t kRunBytes = 256 * 1024;

// The bytes [from, to) of a page that are read (or made), when they are one
// run; false when parts of it are missing between read ones, or none is read.
bool LoadedRun(const TBmxStoragePage* page, int32_t& from, int32_t& to) {
  const int32_t parts = PartsOf(page->Size);
  const int32_t partSize = page->Size / parts;
  const uint32_t loaded = ~page->GetMissing() & AllParts(parts);
  if (loaded == 0) return false;
  const int32_t lo = std::countr_zero(loaded);
  const int32_t hi = 31 - std::countl_zero(loaded);
  if (loaded != (AllParts(hi + 1) & ~AllParts(lo))) return false;
  from = lo * partSize;
  to = (hi + 1) * partSize;
  return true;
}

}  // namespace

bool TBmxPageManager::WriteEarly(TBmxStorage& storage, TBmxStoragePage* page) {
  const int32_t tile = storage.GetTileSize();
  const int32_t tiles = page->Size / tile;
  // Whatever the write leaves in the file, also a part of it when it fails,
  // lies beyond the committed file: an undo or a close cuts it off.
  const auto noteEnd = [&](const TBmxStoragePage* last) { storage.NoteEarlyWrite(last->FirstTile + tiles); };
  int32_t from = 0, to = 0;
  if (!LoadedRun(page, from, to)) {
    noteEnd(page);
    return WritePage(storage, page);
  }
  // A changed neighbour that may go early too and whose bytes continue the
  // run: no window holds it, it lies beyond the committed file as well, and
  // its read bytes meet the run's edge.
  const auto joins = [&](const TBmxStoragePage* q) {
    return q && q->Size == page->Size && q->GetState() > 0 && q->LockCount <= 0 &&
           q->FirstTile >= storage.GetCommittedTiles();
  };
  // Random changes to an index larger than the cache leave about one page
  // in four that makes room next to a changed neighbour it can go with (and
  // pages made one after another all of them): those go in the same call,
  // and are clean when their own turn to make room comes.
  std::vector<TBmxStoragePage*>& run = EarlyRun;
  run.assign(1, page);
  int32_t runFrom = from, runTo = to;  // within the first and the last page
  int64_t bytes = to - from;
  for (int32_t edgeFrom = from; edgeFrom == 0 && run.front()->FirstTile >= tiles;) {
    TBmxStoragePage* q = storage.FindTile(run.front()->FirstTile - tiles);
    int32_t f = 0, t = 0;
    if (!joins(q) || !LoadedRun(q, f, t) || t != q->Size || bytes + (t - f) > kRunBytes) break;
    run.insert(run.begin(), q);
    runFrom = edgeFrom = f;
    bytes += t - f;
  }
  for (int32_t edgeTo = to; edgeTo == page->Size && int64_t(run.back()->FirstTile) + 2 * tiles <= kMaxTiles;) {
    TBmxStoragePage* q = storage.FindTile(run.back()->FirstTile + tiles);
    int32_t f = 0, t = 0;
    if (!joins(q) || !LoadedRun(q, f, t) || f != 0 || bytes + t > kRunBytes) break;
    run.push_back(q);
    runTo = edgeTo = t;
    bytes += t;
  }
  // The parts at either end of the run that hold the file's own bytes stay
  // out of it: where one client page of a tile changed, the write takes
  // that page alone (or from it on, where a neighbour joins).
  const auto changedSpan = [](const TBmxStoragePage* q, int32_t& lo, int32_t& hi) {
    const int32_t parts = PartsOf(q->Size);
    const uint32_t changed = q->GetChanged() & AllParts(parts);
    if (changed == 0) return false;
    const int32_t partSize = q->Size / parts;
    lo = std::countr_zero(changed) * partSize;
    hi = (32 - std::countl_zero(changed)) * partSize;
    return true;
  };
  if (int32_t lo = 0, hi = 0; changedSpan(run.front(), lo, hi)) {
    const int32_t end = run.size() == 1 ? runTo : run.front()->Size;
    if (lo > runFrom && lo < end) runFrom = lo;
  }
  if (int32_t lo = 0, hi = 0; changedSpan(run.back(), lo, hi)) {
    const int32_t start = run.size() == 1 ? runFrom : 0;
    if (hi < runTo && hi > start) runTo = hi;
  }
  noteEnd(run.back());
  if (run.size() == 1) {
    if (runFrom == from && runTo == to) return WritePage(storage, page);
    const int32_t count = runTo - runFrom;
    const int32_t written = storage.FileSystem->FileWrite(
        storage.FileHandle, int64_t(page->FirstTile) * tile + runFrom, page->Buffer() + runFrom, count);
    if (written > 0) BytesWritten += written;
    return written == count;
  }
  // One write of the pages' buffers as they lie: joining them in a buffer
  // first cost a copy of every byte.
  std::vector<TMrvWriteSpan>& spans = RunSpans;
  spans.clear();
  int32_t count = 0;
  for (std::size_t k = 0; k < run.size(); ++k) {
    const int32_t f = k == 0 ? runFrom : 0;
    const int32_t t = k + 1 == run.size() ? runTo : run[k]->Size;
    spans.push_back({run[k]->Buffer() + f, t - f});
    count += t - f;
  }
  const int64_t position = int64_t(run.front()->FirstTile) * tile + runFrom;
  const int32_t written =
      storage.FileSystem->FileWriteGather(storage.FileHandle, position, spans.data(), int32_t(spans.size()));
  if (written > 0) BytesWritten += written;
  if (written != count) return false;
  // The neighbours stay cached, now as the file holds them.
  for (TBmxStoragePage* q : run)
    if (q != page) {
      storage.UnlinkModified(q);
      q->SetState(0);
      q->ClearChanged();
    }
  return true;
}

std::size_t TBmxPageManager::WriteRun(TBmxStorage& storage, const std::vector<TBmxStoragePage*>& pages,
                                      std::size_t first) {
  // A write for every page cost the flush a call into the system per page;
  // neighbouring pages read whole go out together, up to a bound that
  // keeps the copy small where the file system joins them.
  const int64_t tile = storage.GetTileSize();
  const auto startOf = [tile](const TBmxStoragePage* page) { return int64_t(page->FirstTile) * tile; };
  std::size_t last = first + 1;
  if (pages[first]->GetMissing() == 0) {
    int64_t end = startOf(pages[first]) + pages[first]->Size;
    while (last < pages.size() && pages[last]->GetMissing() == 0 && startOf(pages[last]) == end &&
           end + pages[last]->Size - startOf(pages[first]) <= kRunBytes) {
      end += pages[last]->Size;
      ++last;
    }
  }
  if (last == first + 1) return WritePage(storage, pages[first]) ? 1 : 0;
  std::vector<TMrvWriteSpan>& spans = RunSpans;
  spans.clear();
  int32_t count = 0;
  for (std::size_t k = first; k < last; ++k) {
    spans.push_back({pages[k]->Buffer(), pages[k]->Size});
    count += pages[k]->Size;
  }
  const int32_t written = storage.FileSystem->FileWriteGather(storage.FileHandle, startOf(pages[first]),
                                                              spans.data(), int32_t(spans.size()));
  if (written > 0) BytesWritten += written;
  return written == count ? last - first : 0;
}

bool TBmxPageManager::EvictOldestUnused() {
  const auto oldest = [this]() {
    if (TrialUnused.Tail && (TrialUnused.Bytes > CacheLimit / TrialShareDivisor || !MainUnused.Tail))
      return TrialUnused.Tail;
    return MainUnused.Tail;
  };
  while (TBmxStoragePage* page = oldest()) {
    UnlinkUnused(page);
    TBmxStorage* storage = GetStorage(page->StorageHdl);
    if (!storage || page->LockCount > 0) continue;
    if (page->Releases > 0) {
      // Its second round: the mark is gone once it is back at the head. A
      // trial page used again has shown it is wanted more than once.
      page->OnTrial = false;
      LinkUnused(page);
      continue;
    }
    if (page->GetState() > 0) {
      // A change to the committed file stays in memory until the flush: an
      // undo must find the file as the flush left it, and a process killed
      // before the flush must leave it so. A page beyond it is no part of the
      // committed file yet; the undo or a close without flush cuts it off.
      if (storage->ReadOnly || page->FirstTile < storage->GetCommittedTiles()) continue;
      // A page that cannot be written stays; the flush reports the failure.
      if (!WriteEarly(*storage, page)) continue;
      storage->UnlinkModified(page);
      page->SetState(0);
      page->ClearChanged();
      UnlinkUnused(page);
    }
    storage->RemovePage(page);
    ReturnStorageTile(page);
    return true;
  }
  return false;
}

void TBmxPageManager::FreeStorageCache() {
  Guard guard(Section);
  while (double(CacheSize) >= 0.7 * double(CacheLimit)) {
    size_t best = 0;
    size_t bestCount = 0;
    for (size_t k = 0; k < TileCaches.size(); ++k)
      if (TileCaches[k].size() > bestCount) {
        best = k;
        bestCount = TileCaches[k].size();
      }
    if (bestCount == 0) return;
    auto& list = TileCaches[best];
    for (size_t n = bestCount - bestCount / 2; n > 0; --n) {
      FreePage(std::move(list.back()));
      list.pop_back();
    }
  }
}

void TBmxPageManager::LinkUnused(TBmxStoragePage* page) {
  TUnusedList& list = ListOf(page);
  page->InUnusedList = true;
  page->Releases = 0;
  page->PrevUnused = nullptr;
  page->NextUnused = list.Head;
  if (list.Head)
    list.Head->PrevUnused = page;
  else
    list.Tail = page;
  list.Head = page;
  list.Bytes += page->Capacity;
}

void TBmxPageManager::UnlinkUnused(TBmxStoragePage* page) {
  if (!page->InUnusedList) return;
  TUnusedList& list = ListOf(page);
  if (page->PrevUnused)
    page->PrevUnused->NextUnused = page->NextUnused;
  else
    list.Head = page->NextUnused;
  if (page->NextUnused)
    page->NextUnused->PrevUnused = page->PrevUnused;
  else
    list.Tail = page->PrevUnused;
  list.Bytes -= page->Capacity;
  page->InUnusedList = false;
  page->PrevUnused = page->NextUnused = nullptr;
}

void TBmxPageManager::DiscardUnusedPages(int32_t) {
  Guard guard(Section);
  // Only pages no window holds are looked at; those with unwritten changes
  // stay, on their list.
  for (TUnusedList* list : {&MainUnused, &TrialUnused}) {
    TBmxStoragePage* page = list->Head;
    while (page) {
      TBmxStoragePage* next = page->NextUnused;
      if (page->LockCount > 0) {
        UnlinkUnused(page);
      } else if (page->GetState() <= 0) {
        UnlinkUnused(page);
        TBmxStorage* storage = GetStorage(page->StorageHdl);
        if (storage && storage->RemovePage(page)) ReturnStorageTile(page);
      }
      page = next;
    }
  }
}

int64_t TBmxPageManager::GetCacheLimit() {
  Guard guard(Section);
  return CacheLimit;
}

int64_t TBmxPageManager::LendCache(int64_t bytes) {
  int64_t lent = 0;
  {
    Guard guard(Section);
    lent = std::clamp<int64_t>(bytes, 0, CacheLimit / 2);
    if (lent == 0) return 0;
    CacheLimit -= lent;
    Lent += lent;
    CheckCacheLimit();
    UpdateBufferBound();
    // Buffers kept for the next pages count too.
    Buffers.Trim(std::size_t(std::max<int64_t>(CacheLimit - CacheSize, 0)));
  }
  // The buffers the cache freed lie among the allocator's other memory,
  // which keeps them: what is free is given back, so that the memory the
  // operation takes next does not come on top of them.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return lent;
}

void TBmxPageManager::ReturnCache(int64_t bytes) {
  {
    Guard guard(Section);
    const int64_t back = std::clamp<int64_t>(bytes, 0, Lent);
    if (back == 0) return;
    Lent -= back;
    CacheLimit += back;
    UpdateBufferBound();
  }
  // The operation's memory, freed before, likewise goes back to the system
  // for the pages the cache takes again.
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

int64_t TBmxPageManager::GetCacheSize() {
  Guard guard(Section);
  return CacheSize;
}

int64_t TBmxPageManager::GetBytesRead() {
  Guard guard(Section);
  return BytesRead;
}

int64_t TBmxPageManager::GetBytesWritten() {
  Guard guard(Section);
  return BytesWritten;
}

int64_t TBmxPageManager::GetKeptBufferBytes() { return int64_t(Buffers.GetKeptBytes()); }

int64_t TBmxPageManager::GetBuffersMade() {
  Guard guard(Section);
  return BuffersMade;
}

int32_t TBmxPageManager::GetFreePageCount() {
  Guard guard(Section);
  size_t n = 0;
  for (auto& list : TileCaches) n += list.size();
  return int32_t(n);
}

// --- Conditions --------------------------------------------------------------

bool TBmxPageManager::PageCloseCondition(TBmxStoragePage*, int32_t) { return true; }

bool TBmxPageManager::PageInvalidateCondition(TBmxStoragePage* page, int32_t) {
  if (page->LockCount > 0) {
    page->Invalidate();
    return false;
  }
  return true;
}

bool TBmxPageManager::PageUndoCondition(TBmxStoragePage* page, int32_t) {
  if (page->GetState() <= 0) return false;
  if (page->LockCount > 0) {
    page->Invalidate();
    return false;
  }
  page->SetState(0);
  return true;
}

bool TBmxPageManager::PageUnusedCondition(TBmxStoragePage* page, int32_t) {
  // An invalid page that no window holds is dropped too: nothing can find it
  // any more, and kept it would stay in memory until the storage closes.
  return page->LockCount == 0 && page->GetState() <= 0;
}

bool TBmxPageManager::TileOutsideStorageCondition(TBmxStoragePage* page, int32_t argument) {
  if (page->FirstTile < argument) return false;
  if (page->LockCount > 0 || page->GetState() > 0) {
    page->Invalidate();
    return false;
  }
  return true;
}

// --- Diagnostics -------------------------------------------------------------

void TBmxPageManager::SetLog(TMrvLog* log) {
  Guard guard(Section);
  AttachedLog = log;
}

void TBmxPageManager::Log(int16_t level, const char* format, ...) {
  Guard guard(Section);
  if (!AttachedLog) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  AttachedLog->LogMessage(level, "Page Manager", text);
}

void TBmxPageManager::Error(std::string_view what, std::string_view why) {
  {
    Guard guard(Section);
    if (AttachedLog) AttachedLog->LogMessage(3, "Page Manager", what);
  }
  throw EBmxPageManager(std::string(what) + ": " + std::string(why));
}

void TBmxPageManager::ReadFailed(std::string_view what) {
  {
    Guard guard(Section);
    if (AttachedLog) AttachedLog->LogMessage(3, "Page Manager", what);
  }
  throw EBmxPMReadFailed(std::string(what) + ": Cannot read tile from storage");
}

// --- The process-wide manager ------------------------------------------------

namespace {

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

// A plain pointer, not a static object: the manager goes when the package
// stops (FreePageManager), after the sessions, never at the whim of static
// destructor order.
TBmxPageManager* Instance = nullptr;

}  // namespace

TBmxPageManager& ThePageManager() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  if (!Instance) Instance = new TBmxPageManager();
  return *Instance;
}

void FreePageManager() {
  TBmxPageManager* manager;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    manager = Instance;
    Instance = nullptr;
  }
  delete manager;
}

// --- TBmxClientStorage -------------------------------------------------------

TBmxClientStorage::TBmxClientStorage(TBmxPageManager* pageManager, TMrvFileSystem* fileSystem,
                                     int32_t clientNumber)
    : PageManager(pageManager), FileSystem(fileSystem), ClientNumber(clientNumber) {}

TBmxClientStorage::TBmxClientStorage(const TBmxClientStorage* other)
    : PageManager(other->PageManager), FileSystem(other->FileSystem), ClientNumber(other->ClientNumber) {}

TBmxClientStorage::~TBmxClientStorage() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the storage slot stays until teardown.
  }
  for (TBmxStoragePageSite* site : Sites) site->ClientStorage = nullptr;
}

void TBmxClientStorage::CheckOpen(const char* what) const {
  if (!IsOpen()) PageManager->Error(what, "Storage is not open");
}

void TBmxClientStorage::Settle(bool opened) {
  TBmxPageManager& pm = *PageManager;
  ManagerLock guard(pm);
  Storage = pm.GetStorage(StorageHdl);
  const int32_t tileSize = Storage->GetTileSize();
  if (opened && Storage->GetPageSize() != 0) {
    PageSize = Storage->GetPageSize();
  } else {
    if (PageSize == 0 || !ValidPageSize(PageSize, tileSize)) PageSize = tileSize;
    Storage->SetPageSize(PageSize);
  }
  OwnPage = std::make_unique<TBmxStoragePageSite>(this);
}

void TBmxClientStorage::Open(bool readOnly, bool exclusive) {
  if (IsOpen()) Close();
  StorageHdl = PageManager->OpenStorage(FileSystem, FileName, readOnly, exclusive, ClientNumber);
  Settle(true);
}

void TBmxClientStorage::NewStorage() {
  if (IsOpen()) Close();
  StorageHdl = PageManager->CreateStorage(FileSystem, FileName, ClientNumber);
  Settle(false);
}

void TBmxClientStorage::Close() {
  ManagerLock guard(PageManager);
  for (TBmxStoragePageSite* site : Sites) site->UnloadPage();
  OwnPage.reset();
  if (IsOpen()) {
    const TBmxStorageHdl handle = StorageHdl;
    StorageHdl = 0;
    Storage = nullptr;
    PageManager->CloseStorage(ClientNumber, handle);
  }
}

bool TBmxClientStorage::GetReadOnly() const { return Storage && Storage->ReadOnly; }
bool TBmxClientStorage::GetExclusive() const { return Storage && Storage->Exclusive; }

void TBmxClientStorage::SetPageSize(int32_t size) {
  const int32_t tileSize = Storage ? Storage->GetTileSize() : FileSystem->GetPageSize();
  if (!ValidPageSize(size, tileSize))
    PageManager->Error("Setting page size", "Invalid page size " + std::to_string(size));
  if (IsOpen()) {
    ManagerLock guard(PageManager);
    if (TilesPerPage(size, tileSize) != Storage->GetTilesPerPage())
      Storage->DiscardPages(0, &TBmxPageManager::PageInvalidateCondition, PageManager);
    Storage->SetPageSize(size);
  }
  PageSize = size;
}

uint64_t TBmxClientStorage::GetSize() const {
  if (!Storage) return 0;
  return uint64_t(Storage->GetTileCount()) * uint64_t(Storage->GetTileSize());
}

int32_t TBmxClientStorage::GetPageCount() const {
  if (!Storage || PageSize <= 0) return 0;
  const uint64_t size = GetSize();
  const uint64_t count = size / uint64_t(PageSize) + (size % uint64_t(PageSize) != 0);
  if (count > uint64_t(std::numeric_limits<int32_t>::max()))
    PageManager->Error("Counting pages", "Too many pages");
  return int32_t(count);
}

bool TBmxClientStorage::HoldsPages(int64_t count) const {
  if (!Storage || PageSize <= 0) return count <= 0;
  const uint64_t size = GetSize();
  const uint64_t pageSize = uint64_t(PageSize);
  // A count beyond 32 bits is refused as GetPageCount refuses it.
  if (size > uint64_t(std::numeric_limits<int32_t>::max()) * pageSize) return count <= GetPageCount();
  // The pages round up: count of them are there when the first count - 1
  // end before the file does.
  return count <= 0 || uint64_t(count - 1) * pageSize < size;
}

void TBmxClientStorage::SetPageCount(int32_t count) {
  CheckOpen("Setting page count");
  if (count < 0) PageManager->Error("Setting page count", "Invalid page count");
  ManagerLock guard(PageManager);
  const int64_t tiles = (int64_t(count) * PageSize - 1) / Storage->GetTileSize() + 1;
  if (tiles > kMaxTiles) PageManager->Error("Setting page count", "Too many pages");
  const int32_t before = Storage->GetTileCount();
  if (tiles == before) return;
  Storage->SetTileCount(int32_t(tiles));
  if (OwnPage) OwnPage->UnloadPage();
  // Growing leaves every cached page inside the storage: no page lies
  // beyond the old end, so there is nothing to look for.
  if (tiles > before) return;
  Storage->DiscardTilesFrom(int32_t(tiles), PageManager);
  // Tiles written early beyond the new end must not come back as content
  // when the storage grows over them again.
  Storage->CutEarlyWrites(int32_t(tiles));
}

std::unique_ptr<TBmxStoragePageSite> TBmxClientStorage::CreatePage() {
  return std::make_unique<TBmxStoragePageSite>(this);
}

std::unique_ptr<TBmxStoragePageSite> TBmxClientStorage::NewPage(int32_t pageNo) {
  auto site = CreatePage();
  site->InitPage(pageNo);
  return site;
}

std::unique_ptr<TBmxStoragePageSite> TBmxClientStorage::ReadPage(int32_t pageNo) {
  auto site = CreatePage();
  site->LoadPage(pageNo);
  return site;
}

void TBmxClientStorage::Flush() {
  CheckOpen("Saving tile");
  ManagerLock guard(PageManager);
  WriteModified();
  Storage->NoteCommitted();
}

void TBmxClientStorage::WriteChanges() {
  CheckOpen("Saving tile");
  ManagerLock guard(PageManager);
  WriteModified();
}

void TBmxClientStorage::WriteModified() {
  TBmxStorage& storage = *Storage;
  const int32_t tileSize = storage.GetTileSize();
  if (!storage.ReadOnly)
    FileSystem->SetFileSize(storage.FileHandle, int64_t(storage.GetTileCount()) * tileSize);
  // In file order: the file system meets neighbouring tiles one after the
  // other instead of in the order they were first changed.
  std::vector<TBmxStoragePage*> pages;
  for (TBmxStoragePage* page = storage.GetModifiedHead(); page; page = page->NextModified)
    if (page->GetState() > 0) pages.push_back(page);
  std::sort(pages.begin(), pages.end(),
            [](const TBmxStoragePage* a, const TBmxStoragePage* b) { return a->FirstTile < b->FirstTile; });
  for (std::size_t i = 0; i < pages.size();) {
    // Every modified page is written whole, whatever its size: skipping one
    // while marking it clean would lose its changes. A short write fails as
    // well; the failed pages and those not yet written stay modified and
    // listed.
    const std::size_t written = PageManager->WriteRun(storage, pages, i);
    if (written == 0) PageManager->Error("Saving tile", "Cannot write tile to storage");
    for (const std::size_t end = i + written; i < end; ++i) {
      storage.UnlinkModified(pages[i]);
      pages[i]->SetState(0);
      pages[i]->ClearChanged();
    }
  }
  storage.ClearModifications();
}

void TBmxClientStorage::Undo() {
  CheckOpen("Undoing changes");
  ManagerLock guard(PageManager);
  Storage->DiscardPages(0, &TBmxPageManager::PageUndoCondition, PageManager);
  Storage->ClearModifications();
  // Pages written early to make room are changes too: the file goes back to
  // the size the flush left, and their cached copies go below.
  Storage->CutEarlyWrites(0);
  Storage->Update();
  // Pages made beyond the end the file has again are gone with the undo too;
  // kept, a later page made there would be a second copy of the tile.
  Storage->DiscardTilesFrom(Storage->GetTileCount(), PageManager);
}

void TBmxClientStorage::Invalidate() {
  CheckOpen("Invalidating storage");
  ManagerLock guard(PageManager);
  Storage->DiscardPages(0, &TBmxPageManager::PageInvalidateCondition, PageManager);
  Storage->CutEarlyWrites(0);
  Storage->Update();
}

void TBmxClientStorage::UpdateDir() {
  CheckOpen("Updating storage");
  ManagerLock guard(PageManager);
  PageManager->UpdateStorageDir(StorageHdl);
}

int32_t TBmxClientStorage::ReadDirect(int64_t position, void* buffer, int32_t count) {
  if (!Storage) return -1;
  return FileSystem->FileRead(Storage->FileHandle, position, buffer, count);
}

int32_t TBmxClientStorage::WriteDirect(int64_t position, const void* buffer, int32_t count) {
  if (!Storage) return -1;
  Storage->NoteChange();
  return FileSystem->FileWrite(Storage->FileHandle, position, buffer, count);
}

// --- TBmxStoragePageSite -----------------------------------------------------

TBmxStoragePageSite::TBmxStoragePageSite(TBmxClientStorage* clientStorage) : ClientStorage(clientStorage) {
  ClientStorage->Sites.push_back(this);
}

TBmxStoragePageSite::~TBmxStoragePageSite() {
  if (!ClientStorage) return;
  UnloadPage();
  auto& sites = ClientStorage->Sites;
  sites.erase(std::find(sites.begin(), sites.end(), this));
}

TBmxClientStorage& TBmxStoragePageSite::Client() const {
  if (!ClientStorage) throw EBmxPageManager("Loading page: Client storage is gone");
  return *ClientStorage;
}

void TBmxStoragePageSite::LoadPage(int32_t pageNo) {
  TBmxClientStorage& client = Client();
  // A page lies in the file when it starts before its end (the page count
  // rounds up): a product, where the count would cost two divisions at
  // every page a descent moves to.
  if (!client.IsOpen() || pageNo < 0 || client.GetPageSize() <= 0 ||
      uint64_t(pageNo) * uint64_t(client.GetPageSize()) >= client.GetSize())
    client.GetPageManager()->Error("Loading page", "Invalid page no");
  if (pageNo == PageNo && Page && Page->GetState() >= 0) {
    const TBmxStorage& storage = *client.GetStorage();
    if (Page->Size == TilesPerPage(storage.GetPageSize(), storage.GetTileSize()) * storage.GetTileSize()) return;
  }
  PageNo = pageNo;
  EnsurePageLoaded(false);
}

void TBmxStoragePageSite::LoadPagePart(int32_t pageNo, int32_t offset, int32_t count) {
  TBmxClientStorage& client = Client();
  if (!client.IsOpen() || pageNo < 0 || client.GetPageSize() <= 0 ||
      uint64_t(pageNo) * uint64_t(client.GetPageSize()) >= client.GetSize())
    client.GetPageManager()->Error("Loading page", "Invalid page no");
  if (offset < 0 || count < 0 || int64_t(offset) + count > client.GetPageSize())
    client.GetPageManager()->Error("Accessing page", "Offset outside page");
  PageNo = pageNo;
  Stand(false, offset, count);
}

void TBmxStoragePageSite::InitPage(int32_t pageNo) {
  TBmxClientStorage& client = Client();
  if (!client.IsOpen() || pageNo < 0) client.GetPageManager()->Error("Loading page", "Invalid page no");
  PageNo = pageNo;
  EnsurePageLoaded(true);
}

void TBmxStoragePageSite::UnloadPage() {
  if (Page) {
    TBmxPageManager& pm = *Client().GetPageManager();
    ManagerLock guard(pm);
    Page->Unlock();
    // The last window leaving an invalid page frees it: no lookup finds it.
    if (Page->GetState() < 0 && Page->LockCount <= 0) {
      if (TBmxStorage* storage = pm.GetStorage(Page->StorageHdl)) storage->RemovePage(Page);
      pm.ReturnStorageTile(Page);
    }
    Page = nullptr;
  }
  PageNo = -1;
}

void TBmxStoragePageSite::EnsurePageLoaded(bool create) { Stand(create, 0, -1); }

void TBmxStoragePageSite::Stand(bool create, int32_t from, int32_t count) {
  TBmxClientStorage& client = Client();
  TBmxStorage* storage = client.GetStorage();
  // Every key comparison of a B-tree comes through here: the page the
  // window already stands on is answered without dividing again.
  if (StandsPlaced(client)) return;
  if (!storage || PageNo < 0) client.GetPageManager()->Error("Loading page", "Invalid page no");
  const int32_t ps = client.GetPageSize();
  const int32_t ts = storage->GetTileSize();
  const int32_t t = TilesPerPage(storage->GetPageSize(), ts);
  const int64_t byte = int64_t(PageNo) * ps;
  // A window moves to another page at nearly every level of a descent:
  // the first tile and the offset come without a division where the
  // sizes allow (a tile of a power of two, as all our file systems have,
  // or client pages of whole cached pages), else as the general rule
  // below gives them.
  int64_t first;
  int32_t offset = 0;
  if (t == 1 && ts > 0 && (ts & (ts - 1)) == 0) {
    first = byte >> std::countr_zero(uint32_t(ts));
    if (ps <= ts) offset = int32_t(byte & (ts - 1));
  } else if (int64_t(ps) == int64_t(t) * ts) {
    first = int64_t(PageNo) * t;
  } else {
    first = byte / ts / t * t;
    if (ps <= ts) offset = int32_t(byte % ts);
  }
  const int32_t size = t * ts;
  if (first + t > kMaxTiles) client.GetPageManager()->Error("Loading page", "Invalid page no");
  // The part of the cached page this window needs read now.
  const int32_t span = std::min(ps, size);
  const int32_t want = count < 0 ? span : std::min(count, span);
  const int32_t wantAt = count < 0 ? offset : offset + from;
  TBmxPageManager& pm = *client.GetPageManager();
  if (Page && Page->GetState() >= 0 && Page->FirstTile == first && Page->Size == size && Offset == offset) {
    if (Page->GetMissing() != 0) pm.LoadPageRange(Page, wantAt, want);
    Place();
    return;
  }

  ManagerLock guard(pm);
  if (Page && (Page->FirstTile != first || Page->Size != size || Page->GetState() < 0)) {
    Page->Unlock();
    if ((Page->GetState() < 0 || Page->Size != size) && Page->LockCount <= 0) {
      storage->RemovePage(Page);
      pm.ReturnStorageTile(Page);
    }
    Page = nullptr;
  }
  if (!Page) {
    if (first < storage->GetTileCount()) {
      // A page still cached is taken from the storage's hash under the lock
      // held here; a missing one is read.
      TBmxStoragePage* cached = storage->FindTile(int32_t(first));
      if (cached && cached->Size == size) {
        if (!cached->HasRange(wantAt, want)) pm.LoadPageRange(cached, wantAt, want);
        Page = cached;
      } else {
        Page = pm.ReadStorageTile(client.GetClientNumber(), client.GetStorageHdl(), int32_t(first), t, wantAt, want);
      }
      Page->Lock();
    } else if (create) {
      Page = pm.NewStorageTile(client.GetClientNumber(), client.GetStorageHdl(), int32_t(first), t);
      Page->Lock();
    }
  } else if (Page->GetMissing() != 0) {
    pm.LoadPageRange(Page, wantAt, want);
  }
  Offset = offset;
  Place();
}

void TBmxStoragePageSite::Place() {
  PartsPage = nullptr;
  PlacedPage = Page;
  PlacedPageNo = PageNo;
  PlacedClientPageSize = ClientStorage ? ClientStorage->GetPageSize() : 0;
  TBmxStorage* storage = ClientStorage ? ClientStorage->GetStorage() : nullptr;
  PlacedStoragePageSize = storage ? storage->GetPageSize() : 0;
}

uint8_t* TBmxStoragePageSite::GetMemory() { return Range(0, GetPageSize()); }

int32_t TBmxStoragePageSite::GetPageSize() const { return Client().GetPageSize(); }

int32_t TBmxStoragePageSite::GetTileSize() const {
  TBmxStorage* storage = Client().GetStorage();
  return storage ? storage->GetTileSize() : Client().GetFileSystem()->GetPageSize();
}

uint8_t* TBmxStoragePageSite::LoadRange(int32_t offset, int32_t count) {
  TBmxClientStorage& client = Client();
  // Offsets often come from the file itself (record positions, string
  // lengths): a damaged value must not reach outside the client page.
  if (offset < 0 || count < 0 || int64_t(offset) + count > client.GetPageSize())
    client.GetPageManager()->Error("Accessing page", "Offset outside page");
  // The window still on the page it was placed on (every access of a
  // B-tree operation after its first) needs no call to stand there.
  if (!StandsPlaced(client)) EnsurePageLoaded(false);
  if (!Page) client.GetPageManager()->Error("Loading page", "Invalid page no");
  if (!Page->HasRange(Offset + offset, count)) client.GetPageManager()->LoadPageRange(Page, Offset + offset, count);
  return Page->Buffer() + Offset + offset;
}

int8_t TBmxStoragePageSite::ReadInt8(int32_t offset) { return int8_t(*Range(offset, 1)); }

int16_t TBmxStoragePageSite::ReadInt16(int32_t offset) {
  const uint8_t* p = Range(offset, 2);
  return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

int32_t TBmxStoragePageSite::ReadInt32(int32_t offset) {
  const uint8_t* p = Range(offset, 4);
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

void TBmxStoragePageSite::WriteInt16(int32_t offset, int16_t value) {
  uint8_t* p = Range(offset, 2);
  p[0] = uint8_t(value);
  p[1] = uint8_t(uint16_t(value) >> 8);
  Modify();
}

void TBmxStoragePageSite::WriteInt32(int32_t offset, int32_t value) {
  uint8_t* p = Range(offset, 4);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(value) >> (8 * i));
  Modify();
}

void TBmxStoragePageSite::ReadWPWideString(int32_t offset, std::u16string& result) {
  const int32_t n = uint16_t(ReadInt16(offset));
  const uint8_t* p = Range(offset + 2, n * 2);  // a count from the page is checked too
  result.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) result[size_t(i)] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
}

void TBmxStoragePageSite::WriteWPWideString(int32_t offset, std::u16string_view text) {
  if (text.size() > 0xFFFF) Client().GetPageManager()->Error("Accessing page", "Offset outside page");
  const int32_t n = int32_t(text.size());
  uint8_t* p = Range(offset, 2 + n * 2);
  p[0] = uint8_t(n);
  p[1] = uint8_t(n >> 8);
  for (int32_t i = 0; i < n; ++i) {
    p[2 + 2 * i] = uint8_t(text[size_t(i)]);
    p[3 + 2 * i] = uint8_t(text[size_t(i)] >> 8);
  }
  Modify();
}

void TBmxStoragePageSite::CopyTo(int32_t pageOffset, void* destination, int32_t destinationOffset,
                                 int32_t count) {
  std::memcpy(static_cast<uint8_t*>(destination) + destinationOffset, Range(pageOffset, count), size_t(count));
}

void TBmxStoragePageSite::CopyFrom(const void* source, int32_t sourceOffset, int32_t pageOffset,
                                   int32_t count) {
  std::memcpy(Range(pageOffset, count), static_cast<const uint8_t*>(source) + sourceOffset, size_t(count));
  Modify();
}

void TBmxStoragePageSite::CopyFrom(TBmxStoragePageSite& source, int32_t sourceOffset, int32_t pageOffset,
                                   int32_t count) {
  const uint8_t* from = source.Range(sourceOffset, count);
  std::memmove(Range(pageOffset, count), from, size_t(count));
  Modify();
}

void TBmxStoragePageSite::Copy(int32_t sourceOffset, int32_t destinationOffset, int32_t count) {
  const uint8_t* from = Range(sourceOffset, count);
  std::memmove(Range(destinationOffset, count), from, size_t(count));
  Modify();
}

uint32_t TBmxStoragePageSite::PlaceParts() {
  // A window writes inside its client page only (every access is checked
  // against it, and the bytes it hands out are the client page's).
  const int32_t size = ClientStorage ? ClientStorage->GetPageSize() : 0;
  const int32_t pageSize = Page->Size;
  constexpr int32_t unit = BmxPagePartSize;
  if (Offset == 0 && (size <= 0 || size >= pageSize))
    Parts = ~0u;
  else if (pageSize % unit == 0 && pageSize <= 32 * unit && Offset % unit == 0 && size % unit == 0 && size < 32 * unit)
    Parts = ((1u << (size / unit)) - 1) << (Offset / unit);  // client pages of whole parts, as index pages are
  else
    Parts = Page->PartsFor(Offset, size);
  PartsPage = Page;
  return Parts;
}

void TBmxStoragePageSite::Modify() {
  if (ClientStorage && ClientStorage->Storage) ClientStorage->Storage->NoteChange();
  if (!Page) return;
  const int32_t state = Page->GetState();
  if (state < 0) return;
  if (state > 0) {
    Page->NoteChanged(ClientParts());
    return;
  }
  TBmxClientStorage& client = Client();
  TBmxPageManager& pm = *client.GetPageManager();
  // Under the lock: two sessions first-modifying pages of one storage at once
  // would otherwise both push onto its modified list and lose one entry, and
  // with it that page's changes at the next flush.
  ManagerLock guard(pm);
  if (Page->GetState() != 0) {
    if (Page->GetState() > 0) Page->NoteChanged(ClientParts());
    return;
  }
  pm.ModifyPage(Page, ClientParts());
  Page->SetState(client.GetClientNumber());
}

void TBmxStoragePageSite::MovePage(int32_t pageNo) {
  if (pageNo == PageNo) return;
  TBmxClientStorage& client = Client();
  TBmxStoragePageSite* own = client.GetOwnPage();
  if (PageNo < 0 || !own || own == this) client.GetPageManager()->Error("Moving page", "Invalid page no");
  ManagerLock guard(client.GetPageManager());
  own->LoadPage(PageNo);
  InitPage(pageNo);
  CopyFrom(*own, 0, 0, client.GetPageSize());
}

// --- TBmxStorageStream -------------------------------------------------------

TBmxStorageStream::TBmxStorageStream(TBmxPageManager* pageManager, TMrvFileSystem* fileSystem,
                                     std::u16string_view fileName, int32_t, int32_t clientNumber)
    : PageManager(pageManager), FileSystem(fileSystem), FileName(fileName), ClientNumber(clientNumber) {
  StorageHdl = PageManager->OpenStorage(FileSystem, FileName, false, false, ClientNumber);
}

TBmxStorageStream::TBmxStorageStream(TBmxClientStorage* clientStorage)
    : TBmxStorageStream(clientStorage->GetPageManager(), clientStorage->GetFileSystem(),
                        clientStorage->GetFileName(), 0, clientStorage->GetClientNumber()) {}

TBmxStorageStream::~TBmxStorageStream() {
  try {
    PageManager->CloseStorage(ClientNumber, StorageHdl);
  } catch (...) {
  }
}

int32_t TBmxStorageStream::GetPageSize() { return PageManager->GetStorage(StorageHdl)->GetTileSize(); }

TBmxStoragePage* TBmxStorageStream::CheckPageLoaded(int64_t position, bool forWriting) {
  TBmxStorage& storage = *PageManager->GetStorage(StorageHdl);
  const int32_t ts = storage.GetTileSize();
  const int32_t t = storage.GetTilesPerPage();
  const int64_t tile = position / ts;
  const int64_t n = storage.GetTileCount();
  // Pages are taken whole and aligned as windows take them, so that the
  // stream and the windows never cache one tile twice.
  const int64_t first = tile / t * t;
  if (tile < n) {
    TBmxStoragePage* page = PageManager->ReadStorageTile(ClientNumber, StorageHdl, int32_t(first), t);
    if (forWriting && first + t > n) storage.SetTileCount(int32_t(first + t));
    return page;
  }
  if (forWriting && tile == n) {
    if (first + t > kMaxTiles) return nullptr;
    if (first < n) {
      TBmxStoragePage* page = PageManager->ReadStorageTile(ClientNumber, StorageHdl, int32_t(first), t);
      storage.SetTileCount(int32_t(first + t));
      return page;
    }
    return PageManager->NewStorageTile(ClientNumber, StorageHdl, int32_t(first), t);
  }
  return nullptr;
}

int32_t TBmxStorageStream::Transfer(void* readTo, const void* writeFrom, int32_t count) {
  ManagerLock guard(PageManager);
  int32_t done = 0;
  while (done < count) {
    TBmxStoragePage* page = CheckPageLoaded(Position, writeFrom != nullptr);
    if (!page) break;
    const int64_t offset = Position - int64_t(page->FirstTile) * PageManager->GetStorage(StorageHdl)->GetTileSize();
    const int32_t chunk = int32_t(std::min<int64_t>(count - done, page->Size - offset));
    PageManager->LoadPageRange(page, int32_t(offset), chunk);
    if (readTo) {
      std::memcpy(static_cast<uint8_t*>(readTo) + done, page->Buffer() + offset, size_t(chunk));
    } else {
      PageManager->GetStorage(StorageHdl)->NoteChange();
      std::memcpy(page->Buffer() + offset, static_cast<const uint8_t*>(writeFrom) + done, size_t(chunk));
      if (page->GetState() == 0) {
        PageManager->ModifyPage(page);
        page->SetState(ClientNumber);
      }
    }
    done += chunk;
    Position += chunk;
  }
  return done;
}

int32_t TBmxStorageStream::Read(void* buffer, int32_t count) {
  return count <= 0 ? 0 : Transfer(buffer, nullptr, count);
}

int32_t TBmxStorageStream::Write(const void* buffer, int32_t count) {
  return count <= 0 ? 0 : Transfer(nullptr, buffer, count);
}

int64_t TBmxStorageStream::Seek(int64_t offset, int origin) {
  ManagerLock guard(PageManager);
  TBmxStorage& storage = *PageManager->GetStorage(StorageHdl);
  const int64_t size = int64_t(storage.GetTileCount()) * storage.GetTileSize();
  int64_t target;
  switch (origin) {
    case soFromBeginning: target = offset; break;
    case soFromCurrent: target = Position + offset; break;
    case soFromEnd: target = size + offset; break;
    default: return -1;
  }
  Position = std::clamp<int64_t>(target, 0, size);
  return Position;
}

void TBmxStorageStream::SetSize(int64_t newSize) {
  ManagerLock guard(PageManager);
  TBmxStorage& storage = *PageManager->GetStorage(StorageHdl);
  const int64_t ts = storage.GetTileSize();
  const int64_t tiles = std::max<int64_t>(0, newSize) / ts + (std::max<int64_t>(0, newSize) % ts != 0);
  if (tiles > kMaxTiles) PageManager->Error("Setting storage size", "Storage too large");
  storage.SetTileCount(int32_t(tiles));
  storage.DiscardTilesFrom(int32_t(tiles), PageManager);
  storage.CutEarlyWrites(int32_t(tiles));
  Position = std::min<int64_t>(Position, tiles * ts);
}

int32_t TBmxStorageStream::ReadAt(void* buffer, int64_t position, int32_t count, bool) {
  return Seek(position, soFromBeginning) == position ? Read(buffer, count) : 0;
}

int32_t TBmxStorageStream::WriteAt(const void* buffer, int64_t position, int32_t count, bool) {
  return Seek(position, soFromBeginning) == position ? Write(buffer, count) : 0;
}

}  // namespace brenmox
