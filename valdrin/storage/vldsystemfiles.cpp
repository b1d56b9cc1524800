/*
 * Keeps the system directory, the table list and the session slots of a database file. The
 * directory and the table list are read and written whole: loading builds a new list and puts it
 * in place only once every entry has passed its checks, and edits stay in memory until saved.
 * Sessions are not stored as entries; a connection is a held byte lock, on one slot in multi-user
 * mode and on all of them in single-user mode. The session methods that take, free or count slots
 * do so under a lock on the sessions file. The table list and the sessions file must be opened
 * before they are read, written or locked.
 */
#include "valdrin/storage/vldsystemfiles.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

[[noreturn]] void InvalidFormat() { throw EVldException(err::DatabaseFormatInvalid, "Invalid database format"); }

// A page number read from a system file: -1 stands for "none" where the
// caller allows it. Numbers beyond the file are refused when the page is
// read (no page of the expected type is found there).
void CheckStoredPageNo(int32_t PageNo, bool AllowNone) {
  // Only -1 means none: -2 is refused even where a missing page is allowed.
  if (AllowNone && PageNo == -1) return;
  if (PageNo < 0) InvalidFormat();
}

// The stream of a transacted system file. These files are always stored
// uncompressed; the sizes must agree, hold whole entries, and fit the chain
// before anything is allocated for them.
std::vector<uint8_t> ReadWholeFile(TVldInternalDBTransactedAccessFile& File, int32_t PageDataSize,
                                   int32_t EntrySize) {
  int32_t Stored = 0, Uncompressed = 0;
  uint8_t Compression = 0;
  bool Loaded = false;
  File.GetFileSize(VldEngineSessionID, Stored, Uncompressed, Compression, Loaded, true);
  // A size that is no multiple of the entry size would leave a cut entry at the end, which the
  // loaders would read past. With entries of 5 bytes, 15 is three entries and 17 is refused.
  if (Compression != acaNone || Stored != Uncompressed || Stored % EntrySize != 0) InvalidFormat();
  // Walks the chain as far as the size needs; a short chain is damage.
  const int32_t Pages = GetPageCountForDataSize(Stored, PageDataSize);
  if (Pages > 1) File.GoToPage(VldEngineSessionID, Pages - 1);
  std::vector<uint8_t> Bytes(static_cast<size_t>(Stored));
  File.ReadFile(VldEngineSessionID, Bytes.data(), Stored, true);
  return Bytes;
}

// Shared by adding, renaming, saving and lookup, so that all agree on what a long name is. Two
// names alike in the characters kept here are the same table.
std::string CutName(const std::string& Name) {
  return Name.substr(0, std::min<size_t>(Name.size(), TVldTableListItem::MaxNameLength));
}

}  // namespace

// --- TVldSystemDirectory ------------------------------------------------------------

TVldSystemDirectory::TVldSystemDirectory(TVldPageManager& PageManager)
    : PageManager(PageManager), File(PageManager, dptFileSystemDirectory) {}

void TVldSystemDirectory::CreateDirectory() {
  File.CreateFile(VldEngineSessionID);
  // LoadDirectory and SaveDirectory open the directory at this fixed page without looking it up,
  // so a chain that starts elsewhere could not be found again.
  if (File.GetStartPageNo() != VldSystemDirectoryPageNo)
    throw EVldException(err::SystemDirectoryCreate,
                        "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.",
                        {int64_t{File.GetStartPageNo()}, int64_t{VldSystemDirectoryPageNo}});
}

