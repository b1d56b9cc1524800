#pragma once
// The engine's allocator of buffers (values, record buffers, pages, stream
// blocks). Every block carries its size, the way it was obtained, a
// signature before the caller's bytes and a guard after them, so a foreign
// pointer or a write past the end is detected when the block is returned.
// One process-wide instance, MemoryManager(), serves the whole engine; it may
// be called from any thread. Buffers are aligned to 16 bytes.

#include <cstdint>
#include <mutex>

namespace valdrin {

class TVldMemoryManager {
public:
  // The bytes of header and guard around the caller's bytes; the size
  // classes are chosen by the requested size plus this.
  static constexpr int64_t kBlockOverhead = 13;

  TVldMemoryManager();
  // MemoryLimit in bytes; 0 means no limit.
  explicit TVldMemoryManager(int64_t MemoryLimit);
  TVldMemoryManager(const TVldMemoryManager&) = delete;
  TVldMemoryManager& operator=(const TVldMemoryManager&) = delete;

  // A new block of Size bytes, contents undefined. Raises 30286 for 0 bytes,
  // 30004 when the limit would be passed, 30015 when the platform fails.
  void* GetMem(int64_t Size);
  // GetMem, then the Size bytes are zero.
  void* AllocMem(int64_t Size);
  // Replaces the block at P (nil: no block yet) by one of NewSize bytes that
  // starts with the old contents; with ClearTail the bytes beyond the old
  // size are zero. Raises 30002 for a foreign block, 30014 for anything else.
  void ReallocMem(void*& P, int64_t NewSize, bool ClearTail);
  void ReallocMemAndClearTail(void*& P, int64_t NewSize) { ReallocMem(P, NewSize, true); }
  // Returns the block at P and sets P to nil. Raises 30001 for a block of
  // no manager and 30137, after releasing it, when its guard was overwritten.
  void FreeAndNillMem(void*& P);
  void FreeMem(void* P);
  // The size the block was asked with; 0 for nil. 30005 for a foreign block.
  int64_t GetMemoryBufferSize(const void* P) const;
  // The available physical memory (read again at most once a second), or
  // the limit when that is smaller.
  int64_t GetFreeMemorySize();

  int64_t GetMemoryLimit() const { return MemoryLimit; }
  int64_t GetAllocatedSize() const;
  int64_t GetLastFreeMemorySize() const { return FreeMemorySize; }

  // Where a block's bytes came from: 0 the heap, 1 mapped pages, 2 the
  // allocator used for large blocks. Chosen by the block's total size.
  static uint8_t GetAllocationMethod(const void* P);
  static uint8_t MethodForTotalSize(int64_t TotalSize);

private:
  int64_t MemoryLimit = 0;
  int64_t AllocatedSize = 0;
  int64_t FreeMemorySize = 0;
  // The system's available memory as last read, and when (ticks).
  int64_t AvailableMemory = 0;
  uint32_t AvailableMemoryReadAt = 0;
  bool AvailableMemoryRead = false;
  mutable std::recursive_mutex Lock;  // guards AllocatedSize
};

// The engine's memory manager, created without a limit on first use.
TVldMemoryManager& MemoryManager();

// Copies Count bytes; the ranges may overlap.
void VldMove(const void* Source, void* Dest, int64_t Count);

}  // namespace valdrin
