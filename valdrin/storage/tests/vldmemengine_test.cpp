// The in-memory engine: record slots with their numbering after deletes,
// the memory page manager and its stream form, and the table stream with
// its header, its inline BLOBs and what damaged streams give.

#include "valdrin/storage/vldmemengine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {
namespace {

using testing::CodeOf;
using testing::TTestCursor;
using testing::TTestSession;

// Callers pass data() of the returned temporary straight into a call. The vector lives only to the
// end of that full expression, so the pointer must not be kept in a variable.
std::vector<uint8_t> Record(int32_t Size, uint8_t Fill) { return std::vector<uint8_t>(static_cast<size_t>(Size), Fill); }

// The slot number travels in PageNo, which is why the tests compare slots with id.PageNo. The
// second member stays 0 throughout.
TVldPageItemID Slot(int32_t N) { return {N, 0}; }

// --- record slots -----------------------------------------------------------------------------

TEST(MemoryRecords, NumbersAndPositionsFollowTheOccupiedSlots) {
  struct Case {
    std::vector<int32_t> Deleted;  // of slots 0 to 4
    int64_t Number;                // 0-based record number
    int64_t ExpectedSlot;
    int64_t PositionOf;  // a slot
    int64_t ExpectedPosition;
  };
  // With slots 1 and 2 deleted, slots 0, 3 and 4 remain: record number 1 is slot 3, and slot 3
  // stands at position 2, because numbers count from 0 and positions from 1. In the last row
  // number 3 is past the three remaining records and slot 9 was never filled, so both answers are
  // -1.
  const Case cases[] = {
      {{}, 3, 3, 4, 5},
      {{1, 2}, 1, 3, 3, 2},
      {{1, 2}, 2, 4, 4, 3},
      {{0}, 0, 1, 1, 1},
      {{4}, 3, 3, 3, 4},
      {{0, 1, 2, 3}, 0, 4, 4, 1},
      {{1, 2}, 3, -1, 9, -1},
  };
  for (const Case& c : cases) {
    TVldMemoryRecordManager records(8, 2);
    TVldPageItemID id;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(records.AddRecord(0, Record(8, static_cast<uint8_t>(i)).data(), id));
    for (int32_t slot : c.Deleted) {
      // DeleteRecord takes a modifiable identifier and can move it to another slot, so each
      // deletion gets a fresh one.
      TVldPageItemID gone = Slot(slot);
      ASSERT_TRUE(records.DeleteRecord(0, gone));
    }
    EXPECT_EQ(records.FindRecord(c.Number), c.ExpectedSlot) << c.Number;
    EXPECT_EQ(records.GetTablePositionByRecordID(c.PositionOf), c.ExpectedPosition) << c.PositionOf;
  }
}

TEST(MemoryRecords, DeletingTheOnlyRecordEmptiesTheSlotRange) {
  TVldMemoryRecordManager records(4, 10);
  TVldPageItemID id;
  for (int i = 0; i < 3; ++i) records.AddRecord(0, Record(4, 1).data(), id);
  // The lowest slot goes first, then the highest, so that slot 1 is both ends of the range when
  // the last deletion comes.
  for (int32_t slot : {0, 2, 1}) {
    TVldPageItemID gone = Slot(slot);
    ASSERT_TRUE(records.DeleteRecord(0, gone));
  }
  // An empty manager reports 0 for both ends, just as one holding only slot 0 would. Only the
  // record count tells the two apart.
  EXPECT_EQ(records.GetRecordCount(), 0);
  EXPECT_EQ(records.GetLowest(), 0);
  EXPECT_EQ(records.GetHighest(), 0);
  // The next record goes to slot 0 again.
  ASSERT_TRUE(records.AddRecord(0, Record(4, 2).data(), id));
  EXPECT_EQ(id.PageNo, 0);
}

TEST(MemoryRecords, DeletingTheHighestRecordMovesTheIdentifierToTheNewHighest) {
  TVldMemoryRecordManager records(4, 10);
  TVldPageItemID id;
  for (int i = 0; i < 4; ++i) records.AddRecord(0, Record(4, 1).data(), id);
  // Slot 2 is freed first so that the slot just below the highest is empty. Deleting slot 3 must
  // then search down to slot 1 and not simply subtract one.
  TVldPageItemID gone = Slot(2);
  records.DeleteRecord(0, gone);
  gone = Slot(3);
  ASSERT_TRUE(records.DeleteRecord(0, gone));
  // The identifier passed in is changed by the deletion: it went in as slot 3 and comes back as
  // slot 1, a record that still exists.
  EXPECT_EQ(gone.PageNo, 1);
  EXPECT_EQ(records.GetHighest(), 1);
  // Freed slots are not reused: the next record follows the highest.
  ASSERT_TRUE(records.AddRecord(0, Record(4, 2).data(), id));
  // The highest slot is 1, so the next record gets 1 + 1 = 2, although slots 2 and 3 had both been
  // handed out before.
  EXPECT_EQ(id.PageNo, 2);
}

TEST(MemoryRecords, RewritingOrDeletingAFreedSlotFails) {
  TVldMemoryRecordManager records(4, 10);
  TVldPageItemID id;
  for (int i = 0; i < 3; ++i) records.AddRecord(0, Record(4, 1).data(), id);
  TVldPageItemID gone = Slot(1);
  ASSERT_TRUE(records.DeleteRecord(0, gone));
  // The counter is read after the deletion that succeeds, so a difference at the end could only
  // come from the three refused calls.
  const int32_t counter = records.GetChangeCounter();
  gone = Slot(1);
  EXPECT_FALSE(records.DeleteRecord(0, gone));
  EXPECT_FALSE(records.UpdateRecord(0, Record(4, 9).data(), Slot(1)));
  // Slot 7 was never filled, while slot 1 was filled and then freed. Both must be refused in the
  // same way.
  EXPECT_FALSE(records.UpdateRecord(0, Record(4, 9).data(), Slot(7)));
  EXPECT_EQ(records.GetChangeCounter(), counter);
  EXPECT_EQ(records.GetRecordCount(), 2);
}

TEST(MemoryRecords, NavigationSkipsFreedSlots) {
  TVldMemoryRecordManager records(4, 3);
  TVldPageItemID id;
  for (int i = 0; i < 7; ++i) records.AddRecord(0, Record(4, static_cast<uint8_t>(i)).data(), id);
  // Slots 1, 4 and 5 remain, which puts gaps before the first record, between records and after
  // the last one.
  for (int32_t slot : {0, 2, 3, 6}) {
    TVldPageItemID gone = Slot(slot);
    records.DeleteRecord(0, gone);
  }
  std::vector<uint8_t> buffer(4);
  TVldNavigationInfo info;
  info.RecordBuffer = buffer.data();
  info.BeforeFirst = true;
  info.GetRecordMode = grmNext;
  std::vector<int32_t> forward;
  // The same info goes back into each call because it carries the position from one step to the
  // next. The loop ends on the first result other than grrOK.
  for (records.GetRecordBuffer(0, info); info.GetRecordResult == grrOK; records.GetRecordBuffer(0, info)) {
    forward.push_back(info.RecordID.PageNo);
    // Each record was filled with its own slot number, so this checks that the bytes belong to the
    // identifier reported with them.
    EXPECT_EQ(buffer[0], info.RecordID.PageNo);
  }
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 4, 5}));
  EXPECT_EQ(info.GetRecordResult, grrEOF);
  // The reset also clears the buffer pointer, so it has to be set again before the backward pass.
  info = {};
  info.RecordBuffer = buffer.data();
  info.AfterLast = true;
  info.GetRecordMode = grmPrior;
  std::vector<int32_t> backward;
  for (records.GetRecordBuffer(0, info); info.GetRecordResult == grrOK; records.GetRecordBuffer(0, info))
    backward.push_back(info.RecordID.PageNo);
  EXPECT_EQ(backward, (std::vector<int32_t>{5, 4, 1}));
  EXPECT_EQ(info.GetRecordResult, grrBOF);
  info = {};
  info.RecordID = Slot(2);
  // Reading the current record does not slide to a neighbour: freed slot 2 gives an error, where
  // stepping next or prior would pass over it.
  info.GetRecordMode = grmCurrent;
  records.GetRecordBuffer(0, info);
  EXPECT_EQ(info.GetRecordResult, grrError);
}

