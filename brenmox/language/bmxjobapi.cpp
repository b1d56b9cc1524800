// The job interface: compilers per session, running compiled code, and the
// exported functions over them.

#include "brenmox/language/bmxjobapi.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxengdispatch.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxcgi.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/language/bmxplclasses.h"
#include "brenmox/language/bmxpldebug.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplreport.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcursor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtablesession.h"
#include "platform/text.h"

namespace brenmox::bmxjobs {

namespace rc = brenmox::bmxresult;
using bmxeng::CopyOut;
using bmxeng::TextIn;

namespace {

// The language of one session: its compiler, its debugger and how many
// calls into it are running (a callback of a running job may call in).
//
// It is a user of its local session, so it is told when the session goes
// (deleted, or uninitialised at the end of the process). Until then the
// session and its services are alive, and a call on a known session needs
// no look into the session list.
struct TJobSession final : public IBmxSessionUser {
  // Declared before the debugger, which is built on a reference to it, so that the debugger is
  // destroyed first.
  std::unique_ptr<TBmxCompiler> Compiler;
  std::unique_ptr<TBmxDebugger> Debugger;
  // Above zero while a call is inside this language. JobSessionOf, SessionEnds and
  // BmxSessDoneCompiler do not free the entry then, and SolveIn and EvalConditionIn use it to tell
  // an outermost run from a nested one.
  int32_t Running = 0;
  // Not owned, and valid only until Ended is set.
  TBmxLocalSession* Local = nullptr;
  TBmxServices* Services = nullptr;
  bool Ended = false;
  // The code of the outermost expression run, kept for its room.
  std::string Code;
  TJobSession() = default;
  // The local session holds this object's address as one of its users, so it may be neither copied
  // nor moved.
  TJobSession(const TJobSession&) = delete;
  TJobSession& operator=(const TJobSession&) = delete;
  void SessionEnds() override { Ended = true; }
  // The classes of the session's class modules go with its compiler.
  ~TJobSession() {
    // There is no compiler when its construction threw and the half-made entry is being dropped.
    if (Compiler) UnregisterNativeClasses(Compiler->GetVariables());
    // An ended session is no longer touched, since its pointer may be dead; a live one must forget
    // this user before the memory goes.
    if (Local && !Ended) Local->RemoveUser(this);
  }
};

// Slot n - 1 belongs to session handle n, and a slot may be empty. The entries are held by pointer
// so that growing the list does not move a TJobSession whose address the local session or a
// running call holds.
std::vector<std::unique_ptr<TJobSession>>& JobSessions() {
  static std::vector<std::unique_ptr<TJobSession>> sessions;
  return sessions;
}

// Only looks up and builds nothing. The entry found may belong to a session that has ended, so
// callers that need a live one check Ended.
TJobSession* FindJobSession(int16_t session) {
  auto& list = JobSessions();
  if (session < 1 || size_t(session) > list.size()) return nullptr;
  return list[size_t(session - 1)].get();
}

// A session whose expression language is in place (a session without an
// open database may have none): the compiler needs its coder, solver and
// symbol store.
bool LanguageReady(TBmxLocalSession& local) {
  TBmxServices* services = local.GetServices();
  return services && services->GetCoder() && services->GetSolver() && services->GetVariables();
}

// nullptr only while the job of an ended session with the same handle
// still runs.
TJobSession* JobSessionOf(TBmxLocalSession& local) {
  const int16_t session = local.GetHandle();
  auto& list = JobSessions();
  // The list grows just as far as the handle asks: handle 3 on an empty list makes three slots,
  // two of them empty.
  if (list.size() < size_t(session)) list.resize(size_t(session));
  // A reference into the list, so nothing may resize the list until the function is done with it.
  std::unique_ptr<TJobSession>& entry = list[size_t(session - 1)];
  // What an ended session left (its job was running when it went) is no
  // language of the session now behind the handle.
  if (entry && entry->Ended && entry->Running == 0) entry.reset();
  // Everything is built outside the list and moved in last. If a constructor throws, the slot
  // stays empty and the next call tries again. Registering as user before the move is fine,
  // because the move changes the owner but not the address.
  if (!entry) {
    auto made = std::make_unique<TJobSession>();
    made->Compiler = std::make_unique<TBmxCompiler>(session, *local.GetServices());
    made->Debugger = std::make_unique<TBmxDebugger>(*made->Compiler);
    made->Local = &local;
    made->Services = local.GetServices();
    local.AddUser(made.get());
    entry = std::move(made);
  }
  return entry->Ended ? nullptr : entry.get();
}

// Counts a call into the session's language while it runs.
class TJobRunning {
public:
  // Bound to a scope so that the count also falls when the body leaves by an exception; a count
  // left too high would keep the language from ever being freed.
  explicit TJobRunning(TJobSession& s) : S(s) { ++S.Running; }
  ~TJobRunning() { --S.Running; }
  TJobRunning(const TJobRunning&) = delete;
  TJobRunning& operator=(const TJobRunning&) = delete;

private:
  TJobSession& S;
};

// A session function: -105 for anything but a local session, nothing
// escaping from `body`.
template <class TBody>
int16_t OnJobSession(int16_t session, TBody&& body) noexcept {
  return bmxeng::OnSession<int16_t>(
      session, bmxeng::TSessionNeeds::Exists,
      [&](TBmxLocalSession& local) -> int16_t {
        // The check comes first because JobSessionOf hands the session's services to the new
        // compiler without testing them.
        TJobSession* s = LanguageReady(local) ? JobSessionOf(local) : nullptr;
        if (!s) return rc::InvalidSessionHandle;
        // Counted before the body starts, so inside the body the outermost call sees Running as 1
        // and a callback's call sees 2 or more.
        TJobRunning running(*s);
        return body(*s);
      },
      int16_t(rc::InvalidSessionHandle));
}

// The language of a session it knows, whose session has not ended and
// whose expression language is in place: found without the session list.
// nullptr sends the call the long way, which answers for every other
// handle.
TJobSession* KnownJobSession(int16_t session) noexcept {
  TJobSession* s = FindJobSession(session);
  // Ended has to be tested before the services are read, since they are gone with the session.
  if (!s || s->Ended || !s->Services) return nullptr;
  const TBmxServices& services = *s->Services;
  return services.GetCoder() && services.GetSolver() && services.GetVariables() ? s : nullptr;
}

// OnJobSession for the calls made over and over (expressions and
// conditions): a known session goes straight to `body`, still with
// nothing escaping.
template <class TBody>
int16_t OnKnownJobSession(int16_t session, TBody&& body) noexcept {
  // The short way works only after some earlier call has built the language; the first call on a
  // session falls through to OnJobSession, which builds it.
  if (TJobSession* s = KnownJobSession(session))
    return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
      TJobRunning running(*s);
      return body(*s);
    });
  return OnJobSession(session, body);
}

// Accepts both kinds of slash, so "C:\jobs\list.job" and "jobs/list.job" both give "list.job". The
// cut to 255 comes after the directory is off, so a long path does not cost the name its end.
std::string StripDirectory(std::string name) {
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 255) name.resize(255);
  return name;
}

// LF ends a line and a CR before it is dropped. "a\r\nb\n" gives the two lines "a" and "b", while
// an empty text gives one empty line.
TTextList SplitLines(std::string_view text) {
  TTextList lines;
  size_t from = 0;
  // The position may equal the size once, which is what lets an empty text yield its one line.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(from, end - from));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line break at the very end starts no further line. The test on `from` keeps the single
    // line of an empty text.
    if (end == text.size() && line.empty() && from > 0) break;
    lines.push_back({line, e_hard});
    // Without a closing line break this goes one past the size and ends the loop.
    from = end + 1;
  }
  return lines;
}

// One path per line, blank lines ignored; commas and semicolons are not separators here.
std::vector<std::string> SplitPaths(std::string_view text) {
  std::vector<std::string> paths;
  for (const TTextZeile& l : SplitLines(text))
    if (!l.Text.empty()) paths.push_back(l.Text);
  return paths;
}

// The relation slot of a local table handle of the session, 0 when it is
// none.
TBmxCursor* CursorOf(int16_t session, int16_t table) {
  // Gives the cursor itself, not a slot number. The range is tested before the lookup, and a
  // cursor of another session counts as none, so a caller cannot reach into a foreign session by
  // its table handle.
  TBmxCursor* cursor = table >= 1 && table <= 255 ? TBmxCursor::GetCursor(table) : nullptr;
  return cursor && cursor->GetSessionHandle() == session ? cursor : nullptr;
}

