/*
 * Renders a report document either to a printing host, through a table of callbacks, or to a text
 * or HTML file. A document runs from NewDocument through InitDocument, which fixes cell size,
 * scale and margins, to EndDocument; Print splits its text at control codes and hands the pieces
 * to OutputSegment, which writes them and moves the cursor in Page. A Page.X of 0 means the line
 * has not begun and the left margin is still due. Lines, state, rest jobs and check sets are saved
 * on the session's one value stack, so their saves and restores have to nest in reverse order.
 */
#include "brenmox/language/bmxprintout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <type_traits>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvariant.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// --- Default callbacks -------------------------------------------------------

int16_t PrnDefBeginPrinting() { return 0; }
void PrnDefEndPrinting() {}
int16_t PrnDefBeginPage() { return 0; }
int16_t PrnDefEndPage(int16_t) { return 0; }
int16_t PrnDefSetFont(const char*, int16_t, uint8_t, uint8_t, uint8_t) { return 0; }
void PrnDefGetPageSize(int32_t* width, int32_t* height) {
  if (width) *width = 10000;
  if (height) *height = 10000;
}
void PrnDefPrintXY(int32_t, int32_t, const TBmxWideChar*) {}
int16_t PrnDefDrawPicture(const void*, int32_t, uint8_t, int16_t, int16_t, int16_t, int16_t) { return 0; }
// The six the host may leave open: one unit per character at 254 dpi, lines
// and styles do nothing.
void PrnDefGetResolution(int32_t* h, int32_t* v) {
  if (h) *h = 254;
  if (v) *v = 254;
}
// A negative length means the text ends at its zero character, so the characters are counted
// first; a null text then measures 0.
void PrnDefGetTextSize(const TBmxWideChar* text, int32_t length, int32_t* width, int32_t* height) {
  if (length < 0) {
    length = 0;
    while (text && text[length]) ++length;
  }
  if (width) *width = length;
  if (height) *height = 1;
}
int16_t PrnDefMoveTo(int16_t, int16_t) { return 0; }
int16_t PrnDefLineTo(int16_t, int16_t) { return 0; }
int16_t PrnDefSetBold(uint8_t) { return 0; }
int16_t PrnDefSetItalic(uint8_t) { return 0; }

// Works on its own copy and fills each open slot, which is why the code below calls through the
// table without testing for null.
TBmxPrintCallbacks WithDefaults(TBmxPrintCallbacks c) {
  if (!c.BeginPrintingFunc) c.BeginPrintingFunc = PrnDefBeginPrinting;
  if (!c.EndPrintingFunc) c.EndPrintingFunc = PrnDefEndPrinting;
  if (!c.BeginPageFunc) c.BeginPageFunc = PrnDefBeginPage;
  if (!c.EndPageFunc) c.EndPageFunc = PrnDefEndPage;
  if (!c.SetFontFunc) c.SetFontFunc = PrnDefSetFont;
  if (!c.GetPageSizeFunc) c.GetPageSizeFunc = PrnDefGetPageSize;
  if (!c.PrintXYFunc) c.PrintXYFunc = PrnDefPrintXY;
  if (!c.DrawPictureFunc) c.DrawPictureFunc = PrnDefDrawPicture;
  if (!c.GetResolutionFunc) c.GetResolutionFunc = PrnDefGetResolution;
  if (!c.GetTextSizeFunc) c.GetTextSizeFunc = PrnDefGetTextSize;
  if (!c.MoveToFunc) c.MoveToFunc = PrnDefMoveTo;
  if (!c.LineToFunc) c.LineToFunc = PrnDefLineTo;
  if (!c.SetBold) c.SetBold = PrnDefSetBold;
  if (!c.SetItalic) c.SetItalic = PrnDefSetItalic;
  return c;
}

// One table serves every print-out in the process. Being a local static, it is built with the
// defaults on first use, before a host has set anything.
TBmxPrintCallbacks& PrnCallbacks() {
  static TBmxPrintCallbacks callbacks = WithDefaults({});
  return callbacks;
}

// Coordinates are computed in wider integers and stored in 16 bits; an overflow sticks at the
// limit instead of wrapping to the other side of the page. 40000 becomes 32767.
int16_t ClampInt16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Folds the letters a to z only and does not depend on the locale; bytes above 127 have to match
// exactly.
bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// What SaveState keeps: plain bytes on the session's value stack.
struct TPrnSavedState {
  int32_t NumX, DenX, NumY, DenY;
  TBmxPageValues Page;
  int16_t FontCount;
  TBmxFontEntry Fonts[MaxReportFonts];
  TBmxReportParams Params;
  TBmxReportBlock Block;
};
// These types go to the stack and come back as raw bytes. A member that owns memory, such as a
// string, would be duplicated or lost that way, so the build stops if one is added.
static_assert(std::is_trivially_copyable_v<TPrnSavedState>);
static_assert(std::is_trivially_copyable_v<TBmxBox>);
static_assert(std::is_trivially_copyable_v<TBmxCheckSet>);

constexpr size_t PrnFileChunk = 64 * 1024;

}  // namespace

