// Script classes whose members a host implements: registered through the
// job interface from TBmxMethod records, their members answered by the
// host's callback.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplclasses.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/language/bmxplcompiler.h"
#include "platform/text.h"

namespace brenmox {

namespace {

namespace rc = brenmox::bmxresult;

// Connects script classes to two kinds of implementation. A host's method records become a class
// whose instances forward each member call to one callback; a class module becomes a class that
// reads its members from the symbol store whenever it is asked. Both go into the process-wide
// class registry, and calls reach an instance as argument entries: result, object, then the
// arguments. For a class module, member numbers count the variables first and the procedures after
// them, so the variable order in the unit, in the member attributes and in an instance must agree.
constexpr int32_t MemberCalledAsMethod = 233;
constexpr int32_t MemberUsedAsProperty = 235;

class TExternalEasyObject : public TEasyObject {
public:
  TExternalEasyObject(int16_t session, int16_t classId, TBmxMemberCallback callback)
      : TEasyObject(session, classId), Callback(callback) {}
  // The registry lookup turns the member's position into its recorded MemberId, which is what the
  // callback receives. The second argument tells property use (235) from a method call (233), and
  // the fourth is 1 for a property read. Without a callback the call does nothing and returns 0.
  int16_t CallMember(uint16_t member, TUserStackEntry* entries, bool /*flag*/, bool propertyRead) override {
    const TMemberAttributes attributes = EasyObjectClasses().GetMemberAttributes(ClassId, member);
    if (!Callback) return 0;
    return Callback(ObjectId, attributes.Property ? MemberUsedAsProperty : MemberCalledAsMethod,
                    attributes.MemberId, propertyRead ? 1 : 0, entries);
  }

private:
  TBmxMemberCallback Callback;
};

class TExternalEasyObjectClass : public TEasyObjectClass {
public:
  // The second name names the class whose members follow this class's own.
  TExternalEasyObjectClass(std::string name, std::string secondName, std::span<const TMemberAttributes> members,
                           TBmxMemberCallback callback)
      : TEasyObjectClass(std::move(name), std::move(secondName), members), Callback(callback) {}
  // Each instance gets the callback's address from its class, so the host's function must stay
  // loaded while instances exist, even after the class is unregistered.
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
    return std::make_unique<TExternalEasyObject>(session, classId, Callback);
  }

private:
  TBmxMemberCallback Callback;
};

// A text field of a record, up to its zero or its end.
template <size_t N>
std::string_view PlClassField(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a zero stays within its bounds:
  // a char[4] holding "abcd" gives four characters. The view points into the record.
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

// --- Classes from class modules ---------------------------------------------------------

namespace {

// An argument entry as a value of the kind the receiving variable has (it
// converts the rest).
void PlClassEntryValue(const TUserStackEntry& entry, int16_t kind, TBmxVariant& value) {
  if (entry.DataType == usdWideString) {
    BmxVariantSetStringValue(value, GetSysStringValue(entry));
    return;
  }
  // A floating entry keeps the bits of a double in its 64-bit Value, so they are copied as bytes;
  // an integer conversion would change the number. A date and time variable takes a further step
  // through the time stamp.
  if (entry.DataType == usdFloat) {
    double real = 0;
    std::memcpy(&real, &entry.Value, sizeof real);
    BmxVariantSetDoubleValue(value, real);
    if (kind == bvkDateTime) BmxVariantSetDateTimeValue(value, BmxVariantGetAsTimeStamp(value));
    return;
  }
  // An integer entry carries no kind of its own, so the receiving variable's kind decides whether
  // the number is read as a time, a date or a plain integer.
  const int64_t n = int64_t(entry.Value);
  switch (kind) {
    case bvkTime: BmxVariantSetTimeValue(value, n); break;
    case bvkDate: BmxVariantSetDateValue(value, n); break;
    default: BmxVariantSetInt64Value(value, n); break;
  }
}

// A value into an entry in the entry's own type: a text into a new buffer,
// a date and time as its floating form, anything else as a 64-bit number.
void PlClassSetEntry(bmxcoresolver::TBmxCoreSolver& solver, TUserStackEntry& entry, const TBmxVariant& value) {
  if (entry.DataType == usdWideString) {
    TBmxVariant text;
    // A value that cannot be converted becomes an empty text, so the caller still gets a valid
    // string entry instead of an error.
    if (value.Kind == bvkString)
      BmxVariantCopy(text, value);
    else if (solver.ConvertVariant(text, value, bvkString, false) != 0)
      BmxVariantSetStringValue(text, u"");
    SetSysStringValue(entry, text.Text);
    return;
  }
  // Zero serves both remaining entry types, because all-zero bits are also the double 0.0. The
  // distinction between null and 0 is lost here.
  if (BmxVariantIsNull(value) || BmxVariantIsEmpty(value)) {
    entry.Value = 0;
    return;
  }
  if (entry.DataType == usdFloat) {
    const double real = value.Kind == bvkDateTime ? BmxVariantGetAsExtended(value) : BmxVariantGetDouble(value);
    std::memcpy(&entry.Value, &real, sizeof real);
    return;
  }
  // A real going into an integer entry is cut towards zero: 2.9 becomes 2 and -2.9 becomes -2.
  entry.Value = value.Kind == bvkReal ? uint64_t(int64_t(BmxVariantGetDouble(value))) : uint64_t(BmxVariantGetInt64(value));
}

}  // namespace

TBmxNativeEasyObjectClass::TBmxNativeEasyObjectClass(std::string name, TBmxCompiler& compiler, uint16_t unit)
    : TEasyObjectClass(std::move(name), "", {}), Compiler(compiler), Vars(compiler.GetVariables()), Unit(unit) {}

// Counts afresh from the symbol store on each call, so variables and procedures compiled after the
// class was registered are included.
int32_t TBmxNativeEasyObjectClass::GetMemberCount() const {
  const bmxvars::TBmxEasyUnit* unit = Vars.GetUnit(Unit);
  int32_t count = unit ? int32_t(unit->Descriptions.size()) : 0;
  for (uint16_t p = 1; p <= Vars.GetProcedureCount(); ++p)
    if (const bmxvars::TBmxEasyProc* proc = Vars.GetProcedure(p); proc && proc->Unit == Unit) ++count;
  return count;
}

// Walks the store's procedures and counts down those of this unit. With 2 variables and the unit
// owning procedures 3 and 5, member 4 starts with left = 2; procedure 3 takes it to 1 and
// procedure 5 to 0, so 5 is returned.
uint16_t TBmxNativeEasyObjectClass::ProcedureOf(int32_t member) const {
  const bmxvars::TBmxEasyUnit* unit = Vars.GetUnit(Unit);
  if (!unit) return 0;
  int32_t left = member - int32_t(unit->Descriptions.size());
  if (left < 1) return 0;
  for (uint16_t p = 1; p <= Vars.GetProcedureCount(); ++p) {
    const bmxvars::TBmxEasyProc* proc = Vars.GetProcedure(p);
    if (proc && proc->Unit == Unit && --left == 0) return p;
  }
  return 0;
}

TMemberAttributes TBmxNativeEasyObjectClass::GetMemberAttribute(int32_t number) const {
  TMemberAttributes a;
  const bmxvars::TBmxEasyUnit* unit = Vars.GetUnit(Unit);
  if (!unit || number < 1) return a;
  const int32_t variables = int32_t(unit->Descriptions.size());
  a.MemberId = uint16_t(number);
  if (number <= variables) {
    const bmxvars::TBmxLocalVarDef& d = unit->Descriptions[size_t(number - 1)];
    a.Name = d.Name;
    a.Property = true;
    a.Signature.push_back({"", d.DataType, 0, uint16_t(d.Class == bmxvars::vcArray ? d.ArrayDef.Dimensions : 0)});
    return a;
  }
  const bmxvars::TBmxEasyProc* proc = Vars.GetProcedure(ProcedureOf(number));
  // A fresh record is returned rather than a, whose MemberId is already set, so that a number past
  // the last member looks the same as one below 1.
  if (!proc) return TMemberAttributes();
  a.Name = proc->Name;
  a.Signature.push_back({"", proc->ResultType, 1, 0});
  // Parameters are described before the procedure's local variables, so the first ParamCount
  // descriptions are the signature and the rest stay hidden.
  for (uint16_t i = 0; i < proc->ParamCount && i < proc->Descriptions.size(); ++i) {
    const bmxvars::TBmxLocalVarDef& d = proc->Descriptions[i];
    a.Signature.push_back({d.Name, d.DataType, uint8_t((d.Flags & 1) ? 2 : 0),
                           uint16_t(d.Class == bmxvars::vcArray ? d.ArrayDef.Dimensions : 0)});
  }
  return a;
}

// Builds the variables in the order of the unit's descriptions. CallMember indexes them with
// member - 1, so this order must match GetMemberAttribute.
std::unique_ptr<TEasyObject> TBmxNativeEasyObjectClass::CreateInstance(int16_t session, int16_t classId) {
  auto object = std::make_unique<TBmxNativeEasyObject>(session, classId);
  if (const bmxvars::TBmxEasyUnit* unit = Vars.GetUnit(Unit))
    for (const bmxvars::TBmxLocalVarDef& d : unit->Descriptions) {
      if (d.Class == bmxvars::vcArray)
        object->Variables.push_back(
            std::make_unique<bmxvars::TBmxArrayVariable>(d.Name, 0, Unit, d.DataType, d.ArrayDef));
      else
        object->Variables.push_back(std::make_unique<bmxvars::TBmxSingleVariable>(d.Name, 0, Unit, d.DataType));
    }
  return object;
}

TBmxNativeEasyObject::~TBmxNativeEasyObject() = default;

int16_t TBmxNativeEasyObject::CallMember(uint16_t member, TUserStackEntry* entries, bool /*flag*/,
                                         bool propertyRead) {
  if (member < 1 || !entries) return 0;
  const auto* cls = dynamic_cast<const TBmxNativeEasyObjectClass*>(EasyObjectClasses().GetClass(ClassId));
  if (!cls) return 0;
  TBmxCompiler& compiler = cls->GetCompiler();
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  // The instance's own variable count separates properties from methods: with 2 variables, members
  // 1 and 2 are variables and member 3 is the unit's first procedure.
  if (member <= Variables.size()) {
    bmxvars::TBmxVariable& variable = *Variables[member - 1];
    TBmxVariant value;
    if (propertyRead) {
      variable.GetValue(value);
      PlClassSetEntry(solver, entries[0], value);
    } else {
      // The new value is the argument after the result and the object.
      PlClassEntryValue(entries[2], variable.DataType, value);
      variable.SetValue(value);
    }
    return 0;
  }
  // ProcedureOf gives 0 for a number past the last procedure; RunMethod then finds no procedure
  // and returns 136.
  return RunMethod(cls->ProcedureOf(member), entries);
}

// Runs in a fixed order: open a parameter list, make the variables, bind the arguments, begin the
// call, execute, copy back. Errors come back as positive numbers, although InitVars and
// ExecuteProcedure report them as negative ones.
int16_t TBmxNativeEasyObject::RunMethod(uint16_t procedure, TUserStackEntry* entries) {
  const auto* cls = dynamic_cast<const TBmxNativeEasyObjectClass*>(EasyObjectClasses().GetClass(ClassId));
  if (!cls) return 0;
  TBmxCompiler& compiler = cls->GetCompiler();
  bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
  bmxvars::TBmxVariables& vars = compiler.GetVariables();
  bmxvars::TBmxEasyProc* proc = vars.GetProcedure(procedure);
  if (!proc) return 136;
  // The parameters are made for this call and bound to the arguments; the
  // caller's unit, frame and strict-types flag come back whatever happens.
  const uint16_t unit = vars.CurrentUnit;
  const uint16_t mark = vars.BeginParamList(proc->Unit);
  uint16_t frame = vars.GetFrameBase();
  // Undoes the call on every way out, including the early error returns. Frame is a reference, so
  // the destructor sees the value BeginProcCall stores later. Until Before is filled, the instance
  // loop has nothing to trim.
  struct TRestore {
    bmxcoresolver::TBmxCoreSolver& Solver;
    bmxvars::TBmxVariables& Vars;
    bmxvars::TBmxEasyProc& Proc;
    uint16_t Unit, Mark;
    uint16_t& Frame;
    bool Strict;
    std::vector<size_t> Before;
    ~TRestore() {
      Vars.EndProcCall(Unit, Mark, Frame);
      for (size_t i = 0; i < Proc.Descriptions.size() && i < Before.size(); ++i) {
        auto& instances = Proc.Descriptions[i].Instances;
        if (instances.size() > Before[i]) instances.resize(Before[i]);
      }
      Solver.SetStrictTypes(Strict);
    }
  } restore{solver, vars, *proc, unit, mark, frame, solver.SetStrictTypes(proc->GetStrictTypes()), {}};
  // Records how many instances each variable had, so that only those made for this call are
  // dropped. When a method calls itself, the outer call's instances lie below the mark and
  // survive.
  for (const bmxvars::TBmxLocalVarDef& d : proc->Descriptions) restore.Before.push_back(d.Instances.size());
  if (const int32_t made = vars.InitVars(proc->Descriptions, true); made < 0) return int16_t(-made);
  const size_t count = std::min<size_t>(proc->ParamCount, proc->Descriptions.size());
  // The argument stack holds the result, the object and 18 arguments.
  if (count + 2 > size_t(TUserStackBuilder::Capacity)) return 118;
  for (size_t i = 0; i < count; ++i) {
    const bmxvars::TBmxLocalVarDef& d = proc->Descriptions[i];
    if (d.Instances.empty()) return 136;
    if (d.Class == bmxvars::vcArray) return 51;
    TBmxVariant v;
    PlClassEntryValue(entries[i + 2], d.DataType, v);
    int16_t error = 0;
    // back() is the instance InitVars has just added; earlier ones belong to calls still running.
    solver.SetVariableValue(d.Instances.back(), v, error);
    if (error > 0) return error;
  }
  frame = vars.BeginProcCall();
  TBmxVariant result;
  // The instance's ObjectId goes along as the object, which is how names in the module's code
  // reach this instance's variables.
  const int16_t r = compiler.ExecuteProcedure(int16_t(ObjectId), solver.GetEvalContext(), result, procedure);
  if (r != 0) return int16_t(-r);
  // By-reference parameters and the result go back through their entries.
  for (size_t i = 0; i < count; ++i) {
    const bmxvars::TBmxLocalVarDef& d = proc->Descriptions[i];
    if ((d.Flags & 1) == 0) continue;
    TBmxVariant v;
    int16_t side = 0;
    if (vars.GetVarAsVariant(d.Instances.back(), 3, v, side) <= 0) PlClassSetEntry(solver, entries[i + 2], v);
  }
  // A procedure without a result type leaves the result entry as the caller set it.
  if (proc->ResultType != 0) PlClassSetEntry(solver, entries[0], result);
  return 0;
}

// Takes the class name from the unit's file name up to the last dot: "Customer.mod" gives
// "Customer" and "a.b.mod" gives "a.b". Setting Kind to utClass also makes DefineVars record the
// module variables as members, so this must run before the first of them is declared.
int16_t RegisterNativeClass(TBmxCompiler& compiler, uint16_t unit) {
  bmxvars::TBmxVariables& vars = compiler.GetVariables();
  bmxvars::TBmxEasyUnit* u = vars.GetUnit(unit);
  if (!u || u->Name.empty()) return 0;
  u->Kind = bmxvars::utClass;
  std::string name = u->Name;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return RegisterEasyObjectClass(std::make_unique<TBmxNativeEasyObjectClass>(name, compiler, unit));
}

// Host classes fail the cast and another session's classes have a different store address, so both
// stay registered.
void UnregisterNativeClasses(const bmxvars::TBmxVariables& vars) {
  TEasyObjectClasses& classes = EasyObjectClasses();
  for (int32_t id = FirstClassId; id < FirstClassId + classes.GetCount(); ++id)
    if (const auto* native = dynamic_cast<const TBmxNativeEasyObjectClass*>(classes.GetClass(id));
        native && native->GetVariables() == &vars)
      classes.DeleteClass(id);
}

}  // namespace brenmox

using namespace brenmox;

extern "C" {

int16_t BmxSessRegisterClass(int16_t session, const char* className, const char* secondName, int16_t count,
                             const ::TBmxMethod* methods, TBmxMemberCallback callback) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    TBmxServices& services = compiler->Services();
    // A null record pointer is accepted only with a count of 0, which registers a class without
    // members of its own.
    if (count < 0 || (count > 0 && !methods)) return rc::Unspecified;
    std::vector<brenmox::TBmxMethod> rows;
    rows.reserve(size_t(count));
    for (int16_t i = 0; i < count; ++i) {
      const ::TBmxMethod& m = methods[i];
      rows.push_back({uint16_t(m.MemberNo), PlClassField(m.Name), PlClassField(m.SecondName),
                      PlClassField(m.Parameters), uint16_t(m.Value), uint8_t(m.Flags & 3),
                      PlClassField(m.ResultType), PlClassField(m.Description)});
    }
    try {
      std::vector<TMemberAttributes> members;
      const int32_t r = MemberAttributesListFromBmxMethods(rows, members);
      if (r == -err::UnknownIdentifier) return rc::InvalidIdentifier;
      if (r != 0) return rc::Unspecified;
      const int16_t id = RegisterEasyObjectClass(
          std::make_unique<TExternalEasyObjectClass>(bmxeng::TextIn(className), bmxeng::TextIn(secondName),
                                                     members, callback));
      return id > 0 ? id : int16_t(rc::Unspecified);
    } catch (const EBmxEngine& e) {
      // The engine's own number and text are kept as the session's last error, because the return
      // value says no more than EngineError.
      services.SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
      return rc::EngineError;
    }
  });
}

// The session is needed for the handle check and the error guard only: the registry belongs to the
// process, so the class goes for all sessions. The result of the removal is not reported.
int16_t BmxSessUnregisterClass(int16_t session, const char* className) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    UnregisterEasyObjectClass(bmxeng::TextIn(className));
    return 0;
  });
}

}  // extern "C"
