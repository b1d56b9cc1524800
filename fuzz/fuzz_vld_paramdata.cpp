// A query's stored parameters ("ParamData") come from whatever stream an
// application hands in: reading one must end in a list of parameters or in
// the engine's error, never in a crash, a read outside the bytes or a huge
// allocation. A list that reads is written again, and that form must read
// back and write the same bytes (bytes, not values: a NaN never equals
// itself).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/db/params.h"
#include "platform/db/streams.h"
#include "platform/exception.h"
#include "valdrin/query/vldparamdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  platform::TMemoryStream stream;
  stream.WriteBuffer(Data, static_cast<int64_t>(Size));
  stream.SetPosition(0);
  platform::TParams params;
  try {
    valdrin::ReadVldParamData(stream, params);
  } catch (const platform::Exception&) {
    return 0;
  }
  platform::TMemoryStream again;
  valdrin::WriteVldParamData(params, again);
  again.SetPosition(0);
  platform::TParams back;
  valdrin::ReadVldParamData(again, back);
  platform::TMemoryStream third;
  valdrin::WriteVldParamData(back, third);
  if (third.Size() != again.Size() || std::memcmp(third.Memory(), again.Memory(), static_cast<size_t>(again.Size())) != 0)
    std::abort();
  return 0;
}
