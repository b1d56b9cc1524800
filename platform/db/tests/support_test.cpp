// The support classes of the data-access framework: string lists, SQL
// parameters, streams, bit sets, GUID texts, variant arrays, components,
// connections, collections and definitions.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/db/bits.h"
#include "platform/db/component.h"
#include "platform/db/connection.h"
#include "platform/db/dberrors.h"
#include "platform/db/fielddefs.h"
#include "platform/db/guid.h"
#include "platform/db/params.h"
#include "platform/db/streams.h"
#include "platform/db/stringlist.h"
#include "platform/db/tests/toy_dataset.h"
#include "platform/db/threadlist.h"
#include "platform/tests/scratch_dir.h"

namespace platform::testing {
namespace {

using Strings = std::vector<std::string>;

// Copies the list into a plain vector so that one comparison checks count, order and text
// together.
Strings Items(const TStringList& list) {
  Strings out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

// Runs F and returns the message of the Exception it raises. The text "no error" makes a missing
// exception show up as a mismatch; an exception of another family is not caught here and fails the
// test by itself.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

// --- String lists -------------------------------------------------------------------------------

struct CommaCase {
  const char* Text;
  Strings Expected;
};

class CommaText : public ::testing::TestWithParam<CommaCase> {};

TEST_P(CommaText, SplitsIntoItems) {
  TStringList list;
  list.SetCommaText(GetParam().Text);
  EXPECT_EQ(Items(list), GetParam().Expected);
}

// Blanks separate items as commas do, and a closing quote ends an item even with no separator
// after it, so "a"b,c gives three items. Empty text gives no items, while a lone pair of quotes
// gives one empty item and a trailing comma adds one. An unclosed quote runs to the end of the
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, CommaText,
    ::testing::Values(CommaCase{"", {}}, CommaCase{"a,b,c", {"a", "b", "c"}}, CommaCase{" a , b ,c ", {"a", "b", "c"}},
                      CommaCase{"a b,c", {"a", "b", "c"}}, CommaCase{"\"a b\",c", {"a b", "c"}},
                      CommaCase{"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}}, CommaCase{"a,,b", {"a", "", "b"}},
                      CommaCase{"a,", {"a", ""}}, CommaCase{",a", {"", "a"}}, CommaCase{"\"\"", {""}},
                      CommaCase{"\"un,closed", {"un,closed"}}, CommaCase{"\"a\"b,c", {"a", "b", "c"}}));

// The expected text shows when quotes are needed: for an empty item and for items holding a blank,
// a tab, a comma or a quote, which is doubled. Bytes above 127 stay unquoted.
TEST(StringList, CommaTextReadsBackWhatItWrote) {
  const Strings tricky = {"", "plain", "two words", "comma,inside", "quote\"inside", " lead", "\ttab", "\xe9t\xe9"};
  TStringList list;
  for (const auto& s : tricky) list.Add(s);
  TStringList back;
  back.SetCommaText(list.CommaText());
  EXPECT_EQ(Items(back), tricky);
  EXPECT_EQ(list.CommaText(), "\"\",plain,\"two words\",\"comma,inside\",\"quote\"\"inside\",\" lead\",\"\ttab\",\xe9t\xe9");
}

TEST(StringList, StrictDelimitersAndOtherDelimitersKeepBlanksInItems) {
  TStringList list;
  // With the strict flag a blank is ordinary text, so "a b" stays one item; without it the same
  // input would split in three.
  list.StrictDelimiter = true;
  list.SetCommaText("a b,c");
  EXPECT_EQ(Items(list), (Strings{"a b", "c"}));
  list.Delimiter = ';';
  list.QuoteChar = '\'';
  list.SetDelimitedText("x;'y;z';w");
  EXPECT_EQ(Items(list), (Strings{"x", "y;z", "w"}));
  EXPECT_EQ(list.DelimitedText(), "x;'y;z';w");
}

TEST(StringList, NamesAndValuesIgnoreCaseAndAnEmptyValueDeletesThePair) {
  TStringList list;
  // The text mixes all three line endings, CR LF, LF and CR, and each ends one item; the final
  // ending adds no empty item.
  list.SetText("a=1\r\nB=2\nc\rd=\r\n");
  EXPECT_EQ(Items(list), (Strings{"a=1", "B=2", "c", "d="}));
  EXPECT_EQ(list.Names(0), "a");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.Values("b"), "2");
  EXPECT_EQ(list.Values("c"), "");
  EXPECT_EQ(list.IndexOfName("D"), 3);
  EXPECT_EQ(list.ValueFromIndex(0), "1");
  // Setting a value under another case of the name replaces the whole item in place, so "a=1"
  // becomes "A=9" at index 0.
  list.SetValue("A", "9");
  // An empty value removes "B=2", yet "d=" read from text stays in the list. The value "x=y" added
  // next reads back whole because a pair splits at its first equals sign.
  list.SetValue("b", "");
  list.SetValue("new", "x=y");
  EXPECT_EQ(Items(list), (Strings{"A=9", "c", "d=", "new=x=y"}));
  EXPECT_EQ(list.Values("new"), "x=y");
  EXPECT_EQ(list.Text(), "A=9\r\nc\r\nd=\r\nnew=x=y\r\n");
}

TEST(StringList, SortedListsKeepOrderAndFollowTheDuplicatesPolicy) {
  TStringList list;
  list.SetSorted(true);
  list.Add("b");
  list.Add("A");
  list.Add("c");
  EXPECT_EQ(Items(list), (Strings{"A", "b", "c"}));
  // Before any policy is set a duplicate is dropped without an error: "B" matches "b", so Add
  // returns that item's index, 1, and the count stays 3.
  EXPECT_EQ(list.Add("B"), 1);
  EXPECT_EQ(list.Count(), 3);
  list.SetDuplicates(dupError);
  EXPECT_EQ(ErrorOf([&] { list.Add("a"); }), "String list does not allow duplicates");
  list.SetDuplicates(dupAccept);
  list.Add("a");
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(ErrorOf([&] { list.Insert(0, "z"); }), "Operation not allowed on sorted list");
  int32_t at = 0;
  // The list now holds two spellings of "a", then "b" at 2 and "c" at 3. A failed Find still sets
  // the index to where the text would be inserted, which for "bb" is 3, just before "c".
  EXPECT_FALSE(list.Find("bb", at));
  EXPECT_EQ(at, 3);
  EXPECT_EQ(list.IndexOf("C"), 3);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("C"), -1);
  EXPECT_EQ(ErrorOf([&] { list.Get(9); }), "List index out of bounds (9)");
}

TEST(StringList, ChangeEventsRunOncePerChangeOrOncePerUpdateBracket) {
  TStringList list;
  Strings events;
  list.OnChanging = [&](TObject*) { events.push_back("changing"); };
  list.OnChange = [&](TObject*) { events.push_back("change"); };
  list.Add("a");
  EXPECT_EQ(events, (Strings{"changing", "change"}));
  events.clear();
  // Inside the outer bracket the first Add reports "changing" and later edits report nothing more.
  // The inner EndUpdate leaves the bracket open, so "change" arrives with the outer one.
  list.BeginUpdate();
  list.Add("b");
  list.BeginUpdate();
  list.Delete(0);
  list.EndUpdate();
  list.Add("c");
  EXPECT_EQ(events, (Strings{"changing"}));
  list.EndUpdate();
  EXPECT_EQ(events, (Strings{"changing", "change"}));
}

// --- Parameters ---------------------------------------------------------------------------------

struct ParseCase {
  const char* Sql;
  const char* Text;
  Strings Names;
};

class ParseSQL : public ::testing::TestWithParam<ParseCase> {};

// Checks both results of a parse: the returned statement with a question mark for each marker, and
// the parameters created, which start as inputs of unknown type until a value or field gives them
// one.
TEST_P(ParseSQL, FindsMarkersOutsideQuotes) {
  TParams params;
  EXPECT_EQ(params.ParseSQL(GetParam().Sql, true), GetParam().Text);
  Strings names;
  for (int32_t i = 0; i < params.Count(); ++i) {
    names.push_back(params[i]->Name);
    EXPECT_EQ(params[i]->ParamType, ptInput);
    EXPECT_EQ(params[i]->DataType, ftUnknown);
  }
  EXPECT_EQ(names, GetParam().Names);
}

// A name repeated in another case shares one parameter, so ":a + :A * :b" has three question marks
// but two names. A double colon, ":=", a colon at the end and an empty quoted name stay as text,
// and an open quote hides everything after it. The literal before "e" is split because the hex
// escape would otherwise take that letter as a digit.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSQL,
    ::testing::Values(
        ParseCase{"select * from t where a = :a and b = :B", "select * from t where a = ? and b = ?", {"a", "B"}},
        ParseCase{":a + :A * :b", "? + ? * ?", {"a", "b"}},
        ParseCase{"where s = ':no' and x = :x", "where s = ':no' and x = ?", {"x"}},
        ParseCase{"where s = 'it''s :no'", "where s = 'it''s :no'", {}},
        ParseCase{"select \":\" from t", "select \":\" from t", {}},
        ParseCase{"select \"a:b\", :c from t", "select \"a:b\", ? from t", {"c"}},
        ParseCase{"cast(x::int)", "cast(x::int)", {}}, ParseCase{"a := 1", "a := 1", {}},
        ParseCase{":\"quoted name\" , :'single'", "? , ?", {"quoted name", "single"}},
        ParseCase{":\"a\"\"b\"", "?", {"a\"b"}}, ParseCase{":1st", "?", {"1st"}},
        ParseCase{"x = :Gr\xf6\xdf" "e", "x = ?", {"Gr\xf6\xdf" "e"}},
        ParseCase{"time '10:20:30'", "time '10:20:30'", {}}, ParseCase{"a:", "a:", {}},
        ParseCase{"a = :\"\"", "a = :\"\"", {}}, ParseCase{"where s = 'open :x", "where s = 'open :x", {}}));

