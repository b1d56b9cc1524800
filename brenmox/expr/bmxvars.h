#pragma once
// The symbol store of a session: the numbered variables of the expression
// language and the procedural language, their procedures ("jobs") and
// compiled units, the ordered list of units a name can reach, and the
// marks that delimit scopes (procedure frames while compiling and while
// running, parameter lists, nested program runs).
//
// Variable numbers are 16-bit: 1 to 8192 name user variables, 8193 to 8704
// the system variables (8192 + their index), and a number with bit 15 set
// is relative to the current procedure frame (its low 15 bits plus the
// frame base). A number marked "any" below may be of either form; "slot"
// is a slot number as it is. Every number is checked against the tables:
// one that names no variable, procedure or unit yields the empty answer
// (nothing, 0, false) and is never used to reach outside a table.
//
// Scope operations save onto the session's byte stack (what owns memory is
// parked in the store and only its token goes onto the stack); every mark
// or begin must be matched by its release or end, in reverse order.
//
// Results of 16-bit status type are 0 or a number of the engine's message
// table, positive or negated as noted. The store belongs to its session's
// thread and takes no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/expr/bmxvariable.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/bmxtext.h"

namespace brenmox::bmxvars {

inline constexpr uint16_t MaxUserVariables = 8192;
inline constexpr uint16_t MaxSystemVariables = 512;
inline constexpr uint16_t FirstSystemVariable = 8193;
inline constexpr uint16_t MaxVariableSlot = MaxUserVariables + MaxSystemVariables;  // 8704
inline constexpr uint16_t MaxProcedures = 5000;
inline constexpr int16_t MaxUnits = 500;
// "No frame base" and "no parameter mark".
inline constexpr uint16_t NoMark = 0xFFFF;
inline constexpr uint16_t FrameRelative = 0x8000;

// Engine messages the store answers with.
inline constexpr int16_t vseSyntax = 25, vseTypeMismatch = 44, vseTooManyVariables = 53,
                         vseExpressionExpected = 56, vseDuplicateIdentifier = 71, vseOutOfRange = 81,
                         vseNotEnoughMemory = 99;

// Status of the stored-form operations (beyond 0 for success).
inline constexpr int16_t ssBeyondLimits = 1;  // a count or unit number beyond what the tables or format hold
inline constexpr int16_t ssCutShort = 2;      // the RAM file ended (or is full)
inline constexpr int16_t ssDamaged = 3;       // content that is no valid symbol

// Description classes (GetVarClass numbering).
inline constexpr int16_t vcSingle = 1, vcArray = 2, vcStatistic = 3, vcDefinition = 4;

// One parameter or local variable of a procedure, or a module-level
// variable of a unit.
struct TBmxLocalVarDef {
  std::string Name;
  int16_t DataType = 0;
  int16_t Class = vcSingle;
  uint8_t Flags = 0;  // bit 0: passed by reference
  TBmxRltnIdxSet Relations;
  // The variables made for this description, one per active call.
  std::vector<uint16_t> Instances;
  TBmxArrayDef ArrayDef;  // class 2 only
};
using TBmxLocalVarDefs = std::vector<TBmxLocalVarDef>;

// The procedural language's report state of a unit, kept and stored for
// it. Bytes 0 to 23 are plain data; bytes 24 to 47 hold a value.
struct TBmxReportBlock {
  std::array<uint8_t, 24> Head{};
  TBmxVariant Value;
};
using TBmxSectionEntries = std::array<int32_t, 9>;
struct TBmxReportParameters {
  std::array<uint8_t, 540> Bytes{};
};

enum TStateType : uint8_t { _Z, S_Report, S_Prolog, S_Kopf, S_Fuss, S_Gruppe, S_GFooter, S_Data, S_Epilog };
enum TBmxEasyUnitType : uint8_t { utModule, utClass, utJob };
enum TBmxEasyUnitStatus : uint8_t { usRegistered, usCompiling, usCompiled };

struct TBmxEasyUnit {
  std::string Name;  // an empty name marks a cleared record
  std::string Path;
  std::string Text1, Text2;
  TBmxEasyUnitType Kind = utModule;
  TBmxReportBlock ReportBlock;
  TBmxSectionEntries Sections{};
  TBmxReportParameters ReportParameters;
  TBmxLocalVarDefs Descriptions;
  TBmxEasyUnitStatus Status = usRegistered;
};

class TBmxEasyProc {
public:
  bool GetStrictTypes() const { return (Flags & 1) != 0; }
  void SetStrictTypes(bool strict) { Flags = uint16_t(strict ? Flags | 1 : Flags & ~1); }

