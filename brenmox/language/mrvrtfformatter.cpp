/*
 * Cuts a Rich Text memo into tokens with a single cursor, FPos, that only moves forward between
 * resets. ReadNextToken decides by the character at the cursor: a brace, an ignorable destination,
 * a control word or else a run of text, and leaves its answer in FToken and FTokenText. SetRTFText
 * does not move the cursor, so a reader that is used again needs Reset before it reads the new
 * text.
 */
#include "brenmox/language/mrvrtfformatter.h"

#include <algorithm>
#include <array>

namespace brenmox {

namespace {

struct TRtfControlWord {
  std::string_view Word;
  TMrvRTFToken Kind;
};

// Sorted by ordinal comparison for the binary search.
constexpr std::array<TRtfControlWord, 5> RtfControlWords = {{
    {"b", rtftBold},
    {"b0", rtftEndBold},
    {"i", rtftItalic},
    {"i0", rtftEndItalic},
    {"par", rtftParagraph},
}};

bool RtfIsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with RtfIsHexDigit; anything that is not a digit or a
// to f is taken as A to F.
int RtfHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool EndsControlWord(char c) {
  return c == '\n' || c == '\r' || c == ' ' || c == '\\' || c == '{' || c == '}';
}

}  // namespace

bool IsRtfString(std::string_view text) {
  return text.size() > 4 && text.substr(0, 5) == "{\\rtf";
}

void TMrvRTFFormatter::SetRTFText(std::string_view text) { FText.assign(text); }

void TMrvRTFFormatter::Reset() {
  FPos = 1;
  FToken = rtftUnknown;
  FTokenText.clear();
}

// The search stops at the first entry not below the word, so the equality test is needed: "b1"
// stops at "i" and is unknown.
TMrvRTFToken TMrvRTFFormatter::FindControlCommand(std::string_view word) {
  const auto it = std::lower_bound(RtfControlWords.begin(), RtfControlWords.end(), word,
                                   [](const TRtfControlWord& entry, std::string_view w) { return entry.Word < w; });
  if (it != RtfControlWords.end() && it->Word == word) return it->Kind;
  return rtftUnknown;
}

// Escapes that stand for a character belong to the text, and so does a lone backslash at the very
// end.
bool TMrvRTFFormatter::AtControlWord() const {
  if (FPos + 1 >= FText.size() || FText[FPos] != '\\') return false;
  const char next = FText[FPos + 1];
  return next != '\'' && next != '\\' && next != '{' && next != '}';
}

// Starts inside the group at depth 0. In "{\*\x{a}b}" the inner braces take the depth to 1 and
// back, and the last brace is returned as the end of the group, so the caller's group count stays
// balanced.
void TMrvRTFFormatter::SkipDestination() {
  size_t depth = 0;
  while (FPos < FText.size()) {
    const char c = FText[FPos];
    if (c == '\\') {
      // An escaped brace or backslash is text, not structure.
      FPos += FPos + 1 < FText.size() ? 2 : 1;
      continue;
    }
    ++FPos;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) {
        FToken = rtftEndGroup;
        FTokenText = "}";
        return;
      }
      --depth;
    }
  }
  // The memo ends inside the destination.
  FToken = rtftNone;
  FTokenText.clear();
}

TMrvRTFToken TMrvRTFFormatter::ReadNextToken() {
  FTokenText.clear();
  while (FPos < FText.size() && (FText[FPos] == '\n' || FText[FPos] == '\r')) ++FPos;
  if (FPos >= FText.size()) {
    FToken = rtftNone;
    return FToken;
  }
  const char c = FText[FPos];
  if (c == '}' || c == '{') {
    ++FPos;
    FToken = c == '}' ? rtftEndGroup : rtftGroup;
    FTokenText.assign(1, c);
    return FToken;
  }
  // Must come before the control word test, which would accept the asterisk as the start of a
  // word.
  if (c == '\\' && FPos + 1 < FText.size() && FText[FPos + 1] == '*') {
    FPos += 2;
    SkipDestination();
    return FToken;
  }
  if (AtControlWord()) {
    ++FPos;
    const size_t start = FPos;
    while (FPos < FText.size() && !EndsControlWord(FText[FPos])) ++FPos;
    FTokenText.assign(FText, start, FPos - start);
    // One space belongs to the control word as its delimiter; a second one is text.
    if (FPos < FText.size() && FText[FPos] == ' ') ++FPos;
    FToken = FindControlCommand(FTokenText);
    return FToken;
  }
  // A text run up to a brace, a control word or the end.
  while (FPos < FText.size()) {
    const char ch = FText[FPos];
    if (ch == '{' || ch == '}' || AtControlWord()) break;
    if (ch == '\\' && FPos + 1 < FText.size()) {
      const char next = FText[FPos + 1];
      // "\'e9" becomes 14 * 16 + 9 = 233. Without two hex digits the backslash is kept as an
      // ordinary character.
      if (next == '\'' && FPos + 3 < FText.size() && RtfIsHexDigit(FText[FPos + 2]) &&
          RtfIsHexDigit(FText[FPos + 3])) {
        FTokenText.push_back(static_cast<char>(RtfHexValue(FText[FPos + 2]) * 16 + RtfHexValue(FText[FPos + 3])));
        FPos += 4;
        continue;
      }
      if (next == '\\' || next == '{' || next == '}') {
        FTokenText.push_back(next);
        FPos += 2;
        continue;
      }
    }
    FTokenText.push_back(ch);
    ++FPos;
  }
  FToken = rtftText;
  return FToken;
}

}  // namespace brenmox
