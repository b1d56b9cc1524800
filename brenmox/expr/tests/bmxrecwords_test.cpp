// The record and mark words of group 203 on in-memory tables: marks against
// a std::set model under random marking, deleting and sorting; mark
// variables (PutMarks, GetMarks, AndMarks, NotMarks); moving, reading,
// writing, deleting and posting records, with the accessor and the table
// as they were after every failure.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// Gives each test a fresh session with table T as number 1, holding twelve records, and the
// helpers to compile and run one expression on it. The helpers differ in what they take as
// failure: IntOf demands that the evaluation succeeds and returns its value, while ErrorOf returns
// the evaluation's status.
class RecordWords : public ::testing::Test {
protected:
  RecordWords() {
    T = &S.AddTable("T", 5, {{"K", bctLongInt}, {"Name", bctString, 20}});
    for (int32_t i = 1; i <= 12; ++i) {
      std::vector<uint8_t> record = T->NewRecord();
      // 5 and 13 have no common factor, so K runs through 1 to 12 without repeats but out of
      // order: 5, 10, 2, 7 and so on. Sorting by K thus differs from record order.
      SetColumn(*T, record, 1, Int((i * 5) % 13));
      SetColumn(*T, record, 2, Text(platform::AnsiToWide("n" + std::to_string(i))));
      T->Add(record);
    }
    S.Accessor(1).First();
  }
  // Whatever a test ran, including words that failed, no value may be left on the solver's stack.
  ~RecordWords() override { EXPECT_EQ(S.Solver().Values.GetCount(), 0); }

  // A compile error is recorded as a test failure; the return value is the status of the
  // evaluation alone.
  int16_t Run(std::u16string_view text, TBmxVariant& value, uint8_t mode = 3, bool executing = true) {
    std::string code;
    const int16_t r = S.Compile(text, code, 1);
    EXPECT_EQ(r, 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return S.Eval(code, value, mode, executing);
  }
  // Many words report trouble as their value while the evaluation itself returns 0. Such statuses
  // are checked with this helper, real errors with ErrorOf.
  int64_t IntOf(std::u16string_view text, uint8_t mode = 3, bool executing = true) {
    TBmxVariant v;
    EXPECT_EQ(Run(text, v, mode, executing), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return BmxVariantGetInt64(v);
  }
  int16_t ErrorOf(std::u16string_view text) {
    TBmxVariant v;
    return Run(text, v);
  }
  // The bound is the highest index, counted from 0, so an upper bound of 4 makes five elements.
  uint16_t Array(const char* name, int16_t kind, int32_t upper) {
    bmxvars::TBmxArrayDef line;
    line.Dimensions = 1;
    line.Bounds[0] = upper;
    const int32_t n = S.Vars().NewArrayVariable(name, false, line, kind);
    EXPECT_GT(n, 0);
    return uint16_t(n);
  }
  // The cast to a reference throws when the number belongs to a plain variable.
  bmxvars::TBmxArrayVariable& ArrayOf(uint16_t n) {
    return dynamic_cast<bmxvars::TBmxArrayVariable&>(*S.Vars().GetVariable(n));
  }
  // Reads the accessor's list directly instead of through a word, so the words are checked against
  // something other than themselves. FindFirst and FindNext return places in the list, and a
  // negative place ends the walk.
  std::set<int32_t> Marks() {
    std::set<int32_t> marks;
    TBmxBookmarkList& list = S.Accessor(1).Marks;
    for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) marks.insert(list.GetItem(i));
    return marks;
  }

  TTestSession S;
  TTestRelation* T = nullptr;
};

TEST_F(RecordWords, MarksFollowASetUnderRandomMarkingDeletingAndSorting) {
  // The fixed seed gives the same sequence in each run, so a failing step can be repeated.
  std::mt19937 random(23);
  std::set<int32_t> model;
  const uint16_t out = Array("out", bvkInteger, 20);
  for (int32_t step = 0; step < 300; ++step) {
    const int32_t r = int32_t(random() % 13);  // 0 marks nothing
    const std::u16string n = platform::AnsiToWide(std::to_string(r));
    // Two of the six cases set a mark and one deletes one, so the list tends to fill up between
    // the clearings.
    switch (random() % 6) {
      case 0:
      case 1:
        EXPECT_EQ(IntOf(u"SetMark(T, " + n + u")"), r);
        if (r > 0) model.insert(r);
        break;
      case 2:
        // The record number comes back whether or not the record was marked, so the result does
        // not tell if anything was deleted.
        EXPECT_EQ(IntOf(u"DelMark(T, " + n + u")"), r);
        model.erase(r);
        break;
      case 3:
        EXPECT_EQ(IntOf(u"IsMark(T, " + n + u")"), model.count(r) ? 1 : 0);
        break;
      case 4:
        // Clears in about one of 48 steps, rarely enough for the marks to build up again.
        if (random() % 8 == 0) {
          EXPECT_EQ(IntOf(u"DelMarks(T)"), 1);
          model.clear();
        }
        break;
      default: {
        // Sorted by K: the marks come back in key order.
        EXPECT_EQ(IntOf(u"SortMark(T, 'K')"), 1);
        // Without this, entries from an earlier and longer list could remain in the array.
        ArrayOf(out).Clear();
        EXPECT_EQ(IntOf(u"GetMarks(T, out)"), 0);
        std::vector<int32_t> order;
        for (int64_t i = 0; i < int64_t(model.size()); ++i) order.push_back(int32_t(ArrayOf(out).GetElementNumber(i)));
        // As many entries are read as the model has, so equal sets also mean that no mark came
        // twice.
        EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()), model);
        for (size_t i = 1; i < order.size(); ++i) {
          TBmxVariant a, b;
          // Record numbers start at 1 and the vector at 0, hence the minus one.
          T->GetField(T->Records[size_t(order[i - 1] - 1)], 1, a);
          T->GetField(T->Records[size_t(order[i] - 1)], 1, b);
          EXPECT_LE(BmxVariantGetInt64(a), BmxVariantGetInt64(b));
        }
        break;
      }
    }
    // Compared after each step and with ASSERT, so the run stops at the step that first went
    // wrong.
    ASSERT_EQ(IntOf(u"NMarks(T)"), int64_t(model.size()));
    ASSERT_EQ(Marks(), model);
  }
}

