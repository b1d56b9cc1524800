#pragma once
// TBmxCompiler: the procedural language's compiler and interpreter. A text
// of lines (a module: every line a statement) is translated in one pass
// into byte code held in the compiler's code buffer; expressions and
// conditions inside it are the expression language's compiled code
// (docs/formats/brenmox-compiled-code.md), embedded as strings. The same
// object runs the byte code (Interprete), answers the solver's calls into
// the language (procedure calls, program text, EXECMACRO, PRINT) through
// its events handler, and prints through the session's report renderer.
//
// Byte code: one-byte opcodes with inline operands - byte, word (16-bit
// little-endian), int32 (little-endian), string (16-bit length and the
// bytes), jump (int32 distance counted from the distance field itself).
// Positions are 1-based.
//
// One compiler per session, used in its session's thread. Results are 0 or
// a negated engine message number; the compiler's error and detail and the
// session's last error tell more.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brenmox/expr/bmxevents.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/language/bmxplreport.h"
#include "brenmox/language/bmxprintout.h"

namespace brenmox {

class TBmxServices;
class TBmxEvalContext;
class TBmxEvalAccessor;
struct TBmxLoopRecord;

namespace bmxcoresolver {
class TBmxCoreCoder;
class TBmxCoreSolver;
}  // namespace bmxcoresolver
namespace bmxvars {
class TBmxVariables;
}

// Statement kinds, in their fixed order (the block stack keeps ordinals).
enum TCommandType : uint8_t {
  _Error0, _AGGREGATES, _APPEND, _AUSFUEHREN, _BIS, _CLASS, _CONST, _DATA, _DEF, _DLLPROC, _DRUCKE,
  _ELSIF, _EINFUEGEN, _ENDE, _ENDPROC, _ENDSUB, _EPILOG, _ERSETZE, _EXCEPT, _EXIT, _FALLS, _FILTER,
  _FINALLY, _FOR, _FUSS, _GRUPPE, _KOPF, _LETTER, _NEXT, _PROGRAMM, _PRIMAERDATEI, _PROLOG, _PROZEDUR,
  _RELATION, _REPORT, _RET, _SELEKTION, _SOLANGE, _SONST, _STARTE, _SUB, _SUBREPORT, _TRY, _USES, _VAR,
  _VARDEF, _WIEDERHOLE, _WOHIN, _ZUGRIFF, _FONT, _SETFONT, _GROUPHEADER, _GROUPFOOTER, _SORTIERUNG, _Error
};

// The statement words (77), sorted ignoring case; i from 1.
int32_t GetCountCommands();
std::string GetCommandName(int32_t i);
// The kind of a word (Windows-1252, any case); _Error when it is none.
TCommandType FindCommand(std::string_view word);

// Whether a file name is a job text (".job" or ".txt", any case): a
// report, compiled as a program of its own.
bool PlIsJobText(std::string_view fileName);

enum TModuleType : uint8_t { mtProgram, mtUnit };
enum TTargetType : uint8_t { ttMemory, ttDisk };

// Opcodes of the byte code.
namespace plop {
inline constexpr uint8_t Jump = 0, JumpFalse = 1, End = 2, Assign = 3, AssignDef = 4, Condition = 5,
                         Expression = 6, TextExpression = 7, SubReport = 8, Text = 9, Define = 10,
                         PrintSource = 11, PrintText = 12, RunText = 13, Access = 16, Filter = 17,
                         Primary = 18, DotCommand = 19, Relation = 20, Selection = 21, Append = 22,
                         Replace = 23, Translate = 25, Exit = 26, LineFeed = 27, StringValue = 28, Font = 31,
                         SetFont = 32, Return = 33, LineMarker = 34, Sort = 35, Try = 36, EndTry = 37,
                         Aggregates = 38;
}

// The first error a compilation reported.
struct TBmxCompileError {
  int16_t Number = 0;
  std::string FileName;
  int32_t Line = 0;
  int32_t Column = 0;
  int32_t Offset = 0;
};

// The debugger's hook: called at every line marker of code compiled with
// debug information while a debugger is attached. The default returns at
// once; an answer of true stops the run without a report.
class TBmxDebugHook {
public:
  virtual ~TBmxDebugHook() = default;
  virtual bool AtLine(uint16_t /*unit*/, uint32_t /*line*/) { return false; }
  // A job starts (with `pause`: to stop at its first line) and ends; jobs
  // started inside a running one tell nothing.
  virtual void JobStarts(bool /*pause*/) {}
  virtual void JobEnds() {}
};

class TBmxCompiler;

// The session's language events while a compiler is installed: the
// renderer's answers (fonts, print cursor, PRINT) and the language's own
// (procedure calls, program text, module loading).
class TBmxCompilerEvents : public TBmxPrintOutEvents {
public:
  TBmxCompilerEvents(TBmxCompiler& compiler, TBmxPrintOut& printOut) : TBmxPrintOutEvents(printOut), Owner(compiler) {}
  bool LoadModule(std::string_view moduleName) override;
  void UnloadModule() override;
  int16_t InitFont(std::string_view definition) override;
  int16_t DotCommand(std::string_view command) override;
  int16_t GetDotParameter(std::string_view name) override;
  int16_t ExecText(const TTextList& lines) override;
  int16_t CompileModule(std::string_view fileName) override;
  int16_t ExecuteProcedure(int16_t objectId, TBmxEvalContext* context, uint16_t procedure,
                           TBmxVariant& value) override;

private:
  TBmxCompiler& Owner;
  std::vector<std::vector<uint16_t>> SavedUnits;
};

class TBmxCompiler {
public:
  // Installs its events handler on the session's coder and solver; the
  // destructor takes it back. `services` is the session's and outlives the
  // compiler.
  TBmxCompiler(int16_t session, TBmxServices& services);
  ~TBmxCompiler();
  TBmxCompiler(const TBmxCompiler&) = delete;
  TBmxCompiler& operator=(const TBmxCompiler&) = delete;

