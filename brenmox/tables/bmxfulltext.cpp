/*
 * Prepares texts and words for full-text indexing and evaluates the search texts of the classic
 * scheme. ConvertHTMLW drops tags and decodes entities, and the stop-word functions read a list
 * file and answer lookups through a case-blind key. EvaluateClassicSearch runs a recursive parser
 * that works directly on bit arrays: each word sets the bits of its records, and the operators
 * combine the arrays on the way back up. These three parts share no state.
 */
#include "brenmox/tables/bmxfulltext.h"

#include <array>
#include <vector>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/text.h"

namespace brenmox {

namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool EndsIgnoringCase(std::u16string_view name, std::u16string_view suffix) {
  return name.size() >= suffix.size() && EqualsIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

// One row per accent: the letter at place i of Letters has the code at place i of Codes, so both
// must keep the same order. Codes beyond the last letter are zero and are not reached.
struct TAccent {
  const char16_t* Suffix;
  const char16_t* Letters;
  std::array<uint8_t, 10> Codes;
};

const TAccent kAccents[] = {
    {u"uml", u"AOUaou", {196, 214, 220, 228, 246, 252}},
    {u"ring", u"Aa", {197, 229}},
    {u"slash", u"Oco", {216, 162, 248}},
    {u"tilde", u"Nn", {209, 241}},
    {u"acute", u"AEIOUaeiou", {193, 201, 205, 211, 218, 225, 233, 237, 243, 250}},
    {u"grave", u"AEIOUaeiou", {192, 200, 204, 210, 217, 224, 232, 236, 242, 249}},
    {u"circ", u"AEIOUaeiou", {194, 202, 206, 212, 219, 226, 234, 238, 244, 251}},
};

}  // namespace

// Takes the name between "&" and ";" and gives a code in the ANSI code page. 63, the question
// mark, stands for an unknown name and 0 for some unknown ligatures; ConvertHTMLW keeps the source
// text for both.
uint8_t DecodeHtmlEntity(std::u16string_view name) {
  if (name.size() >= 2 && name[0] == u'#') {
    uint32_t value = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (name[i] < u'0' || name[i] > u'9') return 63;
      // The mask holds the value to 16 bits at each digit, so a long run of digits cannot
      // overflow.
      value = (value * 10 + uint32_t(name[i] - u'0')) & 0xFFFFu;
    }
    return uint8_t(value);
  }
  for (const TAccent& accent : kAccents) {
    const std::u16string_view suffix(accent.Suffix);
    if (name.size() != suffix.size() + 1 || !EndsIgnoringCase(name, suffix)) continue;
    const std::u16string_view letters(accent.Letters);
    // The case of the first letter picks the code, while the suffix matches in any case: "auml"
    // and "aUML" both find place 3 and give 228, "Auml" finds place 0 and gives 196.
    const std::size_t at = letters.find(name[0]);
    if (at != std::u16string_view::npos) return accent.Codes[at];
    return name[0] < 256 ? uint8_t(name[0]) : uint8_t(63);
  }
  if (name.size() == 5 && EndsIgnoringCase(name, u"lig")) {
    if (name.substr(0, 2) == u"AE") return 198;
    if (name.substr(0, 2) == u"ae") return 230;
    if (name.substr(0, 2) == u"sz") return 223;
    if (name[0] == u'A' || name[0] == u'a' || name[0] == u's') return 0;
    return name[0] < 256 ? uint8_t(name[0]) : uint8_t(63);
  }
  static const std::pair<const char16_t*, uint8_t> kNamed[] = {{u"copy", 169},  {u"amp", 38}, {u"quot", 34},
                                                               {u"lt", 60},     {u"gt", 62},  {u"reg", 174},
                                                               {u"trade", 153}, {u"nbsp", 32}};
  for (const auto& [named, code] : kNamed)
    if (EqualsIgnoringCase(name, named)) return code;
  return 63;
}

