// Field, index and constraint definitions: their stored forms byte by byte,
// round trips, lookups, offsets, and damaged stored forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

using Bytes = std::vector<uint8_t>;

// Rewinds before reading, so the result covers the whole stream wherever its position stood, and
// leaves the position at the end. A caller that wants to load from the same stream must set the
// position back to 0 first. An empty stream gives an empty vector without a Read call.
Bytes BytesOf(TVldStream& s) {
  Bytes out(static_cast<size_t>(s.GetSize()));
  s.SetPosition(0);
  if (!out.empty()) s.Read(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// Saves into a fresh memory stream, so two results can be compared as byte vectors. An exception
// from SaveToStream passes straight through, which the tests on names rely on when they wrap this
// call in CodeOf.
template <class T>
Bytes Stored(const T& object) {
  TVldMemoryStream s;
  object.SaveToStream(s);
  return BytesOf(s);
}

// The rewind matters because Write leaves the position behind the last byte, where a loader would
// find nothing. Empty input gives a stream of size 0, which is how the empty list is tested.
std::unique_ptr<TVldMemoryStream> StreamOf(const Bytes& bytes) {
  auto s = std::make_unique<TVldMemoryStream>();
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s->SetPosition(0);
  return s;
}

void Append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }
void AppendText(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }
// Writes the low byte first, whatever the byte order of the machine. The cast to unsigned comes
// before the shift, so -1 becomes four 0xFF bytes, and 102400 (0x19000) becomes 00 90 01 00.
void AppendInt32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
void AppendInt64(Bytes& b, int64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
// Base part of a definition: length byte, name, object ID.
void AppendBase(Bytes& b, const std::string& name, int32_t id) {
  // The length is cut to one byte here without a check, so this helper suits names of up to 255
  // bytes. The name "ID" with ID -1 gives 02 49 44 FF FF FF FF, seven bytes.
  b.push_back(static_cast<uint8_t>(name.size()));
  AppendText(b, name);
  AppendInt32(b, id);
}

// --- Stored forms byte by byte ----------------------------------------------------

TEST(VldFieldDefStoredForm, AutoincFieldWithDefaults) {
  TVldFieldDef def;
  def.Name = "ID";
  def.SetFieldDefDataType(aftAutoInc, 0);
  Bytes expected;
  AppendBase(expected, "ID", -1);
  // Two type bytes are followed by a four-byte size, which is 0 here because an autoinc field
  // takes its width from its type and not from the size argument.
  Append(expected, {bftSignedInt32, aftAutoInc, 0, 0, 0, 0});
  AppendInt64(expected, 1);
  AppendInt64(expected, 0);
  AppendInt64(expected, 0);
  AppendInt64(expected, 0x7FFFFFFFFFFFFFFF);
  // The first zero byte closes the autoinc part, and the last two bytes are the stored form of a
  // default value that was not set.
  Append(expected, {0x00, /* null value: */ 0x00, 0xFF});
  EXPECT_EQ(Stored(def), expected);
  // The sum follows the layout: 7 for length byte, name and object ID, 6 for types and size, 33
  // for four eight-byte numbers plus one byte, and 2 for the null default. The object ID is -1
  // because the test assigns none.
  EXPECT_EQ(expected.size(), 7u + 6u + 33u + 2u);
}

TEST(VldFieldDefStoredForm, OnlyBlobFieldsStoreTheirBlobSettings) {
  TVldFieldDef blob;
  blob.Name = "B";
  blob.ObjectID = 3;
  blob.SetFieldDefDataType(aftBlob, 0);
  blob.BLOBCompressionAlgorithm = acaZLIB;
  blob.BLOBCompressionLevel = 6;
  Bytes head;
  AppendBase(head, "B", 3);
  // The algorithm and level bytes stand directly behind the size, followed by the block size in
  // four bytes. The level is set after the type and leaves the block size at 102400.
  Append(head, {bftBlob, aftBlob, 0, 0, 0, 0, acaZLIB, 6});
  AppendInt32(head, 102400);
  const Bytes stored = Stored(blob);
  // This has to be an ASSERT: the next check builds a range of head.size() bytes from the stored
  // form, which would run past the end if the form were shorter.
  ASSERT_EQ(stored.size(), head.size() + 33u + 2u);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + static_cast<long>(head.size())), head);

  TVldFieldDef text;
  text.Name = "B";
  text.SetFieldDefDataType(aftString, 40);
  text.BLOBCompressionAlgorithm = acaZLIB;
  // A string field leaves out the algorithm, level and block size, 1 + 1 + 4 = 6 bytes, even
  // though the algorithm was set. The object ID differs from the BLOB's, but it takes four bytes
  // in both, so the sizes stay comparable: 53 bytes for the BLOB and 47 for the text.
  EXPECT_EQ(Stored(text).size(), head.size() - 6u + 33u + 2u);
}

