#include "valdrin/storage/vlddiskpagemanager.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/crc32.h"
#include "platform/files.h"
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
    if (reload) Manager.LoadDBHeader();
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
  bool IsPagePfsOrEam(int32_t pageNo) const override { return Maps.IsPagePfsOrEam(pageNo); }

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
  CheckOpenedFor(10459);
  FileScope scope(*this);
  uint8_t raw[TVldDBHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldDBHeader::Size, HeaderPosition, 10464);
  DBHeader.Load(raw);
}

void TVldDiskPageManager::SaveDBHeader(bool checkExternalChange) {
  CheckOpenedFor(10460);
  FileScope scope(*this);
  if (DesignMode && checkExternalChange) {
    uint8_t stored[TVldDBHeader::Size] = {};
    DatabaseFile->ReadBuffer(stored, TVldDBHeader::Size, HeaderPosition, 10464);
    TVldDBHeader onDisk;
    onDisk.Load(stored);
    if (onDisk.CommitCounter != DBHeader.CommitCounter && onDisk.State == 1) {
      throw EVldException(20196, "Cannot write changes. Database file was modified by external application");
    }
  }
  uint8_t raw[TVldDBHeader::Size];
  DBHeader.Store(raw);
  DatabaseFile->WriteBuffer(raw, TVldDBHeader::Size, HeaderPosition, 10462);
}

void TVldDiskPageManager::LoadCryptoHeader() {
  CheckOpenedFor(30436);
  FileScope scope(*this);
  uint8_t raw[TVldCryptoHeader::Size] = {};
  DatabaseFile->ReadBuffer(raw, TVldCryptoHeader::Size, CryptoHeaderPosition, 30439);
  CryptoHeader.Load(raw);
}

void TVldDiskPageManager::SaveCryptoHeader() {
  CheckOpenedFor(30437);
  FileScope scope(*this);
  uint8_t raw[TVldCryptoHeader::Size];
  CryptoHeader.Store(raw);
  DatabaseFile->WriteBuffer(raw, TVldCryptoHeader::Size, CryptoHeaderPosition, 30438);
}

void TVldDiskPageManager::LoadLockedBytes() {
  CheckOpenedFor(30441);
  FileScope scope(*this);
  uint8_t raw[2] = {};
  DatabaseFile->ReadBuffer(raw, 2, LockedBytesPosition, 30442);
  LockedBytes.AreaSize = LoadInt16LE(raw);
}

void TVldDiskPageManager::SaveLockedBytes() {
  CheckOpenedFor(30443);
  FileScope scope(*this);
  uint8_t raw[TVldLockedBytes::Size] = {};
  StoreInt16LE(raw, LockedBytes.AreaSize);
  DatabaseFile->WriteBuffer(raw, TVldLockedBytes::Size, LockedBytesPosition, 30444);
}

// --- Opening and closing ------------------------------------------------------------

