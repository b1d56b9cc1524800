// Loads arbitrary bytes as a program file of the procedural language and
// runs what loads under a step limit: a damaged file must be refused with
// its error and leave the program below in place, and a program that loads
// must run to its end, an error or the limit without reading outside its
// code. Words that act outside the session (files, programs, libraries)
// are refused while it runs, as for texts of an untrusted database.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/language/bmxplcompiler.h"

namespace {

struct TProgramState {
  brenmox::testing::TTestSession Session;
  brenmox::TBmxCompiler Compiler;
  std::string Path = "/tmp/fuzz_bmx_plprogram_" + std::to_string(getpid()) + ".prg";
  TProgramState() : Compiler(Session.Session, *Session.GetServices()) {
    brenmox::testing::AddShopTables(Session, true);
    Session.GetServices()->TrustedDatabase = false;
    Session.Solver().SetStoredText(true);
    Compiler.MaxSteps = 5000;
    brenmox::TTextList below = brenmox::CreateTextListFromAnsiString("var below = 1\r\nbelow := below + 1\r\n");
    Compiler.Compile(0, below, "below.mod", brenmox::mtProgram, brenmox::ttMemory);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Kept for the whole run, never torn down.
  static TProgramState& state = *new TProgramState;
  if (brenmox::WriteText(state.Path, std::string_view(reinterpret_cast<const char*>(data), size)) != 0) return 0;
  const int16_t r = state.Compiler.LoadProgram(state.Path);
  if (r != 0 && r != -2 && r != -29) std::abort();
  if (r == 0) {
    state.Compiler.Run();
    state.Compiler.UnloadProgram();
  }
  if (state.Compiler.LoadedPrograms() != 0) std::abort();
  // The program below still runs.
  if (state.Compiler.Run() != 0) std::abort();
  return 0;
}
