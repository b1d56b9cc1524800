// Deleting a set of records at once leaves the files, the index entries,
// the redo log and the listeners' news that deleting them one by one from
// the highest down leaves; what it cannot do at once it leaves untouched
// to the deletes one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// 1 Id (record id), 2 Code (unique index), 3 Name (index of few names),
// 4 Amount (descending index).
const std::vector<TTableColumn> kColumns = {{"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Amount", 16}};

// What a table's files hold, as far as deleting decides it.
struct TSnapshot {
  std::string Data;
  std::string RedoLog;
  std::vector<std::vector<std::string>> Keys;  // per index, every key in order
  std::vector<int32_t> Counts;                 // per index, its key count
  std::vector<bool> Unique;                    // per index, its uniqueness flag
  std::vector<std::string> Findings;
  std::vector<std::string> Events;
};

class TNewsListener : public IRelationListener {
public:
  std::string GetTag() override { return "news"; }
  void RowDeleted(int32_t recordNo, int32_t movedRecordNo) override {
    Events.push_back("deleted " + std::to_string(recordNo) + "/" + std::to_string(movedRecordNo));
  }
  void RowModified(int32_t) override {}
  void RelationChanged() override {}
  void RelationEmptied() override {}
  void CanDeleteIndex(uint8_t, bool&) override {}
  void IndexDeleted(uint8_t) override {}
  bool IsEditingRecord(int32_t recordNo) override { return recordNo == Editing; }
  std::vector<std::string> Events;
  int32_t Editing = 0;
};

// Two tables made alike, one for the set and one for the deletes one by
// one.
class TTwoTables {
public:
  // One side: a session over its own directory, so that both sides' files
  // carry the same names.
  struct TSide {
    TSide(TMrvMemoryFileSystem& fs, const std::string& dir, int16_t number) : Session(fs, dir, number) {}
    TEngineSession Session;
    TBmxTable* Table = nullptr;
    TNewsListener Listener;
  };

  TTwoTables() {
    static int counter = 0;
    const std::string base = "\\del" + std::to_string(++counter);
    for (int side = 0; side < 2; ++side) {
      const std::string dir = base + (side == 0 ? "set" : "one") + "\\";
      Fs.ForcePath(dir);
      Sides[side] = std::make_unique<TSide>(Fs, dir, int16_t(side + 1));
    }
  }
  ~TTwoTables() {
    for (auto& side : Sides)
      if (side->Table) {
        side->Table->RemoveAccessor(&side->Listener);
        side->Session.Close(side->Table);
      }
  }