TEST(VldConstraintStoredForm, NotNullNamesCarryTheirLengthByteTwice) {
  TVldConstraintDefs list;
  TVldConstraintDefNotNull* def = list.AddNotNull();
  def->Name = "N";
  def->TargetName = "ID";
  Bytes expected;
  AppendInt32(expected, 1);
  expected.push_back(ctNotNull);
  AppendBase(expected, "N", -1);
  AppendInt32(expected, 0);
  AppendInt32(expected, 0);
  AppendInt32(expected, 0);
  // Each name is a count byte, a length byte and the text, and the count includes the length byte.
  // An empty name is therefore 01 00, and "ID" is 03 02 49 44. The target name comes last of the
  // three, after two names left empty.
  Append(expected, {0x01, 0x00, 0x01, 0x00, 0x03, 0x02, 0x49, 0x44});
  EXPECT_EQ(Stored(list), expected);
}

TEST(VldConstraintStoredForm, UniqueCountsAreFourBytes) {
  TVldConstraintDefs list;
  TVldConstraintDefPrimary* pk = list.AddPK();
  pk->Name = "PK";
  pk->ObjectID = 9;
  pk->TableID = 2;
  pk->TargetName = "IX";
  pk->TargetID = 4;
  pk->Columns.push_back({"ID", 1});
  Bytes expected;
  AppendInt32(expected, 1);
  expected.push_back(ctPK);
  AppendBase(expected, "PK", 9);
  AppendInt32(expected, 0);
  // The table ID and then the target ID stand in front of the names, so a reader has the
  // fixed-size numbers before anything of variable length.
  AppendInt32(expected, 2);
  AppendInt32(expected, 4);
  // A unique constraint stores the count of each name in four bytes, again as length plus one: 1
  // for an empty name, 3 for "IX". The length byte that follows is still a single byte, so 255
  // bytes remain the limit for the text.
  AppendInt32(expected, 1);
  Append(expected, {0x00});
  AppendInt32(expected, 1);
  Append(expected, {0x00});
  AppendInt32(expected, 3);
  Append(expected, {0x02, 'I', 'X'});
  // Each column is its ID followed by its name in the same counted form as the names above.
  AppendInt32(expected, 1);  // columns
  AppendInt32(expected, 1);  // column ID
  AppendInt32(expected, 3);
  Append(expected, {0x02, 'I', 'D'});
  EXPECT_EQ(Stored(list), expected);
}

TEST(VldIndexDefStoredForm, ColumnsFollowTheHeaderAndTemporaryIndexesAreLeftOut) {
  TVldIndexDefs list;
  TVldIndexDef* index = list.AddCreated();
  index->Name = "IX";
  index->ObjectID = 4;
  index->Unique = true;
  index->RootPageNo = 17;
  index->AssignByNames({"NAME"}, {"DESC"}, {"NO_CASE"});
  TVldIndexDef* temporary = list.AddCreated();
  temporary->Name = "TMP";
  temporary->IsTemporary = true;
  Bytes expected;
  // The count is 1 although the list holds two definitions. It has to leave out the temporary
  // index too, or a reader would look for a second definition behind the end.
  AppendInt32(expected, 1);
  AppendBase(expected, "IX", 4);
  Append(expected, {itBTree, 1, 0});
  // The number of columns comes before the root page, while the columns themselves follow after
  // both.
  AppendInt32(expected, 1);
  AppendInt32(expected, 17);
  expected.push_back(4);
  AppendText(expected, "NAME");
  // These two bytes come from DESC and NO_CASE. An ascending, case-sensitive column would not give
  // the same pair.
  Append(expected, {1, 1});
  AppendInt32(expected, 20);
  EXPECT_EQ(Stored(list), expected);
}