// Every positive handle's cursor hands its position to the evaluation's
// accessor of its relation.
// `first`, when given, is the cursor of the first handle, already found.
int16_t AttachTables(TBmxCompiler& compiler, const int16_t* tables, int16_t count, TBmxCursor* first = nullptr) {
  // Works through the handles in order and stops at the first bad one; the tables before it have
  // then already handed over their positions. Handles of zero or less are skipped, not refused.
  for (int16_t i = 0; i < count; ++i) {
    if (tables[i] <= 0) continue;
    TBmxCursor* cursor = i == 0 && first ? first : CursorOf(compiler.GetSession(), tables[i]);
    if (!cursor) return rc::InvalidTableHandle;
    // A relation may have no accessor in the evaluation, and the evaluation may use the cursor's
    // own one; in both cases there is nothing to copy.
    if (TBmxAccessor* accessor = compiler.GetSolver().GetAccessor(cursor->GetRltnIdx()))
      if (accessor != &cursor->GetAccessor()) accessor->TakeOver(cursor->GetAccessor(), tomCopy);
  }
  return 0;
}

// Puts the primary relation of an evaluation in place for its time.
class TPrimaryScope {
public:
  // Covers compiling as well as running, so that fields named without a table are resolved and
  // read against the same relation. Slot 0 stands for no table given.
  TPrimaryScope(TBmxCompiler& compiler, uint16_t slot) : Solver(compiler.GetSolver()) {
    if (TBmxEvalContext* c = Solver.GetEvalContext()) {
      Saved = c->GetPrimaryRltnIdx();
      c->SetPrimaryRltnIdx(slot);
      // Set last, as the sign that there is something to put back. Without an evaluation context
      // both constructor and destructor do nothing.
      Context = c;
    }
  }
  ~TPrimaryScope() {
    if (Context) Context->SetPrimaryRltnIdx(Saved);
  }
  TPrimaryScope(const TPrimaryScope&) = delete;
  TPrimaryScope& operator=(const TPrimaryScope&) = delete;

private:
  bmxcoresolver::TBmxCoreSolver& Solver;
  TBmxEvalContext* Context = nullptr;
  uint16_t Saved = 0;
};

// Runs compiled code: its expressions one after the other, separated by
// ";". 0, or the error (the session's last error tells more); 123 for an
// exception, whose message becomes the last error.
int16_t RunCompiledCode(TBmxCompiler& compiler, int16_t object, const std::string& code, TBmxVariant& value) {
  // The callers share this contract: 0 is success, 123 an exception, any other value an error
  // number. With several expressions `value` keeps what the last one left.
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  TBmxServices& services = compiler.Services();
  TBmxStack& stack = services.GetStack();
  // Remembered so that an exception thrown deep inside an expression does not leave its half-used
  // stack entries behind.
  const TBmxStack::TStackPosition mark = stack.GetStackPosition();
  // Saved and not simply reset at the end, because this run may itself be nested in a running job.
  const bool executing = solver.GetExecuting();
  solver.SetExecuting(true);
  services.StopRequest = false;
  services.Halted = false;
  int16_t error = 0;
  try {
    // Counts from 1, as the solver does, hence the "- 1" where the code is indexed.
    int32_t position = 1;
    while (true) {
      uint16_t highest = 0;
      // Moves `position` behind the expression it has evaluated. For two expressions the first
      // call stops on the ";", the loop steps over it, and the second call ends past the last
      // byte, which finishes the run.
      const int16_t r = solver.CalcExpression(object, code, position, 3, value, highest);
      if (r > 0) {
        error = r;
        // An error already recorded is more exact than this number and must not be overwritten.
        if (services.GetLastErrorNumber() == 0)
          services.SetLastError(r, platform::WideToAnsi(solver.GetErrorDetail()));
        break;
      }
      if (position > int32_t(code.size())) break;
      if (code[size_t(position - 1)] != ';') {
        error = 56;
        // The error position is stored in 16 bits, so one further back is reported as 65535 and
        // does not wrap round.
        services.SetLastErrorPos(err::ExpressionExpected, ";", uint16_t(std::min(position, 65535)), "", true);
        break;
      }
      ++position;
    }
  } catch (const std::exception& e) {
    stack.UnwindStack(mark);
    services.SetLastError(err::Exception, e.what());
    // The marker that ExecMacroIn and SolveIn turn into rc::EngineException.
    error = 123;
  }
  solver.SetExecuting(executing);
  return error;
}

// The column type and slot size of a value kind the record layout holds
// as a number; false for the others.
bool NumberSlot(int16_t kind, int16_t& type, uint32_t& size) {
  switch (kind) {
    case bvkInteger: size = 8; break;
    case bvkReal: size = 8; break;
    case bvkTime: size = 8; break;
    case bvkDate: size = 4; break;
    case bvkDateTime: size = 8; break;
    default: return false;
  }
  // A kind can have a slot size and still no column type; only a positive type counts as success.
  type = EasyTypeToDataType(kind);
  return type > 0;
}

// Writes the value into the caller's buffer as a nullable record field:
// its column type, or -103 with the length needed when it does not fit.
int16_t WriteValue(const TBmxVariant& value, void* buffer, int32_t* length, uint8_t* nullFlag) {
  // `length` is read here as the room available and is later overwritten with the length needed,
  // so the room must be saved first.
  const int32_t room = length ? *length : 0;
  int16_t type = 0;
  uint32_t size = 0;
  if (NumberSlot(value.Kind, type, size)) {
    // One byte more than the value for the null flag: an integer needs 9 bytes and a date 5.
    const uint32_t needed = size + 1;
    // Set before the test for room, so that a caller who gets "does not fit" knows what to
    // allocate for the next try.
    if (length) *length = int32_t(needed);
    if (nullFlag) *nullFlag = 1;
    if (!buffer || room < int32_t(needed)) return rc::DoesNotFit;
    TRecordBuffer out(static_cast<uint8_t*>(buffer), needed);
    const bool isNull = BmxVariantIsNull(value);
    switch (value.Kind) {
      case bvkInteger: WriteInt64(out, 0, needed, true, 5, int64_t(value.Word64), isNull); break;
      case bvkReal: {
        double d = 0;
        std::memcpy(&d, &value.Word64, sizeof d);
        WriteDouble(out, 0, needed, true, 5, d, isNull);
        break;
      }
      case bvkTime: WriteTicks(out, 0, needed, true, 5, int64_t(value.Word64), isNull); break;
      case bvkDate: WriteInt32(out, 0, needed, true, 5, int32_t(value.Word64), isNull); break;
      default: {
        TBmxTimeStamp ts;
        // A date-time keeps its day in Word32 and its milliseconds in Word64, unlike the other
        // kinds, which use Word64 alone.
        ts.Date = int32_t(value.Word32);
        ts.MSecs = int32_t(value.Word64);
        WriteTimeStamp(out, 0, needed, true, 5, ts, isNull);
        break;
      }
    }
    return type;
  }
  // Texts and everything else: a wide-string field as long as the buffer.
  constexpr int32_t smallest = 3;  // an empty text and its flag
  if (nullFlag) *nullFlag = 1;
  // A null buffer is the way to ask for the length. Only the minimum can be reported for texts:
  // one two-byte zero character and the flag byte.
  if (!buffer || room < smallest) {
    if (length) *length = smallest;
    return rc::DoesNotFit;
  }
  // The field is as wide as the buffer, so `length` stays as the caller set it.
  TRecordBuffer out(static_cast<uint8_t*>(buffer), size_t(room));
  if (value.Kind == bvkString)
    WriteWideString(out, 0, uint32_t(room), true, 5, value.Text, BmxVariantIsNull(value));
  else
    WriteWideString(out, 0, uint32_t(room), true, 5, u"", true);
  // Kinds that are neither number nor text also arrive here and are delivered as a null text.
  return bctWideString;
}

