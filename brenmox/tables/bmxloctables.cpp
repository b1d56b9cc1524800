// The local session's tables: opening engine tables into slots (with their
// relation tables and the password loop), temporary tables, creating,
// deleting and renaming tables, cloning, compacting and checking, and what
// an engine table asks of its session.

#include <algorithm>
#include <filesystem>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Names come in as UTF-16 and are handled here as ANSI bytes, so a name crosses Wide and Narrow
// whenever one method passes it on to another.
std::u16string Wide(std::string_view text) { return platform::AnsiToWide(text); }
std::string Narrow(std::u16string_view text) { return platform::WideToAnsi(text); }

// Both separators count, so "a/b" and "a\b" split into the same parts.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name without a drive, a separator or a ".." names a table of the
// database.
bool IsPlainName(std::string_view name) {
  // The colon is refused along with the separators, so "C:x" is not plain although it holds no
  // separator. Only a whole name of "." or ".." is refused: "a..b" passes, and so does an empty
  // name, which callers test for themselves where it matters.
  if (name.find_first_of("\\/:") != std::string_view::npos) return false;
  return name != "." && name != "..";
}

// The relative path's parts with "." dropped and ".." taken back; false
// when a ".." climbs above the start.
bool NormaliseRelative(std::string_view name, std::string& result) {
  // The parts work as a stack: "a\.\b\..\c" pushes a, drops ".", pushes b, takes b back and pushes
  // c, which gives "a\c".
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&]() -> bool {
    if (part == "..") {
      // The test is made part by part, so "a\..\..\b" fails at its second ".." even though a later
      // part follows.
      if (parts.empty()) return false;
      // An empty part, from a doubled, leading or trailing separator, falls through both branches
      // and leaves no trace in the result.
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : name) {
    if (IsSeparator(c)) {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  // The last part has no separator behind it, so it is flushed here; without this "a\.." would
  // come out as "a".
  if (!flush()) return false;
  result.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) result += '\\';
    result += parts[i];
  }
  // A path that cancels itself out, such as "a\..", names no file and is refused like one that
  // climbs too high.
  return !result.empty();
}

// A drive alone is enough: "C:x" counts as absolute although no separator follows the colon.
bool IsAbsolute(std::string_view name) {
  return (!name.empty() && IsSeparator(name[0])) || (name.size() >= 2 && name[1] == ':');
}

// Bytes from 0x80 up count as letters, so ANSI names with accented letters pass; digits are
// accepted from the second place on, since the first character is tested against the letters
// alone. The casts to unsigned char are needed because isalpha and isdigit are undefined for
// negative values.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  const auto alpha = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
  if (!alpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alpha(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)); });
}