// A walk hands its visitor the records that stepping one by one reads,
// in the same order and with the same bytes, and ends where stepping ends:
// on the record the visitor stopped at, or past the last with its result.
TEST(MemoryRecords, AWalkHandsOverWhatSteppingReads) {
  struct Case {
    const char* Name;
    std::vector<int32_t> Deleted;  // of slots 0 to 7
    TVldGetRecordMode Mode;
    int32_t From;    // the slot to go on from; -1 before the first, -2 after the last
    int32_t StopAt;  // the visitor stops at this slot; -1 never
  };
  // The rows cover both directions, starts on kept and freed slots, and stops. In "stopped past
  // freed slots" the start is slot 1 and slots 2 and 3 are freed, so the first and only visit is
  // slot 4, with fill byte 14.
  const Case cases[] = {
      {"all from the start", {}, grmNext, -1, -1},
      {"from a record", {}, grmNext, 3, -1},
      {"from the last", {}, grmNext, 7, -1},
      {"stopped", {}, grmNext, -1, 5},
      {"stopped at the first", {}, grmNext, -1, 0},
      {"freed slots", {0, 2, 3, 7}, grmNext, -1, -1},
      {"from a freed slot", {0, 2, 3, 7}, grmNext, 2, -1},
      {"stopped past freed slots", {0, 2, 3, 7}, grmNext, 1, 4},
      {"only the highest left", {0, 1, 2, 3, 4, 5, 6}, grmNext, -1, -1},
      {"every slot freed", {0, 1, 2, 3, 4, 5, 6, 7}, grmNext, -1, -1},
      {"forward after the last", {}, grmNext, -2, -1},
      {"backward", {1, 6}, grmPrior, -2, -1},
      {"backward stopped", {1, 6}, grmPrior, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVldMemoryRecordManager records(6, 3);
    TVldPageItemID id;
    // The fill starts at 10 so that the record in slot 0 can't be mistaken for a buffer that is
    // still all zeros.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(records.AddRecord(0, Record(6, static_cast<uint8_t>(10 + i)).data(), id));
    for (int32_t slot : c.Deleted) {
      TVldPageItemID gone = Slot(slot);
      ASSERT_TRUE(records.DeleteRecord(0, gone));
    }
    // Both runs begin from the same state, built afresh here. The info keeps a raw pointer into
    // the buffer, so the buffer must outlive it and must not be resized.
    const auto start = [&](TVldNavigationInfo& Info, std::vector<uint8_t>& Buffer) {
      Info = {};
      Info.RecordBuffer = Buffer.data();
      Info.GetRecordMode = c.Mode;
      Info.BeforeFirst = c.From == -1;
      Info.AfterLast = c.From == -2;
      if (c.From >= 0) Info.RecordID = Slot(c.From);
    };
    std::vector<uint8_t> stepBuffer(6), walkBuffer(6);
    TVldNavigationInfo stepped, walked;
    std::vector<std::pair<int32_t, uint8_t>> steps, visits;
    start(stepped, stepBuffer);
    // The record is noted before the stop slot is tested, so the list includes the record stopped
    // at, just as the visitor below notes a record before it asks to stop.
    for (;;) {
      records.GetRecordBuffer(0, stepped);
      if (stepped.GetRecordResult != grrOK) break;
      // Byte 5 is the last of the 6 record bytes, so a copy that falls short would show.
      steps.emplace_back(stepped.RecordID.PageNo, stepBuffer[5]);
      if (stepped.RecordID.PageNo == c.StopAt) break;
    }
    start(walked, walkBuffer);
    // The visitor takes no arguments: it reads the current record from the info and buffer the
    // walk was started with. Returning false ends the walk on that record.
    records.WalkRecords(0, walked, [&] {
      visits.emplace_back(walked.RecordID.PageNo, walkBuffer[5]);
      return walked.RecordID.PageNo != c.StopAt;
    });
    EXPECT_EQ(visits, steps);
    // The end state must match as well as the visits, so that a caller can go on from where a walk
    // ended as it would after single steps.
    EXPECT_EQ(walked.GetRecordResult, stepped.GetRecordResult);
    EXPECT_EQ(walked.RecordID.PageNo, stepped.RecordID.PageNo);
    EXPECT_EQ(walked.BeforeFirst, stepped.BeforeFirst);
    EXPECT_EQ(walked.AfterLast, stepped.AfterLast);
  }
}

TEST(MemoryRecords, ApproximateRecordNumbersStayWithinTheRecordCount) {
  // Many freed slots spread the few records over a wide range of slots.
  TVldMemoryRecordManager records(4, 100);
  TVldPageItemID id;
  for (int i = 0; i < 100; ++i) records.AddRecord(0, Record(4, 1).data(), id);
  // Of the 100 slots, 97 are freed and only 0, 50 and 99 stay. A number estimated from the slot
  // alone could land far above the record count of 3.
  for (int32_t slot = 1; slot < 99; ++slot) {
    if (slot == 50) continue;
    TVldPageItemID gone = Slot(slot);
    records.DeleteRecord(0, gone);
  }
  ASSERT_EQ(records.GetRecordCount(), 3);
  for (int32_t slot : {0, 50, 99}) {
    const int64_t n = records.GetApproximateRecNo(0, Slot(slot));
    // Only the range 1 to 3 is required, not the exact number, since the result is an
    // approximation.
    EXPECT_GE(n, 1) << slot;
    EXPECT_LE(n, 3) << slot;
  }
  // Slot 120 lies above the highest slot, 99. It gives -1 and is not pulled into the valid range.
  EXPECT_EQ(records.GetApproximateRecNo(0, Slot(120)), -1);
}

TEST(MemoryRecords, RecordSizeZeroIsRefused) {
  EXPECT_EQ(CodeOf([] { TVldMemoryRecordManager records(0, 10); }), 10011);
}

// --- memory pages --------------------------------------------------------------------------------

TEST(MemoryPages, PagesWorkOnTheManagersBuffersAndNumbersAreReused) {
  TVldMemoryPageManager pages;
  TVldPage* a = pages.AddPage(0, 0);
  TVldPage* b = pages.AddPage(0, 0);
  EXPECT_EQ(a->PageNo, 0);
  EXPECT_EQ(b->PageNo, 1);
  // The bytes are written straight into the page's buffer, with no separate write call. Fetching
  // page 0 again further down must show them.
  std::memset(a->PageBuffer, 0xAB, 16);
  pages.PutPage(a);
  pages.PutPage(b);
  pages.ApplyChanges(0);
  TVldPage* again = pages.GetPage(0, 0, false, VldAnyPageType);
  EXPECT_EQ(again->PageBuffer[15], 0xAB);
  pages.PutPage(again);
  // The removal is applied before the next page is added. Page 0 is then free, so the new page
  // takes number 0 and not 2.
  pages.RemovePage(0, 0);
  pages.ApplyChanges(0);
  TVldPage* reused = pages.AddPage(0, 0);
  EXPECT_EQ(reused->PageNo, 0);
  pages.PutPage(reused);
  pages.ApplyChanges(0);
}

TEST(MemoryPages, APageNotInUseIsNeitherReadNorWritten) {
  TVldMemoryPageManager pages;
  // This page is built by hand and no page was ever added to the manager, so its number 3 refers
  // to nothing. Reading and writing fail with different codes.
  TVldPage page(&pages);
  page.PageNo = 3;
  EXPECT_EQ(CodeOf([&] { pages.InternalReadPage(&page); }), 10392);
  EXPECT_EQ(CodeOf([&] { pages.InternalWritePage(&page); }), 10393);
}

TEST(MemoryPages, TheStreamFormRoundTripsAndDamageIsRefused) {
  TVldMemoryPageManager pages;
  for (int i = 0; i < 3; ++i) {
    TVldPage* page = pages.AddPage(0, 0);
    // Each page is marked with its number plus one, so page 2 carries the 3 that is looked for
    // after loading.
    page->PageBuffer[100] = static_cast<uint8_t>(i + 1);
    pages.PutPage(page);
  }
  pages.ApplyChanges(0);
  // Removing the middle page leaves a hole in the numbering. The stream has to keep it: page 2
  // must come back as page 2, not as page 1.
  pages.RemovePage(0, 1);
  pages.ApplyChanges(0);
  TVldMemoryStream stream;
  pages.SaveToStream(&stream);
  const int64_t size = stream.GetSize();

  TVldMemoryPageManager loaded;
  stream.SetPosition(0);
  loaded.LoadFromStream(&stream);
  EXPECT_EQ(loaded.GetCapacity(), pages.GetCapacity());
  EXPECT_EQ(loaded.GetPageCount(), 2);
  EXPECT_TRUE(loaded.IsPageAllocated(2));
  EXPECT_FALSE(loaded.IsPageAllocated(1));
  TVldPage* page = loaded.GetPage(0, 2, false, VldAnyPageType);
  EXPECT_EQ(page->PageBuffer[100], 3);
  loaded.PutPage(page);

  struct Damage {
    int64_t Offset;
    int32_t Value;  // written as int32 (or uint16 at the size fields)
    // The fields at offsets 12 and 14 are two bytes wide and adjoin, so a four-byte store at 12
    // would damage both and blur which check fired.
    bool Short;
    int32_t Code;
  };
  // One field is broken per row. The same field can give different codes: at offset 0 a negative
  // value gives 10369 and a huge one 10375, and at offset 16 the value -2 gives 10374 but 3 gives
  // 10375.
  const Damage damages[] = {
      {0, -1, false, 10369}, {0, 1 << 30, false, 10375}, {4, 999, false, 10370},  {8, 0, false, 10371},
      {12, 512, true, 10372}, {14, 40, true, 10373},      {16, 3, false, 10375},   {16, -2, false, 10374},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    stream.SetPosition(0);
    stream.Read(bytes.data(), size);
    if (d.Short)
      StoreUInt16LE(bytes.data() + d.Offset, static_cast<uint16_t>(d.Value));
    else
      StoreInt32LE(bytes.data() + d.Offset, d.Value);
    TVldMemoryStream damaged;
    damaged.Write(bytes.data(), size);
    damaged.SetPosition(0);
    TVldMemoryPageManager target;
    EXPECT_EQ(CodeOf([&] { target.LoadFromStream(&damaged); }), d.Code) << d.Offset << " " << d.Value;
  }
  // Cut anywhere, the stream gives a read error and nothing is kept.
  for (int64_t cut : {int64_t{3}, int64_t{20}, size - 1}) {
    // The cuts fall inside the first four-byte field, shortly after the leading fields, and one
    // byte before the end.
    std::vector<uint8_t> bytes(static_cast<size_t>(cut));
    stream.SetPosition(0);
    stream.Read(bytes.data(), cut);
    TVldMemoryStream damaged;
    damaged.Write(bytes.data(), cut);
    damaged.SetPosition(0);
    TVldMemoryPageManager target;
    EXPECT_NE(CodeOf([&] { target.LoadFromStream(&damaged); }), 0) << cut;
    // A failed load must leave the manager empty, even when all but the last byte could be read.
    EXPECT_EQ(target.GetCapacity(), 0);
  }
}

// --- the table stream ------------------------------------------------------------------------------

// A table of the in-memory database with fields for the stream tests.
class TableStream : public ::testing::Test {
protected:
  void Make(const std::string& Name, const std::vector<std::pair<TVldAdvancedFieldType, int32_t>>& Fields) {
    TVldFieldDefs fields;
    int n = 0;
    for (const auto& [type, size] : Fields) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = "F" + std::to_string(n++);
      def->SetFieldDefDataType(type, size);
      // Without compression a BLOB takes exactly as many bytes in the stream as were written,
      // which the size and offset checks below depend on.
      if (IsBLOBFieldType(type)) def->BLOBCompressionAlgorithm = acaNone;
    }
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    Table = static_cast<TVldMemoryTableData*>(Database.FindOrCreateTableData(&Cursor, Name));
    // The session and table name are set before CreateTable and OpenTable receive the cursor.
    // Attach comes last, when the table is open.
    Cursor.Session = &Session;
    Cursor.TableName = Name;
    Table->CreateTable(Cursor, fields, indexes, constraints);
    Table->OpenTable(Cursor);
    Cursor.Attach(*Table);
  }
  void TearDown() override {
    // Table is null if a test never called Make. Closing happens here, while the cursor and the
    // database still exist.
    if (Table) Table->CloseTable(Cursor);
  }
  void WriteBlob(int32_t FieldNo, const std::vector<uint8_t>& Bytes) {
    std::unique_ptr<TVldStream> stream = Table->InternalCreateBlobStream(Cursor, true, FieldNo, bomWrite);
    stream->Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    // Writing to the stream is not enough: this call puts the value into the cursor's current
    // record. The reference cast throws std::bad_cast if the stream is of another type.
    Table->WriteBLOBFieldToRecordBuffer(Cursor, FieldNo, dynamic_cast<TVldBlobValueStream&>(*stream));
  }
  std::vector<uint8_t> ReadBlob(void* Record, int32_t FieldNo) {
    // The BLOB stream is opened on the cursor's current record, so the cursor is pointed at the
    // given record for that one call and then set back.
    void* own = Cursor.CurrentRecordBuffer;
    Cursor.CurrentRecordBuffer = Record;
    std::unique_ptr<TVldStream> stream = Table->InternalCreateBlobStream(Cursor, false, FieldNo, bomRead);
    Cursor.CurrentRecordBuffer = own;
    std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetSize()));
    stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
  }

  // Members are destroyed in reverse order, so the database declared first outlives the cursor and
  // session. Table is a plain pointer that the fixture doesn't delete.
  TVldMemoryDatabaseData Database;
  TTestSession Session;
  TTestCursor Cursor;
  TVldMemoryTableData* Table = nullptr;
};

