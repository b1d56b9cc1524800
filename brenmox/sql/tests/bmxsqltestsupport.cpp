/*
 * Turns SQL text into command trees, renders the trees back to SQL and writes them out as compact
 * strings, so that tests can compare two trees by comparing text. The round trip check parses the
 * input, joins the SQL generated from the commands, parses that again with the same options, and
 * compares first the tree dumps and then the SQL. A dump is made by one object whose methods call
 * each other down the tree and append to a single shared stream, so the order of calls is the
 * order of the output. Enum values appear as plain numbers, which is enough because the dumps
 * being compared come from the same build.
 */
#include "brenmox/sql/tests/bmxsqltestsupport.h"

#include <sstream>

#include "brenmox/foundation/bmxcommon.h"
#include "platform/text.h"

namespace brenmox::bmxsql::testing {

std::u16string U(std::string_view utf8) { return platform::Utf8ToWide(utf8); }

// Encodes UTF-16 by hand, one code point per pass. A surrogate without its partner is not rejected
// or replaced; it falls through to the three-byte branch and so remains visible in the output.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // The bounds test must precede the look at text[i + 1]. A valid pair uses up two units, hence
    // the ++i inside the formula: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4 + 6 + 6 bits: 0x20AC becomes E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Returns the commands in source order and hands their ownership to the caller. Exceptions from
// the parser are not caught here.
std::vector<std::unique_ptr<TBmxSqlCommand>> ParseAll(std::u16string_view text, TParseOptions options) {
  TSqlParser parser;
  parser.PositionalParameters = options.PositionalParameters;
  parser.LocalDecimalSeparator = options.LocalDecimalSeparator;
  parser.SetText(text);
  std::vector<std::unique_ptr<TBmxSqlCommand>> commands;
  // A null command ends the loop, so text whose first statement comes back null yields an empty
  // vector.
  for (auto c = parser.ParseFirstStatement(nullptr); c; c = parser.ParseNextStatement(nullptr))
    commands.push_back(std::move(c));
  return commands;
}

// Joins the generated SQL with "; " so that ParseAll can read several commands back from one
// string.
std::u16string SqlTextOf(const std::vector<std::unique_ptr<TBmxSqlCommand>>& commands) {
  std::u16string s;
  for (const auto& c : commands) {
    // The separator depends on the text gathered so far, not on the index, so nothing is put in
    // front of the first non-empty expression.
    if (!s.empty()) s += u"; ";
    s += c->GetSqlExpression();
  }
  return s;
}

namespace {

// Writes a tree as text for comparison, not for parsing back. Whatever a method here leaves out
// cannot show up as a difference between two dumps, so a new tree property has to be printed here
// to be covered.
class TDescriber {
public:
  std::ostringstream Out;

  // The quotes make an empty string visible as "" and keep neighbouring names apart; quotes inside
  // the text are not escaped.
  void Text(std::u16string_view t) { Out << '"' << Utf8(t) << '"'; }

  // Walks the chain of terms in a loop and descends into each term. A missing expression prints
  // "-", so callers can pass optional operands without testing them, and absent stays distinct
  // from present.
  void Expression(const TBmxExpression* e) {
    if (!e) {
      Out << "-";
      return;
    }
    Out << "E(";
    for (; e; e = e->GetRest()) {
      Term(e->GetTerm());
      // The operator is stored in the left node and links it to the rest, so it is read only when
      // a rest exists.
      if (e->GetRest()) Out << (e->GetOperator() == seoPlus ? " + " : " - ");
    }
    Out << ")";
  }

  void Term(const TBmxTerm* t) {
    for (; t; t = t->GetRest()) {
      Factor(t->GetFactor());
      if (t->GetRest()) Out << " op" << int(t->GetOperator()) << " ";
    }
  }