// Escapes one character at a time in a single pass, so the ampersands it adds itself are not
// escaped again. Quotes are included, which lets the result stand inside an attribute value as
// well.
std::string HtmlEscapeData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::u16string HtmlEscapeData(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool PrnIsAsciiAlnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// The character an entity name ("lt", "#60", "#x3c") stands for; a name
// this renderer does not know shows as a question mark.
char16_t PrnEntityChar(std::u16string_view name) {
  if (name == u"lt") return u'<';
  if (name == u"gt") return u'>';
  if (name == u"amp") return u'&';
  if (name == u"quot") return u'"';
  if (name == u"apos") return u'\'';
  if (name == u"nbsp") return char16_t(0xA0);
  if (name.size() >= 2 && name[0] == u'#') {
    // The digits start after the x for a hexadecimal number, otherwise right after the number
    // sign: "#x3c" gives 3 * 16 + 12 = 60, the less-than sign.
    const bool hex = name[1] == u'x' || name[1] == u'X';
    uint32_t value = 0;
    size_t digits = 0;
    for (size_t i = hex ? 2 : 1; i < name.size(); ++i, ++digits) {
      const char16_t c = name[i];
      uint32_t d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return u'?';
      value = value * (hex ? 16 : 10) + d;
      // Checked after each digit, so value is at most 0xFFFF before the next multiplication and
      // cannot overflow 32 bits however long the number is.
      if (value > 0xFFFF) return u'?';
    }
    // No digits, a control code or half of a surrogate pair is not a character that can be shown
    // alone.
    if (digits == 0 || value < 32 || (value >= 0xD800 && value <= 0xDFFF)) return u'?';
    return char16_t(value);
  }
  return u'?';
}

// The length of the entity at `at` (an ampersand, letters, digits or a
// number sign, and a semicolon), 0 when there is none.
size_t PrnEntityLength(std::u16string_view text, size_t at) {
  constexpr size_t longestName = 10;
  // For "&lt;" at 0 the scan stops at index 3 on the semicolon and the result is 4, both marks
  // included. The limit on the name keeps a lone ampersand from scanning through a long word.
  size_t i = at + 1;
  while (i < text.size() && i - at - 1 <= longestName && (PrnIsAsciiAlnum(text[i]) || text[i] == u'#')) ++i;
  if (i == at + 1 || i >= text.size() || text[i] != u';') return 0;
  return i + 1 - at;
}

// The length of the tag at `at` (a less-than sign, a letter, a slash or an
// exclamation mark, and everything up to the greater-than sign outside
// quotes), 0 when there is none.
size_t PrnTagLength(std::u16string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  const char16_t next = text[at + 1];
  // A less-than sign followed by a space, as in "a < b", is therefore plain text.
  if (!(PrnIsAsciiAlnum(next) || next == u'/' || next == u'!')) return 0;
  char16_t quote = 0;
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Inside quotes only the same quote character counts, so a greater-than sign in an attribute
    // value does not end the tag.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'>') {
      return i + 1 - at;
    } else if (c == u'<') {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Drops tags and turns each entity into one character. When starts is given it receives the markup
// index of each shown character and then the markup's length: "a<b>&lt;" shows two characters and
// gives 0, 4, 8. Character k with any tags behind it thus spans starts[k] to starts[k + 1].
std::u16string TBmxPrintOut::HtmlShownText(std::u16string_view markup, std::vector<size_t>* starts) {
  std::u16string shown;
  shown.reserve(markup.size());
  if (starts) starts->clear();
  size_t i = 0;
  while (i < markup.size()) {
    const char16_t c = markup[i];
    if (c == u'<') {
      if (const size_t tag = PrnTagLength(markup, i)) {
        i += tag;
        continue;
      }
    }
    if (starts) starts->push_back(i);
    if (c == u'&') {
      if (const size_t entity = PrnEntityLength(markup, i)) {
        shown.push_back(PrnEntityChar(markup.substr(i + 1, entity - 2)));
        i += entity;
        continue;
      }
    }
    shown.push_back(c);
    ++i;
  }
  if (starts) starts->push_back(markup.size());
  return shown;
}

// Uses the same entity test as HtmlShownText, so stepping through markup by this length agrees
// with what is shown. The result is at least 1, even past the end, and a loop built on it moves
// forward.
size_t TBmxPrintOut::HtmlCharLength(std::u16string_view markup, size_t at) {
  if (at < markup.size() && markup[at] == u'&') {
    if (const size_t entity = PrnEntityLength(markup, at)) return entity;
  }
  return 1;
}

void SetPrintCallbacks(const TBmxPrintCallbacks& callbacks) { PrnCallbacks() = WithDefaults(callbacks); }
void ResetPrintCallbacks() { PrnCallbacks() = WithDefaults({}); }
const TBmxPrintCallbacks& GetPrintCallbacks() { return PrnCallbacks(); }

TBmxPrintOut::TBmxPrintOut(int16_t session, TBmxServices& services)
    : SessionHandle(session), Svc(services), Rtf(std::make_unique<TMrvRTFFormatter>()) {}

TBmxPrintOut::~TBmxPrintOut() { DiscardFile(); }

// --- Mapping ---------------------------------------------------------------

void TBmxPrintOut::ComputeMapping() {
  if (MMValue <= 0) {
    NumX = CharW;
    DenX = 1;
    NumY = CharH;
    DenY = 1;
    return;
  }
  int32_t h = 0, v = 0;
  GetPrintCallbacks().GetResolutionFunc(&h, &v);
  NumX = h * MMValue;
  DenX = 254;
  NumY = v * MMValue;
  DenY = 254;
}

void TBmxPrintOut::MeasureCell() {
  int32_t w = 0, h = 0;
  GetPrintCallbacks().GetTextSizeFunc(u"A", 1, &w, &h);
  // A cell of no size would stall every line and page computation.
  CharW = ClampInt16(std::max<int32_t>(w, 1));
  CharH = ClampInt16(std::max<int32_t>(h, 1));
}

// Multiplies before dividing to keep the precision; the 64-bit operand leaves room for the
// product. The fraction is cut off, so converting there and back with RevX can lose a unit.
int16_t TBmxPrintOut::NormX(int64_t value) const { return ClampInt16(DenX ? value * NumX / DenX : value); }
int16_t TBmxPrintOut::NormY(int64_t value) const { return ClampInt16(DenY ? value * NumY / DenY : value); }
// The lower bound of 1 prevents a division by zero while no scale has been set.
int64_t TBmxPrintOut::RevX(int64_t value) const { return value * DenX / std::max<int32_t>(NumX, 1); }
int64_t TBmxPrintOut::RevY(int64_t value) const { return value * DenY / std::max<int32_t>(NumY, 1); }

// --- Document and page -------------------------------------------------------

int16_t TBmxPrintOut::NewDocument(TBmxOutputFormat format, std::string_view fileName) {
  DiscardFile();
  // A document left without its end gives its page back first.
  if (InDocument) EndPage();
  InDocument = true;
  // The copy is taken after EndPage has put back the parameters of an unfinished document; taken
  // earlier, that document's changes would be kept as the new starting values.
  DocumentParams = ReportParams;
  DocumentMMValue = MMValue;
  OutputFormat = format;
  Lines = 0;
  if (fileName.empty()) {
    FileOutput = false;
    return GetPrintCallbacks().BeginPrintingFunc();
  }
  TargetName.assign(fileName);
  TempName = TargetName + ".~tmp";
  if (!TextFile.Open(TempName, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways,
                     platform::FileShare::DenyWrite)) {
    // With the name cleared, DiscardFile has nothing to delete for a file that was not created.
    TempName.clear();
    Svc.SetLastError(err::WriteError, TargetName);
    FileOutput = false;
    return -err::WriteError;
  }
  FileOutput = true;
  FileError = 0;
  if (OutputFormat == tofHtml) {
    WriteFileLine("<html>");
    WriteFileLine("<head>");
    WriteFileLine("  <meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">");
    WriteFileLine("</head>");
    WriteFileLine("<body>");
  }
  return 0;
}

// The order matters: the cell is measured, then the scale computed from it, then the margins
// converted with that scale. Page width and length are taken over unconverted, since SetPageWidth
// and SetPageLength store them already scaled.
void TBmxPrintOut::InitDocument(int16_t footerReserve) {
  MeasureCell();
  Page.DeltaX = CharW;
  Page.DeltaY = static_cast<int16_t>(CharH / 2);
  VBox = TBmxBox{};
  ComputeMapping();
  Page.PageWidth = ReportParams.PageWidth;
  Page.PageLength = ReportParams.PageLength;
  Page.LeftMargin = NormX(ReportParams.PageOffset);
  Page.TopMargin = NormY(ReportParams.MarginTop);
  Page.RightMargin = NormX(ReportParams.MarginRight);
  Page.BottomMargin = NormY(ReportParams.MarginBottom);
  Page.FooterReserve = footerReserve;
  Page.ColumnOffset = 0;
  Page.X = 0;
  Page.Y = 0;
  // An empty name makes the next SetFont in an HTML document write its font tag, whichever font
  // was used before.
  FontName.clear();
  FontSize = 100;
}

// Puts back the parameters as they stood at NewDocument, undoing margin, size and scale changes
// made while printing. Clearing InDocument makes that happen once per document; a second call only
// resets the page, the box and the styles.
void TBmxPrintOut::EndPage() {
  if (InDocument) {
    ReportParams = DocumentParams;
    MMValue = DocumentMMValue;
    InDocument = false;
  }
  Page = TBmxPageValues{};
  VBox = TBmxBox{};
  Footer = false;
  Italic = Bold = Underline = false;
}

int16_t TBmxPrintOut::EndDocument() {
  if (!FileOutput) {
    GetPrintCallbacks().EndPrintingFunc();
    EndPage();
    return 0;
  }
  if (OutputFormat == tofHtml) {
    while (!HtmlOpenTags.empty()) HtmlClose(HtmlOpenTags.back());
    WriteFileLine("</body>");
    WriteFileLine("</html>");
  }
  FlushFileBuffer();
  // Each step runs only if the ones before it succeeded, so the first error is the one reported.
  // The file is closed before it is renamed. After a failure the temporary file is deleted and an
  // existing target keeps its old content.
  if (FileError == 0 && !TextFile.Flush()) FileError = platform::GetLastError();
  TextFile.Close();
  if (FileError == 0 && !platform::ReplaceFile(TempName, TargetName)) FileError = platform::GetLastError();
  if (FileError != 0) platform::DeleteFile(TempName);
  TempName.clear();
  FileOutput = false;
  EndPage();
  const int32_t error = FileError;
  FileError = 0;
  // The caller gets 0 or a positive 16-bit code; an error that is not positive is reported as 1 so
  // that it still reads as a failure.
  return error == 0 ? 0 : ClampInt16(error > 0 ? error : 1);
}

// The host is told before DiscardFile runs, because that clears FileOutput and the two kinds of
// output could no longer be told apart. A target file from an earlier run is left alone.
void TBmxPrintOut::AbandonDocument() {
  if (!InDocument) return;
  // The printing host hears the end of what it was told began.
  if (!FileOutput) GetPrintCallbacks().EndPrintingFunc();
  DiscardFile();
  EndPage();
}

// Can be called in any state, which NewDocument and the destructor rely on: a closed file and an
// empty name are skipped. Buffered bytes are dropped, not written.
void TBmxPrintOut::DiscardFile() {
  if (TextFile.IsOpen()) TextFile.Close();
  if (!TempName.empty()) platform::DeleteFile(TempName);
  TempName.clear();
  FileBuffer.clear();
  FileOutput = false;
  HtmlOpenTags.clear();
  HtmlOpenTexts.clear();
}

// HtmlOpenTags and HtmlOpenTexts run in parallel, outermost tag first. The full text is kept
// because a font tag has to be written again with its attributes when HtmlClose reopens it.
void TBmxPrintOut::HtmlOpen(char kind, std::string_view tag) {
  WriteFile(tag);
  HtmlOpenTags.push_back(kind);
  HtmlOpenTexts.emplace_back(tag);
}

// Tags have to nest, so those opened after the wanted one are closed with it and then reopened.
// With b and i open, closing b writes </i></b><i> and leaves i on the list. A kind that is not
// open writes nothing.
void TBmxPrintOut::HtmlClose(char kind) {
  const size_t at = HtmlOpenTags.rfind(kind);
  if (at == std::string::npos) return;
  auto closing = [](char k) { return k == 'f' ? "</font>" : k == 'b' ? "</b>" : "</i>"; };
  for (size_t i = HtmlOpenTags.size(); i-- > at;) WriteFile(closing(HtmlOpenTags[i]));
  for (size_t i = at + 1; i < HtmlOpenTags.size(); ++i) WriteFile(HtmlOpenTexts[i]);
  HtmlOpenTags.erase(at, 1);
  HtmlOpenTexts.erase(HtmlOpenTexts.begin() + std::ptrdiff_t(at));
}

void TBmxPrintOut::WriteFile(std::string_view bytes) {
  FileBuffer.append(bytes);
  if (FileBuffer.size() >= PrnFileChunk) FlushFileBuffer();
}

// The first error stays in FileError and later data is thrown away, so a full disk does not make
// the buffer grow. EndDocument reports the error. A short write for which the platform gives no
// error still gets a nonzero code.
void TBmxPrintOut::FlushFileBuffer() {
  if (FileBuffer.empty()) return;
  if (FileError == 0 && TextFile.Write(FileBuffer.data(), FileBuffer.size()) != int64_t(FileBuffer.size()))
    FileError = platform::GetLastError() ? platform::GetLastError() : 29;
  FileBuffer.clear();
}

// Control characters are removed before the conversion to the ANSI code page; the copy is made
// only for text that has some. The OEM step works on the ANSI bytes and so has to come last.
void TBmxPrintOut::WriteFileText(std::u16string_view text) {
  std::string bytes;
  if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c <= 31; })) {
    std::u16string printable;
    printable.reserve(text.size());
    for (char16_t c : text)
      if (c > 31) printable.push_back(c);
    bytes = platform::WideToAnsi(printable);
  } else {
    bytes = platform::WideToAnsi(text);
  }
  if (OutputFormat == tofOemText) ConvertToOem(bytes);
  WriteFile(bytes);
}