  // Nesting of procedure runs, included texts and program texts beyond
  // which a run or compilation stops with error 99.
  static constexpr int32_t MaxNesting = 1000;
  // The largest code buffer.
  static constexpr int32_t MaxCodeSize = 2000000;
  static constexpr int32_t MaxBlocks = 40;

  // --- Compiling ---
  // Compiles the text into the code buffer at the code position; 0 or the
  // negated error (GetCompilerError tells where).
  int16_t Compile(int16_t classId, const TTextList& text, std::string_view fileName, TModuleType moduleType,
                  TTargetType target);
  // Empties the code buffer (the symbols stay).
  void ClearCode();
  int16_t GetCompilerError(std::string& fileName, int32_t& line, int32_t& column) const;
  const TBmxCompileError& FirstError() const { return First; }
  static bool Kommentar(std::string_view text, size_t column);

  // --- Running ---
  // Runs the code from `start` until an end, exit, return, error or stop:
  // 0 or the negated error. `result` gets the value of a return. The
  // running sums of `checkSet` are checked once in the run: before its
  // first printed line, else at its end (a data loop's body passes the
  // loop's relations, so each record counts once).
  int16_t Interprete(int16_t classId, int32_t start, TBmxVariant& result,
                     const TBmxRltnIdxSet& checkSet = TBmxRltnIdxSet());
  // Runs the main program (band 1, else from position 1).
  int16_t Run();
  int16_t ExecuteProcedure(int16_t classId, TBmxEvalContext* context, TBmxVariant& result, uint16_t procedure);
  // Compiles and runs a text at once, in a scope of its own: 0 or the
  // engine message number.
  int16_t DoExecText(const TTextList& text);
  bool DoLoadMakro(std::string_view fileName, std::vector<uint16_t>& saved);
  void DoUnloadMakro(std::vector<uint16_t>& saved);
  // From outside: the next opcode stops the run (error 114).
  void UserAbort();
  // How deep runs nest now (0: nothing runs): procedures, program texts
  // and sub-reports each run one deeper.
  int32_t RunDepth() const { return Nesting; }

  // --- Dot commands (bmxpldotcmds.cpp) ---
  // Runs the commands of a dot-command line from behind its first ".";
  // `column` ends where the commands ended. Compiling, only the defaults
  // are set and an unknown command is a compile error; running, an unknown
  // command is recorded as the session's last error. 0 or the error.
  int16_t DoPunktBefehl(std::string_view line, size_t& column, bool compiling);
  // The current value of a dot command's setting ("PL" or ".PL").
  int16_t GetDotParameter(std::string_view text);

