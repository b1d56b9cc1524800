// Compiles arbitrary bytes as a module or report text (the first byte's
// lowest bit chooses) of the procedural language on
// the shop test tables: a text must compile or stop with an error, never
// read outside its lines, overflow the stack or crash, and the compiler
// must be ready for the next text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/language/bmxplcompiler.h"

namespace {

struct TCompileState {
  brenmox::testing::TTestSession Session;
  brenmox::TBmxCompiler Compiler;
  TCompileState() : Compiler(Session.Session, *Session.GetServices()) {
    brenmox::testing::AddShopTables(Session, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // Kept for the whole run, never torn down.
  static TCompileState& state = *new TCompileState;
  const std::string text(reinterpret_cast<const char*>(data), size);
  brenmox::TTextList lines = brenmox::CreateTextListFromAnsiString(text);
  // Symbols of earlier inputs go, so that the store never fills up.
  auto& vars = state.Session.Vars();
  vars.MarkJobs();
  vars.MarkVars();
  state.Compiler.ClearCode();
  state.Compiler.ModuleMode = size == 0 || (data[0] & 1) != 0;
  const int16_t r = state.Compiler.Compile(0, lines, "fuzz.mod", brenmox::mtProgram, brenmox::ttMemory);
  if (r > 0) std::abort();
  if (r == 0 && !brenmox::TBmxCompiler::CheckCode(state.Compiler.GetCode())) std::abort();
  if (state.Compiler.GetCapacity() < state.Compiler.GetCodePosition() - 1) std::abort();
  vars.ReleaseVars();
  vars.ReleaseJobs();
  return 0;
}
