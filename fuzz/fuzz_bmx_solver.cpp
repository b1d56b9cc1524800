// Feeds arbitrary bytes as compiled expression code to the solver (in its
// checking modes and evaluating outside executing mode, as an expression
// and as a condition, with and without index rating) and to the coder's
// conversion of code back into text:
// damaged code must end in an error code, never in a crash, a read outside
// the code or a change of the tables, and the value stack must be empty and
// every accessor where it was after each call. Evaluated, code that has a
// compiled plan must give what the interpreter gives without it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/tests/bmxtesthost.h"

namespace {

struct TState {
  brenmox::testing::TTestSession Session;
  brenmox::testing::TShop Shop;
  TState() : Shop(brenmox::testing::AddShopTables(Session, true)) {
    Session.Vars().NewVariable("x", false, brenmox::bvkInteger);
    brenmox::bmxvars::TBmxArrayDef line;
    line.Dimensions = 1;
    line.Bounds[0] = 3;
    Session.Vars().NewArrayVariable("list", false, line, brenmox::bvkString);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  // Kept for the whole run (never destroyed: the session outlives every
  // input and the process ends without tearing it down).
  static TState& state = *new TState;
  testing::TTestSession& s = state.Session;
  const std::string code(reinterpret_cast<const char*>(data), size);
  const size_t records = state.Shop.Orders->Records.size();
  // The checking modes, and evaluation without side effects.
  for (uint8_t mode = 0; mode <= 3; ++mode) {
    TBmxVariant value;
    int32_t position = 1;
    uint16_t highest = 0;
    s.Solver().CalcExpression(0, code, position, mode, value, highest);
    if (position < 1 || position > int32_t(code.size()) + 1) std::abort();
    if (s.Solver().Values.GetCount() != 0) std::abort();
    for (uint16_t slot = 1; slot <= 3; ++slot)
      if (s.Accessor(slot).PushDepth() != 0 || s.Accessor(slot).StoredWrites != 0) std::abort();
  }
  // As a condition; the code may grow by the skip fields put in.
  for (uint8_t mode = 0; mode <= 3; ++mode) {
    std::string condition = code;
    int16_t error = 0;
    uint16_t levels = 0;
    s.Solver().ActivateIndexRating(mode == 0);
    s.Solver().X_Passt(0, condition, mode, error, levels);
    s.Solver().ActivateIndexRating(false);
    if (error < 0 || condition.size() < code.size()) std::abort();
    if (s.Solver().Values.GetCount() != 0) std::abort();
    for (uint16_t slot = 1; slot <= 3; ++slot)
      if (s.Accessor(slot).PushDepth() != 0 || s.Accessor(slot).StoredWrites != 0) std::abort();
  }
  // Plans against the interpreter: value, error, position and relation
  // positions; for a condition once its skip fields are in. Only code with
  // a plan: other code may call words whose answers change from call to
  // call.
  if (s.Solver().HasPlan(code, false)) {
    TBmxVariant planned, interpreted;
    int32_t p1 = 1, p2 = 1;
    uint16_t h1 = 0, h2 = 0;
    const int16_t e1 = s.Solver().CalcExpression(0, code, p1, 3, planned, h1);
    s.Solver().SetPlansEnabled(false);
    const int16_t e2 = s.Solver().CalcExpression(0, code, p2, 3, interpreted, h2);
    s.Solver().SetPlansEnabled(true);
    if (e1 != e2 || p1 != p2 || (e1 <= 0 && (h1 != h2 || planned.Kind != interpreted.Kind ||
                                             planned.Word64 != interpreted.Word64 || planned.Text != interpreted.Text)))
      std::abort();
  }
  {
    std::string condition = code;
    int16_t error = 0, error2 = 0;
    uint16_t levels = 0, levels2 = 0;
    s.Solver().X_Passt(0, condition, 3, error, levels);
    if (s.Solver().HasPlan(condition, true)) {
      std::string copy = condition;
      const bool r1 = s.Solver().X_Passt(0, condition, 3, error, levels);
      s.Solver().SetPlansEnabled(false);
      const bool r2 = s.Solver().X_Passt(0, copy, 3, error2, levels2);
      s.Solver().SetPlansEnabled(true);
      if (r1 != r2 || error != error2 || levels != levels2 || copy != condition) std::abort();
    }
  }
  if (state.Shop.Orders->Records.size() != records) std::abort();
  int32_t errorPosition = 0;
  const std::string text = s.Coder().Reconvert(0, code, 1, int32_t(size / 2) + 1, errorPosition);
  if (text.size() > 255) std::abort();
  return 0;
}
