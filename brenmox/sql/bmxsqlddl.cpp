// CREATE, ALTER, UPDATE INDEX and DROP.

#include <algorithm>
#include <vector>

#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlnative.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

constexpr uint16_t RightsShared = 0xF8FF, RightsExclusive = 0xF9FF, RightsExclusiveSecure = 0xFBFF;

// Null stands for two cases, a name the session has not open and a relation of another class than
// TBmxTable, so the callers report one failure for both. A usable slot is 1 or higher.
bmxtable::TBmxTable* EngineTable(TBmxLocalSession* session, std::u16string_view name) {
  const int16_t slot = binding::FindRltnIdx(session, name);
  return slot > 0 ? dynamic_cast<bmxtable::TBmxTable*>(session->GetRelation(slot)) : nullptr;
}

// Name is a fixed array. The search for the zero ends at the end of the array, so a name that
// fills it completely is still read within its bounds.
std::string SpecName(const TBmxFieldSpec& spec) {
  return std::string(spec.Name, std::find(std::begin(spec.Name), std::end(spec.Name), '\0'));
}

// The whole array is cleared first, because SpecName reads up to the first zero: writing "Qty"
// over "Quantity" without clearing would read back as "Qtyntity". At most sizeof - 1 characters
// are copied, so the last byte stays zero and a longer name is cut.
void SetSpecName(TBmxFieldSpec& spec, std::string_view name) {
  std::fill(std::begin(spec.Name), std::end(spec.Name), '\0');
  std::copy_n(name.data(), std::min(name.size(), sizeof(spec.Name) - 1), spec.Name);
}

// The first name of a record-id column's counter text ("${name}" parts)
// that is no column of `specs` or cannot stand inside braces; the error
// number goes to `error` (14 or 50). Empty when every name binds.
std::string UnboundCounterName(const std::vector<TBmxFieldSpec>& specs, int16_t& error) {
  for (const TBmxFieldSpec& s : specs) {
    if (s.DataType != bctRecordId) continue;
    const std::string text(s.Specification, std::find(std::begin(s.Specification), std::end(s.Specification), '\0'));
    // Outside its "${name}" parts the text holds no brace: a name that
    // holds one would end its part early and name something else.
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (text[p] == '{' || text[p] == '}') {
        error = 50;
        return text;
      }
      if (text.compare(p, 2, "${") != 0) continue;
      const std::size_t end = text.find('}', p + 2);
      const std::string name = text.substr(p + 2, end == std::string::npos ? std::string::npos : end - p - 2);
      // A part without its closing brace, an empty "${}" and a "{" inside the name are faults of
      // the text, so the whole text is reported with 50. A well-formed name that matches no column
      // is reported alone with 14.
      if (end == std::string::npos || name.empty() || name.find('{') != std::string::npos) {
        error = 50;
        return text;
      }
      // The comparison is exact, case included, and runs over the whole list, so a counter text
      // may name a column that is defined after it.
      const bool known =
          std::any_of(specs.begin(), specs.end(), [&](const TBmxFieldSpec& c) { return SpecName(c) == name; });
      if (!known) {
        error = 14;
        return name;
      }
      // Leaves p on the closing brace, which the loop's ++p steps over; otherwise the brace would
      // count as a stray one. In "A-${Year}" the part starts at 2, end is 8, the name is the four
      // characters from 4 on, and the scan goes on at 9.
      p = end;
    }
  }
  return {};
}

}  // namespace

