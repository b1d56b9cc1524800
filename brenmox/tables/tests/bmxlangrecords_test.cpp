// Record and mark words of the language on real tables: edit locks, a
// record copied between tables, the primary table, full-text results on an
// accessor, marks from a classic full-text search and marks over a
// relation table.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <tuple>

#include "brenmox/expr/bmxtplcalc.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/tables/bmxftinterface.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/tests/bmxlangfixture.h"

namespace brenmox::testing {
namespace {

// Walks the bookmark list from FindFirst through FindNext until a negative index ends it, and
// collects the items as record numbers. A set is returned so tests can compare marks without
// regard to the order in which they were made.
std::set<int32_t> MarksOf(TBmxAccessor& a) {
  std::set<int32_t> marks;
  TBmxBookmarkList& list = a.GetBookmarks();
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) marks.insert(list.GetItem(i));
  return marks;
}

// Sets up two tables that share a column called Name at different positions: column 1 in
// Customers, column 2 in Orders. Orders holds the rows (1, o1) to (5, o5), so record n has Qty n.
// The expressions run through the helpers below use Orders as the primary table.
class LangRecords : public ::testing::Test {
protected:
  void SetUp() override {
    Customers = L.Create(u"Customers", {FieldSpec("Name", bctString, 20), FieldSpec("City", bctString, 20)});
    Orders = L.Create(u"Orders", {FieldSpec("Qty", bctLongInt), FieldSpec("Name", bctString, 20)});
    ASSERT_GT(Orders, 0);
    ASSERT_EQ(AppendRow(*L.S, Customers, {"Adams", "Berlin"}), 0);
    ASSERT_EQ(AppendRow(*L.S, Customers, {"Baker", "Paris"}), 0);
    for (int32_t i = 1; i <= 5; ++i) ASSERT_EQ(AppendRow(*L.S, Orders, {std::to_string(i), "o" + std::to_string(i)}), 0);
    // Both accessors are placed on their first record, so an expression has a current record even
    // if the test doesn't move there itself.
    L.Accessor(Customers).First();
    L.Accessor(Orders).First();
  }
  // Replaces $C and $O by slot numbers, as the language names a table by its slot. If Orders sits
  // in slot 2, "EditOn($O)" becomes "EditOn(2)". Each search restarts at the front of the text,
  // and the loop ends because a number put in contains no placeholder.
  std::u16string Word(const std::u16string& text) {
    // The tables by their slots.
    std::u16string out = text;
    for (auto [name, slot] : {std::pair{u"$C", Customers}, std::pair{u"$O", Orders}})
      for (std::size_t at = out.find(name); at != std::u16string::npos; at = out.find(name))
        out.replace(at, 2, platform::AnsiToWide(std::to_string(slot)));
    return out;
  }
  int64_t IntOf(const std::u16string& text) { return L.IntOf(Word(text), uint16_t(Orders)); }
  int16_t ErrorOf(const std::u16string& text) { return L.ErrorOf(Word(text), uint16_t(Orders)); }

