/*
 * Evaluates byte-coded expressions by recursive descent. CalcExpression first offers whole code to
 * a fast path and otherwise calls Interpret, which sets up the reading state and runs Ausdruck,
 * Term and Factor; FactorTag then picks the work by tag, here or through the handler table behind
 * Dispatch. These methods share Code, a 1-based Position and ErrorCode, so a step that fails sets
 * the error and its callers stop when they test it. Operands live on the Values stack behind scope
 * guards, and the reading state is saved around each Interpret call, so an evaluation may start
 * another. Entry points that take a context or a record put the former one back when they end.
 */
#include "brenmox/expr/bmxcoresolver.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxmath.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


// --- Handlers of the tags other layers evaluate ------------------------------------------------

namespace {

std::array<TBmxTagHandler, 256>& TagHandlers() {
  // Being local to the function, the table is built at the first call, so a handler can be
  // registered from another static initializer whatever the order of initialization. Its entries
  // start empty, and Dispatch reports an empty one as an unsupported feature.
  static std::array<TBmxTagHandler, 256> handlers{};
  return handlers;
}

int64_t I64(const TBmxVariant& v) { return BmxVariantGetInt64(v); }

}  // namespace

// Hands back the handler it replaces, so that a caller can restore it or pass tags on to it. An
// empty handler takes the tag out of use again.
TBmxTagHandler SetBmxTagHandler(uint8_t tag, TBmxTagHandler handler) {
  TBmxTagHandler previous = TagHandlers()[tag];
  TagHandlers()[tag] = handler;
  return previous;
}

TBmxTagHandler GetBmxTagHandler(uint8_t tag) { return TagHandlers()[tag]; }

// --- Stack depth ------------------------------------------------------------------------------------

namespace {
uintptr_t StackLowAddress() {
  pthread_attr_t attr;
  void* address = nullptr;
  size_t size = 0;
  // The answer 1 means that the limits could not be read. It differs from 0, which BmxStackLow
  // takes as not asked yet, so the question is not repeated; its test for low > 1 then leaves the
  // depth check off on this thread.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(address);
}
}  // namespace

bool BmxStackLow(uintptr_t reserve) {
  // The lowest usable address of this thread's stack, found once per
  // thread (a plain thread-local, so that reading it costs nothing); deep
  // nesting of code or text stops with an error well before the stack's
  // guard page.
  thread_local uintptr_t low = 0;
  if (low == 0) low = StackLowAddress();
  // The address of the current frame stands for the stack pointer. Stacks grow downwards here, so
  // the room left is here minus low: with low at 0x100000 and a reserve of 0x80000, the answer is
  // true once the frame lies below 0x180000.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return low > 1 && here < low + reserve;
}

// --- Guards -------------------------------------------------------------------------------------------

// The reading state of one evaluation, restored when a nested evaluation
// ends however it ends.
struct TBmxCoreSolver::TStateGuard {
  // Must be built before Interpret writes any of these members, as it copies them at that moment.
  // ErrorText, ErrorReported and FactorOnly are not among them: the first two outlive a nested
  // evaluation, and FactorOnly is put back by TFlagGuard where it is changed.
  explicit TStateGuard(TBmxCoreSolver& s)
      : S(s),
        Mode(s.Mode),
        Position(s.Position),
        ErrorCode(s.ErrorCode),
        Code(s.Code),
        Highest(s.HighestRltnPos),
        Object(s.CurrentObject) {}
  ~TStateGuard() {
    S.Mode = Mode;
    S.Position = Position;
    S.ErrorCode = ErrorCode;
    S.Code = Code;
    S.HighestRltnPos = Highest;
    S.CurrentObject = Object;
  }
  TStateGuard(const TStateGuard&) = delete;
  TStateGuard& operator=(const TStateGuard&) = delete;
  TBmxCoreSolver& S;
  uint8_t Mode;
  int32_t Position;
  int16_t ErrorCode;
  // A view, not a copy: the bytes of the outer code have to stay alive and in place until the
  // nested evaluation has ended.
  std::string_view Code;
  uint16_t Highest;
  int16_t Object;
};

