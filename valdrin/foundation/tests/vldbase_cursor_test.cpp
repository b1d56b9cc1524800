// What the cursor and session bases do themselves: field values on record
// buffers, projection with aliases, index names, ranges, saved positions,
// renaming fields and the session's named objects.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

// The engine's part does nothing here; the base's part is under test.
class TestCursor : public valdrin::testing::TVldStateCursor {
public:
  // Lets the key buffer test see that the base asked for the record to be initialised.
  int InitRecordCalls = 0;

  // Leaves the buffer alone, so bytes found there afterwards come from the base or from the test
  // itself.
  void InternalInitRecord(void*, bool) override { ++InitRecordCalls; }
};

// A table of ID (integer), NAME (varchar 10), WNAME (wide varchar 3) and
// AMOUNT (double), with its current record buffer.
class CursorTest : public ::testing::Test {
protected:
  // The order matters: the definitions come first, then their offsets, then the record size, and
  // only then a buffer of that size. A field added after this would have no room in the buffer.
  void SetUp() override {
    add("ID", aftInteger, 0);
    add("NAME", aftString, 10);
    add("WNAME", aftWideString, 3);
    add("AMOUNT", aftDouble, 0);
    cursor.TableFieldDefs->RecalcFieldOffsets();
    cursor.RecordBufferSize = cursor.TableFieldDefs->GetMemoryRecordBufferSize();
    cursor.KeyRecordBufferSize = cursor.RecordBufferSize;
    cursor.CurrentRecordBuffer = cursor.AllocateRecordBuffer();
    // All four fields in table order without aliases, so a field has the same number in the
    // cursor's list and in the table's. Tests that need the two to differ apply another
    // projection.
    cursor.ApplyProjection({"ID", "NAME", "WNAME", "AMOUNT"}, {"", "", "", ""});
  }
  void TearDown() override { cursor.FreeRecordBuffer(cursor.CurrentRecordBuffer); }

  // Fills in the definition through the pointer the list hands back. Only the text fields pass a
  // size other than 0.
  void add(const char* name, TVldAdvancedFieldType type, int32_t size) {
    TVldFieldDef* def = cursor.TableFieldDefs->AddCreated();
    def->Name = name;
    def->SetFieldDefDataType(type, size);
  }
  uint8_t* record() { return static_cast<uint8_t*>(cursor.CurrentRecordBuffer); }
  // Looks in the table's definitions, so the number is the table's own even after a projection has
  // rearranged FieldDefs.
  const TVldFieldDef& field(int i) { return *cursor.TableFieldDefs->GetFieldDef(i); }

  TestCursor cursor;
};

TEST_F(CursorTest, FieldValuesGoToTheirPlaceAndNullsOnlySetTheBit) {
  TVldVariant v;
  v.SetDataAsSignedInt32(0x01020304);
  cursor.SetFieldValue(v, 0, false);
  // The integer lies in the record with its low byte first.
  const uint8_t expectedInt[4] = {4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(record() + field(0).MemoryOffset, expectedInt, 4), 0);
  // Bit 0 of the record's first byte is the null flag of field 0; storing a value must leave it
  // clear.
  EXPECT_EQ(record()[0] & 1, 0);

  TVldVariant text;
  text.SetDataAsString("abc");
  cursor.SetFieldValue(text, 1, true);
  TVldVariant back;
  cursor.GetFieldValue(back, 1, false);
  EXPECT_EQ(back.GetDataType(), bftVarchar);
  EXPECT_EQ(back.GetDataAsString(), "abc");

  // A text value into the double field is converted first.
  TVldVariant number;
  number.SetDataAsString("2.5");
  cursor.SetFieldValue(number, 3, false);
  cursor.GetFieldValue(back, 3, true);
  EXPECT_DOUBLE_EQ(back.GetDataAsDouble(), 2.5);

  // A variant that was never given data is null. Storing it sets the flag and leaves the old four
  // bytes in place, so the flag, not the bytes, decides whether there is a value.
  TVldVariant null;
  cursor.SetFieldValue(null, 0, false);
  EXPECT_EQ(record()[0] & 1, 1);
  EXPECT_EQ(std::memcmp(record() + field(0).MemoryOffset, expectedInt, 4), 0);
  // The variant still holds the double read above, so this also shows that reading a null resets
  // both its value and its type.
  cursor.GetFieldValue(back, 0, false);
  EXPECT_TRUE(back.GetIsNull());
  EXPECT_EQ(back.GetDataType(), bftUnknown);

  // The text has 12 characters, two more than NAME takes. It is refused with an error, not cut to
  // fit.
  TVldVariant tooLong;
  tooLong.SetDataAsString("eleven chars");
  EXPECT_EQ(CodeOf([&] { cursor.SetFieldValue(tooLong, 1, false); }), 20056);
}

