// The classic full text over tables: the build of a data table's word and
// relation tables, the one-record scan, and the search that walks the
// relation tables' word-link indexes.

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <limits.h>
#include <stdlib.h>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr uint8_t kTagField = 185;
constexpr uint8_t kTagChain = 254;
constexpr uint8_t kItemSeparator = 44;
constexpr int32_t kMaxWordLength = 255;
constexpr int32_t kTextFileLineLength = 128;
constexpr int32_t kReferenceBytes = 16;
constexpr int32_t kDefaultMemoryLimit = 1000000;

// --- Field lists ----------------------------------------------------------------------------------

struct TFieldItem {
  uint16_t Slot = 0;
  uint16_t Column = 0;
  // A chain: its steps (3 bytes each) and its final item.
  std::string Chain;
  int32_t Steps = -1;
};

// The items of a compiled field list. False when something other than ","
// stands between two items, or an item is cut short: the list ends there.
bool ParseFieldList(std::string_view code, std::vector<TFieldItem>& items) {
  std::size_t p = 0;
  while (p < code.size()) {
    const uint8_t tag = uint8_t(code[p]);
    TFieldItem item;
    if (tag == kTagField) {
      if (code.size() - p < 4) return false;
      item.Slot = uint8_t(code[p + 1]);
      item.Column = uint16_t(uint8_t(code[p + 2]) | uint8_t(code[p + 3]) << 8);
      p += 4;
    } else if (tag == kTagChain) {
      if (code.size() - p < 2) return false;
      const int32_t steps = uint8_t(code[p + 1]);
      const std::size_t length = 3u * std::size_t(steps) + 3u;
      if (code.size() - p - 2 < length) return false;
      item.Chain.assign(code.substr(p + 2, length));
      item.Steps = steps;
      const std::size_t last = 3u * std::size_t(steps);
      item.Slot = uint8_t(item.Chain[last]);
      item.Column = uint16_t(uint8_t(item.Chain[last + 1]) | uint8_t(item.Chain[last + 2]) << 8);
      p += 2 + length;
    } else {
      return false;
    }
    items.push_back(std::move(item));
    if (p == code.size()) break;
    if (uint8_t(code[p]) != kItemSeparator) return false;
    ++p;
  }
  return true;
}

// --- Cutting words ----------------------------------------------------------------------------------

// The letters of 8-bit texts (Windows-1252 codes).
bool EightBitLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 138 || c == 140 || c == 154 || c == 156 ||
         c == 159 || c == 181 || (c >= 192 && c <= 214) || (c >= 216 && c <= 246) || c >= 248;
}

// Cuts texts into words. Wide texts take LetterW's characters; 8-bit texts
// (each character one byte code) the 8-bit letters; both the extra word
// characters. With HTML, tags are skipped and entities decoded.
class TWordCutter {
public:
  TWordCutter(std::u16string_view extra, bool html, bool eightBit)
      : Extra(extra), Html(html), EightBit(eightBit) {
    // The first 256 characters are asked once, not per character met.
    for (uint32_t c = 0; c < 256; ++c) Low[c] = WordCharacter(char16_t(c));
  }

  using TVisit = std::function<void(const std::u16string& word)>;

  // A new text begins outside any tag.
  void Reset() {
    State = sBetween;
    Word.clear();
    Entity.clear();
  }
  // `continued`: the text goes on in the next one (a text-file line broken
  // at its length), so a word at its end is not finished.
  void Cut(std::u16string_view text, bool continued, const TVisit& visit) {
    for (const char16_t c : text) Step(c, visit);
    if (!continued) {
      Finish(visit);
      if (State == sEntity) State = sBetween;
    }
  }

private:
  enum TState { sBetween, sWord, sTag, sEntity };

  bool WordCharacter(char16_t c) const {
    if (Extra.find(c) != std::u16string_view::npos) return true;
    return EightBit ? c < 256 && EightBitLetter(uint8_t(c)) : LetterW(c);
  }
  bool IsWordCharacter(char16_t c) const { return c < 256 ? Low[c] : WordCharacter(c); }
  void Append(char16_t c) {
    if (int32_t(Word.size()) < kMaxWordLength) Word.push_back(c);
  }
  void Finish(const TVisit& visit) {
    if (Word.empty()) return;
    if (EightBit) {
      const std::u16string word = platform::AnsiToWide(std::string(Word.begin(), Word.end()));
      Word.clear();
      visit(word);
      return;
    }
    // The word is handed over in place: no copy per word met.
    visit(Word);
    Word.clear();
  }
  void Step(char16_t c, const TVisit& visit) {
    if (State == sTag) {
      if (c == u'>') State = sBetween;
      return;
    }
    if (State == sEntity) {
      if (c == u';') {
        const uint8_t code = DecodeHtmlEntity(Entity);
        Entity.clear();
        if (EightBitLetter(code)) {
          Append(EightBit ? char16_t(code) : platform::AnsiToWide(std::string(1, char(code)))[0]);
          State = sWord;
        } else {
          Finish(visit);
          State = sBetween;
        }
      } else if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'#') {
        if (Entity.size() < 32) Entity.push_back(c);
      }
      return;
    }
    if (Html && c == u'<') {
      Finish(visit);
      State = sTag;
      return;
    }
    if (Html && c == u'&') {
      Entity.clear();
      State = sEntity;
      return;
    }
    if (IsWordCharacter(c)) {
      Append(c);
      State = sWord;
      return;
    }
    Finish(visit);
    State = sBetween;
  }

  std::u16string Extra;
  bool Html;
  bool EightBit;
  std::array<bool, 256> Low{};
  TState State = sBetween;
  std::u16string Word;
  std::u16string Entity;
};

// --- Text files named by column texts -------------------------------------------------------------------

bool IsInside(const std::string& path, const std::string& directory) {
  if (directory.empty()) return false;
  std::string base = directory;
  if (base.back() != '/') base.push_back('/');
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

// The real path of an existing file or directory, or empty.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return buffer;
}

std::string Slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool HasParentStep(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The lines of a text file through the data file system, each as 8-bit
// text; false when the file cannot be read.
bool ReadTextFileLines(TMrvFileSystem* fs, const std::string& name, std::vector<std::string>& lines) {
  if (!fs) return false;
  const int32_t handle = fs->OpenFile(name, fmOpenRead | fmShareDenyNone);
  if (handle < 0) return false;
  std::string bytes;
  const int64_t size = fs->GetFileSize(handle);
  bool ok = size >= 0;
  if (ok) {
    bytes.resize(std::size_t(size));
    int64_t done = 0;
    while (ok && done < size) {
      const int32_t n =
          fs->FileRead(handle, done, bytes.data() + done, int32_t(std::min<int64_t>(size - done, 1 << 20)));
      if (n <= 0) ok = false;
      done += n;
    }
  }
  fs->CloseFile(handle);
  if (!ok) return false;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return true;
}

// --- Column texts -----------------------------------------------------------------------------------

struct TTextSource {
  TBmxRelation* Relation = nullptr;
  TConstRecordBuffer Record;
  int32_t Column = 0;
};

// Feeds the texts of one column to the cutter.
class TColumnReader {
public:
  TColumnReader(TBmxServices& services, std::string directory, bool eightBitOnly)
      : Services(services), Directory(std::move(directory)), EightBitOnly(eightBitOnly) {}

  void Read(const TTextSource& source, TWordCutter& cutter, const TWordCutter::TVisit& visit) {
    TBmxRelation& relation = *source.Relation;
    const int32_t column = source.Column;
    if (column < 1 || column > relation.GetColumnCount()) return;
    const int16_t type = relation.GetDataType(column);
    cutter.Reset();
    if (type == bctString || type == bctChar || (!EightBitOnly && type == bctWideString)) {
      std::u16string& text = Text;
      relation.GetAsStringW(source.Record, column, text);
      if (!text.empty() && text[0] == u'#' && ReadFile(text.substr(1), cutter, visit)) return;
      if (EightBitOnly)
        cutter.Cut(Widen(text), false, visit);
      else
        cutter.Cut(text, false, visit);
      return;
    }
    if (type == bctMemo) {
      std::string text;
      relation.ReadMemoString(source.Record, column, text, std::max(relation.GetMemoLength(source.Record, column), 0),
                              false);
      cutter.Cut(WidenAnsi(text), false, visit);
      return;
    }
    if (type == bctWideMemo && !EightBitOnly) {
      std::u16string text;
      relation.ReadBlobDataWide(source.Record, column, text);
      cutter.Cut(text, false, visit);
      return;
    }
    std::u16string text;
    relation.GetAsStringW(source.Record, column, text);
    cutter.Cut(Widen(text), false, visit);
  }

private:
  // In 8-bit scans each character is its Windows-1252 byte.
  std::u16string Widen(const std::u16string& text) const {
    return EightBitOnly ? WidenAnsi(platform::WideToAnsi(text)) : text;
  }
  std::u16string WidenAnsi(const std::string& text) const {
    if (!EightBitOnly) return platform::AnsiToWide(text);
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text) out.push_back(char16_t(uint8_t(c)));
    return out;
  }
  // A text "#name" whose file may be read and was: its lines scanned.
  bool ReadFile(const std::u16string& name, TWordCutter& cutter, const TWordCutter::TVisit& visit) {
    const std::string file =
        ResolveTextFileName(Directory, platform::WideToAnsi(name), Services.FullTextFileDirectories);
    if (file.empty()) return false;
    std::vector<std::string> lines;
    TMrvFileSystem* fs = Services.GetDataFileSystem();
    if (!ReadTextFileLines(fs, file, lines)) return true;  // named, but nothing to read
    for (const std::string& line : lines) {
      // Lines are read in pieces of 128 characters; a word goes on across
      // the pieces of one line.
      for (std::size_t at = 0; at < line.size() || at == 0; at += kTextFileLineLength) {
        const std::string piece = line.substr(std::min(at, line.size()), kTextFileLineLength);
        const bool continued = at + kTextFileLineLength < line.size();
        cutter.Cut(WidenAnsi(piece), continued, visit);
        if (line.empty()) break;
      }
    }
    return true;
  }

  TBmxServices& Services;
  std::string Directory;
  bool EightBitOnly;
  std::u16string Text;  // a column's text, its storage kept from row to row
};

// The directory of a table's files, where the text files its column texts
// name must lie.
std::string TableDirectory(TBmxRelation& relation) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(&relation);
  return table ? platform::ExtractFilePath(table->GetFileName()) : std::string();
}

// Bytes [offset, offset + count) of record `recordNo` into the same place
// of `row` (a buffer of the table's record size), for a reader that holds
// the table's read lock over many reads. A file that is not enciphered is
// read in place, without the whole record and without a lock taken and
// given back per read; otherwise the whole record is read.
int16_t ReadRecordPart(TBmxRelation& relation, int32_t recordNo, int32_t offset, int32_t count,
                       std::vector<uint8_t>& row) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(&relation);
  TBmxDataFile1* file = table ? table->GetDataFile() : nullptr;
  if (file && !file->GetEncryption() && relation.GetServices()->ReadRecords && offset >= 0 && count > 0 &&
      int64_t(offset) + count <= std::min<int64_t>(file->GetRecordSize(), int64_t(row.size())) &&
      recordNo >= 1 && recordNo <= relation.GetRecordCount()) {
    const int64_t at = file->GetDataStart() + int64_t(recordNo - 1) * file->GetRecordSize() + offset;
    return file->ReadAt(row.data() + offset, at, count, false) < 0 ? int16_t(-bmxtable::err::ReadFile) : int16_t(0);
  }
  return relation.ReadRecord(recordNo, row);
}

