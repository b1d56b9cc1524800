// The engine table: the object, its file set and their names, creating the
// files, opening and closing, the indexes every table carries and the
// column definitions read from the data file.

#include "brenmox/tables/bmxtable.h"

#include <algorithm>
#include <random>

#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtablejournal.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxtable {

namespace {

// The key vector of a list of column names: each column whole, in its own
// type. False when a name is not a column of the table.
bool ColumnListVector(TBmxRelation& relation, const std::vector<std::string>& names, TLongIndexVector& vector) {
  vector.fill(TIndexVectorItem{});
  if (names.empty() || names.size() > vector.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i];
    if (!name.empty() && name[0] == '$') name.erase(0, 1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
    const int32_t column = relation.FindFieldNo(name);
    if (column <= 0) return false;
    vector[i] = {uint16_t(column), uint16_t(relation.GetFieldSize(column)), uint8_t(relation.GetDataType(column))};
  }
  return true;
}

std::vector<std::string> KeyColumns(const TBmxCandidateKeyDef& key) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < key.GetColumnCount(); ++i) names.push_back(key.GetColumnName(i));
  return names;
}

std::vector<std::string> RuleColumns(const TBmxForeignKeyDef& rule) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < rule.GetColumnCount(); ++i) names.push_back(rule.GetColumnName(i));
  return names;
}

std::string Ansi(std::u16string_view text) { return platform::WideToAnsi(text); }

// An index definition naming the columns of a list (names may carry the
// "$" the stored rules give them).
std::string ColumnListDefinition(const std::vector<std::string>& names) {
  std::string definition;
  for (std::string name : names) {
    if (!name.empty() && name[0] == '$') name.erase(0, 1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
    if (!definition.empty()) definition += ",";
    definition += "${" + name + "}";
  }
  return definition;
}

std::vector<std::string> ParentColumns(const TBmxForeignKeyDef& rule) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < rule.GetParentColumnCount(); ++i) names.push_back(rule.GetParentColumnName(i));
  return names;
}

// The enumeration values as the columns keep them: one per line, a blank
// becomes "_", "^" goes, trailing "_" are cut.
std::vector<std::string> EnumValues(std::u16string_view stored) {
  std::vector<std::string> values;
  std::string all = Ansi(stored);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find('\n', start);
    std::string value = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cleaned;
    for (char c : value) {
      if (c == '^' || c == '\r') continue;
      cleaned += c == ' ' ? '_' : c;
    }
    while (!cleaned.empty() && cleaned.back() == '_') cleaned.pop_back();
    values.push_back(cleaned);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (values.size() == 1 && values[0].empty()) values.clear();
  return values;
}

}  // namespace

// --- Object -----------------------------------------------------------------------------------

TBmxTable::TBmxTable(TBmxServices* services) : TBmxRelation(services) {
  std::random_device seed;
  RandomState = seed();
}

TBmxTable::~TBmxTable() {
  if (GetActive()) {
    try {
      InternalClose();
    } catch (const std::exception&) {
    }
  }
  CloseFiles();
  LogOut();
}

std::unique_ptr<TBmxClientStorage> TBmxTable::NewStorage(TMrvFileSystem* fileSystem) {
  TBmxPageManager* manager = PageManager ? PageManager : &ThePageManager();
  return std::make_unique<TBmxClientStorage>(manager, fileSystem, Services->GetSessionNumber());
}

TMrvFileSystem* TBmxTable::DataFileSystem() {
  if (DataFile) return DataFile->GetFileSystem();
  return Services->DetermineFileSystem(platform::ExtractFileDir(FileName));
}

void TBmxTable::CreateStorages(TMrvFileSystem* fileSystem) {
  DataFile = std::make_unique<TBmxDataFile1>(NewStorage(fileSystem),
                                             [this](int16_t number, std::string_view detail) { Error(number, detail); });
  DataFile->GetClientStorage()->SetFileName(platform::AnsiToWide(FileName));
  MemoFile = std::make_unique<TBmxMemoFile>(NewStorage(fileSystem));
  MemoFile->GetStorage()->SetFileName(platform::AnsiToWide(platform::ChangeFileExt(FileName, MmoExt)));
  BlobFile = std::make_unique<TBmxBlobFile>(NewStorage(fileSystem));
  BlobFile->GetStorage()->SetFileName(platform::AnsiToWide(platform::ChangeFileExt(FileName, BlbExt)));
  RelationTable = IsRelationDataFile(FileName);
}

void TBmxTable::InitDataFile(int16_t level) {
  CreateStorages(DataFileSystem());
  DataFile->SetTableLevel(level);
}

// --- Names --------------------------------------------------------------------------------------

bool TBmxTable::GetActive() { return DataFile && DataFile->GetIsOpen(); }

std::string TBmxTable::GetFullName() { return platform::ExtractFileName(FileName); }

std::string TBmxTable::GetName() { return Name; }

void TBmxTable::SetFileName(std::string_view fileName) {
  FileName.assign(fileName);
  Name = F_Name(FileName);
  TBmxRelationSlots::MoveNamesEpoch();
}

int16_t TBmxTable::GetFileVersion() { return DataFile ? DataFile->GetTableLevel() : int16_t(5); }

int32_t TBmxTable::GetRecordSize() { return DataFile ? DataFile->GetRecordSize() : 0; }

int32_t TBmxTable::GetRecordCount() { return GetActive() ? DataFile->GetRecordCount() : 0; }

int32_t TBmxTable::GetCapacity() { return DataFile ? DataFile->GetCapacity() : BmxDefaultCapacity; }

TBmxEncryption* TBmxTable::GetEncryption() { return DataFile ? DataFile->GetEncryption() : nullptr; }

TBmxCheckDef* TBmxTable::GetConstraint(int32_t position) {
  return dynamic_cast<TBmxCheckDef*>(Checks.GetNamedDef(position));
}