void TVldSystemDirectory::LoadDirectory() {
  File.OpenFile(VldSystemDirectoryPageNo);
  const auto Bytes = ReadWholeFile(File, PageManager.GetPageDataSize(), TVldSystemDirectoryListItem::Size);
  std::vector<TVldSystemDirectoryListItem> Loaded;
  Loaded.reserve(Bytes.size() / TVldSystemDirectoryListItem::Size);
  for (size_t At = 0; At < Bytes.size(); At += TVldSystemDirectoryListItem::Size) {
    TVldSystemDirectoryListItem Item;
    // Tested before the cast, so that no byte outside the known file types becomes an enum value.
    if (Bytes[At] > dbftActiveSessionsList) InvalidFormat();
    Item.FileType = static_cast<TVldDBFileType>(Bytes[At]);
    Item.FirstPageNo = LoadInt32LE(&Bytes[At + 1]);
    // Unlike the pages of a table entry, -1 is refused here: a directory entry has to lead to a
    // file.
    CheckStoredPageNo(Item.FirstPageNo, false);
    Loaded.push_back(Item);
  }
  Items = std::move(Loaded);
}

void TVldSystemDirectory::SaveDirectory() {
  File.OpenFile(VldSystemDirectoryPageNo);
  std::vector<uint8_t> Bytes(Items.size() * TVldSystemDirectoryListItem::Size);
  for (size_t i = 0; i < Items.size(); ++i) {
    // One type byte, then the page number in the four bytes behind it, as LoadDirectory reads
    // them.
    uint8_t* Out = &Bytes[i * TVldSystemDirectoryListItem::Size];
    Out[0] = Items[i].FileType;
    StoreInt32LE(Out + 1, Items[i].FirstPageNo);
  }
  File.WriteFile(VldEngineSessionID, Bytes.data(), 0, acaNone, static_cast<int32_t>(Bytes.size()));
}

// Only notes the file in the list: no page is allocated here, and the entry is lost unless
// SaveDirectory follows.
void TVldSystemDirectory::CreateFile(TVldDBFileType FileType, int32_t FirstPageNo) {
  Items.push_back({FileType, FirstPageNo});
}

// The first entry of a type wins; -1 means that the directory has none.
int32_t TVldSystemDirectory::GetFileFirstPageNo(TVldDBFileType FileType) const {
  for (const auto& Item : Items)
    if (Item.FileType == FileType) return Item.FirstPageNo;
  return -1;
}

// --- TVldTableListFile ----------------------------------------------------------------

TVldTableListFile::TVldTableListFile(TVldPageManager& PageManager) : PageManager(PageManager) {}

// Creates the page chain through a local object and leaves this one closed. The page number
// returned is what OpenFile needs later, so the caller has to keep it.
int32_t TVldTableListFile::CreateFile() {
  TVldInternalDBTransactedAccessFile New(PageManager, dptTableList);
  New.CreateFile(VldEngineSessionID);
  return New.GetStartPageNo();
}

void TVldTableListFile::OpenFile(int32_t FirstPageNo) {
  if (File) throw EVldException(err::TableListOpened, "Table list file already opened.");
  // Opened through a local pointer, so a failed open leaves File empty and the call can be made
  // again.
  auto Opening = std::make_unique<TVldInternalDBTransactedAccessFile>(PageManager, dptTableList);
  Opening->OpenFile(FirstPageNo);
  File = std::move(Opening);
}

TVldInternalDBTransactedAccessFile& TVldTableListFile::Opened() {
  if (!File)
    throw EVldException(err::SystemFileClosed, "Cannot perform this operation (%s) on closed internal file",
                        {std::string("TableList")});
  return *File;
}