  uint16_t Flags = 0;
  std::string Name;
  uint16_t Unit = 0;
  int32_t CodePosition = 0;
  uint16_t ParamCount = 0;
  int16_t ResultType = 0;  // 0: no result
  TBmxLocalVarDefs Descriptions;  // parameters first, then locals
};

// How a definition variable is evaluated: its code, a mode byte, the value
// to fill and a side result (preset 0); answers a status. The local session
// installs the solver's evaluation.
using TBmxEvaluateProc = int16_t (*)(void* context, std::string_view code, uint8_t mode, TBmxVariant& value,
                                     int16_t& side);
// Told the object handle of a script-object variable that is deleted.
using TBmxReleaseProc = void (*)(void* context, uint16_t handle);

class TBmxVariables : public brenmox::TBmxVariables {
public:
  // Keeps the stack and the sorter (not owned). Variable 1 is "T-Eingabe".
  TBmxVariables(TBmxStack& stack, TBmxSorter& sorter);
  ~TBmxVariables() override;
  TBmxVariables(const TBmxVariables&) = delete;
  TBmxVariables& operator=(const TBmxVariables&) = delete;

  void SetEvaluation(TBmxEvaluateProc proc, void* context) {
    Evaluate = proc;
    EvaluateContext = context;
  }
  void SetReleaseHook(TBmxReleaseProc proc, void* context) {
    Release = proc;
    ReleaseContext = context;
  }

  // --- Reset and system variables ---
  // Deletes user variables and procedures, the access list and every mark;
  // the unit table stays.
  void Reset() override;
  // System variables 1 to 9: Fehler, today, now, Line, Page, BMX-Path,
  // ToMargin, SysBrowser, DefInput.
  void ResetSysVars() override;
  // The new system index, 0 when all 512 are in use or the variable is not
  // one of this store's single variables.
  int16_t AddSysVariable(std::unique_ptr<brenmox::TBmxSingleVariable> variable) override;
  void DelSysVars() override;
  // The system variable of that index (from 1), or nullptr.
  TBmxSingleVariable* GetSysVariable(int16_t index) override;
  const TBmxSingleVariable* GetSysVariable(int16_t index) const;
  uint16_t GetSysVariableNo(uint16_t index) const { return uint16_t(index + MaxUserVariables); }
  int16_t GetSysVar(uint8_t index) const;
  void SetSysVar(uint8_t index, int32_t value);
  void SetSysLine(uint16_t line) { SetSysVar(4, line); }
  uint16_t SysVarNr(std::string_view name) const;
  uint16_t GetSysCount() const { return SysCount; }

  // --- Declaring and deleting ---
  // Takes the variable; answers its number or -53 (the variable is freed).
  int32_t AddVariable(std::unique_ptr<TBmxVariable> variable);
  int32_t NewVariable(std::string_view name, bool byReference, int16_t dataType);
  int32_t NewArrayVariable(std::string_view name, bool byReference, const TBmxArrayDef& def, int16_t dataType);
  // Kinds 1 to 6 only, else -44.
  int32_t NewConstant(std::string_view name, const TBmxVariant& value);
  int32_t NewDefVariable(std::string_view name, const TBmxRltnIdxSet& relations);
  int32_t NewStatisticFunction(std::string_view name, const TBmxRltnIdxSet& relations, int16_t dataType);
  // The slot number, or 0 when the number names no slot (the variable is
  // then freed).
  uint16_t ReplaceVariable(std::unique_ptr<TBmxVariable> variable, uint16_t number);
  void DeleteVariable(uint16_t number);
  void DelVar(uint16_t slot);
  void DelVars();
  void ClearVars();

  // --- Finding ---
  uint16_t FindVariable(std::string_view name) const;
  uint16_t VarNr(std::string_view name) const { return FindVariable(name); }
  TBmxVariable* FindVarByName(std::string_view name) const;
  uint16_t AbsVarNr(std::string_view name) const;
  bool FindName(uint16_t procedure, std::string_view name);
  void SplitName(std::string_view text, uint16_t& unit, std::string& name) const;
  uint16_t FindUnit(std::string_view name) const;
  uint16_t JobNr(std::string_view name) const;
  uint16_t FindMethodImpl(std::string_view fileName, std::string_view methodName) const;
  bool IsValidVarNo(uint16_t number) const;
  uint16_t NormVarNr(uint16_t number) const;
  uint16_t CalcVarNo(uint16_t slot) const;

