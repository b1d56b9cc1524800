#pragma once
// The one object per session that every engine object of the session
// reaches: the session's settings, its file systems, its language driver and
// collating comparisons, its last error, its log, and the language objects
// (value stack, key sorter, symbol store, external calls, coder, solver).
// Also the relation slot sets and vectors the session and query layers use.
//
// The expression language is a layer above this one: the symbol store, the
// external calls, the coder and the solver are reached here only through
// the small interfaces below, and made by the factories the language layer
// registers (SetBmxLanguageFactory). Without a registered factory the
// services simply have none of them.
//
// The services belong to their session's thread; the session's unlock thread
// reaches only tables through them. They take no lock of their own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvariant.h"
#include "platform/exception.h"
#include "platform/dynlib.h"

namespace brenmox {

class TBmxStack;
class TBmxSorter;
class TMrvFileSystem;

// --- What the session needs of the expression language ------------------------
//
// Every operation below has a default that answers as a session without
// that ability would: compilers answer -25 ("Syntax error in expression")
// and leave their outputs empty, evaluators answer false or an error, the
// store knows no variables. The language layer overrides all of them; the
// defaults let the table layers and their tests run on a partial stand-in.

// The long form of an index vector.
using TLongIndexVector = std::array<TIndexVectorItem, 256>;

class TBmxAccessor;           // an accessor on one relation (tables layer)
class TBmxDbContext;          // an evaluation context (tables layer)
class TBmxAdlModel;           // the session's link model (tables layer)
class TBmxLocalSession;       // the local session (tables layer)
class TBmxServices;

// The answer of the default compilers.
inline constexpr int16_t BmxErrCannotCompile = 25;

// ConvertVariant's answer for a pair of kinds that no conversion joins; it
// passes through field writes and key building to their callers.
class ETypeMismatch : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// A variable of one value, made by the language layer.
class TBmxSingleVariable {
public:
  virtual ~TBmxSingleVariable() = default;
  virtual void SetValue(const TBmxVariant& value) = 0;
};

// The session's symbol store (script and system variables).
class TBmxVariables {
public:
  virtual ~TBmxVariables() = default;
  // Recreates the built-in system variables with their first values.
  virtual void ResetSysVars() {}
  // Deletes every system variable.
  virtual void DelSysVars() {}
  // Appends a system variable; its number, counted from 1 in the order of
  // adding (0 when the store keeps none).
  virtual int16_t AddSysVariable(std::unique_ptr<TBmxSingleVariable> /*variable*/) { return 0; }
  // The system variable of that number, or nullptr.
  virtual TBmxSingleVariable* GetSysVariable(int16_t /*number*/) { return nullptr; }
  // The current value of script variable `number` in native form (with its
  // type code) or as a value: 0, or 25 when the number names no variable.
  virtual int16_t GetVar(int16_t /*number*/, int16_t& /*type*/, TBmxNativeVariant& /*value*/) { return 25; }
  virtual int16_t GetVarAsVariant(int16_t /*number*/, int16_t& /*kind*/, TBmxVariant& /*value*/) { return 25; }
  // Deletes the variables, jobs and visible units of programs.
  virtual void Reset() {}
  // MarkVars remembers the top of the variable stack; ReleaseVars drops
  // every variable made after the remembered top.
  virtual void MarkVars() {}
  virtual void ReleaseVars() {}
};

// The list of declared external library procedures.
class TExternalCalls {
public:
  virtual ~TExternalCalls() = default;
  // The directory in which external libraries are looked up.
  virtual void SetHomeDirectory(std::string_view path) = 0;
  // The number of the declared external function of that name, -1 when
  // none is declared.
  virtual int16_t FindExternalCall(std::string_view /*name*/) { return -1; }
  // The name of a declared external function, empty when none has that
  // number.
  virtual std::string GetExternalCallName(int16_t /*number*/) { return {}; }
};

// The session's expression compiler. Relation slots are those of the
// session (1 to 254); compiled code is a byte string.
class TBmxCoreCoder {
public:
  virtual ~TBmxCoreCoder() = default;
  // Compiles an expression or condition for the relation in `slot`; `used`
  // receives every slot the text refers to, and only slots of `allowed` may
  // be used. 0, or a negative engine error with the session's last error.
  virtual int16_t CheckExpression(uint16_t /*position*/, uint16_t /*slot*/, const TBmxRltnIdxSet& /*allowed*/,
                                  std::string& /*code*/, TBmxRltnIdxSet& /*used*/, std::u16string_view /*text*/,
                                  uint32_t& /*flags*/) {
    return -BmxErrCannotCompile;
  }
  // CheckExpression with the session's open relations allowed. Mode 0 with
  // a list of columns or link paths yields the compiled field list (items
  // separated by 44: 185 slot column16, or 254 n, n link steps and the final
  // step). Anything but 0 is a failure.
  virtual int16_t Transform(int16_t /*mode*/, uint16_t /*slot*/, std::string& /*code*/, TBmxRltnIdxSet& /*used*/,
                            std::u16string_view /*text*/) {
    return -BmxErrCannotCompile;
  }
  // An index definition (columns with optional sizes, or an expression)
  // as an index vector for the relation in `slot`: one item per key column
  // (bit 15 of the column descending), or for an expression a first item
  // with column 0xFFFF, the key's byte count and key type, and the text put
  // in with SetIndexVectorText. 0, or a negative engine error.
  virtual int16_t TranslateIndexExpression2(std::string_view /*definition*/, uint16_t /*slot*/,
                                            TLongIndexVector& /*vector*/) {
    return -BmxErrCannotCompile;
  }
  // The same for an order given as an expression (sorting), 10 items.
  virtual int16_t TranslateIndexExpression3(std::string_view /*text*/, uint16_t /*slot*/, TIndexVector& /*vector*/) {
    return -BmxErrCannotCompile;
  }
  // The two texts compile to the same expression for the relation in slot.
  virtual bool IstGleicheFormel(uint16_t /*slot*/, std::string_view a, std::string_view b) { return a == b; }
  // The number of a script-visible class ("Exception" is one), or 0.
  virtual int16_t FindClass(std::string_view /*name*/) { return 0; }
};

// The session's expression interpreter.
class TBmxCoreSolver {
public:
  virtual ~TBmxCoreSolver() = default;
  // The detail put into the message of the next error the solver raises.
  virtual void SetErrorDetail(std::u16string_view detail) = 0;
  virtual std::u16string GetErrorDetail() const { return {}; }
  // Records an engine error for the language's own error handling.
  virtual void SetSysError(int16_t number, std::string_view text) = 0;

