/*
 * Checks the stored form of a module's symbol tables: units, variables and procedures are written
 * to a memory file, read into a fresh store and compared, in part against bytes built by hand. The
 * helpers produce such bytes, wrap them in an open file, and chain the three section writers or
 * readers in one fixed order. The later tests feed in cut, damaged or unstorable data and look at
 * the status. Throughout, 0 is success, 1 a number out of range, 2 data or room that ran out, and
 * 3 content the format has no form for.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"

namespace brenmox::bmxvars {
namespace {

// Takes integers, not a string literal, because the zero bytes that fill these sections would end
// a C string early.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(uint8_t(b)));
  return s;
}

// Size is the limit the writers run into, so a small capacity is how the tests provoke a file with
// no room left.
TBmxRamFile ForWriting(int32_t capacity = 1 << 20) {
  TBmxRamFile file;
  file.Data.assign(size_t(capacity), 0);
  file.Size = capacity;
  file.Open = true;
  return file;
}

std::string Written(const TBmxRamFile& file) {
  return std::string(reinterpret_cast<const char*>(file.Data.data()), size_t(file.Position));
}

TBmxRamFile ForReading(std::string_view bytes) {
  TBmxRamFile file;
  file.Data.assign(bytes.begin(), bytes.end());
  file.Size = int32_t(bytes.size());
  file.Open = true;
  return file;
}

// A stored text is a four-byte length, low byte first, then its characters: "k" becomes 1, 0, 0,
// 0, 'k'. Only the two low length bytes are filled in, which limits this helper to texts under
// 65536 bytes. An empty text is four zeros and also serves as the end mark of a description list.
std::string Text(std::string_view s) {
  std::string out = Bytes({int(s.size() & 0xFF), int(s.size() >> 8 & 0xFF), 0, 0});
  return out + std::string(s);
}

// One store to write and one to read into, each on its own stack.
struct Store {
  // Members are initialised in the order of their declaration, so Stack has to stay declared
  // before Sorter and Vars, which are built on it.
  Store() : Sorter(Stack), Vars(Stack, Sorter) { Vars.Reset(); }
  TBmxStack Stack;
  TBmxSorter Sorter;
  TBmxVariables Vars;
};

// The three sections of a module, written in the order the procedural
// language writes them.
std::string WriteModule(const TBmxVariables& vars) {
  // EXPECT stands here because a gtest ASSERT returns without a value and cannot be used in a
  // function that returns a string. After a failure the remaining sections are still written.
  TBmxRamFile file = ForWriting();
  EXPECT_EQ(vars.VarWriteUnits(file), 0);
  EXPECT_EQ(vars.VarWriteVariables(file), 0);
  EXPECT_EQ(vars.VarWriteProcedures(file), 0);
  return Written(file);
}

// Reads what WriteModule wrote: 0, or the first section's failure.
int16_t ReadModule(TBmxVariables& vars, std::string_view bytes) {
  TBmxRamFile file = ForReading(bytes);
  // Units have to come first: a variable or procedure that names a unit not yet in the store is
  // refused with status 1. The loop stops at the first failure, since the shared file position is
  // then no longer at the start of a section.
  for (auto read : {&TBmxVariables::VarReadUnits, &TBmxVariables::VarReadVariables,
                    &TBmxVariables::VarReadProcedures})
    if (const int16_t status = (vars.*read)(file); status != 0) return status;
  return 0;
}

TBmxVariant Int(int64_t n) {
  TBmxVariant v;
  BmxVariantSetInt64Value(v, n);
  return v;
}

// A section begins with a two-byte count and an empty one holds nothing else, so three sections
// make six zero bytes.
TEST(SymbolSectionsTest, AnEmptyModuleIsThreeZeroCounts) {
  Store empty;
  const std::string bytes = WriteModule(empty.Vars);
  EXPECT_EQ(bytes, Bytes({0, 0, 0, 0, 0, 0}));
  Store back;
  back.Vars.ResetSysVars();
  ASSERT_EQ(ReadModule(back.Vars, bytes), 0);
  EXPECT_EQ(back.Vars.GetUnitCount(), 0);
  EXPECT_EQ(back.Vars.GetMaxVarNo(), 0);
  EXPECT_EQ(back.Vars.GetProcedureCount(), 0);
  EXPECT_EQ(back.Vars.GetSysCount(), 9);  // system variables are never stored
}

TEST(SymbolSectionsTest, ConstantsAreStoredByTheirType) {
  Store s;
  ASSERT_EQ(s.Vars.NewConstant("k", Int(-2)), 1);
  TBmxRamFile file = ForWriting();
  ASSERT_EQ(s.Vars.VarWriteVariables(file), 0);
  // In order: the count in two bytes, three bytes for class and flags, where 16 marks the
  // constant, then the name, the type in two bytes, the unit in one, and 32 bytes of relation set.
  // That makes 5 + 5 + 3 + 32 = 45 bytes before the value.
  const std::string header = Bytes({1, 0, 1, 0, 16}) + Text("k") + Bytes({1, 0, 0}) + std::string(32, '\0');
  // The value -2 is a 64-bit two's complement number, low byte first, hence 0xFE followed by seven
  // times 0xFF.
  EXPECT_EQ(Written(file), header + Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  Store t;
  TBmxVariant text;
  BmxVariantSetStringValue(text, u"Gr\u00F6\u00DFe");
  ASSERT_EQ(t.Vars.NewConstant("s", text), 1);
  file = ForWriting();
  ASSERT_EQ(t.Vars.VarWriteVariables(file), 0);
  // This name is one letter long too, so the header again takes 45 bytes and the value starts at
  // header.size(). The literal is split before "e" because the hex escape would otherwise take
  // that letter as another digit.
  EXPECT_EQ(Written(file).substr(header.size()), Text("Gr\xF6\xDF" "e"));

  Store back;
  // Reads the bytes built by hand, not the writer's output, so a mistake made alike in writer and
  // reader cannot cancel itself out.
  file = ForReading(header + Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(back.Vars.VarReadVariables(file), 0);
  TBmxVariant v;
  int16_t side = 0;
  ASSERT_EQ(back.Vars.GetVarAsVariant(1, 3, v, side), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), -2);
  EXPECT_TRUE(back.Vars.IsVarConstant(1));
}

TEST(SymbolSectionsTest, EveryVariableClassComesBack) {
  Store s;
  TBmxVariables& v = s.Vars;
  int16_t error = 0;
  const uint16_t unit = v.AddUnit("M.mod", "/src/M.mod", error, utModule, "a", "b");
  v.AppendVariableDescription(v.GetUnit(unit)->Descriptions, "modvar", {}, TBmxRltnIdxSet().set(9), 1, vcSingle,
                              bvkReal);
  v.GetUnit(unit)->Sections[S_Data] = 1234;
  v.GetUnit(unit)->ReportParameters.Bytes[539] = 0x5A;
  v.GetUnit(unit)->ReportBlock.Head[0] = 0x11;
  BmxVariantSetInt64Value(v.GetUnit(unit)->ReportBlock.Value, 77);
  // Symbols created from here on carry this unit's number, which is checked on the constants and
  // the procedure after reading.
  v.CurrentUnit = unit;

  TBmxVariant value;
  BmxVariantSetDoubleValue(value, 2.5);
  ASSERT_EQ(v.NewConstant("real", value), 1);
  BmxVariantSetTimeValue(value, 123456789);
  ASSERT_EQ(v.NewConstant("time", value), 2);
  BmxVariantSetDateValue(value, DatumInTage(NormDate(1999, 12, 31)));
  ASSERT_EQ(v.NewConstant("date", value), 3);
  BmxVariantSetDateTimeValue(value, TBmxTimeStamp{NormDate(2000, 1, 1), 3600000});
  ASSERT_EQ(v.NewConstant("stamp", value), 4);
  ASSERT_EQ(v.NewVariable("plain", false, bvkString), 5);
  v.SetValueAsVariant(5, Int(1));  // not a constant: its value is not stored
  const int32_t def = v.NewDefVariable("def", TBmxRltnIdxSet().set(3).set(200));
  ASSERT_EQ(def, 6);
  auto* d = dynamic_cast<TBmxDefVariable*>(v.GetVariable(6));
  d->Code = Bytes({200, 5, 40, 207, 33, 41});
  d->DataType = bvkString;
  // This name contains zero bytes, so it comes back whole only because texts are stored with a
  // length and not with a terminator.
  const std::string maxn = Bytes({227, 7, 0, 255, 1, 0});
  ASSERT_EQ(v.NewStatisticFunction(maxn, TBmxRltnIdxSet().set(1), bvkReal), 7);
  TBmxArrayDef shape;
  shape.Dimensions = 2;
  shape.Bounds[0] = 2;
  shape.Bounds[1] = 4;
  ASSERT_EQ(v.NewArrayVariable("arr", false, shape, bvkInteger), 8);
  const std::vector<int32_t> index{1, 1};
  dynamic_cast<TBmxArrayVariable*>(v.GetVariable(8))->SetValueAsVariant(index, Int(5));
  ASSERT_EQ(v.AddVariable(std::make_unique<TBmxUserAggregate>("agg", "calc", "reset", 3, bvkInteger)), 9);

  TBmxEasyProc* p = v.CreateProcedure("proc", error);
  // Three descriptions are appended below but ParamCount is 2: the first two are parameters, the
  // third is a local variable. GetProcParams shows this after reading, as it gives just the two
  // letters "IA".
  p->ParamCount = 2;
  p->CodePosition = 4711;
  p->ResultType = bvkReal;
  p->SetStrictTypes(true);
  v.AppendLokalParameter(1, "p1", {}, {}, 0, vcSingle, bvkInteger);
  v.AppendLokalParameter(1, "p2", shape, {}, 1, vcArray, bvkReal);
  v.AppendLokalParameter(1, "local", {}, {}, 0, vcSingle, bvkString);

  const std::string bytes = WriteModule(v);
  Store back;
  ASSERT_EQ(ReadModule(back.Vars, bytes), 0);
  TBmxVariables& r = back.Vars;

  ASSERT_EQ(r.GetUnitCount(), 1);
  const TBmxEasyUnit* u = r.GetUnit(1);
  EXPECT_EQ(u->Name, "M.mod");
  EXPECT_EQ(u->Path, "/src/M.mod");
  EXPECT_EQ(u->Text1, "");  // the free texts are not stored
  EXPECT_EQ(u->Status, usCompiled);
  EXPECT_EQ(u->Sections[S_Data], 1234);
  EXPECT_EQ(u->ReportParameters.Bytes[539], 0x5A);
  EXPECT_EQ(u->ReportBlock.Head[0], 0x11);
  EXPECT_EQ(BmxVariantGetInt64(u->ReportBlock.Value), 77);
  ASSERT_EQ(u->Descriptions.size(), 1u);
  EXPECT_EQ(u->Descriptions[0].Name, "modvar");
  EXPECT_TRUE(u->Descriptions[0].Relations.test(9));
  EXPECT_EQ(u->Descriptions[0].Flags, 1);

  ASSERT_EQ(r.GetMaxVarNo(), 9);
  TBmxVariant got;
  int16_t side = 0;
  // Compares the kind and the raw words, not converted values, so a constant that came back as
  // another type with an equal value would be noticed.
  for (uint16_t n = 1; n <= 4; ++n) {
    TBmxVariant expected;
    v.GetVarAsVariant(n, 3, expected, side);
    ASSERT_EQ(r.GetVarAsVariant(n, 3, got, side), 0);
    EXPECT_EQ(got.Kind, expected.Kind) << n;
    EXPECT_EQ(got.Word64, expected.Word64) << n;
    EXPECT_EQ(got.Word32, expected.Word32) << n;
    EXPECT_EQ(r.GetVariable(n)->Unit, unit);
  }
  r.GetVarAsVariant(5, 3, got, side);
  EXPECT_EQ(got.Text, u"");
  auto* dd = dynamic_cast<TBmxDefVariable*>(r.GetVariable(6));
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(dd->Code, d->Code);
  EXPECT_EQ(dd->DataType, bvkString);
  EXPECT_EQ(dd->Relations, d->Relations);
  auto* st = dynamic_cast<TBmxStatisticFunction*>(r.GetVariable(7));
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Name, maxn);
  EXPECT_TRUE(st->Active);
  EXPECT_NE(st->FurtherValues, nullptr);
  EXPECT_TRUE(st->Relations.test(1));
  auto* a = dynamic_cast<TBmxArrayVariable*>(r.GetVariable(8));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetDef(), dynamic_cast<TBmxArrayVariable*>(v.GetVariable(8))->GetDef());
  a->GetValueAsVariant(index, got);
  EXPECT_EQ(BmxVariantGetInt64(got), 0);  // elements come back zeroed
  EXPECT_EQ(GetVarClass(r.GetVariable(9)), vcSingle);  // a user aggregate is stored as a single variable
  EXPECT_EQ(dynamic_cast<TBmxUserAggregate*>(r.GetVariable(9)), nullptr);

  ASSERT_EQ(r.GetProcedureCount(), 1);
  const TBmxEasyProc* rp = r.GetProcedure(1);
  EXPECT_EQ(rp->Name, "proc");
  EXPECT_EQ(rp->ParamCount, 2);
  EXPECT_EQ(rp->CodePosition, 4711);
  EXPECT_EQ(rp->ResultType, bvkReal);
  EXPECT_TRUE(rp->GetStrictTypes());
  EXPECT_EQ(rp->Unit, unit);
  ASSERT_EQ(rp->Descriptions.size(), 3u);
  EXPECT_EQ(rp->Descriptions[0].Name, "p1");
  EXPECT_EQ(rp->Descriptions[1].ArrayDef.Bounds[1], 4);
  EXPECT_EQ(rp->Descriptions[2].Name, "local");
  EXPECT_EQ(r.GetProcParams(1), "IA");

  // Writing what was read gives the same bytes.
  EXPECT_EQ(WriteModule(r), bytes);
}

// A text value refers to memory of the writing store and means nothing in a file, so the block's
// value has to come back empty.
TEST(SymbolSectionsTest, ReportBlocksNeverBringBackReferences) {
  Store s;
  int16_t error = 0;
  s.Vars.AddUnit("M.mod", "", error, utModule, "", "");
  BmxVariantSetStringValue(s.Vars.GetUnit(1)->ReportBlock.Value, u"a text lives on the heap");
  const std::string bytes = WriteModule(s.Vars);
  Store back;
  ASSERT_EQ(ReadModule(back.Vars, bytes), 0);
  EXPECT_TRUE(BmxVariantIsEmpty(back.Vars.GetUnit(1)->ReportBlock.Value));

  // A block whose value slot claims a text is read as empty too.
  std::string damaged = bytes;
  // The sum is 40, the offset of the byte that holds the value's kind.
  const size_t slot = 2 + 4 + 5 + 4 + 0 + 1 + 24;  // count, name, path, kind, then the block's value
  damaged[slot] = char(bvkString);
  ASSERT_EQ(ReadModule(back.Vars, damaged), 0);
  EXPECT_TRUE(BmxVariantIsEmpty(back.Vars.GetUnit(1)->ReportBlock.Value));
}

// Reads three entries, a, b and a, up to the empty name that ends the list. The second "a" has
// type 3 and flag 1; two definitions remain and the first is still an integer, so the later entry
// was dropped and did not overwrite the earlier one.
TEST(SymbolSectionsTest, DescriptionListsKeepTheFirstOfAName) {
  const std::string entry = Bytes({1, 0, 1, 0, 0}) + std::string(32, '\0');
  const std::string list = Text("a") + entry + Text("b") + entry + Text("a") + Bytes({3, 0, 1, 0, 1}) +
                           std::string(32, '\0') + Text("");
  TBmxRamFile file = ForReading(list);
  TBmxLocalVarDefs defs;
  ASSERT_EQ(TBmxVariables::VarReadLocalVarDefs(file, defs), 0);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "a");
  EXPECT_EQ(defs[0].DataType, bvkInteger);
  EXPECT_EQ(defs[1].Name, "b");
}

// A module whose sections use every kind of field.
std::string SampleModule() {
  Store s;
  int16_t error = 0;
  s.Vars.AddUnit("M.mod", "p", error, utModule, "", "");
  s.Vars.AppendVariableDescription(s.Vars.GetUnit(1)->Descriptions, "d", {}, {}, 0, vcSingle, bvkReal);
  s.Vars.CurrentUnit = 1;
  s.Vars.NewConstant("c", Int(3));
  TBmxArrayDef shape;
  shape.Dimensions = 1;
  shape.Bounds[0] = 3;
  s.Vars.NewArrayVariable("a", false, shape, bvkString);
  s.Vars.NewDefVariable("def", {});
  s.Vars.CreateProcedure("p", error)->ParamCount = 1;
  s.Vars.AppendLokalParameter(1, "x", shape, {}, 0, vcArray, bvkInteger);
  return WriteModule(s.Vars);
}

TEST(SymbolSectionsTest, DataCutShortIsReportedAndTheStoreStaysUsable) {
  const std::string bytes = SampleModule();
  Store good;
  ASSERT_EQ(ReadModule(good.Vars, bytes), 0);
  // Tries each length from 0 to one byte short of the whole, so the data ends once inside every
  // field. Even cut 0 has to give status 2, because the unit count itself is missing then.
  // SampleModule holds three variables, hence the limit of 3 below.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Store s;
    EXPECT_EQ(ReadModule(s.Vars, bytes.substr(0, cut)), 2) << cut;
    EXPECT_EQ(RamFileResult, 2) << cut;
    // What was read whole stays; the store takes new symbols.
    EXPECT_LE(s.Vars.GetMaxVarNo(), 3);
    // A reader that stopped halfway must leave no entry behind that blocks new symbols, and the
    // Reset at the end has to cope with a store in this state.
    EXPECT_GT(s.Vars.NewVariable("after", false, bvkInteger), 0) << cut;
    int16_t error = 0;
    EXPECT_NE(s.Vars.CreateProcedure("q", error), nullptr) << cut;
    s.Vars.Reset();
  }
}

TEST(SymbolSectionsTest, DamagedSectionsAreRefused) {
  const std::string var = Bytes({1, 0});  // one variable
  const std::string head = Text("v") + Bytes({1, 0, 0});  // name, integer, unit 0
  const std::string set(32, '\0');
  TBmxArrayDef def;
  def.Dimensions = 1;
  // Lays out an array definition as raw bytes: the first bound at offset 0, the number of
  // dimensions at offset 48 of 52, zeros elsewhere. The bound is copied in the machine's byte
  // order, so these cases presume a little-endian machine.
  const auto arrayDef = [](int32_t dims, int32_t bound) {
    std::string raw(52, '\0');
    std::memcpy(raw.data(), &bound, 4);
    raw[48] = char(dims);
    return raw;
  };
  struct Case {
    const char* What;
    int16_t (TBmxVariables::*Read)(TBmxRamFile&);
    std::string Bytes;
    int16_t Status;
  };
  // Counts have their low byte first: 0x01, 0x20 is 0x2001, or 8193. In the variable cases the
  // three bytes after the count are class and flags, and the three after the name are type and
  // unit, so 1, 0, 4 asks for unit 4. In the procedure cases the third byte after the name is the
  // unit and the eighth the number of parameters.
  const Case cases[] = {
      {"8193 variables", &TBmxVariables::VarReadVariables, Bytes({0x01, 0x20}), 1},
      {"5001 procedures", &TBmxVariables::VarReadProcedures, Bytes({0x89, 0x13}), 1},
      {"501 units", &TBmxVariables::VarReadUnits, Bytes({0xF5, 0x01}), 1},
      {"a name longer than the data", &TBmxVariables::VarReadVariables,
       var + Bytes({1, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}), 2},
      {"a negative name length", &TBmxVariables::VarReadVariables, var + Bytes({1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 2},
      {"an unknown class", &TBmxVariables::VarReadVariables, var + Bytes({5, 0, 0}) + head + set, 3},
      {"a single variable of no type", &TBmxVariables::VarReadVariables,
       var + Bytes({1, 0, 0}) + Text("v") + Bytes({0, 0, 0}) + set, 3},
      {"a constant whose type has no stored value", &TBmxVariables::VarReadVariables,
       var + Bytes({1, 0, 16}) + Text("v") + Bytes({7, 0, 0}) + set, 3},
      {"an array of no dimensions", &TBmxVariables::VarReadVariables,
       var + Bytes({2, 0, 2}) + head + arrayDef(0, 1), 3},
      {"an array of eleven dimensions", &TBmxVariables::VarReadVariables,
       var + Bytes({2, 0, 2}) + head + arrayDef(11, 1), 3},
      {"a bound below -1", &TBmxVariables::VarReadVariables, var + Bytes({2, 0, 2}) + head + arrayDef(1, -5), 3},
      {"an array larger than its definition holds", &TBmxVariables::VarReadVariables,
       var + Bytes({2, 0, 2}) + head + arrayDef(1, 0x7FFFFFFF), 3},
      {"a variable of a unit not read", &TBmxVariables::VarReadVariables,
       var + Bytes({1, 0, 0}) + Text("v") + Bytes({1, 0, 4}) + set, 1},
      {"a procedure of a unit not read", &TBmxVariables::VarReadProcedures,
       Bytes({1, 0}) + Text("p") + Bytes({0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}) + Text(""), 1},
      {"more parameters than descriptions", &TBmxVariables::VarReadProcedures,
       Bytes({1, 0}) + Text("p") + Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}) + Text(""), 3},
      {"a description of an unknown class", &TBmxVariables::VarReadProcedures,
       Bytes({1, 0}) + Text("p") + Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + Text("d") + Bytes({1, 0, 9, 0, 0}) +
           set + Text(""),
       3},
      {"a unit of an unknown kind", &TBmxVariables::VarReadUnits,
       Bytes({1, 0}) + Text("u") + Text("") + Bytes({7}) + std::string(48 + 36 + 540, '\0') + Text(""), 3},
  };
  for (const Case& c : cases) {
    // The store already has a unit and a procedure, so that a count refused outright can be told
    // from one that emptied the table before failing.
    Store s;
    int16_t error = 0;
    s.Vars.AddUnit("Before.mod", "", error, utModule, "", "");
    s.Vars.CreateProcedure("before", error);
    TBmxRamFile file = ForReading(c.Bytes);
    EXPECT_EQ((s.Vars.*c.Read)(file), c.Status) << c.What;
    EXPECT_GT(s.Vars.NewVariable("after", false, bvkInteger), 0) << c.What;
    // A count beyond the limits leaves the table as it was.
    if (c.Status == 1 && c.Bytes.size() == 2) {
      EXPECT_EQ(s.Vars.GetUnitCount(), 1) << c.What;
      EXPECT_EQ(s.Vars.GetProcedureCount(), 1) << c.What;
    }
  }
}

TEST(SymbolSectionsTest, WritersRefuseWhatTheFormatCannotHold) {
  {
    Store s;
    s.Vars.NewConstant("c", Int(1));
    // Ten bytes hold exactly the count (2), class and flags (3) and the name with its length (5),
    // so the room runs out at the type.
    TBmxRamFile tiny = ForWriting(10);
    EXPECT_EQ(s.Vars.VarWriteVariables(tiny), 2);
    EXPECT_EQ(RamFileResult, 2);
  }
  {
    Store s;
    s.Vars.NewVariable("a", false, bvkInteger);
    s.Vars.NewVariable("b", false, bvkInteger);
    s.Vars.DeleteVariable(1);  // the section has no form for an empty slot
    TBmxRamFile file = ForWriting();
    EXPECT_EQ(s.Vars.VarWriteVariables(file), 3);
  }
  {
    Store s;
    s.Vars.CurrentUnit = 300;  // units above 255 do not fit their byte
    s.Vars.NewVariable("a", false, bvkInteger);
    TBmxRamFile file = ForWriting();
    EXPECT_EQ(s.Vars.VarWriteVariables(file), 1);
    int16_t error = 0;
    s.Vars.CreateProcedure("p", error);
    file = ForWriting();
    EXPECT_EQ(s.Vars.VarWriteProcedures(file), 1);
  }
  {
    Store s;
    // An object has no stored value, so a constant of that type cannot be written. The reader
    // refuses such a constant type with the same status.
    auto constant = std::make_unique<TBmxSingleVariable>("o", vfConstant, 0, bvkObject);
    s.Vars.AddVariable(std::move(constant));
    TBmxRamFile file = ForWriting();
    EXPECT_EQ(s.Vars.VarWriteVariables(file), 3);
  }
  {
    // A description list that does not fit ends with its terminator unless
    // that does not fit either.
    TBmxLocalVarDefs list;
    TBmxVariables::AppendVariableDescription(list, "x", {}, {}, 0, vcSingle, bvkInteger);
    // One entry takes 5 bytes for the name with its length, 5 for its fields and 32 for the set,
    // 42 in all, far more than these 8.
    TBmxRamFile file = ForWriting(8);
    EXPECT_EQ(TBmxVariables::VarWriteLocalVarDefs(file, list), 2);
  }
}

}  // namespace
}  // namespace brenmox::bmxvars