TEST_F(TableStream, HeaderBytesAreLaidOutAsTheFormatSays) {
  Make("Orders", {{aftInteger, 0}});
  TVldMemoryStream stream;
  TVldBLOBDescriptor descriptor;
  descriptor.BlockSize = 4096;
  descriptor.BlockCount = 3;
  descriptor.UncompressedSize = 9000;
  descriptor.CompressionAlgorithm = acaZLIB;
  descriptor.CompressionLevel = 6;
  Table->SaveTableHeader(stream, descriptor);
  // The fixed part takes 43 bytes, the name "Orders" 6 and the object counter 8, which makes 57.
  // Saving also stores that end in the descriptor as StartPosition, where the data after the
  // header begins.
  ASSERT_EQ(stream.GetSize(), 43 + 6 + 8);
  EXPECT_EQ(descriptor.StartPosition, 57);
  std::vector<uint8_t> bytes(57);
  stream.SetPosition(0);
  stream.Read(bytes.data(), 57);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VLD1");
  EXPECT_EQ(LoadDoubleLE(bytes.data() + 4), 5.18);
  EXPECT_EQ(LoadInt64LE(bytes.data() + 12), 0);
  EXPECT_EQ(LoadInt64LE(bytes.data() + 20), 9000);
  EXPECT_EQ(LoadInt64LE(bytes.data() + 28), 3);
  EXPECT_EQ(LoadInt32LE(bytes.data() + 36), 4096);
  EXPECT_EQ(bytes[40], acaZLIB);
  // Bytes 41 and 42 both hold 6 for different reasons: the first is the compression level, the
  // second the length of "Orders".
  EXPECT_EQ(bytes[41], 6);
  EXPECT_EQ(bytes[42], 6);
  EXPECT_EQ(std::string(bytes.begin() + 43, bytes.begin() + 49), "Orders");
  // The counter follows the name, so its offset depends on the name's length: 43 + 6 = 49 here,
  // and 44 for the one-letter table names in other tests.
  EXPECT_EQ(LoadInt64LE(bytes.data() + 49), Database.GetObjectCounter());

  TVldBLOBDescriptor back;
  stream.SetPosition(0);
  Table->LoadTableHeader(stream, back);
  EXPECT_EQ(back.BlockSize, 4096);
  EXPECT_EQ(back.BlockCount, 3);
  EXPECT_EQ(back.UncompressedSize, 9000);
  EXPECT_EQ(back.CompressionAlgorithm, acaZLIB);
  EXPECT_EQ(back.CompressionLevel, 6);
  EXPECT_EQ(back.StartPosition, 57);
}