TEST_F(RecordWords, MarkWordsOutsideExecutingModeChangeNothing) {
  // Outside executing mode the record argument comes back as it is, here 7, and not the 0 or 1 of
  // a real test.
  EXPECT_EQ(IntOf(u"IsMark(T, 7)", 3, false), 7);
  EXPECT_EQ(IntOf(u"SetMark(T, 7)", 3, false), 7);
  EXPECT_EQ(IntOf(u"NMarks(T)", 3, false), 0);
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(IntOf(u"SetMark(T, 7)"), 7);
  EXPECT_EQ(IntOf(u"SetMark(T, 7)"), 7);  // not twice
  EXPECT_EQ(IntOf(u"NMarks(T)"), 1);
}

// Walks the array until the first 0. Record 1 is unmarked and gets marked, 3 was marked and
// becomes -1, 7 gets marked, and the 0 ends the list, so 9 is neither marked nor changed. Mark 5
// is not in the array and is dropped.
TEST_F(RecordWords, NotMarksKeepsTheUnmarkedEntriesAndFlagsTheOthers) {
  const uint16_t a = Array("a", bvkInteger, 4);
  const int64_t values[] = {1, 3, 7, 0, 9};
  for (int64_t i = 0; i < 5; ++i) ArrayOf(a).SetElementNumber(i, values[i]);
  IntOf(u"SetMark(T, 3)");
  IntOf(u"SetMark(T, 5)");
  EXPECT_EQ(IntOf(u"NotMarks(T, a)"), 0);
  EXPECT_EQ(Marks(), (std::set<int32_t>{1, 7}));
  std::vector<int64_t> after;
  for (int64_t i = 0; i < 5; ++i) after.push_back(ArrayOf(a).GetElementNumber(i));
  EXPECT_EQ(after, (std::vector<int64_t>{1, -1, 7, 0, 9}));
}

