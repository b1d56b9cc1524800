#include "brenmox/tables/bmxftindex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Not a partial compare: a word ending in "*" (a text may hold one) would
// then take in every later word it is a prefix of, and those words would
// never reach the index.
constexpr TStrCmpOptions kBufferCompare = scoSUmlautIsNotSS;

// 20 09 0A 0D B0 5E 21 22 A7 24 25 26 2F 5C 28 29 5B 5D 7B 7D 3D B4 60 2B 2D 7E
// 27 23 2C 2E 3B 3A 40 7C
constexpr std::array<bool, 256> MakeSeparators() {
  std::array<bool, 256> table{};
  for (const unsigned c : {0x20u, 0x09u, 0x0Au, 0x0Du, 0xB0u, 0x5Eu, 0x21u, 0x22u, 0xA7u, 0x24u, 0x25u, 0x26u,
                           0x2Fu, 0x5Cu, 0x28u, 0x29u, 0x5Bu, 0x5Du, 0x7Bu, 0x7Du, 0x3Du, 0xB4u, 0x60u, 0x2Bu,
                           0x2Du, 0x7Eu, 0x27u, 0x23u, 0x2Cu, 0x2Eu, 0x3Bu, 0x3Au, 0x40u, 0x7Cu})
    table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kSeparators = MakeSeparators();

int16_t Saturate16(int32_t v) {
  return int16_t(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

void PutInt32(uint8_t* p, int32_t v) {
  const uint32_t u = uint32_t(v);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}
int32_t GetInt32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Characters a dictionary name must not contain: it names a table in the
// indexed table's directory.
bool IsPlainTableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 32 || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace

bool IsFulltextSeparator(char16_t c) noexcept { return c < 256 && kSeparators[c]; }

// --- TKeywordBuffer ------------------------------------------------------------------------------

TKeywordBuffer::TKeywordBuffer() = default;

TKeywordBuffer::~TKeywordBuffer() { Clear(); }

int32_t TKeywordBuffer::AddReference(int32_t recordNo, int16_t change, int32_t next, int32_t owner) {
  if (ReferenceCount > std::size_t(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
  const std::size_t block = ReferenceCount >> kBlockShift;
  if (block == Blocks.size())
    Blocks.emplace_back(static_cast<TReference*>(::operator new(sizeof(TReference) * kBlockItems)));
  ::new (static_cast<void*>(Blocks[block].get() + (ReferenceCount & (kBlockItems - 1))))
      TReference{recordNo, change, next, owner};
  return int32_t(ReferenceCount++);
}

void TKeywordBuffer::Reference(TKeywordNode& node, int32_t recordNo, int16_t change) {
  if (node.FirstReference >= 0 && node.LastRecordNo == recordNo) {
    TReference& item = Item(node.FirstReference);
    item.Change = Saturate16(int32_t(item.Change) + change);
    return;
  }
  node.FirstReference = AddReference(recordNo, change, node.FirstReference, node.Ordinal);
  node.LastRecordNo = recordNo;
}

int32_t TKeywordBuffer::ChangeReference(int32_t first, int32_t recordNo, int16_t change) {
  if (first >= 0 && Item(first).RecordNo == recordNo) {
    TReference& item = Item(first);
    item.Change = Saturate16(int32_t(item.Change) + change);
    return first;
  }
  return AddReference(recordNo, change, first);
}

TKeywordNode* TKeywordBuffer::CreateNode(int32_t recordNo, int16_t change) {
  TKeywordNode* node = FreeList;
  if (node) {
    FreeList = node->Greater;
    *node = TKeywordNode{};
  } else {
    node = new TKeywordNode();
  }
  node->Ordinal = NodeCount++;
  Reference(*node, recordNo, change);
  return node;
}

TKeywordNode* TKeywordBuffer::FindSpelling(std::size_t hash, std::string_view word) const {
  if (Spellings.empty()) return nullptr;
  const std::size_t mask = Spellings.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const TSpelling& slot = Spellings[i];
    if (!slot.Node) return nullptr;
    if (slot.Hash == hash && slot.Node->WordL == word) return slot.Node;
  }
}

TKeywordNode* TKeywordBuffer::FindSpelling(std::size_t hash, std::u16string_view word) const {
  if (Spellings.empty()) return nullptr;
  const std::size_t mask = Spellings.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const TSpelling& slot = Spellings[i];
    if (!slot.Node) return nullptr;
    if (slot.Hash == hash && slot.Node->WordW == word) return slot.Node;
  }
}

void TKeywordBuffer::AddSpelling(std::size_t hash, TKeywordNode* node) {
  if (2 * (SpellingCount + 1) > Spellings.size()) {
    std::vector<TSpelling> old = std::move(Spellings);
    Spellings.assign(std::max<std::size_t>(1024, 2 * old.size()), TSpelling{});
    SpellingCount = 0;
    for (const TSpelling& slot : old)
      if (slot.Node) AddSpelling(slot.Hash, slot.Node);
  }
  const std::size_t mask = Spellings.size() - 1;
  std::size_t i = hash & mask;
  while (Spellings[i].Node) i = (i + 1) & mask;
  Spellings[i] = {hash, node};
  ++SpellingCount;
}

void TKeywordBuffer::ClearSpellings() {
  if (SpellingCount == 0) return;
  // A table grown by a large scan is not wiped whole for every small one.
  if (Spellings.size() > 4096 && 8 * SpellingCount < Spellings.size()) {
    Spellings.clear();
    Spellings.shrink_to_fit();
  } else {
    std::fill(Spellings.begin(), Spellings.end(), TSpelling{});
  }
  SpellingCount = 0;
}

void TKeywordBuffer::ChangeWordFrequencyL(std::string_view word, int32_t recordNo, int16_t change) {
  const std::size_t hash = std::hash<std::string_view>{}(word);
  if (TKeywordNode* known = FindSpelling(hash, word)) {
    Reference(*known, recordNo, change);
    return;
  }
  if (!Root) {
    Root = CreateNode(recordNo, change);
    Root->WordL.assign(word);
    AddSpelling(hash, Root);
    ++WordCount;
    return;
  }
  TKeywordNode* node = Root;
  while (true) {
    const int32_t c =
        StrCmpL(word.data(), node->WordL.data(), int32_t(word.size()), int32_t(node->WordL.size()), kBufferCompare);
    if (c == 0) {
      Reference(*node, recordNo, change);
      return;
    }
    TKeywordNode*& next = c < 0 ? node->Lesser : node->Greater;
    if (!next) {
      next = CreateNode(recordNo, change);
      next->WordL.assign(word);
      AddSpelling(hash, next);
      WordCount += change;
      return;
    }
    node = next;
  }
}

void TKeywordBuffer::ChangeWordFrequencyW(std::u16string_view word, int32_t recordNo, int16_t change) {
  const std::size_t hash = std::hash<std::u16string_view>{}(word);
  if (TKeywordNode* known = FindSpelling(hash, word)) {
    Reference(*known, recordNo, change);
    return;
  }
  if (!Root) {
    Root = CreateNode(recordNo, change);
    Root->WordW.assign(word);
    AddSpelling(hash, Root);
    ++WordCount;
    return;
  }
  TKeywordNode* node = Root;
  while (true) {
    const int32_t c =
        StrCmpU(word.data(), node->WordW.data(), int32_t(word.size()), int32_t(node->WordW.size()), kBufferCompare);
    if (c == 0) {
      Reference(*node, recordNo, change);
      return;
    }
    TKeywordNode*& next = c < 0 ? node->Lesser : node->Greater;
    if (!next) {
      next = CreateNode(recordNo, change);
      next->WordW.assign(word);
      AddSpelling(hash, next);
      WordCount += change;
      return;
    }
    node = next;
  }
}

void TKeywordBuffer::AddToFreeList(TKeywordNode* node) {
  node->Lesser = nullptr;
  node->Greater = FreeList;
  FreeList = node;
}

void TKeywordBuffer::Reset() {
  // Iterative: a tree of words fed in order is as deep as it is long.
  std::vector<TKeywordNode*> stack;
  if (Root) stack.push_back(Root);
  while (!stack.empty()) {
    TKeywordNode* node = stack.back();
    stack.pop_back();
    if (node->Lesser) stack.push_back(node->Lesser);
    if (node->Greater) stack.push_back(node->Greater);
    node->WordL.clear();
    node->WordW.clear();
    AddToFreeList(node);
  }
  Root = nullptr;
  ReferenceCount = 0;
  ClearSpellings();
  WordCount = 0;
  NodeCount = 0;
}

void TKeywordBuffer::ClearFreeList() {
  while (FreeList) {
    TKeywordNode* next = FreeList->Greater;
    delete FreeList;
    FreeList = next;
  }
}

void TKeywordBuffer::Clear() {
  Reset();
  Spellings.clear();
  Spellings.shrink_to_fit();
  ClearFreeList();
  Blocks.clear();
  Blocks.shrink_to_fit();
  ReferenceCount = 0;
}

void TKeywordBuffer::EliminateFrequentWords(int32_t threshold) {
  VisitInOrder([&](TKeywordNode& node) {
    if (node.Frequency > threshold) {
      // Applied in the order of the items too: they no longer count.
      for (int32_t i = node.FirstReference; i >= 0; i = Item(i).Next) Item(i).Change = 0;
      node.FirstReference = -1;
    }
    return true;
  });
}

// --- TBmxFulltextIndex ------------------------------------------------------------------------------

TBmxFulltextIndex::TBmxFulltextIndex(std::string_view name, std::unique_ptr<TBmxClientStorage> storage)
    : Name(name), Tree(std::make_unique<TBmxBTree>(std::move(storage))) {
  Tree->SetCompareFunc(this, [](const uint8_t* a, const uint8_t* b, void* context, bool&) {
    return static_cast<const TBmxFulltextIndex*>(context)->IndexLess(a, b);
  });
}

TBmxFulltextIndex::~TBmxFulltextIndex() {
  Buffer.Clear();
  if (Tree->GetIsOpen()) Tree->Close();
}

bool TBmxFulltextIndex::IncludesColumn(int32_t column) const {
  return std::find(Columns.begin(), Columns.end(), uint16_t(column)) != Columns.end();
}

bool TBmxFulltextIndex::IndexLess(const uint8_t* a, const uint8_t* b) const {
  const int32_t wordA = GetInt32(a + 4), wordB = GetInt32(b + 4);
  if (wordA != wordB) return wordA < wordB;
  return GetInt32(a) < GetInt32(b);
}

void TBmxFulltextIndex::EncodeEntry(const TBmxFulltextEntry& entry, uint8_t* key) {
  PutInt32(key, entry.RecordNo);
  PutInt32(key + 4, entry.WordId);
  key[8] = uint8_t(uint16_t(entry.Count));
  key[9] = uint8_t(uint16_t(entry.Count) >> 8);
}

TBmxFulltextEntry TBmxFulltextIndex::DecodeEntry(const uint8_t* key) {
  TBmxFulltextEntry entry;
  entry.RecordNo = GetInt32(key);
  entry.WordId = GetInt32(key + 4);
  entry.Count = int16_t(uint16_t(key[8] | key[9] << 8));
  return entry;
}

void TBmxFulltextIndex::CheckTree(int16_t result) const {
  if (result == 2) BmxEngineError(Tree->GetStatus() != 0 ? Tree->GetStatus() : err::ReadError, FileName);
}

bool TBmxFulltextIndex::FindEntry(const TBmxFulltextEntry& from, TBmxFulltextEntry& found) {
  uint8_t key[EntrySize], out[EntrySize];
  EncodeEntry(from, key);
  const int16_t r = Tree->FindKey(key, out);
  CheckTree(r);
  if (r != 0) return false;
  found = DecodeEntry(out);
  return true;
}

bool TBmxFulltextIndex::NextEntry(const TBmxFulltextEntry& current, TBmxFulltextEntry& found) {
  uint8_t key[EntrySize], out[EntrySize];
  EncodeEntry(current, key);
  const int16_t r = Tree->NextKey(key, out);
  CheckTree(r);
  if (r != 0) return false;
  if (!IndexLess(key, out)) BmxEngineError(err::DamagedIndex, FileName);
  found = DecodeEntry(out);
  return true;
}

void TBmxFulltextIndex::WalkEntries(const TBmxFulltextEntry& from, bool after,
                                    const std::function<bool(const TBmxFulltextEntry&)>& visit) {
  uint8_t key[EntrySize];
  EncodeEntry(from, key);
  CheckTree(Tree->WalkKeys(key, after, [&](const uint8_t* k) { return visit(DecodeEntry(k)); }));
}

// --- The file -------------------------------------------------------------------------------------

void TBmxFulltextIndex::WriteUserData() {
  if (!Tree->GetIsOpen() || ReadOnly) return;
  std::vector<uint8_t> data;
  const auto put16 = [&](int32_t v) {
    data.push_back(uint8_t(uint16_t(v)));
    data.push_back(uint8_t(uint16_t(v) >> 8));
  };
  put16(int32_t(Columns.size()));
  for (const uint16_t c : Columns) put16(c);
  put16(int32_t(DictionaryName.size()));
  data.insert(data.end(), DictionaryName.begin(), DictionaryName.end());
  put16(AddUnknownWords ? FlagAddUnknownWords : 0);
  // Only a changed definition is written: an unchanged page 0 keeps the
  // table's flush from writing a journal for nothing.
  std::vector<uint8_t> stored(data.size(), 0);
  Tree->ReadUserData(0, stored.data(), int32_t(stored.size()));
  if (Tree->GetStatus() == 0 && stored == data) return;
  Tree->SetStatus(0);
  Tree->WriteUserData(0, data.data(), int32_t(data.size()));
  if (Tree->GetStatus() != 0) BmxEngineError(Tree->GetStatus(), FileName);
}

void TBmxFulltextIndex::ReadUserData() {
  const int32_t end = Tree->GetVersion() >= 4 ? Tree->GetPageSize() : Tree->GetPageSize() - 2;
  const int32_t space = end - Tree->HeaderSize();
  int32_t offset = 0;
  const auto read16 = [&]() -> int32_t {
    uint8_t b[2] = {0, 0};
    if (offset + 2 > space) BmxEngineError(err::DamagedIndexDescription, FileName);
    Tree->ReadUserData(offset, b, 2);
    if (Tree->GetStatus() != 0) BmxEngineError(err::DamagedIndexDescription, FileName);
    offset += 2;
    return int16_t(uint16_t(b[0] | b[1] << 8));
  };
  // Every count is checked against the bytes the page holds before it is
  // used: n columns, a name of m bytes and the flags must all fit.
  const int32_t n = read16();
  if (n < 0 || int64_t(2) * n > space - offset - 4) BmxEngineError(err::DamagedIndexDescription, FileName);
  std::vector<uint16_t> columns;
  columns.reserve(std::size_t(n));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = read16();
    if (c < 1) BmxEngineError(err::DamagedIndexDescription, FileName);
    columns.push_back(uint16_t(c));
  }
  const int32_t m = read16();
  if (m < 0 || m > space - offset - 2) BmxEngineError(err::DamagedIndexDescription, FileName);
  std::string name(std::size_t(m), '\0');
  if (m > 0) {
    Tree->ReadUserData(offset, name.data(), m);
    if (Tree->GetStatus() != 0) BmxEngineError(err::DamagedIndexDescription, FileName);
  }
  offset += m;
  if (!IsPlainTableName(name)) BmxEngineError(err::DamagedIndexDescription, FileName);
  const int32_t flags = read16();
  Columns = std::move(columns);
  DictionaryName = std::move(name);
  AddUnknownWords = (flags & FlagAddUnknownWords) != 0;
}

void TBmxFulltextIndex::NewFile() {
  const int32_t userData = 2 + 2 * int32_t(Columns.size()) + 2 + int32_t(DictionaryName.size()) + 2;
  Tree->NewFile(platform::AnsiToWide(FileName), PageSize, EntrySize, userData, nullptr);
  if (Tree->GetStatus() != 0) {
    const int16_t status = Tree->GetStatus();
    Tree->Undo();
    BmxEngineError(status, std::string_view());
  }
  IsOpen = true;
  try {
    WriteUserData();
  } catch (const EBmxEngine&) {
    Tree->Undo();
    Close();
    throw;
  }
}

void TBmxFulltextIndex::Open() {
  const int16_t r = Tree->Open(platform::AnsiToWide(FileName), ReadOnly, Exclusive, nullptr);
  if (r < 0) BmxEngineError(int16_t(-r), FileName);
  try {
    ReadUserData();
  } catch (const EBmxEngine&) {
    Tree->Close();
    throw;
  }
  WideWords = false;
  IsOpen = true;
}

void TBmxFulltextIndex::Close() {
  if (Tree->GetIsOpen()) Tree->Close();
  IsOpen = false;
}

void TBmxFulltextIndex::GetStorages(std::vector<TBmxClientStorage*>& storages) {
  if (Tree->GetIsOpen()) storages.push_back(Tree->GetStorage());
}

void TBmxFulltextIndex::Clear() {
  Tree->Clear();
  if (Tree->GetStatus() != 0) BmxEngineError(Tree->GetStatus(), FileName);
}

void TBmxFulltextIndex::ClearDictionary() {
  if (TBmxRelation* dictionary = DictionaryRelation()) {
    const int16_t r = dictionary->ClearDat();
    if (r < 0) BmxEngineError(int16_t(-r), DictionaryName);
  }
}

// --- The dictionary ---------------------------------------------------------------------------------

TBmxRelation* TBmxFulltextIndex::DictionaryRelation() const { return Dictionary ? Dictionary->GetRelation() : nullptr; }

void TBmxFulltextIndex::SetDictionaryAccessor(std::shared_ptr<TBmxAccessor> accessor) {
  Dictionary = std::move(accessor);
  WordIndexNo = NoIndexNo;
  WideWords = false;
  WordColumnLength = 0;
  TBmxRelation* relation = DictionaryRelation();
  if (!relation) return;
  for (int16_t n = relation->GetFirstIndexNo(); n <= relation->GetLastIndexNo(); ++n) {
    // An index's definition is read when its file opens: a dictionary
    // just opened knows its indexes by name only.
    TBmxIndexFile* index = relation->GetIndexFile(uint8_t(n));
    if (!index || !relation->CheckIndexOpen(uint8_t(n), true) || index->GetIsExpression()) continue;
    const TLongIndexVector& vector = index->GetIV();
    if (vector[0].ColumnNo == 1 && vector[1].ColumnNo == 0) {
      WordIndexNo = uint8_t(n);
      break;
    }
  }
  if (WordIndexNo == NoIndexNo || relation->GetColumnCount() < 1)
    BmxEngineError(err::IndexNotFound, "Full-text index needs index on keyword column in dictionary table");
  // The word ids are the rows' record ids: without them every word would
  // get the same id.
  if (!relation->GetHasRecordId()) BmxEngineError(err::NotADLTable, relation->GetName());
  const int16_t type = relation->GetDataType(1);
  WideWords = type == bctWideString;
  if (const auto* def = dynamic_cast<const TBmxStringColumnDef*>(relation->GetColumnDef(1)))
    WordColumnLength = def->GetMaxLen();
  WordRecord.assign(std::size_t(std::max(relation->GetRecordSize(), 1)), 0);
}

void TBmxFulltextIndex::WordKey(std::u16string_view word, int32_t recordNo, uint8_t* key) {
  TBmxRelation* relation = DictionaryRelation();
  std::fill(WordRecord.begin(), WordRecord.end(), uint8_t(0));
  if (WideWords) {
    relation->SetWideString(WordRecord, 1, false, word);
  } else {
    relation->SetAnsiString(WordRecord, 1, false, platform::WideToAnsi(word));
  }
  relation->CalcIndexInfo(WordRecord, relation->GetIndexFile(WordIndexNo)->GetIV(), key, recordNo);
}

bool TBmxFulltextIndex::ReadWordRow(int32_t recordNo, std::u16string& word, int32_t& recordId) {
  TBmxRelation* relation = DictionaryRelation();
  if (relation->ReadRecord(recordNo, WordRecord) != 0) return false;
  if (WideWords) {
    relation->GetWideString(WordRecord, 1, word);
  } else {
    std::string text;
    relation->GetAnsiString(WordRecord, 1, text);
    word = platform::AnsiToWide(text);
  }
  relation->GetRecordId(WordRecord, recordId);
  return true;
}

bool TBmxFulltextIndex::LocateWord(std::u16string_view word) {
  TBmxRelation* relation = DictionaryRelation();
  if (!relation || WordIndexNo == NoIndexNo || !relation->CheckIndexOpen(WordIndexNo, true)) return false;
  TBmxIndexFile* index = relation->GetIndexFile(WordIndexNo);
  const int32_t size = index->GetStoredKeySize();
  std::vector<uint8_t> sought(std::size_t(size), 0), found(std::size_t(size), 0);
  WordKey(word, 0, sought.data());
  std::copy(sought.begin(), sought.end(), found.begin());
  const int32_t compared =
      WordColumnLength > 0 ? std::min<int32_t>(WordColumnLength, int32_t(word.size())) : int32_t(word.size());
  int16_t r = index->Suche_Index(found.data());
  while (r == 0 && relation->IsSameIndexKey(found.data(), sought.data(), index->GetIV())) {
    const int32_t recordNo = GetInt32(found.data());
    std::u16string stored;
    int32_t id = 0;
    if (ReadWordRow(recordNo, stored, id) &&
        StrCmpU(word.data(), stored.data(), compared, int32_t(stored.size()), scoSUmlautIsNotSS) == 0) {
      Dictionary->GotoRecord(recordNo);
      return true;
    }
    std::vector<uint8_t> previous = found;
    r = index->Naechster_Index(found.data());
    bool unique = true;
    if (r == 0 && !relation->IndexLess(previous.data(), found.data(), unique, index->GetIV()))
      BmxEngineError(err::DamagedIndex, DictionaryName);
  }
  if (r < 0) BmxEngineError(int16_t(-r), DictionaryName);
  return false;
}

bool TBmxFulltextIndex::LocateWordL(std::string_view word) { return LocateWord(platform::AnsiToWide(word)); }

bool TBmxFulltextIndex::LocateWordW(std::u16string_view word) { return LocateWord(word); }

int32_t TBmxFulltextIndex::FindWord(std::u16string_view pattern, std::u16string& word, int32_t& position) {
  TBmxRelation* relation = DictionaryRelation();
  if (!relation || WordIndexNo == NoIndexNo || !relation->CheckIndexOpen(WordIndexNo, true)) return 0;
  std::u16string cut(pattern);
  if (WordColumnLength > 0 && int32_t(cut.size()) > WordColumnLength) cut.resize(std::size_t(WordColumnLength));
  const std::size_t wild = cut.find_first_of(u"*?");
  const std::u16string prefix = wild == std::u16string::npos ? cut : cut.substr(0, wild);
  if (word.empty()) word = prefix;
  position = position > 0 ? position + 1 : 1;
  TBmxIndexFile* index = relation->GetIndexFile(WordIndexNo);
  const TLongIndexVector& vector = index->GetIV();
  const int32_t size = index->GetStoredKeySize();
  std::vector<uint8_t> key(std::size_t(size), 0), upper(std::size_t(size), 0), probe(std::size_t(size), 0);
  WordKey(word, position, key.data());
  WordKey(prefix + TBmxServices::MaximumStringU(10), std::numeric_limits<int32_t>::max(), upper.data());
  int16_t r = index->Suche_Index(key.data());
  bool unique = true;
  while (r == 0) {
    if (relation->IndexLess(upper.data(), key.data(), unique, vector)) break;
    const int32_t recordNo = GetInt32(key.data());
    std::u16string stored;
    int32_t id = 0;
    // A row whose word does not give the key it is filed under (a damaged
    // dictionary) is passed over: the next call starts from the row's word,
    // which must lie behind this key for the walk to move on.
    if (ReadWordRow(recordNo, stored, id)) {
      WordKey(stored, recordNo, probe.data());
      if (relation->IsSameIndexKey(probe.data(), key.data(), vector) && GetInt32(probe.data()) == recordNo) {
        word = stored;
        position = recordNo;
        // An empty pattern (an empty search text) matches every word.
        if (cut.empty() || MatchW(stored, cut, false, u'?', u'*', 0)) return id;
      }
    }
    std::copy(key.begin(), key.end(), probe.begin());
    r = index->Naechster_Index(key.data());
    if (r == 0 && !relation->IndexLess(probe.data(), key.data(), unique, vector))
      BmxEngineError(err::DamagedIndex, DictionaryName);
  }
  if (r < 0) BmxEngineError(int16_t(-r), DictionaryName);
  return 0;
}

std::vector<int32_t> TBmxFulltextIndex::FindWords(std::u16string_view pattern) {
  std::vector<int32_t> ids;
  TBmxRelation* relation = DictionaryRelation();
  if (!relation || WordIndexNo == NoIndexNo || !relation->CheckIndexOpen(WordIndexNo, true)) return ids;
  std::u16string cut(pattern);
  if (WordColumnLength > 0 && int32_t(cut.size()) > WordColumnLength) cut.resize(std::size_t(WordColumnLength));
  const std::size_t wild = cut.find_first_of(u"*?");
  const std::u16string prefix = wild == std::u16string::npos ? cut : cut.substr(0, wild);
  TBmxIndexFile* index = relation->GetIndexFile(WordIndexNo);
  const TLongIndexVector& vector = index->GetIV();
  const int32_t size = index->GetStoredKeySize();
  std::vector<uint8_t> key(std::size_t(size), 0), upper(std::size_t(size), 0), probe(std::size_t(size), 0);
  WordKey(prefix, 1, key.data());
  // A word without wildcards matches only itself, ignoring case, as the
  // word index's keys do: the range ends behind that word's keys instead
  // of behind every word it begins. (An empty pattern matches every word.)
  const bool exact = !cut.empty() && wild == std::u16string::npos;
  WordKey(exact ? cut : prefix + TBmxServices::MaximumStringU(10), std::numeric_limits<int32_t>::max(), upper.data());
  // The keys first, the rows after: no table is read while the walk holds
  // the index's pages.
  std::vector<uint8_t> keys;
  bool unique = true;
  const int16_t r = index->WalkKeys(key.data(), false, [&](const uint8_t* k) {
    if (relation->IndexLess(upper.data(), k, unique, vector)) return false;
    keys.insert(keys.end(), k, k + size);
    return true;
  });
  if (r < 0) BmxEngineError(int16_t(-r), DictionaryName);
  for (std::size_t at = 0; at < keys.size(); at += std::size_t(size)) {
    const uint8_t* found = keys.data() + at;
    const int32_t recordNo = GetInt32(found);
    std::u16string stored;
    int32_t id = 0;
    // A row whose word does not give the key it is filed under (a damaged
    // dictionary) is passed over, as FindWord does.
    if (!ReadWordRow(recordNo, stored, id)) continue;
    WordKey(stored, recordNo, probe.data());
    if (!relation->IsSameIndexKey(probe.data(), found, vector) || GetInt32(probe.data()) != recordNo) continue;
    if (id >= 1 && (cut.empty() || MatchW(stored, cut, false, u'?', u'*', 0))) ids.push_back(id);
  }
  return ids;
}

// --- Scans ------------------------------------------------------------------------------------------

void TBmxFulltextIndex::IndexStringW(std::u16string_view text, int32_t recordNo, bool remove) {
  const int16_t change = remove ? -1 : 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && IsFulltextSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < n && !IsFulltextSeparator(text[i])) ++i;
    if (i == start) break;
    const std::u16string_view word = text.substr(start, i - start);
    if (WideWords) {
      Buffer.ChangeWordFrequencyW(word, recordNo, change);
    } else {
      Buffer.ChangeWordFrequencyL(platform::WideToAnsi(word), recordNo, change);
    }
  }
}

