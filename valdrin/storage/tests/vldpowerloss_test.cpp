// Flushed commits against a power loss and a failing disk.
//
// Power loss: two writer processes in turn (the second with a cache of a
// handful of pages, so that its changes leave memory before their
// commits) commit batches with flushing on, through a disk double that
// records every change. Afterwards the disk as a power loss would have
// left it is built at many points of that history, each time keeping
// another choice of the changes since the last flushes, and opened as a
// new process would: it must open without needing repair and hold the
// last batch whose commit had returned (or the one being committed, when
// its commit was complete on the disk), exactly as the model of that batch
// says. VLD_POWER_LOSS_IMAGES asks for more images than the default.
//
// Flushes: a flushed commit flushes the journal once, the database file
// twice and the directory only for a journal whose name is new.
//
// Failing disk: a flushed commit whose flush fails (once, or from then on)
// or whose writes fail (input/output error, disk full), at each such call
// in turn: the commit fails with the engine's error naming the system's
// error, never with anything else, and the file opened again holds exactly
// the batches whose commits returned. Both in multi-user mode and outside
// it, where the journal is emptied and kept between commits.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/tests/vldcrashtable.h"
#include "valdrin/storage/tests/vldpowerlossdisk.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;
using testing::CrashModel;
using testing::CrashOp;
using testing::CrashTable;
using testing::PowerLossDisk;

constexpr uint16_t kPageSize = 1024;
constexpr uint32_t kSeed = 6301;
constexpr int32_t kRows = 60;

int32_t ImageCount() {
  const char* value = std::getenv("VLD_POWER_LOSS_IMAGES");
  const int32_t count = value != nullptr ? std::atoi(value) : 0;
  return count > 0 ? count : 300;
}

std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The batches of a history and the model after each.
struct Batches {
  std::vector<CrashModel> Models{CrashModel{}};
  std::vector<std::vector<CrashOp>> Ops{{}};
  int32_t D = 0;

  const std::vector<CrashOp>& Next() {
    CrashModel model = Models.back();
    const auto batch = static_cast<int32_t>(Models.size());
    Ops.push_back(testing::MakeCrashBatch(model, batch, kSeed, batch == 1 ? kRows : 20, kRows, D));
    Models.push_back(std::move(model));
    return Ops.back();
  }
};

// In multi-user mode each commit creates its journal afresh and deletes it;
// outside it, one journal is emptied after each commit and kept.
class VldPowerLossMode : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Users, VldPowerLossMode, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& Info) {
  return std::string(Info.param ? "MultiUser" : "SingleUser");
});

