#pragma once
// The full-text index of tables of levels 4 and 5, and its search.
//
// TBmxFulltextIndex keeps two stores: a dictionary table (an ordinary table
// of the database, one row per known word, the row's record id being the
// word's id) and an index file ".ift", a B-tree of 10-byte entries
// (record number, word id, count) ordered by word id, then record number
// (docs/formats/brenmox-fulltext-index.md). The engine table owns the
// index objects and drives them: it feeds the texts of records that are
// added, changed, deleted or rebuilt through a scan (StartScan,
// StartRecord with InsertStrings or RemoveStrings, ApplyScan) and runs
// searches. A scan's changes are collected in memory (TKeywordBuffer) and
// applied per word in ascending word order, so that each dictionary row is
// found once per scan and each entry touched once per word and record.
//
// Words: the runs of characters between the separators of
// IsFulltextSeparator; case is not folded when words are cut, it is ignored
// when they are compared (one dictionary row for "Bank" and "bank", two
// for "Müller" and "Muller").
//
// Searches (TBmxFullTextSearchConditionParser and the condition classes):
// a search text is a list of terms joined by AND ("," and blanks), a term
// is an OR list of words joined by "+" or "/", or a word written with "-"
// that must not occur; words may carry the wildcards "*" and "?".
//
// Crash ordering: the index file is written only by the engine table's
// journaled flush (PrepareFlush and GetStorages), never by itself; its
// Flush only puts what the object keeps in memory into its pages. The
// dictionary table is flushed by its own table when the dictionary's write
// lock of ApplyScan ends, which is before the indexed table's flush, so an
// entry on disk never names a word id that the dictionary on disk lacks.
//
// An index object belongs to one engine table and is used under that
// table's locks on its session's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/tables/bmxftinterface.h"

namespace brenmox {

class TBmxAccessor;
class TBmxBookmarkList;
class TBmxFulltextResult;
class TBmxFulltextIndex;
class TBmxRelation;

// The characters that end words (the same 8-bit codes and wide characters).
bool IsFulltextSeparator(char16_t c) noexcept;

// --- Keyword buffer ---------------------------------------------------------------------

class TKeywordNode {
public:
  std::string WordL;
  std::u16string WordW;
  // Never raised: nothing counts words yet.
  int32_t Frequency = 0;
  // Index of the node's newest reference item, -1 for none.
  int32_t FirstReference = -1;
  // The record of the newest item, and the node's number in its buffer
  // (from 0, in the order nodes were made).
  int32_t LastRecordNo = 0;
  int32_t Ordinal = -1;
  TKeywordNode* Lesser = nullptr;
  TKeywordNode* Greater = nullptr;
};

// The changes of one scan: a binary tree of words (ordered as the index
// compares words) whose nodes point into an array of reference items
// (record number, summed change, next item of the same word).
class TKeywordBuffer {
public:
  struct TReference {
    int32_t RecordNo = 0;
    int16_t Change = 0;
    int32_t Next = -1;
    // The ordinal of the node the item belongs to (-1: not known).
    int32_t Owner = -1;
  };

  TKeywordBuffer();
  ~TKeywordBuffer();
  TKeywordBuffer(const TKeywordBuffer&) = delete;
  TKeywordBuffer& operator=(const TKeywordBuffer&) = delete;

  // One occurrence of a word in a record (change +1, or -1 when removing).
  void ChangeWordFrequencyL(std::string_view word, int32_t recordNo, int16_t change);
  void ChangeWordFrequencyW(std::u16string_view word, int32_t recordNo, int16_t change);
  int32_t AddReference(int32_t recordNo, int16_t change, int32_t next, int32_t owner = -1);
  // Adds to the newest item when it is the same record's, else a new item
  // in front of `first`; the new first item.
  int32_t ChangeReference(int32_t first, int32_t recordNo, int16_t change);
  // Every node goes to the free list, references and word count are
  // emptied.
  void Reset();
  void ClearFreeList();
  void Clear();
  // A node whose frequency exceeds the threshold loses its references
  // (their changes become 0).
  void EliminateFrequentWords(int32_t threshold);
  // The nodes in ascending word order; `visit` answers false to stop.
  template <class F>
  void VisitInOrder(F&& visit) const;

