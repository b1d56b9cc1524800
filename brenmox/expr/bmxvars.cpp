/*
 * Holds the variables, procedures and units of one symbol store and hands them out by number. User
 * variables fill the slots from 1 up and system variables sit behind MaxUserVariables. FrameBase
 * and ParamMark divide the user slots into globals, a procedure's own variables and parameters
 * still being collected. Names resolve through the Accessible units, and a variable above
 * FrameBase is numbered relative to it, so compiled code works at whatever depth it runs. Calls,
 * compilations and local executions save their state on the shared byte stack or with the caller
 * and must be closed in the reverse order of their opening.
 */
#include "brenmox/expr/bmxvars.h"

#include <utility>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxvars {

// User variables parked by MarkVars. Slots is indexed by slot number, so index 0 stays unused and
// ReleaseVars can put each variable back under the number it had.
struct TBmxVariables::TSavedVars {
  std::vector<std::unique_ptr<TBmxVariable>> Slots;
  uint16_t Highest = 0, FrameBase = NoMark, ParamMark = NoMark;
};

// Procedures and units parked by MarkJobs. Procs is indexed by procedure number from 1, while
// Units runs from 0 like the store's own table, where unit u sits at index u - 1.
struct TBmxVariables::TSavedJobs {
  std::vector<std::unique_ptr<TBmxEasyProc>> Procs;
  uint16_t ProcCount = 0;
  std::vector<TBmxEasyUnit> Units;
  int16_t UnitCount = 0;
};

namespace {

// What MarkVars and MarkJobs put on the byte stack: the store keeps the
// parked objects, the stack only this token.
struct TSaveToken {
  // Tells a variable scope from a job scope, so a ReleaseVars that meets the token of MarkJobs
  // raises an error and does not restore the wrong table.
  uint32_t Magic;
  // Position in SavedVars or SavedJobs, which is the nesting depth at the time of the push; the
  // release expects it to be the last one there.
  uint32_t Index;
};
constexpr uint32_t kVarsMagic = 0x53524156;  // "VARS"
constexpr uint32_t kJobsMagic = 0x53424F4A;  // "JOBS"

void PushToken(TBmxStack& stack, uint32_t magic, size_t index) {
  const TSaveToken token{magic, uint32_t(index)};
  stack.Push(&token, sizeof token);
}

// Raises before the caller has changed anything in the store. The size is compared first because
// blocks of other lengths share this stack, and a block of another size must not be read into the
// token.
void PopToken(TBmxStack& stack, uint32_t magic, size_t expected) {
  TSaveToken token{};
  if (stack.StackGetTopSize() != sizeof token) throw EBmxStackError("Symbol store scopes do not pair up");
  stack.Pop(&token, sizeof token);
  if (token.Magic != magic || token.Index != expected) throw EBmxStackError("Symbol store scopes do not pair up");
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Caps(a[i]) != Caps(b[i])) return false;
  return true;
}

// A dot counts only when no path delimiter follows it: "dir.x/name" has no extension, "dir/name.x"
// has one.
bool HasExtension(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos && name.find_first_of("\\/", dot) == std::string_view::npos;
}

// Cuts at the last dot only when it belongs to the file name, then appends the extension, dot
// included. "order.frm" with ".mod" gives "order.mod"; "a.b/c" keeps its directory and gives
// "a.b/c.mod".
std::string ChangeExtension(std::string_view name, std::string_view extension) {
  std::string s(name);
  const size_t slash = s.find_last_of("\\/");
  const size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
  return s + std::string(extension);
}

// Cuts to 255 characters; a longer name is shortened without an error.
std::string ShortName(std::string_view name) { return std::string(name.substr(0, 255)); }

// The directory of the running program, with its delimiter.
const std::string& ProgramDirectory() {
  // Worked out on the first call and kept for the life of the process. It stays empty when the
  // link cannot be read.
  static const std::string dir = [] {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate the text, so its length has to come from n.
    std::string p(path, size_t(n));
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  }();
  return dir;
}

// The element types whose arrays can stand for a mark list.
bool IsArrayClassType(int16_t type) { return type == bvkInteger || type == bvkReal || type == vtBitArray; }

}  // namespace

// --- Creation and reset ----------------------------------------------------------

TBmxVariables::TBmxVariables(TBmxStack& stack, TBmxSorter& sorter)
    : Stack(stack), Sorter(sorter), Units(size_t(MaxUnits)), Procs(size_t(MaxProcedures) + 1),
      Variables(size_t(MaxVariableSlot) + 1) {
  // The tables hold one entry more than their highest number, so variable and procedure numbers
  // index them directly and entry 0 stays unused. Slot 1 starts out with this string variable.
  Variables[1] = std::make_unique<TBmxSingleVariable>("T-Eingabe", 0, 0, bvkString);
}

// Defined here because TSavedVars and TSavedJobs are complete types only in this file, and
// destroying the pointers to them needs that.
TBmxVariables::~TBmxVariables() = default;

// Empties the user variables and procedures and forgets every open frame. System variables and
// registered units stay; ResetSysVars and ClearUnits deal with those.
void TBmxVariables::Reset() {
  // DelVar is used so that object handles are given to Release. Highest may fall only after the
  // loop that depends on it.
  for (uint16_t n = 1; n <= Highest; ++n) DelVar(n);
  Highest = 0;
  CurrentUnit = 0;
  FrameBase = NoMark;
  SavedFrameBase = -1;
  ParamMark = NoMark;
  Accessible.clear();
  DelJobs();
  CurrentUnitOnly = false;
  SumsNesting = 0;
}

// Rebuilds the system variables from nothing, so variables that others added through
// AddSysVariable are gone afterwards and must be added again. The order of the calls fixes the
// indexes that GetSysVar and SetSysVar use: "Fehler" is 1, "Line" 4, "Page" 5, "ToMargin" 7. A new
// entry belongs at the end.
void TBmxVariables::ResetSysVars() {
  DelSysVars();
  const auto integer = [](const char* name, int64_t value) {
    auto v = std::make_unique<TBmxSingleVariable>(name, vfConstant, 0, bvkInteger);
    // Written straight into the value; vfConstant is only a flag on the variable and does not
    // block this.
    BmxVariantSetInt64Value(v->Value(), value);
    return v;
  };
  const auto definition = [this](const char* name, uint8_t stampFunction, uint8_t nowFunction) {
    auto v = std::make_unique<TBmxDefVariable>(name, TBmxRltnIdxSet(), 0);
    v->Code = {char(200), char(stampFunction), char(40), char(207), char(nowFunction), char(41)};
    // One trial evaluation finds the kind of the result. Without an evaluator, or when the
    // evaluation fails, the type given by the constructor stays, so Evaluate should be set before
    // this runs.
    if (Evaluate) {
      TBmxVariant result;
      int16_t side = 0;
      if (Evaluate(EvaluateContext, v->Code, 0, result, side) == 0) v->DataType = result.Kind;
    }
    return v;
  };
  AddSysVariable(integer("Fehler", 0));
  AddSysVariable(definition("today", 5, 33));
  AddSysVariable(definition("now", 4, 34));
  AddSysVariable(integer("Line", 0));
  AddSysVariable(integer("Page", 0));
  auto path = std::make_unique<TBmxSingleVariable>("BMX-Path", vfConstant, 0, bvkString);
  BmxVariantSetStringValue(path->Value(), platform::AnsiToWide(ProgramDirectory()));
  AddSysVariable(std::move(path));
  AddSysVariable(integer("ToMargin", -2));
  AddSysVariable(std::make_unique<TBmxSingleVariable>("SysBrowser", vfConstant, 0, bvkObject));
  AddSysVariable(std::make_unique<TBmxSingleVariable>("DefInput", 0, 0, bvkString));
}