  TLangDb L;
  int16_t Customers = 0, Orders = 0;
};

// Two accessors on one table compete for record 2. The session's own accessor, which EditOn works
// through, has to stand on the same record as the other one, or there would be no conflict to see.
TEST_F(LangRecords, EditOnLocksTheRecordAgainstOtherEditors) {
  TBmxAccessor other(L.Accessor(Orders));
  ASSERT_EQ(other.GotoRecord(2), 0);
  ASSERT_EQ(other.Edit(), 0);
  L.Accessor(Orders).GotoRecord(2);
  // Another accessor edits the record: no lock for this one.
  EXPECT_EQ(IntOf(u"EditOn($O)"), 0);
  // With the other edit cancelled, the same word on the same record now yields 1, so the 0 before
  // came from the foreign lock alone.
  ASSERT_EQ(other.Cancel(), 0);
  EXPECT_EQ(IntOf(u"EditOn($O)"), 1);
  EXPECT_EQ(IntOf(u"EditOff($O)"), 0);
  // Outside executing mode nothing is locked.
  TBmxVariant v;
  // The evaluation itself succeeds with error 0, and only its value is 0. The Edit of the other
  // accessor just below is the real proof: it would fail if this call had locked the record.
  // EditOff must have released the earlier lock first.
  EXPECT_EQ(L.Eval(L.Code(Word(u"EditOn($O)"), uint16_t(Orders)), uint16_t(Orders), v, 3, false), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 0);
  EXPECT_EQ(other.Edit(), 0);
  EXPECT_EQ(other.Cancel(), 0);
}

TEST_F(LangRecords, SetRecordCopiesTheColumnsOfTheSameNameIntoTheBuffer) {
  // Source and target stand on different records, 2 and 4, so the copied "Baker" can only come
  // from the current record of Customers and not from a record with the same number.
  L.Accessor(Customers).GotoRecord(2);
  L.Accessor(Orders).GotoRecord(4);
  TBmxVariant v;
  ASSERT_EQ(L.Run(Word(u"SetRecord($C, $O)"), uint16_t(Orders), v), 0) << L.S->GetServices()->GetLastErrorMsg();
  EXPECT_EQ(v.Kind, bvkString);
  std::u16string name, qty;
  TBmxAccessor& orders = L.Accessor(Orders);
  // These getters count columns from 1 and report success by a result that isn't negative, hence
  // the check against 0 with GE rather than EQ.
  ASSERT_GE(orders.GetAsStringW(2, name), 0);
  ASSERT_GE(orders.GetAsStringW(1, qty), 0);
  EXPECT_EQ(name, u"Baker");
  EXPECT_EQ(qty, u"0");  // an empty buffer but for the copied column
  // Nothing was written.
  EXPECT_EQ(Rows(*L.S, Orders)[3], (std::vector<std::string>{"4", "o4"}));
  EXPECT_EQ(L.S->GetRelation(Orders)->GetRecordCount(), 5);
  // Onto itself or onto a slot without a table: error 58.
  EXPECT_EQ(ErrorOf(u"SetRecord($O, $O)"), 58);
  EXPECT_EQ(ErrorOf(u"SetRecord($O, 200)"), 58);
}

// Eval sets Orders as primary before it runs the expression and doesn't put the former one back.
// What PrimFile sets is therefore still in the context afterwards and can be read there.
TEST_F(LangRecords, PrimFileMakesTheTableTheContextsPrimary) {
  EXPECT_EQ(IntOf(u"PrimFile($C)"), Customers);
  EXPECT_EQ(L.S->GetContext()->GetPrimaryRltnIdx(), Customers);
}

TEST_F(LangRecords, ContainsAndRankFollowTheAccessorsFullTextResult) {
  TBmxAccessor& orders = L.Accessor(Orders);
  struct TCase {
    int32_t RecordNo;
    bool WithResult;
    int64_t Contains;
    int64_t Rank;
  };
  // The first and last cases use the same record 2 and differ only in whether a full-text result
  // is attached, so the change from 1 to 0 is due to the result and not to the record.
  const TCase cases[] = {{2, true, 1, 1}, {3, true, 0, 0}, {4, true, 1, 1}, {2, false, 0, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.RecordNo));
    if (c.WithResult) {
      // The result lists records 2 and 4 under the same query text, 'o*', that both words are
      // called with below. Record 3 is left out on purpose and has to give 0 for both.
      auto result = std::make_shared<TBmxFulltextResult>("Text", u"o*", 5);
      result->AppendReference(2);
      result->AppendReference(4);
      orders.AddFullTextResult(result);
    } else {
      // The cases share one accessor, and the three before this one have each added a result to
      // it. All of them must go, or record 2 would still count as a hit.
      orders.ClearFullTextResults();
    }
    orders.GotoRecord(c.RecordNo);
    EXPECT_EQ(IntOf(u"Contains($O, 'o*')"), c.Contains);
    EXPECT_EQ(IntOf(u"FullTextRank($O, 'o*')"), c.Rank);
  }
}