// The flag selects the field list and with it the error code, so the same bad number gives 20192
// or 20193 when setting. Both lists hold four fields here, which makes 4 the first number past the
// end of either; -1 covers the other side.
TEST_F(CursorTest, FieldNumbersAreCheckedByTheirList) {
  TVldVariant v;
  v.SetDataAsSignedInt32(1);
  struct Case {
    std::function<void()> call;
    int32_t code;
  } cases[] = {
      {[&] { cursor.GetFieldValue(v, 4, true); }, 20191},
      {[&] { cursor.GetFieldValue(v, 4, false); }, 10317},
      {[&] { cursor.SetFieldValue(v, 4, true); }, 20192},
      {[&] { cursor.SetFieldValue(v, -1, false); }, 20193},
      {[&] { cursor.GetFieldData(4, nullptr, nullptr); }, 10005},
      {[&] { cursor.SetFieldData(4, nullptr, nullptr); }, 10006},
      // Without the storage engine the transfer itself is not available.
      {[&] { cursor.GetFieldData(0, nullptr, nullptr); }, 30035},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeOf(c.call), c.code);
}

TEST_F(CursorTest, FieldsOutsideTheRecordBufferAreRefused) {
  // The number 3 is still valid, but the last four of the double's eight bytes now lie past the
  // end. Such a field is refused with the same codes as a number outside the list.
  cursor.RecordBufferSize = field(3).MemoryOffset + 4;  // half the double
  TVldVariant v;
  v.SetDataAsDouble(1);
  EXPECT_EQ(CodeOf([&] { cursor.SetFieldValue(v, 3, true); }), 20192);
  EXPECT_EQ(CodeOf([&] { cursor.GetFieldValue(v, 3, false); }), 10317);
}

TEST_F(CursorTest, FieldDataGoesThroughTheEngineByTableFieldNumber) {
  std::vector<int32_t> asked;
  TVldEngineServices services;
  // Stands in for the engine: it notes the field number it is asked for and checks that it is
  // given the table's definitions, not the projected ones.
  services.GetFieldData = [&](int32_t no, const TVldFieldDefs& defs, void*, const void*) {
    EXPECT_EQ(&defs, cursor.TableFieldDefs.get());
    asked.push_back(no);
    return true;
  };
  SetVldEngineServices(services);
  // Puts the table's field 3 first and its field 0 second, so cursor numbers 0 and 1 must arrive
  // at the engine as 3 and 0.
  cursor.ApplyProjection({"AMOUNT", "ID"}, {"", ""});
  EXPECT_TRUE(cursor.GetFieldData(0, nullptr, record()));
  EXPECT_TRUE(cursor.GetFieldData(1, nullptr, record()));
  // The services are shared by the whole program and the function above refers to locals of this
  // test, so they must be taken out before it ends. The test that expects 30035 also needs them
  // absent.
  SetVldEngineServices({});
  EXPECT_EQ(asked, (std::vector<int32_t>{3, 0}));
}