// Takes ownership in every case: a variable that is refused is destroyed on return. The answer is
// the index from 1, or 0 when the variable is not of this module's class or the table is full.
int16_t TBmxVariables::AddSysVariable(std::unique_ptr<brenmox::TBmxSingleVariable> variable) {
  auto* own = dynamic_cast<TBmxSingleVariable*>(variable.get());
  if (!own || SysCount >= MaxSystemVariables) return 0;
  // The pointer moves from one base class to the other: the store keeps TBmxVariable pointers, the
  // caller hands over the services' class. The release must come after the checks, or a refused
  // variable would leak.
  variable.release();
  std::unique_ptr<TBmxVariable> kept(own);
  // System names are held to 10 characters, so a lookup has to use the shortened form.
  if (kept->Name.size() > 10) kept->Name.resize(10);
  ++SysCount;
  Variables[size_t(MaxUserVariables) + SysCount] = std::move(kept);
  return int16_t(SysCount);
}

void TBmxVariables::DelSysVars() {
  for (uint16_t k = 1; k <= SysCount; ++k) DelVar(uint16_t(MaxUserVariables + k));
  SysCount = 0;
}

const TBmxSingleVariable* TBmxVariables::GetSysVariable(int16_t index) const {
  if (index < 1 || index > int16_t(SysCount)) return nullptr;
  // Only single variables are ever added (AddSysVariable).
  return static_cast<const TBmxSingleVariable*>(Variables[size_t(MaxUserVariables) + size_t(index)].get());
}

// The cast is sound because the variables in the table are not const themselves; only the const
// overload's view of them is.
TBmxSingleVariable* TBmxVariables::GetSysVariable(int16_t index) {
  return const_cast<TBmxSingleVariable*>(std::as_const(*this).GetSysVariable(index));
}

// Answers 0 for an unknown index and for a variable that is not an Integer, so 0 alone does not
// show that the variable exists.
int16_t TBmxVariables::GetSysVar(uint8_t index) const {
  const TBmxSingleVariable* v = GetSysVariable(index);
  return v && v->DataType == bvkInteger ? v->GetInt16Value() : 0;
}

// Goes past SetValue and with it past the variable's type check, which also lets it write the
// variables flagged vfConstant. An unknown index is ignored.
void TBmxVariables::SetSysVar(uint8_t index, int32_t value) {
  if (TBmxSingleVariable* v = GetSysVariable(index)) BmxVariantSetInt64Value(v->Value(), value);
}

uint16_t TBmxVariables::SysVarNr(std::string_view name) const {
  for (uint16_t k = 1; k <= SysCount; ++k)
    if (Variables[size_t(MaxUserVariables) + k]->Name == name) return uint16_t(MaxUserVariables + k);
  return 0;
}

// --- Declaring and deleting ---------------------------------------------------------

int32_t TBmxVariables::AddVariable(std::unique_ptr<TBmxVariable> variable) {
  // The errors of this family are negated codes, so callers can tell them from slot numbers, which
  // are positive.
  if (!variable) return -vseTooManyVariables;
  // Gaps are filled only above the frame base; a procedure's variable must not land among the
  // globals, where ClearVars would not remove it. With FrameBase 10, Highest 14 and slot 12 empty
  // the new variable gets 12; without a gap it gets 15.
  const uint16_t start = FrameBase == NoMark ? 1 : uint16_t(FrameBase + 1);
  uint32_t candidate = uint32_t(Highest) + 1;
  for (uint32_t n = start; n <= Highest && n <= MaxUserVariables; ++n)
    if (!Variables[n]) {
      candidate = n;
      break;
    }
  if (candidate > MaxUserVariables) return -vseTooManyVariables;
  // The variable belongs to the unit being worked on, whatever unit its constructor was given.
  variable->Unit = CurrentUnit;
  Variables[candidate] = std::move(variable);
  Highest = uint16_t(std::max<uint32_t>(Highest, candidate));
  return int32_t(candidate);
}

// Returns the absolute slot. An impossible type is not reported by a negative code here: the
// constructor raises, and InitVars relies on catching that.
int32_t TBmxVariables::NewVariable(std::string_view name, bool byReference, int16_t dataType) {
  return AddVariable(std::make_unique<TBmxSingleVariable>(std::string(name), byReference ? vfReference : 0,
                                                          CurrentUnit, dataType));
}

// Raises EBmxVariableError when the shape is one that MakeArrayDef refuses; only a full table is
// answered with a negative code.
int32_t TBmxVariables::NewArrayVariable(std::string_view name, bool byReference, const TBmxArrayDef& def,
                                        int16_t dataType) {
  return AddVariable(std::make_unique<TBmxArrayVariable>(
      std::string(name), uint8_t(byReference ? vfReference | vfArray : vfArray), CurrentUnit, dataType, def));
}

int32_t TBmxVariables::NewConstant(std::string_view name, const TBmxVariant& value) {
  // Checked ahead of the constructor, so a value of another kind gives an error code and no
  // exception.
  if (value.Kind < bvkInteger || value.Kind > bvkDateTime) return -vseTypeMismatch;
  auto v = std::make_unique<TBmxSingleVariable>(std::string(name), vfConstant, CurrentUnit, value.Kind);
  v->SetValue(value);
  return AddVariable(std::move(v));
}

int32_t TBmxVariables::NewDefVariable(std::string_view name, const TBmxRltnIdxSet& relations) {
  return AddVariable(std::make_unique<TBmxDefVariable>(std::string(name), relations, CurrentUnit));
}

