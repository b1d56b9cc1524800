#pragma once
// Text functions of the runtime library that the engine was written
// against, for 8-bit texts and zero-terminated wide buffers.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox {

// 1-based position of `sub` in `text` at or after `offset`; 0 when absent,
// for an empty `sub` and for an offset below 1.
int32_t PosEx(std::string_view sub, std::string_view text, int32_t offset = 1);
// Upper-cases a..z only.
char16_t UpCaseW(char16_t ch);
// Character code by character code: -1, 0 or 1; a text that ends first is
// the smaller.
int32_t WStrIComp(const char16_t* a, const char16_t* b);
size_t WStrLen(const char16_t* p);
const char16_t* WStrEnd(const char16_t* p);
// The first `ch` in `p`, or nullptr.
const char16_t* WStrScan(const char16_t* p, char16_t ch);
char16_t* WStrCopy(char16_t* dst, const char16_t* src);
char16_t* WStrLCopy(char16_t* dst, const char16_t* src, size_t n);
std::u16string WStrPas(const char16_t* p);
// Copies at most n characters and a zero; returns the bytes copied.
int32_t WStrPLCopy(char16_t* dst, std::u16string_view text, size_t n);
// Keeps the low byte of each of at most n characters.
std::string PStrWLCopy(const char16_t* src, size_t n);

}  // namespace brenmox
