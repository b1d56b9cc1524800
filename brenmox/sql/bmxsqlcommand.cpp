// Statement roots, table expressions, FROM references, SELECT blocks and
// ORDER BY columns: construction, copies, name lists, Optimize, alias
// replacement, traversal and SQL text.
#include "brenmox/sql/bmxsqlcommand.h"

#include <algorithm>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxsqlnative.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

// Keeps the order of both lists and does not remove duplicates. The ReplaceAliases methods pair
// alias lists with internal name lists by index, so dropping or sorting names here would match
// aliases to the wrong tables.
TNameList Joined(TNameList a, const TNameList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::u16string JoinTexts(const std::vector<std::u16string>& items, std::u16string_view separator) {
  std::u16string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += separator;
    s += items[i];
  }
  return s;
}

// The words after UNION, EXCEPT or INTERSECT, each with its leading space. A null column list
// means CORRESPONDING without BY, while a list that exists is written out. With both flags set and
// the columns A and B the result is " ALL CORRESPONDING BY (A, B)".
std::u16string SetOperatorSuffix(bool all, bool corresponding, const std::vector<std::u16string>* columns) {
  std::u16string s;
  if (all) s += u" ALL";
  if (corresponding) {
    s += u" CORRESPONDING";
    if (columns) {
      std::vector<std::u16string> quoted;
      for (const std::u16string& c : *columns) quoted.push_back(SqlQuoteName(c));
      s += u" BY (" + JoinTexts(quoted, u", ") + u")";
    }
  }
  return s;
}

}  // namespace

void SqlCommandError(int16_t errorCode, std::u16string description) {
  throw ESqlCommand(errorCode, std::move(description));
}

// --- Commands -------------------------------------------------------------------------------

TBmxSqlCommand::~TBmxSqlCommand() = default;

// The returned function holds a bare pointer to this command, so it must not be called once the
// command is destroyed.
TBmxOuterReferenceResolver TBmxSqlCommand::Resolver() {
  return [this](TObject* node, const std::u16string& name, TBmxSqlVariable*& variable) {
    return CheckForOuterReference(node, name, variable);
  };
}

// The answer here is that the name is no outer reference; the variable is left as the caller
// passed it.
bool TBmxSqlCommand::CheckForOuterReference(TObject* /*node*/, const std::u16string& /*name*/,
                                            TBmxSqlVariable*& /*variable*/) {
  return false;
}

// Copies deeply: each item is cloned, so changing an alias in one list does not touch the other.
TBmxSqlSortSpecificationList::TBmxSqlSortSpecificationList(const TBmxSqlSortSpecificationList& source)
    : TObject() {
  for (const auto& item : source.Items) Items.push_back(item->Clone());
}

TBmxSqlSortSpecificationList::~TBmxSqlSortSpecificationList() = default;

void TBmxSqlSortSpecificationList::Add(std::unique_ptr<TBmxSqlSortSpecification> item) {
  Items.push_back(std::move(item));
}

// The index is not checked and must lie between 0 and the count minus one. RemoveAt differs in
// that its at() throws for an index out of range before anything has changed.
void TBmxSqlSortSpecificationList::DeleteAt(int32_t index) { Items.erase(Items.begin() + index); }

// The item is moved out before its slot is erased, since erasing first would destroy it. The
// caller becomes its owner.
std::unique_ptr<TBmxSqlSortSpecification> TBmxSqlSortSpecificationList::RemoveAt(int32_t index) {
  std::unique_ptr<TBmxSqlSortSpecification> item = std::move(Items.at(std::size_t(index)));
  Items.erase(Items.begin() + index);
  return item;
}

std::u16string TBmxSqlSortSpecificationList::GetSqlExpression() const {
  std::vector<std::u16string> texts;
  for (const auto& item : Items) texts.push_back(item->GetSqlExpression());
  return JoinTexts(texts, u", ");
}

std::u16string TBmxSqlSortSpecificationList::GetBmxExpression() const {
  std::vector<std::u16string> texts;
  for (const auto& item : Items) texts.push_back(item->GetBmxExpression());
  return JoinTexts(texts, u", ");
}

// The query owns the table expression but holds the parent as a plain pointer, so the parent has
// to outlive any use of it. The expression must not be null, because the methods below follow it
// without a test.
TBmxSqlQuery::TBmxSqlQuery(TBmxLocalSession* session, TBmxSqlCommand* parent,
                           std::unique_ptr<TBmxSqlTableExpression> expression)
    : TBmxSqlCommand(session), ParentCommand(parent), TableExpression(std::move(expression)) {}

TBmxSqlQuery::~TBmxSqlQuery() = default;

TNameList TBmxSqlQuery::GetTableList() const { return TableExpression->GetTableList(); }
TNameList TBmxSqlQuery::GetAliasList() const { return TableExpression->GetAliasList(); }

std::u16string TBmxSqlQuery::GetSqlExpression() const {
  std::u16string s = TableExpression->GetSqlExpression();
  if (SortSpecifications.GetCount() > 0) s += u" ORDER BY " + SortSpecifications.GetSqlExpression();
  return s;
}

// The copy shares the session and owns deep copies of the table expression and the sort columns.
// It has no parent, and OnRecalc and NeedsRecalc are not carried over, so a caller that needs them
// sets them on the copy.
std::unique_ptr<TBmxSqlQuery> TBmxSqlQuery::Clone() const {
  auto copy = std::make_unique<TBmxSqlQuery>(Session, nullptr,
                                             std::make_unique<TBmxSqlTableExpression>(*TableExpression));
  for (int32_t i = 0; i < SortSpecifications.GetCount(); ++i)
    copy->SortSpecifications.Add(SortSpecifications.GetItem(i)->Clone());
  return copy;
}