void TBmxPrintOut::WriteFileLine(std::string_view line) {
  WriteFile(line);
  WriteFile("\r\n");
}

void TBmxPrintOut::DoStartPage(int16_t line) {
  Page.Y = ClampInt16(int64_t(line) * CharH + Page.TopMargin);
  Page.X = 0;
  VBox.LastLineY = 0;
  VBox.LastLineY2 = 0;
  VBox.RightEnd = 0;
}

// Counts from the top edge of the page, without the top margin that DoStartPage adds, and leaves
// Page.X as it is.
void TBmxPrintOut::DoSetLine(int16_t line) { Page.Y = ClampInt16(int64_t(line) * CharH); }

// Tells whether the given number of lines no longer fits above the footer. With length 1000,
// reserve 100 and bottom margin 50 the limit is 850; from Y 800 with CharH 20, two lines end at
// 840 and fit, three end at 860 and do not. Within the footer the answer is false, otherwise its
// own lines would ask for a new page.
bool TBmxPrintOut::EndOfPage(int16_t lines) const {
  if (Footer) return false;
  return int32_t(Page.PageLength) - Page.FooterReserve - Page.BottomMargin < int32_t(Page.Y) + int32_t(lines) * CharH;
}

// Starts at the same limit that EndOfPage tests against. Footer stays set until the page values
// are reset in EndPage.
void TBmxPrintOut::StartFooter() {
  Page.X = 0;
  Page.Y = ClampInt16(int32_t(Page.PageLength) - Page.BottomMargin - Page.FooterReserve);
  Footer = true;
}

