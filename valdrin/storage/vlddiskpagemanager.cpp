#include "valdrin/storage/vlddiskpagemanager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/crc32.h"
#include "platform/files.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vldfreespace.h"

namespace valdrin {

// --- Prologue records -------------------------------------------------------

void TVldDBHeader::Store(uint8_t* out) const {
  std::memset(out, 0, Size);
  std::memcpy(out, Signature.data(), Signature.size());
  StoreInt16LE(out + 16, HeaderSize);
  StoreDoubleLE(out + 18, Version);
  StoreUInt16LE(out + 26, PageSize);
  StoreUInt16LE(out + 28, PagesPerExtent);
  StoreInt32LE(out + 30, PageCount);
  StoreInt32LE(out + 34, LastUsedPageNo);
  StoreInt32LE(out + 38, CommitCounter);
  out[42] = State;
  out[43] = Encrypted;
  StoreUInt64LE(out + 44, JournalKey);
}

void TVldDBHeader::Load(const uint8_t* in) {
  std::memcpy(Signature.data(), in, Signature.size());
  HeaderSize = LoadInt16LE(in + 16);
  Version = LoadDoubleLE(in + 18);
  PageSize = LoadUInt16LE(in + 26);
  PagesPerExtent = LoadUInt16LE(in + 28);
  PageCount = LoadInt32LE(in + 30);
  LastUsedPageNo = LoadInt32LE(in + 34);
  CommitCounter = LoadInt32LE(in + 38);
  State = in[42];
  Encrypted = in[43];
  JournalKey = LoadUInt64LE(in + 44);
}

void TVldCryptoHeader::Store(uint8_t* out) const {
  std::memset(out, 0, Size);
  StoreInt16LE(out, HeaderSize);
  out[2] = CryptoAlgorithm;
  std::memcpy(out + 4, CheckBlock.data(), CheckBlock.size());
  StoreUInt32LE(out + 260, CheckBlockCRC);
}

void TVldCryptoHeader::Load(const uint8_t* in) {
  HeaderSize = LoadInt16LE(in);
  CryptoAlgorithm = in[2];
  std::memcpy(CheckBlock.data(), in + 4, CheckBlock.size());
  CheckBlockCRC = LoadUInt32LE(in + 260);
}

namespace {

const char kNotOpenedText[] = "Error - database file is not opened.";

std::mt19937& Random() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// A journal key no other commit of any file is likely to have had.
uint64_t NewJournalKey() {
  static thread_local std::mt19937_64 generator{(uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  uint64_t key = 0;
  while (key == 0) key = generator();
  return key;
}

constexpr size_t kJournalReadRun = 32;
// The most pages the commit leaves alone that a read of old bytes for the
// journal passes over rather than making a call of its own on each side.
constexpr int32_t kJournalBridgedGap = 4;
constexpr int32_t kHeldRunMinPages = 32;
// A larger buffer would write no fewer pieces (see kWriteAlignment), and a
// commit's memory would grow by it.
constexpr int32_t kHeldRunMaxPages = 32;
// The file positions a commit's run of pages is cut at (see WriteHeldRun).
constexpr int64_t kWriteAlignment = int64_t{64} << 10;

// Object numbers handed out while the file is read-only: above every stored
// value seen, and never twice in this process.
int32_t NextReadOnlyObjectID(int32_t storedNext) {
  static std::mutex mutex;
  static int32_t last = 0;
  std::lock_guard<std::mutex> guard(mutex);
  last = std::max(last + 1, storedNext);
  return last;
}

// The free-space maps over this manager's file.
class DiskFreeSpaceFile final : public TVldFreeSpaceFile {
public:
  explicit DiskFreeSpaceFile(TVldDiskPageManager& manager) : Manager(manager) {}
  TVldPageManager& GetFreeSpacePageManager() override { return Manager; }
  uint16_t GetPagesPerExtent() override { return Manager.GetDbHeader().PagesPerExtent; }
  bool LockDBHeader() override { return Manager.LockDBHeader(); }
  void UnlockDBHeader() override { Manager.UnlockDBHeader(); }
  void GetPageCountVariables(bool reload, int32_t& pageCount, int32_t& lastUsedPageNo) override {
    if (reload) {
      // The first look under the header lock may find the file needing
      // repair: the maps are then left as they are.
      Manager.LoadDBHeader();
      Manager.CheckWritesAllowed();
    }
    pageCount = Manager.GetDbHeader().PageCount;
    lastUsedPageNo = Manager.GetDbHeader().LastUsedPageNo;
  }
  void SetPageCountVariables(int32_t pageCount, int32_t lastUsedPageNo) override {
    Manager.GetDbHeaderImage().PageCount = pageCount;
    Manager.GetDbHeaderImage().LastUsedPageNo = lastUsedPageNo;
    Manager.SaveDBHeader(false);
  }
  int32_t ExtendFile(int32_t count) override {
    Manager.ExtendFile(count);
    return Manager.GetDbHeader().PageCount;
  }
  int32_t TruncateFile(int32_t count) override {
    Manager.TruncateFile(count);
    return Manager.GetDbHeader().PageCount;
  }
  void BeforeMarking(const int32_t* pages, size_t count) override { Manager.ListTakenPages(pages, count); }
  // A handle that denies writing to every other opener (a new file, an
  // exclusive opening) keeps the maps to this process. Not in design mode,
  // where the handle is closed between operations.
  bool GetMapsPrivate() override {
    if (Manager.GetDesignMode() || Manager.GetReadOnly() || !Manager.GetIsOpened()) return false;
    const TVldShareMode share = Manager.GetDatabaseFile().GetShareMode();
    return share == smExclusive || share == smShareDenyWrite;
  }

private:
  TVldDiskPageManager& Manager;
};

class DiskFreeSpace final : public TVldDiskFreeSpace {
public:
  explicit DiskFreeSpace(TVldDiskPageManager& manager) : File(manager), Maps(File) {}
  int32_t GetPage() override { return Maps.GetPage(); }
  void FreePage(int32_t pageNo) override { Maps.FreePage(pageNo); }
  void GetPages(int32_t count, std::vector<int32_t>& pages) override { Maps.GetPages(count, pages); }
  bool TakesRuns() const override { return true; }
  void FreePages(const std::vector<int32_t>& pageNos) override { Maps.FreePages(pageNos); }
  std::vector<int32_t> PagesMarkedUsed(const std::vector<int32_t>& pageNos) override {
    return Maps.PagesMarkedUsed(pageNos);
  }
  bool IsPagePfsOrEam(int32_t pageNo) const override { return Maps.IsPagePfsOrEam(pageNo); }
  void GetMapPagesOf(int32_t pageNo, std::vector<int32_t>& pages) const override { Maps.GetMapPagesOf(pageNo, pages); }
  void ForgetKeptPages() override { Maps.ForgetKeptPages(); }
  bool IsPageMarkedUsed(int32_t pageNo) override { return Maps.IsPageMarkedUsed(pageNo); }
  int32_t PageCountAfterFreeing(const std::vector<int32_t>& sortedPageNos) override {
    return Maps.PageCountAfterFreeing(sortedPageNos);
  }

private:
  DiskFreeSpaceFile File;
  TVldDatabaseFreeSpaceManager Maps;
};

}  // namespace

// --- TVldDiskPageManager ------------------------------------------------------

TVldDiskPageManager::FileScope::FileScope(TVldDiskPageManager& manager) : Manager(manager) {
  if (Manager.DesignMode) Manager.DatabaseFile->OpenFileForDesignTime();
}

TVldDiskPageManager::FileScope::~FileScope() {
  if (!Manager.DesignMode) return;
  try {
    Manager.DatabaseFile->CloseFileForDesignTime();
  } catch (...) {
    // A failed close must not hide the error that may be on its way out.
  }
}

TVldDiskPageManager::TVldDiskPageManager() : TVldPageManager() {
  DatabaseFile = std::make_unique<TVldDatabaseFile>();
  InitHeaders();
}

TVldDiskPageManager::TVldDiskPageManager(int32_t cacheCapacity) : TVldPageManager(cacheCapacity) {
  DatabaseFile = std::make_unique<TVldDatabaseFile>();
  InitHeaders();
}

TVldDiskPageManager::~TVldDiskPageManager() {
  try {
    CloseDatabase();
  } catch (...) {
  }
}

void TVldDiskPageManager::InitHeaders() {
  DBHeader = TVldDBHeader{};
  std::memcpy(DBHeader.Signature.data(), VldDatabaseSignature, VldDatabaseSignatureLength);
  CryptoHeader = TVldCryptoHeader{};
  LockedBytes = TVldLockedBytes{};
  HeaderPosition = 0;
  CryptoHeaderPosition = TVldDBHeader::Size;
  LockedBytesPosition = CryptoHeaderPosition + TVldCryptoHeader::Size;
  LastObjectIDPosition = LockedBytesPosition + TVldLockedBytes::Size;
  FirstPagePosition = LastObjectIDPosition + 4;
}

void TVldDiskPageManager::CheckOpenedFor(int32_t code) const {
  if (!DatabaseFile->GetOpened() && !(DesignMode && !DatabaseFile->GetFileName().empty())) {
    throw EVldException(code, kNotOpenedText);
  }
}

bool TVldDiskPageManager::IsMapPage(int32_t pageNo) const {
  return FreeSpace != nullptr && FreeSpace->IsPagePfsOrEam(pageNo);
}

// --- Prologue I/O ---------------------------------------------------------------

void TVldDiskPageManager::LoadDBHeader() {
  CheckOpenedFor(err::DatabaseNotOpened);
  FileScope scope(*this);
  uint8_t raw[TVldDBHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderRead);
  DBHeader.Load(raw);
  // The first look at the header under a newly taken header lock: a commit
  // that another process (or this one, failing) left half-written is
  // undone before anything else is changed.
  if (HeaderCheckPending && HeaderLockDepth > 0) {
    HeaderCheckPending = false;
    if (DBHeader.State != 2 || Journal->MayHoldCommit()) ResolveInterruptedCommit();
  }
}

void TVldDiskPageManager::SaveDBHeader(bool checkExternalChange) {
  CheckOpenedFor(10460);
  FileScope scope(*this);
  if (DesignMode && checkExternalChange) {
    uint8_t stored[TVldDBHeader::Size] = {};
    DatabaseFile->ReadBuffer(stored, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderRead);
    TVldDBHeader onDisk;
    onDisk.Load(stored);
    if (onDisk.CommitCounter != DBHeader.CommitCounter && onDisk.State == 1) {
      throw EVldException(20196, "Cannot write changes. Database file was modified by external application");
    }
  }
  if (UnflushedGrowth && OrderSizeChanges()) {
    // The new pages (map pages among them) are on the disk before a header
    // counts them.
    DatabaseFile->FlushFileBuffers();
    UnflushedGrowth = false;
  }
  uint8_t raw[TVldDBHeader::Size];
  DBHeader.Store(raw);
  DatabaseFile->WriteBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderWrite);
}

void TVldDiskPageManager::LoadCryptoHeader() {
  CheckOpenedFor(30436);
  FileScope scope(*this);
  uint8_t raw[TVldCryptoHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldCryptoHeader::Size, CryptoHeaderPosition, err::CryptoHeaderRead);
  CryptoHeader.Load(raw);
}

void TVldDiskPageManager::SaveCryptoHeader() {
  CheckOpenedFor(30437);
  FileScope scope(*this);
  uint8_t raw[TVldCryptoHeader::Size];
  CryptoHeader.Store(raw);
  DatabaseFile->WriteBuffer(raw, TVldCryptoHeader::Size, CryptoHeaderPosition, err::CryptoHeaderWrite);
}

void TVldDiskPageManager::LoadLockedBytes() {
  CheckOpenedFor(30441);
  FileScope scope(*this);
  uint8_t raw[2] = {};
  DatabaseFile->ReadBuffer(raw, 2, LockedBytesPosition, err::LockedBytesRead);
  LockedBytes.AreaSize = LoadInt16LE(raw);
}

void TVldDiskPageManager::SaveLockedBytes() {
  CheckOpenedFor(30443);
  FileScope scope(*this);
  uint8_t raw[TVldLockedBytes::Size] = {};
  StoreInt16LE(raw, LockedBytes.AreaSize);
  DatabaseFile->WriteBuffer(raw, TVldLockedBytes::Size, LockedBytesPosition, err::LockedBytesWrite);
}

// --- Opening and closing ------------------------------------------------------------

void TVldDiskPageManager::CreateAndOpenDatabase(const std::string& fileName, const TVldPassword& password,
                                                uint16_t pageSize, uint16_t pagesPerExtent) {
  if (DatabaseFile->GetOpened())
    throw EVldException(err::DatabaseFileInUse, "Error - database file %s is in use.", {fileName});
  if (pageSize <= TVldDiskPageHeader::Size || pagesPerExtent == 0)
    throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
  InitHeaders();
  SetPageSizes(pageSize, TVldDiskPageHeader::Size);
  Password = password;
  DatabaseFile->CreateAndOpenFile(fileName);
  try {
    DBHeader.Encrypted = password.Password.empty() ? 0 : 0xFF;
    DBHeader.PageSize = pageSize;
    DBHeader.PagesPerExtent = pagesPerExtent;
    if (GetEncrypted()) {
      CryptoHeader.CryptoAlgorithm = password.CryptoAlgorithm;
      std::uniform_int_distribution<int> byte(0, 254);
      for (uint8_t& b : CryptoHeader.CheckBlock) b = static_cast<uint8_t>(byte(Random()));
      CryptoHeader.CheckBlockCRC = platform::Crc32UpdateRaw(0, CryptoHeader.CheckBlock.data(), 256);
      VldInternalEncryptBuffer(password.CryptoAlgorithm, CryptoHeader.CheckBlock.data(), 256, password.Password);
    }
    SaveDBHeader(false);
    SaveCryptoHeader();
    SaveLockedBytes();
    InitObjectID();
    NewJournal();
    // A journal of an earlier file of that name says nothing about this one,
    // nor do the lists of pages its writers took.
    Journal->Invalidate();
    NewTakenPages();
    if (Taken) {
      std::vector<int32_t> stale;
      std::vector<TVldTakenPages::TCommit> staleCommits;
      std::vector<int32_t> staleGiven;
      Taken->TakeOver(stale, staleCommits, staleGiven, true, true);
    }
    FreeSpace = FreeSpaceFactory ? FreeSpaceFactory(*this) : std::make_unique<DiskFreeSpace>(*this);
    FileReady = true;
  } catch (...) {
    FreeSpace.reset();
    Journal.reset();
    Taken.reset();
    if (DatabaseFile->GetOpened()) DatabaseFile->CloseFile();
    throw;
  }
}

bool TVldDiskPageManager::IsFileReadOnly(const std::string& fileName, bool& multiUser) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    multiUser = false;
    return true;
  }
  platform::File probe;
  if (!probe.Open(fileName, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                  multiUser ? platform::FileShare::DenyNone : platform::FileShare::DenyRead)) {
    return true;
  }
  uint8_t b = 0;
  if (probe.ReadAt(0, &b, 1) == 1 && probe.WriteAt(0, &b, 1) != 1) return true;
  return false;
}