// Turns the sort list into the engine's index text: ascending Name and descending Amount give
// "{Name},-{Amount}". Columns are bound against the open relation, so the table has to be open
// before the call. Execute turns an EBmxEngine raised here into a result code.
std::u16string BoundIndexExpression(const TBmxSqlCreateIndexCommand& command, TBmxRelation& relation) {
  std::u16string s;
  const TBmxSqlSortSpecificationList& list = command.SortSpecifications;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TBmxSqlSortSpecification* spec = list.GetItem(i);
    const std::u16string name = spec->GetColumn();
    // A name that would close its braces would make the index text say
    // something else than the statement.
    if (name.empty() || name.find_first_of(u"{}") != std::u16string::npos) SqlCommandError(err::UnknownIdentifier, name);
    const int32_t column = relation.FindField(Ansi(name));
    if (column <= 0) SqlCommandError(err::NotADataField, name);
    if (i > 0) s += u",";
    if (!spec->GetAscending()) s += u"-";
    // The relation's own spelling of the field goes into the text, not the statement's, so the
    // index text agrees with the table where FindField accepts another spelling.
    s += u"{" + platform::AnsiToWide(relation.GetFieldName(column)) + u"}";
  }
  return s;
}

// --- CREATE -------------------------------------------------------------------------------------

int32_t TBmxCreateCommand::OpenTables() {
  // A table to be created cannot be opened yet, and a full-text index opens its table in Execute.
  // A negative code is passed on; a slot number is turned into 0 because the caller expects a
  // result, not a slot.
  if (!dynamic_cast<TBmxSqlCreateIndexCommand*>(SqlCommand.get())) return 0;
  const int16_t r = Session->TryOpenTable(SqlCommand->GetTableName(), u"", RightsShared, true, true);
  return r < 0 ? r : 0;
}

int32_t TBmxCreateCommand::Execute() {
  if (auto* create = dynamic_cast<TBmxSqlCreateTableCommand*>(SqlCommand.get())) {
    TBmxNamedDefs checks;
    for (int32_t i = 0; i < create->GetCheckCount(); ++i) checks.Add(create->CreateCheckDef(i));
    std::vector<TBmxFieldSpec> specs(std::size_t(create->GetColumnCount()));
    for (int32_t i = 0; i < create->GetColumnCount(); ++i) {
      specs[std::size_t(i)] = TBmxFieldSpec{};
      // CREATE numbers its columns from 1 here, while specs counts from 0.
      create->GetFieldSpec(i + 1, specs[std::size_t(i)]);
      specs[std::size_t(i)].FieldNo = 0;
    }
    int16_t error = 0;
    // Checked before a parent table is opened or anything is created, so a counter text that does
    // not bind leaves nothing to undo.
    if (const std::string name = UnboundCounterName(specs, error); error != 0) {
      SetLastError(error, platform::AnsiToWide(name));
      return bmxresult::CannotCreateTable;
    }
    // A foreign key is checked against its parent table, which the session
    // must have open: the statement opens those it has not, and closes
    // them again whatever the outcome.
    struct TOpenedParents {
      TBmxLocalSession* Session;
      std::vector<int16_t> Slots;
      ~TOpenedParents() {
        for (auto it = Slots.rbegin(); it != Slots.rend(); ++it) Session->CloseRelation(*it, true, true);
      }
    } parents{Session, {}};
    for (int32_t i = 0; i < create->ForeignKeys.GetCount(); ++i) {
      const auto* rule = dynamic_cast<const TBmxForeignKeyDef*>(create->ForeignKeys.GetNamedDef(i));
      if (!rule) continue;
      const std::u16string parent = platform::AnsiToWide(rule->GetParentTableName());
      // A parent that is open already is not noted in Slots and therefore stays open for whoever
      // opened it.
      if (binding::FindRltnIdx(Session, parent) > 0) continue;
      const int16_t slot = Session->TryOpenTable(parent, u"", RightsShared, false, true);
      // A parent that cannot be opened is not reported here; CreateTable still receives the
      // foreign key and decides on it.
      if (slot > 0) parents.Slots.push_back(slot);
    }
    const int16_t r = Session->CreateTable(create->GetTableName(), Ansi(create->Language), create->EncryptionMethod,
                                           create->Password, create->Level, create->Capacity, specs,
                                           &create->CandidateKeys, &checks, &create->ForeignKeys, rfmAll, nullptr);
    if (r < 0) return bmxresult::CannotCreateTable;
    // The outcome of this step does not change the result: r from CreateTable is returned whether
    // or not a slot was obtained.
    const int16_t slot = Session->AddTable(create->GetTableName(), create->Password, 0, false);
    if (slot > 0) Session->CloseRelation(slot, true, true);
    return r;
  }
  const bool index = dynamic_cast<TBmxSqlCreateIndexCommand*>(SqlCommand.get()) != nullptr;
  auto* fulltext = dynamic_cast<TBmxSqlCreateFulltextIndexCommand*>(SqlCommand.get());
  if (!index && !fulltext) return -err::UnknownError;
  const int16_t slot = Session->TryOpenTable(SqlCommand->GetTableName(), u"", RightsExclusiveSecure, true, true);
  auto* table = slot > 0 ? dynamic_cast<bmxtable::TBmxTable*>(Session->GetRelation(slot)) : nullptr;
  if (!table) {
    SetLastError(err::UnknownIdentifier, SqlCommand->GetTableName());
    return -err::UnknownIdentifier;
  }
  if (index) {
    auto* create = static_cast<TBmxSqlCreateIndexCommand*>(SqlCommand.get());
    std::u16string expression;
    try {
      expression = BoundIndexExpression(*create, *table);
    } catch (const EBmxEngine& e) {
      return EngineFailure(e);
    }
    return table->CreateIndex(Ansi(create->IndexName), Ansi(expression), create->Unique, 0, nullptr);
  }
  std::u16string columns;
  for (const std::u16string& c : fulltext->ColumnNames) columns += (columns.empty() ? u"" : u",") + c;
  return table->CreateFullTextIndex(Ansi(fulltext->IndexName), Ansi(columns), Ansi(fulltext->DictionaryName),
                                    nullptr);
}

