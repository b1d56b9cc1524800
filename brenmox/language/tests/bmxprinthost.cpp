/*
 * Replaces the printer with functions that append one text line per drawing or page call to a
 * static log and answer size questions with fixed numbers. The callbacks are plain function
 * pointers without a context, which is why the log and the width counter are static and shared by
 * every host object. Constructing a host empties both and installs the functions; destroying it
 * resets them, so one host at a time should be alive. The remaining helpers build font entries and
 * handle the files that tests print into.
 */
#include "brenmox/language/tests/bmxprinthost.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace brenmox::testing {

int32_t TRecordingHost::WidthCalls = 0;
std::vector<std::string> TRecordingHost::Log;

namespace {

void Rec(const std::string& line) { TRecordingHost::Log.push_back(line); }

// Reads up to the terminating zero; a null pointer gives an empty string.
std::string Narrow(const TBmxWideChar* text) {
  std::u16string w;
  while (text && *text) w.push_back(*text++);
  return platform::WideToAnsi(w);
}

int16_t HostBeginPrinting() {
  Rec("BeginPrinting");
  return 0;
}
void HostEndPrinting() { Rec("EndPrinting"); }
int16_t HostBeginPage() {
  Rec("BeginPage");
  return 0;
}
int16_t HostEndPage(int16_t last) {
  Rec("EndPage " + std::to_string(last));
  return 0;
}
// The three digits are italic, bold and underline in that order: bold Arial of size 12 logs
// "SetFont Arial 12 010".
int16_t HostSetFont(const char* face, int16_t size, uint8_t italic, uint8_t bold, uint8_t underline) {
  Rec("SetFont " + std::string(face) + " " + std::to_string(size) + " " + std::to_string(italic) +
      std::to_string(bold) + std::to_string(underline));
  return 0;
}
void HostGetPageSize(int32_t* w, int32_t* h) {
  *w = 1000;
  *h = 600;
}
void HostPrintXY(int32_t x, int32_t y, const TBmxWideChar* text) {
  Rec("PrintXY " + std::to_string(x) + "," + std::to_string(y) + " '" + Narrow(text) + "'");
}
int16_t HostDrawPicture(const void*, int32_t size, uint8_t format, int16_t x, int16_t y, int16_t w, int16_t h) {
  Rec("DrawPicture " + std::to_string(size) + " " + std::to_string(format) + " " + std::to_string(x) + "," +
      std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
  return 0;
}
void HostGetResolution(int32_t* h, int32_t* v) {
  *h = 254;
  *v = 254;
}
// Counted but not logged, so measuring never shows in a trace. A negative length means the text is
// zero-terminated and measured to its end: "abc" with -1 is 30 by 20.
void HostGetTextSize(const TBmxWideChar* text, int32_t length, int32_t* w, int32_t* h) {
  ++TRecordingHost::WidthCalls;
  if (length < 0) {
    length = 0;
    while (text[length]) ++length;
  }
  *w = 10 * length;
  *h = 20;
}
int16_t HostMoveTo(int16_t x, int16_t y) {
  Rec("MoveTo " + std::to_string(x) + "," + std::to_string(y));
  return 0;
}
int16_t HostLineTo(int16_t x, int16_t y) {
  Rec("LineTo " + std::to_string(x) + "," + std::to_string(y));
  return 0;
}
int16_t HostSetBold(uint8_t on) {
  Rec(std::string("SetBold ") + (on ? "1" : "0"));
  return 0;
}
int16_t HostSetItalic(uint8_t on) {
  Rec(std::string("SetItalic ") + (on ? "1" : "0"));
  return 0;
}

}  // namespace

TRecordingHost::TRecordingHost() {
  Log.clear();
  WidthCalls = 0;
  TBmxPrintCallbacks c;
  c.BeginPrintingFunc = HostBeginPrinting;
  c.EndPrintingFunc = HostEndPrinting;
  c.BeginPageFunc = HostBeginPage;
  c.EndPageFunc = HostEndPage;
  c.SetFontFunc = HostSetFont;
  c.GetPageSizeFunc = HostGetPageSize;
  c.PrintXYFunc = HostPrintXY;
  c.DrawPictureFunc = HostDrawPicture;
  c.GetResolutionFunc = HostGetResolution;
  c.GetTextSizeFunc = HostGetTextSize;
  c.MoveToFunc = HostMoveTo;
  c.LineToFunc = HostLineTo;
  c.SetBold = HostSetBold;
  c.SetItalic = HostSetItalic;
  SetPrintCallbacks(c);
}

TRecordingHost::~TRecordingHost() { ResetPrintCallbacks(); }

// The swap hands over the log and leaves it empty in one step, so the next Take holds later calls
// only.
std::vector<std::string> TRecordingHost::Take() {
  std::vector<std::string> taken;
  taken.swap(Log);
  return taken;
}

TBmxFontEntry MakeFont(const char* key, const char* face, int16_t size, bool bold, bool italic) {
  TBmxFontEntry f;
  // Longer names are cut, leaving the last byte of each array untouched.
  std::strncpy(f.Key, key, sizeof f.Key - 1);
  std::strncpy(f.Face, face, sizeof f.Face - 1);
  f.Size = size;
  f.Bold = bold;
  f.Italic = italic;
  return f;
}

std::string TempReportPath(const std::string& name) {
  // Made once per process and named by its process id, so parallel runs do not share files. The
  // same name gives the same path again within a run, and tests use that to reread a file.
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path().string() + "/bmxreport." + std::to_string(getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir + "/" + name;
}

std::string ReadWholeFile(const std::string& path) {
  // Binary mode keeps "\r\n" as written. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace brenmox::testing