TEST_F(RecordWords, PutAndAndMarksThroughArrays) {
  const uint16_t a = Array("a", bvkInteger, 2), r = Array("r", bvkReal, 1), bits = Array("bits", 10, 15);
  Array("words", bvkString, 2);
  S.Vars().NewVariable("plain", false, bvkInteger);
  ArrayOf(a).SetElementNumber(0, 2);
  ArrayOf(a).SetElementNumber(1, 4);
  ArrayOf(r).SetElementNumber(0, 9);
  IntOf(u"SetMark(T, 1)");
  EXPECT_EQ(IntOf(u"PutMarks(T, a)"), 0);
  EXPECT_EQ(IntOf(u"PutMarks(T, r)"), 0);
  EXPECT_EQ(Marks(), (std::set<int32_t>{1, 2, 4, 9}));  // added to what was there
  EXPECT_EQ(IntOf(u"AndMarks(T, a)"), 0);
  // AndMarks keeps the marks that are also in the array: of 1, 2, 4 and 9 that leaves 2 and 4.
  EXPECT_EQ(Marks(), (std::set<int32_t>{2, 4}));
  // A bit array replaces the marks.
  EXPECT_EQ(IntOf(u"SetMark(T, 11)"), 11);
  ArrayOf(bits).Clear();
  TBmxBookmarkList set(0);
  set.Append(5);
  set.Append(6);
  ArrayOf(bits).SetBookmarkList(set);
  EXPECT_EQ(IntOf(u"PutMarks(T, bits)"), 0);
  EXPECT_EQ(Marks(), (std::set<int32_t>{5, 6}));
  // Statuses, not errors.
  EXPECT_EQ(IntOf(u"PutMarks(T, words)"), 44);
  EXPECT_EQ(S.Solver().ErrorText, u"String -> Integer/Real/" + platform::AnsiToWide(brenmox::GetTypeName(10)));
  EXPECT_EQ(IntOf(u"PutMarks(T, plain)"), 51);
  // A plain variable gives 51 with PutMarks but 0 with AndMarks, and the marks stay as they were
  // in both cases.
  EXPECT_EQ(IntOf(u"AndMarks(T, plain)"), 0);
  EXPECT_EQ(Marks(), (std::set<int32_t>{5, 6}));
}

TEST_F(RecordWords, MovesProbeAndWalk) {
  TTestAccessor& a = S.Accessor(1);
  a.GotoRecord(5);
  EXPECT_EQ(IntOf(u"FirstRec(T)"), 1);
  EXPECT_EQ(IntOf(u"LastRec(T)"), 12);
  EXPECT_EQ(IntOf(u"NextRec(T)"), 6);
  EXPECT_EQ(IntOf(u"PrevRec(T)"), 4);
  // The four words above report where a move would lead and then go back, so the accessor is still
  // on record 5 and its stack of saved positions is empty.
  EXPECT_EQ(a.GetRecordNo(), 5);
  EXPECT_EQ(a.PushDepth(), 0);
  EXPECT_EQ(IntOf(u"FileSize(T)"), 12);
  EXPECT_EQ(IntOf(u"RecNo(T)"), 5);
  // MoveEnd stops behind the last record, which is why ReadPrev then lands on 12 and not on 11.
  // MoveBegin is the same in front of record 1.
  EXPECT_EQ(IntOf(u"MoveEnd(T)"), 0);
  EXPECT_EQ(IntOf(u"ReadPrev(T)"), 1);
  EXPECT_EQ(a.GetRecordNo(), 12);
  // ReadPrev and ReadNext really move, and their value is 1 or 0 for success, not a record number.
  EXPECT_EQ(IntOf(u"ReadNext(T)"), 0);
  EXPECT_EQ(IntOf(u"MoveBegin(T)"), 0);
  EXPECT_EQ(IntOf(u"ReadNext(T)"), 1);
  EXPECT_EQ(a.GetRecordNo(), 1);
  EXPECT_EQ(IntOf(u"MaxLabel(T)"), 2);
  EXPECT_EQ(IntOf(u"LabelNo(T, 'Name')"), 2);
  TBmxVariant v;
  EXPECT_EQ(Run(u"GetField(T, 2)", v), 0);
  EXPECT_EQ(v.Text, u"n1");
  // T has two columns, so column 3 is error 14; a table number that does not exist is error 58.
  EXPECT_EQ(ErrorOf(u"GetField(T, 3)"), 14);
  EXPECT_EQ(ErrorOf(u"FileSize(300)"), 58);
  // An empty table.
  S.AddTable("E", 5, {{"K", bctLongInt}});
  EXPECT_EQ(IntOf(u"FirstRec(E)"), 0);
}

