// The engine table's B-tree indexes (the objects, creating, deleting and
// renaming them) and its full-text indexes (creating, opening, filling,
// searching and deleting them through the full-text interface).

#include <algorithm>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {
// A function-local static is built on first use, so services can be installed during another
// file's static initialization without depending on link order. Entries may be unset: code here
// tests CreateIndex, MarkRecordsBit and ApplyBits before calling them.
TBmxFulltextServices& FulltextServices() {
  static TBmxFulltextServices services;
  return services;
}
}  // namespace

void SetBmxFulltextServices(TBmxFulltextServices services) { FulltextServices() = std::move(services); }
const TBmxFulltextServices& GetBmxFulltextServices() { return FulltextServices(); }

namespace bmxtable {

namespace {
constexpr int32_t kFulltextPageSize = 4096;
// Word count above which a refresh writes out what it has gathered, so a large table is indexed in
// batches and not held in memory whole.
constexpr int32_t kFulltextApplyWords = 100000;
constexpr int32_t kFulltextProgressStep = 1000;
// Used for both ways of opening a dictionary table, in NewFullTextIndex and CheckDictionaryOpen,
// so the two ask for the same rights.
constexpr uint16_t kDictionaryRights = 0xF8FF;

// Strips spaces only; tabs and other white space stay. A string of nothing but spaces comes back
// empty, which the column list parser relies on to skip blank entries.
std::string Trimmed(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}
}  // namespace

// --- Index objects --------------------------------------------------------------------------------

std::unique_ptr<TBmxIndexFile> TBmxTable::MakeIndexFile(std::string_view indexName) {
  // The kind follows from the name alone and is settled first, because it picks the file system
  // the storage is made on.
  const TBmxIndexKind kind = GetIndexKind(indexName);
  auto index = std::make_unique<TBmxIndexFile>(NewStorage(GetIndexFileSystem(kind)));
  index->SetVersion(GetFileVersion());
  index->SetIndexName(indexName);
  index->SetKind(kind);
  index->SetIndexFileName(CalcIndexFileName(indexName));
  index->SetEncryption(GetEncryption());
  // A temporary index stays writable even when the table is read-only.
  index->SetReadOnly(GetReadOnly() && kind != tikTemporary);
  index->SetExclusive(GetExclusive());
  AttachIndexFile(*index);
  return index;
}

// Gives null both for a number out of range and for an empty slot. The table keeps ownership, so
// the pointer dies with a later NewInd or RemoveInd on that slot.
TBmxIndexFile* TBmxTable::GetIndexFile(uint8_t indexNo) {
  return indexNo <= MaxIndexNo ? Indexes[indexNo].get() : nullptr;
}

// Whatever object held the slot is destroyed. LastIndexNo is left alone here, so the caller has to
// keep it in step.
void TBmxTable::NewInd(uint8_t indexNo, std::string_view indexName) {
  if (indexNo > MaxIndexNo) return;
  Indexes[indexNo] = MakeIndexFile(indexName);
}

void TBmxTable::RemoveInd(uint8_t indexNo) {
  if (indexNo > MaxIndexNo) return;
  Indexes[indexNo].reset();
  // Closes the gap so index numbers stay contiguous: with indexes 0 to 4 and number 2 removed, 3
  // becomes 2 and 4 becomes 3. Any index number kept elsewhere above the removed one is stale
  // afterwards.
  for (int32_t n = indexNo; n < MaxIndexNo; ++n) Indexes[std::size_t(n)] = std::move(Indexes[std::size_t(n) + 1]);
  Indexes[MaxIndexNo].reset();
  // The system index numbers follow the objects that moved down.
  auto follow = [indexNo](uint8_t& number) {
    // The "none" marker is tested first, since the comparison below could otherwise count it down
    // into a real index number.
    if (number == NoIndexNo) return;
    if (number == indexNo) {
      number = NoIndexNo;
    } else if (number > indexNo) {
      --number;
    }
  };
  follow(PrimaryIndexNo);
  follow(RecordIdIndexNo);
  follow(LinkIndexNo);
  if (LastIndexNo >= 0) --LastIndexNo;
}

void TBmxTable::IndexAdded() {
  if (GetReadOnly()) return;
  WriteIndNames();
  if (LockFile) {
    try {
      // The count runs from the first index number to the last, both included: first 0 and last 3
      // give 4. An engine error while writing it is swallowed, so the index just added still
      // stands.
      LockFile->WriteIndexCount(LastIndexNo - GetFirstIndexNo() + 1);
    } catch (const EBmxEngine&) {
    }
  }
}

// Listeners receive the number the index had before it was deleted, and they are told even when
// the table is read-only and no names are written.
void TBmxTable::NotifyIndexDeleted(uint8_t indexNo) {
  if (!GetReadOnly()) WriteIndNames();
  for (IRelationListener* listener : Listeners) listener->IndexDeleted(indexNo);
}

int16_t TBmxTable::CreateIndex(std::string_view name, std::string_view definition, bool unique, int32_t capacity,
                               const TBmxProgressFunc& progress) {
  const int16_t level = GetFileVersion();
  std::string fileName(name);
  // Levels below 2 keep only eight characters of the base name, with the extension left whole:
  // "CustomerName.ind" becomes "Customer.ind".
  if (level < 2) {
    const std::string extension = platform::ExtractFileExt(fileName);
    fileName = platform::ChangeFileExt(fileName, "").substr(0, 8) + extension;
  }
  // Up to level 3 an index name without an extension gets the default one. Later levels keep the
  // name as given.
  if (level <= 3 && platform::ExtractFileExt(fileName).empty()) fileName += IndExt;
  // Only names that classify as user indexes pass, so system and temporary names cannot be taken.
  // Separators, colons and ".." are refused to keep the name from leading out of the table's
  // directory.
  if (GetIndexKind(fileName) != tikUser || fileName.find_first_of("\\/:") != std::string::npos ||
      fileName.find("..") != std::string::npos)
    return FailWith(err::BadIndexName, name);
  if (const int16_t r = CheckIndexListName(name, fileName); r < 0) return r;
  if (const int16_t r = CheckFileNames(GetName(), {fileName}); r < 0) return r;
  return AddIndex(fileName, definition, unique, capacity, progress);
}

int16_t TBmxTable::DelInd(uint8_t indexNo) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return FailWith(err::IndexNotFound, "#" + std::to_string(indexNo));
  const int16_t allowed = CanDeleteIndex(indexNo);
  if (allowed != 0) {
    // CanDeleteIndex answers with a negated error number, while Error wants the positive one,
    // hence the sign change. The caller still gets the negative value.
    Error(int16_t(-allowed), index->GetIndexName());
    return allowed;
  }
  const int16_t locked = BeginExclusive();
  if (locked < 0) return locked;
  // The index pointer must not be used from here on, as the deletion may destroy the object. Names
  // and listeners are brought up to date while the exclusive hold still lasts.
  DeleteIndex(indexNo);
  NotifyIndexDeleted(indexNo);
  EndExclusive();
  return 0;
}

