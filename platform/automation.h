#pragma once
// Automation objects: what the system's scripts call by member name. There
// is no system-wide object broker on Linux, so the host registers factories
// of the objects scripts may create under a program identifier; scripts
// then bind members late by name and invoke them with a list of values.
//
// The calls are synchronous in the caller's thread; the registry may be
// used from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IDispatch;

// A value passed to or returned by a member. The type numbers are the
// automation variant types the system's conversions name.
struct AutomationValue {
  enum Type : uint16_t {
    Empty = 0, I2 = 2, I4 = 3, R4 = 4, R8 = 5, Currency = 6, Date = 7, String = 8, Dispatch = 9, Error = 10,
    Bool = 11, Variant = 12, I1 = 16, UI1 = 17, UI2 = 18, UI4 = 19, I8 = 20, UI8 = 21, PlatformString = 256,
  };
  uint16_t VarType = Empty;
  int64_t Int = 0;     // the integer types and Bool (true: -1)
  double Real = 0;     // R4, R8, Currency, Date (days since 30 December 1899)
  std::u16string Text;  // String, PlatformString
  std::shared_ptr<IDispatch> Object;
};

// Invoke flags.
inline constexpr uint16_t DispatchMethod = 1, DispatchPropertyGet = 2, DispatchPropertyPut = 4;
// The named argument of a property write, and the identifier of a member
// not known.
inline constexpr int32_t DispIdPropertyPut = -3, DispIdUnknown = -1;
// Result codes: 0 success, else a failure code of the object.
inline constexpr int32_t DispatchOk = 0;

class IDispatch {
public:
  virtual ~IDispatch() = default;
  // The member's identifier; false (or DispIdUnknown) when there is none.
  virtual bool GetIDOfName(std::u16string_view name, int32_t& dispId) = 0;
  // Arguments in reverse order (the last one first); `namedIds` names the
  // first arguments of the list (for a property write: DispIdPropertyPut).
  virtual int32_t Invoke(int32_t dispId, uint16_t flags, const std::vector<AutomationValue>& arguments,
                         const std::vector<int32_t>& namedIds, AutomationValue& result) = 0;
  // The text of a failure code.
  virtual std::string ErrorText(int32_t code) { return "Automation error " + std::to_string(code); }
};

// An exception an object may raise from Invoke; the caller turns it into
// its own error with the message.
class AutomationException : public std::exception {
public:
  explicit AutomationException(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }

private:
  std::string Message;
};

using AutomationFactory = std::function<std::shared_ptr<IDispatch>()>;
// Registers (or with an empty factory removes) the factory of a program
// identifier (compared ignoring ASCII case).
void RegisterAutomationFactory(std::string_view programId, AutomationFactory factory);
// A new object, or nullptr when no factory is registered or it made none.
std::shared_ptr<IDispatch> CreateAutomationObject(std::string_view programId);

}  // namespace platform
