// Data loops of the procedural language: "sub" [selection] ... "endsub"
// [sort order] compiles to opcode 8 and a loop record; at run time the body
// runs once for every record (or linked combination of records) the loop
// finds, with the tables read-locked for the whole loop.

#include <algorithm>
#include <cstring>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplloop.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

void PlSetToBytes(const TBmxRltnIdxSet& set, uint8_t* bytes) {
  std::memset(bytes, 0, 32);
  for (size_t i = 0; i < 256; ++i)
    if (set.test(i)) bytes[i / 8] = uint8_t(bytes[i / 8] | (1u << (i % 8)));
}

TBmxRltnIdxSet PlSetFromBytes(const uint8_t* bytes) {
  TBmxRltnIdxSet set;
  for (size_t i = 0; i < 256; ++i)
    if ((bytes[i / 8] >> (i % 8)) & 1) set.set(i);
  return set;
}

// Read locks on the loop's tables, released in reverse order on every path.
class TPlLoopLocks {
public:
  ~TPlLoopLocks() {
    for (auto i = Held.rbegin(); i != Held.rend(); ++i) (*i)->EndRead();
  }
  int16_t Take(TBmxRelation* relation) {
    const int16_t r = relation->WaitRead();
    if (r == 0) Held.push_back(relation);
    return r;
  }

private:
  std::vector<TBmxRelation*> Held;
};

}  // namespace

void TBmxCompiler::NoteRelations(const TBmxRltnIdxSet& used) {
  if (!OpenLoops.empty())
    OpenLoops.back().Relations |= used;
  else if (Report.CurrentBand <= plband::Start || Report.CurrentBand == plband::Data)
    MainSet |= used;  // the top of a report, or its data band
}

int16_t TBmxCompiler::StatementSub(TCompileRun& run, std::string_view arg) {
  if (!ModuleMode && Report.CurrentBand <= plband::Start) return Fail(err::InvalidAreaSequence, "");
  if (int32_t(OpenLoops.size()) >= MaxOpenLoops) return Fail(err::NotEnoughMemory, "");
  TOpenLoop loop;
  loop.Line = run.LineNo;
  // Group checks and letter pages belong to the report's own data loop and
  // to a first-level loop of a module, prolog or epilogue.
  loop.Outermost = OpenLoops.empty() && (ModuleMode || Report.CurrentBand == plband::Prolog ||
                                         Report.CurrentBand == plband::Epilog);
  std::string_view text = arg;
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.remove_suffix(1);
  std::string selection;
  if (!text.empty() && text.front() == '_') {
    loop.Dynamic = true;
    int16_t type = 0;
    if (const int16_t r = TranslateExpression(run.ClassId, text.substr(1), selection, type, StatementColumn + 1, nullptr);
        r != 0)
      return r;
  } else if (!text.empty()) {
    if (const int16_t r =
            TranslateCondition(run.ClassId, text, selection, StatementColumn, &loop.SelectionRelations);
        r != 0)
      return r;
  }
  if (selection.size() > 255) return Fail(err::LineTooLong, "", StatementColumn);
  PutByte(plop::SubReport);
  loop.RecordPosition = Prg->CodePos;
  for (int32_t i = 0; i < LoopRecordFixedSize; ++i) PutByte(0);
  PutByte(uint8_t(selection.size()));
  for (const char c : selection) PutByte(uint8_t(c));
  PutWord(0);
  OpenLoops.push_back(loop);
  return 0;
}

