// The list of pages a writer has taken: what a writer that died leaves in
// it is exactly what it still held, however the list was written (appended
// to, or written anew in pieces), and what it keeps in memory stays small
// for a transaction of many pages taken one after another.

#include "valdrin/storage/vldtakenpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

struct Database {
  platform::testing::ScratchDir Dir;
  std::string Name;
  uint64_t Device = 0, Inode = 0;
  Database() : Name((std::filesystem::path(Dir.Path) / "db.vdb").string()) {
    std::ofstream(Name) << "x";
    struct stat st{};
    ::stat(Name.c_str(), &st);
    Device = static_cast<uint64_t>(st.st_dev);
    Inode = static_cast<uint64_t>(st.st_ino);
  }
};

// What an opener reads from the lists of writers gone.
struct Left {
  std::set<int32_t> Pages;
  std::vector<TVldTakenPages::TCommit> Commits;
};

Left TakeOver(const Database& db) {
  TVldTakenPages opener(db.Name, db.Device, db.Inode);
  std::vector<int32_t> pages, givenLast;
  Left left;
  opener.TakeOver(pages, left.Commits, givenLast, false, false);
  left.Pages.insert(pages.begin(), pages.end());
  opener.Release(true);
  return left;
}

// Fails every write of the list while Failing.
struct FailingGate : TVldFileWriteGate {
  bool Failing = false;
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange Change, int64_t, int64_t&, const void*) override {
    if (Failing && Change == TVldFileChange::Write) throw EVldException(20198, "the disk is full");
    return true;
  }
};

// Random work of two sessions over a writer's list, checked against a
// model of the pages each holds. Each case takes many pages and gives most
// of them back, so that the list is written anew (from what the writer
// holds in memory) as well as appended to; some writes fail, after which
// the next one writes the list anew.
TEST(VldTakenPages, ListLeftByAWriterNamesExactlyThePagesItHeld) {
  struct Case {
    const char* What;
    uint32_t Seed;
    int32_t Steps;
    bool Failures;
  };
  const Case cases[] = {
      {"appended and written anew", 1, 400, false},
      {"other order of the work", 7, 400, false},
      {"writes failing now and then", 3, 400, true},
      {"long, writes failing", 11, 1200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Database db;
    FailingGate gate;
    std::map<int32_t, int32_t> model;  // page -> session
    std::mt19937 random(c.Seed);
    int32_t next = 10;
    {
      TVldTakenPages list(db.Name, db.Device, db.Inode);
      list.SetWriteGate(&gate);
      ASSERT_TRUE(list.Open());
      for (int32_t step = 0; step < c.Steps; ++step) {
        const int32_t session = 1 + static_cast<int32_t>(random() % 2);
        gate.Failing = c.Failures && random() % 23 == 0;
        switch (random() % 6) {
          case 0:
          case 1:
          case 2: {
            // A run of new pages, one by one or all at once.
            const int32_t count = 1 + static_cast<int32_t>(random() % 60);
            if (random() % 2 == 0) {
              for (int32_t k = 0; k < count; ++k) list.Taken(session, {next + k});
            } else {
              std::vector<int32_t> run(static_cast<size_t>(count));
              for (int32_t k = 0; k < count; ++k) run[static_cast<size_t>(k)] = next + k;
              list.Taken(session, run);
            }
            for (int32_t k = 0; k < count; ++k) model[next + k] = session;
            next += count + static_cast<int32_t>(random() % 3);
            break;
          }
          case 3: {
            // One page from inside a run.
            if (model.empty()) break;
            auto it = model.begin();
            std::advance(it, random() % model.size());
            try {
              list.Given({it->first});
              model.erase(it);
            } catch (const EVldException&) {
              ASSERT_TRUE(gate.Failing);
            }
            break;
          }
          default: {
            // Pages given back from anywhere in the runs, most of them.
            std::vector<int32_t> given;
            for (const auto& [page, owner] : model)
              if (random() % 10 < 7) given.push_back(page);
            std::shuffle(given.begin(), given.end(), random);
            try {
              list.Given(given);
              for (int32_t page : given) model.erase(page);
            } catch (const EVldException&) {
              ASSERT_TRUE(gate.Failing);
            }
            break;
          }
        }
      }
      gate.Failing = false;
      // One more page makes sure the list is written after the last failure.
      list.Taken(1, {next});
      model[next] = 1;
      list.Close();  // the writer dies holding them: its list stays
    }
    std::set<int32_t> expected;
    for (const auto& [page, owner] : model) expected.insert(page);
    const Left left = TakeOver(db);
    EXPECT_EQ(left.Pages, expected);
    EXPECT_TRUE(left.Commits.empty());
  }
}

// A commit under way hands the session's pages over as runs in page order,
// and a list written anew while it is under way (after a failed write)
// names them with the commit's key, in pieces of the list's write size.
TEST(VldTakenPages, CommitUnderWayIsListedWithItsPagesAndKeyWhenTheListIsWrittenAnew) {
  Database db;
  FailingGate gate;
  {
    TVldTakenPages list(db.Name, db.Device, db.Inode);
    list.SetWriteGate(&gate);
    ASSERT_TRUE(list.Open());
    for (int32_t page = 100; page < 10100; ++page) list.Taken(1, {page});
    list.Taken(2, {20000, 20001});
    list.Given({5000 + 100});
    std::vector<TVldTakenPages::TRun> runs;
    list.Committing(1, 0x1122334455667788ull, runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].First, 100);
    EXPECT_EQ(runs[0].Count, 5000);
    EXPECT_EQ(runs[1].First, 5101);
    EXPECT_EQ(runs[1].Count, 4999);
    EXPECT_TRUE(TVldTakenPages::RunsHold(runs, 100));
    EXPECT_TRUE(TVldTakenPages::RunsHold(runs, 10099));
    EXPECT_FALSE(TVldTakenPages::RunsHold(runs, 5100));
    EXPECT_FALSE(TVldTakenPages::RunsHold(runs, 99));
    EXPECT_FALSE(TVldTakenPages::RunsHold(runs, 10100));
    // A write that fails: the page counts as listed, and the next write
    // lists everything anew.
    gate.Failing = true;
    list.Taken(2, {20002});
    gate.Failing = false;
    list.Taken(2, {20003});
    list.Close();
  }
  const Left left = TakeOver(db);
  EXPECT_EQ(left.Pages, (std::set<int32_t>{20000, 20001, 20002, 20003}));
  ASSERT_EQ(left.Commits.size(), 1u);
  EXPECT_EQ(left.Commits[0].JournalKey, 0x1122334455667788ull);
  std::set<int32_t> committed(left.Commits[0].PageNos.begin(), left.Commits[0].PageNos.end());
  EXPECT_EQ(committed.size(), 9999u);
  EXPECT_EQ(*committed.begin(), 100);
  EXPECT_EQ(*committed.rbegin(), 10099);
  EXPECT_EQ(committed.count(5100), 0u);
}