TEST(Params, NamedParametersCarryTypeValueAndBinding) {
  TParams params;
  params.ParseSQL("insert into t values (:Id, :Name, :When)", true);
  params.ParamByName("id")->SetAsInteger(7);
  // Giving a value to a parameter of unknown type also sets its type, here ftString, and marks it
  // bound; "When" gets no value and so stays null and unbound.
  params.ParamByName("Name")->SetValue(Variant::FromString("x"));
  EXPECT_EQ(params.ParamByName("NAME")->DataType, ftString);
  EXPECT_TRUE(params.ParamByName("Name")->Bound);
  EXPECT_TRUE(params.ParamByName("When")->IsNull());
  EXPECT_FALSE(params.ParamByName("When")->Bound);
  EXPECT_EQ(params.ParamByName("Id")->AsString(), "7");
  EXPECT_EQ(ErrorOf([&] { params.ParamByName("zz"); }), "Parameter 'zz' not found");
  // A comma is read as the decimal separator when text becomes a float, but the same text is
  // refused as an integer rather than rounded.
  params.ParamByName("Name")->SetAsString("12,5");
  EXPECT_EQ(params.ParamByName("Name")->AsFloat(), 12.5);
  EXPECT_EQ(ErrorOf([&] { params.ParamByName("Name")->AsInteger(); }),
            "Could not convert variant of type (String) into type (Int64)");

  TParams other;
  other.CreateParam(ftFloat, "ID", ptInput)->SetAsFloat(2.5);
  other.CreateParam(ftString, "Missing", ptInput)->SetAsString("dropped");
  // Values are matched by name without regard to case. "ID" overwrites both type and value of
  // "Id", while "Missing" has no partner and is dropped, which keeps the count at 3.
  params.AssignValues(other);
  EXPECT_EQ(params.ParamByName("Id")->DataType, ftFloat);
  EXPECT_EQ(params.ParamByName("Id")->AsFloat(), 2.5);
  EXPECT_EQ(params.Count(), 3);
  TParams copy;
  copy.Assign(&params);
  EXPECT_TRUE(copy.IsEqual(params));
  // Changing one parameter of the copy must make the lists differ; if Assign had shared the
  // parameters, they would still compare equal.
  copy[0]->SetAsInteger(1);
  EXPECT_FALSE(copy.IsEqual(params));
}

