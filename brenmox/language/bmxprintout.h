#pragma once
// The report renderer: turns the lines a running report produces into pages.
// It keeps the page model in device units (page size, margins, position,
// columns, a footer zone, boxes of horizontal and vertical lines), the
// report's fonts and the bold and italic state, and sends everything either
// to the printing host through the print callbacks of brenmox.h or into a
// text file, plain (OEM or ANSI) or HTML. No printer is driven here: what a
// host does with the callbacks is its own affair.
//
// Report units (what dot commands and GotoXY, WhereX, WhereY see) map to
// device units by a ratio per axis: with mapping value 0 one unit is one
// character cell, with M above 0 one unit is M tenths of a millimetre at the
// host's resolution.
//
// One renderer per session, used by that session's thread only. A file
// document is written beside its target and put in the target's place only
// when the document ends, so a report killed half-way never leaves a
// half-written file under the target's name (nor destroys the one there).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxevents.h"
#include "brenmox/language/mrvrtfformatter.h"
#include "platform/files.h"

namespace brenmox {

class TBmxServices;
class TBmxDbContext;

enum TBmxOutputFormat : uint8_t { tofNone, tofPrinter, tofOemText, tofAnsiText, tofHtml };

// The host's fourteen print callbacks. Process-wide: hosts set them before
// any job prints, and jobs only read them.
struct TBmxPrintCallbacks {
  TBmxBeginPrintingFunc BeginPrintingFunc = nullptr;
  TBmxEndPrintingFunc EndPrintingFunc = nullptr;
  TBmxBeginPageFunc BeginPageFunc = nullptr;
  TBmxEndPageFunc EndPageFunc = nullptr;
  TBmxSetFontFunc SetFontFunc = nullptr;
  TBmxGetPageSizeFunc GetPageSizeFunc = nullptr;
  TBmxPrintXYFunc PrintXYFunc = nullptr;
  TBmxDrawPictureFunc DrawPictureFunc = nullptr;
  TBmxGetResolutionFunc GetResolutionFunc = nullptr;
  TBmxGetTextSizeFunc GetTextSizeFunc = nullptr;
  TBmxMoveToFunc MoveToFunc = nullptr;
  TBmxLineToFunc LineToFunc = nullptr;
  TBmxSetBoldFunc SetBold = nullptr;
  TBmxSetItalicFunc SetItalic = nullptr;
};
// Installs the callbacks; every null entry gets its default (brenmox.h).
void SetPrintCallbacks(const TBmxPrintCallbacks& callbacks);
// All defaults.
void ResetPrintCallbacks();
const TBmxPrintCallbacks& GetPrintCallbacks();

// Text from data (values, fields, memos, font faces) for an HTML report:
// markup characters and quotes become entities, so data shows as text and
// never as markup. The report's own literal text is written as it stands.
std::string HtmlEscapeData(std::string_view text);
std::u16string HtmlEscapeData(std::u16string_view text);

// One font of the report's font table (the compiler fills it).
struct TBmxFontEntry {
  char Key[41] = {};   // h1, n1, f1, ...
  char Face[41] = {};
  int16_t Size = 0;    // points
  uint8_t Bold = 0;
  uint8_t Italic = 0;
  uint8_t Underline = 0;
};
inline constexpr int MaxReportFonts = 50;

// What the renderer reads of the compiler's report parameters: the page in
// device units, the margins in report units.
struct TBmxReportParams {
  int16_t PageLength = 0;
  int16_t PageWidth = 0;
  int16_t PageOffset = 0;
  int16_t MarginTop = 0;
  int16_t MarginRight = 0;
  int16_t MarginBottom = 0;
};

// What the renderer reads of the compiler's report block.
struct TBmxReportBlock {
  uint8_t PrintingEnabled = 1;
  uint8_t FontsEnabled = 1;
};

// The page values in device units, in the order they are saved.
struct TBmxPageValues {
  int16_t PageWidth = 0;
  int16_t PageLength = 0;
  int16_t X = 0;
  int16_t Y = 0;
  int16_t TopMargin = 0;
  int16_t LeftMargin = 0;
  int16_t BottomMargin = 0;
  int16_t RightMargin = 0;
  int16_t FooterReserve = 0;
  int16_t ColumnOffset = 0;
  int16_t DeltaX = 0;  // step between vertical lines
  int16_t DeltaY = 0;  // step of horizontal lines
};

inline constexpr int MaxBoxLines = 100;

// The open box: its vertical lines, the y of its last horizontal line and
// its right end (0: none).
struct TBmxBox {
  int16_t Count = 0;
  std::array<int16_t, MaxBoxLines> LineX{};
  std::array<int16_t, MaxBoxLines> StartY{};
  int16_t LastLineY = 0;
  int16_t LastLineY2 = 0;
  int16_t RightEnd = 0;
};

// A text block that did not fit its page and goes on on the next one.
struct TBmxRestJob {
  bool Active = false;
  bool Italic = false;
  bool Bold = false;
  bool Underline = false;
  std::string FontName;
  std::u16string Text;
  std::u16string Pending;
};
inline constexpr int MaxRestJobs = 20;

// The check set of a data loop row: relation slots whose sums are checked.
struct TBmxCheckSet {
  uint8_t Empty = 1;
  std::array<uint8_t, 32> Slots{};
};

class TBmxPrintOut {
public:
  // `services` is the session's and outlives the renderer.
  TBmxPrintOut(int16_t session, TBmxServices& services);
  ~TBmxPrintOut();
  TBmxPrintOut(const TBmxPrintOut&) = delete;
  TBmxPrintOut& operator=(const TBmxPrintOut&) = delete;

