// SELECT: the clause grammar, table references with their joins, and the
// operator tree built from them; query expressions over SELECTs.

#include <algorithm>

#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldsqlcommands.h"

namespace valdrin {

namespace {

// Turns SELECT text into a tree of TVldAO operators, in two steps. Constructors parse:
// TVldSQLSelect reads one SELECT, and TVldSQLUnion reads a whole query expression, whose nodes are
// set operations with SELECTs as leaves; a subquery in FROM is again a TVldSQLUnion. Parsers
// nested in this way share one lexer but not FToken, so the outer one calls GetCurrentToken after
// an inner one returns. BuildAOTree then works upward from tables and joins to filters, grouping,
// order and row limits, moving conditions into the operators as it goes. Parts of a condition that
// find no place may be left for an outer query, and AllConditionsApplied reports them.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::toupper(static_cast<unsigned char>(X)) == std::toupper(static_cast<unsigned char>(Y));
         });
}

// Parameters count as names here, so a table reference can be supplied through a parameter, and
// reserved words are accepted as table names too.
constexpr TTokenTypes kNameTokens{tktString, tktQuotedString, tktBracketedString, tktReservedWord, tktParameter};

// Looks at the first byte alone: a letter, a digit, "_" or a byte from 0x80 up starts a name, so a
// UTF-8 name is not taken for an operator, while "+" is one. ParseSelectList needs this to avoid
// reading an operator as a column's pseudonym.
bool IsOperatorText(const TToken& Token) {
  return Token.TokenType == tktString && !Token.Text.empty() &&
         !(std::isalnum(static_cast<unsigned char>(Token.Text[0])) || Token.Text[0] == '_' ||
           static_cast<unsigned char>(Token.Text[0]) >= 0x80);
}

}  // namespace

// --- table references ---------------------------------------------------------------------------

TVldTableReference::TVldTableReference() = default;
TVldTableReference::~TVldTableReference() = default;

// Turns this node into a join in place: what it held moves into a new left child, and the right
// side comes in. The caller's pointer stays valid while the tree grows, so "A JOIN B ON x JOIN C
// ON y" first holds (A, B) and then has that pair on its left and C on its right.
void TVldTableReference::MakeJoin(std::unique_ptr<TVldTableReference> RightReference, TVldJoinType Type,
                                  bool IsNatural, std::vector<std::string> Using, bool WithUsing,
                                  std::unique_ptr<vldexpressions::TVldExpression> On) {
  auto copy = std::make_unique<TVldTableReference>();
  copy->TableType = TableType;
  copy->DatabaseFileName = std::move(DatabaseFileName);
  copy->TableName = std::move(TableName);
  copy->Pseudonym = std::move(Pseudonym);
  copy->Password = std::move(Password);
  copy->InMemory = InMemory;
  copy->CommandNo = CommandNo;
  copy->TokenNo = TokenNo;
  copy->Natural = Natural;
  copy->JoinType = JoinType;
  copy->Left = std::move(Left);
  copy->Right = std::move(Right);
  copy->HasUsing = HasUsing;
  copy->UsingColumns = std::move(UsingColumns);
  copy->OnCondition = std::move(OnCondition);
  copy->SubQuery = std::move(SubQuery);
  // A moved-from string has a valid but unspecified value, so the names are cleared explicitly.
  // The join node itself must not look like a named table.
  DatabaseFileName.clear();
  TableName.clear();
  Pseudonym.clear();
  Password.clear();
  InMemory = false;
  CommandNo = TokenNo = -1;
  TableType = attJoinedTable;
  // The copy has to be complete by now, since from here on the node's own children, type and
  // condition are overwritten with those of the new join.
  Left = std::move(copy);
  Right = std::move(RightReference);
  JoinType = Type;
  Natural = IsNatural;
  UsingColumns = std::move(Using);
  HasUsing = WithUsing;
  OnCondition = std::move(On);
}

// --- SELECT parsing -----------------------------------------------------------------------------