// --- Round trips -----------------------------------------------------------------------

TEST(VldDefinitionRoundTrip, FieldsIndexesAndConstraintsComeBackWhole) {
  TVldFieldDefs fields;
  TVldFieldDef* name = fields.AddCreated();
  name->Name = "Name";
  name->ObjectID = 1;
  name->SetFieldDefDataType(aftString, 30);
  name->DefaultValue.SetDataAsString("nobody");
  TVldFieldDef* memo = fields.AddCreated();
  memo->Name = "Notes";
  memo->SetFieldDefDataType(aftMemo, 0);
  memo->BLOBCompressionAlgorithm = acaBZIP;
  memo->BLOBCompressionLevel = 9;
  memo->BLOBBlockSize = 4096;
  // A value other than 0 or 1 shows that the byte is kept as it stands and is not reduced to true
  // or false on the way.
  memo->AutoincCycled = 0xFF;

  TVldConstraintDefs constraints;
  TVldConstraintDefCheck* check = constraints.AddCheck();
  check->Name = "C";
  check->TargetName = "Age";
  check->MinValue.SetDataAsSignedInt32(0);
  TVldConstraintDefUnique* unique = constraints.AddUnique();
  unique->Columns.push_back({"Name", 1});

  TVldMemoryStream s;
  // Both lists go into one stream back to back, with nothing between them that marks where one
  // ends. Loading has to follow the same order, and each loader has to consume exactly the bytes
  // its list wrote.
  fields.SaveToStream(s);
  constraints.SaveToStream(s);
  const Bytes first = BytesOf(s);
  // BytesOf has left the position at the end, so the stream must be rewound before loading.
  s.SetPosition(0);
  TVldFieldDefs fields2;
  TVldConstraintDefs constraints2;
  fields2.LoadFromStream(s);
  constraints2.LoadFromStream(s);
  // Reaching the exact end shows that neither loader read too little or too much.
  EXPECT_EQ(s.GetPosition(), s.GetSize());

  ASSERT_EQ(fields2.GetCount(), 2);
  EXPECT_EQ(fields2.LoadedCount, 2);
  EXPECT_EQ(fields2.GetFieldDef(0)->DefaultValue.GetDataAsString(), "nobody");
  // The memory and disk sizes are not part of the stored form, so these values are worked out
  // again while loading: 30 characters plus one byte give 31.
  EXPECT_EQ(fields2.GetFieldDef(0)->MemorySize, 31);
  EXPECT_EQ(fields2.GetFieldDef(1)->BLOBCompressionAlgorithm, acaBZIP);
  EXPECT_EQ(fields2.GetFieldDef(1)->BLOBBlockSize, 4096);
  EXPECT_EQ(fields2.GetFieldDef(1)->AutoincCycled, 0xFF);
  EXPECT_EQ(fields2.GetFieldDef(1)->DiskSize, 6);
  ASSERT_EQ(constraints2.GetCount(), 2);
  // The type byte in the stream decides which class is created, and the cast proves that it was
  // the right one and not just a common base.
  auto* check2 = dynamic_cast<TVldConstraintDefCheck*>(constraints2.GetConstraintDef(0));
  ASSERT_NE(check2, nullptr);
  EXPECT_EQ(check2->TargetName, "Age");
  EXPECT_EQ(check2->MinValue.GetDataAsSignedInt32(), 0);
  // The maximum was not set and must come back as null, while the minimum must come back as a real
  // 0. Mixing up the two would turn an open limit into a limit of 0.
  EXPECT_TRUE(check2->MaxValue.GetIsNull());
  EXPECT_EQ(constraints2.GetConstraintDef(1)->ConstraintType, ctUnique);

  // Saving the loaded lists again and comparing bytes also covers the members that are not checked
  // one by one above.
  TVldMemoryStream again;
  fields2.SaveToStream(again);
  constraints2.SaveToStream(again);
  EXPECT_EQ(BytesOf(again), first);
}