void TVldDiskPageManager::OpenDatabase(const std::string& fileName, const TVldPassword& password, bool& multiUser,
                                       bool exclusive, bool& needsRepair, bool& readOnly) {
  if (DatabaseFile->GetOpened())
    throw EVldException(err::DatabaseHeaderWrite, "Error - database file %s is in use.", {fileName});
  InitHeaders();
  Password = password;
  if (!readOnly && platform::FileExists(fileName)) readOnly = IsFileReadOnly(fileName, multiUser);
  MultiUser = multiUser;
  Exclusive = exclusive;
  if (readOnly) {
    DatabaseFile->OpenFile(fileName, amReadOnly, smShareDenyNone);
  } else if (exclusive) {
    DatabaseFile->OpenFile(fileName, amReadWrite, smExclusive);
    MultiUser = false;
  } else {
    DatabaseFile->OpenFile(fileName, amReadWrite, smShareDenyNone);
  }
  if (DesignMode) DatabaseFile->CloseFile();

  try {
    FileScope scope(*this);
    const int64_t fileSize = DatabaseFile->GetSize();
    {
      const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForOpen);
      int64_t base = 0;
      if (!DatabaseFile->FindSignature(base)) base = 0;
      HeaderPosition = base;
      if (fileSize - base < TVldDBHeader::Size) {
        DBHeader = TVldDBHeader{};
        DBHeader.Signature.fill(0);
        const int64_t have = std::max<int64_t>(fileSize - base, 0);
        DatabaseFile->ReadBuffer(DBHeader.Signature.data(), std::min<int64_t>(have, 16), base, err::DatabaseHeaderRead);
      } else {
        LoadDBHeader();
      }
    }
    if (std::memcmp(DBHeader.Signature.data(), VldDatabaseSignature, VldDatabaseSignatureLength) != 0) {
      throw EVldException(err::DatabaseSignatureInvalid, "Invalid file format. Found signature: '%s', expected: '%s'",
                          {std::string(reinterpret_cast<const char*>(DBHeader.Signature.data()), 16),
                           std::string(VldDatabaseSignature)});
    }
    // Every size and count of the prologue is checked before it places
    // anything: a damaged file gives a clean error, never a wild offset.
    if (DBHeader.HeaderSize < TVldDBHeader::Size || DBHeader.PageSize <= TVldDiskPageHeader::Size ||
        DBHeader.PagesPerExtent == 0 || DBHeader.PageCount < 0 || DBHeader.LastUsedPageNo < -1 ||
        DBHeader.LastUsedPageNo >= std::max(DBHeader.PageCount, 1)) {
      throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
    }
    SetPageSizes(DBHeader.PageSize, TVldDiskPageHeader::Size);
    CryptoHeaderPosition = HeaderPosition + DBHeader.HeaderSize;
    LockedBytesPosition = CryptoHeaderPosition + TVldCryptoHeader::Size;
    if (LockedBytesPosition + TVldLockedBytes::Size + 4 > fileSize)
      throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
    LoadCryptoHeader();
    if (GetEncrypted()) {
      Password.CryptoAlgorithm = static_cast<TVldCryptoAlgorithm>(CryptoHeader.CryptoAlgorithm);
      std::array<uint8_t, 256> check = CryptoHeader.CheckBlock;
      VldInternalDecryptBuffer(Password.CryptoAlgorithm, check.data(), 256, Password.Password);
      if (platform::Crc32UpdateRaw(0, check.data(), 256) != CryptoHeader.CheckBlockCRC) {
        throw EVldException(err::IncorrectPassword, "Cannot open database - incorrect password");
      }
    }
    if (CryptoHeaderPosition + CryptoHeader.HeaderSize != LockedBytesPosition) {
      throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
    }
    LoadLockedBytes();
    if (LockedBytes.AreaSize <= TVldLockedBytes::HeaderLockOffset ||
        LockedBytesPosition + LockedBytes.AreaSize + 4 > fileSize) {
      throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
    }
    LastObjectIDPosition = LockedBytesPosition + LockedBytes.AreaSize;
    FirstPagePosition = LastObjectIDPosition + 4;

    // A commit cut short is undone before the file is used.
    NewJournal();
    Journal->SetReadOnly(readOnly);
    FileReady = true;
    {
      const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForOpen);
      HeaderCheckPending = false;
      ResolveInterruptedCommit();
      LoadDBHeader();
    }
    NeedsRepair = DBHeader.State != 2;
    needsRepair = NeedsRepair || !(DBHeader.Version >= 2.99);
    FreeSpace = FreeSpaceFactory ? FreeSpaceFactory(*this) : std::make_unique<DiskFreeSpace>(*this);
    if (!readOnly) {
      NewTakenPages();
      if (!NeedsRepair) TakeOverDeadWriters();
    }
  } catch (...) {
    FreeSpace.reset();
    Journal.reset();
    Taken.reset();
    FileReady = false;
    HeaderLockDepth = 0;
    if (DatabaseFile->GetOpened()) DatabaseFile->CloseFile();
    throw;
  }
}