TEST_F(RecordWords, ReadingWritingAndDeletingRecords) {
  TTestAccessor& a = S.Accessor(1);
  EXPECT_EQ(IntOf(u"ReadRec(T, 3)"), 3);
  EXPECT_EQ(ErrorOf(u"ReadRec(T, -1)"), 49);
  EXPECT_EQ(ErrorOf(u"ReadRec(T, 13)"), 49);
  // The refused numbers -1 and 13 have not moved the accessor from record 3.
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(IntOf(u"ReadRec(T, 0)"), 0);  // an empty buffer
  // Write over record 2, then append.
  EXPECT_EQ(IntOf(u"ReadRec(T, 2)"), 2);
  // Changes the accessor's buffer; the table gets the text with the WriteRec that follows.
  EXPECT_EQ(ErrorOf(u"SetField(T, 2, 'changed')"), 0);
  EXPECT_EQ(IntOf(u"WriteRec(T, 2)"), 2);
  // A number beyond the end appends, and the value is the new record's own number, 13 and not 99.
  // The buffer still holds the changed record 2, so the copy has the same Name.
  EXPECT_EQ(IntOf(u"WriteRec(T, 99)"), 13);
  EXPECT_EQ(T->GetRecordCount(), 13);
  TBmxVariant v;
  T->GetField(T->Records[12], 2, v);
  EXPECT_EQ(v.Text, u"changed");
  // A failing write is reported, not passed over.
  a.WriteFailure = -2;
  EXPECT_EQ(ErrorOf(u"WriteRec(T, 2)"), 9999);
  EXPECT_EQ(T->GetRecordCount(), 13);

  // Deleting needs the right to.
  T->SetRights(0);
  EXPECT_EQ(ErrorOf(u"DelRec(T, 3)"), 160);
  EXPECT_EQ(T->GetRecordCount(), 13);
  T->SetRights(0xFFFF);
  // The table has 13 records at this point, so 14 is the first number refused.
  EXPECT_EQ(ErrorOf(u"DelRec(T, 14)"), 49);
  EXPECT_EQ(IntOf(u"DelRec(T, 3)"), 3);
  EXPECT_EQ(T->GetRecordCount(), 12);
  a.WriteFailure = -2;
  EXPECT_EQ(ErrorOf(u"DelRec(T, 3)"), 2);
  EXPECT_EQ(T->GetRecordCount(), 12);
}

TEST_F(RecordWords, EditingStatesOfNewModifyAndPost) {
  TTestAccessor& a = S.Accessor(1);
  TBmxVariant v;
  // Posting needs a record being appended or edited; in browse state it is error 181.
  EXPECT_EQ(ErrorOf(u"PostRec(T)"), 181);
  EXPECT_EQ(Run(u"NewRec(T)", v), 0);
  EXPECT_EQ(a.GetEditState(), tesAppend);
  // ModifyRec while appending drops the new record first.
  a.GotoRecord(4);
  EXPECT_EQ(Run(u"ModifyRec(T)", v), 0);
  EXPECT_EQ(a.GetEditState(), tesEdit);
  EXPECT_EQ(ErrorOf(u"SetField(T, 2, 'x')"), 0);
  // The value is the number of the record written. The count stays at 12 because the record begun
  // by NewRec never reached the table.
  EXPECT_EQ(IntOf(u"PostRec(T)"), 4);
  EXPECT_EQ(a.GetEditState(), tesBrowse);
  EXPECT_EQ(T->GetRecordCount(), 12);
  // In front of the first record there is nothing to modify, hence error 182.
  a.ToBoT();
  EXPECT_EQ(ErrorOf(u"ModifyRec(T)"), 182);
  // A failed post leaves the record in edit mode and the table as it was.
  a.GotoRecord(4);
  EXPECT_EQ(Run(u"ModifyRec(T)", v), 0);
  a.WriteFailure = -2;
  EXPECT_EQ(ErrorOf(u"PostRec(T)"), 2);
  EXPECT_EQ(a.GetEditState(), tesEdit);
  // Outside executing mode nothing happens.
  EXPECT_EQ(Run(u"DelRec(T, 1)", v, 3, false), 0);
  EXPECT_EQ(T->GetRecordCount(), 12);
}