// The rows of a table read a run at a time, for a reader that holds the
// table's read lock and asks for rows mostly one after the other (the rows
// of one word's links): one read of the file serves the run of rows the
// reader says it will ask for next. An enciphered file is read row by row.
class TRowBlocks {
public:
  explicit TRowBlocks(TBmxRelation& relation) : Relation(relation) {
    auto* table = dynamic_cast<bmxtable::TBmxTable*>(&relation);
    File = table ? table->GetDataFile() : nullptr;
    if (File && (File->GetEncryption() || !relation.GetServices()->ReadRecords || File->GetRecordSize() <= 0 ||
                 File->GetRecordSize() != relation.GetRecordSize()))
      File = nullptr;
    Row.assign(std::size_t(std::max(relation.GetRecordSize(), 1)), 0);
    Rows = relation.GetRecordCount();
  }
  // Row `recordNo` in `out`, reading up to row `runEnd` with it when it is
  // not read yet: false when it cannot be read.
  bool Get(int32_t recordNo, int32_t runEnd, TConstRecordBuffer& out) {
    if (!File) {
      if (Relation.ReadRecord(recordNo, Row) < 0) return false;
      out = TConstRecordBuffer(Row.data(), Row.size());
      return true;
    }
    if (recordNo < 1 || recordNo > Rows) return false;
    const int32_t size = File->GetRecordSize();
    if (recordNo < First || recordNo >= First + Count) {
      First = recordNo;
      Count = std::min({std::max(kBlockBytes / size, 1), Rows - recordNo + 1, std::max(runEnd - recordNo + 1, 1)});
      Block.resize(std::size_t(Count) * std::size_t(size));
      if (File->ReadAt(Block.data(), File->GetDataStart() + int64_t(recordNo - 1) * size, Count * size, false) < 0) {
        Count = 0;
        return false;
      }
    }
    out = TConstRecordBuffer(Block.data() + std::size_t(recordNo - First) * std::size_t(size), std::size_t(size));
    return true;
  }

private:
  static constexpr int32_t kBlockBytes = 1 << 15;
  TBmxRelation& Relation;
  TBmxDataFile1* File = nullptr;
  std::vector<uint8_t> Row;
  std::vector<uint8_t> Block;
  int32_t First = 0;
  int32_t Count = 0;
  int32_t Rows = 0;  // the table's rows: the reader holds its lock
};

// --- Locks ---------------------------------------------------------------------------------------------

// The word and relation tables locked for writing, the data table for
// reading, for the scope's life.
class TScanLocks {
public:
  ~TScanLocks() { Release(); }
  bool Write(TBmxRelation* relation) { return Take(relation, true); }
  bool Read(TBmxRelation* relation) { return Take(relation, false); }
  void Release() {
    for (auto it = Held.rbegin(); it != Held.rend(); ++it) {
      if (it->second)
        it->first->EndWrite();
      else
        it->first->EndRead();
    }
    Held.clear();
  }

private:
  bool Take(TBmxRelation* relation, bool write) {
    if (!relation) return true;
    int16_t r = 0;
    try {
      r = write ? relation->WaitWrite() : relation->WaitRead();
    } catch (const EBmxEngine&) {
      r = -1;
    }
    if (r < 0) return false;
    Held.emplace_back(relation, write);
    return true;
  }
  std::vector<std::pair<TBmxRelation*, bool>> Held;
};

// --- The word tree ------------------------------------------------------------------------------------

struct TWordLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return StrCmpU(a.data(), b.data(), int32_t(a.size()), int32_t(b.size()), 0) < 0;
  }
};

struct TWordEntry {
  int32_t Id = 0;
  int32_t Frequency = 0;  // until it is met: then its state holds it
  uint32_t Number = 0;  // its place in the build's list of words met, from 1; 0 before it is met
};

// What a build counts of a word met, by its number: a small array, where
// the tree's nodes lie all over the heap.
struct TWordState {
  int32_t LastRecord = 0;  // the data record of its last reference
  int32_t Frequency = 0;
  int32_t Id = 0;
};

// A word met in a data record: the references of a round are kept in one
// list in the order they were met and grouped by word when written.
struct TReference {
  uint32_t Word;  // the word's number
  int32_t RecordNo;
  int32_t RecordId;
  int16_t Weight;
};

using TWordTree = std::map<std::u16string, TWordEntry, TWordLess>;

// The tree's words by the exact spelling that reached them, so that a word
// met again as the tree holds it skips the tree's comparisons. Open
// addressing over a power of two of slots, at most three quarters of them
// used, each slot holding the word's hash, its number and, when it is
// short, its characters: a lookup reads one slot and no node or word unless
// the word is long. Slots are half a cache line: the table of a vocabulary
// of tens of thousands of words stays within the processor's nearer caches.
class TSpellings {
public:
  // The word's number, or 0.
  uint32_t Find(std::u16string_view word) const {
    if (Slots.empty()) return 0;
    const std::size_t hash = std::hash<std::u16string_view>{}(word);
    const std::size_t mask = Slots.size() - 1;
    const std::size_t length = std::min<std::size_t>(word.size(), kLong);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const TSlot& slot = Slots[i];
      if (slot.Number == 0) return 0;
      if (slot.Hash == uint32_t(hash) && slot.Length == length &&
          (length < kLong ? std::memcmp(slot.Chars, word.data(), length * sizeof(char16_t)) == 0
                          : *Spelled[slot.Number] == word))
        return slot.Number;
    }
  }
  // `entry` lives in the tree (map nodes stay where they are) and has its
  // number.
  void Add(TWordTree::value_type* entry) {
    if (4 * (Count + 1) > 3 * Slots.size()) {
      std::vector<TSlot> old = std::move(Slots);
      Slots.assign(std::max<std::size_t>(1024, 2 * old.size()), TSlot{});
      Count = 0;
      for (const TSlot& slot : old)
        if (slot.Number != 0) Place(slot, slot.Hash);
    }
    const std::u16string& word = entry->first;
    const std::size_t hash = std::hash<std::u16string_view>{}(word);
    TSlot slot;
    slot.Hash = uint32_t(hash);
    slot.Number = entry->second.Number;
    slot.Length = uint16_t(std::min<std::size_t>(word.size(), kLong));
    if (slot.Length < kLong) std::memcpy(slot.Chars, word.data(), word.size() * sizeof(char16_t));
    if (Spelled.size() <= slot.Number) Spelled.resize(std::size_t(slot.Number) + 1, nullptr);
    Spelled[slot.Number] = &word;
    Place(slot, hash);
  }

private:
  // Words of up to kLong - 1 characters are held in the slot.
  static constexpr std::size_t kLong = 12;
  struct alignas(32) TSlot {
    uint32_t Hash = 0;  // the low half of the word's hash
    uint32_t Number = 0;  // 0: a free slot
    uint16_t Length = 0;  // kLong: a longer word, compared with its spelling in the tree
    char16_t Chars[kLong - 1] = {};
  };
  static_assert(sizeof(TSlot) == 32);
  // Slots move to a larger table by the low half of their hash, which
  // picks the same slot as the whole hash for tables up to 2^32 slots.
  void Place(const TSlot& value, std::size_t hash) {
    const std::size_t mask = Slots.size() - 1;
    std::size_t i = hash & mask;
    while (Slots[i].Number != 0) i = (i + 1) & mask;
    Slots[i] = value;
    ++Count;
  }
  std::vector<TSlot> Slots;
  std::size_t Count = 0;
  // The tree's spelling of each word by number.
  std::vector<const std::u16string*> Spelled;
};

std::u16string CutToColumn(TBmxRelation& relation, int32_t column, const std::u16string& word) {
  const auto* def = dynamic_cast<const TBmxStringColumnDef*>(relation.GetColumnDef(column));
  const int32_t length = def ? def->GetMaxLen() : kMaxWordLength;
  return int32_t(word.size()) > length ? word.substr(0, std::size_t(std::max(length, 0))) : word;
}

void PutWord(TBmxRelation& relation, TRecordBuffer record, const std::u16string& word) {
  const std::u16string cut = CutToColumn(relation, 1, word);
  if (relation.GetDataType(1) == bctWideString)
    relation.SetWideString(record, 1, false, cut);
  else
    relation.SetAnsiString(record, 1, false, platform::WideToAnsi(cut));
}

std::u16string GetWord(TBmxRelation& relation, TConstRecordBuffer record) {
  std::u16string word;
  relation.GetAsStringW(record, 1, word);
  return word;
}

bool HasFrequencyColumn(TBmxRelation& words) {
  return words.GetColumnCount() >= 3 && words.GetDataType(2) == bctSmallInt;
}

// The index of a word table keyed on its word column first, or -1.
int16_t WordIndexOf(TBmxRelation& words) {
  for (int16_t n = words.GetFirstIndexNo(); n <= words.GetLastIndexNo(); ++n) {
    if (n < 0 || !words.CheckIndexOpen(uint8_t(n), true)) continue;
    const TLongIndexVector& vector = words.GetIndexFile(uint8_t(n))->GetIV();
    if ((vector[0].ColumnNo & ~IndexDescendingBit) == 1 &&
        (vector[0].KeyType == bctString || vector[0].KeyType == bctWideString))
      return n;
  }
  return -1;
}

// The row of a word (compared ignoring case), read into `row`: its record
// number, or 0. Through the word index when there is one.
int32_t FindWordRow(TBmxRelation& words, const std::u16string& word, std::vector<uint8_t>& row) {
  const std::u16string cut = CutToColumn(words, 1, word);
  const std::string wanted = platform::WideToAnsi(cut);
  const auto same = [&](int32_t n) {
    return n >= 1 && n <= words.GetRecordCount() && words.ReadRecord(n, row) >= 0 &&
           StrCmpIAnsi(platform::WideToAnsi(GetWord(words, row)), wanted) == 0;
  };
  const int16_t indexNo = WordIndexOf(words);
  if (indexNo < 0) {
    for (int32_t n = 1; n <= words.GetRecordCount(); ++n)
      if (same(n)) return n;
    return 0;
  }
  TBmxIndexFile* index = words.GetIndexFile(uint8_t(indexNo));
  const TLongIndexVector& vector = index->GetIV();
  const std::size_t size = std::size_t(index->GetStoredKeySize());
  std::vector<uint8_t> key(size, 0), upper(size, 0), previous(size, 0);
  words.StringToIndex(uint8_t(indexNo), cut, key.data(), u'\0', 0);
  words.StringToIndex(uint8_t(indexNo), cut, upper.data(), u'\0', INT32_MAX);
  bool unique = true;
  int16_t r = index->Suche_Index(key.data());
  while (r == 0 && !words.IndexLess(upper.data(), key.data(), unique, vector)) {
    const int32_t n = TMrvMemory::ReadInt32(TConstRecordBuffer(key.data(), 4), 0);
    if (same(n)) return n;
    previous = key;
    r = index->Naechster_Index(key.data());
    if (r == 0 && !words.IndexLess(previous.data(), key.data(), unique, vector)) break;
  }
  return 0;
}

// --- Values kept for searches ------------------------------------------------------------------------

// Values of every row of a table (a data table's record ids, a relation
// table's two links), read in one pass over its data file, or left by the
// build that just read or wrote every row. A search keeps them with the
// table for the searches after it: they hold while the data file's pages
// have not changed (any write, and any reload after another session's
// change, moves the count).
struct TKeptColumns {
  static constexpr int32_t kNull = INT32_MIN;  // a value the row lacks
  int32_t Kind = 0;  // what the values are, for the reader that asks again
  uint64_t Changes = 0;
  int32_t Width = 1;  // values a row
  std::vector<int32_t> Values;  // row n's at [n * Width]; row 0 stands for none
  std::size_t Rows() const { return Values.size() / std::size_t(Width); }
  const int32_t* Row(int32_t n) const { return Values.data() + std::size_t(n) * std::size_t(Width); }
};
inline constexpr int32_t kKeptRecordIds = 1;
inline constexpr int32_t kKeptLinks = 2;

