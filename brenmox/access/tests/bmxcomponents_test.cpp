// What the components share: the error rule, literals of values, list
// items, type maps, identifier rules, definition collections and the job
// interface, on real sessions where the engine takes part.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbcommon.h"
#include "brenmox/access/bmxfielddefs.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/bmxprocs.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/access/tests/bmxjobscript.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "platform/db/dataset.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// The message of the exception Raise throws, and whether it was a
// component error (and its codes).
struct Raised {
  std::string Message;
  // True for an EBrenmoxError alone. It stays false both for a plain database error and when
  // nothing was thrown, and in the latter case Message is empty too.
  bool Brenmox = false;
  int16_t ResultCode = 0;
  int16_t ErrorCode = 0;
};
// Runs Raise and turns its exception into values that a table of cases can compare. A component
// error keeps its two codes, while a plain database error leaves only its text and zero codes. An
// exception of another type is not caught here and fails the test.
template <class F>
Raised Catch(F Raise) {
  Raised r;
  try {
    Raise();
  } catch (const EBrenmoxError& e) {
    r = {e.GetMessage(), true, e.ResultCode, e.ErrorCode};
  } catch (const platform::EDatabaseError& e) {
    r.Message = e.GetMessage();
  }
  return r;
}

// Reads the text from the engine, so the expectations below don't repeat its wording. The length
// passed is one less than the zeroed buffer, which keeps the last byte as terminator.
std::string Msg(int16_t code) {
  char b[256] = {};
  BmxGetErrorMsg(code, b, 255);
  return b;
}

class ComponentErrors : public TEngineTest {};

// Uses two sessions that differ in one point: the first has a last error on record, the second has
// none. Running the same code on both shows which part of the message comes from the code and
// which from the session.
TEST_F(ComponentErrors, TheCodeAndTheSessionsLastErrorMakeClassAndText) {
  const int16_t session = OpenNewDatabase("db");
  const int16_t clean = NewSession();
  // A failed compile leaves a last error in the session.
  std::vector<uint8_t> block(256);
  // Two numbers without an operator between them do not compile. The result -7 is wanted here,
  // because the failure is what leaves the last error behind. The final argument matches the size
  // of the block.
  ASSERT_EQ(BmxSessTokenize(session, 0, nullptr, 0, block.data(), u"1 2", 256), -7);
  int16_t number = 0;
  char text[256] = {};
  BmxSessGetLastError(session, &number, text, 255);
  ASSERT_NE(number, 0);
  const std::string last = text;

  struct Case {
    int16_t Session;
    int16_t Code;
    bool Brenmox;
    // The whole message is compared, from the caller's context "Doing" onwards, so a missing or
    // doubled separator also fails the case.
    std::string Text;
  } const cases[] = {
      // The session is out of reach: never asked.
      {session, -106, false, "Doing: " + Msg(-106)},
      {session, -105, false, "Doing: " + Msg(-105)},
      {session, -108, false, "Doing: " + Msg(-108)},
      // -100 shows the last error alone, or nothing after the colon.
      {session, -100, true, "Doing: " + last},
      {clean, -100, true, "Doing: "},
      // Other codes: the code's message, and the last error when there is one.
      {session, -12, true, "Doing: " + Msg(-12) + ". " + last},
      {clean, -12, true, "Doing: " + Msg(-12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Code));
    Raised r = Catch([&] { BmxDatabaseError(c.Session, "Doing", c.Code); });
    EXPECT_EQ(r.Brenmox, c.Brenmox);
    EXPECT_EQ(r.Message, c.Text);
    // Catch fills the codes for component errors only; for the three plain database errors they
    // would be zero and say nothing.
    if (c.Brenmox) {
      EXPECT_EQ(r.ResultCode, c.Code);
      // ErrorCode comes from the session and ResultCode from the caller. The first session
      // therefore yields the number read above and the clean one yields 0, even when both are
      // given -100 or -12.
      EXPECT_EQ(r.ErrorCode, c.Session == session ? number : 0);
    }
  }
  // Success codes raise nothing; the format is filled before the rule.
  EXPECT_NO_THROW(CheckBmxResult(0, session, "x"));
  // A positive result counts as success just like zero. The session used here still has its last
  // error, so an old error does not by itself make a later success raise.
  EXPECT_NO_THROW(CheckBmxResult(5, session, "x"));
  // The clean session adds no last error, so the text ends with the code's message. The argument T
  // replaces %s before the colon and the message are appended.
  EXPECT_EQ(Catch([&] { CheckBmxResult(-12, clean, "Opening table \"%s\"", {"T"}); }).Message,
            "Opening table \"T\": " + Msg(-12));
}

