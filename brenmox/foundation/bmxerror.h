#pragma once
// Engine error numbers 1 to 188, their message texts and the exception that
// carries a number and a detail text up through the engine's layers.

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace brenmox {

// Highest engine error number that has a slot in the message table.
inline constexpr int BmxMaxErrorNumber = 188;

// The process-wide message table. It is filled on first use from the texts
// of bmxmessages.h and read-only afterwards, so it needs no lock.
class TBmxMessageTable {
public:
  // The message of `number`; the empty text for a number without a message
  // and for any number outside 1..188.
  const std::string& operator[](int number) const;
};

inline constexpr TBmxMessageTable Msg{};

// Puts `detail` in for the first "%s" of `message`; a message without a
// placeholder is returned unchanged.
std::string BmxFormatMessage(std::string_view message, std::string_view detail);

// The message of `number` with `detail` put in.
std::string BmxErrorText(int number, std::string_view detail);

// The same for a message that names the longest length a name may have
// ("maximum length is 40"), stating `maxLength` in its place; any other
// message is as BmxErrorText gives it.
std::string BmxErrorTextWithMaxLength(int number, std::string_view detail, std::size_t maxLength);

class EBmxEngine : public platform::Exception {
public:
  // Message "Code = <number>, Description = <description>"; the description
  // is shown in the system's 8-bit code page.
  EBmxEngine(int16_t errorCode, std::u16string description);

  int16_t GetErrorCode() const noexcept { return ErrorCode; }
  const std::u16string& GetDescription() const noexcept { return Description; }

private:
  int16_t ErrorCode;
  std::u16string Description;
};

// Raises EBmxEngine; never returns.
[[noreturn]] void BmxEngineError(int16_t errorCode, const std::u16string& description);
// Same, for the many callers whose detail is an 8-bit (Windows-1252) name.
[[noreturn]] void BmxEngineError(int16_t errorCode, std::string_view description);

}  // namespace brenmox
