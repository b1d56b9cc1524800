// The engine table's maintenance: the consistency check of its indexes and
// block files into a report table, rebuilding the indexes, emptying the
// table, discarding unflushed changes and renaming the table with its
// files.

#include <algorithm>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"

namespace brenmox::bmxtable {

namespace {
// Checks and maintains an open table together with the files around it: indexes, memo and blob
// storage and fulltext indexes. Both forms of Check end in one callback per finding, which one of
// them turns into rows of a report table. The methods that rebuild indexes share a pattern: try to
// open the index, fall back on its definition when that fails, drop the file and create it again.
// Checking runs under the table's read lock and emptying under its write lock, and each lock that
// was obtained has to be given back before the method returns.
constexpr uint8_t kWarning = 1;
constexpr uint8_t kSevere = 2;
}  // namespace

// --- Report rows -----------------------------------------------------------------------------------

int16_t TBmxTable::AddReportRow(std::string_view tableName, uint8_t objectType, std::vector<uint8_t>& row,
                                TBmxRelation* report, std::string_view text, uint8_t severity,
                                std::string_view objectName) {
  // Without a report table, or with one of fewer than five columns, the finding is dropped and 0
  // returned, which is not an error code.
  if (!report || report->GetColumnCount() < 5) return 0;
  // The caller passes the same buffer for every finding, so it is zeroed here; otherwise bytes of
  // a longer text from the previous row could stay behind a shorter one.
  row.assign(std::size_t(std::max(report->GetRecordSize(), 1)), 0);
  const int16_t level = report->GetFileVersion();
  // Position, size and nullability are asked of the report table for each column, so the row
  // follows that table's own layout; only the order of the five columns is fixed here.
  auto put = [&](int32_t column, auto write) {
    write(uint32_t(report->GetFieldPos(column)), uint32_t(report->GetFieldSize(column)), report->GetNullable(column));
  };
  put(1, [&](uint32_t pos, uint32_t size, bool nullable) { WriteAnsiString(row, pos, size, nullable, level, tableName, false); });
  put(2, [&](uint32_t pos, uint32_t size, bool nullable) { WriteUInt8(row, pos, size, nullable, level, objectType, false); });
  put(3, [&](uint32_t pos, uint32_t size, bool nullable) { WriteAnsiString(row, pos, size, nullable, level, objectName, false); });
  put(4, [&](uint32_t pos, uint32_t size, bool nullable) { WriteUInt8(row, pos, size, nullable, level, severity, false); });
  put(5, [&](uint32_t pos, uint32_t size, bool nullable) { WriteAnsiString(row, pos, size, nullable, level, text, false); });
  return report->AppendRecord(row, nullptr);
}

// --- Check ---------------------------------------------------------------------------------------------

int16_t TBmxTable::Check(TBmxRelation* report) {
  std::vector<uint8_t> row;
  const std::string table = GetName();
  // The callback gets severity before text, while AddReportRow takes text before severity; the
  // swap in this call is intended. The row buffer is shared by all findings of one check.
  return Check([&](uint8_t objectType, std::string_view objectName, uint8_t severity, std::string_view text) {
    AddReportRow(table, objectType, row, report, text, severity, objectName);
  });
}

int16_t TBmxTable::Check(const TBmxCheckFindingFunc& onFinding) {
  // The size test and the record comparisons below look at DataFile, so the flush comes first.
  Flush(false);
  // A refused lock is returned at once, without EndRead, since there is nothing to release.
  const int16_t locked = BeginRead(true);
  if (locked < 0) return locked;
  // The storage check takes and releases a read lock of its own, nested in the one held here.
  if (DataFile->GetHasMemos()) CheckBlockedBinaryFile(onFinding, bctMemo, MemoFile.get());
  if (DataFile->GetHasBlobs()) CheckBlockedBinaryFile(onFinding, bctBlob, BlobFile.get());
  const int32_t records = GetRecordCount();
  // The records the count names must lie in the file: what lies beyond its
  // end would be read as nothing.
  const int64_t stored = DataFile->GetStoredSize();
  // With data starting at byte 512 and 10 records of 100 bytes, the file needs 1512 bytes: 1500
  // stored gives the finding, 1600 does not. A negative stored size means the size is not known
  // and skips this comparison.
  if (DataFile->GetDamaged() ||
      (stored >= 0 && stored < DataFile->GetDataStart() + int64_t(records) * int64_t(GetRecordSize())))
    onFinding(ReportObjectTable, GetFullName(), kSevere, "Table file is shorter than its record count says");
  std::vector<uint8_t> record(std::size_t(std::max(GetRecordSize(), 1)), 0);
  // The counter is wider than the uint8_t index number, so the loop would still end if the last
  // number were 255.
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    const std::string name = index->GetIndexName();
    auto finding = [&](std::string_view text, uint8_t severity) { onFinding(ReportObjectIndex, name, severity, text); };
    // An index that does not open gives one finding, and the check goes on with the next index.
    if (!CheckIndexOpen(uint8_t(n), true)) {
      // A file whose read failed is there, and may be whole.
      if (index->GetOpenReadFailed()) {
        finding("Read error", kSevere);
      } else {
        finding("Index cannot be found", kWarning);
      }
      continue;
    }
    TBmxBTree& tree = index->GetBTree();
    // The tree keeps its status between calls. It is zeroed first so that an earlier error is not
    // blamed on this check, and again after a failure so that this one does not linger.
    tree.SetStatus(0);
    int32_t keys = 0;
    int32_t unordered = 0;
    tree.Check(keys, unordered);
    if (tree.GetStatus() != 0) {
      tree.SetStatus(0);
      finding("Index ist corrupt", kSevere);
      continue;
    }
    // A wrong count or order in the tree does not end the check of this index: the walk below can
    // still tell which records are concerned.
    if (keys != records) finding("Index has wrong number of items", kSevere);
    if (unordered > 0) finding("Index has unordered sequence", kSevere);
    // Three separate work buffers of the index hold the current entry, the one before it and the
    // key computed from the record, as all three are needed at the same time.
    uint8_t* key = index->GetWorkInfo(0);
    uint8_t* previous = index->GetWorkInfo(1);
    uint8_t* expected = index->GetWorkInfo(3);
    const int32_t size = index->GetStoredKeySize();
    // Every entry names a record of the table whose key it is, and every
    // record has one entry: what a walk along the index would trip over.
    // Past a bound the entries are only counted, so that a table whose
    // index has nothing to do with its records gives a report of a
    // readable size.
    constexpr int32_t kEntryFindings = 20;
    int32_t entryFindings = 0;
    // One slot more than there are records lets record numbers, which start at 1, serve as
    // subscripts directly; slot 0 stays unused.
    std::vector<bool> seen(std::size_t(std::max(records, 0)) + 1, false);
    // Keys this session cannot build as they were built are checked for
    // their record numbers only.
    const bool keysComparable = CanCalcIndexInfo(index->GetIV());
    const auto entryFinding = [&](const std::string& text) {
      // The counter also rises past the bound, which gives the closing line its number: 27
      // disagreements make 20 findings and one saying that 7 further ones exist.
      if (++entryFindings <= kEntryFindings) finding(text, kSevere);
    };
    const auto compare = [&](const uint8_t* entry) {
      const int32_t no = GetKeyRecordNo(entry);
      // This range test has to come first, because the number is used below as a subscript into
      // seen and to read the record.
      if (no < 1 || no > records) {
        entryFinding("Index entry names record " + std::to_string(no) + ", which does not exist");
        return;
      }
      // A repeated record number is reported, but its entry is still compared with the record, so
      // one entry can give two findings.
      if (seen[std::size_t(no)]) entryFinding("Record " + std::to_string(no) + " has more than one index entry");
      seen[std::size_t(no)] = true;
      if (DataFile->ReadRecord(no, record.data()) < 0) {
        entryFinding("Record " + std::to_string(no) + " cannot be read");
        return;
      }
      if (!keysComparable) return;
      CalcIndexInfo(record, index->GetIV(), expected, no);
      bool unique = true;
      // IndexLess only tells order, so the two keys match when neither is less than the other.
      if (IndexLess(entry, expected, unique, index->GetIV()) || IndexLess(expected, entry, unique, index->GetIV()))
        entryFinding("Index entry of record " + std::to_string(no) + " does not match the record");
    };
    // An index without a first entry has nothing to walk; the key count compared above already
    // speaks for it.
    if (index->Erster_Index(key) != 0) continue;
    int32_t walked = 1;
    compare(key);
    // Naechster_Index overwrites the key it starts from, so the entry has to be copied before the
    // next step to be compared with its successor.
    CopyLongIndexInfo(previous, key, size);
    bool looped = false;
    int16_t step = 0;
    while ((step = index->Naechster_Index(key)) == 0) {
      ++walked;
      // With 5 records the first entry and four steps make 5; a sixth entry stops the walk. This
      // bound is what ends a walk going round in circles, and an index with surplus entries stops
      // here too.
      if (walked > records) {
        finding("Index contains loop", kSevere);
        looped = true;
        break;
      }
      bool unique = true;
      if (IndexLess(key, previous, unique, index->GetIV())) finding("Index is not correctly sorted", kSevere);
      compare(key);
      CopyLongIndexInfo(previous, key, size);
    }
    // A walk the tree stops (keys that lead back, a page it cannot read).
    if (step < 0) finding("Index ist corrupt", kSevere);
    if (walked < records) finding("Index does not include all table records", kWarning);
    // Records the walk never got to tell nothing when it stopped early.
    if (!looped && step >= 0)
      for (int32_t no = 1; no <= records; ++no)
        if (!seen[std::size_t(no)]) entryFinding("Record " + std::to_string(no) + " has no index entry");
    if (entryFindings > kEntryFindings)
      finding(std::to_string(entryFindings - kEntryFindings) + " further index entries or records disagree", kSevere);
  }
  EndRead();
  // Once the lock is held the result is 0 whatever was found: callers learn of damage through the
  // callback alone.
  return 0;
}