// A variant of the components as a literal of the expression language
// (texts built from pieces, so that no value can change the expression);
// false for a kind that has none.
bool ParamLiteral(const platform::Variant& v, std::string& out) {
  using namespace platform;
  const auto number = [&](double d) {
    // Infinity and NaN have no written form in the language, so they are refused before anything
    // is appended.
    if (!std::isfinite(d)) return false;
    char buffer[40];
    // Seventeen digits bring a double back exactly. The brackets keep a minus sign apart from what
    // stands before it, and the longest result, about 26 characters, fits the buffer.
    std::snprintf(buffer, sizeof buffer, "(%.17g)", d);
    out += buffer;
    return true;
  };
  switch (v.VarType()) {
    case varString:
    case varOleStr: {
      const std::string text = v.VarType() == varString ? v.AsString() : WideToAnsi(v.AsOleStr());
      // Begins with an empty text, so that the result is a text even when the value is empty or
      // starts with a Chr call.
      out += "(''";
      std::string piece;
      for (const char c : text) {
        // Quotes and control characters end the current piece and are written as Chr with their
        // number. The text it's becomes (''+'it'+Chr(39)+'s').
        if (c == '\'' || uint8_t(c) < 32) {
          if (!piece.empty()) out += "+'" + piece + "'";
          piece.clear();
          out += "+Chr(" + std::to_string(uint8_t(c)) + ")";
        } else {
          piece += c;
        }
      }
      if (!piece.empty()) out += "+'" + piece + "'";
      out += ")";
      return true;
    }
    case varBoolean: out += v.AsBoolean() ? "1" : "0"; return true;
    case varShortInt: out += std::to_string(v.AsShortInt()); return true;
    case varByte: out += std::to_string(v.AsByte()); return true;
    case varSmallint: out += std::to_string(v.AsSmallint()); return true;
    case varWord: out += std::to_string(v.AsWord()); return true;
    case varInteger: out += std::to_string(v.AsInteger()); return true;
    case varLongWord: out += std::to_string(v.AsLongWord()); return true;
    // Bracketed for the same reason as the floating point numbers: the value may be negative.
    case varInt64: out += "(" + std::to_string(v.AsInt64()) + ")"; return true;
    case varSingle: return number(double(v.AsSingle()));
    case varDouble: return number(v.AsDouble());
    // Nothing has been appended to `out` when this is returned, so the caller's text is still what
    // it was.
    default: return false;
  }
}

// The name is pasted into expression text as it stands, so only letters, digits, "_" and "." are
// let through, with no digit in front. Blanks, brackets, quotes and operators would turn a name
// into a larger expression.
bool PlainProcedureName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name)
    if (!(std::isalnum(uint8_t(c)) || c == '_' || c == '.')) return false;
  return !std::isdigit(uint8_t(name.front()));
}

// The value of a run as a variant of the components.
platform::Variant ValueToVariant(const TBmxVariant& v) {
  // Null and empty both become Null, and so does any kind besides integer, real and text, dates
  // and times included.
  if (BmxVariantIsNull(v) || BmxVariantIsEmpty(v)) return platform::Variant::Null();
  switch (v.Kind) {
    case bvkInteger: return platform::Variant(int64_t(v.Word64));
    case bvkReal: {
      double d = 0;
      std::memcpy(&d, &v.Word64, sizeof d);
      return platform::Variant(d);
    }
    case bvkString: return platform::Variant(v.Text);
    default: return platform::Variant::Null();
  }
}

// --- Macros, expressions and conditions -------------------------------------------------------------

int16_t ExecMacroIn(TJobSession& s, int16_t object, const int16_t* tables, int16_t count, std::u16string_view macro,
                    int16_t debugMode, TBmxVariant& value) {
  // Compiles the macro text against the first table's relation and the object's class, hands over
  // the table positions, then runs the code under the chosen debug state. Gives 0 or a negative
  // result code; details are in the session's last error.
  TBmxCompiler& compiler = *s.Compiler;
  TBmxServices& services = compiler.Services();
  uint16_t slot = 0;
  // Only a procedure call of the components may come without tables; it then runs with slot 0 as
  // primary relation.
  if (count > 0) {
    TBmxCursor* cursor = CursorOf(compiler.GetSession(), tables[0]);
    if (!cursor) return rc::InvalidTableHandle;
    slot = cursor->GetRltnIdx();
  }
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  // With an object, names in the macro are resolved in its class; class 0 means no object.
  const int16_t classId = object > 0 ? solver.GetObjectClassId(object) : int16_t(0);
  TPrimaryScope primary(compiler, slot);
  // Needed before compiling: the later tests for "no error recorded yet" would otherwise be misled
  // by an error of an earlier call.
  services.ClearLastError();
  std::string code;
  TBmxRltnIdxSet used;
  // A negative result is an error number with its sign turned. Code that was transformed is still
  // verified before it may run.
  const int16_t t = compiler.GetCoder().Transform(classId, slot, code, used, macro);
  if (t < 0 || compiler.GetSolver().VerifyExpression(classId, code) != 0) {
    // A macro that does not compile runs nothing and fails.
    if (services.GetLastErrorNumber() == 0)
      services.SetLastError(t < 0 ? int16_t(-t) : err::ExpressionExpected, platform::WideToAnsi(compiler.GetCoder().ErrorText));
    return rc::InvalidExpression;
  }
  // Done only after the macro has compiled, so that a faulty macro leaves the positions of the
  // evaluation untouched.
  if (const int16_t r = AttachTables(compiler, tables, count); r < 0) return r;
  const TBmxDebugState before = s.Debugger->GetDebugState();
  // Mode 1 runs under the debugger, 2 traces, anything else runs without it.
  s.Debugger->SetDebugState(debugMode == 1 ? stRunning : debugMode == 2 ? stTracing : stNone);
  const int16_t error = RunCompiledCode(compiler, object, code, value);
  // Only an exception brings the old state back. After a normal end or an error, the state the run
  // itself left stays in force.
  if (error == 123) s.Debugger->SetDebugState(before);
  // A stop asked for during this macro must not stop the next run as well.
  services.StopRequest = false;
  if (error == 123) return rc::EngineException;
  return error != 0 ? rc::InvalidExpression : int16_t(0);
}

int16_t SolveIn(TJobSession& s, int16_t object, const int16_t* tables, int16_t count, const void* tokens,
                void* result, int32_t* length, uint8_t* nullFlag) {
  // Runs code that was compiled beforehand and delivers the value in record format. Success is the
  // positive column type from WriteValue; negative values are errors, among them rc::DoesNotFit
  // with the length needed.
  TBmxCompiler& compiler = *s.Compiler;
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  uint16_t slot = 0;
  TBmxCursor* first = nullptr;
  // Tables are optional here; the first one names the primary relation. Its cursor is kept and
  // passed on to AttachTables, which saves a second lookup.
  if (count > 0) {
    first = CursorOf(compiler.GetSession(), tables[0]);
    if (!first) return rc::InvalidTableHandle;
    slot = first->GetRltnIdx();
  }
  if (!tokens) return rc::InvalidExpression;
  // The outermost run reuses the session's room for its code; a run from
  // inside another (a callback) has its own.
  std::string own;
  // Running already includes this call, so 1 means outermost. A nested run writing into the shared
  // string would overwrite the code the outer run is still reading.
  std::string& code = s.Running == 1 ? s.Code : own;
  {
    const auto* bytes = static_cast<const uint8_t*>(tokens);
    // The code starts with its length as four bytes, lowest first: 5, 0, 0, 0 announces five
    // bytes, nine with the header. They are put together one by one, so the pointer needs no
    // alignment.
    const uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                       uint32_t(bytes[3]) << 24;
    // Gets the whole block, header included, hence the length plus four.
    if (!TokenStreamFromPChar(bytes, size_t(n) + 4, code)) return rc::InvalidExpression;
  }
  TPrimaryScope primary(compiler, slot);
  if (count > 0)
    if (const int16_t r = AttachTables(compiler, tables, count, first); r < 0) return r;
  const bool strict = solver.GetStrictTypes();
  // Holds for this run only. RunCompiledCode turns a standard exception into 123, so the line
  // after it restores the old setting in that case too.
  solver.SetStrictTypes(true);
  TBmxVariant value;
  const int16_t error = RunCompiledCode(compiler, object, code, value);
  solver.SetStrictTypes(strict);
  if (error == 123) return rc::EngineException;
  if (error != 0) return rc::InvalidExpression;
  return WriteValue(value, result, length, nullFlag);
}

