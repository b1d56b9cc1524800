// The report line interpreter of TBmxPrintOut: runs one compiled report line
// item by item (docs/formats/brenmox-compiled-code.md, "Report lines").
// Every count, slot and chain read from the line is checked against the
// line before it is used: a line cut short or damaged stops with status 9.

#include <algorithm>
#include <cmath>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/language/bmxprintout.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxevalhost.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr int16_t PlBadItem = 9;
constexpr int16_t PlStopped = 3;
constexpr int16_t PlTooLongToSort = 52;
constexpr int16_t PlNoChainTarget = 41;
constexpr int16_t PlUnreachable = 58;
constexpr int16_t PlPageTooSmall = 79;
constexpr int16_t PlNotServed = 187;
constexpr int16_t PlRecordNotFound = 19;
constexpr int32_t PlMaxHeaderDepth = 8;

bool PlIsExpressionCode(uint8_t c) {
  return c == 'A' || c == 181 || (c >= 200 && c <= 204) || c == 206 || c == 207 || (c >= 209 && c <= 211) ||
         (c >= 213 && c <= 217) || (c >= 219 && c <= 223) || c == 227 || (c >= 231 && c <= 235) || c == 251 ||
         c == 255;
}

bool PlIsIntegerLiteral(uint8_t c) { return c == 66 || c == 67 || c == 68; }

// A stopped line goes to the coder's error report: the line shown as text
// with the place where it stopped. The interpreter's own stops take the
// session's error report; an error reported before (the solver's, a row's)
// keeps its number and detail.
void PlReportStop(TBmxServices& svc, bmxcoresolver::TBmxCoreSolver* solver, std::string_view line, size_t pos,
                  int16_t status) {
  const bool own = status == PlBadItem || status == PlNoChainTarget || status == PlUnreachable ||
                   status == PlPageTooSmall || status == PlNotServed;
  const std::string detail = own ? "report line at " + std::to_string(pos + 1) : std::string();
  if (bmxcoresolver::TBmxCoreCoder* coder = solver ? solver->GetCoder() : nullptr) {
    try {
      coder->SetReconvert(status, platform::AnsiToWide(detail), 0, line, 1, int32_t(pos) + 1, own);
      return;
    } catch (const std::exception&) {
      // The number and detail below are enough.
    }
  }
  if (own) svc.SetLastError(status, detail);
}

// Data from fields and expressions may hold control characters; only line
// ends keep their meaning, so data cannot switch fonts or styles.
std::u16string PlCleanData(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text)
    if (c >= 32 || c == 10 || c == 13) out.push_back(c);
  return out;
}

// Widths are measured without the control characters.
bool PlHasControls(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 21; });
}

std::u16string PlWithoutControls(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text)
    if (c >= 21) out.push_back(c);
  return out;
}

// The text of an RTF memo: text runs, paragraphs as line ends; groups such
// as font tables are passed over.
std::u16string PlRtfToText(TMrvRTFFormatter& rtf, const std::u16string& memo) {
  rtf.SetRTFText(platform::WideToAnsi(memo));
  rtf.Reset();
  std::string out;
  int depth = 0;
  for (TMrvRTFToken t = rtf.ReadNextToken(); t != rtftNone; t = rtf.ReadNextToken()) {
    if (t == rtftGroup) ++depth;
    else if (t == rtftEndGroup) depth = std::max(depth - 1, 0);
    else if (depth == 0 && t == rtftParagraph) out += "\r\n";
    else if (depth == 0 && t == rtftText) out += rtf.TokenText();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return platform::AnsiToWide(out);
}

}  // namespace

struct TBmxPrintOut::TLineRun {
  std::string_view Line;
  size_t Pos = 0;
  TBmxEvalContext* Context = nullptr;
  bmxcoresolver::TBmxCoreSolver* Solver = nullptr;
  TBmxDbContext* NativeContext = nullptr;
  bool Collect = false;
  int32_t PendingEmpty = 0;
  bool SuppressFlag = false;
  bool PrintedOnLine = false;
  int16_t LineStartMargin = 0;
  int32_t Items = 0;  // expression, field and link items so far
  size_t ItemStart = 0;  // where the output item now running begins
  // How far below the line's row a memo block reached (printer only): the
  // line's next break, or its end, goes that far down.
  int32_t MemoDepth = 0;

  bool Fits(size_t n) const { return Pos + n <= Line.size(); }
  uint8_t At(size_t offset) const { return static_cast<uint8_t>(Line[Pos + offset]); }
  // An integer literal of the line (1, 2 or 8 bytes after its code); false,
  // with nothing read, at anything else or at a literal cut short.
  bool ReadInteger(int64_t& n) {
    if (!Fits(1) || !PlIsIntegerLiteral(At(0))) return false;
    const size_t width = At(0) == 66 ? 8 : At(0) == 67 ? 2 : 1;
    if (!Fits(1 + width)) return false;
    uint64_t u = 0;
    for (size_t i = 0; i < width; ++i) u |= uint64_t(At(1 + i)) << (8 * i);
    n = static_cast<int64_t>(u);
    Pos += 1 + width;
    return true;
  }
};

std::vector<std::u16string> TBmxPrintOut::TakeCollected() {
  TBmxSorter& sorter = Svc.GetSorter();
  std::vector<std::u16string> taken;
  sorter.ToStart();
  while (sorter.NextSize() >= 0) {
    std::u16string line;
    sorter.WStrFromSort(line);
    taken.push_back(std::move(line));
  }
  sorter.ClearSort();
  return taken;
}