int16_t TBmxCompiler::StatementEndSub(TCompileRun& run, std::string_view arg) {
  (void)run;
  if (OpenLoops.empty()) return Fail(err::IllegalCommand, "endsub");
  TOpenLoop loop = OpenLoops.back();
  OpenLoops.pop_back();
  PutByte(plop::End);
  TBmxLoopRecord record{};
  record.EndPosition = Prg->CodePos;
  TBmxRltnIdxSet set = loop.Relations;
  if (!OpenLoops.empty())
    set &= ~OpenLoops.back().Relations;
  else if (!ModuleMode && Report.CurrentBand == plband::Data)
    set &= ~MainSet;
  // The loop's relation: the primary for an empty set, the single slot of
  // the set, else none.
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxEvalContext* context = Context ? Context : solver.GetEvalContext();
  const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
  uint16_t relation = 0;
  if (set.none())
    relation = primary;
  else if (set.count() == 1)
    for (uint16_t i = 0; i < 256; ++i)
      if (set.test(i)) relation = i;
  PlSetToBytes(set, record.Relations);
  PlSetToBytes(loop.SelectionRelations, record.SelectionRelations);
  record.Relation = relation;
  record.Outermost = loop.Outermost ? 1 : 0;
  record.DynamicSelection = loop.Dynamic ? 1 : 0;
  const std::string order(PlTrimSort(arg));
  if (!order.empty()) {
    record.Sorted = 1;
    if (relation == 0) return Fail(err::InvalidIndexSpec, order);
    bmxcoresolver::TDbIndexVector vector;
    TBmxEvalSession* session = solver.GetEvalSession();
    const TBmxRltnIdxSet open =
        session && session->GetSlots() ? session->GetSlots()->GetOpenRltnSet() : TBmxRltnIdxSet();
    if (GetCoder().TranslateIndexExpression1(order, relation, open, vector) < 0)
      return Fail(err::InvalidIndexSpec, order);
    int32_t items = 0;
    if (vector[0].Column == bmxcoresolver::IndexColumnExpression) {
      // An expression order: its item and, from byte 16, its text.
      if (bmxcoresolver::GetDbIndexVectorText(vector).size() + 17 > sizeof record.SortIndex)
        return Fail(err::InvalidIndexSpec, order);
      std::memcpy(record.SortIndex, vector.data(), sizeof record.SortIndex);
      items = 1;
    }
    for (const auto& item : vector) {
      if (items > 0 && vector[0].Column == bmxcoresolver::IndexColumnExpression) break;
      if (item.RltnIdx == 0 && item.Column == 0) break;
      if (items >= MaxSortItems) return Fail(err::InvalidIndexSpec, order);
      std::memcpy(record.SortIndex + 8 * items, &item, 8);
      ++items;
    }
    if (items == 0) return Fail(err::InvalidIndexSpec, order);
    record.SortEntrySize = uint16_t(items * 8);
  }
  // The placeholder gets the record.
  std::memcpy(Prg->Code.data() + (loop.RecordPosition - 1), &record, sizeof record);
  return 0;
}

std::string_view TBmxCompiler::PlTrimSort(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == ';' || text.back() == '\t')) text.remove_suffix(1);
  if (const size_t comment = text.find(".."); comment != std::string_view::npos) {
    text = text.substr(0, comment);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  return text;
}

// A sub-report's order: by an expression or by the items of the record's
// index vector.
struct TBmxCompiler::TLoopOrder {
  bool Sorted = false;
  int32_t Items = 0;
  // An expression order is computed for every record; its text follows the
  // item from byte 16.
  bool ByExpression = false;
  std::string Expression;
};

// A row of a sorted sub-report: its sort values and the record of every
// table involved.
struct TBmxCompiler::TLoopRow {
  std::vector<TBmxVariant> Values;
  std::vector<std::pair<uint16_t, int32_t>> Records;
};

int16_t TBmxCompiler::SubReportSelection(int16_t classId, const TBmxLoopRecord& record,
                                         const std::string& selectionCode, uint16_t primary, std::string& selection) {
  selection = selectionCode;
  if (!record.DynamicSelection) return 0;
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxVariant text;
  if (record.ReportSelection) {
    BmxVariantSetStringValue(text, platform::AnsiToWide(SelectionText));
  } else if (!selectionCode.empty()) {
    int32_t p = 1;
    uint16_t highest = 0;
    const int16_t e = solver.CalcExpression(classId, selectionCode, p, 3, text, highest);
    if (e > 0) return e;
    if (text.Kind != bvkString) {
      ErrorDetail = "->String";
      return err::TypeMismatch;
    }
  }
  selection.clear();
  if (!text.Text.empty()) {
    TBmxRltnIdxSet used;
    if (GetCoder().Transform(0, primary, selection, used, text.Text) < 0) return err::SyntaxError;
  }
  return 0;
}

int16_t TBmxCompiler::SubReportOrder(int16_t classId, const TBmxLoopRecord& record, uint16_t loopRelation,
                                     TLoopOrder& order) {
  order.Sorted = record.Sorted != 0 && record.SortEntrySize > 0;
  order.Items = std::min<int32_t>(record.SortEntrySize / 8, MaxSortItems);
  if (!order.Sorted) return 0;
  bmxcoresolver::TDbIndexVectorItem first;
  std::memcpy(&first, record.SortIndex, 8);
  order.ByExpression = first.Column == bmxcoresolver::IndexColumnExpression;
  if (!order.ByExpression) return 0;
  const size_t length = std::min<size_t>(record.SortIndex[16], sizeof record.SortIndex - 17);
  std::string text(reinterpret_cast<const char*>(record.SortIndex + 17), length);
  if (!text.empty() && text.front() == '@') text.erase(0, 1);
  TBmxRltnIdxSet used;
  if (GetCoder().Transform(classId, loopRelation, order.Expression, used, platform::AnsiToWide(text)) < 0)
    return err::InvalidIndexSpec;
  return 0;
}