TEST_P(VldPowerLossMode, EveryImageHoldsTheLastReturnedCommitWhole) {
  const bool multiUser = GetParam();
  ScratchDir dir;
  const std::string name = dir / "power.vdb";
  CrashTable::Create(name, kPageSize);
  Batches batches;
  {
    CrashTable table(name, 32);
    batches.D = table.D();
  }
  PowerLossDisk disk;
  // Per batch: the point at which its commit was called and the one at
  // which it returned.
  std::vector<size_t> called{0}, returned{0};
  for (const int32_t cache : {32, 4}) {
    // A new process each time: the first commit of each is flushed too.
    CrashTable table(name, cache, &disk, multiUser);
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t batch = static_cast<int32_t>(batches.Models.size());
      for (const CrashOp& op : batches.Next()) table.Apply(op);
      called.push_back(disk.Now());
      table.Commit(batch, true);
      returned.push_back(disk.Now());
    }
  }
  const size_t end = disk.Now();
  ASSERT_GT(end, 400u) << "the history is long enough to cut";

  // Points at random, and those around each commit's call and return.
  std::mt19937 random(kSeed);
  std::vector<size_t> points;
  for (size_t b = 1; b < called.size(); ++b) {
    for (size_t p : {called[b], called[b] + 1, returned[b] - 1, returned[b]}) points.push_back(p);
  }
  while (points.size() < static_cast<size_t>(ImageCount())) points.push_back(random() % (end + 1));

  const std::string image = dir / "image";
  int32_t checked = 0, inCommit = 0;
  disk.ForEachImage(points, random, [&](size_t point, const PowerLossDisk::Image& files) {
    // The last batch whose commit returned by then, and the one under way.
    int32_t done = 0;
    while (done + 1 < static_cast<int32_t>(returned.size()) && returned[static_cast<size_t>(done) + 1] <= point)
      ++done;
    const bool committing =
        done + 1 < static_cast<int32_t>(called.size()) && called[static_cast<size_t>(done) + 1] < point;
    SCOPED_TRACE(::testing::Message() << "power lost after change " << point << " of " << end << ", batch " << done
                                      << (committing ? " returned, the next one committing" : " returned"));
    std::error_code ignored;
    std::filesystem::remove_all(image, ignored);
    std::filesystem::create_directories(image);
    for (const auto& [file, bytes] : files) WriteAll(image + "/" + file, bytes);
    try {
      CrashTable table(image + "/power.vdb", 32);
      EXPECT_FALSE(table.OpenedNeedingRepair());
      const int32_t batch = table.Batch();
      ASSERT_TRUE(batch == done || (committing && batch == done + 1)) << "the file holds batch " << batch;
      ASSERT_EQ(table.Verify(batches.Models[static_cast<size_t>(batch)]), "");
      if (committing) ++inCommit;
    } catch (const std::exception& e) {
      FAIL() << "the image does not open: " << e.what();
    }
    ++checked;
  });
  EXPECT_EQ(checked, static_cast<int32_t>(points.size()));
  EXPECT_GT(inCommit, checked / 4) << "many points fall inside commits";
}

// --- what a flushed commit flushes ---------------------------------------------------------------

// Counts the flushes made, by file: "database", "journal", "other" (the
// list of taken pages), and "directory" for directory flushes.
class FlushCounter : public TVldFileWriteGate {
public:
  std::map<std::string, int32_t> Flushes;

  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t, int64_t&, const void*) override {
    const std::string& name = File.GetFileName();
    const auto endsWith = [&](const std::string& Tail) {
      return name.size() >= Tail.size() && name.compare(name.size() - Tail.size(), Tail.size(), Tail) == 0;
    };
    if (Change == TVldFileChange::Flush)
      ++Flushes[endsWith(".journal") ? "journal" : endsWith(".vdb") ? "database" : "other"];
    if (Change == TVldFileChange::FlushDirectory) ++Flushes["directory"];
    return true;
  }
};

