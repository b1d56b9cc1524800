// Reads arbitrary bytes as a request to a test server: the decoder of the
// remote protocol must answer a cut or hostile request with "Cannot read",
// never read outside it nor make buffers without bound, and encode a reply
// from whatever it decoded.
#include <cstddef>
#include <cstdint>

#include "brenmox/access/bmxnpipecomm.h"
#include "brenmox/access/bmxremcodec.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size > (1u << 20)) return 0;
  TBmxMessage request;
  request.Bytes.assign(data, data + size);
  request.Size = size;
  TBmxFormatter f(request);
  try {
    if (f.ReadWord() != 1) return 0;
    const bmxremote::TCommandRow* row = bmxremote::FindCommandRow(f.ReadWord());
    if (!row) return 0;
    bmxremote::TServerCall call;
    bmxremote::DecodeRequest(f, *row, call);
    TBmxMessage reply;
    TBmxFormatter out(reply);
    bmxremote::EncodeReply(out, *row, call, 5);
  } catch (const platform::Exception&) {
  }
  return 0;
}
