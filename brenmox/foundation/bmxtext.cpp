/*
 * Splits text from strings, files and the RAM text into lines of a list, and joins such a list
 * back into text. The splitting functions differ in where they break a line, but all hand it to
 * AppendString, which stores it with its end kind and leaves the caller's string empty for the
 * next one. Joining and writing take the end characters from EndOf, so a wrapped text regains its
 * blanks. Functions that fill a caller's list append to what it holds, so clear it first with
 * LoescheText when a fresh list is wanted.
 */
#include "brenmox/foundation/bmxtext.h"

#include <algorithm>
#include <cstring>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr char kCR = 13, kLF = 10, kBlank = ' ', kEndOfText = 26;
constexpr int32_t kWrapColumn = 70;
// With the terminating zero added, the largest result of TLToPChar is 65,535.
constexpr int32_t kMaxJoined = 65534;

bool IsSysText(std::string_view name) { return platform::AnsiUpperCase(name) == SysText; }

// CalcTextListLength measures these same strings, which keeps its result in step with
// TextListToAnsiString.
const char* EndOf(TEOLState eol) { return eol == e_hard ? "\r\n" : eol == e_soft ? " " : ""; }

// Callers return 0 for success, so a failure for which no error number was left must still yield a
// nonzero one.
int32_t IoError() {
  const uint32_t error = platform::GetLastError();
  return int32_t(error == 0 ? platform::ERROR_GEN_FAILURE : error);
}

int32_t WriteFileBytes(std::string_view name, const std::string& bytes) {
  platform::File out;
  if (!out.Open(platform::AnsiToUtf8(name), platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                platform::FileShare::DenyWrite))
    return IoError();
  if (!bytes.empty() && out.WriteAt(0, bytes.data(), bytes.size()) != int64_t(bytes.size())) return IoError();
  // A failing close counts as a failed write.
  return out.Close() ? 0 : IoError();
}

}  // namespace

void AppendString(std::string& line, TTextList& list, TEOLState eol) {
  list.push_back(TTextZeile{line.substr(0, MaxTextLine), eol});
  line.clear();
}

void LoescheText(TTextList& list) { list.clear(); }

int32_t CalcTextListLineCount(const TTextList& list) { return int32_t(list.size()); }

int32_t CalcTextListLength(const TTextList& list) {
  int64_t length = 0;
  // Summed in 64 bits and capped below, so a huge list gives INT32_MAX and not a negative length.
  for (const TTextZeile& line : list) length += int64_t(line.Text.size()) + int64_t(std::strlen(EndOf(line.Eol)));
  return int32_t(std::min<int64_t>(length, INT32_MAX));
}

std::string GetTextListLine(const TTextList& list, int32_t n) {
  if (n < 1 || size_t(n) > list.size()) return std::string();
  return list[size_t(n - 1)].Text;
}

std::string TextListToAnsiString(const TTextList& list) {
  std::string text;
  for (const TTextZeile& line : list) text += line.Text + EndOf(line.Eol);
  return text;
}

void TextListToPChar(const TTextList& list, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  const std::string text = TextListToAnsiString(list);
  const size_t n = std::min(text.size(), size_t(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

int32_t TLToPChar(const TTextList& list, std::string& text, bool html) {
  text.clear();
  const std::string joined = TextListToAnsiString(list);
  if (html) {
    for (const char c : joined) {
      text += CharToHtml(c);
      // Stops at the first excess, since the test after the loop rejects the text anyway.
      if (text.size() > size_t(kMaxJoined)) break;
    }
  } else {
    text = joined;
  }
  if (text.size() > size_t(kMaxJoined)) {
    text.clear();
    return -1;
  }
  return int32_t(text.size()) + 1;
}

TTextList CreateTextListFromAnsiString(std::string_view text) {
  TTextList list;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && text[i] != kCR && text[i] != kLF && i - start < size_t(MaxTextLine)) ++i;
    std::string line(text.substr(start, i - start));
    TEOLState eol = e_none;
    // A break right after 255 characters is taken here, so it ends that line and adds no empty
    // one. Each pass consumes at least one character, and a final CR LF opens no further line.
    if (i < text.size() && (text[i] == kCR || text[i] == kLF)) {
      eol = e_hard;
      if (text[i] == kCR && i + 1 < text.size() && text[i + 1] == kLF) ++i;
      ++i;
    } else if (i < text.size() && text[i] == kBlank) {
      eol = e_soft;
      ++i;
    }
    AppendString(line, list, eol);
  }
  return list;
}

// Lines are matched one at a time, so a pattern cannot span a line end, and an empty list never
// matches.
bool MemoMatch(const TTextList& list, std::string_view pattern) {
  return std::any_of(list.begin(), list.end(), [&](const TTextZeile& line) { return Match(line.Text, pattern); });
}

void PCharToTL(const char* text, int32_t count, TTextList& list) {
  std::string line;
  std::string::size_type blank = std::string::npos;
  for (int32_t i = 0; text != nullptr && i < count && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == kLF) continue;
    if (c == kCR) {
      AppendString(line, list, e_hard);
      blank = std::string::npos;
      continue;
    }
    // Blanks are added without a width test, so a line may run past the wrap column in blanks;
    // only the next other character wraps it.
    if (c == kBlank) {
      line += c;
      blank = line.size() - 1;
      continue;
    }
    if (line.size() > size_t(kWrapColumn)) {
      if (blank != std::string::npos) {
        std::string rest = line.substr(blank + 1);
        line.resize(blank);
        AppendString(line, list, e_soft);
        line = std::move(rest);
      } else {
        // In a run of 72 characters without a blank, the 72nd finds 71 in the line: 70 are stored,
        // the 71st begins the next line and the 72nd follows it.
        std::string rest = line.substr(size_t(kWrapColumn));
        line.resize(size_t(kWrapColumn));
        AppendString(line, list, e_none);
        line = std::move(rest);
      }
      blank = std::string::npos;  // the rest holds no blank: it followed the last one
    }
    line += c;
  }
  // Appended even when empty: a null or empty text gives one empty line, and a text ending in CR
  // gets an empty last line.
  AppendString(line, list, e_none);
}

