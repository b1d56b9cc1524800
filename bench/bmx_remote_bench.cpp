// What a remote session costs over the same calls made in the process, and
// what its blob transfers cost over the bare socket:
//
//   Latency   BmxTableGetRecNo on a remote table (the loop-back server, a
//             process of its own, answers with the local engine) against
//             the same call locally: p50 and p99 of single calls.
//   Scan      BmxTableFirst, then BmxTableGetRecord and BmxTableMoveBy over
//             every row, remotely and locally; "ratio" is remote over local.
//   Blob      a 10 MB blob written (chunks of 32,768) and read back (chunks
//             of 4,096) through the remote session, against a bare echo
//             server that answers requests of the same sizes with replies of
//             the same sizes over the same kind of socket; "ratio" is the
//             session's time over the echo's (goal: at most 1.2).
//
// BMX_REMOTE_BENCH_ROWS sets the rows of the scan (default 100,000;
// 1,000,000 for the full run).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/access/bmxnpipecomm.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxremloopback.h"
#include "platform/ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t Rows() {
  const char* env = std::getenv("BMX_REMOTE_BENCH_ROWS");
  return env ? std::max(1000, std::atoi(env)) : 100000;
}

std::string gDirectory;
std::vector<pid_t> gServers;

// A child process that serves until killed; returns once it listens.
template <class TServe>
void StartServer(TServe serve) {
  int fds[2];
  Require(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  Require(pid >= 0, "fork");
  if (pid == 0) {
    ::close(fds[0]);
    serve(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  Require(::read(fds[0], &c, 1) == 1, "server start");
  ::close(fds[0]);
  gServers.push_back(pid);
}

void Ready(int fd) {
  const char c = 'r';
  (void)!::write(fd, &c, 1);
}

// Answers each request with a message whose length the request's first 4
// bytes give.
void ServeEcho(int readyFd) {
  brenmox::TBmxServerNamedPipe pipe("bench-echo", "BrenmoxServer");
  pipe.Open();
  Ready(readyFd);
  std::vector<uint8_t> buffer(1 << 20), reply(1 << 20, 0x5A);
  while (pipe.Wait(-1))
    for (;;) {
      const int64_t n = pipe.ReceiveBuffer(buffer.data(), buffer.size(), -1);
      if (n < 4) break;
      uint32_t size = 0;
      std::memcpy(&size, buffer.data(), 4);
      pipe.SendBuffer(reply.data(), std::min<std::size_t>(size, reply.size()));
    }
}

// A database with the table "Rows" (a number and a text), made locally.
void MakeDatabase(int32_t rows) {
  const int16_t s = BmxCreateSession("");
  const std::string location = gDirectory + "/db";
  Require(BmxSessCreateDatabase(s, ::dbtDbDirectory, location.c_str(), ::tmlUnmanaged, ::temNone, u"") == 0,
          "create db");
  Require(BmxSessOpenDb(s, location.c_str(), nullptr, u"", 0, 0) == 0, "open db");
  ::TBmxTableInfo info{};
  std::strcpy(info.TableName, "Rows");
  info.TableLevel = 5;
  ::TBmxFieldSpec fields[3]{};
  std::strcpy(fields[0].Name, "N");
  fields[0].DataType = bctInteger;
  std::strcpy(fields[1].Name, "Text");
  fields[1].DataType = bctString;
  fields[1].Size = 24;
  std::strcpy(fields[2].Name, "Picture");
  fields[2].DataType = bctBlob;
  Require(BmxSessCreateTable(s, &info, u"", 3, fields, 0, nullptr, 0, nullptr, 0, nullptr) == 0, "create table");
  const int16_t r = BmxSessOpenTable(s, u"Rows", u"", 0xF8FF, 0, 0);
  const int16_t t = BmxTableCreate(r, "Rows");
  BmxSessBeginTransaction(s);
  for (int32_t i = 0; i < rows; ++i) {
    BmxTableAppend(t);
    BmxTableSetStr(t, "N", std::to_string(i).c_str());
    BmxTableSetStr(t, "Text", ("row number " + std::to_string(i)).c_str());
    Require(BmxTableAppendConfirm(t) == 0, "append");
  }
  BmxSessEndTransaction(s);
  BmxSessDelete(s);
}

struct TOpenTable {
  int16_t Session = 0;
  int16_t Table = 0;
  explicit TOpenTable(const char* sessionLocation) {
    Session = BmxCreateSession(sessionLocation);
    Require(Session > 0, "session");
    const std::string location = gDirectory + "/db";
    Require(BmxSessOpenDb(Session, location.c_str(), nullptr, u"", 0, 0) == 0, "open db");
    const int16_t r = BmxSessOpenTable(Session, u"Rows", u"", 0xF8FF, 0, 0);
    Table = BmxTableCreate(r, "Rows");
    Require(Table > 0, "table");
  }
  ~TOpenTable() { BmxSessDelete(Session); }
};

std::vector<double> CallTimes(int16_t table, int calls) {
  std::vector<double> times(static_cast<std::size_t>(calls));
  for (auto& t : times) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(BmxTableGetRecNo(table));
    t = Seconds(start);
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::size_t(q * double(sorted.size() - 1))];
}

void BM_Latency(benchmark::State& state) {
  for (auto _ : state) {
    TOpenTable local(""), remote("db@bench-loop");
    BmxTableFirst(local.Table);
    BmxTableFirst(remote.Table);
    const int calls = 20000;
    const auto l = CallTimes(local.Table, calls);
    const auto r = CallTimes(remote.Table, calls);
    state.counters["remote_p50_us"] = 1e6 * Quantile(r, 0.5);
    state.counters["remote_p99_us"] = 1e6 * Quantile(r, 0.99);
    state.counters["local_p50_us"] = 1e6 * Quantile(l, 0.5);
    state.counters["local_p99_us"] = 1e6 * Quantile(l, 0.99);
  }
}

double Scan(int16_t table, int32_t rows) {
  std::vector<uint8_t> record(std::size_t(BmxTableGetRecordSize(table)));
  const auto start = Clock::now();
  Require(BmxTableFirst(table) > 0, "first");
  for (int32_t i = 0; i < rows; ++i) {
    BmxTableGetRecord(table, record.data(), int32_t(record.size()));
    BmxTableMoveBy(table, 1);
  }
  return Seconds(start);
}

void BM_Scan(benchmark::State& state) {
  const int32_t rows = Rows();
  for (auto _ : state) {
    TOpenTable local(""), remote("db@bench-loop");
    const double l = Scan(local.Table, rows);
    const double r = Scan(remote.Table, rows);
    state.counters["ratio"] = r / l;
    state.counters["remote_rows_per_s"] = rows / r;
    state.counters["local_rows_per_s"] = rows / l;
  }
}

// The same exchange sizes as a blob transfer of `size` bytes, over the
// bare socket: writes send chunk + 16 bytes and get 6 back; reads send 14
// and get chunk + 6.
double EchoLike(int32_t size) {
  brenmox::TBmxClientNamedPipe pipe("bench-echo", "BrenmoxServer");
  pipe.Connect();
  brenmox::TBmxMessage m;
  m.Bytes.resize(1 << 20);
  auto exchange = [&](std::size_t requestSize, uint32_t replySize) {
    std::memcpy(m.Bytes.data(), &replySize, 4);
    m.Size = requestSize;
    pipe.SendBuffer(m);
    Require(pipe.ReceiveBuffer(m) == replySize, "echo");
  };
  const auto start = Clock::now();
  exchange(14, 6);  // start
  for (int32_t at = 0; at < size; at += 32768) exchange(std::size_t(std::min(32768, size - at)) + 16, 6);
  exchange(6, 6);  // end
  exchange(14, 10);  // start of reading
  for (int32_t at = 0; at < size; at += 4096) exchange(14, uint32_t(std::min(4096, size - at)) + 6);
  exchange(6, 6);  // end
  return Seconds(start);
}

void BM_Blob(benchmark::State& state) {
  const int32_t size = 10 << 20;
  std::vector<uint8_t> blob(static_cast<std::size_t>(size)), back(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 13);
  blob[0] = 5;
  blob[1] = 0;
  for (auto _ : state) {
    TOpenTable remote("db@bench-loop");
    Require(BmxTableFirst(remote.Table) > 0, "first");
    const auto start = Clock::now();
    Require(BmxTableEdit(remote.Table) == 0, "edit");
    Require(BmxTableSetBlob(remote.Table, 3, blob.data(), size) == 0, "set blob");
    Require(BmxTableEditConfirm(remote.Table) == 0, "confirm");
    int16_t kind = 0;
    const int32_t n = BmxTableInitGetBlob(remote.Table, 3, -1, &kind);
    Require(n == size - 2, "blob size");
    Require(BmxTablePerformGetBlob(remote.Table, back.data(), n) == 0, "read blob");
    const double ours = Seconds(start);
    const double echo = EchoLike(size);
    state.counters["ratio"] = ours / echo;
    state.counters["remote_ms"] = 1000 * ours;
    state.counters["echo_ms"] = 1000 * echo;
  }
}

BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blob)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/bmx-remote-bench-XXXXXX";
  Require(::mkdtemp(pattern) != nullptr, "mkdtemp");
  gDirectory = pattern;
  ::setenv("XDG_RUNTIME_DIR", gDirectory.c_str(), 1);
  MakeDatabase(Rows());
  StartServer([](int fd) {
    brenmox::testing::RunLoopbackServer("bench-loop", -1, [](void* c) { Ready(*static_cast<int*>(c)); }, &fd);
  });
  StartServer(ServeEcho);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const pid_t pid : gServers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(gDirectory, ignored);
  return 0;
}
