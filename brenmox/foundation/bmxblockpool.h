#pragma once
// Blocks of memory given back, kept by size for the next request of that
// size: memory touched for the first time costs many times more than memory
// used again (a fault and a zero-fill per 4 KiB), and the big buffers of
// page caches and memory files are made and dropped again and again (a
// cache per database, files made anew by every build). Each pool keeps at
// most its bound in bytes; blocks beyond it are freed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brenmox {

class TBmxBlockPool {
public:
  explicit TBmxBlockPool(std::size_t maxBytes) : MaxBytes(maxBytes) {}
  ~TBmxBlockPool();
  TBmxBlockPool(const TBmxBlockPool&) = delete;
  TBmxBlockPool& operator=(const TBmxBlockPool&) = delete;

  // A block of `size` bytes whose content is undefined. Raises
  // std::bad_alloc.
  uint8_t* Take(std::size_t size);
  // Takes back a block of `size` bytes that Take gave (null: nothing).
  void Give(uint8_t* block, std::size_t size);
  std::size_t GetKeptBytes();
  // Changes the bound; blocks kept beyond a smaller one are freed at once.
  void SetMaxBytes(std::size_t maxBytes);
  // Frees kept blocks, the largest first, until at most `keepBytes` are
  // kept; the bound stays.
  void Trim(std::size_t keepBytes);
  std::size_t GetMaxBytes();

  // The pool of the process for pages of memory files, never destroyed
  // (pages may go after every static object). The buffers of cached pages
  // are kept by their page manager (see TBmxPageManager::Buffers).
  static TBmxBlockPool& FilePages();

private:
  std::mutex Lock;
  std::size_t MaxBytes;
  std::size_t Bytes = 0;
  std::unordered_map<std::size_t, std::vector<uint8_t*>> Free;
};

// Gives a block back to its pool.
struct TBmxPooledFree {
  TBmxBlockPool* Pool = nullptr;
  std::size_t Size = 0;
  void operator()(uint8_t* block) const {
    if (block) Pool->Give(block, Size);
  }
};
using TBmxPooledBlock = std::unique_ptr<uint8_t[], TBmxPooledFree>;

inline TBmxPooledBlock MakePooledBlock(TBmxBlockPool& pool, std::size_t size) {
  return TBmxPooledBlock(pool.Take(size), TBmxPooledFree{&pool, size});
}

}  // namespace brenmox