TEST_F(RecordWords, AccessOrdersNamesAndRanges) {
  TTestAccessor& a = S.Accessor(1);
  TBmxVariant v;
  // Negative numbers name the two orders that are no index, by record number and by marks; a
  // number without an index gives an empty name.
  EXPECT_EQ(Run(u"IndName(T, -1) + '/' + IndName(T, -2) + '/' + IndName(T, 7)", v), 0);
  EXPECT_EQ(v.Text, u"Nummer/Markierung/");
  const int16_t byName = T->AddIndex("ByName", "Name", false, 0, nullptr);
  ASSERT_GE(byName, 0);
  // The index number is taken from AddIndex and put into the expressions, so the test does not
  // depend on which number it is.
  const std::u16string number = platform::AnsiToWide(std::to_string(byName));
  EXPECT_EQ(Run(u"IndName(T, " + number + u")", v), 0);
  EXPECT_EQ(v.Text, u"ByName");
  EXPECT_EQ(IntOf(u"Access(T, 'byname')"), byName);
  EXPECT_EQ(a.GetAccessType(), IndexZgr);
  EXPECT_EQ(IntOf(u"IndNo(T)"), byName);
  // A key range: the names that begin with "n1" (n1, n10, n11, n12).
  EXPECT_EQ(IntOf(u"SetFilter(T, 'n1')"), 0);
  std::vector<int32_t> walked;
  // First and Next return 0 as long as they find a record; any other value ends the walk.
  for (int16_t r = a.First(); r == 0; r = a.Next()) walked.push_back(a.GetRecordNo());
  EXPECT_EQ(walked, (std::vector<int32_t>{1, 10, 11, 12}));
  // With two values the range runs from the first to the second, both included.
  EXPECT_EQ(IntOf(u"SetFilter(T, 'n2', 'n4')"), 0);
  walked.clear();
  for (int16_t r = a.First(); r == 0; r = a.Next()) walked.push_back(a.GetRecordNo());
  EXPECT_EQ(walked, (std::vector<int32_t>{2, 3, 4}));
  // Access clears the range; an unknown name keeps the order.
  EXPECT_EQ(IntOf(u"Access(T, 'ByName')"), byName);
  EXPECT_FALSE(a.HasRange());
  EXPECT_EQ(Run(u"Access(T, 'NoSuchIndex')", v), 6);
  EXPECT_EQ(a.GetAccessType(), IndexZgr);
  // Record-number order and mark order both return -1, so the access type has to be checked to
  // tell them apart.
  EXPECT_EQ(IntOf(u"Access(T, 'MARKIERUNG')"), -1);
  EXPECT_EQ(a.GetAccessType(), MarkZgr);
  EXPECT_EQ(IntOf(u"Access(T, 'Nummer')"), -1);
  EXPECT_EQ(a.GetAccessType(), NummerZgr);
  // In record-number order SetFilter does nothing.
  EXPECT_EQ(IntOf(u"SetFilter(T, 'n1')"), 0);
  EXPECT_FALSE(a.HasRange());
  // Rebuilding an index keeps what it finds.
  EXPECT_EQ(IntOf(u"RegenInd(T, " + number + u")"), 0);
  EXPECT_EQ(IntOf(u"Access(T, 'ByName')"), byName);
  EXPECT_EQ(IntOf(u"SetFilter(T, 'n1')"), 0);
  walked.clear();
  for (int16_t r = a.First(); r == 0; r = a.Next()) walked.push_back(a.GetRecordNo());
  EXPECT_EQ(walked.size(), 4u);
  // Words for engine tables do nothing on other relations.
  EXPECT_EQ(IntOf(u"RegenAll(T)"), 0);
  EXPECT_EQ(IntOf(u"SetAuto(T, 500)"), 0);
}

