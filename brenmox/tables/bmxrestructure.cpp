// Restructuring a table: the records move into a table of the new layout
// built beside the old one, and the new table takes the old one's name only
// when every record arrived. Until then the old table's files are not
// touched; a failure at any step puts the old table back as it was.
//
// File order: the new table is built as "~" + the name without its first
// letter; when it is complete, the old table's files are renamed to "~" +
// the name, the new table's files to the name, and only then are the old
// files deleted. At every instant one complete copy of the table exists on
// disk under a name the next restructure recognises. That holds through a
// power loss too, whatever the secure-flush setting: the new files reach
// the disk before the first rename, the directory after each step of
// renames, and only then do the old files go (bmxflushorder.h).

#include <algorithm>
#include <cstring>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Every right, exclusive, and secure flush: whatever the session's setting,
// the files a restructure writes and renames reach the disk in order.
constexpr uint16_t kRestructureRights = 271 | bmxtable::RightSecureFlush;
// Records moved into the new table between two flushes of it.
constexpr int32_t kRestructureFlushInterval = 20000;

std::u16string Wide(std::string_view text) { return platform::AnsiToWide(text); }

}  // namespace

namespace {

// The suffixes ("." or "!" and what follows) of the files in `directory`
// whose names are `base` followed by one of them: a table's file set.
std::vector<std::string> FileSetSuffixes(TMrvFileSystem& fs, const std::string& directory, const std::string& base) {
  std::vector<std::string> suffixes;
  TMrvFindFileRec rec;
  if (fs.FindFirstFile(directory + "*", 0, rec)) {
    do {
      const std::string name = platform::ExtractFileName(rec.Name);
      if (name.size() > base.size() && StrCmpIAnsi(name.substr(0, base.size()), base) == 0 &&
          (name[base.size()] == '.' || name[base.size()] == '!'))
        suffixes.push_back(name.substr(base.size()));
    } while (fs.FindNextFile(rec));
    fs.FindFileClose(rec);
  }
  return suffixes;
}

// Forces every file of the set `base` in `directory` to the disk, then the
// directory. False with the file system's last error.
bool ForceFileSet(TMrvFileSystem& fs, const std::string& directory, const std::string& base) {
  const TBmxFlushOrder forced = TBmxFlushOrder::Always();
  for (const std::string& suffix : FileSetSuffixes(fs, directory, base)) {
    const int32_t handle = fs.OpenFile(directory + base + suffix, fmOpenRead | fmShareDenyNone);
    if (handle < 0) return false;
    const bool written = forced.Written(fs, handle);
    fs.CloseFile(handle);
    if (!written) return false;
  }
  return forced.NameChanged(fs, directory + base);
}

}  // namespace

// A restructure killed after the old files stepped aside ("~" + name) and
// before every new file had taken the name leaves no complete table under
// the name: the old table is put back, complete as it was. Once every new
// file has the name (no file of the new build is left), a backup still
// there is stale and the next restructure removes it.
void TBmxLocalSession::RecoverRestructure(const std::string& path) {
  TMrvFileSystem* fs = Services->DetermineFileSystem(platform::ExtractFileDir(path));
  if (!fs) return;
  const std::string directory = platform::ExtractFilePath(path);
  const std::string extension = platform::ExtractFileExt(path);
  const std::string base = platform::ChangeFileExt(platform::ExtractFileName(path), "");
  if (base.empty()) return;
  const std::string backup = "~" + base;
  const std::string build = "~" + base.substr(1);
  if (!fs->FileExists(directory + backup + extension)) return;
  if (fs->FileExists(path) && FileSetSuffixes(*fs, directory, build).empty()) return;
  // The new set's data file takes the name first. While it still has its
  // "~" name, whatever has the table's name is the old table's own, left
  // by a run stopped while the old files stepped aside: it stays, and the
  // rest comes back beside it. Otherwise the files of the name are the new
  // set's, in part, and go.
  if (!fs->FileExists(directory + build + extension))
    for (const std::string& suffix : FileSetSuffixes(*fs, directory, base)) fs->DeleteFile(directory + base + suffix);
  std::vector<std::string> suffixes = FileSetSuffixes(*fs, directory, backup);
  // The data file goes last: until it has its name, the next open finds
  // the backup again and finishes the job.
  std::stable_partition(suffixes.begin(), suffixes.end(),
                        [&](const std::string& suffix) { return StrCmpIAnsi(suffix, extension) != 0; });
  for (const std::string& suffix : suffixes) fs->RenameFile(directory + backup + suffix, directory + base + suffix);
  TBmxFlushOrder::Always().NameChanged(*fs, path);
}