TEST(Params, AParameterTakesAFieldsTypeAndValue) {
  ToyDataSet ds(nullptr, {{"A", ftAutoInc}, {"D", ftDate}});
  ds.Open();
  ds.Append();
  ds.FieldByName("A")->SetAsInteger(5);
  ds.FieldByName("D")->SetAsDateTime(38001);
  ds.Post();
  TParams params;
  TParam* a = params.CreateParam(ftUnknown, "", ptInput);
  // The parameter has no name yet, so it takes the field's. An ftAutoInc field becomes a plain
  // ftInteger parameter, whereas the ftDate field below keeps its type.
  a->AssignField(ds.FieldByName("A"));
  EXPECT_EQ(a->Name, "A");
  EXPECT_EQ(a->DataType, ftInteger);
  EXPECT_EQ(a->AsInteger(), 5);
  TParam* d = params.CreateParam(ftUnknown, "x", ptInput);
  d->Assign(ds.FieldByName("D"));
  EXPECT_EQ(d->DataType, ftDate);
  EXPECT_EQ(d->AsDateTime(), 38001);
}

// A name comes back when the statement works on a single table. Tables inside a parenthesised
// subquery or a string literal are passed over, and a list of tables, a join or a create statement
// gives an empty name.
TEST(SqlText, FindsTheTableOfASingleTableStatement) {
  EXPECT_EQ(GetTableNameFromSQL("select a, b from Customers where a = 1"), "Customers");
  EXPECT_EQ(GetTableNameFromSQL("SELECT * FROM \"My Table\" ORDER BY x"), "My Table");
  EXPECT_EQ(GetTableNameFromSQL("select (select max(x) from y) from t"), "t");
  EXPECT_EQ(GetTableNameFromSQL("select * from a, b"), "");
  EXPECT_EQ(GetTableNameFromSQL("select * from a join b on a.x = b.x"), "");
  EXPECT_EQ(GetTableNameFromSQL("update t set a = 1"), "t");
  EXPECT_EQ(GetTableNameFromSQL("insert into t (a) values (1)"), "t");
  EXPECT_EQ(GetTableNameFromSQL("delete from t where x = 'from y'"), "t");
  EXPECT_EQ(GetTableNameFromSQL("create table t (a int)"), "");
  // Each order item loses its table prefix, quotes and direction word, and the names are joined
  // with semicolons. Descending ones are listed again in DescFields, and a statement without an
  // order clause gives null.
  std::unique_ptr<TIndexDef> order = GetIndexForOrderBy("select * from t order by t.a, b desc, \"c d\" asc", nullptr);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields, "a;b;c d");
  EXPECT_EQ(order->DescFields, "b");
  EXPECT_EQ(GetIndexForOrderBy("select * from t", nullptr), nullptr);
}