int16_t TBmxTable::RenameIndex(uint8_t indexNo, std::string_view newName) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return FailWith(err::IndexNotFound, "#" + std::to_string(indexNo));
  if (const int16_t r = CheckIndexListName(newName, newName); r < 0) return r;
  if (const int16_t r = CheckFileNames(GetName(), {std::string(newName)}); r < 0) return r;
  const int16_t locked = BeginExclusive();
  if (locked < 0) return locked;
  // Pending pages must reach the file and its handle must be released before the file can be
  // renamed.
  index->Flush();
  index->Schliesse_Index();
  const std::string file = CalcIndexFileName(newName);
  TMrvFileSystem* fs = GetIndexFileSystem(index->GetKind());
  int16_t result = 0;
  // The object and the stored name list change only after the file has its new name, so a refused
  // rename leaves both still describing the old file.
  if (fs && fs->RenameFile(index->GetIndexFileName(), file)) {
    index->SetIndexName(newName);
    index->SetIndexFileName(file);
    WriteIndNames();
  } else {
    result = FailWith(err::WriteFile, index->GetIndexFileName());
  }
  EndExclusive();
  return result;
}

int16_t TBmxTable::DecodeAccessName(std::string_view accessName) {
  // The two built-in access orders get negative numbers, apart from real index numbers. They are
  // tested first and without regard to case, so they win over an index of the same name.
  if (StrCmpIAnsi(accessName, "Markierung") == 0) return -2;
  if (StrCmpIAnsi(accessName, "Nummer") == 0) return -1;
  return GetIndexNo(accessName);
}

