// Feeds arbitrary bytes as compiled expression code to its readers and
// walkers: every step must stay inside the code, and every reader must
// report damage instead of reading past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxtokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  const std::string code(reinterpret_cast<const char*>(data), size);
  const int32_t end = int32_t(code.size()) + 1;
  const auto inside = [end](int32_t pos) {
    if (pos < 1 || pos > end) std::abort();
  };

  // Walk the whole code factor by factor and argument by argument.
  for (auto walk : {&StepOverExpression, &StepOverFactor, &StepOverArgument, &StepOverToken}) {
    int32_t pos = 1;
    for (int steps = 0; pos < end && steps < 10000; ++steps) {
      const int32_t before = pos;
      const int16_t e = walk(code, pos);
      inside(pos);
      if (e != 0 || pos == before) ++pos;
    }
  }

  // Every reader at every position.
  for (int32_t start = 1; start < end; ++start) {
    int32_t pos = start;
    int16_t error = 0;
    ExtractInteger(code, pos, error);
    inside(pos);
    pos = start;
    ExtractLongString(code, pos);
    inside(pos);
    pos = start;
    ExtractWideString(code, pos);
    inside(pos);
    pos = start;
    TBmxChain chain;
    if (ExtractDirectChain(code, pos, chain) && chain.Count > 15) std::abort();
    inside(pos);
    pos = start;
    TChoiceTable table;
    if (ExtractChoiceTable(code, pos, table)) {
      inside(pos);
      for (int64_t selector = -1; selector <= table.Count; ++selector) {
        int32_t from = 0, to = 0;
        ChoiceAlternative(table, selector, from, to);
        inside(from);
        inside(to);
      }
    }
    pos = start;
    TBmxRltnIdxSet set;
    std::string argument;
    ExtractLinkAggregate(code, pos, set, argument);
    inside(pos);
    pos = start;
    int32_t listStart = 0, listLength = 0;
    if (ExtractInList(code, pos, listStart, listLength) && listStart + listLength > end) std::abort();
    pos = start;
    TBmxOutputMarker format;
    ExtractOutputFormat(code, pos, format);
    inside(pos);
  }
  return 0;
}