int16_t EvalConditionIn(TJobSession& s, int16_t object, const int16_t* tables, int16_t count, const void* condition) {
  TBmxCompiler& compiler = *s.Compiler;
  // Unlike SolveIn, a condition needs at least one table, as it is judged against that table's
  // current record.
  if (count <= 0 || !tables) return rc::InvalidTableHandle;
  TBmxCursor* cursor = CursorOf(compiler.GetSession(), tables[0]);
  if (!cursor) return rc::InvalidTableHandle;
  // No condition at all holds, just as an empty one does.
  if (!condition) return 0;
  const auto* bytes = static_cast<const uint8_t*>(condition);
  const uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                     uint32_t(bytes[3]) << 24;
  // An empty condition holds (a length whose low byte is 0 is a real one).
  if (n == 0) return 0;
  std::string own;
  std::string& code = s.Running == 1 ? s.Code : own;
  // Copied by length, so zero bytes inside the code survive.
  code.assign(reinterpret_cast<const char*>(bytes + 4), n);
  TPrimaryScope primary(compiler, cursor->GetRltnIdx());
  if (const int16_t r = AttachTables(compiler, tables, count, cursor); r < 0) return r;
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  TBmxServices& services = compiler.Services();
  TBmxStack& stack = services.GetStack();
  const TBmxStack::TStackPosition mark = stack.GetStackPosition();
  const bool executing = solver.GetExecuting();
  solver.SetExecuting(true);
  services.StopRequest = false;
  int16_t result = 0;
  try {
    // Three kinds of answer share one number: 0 when the condition holds, a positive level count
    // when it does not, and a negative error number. A failed condition with 0 levels is reported
    // as 1, so that it cannot be taken for one that holds.
    int16_t error = 0;
    uint16_t levels = 0;
    const bool holds = solver.CalcCondition(object, code, 3, solver.GetEvalContext(), error, levels);
    if (error > 0)
      result = int16_t(-error);
    else
      result = holds ? int16_t(0) : int16_t(std::max<uint16_t>(levels, 1));
  } catch (const std::exception& e) {
    // Same clean-up as in RunCompiledCode, which is not used here because CalcCondition takes a
    // whole condition and reports levels.
    stack.UnwindStack(mark);
    services.SetLastError(err::Exception, e.what());
    result = rc::EngineException;
  }
  solver.SetExecuting(executing);
  return result;
}

// --- Programs ------------------------------------------------------------------------------------

int16_t CompileText(TBmxCompiler& compiler, std::string_view text, std::string_view output,
                    std::string_view searchPaths, bool job, std::string_view moduleName) {
  // Compiles a text as the one unit of an otherwise emptied program. The old classes, code,
  // variables and units go first, in that order, so whatever program the session had loaded is
  // lost even when the new text does not compile.
  bmxvars::TBmxVariables& vars = compiler.GetVariables();
  compiler.SearchPaths = SplitPaths(searchPaths);
  UnregisterNativeClasses(vars);
  compiler.ClearCode();
  vars.Reset();
  vars.ClearUnits();
  // Unit 0 has to be entered again after ClearUnits has emptied the list.
  vars.AddAccessibleUnit(0);
  int16_t error = 0;
  const uint16_t unit = vars.AddUnit(moduleName, moduleName, error, job ? bmxvars::utJob : bmxvars::utModule, "", "");
  // Adding the unit can fail without giving a number; that case is reported as lack of memory, so
  // the caller does not see 0, which would mean success.
  if (unit == 0) return int16_t(-(error != 0 ? error : err::NotEnoughMemory));
  vars.BeginCompileUnit(unit);
  compiler.ModuleMode = !job;
  // Code for a program file prints its text lines from the code itself.
  int16_t r = compiler.Compile(0, SplitLines(text), moduleName, mtProgram, output.empty() ? ttMemory : ttDisk);
  // Closes the unit begun above and is done after a failed compile as well.
  compiler.EndCompileUnit(1);
  // A program file is written only from a text that compiled. An empty output name leaves the
  // program in memory.
  if (r == 0 && !output.empty()) r = compiler.WriteProgram(output);
  return r;
}

// --- The components' job interface ---------------------------------------------------------------

class TLanguageJobInterface : public TBmxJobInterface {
public:
  int32_t Solve(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables, const void* Code,
                void* Result, int32_t& ResultLength, bool& NullFlag) override {
    // The exported function writes a byte where the interface has a bool, so the flag passes
    // through a local variable.
    uint8_t flag = 0;
    const int16_t r = BmxSessSolve(Session, ObjectHandle, Tables.data(), int16_t(Tables.size()), Code, Result,
                                   &ResultLength, &flag);
    NullFlag = flag != 0;
    // Only "does not fit" leaves a meaningful length behind; after other errors the caller must
    // not read any bytes.
    if (r < 0 && r != rc::DoesNotFit) ResultLength = 0;
    return r;
  }
  int32_t EvalCondition(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                        const void* Condition) override {
    return BmxSessEvalCondition(Session, ObjectHandle, Tables.data(), int16_t(Tables.size()), Condition);
  }
  int32_t ExecMacro(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                    const std::u16string& Macro, int16_t DebugMode, const std::vector<platform::Variant>* Params,
                    std::vector<platform::Variant>* Results) override {
    // Without parameters and results the macro is a plain expression or command. As soon as either
    // is given, it is taken as the name of a procedure.
    if (!Params && !Results)
      return BmxSessExecMacro(Session, ObjectHandle, Tables.data(), int16_t(Tables.size()), Macro.c_str(), DebugMode);
    // A procedure call: the name and its arguments as literals; the
    // procedure's value is the one result.
    const std::string name = platform::WideToAnsi(Macro);
    return OnJobSession(Session, [&](TJobSession& s) -> int16_t {
      // Checked before the name is joined into expression text, which is compiled afterwards like
      // any macro.
      if (!PlainProcedureName(name)) {
        s.Compiler->Services().SetLastError(err::UnknownIdentifier, name);
        return rc::InvalidExpression;
      }
      // A procedure of the program goes by its unit's name, so that no
      // built-in function of the same name is called in its place.
      std::string call = name;
      bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
      // A name that already has a dot is taken as qualified and left alone.
      if (name.find('.') == std::string::npos)
        if (const bmxvars::TBmxEasyProc* proc = vars.GetProcedure(vars.JobNr(name)))
          if (const bmxvars::TBmxEasyUnit* unit = vars.GetUnit(proc->Unit); unit && !unit->Name.empty()) {
            std::string qualifier = unit->Name;
            // Drops the file extension: procedure Total in unit "Tools.mod" is called as
            // "Tools.Total".
            if (const size_t dot = qualifier.rfind('.'); dot != std::string::npos) qualifier.resize(dot);
            // A unit name with other characters would not parse as a qualifier, so the bare name
            // is used then.
            if (PlainProcedureName(qualifier)) call = qualifier + "." + name;
          }
      // No parameters means no brackets. With 2 and the text x, the call reads P(2, (''+'x')) for
      // a procedure P.
      if (Params && !Params->empty()) {
        call += "(";
        for (size_t i = 0; i < Params->size(); ++i) {
          if (i > 0) call += ", ";
          // A value without a literal form ends the call before anything runs.
          if (!ParamLiteral((*Params)[i], call)) {
            s.Compiler->Services().SetLastError(err::TypeMismatch, name);
            return rc::InvalidExpression;
          }
        }
        call += ")";
      }
      TBmxVariant value;
      const int16_t r = ExecMacroIn(s, ObjectHandle, Tables.data(), int16_t(Tables.size()),
                                    platform::AnsiToWide(call), DebugMode, value);
      // Replaces whatever the caller's list held by exactly one value; after an error the list is
      // left as it was.
      if (r == 0 && Results) *Results = {ValueToVariant(value)};
      return r;
    });
  }
  int32_t LoadProgram(int16_t Session, const std::string& FileName) override {
    return BmxSessLoadProgram(Session, FileName.c_str());
  }
  int32_t GetObjectClassId(int16_t Session, int32_t ObjectHandle) override {
    return BmxSessGetObjectClassId(Session, ObjectHandle);
  }
  int32_t SetAccessibleUnits(int16_t Session, const std::string& Units) override {
    return BmxSessSetAccessibleUnits(Session, Units.c_str());
  }
  void SessionEnds(int16_t Session) noexcept override {
    // A compiler left by a host that deleted its session without
    // BmxSessDoneCompiler would refer to freed services.
    TJobSession* s = FindJobSession(Session);
    // A language with a call still inside it stays where it is. Its Ended mark lets JobSessionOf
    // drop it later, once the count is back at 0.
    if (!s || s->Running > 0) return;
    // The function is noexcept, so an exception out of the clean-up would end the process.
    try {
      JobSessions()[size_t(Session - 1)].reset();
    } catch (...) {
    }
  }
};

TLanguageJobInterface& LanguageJobInterface() {
  // Lives as long as the process, since SetBmxJobInterface is given its address. Being local, it
  // is built on first use and does not depend on the order in which static objects of other units
  // are set up.
  static TLanguageJobInterface instance;
  return instance;
}

// Installed when the language's unit is loaded.
[[maybe_unused]] const bool JobsRegistered = [] {
  RegisterBmxJobs();
  return true;
}();

}  // namespace

void RegisterBmxJobs() { SetBmxJobInterface(&LanguageJobInterface()); }