void TVldDiskPageManager::NewJournal() {
  Journal = std::make_unique<TVldCommitJournal>(TVldCommitJournal::FileNameFor(DatabaseFile->GetFileName()));
  Journal->GetFile().SetWriteGate(WriteGate);
  Journal->SetKeepSpent(!MultiUser);
}

void TVldDiskPageManager::SetWriteGate(TVldFileWriteGate* gate) {
  WriteGate = gate;
  DatabaseFile->SetWriteGate(gate);
  if (Journal) Journal->GetFile().SetWriteGate(gate);
  if (Taken) Taken->SetWriteGate(gate);
}

void TVldDiskPageManager::NewTakenPages() {
  Taken.reset();
  // The journal's name is the database's resolved name and ".journal".
  std::string base = Journal->GetFileName();
  const std::string suffix = ".journal";
  if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0) return;
  base.resize(base.size() - suffix.size());
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return;
  Taken = std::make_unique<TVldTakenPages>(base, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  Taken->SetWriteGate(WriteGate);
  // At once: openers tell from it that this writer lives.
  Taken->Open();
}

void TVldDiskPageManager::TakeOverDeadWriters() {
  if (!Taken || FreeSpace == nullptr) return;
  try {
    FileScope scope(*this);
    const THeaderHold headerHold = TryHoldDBHeader();
    if (!headerHold) return;
    LoadDBHeader();
    if (DBHeader.State != 2) return;
    // Every handle opened for writing holds a shared lock on the "has
    // write" byte of the share-mode bytes (docs/formats/share-mode-locks.md);
    // asking for a write lock there ignores this handle's own. A writer
    // whose list could not be made shows only there.
    bool otherHandles = true;
    {
      struct flock probe = {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      probe.l_start = platform::kShareSentinelBase + 1;
      probe.l_len = 1;
      if (::fcntl(DatabaseFile->GetHandle().Handle(), F_OFD_GETLK, &probe) == 0) otherHandles = probe.l_type != F_UNLCK;
    }
    std::vector<int32_t> listed;
    std::vector<TVldTakenPages::TCommit> commits;
    std::vector<int32_t> givenLast;
    Taken->TakeOver(listed, commits, givenLast, false, otherHandles);
    // Lists read are kept until this writer's own list names what goes
    // back; after a failure before that, another opener reads them again.
    struct KeepRead {
      TVldTakenPages& T;
      ~KeepRead() { T.Release(true); }
    } keepRead{*Taken};
    // Pages a writer gave back in the last write of its list, when no
    // other writer lives: those it died before marking free are still
    // marked used (the others are free, or someone took them since: then
    // they are marked, and hold what a commit wrote or are that taker's,
    // listed in its own list).
    for (int32_t pageNo : givenLast)
      if (pageNo >= 0 && !IsMapPage(pageNo) && FreeSpace->IsPageMarkedUsed(pageNo)) listed.push_back(pageNo);
    // The pages of a dead writer's commit go back when the header shows
    // that the commit never completed and nothing was committed since: it
    // still holds the key the commit started from (the commit wrote
    // nothing of its pages), or the key the undo of that commit wrote (the
    // commit's pages hold what it wrote, which no committed page refers
    // to). Any other key: the commit may have completed, and they stay.
    std::vector<int32_t> undone;
    for (const TVldTakenPages::TCommit& commit : commits) {
      if (commit.JournalKey == 0) continue;
      if (commit.JournalKey == DBHeader.JournalKey) {
        listed.insert(listed.end(), commit.PageNos.begin(), commit.PageNos.end());
      } else if (TVldCommitJournal::KeyAfterUndo(commit.JournalKey) == DBHeader.JournalKey) {
        undone.insert(undone.end(), commit.PageNos.begin(), commit.PageNos.end());
      }
    }
    std::sort(undone.begin(), undone.end());
    undone.erase(std::unique(undone.begin(), undone.end()), undone.end());
    std::erase_if(undone, [&](int32_t pageNo) {
      return pageNo < 0 || pageNo >= DBHeader.PageCount || IsMapPage(pageNo);
    });
    std::erase_if(listed, [&](int32_t pageNo) { return std::binary_search(undone.begin(), undone.end(), pageNo); });
    if (listed.empty() && undone.empty()) {
      Taken->Release();
      return;
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    // A list may be older than what the disk kept after a power loss: a
    // page that a commit wrote since (a page header that is not marked
    // released) stays used.
    std::vector<int32_t> unwritten;
    uint8_t head[TVldDiskPageHeader::Size];
    for (int32_t pageNo : listed) {
      if (pageNo < 0 || pageNo >= DBHeader.PageCount || IsMapPage(pageNo)) continue;
      if (!DatabaseFile->ReadBuffer(head, sizeof head, GetPageOffset(pageNo))) continue;
      const bool released = LoadInt32LE(head + TVldDiskPageHeader::ChangeCounterOffset) == VldReleasedPageState;
      const bool neverWritten = std::memcmp(head + TVldDiskPageHeader::TagOffset, "VLDP", 4) != 0;
      if (released || neverWritten) unwritten.push_back(pageNo);
    }
    unwritten.insert(unwritten.end(), undone.begin(), undone.end());
    // A writer lists pages before it marks them: one that died in between
    // names pages still free, which are left as they are (freed again,
    // they would fail the whole run, and every page of it stay used; and
    // no list of this writer names a page it does not hold).
    if (!unwritten.empty()) unwritten = FreeSpace->PagesMarkedUsed(unwritten);
    // Listed in this writer's own list, then the dead lists deleted, then
    // listed as given back and freed: a taker that dies anywhere in
    // between leaves the pages to the next opener, through the dead lists
    // or its own, and no list names a page after it went back. A list
    // that cannot be deleted keeps them all used, struck off this
    // writer's list again: the list left may be taken over by another
    // opener while this writer lives.
    Taken->Taken(TVldTakenPages::TakeOverSession, unwritten);
    if (!Taken->Release()) {
      Taken->Abandon(unwritten);
      return;
    }
    if (unwritten.empty()) return;
    Taken->Given(unwritten);
    FreeSpace->FreePages(unwritten);
  } catch (...) {
    // The pages stay used, as they were.
  }
}

void TVldDiskPageManager::CloseDatabase() {
  // A spent journal goes with the last look at the file; under the header
  // lock, so that no other process is writing one right now.
  if (Journal && DatabaseFile->GetOpened() && !GetReadOnly() && !DesignMode && HeaderLockDepth == 0) {
    try {
      if (LockDBHeader()) {
        HeaderCheckPending = false;
        try {
          Journal->DeleteIfEmpty();
        } catch (...) {
        }
        UnlockDBHeader();
      }
    } catch (...) {
    }
  }
  if (Taken) {
    try {
      Taken->Close();
    } catch (...) {
    }
    Taken.reset();
  }
  Journal.reset();
  FreeSpace.reset();
  FileReady = false;
  HeaderCheckPending = false;
  NeedsRepair = false;
  HeaderLockDepth = 0;
  HeaderLockPosition = -1;
  if (DatabaseFile->GetOpened()) DatabaseFile->CloseFile();
}

// --- Pages ---------------------------------------------------------------------

int64_t TVldDiskPageManager::GetPageOffset(int32_t pageNo) const {
  if (pageNo < 0) throw EVldException(err::PageNoInvalid, "Invalid PageNo = %d", {int64_t{pageNo}});
  return FirstPagePosition + int64_t{pageNo} * PageSize;
}

int32_t TVldDiskPageManager::GetPageCount() {
  FileScope scope(*this);
  if (!LockDBHeader()) throw EVldException(err::HeaderLockForCount, "Database is locked");
  const THeaderHold headerHold(this);
  LoadDBHeader();
  return DBHeader.PageCount;
}

void TVldDiskPageManager::CheckPageToRead(int32_t pageNo) {
  if (IsMapPage(pageNo))
    throw EVldException(err::SystemPageDelete, "Cannot delete PFS or EAM page. PageNo=%d", {int64_t{pageNo}});
}

void TVldDiskPageManager::RemovePage(int32_t session, int32_t pageNo) {
  if (IsMapPage(pageNo))
    throw EVldException(err::SystemPageDelete, "Cannot delete PFS or EAM page. PageNo=%d", {int64_t{pageNo}});
  TVldPageManager::RemovePage(session, pageNo);
}

void TVldDiskPageManager::CheckWritesAllowed() const {
  if (NeedsRepair && !Repairing) {
    throw EVldException(err::DatabaseNeedsRepair,
                        "Database needs repair: a commit was interrupted and cannot be undone. Changes cannot be "
                        "written until it is repaired");
  }
}

void TVldDiskPageManager::InternalAddPage(TVldPage* page) {
  if (FreeSpace == nullptr) throw EVldException(err::DatabaseFileNotOpened, kNotOpenedText);
  CheckWritesAllowed();
  page->PageNo = FreeSpace->GetPage();
  if (Taken) Taken->Taken(page->SessionID, {page->PageNo});
  page->AllocPageBuffer();
}

void TVldDiskPageManager::InternalRemovePage(int32_t pageNo) {
  if (Taken) Taken->Given({pageNo});
  InternalWritePageState(pageNo, VldReleasedPageState);
  if (FreeSpace != nullptr) FreeSpace->FreePage(pageNo);
}

void TVldDiskPageManager::InternalRemovePages(const std::vector<int32_t>& pageNos) {
  // Struck off this process's list before anyone else may take them.
  if (Taken) Taken->Given(pageNos);
  if (Work.PagesMayChange && FreeSpace != nullptr) {
    // In a commit the maps go first: the pages the cut after the commit
    // takes away are never written, and the journal holds no record of
    // them (the commit, if undone, finds them as they were).
    if (pageNos.size() == 1)
      FreeSpace->FreePage(pageNos.front());
    else
      FreeSpace->FreePages(pageNos);
    const int32_t end = DBHeader.PageCount - Work.DeferredTruncation;
    std::vector<int32_t> staying;
    staying.reserve(pageNos.size());
    for (int32_t pageNo : pageNos)
      if (pageNo < end) staying.push_back(pageNo);
    MarkReleasedPages(staying);
    return;
  }
  if (pageNos.size() == 1 && Work.ReleasedKept.empty()) {
    InternalRemovePage(pageNos.front());
    return;
  }
  MarkReleasedPages(pageNos);
  if (FreeSpace == nullptr) return;
  if (pageNos.size() == 1)
    FreeSpace->FreePage(pageNos.front());
  else
    FreeSpace->FreePages(pageNos);
}

void TVldDiskPageManager::MarkReleasedPages(const std::vector<int32_t>& pageNos) {
  if (pageNos.empty()) return;
  // Of the pages whose bytes the journal kept, those released here are
  // written whole with the mark, each run of adjacent ones in one write:
  // the file ends up with the same bytes as from the mark alone.
  std::vector<int32_t> sorted = pageNos;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<int32_t>& kept = Work.ReleasedKept;
  std::vector<bool> whole(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) whole[i] = std::binary_search(sorted.begin(), sorted.end(), kept[i]);
  std::vector<int32_t> marks;
  for (int32_t pageNo : sorted) {
    const auto at = std::lower_bound(kept.begin(), kept.end(), pageNo);
    if (at == kept.end() || *at != pageNo || !whole[static_cast<size_t>(at - kept.begin())]) marks.push_back(pageNo);
  }
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  const size_t pageBytes = static_cast<size_t>(PageSize);
  // The others get the mark alone, but a run of adjacent ones inside the
  // file as it was is read and written back whole with the marks, in one
  // read and one write: the same bytes as from a small write each.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < marks.size();) {
    size_t count = 1;
    while (i + count < marks.size() && count < kJournalReadRun &&
           marks[i + count] == marks[i] + static_cast<int32_t>(count))
      ++count;
    if (count == 1 || marks[i + count - 1] >= Work.OldPageLimit) {
      for (size_t k = 0; k < count; ++k) InternalWritePageState(marks[i + k], VldReleasedPageState);
      i += count;
      continue;
    }
    FileScope runScope(*this);
    for (size_t k = 0; k < count; ++k) BeforePageWrite(marks[i + k]);
    run.resize(count * pageBytes);
    DatabaseFile->ReadBuffer(run.data(), static_cast<int64_t>(run.size()), GetPageOffset(marks[i]), err::JournalRead);
    for (size_t k = 0; k < count; ++k)
      StoreInt32LE(run.data() + k * pageBytes + TVldDiskPageHeader::ChangeCounterOffset, VldReleasedPageState);
    DatabaseFile->WriteBuffer(run.data(), static_cast<int64_t>(run.size()), GetPageOffset(marks[i]),
                              err::PageStateWrite);
    i += count;
  }
  FileScope scope(*this);
  for (size_t i = 0; i < kept.size();) {
    if (!whole[i]) {
      ++i;
      continue;
    }
    size_t count = 1;
    while (i + count < kept.size() && whole[i + count] && kept[i + count] == kept[i] + static_cast<int32_t>(count))
      ++count;
    uint8_t* first = Work.ReleasedImages.data() + i * pageBytes;
    for (size_t k = 0; k < count; ++k) {
      BeforePageWrite(kept[i + k]);
      StoreInt32LE(first + k * pageBytes + TVldDiskPageHeader::ChangeCounterOffset, VldReleasedPageState);
    }
    DatabaseFile->WriteBuffer(first, static_cast<int64_t>(count * pageBytes), GetPageOffset(kept[i]),
                              err::PageStateWrite);
    i += count;
  }
}

void TVldDiskPageManager::InternalAddPages(int32_t count, std::vector<int32_t>& pageNos) {
  if (FreeSpace == nullptr) throw EVldException(err::DatabaseFileNotOpened, kNotOpenedText);
  CheckWritesAllowed();
  Listing.clear();
  try {
    FreeSpace->GetPages(count, pageNos);
  } catch (...) {
    if (Taken && !Listing.empty()) Taken->Abandon(Listing);
    Listing.clear();
    throw;
  }
  Listing.clear();
}

void TVldDiskPageManager::ListTakenPages(const int32_t* pages, size_t count) {
  if (!Taken || count == 0) return;
  Listing.assign(pages, pages + count);
  Taken->Taken(AddingForSession, Listing);
}

bool TVldDiskPageManager::InternalReadPage(TVldPage* page) {
  FileScope scope(*this);
  if (page->PageBuffer == nullptr) page->AllocPageBuffer();
  // A page number from a damaged chain link or directory entry may point
  // anywhere; only pages the header counts exist. The header may have grown
  // in another process since it was read, so look again before refusing.
  if (page->PageNo >= DBHeader.PageCount && DatabaseFile->GetOpened()) LoadDBHeader();
  if (page->PageNo < 0 || page->PageNo >= DBHeader.PageCount ||
      !DatabaseFile->ReadBuffer(page->PageBuffer, PageSize, GetPageOffset(page->PageNo))) {
    if (page->PageBuffer != nullptr) page->SetChangeCounter(VldReleasedPageState);
    return false;
  }
  if (ReadForSmallChange) KeepReadImage(page->PageNo, page->PageBuffer);
  if (GetEncrypted() && !IsMapPage(page->PageNo)) {
    const auto cipher = static_cast<TVldCryptoAlgorithm>(page->GetCryptoAlgorithm());
    VldInternalDecryptBuffer(cipher, page->GetPageData(), PageDataSize, Password.Password);
    if (platform::Crc32UpdateRaw(0, page->GetPageData(), PageDataSize) != page->GetCRC()) {
      throw EVldException(err::PageDecryptFailed, "Decrypt page error. Check CRC failed. PageNo: %d",
                          {int64_t{page->PageNo}});
    }
  }
  page->Loaded = true;
  return true;
}

bool TVldDiskPageManager::InternalReadPages(TVldPage* const* pages, size_t count) {
  if (count == 0 || !DatabaseFile->GetOpened()) return false;
  const int32_t first = pages[0]->PageNo;
  const int32_t last = pages[count - 1]->PageNo;
  // Pages beyond what the header counts are GetPage's to refuse.
  if (first < 0 || last < first || last >= DBHeader.PageCount) return false;
  const size_t span = static_cast<size_t>(last - first) + 1;
  if (span > static_cast<size_t>(ReadAheadLimit())) return false;
  // One read of the span straight into the pages' buffers; the pages of the
  // span that are not asked for all land in one page of scratch.
  std::array<uint8_t*, 64> parts;
  if (span > parts.size()) return false;
  if (SkippedPage.size() != static_cast<size_t>(PageSize)) SkippedPage.assign(PageSize, 0);
  for (size_t k = 0, i = 0; k < span; ++k) {
    const bool asked = i < count && pages[i]->PageNo == first + static_cast<int32_t>(k);
    if (asked && pages[i]->GetBufferSize() < PageSize) return false;
    parts[k] = asked ? pages[i++]->PageBuffer : SkippedPage.data();
  }
  FileScope scope(*this);
  if (!DatabaseFile->ReadBuffers(parts.data(), static_cast<int32_t>(span), PageSize, GetPageOffset(first)))
    return false;
  for (size_t i = 0; i < count; ++i) {
    TVldPage* page = pages[i];
    if (GetEncrypted() && !IsMapPage(page->PageNo)) {
      const auto cipher = static_cast<TVldCryptoAlgorithm>(page->GetCryptoAlgorithm());
      VldInternalDecryptBuffer(cipher, page->GetPageData(), PageDataSize, Password.Password);
      if (platform::Crc32UpdateRaw(0, page->GetPageData(), PageDataSize) != page->GetCRC()) return false;
    }
    page->Loaded = true;
  }
  return true;
}

void TVldDiskPageManager::InternalWritePage(TVldPage* page) {
  FileScope scope(*this);
  BeforePageWrite(page->PageNo);
  int64_t counter = int64_t{page->GetChangeCounter()} + 1;
  if (counter >= 0x7FFFFFFD || counter < 0) counter = 0;
  page->SetChangeCounter(static_cast<int32_t>(counter));
  const bool encrypt = GetEncrypted() && !IsMapPage(page->PageNo) && page->Encryptable;
  if (HoldWrites) {
    uint8_t* copy = HeldRoomFor(page->PageNo);
    if (encrypt) {
      page->SetCryptoAlgorithm(Password.CryptoAlgorithm);
      page->SetCRC(platform::Crc32UpdateRaw(0, page->GetPageData(), PageDataSize));
    }
    // A page read into the room already (PageWriteRoom) is where it goes.
    if (copy != page->PageBuffer) std::memcpy(copy, page->PageBuffer, PageSize);
    if (encrypt) {
      VldInternalEncryptBuffer(Password.CryptoAlgorithm, copy + (page->GetPageData() - page->PageBuffer), PageDataSize,
                               Password.Password);
    }
    HeldBytes += PageSize;
    return;
  }
  if (!encrypt) {
    DatabaseFile->WriteBuffer(page->PageBuffer, PageSize, GetPageOffset(page->PageNo), err::PageWrite);
    return;
  }
  page->SetCryptoAlgorithm(Password.CryptoAlgorithm);
  page->SetCRC(platform::Crc32UpdateRaw(0, page->GetPageData(), PageDataSize));
  VldInternalEncryptBuffer(Password.CryptoAlgorithm, page->GetPageData(), PageDataSize, Password.Password);
  // The cached page must stay readable whether the write works or not.
  struct Decrypt {
    TVldDiskPageManager& M;
    TVldPage* Page;
    ~Decrypt() {
      VldInternalDecryptBuffer(M.Password.CryptoAlgorithm, Page->GetPageData(), M.PageDataSize, M.Password.Password);
    }
  } decrypt{*this, page};
  DatabaseFile->WriteBuffer(page->PageBuffer, PageSize, GetPageOffset(page->PageNo), err::PageWrite);
}

uint8_t* TVldDiskPageManager::HeldRoomFor(int32_t pageNo) {
  const int64_t position = GetPageOffset(pageNo);
  if (HeldBytes > 0 && position != HeldPosition + static_cast<int64_t>(HeldBytes)) WriteHeldRun(true);
  if (HeldBytes + PageSize > HeldRunBytes) WriteHeldRun(false);
  if (HeldBytes + PageSize > HeldRunBytes) WriteHeldRun(true);
  if (HeldBytes == 0) HeldPosition = position;
  return HeldRun.get() + HeldBytes;
}

uint8_t* TVldDiskPageManager::PageWriteRoom(int32_t pageNo, int32_t Count, int32_t& Room) {
  Room = 0;
  if (!HoldWrites || GetEncrypted() || Count <= 0 || pageNo < 0) return nullptr;
  uint8_t* room = HeldRoomFor(pageNo);
  Room = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(Count), (HeldRunBytes - HeldBytes) / PageSize));
  return Room > 0 ? room : nullptr;
}

