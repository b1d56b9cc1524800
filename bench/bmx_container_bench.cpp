// Writing 100 MB into one inner file of a single-file container against
// writing the same bytes to a plain operating-system file through
// platform::File, in blocks of 64 KiB, both written through to the disk at
// the end. "ratio" > 1 means the container is slower.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvcompoundfile.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each iteration writes the same block 1,600 times to an inner file of a fresh container and then
// to a plain file, and compares the summed seconds. Both timings include creating the file they
// write to, closing the writer and a flush. A failed or short write aborts the process, so no
// partial result is reported.
constexpr int64_t Total = 100 * 1024 * 1024;
// Total is an exact multiple of this, so the last write ends at Total and no shorter block is
// needed.
constexpr int32_t Block = 64 * 1024;

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bmxd-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const std::vector<char>& Data() {
  // The block is filled once and reused for every write on both sides; its byte pattern repeats
  // every 256 bytes.
  static const std::vector<char> data = [] {
    std::vector<char> d(Block);
    for (size_t i = 0; i < d.size(); ++i) d[i] = char(i * 31 + 7);
    return d;
  }();
  return data;
}

double WriteContainer(const std::string& dir) {
  const std::string name = dir + "/bench.bmxd";
  // Each iteration starts without the previous container; a missing file is no error here.
  // Creating and opening the container stay outside the clock.
  std::filesystem::remove(name);
  brenmox::TMrvCompoundFileIntf face;
  face.SetFileName(name);
  face.SetSharedAccess(false);
  face.NewFile();
  face.Open();
  const auto start = Clock::now();
  const int32_t h = face.CreateFile("\\data.dat");
  for (int64_t pos = 0; pos < Total; pos += Block)
    if (face.FileWrite(h, pos, Data().data(), Block) != Block) std::abort();
  face.CloseFile(h);
  face.Close();  // ends the write phase: every page is on disk
  platform::File f;
  // The container is closed by now, so its file is reopened by its system name to give it the same
  // Flush the plain file gets, still inside the timing.
  f.Open(name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting);
  f.Flush();
  const auto end = Clock::now();
  return std::chrono::duration<double>(end - start).count();
}

double WritePlain(const std::string& dir) {
  const std::string name = dir + "/bench.dat";
  const auto start = Clock::now();
  platform::File f;
  if (!f.Open(name, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways)) std::abort();
  for (int64_t pos = 0; pos < Total; pos += Block)
    if (f.WriteAt(pos, Data().data(), Block) != Block) std::abort();
  f.Flush();
  f.Close();
  const auto end = Clock::now();
  return std::chrono::duration<double>(end - start).count();
}

void BM_ContainerVsPlainFile(benchmark::State& state) {
  const std::string dir = TempDir();
  double container = 0, plain = 0;
  for (auto _ : state) {
    container += WriteContainer(dir);
    plain += WritePlain(dir);
  }
  state.counters["container_s"] = container / double(state.iterations());
  state.counters["plain_s"] = plain / double(state.iterations());
  state.counters["ratio"] = plain > 0 ? container / plain : 0;
  // The factor 2 counts both files: 200 MiB per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * Total * 2);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ContainerVsPlainFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
