#pragma once
// TBmxCoreSolver: the interpreter of compiled expression code
// (docs/formats/brenmox-compiled-code.md). It reads code in place, byte by
// byte, by recursive descent (expression, term, factor), keeps right
// operands and arguments on a value stack whose entries keep their place
// while it grows, reads columns through the accessors of an evaluation
// context, reads and assigns variables of the symbol store, and hands every
// built-in function tag to the handler installed for it.
//
// Error codes: 0 none; above 0 an engine message number, whose "%s" the
// error text fills; -1 "cannot be determined in this evaluation mode"
// (not an error). Evaluation modes: 3 evaluates; 0, 1 and 2 check code
// without depending on data. Side effects (assignments to columns, array
// elements and linked records, loops, conversions with "as", printing)
// happen only in executing mode: mode 3 with the executing flag set.
//
// Faults in code or data set the error code and stop reading; nothing is
// raised through the entry points: an exception of an engine layer below
// becomes an error code where it leaves CalcExpression. Every state the
// solver saves around a nested evaluation is restored on every path.
//
// One solver per open database, used in its session's thread; re-entrant
// within that thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "brenmox/expr/bmxevents.h"
#include "brenmox/expr/bmxsolverbase.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/tables/bmxevalhost.h"

namespace brenmox::bmxvars {
class TBmxVariables;
}

namespace brenmox::bmxcoresolver {

class TBmxCoreSolver;
class TBmxCoreCoder;

// What the solver hands a tag it does not evaluate itself: the read position
// is just after the tag; the handler reads what follows, fills the value and
// sets the error code as it must. Tags: 200 to 209 (the built-in function
// groups; the sub-code follows), 184 (automation members), 216 to 219 and
// 222 (selections and link aggregates), 223 (procedure calls), 231 and 232
// (external and system functions), and the codes 233 (property read), 234
// (property write) and 235 (method call) of members of script objects.
// A tag without a handler answers error 187 ("This feature is not
// supported").
using TBmxTagHandler = void (*)(TBmxCoreSolver& solver, uint8_t tag, TBmxVariant& value);
// Installs the handler (nullptr takes it back); answers the previous one.
// Handlers are installed while the engine starts, before sessions run.
TBmxTagHandler SetBmxTagHandler(uint8_t tag, TBmxTagHandler handler);
TBmxTagHandler GetBmxTagHandler(uint8_t tag);
// Installs the handler of the record and mark words (group 203).
void RegisterBmxRecordWords();
// Installs the handler of the selection and link aggregate words (216 to
// 219 and 222).
void RegisterBmxScanWords();
inline constexpr uint8_t tgPropertyRead = 233, tgPropertyWrite = 234, tgMethodCall = 235;

// The smallest index buffer GetChain writes into: a record number and the
// key bytes of a record-id key.
inline constexpr int32_t ChainIndexBufferSize = 4 + 512;

class TBmxCoreSolver : public TBmxSolver {
public:
  explicit TBmxCoreSolver(int16_t session);
  ~TBmxCoreSolver() override;

  // Not owned; nullptr: the empty handler.
  void SetEvents(TBmxLanguageEvents* events) { Events = events; }
  TBmxLanguageEvents& GetEvents() const { return Events ? *Events : NoLanguageEvents(); }

  TBmxEvalSession* GetEvalSession();
  TBmxServices* GetServices();
  bmxvars::TBmxVariables* GetVariables();
  TBmxCoreCoder* GetCoder();

