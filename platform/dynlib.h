#pragma once
// Libraries loaded at run time by name.
//
// A library name often comes from data (a table header, a script), so it is
// accepted only as a plain file name - letters, digits, '_', '-' and '.',
// not "." or ".." - and looked for only in the directories the caller names,
// never on the system's search path. Otherwise a damaged or hostile file
// could make the process load any code on the machine.
//
// Failures set the per-thread last error (lasterror.h) and keep a text
// saying what went wrong.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lasterror.h"

namespace platform {

// Whether name is a plain library file name as described above (and at most
// 255 bytes, the longest name a directory can hold).
bool IsPlainLibraryName(std::string_view name);

// An owned handle to a loaded library; unloads it when destroyed.
class DynamicLibrary {
public:
  DynamicLibrary() noexcept = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library `name` from the first of `directories` (Linux paths)
  // that holds it, unloading whatever this handle held before. Within one
  // directory the exact name wins; otherwise the single entry whose name
  // matches ignoring ASCII case is used, as on Windows. All symbols are
  // resolved at once, so a library with missing dependencies fails here
  // rather than at its first call.
  // On failure returns false, sets the last error - ERROR_INVALID_NAME for a
  // name that is not plain or a directory holding a NUL byte, ERROR_MOD_NOT_FOUND when no directory holds it,
  // ERROR_BAD_EXE_FORMAT when the file cannot be loaded - and GetErrorText.
  bool Load(std::string_view name, const std::vector<std::string>& directories);
  void Unload() noexcept;
  bool IsLoaded() const noexcept { return Handle != nullptr; }

  // The address of an exported symbol, or nullptr with the last error set to
  // ERROR_PROC_NOT_FOUND (also when nothing is loaded).
  void* GetProcAddress(std::string_view symbol);
  template <typename Function>
  Function* GetFunction(std::string_view symbol) {
    return reinterpret_cast<Function*>(GetProcAddress(symbol));
  }

  // The file that was loaded.
  const std::string& GetPath() const noexcept { return Path; }
  // Why the last Load or GetProcAddress failed; empty after success.
  const std::string& GetErrorText() const noexcept { return ErrorText; }

private:
  bool Fail(uint32_t error, std::string text);

  void* Handle = nullptr;
  std::string Path;
  std::string ErrorText;
};

}  // namespace platform