// The classic search stands in as a recording double: it hits records 2
// and 5 of a text with "x", and fails on a text with "!".
class LangFullTextMarks : public LangRecords {
protected:
  // Takes over the whole set of services and exchanges only MarkRecordsBit, so the other entries
  // keep working. The tables must exist first, so the base SetUp runs before the exchange.
  void SetUp() override {
    LangRecords::SetUp();
    Before = GetBmxFulltextServices();
    TBmxFulltextServices services = Before;
    services.MarkRecordsBit = [this](int16_t session, uint16_t wordSlot, std::u16string_view text, TBmxBitArray& bits,
                                     int16_t weights, const std::vector<int16_t>& handles, std::string_view extra) {
      // Text and extra characters are copied into strings because the views need not stay valid
      // after the call. The list follows the member order of TSeen and must change along with it.
      Seen = {session, wordSlot, std::u16string(text), weights, handles, std::string(extra)};
      if (text.find(u'!') != std::u16string_view::npos) {
        // A bit is set before the failure is returned. Should a caller apply the bits in spite of
        // the negative code, record 1 would turn up in the marks and the tests would notice.
        bits.SetBit(0);
        return int32_t(-203);
      }
      if (text.find(u'x') == std::u16string_view::npos) return int32_t(0);
      // Bits count from 0 and records from 1, so bits 1 and 4 stand for records 2 and 5. The
      // returned 2 is the number of hits.
      bits.SetBit(1);
      bits.SetBit(4);
      return int32_t(2);
    };
    SetBmxFulltextServices(services);
  }
  // The double captures this fixture by pointer, and the services are shared beyond the test. They
  // must be put back before the fixture is destroyed, or a later search would call into a dead
  // object.
  void TearDown() override { SetBmxFulltextServices(Before); }

  // Arguments of the latest call to the double. Each call overwrites them, so a test has to check
  // them before it runs the next search.
  struct TSeen {
    int16_t Session = 0;
    uint16_t WordSlot = 0;
    std::u16string Text;
    int16_t Weights = 0;
    std::vector<int16_t> Handles;
    std::string Extra;
  } Seen;
  TBmxFulltextServices Before;
};

TEST_F(LangFullTextMarks, MarkTableReplacesTheMarksByTheHits) {
  TBmxAccessor& orders = L.Accessor(Orders);
  // Record 3 isn't among the hits, so its absence afterwards shows that the marks are replaced and
  // not merged.
  orders.GetBookmarks().Append(3);
  // With '&|~' as operators the text 'x,y+z' reaches the search as "x&y|z": the comma arrives as
  // '&' and the plus as '|'. The last two arguments are the relation slots, and the handle list
  // built from them is closed by a 0.
  EXPECT_EQ(IntOf(u"MarkTable($O, $C, 'x,y+z', '_', '&|~', 7, $C, $O)"), 2);
  EXPECT_EQ(MarksOf(orders), (std::set<int32_t>{2, 5}));
  EXPECT_EQ(Seen.Session, L.S.Handle);
  EXPECT_EQ(Seen.WordSlot, Customers);
  EXPECT_EQ(Seen.Weights, 7);
  EXPECT_EQ(Seen.Extra, "_");
  // The relation slots as handles of the session, the searched one first.
  EXPECT_EQ(Seen.Handles, (std::vector<int16_t>{TRelationList::CalcRltnHdl(L.S.Handle, Customers),
                                                TRelationList::CalcRltnHdl(L.S.Handle, Orders), 0}));
  // Own operators are handed on as the standard ones, and the standard
  // characters as the own ones, so the search reads what was meant.
  EXPECT_EQ(Seen.Text, u"x&y|z");
  // No operators are given here, so the text reaches the search unchanged.
  ASSERT_EQ(IntOf(u"MarkTable($O, $C, 'x&y')"), 2);
  EXPECT_EQ(Seen.Text, u"x&y");
  // A failing search reports its code and leaves the marks.
  EXPECT_EQ(IntOf(u"MarkTable($O, $C, '!x')"), -203);
  // The double had set bit 0 before it failed, yet record 1 isn't marked: the bits are dropped
  // when the code is negative. That code is the value of the expression, whose evaluation still
  // ends with error 0.
  EXPECT_EQ(MarksOf(orders), (std::set<int32_t>{2, 5}));
  // An index table the session does not know.
  EXPECT_EQ(ErrorOf(u"MarkTable($O, 200, 'x')"), 49);
  EXPECT_EQ(L.Solver().ErrorText, u"2");
  // Without a registered search the word is refused.
  TBmxFulltextServices none = GetBmxFulltextServices();
  // Only this one entry is cleared. The refusal is an error of the evaluation, 187, unlike a
  // failed search, which comes back as a value.
  none.MarkRecordsBit = nullptr;
  SetBmxFulltextServices(none);
  EXPECT_EQ(ErrorOf(u"MarkTable($O, $C, 'x')"), 187);
  EXPECT_EQ(MarksOf(orders), (std::set<int32_t>{2, 5}));
}