// --- Names that the stored form cannot hold -------------------------------------------

TEST(VldDefinitionNames, NamesBeyondWhatTheirLengthCanSayAreRefused) {
  const std::string n254(254, 'a'), n255(255, 'a'), n256(256, 'a');
  TVldConstraintDefNotNull notNull;
  // The count byte holds the length plus one, so 254 gives 255 and just fits. A count of 0 could
  // not be read back, since loading refuses it with 10252.
  notNull.TargetName = n254;
  EXPECT_EQ(CodeOf([&] { Stored(notNull); }), 0);
  notNull.TargetName = n255;  // its count would wrap to 0
  EXPECT_EQ(CodeOf([&] { Stored(notNull); }), 10247);
  TVldConstraintDefCheck check;
  check.TableName = n255;
  EXPECT_EQ(CodeOf([&] { Stored(check); }), 10223);

  TVldConstraintDefUnique unique;
  // With a four-byte count, 255 + 1 = 256 is no problem here, so a name that a not-null constraint
  // refuses is accepted. A name of 256 bytes fails because its length byte cannot hold it.
  unique.TargetName = n255;
  EXPECT_EQ(CodeOf([&] { Stored(unique); }), 0);
  unique.Columns.push_back({n256, 1});
  EXPECT_EQ(CodeOf([&] { Stored(unique); }), 30321);

  TVldFieldDef field;
  field.SetFieldDefDataType(aftInteger, 0);
  // A field name has a single length byte and no count, so the full 255 bytes are usable.
  field.Name = n255;
  EXPECT_EQ(CodeOf([&] { Stored(field); }), 0);
  field.Name = n256;
  EXPECT_EQ(CodeOf([&] { Stored(field); }), 10164);
}

// --- Lookups, offsets, copies -----------------------------------------------------------

TEST(VldDefinitionLookup, ByNameIgnoringCaseAndByObjectId) {
  TVldFieldDefs fields;
  fields.AddCreated()->Name = "ID";
  TVldFieldDef* street = fields.AddCreated();
  street->Name = "Straße";
  street->ObjectID = 42;
  EXPECT_EQ(fields.GetDefNumberByName("id"), 0);
  // A failed lookup gives -1 where a number is asked for and a null pointer where a definition is
  // asked for. Neither raises, so callers have to test the result.
  EXPECT_EQ(fields.GetDefNumberByName("missing"), -1);
  EXPECT_EQ(fields.GetDefByName("nope"), nullptr);
  EXPECT_EQ(fields.GetDefNumberByObjectId(42), 1);
  EXPECT_EQ(fields.GetDefByObjectId(7), nullptr);
  EXPECT_EQ(fields.GetFieldDefByName("ID"), fields.GetFieldDef(0));
}

