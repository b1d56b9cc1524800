#pragma once
// The classic full text of tables of levels 1 to 3: HTML turned into plain
// text with its entities decoded, the stop-word file (one word a line) as a
// set of words that compares without regard to case, search texts, and the
// build and search over a data table's word and relation tables.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// --- The classic index over tables --------------------------------------------------------------
//
// A data table's relation column names a word table (a word column 1,
// optionally a 16-bit frequency column 2, a record-id column whose id is
// the word's id) and a relation table whose rows link a data record's id
// (column 1) with a word id (column 2). The relation table's system index
// over the word link, of kind 25, carries (word id, data record number,
// weight) and is what searches walk.

class TBmxAccessor;

// Option flags of a build and of a one-record scan.
inline constexpr uint16_t BmxFtExtend = 1;           // keep the word table's words and ids
inline constexpr uint16_t BmxFtFixedDictionary = 2;  // words not in the word table are ignored
inline constexpr uint16_t BmxFtFastRelIndex = 4;     // links go into the relation index only, with weights
inline constexpr uint16_t BmxFtHtml = 8;             // tags skipped, entities decoded
inline constexpr uint16_t BmxFtWordsOnly = 16;       // no record scanned, only the words written back

// A table could not be locked, or a build found nothing to index.
inline constexpr int32_t BmxFtNothingBuilt = -104;

using TBmxFtProgress = std::function<int16_t(int32_t done, int32_t total)>;

// The file a column text "#name" names, when it may be read: a name
// relative to `directory` without ".." that stays inside it also through
// links, or a file inside one of `allowed`. Empty when refused (the text is
// then indexed as it stands).
std::string ResolveTextFileName(std::string_view directory, std::string_view name,
                                const std::vector<std::string>& allowed);

// Builds the word and relation tables from the texts of the compiled field
// list `fieldList` (items 185 slot column, or 254 chains, separated by
// ","), skipping the words of `exclusionList` per record and the stop
// words. The relation table's record count, or BmxFtNothingBuilt.
int32_t ScanRecsNew(int16_t session, uint16_t dataSlot, std::string_view fieldList, uint16_t relationSlot,
                    uint16_t wordSlot, std::u16string_view extraWordCharacters, int16_t weightColumn,
                    int32_t maximumFrequency, const TBmxStopWords* stopWords, uint16_t options,
                    int32_t memoryLimit, std::string_view exclusionList, const TBmxFtProgress& progress);

struct TBmxFtBuildResult {
  int32_t Result = 0;       // what ScanRecsNew answered
  int32_t WordCount = 0;    // rows of the word table
  int32_t RecordCount = 0;  // records of the data table
};

// The build through a relation column of the data table, with the field
// list given as text: 0 with `out` filled, or a negative engine error
// (the column is not a relation column with its tables open, or the field
// list does not compile) with nothing built.
int16_t BuildFullTextIndex(int16_t session, uint16_t dataSlot, std::string_view relationColumn,
                           std::u16string_view fieldListText, std::u16string_view extraWordCharacters,
                           const TBmxStopWords* stopWords, int32_t maximumFrequency, uint16_t options,
                           int32_t memoryLimit, const TBmxFtProgress& progress, TBmxFtBuildResult& out);

// Adds the words of the data accessor's current record: word rows found
// or appended (frequencies counted up) and one link per word. 0 or
// BmxFtNothingBuilt.
int32_t ScanRecNew(TBmxAccessor& data, TBmxAccessor& words, std::string_view fieldList, uint16_t options,
                   const TBmxStopWords* stopWords, int32_t maximumFrequency, int16_t weightColumn,
                   std::u16string_view extraWordCharacters, uint16_t relationSlot, uint16_t wordSlot);

// Marks the data records the search text hits: bit r - 1 for record r,
// through the word table and every relation table handle that is not 0.
// The number of set bits, or BmxFtNoRecordIdColumn,
// BmxFtInvalidRelationTable (both leave `bits` untouched),
// BmxFtMissingBracket, BmxFtTextAfterSearch.
int32_t MarkRecordsBit(int16_t session, uint16_t wordSlot, std::u16string_view text, TBmxBitArray& bits,
                       int16_t weightFilter, const std::vector<int16_t>& relationHandles,
                       std::u16string_view operators, std::u16string_view extraWordCharacters);
// The same search into the data table's default accessor's bookmark list
// (emptied, then the hits in ascending order): 0 or the codes above.
int32_t MarkRecordsNew(int16_t dataHandle, uint16_t wordSlot, std::u16string_view text, int16_t weightFilter,
                       const std::vector<int16_t>& relationHandles, std::u16string_view operators,
                       std::u16string_view extraWordCharacters);

}  // namespace brenmox