TVldSQLSelect::TVldSQLSelect(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCursorCommand(Lexer, Query) { Parse(); }

TVldSQLSelect::~TVldSQLSelect() {
  // The tree's tables go before the database components of the references.
  FRoot.reset();
}

// Reads the clauses in their fixed order. Each step leaves FToken on the word that may open the
// next clause, so a clause that is absent costs one failed test.
void TVldSQLSelect::Parse() {
  if (!GetCurrentToken()) throw EVldException(30155, "Blank SQL command");
  if (!IsWord(rwSELECT)) RaiseAtToken(30156, "SQL token expected, but '%s' found at line %d, column %d");
  GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  if (IsWord(rwALL)) {
    GetNextToken();
  } else if (IsWord(rwDISTINCT)) {
    FDistinct = true;
    GetNextToken();
  }
  if (IsWord(rwTOP)) {
    // Takes a literal or a parameter. The parameter's value is read now, during parsing, so the
    // number is fixed in the parsed statement, and a missing or null value is an error. Literals
    // are held to nine digits, which keeps them within 32 bits.
    auto readNumber = [this](int32_t Code) {
      GetNextToken({tktInt, tktParameter}, Code, "Integer expected, but '%s' found at line %d, column %d");
      if (FToken.TokenType == tktParameter) {
        if (!FToken.ParamValue || FToken.ParamValue->GetIsNull())
          RaiseAtToken(Code, "Integer expected, but '%s' found at line %d, column %d");
        return FToken.ParamValue->GetDataAsSignedInt32();
      }
      if (FToken.Text.size() > 9) RaiseAtToken(Code, "Integer expected, but '%s' found at line %d, column %d");
      return static_cast<int32_t>(std::stol(FToken.Text));
    };
    // The count comes first and the optional starting row second: TOP 10, 5 sets FTopRowCount to
    // 10 and FTopFirstRow to 5. The building code takes a value below zero as not given.
    FTopRowCount = readNumber(err::TopCountExpected);
    GetNextToken();
    if (FToken.TokenType == tktComma) {
      FTopFirstRow = readNumber(err::TopFirstRowExpected);
      GetNextToken();
    }
  }
  ParseSelectList();
  if (IsWord(rwINTO)) ParseInto();
  if (!IsWord(rwFROM)) RaiseExpectedToken(err::FromExpected, "FROM");
  // Each round begins by stepping over FROM or a comma. The flag does nothing but choose the error
  // codes for the first table and for later ones.
  for (bool first = true;; first = false) {
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(first ? err::FirstTableExpected : err::NextTableExpected);
    if (!kNameTokens.Contains(FToken.TokenType) && FToken.TokenType != tktLeftParenthesis)
      RaiseAtToken(first ? err::FirstTableExpected : err::NextTableExpected,
                   "Table name expected, but '%s' found at line %d, column %d");
    auto reference = ParseTableReference(first ? 30183 : 30182);
    // Kept in the order of the text; BuildAOTree joins the references from left to right, and the
    // first one always exists because the loop runs at least once.
    FTableReferences.push_back(std::move(reference));
    if (FToken.TokenType != tktComma) break;
  }
  if (IsWord(rwWHERE)) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    FWhereCondition = NewExpression();
    // The expression parser consumes tokens from the lexer itself, so FToken is stale afterwards
    // and is loaded again before the next clause is looked for.
    FWhereCondition->ParseForBooleanExpression(FQuery, FLexer);
    GetCurrentToken();
  }
  if (IsWord(rwGROUP)) {
    GetNextToken();
    if (!IsWord(rwBY)) RaiseExpectedToken(err::GroupByExpected, "BY");
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    ParseFieldList(FGroupByFields);
  }
  // HAVING does not depend on GROUP BY here; BuildAOTree decides what the condition filters when
  // there are no groups.
  if (IsWord(rwHAVING)) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    FHavingCondition = NewExpression();
    FHavingCondition->ParseForBooleanExpression(FQuery, FLexer);
    GetCurrentToken();
  }
  ParseOrderByClause();
}

// Fills FSelectList with one item per comma. A plain column is kept as table and field name
// without an expression; a computed one keeps its expression. Later code relies on this by testing
// the expression pointer first.
void TVldSQLSelect::ParseSelectList() {
  if (IsSymbol("*")) {
    TToken next;
    FLexer->LookNextToken(next);
    // A lone "*" sets FAllFields and leaves the list empty. In "*, x" a comma follows, so the star
    // goes through the loop as an ordinary item instead.
    if (next.TokenType != tktComma) {
      FAllFields = true;
      GetNextToken();
      return;
    }
  }
  for (;;) {
    TVldSelectListItem item;
    auto expression = NewExpression();
    const TToken start = FToken;
    expression->ParseForValueExpression(FQuery, FLexer);
    GetCurrentToken();
    if (expression->IsEmpty()) {
      // Restores the token on which the item began, so the error names the place where an
      // expression was expected and not the one where the expression parser stopped.
      FToken = start;
      RaiseAtToken(err::SelectItemExpected, "Expression expected, but '%s' found at line %d, column %d");
    }
    if (IsWord(rwAS)) {
      GetNextToken({tktString, tktQuotedString, tktBracketedString}, 30162,
                   "Field pseudonym expected, but '%s' found at line %d, column %d");
      item.Pseudonym = FToken.Text;
      GetNextToken();
    } else if ((FToken.TokenType == tktString && !IsOperatorText(FToken)) ||
               FToken.TokenType == tktQuotedString || FToken.TokenType == tktBracketedString) {
      item.Pseudonym = FToken.Text;
      GetNextToken();
    }
    // For a plain column the names are copied out and the expression is dropped at the end of the
    // round, unless the column turns out to be a repeat.
    if (expression->IsField()) {
      expression->GetFieldInfo(item.TableName, item.FieldName);
      item.AllFields = item.FieldName == "*";
      const bool duplicate =
          !item.AllFields && std::any_of(FSelectList.begin(), FSelectList.end(), [&](const TVldSelectListItem& X) {
            return !X.IsExpression && !X.AllFields && SameText(X.TableName, item.TableName) &&
                   SameText(X.FieldName, item.FieldName);
          });
      if (duplicate) {
        // A column selected a second time is treated as computed, which lets the same source field
        // appear twice under different names. IsDuplicate lets BuildAOTree tell it from an
        // ordinary field, although its expression is still a plain field.
        item.IsExpression = true;
        item.IsDuplicate = true;
        if (item.Pseudonym.empty()) {
          // Tries suffixes from 1 until neither a field nor a pseudonym selected from that table
          // has the name: in SELECT a, a the second column becomes a_1. A pseudonym given in the
          // text makes this search unnecessary.
          for (int32_t n = 1;; ++n) {
            const std::string candidate = item.FieldName + "_" + std::to_string(n);
            const bool taken = std::any_of(FSelectList.begin(), FSelectList.end(), [&](const TVldSelectListItem& X) {
              return SameText(X.TableName, item.TableName) &&
                     (SameText(X.FieldName, candidate) || SameText(X.Pseudonym, candidate));
            });
            if (!taken) {
              item.Pseudonym = candidate;
              break;
            }
          }
        }
        // The names are needed by the search above, so they are cleared after it; from here on the
        // item is described by its expression alone.
        item.TableName.clear();
        item.FieldName.clear();
        item.Expression = std::move(expression);
      }
    } else {
      item.IsExpression = true;
      item.Expression = std::move(expression);
    }
    FSelectList.push_back(std::move(item));
    if (FToken.TokenType != tktComma) break;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  }
}

