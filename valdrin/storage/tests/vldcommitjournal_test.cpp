// Commits cut short: the database file and its journal after a process
// killed at each change of a commit in turn, a write cut half-way, a write
// that fails while the process goes on, and a power loss when commits are
// flushed. Afterwards a new opening must find the last complete commit
// whole: no needs-repair state, every row and BLOB as the model of that
// batch says, the index and the record-page index sound, and new commits
// working. Also journals that are damaged, cut short, spent or of another
// file (never played back), and files that need repair (read, but not
// written).

#include "valdrin/storage/vldcommitjournal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldcrashtable.h"
#include "valdrin/storage/tests/vldfilecutgate.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;
using testing::CrashModel;
using testing::CrashOp;
using testing::CrashTable;
using testing::FileCutGate;

constexpr uint16_t kPageSize = 512;
constexpr uint32_t kSeed = 1512;
constexpr int32_t kRows = 30;

template <class F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written under a new inode: cutting a file in place makes some file
// systems write out what it held, which is slow.
void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::error_code ignored;
  std::filesystem::remove(name, ignored);
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A database holding batch 1, and the batches that follow it.
struct History {
  ScratchDir Dir;
  std::string Base = Dir / "base.vdb";
  std::vector<uint8_t> BaseBytes;
  std::vector<CrashModel> Models;             // Models[b]: after batch b
  std::vector<std::vector<CrashOp>> Batches;  // Batches[b]: batch b

  History() {
    CrashTable::Create(Base, kPageSize);
    int32_t D = 0;
    {
      CrashTable table(Base, 32);
      D = table.D();
    }
    Models.emplace_back();
    Batches.emplace_back();
    for (int32_t batch = 1; batch <= 3; ++batch) {
      CrashModel model = Models.back();
      Batches.push_back(testing::MakeCrashBatch(model, batch, kSeed, batch == 1 ? kRows : 8, kRows, D));
      Models.push_back(model);
    }
    // The batch that is cut inserts, rewrites and deletes, and gives pages
    // of a large BLOB back.
    std::set<int> kinds;
    bool releasesLargeBlob = false;
    for (const CrashOp& op : Batches[2]) {
      kinds.insert(op.What);
      if (op.What != CrashOp::Insert) releasesLargeBlob |= Models[1].at(op.Key).PhotoSize > D;
    }
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_TRUE(releasesLargeBlob);
    {
      CrashTable table(Base, 32);
      for (const CrashOp& op : Batches[1]) table.Apply(op);
      table.Commit(1, false);
      EXPECT_EQ(table.Verify(Models[1]), "");
      // No free page left at the end: the next batch grows the file.
      table.GetPages().TruncateDatabase();
    }
    BaseBytes = ReadAll(Base);
  }
};

History& SharedHistory() {
  static History history;
  return history;
}

// Opens the file as a new process would and checks it holds a whole batch
// (one of those allowed); with GoOn it then commits the next batch over it
// and checks that too.
void ExpectWholeBatch(const std::string& name, const History& h, std::initializer_list<int32_t> allowed,
                      bool GoOn, const std::string& what) {
  SCOPED_TRACE(what);
  CrashTable table(name, 32);
  EXPECT_FALSE(table.OpenedNeedingRepair());
  const int32_t batch = table.Batch();
  ASSERT_TRUE(std::find(allowed.begin(), allowed.end(), batch) != allowed.end()) << "batch " << batch;
  ASSERT_EQ(table.Verify(h.Models[batch]), "");
  EXPECT_EQ(ReadAll(table.GetPages().GetJournalFileName()).size(), 0u) << "the journal is spent";
  if (!GoOn) return;
  for (const CrashOp& op : h.Batches[batch + 1]) table.Apply(op);
  table.Commit(batch + 1, false);
  EXPECT_EQ(table.Verify(h.Models[batch + 1]), "");
}

// --- every change of a commit cut in turn ----------------------------------------------------------

struct CutCase {
  const char* What;
  FileCutGate::Mode How;
  bool Flush;
  // After the cut the power goes, and the disk keeps only some of each
  // file's changes since its last flush.
  bool PowerLoss;
  // Only the commit's own changes are cut (else the batch's allocations
  // too, which are changes between commits).
  bool CommitOnly;
};

// What the disk may have kept of a file's unflushed changes when the power
// went: none, all, only the newest, all but the newest, every other one.
using KeepRule = std::function<bool(size_t Index, size_t Count)>;
const std::vector<std::pair<const char*, KeepRule>>& KeepRules() {
  static const std::vector<std::pair<const char*, KeepRule>> rules = {
      {"none", [](size_t, size_t) { return false; }},
      {"all", [](size_t, size_t) { return true; }},
      {"newest", [](size_t i, size_t n) { return i + 1 == n; }},
      {"all but the newest", [](size_t i, size_t n) { return i + 1 < n; }},
      {"odd", [](size_t i, size_t) { return i % 2 == 1; }},
      {"even", [](size_t i, size_t) { return i % 2 == 0; }},
  };
  return rules;
}

// The rules for the database file and the journal played after each cut.
const std::vector<std::pair<int, int>> kLossCombinations = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {2, 2}, {3, 1}, {4, 5}, {5, 4}};