  // `value` converted to `targetKind` into `destination` (which may be
  // `value` itself); a null value stays null when `nullable`. 0, or a
  // negative engine error; raises ETypeMismatch for kinds that no
  // conversion joins.
  virtual int16_t ConvertVariant(TBmxVariant& /*destination*/, const TBmxVariant& /*value*/, bool /*nullable*/,
                                 int16_t /*targetKind*/) {
    throw ETypeMismatch("Type mismatch");
  }
  virtual bool GetStrictTypes() const { return false; }
  // Whether a value of `kind` may be assigned to a column of `baseType`.
  virtual bool IsCompatibleType(int16_t baseType, int16_t kind, bool /*strict*/) { return baseType == kind; }
  // Evaluates compiled code with `record` standing for the record of the
  // relation in `slot`. 0, or a negative engine error.
  virtual int16_t SolveForRecord(uint16_t /*slot*/, TConstRecordBuffer /*record*/, const std::string& /*code*/,
                                 TBmxVariant& /*value*/) {
    return -BmxErrCannotCompile;
  }
  // Creates an object of the class; its object handle.
  virtual int16_t CreateObject(int16_t /*classNumber*/) { return 0; }
  // Sets strict type checking; answers the previous setting.
  virtual bool SetStrictTypes(bool /*strict*/) { return false; }
  virtual void ActivateIndexRating(bool /*active*/) {}
  virtual void ClearPriority() {}
  // The priority the last evaluation in rating mode found (higher is
  // better).
  virtual int16_t GetPriority() { return 0; }
  // Evaluates condition code for the current records of the context; with
  // index rating active a comparison on the primary accessor's current
  // index sets that accessor's range. 0, or a negative engine error.
  virtual int16_t TestSelektion(uint16_t /*position*/, const std::string& /*code*/, int16_t /*level*/) {
    return -BmxErrCannotCompile;
  }
  // True when the condition holds for the current records of the context;
  // empty code holds. A failure leaves a positive error number in `error`.
  // Level 3 is the full test, level 2 the pre-test of an index range walk.
  virtual bool X_Passt(uint16_t /*position*/, const std::string& code, uint8_t& /*work*/, int16_t& error,
                       int16_t /*level*/) {
    if (code.empty()) return true;
    error = BmxErrCannotCompile;
    return false;
  }
  // Executes (or with `checkOnly` only checks) compiled field assignments on
  // the current records of the context; a positive error number on failure.
  virtual void SetRec(const std::string& /*code*/, bool /*skipKeyCheck*/, bool /*checkOnly*/, int16_t& error) {
    error = BmxErrCannotCompile;
  }
  // With `checkOnly`: finds the relation the assignments write to (error
  // 58 when none) and checks them; nothing is edited.
  virtual void EasyReplace(const std::string& /*code*/, bool /*checkOnly*/, bool /*unused*/, TBmxDbContext* /*context*/,
                           int16_t /*tableHandle*/, int16_t& error) {
    error = BmxErrCannotCompile;
  }
  // The solver's own context when one is set, else its session's.
  virtual TBmxDbContext* GetContext() { return nullptr; }
  // Installs a context; answers the previous one.
  virtual TBmxDbContext* SetContext(TBmxDbContext* /*context*/) { return nullptr; }
  // The context's accessor of a slot.
  virtual TBmxAccessor* GetAccessor(uint16_t /*slot*/) { return nullptr; }
  // Follows `steps` link steps of a chain (3 bytes each: slot, column
  // little-endian) from the current record of step 0's relation, leaving the
  // final relation's accessor pushed on the record reached (the caller pops
  // it) and its record number in `indexBuffer` (a key: record number, key
  // bytes). 0, -19 when a linked record is missing, -1 when a step's slot
  // is 0 or a relation has no record-id column.
  virtual int16_t GetChain(const uint8_t* /*chain*/, int32_t /*steps*/, uint16_t& /*slot*/, uint16_t& /*column*/,
                           uint8_t* /*indexBuffer*/) {
    return -1;
  }
};

// --- What the session needs of SQL ---------------------------------------------

// Options of TBmxSearchCondition::Prepare.
enum TBmxPrepareOption : uint8_t {
  tpoLocalFormats = 1,      // literals in local formats
  tpoCaseInsensitive = 2,   // texts compare without regard to case
  tpoUseJokers = 4,         // texts compare with wildcards
  tpoNativeJokers = 8,
};
using TBmxPrepareOptions = uint8_t;

// The exception of the SQL parser: an engine error number and the place of
// the error. Message: "SQL syntax error at row %d, column %d: " and the
// message of the number with the detail put in.
class ESqlParser : public platform::Exception {
public:
  ESqlParser(int16_t errorCode, int32_t row, int32_t column, std::string_view detail);
  // With the text of the statement line the error is in.
  ESqlParser(int16_t errorCode, int32_t row, int32_t column, std::string_view detail, std::u16string lineText);
  int16_t GetErrorCode() const noexcept { return ErrorCode; }
  int32_t GetRow() const noexcept { return Row; }
  int32_t GetColumn() const noexcept { return Column; }
  const std::string& GetDetail() const noexcept { return Detail; }
  const std::u16string& GetLineText() const noexcept { return LineText; }
  int32_t GetLineColumn() const noexcept { return Column; }

protected:
  // For subclasses with a message of their own.
  ESqlParser(std::string message, int16_t errorCode, int32_t row, int32_t column, std::string_view detail,
             std::u16string lineText);

private:
  int16_t ErrorCode;
  int32_t Row;
  int32_t Column;
  std::string Detail;
  std::u16string LineText;
};

// A parsed SQL search condition.
class TBmxSearchCondition {
public:
  virtual ~TBmxSearchCondition() = default;
  // Removes duplicate predicates.
  virtual void Optimize() = 0;
  // Resolves column names and types against the context.
  virtual void Prepare(TBmxDbContext* context, TBmxPrepareOptions options) = 0;
  // The condition as a text of the engine's own expression language.
  virtual std::u16string GetBmxExpression() = 0;
  // Whether the condition holds for the current records of the context it
  // was prepared against.
  virtual bool Evaluate() = 0;
};

// The parser of SQL search conditions. Syntax errors raise ESqlParser.
class TSqlParser {
public:
  virtual ~TSqlParser() = default;
  virtual void SetSource(std::u16string_view text) = 0;
  // A new condition that the caller owns.
  virtual std::unique_ptr<TBmxSearchCondition> ParseCondition(TBmxLocalSession* session) = 0;
  // Raises ESqlParser when text is left over.
  virtual void ParseEnd() = 0;
};

// A join over linked relations, walked row by row.
class TBmxQueryExecutionPlan {
public:
  virtual ~TBmxQueryExecutionPlan() = default;
  // A join tree over the relations of `slots` from the model's static links.
  virtual void InitFromAdlModel(TBmxAdlModel* model, TBmxDbContext* context, const TBmxRltnIdxSet& slots) = 0;
  // Restricts one relation to one record.
  virtual void SetFixedRecord(uint16_t slot, int32_t recordNo) = 0;
  // Positions before the first row.
  virtual void Reset() = 0;
  // The next row; false at the end.
  virtual bool FindNext() = 0;
  // The plan's accessor of the slot, standing on the row's record.
  virtual TBmxAccessor* GetAccessor(uint16_t slot) = 0;
};

struct TBmxLanguageFactory {
  std::function<std::unique_ptr<TBmxVariables>(TBmxStack& stack, TBmxSorter& sorter)> CreateVariables;
  std::function<std::unique_ptr<TExternalCalls>()> CreateExternalCalls;
  std::function<std::unique_ptr<TBmxCoreCoder>(int16_t session)> CreateCoder;
  std::function<std::unique_ptr<TBmxCoreSolver>(int16_t session)> CreateSolver;
  // A variable of one value: name, kind, flags and type (1 to 6, 8, 254 or
  // a class type).
  std::function<std::unique_ptr<TBmxSingleVariable>(std::string_view name, int16_t kind, uint32_t flags,
                                                    int16_t type)>
      CreateSingleVariable;
  std::function<std::unique_ptr<TSqlParser>()> CreateSqlParser;
  std::function<std::unique_ptr<TBmxQueryExecutionPlan>(TBmxLocalSession* session)> CreateQueryExecutionPlan;
  // What the language does when a session opens its database (after the
  // session can be found by its number): makes the session's coder and
  // solver into its services, wires the symbol store to the solver, resets
  // the system variables and adds "Error"; and the reverse when the
  // database closes. Empty: the session has no language objects.
  std::function<void(TBmxServices& services)> OpenDatabase;
  std::function<void(TBmxServices& services)> CloseDatabase;
};

// Registered once by the language layer when it starts, before sessions are
// made; an empty factory takes it back.
void SetBmxLanguageFactory(TBmxLanguageFactory factory);
const TBmxLanguageFactory& GetBmxLanguageFactory();

// --- Relation slot sets and vectors --------------------------------------------

// At most 254 slot numbers, ended by the first negative entry (a full vector
// has no end mark).
using TBmxRltnIdxVector = std::array<int16_t, 254>;

TBmxRltnIdxSet MakeEmptyRltnIdxSet();
// Slots 1 to 254.
TBmxRltnIdxSet MakeAllRltnIdxSet();
TBmxRltnIdxSet MakeRltnIdxSetFromIdx(int32_t slot);
// Slots outside 0 to 255 leave the set as it is.
void IncludeRltnIdx(TBmxRltnIdxSet& set, int32_t slot);
TBmxRltnIdxSet IncludeRltnIdxFunc(const TBmxRltnIdxSet& set, int32_t slot);
void ExcludeRltnIdx(TBmxRltnIdxSet& set, int32_t slot);
void IncludeRltnIdxSet(TBmxRltnIdxSet& set, const TBmxRltnIdxSet& other);
void ExcludeRltnIdxSet(TBmxRltnIdxSet& set, const TBmxRltnIdxSet& other);
TBmxRltnIdxSet UnionRltnIdxSet(const TBmxRltnIdxSet& a, const TBmxRltnIdxSet& b);
// Slots 1 to 254 that are not in the set.
TBmxRltnIdxSet RltnIdxSetComplement(const TBmxRltnIdxSet& set);
bool IsEmptyRltnIdxSet(const TBmxRltnIdxSet& set);
// False for a slot outside 0 to 255.
bool InSetRltnIdx(const TBmxRltnIdxSet& set, int32_t slot);
bool SubSetRltnIdx(const TBmxRltnIdxSet& a, const TBmxRltnIdxSet& b);
// The only member among slots 1 to 254, else 0.
int16_t GetRltnIdxFromRltnIdxSet(const TBmxRltnIdxSet& set);
// The members 1 to 254 in ascending order, then -1 when fewer than 254.
void MakeRltnIdxVectorFromSet(const TBmxRltnIdxSet& set, TBmxRltnIdxVector& vector);
// 0-based position of the slot before the end mark, or -1.
int16_t InRltnIdxVector(const TBmxRltnIdxVector& vector, int32_t slot);
// The first of the 254 entries that is in the set, or 0.
int16_t FindFirstRltnIdx(const TBmxRltnIdxVector& vector, const TBmxRltnIdxSet& set);
void ClearIndexVector(TIndexVector& vector);
void ClearIndexVector(TLongIndexVector& vector);
// Clears the destination, then copies the source's 10 items.
void AssignIndexVector(TLongIndexVector& destination, const TIndexVector& source);
// An index vector as stored: 5 bytes per item (column and byte count
// little-endian, key type). An expression index keeps its text in these
// bytes from offset 10 on (a length byte and the 8-bit characters), over
// the items 2 and up; these functions read and write that view.
uint8_t GetIndexVectorByte(std::span<const TIndexVectorItem> vector, std::size_t offset);
void SetIndexVectorByte(std::span<TIndexVectorItem> vector, std::size_t offset, uint8_t value);
void IndexVectorToBytes(std::span<const TIndexVectorItem> vector, uint8_t* bytes);
void IndexVectorFromBytes(const uint8_t* bytes, std::span<TIndexVectorItem> vector);
// The expression text of an expression vector; a length that runs past
// the vector is cut at its end.
std::string GetIndexVectorText(std::span<const TIndexVectorItem> vector);
// Cut to 255 characters and to what the vector holds.
void SetIndexVectorText(std::span<TIndexVectorItem> vector, std::string_view text);

// --- The services ---------------------------------------------------------------

namespace bmxservices {
enum TBmxDatabaseType : uint8_t { dbtDbDirectory, dbtSingleFile };
}

// Errors the services answer themselves.
inline constexpr int16_t BmxErrWriteFile = 3;
inline constexpr int16_t BmxErrLangDriverNotFound = 138;
inline constexpr int16_t BmxErrLangDriverMismatch = 147;
inline constexpr int16_t BmxErrLangDriverNotSupported = 159;
// SetLastError's "no new error".
inline constexpr int16_t BmxNoNewError = 9999;

// The file name of a language-driver library: this prefix and the driver's
// name.
inline constexpr std::string_view LangDriverPrefix = "BmxLDr60.";
// A driver name comes from table headers, so it must be a plain name of at
// most this length (see IsValidLangDriverName).
inline constexpr std::size_t MaxLangDriverNameLength = 64;
// The lowest driver version accepted.
inline constexpr int32_t MinLangDriverVersion = 600;

// Whether `name` may name a language driver: 1 to MaxLangDriverNameLength
// letters, digits, "_", "-" or "." - no path separator, no drive, nothing
// that could lead the loader out of the driver directory.
bool IsValidLangDriverName(std::string_view name);

class TBmxServices {
public:
  using TFindRltnIdxProc = int16_t (*)(void* context, std::string_view name);
  using TCalcRltnHdlProc = int16_t (*)(void* context, int16_t slot);
  // (session, table name, buffer of 256 wide characters) -> 0 when a
  // password was written into the buffer.
  using TPasswordProc = int16_t (*)(int16_t session, const char* tableName, char16_t* password);