void TBmxFulltextIndex::IndexStringL(std::string_view text, int32_t recordNo, bool remove) {
  if (WideWords) {
    IndexStringW(platform::AnsiToWide(text), recordNo, remove);
    return;
  }
  const int16_t change = remove ? -1 : 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && kSeparators[static_cast<unsigned char>(text[i])]) ++i;
    const std::size_t start = i;
    while (i < n && !kSeparators[static_cast<unsigned char>(text[i])]) ++i;
    if (i == start) break;
    Buffer.ChangeWordFrequencyL(text.substr(start, i - start), recordNo, change);
  }
}

void TBmxFulltextIndex::InsertStrings(const TBmxFulltextTexts& texts, int32_t recordNo) {
  for (const TBmxBlobData& t : texts) {
    if (t.ColumnNo <= 0 || !IncludesColumn(t.ColumnNo)) continue;
    if (!t.Content.empty()) IndexStringL(t.Content, recordNo, false);
    if (!t.WideContent.empty()) IndexStringW(t.WideContent, recordNo, false);
  }
}

void TBmxFulltextIndex::RemoveStrings(const TBmxFulltextTexts& texts, int32_t recordNo) {
  for (const TBmxBlobData& t : texts) {
    if (t.ColumnNo <= 0 || !IncludesColumn(t.ColumnNo)) continue;
    if (!t.Content.empty()) IndexStringL(t.Content, recordNo, true);
    if (!t.WideContent.empty()) IndexStringW(t.WideContent, recordNo, true);
  }
}