int16_t TBmxPrintOut::DruckeZeile(std::string_view line, TBmxDbContext* context, bool collect) {
  if (!ReportBlock.PrintingEnabled) return 0;
  auto* solver = dynamic_cast<bmxcoresolver::TBmxCoreSolver*>(Svc.GetSolver());
  if (int32_t(Page.PageLength) - Page.TopMargin - Page.BottomMargin - Page.FooterReserve < 2 * int32_t(CharH) ||
      int32_t(Page.PageWidth) - Page.LeftMargin - Page.RightMargin < 2 * int32_t(CharW)) {
    // Nothing of the line runs; the session learns why.
    RunStatus = PlPageTooSmall;
    PlReportStop(Svc, solver, line, 0, PlPageTooSmall);
  }
  if (RunStatus > 0) return RunStatus;

  if (!solver) return PlNotServed;
  TLineRun run;
  run.Line = line;
  run.Solver = solver;
  run.Collect = collect;
  run.NativeContext = context;
  if (context)
    if (TBmxEvalSession* session = solver->GetEvalSession()) run.Context = session->FindContext(context);

  // The context is the solver's for the line, and the previous one comes
  // back on every path.
  struct TContextGuard {
    bmxcoresolver::TBmxCoreSolver* Solver;
    TBmxEvalContext* Previous;
    ~TContextGuard() { Solver->SetEvalContext(Previous); }
  } contextGuard{solver, solver->SetEvalContext(run.Context)};

  if (!Check.Empty) {
    TBmxRltnIdxSet set;
    for (size_t i = 0; i < 256; ++i)
      if (Check.Slots[i / 8] >> (i % 8) & 1) set.set(i);
    solver->CheckSummen(set);
    Check.Empty = 1;
  }
  const int16_t statusBefore = RunStatus;
  std::u16string savedLine;
  savedLine.swap(Line);
  const int16_t savedMargin = Page.LeftMargin;
  run.LineStartMargin = Page.LeftMargin;
  ++LineDepth;

  RunItems(run);
  if (RunStatus <= 0) {
    if (collect) {
      try {
        Svc.GetSorter().WStrToSort(Line);
      } catch (const EBmxSortError& e) {
        RunStatus = PlTooLongToSort;
        Svc.SetLastError(PlTooLongToSort, e.what());
      }
      Line.clear();
    } else {
      FlushLineText(run);
      if (run.MemoDepth > 0) {
        Page.Y = static_cast<int16_t>(std::min<int32_t>(int32_t(Page.Y) + run.MemoDepth, 32767));
        run.MemoDepth = 0;
      }
      for (int32_t i = 0; i < run.PendingEmpty && RunStatus <= 0; ++i) LineBreak(run);
    }
  }

  --LineDepth;
  Line.swap(savedLine);
  Page.LeftMargin = savedMargin;
  const int16_t status = RunStatus > 0 ? RunStatus : 0;
  if (status > 0) PlReportStop(Svc, solver, line, run.Pos, status);
  // Under the solver's stop check, a line stopped with status 3 clears the
  // session's stop request.
  if (status == PlStopped && solver->GetStopCheck()) Svc.StopRequest = false;
  RunStatus = statusBefore;
  return status;
}

void TBmxPrintOut::RunItems(TLineRun& run) {
  while (run.Pos < run.Line.size() && RunStatus <= 0) {
    const uint8_t code = run.At(0);
    const bool holdsText = !Line.empty() || run.PrintedOnLine;
    switch (code) {
      case '!':
        ++run.Pos;
        Suppress(run, true);
        break;
      case '/':
        ++run.Pos;
        FlushLineText(run);
        LineBreak(run);
        break;
      case '\\':
        ++run.Pos;
        if (holdsText) {
          FlushLineText(run);
          LineBreak(run);
        } else {
          ++run.PendingEmpty;
        }
        break;
      case 128:
      case 134:
        ++run.Pos;
        if (holdsText && (code == 134 || !run.SuppressFlag)) {
          FlushLineText(run);
          LineBreak(run);
        }
        break;
      case 135:
        ++run.Pos;
        if (run.Fits(1) && run.At(0) == 216) {
          TBmxVariant value;
          int32_t p = int32_t(run.Pos) + 1;
          const int16_t error = run.Solver->CalcFactor2(0, run.Line, p, run.Context, value);
          if (error > 0) {
            RunStatus = error;
            break;
          }
          run.Pos = size_t(std::max(p - 1, int32_t(run.Pos) + 1));
          if (BmxVariantGetAsExtended(value) == 0) Line.clear();
        }
        break;
      default:
        run.ItemStart = run.Pos;
        RunOutputItem(run);
        break;
    }
  }
}

// An output item: its value as read from the line, and what is printed of it.
struct TBmxPrintOut::TOutputItem {
  enum class TKind { None, Text, Integer, Real, Memo, Blob };
  int32_t ItemNo = -1;  // expression, field and link items only
  TKind Kind = TKind::None;
  TBmxVariant Value;
  std::u16string Text;
  bool FromData = true;
  int16_t ColumnDecimals = -1;
  std::string BlobDir;

  // A column's value (already in Value) as the item's value.
  void TakeColumn(TBmxRelation* relation, uint16_t column) {
    const int16_t type = relation->GetDataType(column);
    if (Value.Kind == bvkNull || Value.Kind == bvkEmpty) {
      Kind = TKind::Text;
      return;
    }
    if (type == 7) {
      Kind = TKind::Memo;
      Text = Value.Text;
    } else if (type == 11) {
      Kind = TKind::Blob;
      BlobDir = relation->GetBlobBaseDir(column);
    } else if (Value.Kind == bvkInteger) {
      Kind = TKind::Integer;
    } else if (Value.Kind == bvkReal) {
      Kind = TKind::Real;
      if (const auto* def = dynamic_cast<const TBmxNumberColumnDef*>(relation->GetColumnDef(column)))
        ColumnDecimals = def->Decimals;
    } else {
      Kind = TKind::Text;
      Text = Value.Kind == bvkString ? Value.Text : platform::AnsiToWide(BmxVariantGetAsString(Value));
    }
  }
};

// An item's format: the marker, the width and up to three numbers, the fill
// and the point switch, and a "!" of its own.
struct TBmxPrintOut::TItemFormat {
  uint8_t Marker = 0;  // ':', 'X', 'Y', 'Z'; 0 without a format
  bool HasWidth = false;
  int64_t Width = 0;  // report units; -2 the rest of the line
  int64_t Numbers[3] = {-1, -1, -1};
  char16_t Fill = u' ';
  bool Point = false;
  bool Suppress = false;
};