// Reads an optional MEMORY, then an optional IMMEDIATE that is recognised only after MEMORY, then
// the target name. FToken ends on the token after the name, normally FROM.
void TVldSQLSelect::ParseInto() {
  GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord, tktParameter}, err::IntoTableExpected,
               "Table name expected, but '%s' found at line %d, column %d");
  if (IsWord(rwMEMORY)) {
    FInMemory = true;
    GetNextToken(kNameTokens, err::IntoTableExpected, "Table name expected, but '%s' found at line %d, column %d");
    if (IsWord(rwIMMEDIATE)) {
      FIntoImmediate = true;
      GetNextToken(kNameTokens, err::IntoTableExpected, "Table name expected, but '%s' found at line %d, column %d");
    }
  }
  FIntoTableName = NameOfToken();
  GetNextToken();
  if (FToken.TokenType == tktDot) {
    // The first name is taken for the table until a dot shows that it was the database: "INTO a.b"
    // sets the table to a, then moves a to the database name and stores b as the table.
    FIntoDatabaseName = FIntoTableName;
    GetNextToken({tktString, tktQuotedString, tktBracketedString, tktParameter}, 30166,
                 "Table name expected, but '%s' found at line %d, column %d");
    FIntoTableName = NameOfToken();
    GetNextToken();
  }
}

// Reads one item of the FROM clause, a subquery, something in parentheses or a named table, and
// then the joins attached to it. It calls itself for parentheses and, through ParseJoins, for the
// right side of a join.
std::unique_ptr<TVldTableReference> TVldSQLSelect::ParseTableReference(int32_t EmptyCode) {
  auto reference = std::make_unique<TVldTableReference>();
  if (IsWord(rwSELECT)) {
    reference->TableType = attSubQuery;
    // The subquery is read as a whole query expression, so UNION and its kin work inside FROM. It
    // advances the shared lexer, which is why FToken is loaded again afterwards.
    reference->SubQuery = std::make_unique<TVldSQLUnion>(FLexer, FQuery);
    GetCurrentToken();
  } else if (FToken.TokenType == tktLeftParenthesis) {
    if (!GetNextToken(TTokenTypes{}, -1, "") ||
        (!kNameTokens.Contains(FToken.TokenType) && FToken.TokenType != tktLeftParenthesis))
      RaiseAtToken(30179, "Field name expected, but '%s' found at line %d, column %d");
    // The reference made inside the parentheses replaces the empty one, joins included. An alias
    // behind the closing parenthesis is stored on that result, so for a subquery it becomes the
    // name its columns answer to.
    reference = ParseTableReference(EmptyCode);
    if (FToken.TokenType == tktRightParenthesis) GetNextToken();
    std::string alias;
    if (CheckPseudonym(alias)) reference->Pseudonym = alias;
  } else if (kNameTokens.Contains(FToken.TokenType)) {
    if (IsWord(rwMEMORY)) {
      reference->InMemory = true;
      GetNextToken(kNameTokens, EmptyCode, "Table name expected, but '%s' found at line %d, column %d");
    }
    const bool fromParameter = FToken.TokenType == tktParameter;
    CheckParameterDatabaseFile(fromParameter);
    // The position is recorded before the lexer moves past the name. CreateAO uses it to recognise
    // this very reference from run to run, even when the same table occurs twice in the FROM
    // clause.
    reference->CommandNo = FLexer->GetCurrentCommandNo();
    reference->TokenNo = FLexer->GetCurrentTokenNo();
    reference->TableName = NameOfToken();
    GetNextToken();
    if (FToken.TokenType == tktDot) {
      // As with INTO, a dot shows that the name already read was the database file, and the name
      // behind the dot becomes the table.
      reference->DatabaseFileName = reference->TableName;
      GetNextToken({tktString, tktQuotedString, tktBracketedString, tktReservedWord, tktParameter}, EmptyCode,
                   "Table name expected, but '%s' found at line %d, column %d");
      reference->TableName = NameOfToken();
      GetNextToken();
    }
    CheckPseudonym(reference->Pseudonym);
    if (IsWord(rwPASSWORD)) reference->Password = ParsePassword(err::TableReferenceName);
  } else {
    RaiseAtToken(EmptyCode, "Table name expected, but '%s' found at line %d, column %d");
  }
  ParseJoins(reference);
  return reference;
}

