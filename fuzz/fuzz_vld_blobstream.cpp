// Compressed BLOB values come from table files: whatever their descriptor
// and blocks hold, opening and reading them must end in the data or in the
// engine's error, never in a crash or a read outside a buffer.
//
// Input: 32 bytes of descriptor, one byte of flags, the rest. Flags bit 0
// clear: the rest is the base stream as stored. Bit 0 set: the rest is
// written as a new value (algorithm and level from the descriptor, a small
// block size) whose stored bytes are then damaged at a few places chosen by
// the input before it is opened and read again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/exception.h"
#include "valdrin/foundation/vldcompression.h"

namespace {

void ReadEverything(valdrin::TVldCompressedBLOBStream& s, int64_t piece) {
  std::vector<uint8_t> buffer(static_cast<size_t>(piece));
  const int64_t size = s.GetSize();
  int64_t total = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    const int64_t n = s.Read(buffer.data(), piece);
    if (n <= 0) break;
    if (n > piece) __builtin_trap();
    total += n;
  }
  if (total > size) __builtin_trap();
  // And once more from a position inside, as a seek-and-read caller would.
  s.Seek(size / 3, valdrin::soFromBeginning);
  s.Read(buffer.data(), piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  valdrin::TVldBLOBDescriptor d = valdrin::ReadBLOBDescriptor(data);
  const uint8_t flags = data[32];
  const uint8_t* rest = data + 33;
  const size_t restSize = size - 33;
  // Block sizes are the engine's settings (at most a few megabytes); a
  // descriptor asking for gigabytes would only measure the allocator.
  if (d.BlockSize > (1 << 22) || d.BlockSize < -(1 << 22)) d.BlockSize %= (1 << 22);
  const int64_t piece = 1 + (flags >> 2) * 97;
  try {
    valdrin::TVldMemoryStream base;
    if ((flags & 1) == 0) {
      if (restSize > 0) base.Write(rest, static_cast<int64_t>(restSize));
      valdrin::TVldCompressedBLOBStream s(&base, (flags & 2) != 0, false, d);
      ReadEverything(s, piece);
    } else {
      valdrin::TVldBLOBDescriptor fresh;
      fresh.CompressionAlgorithm = static_cast<uint8_t>(d.CompressionAlgorithm % 4);
      // The higher PPM levels take 100 MB of model per block.
      fresh.CompressionLevel = static_cast<uint8_t>(
          fresh.CompressionAlgorithm == valdrin::acaPPM ? 1 + d.CompressionLevel % 3 : d.CompressionLevel % 10);
      fresh.BlockSize = 1 + static_cast<int32_t>(static_cast<uint32_t>(d.BlockSize) % 4096);
      {
        valdrin::TVldCompressedBLOBStream w(&base, false, true, fresh);
        if (restSize > 0) w.Write(rest, static_cast<int64_t>(restSize));
        fresh = w.GetDescriptor();
      }
      const int64_t stored = base.GetSize();
      auto* bytes = static_cast<uint8_t*>(base.GetMemory());
      for (int k = 0; k < 3 && stored > 0; ++k) {
        const uint64_t where = static_cast<uint64_t>(d.StartPosition >> (k * 20)) % static_cast<uint64_t>(stored);
        bytes[where] ^= static_cast<uint8_t>(d.UncompressedSize >> (k * 8));
      }
      valdrin::TVldCompressedBLOBStream s(&base, (flags & 2) != 0, false, fresh);
      ReadEverything(s, piece);
    }
  } catch (const platform::Exception&) {
  }
  return 0;
}
