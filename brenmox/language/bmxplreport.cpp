// Reports of the procedural language: the structure statements (report,
// letter, bands, groups, fonts, aggregates), text lines with "$" pieces,
// and the job that prints the bands around the data loop, breaks pages and
// columns, prints headers and footers and follows the groups.

#include <algorithm>
#include <cstring>
#include <exception>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplloop.h"
#include "brenmox/language/bmxplreport.h"
#include "brenmox/tables/bmxevalhost.h"
#include "platform/text.h"

namespace brenmox {

namespace {

bool RepBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result points into the caller's characters and is valid just as long as they are.
std::string_view RepTrim(std::string_view s) {
  while (!s.empty() && RepBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && RepBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The argument without a trailing ".." comment and trailing ";".
std::string_view RepArgument(std::string_view s) {
  // Two dots begin a comment just at the start or behind a blank, and outside quotes. Total ..
  // sum; becomes Total, while a..b stays whole.
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '.' && (i == 0 || RepBlank(s[i - 1]))) {
      s = s.substr(0, i);
      break;
    }
  }
  s = RepTrim(s);
  while (!s.empty() && (s.back() == ';' || RepBlank(s.back()))) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 on count as letters, so names with ANSI umlauts stay in one piece. The dot joins
// a table and its column.
bool RepWordChar(char c) {
  const auto u = uint8_t(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '.' ||
         u >= 0x80;
}

// A literal piece of a text line: string literal code.
void RepAppendLiteral(std::string& line, std::string_view text) {
  // Each piece is the letter A, a count of two bytes and the UTF-16 units, low byte first
  // throughout. Hi takes 7 bytes: A, 2, 0, H, 0, i, 0.
  const std::u16string wide = platform::AnsiToWide(text);
  // The count has two bytes, so longer text is split into pieces of at most 65535 units. Empty
  // text adds nothing.
  for (size_t from = 0; from < wide.size(); from += 0xFFFF) {
    const size_t count = std::min<size_t>(wide.size() - from, 0xFFFF);
    line += 'A';
    line += char(count & 0xFF);
    line += char(count >> 8);
    for (size_t i = 0; i < count; ++i) {
      line += char(wide[from + i] & 0xFF);
      line += char(wide[from + i] >> 8);
    }
  }
}

bool RepFormatMarker(char c) { return c == ':' || c == 'X' || c == 'Y' || c == 'Z'; }

// A table column or a chain of links, alone or with an output format: an
// item of the line as it stands, which prints with the column's format.
bool RepColumnItem(std::string_view code) {
  // The length of a column's code follows from its first bytes: 4 bytes behind 185, or 5 plus 3
  // per link behind 254, so two links make 11. Code that goes on with something other than a
  // format marker is a larger expression and is refused here.
  size_t length = 0;
  if (!code.empty() && uint8_t(code[0]) == 185)
    length = 4;
  else if (code.size() >= 2 && uint8_t(code[0]) == 254 && uint8_t(code[1]) <= 15)
    length = 5 + 3 * size_t(uint8_t(code[1]));
  if (length == 0 || code.size() < length) return false;
  return code.size() == length || RepFormatMarker(code[length]);
}

// Offsets behind the matching ")" of the "(" at `open`, outside quotes;
// npos when it is not closed.
size_t RepMatchingClose(std::string_view s, size_t open) {
  // The caller passes the index of the opening parenthesis; the result is the index of the closing
  // one itself. For (a(b)c) from 0 the depth goes 1, 2, 1, 0 and the result is 6.
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The font table's entry from "name=face[,size[,style]]".
int16_t RepParseFont(std::string_view definition, TBmxFontEntry& entry) {
  // Returns 2 without an equals sign, otherwise 0. Name and face are cut to 40 characters before
  // they are copied.
  const size_t eq = definition.find('=');
  if (eq == std::string_view::npos) return 2;
  const std::string_view name = RepTrim(definition.substr(0, eq)).substr(0, 40);
  std::string_view rest = definition.substr(eq + 1);
  while (!rest.empty() && RepBlank(rest.front())) rest.remove_prefix(1);
  std::string_view face = rest, sizeText, style;
  int16_t size = 12;
  // With a single comma the part behind it is the style, and the size stays 12: x=Arial,b is bold
  // at 12. It takes two commas to give a size, as in x=Arial,16,b.
  if (const size_t comma = rest.find(','); comma != std::string_view::npos) {
    face = rest.substr(0, comma);
    const std::string_view after = rest.substr(comma + 1);
    if (const size_t second = after.find(','); second != std::string_view::npos) {
      sizeText = RepTrim(after.substr(0, second));
      style = after.substr(second + 1);
      int64_t n = 0;
      // Digits count up to the first other character, and the value is capped to fit 16 bits: 16pt
      // gives 16, an empty size gives 0.
      for (const char c : sizeText) {
        if (c < '0' || c > '9') break;
        n = std::min<int64_t>(n * 10 + (c - '0'), 32767);
      }
      size = int16_t(n);
    } else {
      style = after;
    }
  }
  face = RepTrim(face.substr(0, 40));
  // memcpy adds no terminator, so the copied names rely on the bytes of this fresh entry behind
  // them.
  entry = TBmxFontEntry();
  std::memcpy(entry.Key, name.data(), name.size());
  std::memcpy(entry.Face, face.data(), face.size());
  entry.Size = size;
  // The letters may come in any order, and unknown ones such as n change nothing.
  for (const char c : style) {
    switch (c) {
      case 'B': case 'b': case 'F': case 'f': entry.Bold = 1; break;
      case 'I': case 'i': case 'K': case 'k': entry.Italic = 1; break;
      case 'U': case 'u': entry.Underline = 1; break;
      default: break;
    }
  }
  return 0;
}

// The length of the instruction at p (1-based), or 0 when it does not lie
// in the code.
int32_t RepInstructionLength(std::string_view code, int32_t p) {
  // Steps by the same layouts as CheckCode, but returns the length and counts an unlisted opcode
  // as one byte. The opcode at p is read without a test, so p must lie between 1 and the code's
  // size. A Text with 3 bytes has length 1 + 2 + 3 = 6.
  const int64_t n = int64_t(code.size());
  const auto has = [&](int64_t q, int64_t count) { return q >= 1 && q + count - 1 <= n; };
  const auto stringEnd = [&](int64_t q) -> int64_t {
    if (!has(q, 2)) return 0;
    const int64_t length = int64_t(uint8_t(code[size_t(q - 1)])) | int64_t(uint8_t(code[size_t(q)])) << 8;
    return has(q + 2, length) || length == 0 ? q + 2 + length : 0;
  };
  switch (uint8_t(code[size_t(p - 1)])) {
    case plop::Jump: case plop::JumpFalse: case plop::Try: case plop::PrintSource: case plop::LineMarker:
      return has(p + 1, 4) ? 5 : 0;
    case plop::Assign: case plop::AssignDef: return has(p + 1, 2) ? 3 : 0;
    case plop::Primary: return has(p + 1, 1) ? 2 : 0;
    case plop::Condition: case plop::Expression: case plop::TextExpression: case plop::Text:
    case plop::StringValue: case plop::Font: case plop::SetFont: {
      const int64_t e = stringEnd(p + 1);
      return e ? int32_t(e - p) : 0;
    }
    case plop::Aggregates: {
      int64_t q = p + 1;
      while (true) {
        const int64_t e = stringEnd(q);
        if (!e) return 0;
        const bool last = e == q + 2;
        q = e;
        if (last) break;
      }
      return int32_t(q - p);
    }
    case plop::SubReport: {
      if (!has(p + 1, LoopRecordFixedSize + 1)) return 0;
      const int32_t selection = uint8_t(code[size_t(p + LoopRecordFixedSize)]);
      // Just the loop's head. A caller adding this length lands on the first instruction of the
      // body, so nested loops are met as well.
      const int32_t length = 1 + LoopRecordFixedSize + 1 + selection + 2;
      return has(p, length) ? length : 0;
    }
    default: return 1;
  }
}

}  // namespace

// --- Compiling ---------------------------------------------------------------------------------------------

std::string TBmxCompiler::ReplaceHTML(std::string_view line) const {
  // Turns short tags into the dollar pieces that CompileTextLine understands: <b>Sum</b> becomes
  // $(bold(1))Sum$(bold(0)). Other tags switch to the font of that name, and their closing tags to
  // the font current while compiling, or n1 when there is none.
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t close = line[i] == '<' ? line.find('>', i + 1) : std::string_view::npos;
    // A < without a > behind it, or with more than 20 characters between them, is ordinary text
    // and copied as it is.
    if (close == std::string_view::npos || close - i - 1 > 20) {
      out += line[i++];
      continue;
    }
    const std::string tag(line.substr(i + 1, close - i - 1));
    std::string lower = tag;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (lower == "b")
      out += "$(bold(1))";
    else if (lower == "/b")
      out += "$(bold(0))";
    else if (lower == "i")
      out += "$(italic(1))";
    else if (lower == "/i")
      out += "$(italic(0))";
    else if (!tag.empty() && tag[0] == '/')
      out += "$(@" + (Out->CurrentFontName().empty() ? std::string("n1") : Out->CurrentFontName()) + ")";
    else
      out += "$(@" + tag + ")";
    i = close + 1;
  }
  if (out.size() > 255) out.resize(255);
  return out;
}

// Runs the dot command once while compiling, because it can change settings the compiler itself
// uses, and also puts it into the code for the run.
int16_t TBmxCompiler::StatementDotLine(TCompileRun& run, const std::string& line, size_t start) {
  StatementColumn = int32_t(start + 1);
  const bool lineFeedBefore = Report.AutoLineFeed;
  size_t column = start;
  if (DoPunktBefehl(std::string_view(line).substr(start), column, true) != 0 || Error != 0)
    return int16_t(-(Error != 0 ? Error : err::IllegalCommand));
  // The column came back counted from the substring; adding start makes it count from the line,
  // which TrailingCheck needs.
  column += start;
  // The command may just have switched automatic line feeds on, in which case one is put before
  // it.
  if (!lineFeedBefore && Report.AutoLineFeed) PutByte(plop::LineFeed);
  // The command's text goes first: DotCommand itself has no operand.
  PutByte(plop::Text);
  PutString(std::string_view(line).substr(start));
  PutByte(plop::DotCommand);
  (void)run;
  return TrailingCheck(line, column);
}

// Without a dollar sign the line becomes one literal or an index into SourceLines. Otherwise it is
// split into literals and expressions, collected in pieces in the order of the line and printed by
// a single PrintText.
int16_t TBmxCompiler::CompileTextLine(TCompileRun& run, const std::string& line) {
  StatementColumn = 1;
  if (line.find('$') == std::string::npos) {
    // WriteProgram saves the code but not SourceLines, so text meant for disk has to stand in the
    // code itself. The same form serves procedures, units and lines without automatic line feed.
    if (ProcedureNumber != 0 || run.ModuleType == mtUnit || run.Target == ttDisk || !Report.AutoLineFeed) {
      std::string pieces;
      RepAppendLiteral(pieces, line);
      PutByte(plop::Text);
      PutString(pieces);
      PutByte(plop::PrintText);
    } else {
      // The line prints as it stands; the code names it by its index.
      PutByte(plop::PrintSource);
      // The index is taken before the line is added, so the first line is 0.
      PutInt32(int32_t(Prg->SourceLines.size()));
      Prg->SourceLines.push_back(line);
    }
  } else {
    bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
    const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
    std::string pieces, literal;
    size_t i = 0;
    while (i < line.size()) {
      if (line[i] != '$') {
        literal += line[i++];
        continue;
      }
      if (i + 1 >= line.size()) return Fail(err::IncompleteExpression, "", int32_t(i + 1));
      const char next = line[i + 1];
      std::string expression;
      size_t after = 0;
      int32_t column = 0;
      // A doubled dollar sign prints as one.
      if (next == '$') {
        literal += '$';
        i += 2;
        continue;
      } else if (next == '(') {
        const size_t close = RepMatchingClose(line, i + 1);
        if (close == std::string::npos) return Fail(err::ExpressionExpected, ")", int32_t(line.size()));
        expression = line.substr(i + 2, close - i - 2);
        // Columns are 1-based. In ab$(x) the dollar sign is at i = 2, and x stands in column 5.
        column = int32_t(i + 3);
        after = close + 1;
      } else if (RepWordChar(next) && next != '.') {
        // Trailing dots are given back to the text, so in Dear $Name. the expression is $Name and
        // the full stop is printed. Unlike the form with parentheses, the expression keeps its
        // dollar sign.
        size_t e = i + 1;
        while (e < line.size() && RepWordChar(line[e])) ++e;
        while (e > i + 1 && line[e - 1] == '.') --e;
        expression = line.substr(i, e - i);
        column = int32_t(i + 1);
        after = e;
      } else {
        // A dollar sign before a blank or other character, as in $ 5, is plain text.
        literal += line[i++];
        continue;
      }
      // The text before the expression must be stored first, or the pieces would print in the
      // wrong order.
      if (!literal.empty()) RepAppendLiteral(pieces, literal);
      literal.clear();
      std::string code;
      TBmxRltnIdxSet used;
      if (const int16_t r = coder.Transform(run.ClassId, primary, code, used, platform::AnsiToWide(expression)); r < 0)
        return Fail(int16_t(-r), platform::WideToAnsi(coder.ErrorText),
                    column + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
      NoteRelations(used);
      // A font name is the line's font switch; a column, a chain or a call
      // of a style switch stands as it is; anything else is one whole
      // expression (with its format).
      if (code.size() >= 2 && uint8_t(code[0]) == 72 && code.size() == size_t(2 + uint8_t(code[1]))) {
        // The font code is the letter H, a length byte and the name; inside a line a zero byte
        // goes between the letter and the length.
        pieces += 'H';
        pieces += '\0';
        pieces += code.substr(1);
      } else if (RepColumnItem(code) || (code.size() >= 2 && uint8_t(code[0]) == 209 &&
                                         (code[1] == 1 || code[1] == 2))) {
        pieces += code;
      } else {
        // The piece stores its length in two bytes, so longer code cannot be represented.
        if (code.size() > 0xFFFF) return Fail(err::LineTooLong, "", column);
        pieces += 'M';
        pieces += char(code.size() & 0xFF);
        pieces += char(code.size() >> 8);
        pieces += code;
      }
      i = after;
    }
    if (!literal.empty()) RepAppendLiteral(pieces, literal);
    PutByte(plop::Text);
    PutString(pieces);
    PutByte(plop::PrintText);
  }
  if (run.Eol == e_hard && Report.AutoLineFeed) {
    PutByte(plop::LineFeed);
  } else {
    // Lines without their own line feed join with a blank.
    std::string blank;
    RepAppendLiteral(blank, " ");
    PutByte(plop::Text);
    PutString(blank);
    PutByte(plop::PrintText);
  }
  // BeginPage multiplies this count by the character height to reserve the footer's space. Lines
  // inside loops are left out.
  if (Report.CurrentBand == plband::Footer && OpenLoops.empty()) ++Prg->FooterLines;
  return 0;
}

// Report, letter, font and aggregate statements finish inside the switch. Band statements merely
// pick their number there and share the code below it, which closes the previous band and opens
// the new one.
int16_t TBmxCompiler::StatementReport(TCompileRun& run, TCommandType kind, std::string_view arg) {
  const std::string_view text = RepArgument(arg);
  int32_t band = 0;
  switch (kind) {
    case _REPORT:
    case _LETTER:
      if (run.LineNo != 1 || run.ModuleType != mtProgram) return Fail(err::InvalidAreaSequence, "");
      ModuleMode = false;
      Prg->ReportFlag = kind == _REPORT;
      Report.ReportFlag = Prg->ReportFlag;
      Report.CurrentBand = plband::Start;
      return 0;
    case _FONT: {
      const int16_t r = InitFont(text);
      if (r == 1) return Fail(err::NotEnoughMemory, "");
      if (r == 2) return Fail(err::ExpressionExpected, "=");
      // InitFont has made the font known to the compiler. The run needs it again in the code,
      // because DruckeText resets the font table before it starts.
      PutByte(plop::Font);
      PutString(text);
      return 0;
    }
    case _SETFONT: {
      const std::string name(RepTrim(text));
      if (Out->FindFont(name) == 0) return Fail(err::UnknownIdentifier, name);
      // The font is also switched while compiling, since ReplaceHTML returns to the current one at
      // a closing tag.
      Out->SetFont(name, false);
      PutByte(plop::SetFont);
      PutString(name);
      return 0;
    }
    case _AGGREGATES: {
      bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
      const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
      std::vector<std::string> codes;
      size_t from = 0;
      int depth = 0;
      char quote = 0;
      // Runs one step past the end with an imagined comma, so the last item is finished by the
      // same code as the others.
      for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (quote && i < text.size()) {
          if (c == quote) quote = 0;
          continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        // A comma inside brackets separates arguments, not items: sum(a,b),count(c) has two. At
        // the imagined last comma the depth no longer matters, so an unclosed bracket still
        // reaches the coder.
        if (c != ',' || (depth > 0 && i < text.size())) continue;
        const std::string_view item = RepTrim(text.substr(from, i - from));
        const int32_t column = StatementColumn + int32_t(from);
        from = i + 1;
        if (item.empty()) return Fail(err::IncompleteExpression, "", column);
        std::string code;
        TBmxRltnIdxSet used;
        if (const int16_t r = coder.Transform(run.ClassId, primary, code, used, platform::AnsiToWide(item)); r < 0)
          return Fail(int16_t(-r), platform::WideToAnsi(coder.ErrorText),
                      column + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
        // One expression each: a second one behind it lacks its ",".
        TBmxVariant value;
        int32_t position = 1;
        uint16_t highest = 0;
        bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
        TBmxEvalContext* saved = Context ? solver.SetEvalContext(Context) : nullptr;
        // A trial calculation that moves position behind the expression it has solved. If position
        // still lies within the code afterwards, something follows that belongs to a second
        // expression.
        const int16_t error = solver.CalcExpression(run.ClassId, code, position, 0, value, highest);
        if (Context) solver.SetEvalContext(saved);
        if (error > 0) return Fail(error, platform::WideToAnsi(solver.ErrorText), column);
        if (position <= int32_t(code.size())) return Fail(err::ExpressionExpected, ",", column + int32_t(item.size()));
        codes.push_back(std::move(code));
      }
      PutByte(plop::Aggregates);
      for (const std::string& code : codes) PutString(code);
      // The empty string ends the list for CheckCode and RepInstructionLength.
      PutString("");
      return 0;
    }
    case _PROLOG: band = plband::Prolog; break;
    case _KOPF: band = plband::Header; break;
    case _FUSS: band = plband::Footer; break;
    case _GRUPPE:
    case _GROUPHEADER: band = plband::GroupHeader; break;
    case _GROUPFOOTER: band = plband::GroupFooter; break;
    case _DATA: band = plband::Data; break;
    case _EPILOG: band = plband::Epilog; break;
    default: return Fail(err::IllegalCommand, run.LineText);
  }
  // Bands follow each other in their order, in a report's own text, with
  // no block or loop open.
  if (ModuleMode || run.ModuleType != mtProgram || UsedDepth > 0 || !run.Blocks.empty() || !OpenLoops.empty() ||
      ProcedureNumber != 0 || band <= Report.CurrentBand)
    return Fail(err::InvalidAreaSequence, "");
  const int32_t previous = Report.CurrentBand;
  // Ends the code of the band before, so running that band stops here and does not run into the
  // next one.
  PutByte(plop::End);
  // The record of the data loop was left blank when the band began, as its end was not known then.
  if (previous == plband::Data && MainLoopRecord != 0) {
    // The data band's closing opcode ends the main loop's body too.
    WriteMainLoopRecord(MainLoopRecord, Prg->CodePos - 1);
    MainLoopRecord = 0;
  }
  Prg->Bands[size_t(band)] = Prg->CodePos;
  Report.CurrentBand = band;
  // The expression becomes the variable G_Neu, whose value CheckGruppe compares from record to
  // record. Without one no variable is set here.
  if (band == plband::GroupHeader && !text.empty()) {
    TBmxRltnIdxSet relations;
    int16_t error = 0;
    const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
    const std::string definition = "G_Neu=" + std::string(text);
    GetCoder().InitDef(primary, platform::AnsiToWide(definition), relations, error);
    if (error > 0) return Fail(error, platform::WideToAnsi(GetCoder().ErrorText));
    Prg->GroupVariable = GetVariables().FindVariable("G_Neu");
  }
  if (band == plband::Data) {
    // The report's data loop: a record over the primary relation taking
    // its selection from the report, completed when the band ends.
    PutByte(plop::SubReport);
    // CodePos already points behind the opcode, at the record's first byte.
    MainLoopRecord = Prg->CodePos;
    // Reserves the fixed record with zeros, followed by an empty selection and an empty last field
    // of two bytes. WriteMainLoopRecord later overwrites the record in place.
    for (int32_t i = 0; i < LoopRecordFixedSize; ++i) PutByte(0);
    PutByte(0);
    PutWord(0);
  }
  return 0;
}

// Fills a record whose space is already reserved in the code; recordPosition is the 1-based
// position of its first byte. The code does not grow, so other positions stay valid.
void TBmxCompiler::WriteMainLoopRecord(int32_t recordPosition, int32_t endPosition) {
  TBmxLoopRecord record{};
  // One bit per relation: relation 10 is bit 2 of byte 1.
  for (size_t i = 0; i < 256; ++i)
    if (MainSet.test(i)) record.Relations[i / 8] = uint8_t(record.Relations[i / 8] | (1u << (i % 8)));
  record.EndPosition = endPosition;
  TBmxEvalContext* context = Context ? Context : GetSolver().GetEvalContext();
  record.Relation = context ? context->GetPrimaryRltnIdx() : 0;
  record.Outermost = 1;
  record.DynamicSelection = 1;
  record.ReportSelection = 1;
  // A record that would not lie completely inside the code is not written.
  if (recordPosition >= 1 && recordPosition - 1 + int32_t(sizeof record) <= int32_t(Prg->Code.size()))
    std::memcpy(Prg->Code.data() + (recordPosition - 1), &record, sizeof record);
}

// Corrects stored positions for an insertion of by bytes at from. It must run before the bytes are
// inserted, because it walks the code as it still stands.
void TBmxCompiler::MoveCodePositions(int32_t from, int32_t by) {
  // Loop ends are absolute positions; jumps are relative and move along.
  const std::string_view code = Prg->Code;
  // Goes from instruction to instruction instead of searching for the opcode's value, which may
  // just as well occur inside a string or number.
  for (int32_t p = from; p <= int32_t(code.size());) {
    const int32_t length = RepInstructionLength(code, p);
    // A length of 0 would keep p in place forever.
    if (length == 0) break;
    if (uint8_t(code[size_t(p - 1)]) == plop::SubReport) {
      TBmxLoopRecord record;
      std::memcpy(&record, Prg->Code.data() + p, sizeof record);
      // An end before the insertion point does not move. With from = 1 an end at 50 becomes 50 +
      // by.
      if (record.EndPosition >= from) record.EndPosition += by;
      std::memcpy(Prg->Code.data() + p, &record, sizeof record);
    }
    p += length;
  }
  for (int32_t& band : Prg->Bands)
    if (band >= from) band += by;
  bmxvars::TBmxVariables& vars = GetVariables();
  for (uint16_t n = 1; n <= vars.GetProcedureCount(); ++n)
    if (bmxvars::TBmxEasyProc* proc = vars.GetProcedure(n); proc && proc->CodePosition >= from)
      proc->CodePosition += by;
  Prg->Conditions.clear();
}

// Completes the program's band table once the text is compiled. Text without bands gets one after
// the fact: the prolog if it uses no tables, otherwise a data band around the whole code.
int16_t TBmxCompiler::FinishReport(TCompileRun& run) {
  (void)run;
  const int32_t finalEnd = Prg->CodePos - 1;  // the closing opcode 2
  if (Report.CurrentBand == plband::Data && MainLoopRecord != 0) {
    WriteMainLoopRecord(MainLoopRecord, finalEnd);
    MainLoopRecord = 0;
  }
  // The start entry is not looked at here: it marks code before the first band and does not count
  // as one.
  bool bands = false;
  for (int32_t b = plband::Prolog; b <= plband::Epilog; ++b) bands = bands || Prg->Bands[size_t(b)] != 0;
  if (bands) return 0;
  const int32_t start = Prg->Bands[1] > 0 ? Prg->Bands[1] : 1;
  if (MainSet.none()) {
    // Without tables the whole text is the prolog.
    Prg->Bands[plband::Prolog] = start;
    Prg->Bands[plband::Start] = 0;
    return 0;
  }
  // A report of tables without bands is the body of a loop over the
  // primary relation: the loop's opcode and record go before the code, and
  // every position recorded so far moves with them.
  constexpr int32_t inserted = 1 + LoopRecordFixedSize + 1 + 2;
  // Space is checked before the first position is changed, so a refusal leaves code and positions
  // matching.
  if (!Room(inserted)) return int16_t(-Error);
  // The stored positions are moved first, then the bytes are inserted; the other order would walk
  // through the blank head.
  MoveCodePositions(start, inserted);
  std::string head(size_t(inserted), '\0');
  head[0] = char(plop::SubReport);
  Prg->Code.insert(size_t(start - 1), head);
  Prg->CodePos += inserted;
  // The record lies one behind the new opcode at start, and the closing opcode has moved along by
  // the inserted bytes.
  WriteMainLoopRecord(start + 1, finalEnd + inserted);
  Prg->Bands[plband::Data] = start;
  Prg->Bands[plband::Start] = 0;
  return 0;
}

// --- Fonts -----------------------------------------------------------------------------------------------------

int16_t TBmxCompiler::InitFont(std::string_view definition) {
  // Returns 2 without an equals sign and 1 when the table is full. A known key replaces its entry,
  // so redefining a font works even in a full table. Keys differ by case.
  TBmxFontEntry entry;
  if (RepParseFont(definition, entry) != 0) return 2;
  std::vector<TBmxFontEntry>& fonts = Out->Fonts();
  for (TBmxFontEntry& f : fonts)
    if (std::strncmp(f.Key, entry.Key, sizeof f.Key) == 0) {
      f = entry;
      return 0;
    }
  if (int32_t(fonts.size()) >= MaxReportFonts) return 1;
  fonts.push_back(entry);
  return 0;
}

// Brings back the standard fonts, so definitions from an earlier job do not last. The texts pass
// through InitFont: h1=Times New Roman,24,b becomes size 24 and bold.
void TBmxCompiler::ResetFonts() {
  Out->Fonts().clear();
  for (const char* f : {"h1=Times New Roman,24,b", "h2=Arial,16,b", "n1=Times New Roman,12,n", "n2=Arial,12,n",
                        "f1=Courier New,12,n", "f2=FixedSys,9,b"})
    InitFont(f);
}

void TBmxCompiler::ClearFonts() { Out->Fonts().clear(); }

// --- Running a job -------------------------------------------------------------------------------------------

bool TBmxCompiler::UserBroke() {
  // Three sources can end a job: a stop request, a halt, and the user break of the solver's
  // session, if it has one.
  if (Svc.StopRequest || Svc.Halted) return true;
  TBmxEvalSession* session = GetSolver().GetEvalSession();
  return session && session->GetUserBreak();
}

// Does nothing when there is no variable table or no such variable.
void TBmxCompiler::SetSystemNumber(int16_t index, int64_t value) {
  if (TBmxVariables* vars = Svc.GetVariables())
    if (TBmxSingleVariable* v = vars->GetSysVariable(index)) {
      TBmxVariant number;
      BmxVariantSetInt64Value(number, value);
      v->SetValue(number);
    }
}

// The output object takes a plain function with a pointer, not a method; DruckeText registers this
// one together with the compiler's address.
void TBmxCompiler::NewPageCallback(void* compiler) { static_cast<TBmxCompiler*>(compiler)->NewPage(); }

// Line feeds are owed first and rendered when something follows. The flag is cleared before
// rendering, so a page break during it would find nothing left to render.
void TBmxCompiler::RenderPendingLineFeed() {
  if (!Report.LineFeedPending) return;
  Report.LineFeedPending = false;
  if (Out->IsOnPage()) Out->RenderNewLine();
}

// Renders the line feed of the line before and owes the one for this line, so at most one is
// outstanding.
void TBmxCompiler::CheckNewLine() {
  RenderPendingLineFeed();
  Report.LineFeedPending = true;
}

// The part inside the first test runs once per document. A nested job takes DocumentStarted from
// the job around it and so does not initialise the document again.
void TBmxCompiler::BeginPage() {
  if (!Report.DocumentStarted) {
    TBmxReportParams& params = Out->Params();
    // A size not set beforehand comes from the print callbacks, clamped to the range of its 16-bit
    // fields.
    if (params.PageLength <= 0 || params.PageWidth <= 0) {
      int32_t width = 0, height = 0;
      GetPrintCallbacks().GetPageSizeFunc(&width, &height);
      params.PageWidth = int16_t(std::clamp<int32_t>(width, 0, 32767));
      params.PageLength = int16_t(std::clamp<int32_t>(height, 0, 32767));
    }
    Out->InitDocument(0);
    // Three footer lines at a character height of 40 reserve 120. The product is formed in 32 bits
    // and capped before it is narrowed.
    Out->SetFooterReserve(int16_t(std::min<int32_t>(int32_t(Job.FooterLines) * Out->CharHeight(), 32767)));
    // Sizes set by the report come after InitDocument and take the place of the general ones; 0
    // means not set.
    if (Report.PageLength > 0) Out->SetPageLength(Report.PageLength, false);
    if (Report.PageWidth > 0) Out->SetPageWidth(Report.PageWidth, false);
    Report.DocumentStarted = true;
  }
  GetPrintCallbacks().BeginPageFunc();
  Out->DoStartPage(0);
  Report.PageOpen = true;
}

void TBmxCompiler::CheckPage(int16_t lines) {
  // The line feed the current line owes comes first.
  const int16_t owed = Report.LineFeedPending ? int16_t(1) : int16_t(0);
  // With a line feed owed, a request for 3 lines asks about 4, since the owed one will use up
  // space before them.
  if (Report.PageOpen && Out->EndOfPage(int16_t(std::min<int32_t>(lines + owed, 32767)))) NewPage();
}

// Runs one band's code with the interpreter. Position 0 means that the job has no such band, which
// is not an error. Font, style and run state are the same afterwards as before, whatever the band
// switched.
void TBmxCompiler::BereichAusgabe(int32_t band) {
  if (UserBroke() || band < 0 || band > 8 || Job.Bands[size_t(band)] <= 0) return;
  bool italic = false, bold = false, underline = false;
  Out->GetPrintState(italic, bold, underline);
  const std::string font = Out->CurrentFontName();
  // A band may run in the middle of another run (a page break): that run
  // goes on afterwards.
  const bool exitFlag = ExitFlag;
  const int16_t error = Error;
  const std::string detail = ErrorDetail;
  TBmxVariant result;
  Interprete(0, Job.Bands[size_t(band)], result);
  // Leaving a band early ends that band alone, not the run it interrupted.
  ExitFlag = exitFlag;
  // An error that aborts the job has to reach the caller; otherwise the interrupted run gets its
  // own error back.
  if (!AbortFlag) {
    Error = error;
    ErrorDetail = detail;
  }
  if (!font.empty()) Out->SetFont(font, true);
  Out->SetPrintState(italic, bold, underline);
}

// Opens a page if none is open, moves to the column due and prints the header band. NewPage calls
// it for following pages and columns, DruckeText and BeforeLoopRecord for the first.
void TBmxCompiler::Kopfbereich() {
  if (UserBroke() || !Report.Grouping) return;
  if (!Report.PageOpen) BeginPage();
  if (Report.CurrentColumn != 0)
    Out->BeginNextColumn(Report.Columns);
  else
    Out->BeginFirstColumn();
  // With two columns the first call starts column 1 and the second goes on to column 2. NewPage
  // then sets the count back to 0 for the next page.
  if (Report.Columns > 0) ++Report.CurrentColumn;
  Out->DoStartPage(0);
  // If HeaderOnPage is off, this call prints no header and switches it on for the next one.
  if (Report.HeaderOnPage) {
    RenderPendingLineFeed();
    BereichAusgabe(plband::Header);
  }
  Report.DeferredHeader = false;
  Report.HeaderOnPage = true;
}

// Prints the footer band on request, then closes the page. With end false a page that still has
// columns free stays open.
void TBmxCompiler::FussBereich(bool end, bool footer) {
  if (footer && !UserBroke() && Report.PageOpen) {
    RenderPendingLineFeed();
    Out->StartFooter();
    BereichAusgabe(plband::Footer);
    RenderPendingLineFeed();
    Out->EndFooter();
  }
  // With two columns and CurrentColumn 1, just the column is full, and NewPage goes on in the
  // second.
  if (!end && Report.Columns > 0 && Report.CurrentColumn < Report.Columns) return;
  if (!Report.PageOpen) return;
  RenderPendingLineFeed();
  // The callback learns why the page ends: -1 after a user break, the negated error after an
  // abort, 1 at the end of the job and 0 at a page break.
  const int16_t code = UserBroke() ? int16_t(-1) : AbortFlag && AbortError > 0 ? int16_t(-AbortError) : int16_t(end ? 1 : 0);
  const int16_t answer = GetPrintCallbacks().EndPageFunc(code);
  Report.PageOpen = false;
  // A negative answer has its top bit set and aborts the job.
  if ((uint16_t(answer) & 0x8000) != 0) AbortFlag = true;
}

// Ends the current page or column with its footer and starts the next with its header. CheckPage
// calls it, and so does the output object through the callback.
void TBmxCompiler::NewPage() {
  if (Report.PageOpen) RenderPendingLineFeed();
  if (Report.FormFeed) Out->WriteFormFeed();
  if (UserBroke() || !Report.PageOpen) return;
  // The footer or header printed below may itself run over the page and arrive here again.
  // Starting another page then would recurse, so the line counter alone is reset.
  if (Report.MakingPage) {
    Out->ResetLineCounter();
    return;
  }
  Report.MakingPage = true;
  FussBereich(false, true);
  if (Report.Columns > 0 && Report.CurrentColumn >= Report.Columns) Report.CurrentColumn = 0;
  if (AbortFlag) {
    Out->ResetLineCounter();
  } else {
    ++Report.PageNumber;
    SetSystemNumber(5, Report.PageNumber);
    SetSystemNumber(4, 1);
    Kopfbereich();
    // Without groups the sums are cleared at each break; with groups just the page sums, where
    // they are in use.
    if (GroupVariable == 0 || Report.PageSums) GetSolver().ClearSummen(0, TBmxRltnIdxSet().set(), Report.PageSums);
  }
  Report.MakingPage = false;
}

// Compares the group value with that of the record before and prints the group bands on a change.
// For values A, A, B with FirstGroupSwitch on, the header prints at the first A and at B, the
// footer between them. With it off, the header prints at B and once more at the end.
void TBmxCompiler::CheckGruppe(bool last) {
  if (!Report.Grouping || GroupVariable == 0) return;
  bmxvars::TBmxVariables& vars = GetVariables();
  TBmxVariant value;
  int16_t side = 0;
  // A variable that cannot be read ends grouping for the rest of the job rather than failing at
  // every record.
  if (vars.GetVarAsVariant(GroupVariable, 3, value, side) != 0) {
    GroupVariable = 0;
    return;
  }
  // The result 2 stands for equal values. The first record has nothing to compare with, so the
  // switch decides.
  bool changed = Report.GroupStarted
                     ? GetSolver().CompareVariants(value, Report.PreviousGroup, TStrCmpOptions(0)) != 2
                     : Report.FirstGroupSwitch;
  Report.GroupStarted = true;
  changed = changed || last;
  // G_alt receives the old value before PreviousGroup is overwritten below, so the group bands can
  // still print the group that has just ended.
  if (const uint16_t old = vars.FindVariable("G_alt"); old != 0 && Report.HasPreviousGroup) {
    int16_t error = 0;
    GetSolver().SetVariableValue(old, Report.PreviousGroup, error);
  }
  BmxVariantCopy(Report.PreviousGroup, value);
  Report.HasPreviousGroup = true;
  if (!changed) return;
  // The first group has none before it to close, and at the end AfterLoopPass has already printed
  // the footer.
  if (!Report.FirstGroup && !last) BereichAusgabe(plband::GroupFooter);
  BereichAusgabe(plband::GroupHeader);
  // Cleared after the bands have run, so they can still print the sums of the finished group.
  GetSolver().ClearSummen(0, TBmxRltnIdxSet().set(), Report.PageSums);
  Report.FirstGroup = false;
}

// Prepares the page for a loop's next record; false tells the caller to stop. Outside a job and in
// module text there is nothing to prepare.
bool TBmxCompiler::BeforeLoopRecord(bool outermost, bool first) {
  if (Report.JobNesting == 0 || ModuleMode) return true;
  // A deferred header waits for the first record, even that of an inner loop. Kopfbereich clears
  // the flag, so this happens once.
  if (Report.DeferredHeader) {
    Kopfbereich();
    if (AbortFlag) return false;
  }
  if (!outermost) return true;
  // A letter puts each record of the outermost loop after the first on a new page.
  if (Report.Letter && !first && Report.PageOpen) NewPage();
  CheckGruppe(false);
  return !AbortFlag;
}

// Closes the last group when the outermost loop ends without error. The footer comes first; with
// FirstGroupSwitch off, CheckGruppe(true) then prints the header band a last time.
void TBmxCompiler::AfterLoopPass(bool outermost, int16_t error) {
  if (Report.JobNesting == 0 || ModuleMode || !outermost || error != 0 || AbortFlag) return;
  if (GroupVariable != 0 && Report.Grouping && Report.GroupStarted) BereichAusgabe(plband::GroupFooter);
  if (!Report.FirstGroupSwitch) CheckGruppe(true);
}

// --- What a unit's job prints ------------------------------------------------------------------------------

namespace {

// The report data a unit keeps in the first bytes of its report block:
//   0      1 when the rest holds report data (0: written before units
//          carried it)
//   1      bit 0 module text, bit 1 report (clear: letter), bit 2 form
//          feed, bit 3 first-group switch, bit 4 deferred header
//   2-3    group variable        4-5  footer text lines
//   6      columns per page      8-11 end of a module's own code
//   12-13  page length           14-15 page width
// Its band table is the unit's section entries (a module: entry 1 is
// where its code begins).
constexpr uint8_t RepUnitData = 1;
enum : uint8_t { RepModule = 1, RepReport = 2, RepFormFeed = 4, RepFirstGroup = 8, RepDeferredHeader = 16 };

// Stores the low byte first whatever the machine's byte order: 0x1234 at 2 puts 0x34 in byte 2 and
// 0x12 in byte 3.
void RepPut(std::array<uint8_t, 24>& head, size_t at, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) head[at + i] = uint8_t(value >> (8 * i));
}

// Values come back without a sign; ReadUnitJob casts the 16-bit ones to get it back.
uint32_t RepGet(const std::array<uint8_t, 24>& head, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint32_t(head[at + i]) << (8 * i);
  return value;
}

}  // namespace

// Packs the compiler's report settings into the unit's block, from which ReadUnitJob takes them.
// Both must agree on the layout described above. The start argument is used for module text alone;
// a report brings its own band table.
void TBmxCompiler::EndCompileUnit(int32_t start) {
  bmxvars::TBmxReportBlock block;
  bmxvars::TBmxSectionEntries sections{};
  std::array<uint8_t, 24>& head = block.Head;
  head[0] = RepUnitData;
  head[1] = uint8_t((ModuleMode ? RepModule : 0) | (Prg->ReportFlag ? RepReport : 0) |
                    (Report.FormFeed ? RepFormFeed : 0) | (Report.FirstGroupSwitch ? RepFirstGroup : 0) |
                    (Report.DeferredHeader ? RepDeferredHeader : 0));
  RepPut(head, 2, Prg->GroupVariable, 2);
  RepPut(head, 4, uint16_t(Prg->FooterLines), 2);
  head[6] = Report.Columns;
  RepPut(head, 12, uint16_t(Report.PageLength), 2);
  RepPut(head, 14, uint16_t(Report.PageWidth), 2);
  if (ModuleMode) {
    // The text's closing opcode 2 (a used module's goes again: the next
    // unit's code begins there).
    sections[plband::Start] = start;
    RepPut(head, 8, uint32_t(std::max<int32_t>(Prg->CodePos - 1, start)), 4);
  } else {
    sections = Prg->Bands;
  }
  GetVariables().EndCompileUnit(block, sections, bmxvars::TBmxReportParameters());
}

// A name without a dot is tried as it is and then with .mod: list finds list or list.mod. A name
// with a dot must match as given.
uint16_t TBmxCompiler::FindJobUnit(std::string_view name) {
  bmxvars::TBmxVariables& vars = GetVariables();
  if (name.empty()) return 0;
  if (const uint16_t unit = vars.FindUnit(name); unit != 0) return unit;
  if (std::string(name).find('.') != std::string::npos) return 0;
  return vars.FindUnit(std::string(name) + ".mod");
}

// Unpacks what EndCompileUnit stored. Returns false, with job unchanged, when the unit does not
// exist or carries no report data.
bool TBmxCompiler::ReadUnitJob(uint16_t unit, TUnitJob& job) {
  const bmxvars::TBmxEasyUnit* u = GetVariables().GetUnit(unit);
  if (!u || u->ReportBlock.Head[0] != RepUnitData) return false;
  const std::array<uint8_t, 24>& head = u->ReportBlock.Head;
  const int32_t codeEnd = int32_t(Prg->Code.size());
  // A position outside the present code becomes 0, which BereichAusgabe takes as a missing band.
  const auto inCode = [&](int32_t position) { return position >= 1 && position <= codeEnd ? position : 0; };
  for (size_t b = 0; b < job.Bands.size(); ++b) job.Bands[b] = inCode(u->Sections[b]);
  job.Module = (head[1] & RepModule) != 0;
  job.ReportFlag = (head[1] & RepReport) != 0;
  job.FormFeed = (head[1] & RepFormFeed) != 0;
  job.FirstGroupSwitch = (head[1] & RepFirstGroup) != 0;
  job.DeferredHeader = (head[1] & RepDeferredHeader) != 0;
  job.GroupVariable = uint16_t(RepGet(head, 2, 2));
  if (job.GroupVariable > GetVariables().GetMaxVarNo()) job.GroupVariable = 0;
  job.FooterLines = int16_t(RepGet(head, 4, 2));
  job.Columns = head[6];
  job.PageLength = int16_t(RepGet(head, 12, 2));
  job.PageWidth = int16_t(RepGet(head, 14, 2));
  job.StopAt = job.Module ? inCode(int32_t(RepGet(head, 8, 4))) : 0;
  return true;
}

// Makes the unit's settings those of the running job. The unit is read into a local first, so on
// failure the program's own settings stay in force.
bool TBmxCompiler::TakeUnitJob(uint16_t unit) {
  TUnitJob job;
  if (!ReadUnitJob(unit, job)) return false;
  Job.Bands = job.Bands;
  Job.FooterLines = job.FooterLines;
  Job.StopAt = job.StopAt;
  ModuleMode = job.Module;
  Report.ReportFlag = job.ReportFlag;
  Report.FormFeed = job.FormFeed;
  Report.FirstGroupSwitch = job.FirstGroupSwitch;
  Report.DeferredHeader = job.DeferredHeader;
  GroupVariable = job.GroupVariable;
  Report.Columns = job.Columns;
  Report.PageLength = job.PageLength;
  Report.PageWidth = job.PageWidth;
  return true;
}

// Puts the unit's data into the program itself, not into the running job; a later DruckeText
// starts from there.
void TBmxCompiler::TakeProgramReport(uint16_t unit) {
  TUnitJob job;
  if (!ReadUnitJob(unit, job)) return;
  ModuleMode = job.Module;
  // A module runs from its start to the end of the code.
  Prg->Bands = job.Bands;
  if (job.Module) Prg->Bands = {0, job.Bands[plband::Start]};
  Prg->GroupVariable = job.GroupVariable;
  Prg->FooterLines = job.FooterLines;
  Prg->ReportFlag = job.ReportFlag;
}

// Sets the report state for a fresh run and prints the bands in order, or runs a module's code
// between page start and page end. It returns no error: StartJob reads the outcome from AbortFlag
// and AbortError.
void TBmxCompiler::DruckeText(std::string_view unitName) {
  bmxvars::TBmxVariables& vars = GetVariables();
  uint16_t unit = 0;
  if (!unitName.empty()) {
    unit = FindJobUnit(unitName);
    // ExecuteJob has already reported an unknown name before it comes to this.
    if (unit == 0) return;
    if (!vars.IsUnitAccessible(unit)) vars.MakeUnitAccessible(unit);
  }
  BmxVariantClear(Report.PreviousGroup);
  Report.HasPreviousGroup = false;
  Report.GroupStarted = false;
  Report.FirstGroup = true;
  Report.CurrentColumn = 0;
  Out->SetNewPageCallback(&TBmxCompiler::NewPageCallback, this);
  GetSolver().SetExecuting(true);
  Report.Letter = false;
  Out->ResetLineCounter();
  ExitFlag = false;
  Out->SetMMValue(0);
  ResetFonts();
  Report.PageNumber = Report.StartPage > 0 && RunningLoops > 0 ? Report.StartPage : int16_t(1);
  SetSystemNumber(5, Report.PageNumber);
  SetSystemNumber(4, 1);
  // The program's values come first as the default; TakeUnitJob below replaces them when a named
  // unit has its own.
  GroupVariable = Prg->GroupVariable;
  Report.ReportFlag = Prg->ReportFlag;
  Job = TJobCode();
  Job.Bands = Prg->Bands;
  Job.FooterLines = Prg->FooterLines;
  // A named unit prints its own bands; a module unit runs its own code.
  const bool ownCode = unit != 0 && TakeUnitJob(unit);
  std::vector<uint16_t> accessible = vars.GetAccessibleUnits();
  if (ModuleMode) {
    Kopfbereich();
    TBmxVariant result;
    const int32_t start = ownCode && Job.Bands[plband::Start] > 0 ? Job.Bands[plband::Start] : 1;
    // The run at this level stops where the unit's code ends.
    Job.StopNesting = Nesting + 1;
    Interprete(0, start, result);
    Job.StopAt = 0;
    Job.StopNesting = -1;
    if (!Report.Nested) FussBereich(true, Report.FooterAtEnd);
    ClearFonts();
  } else {
    // Runs before the first page is opened, so page settings made there still take effect in
    // BeginPage.
    BereichAusgabe(plband::Start);
    if (!Report.DeferredHeader)
      Kopfbereich();
    else if (!Report.PageOpen)
      BeginPage();
    BereichAusgabe(plband::Prolog);
    // Limited to the data band: a loop in the prolog or epilog must not start a page per record.
    Report.Letter = !Report.ReportFlag;
    BereichAusgabe(plband::Data);
    // The data band may leave no page open, and the epilog needs one to print on.
    if (!UserBroke() && !Report.PageOpen) BeginPage();
    Report.Letter = false;
    BereichAusgabe(plband::Epilog);
    // A nested job's page goes on in the job around it.
    if (!Report.Nested) FussBereich(true, Report.FooterAtEnd);
    Out->ClrRestJobs();
    ClearFonts();
  }
  if (!Report.Nested) {
    Report.PageOpen = false;
    Out->SetNewPageCallback(nullptr, nullptr);
  }
  vars.RestoreAccessibleUnits(accessible);
}

// Wraps DruckeText in what a job needs: document, nesting count, relation and link marks, and
// debugger notices. Returns 0 or a negated error. It expects the report state that ExecuteJob has
// prepared, above all Report.Nested.
int16_t TBmxCompiler::StartJob(std::string_view unitName, std::string_view outputFile, TBmxOutputFormat format) {
  // A job inside another prints into the document that is open.
  const int16_t opened = Report.Nested ? int16_t(0) : Out->NewDocument(format, outputFile);
  if (opened > 0) {
    Svc.SetLastError(opened, "");
    return int16_t(-opened);
  }
  // A negative result is passed on as it is, without setting an error.
  if (opened < 0) return opened;
  ++Report.JobNesting;
  if (!Report.Nested) {
    // A stop or halt of an earlier job does not end this one.
    Svc.StopRequest = false;
    Svc.Halted = false;
    ModuleError = TModuleError();
    Steps = 0;
  }
  const uint16_t links = MarkLinks();
  // The job closes the virtual relations and temporary links it makes; one
  // inside another leaves the outer job's (the outermost one also closes
  // what compiling left open).
  const size_t savedVirtualMark = VirtualMark;
  const uint16_t savedLinkMark = LinkMark;
  // What lies below the mark belongs to the outer job. With 0 the outermost job claims all the
  // slots.
  VirtualMark = Report.Nested ? VirtualSlots.size() : 0;
  LinkMark = links;
  if (!Report.Nested) DebugHook->JobStarts(PauseNextJob);
  AbortFlag = false;
  AbortError = 0;
  const std::string selection = SelectionText;
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  const bool varCheck = solver.GetVarCheck();
  DruckeText(unitName);
  solver.SetVarCheck(varCheck);
  SelectionText = selection;
  // Read before the flags are cleared below. A requested stop ends the job without counting as an
  // error.
  const int16_t error = AbortFlag && AbortError > 0 && !Svc.StopRequest ? AbortError : int16_t(0);
  // Virtual relations and temporary links of the job's relation statements.
  DoneRelation();
  ReleaseLinks(links);
  VirtualMark = savedVirtualMark;
  LinkMark = savedLinkMark;
  if (!Report.Nested) DebugHook->JobEnds();
  AbortFlag = false;
  // A stop ends this job, not the next one.
  Svc.StopRequest = false;
  --Report.JobNesting;
  // The document is closed by the outermost job alone. A failure here is returned in place of an
  // error from the run, as the output is incomplete.
  const int16_t written = Report.Nested ? int16_t(0) : Out->EndDocument();
  if (written != 0) {
    Svc.SetLastError(err::WriteError, std::string(outputFile));
    return -err::WriteError;
  }
  return int16_t(-error);
}

// Sets the compiler's report and run state aside, gives the job a fresh one, runs StartJob and
// puts the old state back, after an exception too. This is what allows a running job to start
// another one.
int16_t TBmxCompiler::ExecuteJob(std::string_view unitName, std::string_view outputFile, TBmxOutputFormat format,
                                 TBmxEvalContext* context, bool pause) {
  // A job started from inside another leaves the outer one's report state
  // as it was, and prints into its document: it cannot have one of its own.
  const bool nested = Report.JobNesting > 0;
  if (nested && !outputFile.empty()) {
    Svc.SetLastError(err::IllegalCommand, std::string(outputFile));
    return -err::IllegalCommand;
  }
  // Checked before the state is touched, because DruckeText would return silently for an unknown
  // name.
  if (!unitName.empty() && FindJobUnit(unitName) == 0) {
    Svc.SetLastError(err::ModuleNotFound, std::string(unitName));
    return -err::ModuleNotFound;
  }
  PauseNextJob = pause;
  const TJobCode savedJob = Job;
  const size_t savedVirtualMark = VirtualMark;
  const uint16_t savedLinkMark = LinkMark;
  TBmxReportState saved = std::move(Report);
  Report = TBmxReportState();
  Report.Nested = nested;
  // A nested job prints on the page already open, so it takes over whether there is one and
  // whether a line feed is owed.
  if (nested) {
    Report.DocumentStarted = saved.DocumentStarted;
    Report.PageOpen = saved.PageOpen;
    Report.LineFeedPending = saved.LineFeedPending;
  }
  const bool savedAbort = AbortFlag, savedExit = ExitFlag;
  const int16_t savedAbortError = AbortError, savedError = Error;
  const std::string savedDetail = ErrorDetail;
  // Settings made before the job started carry over into its fresh state; DruckeText may still
  // replace them with those of a unit.
  Report.FormFeed = saved.FormFeed;
  Report.FirstGroupSwitch = saved.FirstGroupSwitch;
  Report.DeferredHeader = saved.DeferredHeader;
  Report.Columns = saved.Columns;
  Report.PageLength = saved.PageLength;
  Report.PageWidth = saved.PageWidth;
  // Carried over so that StartJob counts on from the outer job. After an exception the old count
  // returns together with the saved state.
  Report.JobNesting = saved.JobNesting;
  Out->SaveState();
  TBmxEvalContext* const savedContext = Context;
  if (context) Context = context;
  const bool savedModule = ModuleMode;
  const uint16_t savedGroup = GroupVariable;
  // The depth to which the stack is unwound if an exception leaves values of the job on it.
  const TBmxStack::TStackPosition stackDepth = Svc.GetStack().GetStackPosition();
  int16_t r = 0;
  try {
    r = StartJob(unitName, outputFile, format);
  } catch (const std::exception& e) {
    Svc.GetStack().UnwindStack(stackDepth);
    Svc.SetLastError(err::Exception, e.what());
    r = -err::Exception;
    // The exception skipped the end of StartJob, so the debugger's notice and the document are
    // dealt with here. A nested job leaves both to the outer one.
    if (!nested) {
      DebugHook->JobEnds();
      Out->AbandonDocument();
    }
  }
  // StartJob puts these back itself on its normal way out; after an exception this is what does
  // it.
  VirtualMark = savedVirtualMark;
  LinkMark = savedLinkMark;
  Context = savedContext;
  ModuleMode = savedModule;
  GroupVariable = savedGroup;
  Job = savedJob;
  PauseNextJob = false;
  // The position must be read before RestoreState brings back the output's earlier values, or the
  // outer job would print over the nested job's lines.
  const TBmxPageValues position = Out->PageValues();
  Out->RestoreState();
  // The page goes on where the nested job left it.
  if (nested) Out->GotoNormXY(position.X, position.Y);
  // Taken before Report is replaced, since the nested job may have left a line feed that the outer
  // one now owes.
  const bool pending = Report.LineFeedPending;
  Report = std::move(saved);
  // The interrupted run gets its own flags and error back. After an outermost job they stay as the
  // job left them.
  if (nested) {
    Report.LineFeedPending = pending;
    AbortFlag = savedAbort;
    AbortError = savedAbortError;
    ExitFlag = savedExit;
    Error = savedError;
    ErrorDetail = savedDetail;
  }
  return r;
}

}  // namespace brenmox