// Guards every table's ReaderCache: readers of one table in other threads
// may search at the same time.
std::mutex KeptColumnsLock;

// The change count of a table's data file pages; false without one.
bool DataFileChanges(bmxtable::TBmxTable& table, uint64_t& changes) {
  TBmxDataFile1* file = table.GetDataFile();
  const TBmxClientStorage* client = file ? file->GetClientStorage() : nullptr;
  const TBmxStorage* storage = client ? client->GetStorage() : nullptr;
  changes = storage ? storage->GetChangeCount() : 0;
  return storage != nullptr;
}

// --- The build ----------------------------------------------------------------------------------------

// A key's four-byte numbers (little-endian, as TMrvMemory keeps them), in
// line: a build writes and reads them for every row.
inline void PutKeyInt32(uint8_t* at, int32_t value) {
  const uint32_t v = uint32_t(value);
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}
inline int32_t KeyInt32(const uint8_t* at) {
  return int32_t(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

// Whether every index of the table is one the table itself defines (a
// relation table's link indexes): those can be made anew from nothing
// after a crash, where a user index's definition lives in its file only.
bool HasOnlyAutomaticIndexes(bmxtable::TBmxTable& table) {
  for (int16_t n = table.GetFirstIndexNo(); n <= table.GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = n >= 0 ? table.GetIndexFile(uint8_t(n)) : nullptr;
    if (index && !index->GetIsAutomatic()) return false;
  }
  return true;
}

// Rows appended to a table just emptied go in without their keys; each of
// its indexes is made once from the sorted keys of all rows when the load
// ends, also when it stops early, so that rows and keys agree.
class TDeferredIndexes {
public:
  explicit TDeferredIndexes(bmxtable::TBmxTable& table) : Table(&table) { table.DeferIndexUpkeep(); }
  ~TDeferredIndexes() {
    try {
      Fill();
    } catch (const EBmxEngine&) {
    }
  }
  TDeferredIndexes(const TDeferredIndexes&) = delete;
  TDeferredIndexes& operator=(const TDeferredIndexes&) = delete;
  int16_t Fill() {
    if (!Table) return 0;
    bmxtable::TBmxTable* table = std::exchange(Table, nullptr);
    return table->FillDeferredIndexes();
  }

private:
  bmxtable::TBmxTable* Table;
};

// Where the build put the records the links name, by id: a plain array
// where the ids are about as many as the rows (a build's ids mostly run
// from 1), one read per key instead of a binary search; else the sorted
// (id, position) list.
struct TFtLinkPositions {
  using TList = std::vector<std::pair<int32_t, int32_t>>;
  const TList* Known[2] = {nullptr, nullptr};
  std::vector<int32_t> Dense[2];

  static bool ById(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
    return a.first < b.first;
  }
  void Index() {
    for (int32_t k = 0; k < 2; ++k) {
      const auto* list = Known[k];
      if (!list || list->empty() || list->front().first < 0) continue;
      const int64_t highest = list->back().first;
      if (highest > 4 * int64_t(list->size()) + 4096) continue;
      Dense[k].assign(std::size_t(highest) + 1, 0);
      for (const auto& [id, position] : *list)
        if (Dense[k][std::size_t(id)] == 0) Dense[k][std::size_t(id)] = position;
    }
  }
  // An id the build did not write (a word over the maximum) is looked up
  // as any other link is: 0.
  int32_t Find(uint16_t column, int32_t id) const {
    if (column != 1 && column != 2) return 0;
    const std::vector<int32_t>& direct = Dense[column - 1];
    if (!direct.empty()) return id >= 0 && std::size_t(id) < direct.size() ? direct[std::size_t(id)] : 0;
    const auto* list = Known[column - 1];
    if (!list) return 0;
    const auto at = std::lower_bound(list->begin(), list->end(), std::pair<int32_t, int32_t>(id, 0), ById);
    return at != list->end() && at->first == id ? at->second : 0;
  }
};

// A relation row's place in the order of a link index: its first and
// second numbers and its row.
struct TFtLinkOrder {
  int32_t First, Second, Entry;
};

// A key of nothing but the two links, each as its id or as the position of
// the record it names: which columns, and which as positions (Links -1 for
// any other key).
struct TFtLinkKeyShape {
  uint16_t Columns[2] = {0, 0};
  bool AsPosition[2] = {false, false};
  int32_t Links = 0;

  explicit TFtLinkKeyShape(const TLongIndexVector& vector, const TBmxRelation& relations) {
    for (const TIndexVectorItem& item : vector) {
      if (item.ColumnNo == 0) break;
      if (Links == 2 || (item.KeyType != bctLinkPosition && item.KeyType != bctLink) || item.ByteCount != 4 ||
          (item.ColumnNo != 1 && item.ColumnNo != 2) ||
          (item.KeyType == bctLink && relations.GetDataType(item.ColumnNo) != bctLink)) {
        Links = -1;
        break;
      }
      AsPosition[Links] = item.KeyType == bctLinkPosition;
      Columns[Links++] = item.ColumnNo;
    }
  }
  // The item's number of row `entry`; 0 for a position not known. Ids and
  // positions below 1 take the table's own way.
  int32_t ValueOf(const std::vector<int32_t>& rows, const TFtLinkPositions& positions, int32_t k,
                  int32_t entry) const {
    const int32_t dataId = rows[2 * std::size_t(entry)], wordId = rows[2 * std::size_t(entry) + 1];
    const int32_t id = Columns[k] == 1 ? dataId : wordId;
    return AsPosition[k] ? positions.Find(Columns[k], id) : id;
  }
};

// Rows come in entry order; four stable passes of 16 bits each, the second
// number's halves before the first's, leave them ordered by (first, second,
// entry) as signed numbers.
void SortFtLinkOrder(std::vector<TFtLinkOrder>& order) {
  std::vector<TFtLinkOrder> other(order.size());
  std::vector<uint32_t> counts(std::size_t(1) << 16);
  for (int32_t pass = 0; pass < 4; ++pass) {
    const auto digit = [pass](const TFtLinkOrder& o) {
      const uint32_t value = uint32_t(pass < 2 ? o.Second : o.First) ^ 0x80000000u;
      return (pass % 2 == 0 ? value : value >> 16) & 0xFFFFu;
    };
    std::fill(counts.begin(), counts.end(), 0u);
    for (const TFtLinkOrder& o : order) ++counts[digit(o)];
    // A digit all rows share leaves the order as it is (positions of
    // fewer than 65,536 rows have no high half).
    if (order.empty() || counts[digit(order.front())] == order.size()) continue;
    uint32_t at = 0;
    for (uint32_t& c : counts) at += std::exchange(c, at);
    for (const TFtLinkOrder& o : order) other[counts[digit(o)]++] = o;
    order.swap(other);
  }
}


class TClassicBuild {
public:
  TClassicBuild(TBmxLocalSession& session, TBmxRelation& data, bmxtable::TBmxTable& relations,
                bmxtable::TBmxTable& words)
      : Session(session), Data(data), Relations(relations), Words(words) {}

  int32_t Run(std::string_view fieldList, std::u16string_view extra, int16_t weightColumn, int32_t maximum,
              const TBmxStopWords* stopWords, uint16_t options, int32_t memoryLimit, std::string_view exclusion,
              const TBmxFtProgress& progress);

private:
  void AddWord(const std::u16string& word, int32_t recordNo, int32_t recordId);
  void AddReference(uint32_t word, int32_t recordNo, int32_t recordId);
  // The word's number, given when it is first met.
  uint32_t NumberOf(TWordTree::iterator at) {
    TWordEntry& entry = at->second;
    if (entry.Number == 0) {
      entry.Number = uint32_t(Met.size());
      Met.push_back(at);
      States.push_back({0, entry.Frequency, entry.Id});
    }
    return entry.Number;
  }
  int32_t FrequencyOf(const TWordEntry& entry) const {
    return entry.Number != 0 ? States[entry.Number].Frequency : entry.Frequency;
  }
  int16_t WriteLinks();
  int16_t WriteWords();
  // Makes the relation table's link indexes from its rows with the
  // positions the build knows: where each data record was read and where
  // each word row was written.
  int16_t FillLinkIndexes(TDeferredIndexes& deferred);
  // The keys of a link index in its order, made from the rows as the build
  // wrote them; false where they must be read from the table.
  bool MakeSortedLinkKeys(const TFtLinkPositions& positions, const TLongIndexVector& vector, int32_t keySize,
                          std::vector<uint8_t>& keys);
  bool PlaceLinkKeysByFirst(const TFtLinkPositions& positions, const TFtLinkKeyShape& shape, int32_t count,
                            std::size_t size, std::vector<uint8_t>& keys);
  int16_t Report(int32_t done, int32_t total) { return Progress ? Progress(done, total) : 0; }
  bool Listed(const std::u16string& word) const {
    return (StopWords && StopWords->Contains(word)) || Excluded.count(word) > 0;
  }

  TBmxLocalSession& Session;
  TBmxRelation& Data;
  bmxtable::TBmxTable& Relations;
  bmxtable::TBmxTable& Words;
  TBmxFtProgress Progress;
  const TBmxStopWords* StopWords = nullptr;
  TWordTree Tree;
  TSpellings Spellings;
  std::set<std::u16string, TWordLess> Excluded;
  int32_t Maximum = INT32_MAX;
  uint16_t Options = 0;
  int32_t NextWordId = 1;
  int16_t Weight = 0;
  bool Added = false;
  bool FrequencyColumn = false;
  int64_t Memory = 0;
  // The references of this round, oldest first; the words met by number
  // (slot 0 unused); the place of each word met among the words met in the
  // tree's order, by number, for the words numbered below RankedWords.
  std::vector<TReference> References, Grouped;
  std::vector<TWordTree::iterator> Met{TWordTree::iterator()};
  std::vector<TWordState> States{TWordState{}};
  std::vector<uint32_t> Ranks;
  std::size_t RankedWords = 1;
  // Gives every word met its place (Ranks).
  void RankWords();
  // (record id, position) of the data records and of the word rows
  // written, each sorted by id.
  std::vector<std::pair<int32_t, int32_t>> DataPositions;
  std::vector<std::pair<int32_t, int32_t>> WordPositions;
  // (data record id, word id) of each relation row written, by row.
  // Row n's at [2n] and [2n + 1]; row 0 stands for none, so that the list
  // becomes the links a search keeps of the table when the build ends.
  std::vector<int32_t> LinkRows{TKeptColumns::kNull, TKeptColumns::kNull};
  std::size_t LinkRowCount() const { return LinkRows.size() < 2 ? 0 : LinkRows.size() / 2 - 1; }
  // The data records' ids by position as a reader takes them, while every
  // record read gave one, and the data file's change count when the build
  // began to read.
  std::vector<int32_t> DataIds;
  bool DataIdsWhole = true;
  uint64_t DataChanges = 0;
  // Leaves the values a search would read of every row with the tables.
  void KeepForSearches();
};

void TClassicBuild::AddReference(uint32_t word, int32_t recordNo, int32_t recordId) {
  TWordState& state = States[word];
  // A word over the maximum gets no more references; those it has are not
  // written.
  if (state.Frequency > Maximum) return;
  if (FrequencyColumn) Added = true;
  if (state.LastRecord == recordNo) return;
  state.LastRecord = recordNo;
  References.push_back({word, recordNo, recordId, Weight});
  ++state.Frequency;
  Memory += kReferenceBytes;
  Added = true;
}

void TClassicBuild::AddWord(const std::u16string& word, int32_t recordNo, int32_t recordId) {
  // A word met again as the tree holds it skips the tree's comparisons.
  if (const uint32_t known = Spellings.Find(word)) {
    AddReference(known, recordNo, recordId);
    return;
  }
  // One descent finds the word or the place a new one goes.
  auto at = Tree.lower_bound(word);
  if (at == Tree.end() || Tree.key_comp()(word, at->first)) {
    if (Options & BmxFtFixedDictionary) return;
    at = Tree.emplace_hint(at, word, TWordEntry{NextWordId++, 0});
    Added = true;
  }
  const uint32_t number = NumberOf(at);
  if (at->first == word) Spellings.Add(&*at);
  AddReference(number, recordNo, recordId);
}

void TClassicBuild::RankWords() {
  const std::size_t met = Met.size();
  if (RankedWords == met) return;
  // The places are kept from round to round, and each word new since the
  // last round is placed by the first ranked word after it in the tree:
  // after the first rounds the new words are few, and walking the whole
  // tree's scattered nodes every round cost more than the rest of the
  // round's grouping. Where the steps from the new words would be many, the
  // tree is walked whole.
  const std::size_t ranked = RankedWords - 1;  // words ranked: 0 .. ranked - 1
  const std::size_t fresh = met - RankedWords;
  // For each new word (by number - RankedWords): the rank of the ranked
  // word after it (ranked for the tree's end) and how many new words stand
  // between the two.
  std::vector<std::pair<uint32_t, uint32_t>> after;
  bool walkWhole = ranked == 0 || fresh > ranked / 4;
  if (!walkWhole) {
    after.resize(fresh);
    std::size_t steps = 0;
    const std::size_t budget = 2 * ranked;
    for (std::size_t k = 0; k < fresh && !walkWhole; ++k) {
      uint32_t between = 0;
      auto at = std::next(Met[RankedWords + k]);
      for (; at != Tree.end(); ++at) {
        if (++steps > budget) {
          walkWhole = true;
          break;
        }
        const uint32_t number = at->second.Number;
        if (number == 0) continue;  // a word of the table not met yet
        if (number < RankedWords) break;
        ++between;
      }
      after[k] = {at == Tree.end() ? uint32_t(ranked) : Ranks[at->second.Number], between};
    }
  }
  if (walkWhole) {
    Ranks.assign(met, 0);
    uint32_t rank = 0;
    for (const auto& [word, entry] : Tree)
      if (entry.Number != 0) Ranks[entry.Number] = rank++;
    RankedWords = met;
    return;
  }
  // A ranked word moves up by the new words before it.
  std::vector<uint32_t> moved(ranked + 1, 0u);
  for (const auto& [rank, between] : after) ++moved[rank];
  for (std::size_t r = 1; r <= ranked; ++r) moved[r] += moved[r - 1];
  Ranks.resize(met);
  for (std::size_t number = 1; number < RankedWords; ++number) Ranks[number] += moved[Ranks[number]];
  for (std::size_t k = 0; k < fresh; ++k) {
    const auto [rank, between] = after[k];
    const uint32_t place = uint32_t(rank) + moved[rank];  // the ranked word's new place, or the end
    Ranks[RankedWords + k] = place - 1 - between;
  }
  RankedWords = met;
}

int16_t TClassicBuild::WriteLinks() {
  std::vector<uint8_t> record(std::size_t(Relations.GetRecordSize()), 0);
  const bool fast = Options & BmxFtFastRelIndex;
  std::vector<std::vector<uint8_t>> keys;
  TBmxIndexFile* index = nullptr;
  const int16_t indexNo = Relations.GetSysIndexNo(2);
  if (fast) {
    if (indexNo < 0 || !Relations.CheckIndexOpen(uint8_t(indexNo), true)) BmxEngineError(err::DamagedIndex, "Indexfehler");
    index = Relations.GetIndexFile(uint8_t(indexNo));
  }
  int32_t entry = Relations.GetRecordCount();
  // Rows go to the table in batches: one lock and one notice per batch
  // instead of per row, each row still written and logged as alone.
  constexpr std::size_t kBatchRows = 1024;
  std::vector<uint8_t> batch;
  const std::size_t rowsBefore = LinkRowCount();
  const int32_t countBefore = entry;
  std::size_t batched = 0;  // rows made in the batch
  const auto flushBatch = [&]() -> int32_t {
    if (batched == 0) return 0;
    const int32_t r = Relations.AppendRecords(std::span<uint8_t>(batch.data(), batched * record.size()));
    batched = 0;
    if (r < 0) {
      // Only the rows the table took are known to stand.
      LinkRows.resize(2 * (1 + rowsBefore + std::size_t(std::max(Relations.GetRecordCount() - countBefore, 0))));
      return r;
    }
    return 0;
  };
  // The references grouped by word in the tree's order, each word's in the
  // order they were met: one counting pass over the words' places.
  RankWords();
  std::vector<uint32_t> next(Met.size(), 0u);
  for (const TReference& reference : References) ++next[Ranks[reference.Word] + 1];
  for (std::size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  std::vector<TReference>& grouped = Grouped;
  grouped.resize(References.size());
  for (const TReference& reference : References) grouped[next[Ranks[reference.Word]]++] = reference;
  References.clear();
  // The round's links go in at once, the list growing by at least half:
  // neither a copy of the rows before them for every doubling nor one
  // every round.
  if (!fast) {
    const std::size_t wanted = LinkRows.size() + 2 * grouped.size();
    if (wanted > LinkRows.capacity()) LinkRows.reserve(std::max(wanted, LinkRows.capacity() + LinkRows.capacity() / 2));
  }
  // Every row sets both its columns whole: the record is made once, and
  // each row is made in its place in the batch.
  Relations.InitRecord(record);
  const std::size_t rowSize = record.size();
  if (!fast) batch.resize(kBatchRows * rowSize);
  for (const TReference& reference : grouped) {
    const TWordState& entryData = States[reference.Word];
    if (entryData.Frequency >= Maximum) continue;
    if (!fast) {
      const TRecordBuffer row(batch.data() + batched * rowSize, rowSize);
      std::memcpy(row.data(), record.data(), rowSize);
      Relations.SetLink(row, 1, false, reference.RecordId);
      Relations.SetLink(row, 2, false, entryData.Id);
      LinkRows.push_back(reference.RecordId);
      LinkRows.push_back(entryData.Id);
      if (++batched == kBatchRows)
        if (const int32_t r = flushBatch(); r < 0) return int16_t(r);
      continue;
    }
    // The key the index makes of (word id, data record number, weight).
    std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
    const TLongIndexVector& vector = index->GetIV();
    TMrvMemory::WriteInt32(TRecordBuffer(key.data(), 4), 0, ++entry);
    int32_t offset = 4;
    for (const TIndexVectorItem& item : vector) {
      if (item.ColumnNo == 0 || offset + item.ByteCount > int32_t(key.size())) break;
      if (item.KeyType == bctLinkPosition)
        TMrvMemory::WriteInt32(TRecordBuffer(key.data() + offset, 4), 0, reference.RecordNo);
      else if (item.KeyType == bctSmallInt && item.ByteCount >= 2)
        TMrvMemory::WriteInt16(TRecordBuffer(key.data() + offset, 2), 0, reference.Weight);
      else if (item.ByteCount >= 4)
        TMrvMemory::WriteInt32(TRecordBuffer(key.data() + offset, 4), 0, entryData.Id);
      offset += item.ByteCount;
    }
    keys.push_back(std::move(key));
  }
  if (const int32_t r = flushBatch(); r < 0) return int16_t(r);
  if (fast && !keys.empty()) {
    bool unique = true;
    const TLongIndexVector& vector = index->GetIV();
    std::stable_sort(keys.begin(), keys.end(), [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
      return Relations.IndexLess(a.data(), b.data(), unique, vector);
    });
    for (std::vector<uint8_t>& key : keys) {
      const int16_t r = index->Add_Index(key.data());
      if (r < 0) return r;
    }
    index->Flush();
  }
  return 0;
}

int16_t TClassicBuild::WriteWords() {
  int16_t r = Words.ClearDat();
  if (r < 0) return r;
  r = Words.SetNextRecordId(NextWordId);
  if (r < 0) return r;
  // The rows go to the emptied table in batches: the first (all of a
  // vocabulary of up to kBatchRows words) into empty indexes, which the
  // table then loads at once.
  constexpr std::size_t kBatchRows = 1 << 16;
  const std::size_t size = std::size_t(Words.GetRecordSize());
  std::vector<uint8_t> batch;
  std::vector<int32_t> ids;
  const auto flushBatch = [&]() -> int32_t {
    if (ids.empty()) return 0;
    const int32_t last = Words.AppendRecords(batch);
    if (last >= 0)
      for (std::size_t k = 0; k < ids.size(); ++k)
        WordPositions.emplace_back(ids[k], last - int32_t(ids.size() - 1 - k));
    batch.clear();
    ids.clear();
    return last;
  };
  std::vector<uint8_t> record(size, 0);
  for (const auto& [word, entry] : Tree) {
    const int32_t frequency = FrequencyOf(entry);
    if (frequency >= Maximum) continue;
    Words.InitRecord(record);
    PutWord(Words, record, word);
    if (FrequencyColumn) Words.SetInt16(record, 2, false, int16_t(std::min(frequency, 32767)));
    Words.SetRecordId(record, entry.Id);
    batch.insert(batch.end(), record.begin(), record.end());
    ids.push_back(entry.Id);
    if (ids.size() == kBatchRows)
      if (const int32_t last = flushBatch(); last < 0) return int16_t(last);
  }
  if (const int32_t last = flushBatch(); last < 0) return int16_t(last);
  return 0;
}

int16_t TClassicBuild::FillLinkIndexes(TDeferredIndexes& deferred) {
  std::sort(DataPositions.begin(), DataPositions.end(), TFtLinkPositions::ById);
  std::sort(WordPositions.begin(), WordPositions.end(), TFtLinkPositions::ById);
  const auto positionsOf = [&](const TBmxAdlColumnDef* def) -> const TFtLinkPositions::TList* {
    if (!def) return nullptr;
    if (def->LinkedRltnIdx == Data.GetRltnIdx()) return &DataPositions;
    if (def->LinkedRltnIdx == Words.GetRltnIdx()) return &WordPositions;
    return nullptr;
  };
  TFtLinkPositions positions;
  positions.Known[0] = positionsOf(dynamic_cast<const TBmxAdlColumnDef*>(Relations.GetColumnDef(1)));
  positions.Known[1] = positionsOf(dynamic_cast<const TBmxAdlColumnDef*>(Relations.GetColumnDef(2)));
  positions.Index();
  Relations.SetKnownLinkPositions([&positions](uint16_t column, int32_t id) { return positions.Find(column, id); });
  // The keys are made from the rows as the build wrote them, put in order
  // by their leading numbers and the row (the index checks that order
  // against its own before it takes them), instead of reading every row back and
  // sorting through the index's comparison.
  Relations.SetSortedKeys(
      [this, &positions](uint8_t, const TLongIndexVector& vector, int32_t keySize, std::vector<uint8_t>& keys) {
        return MakeSortedLinkKeys(positions, vector, keySize, keys);
      });
  struct TForget {
    bmxtable::TBmxTable& Table;
    ~TForget() {
      Table.SetKnownLinkPositions(nullptr);
      Table.SetSortedKeys(nullptr);
    }
  } forget{Relations};
  return deferred.Fill();
}

bool TClassicBuild::MakeSortedLinkKeys(const TFtLinkPositions& positions, const TLongIndexVector& vector,
                                       int32_t keySize, std::vector<uint8_t>& keys) {
  const int32_t count = Relations.GetRecordCount();
  if (count < 0 || std::size_t(count) != LinkRowCount() || keySize < 8) return false;
  const std::size_t size = std::size_t(keySize);
  std::vector<uint8_t> record(std::size_t(Relations.GetRecordSize()), 0);
  // Every row sets both its columns whole: the record is made once.
  Relations.InitRecord(record);
  const auto makeKey = [&](int32_t entry, uint8_t* key) {
    const int32_t dataId = LinkRows[2 * std::size_t(entry)], wordId = LinkRows[2 * std::size_t(entry) + 1];
    Relations.SetLink(record, 1, false, dataId);
    Relations.SetLink(record, 2, false, wordId);
    Relations.CalcIndexInfo(record, vector, key, entry);
  };
  // A key of nothing but the two links is the row number and those
  // numbers, four bytes each, zeros after: made straight from the ids and
  // the positions the build knows when every position is known and the
  // table makes the same key of the first row.
  const TFtLinkKeyShape shape(vector, Relations);
  const int32_t links = shape.Links;
  const auto valueOf = [&](int32_t k, int32_t entry) { return shape.ValueOf(LinkRows, positions, k, entry); };
  bool direct = links > 0 && size >= 4 + 4 * std::size_t(links);
  const auto writeDirect = [&](const TFtLinkOrder& o, uint8_t* key) {
    std::memset(key, 0, size);
    PutKeyInt32(key, o.Entry);
    PutKeyInt32(key + 4, o.First);
    if (links == 2) PutKeyInt32(key + 8, o.Second);
  };
  if (direct && count > 0) {
    std::vector<uint8_t> mine(size, 0), table(size, 0);
    writeDirect({valueOf(0, 1), links == 2 ? valueOf(1, 1) : 0, 1}, mine.data());
    makeKey(1, table.data());
    direct = mine == table;
  }
  if (direct && count > 0) {
    if (PlaceLinkKeysByFirst(positions, shape, count, size, keys)) return true;
    keys.clear();
  }
  std::vector<TFtLinkOrder> order(std::size_t(count), TFtLinkOrder{});
  for (int32_t entry = 1; direct && entry <= count; ++entry) {
    const int32_t first = valueOf(0, entry);
    const int32_t second = links == 2 ? valueOf(1, entry) : 0;
    if (first <= 0 || (links == 2 && second <= 0)) direct = false;
    order[std::size_t(entry) - 1] = {first, second, entry};
  }
  std::vector<uint8_t> made;
  if (!direct) {
    made.assign(std::size_t(count) * size, 0);
    for (int32_t entry = 1; entry <= count; ++entry) {
      uint8_t* key = made.data() + std::size_t(entry - 1) * size;
      makeKey(entry, key);
      order[std::size_t(entry) - 1] = {KeyInt32(key + 4), size >= 12 ? KeyInt32(key + 8) : 0, entry};
    }
  }
  SortFtLinkOrder(order);
  keys.resize(std::size_t(count) * size);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (direct)
      writeDirect(order[i], keys.data() + i * size);
    else
      std::memcpy(keys.data() + i * size, made.data() + std::size_t(order[i].Entry - 1) * size, size);
  }
  return true;
}

// A build writes the rows of each first number with their second numbers
// ascending (a word's links in record order, round after round), so one
// stable pass that places each row among the rows of its first number
// leaves them ordered by (first, second, entry): the keys are written there
// at once. It gives way to the passes of MakeSortedLinkKeys where the first
// numbers spread too wide for a count each, a number is not known, or the
// second numbers turn out not to ascend.
bool TClassicBuild::PlaceLinkKeysByFirst(const TFtLinkPositions& positions, const TFtLinkKeyShape& shape,
                                         int32_t count, std::size_t size, std::vector<uint8_t>& keys) {
  const int32_t links = shape.Links;
  const auto valueOf = [&](int32_t k, int32_t entry) { return shape.ValueOf(LinkRows, positions, k, entry); };
  int32_t highest = 0;
  for (int32_t entry = 1; entry <= count; ++entry) {
    const int32_t first = valueOf(0, entry);
    if (first <= 0) return false;
    highest = std::max(highest, first);
  }
  if (int64_t(highest) > 4 * int64_t(count) + 65536) return false;
  std::vector<uint32_t> next(std::size_t(highest) + 2, 0u);
  for (int32_t entry = 1; entry <= count; ++entry) ++next[std::size_t(valueOf(0, entry)) + 1];
  for (std::size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  keys.assign(std::size_t(count) * size, 0);
  for (int32_t entry = 1; entry <= count; ++entry) {
    const int32_t first = valueOf(0, entry);
    const int32_t second = links == 2 ? valueOf(1, entry) : 0;
    if (links == 2 && second <= 0) return false;
    uint8_t* key = keys.data() + std::size_t(next[std::size_t(first)]++) * size;
    PutKeyInt32(key, entry);
    PutKeyInt32(key + 4, first);
    if (links == 2) PutKeyInt32(key + 8, second);
  }
  for (std::size_t i = 1; links == 2 && i < std::size_t(count); ++i) {
    const uint8_t* key = keys.data() + i * size;
    if (KeyInt32(key + 4) == KeyInt32(key - size + 4) && KeyInt32(key + 8) < KeyInt32(key - size + 8))
      return false;
  }
  return true;
}

int32_t TClassicBuild::Run(std::string_view fieldList, std::u16string_view extra, int16_t weightColumn,
                           int32_t maximum, const TBmxStopWords* stopWords, uint16_t options, int32_t memoryLimit,
                           std::string_view exclusion, const TBmxFtProgress& progress) {
  TScanLocks locks;
  if (!locks.Write(&Words) || !locks.Write(&Relations) || !locks.Read(&Data)) return BmxFtNothingBuilt;
  Maximum = maximum == 0 ? INT32_MAX : maximum;
  Options = options;
  // An empty list is no list: asking it costs a conversion per word met.
  StopWords = stopWords && stopWords->GetCount() > 0 ? stopWords : nullptr;
  Progress = progress;
  FrequencyColumn = HasFrequencyColumn(Words);
  const int64_t limit = memoryLimit <= 0 ? kDefaultMemoryLimit : memoryLimit;

  std::vector<TFieldItem> items, excluded;
  const bool complete = ParseFieldList(fieldList, items) && ParseFieldList(exclusion, excluded);
  if (!complete) return 0;

  if (Options & BmxFtExtend) {
    std::vector<uint8_t> record(std::size_t(Words.GetRecordSize()), 0);
    for (int32_t n = 1; n <= Words.GetRecordCount(); ++n) {
      if (Words.ReadRecord(n, record) < 0) continue;
      int32_t id = 0;
      if (Words.GetRecordId(record, id) < 0 || id <= 0) continue;
      int16_t frequency = 0;
      if (FrequencyColumn) Words.GetInt16(record, 2, frequency);
      Tree.emplace(GetWord(Words, record), TWordEntry{id, frequency});
    }
    NextWordId = std::max(Words.ReadNextRecordId(), 1);
    for (const auto& [word, entry] : Tree) NextWordId = std::max(NextWordId, entry.Id + 1);
  }

  int32_t result = Relations.GetRecordCount();
  if (!(Options & BmxFtWordsOnly)) {
    const bool weighted =
        weightColumn > 0 && weightColumn <= Data.GetColumnCount() && Data.GetDataType(weightColumn) == bctSmallInt;
    int16_t r = Relations.ClearDat();
    const int16_t indexNo = Relations.GetSysIndexNo(2);
    if (r >= 0) r = indexNo >= 0 ? Relations.CreateFastRelIndex(uint8_t(indexNo), weighted) : int16_t(-1);
    if (r < 0) return BmxFtNothingBuilt;
    std::optional<TDeferredIndexes> deferred;
    if (!(Options & BmxFtFastRelIndex) && HasOnlyAutomaticIndexes(Relations)) deferred.emplace(Relations);

    const int32_t count = Data.GetRecordCount();
    const int32_t step = std::max(count / 100, 1);
    const int32_t total = count + 2 * step;
    if (Report(0, total) != 0) return BmxFtNothingBuilt;
    TColumnReader reader(*Data.GetServices(), TableDirectory(Data), false);
    TWordCutter cutter(extra, Options & BmxFtHtml, false);
    std::vector<uint8_t> record(std::size_t(Data.GetRecordSize()), 0);
    const bool chains = std::any_of(items.begin(), items.end(), [](const TFieldItem& i) { return i.Steps >= 0; }) ||
                        std::any_of(excluded.begin(), excluded.end(), [](const TFieldItem& i) { return i.Steps >= 0; });
    TBmxAccessor* accessor = chains ? Session.GetAccessor(int32_t(Data.GetRltnIdx())) : nullptr;
    auto* dataTable = dynamic_cast<bmxtable::TBmxTable*>(&Data);
    DataIdsWhole = dataTable && Data.GetHasRecordId() && DataFileChanges(*dataTable, DataChanges);
    if (DataIdsWhole) DataIds.assign(std::size_t(count) + 1, TKeptColumns::kNull);
    // The record being read, for the two visits made once for all records.
    int32_t n = 0;
    int32_t recordId = 0;
    const TWordCutter::TVisit exclude = [this](const std::u16string& word) { Excluded.insert(word); };
    const TWordCutter::TVisit add = [this, &n, &recordId](const std::u16string& word) {
      if (!Listed(word)) AddWord(word, n, recordId);
    };
    for (n = 1; n <= count; ++n) {
      if (Data.ReadRecord(n, record) < 0) {
        DataIdsWhole = false;
        continue;
      }
      recordId = 0;
      if (Data.GetRecordId(record, recordId) < 0) DataIdsWhole = false;
      if (DataIdsWhole) DataIds[std::size_t(n)] = recordId;
      if (recordId > 0) DataPositions.emplace_back(recordId, n);
      Weight = 0;
      if (weighted) Data.GetInt16(record, weightColumn, Weight);
      if (accessor) {
        accessor->Push();
        accessor->SetAccess(NummerZgr, -1);
        accessor->GotoRecord(n);
      }
      const auto readItems = [&](const std::vector<TFieldItem>& list, const TWordCutter::TVisit& visit) {
        for (const TFieldItem& item : list) {
          if (item.Steps < 0) {
            TBmxRelation* relation = item.Slot == Data.GetRltnIdx() ? &Data : Session.GetRelation(item.Slot);
            TBmxAccessor* other = item.Slot == Data.GetRltnIdx() ? nullptr : Session.GetAccessor(item.Slot);
            if (!relation) continue;
            if (item.Slot == Data.GetRltnIdx()) {
              reader.Read({relation, record, item.Column}, cutter, visit);
            } else if (other && other->GetRecordNo() > 0) {
              reader.Read({relation, other->GetRecordSpan(), item.Column}, cutter, visit);
            }
            continue;
          }
          TBmxCoreSolver* solver = Data.GetServices()->GetSolver();
          if (!solver) continue;
          uint16_t slot = 0, column = 0;
          std::array<uint8_t, 600> keyBuffer{};
          if (solver->GetChain(reinterpret_cast<const uint8_t*>(item.Chain.data()), item.Steps, slot, column,
                               keyBuffer.data()) != 0)
            continue;
          TBmxAccessor* reached = Session.GetAccessor(slot);
          if (reached) {
            if (reached->GetRecordNo() > 0)
              reader.Read({reached->GetRelation(), reached->GetRecordSpan(), column}, cutter, visit);
            if (item.Steps > 0) reached->Pop();
          }
        }
      };
      readItems(excluded, exclude);
      readItems(items, add);
      Excluded.clear();
      if (accessor) accessor->Pop();
      if (n % step == 0 && Report(n, total) != 0) return BmxFtNothingBuilt;
      if (Memory > limit) {
        if (WriteLinks() < 0) return BmxFtNothingBuilt;
        Memory = 0;
      }
    }
    Report(count, total);
    if (WriteLinks() < 0) return BmxFtNothingBuilt;
    result = Relations.GetRecordCount();
    Report(total - step, total);
    if (!Added) return BmxFtNothingBuilt;
    // The words before the link indexes: a key holds the position of the
    // word row its link names, which is known once the row is written.
    if (WriteWords() < 0) return BmxFtNothingBuilt;
    if (deferred && FillLinkIndexes(*deferred) < 0) return BmxFtNothingBuilt;
    Report(total, total);
  } else if (WriteWords() < 0) {
    return BmxFtNothingBuilt;
  }
  Words.Flush(true);
  Relations.Flush(true);
  if (!(Options & BmxFtWordsOnly)) KeepForSearches();
  return result;
}

void TClassicBuild::KeepForSearches() {
  const auto keep = [](bmxtable::TBmxTable& table, std::shared_ptr<TKeptColumns> kept) {
    std::lock_guard<std::mutex> guard(KeptColumnsLock);
    table.ReaderCache = std::move(kept);
  };
  // The relation table's two links of every row, as its rows were written
  // (each decoded from the bytes a reader meets), while nothing changed
  // its pages since the flush.
  uint64_t changes = 0;
  const int32_t rows = Relations.GetRecordCount();
  if (rows >= 0 && std::size_t(rows) == LinkRowCount() && DataFileChanges(Relations, changes)) {
    auto kept = std::make_shared<TKeptColumns>();
    kept->Kind = kKeptLinks;
    kept->Changes = changes;
    kept->Width = 2;
    std::vector<uint8_t> record(std::size_t(Relations.GetRecordSize()), 0);
    Relations.InitRecord(record);
    // What a link column gives back of a value written: the value itself,
    // or none. Where every other value a probe tries comes back as it was,
    // only 0 is looked at again (a link to no record); else every value is.
    const auto readBack = [&](int32_t column, int32_t& value) {
      Relations.SetLink(record, column, false, value);
      if (!Relations.GetLink(record, column, value)) value = TKeptColumns::kNull;
    };
    bool plain = true;
    for (int32_t column = 1; column <= 2; ++column)
      for (const int32_t probe : {1, -1, 2, 255, 256, 65536, INT32_MAX, INT32_MIN + 1}) {
        int32_t value = probe;
        readBack(column, value);
        plain = plain && value == probe;
      }
    for (std::size_t at = 2; at + 1 < LinkRows.size(); at += 2)
      for (std::size_t column = 0; column < 2; ++column)
        if (!plain || LinkRows[at + column] == 0 || LinkRows[at + column] == TKeptColumns::kNull)
          readBack(int32_t(column) + 1, LinkRows[at + column]);
    kept->Values = std::move(LinkRows);
    keep(Relations, std::move(kept));
  }
  // The data records' ids, while the data file is as the build read it.
  auto* data = dynamic_cast<bmxtable::TBmxTable*>(&Data);
  if (data && DataIdsWhole && DataIds.size() == std::size_t(Data.GetRecordCount()) + 1 &&
      DataFileChanges(*data, changes) && changes == DataChanges) {
    auto kept = std::make_shared<TKeptColumns>();
    kept->Kind = kKeptRecordIds;
    kept->Changes = changes;
    kept->Width = 1;
    kept->Values = std::move(DataIds);
    keep(*data, std::move(kept));
  }
}

// --- Searching ----------------------------------------------------------------------------------------

using TDecodeRow = std::function<bool(TConstRecordBuffer row, int32_t* values)>;

// The values `decode` takes of every row of `table`, read under the
// caller's read lock; null when a row cannot be read.
std::shared_ptr<TKeptColumns> ReadKeptColumns(bmxtable::TBmxTable& table, int32_t width, const TDecodeRow& decode) {
  auto kept = std::make_shared<TKeptColumns>();
  const int32_t count = table.GetRecordCount();
  const int32_t size = table.GetRecordSize();
  if (count < 0 || size <= 0) return nullptr;
  kept->Width = width;
  kept->Values.assign((std::size_t(count) + 1) * std::size_t(width), TKeptColumns::kNull);
  TBmxDataFile1* file = table.GetDataFile();
  if (file && !file->GetEncryption() && table.GetServices()->ReadRecords && file->GetRecordSize() == size) {
    // Whole runs of rows a read.
    constexpr int32_t kRunBytes = 1 << 16;
    const int32_t run = std::max(kRunBytes / size, 1);
    std::vector<uint8_t> block(std::size_t(run) * std::size_t(size));
    for (int32_t first = 1; first <= count; first += run) {
      const int32_t n = std::min(run, count - first + 1);
      if (file->ReadAt(block.data(), file->GetDataStart() + int64_t(first - 1) * size, n * size, false) < 0)
        return nullptr;
      for (int32_t k = 0; k < n; ++k)
        if (!decode(TConstRecordBuffer(block.data() + std::size_t(k) * std::size_t(size), std::size_t(size)),
                    kept->Values.data() + std::size_t(first + k) * std::size_t(width)))
          return nullptr;
    }
    return kept;
  }
  std::vector<uint8_t> row(std::size_t(size), 0);
  for (int32_t n = 1; n <= count; ++n)
    if (table.ReadRecord(n, row) < 0 ||
        !decode(TConstRecordBuffer(row.data(), row.size()), kept->Values.data() + std::size_t(n) * std::size_t(width)))
      return nullptr;
  return kept;
}

// The values of `kind` kept with `table` while they hold, or read now when
// `wanted` rows are to be looked at, a share of the table large enough:
// below it the rows' own reads are fewer than the whole table's, above it
// the values read pay off again in the searches after this one while the
// table stays as it is. Null when neither. `held` keeps what it returns.
const TKeptColumns* KeptColumns(bmxtable::TBmxTable& table, int32_t kind, int32_t width, std::size_t wanted,
                                int64_t share, const TDecodeRow& decode, std::shared_ptr<const TKeptColumns>& held) {
  uint64_t changes = 0;
  if (!DataFileChanges(table, changes)) return nullptr;
  const std::size_t rows = std::size_t(table.GetRecordCount()) + 1;
  const auto holds = [&](const std::shared_ptr<const TKeptColumns>& kept) {
    return kept && kept->Kind == kind && kept->Width == width && kept->Changes == changes && kept->Rows() == rows;
  };
  if (holds(held)) return held.get();
  {
    std::lock_guard<std::mutex> guard(KeptColumnsLock);
    held = std::static_pointer_cast<const TKeptColumns>(table.ReaderCache);
  }
  if (holds(held)) return held.get();
  held.reset();
  // Beyond this many rows the values would take more memory than a cache
  // should: the rows are read where they are needed.
  constexpr std::size_t kMostRows = std::size_t(1) << 24;
  if (int64_t(wanted) * share < int64_t(rows) || rows > kMostRows) return nullptr;
  std::shared_ptr<TKeptColumns> read = ReadKeptColumns(table, width, decode);
  uint64_t after = 0;
  if (!read || !DataFileChanges(table, after)) return nullptr;
  read->Kind = kind;
  read->Changes = changes;
  held = read;
  // Pages reread while the rows were read (another session's change seen)
  // leave values that serve this search only.
  if (after == changes) {
    std::lock_guard<std::mutex> guard(KeptColumnsLock);
    table.ReaderCache = held;
  }
  return held.get();
}

// The word table and the relation tables of a search.
class TTableWords : public IBmxClassicWords {
public:
  TTableWords(TBmxRelation& words, std::vector<TBmxRelation*> relations, int32_t size)
      : Words(words), Relations(std::move(relations)), Size(size) {}

  void ForEachWord(std::u16string_view prefix, std::u16string_view pattern,
                   const std::function<void(int32_t wordId)>& visit) override;
  void ForEachLink(int32_t wordId, const std::function<void(int32_t recordNo, int16_t weight)>& visit) override;

private:
  // The index of the word table keyed on its word column first, or -1.
  int16_t WordIndex();
  // The relation table's index over its word link with the linked
  // record's position second (kind 25), or -1.
  int16_t LinkIndex(TBmxRelation& relation, int32_t& wordColumn);
  void Visit(const std::u16string& word, int32_t id, std::u16string_view pattern,
             const std::function<void(int32_t)>& visit) {
    if (MatchW(word, pattern, false, u'?', u'*', 0) && Seen.insert(id).second) visit(id);
  }

  // The id of the data record at `recordNo` (ReadRecordId's answer).
  int32_t DataRecordId(TBmxRelation& data, int32_t recordNo);
  // The data table's record ids by position when they are kept and still
  // hold, or when `checks` ids are to be checked, enough to read them all.
  const TKeptColumns* RecordIds(TBmxRelation& data, std::size_t checks);

  struct THit {
    int32_t Entry;
    int32_t RecordNo;
    int16_t Weight;
  };
  // What a search learns once of a relation table and keeps for each word.
  struct TLinkSource {
    explicit TLinkSource(TBmxRelation& relation) : Relation(&relation), Rows(relation) {}
    TBmxRelation* Relation;
    int16_t IndexNo = -1;  // its word-link index, or -1: it is passed over
    int32_t WordColumn = 0;
    int32_t DataColumn = 0;
    std::size_t KeySize = 0;
    bool Weighted = false;
    TBmxRelation* Data = nullptr;  // the linked data table
    TScanLocks DataLock;
    TRowBlocks Rows;
    int32_t RowCount = 0;
    std::vector<uint8_t> Key;
    std::vector<THit> Hits;
    std::vector<std::pair<int32_t, uint32_t>> Checks;
    std::shared_ptr<const TKeptColumns> KeptLinks;
  };
  // The relation table's two links by row, when kept or worth reading for
  // `hits` rows.
  const TKeptColumns* Links(TLinkSource& source, std::size_t hits);
  // The source of `relation`, made at its first word; null when the table
  // has no word-link index to walk.
  TLinkSource* LinkSource(TBmxRelation& relation);

  static constexpr int32_t kUnknownId = INT32_MIN;
  std::vector<std::unique_ptr<TLinkSource>> Sources;
  TBmxRelation& Words;
  std::vector<TBmxRelation*> Relations;
  int32_t Size;
  std::set<int32_t> Seen;
  TBmxRelation* CachedData = nullptr;
  std::vector<int32_t> DataIds;
  std::vector<uint8_t> DataRow;
  std::shared_ptr<const TKeptColumns> KeptIds;
  TBmxRelation* KeptFor = nullptr;
};

int16_t TTableWords::WordIndex() { return WordIndexOf(Words); }

void TTableWords::ForEachWord(std::u16string_view prefixText, std::u16string_view patternText,
                              const std::function<void(int32_t)>& visit) {
  Seen.clear();
  // Words longer than the word column were stored cut.
  std::u16string pattern = CutToColumn(Words, 1, std::u16string(patternText));
  std::u16string prefix = CutToColumn(Words, 1, std::u16string(prefixText));
  std::vector<uint8_t> record(std::size_t(Words.GetRecordSize()), 0);
  const int16_t indexNo = WordIndex();
  if (indexNo < 0) {
    for (int32_t n = 1; n <= Words.GetRecordCount(); ++n) {
      int32_t id = 0;
      if (Words.ReadRecord(n, record) < 0 || Words.GetRecordId(record, id) < 0) continue;
      Visit(GetWord(Words, record), id, pattern, visit);
    }
    return;
  }
  TBmxIndexFile* index = Words.GetIndexFile(uint8_t(indexNo));
  const TLongIndexVector& vector = index->GetIV();
  const std::size_t size = std::size_t(index->GetStoredKeySize());
  std::vector<uint8_t> key(size, 0), upper(size, 0);
  Words.StringToIndex(uint8_t(indexNo), prefix, key.data(), u'\0', 0);
  // Without a wildcard part the walk stops behind the prefix's own keys.
  const bool wildcards = pattern.find_first_of(u"*?") != std::u16string::npos;
  Words.StringToIndex(uint8_t(indexNo), wildcards ? prefix + TBmxServices::MaximumStringU(10) : prefix, upper.data(),
                      u'\0', INT32_MAX);
  bool unique = true;
  // The rows' numbers first, the rows after: no table is read while the
  // walk holds the index's pages. A damaged index (keys out of order) ends
  // the walk where it went wrong.
  std::vector<int32_t> rows;
  index->WalkKeys(key.data(), false, [&](const uint8_t* k) {
    if (Words.IndexLess(upper.data(), k, unique, vector)) return false;
    rows.push_back(TMrvMemory::ReadInt32(TConstRecordBuffer(k, 4), 0));
    return true;
  });
  for (const int32_t recordNo : rows) {
    int32_t id = 0;
    if (recordNo >= 1 && recordNo <= Words.GetRecordCount() && Words.ReadRecord(recordNo, record) >= 0 &&
        Words.GetRecordId(record, id) >= 0)
      Visit(GetWord(Words, record), id, pattern, visit);
  }
}

int16_t TTableWords::LinkIndex(TBmxRelation& relation, int32_t& wordColumn) {
  const auto* first = dynamic_cast<const TBmxAdlColumnDef*>(relation.GetColumnDef(1));
  const bool wordFirst = first && first->LinkedRltnIdx == Words.GetRltnIdx() && relation.GetColumnCount() >= 2 &&
                         dynamic_cast<const TBmxAdlColumnDef*>(relation.GetColumnDef(2)) &&
                         dynamic_cast<const TBmxAdlColumnDef*>(relation.GetColumnDef(2))->LinkedRltnIdx != Words.GetRltnIdx();
  wordColumn = wordFirst ? 1 : 2;
  const int16_t indexNo = relation.GetSysIndexNo(wordFirst ? 1 : 2);
  if (indexNo < 0 || indexNo > relation.GetLastIndexNo() || !relation.GetIndexFile(uint8_t(indexNo)) ||
      !relation.CheckIndexOpen(uint8_t(indexNo), true))
    return -1;
  const TLongIndexVector& vector = relation.GetIndexFile(uint8_t(indexNo))->GetIV();
  if (vector[0].ColumnNo != wordColumn || vector[0].ByteCount != 4 || vector[1].KeyType != bctLinkPosition ||
      vector[1].ByteCount != 4)
    return -1;
  return indexNo;
}

TTableWords::TLinkSource* TTableWords::LinkSource(TBmxRelation& relation) {
  for (auto& source : Sources)
    if (source->Relation == &relation) return source->IndexNo < 0 ? nullptr : source.get();
  auto source = std::make_unique<TLinkSource>(relation);
  source->IndexNo = LinkIndex(relation, source->WordColumn);
  if (source->IndexNo >= 0) {
    TBmxIndexFile* index = relation.GetIndexFile(uint8_t(source->IndexNo));
    const TLongIndexVector& vector = index->GetIV();
    source->KeySize = std::size_t(index->GetStoredKeySize());
    source->Weighted = vector[2].ColumnNo != 0 && vector[2].KeyType == bctSmallInt && vector[2].ByteCount == 2;
    if (source->KeySize < 12 + (source->Weighted ? 2u : 0u)) source->IndexNo = -1;
  }
  if (source->IndexNo >= 0) {
    source->DataColumn = source->WordColumn == 1 ? 2 : 1;
    const auto* dataLink = dynamic_cast<const TBmxAdlColumnDef*>(relation.GetColumnDef(source->DataColumn));
    source->Data =
        dataLink && dataLink->LinkedRltnIdx != 0
            ? TRelationList::GetSessionRelation(relation.GetServices()->GetSessionNumber(), dataLink->LinkedRltnIdx)
            : nullptr;
    // One read lock over the whole search instead of one per record read;
    // the caller holds the relation table's.
    if (source->Data) source->DataLock.Read(source->Data);
    source->RowCount = relation.GetRecordCount();
  }
  Sources.push_back(std::move(source));
  return Sources.back()->IndexNo < 0 ? nullptr : Sources.back().get();
}

void TTableWords::ForEachLink(int32_t wordId, const std::function<void(int32_t, int16_t)>& visit) {
  for (TBmxRelation* relation : Relations) {
    TLinkSource* source = LinkSource(*relation);
    if (!source) continue;
    TBmxIndexFile* index = relation->GetIndexFile(uint8_t(source->IndexNo));
    std::vector<uint8_t>& key = source->Key;
    key.assign(source->KeySize, 0);
    TMrvMemory::WriteInt32(TRecordBuffer(key.data() + 4, 4), 0, wordId);
    TMrvMemory::WriteInt32(TRecordBuffer(key.data() + 8, 4), 0, INT32_MIN);
    // The word's keys first, in one walk; the rows they name after it, as
    // no table is read while the walk holds the index's pages. A damaged
    // index (keys out of order) ends the walk where it went wrong.
    std::vector<THit>& hits = source->Hits;
    hits.clear();
    const bool weighted = source->Weighted;
    index->WalkKeys(key.data(), false, [&](const uint8_t* k) {
      if (TMrvMemory::ReadInt32(TConstRecordBuffer(k + 4, 4), 0) != wordId) return false;
      hits.push_back({TMrvMemory::ReadInt32(TConstRecordBuffer(k, 4), 0),
                      TMrvMemory::ReadInt32(TConstRecordBuffer(k + 8, 4), 0),
                      weighted ? TMrvMemory::ReadInt16(TConstRecordBuffer(k + 12, 2), 0) : int16_t(0)});
      return true;
    });
    TRowBlocks& rows = source->Rows;
    TConstRecordBuffer row;
    TBmxRelation* data = source->Data;
    const int32_t wordColumn = source->WordColumn, dataColumn = source->DataColumn;
    // The position in the key is where the data record stood when the link
    // was written; a deletion in the data table since may have moved it. A
    // link that is a row names the record by its id, which holds. An entry
    // whose row now links another word was left behind when its row went:
    // it names nothing.
    std::vector<std::pair<int32_t, uint32_t>>& checks = source->Checks;  // (data record id, hit)
    checks.clear();
    const TKeptColumns* links = data && !hits.empty() ? Links(*source, hits.size()) : nullptr;
    if (links) {
      for (std::size_t i = 0; i < hits.size(); ++i) {
        THit& hit = hits[i];
        if (hit.Entry < 1 || std::size_t(hit.Entry) >= links->Rows()) continue;
        const int32_t* row = links->Row(hit.Entry);
        const int32_t word = row[wordColumn - 1], id = row[dataColumn - 1];
        if (word != TKeptColumns::kNull && word != wordId)
          hit.RecordNo = 0;
        else if (id != TKeptColumns::kNull)
          checks.emplace_back(id, uint32_t(i));
      }
    }
    std::size_t runEnd = 0;  // the hits up to here name rows one after the other
    for (std::size_t i = 0; i < hits.size() && !links; ++i) {
      THit& hit = hits[i];
      if (runEnd < i) runEnd = i;
      while (runEnd + 1 < hits.size() && runEnd - i < 4096 && hits[runEnd + 1].Entry == hits[runEnd].Entry + 1)
        ++runEnd;
      if (data && hit.Entry >= 1 && hit.Entry <= source->RowCount && rows.Get(hit.Entry, hits[runEnd].Entry, row)) {
        int32_t id = 0, word = 0;
        if (relation->GetLink(row, wordColumn, word) && word != wordId)
          hit.RecordNo = 0;
        else if (relation->GetLink(row, dataColumn, id))
          checks.emplace_back(id, uint32_t(i));
      }
    }
    // A record found where its link says it stood needs nothing more; one
    // that moved is looked up by its id.
    const TKeptColumns* kept = data && !checks.empty() ? RecordIds(*data, checks.size()) : nullptr;
    for (const auto& [id, i] : checks) {
      int32_t& recordNo = hits[i].RecordNo;
      const bool there = kept ? recordNo >= 1 && std::size_t(recordNo) < kept->Rows() && *kept->Row(recordNo) == id
                              : DataRecordId(*data, recordNo) == id;
      if (!there) recordNo = id > 0 ? data->FindRecordId(id) : 0;
    }
    for (const THit& hit : hits)
      if (hit.RecordNo >= 1 && hit.RecordNo <= Size) visit(hit.RecordNo, hit.Weight);
  }
}

const TKeptColumns* TTableWords::RecordIds(TBmxRelation& data, std::size_t checks) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(&data);
  if (!table || !data.GetHasRecordId()) return nullptr;
  if (KeptFor != &data) KeptIds.reset();
  KeptFor = &data;
  return KeptColumns(*table, kKeptRecordIds, 1, checks, 16,
                     [table](TConstRecordBuffer row, int32_t* values) {
                       int32_t id = 0;
                       if (table->GetRecordId(row, id) < 0) return false;
                       values[0] = id;
                       return true;
                     },
                     KeptIds);
}

const TKeptColumns* TTableWords::Links(TLinkSource& source, std::size_t hits) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(source.Relation);
  if (!table) return nullptr;
  return KeptColumns(*table, kKeptLinks, 2, hits, 32,
                     [table](TConstRecordBuffer row, int32_t* values) {
                       for (int32_t column = 1; column <= 2; ++column)
                         if (!table->GetLink(row, column, values[column - 1])) values[column - 1] = TKeptColumns::kNull;
                       return true;
                     },
                     source.KeptLinks);
}

int32_t TTableWords::DataRecordId(TBmxRelation& data, int32_t recordNo) {
  // The words of one search share records: each record's id is read once.
  if (&data != CachedData) {
    CachedData = &data;
    DataIds.clear();
  }
  if (recordNo < 1 || recordNo > Size || !data.GetHasRecordId()) return data.ReadRecordId(recordNo);
  if (DataIds.empty()) DataIds.assign(std::size_t(Size) + 1, kUnknownId);
  int32_t& id = DataIds[std::size_t(recordNo)];
  if (id != kUnknownId) return id;
  // Read under the caller's lock into a buffer of its own: ReadRecordId
  // would take and give back the lock once more for every record. Only the
  // id's bytes are read.
  DataRow.resize(std::size_t(std::max(data.GetRecordSize(), 1)));
  int32_t read = 0;
  const int16_t idColumn = data.GetRecordIdColumn();
  int16_t r = ReadRecordPart(data, recordNo, data.GetFieldPos(idColumn), 4, DataRow);
  if (r >= 0) r = data.GetRecordId(DataRow, read);
  id = r < 0 ? r : read;
  return id;
}

TBmxLocalSession* SessionOf(int16_t session) { return TBmxLocalSession::GetLocalSession(session); }

}  // namespace