  // --- Document and page ---
  // Without a file name: printer output, BeginPrintingFunc's answer. With
  // one: the file is started (HTML gets its head); -3 and last error 3 with
  // the name when it cannot be created.
  int16_t NewDocument(TBmxOutputFormat format, std::string_view fileName);
  void InitDocument(int16_t footerReserve);
  // Ends the document: EndPrintingFunc, or the file is finished and put in
  // place. 0, or the operating-system error of the first failed write, flush
  // or rename (the target then keeps what it held before). What the document
  // made of the page (its size and margins in the device's units, the unit
  // value, bold and italic) ends with it: the report parameters and the
  // unit value are again those the document began with, and no page is set
  // up until the next one begins.
  int16_t EndDocument();
  // Drops the open document of a job that failed: its file is not written
  // (the one under that name stays as it was); the printing host is told
  // that printing ended.
  void AbandonDocument();
  void DoStartPage(int16_t line);
  void DoSetLine(int16_t line);
  bool EndOfPage(int16_t lines) const;
  void StartFooter();
  void EndFooter() { Footer = false; }
  void BeginFirstColumn() { Page.ColumnOffset = 0; }
  void BeginNextColumn(int16_t columns);
  bool IsOnPage() const { return Page.PageWidth > 0; }
  void SetPageOffset(int16_t value, bool paramsOnly);
  void SetMarginTop(int16_t value, bool paramsOnly);
  void SetMarginBottom(int16_t value, bool paramsOnly);
  void SetMarginRight(int16_t value, bool paramsOnly);
  void SetPageLength(int16_t value, bool paramsOnly);
  void SetPageWidth(int16_t value, bool paramsOnly);
  void SetMMValue(int16_t value);
  int16_t MappingValue() const { return MMValue; }
  void SetFooterReserve(int16_t value) { Page.FooterReserve = value; }
  // A form feed into the text output (nothing for the printer).
  void WriteFormFeed() {
    if (FileOutput) WriteFile("\f");
  }
  void ResetLineCounter() { Lines = 0; }
  void SetDeltaX(int16_t value) { Page.DeltaX = value; }
  void SetDeltaY(int16_t value) { Page.DeltaY = value; }
  int16_t GotoXY(int64_t x, int64_t y);
  void GotoNormXY(int16_t x, int16_t y);
  int64_t WhereX() const;
  int64_t WhereY() const;
  int16_t NormX(int64_t value) const;
  int16_t NormY(int64_t value) const;
  int64_t RevX(int64_t value) const;
  int64_t RevY(int64_t value) const;
  void SetLeftMargin();
  void RenderNewLine();