// Works by claiming blocks. Owner is 0 for a block nobody has claimed, -1 for one on the free
// list, and otherwise the number of the record whose chain reached it. The free list is marked
// first, then every chain is followed, so a chain that meets a block already claimed shows a
// conflict.
void TBmxTable::CheckBlockedBinaryFile(const TBmxCheckFindingFunc& onFinding, int16_t columnType,
                                       TBmxBlockedBinaryFile* file) {
  const bool memo = columnType == bctMemo;
  if (memo && !DataFile->GetHasMemos()) return;
  if (!memo && !DataFile->GetHasBlobs()) return;
  const int16_t locked = BeginRead(true);
  if (locked < 0) return;
  const std::string object = memo ? "Memo" : "Blob";
  auto finding = [&](std::string_view text, uint8_t severity) { onFinding(ReportObjectBlob, object, severity, text); };
  auto recordFinding = [&](int32_t record, int32_t column, std::string_view what) {
    finding("Record " + std::to_string(record) + ", field " + GetFieldName(column) + " - " + std::string(what),
            kSevere);
  };
  // Releases the read lock on each of the returns below. It is set up only after BeginRead
  // succeeded, so a refused lock is not released.
  struct TEnd {
    TBmxTable& Table;
    ~TEnd() { Table.EndRead(); }
  } end{*this};
  if (!file || !file->GetIsOpen()) {
    finding("Read error", kSevere);
    return;
  }
  if (file->GetDamaged()) {
    finding("Storage file is corrupt", kSevere);
    return;
  }
  std::vector<TBlobBlockListItem> list;
  int32_t n = 0;
  int32_t freeHead = 0;
  // A negative result means there is no list to work with; 1 means the block count is off, but the
  // list is still used for the rest of the check.
  const int16_t listed = file->CreateBlockList(list, n, freeHead);
  if (listed < 0) {
    finding("Read error", kSevere);
    return;
  }
  if (listed == 1) finding("Wrong block count", kWarning);

  // Block numbers start at 1, list subscripts at 0. A free list running 3, 5, 3 marks blocks 3 and
  // 5 and then finds block 3 already at -1, which is the cycle.
  for (int32_t b = freeHead; b > 0 && b <= n;) {
    TBlobBlockListItem& item = list[std::size_t(b) - 1];
    if (item.Owner != 0) {
      finding("Freelist contains cycles", kWarning);
      break;
    }
    item.Owner = -1;
    b = item.Link & bmxblob::BlockNumberMask;
  }

  const int32_t blockSize = file->GetBlockSize();
  std::vector<uint8_t> record(std::size_t(std::max(GetRecordSize(), 1)), 0);
  for (int32_t r = 1; r <= GetRecordCount(); ++r) {
    if (ReadStored(r, record) < 0) {
      finding("Read error", kSevere);
      return;
    }
    for (int32_t c = 1; c <= GetColumnCount(); ++c) {
      const int16_t type = GetDataType(c);
      // The memo file serves one column type, while the blob file holds blobs and wide memos, so
      // both of these are followed in the blob pass.
      if (memo ? type != bctMemo : (type != bctBlob && type != bctWideMemo)) continue;
      int32_t block = 0;
      GetBlockIdx(record, c, block);
      // Block 0 means the field has no stored content, hence no chain.
      if (block == 0) continue;
      if (block < 0 || block > n) {
        recordFinding(r, c, "Points to non-existing block.");
        return;
      }
      // A blob's chain ends by length: its first block holds blockSize - 8 bytes of content, each
      // later one blockSize - 4. With blocks of 512 and a Value of 1200, left goes 696, 188, -320,
      // so the walk ends at the third block.
      int64_t left = memo ? 0 : int64_t(list[std::size_t(block) - 1].Value) - (blockSize - 8);
      if (!memo && list[std::size_t(block) - 1].Value < 0) {
        recordFinding(r, c, "Invalid block in chain.");
        continue;
      }
      int32_t current = block;
      // Besides 0, the number just past the last block also ends a chain, so it must not be used
      // as a subscript.
      while (current != 0 && current != n + 1) {
        if (current < 0 || current > n + 1) {
          recordFinding(r, c, "Invalid block in chain.");
          break;
        }
        TBlobBlockListItem& item = list[std::size_t(current) - 1];
        // Free blocks are tested first because -1 would also pass the test for a claimed block
        // below.
        if (item.Owner == -1) {
          recordFinding(r, c, "Chain contains unused block.");
          break;
        }
        // The earlier claim may be another field's or this chain's own. As no block is claimed
        // twice, a chain leading back into itself ends here.
        if (item.Owner != 0) {
          recordFinding(r, c, "Block is used twice.");
          break;
        }
        item.Owner = r;
        item.ColumnNo = c;
        if (memo) {
          // A memo chain ends at the block flagged Last; it has no length to count down.
          if (item.Last) break;
          current = item.Link & bmxblob::BlockNumberMask;
        } else {
          if (left <= 0) break;
          left -= blockSize - 4;
          current = item.Link;
        }
      }
    }
  }
}

