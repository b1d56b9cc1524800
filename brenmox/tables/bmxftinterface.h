#pragma once
// What the engine table uses of full-text indexes, as an interface: the
// table creates, opens, fills, searches and deletes them and feeds them the
// texts of the records it adds, changes and deletes; the full-text units
// implement it (both schemes) and register their factory here when they
// start. Without a registered factory a table has no full-text index
// objects: opening or creating one fails with error 6.
//
// An index object belongs to one engine table and is used under that
// table's locks, on its session's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxcommon.h"

namespace brenmox {

class TBmxAccessor;
class TBmxBitArray;
class TBmxClientStorage;
class TBmxFulltextResult;

// The texts of one record, one entry per column: the column number, the
// 8-bit text and the wide text (one of them used).
using TBmxFulltextTexts = TBmxBlobDataList;

// One full-text index of a table: an index file of (record, word, count)
// entries and a dictionary table of words.
class IBmxFulltextIndex {
public:
  virtual ~IBmxFulltextIndex() = default;

  // --- Definition, set by the table before NewFile or Open.
  virtual const std::string& GetName() const = 0;
  virtual void SetFileName(std::string_view fileName) = 0;
  virtual const std::string& GetFileName() const = 0;
  // The table level, the index file's version.
  virtual void SetVersion(int16_t level) = 0;
  virtual void SetPageSize(int32_t pageSize) = 0;
  // The indexed columns' names, separated by ","; the file keeps only
  // their numbers.
  virtual void SetColumnList(std::string_view columns) = 0;
  virtual const std::string& GetColumnList() const = 0;
  virtual void SetDictionaryTableName(std::string_view name) = 0;
  virtual const std::string& GetDictionaryTableName() const = 0;
  virtual void SetColumns(const std::vector<uint16_t>& columns) = 0;
  virtual const std::vector<uint16_t>& GetColumns() const = 0;
  virtual bool IncludesColumn(int32_t column) const = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual void SetExclusive(bool exclusive) = 0;
  // Takes the accessor on the dictionary table that the index finds and
  // adds words through. Raises when the dictionary has no index on its
  // word column.
  virtual void SetDictionaryAccessor(std::shared_ptr<TBmxAccessor> accessor) = 0;

  // --- The file. NewFile and Open raise EBmxEngine on failure.
  virtual void NewFile() = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool GetIsOpen() const = 0;
  // Puts what the index keeps in memory (its definition) into its pages,
  // so that the table's flush writes everything in one step.
  virtual void PrepareFlush() = 0;
  // The storages of its files, for the table's flush.
  virtual void GetStorages(std::vector<TBmxClientStorage*>& storages) = 0;
  virtual void Flush() = 0;
  virtual void UpdateDir() = 0;
  virtual void Undo() = 0;
  // Empties the index file; ClearDictionary empties the dictionary table.
  virtual void Clear() = 0;
  virtual void ClearDictionary() = 0;

  // --- A scan: StartScan, then per record StartRecord and InsertStrings or
  // RemoveStrings, then ApplyScan (or StartScan again to drop it).
  virtual void StartScan() = 0;
  virtual void StartRecord(int32_t recordNo) = 0;
  virtual void InsertStrings(const TBmxFulltextTexts& texts, int32_t recordNo) = 0;
  virtual void RemoveStrings(const TBmxFulltextTexts& texts, int32_t recordNo) = 0;
  virtual int32_t GetCurrentWordCount() const = 0;
  virtual void EliminateFrequentWords(int32_t threshold) = 0;
  virtual void ApplyScan() = 0;

  // The records the search text hits, into `result`.
  virtual void Search(std::u16string_view text, TBmxFulltextResult* result) = 0;
};

// What the full-text units give the table layer.
struct TBmxFulltextServices {
  // A closed index object of that name on the storage (owned).
  std::function<std::unique_ptr<IBmxFulltextIndex>(std::string_view name, std::unique_ptr<TBmxClientStorage> storage)>
      CreateIndex;
  // The classic scheme of levels 1 to 3: marks the records of the data
  // table that the search text hits in `bits` (bit r - 1 for record r), through
  // the word table in `wordTableSlot` and the relation tables of
  // `relationHandles` (the first entry the searched one, 0 ends the list).
  // The number of hits, or a negated engine error.
  std::function<int32_t(int16_t session, uint16_t wordTableSlot, std::u16string_view text, TBmxBitArray& bits,
                        int16_t weightFilter, const std::vector<int16_t>& relationHandles,
                        std::string_view extraWordCharacters)>
      MarkRecordsBit;
  // Puts the marked bits into a result: kind 6 intersects, kind 1 copies.
  std::function<void(TBmxFulltextResult& result, const TBmxBitArray& bits, int16_t kind)> ApplyBits;
};

// Registered once by the full-text units when they start; an empty value
// takes them back.
void SetBmxFulltextServices(TBmxFulltextServices services);
const TBmxFulltextServices& GetBmxFulltextServices();
// Registers both full-text schemes (the index objects of levels 4 and 5
// and the classic search of levels 1 to 3) unless services are installed
// already. Every local session calls it, so every database has full text.
void RegisterBmxFulltext();

}  // namespace brenmox
