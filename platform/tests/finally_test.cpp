// The finally guard: runs on every way out of a scope, lets its own
// exception out like a finally block, and never replaces an exception that
// is already unwinding the scope.

#include "platform/finally.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(Finally, RunsOnReturnAndOnException) {
  std::vector<std::string> log;
  auto leave = [&](bool raise) {
    TFinally done([&] { log.push_back("done"); });
    log.push_back("body");
    if (raise) throw std::runtime_error("raised");
  };
  leave(false);
  EXPECT_THROW(leave(true), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"body", "done", "body", "done"}));
}

TEST(Finally, TheBodysExceptionLeavesLikeAFinallyBlocks) {
  auto leave = [] { TFinally fail([] { throw std::logic_error("from the guard"); }); };
  EXPECT_THROW(leave(), std::logic_error);
}

TEST(Finally, AnExceptionAlreadyUnwindingIsTheOneReported) {
  auto leave = [] {
    TFinally fail([] { throw std::logic_error("from the guard"); });
    throw std::runtime_error("first");
  };
  try {
    leave();
    FAIL() << "nothing was raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// A guard that runs while an outer exception unwinds (a destructor during
// unwinding) still lets its own exception out of its own scope.
TEST(Finally, CountsOnlyExceptionsThatBeganOutsideItsScope) {
  struct Cleanup {
    bool Caught = false;
    ~Cleanup() {
      try {
        TFinally fail([] { throw std::logic_error("inner"); });
      } catch (const std::logic_error&) {
        Caught = true;
      }
      EXPECT_TRUE(Caught);
    }
  };
  EXPECT_THROW(
      {
        Cleanup c;
        throw std::runtime_error("outer");
      },
      std::runtime_error);
}

}  // namespace
}  // namespace platform