bool TBmxPrintOut::RunOutputItem(TLineRun& run) {
  bool join = false;
  if (run.At(0) == '+') {
    join = true;
    ++run.Pos;
  } else if (run.At(0) == ',') {
    Line += u", ";
    join = true;
    ++run.Pos;
  }
  if (!run.Fits(1)) {
    RunStatus = PlBadItem;
    return false;
  }
  const uint8_t code = run.At(0);
  TOutputItem item;
  item.ItemNo = (code == 185 || code == 254 || PlIsExpressionCode(code)) ? run.Items++ : -1;
  switch (ReadItemValue(run, item)) {
    case TItemStep::Done: return true;
    case TItemStep::Failed: return false;
    case TItemStep::Format: break;
  }
  TItemFormat format;
  if (!ReadItemFormat(run, format)) return false;

  if (!join && !run.Collect) FlushLineText(run);
  using TKind = TOutputItem::TKind;
  if (item.Kind == TKind::Blob) {
    PrintItemPicture(item, format);
    return true;
  }
  if (item.Kind == TKind::None) return true;

  bool isNumber = item.Kind == TKind::Integer || item.Kind == TKind::Real;
  if (isNumber) {
    int16_t decimals = format.Numbers[0] >= 0 ? int16_t(format.Numbers[0]) : 0;
    if (item.Kind == TKind::Real && item.ColumnDecimals >= 0 && (!format.HasWidth || format.Numbers[0] < 0))
      decimals = item.ColumnDecimals;
    const char separator = format.Point ? '.' : Svc.DecimalSeparator;
    const std::string digits = item.Kind == TKind::Integer
                                   ? StrForm(BmxVariantGetInt64(item.Value), 0, decimals, ',', ' ', separator)
                                   : StrForm(BmxVariantGetDouble(item.Value), 0, decimals, ',', ' ', separator);
    item.Text = platform::AnsiToWide(digits);
  } else if (item.Kind == TKind::Memo && format.Marker == ':' && format.HasWidth && !run.Collect) {
    PrintItemMemoBlock(run, item, format);
    return true;
  } else if (item.Kind == TKind::Memo) {
    item.Text =
        IsRtfString(platform::WideToAnsi(item.Text.substr(0, 5))) ? PlRtfToText(*Rtf, item.Text) : item.Text;
  }
  if (item.FromData) item.Text = PlCleanData(item.Text);
  int32_t blockLinesAfter = 0;
  int16_t blockLeft = 0;
  if (item.Kind == TKind::Text && format.Marker == ':' && format.Numbers[0] >= 0 && !run.Collect)
    PrintItemTextBlock(run, item, format, blockLinesAfter, blockLeft);

  if (format.HasWidth) PlaceItemInWidth(run, item, format, isNumber);
  else Line += FileOutput && OutputFormat == tofHtml && item.FromData ? HtmlEscapeData(item.Text) : item.Text;
  if (format.Suppress) Suppress(run, false);
  if (blockLinesAfter > 0) {
    FlushLineText(run);
    for (int32_t i = 0; i < blockLinesAfter && RunStatus <= 0; ++i) BlockLineBreak(run, blockLeft);
  }
  return true;
}

TBmxPrintOut::TItemStep TBmxPrintOut::ReadItemValue(TLineRun& run, TOutputItem& item) {
  const uint8_t code = run.At(0);
  switch (code) {
    case '(':
    case ')':
    case 164:
    case 178:
    case 179:
    case 180:
    case 212:
      ++run.Pos;
      return TItemStep::Done;
    case 'E':
      run.Pos = std::min(run.Pos + 2, run.Line.size());
      return TItemStep::Done;
    case 'H': {
      if (!run.Fits(3) || !run.Fits(3 + run.At(2))) {
        RunStatus = PlBadItem;
        return TItemStep::Failed;
      }
      const size_t length = run.At(2);
      item.Text.assign(1, char16_t(26));
      item.Text += char16_t(length);
      item.Text += platform::AnsiToWide(run.Line.substr(run.Pos + 3, length));
      run.Pos += 3 + length;
      item.Kind = TOutputItem::TKind::Text;
      item.FromData = false;
      return TItemStep::Format;
    }
    case 'I': {
      ++run.Pos;
      int64_t n = 0;
      if (!run.ReadInteger(n)) {
        RunStatus = PlBadItem;
        return TItemStep::Failed;
      }
      FlushLineText(run);
      HLine(static_cast<int16_t>(std::clamp<int64_t>(n - 1, -32767, 32767)));
      return TItemStep::Done;
    }
    case 'J':
      ++run.Pos;
      FlushLineText(run);
      DoVL();
      return TItemStep::Done;
    case 'K':
      ++run.Pos;
      FlushLineText(run);
      ExitVLines();
      return TItemStep::Done;
    case 'L':
      ++run.Pos;
      FlushLineText(run);
      Page.X = static_cast<int16_t>(std::min<int32_t>(
          int32_t(Page.X == 0 ? Page.LeftMargin : Page.X) + Page.DeltaX, 32767));
      return TItemStep::Done;
    case 185: return ReadItemField(run, item) ? TItemStep::Format : TItemStep::Failed;
    case 254: return ReadItemChain(run, item) ? TItemStep::Format : TItemStep::Failed;
    case 218:
      RunDataLoop(run);
      return RunStatus <= 0 ? TItemStep::Done : TItemStep::Failed;
    default: return ReadItemExpression(run, item) ? TItemStep::Format : TItemStep::Failed;
  }
}

bool TBmxPrintOut::ReadItemField(TLineRun& run, TOutputItem& item) {
  if (!run.Fits(4)) {
    RunStatus = PlBadItem;
    return false;
  }
  const uint8_t slot = run.At(1);
  const uint16_t column = uint16_t(run.At(2) | run.At(3) << 8);
  run.Pos += 4;
  TBmxEvalAccessor* accessor = run.Solver->IsValidAccessor(slot) ? run.Solver->GetEvalAccessor(slot) : nullptr;
  TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
  if (!relation || column < 1 || column > relation->GetColumnCount() ||
      accessor->GetField(3, column, item.Value) < 0) {
    RunStatus = PlUnreachable;
    return false;
  }
  item.TakeColumn(relation, column);
  return true;
}