// --- Streams -------------------------------------------------------------------------------------

TEST(Streams, MemoryStreamsGrowWithZerosAndRefuseShortReads) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  // Seeking past the end is allowed and does not change the size by itself. The write at position
  // 8 then fills bytes 3 to 7 with zeros, which makes 3 + 5 + 1 = 9 bytes.
  EXPECT_EQ(m.Seek(5, soCurrent), 8);
  m.WriteBuffer("z", 1);
  EXPECT_EQ(m.Size(), 9);
  EXPECT_EQ(std::string(m.Bytes().begin(), m.Bytes().end()), std::string("abc\0\0\0\0\0z", 9));
  EXPECT_EQ(m.Seek(-1, soBeginning), 9);  // refused, the position stays
  m.SetPosition(7);
  char buffer[4] = {};
  // Two bytes are left from position 7, so Read returns a short count where ReadBuffer, asked for
  // the same four, raises an error.
  EXPECT_EQ(m.Read(buffer, 4), 2);
  m.SetPosition(7);
  EXPECT_EQ(ErrorOf([&] { m.ReadBuffer(buffer, 4); }), "Stream read error");
  // Shrinking the stream pulls a position beyond the new end back to that end.
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
  TMemoryStream copy;
  copy.WriteBuffer("xy", 2);
  // A count of zero means the whole source from its start: m stands at its end, position 2, yet
  // both bytes are copied. With a count given, copying starts at the current position, so asking
  // for five bytes at position 1 fails.
  EXPECT_EQ(copy.CopyFrom(m, 0), 2);
  EXPECT_EQ(std::string(copy.Bytes().begin(), copy.Bytes().end()), "xyab");
  m.SetPosition(1);
  EXPECT_EQ(ErrorOf([&] { copy.CopyFrom(m, 5); }), "Stream read error");
}

