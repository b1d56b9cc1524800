// Relation indexes: naming and kinds, finding, creating, opening and
// deleting indexes, and the definition text of an index.

#include <algorithm>
#include <cstdio>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Manages a relation's indexes: maps names to numbers, kinds and files, finds an index that fits a
// wanted vector, builds, opens and deletes indexes, and renders definitions as text. Naming splits
// at file version 4: from there names are plain words such as sys_Id, below it the file extension
// carries the kind. Creation runs from AddIndex or CreateTempIndex through NewIndex2, which
// checks, then takes a slot and builds the file under the write lock. Lookups go through
// CheckIndexOpen, which opens an index on first use. Methods returning int16_t mostly give an
// index number or zero on success and a negative code on failure.
bool SameTextAnsi(std::string_view a, std::string_view b) { return StrCmpIAnsi(a, b) == 0; }

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAnsi(text.substr(0, prefix.size()), prefix);
}

// The top-level column number shares its field with the descending mark, so it must be masked
// before it is compared with a column or used to look one up.
uint16_t ItemColumn(const TIndexVectorItem& item) { return uint16_t(item.ColumnNo & ~IndexDescendingBit); }

// The index-name part that levels 1 to 3 take from the table's file name.
std::string ShortTableName(const std::string& fullName, int16_t level) {
  // Level 1 keeps 8 characters and levels 2 and 3 keep 40, so two tables whose file names differ
  // only after that point get the same index-name prefix.
  std::string name = platform::ChangeFileExt(platform::ExtractFileName(fullName), "");
  return name.substr(0, level == 1 ? 8 : 40);
}


}  // namespace

// --- Naming ------------------------------------------------------------------------------------------

std::string TBmxRelation::CalcAdlIndexName(int16_t number) {
  // Numbers 1 to 9 are numbered indexes and -1 to -3 are special ones. Number 3 gives sys_In3 from
  // level 4 on and, for a table file orders, orders.in3 below it. Number -3 has a name only from
  // level 4 on; a number without a name gives an empty string.
  const int16_t level = GetFileVersion();
  if (level >= 4) {
    if (number >= 1 && number <= 9) return "sys_In" + std::to_string(number);
    if (number == -1) return "sys_Inr";
    if (number == -2) return "sys_Id";
    if (number == -3) return "sys_Primary";
    return {};
  }
  const std::string table = ShortTableName(GetFullName(), level);
  if (number >= 1 && number <= 9) return table + ".in" + std::to_string(number);
  if (number == -1) return table + ".inr";
  if (number == -2) return table + ".id";
  return {};
}

// Reverses CalcAdlIndexName: sys_In3 or orders.in3 gives 3, and -9999 means the name is none of
// these. Below level 4 only the extension is looked at, so the table part of the name is not
// checked against this relation.
int16_t TBmxRelation::GetAdlIndexType(std::string_view name) {
  if (GetFileVersion() >= 4) {
    // The length test comes first, so that name[6] is the single digit after the six characters of
    // the prefix and sys_In12 is turned down.
    if (name.size() == 7 && StartsWithText(name, "sys_In") && name[6] >= '1' && name[6] <= '9')
      return int16_t(name[6] - '0');
    if (SameTextAnsi(name, "sys_Inr")) return -1;
    if (SameTextAnsi(name, "sys_Id")) return -2;
    if (SameTextAnsi(name, "sys_Primary")) return -3;
    return -9999;
  }
  const std::string ext = platform::ExtractFileExt(name);
  if (ext.size() == 4 && StartsWithText(ext, ".in") && ext[3] >= '1' && ext[3] <= '9') return int16_t(ext[3] - '0');
  if (SameTextAnsi(ext, ".inr")) return -1;
  if (SameTextAnsi(ext, ".id")) return -2;
  return -9999;
}

// A number outside 100 to 299 leaves the name as the caller passed it in, so the caller has to set
// it beforehand.
void TBmxRelation::CalcConstraintIndexName(int32_t number, std::string& name) {
  if (number >= 100 && number <= 199) name = "sys_CK";
  else if (number >= 200 && number <= 299) name = "sys_FK";
}