  TKeywordNode* GetRoot() const { return Root; }
  const TReference& GetReference(int32_t index) const { return Item(index); }
  int32_t GetWordCount() const { return WordCount; }
  std::size_t GetReferenceCount() const { return ReferenceCount; }
  // Nodes made since the last Reset; their ordinals are below it.
  int32_t GetNodeCount() const { return NodeCount; }

private:
  TKeywordNode* CreateNode(int32_t recordNo, int16_t change);
  // One occurrence for a node: added to its newest item when that is the
  // same record's (known from the node, without reading the item).
  void Reference(TKeywordNode& node, int32_t recordNo, int16_t change);
  void AddToFreeList(TKeywordNode* node);
  // Nodes by the exact spelling they were made with: a word met again as it
  // was first written skips the tree's comparisons. Open addressing, a
  // power of two of slots, at most half of them used.
  struct TSpelling {
    std::size_t Hash = 0;
    TKeywordNode* Node = nullptr;
  };
  TKeywordNode* FindSpelling(std::size_t hash, std::string_view word) const;
  TKeywordNode* FindSpelling(std::size_t hash, std::u16string_view word) const;
  void AddSpelling(std::size_t hash, TKeywordNode* node);
  void ClearSpellings();

  std::vector<TSpelling> Spellings;
  std::size_t SpellingCount = 0;
  TKeywordNode* Root = nullptr;
  TKeywordNode* FreeList = nullptr;
  // The reference items, in blocks that never move: a build adds one item
  // per word and record, millions of them, and a growing array would copy
  // them all at each growth and touch twice the memory they take. A block's
  // items are written as they are added (nothing before); the blocks stay
  // from one scan to the next, as the array's room did.
  static constexpr unsigned kBlockShift = 14;
  static constexpr std::size_t kBlockItems = std::size_t(1) << kBlockShift;
  struct TBlockFree {
    void operator()(TReference* block) const noexcept { ::operator delete(block); }
  };
  TReference& Item(int32_t index) const {
    return Blocks[std::size_t(index) >> kBlockShift].get()[std::size_t(index) & (kBlockItems - 1)];
  }
  std::vector<std::unique_ptr<TReference, TBlockFree>> Blocks;
  std::size_t ReferenceCount = 0;
  int32_t WordCount = 0;
  int32_t NodeCount = 0;
};

template <class F>
void TKeywordBuffer::VisitInOrder(F&& visit) const {
  // An explicit stack: a tree fed words in ascending order is a list.
  std::vector<TKeywordNode*> stack;
  stack.reserve(30);
  TKeywordNode* node = Root;
  while (node || !stack.empty()) {
    while (node) {
      stack.push_back(node);
      node = node->Lesser;
    }
    node = stack.back();
    stack.pop_back();
    if (!visit(*node)) return;
    node = node->Greater;
  }
}

// --- Search conditions ----------------------------------------------------------------------

// One index file entry.
struct TBmxFulltextEntry {
  int32_t RecordNo = 0;
  int32_t WordId = 0;
  int16_t Count = 0;
};

class TBmxFullTextTerm {
public:
  virtual ~TBmxFullTextTerm() = default;
  virtual int32_t GetRecordNo() = 0;
  virtual int16_t GetRank() = 0;
  virtual void Prepare(TBmxFulltextIndex* index) = 0;
  virtual void Unprepare() = 0;
  // Whether the term holds for the record.
  virtual bool TestRecord(int32_t recordNo) = 0;
  // Iteration over the records that contain the term's words (an excluded
  // word included: the exclusion is taken into account by TestRecord and
  // Evaluate only). A record comes once per matching word.
  virtual void Reset() = 0;
  virtual bool FindNext() = 0;
  // The term's records into `result` (sized by the caller).
  virtual void Evaluate(TBmxFulltextResult& result) = 0;
  virtual bool GetExcluded() const { return false; }
};

class TBmxFullTextAtom : public TBmxFullTextTerm {
public:
  TBmxFullTextAtom(bool excluded, std::u16string_view pattern) : Excluded(excluded), Pattern(pattern) {}
  int32_t GetRecordNo() override { return Current.RecordNo; }
  int16_t GetRank() override { return 1; }
  void Prepare(TBmxFulltextIndex* index) override {
    Index = index;
    WordIdsKnown = false;
  }
  void Unprepare() override {
    Index = nullptr;
    WordIdsKnown = false;
  }
  bool TestRecord(int32_t recordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(TBmxFulltextResult& result) override;
  bool GetExcluded() const override { return Excluded; }
  // The current entry: (record 0, current word id, count 0).
  void CalcIndexInfo();
  const std::u16string& GetPattern() const { return Pattern; }

private:
  bool Excluded;
  std::u16string Pattern;
  int32_t WordId = 0;
  TBmxFulltextIndex* Index = nullptr;
  TBmxFulltextEntry Current;
  bool Started = false;
  bool Exhausted = true;
  // The ids of the words that match, found once per preparation.
  const std::vector<int32_t>& MatchingWords();
  std::vector<int32_t> WordIds;
  bool WordIdsKnown = false;
  // Entries of the current word read ahead by one walk, and the next one.
  std::vector<TBmxFulltextEntry> Ahead;
  std::size_t AheadPos = 0;
  std::size_t WordPos = 0;
};

class TBmxFullTextOrList : public TBmxFullTextTerm {
public:
  void AddWord(std::u16string_view word);
  int32_t GetRecordNo() override;
  int16_t GetRank() override;
  void Prepare(TBmxFulltextIndex* index) override;
  void Unprepare() override;
  bool TestRecord(int32_t recordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(TBmxFulltextResult& result) override;
  const std::vector<std::unique_ptr<TBmxFullTextAtom>>& GetAtoms() const { return Atoms; }

private:
  std::vector<std::unique_ptr<TBmxFullTextAtom>> Atoms;
  std::size_t CurrentAtom = 0;
};

class TBmxFullTextSearchCondition {
public:
  void AddTerm(std::unique_ptr<TBmxFullTextTerm> term);
  void Prepare(TBmxFulltextIndex* index);
  void Unprepare();
  // Iteration over the records of 1 to `recordCount` for which every term
  // holds. It is driven by the first term that is not an excluded word;
  // when every term is one, the records are walked in order.
  void Reset(int32_t recordCount);
  bool FindNext();
  int32_t GetRecordNo();
  bool TestRecord(int32_t recordNo);
  // The sum of the terms' ranks divided by their number.
  int16_t GetRank();
  void Evaluate(TBmxFulltextResult& result);
  const std::vector<std::unique_ptr<TBmxFullTextTerm>>& GetTerms() const { return Terms; }

private:
  std::vector<std::unique_ptr<TBmxFullTextTerm>> Terms;
  TBmxFullTextTerm* Driver = nullptr;
  int32_t RecordCount = 0;
  int32_t WalkRecord = 0;
};

class TBmxFullTextSearchConditionParser {
public:
  void SetSearchConditionText(std::u16string_view text);
  void ReadNextToken();
  // A new condition, never empty; any text parses.
  std::unique_ptr<TBmxFullTextSearchCondition> ParseSearchCondition();
  std::unique_ptr<TBmxFullTextTerm> ParseTerm();
  const std::u16string& GetToken() const { return Token; }

private:
  std::u16string Text;
  std::size_t Position = 1;
  std::u16string Token;
};

// --- The index ----------------------------------------------------------------------------------

class TBmxFulltextIndex : public IBmxFulltextIndex {
public:
  static constexpr int32_t EntrySize = 10;
  static constexpr int32_t DefaultPageSize = 4096;
  // User data flag: words missing from the dictionary are added.
  static constexpr uint16_t FlagAddUnknownWords = 1;