  // --- Reading and writing variables ---
  TBmxVariable* GetVariable(uint16_t number) const;
  TBmxVariable* VarGetVariable(uint16_t slot) const;
  int16_t GetVarType(uint16_t slot) const;
  std::string VarName(uint16_t number, int16_t& dataType) const;
  bool IsVarConstant(uint16_t number) const;
  bool VarIsArray(uint16_t number) const;
  bool VarIsDef(uint16_t number) const;
  bool VarIsStat(uint16_t number) const;
  TBmxRltnIdxSet VarGetFiles(uint16_t number) const;
  // A definition: its code through the evaluation (25 without one); a
  // single variable: its value, 0; anything else: 25.
  int16_t GetVarAsVariant(uint16_t number, uint8_t mode, TBmxVariant& value, int16_t& side);
  int16_t GetVar(uint16_t number, uint8_t mode, int16_t& type, TBmxNativeVariant& native);
  // The forms the table layers call (key building reads variables with
  // them): evaluated as in mode 3, `kind` receiving the value's kind.
  int16_t GetVarAsVariant(int16_t number, int16_t& kind, TBmxVariant& value) override;
  int16_t GetVar(int16_t number, int16_t& type, TBmxNativeVariant& native) override;
  // 0; -56 for no single variable; -44 when the variable refuses the value.
  int16_t SetValueAsVariant(uint16_t number, const TBmxVariant& value);
  void SetDefTokens(uint16_t number, std::string_view code);
  // Between a mark list and a single variable of kind 9 or an array of kind
  // 1, 2 or 10; any other variable raises EBmxVariableError.
  void GetVarMarkList(uint16_t slot, TMarkList& marks) const;
  void SetVarMarkList(uint16_t slot, const TMarkList& marks);
  uint16_t GetMaxVarNo() const { return Highest; }
  uint16_t VarGetCountVariables() const { return Highest; }
  uint16_t GetCountVisibleVars() const;

  // --- Arrays (a number that names no array raises EInvalidCast) ---
  int32_t GetArrayDim(uint8_t dimension, uint16_t number) const;
  int32_t VarGetArrayDim(uint16_t number) const;
  int64_t GetArrayItemCount(uint16_t number) const;
  uint8_t* GetArrayMemory(uint16_t number);
  int32_t GetArraySize(uint16_t number) const;
  int32_t GetVarBuffer(uint16_t slot, uint8_t* buffer, int32_t length);
  int32_t SetVarBuffer(uint16_t slot, const uint8_t* bytes, int32_t length);
  int32_t RedimArrayVar(uint16_t number, const std::array<int32_t, MaxArrayDimensions>& bounds);
  int32_t ClrArray(uint16_t slot);
  int32_t SortArrayVar(bool sort, uint16_t slot, int16_t lastIndex);
  int32_t InArray(int64_t value, uint16_t slot) const;
  int32_t InArray(double value, uint16_t slot) const;
  int32_t InArray(std::u16string_view value, uint16_t slot) const;
  std::optional<TTextList> GetStringArrayAsTextList(uint16_t number) const;

  // --- Procedures ---
  TBmxEasyProc* CreateProcedure(std::string_view name, int16_t& error);
  uint16_t nProcs() const { return ProcCount; }
  uint16_t GetProcedureCount() const { return ProcCount; }
  TBmxEasyProc* GetProcedure(uint16_t number) const;
  std::string ProcName(uint16_t number) const;
  std::string JobName(uint16_t number) const { return ProcName(number); }
  int16_t JobType(uint16_t number) const;
  std::string GetProcParams(uint16_t number) const;
  void AppendLokalParameter(uint16_t procedure, std::string_view name, const TBmxArrayDef& def,
                            const TBmxRltnIdxSet& relations, uint8_t flags, int16_t varClass, int16_t dataType);
  static void AppendVariableDescription(TBmxLocalVarDefs& list, std::string_view name, const TBmxArrayDef& def,
                                        const TBmxRltnIdxSet& relations, uint8_t flags, int16_t varClass,
                                        int16_t dataType);
  static void ClearParamList(TBmxLocalVarDefs& list) { list.clear(); }
  int32_t InitVars(TBmxLocalVarDefs& list, bool instances);
  static void ExitVars(TBmxLocalVarDefs& list);
  uint16_t KonvertVarNr(uint16_t procedure, std::string_view name, uint16_t number);
  void DelJobs();

