// Puts arbitrary bytes into the user data of an index file (the index's
// definition behind the B-tree header on page 0) and opens it as a table
// would. Every count, length and size comes from the input: a definition
// that does not fit the file must be refused, one that is taken must give
// keys of the size the tree holds.
//
// With the first byte's high bit set, the input instead patches the pages
// of a tree of several levels (page links, item counts, keys), and walks
// and searches run over it: each walk ends by itself, with the keys or an
// error, within as many steps as the file has room for keys.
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

const char* kTreeName = "\\fuzz_indextree.ind";
constexpr int32_t kTreePage = 512;
constexpr int32_t kTreeKeys = 600;

// A sound index of 600 keys on pages of 512 bytes: a tree of three levels.
bool MakeTree(brenmox::TMrvMemoryFileSystem& fs, brenmox::TBmxPageManager& pm) {
  using namespace brenmox;
  TBmxIndexFile index(std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
  index.SetVersion(5);
  index.SetIndexName("fuzz");
  index.SetIndexFileName(kTreeName);
  TIndexVector vector{};
  vector[0] = {1, 4, 16};
  vector[1] = {2, 2, 2};
  if (index.SetIV(vector) != 0 || index.Erzeuge_Index(kTreePage) != 0) return false;
  for (int32_t i = 1; i <= kTreeKeys; ++i) {
    // Big-endian values: the bytes' order is the keys' order.
    const int32_t v = (i * 7919) % 1000;
    uint8_t key[10] = {uint8_t(i), uint8_t(i >> 8), 0, 0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                       uint8_t(v), uint8_t(i % 3), 0};
    if (index.Add_Index(key) != 0) return false;
  }
  index.Flush();
  index.Schliesse_Index();
  return true;
}

// Walks and searches over the patched tree. A walk may end early with an
// error; one that goes on beyond the keys the file can hold is a loop.
void WalkTree(brenmox::TMrvMemoryFileSystem& fs, brenmox::TBmxPageManager& pm) {
  using namespace brenmox;
  TBmxIndexFile index(std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
  index.SetVersion(5);
  index.SetIndexName("fuzz");
  index.SetIndexFileName(kTreeName);
  if (index.Open_Index() != 0) return;
  const int32_t h = fs.OpenFile(kTreeName, fmOpenRead | fmShareDenyNone);
  const int64_t bytes = h >= 0 ? fs.GetFileSize(h) : 0;
  if (h >= 0) fs.CloseFile(h);
  // Every item of every page of the file, and one more step to end.
  const int32_t page = std::max(index.GetBTree().GetPageSize(), 1);
  const int64_t bound = (bytes / page + 1) * std::max(index.GetBTree().GetTwoM(), 1) + 1;
  const int32_t keySize = index.GetStoredKeySize();
  if (keySize <= 0 || keySize > 4096) return;
  std::vector<uint8_t> key(static_cast<size_t>(keySize));
  int64_t steps = 0;
  for (int16_t r = index.Erster_Index(key.data()); r == 0; r = index.Naechster_Index(key.data()))
    if (++steps > bound) std::abort();
  steps = 0;
  for (int16_t r = index.Letzter_Index(key.data()); r == 0; r = index.Vorheriger_Index(key.data()))
    if (++steps > bound) std::abort();
  std::fill(key.begin(), key.end(), uint8_t(0));
  steps = 0;
  index.WalkKeys(key.data(), false, [&](const uint8_t*) {
    if (++steps > bound) std::abort();
    return true;
  });
  // Queries: a search for a key, then on from it as a range would go.
  for (uint8_t probe : {uint8_t(0), uint8_t(1), uint8_t(0x80), uint8_t(0xFF)}) {
    std::fill(key.begin(), key.end(), probe);
    steps = 0;
    for (int16_t r = index.Suche_Index(key.data()); r == 0; r = index.Naechster_Index(key.data()))
      if (++steps > bound) std::abort();
    std::fill(key.begin(), key.end(), probe);
    steps = 0;
    index.WalkKeys(key.data(), true, [&](const uint8_t*) {
      if (++steps > bound) std::abort();
      return true;
    });
  }
  index.Schliesse_Index();
}

int TreeMode(const uint8_t* data, size_t size) {
  using namespace brenmox;
  TMrvMemoryFileSystem fs;
  fs.DeleteFile(kTreeName);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 1024);
    if (!MakeTree(fs, pm)) std::abort();
  }
  // Patches: offset (2 bytes, in units of 2 from the first tree page),
  // count, bytes; the header page stays sound.
  const int32_t h = fs.OpenFile(kTreeName, fmOpenReadWrite | fmShareDenyNone);
  if (h < 0) std::abort();
  for (size_t pos = 0; pos + 3 <= size;) {
    const int64_t offset = kTreePage + 2 * (int64_t(data[pos]) | int64_t(data[pos + 1]) << 8);
    const size_t count = std::min<size_t>(data[pos + 2], size - pos - 3);
    pos += 3;
    fs.FileWrite(h, offset, data + pos, int32_t(count));
    pos += count;
  }
  fs.CloseFile(h);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 1024);
    WalkTree(fs, pm);
  }
  fs.DeleteFile(kTreeName);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 2 || size > 4096) return 0;
  if (data[0] & 0x80) return TreeMode(data + 1, size - 1);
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