  TBmxFulltextIndex(std::string_view name, std::unique_ptr<TBmxClientStorage> storage);
  ~TBmxFulltextIndex() override;

  // --- IBmxFulltextIndex
  const std::string& GetName() const override { return Name; }
  void SetFileName(std::string_view fileName) override { FileName.assign(fileName); }
  const std::string& GetFileName() const override { return FileName; }
  void SetVersion(int16_t level) override { Tree->SetVersion(level); }
  void SetPageSize(int32_t pageSize) override { PageSize = pageSize; }
  void SetColumnList(std::string_view columns) override { ColumnList.assign(columns); }
  const std::string& GetColumnList() const override { return ColumnList; }
  void SetDictionaryTableName(std::string_view name) override { DictionaryName.assign(name); }
  const std::string& GetDictionaryTableName() const override { return DictionaryName; }
  void SetColumns(const std::vector<uint16_t>& columns) override { Columns = columns; }
  const std::vector<uint16_t>& GetColumns() const override { return Columns; }
  bool IncludesColumn(int32_t column) const override;
  void SetReadOnly(bool readOnly) override { ReadOnly = readOnly; }
  void SetExclusive(bool exclusive) override { Exclusive = exclusive; }
  // Raises EBmxEngine when the dictionary has no index on its word column
  // or no record-id column (its record ids are the word ids).
  void SetDictionaryAccessor(std::shared_ptr<TBmxAccessor> accessor) override;
  void NewFile() override;
  void Open() override;
  void Close() override;
  bool GetIsOpen() const override { return IsOpen; }
  void PrepareFlush() override { WriteUserData(); }
  void GetStorages(std::vector<TBmxClientStorage*>& storages) override;
  // The table's journaled flush writes the file; this only writes the
  // definition into its page.
  void Flush() override { WriteUserData(); }
  void UpdateDir() override { Tree->UpdateDir(); }
  void Undo() override { Tree->Undo(); }
  void Clear() override;
  void ClearDictionary() override;
  void StartScan() override { Buffer.Reset(); }
  void StartRecord(int32_t recordNo) override { CurrentRecordNo = recordNo; }
  void InsertStrings(const TBmxFulltextTexts& texts, int32_t recordNo) override;
  void RemoveStrings(const TBmxFulltextTexts& texts, int32_t recordNo) override;
  int32_t GetCurrentWordCount() const override { return Buffer.GetWordCount(); }
  void EliminateFrequentWords(int32_t threshold) override { Buffer.EliminateFrequentWords(threshold); }
  void ApplyScan() override;
  void Search(std::u16string_view text, TBmxFulltextResult* result) override;

