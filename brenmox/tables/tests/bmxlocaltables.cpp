/*
 * Builds a local session over an in-memory file system, so that engine tables, their expressions
 * and their queries can run without a disk. TLocalTables owns the set-up: its constructor
 * registers the session and page manager client, Create and Open put tables into it, and its
 * destructor undoes this in a fixed order. UseLanguage adds a solver that reads compiled
 * conditions and reaches records through wrappers looked up by session handle. UseTestSqlParser
 * and UseTwoRelationPlans swap single creators in the process-wide language factory, so they
 * affect other sessions too.
 */
#include "brenmox/tables/tests/bmxlocaltables.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <map>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxftindex.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::testing {

namespace {

// Numbers the directories made by the constructor. It is process-wide and atomic, so two fixtures
// get different names even when they share a file system or are built on different threads.
std::atomic<int32_t> Counter{0};

// --- The local session as the expression language sees it -----------------------------------------

class TEvalAccessor : public TBmxEvalAccessor {
public:
  explicit TEvalAccessor(TBmxAccessor* accessor) : Accessor(accessor) {}
  TBmxRelation* GetRelation() override { return Accessor->GetRelation(); }
  uint16_t GetRltnIdx() override { return Accessor->GetRltnIdx(); }
  int16_t GetField(uint8_t mode, int32_t column, TBmxVariant& value) override {
    return Accessor->GetField(mode, column, value);
  }
  int16_t PutField(int32_t column, const TBmxVariant& value) override { return Accessor->PutField(column, value); }
  int16_t GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) override {
    TBmxNativeVariant native{};
    Accessor->GetFieldNative(column, native);
    // Copies no more than the native value holds, and a negative size becomes 0, so a request for
    // more bytes than the variant has cannot read past it. The rest of the caller's buffer is left
    // as it was.
    std::memcpy(buffer, native.data(), std::size_t(std::clamp<int32_t>(size, 0, int32_t(native.size()))));
    return 0;
  }
  void Push() override { Accessor->Push(); }
  void Pop() override { Accessor->Pop(); }
  void SetAccess(TBmxAccessType kind, int16_t indexNo) override { Accessor->SetAccess(kind, indexNo); }
  int16_t GotoRecord(int32_t recordNo) override {
    const int16_t r = Accessor->GotoRecord(recordNo);
    // A failed move reaches the language as the single code -19, whichever negative value the
    // accessor gave. A non-negative result, such as a record number, becomes 0.
    return r < 0 ? int16_t(-19) : int16_t(0);
  }
  int32_t GetRecordNo() override { return Accessor->GetRecordNo(); }
  void GetRecord(TRecordBuffer destination) override { Accessor->GetRecord(destination.data()); }
  void SetRecord(TConstRecordBuffer source) override { Accessor->SetRecord(source.data()); }
  TBmxAccessor* GetNative() override { return Accessor; }

private:
  TBmxAccessor* Accessor;
};

class TEvalSession;

class TEvalContext : public TBmxEvalContext {
public:
  TEvalContext(TEvalSession& session, TBmxDbContext* context) : Session(session), Context(context) {}
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override;
  int16_t RltnPosFromRltnIdx(uint16_t slot) override { return int16_t(Context->RltnPosFromRltnIdx(slot)); }
  uint16_t GetPrimaryRltnIdx() override { return Context->GetPrimaryRltnIdx(); }
  TBmxDbContext* GetNative() override { return Context; }

private:
  TEvalSession& Session;
  TBmxDbContext* Context;
};

// Presents a local session through the evaluation interface and owns the wrappers it hands out.
// The maps hold them by unique_ptr, so a returned pointer stays valid while further wrappers are
// added, until this object is erased from EvalSessions.
class TEvalSession : public TBmxEvalSession {
public:
  explicit TEvalSession(TBmxLocalSession* session) : Session(session) {}
  TBmxServices* GetServices() override { return Session->GetServices(); }
  TBmxRelationSlots* GetSlots() override { return Session; }
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override { return Wrap(Session->GetAccessor(slot)); }
  TBmxEvalContext* GetDefaultContext() override { return FindContext(Session->GetContext()); }
  TBmxEvalContext* FindContext(TBmxDbContext* native) override {
    if (!native) return nullptr;
    auto& slot = Contexts[native];
    // operator[] has just made an empty entry for an unknown context, and it is filled here at
    // once. Later calls with the same address get the same wrapper.
    if (!slot) slot = std::make_unique<TEvalContext>(*this, native);
    return slot.get();
  }
  bool GetUserBreak() override { return Session->UserBreak(); }
  uint16_t GetPrimaryRltnIdx() override { return Session->GetAdlModel()->GetPrimaryRltnIdx(); }
  void SetPrimaryRltnIdx(uint16_t slot) override { Session->GetAdlModel()->SetPrimaryRltnIdx(slot); }
  // Wrappers are kept by address: an accessor made at the address of a
  // freed one is the one the address names now.
  TBmxEvalAccessor* Wrap(TBmxAccessor* accessor) {
    if (!accessor) return nullptr;
    auto& slot = Accessors[accessor];
    if (!slot) slot = std::make_unique<TEvalAccessor>(accessor);
    return slot.get();
  }

private:
  TBmxLocalSession* Session;
  std::map<TBmxAccessor*, std::unique_ptr<TEvalAccessor>> Accessors;
  std::map<TBmxDbContext*, std::unique_ptr<TEvalContext>> Contexts;
};

