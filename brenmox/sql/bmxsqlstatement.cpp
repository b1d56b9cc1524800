// Command stages, the command list and the statement.

#include "brenmox/sql/bmxsqlstatement.h"

#include <algorithm>
#include <utility>

#include "brenmox/expr/bmxtokens.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/sql/bmxsqlbinding.h"
#include "brenmox/sql/bmxsqlparser.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

std::string Ansi(std::u16string_view wide) { return platform::WideToAnsi(wide); }

// Setting bit 0x20 folds upper case onto lower case: 'P' (0x50) becomes 'p' (0x70). The neighbours
// '@' and '[' become 0x60 and 0x7B, just outside a to z. Letters beyond ASCII do not count as word
// characters.
bool IsWordChar(char16_t c) { return c == u'_' || (c >= u'0' && c <= u'9') || ((c | 0x20) >= u'a' && (c | 0x20) <= u'z'); }

}  // namespace

// --- Passwords ----------------------------------------------------------------------------------

namespace {

// The spans (start, length) of the literal contents that follow the word
// PASSWORD; an unclosed literal runs to the end of the text.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::u16string_view text) {
  // Scans for the bare word, skips white space and, if a quote follows, records what lies between
  // the quotes. In PASSWORD 'ab' the word ends at 8, the quote is at 9 and the closing one at 12,
  // so the span is (10, 2).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  static constexpr std::u16string_view word = u"PASSWORD";
  std::size_t i = 0;
  while (i + word.size() <= text.size()) {
    bool match = true;
    // Clearing bit 0x20 raises lower-case letters to upper case, so the word is found in any mix
    // of cases.
    for (std::size_t k = 0; k < word.size() && match; ++k) match = char16_t(text[i + k] & ~0x20) == word[k];
    // The word must stand alone: neither MYPASSWORD nor PASSWORD1 matches. The tests for the start
    // and the end of the text come first and keep the neighbour reads in bounds.
    const bool bounded = match && (i == 0 || !IsWordChar(text[i - 1])) &&
                         (i + word.size() == text.size() || !IsWordChar(text[i + word.size()]));
    if (!bounded) {
      ++i;
      continue;
    }
    std::size_t p = i + word.size();
    while (p < text.size() && (text[p] == u' ' || text[p] == u'\t' || text[p] == u'\r' || text[p] == u'\n')) ++p;
    if (p < text.size() && (text[p] == u'\'' || text[p] == u'"')) {
      const char16_t quote = text[p];
      std::size_t end = p + 1;
      // A doubled quote stands for itself inside the literal.
      while (end < text.size()) {
        if (text[end] == quote) {
          if (end + 1 < text.size() && text[end + 1] == quote) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      spans.emplace_back(p + 1, std::min(end, text.size()) - (p + 1));
      p = end + 1;
    }
    // The scan goes on behind the literal, so the word PASSWORD within a password does not start a
    // span of its own. If the literal was unclosed, this lies past the end and the loop condition
    // stops the scan.
    i = p;
  }
  return spans;
}

}  // namespace

// Spans are replaced from the last to the first, because "***" rarely has the length of what it
// replaces and would shift the offsets behind it. The quotes stay, and an empty literal is filled
// with the stars too.
std::u16string MaskPasswords(std::u16string_view text) {
  std::u16string out(text);
  const auto spans = PasswordSpans(text);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second, u"***");
  return out;
}

// --- Command list -------------------------------------------------------------------------------

TBmxCommandList::TBmxCommandList() = default;

TBmxCommandList::~TBmxCommandList() { Clear(); }

void TBmxCommandList::Clear() {
  // Later commands may read what earlier ones made; free from the end.
  while (!Items.empty()) Items.pop_back();
}

// Wraps the parsed command in the executable class for its kind and returns its index in the list.
// The list takes ownership. For a kind with no class here it returns -1, and the command passed in
// is destroyed on return.
int32_t TBmxCommandList::AddSqlCommand(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command) {
  std::unique_ptr<TBmxCommand> made;
  TBmxSqlCommand* c = command.get();
  if (dynamic_cast<TBmxSqlQuery*>(c))
    made = std::make_unique<TBmxQuery>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlUpdateCommand*>(c))
    made = std::make_unique<TBmxUpdateCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlInsertCommand*>(c))
    made = std::make_unique<TBmxInsertCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlDeleteCommand*>(c))
    made = std::make_unique<TBmxDeleteCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlCreateTableCommand*>(c) || dynamic_cast<TBmxSqlCreateIndexCommand*>(c) ||
           dynamic_cast<TBmxSqlCreateFulltextIndexCommand*>(c))
    made = std::make_unique<TBmxCreateCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlAlterTableCommand*>(c))
    made = std::make_unique<TBmxAlterTableCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlDropCommand*>(c))
    made = std::make_unique<TBmxDropCommand>(session, std::move(command));
  else if (dynamic_cast<TBmxSqlUpdateIndexCommand*>(c))
    made = std::make_unique<TBmxUpdateIndexCommand>(session, std::move(command));
  else
    return -1;
  Items.push_back(std::move(made));
  return int32_t(Items.size()) - 1;
}

// The stages stop at the first command that fails and return its negative code; earlier commands
// keep what they have done, and undoing it is left to the caller. Otherwise the last command's
// result is returned, or 0 for an empty list.
int32_t TBmxCommandList::SplitCommands() {
  int32_t result = 0;
  for (auto& c : Items)
    if ((result = c->SplitCommand()) < 0) return result;
  return result;
}

int32_t TBmxCommandList::SetupTables() {
  int32_t result = 0;
  for (auto& c : Items)
    if ((result = c->SetupTables()) < 0) return result;
  return result;
}

int32_t TBmxCommandList::InitExecution() {
  int32_t result = 0;
  for (auto& c : Items)
    if ((result = c->InitExecution()) < 0) return result;
  return result;
}