// --- Full-text indexes ---------------------------------------------------------------------------------

std::string TBmxTable::FulltextFileName(std::string_view indexName) {
  // Joins table and index name with "!", so table "t" and index "words" give the base name
  // "t!words" beside the table's own file. Indexes of different tables can thus share a directory.
  return MakeFileName2(platform::ExtractFileDir(FileName), GetName() + "!" + std::string(indexName), FtiExt);
}

// Full-text numbers start at 1, unlike the B-tree slots, which leaves 0 free to mean "not found".
// A valid number can still give null, since a removed index may leave an empty slot.
IBmxFulltextIndex* TBmxTable::GetFullTextIndex(int16_t number) const {
  if (number < 1 || number > int16_t(FulltextIndexes.size())) return nullptr;
  return FulltextIndexes[std::size_t(number) - 1].get();
}

int16_t TBmxTable::GetFullTextIndexNo(std::string_view indexName) {
  for (std::size_t i = 0; i < FulltextIndexes.size(); ++i)
    if (FulltextIndexes[i] && StrCmpIAnsi(FulltextIndexes[i]->GetName(), indexName) == 0) return int16_t(i + 1);
  return 0;
}

// Builds and registers the object only; its file is neither created nor opened here. Returns the
// new number, from 1 up, or a negative error.
int16_t TBmxTable::AddFullTextIndex(std::string_view name) {
  const TBmxFulltextServices& services = GetBmxFulltextServices();
  if (!services.CreateIndex) return FailWith(err::IndexNotFound, name);
  TMrvFileSystem* fs = Services->GetDataFileSystem() ? Services->GetDataFileSystem() : DataFileSystem();
  std::unique_ptr<IBmxFulltextIndex> index = services.CreateIndex(name, NewStorage(fs));
  if (!index) return FailWith(err::IndexNotFound, name);
  index->SetFileName(FulltextFileName(name));
  index->SetVersion(GetFileVersion());
  index->SetReadOnly(GetReadOnly());
  index->SetExclusive(GetExclusive());
  // The first empty slot is reused before the list grows, so no existing index changes its number.
  for (std::size_t i = 0; i < FulltextIndexes.size(); ++i) {
    if (!FulltextIndexes[i]) {
      FulltextIndexes[i] = std::move(index);
      return int16_t(i + 1);
    }
  }
  FulltextIndexes.push_back(std::move(index));
  return int16_t(FulltextIndexes.size());
}

// Empties the slot without moving the others, then trims empty slots at the end. With 1, 2 and 3
// present, removing 2 leaves 3 at its number; removing 3 next shrinks the list to one. An unknown
// number counts as success.
int16_t TBmxTable::RemoveFullTextEntry(int16_t number) {
  if (number < 1 || number > int16_t(FulltextIndexes.size())) return 0;
  FulltextIndexes[std::size_t(number) - 1].reset();
  while (!FulltextIndexes.empty() && !FulltextIndexes.back()) FulltextIndexes.pop_back();
  return 0;
}

int16_t TBmxTable::TranslateFullTextDefinition(int16_t number) {
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  if (!index) return FailWith(err::IndexNotFound, "");
  std::vector<uint16_t> columns;
  const std::string& list = index->GetColumnList();
  std::size_t start = 0;
  // For "Name, Town" the first piece ends at the comma at 4, the second at the list's size of 10,
  // and start becomes 11, which ends the loop. A trailing comma yields one empty piece, skipped
  // below.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = Trimmed(std::string_view(list).substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    // An unknown field stops the translation before SetColumns, so the index keeps its former
    // columns.
    const int32_t column = FindFieldNo(name);
    if (column <= 0) return FailWith(err::NotADataField, name);
    columns.push_back(uint16_t(column));
  }
  index->SetColumns(columns);
  return 0;
}