// Whole records are compared byte by byte, so what lies behind a short text counts too. The two
// buffers start with different fill, and a byte that neither the stores nor the clearing reach
// would make them differ.
TEST_F(CursorTest, EqualRecordsCompareEqualAfterClearingTextGarbage) {
  void* other = cursor.AllocateRecordBuffer();
  std::memset(record(), 0xAB, static_cast<size_t>(cursor.RecordBufferSize));
  std::memset(other, 0xCD, static_cast<size_t>(cursor.RecordBufferSize));
  for (void* buffer : {static_cast<void*>(record()), other}) {
    // Storing a value is only expected to touch its own flag. The upper half of this byte belongs
    // to none of the four fields and would stay 0xA in one buffer and 0xC in the other.
    std::memset(buffer, 0, 1);  // no field null
    TVldVariant id, name, wide, amount;
    id.SetDataAsSignedInt32(7);
    name.SetDataAsString("ab");
    wide.SetDataAsWideString(u"x");
    amount.SetDataAsDouble(1.5);
    cursor.SetFieldValue(id, 0, false, buffer);
    cursor.SetFieldValue(name, 1, false, buffer);
    cursor.SetFieldValue(wide, 2, false, buffer);
    cursor.SetFieldValue(amount, 3, false, buffer);
    // Must follow the stores, since what counts as garbage depends on the text in the field: for
    // "ab" it is what comes after the two letters.
    cursor.ClearStringFieldsGarbage(buffer);
  }
  EXPECT_EQ(std::memcmp(record(), other, static_cast<size_t>(cursor.RecordBufferSize)), 0);

  // A null text field is cleared whole.
  TVldVariant null;
  // Nulling only sets the flag, so "ab" is still in the record until the clearing wipes the
  // field's full MemorySize.
  cursor.SetFieldValue(null, 1, false);
  cursor.ClearStringFieldsGarbage(record());
  for (int32_t i = 0; i < field(1).MemorySize; ++i) EXPECT_EQ(record()[field(1).MemoryOffset + i], 0);
  cursor.FreeRecordBuffer(other);
  // Freeing also resets the caller's pointer.
  EXPECT_EQ(other, nullptr);
}

TEST_F(CursorTest, ProjectionGivesAliasesAndFreeNames) {
  // The same table field may be taken twice, and names are found whatever their case. The second
  // "A" is taken already and becomes "A_1", while BaseFieldNo still leads both to field 1.
  cursor.ApplyProjection({"NAME", "name", "ID"}, {"A", "A", ""});
  ASSERT_EQ(cursor.FieldDefs->GetCount(), 3);
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(0)->Name, "A");
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(1)->Name, "A_1");
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(0)->BaseFieldNo, 1);
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(1)->BaseFieldNo, 1);
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(2)->Name, "ID");
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(2)->BaseFieldNo, 0);

  // An empty alias keeps the field's name even when it is taken.
  cursor.ApplyProjection({"ID", "NAME"}, {"", "ID"});
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(1)->Name, "ID_1");
  cursor.ApplyProjection({"ID", "ID"}, {"", ""});
  EXPECT_EQ(cursor.FieldDefs->GetFieldDef(1)->Name, "ID");

  // Names and aliases must be equal in number, and at least one field is required.
  EXPECT_EQ(CodeOf([&] { cursor.ApplyProjection({"ID", "NAME"}, {"", "", ""}); }), 10321);
  EXPECT_EQ(CodeOf([&] { cursor.ApplyProjection({}, {}); }), 10322);
  EXPECT_EQ(CodeOf([&] { cursor.ApplyProjection({"ID", "NOPE", "NAME"}, {"", "", ""}); }), 10323);
  // A projection that fails halfway does not bring back the former list: ID was added before NOPE
  // was looked up, and it is all that remains. After such an error a valid projection has to be
  // applied before the fields are used.
  EXPECT_EQ(cursor.FieldDefs->GetCount(), 1);
}