// The offset adds up from column to column: a width of 1000 with margins of 50 and three columns
// moves it by 300 each time. Page.X stays relative to the column, and the offset is added when
// text or a picture is output. A count of 0 or less only returns to the top.
void TBmxPrintOut::BeginNextColumn(int16_t columns) {
  if (columns > 0)
    Page.ColumnOffset =
        ClampInt16(Page.ColumnOffset + (int32_t(Page.PageWidth) - Page.LeftMargin - Page.RightMargin) / columns);
  DoStartPage(0);
}

// The raw value is kept in ReportParams for the next InitDocument. The page in progress changes
// only when paramsOnly is false, and then gets the scaled value. The margin setters below work the
// same way.
void TBmxPrintOut::SetPageOffset(int16_t value, bool paramsOnly) {
  ReportParams.PageOffset = value;
  if (!paramsOnly && IsOnPage()) Page.LeftMargin = NormX(value);
}

void TBmxPrintOut::SetMarginTop(int16_t value, bool paramsOnly) {
  ReportParams.MarginTop = value;
  if (!paramsOnly && IsOnPage()) {
    Page.TopMargin = NormY(value);
    // Moves the cursor to the new margin, so text printed next starts there.
    Page.Y = Page.TopMargin;
  }
}

void TBmxPrintOut::SetMarginBottom(int16_t value, bool paramsOnly) {
  ReportParams.MarginBottom = value;
  if (!paramsOnly && IsOnPage()) Page.BottomMargin = NormY(value);
}

void TBmxPrintOut::SetMarginRight(int16_t value, bool paramsOnly) {
  ReportParams.MarginRight = value;
  if (!paramsOnly && IsOnPage()) Page.RightMargin = NormX(value);
}

// Has no effect off the page or with paramsOnly. The scaled length is also stored in ReportParams,
// because InitDocument copies that value without converting it.
void TBmxPrintOut::SetPageLength(int16_t value, bool paramsOnly) {
  if (paramsOnly || !IsOnPage()) return;
  Page.PageLength = NormY(value);
  ReportParams.PageLength = Page.PageLength;
}

void TBmxPrintOut::SetPageWidth(int16_t value, bool paramsOnly) {
  if (paramsOnly || !IsOnPage()) return;
  Page.PageWidth = NormX(value);
  ReportParams.PageWidth = Page.PageWidth;
}

// Changes the scale for later conversions only; margins already converted keep their device
// values.
void TBmxPrintOut::SetMMValue(int16_t value) {
  MMValue = value;
  if (IsOnPage()) ComputeMapping();
}

// Positions are measured from the page edge, with no margin added. An x that scales to 0 counts as
// the start of a line, so the next Print moves on to the left margin.
int16_t TBmxPrintOut::GotoXY(int64_t x, int64_t y) {
  Page.X = NormX(x);
  Page.Y = NormY(y);
  return 0;
}

void TBmxPrintOut::GotoNormXY(int16_t x, int16_t y) {
  Page.X = x;
  Page.Y = y;
}

int64_t TBmxPrintOut::WhereX() const { return NumX <= 0 ? 0 : RevX(Page.X); }
int64_t TBmxPrintOut::WhereY() const { return NumY <= 0 ? 0 : RevY(Page.Y); }

void TBmxPrintOut::SetLeftMargin() {
  if (Page.X != 0) return;
  // A file has no coordinates, so the margin is written as whole cells of blanks: a margin of 36
  // with CharW 12 gives three.
  if (FileOutput && CharW > 0 && Page.LeftMargin > 0) WriteFile(std::string(size_t(Page.LeftMargin / CharW), ' '));
  Page.X = Page.LeftMargin;
}