TEST(VldFieldDefs, OffsetsFollowTheNullBitmapInFieldOrder) {
  TVldFieldDefs fields;
  const TVldAdvancedFieldType types[] = {aftInteger, aftString, aftBlob, aftSmallint, aftDouble,
                                         aftBoolean, aftDate,   aftByte, aftWideString};
  // The size 5 is passed for each type but matters just for the two string types: the integer
  // still takes 4 bytes and the byte field 1.
  for (TVldAdvancedFieldType t : types) fields.AddCreated()->SetFieldDefDataType(t, 5);
  // Adding a field and setting its type does not place it, so this call has to come after the last
  // change and before offsets or buffer sizes are used.
  fields.RecalcFieldOffsets();
  // Nine fields need two bytes of null flags.
  const int32_t memory[] = {2, 6, 12, 22, 24, 32, 34, 38, 39};
  // The two layouts part after the BLOB, which takes 10 bytes in memory (12 to 22) and 6 on disk
  // (12 to 18). Later disk offsets are therefore 4 lower than their memory counterparts.
  const int32_t disk[] = {2, 6, 12, 18, 20, 28, 30, 34, 35};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(fields.GetFieldDef(i)->MemoryOffset, memory[i]) << i;
    EXPECT_EQ(fields.GetFieldDef(i)->DiskOffset, disk[i]) << i;
  }
  // The last field is a wide string of 5 characters: (5 + 1) * 2 = 12 bytes behind its offset,
  // giving 51 bytes in memory and 47 on disk.
  EXPECT_EQ(fields.GetMemoryRecordBufferSize(), 39 + 12);
  EXPECT_EQ(fields.GetDiskRecordBufferSize(), 35 + 12);
}

TEST(VldFieldDefs, TypesWithoutCounterpartAreRefused) {
  TVldFieldDef def;
  EXPECT_EQ(CodeOf([&] { def.SetFieldDefDataType(aftUnknown, 0); }), 30007);
  EXPECT_EQ(CodeOf([&] { def.SetFieldDefDataType(bftUnknown, 0); }), 30008);
  // Setting a storage type also picks a matching advanced type, here aftString for bftVarchar. The
  // memory size is the 10 characters plus one byte.
  def.SetFieldDefDataType(bftVarchar, 10);
  EXPECT_EQ(def.AdvancedType, aftString);
  EXPECT_EQ(def.MemorySize, 11);
}

TEST(VldDefinitionCopies, AssignRefusesDuplicateNamesAndCopiesEveryKind) {
  TVldFieldDefs fields;
  fields.AddCreated()->Name = "Name";
  // The list itself accepts two names that differ only in case, because a name is set after the
  // definition has been added. Assign is where the clash is found.
  fields.AddCreated()->Name = "NAME";
  TVldFieldDefs copy;
  EXPECT_EQ(CodeOf([&] { copy.Assign(fields); }), 10424);

  TVldConstraintDefs constraints;
  constraints.AddPK()->Columns.push_back({"ID", 1});
  constraints.AddNotNull()->SetNames("ID", "T");
  constraints.AddCheck()->MaxValue.SetDataAsDouble(2.5);
  TVldConstraintDefs constraints2;
  constraints2.Assign(constraints);
  ASSERT_EQ(constraints2.GetCount(), 3);
  EXPECT_NE(dynamic_cast<TVldConstraintDefPrimary*>(constraints2.GetConstraintDef(0)), nullptr);
  EXPECT_EQ(constraints2.GetConstraintDef(1)->TableName, "T");
  // The unchecked cast depends on the copy keeping the order of its source and on the count of 3
  // asserted above.
  EXPECT_DOUBLE_EQ(static_cast<TVldConstraintDefCheck*>(constraints2.GetConstraintDef(2))->MaxValue.GetDataAsDouble(),
                   2.5);
  EXPECT_EQ(Stored(constraints2), Stored(constraints));

  TVldMetaObjectDefs base;
  // The base list does not know which kind of definition to create and raises. A constraint list
  // in turn refuses a definition of a foreign kind handed to it.
  EXPECT_EQ(CodeOf([&] { base.InternalAddCreated(); }), 30339);
  EXPECT_EQ(CodeOf([&] { constraints.Add(std::make_unique<TVldFieldDef>()); }), 30035);
}