  // The hits of the search among records 1 to `recordCount`, each once, in
  // the order they are found, appended to `list`; with `ranks`, each hit's
  // rank beside it.
  void Search(std::u16string_view text, TBmxBookmarkList& list, std::vector<int16_t>* ranks, int32_t recordCount);

  // --- Definition and words
  int16_t GetVersion() const { return Tree->GetVersion(); }
  int32_t GetInfoSize() const { return EntrySize; }
  bool GetAddUnknownWords() const { return AddUnknownWords; }
  void SetAddUnknownWords(bool add) { AddUnknownWords = add; }
  bool GetWideWords() const { return WideWords; }
  int32_t GetCurrentRecordNo() const { return CurrentRecordNo; }
  void WriteUserData();
  // Raises EBmxEngine (error 28 with the file name) for a definition that
  // does not fit the page.
  void ReadUserData();
  void IndexStringL(std::string_view text, int32_t recordNo, bool remove);
  void IndexStringW(std::u16string_view text, int32_t recordNo, bool remove);
  // Moves the dictionary accessor to the row of the word; false when
  // there is none.
  bool LocateWordL(std::string_view word);
  bool LocateWordW(std::u16string_view word);
  // The id of the next dictionary word after (word, position) that matches
  // the pattern ("*" and "?", ignoring case), 0 when none; `word` and
  // `position` are left at the row found. Start with an empty word and
  // position 0.
  int32_t FindWord(std::u16string_view pattern, std::u16string& word, int32_t& position);
  // The ids of every dictionary word that matches the pattern, in word
  // order: what FindWord answers call after call, from one walk along the
  // dictionary's word index.
  std::vector<int32_t> FindWords(std::u16string_view pattern);
  bool IndexLess(const uint8_t* a, const uint8_t* b) const;