// --- Text files ---------------------------------------------------------------------------------------

std::string ResolveTextFileName(std::string_view directory, std::string_view nameText,
                                const std::vector<std::string>& allowed) {
  const std::string name = Slashes(nameText);
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  const bool absolute = name[0] == '/' || (name.size() > 1 && name[1] == ':');
  const std::string base = Slashes(directory);
  // A name leading out through "..", or an absolute one, is refused unless
  // it lies in a listed directory.
  if (!absolute && !HasParentStep(name) && !base.empty()) {
    const std::string path = (base.back() == '/' ? base : base + "/") + name;
    const std::string real = RealPath(path);
    // Where the directory exists on disk, the file's real place must lie
    // inside it too: a link may not lead out. The files of in-memory
    // databases have no real place; their names are taken as written.
    if (RealPath(base).empty()) return std::string(directory) + std::string(nameText);
    if (!real.empty() && IsInside(real, RealPath(base))) return real;
  }
  if (absolute && !HasParentStep(name)) {
    const std::string real = RealPath(name);
    if (!real.empty())
      for (const std::string& directoryAllowed : allowed)
        if (IsInside(real, RealPath(Slashes(directoryAllowed)))) return real;
  }
  return {};
}

// --- Build ------------------------------------------------------------------------------------------------