// A field filled to its last byte has no terminator, so the length is bounded by the field's size.
std::string SpecText(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// --- Names ------------------------------------------------------------------------------------------

std::string TBmxLocalSession::CalcTableFileName(std::u16string_view name) {
  // An empty answer means the name was refused; OpenTable and CreateTable turn it into
  // err::FileNotFound.
  const std::string given = Narrow(name);
  std::string result;
  if (GetIsSingleFile()) {
    // Inside a container every name is a name of the container.
    std::string inner;
    // Leading separators are taken off before normalising, so "\a" and "a" name the same file of
    // the container.
    const std::string_view relative =
        IsAbsolute(given) ? std::string_view(given).substr(given.find_first_not_of("\\/")) : std::string_view(given);
    // A container has no drives, so a name with one cannot lie in it.
    if (given.size() >= 2 && given[1] == ':') return {};
    if (!NormaliseRelative(relative, inner)) return {};
    result = "\\" + inner;
  } else if (IsAbsolute(given)) {
    result = given;
  } else {
    // A relative name stays inside the database: a ".." may not lead out.
    std::string inner;
    if (!NormaliseRelative(given, inner)) return {};
    std::string base = Location;
    // A database without a location works in the current directory of the process.
    if (base.empty()) base = std::filesystem::current_path().string();
    result = platform::IncludeTrailingPathDelimiter(base) + inner;
  }
  // Only a name without an extension gets DatExt; one that brings its own keeps it.
  if (platform::ExtractFileExt(result).empty()) result += DatExt;
  return result;
}

bool TBmxLocalSession::GetTableDirectory(TBmxRelation& relation, std::string& directory) {
  // An engine table answers from its own file name; other kinds of relation are left to the base
  // class.
  if (auto* table = dynamic_cast<bmxtable::TBmxTable*>(&relation)) {
    directory = platform::ExtractFileDir(table->GetFileName());
    return true;
  }
  return TBmxRelationSlots::GetTableDirectory(relation, directory);
}

// --- Opening ------------------------------------------------------------------------------------------

bmxtable::TBmxTable* TBmxLocalSession::NewTable() {
  // The caller owns the raw pointer: OpenTable hands it to a slot, CreateTable keeps it in a
  // unique_ptr until it has a slot.
  auto* table = new bmxtable::TBmxTable(Services);
  table->SetPageManager(&GetPageManager());
  table->SetSession(this);
  table->SetContainerFileName(ContainerFileName);
  // The flag is on only while CreateAndOpenTempTable runs, so a table is marked as scratch when it
  // is made, both in CreateTable and in the OpenTable that follows.
  table->SetScratch(MakingScratch);
  return table;
}

void TBmxLocalSession::InitializeRelation(TBmxRelation& relation) {
  // The handlers capture the session by pointer, so a relation must not call them after its
  // session is gone. Both OpenTable and CreateTable set them before the relation goes into a slot.
  relation.OnCheckReferentialIntegrity = [this](TBmxRelation& child, const TBmxForeignKeyDef& rule,
                                                TRecordBuffer record) {
    return CheckReferentialIntegrity(child, rule, record);
  };
  // An insert has no rule to carry out here, so the handler reports success without looking at the
  // records.
  relation.OnExecuteInsertIntegrityRules = [](TBmxRelation&, TRecordBuffer, TRecordBuffer, bool) -> int16_t {
    return 0;
  };
  relation.OnExecuteUpdateIntegrityRules = [this](TBmxRelation& parent, TRecordBuffer newRecord,
                                                  TRecordBuffer oldRecord, bool checkOnly) {
    return ExecuteUpdateIntegrityRules(parent, newRecord, oldRecord, checkOnly);
  };
  relation.OnExecuteDeleteIntegrityRules = [this](TBmxRelation& parent, TRecordBuffer record, TRecordBuffer,
                                                  bool checkOnly) {
    return ExecuteDeleteIntegrityRules(parent, record, checkOnly);
  };
  relation.OnHasDeleteIntegrityRules = [this](TBmxRelation& parent) { return HasDeleteIntegrityRules(parent); };
}

void TBmxLocalSession::RelationOpened(TBmxRelation& relation) {
  // Rules resolved earlier were worked out against the tables open then; the new table may be one
  // they refer to, so they are resolved afresh when next needed.
  DropResolvedRules();
  for (int32_t i = 0; i < relation.GetConstraintCount(); ++i) {
    TBmxCheckDef* check = relation.GetConstraint(i);
    if (!check || !check->GetCondition()) continue;
    // Conditions are compiled against the slot the table now has. One that does not compile does
    // not undo the opening: its error ends here, whereas in CreateTable the same error makes the
    // creation fail.
    try {
      check->GetCondition()->Prepare(relation.GetRltnIdx());
    } catch (const EBmxEngine&) {
    }
  }
}

// Answers the slot, which is above 0, or a negated error. The unnamed parameter has no effect.
int16_t TBmxLocalSession::OpenTable(std::u16string_view name, std::u16string_view key, uint16_t mode,
                                    bool withRelated, bool, bool tolerant, bool keepMode) {
  // The slots in use are noted before anything is opened, so that a failure further down can close
  // what this call added and leave the rest open.
  TBmxRltnIdxSet before;
  GetCurrentRltnSet(before);
  int16_t slot = FindFreeRltnIdx();
  if (slot == 0) {
    // Slot 0 stands for "none free". Tables no longer needed are closed once to make room before
    // the call gives up.
    CloseUnneededTables(false, false);
    slot = FindFreeRltnIdx();
  }
  if (slot == 0) {
    Services->SetLastError(err::TooManyOpenTables, "");
    return -err::TooManyOpenTables;
  }
  const std::string given = Narrow(name);
  const std::string path = CalcTableFileName(name);
  if (path.empty()) {
    Services->SetLastError(err::FileNotFound, given);
    return -err::FileNotFound;
  }
  const std::string tableName = TBmxRelation::CalcStdTableName(platform::ChangeFileExt(given, ""));
  // An open table is refused here, not shared. Callers that accept an open one, such as
  // TryOpenTable, look for its slot before they come here.
  if (FindRltnIdx(tableName) != 0) {
    Services->SetLastError(err::TableAlreadyOpen, tableName);
    return -err::TableAlreadyOpen;
  }
  // A scratch table is new under a name of its own: no restructure of it
  // was ever begun.
  if (!ReadOnly && !MakingScratch) RecoverRestructure(path);
  bmxtable::TBmxTable* table = NewTable();
  InitializeRelation(*table);
  // From here the slot owns the table; the raw pointer holds only until FreeRelation or CloseFiles
  // lets go of it.
  SetRelation(slot, std::unique_ptr<TBmxRelation>(table));
  // Unless keepMode is set, the session's settings overrule the caller's rights: a read-only
  // session takes the write bits away and an exclusive one adds RightExclusive. RightSingleUse is
  // decided here alone, after the write bits are settled, because it depends on them.
  if (!keepMode) {
    if (ReadOnly) mode &= uint16_t(~bmxtable::RightWriteMask);
    if (Exclusive) mode |= bmxtable::RightExclusive;
    if (LockFreeReadOnly && (mode & bmxtable::RightWriteMask) == 0)
      mode |= bmxtable::RightSingleUse;
    else
      mode &= uint16_t(~bmxtable::RightSingleUse);
  }
  table->SetRights(mode);
  table->SetFileName(path);
  // An empty key means the database's key, not a table without one.
  table->SetPassword(key.empty() ? GetDatabaseKey() : std::u16string(key));
  int16_t result = table->Open(tolerant);
  // A file that may not be written is tried once more without the write rights, so the caller may
  // get a slot with fewer rights than it asked for and must ask the table if that matters.
  if (result == -err::NoWriteAccess && (mode & bmxtable::RightWriteMask) != 0) {
    table->SetRights(uint16_t(mode & ~bmxtable::RightWriteMask));
    result = table->Open(tolerant);
  }
  if (result < 0) {
    FreeRelation(slot);
    return result;
  }
  if (withRelated) {
    const int16_t related = OpenRelTables(slot);
    // A tolerant opening keeps the table even if one of its relation tables does not open;
    // otherwise the table and the relation tables opened so far are closed together.
    if (related < 0 && !tolerant) {
      TBmxRltnIdxSet opened = RltnIdxSetComplement(before);
      CloseFiles(opened);
      return related;
    }
  }
  AddDefaultAccessor(slot);
  CheckFiles(1);
  // This comes last because the conditions of the table's checks are compiled by slot and may need
  // its relation tables.
  RelationOpened(*table);
  return slot;
}

int16_t TBmxLocalSession::TryOpenTable(std::u16string_view name, std::u16string_view key, uint16_t mode,
                                       bool withRelated, bool noReadOnlyRetry) {
  // A table already open is answered as it stands: key and mode are not compared with those it was
  // opened with.
  const int16_t open = FindRltnIdx(Narrow(name));
  if (open > 0) return open;
  if (SecureFlush) mode |= bmxtable::RightSecureFlush;
  int16_t result = OpenTable(name, key, mode, withRelated, false, false, false);
  // This retry covers a file reported as not found, while OpenTable itself covers only
  // err::NoWriteAccess. The reduced mode stays in force for the password loop below.
  if (result == -err::FileNotFound && !noReadOnlyRetry) {
    mode &= uint16_t(~bmxtable::RightWriteMask);
    result = OpenTable(name, key, mode, withRelated, false, false, false);
  }
  const std::string table = Narrow(name);
  // The loop ends when a key fits, when another error turns up, or when the callback answers other
  // than 0; in that last case the caller still gets -err::WrongKey.
  while (result == -err::WrongKey && Services->PasswordCallback) {
    std::array<char16_t, 256> buffer;
    // The buffer is filled with a non-zero character and closed with a 0 in its last cell, so the
    // search for the end stops inside it even if the callback writes no terminator. A key can thus
    // have at most 255 characters.
    std::fill(buffer.begin(), buffer.end(), char16_t(0x5858));
    buffer[255] = 0;
    if (Services->PasswordCallback(GetHandle(), table.c_str(), buffer.data()) != 0) break;
    const std::u16string password(buffer.data(), std::find(buffer.begin(), buffer.end(), char16_t(0)) - buffer.begin());
    result = OpenTable(name, password, mode, withRelated, false, false, false);
    // The buffer is cleared after each attempt so that the entered key does not stay in it.
    std::fill(buffer.begin(), buffer.end(), char16_t(0));
  }
  return result;
}

int16_t TBmxLocalSession::OpenRelation(int32_t slot, bool first, bool tolerant, bool third) {
  // Unlike OpenTable, this opens a relation that already sits in its slot but is closed.
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation) return -err::TableNotOpen;
  TBmxRltnIdxSet before;
  GetCurrentRltnSet(before);
  DropResolvedRules();
  int16_t result = relation->Open(tolerant);
  // Dropped a second time, since rules may have been resolved while the relation was being opened.
  DropResolvedRules();
  if (result >= 0) {
    for (int32_t c = 1; c <= relation->GetColumnCount() && result >= 0; ++c) {
      // The relation tables are opened by recursion. One that is already active is passed over,
      // which also keeps tables that refer to each other from calling this without end.
      if (relation->GetDataType(c) != bctRelation) continue;
      auto* def = dynamic_cast<TBmxAdlColumnDef*>(relation->GetColumnDef(c));
      if (!def || def->RelTableRltnIdx == 0) continue;
      TBmxRelation* relTable = TBmxRelationSlots::GetRelation(def->RelTableRltnIdx);
      if (relTable && !relTable->GetActive()) result = OpenRelation(def->RelTableRltnIdx, first, tolerant, third);
    }
  }
  if (result < 0) {
    // The complement of the earlier set holds the relations opened by this call and by its
    // recursion; those open before stay open.
    TBmxRltnIdxSet opened = RltnIdxSetComplement(before);
    CloseFiles(opened);
    return result;
  }
  CheckFiles(1);
  return result;
}