TEST_F(TableStream, VersionsAndSignaturesOutsideTheFormatAreRefused) {
  Make("T", {{aftInteger, 0}});
  TVldMemoryStream good;
  TVldBLOBDescriptor descriptor;
  Table->SaveTableHeader(good, descriptor);
  std::vector<uint8_t> bytes(static_cast<size_t>(good.GetSize()));
  good.SetPosition(0);
  good.Read(bytes.data(), good.GetSize());
  struct Case {
    double Version;
    const char* Signature;
    int32_t Code;
  };
  // Code 0 means the header was accepted. Both limits have some slack: 0.99 and 5.1801 pass, while
  // 0.5 and 5.19 do not. NaN is refused with the code for versions that are too high, and the
  // signature check is case-sensitive.
  const Case cases[] = {
      {5.18, "VLD1", 0},     {1.0, "VLD1", 0},       {0.99, "VLD1", 0},      {5.1801, "VLD1", 0},
      {5.19, "VLD1", 10162}, {0.5, "VLD1", 10443},   {-3, "VLD1", 10443},    {std::nan(""), "VLD1", 10162},
      {5.18, "VLD2", 10161}, {5.18, "vld1", 10161},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = bytes;
    // Exactly four bytes are copied, leaving out the terminating zero. The version follows
    // directly at offset 4.
    std::memcpy(copy.data(), c.Signature, 4);
    StoreDoubleLE(copy.data() + 4, c.Version);
    TVldMemoryStream stream;
    stream.Write(copy.data(), static_cast<int64_t>(copy.size()));
    stream.SetPosition(0);
    TVldBLOBDescriptor back;
    EXPECT_EQ(CodeOf([&] { Table->LoadTableHeader(stream, back); }), c.Code) << c.Version << " " << c.Signature;
  }
}