// Number 7 gives tmp007 from level 4 on and, for a table file orders, orders.$07 below it.
// GetTmpIndexNumber and GetIndexKind rely on this layout, so the three must change together.
std::string TBmxRelation::CalcTmpIndexName(int32_t number) {
  char digits[16];
  if (GetFileVersion() >= 4) {
    std::snprintf(digits, sizeof digits, "%.3d", number);
    return std::string("tmp") + digits;
  }
  std::snprintf(digits, sizeof digits, "%.2d", number);
  return ShortTableName(GetFullName(), GetFileVersion()) + ".$" + digits;
}

int32_t TBmxRelation::GetTmpIndexNumber(std::string_view name) {
  std::string digits;
  if (GetFileVersion() >= 4) {
    // Capping the start at the name's length keeps substr from throwing out_of_range on a name
    // shorter than three characters; such a name ends in the EConvertError below instead.
    digits = std::string(name.substr(std::min<std::size_t>(3, name.size()), 3));
  } else {
    const std::string ext = platform::ExtractFileExt(name);
    digits = ext.size() >= 2 && ext[1] == '$' ? ext.substr(2, 2) : std::string();
  }
  int32_t n = 0;
  if (!platform::TryStrToInt(digits, n)) throw EConvertError("'" + digits + "' is not a valid integer value");
  return n;
}

// The kind decides which directory and file system an index uses, whether building it needs a
// right, and whether it may be swept away as temporary. It is worked out from the name alone,
// without looking at the index.
TBmxIndexKind TBmxRelation::GetIndexKind(std::string_view name) {
  if (GetFileVersion() >= 4) {
    if (!platform::ExtractFileExt(name).empty()) return tikUnknown;
    if (StartsWithText(name, "sys_")) {
      const std::string_view rest = name.substr(4);
      if (SameTextAnsi(rest, "Id") || SameTextAnsi(rest, "Inr")) return tikAdl;
      int32_t n = 0;
      // Takes a wider range than GetAdlIndexType: any positive number after the prefix counts
      // here, so sys_In12 is tikAdl although GetAdlIndexType gives -9999 for it.
      if (StartsWithText(rest, "In") && platform::TryStrToInt(rest.substr(2), n) && n > 0) return tikAdl;
      // Whatever else starts with sys_ lands here, including sys_Primary as well as the sys_CK and
      // sys_FK names.
      return tikConstraint;
    }
    // Unlike the other name tests here, this one minds case: TMP001 is a user index, tmp001 a
    // temporary one.
    if (name.substr(0, 3) == "tmp") return tikTemporary;
    return tikUser;
  }
  const std::string ext = platform::ExtractFileExt(name);
  // The .$$i extension has to be tested before the next line, which would otherwise take it for
  // temporary because its second character is a dollar sign.
  if (ext.empty() || SameTextAnsi(ext, ".ind") || SameTextAnsi(ext, ".$$i")) return tikUser;
  if (ext.size() == 4 && ext[1] == '$') return tikTemporary;
  if (SameTextAnsi(ext, ".inr") || SameTextAnsi(ext, ".id")) return tikAdl;
  if (ext.size() == 4 && StartsWithText(ext, ".in") && ext[3] >= '1' && ext[3] <= '9') return tikAdl;
  return tikUnknown;
}

// Turns a relative number into a slot number: -1 to -3 pick the three system indexes and positive
// numbers count on from the highest of them.
int16_t TBmxRelation::GetSysIndexNo(int16_t n) const {
  if (n == 0) return -1;
  if (n == -1) return int8_t(RecordIdIndexNo);
  if (n == -2) return int8_t(LinkIndexNo);
  if (n == -3) return int8_t(PrimaryIndexNo);
  // The stored numbers are read as signed, so 255 counts as -1 and drops out of the maximum. With
  // system indexes at 0, 1 and 255 the highest is 1, and n = 1 gives slot 2; with all three at
  // 255, n = 1 gives slot 0.
  const int8_t highest = std::max({int8_t(RecordIdIndexNo), int8_t(LinkIndexNo), int8_t(PrimaryIndexNo)});
  return uint8_t(highest + n);
}

void TBmxRelation::SetSystemIndexNos(uint8_t recordIdIndex, uint8_t linkIndex, uint8_t primaryIndex) {
  RecordIdIndexNo = recordIdIndex;
  LinkIndexNo = linkIndex;
  PrimaryIndexNo = primaryIndex;
}