// Batch 2 goes into a copy of the file holding batch 1; its n-th change is
// cut, for n = 1, 2, ... until the batch goes through uncut.
void CutEveryChange(const CutCase& c) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "cut.vdb";
  int64_t points = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << c.What << ", change " << n);
    WriteAll(name, h.BaseBytes);
    std::filesystem::remove(name + ".journal");
    FileCutGate gate;
    gate.CutAt = n;
    gate.How = c.How;
    gate.RecordForPowerLoss = c.PowerLoss;
    bool committed = false;
    std::string journalName;
    {
      CrashTable table(name, 32, &gate);
      journalName = table.GetPages().GetJournalFileName();
      gate.Counting = !c.CommitOnly;
      try {
        for (const CrashOp& op : h.Batches[2]) table.Apply(op);
        gate.Counting = true;
        table.Commit(2, c.Flush);
        committed = true;
      } catch (const EVldException& e) {
        // A write cut half-way fails with the code of that write.
        ASSERT_TRUE(gate.Cut) << e.what();
      }
      if (c.How == FileCutGate::FailOnce && gate.Cut && !committed) {
        // The failed commit put the file back and kept the transaction:
        // committed again, it goes through. (A failure after the commit was
        // complete, while the journal was emptied, is not the commit's.)
        ASSERT_FALSE(table.GetPages().GetNeedsRepair());
        table.Commit(2, c.Flush);
        EXPECT_EQ(table.Verify(h.Models[2]), "");
      }
    }
    if (!gate.Cut) {
      EXPECT_TRUE(committed);
      break;
    }
    ++points;
    // New commits over the file are tried after every few cuts.
    const bool goOn = n % 5 == 1;
    if (!c.PowerLoss) {
      ExpectWholeBatch(name, h, c.How == FileCutGate::FailOnce ? std::initializer_list<int32_t>{2}
                                                                : std::initializer_list<int32_t>{1, 2},
                       goOn, c.What);
    } else {
      const std::vector<uint8_t> cutFile = ReadAll(name), cutJournal = ReadAll(journalName);
      const bool journalExists = std::filesystem::exists(journalName);
      // Rules that keep the same changes give the same disk: played once.
      std::set<std::vector<bool>> played;
      for (const auto& [onFile, onJournal] : kLossCombinations) {
        std::vector<bool> kept;
        for (const auto& [file, rule] : {std::pair{name, onFile}, std::pair{journalName, onJournal}}) {
          const size_t count = gate.UnflushedCount(file);
          for (size_t i = 0; i < count; ++i) kept.push_back(KeepRules()[rule].second(i, count));
          kept.push_back(false);  // between the two files
        }
        if (!played.insert(kept).second) continue;
        const std::string what = std::string(c.What) + "; kept of the database file: " + KeepRules()[onFile].first +
                                 ", of the journal: " + KeepRules()[onJournal].first;
        WriteAll(name, cutFile);
        std::filesystem::remove(journalName);
        if (journalExists) WriteAll(journalName, cutJournal);
        gate.PowerLoss([&, onFile = onFile, onJournal = onJournal](const std::string& file, size_t i, size_t count) {
          return KeepRules()[file == journalName ? onJournal : onFile].second(i, count);
        });
        ExpectWholeBatch(name, h, {1, 2}, goOn && onFile == 0, what);
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(points, 10) << "the commit wrote pages, the journal and the header";
}

class CommitCutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CommitCutShort, LeavesTheLastCompleteCommitWhole) { CutEveryChange(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Changes, CommitCutShort,
    ::testing::Values(CutCase{"killed", FileCutGate::Stop, false, false, false},
                      CutCase{"killed in the middle of a write", FileCutGate::Tear, false, false, true},
                      CutCase{"a write failing once", FileCutGate::FailOnce, false, false, true},
                      CutCase{"killed, flushing", FileCutGate::Stop, true, false, true},
                      CutCase{"power lost, flushing", FileCutGate::Stop, true, true, true}),
    [](const auto& info) {
      std::string name = info.param.What;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A writer whose disk stops, round after round, at another change of its
// transaction (the file growing for its pages, the maps, the commit) never
// leaves more than a commit's worth of pages behind: the file opened again
// holds batch 1, and its size stays near what one complete commit of the
// batch needs.
TEST(VldCommitJournal, WritersStoppedAgainAndAgainDoNotGrowTheFile) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "again.vdb";
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(name + ".journal");
  int64_t committedSize = 0;
  {
    CrashTable table(name, 4);
    for (const CrashOp& op : h.Batches[2]) table.Apply(op);
    table.Commit(2, false);
  }
  committedSize = static_cast<int64_t>(std::filesystem::file_size(name));
  WriteAll(name, h.BaseBytes);
  int64_t largest = 0;
  for (int32_t round = 0; round < 60; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    FileCutGate gate;
    gate.Counting = true;
    gate.How = FileCutGate::Stop;
    gate.CutAt = 1 + round % 20;
    {
      CrashTable table(name, 4, &gate);
      try {
        for (const CrashOp& op : h.Batches[2]) table.Apply(op);
        table.Commit(2, false);
      } catch (const EVldException&) {
        ASSERT_TRUE(gate.Cut);
      }
    }
    CrashTable table(name, 4);
    ASSERT_FALSE(table.OpenedNeedingRepair());
    if (table.Batch() == 2) {
      ASSERT_EQ(table.Verify(h.Models[2]), "");
      continue;
    }
    ASSERT_EQ(table.Batch(), 1);
    ASSERT_EQ(table.Verify(h.Models[1]), "");
    largest = std::max<int64_t>(largest, static_cast<int64_t>(std::filesystem::file_size(name)));
  }
  EXPECT_LE(largest, committedSize + 16 * int64_t{kPageSize});
}

// A writer whose disk stops at each change of its commit in turn, round
// after round over the same file: the file opened again holds batch 1 (or
// batch 2, when the cut fell after the commit was complete), and the pages
// the dead writer's transaction took, which its list hands to the commit,
// go back whether the commit was undone or never wrote a thing: the file
// never outgrows what one complete commit of the batch needs. Those of a
// commit that completed stay: the next batch over it comes through whole.
TEST(VldCommitJournal, WritersStoppedInsideTheirCommitDoNotGrowTheFile) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "incommit.vdb";
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(name + ".journal");
  int32_t committedPages = 0;
  {
    CrashTable table(name, 4);
    for (const CrashOp& op : h.Batches[2]) table.Apply(op);
    table.Commit(2, false);
    committedPages = table.GetPages().GetPageCount();
  }
  const auto committedSize = static_cast<int64_t>(std::filesystem::file_size(name));
  WriteAll(name, h.BaseBytes);
  int32_t largest = 0, undone = 0;
  int64_t largestSize = 0;
  for (int64_t cutAt = 1;; ++cutAt) {
    SCOPED_TRACE(::testing::Message() << "cut at change " << cutAt << " of the commit");
    FileCutGate gate;
    gate.Counting = false;
    gate.How = FileCutGate::Stop;
    gate.CutAt = cutAt;
    {
      CrashTable table(name, 4, &gate);
      for (const CrashOp& op : h.Batches[2]) table.Apply(op);
      gate.Counting = true;
      try {
        table.Commit(2, false);
      } catch (const EVldException&) {
        ASSERT_TRUE(gate.Cut);
      }
    }
    if (!gate.Cut) break;
    const bool journalLeft = std::filesystem::exists(name + ".journal");
    bool complete = false;
    {
      CrashTable table(name, 4);
      ASSERT_FALSE(table.OpenedNeedingRepair());
      complete = table.Batch() == 2;
      if (complete) {
        ASSERT_EQ(table.Verify(h.Models[2]), "");
        // The complete commit's pages stayed used: new pages of the next
        // batch are others.
        for (const CrashOp& op : h.Batches[3]) table.Apply(op);
        table.Commit(3, false);
        ASSERT_EQ(table.Verify(h.Models[3]), "");
      } else {
        ASSERT_EQ(table.Batch(), 1);
        ASSERT_EQ(table.Verify(h.Models[1]), "");
        undone += journalLeft ? 1 : 0;
        largest = std::max(largest, table.GetPages().GetPageCount());
      }
    }
    if (complete) {
      WriteAll(name, h.BaseBytes);
      std::filesystem::remove(name + ".journal");
    } else {
      largestSize = std::max<int64_t>(largestSize, static_cast<int64_t>(std::filesystem::file_size(name)));
    }
  }
  EXPECT_GT(undone, 5) << "cuts that left a commit to undo";
  EXPECT_LE(largest, committedPages + 8);
  EXPECT_LE(largestSize, committedSize + 16 * int64_t{kPageSize});
}

// The pages a writer took for a transaction it never committed go back to
// the maps when the database is opened after its death, whether its disk
// stopped while it took them (at each change in turn: the file growing,
// the maps, the header, its list of pages) or it died with the whole
// transaction done: the file holds batch 1 every time, and its pages do not
// outgrow what one commit of the batch needs.
TEST(VldCommitJournal, WritersDyingBeforeTheirCommitDoNotGrowTheFile) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "before.vdb";
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(name + ".journal");
  int32_t committedPages = 0;
  {
    CrashTable table(name, 4);
    for (const CrashOp& op : h.Batches[2]) table.Apply(op);
    table.Commit(2, false);
    committedPages = table.GetPages().GetPageCount();
  }
  const auto committedSize = static_cast<int64_t>(std::filesystem::file_size(name));
  WriteAll(name, h.BaseBytes);
  int32_t largest = 0;
  int64_t largestSize = 0;
  int32_t cuts = 0;
  for (int32_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    FileCutGate gate;
    gate.Counting = false;
    gate.How = FileCutGate::Stop;
    gate.CutAt = 1 + round;
    {
      CrashTable table(name, 4, &gate);
      gate.Counting = true;
      try {
        for (const CrashOp& op : h.Batches[2]) table.Apply(op);
      } catch (const EVldException&) {
        ASSERT_TRUE(gate.Cut);
      }
      // Uncut: the process dies with its transaction done, uncommitted.
      cuts += gate.Cut ? 1 : 0;
    }
    CrashTable table(name, 4);
    ASSERT_FALSE(table.OpenedNeedingRepair());
    ASSERT_EQ(table.Batch(), 1);
    ASSERT_EQ(table.Verify(h.Models[1]), "");
    largest = std::max(largest, table.GetPages().GetPageCount());
    // Beyond the pages counted, the file keeps at most one growth step a
    // writer made before it died.
    largestSize = std::max<int64_t>(largestSize, static_cast<int64_t>(std::filesystem::file_size(name)));
  }
  EXPECT_GT(cuts, 5);
  EXPECT_LE(largest, committedPages + 8);
  EXPECT_LE(largestSize, committedSize + 16 * int64_t{kPageSize});
  // And the file still takes the batch whole.
  CrashTable table(name, 4);
  for (const CrashOp& op : h.Batches[2]) table.Apply(op);
  table.Commit(2, false);
  CrashTable again(name, 4);
  EXPECT_EQ(again.Verify(h.Models[2]), "");
}