TBmxCompiler* SessionCompiler(int16_t session) {
  // Only a local session has a language here. For such a session the compiler is built on the
  // first request, so asking for it is not free of side effects.
  if (bmxeng::ClassifySessionHdl(session) != bmxeng::HdlLocal) return nullptr;
  TBmxLocalSession* local = bmxeng::LocalSession(session);
  if (!local || !LanguageReady(*local)) return nullptr;
  TJobSession* s = JobSessionOf(*local);
  return s ? s->Compiler.get() : nullptr;
}

TBmxDebugger* SessionDebugger(int16_t session) {
  // A compiler that was found or just built has its entry in the list, so the lookup behind it
  // cannot come back empty.
  return SessionCompiler(session) ? FindJobSession(session)->Debugger.get() : nullptr;
}

}  // namespace brenmox::bmxjobs

using namespace brenmox;
using namespace brenmox::bmxjobs;

extern "C" {

// --- Compiling and loading ---------------------------------------------------------------------------

int16_t BmxSessCompileProgram(int16_t session, const char* fileName, int16_t /*relation*/) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // All compile errors are reduced to one code; number, line and column are fetched with
    // BmxSessGetCompilerError.
    return s.Compiler->CompileProgram(TextIn(fileName)) < 0 ? rc::CompilerError : int16_t(0);
  });
}

int16_t BmxSessCompileProgram2(int16_t session, int16_t /*unused*/, const char* text, const char* outputFile,
                               const char* searchPaths, uint8_t jobFlag) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // The text becomes the only unit of the session's program. An empty output name keeps the
    // result in memory, and jobFlag chooses between a job and a module.
    return CompileText(*s.Compiler, TextIn(text), TextIn(outputFile), TextIn(searchPaths), jobFlag != 0,
                       "Application_Module.mod");
  });
}

int16_t BmxSessCompileProgram3(int16_t session, const char* files, const char* relations, const char* classes,
                               const char* searchPaths, const char* outputFile, uint8_t debug) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // The classes of the program in place are taken out before the new compile replaces its units.
    UnregisterNativeClasses(s.Compiler->GetVariables());
    return s.Compiler->CompileProgram2(TextIn(files), TextIn(relations), TextIn(classes),
                                       SplitPaths(TextIn(searchPaths)), TextIn(outputFile), debug != 0);
  });
}

int16_t BmxSessLoadProgram(int16_t session, const char* fileName) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    std::string name = TextIn(fileName);
    if (name.size() > 255) name.resize(255);
    const int16_t r = s.Compiler->LoadProgram(name);
    if (r < 0) {
      // Load errors come back negative; the number is stored positive together with the file name,
      // and the caller gets the general code.
      s.Compiler->Services().SetLastError(int16_t(-r), name);
      return rc::ProgramError;
    }
    // The class modules of the program give their classes again.
    bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
    // Unit numbers start at 1. Loading brings in the units, but classes written in them are known
    // to the session only after this step.
    for (int16_t u = 1; u <= vars.GetUnitCount(); ++u)
      if (const bmxvars::TBmxEasyUnit* unit = vars.GetUnit(uint16_t(u)); unit && unit->Kind == bmxvars::utClass)
        RegisterNativeClass(*s.Compiler, uint16_t(u));
    return r;
  });
}

int16_t BmxSessUnloadProgram(int16_t session) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    s.Compiler->UnloadProgram();
    return 0;
  });
}

int16_t BmxSessDoneCompiler(int16_t session) {
  // Does not go through OnJobSession, which would build a language just to delete it and would
  // count this very call as running, so that the test below could not succeed.
  if (bmxeng::ClassifySessionHdl(session) != bmxeng::HdlLocal) return rc::InvalidSessionHandle;
  TJobSession* s = FindJobSession(session);
  if (!s) return rc::InvalidSessionHandle;
  // A callback of a running job must not free the compiler under it.
  if (s->Running > 0) return rc::WrongContext;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    // Only the slot is emptied. The next call on the session builds a new compiler with nothing
    // loaded.
    JobSessions()[size_t(session - 1)].reset();
    return 0;
  });
}

int16_t BmxSessSetCompilerSearchPaths(int16_t session, const char* paths) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // Replaces the whole list. The functions that compile a text set their own paths and so
    // override what was given here.
    s.Compiler->SearchPaths = SplitPaths(TextIn(paths));
    return 0;
  });
}

int16_t BmxSessSetAccessibleUnits(int16_t session, const char* units) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
    // The given list replaces the earlier one and does not add to it.
    vars.ResetAccessibleUnits();
    std::string item;
    bool quoted = false;
    std::vector<std::string> items;
    for (const char c : TextIn(units)) {
      // Quotes only switch the meaning of the comma and are dropped themselves, so a unit name may
      // contain one: A,"B,C" gives the two names A and B,C.
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c == ',' && !quoted) {
        items.push_back(item);
        item.clear();
        continue;
      }
      item += c;
    }
    // The last name has no comma behind it and is added here; for an empty list this is an empty
    // item, skipped below.
    items.push_back(item);
    for (std::string& name : items) {
      const size_t from = name.find_first_not_of(' ');
      // Trims blanks at both ends. A name of nothing but blanks becomes empty, which also avoids a
      // substr from npos.
      name = from == std::string::npos ? std::string() : name.substr(from, name.find_last_not_of(' ') - from + 1);
      if (name.empty()) continue;
      // A name without an extension means a module, so "Tools" is looked up as "Tools.mod".
      if (name.find('.') == std::string::npos) name += ".mod";
      const uint16_t unit = vars.FindUnit(name);
      // Stops at the first unknown name; the units before it have been made accessible already and
      // stay so.
      if (unit == 0) {
        s.Compiler->Services().SetLastError(err::ModuleNotFound, name);
        return rc::CannotOpenModule;
      }
      vars.MakeUnitAccessible(unit);
    }
    return 0;
  });
}

int16_t BmxSessGetCompilerError(int16_t session, int16_t* line, int16_t* column, char* buffer, int16_t maxLength) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    std::string file;
    int32_t l = 0, c = 0;
    const int16_t number = s.Compiler->GetCompilerError(file, l, c);
    if (line) *line = int16_t(std::clamp<int32_t>(l, 0, INT16_MAX));
    if (column) *column = int16_t(std::clamp<int32_t>(c, 0, INT16_MAX));
    std::string message = s.Compiler->Services().GetLastErrorMsg();
    CopyOut(buffer, message, maxLength);
    // The compiler's error number is the result; the message is only copied to the buffer, cut to
    // its length.
    return number;
  });
}

int16_t BmxSessDetermineEasyContext(int16_t session, int16_t /*unused*/, const char* text, const char* searchPaths,
                                    uint8_t jobFlag) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    const std::string source = TextIn(text);
    // Compiles into memory by way of CompileText, so the session's previous program is replaced by
    // the text that is checked.
    const int16_t r = CompileText(*s.Compiler, source, "", TextIn(searchPaths), jobFlag != 0, "_DynamicModule.mod");
    if (r == 0) return 0;
    std::string file;
    int32_t line = 0, column = 0;
    s.Compiler->GetCompilerError(file, line, column);
    const TTextList lines = SplitLines(source);
    // A text that stops in the middle of its last line is no error here.
    if (!lines.empty() && line == int32_t(lines.size()) && column > int32_t(lines.back().Text.size())) return 0;
    return rc::CompilerError;
  });
}

// --- Running -----------------------------------------------------------------------------------------