  // Driver entry points, as called.
  using TGetVersionProc = int32_t();
  using TCompareStrLProc = int32_t(const char* s1, const char* s2, int32_t len1, int32_t len2,
                                   uint8_t options);
  using TCompareStrWProc = int32_t(const char16_t* s1, const char16_t* s2, int32_t len1, int32_t len2,
                                   uint8_t options);

  explicit TBmxServices(int16_t sessionNumber);
  // Closes the log, then frees solver, coder, external calls, symbol store,
  // sorter and value stack, in this order.
  ~TBmxServices();
  TBmxServices(const TBmxServices&) = delete;
  TBmxServices& operator=(const TBmxServices&) = delete;

  int16_t GetSessionNumber() const { return SessionNumber; }

  // Settings, set through the engine interface's session settings.
  bool ExactColumnNames = false;
  bool CaretSwap = false;
  char DecimalSeparator = ',';
  uint32_t ConnectionId = 0;
  std::string ConnectionName;
  std::string NetworkText1, NetworkText2;
  bool ReadRecords = true;
  bool ColumnNameFallback = false;
  // How long, in milliseconds, an edit waits for a record another session
  // has locked and a table lock waits for another session's table lock; 0
  // tries once, and a negative wait counts as 0. Not given, a record lock
  // is tried once and a table lock waited for
  // TBmxLockFile::DefaultTableLockWait.
  std::optional<int32_t> RecordLockWait;
  uint32_t BlobBlockSize = 512;
  uint32_t IndexPageSize = 4096;
  TStrCmpOptions CmpOptions = scoCaseSensitive;
  // Whether texts kept with the tables (calculated columns, defaults,
  // checks, stored filters) may act outside the record they compute: files,
  // programs, libraries, the environment, CGI output and other tables. A
  // program that opens databases from elsewhere clears it.
  bool TrustedDatabase = true;
  // Directories outside the database's own whose text files a full-text
  // column text "#name" may name (none by default).
  std::vector<std::string> FullTextFileDirectories;
  // Set by the language's Halt word while a program executes, so that the
  // running program stops.
  bool Halted = false;
  // Set to end every running job of the session at once, without a report.
  bool StopRequest = false;
  TPasswordProc PasswordCallback = nullptr;