// The pages of the maps marked used, map pages aside.
std::set<int32_t> UsedPages(TVldDiskPageManager& pages) {
  std::set<int32_t> used;
  TVldDiskFreeSpace& maps = *pages.GetFreeSpaceManager();
  const int32_t count = pages.GetPageCount();
  for (int32_t pageNo = 0; pageNo < count; ++pageNo)
    if (!maps.IsPagePfsOrEam(pageNo) && maps.IsPageMarkedUsed(pageNo)) used.insert(pageNo);
  return used;
}

// Stops the disk at the database file's n-th write; the list of taken
// pages beside it is written on.
struct DatabaseWriteStop : FileCutGate {
  std::string Name;
  int32_t StopAt = 0;
  int32_t Writes = 0;
  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                    const void* Data) override {
    if (!Dead && File.GetFileName() == Name && Change == TVldFileChange::Write && ++Writes == StopAt) {
      Cut = Dead = true;
      throw EVldException(CutCode, "the disk is gone");
    }
    return FileCutGate::BeforeChange(File, Change, Position, Count, Data);
  }
};

// A writer lists the pages of each run it takes before it marks them in
// the maps. One that dies in between leaves a list naming pages still
// free beside the pages of its earlier runs, which it marked: the opener
// gives all of those back, and leaves the free ones free. Each case stops
// the maps' write of another run.
TEST(VldCommitJournal, WritersDyingBetweenListingAndMarkingARunGiveItsPagesBack) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "unmarked.vdb";
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(name + ".journal");
  std::set<int32_t> before;
  {
    CrashTable table(name, 4);
    before = UsedPages(table.GetPages());
  }
  for (int32_t stopAt : {1, 2, 3, 4}) {
    SCOPED_TRACE(::testing::Message() << "the database file's write " << stopAt << " stopped");
    WriteAll(name, h.BaseBytes);
    DatabaseWriteStop gate;
    gate.Name = name;
    gate.StopAt = stopAt;
    {
      CrashTable table(name, 4, &gate);
      gate.Name = table.GetPages().GetDatabaseFile().GetFileName();
      try {
        for (const CrashOp& op : h.Batches[2]) table.Apply(op);
      } catch (const EVldException&) {
      }
      ASSERT_TRUE(gate.Cut);
    }
    CrashTable table(name, 4);
    ASSERT_FALSE(table.OpenedNeedingRepair());
    ASSERT_EQ(table.Batch(), 1);
    EXPECT_EQ(UsedPages(table.GetPages()), before);
    ASSERT_EQ(table.Verify(h.Models[1]), "");
  }
}

// Stops the disk at the n-th change of a kind to the files it picks (with
// Once, fails that change alone).
struct ChangeStop : FileCutGate {
  std::function<bool(const std::string& FileName, TVldFileChange Change)> Picks;
  int32_t StopAt = 0;
  int32_t Picked = 0;
  bool Once = false;
  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                    const void* Data) override {
    if (!Dead && Picks(File.GetFileName(), Change) && ++Picked == StopAt) {
      Cut = true;
      Dead = !Once;
      throw EVldException(CutCode, "the disk is gone");
    }
    return FileCutGate::BeforeChange(File, Change, Position, Count, Data);
  }
};