void ConvertHTMLW(std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = text[i];
    if (c == u'<') {
      const std::size_t close = text.find(u'>', i + 1);
      // A tag without ">" drops the rest of the text.
      i = close == std::u16string::npos ? n : close + 1;
      continue;
    }
    if (c == u'&' && i + 1 < n && text[i + 1] != u' ') {
      const std::size_t semicolon = text.find(u';', i + 1);
      const std::size_t end = semicolon == std::u16string::npos ? n : semicolon;
      const std::u16string_view name = std::u16string_view(text).substr(i + 1, end - i - 1);
      const uint8_t code = DecodeHtmlEntity(name);
      const std::size_t next = semicolon == std::u16string::npos ? n : semicolon + 1;
      // A name that decodes to nothing useful stays as it was written.
      if (code == 63 || code == 0) {
        out.append(text, i, next - i);
      } else {
        // The code is a byte of the ANSI code page, not a Unicode value, so it goes through the
        // converter; a plain cast would turn the 153 of "trade" into a control character.
        const char byte = char(code);
        out += platform::AnsiToWide(std::string_view(&byte, 1));
      }
      i = next;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  text.swap(out);
}

// Add and Contains both go through this key, so "The" and "the" are the same stop word. Accented
// letters are raised by their byte: 0xE4 becomes 0xC4, while 0xF7 is the division sign and stays.
std::string TBmxStopWords::Key(std::string_view word) {
  std::string key(word);
  for (char& c : key) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) {
      c = char(b - 0x20);
    } else if (b == 0x9A || b == 0x9C) {
      c = char(b - 0x10);
    } else if (b == 0xFF) {
      c = char(0x9F);
    }
  }
  return key;
}

void TBmxStopWords::Add(std::string_view word) { Words.insert(Key(word)); }

bool TBmxStopWords::Contains(std::string_view word) const { return Words.count(Key(word)) > 0; }

bool TBmxStopWords::Contains(std::u16string_view word) const { return Contains(platform::WideToAnsi(word)); }

// Expects one word per line, ended by LF or CR LF. Empty lines are skipped, and a last line
// without a line end still counts.
TBmxStopWords ParseContraIndex(std::string_view bytes) {
  TBmxStopWords words;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 255) line = line.substr(0, 255);
    if (!line.empty()) words.Add(line);
    start = end + 1;
  }
  return words;
}

// Every failure, from a missing name to a short read, gives an empty list, so the caller cannot
// tell it from a file without words.
TBmxStopWords ReadContraIndex(TMrvFileSystem* fileSystem, std::string_view fileName) {
  if (!fileSystem || fileName.empty()) return {};
  const int32_t h = fileSystem->OpenFile(fileName, 0);
  if (h < 0) return {};
  const int64_t size = fileSystem->GetFileSize(h);
  // A stop-word list is small; a file beyond 16 MiB is not one.
  if (size < 0 || size > (int64_t(1) << 24)) {
    fileSystem->CloseFile(h);
    return {};
  }
  std::string bytes(std::size_t(size), '\0');
  const int32_t read = size > 0 ? fileSystem->FileRead(h, 0, bytes.data(), int32_t(size)) : 0;
  fileSystem->CloseFile(h);
  if (read != int32_t(size)) return {};
  return ParseContraIndex(bytes);
}

}  // namespace brenmox

// --- Classic search texts ---------------------------------------------------------------------

namespace brenmox {

void TBmxClassicSearchOptions::SetOperators(std::u16string_view operators) {
  // Takes exactly three characters, in the order and, or, not; a string of another length leaves
  // the operators as they were.
  if (operators.size() != 3) return;
  And = operators[0];
  Or = operators[1];
  Not = operators[2];
}

namespace {

// Recursive descent with one method per level: Expression joins terms with or, Term joins factors
// with and or not, Factor reads a word or a bracket, so or binds weakest. The first error stops
// the loops and is kept. Options and words are held by reference and the text as a view, so they
// must outlive the parser.
class TClassicParser {
public:
  TClassicParser(std::u16string_view text, const TBmxClassicSearchOptions& options, IBmxClassicWords& words,
                 int32_t size)
      : Text(text), Options(options), Words(words), Size(size) {}