int16_t TBmxLocalSession::OpenRelTables(int32_t slot) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
  // Only engine tables keep relation tables beside a data file, so for another relation there is
  // nothing to do and 0 is no error.
  if (!table) return 0;
  // ExtractFilePath keeps the closing separator, so the name can be appended directly;
  // ExtractFileDir, used elsewhere in these methods, drops it.
  const std::string directory = platform::ExtractFilePath(table->GetFileName());
  for (int32_t c = 1; c <= table->GetColumnCount(); ++c) {
    if (table->GetDataType(c) != bctRelation) continue;
    const std::string relName = table->CalcRelTableName(table->GetFieldName(c));
    // The name comes from the table's own file: it must name a file beside
    // the table.
    if (!IsPlainName(relName)) {
      Services->SetLastError(err::FileNotFound, relName);
      return -err::FileNotFound;
    }
    // A relation table that is already open is used as it is; opening it again would end in
    // err::TableAlreadyOpen.
    if (FindRelTable(relName) != 0) continue;
    // The relation table gets the rights the owner ended up with, so a table that fell back to
    // reading opens it for reading too. With the empty key it opens under the database's key, and
    // its own related tables are not followed.
    const int16_t r = OpenTable(Wide(directory + relName), u"", table->GetRights(), false, false, false, false);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxLocalSession::CreateAndOpenTempTable(std::u16string_view name, const std::vector<TBmxFieldSpec>& specs) {
  const std::string directory = Services->GetPrivateDir().empty() ? std::string() : Services->GetPrivateDir();
  if (directory.empty()) Services->SetPrivateDir("");
  MakingScratch = true;
  // The destructor resets the flag on every way out, exceptions included; if it stayed set, later
  // ordinary tables would be made as scratch tables.
  struct TScratchMaking {
    bool& Flag;
    ~TScratchMaking() { Flag = false; }
  } making{MakingScratch};
  for (int32_t attempt = 0; attempt < 100; ++attempt) {
    // The random ending keeps sessions that share the private directory apart; for u"CheckResults"
    // the file name is "CheckResults_" and eight characters.
    const std::string path = Services->GetPrivateDir() + Narrow(name) + "_" + RandomString(8);
    // Made and opened in one step: CreateTable answers the slot.
    const int16_t slot = CreateTable(Wide(path), Services->GetLangDriverName(), temNone, u"", 0, 1000000, specs,
                                     nullptr, nullptr, nullptr, rfmNone, nullptr);
    // These three errors may belong to the chosen name, so another is tried, up to 100 times. Any
    // other error would come back with every name and is returned at once.
    if (slot == -err::TableFileAlreadyExists || slot == -err::TableAlreadyOpen || slot == -err::WriteError) continue;
    if (slot < 0) return slot;
    if (slot == 0) return -err::ExpressionTooComplex;
    // DeleteTable takes this mark away again before it closes a table whose files it deletes
    // itself.
    TBmxRelationSlots::GetRelation(slot)->Temporary = true;
    return slot;
  }
  return -err::ExpressionTooComplex;
}

// --- What an engine table asks of its session ---------------------------------------------------

int16_t TBmxLocalSession::OpenTable(std::u16string_view name, std::u16string_view password, uint16_t rights,
                                    bool quiet) {
  // An engine table asking for a related table gets the open one if there is one, whatever rights
  // or password it asked with.
  const int16_t open = FindRltnIdx(Narrow(name));
  if (open > 0) return open;
  // The flag quiet becomes tolerant, so missing relation tables do not fail the opening. keepMode
  // is false, so the session's own settings still apply to the rights.
  return OpenTable(name, password, rights, true, false, quiet, false);
}

int16_t TBmxLocalSession::TryOpenTable(std::u16string_view name, uint16_t rights) {
  // The empty password first tries the database's key; if that does not fit, the user is asked
  // through the password loop.
  return TryOpenTable(name, u"", rights, true, false);
}

int16_t TBmxLocalSession::AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot,
                                                   std::string_view accessorName) {
  // The accessor refers to the table by slot number, so the slot must hold a relation before the
  // index is given one.
  if (!TBmxRelationSlots::GetRelation(slot)) {
    Services->SetLastError(err::TableNotOpen, "");
    return -err::TableNotOpen;
  }
  index.SetDictionaryAccessor(std::make_shared<TBmxAccessor>(GetHandle(), slot, accessorName));
  return 0;
}