TEST_F(ComponentErrors, AnExpressionErrorCarriesTheExpressionThePlaceAndTheDetail) {
  const int16_t session = OpenNewDatabase("db");
  // Declared although it expects no call: it records whatever reaches the job interface, so the
  // empty list at the end proves that the failed compile stopped everything before the solving
  // step.
  TScriptedJobInterface job;
  platform::Variant result;
  try {
    SolveExpression(session, {}, 0, result, u"1 2");
    FAIL() << "no exception";
  } catch (const EBrenmoxExpressionError& e) {
    EXPECT_EQ(e.ResultCode, -7);
    EXPECT_NE(e.ErrorCode, 0);
    EXPECT_EQ(e.Expression, u"1 2");
    EXPECT_FALSE(e.Detail.empty());
    // The expression stands on a line of its own, with Hinter on the line after it. The CR LF
    // pairs are part of the text being searched, so changing the line breaks breaks this check.
    EXPECT_NE(e.GetMessage().find("\r\n1 2\r\nHinter\r\n"), std::string::npos) << e.GetMessage();
    // The prefix is cut to the length of the code's message, which must come first, before the
    // expression and the detail.
    EXPECT_EQ(e.GetMessage().substr(0, Msg(-7).size()), Msg(-7));
  }
  // The text did not compile: nothing was solved.
  EXPECT_TRUE(job.Calls.empty());
}

// --- Job interface --------------------------------------------------------------------------

TEST_F(ComponentErrors, WithoutAJobInterfaceEveryJobCallAnswersWrongContext) {
  TBmxJobInterface& job = BmxJobInterface();
  // Starts at 8, the size of the buffer, so that the check for 0 below proves the length was
  // really reset by the failing call.
  int32_t length = 8;
  bool nullFlag = true;
  uint8_t buffer[8];
  EXPECT_EQ(job.Solve(1, 0, {1}, "", buffer, length, nullFlag), -19);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(job.EvalCondition(1, 0, {1}, ""), -19);
  EXPECT_EQ(job.ExecMacro(1, 0, {}, u"P", 0, nullptr, nullptr), -19);
  EXPECT_EQ(job.LoadProgram(1, "x.prg"), -19);
  EXPECT_EQ(job.GetObjectClassId(1, 5), -19);
  EXPECT_EQ(job.SetAccessibleUnits(1, "StoredProcs"), -19);

  // Solving through the components then fails with the engine's rule.
  const int16_t session = OpenNewDatabase("db");
  platform::Variant result;
  // Unlike "1 2", this expression compiles, so the error comes from the solving step and carries
  // -19 instead of -7.
  Raised r = Catch([&] { SolveExpression(session, {}, 0, result, u"1 + 2"); });
  EXPECT_TRUE(r.Brenmox);
  EXPECT_EQ(r.ResultCode, -19);
}