TEST_F(TableStream, DamagedHeaderFieldsGiveCorruptionCodes) {
  Make("T", {{aftInteger, 0}});
  TVldMemoryStream good;
  TVldBLOBDescriptor descriptor;
  Table->SaveTableHeader(good, descriptor);
  std::vector<uint8_t> bytes(static_cast<size_t>(good.GetSize()));
  good.SetPosition(0);
  good.Read(bytes.data(), good.GetSize());
  struct Case {
    int Offset;
    int Width;
    int64_t Value;
    int32_t Code;
  };
  // The header for "T" is 43 + 1 + 8 = 52 bytes long. A name length of 200 at offset 42 asks for
  // far more than the 9 bytes that follow it, and offset 44 is the object counter.
  const Case cases[] = {
      {12, 8, -1, 10160},          {12, 8, int64_t{1} << 40, 10160}, {20, 8, -5, 10160}, {28, 8, -1, 10160},
      {36, 4, -1, 10160},          {40, 1, 4, 10160},                 {41, 1, 10, 10160}, {42, 1, 200, 10163},
      {44, 8, int64_t{-1}, 10417}, {44, 8, int64_t{1} << 33, 10417},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = bytes;
    // The store must be as wide as the field, or it would spill into the neighbouring fields and
    // another check might fire first.
    if (c.Width == 8)
      StoreInt64LE(copy.data() + c.Offset, c.Value);
    else if (c.Width == 4)
      StoreInt32LE(copy.data() + c.Offset, static_cast<int32_t>(c.Value));
    else
      copy[c.Offset] = static_cast<uint8_t>(c.Value);
    TVldMemoryStream stream;
    stream.Write(copy.data(), static_cast<int64_t>(copy.size()));
    stream.SetPosition(0);
    TVldBLOBDescriptor back;
    EXPECT_EQ(CodeOf([&] { Table->LoadTableHeader(stream, back); }), c.Code) << c.Offset;
  }
  // The cuts fall inside the version, just before the name length, between name and counter, and
  // inside the counter. Which of the three codes comes depends on the part that is missing, so any
  // of them is accepted.
  for (size_t cut : {size_t{10}, size_t{42}, size_t{44}, bytes.size() - 1}) {
    TVldMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(cut));
    stream.SetPosition(0);
    TVldBLOBDescriptor back;
    const int32_t code = CodeOf([&] { Table->LoadTableHeader(stream, back); });
    EXPECT_TRUE(code == 10160 || code == 10163 || code == 10417) << cut << " " << code;
  }
}