// Attaches joins to the reference as long as the next words start one. A reserved word that starts
// no join, such as WHERE or ON, ends the loop with FToken still on it for the caller.
void TVldSQLSelect::ParseJoins(std::unique_ptr<TVldTableReference>& Reference) {
  constexpr const char* kUnexpected = "Unexpected token '%s' found at line %d, column %d";
  while (FToken.TokenType == tktReservedWord) {
    TVldJoinType type = ajtInner;
    bool natural = false;
    bool keyword = false;
    if (IsWord(rwCROSS)) {
      type = ajtCross;
      GetNextToken({tktReservedWord}, 30168, kUnexpected);
      keyword = true;
    } else {
      // Leading words set the type and are stepped over one at a time until FToken stands on JOIN.
      // A bare JOIN therefore keeps the inner type set above, and NATURAL may be combined with
      // INNER or with an outer type.
      if (IsWord(rwNATURAL)) {
        natural = true;
        GetNextToken({tktReservedWord}, 30169, kUnexpected);
        keyword = true;
      }
      if (IsWord(rwINNER)) {
        GetNextToken({tktReservedWord}, 30170, kUnexpected);
        keyword = true;
      } else if (IsWord(rwLEFT) || IsWord(rwRIGHT) || IsWord(rwFULL)) {
        type = IsWord(rwLEFT) ? ajtLeftOuter : IsWord(rwRIGHT) ? ajtRightOuter : ajtFullOuter;
        // The error code is worked out as an argument, before the call replaces FToken, so the
        // test still sees LEFT, RIGHT or FULL.
        GetNextToken({tktReservedWord},
                     IsWord(rwLEFT)    ? err::JoinKindWord
                     : IsWord(rwRIGHT) ? 30172
                                       : 30173,
                     kUnexpected);
        keyword = true;
        if (IsWord(rwOUTER)) GetNextToken({tktReservedWord}, err::OuterJoinWord, kUnexpected);
      }
    }
    // With no join word read, the token belongs to someone else and is left alone. Once a word
    // such as LEFT has been consumed there is no way back, so JOIN must follow.
    if (!keyword && !IsWord(rwJOIN)) return;
    if (!IsWord(rwJOIN)) RaiseExpectedToken(err::JoinWordExpected, "JOIN");
    if (!GetNextToken(TTokenTypes{}, -1, "")) RaiseAtEnd(err::JoinTableExpected);
    // The right side gathers joins of its own before ON is looked for. In "A JOIN B ON x JOIN C ON
    // y" the inner call stops at ON, which gives (A, B) joined with C. In "A CROSS JOIN B CROSS
    // JOIN C" it goes on, which gives A joined with (B, C).
    auto right = ParseTableReference(err::JoinTableExpected);
    std::unique_ptr<vldexpressions::TVldExpression> on;
    std::vector<std::string> columns;
    bool hasUsing = false;
    if (IsWord(rwON)) {
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
      on = NewExpression();
      on->ParseForBooleanExpression(FQuery, FLexer);
      GetCurrentToken();
    } else if (IsWord(rwUSING)) {
      GetNextToken();
      if (FToken.TokenType != tktLeftParenthesis) RaiseExpectedToken(err::JoinFieldListParenthesis, "(");
      hasUsing = true;
      // Entered on "(", then on each comma, so an empty list is an error. The names must exist on
      // both sides, because CreateAO makes a pair from each of them.
      for (;;) {
        if (!GetNextToken(TTokenTypes{}, -1, "") ||
            (FToken.TokenType != tktString && FToken.TokenType != tktQuotedString &&
             FToken.TokenType != tktBracketedString))
          RaiseAtToken(columns.empty() ? err::ColumnNameExpected : err::CorrespondingFieldExpected,
                       "Field name expected, but expression '%s...' found at line %d, column %d");
        columns.push_back(FToken.Text);
        GetNextToken();
        if (FToken.TokenType != tktComma) break;
      }
      if (FToken.TokenType != tktRightParenthesis) RaiseExpectedToken(err::JoinFieldListParenthesis, ")");
      GetNextToken();
    }
    Reference->MakeJoin(std::move(right), type, natural, std::move(columns), hasUsing, std::move(on));
  }
}

// --- building -----------------------------------------------------------------------------------

bool TVldSQLSelect::AllConditionsApplied() {
  // Has meaning after BuildAOTree: applying a condition takes parts out of it, so an empty
  // expression is one that was placed completely. FConditionsLeftOver adds the same question for
  // subqueries in FROM.
  return !FConditionsLeftOver && (!FWhereCondition || FWhereCondition->IsEmpty()) &&
         (!FHavingCondition || FHavingCondition->IsEmpty());
}

// GROUP BY is tested before the star, so SELECT * with GROUP BY still groups. Without GROUP BY a
// single aggregate in the list is enough, and the rows then form one group. Plain columns have no
// expression, hence the pointer test.
bool TVldSQLSelect::NeedsGrouping() {
  if (FGroupByFields.GetCount() > 0) return true;
  if (FAllFields) return false;
  return std::any_of(FSelectList.begin(), FSelectList.end(), [](const TVldSelectListItem& Item) {
    return Item.Expression && Item.Expression->IsAggregated();
  });
}