// --- Rebuilding -------------------------------------------------------------------------------------------

// An index made anew replaces its file; not every file system lets a new
// file take an existing name.
void TBmxTable::DropIndexFile(TBmxIndexFile& index) {
  // Closed first, as some platforms refuse to delete a file that is still open.
  if (index.GetIsOpen()) index.Schliesse_Index();
  // Where the file lies depends on the kind of index, so the file system is asked for by kind.
  TMrvFileSystem* fs = GetIndexFileSystem(index.GetKind());
  if (fs && fs->FileExists(index.GetIndexFileName())) fs->DeleteFile(index.GetIndexFileName());
}

int16_t TBmxTable::RegenIndex(const TBmxProgressFunc& progress) {
  if (!(Rights & RightIndex)) return FailWith(err::NoIndexRight, GetName());
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    // An index that opens is refreshed in its existing file; only one that does not open is
    // dropped and created from its definition.
    bool refresh = CheckIndexOpen(uint8_t(n), true);
    if (!refresh) {
      // A file that does not open is made anew when its definition is
      // known; a user index whose definition went with its file cannot be.
      if (!IV_Okay(index->GetIV())) return FailWith(err::IndexCorrupt, index->GetIndexName());
      index->SetOpenFailed(false);
      DropIndexFile(*index);
    }
    const int16_t built = ErzeugeIndexFile(uint8_t(n), GetCapacity(), refresh, progress);
    // The first failure ends the run, and indexes rebuilt before it stay rebuilt.
    if (built < 0) return built;
  }
  // A failed attempt to open an index may have left an error behind although the rebuild then
  // succeeded.
  Services->ClearLastError();
  return 0;
}