TBmxForeignKeyDef* TBmxTable::GetIntegrityRule(int32_t position) {
  return dynamic_cast<TBmxForeignKeyDef*>(Rules.GetNamedDef(position));
}

std::string TBmxTable::GetIndexFilePath(TBmxIndexKind) {
  return BmxIncludeTrailingDelimiter(platform::ExtractFileDir(FileName));
}

TMrvFileSystem* TBmxTable::GetIndexFileSystem(TBmxIndexKind) { return DataFileSystem(); }

std::string TBmxTable::GetPhysicalDirectory() {
  if (Services->GetDatabaseType() == bmxservices::dbtSingleFile && Services->GetLockFileSystem())
    return BmxIncludeTrailingDelimiter(Services->GetLockFileSystem()->GetBaseDirectory());
  TMrvFileSystem* fs = DataFileSystem();
  const std::string expanded = fs ? fs->ExpandFileName(FileName) : FileName;
  return BmxIncludeTrailingDelimiter(platform::ExtractFileDir(expanded));
}

std::string TBmxTable::GetLockFileBaseName() {
  return LockFileBaseName(GetPhysicalDirectory(), ContainerFileName, GetName());
}

std::string TBmxTable::GetRedoFileBaseName() {
  if (!ContainerFileName.empty()) return RedoLogBaseName("", ContainerFileName, GetName());
  // The redo log lies beside the data file, on its file system.
  return BmxIncludeTrailingDelimiter(platform::ExtractFileDir(FileName)) + GetName();
}

int16_t TBmxTable::CheckFileNames(std::string_view table, const std::vector<std::string>& indexes) {
  constexpr std::size_t kDirectoryEntry = 255;
  const bool inContainer = !ContainerFileName.empty();
  // A directory entry holds the name's bytes as the file system gets them.
  const auto inDirectory = [&](const std::string& name) {
    return platform::AnsiToUtf8(name).size() + 1 <= kDirectoryEntry;
  };
  const auto fits = [&](const std::string& name) {
    return inContainer ? name.size() + 1 <= std::size_t(MrvMaxNameLength) : inDirectory(name);
  };
  // Every extension of the set has four characters; the data file's own
  // may be longer.
  const std::string extension = platform::ExtractFileExt(FileName);
  const std::string longest = extension.size() > DatExt.size() ? extension : std::string(DatExt);
  const std::string tableText(table);
  bool tableFits = !tableText.empty() && fits(tableText + longest);
  // A table in a container has its flush journal there and its lock file
  // beside it, both named after the container and the table.
  if (tableFits && inContainer) tableFits = fits(F_Name(ContainerFileName) + "!" + tableText + std::string(DatExt));
  if (!tableFits) {
    Services->SetLastErrorWithMaxLength(err::BadTableName, table, LongestTableName({}));
    return -err::BadTableName;
  }
  for (const std::string& index : indexes) {
    // From level 4 on an index file is named after its table; before, by
    // the index alone.
    std::string file = GetFileVersion() >= 4 ? tableText + "!" + index + std::string(IndExt) : index;
    if (GetFileVersion() < 4 && platform::ExtractFileExt(file).empty()) file += IndExt;
    if (!fits(file)) return FailWith(err::BadIndexName, index);
  }
  return 0;
}

int16_t TBmxTable::CheckIndexListName(std::string_view name, std::string_view listed) {
  // The data file's list of index names keeps 12 characters a name at level
  // 1 and 44 above (bytes up to level 4, UTF-16 units at level 5): a longer
  // name would come back cut on the next open, the index lost or taken for
  // another.
  const int16_t level = GetFileVersion();
  const std::size_t room = level <= 1 ? 12 : 44;
  const std::size_t length = level >= 5 ? platform::AnsiToWide(listed).size() : listed.size();
  if (length > room) return FailWith(err::BadIndexName, name);
  return 0;
}

std::size_t TBmxTable::LongestTableName(const std::vector<std::string>& indexes) {
  constexpr std::size_t kDirectoryEntry = 255;
  const bool inContainer = !ContainerFileName.empty();
  // The room an entry has for a name, less the "~" of a restructure.
  const std::size_t room = (inContainer ? std::size_t(MrvMaxNameLength) : kDirectoryEntry) - 1;
  const auto size = [&](const std::string& text) {
    return inContainer ? text.size() : platform::AnsiToUtf8(text).size();
  };
  const auto within = [&](std::size_t taken) { return taken < room ? room - taken : 0; };
  const std::string extension = platform::ExtractFileExt(FileName);
  std::size_t longest = within(size(extension.size() > DatExt.size() ? extension : std::string(DatExt)));
  if (inContainer) longest = std::min(longest, within(size(F_Name(ContainerFileName) + "!" + std::string(DatExt))));
  if (GetFileVersion() >= 4)
    for (const std::string& index : indexes) longest = std::min(longest, within(size("!" + index + std::string(IndExt))));
  return longest;
}

std::string TBmxTable::CandidateKeyIndexName(const TBmxCandidateKeyDef& key, int32_t position) {
  if (!key.GetName().empty()) return key.GetName();
  return key.GetPrimary() ? "sys_Primary" : "sys_Unique" + std::to_string(position);
}

std::string TBmxTable::GetJournalFileName() { return GetRedoFileBaseName() + (RelationTable ? ".rjn" : ".jnl"); }

std::string TBmxTable::GetBlobBaseDir(int32_t) { return GetPhysicalDirectory(); }

void TBmxTable::GetBaseField(int32_t column, std::string& tableName, std::string& columnName) {
  tableName = GetName();
  columnName = GetFieldName(column);
}

int32_t TBmxTable::FindColumnReference(std::string_view columnName) {
  if (!columnName.empty() && columnName[0] == '$') columnName.remove_prefix(1);
  return RecNr(columnName);
}

