// The debugger: breakpoints, the debug state and the wait loop.

#include "brenmox/language/bmxpldebug.h"

#include <algorithm>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "platform/clock.h"

namespace brenmox {

namespace {

std::atomic<TBmxDebugCallbackFunc>& PlDebugCallback() {
  static std::atomic<TBmxDebugCallbackFunc> callback{nullptr};
  return callback;
}

// The pointer is loaded once, so the null test and the call see the same callback even if a host
// replaces it in between.
void PlDebugNotify(uint8_t stopped) {
  if (TBmxDebugCallbackFunc callback = PlDebugCallback().load()) callback(stopped);
}

}  // namespace

void SetDebugCallbackFunc(TBmxDebugCallbackFunc callback) { PlDebugCallback().store(callback); }
TBmxDebugCallbackFunc GetDebugCallbackFunc() { return PlDebugCallback().load(); }

TBmxDebugger::TBmxDebugger(TBmxCompiler& compiler) : Compiler(compiler) { Compiler.SetDebugHook(this); }

TBmxDebugger::~TBmxDebugger() { Compiler.SetDebugHook(nullptr); }

// Cuts everything through the last slash or backslash, so "src/lib\main.mod" is looked up as
// "main.mod". The result 0 means no unit; a name that ends in a separator gives it without a
// lookup.
uint16_t TBmxDebugger::UnitOf(std::string_view fileName) const {
  const size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  if (fileName.empty()) return 0;
  return Compiler.GetVariables().FindUnit(fileName);
}

int16_t TBmxDebugger::SetBreakpoint(std::string_view fileName, uint32_t line, TBreakPointMode mode) {
  const uint16_t unit = UnitOf(fileName);
  if (unit == 0) {
    Compiler.Services().SetLastError(err::ModuleNotFound, std::string(fileName));
    return -err::ModuleNotFound;
  }
  std::lock_guard<std::mutex> guard(Lock);
  // Duplicates are kept: a line set twice needs two clears before it stops matching.
  Breakpoints.push_back({unit, line, mode});
  HasBreakpoints.store(true);
  return 0;
}

int16_t TBmxDebugger::ClearBreakpoint(std::string_view fileName, uint32_t line) {
  const uint16_t unit = UnitOf(fileName);
  if (unit == 0) {
    Compiler.Services().SetLastError(err::ModuleNotFound, std::string(fileName));
    return -err::ModuleNotFound;
  }
  std::lock_guard<std::mutex> guard(Lock);
  const auto at = std::find_if(Breakpoints.begin(), Breakpoints.end(),
                               [&](const TBreakPoint& b) { return b.Unit == unit && b.Line == line; });
  if (at != Breakpoints.end()) Breakpoints.erase(at);
  // Updated while the lock is held, so the flag and the list change together for other holders of
  // the lock.
  HasBreakpoints.store(!Breakpoints.empty());
  return 0;
}

std::vector<uint32_t> TBmxDebugger::GetBreakpoints(std::string_view fileName) const {
  std::vector<uint32_t> lines;
  const uint16_t unit = UnitOf(fileName);
  if (unit == 0) return lines;
  std::lock_guard<std::mutex> guard(Lock);
  for (const TBreakPoint& b : Breakpoints)
    if (b.Unit == unit) lines.push_back(b.Line);
  return lines;
}

bool TBmxDebugger::FindBreakpoint(uint16_t unit, uint32_t line) const {
  std::lock_guard<std::mutex> guard(Lock);
  return std::any_of(Breakpoints.begin(), Breakpoints.end(),
                     [&](const TBreakPoint& b) { return b.Unit == unit && b.Line == line; });
}

bool TBmxDebugger::HasCurrentLineBreakpoint(uint16_t unit, uint32_t line) {
  // Running code asks this at every line marker, so an empty list costs one atomic load and no
  // lock.
  if (!HasBreakpoints.load()) return false;
  std::lock_guard<std::mutex> guard(Lock);
  const auto at = std::find_if(Breakpoints.begin(), Breakpoints.end(),
                               [&](const TBreakPoint& b) { return b.Unit == unit && b.Line == line; });
  if (at == Breakpoints.end()) return false;
  // Only the first match counts: a transient entry behind a permanent one for the same line stays
  // in the list.
  if (at->Mode == bpmTransient) Breakpoints.erase(at);
  HasBreakpoints.store(!Breakpoints.empty());
  return true;
}

void TBmxDebugger::StartJob(bool pause) {
  State.store(stRunning);
  // Without a pause the pending command is left as it was, so a pause posted before the start
  // still stops the job at its first line.
  if (pause) Command.store(dcPause);
}

void TBmxDebugger::ResetExecutionState() {
  State.store(stNone);
  Command.store(dcNone);
}

bool TBmxDebugger::AtLine(uint16_t unit, uint32_t line) {
  TBmxDebugState state = State.load();
  if (state == stNone) return false;
  TBmxDebugCommand pause = dcPause;
  // Takes the command only if it is a pause. Any other stays pending and is handled in the first
  // pass of the next stop.
  if (Command.compare_exchange_strong(pause, dcNone)) state = stTracing;
  // A step over stops at the next line of the code it was given in (or of
  // a caller, once that code returns); lines of what it calls stop only at
  // breakpoints.
  if (state == stStepping && Compiler.RunDepth() <= StepDepth) state = stTracing;
  // When already tracing, the breakpoint test is skipped, so a transient breakpoint on this line
  // is not used up.
  const bool stop = state == stTracing ||
                    ((state == stRunning || state == stStepping) && HasCurrentLineBreakpoint(unit, line));
  if (!stop) return false;
  // Stored before the callback runs, so the host sees the waiting state and a command it posts
  // there is taken in the first pass.
  State.store(stWaiting);
  PlDebugNotify(1);
  while (State.load() == stWaiting) {
    // The exchange reads and clears in one step, so each command acts once and one posted
    // meanwhile is not wiped out.
    switch (Command.exchange(dcNone)) {
      case dcPause:
      case dcTraceInto: State.store(stTracing); break;
      case dcStepOver: State.store(stStepping); break;
      case dcReset: State.store(stBreak); break;
      case dcRun: State.store(stRunning); break;
      case dcNone: break;
    }
    PlDebugNotify(0);
    // The state is read again because the command or the callback may have ended the wait; then
    // execution resumes without a sleep.
    if (State.load() == stWaiting) platform::Sleep(PollMilliseconds);
  }
  switch (State.load()) {
    case stBreak:
      // The whole job ends here, quietly.
      Compiler.Services().StopRequest = true;
      return true;
    // Recorded on the job's thread as it leaves the stop, so the depth is that of the line being
    // stepped over.
    case stStepping: StepDepth = Compiler.RunDepth(); break;
    default: break;
  }
  return false;
}

}  // namespace brenmox