TEST(Streams, FileStreamsUseSixtyFourBitPositionsAndNameTheFileWhenTheyFail) {
  ScratchDir dir;
  std::string name = dir / "big.bin";
  {
    TFileStream f(name, fmCreate);
    // This is 4294967306, just past what 32 bits can hold; a position cut to 32 bits would come
    // out as 10.
    const int64_t beyond = (int64_t{1} << 32) + 10;
    f.SetSize(beyond);
    EXPECT_EQ(f.Size(), beyond);
    EXPECT_EQ(f.Seek(-3, soEnd), beyond - 3);
    f.WriteBuffer("end", 3);
    EXPECT_EQ(f.Position(), beyond);
    // Cuts the file back to four bytes before it closes, and the next block relies on that size.
    f.SetSize(4);
  }
  {
    // This stream must stay open while the second open is tried, because its share mode is what
    // refuses the writer.
    TFileStream f(name, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(f.Size(), 4);
    EXPECT_EQ(ErrorOf([&] { TFileStream other(name, fmOpenReadWrite); }),
              "Cannot open file \"" + name +
                  "\". The process cannot access the file because it is being used by another process");
  }
  EXPECT_EQ(ErrorOf([&] { TFileStream missing(dir / "none", fmOpenRead); }),
            "Cannot open file \"" + (dir / "none") + "\". The system cannot find the file specified");
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  m.SaveToFile(dir / "h.txt");
  TMemoryStream back;
  back.LoadFromFile(dir / "h.txt");
  EXPECT_EQ(back.Bytes(), m.Bytes());
}

// --- Bits, GUIDs, variant arrays, thread lists ----------------------------------------------------

TEST(Bits, GrowWhenSetAndFindTheFirstClearBit) {
  // Reading beyond the size gives false and doesn't grow the set. Setting bit 70 makes the size
  // 71, but clearing bit 500 leaves it alone, since a bit beyond the end already counts as clear.
  TBits bits;
  EXPECT_FALSE(bits.Get(100));
  EXPECT_EQ(bits.OpenBit(), 0);
  bits.Set(0, true);
  bits.Set(1, true);
  bits.Set(70, true);
  EXPECT_EQ(bits.Size(), 71);
  EXPECT_EQ(bits.OpenBit(), 2);
  bits.Set(500, false);
  EXPECT_EQ(bits.Size(), 71);
  EXPECT_THROW(bits.Set(-1, true), EListError);
}

TEST(Guids, TextsHaveBracesAndUpperCaseDigitsAndOnlyTheExactShapeIsRead) {
  TGUID g{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(GUIDToString(g), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(StringToGUID("{01234567-89ab-cdef-0123-456789abcdef}"), g);
  // The bad texts cover missing braces, a digit too few, a wrong separator, a letter that is not
  // hexadecimal, an extra character after the brace, and nothing at all.
  TGUID out;
  for (const char* bad : {"01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89AB-CDEF-0123-456789ABCDE}",
                          "{01234567+89AB-CDEF-0123-456789ABCDEF}", "{0123456G-89AB-CDEF-0123-456789ABCDEF}",
                          "{01234567-89AB-CDEF-0123-456789ABCDEF}x", ""})
    EXPECT_FALSE(TryStringToGUID(bad, out)) << bad;
  EXPECT_EQ(ErrorOf([] { StringToGUID("{x}"); }), "'{x}' is not a valid GUID value");
  TGUID a = CreateGUID(), b = CreateGUID();
  EXPECT_NE(a, b);
  // A random GUID in the standard layout has version 4 in the top four bits of D3 and binary 10 in
  // the top two bits of D4[0], whatever the random bits are.
  EXPECT_EQ(a.D3 >> 12, 4);
  EXPECT_EQ(a.D4[0] >> 6, 2);
  EXPECT_EQ(StringToGUID(GUIDToString(a)), a);
}

// Two arrays built separately are equal when their elements are, nested arrays included; an array
// of another length differs. AsArray on a plain integer raises an error instead of wrapping it.
TEST(VariantArrays, CompareByElementsAndNest) {
  Variant a = VarArrayOf({Variant(int32_t{1}), Variant::FromString("x"), VarArrayOf({Variant(2.5)})});
  Variant b = VarArrayOf({Variant(int32_t{1}), Variant::FromString("x"), VarArrayOf({Variant(2.5)})});
  EXPECT_EQ(a.VarType(), varArray | varVariant);
  EXPECT_TRUE(VarIsArray(a));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == VarArrayOf({Variant(int32_t{1})}));
  EXPECT_EQ(a.AsArray()[2].AsArray()[0].AsDouble(), 2.5);
  EXPECT_THROW(Variant(int32_t{1}).AsArray(), VariantError);
}

TEST(ThreadLists, LockRecursivelyAndKeepEveryAdditionOfManyThreads) {
  TThreadList<int> list;
  // One slot for each addition: thread t uses slots t * 100 to t * 100 + 99, so all 400 pointers
  // differ and a lost addition shows in the final count. The vector is not resized, so the
  // addresses stay valid.
  std::vector<int> values(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) list.Add(&values[static_cast<size_t>(t * 100 + i)]);
    });
  for (auto& t : threads) t.join();
  TThreadList<int>::Locked outer(list);
  // With a lock that isn't recursive this line would block forever, because the same thread still
  // holds the outer one.
  TThreadList<int>::Locked inner(list);  // the same thread again
  EXPECT_EQ(inner.List().size(), 400u);
}