int32_t TBmxVariables::NewStatisticFunction(std::string_view name, const TBmxRltnIdxSet& relations,
                                            int16_t dataType) {
  return AddVariable(
      std::make_unique<TBmxStatisticFunction>(std::string(name), relations, CurrentUnit, dataType));
}

// Puts a variable into a given slot, system slots included, and deletes what was there. Unlike
// AddVariable it leaves the variable's Unit as it is. With a null variable or a bad number it
// returns 0 and the old variable stays.
uint16_t TBmxVariables::ReplaceVariable(std::unique_ptr<TBmxVariable> variable, uint16_t number) {
  const uint16_t slot = NormVarNr(number);
  if (slot < 1 || slot > MaxVariableSlot || !variable) return 0;
  DelVar(slot);
  Variables[slot] = std::move(variable);
  // Only user slots count towards Highest; a system slot would push it past the user range.
  if (slot <= MaxUserVariables && slot > Highest) Highest = slot;
  return slot;
}

void TBmxVariables::DeleteVariable(uint16_t number) { DelVar(NormVarNr(number)); }

// Every deletion that must give back an object handle goes through here. An empty or impossible
// slot is ignored, so callers may run over gaps.
void TBmxVariables::DelVar(uint16_t slot) {
  if (slot < 1 || slot > MaxVariableSlot || !Variables[slot]) return;
  // The slot is emptied before Release is called, so a callback that looks into the store no
  // longer finds the variable.
  std::unique_ptr<TBmxVariable> v = std::move(Variables[slot]);
  // Arrays fail the cast below, so only a single value of object type gives its handle back.
  if (Release && v->DataType == bvkObject)
    if (const auto* single = dynamic_cast<const TBmxSingleVariable*>(v.get()))
      Release(ReleaseContext, uint16_t(single->GetObjectValue()));
}

// Deletes the variables but leaves Highest where it is; ClearVars is the one that also lowers it.
void TBmxVariables::DelVars() {
  for (uint16_t n = 1; n <= Highest; ++n) DelVar(n);
}

// Drops the innermost frame, or all user variables when no frame is open. With FrameBase 10 and
// Highest 14, slots 11 to 14 go and Highest becomes 10. Callers therefore set FrameBase first to
// choose what is deleted.
void TBmxVariables::ClearVars() {
  const uint16_t from = FrameBase == NoMark ? 0 : FrameBase;
  // Slots above the highest number are empty.
  for (uint32_t n = uint32_t(from) + 1; n <= std::min<uint16_t>(Highest, MaxUserVariables); ++n) DelVar(uint16_t(n));
  Highest = FrameBase == NoMark ? 0 : std::min<uint16_t>(FrameBase, MaxUserVariables);
}

// --- Finding --------------------------------------------------------------------------

uint16_t TBmxVariables::Top() const {
  // While a parameter list is open, the parameters already placed above ParamMark stay hidden, so
  // names in the following arguments still mean the caller's variables.
  const uint16_t top = ParamMark != NoMark ? ParamMark : Highest;
  return std::min<uint16_t>(top, MaxUserVariables);
}

// Splits at the first dot: "calc.total" looks for the unit "calc.mod" and leaves "total". Unit 0
// means that the text had no qualifier or that the unit is unknown; in the latter case the name is
// made unfindable, so the search does not fall back to other units.
void TBmxVariables::SplitName(std::string_view text, uint16_t& unit, std::string& name) const {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    unit = 0;
    name.assign(text);
    return;
  }
  unit = FindUnit(std::string(text.substr(0, dot)) + ".mod");
  if (unit != 0)
    name.assign(text.substr(dot + 1));
  else
    name.assign(1, char(255));  // matches nothing
}

// Searches unit by unit and, within a unit, from the highest slot down, so a later declaration
// hides an earlier one of the same name. System variables come last and are compared with the
// whole text, dot included. The answer is 0 when nothing matches.
uint16_t TBmxVariables::FindVariable(std::string_view name) const {
  uint16_t qualifier = 0;
  std::string bare;
  if (CurrentUnitOnly) {
    // In this mode the name is not split, so a dot is an ordinary character of it.
    qualifier = CurrentUnit;
    bare.assign(name.substr(0, 255));
  } else {
    SplitName(name.substr(0, 255), qualifier, bare);
  }
  const uint16_t top = Top();
  // Walked from the back because the unit being compiled is kept as the last entry and has to win
  // over the units it uses.
  for (auto u = Accessible.rbegin(); u != Accessible.rend(); ++u) {
    if (qualifier != 0 && *u != qualifier) continue;
    for (uint16_t n = top; n >= 1; --n) {
      const TBmxVariable* v = Variables[n].get();
      if (v && v->Unit == *u && v->Name == bare)
        return FrameBase != NoMark && n > FrameBase ? uint16_t((n - FrameBase) | FrameRelative) : n;
    }
  }
  return SysVarNr(name);
}

TBmxVariable* TBmxVariables::FindVarByName(std::string_view name) const {
  const uint16_t n = FindVariable(name);
  return n > 0 ? GetVariable(n) : nullptr;
}

// Ignores units and frames: the highest slot with this name wins, and the result is an absolute
// slot, never a frame-relative number.
uint16_t TBmxVariables::AbsVarNr(std::string_view name) const {
  for (uint16_t n = std::min<uint16_t>(Highest, MaxUserVariables); n >= 1; --n)
    if (Variables[n] && Variables[n]->Name == name) return n;
  return SysVarNr(name);
}

// With a procedure number only that procedure's descriptions are searched; with 0 the name is
// looked up in the current unit.
bool TBmxVariables::FindName(uint16_t procedure, std::string_view name) {
  if (procedure != 0) {
    const TBmxEasyProc* p = GetProcedure(procedure);
    if (!p) return false;
    return std::any_of(p->Descriptions.begin(), p->Descriptions.end(),
                       [&](const TBmxLocalVarDef& d) { return d.Name == name; });
  }
  // The old setting is put back afterwards because a caller may already be in this mode.
  const bool before = CurrentUnitOnly;
  CurrentUnitOnly = true;
  const bool found = VarNr(name) != 0;
  CurrentUnitOnly = before;
  return found;
}

// A name without an extension is taken as a ".mod" file. Case is ignored. Entries with an empty
// name are skipped, as RemoveUnit leaves such entries behind.
uint16_t TBmxVariables::FindUnit(std::string_view name) const {
  const std::string full = HasExtension(name) ? std::string(name) : std::string(name) + ".mod";
  for (int16_t u = 1; u <= UnitCount; ++u)
    if (!Units[size_t(u - 1)].Name.empty() && SameIgnoringCase(Units[size_t(u - 1)].Name, full)) return uint16_t(u);
  return 0;
}

