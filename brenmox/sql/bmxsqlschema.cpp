// Nodes of the schema statements: column definitions and their field
// specs, constraints, and the SQL text of each statement.
#include <algorithm>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/bmxsqlcommand.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxspecs.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

// The command nodes hold names partly as ANSI and partly as UTF-16, while the SQL text is built in
// UTF-16. These helpers convert at that border; Number goes through std::to_string, so a negative
// value keeps its minus sign.
std::u16string Wide(std::string_view ansi) { return platform::AnsiToWide(ansi); }
std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }
std::u16string Number(int64_t n) { return Wide(std::to_string(n)); }

// The separator goes in front of each item but the first, so an empty list gives an empty text and
// a single item comes back unchanged.
std::u16string JoinTexts(const std::vector<std::u16string>& items, std::u16string_view separator) {
  std::u16string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += separator;
    s += items[i];
  }
  return s;
}

// Two methods share the word Classic, so the text does not tell temClassic from temFastEncrypt. A
// value outside the listed cases falls through to Default.
std::u16string EncryptionName(TBmxEncryptionMethod method) {
  switch (method) {
    case temDefault: return u"Default";
    case temNone: return u"None";
    case temProtection: return u"Protection";
    case temClassic:
    case temFastEncrypt: return u"Classic";
    case temBlowfish: return u"Blowfish";
    case temRijndael: return u"AES";
  }
  return u"Default";
}

// Names of a key or rule's column list, "(a, b)".
template <typename TKey>
std::u16string ColumnList(const TKey& key, int32_t count, const std::string& (TKey::*get)(int32_t) const) {
  // The getter is passed as a member pointer so that one template prints both the own columns and
  // the parent columns of a foreign key. A count of 0 would give "()", which is why the caller
  // tests the parent count first.
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < count; ++i) names.push_back(SqlQuoteName(Wide((key.*get)(i))));
  return u"(" + JoinTexts(names, u", ") + u")";
}

// The trailing space belongs to the prefix, so the caller can append the constraint's keyword
// directly. An unnamed constraint gets no prefix and no stray space.
std::u16string ConstraintPrefix(const std::string& name) {
  return name.empty() ? std::u16string() : u"CONSTRAINT " + SqlQuoteName(Wide(name)) + u" ";
}

}  // namespace

// --- Column definitions ---------------------------------------------------------------------

TBmxSqlColumnDefinition::TBmxSqlColumnDefinition(const TBmxSqlColumnDefinition& source)
    : TObject(),
      ColumnName(source.ColumnName),
      SqlType(source.SqlType),
      Size(source.Size),
      Precision(source.Precision),
      ExtraText(source.ExtraText),
      Nullable(source.Nullable),
      DefaultExpression(source.DefaultExpression ? source.DefaultExpression->Clone() : nullptr) {}

TBmxSqlColumnDefinition::~TBmxSqlColumnDefinition() = default;