  // Prints the sign first, for both kinds of factor, then either the CASE branches or the simple
  // factor with its nested expression or function.
  void Factor(const TBmxFactor* f) {
    Out << "s" << int(f->GetSign());
    if (const auto* c = dynamic_cast<const TBmxSqlCaseOperation*>(f)) {
      Out << "CASE(";
      for (int32_t i = 0; i < c->GetWhenCount(); ++i) {
        Out << "W:";
        Condition(c->GetWhenCondition(i));
        Out << " T:";
        Expression(c->GetThenExpression(i));
        Out << " ";
      }
      // ELSE has no condition of its own and sits as an extra last THEN entry: with two WHENs and
      // three THENs, index 2 is the ELSE value.
      if (c->GetThenCount() > c->GetWhenCount()) {
        Out << "ELSE:";
        Expression(c->GetThenExpression(c->GetThenCount() - 1));
      }
      Out << ")";
      return;
    }
    // Anything that is not a CASE is taken to be a TBmxSimpleFactor and the cast result is not
    // tested, so a further factor class needs its own branch above this line.
    const auto* s = dynamic_cast<const TBmxSimpleFactor*>(f);
    Out << "F" << int(s->GetKind()) << "[";
    Text(s->GetText());
    Out << " t" << int(s->GetDataType()) << " p";
    Text(s->GetParameterName());
    Out << (s->GetIsPositional() ? "?" : "") << "]";
    if (s->GetSubExpression()) Expression(s->GetSubExpression());
    if (s->GetFunction()) Function(s->GetFunction());
  }

  // The class of the function decides the prefix, and the argument list follows for every kind. A
  // class that matches no branch prints its arguments only.
  void Function(const TBmxFunction* f) {
    if (const auto* c = dynamic_cast<const TSqlCastFunction*>(f)) {
      Out << "CAST{";
      ColumnDefinition(c->GetColumnDefinition());
      Out << "}";
    } else if (const auto* p = dynamic_cast<const TSqlPickFunction*>(f)) {
      Out << "PICK{";
      Condition(p->GetCondition());
      Out << "}";
    } else if (const auto* s = dynamic_cast<const TSqlStdFunction*>(f)) {
      Out << "STD" << int(s->GetId());
    } else if (const auto* n = dynamic_cast<const TBmxCoreFunction*>(f)) {
      Out << "CORE" << int(n->GetGroup()) << "/" << int(n->GetCode());
    } else if (const auto* u = dynamic_cast<const TSqlUserAggregate*>(f)) {
      Out << "UAGG" << u->GetClassId() << "/";
      Text(u->GetClassName());
    }
    Out << "(";
    for (int32_t i = 0; i < f->GetArgumentCount(); ++i) {
      if (i) Out << ", ";
      Expression(f->GetArgument(i));
    }
    Out << ")";
  }

  // The outer loop follows the OR chain and the inner one the AND chain, so a AND b OR c prints as
  // C(a AND b OR c) with each letter standing for a predicate dump.
  void Condition(const TBmxSearchCondition* c) {
    if (!c) {
      Out << "-";
      return;
    }
    Out << "C(";
    for (; c; c = c->GetRest()) {
      for (const TBmxBooleanTerm* t = c->GetTerm(); t; t = t->GetRest()) {
        Predicate(t->GetFactor());
        if (t->GetRest()) Out << " AND ";
      }
      if (c->GetRest()) Out << " OR ";
    }
    Out << ")";
  }

  // Left, right and lower operands are printed for every predicate, with "-" for those not in use,
  // so their positions are fixed. Value list, bracket, subquery and fulltext parts are added only
  // where present.
  void Predicate(const TBmxBooleanFactor* f) {
    Out << "P" << (f->GetNegated() ? "!" : "") << int(f->GetOperator()) << "e" << int(f->GetEscape()) << "{";
    Expression(f->GetLeft());
    Out << ",";
    Expression(f->GetRight());
    Out << ",";
    Expression(f->GetLower());
    if (const TBmxSqlValueSet* list = f->GetValueList()) {
      Out << ",IN[";
      for (int32_t i = 0; i < list->GetExpressionCount(); ++i) Expression(list->GetExpressions(i));
      Out << "]";
    }
    if (f->GetBracket()) Condition(f->GetBracket());
    // A subquery is a full command, so the dump goes back through Command and can nest to any
    // depth.
    if (const auto* s = dynamic_cast<const TBmxSqlSubQueryComparison*>(f)) {
      Out << ",SUB" << (s->GetIsAll() ? "all" : "") << "[";
      if (s->GetSubSelect()) Command(*s->GetSubSelect());
      Out << "]";
    }
    if (const auto* t = dynamic_cast<const TBmxSqlFulltextPredicate*>(f)) {
      Out << ",FT";
      Text(t->GetTableName());
    }
    Out << "}";
  }