  // --- Text ---
  // Prints text with its controls: 6/7 bold on/off, 11/12 italic on/off,
  // 13 (and a 10 after it), 2, 9, 10 nothing, 26 a font switch by the
  // length-prefixed name that follows; "^" prints a blank.
  void Print(std::u16string_view text);
  // The longest prefix (at least one character) no wider than `width`.
  std::u16string CutStringToWidth(std::u16string_view text, int32_t width);
  int32_t TextWidth(std::u16string_view text);
  void BeginBold();
  void EndBold();
  void BeginItalic();
  void EndItalic();
  void BeginUnderlined() {}
  void EndUnderlined() {}
  void GetPrintState(bool& italic, bool& bold, bool& underline);
  void SetPrintState(bool italic, bool bold, bool underline);
  // 1-based index of the font whose key is `name` ignoring case, 0 if none.
  int16_t FindFont(std::string_view name) const;
  void SetFont(std::string_view name, bool apply);

  // --- Pictures ---
  // Draws a picture blob at the current position through DrawPictureFunc
  // (printer output only): a 16-bit kind K, then the picture's bytes (even
  // K) or, from byte 5, the name of a picture file in `blobDir` (odd K).
  // False when nothing was drawn (empty blob, refused or missing file, file
  // output).
  bool PrintPicture(std::string_view blob, std::string_view blobDir, int16_t width, int16_t height);
  // The file of a linked picture: only a relative name that stays inside
  // the directory; absolute paths, drive letters and ".." are refused.
  static bool ResolvePicturePath(std::string_view blobDir, std::string_view stored, std::string& path);

  // --- Lines and boxes ---
  void RenderLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
  int16_t HLine(int16_t length);
  void DoVL();
  void InitVL(int16_t width);
  void DrawVLines(int16_t yEnd);
  void ExitVLines();
  void SaveLines();
  void RestoreLines(bool reopen);

  // --- State stacks (on the session's value stack) ---
  void SaveState();
  void RestoreState();
  // The rest jobs are parked on the session's stack and cleared; the
  // restore takes them back (EBmxStackError when nothing was parked).
  void SaveRestJobs();
  void RestoreRestJobs();
  void ClrRestJobs();
  bool TestRestJob() const;
  void PushCheck(const TBmxCheckSet& set);
  void PopCheck();
  // The same for a run of the interpreter, which keeps the previous state
  // itself so that an exception cannot leave the run's set behind: makes
  // `set` the state (marked when it holds a slot) and answers the one
  // before.
  TBmxCheckSet ExchangeCheck(const TBmxCheckSet& set);
  void RestoreCheck(const TBmxCheckSet& saved) { Check = saved; }
  // True once when the state is marked: the caller checks the sums now
  // and the mark is cleared.
  bool TakePendingCheck() {
    if (Check.Empty) return false;
    Check.Empty = 1;
    return true;
  }

  // --- Report lines ---
  // Runs one compiled report line in the context (nullptr: the session's):
  // its items print through the renderer, or, with `collect`, the line's
  // text goes into the running sort of the session's sorter. 0, or the
  // status that stopped the line: 9 a bad item or a length, slot or chain
  // that does not fit the line, 41 a link chain without a target, 52 a
  // collected line too long for the sorter, 58 a field that cannot be
  // reached, 79 a page too small, 187 an item this renderer does not serve
  // (data loops, pictures), solver errors as they come.
  int16_t DruckeZeile(std::string_view line, TBmxDbContext* context, bool collect);
  // The lines of the sorter's running sort, in its order; the sort is
  // emptied.
  std::vector<std::u16string> TakeCollected();
  // The group header line that is run again at the top of each new page.
  void SetGroupHeader(std::string_view line) { GroupHeader.assign(line); }