// Calls the solver's EasyMarkBits directly with the number of an array variable as its target,
// instead of going through a compiled expression. The hits must land in the array while the
// accessor's marks stay as they were.
TEST_F(LangFullTextMarks, TheBitFormFillsABitArrayAndLeavesTheMarks) {
  bmxvars::TBmxArrayDef line;
  line.Dimensions = 1;
  line.Bounds[0] = 9;
  bmxvars::TBmxVariables& vars = *L.Solver().GetVariables();
  const int32_t bits = vars.NewArrayVariable("bits", false, line, 10);
  // Same bounds as the bit array and a different element type, so the -51 expected further down is
  // due to the type alone.
  const int32_t numbers = vars.NewArrayVariable("numbers", false, line, bvkInteger);
  ASSERT_GT(bits, 0);
  ASSERT_GT(numbers, 0);
  auto& bitArray = dynamic_cast<bmxvars::TBmxArrayVariable&>(*vars.GetVariable(uint16_t(bits)));
  TBmxBookmarkList before(0);
  // Record 7 is put into the array and record 3 into the accessor's marks. The search hits
  // neither, so 7 has to vanish and 3 has to stay.
  before.Append(7);
  bitArray.SetBookmarkList(before);
  L.Accessor(Orders).GetBookmarks().Append(3);
  // Only the first of the ten entries is given and the rest are zero. The handles seen by the
  // search are therefore the one for Orders and the closing 0.
  const std::array<int64_t, 10> relations{Orders};
  EXPECT_EQ(L.Solver().EasyMarkBits(uint16_t(Orders), uint16_t(Customers), u"x", u"", u"", relations, 0, uint16_t(bits)), 2);
  TBmxBookmarkList after(0);
  bitArray.GetBookmarkList(after);
  std::set<int32_t> set;
  for (int32_t i = after.FindFirst(); i >= 0; i = after.FindNext(i)) set.insert(after.GetItem(i));
  EXPECT_EQ(set, (std::set<int32_t>{2, 5}));  // the search's hits replace the bits
  EXPECT_EQ(MarksOf(L.Accessor(Orders)), (std::set<int32_t>{3}));
  EXPECT_EQ(Seen.Handles, (std::vector<int16_t>{TRelationList::CalcRltnHdl(L.S.Handle, Orders), 0}));
  // Another kind of array, and a failing search that leaves the bits.
  EXPECT_EQ(L.Solver().EasyMarkBits(uint16_t(Orders), uint16_t(Customers), u"x", u"", u"", relations, 0,
                                    uint16_t(numbers)),
            -51);
  EXPECT_EQ(L.Solver().EasyMarkBits(uint16_t(Orders), uint16_t(Customers), u"!", u"", u"", relations, 0, uint16_t(bits)),
            -203);
  TBmxBookmarkList again(0);
  bitArray.GetBookmarkList(again);
  // The failing search had set bit 0. A count of 2 shows that records 2 and 5 are still alone in
  // the array; with record 1 added it would be 3.
  EXPECT_EQ(again.GetCount(), 2);
}

// --- Marks over a relation table ---------------------------------------------------------------------------