namespace {

// A name too long for the place the files lie in is refused before any file
// is made: the table's own, and those of the indexes its keys, record ids,
// links and rules make. 0 or a negated error.
int16_t CheckCreatedFileNames(bmxtable::TBmxTable& table, const std::vector<TBmxFieldSpec>& specs,
                              const TBmxNamedDefs* candidateKeys, const TBmxNamedDefs* foreignKeys) {
  std::vector<std::string> indexes;
  // The position goes into CandidateKeyIndexName along with the key, so the list must be walked in
  // the same order in which the keys are handed on.
  for (int32_t i = 0; candidateKeys && i < candidateKeys->GetCount(); ++i)
    if (const auto* key = dynamic_cast<const TBmxCandidateKeyDef*>(candidateKeys->GetNamedDef(i)))
      indexes.push_back(bmxtable::TBmxTable::CandidateKeyIndexName(*key, i));
  for (int32_t i = 0; foreignKeys && i < foreignKeys->GetCount(); ++i)
    if (const TBmxNamedDef* rule = foreignKeys->GetNamedDef(i)) indexes.push_back("sys_FK" + rule->GetName());
  // Record-id and link columns add one name to the list however many there are.
  if (std::any_of(specs.begin(), specs.end(),
                  [](const TBmxFieldSpec& spec) { return spec.DataType == bctRecordId || spec.DataType == bctLink; }))
    indexes.push_back(table.CalcAdlIndexName(-1));
  if (const int16_t r = table.CheckFileNames(table.GetName(), indexes); r < 0) return r;
  // A key's index of a name of its own is kept in the data file's list of
  // index names, and so must fit it.
  for (const std::string& index : indexes)
    if (table.GetIndexKind(index) == tikUser)
      if (const int16_t r = table.CheckIndexListName(index, index); r < 0) return r;
  return 0;
}

// The relation table a relation column of a new table asks for.
struct TCreatedRelTable {
  // The target as the column's specification gives it; "@" means the new table itself and is
  // resolved in CreateRelTables.
  std::string Target;
  std::string RelTable;
};

// What the columns of a new table ask for beyond their place in the record.
struct TCreatedColumns {
  // Holds only the relation tables still to be made, while RelationCount also counts those the
  // template already has. The limit and the need for a record id therefore go by the count, not by
  // the size of this list.
  std::vector<TCreatedRelTable> RelColumns;
  int32_t RelationCount = 0;
  bool HasRecordId = false;
  std::string RecordIdText;
};

// The specs' columns into the new data file. 0 or a negated error.
int16_t AddCreatedColumns(TBmxServices& services, bmxtable::TBmxTable& table, TBmxDataFile1& data,
                          const std::vector<TBmxFieldSpec>& specs, bmxtable::TBmxTable* templateTable,
                          TCreatedColumns& columns) {
  for (const TBmxFieldSpec& spec : specs) {
    const std::string columnName = SpecText(spec.Name, sizeof spec.Name);
    const std::string second = SpecText(spec.Specification, sizeof spec.Specification);
    const std::u16string first = Wide(SpecText(spec.Expression, sizeof spec.Expression));
    const int16_t type = spec.DataType;
    // A spec of one of these types adds no column and raises no error, so the new table can have
    // fewer columns than there are specs.
    if (type == 14 || type == 15 || type > 21 || type < 0) continue;
    // For types not listed below the spec's size is ignored and AddColumn gets 0.
    int32_t size = 0;
    if (type == bctString || type == bctFloat || type == bctTime || type == bctWideString || type == bctRecordId)
      size = spec.Size;
    std::string details;
    if (type == bctEnum || type == bctLink || type == bctRecordId || type == bctRelation) details = second;
    if (type == bctRelation) {
      // The count is raised before the test, so ten relation columns pass and the eleventh is
      // refused.
      if (++columns.RelationCount > 10) {
        services.SetLastError(err::TooManyLinkFields, columnName);
        return -err::TooManyLinkFields;
      }
      // In a restructure the template's relation tables are carried on: only a column the template
      // has no relation table for gets a new one.
      if (!templateTable || !templateTable->HasRelTable(table.CalcRelTableName(columnName)))
        columns.RelColumns.push_back({second, table.CalcRelTableName(columnName)});
    }
    // A record-id column with a negative size is still added, but CreateTable then sets no index
    // vector for it.
    if (type == bctRecordId && spec.Size >= 0) {
      columns.HasRecordId = true;
      columns.RecordIdText = second;
    }
    int32_t r = 0;
    // AddColumn reports trouble in two ways, by a negative answer or by throwing. Both are brought
    // to the same form, so an exception with code n ends as r = -n and is reported once below with
    // the column's name.
    try {
      r = data.AddColumn(columnName, uint8_t(type), size, spec.Options, details, first);
    } catch (const EBmxEngine& e) {
      r = -e.GetErrorCode();
    }
    if (r < 0) {
      services.SetLastError(int16_t(-r), columnName);
      return int16_t(r);
    }
  }
  return 0;
}

// The relation tables of a new table's relation columns, each linking the
// table to its target. 0 or a negated error.
int16_t CreateRelTables(TBmxLocalSession& session, TBmxServices& services, const std::string& path,
                        const std::string& tableName, bmxtable::TBmxTable* templateTable,
                        const std::vector<TCreatedRelTable>& relColumns, std::string_view languageDriver,
                        int16_t level, int32_t hint) {
  const std::string directory = platform::ExtractFilePath(path);
  TMrvFileSystem* fs = services.DetermineFileSystem(platform::ExtractFileDir(path));
  // A restructure builds the table under a "~" name and gives it the
  // template's name when it is complete: a relation table links to the
  // table by that final name (which is also a valid column name at every
  // level, where the "~" name is not).
  const std::string owner = templateTable ? templateTable->GetName() : tableName;
  for (const TCreatedRelTable& rel : relColumns) {
    const std::string relPath = directory + rel.RelTable;
    // Tested again for each table just before it is made, so that an existing file is not written
    // over.
    if (fs && fs->FileExists(relPath)) {
      services.SetLastError(err::TableFileAlreadyExists, rel.RelTable);
      return -err::TableFileAlreadyExists;
    }
    // For a table "Orders" with the target "Customers" the relation table gets the columns
    // "O-Orders" and "R-Customers". With the target "@" they are "O-Orders" and "R-Orders", both
    // linking to Orders.
    const std::string target = rel.Target == "@" ? owner : rel.Target;
    std::vector<TBmxFieldSpec> relSpecs(2);
    auto fill = [](TBmxFieldSpec& spec, const std::string& columnName, const std::string& linked) {
      // The spec is zeroed first, so a text shorter than its field is followed by zeros. Longer
      // texts are cut at 40 and 255 bytes.
      spec = TBmxFieldSpec{};
      std::copy_n(columnName.data(), std::min<std::size_t>(columnName.size(), 40), spec.Name);
      std::copy_n(linked.data(), std::min<std::size_t>(linked.size(), 255), spec.Specification);
      spec.DataType = bctLink;
    };
    fill(relSpecs[0], "O-" + owner, owner);
    fill(relSpecs[1], "R-" + target, target);
    // A relation table is sized for ten times the owner's hint: 1000000 becomes 10000000. A hint
    // of 0 or less, or one that would overflow when multiplied, is passed on unchanged. rfmNone
    // ends the chain, so relation tables get none of their own.
    const int16_t r = session.CreateTable(Wide(relPath), languageDriver, temNone, u"", level,
                                          hint > 0 && hint < INT32_MAX / 10 ? hint * 10 : hint, relSpecs, nullptr,
                                          nullptr, nullptr, rfmNone, nullptr);
    if (r < 0) return r;
  }
  return 0;
}

}  // namespace