// Follows the same order as FindVariable: last accessible unit first, newest procedure first.
// Names are compared with case.
uint16_t TBmxVariables::JobNr(std::string_view name) const {
  uint16_t qualifier = 0;
  std::string bare;
  SplitName(name, qualifier, bare);
  for (auto u = Accessible.rbegin(); u != Accessible.rend(); ++u) {
    if (qualifier != 0 && *u != qualifier) continue;
    for (uint16_t n = ProcCount; n >= 1; --n) {
      const TBmxEasyProc* p = Procs[n].get();
      if (p && p->Unit == *u && p->Name == bare) return n;
    }
  }
  return 0;
}

// Looks for the method in the module that has the file's name with the extension ".mod", whether
// or not that unit is accessible. Case is ignored, and the first match wins.
uint16_t TBmxVariables::FindMethodImpl(std::string_view fileName, std::string_view methodName) const {
  const uint16_t unit = FindUnit(ChangeExtension(fileName, ".mod"));
  if (unit == 0) return 0;
  for (uint16_t n = 1; n <= ProcCount; ++n)
    if (Procs[n] && Procs[n]->Unit == unit && SameIgnoringCase(Procs[n]->Name, methodName)) return n;
  return 0;
}

// A user slot must also be occupied, since deletions leave gaps below Highest. System slots are
// filled without gaps, so the range check is enough for them.
bool TBmxVariables::IsValidVarNo(uint16_t number) const {
  const uint16_t n = NormVarNr(number);
  if (n >= 1 && n <= std::min<uint16_t>(Highest, MaxUserVariables)) return Variables[n] != nullptr;
  return n >= FirstSystemVariable && n <= MaxUserVariables + SysCount;
}

// Turns a frame-relative number into a slot using the current FrameBase; CalcVarNo does the
// reverse. The same number thus names another slot in each call: 2 is slot 12 with FrameBase 10
// and slot 22 with FrameBase 20. Absolute numbers pass unchanged.
uint16_t TBmxVariables::NormVarNr(uint16_t number) const {
  if ((number & FrameRelative) == 0) return number;
  return uint16_t((number & 0x7FFF) + FrameBase);
}

uint16_t TBmxVariables::CalcVarNo(uint16_t slot) const {
  if (FrameBase != NoMark && slot > FrameBase) return uint16_t((slot - FrameBase) | FrameRelative);
  return slot;
}

// --- Reading and writing variables ---------------------------------------------------

TBmxVariable* TBmxVariables::VarGetVariable(uint16_t slot) const {
  if (slot < 1 || slot > MaxVariableSlot) return nullptr;
  return Variables[slot].get();
}

// Takes a number that may be frame-relative, whereas VarGetVariable takes a slot. Mixing them up
// finds the wrong variable or none.
TBmxVariable* TBmxVariables::GetVariable(uint16_t number) const { return VarGetVariable(NormVarNr(number)); }

int16_t TBmxVariables::GetVarType(uint16_t slot) const {
  const TBmxVariable* v = VarGetVariable(slot);
  return v ? v->DataType : 0;
}

std::string TBmxVariables::VarName(uint16_t number, int16_t& dataType) const {
  const TBmxVariable* v = GetVariable(number);
  dataType = v ? v->DataType : 0;
  return v ? ShortName(v->Name) : std::string();
}

bool TBmxVariables::IsVarConstant(uint16_t number) const {
  const TBmxVariable* v = GetVariable(number);
  return v && TestFlags(v->Flags, vfConstant);
}

bool TBmxVariables::VarIsArray(uint16_t number) const {
  const TBmxVariable* v = GetVariable(number);
  return v && TestFlags(v->Flags, vfArray);
}

bool TBmxVariables::VarIsDef(uint16_t number) const { return GetVarClass(GetVariable(number)) == vcDefinition; }
bool TBmxVariables::VarIsStat(uint16_t number) const { return GetVarClass(GetVariable(number)) == vcStatistic; }

TBmxRltnIdxSet TBmxVariables::VarGetFiles(uint16_t number) const {
  const TBmxVariable* v = GetVariable(number);
  const int16_t c = GetVarClass(v);
  // Both classes derive from TBmxSingleVariable, which is what makes the static cast valid after
  // this test.
  if (c == vcDefinition || c == vcStatistic) return static_cast<const TBmxSingleVariable*>(v)->Relations;
  return {};
}

int16_t TBmxVariables::GetVarAsVariant(uint16_t number, uint8_t mode, TBmxVariant& value, int16_t& side) {
  TBmxVariable* v = GetVariable(number);
  side = 0;
  if (!v) return vseSyntax;
  // Definitions must be tested first: they also answer AsSingle, and would then yield their stored
  // value and not the result of their code.
  if (TBmxDefVariable* def = v->AsDef()) {
    if (!Evaluate) return vseSyntax;
    return Evaluate(EvaluateContext, def->Code, mode, value, side);
  }
  if (TBmxSingleVariable* single = v->AsSingle()) {
    single->GetValue(value);
    return 0;
  }
  // Arrays end here; they are read element by element.
  return vseSyntax;
}

int16_t TBmxVariables::GetVar(uint16_t number, uint8_t mode, int16_t& type, TBmxNativeVariant& native) {
  TBmxVariant value;
  int16_t side = 0;
  const int16_t status = GetVarAsVariant(number, mode, value, side);
  if (status != 0) return status;
  bool isNull = false;
  // The null flag is dropped; the caller sees only the type and the native value.
  BmxVariantGetBmxNativeVariant(value, type, native, isNull);
  return 0;
}

int16_t TBmxVariables::GetVarAsVariant(int16_t number, int16_t& kind, TBmxVariant& value) {
  int16_t side = 0;
  // The cast keeps the bits, so a number with its top bit set, negative as int16_t, reaches
  // NormVarNr unchanged.
  const int16_t status = GetVarAsVariant(uint16_t(number), 3, value, side);
  kind = value.Kind;
  return status;
}

int16_t TBmxVariables::GetVar(int16_t number, int16_t& type, TBmxNativeVariant& native) {
  return GetVar(uint16_t(number), 3, type, native);
}

// Raised type errors become a negative code here. A definition accepts the call but ignores the
// value, because its SetValue does nothing, and 0 is returned.
int16_t TBmxVariables::SetValueAsVariant(uint16_t number, const TBmxVariant& value) {
  TBmxVariable* v = GetVariable(number);
  TBmxSingleVariable* single = v ? v->AsSingle() : nullptr;
  if (!single) return -vseExpressionExpected;
  try {
    single->SetValue(value);
  } catch (const platform::Exception&) {
    return -vseTypeMismatch;
  }
  return 0;
}