  // Records 1..rows: codes unique and out of order, names "n0" to "n4".
  void Make(TSide& side, int32_t rows) {
    ASSERT_EQ(side.Session.Create("t", 5, kColumns), 0);
    TBmxTable* t = side.Session.Open("t", kExclusive);
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 0);
    ASSERT_GT(t->CreateIndex("ByName", "Name", false, 0, nullptr), 0);
    ASSERT_GT(t->CreateIndex("ByAmountDown", "-Amount", false, 0, nullptr), 0);
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    for (int32_t i = 1; i <= rows; ++i) {
      ASSERT_EQ(t->InitRecord(record), 0);
      t->SetInt32(record, 2, false, (i * 37) % 1009);
      t->SetAnsiString(record, 3, false, "n" + std::to_string(i * 13 % 5));
      t->SetInt32(record, 4, false, i);
      ASSERT_EQ(t->AppendRecord(record, nullptr), std::min(i, 32767));
    }
    ASSERT_EQ(t->Flush(false), 0);
    t->AddAccessor(&side.Listener);
    side.Table = t;
  }

  // Records 1..rows at `level`: codes as Make gives them, names of a few
  // characters that often share their start or differ in case alone, with
  // carets, underscores and characters from 127 on, every thirteenth a
  // null; indexes on the name ascending and descending, and on name and
  // code.
  void MakeTexts(TSide& side, int16_t level, int32_t rows) {
    ASSERT_EQ(side.Session.Create("t", level, {{"Code", 16}, {"Name", 1, 20}}), 0);
    TBmxTable* t = side.Session.Open("t", kExclusive);
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->CreateIndex("ByName", "Name", false, 0, nullptr), 0);
    ASSERT_GE(t->CreateIndex("ByNameDown", "-Name", false, 0, nullptr), 0);
    ASSERT_GE(t->CreateIndex("ByNameCode", "Name,Code", true, 0, nullptr), 0);
    const char alphabet[] = {'a', 'A', 'b', 'B', '^', '_', char(0xC4), 'z'};
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    uint32_t x = 5;
    for (int32_t i = 1; i <= rows; ++i) {
      ASSERT_EQ(t->InitRecord(record), 0);
      t->SetInt32(record, 1, false, (i * 37) % 1009);
      std::string name;
      x = x * 1103515245u + 12345u;
      for (uint32_t n = (x >> 16) % 6, y = x; n > 0; --n, y /= 8) name += alphabet[y % 8];
      t->SetAnsiString(record, 2, i % 13 == 0, i % 13 == 0 ? "" : name);
      ASSERT_EQ(t->AppendRecord(record, nullptr), i);
    }
    ASSERT_EQ(t->Flush(false), 0);
    t->AddAccessor(&side.Listener);
    side.Table = t;
  }

  // Records 1..rows at `level` with whole numbers of every size an index
  // item takes: small (negative too) and byte values, many of them equal,
  // codes of which every eleventh is a null, and amounts rising with the
  // record; indexes on each, two of them descending.
  void MakeNumbers(TSide& side, int16_t level, int32_t rows) {
    ASSERT_EQ(side.Session.Create("t", level, {{"Small", 2}, {"Tiny", 4}, {"Code", 16}, {"Amount", 16}}), 0);
    TBmxTable* t = side.Session.Open("t", kExclusive);
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->CreateIndex("BySmall", "Small", false, 0, nullptr), 0);
    ASSERT_GE(t->CreateIndex("ByTinyDown", "-Tiny", false, 0, nullptr), 0);
    ASSERT_GE(t->CreateIndex("ByCode", "Code", false, 0, nullptr), 0);
    ASSERT_GE(t->CreateIndex("ByAmountDown", "-Amount", false, 0, nullptr), 0);
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    for (int32_t i = 1; i <= rows; ++i) {
      ASSERT_EQ(t->InitRecord(record), 0);
      t->SetInt16(record, 1, false, int16_t((i * 37) % 1009 - 500));
      t->SetUInt8(record, 2, false, uint8_t(i % 7 * 30));
      t->SetInt32(record, 3, i % 11 == 0, i % 11 == 0 ? 0 : (i * 53) % 2003 - 1000);
      t->SetInt32(record, 4, false, i);
      ASSERT_EQ(t->AppendRecord(record, nullptr), std::min(i, 32767));
    }
    ASSERT_EQ(t->Flush(false), 0);
    t->AddAccessor(&side.Listener);
    side.Table = t;
  }

  // The set inside a statement that holds no images of its rows, whose
  // journal takes it back: the keys are made again from the records read
  // as they are needed. `part`: the keys an index takes at once (0: all).
  // Answers what the statement answered; `steps` the steps it wrote.
  static int16_t DeleteHoldingNoImages(TBmxTable& t, const std::vector<int32_t>& numbers, int32_t part,
                                       int32_t& steps) {
    t.SetEarlyWriteBound(64 * 1024);
    t.SetEarlyReleaseOdds(0);
    t.SetDeleteSetHeldBytes(0);
    t.SetDeleteSetPart(part);
    if (!t.BeginStatementChanges()) return -1;
    int16_t result = t.WaitWrite();
    if (result == 0) result = t.DeleteRecordSet(numbers);
    steps = t.GetEarlyWriteSteps();
    const int16_t ended = t.EndStatementChanges(true);
    if (const int16_t write = t.EndWrite(); result == 0) result = write;
    return result < 0 ? result : ended;
  }

  std::string FileBytes(const std::string& name) {
    const int32_t h = Fs.OpenFile(name, fmOpenRead | fmShareDenyNone);
    if (h < 0) return "(none)";
    std::string bytes(std::size_t(Fs.GetFileSize(h)), '\0');
    Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs.CloseFile(h);
    return bytes;
  }

  // The data file but for the definition block, which holds a check
  // string of its own in every table made.
  std::string DataBytes(TBmxTable& t, const std::string& file) {
    const std::string bytes = FileBytes(file);
    const auto start = std::size_t(t.GetDataFile()->GetDataStart());
    return bytes.substr(0, kDefinitionBlock) + "|" + (start < bytes.size() ? bytes.substr(start) : std::string());
  }
  static constexpr std::size_t kDefinitionBlock = 4529;

  TSnapshot Snap(TSide& side) {
    TBmxTable& t = *side.Table;
    TSnapshot s;
    EXPECT_EQ(t.Flush(false), 0);
    s.Data = DataBytes(t, side.Session.FileNameOf("t"));
    s.RedoLog = FileBytes(side.Session.Directory + "t.tra");
    for (int16_t n = t.GetFirstIndexNo(); n <= t.GetLastIndexNo(); ++n) {
      if (!t.CheckIndexOpen(uint8_t(n), true)) continue;
      TBmxIndexFile& index = *t.GetIndexFile(uint8_t(n));
      std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
      std::vector<std::string>& keys = s.Keys.emplace_back();
      for (int16_t r = t.FindFirstIndexInfo(uint8_t(n), key.data()); r == 0;
           r = t.FindNextIndexInfo(uint8_t(n), key.data()))
        keys.emplace_back(key.begin(), key.end());
      s.Counts.push_back(index.GetItemCount());
      s.Unique.push_back(index.GetIsUnique());
    }
    t.Check([&](uint8_t, std::string_view name, uint8_t severity, std::string_view text) {
      s.Findings.push_back(std::to_string(severity) + " " + std::string(name) + ": " + std::string(text));
    });
    s.Events = side.Listener.Events;
    return s;
  }

  static void ExpectSame(const TSnapshot& set, const TSnapshot& one, const std::string& what) {
    EXPECT_TRUE(set.Data == one.Data) << what << ": data file";
    EXPECT_TRUE(set.RedoLog == one.RedoLog) << what << ": redo log";
    EXPECT_EQ(set.Keys, one.Keys) << what;
    EXPECT_EQ(set.Counts, one.Counts) << what;
    EXPECT_EQ(set.Unique, one.Unique) << what;
    EXPECT_EQ(set.Findings, one.Findings) << what;
    EXPECT_TRUE(set.Findings.empty()) << what << ": " << (set.Findings.empty() ? "" : set.Findings.front());
    EXPECT_EQ(set.Events, one.Events) << what;
  }

  // The deletes one by one, from the highest number down: 0 or the first
  // failure.
  static int16_t DeleteOneByOne(TBmxTable& t, std::vector<int32_t> numbers) {
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    std::sort(numbers.rbegin(), numbers.rend());
    for (const int32_t n : numbers)
      if (const int16_t r = t.DeleteRecord(record, n); r < 0) return r;
    return 0;
  }

  TMrvMemoryFileSystem Fs;
  std::unique_ptr<TSide> Sides[2];
};