// A flushed commit flushes the journal once and the database file twice
// (three times when it first cuts the file's free end), nothing else, and
// the directory only for a journal whose name is new:
// at every commit in multi-user mode, where each commit creates the
// journal afresh, and at the first one alone outside it, where the emptied
// journal stays for the next commit. The journal goes with the database's
// closing either way.
TEST(VldPowerLoss, AFlushedCommitFlushesTheJournalOnceTheFileTwiceAndANewJournalsDirectory) {
  struct Case {
    const char* What;
    bool MultiUser;
    bool JournalKept;
    int32_t LaterDirectoryFlushes;
  };
  const Case cases[] = {{"multi-user", true, false, 1}, {"single-user", false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string name = dir / "count.vdb";
    CrashTable::Create(name, kPageSize);
    Batches batches;
    FlushCounter counter;
    {
      CrashTable table(name, 32, &counter, c.MultiUser);
      batches.D = table.D();
      const std::string journal = table.GetPages().GetJournalFileName();
      for (int32_t batch = 1; batch <= 4; ++batch) {
        SCOPED_TRACE(::testing::Message() << "commit " << batch);
        for (const CrashOp& op : batches.Next()) table.Apply(op);
        counter.Flushes.clear();
        const auto before = std::filesystem::file_size(name);
        table.Commit(batch, true);
        // A commit that gives back the unused end of a run of new pages
        // cuts the file first, flushing the header that counts fewer pages.
        const bool cut = std::filesystem::file_size(name) < before;
        const int32_t database = counter.Flushes["database"];
        EXPECT_TRUE(database == 2 || (cut && database == 3)) << database << " flushes of the database file";
        std::map<std::string, int32_t> expected{{"database", database}, {"journal", 1}};
        const int32_t directory = batch == 1 ? 1 : c.LaterDirectoryFlushes;
        if (directory > 0) expected["directory"] = directory;
        EXPECT_EQ(counter.Flushes, expected);
        EXPECT_EQ(std::filesystem::exists(journal), c.JournalKept);
        EXPECT_EQ(ReadAll(journal).size(), 0u) << "the journal is spent";
      }
      ASSERT_EQ(table.Verify(batches.Models.back()), "");
    }
    EXPECT_FALSE(std::filesystem::exists(name + ".journal")) << "closing the database deletes the journal";
  }
}

// --- growth before the first commit ------------------------------------------------------------------

// Notes, for the database file, whether a header that counts pages of a
// growth was written while that growth was not yet flushed.
class GrowthWatch : public TVldFileWriteGate {
public:
  std::string Name;
  int64_t HeaderPosition = 0;
  bool Grown = false;         // a growth not flushed yet
  int32_t Growths = 0;
  int32_t HeadersBeforeFlush = 0;

  bool BeforeChange(const TVldDatabaseFile& File, TVldFileChange Change, int64_t Position, int64_t&,
                    const void*) override {
    if (File.GetFileName() != Name) return Change != TVldFileChange::Flush;
    if (Change == TVldFileChange::SetSize && Position > Size) {
      Grown = true;
      ++Growths;
    }
    if (Change == TVldFileChange::SetSize) Size = Position;
    if (Change == TVldFileChange::Flush) Grown = false;
    if (Change == TVldFileChange::Write && Position == HeaderPosition && Grown) ++HeadersBeforeFlush;
    return Change != TVldFileChange::Flush;
  }
  int64_t Size = 0;
};

// The first transaction of a process takes its pages before its commit says
// whether it flushes: its growth reaches the disk before a header that
// counts it, as under flushing. Once a commit said it does not flush, the
// growth is no longer flushed on its own.
TEST(VldPowerLoss, TheFirstTransactionsGrowthIsOrderedBeforeItsCommitSaysHowToFlush) {
  ScratchDir dir;
  const std::string name = dir / "grow.vdb";
  CrashTable::Create(name, kPageSize);
  GrowthWatch watch;
  watch.Name = name;
  watch.Size = static_cast<int64_t>(std::filesystem::file_size(name));
  CrashTable table(name, 32, &watch);
  watch.HeaderPosition = table.GetPages().GetHeaderPosition();
  Batches batches;
  batches.D = table.D();
  for (const CrashOp& op : batches.Next()) table.Apply(op);
  ASSERT_GT(watch.Growths, 0) << "the first batch grows the file";
  EXPECT_EQ(watch.HeadersBeforeFlush, 0);
  table.Commit(1, false);
  const int32_t growths = watch.Growths;
  for (int32_t batch = 2; watch.Growths == growths && batch < 20; ++batch) {
    for (const CrashOp& op : batches.Next()) table.Apply(op);
    table.Commit(batch, false);
  }
  ASSERT_GT(watch.Growths, growths);
  EXPECT_GT(watch.HeadersBeforeFlush, 0) << "commits that do not flush leave the growth unflushed";
}

// --- a failing disk ----------------------------------------------------------------------------------

// Fails calls of one kind from the n-th on: once, or every one after it.
class FailingDisk : public TVldFileWriteGate {
public:
  bool Flushes = true;  // else writes and size changes
  uint32_t Error = 0;
  bool Once = true;
  int64_t FailAt = 0;  // counted from 1 while Counting; 0: none
  bool Counting = false;
  int64_t Seen = 0;
  bool Failed = false;

  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange Change, int64_t, int64_t&, const void*) override {
    // The double's own account of flushes is not needed: none is made.
    return Change != TVldFileChange::Flush && Change != TVldFileChange::FlushDirectory;
  }
  uint32_t InjectedError(const TVldDatabaseFile&, TVldFileChange Change) override {
    const bool flush = Change == TVldFileChange::Flush || Change == TVldFileChange::FlushDirectory;
    if (flush != Flushes) return 0;
    if (Failed && !Once) return Error;
    if (!Counting || ++Seen != FailAt) return 0;
    Failed = true;
    return Error;
  }
};