// True when the outermost level has neither UNION or EXCEPT (the rest of the expression) nor
// INTERSECT (the rest of the term). Set operators inside a bracketed primitive are not seen here
// until Optimize has removed the brackets.
bool TBmxSqlQuery::IsPrimitiveQuery() const {
  return !TableExpression->GetTableExpression() && !TableExpression->GetTableTerm()->GetTableTerm();
}

// Answers for a single SELECT block. With a set operator, a TABLE primitive or brackets at the top
// there is no such block, and each name is refused.
bool TBmxSqlQuery::IsAllowedTableName(std::u16string_view name) const {
  const TBmxSqlSelectExpression* select = TableExpression->GetSelectExpression();
  return select && select->IsAllowedTableName(name);
}

// The ORDER BY columns are not visited, as they hold their column as text and have no nodes below
// them.
void TBmxSqlQuery::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkQuery);
  TableExpression->TraverseDepthFirst(visitor);
}

// Walks the tree anew on each call with a fresh visitor, so the answer follows later changes to
// the tree.
bool TBmxSqlQuery::IsCorrelated() {
  TBmxCheckCorrelatedVisitor visitor;
  TraverseDepthFirst(visitor);
  return visitor.Correlated;
}

// The flag is cleared after the callback has returned. If the callback throws, NeedsRecalc keeps
// its value and the work is still marked as due. Without a callback the result is 0.
int32_t TBmxSqlQuery::Recalc() {
  const int32_t result = OnRecalc ? OnRecalc() : 0;
  NeedsRecalc = false;
  return result;
}

void TBmxSqlQuery::SetTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression) {
  TableExpression = std::move(expression);
}

// Leaves TableExpression null. Nearly every other method follows that pointer unchecked, so
// SetTableExpression has to supply a new expression before the query is used again.
std::unique_ptr<TBmxSqlTableExpression> TBmxSqlQuery::ExtractTableExpression() { return std::move(TableExpression); }

// Rewrites the table expression first and then the ORDER BY columns, which lie outside it and
// would otherwise keep the old names. Aliases and internal names are paired by position: with the
// alias a and the internal name T1, ORDER BY a.X becomes T1.X.
void TBmxSqlQuery::ReplaceAliases() {
  TableExpression->ReplaceAliases();
  const TNameList internal = TableExpression->GetInternalNameList();
  const TNameList aliases = TableExpression->GetAliasList();
  for (int32_t i = 0; i < SortSpecifications.GetCount(); ++i)
    for (std::size_t k = 0; k < aliases.size() && k < internal.size(); ++k)
      SortSpecifications.GetItem(i)->ReplaceAlias(aliases[k], internal[k]);
}

void TBmxSqlQuery::Optimize() { TableExpression->Optimize(); }

TBmxSqlDeleteCommand::~TBmxSqlDeleteCommand() = default;

std::u16string TBmxSqlDeleteCommand::GetSqlExpression() const {
  std::u16string s = u"DELETE FROM " + SqlQuoteName(TableName);
  if (Condition) s += u" WHERE " + Condition->GetSqlExpression();
  return s;
}

void TBmxSqlDeleteCommand::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  if (Condition) Condition->TraverseDepthFirst(visitor);
}

void TBmxSqlDeleteCommand::Optimize() {
  if (Condition) Condition->Optimize();
}

TBmxSqlInsertCommand::~TBmxSqlInsertCommand() = default;

// Dropping AssignTargets when the column list grows keeps targets set up for the shorter list from
// being used with the longer one. AddValue does the same with ValueSources.
void TBmxSqlInsertCommand::AddColumn(std::unique_ptr<TBmxExpression> column) {
  AssignTargets.clear();
  Columns.push_back(std::move(column));
}
void TBmxSqlInsertCommand::AddValue(std::unique_ptr<TBmxExpression> value) {
  ValueSources.clear();
  Values.push_back(std::move(value));
}

// A column that is not a single simple factor yields an empty name. The cast also copes with a
// null factor, since dynamic_cast of null is null.
std::u16string TBmxSqlInsertCommand::GetColumnName(int32_t index) const {
  const auto* factor = dynamic_cast<const TBmxSimpleFactor*>(GetColumn(index)->GetSingleFactor());
  return factor ? factor->GetText() : std::u16string();
}

// The target table comes first, then the tables of the source query in their own order. Duplicates
// stay in the list.
TNameList TBmxSqlInsertCommand::GetTableList() const {
  TNameList list{TableName};
  if (SourceQuery) list = Joined(list, SourceQuery->GetTableList());
  return list;
}

std::u16string TBmxSqlInsertCommand::GetSqlExpression() const {
  std::u16string s = u"INSERT INTO " + SqlQuoteName(TableName);
  if (!Columns.empty()) {
    std::vector<std::u16string> names;
    for (const auto& c : Columns) names.push_back(c->GetSqlExpression());
    s += u" (" + JoinTexts(names, u", ") + u")";
  }
  // A source query takes precedence over values: while one is set, the contents of Values are not
  // written. TraverseDepthFirst makes the same choice.
  if (SourceQuery) return s + u" " + SourceQuery->GetSqlExpression();
  std::vector<std::u16string> values;
  for (const auto& v : Values) values.push_back(v->GetSqlExpression());
  return s + u" VALUES (" + JoinTexts(values, u", ") + u")";
}

void TBmxSqlInsertCommand::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  if (SourceQuery) {
    SourceQuery->TraverseDepthFirst(visitor);
    return;
  }
  for (auto& v : Values) v->TraverseDepthFirst(visitor);
}

void TBmxSqlInsertCommand::Optimize() {
  if (SourceQuery) SourceQuery->Optimize();
}