std::vector<int32_t> Range(int32_t from, int32_t to, int32_t step = 1) {
  std::vector<int32_t> numbers;
  for (int32_t n = from; n <= to; n += step) numbers.push_back(n);
  return numbers;
}

std::vector<int32_t> Scattered(int32_t rows, int32_t count) {
  std::vector<int32_t> numbers;
  uint32_t x = 11;
  while (int32_t(numbers.size()) < count) {
    x = x * 1103515245u + 12345u;
    const int32_t n = int32_t((x >> 8) % uint32_t(rows)) + 1;
    if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The records whose codes lie from `low` to `high`: a run of neighbouring
// keys in the code index, scattered over the records.
std::vector<int32_t> ByCode(int32_t rows, int32_t low, int32_t high) {
  std::vector<int32_t> numbers;
  for (int32_t i = 1; i <= rows; ++i)
    if ((i * 37) % 1009 >= low && (i * 37) % 1009 <= high) numbers.push_back(i);
  return numbers;
}

struct TCase {
  const char* What;
  int32_t Rows;
  std::vector<int32_t> Numbers;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"the first rows", 40, {1, 2, 3}},
      {"the last rows (nothing moves)", 40, {37, 38, 39, 40}},
      {"every other row", 40, Range(1, 40, 2)},
      {"every row", 40, Range(1, 40)},
      {"a record moved twice", 10, {1, 9}},
      {"rows at the end and below", 40, {2, 5, 36, 38, 40}},
      {"a tenth, scattered, with equal names", 600, Scattered(600, 60)},
      {"most rows, scattered", 300, Scattered(300, 250)},
      // Indexes of a few hundred keys a leaf: runs of keys across leaf
      // boundaries, runs that empty leaves, equal names over many leaves,
      // amounts in descending order.
      {"a run of records across leaves", 1000, Range(150, 700)},
      {"a run of codes that empties leaves", 1000, ByCode(1000, 100, 800)},
      {"every third row of many", 1000, Range(1, 1000, 3)},
      {"every row of many", 1000, Range(1, 1000)},
      {"a tenth of many, scattered", 1000, Scattered(1000, 100)},
  };
  return cases;
}