void TBmxTable::GetIDIndexVector(TLongIndexVector& vector) {
  vector.fill(TIndexVectorItem{});
  if (!DataFile) return;
  std::vector<uint8_t> bytes(256 * 5);
  DataFile->GetIDIndexVector(bytes.data());
  IndexVectorFromBytes(bytes.data(), vector);
}

void TBmxTable::SetIdIndexVector(const TLongIndexVector& vector) {
  if (!DataFile) return;
  std::vector<uint8_t> bytes(256 * 5);
  IndexVectorToBytes(vector, bytes.data());
  DataFile->SetIDIndexVector(bytes.data());
}

int32_t TBmxTable::GetFirstRecordNo() { return GetActive() ? DataFile->GetFirstRecordNo() : -err::RecordNotFound; }
int32_t TBmxTable::GetNextRecordNo(int32_t r) { return GetActive() ? DataFile->GetNextRecordNo(r) : -err::RecordNotFound; }
int32_t TBmxTable::GetPrevRecordNo(int32_t r) { return GetActive() ? DataFile->GetPrevRecordNo(r) : -err::RecordNotFound; }
int32_t TBmxTable::GetLastRecordNo() { return GetActive() ? DataFile->GetLastRecordNo() : -err::RecordNotFound; }

void TBmxTable::GetUsage(TBmxTableUsage& usage) {
  usage = TBmxTableUsage{};
  if (LockFile) {
    try {
      LockFile->GetLockInfo(usage);
      return;
    } catch (const EBmxEngine&) {
    }
  }
  usage.SessionCount = 1;
}

int16_t TBmxTable::NetUsers() {
  if (!LockFile) return 0;
  TBmxTableUsage usage;
  GetUsage(usage);
  return int16_t(usage.SessionCount);
}

// A relation table's system index over one link that the classic full
// text rebuilt as a fast relation index: the same first item, then the
// other link's record position, then optionally the link's weight.
bool TBmxTable::IsFastRelationIndex(const TLongIndexVector& intended, const TLongIndexVector& stored) const {
  if (!RelationTable || intended[0].ColumnNo == 0 || intended[1].ColumnNo != 0) return false;
  if (!(stored[0] == intended[0]) || stored[1].KeyType != bctLinkPosition || stored[1].ByteCount != 4) return false;
  const uint16_t other = intended[0].ColumnNo == 1 ? 2 : 1;
  if (stored[1].ColumnNo != other) return false;
  std::size_t next = 2;
  if (stored[2].ColumnNo == IndexExpressionColumn && stored[2].KeyType == bctSmallInt && stored[2].ByteCount == 2)
    next = 3;
  return stored[next].ColumnNo == 0;
}

std::unique_ptr<TBmxCandidateKeyDef> TBmxTable::CreateCandidateKey() {
  if (PrimaryIndexNo == NoIndexNo || !GetIndexFile(PrimaryIndexNo)) return nullptr;
  return std::make_unique<TBmxCandidateKeyDef>(GetIndexFile(PrimaryIndexNo)->GetIndexName(),
                                               IndDefStr(PrimaryIndexNo, true, false, 1), true);
}

bool TBmxTable::HasRelTable(std::string_view name) {
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (GetDataType(c) != bctRelation) continue;
    if (StrCmpIAnsi(CalcRelTableName(GetFieldName(c)), name) == 0) return true;
  }
  return false;
}

void TBmxTable::AddCheck(std::unique_ptr<TBmxCheckDef> check) { Checks.Add(std::move(check)); }

// --- Columns ------------------------------------------------------------------------------------

void TBmxTable::InitColumns() {
  // Whatever was worked out from the columns before is not trusted.
  DropReadAhead();
  ClearColumns();
  const int16_t level = GetFileVersion();
  int32_t position = 0;
  for (int32_t n = 1; n <= DataFile->GetColumnCount(); ++n) {
    TColumnDefinition stored;
    if (!DataFile->GetTableDef(n, stored)) break;
    const int16_t type = stored.Type;
    const uint32_t flags = stored.Options;
    std::unique_ptr<TBmxColumnDef> def;
    switch (type) {
      case bctChar: def = std::make_unique<TBmxStringColumnDef>(stored.Name, 1, flags, type); break;
      case bctString:
      case bctWideString:
        def = std::make_unique<TBmxStringColumnDef>(stored.Name, GetMaxStringLen(stored), flags, type);
        break;
      case bctFloat:
        def = std::make_unique<TBmxNumberColumnDef>(stored.Name, int16_t(stored.Detail & 15), flags, type);
        break;
      case bctEnum: {
        const std::vector<std::string> values = EnumValues(stored.EnumValues);
        def = std::make_unique<TBmxEnumColumnDef>(stored.Name, &values, flags, type);
        break;
      }
      case bctRecordId: def = std::make_unique<TBmxRecordIdColumnDef>(stored.Name, "", flags, type); break;
      case bctLink:
      case bctRelation: def = std::make_unique<TBmxAdlColumnDef>(stored.Name, stored.LinkedTable, flags, type); break;
      case bctTime: def = std::make_unique<TBmxTimeColumnDef>(stored.Name, stored.Detail, flags, type); break;
      default: def = std::make_unique<TBmxColumnDef>(stored.Name, flags, type); break;
    }
    def->Size = int16_t(stored.SizeLessOne + 1);
    def->Position = position;
    position += def->Size;
    // Without the calculated flag the expression is the column's default
    // (its initialisation), unless it holds the range of a range check.
    if (!stored.Expression.empty() && ((flags & coCalculated) || !(flags & coRangeCheck)))
      def->SetCalculation(TBmxCalculation::CreateCalculation(Services, stored.Expression, level));
    ColumnDefs.Add(std::move(def));
  }
  ColumnDefsLoaded();
}

