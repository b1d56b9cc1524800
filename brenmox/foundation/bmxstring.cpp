/*
 * Provides the text primitives of the foundation layer: collating comparison, wildcard matching,
 * case mapping, ANSI and OEM conversion, HTML and quoted output, number formatting and parsing,
 * 1-based searching and padding. Narrow text is held in an 8-bit code page and wide text in 16-bit
 * units, and the narrow and wide variants mostly share one template or forward to each other. The
 * comparisons from StrCmpL to StrCmpIOem end in Collate, which walks both strings through
 * Translate. Text with a 16-bit length in front of its characters goes through Get16 and Put16.
 * The one piece of shared state is the pair of code page tables, built on first use and only read
 * afterwards.
 */
#include "brenmox/foundation/bmxstring.h"

#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brenmox/foundation/mrvdelcompat.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Where char is signed, 0xE4 would widen to a negative number. Going through uint8_t gives 228,
// which the table lookups and range tests need.
uint8_t U8(char c) noexcept { return static_cast<uint8_t>(c); }
char C8(unsigned v) noexcept { return static_cast<char>(static_cast<uint8_t>(v)); }

// Each accented Latin letter of Windows-1252 gives way to its base letter in
// a collating comparison; every other character of the upper half stays.
constexpr std::array<uint8_t, 128> MakeFoldTable() {
  std::array<uint8_t, 128> t{};
  // Starts as the identity, so a code that no set() call touches translates to itself. Entry k
  // stands for character 128 + k.
  for (int i = 0; i < 128; ++i) t[i] = static_cast<uint8_t>(128 + i);
  auto set = [&t](int from, int to, char base) {
    for (int c = from; c <= to; ++c) t[c - 128] = static_cast<uint8_t>(base);
  };
  set(192, 198, 'A');
  set(199, 199, 'C');
  set(200, 203, 'E');
  set(204, 207, 'I');
  set(208, 208, 'D');
  set(209, 209, 'N');
  set(210, 214, 'O');
  set(216, 216, 'O');
  set(140, 140, 'O');
  set(217, 220, 'U');
  set(221, 221, 'Y');
  set(159, 159, 'Y');
  set(138, 138, 'S');
  set(224, 230, 'a');
  set(231, 231, 'c');
  set(232, 235, 'e');
  set(236, 239, 'i');
  set(240, 240, 'd');
  set(241, 241, 'n');
  set(242, 246, 'o');
  set(248, 248, 'o');
  set(156, 156, 'o');
  set(249, 252, 'u');
  set(253, 253, 'y');
  set(255, 255, 'y');
  set(154, 154, 's');
  set(223, 223, 's');
  return t;
}

constexpr std::array<uint8_t, 128> FoldTable = MakeFoldTable();

// Larger than any index, so in the final test of Collate a string without a folded character
// counts as folding later than one that has it.
constexpr int32_t NoFold = INT32_MAX;

// One step of the collation's translation of a character that differs from
// its counterpart. `i` may be stepped back so that a sharp s is read twice.
template <class Ch>
uint32_t Translate(Ch ch, int32_t& i, bool& sharpS, int32_t& firstFold, TStrCmpOptions options,
                   uint32_t del) noexcept {
  uint32_t c = static_cast<uint32_t>(ch);
  // A caret compares as a blank, so "A^B" and "A B" are equal.
  if (c == '^') {
    c = ' ';
  } else if (c == 223 && !(options & scoSUmlautIsNotSS)) {
    // The first read yields 's' and steps i back, so the caller's ++i lands on the same character
    // again. The second read yields the other 's' and clears the flag. In this way one character
    // matches "ss" in the other string without a buffer for the translation.
    c = 's';
    if (!sharpS) {
      sharpS = true;
      --i;
    } else {
      sharpS = false;
    }
  } else if (c == 127) {
    // The caller passes the highest value of its character type, so character 127 sorts behind the
    // letters and digits.
    c = del;
  } else if (c >= 128 && c <= 255) {
    // Only the first fold is recorded, because Collate needs just the earliest place where a
    // string departs from its base letters. Wide characters above 255 do not come here and keep
    // their own code.
    c = FoldTable[c - 128];
    if (firstFold == NoFold) firstFold = i;
  }
  // Must follow the folding, so that a folded small letter is raised too: 228 becomes 'a' and then
  // 'A'.
  if (!(options & scoCaseSensitive) && c >= 'a' && c <= 'z') c -= 32;
  return c;
}

// Length of the common run of s1 and s2 (at most n characters), eight
// bytes at a time: equal characters leave the collation's state alone, so
// runs of them can be passed over without looking at each one.
template <class Ch>
int32_t CommonRun(const Ch* s1, const Ch* s2, int32_t n) noexcept {
  // Eight characters for bytes, four for 16-bit units.
  constexpr int32_t PerWord = static_cast<int32_t>(8 / sizeof(Ch));
  int32_t i = 0;
  while (n - i >= PerWord) {
    uint64_t w1, w2;
    // Copied rather than read through a cast pointer, since the strings need not be aligned to
    // eight bytes.
    std::memcpy(&w1, s1 + i, 8);
    std::memcpy(&w2, s2 + i, 8);
    if (w1 != w2) {
      if constexpr (std::endian::native == std::endian::little) {
        // On a little-endian machine the lowest differing bit belongs to the first differing
        // character. With 16-bit units, a difference in the third one gives a bit number from 32
        // to 47, and dividing by 16 gives 2.
        return i + static_cast<int32_t>(std::countr_zero(w1 ^ w2) / (8 * sizeof(Ch)));
      } else {
        // With the other byte order the bit position does not lead to the first difference, so the
        // loop below finds it within this word.
        break;
      }
    }
    i += PerWord;
  }
  while (i < n && s1[i] == s2[i]) ++i;
  return i;
}

// Where a string's first folded character lies, counted in characters of
// its translation: a sharp s read as two characters moves everything after
// it on by one. Positions of two strings are comparable only so: counted in
// the strings' own characters, equal translations with a sharp s in one of
// them would be ordered by where each happens to have its sharp s, and the
// order would go round in circles (a < b < c < a), which an index built on
// it cannot search.
template <class Ch>
int32_t TranslatedPosition(const Ch* s, int32_t position, TStrCmpOptions options) noexcept {
  // NoFold must come through unchanged to stay the largest value. When a sharp s is read as one
  // character, no position shifts.
  if (position == NoFold || (options & scoSUmlautIsNotSS)) return position;
  int32_t sharp = 0;
  // In "ßä" the fold is at index 1 with one sharp s before it, which gives 2, the same as the
  // index of the 'ä' in "ssä".
  for (int32_t i = 0; i < position; ++i)
    if (static_cast<uint32_t>(s[i]) == 223) ++sharp;
  return position + sharp;
}