// --- Components ---------------------------------------------------------------------------------------

class Watcher : public TComponent {
public:
  using TComponent::TComponent;
  Strings Heard;
  std::string Renamed;
  // Records what other components do as a sign and the name they have at that moment, after the
  // base class has done its own handling. Events about the watcher itself are left out.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (AComponent != this)
      Heard.push_back((Operation == opInsert ? "+" : "-") + AComponent->Name());
  }
  void SetName(const std::string& NewName) override {
    TComponent::SetName(NewName);
    Renamed = NewName;
  }
};

TEST(Components, OwnersFreeWhatTheyOwnAndTellTheOthers) {
  auto* form = new TComponent(nullptr);
  auto* watcher = new Watcher(form);
  watcher->SetName("W");
  auto* a = new TComponent(form);
  a->SetName("A");
  EXPECT_EQ(watcher->Heard, (Strings{"+"}));  // named after it joined
  watcher->Heard.clear();
  // The name is still there when the removal is announced, so the watcher hears "-A" although it
  // heard a bare "+" on joining.
  delete a;
  EXPECT_EQ(watcher->Heard, (Strings{"-A"}));
  EXPECT_EQ(form->ComponentCount(), 1);
  auto* outsider = new Watcher(nullptr);
  outsider->SetName("Out");
  auto* b = new TComponent(form);
  b->SetName("B");
  // The outsider has no owner in common with b, so it must register to hear that b is freed. It is
  // also not freed with the form, which is why the test deletes it.
  b->FreeNotification(outsider);
  delete form;  // frees the watcher and b; the outsider hears of b
  EXPECT_EQ(outsider->Heard, (Strings{"-B"}));
  delete outsider;
}

TEST(Components, NamesAreIdentifiersUniqueAmongTheOwnersComponents) {
  TComponent form(nullptr);
  auto* a = new Watcher(&form);
  a->SetName("First");
  // Renamed is set after the inherited SetName returns, so it holds a name only if the base class
  // accepted it.
  EXPECT_EQ(a->Renamed, "First");
  auto* b = new TComponent(&form);
  EXPECT_EQ(ErrorOf([&] { b->SetName("FIRST"); }), "A component named FIRST already exists");
  EXPECT_EQ(ErrorOf([&] { b->SetName("1st"); }), "'1st' is not a valid component name");
  b->SetName("Second");
  a->SetName("first");  // its own name in another case
  EXPECT_EQ(form.FindComponent("SECOND"), b);
  TStringList list;
  EXPECT_EQ(ErrorOf([&] { list.Assign(&form); }), "Cannot assign a TComponent to a TStringList");
}

TEST(Components, LoadingRemembersActiveUntilLoaded) {
  ToyDataSet ds(nullptr, {{"A", ftInteger}});
  // Between Loading and Loaded, SetActive just remembers the request; Loaded then opens the data
  // set, when its other properties are in place.
  ds.Loading();
  ds.SetActive(true);
  EXPECT_FALSE(ds.Active());
  EXPECT_TRUE(ds.IsLoading());
  ds.Loaded();
  EXPECT_TRUE(ds.Active());
  EXPECT_FALSE(ds.IsLoading());
}

class WithData : public TComponent {
public:
  using TComponent::TComponent;
  std::string Data;
  // Registers one binary property with a reader, a writer and a flag saying whether there is data
  // to store. An empty Data turns the flag off, so the property is neither listed nor written.
  void DefineProperties(TFiler& Filer) override {
    Filer.DefineBinaryProperty(
        "Data",
        [this](TStream& s) {
          // No length is stored with the data: the reader takes everything from the current
          // position to the end, so nothing else may follow it in the stream.
          Data.resize(static_cast<size_t>(s.Size() - s.Position()));
          s.ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
        },
        [this](TStream& s) { s.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size())); }, !Data.empty());
  }
};