// --- ALTER TABLE --------------------------------------------------------------------------------

TBmxSqlAlterTableCommand* TBmxAlterTableCommand::GetSqlAlterTableCommand() const {
  return dynamic_cast<TBmxSqlAlterTableCommand*>(SqlCommand.get());
}

int32_t TBmxAlterTableCommand::OpenTables() {
  const int16_t r = Session->TryOpenTable(SqlCommand->GetTableName(), u"", RightsShared, true, true);
  return r < 0 ? r : 0;
}

int32_t TBmxAlterTableCommand::Execute() {
  TBmxSqlAlterTableCommand* alter = GetSqlAlterTableCommand();
  const int16_t slot = binding::FindRltnIdx(Session, alter->GetTableName());
  auto* table = slot > 0 ? dynamic_cast<bmxtable::TBmxTable*>(Session->GetRelation(slot)) : nullptr;
  if (!table) return bmxresult::CannotOpenTable;
  // A level or capacity of 0 or below counts as not stated, and the table's own is kept. This has
  // to happen before CreateCheckDef is called below, since that chooses the language of the check
  // text by Level.
  if (alter->Level <= 0) alter->Level = table->GetFileVersion();
  if (alter->Capacity <= 0) alter->Capacity = table->GetCapacity();

  std::vector<TBmxFieldSpec> specs(std::size_t(table->GetColumnCount()));
  for (int32_t c = 1; c <= table->GetColumnCount(); ++c) {
    specs[std::size_t(c - 1)] = TBmxFieldSpec{};
    table->GetFieldSpec(c, specs[std::size_t(c - 1)]);
  }
  // The changes are applied to the list one after the other, so each sees the effect of those
  // before it: once A has been renamed to B, a later change has to name B.
  for (int32_t i = 0; i < alter->GetColumnCount(); ++i) {
    const std::string oldName = Ansi(alter->GetOldColumnName(i));
    // No old name marks an added column; it goes to the end of the list. A missing new name,
    // further down, marks a dropped one.
    if (oldName.empty()) {
      TBmxFieldSpec spec{};
      alter->GetFieldSpec(i, spec);
      spec.FieldNo = 0;
      specs.push_back(spec);
      continue;
    }
    auto found = std::find_if(specs.begin(), specs.end(), [&](const TBmxFieldSpec& s) { return SpecName(s) == oldName; });
    if (found == specs.end()) {
      SetLastError(err::NotADataField, alter->GetOldColumnName(i));
      return bmxresult::CannotExecuteSql;
    }
    const std::u16string newName = alter->GetNewColumnName(i);
    if (newName.empty()) {
      specs.erase(found);
    } else if (alter->GetNewColumnType(i) != sqlNone) {
      // The new definition replaces the whole entry, so the column's name is put back afterwards.
      alter->GetFieldSpec(i, *found);
      SetSpecName(*found, oldName);
    } else {
      // Counter texts that name the column are rewritten along with it. Left alone, a text holding
      // "${Year}" would fail the check below as soon as Year has another name.
      const std::string renamed = Ansi(newName);
      for (TBmxFieldSpec& s : specs) {
        if (s.DataType != bctRecordId) continue;
        std::string text(s.Specification, std::find(std::begin(s.Specification), std::end(s.Specification), '\0'));
        text = Ansi(ReplaceIdentifier(platform::AnsiToWide(text), platform::AnsiToWide(oldName),
                                      platform::AnsiToWide(renamed)));
        std::fill(std::begin(s.Specification), std::end(s.Specification), '\0');
        std::copy_n(text.data(), std::min(text.size(), sizeof(s.Specification) - 1), s.Specification);
      }
      SetSpecName(*found, renamed);
    }
  }

  int16_t error = 0;
  // Runs after the last change, because a dropped column may still be named by the counter text of
  // one that stays.
  if (const std::string name = UnboundCounterName(specs, error); error != 0) {
    SetLastError(error, platform::AnsiToWide(name));
    return bmxresult::CannotExecuteSql;
  }

  TBmxNamedDefs keys, checks, rules;
  for (int32_t i = 0; i < table->GetCandidateKeyCount(); ++i) keys.Add(table->CreateCandidateKey());
  for (int32_t i = 0; i < table->GetConstraintCount(); ++i) checks.Add(table->GetConstraint(i)->Clone());
  for (int32_t i = 0; i < table->GetIntegrityRuleCount(); ++i)
    rules.Add(table->GetIntegrityRule(i)->Clone());
  // Deletions come before additions, so one statement can drop a constraint and add another under
  // the same name. The name alone does not tell the kind, hence the attempt on each of the three
  // lists.
  for (int32_t i = 0; i < alter->GetDeletedConstraintCount(); ++i) {
    const std::string name = Ansi(alter->GetDeletedConstraintName(i));
    keys.DeleteByName(name);
    checks.DeleteByName(name);
    rules.DeleteByName(name);
  }
  for (int32_t i = 0; i < alter->CandidateKeys.GetCount(); ++i) keys.Add(alter->CandidateKeys.GetNamedDef(i)->Clone());
  try {
    for (int32_t i = 0; i < alter->GetCheckCount(); ++i) checks.Add(alter->CreateCheckDef(i));
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  }
  for (int32_t i = 0; i < alter->ForeignKeys.GetCount(); ++i) rules.Add(alter->ForeignKeys.GetNamedDef(i)->Clone());

  // Without ENCRYPTION or LANGUAGE the table keeps what it has: a
  // restructure must not decrypt a table or drop its language driver
  // because the statement did not mention them.
  TBmxEncryptionMethod method = alter->EncryptionMethod;
  std::u16string key = alter->Password;
  // The old encryption is taken over when neither a method nor a password was given; if either one
  // is present, the statement's pair is used as it stands.
  if (method == temNone && key.empty() && table->GetDataFile()) {
    method = table->GetDataFile()->GetEncryptionType();
    key = table->GetPassword();
  }
  std::string language = Ansi(alter->Language);
  if (language.empty() && table->GetDataFile()) language = table->GetDataFile()->GetLanguageDriver();
  return Session->AlterTable(slot, language, method, key, alter->Level, alter->Capacity, specs, &keys, &checks, &rules,
                             nullptr);
}