// An opener that takes a dead writer's list over and dies while it gives
// the pages back, at each of its changes in turn (its own list naming the
// pages, the dead list deleted, its list naming them given back, the
// maps), or that cannot delete the dead list and lives on: the next opener
// gives every one of them back, and no list stays.
TEST(VldCommitJournal, OpenersDyingWhileTheyGiveADeadWritersPagesBackLeaveThemToTheNext) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "takeover.vdb";
  const std::string listPrefix = "takeover.vdb.taken-";
  const auto isList = [&](const std::string& file) {
    return std::filesystem::path(file).filename().string().rfind(listPrefix, 0) == 0;
  };
  const auto lists = [&] {
    int32_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(name).parent_path())) count += isList(entry.path()) ? 1 : 0;
    return count;
  };
  struct Case {
    const char* What;
    bool OnList;  // else the database file
    TVldFileChange Change;
    int32_t StopAt;
    bool Once = false;
  };
  const Case cases[] = {
      {"its own list naming the pages", true, TVldFileChange::Write, 2},
      {"the dead list deleted", true, TVldFileChange::Delete, 1},
      {"the dead list's deletion failing alone", true, TVldFileChange::Delete, 1, true},
      {"its list naming them given back", true, TVldFileChange::Write, 3},
      {"the maps", false, TVldFileChange::Write, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteAll(name, h.BaseBytes);
    std::filesystem::remove(name + ".journal");
    std::set<int32_t> before;
    {
      CrashTable table(name, 4);
      before = UsedPages(table.GetPages());
    }
    {
      // Dies with its transaction done, uncommitted.
      CrashTable writer(name, 4);
      for (const CrashOp& op : h.Batches[2]) writer.Apply(op);
    }
    ASSERT_EQ(lists(), 1);
    ChangeStop gate;
    gate.Picks = [&](const std::string& file, TVldFileChange change) {
      return change == c.Change && (c.OnList ? isList(file) : file.find(".taken-") == std::string::npos &&
                                                                  file.find(".journal") == std::string::npos);
    };
    gate.StopAt = c.StopAt;
    gate.Once = c.Once;
    {
      CrashTable opener(name, 4, &gate);
      ASSERT_TRUE(gate.Cut);
      // A list kept gives nothing back while it is left.
      if (c.Once) EXPECT_GT(UsedPages(opener.GetPages()).size(), before.size());
    }
    // The opener that lived on struck them off its own list: the list
    // left, which another opener may take over meanwhile, alone names them.
    if (c.Once) EXPECT_EQ(lists(), 1);
    CrashTable table(name, 4);
    ASSERT_FALSE(table.OpenedNeedingRepair());
    ASSERT_EQ(table.Batch(), 1);
    EXPECT_EQ(UsedPages(table.GetPages()), before);
    ASSERT_EQ(table.Verify(h.Models[1]), "");
    table.GetPages().CloseDatabase();
    EXPECT_EQ(lists(), 0);
  }
}

// An opener that finds the list of a writer that died while another writer
// lives gives back none of the living writer's pages: the opener's new
// pages are others, and the living writer's commit comes through whole.
TEST(VldCommitJournal, OpenersNeverGiveBackTheTakenPagesOfALivingWriter) {
  const History& h = SharedHistory();
  const std::string name = h.Dir / "living.vdb";
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(name + ".journal");
  CrashTable living(name, 4);
  for (const CrashOp& op : h.Batches[2]) living.Apply(op);
  std::set<int32_t> held;
  {
    const TVldSessionPageInfo* info = living.GetPages().GetSessionInfo(CrashTable::Session);
    ASSERT_NE(info, nullptr);
    held.insert(info->AddedPages.begin(), info->AddedPages.end());
    for (const auto* list : {&info->ReservedPages, &info->RunPages})
      for (const auto& page : *list) held.insert(page->PageNo);
  }
  ASSERT_GT(held.size(), 10u);
  for (int64_t cutAt : {3, 6, 9}) {
    SCOPED_TRACE(::testing::Message() << "dying at change " << cutAt);
    {
      FileCutGate gate;
      gate.Counting = false;
      gate.How = FileCutGate::Stop;
      gate.CutAt = cutAt;
      CrashTable dying(name, 4, &gate);
      gate.Counting = true;
      try {
        for (const CrashOp& op : h.Batches[2]) dying.Apply(op);
      } catch (const EVldException&) {
      }
      ASSERT_TRUE(gate.Cut);
    }
    CrashTable opener(name, 4);
    for (int32_t i = 0; i < 64; ++i) {
      TVldPage* page = opener.GetPages().AddPage(CrashTable::Session, dptTableRecord);
      EXPECT_EQ(held.count(page->PageNo), 0u) << "page " << page->PageNo << " is the living writer's";
      std::memset(page->GetPageData(), 0x5A, opener.GetPages().GetPageDataSize());
      opener.GetPages().PutPage(page);
    }
    opener.GetPages().ApplyChanges(CrashTable::Session, false);
  }
  living.Commit(2, false);
  CrashTable check(name, 32);
  EXPECT_EQ(check.Batch(), 2);
  EXPECT_EQ(check.Verify(h.Models[2]), "");
}

// --- the file growing past a map page, and its tail given back -----------------------------------

// Pages of 64 bytes: a PFS map page covers 192 pages, so a few hundred pages
// reach the second one. Page 2 holds the number of the last batch; every
// other page its own number and the batch that wrote it.
constexpr uint16_t kSmallPage = 64;
constexpr int32_t kTagPage = 2;

struct PageFile {
  std::map<int32_t, int32_t> Pages;  // page -> batch that wrote it
  int32_t Batch = 0;
};

void PutText(TVldPage* page, int32_t a, int32_t b) {
  StoreInt32LE(page->GetPageData(), a);
  StoreInt32LE(page->GetPageData() + 4, b);
  page->IsDirty = true;
}

// Adds Count pages and drops the pages Drop, in one commit of batch Batch.
void CommitPageBatch(TVldDiskPageManager& m, PageFile& model, int32_t Batch, int32_t Count,
                     const std::vector<int32_t>& Drop, bool Flush) {
  PageFile next = model;
  for (int32_t i = 0; i < Count; ++i) {
    TVldPage* page = m.AddPage(0, dptTableRecord);
    PutText(page, page->PageNo, Batch);
    next.Pages[page->PageNo] = Batch;
    m.PutPage(page);
  }
  for (int32_t pageNo : Drop) {
    m.RemovePage(0, pageNo);
    next.Pages.erase(pageNo);
  }
  TVldPage* tag = m.GetPage(0, kTagPage, false, dptTableRecord);
  PutText(tag, kTagPage, Batch);
  m.PutPage(tag);
  next.Batch = Batch;
  m.ApplyChanges(0, Flush);
  model = next;
}

