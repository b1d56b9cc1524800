#pragma once
// The debugger of the procedural language: breakpoints by unit and line, a
// debug state and a pending command, and the wait loop run at every line
// marker of code compiled with debug information.
//
// A host drives it through the job interface: it sets breakpoints, and
// while a job runs (or waits at a stop) it issues commands - pause, step
// into, step over, run, reset - from the debug callback or from another
// thread. The pending command, the state and the stop request are atomic;
// the breakpoint list has a lock of its own, so a host may change it while
// the job runs. Everything else belongs to the job's thread.
//
// When the job stops, the host's debug callback gets 1; while it waits, the
// callback gets 0 on every pass and the loop sleeps 10 ms (through the
// process clock, so tests can run it on a manual one).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/language/bmxplcompiler.h"

namespace brenmox {

enum TBreakPointMode : uint8_t { bpmPermanent, bpmCondition, bpmTransient };

struct TBreakPoint {
  uint16_t Unit = 0;
  uint32_t Line = 0;
  TBreakPointMode Mode = bpmPermanent;
};

enum TBmxDebugState : uint8_t { stNone, stRunning, stWaiting, stStepping, stTracing, stBreak };
enum TBmxDebugCommand : uint8_t { dcNone, dcPause, dcTraceInto, dcStepOver, dcReset, dcRun };

// The host's debug callback (1: the job stopped, 0: a pass of the wait).
// Process-wide; null calls nothing.
using TBmxDebugCallbackFunc = void (*)(uint8_t stopped);
void SetDebugCallbackFunc(TBmxDebugCallbackFunc callback);
TBmxDebugCallbackFunc GetDebugCallbackFunc();

class TBmxDebugger : public TBmxDebugHook {
public:
  // Installs itself as the compiler's debug hook; the destructor takes it
  // back. The compiler outlives the debugger.
  explicit TBmxDebugger(TBmxCompiler& compiler);
  ~TBmxDebugger() override;
  TBmxDebugger(const TBmxDebugger&) = delete;
  TBmxDebugger& operator=(const TBmxDebugger&) = delete;

  static constexpr uint32_t PollMilliseconds = 10;

  // The unit is found by the file-name part of the name (".mod" added
  // when it has no extension). 0, or -20 for a unit the program does not
  // hold (the compiler's error detail names it).
  int16_t SetBreakpoint(std::string_view fileName, uint32_t line, TBreakPointMode mode = bpmPermanent);
  // Removes the first breakpoint of that unit and line (none: nothing).
  int16_t ClearBreakpoint(std::string_view fileName, uint32_t line);
  // The lines of the unit's breakpoints in list order; empty for an
  // unknown unit.
  std::vector<uint32_t> GetBreakpoints(std::string_view fileName) const;
  bool FindBreakpoint(uint16_t unit, uint32_t line) const;
  // True for a breakpoint at the unit and line; a transient one goes.
  bool HasCurrentLineBreakpoint(uint16_t unit, uint32_t line);

  int16_t PauseExecution() { return Post(dcPause); }
  int16_t TraceInto() { return Post(dcTraceInto); }
  int16_t StepOver() { return Post(dcStepOver); }
  int16_t ResetExecution() { return Post(dcReset); }
  int16_t ContinueExecution() { return Post(dcRun); }
  void SetDebugState(TBmxDebugState state) { State.store(state); }
  TBmxDebugState GetDebugState() const { return State.load(); }
  TBmxDebugCommand PendingCommand() const { return Command.load(); }
  // A job starts: running, and with `pause` stopping at its first line.
  void StartJob(bool pause);
  // No debugging and no pending command.
  void ResetExecutionState();

  // The wait loop: true ends the run without an error (a reset).
  bool AtLine(uint16_t unit, uint32_t line) override;
  void JobStarts(bool pause) override { StartJob(pause); }
  void JobEnds() override { ResetExecutionState(); }

private:
  int16_t Post(TBmxDebugCommand command) {
    Command.store(command);
    return 0;
  }
  uint16_t UnitOf(std::string_view fileName) const;

  TBmxCompiler& Compiler;
  std::atomic<TBmxDebugState> State{stNone};
  std::atomic<TBmxDebugCommand> Command{dcNone};
  // The run depth at which a step over was given: deeper lines do not stop
  // unless they hold a breakpoint.
  int32_t StepDepth = 0;
  mutable std::mutex Lock;
  std::vector<TBreakPoint> Breakpoints;
  std::atomic<bool> HasBreakpoints{false};
};

}  // namespace brenmox