bool TVldSQLSelect::PlanRunsAgain() {
  // One table of the query's own database, read through its filter into
  // one result: no query inside (a nested query keeps state of its own
  // from run to run), no grouping, DISTINCT or TOP (read while parsing).
  if (FTableReferences.size() != 1 || FTableReferences[0]->TableType != attTable ||
      !FTableReferences[0]->DatabaseFileName.empty() || FDistinct || FTopRowCount >= 0 || FTopFirstRow >= 0 ||
      NeedsGrouping() || !FIntoTableName.empty())
    return false;
  // A second SELECT word would be a query nested in an expression, such as one inside WHERE, which
  // the tests on the table reference above cannot see.
  return CountSelectTokens() == 1;
}

// Makes the operator for one reference: a table, a subquery's tree, or a join built from both of
// its sides by recursion. Along the way it moves join conditions out of ON and WHERE, so by the
// time BuildAOTree applies WHERE, some parts may be gone.
std::unique_ptr<TVldAO> TVldSQLSelect::CreateAO(TVldTableReference& Reference, TVldAO* ParentAO,
                                                TVldCursor* ParentCursor, bool AllowLeftOverConditions) {
  switch (Reference.TableType) {
    case attTable: {
      // A table of the query's own database stays open from one run of a
      // prepared text to the next (a database file named in the text is
      // opened anew each time).
      if (FKeptTables && Reference.DatabaseFileName.empty() && Reference.TokenNo >= 0) {
        // The key is made from the slot and the reference's position: slot s, command 0 and token
        // 7 give "sq0.7". Two uses of one table in a statement have different token numbers and so
        // get separate open tables.
        const std::string place = FKeptSlot + "q" + std::to_string(Reference.CommandNo) + "." +
                                  std::to_string(Reference.TokenNo);
        if (TVldTable* kept = OpenKeptQueryTable(Reference.TableName, Reference.InMemory || FInMemory,
                                                 Reference.Password, place))
          return std::make_unique<TVldAOTable>(Reference.TableName, Reference.Pseudonym, nullptr, *kept);
      }
      // Reached too when no kept table could be had, so the kept route above is an option and not
      // a requirement.
      TVldStatementTable table = CreateTableComponent(Reference.DatabaseFileName, Reference.TableName,
                                                      Reference.InMemory || FInMemory, Reference.Password);
      // The database component is held by the reference while the operator gets a plain pointer to
      // it. The reference must therefore outlive the operator, and for that reason the destructors
      // drop the tree first.
      Reference.Database = std::move(table.Database);
      return std::make_unique<TVldAOTable>(Reference.TableName, Reference.Pseudonym, Reference.Database.get(),
                                           std::move(table.Table));
    }
    case attSubQuery: {
      // The settings have to be passed down before the subquery builds its tree, because its own
      // CreateAO reads them while building.
      Reference.SubQuery->SetKeptTables(FKeptTables, FKeptSlot);
      auto tree = Reference.SubQuery->BuildAOTree(FQueryForBuilding, true, ParentAO, ParentCursor,
                                                  AllowLeftOverConditions);
      if (!Reference.SubQuery->AllConditionsApplied()) FConditionsLeftOver = true;
      // The subquery's columns answer to its alias.
      tree->SetAlias(Reference.Pseudonym);
      return tree;
    }
    case attJoinedTable: break;
  }
  // Both sides have to be built before any condition is looked at: extracting a join pair needs an
  // operator to resolve each half against.
  auto left = CreateAO(*Reference.Left, ParentAO, ParentCursor, AllowLeftOverConditions);
  auto right = CreateAO(*Reference.Right, ParentAO, ParentCursor, AllowLeftOverConditions);
  const bool outer = Reference.JoinType == ajtLeftOuter || Reference.JoinType == ajtRightOuter ||
                     Reference.JoinType == ajtFullOuter;
  TVldFields leftFields, rightFields;
  if (!Reference.Natural && Reference.JoinType != ajtCross) {
    if (Reference.HasUsing) {
      // Each USING column becomes a pair of equal names, qualified by alias or else by table name:
      // "orders o JOIN items USING (id)" pairs o.id with items.id.
      for (const std::string& column : Reference.UsingColumns) {
        leftFields.Append(Reference.Left->Pseudonym.empty() ? Reference.Left->TableName : Reference.Left->Pseudonym,
                          column);
        rightFields.Append(
            Reference.Right->Pseudonym.empty() ? Reference.Right->TableName : Reference.Right->Pseudonym, column);
      }
    } else if (Reference.OnCondition) {
      Reference.OnCondition->ExtractJoinConditions(left.get(), right.get(), leftFields, rightFields);
    }
    // Inner joins may also use equalities from WHERE as join columns. Outer joins may not: they
    // keep rows without a match, and a WHERE test moved into the join would let through rows it
    // should have filtered out.
    if (!outer && FWhereCondition)
      FWhereCondition->ExtractJoinConditions(left.get(), right.get(), leftFields, rightFields);
  }
  std::unique_ptr<vldexpressions::TVldExpression> condition;
  // What is left of an outer join's ON goes into the join itself. It decides which rows match;
  // used as a filter above the join, it would remove the unmatched rows that the join has to keep.
  if (outer && Reference.OnCondition && !Reference.OnCondition->IsEmpty())
    condition = std::move(Reference.OnCondition);
  auto join = std::make_unique<TVldAOJoin>(std::move(left), std::move(right), Reference.JoinType, Reference.Natural,
                                           &leftFields, &rightFields, std::move(condition));
  // For an inner join matching and filtering come to the same, so the rest of ON is applied as a
  // filter on the finished join. A part that still finds no place is an error at once and is not
  // passed to an outer query.
  if (!outer && Reference.OnCondition && !Reference.OnCondition->IsEmpty()) {
    Reference.OnCondition->ApplyFilterParts(join.get(), ParentAO, ParentCursor, true, false);
    if (!Reference.OnCondition->IsEmpty())
      throw EVldException(err::JoinConditionNotApplicable, "ON condition for JOIN is not applicable");
  }
  return join;
}