// Builds the type name, then its arguments in brackets, then the null or unique clause. A
// sqlVarChar with Size 20 that is not Nullable gives the type name followed by "(20) NOT NULL".
// The type sqlNone gives an empty text; ALTER TABLE uses it to mark a rename.
std::u16string TBmxSqlColumnDefinition::GetTypeSqlText() const {
  if (SqlType == sqlNone) return {};
  std::u16string s = Wide(TSqlParser::GetSqlTypeName(SqlType));
  switch (SqlType) {
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar: s += u"(" + Number(Size) + u")"; break;
    case sqlDouble:
      // An argument is left out when it equals the value taken as the default here: 4 for
      // sqlDouble, 3 for sqlTime and 1 for sqlAutoInc.
      if (Precision != 4) s += u"(" + Number(Precision) + u")";
      break;
    case sqlTime:
      if (Precision != 3) s += u"(" + Number(Precision) + u")";
      break;
    case sqlAutoInc:
      // The number follows the quoted text after a comma if both are present. With no text, a
      // number of 5 alone gives "(5)", and a number of 1 gives no brackets.
      if (!ExtraText.empty())
        s += u"(" + SqlQuoteString(ExtraText) + (Precision != 1 ? u", " + Number(Precision) : u"") + u")";
      else if (Precision != 1)
        s += u"(" + Number(Precision) + u")";
      break;
    case sqlLink:
    case sqlRelation: s += u"(" + SqlQuoteName(ExtraText) + u")"; break;
    case sqlEnum: {
      std::vector<std::u16string> names;
      std::size_t start = 0;
      // The end test uses <= so that a trailing comma still yields its last, empty name. For "a,b"
      // the first round takes "a" and sets start to 2; the second finds no comma, is clamped to
      // the size 3, takes "b" and sets start to 4, which ends the loop.
      while (start <= ExtraText.size() && !ExtraText.empty()) {
        const std::size_t comma = std::min(ExtraText.find(u',', start), ExtraText.size());
        names.push_back(SqlQuoteName(ExtraText.substr(start, comma - start)));
        start = comma + 1;
      }
      s += u"(" + JoinTexts(names, u", ") + u")";
      break;
    }
    default: break;
  }
  // For sqlAutoInc the Nullable flag selects UNIQUE, and NOT NULL is not printed. For the other
  // types a missing Nullable is what prints NOT NULL.
  if (SqlType == sqlAutoInc) {
    if (Nullable) s += u" UNIQUE";
  } else if (!Nullable) {
    s += u" NOT NULL";
  }
  return s;
}

std::u16string TBmxSqlColumnDefinition::GetSqlExpression() const {
  std::u16string s = SqlQuoteName(ColumnName) + u" " + GetTypeSqlText();
  if (DefaultExpression) s += u" DEFAULT " + DefaultExpression->GetSqlExpression();
  return s;
}

// Fills in just the parts of the spec that the type uses. Size, Specification and Expression keep
// the caller's values where no branch sets them, so the caller has to pass a spec that is already
// initialised.
void TBmxSqlColumnDefinition::GetFieldSpec(TBmxFieldSpec& spec) {
  SetSpecText(spec.Name, Ansi(ColumnName));
  spec.DataType = TSqlParser::GetBmxType(SqlType);
  switch (SqlType) {
    case sqlDouble:
    // The spec has one Size member for both meanings: these types store their precision there, the
    // character types their length.
    case sqlTime: spec.Size = Precision; break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar: spec.Size = int32_t(Size); break;
    case sqlAutoInc: {
      std::u16string indication = u"$1";
      if (!ExtraText.empty()) {
        indication.clear();
        // Square brackets of the SQL form become a "${" and "}" pair in the stored form, so
        // "R[00]" turns into "R${00}". Other characters pass through, and without any text the
        // indication stays "$1".
        for (char16_t c : ExtraText) {
          if (c == u'[')
            indication += u"${";
          else if (c == u']')
            indication += u'}';
          else
            indication += c;
        }
      }
      SetSpecText(spec.Specification, Ansi(indication));
      spec.Size = Precision;
      break;
    }
    // The text is stored unquoted. For sqlEnum it is the same comma-separated list that
    // GetTypeSqlText splits into quoted names.
    case sqlLink:
    case sqlRelation:
    case sqlEnum: SetSpecText(spec.Specification, Ansi(ExtraText)); break;
    default: break;
  }
  // This assigns the whole of Options; bits the caller set before the call are lost.
  spec.Options = Nullable ? 0x20 : 0;
  // The spec takes the engine's form of the default expression, not the SQL form that
  // GetSqlExpression prints.
  if (DefaultExpression) SetSpecText(spec.Expression, Ansi(DefaultExpression->GetBmxExpression()));
}

TBmxSqlCheckConstraint::~TBmxSqlCheckConstraint() = default;

// --- CREATE TABLE and ALTER TABLE --------------------------------------------------------