  // --- Report jobs (bmxplreport.cpp) ---
  // Runs the compiled report or module as a job into a new document (a
  // file of the format, or the printing host without a file name), with
  // the context for its tables (nullptr: the compiler's). Without a name
  // the job is the program as it stands; a named unit (".mod" added when
  // the name has no extension) runs alone, with its own bands, group and
  // report kind, and becomes reachable; an unknown one is error 20. With
  // `pause` an attached debugger stops at the job's first line. 0 or the
  // negated error; an exception is error 123.
  int16_t ExecuteJob(std::string_view unitName, std::string_view outputFile, TBmxOutputFormat format,
                     TBmxEvalContext* context, bool pause);
  // 0 done, 1 the font table is full, 2 no "=" in the definition.
  int16_t InitFont(std::string_view definition);
  void ResetFonts();
  void ClearFonts();
  // A report line with its markup tags replaced by font and style switches.
  std::string ReplaceHTML(std::string_view line) const;
  TBmxReportState& ReportState() { return Report; }

  // --- State ---
  int16_t GetError() const { return Error; }
  const std::string& GetErrorDetail() const { return ErrorDetail; }
  const std::string& GetCode() const { return Prg->Code; }
  int32_t GetCodePosition() const { return Prg->CodePos; }
  int32_t GetCapacity() const { return Prg->Capacity; }
  bool DebugInfo = false;
  bool ModuleMode = true;
  // Set from other threads too (a host breaking a running job).
  std::atomic<bool> AbortFlag{false};
  // The error that set the abort flag.
  int16_t AbortError = 0;
  // When set, every opcode first asks the session whether the user breaks.
  bool BreakChecking = false;
  // Above 0: a run (with everything it calls) stops with error 114 after
  // this many opcodes.
  int64_t MaxSteps = 0;

  // --- Program files (docs/formats/brenmox-program-file.md) ---
  static constexpr uint8_t ProgramFileVersion = 0x21;
  // Writes the compiled program with the session's symbols and external
  // calls: 0, or the negated error (3 when the file cannot be written; the
  // file under that name is then the one there was).
  int16_t WriteProgram(std::string_view fileName);
  // Loads a program over the current one, which comes back with
  // UnloadProgram: 0, or -2 for a file that cannot be read or is damaged
  // and -29 for another version; the current program then stays.
  int16_t LoadProgram(std::string_view fileName);
  void UnloadProgram();
  // Compiles the unit of that path once (".mod" added when it has no
  // extension; read beside the current file, then from the search paths)
  // with `slot` as the primary table while it compiles; a unit compiled
  // already only becomes reachable, one being compiled is error 166.
  int16_t IncludeUnit(std::string_view path, uint16_t slot, TTargetType target, bool charset, int16_t classId);
  // A whole program from comma-separated lists (entry i of each belongs
  // together: a file, the name of its primary table, its class name),
  // compiled in order into a program file: 0, -61 when a unit fails (the
  // program is cleared), -102 for an exception, -54 when the file cannot
  // be written. It replaces the session's program and symbols.
  int16_t CompileProgram2(std::string_view files, std::string_view relations, std::string_view classes,
                          const std::vector<std::string>& searchPaths, std::string_view output, bool debug);
  // Compiles a module (".job" or ".txt": a job text) into a program file
  // beside it (".PRG", ".DBJ" for job texts) in symbol tables of its own:
  // 0 or the negated error.
  int16_t CompileProgram(std::string_view fileName);
  int32_t LoadedPrograms() const { return int32_t(Loaded.size()); }
  // Checks byte code as a loaded program must be: every opcode known, every
  // operand, string, jump target and loop record within the code.
  static bool CheckCode(std::string_view code);
  std::array<int32_t, 9>& Bands() { return Prg->Bands; }
  // Closes the unit being compiled in the symbol store with what a job of
  // it needs: its band table, group variable, footer lines, report kind
  // and module flag, and for a module where its own code begins (`start`)
  // and ends (the code position now).
  void EndCompileUnit(int32_t start);
  uint16_t CurrentUnit = 0;
  uint32_t CurrentLine = 0;
  // Where a module run error was recorded (SetModuleError): the module,
  // the line and the error.
  struct TModuleError {
    int16_t Number = 0;
    std::string Module;
    uint32_t Line = 0;
    std::string Detail;
  } ModuleError;
  std::vector<std::string> SearchPaths;
  // nullptr: the default hook, which returns at once.
  void SetDebugHook(TBmxDebugHook* hook) { DebugHook = hook ? hook : &DefaultHook; }
  void SetEvalContext(TBmxEvalContext* context) { Context = context; }
  TBmxEvalContext* GetEvalContext() const { return Context; }
  TBmxPrintOut& PrintOut() { return *Out; }
  TBmxServices& Services() { return Svc; }
  int16_t GetSession() const { return Session; }
  bmxcoresolver::TBmxCoreCoder& GetCoder();
  bmxcoresolver::TBmxCoreSolver& GetSolver();
  bmxvars::TBmxVariables& GetVariables();

