// The expression family of the engine interface: expressions and
// conditions compiled into code blocks for a host, index descriptions and
// index information, the catalogue of built-in functions, and variables of
// the session's symbol store.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/access/bmxengdispatch.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

// Compile looks for this byte in the compiled code, not in the source text, to tell where one
// expression of a list ends and the next begins.
constexpr uint8_t kListSeparator = ';';

// The choice decides how Compile checks the code (each part evaluated, or one condition tested)
// and which request number and argument order Tokenize uses for a remote session.
enum class TCompileAs { List, Selection };

// Where a text is compiled: the relations it may use and the primary one.
struct TCompileScope {
  // One bit per relation index of the session; CheckExpression gets it as the limit on what the
  // text may read.
  TBmxRltnIdxSet Allowed;
  // Stays 0 when no table handles are given; otherwise it is the relation of the first handle in
  // the list.
  uint16_t Primary = 0;
};

// The scope of a list of table handles (all of the session when none):
// 0, or -101 at the first handle that is no local table of the session.
int16_t ScopeOfHandles(TBmxLocalSession& session, const int16_t* tables, int16_t count, TCompileScope& scope) {
  // A null list and a count of 0 or less mean the same: each slot from 1 to 254 that holds a
  // relation is allowed, and Primary keeps its 0.
  if (!tables || count <= 0) {
    for (uint16_t slot = 1; slot <= 254; ++slot)
      if (session.GetRelation(int16_t(slot))) scope.Allowed.set(slot);
    return 0;
  }
  for (int16_t i = 0; i < count; ++i) {
    // The range test runs before GetCursor, so a handle such as 300 becomes a null cursor and ends
    // in -101. A cursor of another session is refused as well, because its relation index would
    // otherwise be set in a scope that is compiled against this session.
    TBmxCursor* cursor = tables[i] >= 1 && tables[i] <= 255 ? TBmxCursor::GetCursor(tables[i]) : nullptr;
    if (!cursor || cursor->GetSessionHandle() != session.GetHandle()) return rc::InvalidTableHandle;
    scope.Allowed.set(cursor->GetRltnIdx());
    if (i == 0) scope.Primary = cursor->GetRltnIdx();
  }
  return 0;
}

// The length-prefixed block (32-bit length, then the code), or -103 when
// the buffer cannot hold it.
int16_t WriteBlock(const std::string& code, void* buffer, int32_t size) {
  // The sum is formed in 64 bits so that it cannot overflow. Code of 10 bytes needs a buffer of
  // 14; with 13 the answer is -103 and nothing has been written yet.
  if (!buffer || size < 0 || int64_t(size) < int64_t(code.size()) + 4) return rc::DoesNotFit;
  const uint32_t n = uint32_t(code.size());
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The length goes out low byte first whatever the byte order of the machine: 300 becomes 44, 1,
  // 0, 0. Empty code yields just four zero bytes.
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(n >> (8 * i));
  if (!code.empty()) std::memcpy(out + 4, code.data(), code.size());
  return 0;
}