// --- UPDATE INDEX -------------------------------------------------------------------------------

TBmxSqlUpdateIndexCommand* TBmxUpdateIndexCommand::GetSqlUpdateIndexCommand() const {
  return dynamic_cast<TBmxSqlUpdateIndexCommand*>(SqlCommand.get());
}

int32_t TBmxUpdateIndexCommand::OpenTables() {
  const int16_t r = Session->TryOpenTable(SqlCommand->GetTableName(), u"", RightsShared, false, true);
  return r < 0 ? r : 0;
}

int32_t TBmxUpdateIndexCommand::Execute() {
  TBmxSqlUpdateIndexCommand* update = GetSqlUpdateIndexCommand();
  bmxtable::TBmxTable* table = EngineTable(Session, update->GetTableName());
  if (!table) {
    SetLastError(err::TableNotOpen, update->GetTableName());
    return bmxresult::CannotOpenTable;
  }
  // "*" stands for the whole set of the chosen kind, full-text or ordinary, and needs no lookup by
  // name.
  if (update->IndexName == u"*") {
    const int16_t r = update->FullText ? table->RefreshAllFulltextIndexes() : table->RegenIndex(nullptr);
    return r < 0 ? bmxresult::CannotExecuteSql : r;
  }
  const std::string name = Ansi(update->IndexName);
  if (!update->FullText) {
    // Ordinary indexes are numbered from 0 and full-text indexes from 1, hence the different
    // tests. Without FULLTEXT, a name that is no ordinary index is still looked for among the
    // full-text ones.
    const int16_t number = table->GetIndexNo(name);
    if (number >= 0) return table->ErzeugeIndexFile(uint8_t(number), 0, true, nullptr) != 0 ? bmxresult::CannotExecuteSql : 0;
  }
  const int16_t number = table->GetFullTextIndexNo(name);
  if (number <= 0) {
    SetLastError(err::IndexNotFound, update->IndexName);
    return bmxresult::NoIndex;
  }
  return table->RefreshFullTextIndex(number, nullptr) != 0 ? bmxresult::CannotExecuteSql : 0;
}