  // The code from position 1 as text, one opcode a line ("pos op
  // operands"), expressions turned back into text: for tests and the
  // debugger.
  std::string Dump() const;

private:
  struct TProgram;
  struct TBlock {
    int32_t Pending = 0;
    int32_t Chain = 0;
    int32_t Start = 0;
    TCommandType Kind = _Error0;
  };
  struct TCompileRun {
    int16_t ClassId = 0;
    TModuleType ModuleType = mtProgram;
    TTargetType Target = ttMemory;
    int32_t LineNo = 0;
    int32_t LineOffset = 0;  // characters before the current line
    std::string LineText;
    std::vector<TBlock> Blocks;
    uint16_t ProcedureAtStart = 0;
    TEOLState Eol = e_hard;
  };

  // --- Emission ---
  bool Room(int32_t need);
  void PutByte(uint8_t b);
  void PutWord(uint16_t w);
  void PutInt32(int32_t v);
  void PutString(std::string_view s);
  // Opcode and a zero jump distance: the position of the distance field.
  int32_t PutJump(uint8_t op);
  void PutJumpTo(uint8_t op, int32_t target);
  void PatchHere(int32_t field);
  void WriteInt32At(int32_t position, int32_t value);
  int32_t ReadInt32At(int32_t position) const;

  // --- Compiling ---
  int16_t CompileLines(TCompileRun& run, const TTextList& text);
  int16_t CompileLine(TCompileRun& run, const std::string& line);
  int16_t CompileStatement(TCompileRun& run, const std::string& line, size_t start);
  int16_t Fail(int16_t error, std::string_view detail, int32_t column = 0);
  int16_t TrailingCheck(const std::string& line, size_t from);
  int16_t TranslateCondition(int16_t classId, std::string_view text, std::string& code, int32_t argColumn,
                             TBmxRltnIdxSet* usedOut = nullptr);
  int16_t TranslateExpression(int16_t classId, std::string_view text, std::string& code, int16_t& type,
                              int32_t argColumn, size_t* stopped);
  int16_t StatementIf(TCompileRun& run, TCommandType kind, std::string_view arg);
  int16_t StatementFor(TCompileRun& run, std::string_view arg);
  int16_t StatementUntil(TCompileRun& run, std::string_view arg);
  int16_t StatementEnd(TCompileRun& run, TCommandType kind, const std::string& line);
  int16_t StatementReturn(TCompileRun& run, std::string_view arg);
  int16_t StatementAssign(TCompileRun& run, TCommandType kind, std::string_view arg);
  int16_t StatementExpressions(TCompileRun& run, const std::string& line, size_t start, size_t& end);
  int16_t StatementConst(TCompileRun& run, std::string_view arg);
  int16_t StatementProcedure(TCompileRun& run, std::string_view arg);
  int16_t StatementEndProc(TCompileRun& run);
  int16_t StatementDllProc(TCompileRun& run, std::string_view arg);
  int16_t StatementInclude(TCompileRun& run, std::string_view arg);
  int16_t StatementUses(TCompileRun& run, std::string_view arg);
  int16_t StatementDynamic(TCompileRun& run, TCommandType kind, std::string_view arg);
  int16_t StatementTable(TCompileRun& run, TCommandType kind, std::string_view arg);
  int16_t DefineVars(TCompileRun& run, uint16_t procedure, std::string_view text, bool parameterList,
                     int32_t column);
  int16_t CheckBalance(const TCompileRun& run);
  // Report structure and text lines (bmxplreport.cpp).
  int16_t StatementReport(TCompileRun& run, TCommandType kind, std::string_view arg);
  int16_t StatementDotLine(TCompileRun& run, const std::string& line, size_t start);
  int16_t CompileTextLine(TCompileRun& run, const std::string& line);
  int16_t FinishReport(TCompileRun& run);
  void WriteMainLoopRecord(int32_t recordPosition, int32_t endPosition);
  void MoveCodePositions(int32_t from, int32_t by);
  TBmxRltnIdxSet MainSet;
  int32_t MainLoopRecord = 0;
  // What the running job prints: its bands, footer lines and, for a
  // module unit run alone, the end of its code (where the run at the job's
  // level stops).
  struct TJobCode {
    std::array<int32_t, 9> Bands{};
    int16_t FooterLines = 0;
    int32_t StopAt = 0;
    int32_t StopNesting = -1;
  } Job;
  // The unit of that name (".mod" added when it has no extension): 0 when
  // there is none.
  uint16_t FindJobUnit(std::string_view name);
  // Takes the job's code from the unit (0: the program as it stands);
  // false when the unit carries no report data (written before units
  // did): the program as it stands then.
  bool TakeUnitJob(uint16_t unit);
  struct TUnitJob {
    std::array<int32_t, 9> Bands{};
    bool Module = true, ReportFlag = true, FormFeed = false, FirstGroupSwitch = false, DeferredHeader = false;
    uint16_t GroupVariable = 0;
    int16_t FooterLines = 0;
    uint8_t Columns = 0;
    int16_t PageLength = 0, PageWidth = 0;
    int32_t StopAt = 0;
  };
  // The report data the unit carries; false when it carries none.
  bool ReadUnitJob(uint16_t unit, TUnitJob& job);
  // A loaded program of one unit is that unit's job as it stands: its
  // bands, group, footer lines, report kind and module flag.
  void TakeProgramReport(uint16_t unit);
  // Included or used texts being compiled (no bands there).
  int32_t UsedDepth = 0;
  // The virtual relations and temporary links a running job may close:
  // those from these marks on (a job started inside another leaves the
  // outer one's).
  size_t VirtualMark = 0;
  uint16_t LinkMark = 0;
  bool PauseNextJob = false;
  // A running report.
  int16_t StartJob(std::string_view unitName, std::string_view outputFile, TBmxOutputFormat format);
  void DruckeText(std::string_view unitName);
  void BereichAusgabe(int32_t band);
  void Kopfbereich();
  void FussBereich(bool end, bool footer);
  void NewPage();
  void BeginPage();
  void CheckPage(int16_t lines);
  void CheckNewLine();
  void RenderPendingLineFeed();
  void CheckGruppe(bool last);
  // Before each record of a loop and after its pass (group checks, letter
  // pages, the deferred header); false ends the loop.
  bool BeforeLoopRecord(bool outermost, bool first);
  void AfterLoopPass(bool outermost, int16_t error);
  bool UserBroke();
  void SetSystemNumber(int16_t index, int64_t value);
  static void NewPageCallback(void* compiler);
  // Table statements at run time (bmxpltables.cpp): 0 or the error.
  TBmxEvalAccessor* PrimaryAccessor();
  int16_t SetAccessByName(std::string_view text);
  int16_t SetFilter(std::string_view text);
  int16_t SortByIndexExpression(std::string_view text);
  // 0 or the negated error (recorded as the session's last error).
  int16_t InitRelation(std::string_view text, bool recalculate);
  void DoneRelation();
  TBmxRltnIdxSet OuterRelations();
  // The link model's static links (to release those a job adds).
  uint16_t MarkLinks();
  void ReleaseLinks(uint16_t mark);
  std::vector<int16_t> VirtualSlots;
  // Whether table statements may stand here: modules, prologs, epilogues.
  bool TableStatementArea() const {
    return ModuleMode || Report.CurrentBand == plband::Prolog || Report.CurrentBand == plband::Epilog;
  }
  TBmxReportState Report;
  uint16_t GroupVariable = 0;
  // Data loops (bmxplloop.cpp).
  struct TOpenLoop {
    int32_t RecordPosition = 0;  // the record behind opcode 8
    int32_t Line = 0;
    TBmxRltnIdxSet Relations;
    TBmxRltnIdxSet SelectionRelations;
    bool Outermost = false;
    bool Dynamic = false;
  };
  std::vector<TOpenLoop> OpenLoops;
  void NoteRelations(const TBmxRltnIdxSet& used);
  int16_t StatementSub(TCompileRun& run, std::string_view arg);
  int16_t StatementEndSub(TCompileRun& run, std::string_view arg);
  // Runs the loop whose record is at `position` (behind opcode 8); the
  // position moves to where execution continues.
  int16_t SubReport(int16_t classId, int32_t& position);
  // SubReport's steps: the selection the loop runs with (computed for a
  // dynamic one), its order, the sort values of one row, and the rows in
  // that order.
  struct TLoopOrder;
  struct TLoopRow;
  int16_t SubReportSelection(int16_t classId, const TBmxLoopRecord& record, const std::string& selectionCode,
                             uint16_t primary, std::string& selection);
  int16_t SubReportOrder(int16_t classId, const TBmxLoopRecord& record, uint16_t loopRelation, TLoopOrder& order);
  int16_t SubReportRow(int16_t classId, const TBmxLoopRecord& record, const TLoopOrder& order,
                       TBmxEvalContext& context, const std::vector<uint16_t>& involved, TLoopRow& row);
  void SortLoopRows(std::vector<TLoopRow>& rows, const TBmxLoopRecord& record, const TLoopOrder& order);
  int32_t RunningLoops = 0;
  int64_t Steps = 0;
  struct TLoadedProgram {
    std::shared_ptr<TProgram> Below;
    bool DebugInfo = false;
    bool BreakChecking = false;
    bool ModuleMode = true;
    std::vector<uint16_t> Accessible;
    std::string Name;
  };
  std::vector<TLoadedProgram> Loaded;
  static std::string_view PlTrimSort(std::string_view text);
  int16_t ReadIncludeText(std::string_view path, bool charset, TTextList& text, std::string& fullName);

