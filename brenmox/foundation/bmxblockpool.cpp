#include "brenmox/foundation/bmxblockpool.h"

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BMX_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BMX_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define BMX_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BMX_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef BMX_POOL_POISON
#define BMX_POOL_POISON(p, n) ((void)(p), (void)(n))
#define BMX_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace brenmox {

TBmxBlockPool::~TBmxBlockPool() {
  for (auto& [size, blocks] : Free)
    for (uint8_t* block : blocks) {
      BMX_POOL_UNPOISON(block, size);
      delete[] block;
    }
}

uint8_t* TBmxBlockPool::Take(std::size_t size) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    const auto kept = Free.find(size);
    if (kept != Free.end() && !kept->second.empty()) {
      uint8_t* block = kept->second.back();
      kept->second.pop_back();
      Bytes -= size;
      // A block kept is out of bounds for every reader until it is taken
      // again (a use after it was given back shows under the sanitizer).
      BMX_POOL_UNPOISON(block, size);
      return block;
    }
  }
  return new uint8_t[size];
}

void TBmxBlockPool::Give(uint8_t* block, std::size_t size) {
  if (!block) return;
  {
    std::lock_guard<std::mutex> guard(Lock);
    if (Bytes + size <= MaxBytes) {
      Free[size].push_back(block);
      Bytes += size;
      BMX_POOL_POISON(block, size);
      return;
    }
  }
  delete[] block;
}

std::size_t TBmxBlockPool::GetKeptBytes() {
  std::lock_guard<std::mutex> guard(Lock);
  return Bytes;
}

std::size_t TBmxBlockPool::GetMaxBytes() {
  std::lock_guard<std::mutex> guard(Lock);
  return MaxBytes;
}

void TBmxBlockPool::SetMaxBytes(std::size_t maxBytes) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    MaxBytes = maxBytes;
  }
  Trim(maxBytes);
}

void TBmxBlockPool::Trim(std::size_t keepBytes) {
  std::vector<std::pair<uint8_t*, std::size_t>> dropped;
  {
    std::lock_guard<std::mutex> guard(Lock);
    // The largest blocks go first: fewest frees for the bytes.
    while (Bytes > keepBytes) {
      auto largest = Free.end();
      for (auto it = Free.begin(); it != Free.end(); ++it)
        if (!it->second.empty() && (largest == Free.end() || it->first > largest->first)) largest = it;
      if (largest == Free.end()) break;
      dropped.emplace_back(largest->second.back(), largest->first);
      largest->second.pop_back();
      Bytes -= largest->first;
    }
  }
  for (const auto& block : dropped) {
    BMX_POOL_UNPOISON(block.first, block.second);
    delete[] block.first;
  }
}

// The bound is small: memory a pool keeps is memory the allocator cannot
// hand warm to other work (a larger pool of memory-file pages, or a
// process-wide pool of cached pages, made the full-text builds of level 5
// slower than they gained elsewhere).
TBmxBlockPool& TBmxBlockPool::FilePages() {
  static TBmxBlockPool* const pool = new TBmxBlockPool(std::size_t(16) << 20);
  return *pool;
}

}  // namespace brenmox