  // --- Entry points ----------------------------------------------------------------------
  // One expression from `position` on; the position is left after it. The
  // result is the error code (0 or below: success).
  int16_t CalcExpression(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode,
                         TBmxVariant& value, uint16_t& highestRltnPos);
  // One factor only (a literal, a variable, a column, a function call or a
  // bracketed expression) from `position` on, with the context installed for
  // the call: report lines follow an item with bytes that would read as
  // operators. The position is left after the factor.
  int16_t CalcFactor2(int16_t objectId, std::string_view code, int32_t& position, TBmxEvalContext* context,
                      TBmxVariant& value);
  // From position 1 in mode 3.
  int16_t Solve(int16_t objectId, std::string_view code, TBmxVariant& value);
  // CalcExpression with the context installed for the call.
  int16_t CalcExpression2(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode,
                          TBmxEvalContext* context, TBmxVariant& value, uint16_t& highestRltnPos);
  // Solve with `record` standing for the current record of the slot's
  // accessor; the accessor's record is put back afterwards.
  int16_t SolveForRecord(uint16_t slot, TConstRecordBuffer record, int16_t objectId, std::string_view code,
                         TBmxVariant& value);
  // The tables layer's form: 0 or the negated error code.
  int16_t SolveForRecord(uint16_t slot, TConstRecordBuffer record, const std::string& code,
                         TBmxVariant& value) override;
  // The symbol store's evaluation of definition variables: 0, 1 (cannot
  // be determined in this mode) or the negated error code.
  int16_t CalcDef(std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& highestRltnPos);
  // 0 when the code evaluates in mode 0 without error, else the negated
  // error code.
  int16_t VerifyExpression(int16_t objectId, std::string_view code);

  // --- Context ---------------------------------------------------------------------------
  // The installed context, else the session's own.
  TBmxEvalContext* GetEvalContext();
  // Answers the previous one (nullptr: the session's own was in use).
  TBmxEvalContext* SetEvalContext(TBmxEvalContext* context);
  TBmxDbContext* GetContext() override;
  TBmxDbContext* SetContext(TBmxDbContext* context) override;
  TBmxAccessor* GetAccessor(uint16_t slot) override;
  // The context's accessor of the slot, else the session's own.
  TBmxEvalAccessor* GetEvalAccessor(uint16_t slot);
  TBmxRelation* GetRelation(uint16_t slot);
  bool IsValidAccessor(uint16_t slot);
  // The slot's position in the context counted from 1.
  int16_t RltnPosFromRltnIdx(uint16_t slot) override;
  // Mode 3 with the executing flag set.
  bool GetEM() const { return Executing && Mode == 3; }
  // In a checking mode: marks the code as depending on data (-1).
  void TestFC() {
    if (Mode != 3 && ErrorCode == 0) ErrorCode = -1;
  }

  // --- The state of one evaluation -----------------------------------------------------------
  int16_t ErrorCode = 0;
  uint8_t Mode = 3;
  uint16_t HighestRltnPos = 0;
  int16_t CurrentObject = 0;
  std::string_view Code;
  int32_t Position = 1;
  // The value stack; every push is popped on every path.
  TBmxVariantStack Values;

  // Sets the error code and its text (8-bit or wide).
  void SetError(int16_t code, std::string_view text = {});
  void SetErrorW(int16_t code, std::u16string_view text);
  bool HasError() const { return ErrorCode > 0; }
  void NoteRltnPos(uint16_t slot);

  // --- Readers of the code --------------------------------------------------------------------
  // Past the end each reader sets error 41 and answers 0.
  uint8_t ReadByte();
  uint16_t ReadWord();
  int64_t ReadInt64();
  // A counted wide string.
  std::u16string ReadXString();
  // A length byte and that many bytes; answers the length plus 1.
  int32_t ReadString(std::string& text);
  bool PeekChar(uint8_t c) const;
  bool SkipChar(uint8_t c);
  // Passes over c, or sets error 56 with c as text.
  bool TestChar(uint8_t c);
  // Passes over c, or sets error 177.
  bool CheckArgSeparator(uint8_t c);
  bool SkipKlammerZu();
  // The next byte when it is one of the four and no error is set (the
  // code -1 counts as none); else 0.
  uint8_t NextChar(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0);
  // 0 at or after the last byte, 1 before a column (185), else 2.
  int16_t PLookTokenSort() const;
  // The data type of the column whose slot and number follow the next byte;
  // -1 when fewer than 4 bytes remain.
  int16_t PLookType();
  void PReadFieldToken(uint8_t& slot, uint16_t& column);
  // The data type of a column (185) or of a chain's final column (254) at
  // the position, passed over when asked; -1 for anything else or a column
  // that names no valid column.
  int16_t ReadField(bool advance, uint8_t& slot, uint16_t& column);