// Builds upward in an order that carries meaning: tables and joins, WHERE, grouping, the select
// list, HAVING, DISTINCT over groups, ORDER BY, then TOP. Each step may wrap the tree in a new
// operator, so tree is the current top throughout.
std::unique_ptr<TVldAO> TVldSQLSelect::BuildAOTree(TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                                   TVldCursor* ParentCursor, bool AllowLeftOverConditions) {
  // The expressions of the clauses move into the operators: a statement
  // builds its tree once.
  if (FBuilt) throw EVldException(err::QueryAlreadyRun, "The query has been run already; prepare it again");
  // Set before any work is done, so a build that fails halfway cannot be repeated either; by then
  // some conditions may already have moved into operators that are gone.
  FBuilt = true;
  FQueryForBuilding = Query;
  FConditionsLeftOver = false;
  std::unique_ptr<TVldAO> tree = CreateAO(*FTableReferences[0], ParentAO, ParentCursor, AllowLeftOverConditions);
  // Tables separated by commas are joined from the left. If WHERE yields at least one pair of
  // columns for the two sides the join is an inner one, otherwise it is a cross join, and later
  // filters narrow it.
  for (size_t i = 1; i < FTableReferences.size(); ++i) {
    auto next = CreateAO(*FTableReferences[i], ParentAO, ParentCursor, AllowLeftOverConditions);
    TVldFields leftFields, rightFields;
    int32_t count = 0;
    if (FWhereCondition)
      count = FWhereCondition->ExtractJoinConditions(tree.get(), next.get(), leftFields, rightFields);
    tree = std::make_unique<TVldAOJoin>(std::move(tree), std::move(next), count > 0 ? ajtInner : ajtCross, false,
                                        &leftFields, &rightFields, nullptr);
  }
  const bool grouping = NeedsGrouping();
  // The index of the last select item, so three items give 2. For "*" it is -1, and the list is
  // then empty.
  const int32_t high = FAllFields ? -1 : static_cast<int32_t>(FSelectList.size()) - 1;
  if (grouping || dynamic_cast<TVldAOTable*>(tree.get())) {
    bool computed = false;
    bool computedGroupColumn = false;
    // Finds out whether the list has computed, non-aggregated columns, and whether GROUP BY names
    // one of them by its pseudonym. Repeated columns count as computed, although their expression
    // is a plain field.
    for (const TVldSelectListItem& item : FSelectList) {
      if (!item.Expression || item.Expression->IsAggregated()) continue;
      if (item.Expression->IsField() && !item.IsDuplicate) continue;
      computed = true;
      for (const TVldSelectListItem& group : FGroupByFields.Items)
        if (!item.Pseudonym.empty() && SameText(item.Pseudonym, group.FieldName)) computedGroupColumn = true;
    }
    // Under grouping the extra layer is needed only when a group column is itself computed. In
    // SELECT a + b AS c, COUNT(*) FROM t GROUP BY c, the values of c must exist before rows can be
    // grouped by them, so the layer gets the select list at once.
    if (computed && (!grouping || computedGroupColumn)) {
      tree = std::make_unique<TVldAOTableExpr>(std::move(tree));
      if (grouping) tree->SetResultFields(FSelectList, high, false);
    }
  }
  // Comes before grouping so that rejected rows do not enter the aggregates. Parts that cannot be
  // applied at this level stay in the condition and are tried again further down.
  if (FWhereCondition) FWhereCondition->ApplyFilterParts(tree.get(), ParentAO, ParentCursor, true, false);
  TVldAO* grouper = nullptr;
  if (grouping) {
    tree = std::make_unique<TVldAOGroupBy>(std::move(tree), &FGroupByFields, FSelectList, high);
    // Remembered as a plain pointer, because the next lines may wrap the grouping operator in
    // another one while HAVING may still have to reach it. The tree goes on owning it.
    grouper = tree.get();
  }
  // An operator whose result fields are already set cannot take the select list as well, so a
  // fresh layer is put on top to receive it.
  if (tree->GetResultFieldsSet()) tree = std::make_unique<TVldAOTableExpr>(std::move(tree));
  // A bare table that is not wanted live and has no TOP count gets a further layer at the very
  // end. DISTINCT is left to that layer, just as it is left to a later layer for groups.
  const bool plainTable = !RequestLive && dynamic_cast<TVldAOTable*>(tree.get()) && FTopRowCount < 0;
  tree->SetResultFields(FSelectList, high, FDistinct && !plainTable && !grouper);
  if (FHavingCondition && !FHavingCondition->IsEmpty()) {
    if (grouper) {
      // Tried first on the top operator, then what remains on the grouping operator, which may lie
      // one layer below.
      FHavingCondition->ApplyFilterParts(tree.get(), ParentAO, ParentCursor, false, true);
      if (!FHavingCondition->IsEmpty())
        FHavingCondition->ApplyFilterParts(grouper, ParentAO, ParentCursor, true, true);
    } else {
      // Without grouping the whole result is one group whose rows are the
      // rows themselves: the condition filters them.
      FHavingCondition->ApplyFilterParts(tree.get(), ParentAO, ParentCursor, true, false);
    }
    // A subquery may leave parts that refer to the outer query, and its caller allows that. For
    // other callers a leftover part means that a condition would go unheeded, so it is an error.
    if (!AllowLeftOverConditions && !FHavingCondition->IsEmpty())
      throw EVldException(20244, "'Having' condition is not applicable");
  }
  if (grouper && FDistinct) {
    // The groups are distinct in the grouping columns only: the rows they
    // give are made distinct on a layer of their own.
    tree = std::make_unique<TVldAOTableExpr>(std::move(tree));
    std::vector<TVldSelectListItem> all;
    // An empty list with -1 stands for all fields of the layer below; the last argument asks for
    // distinct rows.
    tree->SetResultFields(all, -1, true);
  }
  // Sorting comes before TOP, so the limit counts rows in the requested order.
  ApplyOrderBy(*tree);
  // Second chance for WHERE, on the finished tree. It has to precede TOP: a filter placed above
  // the limit would reduce the counted rows and return fewer than were asked for.
  if (FWhereCondition && !FWhereCondition->IsEmpty()) {
    FWhereCondition->ApplyFilterParts(tree.get(), ParentAO, ParentCursor, true, false);
    if (!AllowLeftOverConditions && !FWhereCondition->IsEmpty())
      throw EVldException(err::SearchConditionNotApplicable, "Search condition is not applicable");
  }
  if (FTopRowCount >= 0 || FTopFirstRow >= 0) {
    tree = std::make_unique<TVldAOSQLTopRowCount>(std::move(tree));
    tree->SetTopRowCount(FTopFirstRow, FTopRowCount);
  }
  if (plainTable) {
    tree = std::make_unique<TVldAOTableExpr>(std::move(tree));
    std::vector<TVldSelectListItem> all;
    tree->SetResultFields(all, -1, FDistinct);
  }
  return tree;
}