bool TBmxPrintOut::ReadItemChain(TLineRun& run, TOutputItem& item) {
  if (!run.Fits(2) || run.At(1) > 15 || !run.Fits(5 + 3 * size_t(run.At(1)))) {
    RunStatus = PlBadItem;
    return false;
  }
  const size_t steps = run.At(1);
  const size_t length = 5 + 3 * steps;
  const uint8_t lastSlot = run.At(2 + 3 * steps);
  const uint16_t lastColumn = uint16_t(run.At(3 + 3 * steps) | run.At(4 + 3 * steps) << 8);
  const std::string_view chain = run.Line.substr(run.Pos, length);
  run.Pos += length;
  TBmxRelation* relation = run.Solver->GetRelation(lastSlot);
  if (!relation) {
    RunStatus = PlNoChainTarget;
    return false;
  }
  if (lastColumn < 1 || lastColumn > relation->GetColumnCount()) {
    RunStatus = PlUnreachable;
    return false;
  }
  int32_t p = 1;
  uint16_t highest = 0;
  const int16_t error = run.Solver->CalcExpression2(0, chain, p, 3, run.Context, item.Value, highest);
  if (error == PlRecordNotFound) {
    item.Kind = TOutputItem::TKind::Text;  // no linked record: an empty text
    return true;
  }
  if (error > 0) {
    RunStatus = PlUnreachable;
    return false;
  }
  item.TakeColumn(relation, lastColumn);
  return true;
}

bool TBmxPrintOut::ReadItemExpression(TLineRun& run, TOutputItem& item) {
  const uint8_t code = run.At(0);
  int32_t p = int32_t(run.Pos) + 1;
  int16_t error = 0;
  if (code == 'M') {
    // A whole expression: its 16-bit length and its code.
    if (!run.Fits(3) || !run.Fits(3 + size_t(run.At(1) | run.At(2) << 8))) {
      RunStatus = PlBadItem;
      return false;
    }
    const size_t length = size_t(run.At(1) | run.At(2) << 8);
    const std::string_view expression = run.Line.substr(run.Pos + 3, length);
    int32_t q = 1;
    uint16_t highest = 0;
    error = run.Solver->CalcExpression2(0, expression, q, 3, run.Context, item.Value, highest);
    // What follows the expression in its code can only be its format.
    if (error == 0 && q <= int32_t(length) && !(q >= 1 && (expression[size_t(q - 1)] == ':' ||
                                                          expression[size_t(q - 1)] == 'X' ||
                                                          expression[size_t(q - 1)] == 'Y' ||
                                                          expression[size_t(q - 1)] == 'Z')))
      error = PlBadItem;
    p = int32_t(run.Pos + 3) + std::clamp(q, 1, int32_t(length) + 1);
  } else {
    if (!PlIsExpressionCode(code)) {
      RunStatus = PlBadItem;
      return false;
    }
    // Bold() and Italic() answer the style switches themselves.
    if (code == 209 && run.Fits(2) && (run.At(1) == 1 || run.At(1) == 2)) item.FromData = false;
    error = run.Solver->CalcFactor2(0, run.Line, p, run.Context, item.Value);
  }
  if (error > 0) {
    RunStatus = error;
    return false;
  }
  if (p - 1 <= int32_t(run.Pos)) {
    RunStatus = PlBadItem;
    return false;
  }
  run.Pos = size_t(p - 1);
  const TBmxVariant& value = item.Value;
  if (value.Kind == bvkInteger) item.Kind = TOutputItem::TKind::Integer;
  else if (value.Kind == bvkReal) item.Kind = TOutputItem::TKind::Real;
  else {
    item.Kind = TOutputItem::TKind::Text;
    if (value.Kind == bvkString) item.Text = value.Text;
    else if (value.Kind != bvkNull && value.Kind != bvkEmpty)
      item.Text = platform::AnsiToWide(BmxVariantGetAsString(value));
  }
  return true;
}

bool TBmxPrintOut::ReadItemFormat(TLineRun& run, TItemFormat& format) {
  if (run.Fits(1) && (run.At(0) == ':' || run.At(0) == 'X' || run.At(0) == 'Y' || run.At(0) == 'Z')) {
    format.Marker = run.At(0);
    ++run.Pos;
    if (run.Fits(3) && (run.At(0) == 181 || run.At(0) == 255)) {
      const int16_t number = int16_t(run.At(1) | run.At(2) << 8);
      run.Pos += 3;
      TBmxVariant width;
      int16_t widthKind = 0;
      TBmxVariables* vars = Svc.GetVariables();
      if (!vars || vars->GetVarAsVariant(number, widthKind, width) != 0) {
        RunStatus = PlBadItem;
        return false;
      }
      format.Width = std::clamp<int64_t>(std::llround(BmxVariantGetAsExtended(width)), -32768, 32767);
      format.HasWidth = true;
    } else {
      int64_t width = 0;
      if (!run.ReadInteger(width)) {
        RunStatus = PlBadItem;
        return false;
      }
      format.Width = std::clamp<int64_t>(width, -32768, 32767);
      format.HasWidth = true;
    }
    for (int64_t& n : format.Numbers) {
      int64_t v = 0;
      if (!run.Fits(1) || !PlIsIntegerLiteral(run.At(0))) break;
      if (!run.ReadInteger(v)) {
        RunStatus = PlBadItem;
        return false;
      }
      n = std::clamp<int64_t>(v, 0, 255);
    }
    if (run.Fits(1) && (run.At(0) == '.' || run.At(0) == '_')) {
      format.Fill = char16_t(run.At(0));
      ++run.Pos;
    }
    if (run.Fits(1) && run.At(0) == 'F') {
      format.Point = true;
      ++run.Pos;
    }
  }
  // A "!" right after a format is the item's; anywhere else it is the
  // line's.
  if (format.Marker != 0 && run.Fits(1) && run.At(0) == '!') {
    format.Suppress = true;
    ++run.Pos;
  }
  return true;
}