// --- DROP ---------------------------------------------------------------------------------------

TBmxSqlDropCommand* TBmxDropCommand::GetSqlDropCommand() const {
  return dynamic_cast<TBmxSqlDropCommand*>(SqlCommand.get());
}

int32_t TBmxDropCommand::OpenTables() {
  // Dropping an index asks for shared rights on the table, dropping the table itself for exclusive
  // ones.
  const uint16_t rights = GetSqlDropCommand()->GetForIndex() ? RightsShared : RightsExclusive;
  const int16_t r = Session->TryOpenTable(SqlCommand->GetTableName(), u"", rights, true, true);
  return r < 0 ? r : 0;
}

int32_t TBmxDropCommand::Execute() {
  TBmxSqlDropCommand* drop = GetSqlDropCommand();
  bmxtable::TBmxTable* table = EngineTable(Session, drop->GetTableName());
  if (!table) return bmxresult::CannotOpenTable;
  if (!drop->GetForIndex()) return Session->DeleteTable(Ansi(drop->GetTableName()), u"", rfmAll, {});
  const std::string name = Ansi(drop->IndexName);
  const int16_t index = table->GetIndexNo(name);
  int16_t r = 0;
  // Index names are looked for among the ordinary indexes first, then among the full-text ones. If
  // both had the name, the ordinary index would be the one dropped.
  if (index >= 0) {
    r = table->DelInd(uint8_t(index));
  } else {
    const int16_t number = table->GetFullTextIndexNo(name);
    if (number <= 0) {
      SetLastError(err::IndexNotFound, drop->IndexName);
      return bmxresult::NoIndex;
    }
    r = table->DeleteFulltextIndex(number);
  }
  return r != 0 ? bmxresult::CannotExecuteSql : 0;
}

}  // namespace brenmox::bmxsql