int32_t TBmxFulltextIndex::KeywordId(const TKeywordNode& node) {
  const std::u16string word = WideWords ? node.WordW : platform::AnsiToWide(node.WordL);
  if (!LocateWord(word)) {
    if (!AddUnknownWords) return 0;
    int16_t r = Dictionary->Append();
    if (r >= 0)
      r = WideWords ? Dictionary->SetAsStringW(1, word, false) : Dictionary->SetAsStringA(1, node.WordL, false);
    if (r >= 0) r = Dictionary->Post();
    if (r < 0) {
      Dictionary->Cancel();
      BmxEngineError(int16_t(-r), DictionaryName);
    }
  }
  int32_t wordId = 0;
  if (Dictionary->GetRecordId(wordId) < 0 || wordId < 1) BmxEngineError(err::NotADLTable, DictionaryName);
  return wordId;
}

void TBmxFulltextIndex::FillEmptyTree() {
  // Every entry of the scan, as (word id, record number) in the order of
  // the tree, then inserted in that order: each lands at the end of the
  // last leaf, where the insert finds it without a search from the root.
  // The word ids by node first; then the items, counted by word and put
  // straight into their place as keys (a stable counting sort: within a
  // word the scan's order, which is the record order of a build). Only the
  // keys themselves are written: a build's million entries through a
  // sorting array or two touched three times the memory, most of it for
  // the first time.
  std::vector<int32_t> ids(std::size_t(std::max(Buffer.GetNodeCount(), 0)), 0);
  Buffer.VisitInOrder([&](const TKeywordNode& node) {
    // Every word of the scan gets its dictionary row, as with upkeep.
    const int32_t wordId = KeywordId(node);
    if (node.Ordinal >= 0 && std::size_t(node.Ordinal) < ids.size()) ids[std::size_t(node.Ordinal)] = wordId;
    return true;
  });
  // Each node's place among the words: the rank of its word id among the
  // scan's ids (from 1; 0 for a node without entries). Ids need not be
  // dense: a dictionary that lost rows, or shared, has gaps.
  std::vector<int32_t> known(ids);
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::vector<int32_t> places(ids.size(), 0);
  for (std::size_t n = 0; n < ids.size(); ++n)
    if (ids[n] >= 1) places[n] = int32_t(std::lower_bound(known.begin(), known.end(), ids[n]) - known.begin()) + 1;
  const std::size_t buckets = known.size() + 1;
  const std::size_t items = Buffer.GetReferenceCount();
  const auto placeOf = [&](const TKeywordBuffer::TReference& item) {
    if (item.Change == 0 || item.Owner < 0 || std::size_t(item.Owner) >= ids.size()) return 0;
    return places[std::size_t(item.Owner)];
  };
  // starts[p + 1]: the items of place p, then their first slot.
  std::vector<std::size_t> starts(buckets + 1, 0);
  for (std::size_t i = 0; i < items; ++i)
    if (const int32_t place = placeOf(Buffer.GetReference(int32_t(i)))) ++starts[std::size_t(place) + 1];
  for (std::size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
  const std::size_t placed = starts.back();
  std::unique_ptr<uint8_t[]> keys =
      std::make_unique_for_overwrite<uint8_t[]>(std::max<std::size_t>(placed, 1) * EntrySize);
  for (std::size_t i = 0; i < items; ++i) {
    const TKeywordBuffer::TReference& item = Buffer.GetReference(int32_t(i));
    if (const int32_t place = placeOf(item))
      EncodeEntry({item.RecordNo, ids[std::size_t(item.Owner)], item.Change},
                  keys.get() + starts[std::size_t(place)]++ * EntrySize);
  }
  // starts[p] is now the end of place p. Records fed out of order (an
  // upkeep scan of an empty tree) have their word's keys sorted.
  std::size_t begin = 0;
  for (std::size_t p = 0; p + 1 < starts.size(); ++p) {
    const std::size_t end = starts[p];
    bool ordered = true;
    for (std::size_t at = begin + 1; ordered && at < end; ++at)
      ordered = GetInt32(keys.get() + (at - 1) * EntrySize) <= GetInt32(keys.get() + at * EntrySize);
    if (!ordered) {
      std::vector<TBmxFulltextEntry> entries;
      for (std::size_t at = begin; at < end; ++at) entries.push_back(DecodeEntry(keys.get() + at * EntrySize));
      std::stable_sort(entries.begin(), entries.end(),
                       [](const TBmxFulltextEntry& a, const TBmxFulltextEntry& b) { return a.RecordNo < b.RecordNo; });
      for (std::size_t at = begin; at < end; ++at) EncodeEntry(entries[at - begin], keys.get() + at * EntrySize);
    }
    begin = end;
  }
  // One entry per word and record: two words of the scan that the
  // dictionary holds as one add up. Written over the keys in place (never
  // ahead of the one read).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < placed;) {
    const TBmxFulltextEntry first = DecodeEntry(keys.get() + i * EntrySize);
    int32_t count = 0;
    for (; i < placed; ++i) {
      const TBmxFulltextEntry next = DecodeEntry(keys.get() + i * EntrySize);
      if (next.WordId != first.WordId || next.RecordNo != first.RecordNo) break;
      count += next.Count;
    }
    if (count <= 0) continue;
    EncodeEntry({first.RecordNo, first.WordId, Saturate16(count)}, keys.get() + kept++ * EntrySize);
  }
  // The entries are in the tree's order: its pages are made once each, from
  // the leaves up. Pages reach the file only by the table's journaled flush,
  // as the inserts' pages did.
  const int16_t r = Tree->LoadSorted(keys.get(), int64_t(kept));
  CheckTree(r);
  if (r != 0) BmxEngineError(err::DamagedIndex, FileName);
}