void TVldDiskPageManager::BeginPageWrites(size_t Pages) {
  HeldBytes = 0;
  // A run holds no more pages than the commit writes, and no more than the
  // buffer (kept from an earlier commit, or made here) holds.
  const size_t pageBytes = static_cast<size_t>(PageSize);
  const size_t limit = std::min(
      std::max<size_t>(Pages, 1),
      static_cast<size_t>(std::clamp(CacheCapacity / 8, kHeldRunMinPages, kHeldRunMaxPages)));
  if (HeldRunBytes < limit * pageBytes) {
    HeldRun.reset();
    HeldRunBytes = 0;
    // Not cleared: only the pages a run fills take memory.
    HeldRun.reset(new uint8_t[limit * pageBytes]);
    HeldRunBytes = limit * pageBytes;
  }
  HoldWrites = true;
}

void TVldDiskPageManager::WriteHeldRun(bool whole) {
  if (HeldBytes == 0) return;
  size_t count = HeldBytes;
  if (!whole) {
    // Up to the last aligned position the held bytes reach; the bytes
    // after it stay, at the front of the buffer, and the run goes on.
    const int64_t end = HeldPosition + static_cast<int64_t>(HeldBytes);
    const int64_t cut = end / kWriteAlignment * kWriteAlignment;
    if (cut > HeldPosition) count = static_cast<size_t>(cut - HeldPosition);
  }
  FileScope scope(*this);
  // Pieces of 64 KiB: a later small commit rewriting a page here stays
  // cheap, and page reads nearly as cheap as from the largest blocks.
  DatabaseFile->WriteBufferInPieces(HeldRun.get(), static_cast<int64_t>(count), HeldPosition, kWriteAlignment,
                                    err::PageWrite);
  const size_t rest = HeldBytes - count;
  if (rest > 0) std::memmove(HeldRun.get(), HeldRun.get() + count, rest);
  HeldPosition += static_cast<int64_t>(count);
  HeldBytes = rest;
}