// Adds up the results, so two commands returning 2 and 3 give 5. A failure returns its own code
// and drops the sum so far.
int32_t TBmxCommandList::Execute() {
  int32_t sum = 0;
  for (auto& c : Items) {
    // Correlated queries are passed over here. TBmxStatement::Execute matches this by taking no
    // read locks for them.
    if (TBmxQuery* query = c->AsQuery(); query && query->IsCorrelated()) continue;
    const int32_t result = c->Execute();
    if (result < 0) return result;
    sum += result;
  }
  return sum;
}

// Runs backwards for the same reason as Clear: later commands may still use what earlier ones
// opened.
void TBmxCommandList::Unprepare() {
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) (*it)->Unprepare();
}

// Goes through a command's own tree and then those of its sub-commands. Once a command is split,
// its sub-queries are no longer in its tree, so a visitor reaches them just by this second step.
void TBmxCommandList::TraverseDepthFirst(TBmxSyntaxNodeVisitor& visitor) {
  for (auto& c : Items) {
    c->GetSqlCommand()->TraverseDepthFirst(visitor);
    if (c->GetSubCommands()) c->GetSubCommands()->TraverseDepthFirst(visitor);
  }
}

// --- Command ------------------------------------------------------------------------------------

TBmxCommand::TBmxCommand(TBmxLocalSession* session, std::unique_ptr<TBmxSqlCommand> command)
    : Session(session), SqlCommand(std::move(command)) {}

TBmxCommand::~TBmxCommand() {
  // Sub-commands may hold relations this command's tree points at.
  SubCommands.reset();
  // The context goes while SqlCommand still exists, since members are destroyed after this body
  // has run.
  Context.reset();
}

// The detail may quote statement text, so passwords are masked before it is stored. Without a
// session or its services the error is not recorded, and the caller has just the return code.
void TBmxCommand::SetLastError(int16_t number, std::u16string_view detail) {
  if (Session && Session->GetServices()) Session->GetServices()->SetLastError(number, Ansi(MaskPasswords(detail)));
}

// Stores the code as it is and returns it negated, so a catch block can record the error and leave
// in one step.
int32_t TBmxCommand::EngineFailure(const EBmxEngine& error) {
  SetLastError(error.GetErrorCode(), error.GetDescription());
  return -int32_t(error.GetErrorCode());
}

TBmxCommandList& TBmxCommand::EnsureSubCommands() {
  if (!SubCommands) SubCommands = std::make_unique<TBmxCommandList>();
  return *SubCommands;
}

// The parent is set before the query is handed over. The returned index matters: the linking
// methods find results by the order in which sub-queries were added here.
int32_t TBmxCommand::AddSubQuery(std::unique_ptr<TBmxSqlQuery> query, TBmxSqlCommand* parent) {
  query->SetParentCommand(parent);
  return EnsureSubCommands().AddSqlCommand(Session, std::move(query));
}

// An index out of range or a sub-command that is no query gives an empty name instead of an error.
std::u16string TBmxCommand::GetSubCommandName(int32_t index) const {
  if (!SubCommands || index < 0 || index >= SubCommands->GetCommandCount()) return {};
  auto* query = dynamic_cast<TBmxQuery*>(SubCommands->GetCommand(index));
  return query ? query->GetResultName() : std::u16string();
}

// Prepares this command first and its sub-commands after it, the reverse of SetupTables.
// Exceptions end here and become result codes, so the command list can simply test for a negative
// value.
int32_t TBmxCommand::InitExecution() {
  try {
    SqlCommand->PreparePhase2(GetContext(), 0);
    if (SubCommands) {
      const int32_t r = SubCommands->InitExecution();
      if (r < 0) return r;
    }
  } catch (const EBmxEngine& e) {
    // EngineFailure is called for the error it records; its return value is dropped in favour of
    // the general code.
    EngineFailure(e);
    return bmxresult::EngineError;
  } catch (const std::exception&) {
    return bmxresult::EngineException;
  }
  return 0;
}

// The base class has no work of its own: it runs the sub-commands and passes on their sum.
int32_t TBmxCommand::Execute() { return SubCommands ? SubCommands->Execute() : 0; }

void TBmxCommand::Unprepare() {
  // The command's accessors read the relations of its sub-commands (a
  // write reads the rows its WHERE query found): they go first, so that
  // the sub-commands can close what they opened.
  Context.reset();
  if (SubCommands) SubCommands->Unprepare();
  // The sub-commands are gone after this, but the tree still holds the names that replaced them.
  // The command cannot be set up again as it is, which is why TBmxStatement::Prepare parses the
  // text anew.
  SubCommands.reset();
}

int32_t TBmxCommand::SetupTables() {
  // Sub-commands are set up first, because their result names have to exist before LinkSubCommands
  // writes them into this command's tree.
  if (SubCommands) {
    const int32_t r = SubCommands->SetupTables();
    if (r < 0) return r;
  }
  int32_t r = 0;
  try {
    // The order is fixed: linking replaces the placeholder names, then the tables are opened, and
    // then the tree is prepared against them. The result set comes last, when the tree is
    // prepared.
    LinkSubCommands();
    r = OpenTables();
    if (r < 0) return r;
    SqlCommand->PreparePhase1(GetContext(), tpoCaseInsensitive);
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  } catch (const ESqlParser& e) {
    // A parser error keeps its detail as ANSI text, so it is widened for SetLastError, which masks
    // it and converts it back.
    SetLastError(e.GetErrorCode(), platform::AnsiToWide(e.GetDetail()));
    return -int32_t(e.GetErrorCode());
  }
  try {
    return CreateResultSet();
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  }
}

// --- Splitting and linking ----------------------------------------------------------------------