  void ColumnDefinition(const TBmxSqlColumnDefinition* d) {
    if (!d) {
      Out << "-";
      return;
    }
    Out << "COL[";
    Text(d->ColumnName);
    Out << " " << int(d->SqlType) << " " << d->Size << " " << d->Precision << " ";
    Text(d->ExtraText);
    Out << (d->Nullable ? " null" : " notnull") << " def:";
    Expression(d->GetDefaultExpression());
    Out << "]";
  }

  // A null list prints nothing while an empty one prints BY(), which keeps the two cases apart.
  void Names(const std::vector<std::u16string>* names) {
    if (!names) return;
    Out << "BY(";
    for (const auto& n : *names) Text(n);
    Out << ")";
  }

  // Recurses into the right-hand expression inside its own TE( ), so the brackets show how UNION
  // and EXCEPT are grouped in the tree.
  void TableExpression(const TBmxSqlTableExpression* e) {
    Out << "TE(";
    TableTerm(e->GetTableTerm());
    if (e->GetTableExpression()) {
      Out << (e->GetUnion() ? " UNION" : " EXCEPT") << (e->GetAll() ? "all" : "")
          << (e->GetCorresponding() ? "corr" : "");
      Names(e->GetCorrespondingFields());
      Out << " ";
      TableExpression(e->GetTableExpression());
    }
    Out << ")";
  }

  // INTERSECT chains are written without brackets of their own; they stay within the TE( ) of the
  // enclosing table expression.
  void TableTerm(const TBmxSqlTableTerm* t) {
    Primitive(t->GetTablePrimitive());
    if (t->GetTableTerm()) {
      Out << " INTERSECT" << (t->GetAll() ? "all" : "") << (t->GetCorresponding() ? "corr" : "");
      Names(t->GetCorrespondingFields());
      Out << " ";
      TableTerm(t->GetTableTerm());
    }
  }

  // A simple primitive is a table name with alias, or a nested table expression that leads back to
  // TableExpression. Any other primitive is taken to be a select expression.
  void Primitive(const TBmxSqlTablePrimitive* p) {
    if (const auto* s = dynamic_cast<const TBmxSqlTableSimplePrimitive*>(p)) {
      Out << "PRIM[";
      Text(s->GetTableName());
      Text(s->GetAlias());
      if (s->GetTableExpression()) TableExpression(s->GetTableExpression());
      Out << "]";
      return;
    }
    const auto* s = dynamic_cast<const TBmxSqlSelectExpression*>(p);
    Out << "SELECT[top" << s->GetTopCount() << (s->GetDistinct() ? " distinct" : "") << " ";
    for (int32_t i = 0; i < s->GetSelectElementCount(); ++i) {
      const TBmxSqlSelectElement* e = s->GetSelectElement(i);
      Out << "EL(";
      Text(e->GetName());
      Expression(e->GetExpression());
      Out << " label:";
      // The label is asked from the select by index and printed beside the element's own name, so
      // a change in either one shows.
      Text(s->GetLabel(i));
      Out << ")";
    }
    Out << " FROM";
    for (int32_t i = 0; i < s->GetFromList().GetCount(); ++i) Reference(s->GetFromList().GetItem(i));
    Out << " WHERE";
    Condition(s->GetSearchCondition());
    Out << " GROUP";
    for (int32_t i = 0; i < s->GetGroupByExpressionCount(); ++i) Expression(s->GetGroupByExpression(i));
    if (s->GetIsRastered()) {
      Out << " RASTER";
      Expression(s->GetRasterFrom());
      Expression(s->GetRasterTo());
      Expression(s->GetRasterStep());
    }
    Out << " HAVING";
    Condition(s->GetHavingCondition());
    Out << "]";
  }

  // A join is a binary node: both sides are dumped recursively before the condition, and the
  // leaves are named tables. The nesting of REF( ) therefore shows the join order.
  void Reference(const TBmxSqlTableReference* r) {
    Out << "REF(";
    if (r->GetIsJoin()) {
      Out << "J" << int(r->GetJoinType()) << " ";
      Reference(r->GetLeft());
      Reference(r->GetRight());
      Condition(r->GetCondition());
    } else {
      Text(r->GetTableName());
      Text(r->GetAlias());
    }
    Out << ")";
  }

