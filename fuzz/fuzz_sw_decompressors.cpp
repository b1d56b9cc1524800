// Feeds arbitrary bytes to each decompressor of the archive program. The
// first byte picks the method and its options, the rest is the compressed
// data. Every input must end in a result or a CodecError: no crash, no hang,
// and never more output than the stated size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stashwell/swcodecio.h"
#include "stashwell/swinflate.h"
#include "stashwell/swlegacy.h"

namespace {

class CountingSink : public stashwell::ByteSink {
public:
  void Write(const uint8_t*, size_t count) override { Total += count; }
  uint64_t Total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  stashwell::MemorySource in(data + 1, size - 1);
  CountingSink out;
  // Large enough for real expansion, small enough to stay fast.
  const uint64_t limit = 1 << 20;
  try {
    switch (selector % 8) {
      case 0:
        stashwell::InflateStream(in, out, limit);
        break;
      case 1:
        stashwell::UnshrinkStream(in, out, limit);
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        stashwell::UnreduceStream(in, out, limit, selector % 8 - 1);
        break;
      default:
        stashwell::ExplodeStream(in, out, limit, (selector & 0x10) != 0, (selector & 0x20) != 0);
        break;
    }
  } catch (const stashwell::CodecError&) {
  }
  if (out.Total > limit) std::abort();
  return 0;
}