TBmxSqlTableDefinitionCommand::~TBmxSqlTableDefinitionCommand() = default;

// The three Add methods take ownership. Keys, foreign keys and checks go to separate lists, so
// their order relative to one another in the original statement is not kept.
void TBmxSqlTableDefinitionCommand::AddCandidateKey(std::unique_ptr<TBmxCandidateKeyDef> key) {
  CandidateKeys.Add(std::move(key));
}

void TBmxSqlTableDefinitionCommand::AddForeignKey(std::unique_ptr<TBmxForeignKeyDef> key) {
  ForeignKeys.Add(std::move(key));
}

void TBmxSqlTableDefinitionCommand::AddCheck(std::unique_ptr<TBmxSqlCheckConstraint> check) {
  Checks.push_back(std::move(check));
}

// The cast is unchecked. It holds as long as the list contains TBmxCandidateKeyDef objects, which
// is what AddCandidateKey puts in.
void TBmxSqlTableDefinitionCommand::GetCandidateKeySpec(int32_t index, TBmxKeySpec& spec) const {
  static_cast<const TBmxCandidateKeyDef*>(CandidateKeys.GetNamedDef(index))->GetKeySpec(spec);
}

// Called on the freshly parsed command, before it is wrapped for execution. Checks without a
// condition are passed over.
void TBmxSqlTableDefinitionCommand::Optimize() {
  for (auto& c : Checks)
    if (c->SearchCondition) c->SearchCondition->Optimize();
}

// Prints just the properties that differ from the defaults given, so CREATE and ALTER can share it
// with different defaults. With a default level of 4, Level 3 gives " LEVEL 3" and Level 4 gives
// nothing. Each part brings its own leading space, so the result can follow the table name
// directly.
std::u16string TBmxSqlTableDefinitionCommand::PropertiesSqlText(int16_t defaultLevel,
                                                                TBmxEncryptionMethod defaultMethod) const {
  std::u16string s;
  if (Level != defaultLevel) s += u" LEVEL " + Number(Level);
  if (EncryptionMethod != defaultMethod) s += u" ENCRYPTION " + EncryptionName(EncryptionMethod);
  if (!Password.empty()) s += u" PASSWORD " + SqlQuoteString(Password);
  if (!Language.empty()) s += u" LANGUAGE " + SqlQuoteString(Language);
  return s;
}

// Returns one text per constraint: candidate keys first, then foreign keys, then checks. CREATE
// TABLE places them after the columns, while ALTER TABLE puts ADD before each.
std::vector<std::u16string> TBmxSqlTableDefinitionCommand::ConstraintsSqlText() const {
  std::vector<std::u16string> items;
  for (int32_t i = 0; i < CandidateKeys.GetCount(); ++i) {
    const auto& key = *static_cast<const TBmxCandidateKeyDef*>(CandidateKeys.GetNamedDef(i));
    items.push_back(ConstraintPrefix(key.GetName()) + (key.GetPrimary() ? u"PRIMARY KEY " : u"UNIQUE ") +
                    ColumnList(key, key.GetColumnCount(), &TBmxCandidateKeyDef::GetColumnName));
  }
  for (int32_t i = 0; i < ForeignKeys.GetCount(); ++i) {
    const auto& key = *static_cast<const TBmxForeignKeyDef*>(ForeignKeys.GetNamedDef(i));
    std::u16string s = ConstraintPrefix(key.GetName()) + u"FOREIGN KEY " +
                       ColumnList(key, key.GetColumnCount(), &TBmxForeignKeyDef::GetColumnName) + u" REFERENCES " +
                       SqlQuoteName(Wide(key.GetParentTableName()));
    // The parent's column list is optional; without this test an absent list would be printed as
    // "()".
    if (key.GetParentColumnCount() > 0)
      s += u" " + ColumnList(key, key.GetParentColumnCount(), &TBmxForeignKeyDef::GetParentColumnName);
    // Cascade is the one action that gets a clause. Any other delete or update action leaves no
    // trace in the text.
    if (key.GetDeleteAction() == traCascade) s += u" ON DELETE CASCADE";
    if (key.GetUpdateAction() == traCascade) s += u" ON UPDATE CASCADE";
    items.push_back(std::move(s));
  }
  for (const auto& check : Checks)
    items.push_back(ConstraintPrefix(Ansi(check->ConstraintName)) + u"CHECK (" +
                    check->SearchCondition->GetSqlExpression() + u")");
  return items;
}

