// A language driver for the tests, built in several variants from this one
// source. It orders texts backwards by their code units, so a test can tell
// its order from the built-in collation's, and remembers the options it was
// last given.

#include <cstdint>

#ifndef LANGDRIVER_VERSION
#define LANGDRIVER_VERSION 600
#endif

namespace {

uint8_t LastOptions = 0xFF;

template <class Char>
int32_t CompareBackwards(const Char* s1, const Char* s2, int32_t len1, int32_t len2, uint8_t options) {
  LastOptions = options;
#ifdef LANGDRIVER_FAIL_COMPARE
  return -2;
#endif
  for (int32_t i = 0; i < len1 && i < len2; ++i) {
    const auto a = static_cast<uint32_t>(s1[i]) & (sizeof(Char) == 1 ? 0xFFu : 0xFFFFu);
    const auto b = static_cast<uint32_t>(s2[i]) & (sizeof(Char) == 1 ? 0xFFu : 0xFFFFu);
    if (a != b) return a < b ? 1 : -1;
  }
  return len1 == len2 ? 0 : (len1 < len2 ? 1 : -1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t GetVersion() { return LANGDRIVER_VERSION; }

extern "C" __attribute__((visibility("default"))) int32_t CompareStrL(const char* s1, const char* s2,
                                                                      int32_t len1, int32_t len2,
                                                                      uint8_t options) {
  return CompareBackwards(s1, s2, len1, len2, options);
}

#ifndef LANGDRIVER_NO_WIDE
extern "C" __attribute__((visibility("default"))) int32_t CompareStrW(const char16_t* s1, const char16_t* s2,
                                                                      int32_t len1, int32_t len2,
                                                                      uint8_t options) {
  return CompareBackwards(s1, s2, len1, len2, options);
}
#endif

extern "C" __attribute__((visibility("default"))) uint8_t LangDriverLastOptions() { return LastOptions; }