TEST(Components, BinaryPropertiesAreWrittenAndReadOnAStreamByName) {
  WithData source(nullptr);
  EXPECT_TRUE(StoredBinaryProperties(source).empty());
  TMemoryStream none;
  EXPECT_FALSE(WriteBinaryProperty(source, "Data", none));
  // The explicit length keeps the leading zero byte; without it the string would be empty.
  source.Data = std::string("\0\x01payload", 9);
  EXPECT_EQ(StoredBinaryProperties(source), (Strings{"Data"}));
  TMemoryStream stream;
  ASSERT_TRUE(WriteBinaryProperty(source, "data", stream));
  // Writing leaves the position at the end, where the reader would find zero bytes left to take.
  stream.SetPosition(0);
  WithData target(nullptr);
  ASSERT_TRUE(ReadBinaryProperty(target, "Data", stream));
  EXPECT_EQ(target.Data, source.Data);
  EXPECT_FALSE(ReadBinaryProperty(target, "Other", stream));
}

class Link : public TCustomConnection {
public:
  using TCustomConnection::TCustomConnection;
  // Closing has to happen here, while the Link part still exists: once this destructor ends,
  // virtual calls no longer reach DoDisconnect or GetConnected of this class.
  ~Link() override {
    Destroying();
    Close();
  }
  bool Up = false;
  // Not owned. It must be set before the first connect, and it must outlive the link, because the
  // destructor's Close can still write to it; the test therefore declares the log before the link.
  Strings* Log = nullptr;

protected:
  bool GetConnected() const override { return Up; }
  void DoConnect() override {
    Log->push_back("DoConnect");
    Up = true;
  }
  void DoDisconnect() override {
    Log->push_back("DoDisconnect");
    Up = false;
  }
};

TEST(Connections, RunTheirEventsAroundConnectingAndTellTheirClients) {
  Strings log;
  Link link(nullptr);
  link.Log = &log;
  auto note = [&](const char* what) { return [&log, what](TObject*) { log.push_back(what); }; };
  link.BeforeConnect = note("BeforeConnect");
  link.AfterConnect = note("AfterConnect");
  link.BeforeDisconnect = note("BeforeDisconnect");
  link.AfterDisconnect = note("AfterDisconnect");
  ToyDataSet ds(nullptr, {{"A", ftInteger}});
  link.RegisterClient(&ds, [&](TObject*, bool connecting) { log.push_back(connecting ? "client+" : "client-"); });
  EXPECT_EQ(link.DataSetCount(), 1);
  EXPECT_EQ(link.DataSets(0), &ds);
  link.Open();
  // Opening an open connection does nothing, so the log holds a single round of connect events.
  link.Open();
  link.Close();
  // Clients hear of a connect after DoConnect has run and of a disconnect before DoDisconnect, so
  // the link is up both times they are called.
  EXPECT_EQ(log, (Strings{"BeforeConnect", "DoConnect", "client+", "AfterConnect", "BeforeDisconnect", "client-",
                          "DoDisconnect", "AfterDisconnect"}));
  link.UnRegisterClient(&ds);
  EXPECT_EQ(link.DataSetCount(), 0);
  log.clear();
  // A connect requested while loading is held back without any event until Loaded carries it out.
  link.Loading();
  link.SetConnected(true);
  EXPECT_TRUE(log.empty());
  link.Loaded();
  EXPECT_TRUE(link.Connected());
}

// --- Collections and definitions ---------------------------------------------------------------------

TEST(Definitions, FieldDefinitionsRefuseMissingAndDuplicateNames) {
  ToyDataSet ds(nullptr, {});
  ds.SetName("Toy");
  TFieldDefs& defs = ds.FieldDefs();
  defs.Add("A", ftInteger);
  defs.Add("B", ftString, 10, true);
  // FieldNo counts from one, so the definition at index 1 has number 2.
  EXPECT_EQ(defs[1]->FieldNo, 2);
  EXPECT_TRUE(defs[1]->Required());
  EXPECT_EQ(ErrorOf([&] { defs.Add("a", ftFloat); }), "Toy: Duplicate field name 'a'");
  EXPECT_EQ(ErrorOf([&] { defs.Add("", ftFloat); }), "Toy: Field name missing");
  EXPECT_EQ(ErrorOf([&] { defs[0]->SetName("b"); }), "Duplicate name 'b' in TFieldDefs");
  int32_t firstId = defs[0]->ID();
  defs.Delete(0);
  EXPECT_EQ(defs.FindItemID(firstId), nullptr);
  // IDs are not reused: after the delete just "B" is left, yet the new definition gets 2 rather
  // than a freed number.
  EXPECT_EQ(defs.Add("C", ftDate)->ID(), 2);
  EXPECT_EQ(defs.Find("c")->DataType, ftDate);
}