TBmxSqlCreateTableCommand::~TBmxSqlCreateTableCommand() = default;

void TBmxSqlCreateTableCommand::AddColumnDefinition(std::unique_ptr<TBmxSqlColumnDefinition> definition) {
  ColumnDefinitions.push_back(std::move(definition));
}

// Positions count from 1 here, unlike the index of TBmxSqlAlterTableCommand::GetFieldSpec, which
// counts from 0. Position 0 wraps to a huge index, and at() then throws std::out_of_range.
void TBmxSqlCreateTableCommand::GetFieldSpec(int32_t position, TBmxFieldSpec& spec) const {
  ColumnDefinitions.at(std::size_t(position - 1))->GetFieldSpec(spec);
}

// Columns and constraints share one bracketed list, columns first. Level 4 and temDefault are the
// values that need no clause.
std::u16string TBmxSqlCreateTableCommand::GetSqlExpression() const {
  std::vector<std::u16string> items;
  for (const auto& d : ColumnDefinitions) items.push_back(d->GetSqlExpression());
  for (std::u16string& c : ConstraintsSqlText()) items.push_back(std::move(c));
  return u"CREATE TABLE " + SqlQuoteName(TableName) + PropertiesSqlText(4, temDefault) + u" (" +
         JoinTexts(items, u", ") + u")";
}

TBmxSqlAlterTableCommand::TBmxSqlAlterTableCommand(TBmxLocalSession* session)
    : TBmxSqlTableDefinitionCommand(session) {
  // These values mean that the statement did not name the property. They must match the defaults
  // that GetSqlExpression passes to PropertiesSqlText, or an ALTER TABLE would print clauses
  // nobody wrote.
  Level = 0;
  EncryptionMethod = temNone;
  Capacity = 0;
}

TBmxSqlAlterTableCommand::~TBmxSqlAlterTableCommand() = default;

// The list runs parallel to OldColumnNames, and an entry may be null: GetSqlExpression reads that
// as the drop of the old column. This is why the getters below test the pointer before using it.
void TBmxSqlAlterTableCommand::AddColumnDefinition(std::unique_ptr<TBmxSqlColumnDefinition> definition) {
  NewColumnDefinitions.push_back(std::move(definition));
}

std::u16string TBmxSqlAlterTableCommand::GetNewColumnName(int32_t index) const {
  const TBmxSqlColumnDefinition* d = NewColumnDefinitions.at(std::size_t(index)).get();
  return d ? d->ColumnName : std::u16string();
}

TBmxSqlType TBmxSqlAlterTableCommand::GetNewColumnType(int32_t index) const {
  const TBmxSqlColumnDefinition* d = NewColumnDefinitions.at(std::size_t(index)).get();
  return d ? d->SqlType : sqlNone;
}

void TBmxSqlAlterTableCommand::GetFieldSpec(int32_t index, TBmxFieldSpec& spec) const {
  if (TBmxSqlColumnDefinition* d = NewColumnDefinitions.at(std::size_t(index)).get()) d->GetFieldSpec(spec);
}

