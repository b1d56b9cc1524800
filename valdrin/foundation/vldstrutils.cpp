#include "valdrin/foundation/vldstrutils.h"

#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.h"

namespace valdrin {
namespace {

struct Collators {
  UCollator* Exact = nullptr;   // tertiary: case and accents count
  UCollator* Folded = nullptr;  // secondary: accents count, case does not
  Collators() {
    UErrorCode status = U_ZERO_ERROR;
    Exact = ucol_open("", &status);
    if (U_FAILURE(status)) {
      Exact = nullptr;
      return;
    }
    status = U_ZERO_ERROR;
    Folded = ucol_open("", &status);
    if (U_FAILURE(status)) {
      Folded = nullptr;
      return;
    }
    ucol_setStrength(Exact, UCOL_TERTIARY);
    ucol_setStrength(Folded, UCOL_SECONDARY);
  }
  ~Collators() {
    if (Exact) ucol_close(Exact);
    if (Folded) ucol_close(Folded);
  }
};

const Collators& GetCollators() {
  static const Collators collators;
  return collators;
}

TVldTextOrder Collate(const char16_t* a, int32_t alen, const char16_t* b, int32_t blen, bool ci) {
  const Collators& c = GetCollators();
  UCollator* coll = ci ? c.Folded : c.Exact;
  if (!coll) return TVldTextOrder::Failed;
  switch (ucol_strcoll(coll, reinterpret_cast<const UChar*>(a), alen, reinterpret_cast<const UChar*>(b), blen)) {
    case UCOL_LESS:
      return TVldTextOrder::Less;
    case UCOL_EQUAL:
      return TVldTextOrder::Equal;
    case UCOL_GREATER:
      return TVldTextOrder::Greater;
  }
  return TVldTextOrder::Failed;
}

const std::array<char16_t, 256>& AnsiToWideTable() {
  static const std::array<char16_t, 256> table = [] {
    std::array<char16_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = platform::AnsiCharToWide(static_cast<uint8_t>(c));
    return t;
  }();
  return table;
}

// Widens a Windows-1252 text into a buffer on the stack when it is short, so
// that comparing short texts allocates nothing.
class WideBuffer {
public:
  explicit WideBuffer(std::string_view s) {
    if (s.size() <= kInline) {
      const std::array<char16_t, 256>& table = AnsiToWideTable();
      for (size_t i = 0; i < s.size(); ++i) Inline[i] = table[static_cast<uint8_t>(s[i])];
      Data = Inline;
    } else {
      Heap = platform::AnsiToWide(s);
      Data = Heap.data();
    }
    Length = static_cast<int32_t>(s.size());
  }
  const char16_t* Data;
  int32_t Length;

private:
  static constexpr size_t kInline = 256;
  char16_t Inline[kInline];
  std::u16string Heap;
};

TVldCharTable MakeCaseTable(bool upper) {
  TVldCharTable t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    t[c] = static_cast<uint8_t>(upper ? platform::AnsiUpperChar(ch) : platform::AnsiLowerChar(ch));
  }
  return t;
}

TVldCharTable MakeOrderTable() {
  TVldCharTable t{};
  for (int c = 0; c < 256; ++c) {
    const char16_t a = platform::AnsiCharToWide(static_cast<uint8_t>(c));
    int rank = 0;
    for (int k = 0; k < 256; ++k) {
      const char16_t b = platform::AnsiCharToWide(static_cast<uint8_t>(k));
      if (Collate(&a, 1, &b, 1, false) == TVldTextOrder::Greater) ++rank;
    }
    t[c] = static_cast<uint8_t>(rank > 255 ? 255 : rank);
  }
  return t;
}

// Which 8-bit characters the collation calls equal to a given one, for
// each strength. Pattern matching asks this for every character; a
// character's row is worked out the first time it is asked for, so that a
// pattern costs the collations of its own characters only.
class AnsiEquality {
public:
  bool Same(uint8_t a, uint8_t b, bool ci) {
    Row& row = Rows[ci ? 1 : 0][a];
    if (!row.Ready.load(std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> guard(Lock);
      if (!row.Ready.load(std::memory_order_relaxed)) {
        const char16_t wa = platform::AnsiCharToWide(a);
        for (int c = 0; c < 256; ++c) {
          const char16_t wc = platform::AnsiCharToWide(static_cast<uint8_t>(c));
          row.Same[static_cast<size_t>(c)] = c == a || Collate(&wa, 1, &wc, 1, ci) == TVldTextOrder::Equal;
        }
        row.Ready.store(true, std::memory_order_release);
      }
    }
    return row.Same[b];
  }

private:
  struct Row {
    std::atomic<bool> Ready{false};
    std::bitset<256> Same;
  };
  std::mutex Lock;
  Row Rows[2][256];
};

std::u16string ChangeWideCase(std::u16string_view s, bool upper) {
  if (s.empty()) return std::u16string();
  std::u16string out(s.size(), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const auto fn = upper ? u_strToUpper : u_strToLower;
    const int32_t n = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::u16string(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::u16string(s);
}

}  // namespace

const TVldCharTable& ToUpperChars() {
  static const TVldCharTable table = MakeCaseTable(true);
  return table;
}

const TVldCharTable& ToLowerChars() {
  static const TVldCharTable table = MakeCaseTable(false);
  return table;
}

const TVldCharTable& OrderedChars() {
  static const TVldCharTable table = MakeOrderTable();
  return table;
}

std::u16string WideUpperCase(std::u16string_view s) { return ChangeWideCase(s, true); }
std::u16string WideLowerCase(std::u16string_view s) { return ChangeWideCase(s, false); }

void ChangeCaseCustom(char* p, const uint8_t* table) {
  if (!p || !table) return;
  for (; *p; ++p) *p = static_cast<char>(table[static_cast<uint8_t>(*p)]);
}
void ToUpperCase(char* p) { ChangeCaseCustom(p, ToUpperChars().data()); }
void ToLowerCase(char* p) { ChangeCaseCustom(p, ToLowerChars().data()); }

TVldTextOrder CompareWideText(std::u16string_view a, std::u16string_view b, bool ci) {
  return Collate(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), ci);
}

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Texts of ASCII letters and digits alone order under the fixed collation
// as their case-folded bytes do (digits before letters, a shorter text
// before a longer one that begins with it), and where those are equal by
// the first difference of case, small before capital, unless case is
// folded. Each such character has one weight of its own, which decides
// before any weight that follows: where two texts first differ in a
// folded letter or digit after a common run of letters and digits, that
// difference decides whatever comes after it. Such texts are ordered
// without the collation service, which is not even loaded for them, as
// every row of a LIKE or a text key asks. False for any other text.
bool OrderAsciiAlnum(std::string_view a, std::string_view b, bool ci, TVldTextOrder& Order) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (!IsAsciiAlnum(a[i]) || !IsAsciiAlnum(b[i])) return false;
    const char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) {
      Order = x < y ? TVldTextOrder::Less : TVldTextOrder::Greater;
      return true;
    }
  }
  for (const char c : a.substr(n))
    if (!IsAsciiAlnum(c)) return false;
  for (const char c : b.substr(n))
    if (!IsAsciiAlnum(c)) return false;
  if (a.size() != b.size()) {
    Order = a.size() < b.size() ? TVldTextOrder::Less : TVldTextOrder::Greater;
    return true;
  }
  Order = TVldTextOrder::Equal;
  if (ci) return true;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) {
      // The same letter in another case: the small one first.
      Order = a[i] > b[i] ? TVldTextOrder::Less : TVldTextOrder::Greater;
      return true;
    }
  return true;
}

}  // namespace

TVldTextOrder CompareAnsiText(std::string_view a, std::string_view b, bool ci) {
  if (a == b) return TVldTextOrder::Equal;  // the same bytes collate equal
  if (TVldTextOrder order; OrderAsciiAlnum(a, b, ci, order)) return order;
  const WideBuffer wa(a);
  const WideBuffer wb(b);
  return Collate(wa.Data, wa.Length, wb.Data, wb.Length, ci);
}

bool SameAnsiChar(char a, char b, bool ci) {
  if (a == b) return true;
  static AnsiEquality equality;
  return equality.Same(static_cast<uint8_t>(a), static_cast<uint8_t>(b), ci);
}

bool SameWideChar(char16_t a, char16_t b, bool ci) {
  if (a == b) return true;
  if (ci && u_foldCase(a, U_FOLD_CASE_DEFAULT) == u_foldCase(b, U_FOLD_CASE_DEFAULT)) return true;
  return Collate(&a, 1, &b, 1, ci) == TVldTextOrder::Equal;
}

bool SameAsciiTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace valdrin
