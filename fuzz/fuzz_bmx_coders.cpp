// Compiles arbitrary texts with both coders of the expression language,
// turns what compiles back into text and compiles that again, and checks
// the code in the solver's checking mode: every failure must be a clean
// error, the value stack must be empty and every accessor where it was
// after each call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "platform/text.h"

namespace {

struct TState {
  brenmox::testing::TTestSession Session;
  brenmox::testing::TShop Shop;
  TState() : Shop(brenmox::testing::AddShopTables(Session, true)) {
    Session.Vars().NewVariable("x", false, brenmox::bvkInteger);
    Session.Vars().NewVariable("s", false, brenmox::bvkString);
  }
};

void CheckBalanced(brenmox::testing::TTestSession& s) {
  if (s.Solver().Values.GetCount() != 0) std::abort();
  for (uint16_t slot = 1; slot <= 3; ++slot)
    if (s.Accessor(slot).PushDepth() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  // Kept for the whole run (never destroyed: the session outlives every
  // input and the process ends without tearing it down).
  static TState& state = *new TState;
  testing::TTestSession& s = state.Session;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  // The rest as Windows-1252 text.
  const std::u16string text =
      platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const uint16_t relation = uint16_t(control & 3);
  std::string code;
  int16_t result = 0;
  switch ((control >> 2) & 3) {
    case 0: result = s.Compile(text, code, relation); break;
    case 1: result = s.Parse(text, code, true, relation); break;
    case 2: result = s.Parse(text, code, false, relation); break;
    default: {
      auto& coder = s.Coder();
      result = coder.StartParsing(relation, 1, text);
      if (result == 0) result = coder.ParseVariableAssignment();
      code = coder.Code;
      break;
    }
  }
  if (result > 0) std::abort();
  CheckBalanced(s);
  if (result != 0) return 0;
  TBmxVariant value;
  for (uint8_t mode = 0; mode <= 2; ++mode) {
    s.Eval(code, value, mode, false);
    CheckBalanced(s);
  }
  int32_t position = 0;
  const std::string back = s.Coder().Reconvert(0, code, 1, int32_t(code.size() / 2), position);
  if (back.size() > 255 || position < 0 || position > 255) std::abort();
  std::string again;
  if (s.Compile(platform::AnsiToWide(back), again, relation) > 0) std::abort();
  CheckBalanced(s);
  return 0;
}