void TBmxPrintOut::RenderNewLine() {
  if (FileOutput) {
    if (OutputFormat == tofHtml) WriteFile("<br>");
    WriteFile("\r\n");
  }
  Page.Y = ClampInt16(int32_t(Page.Y) + CharH);
  Page.X = 0;
  ++Lines;
  if (TBmxVariables* vars = Svc.GetVariables()) {
    if (TBmxSingleVariable* line = vars->GetSysVariable(4)) {
      // System variable 4 gets the number of the line about to be printed, counted from 1: after
      // the first line break Lines is 1 and the variable 2.
      TBmxVariant value;
      BmxVariantSetInt64Value(value, int64_t(Lines) + 1);
      line->SetValue(value);
    }
  }
}

// --- Text --------------------------------------------------------------------

int32_t TBmxPrintOut::TextWidth(std::u16string_view text) {
  if (text.empty()) return 0;
  // The host gets a terminated text; the buffer is kept between calls.
  MeasureBuffer.assign(text);
  int32_t w = 0, h = 0;
  GetPrintCallbacks().GetTextSizeFunc(MeasureBuffer.c_str(), int32_t(std::min<size_t>(MeasureBuffer.size(), INT32_MAX)),
                                      &w, &h);
  return w;
}

// Returns at least one character of a text that has any, even if it is wider than the room left.
std::u16string TBmxPrintOut::CutStringToWidth(std::u16string_view text, int32_t width) {
  if (text.size() <= 1 || TextWidth(text) <= width) return std::u16string(text);
  // Widths grow with the text, so the longest prefix that fits is found by
  // halving instead of dropping one character at a time.
  size_t fits = 1, tooLong = text.size();
  // The prefix of length fits is known to fit, apart from the starting value 1, and the one of
  // length tooLong is not. If 5 of 8 characters fit, the middles are 4, 6 and 5, and the loop ends
  // with 5 and 6.
  while (tooLong - fits > 1) {
    const size_t mid = fits + (tooLong - fits) / 2;
    if (TextWidth(text.substr(0, mid)) <= width)
      fits = mid;
    else
      tooLong = mid;
  }
  return std::u16string(text.substr(0, fits));
}

void TBmxPrintOut::OutputSegment(std::u16string_view segment) {
  if (segment.empty()) return;
  std::u16string text(segment);
  // A caret in the text stands for a blank. It is replaced before measuring and cutting, so the
  // widths are those of what is printed.
  std::replace(text.begin(), text.end(), u'^', u' ');
  if (FileOutput) {
    WriteFileText(text);
    // HTML takes the room of what it shows, not of its markup.
    if (OutputFormat == tofHtml) {
      Page.X = ClampInt16(int64_t(Page.X) + TextWidth(HtmlShownText(text, nullptr)));
      return;
    }
  } else {
    // Only host output is cut at the right margin; a file gets the whole text, whatever its width.
    text = CutStringToWidth(text, int32_t(Page.PageWidth) - Page.RightMargin - Page.X);
    GetPrintCallbacks().PrintXYFunc(int32_t(Page.X) + Page.ColumnOffset, Page.Y, text.c_str());
  }
  Page.X = ClampInt16(int64_t(Page.X) + TextWidth(text));
}

// Characters below 32 are commands and are not printed. Each one ends the segment before it, so
// that text goes out in the old style before the style changes. With OutputOn false the commands
// are skipped too, and font and styles stay as they were.
void TBmxPrintOut::Print(std::u16string_view text) {
  if (!OutputOn) return;
  if (Page.X == 0) SetLeftMargin();
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c >= 32) {
      ++i;
      continue;
    }
    OutputSegment(text.substr(start, i - start));
    ++i;
    switch (c) {
      case 6: BeginBold(); break;
      case 7: EndBold(); break;
      case 11: BeginItalic(); break;
      case 12: EndItalic(); break;
      // A line feed directly after a carriage return is consumed with it. Neither starts a new
      // line here; that is done by RenderNewLine.
      case 13:
        if (i < text.size() && text[i] == 10) ++i;
        break;
      case 26: {
        // The font's name follows with its length in front; a cut one
        // takes what is there.
        if (i >= text.size()) break;
        // Only the low byte of the length character counts. For code 26, length 5 and "Arial", i
        // is on the length and moves on by 6, to the first character after the name.
        const size_t length = std::min<size_t>(text[i] & 0xFF, text.size() - i - 1);
        const std::u16string_view name = text.substr(i + 1, length);
        i += 1 + length;
        SetFont(platform::WideToAnsi(name), true);
        break;
      }
      default: break;
    }
    start = i;
  }
  OutputSegment(text.substr(std::min(start, text.size())));
}

// The host is told each time, while HTML gets a tag only if bold is off, so repeated calls do not
// stack tags. Plain text files only keep the flag. The italic pair works alike.
void TBmxPrintOut::BeginBold() {
  if (!FileOutput) GetPrintCallbacks().SetBold(1);
  else if (OutputFormat == tofHtml && !Bold) HtmlOpen('b', "<b>");
  Bold = true;
}

void TBmxPrintOut::EndBold() {
  if (!FileOutput) GetPrintCallbacks().SetBold(0);
  else if (OutputFormat == tofHtml) HtmlClose('b');
  Bold = false;
}

void TBmxPrintOut::BeginItalic() {
  if (!FileOutput) GetPrintCallbacks().SetItalic(1);
  else if (OutputFormat == tofHtml && !Italic) HtmlOpen('i', "<i>");
  Italic = true;
}

void TBmxPrintOut::EndItalic() {
  if (!FileOutput) GetPrintCallbacks().SetItalic(0);
  else if (OutputFormat == tofHtml) HtmlClose('i');
  Italic = false;
}

// Copies the flags first, since ending a style clears its flag, then switches italic and bold off
// at the output. The caller hands the copies to SetPrintState to continue where it was.
void TBmxPrintOut::GetPrintState(bool& italic, bool& bold, bool& underline) {
  italic = Italic;
  bold = Bold;
  underline = Underline;
  if (Italic) EndItalic();
  if (Bold) EndBold();
  Italic = Bold = Underline = false;
}

