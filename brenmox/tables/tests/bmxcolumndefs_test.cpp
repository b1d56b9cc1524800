/*
 * Checks column definitions from their byte sizes up to the field spec records made from them. The
 * tests of sizes and flag bytes come first, and the later expectations on Size rest on the same
 * rules. Creation, the stream form, the list and the conversion follow. Calculations and
 * conditions are tested with small classes of their own: a fixture registers a factory for each of
 * two syntaxes, the create calls pick a syntax from the text and the level and use its factory,
 * and teardown removes the factories, since the registration is static and would outlast the test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxcolumndefs.h"

namespace brenmox {
namespace {

// --- Column types ----------------------------------------------------------------------------------

TEST(ColumnTypes, BaseSizesAndDefinedFlagRules) {
  // type, base size (current level), base size at level 1, flag byte from
  // level 4, flag byte below level 4, nullable by flag byte
  struct Row {
    int16_t Type;
    // Base sizes leave out the flag byte: a small int has a base size of 2 and takes 3 bytes once
    // it has one.
    int32_t Size, SizeLevel1;
    // The two flag columns differ for types 0, 1 and 18, which have the byte from level 4 on but
    // not below.
    bool FlagHigh, FlagLow, Nullable;
  } rows[] = {
      {0, 1, 1, true, false, true},       {1, 512, 512, true, false, true},   {2, 2, 2, true, true, true},
      {3, 8, 6, true, true, true},        {4, 1, 1, true, true, true},        {5, 1, 1, true, true, true},
      {6, 4, 4, true, true, false},       {7, 4, 4, true, true, false},       {8, 1, 1, true, true, false},
      {9, 4, 4, false, false, false},     {10, 4, 4, true, true, false},      {11, 4, 4, true, true, false},
      {12, 0, 0, true, true, false},      {13, 4, 4, true, true, true},       {14, 0, 0, true, true, true},
      {15, 0, 0, true, true, true},       {16, 4, 4, true, true, true},       {17, 8, 8, true, true, true},
      {18, 512, 512, true, false, true},  {19, 4, 4, true, true, false},      {20, 8, 8, true, true, true},
      {21, 16, 16, true, true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(BaseColumnSize(r.Type, BmxCurrentLevel), r.Size) << r.Type;
    EXPECT_EQ(BaseColumnSize(r.Type, 1), r.SizeLevel1) << r.Type;
    // Levels 4 and 3 lie on either side of the change, so a boundary moved by one level fails here
    // or on the next line.
    EXPECT_EQ(ColumnTypeHasNullByte(r.Type, 4), r.FlagHigh) << r.Type;
    EXPECT_EQ(ColumnTypeHasNullByte(r.Type, 3), r.FlagLow) << r.Type;
    // Level 5 is on the upper side of that boundary, hence FlagHigh and not FlagLow.
    EXPECT_EQ(ColumnTypeNullable(r.Type, 5), r.Nullable && r.FlagHigh) << r.Type;
  }
}

// An 8-bit string takes its maximum length plus one byte up to 255 characters and two from 256,
// and one more for the flag byte: 255 + 1 + 1 = 257, but 256 + 2 + 1 = 259. A wide string takes
// two bytes a character and two more, so 40 gives 82.
TEST(ColumnDefs, SizesOfTheTypeSpecificDefinitions) {
  struct Case {
    std::unique_ptr<TBmxColumnDef> Def;
    int16_t Size;
    int32_t MaxLen;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<TBmxStringColumnDef>("s", 255, cdfNullByte, bctString), 257, 255});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("s", 256, cdfNullByte, bctString), 259, 256});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("s", 255, 0, bctString), 256, 255});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("s", 256, 0, bctString), 258, 256});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("w", 40, 0, bctWideString), 82, 40});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("w", 40, cdfNullByte, bctWideString), 83, 40});
  // The length of 7 has no effect: a char column holds one character, and the flag byte makes its
  // size 2.
  cases.push_back({std::make_unique<TBmxStringColumnDef>("c", 7, cdfNullByte, bctChar), 2, 1});
  // A precision of 7 is not kept but becomes 2, which needs two bytes. Precision 3 needs four, so
  // with the flag byte the next case has 5.
  cases.push_back({std::make_unique<TBmxTimeColumnDef>("t", 7, 0, bctTime), 2, 0});
  cases.push_back({std::make_unique<TBmxTimeColumnDef>("t", 3, cdfNullByte, bctTime), 5, 0});
  for (const Case& c : cases) {
    EXPECT_EQ(c.Def->Size, c.Size) << c.Def->Name << c.Def->ColumnType;
    // Time definitions have no maximum length; the cast gives null for them and their MaxLen of 0
    // is not compared.
    if (auto* s = dynamic_cast<TBmxStringColumnDef*>(c.Def.get())) {
      EXPECT_EQ(s->GetMaxLen(), c.MaxLen);
    }
  }
  TBmxTimeColumnDef time("t", 7, 0, bctTime);
  EXPECT_EQ(time.Precision, 2);
}

// A date needs no extra byte for null, because a stored 0 already stands for it, so its size stays
// 4. Each value of a small int is a real number, so null goes into a flag byte and the size grows
// from 2 to 3.
TEST(ColumnDefs, CreateColumnDefAddsTheFlagByteOnlyWhereNullLivesInIt) {
  auto date = TBmxColumnDef::CreateColumnDef(bctDate, "d", cdfMayBeNull);
  EXPECT_EQ(date->Flags, cdfMayBeNull);
  EXPECT_EQ(date->Size, 4);
  auto small = TBmxColumnDef::CreateColumnDef(bctSmallInt, "s", cdfMayBeNull);
  EXPECT_EQ(small->Flags, cdfMayBeNull | cdfNullByte);
  EXPECT_EQ(small->Size, 3);
  // Type 14 has sizes and flag rules in the table above, yet no definition can be created for it;
  // 22 is past the last type of that table.
  EXPECT_EQ(TBmxColumnDef::CreateColumnDef(14), nullptr);
  EXPECT_EQ(TBmxColumnDef::CreateColumnDef(22), nullptr);
  // The defaults of a definition made by type alone. The temporary that owns it lives to the end
  // of the full expression, so the reference into it holds during the call.
  EXPECT_EQ(static_cast<TBmxStringColumnDef&>(*TBmxColumnDef::CreateColumnDef(bctString)).GetMaxLen(), 80);
  EXPECT_EQ(static_cast<TBmxNumberColumnDef&>(*TBmxColumnDef::CreateColumnDef(bctFloat)).Decimals, 2);
  EXPECT_EQ(static_cast<TBmxTimeColumnDef&>(*TBmxColumnDef::CreateColumnDef(bctTime)).Precision, 4);
  EXPECT_NE(dynamic_cast<TBmxRecordIdColumnDef*>(TBmxColumnDef::CreateColumnDef(bctRecordId).get()), nullptr);
  // A name of 300 characters is cut to 255 and not refused.
  EXPECT_EQ(TBmxColumnDef::CreateColumnDef(bctString, std::string(300, 'n'), 0)->Name.size(), 255u);
}

// The size has to follow the flag byte exactly: 4 becomes 5 and goes back to 4. Taking the byte
// away clears cdfNullByte and leaves cdfMayBeNull set.
TEST(ColumnDefs, SetNullableAddsAndTakesOneFlagByte) {
  auto def = TBmxColumnDef::CreateColumnDef(bctLongInt, "n", 0);
  def->SetNullable(true, 5);
  // The second call must find the byte already there; adding it again would give 6.
  def->SetNullable(true, 5);
  EXPECT_EQ(def->Size, 5);
  EXPECT_EQ(def->Flags, cdfMayBeNull | cdfNullByte);
  def->SetNullable(false, 5);
  EXPECT_EQ(def->Size, 4);
  EXPECT_EQ(def->Flags, cdfMayBeNull);
  auto id = TBmxColumnDef::CreateColumnDef(bctRecordId, "id", 0);
  // A record id has no flag byte, so neither call may change its size. Without a check of the
  // type, this one would take off a byte that was never added.
  id->SetNullable(false, 5);
  EXPECT_EQ(id->Size, 4);
  id->SetNullable(true, 5);
  EXPECT_EQ(id->Size, 4);
  EXPECT_EQ(id->Flags, cdfMayBeNull);
}

TEST(ColumnDefs, EnumValues) {
  // "red" stands here twice to show that the first match wins. "\x03" is the fourth value but
  // yields 3, so a code is recognised before the list is searched.
  const std::vector<std::string> values = {"red", "green", "red", "\x03"};
  TBmxEnumColumnDef e("e", &values, 0, bctEnum);
  // Values are numbered from 1, which leaves 0 for a text that is not found. The comparison is
  // case-sensitive.
  EXPECT_EQ(e.GetEnumValue("green"), 2);
  EXPECT_EQ(e.GetEnumValue("red"), 1);
  EXPECT_EQ(e.GetEnumValue("Red"), 0);
  EXPECT_EQ(e.GetEnumValue("\x03"), 3);  // a code of 1 to 15 stands for itself
  // 16 is just past the range of codes and is not in the list either.
  EXPECT_EQ(e.GetEnumValue("\x10"), 0);
  EXPECT_EQ(e.CalcEnumValueList(','), "red,green,red,\x03");
}

// The purpose is worked out from Flags at each call and is not fixed when the calculation is set,
// so one definition can go through all the states. Without a calculation there is no purpose at
// all; with one, and neither flag, it serves initialization.
TEST(ColumnDefs, CalculationPurposesFollowFlagsOneAndFour) {
  struct TStub : TBmxCalculation {
    TStub() : TBmxCalculation(nullptr, u"x") {}
    TBmxExpressionSyntax GetKind() const override { return tesBrenmoxPL; }
    void Prepare(uint16_t) override {}
    void Unprepare() override {}
    void Calculate(uint16_t, TConstRecordBuffer, TBmxVariant&) override {}
  };
  TBmxColumnDef def("c", 0, bctLongInt);
  EXPECT_EQ(def.GetCalculationPurposes(), 0);
  def.SetCalculation(std::make_unique<TStub>());
  EXPECT_EQ(def.GetCalculationPurposes(), CalculationPurposeSet(clpInitialization));
  def.Flags = cdfCalculated;
  EXPECT_EQ(def.GetCalculationPurposes(), CalculationPurposeSet(clpUpdating));
  def.Flags = cdfCalculated | cdfAppendOnly;
  EXPECT_EQ(def.GetCalculationPurposes(), CalculationPurposeSet(clpAppending));
}

TEST(ColumnDefs, StreamFormRoundTripsTheTypeSpecificFields) {
  std::vector<std::unique_ptr<TBmxColumnDef>> defs;
  // A name byte above 0x7F and the extra flag bit 0x40 both have to survive the trip through the
  // stream.
  defs.push_back(std::make_unique<TBmxStringColumnDef>("Na\xE4me", 30, cdfNullByte | 0x40, bctString));
  defs.push_back(std::make_unique<TBmxNumberColumnDef>("Price", 3, 0, bctFloat));
  defs.push_back(std::make_unique<TBmxTimeColumnDef>("At", 1, 0, bctTime));
  defs.push_back(std::make_unique<TBmxAdlColumnDef>("Cust", "Customers", 0, bctLink));
  defs.push_back(std::make_unique<TBmxRecordIdColumnDef>("Id", "Name, City", 0, bctRecordId));
  const std::vector<std::string> values = {"a", "bb"};
  defs.push_back(std::make_unique<TBmxEnumColumnDef>("Kind", &values, 0, bctEnum));
  defs.push_back(std::make_unique<TBmxColumnDef>("Big", cdfNullByte, bctHugeInt));
  for (const auto& def : defs) {
    // A value other than 0, so that a position carried through the stream would be noticed below.
    def->Position = 123;
    TMrvMemoryStream stream;
    def->SaveToStream(stream);
    // Saving leaves the stream at its end; loading has to start from the first byte.
    stream.Seek(0, 0);
    auto back = TBmxColumnDef::LoadColumnDef(stream);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ColumnType, def->ColumnType);
    EXPECT_EQ(back->Name, def->Name);
    EXPECT_EQ(back->Flags, def->Flags);
    EXPECT_EQ(back->Size, def->Size);
    EXPECT_EQ(back->Position, 0);  // not part of the stream form
    // Comparing a second save byte for byte also covers what the base class does not show, such as
    // the decimals, the link's target and the enum values.
    TMrvMemoryStream again;
    back->SaveToStream(again);
    ASSERT_EQ(again.GetSize(), stream.GetSize());
    EXPECT_TRUE(std::equal(stream.GetMemory(), stream.GetMemory() + stream.GetSize(), again.GetMemory()));
  }
  // The numbers as laid out: type, name as a counted wide text, flags, size.
  TMrvMemoryStream stream;
  TBmxNumberColumnDef("P", 3, 5, bctFloat).SaveToStream(stream);
  // Low byte first: type 3 in two bytes, a name count of 1 in four, the letter in two, flags 5 in
  // four and size 8 in two. The decimals, 3, come last.
  const std::vector<uint8_t> expected = {3, 0, 1, 0, 0, 0, 'P', 0, 5, 0, 0, 0, 8, 0, 15, 0, 3, 0};
  ASSERT_EQ(stream.GetSize(), int64_t(expected.size()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.GetMemory()));
}

TEST(ColumnDefs, ADamagedStreamRaisesAndMakesNothingHuge) {
  TMrvMemoryStream stream;
  // Built without values, so the count of values is the last thing in the stream and its two bytes
  // can be overwritten from the end.
  TBmxEnumColumnDef("Kind", nullptr, 0, bctEnum).SaveToStream(stream);
  // The value count claims 65535 values that are not there.
  uint8_t* p = stream.GetMemory();
  const int64_t size = stream.GetSize();
  p[size - 2] = 0xFF;
  p[size - 1] = 0xFF;
  stream.Seek(0, 0);
  EXPECT_THROW(TBmxColumnDef::LoadColumnDef(stream), EBmxEngine);
  // A name longer than the stream.
  TMrvMemoryStream truncated;
  TBmxColumnDef("Name", 0, bctLongInt).SaveToStream(truncated);
  // Seven bytes keep the type (2), the name count (4) and one of the eight bytes that four wide
  // characters need.
  truncated.SetSize(7);
  truncated.Seek(0, 0);
  EXPECT_THROW(TBmxColumnDef::LoadColumnDef(truncated), EBmxEngine);
}

// The list answers for its items whichever way it was changed: a column
// definition wherever one stands, an error for anything else or a bad
// position.
TEST(ColumnDefs, TheListAnswersForItsItemsThroughEveryChange) {
  // An object the list can hold but that is no column definition.
  struct NotADef : TObject {};
  TBmxColumnDefs defs;
  defs.Add(std::make_unique<TBmxColumnDef>("A", 0, bctLongInt));
  defs.Add(std::make_unique<TBmxStringColumnDef>("B", 10, 0, bctString));
  TObject* stranger = new NotADef;
  // The qualified call reaches the base class's Add, which takes any TObject, and so gets past the
  // Add for column definitions.
  defs.TMrvObjectList::Add(stranger);
  // Gives one character for each slot: the name of a definition, '?' for an object of another
  // class or an empty slot, '!' for a position the list refuses. One string thus shows both order
  // and kind after a change.
  auto names = [&]() {
    std::string all;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      try {
        all += defs.GetColumnDef(i)->Name;
      } catch (const EListError&) {
        all += '!';
      } catch (const platform::Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid class typecast");
        all += '?';
      }
    }
    return all;
  };
  EXPECT_EQ(names(), "AB?");
  EXPECT_THROW(defs.GetColumnDef(3), EListError);
  EXPECT_THROW(defs.GetColumnDef(-1), EListError);
  // Swapping the ends moves the stranger to the front, so an answer remembered by position would
  // now be wrong for both slots.
  defs.Exchange(0, 2);
  EXPECT_EQ(names(), "?BA");
  defs.Insert(1, new TBmxColumnDef("C", 0, bctSmallInt));
  EXPECT_EQ(names(), "?CBA");
  defs.SetItem(0, new TBmxColumnDef("D", 0, bctSmallInt));  // frees the stranger
  EXPECT_EQ(names(), "DCBA");
  defs.TMrvObjectList::Add(new NotADef);
  defs.Delete(1);
  EXPECT_EQ(names(), "DBA?");
  // ExtractAt hands the object over without freeing it, so the delete is needed here. Three items
  // remain, and SetCount(4) then adds one empty slot.
  delete defs.ExtractAt(3);
  defs.SetCount(4);  // an empty slot is no definition either
  EXPECT_EQ(names(), "DBA?");
  defs.Clear();
  EXPECT_EQ(names(), "");
  EXPECT_THROW(defs.GetColumnDef(0), EListError);
}

// Size in the record depends on the kind: the maximum length of a string, the decimals of a float,
// the precision of a time. Length is the space in the row, so the string of 33 characters with a
// flag byte has Size 33 and Length 33 + 1 + 1 = 35.
TEST(ColumnDefs, FieldSpecRecordOfEachKind) {
  struct Case {
    std::unique_ptr<TBmxColumnDef> Def;
    int16_t DataType;
    int32_t Size;
    std::string Details;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<TBmxStringColumnDef>("c", 1, 0, bctChar), bctString, 1, ""});
  cases.push_back({std::make_unique<TBmxStringColumnDef>("s", 33, cdfNullByte, bctString), bctString, 33, ""});
  cases.push_back({std::make_unique<TBmxNumberColumnDef>("f", 4, 0, bctFloat), bctFloat, 4, ""});
  cases.push_back({std::make_unique<TBmxTimeColumnDef>("t", 3, 0, bctTime), bctTime, 3, ""});
  cases.push_back({std::make_unique<TBmxRecordIdColumnDef>("i", "Name", 0, bctRecordId), bctRecordId, 1, "Name"});
  cases.push_back({std::make_unique<TBmxAdlColumnDef>("l", "Cust", 0, bctLink), bctLink, 77, "Cust"});
  const std::vector<std::string> values = {"x", "y"};
  cases.push_back({std::make_unique<TBmxEnumColumnDef>("e", &values, 0, bctEnum), bctEnum, 77, "x,y"});
  for (Case& c : cases) {
    TBmxFieldSpec spec = EmptyFieldSpec();
    spec.Size = 77;  // left as it is where the kind does not set it
    c.Def->Position = 9;
    // Set beforehand to show the order of the conversion: the options in the record still have the
    // bit, while the definition, which is passed by reference, has lost it.
    c.Def->Flags |= cdfClearedBySpec;
    ConvertColumnDefToFieldSpec(4, *c.Def, spec, 5);
    EXPECT_EQ(spec.FieldNo, 4);
    EXPECT_EQ(GetSpecText(spec.Name), c.Def->Name);
    EXPECT_EQ(spec.DataType, c.DataType);
    EXPECT_EQ(spec.Size, c.Size) << c.Def->Name;
    EXPECT_EQ(GetSpecText(spec.Specification), c.Details);
    EXPECT_EQ(spec.Offset, 9);
    EXPECT_EQ(spec.Length, c.Def->Size);
    EXPECT_EQ(c.Def->Flags & cdfClearedBySpec, 0u);
    EXPECT_EQ(spec.Options & cdfClearedBySpec, cdfClearedBySpec);
  }
}

// --- Calculations and conditions -----------------------------------------------------------------------

struct TTestCalculation : TBmxCalculation {
  TTestCalculation(TBmxExpressionSyntax syntax, std::u16string_view text)
      : TBmxCalculation(nullptr, text), Syntax(syntax) {}
  // Goes through the base class's copy constructor, which is what the test of copying is about;
  // the syntax is the one thing added here.
  TTestCalculation(const TTestCalculation& other) : TBmxCalculation(other), Syntax(other.Syntax) {}
  TBmxExpressionSyntax GetKind() const override { return Syntax; }
  // Leaves two traces, the slot and a bit in the relation set, so that a copy can be checked for
  // both.
  void Prepare(uint16_t slot) override {
    PreparedSlot = slot;
    RltnIdxSet.set(slot);
  }
  void Unprepare() override { PreparedSlot = 0; }
  void Calculate(uint16_t, TConstRecordBuffer, TBmxVariant& value) override { BmxVariantSetInt64Value(value, 1); }
  TBmxExpressionSyntax Syntax;
};

struct TTestCondition : TBmxCondition {
  TTestCondition(TBmxExpressionSyntax syntax, std::u16string_view text) : TBmxCondition(nullptr, text), Syntax(syntax) {}
  TBmxExpressionSyntax GetSyntax() const override { return Syntax; }
  // Builds a new object from the syntax and the text, so nothing of a prepared state is carried
  // over.
  std::unique_ptr<TBmxCondition> Clone() const override { return std::make_unique<TTestCondition>(Syntax, Text); }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  bool Evaluate() override { return true; }
  bool Evaluate(uint16_t, TConstRecordBuffer) override { return true; }
  TBmxExpressionSyntax Syntax;
};

// Puts the two test classes in place of real expression engines, so that the choice of a syntax
// can be tested without any parsing.
class Factories : public ::testing::Test {
protected:
  void SetUp() override {
    for (TBmxExpressionSyntax s : {tesBrenmoxPL, tesBrenmoxSQL}) {
      // s is captured by value because the function is called long after the loop variable is
      // gone.
      TBmxCalculation::RegisterFactoryProc(s, [s](TBmxServices*, std::u16string_view text) {
        return std::make_unique<TTestCalculation>(s, text);
      });
      TBmxCondition::RegisterFactoryProc(s, [s](TBmxServices*, std::u16string_view text) {
        return std::make_unique<TTestCondition>(s, text);
      });
    }
  }
  // The registration belongs to the classes and not to the fixture, so without this the test
  // factories would stay in place for later tests.
  void TearDown() override {
    for (TBmxExpressionSyntax s : {tesBrenmoxPL, tesBrenmoxSQL}) {
      TBmxCalculation::RegisterFactoryProc(s, nullptr);
      TBmxCondition::RegisterFactoryProc(s, nullptr);
    }
  }
};

// A leading @ selects the PL syntax at either level and is cut off before the factory gets the
// text. Without it the level decides: "Price*2" is SQL at level 5 and PL at level 4.
TEST_F(Factories, TheAtSignAndTheLevelChooseTheSyntax) {
  struct Case {
    std::u16string Text;
    int16_t Level;
    TBmxExpressionSyntax Syntax;
    std::u16string Body;
  } cases[] = {
      {u"@Price*2", 5, tesBrenmoxPL, u"Price*2"}, {u"Price*2", 5, tesBrenmoxSQL, u"Price*2"},
      {u"@Price*2", 4, tesBrenmoxPL, u"Price*2"}, {u"Price*2", 4, tesBrenmoxPL, u"Price*2"},
      {u"", 5, tesBrenmoxSQL, u""},               {u"", 3, tesBrenmoxPL, u""},
      {u"@", 5, tesBrenmoxPL, u""},
  };
  for (const Case& c : cases) {
    auto calc = TBmxCalculation::CreateCalculation(nullptr, c.Text, c.Level);
    ASSERT_NE(calc, nullptr);
    EXPECT_EQ(calc->GetKind(), c.Syntax);
    EXPECT_EQ(calc->GetText(), c.Body);
    auto cond = TBmxCondition::CreateCondition(nullptr, c.Text, c.Level);
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->GetSyntax(), c.Syntax);
    EXPECT_EQ(cond->GetText(), c.Body);
  }
}

TEST_F(Factories, WithoutARegisteredFactoryThereIsNoObject) {
  // Takes out one syntax for this test; SetUp registers it again before the next one of this
  // fixture.
  TBmxCalculation::RegisterFactoryProc(tesBrenmoxSQL, nullptr);
  TBmxCondition::RegisterFactoryProc(tesBrenmoxSQL, nullptr);
  EXPECT_EQ(TBmxCalculation::CreateCalculation(nullptr, u"x", 5), nullptr);
  EXPECT_EQ(TBmxCondition::CreateCondition(nullptr, u"x", 5), nullptr);
  // The other syntax has its own entry and still works.
  EXPECT_NE(TBmxCalculation::CreateCalculation(nullptr, u"@x", 5), nullptr);
}

TEST_F(Factories, ACopyOfAPreparedCalculationIsUnprepared) {
  TTestCalculation calc(tesBrenmoxPL, u"a+b");
  calc.Prepare(7);
  // Makes sure the source really is prepared, as the checks on the copy would otherwise prove
  // nothing.
  ASSERT_EQ(calc.GetPreparedSlot(), 7);
  TTestCalculation copy(calc);
  EXPECT_EQ(copy.GetPreparedSlot(), 0);
  EXPECT_TRUE(copy.GetRltnIdxSet().none());
  EXPECT_EQ(copy.GetText(), u"a+b");
}

// The @ is cut off when the calculation is created, so the record has to put it back for the text
// to be read as the same syntax later. At level 5 that is needed to tell PL from SQL; at level 4 a
// text without @ is PL anyway.
TEST_F(Factories, AFieldSpecRecordMarksTheOwnSyntaxAtLevelFive) {
  TBmxColumnDef def("c", cdfCalculated, bctLongInt);
  def.SetCalculation(TBmxCalculation::CreateCalculation(nullptr, u"@Price*2", 5));
  TBmxFieldSpec spec = EmptyFieldSpec();
  ConvertColumnDefToFieldSpec(1, def, spec, 5);
  EXPECT_EQ(GetSpecText(spec.Expression), "@Price*2");
  // Reuses the same record, so this also shows that the earlier expression is replaced.
  ConvertColumnDefToFieldSpec(1, def, spec, 4);
  EXPECT_EQ(GetSpecText(spec.Expression), "Price*2");
  def.SetCalculation(TBmxCalculation::CreateCalculation(nullptr, u"Price*2", 5));
  ConvertColumnDefToFieldSpec(1, def, spec, 5);
  EXPECT_EQ(GetSpecText(spec.Expression), "Price*2");
}

TEST_F(Factories, ACheckDefinitionClonesItsCondition) {
  TBmxCheckDef check("Positive", TBmxCondition::CreateCondition(nullptr, u"@Qty > 0", 5));
  auto clone = check.Clone();
  // The clone comes back as a pointer to a more general type. The reference is good for as long as
  // clone owns the object.
  auto& copy = static_cast<TBmxCheckDef&>(*clone);
  EXPECT_EQ(copy.GetName(), "Positive");
  ASSERT_NE(copy.GetCondition(), nullptr);
  // Two definitions must not share one condition, since each owns its own.
  EXPECT_NE(copy.GetCondition(), check.GetCondition());
  EXPECT_EQ(copy.GetCondition()->GetText(), u"Qty > 0");
}

}  // namespace
}  // namespace brenmox