// Puts a plain TABLE query on the given name in place of the current source, built from the inside
// out as primitive, term, expression and query, with this command as parent. The former query
// passes to the caller, who must keep it if it is still to be run; the result is null when there
// was none.
std::unique_ptr<TBmxSqlQuery> TBmxSqlInsertCommand::ReplaceSourceQuery(std::u16string_view name) {
  std::unique_ptr<TBmxSqlQuery> old = std::move(SourceQuery);
  auto primitive = std::make_unique<TBmxSqlTableSimplePrimitive>(name);
  auto term = std::make_unique<TBmxSqlTableTerm>(std::move(primitive));
  SourceQuery = std::make_unique<TBmxSqlQuery>(Session, this, std::make_unique<TBmxSqlTableExpression>(std::move(term)));
  return old;
}

TBmxSqlUpdateCommand::~TBmxSqlUpdateCommand() = default;

void TBmxSqlUpdateCommand::AddColumn(std::unique_ptr<TBmxExpression> column) { Columns.push_back(std::move(column)); }
void TBmxSqlUpdateCommand::AddExpression(std::unique_ptr<TBmxExpression> value) { Values.push_back(std::move(value)); }

// Column and value are matched by index, so AddColumn and AddExpression have to be called in step.
// An entry without a partner in the other list is left out of the text.
std::u16string TBmxSqlUpdateCommand::GetSqlExpression() const {
  std::vector<std::u16string> pairs;
  for (std::size_t i = 0; i < Columns.size() && i < Values.size(); ++i)
    pairs.push_back(Columns[i]->GetSqlExpression() + u" = " + Values[i]->GetSqlExpression());
  std::u16string s = u"UPDATE " + SqlQuoteName(TableName) + u" SET " + JoinTexts(pairs, u", ");
  if (Condition) s += u" WHERE " + Condition->GetSqlExpression();
  return s;
}

void TBmxSqlUpdateCommand::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  TBmxSqlCommand::TraverseDepthFirst(visitor);
  for (auto& v : Values) v->TraverseDepthFirst(visitor);
}

void TBmxSqlUpdateCommand::Optimize() {
  if (Condition) Condition->Optimize();
}

// --- Table expressions ---------------------------------------------------------------------

TBmxSqlTableSimplePrimitive::TBmxSqlTableSimplePrimitive(const TBmxSqlTableSimplePrimitive& source)
    : TBmxSqlTablePrimitive(source),
      TableName(source.TableName),
      Alias(source.Alias),
      TableExpression(source.TableExpression ? std::make_unique<TBmxSqlTableExpression>(*source.TableExpression)
                                             : nullptr) {
  // Without this name the copy's GetInternalName could fall back to TableName and differ from the
  // source's answer.
  InternalName = source.InternalName;
}

TBmxSqlTableSimplePrimitive::~TBmxSqlTableSimplePrimitive() = default;

// A bracketed expression has no table name of its own and so adds nothing; the tables inside it
// are not listed here. Once ReplaceTableExpression has given the primitive a name, that name
// appears.
TNameList TBmxSqlTableSimplePrimitive::GetTableList() const {
  return TableName.empty() ? TNameList() : TNameList{TableName};
}

std::u16string TBmxSqlTableSimplePrimitive::GetInternalName() const {
  return InternalName.empty() ? TableName : InternalName;
}

// There are three forms: brackets around an inner expression, a SELECT when an alias differs from
// the table name, and TABLE otherwise. Table T with alias x gives SELECT * FROM T x, while alias T
// gives TABLE T.
std::u16string TBmxSqlTableSimplePrimitive::GetSqlExpression() const {
  if (TableExpression) return u"(" + TableExpression->GetSqlExpression() + u")";
  // TABLE takes no alias; a primitive that carries one reads back as the
  // SELECT block it was made of.
  if (!Alias.empty() && Alias != TableName)
    return u"SELECT * FROM " + SqlQuoteName(TableName) + u" " + SqlQuoteName(Alias);
  return u"TABLE " + SqlQuoteName(TableName);
}

std::unique_ptr<TBmxSqlTablePrimitive> TBmxSqlTableSimplePrimitive::Clone() const {
  return std::make_unique<TBmxSqlTableSimplePrimitive>(*this);
}

void TBmxSqlTableSimplePrimitive::Optimize() {
  if (TableExpression) TableExpression->Optimize();
}

void TBmxSqlTableSimplePrimitive::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  if (TableExpression) TableExpression->TraverseDepthFirst(visitor);
}

void TBmxSqlTableSimplePrimitive::SetTableExpression(std::unique_ptr<TBmxSqlTableExpression> expression) {
  TableExpression = std::move(expression);
}

// Turns a bracketed expression into a reference to a named table and hands the inner expression to
// the caller. The move leaves TableExpression null, which makes the SQL text switch from the
// brackets to the name.
std::unique_ptr<TBmxSqlTableExpression> TBmxSqlTableSimplePrimitive::ReplaceTableExpression(std::u16string_view name) {
  TableName = name;
  return std::move(TableExpression);
}

TBmxSqlTableTerm::TBmxSqlTableTerm(std::unique_ptr<TBmxSqlTablePrimitive> primitive)
    : Primitive(std::move(primitive)) {}

// Copies the whole INTERSECT chain by recursion through Rest. Primitive is followed without a
// test, so a term must have one, while Rest and the column list may be null.
TBmxSqlTableTerm::TBmxSqlTableTerm(const TBmxSqlTableTerm& source)
    : TObject(),
      Primitive(source.Primitive->Clone()),
      Rest(source.Rest ? std::make_unique<TBmxSqlTableTerm>(*source.Rest) : nullptr),
      All(source.All),
      CorrespondingWritten(source.CorrespondingWritten),
      Corresponding(source.Corresponding ? std::make_unique<std::vector<std::u16string>>(*source.Corresponding)
                                         : nullptr) {}

TBmxSqlTableTerm::~TBmxSqlTableTerm() = default;

// Creates the empty list that the BY columns go into. CorrespondingWritten without a list stands
// for CORRESPONDING alone, so call this just when BY is wanted; a second call throws away the
// names collected so far.
void TBmxSqlTableTerm::AddCorrespondingFields() {
  CorrespondingWritten = true;
  Corresponding = std::make_unique<std::vector<std::u16string>>();
}

