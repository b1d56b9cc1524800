// Calls of procedures of the procedural language (tag 223) and of declared
// external procedures (tag 231). For the latter the arguments the
// declared signature asks for are read onto the typed argument stack, the
// call is made in executing mode, and the result and every argument passed
// by reference come back.

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxextcalls.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;
using bmxcoresolver::tgMethodCall;
using bmxcoresolver::tgPropertyRead;
using bmxcoresolver::tgPropertyWrite;

namespace {

constexpr uint8_t kVariableTag = 255;

bool IsObjectKind(int16_t kind) { return kind == bvkObject || kind >= 1000; }

void PushZero(TUserStackBuilder& stack, int16_t kind) {
  switch (kind) {
    case bvkReal:
    case bvkDateTime: stack.PushDouble(0); break;
    case bvkString: stack.PushString(u""); break;
    default: stack.PushInt64(0); break;
  }
}

// Pushes a value of a plain kind, a date and time as its double form.
void PushValue(TUserStackBuilder& stack, int16_t kind, const TBmxVariant& v) {
  switch (kind) {
    case bvkReal: stack.PushDouble(BmxVariantGetDouble(v)); break;
    case bvkDateTime: stack.PushDouble(BmxVariantGetAsExtended(v)); break;
    case bvkString: stack.PushString(v.Text); break;
    default: stack.PushInt64(BmxVariantGetInt64(v)); break;
  }
}

void PushOut(TUserStackBuilder& stack, uint16_t varNo, int16_t kind, const TBmxVariant& v) {
  switch (kind) {
    case bvkReal: stack.PushOutDouble(varNo, BmxVariantGetDouble(v)); break;
    case bvkDateTime: stack.PushOutDouble(varNo, BmxVariantGetAsExtended(v)); break;
    case bvkString: stack.PushOutString(varNo, v.Text); break;
    default: stack.PushOutInt64(varNo, BmxVariantGetInt64(v)); break;
  }
}

void PopInto(TUserStackBuilder& stack, int16_t kind, TBmxVariant& value) {
  switch (kind) {
    case bvkReal: BmxVariantSetDoubleValue(value, stack.PopDouble()); break;
    case bvkString: BmxVariantSetStringValue(value, stack.PopString()); break;
    case bvkTime: BmxVariantSetTimeValue(value, stack.PopInt64()); break;
    case bvkDate: BmxVariantSetDateValue(value, stack.PopInt64()); break;
    case bvkDateTime: {
      TBmxVariant d;
      BmxVariantSetDoubleValue(d, stack.PopDouble());
      BmxVariantSetDateTimeValue(value, BmxVariantGetAsTimeStamp(d));
      break;
    }
    default: BmxVariantSetInt64Value(value, stack.PopInt64()); break;
  }
}

constexpr uint8_t kArrayTag = 251;

struct TArgument {
  bool ByReference = false;
  bool Array = false;
  bool Object = false;
  uint16_t VarNo = 0;
  int16_t Kind = 0;
};

// The signature of what is called: 231 an external function, 232 a
// function of a function class, 233 to 235 a member of the value's class
// (234: the property made into a method of one argument, its new value).
bool SignatureOf(TBmxCoreSolver& solver, uint8_t code, uint16_t number, const TBmxVariant& value,
                 TMemberAttributes& attributes) {
  try {
    switch (code) {
      case 231: {
        TBmxServices* services = solver.GetServices();
        auto* calls = services ? dynamic_cast<TBmxExternalCalls*>(services->GetExternalCalls()) : nullptr;
        return calls && calls->GetFunction(int16_t(number), attributes) && !attributes.Signature.empty();
      }
      case 232: attributes = solver.GetFunctionAttributes(number); break;
      default: attributes = solver.GetMemberAttributes(value.Kind, number); break;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (attributes.Signature.empty()) return false;
  if (code == tgPropertyWrite) {
    TEasyMemberSignature property = attributes.Signature[0];
    attributes.Signature = {TEasyMemberSignature{"", 0, 0, 0}, property};
    attributes.Attribute = 1;
  }
  return true;
}

// Pushes an array variable's elements as an array entry that brings them
// back: Integer and Real arrays only.
bool PushArray(TBmxCoreSolver& solver, TUserStackBuilder& stack, const TEasyMemberSignature& p, uint16_t varNo) {
  bmxvars::TBmxVariables* vars = solver.GetVariables();
  auto* array = vars ? dynamic_cast<bmxvars::TBmxArrayVariable*>(vars->GetVariable(varNo)) : nullptr;
  if (!array || array->DataType != p.TypeCode || vars->VarGetArrayDim(varNo) != int32_t(p.Dimensions) ||
      (p.TypeCode != bvkInteger && p.TypeCode != bvkReal))
    return false;
  const int64_t count = vars->GetArrayItemCount(varNo);
  if (count > int64_t(INT32_MAX)) return false;
  const uint8_t* memory = vars->GetArrayMemory(varNo);
  std::vector<int64_t> integers;
  std::vector<double> reals;
  if (p.TypeCode == bvkInteger) {
    integers.resize(size_t(count));
    if (memory && count > 0) std::memcpy(integers.data(), memory, size_t(count) * 8);
    stack.PushOutInt64Array(varNo, integers.data(), int32_t(count));
  } else {
    reals.resize(size_t(count));
    if (memory && count > 0) std::memcpy(reals.data(), memory, size_t(count) * 8);
    stack.PushOutDoubleArray(varNo, reals.data(), int32_t(count));
  }
  return true;
}

// The array entry on top back into its variable: a one-dimensional array
// is resized to the element count the callee left; one of more dimensions
// keeps its shape and takes back as many elements as both hold.
void PopArray(TBmxCoreSolver& solver, TUserStackBuilder& stack, const TArgument& a) {
  bmxvars::TBmxVariables* vars = solver.GetVariables();
  std::array<int32_t, bmxvars::MaxArrayDimensions> bounds{};
  stack.PeekArrayDimensions(bounds.data(), int32_t(bounds.size()) - 1);
  const int32_t dimensions = vars ? vars->VarGetArrayDim(a.VarNo) : 0;
  if (!vars || dimensions < 1 || (dimensions == 1 && vars->RedimArrayVar(a.VarNo, bounds) != 0)) {
    stack.Pop();
    return;
  }
  const int64_t count = vars->GetArrayItemCount(a.VarNo);
  uint8_t* memory = vars->GetArrayMemory(a.VarNo);
  std::vector<uint8_t> elements(size_t(std::max<int64_t>(count, 0)) * 8);
  int32_t copied = 0;
  if (a.Kind == bvkInteger)
    stack.PopOutint64Array(reinterpret_cast<int64_t*>(elements.data()), int32_t(count), copied);
  else
    stack.PopOutDoubleArray(reinterpret_cast<double*>(elements.data()), int32_t(count), copied);
  if (memory && copied > 0) std::memcpy(memory, elements.data(), size_t(copied) * 8);
}

// Calls by a signature described at run time (tags 231 and 232, and the
// members of script objects): the arguments the signature asks for go onto
// the typed argument stack, the call is made in executing mode, and the
// result and every argument passed by reference come back, also after a
// failed call.
// One argument of a system call onto the stack (its entry even when it was
// left out); false, with the error set, for an argument that cannot go.
bool PushSystemArgument(TBmxCoreSolver& solver, TUserStackBuilder& stack, const TEasyMemberSignature& p, bool has,
                        const std::string& name, TArgument& a) {
  a.Kind = p.TypeCode;
  if (IsObjectKind(p.TypeCode)) {
    a.Object = true;
    TBmxVariant v;
    if (has && !solver.CheckType(bvkObject, v)) return false;
    stack.PushInt64(has ? int64_t(v.Word32) : 0);
  } else if (p.Dimensions > 0) {
    a.Array = true;
    if (!solver.SkipChar(kArrayTag)) {
      if (!solver.HasError()) solver.SetError(err::ArrayVariableExpected);
      return false;
    }
    const uint16_t varNo = solver.ReadWord();
    solver.ReadByte();  // the dimension count
    bmxvars::TBmxVariables* vars = solver.GetVariables();
    a.VarNo = vars ? vars->NormVarNr(varNo) : varNo;
    if (solver.HasError() || !PushArray(solver, stack, p, a.VarNo)) {
      if (!solver.HasError()) solver.SetError(err::ArrayVariableExpected);
      return false;
    }
  } else if (p.TypeCode < bvkInteger || p.TypeCode > bvkDateTime) {
    solver.SetError(err::TypeMismatch, name);
    return false;
  } else if (p.Flags != 0) {
    a.ByReference = true;
    if (!has) {
      a.ByReference = false;
      if (p.TypeCode == bvkString) {
        // An absent text goes to a system variable rather than nowhere.
        bmxvars::TBmxVariables* vars = solver.GetVariables();
        a.ByReference = vars != nullptr;
        a.VarNo = vars ? vars->GetSysVariableNo(9) : 0;
      }
      if (a.ByReference)
        stack.PushOutString(a.VarNo, u"");
      else
        PushZero(stack, p.TypeCode);
    } else if (!solver.SkipChar(kVariableTag)) {
      solver.SetError(err::VariableExpected);
      return false;
    } else {
      a.VarNo = solver.ReadWord();
      TBmxVariant v;
      int16_t side = 0;
      bmxvars::TBmxVariables* vars = solver.GetVariables();
      if (!vars || vars->GetVarAsVariant(a.VarNo, solver.Mode, v, side) > 0) {
        solver.SetError(err::VariableExpected);
        return false;
      }
      if (side != 0) solver.TestFC();
      PushOut(stack, a.VarNo, p.TypeCode, v);
    }
  } else if (!has) {
    PushZero(stack, p.TypeCode);
  } else {
    TBmxVariant v;
    if (!solver.CheckType(p.TypeCode, v)) return false;
    if (solver.GetEM() && ((p.TypeCode == bvkDate && BmxVariantGetInt64(v) < 367) ||
                           (p.TypeCode == bvkDateTime && BmxVariantGetAsTimeStamp(v).Date < 545))) {
      solver.SetError(err::IllegalOperand, p.Name);
      return false;
    }
    PushValue(stack, p.TypeCode, v);
  }
  return true;
}

// The call itself, in executing mode: an external call, a function of an
// object or a property or method of the object in the value.
void CallSystemMember(TBmxCoreSolver& solver, uint8_t code, uint16_t number, int16_t objectId, const std::string& name,
                      TUserStackBuilder& stack) {
  const bool executing = solver.GetExecuting();
  TUserStackEntry* entries = stack.GetEntries();
  int16_t r = 0;
  switch (code) {
    case 231: {
      auto* calls = dynamic_cast<TBmxExternalCalls*>(solver.GetServices()->GetExternalCalls());
      const int16_t status = calls->CallExtCall(int16_t(number), entries, stack.GetCount());
      if (status == ExtCallNotBound) solver.SetError(err::ExternalProcedureNotFound, name);
      if (status == ExtCallFailed) solver.SetError(err::ErrorExecutingExternalProcedure, name);
      break;
    }
    case 232:
      r = solver.ExecuteFunction(number, entries, executing);
      if (r != 0) {
        const int16_t object = solver.GetFunctionObjectId(number);
        solver.SetError(r < 0 ? int16_t(-r) : r, object > 0 ? solver.GetLastObjectErrorDesc(object) : name);
      }
      break;
    default:
      if (objectId <= 0) {
        solver.SetError(err::InvalidObject);
        break;
      }
      r = code == tgPropertyRead ? solver.GetPropertyValue(objectId, number, entries, executing)
                                 : solver.ExecuteMethod(objectId, number, entries, executing);
      if (r != 0) solver.SetError(r < 0 ? int16_t(-r) : r, solver.GetLastObjectErrorDesc(objectId));
      break;
  }
}

void PopSystemArguments(TBmxCoreSolver& solver, TUserStackBuilder& stack, const std::vector<TArgument>& arguments) {
  for (size_t j = arguments.size(); j-- > 0;) {
    const TArgument& a = arguments[j];
    if (a.Array) {
      PopArray(solver, stack, a);
      continue;
    }
    if (!a.ByReference) {
      stack.Pop();
      continue;
    }
    TBmxVariant v;
    PopInto(stack, a.Kind, v);
    int16_t error = 0;
    solver.SetVariableValue(a.VarNo, v, error);
    if (error > 0 && !solver.HasError()) solver.SetError(error);
  }
}

void SystemFunction(TBmxCoreSolver& solver, uint8_t code, TBmxVariant& value) {
  const uint16_t number = solver.ReadWord();
  if (solver.HasError()) return;
  TMemberAttributes attributes;
  if (!SignatureOf(solver, code, number, value, attributes)) return solver.SetError(err::InvalidMember);
  const auto& signature = attributes.Signature;
  // The stack holds the result, the object id and the arguments.
  if (signature.size() + 1 > size_t(TUserStackBuilder::Capacity)) return solver.SetError(err::ErrorExecutingExternalProcedure, attributes.Name);
  const int16_t objectId = code >= tgPropertyRead ? int16_t(value.Word32) : int16_t(0);
  TUserStackBuilder stack;
  stack.NewStack();
  const int16_t resultKind = signature[0].TypeCode;
  if (resultKind == 0)
    stack.PushInt64(0);  // an empty entry
  else
    PushZero(stack, resultKind);
  stack.PushInt64(objectId);
  std::vector<TArgument> arguments;
  int present = 0;
  // A parameter beyond the required count may be left out; the rest need
  // their argument.
  const size_t required = attributes.Attribute == 0 ? signature.size() - 1 : attributes.Attribute;
  for (size_t j = 1; j < signature.size() && !solver.HasError(); ++j) {
    const TEasyMemberSignature& p = signature[j];
    bool has = false;
    if (code == tgPropertyWrite)
      has = solver.TestChar(tgAssign);
    else if (j > required)
      has = solver.SkipChar(j == 1 ? '(' : ',');
    else
      has = solver.CheckArgSeparator(j == 1 ? '(' : ',');
    if (solver.HasError()) break;
    present += has ? 1 : 0;
    TArgument a;
    if (!PushSystemArgument(solver, stack, p, has, attributes.Name, a)) break;
    arguments.push_back(a);
  }
  if (!solver.HasError() && present > 0 && code != tgPropertyWrite) solver.TestChar(')');
  if (!solver.HasError() && solver.GetEM()) CallSystemMember(solver, code, number, objectId, attributes.Name, stack);
  // The by-reference arguments come back, from the last to the first, also
  // after a failed call.
  PopSystemArguments(solver, stack, arguments);
  // Entries pushed for arguments that were never reached.
  while (stack.GetCount() > 2) stack.Pop();
  stack.Pop();  // the object id
  if (resultKind == 0) {
    stack.Pop();
  } else {
    TBmxVariant result;
    if (IsObjectKind(resultKind)) {
      BmxVariantSetObjectValue(result, resultKind, uint32_t(stack.PopInt64()));
    } else {
      PopInto(stack, resultKind, result);
    }
    if (!solver.HasError()) BmxVariantCopy(value, result);
  }
}


// A procedure of the symbol store (tag 223): its parameters are made for
// this call, bound to the arguments (arrays and by-reference parameters
// refer to the caller's variables, value parameters take the argument's
// value), and the procedural language runs it. Whatever happens, the
// parameters go again and the caller's unit, frame and strict-types flag
// come back.
void ProcedureCall(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint16_t number = solver.ReadWord();
  if (solver.HasError() || number == 0) return;  // 0: the keyword Default
  bmxvars::TBmxVariables* vars = solver.GetVariables();
  bmxvars::TBmxEasyProc* proc = vars ? vars->GetProcedure(number) : nullptr;
  if (!proc) return solver.SetError(err::InvalidMember, std::to_string(number));
  const int16_t objectId = IsObjectKind(value.Kind) ? int16_t(value.Word32) : int16_t(0);
  const uint16_t unit = vars->CurrentUnit;
  const uint16_t mark = vars->BeginParamList(proc->Unit);
  // Until the call begins the frame is the caller's; afterwards the one
  // the call replaced.
  uint16_t frame = vars->GetFrameBase();
  const bool strict = solver.SetStrictTypes(proc->GetStrictTypes());
  struct TRestore {
    TBmxCoreSolver& Solver;
    bmxvars::TBmxVariables& Vars;
    bmxvars::TBmxEasyProc& Proc;
    uint16_t Unit, Mark;
    uint16_t& Frame;
    bool Strict;
    // The instances each description had before this call: a call that
    // could make only some of its parameters takes back only those, never
    // the ones of an outer call of the same procedure.
    std::vector<size_t> Before;
    ~TRestore() {
      Vars.EndProcCall(Unit, Mark, Frame);
      for (size_t i = 0; i < Proc.Descriptions.size() && i < Before.size(); ++i) {
        auto& instances = Proc.Descriptions[i].Instances;
        if (instances.size() > Before[i]) instances.resize(Before[i]);
      }
      Solver.SetStrictTypes(Strict);
    }
  } restore{solver, *vars, *proc, unit, mark, frame, strict, {}};
  for (const bmxvars::TBmxLocalVarDef& d : proc->Descriptions) restore.Before.push_back(d.Instances.size());
  const int32_t made = vars->InitVars(proc->Descriptions, true);
  if (made < 0) solver.ErrorCode = int16_t(-made);
  const size_t count = std::min<size_t>(proc->ParamCount, proc->Descriptions.size());
  for (size_t i = 0; i < count && solver.ErrorCode == 0; ++i) {
    if (!solver.TestChar(i == 0 ? '(' : ',')) break;
    const bmxvars::TBmxLocalVarDef& d = proc->Descriptions[i];
    if (d.Instances.empty()) return solver.SetError(err::InvalidMember, d.Name);
    const uint16_t parameter = d.Instances.back();
    if (d.Class == bmxvars::vcArray || (d.Flags & 1) != 0) {
      const bool array = d.Class == bmxvars::vcArray;
      if (!solver.SkipChar(array ? kArrayTag : kVariableTag)) {
        if (!solver.HasError()) solver.SetError(array ? 51 : 89);
        break;
      }
      const uint16_t source = solver.ReadWord();
      if (array) solver.ReadByte();  // the dimension count
      if (solver.HasError()) break;
      const int16_t r = solver.SetVariableReference(parameter, vars->NormVarNr(source));
      if (r < 0) solver.ErrorCode = int16_t(-r);
    } else {
      TBmxVariant v;
      if (!solver.CheckType(d.DataType, v)) break;
      int16_t error = 0;
      solver.SetVariableValue(parameter, v, error);
      if (error > 0) solver.SetError(error);
    }
  }
  if (count > 0 && solver.ErrorCode == 0) solver.TestChar(')');
  // A procedure without parameters may be written with empty brackets.
  if (count == 0 && solver.ErrorCode == 0 && solver.SkipChar('(')) solver.TestChar(')');
  frame = vars->BeginProcCall();
  BmxVariantClear(value);
  if (solver.ErrorCode == 0 && solver.GetEM()) {
    const bool factorOnly = solver.GetFactorOnly();
    solver.SetFactorOnly(false);
    const int16_t r = solver.GetEvents().ExecuteProcedure(objectId, solver.GetEvalContext(), number, value);
    solver.SetFactorOnly(factorOnly);
    if (r != 0) solver.SetError(int16_t(-r), proc->Name);
  } else {
    BmxVariantSetDefaultValue(value, proc->ResultType);
    solver.TestFC();
  }
}

}  // namespace

void RegisterExternalCallGroup() {
  for (const uint8_t code : {tgExternal, tgSystemFunction, bmxcoresolver::tgPropertyRead,
                             bmxcoresolver::tgPropertyWrite, bmxcoresolver::tgMethodCall})
    bmxcoresolver::SetBmxTagHandler(code, &SystemFunction);
  bmxcoresolver::SetBmxTagHandler(223, &ProcedureCall);
}

}  // namespace brenmox::bmxfunctions