std::string TBmxRelation::CalcIndexFileName(std::string_view indexName) {
  const std::string path = GetIndexFilePath(GetIndexKind(indexName));
  // From level 4 on the table name is put in front, which keeps equally named indexes of different
  // tables apart in one directory: index ByDate of table Orders becomes Orders!ByDate.ind.
  if (GetFileVersion() >= 4) return path + GetName() + "!" + std::string(indexName) + ".ind";
  std::string name = path + std::string(indexName);
  if (platform::ExtractFileExt(indexName).empty()) name += ".ind";
  return name;
}

// --- Finding ------------------------------------------------------------------------------------------

int16_t TBmxRelation::FindFreeIndexNo() {
  for (int16_t n = 0; n <= GetMaxIndexNo(); ++n)
    if (!GetIndexFile(uint8_t(n))) return n;
  return -1;
}

int16_t TBmxRelation::AppendInd(std::string_view indexName) {
  const int16_t n = FindFreeIndexNo();
  if (n < 0) return -err::TooManyIndexes;
  NewInd(uint8_t(n), indexName);
  // The searches here stop at the last index number, so it has to rise with a new highest slot or
  // the new index would not be found.
  LastIndexNo = std::max(LastIndexNo, n);
  return n;
}

// Compares without regard to case. Below level 4 the stored names carry an extension, so a bare
// name is completed with .ind in the same way as NewIndex2 does it.
int16_t TBmxRelation::GetIndexNo(std::string_view name) {
  std::string wanted(name);
  if (GetFileVersion() < 4 && platform::ExtractFileExt(wanted).empty()) wanted += ".ind";
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (index && SameTextAnsi(index->GetIndexName(), wanted)) return n;
  }
  return -err::IndexNotFound;
}

// Translates the definition into a vector and returns the first index whose leading columns agree
// with it. Sizes are not compared, and an index with further levels still matches. A negative
// result is either the translation's error or -1 for nothing found.
int16_t TBmxRelation::FindIndex(std::string_view definition) {
  TLongIndexVector wanted{};
  TBmxCoreCoder* coder = Services->GetCoder();
  const int16_t r = coder ? coder->TranslateIndexExpression2(definition, RltnIdx, wanted) : -BmxErrCannotCompile;
  if (r < 0) return r;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    // The search goes on past an index that can't be opened; its vector can't be relied on until
    // it is open.
    if (!CheckIndexOpen(uint8_t(n), true)) continue;
    const TLongIndexVector& have = GetIndexFile(uint8_t(n))->GetIV();
    bool match = true;
    for (std::size_t i = 0; i < wanted.size() && match; ++i)
      if (wanted[i].ColumnNo != 0 && have[i].ColumnNo != wanted[i].ColumnNo) match = false;
    if (match) return n;
  }
  return -1;
}

// Finds an index for a vector. With exact, columns, sizes and the number of levels must agree;
// without it, the wanted vector may be just the beginning of the index. With create, a miss leads
// to a temporary index, so the call can write files and take the write lock.
int16_t TBmxRelation::FindIndexNo(const TLongIndexVector& vector, bool exact, bool create) {
  const bool wantedExpression = IsExpressionVector(vector);
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    if (!CheckIndexOpen(uint8_t(n), true)) continue;
    const TBmxIndexFile& index = *GetIndexFile(uint8_t(n));
    const TLongIndexVector& have = index.GetIV();
    bool match = false;
    if (wantedExpression || index.GetIsExpression()) {
      // An expression vector keeps its text in the items after the first.
      TBmxCoreCoder* coder = Services->GetCoder();
      // Expressions match only expressions: the key sizes must be equal and the coder must find
      // the two formulas equivalent. Without a coder there is no match.
      match = wantedExpression && index.GetIsExpression() && have[0].ByteCount == vector[0].ByteCount &&
              coder && coder->IstGleicheFormel(RltnIdx, GetIndexVectorText(have), GetIndexVectorText(vector));
    } else {
      const int32_t levels = index.GetLevelCount();
      for (std::size_t i = 0; i < vector.size(); ++i) {
        if (vector[i].ColumnNo == 0) {
          // The wanted vector ends here with all its levels matched; under exact the index must
          // end at the same level too.
          match = !exact || have[i].ColumnNo == 0;
          break;
        }
        if (have[i].ColumnNo != vector[i].ColumnNo) break;
        // Without exact, a size may differ only in the index's last level, and only if the index
        // holds more than is wanted. An index on 4 and 21 bytes serves a request for 4 and 11
        // bytes, but not the other way round. In an earlier level a different size would shift the
        // levels after it.
        if (have[i].ByteCount != vector[i].ByteCount &&
            (exact || int32_t(i) != levels - 1 || vector[i].ByteCount > have[i].ByteCount))
          break;
      }
    }
    if (match) return n;
  }
  if (create && !GetReadOnly() && GetRecordCount() >= 0) return CreateTempIndex(vector, false);
  return -1;
}