void TBmxFulltextIndex::ApplyKeyword(const TKeywordNode& node, std::vector<TAppliedEntry>& applied) {
  const int32_t wordId = KeywordId(node);
  if (wordId < 1) return;
  uint8_t key[EntrySize], found[EntrySize];
  for (int32_t i = node.FirstReference; i >= 0; i = Buffer.GetReference(i).Next) {
    const TKeywordBuffer::TReference& item = Buffer.GetReference(i);
    if (item.Change == 0) continue;
    EncodeEntry({item.RecordNo, wordId, 0}, key);
    int32_t old = 0;
    const int16_t r = Tree->FindKey(key, found);
    CheckTree(r);
    if (r == 0) {
      const TBmxFulltextEntry entry = DecodeEntry(found);
      if (entry.RecordNo == item.RecordNo && entry.WordId == wordId) {
        old = entry.Count;
        CheckTree(Tree->DeleteKey(found));
        applied.push_back({item.RecordNo, wordId, entry.Count, 0});
      }
    }
    const int32_t count = old + item.Change;
    if (count > 0) {
      EncodeEntry({item.RecordNo, wordId, Saturate16(count)}, key);
      CheckTree(Tree->InsertKey(key));
      if (old > 0) {
        applied.back().After = Saturate16(count);
      } else {
        applied.push_back({item.RecordNo, wordId, 0, Saturate16(count)});
      }
    }
  }
}