// Defined only here because it calls Wrap, which needs the complete TEvalSession. Sharing the
// session's Wrap gives one wrapper per accessor, whether it is reached through a context or
// directly.
TBmxEvalAccessor* TEvalContext::GetAccessor(uint16_t slot) { return Session.Wrap(Context->GetAccessor(slot)); }

// Evaluation sessions by session handle. UseLanguage adds the entry and the destructor of
// TLocalTables removes it; the provider registered with the language looks here.
std::map<int16_t, std::unique_ptr<TEvalSession>>& EvalSessions() {
  static std::map<int16_t, std::unique_ptr<TEvalSession>> sessions;
  return sessions;
}

// --- Conditions and assignment lists on the real solver ------------------------------------------------

constexpr uint8_t kAnd = 44, kOr = 92, kNot = 126, kOpen = 40, kClose = 41, kSkip = 252, kFrom = 127, kUpto = 129,
                  kLess = 128, kGreater = 133, kContains = 134, kLike = 135, kColumn = 185, kAssign = 253;

// A recursive descent reader over compiled code. Condition handles OR, Term AND, Factor NOT and
// brackets, and Comparison a single test, while operands are left to the inherited CalcExpression.
// They share the cursor P and the field Error, so after an error the loops stop and the boolean
// handed back has no meaning.
class TConditionSolver : public bmxcoresolver::TBmxCoreSolver {
public:
  using bmxcoresolver::TBmxCoreSolver::TBmxCoreSolver;