  // --- Running ---
  int16_t RunLoop(int16_t classId, int32_t start, TBmxVariant& result);
  // The statements of a run by family; each reads its operands at the
  // run's position and leaves in its Next where the run goes on.
  struct TRunState;
  void RunFlowStatement(TRunState& run, uint8_t op);
  void RunValueStatement(TRunState& run, uint8_t op);
  void RunOutputStatement(TRunState& run, uint8_t op);
  void RunDataStatement(TRunState& run, uint8_t op);
  // A statement whose operands do not lie in the code: the run stops with
  // Damaged, the error of a program file that is cut short.
  void RunDamaged(TRunState& run);
  // The jump whose 32-bit distance is at `field`; false, damaged, when it
  // leaves the code.
  bool RunJumpTo(TRunState& run, int32_t field, int32_t& next);
  void DoAggregates(std::string_view list);
  int16_t SolveVariant(int16_t classId, std::string_view code, TBmxVariant& value);
  int16_t InitJob(std::u16string_view text, TBmxVariant& value);
  void SetModuleError(int16_t error);
  std::string& ConditionCode(TProgram& program, int32_t position, std::string_view code);

  int16_t Session;
  TBmxServices& Svc;
  std::unique_ptr<TBmxPrintOut> Out;
  std::unique_ptr<TBmxCompilerEvents> Events;
  TBmxLanguageEvents* PreviousCoderEvents = nullptr;
  TBmxLanguageEvents* PreviousSolverEvents = nullptr;
  TBmxDebugHook DefaultHook;
  TBmxDebugHook* DebugHook = &DefaultHook;
  TBmxEvalContext* Context = nullptr;