namespace {

// The relation tables the new layout makes for its relation columns that
// neither the table has nor the directory holds: the new table's own, taken
// away again when the restructure fails.
std::vector<std::string> NewRestructureRelTables(bmxtable::TBmxTable& table, TMrvFileSystem* fs,
                                                 const std::string& directory,
                                                 const std::vector<TBmxFieldSpec>& specs, int16_t newLevel) {
  std::vector<std::string> made;
  for (const TBmxFieldSpec& spec : specs) {
    if (spec.DataType != bctRelation || !fs) continue;
    const std::string column(spec.Name, strnlen(spec.Name, sizeof spec.Name));
    const std::string rel = (newLevel == 1 ? column.substr(0, 8) : column) + ".rel";
    if (!table.HasRelTable(rel) && !fs->FileExists(directory + rel)) made.push_back(directory + rel);
  }
  return made;
}

// The columns that move: each spec's old column into the new column of its
// place, where the two kinds allow it.
void FillRestructureVector(TBmxLocalSession& session, int32_t slot, int16_t newSlot, bmxtable::TBmxTable& table,
                           bmxtable::TBmxTable& fresh, const std::vector<TBmxFieldSpec>& specs,
                           TBmxTransferVector& vector) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const int32_t source = specs[i].FieldNo;
    const int32_t destination = int32_t(i + 1);
    if (source > 0 && source <= table.GetColumnCount() && destination <= fresh.GetColumnCount() &&
        session.CanTransferField(uint16_t(slot), source, destination, uint16_t(newSlot)))
      vector.Add(int16_t(source), int16_t(destination));
  }
}

// A renamed relation column takes its relation table along: the new table
// got an empty one under the new name. The old and new names of each.
std::vector<std::pair<std::string, std::string>> RenamedRestructureRelTables(bmxtable::TBmxTable& table,
                                                                             bmxtable::TBmxTable& fresh,
                                                                             const TBmxTransferVector& vector) {
  std::vector<std::pair<std::string, std::string>> renamed;
  for (int32_t k = 0; k < vector.Count; ++k) {
    const int32_t source = vector.Source[std::size_t(k)];
    const int32_t destination = vector.Destination[std::size_t(k)];
    if (table.GetDataType(source) != bctRelation || fresh.GetDataType(destination) != bctRelation) continue;
    const std::string oldRel = table.CalcRelTableName(table.GetFieldName(source));
    const std::string newRel = fresh.CalcRelTableName(fresh.GetFieldName(destination));
    if (StrCmpIAnsi(oldRel, newRel) != 0) renamed.emplace_back(oldRel, newRel);
  }
  return renamed;
}

// User indexes follow their columns under their new names. 0 or a negated
// error.
int16_t CarryUserIndexes(TBmxServices& services, bmxtable::TBmxTable& table, bmxtable::TBmxTable& fresh,
                         const TBmxTransferVector& vector, int32_t hint) {
  for (int16_t n = table.GetFirstIndexNo(); n <= table.GetLastIndexNo(); ++n) {
    if (n < 0 || !table.CheckIndexOpen(uint8_t(n), true)) continue;
    TBmxIndexFile* index = table.GetIndexFile(uint8_t(n));
    if (index->GetKind() != tikUser) continue;
    // A key of the new definition already made an index of that name: the
    // definition given wins over the old index.
    if (fresh.GetIndexNo(index->GetIndexName()) >= 0) continue;
    TLongIndexVector mapped = index->GetIV();
    bool complete = true;
    if (!IsExpressionVector(mapped)) {
      for (auto& item : mapped) {
        if (item.ColumnNo == 0) break;
        const uint16_t column = item.ColumnNo & ~IndexDescendingBit;
        int32_t k = 0;
        while (k < vector.Count && vector.Source[std::size_t(k)] != int16_t(column)) ++k;
        if (k == vector.Count) {
          complete = false;
          break;
        }
        item.ColumnNo = uint16_t(uint16_t(vector.Destination[std::size_t(k)]) | (item.ColumnNo & IndexDescendingBit));
      }
    }
    if (!complete) {
      services.SetLastError(err::DamagedIndexDescription, index->GetIndexName());
      return -err::DamagedIndexDescription;
    }
    const std::string definition = fresh.CalcIndexDefinition(mapped, false, false, 0);
    const int16_t r = fresh.CreateIndex(index->GetIndexName(), definition, index->GetMustBeUnique(), hint, nullptr);
    if (r < 0) return r;
  }
  return 0;
}