// Each pair of old name and new definition encodes one action. An empty old name with a definition
// is ADD, a missing definition is DROP, a definition with a type is MODIFY, and one with sqlNone
// is RENAME. Old name "a" with a sqlNone definition named "b" renames a to b.
std::u16string TBmxSqlAlterTableCommand::GetSqlExpression() const {
  std::vector<std::u16string> actions;
  for (std::size_t i = 0; i < OldColumnNames.size(); ++i) {
    // A list of definitions shorter than the list of names counts as null entries, so the
    // remaining old columns are dropped.
    const TBmxSqlColumnDefinition* d = i < NewColumnDefinitions.size() ? NewColumnDefinitions[i].get() : nullptr;
    if (OldColumnNames[i].empty() && d)
      actions.push_back(u"ADD " + d->GetSqlExpression());
    else if (!d)
      actions.push_back(u"DROP " + SqlQuoteName(OldColumnNames[i]));
    else if (d->SqlType != sqlNone)
      actions.push_back(u"MODIFY " + d->GetSqlExpression());
    else
      actions.push_back(u"RENAME " + SqlQuoteName(OldColumnNames[i]) + u" TO " + SqlQuoteName(d->ColumnName));
  }
  // Dropped constraints are listed before added ones, so a statement can replace a constraint
  // under the same name when read from left to right.
  for (const std::u16string& name : DeletedConstraintNames) actions.push_back(u"DROP CONSTRAINT " + SqlQuoteName(name));
  for (std::u16string& c : ConstraintsSqlText()) actions.push_back(u"ADD " + c);
  std::u16string s = u"ALTER TABLE " + SqlQuoteName(TableName) + PropertiesSqlText(0, temNone);
  // A statement that changes just the properties has no actions and ends after them.
  if (!actions.empty()) s += u" " + JoinTexts(actions, u", ");
  return s;
}

// --- Indexes and DROP ------------------------------------------------------------------------

std::u16string TBmxSqlCreateIndexCommand::GetSqlExpression() const {
  return std::u16string(Unique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ") + SqlQuoteName(IndexName) + u" ON " +
         SqlQuoteName(TableName) + u" (" + SortSpecifications.GetSqlExpression() + u")";
}

// Same columns as the SQL form, but in the engine's notation and joined by a bare comma. No sort
// items give an empty text.
std::u16string TBmxSqlCreateIndexCommand::GetBmxIndexExpression() const {
  std::u16string s;
  for (int32_t i = 0; i < SortSpecifications.GetCount(); ++i) {
    if (i > 0) s += u",";
    s += SortSpecifications.GetItem(i)->GetBmxExpression();
  }
  return s;
}

std::u16string TBmxSqlCreateFulltextIndexCommand::GetSqlExpression() const {
  // Column and dictionary names are read as plain identifiers only.
  std::u16string s = u"CREATE FULLTEXTINDEX " + SqlQuoteName(IndexName) + u" ON " + SqlQuoteName(TableName) + u" (" +
                     JoinTexts(ColumnNames, u", ") + u") DICTIONARY " + DictionaryName;
  // The two flags are independent; if both are set, CREATE comes before UPDATE.
  if (CreateDictionary) s += u" CREATE";
  if (UpdateDictionary) s += u" UPDATE";
  return s;
}

std::u16string TBmxSqlUpdateIndexCommand::GetSqlExpression() const {
  // The star stands for the indexes as a whole and must stay unquoted, since quoting would turn it
  // into an index name.
  return std::u16string(FullText ? u"UPDATE FULLTEXTINDEX " : u"UPDATE INDEX ") + SqlQuoteName(TableName) + u"." +
         (IndexName == u"*" ? std::u16string(u"*") : SqlQuoteName(IndexName));
}

// An empty IndexName is what makes this a DROP TABLE; otherwise the index is named through its
// table.
std::u16string TBmxSqlDropCommand::GetSqlExpression() const {
  if (IndexName.empty()) return u"DROP TABLE " + SqlQuoteName(TableName);
  return u"DROP INDEX " + SqlQuoteName(TableName) + u"." + SqlQuoteName(IndexName);
}

}  // namespace brenmox::bmxsql