void TVldDiskPageManager::EndPageWrites() {
  WriteHeldRun(true);
  AbandonPageWrites();
}

void TVldDiskPageManager::AbandonPageWrites() noexcept {
  HoldWrites = false;
  HeldBytes = 0;
  if (HeldRunBytes > static_cast<size_t>(kHeldRunMinPages) * static_cast<size_t>(PageSize)) {
    HeldRun.reset();
    HeldRunBytes = 0;
  }
}

void TVldDiskPageManager::EncodeSpilledPage(uint8_t* buffer, bool encode) {
  if (!GetEncrypted()) return;
  // The whole data area, whatever the page's own encryptable flag says:
  // that flag is about the database file, where direct readers need some
  // pages in the clear; nobody reads the scratch file but this manager.
  if (encode) {
    VldInternalEncryptBuffer(Password.CryptoAlgorithm, buffer + PageHeaderSize, PageDataSize, Password.Password);
  } else {
    VldInternalDecryptBuffer(Password.CryptoAlgorithm, buffer + PageHeaderSize, PageDataSize, Password.Password);
  }
}

void TVldDiskPageManager::SynchronizePage(TVldPage* page) {
  if (!MultiUser) return;
  const int32_t stored = InternalReadPageState(page->PageNo);
  if (stored == VldReleasedPageState || stored == page->GetChangeCounter()) return;
  // A reload that fails half-way (a read refused, a page that fails its
  // CRC) leaves bytes that are neither the cached copy nor the file's, under
  // the counter the file holds: the next check would take them as current.
  // With a counter no stored page has, the next fetch reads the page again.
  bool read = false;
  try {
    read = InternalReadPage(page);
  } catch (...) {
    page->SetChangeCounter(VldReleasedPageState);
    throw;
  }
  if (!read) throw EVldException(err::PageNoInvalid, "Invalid PageNo = %d", {int64_t{page->PageNo}});
}

int32_t TVldDiskPageManager::InternalReadPageState(int32_t pageNo) {
  if (!MultiUser || pageNo < 0) return VldReleasedPageState;
  // A counter that cannot be read says nothing about the cached copy:
  // taken as "unchanged", it would hand out a page another process may have
  // committed over as if it were current.
  FileScope scope(*this);
  uint8_t raw[4];
  DatabaseFile->ReadBuffer(raw, 4, GetPageOffset(pageNo) + TVldDiskPageHeader::ChangeCounterOffset,
                           err::PageRegionRead);
  return LoadInt32LE(raw);
}

void TVldDiskPageManager::InternalWritePageState(int32_t pageNo, int32_t value) {
  FileScope scope(*this);
  BeforePageWrite(pageNo);
  uint8_t raw[4];
  StoreInt32LE(raw, value);
  DatabaseFile->WriteBuffer(raw, 4, GetPageOffset(pageNo) + TVldDiskPageHeader::ChangeCounterOffset,
                            err::PageStateWrite);
}

void TVldDiskPageManager::ReadPageRegion(void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
  if (offset < 0 || count < 0 || int64_t{offset} + count > PageSize) {
    throw EVldException(err::PageRegionReadOffset, "Error - invalid page offset = %d, page size = %d",
                        {int64_t{offset} + count, int64_t{PageSize}});
  }
  FileScope scope(*this);
  DatabaseFile->ReadBuffer(buffer, count, GetPageOffset(pageNo) + offset, err::PageRegionRead);
}