TEST(DeleteSetTest, LeavesWhatTheDeletesOneByOneLeave) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    TTwoTables fresh;
    for (auto& side : fresh.Sides) ASSERT_NO_FATAL_FAILURE(fresh.Make(*side, c.Rows));
    EXPECT_EQ(fresh.Sides[0]->Table->DeleteRecordSet(c.Numbers), 0);
    EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
    EXPECT_EQ(fresh.Sides[0]->Table->GetRecordCount(), c.Rows - int32_t(c.Numbers.size()));
    TTwoTables::ExpectSame(fresh.Snap(*fresh.Sides[0]), fresh.Snap(*fresh.Sides[1]), c.What);
  }
}

// The deletes one by one compare the texts of a text index in their
// searches themselves where the characters decide: names that part at a
// caret, at a character from 127 on or in case alone, nulls and equal
// names must leave the keys the set leaves, at every level's key layout,
// and every key where the table's check looks for it.
TEST(DeleteSetTest, TextIndexesOfEveryKindLeaveWhatTheSetLeaves) {
  for (const int16_t level : {3, 5}) {
    for (const TCase& c : Cases()) {
      if (c.Rows < 300) continue;
      const std::string what = std::string(c.What) + ", level " + std::to_string(level);
      SCOPED_TRACE(what);
      TTwoTables fresh;
      for (auto& side : fresh.Sides) ASSERT_NO_FATAL_FAILURE(fresh.MakeTexts(*side, level, c.Rows));
      EXPECT_EQ(fresh.Sides[0]->Table->DeleteRecordSet(c.Numbers), 0);
      EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
      EXPECT_EQ(fresh.Sides[1]->Table->GetRecordCount(), c.Rows - int32_t(c.Numbers.size()));
      const TSnapshot set = fresh.Snap(*fresh.Sides[0]);
      const TSnapshot one = fresh.Snap(*fresh.Sides[1]);
      EXPECT_EQ(set.Keys, one.Keys);
      EXPECT_EQ(set.Counts, one.Counts);
      EXPECT_EQ(set.Findings, one.Findings);
      EXPECT_TRUE(one.Findings.empty()) << (one.Findings.empty() ? "" : one.Findings.front());
      EXPECT_EQ(set.Events, one.Events);
    }
  }
}

// Held no images of its rows, a set makes each index's keys from the
// records as it needs them, and an index of whole numbers takes them in
// order from one word a key: equal values, values of every size and sign,
// nulls at a level that orders them first and one that orders them by
// their flag, descending items, more keys than go to an index at once,
// and keys in parts all leave what the deletes one by one leave.
TEST(DeleteSetTest, HoldingNoImagesLeavesWhatTheDeletesOneByOneLeave) {
  std::vector<TCase> cases;
  for (const TCase& c : Cases())
    if (c.Rows >= 300) cases.push_back(c);
  cases.push_back({"more keys than an index takes at once", 4400, Range(101, 4300)});
  for (const int16_t level : {3, 5}) {
    for (const TCase& c : cases) {
      for (const int32_t part : {0, 37}) {
        if ((c.Rows > 1000 || level < 4) && part != 0) continue;
        if (c.Rows > 1000 && level < 4) continue;
        const std::string what = std::string(c.What) + ", level " + std::to_string(level) + ", part " +
                                 std::to_string(part);
        SCOPED_TRACE(what);
        TTwoTables fresh;
        for (auto& side : fresh.Sides) ASSERT_NO_FATAL_FAILURE(fresh.MakeNumbers(*side, level, c.Rows));
        int32_t steps = 0;
        EXPECT_EQ(TTwoTables::DeleteHoldingNoImages(*fresh.Sides[0]->Table, c.Numbers, part, steps), 0);
        // Holding no images, the set wrote a step at the latest before
        // the data file.
        EXPECT_GT(steps, 0);
        EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
        EXPECT_EQ(fresh.Sides[0]->Table->GetRecordCount(), c.Rows - int32_t(c.Numbers.size()));
        TTwoTables::ExpectSame(fresh.Snap(*fresh.Sides[0]), fresh.Snap(*fresh.Sides[1]), what);
      }
    }
  }
}