// Compiles the text and checks it with the solver. 0 with the code, -7 for
// an expression that does not compile or evaluate (the session's last error
// holds the error and its position), -44 for a selection that fails its
// test.
int16_t Compile(TBmxLocalSession& session, int16_t classId, const TCompileScope& scope, std::u16string_view text,
                TCompileAs as, std::string& code) {
  TBmxServices& services = *session.GetServices();
  // Must come before the check below: a last error number of 0 after a failed CheckExpression is
  // how the code knows that no error was recorded, and a leftover from an earlier call would hide
  // that.
  services.ClearLastError();
  auto* coder = dynamic_cast<bmxcoresolver::TBmxCoreCoder*>(services.GetCoder());
  auto* solver = dynamic_cast<bmxcoresolver::TBmxCoreSolver*>(services.GetSolver());
  // A missing service and one of another class both end up as null here. The answer is then -7
  // with the last error still cleared.
  if (!coder || !solver) return rc::InvalidExpression;
  int32_t position = 1;
  TBmxRltnIdxSet used;
  code.clear();
  if (coder->CheckExpression(classId, scope.Primary, position, text, used, code, scope.Allowed) != 0) {
    // A failure that left no last error still names its place.
    if (services.GetLastErrorNumber() == 0)
      services.SetLastErrorPos(BmxErrCannotCompile, "", uint16_t(std::clamp(position, 0, 65535)),
                               platform::WideToAnsi(text), true);
    return rc::InvalidExpression;
  }
  // A condition leaves here after one test; the walk over separated parts below is for lists.
  if (as == TCompileAs::Selection) {
    if (solver->TestSelektion(0, code, 0) != 0) return rc::InvalidCondition;
    return 0;
  }
  // An object is made for the evaluation when a class is given; 0 stands for none. The guard below
  // deletes it on each way out of the function, and its test for a positive number keeps it from
  // deleting where nothing was created.
  const int16_t object = classId != 0 ? solver->CreateObject(classId) : int16_t(0);
  struct TObjectGuard {
    bmxcoresolver::TBmxCoreSolver& Solver;
    int16_t Object;
    ~TObjectGuard() {
      if (Object > 0) Solver.DeleteObject(Object);
    }
  } guard{*solver, object};
  int16_t error = 0;
  std::u16string errorText;
  int32_t at = 1;
  // Evaluates the parts of the list one after another. `at` counts from 1: if the first part takes
  // bytes 1 to 5 of 12, CalcExpression leaves `at` at 6, byte 6 must be the separator, and the
  // next part starts at 7. Empty code skips the loop and counts as valid.
  while (error == 0 && at <= int32_t(code.size())) {
    TBmxVariant scratch;
    uint16_t highest = 0;
    const int16_t r = solver->CalcExpression(object, code, at, 0, scratch, highest);
    // A positive answer of the solver is an error number; zero and negative answers let the walk
    // go on. The computed value itself is dropped, since the evaluation serves as a check.
    if (r > 0) {
      error = r;
      errorText = solver->GetErrorDetail();
      break;
    }
    // The last part ended exactly at the end of the code, so no separator is due. Without this
    // test the next line would read past the string.
    if (at > int32_t(code.size())) break;
    if (uint8_t(code[std::size_t(at) - 1]) != kListSeparator) {
      error = err::ExpressionExpected;
      errorText = u";";
      break;
    }
    ++at;
  }
  if (error == 0) return 0;
  services.SetLastErrorPos(error, platform::WideToAnsi(errorText), uint16_t(std::clamp(at, 0, 65535)),
                           platform::WideToAnsi(text), true);
  return rc::InvalidExpression;
}

// The shared way of both exported forms: find the scope, compile, write the block. The buffer is
// touched by WriteBlock alone, so a failed compilation leaves the caller's memory as it was.
int16_t Tokenize(int16_t session, int16_t classId, const int16_t* tables, int16_t count, void* buffer,
                 const TBmxWideChar* text, int32_t size, TCompileAs as) {
  // The two forms list their arguments in different orders.
  auto remote = [&](TBmxRemoteSession& r) {
    auto args = as == TCompileAs::List ? RemoteArgs(session, classId, tables, count, buffer, text, size)
                                       : RemoteArgs(session, tables, count, classId, buffer, text, size);
    // Request number and argument order belong together: 1050 goes with the list order and 1030
    // with the selection order, so one cannot be changed without the other.
    return r.Run(as == TCompileAs::List ? 1050 : 1030, args);
  };
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    TCompileScope scope;
    if (const int16_t r = ScopeOfHandles(s, tables, count, scope); r < 0) return r;
    std::string code;
    const int16_t r = Compile(s, classId, scope, TextInW(text), as, code);
    return r < 0 ? r : WriteBlock(code, buffer, size);
  }, remote);
}

}  // namespace