int16_t TBmxCompiler::SubReportRow(int16_t classId, const TBmxLoopRecord& record, const TLoopOrder& order,
                                   TBmxEvalContext& context, const std::vector<uint16_t>& involved, TLoopRow& row) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  for (int32_t i = 0; i < order.Items; ++i) {
    bmxcoresolver::TDbIndexVectorItem item;
    std::memcpy(&item, record.SortIndex + 8 * i, 8);
    TBmxVariant v;
    if (order.ByExpression) {
      int32_t p = 1;
      uint16_t highest = 0;
      if (const int16_t e = solver.CalcExpression(classId, order.Expression, p, 3, v, highest); e > 0) return e;
    } else if ((item.Column & bmxcoresolver::IndexColumnVariable) != 0) {
      int16_t side = 0;
      GetVariables().GetVarAsVariant(uint16_t(item.Column & 0x3FFF), 3, v, side);
    } else if (TBmxEvalAccessor* accessor = context.GetAccessor(item.RltnIdx)) {
      accessor->GetField(3, item.Column & 0x3FFF, v);
    }
    row.Values.emplace_back();
    BmxVariantCopy(row.Values.back(), v);
  }
  for (const uint16_t slot : involved)
    if (TBmxEvalAccessor* accessor = context.GetAccessor(slot)) row.Records.emplace_back(slot, accessor->GetRecordNo());
  return 0;
}

void TBmxCompiler::SortLoopRows(std::vector<TLoopRow>& rows, const TBmxLoopRecord& record, const TLoopOrder& order) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  std::stable_sort(rows.begin(), rows.end(), [&](const TLoopRow& a, const TLoopRow& b) {
    for (int32_t i = 0; i < order.Items; ++i) {
      bmxcoresolver::TDbIndexVectorItem item;
      std::memcpy(&item, record.SortIndex + 8 * i, 8);
      const int16_t c = solver.CompareVariants(a.Values[size_t(i)], b.Values[size_t(i)], TStrCmpOptions(0));
      if (c == 2 || c <= 0) continue;
      const bool less = c == 1;
      const bool descending = !order.ByExpression && (item.Column & bmxcoresolver::IndexColumnDescending) != 0;
      return descending ? !less : less;
    }
    return false;
  });
}

