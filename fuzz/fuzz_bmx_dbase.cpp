// Reads arbitrary bytes as a dBase file with a memo file: the first byte
// picks the memo kind (".dbt" or FPT), the next two bytes where the ".dbf"
// ends and the memo file begins. Damage must end in a clean error, never in
// a read outside the files or a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "brenmox/access/bmxdbase.h"

namespace {

void FuzzDbfWrite(const std::string& path, const uint8_t* data, size_t size) {
  std::remove(path.c_str());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox::bmxdbase;
  if (size < 3 || size > (1u << 20)) return 0;
  const bool fpt = (data[0] & 1) != 0;
  size_t split = size_t{data[1]} | (size_t{data[2]} << 8);
  data += 3;
  size -= 3;
  if (split > size) split = size;
  static const std::string base = "/tmp/fuzz_bmx_dbase-" + std::to_string(::getpid());
  FuzzDbfWrite(base + ".dbf", data, split);
  std::remove((base + ".dbt").c_str());
  std::remove((base + ".fpt").c_str());
  FuzzDbfWrite(base + (fpt ? ".fpt" : ".dbt"), data + split, size - split);
  TDBaseFile file;
  if (DbfOpenTable(base + ".dbf", file) != 0) return 0;
  std::string text;
  for (uint32_t n = 1; n <= file.RecordCount && n <= 64; ++n) {
    if (DbfReadRecord(file, static_cast<int32_t>(n)) != 0) break;
    for (size_t i = 0; i < file.Fields.size(); ++i) DbfGetString(file, static_cast<int32_t>(i), text);
  }
  DbfCloseTable(file);
  return 0;
}