// Each case writes a value into a slot in the engine's layout, lets the scripted job interface
// hand those bytes back as the answer to Solve, and compares the variant that SolveExpression
// builds from them.
TEST_F(ComponentErrors, SolvedValuesBecomeVariantsOfTheirType) {
  const int16_t session = OpenNewDatabase("db");
  TScriptedJobInterface job;
  std::vector<uint8_t> slot(32, 0);
  // A view of the slot that the Write functions share. It points into the vector's storage, so the
  // slot may be refilled but must not be resized while the cases run.
  std::span<uint8_t> b(slot.data(), slot.size());
  struct Case {
    int32_t Type;
    std::function<void()> Write;
    // The number of bytes handed back. For the numeric types it is one more than the bare value: 9
    // for the 8-byte ones and 5 for the 4-byte day number.
    uint32_t Size;
    platform::Variant Expected;
  };
  // Dates and times change their scale on the way. A day number of DateTimeDayOffset + 2 becomes
  // the date 2.0, and a quarter of TicksPerDay becomes 0.25. The last case repeats the type and
  // size of the first but writes a null.
  const Case cases[] = {
      {3, [&] { WriteDouble(b, 0, 9, true, 5, 2.5, false); }, 9, platform::Variant(2.5)},
      {20, [&] { WriteInt64(b, 0, 9, true, 5, -7, false); }, 9, platform::Variant(int64_t(-7))},
      {6, [&] { WriteInt32(b, 0, 5, true, 5, DateTimeDayOffset + 2, false); }, 5, platform::Variant::FromDate(2.0)},
      {13, [&] { WriteTicks(b, 0, 9, true, 5, TicksPerDay / 4, false); }, 9, platform::Variant::FromDate(0.25)},
      {18, [&] { WriteWideString(b, 0, 20, true, 5, u"abc", false); }, 20, platform::Variant(std::u16string(u"abc"))},
      {3, [&] { WriteDouble(b, 0, 9, true, 5, 0, true); }, 9, platform::Variant::Null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    // Clears what the previous case wrote, since the values differ in length and a shorter one
    // would leave old bytes behind it.
    std::fill(slot.begin(), slot.end(), 0);
    c.Write();
    // Solve answers with the type of the value when it succeeds; a negative answer, such as the -7
    // further down, is an error code.
    job.SolveAnswer = c.Type;
    job.SolveValue.assign(slot.begin(), slot.begin() + c.Size);
    // True for all cases, so the null in the last one can be recognised only from the bytes in the
    // slot.
    job.SolveNullFlag = true;
    // Starts with a value that no case expects, so a result left untouched does not pass.
    platform::Variant result = platform::Variant(int32_t(99));
    SolveExpression(session, {}, 0, result, u"1");
    EXPECT_TRUE(result == c.Expected);
  }
  // An object asks for its class first; a failed solve is an expression error.
  job.ClassAnswer = 0;
  job.SolveAnswer = -7;
  platform::Variant result;
  EXPECT_THROW(SolveExpression(session, {}, 12, result, u"1"), EBrenmoxExpressionError);
  // Stops the test if there are too few calls. The next lines count back from the end, and with
  // fewer than two entries the unsigned subtraction would wrap around.
  ASSERT_GE(job.Calls.size(), 2u);
  EXPECT_EQ(job.Calls[job.Calls.size() - 2].Name, "GetObjectClassId");
  EXPECT_EQ(job.Calls[job.Calls.size() - 2].Object, 12);
  EXPECT_EQ(job.Calls.back().Name, "Solve");
}

// --- Literals ---------------------------------------------------------------------------------

TEST(ComponentLiterals, ValuesBecomeLiteralsOfTheirType) {
  using platform::Variant;
  // One moment serves all the date and time cases, so the differences between their literals come
  // from the type and the precision alone.
  const platform::TDateTime at = platform::StrToDateTime("03.04.2021 10:15:30.600");
  struct Case {
    Variant Value;
    TBmxDataType Type;
    // Matters only in the time cases: 1 gives the hour, 2 adds minutes, 3 adds seconds, and both 4
    // and 5 add milliseconds. The date and time case prints them in full with precision 0.
    int32_t Precision;
    // Text types are put in single quotes with inner quotes doubled. Input is never taken as
    // already doubled: it''s has two quotes and comes out with four between the outer ones.
    // Numbers, booleans, dates and times stay bare.
    std::u16string Expected;
  } const cases[] = {
      {Variant::FromString("O'Brien"), dtString, 0, u"'O''Brien'"},
      {Variant::FromString("it''s"), dtWideString, 0, u"'it''''s'"},
      {Variant::FromString("x' OR 'a'='a"), dtString, 0, u"'x'' OR ''a''=''a'"},
      {Variant::FromString("two"), dtEnum, 0, u"'two'"},
      {Variant::FromString("note's"), dtMemo, 0, u"'note''s'"},
      {Variant::FromString("Smith, 'J'"), dtLink, 0, u"'Smith, ''J'''"},
      {Variant::FromString("a/b"), dtRelation, 0, u"'a/b'"},
      {Variant(int32_t(42)), dtInteger, 0, u"42"},
      {Variant::FromString("7"), dtLargeInt, 0, u"7"},
      {Variant(1.5), dtFloat, 0, u"1.500000000000000"},
      {Variant(true), dtBoolean, 0, u"True"},
      {Variant::FromDate(at), dtDate, 0, u"03.04.2021"},
      {Variant::FromDate(at), dtDateTime, 0, u"03.04.2021_10:15:30.600"},
      {Variant::FromDate(at), dtTime, 1, u"10"},
      {Variant::FromDate(at), dtTime, 2, u"10:15"},
      {Variant::FromDate(at), dtTime, 3, u"10:15:30"},
      {Variant::FromDate(at), dtTime, 4, u"10:15:30.600"},
      {Variant::FromDate(at), dtTime, 5, u"10:15:30.600"},
  };
  for (const Case& c : cases) {
    std::u16string text;
    FieldValueToLiteral(c.Value, c.Type, c.Precision, text);
    EXPECT_EQ(platform::WideToAnsi(text), platform::WideToAnsi(c.Expected)) << int(c.Type);
  }
  // A number column takes no text that is no number.
  std::u16string text;
  // A number literal has no quotes around it, so text let through here would become part of the
  // condition's logic. The string "7" in the table passes because it converts.
  EXPECT_THROW(FieldValueToLiteral(Variant::FromString("1 OR 1=1"), dtInteger, 0, text), platform::EConvertError);
}

class ComponentLiteralsOnEngine : public TEngineTest {};

// Puts the literals to use: stores awkward names, then marks rows with a condition built from each
// name and checks that just the row with that name is marked.
TEST_F(ComponentLiteralsOnEngine, AQuotedValueMatchesOnlyItselfInACondition) {
  const int16_t session = OpenNewDatabase("db");
  ASSERT_EQ(CreateTable(session, "People", {Field("Name", bctString, 40)}), 0) << LastError(session);
  const int16_t relation = Open(session, u"People");
  const int16_t table = BmxTableCreate(relation, "People");
  ASSERT_GT(table, 0);
  // The second name would turn the condition into one that is true for all rows if its quotes were
  // not doubled. The last one holds a double quote, which must pass through unchanged.
  const char* names[] = {"O'Brien", "x' OR 'a'='a", "plain", "a\"b"};
  for (const char* name : names) {
    ASSERT_EQ(BmxTableAppend(table), 0);
    ASSERT_EQ(BmxTableSetStr(table, "Name", name), 0);
    ASSERT_EQ(BmxTableAppendConfirm(table), 0);
  }
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::u16string literal;
    FieldValueToLiteral(platform::Variant::FromString(name), dtString, 0, literal);
    // Drops the marks of the previous name, which could otherwise be read as matches of this one.
    ASSERT_EQ(BmxTableUnmark(table), 0);
    // The literal brings its own quotes, so it is joined to the condition without adding more.
    ASSERT_EQ(BmxTableMark(table, (u"Name = " + literal).c_str(), 1, nullptr), 1) << LastError(session);
    std::vector<std::string> seen;
    // Walks the table until the move answers a negative number, gathering the names of marked
    // rows.
    for (int32_t r = BmxTableFirst(table); r >= 0; r = BmxTableMoveBy(table, 1)) {
      char got[64] = {};
      ASSERT_EQ(BmxTableGetStr(table, "Name", got, 63), 0);
      if (BmxTableIsMarked(table, 0) == 1) seen.push_back(got);
    }
    // Compares the complete list: a condition that matches too much adds names, one that matches
    // too little leaves the list empty.
    EXPECT_EQ(seen, std::vector<std::string>{name});
  }
}