// --- Creating ----------------------------------------------------------------------------------------

int16_t TBmxLocalSession::CreateTable(std::u16string_view name, std::string_view languageDriver,
                                      TBmxEncryptionMethod method, std::u16string_view key, int16_t level,
                                      int32_t hint, const std::vector<TBmxFieldSpec>& specs,
                                      const TBmxNamedDefs* candidateKeys, const TBmxNamedDefs* checks,
                                      const TBmxNamedDefs* foreignKeys, TRelFieldsMode relMode,
                                      bmxtable::TBmxTable* templateTable) {
  // A level outside 1 to 5 is not an error; it means the newest, 5.
  if (level < 1 || level > 5) level = 5;
  // An empty driver or "*" is passed on untested. A named one must be usable before anything is
  // set up.
  if (!languageDriver.empty() && languageDriver != "*") {
    const int16_t driver = Services->TestLangDriver(languageDriver);
    if (driver < 0) {
      Services->SetLastError(int16_t(-driver), languageDriver);
      return driver;
    }
  }
  const std::string given = Narrow(name);
  const std::string tableName = platform::ChangeFileExt(platform::ExtractFileName(given), "");
  if (specs.empty()) {
    Services->SetLastError(err::UnsupportedTableFeature, tableName);
    return -err::UnsupportedTableFeature;
  }
  // Up to level 3 a name must be an identifier, except the "~" names a restructure works under.
  // From level 4 on it only must not be empty: "my table" fails at level 3 and passes at level 4.
  if (tableName.empty() || (level <= 3 && tableName[0] != '~' && !IsIdentifier(tableName))) {
    Services->SetLastError(err::InvalidIdentifier, tableName);
    return -err::InvalidIdentifier;
  }
  if (FindRltnIdx(tableName) != 0) {
    Services->SetLastError(err::TableAlreadyOpen, tableName);
    return -err::TableAlreadyOpen;
  }
  const std::string path = CalcTableFileName(name);
  if (path.empty()) {
    Services->SetLastError(err::FileNotFound, given);
    return -err::FileNotFound;
  }
  // The default method means the database's method, and the key given with it is dropped so that
  // the database's key is used as well.
  if (method == temDefault) {
    method = GetDatabaseEncryptionMethod();
    key = {};
  }
  const std::u16string password = method == temDefault || key.empty() ? GetDatabaseKey() : std::u16string(key);

  // Until SetRelation takes it over, the table belongs to this function, and each early return
  // below frees it.
  std::unique_ptr<bmxtable::TBmxTable> table(NewTable());
  table->SetFileName(path);
  try {
    table->InitDataFile(level);
  } catch (const EBmxEngine& e) {
    Services->SetLastError(e.GetErrorCode(), path);
    return int16_t(-e.GetErrorCode());
  }
  if (const int16_t r = CheckCreatedFileNames(*table, specs, candidateKeys, foreignKeys); r < 0) return r;
  TBmxDataFile1* data = table->GetDataFile();
  data->SetCapacity(hint);
  data->SetLanguageDriver(languageDriver);
  // If the database itself has no method of its own, temDefault is still here and the table is
  // made unencrypted.
  data->SetEncryptionType(method == temDefault ? temNone : method);
  data->SetPassword(password);
  table->SetPassword(password);

  TCreatedColumns columns;
  if (const int16_t r = AddCreatedColumns(*Services, *table, *data, specs, templateTable, columns); r < 0) return r;
  // A relation table links records by their record ids, so a table with relation columns must have
  // a record-id column.
  if (columns.RelationCount > 0 && !data->GetHasRecordId()) {
    Services->SetLastError(err::NotADLTable, tableName);
    return -err::NotADLTable;
  }
  // A relation table is named after its column alone, so another table's
  // relation column of the same name may hold the name already: the table
  // is refused before its file is written, where it was left behind with a
  // relation column that opened the other table's relation table.
  if (relMode != rfmNone) {
    TMrvFileSystem* fs = Services->DetermineFileSystem(platform::ExtractFileDir(path));
    for (const TCreatedRelTable& rel : columns.RelColumns)
      if (fs && fs->FileExists(platform::ExtractFilePath(path) + rel.RelTable)) {
        Services->SetLastError(err::TableFileAlreadyExists, rel.RelTable);
        return -err::TableFileAlreadyExists;
      }
  }

  // Compiling against the table needs it in a slot for the time of the
  // compilation.
  table->OpenForTranslate();
  // The pointer is kept because the unique_ptr is moved into the slot below. It holds until
  // FreeRelation, or until made is reset in the scratch case.
  bmxtable::TBmxTable* raw = table.get();
  InitializeRelation(*raw);
  int16_t slot = FindFreeRltnIdx();
  // Up to two rounds of closing make room. The second asks with the other flag and runs only if
  // the first freed no slot.
  for (int32_t way = 0; slot == 0 && way < 2; ++way) {
    CloseUnneededTables(way == 0, false);
    slot = FindFreeRltnIdx();
  }
  if (slot == 0) {
    Services->SetLastError(err::TooManyOpenTables, "");
    return -err::TooManyOpenTables;
  }
  SetRelation(slot, std::move(table));
  int16_t result = 0;
  // Once the table is in a slot, an error must not return directly: it is kept in result, the
  // remaining steps skip themselves, and the clean-up below closes the table and frees the slot.
  auto fail = [&](int16_t number, std::string_view detail) {
    Services->SetLastError(number, detail);
    result = int16_t(-number);
  };
  // The list owns clones of the key definitions, so the caller's definitions stay as they were.
  TMrvObjectList keys(true);
  try {
    if (columns.HasRecordId) {
      // Without an expression, or without a coder to translate it, the vector stays all zeros and
      // is set like that.
      TIndexVector vector{};
      if (!columns.RecordIdText.empty() && Services->GetCoder()) {
        const int16_t r =
            Services->GetCoder()->TranslateIndexExpression3(columns.RecordIdText, uint16_t(slot), vector);
        if (r < 0) fail(int16_t(-r), columns.RecordIdText);
      }
      TLongIndexVector wide{};
      std::copy(vector.begin(), vector.end(), wide.begin());
      raw->SetIdIndexVector(wide);
    }
    for (int32_t i = 0; result == 0 && candidateKeys && i < candidateKeys->GetCount(); ++i)
      if (TBmxNamedDef* def = candidateKeys->GetNamedDef(i)) keys.Add(def->Clone().release());
    for (int32_t i = 0; result == 0 && checks && i < checks->GetCount(); ++i) {
      // Conditions are compiled before they are stored: one that does not fit the new columns
      // throws here, and the creation fails with that error before NewFile runs.
      auto* check = dynamic_cast<TBmxCheckDef*>(checks->GetNamedDef(i));
      if (!check || !check->GetCondition()) continue;
      check->GetCondition()->Prepare(uint16_t(slot));
      const int32_t r = data->AddConstraint(check->GetName(), check->GetCondition()->GetText());
      if (r < 0) fail(int16_t(-r), check->GetName());
    }
    for (int32_t i = 0; result == 0 && foreignKeys && i < foreignKeys->GetCount(); ++i) {
      auto* rule = dynamic_cast<TBmxForeignKeyDef*>(foreignKeys->GetNamedDef(i));
      // Each parent table must be open while the child is made.
      if (rule && FindRltnIdx(rule->GetParentTableName()) == 0) fail(err::TableNotOpen, rule->GetParentTableName());
    }
    // A table created in a secure-flush session is on the disk once made;
    // a scratch table is never read after a crash.
    if (SecureFlush && !raw->GetScratch()) raw->SetRights(bmxtable::RightSecureFlush);
    // Reached with result 0 only if the keys, checks and rules above went through, so a refused
    // definition makes no file.
    if (result == 0) result = raw->NewFile(&keys, foreignKeys);
  } catch (const EBmxEngine& e) {
    fail(e.GetErrorCode(), tableName);
  }
  raw->CloseForTranslate();
  // A scratch table made for CreateAndOpenTempTable is opened here, while
  // the made table still holds its files: the opening shares them and finds
  // their pages in the cache. The made table lets go of them after. The
  // slot of the open table is the answer; one that does not open answers
  // -err::ExpressionTooComplex, as CreateAndOpenTempTable always did.
  if (MakingScratch && result == 0 && relMode == rfmNone) {
    // OpenTable refuses a name it finds in a slot, so the made table is taken out of its slot
    // first but kept alive in made.
    std::unique_ptr<TBmxRelation> made = RemoveRelation(slot);
    RelationFreed(slot);
    // keepMode is true so that the session's settings do not change these rights. The empty key
    // means the database's key, which is also what the table was made with.
    const int16_t opened = OpenTable(name, u"", uint16_t(9 | bmxtable::RightExclusive), true, false, true, true);
    made.reset();
    return opened > 0 ? opened : int16_t(-err::ExpressionTooComplex);
  }
  // The record-id index vector is kept by the data file; the table is
  // closed again before the relation tables are made.
  raw->Close();
  // This destroys the table, so raw must not be used below; what CreateRelTables needs lies in
  // path, tableName and columns.
  FreeRelation(slot);
  CheckFiles(1);
  if (result < 0) return result;

  // Outside the scratch case success is 0, not a slot: the new table is left closed.
  if (relMode == rfmNone) return 0;
  return CreateRelTables(*this, *Services, path, tableName, templateTable, columns.RelColumns, languageDriver, level,
                         hint);
}