void TVldTableListFile::Load() {
  const auto Bytes = ReadWholeFile(Opened(), PageManager.GetPageDataSize(), TVldTableListItem::Size);
  std::vector<TVldTableListItem> Loaded;
  Loaded.reserve(Bytes.size() / TVldTableListItem::Size);
  for (size_t At = 0; At < Bytes.size(); At += TVldTableListItem::Size) {
    const uint8_t* In = &Bytes[At];
    TVldTableListItem Item;
    // The length byte cannot point past the 255 characters behind it.
    Item.TableName.assign(reinterpret_cast<const char*>(In + 1), In[0]);
    // An entry is a length byte, 255 bytes for the name, then four 32-bit numbers from offset 256
    // on. Save writes the same offsets, so the two must change together.
    Item.TableObjectID = LoadInt32LE(In + 256);
    Item.MetaDataFirstPageNo = LoadInt32LE(In + 260);
    Item.MostUpdatedFirstPageNo = LoadInt32LE(In + 264);
    Item.LocksFirstPageNo = LoadInt32LE(In + 268);
    // An entry needs a name and an object ID of 0 or more, while each of its three page numbers
    // may be -1.
    if (Item.TableName.empty() || Item.TableObjectID < 0) InvalidFormat();
    CheckStoredPageNo(Item.MetaDataFirstPageNo, true);
    CheckStoredPageNo(Item.MostUpdatedFirstPageNo, true);
    CheckStoredPageNo(Item.LocksFirstPageNo, true);
    Loaded.push_back(std::move(Item));
  }
  Items = std::move(Loaded);
}

void TVldTableListFile::Save() {
  auto& Target = Opened();
  // Filled with zeros, so the bytes behind a short name are defined: a 6-character name fills 1 to
  // 6, and 7 to 255 stay zero.
  std::vector<uint8_t> Bytes(Items.size() * TVldTableListItem::Size, 0);
  for (size_t i = 0; i < Items.size(); ++i) {
    uint8_t* Out = &Bytes[i * TVldTableListItem::Size];
    // Cut here again, since a longer name in Items would not fit the length byte and would run
    // into the object ID at 256.
    const std::string Name = CutName(Items[i].TableName);
    Out[0] = static_cast<uint8_t>(Name.size());
    std::memcpy(Out + 1, Name.data(), Name.size());
    StoreInt32LE(Out + 256, Items[i].TableObjectID);
    StoreInt32LE(Out + 260, Items[i].MetaDataFirstPageNo);
    StoreInt32LE(Out + 264, Items[i].MostUpdatedFirstPageNo);
    StoreInt32LE(Out + 268, Items[i].LocksFirstPageNo);
  }
  Target.WriteFile(VldEngineSessionID, Bytes.data(), 0, acaNone, static_cast<int32_t>(Bytes.size()));
}

// Searches the list in memory, so a table that another session has saved is not found before the
// next Load.
int32_t TVldTableListFile::GetTableIndex(const std::string& Name) const {
  // Names are stored cut to 255 characters, so they are looked up so too:
  // a table added under a longer name stays reachable by that name.
  const std::string Wanted = CutName(Name);
  for (size_t i = 0; i < Items.size(); ++i)
    if (SameAsciiTextIgnoringCase(Items[i].TableName, Wanted)) return static_cast<int32_t>(i);
  return -1;
}

void TVldTableListFile::AddTable(int32_t ObjectID, const std::string& Name, int32_t MetaDataPageNo,
                                 int32_t MostUpdatedPageNo, int32_t LocksPageNo) {
  if (TableExists(Name))
    throw EVldException(err::TableListExists, "Cannot create table. Table '%s' already exists", {Name});
  // Changes the list in memory only; as with removing and renaming, Save brings it to the file.
  Items.push_back({CutName(Name), ObjectID, MetaDataPageNo, MostUpdatedPageNo, LocksPageNo});
}

void TVldTableListFile::OpenTable(const std::string& Name, int32_t& ObjectID, int32_t& MetaDataPageNo,
                                  int32_t& MostUpdatedPageNo, int32_t& LocksPageNo) const {
  const int32_t Index = GetTableIndex(Name);
  if (Index < 0) throw EVldException(err::TableListOpenMissing, "Table '%s' not exists.", {Name});
  // The outputs are set only once the table is found, so a failed lookup leaves the caller's
  // variables as they were.
  const auto& Item = Items[static_cast<size_t>(Index)];
  ObjectID = Item.TableObjectID;
  MetaDataPageNo = Item.MetaDataFirstPageNo;
  MostUpdatedPageNo = Item.MostUpdatedFirstPageNo;
  LocksPageNo = Item.LocksFirstPageNo;
}