void TBmxCommand::SplitSearchConditionOf(TBmxSearchCondition* condition) {
  // Walks the chain of conditions and, within each, the chain of terms. A bracket is entered
  // before its own factor is tested for a sub-query. LinkSearchConditionSubCommands counts in this
  // same order, so a change to one walk needs the same change in the other.
  for (TBmxSearchCondition* c = condition; c; c = c->GetRest())
    for (TBmxBooleanTerm* t = c->GetTerm(); t; t = t->GetRest()) {
      TBmxBooleanFactor* f = t->GetFactor();
      if (!f) continue;
      if (f->GetBracket()) SplitSearchConditionOf(f->GetBracket());
      if (auto* comparison = dynamic_cast<TBmxSqlSubQueryComparison*>(f)) {
        // The sub-select leaves the tree here and becomes a query of its own, with this command as
        // its parent.
        std::unique_ptr<TBmxSqlQuery> query = comparison->ExtractSubSelect();
        if (query) AddSubQuery(std::move(query), SqlCommand.get());
      }
    }
}

void TBmxCommand::SplitSearchCondition(TBmxSearchCondition* condition) { SplitSearchConditionOf(condition); }

void TBmxCommand::LinkSearchConditionSubCommands(TBmxSearchCondition* condition, int32_t& next) {
  // The same walk as in SplitSearchConditionOf. The counter is passed by reference, so it runs on
  // through nested brackets and, for the caller, from one condition to the next.
  for (TBmxSearchCondition* c = condition; c; c = c->GetRest())
    for (TBmxBooleanTerm* t = c->GetTerm(); t; t = t->GetRest()) {
      TBmxBooleanFactor* f = t->GetFactor();
      if (!f) continue;
      if (f->GetBracket()) LinkSearchConditionSubCommands(f->GetBracket(), next);
      if (auto* comparison = dynamic_cast<TBmxSqlSubQueryComparison*>(f)) {
        comparison->ReplaceSubSelect(Session, GetSubCommandName(next));
        ++next;
      }
    }
}

// Moves a term with a single primitive into a sub-query and leaves a placeholder named
// SplitQueryName. It returns false, with nothing changed, for a null term, for a term with a
// further term behind it and for primitives of other kinds.
bool TBmxCommand::SimplifyTerm(TBmxSqlTableTerm* term) {
  if (!term || term->GetTableTerm()) return false;
  TBmxSqlTablePrimitive* primitive = term->GetTablePrimitive();
  if (dynamic_cast<TBmxSqlSelectExpression*>(primitive)) {
    // The replacement and the extraction are one step, so the tree does not pass through a state
    // without a primitive. The old select is then wrapped as term, expression and query, the shape
    // a sub-command needs.
    std::unique_ptr<TBmxSqlTablePrimitive> select =
        term->ReplaceTablePrimitive(std::make_unique<TBmxSqlTableSimplePrimitive>(SplitQueryName));
    auto expression = std::make_unique<TBmxSqlTableExpression>(std::make_unique<TBmxSqlTableTerm>(std::move(select)));
    AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(expression)), SqlCommand.get());
    return true;
  }
  // A bracketed expression already has the right shape, so it is taken out without a new wrapper.
  if (auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(primitive); simple && simple->GetTableExpression()) {
    std::unique_ptr<TBmxSqlTableExpression> expression = simple->ReplaceTableExpression(SplitQueryName);
    AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(expression)), SqlCommand.get());
    return true;
  }
  return false;
}

// Reduces an expression to at most one operation on plain operands. Whatever is not trivial on
// either side moves into a sub-query, and a placeholder takes its place. For A, B and C in a
// chain, A is handled alone and the rest, B with C, moves out as one query.
int32_t TBmxCommand::SplitTableExpression(TBmxSqlTableExpression* e) {
  if (!e) return 0;
  TBmxSqlTableTerm* t = e->GetTableTerm();
  if (e->GetTableExpression()) {
    // SimplifyTerm is more than a test: when it returns true it has already moved the term out.
    // The block below handles just the terms it could not take.
    if (!t->GetIsTrivial() && !SimplifyTerm(t)) {
      std::unique_ptr<TBmxSqlTableTerm> old = e->ReplaceTableTerm(std::make_unique<TBmxSqlTableTerm>(
          std::make_unique<TBmxSqlTableSimplePrimitive>(SplitQueryName)));
      auto expression = std::make_unique<TBmxSqlTableExpression>(std::move(old));
      AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(expression)), SqlCommand.get());
    }
    // The left side has been added by now, so its sub-query has the lower index.
    // LinkTableExpressionSubCommands counts on this order.
    TBmxSqlTableExpression* next = e->GetTableExpression();
    if (next->GetIsTrivial()) return 0;
    if (!next->GetTableExpression() && SimplifyTerm(next->GetTableTerm())) return 0;
    // The rest of the chain is replaced as a whole by one placeholder, which ends the chain after
    // this second operand.
    std::unique_ptr<TBmxSqlTableExpression> old = e->ReplaceTableExpression(std::make_unique<TBmxSqlTableExpression>(
        std::make_unique<TBmxSqlTableTerm>(std::make_unique<TBmxSqlTableSimplePrimitive>(SplitQueryName))));
    AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(old)), SqlCommand.get());
    return 0;
  }
  // The same scheme one level down: first the primitive on the left, then the terms that follow
  // it.
  if (t->GetTableTerm()) {
    TBmxSqlTablePrimitive* primitive = t->GetTablePrimitive();
    if (!primitive->GetIsTrivial()) {
      // A bracketed table expression is taken out as it stands; any other
      // primitive becomes a table expression of one term.
      auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(primitive);
      if (simple && simple->GetTableExpression()) {
        AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, simple->ReplaceTableExpression(SplitQueryName)),
                    SqlCommand.get());
      } else {
        std::unique_ptr<TBmxSqlTablePrimitive> old =
            t->ReplaceTablePrimitive(std::make_unique<TBmxSqlTableSimplePrimitive>(SplitQueryName));
        auto expression =
            std::make_unique<TBmxSqlTableExpression>(std::make_unique<TBmxSqlTableTerm>(std::move(old)));
        AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(expression)), SqlCommand.get());
      }
    }
    TBmxSqlTableTerm* next = t->GetTableTerm();
    // SimplifyTerm does the work itself if it returns true, so both cases are finished here.
    // Otherwise the remaining terms move out together.
    if (next->GetIsTrivial() || SimplifyTerm(next)) return 0;
    std::unique_ptr<TBmxSqlTableTerm> old = t->ReplaceTableTerm(
        std::make_unique<TBmxSqlTableTerm>(std::make_unique<TBmxSqlTableSimplePrimitive>(SplitQueryName)));
    auto expression = std::make_unique<TBmxSqlTableExpression>(std::move(old));
    AddSubQuery(std::make_unique<TBmxSqlQuery>(Session, nullptr, std::move(expression)), SqlCommand.get());
    return 0;
  }
  // A lone select stays where it is; just the sub-queries in its two conditions are taken out,
  // those of the search condition before those of the having condition.
  if (auto* select = dynamic_cast<TBmxSqlSelectExpression*>(t->GetTablePrimitive())) {
    SplitSearchCondition(select->GetSearchCondition());
    SplitSearchCondition(select->GetHavingCondition());
  }
  return 0;
}

