#include "platform/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::atomic<uint32_t> gIpcReplyTimeout{20000};

[[noreturn]] void RaiseErrno(int code) { throw Exception(std::strerror(code)); }

std::string BaseDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/tessarine";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return base + "/tessarine-" + std::to_string(::geteuid());
}

// A directory of ours that nobody else may enter or write: not a link, a
// directory, owned by the user we run as, no rights for group or others.
// The listening end makes it when it is missing.
void CheckPrivateDirectory(const std::string& path, bool make) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || !make) RaiseErrno(errno);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) RaiseErrno(errno);
    if (::lstat(path.c_str(), &st) != 0) RaiseErrno(errno);
  }
  if (!S_ISDIR(st.st_mode)) throw Exception("The socket directory " + path + " is not a directory");
  if (st.st_uid != ::geteuid()) throw Exception("The socket directory " + path + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    // Ours but open to others: the listening end closes it, a client does
    // not trust it.
    if (!make || ::chmod(path.c_str(), 0700) != 0)
      throw Exception("The socket directory " + path + " is open to other users");
  }
}

std::string SocketPath(std::string_view server, std::string_view name, bool make) {
  if (!IsPlainIpcName(server)) throw Exception("Invalid server name");
  if (!IsPlainIpcName(name)) throw Exception("Invalid socket name");
  const std::string base = BaseDirectory();
  CheckPrivateDirectory(base, make);
  const std::string directory = base + "/" + std::string(server);
  CheckPrivateDirectory(directory, make);
  std::string path = directory + "/" + std::string(name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) throw Exception(std::strerror(ENAMETOOLONG));
  return path;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool PeerIsOurUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
  return credentials.uid == ::geteuid();
}

using SteadyClock = std::chrono::steady_clock;

// What is left of a wait that began at start; -1 stays without end.
int Remaining(SteadyClock::time_point start, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return spent >= timeoutMs ? 0 : int(timeoutMs - spent);
}

// poll for events on fd, through interruptions: the events seen, 0 on time-out.
short PollFor(int fd, short events, int timeoutMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, Remaining(start, timeoutMs));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) RaiseErrno(errno);
  }
}

// The length of the next message, learnt without taking it; 0 for an
// orderly close.
ssize_t PeekLength(int fd) {
  for (;;) {
    const ssize_t n = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

// One message whole: raises IpcMessageTooLarge when the socket cannot carry
// it in one piece, even after raising the send buffer as far as allowed.
void SendWhole(int fd, const void* data, std::size_t count, int timeoutMs) {
  if (fd < 0) RaiseErrno(ENOTCONN);
  int sendBuffer = 0;
  socklen_t size = sizeof sendBuffer;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) == 0 && std::size_t(sendBuffer) < count + 4096 &&
      count < std::size_t(1) << 30) {
    int wanted = int(count + 4096);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  }
  const auto start = SteadyClock::now();
  for (;;) {
    const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (std::size_t(n) != count) RaiseErrno(EIO);
      return;
    }
    if (errno == EMSGSIZE) throw IpcMessageTooLarge("The message is too large for the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseErrno(errno);
    const short seen = PollFor(fd, POLLOUT, Remaining(start, timeoutMs));
    if (seen == 0) throw Exception("Timeout while waiting for response");
    if ((seen & POLLOUT) == 0) RaiseErrno(EPIPE);
  }
}

}  // namespace

bool IsPlainIpcName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

std::string IpcServerDirectory(std::string_view server) {
  if (!IsPlainIpcName(server)) throw Exception("Invalid server name");
  return BaseDirectory() + "/" + std::string(server);
}

uint32_t GetIpcReplyTimeout() { return gIpcReplyTimeout.load(); }
void SetIpcReplyTimeout(uint32_t milliseconds) { gIpcReplyTimeout.store(milliseconds); }

// --- Client ------------------------------------------------------------------------------------

IpcClient::~IpcClient() { Disconnect(); }

