// String and file-system words (groups 201 and 206) and the string
// operations behind them.
//
// Searching, cutting and exchanging work on the wide text itself: passing it
// through the 8-bit code page first would turn every character the code
// page lacks into "?" and make different characters equal.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "brenmox/expr/bmxcgi.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxwordcodes.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxfulltext.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

using bmxcoresolver::TBmxCoreSolver;

// --- Operations ------------------------------------------------------------------------------------

std::u16string EasyUpper(std::u16string_view text) { return ToUpperW(text); }
std::u16string EasyLower(std::u16string_view text) { return ToLowerW(text); }
// Counts UTF-16 units, so a character stored as a surrogate pair counts as 2.
int64_t EasyLength(std::u16string_view text) { return int64_t(text.size()); }
// Returns the first UTF-16 unit unchanged, so the result can exceed 255. Empty text gives 0, the
// same as a leading NUL.
int64_t EasyAscii(std::u16string_view text) { return text.empty() ? 0 : int64_t(text[0]); }

std::u16string EasyChr(int64_t code) { return std::u16string(1, char16_t(uint16_t(code % 65535))); }

// Positions count from 1, which leaves 0 free for "not found": "lo" in "hello" gives 4. An empty
// part also gives 0, although find would report a match at the start.
int64_t EasyPos(std::u16string_view part, std::u16string_view text) {
  if (part.empty()) return 0;
  const size_t at = text.find(part);
  return at == std::u16string_view::npos ? 0 : int64_t(at) + 1;
}