int16_t TBmxTable::NewFullTextIndex(std::string_view name, std::string_view columns, std::string_view dictionary,
                                    const TBmxProgressFunc& progress) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return FailWith(err::BadIndexName, name);
  if (const int16_t r = CheckIndexListName(name, std::string(name) + std::string(FtiExt)); r < 0) return r;
  if (const int16_t r = CheckFileNames(GetName(), {std::string(name)}); r < 0) return r;
  const std::string file = FulltextFileName(name);
  TMrvFileSystem* fs = Services->GetDataFileSystem() ? Services->GetDataFileSystem() : DataFileSystem();
  // A file already on disk is refused even when the table does not list it, so nothing gets
  // overwritten.
  if (fs && fs->FileExists(file)) return FailWith(err::IndexFileExists, file);
  // B-tree and full-text indexes share one set of names.
  if (GetIndexNo(name) >= 0 || GetFullTextIndexNo(name) > 0) return FailWith(err::IndexAlreadyOpen, name);
  // The dictionary table must be open or openable before the lock is taken and the file made, so a
  // missing one fails with nothing to undo.
  int16_t slot = Services->FindRltnIdx(dictionary);
  if (slot <= 0 && Session) slot = Session->TryOpenTable(platform::AnsiToWide(dictionary), kDictionaryRights);
  if (slot <= 0) return FailWith(err::TableNotFound, dictionary);
  const int16_t locked = BeginWrite(true);
  if (locked < 0) return locked;
  // From here result holds either a positive index number or a negative error; the number is saved
  // at once because the later steps reuse the variable.
  int16_t result = AddFullTextIndex(name);
  if (result > 0) {
    const int16_t number = result;
    IBmxFulltextIndex* index = GetFullTextIndex(number);
    index->SetPageSize(kFulltextPageSize);
    index->SetColumnList(columns);
    index->SetDictionaryTableName(dictionary);
    result = TranslateFullTextDefinition(number);
    if (result >= 0) {
      try {
        index->SetFileName(file);
        index->NewFile();
        result = CheckDictionaryOpen(number);
        // The refresh takes the write lock again while this method holds it, so the two holds must
        // nest.
        if (result >= 0) result = RefreshFullTextIndex(number, progress);
      } catch (const EBmxEngine& e) {
        result = EngineFailure(e);
      }
      // Undo in order: close the file, delete it, then drop the entry further down. A failed
      // column translation comes before the file exists and needs only the last step.
      if (result < 0) {
        index->Close();
        if (fs && fs->FileExists(file)) fs->DeleteFile(file);
      } else {
        IndexAdded();
        result = number;
      }
    }
    if (result < 0) RemoveFullTextEntry(number);
  }
  EndWrite();
  return result;
}

int16_t TBmxTable::CreateFullTextIndex(std::string_view name, std::string_view columns, std::string_view dictionary,
                                       const TBmxProgressFunc& progress) {
  const int16_t number = NewFullTextIndex(name, columns, dictionary, progress);
  // Unlike NewFullTextIndex, success is 0 and not the number, and every failure to create is
  // folded into one code. If only the final opening fails, the index stays in the table.
  if (number < 1) return -err::CannotCreate;
  return CheckFullTextIndexOpen(number) ? int16_t(0) : int16_t(-err::CannotOpen);
}

int16_t TBmxTable::OpenFullTextIndex(int16_t number) {
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  if (!index) return FailWith(err::IndexNotFound, "");
  if (index->GetIsOpen()) return 0;
  try {
    index->Open();
    std::string list;
    // The names are rebuilt from the column numbers the open index holds, so the list shows the
    // fields' current names. A number outside the table raises an engine error, and the handler
    // below closes the index again.
    for (const uint16_t column : index->GetColumns()) {
      if (column < 1 || column > GetColumnCount()) BmxEngineError(err::IndexDefinition, index->GetName());
      if (!list.empty()) list += ",";
      list += GetFieldName(column);
    }
    index->SetColumnList(list);
    const int16_t dictionary = CheckDictionaryOpen(number);
    // An index without its dictionary is not left open, because CheckFullTextIndexOpen and the
    // searches go by GetIsOpen alone.
    if (dictionary < 0) {
      index->Close();
      return dictionary;
    }
  } catch (const EBmxEngine& e) {
    if (index->GetIsOpen()) index->Close();
    return EngineFailure(e);
  }
  return 0;
}