  bool X_Passt(uint16_t position, const std::string& code, uint8_t&, int16_t& error, int16_t) override {
    // No condition means that the record passes. An evaluation error, by contrast, makes it fail
    // and is handed back in `error`.
    if (code.empty()) return true;
    Evaluate(code, position, 3, error);
    return error == 0 && Result;
  }
  // Walks the code in mode 0, the mode SetRec also uses when it only checks, and ignores the truth
  // value. Errors are positive inside the solver and negative for the caller: 56 comes back as
  // -56.
  int16_t TestSelektion(uint16_t position, const std::string& code, int16_t) override {
    int16_t error = 0;
    Evaluate(code, position, 0, error);
    // An accessor before its first record has no record to read: that
    // says nothing about the code.
    if (error == 2) error = 0;
    return error == 0 ? int16_t(0) : int16_t(-error);
  }
  // Runs a list of expressions separated by kAnd. CalcExpression moves the one-based `p` behind
  // the expression it read, and the loop steps over the separator; if the first item ends with p
  // at 10, code[9] must be kAnd and the next starts at 11.
  void SetRec(const std::string& code, bool, bool checkOnly, int16_t& error) override {
    error = 0;
    // The flag belongs to the solver and outlives this call, so the earlier value is put back at
    // the end, after errors too.
    const bool executing = GetExecuting();
    SetExecuting(!checkOnly);
    int32_t p = 1;
    while (error == 0 && p <= int32_t(code.size())) {
      TBmxVariant value;
      uint16_t highest = 0;
      const int16_t r = CalcExpression(0, code, p, checkOnly ? 0 : 3, value, highest);
      if (r > 0) error = r;
      if (p <= int32_t(code.size())) {
        if (uint8_t(code[std::size_t(p) - 1]) != kAnd) error = 25;
        ++p;
      }
    }
    SetExecuting(executing);
  }
  // Checks the head of an assignment list. The bytes 185, 1, 2, 0, 253 pass, while slot 0 or
  // another fifth byte gives error 58. In check mode the whole list is then walked by SetRec
  // without executing it.
  void EasyReplace(const std::string& code, bool checkOnly, bool, TBmxDbContext*, int16_t, int16_t& error) override {
    error = 0;
    // An assignment list starts with a column of a relation (tag, slot,
    // 16-bit column number) and ":=".
    if (code.size() < 5 || uint8_t(code[0]) != kColumn || uint8_t(code[1]) == 0 || uint8_t(code[4]) != kAssign) {
      error = 58;
      return;
    }
    if (checkOnly) SetRec(code, false, true, error);
  }

private:
  // Reads a condition from `position` (1-based) in `mode`; sets Result.
  void Evaluate(const std::string& code, uint16_t position, uint8_t mode, int16_t& error) {
    Source = &code;
    P = position == 0 ? 1 : position;
    EvalMode = mode;
    Error = 0;
    Result = Condition();
    if (Error == 0 && P <= int32_t(code.size())) Error = 56;
    error = Error;
  }
  // Gives 0 past the end. None of the token codes is 0, so the callers need no length check of
  // their own.
  uint8_t Peek() const { return P <= int32_t(Source->size()) ? uint8_t((*Source)[std::size_t(P) - 1]) : 0; }
  // Steps over the marker and the two bytes behind it without reading them. They are not needed,
  // because both sides of AND and OR are walked here in any case.
  void SkipField() {
    if (Peek() == kSkip) P += 3;
  }
  bool Condition() {
    bool value = Term();
    while (Error == 0 && Peek() == kOr) {
      ++P;
      SkipField();
      // The right side is read before the values are joined. Written as `value || Term()`, a true
      // left side would skip the call, P would stay in front of the right side and Evaluate would
      // report error 56.
      const bool right = Term();
      value = value || right;
    }
    return value;
  }
  // Sits below Condition, so AND binds tighter than OR: a OR b AND c is read as a OR (b AND c). As
  // there, the right side is read even when the left is already false.
  bool Term() {
    bool value = Factor();
    while (Error == 0 && Peek() == kAnd) {
      ++P;
      SkipField();
      const bool right = Factor();
      value = value && right;
    }
    return value;
  }
  bool Factor() {
    bool negate = false;
    while (Peek() == kNot) {
      // Each NOT flips the flag, so two in a row cancel out.
      negate = !negate;
      ++P;
    }
    // A bracket may hold a condition or be the start of an operand, and the opening byte does not
    // tell which. It is tried as a condition first, and the byte after the closing bracket
    // decides. In `(a) > 5` that byte is 133, within 127 to 138, so P goes back to the bracket and
    // Comparison reads the whole text again.
    if (Peek() == kOpen) {
      const int32_t start = P;
      ++P;
      const bool inner = Condition();
      if (Error == 0 && Peek() == kClose) {
        ++P;
        const uint8_t next = Peek();
        const bool operand = (next >= kFrom && next <= 138) || next == 42 || next == 43 || next == 45 || next == 47 ||
                             next == 153 || next == 154;
        if (!operand) return negate ? !inner : inner;
      }
      // The bracket opened an operand, not a condition.
      Error = 0;
      P = start;
    }
    const bool value = Comparison();
    return negate ? !value : value;
  }
  // Lies outside -1 to 1 and has to be tested before the result is compared with 0, since the
  // tests for "not equal" and "greater" would otherwise accept it.
  static constexpr int16_t kNotComparable = 2;
  // -1, 0 or 1 from the solver's 1 (less), 2 (equal) and 3 (greater);
  // kNotComparable for values that do not compare.
  int16_t Order(const TBmxVariant& a, const TBmxVariant& b, TStrCmpOptions options) {
    const int16_t c = CompareVariants(a, b, options);
    return c >= 1 && c <= 3 ? int16_t(c - 2) : kNotComparable;
  }
  // Reads one operand and moves P behind it. A positive result is an error and ends the
  // evaluation; a negative one only means that there is no value, so reading goes on and the
  // comparison becomes false.
  bool Operand(TBmxVariant& value) {
    uint16_t highest = 0;
    const int16_t r = CalcExpression(0, *Source, P, EvalMode, value, highest);
    if (r > 0) Error = r;
    return r == 0;
  }
  // Reads its operands before it judges them, so that P ends behind the comparison even when the
  // answer is already known. A missing value gives a plain false, not a third state, so a NOT in
  // front of it turns it into true.
  bool Comparison() {
    TBmxVariant left;
    const bool known = Operand(left);
    if (Error != 0) return false;
    const uint8_t op = Peek();
    const TStrCmpOptions options = GetServices() ? GetServices()->CmpOptions : TStrCmpOptions(scoCaseSensitive);
    if (op >= kLess && op <= kGreater) {
      ++P;
      TBmxVariant right;
      const bool rightKnown = Operand(right);
      // Null matches nothing here, not even with "not equal" or against another null.
      if (Error != 0 || !known || !rightKnown || BmxVariantIsNull(left) || BmxVariantIsNull(right)) return false;
      const int16_t c = Order(left, right, options);
      if (c == kNotComparable) return false;
      // The codes 128 to 133 stand in the order <, <=, =, <>, >=, >. For 5 against 7 Order gives
      // -1, so 128, 129 and 131 are true and the others false.
      switch (op) {
        case kLess:
          return c < 0;
        case kLess + 1:
          return c <= 0;
        case kLess + 2:
          return c == 0;
        case kLess + 3:
          return c != 0;
        case kLess + 4:
          return c >= 0;
        default:
          return c > 0;
      }
    }
    // Both bounds belong to the range: 3 FROM 3 UPTO 5 gives 0 against the low bound and -1
    // against the high one, hence true.
    if (op == kFrom) {
      ++P;
      TBmxVariant low, high;
      const bool lowKnown = Operand(low);
      if (Error != 0) return false;
      // kUpto has the same value, 129, as the code for <=. It is unambiguous only because it is
      // looked for right after the low bound.
      if (Peek() != kUpto) {
        Error = 56;
        return false;
      }
      ++P;
      const bool highKnown = Operand(high);
      if (Error != 0 || !known || !lowKnown || !highKnown) return false;
      const int16_t fromLow = Order(left, low, options), toHigh = Order(left, high, options);
      return fromLow != kNotComparable && toHigh != kNotComparable && fromLow >= 0 && toHigh <= 0;
    }
    // Both tests work on wide text, and values of other kinds are turned into text first. For
    // kContains an empty pattern is found in any text.
    if (op == kContains || op == kLike) {
      ++P;
      TBmxVariant right;
      const bool rightKnown = Operand(right);
      if (Error != 0 || !known || !rightKnown) return false;
      const std::u16string text =
          left.Kind == bvkString ? left.Text : platform::AnsiToWide(BmxVariantGetAsString(left));
      const std::u16string pattern =
          right.Kind == bvkString ? right.Text : platform::AnsiToWide(BmxVariantGetAsString(right));
      const bool caseSensitive = (options & scoCaseSensitive) != 0;
      if (op == kLike) return MatchW(text, pattern, caseSensitive, u'?', u'*', 0);
      // Both sides are folded to upper case when case does not count, because find compares exact
      // characters. MatchW is given the flag instead.
      const std::u16string t = caseSensitive ? text : ToUpperW(text);
      const std::u16string q = caseSensitive ? pattern : ToUpperW(pattern);
      return t.find(q) != std::u16string::npos;
    }
    // Factor counts these codes as comparisons too, so they are refused by name here. Without this
    // test the left operand would be taken for a truth value and the error would come later as 56.
    if (op >= 136 && op <= 138) {
      Error = 187;
      return false;
    }
    // No comparison follows, so the operand is the condition itself: 5 is true, 0 and null are
    // false. P stays on the byte just looked at, which belongs to the caller.
    return known && !BmxVariantIsNull(left) && BmxVariantGetInt64(left) != 0;
  }