// Switches styles on but does not switch any off at the output, so it expects the neutral state
// that GetPrintState leaves.
void TBmxPrintOut::SetPrintState(bool italic, bool bold, bool /*underline*/) {
  if (italic) BeginItalic();
  if (bold) BeginBold();
  Italic = italic;
  Bold = bold;
}

// The result is the position plus 1, so that 0 can mean unknown. Of two entries with the same key
// the first is found.
int16_t TBmxPrintOut::FindFont(std::string_view name) const {
  for (size_t i = 0; i < FontTable.size(); ++i)
    if (SameTextNoCase(FontTable[i].Key, name)) return static_cast<int16_t>(i + 1);
  return 0;
}

// An unknown name changes nothing. Without apply, or with fonts disabled for the block, only the
// name and size are recorded and the output keeps its font.
void TBmxPrintOut::SetFont(std::string_view name, bool apply) {
  const int16_t index = FindFont(name);
  if (index == 0) return;
  const TBmxFontEntry& font = FontTable[size_t(index - 1)];
  if (apply && ReportBlock.FontsEnabled) {
    if (!FileOutput) {
      // The length is bounded by the array, as a face that fills it has no terminating zero.
      std::string face(font.Face, strnlen(font.Face, sizeof font.Face));
      if (face.size() > 255) face.resize(255);
      GetPrintCallbacks().SetFontFunc(face.c_str(), font.Size, font.Italic, font.Bold, font.Underline);
      // The host measures with the current font, so the cell is taken again after the switch; line
      // height and page breaks follow from it.
      MeasureCell();
    } else if (OutputFormat == tofHtml && !SameTextNoCase(name, FontName)) {
      // The face comes from the report's font table, which programs fill:
      // it is escaped like any other data.
      std::string face(font.Face, strnlen(font.Face, sizeof font.Face));
      face = HtmlEscapeData(face);
      // HTML sizes are relative to 12 points in steps of 3: 18 gives "+2", 6 gives "-2", and 10
      // gives "+0" because the division drops the fraction. A negative number prints its own sign,
      // hence the two formats.
      const int s = (font.Size - 12) / 3;
      char tag[160];
      std::snprintf(tag, sizeof tag, s < 0 ? "<font face=\"%s\" size=\"%d\">" : "<font face=\"%s\" size=\"+%d\">",
                    face.c_str(), s);
      // The previous font tag is closed first, so at most one font tag is open at a time.
      HtmlClose('f');
      HtmlOpen('f', tag);
      if (font.Italic) BeginItalic();
      if (font.Bold) BeginBold();
      if (font.Underline) BeginUnderlined();
    }
  }
  FontName.assign(name);
  FontSize = ClampInt16(std::lround(font.Size * 5.7));
}

int16_t TBmxPrintOutEvents::NameCheck(std::u16string_view name) {
  return Out.FindFont(platform::WideToAnsi(name)) != 0 ? 1 : 0;
}

// --- Pictures ----------------------------------------------------------------

bool TBmxPrintOut::ResolvePicturePath(std::string_view blobDir, std::string_view stored, std::string& path) {
  path.clear();
  if (blobDir.empty() || stored.empty() || stored.find('\0') != std::string_view::npos) return false;
  if (stored[0] == '/' || stored[0] == '\\') return false;
  if (stored.size() >= 2 && stored[1] == ':') return false;  // a drive letter
  size_t start = 0;
  // Running up to and including the size lets the last part be checked as well, such as the ".."
  // in "pics/..".
  while (start <= stored.size()) {
    size_t end = stored.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored.size();
    const std::string_view part = stored.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  path.assign(blobDir);
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += stored;
  return true;
}

// The blob starts with a 16-bit kind, low byte first. An even kind has the picture's bytes right
// behind it; an odd one has a name length in byte 2 and a file name from byte 4. Kinds 3 and 4
// both give format 2, once as a file and once inline. Files get no pictures, and the cursor does
// not move.
bool TBmxPrintOut::PrintPicture(std::string_view blob, std::string_view blobDir, int16_t width, int16_t height) {
  if (FileOutput || blob.size() < 2 || width <= 0) return false;
  const uint16_t kind = uint16_t(uint8_t(blob[0]) | uint8_t(blob[1]) << 8);
  const uint8_t format = uint8_t((kind + 1) / 2);
  // Declared outside the branch because bytes points into it until the picture is drawn.
  std::string fileBytes;
  std::string_view bytes;
  if (kind % 2 == 0) {
    bytes = blob.substr(2);
  } else {
    if (blob.size() < 4) return false;
    // A name cut short by the end of the blob is taken as far as it goes.
    const size_t length = std::min<size_t>(uint8_t(blob[2]), blob.size() - 4);
    std::string path;
    if (!ResolvePicturePath(blobDir, blob.substr(4, length), path)) return false;
    platform::File file;
    if (!file.Open(path, platform::FileAccess::Read, platform::FileCreation::OpenExisting)) return false;
    const int64_t size = file.Size();
    constexpr int64_t maxPicture = int64_t(256) << 20;
    if (size <= 0 || size > maxPicture) return false;
    fileBytes.resize(size_t(size));
    if (file.ReadAt(0, fileBytes.data(), fileBytes.size()) != size) return false;
    bytes = fileBytes;
  }
  if (bytes.empty()) return false;
  GetPrintCallbacks().DrawPictureFunc(bytes.data(), int32_t(std::min<size_t>(bytes.size(), INT32_MAX)), format,
                                      ClampInt16(int32_t(Page.X) + Page.ColumnOffset), Page.Y, width,
                                      height > 0 ? height : width);
  return true;
}

// --- Lines and boxes ---------------------------------------------------------

void TBmxPrintOut::RenderLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  if (FileOutput) return;
  GetPrintCallbacks().MoveToFunc(x1, y1);
  GetPrintCallbacks().LineToFunc(x2, y2);
}