// The file read back as one of the models, then grown by Grow more pages.
void ExpectPageFile(const std::string& name, const std::vector<PageFile>& models, int32_t Grow) {
  TVldDiskPageManager m(16);
  bool multiUser = true, needsRepair = true, readOnly = false;
  m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
  EXPECT_FALSE(needsRepair);
  TVldPage* tag = m.GetPage(0, kTagPage, false, dptTableRecord);
  const int32_t batch = LoadInt32LE(tag->GetPageData() + 4);
  m.PutPage(tag);
  const auto model = std::find_if(models.begin(), models.end(), [&](const PageFile& f) { return f.Batch == batch; });
  ASSERT_NE(model, models.end()) << "batch " << batch;
  for (const auto& [pageNo, written] : model->Pages) {
    TVldPage* page = m.GetPage(0, pageNo, false, dptTableRecord);
    EXPECT_EQ(LoadInt32LE(page->GetPageData()), pageNo);
    EXPECT_EQ(LoadInt32LE(page->GetPageData() + 4), written) << pageNo;
    m.PutPage(page);
  }
  // The maps hand out no page that holds something.
  PageFile grown = *model;
  CommitPageBatch(m, grown, batch + 10, Grow, {}, false);
  for (const auto& [pageNo, written] : model->Pages) EXPECT_EQ(grown.Pages.at(pageNo), written) << pageNo;
}

struct PageCase {
  const char* What;
  int32_t Before;              // pages batch 1 leaves
  int32_t Added;               // pages batch 2 adds
  int32_t Dropped;             // of the last pages of batch 1, dropped by batch 2
  bool PowerLoss;
};

TEST(VldCommitJournal, CommitThatGrowsOrCutsTheFileIsWholeWhereverItIsCut) {
  const std::vector<PageCase> cases = {
      {"growing past the second PFS page", 182, 6, 0, false},
      {"growing past the second PFS page, power lost", 182, 6, 0, true},
      {"giving the tail of the file back", 30, 0, 12, false},
      {"giving the tail of the file back, power lost", 30, 0, 12, true},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string name = dir / "pages.vdb", base = dir / "base.vdb";
    std::vector<PageFile> models(1);
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(base, {}, kSmallPage, 8);
      TVldPage* tag = m.AddPage(0, dptTableRecord);
      ASSERT_EQ(tag->PageNo, kTagPage);
      PutText(tag, kTagPage, 0);
      m.PutPage(tag);
      m.ApplyChanges(0);
      models.push_back(models.back());
      CommitPageBatch(m, models.back(), 1, c.Before, {}, true);
      m.TruncateDatabase();
    }
    std::vector<int32_t> drop;
    for (auto it = models.back().Pages.rbegin(); it != models.back().Pages.rend() && drop.size() < size_t(c.Dropped); ++it)
      drop.push_back(it->first);
    const std::vector<uint8_t> baseBytes = ReadAll(base);
    {
      // Batch 2 uncut, for its model: a cut may leave either batch.
      WriteAll(name, baseBytes);
      TVldDiskPageManager m(16);
      bool multiUser = true, needsRepair = false, readOnly = false;
      m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
      models.push_back(models.back());
      CommitPageBatch(m, models.back(), 2, c.Added, drop, c.PowerLoss);
    }
    const std::vector<PageFile> expected = {models[1], models[2]};
    // Growing past the second PFS page reads it; a file that gave its tail
    // back need only hand out a few pages.
    const int32_t grow = c.Added > 0 ? 30 : 4;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      WriteAll(name, baseBytes);
      std::filesystem::remove(TVldCommitJournal::FileNameFor(name));
      FileCutGate gate;
      gate.CutAt = n;
      gate.RecordForPowerLoss = c.PowerLoss;
      std::string journal;
      {
        TVldDiskPageManager m(16);
        m.SetWriteGate(&gate);
        bool multiUser = true, needsRepair = false, readOnly = false;
        m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
        m.SetFlushWrites(c.PowerLoss);
        journal = m.GetJournalFileName();
        PageFile next = models[1];
        try {
          CommitPageBatch(m, next, 2, c.Added, drop, c.PowerLoss);
        } catch (const EVldException& e) {
          ASSERT_TRUE(gate.Cut) << e.what();
        }
        if (!gate.Cut) {
          ASSERT_EQ(next.Pages, models[2].Pages);
          // The tail given back is cut off once the commit is complete.
          if (c.Dropped > 0) {
            EXPECT_LT(ReadAll(name).size(), baseBytes.size() - c.Dropped / 2 * kSmallPage);
          }
          break;
        }
      }
      if (!c.PowerLoss) {
        ExpectPageFile(name, expected, grow);
        continue;
      }
      const std::vector<uint8_t> cutFile = ReadAll(name), cutJournal = ReadAll(journal);
      for (const auto& [onFile, onJournal] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{4, 5}}) {
        SCOPED_TRACE(::testing::Message() << KeepRules()[onFile].first << " / " << KeepRules()[onJournal].first);
        WriteAll(name, cutFile);
        WriteAll(journal, cutJournal);
        gate.PowerLoss([&, onFile = onFile, onJournal = onJournal](const std::string& file, size_t i, size_t count) {
          return KeepRules()[file == journal ? onJournal : onFile].second(i, count);
        });
        ExpectPageFile(name, expected, grow);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The furthest byte a commit writes into the database file, and the
// record count of the last journal header it writes.
class TailWatch : public TVldFileWriteGate {
public:
  explicit TailWatch(std::string database) : Database(std::move(database)) {}
  bool BeforeChange(const TVldDatabaseFile& file, TVldFileChange change, int64_t position, int64_t& count,
                    const void* data) override {
    if (change != TVldFileChange::Write || data == nullptr) return true;
    if (file.GetFileName() == Database)
      End = std::max(End, position + count);
    else if (position == 0 && count >= 48)
      Records = LoadInt32LE(static_cast<const uint8_t*>(data) + 44);
    return true;
  }
  std::string Database;
  int64_t End = 0;
  int32_t Records = -1;
};

// A commit that gives back the pages at the end of the file leaves the ones
// the cut takes away as they were: they are neither marked nor put into
// the journal (a commit undone finds them untouched), and the file reads
// as the commit left it.
// Pages a transaction took and gave back again (a rollback) leave the maps
// at once, and when they are the file's last pages the file is cut, header
// first. Cut short at any change of that, the file opens as committed.
TEST(VldCommitJournal, TailGivenBackByARollbackLeavesAFileThatOpensWhereverItIsCut) {
  int64_t cuts = 0;
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "change " << n);
    ScratchDir dir;
    const std::string name = dir / "tail.vdb";
    PageFile model;
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, {}, kSmallPage, 8);
      TVldPage* tag = m.AddPage(0, dptTableRecord);
      ASSERT_EQ(tag->PageNo, kTagPage);
      PutText(tag, kTagPage, 0);
      m.PutPage(tag);
      m.ApplyChanges(0);
      CommitPageBatch(m, model, 1, 20, {}, false);
    }
    FileCutGate gate;
    gate.Counting = false;
    {
      TVldDiskPageManager m(16);
      bool multiUser = true, needsRepair = false, readOnly = false;
      m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
      m.SetWriteGate(&gate);
      for (int32_t i = 0; i < 300; ++i) {
        TVldPage* page = m.AddPage(0, dptTableRecord);
        PutText(page, page->PageNo, 99);
        m.PutPage(page);
      }
      gate.Counting = true;
      gate.CutAt = n;
      try {
        m.CancelChanges(0);
      } catch (const EVldException&) {
        ASSERT_TRUE(gate.Cut);
      }
    }
    ExpectPageFile(name, {model}, 5);
    if (::testing::Test::HasFailure() || !gate.Cut) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 3);
}