  const std::string* Source = nullptr;
  // Cursor into Source, counted from 1 as CalcExpression expects, so the current byte is
  // (*Source)[P - 1].
  int32_t P = 1;
  uint8_t EvalMode = 3;
  int16_t Error = 0;
  bool Result = false;
};

// --- A query plan of two relations -----------------------------------------------------------------------------

class TTwoRelationPlan : public TBmxQueryExecutionPlan {
public:
  explicit TTwoRelationPlan(TBmxLocalSession* session) : Session(session) {}
  void InitFromAdlModel(TBmxAdlModel* model, TBmxDbContext*, const TBmxRltnIdxSet& slots) override {
    // Takes the lowest slot whose parent is also in the set. With slots 2 and 5, where 5 is linked
    // to 2, Child becomes 5 and Parent 2; further links are not looked at.
    for (uint16_t s = 1; s <= 254; ++s) {
      const int16_t parent = slots.test(s) ? model->GetParentRltnIdx(s) : int16_t(0);
      if (parent > 0 && slots.test(std::size_t(parent))) {
        Child = s;
        Parent = uint16_t(parent);
        model->GetOwnLinkIndexVector(Child, ChildVector);
        model->GetParentLinkIndexVector(Child, ParentVector);
        break;
      }
    }
    // Without a link the accessors stay null, and FindNext tests for that and finds nothing.
    if (Child == 0) return;
    ChildAccessor = std::make_unique<TBmxAccessor>(Session->GetHandle(), Child, "plan");
    ParentAccessor = std::make_unique<TBmxAccessor>(Session->GetHandle(), Parent, "plan");
  }
  // Only the parent can be fixed; a record given for another slot is ignored.
  void SetFixedRecord(uint16_t slot, int32_t recordNo) override {
    if (slot == Parent) Fixed = recordNo;
  }
  void Reset() override { Row = 0; }
  bool FindNext() override {
    // The parent is positioned again on each call, so a move made through GetAccessor between two
    // calls does not disturb the comparison. Record numbers start at 1, so a Fixed of 0 means that
    // none was set.
    if (!ChildAccessor || Fixed < 1 || ParentAccessor->GotoRecord(Fixed) < 0) return false;
    const int32_t count = ChildAccessor->GetRelation()->GetRecordCount();
    // Row is raised before use: after Reset the scan starts at record 1, and after a match it goes
    // on with the following record. Once past the end, further calls keep returning false until
    // Reset.
    while (++Row <= count) {
      // A record that cannot be reached is passed over and does not end the scan.
      if (ChildAccessor->GotoRecord(Row) < 0) continue;
      bool equal = true;
      for (std::size_t i = 0; i < ChildVector.size() && equal; ++i) {
        // Column number 0 on either side ends the list of linked columns.
        if (ChildVector[i].ColumnNo == 0 || ParentVector[i].ColumnNo == 0) break;
        std::u16string a, b;
        // The mask keeps the low 14 bits as the column number, so 0x4003 names column 3.
        ChildAccessor->GetAsStringW(ChildVector[i].ColumnNo & 0x3FFF, a);
        ParentAccessor->GetAsStringW(ParentVector[i].ColumnNo & 0x3FFF, b);
        equal = a == b;
      }
      if (equal) return true;
    }
    return false;
  }
  TBmxAccessor* GetAccessor(uint16_t slot) override {
    return slot == Child ? ChildAccessor.get() : slot == Parent ? ParentAccessor.get() : nullptr;
  }

private:
  TBmxLocalSession* Session;
  uint16_t Child = 0;
  uint16_t Parent = 0;
  TIndexVector ChildVector{};
  TIndexVector ParentVector{};
  std::unique_ptr<TBmxAccessor> ChildAccessor;
  std::unique_ptr<TBmxAccessor> ParentAccessor;
  int32_t Fixed = 0;
  int32_t Row = 0;
};