void TBmxTable::ColumnDefsLoaded() {
  RecordIdColumn = 0;
  TBmxRelation::ColumnDefsLoaded();
}

int16_t TBmxTable::OpenForTranslate() {
  const int16_t r = TBmxRelation::OpenForTranslate();
  InitColumns();
  return r;
}

int16_t TBmxTable::CloseForTranslate() { return TBmxRelation::CloseForTranslate(); }

// --- The indexes every table carries ------------------------------------------------------------------

void TBmxTable::NormIndFiles(TMrvObjectList& candidateKeys) {
  PrimaryIndexNo = RecordIdIndexNo = LinkIndexNo = NoIndexNo;
  auto add = [&](const std::string& name, const TLongIndexVector& vector) -> int16_t {
    const int16_t n = int16_t(LastIndexNo + 1);
    if (n > MaxIndexNo) return -1;
    NewInd(uint8_t(n), name);
    LastIndexNo = n;
    Indexes[std::size_t(n)]->SetIV(vector);
    return n;
  };
  for (int32_t i = 0; i < candidateKeys.GetCount(); ++i) {
    auto* key = dynamic_cast<TBmxCandidateKeyDef*>(candidateKeys.GetItem(i));
    if (!key) continue;
    TLongIndexVector vector{};
    if (!ColumnListVector(*this, KeyColumns(*key), vector)) continue;
    const int16_t n = add(CandidateKeyIndexName(*key, i), vector);
    if (n < 0) continue;
    if (key->GetPrimary() && PrimaryIndexNo == NoIndexNo) {
      Indexes[std::size_t(n)]->SetPrimary();
      PrimaryIndexNo = uint8_t(n);
    } else {
      Indexes[std::size_t(n)]->SetUnique();
    }
  }
  if (RecordIdColumn > 0) {
    const bool primaryServes = PrimaryIndexNo != NoIndexNo &&
                               (Indexes[PrimaryIndexNo]->GetIV()[0].ColumnNo & ~IndexDescendingBit) == RecordIdColumn;
    if (primaryServes) {
      RecordIdIndexNo = PrimaryIndexNo;
    } else {
      TLongIndexVector vector{};
      vector[0] = {uint16_t(RecordIdColumn), 4, uint8_t(bctRecordId)};
      const int16_t n = add(CalcAdlIndexName(-1), vector);
      if (n >= 0) RecordIdIndexNo = uint8_t(n);
    }
    TLongIndexVector idVector{};
    GetIDIndexVector(idVector);
    if (idVector[0].ColumnNo != 0) {
      const int16_t n = add(CalcAdlIndexName(-2), idVector);
      if (n >= 0) {
        if (UniqueId) Indexes[std::size_t(n)]->SetUnique();
        LinkIndexNo = uint8_t(n);
      }
    } else {
      LinkIndexNo = PrimaryIndexNo != NoIndexNo ? PrimaryIndexNo : RecordIdIndexNo;
    }
  }
  int16_t linkNumber = 1;
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (GetDataType(c) != bctLink || IsOptionSet(c, coNotIndexed)) continue;
    TLongIndexVector vector{};
    vector[0] = {uint16_t(c), 4, uint8_t(bctLink)};
    add(CalcAdlIndexName(linkNumber++), vector);
  }
  for (int32_t i = 0; i < Rules.GetCount(); ++i) {
    TBmxForeignKeyDef* rule = GetIntegrityRule(i);
    TLongIndexVector vector{};
    if (!rule || !ColumnListVector(*this, RuleColumns(*rule), vector)) continue;
    add("sys_FK" + rule->GetName(), vector);
  }
}

void TBmxTable::CreateIndexes() {
  std::vector<std::string>& names = DataFile->IndexNames();
  const int16_t level = GetFileVersion();
  for (std::string& stored : names) {
    // Names come from the file: an index file lies beside the table, so a
    // name that would lead elsewhere names none.
    if (stored.empty() || stored.find_first_of("\\/:") != std::string::npos || stored.find("..") != std::string::npos)
      continue;
    if (TestExt(stored, FtiExt)) {
      const std::string name = platform::ChangeFileExt(stored, "");
      if (GetFullTextIndexNo(name) <= 0) AddFullTextIndex(name);
      continue;
    }
    if (level <= 3 && platform::ExtractFileExt(stored).empty()) stored += IndExt;
    const TBmxIndexKind kind = GetIndexKind(stored);
    if (kind != tikUser && kind != tikTemporary) continue;
    if (GetIndexNo(stored) >= 0) continue;
    const int16_t n = int16_t(LastIndexNo + 1);
    if (n > MaxIndexNo) break;
    NewInd(uint8_t(n), stored);
    LastIndexNo = n;
  }
}

int16_t TBmxTable::WriteIndNames() {
  if (!DataFile) return 0;
  std::vector<std::string> names;
  for (int16_t n = 0; n <= LastIndexNo; ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    if (!index->GetIsAutomatic() || StrCmpIAnsi(index->GetIndexName(), CalcAdlIndexName(-2)) == 0)
      names.push_back(index->GetIndexName());
  }
  for (const auto& ft : FulltextIndexes)
    if (ft) names.push_back(ft->GetName() + std::string(FtiExt));
  DataFile->IndexNames() = names;
  const int32_t r = DataFile->WriteIndexNames();
  return int16_t(r < 0 ? r : 0);
}

// --- Creating -------------------------------------------------------------------------------------------