  // The program: its code (Code[0] is position 1), the next free
  // position, the recorded capacity (always covering the code), the band
  // table and the condition code as the solver completed it, by position.
  // A program text run swaps in a program of its own; the one it replaced
  // keeps its place in memory, so expressions still being evaluated from
  // it stay readable, and each run holds its program alive.
  struct TProgram {
    std::string Code;
    int32_t CodePos = 1;
    int32_t Capacity = 0;
    std::array<int32_t, 9> Bands{};
    std::unordered_map<int32_t, std::string> Conditions;
    // Report text lines printed as they stand (opcode 11 by index), the
    // group variable, the footer band's text lines and the report kind.
    std::vector<std::string> SourceLines;
    uint16_t GroupVariable = 0;
    int16_t FooterLines = 0;
    bool ReportFlag = true;
  };
  std::shared_ptr<TProgram> Prg;

  int16_t Error = 0;
  std::string ErrorDetail;
  bool ErrorReported = false;
  TBmxCompileError First;
  std::string FileName;
  int32_t ColumnOffset = 0;
  int32_t StatementColumn = 0;
  int32_t Nesting = 0;
  static constexpr int32_t MaxIncludeDepth = 64;
  int32_t IncludeDepth = 0;
  TCompileRun* Run_ = nullptr;
  std::string SelectionText;
  bool ExitFlag = false;
  uint16_t ProcedureNumber = 0;
  int32_t ProcedureJump = 0;
  friend class TBmxCompilerEvents;
};

}  // namespace brenmox
