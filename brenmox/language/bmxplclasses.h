#pragma once
// Script classes made from class modules: a module whose first line is
// "class" gives a class named after its file (without extension) whose
// properties are the module's variables and whose methods are its
// procedures. Instances hold their own copy of every module variable.
//
// Native classes refer to their session's symbol store, so a store's
// classes go from the process-wide registry before the store does
// (UnregisterNativeClasses). Like the registry, this takes no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxobjects.h"

namespace brenmox {

namespace bmxvars {
class TBmxVariables;
class TBmxVariable;
}  // namespace bmxvars

class TBmxNativeEasyObjectClass : public TEasyObjectClass {
public:
  TBmxNativeEasyObjectClass(std::string name, bmxvars::TBmxVariables& vars, uint16_t unit);
  // The unit's module variables, then its procedures in the store's order.
  int32_t GetMemberCount() const override;
  // Members from 1: a variable is a property (one signature entry, its
  // type); a procedure a method (entry 0 its result type with flag 1, then
  // each parameter with flag 2 when it is passed by reference).
  TMemberAttributes GetMemberAttribute(int32_t number) const override;
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override;
  uint16_t GetUnit() const { return Unit; }
  const bmxvars::TBmxVariables* GetVariables() const { return &Vars; }

private:
  bmxvars::TBmxVariables& Vars;
  uint16_t Unit;
};

class TBmxNativeEasyObject : public TEasyObject {
public:
  using TEasyObject::TEasyObject;
  ~TBmxNativeEasyObject() override;
  // Member from 1, a variable of the instance: read puts its value's 64
  // bits into the entry's value; write stores the entry's floating-point
  // value as a Real. 0.
  int16_t CallMember(uint16_t member, TUserStackEntry* entries, bool flag, bool propertyRead) override;
  std::vector<std::unique_ptr<bmxvars::TBmxVariable>> Variables;
};

// Marks the unit a class unit and registers its class: the class id, or 0
// when the unit has no name or a class of that name exists.
int16_t RegisterNativeClass(bmxvars::TBmxVariables& vars, uint16_t unit);
// Unregisters every native class of the store.
void UnregisterNativeClasses(const bmxvars::TBmxVariables& vars);

}  // namespace brenmox