// The three list methods walk the chain in the same order, primitive first and then the rest, so
// that equal positions in their results belong to the same table.
TNameList TBmxSqlTableTerm::GetTableList() const {
  return Rest ? Joined(Primitive->GetTableList(), Rest->GetTableList()) : Primitive->GetTableList();
}
TNameList TBmxSqlTableTerm::GetAliasList() const {
  return Rest ? Joined(Primitive->GetAliasList(), Rest->GetAliasList()) : Primitive->GetAliasList();
}
TNameList TBmxSqlTableTerm::GetInternalNameList() const {
  return Rest ? Joined(Primitive->GetInternalNameList(), Rest->GetInternalNameList())
              : Primitive->GetInternalNameList();
}

bool TBmxSqlTableTerm::GetIsTrivial() const { return !Rest && Primitive->GetIsTrivial(); }

// All and the CORRESPONDING fields of a term describe the operator between its own primitive and
// Rest. The next operator in the chain takes them from Rest itself, and without Rest they are not
// written.
std::u16string TBmxSqlTableTerm::GetSqlExpression() const {
  std::u16string s = Primitive->GetSqlExpression();
  if (Rest)
    s += u" INTERSECT" + SetOperatorSuffix(All, CorrespondingWritten, Corresponding.get()) + u" " +
         Rest->GetSqlExpression();
  return s;
}

// Reduces a block that merely reads one whole table to a simple primitive. SELECT * FROM T x
// becomes a primitive with the name T and the alias x. A DISTINCT, TOP, WHERE, GROUP BY, RASTER or
// HAVING, a second select element or table, or a join each keeps the block, because the short form
// could not express it.
void TBmxSqlTableTerm::Optimize() {
  auto* select = dynamic_cast<TBmxSqlSelectExpression*>(Primitive.get());
  if (select && !select->GetDistinct() && select->GetTopCount() == 0 && select->GetSelectElementCount() == 1 &&
      select->GetSelectElement(0)->GetIsUnqualifiedAsterisk() && select->GetFromList().GetCount() == 1 &&
      !select->GetFromList().GetItem(0)->GetIsJoin() && !select->GetSearchCondition() &&
      select->GetGroupByExpressionCount() == 0 && !select->GetIsRastered() && !select->GetHavingCondition()) {
    // The reference belongs to the block that Primitive owns. Its name and alias must be copied
    // before the assignment below destroys that block.
    const TBmxSqlTableReference* reference = select->GetFromList().GetItem(0);
    auto simple = std::make_unique<TBmxSqlTableSimplePrimitive>(reference->GetTableName());
    simple->SetAliasName(reference->GetAlias());
    Primitive = std::move(simple);
  }
  Primitive->Optimize();
  if (Rest) Rest->Optimize();
}

// Both phases run from left to right over the whole chain with the same options; the resolver for
// outer references is handed to the second.
void TBmxSqlTableTerm::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  Primitive->PreparePhase1(context, options);
  if (Rest) Rest->PreparePhase1(context, options);
}

void TBmxSqlTableTerm::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options,
                                     const TBmxOuterReferenceResolver& resolver) {
  Primitive->PreparePhase2(context, options, resolver);
  if (Rest) Rest->PreparePhase2(context, options, resolver);
}

void TBmxSqlTableTerm::ReplaceAliases() {
  Primitive->ReplaceAliases();
  if (Rest) Rest->ReplaceAliases();
}

void TBmxSqlTableTerm::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  Primitive->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

// Swaps the primitive and returns the former one, which is destroyed if the caller ignores the
// result. The new primitive must not be null, as the other methods use it unchecked.
std::unique_ptr<TBmxSqlTablePrimitive> TBmxSqlTableTerm::ReplaceTablePrimitive(
    std::unique_ptr<TBmxSqlTablePrimitive> primitive) {
  std::swap(Primitive, primitive);
  return primitive;
}

// Here null is allowed and cuts the chain after this primitive. The operator's flags stay set but
// have no effect on the text while Rest is null.
std::unique_ptr<TBmxSqlTableTerm> TBmxSqlTableTerm::ReplaceTableTerm(std::unique_ptr<TBmxSqlTableTerm> term) {
  std::swap(Rest, term);
  return term;
}

TBmxSqlTableExpression::TBmxSqlTableExpression(std::unique_ptr<TBmxSqlTableTerm> term) : Term(std::move(term)) {}

TBmxSqlTableExpression::TBmxSqlTableExpression(const TBmxSqlTableExpression& source)
    : TObject(),
      Term(std::make_unique<TBmxSqlTableTerm>(*source.Term)),
      Rest(source.Rest ? std::make_unique<TBmxSqlTableExpression>(*source.Rest) : nullptr),
      Union(source.Union),
      All(source.All),
      CorrespondingWritten(source.CorrespondingWritten),
      Corresponding(source.Corresponding ? std::make_unique<std::vector<std::u16string>>(*source.Corresponding)
                                         : nullptr) {}

TBmxSqlTableExpression::~TBmxSqlTableExpression() = default;

void TBmxSqlTableExpression::AddCorrespondingFields() {
  CorrespondingWritten = true;
  Corresponding = std::make_unique<std::vector<std::u16string>>();
}

TNameList TBmxSqlTableExpression::GetTableList() const {
  return Rest ? Joined(Term->GetTableList(), Rest->GetTableList()) : Term->GetTableList();
}
TNameList TBmxSqlTableExpression::GetAliasList() const {
  return Rest ? Joined(Term->GetAliasList(), Rest->GetAliasList()) : Term->GetAliasList();
}
TNameList TBmxSqlTableExpression::GetInternalNameList() const {
  return Rest ? Joined(Term->GetInternalNameList(), Rest->GetInternalNameList()) : Term->GetInternalNameList();
}