int16_t TBmxRelation::IndexNummer(const TIndexVector& vector, bool exact, bool create) {
  TLongIndexVector full;
  AssignIndexVector(full, vector);
  return FindIndexNo(full, exact, create);
}

// Returns the 1-based level of a column in the index key and sets offset to the bytes before it.
// With items of 4, 21 and 8 bytes, the third column gives 3 and offset 25. Expression indexes have
// no columns to find and give -1 for both.
int16_t TBmxRelation::FindIndexField(int32_t column, uint8_t indexNo, int16_t& offset) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index || index->GetIsExpression()) {
    offset = -1;
    return -1;
  }
  offset = 0;
  const TLongIndexVector& vector = index->GetIV();
  for (int16_t i = 0; i < 10; ++i) {
    const TIndexVectorItem& item = vector[std::size_t(i)];
    if (item.ColumnNo == 0) return -1;
    // A column indexed with less than its full size counts as not found, since the key doesn't
    // hold the whole value. The offset is meaningful only when the result is positive.
    if (ItemColumn(item) == column) return item.ByteCount == uint16_t(GetFieldSize(column)) ? int16_t(i + 1) : -1;
    offset = int16_t(offset + item.ByteCount);
  }
  return -1;
}

bool TBmxRelation::CanIndexColumnType(int16_t type) {
  return type != bctMemo && type != bctBlob && type != bctRelation && type != bctWideMemo;
}

// Checks a vector against the table's present columns. It guards both ends: NewIndex2 calls it
// before building, and OpenIndexFile calls it on the vector just read from a file.
bool TBmxRelation::IV_Okay(const TLongIndexVector& vector) {
  int32_t sum = 0;
  if (IsExpressionVector(vector)) {
    sum = IndexExpressionKeySize;
  } else {
    bool afterPosition = false;
    for (const TIndexVectorItem& item : vector) {
      if (item.ColumnNo == 0) break;
      // A fast relation index carries a link's 16-bit weight after the
      // linked record's position.
      if (afterPosition && item.ColumnNo == IndexExpressionColumn && item.KeyType == bctSmallInt &&
          item.ByteCount == 2) {
        sum += item.ByteCount;
        // Clearing the mark lets one weight item follow each link position; a second in a row
        // falls through to the ordinary column checks.
        afterPosition = false;
        continue;
      }
      afterPosition = item.KeyType == bctLinkPosition;
      const uint16_t column = ItemColumn(item);
      // A link position isn't a value of a table column, so it is exempt from the column range and
      // type check here and from the size comparison below.
      if (item.KeyType != bctLinkPosition) {
        if (column < 1 || column > GetColumnCount() || GetDataType(column) != item.KeyType) return false;
      }
      if (!CanIndexColumnType(item.KeyType)) return false;
      // Text columns may be indexed with a size other than the field's, such as the first part of
      // a long string. Other column types must be indexed at their full size.
      if (item.KeyType != bctString && item.KeyType != bctWideString && item.KeyType != bctLinkPosition &&
          GetFieldSize(column) != int32_t(item.ByteCount))
        return false;
      if (item.ByteCount == 0) return false;
      sum += item.ByteCount;
    }
  }
  // The summed key bytes must agree with CalcIndSize, which counts 4 bytes more: items of 4 and 21
  // bytes sum to 25, so 29 is expected. An empty vector fails because its sum is 0.
  return sum > 0 && sum <= GetMaxIndSize() && CalcIndSize(vector) == sum + 4;
}

// --- Creating and deleting ------------------------------------------------------------------------------