extern "C" {

// --- Expressions -------------------------------------------------------------------------------

int16_t BmxSessTokenize(int16_t session, int16_t objectClass, const int16_t* tables, int16_t tableCount, void* buffer,
                        const TBmxWideChar* text, int32_t bufferSize) {
  return Tokenize(session, objectClass, tables, tableCount, buffer, text, bufferSize, TCompileAs::List);
}

int16_t BmxSessTokenizeSelection(int16_t session, const int16_t* tables, int16_t tableCount, int16_t objectClass,
                                 void* buffer, const TBmxWideChar* condition, int32_t bufferSize) {
  return Tokenize(session, objectClass, tables, tableCount, buffer, condition, bufferSize, TCompileAs::Selection);
}

int16_t BmxTableTokenize(int16_t table, void* buffer, const TBmxWideChar* text, int32_t bufferSize) {
  if (ClassifyTableHdl(table) == HdlInvalid) return rc::InvalidTableHandle;
  // Handles from 256 up belong to a remote session, whose number is the quotient: 515 gives 2. The
  // request carries the whole handle.
  if (table >= 256) {
    auto remote = Remote(3069, table, buffer, text, bufferSize);
    return RemoteBranch<int16_t>(int16_t(table / 256), remote);
  }
  // The handle is passed as a list of one, so its relation becomes the primary one and the only
  // one the text may use.
  return BmxSessTokenize(GetSessHdlFromTableHdl(table), 0, &table, 1, buffer, text, bufferSize);
}

int16_t BmxTableCheckExpression(int16_t table, const TBmxWideChar* text) {
  if (ClassifyTableHdl(table) == HdlInvalid) return rc::InvalidTableHandle;
  // Tested after the handle's validity, so a malformed handle is reported as such and not as a
  // remote one.
  if (table >= 256) return rc::NotSupportedRemotely;
  const int16_t session = GetSessHdlFromTableHdl(table);
  // Compiled into a buffer as large as the code needs: a long expression
  // that compiles is valid.
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    TCompileScope scope;
    if (const int16_t r = ScopeOfHandles(s, &table, 1, scope); r < 0) return r;
    std::string code;
    return Compile(s, 0, scope, TextInW(text), TCompileAs::List, code);
  });
}

// Answers 0 for a usable description, otherwise the place of the error as a positive number if one
// is known, else the coder's own result.
int16_t BmxCheckIndexDescription(int16_t relation, const char* description) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    TBmxServices& services = *c.Session.GetServices();
    // Without this, the position of an earlier error could be returned as the place of this one.
    services.ClearLastError();
    TBmxCoreCoder* coder = services.GetCoder();
    if (!coder) return rc::InvalidIndexDefinition;
    // Receives the translation and is thrown away; the result code is what counts here.
    TLongIndexVector vector{};
    const int16_t r = coder->TranslateIndexExpression2(TextIn(description), uint16_t(c.Slot), vector);
    if (r == 0) return 0;
    const uint16_t position = services.GetLastErrorPosition();
    // Position 40000 is returned as 32767, because a plain cast would turn it negative and make it
    // look like an error code.
    return position != 0 ? int16_t(std::min<uint16_t>(position, INT16_MAX)) : r;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(1032, relation, description));
}

int16_t BmxIndexGetInfo(int16_t relation, const char* indexName, TIndexInfoBlock* info) {
  return OnRelation(relation, TRelationNeeds::Relation, [&](TRelationCall& c) -> int16_t {
    if (!info) return rc::DoesNotFit;
    // Cleared and given the name before the search, so that after a failure the block holds the
    // name asked for and zeros instead of old contents.
    std::memset(info, 0, sizeof *info);
    const std::string name = TextIn(indexName);
    SetFieldText(info->IndexName, name);
    const int16_t number = c.Relation.GetIndexNo(name);
    // Index number 0 is valid; a negative one means that no index has this name.
    if (number < 0) return rc::NoIndex;
    // The index has to be open before its file object and tree are asked for below.
    if (!c.Relation.CheckIndexOpen(uint8_t(number), true)) return rc::IndexNotAvailable;
    TBmxIndexFile* index = c.Relation.GetIndexFile(uint8_t(number));
    if (!index) return rc::NoIndex;
    TBmxBTree& tree = index->GetBTree();
    // Four bytes of the tree's key length are not reported: 24 is given as 20. The clamp turns a
    // length below 4 into 0 and keeps the value within 16 bits.
    info->KeyLength = int16_t(std::clamp(tree.GetKeyLength() - 4, 0, 32767));
    info->Order = int16_t(std::clamp(tree.GetM(), 0, 32767));
    info->Height = int16_t(std::clamp(tree.GetHeight(), 0, 32767));
    info->Capacity = tree.GetCapacity();
    info->PageSize = tree.GetPageSize();
    return 0;
  }, int16_t(bmxresult::InvalidRelationHandle), Remote(1033, relation, indexName, info));
}