bool TBmxSqlTableExpression::GetIsSelect() const { return GetSelectExpression() != nullptr; }

// Gives the block when the expression consists of nothing but one SELECT. It is null as soon as a
// UNION, EXCEPT or INTERSECT follows, and also for a TABLE primitive or a bracketed expression.
TBmxSqlSelectExpression* TBmxSqlTableExpression::GetSelectExpression() const {
  if (Rest || Term->GetTableTerm()) return nullptr;
  return dynamic_cast<TBmxSqlSelectExpression*>(Term->GetTablePrimitive());
}

bool TBmxSqlTableExpression::GetIsTrivial() const { return !Rest && Term->GetIsTrivial(); }

// Union chooses between the two operators that can join Term and Rest. With Union false and All
// true, the tables A and B read TABLE A EXCEPT ALL TABLE B.
std::u16string TBmxSqlTableExpression::GetSqlExpression() const {
  std::u16string s = Term->GetSqlExpression();
  if (Rest)
    s += (Union ? u" UNION" : u" EXCEPT") + SetOperatorSuffix(All, CorrespondingWritten, Corresponding.get()) +
         u" " + Rest->GetSqlExpression();
  return s;
}

void TBmxSqlTableExpression::Optimize() {
  auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(Term->GetTablePrimitive());
  // Removing the brackets is possible just when they enclose everything. In (A UNION B) EXCEPT C
  // this expression has a Rest of its own, which the inner Rest would overwrite, so there the
  // brackets stay and the inner expression is optimized in place.
  if (!Rest && !Term->GetTableTerm() && simple && simple->GetTableName().empty() && simple->GetTableExpression()) {
    // The brackets around a whole expression say nothing: the inner
    // expression takes this one's place.
    std::unique_ptr<TBmxSqlTableExpression> inner = simple->ReplaceTableExpression(u"");
    // This assignment destroys the old term and with it the primitive that simple points to. The
    // inner expression survives because it was moved out into a local beforehand; simple must not
    // be used from here on.
    Term = std::move(inner->Term);
    Rest = std::move(inner->Rest);
    // The operator and its flags belong to the Rest just taken over and have to move with it, or a
    // UNION ALL inside the brackets would turn into whatever this node held before.
    Union = inner->Union;
    All = inner->All;
    CorrespondingWritten = inner->CorrespondingWritten;
    Corresponding = std::move(inner->Corresponding);
    // The expression taken over may be bracketed again, as in ((SELECT ...)), so the test starts
    // anew until no outer pair is left.
    Optimize();
    return;
  }
  Term->Optimize();
  if (Rest) Rest->Optimize();
}

void TBmxSqlTableExpression::PreparePhase1(TBmxDbContext* context, TBmxPrepareOptions options) {
  Term->PreparePhase1(context, options);
  if (Rest) Rest->PreparePhase1(context, options);
}

void TBmxSqlTableExpression::PreparePhase2(TBmxDbContext* context, TBmxPrepareOptions options,
                                           const TBmxOuterReferenceResolver& resolver) {
  Term->PreparePhase2(context, options, resolver);
  if (Rest) Rest->PreparePhase2(context, options, resolver);
}

void TBmxSqlTableExpression::ReplaceAliases() {
  Term->ReplaceAliases();
  if (Rest) Rest->ReplaceAliases();
}

void TBmxSqlTableExpression::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  Term->TraverseDepthFirst(visitor);
  if (Rest) Rest->TraverseDepthFirst(visitor);
}

std::unique_ptr<TBmxSqlTableTerm> TBmxSqlTableExpression::ReplaceTableTerm(std::unique_ptr<TBmxSqlTableTerm> term) {
  std::swap(Term, term);
  return term;
}

// Replaces what follows the set operator. Passing null drops the operator from the text, and the
// caller receives the part that was cut off.
std::unique_ptr<TBmxSqlTableExpression> TBmxSqlTableExpression::ReplaceTableExpression(
    std::unique_ptr<TBmxSqlTableExpression> expression) {
  std::swap(Rest, expression);
  return expression;
}

// --- FROM references -------------------------------------------------------------------------

TBmxSqlTableReference::TBmxSqlTableReference(TBmxJoinType type, std::unique_ptr<TBmxSqlTableReference> left,
                                             std::unique_ptr<TBmxSqlTableReference> right,
                                             std::unique_ptr<TBmxSearchCondition> condition)
    : Join(true), JoinType(type), Left(std::move(left)), Right(std::move(right)), Condition(std::move(condition)) {}

// A reference is either a join with Left, Right and Condition or a single table with a name. One
// constructor copies both forms, with null for the parts the source lacks.
TBmxSqlTableReference::TBmxSqlTableReference(const TBmxSqlTableReference& source)
    : TObject(),
      Alias(source.Alias),
      InternalName(source.InternalName),
      Join(source.Join),
      TableName(source.TableName),
      JoinType(source.JoinType),
      Left(source.Left ? source.Left->Clone() : nullptr),
      Right(source.Right ? source.Right->Clone() : nullptr),
      Condition(source.Condition ? source.Condition->Clone() : nullptr) {}

TBmxSqlTableReference::~TBmxSqlTableReference() = default;

// Lists internal names, not TableName, so the result equals that of GetInternalNameList.
TNameList TBmxSqlTableReference::GetTableList() const {
  if (Join) return Joined(Left->GetTableList(), Right->GetTableList());
  return {GetInternalName()};
}

TNameList TBmxSqlTableReference::GetInternalNameList() const {
  if (Join) return Joined(Left->GetInternalNameList(), Right->GetInternalNameList());
  return {GetInternalName()};
}

// Visits the tables in the order GetInternalNameList does and gives one entry for each, so that
// the alias at position k belongs to the internal name at position k.
TNameList TBmxSqlTableReference::GetTableAliasList() const {
  if (Join) return Joined(Left->GetTableAliasList(), Right->GetTableAliasList());
  return {Alias};
}