// --- query expressions --------------------------------------------------------------------------

bool TVldQueryExprNode::AllConditionsApplied() const {
  // The leaves ask their SELECT and the inner nodes combine both sides, so one leftover condition
  // anywhere makes the whole expression report false.
  if (NodeType == qetSelect) return Select->AllConditionsApplied();
  return Left->AllConditionsApplied() && Right->AllConditionsApplied();
}

bool TVldQueryExprNode::HasInto() const {
  if (NodeType == qetSelect) return !Select->GetIntoTableName().empty();
  return Left->HasInto() || Right->HasInto();
}

TVldSQLUnion::TVldSQLUnion(TVldLexer* Lexer, TVldDataSet* Query) : TVldSQLCursorCommand(Lexer, Query) { Parse(); }

TVldSQLUnion::~TVldSQLUnion() {
  // The tree's tables go before the database components of the references.
  FRoot.reset();
}

// Reads the set expression first and an ORDER BY for the whole result after it. Then it settles
// where the sort order and the INTO target belong, as the SELECTs inside have read such clauses
// for themselves.
void TVldSQLUnion::Parse() {
  GetCurrentToken();
  FRootNode = ParseExpression();
  ParseOrderByClause();
  // The last SELECT has already consumed an ORDER BY at the end of the text, so its sort order is
  // moved up. In "SELECT a FROM t UNION SELECT a FROM u ORDER BY a" the combined rows are sorted,
  // not just those of u.
  if (FSortSpecifications.empty() && FRootNode->NodeType != qetSelect && FRootNode->Right->NodeType == qetSelect)
    FSortSpecifications = std::move(FRootNode->Right->Select->FSortSpecifications);
  if (FRootNode->NodeType != qetSelect) {
    if (FRootNode->HasInto())
      throw EVldException(err::UnionInto,
                          "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... "
                          "union select ...) instead");
  } else {
    TVldSQLSelect& select = *FRootNode->Select;
    // With a single SELECT the union is a mere wrapper, so the target is copied up for code that
    // asks the outer object where the result goes.
    FIntoTableName = select.FIntoTableName;
    FIntoDatabaseName = select.FIntoDatabaseName;
    FIntoImmediate = select.FIntoImmediate;
    FInMemory = select.FInMemory;
  }
}

// Entered on the set operator and left on the first token of its right operand. ALL, CORRESPONDING
// and BY with a column list are each optional, but BY is looked for only after CORRESPONDING.
void TVldSQLUnion::ParseSetOptions(TVldQueryExprNode& Node) {
  GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  if (IsWord(rwALL)) {
    Node.All = true;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
  }
  if (IsWord(rwCORRESPONDING)) {
    Node.Corresponding = true;
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    if (IsWord(rwBY)) {
      GetNextToken();
      if (FToken.TokenType != tktLeftParenthesis) RaiseExpectedToken(err::CorrespondingParenthesis, "(");
      for (;;) {
        if (!GetNextToken(TTokenTypes{}, -1, "") ||
            (FToken.TokenType != tktString && FToken.TokenType != tktQuotedString &&
             FToken.TokenType != tktBracketedString))
          RaiseAtToken(Node.CorrespondingBy.empty() ? err::ColumnNameExpected : err::CorrespondingFieldExpected,
                       "Field name expected, but expression '%s...' found at line %d, column %d");
        Node.CorrespondingBy.push_back(FToken.Text);
        GetNextToken();
        if (FToken.TokenType != tktComma) break;
      }
      if (FToken.TokenType != tktRightParenthesis) RaiseExpectedToken(err::CorrespondingParenthesis, ")");
      GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    }
  }
}