  // --- Entries
  static void EncodeEntry(const TBmxFulltextEntry& entry, uint8_t* key);
  static TBmxFulltextEntry DecodeEntry(const uint8_t* key);
  // The first entry not below `from`: false when there is none.
  bool FindEntry(const TBmxFulltextEntry& from, TBmxFulltextEntry& found);
  // The entry after `current`: false when there is none. An entry that is
  // not greater (a damaged file) raises EBmxEngine 95 rather than let a
  // walk go round in circles.
  bool NextEntry(const TBmxFulltextEntry& current, TBmxFulltextEntry& found);
  // The entries in order from the first not below `from` (above it with
  // `after`) until `visit` answers false, in one descent of the tree.
  // `visit` reads no table. A damaged file raises EBmxEngine.
  void WalkEntries(const TBmxFulltextEntry& from, bool after,
                   const std::function<bool(const TBmxFulltextEntry& entry)>& visit);
  TBmxBTree& GetBTree() { return *Tree; }
  TKeywordBuffer& GetBuffer() { return Buffer; }
  std::shared_ptr<TBmxAccessor> GetDictionaryAccessor() const { return Dictionary; }
  int32_t GetWordColumnLength() const { return WordColumnLength; }

private:
  TBmxRelation* DictionaryRelation() const;
  // One entry changed by a scan being applied, with its counts before and
  // after (0: no entry), so that a failing apply can put it back.
  struct TAppliedEntry {
    int32_t RecordNo;
    int32_t WordId;
    int16_t Before;
    int16_t After;
  };
  void ApplyKeyword(const TKeywordNode& node, std::vector<TAppliedEntry>& applied);
  // The word's dictionary id, the word added when it is unknown and may be
  // added; 0 when it may not.
  int32_t KeywordId(const TKeywordNode& node);
  void FillEmptyTree();
  // Best effort: a tree that failed once may fail again.
  void TakeBackEntries(const std::vector<TAppliedEntry>& applied) noexcept;
  // A B-tree result of 2 raises EBmxEngine with the tree's status.
  void CheckTree(int16_t result) const;
  // The dictionary's word-index key of `word` with that record number.
  void WordKey(std::u16string_view word, int32_t recordNo, uint8_t* key);
  bool ReadWordRow(int32_t recordNo, std::u16string& word, int32_t& recordId);
  bool LocateWord(std::u16string_view word);

  std::string Name;
  std::string FileName;
  std::string ColumnList;
  std::string DictionaryName;
  std::vector<uint16_t> Columns;
  bool ReadOnly = false;
  bool Exclusive = false;
  bool IsOpen = false;
  int32_t PageSize = DefaultPageSize;
  std::unique_ptr<TBmxBTree> Tree;
  TKeywordBuffer Buffer;
  int32_t CurrentRecordNo = 0;
  bool AddUnknownWords = true;
  bool WideWords = false;
  std::shared_ptr<TBmxAccessor> Dictionary;
  uint8_t WordIndexNo = 255;
  int32_t WordColumnLength = 0;
  std::vector<uint8_t> WordRecord;
};


}  // namespace brenmox
