// Treats arbitrary bytes as a paged file and walks it as an owner would,
// taking page sizes, page numbers, offsets and string counts from the file
// itself: every value must be refused cleanly or stay inside the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"

namespace {

int32_t Int32At(const uint8_t* data, size_t size, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(at + i < size ? data[at + i] : 0) << (8 * i);
  return int32_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 4 || size > (1u << 20)) return 0;
  TMrvMemoryFileSystem fs;
  const char* name = "\\fuzz_pagesite.dat";
  const int32_t h = fs.CreateFile(name);
  if (h < 0) return 0;
  fs.FileWrite(h, 0, data, int32_t(size));
  fs.CloseFile(h);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 64);
    TBmxClientStorage cs(&pm, &fs, 1);
    cs.SetFileName(u"\\fuzz_pagesite.dat");
    try {
      cs.SetPageSize(Int32At(data, size, 0));  // as a header would give it
    } catch (const EBmxPageManager&) {
    }
    cs.Open(false, false);
    auto site = cs.CreatePage();
    for (size_t at = 4; at + 8 <= size && at < 4 + 8 * 64; at += 8) {
      const int32_t pageNo = Int32At(data, size, at) % 64;
      const int32_t offset = Int32At(data, size, at + 4);
      try {
        site->LoadPage(pageNo);
        switch (uint32_t(offset) % 4) {
          case 0: {
            std::u16string text;
            site->ReadWPWideString(offset / 4, text);
            if (int64_t(offset / 4) + 2 + int64_t(text.size()) * 2 > cs.GetPageSize()) std::abort();
            break;
          }
          case 1: site->ReadInt32(offset / 4); break;
          case 2: site->WriteInt32(offset / 4, offset); break;
          default: site->Copy(offset / 4, offset % 4096, int16_t(offset >> 16)); break;
        }
      } catch (const EBmxPageManager&) {
      }
    }
    if (size % 2) cs.Flush();
    else cs.Undo();
  }
  fs.DeleteFile(name);
  return 0;
}
