#pragma once
// Script classes made from class modules: a module whose first line is
// "class" gives a class named after its file (without extension) whose
// properties are the module's variables and whose methods are its
// procedures. Instances hold their own copy of every module variable.
//
// Native classes refer to their session's symbol store, so a store's
// classes go from the process-wide registry before the store does
// (UnregisterNativeClasses). Like the registry, this takes no lock.
//
// A method of an instance runs the module's procedure with the instance as
// its object: its own members are the instance's variables. Arguments and
// results travel on the solver's argument entries (result, object id, then
// one entry per parameter); value and by-reference parameters of the plain
// kinds are carried, arrays are not (error 51).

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

class TBmxCompiler;

class TBmxNativeEasyObjectClass : public TEasyObjectClass {
public:
  TBmxNativeEasyObjectClass(std::string name, TBmxCompiler& compiler, uint16_t unit);
  // The unit's module variables, then its procedures in the store's order.
  int32_t GetMemberCount() const override;
  // Members from 1: a variable is a property (one signature entry, its
  // type); a procedure a method (entry 0 its result type with flag 1, then
  // each parameter with flag 2 when it is passed by reference).
  TMemberAttributes GetMemberAttribute(int32_t number) const override;
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override;
  uint16_t GetUnit() const { return Unit; }
  const bmxvars::TBmxVariables* GetVariables() const { return &Vars; }
  TBmxCompiler& GetCompiler() const { return Compiler; }
  // The store's number of the procedure of a member, 0 for a variable or
  // a number outside.
  uint16_t ProcedureOf(int32_t member) const;

private:
  TBmxCompiler& Compiler;
  bmxvars::TBmxVariables& Vars;
  uint16_t Unit;
};

class TBmxNativeEasyObject : public TEasyObject {
public:
  using TEasyObject::TEasyObject;
  ~TBmxNativeEasyObject() override;
  // Member from 1. A variable of the instance: read puts its value into
  // the result entry (entries[0]) in that entry's type; write stores the
  // argument (entries[2]) and the variable converts it to its own type. A
  // procedure: runs it for this instance. 0, or the run's error.
  int16_t CallMember(uint16_t member, TUserStackEntry* entries, bool flag, bool propertyRead) override;
  // Runs a procedure of the class module for this instance: 0 or the error.
  int16_t RunMethod(uint16_t procedure, TUserStackEntry* entries);
  std::vector<std::unique_ptr<bmxvars::TBmxVariable>> Variables;
};

// Marks the unit a class unit and registers its class: the class id, or 0
// when the unit has no name or a class of that name exists.
int16_t RegisterNativeClass(TBmxCompiler& compiler, uint16_t unit);
// Unregisters every native class of the store.
void UnregisterNativeClasses(const bmxvars::TBmxVariables& vars);

}  // namespace brenmox
