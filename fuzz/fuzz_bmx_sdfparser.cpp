// Reads arbitrary bytes as a separated-text file with and without a quote
// and a header: a damaged file must end in ETable, never in a read outside
// a buffer. The first byte picks the settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "brenmox/access/bmxexttable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox::bmxexttable;
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t settings = data[0];
  ++data;
  --size;
  static const std::string path = "/tmp/fuzz_bmx_sdfparser-" + std::to_string(::getpid()) + ".txt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  TPlainTextTable table;
  table.SetTableName(path);
  table.Quote = (settings & 1) != 0 ? '"' : ((settings & 2) != 0 ? '\'' : 0);
  table.Separator = (settings & 4) != 0 ? ';' : ',';
  table.Header = (settings & 8) != 0;
  table.CharSet = (settings & 16) != 0 ? 1 : 0;
  try {
    table.Open();
    int rows = 0;
    for (table.First(); !table.Eof() && rows < 100000; table.Next(), ++rows)
      for (int32_t i = 0; i < table.GetColumnCount(); ++i) (void)table.GetFieldString(i);
    table.Close();
  } catch (const ETable&) {
  }
  return 0;
}
