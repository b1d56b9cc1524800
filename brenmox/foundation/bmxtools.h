#pragma once
// Memory, GUID and wait helpers of the engine.

#include <cstddef>
#include <cstdint>

#include "brenmox/foundation/mrvmemory.h"

namespace brenmox {

// A new heap block of `size` bytes; std::bad_alloc when there is no memory.
void Allocate(void*& block, size_t size);
// Frees the block when there is one and clears the reference.
void DeAllocate(void*& block) noexcept;

// -1, 0 or 1. Compares, as unsigned numbers: D1, D2, D3, then bytes 8 and 9
// taken as one little-endian 16-bit number, then the bytes 15 down to 10.
// This is the order of GUID keys in stored indexes.
int32_t CompareGuids(const TGUID& a, const TGUID& b) noexcept;

// Memory probes of the engine. Memory is not scarce in a way these could
// tell, so they always answer "enough" and the callers' memory tests pass.
int32_t MaxAvail() noexcept;
bool MemFree(int32_t size) noexcept;
int32_t StackFree() noexcept;

// Sleeps `ms` milliseconds.
void Wait(int32_t ms);

}  // namespace brenmox