TEST(VldFieldDefs, NonConstantDefaultBecomesAnExpression) {
  struct Parsed : TVldExpression {
    // The text goes to a string outside the object, because the expression belongs to the field
    // definition and the test has no typed access to it. That string must outlive the expression.
    std::string* Text;
    explicit Parsed(std::string* text) : Text(text) {}
    void AddNode(TVldExpressionNode*) override {}
    void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
    void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray&, int32_t) override {}
    bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
    void ParseForDefaultValueExpression(const std::string& text) override { *Text = text; }
    void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override {}
  };
  std::string parsed;
  TVldSQLServices services;
  services.CreateExpression = [&] { return std::make_unique<Parsed>(&parsed); };
  // The null and type checks come first, so the text is asked for only from a value that holds
  // one.
  services.IsNonConstantExpression = [](const TVldVariant& v) {
    return !v.GetIsNull() && v.IsStringDataType() && v.GetDataAsString() == "CURRENT_DATE";
  };
  // The services are shared by the whole process, so this setting reaches beyond the test until it
  // is replaced.
  SetVldSQLServices(services);
  TVldFieldDef def;
  def.SetFieldDefDataType(aftDate, 0);
  def.DefaultValue.SetDataAsString("CURRENT_DATE");
  TVldFieldDef copy;
  // Assign has to build the expression for the copy from the text of the default value. Otherwise
  // the copy would treat CURRENT_DATE as a plain string.
  copy.Assign(def);
  EXPECT_NE(copy.DefaultValueExpression, nullptr);
  EXPECT_EQ(parsed, "CURRENT_DATE");
  def.DefaultValue.SetDataAsString("x");
  def.CreateDefaultValueExprIfNeeded();
  EXPECT_EQ(def.DefaultValueExpression, nullptr);
  // The lambda holds a reference to the local string. If the services stayed installed, a later
  // test could call it after that string is gone.
  SetVldSQLServices({});
}

// --- Finding an index -------------------------------------------------------------------------

TEST(VldIndexDefs, FindIndexMatchesLeadingColumnsDirectionsAndCases) {
  TVldFieldDefs fields;
  fields.AddCreated()->Name = "NAME";
  fields.GetFieldDef(0)->SetFieldDefDataType(aftString, 20);
  fields.AddCreated()->Name = "AGE";
  fields.GetFieldDef(1)->SetFieldDefDataType(aftInteger, 0);

  TVldIndexDefs indexes;
  // Returns the index so that a caller can change it further, as is done for the temporary one.
  // The IDs 1 to 4 are what FindIndex is expected to give back.
  auto add = [&](int32_t id, std::vector<std::string> names, std::vector<std::string> dirs,
                 std::vector<std::string> cases) {
    TVldIndexDef* index = indexes.AddCreated();
    index->ObjectID = id;
    index->AssignByNames(names, dirs, cases);
    return index;
  };
  add(1, {"NAME", "CITY"}, {"ASC", "ASC"}, {"CASE", "CASE"});
  add(2, {"NAME", "CITY"}, {"ASC", "ASC"}, {"NO_CASE", "CASE"});
  add(3, {"AGE"}, {"DESC"}, {"NO_CASE"});
  add(4, {"name"}, {"DESC"}, {"CASE"})->IsTemporary = true;
  indexes.GetIndexDef(3)->SessionID = 8;

  // Names match in any case, and a search may name fewer columns than the index has, but not more.
  // An empty direction or case setting stands for the default: NAME and CITY with empty settings
  // find index 1, which is ASC and CASE throughout.
  struct Case {
    std::vector<std::string> names, dirs, cases;
    int32_t session;
    int32_t expected;
  } cases[] = {
      {{"NAME"}, {"ASC"}, {"NO_CASE"}, 0, 2},
      {{"name"}, {"ASC"}, {"CASE"}, 0, 1},
      {{"NAME", "CITY"}, {"", ""}, {"", ""}, 0, 1},
      {{"NAME", "CITY", "ZIP"}, {"", "", ""}, {"", "", ""}, 0, -1},
      {{"AGE"}, {"DESC"}, {"CASE"}, 0, 3},  // not a text: CASE does not matter
      {{"AGE"}, {"ASC"}, {""}, 0, -1},
      {{"NAME"}, {"DESC"}, {""}, 0, -1},  // the temporary index is another session's
      {{"NAME"}, {"DESC"}, {""}, 8, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(indexes.FindIndex(&c.names, &c.dirs, &c.cases, c.session, &fields), c.expected) << c.names[0];

  const std::vector<std::string> one{"A"}, two{"A", "B"};
  // Each list that is missing or has the wrong length has a code of its own, so the caller can
  // tell which argument was at fault. AssignByNames makes the same length checks with different
  // codes.
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(nullptr, &one, &one, 0, nullptr); }), 10389);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, nullptr, &one, 0, nullptr); }), 10390);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &one, nullptr, 0, nullptr); }), 10391);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &two, &one, 0, nullptr); }), 10276);
  EXPECT_EQ(CodeOf([&] { indexes.FindIndex(&one, &one, &two, 0, nullptr); }), 10277);
  TVldIndexDef def;
  EXPECT_EQ(CodeOf([&] { def.AssignByNames(one, two, one); }), 10278);
  EXPECT_EQ(CodeOf([&] { def.AssignByNames(one, one, two); }), 10279);
}

