#pragma once
// Pieces of the classic full text of tables of levels 1 to 3 that stand on
// their own: HTML turned into plain text with its entities decoded, and the
// stop-word file (one word a line) as a set of words that compares without
// regard to case.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace brenmox {

class TBmxBitArray;
class TMrvFileSystem;

// The 8-bit (Windows-1252) code of an HTML entity name, the text between
// "&" and ";": "#" and a decimal number give its low 8 bits; letters with
// "uml", "ring", "slash", "tilde", "lig", "acute", "grave" or "circ" the
// accented letter (a first letter without one gives itself); "copy", "amp",
// "quot", "lt", "gt", "reg", "trade" and "nbsp" their characters; anything
// else "?" (63). 0 for a ligature name whose letters make none ("Aelig").
uint8_t DecodeHtmlEntity(std::u16string_view name);

// Drops tags ("<" up to the next ">") and decodes entities ("&name;"). An
// entity that does not decode, and an "&" before a blank or at the end,
// stay as they were written. Characters outside Windows-1252 are kept.
void ConvertHTMLW(std::u16string& text);

// Stop words: case is ignored, each word kept once.
class TBmxStopWords {
public:
  void Add(std::string_view word);
  bool Contains(std::string_view word) const;
  bool Contains(std::u16string_view word) const;
  std::size_t GetCount() const { return Words.size(); }

private:
  // Words are kept in capitals (Windows-1252), so the set's order is a
  // plain byte order whatever bytes a file holds.
  static std::string Key(std::string_view word);
  std::set<std::string> Words;
};

// The stop words of a text file, one a line (line ends LF or CR LF), each
// line cut to 255 characters. An empty name, or a file that cannot be
// opened or read, gives an empty list.
TBmxStopWords ReadContraIndex(TMrvFileSystem* fileSystem, std::string_view fileName);
// The same over the file's bytes.
TBmxStopWords ParseContraIndex(std::string_view bytes);

// --- Classic search texts ---------------------------------------------------------------------

// Result codes of a classic search.
inline constexpr int32_t BmxFtNoRecordIdColumn = -201;
inline constexpr int32_t BmxFtInvalidRelationTable = -202;
inline constexpr int32_t BmxFtMissingBracket = -203;
inline constexpr int32_t BmxFtTextAfterSearch = -204;

// What a classic search reads of its word and relation tables.
class IBmxClassicWords {
public:
  virtual ~IBmxClassicWords() = default;
  // Calls `visit` with the id of every word that matches `pattern`
  // ignoring case ("*" and "?"; without them the word itself). `prefix` is
  // the pattern's part before its first wildcard.
  virtual void ForEachWord(std::u16string_view prefix, std::u16string_view pattern,
                           const std::function<void(int32_t wordId)>& visit) = 0;
  // Calls `visit` with every data record linked to the word and the link's
  // weight.
  virtual void ForEachLink(int32_t wordId, const std::function<void(int32_t recordNo, int16_t weight)>& visit) = 0;
};

struct TBmxClassicSearchOptions {
  // The AND, OR and NOT characters.
  char16_t And = u',';
  char16_t Or = u'+';
  char16_t Not = u'-';
  // Characters that belong to words besides the letters.
  std::u16string ExtraWordCharacters;
  // 0, or the weight bits a link must share to count.
  int16_t WeightFilter = 0;
  // A three-character text "and or not" replaces the operator characters.
  void SetOperators(std::u16string_view operators);
};

// Evaluates a search text: expression = term {OR term}; term = factor
// {(AND | NOT | AND NOT) factor}; factor = "(" expression ")" | word; blanks
// between items are skipped. Record r sets bit r - 1 when it lies within
// `bits`. The number of set bits, or BmxFtMissingBracket /
// BmxFtTextAfterSearch with `bits` holding what the evaluation reached.
int32_t EvaluateClassicSearch(std::u16string_view text, const TBmxClassicSearchOptions& options,
                              IBmxClassicWords& words, TBmxBitArray& bits);

}  // namespace brenmox