TEST(VldCommitJournal, PagesTheCommitCutsOffAreNeitherWrittenNorJournalled) {
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushing" : "not flushing");
    ScratchDir dir;
    const std::string name = dir / "tail.vdb";
    PageFile model;
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, {}, kSmallPage, 8);
      TVldPage* tag = m.AddPage(0, dptTableRecord);
      ASSERT_EQ(tag->PageNo, kTagPage);
      PutText(tag, kTagPage, 0);
      m.PutPage(tag);
      m.ApplyChanges(0);
      CommitPageBatch(m, model, 1, 60, {}, flush);
      m.TruncateDatabase();
    }
    const int64_t before = static_cast<int64_t>(std::filesystem::file_size(name));
    // 44 pages at the end: the cut takes 40 of them (it goes in steps of
    // an extent, 8 pages, at this size), 4 stay as free pages.
    std::vector<int32_t> drop;
    for (auto it = model.Pages.rbegin(); it != model.Pages.rend() && drop.size() < 44; ++it) drop.push_back(it->first);
    TailWatch watch(name);
    {
      TVldDiskPageManager m(16);
      m.SetWriteGate(&watch);
      bool multiUser = true, needsRepair = false, readOnly = false;
      m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
      CommitPageBatch(m, model, 2, 0, drop, flush);
      m.SetWriteGate(nullptr);
    }
    const int64_t after = static_cast<int64_t>(std::filesystem::file_size(name));
    EXPECT_EQ(before - after, 40 * kSmallPage);
    EXPECT_LE(watch.End, after);
    // The 4 pages that stay, the tag page and at most two map pages.
    EXPECT_GE(watch.Records, 5);
    EXPECT_LE(watch.Records, 7);
    ExpectPageFile(name, {model}, 4);
  }
}

// --- journals that must not be played back --------------------------------------------------------

// Stops every change once the journal is active and a few pages of the
// database file were overwritten: a commit cut short half-way.
class StopHalfWayGate : public TVldFileWriteGate {
public:
  explicit StopHalfWayGate(std::string Journal) : Journal(std::move(Journal)) {}
  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                    const void* Data) override {
    if (Dead) throw EVldException(FileCutGate::CutCode, "the disk is gone");
    const bool toJournal = File.GetFileName() == Journal;
    if (toJournal && Change == TVldFileChange::Write && Position == 0 && Count == TVldJournalHeader::Size) {
      Active = true;
    } else if (Active && !toJournal && Change == TVldFileChange::Write && Count > TVldDBHeader::Size) {
      // Adjacent pages go to the file in a few large writes: the disk is
      // gone just before the PagesLeft-th page's bytes, inside such a write
      // if they lie there.
      const int64_t limit = int64_t{PagesLeft - 1} * kPageSize;
      if (Written + Count <= limit) {
        Written += Count;
        return true;
      }
      const int64_t reached = limit - Written;
      if (reached > 0) {
        std::fstream out(File.GetFileName(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(Position);
        out.write(static_cast<const char*>(Data), reached);
      }
      PagesLeft = 0;
      Dead = true;
      throw EVldException(FileCutGate::CutCode, "the disk is gone");
    }
    return true;
  }
  std::string Journal;
  int64_t Written = 0;  // bytes of pages let through
  bool Active = false;
  bool Dead = false;
  int PagesLeft = 4;
};

// A file holding the bytes From (the shared history's batch 1 unless
// given) whose commit of the next batch was cut half-way: state 1, an
// active journal, some pages overwritten.
void MakeFileCutHalfWay(const std::string& name, const std::vector<uint8_t>* From = nullptr, int32_t Batch = 2) {
  History& h = SharedHistory();
  WriteAll(std::filesystem::weakly_canonical(name), From ? *From : h.BaseBytes);
  std::filesystem::remove(TVldCommitJournal::FileNameFor(name));
  StopHalfWayGate gate(TVldCommitJournal::FileNameFor(name));
  CrashTable table(name, 32, &gate);
  for (const CrashOp& op : h.Batches[Batch]) table.Apply(op);
  EXPECT_EQ(CodeOf([&] { table.Commit(Batch, false); }), FileCutGate::CutCode);
  EXPECT_TRUE(gate.Dead);
}

// Opens the file with a page manager alone and answers whether it needs
// repair; a file that does is read, and refuses new pages and commits.
bool OpenNeedsRepairAndRefusesWrites(const std::string& name) {
  TVldDiskPageManager m(16);
  bool multiUser = true, needsRepair = false, readOnly = false;
  m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
  EXPECT_EQ(needsRepair, m.GetNeedsRepair());
  if (!needsRepair) return false;
  TVldPage* page = m.GetPage(0, 2, false, VldAnyPageType);
  page->IsDirty = true;
  m.PutPage(page);
  EXPECT_EQ(CodeOf([&] { m.ApplyChanges(0); }), 20239);
  EXPECT_EQ(CodeOf([&] { m.AddPage(0, dptTableRecord); }), 20239);
  m.CancelChanges(0);
  return true;
}

TEST(VldCommitJournal, JournalDamagedCutShortOrOfAnotherFileIsNeverPlayedBack) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "half.vdb";
  const std::string journal = TVldCommitJournal::FileNameFor(name);
  MakeFileCutHalfWay(name);
  const std::vector<uint8_t> cutFile = ReadAll(name), cutJournal = ReadAll(journal);
  ASSERT_EQ(cutFile[42], 1);
  ASSERT_NE(cutFile, h.BaseBytes) << "pages were overwritten";

  // A journal of another database: a copy that went on by a commit of its
  // own (and so has another key), cut in its next commit.
  const std::string other = h.Dir / "other.vdb";
  {
    WriteAll(other, h.BaseBytes);
    CrashTable table(other, 32);
    for (const CrashOp& op : h.Batches[2]) table.Apply(op);
    table.Commit(2, false);
  }
  const std::vector<uint8_t> otherBatch2 = ReadAll(other);
  MakeFileCutHalfWay(other, &otherBatch2, 3);
  const std::vector<uint8_t> otherJournal = ReadAll(TVldCommitJournal::FileNameFor(other));

  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    bool PlayedBack;
  };
  const int64_t recordSize = kPageSize + TVldJournalHeader::RecordOverhead;
  const std::vector<Case> cases = {
      {"whole", [](auto&) {}, true},
      {"missing", [](auto& j) { j.clear(); }, false},
      {"one byte short", [](auto& j) { j.pop_back(); }, false},
      {"cut after its header", [](auto& j) { j.resize(TVldJournalHeader::Size); }, false},
      {"cut inside a record", [&](auto& j) { j.resize(TVldJournalHeader::Size + recordSize + 7); }, false},
      {"a byte of a page image changed",
       [&](auto& j) { j[TVldJournalHeader::Size + recordSize + 100] ^= 0x20; }, false},
      {"a page number changed", [&](auto& j) { j[TVldJournalHeader::Size] ^= 0x01; }, false},
      {"its old file length changed", [](auto& j) { j[50] ^= 0x01; }, false},
      {"its signature changed", [](auto& j) { j[3] = 'X'; }, false},
      {"a record count beyond the file", [](auto& j) { StoreInt32LE(j.data() + 44, 1 << 30); }, false},
      {"of another file", [&](auto& j) { j = otherJournal; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteAll(name, cutFile);
    std::vector<uint8_t> bytes = cutJournal;
    c.Damage(bytes);
    WriteAll(journal, bytes);
    if (c.PlayedBack) {
      ExpectWholeBatch(name, h, {1}, true, c.What);
      continue;
    }
    EXPECT_TRUE(OpenNeedsRepairAndRefusesWrites(name));
    EXPECT_EQ(ReadAll(name), cutFile) << "nothing of the journal reached the file";
    EXPECT_EQ(ReadAll(journal), bytes) << "the journal is kept as it was";
  }
}

// A journal that is whole but spent (its commit completed), or of another
// file, beside a consistent file: never played back, and emptied.
TEST(VldCommitJournal, JournalBesideAConsistentFileIsEmptiedUnplayed) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "spent.vdb";
  const std::string journal = TVldCommitJournal::FileNameFor(name);
  MakeFileCutHalfWay(name);
  const std::vector<uint8_t> activeJournal = ReadAll(journal);
  // Opening plays it back: the file holds batch 1 under a new key.
  ExpectWholeBatch(name, h, {1}, false, "played back");
  const std::vector<uint8_t> consistent = ReadAll(name);
  for (const auto& [what, bytes] : {std::pair{"the journal it was undone from", activeJournal},
                                    std::pair{"a journal of another file", ReadAll(h.Base)}}) {
    SCOPED_TRACE(what);
    WriteAll(journal, bytes);
    ExpectWholeBatch(name, h, {1}, false, what);
    EXPECT_EQ(ReadAll(name), consistent);
    EXPECT_EQ(ReadAll(journal).size(), 0u);
  }
}

