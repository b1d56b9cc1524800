// Stored table definitions come from table files and in-memory table
// streams: whatever the bytes, loading the field, index and constraint
// lists (and a stored bit array) must end in the definitions or in the
// engine's error, never in a crash, a read outside a buffer or a huge
// allocation. What loads must also save, and load again to the same bytes.
//
// Input: one selector byte, then the stored bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"

using namespace valdrin;

namespace {

std::vector<uint8_t> BytesOf(TVldStream& s) {
  std::vector<uint8_t> out(static_cast<size_t>(s.GetSize()));
  s.SetPosition(0);
  if (!out.empty()) s.Read(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

void LoadAll(TVldStream& s, TVldFieldDefs& f, TVldIndexDefs& i, TVldConstraintDefs& c) {
  f.LoadFromStream(s);
  i.LoadFromStream(s);
  c.LoadFromStream(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  TVldMemoryStream stream;
  if (size > 1) stream.Write(data + 1, static_cast<int64_t>(size - 1));
  stream.SetPosition(0);

  if (selector & 1) {
    TVldBitsArray bits;
    try {
      bits.LoadFromStream(stream);
    } catch (const platform::Exception&) {
      return 0;
    }
    // Walk every rank the loaded counts claim.
    try {
      for (int32_t n = 0; n < bits.GetNonZeroBitCountValue() && n < 4096; ++n) bits.GetBitNoByBitPosition(n);
      for (int32_t b = 0; b < bits.GetBitCount() && b < 4096; ++b) bits.GetBitPositionByBitNo(b);
    } catch (const platform::Exception&) {
    }
    int32_t found = 0;
    bits.Find(true, (selector & 2) != 0, found, 0);
    return 0;
  }

  TVldFieldDefs fields;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  try {
    LoadAll(stream, fields, indexes, constraints);
  } catch (const platform::Exception&) {
    return 0;
  }
  try {
    fields.RecalcFieldOffsets();
    fields.GetMemoryRecordBufferSize();
    fields.GetDiskRecordBufferSize();
  } catch (const platform::Exception&) {
  }
  if (fields.GetCount() > 0 && indexes.GetCount() > 0) {
    const std::vector<std::string> names{fields.GetDef(0)->Name}, dirs{"DESC"}, cases{"NO_CASE"};
    indexes.FindIndex(&names, &dirs, &cases, 0, &fields);
  }

  // What loaded saves (names it cannot hold aside) and reads back the same.
  TVldMemoryStream first;
  try {
    fields.SaveToStream(first);
    indexes.SaveToStream(first);
    constraints.SaveToStream(first);
  } catch (const platform::Exception&) {
    return 0;
  }
  first.SetPosition(0);
  TVldFieldDefs fields2;
  TVldIndexDefs indexes2;
  TVldConstraintDefs constraints2;
  LoadAll(first, fields2, indexes2, constraints2);
  TVldMemoryStream second;
  fields2.SaveToStream(second);
  indexes2.SaveToStream(second);
  constraints2.SaveToStream(second);
  if (BytesOf(first) != BytesOf(second)) std::abort();
  return 0;
}
