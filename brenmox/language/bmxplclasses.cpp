// Script classes whose members a host implements: registered through the
// job interface from TBmxMethod records, their members answered by the
// host's callback.

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplclasses.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/language/bmxplcompiler.h"
#include "platform/text.h"

namespace brenmox {

namespace {

namespace rc = brenmox::bmxresult;

constexpr int32_t MemberCalledAsMethod = 233;
constexpr int32_t MemberUsedAsProperty = 235;

class TExternalEasyObject : public TEasyObject {
public:
  TExternalEasyObject(int16_t session, int16_t classId, TBmxMemberCallback callback)
      : TEasyObject(session, classId), Callback(callback) {}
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
  TExternalEasyObjectClass(std::string name, std::span<const TMemberAttributes> members, TBmxMemberCallback callback)
      : TEasyObjectClass(std::move(name), "", members), Callback(callback) {}
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
    return std::make_unique<TExternalEasyObject>(session, classId, Callback);
  }

private:
  TBmxMemberCallback Callback;
};

// A text field of a record, up to its zero or its end.
template <size_t N>
std::string_view PlClassField(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

// --- Classes from class modules ---------------------------------------------------------

TBmxNativeEasyObjectClass::TBmxNativeEasyObjectClass(std::string name, bmxvars::TBmxVariables& vars, uint16_t unit)
    : TEasyObjectClass(std::move(name), "", {}), Vars(vars), Unit(unit) {}

int32_t TBmxNativeEasyObjectClass::GetMemberCount() const {
  const bmxvars::TBmxEasyUnit* unit = Vars.GetUnit(Unit);
  int32_t count = unit ? int32_t(unit->Descriptions.size()) : 0;
  for (uint16_t p = 1; p <= Vars.GetProcedureCount(); ++p)
    if (const bmxvars::TBmxEasyProc* proc = Vars.GetProcedure(p); proc && proc->Unit == Unit) ++count;
  return count;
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
  int32_t left = number - variables;
  for (uint16_t p = 1; p <= Vars.GetProcedureCount(); ++p) {
    const bmxvars::TBmxEasyProc* proc = Vars.GetProcedure(p);
    if (!proc || proc->Unit != Unit || --left > 0) continue;
    a.Name = proc->Name;
    a.Signature.push_back({"", proc->ResultType, 1, 0});
    for (uint16_t i = 0; i < proc->ParamCount && i < proc->Descriptions.size(); ++i) {
      const bmxvars::TBmxLocalVarDef& d = proc->Descriptions[i];
      a.Signature.push_back({d.Name, d.DataType, uint8_t((d.Flags & 1) ? 2 : 0),
                             uint16_t(d.Class == bmxvars::vcArray ? d.ArrayDef.Dimensions : 0)});
    }
    return a;
  }
  return TMemberAttributes();
}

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
  if (member < 1 || member > Variables.size() || !entries) return 0;
  bmxvars::TBmxVariable& variable = *Variables[member - 1];
  if (propertyRead) {
    TBmxVariant value;
    variable.GetValue(value);
    entries[0].Value = value.Word64;
  } else {
    double real = 0;
    std::memcpy(&real, &entries[0].Value, sizeof real);
    // The value comes as a Real; the variable keeps it in its own type.
    TBmxVariant value;
    if (variable.DataType == bvkInteger)
      BmxVariantSetInt64Value(value, std::isfinite(real) && std::fabs(real) < 9.2e18 ? std::llround(real) : 0);
    else
      BmxVariantSetDoubleValue(value, real);
    variable.SetValue(value);
  }
  return 0;
}

int16_t RegisterNativeClass(bmxvars::TBmxVariables& vars, uint16_t unit) {
  bmxvars::TBmxEasyUnit* u = vars.GetUnit(unit);
  if (!u || u->Name.empty()) return 0;
  u->Kind = bmxvars::utClass;
  std::string name = u->Name;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return RegisterEasyObjectClass(std::make_unique<TBmxNativeEasyObjectClass>(name, vars, unit));
}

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

int16_t BmxSessRegisterClass(int16_t session, const char* className, const char* /*secondName*/, int16_t count,
                             const ::TBmxMethod* methods, TBmxMemberCallback callback) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    TBmxServices& services = compiler->Services();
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
      if (r == -50) return rc::InvalidIdentifier;
      if (r != 0) return rc::Unspecified;
      const int16_t id = RegisterEasyObjectClass(
          std::make_unique<TExternalEasyObjectClass>(bmxeng::TextIn(className), members, callback));
      return id > 0 ? id : int16_t(rc::Unspecified);
    } catch (const EBmxEngine& e) {
      services.SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
      return rc::EngineError;
    }
  });
}

int16_t BmxSessUnregisterClass(int16_t session, const char* className) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    UnregisterEasyObjectClass(bmxeng::TextIn(className));
    return 0;
  });
}

}  // extern "C"