// Replaces the code of a definition and evaluates it once to learn its result kind. If that fails,
// the new code stays with the old type. Variables of other classes are left alone.
void TBmxVariables::SetDefTokens(uint16_t number, std::string_view code) {
  auto* def = dynamic_cast<TBmxDefVariable*>(GetVariable(number));
  if (!def) return;
  def->Code.assign(code);
  if (!Evaluate) return;
  TBmxVariant result;
  int16_t side = 0;
  if (Evaluate(EvaluateContext, def->Code, 0, result, side) == 0) def->DataType = result.Kind;
}

// Takes a slot, not a frame-relative number. An array of a suitable type or a single mark list
// variable will do; an empty slot or anything else raises.
void TBmxVariables::GetVarMarkList(uint16_t slot, TMarkList& marks) const {
  TBmxVariable* v = VarGetVariable(slot);
  if (auto* a = dynamic_cast<TBmxArrayVariable*>(v); a && IsArrayClassType(a->DataType)) {
    a->GetMarkListValue(marks);
  } else if (auto* s = dynamic_cast<TBmxSingleVariable*>(v); s && s->DataType == bvkMarkList) {
    s->GetMarkListValue(marks);
  } else {
    throw EBmxVariableError("Incompatible type");
  }
}

void TBmxVariables::SetVarMarkList(uint16_t slot, const TMarkList& marks) {
  TBmxVariable* v = VarGetVariable(slot);
  if (auto* a = dynamic_cast<TBmxArrayVariable*>(v); a && IsArrayClassType(a->DataType)) {
    a->SetMarkListValue(marks);
  } else if (auto* s = dynamic_cast<TBmxSingleVariable*>(v); s && s->DataType == bvkMarkList) {
    s->SetMarkListValue(marks);
  } else {
    throw EBmxVariableError("Incompatible type");
  }
}

// Inside a frame only its own slots are counted, gaps included: FrameBase 10 and Highest 14 give
// 4.
uint16_t TBmxVariables::GetCountVisibleVars() const {
  if (FrameBase != NoMark && Highest >= FrameBase) return uint16_t(Highest - FrameBase);
  return Highest;
}

// --- Arrays ----------------------------------------------------------------------------

TBmxArrayVariable* TBmxVariables::ArrayOf(uint16_t number) const {
  auto* a = dynamic_cast<TBmxArrayVariable*>(GetVariable(number));
  if (!a) throw EInvalidCast();
  return a;
}

int32_t TBmxVariables::GetArrayDim(uint8_t dimension, uint16_t number) const {
  return ArrayOf(number)->GetDimension(dimension);
}

int32_t TBmxVariables::VarGetArrayDim(uint16_t number) const { return ArrayOf(number)->GetDef().Dimensions; }

int64_t TBmxVariables::GetArrayItemCount(uint16_t number) const { return ArrayOf(number)->GetItemCount(); }

uint8_t* TBmxVariables::GetArrayMemory(uint16_t number) { return ArrayOf(number)->GetArrayValue().Memory(); }

int32_t TBmxVariables::GetArraySize(uint16_t number) const { return ArrayOf(number)->GetDef().ByteSize; }

int32_t TBmxVariables::GetVarBuffer(uint16_t slot, uint8_t* buffer, int32_t length) {
  TBmxArrayValue& v = ArrayOf(slot)->GetArrayValue();
  // Copies no more than the array holds, and nothing for a negative length. String arrays keep
  // their texts outside this memory, so their contents do not travel this way.
  const int32_t n = std::max(0, std::min(length, v.Def.ByteSize));
  if (n > 0) std::memcpy(buffer, v.Memory(), size_t(n));
  return 0;
}

int32_t TBmxVariables::SetVarBuffer(uint16_t slot, const uint8_t* bytes, int32_t length) {
  TBmxArrayValue& v = ArrayOf(slot)->GetArrayValue();
  const int32_t n = std::max(0, std::min(length, v.Def.ByteSize));
  if (n > 0) std::memcpy(v.Memory(), bytes, size_t(n));
  // The answer is 0 when all bytes fitted, else minus the number left over: 100 bytes for an array
  // of 80 give -20.
  return length < v.Def.ByteSize ? 0 : v.Def.ByteSize - length;
}

int32_t TBmxVariables::RedimArrayVar(uint16_t number, const std::array<int32_t, MaxArrayDimensions>& bounds) {
  return ArrayOf(number)->Redim(bounds);
}

int32_t TBmxVariables::ClrArray(uint16_t slot) {
  ArrayOf(slot)->Clear();
  return 0;
}

// Without `sort` this only checks that the array could be sorted.
int32_t TBmxVariables::SortArrayVar(bool sort, uint16_t slot, int16_t lastIndex) {
  if (lastIndex < 0) return 0;
  TBmxArrayVariable* a = ArrayOf(slot);
  if (a->DataType != bvkString) return vseTypeMismatch;
  if (!sort) return 0;
  // The last index is held to the bound of the first dimension: 20 on an array with upper bound 9
  // sorts elements 0 to 9.
  return a->Sort(Sorter, std::min<int32_t>(lastIndex, a->GetDimension(1)));
}

// Returns the flat position of the first match, or -1, which is also the answer for an array of
// another type.
int32_t TBmxVariables::InArray(int64_t value, uint16_t slot) const {
  const TBmxArrayVariable* a = ArrayOf(slot);
  if (a->DataType != bvkInteger) return -1;
  // Peeking avoids making the memory just for a search. While there is none, each element counts
  // as 0, so a search for 0 in an unused array finds position 0.
  const uint8_t* memory = a->GetArrayValue().PeekMemory();
  const int64_t count = a->GetItemCount();
  for (int64_t i = 0; i < count; ++i) {
    int64_t element = 0;
    if (memory) std::memcpy(&element, memory + i * 8, 8);
    if (element == value) return int32_t(i);
  }
  return -1;
}

int32_t TBmxVariables::InArray(double value, uint16_t slot) const {
  const TBmxArrayVariable* a = ArrayOf(slot);
  if (a->DataType != bvkReal) return -1;
  const uint8_t* memory = a->GetArrayValue().PeekMemory();
  const int64_t count = a->GetItemCount();
  for (int64_t i = 0; i < count; ++i) {
    double element = 0;
    if (memory) std::memcpy(&element, memory + i * 8, 8);
    // An exact comparison without tolerance; a NaN is never found.
    if (element == value) return int32_t(i);
  }
  return -1;
}

int32_t TBmxVariables::InArray(std::u16string_view value, uint16_t slot) const {
  const TBmxArrayVariable* a = ArrayOf(slot);
  if (a->DataType != bvkString) return -1;
  const std::string text = platform::WideToAnsi(value);
  // Texts is empty until the first text is written, so an unused array is searched in no steps.
  // Empty elements are skipped, and an empty text is therefore never found.
  const auto& texts = a->GetArrayValue().Texts;
  for (size_t i = 0; i < texts.size(); ++i)
    if (!texts[i].empty() && texts[i] == text) return int32_t(i);
  return -1;
}