// Returns -1, 0 or 1. The first difference between the translations decides, then the length, and
// only then the place of the first folded character. Accents thus merely break ties: "ab" comes
// before "äb", yet "äb" comes before "ac". Different accents in the same place, as in "à" and "ä",
// compare equal.
template <class Ch>
int32_t Collate(const Ch* s1, const Ch* s2, int32_t len1, int32_t len2, TStrCmpOptions options,
                uint32_t del) noexcept {
  if (len1 < 0) len1 = 0;
  if (len2 < 0) len2 = 0;
  // A star at the end of s2 asks for a comparison of the beginning only. "ABCDEF" against "ABC*"
  // becomes "ABC" against "ABC", which is equal, while a shorter s1 such as "AB" still comes out
  // smaller.
  if ((options & scoPartialCompare) && len2 > 0 && s2[len2 - 1] == '*') {
    --len2;
    if (len1 > len2) len1 = len2;
  }
  int32_t i1 = 0, i2 = 0;
  bool sharp1 = false, sharp2 = false;
  int32_t p1 = NoFold, p2 = NoFold;
  while (i1 < len1 && i2 < len2) {
    // Equal characters are passed over together only where neither string
    // is halfway through a sharp s: the two then read the same translation.
    const bool aligned = !sharp1 && !sharp2;
    // Once a sharp s has been met against "ss", the two indexes differ. From there the loop goes
    // on one character at a time.
    if (i1 == i2 && aligned) {
      i1 = i2 = i1 + CommonRun(s1 + i1, s2 + i1, (len1 < len2 ? len1 : len2) - i1);
      if (i1 >= len1 || i2 >= len2) break;
    }
    const Ch c1 = s1[i1];
    const Ch c2 = s2[i2];
    if (c1 == c2 && aligned) {
      ++i1;
      ++i2;
      continue;
    }
    // Taken before the translation, to tell a fold that happens in this step from one recorded
    // earlier.
    const bool unfolded1 = p1 == NoFold, unfolded2 = p2 == NoFold;
    const uint32_t t1 = Translate(c1, i1, sharp1, p1, options, del);
    const uint32_t t2 = Translate(c2, i2, sharp2, p2, options, del);
    // Both folded first at this character of their translations: that
    // tells neither from the other.
    if (unfolded1 && unfolded2 && p1 != NoFold && p2 != NoFold) p1 = p2 = NoFold;
    // Checked after the fold bookkeeping but independent of it: a real difference between the
    // letters outweighs any accent found so far.
    if (t1 != t2) return t1 < t2 ? -1 : 1;
    ++i1;
    ++i2;
  }
  // One string ran out while the translations were equal, and the longer one is greater. A
  // half-read sharp s still counts as remaining text, so "ß" is greater than "s".
  if (i1 < len1) return 1;
  if (i2 < len2) return -1;
  p1 = TranslatedPosition(s1, p1, options);
  p2 = TranslatedPosition(s2, p2, options);
  // The string that folds earlier is the greater one. For "ab" and "äb" the positions are NoFold
  // and 0, so the plain spelling sorts first.
  if (p1 < p2) return 1;
  if (p1 > p2) return -1;
  return 0;
}