int16_t TBmxRelation::AddIndex(std::string_view name, std::string_view definition, bool unique, int32_t capacity,
                               const TBmxProgressFunc& progress) {
  TLongIndexVector vector{};
  TBmxCoreCoder* coder = Services->GetCoder();
  const int16_t r = coder ? coder->TranslateIndexExpression2(definition, RltnIdx, vector) : -BmxErrCannotCompile;
  if (r < 0) return r;
  if (CalcIndexLevelCount(vector) > GetMaxIndLevelCount()) {
    Error(err::TooManyIndexLevels, definition);
    return -err::TooManyIndexLevels;
  }
  if (CalcIndexKeySize(vector) > GetMaxIndSize()) {
    Error(err::IndexTooLarge, definition);
    return -err::IndexTooLarge;
  }
  return NewIndex2(name, vector, unique, capacity, progress);
}

int16_t TBmxRelation::NewIndex2(std::string_view name, const TLongIndexVector& vector, bool unique,
                                int32_t capacity, const TBmxProgressFunc& progress) {
  const TBmxIndexKind kind = GetIndexKind(name);
  // Temporary indexes need no right, which lets FindIndexNo create one for a user who may not
  // build indexes.
  if (kind != tikTemporary && !(Rights & RightIndexBuilding)) {
    Error(err::NoIndexPermission, name);
    return -err::NoIndexPermission;
  }
  // With all slots in use, this tries to free some by dropping temporary indexes. It is only a
  // first test: AppendInd looks for a slot again under the write lock and has the final say.
  if (FindFreeIndexNo() < 0 && !RemoveUnneededTemporaryIndexes()) {
    Error(err::TooManyIndexes, name);
    return -err::TooManyIndexes;
  }
  if (!IV_Okay(vector)) {
    Error(err::InvalidIndexSpec, name);
    return -err::InvalidIndexSpec;
  }
  // Levels 1 to 3 keep a unique index's mark in the tenth item of the stored
  // vector: a unique index there takes at most nine items.
  if (unique && GetFileVersion() < 4 && CalcIndexLevelCount(vector) >= 10) {
    Error(err::TooManyIndexLevels, name);
    return -err::TooManyIndexLevels;
  }
  std::string indexName(name);
  if (GetFileVersion() < 4 && platform::ExtractFileExt(indexName).empty()) indexName += ".ind";
  const std::string fileName = CalcIndexFileName(indexName);
  TMrvFileSystem* fs = GetIndexFileSystem(kind);
  if (GetIndexNo(indexName) >= 0 || GetFullTextIndexNo(indexName) > 0) {
    Error(err::IndexAlreadyOpen, indexName);
    return -err::IndexAlreadyOpen;
  }
  // A scratch table's index files (from level 4 on) are named after the
  // table, whose name was new when it was made: they cannot be there yet,
  // and the look for them would list the private directory for a name of
  // another case.
  const bmxtable::TBmxTable* engine = AsEngineTable();
  const bool fresh = engine && engine->GetScratch() && GetFileVersion() >= 4;
  if (fs && !fresh && fs->FileExists(fileName)) {
    Error(err::IndexAlreadyExists, fileName);
    return -err::IndexAlreadyExists;
  }
  // From here on each path has to reach EndWrite, which is why failures are kept in result instead
  // of being returned at once.
  const int16_t locked = WaitWrite();
  if (locked < 0) return locked;
  int16_t result = AppendInd(indexName);
  if (result >= 0) {
    const uint8_t number = uint8_t(result);
    TBmxIndexFile& index = *GetIndexFile(number);
    const int16_t taken = index.SetIV(vector);
    if (taken < 0) {
      Error(int16_t(-taken), indexName);
      result = taken;
    } else {
      // The vector and the unique mark must be set before the file is built from them.
      if (unique) index.SetUnique();
      int16_t built = ErzeugeIndexFile(number, capacity, false, progress);
      // Under secure flush the new file reaches the disk, and its name,
      // before the table's list of indexes names it there (the end of the
      // write lock writes that list out).
      if (built == 0 && kind != tikTemporary && (Rights & bmxtable::RightSecureFlush) != 0 && fs) {
        index.Flush();
        const TBmxClientStorage* client = index.GetBTree().GetStorage();
        const TBmxStorage* storage = client ? client->GetStorage() : nullptr;
        if (!storage || !storage->FileSystem ||
            !TBmxFlushOrder::Secure(true).Created(*storage->FileSystem, storage->FileHandle, index.GetIndexFileName()))
          built = int16_t(-err::WriteError);
      }
      if (built != 0) {
        if (built == -err::WriteError) Error(err::WriteError, index.GetIndexFileName());
        // Undoes AppendInd and removes what was written of the file, so a failed build leaves
        // neither a slot nor a file that would block the name next time.
        DeleteIndex(number);
        result = built;
      } else {
        IndexAdded();
      }
    }
  } else {
    Error(int16_t(-result), indexName);
  }
  EndWrite();
  return result;
}