void TVldDiskPageManager::WritePageRegion(const void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
  if (offset < 0 || count < 0 || int64_t{offset} + count > PageSize) {
    throw EVldException(err::PageRegionWriteOffset, "Error - invalid page offset = %d, page size = %d",
                        {int64_t{offset} + count, int64_t{PageSize}});
  }
  FileScope scope(*this);
  BeforePageWrite(pageNo);
  DatabaseFile->WriteBuffer(buffer, count, GetPageOffset(pageNo) + offset, err::PageRegionWrite);
}

// --- Locks ------------------------------------------------------------------------

bool TVldDiskPageManager::LockPageByte(int32_t pageNo, int32_t offset) {
  FileScope scope(*this);
  return DatabaseFile->LockByte(1, GetPageOffset(pageNo) + offset);
}

bool TVldDiskPageManager::UnlockPageByte(int32_t pageNo, int32_t offset) {
  FileScope scope(*this);
  return DatabaseFile->UnlockByte(1, GetPageOffset(pageNo) + offset);
}

bool TVldDiskPageManager::IsPageByteLocked(int32_t pageNo, int32_t offset) {
  FileScope scope(*this);
  return DatabaseFile->IsByteLocked(GetPageOffset(pageNo) + offset);
}

bool TVldDiskPageManager::IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count) {
  FileScope scope(*this);
  return DatabaseFile->IsRegionLocked(count, GetPageOffset(pageNo) + offset);
}

bool TVldDiskPageManager::LockTables() {
  FileScope scope(*this);
  return DatabaseFile->LockByte(1, LockedBytesPosition + TVldLockedBytes::TablesLockOffset);
}

bool TVldDiskPageManager::UnlockTables() {
  FileScope scope(*this);
  return DatabaseFile->UnlockByte(1, LockedBytesPosition + TVldLockedBytes::TablesLockOffset);
}

void TVldDiskPageManager::UndoCommitLeftHalfWritten() {
  // Within this process the header lock is already held (a commit of its
  // own, or one being undone), or nobody else writes the file.
  if (!MultiUser || HeaderLockDepth > 0 || Work.Active || Resolving) return;
  CheckOpenedFor(err::DatabaseNotOpened);
  FileScope scope(*this);
  uint8_t raw[TVldDBHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderRead);
  TVldDBHeader found;
  found.Load(raw);
  if (found.State == 2) return;
  const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForCommit);
  // The first look under a newly taken header lock plays the journal back.
  LoadDBHeader();
}

TVldDiskPageManager::THeaderHold TVldDiskPageManager::HoldDBHeader(int32_t errorCode) {
  THeaderHold hold = TryHoldDBHeader();
  if (!hold) throw EVldException(errorCode, "Database is locked");
  return hold;
}

TVldDiskPageManager::THeaderHold TVldDiskPageManager::TryHoldDBHeader() {
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockDBHeader(); })) return THeaderHold(nullptr);
  return THeaderHold(this);
}

bool TVldDiskPageManager::LockDBHeader() {
  if (HeaderLockDepth > 0) {
    ++HeaderLockDepth;
    return true;
  }
  FileScope scope(*this);
  const int64_t position = LockedBytesPosition + TVldLockedBytes::HeaderLockOffset;
  if (!DatabaseFile->LockByte(1, position)) return false;
  // Remembered, so the byte locked is the byte released even when the
  // prologue's place is found while the lock is held.
  HeaderLockPosition = position;
  HeaderLockDepth = 1;
  HeaderCheckPending = FileReady && !Work.Active && !Resolving;
  return true;
}

bool TVldDiskPageManager::UnlockDBHeader() {
  if (HeaderLockDepth <= 0) return false;
  if (--HeaderLockDepth > 0) return true;
  HeaderCheckPending = false;
  FileScope scope(*this);
  const bool ok = DatabaseFile->GetOpened() && DatabaseFile->UnlockByte(1, HeaderLockPosition);
  HeaderLockPosition = -1;
  return ok;
}

bool TVldDiskPageManager::LockLastObjectID() {
  FileScope scope(*this);
  return DatabaseFile->LockByte(1, LastObjectIDPosition);
}

bool TVldDiskPageManager::UnlockLastObjectID() {
  FileScope scope(*this);
  return DatabaseFile->UnlockByte(1, LastObjectIDPosition);
}

// --- Object numbers -----------------------------------------------------------------

int32_t TVldDiskPageManager::GetNextObjectID() {
  CheckOpenedFor(err::DatabaseFileNotOpened);
  FileScope scope(*this);
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockLastObjectID(); })) {
    throw EVldException(30401, "Cannot get NextObjectID. File area is Locked.");
  }
  struct Release {
    TVldDiskPageManager& M;
    ~Release() { M.UnlockLastObjectID(); }
  } release{*this};
  uint8_t raw[4];
  DatabaseFile->ReadBuffer(raw, 4, LastObjectIDPosition, err::ObjectIDRead);
  const int32_t last = LoadInt32LE(raw);
  if (last == INT32_MAX) throw EVldException(err::DatabaseFormatInvalid, "Invalid database format");
  const int32_t next = last + 1;
  if (GetReadOnly()) return NextReadOnlyObjectID(next);
  StoreInt32LE(raw, next);
  DatabaseFile->WriteBuffer(raw, 4, LastObjectIDPosition, err::ObjectIDWrite);
  return next;
}

void TVldDiskPageManager::InitObjectID() {
  FileScope scope(*this);
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockLastObjectID(); })) return;
  struct Release {
    TVldDiskPageManager& M;
    ~Release() { M.UnlockLastObjectID(); }
  } release{*this};
  if (GetReadOnly()) return;
  const uint8_t zero[4] = {};
  DatabaseFile->WriteBuffer(zero, 4, LastObjectIDPosition, err::ObjectIDInit);
}

// --- File size --------------------------------------------------------------------

void TVldDiskPageManager::ExtendFile(int32_t pageCount) {
  if (pageCount <= 0) return;
  FileScope scope(*this);
  int64_t size = DatabaseFile->GetSize();
  const int64_t counted = FirstPagePosition + int64_t{DBHeader.PageCount} * PageSize;
  if (size > counted && !Work.Active) {
    // Bytes beyond the pages the header counts belong to no page (a growth
    // whose writer died before its header, a cut that never came): they
    // go, so that the new pages start as zeros, as pages no commit wrote.
    DatabaseFile->SetSize(counted);
    size = counted;
  }
  DatabaseFile->SetSize(size + int64_t{pageCount} * PageSize);
  UnflushedGrowth = true;
  DBHeader.PageCount += pageCount;
}

void TVldDiskPageManager::TruncateFile(int32_t pageCount) {
  if (pageCount <= 0 || pageCount > DBHeader.PageCount) return;
  if (Work.Active) {
    // The maps ask again and again while pages are released; the page
    // count does not change until the cut is made, so the largest ask is
    // the one that counts.
    Work.DeferredTruncation = std::max(Work.DeferredTruncation, pageCount);
    return;
  }
  TruncateFileNow(pageCount, OrderSizeChanges());
}

void TVldDiskPageManager::TruncateFileNow(int32_t pageCount, bool flushHeaderFirst) {
  if (pageCount <= 0 || pageCount > DBHeader.PageCount) return;
  FileScope scope(*this);
  const int64_t size = DatabaseFile->GetSize();
  DBHeader.PageCount -= pageCount;
  // Only free pages after the last used one are cut, but the maps that
  // freed them write their own last used page after the cut: the header
  // written here must not name a page beyond its count, which no opening
  // would accept.
  DBHeader.LastUsedPageNo = std::min(DBHeader.LastUsedPageNo, DBHeader.PageCount - 1);
  // A file longer than its header says is harmless; a header that counts
  // pages the file no longer has would read map pages of zeros.
  SaveDBHeader(false);
  if (flushHeaderFirst) DatabaseFile->FlushFileBuffers();
  DatabaseFile->SetSize(std::max<int64_t>(size - int64_t{pageCount} * PageSize, FirstPagePosition));
}

void TVldDiskPageManager::TruncateDatabase() {
  FileScope scope(*this);
  const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForCount);
  LoadDBHeader();
  const int32_t surplus = DBHeader.PageCount - 1 - DBHeader.LastUsedPageNo;
  if (surplus > 0) TruncateFile(surplus);
}

// --- Commit -------------------------------------------------------------------------

void TVldDiskPageManager::ApplyChanges(int32_t session) { ApplyChanges(session, FlushWrites); }

void TVldDiskPageManager::ApplyChanges(int32_t session, bool setting) {
  FlushWrites = setting;
  FlushSettingKnown = true;
  const bool flush = setting || DurableWork > 0;
  if (!HasUncommittedChanges(session)) return;
  CheckWritesAllowed();
  // Once the commit is announced in the list (CommitSession), the
  // session's pages belong to it. A commit that fails with the
  // transaction kept lists those it still holds again.
  std::vector<TVldTakenPages::TRun> handed;
  try {
    CommitSession(session, flush, handed);
  } catch (...) {
    if (handed.empty()) throw;
    Taken->CommitEnded(session);
    if (const TVldSessionPageInfo* info = GetSessionInfo(session)) {
      std::vector<int32_t> held = info->AddedPages;
      for (const auto* list : {&info->ReservedPages, &info->RunPages})
        for (const auto& page : *list) held.push_back(page->PageNo);
      std::erase_if(held, [&](int32_t pageNo) { return !TVldTakenPages::RunsHold(handed, pageNo); });
      Taken->Taken(session, held);
    }
    throw;
  }
  if (!handed.empty()) Taken->CommitEnded(session);
}