void TVldDiskPageManager::CreateAndOpenDatabase(const std::string& fileName, const TVldPassword& password,
                                                uint16_t pageSize, uint16_t pagesPerExtent) {
  if (DatabaseFile->GetOpened()) throw EVldException(10461, "Error - database file %s is in use.", {fileName});
  if (pageSize <= TVldDiskPageHeader::Size || pagesPerExtent == 0) throw EVldException(20237, "Invalid database format");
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
    FreeSpace = FreeSpaceFactory ? FreeSpaceFactory(*this) : std::make_unique<DiskFreeSpace>(*this);
  } catch (...) {
    FreeSpace.reset();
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
  if (DatabaseFile->GetOpened()) throw EVldException(10462, "Error - database file %s is in use.", {fileName});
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
    if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockDBHeader(); })) {
      throw EVldException(20230, "Database is locked");
    }
    {
      struct Release {
        TVldDiskPageManager& M;
        ~Release() { M.UnlockDBHeader(); }
      } release{*this};
      int64_t base = 0;
      if (!DatabaseFile->FindSignature(base)) base = 0;
      HeaderPosition = base;
      if (fileSize - base < TVldDBHeader::Size) {
        DBHeader = TVldDBHeader{};
        DBHeader.Signature.fill(0);
        const int64_t have = std::max<int64_t>(fileSize - base, 0);
        DatabaseFile->ReadBuffer(DBHeader.Signature.data(), std::min<int64_t>(have, 16), base, 10464);
      } else {
        LoadDBHeader();
      }
      needsRepair = DBHeader.State != 2 || !(DBHeader.Version >= 2.99);
    }
    if (std::memcmp(DBHeader.Signature.data(), VldDatabaseSignature, VldDatabaseSignatureLength) != 0) {
      throw EVldException(10470, "Invalid file format. Found signature: '%s', expected: '%s'",
                          {std::string(reinterpret_cast<const char*>(DBHeader.Signature.data()), 16),
                           std::string(VldDatabaseSignature)});
    }
    // Every size and count of the prologue is checked before it places
    // anything: a damaged file gives a clean error, never a wild offset.
    if (DBHeader.HeaderSize < TVldDBHeader::Size || DBHeader.PageSize <= TVldDiskPageHeader::Size ||
        DBHeader.PagesPerExtent == 0 || DBHeader.PageCount < 0 || DBHeader.LastUsedPageNo < -1 ||
        DBHeader.LastUsedPageNo >= std::max(DBHeader.PageCount, 1)) {
      throw EVldException(20237, "Invalid database format");
    }
    SetPageSizes(DBHeader.PageSize, TVldDiskPageHeader::Size);
    CryptoHeaderPosition = HeaderPosition + DBHeader.HeaderSize;
    LockedBytesPosition = CryptoHeaderPosition + TVldCryptoHeader::Size;
    if (LockedBytesPosition + TVldLockedBytes::Size + 4 > fileSize) throw EVldException(20237, "Invalid database format");
    LoadCryptoHeader();
    if (GetEncrypted()) {
      Password.CryptoAlgorithm = static_cast<TVldCryptoAlgorithm>(CryptoHeader.CryptoAlgorithm);
      std::array<uint8_t, 256> check = CryptoHeader.CheckBlock;
      VldInternalDecryptBuffer(Password.CryptoAlgorithm, check.data(), 256, Password.Password);
      if (platform::Crc32UpdateRaw(0, check.data(), 256) != CryptoHeader.CheckBlockCRC) {
        throw EVldException(30445, "Cannot open database - incorrect password");
      }
    }
    if (CryptoHeaderPosition + CryptoHeader.HeaderSize != LockedBytesPosition) {
      throw EVldException(20237, "Invalid database format");
    }
    LoadLockedBytes();
    if (LockedBytes.AreaSize <= TVldLockedBytes::HeaderLockOffset ||
        LockedBytesPosition + LockedBytes.AreaSize + 4 > fileSize) {
      throw EVldException(20237, "Invalid database format");
    }
    LastObjectIDPosition = LockedBytesPosition + LockedBytes.AreaSize;
    FirstPagePosition = LastObjectIDPosition + 4;
    FreeSpace = FreeSpaceFactory ? FreeSpaceFactory(*this) : std::make_unique<DiskFreeSpace>(*this);
  } catch (...) {
    FreeSpace.reset();
    HeaderLockDepth = 0;
    if (DatabaseFile->GetOpened()) DatabaseFile->CloseFile();
    throw;
  }
}

void TVldDiskPageManager::CloseDatabase() {
  FreeSpace.reset();
  HeaderLockDepth = 0;
  HeaderLockPosition = -1;
  if (DatabaseFile->GetOpened()) DatabaseFile->CloseFile();
}

// --- Pages ---------------------------------------------------------------------

int64_t TVldDiskPageManager::GetPageOffset(int32_t pageNo) const {
  if (pageNo < 0) throw EVldException(10471, "Invalid PageNo = %d", {int64_t{pageNo}});
  return FirstPagePosition + int64_t{pageNo} * PageSize;
}

