// The page cache against plain positioned reads and writes of the same pages
// of the same database file, in one run. Each benchmark times both sides in
// interleaved rounds (best of three) and reports pages per second of each
// and the ratio ours / plain (above 1: the cache is faster).
//
// Workloads: reads of a working set that fits the cache (hits), reads of a
// working set four times the cache (misses and evictions), and commits of
// 16 changed pages against 16 pwrite calls (no flush on either side).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddiskpagemanager.h"

namespace {

using valdrin::TVldDiskPageManager;
using valdrin::TVldPage;

constexpr uint16_t kPageSize = 4096;
// Passed to the page manager and compared with the working set for the label. The benchmark
// arguments 500 and 4000 were chosen around it, so change them together.
constexpr int32_t kCacheCapacity = 1000;
constexpr int32_t kSession = 0;

// Seconds on a clock that never steps backwards; only the difference between two calls has a
// meaning.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One database file seen twice: through Manager and through Fd, a descriptor of its own for the
// plain calls. Pages keeps the page numbers AddPage gave out, which both sides use to address the
// same pages.
struct Database {
  std::string Name;
  std::vector<int32_t> Pages;
  std::unique_ptr<TVldDiskPageManager> Manager;
  int Fd = -1;

  explicit Database(int32_t pageCount) {
    const char* tmp = std::getenv("TMPDIR");
    // The process id and page count keep runs in parallel, and databases of different sizes, on
    // separate files.
    Name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vld-pagecache-bench-" +
           std::to_string(::getpid()) + "-" + std::to_string(pageCount) + ".vdb";
    Manager = std::make_unique<TVldDiskPageManager>(kCacheCapacity);
    Manager->CreateAndOpenDatabase(Name, {}, kPageSize, 8);
    for (int32_t i = 0; i < pageCount; ++i) {
      TVldPage* page = Manager->AddPage(kSession, valdrin::dptTableRecord);
      page->GetPageData()[0] = static_cast<uint8_t>(i);
      // The number is taken before PutPage hands the page back, since the pointer is not used
      // after that.
      Pages.push_back(page->PageNo);
      Manager->PutPage(page);
      // Commits in batches of 256 pages. With 500 pages this fires once, at i = 255, and the call
      // after the loop commits the other 244.
      if (i % 256 == 255) Manager->ApplyChanges(kSession);
    }
    Manager->ApplyChanges(kSession);
    Manager->CloseDatabase();
    bool multiUser = false, needsRepair = false, readOnly = false;
    Manager->OpenDatabase(Name, {}, multiUser, false, needsRepair, readOnly);
    Fd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0) throw std::runtime_error("cannot open " + Name);
  }
  ~Database() {
    ::close(Fd);
    // Reset by hand, because members are destroyed only after the destructor body, which would be
    // after the file is unlinked.
    Manager.reset();
    ::unlink(Name.c_str());
  }
};

// Draws with replacement, so pages repeat. The fixed seed gives both sides and every round the
// same sequence. The page list must not be empty: size() - 1 would wrap around.
std::vector<int32_t> Accesses(const std::vector<int32_t>& pages, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pick(0, pages.size() - 1);
  std::vector<int32_t> out(count);
  for (auto& no : out) no = pages[pick(random)];
  return out;
}

// Every GetPage is paired with a PutPage. The byte added to sum gives each read a result that is
// used.
double CacheReads(Database& db, const std::vector<int32_t>& accesses, uint64_t& sum) {
  const double start = Now();
  for (int32_t no : accesses) {
    TVldPage* page = db.Manager->GetPage(kSession, no, false, valdrin::dptTableRecord);
    sum += page->GetPageData()[0];
    db.Manager->PutPage(page);
  }
  return Now() - start;
}

double PlainReads(Database& db, const std::vector<int32_t>& accesses, uint64_t& sum) {
  std::vector<uint8_t> buffer(kPageSize);
  const double start = Now();
  for (int32_t no : accesses) {
    // The offset lookup is inside the timed loop, so its cost counts towards the plain side.
    if (::pread(db.Fd, buffer.data(), kPageSize, db.Manager->GetPageOffset(no)) != kPageSize) {
      throw std::runtime_error("short read");
    }
    sum += buffer[40];
  }
  return Now() - start;
}

// Both times are for a single round over the given pages: 200,000 pages in 0.5 s against 1 s give
// 400,000 and 200,000 pages per second and a ratio of 2.
void Report(benchmark::State& state, size_t pages, double ours, double plain) {
  state.counters["cache_pages_per_s"] = static_cast<double>(pages) / ours;
  state.counters["plain_pages_per_s"] = static_cast<double>(pages) / plain;
  state.counters["cache_vs_plain"] = plain / ours;
}

void BM_ReadThroughCacheVsPread(benchmark::State& state) {
  const auto workingSet = static_cast<int32_t>(state.range(0));
  Database db(workingSet);
  const std::vector<int32_t> accesses = Accesses(db.Pages, 200000, 7);
  uint64_t sum = 0;
  // Larger than any real time, so the first round always replaces it.
  double ours = 1e30, plain = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours, CacheReads(db, accesses, sum));
      plain = std::min(plain, PlainReads(db, accesses, sum));
    }
  }
  benchmark::DoNotOptimize(sum);
  Report(state, accesses.size(), ours, plain);
  // The second label is fixed text, true for 4000 pages against a capacity of 1000.
  state.SetLabel(workingSet <= kCacheCapacity ? "working set fits the cache" : "working set 4x the cache");
}

void BM_CommitVsPwrite(benchmark::State& state) {
  Database db(512);
  // 2000 commits of 16 accesses. The length must stay a multiple of 16, as the inner loop below
  // runs to i + 16 without checking the end.
  const std::vector<int32_t> accesses = Accesses(db.Pages, 16 * 2000, 11);
  std::vector<uint8_t> buffer(kPageSize, 0);
  double ours = 1e30, plain = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      double start = Now();
      for (size_t i = 0; i < accesses.size(); i += 16) {
        for (size_t j = i; j < i + 16; ++j) {
          TVldPage* page = db.Manager->GetPage(kSession, accesses[j], false, valdrin::dptTableRecord);
          page->GetPageData()[1] = static_cast<uint8_t>(j);
          page->IsDirty = true;
          db.Manager->PutPage(page);
        }
        // Inside the timed part: the cache side pays for its commit after every 16 pages.
        db.Manager->ApplyChanges(kSession);
      }
      ours = std::min(ours, Now() - start);
      start = Now();
      for (size_t i = 0; i < accesses.size(); ++i) {
        buffer[41] = static_cast<uint8_t>(i);
        if (::pwrite(db.Fd, buffer.data(), kPageSize, db.Manager->GetPageOffset(accesses[i])) != kPageSize) {
          throw std::runtime_error("short write");
        }
      }
      plain = std::min(plain, Now() - start);
    }
  }
  Report(state, accesses.size(), ours, plain);
  state.SetLabel("16 changed pages per commit vs 16 pwrite calls");
}

}  // namespace

// One iteration is enough because the rounds repeat the work inside it. The time the library
// prints covers both sides together; the counters hold the comparison.
BENCHMARK(BM_ReadThroughCacheVsPread)->Arg(500)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitVsPwrite)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
