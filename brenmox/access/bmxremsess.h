#pragma once
// The session of a database on a Brenmox database server ("database@server"):
// every interface call on it, or on a relation, table or statement handle
// of it, is one request over the server's pipe and one reply, laid out by
// the command table (bmxremcodec.h).
//
// After a time-out, a broken exchange or a reply that does not fit its
// command the pipe is closed: later calls answer -106 without sending, so
// that a late reply is never taken for the answer to another request.
//
// A remote session takes no lock: its calls run one at a time, on one
// thread at a time, as the interface's callers already ensure.

#include <cstdint>
#include <memory>
#include <string>

#include "brenmox/access/bmxnpipecomm.h"
#include "brenmox/access/bmxremcodec.h"
#include "brenmox/foundation/bmxsession.h"

namespace brenmox {

class TBmxRemoteSession final : public TBmxSession {
public:
  static constexpr const char* PipeName = "BrenmoxServer";
  static constexpr int32_t ReadChunk = 4096;
  static constexpr int32_t WriteChunk = 32768;

  explicit TBmxRemoteSession(std::string location);
  ~TBmxRemoteSession() override;

  bool GetIsOpen() override { return ServerSessionHdl > 0; }
  // Connects and starts the server's session: its handle (above 0), or the
  // negative code of the failure (-53 when the server answered 0); the pipe
  // is closed again on failure.
  int16_t Initialize(int16_t sessionHandle) override;
  // Closes the pipe; sends nothing.
  void Uninitialize() override;

  // Runs the command with the interface function's arguments: its result
  // in the client's form, -106 (no server, time-out, or a pipe closed
  // before), -107 (no such command), -108 (a reply not of this request, or
  // shorter than its fields; nothing of it was stored). Never raises.
  int32_t Run(uint16_t code, bmxremote::TRemoteArgs& args) noexcept;

  // The chunked blob transfers.
  int16_t PerformGetBlob(int16_t table, void* buffer, int32_t length) noexcept;
  int16_t SetBlob(int16_t table, int16_t column, const void* data, int32_t length) noexcept;
  // Asks the record size (3085) first, then runs code with it as a12.
  int32_t RunWithRecordSize(uint16_t code, bmxremote::TRemoteArgs& args) noexcept;
  // Asks the field count (3014) first, then runs code with it as a12.
  int32_t RunWithFieldCount(uint16_t code, bmxremote::TRemoteArgs& args) noexcept;

  int16_t GetClientSession() const noexcept { return ClientSessionHdl; }
  int16_t GetServerSession() const noexcept { return ServerSessionHdl; }

private:
  void NewRequest(uint16_t code);
  // 0, or -106 / -108 (the pipe is then closed).
  int16_t ExecuteRequest();
  void Break() noexcept;

  std::string Location;
  int16_t ClientSessionHdl = 0;
  int16_t ServerSessionHdl = 0;
  std::unique_ptr<TBmxClientNamedPipe> Pipe;
  TBmxMessage Message;
  TBmxFormatter Formatter{Message};
  uint16_t LastCode = 0;
};

// The remote session of a session handle; nullptr for any other.
TBmxRemoteSession* RemoteSession(int16_t session);

// The interface function's arguments as the command table names them.
template <class... A>
bmxremote::TRemoteArgs RemoteArgs(A... args) {
  bmxremote::TRemoteArgs list{};
  std::size_t i = 1;
  ((list[i++] = bmxremote::ToArg(args)), ...);
  return list;
}

// A call of the remote branch of the dispatch: runs `code` with the
// interface function's arguments on the session the dispatch found.
template <class... A>
auto Remote(uint16_t code, A... args) {
  bmxremote::TRemoteArgs list = RemoteArgs(args...);
  return [code, list](TBmxRemoteSession& session) mutable { return session.Run(code, list); };
}

}  // namespace brenmox