TEST(LangMarkRel, MarksTheLinkedRecordsInEveryMode) {
  TLangDb l;
  const int16_t tags = l.Create(u"Tags", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
  ASSERT_EQ(l.S->CreateTable(u"Posts", "", temNone, u"", 0, 10,
                             {FieldSpec("Title", bctString, 20), FieldSpec("Id", bctRecordId, 1),
                              FieldSpec("Labels", bctRelation, 0, "Tags")},
                             nullptr, nullptr, nullptr, rfmAll, nullptr),
            0)
      << l.S->GetServices()->GetLastErrorMsg();
  const int16_t posts = l.S->OpenTable(u"Posts", u"", 15, true, false, false, false);
  // The relation column Labels of Posts has a table of its own, which is found by the column's
  // name once Posts is open. Its rows are pairs of a post number and a tag number.
  const int16_t labels = l.S->FindRltnIdx("Labels");
  ASSERT_GT(posts, 0);
  ASSERT_GT(labels, 0);
  for (const char* name : {"red", "green", "blue", "grey", "pink"}) ASSERT_EQ(AppendRow(*l.S, tags, {name}), 0);
  for (const char* title : {"one", "two"}) ASSERT_EQ(AppendRow(*l.S, posts, {title}), 0);
  // Post 1 carries tags 1, 3 and 4; post 2 carries tag 2.
  for (auto [post, tag] : {std::pair{1, 1}, std::pair{1, 3}, std::pair{2, 2}, std::pair{1, 4}})
    ASSERT_EQ(AppendRow(*l.S, labels, {std::to_string(post), std::to_string(tag)}), 0);
  const auto word = [&](int mode) {
    return u"MarkRel(" + platform::AnsiToWide(std::to_string(posts) + ", " + std::to_string(labels) + ", " +
                                              std::to_string(mode)) +
           u")";
  };
  TBmxAccessor& tagAccessor = l.Accessor(tags);
  // MarkRel starts from the current record of the primary table. On post 1 the linked tags are 1,
  // 3 and 4, and the expected sets below are all worked out from these.
  l.Accessor(posts).GotoRecord(1);
  // Without the fast index of the relation table nothing is marked.
  EXPECT_EQ(l.IntOf(word(0), uint16_t(posts)), 0);
  EXPECT_TRUE(MarksOf(tagAccessor).empty());
  auto* relation = l.S.Table(labels);
  // Every case below depends on this index. It has to be created after the check above, which
  // expects 0 marks without it.
  ASSERT_EQ(relation->CreateFastRelIndex(uint8_t(relation->GetSysIndexNo(1)), false), 0)
      << l.S->GetServices()->GetLastErrorMsg();
  struct TCase {
    int Mode;
    std::set<int32_t> Before;
    int64_t Count;
    std::set<int32_t> After;
  };
  // The linked tags are 1, 3 and 4. Mode 0 adds them: with 3 and 5 marked, 1 and 4 are new, so the
  // count is 2. Mode 1 cuts {2, 3, 4, 5} down to {3, 4} and counts what is left. Mode 2 takes 1
  // and 4 out of {1, 2, 4} and yields 0 although it removed two.
  const TCase cases[] = {
      {0, {}, 3, {1, 3, 4}},
      {0, {3, 5}, 2, {1, 3, 4, 5}},  // marked ones are not counted again
      {1, {2, 3, 4, 5}, 2, {3, 4}},  // keeps only linked marks
      {2, {1, 2, 4}, 0, {2}},        // removes the linked ones
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.Mode));
    // Marks stay on the accessor from one evaluation to the next, so each case clears them before
    // it sets its own starting marks.
    tagAccessor.GetBookmarks().Clear();
    for (int32_t m : c.Before) tagAccessor.GetBookmarks().Append(m);
    EXPECT_EQ(l.IntOf(word(c.Mode), uint16_t(posts)), c.Count);
    EXPECT_EQ(MarksOf(tagAccessor), c.After);
  }
  // The relation table's accessor is back where it stood.
  EXPECT_EQ(l.Accessor(labels).GetAccessType(), NummerZgr);
  // A table that is not a relation table: error 58.
  EXPECT_EQ(l.ErrorOf(u"MarkRel(" + platform::AnsiToWide(std::to_string(posts) + ", " + std::to_string(tags)) + u")",
                      uint16_t(posts)),
            58);
}

// --- Classic full-text builds -------------------------------------------------------------------------------

