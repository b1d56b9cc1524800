/*
 * Carries the interface calls of one database session over a named pipe, one request and one reply
 * at a time. Run finds the command's row, encodes the arguments into Message, lets ExecuteRequest
 * exchange it and decodes the reply from the same buffer. LastCode ties a reply to its request.
 * The blob transfers are series of such exchanges with a closing command. Initialize has to
 * succeed first, since it makes the pipe and obtains the server's session handle that later
 * requests carry.
 */
#include "brenmox/access/bmxremsess.h"

#include <algorithm>
#include <new>

#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "platform/ipc.h"

namespace brenmox {

namespace rc = bmxresult;
using bmxremote::TRemoteArgs;

TBmxRemoteSession::TBmxRemoteSession(std::string location) : Location(std::move(location)) {
  Message.Bytes.resize(8192);
}

TBmxRemoteSession::~TBmxRemoteSession() = default;

int16_t TBmxRemoteSession::Initialize(int16_t sessionHandle) {
  ClientSessionHdl = sessionHandle;
  // Cleared before the connection is tried, because GetIsOpen goes by it and Run encodes command 1
  // with it.
  ServerSessionHdl = 0;
  try {
    // The server name becomes a path component only as a plain name.
    const std::string server = ExtractServer(Location);
    if (!platform::IsPlainIpcName(server)) return rc::ServerUnreachable;
    Pipe = std::make_unique<TBmxClientNamedPipe>(server, PipeName);
    Pipe->Connect();
  } catch (...) {
    Pipe.reset();
    return rc::ServerUnreachable;
  }
  // The argument list holds only a pointer to this text, so the string has to live until Run
  // returns.
  const std::string database = ExtractDatabase(Location);
  TRemoteArgs args{};
  args[1] = bmxremote::ToArg(database.c_str());
  const int32_t r = Run(1, args);
  // Only 1 to 32767 fits a handle: 40000 cast to int16_t would be -25536 and look like an error
  // code.
  if (r > 0 && r <= 32767) {
    ServerSessionHdl = int16_t(r);
    return ServerSessionHdl;
  }
  Pipe.reset();
  // A server that starts no session leaves nothing open behind a handle.
  return r == 0 || r > 32767 ? rc::CannotCreateSession : int16_t(r);
}

void TBmxRemoteSession::Uninitialize() {
  Pipe.reset();
  ServerSessionHdl = 0;
}

// The pipe object stays, but disconnected; the Connected tests then refuse calls until Initialize
// makes a new one.
void TBmxRemoteSession::Break() noexcept {
  if (Pipe) Pipe->Disconnect();
}

// Rewinds the shared buffer and writes the four header bytes: the word 1 for a request, then the
// command code.
void TBmxRemoteSession::NewRequest(uint16_t code) {
  Message.Position = 0;
  Message.Size = 0;
  Formatter.WriteWord(1);
  Formatter.WriteWord(code);
  LastCode = code;
}

// The reply overwrites the request in Message. On success the position is just behind the reply's
// header, where the caller reads on.
int16_t TBmxRemoteSession::ExecuteRequest() {
  if (!Pipe || !Pipe->Connected()) return rc::ServerUnreachable;
  try {
    Pipe->SendBuffer(Message);
  } catch (const platform::IpcMessageTooLarge&) {
    // Refused before a byte went: the pipe is as good as before.
    return rc::ServerUnreachable;
  } catch (...) {
    Break();
    return rc::ServerUnreachable;
  }
  std::size_t n = 0;
  try {
    n = Pipe->ReceiveBuffer(Message);
  } catch (...) {
    Break();
    return rc::ServerUnreachable;
  }
  if (n == 0) {
    Break();
    return rc::ServerUnreachable;
  }
  try {
    // A reply starts with the word 2 and the code of its request. One too short for both words
    // raises, and the empty handler leads it to the same Break as a wrong code.
    if (Formatter.ReadWord() == 2 && Formatter.ReadWord() == LastCode) return 0;
  } catch (...) {
  }
  Break();
  return rc::CommunicationError;
}

int32_t TBmxRemoteSession::Run(uint16_t code, TRemoteArgs& args) noexcept {
  const bmxremote::TCommandRow* row = bmxremote::FindCommandRow(code);
  if (!row) return rc::NotSupportedRemotely;
  if (!Pipe || !Pipe->Connected()) return rc::ServerUnreachable;
  try {
    NewRequest(code);
    // Nothing has been sent yet, so a failure here leaves the pipe connected.
    bmxremote::EncodeRequest(Formatter, *row, args, ServerSessionHdl);
  } catch (const std::bad_alloc&) {
    return rc::OutOfMemory;
  } catch (...) {
    return rc::EngineException;
  }
  const int16_t r = ExecuteRequest();
  if (r != 0) return r;
  try {
    // A first pass proves the reply whole before anything is stored.
    bmxremote::DecodeReply(Formatter, *row, args, ClientSessionHdl, false);
    // Back to just behind the two header words, for the pass that stores.
    Message.Position = 4;
    return bmxremote::DecodeReply(Formatter, *row, args, ClientSessionHdl, true);
  } catch (...) {
    Break();
    return rc::CommunicationError;
  }
}

int32_t TBmxRemoteSession::RunWithRecordSize(uint16_t code, TRemoteArgs& args) noexcept {
  TRemoteArgs size{};
  size[1] = args[1];
  const int32_t n = Run(3085, size);
  if (n < 0) return n;
  args[12].Value = n;
  return Run(code, args);
}

int32_t TBmxRemoteSession::RunWithFieldCount(uint16_t code, TRemoteArgs& args) noexcept {
  TRemoteArgs count{};
  count[1] = args[1];
  const int32_t n = Run(3014, count);
  if (n < 0) return n;
  args[12].Value = n;
  return Run(code, args);
}

// Fetches the blob in pieces of ReadChunk bytes: a length of 10000 takes 4096, 4096 and 1808 bytes
// at offsets 0, 4096 and 8192. A length of 0 still makes one request, with count 0.
int16_t TBmxRemoteSession::PerformGetBlob(int16_t table, void* buffer, int32_t length) noexcept {
  int16_t first = 0;
  int32_t offset = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  do {
    const int32_t count = std::max<int32_t>(0, std::min<int32_t>(ReadChunk, length - offset));
    try {
      NewRequest(3501);
      Formatter.WriteInt16(bmxremote::ServerHandle(table));
      Formatter.WriteInt32(offset);
      Formatter.WriteInt32(count);
    } catch (...) {
      first = rc::OutOfMemory;
      break;
    }
    const int16_t r = ExecuteRequest();
    if (r != 0) {
      first = r;
      break;
    }
    try {
      // A failed chunk carries no data: its result ends the transfer.
      const int16_t chunk = Formatter.ReadInt16();
      if (chunk < 0) {
        first = chunk;
        break;
      }
      if (Formatter.Remaining() < std::size_t(count)) throw platform::Exception("Cannot read");
      Formatter.ReadData(out ? out + offset : nullptr, count);
    } catch (...) {
      Break();
      first = rc::CommunicationError;
      break;
    }
    offset += count;
  } while (offset < length);
  TRemoteArgs end{};
  end[1] = bmxremote::ToArg(table);
  // The closing command is run after a failed chunk too, but the first error is the one returned.
  const int32_t done = Run(3502, end);
  if (first < 0) return first;
  return done < 0 ? int16_t(done) : int16_t(0);
}

// Announces the length, sends pieces of at most WriteChunk bytes and closes with 3505 even after
// an error: 70000 bytes go as 32768, 32768 and 4464. An error from the start or a chunk takes
// precedence over one from the close.
int16_t TBmxRemoteSession::SetBlob(int16_t table, int16_t column, const void* data, int32_t length) noexcept {
  TRemoteArgs init{};
  init[1] = bmxremote::ToArg(table);
  init[2] = bmxremote::ToArg(column);
  init[3] = bmxremote::ToArg(length);
  int32_t result = Run(3503, init);
  if (result >= 0 && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int32_t offset = 0; offset < length;) {
      const int32_t count = std::min(WriteChunk, length - offset);
      TRemoteArgs chunk{};
      chunk[1] = bmxremote::ToArg(table);
      chunk[2] = bmxremote::ToArg(offset);
      chunk[3] = bmxremote::ToArg(count);
      chunk[4] = bmxremote::ToArg(bytes ? bytes + offset : nullptr);
      result = Run(3504, chunk);
      if (result < 0) break;
      offset += count;
    }
  }
  TRemoteArgs end{};
  end[1] = bmxremote::ToArg(table);
  const int32_t done = Run(3505, end);
  if (result < 0) return int16_t(result);
  if (done < 0) return int16_t(done);
  return int16_t(result);
}

// The list is held only during the lookup, so the pointer is borrowed and good only while the
// session exists. The dynamic_cast turns a session of another kind into nullptr.
TBmxRemoteSession* RemoteSession(int16_t session) {
  try {
    auto& list = SessionList();
    list.Acquire();
    TBmxRemoteSession* remote = nullptr;
    if (list.ExistsSessionHdl(session)) remote = dynamic_cast<TBmxRemoteSession*>(list.GetSession(session));
    list.Release();
    return remote;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace brenmox