int32_t ScanRecsNew(int16_t sessionHandle, uint16_t dataSlot, std::string_view fieldList, uint16_t relationSlot,
                    uint16_t wordSlot, std::u16string_view extra, int16_t weightColumn, int32_t maximum,
                    const TBmxStopWords* stopWords, uint16_t options, int32_t memoryLimit,
                    std::string_view exclusionList, const TBmxFtProgress& progress) {
  TBmxLocalSession* session = SessionOf(sessionHandle);
  if (!session) return BmxFtNothingBuilt;
  TBmxRelation* data = session->GetRelation(dataSlot);
  auto* relations = dynamic_cast<bmxtable::TBmxTable*>(session->GetRelation(relationSlot));
  auto* words = dynamic_cast<bmxtable::TBmxTable*>(session->GetRelation(wordSlot));
  if (!data || !relations || !words || !relations->GetIsRelationTable() || !words->GetHasRecordId() ||
      words == relations || static_cast<TBmxRelation*>(words) == data)
    return BmxFtNothingBuilt;
  TClassicBuild build(*session, *data, *relations, *words);
  try {
    return build.Run(fieldList, extra, weightColumn, maximum, stopWords, options, memoryLimit, exclusionList,
                     progress);
  } catch (const EBmxEngine&) {
    return BmxFtNothingBuilt;
  }
}

