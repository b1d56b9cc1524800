// Runs arbitrary bytes as a compiled report line on the shop test tables,
// printing to the default print callbacks: a damaged line must stop with a
// status, never read outside its bytes or crash, and leave the renderer
// ready for the next line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/language/bmxprintout.h"

namespace {

struct TPrintState {
  brenmox::testing::TTestSession Session;
  brenmox::TBmxPrintOut Out;
  brenmox::TBmxPrintOutEvents Events;
  TPrintState() : Out(1, *Session.GetServices()), Events(Out) {
    brenmox::testing::AddShopTables(Session, true);
    Session.Solver().SetEvents(&Events);
    Out.Params().PageWidth = 800;
    Out.Params().PageLength = 400;
    Out.SetNewPageCallback([](void* out) { static_cast<brenmox::TBmxPrintOut*>(out)->DoStartPage(0); }, &Out);
    Out.NewDocument(brenmox::tofPrinter, "");
    Out.InitDocument(0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Kept for the whole run, never torn down.
  static TPrintState& state = *new TPrintState;
  const std::string line(reinterpret_cast<const char*>(data), size);
  state.Out.DruckeZeile(line, nullptr, false);
  if (state.Out.Status() > 0) std::abort();  // a line's status never outlives it
  state.Out.DoStartPage(0);
  return 0;
}
