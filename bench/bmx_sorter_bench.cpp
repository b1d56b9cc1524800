// The session sorter against std::stable_sort on one million keys of
// varying length, and the built-in collation against memcmp on the same
// texts. Each pair runs in one benchmark so that the ratio is reported from
// the same machine state: "ratio" > 1 means the engine is slower.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/bmxstring.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937 random(2024);
    std::vector<std::string> k;
    k.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) {
      std::string key(4 + random() % 37, ' ');
      for (char& c : key) c = static_cast<char>('A' + random() % 26);
      k.push_back(std::move(key));
    }
    return k;
  }();
  return keys;
}

std::string_view KeyOf(const void* element) {
  const auto* b = static_cast<const unsigned char*>(element);
  return std::string_view(reinterpret_cast<const char*>(b + 2), static_cast<size_t>(b[0] | (b[1] << 8)));
}

bool KeyBefore(const void* x, const void* y, void*, bool&) { return KeyOf(x) < KeyOf(y); }

double SortWithSorter(const std::vector<std::string>& keys) {
  brenmox::TBmxStack stack;
  brenmox::TBmxSorter sorter(stack);
  const auto start = Clock::now();
  sorter.InitSort();
  for (const std::string& k : keys) {
    auto* element = sorter.NewElement(static_cast<int16_t>(2 + k.size()));
    auto* data = static_cast<unsigned char*>(brenmox::TBmxSorter::ElementData(element));
    data[0] = static_cast<unsigned char>(k.size());
    data[1] = static_cast<unsigned char>(k.size() >> 8);
    std::memcpy(data + 2, k.data(), k.size());
  }
  sorter.SortStart(KeyBefore);
  benchmark::DoNotOptimize(sorter.NextSize());
  const auto end = Clock::now();
  sorter.ExitSort();
  return std::chrono::duration<double>(end - start).count();
}

double SortWithStableSort(const std::vector<std::string>& keys) {
  const auto start = Clock::now();
  std::vector<std::string> copy = keys;
  std::stable_sort(copy.begin(), copy.end());
  benchmark::DoNotOptimize(copy.data());
  const auto end = Clock::now();
  return std::chrono::duration<double>(end - start).count();
}

// Both sides load the keys (the sorter into its elements, std::stable_sort
// into a fresh vector) and sort them; the time of the sorter is the
// benchmark's time.
void BM_SorterVsStableSort(benchmark::State& state) {
  const auto& keys = Keys();
  double sorterTotal = 0, stableTotal = 0;
  for (auto _ : state) {
    const double sorter = SortWithSorter(keys);
    const double stable = SortWithStableSort(keys);
    sorterTotal += sorter;
    stableTotal += stable;
    state.SetIterationTime(sorter);
  }
  state.counters["stable_sort_s"] = stableTotal / static_cast<double>(state.iterations());
  state.counters["ratio"] = sorterTotal / stableTotal;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_SorterVsStableSort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Pairs of keys that share a prefix of varying length, as neighbouring
// index keys do.
const std::vector<std::pair<std::string, std::string>>& Pairs() {
  static const auto pairs = [] {
    std::mt19937 random(77);
    std::vector<std::pair<std::string, std::string>> p;
    const auto& keys = Keys();
    for (size_t i = 0; i + 1 < 200000; ++i) {
      std::string a = keys[i];
      std::string b = a.substr(0, random() % (a.size() + 1)) + keys[i + 1];
      p.emplace_back(std::move(a), std::move(b));
    }
    return p;
  }();
  return pairs;
}

void BM_CollationVsMemcmp(benchmark::State& state) {
  const auto& pairs = Pairs();
  double collationTotal = 0, memcmpTotal = 0;
  bool collationFirst = true;
  for (auto _ : state) {
    int64_t sum = 0;
    double collation = 0, plain = 0;
    // Alternate which side runs first, so neither always meets a cold cache.
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      if ((side == 0) == collationFirst) {
        for (const auto& [a, b] : pairs) {
          sum += brenmox::StrCmpL(a.data(), b.data(), static_cast<int32_t>(a.size()),
                                  static_cast<int32_t>(b.size()), brenmox::scoCaseSensitive);
        }
        collation = std::chrono::duration<double>(Clock::now() - start).count();
      } else {
        for (const auto& [a, b] : pairs) {
          const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
          sum += c != 0 ? (c < 0 ? -1 : 1) : (a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0));
        }
        plain = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    collationFirst = !collationFirst;
    benchmark::DoNotOptimize(sum);
    collationTotal += collation;
    memcmpTotal += plain;
    state.SetIterationTime(collation);
  }
  const double perCompare = 1e9 / static_cast<double>(state.iterations() * pairs.size());
  state.counters["collation_ns"] = collationTotal * perCompare;
  state.counters["memcmp_ns"] = memcmpTotal * perCompare;
  state.counters["ratio"] = collationTotal / memcmpTotal;
}
BENCHMARK(BM_CollationVsMemcmp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