// Numbers the single tables from left to right, starting at the caller's counter; joins themselves
// get no number. In (A JOIN B) JOIN C with number 1, A compares 0 and raises the counter to 1, B
// matches and C is not reached. The counter is passed by reference so that it runs on across
// subtrees.
TBmxSqlTableReference* TBmxSqlTableReference::FindTableReferenceBySequenceNo(int32_t number, int32_t& counter) {
  if (Join) {
    if (TBmxSqlTableReference* r = Left->FindTableReferenceBySequenceNo(number, counter)) return r;
    return Right->FindTableReferenceBySequenceNo(number, counter);
  }
  return counter++ == number ? this : nullptr;
}

// Exchanging the sides of an outer join must also turn its direction: A LEFT OUTER JOIN B becomes
// B RIGHT OUTER JOIN A and preserves the rows of A as before. The other types are symmetric. The
// order of the tables changes, and with it their sequence numbers.
void TBmxSqlTableReference::Swap() {
  std::swap(Left, Right);
  if (JoinType == tjtLeftOuterJoin)
    JoinType = tjtRightOuterJoin;
  else if (JoinType == tjtRightOuterJoin)
    JoinType = tjtLeftOuterJoin;
}

// Changes the names used in join conditions, not the Alias of a table. The alias lists therefore
// still give the old names after a replacement.
void TBmxSqlTableReference::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  if (Left) Left->ReplaceAlias(oldName, newName);
  if (Right) Right->ReplaceAlias(oldName, newName);
  if (Condition) Condition->ReplaceAlias(oldName, newName);
}

std::u16string TBmxSqlTableReference::GetSqlExpression() const {
  if (Join) {
    // Indexed by JoinType, so the order of the words has to follow the values of that enumeration.
    static constexpr const char16_t* words[] = {u"JOIN", u"INNER JOIN", u"LEFT OUTER JOIN", u"RIGHT OUTER JOIN",
                                                u"FULL OUTER JOIN"};
    std::u16string right = Right->GetSqlExpression();
    // Joins written without brackets group from the left. A join on the right side needs them, or
    // A JOIN (B JOIN C) would be read back as a different tree.
    if (Right->Join) right = u"(" + right + u")";
    return Left->GetSqlExpression() + u" " + words[JoinType] + u" " + right + u" ON (" +
           Condition->GetSqlExpression() + u")";
  }
  std::u16string s = SqlQuoteName(TableName);
  if (Alias != TableName) s += u" " + SqlQuoteName(Alias);
  return s;
}

// The joined sides come before the condition that refers to them. The reference itself is not
// reported to the visitor.
void TBmxSqlTableReference::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  if (Left) Left->TraverseDepthFirst(visitor);
  if (Right) Right->TraverseDepthFirst(visitor);
  if (Condition) Condition->TraverseDepthFirst(visitor);
}

TBmxSqlTableReferenceList::TBmxSqlTableReferenceList(const TBmxSqlTableReferenceList& source) {
  for (const auto& r : source.Items) Items.push_back(r->Clone());
}

void TBmxSqlTableReferenceList::Add(std::unique_ptr<TBmxSqlTableReference> reference) {
  Items.push_back(std::move(reference));
}

TNameList TBmxSqlTableReferenceList::GetTableList() const {
  TNameList list;
  for (const auto& r : Items) list = Joined(std::move(list), r->GetTableList());
  return list;
}

TNameList TBmxSqlTableReferenceList::GetAliasList() const {
  TNameList list;
  for (const auto& r : Items) list = Joined(std::move(list), r->GetTableAliasList());
  return list;
}

TNameList TBmxSqlTableReferenceList::GetInternalNameList() const {
  TNameList list;
  for (const auto& r : Items) list = Joined(std::move(list), r->GetInternalNameList());
  return list;
}

// One counter serves all entries, so the numbering goes on from one FROM entry to the next. With A
// JOIN B, C the table C has number 2. A number past the last table gives null.
TBmxSqlTableReference* TBmxSqlTableReferenceList::FindTableReferenceBySequenceNo(int32_t number) {
  int32_t counter = 0;
  for (auto& r : Items)
    if (TBmxSqlTableReference* found = r->FindTableReferenceBySequenceNo(number, counter)) return found;
  return nullptr;
}

// --- SELECT blocks ----------------------------------------------------------------------------

TBmxSqlSelectElement::TBmxSqlSelectElement(const TBmxSqlSelectElement& source)
    : TObject(), Name(source.Name), Expression(source.Expression ? source.Expression->Clone() : nullptr) {}

TBmxSqlSelectElement::~TBmxSqlSelectElement() = default;

// The kind is not stored but follows from two fields: an expression makes a scalar element, a name
// without an expression means T.*, and neither of them means a bare asterisk.
TBmxSqlSelectElementType TBmxSqlSelectElement::GetType() const {
  if (Expression) return setScalarExpression;
  return Name.empty() ? setUnqualifiedAsterisk : setQualifiedAsterisk;
}

std::u16string TBmxSqlSelectElement::GetSqlExpression() const {
  if (Expression) return Expression->GetSqlExpression();
  if (!Name.empty()) return SqlQuoteName(Name) + u".*";
  return u"*";
}

// For T.* the whole name must equal the old alias. A bare asterisk has no name to replace and
// stays as it is.
void TBmxSqlSelectElement::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  if (Expression)
    Expression->ReplaceAlias(oldName, newName);
  else if (!Name.empty() && Name == oldName)
    Name = newName;
}

