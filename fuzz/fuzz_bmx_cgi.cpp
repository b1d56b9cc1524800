// The CGI request decoder on arbitrary input: names, values, escapes and
// text areas into the parameter tree and the saved RAM texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brenmox/expr/bmxcgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox::bmxfunctions;
  CgiDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int32_t i = 0; i < 64; ++i) {
    const std::string name = CGIGetParamName(i);
    if (name == std::string(1, '\0')) break;
    CGIFindParameter(name);
  }
  CgiExit();
  return 0;
}