int16_t TBmxTable::NewFile(TMrvObjectList* candidateKeys, const TBmxNamedDefs* integrityRules) {
  // Secure flush asked for by the creator (SetRights before the call)
  // forces the new files to the disk before the call returns.
  const bool secure = (Rights & RightSecureFlush) != 0;
  Rights = uint16_t(0x10F | (secure ? RightSecureFlush : 0));
  int16_t result = int16_t(DataFile->NewFile(candidateKeys, integrityRules));
  if (result < 0) {
    Error(int16_t(-result), FileName);
    CloseFiles();
    return result;
  }
  Rules.Clear();
  if (integrityRules) {
    for (int32_t i = 0; i < integrityRules->GetCount(); ++i)
      if (TBmxNamedDef* rule = integrityRules->GetNamedDef(i)) Rules.Add(rule->Clone());
  }
  InitColumns();
  RecordBuffer.assign(std::size_t(std::max(GetRecordSize(), 1)), 0);
  if (DataFile->GetHasMemos()) {
    MemoFile->SetTableLevel(GetFileVersion());
    MemoFile->SetEncryption(DataFile->GetEncryption());
    result = MemoFile->NewFile();
    if (result < 0) Error(int16_t(-result), GetName());
  }
  if (result >= 0 && DataFile->GetHasBlobs()) {
    BlobFile->SetBlockSize(int32_t(Services->BlobBlockSize));
    BlobFile->SetEncryption(DataFile->GetEncryption());
    result = BlobFile->NewFile();
    if (result < 0) Error(int16_t(-result), GetName());
  }
  if (result >= 0) {
    TMrvObjectList none(false);
    NormIndFiles(candidateKeys ? *candidateKeys : none);
    for (int16_t n = 0; n <= LastIndexNo && result >= 0; ++n) {
      TBmxIndexFile* index = GetIndexFile(uint8_t(n));
      if (!index) continue;
      const int32_t pageSize = index->GetBTree().CalcPageSize(index->GetStoredKeySize(), GetCapacity());
      result = index->Erzeuge_Index(pageSize);
      if (result < 0) Error(int16_t(-result), index->GetIndexName());
    }
  }
  // The data file's making wrote the names it held: a table without an
  // index to name needs no second write of an empty list.
  if (result >= 0 && (LastIndexNo >= 0 || !FulltextIndexes.empty() || !DataFile->IndexNames().empty()))
    result = WriteIndNames();
  TMrvFileSystem* fs = DataFileSystem();
  std::vector<std::string> made = {FileName};
  if (DataFile->GetHasMemos()) made.push_back(platform::ChangeFileExt(FileName, MmoExt));
  if (DataFile->GetHasBlobs()) made.push_back(platform::ChangeFileExt(FileName, BlbExt));
  for (int16_t n = 0; n <= LastIndexNo; ++n)
    if (TBmxIndexFile* index = GetIndexFile(uint8_t(n))) made.push_back(index->GetIndexFileName());
  if (result >= 0) {
    result = Flush(false);
    // A scratch table is opened as soon as it is made: its files stay open
    // until then, so that the opening takes them, and their pages, from the
    // cache instead of opening and reading them again. They are this
    // session's alone from here on, as the exclusive opening would make them.
    if (result < 0 || !ScratchTable) {
      CloseFiles();
    } else {
      for (TBmxClientStorage* client : FlushStorages()) {
        TBmxPageManager& manager = *client->GetPageManager();
        manager.Acquire();
        client->GetStorage()->Exclusive = true;
        manager.Release();
      }
    }
    // The files were created and written: their bytes reach the disk, then
    // their names (the rule of bmxflushorder.h).
    if (result >= 0 && fs && !TBmxFlushOrder::Secure(secure).CreatedFiles(*fs, made))
      result = FailWith(err::WriteFile, FileName);
    if (result >= 0) return 0;
  } else {
    Undo();
    CloseFiles();
  }
  // Nothing of a failed creation stays: the files made are removed.
  for (const std::string& name : made)
    if (fs && fs->FileExists(name)) fs->DeleteFile(name);
  return result;
}

// --- Opening ----------------------------------------------------------------------------------------------

int16_t TBmxTable::EngineFailure(const EBmxEngine& e) {
  Services->SetLastError(e.GetErrorCode(), Ansi(e.GetDescription()));
  return int16_t(-e.GetErrorCode());
}