// --- SQL conditions of comparisons joined by AND ----------------------------------------------------------

class TTestSqlCondition : public TBmxSearchCondition {
public:
  explicit TTestSqlCondition(std::u16string expression) : Expression(std::move(expression)) {}
  void Optimize() override {}
  void Prepare(TBmxDbContext*, TBmxPrepareOptions) override {}
  std::u16string GetBmxExpression() override { return Expression; }
  bool Evaluate() override { return false; }

private:
  std::u16string Expression;
};

class TTestSqlParser : public TSqlParser {
public:
  void SetSource(std::u16string_view text) override {
    // Copies the text, so the caller's view need not outlive this call.
    Text.assign(text);
    Position = 0;
  }
  // Checks each comparison token by token and rebuilds it with single spaces: `a=1 AND b<>'x'`
  // becomes `a = 1 and b <> 'x'`. Only the first character of a column or literal is tested.
  std::unique_ptr<TBmxSearchCondition> ParseCondition(TBmxLocalSession*) override {
    std::u16string expression;
    while (true) {
      const std::u16string column = Token();
      if (column.empty() || !(std::iswalpha(wint_t(column[0])) || column[0] == u'_')) Fail(u"column");
      const std::u16string op = Token();
      if (op != u"=" && op != u"<>" && op != u"<" && op != u"<=" && op != u">" && op != u">=") Fail(u"operator");
      const std::u16string literal = Token();
      if (literal.empty() || (literal[0] != u'\'' && !std::iswdigit(wint_t(literal[0])) && literal[0] != u'-'))
        Fail(u"literal");
      expression += column + u" " + op + u" " + literal;
      // Looking for AND uses up a token. If it is something else, the position goes back, so that
      // ParseEnd still sees that token and can refuse it.
      const std::size_t mark = Position;
      const std::u16string next = Token();
      if (ToUpperW(next) != u"AND") {
        Position = mark;
        break;
      }
      expression += u" and ";
    }
    return std::make_unique<TTestSqlCondition>(expression);
  }
  void ParseEnd() override {
    if (!Token().empty()) Fail(u"end of condition");
  }

private:
  [[noreturn]] void Fail(std::u16string_view expected) {
    // The reported position counts from 1 and lies behind the token that did not fit, because
    // Token has already moved on. For an unclosed quote it is the quote itself.
    throw ESqlParser(56, 1, int32_t(Position) + 1, platform::WideToAnsi(expected));
  }
  // Returns the next token, or an empty text at the end of the source, which the callers use as
  // their end mark. Only blanks are skipped.
  std::u16string Token() {
    while (Position < Text.size() && Text[Position] == u' ') ++Position;
    const std::size_t start = Position;
    if (Position >= Text.size()) return {};
    const char16_t c = Text[Position];
    if (c == u'\'') {
      // The next quote closes the text, and both quotes stay in the token so that ParseCondition
      // can tell it from a word.
      const std::size_t close = Text.find(u'\'', Position + 1);
      if (close == std::u16string::npos) Fail(u"'");
      Position = close + 1;
    } else if (c == u'<' || c == u'>' || c == u'=') {
      ++Position;
      // Takes two-character operators whole. It also joins `==`, which ParseCondition then
      // refuses.
      if (Position < Text.size() && (Text[Position] == u'=' || (c == u'<' && Text[Position] == u'>'))) ++Position;
    } else {
      while (Position < Text.size() && Text[Position] != u' ' && Text[Position] != u'<' && Text[Position] != u'>' &&
             Text[Position] != u'=')
        ++Position;
    }
    return Text.substr(start, Position - start);
  }

