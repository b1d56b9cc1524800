#pragma once
// Messages between processes of one user: a Unix-domain socket of type
// SOCK_SEQPACKET (every send is one message, every receive takes one whole
// message) named NAME in the private directory of a server:
//
//   $XDG_RUNTIME_DIR/tessarine/<server>/NAME
//   or, with no XDG_RUNTIME_DIR, <temporary directory>/tessarine-<uid>/<server>/NAME
//
// The directories are made 0700 and the socket 0600 by the listening end.
// Both ends trust only the user they run as: the client refuses a
// directory or socket that belongs to another user or is reached through a
// link, and each end checks its peer's credentials (SO_PEERCRED) before a
// byte is exchanged. A server name becomes a path component only when it is
// a plain name (no separator, not "." or "..", no control character).
//
// Failures raise platform::Exception with the operating system's text (or
// "Timeout while waiting for response" when no reply came in time). Neither
// class locks: an object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace platform {

// A message larger than the socket can carry in one piece; raised before
// anything is sent.
class IpcMessageTooLarge : public Exception {
public:
  using Exception::Exception;
};

// Whether name may stand as one component of a socket path.
bool IsPlainIpcName(std::string_view name);

// The directory of a server's sockets (not made, not checked); raises for a
// server name that is not plain.
std::string IpcServerDirectory(std::string_view server);

// The reply time-out of clients without one of their own, in milliseconds
// (20000 unless a test shortens it).
uint32_t GetIpcReplyTimeout();
void SetIpcReplyTimeout(uint32_t milliseconds);

class IpcClient {
public:
  IpcClient() = default;
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Connects to the socket `name` of `server`. Raises for a name that is not
  // plain, a directory or socket of another user or behind a link, a
  // socket that cannot be reached, or a peer of another user.
  void Connect(std::string_view server, std::string_view name);
  void Disconnect() noexcept;
  bool Connected() const noexcept { return Fd >= 0; }

  // Sends one message whole, or raises (IpcMessageTooLarge when it cannot
  // go in one piece: nothing is sent then).
  void Send(const void* data, std::size_t count);
  // Waits at most the reply time-out for one message and stores it whole in
  // buffer (grown to its length); returns its length. The peer closing the
  // connection gives 0.
  std::size_t Receive(std::vector<uint8_t>& buffer);

  // 0 (the default): the process's reply time-out at each wait.
  uint32_t GetTimeout() const noexcept { return Timeout != 0 ? Timeout : GetIpcReplyTimeout(); }
  void SetTimeout(uint32_t milliseconds) noexcept { Timeout = milliseconds; }

private:
  int Fd = -1;
  uint32_t Timeout = 0;
};

// The listening end of a server's socket and its one client at a time.
class IpcServerEnd {
public:
  IpcServerEnd() = default;
  ~IpcServerEnd();
  IpcServerEnd(const IpcServerEnd&) = delete;
  IpcServerEnd& operator=(const IpcServerEnd&) = delete;

  // Makes the private directories and the socket (a stale socket of ours
  // at the name is replaced) and listens. Raises on failure.
  void Open(std::string_view server, std::string_view name);
  // Waits at most timeoutMs (-1: without end) for a client of our own user;
  // clients of other users are closed unheard. True when one is connected.
  bool WaitForClient(int timeoutMs);
  // The next message of the client, whole: its length; 0 when none came
  // within timeoutMs; -1 when it is longer than maximum (it stays waiting);
  // -2 when the client has gone.
  int64_t Receive(void* buffer, std::size_t maximum, int timeoutMs);
  // Sends one message to the client; raises on failure.
  void Send(const void* data, std::size_t count);
  // Whether the client is still there.
  bool TestAlive() const noexcept;
  // Lets the client go (the socket keeps listening).
  void DropClient() noexcept;
  // Stops listening and removes the socket.
  void Close() noexcept;
  bool IsOpen() const noexcept { return Listener >= 0; }
  const std::string& GetPath() const noexcept { return Path; }

private:
  int Listener = -1;
  int Client = -1;
  std::string Path;
};

}  // namespace platform
