/*
 * Searches, compares, measures and copies 8-bit strings and zero-terminated 16-bit buffers with
 * plain loops and no locale. The copying functions that fill a caller's buffer do not check its
 * size, and a count n leaves out the closing zero, so the buffer must hold n + 1 characters.
 */
#include "brenmox/foundation/mrvdelcompat.h"

namespace brenmox {

int32_t PosEx(std::string_view sub, std::string_view text, int32_t offset) {
  if (sub.empty() || offset < 1 || size_t(offset) > text.size()) return 0;
  // Converts between 1-based and 0-based positions: "b" in "abcb" from offset 3 searches from
  // index 2, finds index 3 and returns 4.
  const size_t p = text.find(sub, size_t(offset) - 1);
  return p == std::string_view::npos ? 0 : int32_t(p + 1);
}

char16_t UpCaseW(char16_t ch) { return ch >= u'a' && ch <= u'z' ? char16_t(ch - 32) : ch; }

int32_t WStrIComp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

size_t WStrLen(const char16_t* p) { return size_t(WStrEnd(p) - p); }

const char16_t* WStrEnd(const char16_t* p) {
  while (*p) ++p;
  return p;
}

const char16_t* WStrScan(const char16_t* p, char16_t ch) {
  for (; *p; ++p)
    if (*p == ch) return p;
  return ch == 0 ? p : nullptr;
}

char16_t* WStrCopy(char16_t* dst, const char16_t* src) {
  char16_t* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

char16_t* WStrLCopy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

std::u16string WStrPas(const char16_t* p) { return p ? std::u16string(p) : std::u16string(); }

int32_t WStrPLCopy(char16_t* dst, std::u16string_view text, size_t n) {
  const size_t len = std::min(n, text.size());
  for (size_t i = 0; i < len; ++i) dst[i] = text[i];
  dst[len] = 0;
  // Two bytes per character, the zero not counted: three characters give 6.
  return int32_t(len * 2);
}

std::string PStrWLCopy(const char16_t* src, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && src[i]; ++i) out.push_back(char(uint8_t(src[i])));
  return out;
}

}  // namespace brenmox