// Reads byte by byte with the low byte first, so the buffer needs no alignment and has the same
// layout on every machine. Index 0 is the length, and the characters follow from index 1.
uint16_t Get16(const void* p, size_t index) noexcept {
  const auto* b = static_cast<const uint8_t*>(p) + 2 * index;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void Put16(void* p, size_t index, uint16_t v) noexcept {
  auto* b = static_cast<uint8_t*>(p) + 2 * index;
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// --- Collation ---------------------------------------------------------------

int32_t StrCmpL(const char* s1, const char* s2, int32_t len1, int32_t len2, TStrCmpOptions options) {
  // Read as unsigned bytes, since Translate widens to 32 bits and a negative char would turn into
  // a huge code outside the fold table's range.
  return Collate(reinterpret_cast<const uint8_t*>(s1), reinterpret_cast<const uint8_t*>(s2), len1,
                 len2, options, 255);
}

int32_t StrCmpU(const char16_t* s1, const char16_t* s2, int32_t len1, int32_t len2,
                TStrCmpOptions options) {
  return Collate(s1, s2, len1, len2, options, 65535);
}

namespace {
// Sizes beyond the 32-bit range are clamped. A plain cast could give a negative length, which
// Collate would take for an empty string.
int32_t Len(size_t n) noexcept { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }
}  // namespace

// Only case is told apart here. Accents still fold and a caret still equals a blank, so a result
// of 0 does not mean that the bytes are identical.
int32_t StrCmpAnsi(std::string_view a, std::string_view b) {
  return StrCmpL(a.data(), b.data(), Len(a.size()), Len(b.size()), scoCaseSensitive);
}

int32_t StrCmpIAnsi(std::string_view a, std::string_view b) {
  return StrCmpL(a.data(), b.data(), Len(a.size()), Len(b.size()), 0);
}

int32_t StrCmpIAnsiL(std::string_view a, std::string_view b) { return StrCmpIAnsi(a, b); }

int32_t StrCmpIWide(std::u16string_view a, std::u16string_view b) {
  return StrCmpU(a.data(), b.data(), Len(a.size()), Len(b.size()), 0);
}

int32_t StrCmpIWideU(const char16_t* a, const char16_t* b) {
  // A null pointer compares like an empty string. Otherwise the text runs up to its terminating
  // zero.
  const std::u16string_view va = a == nullptr ? std::u16string_view() : std::u16string_view(a);
  const std::u16string_view vb = b == nullptr ? std::u16string_view() : std::u16string_view(b);
  return StrCmpIWide(va, vb);
}

int32_t StrCmpIOem(std::string_view a, std::string_view b) {
  // Both sides are converted first because the fold table is laid out by ANSI codes. The temporary
  // strings live until the comparison has returned.
  return StrCmpIAnsi(ConvertToAnsiL(a), ConvertToAnsiL(b));
}

int32_t XStrIComp(const void* a, const void* b) {
  const uint16_t la = XStrLen(a);
  const uint16_t lb = XStrLen(b);
  const uint16_t n = la < lb ? la : lb;
  // Compares plain 16-bit codes without folding or case mapping, so 'B' (66) comes before 'a'
  // (97). If one text begins with the other, the shorter is smaller. A null pointer has length 0
  // and is not read.
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t ca = Get16(a, 1 + i);
    const uint16_t cb = Get16(b, 1 + i);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// --- Matching ---------------------------------------------------------------

bool MatchW(std::u16string_view text, std::u16string_view pattern, bool caseSensitive,
            char16_t single, char16_t multi, char16_t escape) {
  // An empty pattern matches every text, not just the empty one. The loop below would reject a
  // non-empty text here, so this must come first.
  if (pattern.empty()) return true;
  const auto same = [caseSensitive](char16_t p, char16_t t) {
    return caseSensitive ? p == t : CapsW(p) == CapsW(t);
  };
  const size_t n = text.size();
  const size_t m = pattern.size();
  size_t i = 0, j = 0;
  // Only the latest multi wildcard needs to be retried at later text
  // positions: what an earlier one could still absorb, the latest one
  // absorbs as well, since the pattern between them matches a fixed number
  // of characters. This keeps the matcher linear in the product of the
  // lengths where plain backtracking over every wildcard is exponential.
  bool haveStar = false;
  // starJ is the place of the latest multi wildcard in the pattern. starI is the text position
  // where what follows the wildcard is currently being tried.
  size_t starJ = 0, starI = 0;
  for (;;) {
    bool ok;
    if (i == n) {
      if (j == m || (j + 1 == m && pattern[j] == multi)) return true;
      ok = false;
    } else if (j == m) {
      ok = false;
    } else if (pattern[j] == escape) {
      // The character after the escape is compared literally, even if it is a wildcard. An escape
      // at the very end of the pattern matches nothing.
      ok = j + 1 < m && same(pattern[j + 1], text[i]);
      if (ok) {
        ++i;
        j += 2;
      }
    } else if (pattern[j] == multi) {
      // A multi wildcard at the end takes whatever is left, so the remaining text need not be
      // looked at.
      if (j + 1 == m) return true;
      haveStar = true;
      starJ = j;
      // The wildcard begins by absorbing nothing. Each failure further on makes it absorb one
      // character more.
      starI = i;
      ++j;
      ok = true;
    } else {
      ok = pattern[j] == single || same(pattern[j], text[i]);
      if (ok) {
        ++i;
        ++j;
      }
    }
    if (!ok) {
      // Without a wildcard there is nothing to retry, and once starI has reached the end the
      // wildcard has already absorbed the whole text.
      if (!haveStar || starI >= n) return false;
      // For "aab" and "*b" the 'b' is tried at text positions 0 and 1 and fails, then fits at 2,
      // where text and pattern end together.
      ++starI;
      i = starI;
      j = starJ + 1;
    }
  }
}

bool Match(std::string_view text, std::string_view pattern) {
  // Ignores case. The escape is 0, so a backslash or similar in the pattern is an ordinary
  // character.
  return MatchW(platform::AnsiToWide(text), platform::AnsiToWide(pattern), false, u'?', u'*', 0);
}

// --- Case and letter classes -------------------------------------------------

// In the 8-bit code page the capital of y with diaeresis stands at 0x9F;
// as a wide character it is U+0178, and U+009F is a control character.
char Caps(char c) noexcept { return U8(c) == 0xFF ? C8(0x9F) : C8(CapsW(U8(c))); }

char16_t CapsW(char16_t c) noexcept {
  // Capital and small letters lie 32 apart in these ranges. The gap at 247 is the division sign,
  // and 223 has no capital here and stays. Of the wide characters above 255 none is changed.
  if ((c >= 97 && c <= 122) || (c >= 224 && c <= 246) || (c >= 248 && c <= 254)) return c - 32;
  if (c == 0x00FF) return 0x0178;
  return c;
}

char LoChar(char c) noexcept { return U8(c) == 0x9F ? C8(0xFF) : C8(LoCharW(U8(c))); }

char16_t LoCharW(char16_t c) noexcept {
  // The mirror of CapsW: 215 is the multiplication sign, and 223 is already a small letter, so
  // both are left out.
  if ((c >= 65 && c <= 90) || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) return c + 32;
  if (c == 0x0178) return 0x00FF;
  return c;
}

// Maps one character to one, so the length never changes: a sharp s stays as it is and does not
// become "SS".
std::string ToUpperL(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Caps(c);
  return r;
}
std::string ToUpper(std::string_view s) { return ToUpperL(s); }

std::u16string ToUpperW(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r) c = CapsW(c);
  return r;
}

std::string ToLowerL(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LoChar(c);
  return r;
}
std::string ToLower(std::string_view s) { return ToLowerL(s); }

std::u16string ToLowerW(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r) c = LoCharW(c);
  return r;
}

bool FirstLetterW(char16_t c) noexcept {
  // Raising first lets one test serve both cases. Besides A to Z only the three German umlauts and
  // the sharp s count, so an 'é' is not a letter here.
  c = CapsW(c);
  return (c >= 'A' && c <= 'Z') || c == 196 || c == 214 || c == 220 || c == 223;
}
bool FirstLetter(char c) noexcept { return FirstLetterW(U8(c)); }

bool LetterW(char16_t c) noexcept {
  c = CapsW(c);
  return c == '-' || (c >= '0' && c <= '9') || c == '@' || c == '_' || FirstLetterW(c);
}
bool Letter(char c) noexcept { return LetterW(U8(c)); }

bool ExtendedLetter(char c) noexcept { return U8(c) > 31; }
bool Digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Counts only characters from 32 up. Control characters embedded in the text take no room, and
// FormVisible relies on this when it pads to a width.
int32_t l_length(std::string_view s) noexcept {
  int32_t n = 0;
  for (char c : s) n += U8(c) >= 32;
  return n;
}

int32_t L_LengthW(std::u16string_view s) noexcept {
  int32_t n = 0;
  for (char16_t c : s) n += c >= 32;
  return n;
}

// --- ANSI and OEM ------------------------------------------------------------

namespace {

// Both arrays are indexed by the source byte and hold the target byte, so a conversion is a single
// lookup.
struct CodePageTables {
  std::array<uint8_t, 256> AnsiToOem;
  std::array<uint8_t, 256> OemToAnsi;
};

// The characters one code page lacks were written with these look-alikes;
// stored OEM texts depend on them, so they are fixed here rather than taken
// from any general best-fit rule.
constexpr std::pair<uint8_t, uint8_t> AnsiToOemLookAlikes[] = {
    {0x80, 0x5F}, {0x81, 0x5F}, {0x82, 0x27}, {0x84, 0x22}, {0x85, 0x2E}, {0x86, 0xC5},
    {0x87, 0xCE}, {0x88, 0x5E}, {0x89, 0x25}, {0x8A, 0x53}, {0x8B, 0x3C}, {0x8C, 0x4F},
    {0x8D, 0x5F}, {0x8E, 0x5A}, {0x8F, 0x5F}, {0x90, 0x5F}, {0x91, 0x27}, {0x92, 0x27},
    {0x93, 0x22}, {0x94, 0x22}, {0x95, 0x07}, {0x96, 0x2D}, {0x97, 0x2D}, {0x98, 0x7E},
    {0x99, 0x54}, {0x9A, 0x73}, {0x9B, 0x3E}, {0x9C, 0x6F}, {0x9D, 0x5F}, {0x9E, 0x7A},
    {0x9F, 0x59}, {0xFF, 0xFF}};

// Several sources share one target, such as 0xB0, 0xB1 and 0xB2, which all become 0xA6. Converting
// a text there and back therefore need not restore it.
constexpr std::pair<uint8_t, uint8_t> OemToAnsiLookAlikes[] = {
    {0x0F, 0xA4}, {0x14, 0xB6}, {0x15, 0xA7}, {0xB0, 0xA6}, {0xB1, 0xA6}, {0xB2, 0xA6},
    {0xB3, 0xA6}, {0xB4, 0xA6}, {0xB9, 0xA6}, {0xBA, 0xA6}, {0xBB, 0x2B}, {0xBC, 0x2B},
    {0xBF, 0x2B}, {0xC0, 0x2B}, {0xC1, 0x2D}, {0xC2, 0x2D}, {0xC3, 0x2B}, {0xC4, 0x2D},
    {0xC5, 0x2B}, {0xC8, 0x2B}, {0xC9, 0x2B}, {0xCA, 0x2D}, {0xCB, 0x2D}, {0xCC, 0xA6},
    {0xCD, 0x2D}, {0xCE, 0x2B}, {0xD5, 0x69}, {0xD9, 0x2B}, {0xDA, 0x2B}, {0xDB, 0xA6},
    {0xDC, 0x5F}, {0xDF, 0xAF}, {0xF2, 0x3D}, {0xFE, 0xA6}, {0xFF, 0xFF}};

// The two code pages are joined through their wide characters: a byte maps to the byte of the
// other page that stands for the same wide character. A byte without a counterpart becomes '?'.
CodePageTables BuildCodePageTables() {
  CodePageTables t{};
  std::array<char16_t, 256> ansi{}, oem{};
  for (int i = 0; i < 256; ++i) {
    ansi[i] = platform::AnsiCharToWide(static_cast<uint8_t>(i));
    oem[i] = platform::OemCharToWide(static_cast<uint8_t>(i));
  }
  for (int a = 0; a < 256; ++a) {
    t.AnsiToOem[a] = '?';
    for (int o = 0; o < 256; ++o) {
      if (oem[o] == ansi[a]) {
        // Should several codes share one wide character, the lowest wins, because the search stops
        // at the first hit.
        t.AnsiToOem[a] = static_cast<uint8_t>(o);
        break;
      }
    }
  }
  for (int o = 0; o < 256; ++o) {
    t.OemToAnsi[o] = '?';
    for (int a = 0; a < 256; ++a) {
      if (ansi[a] == oem[o]) {
        t.OemToAnsi[o] = static_cast<uint8_t>(a);
        break;
      }
    }
  }
  // Applied last, so that the fixed pairs replace both the '?' entries and any match found above.
  for (auto [from, to] : AnsiToOemLookAlikes) t.AnsiToOem[from] = to;
  for (auto [from, to] : OemToAnsiLookAlikes) t.OemToAnsi[from] = to;
  return t;
}

const CodePageTables& Tables() {
  // Initialised once, on the first conversion, and the language makes this safe when several
  // threads arrive together. Later calls only read.
  static const CodePageTables tables = BuildCodePageTables();
  return tables;
}

}  // namespace

char CharToOem(char c) noexcept { return C8(Tables().AnsiToOem[U8(c)]); }
char CharToAnsi(char c) noexcept { return C8(Tables().OemToAnsi[U8(c)]); }

// Works in place, because each byte becomes exactly one byte. Converting the same text twice
// garbles its upper half, so callers must know which code page it is in.
void ConvertToOem(std::string& s) noexcept {
  for (char& c : s) c = CharToOem(c);
}
void ConvertToAnsi(std::string& s) noexcept {
  for (char& c : s) c = CharToAnsi(c);
}

std::string ConvertToOemL(std::string_view s) {
  std::string r(s);
  ConvertToOem(r);
  return r;
}
std::string ConvertToAnsiL(std::string_view s) {
  std::string r(s);
  ConvertToAnsi(r);
  return r;
}

void ConvertToOemP(char* p) noexcept {
  // A null pointer is accepted and does nothing. The text must end with a zero byte, which is not
  // converted.
  for (; p != nullptr && *p != 0; ++p) *p = CharToOem(*p);
}
void ConvertToAnsiP(char* p) noexcept {
  for (; p != nullptr && *p != 0; ++p) *p = CharToAnsi(*p);
}

std::u16string ConvertToOemW(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r) {
    // Units below 256 are taken as code page bytes held in wide form. Larger ones cannot be such
    // bytes and pass unchanged.
    if (c < 256) c = U8(CharToOem(C8(c)));
  }
  return r;
}
std::u16string ConvertToAnsiW(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r) {
    if (c < 256) c = U8(CharToAnsi(C8(c)));
  }
  return r;
}