TEST_F(TableStream, ALongTableNameIsCutTo255Characters) {
  Make(std::string(300, 'n'), {{aftInteger, 0}});
  TVldMemoryStream stream;
  TVldBLOBDescriptor descriptor;
  Table->SaveTableHeader(stream, descriptor);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream.GetSize()));
  stream.SetPosition(0);
  stream.Read(bytes.data(), stream.GetSize());
  // The length is stored in a single byte. Merely truncating the number 300 to a byte would give
  // 44, so the name itself has to be cut to 255 first.
  EXPECT_EQ(bytes[42], 255);
  EXPECT_EQ(bytes.size(), 43u + 255 + 8);
  stream.SetPosition(0);
  TVldBLOBDescriptor back;
  Table->LoadTableHeader(stream, back);
  // Loading a header also renames the table object, which now carries the shortened name in place
  // of the 300 characters it was made with.
  EXPECT_EQ(Table->GetTableName(), std::string(255, 'n'));
}

TEST_F(TableStream, TheStreamsObjectCounterRaisesTheDatabases) {
  Make("T", {{aftInteger, 0}});
  TVldMemoryStream stream;
  TVldBLOBDescriptor descriptor;
  Table->SaveTableHeader(stream, descriptor);
  // The counter is overwritten in the stream's own memory at 43 + 1 = 44, which is right only for
  // a one-character table name.
  StoreInt64LE(static_cast<uint8_t*>(stream.GetMemory()) + 44, 5000);
  stream.SetPosition(0);
  Table->LoadTableHeader(stream, descriptor);
  EXPECT_EQ(Database.GetObjectCounter(), 5000);
  // The counter is the last number given out, so the next object gets 5001 and can't collide with
  // numbers up to the stream's 5000.
  EXPECT_EQ(Database.GetNewObjectId(), 5001);
}

