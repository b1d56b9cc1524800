#pragma once
// The one exception class of the engine and its SQL layer: a five-digit
// native error code and a message that ends in " - Native error: <code>", so
// that a message shown to a user or written to a log always names the code.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/exception.h"

namespace valdrin {

// One argument of a formatted message: an integer (fills %d, %u, %x), a
// floating value (%f, %g, %e, %n) or a text (%s).
using VldFormatArg = std::variant<int64_t, double, std::string>;

// Formats by the rules messages of the system use: %[-][width][.precision]
// followed by d, u, x, s, f, g, e or n, and %% for a percent sign. Answers
// nothing when a placeholder does not fit its argument or an argument is
// missing.
std::optional<std::string> VldFormat(std::string_view format, std::span<const VldFormatArg> args);

class EVldException : public platform::Exception {
public:
  // Message + " - Native error: " + the code with five digits.
  EVldException(int32_t code, std::string_view message);
  // The format filled with the arguments; a format the arguments do not fit
  // keeps its placeholders and gets " Arguments are invalid!" appended.
  EVldException(int32_t code, std::string_view format, std::initializer_list<VldFormatArg> args);

  int32_t GetNativeError() const noexcept { return NativeError; }

private:
  int32_t NativeError;
};

// The engine's message for an object that a call needs and that is not
// there (a table, cursor, buffer or definition).
inline constexpr std::string_view VldNilPointerText = "Nil pointer occured";
// Throws EVldException(code, VldNilPointerText).
[[noreturn]] void RaiseNilPointer(int32_t code);

}  // namespace valdrin