  std::u16string Text;
  std::size_t Position = 0;
};

}  // namespace

void TLocalTables::UseTestSqlParser() {
  // Changes a copy of the factory in force and sets it again, so the other creators survive. This
  // and UseTwoRelationPlans can therefore be called in either order.
  TBmxLanguageFactory factory = GetBmxLanguageFactory();
  factory.CreateSqlParser = []() -> std::unique_ptr<TSqlParser> { return std::make_unique<TTestSqlParser>(); };
  SetBmxLanguageFactory(std::move(factory));
}

void TLocalTables::UseTwoRelationPlans() {
  TBmxLanguageFactory factory = GetBmxLanguageFactory();
  factory.CreateQueryExecutionPlan = [](TBmxLocalSession* session) -> std::unique_ptr<TBmxQueryExecutionPlan> {
    return std::make_unique<TTwoRelationPlan>(session);
  };
  SetBmxLanguageFactory(std::move(factory));
}

// --- The fixture ----------------------------------------------------------------------------------------------

TLocalTables::TLocalTables(TMrvMemoryFileSystem* fs, std::string directory)
    : OwnFs(fs ? nullptr : std::make_unique<TMrvMemoryFileSystem>()), Fs(fs ? *fs : *OwnFs) {
  // An empty name asks for a directory of our own; the first in the process is `\local1\`. File
  // names are made by plain joining, so a directory passed in must end with its separator.
  OwnDirectory = directory.empty();
  Directory = OwnDirectory ? "\\local" + std::to_string(++Counter) + "\\" : std::move(directory);
  Fs.ForcePath(Directory);
  std::unique_ptr<TBmxSession> session = std::make_unique<TBmxLocalSession>();
  // The plain pointer is taken before the session list receives the unique_ptr. From then on the
  // list owns the session, and the destructor ends it through DeleteSession.
  Session = static_cast<TBmxLocalSession*>(session.get());
  Handle = int16_t(SessionList().AddSession(session));
  Session->Initialize(Handle);
  Manager.RegisterClient(Handle, 4096);
  TBmxServices& services = *Session->GetServices();
  // Data, lock and operating system files all go to the same memory tree, so nothing reaches the
  // real disk through these services.
  services.SetDataFileSystem(&Fs);
  services.SetLockFileSystem(&Fs);
  services.SetOSFileSystem(&Fs);
  services.SetCoder(std::make_unique<TTestCoder>(Handle));
  // This solver serves until UseLanguage puts the condition solver in its place.
  services.SetSolver(std::make_unique<TTestSolver>());
  RegisterBmxFulltext();
}

TLocalTables::~TLocalTables() {
  // Tables are closed before any is freed: an index's dictionary accessor
  // must find its table.
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (auto* table = dynamic_cast<bmxtable::TBmxTable*>(Session->GetRelation(slot))) table->Close();
  // Slots are freed only after the loop above has closed the tables in all 254 of them.
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (Session->GetRelation(slot)) Session->FreeRelation(slot);
  // The language is closed while the session's services still exist, and the evaluation session
  // goes before DeleteSession because it points to the native session.
  if (Language) {
    bmxcoresolver::CloseLanguage(*Session->GetServices());
    EvalSessions().erase(Handle);
  }
  SessionList().DeleteSession(Handle);
  Manager.UnregisterClient(Handle, 4096);
  // The files go with the directory made for them (the memory tree is the
  // process's: they would stay to its end). A file still open stays.
  if (OwnDirectory) {
    // The names are gathered first and deleted after the search has ended, so the search does not
    // run over a directory that is changing.
    std::vector<std::string> names;
    TMrvFindFileRec rec;
    for (bool found = Fs.FindFirstFile(Directory + "*", 0, rec); found; found = Fs.FindNextFile(rec))
      names.push_back(platform::ExtractFileName(rec.Name));
    Fs.FindFileClose(rec);
    for (const std::string& name : names) Fs.DeleteFile(Directory + name);
    Fs.RemoveDir(Directory);
  }
}