void TBmxPrintOut::PrintItemPicture(const TOutputItem& item, const TItemFormat& format) {
  // A picture of a positive width; afterwards y moves down by its height,
  // or with a third number x moves by the width and y by that number.
  if (!format.HasWidth || format.Width <= 0) return;
  const int16_t width = NormX(format.Width);
  const int16_t height = format.Numbers[0] > 0 ? NormY(format.Numbers[0]) : width;
  if (Page.X == 0) Page.X = Page.LeftMargin;
  PrintPicture(BmxVariantGetBytes(item.Value), item.BlobDir, width, height);
  if (format.Numbers[2] >= 0) {
    Page.X = static_cast<int16_t>(std::min<int32_t>(int32_t(Page.X) + width, 32767));
    Page.Y = static_cast<int16_t>(std::min<int32_t>(int32_t(Page.Y) + NormY(format.Numbers[2]), 32767));
  } else {
    Page.Y = static_cast<int16_t>(std::min<int32_t>(int32_t(Page.Y) + height, 32767));
  }
}

void TBmxPrintOut::PrintItemMemoBlock(TLineRun& run, const TOutputItem& item, const TItemFormat& format) {
  // A memo in a block of the width (the rest of the line for 0).
  FlushLineText(run);
  if (Page.X == 0) SetLeftMargin();
  const int32_t room = int32_t(Page.PageWidth) - Page.RightMargin - Page.X;
  const int32_t width = format.Width <= 0 ? room : NormX(format.Width);
  const int16_t savedMargin = Page.LeftMargin;
  const int16_t left = Page.X, top = Page.Y;
  const int32_t pagesBefore = PageBreaks;
  PrintMemoBlock(run, item.Text, left, width, format.Numbers[0] > 0 ? int32_t(format.Numbers[0]) : 0);
  Page.LeftMargin = savedMargin;
  // On the printer the block is a column of the line: what follows it
  // goes on beside its first row, and the line ends below its last.
  if (!FileOutput && PageBreaks == pagesBefore && Page.Y > top) {
    run.MemoDepth = std::max(run.MemoDepth, int32_t(Page.Y) - top);
    Page.Y = top;
    Page.X = static_cast<int16_t>(std::min<int32_t>(int32_t(left) + width, 32767));
    run.PrintedOnLine = true;
  }
}

void TBmxPrintOut::PrintItemTextBlock(TLineRun& run, TOutputItem& item, TItemFormat& format,
                                      int32_t& blockLinesAfter, int16_t& blockLeft) {
  // A text block: G = N - 1 lines exactly (G of 0: as many as it takes);
  // its last line stays in the line, left in the width.
  FlushLineText(run);
  if (Page.X == 0) SetLeftMargin();
  const int16_t left = Page.X;
  const int32_t room = int32_t(Page.PageWidth) - Page.RightMargin - Page.X;
  const int32_t width = format.Width < 0 ? room : NormX(format.Width);
  const int32_t lines = int32_t(format.Numbers[0]) - 1;
  const int32_t itemNo = item.ItemNo;
  if (itemNo >= 0 && itemNo < MaxRestJobs && Rest[size_t(itemNo)].Active) {
    // What did not fit the last page comes first, as it was printed.
    TBmxRestJob job = std::move(Rest[size_t(itemNo)]);
    Rest[size_t(itemNo)] = TBmxRestJob{};
    bool italic = false, bold = false, underline = false;
    GetPrintState(italic, bold, underline);
    SetPrintState(job.Italic, job.Bold, job.Underline);
    if (!job.FontName.empty()) SetFont(job.FontName, true);
    PrintBlock(run, job.Text, left, width, 0, nullptr, -1);
    BlockLineBreak(run, left);
    GetPrintState(job.Italic, job.Bold, job.Underline);
    SetPrintState(italic, bold, underline);
  }
  std::u16string last;
  const int32_t restItem = format.Numbers[1] >= 0 ? itemNo : -1;
  const int32_t used = PrintBlock(run, item.Text, left, width, lines > 0 ? lines : 0, &last, restItem);
  item.Text = last;
  format.Marker = 'Y';
  if (lines > 0 && used < lines) {
    // The lines the text left empty: with "\\" right after the item at
    // the end of the line, else at once after the block's last line.
    const int32_t missing = lines - used;
    if (run.Fits(1) && run.At(0) == '\\') {
      ++run.Pos;
      run.PendingEmpty += missing;
    } else {
      blockLinesAfter = missing;
      blockLeft = left;
    }
  }
}

void TBmxPrintOut::PlaceItemInWidth(TLineRun& run, TOutputItem& item, const TItemFormat& format, bool isNumber) {
  std::u16string& text = item.Text;
  const bool fromData = item.FromData;
  const bool html = FileOutput && OutputFormat == tofHtml;
  const int32_t room = int32_t(Page.PageWidth) - Page.RightMargin - Page.X - (Page.X == 0 ? Page.LeftMargin : 0);
  const int32_t width = format.Width == -2 ? room : NormX(format.Width);
  // 'l' left, 'r' right, 'c' centre.
  const char align = format.Marker == 'X' ? 'c'
                     : format.Marker == 'Y' ? 'l'
                     : format.Marker == 'Z' ? 'r'
                                            : (isNumber ? 'r' : 'l');
  if (FileOutput && !html) {
    const size_t chars = size_t(std::max<int32_t>(width / std::max<int16_t>(CharW, 1), 0));
    if (text.size() > chars) text.resize(chars);
    bool right = true;
    while (text.size() < chars) {
      if (align == 'l' || (align == 'c' && right)) text.push_back(format.Fill);
      else text.insert(text.begin(), format.Fill);
      right = !right;
    }
    if (fromData && format.Fill == u' ') {}  // blanks stay blanks
    Line += text;
  } else if (html) {
    const int32_t cells = width / std::max<int16_t>(CharW, 1) - int32_t(text.size());
    int32_t left = 0, right = 0;
    if (cells > 0) {
      if (align == 'l') right = cells;
      else if (align == 'r') left = cells;
      else {
        left = cells / 2;
        right = cells - left;
      }
    }
    std::u16string cell;
    // A blank beside each non-breaking space lets the browser keep the
    // cells apart; the entity is closed so that parsers accept it.
    for (int32_t i = 0; i < left; ++i) cell += u"&nbsp; ";
    cell += fromData ? HtmlEscapeData(text) : text;
    for (int32_t i = 0; i < right; ++i) cell += u" &nbsp;";
    if (right > 0) cell += u' ';
    Line += cell;
  } else {
    // The printer places the item itself at its own x.
    FlushLineText(run);
    if (Page.X == 0) SetLeftMargin();
    const int16_t start = Page.X;
    text = CutStringToWidth(text, width);
    int32_t textWidth = TextWidth(text);
    const bool fill = (format.Fill == u'.' || format.Fill == u'_') && !format.Suppress;
    if (fill) {
      const int32_t fillWidth = std::max<int32_t>(TextWidth(std::u16string(1, format.Fill)), 1);
      const int32_t count = std::max<int32_t>((width - textWidth) / fillWidth, 0);
      std::u16string fills(size_t(count), format.Fill);
      if (align == 'l') text += fills;
      else if (align == 'r') text = fills + text;
      else text = fills.substr(0, fills.size() / 2) + text + fills.substr(fills.size() / 2);
    } else if (align == 'r') {
      Page.X = static_cast<int16_t>(std::min<int32_t>(start + width - textWidth, 32767));
    } else if (align == 'c') {
      Page.X = static_cast<int16_t>(std::min<int32_t>(start + (width - textWidth) / 2, 32767));
    }
    Print(text);
    run.PrintedOnLine = true;
    Page.X = static_cast<int16_t>(std::min<int32_t>(int32_t(start) + width, 32767));
  }
}