TEST_F(CursorTest, IndexNameRangesAndRestrictions) {
  TVldIndexDef* index = cursor.IndexDefs->AddCreated();
  index->Name = "ByName";
  index->ObjectID = 12;
  // The name is matched without regard to case, and the ObjectID of the definition found becomes
  // the current index.
  cursor.SetIndexName("BYNAME");
  EXPECT_EQ(cursor.CurrentIndexID, 12);
  EXPECT_TRUE(cursor.IsIndexApplied());
  // An unknown name raises no error. It is kept in IndexName, but no index counts as applied.
  cursor.SetIndexName("nothing");
  EXPECT_EQ(cursor.IndexName, "nothing");
  EXPECT_FALSE(cursor.IsIndexApplied());

  // Counts in a variable of the test, because the cursor takes ownership of the bitmap itself.
  struct Bitmap : TVldRecordBitmap {
    int* Clears;
    explicit Bitmap(int* clears) : Clears(clears) {}
    void Clear() override { ++*Clears; }
  };
  int clears = 0;
  cursor.RecordBitmap = std::make_unique<Bitmap>(&clears);
  // Merely having a bitmap does not restrict the view; a range, a distinct field count or a filter
  // does.
  EXPECT_FALSE(cursor.IsViewRestricted());
  uint8_t start[4] = {}, end[4] = {};
  cursor.ApplyRange(start, end, 1, 2, true, false);
  EXPECT_TRUE(cursor.IsRangeApplied());
  EXPECT_TRUE(cursor.IsViewRestricted());
  EXPECT_EQ(cursor.RangeEndFieldCount, 2);
  EXPECT_TRUE(cursor.RangeStartExclusive);
  cursor.ResetRange();
  EXPECT_FALSE(cursor.IsRangeApplied());
  // Once for applying the range and once for resetting it, since either changes which records
  // belong to the view.
  EXPECT_EQ(clears, 2);
  cursor.DistinctFieldCount = 1;
  EXPECT_TRUE(cursor.IsViewRestricted());
  cursor.DistinctFieldCount = 0;
  cursor.FilterCallback = [] { return true; };
  EXPECT_TRUE(cursor.IsFilterApplied());
}

TEST_F(CursorTest, SavedPositionBringsBackRecordAndFlags) {
  cursor.CurrentRecordID = {0x01020304, 0xBEEF};
  cursor.BeforeFirst = false;
  cursor.AfterLast = true;
  void* saved = cursor.SavePosition();
  // Two flag bytes, four for the first part of the record ID and two for the second.
  EXPECT_EQ(MemoryManager().GetMemoryBufferSize(saved), 8);
  // BeforeFirst is 0 and AfterLast is 1; then 0x01020304 and 0xBEEF follow, each with its low byte
  // first.
  const uint8_t expected[8] = {0, 1, 4, 3, 2, 1, 0xEF, 0xBE};
  EXPECT_EQ(std::memcmp(saved, expected, 8), 0);
  // All three values are changed from the saved ones, so a part that is not restored shows up
  // below.
  cursor.CurrentRecordID = {5, 6};
  cursor.BeforeFirst = true;
  cursor.AfterLast = false;
  cursor.RestorePosition(saved);
  EXPECT_EQ(cursor.CurrentRecordID, (TVldPageItemID{0x01020304, 0xBEEF}));
  EXPECT_FALSE(cursor.BeforeFirst);
  EXPECT_TRUE(cursor.AfterLast);
  // Restoring leaves the saved buffer allocated, so it has to be freed separately; that also
  // resets the pointer.
  cursor.FreePosition(saved);
  EXPECT_EQ(saved, nullptr);
}

TEST_F(CursorTest, KeyBufferStartsZeroAndInitialised) {
  void* key = cursor.AllocateKeyRecordBuffer();
  // Filled with something other than zero, so the zeros checked below can only come from
  // InternalInitKeyBuffer.
  std::memset(key, 0x55, static_cast<size_t>(cursor.KeyRecordBufferSize));
  cursor.InternalInitKeyBuffer(key);
  const std::vector<uint8_t> zeros(static_cast<size_t>(cursor.KeyRecordBufferSize), 0);
  EXPECT_EQ(std::memcmp(key, zeros.data(), zeros.size()), 0);
  // Zeroing alone is not enough: the derived cursor's own initialisation must be called as well,
  // and exactly once.
  EXPECT_EQ(cursor.InitRecordCalls, 1);
  cursor.FreeRecordBuffer(key);
}