  // --- What the compiler sets and the interpreter reads ---
  TBmxReportParams& Params() { return ReportParams; }
  TBmxReportBlock& Block() { return ReportBlock; }
  std::vector<TBmxFontEntry>& Fonts() { return FontTable; }
  const TBmxPageValues& PageValues() const { return Page; }
  const TBmxBox& Box() const { return VBox; }
  void SetOutput(bool on) { OutputOn = on; }
  void SetNewPageCallback(void (*callback)(void* context), void* context) {
    NewPageCallback = callback;
    NewPageContext = context;
  }
  TBmxOutputFormat Format() const { return OutputFormat; }
  bool ToFile() const { return FileOutput; }
  int16_t CharWidth() const { return CharW; }
  int16_t CharHeight() const { return CharH; }
  int32_t LineCounter() const { return Lines; }
  const std::string& CurrentFontName() const { return FontName; }
  int16_t FontSizeValue() const { return FontSize; }
  int16_t Status() const { return RunStatus; }
  void SetStatus(int16_t status) { RunStatus = status; }
  std::array<TBmxRestJob, MaxRestJobs>& RestJobs() { return Rest; }
  const TBmxCheckSet& CheckSet() const { return Check; }
  TMrvRTFFormatter& RtfFormatter() { return *Rtf; }
  std::u16string& LineText() { return Line; }
  int16_t Session() const { return SessionHandle; }
  TBmxServices& Services() { return Svc; }

private:
  void ComputeMapping();
  void MeasureCell();
  void OutputSegment(std::u16string_view segment);
  void WriteFile(std::string_view bytes);
  void WriteFileText(std::u16string_view text);
  void WriteFileLine(std::string_view line);
  void FlushFileBuffer();
  void DiscardFile();
  // HTML elements stay properly nested: a closing tag first closes what
  // was opened inside it and then opens that again.
  void HtmlOpen(char kind, std::string_view tag);
  void HtmlClose(char kind);
  // HTML line text as a reader sees it: an entity is the one character it
  // stands for, a tag is nothing. With `starts`: where each shown character
  // begins in `markup`, and one more entry, markup.size().
  static std::u16string HtmlShownText(std::u16string_view markup, std::vector<size_t>* starts);
  // How long in `markup` the shown character that begins at `at` is: an
  // entity's length, else 1.
  static size_t HtmlCharLength(std::u16string_view markup, size_t at);