void TBmxCommand::LinkTableExpressionSubCommands(TBmxSqlTableExpression* expression) {
  // Counts the placeholders found. The walk meets them from left to right, the order in which
  // SplitTableExpression added the sub-queries, so the first takes the result name of sub-command
  // 0 and the second that of sub-command 1.
  int32_t k = 0;
  for (TBmxSqlTableExpression* e = expression; e; e = e->GetTableExpression())
    for (TBmxSqlTableTerm* t = e->GetTableTerm(); t; t = t->GetTableTerm()) {
      TBmxSqlTablePrimitive* primitive = t->GetTablePrimitive();
      if (auto* simple = dynamic_cast<TBmxSqlTableSimplePrimitive*>(primitive)) {
        // A placeholder is recognised by its name and by having no bracketed expression. Its name
        // is overwritten, so a second walk over the same tree would not find it again.
        if (simple->GetTableName() == SplitQueryName && !simple->GetTableExpression())
          simple->SetTableName(GetSubCommandName(k++));
      } else if (auto* select = dynamic_cast<TBmxSqlSelectExpression*>(primitive)) {
        TBmxSqlTableReferenceList& from = select->GetFromList();
        for (int32_t i = 0; i < from.GetCount(); ++i) {
          TBmxSqlTableReference* r = from.GetItem(i);
          if (!r->GetIsJoin() && r->GetTableName() == SplitQueryName) r->SetTableName(GetSubCommandName(k++));
        }
        // The conditions have a counter of their own. It runs on from the search condition into
        // the having condition, as the split did.
        int32_t next = 0;
        LinkSearchConditionSubCommands(select->GetSearchCondition(), next);
        LinkSearchConditionSubCommands(select->GetHavingCondition(), next);
      }
    }
}

// --- Visitors -----------------------------------------------------------------------------------

bool TBmxInitNodesVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  // The kind tells which class the node has, and the unchecked casts rest on it. The nodes receive
  // a pointer to the statement's variables, so the variables must outlive the trees.
  if (kind == snkSimpleFactor)
    static_cast<TBmxSimpleFactor*>(node)->SetVariables(Variables);
  else if (kind == snkQuery)
    static_cast<TBmxSqlQuery*>(node)->SetVariables(Variables);
  return true;
}

bool TBmxFulltextVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  if (kind == snkFulltextPredicate) {
    auto* predicate = static_cast<TBmxSqlFulltextPredicate*>(node);
    TBmxAccessor* accessor = predicate->GetAccessor();
    TBmxFulltextResult* result = accessor ? accessor->GetFullTextResult() : nullptr;
    // The lines below use accessor and result without a further test, so they depend on
    // SqlCommandError not returning.
    if (!result) SqlCommandError(err::NoNewError, u"");
    // The result belongs to the accessor and may hold the rows of an earlier run, so it is emptied
    // before the new search fills it.
    result->Clear();
    const int16_t r = accessor->GetRelation()->SearchFullText(predicate->GetFulltextExpression(),
                                                              Ansi(predicate->GetFullTextIndex()), result, 0, nullptr);
    if (r < 0) SqlCommandError(err::NoNewError, u"");
  } else if (kind == snkStdFunction && static_cast<TSqlStdFunction*>(node)->GetId() == sftFullTextRank) {
    SqlCommandError(err::UnknownError, u"Not yet implemented");
  }
  return true;
}

bool TBmxFulltextFinder::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  // Found is set but not cleared here, so its value covers everything visited since it was last
  // reset. A new search needs a fresh finder.
  if (kind == snkFulltextPredicate) Found = true;
  if (kind == snkStdFunction && static_cast<TSqlStdFunction*>(node)->GetId() == sftFullTextRank) Found = true;
  return true;
}

bool TBmxResetAggregationsVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  // Both kinds are reached through the shared base TBmxFunction; other nodes are left alone.
  // TBmxCalcAggregationsVisitor selects its nodes by the same test, so the two must stay in step.
  if (kind == snkFunction || kind == snkStdFunction) static_cast<TBmxFunction*>(node)->ResetAggregations();
  return true;
}

bool TBmxCalcAggregationsVisitor::Visit(TObject* node, TBmxSyntaxNodeKind kind) {
  if (kind == snkFunction || kind == snkStdFunction) static_cast<TBmxFunction*>(node)->CalcAggregations();
  return true;
}