int16_t TBmxTable::InternalOpen(bool quiet) {
  TMrvFileSystem* fs = Services->DetermineFileSystem(platform::ExtractFileDir(FileName));
  if (!fs) fs = Services->GetDataFileSystem();
  CreateStorages(fs);
  // A scratch table is opened right after it was made; were its file gone,
  // opening its storage would say so.
  if (!fs || (!ScratchTable && !fs->FileExists(FileName))) {
    Error(err::FileNotFound, FileName);
    return -err::FileNotFound;
  }
  int16_t result = LogIn();
  if (result == -err::WriteFile) {
    Error(err::NoWriteAccess, FileName);
    return -err::NoWriteAccess;
  }
  if (result < 0) return result;
  // A scratch table's files are new, under a name of its own: no dead
  // writer left a journal or a redo log of them.
  result = ScratchTable ? int16_t(0) : RecoverJournal();
  if (result < 0) {
    LogOut();
    return result;
  }

  TMrvObjectList keys(true);
  Rules.Clear();
  platform::CriticalSectionLock guard(LockingSection);
  bool reading = false;
  auto raise = [this](int16_t failure) {
    const int16_t number = int16_t(-failure);
    BmxEngineError(number, Services->GetLastErrorDetail());
  };
  try {
    const int16_t locked = BeginRead(true);
    if (locked < 0) raise(locked);
    reading = true;
    // What the opening reads from here on is the table as of this lock's
    // grant, and the grant's entry read the change counter. The lock goes
    // back before the opening ends, and a later entry (a take-back of a
    // redo log that another session's lock refuses) reads the counter as
    // commits made meanwhile raised it: taken from there, the next lock
    // would see no change and keep the rows, record count and memo and
    // blob pages read here.
    LastChangeCount = LockFile ? LockFile->GetTableChangeCount() : 0;
    DataFile->SetPassword(Password);
    DataFile->Open(GetReadOnly(), GetExclusive(), &keys, &Rules);
    RecordBuffer.assign(std::size_t(std::max(GetRecordSize(), 1)), 0);
    if (!DataFile->GetLanguageDriver().empty()) {
      const int16_t driver = Services->LoadLangDriver(DataFile->GetLanguageDriver());
      if (driver < 0 && !quiet) BmxEngineError(int16_t(-driver), DataFile->GetLanguageDriver());
    }
    const std::string memoName = platform::ChangeFileExt(FileName, MmoExt);
    const std::string blobName = platform::ChangeFileExt(FileName, BlbExt);
    if (DataFile->GetHasMemos()) {
      MemoFile->SetTableLevel(GetFileVersion());
      MemoFile->SetEncryption(DataFile->GetEncryption());
      if (MemoFile->Open(GetReadOnly(), GetExclusive()) != 0 && !quiet) BmxEngineError(err::MemoFile, memoName);
    }
    if (DataFile->GetHasBlobs()) {
      BlobFile->SetTableLevel(GetFileVersion());
      BlobFile->SetEncryption(DataFile->GetEncryption());
      if (BlobFile->Open(GetReadOnly(), GetExclusive()) != 0 && !quiet) {
        MemoFile->Close();
        BmxEngineError(err::BlobFile, blobName);
      }
    }
    InitColumns();
    UnloadIndexes();
    LastIndexNo = -1;
    NormIndFiles(keys);
    CreateIndexes();
    for (int16_t n = 0; n <= LastIndexNo; ++n) {
      TBmxIndexFile* index = GetIndexFile(uint8_t(n));
      if (!index || !index->GetIsAutomatic() || index->GetIsOpen()) continue;
      // An automatic index is made again from the records when its file is
      // missing or does not open; a broken file goes first, since not every
      // file system lets a new file take an existing name.
      // A file whose stored definition is not the one the table gives this
      // index is no better than a broken one.
      if (!GetReadOnly()) {
        const TLongIndexVector intended = index->GetIV();
        const bool primary = index->GetPrimary();
        const bool unique = index->GetMustBeUnique();
        const bool sound = index->Open_Index() == 0 && index->GetIsOpen() &&
                           (index->GetIV() == intended || IsFastRelationIndex(intended, index->GetIV()));
        if (!sound) {
          DropIndexFile(*index);
          index->SetIV(intended);
          if (primary) {
            index->SetPrimary();
          } else if (unique) {
            index->SetUnique();
          }
          index->SetOpenFailed(false);
        }
      }
      const int16_t opened = OpenIndexFile(uint8_t(n), true);
      if (opened >= 0 && index->GetIsOpen()) continue;
      if (uint8_t(n) == LinkIndexNo && quiet) {
        LinkIndexNo = RecordIdIndexNo;
        continue;
      }
      BmxEngineError(int16_t(opened < 0 ? -opened : err::IndexCorrupt), Services->GetLastErrorText());
    }
    EndRead();
    reading = false;
    DoUnlock();
    ReadConstraints();
    if (!quiet) {
      const int16_t parents = OpenParentTables(quiet);
      if (parents < 0) raise(parents);
    }
    const int16_t undone = ScratchTable ? int16_t(0) : UndoCrashedTransaction();
    if (undone < 0) raise(undone);
    DoUnlock();
    RestartUnlockThread();
  } catch (const EBmxEngine& e) {
    if (reading) EndRead();
    ReadCount = WriteCount = ExclusiveCount = 0;
    DoUnlock();
    CloseFiles();
    LogOut();
    return EngineFailure(e);
  }
  return 0;
}

void TBmxTable::ReadConstraints() {
  Checks.Clear();
  for (const TBmxConstraintEntry& c : DataFile->GetConstraints())
    Checks.Add(std::make_unique<TBmxCheckDef>(c.Name, TBmxCondition::CreateCondition(Services, c.Expression,
                                                                                       GetFileVersion())));
}

int16_t TBmxTable::OpenParentTables(bool quiet) {
  for (int32_t i = 0; i < Rules.GetCount(); ++i) {
    TBmxForeignKeyDef* rule = GetIntegrityRule(i);
    if (!rule) continue;
    const std::string children = ColumnListDefinition(RuleColumns(*rule));
    if (FindIndex(children) < 0) {
      if (CreateIndex("IR_" + rule->GetName(), children, false, GetCapacity(), nullptr) < 0)
        return -err::NoNewError;
      if (FindIndex(children) < 0) {
        Error(err::IndexNotFound, rule->GetName());
        return -err::IndexNotFound;
      }
    }
    int16_t slot = Services->FindRltnIdx(rule->GetParentTableName());
    if (slot <= 0 && Session)
      slot = Session->OpenTable(platform::AnsiToWide(rule->GetParentTableName()), u"", Rights, quiet);
    TBmxRelation* parent = slot > 0 ? SessionRelation(slot) : nullptr;
    if (!parent) {
      if (quiet) continue;
      Error(err::ParentTable, rule->GetParentTableName());
      return -err::ParentTable;
    }
    if (parent->FindIndex(ColumnListDefinition(ParentColumns(*rule))) < 0) {
      Error(err::IndexNotFound, rule->GetParentTableName() + "." + rule->GetParentColumnNamesBmx());
      return -err::IndexNotFound;
    }
  }
  return 0;
}

// --- Closing ----------------------------------------------------------------------------------------------

void TBmxTable::UnloadIndexes() {
  for (auto& index : Indexes) {
    if (!index) continue;
    if (index->GetIsOpen()) index->Schliesse_Index();
    index.reset();
  }
  LastIndexNo = -1;
  for (auto& ft : FulltextIndexes)
    if (ft && ft->GetIsOpen()) ft->Close();
  FulltextIndexes.clear();
}