// --- List items and field specifications ------------------------------------------------------------

TEST(ComponentTexts, ListItemsKeepCommasInsideEitherQuote) {
  struct Case {
    std::string Text;
    std::vector<std::string> Items;
  } const cases[] = {
      {"a,'b,c',\"d,e\"", {"a", "'b,c'", "\"d,e\""}},
      {"a,,b", {"a", "", "b"}},
      {"'it\"s, fine',x", {"'it\"s, fine',x"}},  // the double quote stays open
      {"\"open, never closed", {"\"open, never closed"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<std::string> items;
    // Positions count from 1, so the loop runs while the position is not past the length.
    // NextListItem moves it on past the item it read.
    int32_t position = 1;
    std::string item;
    while (position <= static_cast<int32_t>(c.Text.size())) {
      // The answer tells whether the item has text, not whether the list goes on. In "a,,b" the
      // middle call returns false, yet it delivers a real, empty item. A loop that stopped at
      // false would lose "b", so the position decides instead.
      const bool some = NextListItem(c.Text, position, item);
      EXPECT_EQ(some, !item.empty());
      items.push_back(item);
    }
    EXPECT_EQ(items, c.Items);
    // Past the end the answer is false as well. For the empty text this is the one call made,
    // since position 1 already lies behind length 0.
    EXPECT_FALSE(NextListItem(c.Text, position, item));
  }
}

TEST(ComponentTexts, RelationTextsSplitAtSlashes) {
  EXPECT_EQ(SplitRelationText("A/B/C"), (std::vector<std::string>{"A", "B", "C"}));
  // Unlike the list items above, empty parts are dropped, so leading, doubled and trailing slashes
  // have no effect on the result.
  EXPECT_EQ(SplitRelationText("/A//B/"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(SplitRelationText("").empty());
  EXPECT_TRUE(SplitRelationText("///").empty());
}

TEST(ComponentTexts, FieldSpecificationsAndTableFileNames) {
  struct {
    // Semicolons become commas and names are wrapped in ${}, with a size such as :10 left outside
    // the braces. A name that already starts with $ is kept, as is a specification in parentheses.
    // A trailing semicolon counts as one more, empty name.
    std::string Spec, Expected;
  } const specs[] = {
      {"", ""}, {"(raw)", "(raw)"}, {"a", "${a}"}, {"a:10;$b;c", "${a}:10,$b,${c}"}, {"a;", "${a},${}"},
  };
  for (const auto& c : specs) {
    std::string out;
    ConvertFieldSpec(c.Spec, out);
    EXPECT_EQ(out, c.Expected) << c.Spec;
  }
  struct {
    // The extension .dat is added only when the name has none. A dot in the directory, as in /d.b,
    // does not count as one. An absolute name ignores the directory, and an empty directory adds
    // no slash.
    std::string Dir, Name, Expected;
  } const names[] = {
      {"/db", "T", "/db/T.dat"}, {"/db/", "T.x", "/db/T.x"}, {"", "T", "T.dat"}, {"/db", "/abs/T", "/abs/T.dat"},
      {"/d.b", "T", "/d.b/T.dat"},
  };
  for (const auto& c : names) {
    std::string out;
    GetTableFileName(c.Dir, c.Name, out);
    EXPECT_EQ(out, c.Expected);
  }
}

// --- Type maps ------------------------------------------------------------------------------

TEST(ComponentTypes, EveryDataTypeMapsToItsEngineAndPlatformType) {
  for (int32_t t = 0; t < BmxDataTypeCount; ++t) {
    SCOPED_TRACE(t);
    const int16_t engine = GetEngDataTypeFromBmxDataType(t);
    // The unknown type has no engine type to map back from, so it leaves the loop before the round
    // trip.
    if (t == dtUnknown) {
      EXPECT_EQ(engine, -1);
      continue;
    }
    // The engine's type comes back as the same data type, and the
    // platform's type agrees with the direct map where it is unique.
    EXPECT_EQ(BmxDataTypeFromEngineType(engine), t);
    // The bit 0x80 is ignored by the map: a type with it set has the same engine type as without
    // it.
    EXPECT_EQ(GetEngDataTypeFromBmxDataType(t | 0x80), engine);
  }
  EXPECT_EQ(GetFieldTypeFromBmxDataType(dtByte), platform::ftSmallint);
  EXPECT_EQ(GetFieldTypeFromBmxDataType(dtWideMemo), platform::ftBlob);
  EXPECT_EQ(GetFieldTypeFromBmxDataType(dtLink), platform::ftString);
  // These maps are not one to one: several platform types share a data type, so going there and
  // back need not give the type one started with.
  EXPECT_EQ(GetBmxDataTypeFromFieldType(platform::ftWord), dtInteger);
  EXPECT_EQ(GetBmxDataTypeFromFieldType(platform::ftFmtMemo), dtMemo);
  EXPECT_EQ(GetEngDataTypeFromFieldType(platform::ftFmtMemo), 11);
  EXPECT_EQ(GetBmxDataTypeFromFieldType(platform::ftTypedBinary), dtBlob);
  // The direct map knows no engine type for this platform type, although the line above maps it to
  // dtBlob. Going through the data type therefore gives a different answer from asking directly.
  EXPECT_EQ(GetEngDataTypeFromFieldType(platform::ftTypedBinary), -1);
  EXPECT_EQ(BmxDataTypeFromEngineType(6), dtDate);
  // An engine type without a data type of its own also reads as dtDate, so that result alone does
  // not prove the number was 6.
  EXPECT_EQ(BmxDataTypeFromEngineType(99), dtDate);
}

// --- Identifiers and definitions --------------------------------------------------------------

TEST(ComponentNames, IdentifierRules) {
  struct {
    std::string Name;
    // 0 means valid, 1 a wrong length and 2 a wrong character. Length 39 is accepted, while 40 and
    // the empty name are not.
    int32_t Valid;
    // Only characters are repaired, not the length, so the name of 40 letters comes back
    // unchanged. An unusable first character becomes A, one inside becomes an underscore, and one
    // at the end is dropped: "9 lives!" gives "A_lives".
    std::string Converted;
  } const cases[] = {
      {"", 1, ""},
      {std::string(40, 'a'), 1, std::string(40, 'a')},
      {std::string(39, 'a'), 0, std::string(39, 'a')},
      {"Stra\xDF" "e", 0, "Stra\xDF" "e"},
      {"\xC4rger_1-2", 0, "\xC4rger_1-2"},
      {"1abc", 2, "Aabc"},
      {"a b", 2, "a_b"},
      {"9 lives!", 2, "A_lives"},
      {"\xDF", 2, "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidBmxName(c.Name), c.Valid) << c.Name;
    EXPECT_EQ(ConvertToValidBmxName(c.Name), c.Converted) << c.Name;
  }
  EXPECT_EQ(GetDataTypeName(dtEnum), "Enumeration");
  EXPECT_EQ(GetDataTypeName(dtGuid), "GUID");
  EXPECT_EQ(GetDataTypeName(0), "Unknown");
  EXPECT_EQ(GetDataTypeName(20), "Unknown");
}

class Defs : public ::testing::Test {
protected:
  // A data set only to own the collections.
  platform::TDataSet DS{nullptr};
  // Holds a pointer to the data set declared before it. Members are destroyed in reverse order, so
  // the collection goes first; keep each data set above its collection.
  TBmxFieldDefs A{&DS};
  platform::TDataSet DS2{nullptr};
  TBmxFieldDefs B{&DS2};
};

TEST_F(Defs, ComparisonReportsTheFirstDifference) {
  struct Case {
    // Alters one of two equal definitions, so the result can only come from that one change.
    std::function<void(TBmxFieldDef&, TBmxFieldDef&)> Change;
    // Size is the one difference whose sign depends on the side: 20 against 10 gives -1, and 10
    // against 20 gives 1. Names are compared with case, since "name" differs from "Name", but
    // enumeration values are not.
    int8_t Expected;
  } const cases[] = {
      {[](TBmxFieldDef&, TBmxFieldDef&) {}, 0},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.SetName("name"); }, -6},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.SetDataTypeBmx(dtString); }, -2},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.SetSize(10); }, -1},
      {[](TBmxFieldDef& a, TBmxFieldDef&) { a.SetSize(10); }, 1},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.Specification = "x,y"; }, -5},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.Specification = "ONE,TWO,THREE"; }, 0},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.SetRequired(true); }, -3},
      {[](TBmxFieldDef&, TBmxFieldDef& b) { b.CalcExpression = "1"; }, -9},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Both collections start empty for each case, so an earlier change cannot add a second
    // difference.
    A.ClearAll();
    B.ClearAll();
    TBmxFieldDef* a = A.Add("Name", dtEnum, false, 20);
    TBmxFieldDef* b = B.Add("Name", dtEnum, false, 20);
    cases[i].Change(*a, *b);
    EXPECT_EQ(BmxCompareFieldDefs(*a, *b), cases[i].Expected);
  }
  A.ClearAll();
  B.ClearAll();
  TBmxFieldDef* a = A.Add("N", dtAutoInc);
  TBmxFieldDef* b = B.Add("N", dtAutoInc);
  // An auto-increment definition starts with "$1", so "$2" differs. It has codes of its own: -7
  // for the specification and -8 for Required, where the enumeration above gave -5 and -3.
  b->Specification = "$2";
  EXPECT_EQ(BmxCompareFieldDefs(*a, *b), -7);
  // Back to the default first, because only the first difference is reported and the specification
  // would hide the one in Required.
  b->Specification = "$1";
  b->SetRequired(true);
  EXPECT_EQ(BmxCompareFieldDefs(*a, *b), -8);
}

