// Comparing two engine values of the same type against the plain C++
// comparison of the same data: a million comparisons of integers, doubles and
// texts. The counters give the time per comparison of both and their ratio,
// and how many heap allocations a value comparison made (it should make none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "valdrin/foundation/vldvariant.h"

namespace {

std::atomic<int64_t> gAllocations{0};

}  // namespace

// Counting replacements of the global allocation functions; they pair
// malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using valdrin::TVldVariant;
constexpr int kValues = 1024;
constexpr int kComparisons = 1000000;

uint64_t NextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

std::vector<std::unique_ptr<TVldVariant>> MakeValues(int kind, std::vector<int32_t>& ints, std::vector<double>& doubles,
                                                     std::vector<std::string>& texts) {
  uint64_t seed = 0x243F6A8885A308D3ull;
  std::vector<std::unique_ptr<TVldVariant>> values;
  for (int i = 0; i < kValues; ++i) {
    auto v = std::make_unique<TVldVariant>();
    const uint64_t r = NextRandom(seed);
    if (kind == 0) {
      ints.push_back(static_cast<int32_t>(r));
      v->SetDataAsSignedInt32(ints.back());
    } else if (kind == 1) {
      doubles.push_back(static_cast<double>(r % 1000000) / 7.0);
      v->SetDataAsDouble(doubles.back());
    } else {
      // Names of 8 to 24 letters sharing prefixes, as keys of a table do.
      std::string text = "customer-";
      const int length = 8 + static_cast<int>(r % 17);
      for (int k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + NextRandom(seed) % 26));
      texts.push_back(text);
      v->SetDataAsString(text);
    }
    values.push_back(std::move(v));
  }
  return values;
}

template <class PeerLess>
void RunComparison(benchmark::State& state, int kind, PeerLess peerLess) {
  std::vector<int32_t> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  const auto values = MakeValues(kind, ints, doubles, texts);
  int64_t allocations = 0;
  double vldSeconds = 0, peerSeconds = 0;
  for (auto _ : state) {
    const int64_t before = gAllocations.load();
    const auto start = std::chrono::steady_clock::now();
    int lower = 0;
    for (int i = 0; i < kComparisons; ++i) {
      const TVldVariant& a = *values[i & (kValues - 1)];
      const TVldVariant& b = *values[(i * 7 + 3) & (kValues - 1)];
      lower += a.Compare(b, false, false, false) == valdrin::cmprLower;
    }
    benchmark::DoNotOptimize(lower);
    const auto middle = std::chrono::steady_clock::now();
    allocations += gAllocations.load() - before;
    int peerLower = 0;
    for (int i = 0; i < kComparisons; ++i) peerLower += peerLess(i & (kValues - 1), (i * 7 + 3) & (kValues - 1));
    benchmark::DoNotOptimize(peerLower);
    const auto end = std::chrono::steady_clock::now();
    vldSeconds += std::chrono::duration<double>(middle - start).count();
    peerSeconds += std::chrono::duration<double>(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations()) * kComparisons;
  state.counters["vld_ns_per_cmp"] = vldSeconds * 1e9 / n;
  state.counters["peer_ns_per_cmp"] = peerSeconds * 1e9 / n;
  state.counters["ratio"] = peerSeconds > 0 ? vldSeconds / peerSeconds : 0;
  state.counters["allocs_per_cmp"] = static_cast<double>(allocations) / n;
}

void BM_CompareInt32(benchmark::State& state) {
  std::vector<int32_t> ints;
  std::vector<double> d;
  std::vector<std::string> t;
  MakeValues(0, ints, d, t);
  RunComparison(state, 0, [&](int a, int b) {
    benchmark::DoNotOptimize(ints.data());
    return ints[a] < ints[b];
  });
}

void BM_CompareDouble(benchmark::State& state) {
  std::vector<int32_t> i;
  std::vector<double> doubles;
  std::vector<std::string> t;
  MakeValues(1, i, doubles, t);
  RunComparison(state, 1, [&](int a, int b) {
    benchmark::DoNotOptimize(doubles.data());
    return doubles[a] < doubles[b];
  });
}

// The engine compares texts by collation; the peer is the byte comparison
// a plain program would use.
void BM_CompareText(benchmark::State& state) {
  std::vector<int32_t> i;
  std::vector<double> d;
  std::vector<std::string> texts;
  MakeValues(2, i, d, texts);
  RunComparison(state, 2, [&](int a, int b) {
    const std::string& x = texts[a];
    const std::string& y = texts[b];
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    return c < 0 || (c == 0 && x.size() < y.size());
  });
}

BENCHMARK(BM_CompareInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