// Checks open indexes, full-text indexes and files on disk, the same three places where NewIndex2
// would refuse the name, but without reporting an error.
bool TBmxRelation::IndexNameTaken(std::string_view name) {
  std::string indexName(name);
  if (GetFileVersion() < 4 && platform::ExtractFileExt(indexName).empty()) indexName += ".ind";
  if (GetIndexNo(indexName) >= 0 || GetFullTextIndexNo(indexName) > 0) return true;
  TMrvFileSystem* fs = GetIndexFileSystem(GetIndexKind(name));
  return fs && fs->FileExists(CalcIndexFileName(indexName));
}

int16_t TBmxRelation::CreateTempIndex(const TLongIndexVector& vector, bool unique) {
  int16_t result = -err::IndexAlreadyExists;
  for (int32_t i = 1; i <= 99; ++i) {
    const std::string name = CalcTmpIndexName(i);
    // The last name is tried whatever it holds, so that a relation whose
    // names are all taken reports why.
    if (i < 99 && IndexNameTaken(name)) continue;
    result = NewIndex2(name, vector, unique, GetCapacity(), nullptr);
    // A name can be taken between the check above and the creation; only then is the next number
    // worth trying. Other errors would come back with any name, so they are returned at once.
    if (result != -err::IndexAlreadyExists && result != -err::IndexAlreadyOpen) return result;
  }
  return result;
}

void TBmxRelation::DeleteIndex(uint8_t indexNo) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return;
  // Kind and file name are fetched while the entry still exists, because RemoveInd gives it up and
  // the file is deleted after that. DeleteIndex doesn't ask whether deletion is allowed; callers
  // use CanDeleteIndex for that.
  const TBmxIndexKind kind = GetIndexKind(index->GetIndexName());
  const std::string fileName = index->GetIndexFileName();
  if (index->GetIsOpen()) {
    index->Undo();
    index->Schliesse_Index();
  }
  RemoveInd(indexNo);
  if (TMrvFileSystem* fs = GetIndexFileSystem(kind)) fs->DeleteFile(fileName);
}

// Returns 0 if the index may go. Automatic indexes are refused, others than temporary ones need
// the index-building right, and a held index counts as in use. While the relation is active, its
// listeners are asked too.
int16_t TBmxRelation::CanDeleteIndex(uint8_t indexNo) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return -err::IllegalOperation;
  if (index->GetIsAutomatic() ||
      (GetIndexKind(index->GetIndexName()) != tikTemporary && !(Rights & RightIndexBuilding)))
    return -err::IllegalOperation;
  bool allowed = !IsIndexHeld(index->GetIndexName());
  if (GetActive())
    for (IRelationListener* l : Listeners) l->CanDeleteIndex(indexNo, allowed);
  return allowed ? int16_t(0) : int16_t(-err::IndexInUse);
}

// Holds are counted by index name, not by number, so they don't pass to another index that later
// gets the same slot. Each call needs its own ReleaseIndex: after two holds and one release the
// index is still held.
int16_t TBmxRelation::HoldIndex(uint8_t indexNo) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return -err::IndexNotFound;
  const std::string& name = index->GetIndexName();
  for (auto& [held, count] : IndexHolds) {
    if (held == name) {
      ++count;
      return 0;
    }
  }
  IndexHolds.emplace_back(name, 1);
  return 0;
}

// Expects the name spelled as the index has it, since case counts here. A name that isn't held is
// ignored.
void TBmxRelation::ReleaseIndex(std::string_view indexName) {
  for (auto it = IndexHolds.begin(); it != IndexHolds.end(); ++it) {
    if (it->first != indexName) continue;
    if (--it->second <= 0) IndexHolds.erase(it);
    return;
  }
}