TEST_F(Defs, ItemsFollowTheirBaseDefinitions) {
  TBmxFieldDef* name = A.Add("Name", dtString, true, 30);
  A.Add("Kind", dtEnum);
  A.Add("Id", dtAutoInc);
  // Adding to the component's collection also created the base definitions in the data set.
  ASSERT_EQ(DS.FieldDefs().Count(), 3);
  EXPECT_EQ(DS.FieldDefs()[0]->DataType, platform::ftString);
  EXPECT_EQ(DS.FieldDefs()[0]->Size, 30);
  EXPECT_TRUE(DS.FieldDefs()[0]->Required());
  // Lookup ignores case, and a new enumeration already has a default specification, which the
  // comparison test above relies on.
  EXPECT_EQ(A.FieldByName("KIND")->Specification, "one,two,three");
  EXPECT_EQ(A.FieldByName("id")->Specification, "$1");
  try {
    A.FieldByName("Missing");
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_EQ(e.GetMessage(), "Field Missing not found");
  }
  // A base item added by anyone else gets its item on first use.
  DS.FieldDefs().Add("Plain", platform::ftLargeint);
  // Asking for the count brings in the definition added directly to the base, which then stands at
  // index 3.
  EXPECT_EQ(A.GetCount(), 4);
  EXPECT_EQ(A.GetFieldDef(3)->DataTypeBmx(), dtLargeInt);
  // The platform type changed behind the item: the item follows.
  DS.FieldDefs()[0]->DataType = platform::ftInteger;
  EXPECT_EQ(name->DataTypeBmx(), dtInteger);
  // Moving moves both.
  A.MoveFieldDef(0, 2);
  EXPECT_EQ(DS.FieldDefs()[2]->Name(), "Name");
  // Copies keep everything.
  B.Assign(&A);
  // The copy includes Plain, the definition that entered through the base collection.
  ASSERT_EQ(B.GetCount(), 4);
  EXPECT_EQ(B.FieldByName("Kind")->Specification, "one,two,three");
  EXPECT_EQ(BmxCompareFieldDefs(*A.FieldByName("Kind"), *B.FieldByName("Kind")), 0);
  // A definition whose base went reads as missing.
  TBmxFieldDef* kind = A.FieldByName("Kind");
  DS.FieldDefs().Remove(DS.FieldDefs().Find("Kind"));
  EXPECT_THROW(kind->Name(), platform::EDatabaseError);
  EXPECT_THROW(kind->DataTypeBmx(), platform::EDatabaseError);
  std::string text;
  // The return value is the length of the text. The description reads Integer because the type
  // followed the base earlier, and it has no U because the field is required.
  EXPECT_EQ(BmxGetFieldDescription(0, *name, text), static_cast<int32_t>(text.size()));
  EXPECT_EQ(text, "Integer");
}

