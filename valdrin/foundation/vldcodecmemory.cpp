#include "valdrin/foundation/vldcodecmemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VLD_CODEC_MEMORY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLD_CODEC_MEMORY_ASAN 1
#endif
#endif
#ifdef VLD_CODEC_MEMORY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace valdrin {
namespace {

// Each block carries its size in front, so that a block given back can be
// matched to a later request.
constexpr size_t kHeader = 16;

// The blocks a thread keeps: a coder's state is a handful of blocks (zlib:
// five, bzip2: three to four), the largest those of bzip2 at its highest
// level, about 8 MB in all.
constexpr size_t kKeptBlocks = 8;
constexpr size_t kKeptBytes = size_t{12} << 20;

class KeptBlocks {
public:
  KeptBlocks() = default;
  ~KeptBlocks() {
    for (size_t k = 0; k < Count; ++k) std::free(Blocks[k]);
  }
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // A kept block of exactly size bytes (header included), or nullptr.
  void* Take(size_t size) {
    for (size_t k = Count; k-- > 0;) {
      if (Sizes[k] != size) continue;
      void* block = Blocks[k];
      Bytes -= size;
      --Count;
      for (size_t m = k; m < Count; ++m) {
        Blocks[m] = Blocks[m + 1];
        Sizes[m] = Sizes[m + 1];
      }
#ifdef VLD_CODEC_MEMORY_ASAN
      ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(block) + kHeader, size - kHeader);
#endif
      return block;
    }
    return nullptr;
  }

  // Keeps the block, the newest of those kept, letting the oldest go when
  // there is no room: the blocks of the coder in use now are the ones asked
  // for next.
  void Keep(void* block, size_t size) {
    if (size > kKeptBytes) {
      std::free(block);
      return;
    }
    while (Count == kKeptBlocks || Bytes + size > kKeptBytes) {
      std::free(Blocks[0]);
      Bytes -= Sizes[0];
      --Count;
      for (size_t k = 0; k < Count; ++k) {
        Blocks[k] = Blocks[k + 1];
        Sizes[k] = Sizes[k + 1];
      }
    }
    Blocks[Count] = block;
    Sizes[Count] = size;
    ++Count;
    Bytes += size;
#ifdef VLD_CODEC_MEMORY_ASAN
    // A coder that used its state after ending would go unnoticed otherwise.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + kHeader, size - kHeader);
#endif
  }

private:
  void* Blocks[kKeptBlocks] = {};
  size_t Sizes[kKeptBlocks] = {};
  size_t Count = 0;
  size_t Bytes = 0;
};

thread_local KeptBlocks tKeptBlocks;

}  // namespace

void* CodecAllocate(size_t Size, bool Zero) {
  if (Size > SIZE_MAX - kHeader) return nullptr;
  const size_t total = Size + kHeader;
  void* block = tKeptBlocks.Take(total);
  if (block) {
    if (Zero) std::memset(static_cast<char*>(block) + kHeader, 0, Size);
  } else {
    block = Zero ? std::calloc(1, total) : std::malloc(total);
    if (!block) return nullptr;
  }
  std::memcpy(block, &total, sizeof total);
  return static_cast<char*>(block) + kHeader;
}

void CodecFree(void* Block) {
  if (!Block) return;
  void* block = static_cast<char*>(Block) - kHeader;
  size_t total;
  std::memcpy(&total, block, sizeof total);
  tKeptBlocks.Keep(block, total);
}

}  // namespace valdrin