// Answers nullopt, without raising, when the variable is missing or is not a string array.
std::optional<TTextList> TBmxVariables::GetStringArrayAsTextList(uint16_t number) const {
  const auto* a = dynamic_cast<const TBmxArrayVariable*>(GetVariable(number));
  if (!a || a->DataType != bvkString) return std::nullopt;
  TTextList list;
  for (const std::string& text : a->GetArrayValue().Texts) {
    // The first empty element ends the list: "a", "b", "", "d" gives two lines.
    if (text.empty()) break;
    list.push_back(TTextZeile{text, e_hard});
  }
  return list;
}

// --- Procedures -------------------------------------------------------------------------

TBmxEasyProc* TBmxVariables::GetProcedure(uint16_t number) const {
  if (number < 1 || number > ProcCount) return nullptr;
  return Procs[number].get();
}

// Returns a procedure that the store owns. On failure the result is null and `error` holds the
// reason.
TBmxEasyProc* TBmxVariables::CreateProcedure(std::string_view name, int16_t& error) {
  error = 0;
  if (ProcCount >= MaxProcedures) {
    error = vseNotEnoughMemory;
    return nullptr;
  }
  // A name already taken in another unit is allowed. JobNr answers 0 for an unknown name, for
  // which GetProcedure gives null.
  if (const TBmxEasyProc* same = GetProcedure(JobNr(name)); same && same->Unit == CurrentUnit) {
    error = vseDuplicateIdentifier;
    return nullptr;
  }
  auto p = std::make_unique<TBmxEasyProc>();
  p->Name.assign(name);
  p->Unit = CurrentUnit;
  Procs[++ProcCount] = std::move(p);
  return Procs[ProcCount].get();
}

std::string TBmxVariables::ProcName(uint16_t number) const {
  const TBmxEasyProc* p = GetProcedure(number);
  return p ? p->Name : std::string();
}

int16_t TBmxVariables::JobType(uint16_t number) const {
  const TBmxEasyProc* p = GetProcedure(number);
  return p ? p->ResultType : 0;
}

std::string TBmxVariables::GetProcParams(uint16_t number) const {
  const TBmxEasyProc* p = GetProcedure(number);
  if (!p) return {};
  std::string signature;
  // Descriptions can hold more than the parameters, so only the first ParamCount of them are read,
  // and no more than exist. An Integer by value followed by a Real by reference gives "Ir".
  const size_t count = std::min<size_t>(p->ParamCount, p->Descriptions.size());
  for (size_t i = 0; i < count; ++i) {
    const TBmxLocalVarDef& d = p->Descriptions[i];
    const bool byReference = (d.Flags & 1) != 0;
    if (d.Class == vcArray)
      signature += "A";
    else if (d.DataType == bvkInteger)
      signature += byReference ? "i" : "I";
    else if (d.DataType == bvkReal)
      signature += byReference ? "r" : "R";
    else if (d.DataType == bvkString)
      signature += "Result";
    else
      signature += "?";
  }
  return signature;
}

void TBmxVariables::AppendVariableDescription(TBmxLocalVarDefs& list, std::string_view name, const TBmxArrayDef& def,
                                              const TBmxRltnIdxSet& relations, uint8_t flags, int16_t varClass,
                                              int16_t dataType) {
  // Names are unique in a list; a second description of the same name is dropped and the first one
  // stays.
  if (std::any_of(list.begin(), list.end(), [&](const TBmxLocalVarDef& d) { return d.Name == name; })) return;
  TBmxLocalVarDef d;
  d.Name.assign(name);
  d.DataType = dataType;
  d.Class = varClass;
  d.Flags = flags;
  d.Relations = relations;
  // The sizes follow from the type and the bounds; a shape no array can
  // have stays as given (making the variable refuses it).
  if (varClass == vcArray && !MakeArrayDef(dataType, def, d.ArrayDef)) d.ArrayDef = def;
  list.push_back(std::move(d));
}

void TBmxVariables::AppendLokalParameter(uint16_t procedure, std::string_view name, const TBmxArrayDef& def,
                                         const TBmxRltnIdxSet& relations, uint8_t flags, int16_t varClass,
                                         int16_t dataType) {
  if (TBmxEasyProc* p = GetProcedure(procedure))
    AppendVariableDescription(p->Descriptions, name, def, relations, flags, varClass, dataType);
}

// Creates the described variables in list order in the current frame. It stops at the first
// failure with a negative code and leaves the variables made so far to be removed by ClearVars.
int32_t TBmxVariables::InitVars(TBmxLocalVarDefs& list, bool instances) {
  for (TBmxLocalVarDef& d : list) {
    const std::string name = ShortName(d.Name);
    const bool byReference = (d.Flags & 1) != 0;
    // A class the switch does not know keeps this -1 and ends the run as an error.
    int32_t n = -1;
    try {
      switch (d.Class) {
        case vcSingle: n = NewVariable(name, byReference, d.DataType); break;
        case vcArray: n = NewArrayVariable(name, byReference, d.ArrayDef, d.DataType); break;
        case vcStatistic: n = NewStatisticFunction(name, d.Relations, d.DataType); break;
        case vcDefinition: n = NewDefVariable(name, d.Relations); break;
        default: break;
      }
    } catch (const platform::Exception&) {
      // A description of a type no variable can have (from a damaged module).
      n = -vseTypeMismatch;
    }
    if (n <= 0) return n;
    // Instances works as a stack of absolute slots, so in a recursive call the last entry belongs
    // to the innermost run. ExitVars takes it off again.
    if (instances) d.Instances.push_back(uint16_t(n));
  }
  return 0;
}

// Forgets the slots of the innermost run only; the variables themselves are deleted by ClearVars.
void TBmxVariables::ExitVars(TBmxLocalVarDefs& list) {
  for (TBmxLocalVarDef& d : list)
    if (!d.Instances.empty()) d.Instances.pop_back();
}

// Numbers at or below the frame base come back unchanged. A variable of the frame is also
// described in the procedure, so InitVars can create it on a later call, and its number is
// returned frame-relative.
uint16_t TBmxVariables::KonvertVarNr(uint16_t procedure, std::string_view name, uint16_t number) {
  const uint16_t slot = NormVarNr(number);
  if (FrameBase == NoMark || slot <= FrameBase) return number;
  TBmxVariable* v = VarGetVariable(slot);
  auto* single = dynamic_cast<TBmxSingleVariable*>(v);
  if (!single) throw EInvalidCast();
  AppendLokalParameter(procedure, name, TBmxArrayDef(), single->Relations, single->Flags, GetVarClass(single),
                       single->DataType);
  return CalcVarNo(slot);
}