TEST_F(TableStream, BlobHeadersFollowTheRecordInFieldOrder) {
  // Null flags (1 byte), a text of 43 bytes and two BLOB fields of 10: 64.
  Make("T", {{aftString, 42}, {aftBlob, 0}, {aftBlob, 0}});
  ASSERT_EQ(Cursor.RecordBufferSize, 64);
  std::vector<uint8_t> first(100), second(50);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  // These bytes run from 200 down to 151 and the first BLOB's from 0 to 99. They share no value,
  // so swapped contents would show.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(200 - i);
  testing::SetText(*Table, Cursor.Record(), 0, "row");
  WriteBlob(1, first);
  WriteBlob(2, second);
  ASSERT_TRUE(Table->InsertRecord(Cursor));

  TVldMemoryStream stream;
  // Saving works on a copy, so the cursor's own buffer keeps its BLOB values whatever is done to
  // the record on the way out.
  std::vector<uint8_t> record(Cursor.Record(), Cursor.Record() + 64);
  Table->SaveRecordToStream(record.data(), stream);
  // Each BLOB is a 20-byte header followed by its data, so the total is 64 + 120 + 70 = 254.
  ASSERT_EQ(stream.GetSize(), 64 + 20 + 100 + 20 + 50);
  const auto* bytes = static_cast<const uint8_t*>(stream.GetMemory());
  const int32_t offset1 = testing::FieldOf(*Table, 1).MemoryOffset;
  const int32_t offset2 = testing::FieldOf(*Table, 2).MemoryOffset;
  // In the stream a BLOB field holds the offset of its header. The first follows the record at 64,
  // the second comes at 64 + 20 + 100 = 184.
  EXPECT_EQ(LoadInt64LE(bytes + offset1), 64);
  EXPECT_EQ(LoadInt64LE(bytes + offset2), 184);
  EXPECT_EQ(LoadInt64LE(bytes + 64 + 12), 100);
  // The header carries two lengths, at 4 and at 12. Both are 50 here because nothing was
  // compressed.
  EXPECT_EQ(LoadInt64LE(bytes + 184 + 4), 50);
  EXPECT_EQ(LoadInt64LE(bytes + 184 + 12), 50);
  EXPECT_EQ(std::memcmp(bytes + 84, first.data(), 100), 0);
  EXPECT_EQ(std::memcmp(bytes + 204, second.data(), 50), 0);

  // Read back into a fresh buffer: the BLOBs are values again.
  stream.SetPosition(0);
  std::vector<uint8_t> loaded(64);
  Table->LoadRecordFromStream(loaded.data(), stream);
  // Loading must use up the stream exactly, BLOBs included, so that whatever follows a record is
  // read from the right place.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  EXPECT_EQ(testing::GetText(*Table, loaded.data(), 0), "row");
  EXPECT_EQ(ReadBlob(loaded.data(), 1), first);
  EXPECT_EQ(ReadBlob(loaded.data(), 2), second);
}