TBmxSqlSelectExpression::TBmxSqlSelectExpression(const TBmxSqlSelectExpression& source)
    : TBmxSqlTablePrimitive(source),
      Session(source.Session),
      Labels(source.Labels),
      FromList(source.FromList),
      SearchCondition(source.SearchCondition ? source.SearchCondition->Clone() : nullptr),
      RasterFrom(source.RasterFrom ? source.RasterFrom->Clone() : nullptr),
      RasterTo(source.RasterTo ? source.RasterTo->Clone() : nullptr),
      RasterStep(source.RasterStep ? source.RasterStep->Clone() : nullptr),
      HavingCondition(source.HavingCondition ? source.HavingCondition->Clone() : nullptr),
      Distinct(source.Distinct),
      TopCount(source.TopCount) {
  InternalName = source.InternalName;
  // Elements and GroupBy hold owning pointers and are cloned one by one. Labels was copied as a
  // whole above and fits the clones because their order is kept.
  for (const auto& e : source.Elements) Elements.push_back(std::make_unique<TBmxSqlSelectElement>(*e));
  for (const auto& g : source.GroupBy) GroupBy.push_back(g->Clone());
}

TBmxSqlSelectExpression::~TBmxSqlSelectExpression() = default;

std::unique_ptr<TBmxSqlTablePrimitive> TBmxSqlSelectExpression::Clone() const {
  return std::make_unique<TBmxSqlSelectExpression>(*this);
}

// Labels runs parallel to Elements, so each new element gets an empty label at once.
// GetSqlExpression indexes both lists with the same position and relies on equal lengths.
void TBmxSqlSelectExpression::AddSelectElement(std::unique_ptr<TBmxSqlSelectElement> element) {
  Elements.push_back(std::move(element));
  Labels.emplace_back();
}

// Finds the element by its address, not by its content, so it has to be added to this block first.
// For an element that is not in the list nothing happens.
void TBmxSqlSelectExpression::AddLabelForSelectElement(std::u16string_view label,
                                                       const TBmxSqlSelectElement* element) {
  for (std::size_t i = 0; i < Elements.size(); ++i)
    if (Elements[i].get() == element) Labels[i] = label;
}

// The label is erased at the same index as the element; otherwise all later labels would shift to
// the wrong columns. An index out of range throws at at(), before either list has changed.
std::unique_ptr<TBmxSqlSelectElement> TBmxSqlSelectExpression::RemoveSelectElement(int32_t index) {
  std::unique_ptr<TBmxSqlSelectElement> element = std::move(Elements.at(std::size_t(index)));
  Elements.erase(Elements.begin() + index);
  Labels.erase(Labels.begin() + index);
  return element;
}

void TBmxSqlSelectExpression::AddGroupByExpression(std::unique_ptr<TBmxExpression> expression) {
  GroupBy.push_back(std::move(expression));
}

// The three parts must be set together or all be null. Other methods test just RasterFrom and then
// use RasterTo and RasterStep as well.
void TBmxSqlSelectExpression::SetRaster(std::unique_ptr<TBmxExpression> from, std::unique_ptr<TBmxExpression> to,
                                        std::unique_ptr<TBmxExpression> step) {
  RasterFrom = std::move(from);
  RasterTo = std::move(to);
  RasterStep = std::move(step);
}

// Returns the condition that was in force, or null, so a caller can put it back later. Passing
// null removes the WHERE clause.
std::unique_ptr<TBmxSearchCondition> TBmxSqlSelectExpression::SetSearchCondition(
    std::unique_ptr<TBmxSearchCondition> condition) {
  std::swap(SearchCondition, condition);
  return condition;
}

std::unique_ptr<TBmxSearchCondition> TBmxSqlSelectExpression::SetHavingCondition(
    std::unique_ptr<TBmxSearchCondition> condition) {
  std::swap(HavingCondition, condition);
  return condition;
}

// When the condition's DeleteFactor returns true, the whole condition is dropped and the block has
// no WHERE clause any more.
void TBmxSqlSelectExpression::DeleteFactor(TBmxBooleanFactor* factor) {
  if (SearchCondition && SearchCondition->DeleteFactor(factor)) SearchCondition.reset();
}

// Either a GROUP BY or one aggregating select element is enough. Asterisks have no expression and
// are skipped.
bool TBmxSqlSelectExpression::GetIsAggregated() const {
  if (!GroupBy.empty()) return true;
  for (const auto& e : Elements)
    if (e->GetExpression() && e->GetExpression()->GetIsAggregation()) return true;
  return false;
}

bool TBmxSqlSelectExpression::IsAllowedTableName(std::u16string_view name) const {
  for (int32_t i = 0; i < FromList.GetCount(); ++i)
    if (FromList.GetItem(i)->ContainsTableName(name)) return true;
  return false;
}

TBmxBooleanFactor* TBmxSqlSelectExpression::GetFullTextSearchCondition(int32_t index) const {
  if (!SearchCondition) return nullptr;
  int32_t counter = 0;
  // The index counts from 0 but the search counts from 1, hence the addition: index 0 asks for the
  // first full text condition. The counter starts afresh with each call.
  return SearchCondition->GetFullTextSearchCondition(index + 1, counter);
}

// Counts by asking for one index after another until null comes back. With two conditions the
// indexes 0 and 1 are found, 2 is not, and the result is 2. Each question searches from the start
// again.
int32_t TBmxSqlSelectExpression::GetFullTextSearchConditionCount() const {
  int32_t n = 0;
  while (GetFullTextSearchCondition(n)) ++n;
  return n;
}

// Makes the block read from one named table and drops its WHERE clause. Select elements, grouping
// and HAVING stay, so their column names must fit the new table. The name must not refer to text
// held by the old FROM list or condition, which are destroyed before it is used.
void TBmxSqlSelectExpression::ReplaceUngroupedTable(std::u16string_view name) {
  FromList.Clear();
  SearchCondition.reset();
  auto reference = std::make_unique<TBmxSqlTableReference>(name);
  reference->SetAlias(name);
  FromList.Add(std::move(reference));
}