int16_t TBmxTable::FillDeferredIndexes() {
  if (!IndexUpkeepDeferred) return 0;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    // An index is given up only when it neither opens nor has a usable definition; either one is
    // enough to build it.
    if (!CheckIndexOpen(uint8_t(n), true) && !IV_Okay(index->GetIV()))
      return FailWith(err::IndexCorrupt, index->GetIndexName());
    index->SetOpenFailed(false);
    index->Schliesse_Index();
    DropIndexFile(*index);
    // Unlike RegenIndex, this never refreshes in place: even an index that opened was dropped
    // above and is created anew.
    const int16_t built = ErzeugeIndexFile(uint8_t(n), GetCapacity(), false, nullptr);
    if (built < 0) return built;
  }
  // Cleared only after every index is built. After a failure the flag stays set, and the next call
  // starts again from the first index.
  IndexUpkeepDeferred = false;
  return 0;
}

int16_t TBmxTable::CreateFastRelIndex(uint8_t indexNo, bool withWeight) {
  const int16_t first = GetSysIndexNo(1);
  const int16_t second = GetSysIndexNo(2);
  // Only the two system indexes of a relation table can take this form; anything else is turned
  // away before a file is touched.
  if (!RelationTable || (int16_t(indexNo) != first && int16_t(indexNo) != second)) return err::NotPossible;
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return err::NotPossible;
  index->Schliesse_Index();
  DropIndexFile(*index);
  TIndexVector vector{};
  // Starting from the current definition keeps the first entry and whatever is not replaced below.
  std::copy_n(index->GetIV().begin(), vector.size(), vector.begin());
  // The index numbered first gets column 2 as its second key part, the other one column 1.
  vector[1] = {uint16_t(int16_t(indexNo) == first ? 2 : 1), 4, uint8_t(bctLinkPosition)};
  if (withWeight) vector[2] = {IndexExpressionColumn, 2, uint8_t(bctSmallInt)};
  // The new definition has to be in place before the file is created, since the index is built
  // from it.
  index->SetIV(vector);
  return ErzeugeIndexFile(indexNo, GetCapacity(), false, nullptr);
}

