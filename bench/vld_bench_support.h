#pragma once
// What the Valdrin benchmarks against SQLite share: clocks, a scratch
// directory, and running one side in a child process of its own, so that
// each side's peak resident memory is its own (the kernel's high-water mark
// of the child) and neither side inherits the other's heap or caches.
//
// The result of a side is a trivially copyable struct that the child sends
// back through a pipe. A side that throws reports its message instead, and
// the parent raises it again.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/tempfiles.h"

namespace vldbench {

// Wall-clock and processor time of one step. On a shared machine the
// processor time of a single-threaded child is the steadier measure of the
// work done; the wall clock also counts the waits for the disk.
struct Timing {
  double Wall = 0, Cpu = 0;
  // The part of Cpu spent in the kernel on the process's behalf (system
  // calls, page cache copies).
  double Sys = 0;
};

struct Stopwatch {
  static double Wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  static double Cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double Sys() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
  }
  double WallStart = Wall(), CpuStart = Cpu(), SysStart = Sys();
  Timing Stop() const { return {Wall() - WallStart, Cpu() - CpuStart, Sys() - SysStart}; }
};

inline void KeepFastest(Timing& best, const Timing& run) {
  best.Wall = std::min(best.Wall, run.Wall);
  if (run.Cpu < best.Cpu) best.Sys = run.Sys;
  best.Cpu = std::min(best.Cpu, run.Cpu);
}

// Above 1: ours took less time.
inline double Ratio(double theirs, double ours) { return theirs > 0 && ours > 0 ? theirs / ours : 0.0; }

inline int64_t FileSize(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A scratch directory under the temp directory, removed with everything in
// it when the round ends.
struct ScratchDir {
  std::filesystem::path Path;
  explicit ScratchDir(const char* prefix) {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temp directory");
    std::random_device seed;
    Path = std::filesystem::path(base) / (std::string(prefix) + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(Path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// 'o' or 's' when the environment's VLD_BENCH_ONLY names one side ("ours",
// "sqlite") to run alone, for profiling; 0 for both.
inline char OnlySide() {
  const char* only = std::getenv("VLD_BENCH_ONLY");
  return only != nullptr && (only[0] == 'o' || only[0] == 's') ? only[0] : 0;
}

// The rounds each side runs: VLD_BENCH_ROUNDS when set (1 for a quick look
// or a profile), else the given default.
inline int32_t Rounds(int32_t fallback) {
  const char* rounds = std::getenv("VLD_BENCH_ROUNDS");
  const int value = rounds != nullptr ? std::atoi(rounds) : 0;
  return value > 0 ? value : fallback;
}

// Peak resident memory of a finished child, in MiB.
struct SideRun {
  double PeakMiB = 0;
};

namespace detail {

inline bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline size_t ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace detail

// Runs body() in a child process and returns its result; the child's peak
// resident memory goes to run. The parent should hold little memory of its
// own when it calls this: the child starts with the parent's pages.
template <class Result, class Body>
Result RunInChild(Body&& body, SideRun& run) {
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    uint8_t ok = 1;
    std::string error;
    Result result{};
    try {
      result = body();
    } catch (const std::exception& e) {
      ok = 0;
      error = e.what();
    } catch (...) {
      ok = 0;
      error = "unknown exception";
    }
    bool sent = detail::WriteAll(fds[1], &ok, 1);
    if (ok) {
      sent = sent && detail::WriteAll(fds[1], &result, sizeof result);
    } else {
      const uint32_t length = static_cast<uint32_t>(error.size());
      sent = sent && detail::WriteAll(fds[1], &length, sizeof length) &&
             detail::WriteAll(fds[1], error.data(), error.size());
    }
    ::close(fds[1]);
    ::_exit(sent ? 0 : 3);
  }
  ::close(fds[1]);
  uint8_t ok = 0;
  Result result{};
  std::string error = "the child ended without an answer";
  if (detail::ReadAll(fds[0], &ok, 1) == 1) {
    if (ok) {
      if (detail::ReadAll(fds[0], &result, sizeof result) != sizeof result) ok = 0;
    } else {
      uint32_t length = 0;
      if (detail::ReadAll(fds[0], &length, sizeof length) == sizeof length && length < (1u << 20)) {
        error.resize(length);
        error.resize(detail::ReadAll(fds[0], error.data(), length));
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(error);
  run.PeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

}  // namespace vldbench