void TVldDiskPageManager::ApplyChangesFlushed(int32_t session) {
  struct Restore {
    TVldDiskPageManager& M;
    bool Flush, Known;
    ~Restore() {
      M.FlushWrites = Flush;
      M.FlushSettingKnown = Known;
    }
  } restore{*this, FlushWrites, FlushSettingKnown};
  ApplyChanges(session, true);
}

void TVldDiskPageManager::FlushCommittedChanges() {
  if (!UnflushedCommits && !UnflushedGrowth) return;
  FileScope scope(*this);
  DatabaseFile->FlushFileBuffers();
  UnflushedCommits = false;
  UnflushedGrowth = false;
}

void TVldDiskPageManager::BeginDurableWork() {
  ++DurableWork;
  try {
    FlushCommittedChanges();
  } catch (...) {
    --DurableWork;
    throw;
  }
}

void TVldDiskPageManager::EndDurableWork() {
  if (DurableWork > 0) --DurableWork;
}

void TVldDiskPageManager::CommitSession(int32_t session, bool flush, std::vector<TVldTakenPages::TRun>& handed) {
  TVldCommitSet commit;
  if (!PrepareCommit(session, commit)) return;
  FileScope scope(*this);
  const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForCommit);
  // A commit that another process left half-written is undone here first.
  LoadDBHeader();
  if (DBHeader.State != 2 && !Repairing) {
    NeedsRepair = true;
    CheckWritesAllowed();
  }
  if (DBHeader.JournalKey == 0) {
    // A file that has never had a journal: the key goes to the disk before
    // a journal can rely on it.
    DBHeader.JournalKey = NewJournalKey();
    SaveDBHeader(false);
    if (flush) DatabaseFile->FlushFileBuffers();
  }
  // Commits that were not flushed reach the disk before this one starts:
  // they are complete in the file, and a flushed commit must not rest on
  // pages that a power loss could still take back.
  if (flush) FlushCommittedChanges();
  const TVldDBHeader start = DBHeader;
  // Before anything of the commit is written: from here on the session's
  // pages are the commit's, and the key tells a later reader of the list
  // whether the commit completed (docs/formats/valdrin-commit-journal.md).
  if (Taken) Taken->Committing(session, start.JournalKey, handed);

  struct WorkScope {
    TCommitWork& W;
    ~WorkScope() { W = TCommitWork{}; }
  } workScope{Work};
  Work.Active = true;
  Work.Durable = flush;
  int32_t cut = 0;
  // Set once the header that completes the commit may have been written:
  // should that write or the flush after it fail, the commit did not
  // return, and the header goes back to the one that marks it as being
  // written, so that the journal undoes it.
  bool completing = false;
  try {
    // The journal holds the old bytes, then it is made active (and, when
    // flushing, is on the disk); only then does the state byte say that a
    // commit is being written and are pages overwritten. An active journal
    // is played back by whoever meets it, whatever the state byte says; a
    // journal that never became active never is.
    WriteJournal(commit, start);
    Journal->Activate(flush);
    Work.PagesMayChange = true;
    DBHeader.State = 1;
    SaveDBHeader(true);
    StoreSessionChanges(commit);
    if (flush) {
      DatabaseFile->FlushFileBuffers();
      UnflushedGrowth = false;
    }
    // The maps may have changed the header while pages were released.
    LoadDBHeader();
    ++DBHeader.CommitCounter;
    DBHeader.State = start.State;
    DBHeader.JournalKey = NewJournalKey();
    // The header that completes the commit already leaves out the free
    // pages the file is about to lose: a file longer than its header says
    // is harmless, and the cut needs no header of its own.
    if (Work.DeferredTruncation > 0 && Work.DeferredTruncation <= DBHeader.PageCount) {
      DBHeader.PageCount -= Work.DeferredTruncation;
      cut = Work.DeferredTruncation;
    }
    completing = true;
    SaveDBHeader(false);
    if (flush) DatabaseFile->FlushFileBuffers();
  } catch (...) {
    Work.Active = false;
    Work.PagesMayChange = false;
    if (completing) {
      try {
        TVldDBHeader marked = start;
        marked.State = 1;
        uint8_t raw[TVldDBHeader::Size];
        marked.Store(raw);
        DatabaseFile->WriteBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderWrite);
      } catch (...) {
        // The disk takes no write at all: nothing more can be done here.
      }
    }
    try {
      ResolveInterruptedCommit();
    } catch (...) {
      // The file stays marked, and the journal with it: whoever takes the
      // header lock next tries again.
    }
    try {
      LoadDBHeader();
    } catch (...) {
    }
    throw;
  }
  Work = TCommitWork{};
  UnflushedCommits = !flush;
  try {
    // Spent: a journal left as it is no longer matches the header's key.
    Journal->Invalidate();
  } catch (...) {
  }
  if (cut > 0) {
    try {
      const int64_t size = DatabaseFile->GetSize();
      DatabaseFile->SetSize(std::max<int64_t>(size - int64_t{cut} * PageSize, FirstPagePosition));
    } catch (...) {
      // The commit is complete; the file stays longer than it needs to be.
    }
  }
  PublishSessionChanges(commit);
}

void TVldDiskPageManager::WriteJournal(const TVldCommitSet& commit, const TVldDBHeader& start) {
  Work.OldFileLength = DatabaseFile->GetSize();
  Work.OldPageLimit = std::max<int64_t>(0, (Work.OldFileLength - FirstPagePosition) / PageSize);
  const TVldSessionPageInfo& info = *commit.Info;
  // Pages the transaction allocated held nothing anyone committed: their
  // old bytes need no image.
  std::vector<int32_t> added = info.AddedPages;
  std::sort(added.begin(), added.end());
  auto isAdded = [&](int32_t pageNo) { return std::binary_search(added.begin(), added.end(), pageNo); };
  std::vector<int32_t> wanted;
  wanted.reserve(commit.Pages.size() + commit.Spilled.size() + 3 * info.RemovedPages.size());
  for (const TVldPage* page : commit.Pages) {
    if (!isAdded(page->PageNo)) wanted.push_back(page->PageNo);
  }
  for (const auto& [pageNo, spilled] : commit.Spilled) {
    if (!isAdded(pageNo)) wanted.push_back(pageNo);
  }
  // Released pages that the cut after the commit takes away are never
  // written (InternalRemovePages): nothing to put back.
  int32_t endAfterCut = -1;
  if (FreeSpace && !info.RemovedPages.empty()) {
    std::vector<int32_t> removed = info.RemovedPages;
    std::sort(removed.begin(), removed.end());
    endAfterCut = FreeSpace->PageCountAfterFreeing(removed);
  }
  std::vector<int32_t> released;
  for (int32_t pageNo : info.RemovedPages) {
    if (!isAdded(pageNo) && (endAfterCut < 0 || pageNo < endAfterCut)) {
      wanted.push_back(pageNo);
      released.push_back(pageNo);
    }
    if (FreeSpace) FreeSpace->GetMapPagesOf(pageNo, wanted);
  }
  std::erase_if(wanted, [&](int32_t pageNo) { return pageNo < 0 || pageNo >= Work.OldPageLimit; });
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::sort(released.begin(), released.end());
  // The released pages' bytes are kept for their marks up to the size of
  // a run of writes; the others get the mark alone.
  const size_t keepLimit = static_cast<size_t>(std::clamp(CacheCapacity / 8, kHeldRunMinPages, kHeldRunMaxPages));
  if (!released.empty())
    Work.ReleasedImages.reserve(std::min(released.size(), keepLimit) * static_cast<size_t>(PageSize));
  auto keepReleased = [&](int32_t pageNo, const uint8_t* image) {
    if (Work.ReleasedKept.size() >= keepLimit || !std::binary_search(released.begin(), released.end(), pageNo)) return;
    Work.ReleasedKept.push_back(pageNo);
    Work.ReleasedImages.insert(Work.ReleasedImages.end(), image, image + PageSize);
  };

  TVldJournalHeader header;
  header.PageSize = PageSize;
  header.BasePosition = HeaderPosition;
  header.Key = start.JournalKey;
  header.CommitCounter = start.CommitCounter;
  header.OldFileLength = Work.OldFileLength;
  start.Store(header.DBHeader.data());
  Journal->Begin(header, Work.Durable);
  // Old bytes of nearby pages come in one read of the stretch of the file
  // they lie in (the pages a DELETE gives back lie mostly side by side, an
  // UPDATE's record pages between the pages of the table's indexes), at
  // most kJournalReadRun pages long, straight into the journal's records;
  // the few pages between them that the commit leaves alone are read along
  // into one page of scratch: a call to the file costs more than the copy
  // of a few pages.
  std::array<uint8_t*, kJournalReadRun> images;
  std::array<uint8_t*, kJournalReadRun> parts;
  for (size_t i = 0; i < wanted.size();) {
    size_t count = 1;
    while (i + count < wanted.size() && wanted[i + count] - wanted[i] < int32_t(kJournalReadRun) &&
           wanted[i + count] - wanted[i + count - 1] - 1 <= kJournalBridgedGap)
      ++count;
    if (count == 1) {
      uint8_t* image = Journal->AddRecord(wanted[i]);
      if (!CopyKeptImage(wanted[i], image))
        DatabaseFile->ReadBuffer(image, PageSize, GetPageOffset(wanted[i]), err::JournalRead);
      keepReleased(wanted[i], image);
    } else {
      Journal->AddRecords(&wanted[i], count, images.data());
      const int32_t span = wanted[i + count - 1] - wanted[i] + 1;
      if (span > int32_t(count) && SkippedPage.size() != static_cast<size_t>(PageSize)) SkippedPage.assign(PageSize, 0);
      for (int32_t k = 0, at = 0; at < span; ++at)
        parts[size_t(at)] = wanted[i + size_t(k)] == wanted[i] + at ? images[size_t(k++)] : SkippedPage.data();
      if (!DatabaseFile->ReadBuffers(parts.data(), span, PageSize, GetPageOffset(wanted[i]))) {
        // Page by page, with the retries and the error of a single read.
        for (size_t k = 0; k < count; ++k)
          DatabaseFile->ReadBuffer(images[k], PageSize, GetPageOffset(wanted[i + k]), err::JournalRead);
      }
      for (size_t k = 0; k < count; ++k) keepReleased(wanted[i + k], images[k]);
    }
    i += count;
  }
  Journal->WriteRecords();
  Work.Covered.resize(wanted.size() + added.size());
  std::merge(wanted.begin(), wanted.end(), added.begin(), added.end(), Work.Covered.begin());
}