bool TBmxTable::CheckFullTextIndexOpen(int16_t number) {
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  if (!index) return false;
  if (!index->GetIsOpen()) OpenFullTextIndex(number);
  return index->GetIsOpen();
}

int16_t TBmxTable::CheckDictionaryOpen(int16_t number) {
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  if (!index) return FailWith(err::IndexNotFound, "");
  const std::string& dictionary = index->GetDictionaryTableName();
  int16_t slot = Services->FindRltnIdx(dictionary);
  // A negative slot is the session's own error and is passed on as it is; 0 means no table was
  // found. Without a session even a slot that was found cannot be attached, so that also fails.
  if (slot <= 0 && Session) slot = Session->OpenTable(platform::AnsiToWide(dictionary), u"", kDictionaryRights, false);
  if (slot < 0) return slot;
  if (slot == 0 || !Session) return FailWith(err::TableNotFound, dictionary);
  return Session->AttachDictionaryAccessor(*index, uint16_t(slot), "Dictionary_Accessor");
}

int16_t TBmxTable::RefreshFullTextIndex(int16_t number, const TBmxProgressFunc& progress) {
  if (!CheckFullTextIndexOpen(number)) return FailWith(err::IndexNotFound, "");
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  const int16_t locked = BeginWrite(true);
  if (locked < 0) return locked;
  int16_t result = 0;
  try {
    // The dictionary keeps its words and ids: it is flushed on its own, so
    // an emptied one could reach the disk while the index file there still
    // names the old ids, and a crash in between would leave searches
    // finding other words' records. Words no entry names do no harm.
    index->Clear();
    index->StartScan();
    const int32_t count = GetRecordCount();
    if (progress) progress(0, count);
    bool eliminated = false;
    // At least one byte, so the buffer is never empty even when the record size is 0.
    std::vector<uint8_t> record(std::size_t(std::max(GetRecordSize(), 1)), 0);
    TBmxFulltextTexts texts;
    TBmxBlobDataList blobs;
    for (int32_t r = 1; r <= count; ++r) {
      const int16_t read = ReadStored(r, record);
      // An unreadable record ends the pass without applying the words gathered since the last
      // batch. Batches already applied stay, so the index then covers only part of the table.
      if (read < 0) {
        result = read;
        break;
      }
      index->StartRecord(r);
      LoadRecordStrings(record, texts);
      index->InsertStrings(texts, r);
      LoadRecordBlobs(record, true, nullptr, false, blobs);
      index->InsertStrings(blobs, r);
      if (index->GetCurrentWordCount() > kFulltextApplyWords) {
        // Frequent words are weeded out once, judged by the records read so far. If the limit is
        // first passed at record 2500, the call gets 2500, and later batches skip it.
        if (!eliminated) {
          index->EliminateFrequentWords(r);
          eliminated = true;
        }
        index->ApplyScan();
        index->Flush();
      }
      if (progress && r % kFulltextProgressStep == 0) progress(r, count);
    }
    if (result >= 0) {
      // A table too small to fill a batch has not been weeded yet, so it is done here over all
      // records. The apply that follows also writes the last, partly filled batch.
      if (!eliminated) index->EliminateFrequentWords(count);
      index->ApplyScan();
      index->Flush();
      if (progress) progress(count, count);
    }
  } catch (const EBmxEngine& e) {
    result = EngineFailure(e);
  }
  EndWrite();
  return result;
}

int16_t TBmxTable::RefreshAllFulltextIndexes() {
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  int16_t result = 0;
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n) {
    if (!GetFullTextIndex(n)) continue;
    const int16_t r = RefreshFullTextIndex(n, nullptr);
    // The first error is kept and the remaining indexes are still refreshed.
    if (r < 0 && result == 0) result = r;
  }
  EndRead();
  return result;
}