// --- Text building ------------------------------------------------------------

namespace {

// Returns null for a character without a name in this list, which CharToHtml then writes as a
// number or leaves alone. The apostrophe has no entry and so passes through unescaped.
const char* HtmlName(uint8_t c) noexcept {
  switch (c) {
    case 34: return "quot";
    case 38: return "amp";
    case 60: return "lt";
    case 62: return "gt";
    case 162: return "cent";
    case 169: return "copy";
    case 192: return "Agrave";
    case 193: return "Aacute";
    case 194: return "Acirc";
    case 196: return "Auml";
    case 197: return "Aring";
    case 198: return "AElig";
    case 200: return "Egrave";
    case 201: return "Eacute";
    case 202: return "Ecirc";
    case 204: return "Igrave";
    case 205: return "Iacute";
    case 206: return "Icirc";
    case 209: return "Ntilde";
    case 210: return "Ograve";
    case 211: return "Oacute";
    case 212: return "Ocirc";
    case 214: return "Ouml";
    case 216: return "Oslash";
    case 217: return "Ugrave";
    case 218: return "Uacute";
    case 219: return "Ucirc";
    case 220: return "Uuml";
    case 223: return "szlig";
    case 224: return "agrave";
    case 225: return "aacute";
    case 226: return "acirc";
    case 228: return "auml";
    case 229: return "aring";
    case 230: return "aelig";
    case 232: return "egrave";
    case 233: return "eacute";
    case 234: return "ecirc";
    case 236: return "igrave";
    case 237: return "iacute";
    case 238: return "icirc";
    case 241: return "ntilde";
    case 242: return "ograve";
    case 243: return "oacute";
    case 244: return "ocirc";
    case 246: return "ouml";
    case 248: return "oslash";
    case 249: return "ugrave";
    case 250: return "uacute";
    case 251: return "ucirc";
    case 252: return "uuml";
    default: return nullptr;
  }
}

// Meant for ASCII only: each char is widened by itself, and one above 127 could come out
// sign-extended.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

std::string CharToHtml(char c) {
  const uint8_t b = U8(c);
  if (const char* name = HtmlName(b)) return std::string("&") + name + ";";
  // The number is the byte's own value, so 195, which has no name above, becomes "&#195;".
  if (b >= 128) return "&#" + std::to_string(b) + ";";
  return std::string(1, c);
}

std::u16string CharToHtmlW(char16_t c) {
  // Characters from 256 up are passed through as they are, since the table of names and the
  // narrowing below cover one byte only.
  if (c >= 256) return std::u16string(1, c);
  return Widen(CharToHtml(C8(c)));
}

// Characters in `keep` are copied without escaping: with "<>" in it, tags survive while '&' still
// becomes "&amp;". The result is built separately because an escape is longer than the character
// it replaces.
void ToHTMLW(std::u16string& s, std::u16string_view keep) {
  std::u16string r;
  r.reserve(s.size());
  for (char16_t c : s) {
    if (keep.find(c) != std::u16string_view::npos) {
      r += c;
    } else {
      r += CharToHtmlW(c);
    }
  }
  s = std::move(r);
}

void ToHTMLL(std::string& s, std::string_view keep) {
  std::u16string w = platform::AnsiToWide(s);
  ToHTMLW(w, platform::AnsiToWide(keep));
  s = platform::WideToAnsi(w);
}

void ToHTML(std::string& s, std::string_view keep) { ToHTMLL(s, keep); }

// Writes the text as quoted pieces joined by '+', each enclosed in the kind of quote it does not
// contain. The text a'b"c becomes "a'b"+'"c'. Nothing is escaped, so the characters between the
// delimiters are exactly those of the input.
std::u16string MakeEasyString(std::u16string_view s) {
  if (s.empty()) return u"''";
  std::u16string r = u"'";
  // Index in r of the current piece's opening delimiter, kept so that it can still be changed.
  size_t segmentStart = 0;
  char16_t delimiter = u'\'';
  char16_t quoteKind = 0;  // the first quote met in the current segment
  for (char16_t c : s) {
    if (c != u'\'' && c != u'"') {
      r += c;
    } else if (quoteKind == 0) {
      quoteKind = c;
      delimiter = c == u'\'' ? u'"' : u'\'';
      // The first quote of a piece settles its delimiter, so the opening one already written is
      // replaced by the other kind. Until then either would do.
      r[segmentStart] = delimiter;
      r += c;
    } else if (c == quoteKind) {
      r += c;
    } else {
      // The other kind of quote would end the piece early. The piece is closed, and a new one
      // opens with the opposite delimiter.
      r += delimiter;
      r += u'+';
      delimiter = c == u'\'' ? u'"' : u'\'';
      segmentStart = r.size();
      r += delimiter;
      r += c;
      quoteKind = c;
    }
  }
  r += delimiter;
  return r;
}

// Umlauts of either case become two capitals, hyphens are dropped, and other characters keep their
// case. The result has at most 10 characters.
void UmlauteEliminieren(std::string& s) {
  std::string r;
  for (char c : s) {
    switch (U8(c)) {
      case 196: case 228: r += "AE"; break;
      case 214: case 246: r += "OE"; break;
      case 220: case 252: r += "UE"; break;
      case 223: r += "SS"; break;
      case '-': break;
      default: r += c;
    }
  }
  // The cut comes after the replacement and may split a pair: "ABCDEFGHIÄ" grows to 11 characters
  // and ends as "ABCDEFGHIA".
  if (r.size() > 10) r.resize(10);
  s = std::move(r);
}

namespace {

// Expects capitals. Vowels and everything else without a group give 0.
char16_t SoundexCode(char16_t c) noexcept {
  switch (c) {
    case u'B': case u'F': case u'P': case u'V': return u'1';
    case u'C': case u'G': case u'K': case u'Q': case u'S': case u'X': case u'Z': case 223: return u'2';
    case u'D': case u'T': return u'3';
    case u'L': return u'4';
    case u'M': case u'N': return u'5';
    case u'R': return u'6';
    default: return 0;
  }
}

}  // namespace

// Gives the first character, raised, and up to three digits. Short results are not filled up, so
// "Anna" gives "A5", and an empty text gives an empty result.
std::u16string Soundex(std::u16string_view s) {
  std::u16string r;
  if (s.empty()) return r;
  r += CapsW(s[0]);
  // The first character's own code is not remembered, so a second letter of the same group still
  // adds a digit: "PF" gives "P1".
  char16_t previous = 0;
  for (size_t i = 1; i < s.size() && r.size() < 4; ++i) {
    const char16_t code = SoundexCode(CapsW(s[i]));
    if (code != 0 && code != previous) r += code;
    // Set for a code of 0 as well, so a vowel separates equal codes. "Banana" gives "B55", while
    // the double n in "Anna" counts once.
    previous = code;
  }
  return r;
}

std::string ZahlString(int32_t n) {
  static const char* const names[10] = {"zero", "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
  // Widened before the sign is dropped, because the smallest 32-bit number has no positive
  // counterpart in 32 bits. -12 is written as "one*two".
  const std::string digits = std::to_string(std::llabs(static_cast<long long>(n)));
  std::string r;
  for (char d : digits) {
    if (!r.empty()) r += '*';
    r += names[d - '0'];
  }
  return r;
}

std::string RandomString(int32_t n) { return RandomString(n, n); }

namespace {

template <class S, class Ch>
void Switch(S& s, Ch caret) {
  const auto pos = s.find(caret);
  if (pos == S::npos) return;
  // Swaps the parts around the first caret: "a^b" becomes "b^a" and "a^b^c" becomes "b^c^a". The
  // length stays the same, which SwitchStringX relies on.
  s = s.substr(pos + 1) + caret + s.substr(0, pos);
}

template <class S>
void Replace(S& s, const S& find, const S& replacement) {
  // An empty search text would be found at every position without advancing, and the loop would
  // not end.
  if (find.empty()) return;
  S r;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(find, from);
    if (at == S::npos) break;
    r.append(s, from, at - from);
    r += replacement;
    // The search goes on behind the match in the source, not in the result. A replacement that
    // contains the search text is therefore not replaced again.
    from = at + find.size();
  }
  r.append(s, from, S::npos);
  s = std::move(r);
}

}  // namespace

void SwitchString(std::string& s) { Switch(s, '^'); }
void SwitchStringL(std::string& s) { Switch(s, '^'); }
void SwitchStringW(std::u16string& s) { Switch(s, u'^'); }

void SwitchStringX(void* x) {
  std::u16string s = XStrPas(x);
  // Read before the text is written back. As the swap keeps the length, it serves as a limit that
  // cuts nothing.
  const uint16_t length = XStrLen(x);
  SwitchStringW(s);
  XStrPLCopy(x, s, length);
}

void Tausch(std::string& s, std::string_view find, std::string_view replacement) {
  // The views are copied before s changes, so they may point into s itself.
  Replace(s, std::string(find), std::string(replacement));
}
void TauschL(std::string& s, std::string_view find, std::string_view replacement) {
  Tausch(s, find, replacement);
}
void TauschW(std::u16string& s, std::u16string_view find, std::u16string_view replacement) {
  Replace(s, std::u16string(find), std::u16string(replacement));
}

// --- Numbers ------------------------------------------------------------------

namespace {

// Shared by the formatting functions here. to_chars ignores the locale, so the point is always
// '.', which FormFixed and RealStr search for.
std::string Fixed(double x, int decimals) {
  if (decimals < 0) decimals = 0;
  if (std::isnan(x)) return "NAN";
  if (std::isinf(x)) return x < 0 ? "-INF" : "INF";
  // The largest double has 309 digits before the point, so with sign and point there is room for
  // 89 decimals in any case. If the number does not fit, the result is "0".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

std::string Narrow(std::u16string_view s) { return platform::WideToAnsi(s); }

}  // namespace

std::string NumToStr(int16_t n, int32_t width) {
  std::string s = std::to_string(n);
  // The number stands on the left with blanks behind it, and at most 10 columns are filled. A
  // number longer than the width is not cut.
  if (width > 10) width = 10;
  if (static_cast<int32_t>(s.size()) < width) s.append(static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

std::string BmxFloatToStr(double x, int16_t decimals) {
  if (decimals < 0) return DoubleToStr(x);
  return Fixed(x, decimals);
}

void BmxFloatToPChar(char* buffer, int32_t maxLength, double x) {
  if (buffer == nullptr || maxLength < 0) return;
  const std::string s = Fixed(x, 15);
  // At most maxLength characters are copied and the zero follows them, so the buffer needs
  // maxLength + 1 bytes. A long number loses its last characters without notice.
  const size_t n = s.size() < static_cast<size_t>(maxLength) ? s.size() : static_cast<size_t>(maxLength);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = 0;
}

std::string RealStr(double x) {
  if (!std::isfinite(x)) return Fixed(x, 0);
  if (x == std::trunc(x)) return Fixed(x, 0);
  const std::string whole = Fixed(std::trunc(std::fabs(x)), 0);
  // Keeps 15 digits in all. For 123.456 the whole part takes 3, which leaves 12 decimals, and
  // stripping the zeros gives "123.456". With more than 15 whole digits the count is negative, and
  // Fixed treats it as 0.
  const int decimals = 15 - static_cast<int>(whole.size());
  std::string s = Fixed(x, decimals);
  // Only decimals may go: a number written without a point keeps its zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // Guards against a bare point when rounding has left nothing but zeros behind it.
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

namespace {
// Separator, groups and padding of a number written in fixed notation.
std::string FormFixed(std::string s, int places, int16_t width, char thousandsSeparator, char fill,
                      char decimalSeparator) {
  size_t point = s.find('.');
  // One character replaces another, so `point` remains valid for the grouping below.
  if (places > 0 && point != std::string::npos) s[point] = decimalSeparator;
  if (thousandsSeparator != 0) {
    // 1-based position of the point, or length + 1.
    size_t pos = point == std::string::npos ? s.size() + 1 : point + 1;
    while (pos > 4) {
      pos -= 3;
      // Works from the point to the left. In "1234567.89" pos goes from 8 to 5 and then 2, giving
      // "1234,567.89" and then "1,234,567.89". The digit test keeps a separator from following the
      // minus sign, as in "-123".
      if (Digit(s[pos - 2])) s.insert(pos - 1, 1, thousandsSeparator);
    }
  }
  // At most 80 columns are filled, at the front. A longer number is left whole.
  const int32_t w = width > 80 ? 80 : width;
  if (w > 0 && static_cast<int32_t>(s.size()) < w) s.insert(0, static_cast<size_t>(w) - s.size(), fill);
  return s;
}
int Places(int16_t decimals) { return decimals < 0 ? 0 : (decimals > 11 ? 11 : decimals); }
}  // namespace

std::string StrForm(double x, int16_t width, int16_t decimals, char thousandsSeparator, char fill,
                    char decimalSeparator) {
  const int places = Places(decimals);
  return FormFixed(Fixed(x, places), places, width, thousandsSeparator, fill, decimalSeparator);
}

std::string StrForm(int64_t n, int16_t width, int16_t decimals, char thousandsSeparator, char fill,
                    char decimalSeparator) {
  const int places = Places(decimals);
  // The digits come straight from the integer, not through a double, which could not hold values
  // beyond 2^53 exactly. The decimals are merely zeros added as text.
  std::string s = std::to_string(n);
  if (places > 0) s += "." + std::string(size_t(places), '0');
  return FormFixed(std::move(s), places, width, thousandsSeparator, fill, decimalSeparator);
}

int32_t StringToInt(std::u16string_view s, int64_t& n) {
  // Decimal digits alone, with at most a minus before them and too few to
  // overflow (every key and count a parameter gives), are read as they are.
  {
    const bool minus = !s.empty() && s.front() == u'-';
    const std::size_t first = minus ? 1 : 0;
    // Eighteen digits stay below 10^18 and 64 bits reach about 9.2 * 10^18, so the sum cannot
    // overflow and negating it is harmless.
    if (s.size() > first && s.size() - first <= 18) {
      // One pass: the digits are checked as they are summed.
      int64_t magnitude = 0;
      std::size_t i = first;
      for (; i < s.size(); ++i) {
        // Unsigned, so characters below '0' wrap to large values and one test rejects both sides.
        const auto digit = uint32_t(s[i]) - uint32_t(u'0');
        if (digit > 9) break;
        magnitude = magnitude * 10 + int64_t(digit);
      }
      // Reached the end, so every character was a digit. Otherwise n is still untouched, and the
      // slower reading below decides what the text is.
      if (i == s.size()) {
        n = minus ? -magnitude : magnitude;
        return 0;
      }
    }
  }
  int64_t value = 0;
  // A short text of ASCII characters alone (every number a parameter or a
  // literal gives) narrows to the same bytes one by one, without a string
  // made for it.
  char ascii[32];
  if (s.size() <= sizeof ascii &&
      std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; })) {
    for (std::size_t i = 0; i < s.size(); ++i) ascii[i] = char(s[i]);
    if (!platform::TryStrToInt64(std::string_view(ascii, s.size()), value)) return -1;
  } else if (!platform::TryStrToInt64(Narrow(s), value)) {
    return -1;
  }
  // Written only on success: a return of -1 leaves the caller's variable as it was.
  n = value;
  return 0;
}

int32_t StringToFloat(std::u16string_view s, double& x) {
  const std::string text = Narrow(s);
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  // from_chars accepts neither leading blanks nor a plus sign, so both are skipped beforehand.
  if (i < text.size() && text[i] == '+') ++i;
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  // from_chars would also take "inf" and "nan", which are no numbers here.
  const char* first = begin + (begin != end && *begin == '-' ? 1 : 0);
  // A lone "." passes this test and is then turned down by from_chars.
  if (first == end || !(Digit(*first) || *first == '.')) return -1;
  double value = 0;
  const auto result = std::from_chars(begin, end, value);
  // The whole rest must have been read, so "1.5x" and a trailing blank are errors. On failure x
  // keeps its value.
  if (result.ec != std::errc() || result.ptr != end) return -1;
  x = value;
  return 0;
}

// --- Positions and editing ----------------------------------------------------

namespace {

template <class S, class Ch>
int32_t Find(Ch c, S s, int32_t start) noexcept {
  // Positions count from 1, and 0 means not found. A start below 1 is taken as 1, unlike in
  // FindSub, where it finds nothing.
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > s.size()) return 0;
  const size_t at = s.find(c, static_cast<size_t>(start) - 1);
  return at == S::npos ? 0 : static_cast<int32_t>(at + 1);
}

template <class S>
int32_t FindSub(S sub, S s, int32_t start) noexcept {
  // An empty search text is never found here, whereas find() itself would report a match at the
  // start position.
  if (sub.empty() || start < 1 || static_cast<size_t>(start) > s.size()) return 0;
  const size_t at = s.find(sub, static_cast<size_t>(start) - 1);
  return at == S::npos ? 0 : static_cast<int32_t>(at + 1);
}

}  // namespace

int32_t CPos(char c, std::string_view s, int32_t start) noexcept { return Find(c, s, start); }
int32_t CPosW(char16_t c, std::u16string_view s, int32_t start) noexcept { return Find(c, s, start); }
int32_t PPos(std::string_view s, int32_t start) noexcept { return CPos('.', s, start); }

int32_t NChar(char c, std::string_view s, int32_t start) noexcept {
  const int32_t p = CPos(c, s, start);
  // If the character is missing, the result is one past the end. The caller can then take the text
  // before it without a special case: a comma sought in "ab" gives 3, so two characters precede
  // it.
  return p == 0 ? Len(s.size()) + 1 : p;
}
int32_t NCharW(char16_t c, std::u16string_view s, int32_t start) noexcept {
  const int32_t p = CPosW(c, s, start);
  return p == 0 ? Len(s.size()) + 1 : p;
}

int32_t NPos(std::string_view sub, std::string_view s, int32_t start) noexcept {
  return PosEx(sub, s, start);
}
int32_t NPosW(std::u16string_view sub, std::u16string_view s, int32_t start) noexcept {
  return FindSub(sub, s, start);
}

int32_t ScanStr(char c, std::string_view s) noexcept {
  int32_t n = 0;
  for (char x : s) n += x == c;
  return n;
}
int32_t ScanStrW(char16_t c, std::u16string_view s) noexcept {
  int32_t n = 0;
  for (char16_t x : s) n += x == c;
  return n;
}

// 1-based position of the first difference: "abc" and "abd" give 3. If one text begins with the
// other, or both are equal, the result is the shorter length plus 1.
int32_t DiffPos(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return Len(i) + 1;
}

bool InStr(char c, std::string_view set) noexcept {
  // Only the first 20 characters of the set take part. Later ones are treated as absent.
  if (set.size() > 20) set = set.substr(0, 20);
  return set.find(c) != std::string_view::npos;
}

bool InPath(std::string_view list, std::string_view path, bool autoFlag, bool autoAllowed) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == ',' || list[i] == ';')) ++i;
    size_t j = i;
    while (j < list.size() && !(list[j] == ' ' || list[j] == ',' || list[j] == ';')) ++j;
    const std::string_view entry = list.substr(i, j - i);
    if (!entry.empty()) {
      // An entry matches as a plain, case-sensitive prefix without regard to directory borders:
      // "/dat" matches "/data/x".
      if (path.substr(0, entry.size()) == entry) return true;
      // The word AUTO in the list stands for any path, but only if both flags agree.
      if (autoFlag && autoAllowed && entry == "AUTO") return true;
    }
    i = j;
  }
  return false;
}

