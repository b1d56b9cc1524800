// Puts arbitrary bytes into the user data of an index file (the index's
// definition behind the B-tree header on page 0) and opens it as a table
// would. Every count, length and size comes from the input: a definition
// that does not fit the file must be refused, one that is taken must give
// keys of the size the tree holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxindexfile.h"

namespace {

const char* kName = "\\fuzz_indexfile.ind";

// A valid index file of the level with two keys, so that the header and
// the tree pages are sound and only the definition varies.
bool MakeFile(brenmox::TMrvMemoryFileSystem& fs, brenmox::TBmxPageManager& pm, int16_t level) {
  using namespace brenmox;
  TBmxIndexFile index(std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
  index.SetVersion(level);
  index.SetIndexName("fuzz");
  index.SetIndexFileName(kName);
  TIndexVector vector{};
  vector[0] = {1, 4, 16};
  vector[1] = {2, 2, 2};
  if (index.SetIV(vector) != 0 || index.Erzeuge_Index(4096) != 0) return false;
  uint8_t key[10] = {1, 0, 0, 0, 5, 0, 0, 0, 1, 0};
  index.Add_Index(key);
  key[0] = 2;
  key[4] = 6;
  index.Add_Index(key);
  index.Flush();
  index.Schliesse_Index();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 2 || size > 4096) return 0;
  const int16_t level = int16_t(1 + data[0] % 5);
  TMrvMemoryFileSystem fs;
  fs.DeleteFile(kName);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 1024);
    if (!MakeFile(fs, pm, level)) std::abort();
  }
  // The input replaces the user data, behind the header of the level.
  const int32_t header = level >= 4 ? 30 : 14;
  const int32_t h = fs.OpenFile(kName, fmOpenReadWrite | fmShareDenyNone);
  if (h < 0) std::abort();
  const int32_t room = (level >= 4 ? 4096 : 4094) - header;
  fs.FileWrite(h, header, data + 1, int32_t(std::min<size_t>(size - 1, size_t(room))));
  fs.CloseFile(h);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 1024);
    TBmxIndexFile index(std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
    index.SetVersion(level);
    index.SetIndexName("fuzz");
    index.SetIndexFileName(kName);
    if (index.Open_Index() == 0) {
      const int32_t keySize = index.GetStoredKeySize();
      if (keySize != index.GetBTree().GetKeyLength() || keySize != brenmox::CalcIndSize(index.GetIV()))
        std::abort();
      std::vector<uint8_t> key(static_cast<size_t>(keySize));
      int steps = 0;
      for (int16_t r = index.Erster_Index(key.data()); r == 0 && steps < 100; r = index.Naechster_Index(key.data()))
        ++steps;
      // The same keys in one walk: it ends (a damaged tree stops it).
      std::fill(key.begin(), key.end(), uint8_t(0));
      steps = 0;
      index.WalkKeys(key.data(), false, [&](const uint8_t*) { return ++steps < 100; });
      // A count over every key ends as well.
      std::fill(key.begin(), key.end(), uint8_t(0));
      const std::vector<uint8_t> high(key.size(), uint8_t(0xFF));
      int64_t counted = 0;
      index.CountKeys(key.data(), high.data(), counted);
      index.GetIsUnique();
      index.GetItemCount();
      for (int32_t p = 0; p <= 257; ++p) {
        index.GetColumnType(p);
        index.GetByteCount(p);
        index.GetFieldNo(p);
      }
      index.Schliesse_Index();
    } else if (!index.GetOpenFailed()) {
      std::abort();  // a refused file is marked
    }
  }
  fs.DeleteFile(kName);
  return 0;
}