// A commit whose announcement fails keeps the session's pages held.
TEST(VldTakenPages, CommitThatCannotBeAnnouncedKeepsThePagesHeld) {
  Database db;
  FailingGate gate;
  {
    TVldTakenPages list(db.Name, db.Device, db.Inode);
    list.SetWriteGate(&gate);
    ASSERT_TRUE(list.Open());
    for (int32_t page = 10; page < 20; ++page) list.Taken(3, {page});
    std::vector<TVldTakenPages::TRun> runs;
    gate.Failing = true;
    EXPECT_THROW(list.Committing(3, 42, runs), EVldException);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(list.GetHeldRuns(), 1);
    gate.Failing = false;
    list.Taken(3, {30});
    list.Close();
  }
  const Left left = TakeOver(db);
  EXPECT_EQ(left.Pages, (std::set<int32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 30}));
  EXPECT_TRUE(left.Commits.empty());
}

// A transaction that takes its pages one after another from the maps, as
// a large insert does, is held in memory as a run, not page by page.
TEST(VldTakenPages, PagesTakenOneAfterAnotherAreHeldAsRuns) {
  Database db;
  TVldTakenPages list(db.Name, db.Device, db.Inode);
  ASSERT_TRUE(list.Open());
  for (int32_t page = 1; page <= 200000; ++page) list.Taken(1, {page});
  EXPECT_EQ(list.GetHeldRuns(), 1);
  list.Given({100000});
  EXPECT_EQ(list.GetHeldRuns(), 2);
  list.Taken(1, {100000});
  EXPECT_EQ(list.GetHeldRuns(), 1);
  // A page of the run listed by another session splits it.
  list.Taken(2, {50000});
  EXPECT_EQ(list.GetHeldRuns(), 3);
  list.Given({50000});
  std::vector<TVldTakenPages::TRun> runs;
  list.Committing(1, 7, runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Count + runs[1].Count, 199999);
  EXPECT_EQ(list.GetHeldRuns(), 0);
  list.CommitEnded(1);
  list.Close();
}

}  // namespace
}  // namespace valdrin