  int32_t Run(TBmxBitArray& bits) {
    Expression(bits);
    if (Error == 0) {
      SkipBlanks();
      // Text left over is an error: in "house boat" no operator follows the first word, so the
      // parse stops before the second.
      if (Position < Text.size()) Error = BmxFtTextAfterSearch;
    }
    return Error != 0 ? Error : bits.nBits();
  }

private:
  void SkipBlanks() {
    while (Position < Text.size() && (Text[Position] == u' ' || Text[Position] == u'\t')) ++Position;
  }
  bool IsOperator(char16_t c) const { return c == Options.And || c == Options.Or || c == Options.Not; }
  // Word characters: letters and the extra characters; the operator
  // characters end words ("a-b" is a and not b).
  bool IsWordCharacter(char16_t c) const {
    if (IsOperator(c)) return false;
    return LetterW(c) || Options.ExtraWordCharacters.find(c) != std::u16string::npos;
  }
  bool Accept(char16_t c) {
    SkipBlanks();
    if (Position < Text.size() && Text[Position] == c) {
      ++Position;
      return true;
    }
    return false;
  }
  void Expression(TBmxBitArray& bits) {
    Term(bits);
    while (Error == 0 && Accept(Options.Or)) {
      TBmxBitArray other(Size, false);
      Term(other);
      TBmxBitArray::OrBitArray(bits, other);
    }
  }
  // Works from left to right on the records found so far. With a in records 1, 2, 3 and b in 2,
  // "a-b" leaves 1 and 3. Not is accepted alone or right after and, with the same effect.
  void Term(TBmxBitArray& bits) {
    Factor(bits);
    while (Error == 0) {
      bool negate = false;
      if (Accept(Options.And)) {
        negate = Accept(Options.Not);
      } else if (Accept(Options.Not)) {
        negate = true;
      } else {
        break;
      }
      // Factor only sets bits, so each operand needs an empty array of its own.
      TBmxBitArray other(Size, false);
      Factor(other);
      if (negate) {
        TBmxBitArray::AndNotBitArray(bits, other);
      } else {
        TBmxBitArray::AndBitArray(bits, other);
      }
    }
  }
  void Factor(TBmxBitArray& bits) {
    SkipBlanks();
    if (Accept(u'(')) {
      // Brackets nest at most MaxDepth deep: a search text is outside
      // input, and each level costs stack.
      if (++Depth > MaxDepth) {
        Error = BmxFtMissingBracket;
        return;
      }
      Expression(bits);
      --Depth;
      if (Error == 0 && !Accept(u')')) Error = BmxFtMissingBracket;
      return;
    }
    const std::size_t start = Position;
    while (Position < Text.size() && IsWordCharacter(Text[Position])) ++Position;
    const std::size_t prefixEnd = Position;
    while (Position < Text.size() &&
           (IsWordCharacter(Text[Position]) || Text[Position] == u'*' || Text[Position] == u'?'))
      ++Position;
    if (Position == start) return;  // neither a word nor "(": no records
    const std::u16string_view pattern = Text.substr(start, Position - start);
    // The prefix is the part before the first wildcard: "ho*se" gives "ho", and "*se" gives an
    // empty prefix.
    const std::u16string_view prefix = Text.substr(start, prefixEnd - start);
    Words.ForEachWord(prefix, pattern, [&](int32_t wordId) {
      Words.ForEachLink(wordId, [&](int32_t recordNo, int16_t weight) {
        if (recordNo < 1 || recordNo > Size) return;
        // A filter of 0 takes every link; otherwise one common bit is enough: filter 6 takes
        // weight 2 (6 & 2 = 2) but not weight 1.
        if (Options.WeightFilter != 0 && (Options.WeightFilter & weight) == 0) return;
        bits.SetBit(recordNo - 1);
      });
    });
  }

  std::u16string_view Text;
  const TBmxClassicSearchOptions& Options;
  IBmxClassicWords& Words;
  int32_t Size;
  static constexpr int32_t MaxDepth = 100;
  std::size_t Position = 0;
  int32_t Error = 0;
  int32_t Depth = 0;
};

}  // namespace

int32_t EvaluateClassicSearch(std::u16string_view text, const TBmxClassicSearchOptions& options,
                              IBmxClassicWords& words, TBmxBitArray& bits) {
  // Old bits must go first because the first word only adds to them. The size of the array sets
  // the highest record number that can hit. An empty text ends with 0 hits and no error.
  bits.Clear();
  TClassicParser parser(text, options, words, bits.GetSize());
  return parser.Run(bits);
}

}  // namespace brenmox
