// Opens arbitrary bytes as a table data file of any level and reads its
// records: a damaged header must give an engine error, never a read outside
// the file or a record buffer. The first byte picks the password, so that
// enciphered headers and records are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"

namespace {

void ReadAround(brenmox::TBmxDataFile1& df, int64_t fileSize) {
  std::vector<uint8_t> record(size_t(df.GetRecordSize()));
  const int32_t count = df.GetRecordCount();
  // Every record the count names lies in the file: none is read as zeros
  // beyond its end.
  if (df.GetDataStart() + int64_t(count) * df.GetRecordSize() > fileSize) std::abort();
  for (int32_t n = 1; n <= count && n <= 16; ++n) df.ReadRecord(n, record.data());
  int32_t id = 0;
  df.ReadNextRecordId(id);
  if (count > 0) df.GetRecordId(record.data(), id);
  df.ReadIndexNames();
  df.Invalidate();
  df.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 1 || size > (1u << 20)) return 0;
  static const char16_t* const passwords[] = {u"", u"Secret", u"word;12345", u"a;b", u"key"};
  const char16_t* password = passwords[data[0] % 5];
  ++data;
  --size;
  TMrvMemoryFileSystem fs;
  // The memory tree outlives the file-system object: start from no file.
  fs.DeleteFile("\\fuzz_datafile.dat");
  const int32_t h = fs.CreateFile("\\fuzz_datafile.dat");
  if (h < 0) return 0;
  if (size > 0) fs.FileWrite(h, 0, data, int32_t(size));
  fs.CloseFile(h);
  {
    TBmxPageManager pm;
    auto cs = std::make_unique<TBmxClientStorage>(&pm, &fs, 1);
    cs->SetFileName(u"\\fuzz_datafile.dat");
    TBmxDataFile1 df(std::move(cs), nullptr);
    df.SetPassword(password);
    bool opened = true;
    TMrvObjectList keys;
    TBmxNamedDefs foreign;
    try {
      df.Open(true, false, &keys, &foreign);
    } catch (const EBmxEngine&) {
      opened = false;
    }
    if (opened) ReadAround(df, int64_t(size));
  }
  fs.DeleteFile("\\fuzz_datafile.dat");
  return 0;
}