struct FailCase {
  const char* What;
  bool Flushes;
  int Errno;
  bool Once;
};

class FailingCommit : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailingCommit, FailsWithTheEngineErrorAndLeavesExactlyTheReturnedCommits) {
  const FailCase& c = GetParam();
  ScratchDir dir;
  const std::string base = dir / "base.vdb";
  CrashTable::Create(base, kPageSize);
  Batches batches;
  {
    CrashTable table(base, 32);
    batches.D = table.D();
    for (const CrashOp& op : batches.Next()) table.Apply(op);
    table.Commit(1, true);
  }
  const std::vector<uint8_t> baseBytes = ReadAll(base);
  const std::vector<CrashOp>& ops = batches.Next();
  const uint32_t error = platform::ErrorFromErrno(c.Errno);
  const std::string name = dir / "fail.vdb";
  for (const bool multiUser : {true, false}) {
    int64_t failures = 0;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << c.What << (multiUser ? ", multi-user" : ", single-user") << ", call " << n);
      std::filesystem::remove(name + ".journal");
      WriteAll(name, baseBytes);
      FailingDisk disk;
      disk.Flushes = c.Flushes;
      disk.Error = error;
      disk.Once = c.Once;
      disk.FailAt = n;
      bool returned = false;
      {
        CrashTable table(name, 4, &disk, multiUser);
        for (const CrashOp& op : ops) table.Apply(op);
        disk.Counting = true;
        try {
          table.Commit(2, true);
          returned = true;
        } catch (const EVldException& e) {
          ASSERT_TRUE(disk.Failed) << e.what();
          const std::string message = e.GetMessage();
          if (c.Flushes) {
            EXPECT_EQ(e.GetNativeError(), 30379) << message;
          }
          EXPECT_NE(message.find("ErrorCode:" + std::to_string(error)), std::string::npos) << message;
        } catch (const std::exception& e) {
          FAIL() << "not the engine's error: " << e.what();
        }
        disk.Counting = false;
      }
      if (!disk.Failed) {
        EXPECT_TRUE(returned);
        break;
      }
      failures += returned ? 0 : 1;
      // The disk works again; a new process opens the file.
      CrashTable table(name, 32);
      EXPECT_FALSE(table.OpenedNeedingRepair());
      ASSERT_EQ(table.Batch(), returned ? 2 : 1) << (returned ? "the commit returned" : "the commit failed");
      ASSERT_EQ(table.Verify(batches.Models[static_cast<size_t>(table.Batch())]), "");
      EXPECT_EQ(ReadAll(table.GetPages().GetJournalFileName()).size(), 0u) << "the journal is spent";
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(failures, 1) << "the commit makes several such calls";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCommit,
    ::testing::Values(FailCase{"a flush failing once", true, EIO, true},
                      FailCase{"flushes failing from then on", true, EIO, false},
                      FailCase{"writes failing from then on with an input/output error", false, EIO, false},
                      FailCase{"writes failing from then on with a full disk", false, ENOSPC, false}),
    [](const auto& info) {
      std::string name = info.param.What;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
}  // namespace valdrin
