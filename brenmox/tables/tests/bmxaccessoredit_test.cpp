/*
 * Checks what an accessor does between opening a record and storing it. Append or Edit opens the
 * record, the tests change its buffer, and Post writes it to the table or Cancel drops it.
 * MakeTable supplies a relation with a record id, a number and three blob-like columns, and a
 * second accessor on the same slot often shows what others see meanwhile. The last tests cover
 * conversions between tables, calculated columns, writing without an edit, and reading fields from
 * an index key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenmox/tables/tests/bmxsessionfixture.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TModelRelation;
using testing::TSessionFixture;

// Shows the record as this accessor sees it, including changes not yet posted. Where a test wants
// what the table has stored, it asks the relation's IntAt instead.
int32_t IntOf(TBmxAccessor& a, int32_t column) {
  int32_t value = 0;
  a.GetRelation()->GetInt32(a.GetRecordSpan(), column, value);
  return value;
}

// Writes into the accessor's buffer, so the change is private to it until Post.
void SetInt(TBmxAccessor& a, int32_t column, int32_t value) {
  a.GetRelation()->SetInt32(a.GetRecordSpan(), column, false, value);
}

// Nr (record id), N, Note (memo), Data (blob), Wide (wide memo).
TModelRelation& MakeTable(TSessionFixture& f, int32_t records, const std::string& name = "Items") {
  TModelRelation& r = f.AddRelation(
      name, {{"Nr", bctRecordId}, {"N", bctLongInt}, {"Note", bctMemo}, {"Data", bctBlob}, {"Wide", bctWideMemo}});
  // The records go in through Append and Post so that each draws its id in the normal way: record
  // i gets id i and N = 10 * i. The tests count on both.
  TBmxAccessor a(f.Handle, f.SlotOf(r), "fill");
  for (int32_t i = 1; i <= records; ++i) {
    EXPECT_EQ(a.Append(), 0);
    SetInt(a, 2, i * 10);
    EXPECT_EQ(a.Post(), 0);
  }
  return r;
}

// Builds a blob as the accessor expects it: two bytes of type, low byte first, then the data. Type
// 7 with five bytes of data makes seven bytes in all.
std::string Blob(uint16_t type, const std::string& data) {
  return std::string(1, char(type & 0xFF)) + char(type >> 8) + data;
}

TEST(AccessorEditing, AppendAndPostMakeTheNewRecordCurrent) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 2);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  ASSERT_EQ(a.Append(), 0);
  // A record being appended has number 0; it gets its real one, here 3, from Post.
  EXPECT_EQ(a.GetRecordNo(), 0);
  EXPECT_EQ(a.GetEditState(), esAppend);
  SetInt(a, 2, 99);
  ASSERT_EQ(a.Post(), 0);
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(a.GetEditState(), esBrowse);
  EXPECT_EQ(r.IntAt(3, 2), 99);
  EXPECT_EQ(a.Post(), -19);  // nothing to post
}

TEST(AccessorEditing, CancelledAppendGivesItsIdBackAndReturns) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 3);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  a.GotoRecord(2);
  ASSERT_EQ(a.Append(), 0);
  int32_t id = 0;
  // The id is drawn by Append and not by Post, so a cancelled append has to hand number 4 back.
  a.GetRecordId(id);
  EXPECT_EQ(id, 4);
  a.Cancel();
  EXPECT_EQ(r.CancelledIds, (std::vector<int32_t>{4}));
  EXPECT_EQ(a.GetRecordNo(), 2);
  EXPECT_EQ(a.GetEditState(), esBrowse);
  EXPECT_EQ(r.GetRecordCount(), 3);
}

TEST(AccessorEditing, WalkingPastTheEndDuringAnAppendComesBackToTheNewRecord) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 3);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  ASSERT_EQ(a.Append(), 0);
  SetInt(a, 2, 77);
  // During an append, 0 names the new record and can be gone to. The accessor may leave it for
  // stored records and come back without losing what was entered.
  EXPECT_EQ(a.GotoRecord(0), 0);
  EXPECT_EQ(a.GetSequenceNo(), -2);
  ASSERT_EQ(a.GotoRecord(3), 0);
  EXPECT_EQ(IntOf(a, 2), 30);
  EXPECT_EQ(a.Next(), -19);
  EXPECT_EQ(a.GetRecordNo(), 0);
  EXPECT_EQ(IntOf(a, 2), 77);  // the new record, as it was left
  ASSERT_EQ(a.Post(), 0);
  EXPECT_EQ(r.IntAt(4, 2), 77);
}

TEST(AccessorEditing, EditOfARecordLockedElsewhereReportsTheLock) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 2);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  TBmxAccessor b(f.Handle, f.SlotOf(r), "b");
  a.GotoRecord(1);
  b.GotoRecord(1);
  ASSERT_EQ(a.Edit(), 0);
  // Besides returning the code, a refused Edit records it as the last error with the table's name,
  // and the accessor stays in browse state.
  EXPECT_EQ(b.Edit(), -105);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -105);
  EXPECT_EQ(f.Services().GetLastErrorDetail(), "Items");
  EXPECT_EQ(b.GetEditState(), esBrowse);
  SetInt(a, 2, 11);
  EXPECT_EQ(IntOf(b, 2), 10);  // b still sees the stored record
  ASSERT_EQ(a.Post(), 0);
  EXPECT_TRUE(r.EditLocks.empty());
  EXPECT_EQ(IntOf(b, 2), 11);
  ASSERT_EQ(b.Edit(), 0);
  // Cancel has to release the edit lock just as Post does.
  b.Cancel();
  EXPECT_TRUE(r.EditLocks.empty());
}

TEST(AccessorEditing, PostAfterTheEditedRecordWasDeletedIsRefused) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 4);
  TBmxAccessor editor(f.Handle, f.SlotOf(r), "editor");
  TBmxAccessor other(f.Handle, f.SlotOf(r), "other");
  editor.GotoRecord(2);
  ASSERT_EQ(editor.Edit(), 0);
  SetInt(editor, 2, 555);
  other.GotoRecord(2);
  ASSERT_EQ(other.DeleteRecord(), 0);  // record 4 moves into number 2
  // Number 2 now belongs to the former record 4. Storing 555 there would overwrite a record nobody
  // edited, so Post refuses, and the editor has to leave the edit through Cancel.
  EXPECT_EQ(editor.Post(), -19);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -19);
  // The record that took the number keeps its contents.
  EXPECT_EQ(r.IntAt(2, 2), 40);
  editor.Cancel();
  EXPECT_EQ(editor.GetEditState(), esBrowse);
}

TEST(AccessorEditing, DeletingAnEditedRecordHandsTheTableTheStoredRecord) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 3);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  a.GotoRecord(2);
  ASSERT_EQ(a.Edit(), 0);
  SetInt(a, 2, 999);
  ASSERT_EQ(a.DeleteRecord(), 0);
  int32_t n = 0;
  r.GetInt32(r.LastDeleted, 2, n);
  EXPECT_EQ(n, 20);  // the table removes the keys of what it stores
}

TEST(AccessorEditing, RightsAreChecked) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 1);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  a.GotoRecord(1);
  // Each row adds to the one before: 1 allows appending, 3 editing as well, and 15 deleting too.
  // The other columns hold the expected return codes.
  struct Case {
    uint16_t Rights;
    int16_t Append, Edit, Delete;
  } cases[] = {
      {0, -34, -160, -160},  // read-only
      {1, 0, -160, -160},
      {3, 0, 0, -160},       // deleting needs its own right
      {15, 0, 0, 0},
  };
  // Each attempt is followed by Cancel, so the next one starts from browse state and the table
  // stays unchanged.
  for (const Case& c : cases) {
    r.SetRights(c.Rights);
    EXPECT_EQ(a.Append(), c.Append) << c.Rights;
    a.Cancel();
    EXPECT_EQ(a.Edit(), c.Edit) << c.Rights;
    a.Cancel();
  }
  // Deletion has a loop of its own because the table holds one record. The row that may delete
  // comes last, or the rows after it would have no record to try.
  for (const Case& c : cases) {
    r.SetRights(c.Rights);
    const int32_t before = r.GetRecordCount();
    a.GotoRecord(1);
    EXPECT_EQ(a.DeleteRecord(), c.Delete) << c.Rights;
    EXPECT_EQ(r.GetRecordCount(), before + (c.Delete == 0 ? -1 : 0));
  }
  r.SetRights(0);
  EXPECT_EQ(f.Services().GetLastErrorNumber(), -160);
}

TEST(AccessorEditing, PendingBlobValuesReadBackBeforeAndAfterPost) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 1);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  ASSERT_EQ(a.Append(), 0);
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  const std::string blob = Blob(7, std::string("\0\x01\x02zz", 5));
  ASSERT_EQ(a.SetBlob(4, blob), 0);
  ASSERT_EQ(a.SetMemo(3, "a memo"), 0);
  ASSERT_EQ(a.SetWideMemo(5, u"wide \u20AC"), 0);
  std::string data;
  ASSERT_EQ(a.GetBlob(4, data, -1), 0);
  EXPECT_EQ(data, blob);
  int32_t type = 0;
  // InitGetBlob returns the length without the two type bytes, 5, while GetBlobSize counts them,
  // 7. DoneGetBlob closes the read.
  EXPECT_EQ(a.InitGetBlob(4, 0, type), 5);  // the data without its type
  EXPECT_EQ(type, 7);
  a.DoneGetBlob();
  EXPECT_EQ(a.GetBlobSize(4), 7);
  EXPECT_EQ(a.GetBlobType(4), 7);
  std::string memo;
  // The last argument limits the length: 0 gives an empty text, 3 the first three characters, and
  // -1 the whole value.
  EXPECT_EQ(a.GetMemo(3, memo, 0), 0);
  EXPECT_EQ(memo, "");
  EXPECT_EQ(a.GetMemo(3, memo, 3), 0);
  EXPECT_EQ(memo, "a m");
  ASSERT_EQ(a.Post(), 0);

  TBmxAccessor b(f.Handle, f.SlotOf(r), "b");
  b.GotoRecord(2);
  // For a blob the limit includes the type, so 4 gives the two type bytes and two bytes of data.
  ASSERT_EQ(b.GetBlob(4, data, 4), 0);
  EXPECT_EQ(data, blob.substr(0, 4));
  std::u16string wide;
  ASSERT_EQ(b.GetWideMemo(5, wide, -1), 0);
  EXPECT_EQ(wide, u"wide \u20AC");
  EXPECT_EQ(b.GetAsStringA(3, memo), 1);
  EXPECT_EQ(memo, "a memo");
  EXPECT_EQ(b.GetBlobSize(4), 7);
  EXPECT_TRUE(b.GetPendingBlobs().empty() || b.GetPendingBlobs()[0].ColumnNo <= 0);  // reads leave nothing behind
  // Column 2 is a plain number and cannot be opened as a blob.
  EXPECT_EQ(b.InitGetBlob(2, 0, type), -168);

  // Chunks: written and read within the value only.
  ASSERT_EQ(b.Edit(), 0);
  // Announces a value of 4 bytes. Chunks are given by offset and length and must end within it: 2
  // + 2 fits, 3 + 2 does not.
  ASSERT_EQ(b.InitSetBlob(3, 4), 0);
  EXPECT_TRUE(b.SetBlobChunk(0, 2, "xy"));
  EXPECT_TRUE(b.SetBlobChunk(2, 2, "zw"));
  EXPECT_FALSE(b.SetBlobChunk(3, 2, "!!"));
  b.DoneSetBlob();
  ASSERT_EQ(b.Post(), 0);
  EXPECT_EQ(b.GetAsStringA(3, memo), 1);
  EXPECT_EQ(memo, "xyzw");
  EXPECT_EQ(b.InitGetBlob(3, 0, type), 4);
  // Zeroed so that the three bytes read below form a terminated string. Reading 3 bytes from
  // offset 2 would run past the 4 stored, from offset 1 it just fits.
  char out[8] = {};
  EXPECT_FALSE(b.GetBlobChunk(2, 3, out));
  EXPECT_TRUE(b.GetBlobChunk(1, 3, out));
  EXPECT_EQ(std::string(out), "yzw");
  b.DoneGetBlob();
}

TEST(AccessorEditing, AppendDuplicateCopiesEverythingButTheId) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 1);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  a.GotoRecord(1);
  ASSERT_EQ(a.Edit(), 0);
  a.SetMemo(3, "memo text");
  a.SetBlob(4, Blob(1, "bytes"));
  a.SetWideMemo(5, u"wide text");
  ASSERT_EQ(a.Post(), 0);
  ASSERT_EQ(a.AppendDuplicate(), 0);
  ASSERT_EQ(a.Post(), 0);
  EXPECT_EQ(a.GetRecordNo(), 2);
  int32_t id = 0;
  a.GetRecordId(id);
  // The duplicate draws id 2 of its own; taking over id 1 would give two records the same one.
  EXPECT_EQ(id, 2);
  EXPECT_EQ(IntOf(a, 2), 10);
  std::string text;
  a.GetMemo(3, text, -1);
  EXPECT_EQ(text, "memo text");
  a.GetBlob(4, text, -1);
  EXPECT_EQ(text, Blob(1, "bytes"));
  std::u16string wide;
  a.GetWideMemo(5, wide, -1);
  EXPECT_EQ(wide, u"wide text");
  EXPECT_EQ(r.ReadLocks, 0);
}

TEST(AccessorEditing, AssignFieldFromRefusesAValueTheColumnCannotHold) {
  TSessionFixture f;
  TModelRelation& source = f.AddRelation("Source", {{"Text", bctString, 10}, {"N", bctLongInt}});
  TModelRelation& target = f.AddRelation("Target", {{"When", bctDate}, {"N", bctLongInt}, {"Note", bctMemo}});
  std::vector<uint8_t> record = source.NewRecord();
  source.SetAnsiString(record, 1, false, "tomorrow");
  source.SetInt32(record, 2, false, 42);
  source.Add(record);
  TBmxAccessor from(f.Handle, f.SlotOf(source), "from");
  TBmxAccessor to(f.Handle, f.SlotOf(target), "to");
  from.GotoRecord(1);
  ASSERT_EQ(to.Append(), 0);
  // Text into a date column is a conversion the types allow, so the refusal comes from the value:
  // "tomorrow" is not a date.
  EXPECT_EQ(to.AssignFieldFrom(1, from, 1), -44);
  EXPECT_EQ(f.Services().GetLastErrorMsg(), "Type mismatch: String->Date");
  EXPECT_EQ(to.AssignFieldFrom(2, from, 2), 0);
  EXPECT_EQ(to.AssignFieldFrom(3, from, 1), 0);  // a memo takes any text
  ASSERT_EQ(to.Post(), 0);
  EXPECT_EQ(target.IntAt(1, 2), 42);
  std::string memo;
  to.GetMemo(3, memo, -1);
  EXPECT_EQ(memo, "tomorrow");
}

// A relation whose calculated column C is computed from A through the
// slot's default accessor, as expressions read records.
class TCalculatedRelation : public TModelRelation {
public:
  using TModelRelation::TModelRelation;
  // Reads A from the slot's default accessor and not from the record passed in. The result is
  // right only if the record being posted is shown through that accessor during the calculation.
  int16_t BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes) override {
    TBmxAccessor* seen = TBmxLocalSession::GetLocalSession(Services->GetSessionNumber())->GetAccessor(GetRltnIdx());
    int32_t a = 0;
    GetInt32(TConstRecordBuffer(seen->GetRecordPtr(), std::size_t(GetRecordSize())), 1, a);
    SetInt32(record, 2, false, a * 2);
    return 0;
  }
};

// Gives column C a calculation to own. The values come from TCalculatedRelation above, so
// Calculate has nothing to do.
class TDoubling : public TBmxCalculation {
public:
  TDoubling(TBmxServices* services) : TBmxCalculation(services, u"A*2") {}
  TBmxExpressionSyntax GetKind() const override { return tesBrenmoxPL; }
  void Prepare(uint16_t) override {}
  void Unprepare() override {}
  void Calculate(uint16_t, TConstRecordBuffer, TBmxVariant&) override {}
};

TEST(AccessorEditing, CalculatedColumnsSeeTheNewRecordAndLeaveTheDefaultAccessorAlone) {
  TSessionFixture f;
  auto owned = std::make_unique<TCalculatedRelation>(&f.Services(), &f.Manager, f.Handle, "Calc", 5,
                                                     std::vector<TColumn>{{"A", bctLongInt}, {"C", bctLongInt,
                                                                                               0, cdfCalculated}},
                                                     f.Directory);
  // The reference is taken before the session becomes the owner and stays usable for the rest of
  // the test.
  TCalculatedRelation& r = *owned;
  r.GetColumnDef(2)->SetCalculation(std::make_unique<TDoubling>(&f.Services()));
  r.ColumnDefsLoaded();
  const int16_t slot = f.Session->AddRelation(std::move(owned));
  TBmxAccessor a(f.Handle, uint16_t(slot), "a");
  ASSERT_EQ(a.Append(), 0);
  SetInt(a, 1, 21);
  ASSERT_EQ(a.Post(), 0);
  EXPECT_EQ(r.IntAt(1, 2), 42);
  TBmxAccessor* standing = f.Session->GetAccessor(slot);
  standing->GotoRecord(1);
  // The default accessor stands on record 1, where A is 21. If the calculation read that record, C
  // would be 42 again and not 10.
  ASSERT_EQ(a.Append(), 0);
  SetInt(a, 1, 5);
  ASSERT_EQ(a.Post(), 0);
  EXPECT_EQ(r.IntAt(2, 2), 10);
  // The default accessor still shows its own record.
  EXPECT_EQ(standing->GetRecordNo(), 1);
  EXPECT_EQ(IntOf(*standing, 1), 21);
}

TEST(AccessorEditing, TransferPassesConvertAndKeepFloats) {
  TSessionFixture f;
  // Each column tests one case: a float taken over unchanged, text into a number, wide text into
  // narrow, and text into a link.
  TModelRelation& source = f.AddRelation(
      "Src", {{"Amount", bctFloat, 4}, {"Count", bctString, 10}, {"Name", bctWideString, 10}, {"Owner", bctString, 10}});
  TModelRelation& target = f.AddRelation(
      "Dst", {{"Amount", bctFloat, 4}, {"Count", bctLongInt}, {"Name", bctString, 10}, {"Owner", bctLink, 0, 0, {}, "X"}});
  std::vector<uint8_t> record = source.NewRecord();
  // One third has no exact short decimal form, so a detour through text would show in the exact
  // comparison below.
  source.SetDouble(record, 1, false, 1.0 / 3.0);
  source.SetAnsiString(record, 2, false, "17");
  source.SetWideString(record, 3, false, u"Wide");
  source.Add(record);
  TBmxAccessor from(f.Handle, f.SlotOf(source), "from");
  TBmxAccessor to(f.Handle, f.SlotOf(target), "to");
  from.GotoRecord(1);
  TBmxTransferVector vector;
  for (int16_t c = 1; c <= 4; ++c) vector.Add(c, c);
  EXPECT_TRUE(f.Session->ADLKonvert(f.SlotOf(source), f.SlotOf(target), 4, 4));
  ASSERT_EQ(to.Append(), 0);
  EXPECT_EQ(to.TransferRecordFromPass(from, vector, 1), 0);
  double amount = 0;
  target.GetDouble(to.GetRecordSpan(), 1, amount);
  EXPECT_EQ(amount, 1.0 / 3.0);  // copied as a value, not through a text
  int32_t count = 0;
  target.GetInt32(to.GetRecordSpan(), 2, count);
  EXPECT_EQ(count, 17);
  std::string name;
  target.GetAnsiString(to.GetRecordSpan(), 3, name);
  EXPECT_EQ(name, "Wide");
  // Starts at -1 so that the 0 below is known to have been read from the record.
  int32_t link = -1;
  target.GetLink(to.GetRecordSpan(), 4, link);
  EXPECT_EQ(link, 0);  // link conversions wait for pass 3
}

TEST(AccessorEditing, WriteToAppendsOrReplacesByNumber) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 2);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  // Prepares the buffer without opening an append. WriteTo then stores it directly: 0 adds a
  // record, another number replaces that record, and a number past the end is refused.
  a.InitRecord(false);
  SetInt(a, 2, 70);
  EXPECT_EQ(a.WriteTo(0), 0);
  EXPECT_EQ(r.GetRecordCount(), 3);
  EXPECT_EQ(r.IntAt(3, 2), 70);
  a.SetMemo(3, "kept");
  SetInt(a, 2, 71);
  EXPECT_EQ(a.WriteTo(1), 0);
  EXPECT_EQ(r.IntAt(1, 2), 71);
  // The memo set before was written along with the record and must not be left pending for the
  // next one.
  EXPECT_TRUE(a.GetPendingBlobs().empty());
  EXPECT_EQ(a.WriteTo(9), -19);
}

TEST(AccessorEditing, FieldsComeFromTheKeyUnlessTheRecordIsEdited) {
  TSessionFixture f;
  TModelRelation& r = MakeTable(f, 3);
  ASSERT_GE(r.AddIndex("ByN", "N", false, 100, nullptr), 0);
  TBmxAccessor a(f.Handle, f.SlotOf(r), "a");
  ASSERT_EQ(a.SetAccess(IndexZgr, r.GetIndexNo("ByN")), 0);
  ASSERT_EQ(a.Last(), 0);
  TBmxVariant value;
  // GetField answers 0 when the value came from the index key and 1 when the record had to be
  // read. The current record can be named as 0 or by its number, 3.
  EXPECT_EQ(a.GetField(0, 2, value), 0);  // from the key
  EXPECT_EQ(BmxVariantGetInt64(value), 30);
  EXPECT_EQ(a.GetField(3, 2, value), 0);
  EXPECT_EQ(a.GetField(0, 1, value), 1);  // not in the key: from the record
  ASSERT_EQ(a.Edit(), 0);
  SetInt(a, 2, 31);
  // While the record is edited the key still holds 30, so the value has to come from the buffer
  // even for an indexed column.
  EXPECT_EQ(a.GetField(0, 2, value), 1);
  EXPECT_EQ(BmxVariantGetInt64(value), 31);  // the edited value, not the stored key
  a.Cancel();
}

}  // namespace
}  // namespace brenmox
