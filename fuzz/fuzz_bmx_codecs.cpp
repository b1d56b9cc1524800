// Feeds arbitrary bytes to the stream codecs and the memory text readers:
// every one must either decode or raise the engine's error, never read
// outside the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvmemory.h"
#include "brenmox/foundation/mrvutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  TMrvMemoryStream stream(bytes);
  try {
    // Read values one after another until the data runs out.
    for (int i = 0; i < 16; ++i) {
      switch ((selector >> (i % 4) * 2) & 7) {
        case 0: StreamReadString(stream); break;
        case 1: StreamReadWPString(stream); break;
        case 2: {
          char buffer[64];
          StreamReadStr(stream, buffer);
          break;
        }
        case 3: StreamReadWideString(stream); break;
        case 4: StreamReadWPWideString(stream); break;
        case 5: StreamReadWPFixedLenWString(stream, selector & 31); break;
        default: {
          TVariantValue v;
          StreamReadVariant(stream, v);
          break;
        }
      }
    }
  } catch (const EBmxEngine&) {
  }
  const uint32_t offset = bytes.empty() ? 0 : bytes[0] % (bytes.size() + 2);
  const auto block = TMrvMemory::TConstBlock(bytes);
  const auto attempt = [](auto&& f) {
    try {
      f();
    } catch (const EBmxEngine&) {
    }
  };
  attempt([&] { TMrvMemory::ReadBPAnsiString(block, offset); });
  attempt([&] { TMrvMemory::ReadWPAnsiString(block, offset); });
  attempt([&] { TMrvMemory::ReadWPWideString(block, offset); });
  attempt([&] { TMrvMemory::ReadZTAnsiString(block, offset); });
  attempt([&] { TMrvMemory::ReadZTWideString(block, offset); });
  attempt([&] { TMrvMemory::ReadReal48(block, offset); });
  return 0;
}