void TBmxVariables::DelJobs() {
  for (uint16_t n = ProcCount; n >= 1; --n) Procs[n].reset();
  ProcCount = 0;
}

// --- Units -------------------------------------------------------------------------------

uint16_t TBmxVariables::AddUnit(std::string_view name, std::string_view path, int16_t& error,
                                TBmxEasyUnitType kind, std::string_view text1, std::string_view text2) {
  if (UnitCount >= MaxUnits) {
    error = vseNotEnoughMemory;
    return 0;
  }
  TBmxEasyUnit& u = Units[size_t(UnitCount)];
  u = TBmxEasyUnit();
  u.Name = ShortName(name);
  u.Path = ShortName(path);
  u.Text1.assign(text1);
  u.Text2.assign(text2);
  const size_t dot = name.find_last_of('.');
  // The extension ".job", in any case, decides over the kind that was passed.
  u.Kind = dot != std::string_view::npos && SameIgnoringCase(name.substr(dot), ".job") ? utJob : kind;
  u.Status = usRegistered;
  // The unit was written at the old count, so the raised count is its number, starting from 1.
  return uint16_t(++UnitCount);
}

TBmxEasyUnit* TBmxVariables::GetUnit(uint16_t number) {
  if (number < 1 || number > UnitCount) return nullptr;
  return &Units[size_t(number - 1)];
}

const TBmxEasyUnit* TBmxVariables::GetUnit(uint16_t number) const {
  if (number < 1 || number > UnitCount) return nullptr;
  return &Units[size_t(number - 1)];
}

// Pushes the state of the unit compiled so far, which allows a unit to be compiled in the middle
// of another. EndCompileUnit pops without asking, so it may follow only a call that found its
// unit.
void TBmxVariables::BeginCompileUnit(uint16_t unit) {
  TBmxEasyUnit* u = GetUnit(unit);
  if (!u) return;
  PushCurrentModule();
  u->Status = usCompiling;
  // The list starts again with the unit itself; units made accessible later are put before it, so
  // it remains the last entry.
  Accessible.clear();
  MakeUnitAccessible(unit);
  CurrentUnit = unit;
}

void TBmxVariables::EndCompileUnit(const TBmxReportBlock& block, const TBmxSectionEntries& sections,
                                   const TBmxReportParameters& parameters) {
  // Read before PopCurrentModule, which replaces CurrentUnit with the outer unit.
  const uint16_t compiled = CurrentUnit;
  if (TBmxEasyUnit* u = GetUnit(compiled)) {
    u->Status = usCompiled;
    u->ReportBlock.Head = block.Head;
    BmxVariantCopy(u->ReportBlock.Value, block.Value);
    u->Sections = sections;
    u->ReportParameters = parameters;
  }
  PopCurrentModule();
  // After the pop the list is the outer unit's again, so this is what lets that unit see the one
  // just compiled.
  if (GetUnit(compiled)) MakeUnitAccessible(compiled);
}

// The block is the current unit followed by the accessible ones. No count is stored: the block's
// size on the stack gives it, so three accessible units make 8 bytes.
void TBmxVariables::PushCurrentModule() {
  std::vector<uint16_t> block;
  block.push_back(CurrentUnit);
  block.insert(block.end(), Accessible.begin(), Accessible.end());
  Stack.Push(block.data(), uint32_t(block.size() * sizeof(uint16_t)));
}

void TBmxVariables::PopCurrentModule() {
  const uint32_t size = Stack.StackGetTopSize();
  // The current unit is always in the block, so anything shorter than one entry, or of an odd
  // size, was pushed by someone else.
  if (size < sizeof(uint16_t) || size % sizeof(uint16_t) != 0)
    throw EBmxStackError("Symbol store scopes do not pair up");
  std::vector<uint16_t> block(size / sizeof(uint16_t));
  Stack.Pop(block.data(), size);
  CurrentUnit = block[0];
  Accessible.assign(block.begin() + 1, block.end());
}

void TBmxVariables::ClearUnits() {
  Accessible.clear();
  for (; UnitCount > 0; --UnitCount) {
    TBmxEasyUnit& u = Units[size_t(UnitCount - 1)];
    u.Name.clear();
    u.Descriptions.clear();
  }
}

// The other units keep their numbers, since variables, procedures and the accessible list refer to
// units by number.
void TBmxVariables::RemoveUnit(uint16_t unit) {
  TBmxEasyUnit* u = GetUnit(unit);
  if (!u) return;
  Accessible.erase(std::remove(Accessible.begin(), Accessible.end(), unit), Accessible.end());
  *u = TBmxEasyUnit();
  // Only the last unit can give its number back; one removed from the middle stays as an empty
  // entry.
  if (unit == uint16_t(UnitCount)) --UnitCount;
}

// New units go just before the last entry. Starting from {5}, adding 2 and then 3 gives {2, 3, 5},
// and a search from the back visits 5, 3, 2: the unit's own names first, then the latest addition.
void TBmxVariables::MakeUnitAccessible(uint16_t unit) {
  if (Accessible.empty())
    Accessible.push_back(unit);
  else
    Accessible.insert(Accessible.end() - 1, unit);
}

bool TBmxVariables::IsUnitAccessible(uint16_t unit) const {
  return std::find(Accessible.begin(), Accessible.end(), unit) != Accessible.end();
}

// Hands the list to the caller, who must give it back through RestoreAccessibleUnits; that empties
// the saved copy.
void TBmxVariables::ResetAccessibleUnits(std::vector<uint16_t>& saved) {
  saved = Accessible;
  Accessible.clear();
}

void TBmxVariables::RestoreAccessibleUnits(std::vector<uint16_t>& saved) {
  Accessible = std::move(saved);
  saved.clear();
}

// --- Scopes -------------------------------------------------------------------------------

void TBmxVariables::PushMarks(std::initializer_list<uint16_t> values) {
  std::vector<uint16_t> block(values);
  Stack.Push(block.data(), uint32_t(block.size() * sizeof(uint16_t)));
}

void TBmxVariables::PopMarks(std::initializer_list<uint16_t*> values) {
  std::vector<uint16_t> block(values.size());
  // The size is the only check on this block, so it is made before anything is popped or assigned.
  if (Stack.StackGetTopSize() != block.size() * sizeof(uint16_t))
    throw EBmxStackError("Symbol store scopes do not pair up");
  Stack.Pop(block.data(), uint32_t(block.size() * sizeof(uint16_t)));
  size_t i = 0;
  for (uint16_t* v : values) *v = block[i++];
}

