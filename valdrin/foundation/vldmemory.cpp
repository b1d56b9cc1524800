#include "valdrin/foundation/vldmemory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include "platform/clock.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

// Fixed for every block; they differ so that a guard is never mistaken for
// a signature.
constexpr uint32_t kBlockSignature = 0x4B4C4456;  // "VDLK"
constexpr uint32_t kBlockGuard = 0x44524147;      // "GARD"
constexpr int64_t kHeaderSize = 9;
// The header ends where the caller's bytes begin, and those begin 16 bytes
// into the platform block, so that every buffer is aligned for any value a
// caller may keep in it (the seven bytes before the header are unused).
constexpr int64_t kUserOffset = 16;
constexpr int64_t kPlatformOverhead = kUserOffset + 4;

struct SizeClass {
  int64_t UpTo;
  uint8_t Method;
};
constexpr SizeClass kSizeClasses[] = {
    {726, 0},
    {64500, 2},
    {1048576, 0},
    {2147483647, 2},
};

// A failure of the platform while a block is obtained or released; turned
// into the engine's own codes by the callers.
struct PlatformFault {
  const char* Message;
};

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct BlockHeader {
  int32_t Size;
  uint8_t Method;
  bool Valid;
};

BlockHeader ReadHeader(const void* user) {
  const uint8_t* base = static_cast<const uint8_t*>(user) - kHeaderSize;
  BlockHeader h{static_cast<int32_t>(ReadU32(base)), base[4], false};
  h.Valid = ReadU32(base + 5) == kBlockSignature && h.Size > 0 && h.Method <= 2;
  return h;
}

void* Obtain(uint8_t method, size_t total) {
  void* p = nullptr;
  switch (method) {
    case 0:
      p = std::malloc(total);
      break;
    case 1:
      p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) p = nullptr;
      break;
    default:
      p = ::operator new(total, std::nothrow);
      break;
  }
  if (!p) throw PlatformFault{"Out of memory"};
  return p;
}

void Release(uint8_t method, void* base, size_t total) {
  switch (method) {
    case 0:
      std::free(base);
      break;
    case 1:
      munmap(base, total);
      break;
    default:
      ::operator delete(base);
      break;
  }
}

}  // namespace

TVldMemoryManager::TVldMemoryManager() = default;
TVldMemoryManager::TVldMemoryManager(int64_t limit) : MemoryLimit(limit) {}

uint8_t TVldMemoryManager::MethodForTotalSize(int64_t total) {
  for (const SizeClass& c : kSizeClasses)
    if (c.UpTo >= total) return c.Method;
  return 2;
}

uint8_t TVldMemoryManager::GetAllocationMethod(const void* P) {
  const BlockHeader h = ReadHeader(P);
  if (!h.Valid) throw EVldException(err::BlockInvalidPointer, "Invalid pointer");
  return h.Method;
}

int64_t TVldMemoryManager::GetAllocatedSize() const {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  return AllocatedSize;
}

void* TVldMemoryManager::GetMem(int64_t Size) {
  if (Size == 0) throw EVldException(err::AllocateZeroBytes, "Cannot allocate 0 bytes");
  // Read outside the lock on purpose: the limit is a soft bound, and
  // serialising every allocation on it would cost more than it protects.
  if (MemoryLimit > 0 && Size > 0 && GetAllocatedSize() + Size > MemoryLimit)
    throw EVldException(err::MemoryLimitExceeded, "Memory limit exceeded (Limit = %d bytes)", {MemoryLimit});
  try {
    // The size is kept in a signed 32-bit field of the block.
    if (Size < 0 || Size > std::numeric_limits<int32_t>::max()) throw PlatformFault{"Range check error"};
    const int64_t total = Size + kBlockOverhead;
    const uint8_t method = MethodForTotalSize(total);
    uint8_t* block = static_cast<uint8_t*>(Obtain(method, static_cast<size_t>(Size + kPlatformOverhead)));
    uint8_t* user = block + kUserOffset;
    uint8_t* base = user - kHeaderSize;
    WriteU32(base, static_cast<uint32_t>(Size));
    base[4] = method;
    WriteU32(base + 5, kBlockSignature);
    WriteU32(user + Size, kBlockGuard);
    {
      std::lock_guard<std::recursive_mutex> guard(Lock);
      AllocatedSize += Size;
    }
    return user;
  } catch (const PlatformFault& fault) {
    throw EVldException(err::GetMemFailed, "GetMem error: %s", {std::string(fault.Message)});
  }
}

