#pragma once
// The record store of a table in a database file: records live in fixed-size
// slots of record pages (type 10, see vldsmallrecordpage.h), in storage order
// by page number and then slot. The table's record-page index lists every
// record page with its record count, so a page with a free slot is found,
// record pages are walked in order and record numbers are converted without
// reading the pages.
//
// Stored pieces: the index's root page number (int32) in the table's
// metadata; the change counter and the record count (two int32, the count's
// low half only) in the table's most-updated block. Since only 32 bits of the
// count are kept, a table refuses a record that would take it past
// 2147483647 records rather than store a count that reads back wrong.
//
// AddRecord answers false on any failure, as its callers expect; the
// failure's code and message stay readable through GetLastError, and the
// page changes of the failed row are taken back (its slot freed again, a
// page added for it removed), so nothing half-written stays in the session.
//
// No lock of its own: the disk table calls it inside the table's critical
// section and under the table lock of the operation; the page cache
// serialises page access.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldsmallrecordpage.h"

namespace valdrin {

class TVldBaseFieldManager;
class TVldBTreeRecordPageIndex;
class TVldPage;
class TVldPageManager;
class TVldStream;

// What the record manager needs of the table that owns it and of its
// database; the disk table data (vlddisktabledata.h) answers it.
class TVldRecordPageOwner {
public:
  virtual ~TVldRecordPageOwner() = default;
  // The table's object number, written into the owner field of its pages.
  virtual int32_t GetTableObjectID() const = 0;
  // The database's switch that suppresses database header errors.
  virtual bool GetSuppressDBHeaderErrors() const = 0;
  // The version number of the database file's header.
  virtual double GetFileVersion() const = 0;
  // Whether the free-space map marks the page as in use.
  virtual bool IsPageInUse(int32_t PageNo) = 0;
};

class TVldDiskRecordManager : public TVldBaseRecordManager {
public:
  // The code of the refusal of a record past the countable maximum.
  static constexpr int32_t TableFullCode = err::TableFull;
  static constexpr int64_t MaxRecordCount = 2147483647;

  TVldDiskRecordManager(TVldPageManager* PageManager, TVldRecordPageOwner* Owner, TVldBaseFieldManager* FieldManager);
  ~TVldDiskRecordManager() override;

  // 20174 when not even one disk record fits a page.
  void Init(int32_t MemoryRecordSize, int32_t DiskRecordSize, int32_t FieldCount);

  // Change counter, then record count, 8 bytes at Offset (advanced). A
  // block that does not fit BufferSize raises 10008.
  void LoadMostUpdated(const uint8_t* Buffer, int32_t BufferSize, int32_t& Offset);
  void SaveMostUpdated(uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) const;
  static constexpr int32_t MostUpdatedSize = 8;
  // The index's root page number; a short stream raises 10146.
  void LoadMetadata(TVldStream& Stream);
  void SaveMetadata(TVldStream& Stream) const;
  // An empty index under the engine's own session.
  void CreateRecordPageIndex();

  void Empty(int32_t Session) override;
  bool AddRecord(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID) override;
  bool UpdateRecord(int32_t Session, const void* RecordBuffer, const TVldPageItemID& RecordID) override;
  bool DeleteRecord(int32_t Session, TVldPageItemID& RecordID) override;
  // DeleteRecord for each of Count records, a page at a time: each page
  // is pinned, and its count in the page index set, once. The number
  // deleted; short of Count when a record is gone already (the rest of
  // its page and the pages after it keep theirs).
  size_t DeleteRecords(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count);
  // Reads the records RecordIDs into Buffers (memory form, as
  // GetRecordBuffer's grmCurrent reads one), each page once for the
  // records next to each other on it; answers how many were read before
  // the first that is not there.
  size_t ReadRecords(int32_t Session, const TVldPageItemID* RecordIDs, size_t Count, void* const* Buffers);
  // Whether a record page holds the record (nothing is read out of it).
  bool HoldsRecord(int32_t Session, const TVldPageItemID& RecordID);
  void GetRecordBuffer(int32_t Session, TVldNavigationInfo& NavigationInfo) override;
  // Reads the records of a page in one go while the page stays pinned.
  void WalkRecords(int32_t Session, TVldNavigationInfo& NavigationInfo, const std::function<bool()>& Visit) override;
  int CompareRecordID(const TVldPageItemID& ID1, const TVldPageItemID& ID2) override;
  // Once the counter has gone to or come from the table's stored block:
  // only then does a rollback or another process's change reach it.
  bool GetChangeStamp(int64_t& Epoch, int32_t& Counter) const override {
    Epoch = StampEpoch;
    Counter = ChangeCounter;
    return CounterFromStore;
  }
  int64_t GetApproximateRecNo(int32_t Session, const TVldPageItemID& RecordID) override;

  // 1-based record numbers in storage order.
  void SetRecNo(int32_t Session, TVldPageItemID& RecordID, int64_t RecNo);
  void GetRecNo(int32_t Session, const TVldPageItemID& RecordID, int64_t& RecNo);

  // Empty, then the index itself goes.
  void Delete(int32_t Session);
  // A new index from a walk over every page of the file; the record count
  // follows it, the change counter stays.
  void RebuildRecordPageIndex(int32_t Session);
  // 20292 when the index and the record count disagree.
  void ValidateRecordPageIndex(int32_t Session);
  bool IsRecordPageValid(const TVldPage& Page) const;