// A file whose state byte says a commit was cut short and that has no
// journal (from a program that keeps none, or moved without it): read, but
// not written until a repair marks it consistent again.
TEST(VldCommitJournal, FileThatNeedsRepairIsReadButWrittenOnlyByTheRepair) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "repair.vdb";
  std::vector<uint8_t> bytes = h.BaseBytes;
  bytes[42] = 1;
  WriteAll(name, bytes);
  std::filesystem::remove(TVldCommitJournal::FileNameFor(name));
  EXPECT_TRUE(OpenNeedsRepairAndRefusesWrites(name));
  EXPECT_EQ(ReadAll(name), bytes);
  {
    // Another process in the file meets the state at its next header lock.
    TVldDiskPageManager m(16);
    WriteAll(name, h.BaseBytes);
    bool multiUser = true, needsRepair = true, readOnly = false;
    m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    EXPECT_FALSE(needsRepair);
    {
      TVldDatabaseFile other;
      other.OpenFile(name, amReadWrite, smShareDenyNone);
      const uint8_t one = 1;
      other.WriteBuffer(&one, 1, 42, 0);
    }
    EXPECT_EQ(CodeOf([&] { m.AddPage(0, dptTableRecord); }), 20239);
    EXPECT_TRUE(m.GetNeedsRepair());
  }
  {
    // The repair's own commits go through and leave the file marked.
    TVldDiskPageManager m(16);
    bool multiUser = true, needsRepair = false, readOnly = false;
    m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    ASSERT_TRUE(needsRepair);
    m.SetRepairing(true);
    TVldPage* page = m.AddPage(0, dptTableRecord);
    m.PutPage(page);
    m.ApplyChanges(0);
  }
  EXPECT_TRUE(OpenNeedsRepairAndRefusesWrites(name));
  {
    TVldDiskPageManager m(16);
    bool multiUser = true, needsRepair = false, readOnly = false;
    m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    m.MarkRepaired();
  }
  EXPECT_FALSE(OpenNeedsRepairAndRefusesWrites(name));
}

TEST(VldCommitJournal, CommitToUndoInAFileOpenedForReadingOnlyIsRefused) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "readonly.vdb";
  MakeFileCutHalfWay(name);
  const std::vector<uint8_t> cutFile = ReadAll(name);
  TVldDiskPageManager m(16);
  bool multiUser = true, needsRepair = false, readOnly = true;
  EXPECT_EQ(CodeOf([&] { m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly); }), 20300);
  EXPECT_FALSE(m.GetIsOpened());
  EXPECT_EQ(ReadAll(name), cutFile);
  ExpectWholeBatch(name, h, {1}, false, "opened for writing");
}