// --- Statement ----------------------------------------------------------------------------------

struct TBmxStatement::TChangeMarks {
  // The tables marked before a run, each with the point to go back to. The pointers belong to the
  // session's relations and are good for one run; Execute clears the list before using it.
  std::vector<std::pair<bmxtable::TBmxTable*, bmxtable::TBmxTable::TChangeMark>> Items;
};

// Registers with the session, which lets the session tell the statement of its end through
// SessionEnds. The destructor undoes this.
TBmxStatement::TBmxStatement(TBmxLocalSession* session) : Session(session) {
  if (Session) Session->AddUser(this);
}

TBmxStatement::~TBmxStatement() {
  // Commands close what they opened while the session is still known; the statement signs off
  // after that.
  Commands.Unprepare();
  Commands.Clear();
  if (Session) Session->RemoveUser(this);
}

// Releases everything that depends on the session and then forgets it. With Session null the
// destructor does not sign off a second time, and SetText, Prepare and Execute return an error:
// the first two test the session, Execute the Prepared flag.
void TBmxStatement::SessionEnds() {
  Commands.Unprepare();
  Commands.Clear();
  Prepared = false;
  Split = false;
  Correlated.clear();
  LockSlots.clear();
  Session = nullptr;
}

int32_t TBmxStatement::SetText(std::u16string_view text) {
  if (!Session) return bmxresult::SqlExecutionError;
  // Commands that were prepared leave their relations behind otherwise;
  // the new ones are not prepared.
  if (Prepared) Commands.Unprepare();
  Prepared = false;
  Commands.Clear();
  Text.assign(text);
  Split = false;
  TSqlParser parser;
  // Whether parameters may be given by position depends on the compatibility level.
  parser.PositionalParameters = Compat >= 1;
  parser.LocalDecimalSeparator = false;
  parser.SetText(text);
  try {
    // One text may hold several statements; the loop ends when the parser returns null. Each is
    // optimised before it is wrapped as a command.
    for (auto c = parser.ParseFirstStatement(Session); c; c = parser.ParseNextStatement(Session)) {
      c->Optimize();
      Commands.AddSqlCommand(Session, std::move(c));
    }
  } catch (const ESqlParser& e) {
    // The position is kept in the statement as well as in the session's error. Commands parsed
    // before the error stay in the list, and Prepare relies on this when it parses the text again.
    ErrorRow = e.GetRow();
    ErrorColumn = e.GetColumn();
    // The detail is the token the parser stopped at, which may be the
    // password itself: every password of the text is masked in the detail
    // and the line wherever it stands.
    const auto spans = PasswordSpans(text);
    auto mask = [&](std::u16string shown) {
      // This pass finds passwords that still stand behind their keyword. The loop after it handles
      // a bare token, where no keyword is left to recognise it by.
      shown = MaskPasswords(shown);
      for (const auto& [start, length] : spans) {
        const std::u16string secret(text.substr(start, length));
        for (std::size_t at; !secret.empty() && (at = shown.find(secret)) != std::u16string::npos;)
          shown.replace(at, secret.size(), u"***");
      }
      return shown;
    };
    if (Session && Session->GetServices())
      Session->GetServices()->SetLastErrorPos(e.GetErrorCode(), Ansi(mask(platform::AnsiToWide(e.GetDetail()))),
                                              uint16_t(std::clamp(e.GetColumn(), 0, 65535)),
                                              Ansi(mask(e.GetLineText())), true);
    return bmxresult::SqlSyntaxError;
  }
  // A call that succeeds leaves no error behind, not even one an internal
  // step met and went past.
  if (Session->GetServices()) Session->GetServices()->ClearLastError();
  return 0;
}

int32_t TBmxStatement::AddParameter(std::u16string_view name, int8_t dataType) {
  // Names must be unique; a second one is refused with a negative code and the first stays as it
  // was.
  if (Params.FindVariable(name)) return -err::DuplicateIdentifier;
  auto variable = std::make_unique<TBmxSqlVariable>(name);
  // A type below 1 leaves the variable without a column definition, as does a type for which none
  // can be created.
  if (dataType >= 1) {
    std::unique_ptr<TBmxColumnDef> def = TBmxColumnDef::CreateColumnDef(dataType, Ansi(name), 0);
    if (def) {
      def->Size = 32;
      variable->SetColumnDef(std::move(def));
    }
  }
  Params.AddVariable(std::move(variable));
  return 0;
}

void TBmxStatement::ClearParams() {
  // The parameters keep their names and types; just their values are replaced by an empty variant.
  const TBmxVariant empty;
  for (int32_t i = 0; i < Params.GetCount(); ++i) Params.GetVariable(i)->SetValue(empty);
}