// Inside a transaction the redo log gets the entries of the deletes one
// by one, in their order, and the rollback takes them all back.
TEST(DeleteSetTest, InATransactionLogsTheSameEntriesAndRollsBack) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    TTwoTables fresh;
    for (auto& side : fresh.Sides) ASSERT_NO_FATAL_FAILURE(fresh.Make(*side, c.Rows));
    const TSnapshot before = fresh.Snap(*fresh.Sides[1]);
    for (auto& side : fresh.Sides) side->Session.Services->SetIsolationLevel(tilReadCommited);
    EXPECT_EQ(fresh.Sides[0]->Table->DeleteRecordSet(c.Numbers), 0);
    EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
    TTwoTables::ExpectSame(fresh.Snap(*fresh.Sides[0]), fresh.Snap(*fresh.Sides[1]), std::string(c.What) + ", logged");
    for (auto& side : fresh.Sides) {
      EXPECT_EQ(side->Table->UndoModifications(), 0);
      side->Session.Services->SetIsolationLevel(tilNone);
      side->Listener.Events.clear();
    }
    const TSnapshot set = fresh.Snap(*fresh.Sides[0]);
    TTwoTables::ExpectSame(set, fresh.Snap(*fresh.Sides[1]), std::string(c.What) + ", rolled back");
    EXPECT_EQ(set.Keys, before.Keys);
    EXPECT_EQ(set.Counts, before.Counts);
  }
}

// A statement of a transaction that deleted a set and failed goes back to
// its mark: the table is as before it, and deletes after that (a set and
// a single record) log the same entries as the deletes one by one, which
// the rollback takes back.
TEST(DeleteSetTest, InATransactionASetTakenBackToAMarkLeavesTheTableAsBefore) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    TTwoTables fresh;
    for (auto& side : fresh.Sides) ASSERT_NO_FATAL_FAILURE(fresh.Make(*side, c.Rows));
    const TSnapshot before = fresh.Snap(*fresh.Sides[1]);
    for (auto& side : fresh.Sides) side->Session.Services->SetIsolationLevel(tilReadCommited);
    TBmxTable::TChangeMark marks[2];
    for (int s = 0; s < 2; ++s) marks[s] = fresh.Sides[s]->Table->MarkChanges();
    EXPECT_EQ(fresh.Sides[0]->Table->DeleteRecordSet(c.Numbers), 0);
    EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(fresh.Sides[s]->Table->UndoChangesSince(marks[s]), 1);
      fresh.Sides[s]->Listener.Events.clear();
    }
    const TSnapshot back = fresh.Snap(*fresh.Sides[0]);
    TTwoTables::ExpectSame(back, fresh.Snap(*fresh.Sides[1]), std::string(c.What) + ", back to the mark");
    EXPECT_EQ(back.Keys, before.Keys);
    EXPECT_EQ(back.Counts, before.Counts);
    EXPECT_EQ(back.Data, before.Data);
    EXPECT_EQ(fresh.Sides[0]->Table->DeleteRecordSet(c.Numbers), 0);
    EXPECT_EQ(TTwoTables::DeleteOneByOne(*fresh.Sides[1]->Table, c.Numbers), 0);
    if (c.Rows > int32_t(c.Numbers.size()))
      for (auto& side : fresh.Sides) EXPECT_EQ(TTwoTables::DeleteOneByOne(*side->Table, {1}), 0);
    TTwoTables::ExpectSame(fresh.Snap(*fresh.Sides[0]), fresh.Snap(*fresh.Sides[1]), std::string(c.What) + ", logged");
    for (auto& side : fresh.Sides) {
      EXPECT_EQ(side->Table->UndoModifications(), 0);
      side->Session.Services->SetIsolationLevel(tilNone);
      side->Listener.Events.clear();
    }
    const TSnapshot set = fresh.Snap(*fresh.Sides[0]);
    TTwoTables::ExpectSame(set, fresh.Snap(*fresh.Sides[1]), std::string(c.What) + ", rolled back");
    EXPECT_EQ(set.Keys, before.Keys);
    EXPECT_EQ(set.Data, before.Data);
  }
}