// Page images go to the journal as the file holds them, encrypted, and
// come back the same way.
TEST(VldCommitJournal, EncryptedFileCutHalfWayIsPutBackReadable) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  const TVldPassword password{"pw", craTwofish_128};
  std::vector<int32_t> pages;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
    for (int i = 0; i < 8; ++i) {
      TVldPage* page = m.AddPage(0, dptTableRecord);
      std::memcpy(page->GetPageData(), "before", 6);
      pages.push_back(page->PageNo);
      m.PutPage(page);
    }
    m.ApplyChanges(0);
  }
  const std::vector<uint8_t> committed = ReadAll(name);
  {
    StopHalfWayGate gate(TVldCommitJournal::FileNameFor(name));
    TVldDiskPageManager m(16);
    m.SetWriteGate(&gate);
    bool multiUser = true, needsRepair = false, readOnly = false;
    m.OpenDatabase(name, password, multiUser, false, needsRepair, readOnly);
    for (int32_t pageNo : pages) {
      TVldPage* page = m.GetPage(0, pageNo, false, dptTableRecord);
      std::memcpy(page->GetPageData(), "during", 6);
      page->IsDirty = true;
      m.PutPage(page);
    }
    EXPECT_EQ(CodeOf([&] { m.ApplyChanges(0); }), FileCutGate::CutCode);
    ASSERT_TRUE(gate.Dead);
  }
  ASSERT_NE(ReadAll(name), committed) << "pages were overwritten";
  TVldDiskPageManager m(16);
  bool multiUser = true, needsRepair = true, readOnly = false;
  m.OpenDatabase(name, password, multiUser, false, needsRepair, readOnly);
  EXPECT_FALSE(needsRepair);
  for (int32_t pageNo : pages) {
    TVldPage* page = m.GetPage(0, pageNo, false, dptTableRecord);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page->GetPageData()), 6), "before") << pageNo;
    m.PutPage(page);
  }
}

// A commit that overwrites more pages than the journal keeps in memory
// writes it in pieces; cut half-way, it is put back whole.
TEST(VldCommitJournal, LargeCommitIsJournaledInPiecesAndPutBackWhole) {
  ScratchDir dir;
  const std::string name = dir / "large.vdb";
  constexpr int32_t kPages = 2500;  // over a mebibyte of page images
  std::vector<int32_t> pages;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    for (int32_t i = 0; i < kPages; ++i) {
      TVldPage* page = m.AddPage(0, dptTableRecord);
      StoreInt32LE(page->GetPageData(), i);
      pages.push_back(page->PageNo);
      m.PutPage(page);
    }
    m.ApplyChanges(0);
  }
  {
    StopHalfWayGate gate(TVldCommitJournal::FileNameFor(name));
    gate.PagesLeft = kPages - 10;
    TVldDiskPageManager m(16);
    m.SetWriteGate(&gate);
    bool multiUser = true, needsRepair = false, readOnly = false;
    m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    for (int32_t pageNo : pages) {
      TVldPage* page = m.GetPage(0, pageNo, false, dptTableRecord);
      StoreInt32LE(page->GetPageData(), -1);
      page->IsDirty = true;
      m.PutPage(page);
    }
    EXPECT_EQ(CodeOf([&] { m.ApplyChanges(0); }), FileCutGate::CutCode);
    ASSERT_TRUE(gate.Dead);
  }
  EXPECT_GT(ReadAll(TVldCommitJournal::FileNameFor(name)).size(), size_t{1} << 20);
  TVldDiskPageManager m(16);
  bool multiUser = true, needsRepair = true, readOnly = false;
  m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
  EXPECT_FALSE(needsRepair);
  for (int32_t i = 0; i < kPages; ++i) {
    TVldPage* page = m.GetPage(0, pages[static_cast<size_t>(i)], false, dptTableRecord);
    ASSERT_EQ(LoadInt32LE(page->GetPageData()), i);
    m.PutPage(page);
  }
}

// Processes that open the file by other names (a link, a path through
// "..") find the same journal.
TEST(VldCommitJournal, JournalIsFoundWhateverNameTheFileIsOpenedBy) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "named.vdb";
  std::filesystem::create_directories(h.Dir / "sub");
  std::filesystem::remove(h.Dir / "link.vdb");
  WriteAll(name, {});
  std::filesystem::create_symlink(name, h.Dir / "link.vdb");
  EXPECT_EQ(TVldCommitJournal::FileNameFor(h.Dir / "link.vdb"), TVldCommitJournal::FileNameFor(name));
  EXPECT_EQ(TVldCommitJournal::FileNameFor(h.Dir / "sub/../named.vdb"), TVldCommitJournal::FileNameFor(name));
  MakeFileCutHalfWay(h.Dir / "link.vdb");
  ExpectWholeBatch(h.Dir / "sub/../named.vdb", h, {1}, true, "opened by another name");
}

// A writer that is alive holds the header lock for as long as its journal
// is active: another process that wants the file waits and gives up,
// leaving the journal alone; once the writer is gone, it plays it back.
TEST(VldCommitJournal, LivingWritersJournalIsNeverTouched) {
  History& h = SharedHistory();
  const std::string name = h.Dir / "living.vdb";
  const std::string journal = TVldCommitJournal::FileNameFor(name);
  WriteAll(name, h.BaseBytes);
  std::filesystem::remove(journal);
  class PausingGate : public StopHalfWayGate {
  public:
    using StopHalfWayGate::StopHalfWayGate;
    bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t& Count,
                      const void* Data) override {
      try {
        return StopHalfWayGate::BeforeChange(File, Change, Position, Count, Data);
      } catch (const EVldException&) {
        const char c = 1;
        (void)!::write(Fd, &c, 1);
        for (;;) ::pause();
      }
    }
    int Fd = -1;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fds[0]);
    PausingGate gate(journal);
    gate.Fd = fds[1];
    CrashTable table(name, 32, &gate);
    for (const CrashOp& op : h.Batches[2]) table.Apply(op);
    table.Commit(2, false);
    ::_exit(0);
  }
  ::close(fds[1]);
  const int paused = platform::testing::ReadByteWithin(fds[0], platform::testing::kChildTimeoutMs);
  ::close(fds[0]);
  // Killed the hard way, also when the test stops early.
  struct Reaper {
    pid_t Pid;
    void Reap() {
      if (Pid <= 0) return;
      ::kill(Pid, SIGKILL);
      int status = 0;
      ::waitpid(Pid, &status, 0);
      Pid = -1;
    }
    ~Reaper() { Reap(); }
  } reaper{writer};
  ASSERT_EQ(paused, 1) << "the writer never got half-way";
  const std::vector<uint8_t> activeJournal = ReadAll(journal);
  ASSERT_GT(activeJournal.size(), static_cast<size_t>(TVldJournalHeader::Size));
  {
    platform::ManualClock clock;
    platform::ClockScope scope(clock);
    TVldDiskPageManager m(16);
    bool multiUser = true, needsRepair = false, readOnly = false;
    EXPECT_EQ(CodeOf([&] { m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly); }), 20230);
  }
  EXPECT_EQ(ReadAll(journal), activeJournal);
  reaper.Reap();
  ExpectWholeBatch(name, h, {1}, true, "after the writer died");
}

}  // namespace
}  // namespace valdrin