namespace {

TBmxRltnIdxSet PlSlotSet(std::string_view bytes) {
  TBmxRltnIdxSet set;
  for (size_t i = 0; i < 256; ++i)
    if (uint8_t(bytes[i / 8]) >> (i % 8) & 1) set.set(i);
  return set;
}

// Moves accessors back where they were when the loop is done.
class TPlPushed {
public:
  explicit TPlPushed(TBmxEvalAccessor* accessor) : Accessor(accessor) { Accessor->Push(); }
  ~TPlPushed() { Accessor->Pop(); }
  TPlPushed(const TPlPushed&) = delete;
  TPlPushed& operator=(const TPlPushed&) = delete;

private:
  TBmxEvalAccessor* Accessor;
};

class TPlReadLocks {
public:
  ~TPlReadLocks() {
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

// Two lines of the sorter (a 16-bit length and the characters), compared
// ignoring the case of ASCII letters: true when `x` comes first.
bool PlLineBefore(const void* x, const void* y, void*, bool&) {
  const auto* a = static_cast<const uint8_t*>(x);
  const auto* b = static_cast<const uint8_t*>(y);
  const size_t na = size_t(a[0] | a[1] << 8), nb = size_t(b[0] | b[1] << 8);
  const size_t n = std::min(na, nb);
  for (size_t i = 0; i < n; ++i) {
    char16_t c = char16_t(a[2 + 2 * i] | a[3 + 2 * i] << 8), d = char16_t(b[2 + 2 * i] | b[3 + 2 * i] << 8);
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    if (d >= u'a' && d <= u'z') d = char16_t(d - 32);
    if (c != d) return c < d;
  }
  return na < nb;
}

// A sort of its own on the session's sorter for the rows of one loop;
// the enclosing sort comes back however the loop ends.
class TPlRowSort {
public:
  explicit TPlRowSort(TBmxSorter& sorter) : Sorter(sorter) { Sorter.InitSort(); }
  ~TPlRowSort() {
    try {
      Sorter.ExitSort();
    } catch (const std::exception&) {
      // A stack left unbalanced inside the loop: reported there already.
    }
  }
  TPlRowSort(const TPlRowSort&) = delete;
  TPlRowSort& operator=(const TPlRowSort&) = delete;

private:
  TBmxSorter& Sorter;
};

}  // namespace

// A data loop: 218, the 32-byte set of the loop's relations, the loop text
// behind a length byte, optionally "G" and an integer literal (sorted
// rows). The loop text may begin with 216, a 32-byte check set, a length
// byte and condition code that each row must pass.
void TBmxPrintOut::RunDataLoop(TLineRun& run) {
  if (!run.Fits(34) || !run.Fits(34 + size_t(run.At(33)))) {
    RunStatus = PlBadItem;
    return;
  }
  const TBmxRltnIdxSet slots = PlSlotSet(run.Line.substr(run.Pos + 1, 32));
  std::string_view text = run.Line.substr(run.Pos + 34, run.At(33));
  run.Pos += 34 + text.size();
  bool sorted = false;
  if (run.Fits(1) && run.At(0) == 'G') {
    ++run.Pos;
    sorted = true;
    if (run.Fits(1) && PlIsIntegerLiteral(run.At(0))) {
      const size_t width = run.At(0) == 66 ? 8 : run.At(0) == 67 ? 2 : 1;
      if (!run.Fits(1 + width)) {
        RunStatus = PlBadItem;
        return;
      }
      run.Pos += 1 + width;
    }
  }
  TBmxCheckSet rowCheck;
  std::string condition;
  if (!text.empty() && uint8_t(text[0]) == 216) {
    if (text.size() < 34 || text.size() < 34 + size_t(uint8_t(text[33]))) {
      RunStatus = PlBadItem;
      return;
    }
    std::copy(text.begin() + 1, text.begin() + 33, rowCheck.Slots.begin());
    condition.assign(text.substr(34, uint8_t(text[33])));
    text.remove_prefix(34 + condition.size());
  }
  char separator = 0;
  if (!text.empty() && (text[0] == '/' || text[0] == ',')) {
    separator = text[0];
    text.remove_prefix(1);
  }
  const bool collect = sorted || separator == ',';

  bmxcoresolver::TBmxCoreSolver& solver = *run.Solver;
  TBmxEvalContext* context = solver.GetEvalContext();
  TBmxEvalSession* session = solver.GetEvalSession();
  if (!context || !session) {
    RunStatus = PlUnreachable;
    return;
  }
  const uint16_t primary = context->GetPrimaryRltnIdx();
  solver.ClearSummen(0, slots, false);
  // The group header grows by the line so far while the loop runs: a page
  // broken by a row repeats the header and then what came before the loop.
  struct THeaderGuard {
    std::string& Header;
    std::string Saved;
    bool Restored = false;
    void Restore() {
      if (!Restored) Header.swap(Saved);
      Restored = true;
    }
    ~THeaderGuard() { Restore(); }
  } headerGuard{GroupHeader, GroupHeader};
  GroupHeader.append(run.Line.substr(0, run.ItemStart));
  std::vector<std::u16string> rows;
  {
    TPlReadLocks locks;
    std::vector<std::unique_ptr<TPlPushed>> pushed;
    for (uint16_t slot = 1; slot <= 254; ++slot) {
      if (slot != primary && !slots.test(slot)) continue;
      TBmxEvalAccessor* accessor = context->GetAccessor(slot);
      TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
      if (!relation) {
        RunStatus = PlUnreachable;
        return;
      }
      if (const int16_t r = locks.Take(relation); r != 0) {
        RunStatus = int16_t(r < 0 ? -r : r);
        return;
      }
      if (slot != primary) pushed.push_back(std::make_unique<TPlPushed>(accessor));
    }
    std::unique_ptr<TBmxLinkScan> scan = session->CreateLinkScan();
    if (!scan) {
      RunStatus = PlNotServed;
      return;
    }
    if (const int16_t r = scan->Init(context, primary, slots); r < 0) {
      RunStatus = int16_t(-r);
      return;
    }
    scan->Reset();
    // Rows that print themselves come after what the line holds so far.
    if (!collect) FlushLineText(run);
    TBmxSorter& sorter = Svc.GetSorter();
    TPlRowSort rowSort(sorter);
    while (RunStatus <= 0 && scan->FindNext()) {
      if (!condition.empty()) {
        int16_t error = 0;
        uint16_t levels = 0;
        std::string code = condition;
        const bool passes = solver.CalcCondition(0, code, 3, context, error, levels);
        if (error > 0) {
          RunStatus = error;
          break;
        }
        if (!passes) continue;
      }
      PushCheck(rowCheck);
      if (separator == '/' && !collect && (!Line.empty() || run.PrintedOnLine)) {
        FlushLineText(run);
        LineBreak(run);
      }
      const int16_t status = DruckeZeile(text, run.NativeContext, collect);
      PopCheck();
      // A row that printed leaves the line holding text.
      if (!collect && Page.X > Page.LeftMargin) run.PrintedOnLine = true;
      if (status > 0) {
        RunStatus = status;
        break;
      }
    }
    // The collected rows, sorted when asked, else in the order they came.
    if (RunStatus <= 0 && collect) {
      if (sorted) sorter.SortStart(PlLineBefore);
      rows = TakeCollected();
    }
  }
  headerGuard.Restore();
  if (RunStatus > 0) return;
  // The rows are counted: sums over the loop's per-row sums (those that
  // take their step with slot 0) take theirs once now.
  TBmxRltnIdxSet afterRows = slots;
  afterRows.set(0);
  if (const int16_t r = solver.CheckSummen(afterRows); r < 0) {
    RunStatus = int16_t(-r);
    return;
  }
  if (!collect) return;
  for (size_t i = 0; i < rows.size() && RunStatus <= 0; ++i) {
    if (i > 0) {
      if (separator == ',') {
        Line += u", ";
      } else if (separator == '/') {
        FlushLineText(run);
        LineBreak(run);
      }
    }
    Line += rows[i];
  }
}

void TBmxPrintOut::Suppress(TLineRun& run, bool lineLevel) {
  const std::u16string current = Line.substr(0, 255);
  if (current != DupText) {
    const bool wasEmpty = DupText.empty();
    DupText = current;
    if (lineLevel && wasEmpty) run.SuppressFlag = true;
  } else if (lineLevel) {
    Line.assign(Line.size(), u' ');
  } else {
    Line.clear();
  }
}

void TBmxPrintOut::FlushLineText(TLineRun& run) {
  if (Line.empty() || run.Collect) return;
  std::u16string text;
  text.swap(Line);
  const bool fontSwitchOnly = text.size() == 2 && text[0] == 26;
  const bool styleOnly = text.size() == 1 && (text[0] == 6 || text[0] == 7 || text[0] == 11 || text[0] == 12);
  if (fontSwitchOnly || styleOnly) {
    Print(text);
    return;
  }
  while (!text.empty() && RunStatus <= 0) {
    const int32_t room = int32_t(Page.PageWidth) - Page.RightMargin - Page.X - (Page.X == 0 ? Page.LeftMargin : 0);
    std::u16string first;
    const bool hadBreak = SplitText(text, room, run.PrintedOnLine, first, FileOutput && OutputFormat == tofHtml);
    if (!first.empty()) {
      Print(first);
      run.PrintedOnLine = true;
    }
    if (!text.empty() || hadBreak) LineBreak(run);
  }
}

bool TBmxPrintOut::SplitText(std::u16string& text, int32_t room, bool lineHasText, std::u16string& first, bool markup) {
  first.clear();
  // The split is found on the text as shown; for HTML, `starts` leads back
  // from a shown character to where it begins in the markup.
  std::vector<size_t> starts;
  const std::u16string shown = markup ? HtmlShownText(text, &starts) : std::u16string();
  const std::u16string_view view = markup ? std::u16string_view(shown) : std::u16string_view(text);
  // The text up to shown position `firstEnd` goes to `first`; the rest
  // goes on from shown position `restStart` (characters between the two,
  // a blank or a line end, are dropped).
  const auto cut = [&](size_t firstEnd, size_t restStart) {
    if (!markup) {
      first = text.substr(0, firstEnd);
      text.erase(0, restStart);
      return;
    }
    const size_t rawFirstEnd = starts[firstEnd];
    // Markup after a dropped character stays with the rest.
    size_t rawRestStart = rawFirstEnd;
    if (restStart > firstEnd) {
      const size_t lastDropped = restStart - 1;
      rawRestStart = starts[lastDropped] + HtmlCharLength(text, starts[lastDropped]);
    }
    first = text.substr(0, rawFirstEnd);
    text.erase(0, rawRestStart);
  };
  const size_t lineEnd = view.find_first_of(u"\r\n");
  const bool controls = PlHasControls(view);
  const auto visibleWidth = [&](std::u16string_view part) {
    return controls ? TextWidth(PlWithoutControls(part)) : TextWidth(part);
  };
  const bool fitsWhole = visibleWidth(view) <= room;
  if (fitsWhole && lineEnd == std::u16string::npos) {
    first.swap(text);
    return false;
  }
  // The longest prefix that fits, found by halving.
  size_t fits = 0, tooLong = view.size() + 1;
  if (fitsWhole) fits = view.size();
  while (tooLong - fits > 1) {
    const size_t mid = fits + (tooLong - fits) / 2;
    if (visibleWidth(view.substr(0, mid)) <= room) fits = mid;
    else tooLong = mid;
  }
  if (lineEnd != std::u16string::npos && lineEnd <= fits) {
    size_t next = lineEnd + 1;
    if (view[lineEnd] == u'\r' && next < view.size() && view[next] == u'\n') ++next;
    cut(lineEnd, next);
    return true;
  }
  const std::u16string_view notFitting = view.substr(0, std::min(fits + 1, view.size()));
  const size_t blank = notFitting.rfind(u' ');
  if (blank != std::u16string_view::npos) {
    cut(blank, blank + 1);
  } else if (!lineHasText) {
    const size_t hyphen = view.substr(0, fits).rfind(u'-');
    const size_t at = hyphen != std::u16string_view::npos ? hyphen + 1 : std::max<size_t>(fits, 1);
    cut(at, at);
  }
  // Otherwise the whole word goes to the next line.
  return false;
}

void TBmxPrintOut::PrintData(const std::u16string& text) {
  if (FileOutput && OutputFormat == tofHtml) Print(HtmlEscapeData(text));
  else Print(text);
}

void TBmxPrintOut::BlockLineBreak(TLineRun& run, int16_t left) {
  LineBreak(run);
  if (FileOutput && left > 0 && CharW > 0) WriteFile(std::string(size_t(left / CharW), ' '));
  Page.X = left;
}

int32_t TBmxPrintOut::PrintBlock(TLineRun& run, std::u16string text, int16_t left, int32_t width, int32_t maxLines,
                                 std::u16string* last, int32_t restItem) {
  int32_t lines = 0;
  while (RunStatus <= 0) {
    if (lines > 0)
      while (!text.empty() && text[0] == u' ') text.erase(0, 1);
    std::u16string first;
    if (!text.empty()) SplitText(text, std::max<int32_t>(width, 1), false, first);
    ++lines;
    const bool isLast = text.empty() || (maxLines > 0 && lines >= maxLines);
    if (isLast) {
      if (last) *last = first;
      else if (!first.empty()) PrintData(first);
      break;
    }
    if (!first.empty()) {
      if (Page.X < left) Page.X = left;
      PrintData(first);
      run.PrintedOnLine = true;
    }
    if (restItem >= 0 && restItem < MaxRestJobs && EndOfPage(2)) {
      // The rest goes on the next page when this item runs there.
      TBmxRestJob& job = Rest[size_t(restItem)];
      job.Active = true;
      job.Italic = Italic;
      job.Bold = Bold;
      job.Underline = Underline;
      job.FontName = FontName;
      job.Text = text;
      if (last) last->clear();
      break;
    }
    BlockLineBreak(run, left);
  }
  return lines;
}

void TBmxPrintOut::PrintMemoBlock(TLineRun& run, const std::u16string& memo, int16_t left, int32_t width,
                                  int32_t maxLines) {
  int32_t lines = 1;
  // Prints text from the current x, wrapping within the block; false once
  // the block has all its lines.
  auto printWrapped = [&](std::u16string text) {
    while (!text.empty() && RunStatus <= 0) {
      const int32_t room = int32_t(left) + width - Page.X;
      std::u16string first;
      const bool hadBreak = SplitText(text, room, Page.X > left, first);
      if (!first.empty()) PrintData(first);
      if (text.empty() && !hadBreak) return true;
      if (maxLines > 0 && lines >= maxLines) return false;
      ++lines;
      BlockLineBreak(run, left);
      while (!hadBreak && !text.empty() && text[0] == u' ') text.erase(0, 1);
    }
    return RunStatus <= 0;
  };
  if (!IsRtfString(platform::WideToAnsi(memo.substr(0, 5)))) {
    printWrapped(PlCleanData(memo));
    return;
  }
  Rtf->SetRTFText(platform::WideToAnsi(memo));
  Rtf->Reset();
  int depth = 0;
  for (TMrvRTFToken t = Rtf->ReadNextToken(); t != rtftNone && RunStatus <= 0; t = Rtf->ReadNextToken()) {
    if (t == rtftGroup) {
      ++depth;
    } else if (t == rtftEndGroup) {
      if (depth == 0) break;  // the document's own end
      --depth;
    } else if (depth > 0) {
      continue;  // font tables and other groups
    } else if (t == rtftText) {
      if (!printWrapped(PlCleanData(platform::AnsiToWide(Rtf->TokenText())))) break;
    } else if (t == rtftParagraph) {
      if (maxLines > 0 && lines >= maxLines) break;
      ++lines;
      BlockLineBreak(run, left);
    } else if (t == rtftBold) {
      BeginBold();
    } else if (t == rtftEndBold) {
      EndBold();
    } else if (t == rtftItalic) {
      BeginItalic();
    } else if (t == rtftEndItalic) {
      EndItalic();
    }
  }
  // The memo's styles end with it.
  if (Bold) EndBold();
  if (Italic) EndItalic();
}

void TBmxPrintOut::LineBreak(TLineRun& run) {
  RenderNewLine();
  if (run.MemoDepth > 0) {
    Page.Y = static_cast<int16_t>(std::min<int32_t>(int32_t(Page.Y) + run.MemoDepth, 32767));
    run.MemoDepth = 0;
  }
  run.PrintedOnLine = false;
  if (EndOfPage(1)) PageBreak(run);
}

void TBmxPrintOut::PageBreak(TLineRun& run) {
  ++PageBreaks;
  Page.LeftMargin = run.LineStartMargin;
  SaveRestJobs();
  if (NewPageCallback) NewPageCallback(NewPageContext);
  RestoreRestJobs();
  Page.X = 0;
  VBox = TBmxBox{};
  if (!GroupHeader.empty() && LineDepth < PlMaxHeaderDepth) {
    const std::string header = GroupHeader;
    const int16_t status = DruckeZeile(header, run.NativeContext, false);
    if (status > 0) RunStatus = status;
  }
}

}  // namespace brenmox