int16_t TBmxTable::DeleteFulltextIndex(int16_t number) {
  IBmxFulltextIndex* index = GetFullTextIndex(number);
  if (!index) return FailWith(err::IndexNotFound, "");
  const int16_t locked = BeginExclusive();
  if (locked < 0) return locked;
  // Closing releases the file before it is deleted. The entry goes last, because the file name is
  // read from the index object that RemoveFullTextEntry destroys.
  index->Close();
  TMrvFileSystem* fs = GetIndexFileSystem(tikUser);
  if (fs && fs->FileExists(index->GetFileName())) fs->DeleteFile(index->GetFileName());
  RemoveFullTextEntry(number);
  WriteIndNames();
  EndExclusive();
  return 0;
}

int16_t TBmxTable::SearchFullText(std::u16string_view searchText, std::string_view indexName,
                                  TBmxFulltextResult* result, int16_t kind, const TBmxProgressFunc&) {
  // From level 4 on the index itself answers and success is 0; the older path below returns the
  // number of marked records instead. An empty name means index number 1.
  if (GetFileVersion() >= 4) {
    int16_t number = 1;
    if (!indexName.empty()) {
      number = GetFullTextIndexNo(indexName);
      if (number <= 0) return FailWith(err::IndexNotFound, indexName);
    } else if (!HasFulltextIndexes()) {
      return FailWith(err::IndexNotFound, "<full-text index>");
    }
    // OpenFullTextIndex has already reported why it failed, so the code returned adds no second
    // error.
    if (!CheckFullTextIndexOpen(number)) return -err::NoNewError;
    try {
      GetFullTextIndex(number)->Search(searchText, result);
    } catch (const EBmxEngine& e) {
      return EngineFailure(e);
    }
    return 0;
  }
  // The classic scheme: the relation column's relation table and word
  // table mark the records the text hits.
  const TBmxFulltextServices& services = GetBmxFulltextServices();
  int32_t column = 0;
  // Here the name is that of a relation column, not of an index. Without one, the first relation
  // column of the table is taken.
  if (!indexName.empty()) {
    column = FindFieldNo(indexName);
  } else {
    for (int32_t c = 1; c <= GetColumnCount() && column == 0; ++c)
      if (GetDataType(c) == bctRelation) column = c;
  }
  const auto* relation = column > 0 ? dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column)) : nullptr;
  if (!relation || GetDataType(column) != bctRelation || !services.MarkRecordsBit)
    return FailWith(err::IndexNotFound, indexName.empty() ? std::string_view("<full-text index>") : indexName);
  // The session resolved the relation table when the tables opened (a
  // relation table goes by its name without ".rel").
  const int16_t relationSlot = relation->RelTableRltnIdx != 0
                                   ? int16_t(relation->RelTableRltnIdx)
                                   : Services->FindRltnIdx(CalcRelTableName(GetFieldName(column)));
  const std::vector<int16_t> handles = {TRelationList::CalcRltnHdl(Services->GetSessionNumber(), relationSlot), 0};
  // Record numbers start at 1, so the last record's bit needs one place more than the record
  // count; bit 0 belongs to no record.
  TBmxBitArray bits(GetRecordCount() + 1, false);
  const int32_t marked = services.MarkRecordsBit(Services->GetSessionNumber(), relation->LinkedRltnIdx, searchText, bits,
                                                 0, handles, "_0123456789");
  // Only kinds 1 and 6 pass the marked bits on to the result. With another kind the caller still
  // gets the count, but result stays untouched.
  if (marked >= 0 && result && services.ApplyBits && (kind == 6 || kind == 1)) services.ApplyBits(*result, bits, kind);
  // Clamped because a plain cast would wrap: 40000 hits would turn into -25536 and read as an
  // error, whereas now they give 32767. Negative error codes pass through.
  return int16_t(std::clamp<int32_t>(marked, -32768, 32767));
}

}  // namespace bmxtable
}  // namespace brenmox