void TBmxTable::CloseFiles() {
  DropReadAhead();
  if (MemoFile) MemoFile->Close();
  if (BlobFile) BlobFile->Close();
  UnloadIndexes();
  if (DataFile) DataFile->Close();
}

int16_t TBmxTable::InternalClose() {
  if (GetActive()) {
    // A transaction does not outlive its table: what it changed is taken
    // back, as the next opener would do after a crash.
    if (RedoLog || !PendingActions.empty()) UndoModifications();
    if (GetReadOnly() || BeginExclusive() == 0) {
      RemoveUnneededTemporaryIndexes();
      if (!GetReadOnly()) EndExclusive();
    }
    StopUnlockThread();
    platform::CriticalSectionLock guard(LockingSection);
    DoUnlock();
    while (!EditedRecords.empty()) {
      const int32_t record = EditedRecords.begin()->first;
      for (int32_t k = EditedRecords.begin()->second; k > 0; --k) EndEdit(record);
    }
    if (HeldLock == tltWrite || WriteCount > 0 || ExclusiveCount > 0) Flush(false);
    if (ExclusiveCount > 0 && LockFile) {
      try {
        LockFile->UnlockExclusive();
      } catch (const EBmxEngine&) {
      }
    }
    ReadCount = WriteCount = ExclusiveCount = 0;
    DoUnlock();
  }
  const std::vector<TMrvFileSystem*> fileSystems = StorageFileSystems();
  CloseFiles();
  LogOut();
  // Closing the last file may commit what the table wrote (a container
  // commits its write phase then): a commit that failed fails the close.
  return CloseFailure(fileSystems);
}

std::vector<TMrvFileSystem*> TBmxTable::StorageFileSystems() {
  std::vector<TMrvFileSystem*> fileSystems;
  for (TBmxClientStorage* client : FlushStorages()) {
    if (!client || !client->IsOpen()) continue;
    TMrvFileSystem* fs = client->GetStorage()->FileSystem;
    if (fs && std::find(fileSystems.begin(), fileSystems.end(), fs) == fileSystems.end()) fileSystems.push_back(fs);
  }
  return fileSystems;
}

int16_t TBmxTable::CloseFailure(const std::vector<TMrvFileSystem*>& fileSystems) {
  int16_t result = 0;
  for (TMrvFileSystem* fs : fileSystems)
    if (fs->TakeCloseFailure() != 0 && result == 0) result = FailWith(err::WriteFile, GetName());
  return result;
}

// --- Multi-user log-in --------------------------------------------------------------------------------

int16_t TBmxTable::LogIn() {
  if (Rights & (RightExclusive | RightSingleUse)) {
    // A directory database keeps others out through the data file's own
    // share mode; a container's inner files have none.
    if (ContainerFileName.empty()) return 0;
    // The lock file lies on an operating-system file beside the container.
    // It is held without sharing whether or not it was there: a missing one
    // is made (empty, which a log-in takes as a header never written), so
    // that no session of any process can log in or make it while the table
    // is open here.
    const std::string name = platform::ChangeFileExt(GetLockFileBaseName(), RelationTable ? ".rnt" : ".net");
    uint32_t error = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto held = std::make_unique<platform::File>();
      if (held->Open(name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                     platform::FileShare::DenyAll)) {
        ExclusiveLockFile = std::move(held);
        ExclusiveLockFileMade = false;
        return 0;
      }
      error = platform::GetLastError();
      if (error != platform::ERROR_FILE_NOT_FOUND) break;
      if (held->Open(name, platform::FileAccess::ReadWrite, platform::FileCreation::CreateNew,
                     platform::FileShare::DenyAll)) {
        ExclusiveLockFile = std::move(held);
        ExclusiveLockFileMade = true;
        return 0;
      }
      error = platform::GetLastError();
      // Made (or deleted) by someone else meanwhile: opened as it now is.
      if (error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS &&
          error != platform::ERROR_FILE_NOT_FOUND)
        break;
    }
    // In use: refused as a directory database refuses a data file another
    // handle has open (a sharing violation).
    if (error == platform::ERROR_SHARING_VIOLATION) return FailWith(err::NoWriteAccess, FileName);
    // Where no lock file can be made, a table opened for reading only
    // cannot spoil anything of others; one to be written is refused.
    if ((Rights & RightWriteMask) == 0) return 0;
    return FailWith(err::NoWriteAccess, FileName);
  }
  if (Services->ConnectionId == 0) {
    Error(err::InvalidConnection, "");
    return -err::InvalidConnection;
  }
  if (Services->ConnectionName.empty()) {
    std::uniform_int_distribution<int> pick(1, 999);
    std::minstd_rand random(RandomState);
    Services->ConnectionName = "Conn" + std::to_string(pick(random));
  }
  TMrvFileSystem* fs = Services->GetLockFileSystem();
  if (!fs) {
    Error(err::InvalidConnection, "");
    return -err::InvalidConnection;
  }
  auto file = std::make_unique<TBmxLockFile>(*fs);
  file->SetOnHijack([this] {
    const bool saved = InLockFileEntry;
    InLockFileEntry = true;
    const bool done = LockFileHijack();
    InLockFileEntry = saved;
    return done;
  });
  file->SetConnection(Services->ConnectionId, 0, Services->ConnectionName);
  try {
    file->LogIn(GetLockFileBaseName(), RelationTable);
  } catch (const EBmxEngine& e) {
    // The lock file held by an exclusive use of the table (see above): the
    // table is refused as a data file held by another handle is.
    if (e.GetErrorCode() == err::TableLocked) return FailWith(err::NoWriteAccess, FileName);
    return EngineFailure(e);
  }
  LockFile = std::move(file);
  LastChangeCount = LockFile->GetTableChangeCount();
  // The log-in took over a crashed writer's write lock: it is held until
  // the opening takes the writer's redo log back.
  if (LockFile->GetTakeBackOwed()) HeldLock = tltWrite;
  return 0;
}