int16_t BuildFullTextIndex(int16_t sessionHandle, uint16_t dataSlot, std::string_view relationColumn,
                           std::u16string_view fieldListText, std::u16string_view extra,
                           const TBmxStopWords* stopWords, int32_t maximum, uint16_t options, int32_t memoryLimit,
                           const TBmxFtProgress& progress, TBmxFtBuildResult& out) {
  TBmxLocalSession* session = SessionOf(sessionHandle);
  TBmxRelation* data = session ? session->GetRelation(dataSlot) : nullptr;
  if (!data) return -err::TableNotOpen;
  TBmxServices& services = *data->GetServices();
  const int32_t column = data->FindFieldNo(relationColumn);
  const auto* def =
      column > 0 && data->GetDataType(column) == bctRelation
          ? dynamic_cast<const TBmxAdlColumnDef*>(data->GetColumnDef(column))
          : nullptr;
  if (!def) {
    services.SetLastError(err::NotADataField, relationColumn);
    return -err::NotADataField;
  }
  if (def->RelTableRltnIdx == 0 || def->LinkedRltnIdx == 0) {
    services.SetLastError(err::RelTableNotFound, relationColumn);
    return -err::RelTableNotFound;
  }
  TBmxCoreCoder* coder = services.GetCoder();
  std::string code;
  TBmxRltnIdxSet used;
  const int16_t compiled = coder ? coder->Transform(0, dataSlot, code, used, fieldListText) : int16_t(-1);
  if (compiled != 0) return compiled < 0 ? compiled : int16_t(-compiled);
  out.Result = ScanRecsNew(sessionHandle, dataSlot, code, def->RelTableRltnIdx, def->LinkedRltnIdx, extra, 0,
                           maximum, stopWords, options, memoryLimit, {}, progress);
  TBmxRelation* words = session->GetRelation(def->LinkedRltnIdx);
  out.WordCount = words ? words->GetRecordCount() : 0;
  out.RecordCount = data->GetRecordCount();
  return 0;
}

