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

class RecordWords : public ::testing::Test {
protected:
  RecordWords() {
    T = &S.AddTable("T", 5, {{"K", bctLongInt}, {"Name", bctString, 20}});
    for (int32_t i = 1; i <= 12; ++i) {
      std::vector<uint8_t> record = T->NewRecord();
      SetColumn(*T, record, 1, Int((i * 5) % 13));
      SetColumn(*T, record, 2, Text(platform::AnsiToWide("n" + std::to_string(i))));
      T->Add(record);
    }
    S.Accessor(1).First();
  }
  ~RecordWords() override { EXPECT_EQ(S.Solver().Values.GetCount(), 0); }

  int16_t Run(std::u16string_view text, TBmxVariant& value, uint8_t mode = 3, bool executing = true) {
    std::string code;
    const int16_t r = S.Compile(text, code, 1);
    EXPECT_EQ(r, 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return S.Eval(code, value, mode, executing);
  }
  int64_t IntOf(std::u16string_view text, uint8_t mode = 3, bool executing = true) {
    TBmxVariant v;
    EXPECT_EQ(Run(text, v, mode, executing), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return BmxVariantGetInt64(v);
  }
  int16_t ErrorOf(std::u16string_view text) {
    TBmxVariant v;
    return Run(text, v);
  }
  uint16_t Array(const char* name, int16_t kind, int32_t upper) {
    bmxvars::TBmxArrayDef line;
    line.Dimensions = 1;
    line.Bounds[0] = upper;
    const int32_t n = S.Vars().NewArrayVariable(name, false, line, kind);
    EXPECT_GT(n, 0);
    return uint16_t(n);
  }
  bmxvars::TBmxArrayVariable& ArrayOf(uint16_t n) {
    return dynamic_cast<bmxvars::TBmxArrayVariable&>(*S.Vars().GetVariable(n));
  }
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
  std::mt19937 random(23);
  std::set<int32_t> model;
  const uint16_t out = Array("out", bvkInteger, 20);
  for (int32_t step = 0; step < 300; ++step) {
    const int32_t r = int32_t(random() % 13);  // 0 marks nothing
    const std::u16string n = platform::AnsiToWide(std::to_string(r));
    switch (random() % 6) {
      case 0:
      case 1:
        EXPECT_EQ(IntOf(u"SetMark(T, " + n + u")"), r);
        if (r > 0) model.insert(r);
        break;
      case 2:
        EXPECT_EQ(IntOf(u"DelMark(T, " + n + u")"), r);
        model.erase(r);
        break;
      case 3:
        EXPECT_EQ(IntOf(u"IsMark(T, " + n + u")"), model.count(r) ? 1 : 0);
        break;
      case 4:
        if (random() % 8 == 0) {
          EXPECT_EQ(IntOf(u"DelMarks(T)"), 1);
          model.clear();
        }
        break;
      default: {
        // Sorted by K: the marks come back in key order.
        EXPECT_EQ(IntOf(u"SortMark(T, 'K')"), 1);
        ArrayOf(out).Clear();
        EXPECT_EQ(IntOf(u"GetMarks(T, out)"), 0);
        std::vector<int32_t> order;
        for (int64_t i = 0; i < int64_t(model.size()); ++i) order.push_back(int32_t(ArrayOf(out).GetElementNumber(i)));
        EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()), model);
        for (size_t i = 1; i < order.size(); ++i) {
          TBmxVariant a, b;
          T->GetField(T->Records[size_t(order[i - 1] - 1)], 1, a);
          T->GetField(T->Records[size_t(order[i] - 1)], 1, b);
          EXPECT_LE(BmxVariantGetInt64(a), BmxVariantGetInt64(b));
        }
        break;
      }
    }
    ASSERT_EQ(IntOf(u"NMarks(T)"), int64_t(model.size()));
    ASSERT_EQ(Marks(), model);
  }
}

TEST_F(RecordWords, MarkWordsOutsideExecutingModeChangeNothing) {
  EXPECT_EQ(IntOf(u"IsMark(T, 7)", 3, false), 7);
  EXPECT_EQ(IntOf(u"SetMark(T, 7)", 3, false), 7);
  EXPECT_EQ(IntOf(u"NMarks(T)", 3, false), 0);
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(IntOf(u"SetMark(T, 7)"), 7);
  EXPECT_EQ(IntOf(u"SetMark(T, 7)"), 7);  // not twice
  EXPECT_EQ(IntOf(u"NMarks(T)"), 1);
}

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
  EXPECT_EQ(a.GetRecordNo(), 5);
  EXPECT_EQ(a.PushDepth(), 0);
  EXPECT_EQ(IntOf(u"FileSize(T)"), 12);
  EXPECT_EQ(IntOf(u"RecNo(T)"), 5);
  EXPECT_EQ(IntOf(u"MoveEnd(T)"), 0);
  EXPECT_EQ(IntOf(u"ReadPrev(T)"), 1);
  EXPECT_EQ(a.GetRecordNo(), 12);
  EXPECT_EQ(IntOf(u"ReadNext(T)"), 0);
  EXPECT_EQ(IntOf(u"MoveBegin(T)"), 0);
  EXPECT_EQ(IntOf(u"ReadNext(T)"), 1);
  EXPECT_EQ(a.GetRecordNo(), 1);
  EXPECT_EQ(IntOf(u"MaxLabel(T)"), 2);
  EXPECT_EQ(IntOf(u"LabelNo(T, 'Name')"), 2);
  TBmxVariant v;
  EXPECT_EQ(Run(u"GetField(T, 2)", v), 0);
  EXPECT_EQ(v.Text, u"n1");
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
  EXPECT_EQ(a.GetRecordNo(), 3);
  EXPECT_EQ(IntOf(u"ReadRec(T, 0)"), 0);  // an empty buffer
  // Write over record 2, then append.
  EXPECT_EQ(IntOf(u"ReadRec(T, 2)"), 2);
  EXPECT_EQ(ErrorOf(u"SetField(T, 2, 'changed')"), 0);
  EXPECT_EQ(IntOf(u"WriteRec(T, 2)"), 2);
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
  EXPECT_EQ(ErrorOf(u"PostRec(T)"), 181);
  EXPECT_EQ(Run(u"NewRec(T)", v), 0);
  EXPECT_EQ(a.GetEditState(), tesAppend);
  // ModifyRec while appending drops the new record first.
  a.GotoRecord(4);
  EXPECT_EQ(Run(u"ModifyRec(T)", v), 0);
  EXPECT_EQ(a.GetEditState(), tesEdit);
  EXPECT_EQ(ErrorOf(u"SetField(T, 2, 'x')"), 0);
  EXPECT_EQ(IntOf(u"PostRec(T)"), 4);
  EXPECT_EQ(a.GetEditState(), tesBrowse);
  EXPECT_EQ(T->GetRecordCount(), 12);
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

}  // namespace
}  // namespace brenmox::testing
