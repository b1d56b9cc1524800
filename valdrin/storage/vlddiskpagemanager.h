#pragma once
// The page manager of a database file: the file's prologue (database header,
// crypto header, locked-bytes area, last object number), page offsets, page
// encryption with a CRC check, page change counters, the state byte that
// marks an interrupted commit, the byte-range locks on the prologue and
// database-wide object numbers. Layout: docs/formats/valdrin-database-file.md.
//
// One manager serves every session of one process that opens the file.
// Locks: the header lock (locked-bytes byte 4) guards every change of the
// header, the free-space maps and every commit between processes; within the
// process it is re-entrant through a depth count shared by all sessions,
// since byte-range locks belong to the file handle. Callers serialise calls
// (database data, then table data, then this manager's critical section).
// Waits for lock bytes use TryUsingTimeOut with 4,500 tries 20 ms apart.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "valdrin/foundation/vldsecurity.h"
#include "valdrin/storage/vlddatabasefile.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

class TVldDiskPageManager;

// The 76-byte database header.
struct TVldDBHeader {
  static constexpr int Size = 76;
  std::array<uint8_t, 16> Signature{};
  int16_t HeaderSize = 76;
  double Version = 5.18;
  uint16_t PageSize = 0;
  uint16_t PagesPerExtent = 0;
  int32_t PageCount = 0;
  int32_t LastUsedPageNo = -1;
  int32_t CommitCounter = 0;
  uint8_t State = 2;      // 2 consistent, 1 a commit is being written
  uint8_t Encrypted = 0;  // nonzero: pages are encrypted

  void Store(uint8_t* out) const;
  void Load(const uint8_t* in);
};

// The 280-byte crypto header.
struct TVldCryptoHeader {
  static constexpr int Size = 280;
  int16_t HeaderSize = 280;
  uint8_t CryptoAlgorithm = 0;
  std::array<uint8_t, 256> CheckBlock{};  // encrypted
  uint32_t CheckBlockCRC = 0;             // of the block before encryption

  void Store(uint8_t* out) const;
  void Load(const uint8_t* in);
};

// The 20-byte locked-bytes area: only its size is stored; locks on its bytes
// are what matters.
struct TVldLockedBytes {
  static constexpr int Size = 20;
  static constexpr int TablesLockOffset = 3;
  static constexpr int HeaderLockOffset = 4;
  int16_t AreaSize = 20;
};

// What the disk page manager asks of the free-space maps: page numbers for
// new pages, release of numbers, and which numbers are map pages (never
// encrypted, never served through the cache). The manager owns one while the
// file is open.
class TVldDiskFreeSpace {
public:
  virtual ~TVldDiskFreeSpace() = default;
  virtual int32_t GetPage() = 0;
  virtual void FreePage(int32_t pageNo) = 0;
  virtual bool IsPagePfsOrEam(int32_t pageNo) const = 0;
};

using TVldDiskFreeSpaceFactory = std::function<std::unique_ptr<TVldDiskFreeSpace>(TVldDiskPageManager&)>;

class TVldDiskPageManager : public TVldPageManager {
public:
  TVldDiskPageManager();
  // A cache of exactly cacheCapacity pages (tests, benchmarks).
  explicit TVldDiskPageManager(int32_t cacheCapacity);
  ~TVldDiskPageManager() override;

  // How the free-space maps are made when a file is opened or created. The
  // default hands out the page after the last used one and grows the file.
  void SetFreeSpaceFactory(TVldDiskFreeSpaceFactory factory) { FreeSpaceFactory = std::move(factory); }
  TVldDiskFreeSpace* GetFreeSpaceManager() const { return FreeSpace.get(); }

  // A new file (an existing one is replaced) with no pages. 10461 when open.
  void CreateAndOpenDatabase(const std::string& fileName, const TVldPassword& password, uint16_t pageSize,
                             uint16_t pagesPerExtent);
  // Opens an existing file. needsRepair: an interrupted commit or a version
  // below 2.99. A file that cannot be written is opened read-only in
  // single-user mode. 10462 when open, 10470 wrong signature, 30445 wrong
  // password, 20237 a prologue that does not fit together, 20230 locked.
  void OpenDatabase(const std::string& fileName, const TVldPassword& password, bool& multiUser, bool exclusive,
                    bool& needsRepair, bool& readOnly);
  void CloseDatabase();

  void LoadDBHeader();
  // checkExternalChange: in design mode, refuse (20196) when another
  // program committed since the header was read.
  void SaveDBHeader(bool checkExternalChange);
  void LoadCryptoHeader();
  void SaveCryptoHeader();
  void LoadLockedBytes();
  void SaveLockedBytes();