// Every record arrives, or the restructure fails: a record skipped as a
// duplicate, a cancel or a short count leaves the old table as it was. 0 or
// a negated error.
int16_t MoveRestructureRecords(TBmxLocalSession& session, TBmxServices& services, int32_t slot, int16_t newSlot,
                               bmxtable::TBmxTable& table, bmxtable::TBmxTable& fresh,
                               const TBmxTransferVector& vector, const TBmxProgressFunc& progress,
                               const std::string& oldName) {
  if (TBmxAccessor* base = session.GetAccessor(slot)) base->SetAccess(NummerZgr, 0);
  const int32_t count = table.GetRecordCount();
  // The new table is thrown away unless every record arrives, and is
  // forced to the disk as a whole before it takes the old one's place:
  // flushing it every hundred records (a durable commit each, in a
  // single-file database) would buy nothing. It is flushed now and then all
  // the same, to keep its written pages from piling up in the cache.
  const int32_t moved =
      session.TransferRelation(uint16_t(slot), uint16_t(newSlot), progress, "", vector, kRestructureFlushInterval);
  if (moved < 0) return int16_t(moved);
  if (moved == 0 && count > 0) {
    services.SetLastError(err::OperationCanceled, oldName);
    return -err::OperationCanceled;
  }
  if (moved != count || fresh.GetRecordCount() != count) {
    services.SetLastError(err::DuplicateEntry, oldName);
    return -err::DuplicateEntry;
  }
  return 0;
}

// The full-text indexes of a table of level 4 or more follow their columns
// under their new names. 0 or a negated error.
int16_t CarryFullTextIndexes(bmxtable::TBmxTable& table, bmxtable::TBmxTable& fresh,
                             const TBmxTransferVector& vector) {
  if (fresh.GetFileVersion() <= 3) return 0;
  for (int16_t n = 1; n <= table.GetFullTextIndexCount(); ++n) {
    IBmxFulltextIndex* ft = table.GetFullTextIndex(n);
    // Its definition (columns, dictionary) is read when it opens.
    if (!ft || !table.CheckFullTextIndexOpen(n)) continue;
    // The index names its columns by number (or by their names as they
    // were): each goes under the name of the column it was transferred to.
    std::vector<std::string> names;
    if (!ft->GetColumns().empty()) {
      for (const uint16_t c : ft->GetColumns())
        if (c >= 1 && c <= table.GetColumnCount()) names.push_back(table.GetFieldName(c));
    } else {
      const std::string& list = ft->GetColumnList();
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        std::string name = list.substr(start, end - start);
        start = end + 1;
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty()) names.push_back(name);
      }
    }
    std::string columns;
    for (std::string name : names) {
      const int32_t source = table.FindFieldNo(name);
      for (int32_t k = 0; source > 0 && k < vector.Count; ++k)
        if (vector.Source[std::size_t(k)] == source) name = fresh.GetFieldName(vector.Destination[std::size_t(k)]);
      columns += (columns.empty() ? "" : ",") + name;
    }
    const int16_t r = fresh.CreateFullTextIndex(ft->GetName(), columns, ft->GetDictionaryTableName(), nullptr);
    if (r < 0) return r;
  }
  return 0;
}

// The table closed, with its relation tables, to be opened again with the
// rights of a restructure; a table still in use closes once the unneeded
// tables are closed. On a failure it is open again as it was.
int16_t CloseForRestructure(TBmxLocalSession& session, int32_t slot) {
  int16_t r = session.CloseRelation(slot, true, false);
  if (r == -err::TableStillBusy) {
    session.CloseUnneededTables(false, false);
    r = session.CloseRelation(slot, true, false);
  }
  if (r < 0) {
    session.OpenRelation(slot, false, false, false);
    return r;
  }
  return 0;
}

// The new table complete on the disk, closed, before any name changes: its
// pages flushed, its files and the directory forced. 0 or a negated error.
int16_t ForceRestructuredTable(TBmxLocalSession& session, TBmxServices& services, bmxtable::TBmxTable& fresh,
                               int16_t& newSlot, TMrvFileSystem* fs, const std::string& directory,
                               const std::string& newPath) {
  int16_t r = fresh.Flush(true);
  if (r < 0) return r;
  r = session.CloseRelation(newSlot, false, true);
  newSlot = 0;
  if (r < 0) return r;
  const std::string newBase = platform::ChangeFileExt(platform::ExtractFileName(newPath), "");
  if (fs && !ForceFileSet(*fs, directory, newBase)) {
    services.SetLastError(bmxtable::err::WriteFile, newPath);
    return -bmxtable::err::WriteFile;
  }
  return 0;
}