void TVldDiskPageManager::KeepReadImage(int32_t pageNo, const uint8_t* bytes) {
  if (MultiUser) return;
  if (KeptImagePageSize != PageSize || !KeptImageBytes) {
    KeptImages.assign(kSmallChangePages, TKeptImage{});
    KeptImageBytes.reset(new uint8_t[kSmallChangePages * PageSize]);
    KeptImagePageSize = PageSize;
    NextKeptImage = 0;
  }
  size_t slot = 0;
  while (slot < KeptImages.size() && KeptImages[slot].PageNo != pageNo) ++slot;
  if (slot == KeptImages.size()) {
    slot = NextKeptImage;
    NextKeptImage = (NextKeptImage + 1) % KeptImages.size();
  }
  KeptImages[slot] = {pageNo, DatabaseFile->GetChangeCount()};
  std::memcpy(KeptImageBytes.get() + slot * PageSize, bytes, PageSize);
}

bool TVldDiskPageManager::CopyKeptImage(int32_t pageNo, uint8_t* out) const {
  if (MultiUser || KeptImagePageSize != PageSize || !KeptImageBytes) return false;
  const uint64_t changes = DatabaseFile->GetChangeCount();
  for (size_t slot = 0; slot < KeptImages.size(); ++slot) {
    if (KeptImages[slot].PageNo != pageNo || KeptImages[slot].FileChanges != changes) continue;
    std::memcpy(out, KeptImageBytes.get() + slot * PageSize, PageSize);
    return true;
  }
  return false;
}

void TVldDiskPageManager::BeforePageWrite(int32_t pageNo) {
  if (!Work.PagesMayChange || pageNo < 0 || pageNo >= Work.OldPageLimit) return;
  const auto at = std::lower_bound(Work.Covered.begin(), Work.Covered.end(), pageNo);
  if (at != Work.Covered.end() && *at == pageNo) return;
  // A page the commit did not foresee writing (a map page of a free-space
  // manager that names none): its old bytes reach the journal first.
  std::vector<uint8_t> image(PageSize);
  DatabaseFile->ReadBuffer(image.data(), PageSize, GetPageOffset(pageNo), err::JournalRead);
  Journal->Append(pageNo, image.data(), Work.Durable);
  Work.Covered.insert(at, pageNo);
}

bool TVldDiskPageManager::JournalBelongsHere(const TVldJournalHeader& header, const TVldDBHeader& found,
                                             const std::vector<int32_t>& pageNos) {
  if (header.Key == 0 || header.Key != found.JournalKey || header.CommitCounter != found.CommitCounter ||
      header.PageSize != PageSize || header.BasePosition != HeaderPosition) {
    return false;
  }
  TVldDBHeader before;
  before.Load(header.DBHeader.data());
  if (std::memcmp(before.Signature.data(), VldDatabaseSignature, VldDatabaseSignatureLength) != 0 ||
      before.HeaderSize != found.HeaderSize || before.PageSize != PageSize || before.PageCount < 0) {
    return false;
  }
  // The old length is where the file is cut back to: it holds the prologue
  // and no more than the file or the old header's pages reach.
  const int64_t counted = FirstPagePosition + int64_t{before.PageCount} * PageSize;
  if (header.OldFileLength < FirstPagePosition ||
      header.OldFileLength > std::max(DatabaseFile->GetSize(), counted)) {
    return false;
  }
  for (int32_t pageNo : pageNos) {
    if (GetPageOffset(pageNo) + PageSize > header.OldFileLength) return false;
  }
  return true;
}

TVldDiskPageManager::TResolution TVldDiskPageManager::ResolveInterruptedCommit() {
  if (Resolving || !Journal) return TResolution::Clean;
  FileScope scope(*this);
  struct ResolvingScope {
    bool& Flag;
    explicit ResolvingScope(bool& flag) : Flag(flag) { Flag = true; }
    ~ResolvingScope() { Flag = false; }
  } resolving{Resolving};
  uint8_t raw[TVldDBHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderRead);
  TVldDBHeader found;
  found.Load(raw);

  TVldJournalHeader header;
  std::vector<int32_t> pageNos;
  const TVldCommitJournal::TReadResult read = Journal->Read(header, pageNos);
  if (read == TVldCommitJournal::TReadResult::Whole && header.Active && JournalBelongsHere(header, found, pageNos)) {
    if (GetReadOnly()) {
      Journal->Close();
      throw EVldException(err::CannotUndoReadOnly,
                          "Cannot undo the interrupted commit of database file %s: the file is open for reading "
                          "only",
                          {DatabaseFile->GetFileName()});
    }
    RollBack(header, pageNos);
    return TResolution::RolledBack;
  }
  // Not active, spent, damaged or of another file: nothing of it is played
  // back. Emptied while the file is consistent, so that it can never come
  // to belong to it; kept as evidence while the file needs repair.
  if (found.State == 2 && read != TVldCommitJournal::TReadResult::Missing && !GetReadOnly()) {
    Journal->Invalidate();
  } else {
    Journal->Close();
  }
  if (found.State == 2) return TResolution::Clean;
  NeedsRepair = true;
  return TResolution::NeedsRepair;
}

void TVldDiskPageManager::WriteUndoneHeader(const TVldJournalHeader& header) {
  TVldDBHeader before;
  before.Load(header.DBHeader.data());
  // A new key: should emptying the journal fail, what is left of it no
  // longer belongs to the file and is never played back again. Derived
  // from the commit's: the list of a committer that died tells by it that
  // its commit was undone.
  before.JournalKey = TVldCommitJournal::KeyAfterUndo(header.Key);
  uint8_t raw[TVldDBHeader::Size];
  before.Store(raw);
  DatabaseFile->WriteBuffer(raw, TVldDBHeader::Size, HeaderPosition, err::DatabaseHeaderWrite);
  DBHeader = before;
  NeedsRepair = before.State != 2;
}

void TVldDiskPageManager::RollBack(const TVldJournalHeader& header, const std::vector<int32_t>& pageNos) {
  std::vector<uint8_t> image(PageSize);
  for (size_t i = 0; i < pageNos.size(); ++i) {
    if (!Journal->ReadRecordImage(static_cast<int32_t>(i), image.data())) {
      throw EVldException(err::JournalDamaged, "The journal %s of the database changed while it was read",
                          {Journal->GetFileName()});
    }
    DatabaseFile->WriteBuffer(image.data(), PageSize, GetPageOffset(pageNos[i]), err::PageWrite);
  }
  WriteUndoneHeader(header);
  DatabaseFile->SetSize(header.OldFileLength);
  // The file as it was must be on the disk before the journal that can
  // bring it back goes.
  DatabaseFile->FlushFileBuffers();
  Journal->Invalidate();
  // This process may hold the overwritten versions.
  for (int32_t pageNo : pageNos) {
    TVldPage* cached = SharedCache->Find(pageNo);
    if (cached == nullptr) continue;
    if (cached->UseCount > 0) {
      cached->Stale = true;
    } else {
      SharedCache->Delete(pageNo);
      delete cached;
    }
  }
  if (FreeSpace) FreeSpace->ForgetKeptPages();
}

void TVldDiskPageManager::MarkRepaired() {
  FileScope scope(*this);
  const THeaderHold headerHold = HoldDBHeader(err::HeaderLockForCommit);
  LoadDBHeader();
  DBHeader.State = 2;
  DBHeader.JournalKey = NewJournalKey();
  SaveDBHeader(false);
  DatabaseFile->FlushFileBuffers();
  NeedsRepair = false;
}

}  // namespace valdrin
