#include "valdrin/storage/vldkeypath.h"

#include <algorithm>
#include <cmath>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin::vldbtree {

void TVldKeyPath::Clear() {
  Count = 0;
  CurrentLevel = 0;
}

void TVldKeyPath::Assign(const TVldKeyPath& Other) {
  // Only the levels in use and the current one hold anything to read; a
  // step through an index copies a path per record.
  const int32_t used = std::clamp(std::max(Other.Count, Other.CurrentLevel + 1), 0, kMaxLevels);
  std::copy(Other.Items.begin(), Other.Items.begin() + used, Items.begin());
  Count = Other.Count;
  CurrentLevel = Other.CurrentLevel;
}

void TVldKeyPath::RaiseInvalid() { throw EVldException(err::IndexKeyPathInvalid, "Invalid index key path"); }

void TVldKeyPath::RaiseTooLong(int32_t PageNo) {
  throw EVldException(err::IndexKeyPathTooLong, "Index key path is too long. PageNo=%d", {int64_t{PageNo}});
}

void TVldKeyPath::DeleteLastItem() {
  if (Count > 0) --Count;
  if (CurrentLevel > 0) --CurrentLevel;
}

void TVldKeyPath::IncLevel() { ++CurrentLevel; }

void TVldKeyPath::DecLevel() { --CurrentLevel; }

int32_t TVldKeyPath::GetCurrentPageNo() const {
  if (CurrentLevel < 0 || CurrentLevel >= kMaxLevels) return -1;
  return Items[CurrentLevel].PageNo;
}

void TVldKeyPath::SetCurrentPageNo(int32_t PageNo) {
  if (CurrentLevel < 0 || CurrentLevel >= kMaxLevels)
    throw EVldException(err::IndexKeyPathInvalid, "Invalid index key path");
  Items[CurrentLevel].PageNo = PageNo;
}

bool TVldKeyPath::PageExists(int32_t PageNo) const {
  for (int32_t i = 0; i < Count; ++i)
    if (Items[i].PageNo == PageNo) return true;
  return false;
}

int TVldKeyPath::Compare(const TVldKeyPath& Other) const {
  if (Count != Other.Count) throw EVldException(err::IndexKeyPathInvalid, "Invalid index key path");
  for (int32_t i = 0; i < Count; ++i) {
    if (Items[i].PageNo != Other.Items[i].PageNo)
      throw EVldException(err::IndexKeyPathCompare, "Invalid index key path");
    if (Items[i].Position != Other.Items[i].Position) return Items[i].Position < Other.Items[i].Position ? -1 : 1;
  }
  return 0;
}

double TVldKeyPath::GetApproxRecNoInPercents() const {
  double a = 1, b = 0;
  for (int32_t i = Count - 1; i >= 0; --i) {
    b += static_cast<double>(Items[i].Position) * a;
    a *= static_cast<double>(Items[i].EntryCount);
  }
  // An empty page on the path (a tree with no entry) has no share to give.
  if (a <= 0) return 0;
  return b / a;
}

int64_t TVldKeyPath::GetBitmapRecNoByIndexPosition(int32_t MaxEntries) const {
  // Integer digits: a deep path of wide pages gives numbers past what a
  // double holds exactly, and past 64 bits, which no bitmap can have.
  const int64_t r = int64_t{MaxEntries} + 1;
  int64_t result = 0;
  for (int32_t i = 0; i < Count; ++i) {
    const int64_t digit = int64_t{Items[i].Position} + 1;
    if (__builtin_mul_overflow(result, r, &result) || __builtin_add_overflow(result, digit, &result)) return -1;
  }
  return result;
}

void TVldKeyPath::FillItemsByBitmapRecNo(int64_t Number, int32_t MaxEntries) {
  // A base below 2 has no digits to split a number into.
  if (MaxEntries < 1) throw EVldException(err::IndexKeyPathInvalid, "Invalid index key path");
  Clear();
  const int64_t r = static_cast<int64_t>(MaxEntries) + 1;
  int32_t digits = 0;
  for (int64_t n = Number; n > 0; n /= r) ++digits;
  if (digits > kMaxLevels) throw EVldException(err::IndexKeyPathInvalid, "Invalid index key path");
  Count = digits;
  CurrentLevel = digits;
  int64_t n = Number;
  for (int32_t level = digits - 1; level >= 0; --level) {
    Items[level] = {-1, static_cast<int32_t>(n % r) - 1, 0};
    n /= r;
  }
}

std::unique_ptr<valdrin::TVldKeyPath> CreateKeyPath() { return std::make_unique<TVldCursorKeyPath>(); }

}  // namespace valdrin::vldbtree
