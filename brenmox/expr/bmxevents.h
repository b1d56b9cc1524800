#pragma once
// What the expression language asks of the procedural language: whether a
// name written after an at sign is known (the report renderer's fonts),
// loading and releasing the module that EXECMACRO names (the coder while it
// compiles, the solver while it runs), and printing the code of PRINT. The
// procedural language installs its handler on the coder and the solver and
// takes it back when its compiler goes; until then they ask the empty
// handler, which answers as a session without that language would: no name
// is known (the coder reports error 50), no module loads (the coder reports
// error 20, the solver 37), releasing does nothing, and there is no printer
// (PRINT yields its code and prints nothing) and no print cursor (GotoXY
// moves nothing and answers 1, WhereX and WhereY answer 0).

#include <cstdint>
#include <string_view>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

class TBmxEvalContext;

class TBmxLanguageEvents {
public:
  virtual ~TBmxLanguageEvents() = default;
  // Non-zero accepts the name.
  virtual int16_t NameCheck(std::u16string_view /*name*/) { return 0; }
  // Whether the module of that name (a path) was loaded.
  virtual bool LoadModule(std::string_view /*moduleName*/) { return false; }
  // Releases the module loaded for EXECMACRO.
  virtual void UnloadModule() {}
  // Whether a printer is installed; without one PRINT prints nothing.
  virtual bool HasPrinter() { return false; }
  // Prints one output line given as compiled code, evaluated in the context
  // (nullptr: the session's): 0 or an engine message number.
  virtual int16_t Print(std::string_view /*code*/, TBmxDbContext* /*context*/) { return 0; }
  // The print cursor of the session's own report output, in report units.
  // Each session's handler answers for its own renderer only.
  virtual int16_t GotoXY(int64_t /*x*/, int64_t /*y*/) { return 1; }
  virtual int64_t WhereX() { return 0; }
  virtual int64_t WhereY() { return 0; }

  // The built-in words that hand their argument to the procedural language
  // (without it they do nothing and answer 0).
  // A dot command of the report language, as SetPara gives it.
  virtual int16_t DotCommand(std::string_view /*command*/) { return 0; }
  // Compiles the module file of that name.
  virtual int16_t CompileModule(std::string_view /*fileName*/) { return 0; }
  // A print font definition.
  virtual int16_t InitFont(std::string_view /*definition*/) { return 0; }
  // The value of a dot-command parameter.
  virtual int16_t GetDotParameter(std::string_view /*name*/) { return 0; }
  // Runs program text (ExecProg of a file, the RAM text, a string array
  // or a memo): 0 or an engine message number.
  virtual int16_t ExecText(const TTextList& /*lines*/) { return 0; }
  // Runs procedure `procedure` of the symbol store, whose parameters the
  // solver has bound, for the script object `objectId` (0: none) in the
  // context; its result goes to the value. 0, or a negated engine message
  // number. Without the procedural language there is nothing to run it:
  // 187, "not supported".
  virtual int16_t ExecuteProcedure(int16_t /*objectId*/, TBmxEvalContext* /*context*/, uint16_t /*procedure*/,
                                   TBmxVariant& /*value*/) {
    return -err::UnsupportedFeature;
  }
};

// The empty handler, for a coder on which nothing is installed.
inline TBmxLanguageEvents& NoLanguageEvents() {
  static TBmxLanguageEvents none;
  return none;
}

}  // namespace brenmox
