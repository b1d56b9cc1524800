#pragma once
// What the expression language asks of the procedural language while it
// compiles: whether a name written after an at sign is known (the report
// renderer's fonts), and loading and releasing the module that EXECMACRO
// names. The procedural language installs its handler on the coder and
// takes it back when its compiler goes; until then the coder asks the
// empty handler, which answers as a session without that language would:
// no name is known (the coder reports error 50), no module loads (error
// 20), releasing does nothing.

#include <cstdint>
#include <string_view>

namespace brenmox {

class TBmxLanguageEvents {
public:
  virtual ~TBmxLanguageEvents() = default;
  // Non-zero accepts the name.
  virtual int16_t NameCheck(std::u16string_view /*name*/) { return 0; }
  // Whether the module of that name (a path) was loaded.
  virtual bool LoadModule(std::string_view /*moduleName*/) { return false; }
  // Releases the module loaded for EXECMACRO.
  virtual void UnloadModule() {}
};

// The empty handler, for a coder on which nothing is installed.
inline TBmxLanguageEvents& NoLanguageEvents() {
  static TBmxLanguageEvents none;
  return none;
}

}  // namespace brenmox
