#pragma once
// Other processes for tests of what one process sees of another: a probe
// that runs a function and reports its result, and a holder that sets
// something up and keeps it until it is killed. Every wait is bounded.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace platform::testing {

// Only a guard against a child that hangs: a step of a sanitised child that
// syncs its file hundreds of times can take tens of seconds on a machine
// busy with other builds' disk writes, and must not fail for it.
inline constexpr int kChildTimeoutMs = 120000;

// Waits for one byte from fd; -1 when none came in time.
inline int ReadByteWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  unsigned char c = 0;
  if (::poll(&p, 1, timeoutMs) != 1 || ::read(fd, &c, 1) != 1) return -1;
  return c;
}

// Runs probe in a child process and returns what it returned (0..255), or
// -1 when the child failed to answer in time.
inline int RunInChild(const std::function<int()>& probe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    const auto c = static_cast<unsigned char>(probe());
    (void)!::write(fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  const int result = ReadByteWithin(fds[0], kChildTimeoutMs);
  ::close(fds[0]);
  if (result < 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// A child process that runs setup, reports its result and then waits to be
// killed, keeping whatever setup took hold of.
class HolderProcess {
public:
  // The result of setup (0..255), or -1 when the child did not report.
  int Start(const std::function<int()>& setup) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    Pid = ::fork();
    if (Pid < 0) return -1;
    if (Pid == 0) {
      ::close(fds[0]);
      const auto c = static_cast<unsigned char>(setup());
      (void)!::write(fds[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    const int result = ReadByteWithin(fds[0], kChildTimeoutMs);
    ::close(fds[0]);
    return result;
  }

  // Kills the child the hard way (no cleanup of its own runs) and reaps it.
  void Kill() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
    Pid = -1;
  }

  ~HolderProcess() { Kill(); }

private:
  pid_t Pid = -1;
};

// A user without privileges that a test running as root can become in a
// child process, to see what another user sees of the files it made.
struct UnprivilegedUser {
  uid_t Uid;
  gid_t Gid;
};

// "nobody" when the tests run as root and the user exists; nullopt
// otherwise (the caller skips, saying why).
inline std::optional<UnprivilegedUser> FindUnprivilegedUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr || user->pw_uid == 0) return std::nullopt;
  return UnprivilegedUser{user->pw_uid, user->pw_gid};
}

// Turns the calling (child) process into that user for good; false when
// any step fails, so the probe never runs with root's rights by mistake.
inline bool BecomeUser(const UnprivilegedUser& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.Gid) == 0 && ::setuid(user.Uid) == 0 &&
         ::geteuid() == user.Uid && ::setuid(0) != 0;
}

}  // namespace platform::testing