TEST_F(RecordWords, FindingDescribingLockingAndCopyingRecords) {
  TTestAccessor& a = S.Accessor(1);
  ASSERT_GE(T->AddIndex("ByName", "Name", false, 0, nullptr), 0);
  a.GotoRecord(7);
  EXPECT_EQ(IntOf(u"FindRec(T, 'n3', 'ByName')"), 3);
  // Keys compare as text, so "n30" comes after "n3" and before "n4", which is record 4. The extra
  // argument 1 in the next call asks for an exact match, which does not exist, and gives 0.
  EXPECT_EQ(IntOf(u"FindRec(T, 'n30', 'byname')"), 4);  // the first key at or after it
  EXPECT_EQ(IntOf(u"FindRec(T, 'n30', 'ByName', 1)"), 0);
  EXPECT_EQ(ErrorOf(u"FindRec(T, 'n3', 'Nothing')"), 6);
  // FindRec reports a record number without going there: the accessor is still on 7.
  EXPECT_EQ(a.GetRecordNo(), 7);

  TBmxVariant v;
  EXPECT_EQ(Run(u"Label(T, 2) + '/' + Label(T, 1, 1)", v), 0);
  EXPECT_EQ(v.Text, u"Name/K");
  struct TType {
    const char16_t* Text;
    const char16_t* Type;
  };
  // The third argument 2 adds the declared width to the string column, here 20; the integer column
  // shows its letter alone.
  for (const TType& t : {TType{u"GetType(T, 1)", u"G"}, TType{u"GetType(T, 2)", u"S"}, TType{u"GetType(T, 2, 2)", u"S 20"},
                         TType{u"GetType(T, 1, 5)", u"G"}}) {
    EXPECT_EQ(Run(t.Text, v), 0);
    EXPECT_EQ(v.Text, t.Type) << platform::WideToAnsi(t.Text);
  }

  EXPECT_EQ(IntOf(u"Lock(T)"), 1);
  EXPECT_EQ(T->ReadLocks, 1);
  EXPECT_EQ(IntOf(u"Unlock(T)"), 1);
  EXPECT_EQ(T->ReadLocks, 0);
  EXPECT_EQ(IntOf(u"Unlock(T)"), 1);  // nothing held
  // The second argument 1 selects the write lock, which is counted apart from the read lock and
  // must be released with the same argument.
  EXPECT_EQ(IntOf(u"Lock(T, 1)"), 1);
  EXPECT_EQ(T->WriteLocks, 1);
  EXPECT_EQ(IntOf(u"Unlock(T, 1)"), 1);
  EXPECT_EQ(T->WriteLocks, 0);
  T->LockFailure = -8;
  // A refused lock comes back as the value 0 and not as an error, so an expression has to look at
  // the result.
  EXPECT_EQ(IntOf(u"Lock(T)"), 0);
  T->LockFailure = 0;
  EXPECT_EQ(T->ReadLocks, 0);
  EXPECT_EQ(IntOf(u"Lock(T)", 3, false), 1);  // outside executing mode nothing is locked
  EXPECT_EQ(T->ReadLocks, 0);

  // A record through a Real array and back.
  const uint16_t buffer = Array("buffer", bvkReal, 10);
  Array("wrong", bvkInteger, 10);
  a.GotoRecord(2);
  EXPECT_EQ(IntOf(u"GetRec(T, buffer)"), 0);
  a.GotoRecord(9);
  EXPECT_EQ(IntOf(u"PutRec(T, buffer)"), 0);
  // Records[1] is record 2. PutRec filled the buffer from the array while the accessor stood on
  // record 9, so the contents come from the array and not from the current record.
  EXPECT_EQ(a.Buffer(), T->Records[1]);
  EXPECT_EQ(IntOf(u"GetRec(T, wrong)"), 44);
  (void)buffer;
  EXPECT_EQ(ErrorOf(u"DatToDbf(T, 'x.dbf')"), 187);
  // Words whose services have not reached this layer are refused, not
  // passed over as done.
  // The classic full-text builds need FIELDS(...) as their columns and a
  // relation table, which no test table is.
  EXPECT_EQ(ErrorOf(u"ScanRecs(T, T, T, 'Name')"), 14);
  EXPECT_EQ(ErrorOf(u"ScanRecs(T, T, T, Fields(Name))"), 58);
  // Edit locks and full-text results come through the accessor: the test
  // table grants every lock and its accessor holds no full-text result.
  EXPECT_EQ(IntOf(u"EditOn(T)"), 1);
  EXPECT_EQ(IntOf(u"Contains(T, 'word')"), 0);
}

