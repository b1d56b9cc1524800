// The debugger through the job interface: a scripted front end (the debug
// callback answers from a script; a second thread issues commands while
// the job runs) checks where every stop lands and what it shows.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxpldebug.h"
#include "platform/clock.h"

namespace brenmox::testing {
namespace {

// One stop of a script: where the job must stand, the value of t there,
// and the command the front end answers with (0: none - another thread
// or a later call decides).
struct TStop {
  int32_t Line;
  const char* T;
  int16_t (*Command)(int16_t session);
};

struct TFrontEnd {
  int16_t Session = 0;
  std::vector<TStop> Script;
  size_t Next = 0;
  std::vector<std::string> Seen;  // "module:line t"
  std::atomic<int32_t> Stops{0};
  std::atomic<int64_t> Passes{0};
  int16_t DoneWhileRunning = 0;
};
TFrontEnd* Front = nullptr;

std::string VariableT(int16_t session) {
  char name[16], value[40];
  for (int16_t n = 1; n <= 20; ++n)
    if (BmxSessGetVarInfo(session, n, name, 15, value, 39) >= 0 && std::string(name) == "t") return value;
  return "?";
}

void DebugCallback(uint8_t stopped) {
  TFrontEnd& f = *Front;
  if (!stopped) {
    ++f.Passes;
    return;
  }
  char module[64] = {};
  int32_t line = 0;
  BmxSessGetCurrentDebugLine(f.Session, module, 63, &line);
  f.Seen.push_back(std::string(module) + ":" + std::to_string(line) + " " + VariableT(f.Session));
  if (f.Stops == 0) f.DoneWhileRunning = BmxSessDoneCompiler(f.Session);
  ++f.Stops;
  if (f.Next < f.Script.size()) {
    const TStop& s = f.Script[f.Next++];
    if (s.Command) s.Command(f.Session);
  } else {
    BmxSessContinueExecution(f.Session);
  }
}

class Debugger : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
    ASSERT_EQ(CreateTable(Session, "T", {Field("N", bctInteger)}), 0) << LastError(Session);
    Table = BmxTableCreate(Open(Session, u"T"), "T");
    ASSERT_GT(Table, 0);
    Front = &F;
    F.Session = Session;
    BmxSetDebugCallback(DebugCallback);
  }
  void TearDown() override {
    BmxSetDebugCallback(nullptr);
    Front = nullptr;
    BmxSessDoneCompiler(Session);
  }
  void Compile(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    const std::string path = Dir / name;
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(BmxSessCompileProgram3(Session, path.c_str(), "", "", "", "", 1), 0) << LastError(Session);
  }
  std::vector<std::string> Expected() const {
    std::vector<std::string> lines;
    for (const TStop& s : F.Script) lines.push_back("D.mod:" + std::to_string(s.Line) + " " + s.T);
    return lines;
  }

  int16_t Session = 0;
  int16_t Table = 0;
  TFrontEnd F;
  platform::ManualClock Clock;
  platform::ClockScope ClockInPlace{Clock};
};

const std::vector<std::string> Program = {
    "var t = 0",                       // 1
    "procedure p(n: Integer): Integer",  // 2
    "t := t + n",                      // 3
    "return n * 2",                    // 4
    "endproc",                         // 5
    "t := 1",                          // 6
    "var r = p(5)",                    // 7
    "t := t + 100",                    // 8
    "t := t + 1000",                   // 9
};