  // Empty takes the user's private temporary directory (mode 0700); a
  // trailing delimiter is added. Log files and temporary tables go there.
  void SetPrivateDir(std::string_view directory);
  const std::string& GetPrivateDir() const { return PrivateDir; }

  void SetDatabaseType(bmxservices::TBmxDatabaseType type) { DatabaseType = type; }
  bmxservices::TBmxDatabaseType GetDatabaseType() const { return DatabaseType; }
  // Not owned: the local session fills and clears them.
  void SetDataFileSystem(TMrvFileSystem* fs) { DataFileSystem = fs; }
  void SetLockFileSystem(TMrvFileSystem* fs) { LockFileSystem = fs; }
  void SetOSFileSystem(TMrvFileSystem* fs) { OSFileSystem = fs; }
  TMrvFileSystem* GetDataFileSystem() const { return DataFileSystem; }
  TMrvFileSystem* GetLockFileSystem() const { return LockFileSystem; }
  TMrvFileSystem* GetOSFileSystem() const { return OSFileSystem; }
  // Files with a directory of their own live on the operating system, files
  // named without one in the database.
  TMrvFileSystem* DetermineFileSystem(std::string_view directory) const;
  void SetIsolationLevel(TBmxIsolationLevel level) { IsolationLevel = level; }
  TBmxIsolationLevel GetIsolationLevel() const { return IsolationLevel; }

