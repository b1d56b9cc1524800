#pragma once
// Internal files: small byte streams of the engine kept inside the database
// file as chains of pages of one page type (the system directory, the table
// list, the sessions file, and per table its metadata, most-updated and
// locks files).
//
// The first page's data area starts with a 10-byte header: header size (1
// byte, 10), stored size (int32: bytes kept in the chain, after
// compression), uncompressed size (int32), compression algorithm (1 byte).
// The stream follows it and continues at the start of the data area of each
// next page; pages are linked through the page header's next-page field,
// the last one holding -1. Stream position p lies on page (p + 10) div D of
// the chain at data offset (p + 10) mod D (D = page data size).
//
// A transacted file goes through the page cache on behalf of a session, so
// its changes appear at that session's commit, and may be compressed. A
// direct-access file is read and written in place in the file, bypassing
// cache and transactions; its bytes are byte-range lock targets shared by
// every process, and byte 0 of its first page is its file lock.
//
// Everything read from the file is checked before use: the header size
// byte, sizes, and every chain link (a link below -1, a chain that comes
// back on itself or ends before the size is reached raise 20237 "Invalid
// database format"; a link that leaves the file finds no page of the
// expected type).

#include <cstdint>
#include <vector>

#include "valdrin/storage/vldlockmanager.h"

namespace valdrin {

class TVldPage;
class TVldPageManager;

inline constexpr int32_t VldInternalFileHeaderSize = 10;

// Pages needed by a stream of Size bytes with page data size DataSize.
int32_t GetPageCountForDataSize(int64_t Size, int32_t DataSize);

// Direct page access of the database file: regions of pages read and
// written straight in the file, and byte-range locks on page bytes. The disk
// page manager answers these. Offsets count from the start of the page
// (header included).
class TVldDirectPageAccess {
public:
  virtual ~TVldDirectPageAccess() = default;
  virtual TVldPageManager& GetDirectPageManager() = 0;
  virtual void ReadPageRegion(void* Buffer, int32_t PageNo, int32_t Count, int32_t Offset) = 0;
  virtual void WritePageRegion(const void* Buffer, int32_t PageNo, int32_t Count, int32_t Offset) = 0;
  virtual bool LockPageByte(int32_t PageNo, int32_t Offset) = 0;
  virtual bool UnlockPageByte(int32_t PageNo, int32_t Offset) = 0;
  virtual bool IsPageByteLocked(int32_t PageNo, int32_t Offset) = 0;
  virtual bool IsPageRegionLocked(int32_t PageNo, int32_t Offset, int32_t Count) = 0;
};

// --- TVldInternalDBTransactedAccessFile -------------------------------------

class TVldInternalDBTransactedAccessFile {
public:
  TVldInternalDBTransactedAccessFile(TVldPageManager& PageManager, uint16_t PageType);

  // 30383 when the file is open already.
  void CreateFile(int32_t Session);
  void OpenFile(int32_t StartPageNo) { SetStartPageNo(StartPageNo); }
  // -1 is ignored.
  void SetStartPageNo(int32_t StartPageNo);
  int32_t GetStartPageNo() const { return StartPageNo; }
  bool GetIsOpened() const { return StartPageNo != -1; }
  // Releases every page of the chain (at the session's commit) and closes.
  void DeleteFile(int32_t Session, int32_t StartPageNo);
  // The page number Index links after the first page.
  int32_t GoToPage(int32_t Session, int32_t Index);

  // Loaded: the first page was just read from the file, so another process
  // may have changed the stream.
  void GetFileSize(int32_t Session, int32_t& StoredSize, int32_t& UncompressedSize, uint8_t& Compression,
                   bool& Loaded, bool Synchronize);
  int32_t GetSize(int32_t Session);
  // Grows or shortens the chain to hold StoredSize bytes and writes the
  // header. Pages cut off the chain are released.
  void SetFileSize(int32_t Session, int32_t StoredSize, uint8_t Compression, int32_t UncompressedSize);
  // The first Size bytes of the stream: 30387 when the stream is shorter,
  // 30388 when the chain ends early, 20189 when it does not decompress.
  void ReadFile(int32_t Session, void* Buffer, int32_t Size, bool Synchronize);
  // Replaces the stream by Size bytes, compressed with Compression at Level
  // (acaNone stores them as they are); 20187 when compression fails.
  void WriteFile(int32_t Session, const void* Buffer, int32_t Level, uint8_t Compression, int32_t Size);

private:
  void CheckOpened(const char* Operation) const;
  void ReadHeader(const TVldPage& Page, int32_t& StoredSize, int32_t& UncompressedSize, uint8_t& Compression) const;

  TVldPageManager& PageManager;
  int32_t StartPageNo = -1;
  uint16_t PageType;
};

// --- TVldInternalDBDirectAccessFile -------------------------------------------

class TVldInternalDBDirectAccessFile final : public TVldLockBytesFile {
public:
  TVldInternalDBDirectAccessFile(TVldDirectPageAccess& Access, uint16_t PageType);

  // Allocates the chain for Size bytes through the cache for the engine's
  // session; the pages are never encrypted and reach the file at that
  // session's next commit. 20157 when the file is open already.
  int32_t CreateFile(int32_t Size) override;
  void OpenFile(int32_t StartPageNo) override;
  void CloseFile() override;
  void DeleteFile(int32_t StartPageNo) override;
  int32_t GetStartPageNo() const override { return StartPageNo; }
  bool GetIsOpened() const { return StartPageNo != -1; }
  // The stored size, read from the file.
  int32_t GetSize() override;
  // The size the page list serves (a one-page chain serves a whole page).
  int32_t GetOpenedSize() const { return Size; }
  const std::vector<int32_t>& GetPageList() const { return PageList; }

  // 20155 when the page is not of the file's type.
  void ReadPageHeader(int32_t PageNo, uint8_t* Header, bool SkipFirstByte);
  void ReadBuffer(void* Buffer, int32_t Count, int32_t Position) override;
  // 20158 beyond the stored size.
  void WriteBuffer(const void* Buffer, int32_t Count, int32_t Position) override;
  bool LockFile() override;
  bool UnlockFile() override;
  bool LockByte(int32_t Position) override;
  bool UnlockByte(int32_t Position) override;
  bool IsByteLocked(int32_t Position) override;
  bool IsRegionLocked(int32_t Position, int32_t Count) override;

private:
  void CheckOpened(const char* Operation) const;
  // 20159 at or beyond the size.
  void InternalSeek(int64_t Position, int32_t& PageNo, int32_t& Offset) const;
  void ReadPageList();
  void Transfer(void* Read, const void* Write, int32_t Count, int32_t Position);

  TVldDirectPageAccess& Access;
  TVldPageManager& PageManager;
  int32_t StartPageNo = -1;
  uint16_t PageType;
  int32_t Size = 0;
  std::vector<int32_t> PageList;
};

}  // namespace valdrin