void TBmxFulltextIndex::TakeBackEntries(const std::vector<TAppliedEntry>& applied) noexcept {
  uint8_t key[EntrySize];
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    try {
      if (it->After > 0) {
        EncodeEntry({it->RecordNo, it->WordId, it->After}, key);
        Tree->DeleteKey(key);
      }
      if (it->Before > 0) {
        EncodeEntry({it->RecordNo, it->WordId, it->Before}, key);
        Tree->InsertKey(key);
      }
    } catch (...) {
    }
  }
}

void TBmxFulltextIndex::ApplyScan() {
  TBmxRelation* dictionary = DictionaryRelation();
  if (!dictionary || !IsOpen) return;
  if (dictionary->WaitWrite() < 0) return;
  // Whole or not at all: the entries of a failing apply are put back, so
  // that the table can take its record change back without the index
  // keeping half of it. Words it added to the dictionary stay; a word
  // that no entry names does no harm.
  std::vector<TAppliedEntry> applied;
  // A scan into an empty tree (a build) fills it in key order; put back,
  // it is empty again.
  uint8_t first[EntrySize];
  const bool empty = Tree->GetHeight() == 0 || Tree->FirstKey(first) == 1;
  try {
    const int32_t words = dictionary->GetRecordCount();
    if (empty) {
      FillEmptyTree();
    } else {
      Buffer.VisitInOrder([&](const TKeywordNode& node) {
        ApplyKeyword(node, applied);
        return true;
      });
    }
    // New words reach the dictionary's files before the entries that name
    // them reach the index file with the indexed table's next flush.
    if (dictionary->GetRecordCount() != words && dictionary->Flush(false) < 0)
      BmxEngineError(err::WriteError, DictionaryName);
  } catch (...) {
    if (empty) {
      Tree->Clear();
    } else {
      TakeBackEntries(applied);
    }
    Buffer.Reset();
    dictionary->EndWrite();
    throw;
  }
  Buffer.Reset();
  dictionary->EndWrite();
}