bool IsNet(std::string_view path) {
  // Two equal slashes or backslashes at the front mark a network path, which is settled without
  // asking the file system.
  if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && path[1] == path[0]) return true;
  // Drive letters are not mapped through platform/paths.h: a path with one
  // is asked about the root's file system.
  std::string local(path);
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  if (local.size() >= 2 && local[1] == ':') local = "/";
  if (local.empty()) local = ".";
  struct statfs info {};
  // A path that cannot be queried, for example because it does not exist, counts as local.
  if (statfs(local.c_str(), &info) != 0) return false;
  // The cast makes the field unsigned like the labels, two of which exceed the range of a signed
  // 32-bit number.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
      return true;
    default:
      return false;
  }
}

void ChangeChar(std::string& s, char from, char to) noexcept {
  for (char& c : s) {
    if (c == from) c = to;
  }
}
void ChangeCharL(std::string& s, char from, char to) noexcept { ChangeChar(s, from, to); }
void ChangeCharW(std::u16string& s, char16_t from, char16_t to) noexcept {
  for (char16_t& c : s) {
    if (c == from) c = to;
  }
}

// If the text consists of nothing but c, the search gives npos and erase removes everything, which
// is the wanted result.
void SkipChar(std::string& s, char c) { s.erase(0, s.find_first_not_of(c)); }
void SkipCharL(std::string& s, char c) { SkipChar(s, c); }
void SkipCharW(std::u16string& s, char16_t c) { s.erase(0, s.find_first_not_of(c)); }