  void SetRltnCallbacks(TFindRltnIdxProc find, void* findContext, TCalcRltnHdlProc calc, void* calcContext);
  // 0 when no callback is set.
  int16_t FindRltnIdx(std::string_view name) const;
  int16_t CalcRltnHdl(int16_t slot) const;

  // Texts of n characters 127, which sort after every other text.
  static std::string MaximumStringL(int32_t n);
  static std::u16string MaximumStringU(int32_t n);

  // Language objects.
  TBmxStack& GetStack() { return *Stack; }
  TBmxSorter& GetSorter() { return *Sorter; }
  TBmxVariables* GetVariables() const { return Variables.get(); }
  TExternalCalls* GetExternalCalls() const { return ExternalCalls.get(); }
  TBmxCoreCoder* GetCoder() const { return Coder.get(); }
  TBmxCoreSolver* GetSolver() const { return Solver.get(); }
  // Made by the local session when it opens a database.
  void SetCoder(std::unique_ptr<TBmxCoreCoder> coder) { Coder = std::move(coder); }
  void SetSolver(std::unique_ptr<TBmxCoreSolver> solver) { Solver = std::move(solver); }
  // Frees solver and coder when the database closes.
  void CloseServices();

  // --- Language driver ---
  void SetLangDriverDir(std::string_view directory) { LangDriverDir.assign(directory); }
  const std::string& GetLangDriverDir() const { return LangDriverDir; }
  // "*" for the built-in collation, empty once a table without driver took
  // the session, else the loaded driver's name.
  const std::string& GetLangDriverName() const { return LangDriverName; }
  bool IsLangDriverLoaded() const { return DriverLibrary.IsLoaded(); }
  // Whether texts compare through a loaded driver's routine.
  bool HasDriverCollation() const { return CompareStrL != nullptr; }
  // 0, or -147 (the session already uses another driver), -138 (not a valid
  // name, not loadable, an entry missing, or a version below 600) or -159
  // (the driver's comparisons fail). On 0 the driver is kept.
  int16_t LoadLangDriver(std::string_view name);
  // The same check; a library loaded for it is unloaded again.
  int16_t TestLangDriver(std::string_view name);
  void ResetLangDriver();

