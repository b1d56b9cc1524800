// Writers killed with SIGKILL while they commit, round after round: a child
// process opens the database, commits batches of inserts, rewrites and
// deletes (BLOBs of both forms, a unique index) and dies in one of its
// commits, either at a random instant (a timer that sends SIGKILL) or
// right before a random change of the file. After each death this process
// opens the file: it must not need repair, must hold the last batch the
// child committed (or the one it was committing, when the kill came after
// that commit was complete) exactly as the model of that batch, with a
// sound index and record-page index; the next child then commits over it.
// Every third child has a cache of a handful of pages, so that its batches
// leave memory before their commits.
//
// The rounds are few by default, so that the test stays short under the
// sanitizers; VLD_COMMIT_CRASH_ROUNDS asks for a longer soak.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/storage/tests/vldcrashtable.h"
#include "valdrin/storage/tests/vldfilecutgate.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;
using testing::CrashModel;
using testing::CrashOp;
using testing::CrashTable;
using testing::FileCutGate;

constexpr uint16_t kPageSize = 1024;
constexpr uint32_t kSeed = 4015;
constexpr int32_t kOpsPerBatch = 60;
constexpr int32_t kRows = 250;
constexpr int32_t kBatchesPerChild = 4;

// What a child tells: a commit starts (or is done, with its duration and
// the changes it made).
struct Report {
  char What = 0;  // 'S' started, 'D' done
  int32_t Batch = 0;
  int32_t Micros = 0;
  int32_t Changes = 0;
};

int32_t Rounds() {
  const char* value = std::getenv("VLD_COMMIT_CRASH_ROUNDS");
  const int32_t rounds = value != nullptr ? std::atoi(value) : 0;
  return rounds > 0 ? rounds : 20;
}

// How a child dies: at a random instant of the commit of KillBatch, DelayMicros
// after it starts, or (DelayMicros < 0) right before its change number
// KillChange.
struct KillPlan {
  int32_t KillBatch = 0;
  int32_t DelayMicros = -1;
  int64_t KillChange = 0;
  bool Flush = false;
  // The writer's cache: with a handful of pages, changed pages leave
  // memory before their commit.
  int32_t CachePages = 64;
};

[[noreturn]] void RunWriter(const std::string& name, CrashModel model, int32_t D, const KillPlan& plan, int fd) {
  try {
    FileCutGate gate;
    gate.How = FileCutGate::Kill;
    gate.Counting = false;
    CrashTable table(name, plan.CachePages, &gate);
    const int32_t first = table.Batch() + 1;
    for (int32_t batch = first; batch < first + kBatchesPerChild; ++batch) {
      const std::vector<CrashOp> ops = testing::MakeCrashBatch(model, batch, kSeed, kOpsPerBatch, kRows, D);
      for (const CrashOp& op : ops) table.Apply(op);
      Report started{'S', batch, 0, 0};
      (void)!::write(fd, &started, sizeof started);
      gate.Seen = 0;
      gate.Counting = true;
      if (batch == plan.KillBatch) {
        if (plan.DelayMicros >= 0) {
          timer_t timer;
          sigevent event{};
          event.sigev_notify = SIGEV_SIGNAL;
          event.sigev_signo = SIGKILL;
          itimerspec when{};
          when.it_value.tv_sec = plan.DelayMicros / 1000000;
          when.it_value.tv_nsec = (plan.DelayMicros % 1000000) * 1000 + 1;
          if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || ::timer_settime(timer, 0, &when, nullptr) != 0)
            ::_exit(4);
        } else {
          gate.CutAt = plan.KillChange;
        }
      }
      const auto start = std::chrono::steady_clock::now();
      table.Commit(batch, plan.Flush);
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      gate.Counting = false;
      Report done{'D', batch, static_cast<int32_t>(micros), static_cast<int32_t>(gate.Seen)};
      (void)!::write(fd, &done, sizeof done);
    }
  } catch (...) {
    ::_exit(2);
  }
  ::_exit(0);
}

TEST(VldCommitCrash, WritersKilledDuringCommitsLoseNothingCommitted) {
  ScratchDir dir;
  const std::string name = dir / "crash.vdb";
  CrashTable::Create(name, kPageSize);
  int32_t D = 0;
  {
    CrashTable table(name, 64);
    D = table.D();
  }
  CrashModel model;
  int32_t modelBatch = 0;
  std::mt19937 random(kSeed);
  // What earlier commits took, so that the kills fall inside commits.
  int64_t longestCommit = 0;
  int64_t mostChanges = 0;
  int32_t killedInCommit = 0;
  const int32_t rounds = Rounds();
  for (int32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << ", batch " << modelBatch);
    KillPlan plan;
    plan.KillBatch = modelBatch + 1 + static_cast<int32_t>(random() % 3);
    plan.Flush = round % 4 == 3;
    plan.CachePages = round % 3 == 1 ? 4 : 64;
    if (round % 2 == 1 && longestCommit > 0) {
      plan.DelayMicros = static_cast<int32_t>(random() % static_cast<uint64_t>(longestCommit + 1));
    } else {
      plan.KillChange = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(mostChanges, 40)));
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      RunWriter(name, model, D, plan, fds[1]);
    }
    ::close(fds[1]);
    int32_t lastStarted = modelBatch, lastDone = modelBatch;
    for (;;) {
      Report report;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, platform::testing::kChildTimeoutMs) != 1) break;
      const ssize_t got = ::read(fds[0], &report, sizeof report);
      if (got != static_cast<ssize_t>(sizeof report)) break;
      if (report.What == 'S') lastStarted = report.Batch;
      if (report.What == 'D') {
        lastDone = report.Batch;
        longestCommit = std::max<int64_t>(longestCommit, report.Micros);
        mostChanges = std::max<int64_t>(mostChanges, report.Changes);
      }
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the writer failed: " << WEXITSTATUS(status);
    if (WIFSIGNALED(status) && lastStarted > lastDone) ++killedInCommit;

    CrashTable table(name, 64);
    EXPECT_FALSE(table.OpenedNeedingRepair());
    const int32_t batch = table.Batch();
    ASSERT_TRUE(batch == lastDone || batch == lastStarted) << "file " << batch << ", done " << lastDone
                                                           << ", started " << lastStarted;
    while (modelBatch < batch) testing::MakeCrashBatch(model, ++modelBatch, kSeed, kOpsPerBatch, kRows, D);
    ASSERT_EQ(table.Verify(model), "");
  }
  EXPECT_GT(killedInCommit, rounds / 3) << "most kills are meant to fall inside a commit";

  CrashTable table(name, 64);
  for (const CrashOp& op : testing::MakeCrashBatch(model, ++modelBatch, kSeed, kOpsPerBatch, kRows, D)) table.Apply(op);
  table.Commit(modelBatch, true);
  EXPECT_EQ(table.Verify(model), "");
}

}  // namespace
}  // namespace valdrin
