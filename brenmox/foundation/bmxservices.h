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
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/dynlib.h"

namespace brenmox {

class TBmxStack;
class TBmxSorter;
class TMrvFileSystem;

// --- What the session needs of the expression language ------------------------

// The session's symbol store (script and system variables).
class TBmxVariables {
public:
  virtual ~TBmxVariables() = default;
};

// The list of declared external library procedures.
class TExternalCalls {
public:
  virtual ~TExternalCalls() = default;
  // The directory in which external libraries are looked up.
  virtual void SetHomeDirectory(std::string_view path) = 0;
};

// The session's expression compiler.
class TBmxCoreCoder {
public:
  virtual ~TBmxCoreCoder() = default;
};

// The session's expression interpreter.
class TBmxCoreSolver {
public:
  virtual ~TBmxCoreSolver() = default;
  // The detail put into the message of the next error the solver raises.
  virtual void SetErrorDetail(std::u16string_view detail) = 0;
  // Records an engine error for the language's own error handling.
  virtual void SetSysError(int16_t number, std::string_view text) = 0;
};

struct TBmxLanguageFactory {
  std::function<std::unique_ptr<TBmxVariables>(TBmxStack& stack, TBmxSorter& sorter)> CreateVariables;
  std::function<std::unique_ptr<TExternalCalls>()> CreateExternalCalls;
  std::function<std::unique_ptr<TBmxCoreCoder>(int16_t session)> CreateCoder;
  std::function<std::unique_ptr<TBmxCoreSolver>(int16_t session)> CreateSolver;
};

// Registered once by the language layer when it starts, before sessions are
// made; an empty factory takes it back.
void SetBmxLanguageFactory(TBmxLanguageFactory factory);
const TBmxLanguageFactory& GetBmxLanguageFactory();

// --- Relation slot sets and vectors --------------------------------------------

// At most 254 slot numbers, ended by the first negative entry (a full vector
// has no end mark).
using TBmxRltnIdxVector = std::array<int16_t, 254>;
// The long form of an index vector.
using TLongIndexVector = std::array<TIndexVectorItem, 256>;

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
  int32_t RecordLockWait = 0;
  uint32_t BlobBlockSize = 512;
  uint32_t IndexPageSize = 4096;
  TStrCmpOptions CmpOptions = scoCaseSensitive;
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

  int LogFd = -1;
  int16_t LogLevel = 0;

  TFindRltnIdxProc FindRltnIdxCallback = nullptr;
  void* FindRltnIdxContext = nullptr;
  TCalcRltnHdlProc CalcRltnHdlCallback = nullptr;
  void* CalcRltnHdlContext = nullptr;
};

}  // namespace brenmox
