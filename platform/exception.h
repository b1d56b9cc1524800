#pragma once
// The root of every exception class of the system. It carries the system's
// own message text (8-bit, Windows-1252) and is a std::exception so that
// code which only knows the standard library can still report it.

#include <exception>
#include <string>

namespace platform {

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return Message.c_str(); }

  // The message as the system shows it.
  const std::string& GetMessage() const noexcept { return Message; }
  void SetMessage(std::string message) { Message = std::move(message); }

private:
  std::string Message;
};

}  // namespace platform
