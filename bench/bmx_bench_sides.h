#pragma once
// Runs one side of a comparison in a child process of its own, so that each
// side's peak resident memory is its own and neither side inherits the heap,
// the page cache objects or the open files the other left behind.
//
// The child resets the kernel's high-water mark of its resident set before
// the side starts, so the peak it reports covers the side's own work; the
// resident set at the start (the benchmark program and the workload it
// inherited) is reported beside it.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace bench_sides {

// Wall time; with BMX_BENCH_CPU=1 the process's processor time instead,
// which a machine busy with other work disturbs less (for comparing
// changes, not for the ratios reported).
inline double Now() {
  static const bool cpu = std::getenv("BMX_BENCH_CPU") != nullptr;
  timespec t{};
  clock_gettime(cpu ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
inline double Since(double start) { return Now() - start; }

struct Memory {
  int64_t StartKiB = 0;  // resident when the side began
  int64_t PeakKiB = 0;   // the highest resident set while it ran
};

// A field of /proc/self/status in KiB, -1 when missing.
inline int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stoll(line.substr(n + 1));
  return -1;
}

namespace detail {

inline void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= size_t(n);
  }
}

inline bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace detail

// Runs `side` in a child and answers what it returned. An exception in the
// child is raised again in the parent with its text.
template <class Result>
Result RunInChild(const std::function<Result()>& side, Memory& memory) {
  static_assert(std::is_trivially_copyable_v<Result>, "the result crosses a pipe");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    char ok = 1;
    Result result{};
    Memory m;
    std::string error;
    try {
      // "5" resets the peak to the current resident set.
      std::ofstream("/proc/self/clear_refs") << "5";
      m.StartKiB = StatusKiB("VmRSS");
      result = side();
      m.PeakKiB = StatusKiB("VmHWM");
    } catch (const std::exception& e) {
      ok = 0;
      error = e.what();
    }
    detail::WriteAll(fds[1], &ok, 1);
    if (ok) {
      detail::WriteAll(fds[1], &result, sizeof result);
      detail::WriteAll(fds[1], &m, sizeof m);
    } else {
      detail::WriteAll(fds[1], error.data(), error.size());
    }
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char ok = 0;
  Result result{};
  bool complete = detail::ReadAll(fds[0], &ok, 1);
  std::string error;
  if (complete && ok) {
    complete = detail::ReadAll(fds[0], &result, sizeof result) && detail::ReadAll(fds[0], &memory, sizeof memory);
  } else if (complete) {
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!complete) throw std::runtime_error("the side's process ended without a result");
  if (!ok) throw std::runtime_error(error);
  return result;
}

}  // namespace bench_sides