// The sign of length chooses the right end: positive is a scaled width, 0 runs to the next
// vertical line or the margin, negative runs to the box's right end or the margin. From -32767
// down it only resets the last line's position. -2 also records Page.X as the right end. Returns
// the line's y.
int16_t TBmxPrintOut::HLine(int16_t length) {
  const int32_t dx = Page.DeltaX, dy = Page.DeltaY;
  int32_t lineY;
  bool advance;
  // Pieces drawn on one row share a line and advance Y once. With delta y 10 and Y 100 the line
  // lies at 105 and Y becomes 110; the next call finds a distance of 5, within 10 / 2 + 1, and
  // stays at 105.
  if (Page.Y != 0 && std::abs(int32_t(VBox.LastLineY) - Page.Y) <= dy / 2 + 1) {
    lineY = VBox.LastLineY;
    advance = false;
  } else {
    lineY = int32_t(Page.Y) + dy / 2;
    advance = true;
  }
  // Snaps an end onto a vertical line of the box closer than delta x.
  auto snap = [this, dx](int32_t x) {
    for (int i = 0; i < VBox.Count; ++i)
      if (std::abs(int32_t(VBox.LineX[size_t(i)]) - x) < dx) return int32_t(VBox.LineX[size_t(i)]);
    return x;
  };
  // At the start of a line this is the middle of the first cell, where DoVL puts its vertical
  // line, so the two meet.
  int32_t left = Page.X != 0 ? Page.X : int32_t(Page.LeftMargin) + dx / 2;
  left = snap(left);
  int32_t right;
  if (length <= -32767) {
    left = right = lineY = 0;
  } else if (length < 0) {
    right = VBox.RightEnd != 0 ? int32_t(VBox.RightEnd) - dx / 2 : int32_t(Page.PageWidth) + dx / 2 - Page.RightMargin;
  } else if (length == 0) {
    right = int32_t(Page.PageWidth) + dx / 2 - Page.RightMargin;
    for (int i = 0; i < VBox.Count; ++i) {
      const int32_t vx = VBox.LineX[size_t(i)];
      if (vx > left && vx < right) right = vx;
    }
    // Leaves the cursor half a cell past the vertical line, as DoVL does, ready for the next
    // column's content.
    Page.X = ClampInt16(right + dx / 2);
  } else {
    right = snap(int32_t(Page.X) + NormX(length));
  }
  RenderLine(ClampInt16(left), ClampInt16(lineY), ClampInt16(right), ClampInt16(lineY));
  VBox.LastLineY = VBox.LastLineY2 = ClampInt16(lineY);
  if (length == -2) VBox.RightEnd = Page.X;
  if (advance && length > -32767) Page.Y = ClampInt16(int32_t(Page.Y) + dy);
  return ClampInt16(lineY);
}

// Records a vertical line in the middle of the current cell and steps over the cell; DrawVLines
// draws it later, when its lower end is known. A line already at this x is not added again, and
// beyond MaxBoxLines only the cursor moves.
void TBmxPrintOut::DoVL() {
  if (Page.X == 0) Page.X = Page.LeftMargin;
  const int16_t lineX = ClampInt16(int32_t(Page.X) + Page.DeltaX / 2);
  const int16_t next = ClampInt16(int32_t(Page.X) + Page.DeltaX);
  for (int i = 0; i < VBox.Count; ++i)
    if (VBox.LineX[size_t(i)] == lineX) {
      Page.X = next;
      return;
    }
  if (VBox.Count < MaxBoxLines) {
    const bool nearLast = std::abs(int32_t(VBox.LastLineY) - Page.Y) <= Page.DeltaY;
    VBox.LineX[size_t(VBox.Count)] = lineX;
    // Starting at a nearby horizontal line joins the two; without one the line starts at the
    // cursor.
    VBox.StartY[size_t(VBox.Count)] = nearLast ? VBox.LastLineY : Page.Y;
    ++VBox.Count;
  }
  Page.X = next;
}

// Lays out a box's columns from left to right, with RightEnd as the running edge. With delta x 10
// and an edge at 100, X is set to 95 and DoVL puts the line at 95 + 5 = 100; a scaled width of 200
// then moves the edge to 300 for the next call. The cursor is restored afterwards.
void TBmxPrintOut::InitVL(int16_t width) {
  if (VBox.RightEnd == 0) {
    HLine(-32767);
    VBox.RightEnd = Page.X != 0 ? Page.X : Page.LeftMargin;
  }
  const int16_t saveX = Page.X;
  Page.X = ClampInt16(int32_t(VBox.RightEnd) - Page.DeltaX / 2);
  // DoVL takes an X of 0 for the start of a line and would jump to the left margin.
  if (Page.X == 0) Page.X = 1;  // a line at the very edge is still a line
  DoVL();
  Page.X = saveX;
  VBox.RightEnd = ClampInt16(int32_t(VBox.RightEnd) + NormX(width));
}

// Draws the lines but keeps them recorded, so the box stays open; ExitVLines is what clears it.
void TBmxPrintOut::DrawVLines(int16_t yEnd) {
  for (int i = 0; i < VBox.Count; ++i)
    RenderLine(VBox.LineX[size_t(i)], VBox.StartY[size_t(i)], VBox.LineX[size_t(i)], yEnd);
}

void TBmxPrintOut::ExitVLines() {
  const int16_t last = VBox.LastLineY != 0 ? VBox.LastLineY : Page.Y;
  // Ends two units below the last horizontal line so that the corners close without a gap.
  DrawVLines(ClampInt16(int32_t(last) + 2));
  VBox = TBmxBox{};
}

// The box is pushed even when it has no lines, because RestoreLines takes one entry off the stack
// in either case. An open box is then closed with a bottom line.
void TBmxPrintOut::SaveLines() {
  Svc.GetStack().Push(&VBox, sizeof VBox);
  if (VBox.Count > 0) {
    HLine(-1);
    ExitVLines();
  }
}

// The saved box comes back only if no new one has been started. Its vertical lines then begin at
// the current Y under a new top line. Otherwise the entry is dropped to keep the stack balanced.
void TBmxPrintOut::RestoreLines(bool reopen) {
  if (reopen && VBox.Count == 0) {
    Svc.GetStack().Pop(&VBox, sizeof VBox);
    for (int i = 0; i < VBox.Count; ++i) VBox.StartY[size_t(i)] = Page.Y;
    VBox.LastLineY = VBox.LastLineY2 = Page.Y;
    if (VBox.Count > 0) HLine(-1);
  } else {
    Svc.GetStack().Pop();
  }
}