// Sets a value from its text. A length of -1 means null; for a blob the length is a byte count,
// and for other types the size of the text itself decides. Errors are returned as codes and, where
// the session has services, recorded there.
int32_t TBmxStatement::SetParamValue(std::u16string_view name, std::u16string_view text, int32_t length) {
  TBmxServices* services = Session ? Session->GetServices() : nullptr;
  TBmxSqlVariable* variable = Params.FindVariableInTurn(name);
  if (!variable) {
    if (services) services->SetLastError(err::UnknownIdentifier, Ansi(name));
    return bmxresult::InvalidIdentifier;
  }
  const uint8_t type = variable->GetColumnType();
  // The values of every row of a load: an integer or a text for a column
  // of its type goes straight into the parameter, as the conversion below
  // and the copy after it would leave it (a text that is no integer takes
  // the way below, which says why).
  if (length != -1) {
    switch (type) {
      case bctChar:
      case bctString:
      case bctMemo:
      case bctWideString:
      case bctWideMemo: BmxVariantSetStringValue(variable->MutableValue(), text); return 0;
      case bctSmallInt:
      case bctByte:
      case bctRecordId:
      case bctLink:
      case bctLongInt:
      case bctHugeInt:
        // StringToInt returns 0 on success. On failure the switch is left, and the full conversion
        // below produces the error.
        if (int64_t n = 0; StringToInt(text, n) == 0) {
          BmxVariantSetInt64Value(variable->MutableValue(), n);
          return 0;
        }
        break;
      default: break;
    }
  }
  TBmxVariant null;
  BmxVariantSetNullValue(null);
  if (type == bctBlob) {
    if (length <= 0) {
      variable->SetValue(null);
      return 0;
    }
    // The bytes come from the text; never read past its end.
    const std::size_t available = text.size() * sizeof(char16_t);
    // A character has two bytes, so a text of 4 characters offers 8: a length of 8 is taken, 9 is
    // refused before anything is read.
    if (std::size_t(length) > available) {
      if (services)
        services->SetLastError(err::TypeMismatch, "\"" + std::to_string(length) + " bytes\"->" +
                                       std::string(BmxDataTypeNames[bctBlob]));
      return bmxresult::InvalidIdentifier;
    }
    TBmxVariant value;
    BmxVariantSetBytesValue(value, text.data(), length);
    variable->SetValue(value);
    return 0;
  }
  if (length == -1) {
    variable->SetValue(null);
    return 0;
  }
  try {
    // For this type code the text decides. If it reads as a number, the parameter takes the type
    // of that number; otherwise it becomes a wide string.
    if (type == 157) {
      TBmxVariant value;
      if (ParseNumericLiteral(text, value) == 0) {
        variable->SetColumnDef(TBmxColumnDef::CreateColumnDef(EasyTypeToDataType(value.Kind), Ansi(name), 0));
        variable->SetValue(value);
        return 0;
      }
      std::unique_ptr<TBmxColumnDef> def = TBmxColumnDef::CreateColumnDef(bctWideString, Ansi(name), 0);
      TBmxVariant converted;
      // The conversion reads the definition, so it must run before the definition is moved into
      // the variable.
      SqlLiteralToValue(text, bctWideString, def.get(), converted, false);
      variable->SetColumnDef(std::move(def));
      variable->SetValue(converted);
      return 0;
    }
    // A member is reused to spare a new variant for each value. It has to be cleared first, as it
    // still holds the value converted last.
    TBmxVariant& converted = ParamConverted;
    BmxVariantClear(converted);
    SqlLiteralToValue(text, type, variable->GetColumnDef(), converted, false);
    variable->SetValue(converted);
    return 0;
  } catch (const EBmxEngine& e) {
    if (services) services->SetLastError(e.GetErrorCode(), Ansi(e.GetDescription()));
    return bmxresult::EngineError;
  } catch (const std::exception&) {
    if (services)
      services->SetLastError(err::TypeMismatch, "\"" + Ansi(text) + "\"->" +
                                     std::string(type < BmxDataTypeNames.size() ? BmxDataTypeNames[type] : ""));
    return bmxresult::InvalidIdentifier;
  }
}

// Runs the stages in order: split, hand out variables, set up tables, initialise. Then it works
// out what Execute needs for locking, so that repeated runs do not have to. If a stage fails,
// everything is unprepared again.
int32_t TBmxStatement::Prepare() {
  if (!Session) return bmxresult::SqlExecutionError;
  if (Prepared) Unprepare();
  // Splitting moved sub-queries and WHERE conditions out of the trees and
  // renamed targets: a second preparation starts from the text again, so
  // that it never finds a DELETE without its WHERE.
  bool parsed = true;
  if (Split) {
    // A syntax error keeps the commands before it, as the first parse did
    // (and its error stays the session's).
    const std::u16string text = Text;
    // The text was copied because SetText assigns to Text while it still reads from the view it
    // was given.
    const int32_t r = SetText(text);
    if (r < 0 && r != bmxresult::SqlSyntaxError) return r;
    parsed = r >= 0;
  }
  // Set before the split starts, so even a split that fails halfway makes the next call parse
  // again.
  Split = true;
  for (int32_t i = 0; i < Commands.GetCommandCount(); ++i)
    if (auto* query = dynamic_cast<TBmxQuery*>(Commands.GetCommand(i)))
      query->SetRequestedCursorType(RequestedCursorType);
  // Splitting comes first so that the visitor below also reaches the queries moved into
  // sub-commands.
  int32_t r = Commands.SplitCommands();
  if (r >= 0) {
    TBmxInitNodesVisitor visitor(&Params);
    Commands.TraverseDepthFirst(visitor);
    r = Commands.SetupTables();
  }
  if (r >= 0) r = Commands.InitExecution();
  if (r < 0) {
    // What the clean-up meets (a table still in use) is not why the
    // preparation failed: the session keeps the first error.
    TBmxServices* services = Session->GetServices();
    // GetLastErrorNumber gives the negative form while SetLastError takes the positive one, hence
    // the change of sign when the error is put back.
    const int16_t number = services->GetLastErrorNumber();
    const std::string detail = services->GetLastErrorDetail();
    Commands.Unprepare();
    if (number != 0) services->SetLastError(int16_t(-number), detail);
    Prepared = false;
    return r;
  }
  Prepared = true;
  // A prepared text keeps its trees until it is prepared again.
  Correlated.assign(std::size_t(Commands.GetCommandCount()), false);
  // Queries keep the preset lkRead. The loop below gives writing commands lkWrite and the
  // remaining ones lkExempt.
  LockKinds.assign(std::size_t(Commands.GetCommandCount()), lkRead);
  LockSlots.assign(std::size_t(Commands.GetCommandCount()), {});
  for (int32_t i = 0; i < Commands.GetCommandCount(); ++i) {
    TBmxCommand* c = Commands.GetCommand(i);
    if (TBmxQuery* query = c->AsQuery())
      Correlated[std::size_t(i)] = query->IsCorrelated();
    else
      LockKinds[std::size_t(i)] = dynamic_cast<TBmxWriteCommand*>(c) ? lkWrite : lkExempt;
  }
  OwnTransactionNeeded = NeedsOwnTransaction();
  // If the text had a syntax error, the commands before it may be ready to run, but the error
  // stays visible in the session.
  if (parsed) Session->GetServices()->ClearLastError();
  return r;
}