// Loops instead of recursing, which groups from the left: a UNION b EXCEPT c becomes (a UNION b)
// EXCEPT c. MINUS and EXCEPT give the same node type.
std::unique_ptr<TVldQueryExprNode> TVldSQLUnion::ParseExpression() {
  auto node = ParseTerm();
  while (IsWord(rwUNION) || IsWord(rwMINUS) || IsWord(rwEXCEPT)) {
    auto parent = std::make_unique<TVldQueryExprNode>();
    // The type has to be taken before ParseSetOptions, which steps past the operator word.
    parent->NodeType = IsWord(rwUNION) ? qetUnion : qetExcept;
    ParseSetOptions(*parent);
    parent->Left = std::move(node);
    parent->Right = ParseTerm();
    node = std::move(parent);
  }
  return node;
}

// One level below UNION and EXCEPT, so INTERSECT binds tighter: a UNION b INTERSECT c is read as a
// UNION (b INTERSECT c).
std::unique_ptr<TVldQueryExprNode> TVldSQLUnion::ParseTerm() {
  auto node = ParsePrimary();
  while (IsWord(rwINTERSECT)) {
    auto parent = std::make_unique<TVldQueryExprNode>();
    parent->NodeType = qetIntersect;
    ParseSetOptions(*parent);
    parent->Left = std::move(node);
    parent->Right = ParsePrimary();
    node = std::move(parent);
  }
  return node;
}

// Parentheses leave no node of their own; they matter only through the shape of the tree returned
// from inside them. A SELECT is parsed by its own object, after which FToken is loaded again.
std::unique_ptr<TVldQueryExprNode> TVldSQLUnion::ParsePrimary() {
  if (FToken.TokenType == tktLeftParenthesis) {
    GetNextToken(TTokenTypes{}, err::TokenMissing, "");
    auto node = ParseExpression();
    if (FToken.TokenType == tktRightParenthesis) GetNextToken();
    return node;
  }
  if (!IsWord(rwSELECT)) RaiseExpectedToken(30194, "SELECT");
  auto node = std::make_unique<TVldQueryExprNode>();
  node->Select = std::make_unique<TVldSQLSelect>(FLexer, FQuery);
  GetCurrentToken();
  return node;
}

bool TVldSQLUnion::AllConditionsApplied() { return FRootNode->AllConditionsApplied(); }

// Builds both operands before the operator that combines them. An operand is built as if a live
// result were wanted, which spares it the extra layer over a bare table; the caller's own request
// reaches a SELECT only when it is the root.
std::unique_ptr<TVldAO> TVldSQLUnion::BuildAO(TVldQueryExprNode& Node, TVldDataSet* Query, bool RequestLive,
                                              TVldAO* ParentAO, TVldCursor* ParentCursor,
                                              bool AllowLeftOverConditions) {
  if (Node.NodeType == qetSelect) {
    Node.Select->SetKeptTables(FKeptTables, FKeptSlot);
    return Node.Select->BuildAOTree(Query, RequestLive, ParentAO, ParentCursor, AllowLeftOverConditions);
  }
  auto left = BuildAO(*Node.Left, Query, true, ParentAO, ParentCursor, AllowLeftOverConditions);
  auto right = BuildAO(*Node.Right, Query, true, ParentAO, ParentCursor, AllowLeftOverConditions);
  const TVldUnionType type =
      Node.NodeType == qetExcept ? autExcept : Node.NodeType == qetIntersect ? autIntersect : autUnion;
  std::unique_ptr<TVldFields> by;
  if (!Node.CorrespondingBy.empty()) {
    by = std::make_unique<TVldFields>();
    // The list lives until this call returns, while the operator receives a plain pointer to it,
    // so it can be relied on during construction but not afterwards.
    for (const std::string& name : Node.CorrespondingBy) by->Append("", name);
  }
  // ALL is passed inverted, since the operator is told whether to remove duplicates. Without
  // CORRESPONDING BY the pointer stays null.
  return std::make_unique<TVldAOUnion>(std::move(left), std::move(right), type, ParentAO, ParentCursor,
                                       Node.Corresponding, !Node.All, by.get());
}

// A set operation has at least two SELECTs and does not qualify, so the question is passed on for
// a single SELECT alone.
bool TVldSQLUnion::PlanRunsAgain() { return FRootNode->NodeType == qetSelect && FRootNode->Select->PlanRunsAgain(); }

std::unique_ptr<TVldAO> TVldSQLUnion::BuildAOTree(TVldDataSet* Query, bool RequestLive, TVldAO* ParentAO,
                                                  TVldCursor* ParentCursor, bool AllowLeftOverConditions) {
  FQueryForBuilding = Query;
  auto root = BuildAO(*FRootNode, Query, RequestLive, ParentAO, ParentCursor, AllowLeftOverConditions);
  // Sorts the combined result by the union's own list, which Parse filled from the text or took
  // over from the last SELECT. The order of a single SELECT is applied in its own BuildAOTree.
  ApplyOrderBy(*root);
  return root;
}

}  // namespace valdrin