void TVldTableListFile::RemoveTable(const std::string& Name) {
  const int32_t Index = GetTableIndex(Name);
  if (Index < 0) throw EVldException(err::TableListRemoveMissing, "Table '%s' not exists.", {Name});
  // Later entries move down by one, so an index taken from GetTableIndex earlier no longer fits.
  Items.erase(Items.begin() + Index);
}

void TVldTableListFile::RenameTable(const std::string& OldName, const std::string& NewName) {
  const int32_t Index = GetTableIndex(OldName);
  if (Index < 0) throw EVldException(err::TableListRenameMissing, "Table '%s' not exists.", {OldName});
  // Only the name changes; the object ID and page numbers stay, so the table's own files are still
  // reached through this entry.
  Items[static_cast<size_t>(Index)].TableName = CutName(NewName);
}

void TVldTableListFile::GetTablesList(std::vector<std::string>& Names) {
  // Reads the list anew from the file, which replaces any changes in Items that were not saved.
  Load();
  Names.clear();
  for (const auto& Item : Items) Names.push_back(Item.TableName);
}

// --- TVldActiveSessionsFile -----------------------------------------------------------

TVldActiveSessionsFile::TVldActiveSessionsFile(TVldDirectPageAccess& Access) : Access(Access) {}

// Closes the new file again, so OpenFile must be called with the returned page before a session
// can connect.
int32_t TVldActiveSessionsFile::CreateFile(int32_t NewSlotCount) {
  SlotCount = NewSlotCount;
  TVldInternalDBDirectAccessFile New(Access, dptActiveSessionList);
  const int32_t First = New.CreateFile(NewSlotCount);
  New.CloseFile();
  return First;
}

void TVldActiveSessionsFile::OpenFile(int32_t FirstPageNo) {
  auto Opening = std::make_unique<TVldInternalDBDirectAccessFile>(Access, dptActiveSessionList);
  Opening->OpenFile(FirstPageNo);
  // The smaller of the two sizes counts: with 100 in one and 80 in the other, 80 slots are used.
  const int32_t Count = std::min(Opening->GetSize(), Opening->GetOpenedSize());
  if (Count < 1) InvalidFormat();
  // Both members are set only after the checks, so a failed open keeps the earlier file and its
  // slot count.
  SlotCount = Count;
  File = std::move(Opening);
}

int32_t TVldActiveSessionsFile::GetStartPageNo() const { return File ? File->GetStartPageNo() : -1; }

TVldInternalDBDirectAccessFile& TVldActiveSessionsFile::Opened() {
  if (!File)
    throw EVldException(err::InternalFileClosed, "Cannot perform this operation (%s) on closed internal file",
                        {std::string("ActiveSessions")});
  return *File;
}

int32_t TVldActiveSessionsFile::StoredSlotCount() {
  // Another process may have rewritten the header since opening; never
  // count beyond the pages this handle knows of.
  auto& Target = Opened();
  const int32_t Count = std::min(Target.GetSize(), Target.GetOpenedSize());
  if (Count < 1) InvalidFormat();
  return Count;
}

// Takes the file lock, runs Work and releases the lock. ReleaseCode is the error number for a
// failed release, so that each caller reports its own.
template <class F>
auto TVldActiveSessionsFile::UnderFileLock(int32_t ReleaseCode, F&& Work) -> decltype(Work()) {
  auto& Target = Opened();
  // A refused lock is a lock failure: nothing was changed, and nothing is
  // to be released.
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [&Target] { return Target.LockFile(); }))
    throw EVldException(LockFailedCode, "Cannot lock sessions file");
  auto Release = [&Target, ReleaseCode] {
    if (!Target.UnlockFile()) throw EVldException(ReleaseCode, "Cannot unlock sessions file");
  };
  // An error of the work itself says more than a failed release would.
  auto Guarded = [&]() -> decltype(Work()) {
    try {
      return Work();
    } catch (...) {
      Target.UnlockFile();
      throw;
    }
  };
  // A void result cannot be kept in a variable, hence two branches. In both, a failed release
  // raises after Work has succeeded and its result is lost, so a caller whose work took something
  // must undo it.
  if constexpr (std::is_void_v<decltype(Work())>) {
    Guarded();
    Release();
  } else {
    auto Result = Guarded();
    Release();
    return Result;
  }
}