TEST_F(RecordWords, TransactionsPrimaryTablesAndNewTablesGoToTheSession) {
  EXPECT_EQ(IntOf(u"TransOn(T)"), 0);
  EXPECT_TRUE(S.InTransaction);
  // A second TransOn while one is open gives -20 as its value; the open transaction goes on and is
  // committed below.
  EXPECT_EQ(IntOf(u"TransOn(T)"), -20);
  EXPECT_EQ(IntOf(u"TransOff(T)"), 0);
  EXPECT_EQ(IntOf(u"TransOn(T)"), 0);
  EXPECT_EQ(IntOf(u"RollBack(T)"), 0);
  EXPECT_EQ(S.Commits, 1);
  EXPECT_EQ(S.Rollbacks, 1);
  EXPECT_EQ(IntOf(u"TransOn(T)", 3, false), 0);  // outside executing mode nothing starts
  EXPECT_FALSE(S.InTransaction);

  S.AddTable("U", 5, {{"X", bctLongInt}});
  TTestContext context;
  context.Add(&S.Accessor(1));
  context.Add(&S.Accessor(2));
  // The context is a local object, so the previous one is put back before the test ends; otherwise
  // the solver would keep a pointer to an object that is gone.
  TBmxEvalContext* previous = S.Solver().SetEvalContext(&context);
  EXPECT_EQ(IntOf(u"PrimFile(U)"), 2);
  EXPECT_EQ(context.Primary, 2);
  S.Solver().SetEvalContext(previous);

  EXPECT_EQ(IntOf(u"NewTable(T, 'Copy')"), 0);
  // The request reaches the session as the source table's number and the new name.
  EXPECT_EQ(S.Cloned, std::vector<std::string>{"1:Copy"});
}

// CheckIndexAccess takes a compiled condition, returns 1 when a single index can settle it and
// leaves the range on that index, where GetRangeIndexNo reads which one was chosen.
TEST_F(RecordWords, CheckIndexAccessFindsAnIndexThatDecidesTheCondition) {
  const int16_t byK = T->AddIndex("ByK", "K", false, 0, nullptr);
  const int16_t byName = T->AddIndex("ByName", "Name", false, 0, nullptr);
  ASSERT_GE(byK, 0);
  ASSERT_GE(byName, 0);
  TTestAccessor& a = S.Accessor(1);
  a.GotoRecord(1);  // K = 5, Name = n1
  std::string code;
  ASSERT_EQ(S.Compile(u"Name = 'zz'", code, 1), 0);
  EXPECT_EQ(S.Solver().CheckIndexAccess(1, code), 1);
  EXPECT_EQ(a.GetRangeIndexNo(), byName);
  // The column may stand inside a calculation: K + 1 = 3 still leads to the index on K.
  ASSERT_EQ(S.Compile(u"K + 1 = 3", code, 1), 0);
  EXPECT_EQ(S.Solver().CheckIndexAccess(1, code), 1);
  EXPECT_EQ(a.GetRangeIndexNo(), byK);
  // Either side of the OR needs the other index.
  ASSERT_EQ(S.Compile(u"K = 3 or Name = 'x'", code, 1), 0);
  EXPECT_EQ(S.Solver().CheckIndexAccess(1, code), 0);
  // With no index usable the accessor is in record-number order, not on one of the two indexes.
  EXPECT_EQ(a.GetAccessType(), NummerZgr);
}

}  // namespace
}  // namespace brenmox::testing