// --- Damaged stored forms ------------------------------------------------------------------------

Bytes NotNullList(std::initializer_list<uint8_t> afterIds) {
  Bytes b;
  AppendInt32(b, 1);
  b.push_back(ctNotNull);
  AppendBase(b, "N", -1);
  // Twelve zero bytes stand for the three four-byte numbers in front of the names, so the caller's
  // bytes begin exactly at the first name.
  for (int i = 0; i < 12; ++i) b.push_back(0);
  Append(b, afterIds);
  return b;
}

TEST(VldDamagedDefinitions, EachDamageGivesThePiecesError) {
  Bytes hugeColumns;
  AppendInt32(hugeColumns, 1);
  AppendBase(hugeColumns, "I", 1);
  Append(hugeColumns, {0, 0, 0});
  // The stream claims 2147483647 columns and ends right after the root page. The count must fail
  // as such with 10352.
  AppendInt32(hugeColumns, 0x7FFFFFFF);
  AppendInt32(hugeColumns, -1);

  Bytes badIndexType;
  AppendInt32(badIndexType, 1);
  AppendBase(badIndexType, "I", 1);
  Append(badIndexType, {7, 0, 0});

  Bytes badBaseType;
  AppendInt32(badBaseType, 1);
  AppendBase(badBaseType, "F", 1);
  Append(badBaseType, {200, 0});

  Bytes negativeSize;
  AppendInt32(negativeSize, 1);
  AppendBase(negativeSize, "F", 1);
  Append(negativeSize, {bftVarchar, aftString});
  AppendInt32(negativeSize, -5);

  Bytes uniqueNegativeName;
  AppendInt32(uniqueNegativeName, 1);
  uniqueNegativeName.push_back(ctUnique);
  AppendBase(uniqueNegativeName, "U", 1);
  for (int i = 0; i < 12; ++i) uniqueNegativeName.push_back(0);
  AppendInt32(uniqueNegativeName, -3);

  // Replaces the last four bytes, the name count -3, with 0x40000000. The rest stays equal, so the
  // two cases differ just in whether the count is negative or larger than the stream.
  Bytes uniqueHugeName = uniqueNegativeName;
  uniqueHugeName.erase(uniqueHugeName.end() - 4, uniqueHugeName.end());
  AppendInt32(uniqueHugeName, 0x40000000);

  Bytes negativeCount;
  AppendInt32(negativeCount, -1);
  Bytes hugeCount;
  AppendInt32(hugeCount, 0x7FFFFFFF);
  Append(hugeCount, {ctNotNull});

  enum Kind { Fields, Indexes, Constraints };
  // The not-null cases damage one name each. A count of 0 lacks room for the length byte, a count
  // of 2 allows one character while the length byte says 5, and the last announces 3 characters
  // where one is left.
  struct Case {
    const char* what;
    Kind kind;
    Bytes bytes;
    int32_t code;
  } cases[] = {
      {"empty field list", Fields, {}, 10159},
      {"negative count", Fields, negativeCount, 10159},
      {"count beyond the stream", Constraints, hugeCount, 10159},
      {"unknown storage type", Fields, badBaseType, 10187},
      {"negative size", Fields, negativeSize, 10189},
      {"index type", Indexes, badIndexType, 10349},
      {"column count beyond the stream", Indexes, hugeColumns, 10352},
      {"constraint type 1", Constraints, [] { Bytes b; AppendInt32(b, 1); b.push_back(ctFK); return b; }(), 30316},
      {"constraint type 9", Constraints, [] { Bytes b; AppendInt32(b, 1); b.push_back(9); return b; }(), 30316},
      {"name count 0", Constraints, NotNullList({0x00}), 10252},
      {"length byte past its count", Constraints, NotNullList({0x02, 0x05, 'A'}), 10253},
      {"name cut short", Constraints, NotNullList({0x01, 0x00, 0x04, 0x03, 'A'}), 10255},
      {"unique name count negative", Constraints, uniqueNegativeName, 30305},
      {"unique name beyond the stream", Constraints, uniqueHugeName, 30306},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(c.bytes);
    int32_t code = 0;
    if (c.kind == Fields) {
      // A new list for each case keeps definitions left by an earlier failed load out of the next
      // one.
      TVldFieldDefs defs;
      code = CodeOf([&] { defs.LoadFromStream(*s); });
    } else if (c.kind == Indexes) {
      TVldIndexDefs defs;
      code = CodeOf([&] { defs.LoadFromStream(*s); });
    } else {
      TVldConstraintDefs defs;
      code = CodeOf([&] { defs.LoadFromStream(*s); });
    }
    EXPECT_EQ(code, c.code) << c.what;
  }
}