// --- The catalogue of built-in functions ---------------------------------------------------------

int16_t BmxGetFunctionCount(int16_t category) {
  // Checked before the cast to 8 bits, which would turn category 256 into 0 and answer for the
  // wrong one.
  if (category < 0 || category > 255) return 0;
  return Guarded<int16_t>(0, [&] { return int16_t(std::min<int32_t>(NFuncs(uint8_t(category)), INT16_MAX)); });
}

int16_t BmxGetFunctionName(int16_t category, int16_t position, char* buffer, int16_t maxLength, int32_t* code) {
  // Set first, so that the caller reads 0 and an empty name for a category out of range.
  if (code) *code = 0;
  if (category < 0 || category > 255) {
    CopyOut(buffer, "", maxLength);
    return 0;
  }
  return Guarded<int16_t>(0, [&] {
    int16_t language = 0;
    const std::string name = FuncName(uint8_t(category), position, language);
    CopyOut(buffer, name, maxLength);
    if (code) *code = language;
    return int16_t(0);
  });
}

int16_t BmxGetFunctionDescription(const char* name, int32_t* sort, char* text, int32_t textMax, char* signature,
                                  int32_t signatureMax, int32_t* minParams) {
  return Guarded<int16_t>(0, [&]() -> int16_t {
    uint8_t group = 0, number = 0;
    // The name leads to group and number, and these to a row of the descriptions. Outputs are
    // written after both steps succeed, so an unknown name leaves them unchanged.
    if (!FindBmxFunc(TextIn(name), group, number)) return rc::Unspecified;
    const int32_t row = FindBmxFuncDescription(group, number);
    if (row < 0) return rc::Unspecified;
    if (sort) *sort = GetBmxFuncSort(row);
    CopyOut(text, GetBmxFuncText(row), textMax);
    CopyOut(signature, GetBmxFuncSignature(row), signatureMax);
    if (minParams) *minParams = GetBmxFuncMinParams(row);
    return 0;
  });
}

// --- Variables -----------------------------------------------------------------------------------

int16_t BmxSessSetVar(int16_t session, const char* name, const char* expression) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    TBmxServices& services = *s.GetServices();
    auto* variables = dynamic_cast<bmxvars::TBmxVariables*>(services.GetVariables());
    auto* coder = services.GetCoder();
    auto* solver = dynamic_cast<bmxcoresolver::TBmxCoreSolver*>(services.GetSolver());
    if (!variables || !coder || !solver) return rc::EngineError;
    const uint16_t number = variables->VarNr(TextIn(name));
    // A name that VarNr answers with 0 ends the call before the expression is compiled, and
    // nothing is stored.
    if (number == 0) return -1;
    std::string code;
    TBmxRltnIdxSet used;
    const uint16_t primary = s.GetAdlModel() ? s.GetAdlModel()->GetPrimaryRltnIdx() : uint16_t(0);
    int16_t r = coder->Transform(0, primary, code, used, platform::AnsiToWide(TextIn(expression)));
    // Transform may report with either sign; the caller gets a negative number in both cases: 12
    // becomes -12 and -7 stays -7.
    if (r != 0) return r < 0 ? r : int16_t(-r);
    TBmxVariant value;
    r = solver->Solve(0, code, value);
    // For Solve a positive answer is the error, so it is negated before it goes out.
    if (r > 0) return int16_t(-r);
    r = variables->SetValueAsVariant(number, value);
    return r < 0 ? r : int16_t(0);
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