namespace {

// One value-stack entry, popped when the guard goes.
class TEntry {
public:
  // The reference to the pushed entry is kept while deeper entries are pushed, so the stack must
  // not move its entries when it grows. Guards pop one entry each and rely on ending in the
  // reverse order of their creation, which block scope gives.
  explicit TEntry(TBmxVariantStack& stack) : Stack(stack), Value(stack.Push()) {}
  ~TEntry() { Stack.Pop(1); }
  TEntry(const TEntry&) = delete;
  TEntry& operator=(const TEntry&) = delete;
  TBmxVariant& operator*() { return Value; }

private:
  TBmxVariantStack& Stack;
  TBmxVariant& Value;
};

// A flag set for a while and put back.
class TFlagGuard {
public:
  // The old value is stored by the initializer list before the body overwrites the flag; the two
  // must not change places.
  TFlagGuard(bool& flag, bool value) : Flag(flag), Saved(flag) { flag = value; }
  ~TFlagGuard() { Flag = Saved; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
  bool& Flag;
  bool Saved;
};

}  // namespace

// --- Construction -------------------------------------------------------------------------------

namespace {
// Plain function through which the variable store calls back into the solver. The context is the
// solver's own pointer, as the constructor registers it, so the cast back must name the same
// class.
int16_t EvaluateDefinition(void* context, std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& side) {
  return static_cast<TBmxCoreSolver*>(context)->CalcDef(code, mode, value, side);
}
}  // namespace

TBmxCoreSolver::TBmxCoreSolver(int16_t session) : TBmxSolver(session) {
  Values.SetCapacity(10);
  // From here on the store can have definitions computed by CalcDef of this solver. A session
  // without a store is accepted and simply leaves this out.
  if (bmxvars::TBmxVariables* store = GetVariables()) store->SetEvaluation(&EvaluateDefinition, this);
}

TBmxCoreSolver::~TBmxCoreSolver() {
  // The store holds a bare pointer to this solver, so it must be cleared before the solver goes,
  // or a later read of a definition would call into a dead object.
  if (bmxvars::TBmxVariables* store = GetVariables()) store->SetEvaluation(nullptr, nullptr);
}

TBmxEvalSession* TBmxCoreSolver::GetEvalSession() {
  // Only a found session is kept. While there is none, each call asks again, so a solver may be
  // built before its session is ready.
  if (!EvalSession) EvalSession = GetBmxEvalSession(Session);
  return EvalSession;
}

TBmxServices* TBmxCoreSolver::GetServices() {
  TBmxEvalSession* s = GetEvalSession();
  return s ? s->GetServices() : nullptr;
}

bmxvars::TBmxVariables* TBmxCoreSolver::GetVariables() {
  TBmxServices* services = GetServices();
  brenmox::TBmxVariables* store = services ? services->GetVariables() : nullptr;
  // Using typeid on a dereferenced null pointer throws std::bad_typeid, so a missing store has to
  // leave before that line.
  if (!store) return nullptr;
  // The cast is asked for every variable read; its answer stays the same
  // while the store is the same object of the same type.
  const std::type_info& type = typeid(*store);
  // The address alone is not enough, since a new store of another type can come to lie where the
  // old one was. A cast that fails is remembered too, as null, and is not tried again for the same
  // store.
  if (store != LastStore || LastStoreType != &type) {
    LastStore = store;
    LastStoreType = &type;
    LastVariables = dynamic_cast<bmxvars::TBmxVariables*>(store);
  }
  return LastVariables;
}

// Null also when the services have a coder of another class; Interpret then skips the error
// report.
TBmxCoreCoder* TBmxCoreSolver::GetCoder() {
  TBmxServices* services = GetServices();
  return services ? dynamic_cast<TBmxCoreCoder*>(services->GetCoder()) : nullptr;
}

// --- Errors ----------------------------------------------------------------------------------------------

void TBmxCoreSolver::SetError(int16_t code, std::string_view text) {
  // Setting an error does not stop anything by itself: Position stays where it is, and the readers
  // and loops end because they test for the error. Code that goes on after this call must do the
  // same.
  ErrorCode = code;
  ErrorText = platform::AnsiToWide(text);
}

void TBmxCoreSolver::SetErrorW(int16_t code, std::u16string_view text) {
  ErrorCode = code;
  ErrorText.assign(text);
}

// Keeps the largest position met, starting from the 0 that Interpret sets. Positions 1, 3, 2 leave
// 3. The comparison is signed, so a position of 0 or below leaves the mark alone.
void TBmxCoreSolver::NoteRltnPos(uint16_t slot) {
  const int16_t position = RltnPosFromRltnIdx(slot);
  if (position > int16_t(HighestRltnPos)) HighestRltnPos = uint16_t(position);
}

bool TBmxCoreSolver::StackExhausted() const { return BmxStackLow(); }

// --- Entry points ----------------------------------------------------------------------------------------

int16_t TBmxCoreSolver::CalcExpression(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode,
                                       TBmxVariant& value, uint16_t& highestRltnPos) {
  // FastExpression is given no position, so it can stand in only for code read from its start, and
  // only in mode 3. When it succeeds, position is set one past the end, where a full reading would
  // have stopped; when it declines, the interpreter does all the work.
  if (mode == 3 && position <= 1 && FastExpression(code, value, highestRltnPos)) {
    position = int32_t(code.size()) + 1;
    return 0;
  }
  return Interpret(objectId, code, position, mode, value, highestRltnPos);
}

int16_t TBmxCoreSolver::Interpret(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode,
                                  TBmxVariant& value, uint16_t& highestRltnPos, bool factorOnly) {
  TStateGuard saved(*this);
  // Only the outermost evaluation clears the mark. A nested one that fails sets it, and the outer
  // ones that fail in consequence then find it set and do not report again.
  if (Depth++ == 0) ErrorReported = false;
  struct TDepth {
    int32_t& Depth;
    ~TDepth() { --Depth; }
  } depthGuard{Depth};
  Mode = mode;
  // Positions count from 1, and anything lower is taken as the start. With 10 bytes of code, 11
  // means that all of it has been read.
  Position = position < 1 ? 1 : position;
  ErrorCode = 0;
  Code = code;
  HighestRltnPos = 0;
  CurrentObject = objectId;
  const int32_t start = Position;
  const int32_t depth = Values.GetCount();
  try {
    // A single factor is read by calling Factor directly, so operators behind it stay unread and
    // position tells the caller where they begin.
    if (factorOnly)
      Factor(value);
    else
      Ausdruck(value);
  } catch (const EBmxEngine& e) {
    // The engine's own errors become codes here; 9999 leaves the session's
    // last error as the layer below recorded it.
    SetErrorW(e.GetErrorCode() > 0 ? e.GetErrorCode() : err::UnknownError, e.GetDescription());
  } catch (const ETypeMismatch& e) {
    SetError(err::TypeMismatch, e.what());
  } catch (const std::bad_alloc&) {
    SetError(err::NotEnoughMemory);
  } catch (const std::exception& e) {
    SetError(err::UnknownError, e.what());
  }
  // Brings the stack back to its height at entry, whichever way the evaluation ended, so that
  // entries of the caller keep their places.
  if (Values.GetCount() > depth) Values.Pop(Values.GetCount() - depth);
  if (ErrorCode > 0 && !ErrorReported) {
    // The innermost failure of an evaluation is the one reported; it takes
    // the place of an error left from before.
    ErrorReported = true;
    if (TBmxCoreCoder* coder = GetCoder()) {
      // CurrentObject is still that of this evaluation, because the state guard restores it only
      // on leaving. An id that is no valid object is reported with class 0.
      const int16_t classId = IsValidObjectId(CurrentObject) ? GetObjectClassId(CurrentObject) : int16_t(0);
      try {
        coder->SetReconvert(ErrorCode, ErrorText, classId, Code, start, Position, true);
      } catch (const std::exception&) {
        // Reporting must not turn a failed evaluation into an exception.
      }
    }
  }
  // Position, the highest relation and the returned ErrorCode must all be read before the state
  // guard is destroyed, as its destructor puts the outer evaluation's values back into these
  // members.
  position = Position;
  highestRltnPos = HighestRltnPos;
  return ErrorCode;
}

// Runs the whole code from its start in mode 3; where the reading ended and which relations were
// used is dropped.
int16_t TBmxCoreSolver::Solve(int16_t objectId, std::string_view code, TBmxVariant& value) {
  int32_t position = 1;
  uint16_t highest = 0;
  return CalcExpression(objectId, code, position, 3, value, highest);
}

int16_t TBmxCoreSolver::CalcExpression2(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode,
                                        TBmxEvalContext* context, TBmxVariant& value, uint16_t& highestRltnPos) {
  BmxVariantInit(value);
  // A null context is allowed and makes GetEvalContext fall back to the session's default. The
  // former context returns through the local guard below, also when an exception passes.
  TBmxEvalContext* previous = SetEvalContext(context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  return CalcExpression(objectId, code, position, mode, value, highestRltnPos);
}

int16_t TBmxCoreSolver::CalcFactor2(int16_t objectId, std::string_view code, int32_t& position,
                                    TBmxEvalContext* context, TBmxVariant& value) {
  BmxVariantInit(value);
  TBmxEvalContext* previous = SetEvalContext(context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  uint16_t highest = 0;
  // Goes to Interpret and not through CalcExpression, because the fast path has no way to stop
  // after one factor.
  return Interpret(objectId, code, position, 3, value, highest, true);
}

int16_t TBmxCoreSolver::SolveForRecord(uint16_t slot, TConstRecordBuffer record, int16_t objectId,
                                       std::string_view code, TBmxVariant& value) {
  TBmxEvalAccessor* accessor = GetEvalAccessor(slot);
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation) return err::TableNameExpected;
  // The accessor's present record is copied first, since the expression reads fields from the
  // accessor's own buffer and that buffer is about to be overwritten. A negative record size
  // counts as 0.
  std::vector<uint8_t> saved(size_t(std::max(relation->GetRecordSize(), 0)));
  accessor->GetRecord(saved);
  struct TPutBack {
    TBmxEvalAccessor* Accessor;
    std::vector<uint8_t>& Saved;
    ~TPutBack() { Accessor->SetRecord(Saved); }
  } putBack{accessor, saved};
  // With a record size of 120, a buffer of 130 bytes is cut to its first 120, while one of 100 is
  // not loaded and the expression sees the record already in the accessor.
  if (record.size() >= saved.size()) accessor->SetRecord(record.first(saved.size()));
  return Solve(objectId, code, value);
}

// The same for callers that expect errors below zero: a code of 99 comes back as -99, success as
// 0. No object is set for the code.
int16_t TBmxCoreSolver::SolveForRecord(uint16_t slot, TConstRecordBuffer record, const std::string& code,
                                       TBmxVariant& value) {
  const int16_t error = SolveForRecord(slot, record, 0, code, value);
  return error > 0 ? int16_t(-error) : int16_t(0);
}

int16_t TBmxCoreSolver::CalcDef(std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& highestRltnPos) {
  // Definitions that read themselves recurse without end; they stop here,
  // with more room left than a factor needs, so that they end with 99.
  if (BmxStackLow(512 * 1024)) return -err::NotEnoughMemory;
  // A definition may be read while the outer code is limited to a single factor. Its own text must
  // still be read with all its operators, so the limit is lifted for this call and then restored.
  TFlagGuard factorOnly(FactorOnly, false);
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = CalcExpression(0, code, position, mode, value, highest);
  highestRltnPos = int16_t(highest);
  // The variable store takes errors as negative numbers, while the solver's own are positive;
  // GetVarWord turns them round again on the way back.
  return int16_t(-error);
}

// Walks the code in mode 0, which checks it without running it; the value is a placeholder and is
// thrown away. Errors come back negative, success as 0.
int16_t TBmxCoreSolver::VerifyExpression(int16_t objectId, std::string_view code) {
  TBmxVariant value;
  int32_t position = 1;
  uint16_t highest = 0;
  const int16_t error = CalcExpression(objectId, code, position, 0, value, highest);
  return error > 0 ? int16_t(-error) : int16_t(0);
}

// --- Context ---------------------------------------------------------------------------------------------------

TBmxEvalContext* TBmxCoreSolver::GetEvalContext() {
  // A context set by a caller goes before the session's default, which is looked up only when none
  // is set.
  if (Context) return Context;
  // Finding the session's own context may take a search; a context with a
  // stamp lets the last one found be answered while the stamp stays.
  if (KeptDefault && KeptDefaultStamp != 0 && KeptDefault->GetStamp() == KeptDefaultStamp) return KeptDefault;
  TBmxEvalSession* s = GetEvalSession();
  KeptDefault = s ? s->GetDefaultContext() : nullptr;
  // A stamp of 0 means that the answer cannot be kept, so the next call searches again. Any other
  // stamp must change when the context stops being the default, or the old one would go on being
  // used.
  KeptDefaultStamp = KeptDefault ? KeptDefault->GetStamp() : 0;
  return KeptDefault;
}

// Context and NativeContext are changed together, because GetContext answers from the native
// pointer first. The former context is returned so that callers can put it back.
TBmxEvalContext* TBmxCoreSolver::SetEvalContext(TBmxEvalContext* context) {
  TBmxEvalContext* previous = Context;
  Context = context;
  NativeContext = context ? context->GetNative() : nullptr;
  return previous;
}

TBmxDbContext* TBmxCoreSolver::GetContext() {
  if (NativeContext) return NativeContext;
  TBmxEvalContext* c = GetEvalContext();
  return c ? c->GetNative() : nullptr;
}

TBmxDbContext* TBmxCoreSolver::SetContext(TBmxDbContext* context) {
  TBmxDbContext* previous = NativeContext;
  TBmxEvalSession* s = GetEvalSession();
  // The native context is accepted only if the session knows it. Otherwise both members become
  // null, and reads go to the session's default context.
  Context = context && s ? s->FindContext(context) : nullptr;
  NativeContext = Context ? context : nullptr;
  return previous;
}

TBmxAccessor* TBmxCoreSolver::GetAccessor(uint16_t slot) {
  TBmxEvalAccessor* accessor = GetEvalAccessor(slot);
  return accessor ? accessor->GetNative() : nullptr;
}

// Looks in the context first and then in the session, so a slot can have an accessor here although
// IsValidAccessor, which asks the context alone, says no.
TBmxEvalAccessor* TBmxCoreSolver::GetEvalAccessor(uint16_t slot) {
  if (TBmxEvalContext* c = GetEvalContext())
    if (TBmxEvalAccessor* accessor = c->GetAccessor(slot)) return accessor;
  TBmxEvalSession* s = GetEvalSession();
  return s ? s->GetAccessor(slot) : nullptr;
}

TBmxRelation* TBmxCoreSolver::GetRelation(uint16_t slot) {
  TBmxEvalSession* s = GetEvalSession();
  return s && s->GetSlots() ? s->GetSlots()->GetRelation(slot) : nullptr;
}

// Slots run from 1 to 254; 0 and 255 are refused before the context is asked.
bool TBmxCoreSolver::IsValidAccessor(uint16_t slot) {
  if (slot < 1 || slot > 254) return false;
  TBmxEvalContext* c = GetEvalContext();
  return c && c->GetAccessor(slot);
}

// The context counts from 0 and this from 1, so its position 2 becomes 3. Without a context the
// answer is 1.
int16_t TBmxCoreSolver::RltnPosFromRltnIdx(uint16_t slot) {
  TBmxEvalContext* c = GetEvalContext();
  return c ? int16_t(c->RltnPosFromRltnIdx(slot) + 1) : int16_t(1);
}

// --- Readers --------------------------------------------------------------------------------------------------

uint8_t TBmxCoreSolver::ReadByte() {
  if (Position < 1 || Position > int32_t(Code.size())) {
    // An earlier error is kept, as it is nearer to the cause than running out of code. Position is
    // set one past the end, so every later read fails as well instead of picking up stray bytes.
    if (!HasError()) SetError(err::IncompleteExpression);
    Position = int32_t(Code.size()) + 1;
    return 0;
  }
  return uint8_t(Code[size_t(Position++ - 1)]);
}

namespace {
// Puts bytes together with the lowest first: 2C 01 gives 0x012C, which is 300. It checks no
// bounds, so each caller must have made sure that the bytes exist. The cast to uint8_t keeps bytes
// from 0x80 up from spreading their sign into the higher bits.
uint64_t ReadLE(std::string_view code, int32_t position, int32_t bytes) {
  uint64_t v = 0;
  for (int32_t i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(code[size_t(position - 1 + i)])) << (8 * i);
  return v;
}
}  // namespace

uint16_t TBmxCoreSolver::ReadWord() {
  // Both bytes must be there: with 10 bytes of code, position 9 is the last that will do. The sum
  // is taken in 64 bits so that a large Position cannot overflow.
  if (Position < 1 || int64_t(Position) + 1 > int64_t(Code.size())) {
    if (!HasError()) SetError(err::IncompleteExpression);
    Position = int32_t(Code.size()) + 1;
    return 0;
  }
  const uint16_t w = uint16_t(ReadLE(Code, Position, 2));
  Position += 2;
  return w;
}

int64_t TBmxCoreSolver::ReadInt64() {
  if (Position < 1 || int64_t(Position) + 7 > int64_t(Code.size())) {
    if (!HasError()) SetError(err::IncompleteExpression);
    Position = int32_t(Code.size()) + 1;
    return 0;
  }
  const int64_t v = int64_t(ReadLE(Code, Position, 8));
  Position += 8;
  return v;
}

std::u16string TBmxCoreSolver::ReadXString() {
  const uint16_t count = ReadWord();
  if (HasError()) return {};
  // The count is in characters of two bytes each. With Position at 3 and a count of 3 the text
  // ends at byte 2 + 6 = 8, so the code needs at least 8 bytes.
  if (int64_t(Position) - 1 + 2 * int64_t(count) > int64_t(Code.size())) {
    SetError(err::IncompleteExpression);
    Position = int32_t(Code.size()) + 1;
    return {};
  }
  std::u16string text(count, u'\0');
  for (uint16_t i = 0; i < count; ++i) text[i] = char16_t(ReadLE(Code, Position + 2 * i, 2));
  Position += 2 * count;
  return text;
}

// Returns the bytes used including the length byte: 5 for a text of 4, 1 for an empty text, 0 on
// failure. On failure the caller's text is left as it was. One length byte limits the text to 255
// bytes.
int32_t TBmxCoreSolver::ReadString(std::string& text) {
  const uint8_t length = ReadByte();
  if (HasError()) return 0;
  if (int64_t(Position) - 1 + length > int64_t(Code.size())) {
    SetError(err::IncompleteExpression);
    Position = int32_t(Code.size()) + 1;
    return 0;
  }
  text.assign(Code.substr(size_t(Position - 1), length));
  Position += length;
  return length + 1;
}

bool TBmxCoreSolver::PeekChar(uint8_t c) const {
  return Position >= 1 && Position <= int32_t(Code.size()) && uint8_t(Code[size_t(Position - 1)]) == c;
}

bool TBmxCoreSolver::SkipChar(uint8_t c) {
  if (!PeekChar(c)) return false;
  ++Position;
  return true;
}

// Demands the given byte, and the error carries that character as its text. An error already set
// is kept.
bool TBmxCoreSolver::TestChar(uint8_t c) {
  if (SkipChar(c)) return true;
  if (!HasError()) SetErrorW(err::ExpressionExpected, std::u16string(1, platform::AnsiCharToWide(c)));
  return false;
}

bool TBmxCoreSolver::CheckArgSeparator(uint8_t c) {
  if (SkipChar(c)) return true;
  if (!HasError()) SetError(err::NotEnoughArguments);
  return false;
}

// With an error pending it does not even look at the closing bracket, so Position stays where the
// failure left it.
bool TBmxCoreSolver::SkipKlammerZu() { return !HasError() && TestChar(tgClose); }

uint8_t TBmxCoreSolver::NextChar(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (HasError() || Position < 1 || Position > int32_t(Code.size())) return 0;
  const uint8_t next = uint8_t(Code[size_t(Position - 1)]);
  // A zero byte is refused even if it is among the choices, so 0 can both fill unused choices and
  // serve as the answer for no match. Position moves only on a match.
  if (next == 0 || (next != a && next != b && next != c && next != d)) return 0;
  ++Position;
  return next;
}

// 1 for a field, 2 for anything else, and 0 when at most one byte is left.
int16_t TBmxCoreSolver::PLookTokenSort() const {
  if (Position >= int32_t(Code.size())) return 0;
  return PeekChar(tgField) ? 1 : 2;
}

// Looks ahead without moving: the slot lies one byte after Position and the column in the two
// bytes after that. The tag at Position is not tested here, so the caller has to know that it is a
// field. The answer is -1 when the token is cut short or names no known column.
int16_t TBmxCoreSolver::PLookType() {
  if (int64_t(Position) + 3 > int64_t(Code.size())) return -1;
  const uint8_t slot = uint8_t(Code[size_t(Position)]);
  const uint16_t column = uint16_t(ReadLE(Code, Position + 2, 2));
  TBmxEvalAccessor* accessor = IsValidAccessor(slot) ? GetEvalAccessor(slot) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation || column < 1 || column > relation->GetColumnCount()) return -1;
  return relation->GetDataType(column);
}

void TBmxCoreSolver::PReadFieldToken(uint8_t& slot, uint16_t& column) {
  // When fewer than four bytes are left, slot, column and Position stay unchanged and no error is
  // set, so a caller must preset both outputs.
  if (int64_t(Position) + 3 > int64_t(Code.size())) return;
  slot = uint8_t(Code[size_t(Position)]);
  column = uint16_t(ReadLE(Code, Position + 2, 2));
  Position += 4;
}

int16_t TBmxCoreSolver::ReadField(bool advance, uint8_t& slot, uint16_t& column) {
  // Reads with a copy of Position, so a token that turns out not to fit leaves the reader where it
  // was. Failure is told by -1 alone; no error is set here, which allows the caller to try another
  // reading.
  int32_t p = Position;
  const auto typeOf = [&](uint8_t s, uint16_t c, bool viaContext) -> int16_t {
    TBmxEvalAccessor* accessor = nullptr;
    if (viaContext) accessor = IsValidAccessor(s) ? GetEvalAccessor(s) : nullptr;
    else if (TBmxEvalSession* session = GetEvalSession()) accessor = session->GetAccessor(s);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
    if (!relation || c < 1 || c > relation->GetColumnCount()) return -1;
    return relation->GetDataType(c);
  };
  if (PeekChar(tgField) && int64_t(p) + 3 <= int64_t(Code.size())) {
    uint8_t s = 0;
    uint16_t c = 0;
    ExtractField(Code, p, s, c);
    const int16_t type = typeOf(s, c, true);
    if (type < 0) return -1;
    slot = s;
    column = c;
    if (advance) Position = p;
    return type;
  }
  if (PeekChar(tgChain)) {
    TBmxChain chain;
    if (!ExtractDirectChain(Code, p, chain)) return -1;
    // Count is the number of steps after the first, so the steps run from 0 to Count and this is
    // the last one. With Count 0 there is a single step, which is looked up through the context
    // like a plain field.
    const TBmxChainStep& last = chain.Steps[chain.Count];
    // The final step names a relation of the session (every step after the
    // first is followed through the session's own accessors).
    const int16_t type = typeOf(last.Slot, last.Column, chain.Count == 0);
    if (type < 0) return -1;
    slot = last.Slot;
    column = last.Column;
    if (advance) Position = p;
    return type;
  }
  return -1;
}

// --- Argument readers -------------------------------------------------------------------------------------

bool TBmxCoreSolver::EvalExpression(TBmxVariant& value) {
  // An argument is a full expression even while the code around it is read as a single factor;
  // without this, an argument such as a+b would stop after a.
  TFlagGuard factorOnly(FactorOnly, false);
  Ausdruck(value);
  return !HasError();
}

// Reads one expression and brings it to the wanted kind in place; bvkAny takes the value as it
// comes. Conversion errors arrive negative and are turned to the solver's positive form.
bool TBmxCoreSolver::CheckType(int16_t kind, TBmxVariant& value) {
  if (!EvalExpression(value)) return false;
  if (kind == bvkAny) return true;
  if (IsCompatibleType(kind, value.Kind, StrictTypes)) {
    const int16_t result = ConvertVariant(value, value, kind, StrictTypes);
    if (result != 0) {
      ErrorCode = int16_t(-result);
      return false;
    }
    return true;
  }
  SetKindsText(value.Kind, "->", kind);
  ErrorCode = err::TypeMismatch;
  return false;
}

bool TBmxCoreSolver::ReadIntegerParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue) {
  // The separator decides whether the argument exists. If it is missing, an optional argument
  // takes its default and nothing is consumed, so the next reader sees the same byte.
  if (!SkipChar(separator)) {
    if (required) {
      if (!HasError()) SetError(err::NotEnoughArguments);
      return false;
    }
    out = defaultValue;
    return true;
  }
  TEntry entry(Values);
  if (!CheckType(bvkInteger, *entry)) return false;
  out = I64(*entry);
  return true;
}