  // --- Argument readers -----------------------------------------------------------------------
  bool ReadIntegerParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue);
  bool ReadDateTimeParam(TBmxTimeStamp& out, uint8_t separator, bool required, bool anyDate);
  bool ReadParam(TBmxVariant& out, uint8_t separator, int16_t kind, bool required);
  bool ReadRealParam(double& out, uint8_t separator, bool required, double defaultValue);
  bool ReadStringParam(std::u16string& out, uint8_t separator, bool required, std::u16string_view defaultValue);
  bool ReadCharParam(char16_t& out, uint8_t separator, bool required, char16_t defaultValue);
  bool ReadDateParam(int64_t& out, uint8_t separator, bool required, bool anyDate, int64_t defaultValue);
  bool ReadTimeParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue);
  bool ReadRltnIdxParam(int64_t& out, uint8_t separator, bool required, int64_t defaultValue);
  // Evaluates an expression into the value and converts it to the kind
  // (254: any); error 44 when the kinds are not compatible.
  bool CheckType(int16_t kind, TBmxVariant& value);
  // One expression with the factor-only flag cleared; false on an error.
  bool EvalExpression(TBmxVariant& value);

  // --- Expression, term, factor -------------------------------------------------------------
  void Ausdruck(TBmxVariant& value);
  void Term(TBmxVariant& value);
  void Factor(TBmxVariant& value);

  // --- Comparison -------------------------------------------------------------------------------
  int16_t CompareVariants(const TBmxVariant& left, const TBmxVariant& right, TStrCmpOptions options) override;
  bool IsCompatibleType(int16_t target, int16_t source, bool strict) override;
  bool IsComparableType(int16_t a, int16_t b) override;

  // --- Variables, arrays, columns and chains ----------------------------------------------------
  void SetSysError(int16_t code, std::string_view text) override;
  void SetException(int16_t code, std::u16string_view text) override;
  void SetVariableValue(uint16_t number, const TBmxVariant& value, int16_t& error);
  int16_t SetVariableReference(uint16_t target, uint16_t source);
  int16_t GetChain(const uint8_t* chain, int32_t steps, uint16_t& slot, uint16_t& column,
                   uint8_t* indexBuffer) override;
  // The placeholder that stands for an array element outside executing
  // mode.
  static void SetDefaultValue(int16_t kind, TBmxVariant& value);
  // Stores a value in a column of record `recordNo` of the slot's relation
  // through the session's accessor, which is where it was afterwards: 0 or
  // the first failing accessor result (negative); the edit is cancelled on
  // failure.
  virtual int16_t LFieldReplace(uint16_t slot, uint16_t column, const TBmxVariant& value, int32_t recordNo);

  // --- Conditions (bmxcondition.cpp) -----------------------------------------------------------
  // Truth values of conditions.
  static constexpr uint8_t tvTrue = 0, tvFalse = 1, tvUndetermined = 2;
  // Evaluates condition code on the current records of the context. The
  // answer by mode: 0 whether the condition is undetermined (analysis: no
  // data is read; with index rating active the comparisons on the primary
  // accessor's index set its range), 2 whether it is not false, 3 whether
  // it is true, else false. `levels` is L + 256 H: L the highest relation
  // position (from 1) a false result depends on, H the one a true result
  // depends on. The code comes back with the skip fields that were missing
  // inserted, so that later runs skip; callers store it in place of theirs.
  // `error` is 0 or an engine message number (the session's last error
  // tells where).
  bool X_Passt(int16_t objectId, std::string& code, uint8_t mode, int16_t& error, uint16_t& levels);
  // The tables layer's form: mode 3 unless `level` names another; the
  // inserted skip fields are not kept.
  bool X_Passt(uint16_t position, const std::string& code, uint8_t& work, int16_t& error, int16_t level) override;
  // X_Passt with the context installed for the call.
  bool CalcCondition(int16_t objectId, std::string& code, uint8_t mode, TBmxEvalContext* context, int16_t& error,
                     uint16_t& levels);
  // Checks a condition for errors: X_Passt with no assignment made. 0 or the
  // negated error code.
  int16_t TestSelektion(int16_t objectId, std::string& code, uint8_t mode);
  int16_t TestSelektion(uint16_t position, const std::string& code, int16_t level) override;
  // TestSelektion with `record` standing for the current record of the
  // slot's accessor; the accessor's record is put back afterwards.
  int16_t TestForRecord(uint16_t slot, TConstRecordBuffer record, int16_t objectId, std::string& code,
                        uint8_t mode);
  // The rating the last analysis found on the primary accessor's index: 0
  // none, 1 one open bound, 2 FROM ... UPTO, 3 a prefix, 4 one exact value;
  // an exact first column adds the second column's rating to 4.
  int16_t GetPriority() override { return Priority; }
  void ClearPriority() override { Priority = 0; }
  // Whether a String or WideString column of the slot's current record
  // matches the pattern ("*" any run, "?" one character, case ignored).
  bool EasyInRec(uint16_t slot, std::u16string_view pattern);

  // --- Running sums (bmxsums.cpp) --------------------------------------------------------------
  // Updates the statistic functions of the symbol store whose relations lie
  // within `set` (and that hold slot 0 exactly when `set` does: aggregates
  // of aggregates take their step apart), and every user aggregate, from
  // the current records. 0, or the negated error of the first failing
  // evaluation, which ends the walk. Does nothing while an update is
  // already running (a sum's own expression cannot start one).
  using TBmxSolver::CheckSummen;
  using TBmxSolver::ClearSummen;
  int16_t CheckSummen(const TBmxRltnIdxSet& set);
  // With the context installed, over the context's relations.
  int16_t CheckSummen2(TBmxEvalContext* context);
  int16_t CheckSummen2(TBmxDbContext* context);
  // Starts a new run: a level other than 0 clears that level's SUM-like
  // aggregates over all relations; `allIntermediate` clears ZSUM and ZCOUNT
  // over all relations; otherwise every aggregate within `set`. Every user
  // aggregate runs its Reset code.
  void ClearSummen(int16_t level, const TBmxRltnIdxSet& set, bool allIntermediate);
  // Set while a selection or a link scan evaluates: a statistic function
  // over one variable is then neither updated nor cleared.
  bool Selecting = false;

  // --- Record and mark words of group 203 (bmxrecwords.cpp) --------------------------------------
  // Read the sub-code and the arguments at the read position, act in
  // executing mode, and leave the result in the value; failures go to the
  // error code. BaseDBFunction serves ReadRec, WriteRec, DelRec, ModifyRec,
  // NewRec and PostRec, DataFunction the rest.
  void DataFunction(TBmxVariant& value);
  void BaseDBFunction(TBmxVariant& value);
  // Mark lists and mark variables (Integer, Real or bit arrays): statuses
  // 0, 44 (another kind; the text names the kinds), 51 (no array) or 88 (no
  // such table), which are results, not errors.
  int16_t CheckMarkVariable(uint16_t variable);
  int16_t EasyPutMarks(uint16_t variable, uint16_t slot, bool execute);
  int16_t EasyGetMarks(uint16_t variable, uint16_t slot, bool execute);
  int16_t EasyAndMarks(uint16_t variable, uint16_t slot, bool execute);
  int16_t EasyNotMarks(uint16_t slot, uint16_t variable, bool execute);
  // Marks from a classic full-text search of the word table `indexTable`
  // over the relation tables of `relations` (slots, the searched one
  // first, 0 ends the list): the search's result (the number of hits or a
  // negative code; 187 as an error when no full-text search is
  // registered). EasyMarkTable replaces the accessor's marks by the hits
  // (a failed search leaves them); EasyMarkBits sets the hits in a bit
  // array variable instead (-51 for another kind of variable).
  int32_t EasyMarkTable(uint16_t slot, uint16_t indexTable, std::u16string_view text, std::u16string_view extra,
                        std::u16string_view operators, const std::array<int64_t, 10>& relations, int32_t mask);
  int32_t EasyMarkBits(uint16_t slot, uint16_t indexTable, std::u16string_view text, std::u16string_view extra,
                       std::u16string_view operators, const std::array<int64_t, 10>& relations, int32_t mask,
                       uint16_t variable);
  // Marks in the target table the records that the relation table links
  // to the current record of the slot's table: mode 0 adds them, 1 keeps
  // only marks among them, 2 removes them. The number of records added
  // or kept.
  int32_t EasyMarkRel(uint16_t slot, uint16_t relationTable, int16_t mode, int16_t mask);
  // The index words 27, 28, 30 and 41 (DataFunction serves 22, 23, 29, 31
  // and 62).
  void IndexFunction(TBmxVariant& value);
  // The access order named ("Nummer", "Markierung" in any case, or an index
  // name); an unknown name sets the error and keeps the order. The active
  // index number afterwards (-1 outside an index order).
  int16_t EasyAccess(uint16_t slot, std::string_view name, int16_t& error);
  // 1 with the accessor on the first index on which analysis finds the
  // condition determined false, else 0 with the accessor in record-number
  // order.
  int16_t CheckIndexAccess(uint16_t slot, std::string& condition);
  // SetAuto: 0 reads the table's next record id, another value makes it the
  // next one (answer 0); a refused write lock answers its negative code.
  // Only engine tables with a record-id column, and only when executing.
  int32_t DirektAutoNum(uint16_t slot, int32_t value, bool execute);

  // --- Record assignment and record scans (bmxscans.cpp) -----------------------------------------
  // Assigns the fields of a compiled assignment list (targets 185 or 254,
  // "=" or ":=", an expression; items separated by 44) in the current
  // records. With `checkOnly` it only checks: nothing is stored. `error`
  // gets 0 or a message number; a failing item stops the list, and the
  // items before it stay in the record buffer.
  void SetRec(const std::string& code, bool skipKeyCheck, bool checkOnly, int16_t& error) override;
  // A new record of the list's relation filled from the list and posted;
  // `slots` loses that relation. A failing item or post cancels the new
  // record. `error`: 0, a message number, or a negative accessor result.
  void EasyAppend(const std::string& code, bool checkOnly, TBmxEvalContext* context, TBmxRltnIdxSet& slots,
                  int16_t& error);
  // The current record of the list's relation edited from the list and
  // posted; a failing item or post cancels the edit.
  void EasyReplace(const std::string& code, bool checkOnly, TBmxEvalContext* context, int16_t& error);
  void EasyReplace(const std::string& code, bool checkOnly, bool unused, TBmxDbContext* context, int16_t tableHandle,
                   int16_t& error) override;
  // The tags 216 to 219 and 222: reads the relation set and the argument
  // and chooses the scan.
  void SpecialFunction(uint8_t tag, TBmxVariant& value);
  // SEL: the condition on the current records; 0 or the negated error.
  int16_t EasySel(int16_t objectId, const TBmxRltnIdxSet& slots, const std::string& code, TBmxVariant& value);
  // LOOPRECS, EXISTS, COUNTRECS, SUMRECS over the primary relation alone;
  // the primary accessor is where it was afterwards on every path.
  int16_t CompleteFileOp(uint8_t tag, const std::string& code, TBmxVariant& value);
  // The same over the records the link model joins to the primary record.
  void DoADL(int16_t objectId, uint8_t tag, const TBmxRltnIdxSet& slots, const std::string& code,
             TBmxVariant& value);

  // --- Texts kept with tables ------------------------------------------------------------------
  // Set while a calculated column, default, check or stored filter is
  // evaluated; answers the previous setting.
  bool SetStoredText(bool on) {
    const bool previous = StoredText;
    StoredText = on;
    return previous;
  }
  bool GetStoredText() const { return StoredText; }
  // What every word that acts outside the record being computed (files and
  // directories, text files, ExecProg, automation and external calls,
  // GetEnv, CGI output, words that change tables) asks before it acts: 0,
  // or error 93 set with the word as text when a text kept with a table of
  // a database the session does not trust is being evaluated.
  int16_t CheckStoredTextEffect(std::string_view word);

  // --- Small readers of inline numbers ---------------------------------------------------------
  // An integer literal or an integer variable (a real one rounded) at the
  // position; error 41 at the end or for another tag, 44 for a variable of
  // another kind.
  int64_t GetVarWord(std::string_view code, int32_t& position, int16_t& error);
  // The width after ":" plus 1, 0 when there is none.
  int32_t FormNr(int32_t& position, std::string_view code);

  // Code of the common shapes compiled once and run without the
  // interpreter (bmxfastplan.cpp), and a plan's walk kept over many rows;
  // opaque here.
  struct TFastPlan;
  struct TFastPlans;
  struct TPlanWalk;
  struct TPlanWalkDeleter {
    void operator()(TPlanWalk* walk) const;
  };
  // Whether plans run (on from the start; off, the interpreter evaluates
  // everything), and whether the code, as an expression or a condition,
  // has a plan.
  void SetPlansEnabled(bool on) { PlansEnabled = on; }
  bool HasPlan(std::string_view code, bool condition);

  // A condition tested on row after row (evaluation mode 3, as X_Passt):
  // its plan is looked up once for the whole walk instead
  // of once per row. The code must outlive the scan and change only
  // through the evaluations the scan makes.
  class TConditionScan {
  public:
    TConditionScan(TBmxCoreSolver& solver, std::string& code, int16_t objectId = 0);
    ~TConditionScan();
    TConditionScan(const TConditionScan&) = delete;
    TConditionScan& operator=(const TConditionScan&) = delete;
    // As X_Passt(objectId, code, 3, error, levels). The context is found
    // once, as for TExpressionScan.
    bool Passes(int16_t& error, uint16_t& levels);
    // The accessor's records from its first on, as First and Next give
    // them: `passed` is called with the number of each one the condition
    // holds for (as Passes decides it, without an error) until it answers
    // false. 0, or
    // the error above 0 that stopped the walk. Where the accessor walks
    // its whole relation in record order and is the context's accessor of
    // its slot, the walk holds a read of the relation and tests the
    // records the relation read ahead where they lie, without a copy and
    // without moving the accessor; a record the plan leaves to the
    // interpreter, and every record where that reading does not hold, is
    // tested on the accessor. `passed` must leave the relation and the
    // accessor alone. The accessor is left on a record of the walk.
    int16_t WalkRecords(TBmxEvalAccessor& accessor, const std::function<bool(int32_t recordNo)>& passed);

  private:
    void Look();
    TBmxCoreSolver& Solver;
    std::string& Code;
    int16_t ObjectId;
    std::shared_ptr<TFastPlan> Plan;
    std::unique_ptr<TPlanWalk, TPlanWalkDeleter> Walk;
    bool LookedAgain = false;
    TBmxEvalContext* Installed = nullptr;
    TBmxEvalContext* Context = nullptr;
  };

  // A value expression computed on row after row (evaluation mode 3, as
  // CalcExpression from the code's start): its plan, the context it reads
  // and the accessors it reads in that context are found once for the
  // whole walk instead of once per row. The code must outlive the scan;
  // between rows the walk may move accessors, but must not change the
  // session's context while the solver has none installed (a context
  // installed or taken back in between is noticed, as is a change of a
  // context's accessors or order) nor close the tables it reads.
  class TExpressionScan {
  public:
    TExpressionScan(TBmxCoreSolver& solver, std::string_view code, int16_t objectId = 0);
    ~TExpressionScan();
    TExpressionScan(const TExpressionScan&) = delete;
    TExpressionScan& operator=(const TExpressionScan&) = delete;
    // As CalcExpression(objectId, code, 1, 3, value, highest): the error code.
    int16_t Calculate(TBmxVariant& value, uint16_t& highestRltnPos);
    // The value on each of the accessor's records, as the condition scan's
    // WalkRecords walks them, handed to `row` with the record's number
    // until it answers false: 0, or the error above 0 that stopped the walk.
    int16_t WalkRecords(TBmxEvalAccessor& accessor,
                        const std::function<bool(int32_t recordNo, const TBmxVariant& value)>& row);

  private:
    TBmxCoreSolver& Solver;
    std::string_view Code;
    int16_t ObjectId;
    std::shared_ptr<TFastPlan> Plan;
    std::unique_ptr<TPlanWalk, TPlanWalkDeleter> Walk;
    TBmxEvalContext* Installed = nullptr;
    TBmxEvalContext* Context = nullptr;
  };

  // COUNTRECS and EXISTS of a condition that an index decides on its own:
  // a column of the accessor's relation compared with constant numbers (=,
  // <, <=, >, >=, FROM ... UPTO, IN a list), the column leading an
  // ascending index that holds its values whole. The index keys in the
  // condition's ranges (one walk per IN item) are counted without reading
  // a record; with `firstOnly` the count stops at 1. True with `count` set;
  // false, with nothing changed, when the condition or the accessor's walk
  // (marks, a range, a filter, a full-text result) does not allow it or the
  // index cannot be read, so that the records are walked instead.
  bool CountFromKeys(TBmxEvalAccessor& accessor, std::string_view code, bool firstOnly, int64_t& count);
  // How many counts the keys alone have answered.
  int64_t GetKeyOnlyCounts() const { return KeyOnlyCounts; }
  // How many records the scans' walks have decided where the relation
  // read them ahead.
  int64_t GetInPlaceRecords() const { return InPlaceRecords; }