void TBmxTable::LogOut() {
  // A lock file the exclusive use made goes while it is still held, so that
  // nobody finds it between; when another handle has it open just then, it
  // stays, empty, and the next log-in writes its header.
  if (ExclusiveLockFile && ExclusiveLockFileMade) ExclusiveLockFile->RemoveName();
  ExclusiveLockFile.reset();
  ExclusiveLockFileMade = false;
  if (!LockFile) return;
  try {
    LockFile->LogOut();
  } catch (const EBmxEngine&) {
  }
  LockFile.reset();
}

// --- After a crash ------------------------------------------------------------------------------------

void TBmxTable::ForgetCachedPages() {
  if (!GetActive()) return;
  DropReadAhead();
  DataFile->Invalidate();
  if (MemoFile->GetIsOpen()) MemoFile->Update();
  if (BlobFile->GetIsOpen()) BlobFile->Update();
  for (int16_t n = 0; n <= LastIndexNo; ++n)
    if (TBmxIndexFile* index = GetIndexFile(uint8_t(n)); index && index->GetIsOpen()) index->Update();
}

int16_t TBmxTable::RecoverJournal() {
  TMrvFileSystem* fs = DataFileSystem();
  if (!fs) return 0;
  const std::string journal = GetJournalFileName();
  if (!fs->FileExists(journal)) return 0;
  // Only a dead writer leaves its journal: a live one holds the write lock
  // until it has removed it. Putting the bytes back needs that lock too.
  bool locked = false;
  if (LockFile && !InLockFileEntry && HeldLock != tltWrite) {
    try {
      if (!LockFile->LockTable(HeldLock, tltWrite, false, TableLockWait())) {
        Error(err::TableLocked, GetName());
        return -err::TableLocked;
      }
    } catch (const EBmxEngine& e) {
      return EngineFailure(e);
    }
    locked = true;
  }
  std::vector<TBmxClientStorage*> open;
  if (GetActive()) open = FlushStorages();
  const int16_t r = TBmxFlushJournal::Recover(*fs, journal, open);
  if (r == TBmxFlushJournal::jrRestored) ForgetCachedPages();
  if (locked) {
    try {
      LockFile->UnlockTable(tltWrite, HeldLock);
    } catch (const EBmxEngine&) {
    }
  }
  if (r < 0) {
    Error(int16_t(-r), journal);
    return r;
  }
  return 0;
}

int16_t TBmxTable::UndoCrashedTransaction() {
  if (!GetActive()) return 0;
  TMrvFileSystem* fs = DataFileSystem();
  const std::string base = GetRedoFileBaseName();
  const std::string logName = base + std::string(MultiUserExtensions(RelationTable).Redo);
  // A write lock taken over from a crashed writer at log-in is held from
  // then on: nobody got in between, and it goes once the log is back.
  const bool owed = LockFile && LockFile->GetTakeBackOwed();
  if (!fs || !fs->FileExists(logName) || RedoLog) {
    if (owed) LockFile->SetTakeBackDone();
    return 0;
  }
  // Otherwise the log is a dead session's only while nobody holds the
  // write lock.
  bool ownLock = false;
  if (LockFile && !InLockFileEntry) {
    const int16_t w = BeginWrite(false);
    if (w < 0) {
      if (owed) return w;
      Services->ClearLastError();
      // A crashed session's slot kept for its log beside live readers (it
      // died holding a read lock) is met again by a scan now that the table
      // is open: the scan takes the log back. A live session's log stays
      // open in that session, and nobody else can open it.
      try {
        LockFile->CheckSessions();
      } catch (const EBmxEngine&) {
      }
      Services->ClearLastError();
      return 0;
    }
    ownLock = true;
  }
  // A transaction open in this session took the log back at its first
  // write lock, and started its own; or the scan that granted the lock
  // took it back.
  const int16_t result = RedoLog || !fs->FileExists(logName) ? int16_t(0) : TakeBackLeftLog(*fs, base);
  if (result >= 0 && owed) LockFile->SetTakeBackDone();
  if (ownLock) EndWrite();
  return result;
}

int16_t TBmxTable::TakeBackLeftLog(TMrvFileSystem& fs, const std::string& base) {
  auto log = std::make_unique<TBmxRedoLog>(fs, base, RelationTable, GetRecordSize());
  // Taking a dead writer's log back is a repair: forced whatever the setting.
  log->SetSecureFlush(true);
  const int16_t opened = log->Open();
  if (opened == 0) {
    const TBmxIsolationLevel level = Services->GetIsolationLevel();
    Services->SetIsolationLevel(tilNone);
    const int16_t result = EndDeadTransaction(std::move(log));
    Services->SetIsolationLevel(level);
    return result;
  }
  const std::string name = log->GetFileName();
  // Only a log cut short before its header logs nothing. Anything else
  // may hold a transaction to take back: it stays for a later try, and
  // the table is not written over it.
  if (log->GetHeaderMissing()) {
    log.reset();
    if (fs.DeleteFile(name)) return 0;
    return FailWith(err::WriteFile, name);
  }
  return FailWith(opened == -1 ? err::TableLocked : err::ReadFile, name);
}

bool TBmxTable::LockFileHijack() {
  if (!GetActive()) return false;
  // The session that died wrote the files: what this table has cached of
  // them is no longer what they hold.
  ForgetCachedPages();
  if (RecoverJournal() < 0) return false;
  return UndoCrashedTransaction() >= 0;
}

}  // namespace brenmox::bmxtable