int16_t BmxExecuteJob(int16_t table, const char* jobFile, const char* outputFile, int16_t format, uint8_t useMarks,
                      uint8_t pause) {
  // The session is not passed in but taken from the table's cursor, so the table has to be found
  // first.
  if (table < 1 || table > 255) return rc::InvalidTableHandle;
  TBmxCursor* cursor = TBmxCursor::GetCursor(table);
  if (!cursor) return rc::InvalidTableHandle;
  return OnJobSession(cursor->GetSessionHandle(), [&](TJobSession& s) -> int16_t {
    TBmxCompiler& compiler = *s.Compiler;
    TBmxServices& services = compiler.Services();
    const std::string job = StripDirectory(TextIn(jobFile));
    const uint16_t slot = cursor->GetRltnIdx();
    TPrimaryScope primary(compiler, slot);
    const int16_t attached = AttachTables(compiler, &table, 1);
    if (attached < 0) return attached;
    // With marks, the job works on the table's marks and leaves its own on
    // the table; the evaluation's accessor gets back the marks it had.
    TBmxAccessor* evaluation = compiler.GetSolver().GetAccessor(slot);
    // If the evaluation already works on the cursor's own accessor, both share their marks and
    // there is nothing to exchange.
    const bool withMarks = useMarks != 0 && evaluation && evaluation != &cursor->GetAccessor();
    std::unique_ptr<TBmxBookmarkList> evaluationMarks;
    if (withMarks) {
      auto marks = std::make_unique<TBmxBookmarkList>(std::max<int32_t>(cursor->GetMarkList().GetCount(), 16));
      // Marks can sit in the cursor's mark list or in its accessor. The list is used only when it
      // has some and the accessor has none.
      const bool fromMarkList =
          cursor->GetMarkList().GetCount() > 0 && cursor->GetAccessor().GetBookmarks().GetCount() == 0;
      marks->CopyFrom(fromMarkList ? cursor->GetMarkList() : cursor->GetAccessor().GetBookmarks());
      // The old marks come back from the exchange and are kept aside for the destructor below.
      evaluationMarks = evaluation->ExchangeBookmarks(std::move(marks));
      if (fromMarkList && !cursor->GetOrderText().empty()) evaluation->SortBookmarks(cursor->GetOrderText());
    }
    // Runs on every way out from here on. The marks the job left are copied to the table before
    // the exchange, because the exchange replaces them by the saved ones.
    struct TMarksBack {
      bool Active;
      TBmxCursor& Cursor;
      TBmxAccessor* Evaluation;
      std::unique_ptr<TBmxBookmarkList>& Saved;
      ~TMarksBack() {
        if (!Active) return;
        Cursor.GetMarkList().Clear();
        Cursor.GetMarkList().CopyFrom(Evaluation->GetBookmarks());
        Evaluation->ExchangeBookmarks(std::move(Saved));
      }
    } marksBack{withMarks, *cursor, evaluation, evaluationMarks};
    if (TBmxEvalSession* e = compiler.GetSolver().GetEvalSession()) e->SetPrimaryRltnIdx(slot);
    int16_t r = 0;
    TBmxStack& stack = services.GetStack();
    const TBmxStack::TStackPosition mark = stack.GetStackPosition();
    try {
      // A report that sets no page gets the usual one: 80 columns by 66
      // lines (its dot commands may change it); what one job's output
      // device made of the page is not the next job's page.
      TBmxReportParams& page = compiler.PrintOut().Params();
      const TBmxReportParams before = page;
      struct TPageBack {
        // A reference to the live page and one to the copy taken before, so the page is restored
        // when the try block ends, by exception or not.
        TBmxReportParams& Page;
        const TBmxReportParams& Before;
        ~TPageBack() { Page = Before; }
      } pageBack{page, before};
      if (page.PageWidth <= 0) page.PageWidth = 80;
      if (page.PageLength <= 0) page.PageLength = 66;
      // The unit the job names runs, with its own bands.
      r = compiler.ExecuteJob(job, TextIn(outputFile), TBmxOutputFormat(format), nullptr, pause != 0);
    } catch (const std::exception& e) {
      stack.UnwindStack(mark);
      services.SetLastError(err::Exception, e.what());
      r = -err::Exception;
    }
    // Reached after success, error and exception alike, so that neither a debugger state nor a
    // stop request of this job carries over to the next.
    s.Debugger->ResetExecutionState();
    services.StopRequest = false;
    if (r == 0) return 0;
    if (r == -err::Exception) return rc::EngineException;
    // ExecuteJob gives negative error numbers; the number is recorded with its sign turned, unless
    // the job has already left a more exact error.
    if (services.GetLastErrorNumber() == 0) services.SetLastError(int16_t(-r), compiler.GetErrorDetail());
    return rc::ProgramError;
  });
}

int16_t BmxSessExecMacro(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount,
                         const TBmxWideChar* macro, int16_t debugMode) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // Called from outside, a macro needs a table; the variant without one is open only to the
    // components' interface.
    if (!tables || tableCount <= 0) return rc::InvalidTableHandle;
    TBmxVariant value;
    return ExecMacroIn(s, object, tables, tableCount, bmxeng::TextInW(macro), debugMode, value);
  });
}

int16_t BmxSessSolve(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount, const void* code,
                     void* result, int32_t* length, uint8_t* nullFlag) {
  return OnKnownJobSession(session, [&](TJobSession& s) -> int16_t {
    // Without a table array the count is forced to 0, because SolveIn reads the first handle as
    // soon as the count is positive.
    return SolveIn(s, object, tables, tables ? tableCount : int16_t(0), code, result, length, nullFlag);
  });
}

int16_t BmxSessEvalCondition(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount,
                             const void* condition) {
  // Takes the short way because conditions are typically tested record by record.
  return OnKnownJobSession(session, [&](TJobSession& s) -> int16_t {
    return EvalConditionIn(s, object, tables, tableCount, condition);
  });
}

int16_t BmxBreakExecution(int16_t session) {
  if (bmxeng::ClassifySessionHdl(session) != bmxeng::HdlLocal) return rc::InvalidSessionHandle;
  TJobSession* s = FindJobSession(session);
  // Without a language nothing can be running, so there is nothing to break and that is a success.
  if (!s) return 0;
  // Only sets a flag and returns at once; the running code has to notice it. The call is not
  // counted in Running.
  s->Compiler->AbortFlag = true;
  return 0;
}

// A known session is served directly, without raising Running, so a command given from a debug
// callback leaves the count as it is. Only a session without a language goes the long way, which
// builds one.
#define BMX_DEBUG_COMMAND(name, call)                                                           \
  int16_t name(int16_t session) {                                                               \
    if (bmxeng::ClassifySessionHdl(session) != bmxeng::HdlLocal) return rc::InvalidSessionHandle; \
    if (TJobSession* s = FindJobSession(session)) return s->Debugger->call();                   \
    return OnJobSession(session, [&](TJobSession& s) -> int16_t { return s.Debugger->call(); }); \
  }
BMX_DEBUG_COMMAND(BmxSessContinueExecution, ContinueExecution)
BMX_DEBUG_COMMAND(BmxSessPauseExecution, PauseExecution)
BMX_DEBUG_COMMAND(BmxSessResetExecution, ResetExecution)
BMX_DEBUG_COMMAND(BmxSessStepOver, StepOver)
BMX_DEBUG_COMMAND(BmxSessTraceInto, TraceInto)
#undef BMX_DEBUG_COMMAND

int16_t BmxSessGetDebugState(int16_t session) {
  if (bmxeng::ClassifySessionHdl(session) != bmxeng::HdlLocal) return rc::InvalidSessionHandle;
  // Same two ways as the debug commands above.
  if (TJobSession* s = FindJobSession(session)) return int16_t(s->Debugger->GetDebugState());
  return OnJobSession(session, [&](TJobSession& s) -> int16_t { return int16_t(s.Debugger->GetDebugState()); });
}

int16_t BmxTableAttach(int16_t table, uint8_t copy) {
  return bmxeng::OnTable<int16_t>(table, [&](TBmxCursor& cursor) -> int16_t {
    const int16_t session = cursor.GetSessionHandle();
    TBmxCompiler* compiler = SessionCompiler(session);
    if (!compiler) return rc::InvalidSessionHandle;
    // The table, then every detail table of one already taken (also
    // indirect ones), takes the evaluation's position.
    std::vector<bool> taken(256, false);
    // The opposite direction of AttachTables: the cursor takes the position from the evaluation.
    // Marked as taken even without an accessor to copy from, so that its detail tables are still
    // followed.
    const auto take = [&](TBmxCursor& c) {
      if (TBmxAccessor* accessor = compiler->GetSolver().GetAccessor(c.GetRltnIdx()))
        if (accessor != &c.GetAccessor()) c.GetAccessor().TakeOver(*accessor, copy ? tomCopy : tomIgnore);
      c.ClearDirty();
      taken[size_t(c.GetTableHandle())] = true;
    };
    take(cursor);
    bool added = true;
    // Repeats until a pass finds nothing new, since a detail may have a lower handle than its
    // master. With 2 as start, 9 linked to 2 and 5 linked to 9, the first pass takes 9, the second
    // takes 5 and the third ends the loop. A table is taken once at most, so it does end.
    while (added) {
      added = false;
      for (int16_t h = 1; h <= 255; ++h) {
        if (taken[size_t(h)]) continue;
        TBmxCursor* detail = CursorOf(session, h);
        if (!detail) continue;
        const int16_t master = detail->GetLinkMasterHandle();
        if (master >= 1 && master <= 255 && taken[size_t(master)]) {
          take(*detail);
          added = true;
        }
      }
    }
    return 0;
  }, int16_t(rc::InvalidTableHandle));
}