  // --- Units and accessibility ---
  uint16_t AddUnit(std::string_view name, std::string_view path, int16_t& error, TBmxEasyUnitType kind,
                   std::string_view text1, std::string_view text2);
  TBmxEasyUnit* GetUnit(uint16_t number);
  const TBmxEasyUnit* GetUnit(uint16_t number) const;
  TBmxEasyUnit* GetCurrentUnit() { return GetUnit(CurrentUnit); }
  int16_t GetUnitCount() const { return UnitCount; }
  void BeginCompileUnit(uint16_t unit);
  void EndCompileUnit(const TBmxReportBlock& block, const TBmxSectionEntries& sections,
                      const TBmxReportParameters& parameters);
  void PushCurrentModule();
  void PopCurrentModule();
  void ClearUnits();
  // Takes a unit out of the table and of the accessible list: the last
  // unit frees its place for the next AddUnit, any other is cleared (its
  // number stays taken, so numbers kept elsewhere name nothing).
  void RemoveUnit(uint16_t unit);
  void AddAccessibleUnit(uint16_t unit) { Accessible.push_back(unit); }
  void MakeUnitAccessible(uint16_t unit);
  bool IsUnitAccessible(uint16_t unit) const;
  void ResetAccessibleUnits() { Accessible.clear(); }
  void ResetAccessibleUnits(std::vector<uint16_t>& saved);
  void RestoreAccessibleUnits(std::vector<uint16_t>& saved);
  const std::vector<uint16_t>& GetAccessibleUnits() const { return Accessible; }

  // --- Scopes ---
  void BeginCompileProc();
  uint16_t EndCompileProc();
  uint16_t BeginParamList(uint16_t unit);
  uint16_t BeginProcCall();
  void EndProcCall(uint16_t unit, uint16_t parameterMark, uint16_t frameBase);
  void MarkVars() override;
  void ReleaseVars() override;
  void MarkJobs();
  void ReleaseJobs();
  void BeginLocalExec();
  void EndLocalExec();

  // --- Stored form (docs/formats/brenmox-symbol-sections.md) ---
  int16_t VarWriteUnits(TBmxRamFile& file) const;
  int16_t VarReadUnits(TBmxRamFile& file);
  int16_t VarWriteVariables(TBmxRamFile& file) const;
  int16_t VarReadVariables(TBmxRamFile& file);
  int16_t VarWriteProcedures(TBmxRamFile& file) const;
  int16_t VarReadProcedures(TBmxRamFile& file);
  static int16_t VarWriteLocalVarDefs(TBmxRamFile& file, const TBmxLocalVarDefs& list);
  static int16_t VarReadLocalVarDefs(TBmxRamFile& file, TBmxLocalVarDefs& list);

  // --- State the compiler and the solver read and set directly ---
  uint16_t ParamMark = NoMark;
  uint16_t CurrentUnit = 0;
  bool CurrentUnitOnly = false;
  int16_t SumsNesting = 0;
  uint16_t GetFrameBase() const { return FrameBase; }

private:
  struct TSavedVars;
  struct TSavedJobs;

  TBmxArrayVariable* ArrayOf(uint16_t number) const;
  uint16_t Top() const;
  template <class Match>
  uint16_t ScopedLookup(std::string_view name, Match match) const;
  void PushMarks(std::initializer_list<uint16_t> values);
  void PopMarks(std::initializer_list<uint16_t*> values);

  TBmxStack& Stack;
  TBmxSorter& Sorter;
  TBmxEvaluateProc Evaluate = nullptr;
  void* EvaluateContext = nullptr;
  TBmxReleaseProc Release = nullptr;
  void* ReleaseContext = nullptr;

  std::vector<TBmxEasyUnit> Units;  // units 1 to 500 at [0] to [499]
  int16_t UnitCount = 0;
  std::vector<uint16_t> Accessible;
  uint16_t ProcCount = 0;
  std::vector<std::unique_ptr<TBmxEasyProc>> Procs;      // slots 0 to 5000; 0 unused
  std::vector<std::unique_ptr<TBmxVariable>> Variables;  // slots 0 to 8704; 0 unused
  uint16_t Highest = 1;
  uint16_t SysCount = 0;
  uint16_t FrameBase = NoMark;
  int32_t SavedFrameBase = -1;
  std::vector<std::unique_ptr<TSavedVars>> SavedVars;
  std::vector<std::unique_ptr<TSavedJobs>> SavedJobs;
};

// A short text whose first character is the sub-code of Sum to ZCount (4
// to 12).
bool StatFun(std::string_view text);
inline bool TestFlags(uint8_t flags, uint8_t mask) { return (flags & mask) != 0; }

// Makes the store of every new session's services from now on.
void RegisterBmxVariablesFactory();

}  // namespace brenmox::bmxvars