bool TBmxCoreSolver::ReadRltnIdxParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue) {
  if (!ReadIntegerParam(out, separator, required, defaultValue)) return false;
  // The range is tested only when the code is run, since a check yields placeholder values that
  // need not name a slot.
  if (GetEM() && (out < 1 || out > 254)) {
    SetError(err::TableNameExpected, "#" + std::to_string(out));
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadDateTimeParam(TBmxTimeStamp& out, uint8_t separator, bool required, bool anyDate) {
  constexpr int32_t kFirstDate = 545;  // 1 January of year 1, packed
  if (!SkipChar(separator)) {
    if (required) {
      if (!HasError()) SetError(err::NotEnoughArguments);
      return false;
    }
    // An omitted argument gives the first day of year 1 at midnight, whereas a null below gives 0
    // for both parts and passes even when anyDate is false.
    out = {TageInDatum(367), 0};
    return true;
  }
  TEntry entry(Values);
  if (!CheckType(bvkDateTime, *entry)) return false;
  if (BmxVariantIsNull(*entry)) {
    out = {0, 0};
    return true;
  }
  // The date lies in Word32, and the low half of Word64 holds the milliseconds.
  out = {int32_t((*entry).Word32), int32_t(uint32_t((*entry).Word64))};
  if (!anyDate && out.Date < kFirstDate) {
    SetError(err::InvalidDate, BmxTimeStampToString(out, 3));
    out = {kFirstDate, out.MSecs};
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadParam(TBmxVariant& out, uint8_t separator, int16_t kind, bool required) {
  if (!SkipChar(separator)) {
    if (required) {
      if (!HasError()) SetError(err::NotEnoughArguments);
      return false;
    }
    BmxVariantSetDefaultValue(out, kind);
    return true;
  }
  // The value is computed in an entry of its own and copied only on success, so out keeps its old
  // content when the argument fails.
  TEntry entry(Values);
  if (!CheckType(kind, *entry)) return false;
  BmxVariantCopy(out, *entry);
  return true;
}

bool TBmxCoreSolver::ReadLenient(int16_t kind, uint8_t separator, bool required, TBmxVariant& out, bool& absent) {
  absent = false;
  bool ok = CheckArgSeparator(separator);
  if (ok) {
    TEntry entry(Values);
    ok = CheckType(kind, *entry);
    if (ok) BmxVariantCopy(out, *entry);
  }
  if (ok) return true;
  // An optional argument is taken as absent when the closing bracket comes next. In f(a) with a
  // second argument left out, the separator test sets an error, the bracket is found, and the
  // error is cleared again. Only the next byte is looked at, so a value that was refused just
  // before the bracket counts as absent too.
  if (!required && PeekChar(tgClose)) {
    ErrorCode = 0;
    absent = true;
    return true;
  }
  return false;
}

bool TBmxCoreSolver::ReadRealParam(double& out, uint8_t separator, bool required, double defaultValue) {
  TEntry value(Values);
  bool absent = false;
  if (!ReadLenient(bvkReal, separator, required, *value, absent)) return false;
  // Null and absent are treated alike here, so a default given by the caller also replaces a null
  // argument.
  out = absent || BmxVariantIsNull(*value) ? defaultValue : BmxVariantGetDouble(*value);
  return true;
}

bool TBmxCoreSolver::ReadStringParam(std::u16string& out, uint8_t separator, bool required,
                                     std::u16string_view defaultValue) {
  TEntry value(Values);
  bool absent = false;
  if (!ReadLenient(bvkString, separator, required, *value, absent)) return false;
  if (absent || BmxVariantIsNull(*value)) out.assign(defaultValue);
  else out = (*value).Text;
  return true;
}

bool TBmxCoreSolver::ReadCharParam(char16_t& out, uint8_t separator, bool required, char16_t defaultValue) {
  std::u16string text;
  if (!ReadStringParam(text, separator, required, std::u16string(1, defaultValue))) return false;
  // Takes the first 16-bit unit of the text; an empty text gives the zero character, not the
  // default.
  out = text.empty() ? u'\0' : text[0];
  return true;
}

bool TBmxCoreSolver::ReadDateParam(int64_t& out, uint8_t separator, bool required, bool anyDate,
                                   int64_t defaultValue) {
  constexpr int64_t kFirstDay = 367;  // 1 January of year 1
  TEntry value(Values);
  bool absent = false;
  if (!ReadLenient(bvkDate, separator, required, *value, absent)) return false;
  out = absent || BmxVariantIsNull(*value) ? defaultValue : I64(*value);
  // The test comes after the default is filled in, so unless anyDate is set a default below 367
  // fails as well. On failure out still holds the first valid day.
  if (!anyDate && out < kFirstDay) {
    SetError(err::InvalidDate, std::to_string(out));
    out = kFirstDay;
    return false;
  }
  return true;
}

bool TBmxCoreSolver::ReadTimeParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue) {
  TEntry value(Values);
  bool absent = false;
  if (!ReadLenient(bvkTime, separator, required, *value, absent)) return false;
  out = absent || BmxVariantIsNull(*value) ? defaultValue : I64(*value);
  return true;
}

// --- Expression and term -------------------------------------------------------------------------------------

void TBmxCoreSolver::Ausdruck(TBmxVariant& value) {
  // Reads terms joined by plus and minus, then an optional cast and an optional rounding, both of
  // which act on the whole sum. Work goes from left to right: 10-3-2 is (10-3)-2 = 5. In
  // factor-only mode all that follows the first term stays unread.
  Term(value);
  if (FactorOnly) return;
  uint8_t op = NextChar(tgPlus, tgMinus);
  if (op != 0 && value.Kind == bvkEmpty) SetError(err::ExpressionHasNoValue);
  while (!HasError() && op != 0) {
    {
      // The inner block ends the right operand's entry before the next operator is read, so a long
      // sum needs one entry at a time and not one for each term.
      TEntry right(Values);
      Term(*right);
      if (HasError()) return;
      if ((*right).Kind == bvkEmpty) {
        SetError(err::ExpressionHasNoValue);
        return;
      }
      const int16_t result = op == tgPlus ? AddVariants(value, *right) : SubtractVariants(value, *right);
      if (result != 0) ErrorCode = int16_t(-result);
    }
    op = NextChar(tgPlus, tgMinus);
  }
  if (SkipChar(tgCast)) {
    const int16_t kind = int16_t(ReadWord());
    if (HasError()) return;
    // When the code is only checked, the value is a placeholder whose conversion could fail for no
    // reason. The default of the target kind takes its place, so the code around it is still
    // checked against the right kind.
    if (GetEM()) {
      const int16_t result = ConvertVariant(value, value, kind, StrictTypes);
      if (result != 0) ErrorCode = int16_t(-result);
    } else {
      BmxVariantSetDefaultValue(value, kind);
    }
  }
  if (HasError()) return;
  if ((value.Kind == bvkInteger || value.Kind == bvkReal) && PeekChar(tgRound)) {
    ++Position;
    int16_t error = 0;
    int32_t p = Position;
    const int64_t decimals = ExtractInteger(Code, p, error);
    // If no integer follows, Position goes back to the rounding tag and no error is set, leaving
    // the byte for whoever reads on.
    if (error != 0) {
      --Position;
      return;
    }
    Position = p;
    // An integer has nothing to round; its decimals were read just to get past them. For a real
    // they are held between 0 and 10, so 12 rounds to 10 places.
    if (value.Kind == bvkReal) {
      double x = BmxVariantGetDouble(value);
      Runde(x, int32_t(std::clamp<int64_t>(decimals, 0, 10)));
      BmxVariantSetDoubleValue(value, x);
    }
  }
}

// Binds tighter than Ausdruck, which calls it for each operand, and works from left to right as
// well: 8/4*2 is (8/4)*2 = 4.
void TBmxCoreSolver::Term(TBmxVariant& value) {
  Factor(value);
  if (FactorOnly) return;
  uint8_t op = NextChar(tgMul, tgDivide, tgMod, tgDiv);
  if (op != 0 && value.Kind == bvkEmpty) SetError(err::ExpressionHasNoValue);
  while (!HasError() && op != 0) {
    {
      TEntry right(Values);
      Factor(*right);
      if (HasError()) return;
      const int16_t before = ErrorCode;
      int16_t result = 0;
      switch (op) {
        case tgMul: result = MultiplyVariants(value, *right, value); break;
        case tgDivide: result = DivideVariants(value, *right, value); break;
        case tgMod: result = ModVariants(value, *right, value); break;
        default: result = DivVariants(value, *right, value); break;
      }
      if (result != 0) {
        ErrorCode = int16_t(-result);
        // On a type mismatch the two kinds become the error text, which must happen before the
        // right operand's entry is popped.
        if (ErrorCode == err::TypeMismatch) SetKindsText((*right).Kind, " -> ", value.Kind);
        // Values are placeholders while code is only checked.
        if (Mode != 3 && (ErrorCode == err::RealOverflow || ErrorCode == err::DivisionByZero)) ErrorCode = before;
      }
      if (HasError()) return;
    }
    op = NextChar(tgMul, tgDivide, tgMod, tgDiv);
  }
}

// --- Factor -------------------------------------------------------------------------------------------------------

void TBmxCoreSolver::Factor(TBmxVariant& value) {
  if (Position > int32_t(Code.size())) {
    SetError(err::IncompleteExpression);
    return;
  }
  // Every nesting of brackets, signs and arguments passes through here, so this one test bounds
  // the recursion. Moving Position past the end keeps the callers from reading on.
  if (StackExhausted()) {
    SetError(err::ExpressionTooComplex);
    Position = int32_t(Code.size()) + 1;
    return;
  }
  // The value starts out as the current object, so that a member tag can follow without naming the
  // object first. Otherwise it starts as null.
  if (CurrentObject != 0 && IsValidObjectId(CurrentObject))
    BmxVariantSetObjectValue(value, ClassIdToEasyType(GetObjectClassId(CurrentObject)), uint32_t(CurrentObject));
  else if (!GetEM() && CurrentObject >= FirstClassId && EasyObjectClasses().GetClass(CurrentObject))
    // Checked, not run, the code of a class's own procedures stands for an
    // instance of the class given in place of an object.
    BmxVariantSetObjectValue(value, ClassIdToEasyType(CurrentObject), 0);
  else if (value.Kind != bvkNull || !value.Text.empty())
    BmxVariantSetNullValue(value);
  FactorTag(ReadByte(), value);
  // Each dot applies the next member to the result of the one before, so a.b.c goes round twice.
  // The loop ends as soon as a result is not an object, and a dot after it is left unread.
  while (!HasError() && (value.Kind == bvkOleObject || IsClassType(value.Kind)) && SkipChar(tgDot))
    FactorTag(ReadByte(), value);
  if (!HasError() && value.Kind == bvkString && PeekChar(tgIndexOpen)) Substring(value);
}

// Takes characters from a start counted from 1, with a count of 1 if none is given. From ABCDE,
// [2,3] gives BCD, [4,5] is cut to DE, [0] counts as [1] and gives A, and [6] gives an empty text.
void TBmxCoreSolver::Substring(TBmxVariant& value) {
  int64_t start = 0, count = 1;
  TEntry text(Values);
  // The source needs a copy, because the result is written into value while it is still a view of
  // the source's characters.
  BmxVariantCopy(*text, value);
  if (!ReadIntegerParam(start, tgIndexOpen, true, 0) || !ReadIntegerParam(count, tgAnd, false, 1) ||
      !TestChar(tgIndexClose))
    return;
  const std::u16string& s = (*text).Text;
  const int64_t from = std::max<int64_t>(start, 1) - 1;
  if (count < 1 || from >= int64_t(s.size())) {
    BmxVariantSetStringValue(value, u"");
    return;
  }
  BmxVariantSetStringValue(value, std::u16string_view(s).substr(size_t(from), size_t(std::min<int64_t>(count, int64_t(s.size()) - from))));
}

namespace {

// Tags whose every use acts outside the record being computed: the text-file
// words, automation members, external procedures, and the procedures,
// class functions and object members of programs.
constexpr uint8_t kTextFileGroup = 204, kAutomationMember = 184, kExternalCall = 231;
bool RunsProgramCode(uint8_t tag) {
  return tag == tgProcedure || tag == tgSystemFunction || tag == tgPropertyRead || tag == tgPropertyWrite ||
         tag == tgMethodCall;
}

// The words of the other groups that act outside the record: files and
// directories changed, programs run, the environment read, CGI output.
bool ActsOutsideTheRecord(uint8_t tag, const std::string& name) {
  if (tag == kTextFileGroup || tag == kAutomationMember || tag == kExternalCall || RunsProgramCode(tag)) return true;
  // Names are compared exactly, including case, with those from GetBmxFuncName. A new word that
  // changes files, starts programs or otherwise reaches beyond the record has to be added here, or
  // Dispatch will run it without asking CheckStoredTextEffect.
  static constexpr std::string_view kWords[] = {"DelFile",  "MakeDir",     "ChDir",       "RemDir",
                                                "GetEnv",   "ExecProg",    "CgiWrite",    "CgiWriteLn",
                                                "CgiWriteHtm", "CreateObject", "CreateOleObject",
                                                "ReadMemo", "CopyMemo",    "CopyBlob",    "EmbedBlob",
                                                "LinkBlob", "PlaySound",   "Memo2Html",   "DbfToDat"};
  return std::find(std::begin(kWords), std::end(kWords), name) != std::end(kWords);
}

}  // namespace

void TBmxCoreSolver::Dispatch(uint8_t tag, TBmxVariant& value) {
  const auto wordName = [&] {
    // In a word group the byte after the tag selects the word. It is looked at but not consumed,
    // because the handler reads it itself.
    if (tag >= tgFirstGroup && tag <= tgLastGroup && Position <= int32_t(Code.size()))
      return GetBmxFuncName(tag, uint8_t(Code[size_t(Position - 1)]));
    if (tag < tgPropertyRead) return GetBmxFuncName(0, tag);
    return std::string();
  };
  if (TBmxTagHandler handler = TagHandlers()[tag]) {
    // A text kept with a table of a database not trusted may compute, but
    // not reach beyond its record.
    if (StoredText && GetEM() && GetServices() && !GetServices()->TrustedDatabase) {
      // Asked before the handler is called, so a refused word has had no effect. A tag without a
      // name is reported by its number.
      const std::string name = wordName();
      if (ActsOutsideTheRecord(tag, name) && CheckStoredTextEffect(name.empty() ? std::to_string(tag) : name) != 0)
        return;
    }
    handler(*this, tag, value);
    return;
  }
  SetError(err::UnsupportedFeature, wordName());
}

// Literal values: null, numbers, strings, names, times and dates.
void TBmxCoreSolver::LiteralFactor(uint8_t tag, TBmxVariant& value) {
  switch (tag) {
    case tgNull: BmxVariantSetNullValue(value); return;
    case tgReal: {
      const int64_t bits = ReadInt64();
      double x;
      // Copying the bytes is the defined way to read the stored bits as a double; a pointer cast
      // would break the aliasing rules.
      std::memcpy(&x, &bits, 8);
      if (!HasError()) BmxVariantSetDoubleValue(value, x);
      return;
    }
    case tgString: {
      const uint16_t count = ReadWord();
      if (HasError()) return;
      if (int64_t(Position) - 1 + 2 * int64_t(count) > int64_t(Code.size())) {
        SetError(err::IncompleteExpression);
        Position = int32_t(Code.size()) + 1;
        return;
      }
      BmxVariantSetStringValue(value, u"");
      // The characters are written straight into the value's text, where ReadXString would build a
      // second string first. The bounds must therefore be tested here again.
      value.Text.resize(count);
      for (uint16_t i = 0; i < count; ++i) value.Text[i] = char16_t(ReadLE(Code, Position + 2 * i, 2));
      Position += 2 * count;
      return;
    }
    case tgInt64: {
      const int64_t n = ReadInt64();
      if (!HasError()) BmxVariantSetInt64Value(value, n);
      return;
    }
    case tgInt16: {
      // Short integers are read without a sign: FF FF is 65535 and not -1, and the one-byte form
      // runs from 0 to 255. A negative number needs the eight-byte form or a minus tag before it.
      const uint16_t n = ReadWord();
      if (!HasError()) BmxVariantSetInt64Value(value, n);
      return;
    }
    case tgInt8: {
      const uint8_t n = ReadByte();
      if (!HasError()) BmxVariantSetInt64Value(value, n);
      return;
    }
    case tgName: {
      std::string name;
      // The name is read to step over its bytes and is not handed on in the value.
      ReadString(name);
      if (!HasError()) BmxVariantSetStringValue(value, u"");
      return;
    }
    case tgTime: {
      const int64_t ticks = ReadInt64();
      if (!HasError()) BmxVariantSetTimeValue(value, ticks);
      return;
    }
    case tgDate: {
      if (int64_t(Position) + 3 > int64_t(Code.size())) {
        SetError(err::IncompleteExpression);
        Position = int32_t(Code.size()) + 1;
        return;
      }
      const int32_t packed = int32_t(uint32_t(ReadLE(Code, Position, 4)));
      Position += 4;
      // The code holds the date packed, while a date value counts days, hence the conversion. The
      // date and time form below stays packed, with the date in the low 32 bits and the
      // milliseconds in the high ones.
      BmxVariantSetDateValue(value, DatumInTage(packed));
      return;
    }
    case tgDateTime: {
      const int64_t raw = ReadInt64();
      if (!HasError())
        BmxVariantSetDateTimeValue(value, TBmxTimeStamp{int32_t(uint32_t(uint64_t(raw))), int32_t(uint64_t(raw) >> 32)});
      return;
    }
    default: return;
  }
}

// A property, method or automation member of the object in the value.
void TBmxCoreSolver::MemberFactor(uint8_t tag, TBmxVariant& value) {
  switch (tag) {
    case tgProperty:
      if (BmxVariantIsNull(value)) {
        SetError(err::ObjectExpected);
        return;
      }
      // Reading or writing is decided by the third byte from Position: at Position 5 that is byte
      // 7. Nothing is consumed, so either handler starts at the two bytes in between. Code that
      // ends earlier counts as a read.
      Dispatch(Position + 2 <= int32_t(Code.size()) && uint8_t(Code[size_t(Position + 1)]) == tgAssign
                   ? tgPropertyWrite
                   : tgPropertyRead,
               value);
      return;
    case tgMethod:
      if (BmxVariantIsNull(value)) {
        SetError(err::ObjectExpected);
        return;
      }
      Dispatch(tgMethodCall, value);
      return;
    case tgOleMember:
      if (value.Kind != bvkOleObject && value.Kind != bvkAny) {
        SetError(err::ObjectExpected);
        return;
      }
      Dispatch(tgOleMember, value);
      return;
    default: return;
  }
}

// Code handed on as text: print and field lists, the word All and in-lists.
void TBmxCoreSolver::CodeTextFactor(uint8_t tag, TBmxVariant& value) {
  switch (tag) {
    case tgPrint:
    case tgFields: {
      std::string code;
      ReadString(code);
      if (HasError()) return;
      BmxVariantSetStringValue(value, u"");
      value.Text.reserve(code.size());
      // Each byte of code becomes one character of the same number, with no character set applied,
      // so the code can be recovered from the text. The step through uint8_t matters: E4 has to
      // become 00E4 and not FFE4.
      for (char c : code) value.Text.push_back(char16_t(uint8_t(c)));
      // Printing happens only when the code is run and a printer is there. It is given the raw
      // bytes; the value holds the text in any case.
      if (tag == tgPrint && GetEM() && GetEvents().HasPrinter()) {
        const int16_t result = GetEvents().Print(code, GetContext());
        if (result != 0) ErrorCode = result;
      }
      return;
    }
    case tgAll:
      BmxVariantSetStringValue(value, std::u16string(1, char16_t(tgAll)));
      // All names no table itself, so at least the first relation is marked as used.
      if (HighestRltnPos < 1) HighestRltnPos = 1;
      TestFC();
      return;
    case tgInList: {
      // The tag has already been consumed, so the search begins one byte back, at the tag itself.
      int32_t p = Position - 1, start = 0, length = 0;
      if (!ExtractInList(Code, p, start, length)) {
        SetError(err::IncompleteExpression);
        Position = int32_t(Code.size()) + 1;
        return;
      }
      BmxVariantSetStringValue(value, u"");
      value.Text.reserve(size_t(length));
      for (int32_t i = 0; i < length; ++i) value.Text.push_back(char16_t(uint8_t(Code[size_t(start - 1 + i)])));
      Position = p;
      TestFC();
      return;
    }
    default: return;
  }
}
void TBmxCoreSolver::FactorTag(uint8_t tag, TBmxVariant& value) {
  // ReadByte answers 0 with an error set when the code is used up; that 0 must not be taken for a
  // tag.
  if (HasError()) return;
  switch (tag) {
    case tgNull:
    case tgReal:
    case tgString:
    case tgInt64:
    case tgInt16:
    case tgInt8:
    case tgName:
    case tgTime:
    case tgDate:
    case tgDateTime: LiteralFactor(tag, value); return;
    case tgProperty:
    case tgMethod:
    case tgOleMember: MemberFactor(tag, value); return;
    case tgPrint:
    case tgFields:
    case tgAll:
    case tgInList: CodeTextFactor(tag, value); return;
    case tgOpen: {
      {
        TFlagGuard factorOnly(FactorOnly, false);
        Ausdruck(value);
      }
      SkipKlammerZu();
      return;
    }
    case tgPlus:
    case tgMinus:
      // The sign takes a whole factor, including members and an index, but no operator: -2*3 is
      // (-2)*3. Two signs in a row simply recurse.
      Factor(value);
      // An integer is negated in unsigned arithmetic, because the smallest 64-bit number has no
      // positive counterpart and signed negation would overflow; it comes out unchanged. Plus
      // accepts any kind and alters nothing.
      if (tag == tgMinus && !HasError()) {
        // A null stays null, as it does through every other operator.
        if (value.Kind == bvkReal) BmxVariantSetDoubleValue(value, -BmxVariantGetDouble(value));
        else if (value.Kind == bvkInteger) BmxVariantSetInt64Value(value, int64_t(0 - uint64_t(I64(value))));
        else if (value.Kind != bvkNull) SetError(err::OperatorNotAllowedForOperand, "- & " + GetTypeName(value.Kind));
      }
      return;
    case tgTable: {
      const uint8_t slot = ReadByte();
      if (HasError()) return;
      // A table used as a value is its slot number, and its position counts towards the highest
      // relation used.
      BmxVariantSetInt64Value(value, slot);
      NoteRltnPos(slot);
      return;
    }
    case tgVariable181:
    case tgVariable: VariableFactor(value); return;
    case tgField: FieldFactor(value); return;
    case tgChoice: Choice(value); return;
    case tgChoiceProbe: ChoiceProbe(value); return;
    case tgNLoop: CountedLoop(value); return;
    case tgExecMacro: ModuleCall(value); return;
    case tgArray: ArrayFactor(value); return;
    case tgChain: RelOpFactor(value); return;
    default:
      // These tags are evaluated by registered handlers. Any other tag is no start of a factor and
      // is reported as an illegal character.
      if ((tag >= tgFirstGroup && tag <= tgLastGroup) || IsLinkAggregateTag(tag) || tag == tgProcedure ||
          tag == tgExternal || tag == tgSystemFunction) {
        Dispatch(tag, value);
        return;
      }
      SetErrorW(err::IllegalCharacter, std::u16string(1, platform::AnsiCharToWide(tag)));
      return;
  }
}

// --- CHOICE, NLOOP and EXECMACRO ----------------------------------------------------------------------------------

void TBmxCoreSolver::Choice(TBmxVariant& value) {
  // The table is read in place (no copy of its offsets per evaluation):
  // a count, the offsets, then the area.
  const int32_t size = int32_t(Code.size());
  const auto word = [&](int32_t at) { return int32_t(uint8_t(Code[size_t(at - 1)]) | uint8_t(Code[size_t(at)]) << 8); };
  const int32_t tablePos = Position;
  const int32_t count = int64_t(tablePos) + 1 <= size ? word(tablePos) : 0;
  // Two bytes of count and two for each offset come before the area. With the table at 11 and a
  // count of 3, the offsets lie at 13, 15 and 17 and the area starts at 19.
  const int32_t areaStart = tablePos + 2 + 2 * count;
  const auto offset = [&](int32_t k) { return word(tablePos + 2 * k); };  // k from 1
  // The last offset is the length of the area and the others are starts of alternatives, so a
  // count of 2 is the least that offers a choice. This test must come first, as it makes sure that
  // the offsets can be read at all.
  bool valid = count >= 2 && int64_t(areaStart) - 1 <= size;
  const int32_t areaLength = valid ? offset(count) : 0;
  if (valid && int64_t(areaStart) - 1 + areaLength > size) valid = false;
  for (int32_t k = 1; valid && k < count; ++k)
    if (offset(k) < 1 || offset(k) > areaLength) valid = false;
  if (!valid) {
    // A table or area that runs past the end is code cut short; anything
    // else is no CHOICE table.
    const bool cutShort = int64_t(tablePos) + 1 > size || int64_t(areaStart) - 1 > size ||
                          (count >= 1 && int64_t(areaStart) - 1 + offset(count) > size);
    if (cutShort) SetError(err::IncompleteExpression);
    else SetErrorW(err::IllegalCharacter, std::u16string(1, platform::AnsiCharToWide(tgChoice)));
    Position = size + 1;
    return;
  }
  TFlagGuard factorOnly(FactorOnly, false);
  Position = areaStart;
  {
    TEntry selector(Values);
    if (!CheckType(bvkInteger, *selector)) return;
    if (Mode >= 2) {
      const int64_t chosen = I64(*selector);
      // A selector outside the alternatives takes the last one. With a count of 4 there are three:
      // 2 picks the second, while 0 and 7 both pick the third.
      const int32_t k = chosen >= 1 && chosen < count ? int32_t(chosen) : count - 1;
      Position = areaStart + offset(k) - 1;
      Ausdruck(value);
    } else {
      // In the lower modes every alternative is read, so that errors in any of them show and a
      // common kind can be found for the result.
      BmxVariantClear(value);
      for (int32_t k = 1; k < count && !HasError(); ++k) {
        Position = areaStart + offset(k) - 1;
        TEntry alternative(Values);
        Ausdruck(*alternative);
        if (HasError()) break;
        const int16_t t = (*alternative).Kind;
        if (t == bvkEmpty) continue;
        // A null fits any kind, so it does not replace a kind already found, while a later kind
        // does replace a null.
        if (value.Kind != bvkEmpty && t == bvkNull) continue;
        // If the kind so far can become the new one, the new one is adopted below; if only the
        // reverse holds, the old one stays. Where an integer fits a real, integer and then real
        // gives real. If neither fits, the alternatives have no common kind.
        if (value.Kind != bvkEmpty && value.Kind != bvkNull && !IsCompatibleType(t, value.Kind, StrictTypes)) {
          if (IsCompatibleType(value.Kind, t, StrictTypes)) continue;
          SetKindsText(value.Kind, "->", t);
          ErrorCode = err::TypeMismatch;
          break;
        }
        BmxVariantCopy(value, *alternative);
      }
    }
  }
  // Whichever alternative was read, reading goes on behind the area. With the area at 19 and a
  // length of 20, that is 39.
  if (!HasError()) Position = areaStart + areaLength;
}

void TBmxCoreSolver::ChoiceProbe(TBmxVariant& value) {
  TEntry selector(Values);
  if (!CheckType(bvkInteger, *selector)) return;
  std::u16string offsets;
  while (!HasError() && SkipChar(tgAnd)) {
    // Position is already past the separator, so the number stored is the zero-based offset of the
    // argument. With separators at 5 and 9 and the end at 12, the result is 5, 9, 11, the last
    // being the end. Each offset is held in one 16-bit character.
    offsets.push_back(char16_t(Position - 1));
    TEntry argument(Values);
    if (!CheckType(bvkAny, *argument)) return;
  }
  offsets.push_back(char16_t(Position - 1));
  TestFC();
  BmxVariantSetStringValue(value, offsets);
}

void TBmxCoreSolver::CountedLoop(TBmxVariant& value) {
  int32_t end = 0;
  if (SkipChar(tgNLoopArea)) {
    const int32_t lengthAt = Position;
    const uint8_t length = ReadByte();
    if (HasError()) return;
    // The area ends length + 1 bytes after the length byte: with the length at 10 and a value of
    // 20, reading resumes at 32. That may be one past the end of the code, but no further.
    end = lengthAt + length + 2;
    if (end > int32_t(Code.size()) + 1) {
      SetError(err::IncompleteExpression);
      Position = int32_t(Code.size()) + 1;
      return;
    }
  }
  if (!SkipChar(tgVariable)) {
    SetError(err::VariableExpected);
    return;
  }
  const uint16_t variable = ReadWord();
  int64_t count = 0;
  if (HasError() || !ReadIntegerParam(count, tgAnd, true, 0)) return;
  const int32_t body = Position;
  const auto readArguments = [&]() {
    while (!HasError() && SkipChar(tgAnd)) {
      TEntry argument(Values);
      if (!CheckType(bvkAny, *argument)) return;
    }
  };
  if (GetEM()) {
    // The count is the last value of the counter, not the number of rounds: 3 gives four rounds
    // with 0, 1, 2 and 3, and a negative count gives none. In that case the arguments are not
    // read, and only a stored area length moves Position past them.
    for (int64_t counter = 0; count >= 0 && counter <= count; ++counter) {
      if (HasError()) break;
      TEntry counterValue(Values);
      BmxVariantSetInt64Value(*counterValue, counter);
      SetVariableValue(variable, *counterValue, ErrorCode);
      if (HasError()) break;
      // Each round reads the same bytes again, so Position must go back to the first argument
      // after the variable has its new value.
      Position = body;
      readArguments();
    }
  } else {
    // A check reads the arguments once and leaves the variable as it is.
    readArguments();
  }
  if (HasError()) return;
  if (end > 0) Position = end;
  BmxVariantSetInt64Value(value, count);
}

void TBmxCoreSolver::ModuleCall(TBmxVariant& value) {
  std::u16string name;
  const bool read = ReadStringParam(name, tgOpen, true, u"");
  if (!read) {
    if (!HasError()) SetError(err::SyntaxError);
    return;
  }
  if (!GetEvents().LoadModule(platform::WideToAnsi(name))) {
    SetErrorW(err::FileNotFound, name);
    return;
  }
  // Declared only after loading has succeeded, so that a module that was not loaded is not
  // unloaded. It stays loaded while the arguments are computed and is released on every way out.
  struct TUnload {
    TBmxLanguageEvents& Events;
    ~TUnload() { Events.UnloadModule(); }
  } unload{GetEvents()};
  while (!HasError() && SkipChar(tgAnd)) {
    TEntry argument(Values);
    if (!CheckType(bvkAny, *argument)) return;
    // Every argument overwrites the one before, so the last one is the result. Without any, the
    // value stays as Factor prepared it.
    BmxVariantCopy(value, *argument);
  }
  SkipKlammerZu();
}

// --- Small readers -------------------------------------------------------------------------------------------------

int64_t TBmxCoreSolver::GetVarWord(std::string_view code, int32_t& position, int16_t& error) {
  error = 0;
  if (position < 1 || position >= int32_t(code.size())) {
    error = err::IncompleteExpression;
    return 0;
  }
  const uint8_t tag = uint8_t(code[size_t(position - 1)]);
  if (tag == tgInt64 || tag == tgInt16 || tag == tgInt8) {
    const int64_t n = ExtractInteger(code, position, error);
    return error == 0 ? n : 0;
  }
  if (tag != tgVariable || int64_t(position) + 2 > int64_t(code.size())) {
    error = err::IncompleteExpression;
    return 0;
  }
  const uint16_t number = uint16_t(ReadLE(code, position + 1, 2));
  // Moved before the variable is read, so position lies behind the token even when the lookup
  // fails.
  position += 3;
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) {
    error = err::VariableExpected;
    return 0;
  }
  TBmxVariant value;
  int16_t side = 0;
  const int16_t status = store->GetVarAsVariant(number, 3, value, side);
  if (status != 0) {
    error = status > 1 ? status : int16_t(-status);
    return 0;
  }
  if (value.Kind == bvkInteger) return I64(value);
  // A real is rounded to a whole number; any kind other than these two is a type mismatch.
  if (value.Kind == bvkReal) return LRound(BmxVariantGetDouble(value));
  SetKindsText(value.Kind, "->", bvkInteger);
  error = err::TypeMismatch;
  return 0;
}

// Returns the number after a width tag plus one, so that 0 can mean that there is none: a stored 0
// gives 1, and 8 gives 9.
int32_t TBmxCoreSolver::FormNr(int32_t& position, std::string_view code) {
  if (position < 1 || position >= int32_t(code.size()) || uint8_t(code[size_t(position - 1)]) != tgWidth) return 0;
  const uint8_t next = uint8_t(code[size_t(position)]);
  if (next == tgInt16 || next == tgInt8) {
    int32_t p = position + 1;
    int16_t error = 0;
    const int64_t n = ExtractInteger(code, p, error);
    // An integer that cannot be read leaves position at the width tag, whereas the variable branch
    // below moves it even on an error.
    if (error != 0) return 0;
    position = p;
    return int32_t(n + 1);
  }
  if (next == tgVariable) {
    int32_t p = position + 1;
    int16_t error = 0;
    const int64_t n = GetVarWord(code, p, error);
    position = p;
    // Held between -1 and 65534, so the result lies between 0 and 65535. A variable of -1 thus
    // gives 0, the same as no width.
    return error == 0 ? int32_t(std::clamp<int64_t>(n, -1, 65534) + 1) : 0;
  }
  return 0;
}

}  // namespace brenmox::bmxcoresolver