void TBmxStatement::Unprepare() {
  // The commands and the Split flag stay, so the next Prepare knows it has to start from the text.
  Commands.Unprepare();
  Prepared = false;
}

namespace {
// The engine table in the session's slot, else nullptr.
bmxtable::TBmxTable* EngineTableAt(TBmxLocalSession* session, int16_t slot) {
  TBmxRelation* relation = session->GetRelation(slot);
  return relation ? relation->AsEngineTable() : nullptr;
}
}  // namespace

int32_t TBmxStatement::Execute() {
  if (!Prepared) return bmxresult::SqlExecutionError;
  // The lists are the statement's own, kept from run to run with their
  // room.
  std::vector<int16_t>& read = LastReadLocks;
  std::vector<int16_t>& write = LastWriteLocks;
  read.clear();
  write.clear();
  std::vector<int16_t> exempt;
  auto add = [](std::vector<int16_t>& v, int16_t slot) {
    // Keeps out slots outside 1 to 254 and duplicates, and limits the list to 254 entries. A table
    // that was not found therefore adds nothing if its slot is 0 or below.
    if (slot > 0 && slot <= 254 && v.size() < 254 && std::find(v.begin(), v.end(), slot) == v.end()) v.push_back(slot);
  };
  // Slots above the highest one taken hold nothing: the walks over the
  // session's relations stop there.
  const int16_t highest = Session->GetMaxRltnIdx();
  // The kinds were found at preparation, which set them for every command.
  for (int32_t i = 0; i < Commands.GetCommandCount(); ++i) {
    TBmxCommand* c = Commands.GetCommand(i);
    const TLockKind kind = LockKinds[std::size_t(i)];
    if (kind == lkRead) {
      if (Correlated[std::size_t(i)]) continue;
      for (int16_t slot = 1; slot <= highest; ++slot)
        if (InSetRltnIdx(c->GetRelationSet(), slot)) add(read, slot);
    } else {
      // A command that is no query locks the slot of its target table. The entry of LockSlots
      // belongs to this command and lives as long as the preparation.
      const int16_t slot = binding::FindRltnIdx(Session, c->GetSqlCommand()->GetTableName(), LockSlots[std::size_t(i)]);
      add(kind == lkWrite ? write : exempt, slot);
    }
  }
  // Tables of exempt commands must not be locked here, even if another command of the statement
  // uses them. Their entries become 0, which add never stores as a slot: with slot 5 exempt, {3,
  // 5} becomes {3, 0}.
  for (int16_t slot : exempt) {
    std::replace(read.begin(), read.end(), slot, int16_t(0));
    std::replace(write.begin(), write.end(), slot, int16_t(0));
  }
  auto vector = [](const std::vector<int16_t>& v, TBmxRltnIdxVector& out,
                   std::size_t& used) -> const TBmxRltnIdxVector& {
    // Copies the list and resets just the places the previous run used beyond it. After a run with
    // three slots, a run with slot 7 alone gives 7, -1, -1, and the rest of the vector is not
    // touched.
    std::copy(v.begin(), v.end(), out.begin());
    for (std::size_t i = v.size(); i < used; ++i) out[i] = -1;
    used = v.size();
    return out;
  };
  const TBmxRltnIdxVector& writeVector = vector(write, WriteVector, WriteVectorUsed);
  const TBmxRltnIdxVector& readVector = vector(read, ReadVector, ReadVectorUsed);
  // A statement that fails changes nothing: outside a transaction, one
  // that may change more than one row notes its changes in memory and
  // takes them back when a row fails; where a table cannot note them (it
  // has memo, blob or full-text columns) it runs in a transaction of its
  // own.
  std::vector<bmxtable::TBmxTable*> noting;
  bool own = false;
  if (OwnTransactionNeeded && Session->GetServices()->GetIsolationLevel() == tilNone) {
    bool all = true;
    for (int16_t slot = 1; slot <= highest && all; ++slot)
      if (auto* table = EngineTableAt(Session, slot); table && table->GetActive()) {
        if (table->BeginStatementChanges())
          noting.push_back(table);
        else
          all = false;
      }
    if (!all) {
      // Nothing has been changed yet, so ending with true simply stops the noting before the
      // transaction takes over.
      for (bmxtable::TBmxTable* table : noting) table->EndStatementChanges(true);
      noting.clear();
      own = Session->BeginTransaction() >= 0;
    }
  }
  // Ends the noting: the changes are kept, or taken back in the reverse
  // order of the tables; the failing row's error stays the statement's.
  // A table that could not keep or take back its part fails the statement
  // with its own error: the row's would tell the caller that nothing
  // changed, where a table may now refuse writes until it is opened again.
  auto endNoting = [&](bool keep) -> int16_t {
    if (noting.empty()) return 0;
    TBmxServices* services = Session->GetServices();
    int16_t number = services->GetLastErrorNumber();
    std::string detail = services->GetLastErrorDetail();
    int16_t failed = 0;
    for (auto it = noting.rbegin(); it != noting.rend(); ++it) {
      const int16_t ended = (*it)->EndStatementChanges(keep);
      // The first failure decides the code and the message, but the loop goes on so that the
      // noting ends on the other tables too.
      if (ended >= 0 || failed < 0) continue;
      failed = ended;
      number = services->GetLastErrorNumber();
      detail = services->GetLastErrorDetail();
      if (number == 0) number = ended;
    }
    noting.clear();
    // Ending the noting may have overwritten the session's error, so the chosen one is put back.
    // After a clean end with the changes kept, the session is left alone.
    if ((!keep || failed < 0) && number != 0) services->SetLastError(int16_t(-number), detail);
    return failed;
  };
  auto end = [&](bool commit) -> int32_t {
    if (!own) return 0;
    return Session->EndTransaction(commit);
  };
  // Write locks are taken before read locks. If either step fails, no command has run, so the
  // noting ends with nothing to take back.
  if (Session->AcquireWriteLocks(writeVector) < 0) {
    endNoting(true);
    end(false);
    return bmxresult::TableLocked;
  }
  if (Session->AcquireReadLocks(readVector) < 0) {
    Session->ReleaseWriteLocks(writeVector);
    endNoting(true);
    end(false);
    return bmxresult::TableLocked;
  }
  // Inside the caller's transaction a failing statement takes back its
  // own changes and leaves the transaction open.
  if (!Marks) Marks = std::make_unique<TChangeMarks>();
  std::vector<std::pair<bmxtable::TBmxTable*, bmxtable::TBmxTable::TChangeMark>>& marks = Marks->Items;
  marks.clear();
  // Marks are needed just inside a transaction the caller opened. With a transaction of its own
  // the statement rolls back as a whole, and without one the noting above does this work.
  if (!own && !write.empty() && Session->GetServices()->GetIsolationLevel() != tilNone) {
    marks.reserve(std::size_t(std::max<int16_t>(highest, 0)));
    // A table that is not open answers an empty mark, which takes nothing
    // back: the mark's own test of the table is the only one made.
    for (int16_t slot = 1; slot <= highest; ++slot)
      if (auto* table = EngineTableAt(Session, slot))
        if (const bmxtable::TBmxTable::TChangeMark mark = table->MarkChanges(); mark.Valid)
          marks.emplace_back(table, mark);
  }
  int32_t result = 0;
  try {
    result = Commands.Execute();
  } catch (...) {
    // The same order as on the normal way out: take back changes, release the locks, end the
    // transaction, and then pass the exception on.
    endNoting(false);
    Session->ReleaseReadLocks(readVector);
    Session->ReleaseWriteLocks(writeVector);
    end(false);
    throw;
  }
  // Taken back while the statement's locks are still held.
  if (const int16_t ended = endNoting(result >= 0); ended < 0 && result >= 0) result = ended;
  if (result < 0 && !marks.empty()) {
    // Undoing may set errors of its own, so the one that made the statement fail is saved and
    // restored around it.
    const int16_t number = Session->GetServices()->GetLastErrorNumber();
    const std::string detail = Session->GetServices()->GetLastErrorDetail();
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) it->first->UndoChangesSince(it->second);
    if (number != 0) Session->GetServices()->SetLastError(int16_t(-number), detail);
  }
  Session->ReleaseReadLocks(readVector);
  // The statement's changes are written out as its last write lock ends;
  // a failure to write fails the statement.
  if (const int16_t released = Session->ReleaseWriteLocks(writeVector); released < 0 && result >= 0) result = released;
  if (own) {
    // The failing row's error is the statement's; a failing commit leaves
    // its own.
    const int16_t number = Session->GetServices()->GetLastErrorNumber();
    const std::string detail = Session->GetServices()->GetLastErrorDetail();
    // The outcome so far, including the release of the write locks, decides between commit and
    // rollback.
    const int32_t ended = end(result >= 0);
    if (result < 0 && number != 0) Session->GetServices()->SetLastError(int16_t(-number), detail);
    if (result >= 0 && ended < 0) result = ended;
  }
  if (result >= 0) Session->GetServices()->ClearLastError();
  // Any failure is reported by one general code; the cause is in the session's last error. On
  // success the caller gets the sum from TBmxCommandList::Execute.
  return result < 0 ? bmxresult::CannotExecuteSql : result;
}