  // Collating comparisons: the driver's when one is loaded (with only the
  // case and partial options passed on), else the built-in collation.
  int32_t StrCompare(std::string_view s1, std::string_view s2, TStrCmpOptions options) const;
  int32_t StrCompareL(const char* s1, int32_t len1, const char* s2, int32_t len2, TStrCmpOptions options) const;
  int32_t StrCompareU(const char16_t* s1, int32_t len1, const char16_t* s2, int32_t len2,
                      TStrCmpOptions options) const;
  int32_t StrCompareW(std::u16string_view s1, std::u16string_view s2, TStrCmpOptions options) const;

  // --- Last error ---
  // Records error `number` with its detail and logs it (level 2) unless it
  // is 19. 9999 changes nothing. A number outside the message table is
  // recorded as error 52 ("Unknown error") naming the number.
  void SetLastError(int16_t number, std::string_view detail);
  // The same with the text the error was found in and the position; the
  // first error with a position stays unless `force` is set.
  void SetLastErrorPos(int16_t number, std::string_view detail, uint16_t position, std::string_view text,
                       bool force);
  // The same for a name longer than its place holds: the message states
  // `maxLength` as the longest the name may be. Setting that error with
  // that name again (as a caller does that keeps the first error past its
  // clean-up) keeps the length, until the last error is cleared.
  void SetLastErrorWithMaxLength(int16_t number, std::string_view detail, std::size_t maxLength);
  void ClearLastError();
  // The formatted message, or empty.
  std::string GetLastErrorMsg() const;
  uint8_t GetErrorState() const { return ErrorState; }
  // Negated: -37 for error 37; 0 when none.
  int16_t GetLastErrorNumber() const { return LastErrorNumber; }
  const std::string& GetLastErrorDetail() const { return LastErrorDetail; }
  const std::string& GetLastErrorText() const { return LastErrorText; }
  uint16_t GetLastErrorPosition() const { return LastErrorPosition; }

