// Reads arbitrary bytes as the reply to every command of the remote
// protocol: a reply of any length or content must end in "Cannot read" or
// a result, never in a read or write outside a buffer. The first byte picks
// the command; the outputs go into buffers as large as the arguments say.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brenmox/access/bmxnpipecomm.h"
#include "brenmox/access/bmxremcodec.h"
#include "platform/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size < 1 || size > (1u << 16)) return 0;
  const auto& rows = bmxremote::CommandRows();
  const bmxremote::TCommandRow& row = rows[data[0] % rows.size()];
  // Every length argument says 200; every buffer holds far more than that
  // (and than the marks a reply of this size can carry).
  static std::vector<std::vector<uint8_t>> buffers(13, std::vector<uint8_t>(1u << 17));
  bmxremote::TRemoteArgs args{};
  for (std::size_t i = 1; i < args.size(); ++i) {
    args[i].Value = 200;
    args[i].Pointer = buffers[i].data();
  }
  TBmxMessage reply;
  reply.Bytes.assign(data + 1, data + size);
  reply.Size = size - 1;
  TBmxFormatter f(reply);
  try {
    bmxremote::DecodeReply(f, row, args, 3, false);
    reply.Position = 0;
    bmxremote::DecodeReply(f, row, args, 3, true);
  } catch (const platform::Exception&) {
  }
  return 0;
}