// Makes the parameters declared since BeginParamList the start of the procedure's frame. Only one
// outer frame base is remembered, so these calls do not nest.
void TBmxVariables::BeginCompileProc() {
  SavedFrameBase = FrameBase == NoMark ? -1 : FrameBase;
  FrameBase = ParamMark;
}

uint16_t TBmxVariables::EndCompileProc() {
  // Must run before FrameBase is restored, as ClearVars deletes what lies above the current frame
  // base.
  ClearVars();
  FrameBase = SavedFrameBase < 0 ? NoMark : uint16_t(SavedFrameBase);
  SavedFrameBase = -1;
  return FrameBase;
}

// First step of a call: the parameters added from now on lie above the mark. The caller keeps the
// returned old mark for EndProcCall, which is how a call inside an argument list works.
uint16_t TBmxVariables::BeginParamList(uint16_t unit) {
  const uint16_t previous = ParamMark;
  ParamMark = Highest;
  CurrentUnit = unit;
  return previous;
}

// Second step: the parameter mark becomes the frame base and the parameters become visible by
// name. With Highest 14 and no gaps, two parameters in slots 15 and 16 are now numbers 1 and 2 of
// the frame. The old frame base is returned for EndProcCall.
uint16_t TBmxVariables::BeginProcCall() {
  const uint16_t previous = FrameBase;
  FrameBase = ParamMark;
  ParamMark = NoMark;
  return previous;
}

// Last step: deletes parameters and locals while the callee's frame base still holds, then puts
// back the caller's unit, mark and frame.
void TBmxVariables::EndProcCall(uint16_t unit, uint16_t parameterMark, uint16_t frameBase) {
  ClearVars();
  CurrentUnit = unit;
  ParamMark = parameterMark;
  FrameBase = frameBase;
}

// Starts an empty user variable range and parks the present one. The variables are moved, not
// deleted, so no object handle is released; system variables stay usable. ReleaseVars must close
// the scope.
void TBmxVariables::MarkVars() {
  auto saved = std::make_unique<TSavedVars>();
  saved->Slots.resize(size_t(Highest) + 1);
  for (uint16_t n = 1; n <= std::min<uint16_t>(Highest, MaxUserVariables); ++n)
    saved->Slots[n] = std::move(Variables[n]);
  saved->Highest = Highest;
  saved->FrameBase = FrameBase;
  saved->ParamMark = ParamMark;
  PushToken(Stack, kVarsMagic, SavedVars.size());
  SavedVars.push_back(std::move(saved));
  Highest = 0;
  FrameBase = NoMark;
  ParamMark = NoMark;
}

void TBmxVariables::ReleaseVars() {
  if (SavedVars.empty()) throw EBmxStackError("Symbol store scopes do not pair up");
  PopToken(Stack, kVarsMagic, SavedVars.size() - 1);
  std::unique_ptr<TSavedVars> saved = std::move(SavedVars.back());
  SavedVars.pop_back();
  // Without this, ClearVars would spare the slots below an open frame, and the parked variables
  // would overwrite them without their handles passing through Release.
  FrameBase = NoMark;
  ClearVars();
  for (size_t n = 1; n < saved->Slots.size(); ++n) Variables[n] = std::move(saved->Slots[n]);
  Highest = saved->Highest;
  FrameBase = saved->FrameBase;
  ParamMark = saved->ParamMark;
}

// Parks all procedures and units so that another set can be loaded with numbers from 1. Variables
// and the accessible list are not touched.
void TBmxVariables::MarkJobs() {
  auto saved = std::make_unique<TSavedJobs>();
  saved->Procs.resize(size_t(ProcCount) + 1);
  for (uint16_t n = 1; n <= ProcCount; ++n) saved->Procs[n] = std::move(Procs[n]);
  saved->ProcCount = ProcCount;
  for (int16_t u = 0; u < UnitCount; ++u) {
    saved->Units.push_back(std::move(Units[size_t(u)]));
    // A moved-from unit has no dependable contents, so the entry is set back to a fresh one.
    Units[size_t(u)] = TBmxEasyUnit();
  }
  saved->UnitCount = UnitCount;
  PushToken(Stack, kJobsMagic, SavedJobs.size());
  SavedJobs.push_back(std::move(saved));
  ProcCount = 0;
  UnitCount = 0;
}

void TBmxVariables::ReleaseJobs() {
  if (SavedJobs.empty()) throw EBmxStackError("Symbol store scopes do not pair up");
  PopToken(Stack, kJobsMagic, SavedJobs.size() - 1);
  std::unique_ptr<TSavedJobs> saved = std::move(SavedJobs.back());
  SavedJobs.pop_back();
  // This also empties the accessible list, which the parked state does not contain; a caller that
  // needs the list must save and restore it itself.
  ClearUnits();
  for (size_t u = 0; u < saved->Units.size(); ++u) Units[u] = std::move(saved->Units[u]);
  UnitCount = saved->UnitCount;
  DelJobs();
  for (size_t n = 1; n < saved->Procs.size(); ++n) Procs[n] = std::move(saved->Procs[n]);
  ProcCount = saved->ProcCount;
}

// Runs other code with its own procedures and units while the present variables remain in place.
// The marks are pushed on top of the job token, so EndLocalExec has to pop them before it calls
// ReleaseJobs.
void TBmxVariables::BeginLocalExec() {
  MarkJobs();
  PushMarks({FrameBase, ParamMark, Highest});
  FrameBase = NoMark;
  ParamMark = NoMark;
}

void TBmxVariables::EndLocalExec() {
  uint16_t frameBase = 0, parameterMark = 0, highest = 0;
  PopMarks({&frameBase, &parameterMark, &highest});
  // The old Highest serves as a frame base for a moment, so that ClearVars deletes only what was
  // added above it; the real frame base is put back afterwards.
  FrameBase = highest;
  ClearVars();
  ParamMark = parameterMark;
  FrameBase = frameBase;
  ReleaseJobs();
}

// --- Free functions ------------------------------------------------------------------------

bool StatFun(std::string_view text) { return !text.empty() && uint8_t(text[0]) >= 4 && uint8_t(text[0]) <= 12; }

// Starts from the factory already set and replaces only the creator of variables, so the other
// entries registered there survive.
void RegisterBmxVariablesFactory() {
  TBmxLanguageFactory factory = GetBmxLanguageFactory();
  factory.CreateVariables = [](TBmxStack& stack, TBmxSorter& sorter) -> std::unique_ptr<brenmox::TBmxVariables> {
    return std::make_unique<TBmxVariables>(stack, sorter);
  };
  SetBmxLanguageFactory(std::move(factory));
}

}  // namespace brenmox::bmxvars