// --- Deleting and renaming ----------------------------------------------------------------------------

int16_t TBmxLocalSession::DeleteFiles(TMrvFileSystem* fileSystem, const std::vector<std::string>& files) {
  // One failure does not stop the rest. Each remaining file is still tried, and the last failure
  // is the one reported.
  int16_t result = 0;
  for (const std::string& file : files) {
    // A file that is not there is no failure: asked only when the delete
    // failed, since nearly every file listed is there.
    if (!fileSystem) continue;
    if (!fileSystem->DeleteFile(file) && fileSystem->FileExists(file)) {
      Services->SetLastError(err::DeletionNotComplete, file);
      result = -err::DeletionNotComplete;
    }
  }
  return result;
}

int16_t TBmxLocalSession::DeleteTable(int32_t slot, TRelFieldsMode relMode, const std::vector<int16_t>& columns,
                                      bool free) {
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
  if (!table) return -err::DeletionNotComplete;
  // Without exclusive use others may have the files open, so nothing is touched; the overload that
  // takes a name sees to exclusive use first.
  if (!table->GetExclusive()) return -err::TableInUse;
  const std::string directory = platform::ExtractFileDir(table->GetFileName());
  const std::string prefix = platform::ExtractFilePath(table->GetFileName());
  // The names of the files are gathered while the table is open, since after the closing below
  // there may be no table left to ask.
  std::vector<std::string> files{table->GetFileName()};
  // Every file a table deletes lies beside its data file: names read from
  // its files that say otherwise are not followed.
  auto beside = [&](const std::string& file) {
    return StrCmpIAnsi(platform::ExtractFileDir(file), directory) == 0 && IsPlainName(platform::ExtractFileName(file));
  };
  for (int16_t n = table->GetFirstIndexNo(); n <= table->GetLastIndexNo(); ++n) {
    // The first index number may be negative; such numbers have no index file and are skipped
    // before the cast to uint8_t would turn them into large ones.
    TBmxIndexFile* index = n >= 0 ? table->GetIndexFile(uint8_t(n)) : nullptr;
    if (index && beside(index->GetIndexFileName())) files.push_back(index->GetIndexFileName());
  }
  for (int16_t n = 1; n <= table->GetFullTextIndexCount(); ++n)
    if (IBmxFulltextIndex* ft = table->GetFullTextIndex(n); ft && beside(ft->GetFileName()))
      files.push_back(ft->GetFileName());
  // The extra file is listed only for file versions below 2 whose last index number is 5 or more.
  if (table->GetFileVersion() < 2 && table->GetLastIndexNo() + 1 > 5)
    files.push_back(platform::ChangeFileExt(table->GetFileName(), CinExt));
  if (table->GetDataFile() && table->GetDataFile()->GetHasMemos())
    files.push_back(platform::ChangeFileExt(table->GetFileName(), MmoExt));
  if (table->GetDataFile() && table->GetDataFile()->GetHasBlobs())
    files.push_back(platform::ChangeFileExt(table->GetFileName(), BlbExt));
  std::vector<std::string> relTables;
  if (relMode != rfmNone) {
    for (int32_t c = 1; c <= table->GetColumnCount(); ++c) {
      if (table->GetDataType(c) != bctRelation) continue;
      // With rfmList the columns name the relation tables to keep; those of the other relation
      // columns are deleted.
      if (relMode == rfmList && std::find(columns.begin(), columns.end(), int16_t(c)) != columns.end()) continue;
      const std::string relName = table->CalcRelTableName(table->GetFieldName(c));
      if (IsPlainName(relName)) relTables.push_back(prefix + relName);
    }
  }
  TMrvFileSystem* fs = Services->DetermineFileSystem(directory);
  // Cleared so that the table is closed like any other and its files are left to DeleteFiles.
  table->Temporary = false;
  // The files are deleted only after a successful close. If closing fails, they stay as they are.
  int16_t result = CloseRelation(slot, true, free);
  if (result < 0) return result;
  result = DeleteFiles(fs, files);
  // A relation table goes through the overload by name, which opens it exclusively with the
  // database's key. rfmNone keeps the deletion from going further, and a failure is noted while
  // the others are still deleted.
  for (const std::string& rel : relTables) {
    const int16_t r = DeleteTable(rel, u"", rfmNone, {});
    if (r < 0) result = r;
  }
  return result;
}