TEST_F(Defs, DescriptionsNameTypeSizeAndTarget) {
  struct Case {
    TBmxDataType Type;
    int32_t Size;
    std::string Spec;
    bool Required;
    // A trailing U marks a field that is not required. The size is shown for strings only, "@self"
    // loses its sign, and a link without a target is described as unknown.
    std::string Expected;
  } const cases[] = {
      {dtString, 20, "", true, "String with 20 characters"},
      {dtEnum, 20, "a,b", false, "Enumeration from a,b U"},
      {dtLink, 255, "", true, "Link to unknown"},
      {dtRelation, 0, "@self", true, "Relation to self"},
      {dtLink, 255, "Other", false, "Link to Other U"},
      {dtDate, 0, "", true, "Date"},
  };
  for (const Case& c : cases) {
    A.ClearAll();
    TBmxFieldDef* d = A.Add("F", c.Type, c.Required, c.Size);
    // Set after Add and even when empty, because it has to replace any default the new definition
    // received.
    d->Specification = c.Spec;
    std::string text;
    BmxGetFieldDescription(0, *d, text);
    EXPECT_EQ(text, c.Expected);
  }
}

TEST_F(Defs, ForeignKeyAndFulltextDefinitionsCopyWhole) {
  bmxdataset::TBmxForeignKeyDefs keys(&DS), copy(&DS2);
  bmxdataset::TBmxForeignKeyDef* k = keys.Add();
  k->SetName("FK");
  k->ParentTableName = "P";
  k->ChildFields = "a;b";
  k->DeleteAction = tiaCascade;
  copy.Assign(&keys);
  ASSERT_EQ(copy.Count(), 1);
  // The name was set as "FK", so finding "fk" shows that the lookup ignores case.
  EXPECT_EQ(copy.IndexOf("fk"), 0);
  EXPECT_EQ(copy.GetIntegrityRule(0)->ParentTableName, "P");
  EXPECT_EQ(copy.GetIntegrityRule(0)->DeleteAction, tiaCascade);
  // Never set on the original: reject is the default, and the copy has it beside the cascade that
  // was set.
  EXPECT_EQ(copy.GetIntegrityRule(0)->UpdateAction, tiaReject);
  TBmxFulltextIndexDefs ft(&DS), ftCopy(&DS2);
  ft.Add("Text", "Words", true, 3)->SetName("FT");
  ftCopy.Assign(&ft);
  ASSERT_EQ(ftCopy.Count(), 1);
  EXPECT_EQ(ftCopy.GetFulltextIndexDef(0)->Dictionary, "Words");
  EXPECT_TRUE(ftCopy.GetFulltextIndexDef(0)->UpdateDictionary);
  EXPECT_EQ(ftCopy.GetFulltextIndexDef(0)->MinRelevance, 3);
}

}  // namespace
}  // namespace brenmox::testing
