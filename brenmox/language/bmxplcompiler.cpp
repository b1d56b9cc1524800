// The compiler of the procedural language: statement words, the one-pass
// compile loop, control statements and declarations.

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/language/bmxplclasses.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxextcalls.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "platform/text.h"

namespace brenmox {

namespace {


// Translates program and report text into byte code in a single pass. Compile runs the lines
// through CompileLine and CompileStatement, which finds the statement word and hands over to one
// Statement method; these check their expressions with the session's coder and solver and append
// opcodes to Prg. Control statements keep open blocks on a stack and fill in forward jumps once
// the target is known. Included texts and used units compile recursively into the same code, so
// each nested run saves and restores the state it shares with the outer one. The first error ends
// the run and is kept with its position.
struct TPlWord {
  const char* Name;
  TCommandType Kind;
};

// Windows-1252: ä 0xE4, ß 0xDF.
const TPlWord PlWords[] = {
    {"aggregates", _AGGREGATES}, {"andernfalls", _ELSIF}, {"append", _APPEND}, {"bis", _BIS},
    {"class", _CLASS}, {"const", _CONST}, {"data", _DATA}, {"daten", _DATA}, {"def", _DEF},
    {"dim", _VARDEF}, {"dllproc", _DLLPROC}, {"do", _STARTE}, {"else", _SONST}, {"elsif", _ELSIF},
    {"end", _ENDE}, {"ende", _ENDE}, {"endproc", _ENDPROC}, {"endproz", _ENDPROC}, {"endsub", _ENDSUB},
    {"epilog", _EPILOG}, {"epilogue", _EPILOG}, {"except", _EXCEPT}, {"exit", _EXIT}, {"falls", _FALLS},
    {"filter", _FILTER}, {"finally", _FINALLY}, {"font", _FONT}, {"footer", _FUSS}, {"for", _FOR},
    {"fuss", _FUSS}, {"fu\xDF", _FUSS}, {"group", _GRUPPE}, {"groupfooter", _GROUPFOOTER},
    {"groupheader", _GROUPHEADER}, {"gruppe", _GRUPPE}, {"gruppenfuss", _GROUPFOOTER},
    {"gruppenfu\xDF", _GROUPFOOTER}, {"gruppenkopf", _GROUPHEADER}, {"header", _KOPF}, {"if", _FALLS},
    {"include", _EINFUEGEN}, {"kopf", _KOPF}, {"let", _VAR}, {"letter", _LETTER}, {"module", _PROGRAMM},
    {"next", _NEXT}, {"prim\xE4rdatei", _PRIMAERDATEI}, {"prim\xE4rtabelle", _PRIMAERDATEI},
    {"primtableis", _PRIMAERDATEI}, {"procedure", _PROZEDUR}, {"prolog", _PROLOG}, {"prologue", _PROLOG},
    {"prozedur", _PROZEDUR}, {"relation", _RELATION}, {"repeat", _WIEDERHOLE}, {"replace", _ERSETZE},
    {"report", _REPORT}, {"return", _RET}, {"selection", _SELEKTION}, {"selektion", _SELEKTION},
    {"serienbrief", _LETTER}, {"setaccess", _ZUGRIFF}, {"setfont", _SETFONT}, {"solange", _SOLANGE},
    {"solve", _STARTE}, {"sonst", _SONST}, {"sortby", _SORTIERUNG}, {"sub", _SUBREPORT},
    {"subreport", _SUBREPORT}, {"try", _TRY}, {"until", _BIS}, {"uses", _USES}, {"var", _VAR},
    {"vardef", _VARDEF}, {"while", _SOLANGE}, {"wiederhole", _WIEDERHOLE}, {"zugriff", _ZUGRIFF},
};
// GetCountCommands returns the same 77 as a literal, so adding or removing a word means changing
// both numbers; this check catches a table that changed alone.
static_assert(sizeof(PlWords) / sizeof(PlWords[0]) == 77);

// Lower case of a Windows-1252 byte.
unsigned char PlLower(unsigned char c) {
  // Upper case lies 32 below lower case both in ASCII and in the range 0xC0 to 0xDE: 0xC4 (Ä)
  // becomes 0xE4 (ä). 0xD7 is the multiplication sign and has no other case.
  if (c >= 'A' && c <= 'Z') return char(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char(c + 32);
  return c;
}

// Compares without regard to case, as unsigned bytes, and puts a word before its own extensions
// ("end" before "endproc"). The sorting of the word table and the binary search in FindCommand
// both depend on this one order.
int PlCompareWords(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = PlLower(uint8_t(a[i])), y = PlLower(uint8_t(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const std::vector<TPlWord>& PlSortedWords() {
  // The table is sorted once, on first use, because its written order is not the order of
  // PlCompareWords: "primärdatei" stands before "primtableis" there, but 0xE4 is greater than "t".
  static const std::vector<TPlWord> words = [] {
    std::vector<TPlWord> w(std::begin(PlWords), std::end(PlWords));
    std::sort(w.begin(), w.end(),
              [](const TPlWord& a, const TPlWord& b) { return PlCompareWords(a.Name, b.Name) < 0; });
    return w;
  }();
  return words;
}

// Bytes from 0x80 up all count as letters, so that words with umlauts or ß are read whole.
bool PlWordChar(char c) {
  const auto u = uint8_t(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}
bool PlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view PlTrim(std::string_view s) {
  while (!s.empty() && PlBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && PlBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text without a trailing ".." comment (outside quotes) and without
// trailing blanks and ";".
std::string_view PlStripTail(std::string_view s) {
  // A ".." starts a comment only at the beginning, after a blank or after ";", so "a..b" is left
  // alone. "x := 1; .. note" is cut to "x := 1; " and then loses its blanks and semicolon, leaving
  // "x := 1".
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '.' && (i == 0 || PlBlank(s[i - 1]) || s[i - 1] == ';')) {
      s = s.substr(0, i);
      break;
    }
  }
  s = PlTrim(s);
  while (!s.empty() && (s.back() == ';' || PlBlank(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at ";" outside quotes and brackets: the pieces with their offsets.
std::vector<std::pair<size_t, std::string_view>> PlSplitStatements(std::string_view s) {
  // "f(a;b); c" gives "f(a;b)" at offset 0 and " c" at offset 7, because the first semicolon is
  // inside brackets. Offsets count from the start of s and the pieces keep their blanks, so
  // callers can work out columns. Empty pieces are returned too.
  std::vector<std::pair<size_t, std::string_view>> parts;
  char quote = 0;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // A semicolon is imagined after the last character, so the final piece is closed by the same
    // branch as the others, even inside an open quote or bracket.
    const char c = i < s.size() ? s[i] : ';';
    if (quote) {
      if (c == quote) quote = 0;
      if (i < s.size()) continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ';' && (depth <= 0 || i == s.size())) {
      parts.emplace_back(from, s.substr(from, i - from));
      from = i + 1;
    }
  }
  return parts;
}

// The first ")" or "]" that closes nothing, outside quotes: its offset.
size_t PlUnmatchedClose(std::string_view s) {
  // Round and square brackets share one depth counter, so the kind of bracket is not compared.
  // "f(a))" gives 4, the second closing bracket; npos means that nothing is left over.
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && --depth < 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::u16string PlWide(std::string_view s) { return platform::AnsiToWide(s); }

// The text goes into EndExpected errors, to tell the user which kind of block is still open. It
// follows the block's current kind, so an "if" that has reached its "else" is reported as
// "..else..end".
const char* PlBlockName(TCommandType kind) {
  switch (kind) {
    case _EXCEPT: return "..except..end";
    case _FALLS: return "if..end";
    case _FINALLY: return "..finally..end";
    case _FOR: return "for..next";
    case _SOLANGE: return "while..end";
    case _SONST: return "..else..end";
    case _TRY: return "try..except";
    case _WIEDERHOLE: return "repeat..until";
    default: return "<unknown block>";
  }
}

// The external value types of dllproc, 1 to 12.
const char* const PlNativeNames[] = {"",   "I1", "I2", "I4", "I8", "R4",   "R8",
                                     "U1", "U2", "U4", "U8", "LPStr", "LPWStr"};

// The result is the index into PlNativeNames, which PlNativeFits and PlDefaultNative use as well;
// the order of the names must therefore stay as it is. 0 means unknown.
uint8_t PlFindNative(std::string_view name) {
  for (uint8_t i = 1; i <= 12; ++i)
    if (PlCompareWords(name, PlNativeNames[i]) == 0) return i;
  return 0;
}

// Integers go with I1, I2, I4, U1, U2 and U4 but not with the 8-byte forms 4 and 10; reals go with
// R4 and R8, texts with LPStr and LPWStr. Other script types have no external form.
bool PlNativeFits(int16_t type, uint8_t native) {
  switch (type) {
    case bvkInteger: return native == 1 || native == 2 || native == 3 || native == 7 || native == 8 || native == 9;
    case bvkReal: return native == 5 || native == 6;
    case bvkString: return native == 11 || native == 12;
    default: return false;
  }
}

// Used when a declaration has no "as" part: I4 for an integer, R8 for a real, LPWStr for a text.
// Other types get 0.
uint8_t PlDefaultNative(int16_t type) {
  switch (type) {
    case bvkInteger: return 3;
    case bvkReal: return 6;
    case bvkString: return 12;
    default: return 0;
  }
}

// A small scanner over an 8-bit argument text: words, numbers, quoted
// strings and single characters, with 1-based offsets.
struct TPlScan {
  // A view only: the scanned text must outlive the scanner.
  std::string_view Text;
  // Counts from 0. Callers add the column at which the text begins, so Pos 3 in an argument
  // starting at column 10 is reported as column 13.
  size_t Pos = 0;
  void Skip() {
    while (Pos < Text.size() && PlBlank(Text[Pos])) ++Pos;
  }
  bool AtEnd() {
    Skip();
    return Pos >= Text.size();
  }
  // Gives '\0' at the end, which lets callers compare characters without testing for the end
  // first. Like the other methods it moves past blanks, so Pos stands on the returned character
  // afterwards.
  char Peek() {
    Skip();
    return Pos < Text.size() ? Text[Pos] : '\0';
  }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++Pos;
    return true;
  }
  // Returns an empty text, with only blanks skipped, when the next character cannot belong to a
  // word. Callers use that to detect a missing name. A word may begin with a digit, so array
  // bounds are read with it too.
  std::string Word() {
    Skip();
    const size_t from = Pos;
    while (Pos < Text.size() && PlWordChar(Text[Pos])) ++Pos;
    return std::string(Text.substr(from, Pos - from));
  }
  // Puts the position back when the word differs, so an optional word such as "as" can be tried
  // without losing what stands there instead.
  bool TakeWord(std::string_view word) {
    const size_t saved = Pos;
    if (PlCompareWords(Word(), word) == 0) return true;
    Pos = saved;
    return false;
  }
};

}  // namespace

int32_t GetCountCommands() { return 77; }

// Numbers run from 1 in sorted order, not in the order of the table above. A number outside gives
// an empty text.
std::string GetCommandName(int32_t i) {
  const auto& words = PlSortedWords();
  if (i < 1 || i > int32_t(words.size())) return {};
  return words[size_t(i - 1)].Name;
}

// Binary search with positions counted from 1. A word that is not found, including an empty one,
// gives _Error, which CompileStatement takes as the beginning of an expression rather than as a
// mistake.
TCommandType FindCommand(std::string_view word) {
  const auto& words = PlSortedWords();
  int32_t low = 1, high = int32_t(words.size());
  while (low <= high) {
    const int32_t middle = (low + high) / 2;
    const int c = PlCompareWords(word, words[size_t(middle - 1)].Name);
    if (c == 0) return words[size_t(middle - 1)].Kind;
    if (c < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return _Error;
}

// --- Construction ----------------------------------------------------------------------------------------

bool TBmxCompilerEvents::LoadModule(std::string_view moduleName) {
  // SavedUnits is a stack, since a module may load another. The entry is made first so that
  // DoLoadMakro can fill it in place, and is taken off again when loading fails; UnloadModule then
  // always meets the entry of the module loaded last.
  SavedUnits.emplace_back();
  if (Owner.DoLoadMakro(moduleName, SavedUnits.back())) return true;
  SavedUnits.pop_back();
  return false;
}

void TBmxCompilerEvents::UnloadModule() {
  // An unload without a matching load does nothing.
  if (SavedUnits.empty()) return;
  Owner.DoUnloadMakro(SavedUnits.back());
  SavedUnits.pop_back();
}

int16_t TBmxCompilerEvents::InitFont(std::string_view definition) { return Owner.InitFont(definition); }

int16_t TBmxCompilerEvents::DotCommand(std::string_view command) {
  // The command is run on its own, outside a source line, so the column DoPunktBefehl hands back
  // is not used.
  size_t column = 0;
  return Owner.DoPunktBefehl(command, column, false);
}

int16_t TBmxCompilerEvents::GetDotParameter(std::string_view name) { return Owner.GetDotParameter(name); }

int16_t TBmxCompilerEvents::ExecText(const TTextList& lines) { return Owner.DoExecText(lines); }

int16_t TBmxCompilerEvents::CompileModule(std::string_view fileName) { return Owner.CompileProgram(fileName); }

int16_t TBmxCompilerEvents::ExecuteProcedure(int16_t objectId, TBmxEvalContext* context, uint16_t procedure,
                                             TBmxVariant& value) {
  return Owner.ExecuteProcedure(objectId, context, value, procedure);
}

// Coder and solver belong to the session's services and outlive the compiler; only their event
// sink is switched to this one. The sinks found here are kept for the destructor.
TBmxCompiler::TBmxCompiler(int16_t session, TBmxServices& services)
    : Session(session), Svc(services), Out(std::make_unique<TBmxPrintOut>(session, services)),
      Prg(std::make_shared<TProgram>()) {
  // Data loops walk linked tables through the SQL layer's query plan.
  bmxsql::RegisterBmxSql();
  Events = std::make_unique<TBmxCompilerEvents>(*this, *Out);
  // A compiler made while another runs (a program compiled from a running
  // one) gives the session back to that one when it goes.
  const auto previous = [](TBmxLanguageEvents& e) { return &e == &NoLanguageEvents() ? nullptr : &e; };
  // The shared "no events" object is stored as nullptr, so that the destructor passes nullptr on
  // instead of its address.
  PreviousCoderEvents = previous(GetCoder().GetEvents());
  PreviousSolverEvents = previous(GetSolver().GetEvents());
  GetCoder().SetEvents(Events.get());
  GetSolver().SetEvents(Events.get());
}

// Compilers of one session must go in the reverse order of their making, as each puts back the
// sink it found. Coder and solver are looked up again and tested, because the services may no
// longer hold them.
TBmxCompiler::~TBmxCompiler() {
  if (auto* coder = static_cast<bmxcoresolver::TBmxCoreCoder*>(Svc.GetCoder()); coder)
    coder->SetEvents(PreviousCoderEvents);
  if (auto* solver = static_cast<bmxcoresolver::TBmxCoreSolver*>(Svc.GetSolver()); solver)
    solver->SetEvents(PreviousSolverEvents);
}

// These accessors cast and dereference without a test, so the services must have their coder,
// solver and variables before a compiler is made.
bmxcoresolver::TBmxCoreCoder& TBmxCompiler::GetCoder() { return *static_cast<bmxcoresolver::TBmxCoreCoder*>(Svc.GetCoder()); }
bmxcoresolver::TBmxCoreSolver& TBmxCompiler::GetSolver() { return *static_cast<bmxcoresolver::TBmxCoreSolver*>(Svc.GetSolver()); }
bmxvars::TBmxVariables& TBmxCompiler::GetVariables() {
  return *static_cast<bmxvars::TBmxVariables*>(Svc.GetVariables());
}

bool PlIsJobText(std::string_view fileName) {
  // The search includes path separators, so a dot in a directory name does not count:
  // "jobs.txt/main" finds the slash last and is no job text, while "Jobs/Run.JOB" is one.
  // IncludeUnit uses this to tell a report from a module.
  const size_t dot = fileName.find_last_of("./\\");
  if (dot == std::string_view::npos || fileName[dot] != '.') return false;
  std::string extension(fileName.substr(dot));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return extension == ".job" || extension == ".txt";
}

// A new program object replaces the old one instead of being emptied, so whoever still shares the
// old pointer keeps its code unchanged.
void TBmxCompiler::ClearCode() { Prg = std::make_shared<TProgram>(); }

// --- Emission -------------------------------------------------------------------------------------------

bool TBmxCompiler::Room(int32_t need) {
  // CodePos is the position of the next byte counted from 1, that is, the code's length plus one.
  TProgram& p = *Prg;
  if (int64_t(p.Capacity) >= int64_t(p.CodePos) + need) return true;
  // The code grows until the operand fits, never beyond the largest buffer.
  int64_t capacity = p.Capacity;
  while (capacity < int64_t(p.CodePos) + need) capacity += 32768;
  // The buffer grows in steps of 32768: with Capacity 32768, CodePos 32600 and a need of 256,
  // 32856 bytes are required and the capacity becomes 65536. Beyond MaxCodeSize nothing is
  // written, and an error already set is not replaced.
  if (capacity > MaxCodeSize) {
    if (Error == 0) Fail(err::NotEnoughMemory, "");
    return false;
  }
  p.Capacity = int32_t(capacity);
  p.Code.reserve(size_t(capacity));
  return true;
}

// Cutting the code to CodePos - 1 first drops whatever lies behind the write position, so moving
// CodePos back is enough to overwrite an opcode. Without room the byte is silently left out; the
// callers notice through Error at the end of the line.
void TBmxCompiler::PutByte(uint8_t b) {
  if (!Room(256)) return;
  Prg->Code.resize(size_t(Prg->CodePos - 1));
  Prg->Code.push_back(char(b));
  ++Prg->CodePos;
}

// Operands are stored low byte first, whatever the machine: 0x0102 becomes 02 01. ReadInt32At and
// Dump read them in the same way.
void TBmxCompiler::PutWord(uint16_t w) {
  PutByte(uint8_t(w & 0xFF));
  PutByte(uint8_t(w >> 8));
}

void TBmxCompiler::PutInt32(int32_t v) {
  for (int i = 0; i < 4; ++i) PutByte(uint8_t(uint32_t(v) >> (8 * i)));
}

// Writes a 16-bit length and then the bytes, so one operand holds at most 65535 bytes. The room
// for the whole operand is requested before the length goes out, so that a refused text does not
// leave a length without its bytes.
void TBmxCompiler::PutString(std::string_view s) {
  if (s.size() > 0xFFFF) {
    if (Error == 0) Fail(err::NotEnoughMemory, "");
    return;
  }
  if (!Room(int32_t(s.size()) + 2 + 256)) return;
  PutWord(uint16_t(s.size()));
  Prg->Code.append(s);
  Prg->CodePos += int32_t(s.size());
}

// Emits a jump whose target is still unknown and returns the position of its offset field. The
// caller has to keep that position and pass it to PatchHere, or link it into a block's chain.
int32_t TBmxCompiler::PutJump(uint8_t op) {
  PutByte(op);
  const int32_t field = Prg->CodePos;
  PutInt32(0);
  return field;
}

// Offsets count from the field itself, not from the end of the instruction. For a target at 10 and
// a field at 41, the stored value is -31.
void TBmxCompiler::PutJumpTo(uint8_t op, int32_t target) {
  PutByte(op);
  const int32_t field = Prg->CodePos;
  PutInt32(target - field);
}

// Positions count from 1, and a field that does not lie wholly inside the code is ignored. Field
// 0, which blocks use for "no jump pending", therefore does no harm.
void TBmxCompiler::WriteInt32At(int32_t position, int32_t value) {
  if (position < 1 || position + 3 > int32_t(Prg->Code.size())) return;
  for (int i = 0; i < 4; ++i) Prg->Code[size_t(position - 1 + i)] = char(uint32_t(value) >> (8 * i));
}

// Returns 0 for a position outside the code; 0 also marks the end of a block's jump chain.
int32_t TBmxCompiler::ReadInt32At(int32_t position) const {
  if (position < 1 || position + 3 > int32_t(Prg->Code.size())) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(Prg->Code[size_t(position - 1 + i)])) << (8 * i);
  return int32_t(v);
}

// Makes the jump land on the next byte to be emitted, so it must be called before the target's
// first opcode is written. A field at 40 patched while CodePos is 120 gets 80.
void TBmxCompiler::PatchHere(int32_t field) { WriteInt32At(field, Prg->CodePos - field); }

// --- Errors -----------------------------------------------------------------------------------------------


int16_t TBmxCompiler::Fail(int16_t error, std::string_view detail, int32_t column) {
  // Error always takes the latest failure, while First keeps the earliest one since the last
  // program compile began. Errors raised again on the way out through includes and units thus do
  // not cover the original position.
  Error = error;
  ErrorDetail.assign(detail);
  if (column <= 0) column = StatementColumn;
  if (First.Number == 0 && Run_ != nullptr) {
    First.Number = error;
    First.FileName = FileName;
    First.Line = Run_->LineNo;
    First.Column = column + ColumnOffset;
    // Column counts from 1 within the statement text; ColumnOffset adds what an inline condition
    // has cut off in front. Offset is the same place counted from the start of the file.
    First.Offset = Run_->LineOffset + column + ColumnOffset;
    Svc.SetLastErrorPos(error, detail, uint16_t(std::clamp(column + ColumnOffset, 0, 65535)), Run_->LineText, true);
  } else if (First.Number == 0) {
    First.Number = error;
    First.FileName = FileName;
    Svc.SetLastError(error, detail);
  }
  // The negative number lets a caller write "return Fail(...)": 0 means success throughout the
  // compiler, and Compile hands the negative value to its own caller.
  return int16_t(-error);
}

int16_t TBmxCompiler::GetCompilerError(std::string& fileName, int32_t& line, int32_t& column) const {
  fileName = First.FileName;
  line = First.Line;
  column = First.Column;
  return First.Number;
}

// Unlike PlStripTail, this needs no blank in front of the two dots.
bool TBmxCompiler::Kommentar(std::string_view text, size_t column) {
  return column + 1 < text.size() && text[column] == '.' && text[column + 1] == '.';
}

// For statements that take no argument: only blanks, semicolons and a comment may follow. The
// first other character is reported with its own column.
int16_t TBmxCompiler::TrailingCheck(const std::string& line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') continue;
    if (Kommentar(line, i)) return 0;
    return Fail(err::IllegalCharacter, std::string(1, c), int32_t(i + 1));
  }
  return 0;
}

// --- Compile ------------------------------------------------------------------------------------------------

int16_t TBmxCompiler::Compile(int16_t classId, const TTextList& text, std::string_view fileName,
                              TModuleType moduleType, TTargetType target) {
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  bmxvars::TBmxVariables& vars = GetVariables();
  // Compile runs nested for includes and units. A program start clears the error record, the
  // report state and the procedure number; a unit leaves them alone, so its errors and procedures
  // belong to the program around it.
  Error = 0;
  ErrorDetail.clear();
  if (moduleType == mtProgram) {
    First = TBmxCompileError();
    Svc.ClearLastError();
    ProcedureNumber = 0;
    coder.ProcedureNumber = 0;
    Prg->Bands = {};
    // The first band's start is set to the position where this program's code begins, which is not
    // 1 when a job text is compiled inside another program.
    Prg->Bands[1] = Prg->CodePos;
    Prg->GroupVariable = 0;
    Prg->FooterLines = 0;
    Prg->ReportFlag = true;
    OpenLoops.clear();
    Report.CurrentBand = plband::None;
    MainSet.reset();
    MainLoopRecord = 0;
    if (!ModuleMode) {
      Out->Params() = TBmxReportParams();
      ResetFonts();
      // A report starts from the dot commands' defaults, whatever the
      // report compiled before set.
      Report.FormFeed = false;
      Report.FirstGroupSwitch = false;
      Report.DeferredHeader = false;
      Report.DESwitch = true;
      Report.Columns = 0;
      Report.Grouping = true;
      Report.PageSums = false;
      Report.HeaderOnPage = true;
      Report.FooterAtEnd = true;
      Report.HtmlReplace = false;
      Report.PageLength = 0;
      Report.PageWidth = 0;
    }
  }
  Report.AutoLineFeed = true;
  if (!vars.IsUnitAccessible(vars.CurrentUnit)) vars.MakeUnitAccessible(vars.CurrentUnit);
  const bool executing = solver.GetExecuting();
  // Expressions are evaluated during compilation to find their types and errors. The executing
  // flag is off for that time and gets its former value back at the end.
  solver.SetExecuting(false);
  // A dot command's prefix matching of field names holds while the text
  // compiles.
  const bool prefixMatching = Svc.ColumnNameFallback;
  const std::string savedFile = FileName;
  TCompileRun* const savedRun = Run_;
  const int32_t savedOffset = ColumnOffset;
  FileName.assign(fileName);
  // The run lives on the stack and Run_ points to it, so Run_ must be reset before returning. Each
  // run has its own block stack, hence a block opened in an included text must be closed in that
  // text.
  TCompileRun run;
  run.ClassId = classId;
  run.ModuleType = moduleType;
  run.Target = target;
  run.ProcedureAtStart = ProcedureNumber;
  Run_ = &run;
  int16_t result = 0;
  try {
    result = CompileLines(run, text);
  } catch (const platform::Exception& e) {
    // A platform exception ends the compile as an ordinary error, so the state saved above is
    // still restored.
    result = Fail(err::NotEnoughMemory, e.what());
  }
  if (result == 0 && Error == 0) {
    // Closes the code of every text that compiled, units included. StatementInclude and
    // IncludeUnit take this byte off again, since it would end the surrounding program in the
    // middle.
    PutByte(plop::End);
    if (moduleType == mtProgram && !OpenLoops.empty()) {
      // The line number is set back to where the loop was opened, so the error points there and
      // not at the last line.
      run.LineNo = OpenLoops.back().Line;
      result = Fail(err::EndOfSubreportNotFound, "", 1);
    } else if (!run.Blocks.empty()) {
      result = Fail(err::EndExpected, PlBlockName(run.Blocks.back().Kind));
    } else if (ProcedureNumber != run.ProcedureAtStart) {
      // The comparison is with the number at the start, not with 0: a text included inside a
      // procedure begins with that procedure open and must leave it open.
      result = Fail(err::EndProcMissing, "");
    } else if (moduleType == mtProgram && !ModuleMode) {
      result = FinishReport(run);
    }
  }
  // An error noted without being returned, such as a full code buffer, still makes the compile
  // fail.
  if (Error != 0) result = int16_t(-Error);
  Run_ = savedRun;
  ColumnOffset = savedOffset;
  FileName = savedFile;
  solver.SetExecuting(executing);
  Svc.ColumnNameFallback = prefixMatching;
  return result;
}

// Compiles line by line and stops at the first error. LineNo is raised before the line is
// compiled, so it counts from 1 and is right in error messages and line markers.
int16_t TBmxCompiler::CompileLines(TCompileRun& run, const TTextList& text) {
  for (const TTextZeile& line : text) {
    if (Error != 0) break;
    ++run.LineNo;
    run.LineText = line.Text;
    run.Eol = line.Eol;
    ColumnOffset = 0;
    StatementColumn = 1;
    // A soft line end counts as too long, just like a line over MaxTextLine.
    if (line.Eol == e_soft || line.Text.size() > size_t(MaxTextLine))
      return Fail(err::LineTooLong, "", 1);
    // (Statement lines keep their "<" and ">": they are operators there.)
    if (!ModuleMode && Report.HtmlReplace && (line.Text.empty() || (line.Text[0] != '.' && line.Text[0] != '!')))
      run.LineText = ReplaceHTML(line.Text);
    const int16_t r = CompileLine(run, run.LineText);
    // Error is tested along with the result because PutByte and PutString return nothing and can
    // fail only through it.
    if (r != 0 || Error != 0) return r != 0 ? r : int16_t(-Error);
    // Two is added for each line end, whatever ended the line in the file, so offsets assume a
    // carriage return and a line feed.
    run.LineOffset += int32_t(line.Text.size()) + 2;
  }
  return 0;
}

int16_t TBmxCompiler::CompileLine(TCompileRun& run, const std::string& line) {
  size_t i = 0;
  // A report's lines are text unless they begin with "." or "!".
  if (!ModuleMode && (line.size() < 2 || (line[0] != '.' && line[0] != '!' && line[0] != '?'))) {
    // In a report a lone "." is dropped without output, while other lines of fewer than two
    // characters, empty ones included, are text.
    if (!line.empty() && line[0] == '.') return 0;
    if (DebugInfo) {
      PutByte(plop::LineMarker);
      PutWord(GetVariables().CurrentUnit);
      PutWord(uint16_t(std::min<int32_t>(run.LineNo, 0xFFFF)));
    }
    return CompileTextLine(run, line);
  }
  while (ModuleMode && i < line.size() && PlBlank(line[i])) ++i;
  if (i >= line.size()) return 0;
  if (Kommentar(line, i)) return 0;
  // The marker stands in front of the line's code and names unit and line. The line number must
  // fit 16 bits, so lines after 65535 all carry that number.
  if (DebugInfo) {
    PutByte(plop::LineMarker);
    PutWord(GetVariables().CurrentUnit);
    PutWord(uint16_t(std::min<int32_t>(run.LineNo, 0xFFFF)));
  }
  if (line[i] != '?') return CompileStatement(run, line, i);
  // Inline condition: "?" condition "/" rest.
  const size_t slash = line.find('/', i + 1);
  StatementColumn = int32_t(i + 1);
  // The first "/" after the "?" ends the condition, so a division cannot be written inside it. An
  // empty rest is refused as well, as there would be nothing to make conditional.
  if (slash == std::string::npos) return Fail(err::ExpressionExpected, "/");
  if (PlTrim(std::string_view(line).substr(slash + 1)).empty()) return Fail(err::SyntaxError, "");
  std::string condition;
  if (const int16_t r = TranslateCondition(run.ClassId, std::string_view(line).substr(i + 1, slash - i - 1),
                                           condition, int32_t(i + 2));
      r != 0)
    return r;
  if (run.Blocks.size() >= size_t(MaxBlocks)) return Fail(err::NotEnoughMemory, "");
  // The block is an ordinary "if" block, opened and closed within this line, so the rest is
  // skipped through the same pending jump as in StatementIf.
  TBlock block;
  block.Kind = _FALLS;
  block.Start = Prg->CodePos;
  PutByte(plop::Condition);
  PutString(condition);
  block.Pending = PutJump(plop::JumpFalse);
  run.Blocks.push_back(block);
  const size_t depth = run.Blocks.size();
  // The rest is compiled as if it were the whole line.
  // (A report's rest starts at its first column: blanks would make it text.)
  std::string rest(ModuleMode ? slash + 1 : 0, ' ');
  // In a module, blanks replace the part that was cut off, which keeps the columns: in "?a=1/x :=
  // 2" the slash has index 4, five blanks are put in front, and x stays at column 6. In a report
  // the rest starts at column 1 and ColumnOffset supplies the five.
  rest.append(line, slash + 1, std::string::npos);
  const int32_t savedOffset = ColumnOffset;
  if (!ModuleMode) ColumnOffset += int32_t(slash + 1);
  // The call is recursive, so the rest may begin with another "?" and nest a second condition.
  const int16_t inner = CompileLine(run, rest);
  ColumnOffset = savedOffset;
  if (inner != 0 || Error != 0) return inner != 0 ? inner : int16_t(-Error);
  // The rest must leave the block stack as it found it. An "if" without its "end" changes the
  // depth and an "else" changes the block's kind; either would make the jump below end in the
  // wrong place.
  if (run.Blocks.size() != depth || run.Blocks.back().Kind != _FALLS) return Fail(err::KeywordNotAllowed, "");
  PatchHere(run.Blocks.back().Pending);
  run.Blocks.pop_back();
  return 0;
}

int16_t TBmxCompiler::CompileStatement(TCompileRun& run, const std::string& line, size_t start) {
  // Works out the statement word and its argument first, then dispatches. kind stays _Error when
  // the line does not begin with a statement word; the whole line is then compiled as expressions.
  StatementColumn = int32_t(start + 1);
  TCommandType kind = _Error;
  std::string_view arg;
  size_t argStart = start;
  size_t wordEnd = start;
  if (line[start] == '!') {
    // "!" is short for "var", so the rest of the line is an assignment.
    kind = _VAR;
    argStart = start + 1;
    arg = PlTrim(std::string_view(line).substr(argStart));
    wordEnd = argStart;
  } else if (line[start] == '.' && (ModuleMode || !PlWordChar(line.size() > start + 1 ? line[start + 1] : ' ') ||
                                     [&] {
                                       size_t e = start + 1;
                                       while (e < line.size() && PlWordChar(line[e])) ++e;
                                       // In a report, "." introduces statements and dot commands
                                       // alike. A word from the table makes it a statement; any
                                       // other word goes to the dot commands. In a module, a
                                       // leading "." is always a dot line.
                                       return FindCommand(std::string_view(line).substr(start + 1, e - start - 1)) ==
                                              _Error;
                                     }())) {
    return StatementDotLine(run, line, start);
  } else {
    // A report's statement word follows its ".".
    if (line[start] == '.') ++start;
    size_t e = start;
    while (e < line.size() && PlWordChar(line[e])) ++e;
    wordEnd = e;
    kind = FindCommand(std::string_view(line).substr(start, e - start));
    if (kind == _SUB) kind = _SUBREPORT;
    if (kind != _Error) {
      // A word followed by ":=" or "(" directly is a name in an expression.
      size_t p = e;
      while (p < line.size() && PlBlank(line[p])) ++p;
      // Lets variables share their names with statement words: "data := 5" is an assignment to
      // data, not a data band.
      if (p + 1 < line.size() && line[p] == ':' && line[p + 1] == '=') kind = _Error;
      if (p < line.size() && line[p] == '=' && kind != _CONST) kind = _Error;
    }
    if (kind != _Error) {
      size_t p = e;
      while (p < line.size() && PlBlank(line[p])) ++p;
      argStart = p;
      arg = std::string_view(line).substr(p);
      while (!arg.empty() && PlBlank(arg.back())) arg.remove_suffix(1);
    }
  }
  const int32_t argColumn = int32_t(argStart + 1);
  // An underscore in front of the argument means that the text is computed at run time: what
  // follows it is an expression giving the text, not the text itself. Words without such a form
  // are refused.
  if (kind != _Error && kind != _VAR && !arg.empty() && arg.front() == '_') {
    switch (kind) {
      case _DEF:
      case _FILTER:
      case _RELATION:
      case _SELEKTION:
      case _STARTE:
      case _ZUGRIFF: return StatementDynamic(run, kind, arg.substr(1));
      case _SUBREPORT: break;
      default: return Fail(err::IllegalCommand, line);
    }
  }
  StatementColumn = argColumn;
  switch (kind) {
    case _FALLS:
    case _SOLANGE:
    case _ELSIF: return StatementIf(run, kind, arg);
    case _SONST:
    case _TRY:
    case _EXCEPT:
    case _FINALLY:
    case _WIEDERHOLE:
    case _ENDE:
    case _EXIT: {
      if (const int16_t r = StatementEnd(run, kind, line); r != 0) return r;
      return TrailingCheck(line, wordEnd);
    }
    // What follows "next" is not checked, so "next i" is accepted; the loop is found through the
    // block stack and not through the name.
    case _NEXT: return StatementEnd(run, kind, line);
    case _BIS: return StatementUntil(run, arg);
    case _FOR: return StatementFor(run, arg);
    case _RET: return StatementReturn(run, arg);
    case _VAR:
    case _DEF: return StatementAssign(run, kind, arg);
    case _VARDEF: return DefineVars(run, ProcedureNumber, PlStripTail(arg), false, argColumn);
    case _CONST: return StatementConst(run, arg);
    case _STARTE: {
      size_t end = 0;
      return StatementExpressions(run, line, argStart, end);
    }
    case _PROZEDUR: return StatementProcedure(run, arg);
    case _ENDPROC: {
      if (const int16_t r = StatementEndProc(run); r != 0) return r;
      return TrailingCheck(line, wordEnd);
    }
    case _DLLPROC: return StatementDllProc(run, arg);
    case _EINFUEGEN: return StatementInclude(run, arg);
    case _USES: return StatementUses(run, arg);
    case _CLASS:
    case _PROGRAMM:
      if (run.LineNo != 1 || (run.ModuleType != mtProgram && kind != _CLASS)) return Fail(err::InvalidAreaSequence, "");
      ModuleMode = true;
      // A class module: its module variables and procedures are the
      // members of a script class named after it, which its own code uses.
      if (kind == _CLASS)
        if (const int16_t id = RegisterNativeClass(*this, GetVariables().CurrentUnit); id > 0)
          run.ClassId = id;
      return TrailingCheck(line, wordEnd);
    case _PRIMAERDATEI:
    case _APPEND:
    case _ERSETZE:
    case _FILTER:
    case _SELEKTION:
    case _ZUGRIFF:
    case _RELATION:
    case _SORTIERUNG: return StatementTable(run, kind, arg);
    case _Error: {
      size_t end = 0;
      // start is passed instead of the argument's position, so the first word, no statement word
      // after all, is part of the expression.
      return StatementExpressions(run, line, start, end);
    }
    case _SUBREPORT: return StatementSub(run, arg);
    case _ENDSUB: return StatementEndSub(run, arg);
    case _REPORT:
    case _LETTER:
    case _PROLOG:
    case _KOPF:
    case _FUSS:
    case _GRUPPE:
    case _GROUPHEADER:
    case _GROUPFOOTER:
    case _DATA:
    case _EPILOG:
    case _FONT:
    case _SETFONT:
    case _AGGREGATES: {
      if (const int16_t r = StatementReport(run, kind, arg); r != 0) return r;
      return 0;
    }
    default: return Fail(err::IllegalCommand, line);
  }
}

// --- Translation helpers ------------------------------------------------------------------------------------

int16_t TBmxCompiler::TranslateCondition(int16_t classId, std::string_view text, std::string& code,
                                         int32_t argColumn, TBmxRltnIdxSet* usedOut) {
  // Works in two steps: the coder turns the text into code, then the solver tries that code to
  // find errors such as unsuitable types. Only after both does the caller emit the code, so a bad
  // condition leaves nothing behind.
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  TBmxRltnIdxSet used;
  const std::u16string wide = PlWide(text);
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
  code.clear();
  if (const int16_t r = coder.Transform(classId, primary, code, used, wide); r < 0) {
    const std::string detail = platform::WideToAnsi(coder.ErrorText);
    // The reported position counts from 1 within the condition: with argColumn 5 and position 3
    // the error is at column 7. A position of 0 is raised to 1.
    return Fail(int16_t(-r), detail, argColumn + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
  }
  if (PlTrim(text).empty()) return Fail(err::IncompleteExpression, "", argColumn);
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  int16_t error = 0;
  uint16_t levels = 0;
  // The trial uses the compiler's own evaluation context if there is one, and the solver's former
  // context is put back before any error is reported.
  TBmxEvalContext* saved = Context ? solver.SetEvalContext(Context) : nullptr;
  solver.X_Passt(classId, code, 0, error, levels);
  if (Context) solver.SetEvalContext(saved);
  if (error > 0) {
    const std::string detail = platform::WideToAnsi(solver.ErrorText);
    return Fail(error, detail, argColumn + int32_t(text.size()));
  }
  // A caller that asks for the relations takes over recording them; otherwise they are noted for
  // the statement here.
  if (usedOut)
    *usedOut = used;
  else
    NoteRelations(used);
  return 0;
}

int16_t TBmxCompiler::TranslateExpression(int16_t classId, std::string_view text, std::string& code, int16_t& type,
                                          int32_t argColumn, size_t* stopped) {
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  TBmxRltnIdxSet used;
  code.clear();
  type = 0;
  // Tested before the coder runs, so a blank expression gets this error rather than one of the
  // coder's.
  if (PlTrim(text).empty()) return Fail(err::IncompleteExpression, "", argColumn);
  const std::u16string wide = PlWide(text);
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
  if (const int16_t r = coder.Transform(classId, primary, code, used, wide); r < 0) {
    const std::string detail = platform::WideToAnsi(coder.ErrorText);
    return Fail(int16_t(-r), detail, argColumn + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
  }
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxVariant value;
  int32_t position = 1;
  uint16_t highest = 0;
  TBmxEvalContext* saved = Context ? solver.SetEvalContext(Context) : nullptr;
  // The trial evaluation also supplies the type: the kind of the value it yields is returned in
  // type, and StatementReturn compares it with the procedure's result type.
  const int16_t error = solver.CalcExpression(classId, code, position, 0, value, highest);
  if (Context) solver.SetEvalContext(saved);
  if (error > 0) {
    const std::string detail = platform::WideToAnsi(solver.ErrorText);
    return Fail(error, detail, argColumn + int32_t(text.size()));
  }
  // A closing bracket that closes nothing is code the expression did not
  // consume.
  if (const size_t close = PlUnmatchedClose(text); close != std::string_view::npos) {
    if (stopped) *stopped = close;
    return Fail(err::IllegalCharacter, std::string(1, text[close]), argColumn + int32_t(close));
  }
  // Comes after all checks, so relations of a rejected expression are not recorded.
  NoteRelations(used);
  type = value.Kind;
  return 0;
}

// --- Control statements ---------------------------------------------------------------------------------------

int16_t TBmxCompiler::StatementIf(TCompileRun& run, TCommandType kind, std::string_view arg) {
  const int32_t column = StatementColumn;
  // "elsif" may only follow "if" or another "elsif". After "else" the block's kind is _SONST, so
  // this test refuses it there.
  if (kind == _ELSIF && (run.Blocks.empty() || run.Blocks.back().Kind != _FALLS))
    return Fail(err::IllegalCommand, run.LineText);
  std::string condition;
  if (const int16_t r = TranslateCondition(run.ClassId, PlStripTail(arg), condition, column); r != 0) return r;
  if (kind == _ELSIF) {
    TBlock& b = run.Blocks.back();
    // Ends the previous branch with a jump to the coming "end". Its target is unknown, so its
    // field holds the position of the previous such jump and the block remembers the newest: a
    // linked list inside the code, closed by 0.
    const int32_t field = PutJump(plop::Jump);
    WriteInt32At(field, b.Chain);
    b.Chain = field;
    // The previous condition's false jump lands here, behind the jump just written, so a failed
    // test goes straight on to the new condition.
    PatchHere(b.Pending);
    PutByte(plop::Condition);
    PutString(condition);
    b.Pending = PutJump(plop::JumpFalse);
    return 0;
  }
  if (run.Blocks.size() >= size_t(MaxBlocks)) return Fail(err::NotEnoughMemory, "");
  TBlock b;
  b.Kind = kind;
  // Start is where the condition begins; for "while", the jump back from "end" goes there and
  // tests it again.
  b.Start = Prg->CodePos;
  PutByte(plop::Condition);
  PutString(condition);
  b.Pending = PutJump(plop::JumpFalse);
  run.Blocks.push_back(b);
  return 0;
}

// Opens or closes blocks according to the kind on top of the stack. PutJump fields are patched in
// the branch that knows the target, and an unsuitable top is refused before anything is emitted.
int16_t TBmxCompiler::StatementEnd(TCompileRun& run, TCommandType kind, const std::string& line) {
  auto top = [&](TCommandType k) { return !run.Blocks.empty() && run.Blocks.back().Kind == k; };
  switch (kind) {
    case _EXIT: PutByte(plop::Exit); return 0;
    case _WIEDERHOLE:
    case _TRY: {
      if (run.Blocks.size() >= size_t(MaxBlocks)) return Fail(err::NotEnoughMemory, "");
      TBlock b;
      b.Kind = kind;
      if (kind == _TRY) {
        // The operand of Try is the offset of the handler, filled in when "except" is reached.
        b.Start = Prg->CodePos;
        b.Pending = PutJump(plop::Try);
      } else {
        // "repeat" emits no code; it only remembers where the body begins, for the jump
        // StatementUntil writes.
        b.Start = Prg->CodePos;
      }
      run.Blocks.push_back(b);
      return 0;
    }
    case _SONST: {
      if (!top(_FALLS)) return Fail(err::IllegalCommand, line);
      TBlock& b = run.Blocks.back();
      // Joins the chain that "elsif" uses. The false jump is settled here, so Pending is cleared
      // and "end" has only the chain left to patch.
      const int32_t field = PutJump(plop::Jump);
      WriteInt32At(field, b.Chain);
      b.Chain = field;
      b.Kind = _SONST;
      PatchHere(b.Pending);
      b.Pending = 0;
      return 0;
    }
    case _EXCEPT: {
      if (!top(_TRY)) return Fail(err::IllegalCommand, line);
      TBlock& b = run.Blocks.back();
      // On the normal path the protection is ended and the handler jumped over. The Try operand is
      // patched after that jump, so a failure enters behind it, at the handler's first
      // instruction. Pending then holds the jump over the handler.
      PutByte(plop::EndTry);
      const int32_t field = PutJump(plop::Jump);
      PatchHere(b.Pending);
      b.Pending = field;
      b.Kind = _EXCEPT;
      return 0;
    }
    case _FINALLY: {
      if (!top(_EXCEPT)) return Fail(err::IllegalCommand, line);
      TBlock& b = run.Blocks.back();
      // The jump over the handler lands here and the handler itself runs on into the same place,
      // so both ways pass through the "finally" part. That leaves "end" nothing to patch.
      PatchHere(b.Pending);
      b.Pending = 0;
      b.Kind = _FINALLY;
      return 0;
    }
    case _NEXT: {
      if (!top(_FOR)) return Fail(err::IllegalCommand, line);
      TBlock& b = run.Blocks.back();
      // Goes back to the increment, which StatementFor placed in front of the condition; the
      // loop's exit is the byte after this jump.
      PutJumpTo(plop::Jump, b.Start);
      PatchHere(b.Pending);
      run.Blocks.pop_back();
      return 0;
    }
    case _ENDE: {
      if (run.Blocks.empty()) return Fail(err::IllegalCommand, line);
      TBlock& b = run.Blocks.back();
      auto patchChain = [&]() {
        int32_t field = b.Chain;
        while (field != 0) {
          // The link has to be read before PatchHere overwrites it with the final offset. With
          // fields at 40 and 90 and the end at 120, 90 gives up its link 40 and receives 30, then
          // 40 gives 0 and receives 80, and 0 stops the walk.
          const int32_t previous = ReadInt32At(field);
          PatchHere(field);
          field = previous;
        }
      };
      switch (b.Kind) {
        case _FALLS:
          PatchHere(b.Pending);
          patchChain();
          break;
        case _SONST: patchChain(); break;
        case _SOLANGE:
          PutJumpTo(plop::Jump, b.Start);
          PatchHere(b.Pending);
          break;
        case _EXCEPT: PatchHere(b.Pending); break;
        case _FINALLY: break;
        // "for", "repeat" and a "try" without "except" have their own closing words and cannot be
        // ended here.
        default: return Fail(err::IllegalCommand, line);
      }
      run.Blocks.pop_back();
      return 0;
    }
    default: return Fail(err::IllegalCommand, line);
  }
}

int16_t TBmxCompiler::StatementUntil(TCompileRun& run, std::string_view arg) {
  if (run.Blocks.empty() || run.Blocks.back().Kind != _WIEDERHOLE) return Fail(err::IllegalCommand, run.LineText);
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  const int32_t column = StatementColumn;
  const std::u16string wide = PlWide(PlStripTail(arg));
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
  int16_t r = coder.StartParsing(primary, 1, wide);
  // The condition is parsed directly and must reach the end of the text; a token left over is
  // reported at its own column.
  if (r == 0) r = coder.ParseCondition();
  if (r == 0 && coder.Token != bmxcoresolver::tkEnd) {
    return Fail(err::IllegalCharacter, platform::WideToAnsi(coder.TokenText), column + coder.TokenStart - 1);
  }
  if (r < 0)
    return Fail(int16_t(-r), platform::WideToAnsi(coder.ErrorText),
                column + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
  std::string code = coder.Code;
  int16_t error = 0;
  uint16_t levels = 0;
  GetSolver().X_Passt(run.ClassId, code, 0, error, levels);
  if (error > 0) return Fail(error, platform::WideToAnsi(GetSolver().ErrorText), column + int32_t(arg.size()));
  PutByte(plop::Condition);
  PutString(code);
  // A false condition jumps back to the body's start, so the body runs at least once and repeats
  // until the condition is true. No forward jump is pending, so the block can simply be removed.
  PutJumpTo(plop::JumpFalse, run.Blocks.back().Start);
  run.Blocks.pop_back();
  return 0;
}

// Emits the start assignment, a jump over the increment, the increment, then the condition with
// its exit jump. "i := 1 to 3" runs the body with 1, 2 and 3 and leaves i at 4; with a start above
// the end the body does not run.
int16_t TBmxCompiler::StatementFor(TCompileRun& run, std::string_view arg) {
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  const int32_t column = StatementColumn;
  const std::string text(PlStripTail(arg));
  const std::u16string wide = PlWide(text);
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
  int16_t r = coder.StartParsing(primary, 1, wide);
  if (r == 0) r = coder.ParseVariableAssignment();
  auto coderFail = [&](int16_t result) {
    return Fail(int16_t(-result), platform::WideToAnsi(coder.ErrorText),
                column + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
  };
  if (r < 0) return coderFail(r);
  const std::string start = coder.Code;
  if (coder.Token != bmxcoresolver::tkIdentifier || PlCompareWords(platform::WideToAnsi(coder.TokenText), "to") != 0)
    return Fail(err::ExpressionExpected, "to", column + coder.TokenStart - 1);
  const size_t assign = text.find(":=");
  const std::string variable(PlTrim(std::string_view(text).substr(0, assign)));
  // TokenStart counts from 1 and "to" has two letters: in "i := 1 to 3" it is 8, so the end text
  // is taken from index 9 and trimmed to "3".
  const std::string endText(PlTrim(std::string_view(text).substr(size_t(coder.TokenStart - 1 + 2))));
  r = coder.StartParsing(primary, coder.TokenStart + 2, wide);
  if (r == 0) r = coder.ParseExpression();
  if (r < 0) return coderFail(r);
  // Parsing the end by itself ensures that nothing follows it. Its code is not kept, because the
  // end is compiled again as part of the condition.
  if (coder.Token != bmxcoresolver::tkEnd)
    return Fail(err::IllegalCharacter, platform::WideToAnsi(coder.TokenText), column + coder.TokenStart - 1);
  std::string condition, increment;
  // The comparison is built as text, here "i <= (3)"; the brackets keep an end made of several
  // terms one operand. As it is part of the condition, the end is computed again before each pass.
  // The step is always 1.
  if (const int16_t e = TranslateCondition(run.ClassId, variable + " <= (" + endText + ")", condition, column); e != 0)
    return e;
  int16_t type = 0;
  if (const int16_t e =
          TranslateExpression(run.ClassId, variable + " := " + variable + " + 1", increment, type, column, nullptr);
      e != 0)
    return e;
  if (run.Blocks.size() >= size_t(MaxBlocks)) return Fail(err::NotEnoughMemory, "");
  PutByte(plop::Expression);
  PutString(start);
  // The first pass must not increment, so the start assignment jumps straight to the condition.
  const int32_t over = PutJump(plop::Jump);
  TBlock b;
  b.Kind = _FOR;
  b.Start = Prg->CodePos;
  PutByte(plop::Expression);
  PutString(increment);
  PatchHere(over);
  PutByte(plop::Condition);
  PutString(condition);
  b.Pending = PutJump(plop::JumpFalse);
  run.Blocks.push_back(b);
  return 0;
}

int16_t TBmxCompiler::StatementReturn(TCompileRun& run, std::string_view arg) {
  if (ProcedureNumber == 0) return Fail(err::IllegalCommand, "return");
  const std::string_view text = PlTrim(arg);
  // A text that begins with ";" or "." is the end of the statement or a comment, so "return;"
  // emits just the Return opcode.
  if (!text.empty() && text.front() != ';' && text.front() != '.') {
    const std::string_view expression = PlStripTail(text);
    const bmxvars::TBmxEasyProc* proc = GetVariables().GetProcedure(ProcedureNumber);
    const int16_t resultType = proc ? proc->ResultType : int16_t(0);
    // A procedure declared without a result type may not return a value; the error asks for the
    // semicolon at the place of the expression.
    if (resultType == 0) return Fail(err::ExpressionExpected, ";", StatementColumn);
    std::string code;
    int16_t type = 0;
    if (const int16_t r = TranslateExpression(run.ClassId, expression, code, type, StatementColumn, nullptr); r != 0)
      return r;
    bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
    // Type 0 means that the trial evaluation gave no type, so the check is left out. How strict
    // the comparison is depends on the solver's current strict-types setting.
    if (type != 0 && !solver.IsCompatibleType(resultType, type, solver.GetStrictTypes()))
      return Fail(err::TypeMismatch, GetTypeName(type) + "->" + GetTypeName(resultType));
    PutByte(plop::Expression);
    PutString(code);
  }
  PutByte(plop::Return);
  return 0;
}

// --- Declarations --------------------------------------------------------------------------------------------

namespace {

// Replaces a definition variable by a value variable of the kind (not 255)
// or a value variable by a definition variable (255).
void PlAdjustVariableKind(bmxvars::TBmxVariables& vars, uint16_t number, int16_t kind) {
  // Changes a variable's nature under its existing number, so code already emitted with that
  // number stays valid. Arrays, statistics and references are left as they are, and so are
  // constants that are no definitions.
  bmxvars::TBmxVariable* v = vars.GetVariable(number);
  if (!v || (v->Flags & (bmxvars::vfArray | bmxvars::vfStatistic | bmxvars::vfReference)) != 0) return;
  const bool isDef = vars.VarIsDef(number);
  if ((v->Flags & bmxvars::vfConstant) != 0 && !isDef) return;
  if (kind == 255 && !isDef) {
    vars.ReplaceVariable(std::make_unique<bmxvars::TBmxDefVariable>(v->Name, TBmxRltnIdxSet(), v->Unit), number);
  } else if (kind != 255 && isDef && kind != bvkEmpty && kind != bvkNull) {
    // If a value variable of this kind cannot be made, the exception is swallowed and the
    // definition variable remains.
    try {
      vars.ReplaceVariable(std::make_unique<bmxvars::TBmxSingleVariable>(v->Name, 0, v->Unit, kind), number);
    } catch (const platform::Exception&) {
    }
  }
}

}  // namespace

int16_t TBmxCompiler::StatementAssign(TCompileRun& run, TCommandType kind, std::string_view arg) {
  (void)run;
  bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  bmxvars::TBmxVariables& vars = GetVariables();
  const int32_t column = StatementColumn;
  const std::string_view text = PlStripTail(arg);
  bmxcoresolver::TSourceVarRec record;
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
  TBmxEvalContext* saved = Context ? solver.SetEvalContext(Context) : nullptr;
  // The coder splits the text into name, code, type, trial value and the variable's number, 0 for
  // a new name. Parse errors and evaluation errors come back separately, as the second kind is not
  // always fatal below.
  coder.SplitVarStr(primary, PlWide(text), record);
  if (Context) solver.SetEvalContext(saved);
  if (record.Name.empty()) return Fail(err::SyntaxError, "", column);
  if (record.ParseError != 0)
    return Fail(record.ParseError, record.ParseError == err::EqualMissing ? "" : platform::WideToAnsi(coder.ErrorText),
                column + record.Position - 1);
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    const size_t close = PlUnmatchedClose(text.substr(eq + 1));
    if (close != std::string_view::npos)
      return Fail(err::IllegalCharacter, std::string(1, text[eq + 1 + close]), column + int32_t(eq + 1 + close));
  }
  if (record.EvalError != 0 && !(kind == _VAR && solver.GetVarCheck()))
    return Fail(record.EvalError, platform::WideToAnsi(solver.ErrorText), column + record.Position - 1);
  // Without a known type from the trial evaluation, the variable is made as an integer.
  if (record.ValueType == 0) record.ValueType = bvkInteger;
  NoteRelations(record.Relations);
  uint16_t number = record.VarNo;
  if (number != 0) {
    // A definition counts as constant in the store but may still be given a new text, which is why
    // it is exempt.
    if (vars.IsVarConstant(number) && !vars.VarIsDef(number)) return Fail(err::CannotAssignToConst, record.Name, column);
    PlAdjustVariableKind(vars, number, kind == _DEF ? int16_t(255) : record.ValueType);
  } else {
    const int32_t made = kind == _DEF ? vars.NewDefVariable(record.Name, record.Relations)
                                      : vars.NewVariable(record.Name, false, record.ValueType);
    // A new variable's number is converted through KonvertVarNr for the current procedure; number
    // must hold that form, as it becomes the operand of the opcode.
    if (made <= 0) return Fail(err::TooManyVariables, record.Name, column);
    number = vars.KonvertVarNr(ProcedureNumber, record.Name, vars.CalcVarNo(uint16_t(made)));
  }
  if (kind == _DEF) {
    // The definition's code is stored while compiling and also emitted, so later statements find
    // it now and the running program sets it again at this point.
    vars.SetDefTokens(number, record.Code);
    PutByte(plop::StringValue);
    PutString(record.Code);
    PutByte(plop::AssignDef);
    PutWord(number);
  } else {
    // The trial value goes into the variable during compilation as well. This is an extra step:
    // its error is not looked at, and the emitted Assign does the work at run time.
    if (record.EvalError == 0 && record.Value.Kind != bvkEmpty) {
      int16_t error = 0;
      solver.SetVariableValue(number, record.Value, error);
    }
    PutByte(plop::Expression);
    PutString(record.Code);
    PutByte(plop::Assign);
    PutWord(number);
  }
  return 0;
}

int16_t TBmxCompiler::StatementExpressions(TCompileRun& run, const std::string& line, size_t start, size_t& end) {
  std::string_view text = std::string_view(line).substr(start);
  // A ".." comment ends the statement.
  {
    const std::string_view stripped = PlStripTail(text);
    // PlStripTail removes leading blanks too, so the length is measured from text's own start to
    // the end of the stripped part. Offsets of the pieces thus still count from start.
    text = text.substr(0, stripped.size() + size_t(stripped.data() - text.data()));
  }
  for (const auto& [offset, piece] : PlSplitStatements(text)) {
    if (PlTrim(piece).empty()) continue;
    std::string code;
    int16_t type = 0;
    // For "a := 1; b := 2" with start 0, the second piece has offset 7 and is reported from column
    // 8.
    const int32_t column = int32_t(start + offset + 1);
    StatementColumn = column;
    if (const int16_t r = TranslateExpression(run.ClassId, piece, code, type, column, nullptr); r != 0) return r;
    PutByte(plop::Expression);
    PutString(code);
  }
  end = line.size();
  return 0;
}

int16_t TBmxCompiler::StatementDynamic(TCompileRun& run, TCommandType kind, std::string_view arg) {
  if ((kind == _FILTER || kind == _RELATION || kind == _SELEKTION || kind == _ZUGRIFF) && !TableStatementArea())
    return Fail(err::KeywordNotAllowed, "");
  std::string code;
  int16_t type = 0;
  // The column is one further on because the caller has removed the underscore.
  if (const int16_t r = TranslateExpression(run.ClassId, PlStripTail(arg), code, type, StatementColumn + 1, nullptr);
      r != 0)
    return r;
  // Leaves the computed text for the opcode that follows. The static forms in StatementTable use
  // the same opcodes after plop::Text, so these do not need to know where their text came from.
  PutByte(plop::TextExpression);
  PutString(code);
  switch (kind) {
    case _DEF: PutByte(plop::Define); break;
    case _FILTER: PutByte(plop::Filter); break;
    case _RELATION: PutByte(plop::Relation); break;
    case _SELEKTION: PutByte(plop::Selection); break;
    case _STARTE: PutByte(plop::RunText); break;
    default: PutByte(plop::Access); break;
  }
  return 0;
}

int16_t TBmxCompiler::StatementConst(TCompileRun& run, std::string_view arg) {
  (void)run;
  // Constants may only be declared outside procedures. The value must be a literal, as the scanner
  // reads it itself and evaluates no expression.
  if (ProcedureNumber != 0) return Fail(err::SyntaxError, "const");
  TPlScan s{arg};
  const std::string name = s.Word();
  if (name.empty() || !s.Take('=')) return Fail(err::SyntaxError, name);
  const bool negative = s.Take('-');
  TBmxVariant value;
  const char c = s.Peek();
  if (c == '\'' || c == '"') {
    if (negative) return Fail(err::SyntaxError, "-");
    // The text ends at the next quote of the same sort, so the other sort may stand inside it.
    const size_t close = arg.find(c, s.Pos + 1);
    if (close == std::string_view::npos) return Fail(err::IncompleteExpression, std::string(arg.substr(s.Pos)));
    BmxVariantSetStringValue(value, PlWide(arg.substr(s.Pos + 1, close - s.Pos - 1)));
    s.Pos = close + 1;
  } else if (c >= '0' && c <= '9') {
    const size_t from = s.Pos;
    while (s.Pos < arg.size() && ((arg[s.Pos] >= '0' && arg[s.Pos] <= '9') || arg[s.Pos] == '.' ||
                                  arg[s.Pos] == 'e' || arg[s.Pos] == 'E'))
      ++s.Pos;
    const std::string token(arg.substr(from, s.Pos - from));
    // Without a point or exponent the literal is a 64-bit integer, and a number too large for it
    // is refused through errno. The minus sign was read before and is applied afterwards: "-5"
    // gives 5, then -5.
    if (token.find_first_of(".eE") == std::string::npos) {
      errno = 0;
      char* endp = nullptr;
      const long long v = std::strtoll(token.c_str(), &endp, 10);
      if (errno != 0 || *endp != '\0') return Fail(err::InvalidNumber, token);
      BmxVariantSetInt64Value(value, negative ? -v : v);
    } else {
      char* endp = nullptr;
      const double v = std::strtod(token.c_str(), &endp);
      if (*endp != '\0') return Fail(err::InvalidNumber, token);
      BmxVariantSetDoubleValue(value, negative ? -v : v);
    }
  } else {
    return Fail(err::TypeMismatch, "");
  }
  // Unlike other statements, a constant needs its closing semicolon; after it only blanks or a
  // comment may follow.
  if (!s.Take(';')) return Fail(err::ExpressionExpected, ";", StatementColumn + int32_t(s.Pos));
  const int32_t made = GetVariables().NewConstant(name, value);
  if (made == -err::TypeMismatch) return Fail(err::TypeMismatch, GetTypeName(value.Kind));
  if (made <= 0) return Fail(err::TooManyVariables, name);
  return TrailingCheck(std::string(arg), s.Pos);
}

// Reads groups of the form "a, b: type". A parameter list may have several groups separated by ";"
// and a "var" before the first name, which then applies to the whole group. With a procedure
// number the names also become that procedure's descriptions.
int16_t TBmxCompiler::DefineVars(TCompileRun& run, uint16_t procedure, std::string_view text, bool parameterList,
                                 int32_t column) {
  (void)run;
  bmxvars::TBmxVariables& vars = GetVariables();
  TPlScan s{text};
  const auto fail = [&](int16_t error, std::string_view detail, size_t at) {
    return Fail(error, detail, column + int32_t(at));
  };
  while (true) {
    bool byReference = false;
    struct TName {
      std::string Name;
      size_t At;
    };
    std::vector<TName> names;
    while (true) {
      s.Skip();
      const size_t at = s.Pos;
      std::string word = s.Word();
      if (PlCompareWords(word, "var") == 0) {
        if (!names.empty()) return fail(err::IllegalCharacter, "", at);
        byReference = true;
        s.Skip();
        word = s.Word();
      }
      if (word.empty()) return fail(err::SyntaxError, std::string(text.substr(std::min(at, text.size()))), at);
      names.push_back({word, at});
      if (!s.Take(',')) break;
    }
    if (!s.Take(':')) return fail(err::ExpressionExpected, ":", s.Pos);
    s.Skip();
    const size_t typeAt = s.Pos;
    const std::string typeName = s.Word();
    int16_t type = 0;
    bmxvars::TBmxArrayDef def;
    bool isArray = false;
    if (!parameterList && PlCompareWords(typeName, "Record") == 0) {
      const std::string table = s.Word();
      const int16_t slot = Svc.FindRltnIdx(table);
      TBmxRelation* relation = slot > 0 ? GetSolver().GetRelation(uint16_t(slot)) : nullptr;
      if (!relation) return fail(err::TableNotOpen, table, typeAt);
      type = bvkReal;
      isArray = true;
      def.Dimensions = 1;
      // The record is covered by an array of 8-byte reals whose bound is the highest index: a
      // record of 100 bytes gives 99 / 8 = 12, thus 13 elements or 104 bytes.
      def.Bounds[0] = (relation->GetRecordSize() - 1) / 8;
    } else {
      type = bmxcoresolver::TBmxCoder::FindType(typeName);
      if (type <= 0) return fail(err::UnknownType, typeName, typeAt);
      if (s.Take('[')) {
        isArray = true;
        while (true) {
          s.Skip();
          const size_t at = s.Pos;
          const std::string bound = s.Word();
          char* endp = nullptr;
          const long v = std::strtol(bound.c_str(), &endp, 10);
          if (bound.empty() || *endp != '\0' || v < 0 || v > 0x7FFFFFFF) return fail(55, bound, at);
          if (def.Dimensions >= bmxvars::MaxArrayDimensions) return fail(err::IllegalCharacter, ",", s.Pos);
          def.Bounds[def.Dimensions++] = int32_t(v);
          if (!s.Take(',')) break;
        }
        if (!s.Take(']')) return fail(err::ExpressionExpected, "]", s.Pos);
        // An array parameter must be declared with "var"; arrays are not passed by value.
        if (parameterList && !byReference) return fail(err::VariableExpected, "", typeAt);
        int64_t elementBits = 0;
        switch (type) {
          case bvkInteger:
          case bvkReal:
          case bvkTime:
          case bvkDateTime: elementBits = 64; break;
          case bmxvars::vtBitArray: elementBits = 1; break;
          case bvkOleObject: return fail(err::TypeMismatch, typeName, typeAt);
          default:
            if (type == bvkString || type == bvkDate || type == bvkObject || type >= 1000) {
              elementBits = 32;
              break;
            }
            return fail(err::TypeMismatch, typeName, typeAt);
        }
        int64_t count = 1;
        for (int d = 0; d < def.Dimensions; ++d) {
          // A bound is the highest index and indexes start at 0, so bounds of 9 and 4 mean 10 * 5
          // = 50 elements, which at 64 bits each take 400 bytes.
          count *= int64_t(def.Bounds[size_t(d)]) + 1;
          if (count > int64_t(16777216) * 8) break;
        }
        const int64_t bytes = (count * elementBits + 7) / 8;
        if (bytes > 16777216) return Fail(err::ArrayTooLarge, "Array to large (up to 16 MB allowed)", column);
      } else if (type == bmxvars::vtBitArray) {
        return fail(err::UnknownType, typeName, typeAt);
      }
    }
    for (const TName& n : names) {
      // A local name is compared with the names of its own procedure, so it may hide a module
      // variable.
      const bool duplicate = procedure != 0 ? vars.FindName(procedure, n.Name)
                                            : (!parameterList && vars.FindName(0, n.Name));
      if (duplicate) return fail(err::DuplicateIdentifier, n.Name, n.At);
      if (vars.GetMaxVarNo() >= bmxvars::MaxUserVariables) return fail(err::TooManyVariables, n.Name, n.At);
      int32_t made = 0;
      try {
        made = isArray ? vars.NewArrayVariable(n.Name, byReference, def, type)
                       : vars.NewVariable(n.Name, byReference, type);
      } catch (const platform::Exception&) {
        return fail(err::TypeMismatch, typeName, typeAt);
      }
      if (made <= 0) return fail(err::TooManyVariables, n.Name, n.At);
      // In a class unit, each module variable is also written to the unit's descriptions. Their
      // order gives the member numbers of the script class, and its instances build their
      // variables from them.
      if (procedure == 0 && !parameterList)
        if (bmxvars::TBmxEasyUnit* unit = vars.GetUnit(vars.CurrentUnit); unit && unit->Kind == bmxvars::utClass)
          bmxvars::TBmxVariables::AppendVariableDescription(unit->Descriptions, n.Name, def, TBmxRltnIdxSet(),
                                                            uint8_t(byReference ? 1 : 0),
                                                            isArray ? bmxvars::vcArray : bmxvars::vcSingle, type);
      if (procedure != 0) {
        bmxvars::TBmxArrayDef shaped;
        if (isArray) bmxvars::MakeArrayDef(type, def, shaped);
        vars.AppendLokalParameter(procedure, n.Name, isArray ? def : bmxvars::TBmxArrayDef(), TBmxRltnIdxSet(),
                                  uint8_t(byReference ? 1 : 0), isArray ? bmxvars::vcArray : bmxvars::vcSingle, type);
        // Only parameters raise ParamCount. They are declared before any local variable, so the
        // first ParamCount descriptions are the signature, which RunMethod and GetMemberAttribute
        // rely on.
        if (parameterList)
          if (bmxvars::TBmxEasyProc* p = vars.GetProcedure(procedure)) ++p->ParamCount;
      }
    }
    if (!parameterList) break;
    if (!s.Take(';')) break;
  }
  if (!parameterList && !s.AtEnd()) return fail(err::IllegalCharacter, std::string(1, s.Peek()), s.Pos);
  return 0;
}

int16_t TBmxCompiler::CheckBalance(const TCompileRun& run) {
  if (run.Blocks.empty()) return 0;
  return Fail(err::EndExpected, PlBlockName(run.Blocks.back().Kind));
}

int16_t TBmxCompiler::StatementProcedure(TCompileRun& run, std::string_view arg) {
  // Procedures do not nest, and all blocks must be closed before one begins, as a block's jumps
  // would otherwise lead into or across its body.
  if (ProcedureNumber != 0) return Fail(err::LocalProceduresNotPermitted, "");
  if (const int16_t r = CheckBalance(run); r != 0) return r;
  bmxvars::TBmxVariables& vars = GetVariables();
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  const std::string_view text = PlStripTail(arg);
  TPlScan s{text};
  const std::string name = s.Word();
  if (name.empty()) return Fail(err::SyntaxError, "");
  // Code that runs on to this point must not fall into the procedure, so a jump leads past its
  // body. CodePosition is taken after the jump, where a call enters.
  const int32_t jump = PutJump(plop::Jump);
  int16_t error = 0;
  bmxvars::TBmxEasyProc* proc = vars.CreateProcedure(name, error);
  if (!proc) return Fail(error != 0 ? error : err::NotEnoughMemory, name);
  const uint16_t number = vars.GetProcedureCount();
  proc->SetStrictTypes(solver.GetStrictTypes());
  proc->ParamCount = 0;
  proc->CodePosition = Prg->CodePos;
  // The mark is taken before the parameters are made and stored as ParamMark once the compile of
  // the body has begun.
  const uint16_t mark = vars.BeginParamList(vars.CurrentUnit);
  int16_t r = 0;
  if (s.Take('(')) {
    // The first ")" closes the list; array bounds use square brackets and so cannot be mistaken
    // for it.
    const size_t close = text.find(')', s.Pos);
    if (close == std::string_view::npos) {
      r = Fail(err::ExpressionExpected, ")", StatementColumn + int32_t(text.size()));
    } else {
      if (!PlTrim(text.substr(s.Pos, close - s.Pos)).empty())
        r = DefineVars(run, number, text.substr(s.Pos, close - s.Pos), true, StatementColumn + int32_t(s.Pos));
      s.Pos = close + 1;
    }
  }
  if (r == 0 && s.Take(':')) {
    s.Skip();
    const size_t at = s.Pos;
    const std::string typeName = s.Word();
    const int16_t type = bmxcoresolver::TBmxCoder::FindType(typeName);
    if (type <= 0)
      r = Fail(err::UnknownType, typeName, StatementColumn + int32_t(at));
    else
      proc->ResultType = type;
  }
  if (r == 0 && !s.AtEnd()) r = Fail(err::IllegalCharacter, std::string(1, s.Peek()), StatementColumn + int32_t(s.Pos));
  vars.BeginCompileProc();
  vars.ParamMark = mark;
  ProcedureNumber = number;
  ProcedureJump = jump;
  // The coder keeps its own copy of the procedure number, so both must be set here and cleared
  // together in StatementEndProc.
  GetCoder().ProcedureNumber = number;
  return r;
}

int16_t TBmxCompiler::StatementEndProc(TCompileRun& run) {
  if (ProcedureNumber == 0) return Fail(err::ExpressionExpected, "procedure");
  if (const int16_t r = CheckBalance(run); r != 0) return r;
  // Ends a body that is left without "return". The jump from StatementProcedure is patched behind
  // this byte, so the surrounding code goes on after it.
  PutByte(plop::End);
  ProcedureNumber = 0;
  GetCoder().ProcedureNumber = 0;
  GetVariables().EndCompileProc();
  PatchHere(ProcedureJump);
  return 0;
}

int16_t TBmxCompiler::StatementDllProc(TCompileRun& run, std::string_view arg) {
  (void)run;
  const std::string_view text = PlTrim(arg);
  TPlScan s{text};
  const int32_t column = StatementColumn;
  const std::string name = s.Word();
  if (name.empty()) return Fail(err::SyntaxError, "", column);
  TMemberAttributes attributes;
  attributes.Name = name;
  // Entry 0 describes the result and the parameters follow from 1. natives runs parallel to
  // Signature and must grow with it.
  attributes.Signature.resize(1);
  std::vector<uint8_t> natives(1, 0);
  // ":" type ["as" native]
  const auto readType = [&](TEasyMemberSignature& entry, uint8_t& native) -> int16_t {
    s.Skip();
    const size_t at = s.Pos;
    const std::string typeName = s.Word();
    const int16_t type = bmxcoresolver::TBmxCoder::FindType(typeName);
    if (type <= 0) return Fail(err::UnknownIdentifier, typeName, column + int32_t(at));
    entry.TypeCode = type;
    // The default for the type is set first; an "as" part replaces it, but only with an external
    // type that suits the script type.
    native = PlDefaultNative(type);
    if (s.TakeWord("as")) {
      s.Skip();
      const size_t nativeAt = s.Pos;
      const std::string nativeName = s.Word();
      native = PlFindNative(nativeName);
      if (native == 0) return Fail(err::UnknownIdentifier, nativeName, column + int32_t(nativeAt));
      if (!PlNativeFits(type, native))
        return Fail(err::TypeMismatch, GetTypeName(type) + "->" + PlNativeNames[native], column + int32_t(nativeAt));
    }
    return 0;
  };
  if (s.Take('(')) {
    while (!s.Take(')')) {
      TEasyMemberSignature entry;
      if (s.TakeWord("var")) entry.Flags = 1;
      entry.Name = s.Word();
      if (entry.Name.empty()) return Fail(err::ExpressionExpected, ")", column + int32_t(s.Pos));
      if (!s.Take(':')) return Fail(err::ExpressionExpected, ":", column + int32_t(s.Pos));
      uint8_t native = 0;
      if (const int16_t r = readType(entry, native); r != 0) return r;
      attributes.Signature.push_back(entry);
      natives.push_back(native);
      if (s.Take(';')) continue;
      if (s.Peek() != ')') return Fail(err::ExpressionExpected, ")", column + int32_t(s.Pos));
    }
  }
  if (s.Take(':')) {
    uint8_t native = 0;
    if (const int16_t r = readType(attributes.Signature[0], native); r != 0) return r;
    natives[0] = native;
  }
  if (!s.TakeWord("LIBRARY")) return Fail(err::ExpressionExpected, "LIBRARY", column + int32_t(s.Pos));
  const char quote = s.Peek();
  if (quote != '\'' && quote != '"') return Fail(err::ExpressionExpected, "'", column + int32_t(s.Pos));
  const size_t close = text.find(quote, s.Pos + 1);
  if (close == std::string_view::npos) return Fail(err::ExpressionExpected, "'", column + int32_t(text.size()));
  const std::string library(text.substr(s.Pos + 1, close - s.Pos - 1));
  s.Pos = close + 1;
  if (!s.AtEnd() && !s.Take(';')) return Fail(err::ExpressionExpected, ";", column + int32_t(s.Pos));
  if (!s.AtEnd()) return Fail(err::ExpressionExpected, ";", column + int32_t(s.Pos));
  // A library is a plain file name, looked for only in the program's and
  // the configured directories.
  if (library.empty() || library.find_first_of("/\\:") != std::string::npos || library == "." || library == "..")
    return Fail(err::SyntaxError, library, column);
  // If the services offer no external calls of this class, the statement is refused with
  // UnsupportedFeature. A false return from AddExtCall is reported as a duplicate name.
  auto* calls = dynamic_cast<bmxfunctions::TBmxExternalCalls*>(Svc.GetExternalCalls());
  if (!calls) return Fail(err::UnsupportedFeature, name, column);
  if (!calls->AddExtCall(library, attributes, natives)) return Fail(err::DuplicateIdentifier, name, column);
  return 0;
}

int16_t TBmxCompiler::ReadIncludeText(std::string_view path, bool charset, TTextList& text, std::string& fullName) {
  namespace fs = std::filesystem;
  std::string name(path);
  // A name without an extension gets ".mod". The directory of the file being compiled comes first,
  // then the search paths in their order, so a file beside the source hides one of the same name
  // elsewhere.
  if (fs::path(name).extension().empty()) name += ".mod";
  const fs::path base = fs::path(FileName).parent_path();
  const fs::path first = fs::path(name).is_absolute() ? fs::path(name) : base / name;
  fullName = first.string();
  if (ReadTextNew(fullName, text, charset, 256) == 0) return 0;
  for (const std::string& directory : SearchPaths) {
    const std::string candidate = (fs::path(directory) / name).string();
    // A failed attempt may have left lines in the list, so it is emptied before the next one.
    text.clear();
    if (ReadTextNew(candidate, text, charset, 256) == 0) {
      fullName = candidate;
      return 0;
    }
  }
  // When nothing is found, the error names the first place looked at rather than the last.
  fullName = first.string();
  return err::FileNotFound;
}

int16_t TBmxCompiler::StatementInclude(TCompileRun& run, std::string_view arg) {
  TPlScan s{PlStripTail(arg)};
  std::string path(s.Text);
  bool charset = false;
  if (const size_t comma = path.rfind(','); comma != std::string::npos) {
    // An optional number after the last comma sets charset, where any value but 0 means true. Text
    // that is no number counts as 0 here, whereas StatementUses refuses it.
    charset = std::strtol(path.c_str() + comma + 1, nullptr, 10) != 0;
    path.resize(comma);
  }
  path = std::string(PlTrim(path));
  if (path.size() >= 2 && (path.front() == '\'' || path.front() == '"') && path.back() == path.front())
    path = path.substr(1, path.size() - 2);
  if (path.empty()) return Fail(err::SyntaxError, "");
  // The depth limit also stops a text that includes itself, as includes are not checked for
  // cycles.
  if (IncludeDepth >= MaxIncludeDepth) return Fail(err::NotEnoughMemory, path);
  TTextList text;
  std::string fullName;
  if (ReadIncludeText(path, charset, text, fullName) != 0) return Fail(err::FileNotFound, fullName);
  ++IncludeDepth;
  // Compiled as a unit at the current code position, with its own block stack but in the open
  // procedure. FileName is switched meanwhile, so nested includes are looked for beside the
  // included file.
  const int16_t r = Compile(run.ClassId, text, fullName, mtUnit, run.Target);
  --IncludeDepth;
  if (r != 0) {
    Error = int16_t(-r);
    return r;
  }
  // The included text's closing opcode goes again.
  --Prg->CodePos;
  Prg->Code.resize(size_t(Prg->CodePos - 1));
  return 0;
}

int16_t TBmxCompiler::StatementUses(TCompileRun& run, std::string_view arg) {
  TPlScan s{PlStripTail(arg)};
  std::string path(s.Text);
  bool charset = false;
  if (const size_t comma = path.rfind(','); comma != std::string::npos) {
    const std::string number(PlTrim(std::string_view(path).substr(comma + 1)));
    char* endp = nullptr;
    const long v = std::strtol(number.c_str(), &endp, 10);
    if (number.empty() || *endp != '\0') return Fail(err::ExpressionExpected, "<Number>");
    charset = v != 0;
    path.resize(comma);
  }
  path = std::string(PlTrim(path));
  if (path.size() >= 2 && (path.front() == '\'' || path.front() == '"') && path.back() == path.front())
    path = path.substr(1, path.size() - 2);
  if (path.empty()) return Fail(err::SyntaxError, "");
  ++UsedDepth;
  const int16_t r = IncludeUnit(path, 0, run.Target, charset, run.ClassId);
  --UsedDepth;
  return r;
}

int16_t TBmxCompiler::IncludeUnit(std::string_view path, uint16_t slot, TTargetType target, bool charset,
                                  int16_t classId) {
  bmxvars::TBmxVariables& vars = GetVariables();
  std::string unitName = std::filesystem::path(std::string(path)).filename().string();
  if (std::filesystem::path(unitName).extension().empty()) unitName += ".mod";
  // Units are known by file name without directory, so two files of the same name in different
  // directories are one unit.
  uint16_t unit = vars.FindUnit(unitName);
  std::string source(path);
  if (unit != 0) {
    const bmxvars::TBmxEasyUnit* u = vars.GetUnit(unit);
    // A unit still being compiled means that it uses itself, directly or through others. A
    // compiled unit is only made accessible, so its code is emitted once, at its first use.
    if (u && u->Status == bmxvars::usCompiling) return Fail(err::CyclicUses, unitName);
    if (u && u->Status == bmxvars::usCompiled) {
      if (!vars.IsUnitAccessible(unit)) vars.MakeUnitAccessible(unit);
      return 0;
    }
    if (u && !u->Path.empty()) source = u->Path;  // registered, still to compile
  }
  if (IncludeDepth >= MaxIncludeDepth) return Fail(err::NotEnoughMemory, path);
  TTextList text;
  std::string fullName;
  if (ReadIncludeText(source, charset, text, fullName) != 0) return Fail(err::FileNotFound, fullName);
  if (unit == 0) {
    int16_t error = 0;
    // The extension decides the kind: ".job" and ".txt" compile as reports of their own,
    // everything else as a module.
    unit = vars.AddUnit(unitName, fullName, error, PlIsJobText(unitName) ? bmxvars::utJob : bmxvars::utModule, "", "");
    if (unit == 0) return Fail(error != 0 ? error : err::NotEnoughMemory, unitName);
  }
  const bool module = vars.GetUnit(unit)->Kind != bmxvars::utJob;
  // A job text compiles as a program of its own: the report state of the
  // text that uses it (or of the unit before it) comes back afterwards.
  struct TReportScope {
    TBmxCompiler& C;
    std::array<int32_t, 9> Bands;
    uint16_t GroupVariable;
    int16_t FooterLines;
    bool ReportFlag;
    int32_t CurrentBand, MainLoopRecord;
    TBmxRltnIdxSet MainSet;
    std::vector<TOpenLoop> OpenLoops;
    explicit TReportScope(TBmxCompiler& c)
        : C(c), Bands(c.Prg->Bands), GroupVariable(c.Prg->GroupVariable), FooterLines(c.Prg->FooterLines),
          ReportFlag(c.Prg->ReportFlag), CurrentBand(c.Report.CurrentBand), MainLoopRecord(c.MainLoopRecord),
          MainSet(c.MainSet), OpenLoops(c.OpenLoops) {}
    // Runs on every return from here on, so the outer report gets its bands and open loops back
    // even when the unit fails.
    ~TReportScope() {
      C.Prg->Bands = Bands;
      C.Prg->GroupVariable = GroupVariable;
      C.Prg->FooterLines = FooterLines;
      C.Prg->ReportFlag = ReportFlag;
      C.Report.CurrentBand = CurrentBand;
      C.MainLoopRecord = MainLoopRecord;
      C.MainSet = MainSet;
      C.OpenLoops = std::move(OpenLoops);
    }
  } reportScope(*this);
  const int32_t start = Prg->CodePos;
  // The unit's code stands where it is used and runs there; its
  // procedures are jumped over and called through the symbol store.
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  TBmxEvalContext* context = Context ? Context : solver.GetEvalContext();
  const uint16_t savedPrimary = context ? context->GetPrimaryRltnIdx() : 0;
  // The primary table is changed only when a slot is given, and is put back before the result is
  // looked at.
  if (slot != 0 && context) context->SetPrimaryRltnIdx(slot);
  const bool savedStrict = solver.GetStrictTypes();
  const bool savedModule = ModuleMode;
  ModuleMode = module;
  vars.BeginCompileUnit(unit);
  const uint16_t savedProcedure = ProcedureNumber;
  const uint16_t savedCoderProcedure = GetCoder().ProcedureNumber;
  // The unit may be used from within a procedure; its own code must not count as part of that one,
  // so both numbers are zero during its compile.
  ProcedureNumber = 0;
  GetCoder().ProcedureNumber = 0;
  ++IncludeDepth;
  const int16_t r = Compile(classId, text, fullName, module ? mtUnit : mtProgram, target);
  --IncludeDepth;
  ProcedureNumber = savedProcedure;
  GetCoder().ProcedureNumber = savedCoderProcedure;
  // Called for a failed compile as well, to match BeginCompileUnit; start is where the unit's code
  // begins.
  EndCompileUnit(start);
  ModuleMode = savedModule;
  solver.SetStrictTypes(savedStrict);
  if (slot != 0 && context) context->SetPrimaryRltnIdx(savedPrimary);
  if (r != 0) {
    Error = int16_t(-r);
    return r;
  }
  // The unit's closing opcode goes again.
  --Prg->CodePos;
  Prg->Code.resize(size_t(Prg->CodePos - 1));
  return 0;
}

int16_t TBmxCompiler::StatementTable(TCompileRun& run, TCommandType kind, std::string_view arg) {
  const std::string_view text = PlStripTail(arg);
  bmxcoresolver::TBmxCoreSolver& solver = GetSolver();
  // "append" and "replace" are allowed anywhere; the other statements set up table access and are
  // limited to the areas TableStatementArea accepts.
  if (kind != _APPEND && kind != _ERSETZE && !TableStatementArea()) return Fail(err::KeywordNotAllowed, "");
  switch (kind) {
    case _PRIMAERDATEI: {
      const std::string name(PlTrim(text));
      const int16_t slot = Svc.FindRltnIdx(name);
      // The operand is a single byte, hence the limit of 255.
      if (slot <= 0 || slot > 255) return Fail(err::TableNotOpen, name);
      PutByte(plop::Primary);
      PutByte(uint8_t(slot));
      // The new primary table must apply at once, since the lines that follow are checked against
      // it; the emitted opcode does the same when the program runs.
      if (Context) Context->SetPrimaryRltnIdx(uint16_t(slot));
      if (TBmxEvalContext* c = solver.GetEvalContext(); c && !Context) c->SetPrimaryRltnIdx(uint16_t(slot));
      if (TBmxEvalSession* session = solver.GetEvalSession()) session->SetPrimaryRltnIdx(uint16_t(slot));
      return 0;
    }
    case _APPEND:
    case _ERSETZE: {
      std::string code;
      bmxcoresolver::TBmxCoreCoder& coder = GetCoder();
      TBmxRltnIdxSet used;
      const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : 0;
      if (const int16_t r = coder.Transform(run.ClassId, primary, code, used, PlWide(text)); r < 0)
        return Fail(int16_t(-r), platform::WideToAnsi(coder.ErrorText),
                    StatementColumn + std::max<int32_t>(Svc.GetLastErrorPosition(), 1) - 1);
      int16_t error = 0;
      if (kind == _APPEND) {
        TBmxRltnIdxSet slots = used;
        solver.EasyAppend(code, true, Context, slots, error);
      } else {
        solver.EasyReplace(code, true, Context, error);
      }
      if (error > 0) return Fail(error, platform::WideToAnsi(solver.ErrorText));
      PutByte(plop::Text);
      PutString(code);
      PutByte(kind == _APPEND ? plop::Append : plop::Replace);
      return 0;
    }
    case _RELATION:
      // The links hold while the rest compiles.
      if (const int16_t r = InitRelation(text, false); r < 0)
        return Fail(int16_t(-r), Svc.GetLastErrorDetail());
      [[fallthrough]];
    case _FILTER:
    case _ZUGRIFF:
      PutByte(plop::Text);
      PutString(text);
      PutByte(kind == _FILTER ? plop::Filter : kind == _ZUGRIFF ? plop::Access : plop::Relation);
      return 0;
    case _SELEKTION: {
      std::string code;
      // Translated only to check the condition; the opcode gets the source text, not this code.
      if (const int16_t r = TranslateCondition(run.ClassId, text, code, StatementColumn); r != 0) return r;
      PutByte(plop::Text);
      PutString(text);
      PutByte(plop::Selection);
      return 0;
    }
    case _SORTIERUNG: {
      std::string t(text);
      // The order must be one an index of the primary table can give.
      TBmxEvalContext* context = Context ? Context : solver.GetEvalContext();
      const uint16_t primary = context ? context->GetPrimaryRltnIdx() : 0;
      TLongIndexVector vector{};
      // A leading "!" is a mark. The order is tried with it and, if that fails, without it, and
      // the emitted text never contains it: "!name" is stored as "name".
      const bool marked = !t.empty() && t.front() == '!';
      if (primary == 0 || (GetCoder().TranslateIndexExpression2(t, primary, vector) < 0 &&
                           (!marked || GetCoder().TranslateIndexExpression2(t.substr(1), primary, vector) < 0)))
        return Fail(err::NoUsableIndex, t);
      if (!t.empty() && t.front() == '!') t.erase(0, 1);
      PutByte(plop::Text);
      PutString(t);
      PutByte(plop::Sort);
      return 0;
    }
    default: return Fail(err::IllegalCommand, run.LineText);
  }
}

// --- Dump ----------------------------------------------------------------------------------------------------

std::string TBmxCompiler::Dump() const {
  // Walks the code from position 1 and prints a line per opcode as "position:opcode" with its
  // operands. The operand sizes here must match what the emitting methods write; a wrong one puts
  // all following lines out of step.
  const std::string& code = Prg->Code;
  std::string out;
  int32_t p = 1;
  const int32_t end = int32_t(code.size());
  // Reading past the end gives zeros, so code that is cut off can still be listed.
  auto byteAt = [&](int32_t q) { return q >= 1 && q <= end ? uint8_t(code[size_t(q - 1)]) : uint8_t(0); };
  auto wordAt = [&](int32_t q) { return uint16_t(byteAt(q) | byteAt(q + 1) << 8); };
  auto int32At = [&](int32_t q) {
    return int32_t(uint32_t(byteAt(q)) | uint32_t(byteAt(q + 1)) << 8 | uint32_t(byteAt(q + 2)) << 16 |
                   uint32_t(byteAt(q + 3)) << 24);
  };
  auto& coder = const_cast<TBmxCompiler*>(this)->GetCoder();
  while (p <= end) {
    const uint8_t op = byteAt(p);
    out += std::to_string(p) + ":" + std::to_string(op);
    ++p;
    switch (op) {
      case plop::Jump:
      case plop::JumpFalse:
      case plop::Try:
        // Printed as an absolute position, counted from the field like the jump itself: a field at
        // 6 holding 10 prints "->16".
        out += " ->" + std::to_string(p + int32At(p));
        p += 4;
        break;
      case plop::Assign:
      case plop::AssignDef:
        out += " v" + std::to_string(wordAt(p));
        p += 2;
        break;
      case plop::Primary:
        out += " r" + std::to_string(byteAt(p));
        p += 1;
        break;
      case plop::LineMarker:
        out += " u" + std::to_string(wordAt(p)) + " l" + std::to_string(wordAt(p + 2));
        p += 4;
        break;
      case plop::PrintSource:
        out += " n" + std::to_string(int32At(p));
        p += 4;
        break;
      case plop::Condition:
      case plop::Expression:
      case plop::TextExpression:
      case plop::StringValue:
      case plop::Text:
      case plop::Font:
      case plop::SetFont: {
        const uint16_t length = wordAt(p);
        // The position of the length counts from 1 and the string index from 0, so p + 1 is the
        // first byte after the two length bytes. The limit keeps the start within the code, which
        // substr requires.
        const std::string s = code.substr(size_t(std::min(p + 1, end)), length);
        p += 2 + length;
        if (op == plop::Text || op == plop::Font || op == plop::SetFont) {
          out += " '" + s + "'";
        } else {
          int32_t errorPosition = 0;
          // Compiled expressions are turned back into readable text by the coder; plain texts and
          // fonts are printed as they stand.
          out += " [" + coder.Reconvert(0, s, 1, 0, errorPosition) + "]";
        }
        break;
      }
      case plop::SubReport: {
        // The loop record: its relation, end and selection length.
        const int32_t selection = byteAt(p + 126);
        out += " r" + std::to_string(wordAt(p + 68)) + " end" + std::to_string(int32At(p + 64)) +
               (byteAt(p + 71) ? " sorted" : "") + " sel" + std::to_string(selection);
        // Skips the 126-byte record, the length byte, the selection and two more bytes: a
        // selection of 10 bytes makes 139.
        p += 126 + 1 + selection + 2;
        break;
      }
      default: break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace brenmox
