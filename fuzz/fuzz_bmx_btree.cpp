// Opens arbitrary bytes as a B-tree index file and uses it as an index
// would: checks it, walks it both ways, searches, deletes and inserts.
// Every header field, count and child page number comes from the input:
// each must be refused cleanly, and no walk may run forever.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brenmox/foundation/bmxbtree.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 2 || size > (1u << 18)) return 0;
  // The first byte picks the table level the owner would set.
  const int16_t level = int16_t(1 + data[0] % 5);
  TMrvMemoryFileSystem fs;
  const char* name = "\\fuzz_btree.ind";
  fs.DeleteFile(name);
  const int32_t h = fs.CreateFile(name);
  if (h < 0) return 0;
  fs.FileWrite(h, 0, data + 1, int32_t(size - 1));
  fs.CloseFile(h);
  {
    TBmxPageManager pm;
    pm.RegisterClient(1, 1024);
    TBmxBTree tree(std::make_unique<TBmxClientStorage>(&pm, &fs, 1));
    tree.SetVersion(level);
    if (tree.Open(u"\\fuzz_btree.ind", false, false, nullptr) == 0) {
      const int32_t k = tree.GetKeyLength();
      const size_t n = static_cast<size_t>(k);
      std::vector<uint8_t> key(n), out(n), probe(n);
      int32_t count = 0, errors = 0;
      tree.Check(count, errors);
      // Bounded walks: a healthy tree ends them, a damaged one must too.
      int steps = 0;
      if (tree.FirstKey(key.data()) == 0) {
        while (steps++ < 2000 && tree.NextKey(key.data(), out.data()) == 0) key.swap(out);
      }
      if (tree.LastKey(key.data()) == 0) {
        while (steps++ < 4000 && tree.PrevKey(key.data(), out.data()) == 0) key.swap(out);
      }
      for (size_t at = 1; at + 1 < size && at < 64; at += 7) {
        std::memset(probe.data(), data[at], probe.size());
        tree.FindKey(probe.data(), out.data());
        tree.GetKeySequenceNo(probe.data());
        tree.SetStatus(0);
        if (data[at + 1] & 1)
          tree.DeleteKey(probe.data());
        else
          tree.InsertKey(probe.data());
      }
      if (tree.GetStatus() == 0) tree.Flush();
      uint8_t user[16];
      tree.ReadUserData(0, user, int32_t(sizeof user));
      tree.Close();
    } else if (tree.GetStatus() == 0) {
      std::abort();  // a refused file always says why
    }
  }
  fs.DeleteFile(name);
  return 0;
}