void TLocalTables::UseLanguage() {
  // The language and the provider are process-wide, so the static initializer registers them once,
  // however many fixtures call this. What follows is done for each session.
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    SetBmxEvalSessionProvider([](int16_t session) -> TBmxEvalSession* {
      const auto at = EvalSessions().find(session);
      // A handle without an entry gives nullptr, which is the case for sessions that did not call
      // UseLanguage.
      return at == EvalSessions().end() ? nullptr : at->second.get();
    });
    return true;
  }();
  (void)registered;
  // Entered before the language is opened, so the provider can already answer for this handle.
  EvalSessions()[Handle] = std::make_unique<TEvalSession>(Session);
  TBmxServices& services = *Session->GetServices();
  bmxcoresolver::OpenLanguage(services);
  services.SetSolver(std::make_unique<TConditionSolver>(Handle));
  // The services own the solver now, so it is fetched back from them. The cast holds because it
  // was set in the line before.
  auto* solver = static_cast<TConditionSolver*>(services.GetSolver());
  if (auto* store = dynamic_cast<bmxvars::TBmxVariables*>(services.GetVariables()))
    store->SetEvaluation(
        [](void* context, std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& side) {
          return static_cast<bmxcoresolver::TBmxCoreSolver*>(context)->CalcDef(code, mode, value, side);
        },
        solver);
  Language = true;
}

int16_t TLocalTables::Create(const std::string& table, int16_t level, const std::vector<TTableColumn>& columns,
                             const std::vector<TBmxCandidateKeyDef*>& keys, const std::string& extension) {
  // A temporary table that takes no slot in the session: it writes the files and is closed again,
  // and Open has to follow before rows can be added.
  bmxtable::TBmxTable t(Session->GetServices());
  t.SetPageManager(&Manager);
  t.SetFileName(Directory + table + extension);
  t.InitDataFile(level);
  // The cipher and password are set before NewFile, so the file is written enciphered from the
  // start.
  if (!Password.empty()) {
    t.GetDataFile()->SetEncryptionType(temClassic);
    t.GetDataFile()->SetPassword(Password);
  }
  for (const TTableColumn& c : columns) {
    const int32_t r = t.GetDataFile()->AddColumn(c.Name, c.Type, c.Size, c.Options, c.Details, c.Expression);
    // A refused column ends the work before NewFile, and its negative code is returned.
    if (r < 0) return int16_t(r);
  }
  TMrvObjectList keyList(true);
  for (TBmxCandidateKeyDef* k : keys) keyList.Add(k);
  TBmxNamedDefs rules(true);
  const int16_t r = t.NewFile(&keyList, &rules);
  t.Close();
  return r;
}

bmxtable::TBmxTable* TLocalTables::Open(const std::string& table, uint16_t rights, const std::string& extension) {
  auto t = std::make_unique<bmxtable::TBmxTable>(Session->GetServices());
  t->SetPageManager(&Manager);
  t->SetFileName(Directory + table + extension);
  // Makes this object the table's session, so its requests for dictionary tables come back to
  // OpenTable and the other overrides below.
  t->SetSession(this);
  t->SetRights(rights);
  if (!Password.empty()) t->SetPassword(Password);
  // Taken before the move, since `t` is empty once the session owns the table.
  bmxtable::TBmxTable* raw = t.get();
  const int16_t slot = Session->AddRelation(std::move(t));
  if (slot <= 0) {
    Result = slot;
    return nullptr;
  }
  Result = raw->Open(false);
  if (Result < 0) {
    // The table already has a slot when it is opened, so after a failure the slot is given back.
    // Otherwise Find could return a table that is not open.
    Session->FreeRelation(slot);
    return nullptr;
  }
  Session->CheckFiles(1);
  return raw;
}

bmxtable::TBmxTable* TLocalTables::Find(const std::string& table) {
  return dynamic_cast<bmxtable::TBmxTable*>(Session->FindRelation(table));
}