TEST(Definitions, FindIndexForFieldsPrefersAnExactIndexThenALeadingOne) {
  ToyDataSet ds(nullptr, {});
  ds.SetName("Toy");
  TIndexDefs defs(&ds);
  // An expression index is not a match even though its field is "A" and it comes first in the
  // list.
  defs.Add("ByExpr", "A", {ixExpression});
  defs.Add("ByAB", "A;B", {});
  defs.Add("ByA", "a", {ixUnique});
  TIndexDef* ci = defs.Add("ByBCase", "B;C", {});
  ci->CaseInsFields = "B";
  // "ByAB" is added earlier and also starts with A, but the exact match wins. Field names are
  // compared without case or surrounding blanks, so " a ; b " finds "A;B".
  EXPECT_EQ(defs.FindIndexForFields("A")->Name(), "ByA");
  EXPECT_EQ(defs.FindIndexForFields(" a ; b ")->Name(), "ByAB");
  EXPECT_EQ(defs.FindIndexForFields("B")->Name(), "ByBCase");
  // Asking for a case-insensitive index rules out "ByA", which has no CaseInsFields, while
  // "ByBCase" qualifies for "B". "C" alone fails below because no index starts with it.
  EXPECT_EQ(defs.GetIndexForFields("A", true), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("B", true)->Name(), "ByBCase");
  EXPECT_EQ(ErrorOf([&] { defs.FindIndexForFields("C"); }), "Toy: No index for fields 'C'");
  EXPECT_EQ(ErrorOf([&] { defs.Find("None"); }), "Toy: Index 'None' not found");
  TIndexDefs copy(&ds);
  copy.Assign(&defs);
  ASSERT_EQ(copy.Count(), 4);
  EXPECT_EQ(copy[3]->CaseInsFields, "B");
  EXPECT_EQ(copy[2]->Options, TIndexOptions{ixUnique});
  // Having one of the given options is enough: "ByA" is unique but not primary. An empty option
  // set selects all four.
  std::unique_ptr<TIndexDefs> unique = SelectIndexDefs(defs, {ixUnique, ixPrimary});
  ASSERT_EQ(unique->Count(), 1);
  EXPECT_EQ(unique->Items(0)->Name(), "ByA");
  EXPECT_EQ(SelectIndexDefs(defs, {})->Count(), 4);
}

TEST(Errors, ExceptionsNobodyCanPassOnGoToTheApplicationsHandlerButAnAbortIsDropped) {
  Strings seen;
  // The handler holds a reference to the local list, so the previous handler has to be put back
  // before this test ends.
  TApplicationExceptionHandler previous = SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Exception& x) {
      seen.push_back(x.what());
    }
  });
  HandleApplicationException(std::make_exception_ptr(EDatabaseError("lost")));
  HandleApplicationException(std::make_exception_ptr(EAbort()));
  // A null exception pointer is ignored and doesn't reach the handler, which would have nothing to
  // rethrow.
  HandleApplicationException(nullptr);
  SetApplicationExceptionHandler(previous);
  EXPECT_EQ(seen, (Strings{"lost"}));
  TComponent named(nullptr);
  named.SetName("Table1");
  EXPECT_EQ(ErrorOf([&] { DatabaseErrorFmt(SFieldNotFound, {"X"}, &named); }), "Table1: Field 'X' not found");
  // Arguments are used up in order as text, even for %d, and a doubled percent sign gives one.
  // With no argument left, %x stays as written.
  EXPECT_EQ(FormatText("%s of %d%% and %x", {"a", "5"}), "a of 5% and %x");
}

TEST(Definitions, UpdateFillsFieldDefinitionsFromAClosedDataSetOnce) {
  ToyDataSet ds(nullptr, {{"A", ftInteger}, {"B", ftString, 7}});
  // Update gets the definitions from a closed data set and leaves it closed; the Updated flag
  // records that they have been filled.
  ds.FieldDefs().Update();
  ASSERT_EQ(ds.FieldDefs().Count(), 2);
  EXPECT_EQ(ds.FieldDefs()[1]->Size, 7);
  EXPECT_TRUE(ds.FieldDefs().Updated);
  EXPECT_FALSE(ds.Active());
  // A definition's field is the data set's class for the type.
  TField* f = ds.FieldDefs()[1]->CreateField(&ds);
  EXPECT_EQ(f->ClassName(), "TStringField");
  EXPECT_EQ(f->Size(), 7);
  EXPECT_EQ(f->DataSet(), &ds);
}

}  // namespace
}  // namespace platform::testing