TEST(LangFullTextBuilds, ScanRecsAndScanRecHandTheirArgumentsToTheBuilders) {
  TLangDb l;
  const int16_t tags = l.Create(u"Tags", {FieldSpec("Name", bctString, 20), FieldSpec("Id", bctRecordId, 1)});
  ASSERT_EQ(l.S->CreateTable(u"Posts", "", temNone, u"", 0, 10,
                             {FieldSpec("Title", bctString, 20), FieldSpec("Id", bctRecordId, 1),
                              FieldSpec("Labels", bctRelation, 0, "Tags")},
                             nullptr, nullptr, nullptr, rfmAll, nullptr),
            0);
  const int16_t posts = l.S->OpenTable(u"Posts", u"", 15, true, false, false, false);
  const int16_t labels = l.S->FindRltnIdx("Labels");
  ASSERT_GT(labels, 0);
  ASSERT_EQ(AppendRow(*l.S, posts, {"first"}), 0);
  l.Accessor(posts).First();
  {
    // The inner block closes the stream, so the three words are flushed to disk before the
    // expression reads the file.
    std::ofstream stop(l.Dir / "stop.txt");
    stop << "the\nA\nand\n";
  }
  // Kept to put the services back at the end. The recorder refers to local variables of this test
  // and must not stay installed after they are gone.
  const TBmxFulltextServices before = GetBmxFulltextServices();
  TBmxFulltextServices services = before;
  std::vector<TBmxClassicScan> seen;
  std::vector<std::size_t> stopWords;
  const auto record = [&](const TBmxClassicScan& scan) {
    seen.push_back(scan);
    // The stop words are counted during the call, since the scan only points to them and the list
    // need not outlive the call. No list counts as 0.
    stopWords.push_back(scan.StopWords ? scan.StopWords->GetCount() : 0);
    // Returns 10, 20, 30 and so on, so the value of an expression tells which call produced it.
    return int32_t(seen.size() * 10);
  };
  services.ScanRecs = record;
  services.ScanRec = record;
  SetBmxFulltextServices(services);
  // Builds the start of a call, up to and including the comma after the relation table's slot. The
  // caller adds the columns, any optional arguments and the closing bracket.
  const auto slots = [&](std::string_view word) {
    return platform::AnsiToWide(std::string(word) + "(" + std::to_string(posts) + ", " + std::to_string(tags) + ", " +
                                std::to_string(labels) + ", ");
  };
  const std::string stop = std::string(l.Dir / "stop.txt");
  EXPECT_EQ(l.IntOf(slots("ScanRecs") + u"Fields(Title), 'xy', 0, '" + platform::AnsiToWide(stop) + u"', 2, 3, 4, 'd')",
                    uint16_t(posts)),
            10);
  EXPECT_EQ(l.IntOf(slots("ScanRec") + u"Fields(Title), '', 7)", uint16_t(posts)), 20);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Session, l.S.Handle);
  EXPECT_EQ(seen[0].Slot, posts);
  // The columns as compiled: a column is tag 185, its slot and its number.
  EXPECT_EQ(seen[0].Fields, (std::string{char(185), char(posts), char(1), char(0)}));
  // The call names the tables in the order data, index, relation, so the third slot ends up in
  // RelTable and the second in IndexTable.
  EXPECT_EQ(seen[0].RelTable, labels);
  EXPECT_EQ(seen[0].IndexTable, tags);
  EXPECT_EQ(seen[0].ExtraWordCharacters, "xy");
  EXPECT_EQ(seen[0].MaxFrequency, 2147483647);  // 0: no limit
  EXPECT_EQ(stopWords[0], 3u);
  EXPECT_EQ(seen[0].Mode, 2);
  EXPECT_EQ(seen[0].B, 3);
  EXPECT_EQ(seen[0].C, 4);
  EXPECT_EQ(seen[0].D, "d");
  EXPECT_EQ(seen[0].Accessor, nullptr);
  // One record: the data and word tables' accessors go along.
  EXPECT_EQ(seen[1].MaxFrequency, 7);
  EXPECT_EQ(stopWords[1], 0u);
  EXPECT_EQ(seen[1].Accessor, &l.Accessor(posts));
  EXPECT_EQ(seen[1].IndexAccessor, &l.Accessor(tags));
  // A calculation kept with a table of an untrusted database starts none.
  bmxcoresolver::TBmxTplCalculation stored(l.S->GetServices(), slots("ScanRecs") + u"Fields(Title))");
  // Prepared while the database still counts as trusted. The refusal therefore has to come from
  // Calculate, which checks the flag at each run, and Calculate reports it by an exception instead
  // of a return code.
  stored.Prepare(l.S->GetContext());
  l.S->GetServices()->TrustedDatabase = false;
  TBmxVariant v;
  try {
    stored.Calculate(l.S->GetContext(), v);
    ADD_FAILURE() << "not refused";
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 93);
  }
  l.S->GetServices()->TrustedDatabase = true;
  // The same prepared object runs once the flag is back. The recorder has then seen three scans,
  // so the refused run never reached it.
  stored.Calculate(l.S->GetContext(), v);
  EXPECT_EQ(seen.size(), 3u);
  // Columns not given by FIELDS, a table that is not a relation table, and
  // no builder installed.
  EXPECT_EQ(l.ErrorOf(slots("ScanRecs") + u"'Title')", uint16_t(posts)), 14);
  // The slot of Tags stands where the relation table is expected.
  EXPECT_EQ(l.ErrorOf(platform::AnsiToWide("ScanRecs(" + std::to_string(posts) + ", " + std::to_string(tags) + ", " +
                                           std::to_string(tags) + ", ") +
                          u"Fields(Title))",
                      uint16_t(posts)),
            58);
  TBmxFulltextServices none = before;
  none.ScanRecs = nullptr;
  SetBmxFulltextServices(none);
  EXPECT_EQ(l.ErrorOf(slots("ScanRecs") + u"Fields(Title))", uint16_t(posts)), 187);
  EXPECT_EQ(seen.size(), 3u);
  SetBmxFulltextServices(before);
}