namespace {
// Writes texts[i] to column i + 1 and skips empty ones: {"A", "", "C"} sets columns 1 and 3 and
// leaves 2 alone. It follows that SetRow cannot clear a column with an empty text.
int16_t PutTexts(bmxtable::TBmxTable& table, std::vector<uint8_t>& record, TBmxBlobDataList& blobs,
                 const std::vector<std::u16string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const int32_t column = int32_t(i) + 1;
    if (texts[i].empty()) continue;
    const int16_t type = table.GetDataType(column);
    // Memo contents do not fit the record buffer. They are collected in `blobs`, which goes to the
    // table together with the record.
    if (type == bctMemo || type == bctWideMemo) {
      TBmxBlobData entry;
      entry.ColumnNo = column;
      if (type == bctMemo) {
        entry.Content = platform::WideToAnsi(texts[i]);
      } else {
        entry.WideContent = texts[i];
      }
      blobs.push_back(std::move(entry));
      continue;
    }
    const int16_t r = table.SetAsStringW(record, column, false, texts[i]);
    if (r < 0) return r;
  }
  return 0;
}
}  // namespace

int16_t TLocalTables::AddRow(bmxtable::TBmxTable& table, const std::vector<std::u16string>& texts) {
  std::vector<uint8_t> record(std::size_t(table.GetRecordSize()), 0);
  table.InitRecord(record);
  TBmxBlobDataList blobs;
  int16_t r = PutTexts(table, record, blobs, texts);
  if (r < 0) return r;
  // The record is complete before the write lock is asked for, so a text that does not convert
  // returns without holding it. After a successful WaitWrite there is no way out that misses
  // EndWrite.
  r = table.WaitWrite();
  if (r < 0) return r;
  r = table.AppendRecord(record, &blobs);
  table.EndWrite();
  return r;
}

int16_t TLocalTables::SetRow(bmxtable::TBmxTable& table, int32_t recordNo, const std::vector<std::u16string>& texts) {
  std::vector<uint8_t> old(std::size_t(table.GetRecordSize()), 0);
  // The lock comes before the read, unlike in AddRow: ReplaceRecord is given the old record as
  // well as the new one, and nobody may change it in between.
  int16_t r = table.WaitWrite();
  if (r < 0) return r;
  r = table.ReadRecord(recordNo, old);
  if (r == 0) {
    std::vector<uint8_t> record = old;
    TBmxBlobDataList blobs;
    r = PutTexts(table, record, blobs, texts);
    if (r >= 0) r = table.ReplaceRecord(old, record, &blobs, recordNo);
  }
  table.EndWrite();
  return r;
}

std::u16string TLocalTables::Text(bmxtable::TBmxTable& table, int32_t recordNo, int32_t column) {
  std::vector<uint8_t> record(std::size_t(table.GetRecordSize()), 0);
  // A marker instead of an empty text, so that a failed read differs from an empty column.
  if (table.ReadRecord(recordNo, record) != 0) return u"<unreadable>";
  const int16_t type = table.GetDataType(column);
  if (type == bctMemo) {
    std::string text;
    // Reads at most 1 << 20, that is 1048576, of the memo's text.
    table.ReadMemoString(record, column, text, 1 << 20, false);
    return platform::AnsiToWide(text);
  }
  if (type == bctWideMemo) {
    std::u16string text;
    table.ReadBlobDataWide(record, column, text);
    return text;
  }
  std::u16string text;
  table.GetAsStringW(record, column, text);
  return text;
}

// --- IBmxTableSession ---------------------------------------------------------------------------------------------

int16_t TLocalTables::OpenTable(std::u16string_view name, std::u16string_view, uint16_t rights, bool) {
  const std::string table = platform::WideToAnsi(name);
  // A table that is already open keeps its slot and the rights it was opened with; `rights` counts
  // only for a new one.
  if (bmxtable::TBmxTable* open = Find(table)) return int16_t(open->GetRltnIdx());
  bmxtable::TBmxTable* opened = Open(table, rights);
  return opened ? int16_t(opened->GetRltnIdx()) : Result;
}

int16_t TLocalTables::TryOpenTable(std::u16string_view name, uint16_t rights) {
  const int16_t r = OpenTable(name, u"", rights, false);
  // A slot number or error -37 is final. After another error a second attempt is made with the low
  // four bits of the rights cleared, so 15 becomes 0.
  if (r == -37 || r > 0) return r;
  return OpenTable(name, u"", uint16_t(rights & ~15), false);
}

int16_t TLocalTables::WaitReadFiles(const TBmxRltnIdxSet& slots) { return Session->WaitReadFiles(slots); }

int16_t TLocalTables::EndReadFiles(const TBmxRltnIdxSet& slots) { return Session->EndReadFiles(slots); }

int16_t TLocalTables::AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot, std::string_view accessorName) {
  // The accessor names its table by session handle and slot, so that slot must stay occupied for
  // as long as the index uses the accessor.
  index.SetDictionaryAccessor(std::make_shared<TBmxAccessor>(Handle, slot, accessorName));
  return 0;
}

}  // namespace brenmox::testing