  int16_t SessionHandle;
  TBmxServices& Svc;
  std::unique_ptr<TMrvRTFFormatter> Rtf;
  TBmxCheckSet Check;
  std::u16string Line;
  std::array<TBmxRestJob, MaxRestJobs> Rest;
  int16_t RunStatus = 0;
  int16_t MMValue = 0;
  int32_t NumX = 1, DenX = 1, NumY = 1, DenY = 1;
  bool Italic = false, Bold = false, Underline = false;
  bool Footer = false;
  TBmxPageValues Page;
  TBmxBox VBox;
  void (*NewPageCallback)(void*) = nullptr;
  void* NewPageContext = nullptr;
  int32_t Lines = 0;
  bool OutputOn = true;
  int16_t CharW = 1, CharH = 1;
  TBmxReportParams ReportParams;
  TBmxReportBlock ReportBlock;
  std::vector<TBmxFontEntry> FontTable;
  std::string FontName;
  int16_t FontSize = 100;
  bool FileOutput = false;
  TBmxOutputFormat OutputFormat = tofNone;
  // The page settings the document in progress began with.
  bool InDocument = false;
  TBmxReportParams DocumentParams;
  int16_t DocumentMMValue = 0;
  void EndPage();
  // The document in progress beside its target, and what is not yet written.
  std::string TargetName;
  std::string TempName;
  platform::File TextFile;
  std::string FileBuffer;
  int32_t FileError = 0;
  // Report line interpretation (bmxprintline.cpp).
  struct TLineRun;
  void RunItems(TLineRun& run);
  bool RunOutputItem(TLineRun& run);
  // The steps of an output item: its value, its format, and where and how
  // it is printed. A step that fails sets RunStatus.
  struct TOutputItem;
  struct TItemFormat;
  // Format: the item has a value and goes on to its format; Done: the item
  // was all a switch or a move; Failed: it stopped the line.
  enum class TItemStep : uint8_t { Format, Done, Failed };
  TItemStep ReadItemValue(TLineRun& run, TOutputItem& item);
  bool ReadItemField(TLineRun& run, TOutputItem& item);
  bool ReadItemChain(TLineRun& run, TOutputItem& item);
  bool ReadItemExpression(TLineRun& run, TOutputItem& item);
  bool ReadItemFormat(TLineRun& run, TItemFormat& format);
  void PrintItemPicture(const TOutputItem& item, const TItemFormat& format);
  void PrintItemMemoBlock(TLineRun& run, const TOutputItem& item, const TItemFormat& format);
  void PrintItemTextBlock(TLineRun& run, TOutputItem& item, TItemFormat& format, int32_t& blockLinesAfter,
                          int16_t& blockLeft);
  void PlaceItemInWidth(TLineRun& run, TOutputItem& item, const TItemFormat& format, bool isNumber);
  void FlushLineText(TLineRun& run);
  void LineBreak(TLineRun& run);
  void PageBreak(TLineRun& run);
  void Suppress(TLineRun& run, bool lineLevel);
  void RunDataLoop(TLineRun& run);
  // Cuts from `text` the part that fits `room` (at a line end, after the
  // last blank, after a hyphen or hard; nothing when the word should move
  // to the next line of a line that holds text). True after a line end.
  // With `markup` the text is HTML: it is measured as shown and never cut
  // inside an entity or a tag.
  bool SplitText(std::u16string& text, int32_t room, bool lineHasText, std::u16string& first, bool markup = false);
  // Prints a text block of `width` from x `left`, at most `maxLines` lines
  // (0: as many as it takes); the last line goes to `last` (printed when
  // null). With `restItem` 0 to 19, text that would reach within two lines
  // of the page's end becomes that item's rest job. Answers the lines used.
  int32_t PrintBlock(TLineRun& run, std::u16string text, int16_t left, int32_t width, int32_t maxLines,
                     std::u16string* last, int32_t restItem);
  // A memo in a block: RTF with its paragraphs, bold and italic, or plain
  // text split at its line ends.
  void PrintMemoBlock(TLineRun& run, const std::u16string& memo, int16_t left, int32_t width, int32_t maxLines);
  void BlockLineBreak(TLineRun& run, int16_t left);
  // Prints a piece of a block's data: escaped for HTML, which wraps it
  // before it is escaped.
  void PrintData(const std::u16string& text);
  std::string GroupHeader;
  std::u16string DupText;
  int32_t LineDepth = 0;
  int32_t PageBreaks = 0;  // page breaks of report lines so far
  std::u16string MeasureBuffer;
  std::string HtmlOpenTags;  // 'f' font, 'b' bold, 'i' italic, innermost last
  std::vector<std::string> HtmlOpenTexts;
};

// A session's language events as far as the renderer answers them: the
// print cursor follows this renderer only.
class TBmxPrintOutEvents : public TBmxLanguageEvents {
public:
  explicit TBmxPrintOutEvents(TBmxPrintOut& printOut) : Out(printOut) {}
  // A name after an at sign is known when it is one of the report's fonts.
  int16_t NameCheck(std::u16string_view name) override;
  int16_t GotoXY(int64_t x, int64_t y) override { return Out.GotoXY(x, y); }
  int64_t WhereX() override { return Out.WhereX(); }
  int64_t WhereY() override { return Out.WhereY(); }
  // PRINT runs its code as a report line of this renderer.
  bool HasPrinter() override { return true; }
  int16_t Print(std::string_view code, TBmxDbContext* context) override { return Out.DruckeZeile(code, context, false); }

protected:
  TBmxPrintOut& Out;
};

}  // namespace brenmox
