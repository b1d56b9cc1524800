#pragma once
// Automation objects in values (kind 8) and the calls of their members by
// name (tag 184), over the platform's dispatch interface; the clipboard
// words over the platform's in-process clipboard.

#include <memory>
#include <string>

#include "brenmox/foundation/bmxvariant.h"
#include "platform/automation.h"

namespace brenmox::bmxfunctions {

// What a value of kind 8 holds.
class TBmxDispatchObject : public IBmxAutomationObject {
public:
  explicit TBmxDispatchObject(std::shared_ptr<platform::IDispatch> dispatch) : Dispatch(std::move(dispatch)) {}
  const std::shared_ptr<platform::IDispatch>& Get() const { return Dispatch; }

private:
  std::shared_ptr<platform::IDispatch> Dispatch;
};

// The interface a value holds; nullptr for a null value or one without
// object.
std::shared_ptr<platform::IDispatch> DispatchOf(const TBmxVariant& value);
void SetDispatchValue(TBmxVariant& value, std::shared_ptr<platform::IDispatch> dispatch);

// Engine values to automation values and back; false for a result type
// without engine counterpart.
platform::AutomationValue ToAutomationValue(const TBmxVariant& value);
bool FromAutomationValue(const platform::AutomationValue& result, TBmxVariant& value);

// The RAM text to the clipboard and back.
void SysTextToClipBoard();
void SysTextFromClipBoard();

void RegisterAutomationGroup();

}  // namespace brenmox::bmxfunctions