// Runs the registered builders and the registered search together, with no double in between:
// ScanRecs fills Words and the relation table, and MarkTable then has to find the records through
// them.
TEST(LangFullTextBuilds, ScanRecsBuildsTheIndexAndScanRecAddsTheCurrentRecord) {
  TLangDb l;
  const int16_t words = l.Create(
      u"Words", {FieldSpec("Word", bctString, 30), FieldSpec("Freq", bctSmallInt), FieldSpec("Id", bctRecordId, 1)});
  ASSERT_EQ(l.S->CreateTable(u"Posts", "", temNone, u"", 0, 10,
                             {FieldSpec("Title", bctString, 40), FieldSpec("Id", bctRecordId, 1),
                              FieldSpec("Labels", bctRelation, 0, "Words")},
                             nullptr, nullptr, nullptr, rfmAll, nullptr),
            0);
  const int16_t posts = l.S->OpenTable(u"Posts", u"", 15, true, false, false, false);
  const int16_t labels = l.S->FindRltnIdx("Labels");
  ASSERT_GT(labels, 0);
  // Three titles of two words make six links but only five different words: red, apple, green,
  // pear and cherry. "Red" in record 3 shares its entry with "red" in record 1.
  for (const char* title : {"red apple", "green pear", "Red cherry"}) ASSERT_EQ(AppendRow(*l.S, posts, {title}), 0);
  l.Accessor(posts).First();
  const std::u16string tables = platform::AnsiToWide(std::to_string(posts) + ", " + std::to_string(words) + ", " +
                                                     std::to_string(labels) + ", ");
  // The records a search through the language marks.
  const auto search = [&](std::u16string_view text) {
    // Empty texts and 0 hold the places of the optional arguments so that the relation table can
    // follow them. The returned count is checked against the marks actually set.
    const int64_t hits = l.IntOf(u"MarkTable(" + platform::AnsiToWide(std::to_string(posts) + ", " +
                                                                      std::to_string(words)) +
                                     u", '" + std::u16string(text) + u"', '', '', 0, " +
                                     platform::AnsiToWide(std::to_string(labels)) + u")",
                                 uint16_t(posts));
    std::set<int32_t> marks = MarksOf(l.Accessor(posts));
    EXPECT_EQ(hits, int64_t(marks.size())) << platform::WideToAnsi(text);
    return marks;
  };
  // One link per word of a record: six links.
  EXPECT_EQ(l.IntOf(u"ScanRecs(" + tables + u"Fields(Title))", uint16_t(posts)), 6);
  EXPECT_EQ(l.S->GetRelation(words)->GetRecordCount(), 5);  // "red" once, ignoring case
  EXPECT_EQ(search(u"red"), (std::set<int32_t>{1, 3}));
  EXPECT_EQ(search(u"apple"), (std::set<int32_t>{1}));
  EXPECT_EQ(search(u"pear,green"), (std::set<int32_t>{2}));

  // A record appended later is found only once ScanRec has added it.
  ASSERT_EQ(AppendRow(*l.S, posts, {"blue apple"}), 0);
  EXPECT_EQ(search(u"blue"), (std::set<int32_t>{}));
  // ScanRec works on the current record, so the accessor must be moved to the appended record 4
  // first.
  ASSERT_EQ(l.Accessor(posts).GotoRecord(4), 0);
  EXPECT_EQ(l.IntOf(u"ScanRec(" + tables + u"Fields(Title))", uint16_t(posts)), 0);
  // "blue apple" brings one new word: "blue" makes six, while "apple" is linked through the entry
  // it already has.
  EXPECT_EQ(l.S->GetRelation(words)->GetRecordCount(), 6);
  EXPECT_EQ(search(u"blue"), (std::set<int32_t>{4}));
  EXPECT_EQ(search(u"apple"), (std::set<int32_t>{1, 4}));
  // Adding one record must leave the links of the earlier ones alone.
  EXPECT_EQ(search(u"red"), (std::set<int32_t>{1, 3}));
}