TEST_F(TableStream, DamagedRecordsGiveCorruptionCodesAndKeepNoValue) {
  Make("T", {{aftInteger, 0}, {aftBlob, 0}});
  std::vector<uint8_t> blob(30, 7);
  testing::SetInt(*Table, Cursor.Record(), 0, 1);
  WriteBlob(1, blob);
  TVldMemoryStream good;
  std::vector<uint8_t> record(Cursor.Record(), Cursor.Record() + Cursor.RecordBufferSize);
  Table->SaveRecordToStream(record.data(), good);
  std::vector<uint8_t> bytes(static_cast<size_t>(good.GetSize()));
  good.SetPosition(0);
  good.Read(bytes.data(), good.GetSize());
  const int32_t at = testing::FieldOf(*Table, 1).MemoryOffset;
  const int32_t size = Cursor.RecordBufferSize;
  struct Case {
    int64_t Offset;
    int64_t Value;
    size_t Cut;  // 0: whole
    int32_t Code;
  };
  // The good stream is the record, a 20-byte header and 30 data bytes. An offset 19 bytes before
  // the end leaves one byte too few for a header, and a length of 31 asks for one byte more than
  // is stored. The last two rows cut inside the record and inside the header.
  const Case cases[] = {
      {at, -1, 0, 10202},
      {at, int64_t{1} << 50, 0, 10202},
      {at, static_cast<int64_t>(bytes.size()) - 19, 0, 10202},
      {size + 12, 31, 0, 10204},
      {size + 12, -1, 0, 10204},
      {size + 4, -7, 0, 10203},
      {0, 0, static_cast<size_t>(size - 1), 10201},
      {0, 0, static_cast<size_t>(size + 10), 10202},
  };
  // Writing the BLOB above may already count as a value, so the check compares with this number
  // and not with zero.
  const size_t before = Table->GetBlobValueCount();
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = bytes;
    // Offset 0 stands for no change, which is how the rows that only cut the stream leave the
    // bytes as they are.
    if (c.Offset > 0) StoreInt64LE(copy.data() + c.Offset, c.Value);
    if (c.Cut > 0) copy.resize(c.Cut);
    TVldMemoryStream stream;
    stream.Write(copy.data(), static_cast<int64_t>(copy.size()));
    stream.SetPosition(0);
    std::vector<uint8_t> loaded(static_cast<size_t>(size));
    EXPECT_EQ(CodeOf([&] { Table->LoadRecordFromStream(loaded.data(), stream); }), c.Code) << c.Offset;
    // A load that fails partway must not leave a BLOB value behind in the table, since no record
    // would refer to it.
    EXPECT_EQ(Table->GetBlobValueCount(), before);
  }
}

}  // namespace
}  // namespace valdrin