int32_t ReadTextRam(TTextList& list) {
  const std::u16string content = RamTextContent();
  std::u16string line;
  const auto close = [&](TEOLState eol) {
    std::string bytes = platform::WideToAnsi(line);
    AppendString(bytes, list, eol);
    line.clear();
  };
  for (size_t i = 0; i < content.size(); ++i) {
    const char16_t c = content[i];
    if (c == 0 || c == kEndOfText) break;
    if (c == kCR) {
      close(e_hard);
      if (i + 1 < content.size() && content[i + 1] == kLF) ++i;
      continue;
    }
    if (c == kLF) {
      close(e_soft);
      continue;
    }
    // Tested before adding a character, so 255 characters followed by CR stay one e_hard line.
    if (line.size() >= size_t(MaxTextLine)) close(e_none);
    line.push_back(c);
  }
  if (!line.empty()) close(e_none);
  return 0;
}

int32_t WriteTextRam(const TTextList& list) {
  RewriteRamText();
  for (const TTextZeile& line : list) {
    if (RamTextResult != 0) break;
    std::string text = line.Text;
    // Only blanks before a hard break are dropped; before the other ends they belong to text that
    // continues on the next line.
    if (line.Eol == e_hard) {
      while (!text.empty() && text.back() == kBlank) text.pop_back();
    }
    WriteRamText(platform::AnsiToWide(text + EndOf(line.Eol)));
  }
  CloseRamText();
  return RamTextResult;
}

int32_t ReadTextNew(std::string_view name, TTextList& list, bool /*flag*/, int32_t maximum) {
  if (IsSysText(name)) return ReadTextRam(list);
  TBmxRamFile file;
  ResetRamFile(file, name);
  if (RamFileResult != 0) return err::FileNotFound;
  std::string line;
  while (!EORamFile(file)) {
    // The line is stored whatever the result; codes other than 0 and 1 mean that the text runs on.
    const int32_t result = ReadLineRamFile(file, line, maximum);
    AppendString(line, list, result == 0 ? e_hard : result == 1 ? e_soft : e_none);
  }
  CloseRamFile(file, false);
  return 0;
}

int32_t ReadTextLong(std::string_view name, TTextList& list, bool toAnsi, int32_t maximum) {
  if (IsSysText(name)) return ReadTextRam(list);
  maximum = std::clamp(maximum, 1, MaxTextLine);
  platform::File in;
  if (!in.Open(platform::AnsiToUtf8(name), platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               platform::FileShare::DenyWrite))
    return IoError();
  std::string line;
  const auto close = [&](TEOLState eol) {
    if (toAnsi) line = platform::OemToAnsi(line);
    AppendString(line, list, eol);
  };
  std::vector<char> buffer(32767);
  // Lives outside the block loop, so a CR LF pair split between two reads still counts as one line
  // end.
  bool afterCR = false;
  for (int64_t position = 0;;) {
    const int64_t n = in.ReadAt(position, buffer.data(), buffer.size());
    if (n < 0) return IoError();
    if (n == 0) break;
    position += n;
    for (int64_t i = 0; i < n; ++i) {
      const char c = buffer[size_t(i)];
      if (c == '\0' || c == kEndOfText) {
        // Also removes entries the list held before the call.
        LoescheText(list);
        return 1;
      }
      const bool lfAfterCR = afterCR && c == kLF;
      afterCR = c == kCR;
      if (lfAfterCR) continue;
      if (c == kCR || c == kLF) {
        close(e_hard);
        continue;
      }
      line += c;
      // With maximum 10, "hello world" is broken at its tenth character: "hello" is stored as
      // e_soft, "worl" is carried over and the "d" completes it. Ten characters without a blank
      // and then CR give an e_none line and an empty e_hard one, which join to the same text.
      if (line.size() >= size_t(maximum)) {
        const size_t blank = line.rfind(kBlank);
        if (blank == std::string::npos) {
          close(e_none);
        } else {
          // Taken before close, which converts and empties the line; the rest is thus converted
          // only once, with its own line.
          std::string rest = line.substr(blank + 1);
          line.resize(blank);
          close(e_soft);
          line = std::move(rest);
        }
      }
    }
  }
  if (!line.empty()) close(e_none);
  return 0;
}

int32_t WriteText(std::string_view name, const TTextList& list, bool toOem) {
  if (IsSysText(name)) return WriteTextRam(list);
  std::string bytes;
  // Trailing blanks before a hard break are kept here, unlike in WriteTextRam.
  for (const TTextZeile& line : list) bytes += (toOem ? platform::AnsiToOem(line.Text) : line.Text) + EndOf(line.Eol);
  return WriteFileBytes(name, bytes);
}

int32_t WriteText(std::string_view name, std::string_view text) {
  // Going through a list turns a lone CR or LF into CR LF and drops blanks before it; the file
  // branch keeps the bytes as they are.
  if (IsSysText(name)) return WriteTextRam(CreateTextListFromAnsiString(text));
  return WriteFileBytes(name, std::string(text));
}

}  // namespace brenmox