TEST_F(CursorTest, RenameFieldRefusesUnknownAndTakenNames) {
  EXPECT_EQ(CodeOf([&] { cursor.RenameField("NOPE", "X"); }), 30345);
  // NAME already exists, and a difference in case does not make the new name free.
  EXPECT_EQ(CodeOf([&] { cursor.RenameField("ID", "name"); }), 30346);
  // The old name is found in any case too. A new name of 300 characters is cut to 255 without an
  // error, and the change lands in the table's definitions.
  cursor.RenameField("id", std::string(300, 'K'));
  EXPECT_EQ(field(0).Name, std::string(255, 'K'));
  EXPECT_EQ(cursor.GetIndexDefs(), cursor.IndexDefs.get());
}

TEST_F(CursorTest, SqlFilterIsBoundToTheCursor) {
  // Remembers which cursors it was bound to. The empty overrides only make the struct complete
  // enough to create.
  struct Filter : TVldExpression {
    TVldCursor* Bound = nullptr;
    TVldCursor* Other = nullptr;
    void AddNode(TVldExpressionNode*) override {}
    void AssignCursor(TVldCursor* c, TVldRelationalOperator*, TVldCursor* o) override {
      Bound = c;
      Other = o;
    }
    void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray&, int32_t) override {}
    bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
    void ParseForDefaultValueExpression(const std::string&) override {}
    void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override {}
  } filter;
  TestCursor other;
  // The cursor passes itself as the first cursor and hands the third argument on as the other one.
  cursor.SetSQLFilter(&filter, nullptr, &other);
  EXPECT_EQ(filter.Bound, &cursor);
  EXPECT_EQ(filter.Other, &other);
  EXPECT_TRUE(cursor.IsFilterApplied());
  // A null filter removes the old one. The filter is a local of this test while the cursor belongs
  // to the fixture and lives longer, so it should not stay set.
  cursor.SetSQLFilter(nullptr, nullptr, nullptr);
  EXPECT_FALSE(cursor.IsFilterApplied());
}

// --- Session ------------------------------------------------------------------------------------

class TestSession : public TVldBaseSession {
public:
  // These overrides do nothing; they only allow a session to be created so that the named objects
  // kept by the base can be tested.
  bool GetConnected() override { return false; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override {}
  void Commit(bool) override {}
  void Rollback() override {}
  void FlushBuffers() override {}
};

// A sequence value is identified by its ID and a plain object by its name in any case. Setting an
// object whose identity is already present replaces the old one, so four calls leave two objects.
TEST(VldBaseSession, NamedObjectsAreReplacedByTheirIdentity) {
  TestSession session;
  EXPECT_EQ(session.SessionID, -1);
  EXPECT_FALSE(session.InTransaction);
  session.SetObject(std::make_unique<TVldSessionNamedObjectSequenceValue>(7, 100));
  session.SetObject(std::make_unique<TVldSessionNamedObject>("Counter"));
  session.SetObject(std::make_unique<TVldSessionNamedObjectSequenceValue>(7, 101));
  session.SetObject(std::make_unique<TVldSessionNamedObject>("COUNTER"));
  EXPECT_EQ(session.NamedObjects.size(), 2u);
  // The lookup returns the base type, so the cast is needed to reach Value and also proves that
  // the object kept its real type.
  auto* sequence = dynamic_cast<TVldSessionNamedObjectSequenceValue*>(session.GetObjectByID(7));
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->Value, 101);
  ASSERT_NE(session.GetObjectByName("counter"), nullptr);
  // The later spelling is stored, which shows that the object itself was replaced and not just
  // left as it was.
  EXPECT_EQ(session.GetObjectByName("counter")->Name, "COUNTER");
  EXPECT_EQ(session.GetObjectByName("other"), nullptr);
  session.DeleteObject(7);
  // Deleting an ID that is not there changes nothing and raises no error.
  session.DeleteObject(99);
  EXPECT_EQ(session.GetObjectByID(7), nullptr);
  EXPECT_EQ(session.NamedObjects.size(), 1u);
}

}  // namespace
}  // namespace valdrin