void IpcClient::Connect(std::string_view server, std::string_view name) {
  Disconnect();
  const std::string path = SocketPath(server, name, false);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) RaiseErrno(errno);
  if (!S_ISSOCK(st.st_mode)) throw Exception("The server's socket " + path + " is not a socket");
  if (st.st_uid != ::geteuid()) throw Exception("The server's socket " + path + " belongs to another user");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseErrno(errno);
  const sockaddr_un address = Address(path);
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int code = errno;
    ::close(fd);
    RaiseErrno(code);
  }
  // The socket's name proves nothing after the look above: whoever answers
  // must run as our user before it hears a byte.
  if (!PeerIsOurUser(fd)) {
    ::close(fd);
    throw Exception("The server at " + path + " runs as another user");
  }
  Fd = fd;
}

void IpcClient::Disconnect() noexcept {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

void IpcClient::Send(const void* data, std::size_t count) { SendWhole(Fd, data, count, int(GetTimeout())); }

std::size_t IpcClient::Receive(std::vector<uint8_t>& buffer) {
  if (Fd < 0) RaiseErrno(ENOTCONN);
  const short seen = PollFor(Fd, POLLIN, int(GetTimeout()));
  if (seen == 0) throw Exception("Timeout while waiting for response");
  if ((seen & POLLIN) == 0) return 0;
  const ssize_t length = PeekLength(Fd);
  if (length < 0 && errno == ECONNRESET) return 0;  // gone without reading what it got
  if (length < 0) RaiseErrno(errno);
  if (length == 0) {
    // An orderly close, or an empty message: either way no reply. Take it
    // so that it is not seen again.
    char none;
    (void)::recv(Fd, &none, 0, MSG_DONTWAIT);
    return 0;
  }
  if (buffer.size() < std::size_t(length)) buffer.resize(std::size_t(length));
  ssize_t n;
  do n = ::recv(Fd, buffer.data(), std::size_t(length), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) RaiseErrno(errno);
  return std::size_t(n);
}

// --- Server end --------------------------------------------------------------------------------

IpcServerEnd::~IpcServerEnd() { Close(); }

void IpcServerEnd::Open(std::string_view server, std::string_view name) {
  Close();
  const std::string path = SocketPath(server, name, true);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket of ours left by a server that ended without closing goes;
    // anything else at the name stays and the open fails.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) RaiseErrno(EEXIST);
    if (::unlink(path.c_str()) != 0) RaiseErrno(errno);
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseErrno(errno);
  const sockaddr_un address = Address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(fd);
    RaiseErrno(code);
  }
  // The directory already keeps others out; the mode says the same.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    RaiseErrno(code);
  }
  Listener = fd;
  Path = path;
}

bool IpcServerEnd::WaitForClient(int timeoutMs) {
  if (Listener < 0) RaiseErrno(EBADF);
  DropClient();
  const auto start = SteadyClock::now();
  for (;;) {
    const short seen = PollFor(Listener, POLLIN, Remaining(start, timeoutMs));
    if (seen == 0) return false;
    const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      RaiseErrno(errno);
    }
    if (PeerIsOurUser(fd)) {
      Client = fd;
      return true;
    }
    ::close(fd);
  }
}

int64_t IpcServerEnd::Receive(void* buffer, std::size_t maximum, int timeoutMs) {
  if (Client < 0) return -2;
  const short seen = PollFor(Client, POLLIN, timeoutMs);
  if (seen == 0) return 0;
  if ((seen & POLLIN) == 0) return -2;
  const ssize_t length = PeekLength(Client);
  if (length <= 0) return -2;
  if (std::size_t(length) > maximum) return -1;
  ssize_t n;
  do n = ::recv(Client, buffer, std::size_t(length), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n <= 0 ? -2 : int64_t(n);
}

void IpcServerEnd::Send(const void* data, std::size_t count) {
  SendWhole(Client, data, count, int(GetIpcReplyTimeout()));
}

bool IpcServerEnd::TestAlive() const noexcept {
  if (Client < 0) return false;
  pollfd p{Client, short(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) == 0;
}

void IpcServerEnd::DropClient() noexcept {
  if (Client >= 0) ::close(Client);
  Client = -1;
}

void IpcServerEnd::Close() noexcept {
  DropClient();
  if (Listener >= 0) {
    ::close(Listener);
    ::unlink(Path.c_str());
  }
  Listener = -1;
  Path.clear();
}

}  // namespace platform