bool TBmxRelation::IsIndexHeld(std::string_view indexName) const {
  for (const auto& [held, count] : IndexHolds)
    if (held == indexName) return true;
  return false;
}

bool TBmxRelation::RemoveUnneededTemporaryIndexes() {
  auto unneeded = [this](uint8_t n) {
    TBmxIndexFile* index = GetIndexFile(n);
    if (!index) return false;
    if (GetIndexKind(index->GetIndexName()) == tikTemporary && CanDeleteIndex(n) == 0) return true;
    // CanDeleteIndex refuses automatic indexes, so one that failed to open has to be let through
    // separately to free its slot.
    return index->GetIsAutomatic() && index->GetOpenFailed();
  };
  bool any = false;
  // A look without the lock comes first, so exclusive access isn't requested when there is nothing
  // to remove.
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo() && !any; ++n) any = unneeded(uint8_t(n));
  if (!any) return false;
  if (CheckExclusive() < 0) return false;
  for (int16_t n = 50; n >= 0; --n) {
    // Tested again under exclusive access, because an index may have come into use since the first
    // look. True is returned even if nothing is left to remove by then.
    if (unneeded(uint8_t(n))) {
      DeleteIndex(uint8_t(n));
      NotifyIndexDeleted(uint8_t(n));
    }
  }
  EndExclusive();
  return true;
}

// --- Opening and walking ----------------------------------------------------------------------------------

TBmxIndexFile* TBmxRelation::OpenedIndex(uint8_t indexNo) {
  return indexNo != NoIndexNo && CheckIndexOpen(indexNo, true) ? GetIndexFile(indexNo) : nullptr;
}

bool TBmxRelation::CheckIndexOpen(uint8_t indexNo, bool quiet) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return false;
  if (!index->GetIsOpen()) OpenIndexFile(indexNo, quiet);
  // Fetched again after the attempt, so that the answer rests on the slot as it now stands and not
  // on the earlier pointer.
  index = GetIndexFile(indexNo);
  return index && index->GetIsOpen();
}

// Opens the index once and remembers a failure: when the open-failed mark is set, later calls
// report damage without touching the file. An automatic index that can't be opened is built anew
// instead.
int16_t TBmxRelation::OpenIndexFile(uint8_t indexNo, bool) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) return -err::IndexNotFound;
  auto corrupt = [&]() -> int16_t {
    Error(err::DamagedIndex, index->GetIndexName());
    return -err::DamagedIndex;
  };
  if (index->GetIsOpen()) return 0;
  if (index->GetOpenFailed()) return corrupt();
  const int16_t locked = WaitRead();
  if (locked < 0) return locked;
  // Another user may have opened the index or failed on it while this call waited for the lock, so
  // both states are tested again.
  if (index->GetIsOpen() || index->GetOpenFailed()) {
    EndRead();
    return index->GetIsOpen() ? int16_t(0) : corrupt();
  }
  const int16_t opened = index->Open_Index();
  EndRead();
  // A file can open properly and still describe columns the table doesn't have in that form. Such
  // an index is closed and marked, so its keys are never used with a wrong layout.
  if (opened == 0 && !IV_Okay(index->GetIV())) {
    index->Schliesse_Index();
    index->MarkDescriptionDamaged();
    Error(err::DamagedIndexDescription, index->GetIndexName());
    return -err::DamagedIndexDescription;
  }
  if ((opened == -1 || opened == -2) && index->GetIsAutomatic()) {
    const bool readOnly = index->GetReadOnly();
    // Building writes the file, so the read-only mark is lifted for the rebuild and put back
    // afterwards, whether it succeeded or not.
    index->SetReadOnly(false);
    const int16_t built = ErzeugeIndexFile(indexNo, GetCapacity(), false, nullptr);
    index->SetReadOnly(readOnly);
    if (built != 0) {
      index->Schliesse_Index();
      // Without this mark the next access would try the whole rebuild again. It also lets
      // RemoveUnneededTemporaryIndexes reclaim the slot.
      index->SetOpenFailed(true);
    }
    return built;
  }
  if (opened < 0 && opened >= -2) Error(err::ReadError, index->GetIndexFileName());
  return opened;
}