void BmxTrimRight(std::string& s, char c) {
  const size_t last = s.find_last_not_of(c);
  // Here npos needs its own case, written out as 0: a text made up only of c is emptied.
  s.erase(last == std::string::npos ? 0 : last + 1);
}
void BmxTrimRightL(std::string& s, char c) { BmxTrimRight(s, c); }
void BmxTrimRightW(std::u16string& s, char16_t c) {
  const size_t last = s.find_last_not_of(c);
  s.erase(last == std::u16string::npos ? 0 : last + 1);
}

void NoBlanks(std::string& s) {
  SkipChar(s, ' ');
  BmxTrimRight(s, ' ');
}

namespace {

void FormVisible(std::string& s, int32_t width, char fill, bool after) {
  // Without this a negative width would keep the loop below popping from an empty string.
  if (width < 0) width = 0;
  while (l_length(s) > width) s.pop_back();
  // The loop has brought the visible length down to the width or less, so the difference cannot be
  // negative.
  const size_t pad = static_cast<size_t>(width - l_length(s));
  if (after) {
    s.append(pad, fill);
  } else {
    s.insert(0, pad, fill);
  }
}

// Unlike FormVisible, this counts control characters too. Text that is too long loses its end in
// either alignment: "12345" at width 3 becomes "123" even when padding would go in front.
template <class S, class Ch>
void FormAll(S& s, int32_t width, Ch fill, bool after) {
  const size_t w = width < 0 ? 0 : static_cast<size_t>(width);
  if (s.size() > w) {
    s.resize(w);
  } else if (after) {
    s.append(w - s.size(), fill);
  } else {
    s.insert(0, w - s.size(), fill);
  }
}

}  // namespace