// Counts overlapping matches, because the search resumes one character after the last hit and not
// behind it: "aa" in "aaaa" gives 3. The test for an empty part is needed, since find matches an
// empty string at every position.
int64_t EasyScan(std::u16string_view part, std::u16string_view text) {
  if (part.empty()) return 0;
  int64_t count = 0;
  for (size_t at = text.find(part); at != std::u16string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Only the first entry of characters is used: trimming "xyab" with "xy" removes the x and leaves
// "yab". An empty characters argument means a space, which is what the script word passes when its
// second argument is left out.
std::u16string EasyLTrim(std::u16string_view text, std::u16string_view characters) {
  const char16_t c = characters.empty() ? u' ' : characters[0];
  size_t i = 0;
  while (i < text.size() && text[i] == c) ++i;
  return std::u16string(text.substr(i));
}

// Mirror of EasyLTrim at the other end, with the same rule of one trimmed character and a space as
// the default. Text made up of that character alone becomes empty.
std::u16string EasyRTrim(std::u16string_view text, std::u16string_view characters) {
  const char16_t c = characters.empty() ? u' ' : characters[0];
  size_t n = text.size();
  while (n > 0 && text[n - 1] == c) --n;
  return std::u16string(text.substr(0, n));
}

// A count below 1 gives an empty string and a count beyond the length gives the whole text. The
// comparison is made in 64 bits before the cast, so a huge count is not cut down to a small one.
std::u16string EasyLeftStr(std::u16string_view text, int64_t count) {
  if (count < 1) return {};
  return std::u16string(text.substr(0, size_t(std::min<int64_t>(count, int64_t(text.size())))));
}

std::u16string EasyRightStr(std::u16string_view text, int64_t count) {
  if (count < 1) return {};
  // Limiting n to the length keeps text.size() - n below from wrapping around. For "abcd" and a
  // count of 2 the cut starts at index 2 and gives "cd".
  const size_t n = size_t(std::min<int64_t>(count, int64_t(text.size())));
  return std::u16string(text.substr(text.size() - n));
}

std::u16string EasyNTimes(std::u16string_view text, int64_t count) {
  std::u16string result;
  // The test for empty text also protects the division in the overflow check that follows.
  if (count < 1 || text.empty()) return result;
  // A length the product cannot even express is as far out of reach as
  // one that no allocation can hold.
  if (count > INT64_MAX / int64_t(text.size())) throw std::bad_alloc();
  // Growing an empty string with the text as the pattern repeats it: "ab" with a count of 3 asks
  // for length 6 and gives "ababab".
  EasyBuildString(result, text, count * int64_t(text.size()));
  return result;
}

std::u16string EasyExchange(std::u16string_view text, std::u16string_view old, std::u16string_view replacement) {
  std::u16string result(text);
  TauschW(result, old, replacement);
  return result;
}

// Sets text to exactly newLength characters, cutting it or appending the pattern from its first
// character on. "ab" with pattern "xyz" and length 7 becomes "abxyzxy". An empty pattern can still
// shorten the text but never lengthen it. The pattern must not be a view into text, because
// reserve may move the buffer it points to.
void EasyBuildString(std::u16string& text, std::u16string_view pattern, int64_t newLength) {
  // A negative length has to become 0 before the casts to size_t, where it would turn into a huge
  // number.
  if (newLength < 0) newLength = 0;
  const size_t oldLength = text.size();
  if (size_t(newLength) <= oldLength || pattern.empty()) {
    if (size_t(newLength) < oldLength) text.resize(size_t(newLength));
    return;
  }
  // Beyond what a string can hold: the caller reports it as lack of memory,
  // not as the library's message of a failed reservation.
  if (uint64_t(newLength) > text.max_size()) throw std::bad_alloc();
  text.reserve(size_t(newLength));
  for (size_t i = 0; text.size() < size_t(newLength); ++i) text.push_back(pattern[i % pattern.size()]);
}

std::u16string EasyFillStr(std::u16string_view text, std::u16string_view fill, int64_t length) {
  std::u16string result(text);
  // With an empty fill the text is returned whole; EasyBuildString would still cut it if length
  // were smaller.
  if (!fill.empty()) EasyBuildString(result, fill, length);
  return result;
}

// Works on the low 32 bits, so -1 gives "FFFFFFFF". digits is a minimum width and never cuts: 255
// with 4 digits gives "00FF", while 74565 with 2 digits still gives "12345".
std::u16string EasyHexStr(int64_t value, int64_t digits) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  uint32_t v = uint32_t(uint64_t(value));
  std::u16string text;
  // The body runs once before the test, so 0 gives "0" and not an empty string. Digits come out
  // lowest first and are therefore inserted at the front.
  do {
    text.insert(text.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  // The padding stops at a total of 255 characters. A zero or negative width adds nothing.
  const int64_t width = std::min<int64_t>(digits, 255);
  if (int64_t(text.size()) < width) text.insert(0, size_t(width - int64_t(text.size())), u'0');
  return text;
}

namespace {
// The separators and the fill are single characters of the code page.
char Narrow(char16_t c) { return platform::WideToAnsi(std::u16string_view(&c, 1))[0]; }
// Clamping before the cast matters: a large 64-bit width would otherwise wrap in int16_t and could
// arrive as a small or negative one.
int16_t Width(int64_t width) { return int16_t(std::clamp<int64_t>(width, 0, 80)); }
int16_t Precision(int64_t precision) { return int16_t(std::clamp<int64_t>(precision, 0, 11)); }
}  // namespace

std::u16string StrFormat(double x, int64_t width, int64_t precision, char16_t thousands, char16_t fill,
                         char16_t decimal) {
  // A thousands value of 0 is handed on as '\0' directly, without the code page conversion that
  // the other two characters go through.
  return platform::AnsiToWide(StrForm(x, Width(width), Precision(precision), thousands == 0 ? '\0' : Narrow(thousands),
                                      Narrow(fill), Narrow(decimal)));
}

std::u16string StrFormat(int64_t n, int64_t width, int64_t precision, char16_t thousands, char16_t fill,
                         char16_t decimal) {
  return platform::AnsiToWide(StrForm(n, Width(width), Precision(precision), thousands == 0 ? '\0' : Narrow(thousands),
                                      Narrow(fill), Narrow(decimal)));
}

// Keeps the first letter in upper case and adds up to three digits, skipping zeros and a digit
// equal to the one before. "Tymczak" gives T522: m is 5, c is 2, z repeats the 2, and k counts
// again because the a between them reset the digit. Short results are filled up with "0".
std::u16string EasySoundex(std::u16string_view text) {
  if (text.empty()) return {};
  // On the 8-bit form: the letters the code is made of are ASCII.
  const std::string s = platform::WideToAnsi(text);
  static constexpr char kCodes[] = "01230120022455012623010202";  // A..Z
  std::string code;
  code.push_back(Caps(s[0]));
  // Characters outside A to Z get '0' like the vowels, so they add no digit but do separate equal
  // ones.
  auto digitOf = [](char c) -> char {
    const char u = Caps(c);
    return u >= 'A' && u <= 'Z' ? kCodes[u - 'A'] : '0';
  };
  // Starting with the first letter's own digit suppresses a second letter of the same group: in
  // "Pfister" the f adds nothing, since P and F both have 1.
  char previous = digitOf(s[0]);
  for (size_t i = 1; i < s.size() && code.size() < 4; ++i) {
    const char u = Caps(s[i]);
    if (u == 'H' || u == 'W') continue;  // the previous letter's digit stays in force
    const char d = digitOf(s[i]);
    if (d != '0' && d != previous) code.push_back(d);
    // Set even when d is '0' or was skipped as a repeat, so that a vowel lets the same digit
    // appear again.
    previous = d;
  }
  while (code.size() < 4) code.push_back('0');
  return platform::AnsiToWide(code);
}

std::u16string EasySwap(std::u16string_view text) {
  std::u16string s(text);
  SwitchStringW(s);
  return s;
}

// Strips spaces, not tabs or line breaks, from both ends and adds a line end only if something is
// left. Blank input therefore yields an empty string and no empty line.
std::u16string EasyTestLn(std::u16string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && text[a] == u' ') ++a;
  while (b > a && text[b - 1] == u' ') --b;
  std::u16string s(text.substr(a, b - a));
  if (!s.empty()) s += u"\r\n";
  return s;
}

std::u16string EasyConvertHtml(std::u16string_view text) {
  std::u16string s(text);
  ConvertHTMLW(s);
  return s;
}

// --- File system ---------------------------------------------------------------------------------------

bool FileNameArgument(std::u16string_view name, std::string& systemName) {
  if (name.size() > 255) return false;
  bool lossy = false;
  // A lossy conversion is refused because the substituted characters could name a different file
  // from the one the script meant.
  systemName = platform::WideToAnsi(name, &lossy);
  // System calls end a path at the first NUL, so a name containing one would reach them shortened.
  return !lossy && systemName.find('\0') == std::string::npos;
}

namespace {
// The Windows number of a failure the platform layer left, or of errno.
uint32_t LastError() { return platform::GetLastError(); }
}  // namespace

// Returns 0 when created, 1 when the name already exists, 3 when access is denied and 2 for any
// other failure, an unusable name included.
int64_t EasyMakeDir(std::u16string_view name) {
  std::string path;
  if (!FileNameArgument(name, path)) return 2;
  if (platform::CreateDir(path)) return 0;
  // The error has to be fetched directly after the failed call, before another platform call can
  // replace it.
  switch (LastError()) {
    case 80:
    case 183:
      return 1;
    case 5:
      return 3;
    default:
      return 2;
  }
}

// Returns 0 on success, 1 when the directory is not found, 2 when access is denied and 3
// otherwise. The numbers differ from those of EasyMakeDir. The change applies to the whole
// process, so relative paths elsewhere follow it.
int64_t EasyChDir(std::u16string_view name) {
  std::string path;
  if (!FileNameArgument(name, path) || path.empty()) return 3;
  std::string target;
  if (!platform::MapName(path, target)) return 3;
  const platform::ResolvedPath resolved = platform::ResolvePath(target);
  if (::chdir(resolved.Path.c_str()) == 0) return 0;
  // errno is turned into the Windows number so that the cases read like those of the other
  // directory functions; nothing may run between chdir and this line.
  switch (platform::ErrorFromErrno(errno)) {
    case 2:
    case 3:
      return 1;
    case 5:
      return 2;
    default:
      return 3;
  }
}

// Returns 0 when removed, 1 when the directory is not empty, 2 when it is not found, 3 when access
// is denied and 4 otherwise.
int64_t EasyRemDir(std::u16string_view name) {
  std::string path;
  if (!FileNameArgument(name, path)) return 4;
  if (platform::RemoveDir(path)) return 0;
  switch (LastError()) {
    case 145:
      return 1;
    case 2:
    case 3:
      return 2;
    case 5:
      return 3;
    default:
      return 4;
  }
}

int64_t EasyDelFile(std::u16string_view name) {
  std::string path;
  if (!FileNameArgument(name, path)) return 123;  // the system's "invalid name"
  return int16_t(DelFile(path));
}

int64_t EasyIsFile(std::u16string_view name) {
  std::string path;
  return FileNameArgument(name, path) && Existiert(path) ? 1 : 0;
}

// Gives the size in bytes of a regular file. A missing file, a directory or an unusable name gives
// -1, which keeps 0 for a file that is really empty.
int64_t EasyGetSize(std::u16string_view name) {
  std::string path, target;
  // RAMTEXT, in any mix of case, names the text held in memory and is recognised before any path
  // mapping. A file of that name on disk is therefore not reached by the bare name.
  if (StrCmpIWide(name, u"RAMTEXT") == 0 && name.size() == 7) {
    // Held until RamTextSize has returned, so that another thread using the same lock cannot
    // change the text meanwhile.
    std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
    return RamTextSize();
  }
  if (!FileNameArgument(name, path) || !platform::MapName(path, target)) return -1;
  struct stat st {};
  const platform::ResolvedPath resolved = platform::ResolvePath(target);
  if (::stat(resolved.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

int64_t IOResultToEasyResult(int32_t ioResult) {
  if (ioResult == 0) return 0;
  return ioResult == 5 ? 1 : 2;
}

// --- Group 201 ---------------------------------------------------------------------------------------

namespace {

// Val and ValStr: the argument compiled and evaluated in the solver's
// session. The text is run as code, so it must never come from outside
// (a CGI parameter, a file of unknown origin).
void EvaluateText(TBmxCoreSolver& solver, std::u16string_view text, bool asString, TBmxVariant& value) {
  // Each early exit goes through here, so the caller receives a value of the expected type even
  // after an error. asString affects only this default; a successful result is copied with the
  // type the expression produced.
  const auto fallback = [&] {
    if (asString)
      BmxVariantSetStringValue(value, u"");
    else
      BmxVariantSetDoubleValue(value, 0);
  };
  if (text.empty() || !solver.GetEM()) return fallback();
  bmxcoresolver::TBmxCoreCoder* coder = solver.GetCoder();
  if (!coder) {
    solver.SetError(err::UnsupportedFeature);
    return fallback();
  }
  std::string code;
  TBmxRltnIdxSet used;
  const uint16_t primary = solver.GetEvalContext() ? solver.GetEvalContext()->GetPrimaryRltnIdx() : uint16_t(0);
  // The text is first translated into code relative to the current primary table. A negative
  // return is an error number with its sign reversed, hence the -r below.
  const int16_t r = coder->Transform(0, primary, code, used, text);
  if (r < 0) {
    solver.SetErrorW(int16_t(-r), coder->ErrorText);
    return fallback();
  }
  // The restriction to a single factor belongs to the surrounding expression. It is lifted so that
  // the inner text is evaluated as a whole, and put back before the error check so that no exit
  // leaves it changed.
  const bool factorOnly = solver.GetFactorOnly();
  solver.SetFactorOnly(false);
  int32_t position = 1;
  uint16_t highest = 0;
  TBmxVariant result;
  const int16_t error = solver.CalcExpression(solver.CurrentObject, code, position, solver.Mode, result, highest);
  solver.SetFactorOnly(factorOnly);
  // Passed on even when the evaluation failed; the solver's mark only ever rises here.
  if (highest > solver.HighestRltnPos) solver.HighestRltnPos = highest;
  if (error > 0) {
    solver.SetErrorW(error, solver.ErrorText);
    return fallback();
  }
  BmxVariantCopy(value, result);
}

// Handler for words with one string argument. The sub-code, the argument and the closing
// parenthesis are consumed before the word is chosen, so the read position is right even when em
// is false. Words that act outside the expression are then skipped and give 0 or an empty string,
// which keeps the result type the same. If reading fails, value stays untouched.
void StringFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  std::u16string arg;
  if (!solver.ReadStringParam(arg, '(', true, u"") || !solver.SkipKlammerZu()) return;
  const bool em = solver.GetEM();
  const auto setInt = [&](int64_t n) { BmxVariantSetInt64Value(value, n); };
  const auto setText = [&](std::u16string_view s) { BmxVariantSetStringValue(value, s); };
  TBmxLanguageEvents& events = solver.GetEvents();
  switch (sub) {
    case stringword::Soundex: return setText(EasySoundex(arg));
    case stringword::Upper: return setText(EasyUpper(arg));
    case stringword::DelFile: return setInt(em ? EasyDelFile(arg) : 0);
    case stringword::Length: return setInt(EasyLength(arg));
    case stringword::Swap: return setText(EasySwap(arg));
    case stringword::Asc: return setInt(EasyAscii(arg));
    case stringword::GetEnv: {
      std::string name;
      // The name passes the same checks as a file name: at most 255 characters, no loss in the
      // code page and no NUL.
      if (!em || !FileNameArgument(arg, name)) return setText(u"");
      // An unset variable returns a null pointer, which the next line turns into an empty string.
      const char* v = std::getenv(platform::AnsiToUtf8(name).c_str());
      return setText(v ? platform::Utf8ToWide(v) : std::u16string());
    }
    case stringword::IsFile: return setInt(em ? EasyIsFile(arg) : 0);
    case stringword::MakeDir: return setInt(em ? EasyMakeDir(arg) : 0);
    case stringword::ChDir: return setInt(em ? EasyChDir(arg) : 0);
    case stringword::RemDir: return setInt(em ? EasyRemDir(arg) : 0);
    case stringword::SetPara:
      if (em) events.DotCommand(platform::WideToAnsi(arg));
      return setInt(0);
    case stringword::Val: return EvaluateText(solver, arg, false, value);
    case stringword::ValStr: return EvaluateText(solver, arg, true, value);
    case stringword::Compile: return setInt(em ? events.CompileModule(platform::WideToAnsi(arg)) : 0);
    case stringword::GetPara: return setInt(em ? events.GetDotParameter(platform::WideToAnsi(arg.substr(0, 255))) : 0);
    case stringword::OemToAnsi: return setText(ConvertToAnsiW(arg));
    case stringword::AnsiToOem: return setText(ConvertToOemW(arg));
    case stringword::TestKeys: return setText(em ? KeyboardProbe(arg) : std::u16string());
    case stringword::StripHtml: return setText(EasyConvertHtml(arg));
    case stringword::InitFont: return setInt(em ? events.InitFont(platform::WideToAnsi(arg)) : 0);
    case stringword::AllToHtml: {
      std::u16string s(arg);
      ToHTMLW(s, u"");
      return setText(s);
    }
    case stringword::TestLn: return setText(EasyTestLn(arg));
    case stringword::GetSize: return setInt(EasyGetSize(arg));
    case stringword::CgiGetParam:
      return setText(em ? platform::AnsiToWide(CGIFindParameter(platform::WideToAnsi(arg.substr(0, 255))))
                        : std::u16string());
    case stringword::CgiWrite:
    case stringword::CgiWriteLn:
    case stringword::CgiWriteHtm:
      // The three writing words share this call and are told apart by sub. The text is cut to 255
      // characters first.
      return setInt(em ? IOResultToEasyResult(CgiWriteWord(sub, arg.substr(0, 255))) : 0);
    case stringword::Lower: return setText(EasyLower(arg));
    case stringword::RealVal: {
      EasyRealVal(solver, arg, em, value);
      // EasyRealVal leaves null for text that is no number; here that becomes the default real, so
      // the word does not return null.
      if (BmxVariantIsNull(value)) BmxVariantSetDefaultValue(value, bvkReal);
      return;
    }
    default:
      return;
  }
}

void TwoStringsFunction(TBmxCoreSolver& solver, uint8_t, TBmxVariant& value) {
  const uint8_t sub = solver.ReadByte();
  // Unknown sub-codes are turned away before any argument is read.
  if (sub != twostringsword::Pos && sub != twostringsword::Scan && sub != twostringsword::SubPath &&
      sub != twostringsword::LTrim && sub != twostringsword::RTrim)
    return;
  std::u16string first, second;
  // For the two trimming words the second argument may be missing. It then arrives as an empty
  // string, which EasyLTrim and EasyRTrim take as a space.
  const bool optional = sub == twostringsword::LTrim || sub == twostringsword::RTrim;
  if (!solver.ReadStringParam(first, '(', true, u"") || !solver.ReadStringParam(second, ',', !optional, u"") ||
      !solver.SkipKlammerZu())
    return;
  switch (sub) {
    case twostringsword::Pos: return BmxVariantSetInt64Value(value, EasyPos(first, second));
    case twostringsword::Scan: return BmxVariantSetInt64Value(value, EasyScan(first, second));
    case twostringsword::SubPath: return BmxVariantSetStringValue(value, EasySubPath(first, second));
    case twostringsword::LTrim: return BmxVariantSetStringValue(value, EasyLTrim(first, second));
    case twostringsword::RTrim: return BmxVariantSetStringValue(value, EasyRTrim(first, second));
  }
}

}  // namespace

// Parses the text and converts the outcome to a real. Both steps report failure as a negative
// number, and a failed parse skips the conversion. On failure value becomes null, and the error is
// set in the solver only when executing is true, so a pass that does not execute stays silent.
void EasyRealVal(TBmxCoreSolver& solver, std::u16string_view text, bool executing, TBmxVariant& value) {
  TBmxVariant parsed;
  int16_t error = int16_t(-ParseNumericLiteral(text, parsed));
  if (error <= 0) error = int16_t(-solver.ConvertVariant(value, parsed, bvkReal, true));
  if (error > 0) {
    if (executing) solver.SetErrorW(error, text);
    BmxVariantSetNullValue(value);
  }
}

// The handlers are local to this file, so this registration is what connects them to the solver.
// It has to run before expressions with words of groups 201 or 206 are evaluated.
void RegisterStringGroups() {
  bmxcoresolver::SetBmxTagHandler(201, &StringFunction);
  bmxcoresolver::SetBmxTagHandler(206, &TwoStringsFunction);
}

}  // namespace brenmox::bmxfunctions