// --- Searching --------------------------------------------------------------------------------------

void TBmxFulltextIndex::Search(std::u16string_view text, TBmxFulltextResult* result) {
  if (!result) return;
  TBmxFullTextSearchConditionParser parser;
  parser.SetSearchConditionText(text);
  std::unique_ptr<TBmxFullTextSearchCondition> condition = parser.ParseSearchCondition();
  condition->Prepare(this);
  condition->Evaluate(*result);
  condition->Unprepare();
}

void TBmxFulltextIndex::Search(std::u16string_view text, TBmxBookmarkList& list, std::vector<int16_t>* ranks,
                               int32_t recordCount) {
  TBmxFullTextSearchConditionParser parser;
  parser.SetSearchConditionText(text);
  std::unique_ptr<TBmxFullTextSearchCondition> condition = parser.ParseSearchCondition();
  condition->Prepare(this);
  condition->Reset(recordCount);
  std::vector<bool> seen;
  while (condition->FindNext()) {
    const int32_t r = condition->GetRecordNo();
    if (r < 1) continue;
    if (std::size_t(r) >= seen.size()) seen.resize(std::size_t(r) + 1, false);
    if (seen[std::size_t(r)]) continue;
    seen[std::size_t(r)] = true;
    list.Append(r);
    if (ranks) ranks->push_back(condition->GetRank());
  }
  condition->Unprepare();
}

