// Automation calls (tag 184), CreateOleObject, and the clipboard words.

#include "brenmox/expr/bmxautomation.h"

#include <algorithm>
#include <mutex>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "platform/clipboard.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;
using platform::AutomationValue;

// Lets scripts create automation objects, call their members and exchange text with the clipboard,
// converting between TBmxVariant and AutomationValue on the way in and out.
// RegisterAutomationGroup connects the handlers to their tag and word numbers. A handler first
// reads its operands from the solver and acts only if GetEM() is true; otherwise it just leaves a
// placeholder value, so the code position moves on the same way in both cases.
std::shared_ptr<platform::IDispatch> DispatchOf(const TBmxVariant& value) {
  // Gives a null pointer for other kinds, null values and foreign object types alike, so callers
  // need a single test.
  if (value.Kind != bvkOleObject || BmxVariantIsNull(value)) return nullptr;
  const auto* object = dynamic_cast<const TBmxDispatchObject*>(value.OleObject.get());
  return object ? object->Get() : nullptr;
}

void SetDispatchValue(TBmxVariant& value, std::shared_ptr<platform::IDispatch> dispatch) {
  BmxVariantSetOleObjectValue(value, dispatch ? std::make_shared<TBmxDispatchObject>(std::move(dispatch)) : nullptr,
                              false);
}

AutomationValue ToAutomationValue(const TBmxVariant& value) {
  AutomationValue a;
  // Tested before the switch, so that a null integer is not passed on as the number 0 but as a UI1
  // with 1. bvkEmpty is left to its own case.
  if (BmxVariantIsNull(value) && value.Kind != bvkEmpty) {
    a.VarType = AutomationValue::UI1;
    a.Int = 1;
    return a;
  }
  switch (value.Kind) {
    case bvkEmpty:
      a.VarType = AutomationValue::UI1;
      break;
    case bvkInteger: {
      const int64_t n = BmxVariantGetInt64(value);
      // The narrower type is used whenever the number fits: 2147483647 goes out as I4, 2147483648
      // as I8.
      a.VarType = n >= INT32_MIN && n <= INT32_MAX ? AutomationValue::I4 : AutomationValue::I8;
      a.Int = n;
      break;
    }
    case bvkReal:
      a.VarType = AutomationValue::R8;
      a.Real = BmxVariantGetDouble(value);
      break;
    case bvkString:
      a.VarType = AutomationValue::String;
      a.Text = value.Text;
      break;
    case bvkTime:
      a.VarType = AutomationValue::Date;
      // A time becomes a fraction of a day, so noon gives 0.5. The integer division drops anything
      // below a millisecond.
      a.Real = double(BmxVariantGetInt64(value) / TicksPerMSec) / MSecsPerDay;
      break;
    case bvkDate:
    case bvkDateTime:
      a.VarType = AutomationValue::Date;
      a.Real = BmxTimeStampToDateTime(BmxVariantGetAsTimeStamp(value));
      break;
    case bvkOleObject:
      a.VarType = AutomationValue::Dispatch;
      a.Object = DispatchOf(value);
      break;
    default:
      break;
  }
  return a;
}

bool FromAutomationValue(const AutomationValue& result, TBmxVariant& value) {
  switch (result.VarType) {
    case AutomationValue::I2: case AutomationValue::I4: case AutomationValue::Bool: case AutomationValue::I1:
    case AutomationValue::UI1: case AutomationValue::UI2: case AutomationValue::UI4: case AutomationValue::I8:
      // Any true value becomes -1, whatever non-zero number the object returned.
      BmxVariantSetInt64Value(value, result.VarType == AutomationValue::Bool ? (result.Int != 0 ? -1 : 0) : result.Int);
      return true;
    // Dates and currency come back as plain reals, so a date sent out and returned does not regain
    // its date kind.
    case AutomationValue::R4: case AutomationValue::R8: case AutomationValue::Currency: case AutomationValue::Date:
      BmxVariantSetDoubleValue(value, result.Real);
      return true;
    case AutomationValue::String:
    case AutomationValue::PlatformString:
      BmxVariantSetStringValue(value, result.Text);
      return true;
    case AutomationValue::Dispatch:
      SetDispatchValue(value, result.Object);
      return true;
    case AutomationValue::Empty:
      BmxVariantClear(value);
      return true;
    default:
      return false;
  }
}