TEST(VldDamagedDefinitions, EveryTruncationFailsCleanlyAndKeepsWhatWasRead) {
  TVldFieldDefs fields;
  fields.AddCreated()->Name = "A";
  fields.GetFieldDef(0)->SetFieldDefDataType(aftString, 10);
  fields.GetFieldDef(0)->DefaultValue.SetDataAsString("x");
  fields.AddCreated()->Name = "B";
  fields.GetFieldDef(1)->SetFieldDefDataType(aftGraphic, 0);
  TVldIndexDefs indexes;
  indexes.AddCreated()->AssignByNames({"A", "B"}, {"", ""}, {"", ""});
  TVldConstraintDefs constraints;
  constraints.AddNotNull()->TargetName = "A";
  constraints.AddCheck()->MinValue.SetDataAsString("a");
  constraints.AddUnique()->Columns.push_back({"B", 2});

  TVldMemoryStream whole;
  fields.SaveToStream(whole);
  indexes.SaveToStream(whole);
  constraints.SaveToStream(whole);
  const Bytes bytes = BytesOf(whole);
  // Each cut is shorter than the whole, so at least one of the three lists must miss some bytes. A
  // cut at a list boundary fails too, because the next list then finds no count.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto s = StreamOf(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    TVldFieldDefs f;
    TVldIndexDefs i;
    TVldConstraintDefs c;
    const int32_t code = CodeOf([&] {
      f.LoadFromStream(*s);
      i.LoadFromStream(*s);
      c.LoadFromStream(*s);
    });
    EXPECT_NE(code, 0) << "cut at " << cut;
  }
  // A list cut in its second definition keeps the first.
  auto s = StreamOf(Bytes(bytes.begin(), bytes.begin() + 60));
  TVldFieldDefs partial;
  EXPECT_NE(CodeOf([&] { partial.LoadFromStream(*s); }), 0);
  // The count is read before the definitions, so LoadedCount says 2 even though the second
  // definition is incomplete. After a failed load it can be larger than GetCount.
  EXPECT_EQ(partial.LoadedCount, 2);
  EXPECT_GE(partial.GetCount(), 1);
  EXPECT_EQ(partial.GetFieldDef(0)->Name, "A");
}

}  // namespace
}  // namespace valdrin