// --- Emptying and discarding --------------------------------------------------------------------------------

int16_t TBmxTable::ExecuteClearIntegrityRules() {
  if (IntegrityChecksSuspended || !OnExecuteDeleteIntegrityRules || GetRecordCount() == 0) return 0;
  // Emptying deletes every record, so the rules that point at this table
  // refuse it or take the referencing rows with it, as each delete would.
  // Which rules name this table the session decides; only a session that
  // has rules at all pays for reading the records.
  bool anyRules = false;
  const int32_t session = Services->GetSessionNumber();
  // The search stops at the first active relation with rules: one is enough to make reading the
  // records necessary.
  for (int32_t slot = 1; slot <= 254 && !anyRules; ++slot) {
    TBmxRelation* relation = TRelationList::GetSessionRelation(session, slot);
    anyRules = relation && relation->GetActive() && relation->GetIntegrityRuleCount() > 0;
  }
  if (!anyRules) return 0;
  std::vector<uint8_t> record(std::size_t(GetRecordSize()), 0);
  // Every restricting rule is asked before anything is deleted.
  for (int32_t n = 1; n <= GetRecordCount(); ++n) {
    int16_t r = ReadStored(n, record);
    // The last argument separates the passes: true only asks the rules, false lets them act.
    if (r >= 0) r = OnExecuteDeleteIntegrityRules(*this, record, record, true);
    if (r < 0) return r;
  }
  // From the last record down: a cascade into this very table moves its last
  // record into a gap below, where the walk still comes.
  for (int32_t n = GetRecordCount(); n >= 1; n = std::min(n - 1, GetRecordCount())) {
    int16_t r = ReadStored(n, record);
    if (r >= 0) r = OnExecuteDeleteIntegrityRules(*this, record, record, false);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxTable::ClearDat() {
  const int16_t locked = BeginWrite(true);
  if (locked < 0) return locked;
  // The rules need to read the records, so they run before the data is cleared, and under the same
  // write lock so that no other writer comes in between.
  if (const int16_t refused = ExecuteClearIntegrityRules(); refused < 0) {
    EndWrite();
    return refused;
  }
  int16_t result = int16_t(DataFile->Clear());
  // With no records left, record ids start again at 1.
  if (result >= 0 && GetHasRecordId()) result = SetNextRecordId(1);
  if (MemoFile->GetIsOpen()) MemoFile->Empty();
  if (BlobFile->GetIsOpen()) BlobFile->Empty();
  Flush(false);
  // An empty table's indexes are empty: each is cleared, or made anew when
  // its file does not open.
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo() && result >= 0; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    // An index that opens keeps its file and is only emptied; creating a file is left to those
    // that do not open.
    if (CheckIndexOpen(uint8_t(n), true)) {
      index->Clear_Index();
    } else if (IV_Okay(index->GetIV())) {
      index->SetOpenFailed(false);
      DropIndexFile(*index);
      result = ErzeugeIndexFile(uint8_t(n), GetCapacity(), false, nullptr);
    }
  }
  if (result >= 0) result = RefreshAllFulltextIndexes();
  // Flushed even after a failure, but an earlier error takes precedence over that of the flush.
  const int16_t flushed = Flush(false);
  if (result >= 0) result = flushed;
  // Sent while the write lock is still held.
  NotifyRelationEmptied();
  EndWrite();
  return result < 0 ? result : int16_t(0);
}

int16_t TBmxTable::Undo() {
  ClearPendingActions();
  DiscardCachedChanges();
  return 0;
}

// --- Renaming -----------------------------------------------------------------------------------------------

int16_t TBmxTable::Rename(std::string_view newName) {
  // The old names are taken down before SetFileName, because everything derived from FileName
  // follows the new name afterwards.
  const std::string oldFileName = FileName;
  const std::string directory = platform::ExtractFilePath(FileName);
  const std::string oldTable = GetName();
  const std::string extension = platform::ExtractFileExt(FileName);
  const std::string newTable = F_Name(newName);
  TMrvFileSystem* fs = DataFileSystem();
  // Asked while the table is still open, as the list of files is put together only after Close.
  const bool memos = DataFile && DataFile->GetHasMemos();
  const bool blobs = DataFile && DataFile->GetHasBlobs();
  SetFileName(directory + newTable + extension);

  std::vector<std::pair<std::string, std::string>> moves;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    std::string name = index->GetIndexName();
    const TBmxIndexKind kind = GetIndexKind(name);
    if (kind == tikTemporary) {
      try {
        // The name of a temporary index is calculated again from its number. If no number can be
        // had from it, the exception is swallowed and the name stays as it is.
        name = CalcTmpIndexName(GetTmpIndexNumber(name));
      } catch (const std::exception&) {
      }
    } else if (kind == tikAdl) {
      const int16_t type = GetAdlIndexType(name);
      // -9999 says that the name yields no type; such an index keeps its name.
      if (type != -9999) name = CalcAdlIndexName(type);
    }
    const std::string file = CalcIndexFileName(name);
    // The pair is recorded before the setters below replace the old file name.
    moves.emplace_back(index->GetIndexFileName(), file);
    index->SetIndexName(name);
    index->SetIndexFileName(file);
  }
  for (auto& ft : FulltextIndexes) {
    if (!ft) continue;
    // A fulltext index named Text of a table renamed to Orders gets a file named Orders!Text with
    // the fulltext extension.
    const std::string file = MakeFileName2(platform::ExtractFileDir(FileName), newTable + "!" + ft->GetName(), FtiExt);
    moves.emplace_back(ft->GetFileName(), file);
    ft->SetFileName(file);
  }
  // The new index names are written while the table is open; the files are then closed before any
  // of them is renamed.
  WriteIndNames();
  Flush(false);
  Close();

  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back(oldFileName, FileName);
  if (memos) files.emplace_back(directory + oldTable + std::string(MmoExt), directory + newTable + std::string(MmoExt));
  if (blobs) files.emplace_back(directory + oldTable + std::string(BlbExt), directory + newTable + std::string(BlbExt));
  files.emplace_back(directory + oldTable + std::string(CinExt), directory + newTable + std::string(CinExt));
  files.insert(files.end(), moves.begin(), moves.end());

  // Every file moves, or none does: a file that cannot be renamed puts
  // back those renamed before it.
  std::vector<std::pair<std::string, std::string>> done;
  int16_t result = 0;
  for (const auto& [from, to] : files) {
    // The list may name files the table does not have, such as the one with CinExt, which is added
    // unconditionally; these are passed over without an error.
    if (!fs || !fs->FileExists(from)) continue;
    if (!fs->RenameFile(from, to)) {
      result = FailWith(err::WriteFile, from);
      break;
    }
    done.emplace_back(from, to);
  }
  if (result < 0) {
    // Undone in reverse order, last rename first. The file system cannot be null here, as a
    // failure arises only from a rename attempted on it.
    for (auto it = done.rbegin(); it != done.rend(); ++it) fs->RenameFile(it->second, it->first);
    SetFileName(oldFileName);
    // The table is opened again under its old name, and the caller gets the error of the rename,
    // not the result of this opening.
    Open(false);
    return result;
  }
  return Open(false);
}

}  // namespace brenmox::bmxtable