// --- State stacks ------------------------------------------------------------

void TBmxPrintOut::SaveState() {
  auto saved = std::make_unique<TPrnSavedState>();
  saved->NumX = NumX;
  saved->DenX = DenX;
  saved->NumY = NumY;
  saved->DenY = DenY;
  saved->Page = Page;
  saved->FontCount = static_cast<int16_t>(std::min<size_t>(FontTable.size(), MaxReportFonts));
  for (int i = 0; i < saved->FontCount; ++i) saved->Fonts[i] = FontTable[size_t(i)];
  saved->Params = ReportParams;
  saved->Block = ReportBlock;
  Svc.GetStack().Push(saved.get(), sizeof(TPrnSavedState));
}

void TBmxPrintOut::RestoreState() {
  auto saved = std::make_unique<TPrnSavedState>();
  Svc.GetStack().Pop(saved.get(), sizeof(TPrnSavedState));
  NumX = saved->NumX;
  DenX = saved->DenX;
  NumY = saved->NumY;
  DenY = saved->DenY;
  Page = saved->Page;
  // The count is limited to the array's size before it is used as a range, and the whole font
  // table is replaced.
  FontTable.assign(saved->Fonts, saved->Fonts + std::clamp<int16_t>(saved->FontCount, 0, MaxReportFonts));
  ReportParams = saved->Params;
  ReportBlock = saved->Block;
}

namespace {

// Writes the low byte first, whatever the machine's byte order: 300 becomes 2C 01 00 00.
void PrnPutSize(std::string& out, size_t n) {
  const uint32_t v = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i) & 0xFF);
}

// Takes the four bytes off the front of the view, so successive reads walk through the block.
bool PrnGetSize(std::string_view& in, size_t& n) {
  if (in.size() < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in[size_t(i)])) << (8 * i);
  in.remove_prefix(4);
  n = v;
  return true;
}

void PrnPutWide(std::string& out, const std::u16string& text) {
  PrnPutSize(out, text.size());
  for (char16_t c : text) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
}

bool PrnGetWide(std::string_view& in, std::u16string& text) {
  size_t n = 0;
  // The remaining size is halved rather than n doubled, which cannot overflow, and the test comes
  // before the text is resized to a length read from the block.
  if (!PrnGetSize(in, n) || in.size() / 2 < n) return false;
  text.resize(n);
  for (size_t i = 0; i < n; ++i) text[i] = char16_t(uint8_t(in[2 * i]) | uint8_t(in[2 * i + 1]) << 8);
  in.remove_prefix(2 * n);
  return true;
}

}  // namespace

// The rest jobs go onto the session's stack as one block: per job a flag
// byte (active, italic, bold, underline), the font name and the two texts,
// each behind its 32-bit length.
void TBmxPrintOut::SaveRestJobs() {
  std::string block;
  for (const TBmxRestJob& job : Rest) {
    block += char((job.Active ? 1 : 0) | (job.Italic ? 2 : 0) | (job.Bold ? 4 : 0) | (job.Underline ? 8 : 0));
    PrnPutSize(block, job.FontName.size());
    block += job.FontName;
    PrnPutWide(block, job.Text);
    PrnPutWide(block, job.Pending);
  }
  Svc.GetStack().Push(block.data(), uint32_t(block.size()));
  // The jobs are cleared once stored, so the caller continues with an empty set until
  // RestoreRestJobs.
  ClrRestJobs();
}

void TBmxPrintOut::RestoreRestJobs() {
  TBmxStack& stack = Svc.GetStack();
  // The block has no fixed size, so it is taken from the stack's top entry, which must be the one
  // SaveRestJobs pushed.
  std::string block(stack.StackGetTopSize(), '\0');
  stack.Pop(block.data(), uint32_t(block.size()));
  std::string_view in(block);
  ClrRestJobs();
  for (TBmxRestJob& job : Rest) {
    size_t n = 0;
    if (in.empty()) break;
    const uint8_t flags = uint8_t(in[0]);
    in.remove_prefix(1);
    if (!PrnGetSize(in, n) || in.size() < n) break;
    job.FontName.assign(in.substr(0, n));
    in.remove_prefix(n);
    if (!PrnGetWide(in, job.Text) || !PrnGetWide(in, job.Pending)) break;
    // The flags are set last: a job whose texts could not be read in full stays inactive, and so
    // do the jobs after it. A flag byte of 5 means active and bold.
    job.Active = flags & 1;
    job.Italic = flags & 2;
    job.Bold = flags & 4;
    job.Underline = flags & 8;
  }
}

void TBmxPrintOut::ClrRestJobs() {
  for (TBmxRestJob& job : Rest) job = TBmxRestJob{};
}

bool TBmxPrintOut::TestRestJob() const {
  return std::any_of(Rest.begin(), Rest.end(), [](const TBmxRestJob& job) { return job.Active; });
}

// The set in use goes onto the stack and the new one takes its place until PopCheck. Empty is
// worked out from the slots, 1 when all are zero, whatever the caller put there.
void TBmxPrintOut::PushCheck(const TBmxCheckSet& set) {
  Svc.GetStack().Push(&Check, sizeof Check);
  Check = set;
  Check.Empty = std::all_of(set.Slots.begin(), set.Slots.end(), [](uint8_t b) { return b == 0; }) ? 1 : 0;
}

void TBmxPrintOut::PopCheck() { Svc.GetStack().Pop(&Check, sizeof Check); }

// Swaps the set without using the stack; the caller keeps the returned one and passes it back to
// restore it.
TBmxCheckSet TBmxPrintOut::ExchangeCheck(const TBmxCheckSet& set) {
  const TBmxCheckSet before = Check;
  Check = set;
  Check.Empty = std::all_of(set.Slots.begin(), set.Slots.end(), [](uint8_t b) { return b == 0; }) ? 1 : 0;
  return before;
}

}  // namespace brenmox