TEST_F(Debugger, StopsAndStepsFollowTheScript) {
  Compile("D.mod", Program);
  // Two breakpoints on one line, one cleared: the line still stops.
  EXPECT_EQ(BmxSessSetBreakpoint(Session, "D.mod", 8), 0);
  EXPECT_EQ(BmxSessSetBreakpoint(Session, "/some/dir/D", 8), 0);
  EXPECT_EQ(BmxSessClearBreakpoint(Session, "D", 8), 0);
  EXPECT_EQ(BmxSessSetBreakpoint(Session, "D.mod", 3), 0);
  EXPECT_EQ(BmxSessSetBreakpoint(Session, "Other.mod", 3), -20);
  int32_t lines[4] = {};
  EXPECT_EQ(BmxSessGetBreakpoints(Session, "D.mod", lines, 1), 2);
  EXPECT_EQ(lines[0], 8);
  EXPECT_EQ(lines[1], 0) << "no more than the capacity";
  EXPECT_EQ(BmxSessGetCountBreakpoints(Session, "D.mod"), 2);

  // Paused at the first line; a breakpoint in a procedure called from an
  // expression; step over inside it; the kept breakpoint; step into.
  F.Script = {{1, "0", BmxSessContinueExecution},
              {3, "1", BmxSessStepOver},
              {4, "6", BmxSessContinueExecution},
              {8, "6", BmxSessTraceInto},
              {9, "106", BmxSessContinueExecution}};
  EXPECT_EQ(BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 1), 0) << LastError(Session);
  EXPECT_EQ(F.Seen, Expected());
  EXPECT_EQ(F.DoneWhileRunning, -19) << "the compiler stays while its job runs";
  EXPECT_EQ(BmxSessGetDebugState(Session), bdsNone);

  // Step over a line whose procedure holds a breakpoint: it stops there.
  // Step into a procedure called from an expression: its first line.
  F.Seen.clear();
  F.Next = 0;
  // (The procedure's own line is a line of the code too; t holds the
  // last run's value until line 1 runs.)
  F.Script = {{1, "1106", BmxSessStepOver}, {2, "0", BmxSessStepOver}, {6, "0", BmxSessStepOver},
              {7, "1", BmxSessStepOver}, {3, "1", BmxSessContinueExecution}, {8, "6", BmxSessContinueExecution}};
  EXPECT_EQ(BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 1), 0) << LastError(Session);
  EXPECT_EQ(F.Seen, Expected());
  ASSERT_EQ(BmxSessClearBreakpoint(Session, "D.mod", 3), 0);
  ASSERT_EQ(BmxSessClearBreakpoint(Session, "D.mod", 8), 0);
  F.Seen.clear();
  F.Next = 0;
  F.Script = {{1, "1106", BmxSessStepOver}, {2, "0", BmxSessStepOver}, {6, "0", BmxSessStepOver},
              {7, "1", BmxSessTraceInto}, {3, "1", BmxSessStepOver}, {4, "6", BmxSessContinueExecution}};
  EXPECT_EQ(BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 1), 0) << LastError(Session);
  EXPECT_EQ(F.Seen, Expected());
  EXPECT_EQ(VariableT(Session), "1106");
}

TEST_F(Debugger, AnotherThreadPausesARunningJobAndResetsItWhileItWaits) {
  Compile("D.mod", {"var t = 0", "var i = 0", "while i < 100000000", "i := i + 1", "end", "t := 1"});
  // Nothing answers at the stop: the second thread resets the job.
  F.Script = {{0, "", nullptr}};
  std::thread host([&] {
    while (BmxSessGetDebugState(Session) != bdsRunning) std::this_thread::yield();
    BmxSessPauseExecution(Session);
    while (BmxSessGetDebugState(Session) != bdsWaiting) std::this_thread::yield();
    BmxSessResetExecution(Session);
  });
  const int16_t r = BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 0);
  host.join();
  EXPECT_EQ(r, 0) << "a reset ends the job without an error";
  ASSERT_EQ(F.Seen.size(), 1u);
  // A line before the last: the job is running from its first line on,
  // so the pause may come before the loop as well as in it.
  const std::string_view seen = F.Seen[0];
  EXPECT_TRUE(seen.size() == 9 && seen.substr(0, 6) == "D.mod:" && seen[6] >= '1' && seen[6] <= '5' &&
              seen.substr(7) == " 0")
      << F.Seen[0];
  EXPECT_GE(F.Passes.load(), 1) << "the waiting job calls back on every pass";
  EXPECT_EQ(VariableT(Session), "0") << "nothing after the stop ran";
  int16_t code = 0;
  char text[100] = {};
  BmxSessGetLastError(Session, &code, text, 99);
  EXPECT_EQ(code, 0) << text;
  EXPECT_EQ(BmxSessGetDebugState(Session), bdsNone);
}

TEST_F(Debugger, ATransientBreakpointGoesWhenHitAConditionalOneStaysLikeAPermanentOne) {
  Compile("D.mod", Program);
  TBmxDebugger& debugger = *bmxjobs::SessionDebugger(Session);
  ASSERT_EQ(debugger.SetBreakpoint("D.mod", 8, bpmTransient), 0);
  ASSERT_EQ(debugger.SetBreakpoint("D.mod", 9, bpmCondition), 0);
  F.Script = {{8, "6", BmxSessContinueExecution}, {9, "106", BmxSessContinueExecution}};
  EXPECT_EQ(BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 0), 0) << LastError(Session);
  EXPECT_EQ(F.Seen, Expected());
  int32_t lines[2] = {};
  EXPECT_EQ(BmxSessGetBreakpoints(Session, "D.mod", lines, 2), 1);
  EXPECT_EQ(lines[0], 9);
  // A job that runs without stopping leaves the debugger idle.
  ASSERT_EQ(BmxSessClearBreakpoint(Session, "D.mod", 9), 0);
  F.Seen.clear();
  F.Passes = 0;
  EXPECT_EQ(BmxExecuteJob(Table, "D.mod", "", BMX_OUTPUT_NONE, 0, 0), 0);
  EXPECT_TRUE(F.Seen.empty());
  EXPECT_EQ(F.Passes.load(), 0);
}

}  // namespace
}  // namespace brenmox::testing
