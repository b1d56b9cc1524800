// The stored form of the external-call list on arbitrary bytes: every
// count, length, type and index is checked before use.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brenmox/expr/bmxextcalls.h"
#include "brenmox/foundation/bmxerror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brenmox::bmxfunctions::TBmxExternalCalls calls;
  try {
    calls.Load(std::string_view(reinterpret_cast<const char*>(data), size));
    calls.Save();
  } catch (const brenmox::EBmxEngine&) {
  }
  return 0;
}