void TBmxSqlSelectExpression::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  // Equal names would change nothing, so the walk through the block is saved.
  if (oldName == newName) return;
  for (int32_t i = 0; i < FromList.GetCount(); ++i) FromList.GetItem(i)->ReplaceAlias(oldName, newName);
  for (auto& e : Elements) e->ReplaceAlias(oldName, newName);
  if (SearchCondition) SearchCondition->ReplaceAlias(oldName, newName);
  for (auto& g : GroupBy) g->ReplaceAlias(oldName, newName);
  if (RasterFrom) {
    RasterFrom->ReplaceAlias(oldName, newName);
    RasterTo->ReplaceAlias(oldName, newName);
    RasterStep->ReplaceAlias(oldName, newName);
  }
  if (HavingCondition) HavingCondition->ReplaceAlias(oldName, newName);
}

void TBmxSqlSelectExpression::ReplaceAliases() {
  for (int32_t i = 0; i < FromList.GetCount(); ++i) {
    // Both lists are copies, so they hold still while ReplaceAlias changes the block. Each pair is
    // applied to the entire block, since any clause can refer to any table: with alias o and
    // internal name T1, o.Id becomes T1.Id in the select list as well as in WHERE.
    const TNameList internal = FromList.GetItem(i)->GetInternalNameList();
    const TNameList aliases = FromList.GetItem(i)->GetTableAliasList();
    for (std::size_t k = 0; k < internal.size() && k < aliases.size(); ++k) ReplaceAlias(aliases[k], internal[k]);
  }
}

// Works on WHERE and HAVING; the conditions of joins in the FROM list are left as they stand.
void TBmxSqlSelectExpression::Optimize() {
  if (SearchCondition) SearchCondition->Optimize();
  if (HavingCondition) HavingCondition->Optimize();
}

void TBmxSqlSelectExpression::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  visitor.Visit(this, snkOther);
  for (int32_t i = 0; i < FromList.GetCount(); ++i) FromList.GetItem(i)->TraverseDepthFirst(visitor);
  if (SearchCondition) SearchCondition->TraverseDepthFirst(visitor);
  if (HavingCondition) HavingCondition->TraverseDepthFirst(visitor);
}

std::u16string TBmxSqlSelectExpression::GetSqlExpression() const {
  std::u16string s = u"SELECT ";
  // A TopCount of 0 stands for no TOP clause, the same reading that TBmxSqlTableTerm::Optimize
  // uses.
  if (TopCount != 0) s += u"TOP " + platform::AnsiToWide(std::to_string(TopCount)) + u" ";
  if (Distinct) s += u"DISTINCT ";
  std::vector<std::u16string> elements;
  for (std::size_t i = 0; i < Elements.size(); ++i) {
    std::u16string e = Elements[i]->GetSqlExpression();
    if (!Labels[i].empty()) {
      const std::u16string label = SqlQuoteName(Labels[i]);
      // A bare label must be an identifier; anything else needs AS.
      e += (label == Labels[i] ? u" " : u" AS ") + label;
    }
    elements.push_back(std::move(e));
  }
  s += JoinTexts(elements, u", ");
  std::vector<std::u16string> from;
  for (int32_t i = 0; i < FromList.GetCount(); ++i) from.push_back(FromList.GetItem(i)->GetSqlExpression());
  s += u" FROM " + JoinTexts(from, u", ");
  if (SearchCondition) s += u" WHERE " + SearchCondition->GetSqlExpression();
  // RASTER is written as part of GROUP BY, so raster values have no effect on the text while no
  // grouping expression exists.
  if (!GroupBy.empty()) {
    std::vector<std::u16string> group;
    for (const auto& g : GroupBy) group.push_back(g->GetSqlExpression());
    s += u" GROUP BY " + JoinTexts(group, u", ");
    if (RasterFrom)
      s += u" RASTER FROM " + RasterFrom->GetSqlExpression() + u" TO " + RasterTo->GetSqlExpression() + u" STEP " +
           RasterStep->GetSqlExpression();
  }
  if (HavingCondition) s += u" HAVING " + HavingCondition->GetSqlExpression();
  return s;
}

// --- ORDER BY columns -----------------------------------------------------------------------

std::u16string TBmxSqlSortSpecification::GetSqlExpression() const {
  // Ascending order is the default in SQL and is not written out.
  return SqlColumnName(Column) + (Ascending ? u"" : u" DESC");
}

std::u16string TBmxSqlSortSpecification::GetBmxExpression() const {
  // In this notation a leading minus marks descending order: the column Name gives {Name}
  // ascending and -{Name} descending.
  return (Ascending ? u"{" : u"-{") + NativeBraceName(Column) + u"}";
}

void TBmxSqlSortSpecification::ReplaceAlias(std::u16string_view oldName, std::u16string_view newName) {
  // The dot belongs to the comparison. With the old name a, the column a.X matches and becomes
  // T1.X for the new name T1, while ab.X and an unqualified column a stay unchanged. The match is
  // case sensitive.
  const std::u16string prefix = std::u16string(oldName) + u".";
  if (Column.compare(0, prefix.size(), prefix) == 0) Column = std::u16string(newName) + Column.substr(oldName.size());
}

// --- Visitors ----------------------------------------------------------------------------------

bool TBmxCheckCorrelatedVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  // The kind has to be tested before the cast, as static_cast checks nothing and other nodes need
  // not be factors. Correlated is set here but not cleared, so a visitor serves one query.
  const bool factor = kind == snkSimpleFactor || kind == snkCaseOperation;
  if (factor && static_cast<const TBmxFactor*>(node)->GetIsOuterReference()) Correlated = true;
  return kind != snkSubQueryComparison;
}

bool TBmxReplaceOuterAliasVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  // The cast relies on the kind passed along with the node. Other nodes are passed over, and each
  // search condition that is reached replaces the alias in its own tree.
  if (kind == snkSearchCondition) static_cast<TBmxSearchCondition*>(node)->ReplaceAlias(OldName, NewName);
  return true;
}

}  // namespace brenmox::bmxsql
