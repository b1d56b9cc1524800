#pragma once
// TSwVirtualMemoryStream: a stream that keeps its data in 4096-byte pages in
// memory up to a limit (102400 bytes by default) and moves the least
// recently used pages to a swap file ("VMS" prefix, in the temporary
// directory) when it needs more. Each new archive entry is compressed into
// one of these before any byte reaches the archive, so a large file is
// compressed without holding it all in memory and without touching a disk
// that may fill up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stashwell/swstreams.h"

namespace stashwell {

class TSwVirtualMemoryStream : public TSwStream {
public:
  static constexpr int32_t kPageSize = 4096;
  static constexpr int32_t kMaxPages = 256;

  TSwVirtualMemoryStream();
  ~TSwVirtualMemoryStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Origin 0, 1 or 2; any other raises ESwVMSInvalidOrigin.
  int64_t Seek(int64_t Offset, int Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override { return FSize; }

  void SetMemoryLimit(int32_t Bytes);
  int32_t GetMemoryLimit() const { return FMemoryLimit; }
  // Name of the swap file, empty while there is none.
  const std::string& SwapFileName() const { return FSwapFileName; }
  size_t PagesInMemory() const { return FPageList.size(); }

private:
  struct TPage {
    int64_t Offset = 0;
    uint32_t Stamp = 0;
    bool Dirty = false;
    uint8_t Data[kPageSize];
  };

  TPage* FetchPage(int64_t Offset);
  uint32_t NextStamp();
  size_t OldestPage() const;
  void OpenSwap();
  void CloseSwap();
  void LoadPage(TPage& Page);
  void SavePage(TPage& Page);

  TPage* FCachedPage = nullptr;
  uint32_t FUseCounter = 0;
  int32_t FMemoryLimit = 0;
  int32_t FPageLimit = 0;
  std::vector<std::unique_ptr<TPage>> FPageList;  // sorted by offset
  int64_t FPosition = 0;
  int64_t FSize = 0;
  std::string FSwapFileName;
  int64_t FSwapHighWater = 0;
  int FSwapHandle = 0;  // 0 when there is none
};

}  // namespace stashwell