namespace {
template <class Op>
int16_t WalkIndex(TBmxRelation& relation, uint8_t indexNo, uint8_t* key, Op op) {
  const int16_t locked = relation.WaitRead();
  if (locked < 0) return locked;
  const int16_t result = relation.CheckIndexOpen(indexNo, false) ? op(*relation.GetIndexFile(indexNo), key)
                                                                 : int16_t(-err::DamagedIndex);
  relation.EndRead();
  return result;
}
}  // namespace

int16_t TBmxRelation::FindFirstIndexInfo(uint8_t indexNo, uint8_t* key) {
  return WalkIndex(*this, indexNo, key, [](TBmxIndexFile& i, uint8_t* k) { return i.Erster_Index(k); });
}
int16_t TBmxRelation::FindNextIndexInfo(uint8_t indexNo, uint8_t* key) {
  return WalkIndex(*this, indexNo, key, [](TBmxIndexFile& i, uint8_t* k) { return i.Naechster_Index(k); });
}
int16_t TBmxRelation::FindLastIndexInfo(uint8_t indexNo, uint8_t* key) {
  return WalkIndex(*this, indexNo, key, [](TBmxIndexFile& i, uint8_t* k) { return i.Letzter_Index(k); });
}
int16_t TBmxRelation::FindPrevIndexInfo(uint8_t indexNo, uint8_t* key) {
  return WalkIndex(*this, indexNo, key, [](TBmxIndexFile& i, uint8_t* k) { return i.Vorheriger_Index(k); });
}

// --- Definition text ----------------------------------------------------------------------------------------

std::string TBmxRelation::CalcIndexDefinition(const TLongIndexVector& vector, bool plain, bool numbers,
                                              int16_t sizeMode) {
  // The whole size: a size of four or more digits must read back as itself.
  auto suffix = [](const TIndexVectorItem& item) {
    int32_t size = item.ByteCount;
    // Sizes are shown in characters, without the one extra character the key holds: a string item
    // of 21 bytes and a wide string item of 42 bytes both give :20.
    if (item.KeyType == bctString) size -= 1;
    else if (item.KeyType == bctWideString) size = size / 2 - 1;
    return ":" + std::to_string(size);
  };
  if (IsExpressionVector(vector)) {
    std::string text = "(" + GetIndexVectorText(vector) + ")";
    // An expression has no field size to compare with, so modes 1 and 2 both write the size. The
    // first item holds it for the whole key.
    if (sizeMode > 0) text += suffix(vector[0]);
    return text;
  }
  std::string text;
  for (std::size_t i = 0; i < vector.size() && vector[i].ColumnNo != 0; ++i) {
    const TIndexVectorItem& item = vector[i];
    const uint16_t column = ItemColumn(item);
    if (i > 0) text += ", ";
    if (item.ColumnNo & IndexDescendingBit) text += "-";
    const bool known = column >= 1 && column <= GetColumnCount();
    if (numbers) {
      if (!plain) text += "$";
      text += std::to_string(column % 10000);
    } else if (!known) {
      // A column the table doesn't have is shown as a question mark, which avoids asking for the
      // name of a column out of range.
      text += "?";
    } else if (plain) {
      text += GetFieldName(column);
    } else {
      text += "${" + GetFieldName(column) + "}";
    }
    if (sizeMode == 2 || (sizeMode == 1 && known && GetFieldSize(column) != int32_t(item.ByteCount)))
      text += suffix(item);
  }
  return text;
}

std::string TBmxRelation::IndDefStr(uint8_t indexNo, bool plain, bool numbers, int16_t sizeMode) {
  // An empty result means the index couldn't be opened; its vector is needed for the text.
  if (!CheckIndexOpen(indexNo, true)) return {};
  return CalcIndexDefinition(GetIndexFile(indexNo)->GetIV(), plain, numbers, sizeMode);
}

// --- Index file callbacks --------------------------------------------------------------------------------------

void TBmxRelation::AttachIndexFile(TBmxIndexFile& index) {
  // The error callback keeps a pointer to this relation, so the relation must outlive any use the
  // index file makes of it.
  index.SetCallbacks(this, [this](int16_t number, std::string_view text) { Error(number, text); }, this);
}

}  // namespace brenmox