// The relation tables of renamed relation columns take the new names, in
// place of the empty ones the new table made.
void TakeOverRenamedRelTables(TBmxLocalSession& session, const std::string& directory,
                              const std::vector<std::pair<std::string, std::string>>& renamed) {
  for (const auto& [oldRel, newRel] : renamed) {
    if (session.DeleteTable(directory + newRel, u"", rfmNone, {}) >= 0)
      session.RenameTable(Wide(directory + oldRel), Wide(newRel), u"");
  }
}

}  // namespace

// What an earlier restructure left behind goes first. A run killed half-way
// may have left files that do not open as a table, or files its data file
// does not name yet: after the delete, every file left of that name's set
// goes by its name.
int16_t TBmxLocalSession::RemoveRestructureLeftovers(TMrvFileSystem* fs, const std::string& directory,
                                                     const std::string& newPath, const std::string& backupPath,
                                                     std::u16string_view password) {
  for (const std::string& leftover : {newPath, backupPath}) {
    if (!fs) break;
    if (fs->FileExists(leftover)) DeleteTable(leftover, password, rfmNone, {});
    const std::string base = platform::ChangeFileExt(platform::ExtractFileName(leftover), "");
    std::vector<std::string> files;
    for (const std::string& suffix : FileSetSuffixes(*fs, directory, base)) files.push_back(directory + base + suffix);
    const int16_t r = DeleteFiles(fs, files);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxLocalSession::AlterTable(int32_t slot, std::string_view languageDriver, TBmxEncryptionMethod method,
                                     std::u16string_view key, int16_t level, int32_t hint,
                                     const std::vector<TBmxFieldSpec>& specs, const TBmxNamedDefs* candidateKeys,
                                     const TBmxNamedDefs* checks, const TBmxNamedDefs* foreignKeys,
                                     const TBmxProgressFunc& progress) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
  if (!table || (table->GetRights() & 11) != 11) {
    Services->SetLastError(err::NoRestructureAccess, table ? table->GetName() : std::string());
    return -err::NoRestructureAccess;
  }
  if (GetRelationCount() + 2 > 254) {
    Services->SetLastError(err::TooManyOpenTables, table->GetName());
    return -err::TooManyOpenTables;
  }
  const std::string oldPath = table->GetFileName();
  const std::string oldName = table->GetName();
  const uint16_t rights = table->GetRights();
  const std::string directory = platform::ExtractFilePath(oldPath);
  const std::string fileName = platform::ExtractFileName(oldPath);
  const std::string newPath = directory + "~" + fileName.substr(1);
  const std::string backupName = "~" + oldName;
  const std::string backupPath = directory + backupName + platform::ExtractFileExt(oldPath);
  const std::u16string password =
      key.empty() && method != temNone ? table->GetPassword() : std::u16string(key);
  TMrvFileSystem* fs = Services->DetermineFileSystem(platform::ExtractFileDir(oldPath));

  int16_t newSlot = 0;
  bool newCreated = false;
  // The relation tables the new table gets for renamed and new relation
  // columns; a failed restructure takes them away again, so that the next
  // one does not find them in its way.
  std::vector<std::string> madeRelTables;
  auto step = [&](int32_t number) -> int16_t {
    if (!RestructureStepHook) return 0;
    const int16_t r = RestructureStepHook(number);
    if (r < 0) Services->SetLastError(int16_t(-r), oldName);
    return r;
  };
  // Puts the old table back under its name and rights; the failure's last
  // error is what the caller sees.
  auto restore = [&](int16_t failure) -> int16_t {
    const int16_t number = Services->GetLastErrorNumber();
    const std::string detail = Services->GetLastErrorDetail();
    if (newSlot > 0 && TBmxRelationSlots::GetRelation(newSlot)) CloseRelation(newSlot, false, true);
    if (table->GetFileName() != oldPath && table->GetActive()) table->Rename(oldName);
    CloseRelation(slot, false, false);
    if (newCreated && fs && fs->FileExists(newPath)) DeleteTable(newPath, password, rfmNone, {});
    for (const std::string& rel : madeRelTables)
      if (fs && fs->FileExists(rel)) DeleteTable(rel, u"", rfmNone, {});
    table->SetFileName(oldPath);
    table->SetRights(rights);
    table->SetPassword(password);
    if (OpenRelation(slot, false, false, false) >= 0) OpenRelTables(slot);
    AddDefaultAccessor(int16_t(slot));
    RelationOpened(*table);
    CheckFiles(1);
    if (number != 0) Services->SetLastError(int16_t(-number), detail);
    return failure;
  };

  int16_t r = step(1);
  if (r < 0) return r;
  r = CloseForRestructure(*this, slot);
  if (r < 0) return r;
  table->SetRights(kRestructureRights);
  r = OpenRelation(slot, false, true, false);
  if (r < 0) return restore(r);
  AddDefaultAccessor(int16_t(slot));

  // What an earlier restructure left behind goes first.
  r = RemoveRestructureLeftovers(fs, directory, newPath, backupPath, password);
  if (r < 0) return restore(r);
  if ((r = step(2)) < 0) return restore(r);

  // Only those not there before are the new table's own.
  const int16_t newLevel = level < 1 || level > 5 ? int16_t(5) : level;
  madeRelTables = NewRestructureRelTables(*table, fs, directory, specs, newLevel);
  if (GetRelationCount() == 1) Services->ResetLangDriver();
  r = CreateTable(Wide(newPath), languageDriver, method, password, level, hint, specs, candidateKeys, checks,
                  foreignKeys, rfmList, table);
  newCreated = fs && fs->FileExists(newPath);
  if (r < 0) return restore(r);
  if ((r = step(3)) < 0) return restore(r);
  newSlot = OpenTable(Wide(newPath), password, kRestructureRights, false, false, false, false);
  if (newSlot < 0) return restore(newSlot);
  auto* fresh = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(newSlot));

  TBmxTransferVector vector;
  FillRestructureVector(*this, slot, newSlot, *table, *fresh, specs, vector);
  const std::vector<std::pair<std::string, std::string>> renamedRelTables =
      RenamedRestructureRelTables(*table, *fresh, vector);
  r = CarryUserIndexes(*Services, *table, *fresh, vector, hint);
  if (r < 0) return restore(r);
  if ((r = step(4)) < 0) return restore(r);

  r = MoveRestructureRecords(*this, *Services, slot, newSlot, *table, *fresh, vector, progress, oldName);
  if (r < 0) return restore(r);
  if ((r = step(5)) < 0) return restore(r);

  r = CarryFullTextIndexes(*table, *fresh, vector);
  if (r < 0) return restore(r);
  r = ForceRestructuredTable(*this, *Services, *fresh, newSlot, fs, directory, newPath);
  if (r < 0) return restore(r);
  if ((r = step(6)) < 0) return restore(r);

  // The old files step aside, the new ones take the name.
  const TBmxFlushOrder forced = TBmxFlushOrder::Always();
  r = table->Rename(backupName);
  if (r < 0) return restore(r);
  if (fs && !forced.NameChanged(*fs, backupPath)) {
    Services->SetLastError(bmxtable::err::WriteFile, backupPath);
    return restore(-bmxtable::err::WriteFile);
  }
  if ((r = step(7)) < 0) return restore(r);
  newSlot = OpenTable(Wide(newPath), password, kRestructureRights, false, false, false, true);
  if (newSlot < 0) return restore(newSlot);
  fresh = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(newSlot));
  r = fresh->Rename(oldName);
  // The new names are on the disk before the old copy goes.
  if (r >= 0 && fs && !forced.NameChanged(*fs, oldPath)) {
    Services->SetLastError(bmxtable::err::WriteFile, oldPath);
    r = -bmxtable::err::WriteFile;
  }
  if (r >= 0) r = step(8);
  if (r < 0) {
    // The new files may already carry the name: they go back first.
    if (fresh->GetFileName() != newPath && fresh->GetActive())
      fresh->Rename(platform::ChangeFileExt(platform::ExtractFileName(newPath), ""));
    return restore(r);
  }
  CloseRelation(newSlot, false, true);
  newSlot = 0;

  // The old table's files go; a failure here leaves a stale copy that the
  // next restructure removes.
  DeleteTable(slot, rfmNone, {}, false);
  TakeOverRenamedRelTables(*this, directory, renamedRelTables);
  table->SetFileName(oldPath);
  table->SetRights(rights);
  table->SetPassword(password);
  r = OpenRelation(slot, false, false, false);
  if (r < 0) return r;
  // The relation tables closed with the old table open again with it.
  r = OpenRelTables(slot);
  if (r < 0) return r;
  AddDefaultAccessor(int16_t(slot));
  RelationOpened(*table);
  CheckFiles(1);
  return 0;
}

}  // namespace brenmox