void* TVldMemoryManager::AllocMem(int64_t Size) {
  void* p = GetMem(Size);
  std::memset(p, 0, static_cast<size_t>(Size));
  return p;
}

void TVldMemoryManager::ReallocMem(void*& P, int64_t NewSize, bool ClearTail) {
  int64_t oldSize = 0;
  if (P) {
    const BlockHeader h = ReadHeader(P);
    if (!h.Valid) throw EVldException(err::ReallocInvalidPointer, "Invalid pointer");
    oldSize = h.Size;
  }
  try {
    void* fresh = GetMem(NewSize);
    const int64_t keep = oldSize < NewSize ? oldSize : NewSize;
    if (keep > 0) std::memcpy(fresh, P, static_cast<size_t>(keep));
    if (ClearTail && NewSize > oldSize)
      std::memset(static_cast<uint8_t*>(fresh) + oldSize, 0, static_cast<size_t>(NewSize - oldSize));
    if (P) {
      try {
        FreeAndNillMem(P);
      } catch (...) {
        FreeMem(fresh);
        throw;
      }
    }
    P = fresh;
  } catch (const platform::Exception& e) {
    throw EVldException(err::ReallocFailed, "ReallocMem error: %s", {e.GetMessage()});
  }
}

void TVldMemoryManager::FreeAndNillMem(void*& P) {
  const BlockHeader h = ReadHeader(P);
  if (!h.Valid) throw EVldException(err::FreeInvalidPointer, "Invalid pointer");
  uint8_t* user = static_cast<uint8_t*>(P);
  const bool guardIntact = ReadU32(user + h.Size) == kBlockGuard;
  {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    AllocatedSize -= h.Size;
  }
  Release(h.Method, user - kUserOffset, static_cast<size_t>(h.Size + kPlatformOverhead));
  P = nullptr;
  if (!guardIntact) throw EVldException(err::MemoryOverrun, "Memory overrun detected");
}

void TVldMemoryManager::FreeMem(void* P) {
  void* copy = P;
  FreeAndNillMem(copy);
}

int64_t TVldMemoryManager::GetMemoryBufferSize(const void* P) const {
  if (!P) return 0;
  const BlockHeader h = ReadHeader(P);
  if (!h.Valid) throw EVldException(err::BlockInvalidPointer, "Invalid pointer");
  return h.Size;
}

namespace {

int64_t ReadAvailableMemory() {
  int64_t available = std::numeric_limits<int64_t>::max();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      available = kib * 1024;
      break;
    }
  }
  return available;
}

// Every page manager asks when it is made, many times a second for short
// statements; the system's figure moves slowly, so it is read again only
// after this long.
constexpr uint32_t kAvailableMemoryRefreshMs = 1000;

}  // namespace

int64_t TVldMemoryManager::GetFreeMemorySize() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  const uint32_t now = platform::GetTickCount();
  if (!AvailableMemoryRead || platform::TicksElapsed(AvailableMemoryReadAt, now, kAvailableMemoryRefreshMs)) {
    AvailableMemory = ReadAvailableMemory();
    AvailableMemoryReadAt = now;
    AvailableMemoryRead = true;
  }
  int64_t available = AvailableMemory;
  if (MemoryLimit > 0 && MemoryLimit < available) available = MemoryLimit;
  FreeMemorySize = available;
  return available;
}

TVldMemoryManager& MemoryManager() {
  static TVldMemoryManager manager;
  return manager;
}

void VldMove(const void* Source, void* Dest, int64_t Count) {
  if (Count > 0 && Source != Dest) std::memmove(Dest, Source, static_cast<size_t>(Count));
}

}  // namespace valdrin