int16_t BmxTableRestore(int16_t table) {
  return bmxeng::OnTable<int16_t>(table, [&](TBmxCursor& cursor) -> int16_t {
    TBmxCompiler* compiler = SessionCompiler(cursor.GetSessionHandle());
    if (!compiler) return rc::InvalidSessionHandle;
    // Like BmxTableAttach, but for this one table: it copies in any case, follows no detail tables
    // and does not clear the dirty mark.
    if (TBmxAccessor* accessor = compiler->GetSolver().GetAccessor(cursor.GetRltnIdx()))
      if (accessor != &cursor.GetAccessor()) cursor.GetAccessor().TakeOver(*accessor, tomCopy);
    return 0;
  }, int16_t(rc::InvalidTableHandle));
}

// --- Breakpoints, lines and variables ----------------------------------------------------------------

int16_t BmxSessSetBreakpoint(int16_t session, const char* module, int32_t line) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    // Breakpoints are kept by bare module name, so set, clear and query all strip the directory in
    // the same way.
    return s.Debugger->SetBreakpoint(StripDirectory(TextIn(module)), uint32_t(line));
  });
}

int16_t BmxSessClearBreakpoint(int16_t session, const char* module, int32_t line) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    return s.Debugger->ClearBreakpoint(StripDirectory(TextIn(module)), uint32_t(line));
  });
}

int16_t BmxSessGetCountBreakpoints(int16_t session, const char* module) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    return int16_t(std::min<size_t>(s.Debugger->GetBreakpoints(StripDirectory(TextIn(module))).size(), INT16_MAX));
  });
}

int16_t BmxSessGetBreakpoints(int16_t session, const char* module, int32_t* lines, int16_t capacity) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    const std::vector<uint32_t> found = s.Debugger->GetBreakpoints(StripDirectory(TextIn(module)));
    // Writes no more than `capacity` lines, yet the result is the full number. With five
    // breakpoints and room for two, two are stored and 5 is returned; a null array just asks for
    // the number.
    for (size_t i = 0; lines && i < found.size() && i < size_t(std::max<int16_t>(capacity, 0)); ++i)
      lines[i] = int32_t(found[i]);
    return int16_t(std::min<size_t>(found.size(), INT16_MAX));
  });
}

int16_t BmxSessGetCurrentDebugLine(int16_t session, char* module, int16_t maxLength, int32_t* line) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    const bmxvars::TBmxEasyUnit* unit = s.Compiler->GetVariables().GetUnit(s.Compiler->CurrentUnit);
    // Between runs there may be no current unit; the module name is then empty.
    CopyOut(module, unit ? unit->Name : std::string(), maxLength);
    if (line) *line = int32_t(s.Compiler->CurrentLine);
    return 0;
  });
}

int16_t BmxSessGetNumVars(int16_t session) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    return int16_t(s.Compiler->GetVariables().GetCountVisibleVars());
  });
}

int16_t BmxSessGetVarInfo(int16_t session, int16_t n, char* name, int16_t nameMax, char* value, int16_t valueMax) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
    // Counts from the newest variable back: of ten variables, n = 1 is number 10 and n = 10 is
    // number 1. n = 11 would give 0 and is refused.
    const int32_t number = int32_t(vars.VarGetCountVariables()) - n + 1;
    if (n < 1 || number < 1) return rc::InvalidIdentifier;
    int16_t type = 0;
    CopyOut(name, vars.VarName(uint16_t(number), type), nameMax);
    // An array is shown by its number of items only; its contents are not fetched.
    if (vars.VarIsArray(uint16_t(number))) {
      char text[40];
      std::snprintf(text, sizeof text, "%d items", int(vars.GetArrayItemCount(uint16_t(number))));
      CopyOut(value, text, valueMax);
      return 0;
    }
    TBmxVariant v;
    int16_t side = 0;
    const int16_t r = vars.GetVarAsVariant(uint16_t(number), 3, v, side);
    std::string text;
    if (v.Kind == bvkString) {
      text = platform::WideToAnsi(v.Text);
      // Cut before the quotes are added, so the closing quote is kept; the text can then be 257
      // characters long.
      if (text.size() > 255) text.resize(255);
      text = "\"" + text + "\"";
    } else {
      TBmxVariant converted;
      // A value that cannot be converted to text is shown as empty and raises no error here.
      if (s.Compiler->GetSolver().ConvertVariant(converted, v, bvkString, false) == 0)
        text = platform::WideToAnsi(converted.Text);
      if (text.size() > 255) text.resize(255);
    }
    CopyOut(value, text, valueMax);
    // The result of reading the variable is passed on after name and value have been copied, so
    // both buffers are filled even when it is an error.
    return r;
  });
}

// --- Procedures and commands --------------------------------------------------------------------------

namespace {

// The procedures of a unit without parameters, or of every accessible
// unit for an empty name; -3 for an unknown unit.
int16_t SelectProcedures(TBmxCompiler& compiler, const char* unitName, std::vector<uint16_t>& selected) {
  bmxvars::TBmxVariables& vars = compiler.GetVariables();
  const std::string name = StripDirectory(TextIn(unitName));
  uint16_t unit = 0;
  // An empty name leaves `unit` at 0 and selects by accessibility below; a name that is not found
  // is an error, not an empty selection.
  if (!name.empty()) {
    unit = vars.FindUnit(name);
    if (unit == 0) return rc::CannotOpenModule;
  }
  // Goes up by number from 1, so the selection has the same order on each call while the program
  // stays the same; BmxSessGetProcNo relies on that.
  for (uint16_t p = 1; p <= vars.GetProcedureCount(); ++p) {
    const bmxvars::TBmxEasyProc* proc = vars.GetProcedure(p);
    if (!proc) continue;
    // The test for no parameters belongs to the named unit only. With an empty name, procedures
    // that take parameters are selected as well.
    if (name.empty() ? vars.IsUnitAccessible(proc->Unit) : proc->Unit == unit && proc->ParamCount == 0)
      selected.push_back(p);
  }
  return 0;
}

}  // namespace

int16_t BmxSessGetProcCount(int16_t session, const char* unit) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    std::vector<uint16_t> selected;
    if (const int16_t r = SelectProcedures(*s.Compiler, unit, selected); r < 0) return r;
    // Callers walk from 1 to this count, get each procedure's number from BmxSessGetProcNo and
    // pass that number to the functions for name and parameters.
    return int16_t(selected.size());
  });
}

int16_t BmxSessGetProcNo(int16_t session, const char* unit, int16_t n) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    std::vector<uint16_t> selected;
    if (const int16_t r = SelectProcedures(*s.Compiler, unit, selected); r < 0) return r;
    // `n` is a place in the selection counted from 1, not a procedure number; the result is the
    // number.
    if (n < 1 || size_t(n) > selected.size()) return rc::InvalidIdentifier;
    return int16_t(selected[size_t(n - 1)]);
  });
}

int16_t BmxSessGetProcName(int16_t session, int16_t procedure, char* buffer, int16_t maxLength) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
    if (procedure < 1 || procedure > int32_t(vars.GetProcedureCount())) return rc::InvalidIdentifier;
    const std::string name = vars.ProcName(uint16_t(procedure));
    CopyOut(buffer, name, maxLength);
    // Tells how much of the name the buffer can take, not the full length; a negative maxLength
    // counts as 0.
    return int16_t(std::min<size_t>(name.size(), size_t(std::max<int16_t>(maxLength, 0))));
  });
}

int16_t BmxSessGetProcParams(int16_t session, int16_t procedure, char* buffer, uint16_t maxLength) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxvars::TBmxVariables& vars = s.Compiler->GetVariables();
    if (procedure < 1 || procedure > int32_t(vars.GetProcedureCount())) return rc::InvalidIdentifier;
    const std::string params = vars.GetProcParams(uint16_t(procedure));
    CopyOut(buffer, params, maxLength);
    // maxLength is unsigned here and may exceed what the 16-bit result can express, hence the
    // third bound.
    return int16_t(std::min<size_t>({params.size(), size_t(maxLength), size_t(INT16_MAX)}));
  });
}

int16_t BmxGetCountCommands(void) { return int16_t(GetCountCommands()); }

void BmxGetCommand(int16_t number, char* buffer, int16_t maxLength) {
  // Nothing may be thrown through the C interface, and the function has no result to report with,
  // so both a wrong number and a failure give an empty text.
  try {
    CopyOut(buffer, number >= 1 && number <= GetCountCommands() ? GetCommandName(number) : std::string(), maxLength);
  } catch (...) {
    CopyOut(buffer, "", maxLength);
  }
}