// --- One record ------------------------------------------------------------------------------------------

int32_t ScanRecNew(TBmxAccessor& dataAccessor, TBmxAccessor& wordAccessor, std::string_view fieldList,
                   uint16_t options, const TBmxStopWords* stopWords, int32_t maximum, int16_t weightColumn,
                   std::u16string_view extra, uint16_t relationSlot, uint16_t wordSlot) {
  TBmxRelation& data = *dataAccessor.GetRelation();
  TBmxRelation& words = *wordAccessor.GetRelation();
  TBmxLocalSession* session = SessionOf(data.GetServices()->GetSessionNumber());
  auto* relations = session ? dynamic_cast<bmxtable::TBmxTable*>(session->GetRelation(relationSlot)) : nullptr;
  if (!relations || !words.GetHasRecordId() || words.GetRltnIdx() != wordSlot) return BmxFtNothingBuilt;
  (void)maximum;
  TScanLocks locks;
  if (!locks.Write(&words) || !locks.Write(relations) || !locks.Read(&data)) return BmxFtNothingBuilt;
  std::vector<TFieldItem> items;
  if (!ParseFieldList(fieldList, items)) return 0;
  try {
    const TConstRecordBuffer record = dataAccessor.GetRecordSpan();
    int16_t weight = 0;
    if (weightColumn > 0 && weightColumn <= data.GetColumnCount() && data.GetDataType(weightColumn) == bctSmallInt)
      data.GetInt16(record, weightColumn, weight);
    int32_t recordId = 0;
    data.GetRecordId(record, recordId);
    TColumnReader reader(*data.GetServices(), TableDirectory(data), true);
    TWordCutter cutter(extra, options & BmxFtHtml, true);
    std::vector<std::u16string> found;
    for (const TFieldItem& item : items)
      if (item.Steps < 0 && item.Slot == data.GetRltnIdx())
        reader.Read({&data, record, item.Column}, cutter, [&](const std::u16string& word) {
          if (!stopWords || !stopWords->Contains(word)) found.push_back(word);
        });

    const bool frequency = HasFrequencyColumn(words);
    std::vector<uint8_t> row(std::size_t(words.GetRecordSize()), 0), probe(row.size(), 0);
    std::vector<int32_t> ids;
    for (const std::u16string& word : found) {
      // The word's row: through the word index when there is one, else by
      // reading the rows.
      const int32_t recordNo = FindWordRow(words, word, probe);
      int32_t id = 0;
      if (recordNo > 0) {
        words.GetRecordId(probe, id);
        if (frequency && !(options & BmxFtFixedDictionary)) {
          std::vector<uint8_t> changed = probe;
          int16_t count = 0;
          words.GetInt16(changed, 2, count);
          words.SetInt16(changed, 2, false, int16_t(std::min<int32_t>(count + 1, 32767)));
          if (words.ReplaceRecord(probe, changed, nullptr, recordNo) < 0) return BmxFtNothingBuilt;
        }
      } else {
        if (options & BmxFtFixedDictionary) continue;
        words.InitRecord(row);
        PutWord(words, row, word);
        if (frequency) words.SetInt16(row, 2, false, 1);
        if (words.SetAutoNum(row) < 0 || words.AppendRecord(row, nullptr) < 0) return BmxFtNothingBuilt;
        words.GetRecordId(row, id);
      }
      if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::vector<uint8_t> link(std::size_t(relations->GetRecordSize()), 0);
    const int16_t indexNo = relations->GetSysIndexNo(2);
    TBmxIndexFile* index = nullptr;
    if ((options & BmxFtFastRelIndex) && indexNo >= 0 && relations->CheckIndexOpen(uint8_t(indexNo), true))
      index = relations->GetIndexFile(uint8_t(indexNo));
    for (const int32_t id : ids) {
      relations->InitRecord(link);
      relations->SetLink(link, 1, false, recordId);
      relations->SetLink(link, 2, false, id);
      if (options & BmxFtFastRelIndex) {
        if (!index) continue;
        std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
        relations->CalcIndexInfo(link, index->GetIV(), key.data(), relations->GetRecordCount() + 1);
        const TLongIndexVector& vector = index->GetIV();
        if (vector[2].KeyType == bctSmallInt && vector[2].ByteCount == 2 && key.size() >= 14)
          TMrvMemory::WriteInt16(TRecordBuffer(key.data() + 12, 2), 0, weight);
        if (index->Add_Index(key.data()) < 0) return BmxFtNothingBuilt;
        continue;
      }
      if (relations->AppendRecord(link, nullptr) < 0) return BmxFtNothingBuilt;
    }
    if (index) index->Flush();
  } catch (const EBmxEngine&) {
    return BmxFtNothingBuilt;
  }
  return 0;
}

// --- Search ------------------------------------------------------------------------------------------------

int32_t MarkRecordsBit(int16_t sessionHandle, uint16_t wordSlot, std::u16string_view text, TBmxBitArray& bits,
                       int16_t weightFilter, const std::vector<int16_t>& relationHandles,
                       std::u16string_view operators, std::u16string_view extra) {
  TBmxLocalSession* session = SessionOf(sessionHandle);
  TBmxRelation* words = session ? session->GetRelation(wordSlot) : nullptr;
  if (!words || !words->GetHasRecordId()) return BmxFtNoRecordIdColumn;
  std::vector<TBmxRelation*> relations;
  for (std::size_t i = 0; i < relationHandles.size() && i < 10; ++i) {
    const int16_t handle = relationHandles[i];
    if (handle == 0) continue;
    auto* table = TRelationList::IsValidRltnHdl(handle)
                      ? dynamic_cast<bmxtable::TBmxTable*>(TRelationList::GetRelation(handle))
                      : nullptr;
    if (!table || !table->GetIsRelationTable()) return BmxFtInvalidRelationTable;
    relations.push_back(table);
  }
  TBmxClassicSearchOptions options;
  options.SetOperators(operators);
  options.ExtraWordCharacters.assign(extra);
  options.WeightFilter = weightFilter;
  TScanLocks locks;
  if (!locks.Read(words)) return -err::IllegalOperation;
  for (TBmxRelation* relation : relations)
    if (!locks.Read(relation)) return -err::IllegalOperation;
  TTableWords source(*words, relations, bits.GetSize());
  try {
    return EvaluateClassicSearch(text, options, source, bits);
  } catch (const EBmxEngine& e) {
    return -e.GetErrorCode();
  }
}

int32_t MarkRecordsNew(int16_t dataHandle, uint16_t wordSlot, std::u16string_view text, int16_t weightFilter,
                       const std::vector<int16_t>& relationHandles, std::u16string_view operators,
                       std::u16string_view extra) {
  TBmxRelation* data = TRelationList::IsValidRltnHdl(dataHandle) ? TRelationList::GetRelation(dataHandle) : nullptr;
  if (!data) return -err::TableNotOpen;
  const int16_t sessionHandle = TRelationList::GetSessionHandle(dataHandle);
  TBmxLocalSession* session = SessionOf(sessionHandle);
  TBmxAccessor* accessor = session ? session->GetAccessor(TRelationList::GetRltnIdx(dataHandle)) : nullptr;
  if (!accessor) return -err::TableNotOpen;
  TBmxBitArray bits(data->GetRecordCount() + 1, false);
  const int32_t marked =
      MarkRecordsBit(sessionHandle, wordSlot, text, bits, weightFilter, relationHandles, operators, extra);
  if (marked == BmxFtNoRecordIdColumn || marked == BmxFtInvalidRelationTable) return marked;
  TBmxBookmarkList& list = accessor->GetBookmarks();
  list.Clear();
  for (int32_t i = 0; i < bits.GetSize(); ++i)
    if (bits.TestBit(i)) list.Append(i + 1);
  return marked < 0 ? marked : 0;
}

}  // namespace brenmox
