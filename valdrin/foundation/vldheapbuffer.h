#pragma once
// A block of the C heap handed from the compression wrappers to their
// caller, who owns it from then on.

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace valdrin {

struct TVldHeapFree {
  void operator()(uint8_t* P) const noexcept { std::free(P); }
};

using TVldHeapBuffer = std::unique_ptr<uint8_t, TVldHeapFree>;

}  // namespace valdrin
