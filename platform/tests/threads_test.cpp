/*
 * Exercises the critical section, the thread class and the background pass with real threads.
 * Because the holder of a section may enter it again, a test that wants to know whether the
 * section is held asks from a second thread. The thread tests construct, Start and then WaitFor,
 * and plain variables shared with a body are read once WaitFor has returned. The last two tests
 * run code in a child process while other threads of the parent hold a pass or keep taking new
 * ones.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/tests/child_process.h"

namespace {

using platform::TCriticalSection;
using platform::TThread;

// Asks from another thread whether the section could be entered there now.
bool TryEnterFromOtherThread(TCriticalSection& section) {
  // The launch policy must be async: a deferred task would run inside get() on the calling thread,
  // and a holder asking there would be let in again. A successful entry is undone at once, so the
  // probe leaves the section as it found it.
  return std::async(std::launch::async, [&section] {
           if (!section.TryEnter()) return false;
           section.Leave();
           return true;
         }).get();
}

TEST(ThreadsCriticalSection, TryEnterFromAnotherThreadFailsWhileHeld) {
  TCriticalSection section;
  EXPECT_TRUE(TryEnterFromOtherThread(section));
  section.Enter();
  EXPECT_FALSE(TryEnterFromOtherThread(section));
  section.Leave();
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(ThreadsCriticalSection, TheHolderMayEnterAgainAndMustLeaveAsOften) {
  TCriticalSection section;
  section.Enter();
  EXPECT_TRUE(section.TryEnter());
  section.Enter();
  // The section has been entered three times by now. Two leaves bring the depth from 3 to 1, so
  // the other thread is still refused, and the third one frees it.
  section.Leave();
  section.Leave();
  EXPECT_FALSE(TryEnterFromOtherThread(section));
  section.Leave();
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(ThreadsCriticalSection, GuardHoldsTheSectionForItsScope) {
  TCriticalSection section;
  {
    platform::CriticalSectionLock lock(section);
    EXPECT_FALSE(TryEnterFromOtherThread(section));
  }
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(ThreadsCriticalSection, KeepsConcurrentUpdatesApart) {
  TCriticalSection section;
  int64_t counter = 0;  // deliberately not atomic: the section must protect it
  std::vector<std::unique_ptr<TThread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<TThread>([&](TThread&) {
      for (int i = 0; i < 20000; ++i) {
        // The lock is taken for each increment, not around the loop, so the four threads can
        // interleave up to 80000 times. One lost update would leave the counter below that.
        platform::CriticalSectionLock lock(section);
        ++counter;
      }
    }));
  }
  for (auto& thread : threads) thread->Start();
  for (auto& thread : threads) thread->WaitFor();
  EXPECT_EQ(counter, 4 * 20000);
}

// Holders that enter again to different depths while others wait: at every
// depth the holder is still alone, and a thread's last leave, not an inner
// one, lets the others in.
TEST(ThreadsCriticalSection, ReenteringHoldersStayAloneUntilTheirLastLeave) {
  TCriticalSection section;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int64_t counter = 0;  // not atomic: the section must protect it
  constexpr int kDepths[] = {1, 2, 3, 5};
  std::vector<std::unique_ptr<TThread>> threads;
  for (int depth : kDepths) {
    // The depth is captured by value because the threads start after this loop has ended, when a
    // reference to its variable would dangle.
    threads.push_back(std::make_unique<TThread>([&, depth](TThread&) {
      for (int i = 0; i < 5000; ++i) {
        section.Enter();
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is inside. Only the outermost entry counts itself, which keeps re-entry from looking
        // like an overlap.
        if (inside.fetch_add(1) != 0) overlap = true;
        for (int d = 1; d < depth; ++d) {
          // Both ways of entering again are mixed: at depth 5, d runs from 1 to 4 and gives
          // TryEnter, Enter, TryEnter, Enter. For the holder a refused TryEnter is an error too.
          if (d % 2 == 0) section.Enter();
          else if (!section.TryEnter()) overlap = true;
          ++counter;
        }
        for (int d = 1; d < depth; ++d) {
          section.Leave();
          // The outermost entry is still held after each of these leaves. Had an inner leave let
          // another thread in, the count could read 2 here.
          if (inside.load() != 1) overlap = true;
        }
        ++counter;
        // The count must drop before the last leave. The other way round, the next holder could
        // enter, still find 1 and report an overlap that never happened.
        inside.fetch_sub(1);
        section.Leave();
      }
    }));
  }
  for (auto& thread : threads) thread->Start();
  for (auto& thread : threads) thread->WaitFor();
  EXPECT_FALSE(overlap.load());
  // A round adds depth - 1 in the inner loop and 1 after it, so depth in all: 5000 * 11 = 55000.
  EXPECT_EQ(counter, int64_t{5000} * (1 + 2 + 3 + 5));
  EXPECT_TRUE(TryEnterFromOtherThread(section));
}

TEST(ThreadsThread, RunsUntilTerminatedAndReturnsItsValue) {
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  std::promise<void> running;
  TThread thread([&](TThread& self) {
    int32_t rounds = 0;
    // The flag is tested after the round, so the body signals and sleeps at least once whenever it
    // runs.
    do {
      platform::Sleep(50);  // instant on the manual clock
      // A promise can be set only once; a second set_value would throw out of the body.
      if (++rounds == 1) running.set_value();
    } while (!self.GetTerminated());
    self.SetReturnValue(7);
  });
  EXPECT_FALSE(thread.GetStarted());
  thread.Start();
  running.get_future().wait();
  EXPECT_FALSE(thread.GetTerminated());
  thread.Terminate();
  EXPECT_TRUE(thread.GetTerminated());
  EXPECT_EQ(thread.WaitFor(), 7);
  EXPECT_TRUE(thread.GetFinished());
  EXPECT_EQ(thread.WaitFor(), 7);  // waiting again is harmless
  EXPECT_GT(clock.SleepCalls(), 0u);
}

class CountingThread : public TThread {
public:
  // The thread has to end here and not in the base destructor: by then Seen is already destroyed
  // and the Execute override is no longer in force, while the thread might still be using both.
  ~CountingThread() override {
    Terminate();
    WaitFor();
  }
  int32_t Limit = 5;
  // Filled by the thread without a lock, so other threads may read it only after WaitFor.
  std::vector<int32_t> Seen;

protected:
  void Execute() override {
    for (int32_t i = 0; i < Limit && !GetTerminated(); ++i) Seen.push_back(i);
    SetReturnValue(static_cast<int32_t>(Seen.size()));
  }
};

TEST(ThreadsThread, RunsAnOverriddenExecute) {
  CountingThread thread;
  thread.Start();
  EXPECT_EQ(thread.WaitFor(), 5);
  EXPECT_EQ(thread.Seen, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST(ThreadsThread, KeepsAnExceptionThatEscapesTheBody) {
  TThread thread([](TThread&) { throw std::runtime_error("disk gone"); });
  thread.Start();
  thread.WaitFor();
  std::exception_ptr fatal = thread.GetFatalException();
  // Rethrowing a null exception_ptr is undefined, so the test stops here if nothing was kept.
  ASSERT_TRUE(fatal);
  try {
    std::rethrow_exception(fatal);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
}

TEST(ThreadsThread, RefusesMisuseWithAnException) {
  TThread never([](TThread&) {});
  EXPECT_EQ(never.WaitFor(), 0);  // never started: nothing to wait for

  TThread twice([](TThread&) {});
  twice.Start();
  EXPECT_THROW(twice.Start(), platform::Exception);
  twice.WaitFor();

  TThread self([](TThread& me) {
    try {
      // A thread waiting for itself could never finish, so the call has to throw. The return value
      // tells which path ran: 1 if the wait came back, 2 if it threw.
      me.WaitFor();
      me.SetReturnValue(1);
    } catch (const platform::Exception&) {
      me.SetReturnValue(2);
    }
  });
  self.Start();
  EXPECT_EQ(self.WaitFor(), 2);
}

TEST(ThreadsThread, ManyWaitersAllSeeTheEnd) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // The body cannot finish before release is set, so the waiters are launched while the thread is
  // still unfinished.
  TThread thread([go](TThread& me) {
    go.wait();
    me.SetReturnValue(42);
  });
  thread.Start();
  std::vector<std::future<int32_t>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&thread] { return thread.WaitFor(); }));
  }
  release.set_value();
  for (auto& w : waiters) EXPECT_EQ(w.get(), 42);
}

TEST(ThreadsThread, DestroyingARunningThreadStopsAndJoinsIt) {
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  // Shared ownership lets the flag outlive the block, so it can be read after the thread object is
  // gone.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> running;
  {
    TThread thread([&running, stopped](TThread& self) {
      running.set_value();
      while (!self.GetTerminated()) platform::Sleep(10);
      stopped->store(true);
    });
    thread.Start();
    // Without this wait the destructor might run before the body has begun, and the test would not
    // cover a running thread.
    running.get_future().wait();
  }
  // The store is the body's last step, so seeing true right after the block shows that the
  // destructor both asked the loop to end and waited for it.
  EXPECT_TRUE(stopped->load());
}

}  // namespace

// A fork waits for a background pass under way, and the child can run
// passes of its own; a pass that allocates all the time beside forks that
// allocate in the child never leaves a child stuck on a lock of a thread it
// does not have.
TEST(ThreadsBackgroundPass, AForkWaitsForThePassUnderWay) {
  std::atomic<bool> inside{false};
  std::atomic<int64_t> leftAt{0};
  std::thread worker([&] {
    const platform::TBackgroundPass pass;
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Stamped while the pass is still held, so a fork that waits for the pass cannot return before
    // this moment.
    leftAt = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  while (!inside) std::this_thread::yield();
  const int child = platform::testing::RunInChild([] {
    const platform::TBackgroundPass pass;
    return 7;
  });
  // Taken before the join. Afterwards the worker would be finished in any case, and the comparison
  // would hold even if the fork had not waited.
  const int64_t forkedBy = std::chrono::steady_clock::now().time_since_epoch().count();
  worker.join();
  EXPECT_EQ(child, 7);
  EXPECT_NE(leftAt.load(), 0);
  EXPECT_LE(leftAt.load(), forkedBy);
}

TEST(ThreadsBackgroundPass, ChildrenOfAProcessWithBusyPassesNeverHang) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([&] {
      while (!stop) {
        const platform::TBackgroundPass pass;
        std::vector<std::unique_ptr<std::string>> junk;
        for (int i = 0; i < 64; ++i) junk.push_back(std::make_unique<std::string>(100 + i, 'x'));
      }
    });
  for (int round = 0; round < 100; ++round) {
    const int child = platform::testing::RunInChild([] {
      std::vector<std::string> mine(256, std::string(200, 'y'));
      const platform::TBackgroundPass pass;
      return mine.size() == 256 ? 0 : 1;
    });
    if (child != 0) {
      // The loop is left with break, not with a fatal assertion, because the workers must still be
      // stopped and joined: destroying a joinable std::thread terminates the process.
      ADD_FAILURE() << "child of round " << round << " answered " << child;
      break;
    }
  }
  stop = true;
  for (auto& w : workers) w.join();
}
