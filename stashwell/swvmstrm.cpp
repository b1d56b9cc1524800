/*
 * Keeps a stream's bytes in fixed-size pages, with a limited number in memory and the others in a
 * temporary swap file. FPageList is sorted by page offset, and FCachedPage points at the page used
 * last, so that runs of small reads and writes skip the search. Read, Write and SetSize get other
 * pages through FetchPage, which may evict the page with the lowest stamp, saving it first if it
 * is dirty. The swap file is made at the first such save and removed by CloseSwap.
 */
#include "stashwell/swvmstrm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/tempfiles.h"
#include "stashwell/swexcept.h"
#include "stashwell/swplatform.h"

namespace stashwell {

TSwVirtualMemoryStream::TSwVirtualMemoryStream() {
  auto page = std::make_unique<TPage>();
  std::memset(page->Data, 0, kPageSize);
  page->Offset = 0;
  page->Stamp = NextStamp();
  page->Dirty = false;
  FCachedPage = page.get();
  FPageList.push_back(std::move(page));
  // SetMemoryLimit replaces both limits together, as they express one budget in bytes and in
  // pages.
  FMemoryLimit = 102400;
  FPageLimit = 25;
}

TSwVirtualMemoryStream::~TSwVirtualMemoryStream() { CloseSwap(); }

// Before the counter can overflow, all stamps drop to 0 and counting restarts at 1. The old pages
// lose their order among themselves, but the page stamped next is still newer than all of them.
uint32_t TSwVirtualMemoryStream::NextStamp() {
  if (FUseCounter >= 0x7FFFFFFFu) {
    for (auto& p : FPageList) p->Stamp = 0;
    FUseCounter = 0;
  }
  return ++FUseCounter;
}

size_t TSwVirtualMemoryStream::OldestPage() const {
  size_t best = 0;
  size_t limit = std::min(FPageList.size(), size_t(FPageLimit));
  for (size_t i = 1; i < limit; ++i)
    if (FPageList[i]->Stamp < FPageList[best]->Stamp) best = i;
  // The comparison is strict, so among equal stamps the page with the lowest offset is chosen.
  return best;
}

void TSwVirtualMemoryStream::OpenSwap() {
  // The per-user private temporary directory: nobody else can read the
  // swapped data or plant a file under the name.
  std::string dir = platform::TempDirectory();
  if (dir.empty()) throw ESwVMSErrorOpenSwap("VMS");
  std::string templ = dir + "/VMSXXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  // mkstemp needs a writable, terminated buffer, because it puts the final name over the X
  // characters.
  name.push_back(0);
  int fd = mkstemp(name.data());
  FSwapFileName = swplatform::Utf8ToAnsi(name.data());
  // Descriptor 0 is refused as well, since a FSwapHandle of 0 means that no swap file is open.
  if (fd < 1) {
    if (fd >= 0) close(fd);
    unlink(name.data());
    std::string n = FSwapFileName;
    FSwapFileName.clear();
    throw ESwVMSErrorOpenSwap(n);
  }
  FSwapHandle = fd;
}

void TSwVirtualMemoryStream::CloseSwap() {
  if (FSwapHandle > 0) {
    close(FSwapHandle);
    unlink(swplatform::AnsiToUtf8(FSwapFileName).c_str());
  }
  FSwapHandle = 0;
  FSwapFileName.clear();
  // A mark left over from the old file would make LoadPage read pages that a new one does not
  // have.
  FSwapHighWater = 0;
}

// Each page goes to its own stream offset in the file, so no table of slots is needed. Dirty is
// cleared only after the whole page has been written; a short write throws and leaves it set.
void TSwVirtualMemoryStream::SavePage(TPage& Page) {
  if (FSwapHandle == 0) OpenSwap();
  if (lseek(FSwapHandle, Page.Offset, SEEK_SET) != Page.Offset) throw ESwVMSSeekFail(FSwapFileName);
  ssize_t n = write(FSwapHandle, Page.Data, kPageSize);
  if (n != kPageSize) throw ESwVMSWriteFail(kPageSize, FSwapFileName);
  Page.Dirty = false;
  FSwapHighWater = std::max(FSwapHighWater, Page.Offset + kPageSize);
}

void TSwVirtualMemoryStream::LoadPage(TPage& Page) {
  // The high-water mark is the end of the furthest page saved. At or beyond it there is nothing to
  // read, so the page starts as zeros.
  if (FSwapHandle != 0 && Page.Offset < FSwapHighWater) {
    if (lseek(FSwapHandle, Page.Offset, SEEK_SET) != Page.Offset) throw ESwVMSSeekFail(FSwapFileName);
    ssize_t n = read(FSwapHandle, Page.Data, kPageSize);
    if (n != kPageSize) throw ESwVMSReadFail(kPageSize, FSwapFileName);
  } else {
    std::memset(Page.Data, 0, kPageSize);
  }
}

// Offset must be a multiple of kPageSize. The returned pointer holds only until a later call
// evicts that page.
TSwVirtualMemoryStream::TPage* TSwVirtualMemoryStream::FetchPage(int64_t Offset) {
  auto less = [](const std::unique_ptr<TPage>& p, int64_t off) { return p->Offset < off; };
  auto it = std::lower_bound(FPageList.begin(), FPageList.end(), Offset, less);
  if (it != FPageList.end() && (*it)->Offset == Offset) {
    (*it)->Stamp = NextStamp();
    FCachedPage = it->get();
    return FCachedPage;
  }
  std::unique_ptr<TPage> page;
  if (int32_t(FPageList.size()) < FPageLimit) {
    page = std::make_unique<TPage>();
  } else {
    size_t oldest = OldestPage();
    if (FPageList[oldest]->Dirty) SavePage(*FPageList[oldest]);
    page = std::move(FPageList[oldest]);
    FPageList.erase(FPageList.begin() + long(oldest));
    // If LoadPage throws, the evicted page is freed, and FCachedPage would be left pointing at it.
    if (FCachedPage == page.get()) FCachedPage = nullptr;
  }
  page->Offset = Offset;
  page->Stamp = NextStamp();
  page->Dirty = false;
  LoadPage(*page);  // on failure the page is freed with the unique_ptr
  // Searched again because the erase above invalidates the iterator and shifts the pages behind
  // it.
  it = std::lower_bound(FPageList.begin(), FPageList.end(), Offset, less);
  FCachedPage = page.get();
  FPageList.insert(it, std::move(page));
  return FCachedPage;
}

int32_t TSwVirtualMemoryStream::Read(void* Buffer, int32_t Count) {
  // Cut to what is left before FSize; at or past the end this is zero or less and nothing is read.
  int64_t count = std::min<int64_t>(Count, FSize - FPosition);
  if (count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(Buffer);
  int64_t left = count;
  while (left > 0) {
    int64_t pageOffset = FPosition - FPosition % kPageSize;
    // The shortcut does not renew the stamp; only FetchPage does.
    TPage* page = FCachedPage && FCachedPage->Offset == pageOffset ? FCachedPage : FetchPage(pageOffset);
    int64_t within = FPosition - pageOffset;
    // Stops at the page's edge: from 10 bytes into a page at most kPageSize - 10 are copied, and
    // the next round starts on the following page.
    int64_t n = std::min<int64_t>(left, kPageSize - within);
    std::memcpy(out, page->Data + within, size_t(n));
    out += n;
    left -= n;
    FPosition += n;
  }
  return int32_t(count);
}

int32_t TSwVirtualMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(Buffer);
  int64_t left = Count;
  while (left > 0) {
    int64_t pageOffset = FPosition - FPosition % kPageSize;
    TPage* page = FCachedPage && FCachedPage->Offset == pageOffset ? FCachedPage : FetchPage(pageOffset);
    int64_t within = FPosition - pageOffset;
    int64_t n = std::min<int64_t>(left, kPageSize - within);
    std::memcpy(page->Data + within, in, size_t(n));
    page->Dirty = true;
    in += n;
    left -= n;
    FPosition += n;
  }
  // Overwriting inside the stream leaves the size alone; only a position past the old end raises
  // it.
  FSize = std::max(FSize, FPosition);
  return Count;
}

// With a size of 100, -30 from the end gives 70, while -130 is held at 0. A position past the end
// is allowed: Read returns 0 there and Write extends the stream.
int64_t TSwVirtualMemoryStream::Seek(int64_t Offset, int Origin) {
  switch (Origin) {
    case soFromBeginning: FPosition = Offset; break;
    case soFromCurrent: FPosition += Offset; break;
    case soFromEnd: FPosition = FSize + Offset; break;
    default: throw ESwVMSInvalidOrigin(Origin);
  }
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TSwVirtualMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  if (NewSize < FSize) {
    // Pages wholly at or beyond the new end go; the part of the last page
    // beyond the end is cleared so that growing again reads zeros.
    for (size_t i = FPageList.size(); i-- > 0;) {
      if (FPageList[i]->Offset < NewSize) continue;
      if (FCachedPage == FPageList[i].get()) FCachedPage = nullptr;
      if (FPageList.size() > 1) {
        FPageList.erase(FPageList.begin() + long(i));
      } else {
        // The last remaining page is cleared and kept, so that front() below has a page to return.
        std::memset(FPageList[i]->Data, 0, kPageSize);
        FPageList[i]->Dirty = false;
      }
    }
    if (!FCachedPage) FCachedPage = FPageList.front().get();
    int64_t within = NewSize % kPageSize;
    if (within != 0) {
      TPage* last = FetchPage(NewSize - within);
      std::memset(last->Data + within, 0, size_t(kPageSize - within));
      last->Dirty = true;
    }
    // Rounds up to whole pages: kPageSize + 1 gives two pages. LoadPage then clears pages from
    // this mark on and does not read their old swap data.
    int64_t rounded = (NewSize + kPageSize - 1) / kPageSize * kPageSize;
    FSwapHighWater = std::min(FSwapHighWater, rounded);
  }
  // Growing only changes the number; pages are made when they are first used.
  FSize = NewSize;
  FPosition = std::min(FPosition, NewSize);
}

// Rounds up to whole pages, so a limit of 1 byte becomes one page. The sum is done in 64 bits
// because a large Bytes plus the rounding could overflow 32.
void TSwVirtualMemoryStream::SetMemoryLimit(int32_t Bytes) {
  int32_t limit = int32_t((int64_t(Bytes) + kPageSize - 1) / kPageSize);
  if (limit > kMaxPages) limit = kMaxPages;
  // At least one page has to stay allowed, or FetchPage would have none to reuse.
  if (limit < 1) limit = 1;
  FPageLimit = limit;
  while (int32_t(FPageList.size()) > FPageLimit) {
    size_t oldest = OldestPage();
    if (FPageList[oldest]->Dirty) SavePage(*FPageList[oldest]);
    if (FCachedPage == FPageList[oldest].get()) FCachedPage = nullptr;
    FPageList.erase(FPageList.begin() + long(oldest));
  }
  if (!FCachedPage && !FPageList.empty()) FCachedPage = FPageList.front().get();
  // Holds the limit in force after rounding and clamping, which can differ from Bytes.
  FMemoryLimit = FPageLimit * kPageSize;
}

}  // namespace stashwell