int16_t TBmxLocalSession::DeleteTable(std::string_view name, std::u16string_view key, TRelFieldsMode relMode,
                                      const std::vector<int16_t>& columns) {
  int16_t slot = FindRltnIdx(name);
  // A table open without exclusive use is closed and then opened again below with the rights
  // deletion needs; one already exclusive is used as it is.
  if (slot > 0 && !TBmxRelationSlots::GetRelation(slot)->GetExclusive()) {
    const int16_t r = CloseRelation(slot, true, true);
    if (r < 0) return r;
    slot = 0;
  }
  if (slot <= 0) {
    // The language driver in force is set aside so that it has no part in this opening, and is
    // loaded again afterwards whether the opening worked or not.
    const std::string driver = Services->GetLangDriverName();
    Services->ResetLangDriver();
    slot = OpenTable(Wide(name), key, 64511, true, false, true, true);
    Services->ResetLangDriver();
    if (!driver.empty()) Services->LoadLangDriver(driver);
    if (slot < 0) return slot;
  }
  // The entries are taken out while the relation still exists to be asked; after the next call it
  // is gone.
  RemoveTableFromManagement(*TBmxRelationSlots::GetRelation(slot));
  return DeleteTable(slot, relMode, columns, true);
}

int16_t TBmxLocalSession::RenameTable(std::u16string_view oldName, std::u16string_view newName,
                                      std::u16string_view key) {
  const std::string oldText = Narrow(oldName);
  const std::string newText = Narrow(newName);
  const std::string newTable = TBmxRelation::CalcStdTableName(newText);
  // The new name may not hold a directory, so renaming cannot move the table elsewhere.
  if (!IsPlainName(platform::ChangeFileExt(newTable, "")) || newTable.empty()) {
    Services->SetLastError(err::InvalidIdentifier, newTable);
    return -err::InvalidIdentifier;
  }
  if (const int16_t other = FindRltnIdx(newTable); other > 0 && IsActiveRltnIdx(other)) {
    Services->SetLastError(err::TableAlreadyOpen, newTable);
    return -err::TableAlreadyOpen;
  }
  int16_t slot = FindRltnIdx(oldText);
  // True when this call has to open the table itself. On a refused name only such a table is
  // closed again, while one the caller held exclusively stays open.
  const bool openedHere = slot <= 0 || !TBmxRelationSlots::GetRelation(slot)->GetExclusive();
  bool reopen = false;
  uint16_t rights = 15;
  if (slot > 0 && !TBmxRelationSlots::GetRelation(slot)->GetExclusive()) {
    // The rights are noted before the close so that the table can be opened again as its user had
    // it.
    rights = TBmxRelationSlots::GetRelation(slot)->GetRights();
    const int16_t r = CloseRelation(slot, true, true);
    if (r < 0) return r;
    reopen = true;
    slot = 0;
  }
  if (slot <= 0) {
    slot = OpenTable(oldName, key, 64511, true, false, false, false);
    if (slot < 0) return slot;
  }
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
  if (!table) return -err::DeletionNotComplete;
  const std::string oldTable = table->GetName();
  {
    // Under the new name every file of the table, its indexes' too, gets a
    // name the place can hold; else the table stays as it was.
    std::vector<std::string> indexes;
    for (int16_t n = table->GetFirstIndexNo(); n <= table->GetLastIndexNo(); ++n)
      if (TBmxIndexFile* index = table->GetIndexFile(uint8_t(n))) indexes.push_back(index->GetIndexName());
    for (int16_t n = 1; n <= table->GetFullTextIndexCount(); ++n)
      if (IBmxFulltextIndex* index = table->GetFullTextIndex(n)) indexes.push_back(index->GetName());
    if (table->CheckFileNames(platform::ChangeFileExt(newTable, ""), indexes) < 0) {
      // The longest possible name and the path are asked for now, because the table may be closed
      // by the next step.
      const std::size_t longest = table->LongestTableName(indexes);
      const std::string oldPath = table->GetFileName();
      if (openedHere) CloseRelation(slot, true, true);
      if (reopen) OpenTable(Wide(oldPath), key, rights, true, false, false, false);
      // Set last, since the reopening above may leave an error of its own in its place.
      Services->SetLastErrorWithMaxLength(err::InvalidIdentifier, newTable, longest);
      return -err::InvalidIdentifier;
    }
  }
  // Changed pages are written out while the files still have their old names.
  table->Flush(true);
  const int16_t renamed = table->Rename(newTable);
  // The system tables follow the files only when the files moved.
  if (renamed < 0) {
    // An error that Rename recorded itself says more than its number, so it is kept and only an
    // empty record is filled in.
    if (Services->GetLastErrorNumber() == 0) Services->SetLastError(int16_t(-renamed), oldTable);
    return renamed;
  }
  RenameTableInManagement(oldTable, platform::ChangeFileExt(newTable, ""));
  // Read after the renaming and before the close, so it is the new path and the table is still
  // there to give it.
  const std::string newPath = table->GetFileName();
  int16_t result = CloseRelation(slot, true, true);
  if (result < 0) return result;
  // Only a table that was open without exclusive use comes back, possibly in another slot. One the
  // caller held exclusively is closed by this call and stays closed.
  if (reopen) {
    const int16_t r = OpenTable(Wide(newPath), key, rights, true, false, false, false);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxLocalSession::CloneRelation(int32_t slot, std::string_view newName, int16_t level,
                                        int32_t recordIdStart) {
  TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
  if (!relation) return -err::TableNotOpen;
  // Columns count from 1 and the specs from 0, hence the c - 1 below.
  std::vector<TBmxFieldSpec> specs(std::size_t(relation->GetColumnCount()));
  for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
    relation->GetFieldSpec(c, specs[std::size_t(c - 1)]);
    // In a record-id spec the size field carries the start value for the new table's ids.
    if (relation->GetDataType(c) == bctRecordId) specs[std::size_t(c - 1)].Size = recordIdStart;
  }
  auto* table = dynamic_cast<bmxtable::TBmxTable*>(relation);
  // These values serve relations that are not engine tables; "*" is turned into an empty driver
  // name below.
  std::string driver = "*";
  int32_t hint = 1000000;
  if (table && table->GetDataFile()) {
    driver = table->GetDataFile()->GetLanguageDriver();
    hint = table->GetCapacity();
  }
  // A level of 0 or less takes the source's own file version, with 5 as the upper bound.
  if (level <= 0) level = relation->GetFileVersion();
  level = std::min<int16_t>(level, 5);
  // Only the structure is cloned: no records, keys, checks or rules are passed on. rfmAll also
  // makes the relation tables, which are named after their columns alone, so a clone placed beside
  // a source that has them is refused with err::TableFileAlreadyExists.
  return CreateTable(Wide(newName), driver == "*" ? std::string() : driver, temNone, GetDatabaseKey(), level, hint,
                     specs, nullptr, nullptr, nullptr, rfmAll, nullptr);
}

int16_t TBmxLocalSession::CompressDatabase() {
  auto* container = dynamic_cast<TMrvCompoundFileIntf*>(Services->GetDataFileSystem());
  // Only a database kept in a container can be compacted; for others this is a success with
  // nothing done.
  if (!container) return 0;
  // Tables nobody needs are closed first so that they hold no files of the container while it is
  // rewritten.
  CloseUnneededTables(false, true);
  try {
    container->Compress();
  } catch (const EBmxEngine& e) {
    Services->SetLastError(e.GetErrorCode(), container->GetFileName());
    return bmxresult::EngineError;
  } catch (const platform::Exception&) {
    Services->SetLastError(err::WriteError, container->GetFileName());
    return bmxresult::EngineError;
  }
  return 0;
}

int16_t TBmxLocalSession::CheckTable(int32_t slot) {
  // A slot that holds nothing gives 0 and no report table; slot 0 itself means every open relation
  // is checked.
  if (slot != 0 && !TBmxRelationSlots::GetRelation(slot)) return 0;
  auto spec = [](std::string_view name, int16_t type, int32_t size, uint8_t options = 0,
                 std::string_view second = {}) {
    // The spec starts zeroed, so the names copied below are followed by zeros when they are
    // shorter than their field.
    TBmxFieldSpec s{};
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 40), s.Name);
    std::copy_n(second.data(), std::min<std::size_t>(second.size(), 255), s.Specification);
    s.DataType = type;
    s.Size = size;
    s.Options = options;
    return s;
  };
  const std::vector<TBmxFieldSpec> specs = {spec("TableName", bctString, 40, 32),
                                            spec("ObjectType", bctEnum, 0, 0, "Meta,Table,Index,Blob"),
                                            spec("ObjectName", bctString, 40), spec("Severity", bctByte, 0),
                                            spec("Description", bctString, 255)};
  const int16_t report = CreateAndOpenTempTable(u"CheckResults", specs);
  if (report <= 0) return report;
  // The report is a scratch table in a slot of its own, and every check writes its findings into
  // this same table.
  TBmxRelation* reportTable = TBmxRelationSlots::GetRelation(report);
  int16_t result = report;
  for (int16_t s = 1; s <= 254; ++s) {
    if (slot != 0 && s != slot) continue;
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(s);
    if (!relation) continue;
    const int16_t r = relation->Check(reportTable);
    // A failed check does not stop the others. Without a failure the caller gets the report's
    // slot, which stays open for reading; otherwise the last error takes its place.
    if (r < 0) result = r;
  }
  return result;
}

}  // namespace brenmox