int16_t TBmxCompiler::SubReport(int16_t classId, int32_t& position) {
  const std::string& code = Prg->Code;
  const int32_t end = int32_t(code.size());
  // A record that does not lie in the code is damage, as any operand that
  // does not.
  if (position < 1 || int64_t(position) + LoopRecordFixedSize + 1 > end) return err::ReadError;
  TBmxLoopRecord record;
  std::memcpy(&record, code.data() + (position - 1), sizeof record);
  const int32_t selectionLength = uint8_t(code[size_t(position - 1 + LoopRecordFixedSize)]);
  const int32_t body = position + LoopRecordFixedSize + 1 + selectionLength + 2;
  if (body > end || record.EndPosition < body || record.EndPosition > end + 1 || record.Relation > 255)
    return err::ReadError;
  const std::string selectionCode = code.substr(size_t(position - 1 + LoopRecordFixedSize + 1), size_t(selectionLength));
  position = record.EndPosition;
  if (RunningLoops >= MaxOpenLoops || bmxcoresolver::BmxStackLow(512 * 1024)) return err::NotEnoughMemory;

  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxEvalContext* context = solver.GetEvalContext();
  TBmxEvalSession* session = solver.GetEvalSession();
  if (!context || !session) return 58;
  const uint16_t primary = context->GetPrimaryRltnIdx();
  TBmxRltnIdxSet loopSet = PlSetFromBytes(record.Relations);
  bool outermost = record.Outermost != 0;
  if (ModuleMode && loopSet.any() && !loopSet.test(primary)) outermost = false;
  // The tables a relation statement linked join the outermost loop.
  if (outermost) loopSet |= OuterRelations();
  const uint16_t loopRelation = record.Relation != 0 ? record.Relation : primary;

  std::string selection;
  if (const int16_t e = SubReportSelection(classId, record, selectionCode, primary, selection); e != 0) return e;

  // Every table the loop needs is there, and read-locked while it runs.
  TBmxRltnIdxSet needed = loopSet | PlSetFromBytes(record.SelectionRelations);
  needed.set(loopRelation);
  TPlLoopLocks locks;
  for (uint16_t slot = 1; slot <= 254; ++slot) {
    if (!needed.test(slot)) continue;
    TBmxEvalAccessor* accessor = context->GetAccessor(slot);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
    if (!relation) return 58;
    if (const int16_t r = locks.Take(relation); r != 0) return int16_t(r < 0 ? -r : r);
  }
  // The linked tables' accessors come back as they were: the plan moves
  // them and sets their ranges.
  struct TPushed {
    std::vector<TBmxEvalAccessor*> Accessors;
    ~TPushed() {
      for (auto i = Accessors.rbegin(); i != Accessors.rend(); ++i) (*i)->Pop();
    }
  } pushed;
  for (uint16_t slot = 1; slot <= 254; ++slot)
    if (needed.test(slot) && slot != primary)
      if (TBmxEvalAccessor* accessor = context->GetAccessor(slot)) {
        accessor->Push();
        pushed.Accessors.push_back(accessor);
      }
  solver.ClearSummen(0, loopSet, false);
  ++RunningLoops;
  struct TCount {
    int32_t& N;
    ~TCount() { --N; }
  } count{RunningLoops};
  const bool savedExit = ExitFlag;

  // One pass over the combinations; `row` runs for each that passes the
  // selection and answers an error that ends the loop.
  const auto passes = [&](int16_t& error) {
    if (selection.empty()) return true;
    std::string condition = selection;
    uint16_t levels = 0;
    const bool ok = solver.X_Passt(classId, condition, 3, error, levels);
    return error == 0 && ok;
  };
  std::vector<TLoopRow> rows;
  TLoopOrder order;
  if (const int16_t e = SubReportOrder(classId, record, loopRelation, order); e != 0) return e;
  std::vector<uint16_t> involved;
  for (uint16_t slot = 1; slot <= 254; ++slot)
    if (needed.test(slot)) involved.push_back(slot);

  bool firstRecord = true;
  TBmxRltnIdxSet bodySums = loopSet;
  bodySums.reset(0);
  const auto runBody = [&](uint16_t bodyPrimary) -> int16_t {
    // A report's deferred header, letter pages and group checks.
    const bool first = firstRecord;
    firstRecord = false;
    if (!BeforeLoopRecord(outermost, first)) return 0;
    const uint16_t saved = context->GetPrimaryRltnIdx();
    if (bodyPrimary != 0) context->SetPrimaryRltnIdx(bodyPrimary);
    TBmxVariant result;
    // The body checks the sums of the loop's relations once per record.
    const int16_t r = Interprete(classId, body, result, bodySums);
    context->SetPrimaryRltnIdx(saved);
    ExitFlag = false;
    return int16_t(r < 0 ? -r : 0);
  };
  const auto handle = [&](uint16_t bodyPrimary) -> int16_t {
    int16_t error = 0;
    if (!passes(error)) return error;
    if (order.Sorted) {
      TLoopRow row;
      if (const int16_t e = SubReportRow(classId, record, order, *context, involved, row); e != 0) return e;
      rows.push_back(std::move(row));
      return 0;
    }
    return runBody(bodyPrimary);
  };

  int16_t error = 0;
  const bool others = (loopSet & ~TBmxRltnIdxSet().set(primary)).any();
  if (outermost) {
    // Every record of the primary relation in its access order, and for
    // each the records linked to it.
    TBmxEvalAccessor* accessor = context->GetAccessor(primary);
    if (!accessor) return 58;
    for (int16_t m = accessor->First(); m == 0 && error == 0 && !AbortFlag && !Svc.StopRequest; m = accessor->Next()) {
      if (!others) {
        error = handle(0);
        continue;
      }
      std::unique_ptr<TBmxLinkScan> scan = session->CreateLinkScan();
      if (!scan) return 187;
      if (const int16_t r = scan->Init(context, primary, loopSet); r < 0) return int16_t(-r);
      scan->Reset();
      while (error == 0 && !AbortFlag && scan->FindNext()) error = handle(0);
    }
  } else {
    // The records linked to the current record of the enclosing loop; the
    // body sees the loop's relation as the primary one.
    std::unique_ptr<TBmxLinkScan> scan = session->CreateLinkScan();
    if (!scan) return 187;
    if (const int16_t r = scan->Init(context, primary, loopSet); r < 0) return int16_t(-r);
    scan->Reset();
    while (error == 0 && !AbortFlag && !Svc.StopRequest && scan->FindNext()) error = handle(loopRelation);
  }
  if (error == 0 && order.Sorted) {
    SortLoopRows(rows, record, order);
    for (const TLoopRow& row : rows) {
      if (error != 0 || AbortFlag || Svc.StopRequest) break;
      for (const auto& [slot, recordNo] : row.Records)
        if (TBmxEvalAccessor* accessor = context->GetAccessor(slot)) accessor->GotoRecord(recordNo);
      error = runBody(outermost ? uint16_t(0) : loopRelation);
    }
  }
  AfterLoopPass(outermost, error);
  // Once more with slot 0: the records were counted by the body, this is
  // the step of the aggregates over aggregates.
  solver.CheckSummen(TBmxRltnIdxSet(loopSet).set(0));
  ExitFlag = savedExit;
  return error;
}

}  // namespace brenmox