  // --- Session log ---
  // 0 switches the log off, 1 to 4 on (larger values count as 4). Switching
  // it on moves the five generations "BmxLog<id>_<nn>.txt" of the private
  // directory one up (the fifth is deleted) and starts generation 1 anew
  // (mode 0600; a link at its name is neither followed nor written through);
  // -3 with last error 3 when that cannot be made, also when no private
  // directory is set.
  int16_t SetLogLevel(int16_t level);
  int16_t GetLogLevel() const { return LogLevel; }
  // Writes a line when the log is on and its level is not above the log's.
  // A failing write raises EInOutError.
  void LogMessage(int16_t level, std::u16string_view source, std::u16string_view message);
  // The file of a generation (1 to 5) in the private directory.
  std::string LogFileName(int32_t generation) const;

private:
  int16_t CheckLangDriver(std::string_view name, bool keep);
  void SetSolverErrorDetail(std::string_view name);
  void WriteLogLine(int16_t level, std::string_view source, std::string_view message);
  void CloseLogFile();

  int16_t SessionNumber;
  std::string PrivateDir;
  TBmxIsolationLevel IsolationLevel = tilNone;
  std::unique_ptr<TBmxStack> Stack;
  std::unique_ptr<TBmxSorter> Sorter;
  std::unique_ptr<TBmxVariables> Variables;
  std::unique_ptr<TBmxCoreCoder> Coder;
  std::unique_ptr<TBmxCoreSolver> Solver;
  std::unique_ptr<TExternalCalls> ExternalCalls;
  bmxservices::TBmxDatabaseType DatabaseType = bmxservices::dbtDbDirectory;
  TMrvFileSystem* DataFileSystem = nullptr;
  TMrvFileSystem* LockFileSystem = nullptr;
  TMrvFileSystem* OSFileSystem = nullptr;

  std::string LangDriverDir;
  std::string LangDriverName = "*";
  platform::DynamicLibrary DriverLibrary;
  TGetVersionProc* GetVersion = nullptr;
  TCompareStrLProc* CompareStrL = nullptr;
  TCompareStrWProc* CompareStrW = nullptr;

  uint8_t ErrorState = 0;
  int16_t LastErrorNumber = 0;
  std::string LastErrorDetail;
  std::string LastErrorText;
  uint16_t LastErrorPosition = 0;
  // The longest length of the name refused last for its length (0: none).
  int16_t MaxLengthNumber = 0;
  std::string MaxLengthDetail;
  std::size_t MaxLength = 0;

  int LogFd = -1;
  int16_t LogLevel = 0;

  TFindRltnIdxProc FindRltnIdxCallback = nullptr;
  void* FindRltnIdxContext = nullptr;
  TCalcRltnHdlProc CalcRltnHdlCallback = nullptr;
  void* CalcRltnHdlContext = nullptr;
};

}  // namespace brenmox