  const TVldDBHeader& GetDbHeader() const { return DBHeader; }
  TVldDBHeader& GetDbHeaderImage() { return DBHeader; }
  const TVldCryptoHeader& GetCryptoHeader() const { return CryptoHeader; }
  const TVldPassword& GetPassword() const { return Password; }
  bool GetEncrypted() const { return DBHeader.Encrypted != 0; }
  bool GetIsOpened() const { return DatabaseFile->GetOpened(); }
  bool GetExclusive() const { return Exclusive; }
  bool GetReadOnly() const { return DatabaseFile->GetAccessMode() == amReadOnly; }
  TVldDatabaseFile& GetDatabaseFile() { return *DatabaseFile; }
  int64_t GetFirstPagePosition() const { return FirstPagePosition; }
  int64_t GetHeaderPosition() const { return HeaderPosition; }

  void SetDesignMode(bool value) { DesignMode = value; }
  bool GetDesignMode() const { return DesignMode; }

  // 10471 for a page number that names no page position.
  int64_t GetPageOffset(int32_t pageNo) const;

  int32_t GetPageCount() override;
  TVldPage* GetPage(int32_t session, int32_t pageNo, bool synchronize, uint16_t pageType) override;
  void RemovePage(int32_t session, int32_t pageNo) override;
  void InternalAddPage(TVldPage* page) override;
  void InternalRemovePage(int32_t pageNo) override;
  bool InternalReadPage(TVldPage* page) override;
  void InternalWritePage(TVldPage* page) override;
  void ApplyChanges(int32_t session) override;
  void SynchronizePage(TVldPage* page) override;

  // The stored change counter; 0x7FFFFFFF when it cannot be read or outside
  // multi-user mode.
  int32_t InternalReadPageState(int32_t pageNo);
  void InternalWritePageState(int32_t pageNo, int32_t value);

  // Bytes inside a page straight from or to the file.
  void ReadPageRegion(void* buffer, int32_t pageNo, int32_t count, int32_t offset);
  void WritePageRegion(const void* buffer, int32_t pageNo, int32_t count, int32_t offset);

  bool LockPageByte(int32_t pageNo, int32_t offset);
  bool UnlockPageByte(int32_t pageNo, int32_t offset);
  bool IsPageByteLocked(int32_t pageNo, int32_t offset);
  bool IsPageRegionLocked(int32_t pageNo, int32_t offset, int32_t count);

  bool LockTables();
  bool UnlockTables();
  bool LockDBHeader();
  bool UnlockDBHeader();
  bool LockLastObjectID();
  bool UnlockLastObjectID();
  int32_t GetHeaderLockDepth() const { return HeaderLockDepth; }

  // A new database-wide object number. On a read-only file nothing is
  // stored; the number comes from a counter of this process that starts
  // above the stored value, so it never repeats within the process.
  int32_t GetNextObjectID();
  void InitObjectID();

  void ExtendFile(int32_t pageCount);
  void TruncateFile(int32_t pageCount);
  void TruncateDatabase();

  static bool IsFileReadOnly(const std::string& fileName, bool& multiUser);

protected:
  // Brackets a file operation in design mode, where no handle stays open
  // between operations.
  class FileScope {
  public:
    explicit FileScope(TVldDiskPageManager& manager);
    ~FileScope();
    FileScope(const FileScope&) = delete;
    FileScope& operator=(const FileScope&) = delete;

  private:
    TVldDiskPageManager& Manager;
  };

  void InitHeaders();
  bool IsMapPage(int32_t pageNo) const;
  void CheckOpenedFor(int32_t code) const;

  std::unique_ptr<TVldDiskFreeSpace> FreeSpace;
  TVldDiskFreeSpaceFactory FreeSpaceFactory;
  std::unique_ptr<TVldDatabaseFile> DatabaseFile;
  TVldDBHeader DBHeader;
  TVldCryptoHeader CryptoHeader;
  TVldPassword Password;
  TVldLockedBytes LockedBytes;
  int32_t HeaderLockDepth = 0;
  int64_t HeaderLockPosition = -1;  // the byte the current header lock holds
  bool Exclusive = false;
  bool DesignMode = false;
  int64_t HeaderPosition = 0;
  int64_t CryptoHeaderPosition = 76;
  int64_t LockedBytesPosition = 356;
  int64_t LastObjectIDPosition = 376;
  int64_t FirstPagePosition = 380;
};

}  // namespace valdrin