// True if more than one row may change: with two or more writing commands, or with one that is not
// an INSERT of plain values. A single INSERT without a source query gives false, two of them give
// true. A schema command anywhere in the text gives false at once.
bool TBmxStatement::NeedsOwnTransaction() const {
  int32_t writes = 0;
  bool manyRows = false;
  for (int32_t i = 0; i < Commands.GetCommandCount(); ++i) {
    TBmxCommand* c = Commands.GetCommand(i);
    if (dynamic_cast<TBmxDdlCommand*>(c)) return false;
    if (!dynamic_cast<TBmxWriteCommand*>(c)) continue;
    ++writes;
    auto* insert = dynamic_cast<TBmxSqlInsertCommand*>(c->GetSqlCommand());
    if (!insert || insert->GetSourceQuery()) manyRows = true;
  }
  return writes > 1 || manyRows;
}

// Searches from the end, so with several queries in the text the last one supplies the statement's
// result. The two getters below return 0 if there is none.
TBmxQuery* TBmxStatement::LastQuery() const {
  for (int32_t i = Commands.GetCommandCount(); i-- > 0;)
    if (auto* query = dynamic_cast<TBmxQuery*>(Commands.GetCommand(i))) return query;
  return nullptr;
}

int16_t TBmxStatement::GetResultRltnIdx() const {
  TBmxQuery* query = LastQuery();
  return query ? query->GetResultRltnIdx() : 0;
}

uint8_t TBmxStatement::GetResultIndexNo() const {
  TBmxQuery* query = LastQuery();
  return query ? query->GetResultIndexNo() : 0;
}

}  // namespace brenmox::bmxsql
