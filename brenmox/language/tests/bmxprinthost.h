#pragma once
// A printing host for the report tests: fixed metrics (10 units per
// character, 20 per line, 254 dpi, a page of 1000 by 600 units) and a log
// of every callback, one line each, to compare with golden traces.

#include <cstdint>
#include <string>
#include <vector>

#include "brenmox/language/bmxprintout.h"

namespace brenmox::testing {

struct TRecordingHost {
  TRecordingHost();
  ~TRecordingHost();
  // The log since the last Take, emptied.
  std::vector<std::string> Take();
  // Width calls since the last reset.
  static int32_t WidthCalls;
  static std::vector<std::string> Log;
};

// A report's font table entry.
TBmxFontEntry MakeFont(const char* key, const char* face, int16_t size, bool bold = false, bool italic = false);

// A fresh file path in the test's own temporary directory.
std::string TempReportPath(const std::string& name);
std::string ReadWholeFile(const std::string& path);

}  // namespace brenmox::testing