  // Shared by queries and CREATE INDEX. List order is kept, so swapping two sort columns changes
  // the dump.
  void Sorts(const TBmxSqlSortSpecificationList& list) {
    for (int32_t i = 0; i < list.GetCount(); ++i) {
      Out << " SORT";
      Text(list.GetItem(i)->GetColumn());
      Out << (list.GetItem(i)->GetAscending() ? "asc" : "desc");
    }
  }

  // Prints what CREATE TABLE and ALTER TABLE have in common through their base class: the table
  // settings, then keys, foreign keys and checks, each in list order.
  void Properties(const TBmxSqlTableDefinitionCommand& c) {
    Out << " L" << c.Level << " E" << int(c.EncryptionMethod) << " PW";
    Text(c.Password);
    Out << " LANG";
    Text(c.Language);
    for (int32_t i = 0; i < c.CandidateKeys.GetCount(); ++i) {
      // The list hands out a general definition type and static_cast does no check at run time, so
      // this relies on CandidateKeys holding nothing but TBmxCandidateKeyDef. The foreign key loop
      // below relies on the same rule for its list.
      const auto* k = static_cast<const TBmxCandidateKeyDef*>(c.CandidateKeys.GetNamedDef(i));
      Out << " KEY[" << k->GetName() << (k->GetPrimary() ? " primary" : "");
      for (int32_t j = 0; j < k->GetColumnCount(); ++j) Out << " " << k->GetColumnName(j);
      Out << "]";
    }
    for (int32_t i = 0; i < c.ForeignKeys.GetCount(); ++i) {
      const auto* k = static_cast<const TBmxForeignKeyDef*>(c.ForeignKeys.GetNamedDef(i));
      Out << " FK[" << k->GetName() << " " << k->GetColumnNamesBmx() << " -> " << k->GetParentTableName() << " "
          << k->GetParentColumnNamesBmx() << " d" << int(k->GetDeleteAction()) << " u" << int(k->GetUpdateAction())
          << "]";
    }
    for (int32_t i = 0; i < c.GetCheckCount(); ++i) {
      Out << " CHECK[";
      Text(c.GetCheck(i)->ConstraintName);
      Condition(c.GetCheck(i)->SearchCondition.get());
      Out << "]";
    }
  }