void FormLinks(std::string& s, int32_t width, char fill) { FormVisible(s, width, fill, true); }
void FormRechts(std::string& s, int32_t width, char fill) { FormVisible(s, width, fill, false); }
void FormLinksL(std::string& s, int32_t width, char fill) { FormAll(s, width, fill, true); }
void FormLinksW(std::u16string& s, int32_t width, char16_t fill) { FormAll(s, width, fill, true); }
void FormRechtsL(std::string& s, int32_t width, char fill) { FormAll(s, width, fill, false); }
void FormRechtsW(std::u16string& s, int32_t width, char16_t fill) { FormAll(s, width, fill, false); }

std::string CreateDynAnsiStrCopy(std::string_view s, int32_t from, int32_t to) {
  // Both ends are 1-based and inclusive: 2 to 4 of "abcdef" is "bcd". Ends outside the text are
  // pulled in, and an empty range gives an empty string.
  if (from < 1) from = 1;
  if (to > Len(s.size())) to = Len(s.size());
  if (from > to) return std::string();
  return std::string(s.substr(static_cast<size_t>(from) - 1, static_cast<size_t>(to - from + 1)));
}

void MakeStatString(std::string_view src, std::string& dst, int32_t maxLength) {
  // A negative limit would turn into a huge size in the cast and cut nothing.
  if (maxLength < 0) maxLength = 0;
  dst.assign(src.substr(0, static_cast<size_t>(maxLength)));
}

