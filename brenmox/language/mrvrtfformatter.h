#pragma once
// Reads a memo written in Rich Text Format token by token, for the report
// renderer's formatted memo fields. Only groups, paragraph marks, bold and
// italic switches and plain text are recognised; every other control word
// comes back as unknown, and the caller passes it over. Fonts, colours,
// sizes and tables are not interpreted.
//
// The reader never loops without consuming a character and never reads past
// the end of the text, whatever the text holds: a memo cut anywhere, braces
// out of balance or escapes at the very end give tokens and then rtftNone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox {

enum TMrvRTFToken : uint8_t {
  rtftNone,
  rtftUnknown,
  rtftGroup,
  rtftEndGroup,
  rtftParagraph,
  rtftText,
  rtftItalic,
  rtftEndItalic,
  rtftBold,
  rtftEndBold,
};

// True when the text is longer than 4 characters and begins with "{\rtf".
bool IsRtfString(std::string_view text);

class TMrvRTFFormatter {
public:
  // Keeps its own copy of the text.
  void SetRTFText(std::string_view text);
  // Back to just behind the document's opening brace.
  void Reset();
  // Reads the next token into Token and TokenText; rtftNone at the end.
  TMrvRTFToken ReadNextToken();
  // The kind of a control word (exact match; parameter digits are part of
  // the word, so "b0" is known but "b1" or "fs24" are not).
  static TMrvRTFToken FindControlCommand(std::string_view word);

  TMrvRTFToken Token() const { return FToken; }
  const std::string& TokenText() const { return FTokenText; }

private:
  // Passes over an ignorable destination up to the brace that closes its
  // group, counting nested groups and leaving escaped braces alone.
  void SkipDestination();
  bool AtControlWord() const;

  std::string FText;
  size_t FPos = 1;  // 0-based; 1 is just behind the opening brace
  std::string FTokenText;
  TMrvRTFToken FToken = rtftUnknown;
};

}  // namespace brenmox
