// Dot commands of the procedural language: a line of two-letter commands,
// each with an optional number, that sets page geometry, print switches and
// language switches, or acts at once (a new page, a stop). A line runs once
// while it is compiled (to set defaults) and again each time its code runs.

#include <algorithm>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplreport.h"

namespace brenmox {

namespace {

bool DotBlank(char c) { return c == ' ' || c == '\t'; }
// Bytes from 0xC0 up count as letters. The cast matters because char may be signed, and such a
// byte would then compare as negative.
bool DotLetter(char c) {
  const auto u = uint8_t(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0xC0;
}
char DotUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
int16_t DotClamp(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }

}  // namespace

// Turns a word into its zero-based index in DotCommandCodes. Two letters decide, so a longer word
// matches by its first two, and a missing letter is looked up as a blank. A key found at offset 6
// gives 2.
int32_t GetPB(std::string_view word) {
  std::string key;
  key += word.size() > 0 ? DotUpper(word[0]) : ' ';
  key += word.size() > 1 ? DotUpper(word[1]) : ' ';
  key += '|';
  const size_t at = DotCommandCodes.find(key);
  // Entries are three characters apart; a match across two entries is none.
  if (at == std::string_view::npos || at % 3 != 0) return _nothing;
  return int32_t(at / 3);
}

int32_t GetCountDotCommands() { return 34; }

std::string GetDotCommandName(int32_t i) {
  // The index counts from 1 here, while GetPB counts from 0: the name of code c is
  // GetDotCommandName(c + 1). An index out of range gives an empty string.
  if (i < 1 || i > 34) return {};
  return std::string(DotCommandCodes.substr(size_t(3 * i - 3), 2));
}

// Reads word, optional number and comma in turn and acts on each command before reading the next,
// so commands ahead of a faulty one have already taken effect. On return column is the zero-based
// place where reading stopped: for ".PL 60, MT 3" that is 12, the end of the line.
int16_t TBmxCompiler::DoPunktBefehl(std::string_view line, size_t& column, bool compiling) {
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxReportState& r = Report;
  const size_t dot = line.find('.');
  // A line without a dot is read from its first character.
  size_t i = dot == std::string_view::npos ? 0 : dot + 1;
  while (i < line.size() && DotBlank(line[i])) ++i;
  int16_t error = 0;
  // A command needs two characters, so a single one left over ends the loop. AbortFlag is tested
  // because a command such as PA or ST can end the run in the middle of the line.
  while (i + 1 < line.size() && error == 0 && !AbortFlag) {
    const size_t wordAt = i;
    while (i < line.size() && DotLetter(line[i])) ++i;
    const std::string word(line.substr(wordAt, i - wordAt));
    while (i < line.size() && DotBlank(line[i])) ++i;
    // A missing number counts as 0. The sum is capped at each digit, so a long row of digits
    // cannot overflow.
    int64_t n = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      n = std::min<int64_t>(n * 10 + (line[i] - '0'), 0x7FFFFFFF);
      ++i;
    }
    const bool flag = n != 0;
    // The number is cut to 16 bits for the setters, 70000 becoming 32767, while flag is taken from
    // the uncut number.
    const int16_t value = DotClamp(n);
    const int32_t command = GetPB(word);
    switch (command) {
      case PA:
        if (!compiling) {
          r.CurrentColumn = r.Columns;
          NewPage();
        }
        break;
      case EC: solver.SetVarCheck(flag); break;
      case MT: Out->SetMarginTop(value, compiling); break;
      case PO: Out->SetPageOffset(value, compiling); break;
      case PL:
        r.PageLength = value;
        Out->SetPageLength(value, compiling);
        break;
      case PW:
        r.PageWidth = value;
        Out->SetPageWidth(value, compiling);
        break;
      case PN:
        r.PageNumber = value;
        SetSystemNumber(5, value);
        break;
      case FF: r.FormFeed = flag; break;
      case CP:
        if (!compiling) CheckPage(value);
        break;
      case NL:
        if (!compiling) r.LineFeedPending = false;
        break;
      case ST:
        if (!compiling) {
          // RunLoop tests StopRequest before AbortFlag, so this stop ends the run with result 0
          // and not as a cancelled one.
          Svc.StopRequest = true;
          AbortFlag = true;
        }
        break;
      case GR: r.FirstGroupSwitch = flag; break;
      case HE: r.DeferredHeader = flag; break;
      case AK: Svc.ColumnNameFallback = flag; break;
      case NB:
        // The sense is reversed: a number other than 0 turns the break check off. GetDotParameter
        // reverses it back, so NB 1 reads as 1.
        if (!compiling) BreakChecking = !flag;
        break;
      case DE: r.DESwitch = n == 0; break;
      case RW: r.Columns = uint8_t(n & 0xFF); break;
      case GC:
        if (!compiling) r.Grouping = flag;
        break;
      case HL:
        if (!compiling && Out->IsOnPage()) {
          RenderPendingLineFeed();
          // HL without a number, or with 0, hands over -1 in place of a value.
          Out->HLine(flag ? value : int16_t(-1));
        }
        break;
      case AB:
        if (compiling) r.AutoLineFeed = !flag;
        break;
      case PS:
        if (!compiling) r.PageSums = flag;
        break;
      // These two are accepted without effect, so a line that holds them goes on to its next
      // command.
      case dcDF:
      case DB: break;
      case MR: Out->SetMarginRight(value, compiling); break;
      case MB: Out->SetMarginBottom(value, compiling); break;
      case MM: Out->SetMMValue(value); break;
      case HF:
        if (!compiling) r.HeaderOnPage = flag;
        break;
      case FL:
        if (!compiling) r.FooterAtEnd = flag;
        break;
      case EVL:
        if (!compiling && Out->IsOnPage()) Out->ExitVLines();
        break;
      case DY:
        if (!compiling) Out->SetDeltaY(Out->NormY(value));
        break;
      case DX:
        if (!compiling) Out->SetDeltaX(Out->NormX(value));
        break;
      case VL:
        if (!compiling && Out->IsOnPage()) Out->InitVL(value);
        break;
      case HT: r.HtmlReplace = flag; break;
      case SV: solver.SetStrictTypes(flag); break;
      default:
        // An unknown command ends the line.
        if (compiling) {
          Fail(err::IllegalCommand, word, int32_t(wordAt + 1));
        } else {
          Svc.SetLastError(err::IllegalCommand, word);
        }
        error = err::IllegalCommand;
        break;
    }
    if (error != 0) break;
    while (i < line.size() && DotBlank(line[i])) ++i;
    // Without a comma the line ends here and the rest is left to the caller through column.
    if (i >= line.size() || line[i] != ',') break;
    ++i;
    while (i < line.size() && DotBlank(line[i])) ++i;
  }
  column = i;
  return error;
}

// Answers with the number that would set the present state, with or without the leading dot. Words
// that are unknown or have no readable state give 0.
int16_t TBmxCompiler::GetDotParameter(std::string_view text) {
  const std::string_view word = !text.empty() && text.front() == '.' ? text.substr(1) : text;
  const TBmxReportState& r = Report;
  const TBmxReportParams& p = Out->Params();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  switch (GetPB(word)) {
    case EC: return solver.GetVarCheck() ? 1 : 0;
    case MT: return p.MarginTop;
    case PO: return p.PageOffset;
    // On a page the value comes from the output's parameters, converted back by RevY and cut to 16
    // bits; otherwise the number last stored in the report state is the answer.
    case PL: return Out->IsOnPage() ? DotClamp(Out->RevY(p.PageLength)) : r.PageLength;
    case PW: return Out->IsOnPage() ? DotClamp(Out->RevX(p.PageWidth)) : r.PageWidth;
    case MR: return p.MarginRight;
    case MB: return p.MarginBottom;
    case MM: return Out->MappingValue();
    case FF: return r.FormFeed ? 1 : 0;
    case GR: return r.FirstGroupSwitch ? 1 : 0;
    case HE: return r.DeferredHeader ? 1 : 0;
    case AK: return Svc.ColumnNameFallback ? 1 : 0;
    case RW: return r.Columns;
    case GC: return r.Grouping ? 1 : 0;
    case PS: return r.PageSums ? 1 : 0;
    case HF: return r.HeaderOnPage ? 1 : 0;
    case FL: return r.FooterAtEnd ? 1 : 0;
    case NB: return BreakChecking ? 0 : 1;
    case DE: return r.DESwitch ? 0 : 1;
    case SV: return solver.GetStrictTypes() ? 1 : 0;
    default: return 0;
  }
}

}  // namespace brenmox
