// Runs arbitrary texts as SQL commands through the processor on small
// tables of the in-memory database, made again before every text. Each
// command must run or raise an error, never crash, hang or read outside its
// data.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/ui.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/sql/vldsqlprocessor.h"

using namespace valdrin;

namespace {

void RunText(const std::string& Text) {
  TVldLocalSQLProcessor processor(nullptr);
  processor.PrepareStatement(Text);
  try {
    processor.OpenQuery();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static platform::ScriptedUiService ui;
  static bool started = [] {
    StartVldComponents();
    platform::SetUiService(&ui);
    InstallVldSQLStatementServices();
    return true;
  }();
  (void)started;
  // Texts stay short so that statements that multiply rows (INSERT ...
  // SELECT of a table into itself, cross joins) stay small.
  if (Size > 512) return 0;
  RunText(
      "DROP TABLE A; DROP TABLE B;"
      "CREATE TABLE A (K INTEGER PRIMARY KEY, V VARCHAR(10), D DATE, F FLOAT);"
      "CREATE TABLE B (K INTEGER, W VARCHAR(10), INDEX BW (W));"
      "INSERT INTO A VALUES (1, 'a1', NULL, 1.5), (2, 'A2', NULL, NULL), (3, NULL, NULL, -2);"
      "INSERT INTO B VALUES (2, 'b2'), (NULL, 'bn'), (3, 'b3'), (3, 'b3b')");
  RunText(std::string(reinterpret_cast<const char*>(Data), Size));
  return 0;
}
