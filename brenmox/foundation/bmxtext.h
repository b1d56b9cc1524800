#pragma once
// Text lists: a memo text as a sequence of lines of at most 255 characters,
// each with the kind of line end that follows it, and the reading and
// writing of such lists from text files and the RAM text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

enum TEOLState : uint8_t {
  e_hard,  // a hard line break follows
  e_soft,  // a soft break: joining the lines puts one blank in its place
  e_none,  // nothing follows: the next line continues the text directly
};

struct TTextZeile {
  std::string Text;  // at most 255 characters
  TEOLState Eol = e_none;
};

using TTextList = std::vector<TTextZeile>;

inline constexpr int32_t MaxTextLine = 255;

// Appends a copy of the line (cut to 255 characters) with the end kind,
// then empties the line.
void AppendString(std::string& line, TTextList& list, TEOLState eol);
void LoescheText(TTextList& list);
int32_t CalcTextListLineCount(const TTextList& list);
// The joined length: every line, plus 2 after e_hard and 1 after e_soft.
int32_t CalcTextListLength(const TTextList& list);
// Line n (1-based); empty when there is none.
std::string GetTextListLine(const TTextList& list, int32_t n);
// Each line followed by CR LF (e_hard), a blank (e_soft) or nothing.
std::string TextListToAnsiString(const TTextList& list);
// The joined text into a zero-terminated buffer of `size` bytes, cut when
// it is full.
void TextListToPChar(const TTextList& list, char* buffer, int32_t size);
// The joined text (each character HTML-escaped when asked) and its size
// with the terminating zero, or -1 (text emptied) when it would exceed
// 65,534 characters.
int32_t TLToPChar(const TTextList& list, std::string& text, bool html);
// Lines end at CR, CR LF or LF (e_hard) or at 255 characters: e_soft when
// the limit falls on a blank (consumed), else e_none.
TTextList CreateTextListFromAnsiString(std::string_view text);
// Whether some line matches the pattern ("?" and "*", ignoring case).
bool MemoMatch(const TTextList& list, std::string_view pattern);
// Lines from at most `count` characters up to a zero, wrapped before a
// character that would follow 70 others: at the last blank (e_soft) or
// after 70 characters (e_none). LF is ignored, CR ends a line (e_hard).
void PCharToTL(const char* text, int32_t count, TTextList& list);

// The RAM text as a list: CR (with a following LF) ends a line with
// e_hard, a lone LF with e_soft, a character 0 or 26 ends the text, a line
// of 255 characters is closed with e_none. Result 0.
int32_t ReadTextRam(TTextList& list);
// The list into the RAM text (rewritten, then closed); returns
// RamTextResult.
int32_t WriteTextRam(const TTextList& list);

// "RAMTEXT" (any case) reads the RAM text; otherwise the file's lines of
// at most `maximum` bytes, each ended as ReadLineRamFile says. 0, or 37
// when the file cannot be read. `flag` is not used.
int32_t ReadTextNew(std::string_view name, TTextList& list, bool flag, int32_t maximum);
// "RAMTEXT" reads the RAM text; otherwise the text file, lines ended by
// CR, LF or CR LF (e_hard) and broken at `maximum` characters. 0; 1 when
// the file holds a character 0 or 26 (the list is then empty); or the
// platform's error number of the open.
int32_t ReadTextLong(std::string_view name, TTextList& list, bool toAnsi, int32_t maximum);
// Writes the list as a text file (each line followed by CR LF after
// e_hard, a blank after e_soft), or into the RAM text. 0 or the platform's
// error number.
int32_t WriteText(std::string_view name, const TTextList& list, bool toOem);
// Writes the text unchanged, or into the RAM text as a list.
int32_t WriteText(std::string_view name, std::string_view text);

}  // namespace brenmox