int32_t TVldActiveSessionsFile::MultiUserConnect() {
  // Outside multi-user mode no byte is locked and 0 is returned; MultiUserDisconnect returns early
  // under the same condition.
  if (!Access.GetDirectPageManager().GetMultiUser()) return 0;
  // Lives outside the work so that the handler below still knows the slot when the release fails.
  // If slots 0 and 1 are held elsewhere, slot 2 is locked; should the file lock then not be
  // released, slot 2 is unlocked before the error goes on.
  int32_t Taken = -1;
  try {
    return UnderFileLock(20093, [this, &Taken] {
      auto& Target = Opened();
      const int32_t Count = StoredSlotCount();
      // Locking is itself the test: a refused byte belongs to someone else and the next one is
      // tried, with no gap between looking and taking.
      for (int32_t Slot = 0; Slot < Count; ++Slot)
        if (Target.LockByte(Slot)) return Taken = Slot;
      throw EVldException(err::NoSessionSlotLeft,
                          "Cannot connect session. Maximum connections quantity exceeded or database is open in "
                          "single-user mode");
    });
  } catch (...) {
    // A connect that fails keeps no slot, or the slot would stay taken for
    // as long as this process lives.
    if (Taken >= 0) Opened().UnlockByte(Taken);
    throw;
  }
}

void TVldActiveSessionsFile::MultiUserDisconnect(int32_t Slot) {
  if (!Access.GetDirectPageManager().GetMultiUser()) return;
  UnderFileLock(20096, [this, Slot] {
    // The range is tested first, so a number outside the slots never reaches the unlock; either
    // failure raises the same error.
    if (Slot < 0 || Slot >= StoredSlotCount() || !Opened().UnlockByte(Slot))
      throw EVldException(err::SessionDisconnect, "Cannot disconnect session");
  });
}

// Succeeds only when every slot can be locked. Holding them all is what keeps others out: their
// MultiUserConnect then finds no byte to lock. False means that the database is in use; errors are
// kept for trouble with the file or its lock.
bool TVldActiveSessionsFile::SingleUserConnect() {
  return UnderFileLock(20240, [this] {
    auto& Target = Opened();
    const int32_t Count = StoredSlotCount();
    if (Target.IsRegionLocked(0, Count)) return false;
    for (int32_t Slot = 0; Slot < Count; ++Slot) {
      // If slot 3 is refused, slots 0 to 2 are unlocked again and the answer is false.
      if (Target.LockByte(Slot)) continue;
      // Someone took a slot after all: hold none rather than some.
      for (int32_t Taken = 0; Taken < Slot; ++Taken) Target.UnlockByte(Taken);
      return false;
    }
    return true;
  });
}

void TVldActiveSessionsFile::SingleUserDisconnect() {
  UnderFileLock(20241, [this] {
    auto& Target = Opened();
    const int32_t Count = StoredSlotCount();
    // The answers are ignored, unlike in MultiUserDisconnect, so one slot that cannot be unlocked
    // does not keep the rest from being freed.
    for (int32_t Slot = 0; Slot < Count; ++Slot) Target.UnlockByte(Slot);
  });
}

int32_t TVldActiveSessionsFile::GetDBFileConnectionsCount() {
  // The file lock keeps connects and disconnects made through this class from changing slots
  // during the count.
  return UnderFileLock(30484, [this] {
    auto& Target = Opened();
    const int32_t Count = StoredSlotCount();
    int32_t Taken = 0;
    for (int32_t Slot = 0; Slot < Count; ++Slot)
      if (Target.IsByteLocked(Slot)) ++Taken;
    return Taken;
  });
}

}  // namespace valdrin