  // Picks the dump by the command's run-time class. Names declared in the if conditions stay in
  // scope in the later else branches, which is why the loops count with k while i is the insert
  // command.
  void Command(const TBmxSqlCommand& c) {
    if (const auto* q = dynamic_cast<const TBmxSqlQuery*>(&c)) {
      Out << "QUERY(";
      TableExpression(q->GetTableExpression());
      Sorts(q->GetSortSpecifications());
      Out << ")";
    } else if (const auto* d = dynamic_cast<const TBmxSqlDeleteCommand*>(&c)) {
      Out << "DELETE(";
      Text(d->GetTableName());
      Condition(d->GetCondition());
      Out << ")";
    } else if (const auto* i = dynamic_cast<const TBmxSqlInsertCommand*>(&c)) {
      Out << "INSERT(";
      Text(i->GetTableName());
      for (int32_t k = 0; k < i->GetColumnCount(); ++k) Expression(i->GetColumn(k));
      Out << " VALUES";
      for (int32_t k = 0; k < i->GetValueCount(); ++k) Expression(i->GetValue(k));
      // Rows can come from a query instead of a value list; it is dumped as a nested command after
      // VALUES.
      if (i->GetSourceQuery()) Command(*i->GetSourceQuery());
      Out << ")";
    } else if (const auto* u = dynamic_cast<const TBmxSqlUpdateCommand*>(&c)) {
      Out << "UPDATE(";
      Text(u->GetTableName());
      // Column and new value belong together by index, so the column count governs both.
      for (int32_t k = 0; k < u->GetColumnCount(); ++k) {
        Expression(u->GetColumn(k));
        Out << "=";
        Expression(u->GetExpression(k));
      }
      Condition(u->GetCondition());
      Out << ")";
    } else if (const auto* t = dynamic_cast<const TBmxSqlCreateTableCommand*>(&c)) {
      Out << "CREATE TABLE(";
      Text(t->GetTableName());
      for (int32_t k = 0; k < t->GetColumnCount(); ++k) ColumnDefinition(t->GetColumnDefinition(k));
      Properties(*t);
      Out << ")";
    } else if (const auto* a = dynamic_cast<const TBmxSqlAlterTableCommand*>(&c)) {
      Out << "ALTER(";
      Text(a->GetTableName());
      // Old name and new definition share an index. A null definition prints "-", so the pair
      // still shows which column it concerns.
      for (int32_t k = 0; k < a->GetColumnCount(); ++k) {
        Out << " PAIR[";
        Text(a->GetOldColumnName(k));
        ColumnDefinition(a->GetNewColumnDefinition(k));
        Out << "]";
      }
      for (int32_t k = 0; k < a->GetDeletedConstraintCount(); ++k) {
        Out << " DROPC";
        Text(a->GetDeletedConstraintName(k));
      }
      Properties(*a);
      Out << ")";
    } else if (const auto* x = dynamic_cast<const TBmxSqlCreateIndexCommand*>(&c)) {
      Out << "INDEX(" << (x->Unique ? "unique " : "");
      Text(x->IndexName);
      Text(x->GetTableName());
      Sorts(x->SortSpecifications);
      Out << ")";
    } else if (const auto* f = dynamic_cast<const TBmxSqlCreateFulltextIndexCommand*>(&c)) {
      Out << "FTINDEX(";
      Text(f->IndexName);
      Text(f->GetTableName());
      for (const auto& n : f->ColumnNames) Text(n);
      Text(f->DictionaryName);
      Out << (f->CreateDictionary ? " create" : "") << (f->UpdateDictionary ? " update" : "") << ")";
    } else if (const auto* ui = dynamic_cast<const TBmxSqlUpdateIndexCommand*>(&c)) {
      Out << "UPDATEINDEX(" << (ui->FullText ? "ft " : "");
      Text(ui->GetTableName());
      Text(ui->IndexName);
      Out << ")";
    } else if (const auto* dr = dynamic_cast<const TBmxSqlDropCommand*>(&c)) {
      Out << "DROP(";
      Text(dr->GetTableName());
      Text(dr->IndexName);
      Out << ")";
    } else {
      // Command classes without a branch all print the same mark, so their contents take no part
      // in a comparison.
      Out << "?";
    }
  }
};

}  // namespace

std::string Describe(const TBmxSqlCommand& command) {
  TDescriber d;
  d.Command(command);
  return d.Out.str();
}

std::string Describe(const TBmxExpression& expression) {
  TDescriber d;
  d.Expression(&expression);
  return d.Out.str();
}

std::string Describe(const TBmxSearchCondition& condition) {
  TDescriber d;
  d.Condition(&condition);
  return d.Out.str();
}

// Ends each command's dump with a newline; an empty list gives an empty string.
std::string Describe(const std::vector<std::unique_ptr<TBmxSqlCommand>>& commands) {
  std::string s;
  for (const auto& c : commands) s += Describe(*c) + "\n";
  return s;
}

// Returns an empty string when the round trip holds, otherwise a message for the test output. The
// input is never compared with the generated SQL, so spacing or spelling may change as long as the
// tree stays the same.
std::string RoundTripDifference(std::u16string_view text, TParseOptions options) {
  // Parsed outside the try block: input that does not parse throws to the caller, while generated
  // SQL that does not parse is reported as a difference.
  const auto first = ParseAll(text, options);
  const std::u16string sql = SqlTextOf(first);
  std::vector<std::unique_ptr<TBmxSqlCommand>> second;
  try {
    second = ParseAll(sql, options);
  } catch (const std::exception& e) {
    return "SQL text does not parse: " + Utf8(sql) + "\n  " + e.what();
  }
  const std::string a = Describe(first), b = Describe(second);
  // The dump in a already ends with a newline when there are commands, so "second:" starts on its
  // own line.
  if (a != b) return "trees differ for SQL text " + Utf8(sql) + "\n  first:  " + a + "  second: " + b;
  // With equal dumps, the second tree must also generate the same SQL again. This can catch
  // differences that the dump does not print.
  if (SqlTextOf(second) != sql) return "SQL text changes: " + Utf8(sql) + " / " + Utf8(SqlTextOf(second));
  return {};
}

}  // namespace brenmox::bmxsql::testing