// --- Calculations and conditions of the own syntax -----------------------------------------------------------

TEST(LangStoredTexts, CalculationsAndConditionsOnTheSessionsContext) {
  TLangDb l;
  TBmxFieldSpec calculated = FieldSpec("C", bctLongInt);
  // The assignment replaces the whole option byte, so the column is calculated and has no other
  // option set.
  calculated.Options = uint8_t(cdfCalculated);
  const std::string text = "@A * 2 + B";
  std::copy(text.begin(), text.end(), calculated.Expression);
  const int16_t t = l.Create(u"Calc", {FieldSpec("A", bctLongInt), FieldSpec("B", bctLongInt),
                                       FieldSpec("Name", bctString, 20), calculated});
  ASSERT_GT(t, 0);
  for (auto [a, b, name] : {std::tuple{3, 1, "Pen"}, std::tuple{5, 0, "Ink"}, std::tuple{1, 4, "Cap"}})
    ASSERT_EQ(AppendRow(*l.S, t, {std::to_string(a), std::to_string(b), name}), 0);
  // The calculated column was computed as each record was posted.
  const auto rows = Rows(*l.S, t);
  ASSERT_EQ(rows.size(), 3u);
  // From @A * 2 + B: 3 * 2 + 1 = 7, 5 * 2 + 0 = 10 and 1 * 2 + 4 = 6. The appended rows give
  // values only for the first three columns.
  EXPECT_EQ(rows[0][3], "7");
  EXPECT_EQ(rows[1][3], "10");
  EXPECT_EQ(rows[2][3], "6");

  TBmxDbContext* context = l.S->GetContext();
  // The texts below name columns without a table, so the primary table must be set before Prepare.
  // The fixture's Eval, which does this elsewhere, isn't used here.
  context->SetPrimaryRltnIdx(uint16_t(t));
  bmxcoresolver::TBmxTplCalculation calc(l.S->GetServices(), u"A * 10 + B");
  calc.Prepare(context);
  // AND binds tighter than OR. Pen holds by its first half, as 3 > 2 and the name isn't Ink. Ink
  // fails both halves, since its B is 0. Cap fails A > 2 but holds by B = 4.
  bmxcoresolver::TBmxTplCondition condition(l.S->GetServices(), u"A > 2 and Name <> 'Ink' or B > 3");
  condition.Prepare(context);
  // Taken after Prepare and before the first Evaluate, because that first run lengthens the code.
  // The growth of 6 is 3 for the AND and 3 for the OR, and three runs add it only once.
  const std::size_t compiled = condition.GetCode().size();
  std::vector<int64_t> values;
  std::vector<bool> holds;
  TBmxAccessor& a = l.Accessor(t);
  // First and Next return 0 as long as they reach a record; any other code ends the loop.
  for (int16_t r = a.First(); r == 0; r = a.Next()) {
    TBmxVariant v;
    calc.Calculate(context, v);
    values.push_back(BmxVariantGetInt64(v));
    holds.push_back(condition.Evaluate(context));
  }
  EXPECT_EQ(values, (std::vector<int64_t>{31, 50, 14}));
  EXPECT_EQ(holds, (std::vector<bool>{true, false, true}));
  // Skip fields went into the code on the first run, one per AND and OR.
  EXPECT_EQ(condition.GetCode().size(), compiled + 6);
  // A failure is the solver's, and the objects stay usable.
  bmxcoresolver::TBmxTplCalculation division(l.S->GetServices(), u"A div (B - B)");
  // The divisor B - B is zero only when computed, so the text compiles and the failure comes from
  // Calculate.
  division.Prepare(context);
  TBmxVariant v;
  try {
    division.Calculate(context, v);
    ADD_FAILURE() << "no failure";
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 178);
  }
  // The loop above ran past the last record, so the accessor goes back to the first, where 3 * 10
  // + 1 gives 31 again.
  a.First();
  calc.Calculate(context, v);
  EXPECT_EQ(BmxVariantGetInt64(v), 31);
  // These objects don't pass through Eval and its check of the value stack, so the check is made
  // here: the failed division must not have left operands behind.
  EXPECT_EQ(l.Solver().Values.GetCount(), 0);
}

}  // namespace
}  // namespace brenmox::testing