int16_t BmxGetCountDotCmds(void) { return int16_t(GetCountDotCommands()); }

void BmxGetDotCmd(int16_t number, char* buffer, int16_t maxLength) {
  try {
    CopyOut(buffer, GetDotCommandName(number), maxLength);
  } catch (...) {
    CopyOut(buffer, "", maxLength);
  }
}

// Answers -1 without touching the buffer.
int16_t BmxGetProgramPath(char* /*buffer*/, int16_t /*maxLength*/) { return -1; }

int16_t BmxIncrementModuleLevel(void) { return -1; }

int16_t BmxExecProc(int16_t /*value*/) { return 0; }

// --- Objects -----------------------------------------------------------------------------------------

int16_t BmxSessRegisterObject(int16_t session, const char* className) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    const std::string name = TextIn(className);
    const int16_t classId = EasyObjectClasses().FindClass(name);
    // Covers both an unknown name and a class below the first number open to registration.
    if (classId < FirstClassId) {
      s.Compiler->Services().SetLastError(err::UnknownClass, name);
      return rc::InvalidIdentifier;
    }
    const int16_t object = s.Compiler->GetSolver().CreateObject(classId);
    if (object <= 0) {
      s.Compiler->Services().SetLastError(err::UnknownClass, name);
      return rc::InvalidIdentifier;
    }
    // The handle is positive, so callers can tell it from the negative error codes. It stays in
    // use until BmxSessUnregisterObject is called with it.
    return object;
  });
}

int16_t BmxSessUnregisterObject(int16_t session, int16_t object) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxcoresolver::TBmxCoreSolver& solver = s.Compiler->GetSolver();
    // The handle is checked before its class is asked for. Class 0 means that no object stands
    // behind it, so deleting twice gives an error.
    if (!solver.IsValidObjectId(object) || solver.GetObjectClassId(object) == 0) return rc::Unspecified;
    solver.DeleteObject(object);
    return 0;
  });
}

int16_t BmxSessGetObjectClassId(int16_t session, int32_t object) {
  return OnJobSession(session, [&](TJobSession& s) -> int16_t {
    bmxcoresolver::TBmxCoreSolver& solver = s.Compiler->GetSolver();
    // Takes 32 bits where the other object functions take 16, so the value is tested as it came,
    // before any use.
    if (!solver.IsValidObjectId(object)) {
      s.Compiler->Services().SetLastError(err::InvalidObject, "");
      return rc::Unspecified;
    }
    return solver.GetObjectClassId(object);
  });
}

// --- Callbacks ---------------------------------------------------------------------------------------

int16_t BmxSetPrintCtlProcs(TBmxBeginPrintingFunc beginPrinting, TBmxBeginPageFunc beginPage,
                            TBmxEndPageFunc endPage, TBmxEndPrintingFunc endPrinting) {
  // Reads the current set, changes its own four entries and writes all of it back. The three
  // setters for printing share that one set, so each must keep the entries of the others.
  TBmxPrintCallbacks callbacks = GetPrintCallbacks();
  callbacks.BeginPrintingFunc = beginPrinting;
  callbacks.BeginPageFunc = beginPage;
  callbacks.EndPageFunc = endPage;
  callbacks.EndPrintingFunc = endPrinting;
  SetPrintCallbacks(callbacks);
  return 0;
}

int16_t BmxSetPrintProcs(TBmxGetResolutionFunc resolution, TBmxGetPageSizeFunc pageSize, TBmxPrintXYFunc printAt,
                         TBmxGetPageSizeFunc /*ignored*/, TBmxGetTextSizeFunc textSize, TBmxMoveToFunc moveTo,
                         TBmxLineToFunc lineTo, TBmxDrawPictureFunc drawPicture) {
  // One parameter is accepted only for the sake of the signature; the remaining seven replace
  // their entries, null pointers included.
  TBmxPrintCallbacks callbacks = GetPrintCallbacks();
  callbacks.GetResolutionFunc = resolution;
  callbacks.GetPageSizeFunc = pageSize;
  callbacks.PrintXYFunc = printAt;
  callbacks.GetTextSizeFunc = textSize;
  callbacks.MoveToFunc = moveTo;
  callbacks.LineToFunc = lineTo;
  callbacks.DrawPictureFunc = drawPicture;
  SetPrintCallbacks(callbacks);
  return 0;
}

int16_t BmxSetFontProcs(TBmxSetBoldFunc bold, TBmxSetItalicFunc italic, TBmxSetFontFunc font) {
  TBmxPrintCallbacks callbacks = GetPrintCallbacks();
  callbacks.SetBold = bold;
  callbacks.SetItalic = italic;
  callbacks.SetFontFunc = font;
  SetPrintCallbacks(callbacks);
  return 0;
}

int16_t BmxSetDebugCallback(TBmxDebugCallback callback) {
  SetDebugCallbackFunc(callback);
  return 0;
}

}  // extern "C"

namespace {

// The host's functions, null when it has set none; each Job function below then falls back to the
// default procedure. Atomic because the host may set them while another thread is using them.
std::atomic<TBmxCgiGetVariableFunc> HostCgiGetVariable{nullptr};
std::atomic<TBmxCgiWriteFunc> HostCgiWrite{nullptr};
std::atomic<TBmxCgiReadFunc> HostCgiRead{nullptr};

int32_t JobCgiWrite(std::string_view bytes) {
  // Loaded once, so that the pointer tested and the pointer called are the same even if the host
  // changes it in between.
  const TBmxCgiWriteFunc write = HostCgiWrite.load();
  if (!write) return bmxfunctions::DefaultCgiProcedures().Write(bytes);
  // The host takes zero-terminated texts: a zero byte ends a piece.
  std::string piece;
  // Splits at zero bytes and skips empty pieces: "ab", two zero bytes and "c" reach the host as
  // "ab" and "c". The zero bytes themselves are not passed on, and the first non-zero answer ends
  // the writing and is returned.
  for (size_t from = 0; from < bytes.size();) {
    const size_t zero = bytes.find('\0', from);
    const size_t end = zero == std::string_view::npos ? bytes.size() : zero;
    piece.assign(bytes.substr(from, end - from));
    if (!piece.empty())
      if (const int16_t r = write(piece.c_str()); r != 0) return r;
    from = end + 1;
  }
  return 0;
}

size_t JobCgiRead(char* buffer, size_t count) {
  const TBmxCgiReadFunc read = HostCgiRead.load();
  if (!read) return bmxfunctions::DefaultCgiProcedures().Read(buffer, count);
  // The host's count has 16 bits, so a request for 40000 bytes asks for 32767; the caller gets
  // fewer than wanted and has to read on.
  const int16_t r = read(buffer, int16_t(std::min<size_t>(count, INT16_MAX)));
  // An error or end of data counts as 0 bytes, and a host that claims more than was asked for is
  // held to the caller's count.
  return r > 0 ? std::min<size_t>(size_t(r), count) : 0;
}

std::optional<std::string> JobCgiGetVariable(const char* name) {
  const TBmxCgiGetVariableFunc get = HostCgiGetVariable.load();
  if (!get) return bmxfunctions::DefaultCgiProcedures().GetVariable(name);
  // Room for 4096 characters as told to the host, and one more for the final zero.
  std::vector<char> value(4097, '\0');
  if (get(name, value.data(), int32_t(value.size() - 1)) != 0) return std::nullopt;
  // Set again after the call, so that the text ends inside the buffer even if the host wrote into
  // the last place.
  value.back() = '\0';
  return std::string(value.data());
}

}  // namespace

extern "C" {

int16_t BmxSetInfoProcs(TBmxGetTableHdlFunc getTableHdl, TBmxTableInfoFunc /*unused*/) {
  // Only the first function is used; a null pointer is passed on like any other.
  bmxfunctions::SetGetTableHdlHook(getTableHdl);
  return 0;
}

int16_t BmxSetCGIProcs(TBmxCgiGetVariableFunc getVariable, TBmxCgiWriteFunc write, TBmxCgiReadFunc read) {
  // The pointers must be stored before the procedures are installed and CgiInit reads through
  // them. A null pointer returns that one function to its default.
  HostCgiGetVariable.store(getVariable);
  HostCgiWrite.store(write);
  HostCgiRead.store(read);
  bmxfunctions::SetCgiProcedures({&JobCgiWrite, &JobCgiRead, &JobCgiGetVariable});
  // The request is read once, through the procedures now in place.
  try {
    bmxfunctions::CgiInit();
  } catch (...) {
    // A request that cannot be read leaves no parameters.
  }
  return 0;
}

}  // extern "C"