// --- X strings ----------------------------------------------------------------

uint16_t XStrLen(const void* x) noexcept { return x == nullptr ? 0 : Get16(x, 0); }
// Changes the count only. Characters brought in by a larger count are whatever the buffer already
// holds.
void XSetLength(void* x, uint16_t length) noexcept { Put16(x, 0, length); }

void XStrCopy(void* dst, const void* src) noexcept {
  // Copies the count and the characters in one block, and the two areas may overlap. The target
  // must have room for 2 + 2 * length bytes, and src must not be null.
  std::memmove(dst, src, 2 + 2 * static_cast<size_t>(XStrLen(src)));
}

void XStrLCopy(void* dst, const void* src, int32_t n) noexcept {
  uint16_t length = XStrLen(src);
  if (n < length) length = static_cast<uint16_t>(n < 0 ? 0 : n);
  // The source length was read before this and the target's is written after it, so overlapping
  // buffers are handled properly.
  std::memmove(static_cast<uint8_t*>(dst) + 2, static_cast<const uint8_t*>(src) + 2, 2 * static_cast<size_t>(length));
  XSetLength(dst, length);
}

void XStrLCopy(void* dst, const char* src, int32_t n) noexcept {
  uint16_t length = 0;
  // The limit of 65535 keeps the 16-bit count from wrapping round to 0. A null source gives an
  // empty string.
  while (src != nullptr && length < n && length < 65535 && src[length] != 0) {
    Put16(dst, 1 + length, platform::AnsiCharToWide(U8(src[length])));
    ++length;
  }
  XSetLength(dst, length);
}

void XStrWLCopy(void* dst, const char16_t* src, int32_t n) noexcept {
  uint16_t length = 0;
  while (src != nullptr && length < n && length < 65535 && src[length] != 0) {
    Put16(dst, 1 + length, src[length]);
    ++length;
  }
  XSetLength(dst, length);
}

void XStrPLCopy(void* dst, std::u16string_view s, int32_t n) noexcept {
  size_t length = s.size();
  if (n < 0) n = 0;
  if (length > static_cast<size_t>(n)) length = static_cast<size_t>(n);
  if (length > 65535) length = 65535;
  // Goes by the view's size, so zero characters inside the text are copied too, unlike in the two
  // functions above, which stop at a zero.
  for (size_t i = 0; i < length; ++i) Put16(dst, 1 + i, s[i]);
  XSetLength(dst, static_cast<uint16_t>(length));
}

std::u16string XStrPas(const void* x) {
  const uint16_t length = XStrLen(x);
  std::u16string r(length, u'\0');
  for (uint16_t i = 0; i < length; ++i) r[i] = Get16(x, 1 + i);
  return r;
}

void WStrWXLCopy(char16_t* dst, const void* src, int32_t n) noexcept {
  int32_t length = XStrLen(src);
  if (n < length) length = n < 0 ? 0 : n;
  for (int32_t i = 0; i < length; ++i) dst[i] = Get16(src, 1 + static_cast<size_t>(i));
  // Written behind at most n characters, so the target needs room for n + 1 units.
  dst[length] = 0;
}

int32_t XFindChar(char16_t c, const void* x) noexcept {
  const uint16_t length = XStrLen(x);
  for (uint16_t i = 0; i < length; ++i) {
    // The result counts from 1, so 0 is free to mean not found.
    if (Get16(x, 1 + i) == c) return i + 1;
  }
  return 0;
}

}  // namespace brenmox