int32_t TVldDiskPageManager::GetPageCount() {
  FileScope scope(*this);
  if (!LockDBHeader()) throw EVldException(20236, "Database is locked");
  struct Release {
    TVldDiskPageManager& M;
    ~Release() { M.UnlockDBHeader(); }
  } release{*this};
  LoadDBHeader();
  return DBHeader.PageCount;
}

TVldPage* TVldDiskPageManager::GetPage(int32_t session, int32_t pageNo, bool synchronize, uint16_t pageType) {
  if (IsMapPage(pageNo)) throw EVldException(30434, "Cannot delete PFS or EAM page. PageNo=%d", {int64_t{pageNo}});
  return TVldPageManager::GetPage(session, pageNo, synchronize, pageType);
}

void TVldDiskPageManager::RemovePage(int32_t session, int32_t pageNo) {
  if (IsMapPage(pageNo)) throw EVldException(30434, "Cannot delete PFS or EAM page. PageNo=%d", {int64_t{pageNo}});
  TVldPageManager::RemovePage(session, pageNo);
}

void TVldDiskPageManager::InternalAddPage(TVldPage* page) {
  if (FreeSpace == nullptr) throw EVldException(30399, kNotOpenedText);
  page->PageNo = FreeSpace->GetPage();
  page->AllocPageBuffer();
}

void TVldDiskPageManager::InternalRemovePage(int32_t pageNo) {
  InternalWritePageState(pageNo, VldReleasedPageState);
  if (FreeSpace != nullptr) FreeSpace->FreePage(pageNo);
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
  if (GetEncrypted() && !IsMapPage(page->PageNo)) {
    const auto cipher = static_cast<TVldCryptoAlgorithm>(page->GetCryptoAlgorithm());
    VldInternalDecryptBuffer(cipher, page->GetPageData(), PageDataSize, Password.Password);
    if (platform::Crc32UpdateRaw(0, page->GetPageData(), PageDataSize) != page->GetCRC()) {
      throw EVldException(30446, "Decrypt page error. Check CRC failed. PageNo: %d", {int64_t{page->PageNo}});
    }
  }
  page->Loaded = true;
  return true;
}