  struct TLastError {
    int32_t Code = 0;  // 0: the last AddRecord succeeded
    std::string Message;
  };
  const TLastError& GetLastError() const { return LastError; }

  // The rows a session appends one after another in a run (one statement's
  // rows) go to a record page held pinned between them, while nothing else
  // reaches the table through this manager: the page is not fetched again
  // for each, and the page index learns their number once, when the page
  // is let go (settled). Every other change, count or page-index read
  // settles first, and so do the table's apply, cancel and commit. Only a
  // page the session changed already is held: it is the session's own
  // copy, which no other session reads. False when another session's run
  // is open (the rows then go one by one).
  bool BeginAppendRun(int32_t Session);
  // Ends the run begun with BeginAppendRun (true): the held page is
  // settled (an error passes on; the count is settled again by the next
  // change or the commit).
  void EndAppendRun(int32_t Session);
  // The held page let go and its rows counted in the page index.
  void SettleHeldPage();
  // The held page of Session let go, its uncounted rows forgotten: the
  // session's changed pages are being thrown away.
  void DropHeldPage(int32_t Session);
  // The table's pages were put back as they were earlier: the offer and
  // every view cached by the change stamp are forgotten.
  void ForgetCachedPages() { ForgetOffer(); }
  // Rows on the held page that the page index does not count yet.
  int32_t GetUncountedRows() const { return Held.Pending; }

  int32_t GetRecordsPerPage() const { return RecordsPerPage; }
  int32_t GetDiskRecordSize() const { return DiskRecordSize; }
  TVldBTreeRecordPageIndex& GetRecordPageIndex() { return *RecordPageIndex; }

private:
  void AddRecordToPage(int32_t Session, const void* RecordBuffer, TVldPageItemID& RecordID);
  // The row onto the held page: false (nothing changed) when it is full.
  bool AddToHeldPage(const void* RecordBuffer, TVldPageItemID& RecordID);
  // Navigation steps; each fills the request's result.
  void FirstStep(int32_t Session, TVldNavigationInfo& Info);
  void LastStep(int32_t Session, TVldNavigationInfo& Info);
  void EndStep(int32_t Session, TVldNavigationInfo& Info, bool First);
  void NextStep(int32_t Session, TVldNavigationInfo& Info);
  void PriorStep(int32_t Session, TVldNavigationInfo& Info);
  void CurrentStep(int32_t Session, TVldNavigationInfo& Info);
  // Positions the request on ID and fills its buffer from the scratch
  // buffer, which holds that record's disk form.
  // Info lands on ID; its buffer gets the memory form of the disk record at
  // Disk (the scratch disk record when none is given).
  void Found(TVldNavigationInfo& Info, const TVldPageItemID& ID, const uint8_t* Disk = nullptr);

  // The page the last row went to and where the index lists it, taken
  // again by the next row of the same session while the table's counter
  // says nothing changed since (the counter grows with every change and
  // comes back from the file when another process changed the table).
  // Changes that leave the counter as it is forget it.
  struct TLastOffer {
    bool Valid = false;
    int32_t Session = -1;
    int32_t Counter = 0;
    int32_t RootPageNo = -1;
    int32_t PageNo = -1;
    int32_t LeafPageNo = -1;
    int32_t Position = -1;
  } LastOffer;
  // Also moves the epoch of GetChangeStamp: whatever forgets the offer
  // (a counter read back with another value, a new store) breaks every
  // other cached view of the table as well.
  void ForgetOffer() {
    LastOffer.Valid = false;
    ++StampEpoch;
  }
  int64_t StampEpoch = 0;

  // The page of the open run (BeginAppendRun) held pinned, with the rows
  // put on it since the page index last counted them, and where that
  // index lists it. Valid for the next row while the change counter is
  // the one the last row left.
  struct THeldPage {
    TVldPage* Page = nullptr;  // pinned while set
    int32_t Session = -1;
    int32_t Counter = 0;
    int32_t RootPageNo = -1;
    int32_t PageNo = -1;
    int32_t LeafPageNo = -1;
    int32_t Position = -1;
    int32_t Pending = 0;
    // Every slot before it is used.
    int32_t NextSlot = 0;
  } Held;
  // The held page's record view.
  std::optional<TVldSmallRecordPage> HeldView;
  int32_t RunSession = -1;
  int32_t RunDepth = 0;
  // Rows added in the open run.
  int64_t RunRows = 0;
  void ReleaseHeldPin();
  mutable bool CounterFromStore = false;

  std::unique_ptr<TVldBTreeRecordPageIndex> RecordPageIndex;
  TVldPageManager* PageManager;        // not owned
  TVldBaseFieldManager* FieldManager;  // not owned
  TVldRecordPageOwner* Owner;          // not owned
  int32_t RecordsPerPage = 0;
  int32_t DiskRecordSize = 0;
  std::vector<uint8_t> DiskRecordBuffer;
  // The record pages a forward step reads ahead (NextStep), kept to reuse
  // its memory.
  std::vector<int32_t> ReadAheadPages;
  TLastError LastError;
};

}  // namespace valdrin