// --- Registration -----------------------------------------------------------------------------------

void RegisterBmxFulltext() {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  // Whatever is installed already (a test's own index objects) stays.
  if (GetBmxFulltextServices().CreateIndex) return;
  TBmxFulltextServices services;
  services.CreateIndex = [](std::string_view name, std::unique_ptr<TBmxClientStorage> storage) {
    return std::unique_ptr<IBmxFulltextIndex>(std::make_unique<TBmxFulltextIndex>(name, std::move(storage)));
  };
  services.MarkRecordsBit = [](int16_t session, uint16_t wordSlot, std::u16string_view text, TBmxBitArray& bits,
                               int16_t weightFilter, const std::vector<int16_t>& handles,
                               std::string_view extraWordCharacters) {
    return MarkRecordsBit(session, wordSlot, text, bits, weightFilter, handles, u"",
                          platform::AnsiToWide(extraWordCharacters));
  };
  services.ApplyBits = [](TBmxFulltextResult& result, const TBmxBitArray& bits, int16_t kind) {
    if (kind == 6)
      result.IntersectWithBitArray(bits);
    else if (kind == 1)
      result.CopyFromBitArray(bits);
  };
  // The language's ScanRecs and ScanRec: C is the weight column, Mode the
  // option flags, B the memory limit and D the excluded field list.
  services.ScanRecs = [](const TBmxClassicScan& scan) {
    return ScanRecsNew(scan.Session, scan.Slot, scan.Fields, scan.RelTable, scan.IndexTable,
                       platform::AnsiToWide(scan.ExtraWordCharacters), scan.C, scan.MaxFrequency, scan.StopWords,
                       uint16_t(scan.Mode), scan.B, scan.D, {});
  };
  services.ScanRec = [](const TBmxClassicScan& scan) {
    if (!scan.Accessor || !scan.IndexAccessor) return int32_t(BmxFtNothingBuilt);
    return ScanRecNew(*scan.Accessor, *scan.IndexAccessor, scan.Fields, uint16_t(scan.Mode), scan.StopWords,
                      scan.MaxFrequency, scan.C, platform::AnsiToWide(scan.ExtraWordCharacters), scan.RelTable,
                      scan.IndexTable);
  };
  SetBmxFulltextServices(std::move(services));
}

}  // namespace brenmox