namespace {

void DispatchMember(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint16_t length = solver.ReadWord();
  if (solver.HasError()) return;
  // Position is one ahead of the zero-based offset, hence the - 1. At Position 11 a name of 3
  // characters needs 10 + 6 = 16 bytes of code. The 64-bit sums cannot overflow, and the test runs
  // before any character is read.
  if (int64_t(solver.Position) - 1 + int64_t(length) * 2 > int64_t(solver.Code.size())) return solver.SetError(err::IncompleteExpression);
  std::u16string name;
  for (uint16_t i = 0; i < length; ++i) name.push_back(char16_t(solver.ReadWord()));
  const bool em = solver.GetEM();
  std::shared_ptr<platform::IDispatch> object;
  int32_t dispId = platform::DispIdUnknown;
  if (em) {
    object = DispatchOf(value);
    if (!object) {
      solver.SetError(err::InvalidObject);
    } else {
      // The shared pointer in object keeps the target alive after value has been cleared to take
      // the result. The member is looked up before the arguments are evaluated, so an unknown name
      // stops the call without their side effects.
      BmxVariantClear(value);
      if (!object->GetIDOfName(name, dispId) || dispId == platform::DispIdUnknown) return solver.SetErrorW(err::InvalidMember, name);
    }
  }
  std::vector<AutomationValue> arguments;
  if (!solver.HasError() && solver.SkipChar('(')) {
    if (!solver.PeekChar(')')) {
      do {
        TBmxVariant v;
        if (!solver.EvalExpression(v)) return;
        arguments.push_back(ToAutomationValue(v));
      } while (solver.SkipChar(','));
    }
    if (!solver.TestChar(')')) return;
  }
  bool put = false;
  // An assigned value is appended as the last argument, so obj.Item(1) := 5 collects 1, 5.
  if (!solver.HasError() && solver.SkipChar(tgAssign)) {
    put = true;
    TBmxVariant v;
    if (!solver.EvalExpression(v)) return;
    arguments.push_back(ToAutomationValue(v));
  }
  if (solver.HasError()) return;
  // The arguments and any assignment have been read by now, so the solver stands behind the whole
  // call; a null object serves as its value.
  if (!em) {
    BmxVariantClear(value);
    SetDispatchValue(value, nullptr);
    return;
  }
  if (!object) return solver.SetError(err::InvalidObject);
  // Invoke takes arguments last to first, as IDispatch does: 1, 5 becomes 5, 1, which puts an
  // assigned value at the front, where the named argument DispIdPropertyPut refers to it.
  std::reverse(arguments.begin(), arguments.end());
  AutomationValue result;
  int32_t code = 0;
  try {
    // Reading a property and calling a method look the same in a script, so both flags are passed
    // and the object decides.
    code = object->Invoke(dispId, put ? platform::DispatchPropertyPut : platform::DispatchMethod | platform::DispatchPropertyGet,
                          arguments, put ? std::vector<int32_t>{platform::DispIdPropertyPut} : std::vector<int32_t>{},
                          result);
  } catch (const platform::AutomationException& e) {
    return solver.SetError(err::COMError, e.what());
  }
  if (code != platform::DispatchOk) return solver.SetError(err::COMError, object->ErrorText(code));
  if (!FromAutomationValue(result, value)) solver.SetError(err::UnknownType, "OLE type " + std::to_string(result.VarType));
}

// CreateOleObject (sub-code 83 of group 207).
void CreateOleObject(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  std::u16string name;
  if (!solver.ReadStringParam(name, '(', true, u"") || !solver.SkipKlammerZu()) return;
  if (!solver.GetEM()) return SetDispatchValue(value, nullptr);
  std::shared_ptr<platform::IDispatch> object;
  try {
    // An exception and a null result both end in the same UnknownClass error carrying the
    // requested name.
    object = platform::CreateAutomationObject(platform::WideToAnsi(name));
  } catch (const std::exception&) {
    object = nullptr;
  }
  if (!object) return solver.SetErrorW(err::UnknownClass, name);
  SetDispatchValue(value, std::move(object));
}

// Text2Clip (61) and Clip2Text (62).
void ClipboardWord(TBmxCoreSolver& solver, uint8_t sub, TBmxVariant& value) {
  // The parentheses may be left out, but once opened they must be closed with nothing between
  // them.
  if (solver.SkipChar('(') && !solver.SkipKlammerZu()) return;
  if (solver.HasError()) return;
  if (solver.GetEM()) {
    if (sub == 61)
      SysTextToClipBoard();
    else
      SysTextFromClipBoard();
  }
  BmxVariantSetInt64Value(value, 0);
}

}  // namespace

void SysTextToClipBoard() {
  // Held until the clipboard has been set. The mutex is recursive, so a thread that already holds
  // it may come in here.
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  platform::SetClipboardText(RamTextContent());
}

void SysTextFromClipBoard() {
  // One lock spans both steps, so no other holder of it sees the RAM text between the rewrite and
  // the new content.
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  RewriteRamText();
  WriteRamText(platform::GetClipboardText());
}

void RegisterAutomationGroup() {
  bmxcoresolver::SetBmxTagHandler(184, &DispatchMember);
  SetMiscWordHandler(83, &CreateOleObject);
  // Both clipboard words share one handler, which tells them apart by the sub-code: 61 copies to
  // the clipboard, 62 from it.
  SetMiscWordHandler(61, &ClipboardWord);
  SetMiscWordHandler(62, &ClipboardWord);
}

}  // namespace brenmox::bmxfunctions
