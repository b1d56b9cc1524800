// Opens arbitrary bytes as a memo or a blob block file and reads, walks,
// writes and frees values in it. Every block number, link, length and
// count comes from the input: a damaged file must give its damage code,
// never a read outside the file, an endless walk or a crash; a value
// written into a file that accepted it must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxblobfile.h"

namespace {
const char* kName = "\\fuzz_blocks.bin";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 2 || size > 1 << 16) return 0;
  const bool memo = data[0] & 1;
  TMrvMemoryFileSystem fs;
  fs.DeleteFile(kName);
  const int32_t h = fs.CreateFile(kName);
  if (h < 0) std::abort();
  fs.FileWrite(h, 0, data + 1, int32_t(size - 1));
  fs.CloseFile(h);

  TBmxPageManager pm;
  pm.RegisterClient(1, 1024);
  {
    auto storage = std::make_unique<TBmxClientStorage>(&pm, &fs, 1);
    storage->SetFileName(u"\\fuzz_blocks.bin");
    std::unique_ptr<TBmxBlockedBinaryFile> file;
    if (memo) {
      file = std::make_unique<TBmxMemoFile>(std::move(storage));
    } else {
      file = std::make_unique<TBmxBlobFile>(std::move(storage));
    }
    if (file->Open(false, false) == 0) {
      std::vector<TBlobBlockListItem> list;
      int32_t count = 0, head = 0;
      file->CreateBlockList(list, count, head);
      std::string value;
      // Every block as the start of a value, as a record could name it.
      for (int64_t b = 0; b <= int64_t(file->GetBlockCount()) + 1 && b < 64; ++b) {
        file->ReadString(b, value);
        if (memo) {
          static_cast<TBmxMemoFile*>(file.get())->CalcMemoLength(b);
          static_cast<TBmxMemoFile*>(file.get())->ReadMemo(b, value, true, 100);
        } else {
          static_cast<TBmxBlobFile*>(file.get())->CalcBlobLength(b);
          static_cast<TBmxBlobFile*>(file.get())->ReadBlobType(b);
        }
      }
      const std::string written(std::size_t(data[0]) * 7, 'w');
      const int32_t first = file->WriteString(data[0] % 3, written);
      if (first > 0) {
        std::string back;
        if (file->ReadString(first, back) != 0) std::abort();
        // A memo keeps line breaks as they are written; there are none.
        if (back != written) std::abort();
        file->DeleteChain(first);
      }
      file->Close();
    }
  }
  pm.UnregisterClient(1, 1024);
  return 0;
}