private:
  struct TStateGuard;
  // DataFunction's families of words, each reading the word's own
  // arguments after the table.
  struct TDataWordCall;
  // FactorTag's families of factors.
  void LiteralFactor(uint8_t tag, TBmxVariant& value);
  void MemberFactor(uint8_t tag, TBmxVariant& value);
  void CodeTextFactor(uint8_t tag, TBmxVariant& value);
  void DataMoveWord(const TDataWordCall& call, TBmxVariant& value);
  void DataMarkWord(const TDataWordCall& call, TBmxVariant& value);
  void DataFieldWord(const TDataWordCall& call, TBmxVariant& value);
  void DataKeyWord(const TDataWordCall& call, TBmxVariant& value);
  void DataTableWord(const TDataWordCall& call, TBmxVariant& value);
  void DataFullTextWord(const TDataWordCall& call, TBmxVariant& value);
  // GetVariables' last answer: the services' store, its dynamic type and
  // the store as the language's.
  brenmox::TBmxVariables* LastStore = nullptr;
  const std::type_info* LastStoreType = nullptr;
  bmxvars::TBmxVariables* LastVariables = nullptr;
  // A whole expression or condition run by its compiled plan in mode 3:
  // false, with nothing changed but the value, when the code has no plan
  // or the plan leaves this evaluation to the interpreter.
  bool FastExpression(std::string_view code, TBmxVariant& value, uint16_t& highestRltnPos);
  bool FastCondition(const std::string& code, TBmxEvalContext* context, uint8_t base, bool& result,
                     uint16_t& levels);
  TFastPlans& Plans();
  // The relation level a condition's own record stands at in the context
  // (its count of relations plus 1; 1 without a context).
  uint8_t ConditionBase(TBmxEvalContext* context);
  // Whether a plan may run now (plans on, none running, room on the stack).
  bool PlansMayRun();
  // A base below 0: the context's own, found here.
  bool RunCondition(TFastPlan& plan, TBmxEvalContext* context, int16_t base, bool& result, uint16_t& levels);
  bool RunExpression(TFastPlan& plan, TBmxEvalContext* context, TBmxVariant& value, uint16_t& highestRltnPos);
  // A scan's row: the walk made for the plan when missing, its accessors
  // looked up again when the context or its stamp changed.
  // With `inPlace`, that accessor's columns are read from `bytes` (its
  // record as the relation holds it), and whatever would read through the
  // accessor leaves the row to the interpreter.
  bool WalkRow(std::unique_ptr<TPlanWalk, TPlanWalkDeleter>& walk, TFastPlan& plan, TBmxEvalContext* context,
               bool condition, TBmxVariant* value, bool& result, uint16_t& levels,
               TBmxEvalAccessor* inPlace = nullptr, const uint8_t* bytes = nullptr, size_t byteCount = 0);
  // A run of `count` records in place after a row of the walk that the
  // plan decided in place: `size` bytes each from `bytes`, the first
  // numbered `recordNo`, decided without the walk's bookkeeping per
  // record, and a plan made of column tests without a call per record.
  // `passed` is called with the number of each record that holds until it
  // answers false (`stopped` set). The number of records decided (through
  // the one that stopped the walk): those before the first the plan leaves
  // to the interpreter, which then takes WalkRow.
  int32_t WalkRun(TPlanWalk* walk, TFastPlan& plan, TBmxEvalContext* context, TBmxEvalAccessor* inPlace,
                  const uint8_t* bytes, size_t size, int32_t count, int32_t recordNo,
                  const std::function<bool(int32_t recordNo)>& passed, bool& stopped);
  // Whether a scan's plan may run for the row now.
  bool ScanPlanMayRun() const;
  // CalcExpression without its plan.
  int16_t Interpret(int16_t objectId, std::string_view code, int32_t& position, uint8_t mode, TBmxVariant& value,
                    uint16_t& highestRltnPos, bool factorOnly = false);
  // The session's own context as last found, kept while its stamp stays
  // (a stamp of 0 keeps nothing).
  TBmxEvalContext* KeptDefault = nullptr;
  uint64_t KeptDefaultStamp = 0;
  struct TFastPlansDeleter {
    void operator()(TFastPlans* plans) const;
  };
  std::unique_ptr<TFastPlans, TFastPlansDeleter> FastPlans;
  int64_t KeyOnlyCounts = 0;
  int64_t InPlaceRecords = 0;
  bool PlansEnabled = true;
  void FactorTag(uint8_t tag, TBmxVariant& value);
  void Dispatch(uint8_t tag, TBmxVariant& value);
  void VariableFactor(TBmxVariant& value);
  void ArrayFactor(TBmxVariant& value);
  void FieldFactor(TBmxVariant& value);
  void ColumnAccess(uint8_t slot, uint16_t column, TBmxVariant& value);
  void RelOpFactor(TBmxVariant& value);
  void CheckedChainFactor(const TBmxChain& chain, TBmxVariant& value);
  void Choice(TBmxVariant& value);
  void ChoiceProbe(TBmxVariant& value);
  void CountedLoop(TBmxVariant& value);
  void ModuleCall(TBmxVariant& value);
  void Substring(TBmxVariant& value);
  // Reads an argument of a kind into a stack entry with the separator rule
  // of the readers that take a missing argument before ")" as absent.
  bool ReadLenient(int16_t kind, uint8_t separator, bool required, TBmxVariant& out, bool& absent);
  bool StackExhausted() const;
  void UpdateErrorObject(int16_t number, std::u16string_view description);

  // Conditions: the relation-level pair of a part and its readers.
  struct TLevels {
    uint8_t L = 0;
    uint8_t H = 0;
  };
  // Record words: the table argument and its accessor (nullptr with error
  // 58 in executing mode when the slot has none).
  bool ReadTableArgument(int64_t& slot, TBmxEvalAccessor*& accessor);
  // "," and a variable: an array (251) or a plain variable (255); error 51
  // for anything else. `isArray` tells the forms apart.
  bool ReadMarkVariable(uint16_t& number, bool& isArray);
  bool ReadColumnArgument(TBmxEvalAccessor* accessor, int64_t& column, bool required);
  int16_t ResultOf(int16_t result);

  uint8_t CondOr(int32_t depth, TLevels& pair);
  uint8_t CondAnd(int32_t depth, TLevels& pair);
  uint8_t CondFactor(int32_t depth, TLevels& pair);
  uint8_t CondCompare(int32_t depth, TLevels& pair);
  uint8_t CondIn(const TBmxVariant& left, bool all, bool isList, std::string_view list, uint16_t& leftPos,
                 uint16_t& rightPos);
  int16_t CondReadOperand(TBmxVariant& value, uint16_t& rltnPos);
  // An operand that is one column or one constant before an operator or
  // the end of its part, read without a nested evaluation; false leaves
  // everything to the expression reader.
  bool CondQuickOperand(std::string_view code, int32_t& position, TBmxVariant& value, uint16_t& rltnPos,
                        int16_t& result);
  void RateIndex(uint16_t column, uint8_t op, const TBmxVariant& right, const TBmxVariant& upper);
  bool CondAtEnd() const;
  uint8_t CondPeek() const;

  // The condition being read: its code (which grows by the skip fields
  // inserted), the read position (from 1), the mode and the object; the
  // base value of relation positions; the error of the condition.
  std::string* CondCode = nullptr;
  int32_t CondPos = 1;
  uint8_t CondMode = 3;
  int16_t CondObject = 0;
  uint8_t CondBase = 1;
  int16_t CondError = 0;
  uint8_t Priority = 0;
  bool StoredText = false;
  // The bounds rated on the first key column, kept for the second.
  TBmxVariant RatedLower, RatedUpper;

  TBmxLanguageEvents* Events = nullptr;
  // Nesting of CalcExpression, and whether the current outermost
  // evaluation reported its failure yet.
  int32_t Depth = 0;
  bool ErrorReported = false;
  TBmxEvalSession* EvalSession = nullptr;
  TBmxEvalContext* Context = nullptr;
  TBmxDbContext* NativeContext = nullptr;
};

}  // namespace brenmox::bmxcoresolver
