// Feeds arbitrary bytes to the RAM file readers and the text-list builders:
// every read must stay inside the data, lengths that point past it must be
// refused, and every line must come out no longer than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  TBmxRamFile file;
  file.Data.assign(data + 1, data + size);
  file.Size = int32_t(file.Data.size());
  file.Open = true;

  // Read values one after another until the data runs out.
  for (int i = 0; i < 64 && !EORamFile(file); ++i) {
    const int32_t before = RamFilePos(file);
    std::string text;
    switch ((selector >> (i % 4) * 2) & 3) {
      case 0: ReadStrRamFile(file, text); break;
      case 1:
        ReadDynStrRamFile(file, text);
        if (text.size() > 255) std::abort();
        break;
      case 2: {
        const int32_t maximum = 1 + selector % 80;
        ReadLineRamFile(file, text, maximum);
        if (int32_t(text.size()) > maximum || RamFilePos(file) == before) std::abort();
        break;
      }
      default: ReadCharRamFile(file); break;
    }
    if (RamFilePos(file) < 0 || RamFilePos(file) > file.Size) std::abort();
    if (RamFilePos(file) == before) SeekRamFile(file, before + 1);
  }

  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const TTextList list = CreateTextListFromAnsiString(bytes);
  for (const TTextZeile& line : list)
    if (line.Text.size() > 255) std::abort();
  TTextList wrapped;
  PCharToTL(bytes.c_str(), int32_t(bytes.size()), wrapped);
  std::string joined;
  TLToPChar(wrapped, joined, (selector & 1) != 0);
  return 0;
}