void TVldDiskPageManager::InternalWritePage(TVldPage* page) {
  FileScope scope(*this);
  int64_t counter = int64_t{page->GetChangeCounter()} + 1;
  if (counter >= 0x7FFFFFFD || counter < 0) counter = 0;
  page->SetChangeCounter(static_cast<int32_t>(counter));
  const bool encrypt = GetEncrypted() && !IsMapPage(page->PageNo) && page->Encryptable;
  if (!encrypt) {
    DatabaseFile->WriteBuffer(page->PageBuffer, PageSize, GetPageOffset(page->PageNo), 10469);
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
  DatabaseFile->WriteBuffer(page->PageBuffer, PageSize, GetPageOffset(page->PageNo), 10469);
}

void TVldDiskPageManager::SynchronizePage(TVldPage* page) {
  if (!MultiUser) return;
  const int32_t stored = InternalReadPageState(page->PageNo);
  if (stored == VldReleasedPageState || stored == page->GetChangeCounter()) return;
  if (!InternalReadPage(page)) throw EVldException(10471, "Invalid PageNo = %d", {int64_t{page->PageNo}});
}

int32_t TVldDiskPageManager::InternalReadPageState(int32_t pageNo) {
  if (!MultiUser || pageNo < 0) return VldReleasedPageState;
  try {
    FileScope scope(*this);
    uint8_t raw[4];
    if (!DatabaseFile->ReadBuffer(raw, 4, GetPageOffset(pageNo) + TVldDiskPageHeader::ChangeCounterOffset)) {
      return VldReleasedPageState;
    }
    return LoadInt32LE(raw);
  } catch (const std::exception&) {
    return VldReleasedPageState;
  }
}

void TVldDiskPageManager::InternalWritePageState(int32_t pageNo, int32_t value) {
  FileScope scope(*this);
  uint8_t raw[4];
  StoreInt32LE(raw, value);
  DatabaseFile->WriteBuffer(raw, 4, GetPageOffset(pageNo) + TVldDiskPageHeader::ChangeCounterOffset, 20198);
}

void TVldDiskPageManager::ReadPageRegion(void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
  if (offset < 0 || count < 0 || int64_t{offset} + count > PageSize) {
    throw EVldException(10476, "Error - invalid page offset = %d, page size = %d",
                        {int64_t{offset} + count, int64_t{PageSize}});
  }
  FileScope scope(*this);
  DatabaseFile->ReadBuffer(buffer, count, GetPageOffset(pageNo) + offset, 10474);
}

void TVldDiskPageManager::WritePageRegion(const void* buffer, int32_t pageNo, int32_t count, int32_t offset) {
  if (offset < 0 || count < 0 || int64_t{offset} + count > PageSize) {
    throw EVldException(10477, "Error - invalid page offset = %d, page size = %d",
                        {int64_t{offset} + count, int64_t{PageSize}});
  }
  FileScope scope(*this);
  DatabaseFile->WriteBuffer(buffer, count, GetPageOffset(pageNo) + offset, 10475);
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
  return true;
}

bool TVldDiskPageManager::UnlockDBHeader() {
  if (HeaderLockDepth <= 0) return false;
  if (--HeaderLockDepth > 0) return true;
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
  CheckOpenedFor(30399);
  FileScope scope(*this);
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockLastObjectID(); })) {
    throw EVldException(30401, "Cannot get NextObjectID. File area is Locked.");
  }
  struct Release {
    TVldDiskPageManager& M;
    ~Release() { M.UnlockLastObjectID(); }
  } release{*this};
  uint8_t raw[4];
  DatabaseFile->ReadBuffer(raw, 4, LastObjectIDPosition, 30400);
  const int32_t last = LoadInt32LE(raw);
  if (last == INT32_MAX) throw EVldException(20237, "Invalid database format");
  const int32_t next = last + 1;
  if (GetReadOnly()) return NextReadOnlyObjectID(next);
  StoreInt32LE(raw, next);
  DatabaseFile->WriteBuffer(raw, 4, LastObjectIDPosition, 30404);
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
  DatabaseFile->WriteBuffer(zero, 4, LastObjectIDPosition, 30406);
}

// --- File size --------------------------------------------------------------------

void TVldDiskPageManager::ExtendFile(int32_t pageCount) {
  if (pageCount <= 0) return;
  FileScope scope(*this);
  const int64_t size = DatabaseFile->GetSize();
  DatabaseFile->SetSize(size + int64_t{pageCount} * PageSize);
  DBHeader.PageCount += pageCount;
}

void TVldDiskPageManager::TruncateFile(int32_t pageCount) {
  if (pageCount <= 0 || pageCount > DBHeader.PageCount) return;
  FileScope scope(*this);
  DBHeader.PageCount -= pageCount;
  const int64_t size = DatabaseFile->GetSize();
  DatabaseFile->SetSize(std::max<int64_t>(size - int64_t{pageCount} * PageSize, FirstPagePosition));
  SaveDBHeader(false);
}

void TVldDiskPageManager::TruncateDatabase() {
  const int32_t surplus = DBHeader.PageCount - 1 - DBHeader.LastUsedPageNo;
  if (surplus > 0) TruncateFile(surplus);
}

// --- Commit -------------------------------------------------------------------------

void TVldDiskPageManager::ApplyChanges(int32_t session) {
  if (!HasUncommittedChanges(session)) return;
  FileScope scope(*this);
  if (!TryUsingTimeOut(VldLockByteTries, VldLockBytePauseMs, [this] { return LockDBHeader(); })) {
    throw EVldException(20213, "Database is locked");
  }
  struct Release {
    TVldDiskPageManager& M;
    ~Release() { M.UnlockDBHeader(); }
  } release{*this};
  LoadDBHeader();
  DBHeader.State = 1;
  SaveDBHeader(true);
  TVldPageManager::ApplyChanges(session);
  // The maps may have changed the header while pages were released.
  LoadDBHeader();
  ++DBHeader.CommitCounter;
  DBHeader.State = 2;
  SaveDBHeader(false);
}

}  // namespace valdrin