// What the set cannot decide or finish at once it leaves as it found it,
// for the deletes one by one, which then meet the refusal or failure where
// they always did.
TEST(DeleteSetTest, LeavesToTheDeletesOneByOneWhatItCannotDoAtOnce) {
  struct TRefusal {
    const char* What;
    std::vector<int32_t> Numbers;
    int32_t Editing;  // a record another accessor edits
    bool BreakLastIndex;
    int16_t OneByOne;  // what the deletes one by one then answer
  };
  const TRefusal refusals[] = {
      {"a single record", {7}, 0, false, 0},
      {"a number twice", {3, 3}, 0, false, 0},
      {"a number beyond the table", {3, 41}, 0, false, -19},
      {"a record edited elsewhere", {3, 12, 30}, 12, false, -105},
      {"a key that cannot be deleted, after an index that lost its keys", {3, 12, 30}, 0, true, -5},
  };
  for (const TRefusal& c : refusals) {
    SCOPED_TRACE(c.What);
    TTwoTables fresh;
    for (auto& side : fresh.Sides) {
      ASSERT_NO_FATAL_FAILURE(fresh.Make(*side, 40));
      if (c.BreakLastIndex) {
        // The index that comes last loses its root's item count: every
        // operation on it fails, after the indexes before it did theirs.
        TBmxTable*& t = side->Table;
        const uint8_t last = uint8_t(t->GetLastIndexNo());
        ASSERT_TRUE(t->CheckIndexOpen(last, true));
        const std::string file = t->GetIndexFile(last)->GetIndexFileName();
        const int32_t page = t->GetIndexFile(last)->GetBTree().GetPageSize();
        t->RemoveAccessor(&side->Listener);
        side->Session.Close(t);
        const int32_t h = fresh.Fs.OpenFile(file, fmOpenReadWrite | fmShareDenyNone);
        ASSERT_GE(h, 0);
        fresh.Fs.FileWrite(h, page + 4, "\xFF\x7F", 2);
        fresh.Fs.CloseFile(h);
        t = side->Session.Open("t", kExclusive);
        ASSERT_NE(t, nullptr);
        t->AddAccessor(&side->Listener);
      }
      side->Listener.Editing = c.Editing;
    }
    TBmxTable& set = *fresh.Sides[0]->Table;
    std::vector<std::vector<std::string>> keysBefore;
    const std::string dataBefore = fresh.DataBytes(set, fresh.Sides[0]->Session.FileNameOf("t"));
    EXPECT_EQ(set.DeleteRecordSet(c.Numbers), TBmxRelation::kDeleteRowByRow);
    EXPECT_EQ(set.GetRecordCount(), 40);
    EXPECT_TRUE(fresh.Sides[0]->Listener.Events.empty());
    EXPECT_EQ(set.Flush(false), 0);
    EXPECT_TRUE(fresh.DataBytes(set, fresh.Sides[0]->Session.FileNameOf("t")) == dataBefore);
    for (auto& side : fresh.Sides) {
      EXPECT_EQ(TTwoTables::DeleteOneByOne(*side->Table, c.Numbers), c.OneByOne);
      side->Session.Services->ClearLastError();
    }
    const TSnapshot a = fresh.Snap(*fresh.Sides[0]);
    const TSnapshot b = fresh.Snap(*fresh.Sides[1]);
    EXPECT_TRUE(a.Data == b.Data);
    EXPECT_EQ(a.Keys, b.Keys);
    EXPECT_EQ(a.Counts, b.Counts);
    EXPECT_EQ(a.Events, b.Events);
  }
}

}  // namespace
}  // namespace brenmox
