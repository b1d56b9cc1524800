#pragma once
// The report state of the procedural language's compiler: the switches the
// dot commands set and read back, the compiler's report switches, and what
// a running job keeps between its bands (page, columns, groups).

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

// The dot commands, in the order of their written codes.
enum TDotCmdType : uint8_t {
  PA, EC, MT, PO, PL, PW, PN, FF, CP, NL, ST, GR, HE, AK, NB, DE, RW, GC, HL, AB, PS, dcDF, MR, MB, MM, HF, FL,
  EVL, DY, DX, VL, HT, DB, SV, _nothing
};

// The codes as written: 34 entries of three characters.
inline constexpr std::string_view DotCommandCodes =
    "PA|EC|MT|PO|PL|PW|PN|FF|CP|NL|ST|GP|HE|AK|NB|DE|RW|GC|HL|AB|PS|DF|MR|MB|MM|HF|FL|EV|DY|DX|VL|HT|DB|SV|";

// The command of a word (its first two characters, any case): 0 to 33, or
// 34 when there is none.
int32_t GetPB(std::string_view word);
int32_t GetCountDotCommands();
// The code of entry i (1-based), empty outside 1 to 34.
std::string GetDotCommandName(int32_t i);

// The report bands of a text, by their number in the band table.
namespace plband {
inline constexpr int32_t None = 0, Start = 1, Prolog = 2, Header = 3, Footer = 4, GroupHeader = 5, GroupFooter = 6,
                         Data = 7, Epilog = 8;
}

struct TBmxReportState {
  // --- Switches of the dot commands ---
  bool FormFeed = false;         // FF: a form feed before each new page of a text output
  bool FirstGroupSwitch = false; // GP: the first record opens a group
  bool DeferredHeader = false;   // HE: the page header waits for the first record
  bool DESwitch = true;          // DE
  uint8_t Columns = 0;           // RW: columns per page (0: one)
  bool Grouping = true;          // GC: page headers and group checks
  bool PageSums = false;         // PS
  bool HeaderOnPage = true;      // HF
  bool FooterAtEnd = true;       // FL

  // --- The compiler's report switches ---
  bool AutoLineFeed = true;      // AB
  bool HtmlReplace = false;      // HT
  bool FirstGroup = true;        // until the first group change
  bool GroupStarted = false;
  bool Letter = false;           // a new page for each data record
  bool ReportFlag = true;        // "report" (one running text); "letter" clears it
  int32_t CurrentBand = plband::None;
  int16_t PageNumber = 0;
  int16_t PageLength = 0;        // PL, PW in report units, applied when the document starts
  int16_t PageWidth = 0;

  // --- A running job ---
  bool DocumentStarted = false;
  bool PageOpen = false;
  bool MakingPage = false;       // a page break is being made
  bool LineFeedPending = false;  // the current line still owes its line feed
  int16_t CurrentColumn = 0;
  int16_t FooterHeight = 0;      // device units the footer band's text lines take
  int16_t StartPage = 0;         // first page number of a nested job (0: none)
  int32_t JobNesting = 0;
  bool Nested = false;           // a job started while another runs
  bool HasPreviousGroup = false;
  TBmxVariant PreviousGroup;
};

}  // namespace brenmox
