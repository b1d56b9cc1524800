// BLOB values through the block-compressed stream against the zlib and
// bzip2 libraries on the same data: a 50 MB corpus is written as one value
// (blocks of the level's size) and read back in 64 KB pieces, and the same
// blocks are compressed and decompressed by the library alone. The counter
// framing_overhead_pct is how much slower the stream is than the library
// (header, CRC-32, copies and buffers); the goal is below 10.
// PPM has no outside peer; its throughput is reported on a 10 MB slice.

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "valdrin/foundation/vldcompression.h"

namespace {

using valdrin::TVldBLOBDescriptor;
using valdrin::TVldCompressedBLOBStream;
using valdrin::TVldMemoryStream;

constexpr size_t kCorpusSize = 50u << 20;
constexpr int64_t kReadPiece = 64 * 1024;

// Table-like text with numbers, a few binary stretches: what BLOB fields of
// an application hold.
const std::vector<uint8_t>& Corpus() {
  static const std::vector<uint8_t> corpus = [] {
    static const char* const kWords[] = {"customer", "invoice", "amount", "date",  "street", "city",   "note",
                                         "order",    "item",    "price",  "total", "paid",   "open",   "closed",
                                         "Berlin",   "Hamburg", "Munich", "phone", "email",  "account"};
    std::mt19937 rng(20240611);
    std::vector<uint8_t> out;
    out.reserve(kCorpusSize + 64);
    while (out.size() < kCorpusSize) {
      if (rng() % 50 == 0) {
        // A record of little-endian numbers, mostly small.
        for (int i = 0; i < 128; ++i) {
          const uint32_t v = rng() % (i % 4 == 0 ? 1000000 : 300);
          for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
        continue;
      }
      std::string line = kWords[rng() % 20];
      line += "=";
      line += std::to_string(rng() % 100000);
      line += rng() % 4 == 0 ? "\r\n" : "; ";
      out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(kCorpusSize);
    return out;
  }();
  return corpus;
}

// CPU time of this thread: the machines these run on are often shared, and
// wall time would charge either side for the others' work.
double Now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double Seconds(double from) { return Now() - from; }

// The library alone over the same blocks. Both sides write into one output
// area that stays allocated between rounds, so that neither pays for fresh
// pages in the round that counts.
struct RawBlocks {
  std::vector<uint8_t> Packed;
  std::vector<std::pair<size_t, size_t>> Spans;  // offset, size
};

double RawCompress(uint8_t algorithm, int level, const std::vector<uint8_t>& data, int32_t blockSize,
                   RawBlocks& raw) {
  if (raw.Packed.size() < data.size() + data.size() / 8 + 65536) raw.Packed.resize(data.size() + data.size() / 8 + 65536);
  raw.Spans.clear();
  const double start = Now();
  size_t at = 0;
  for (size_t from = 0; from < data.size(); from += static_cast<size_t>(blockSize)) {
    const size_t n = std::min(static_cast<size_t>(blockSize), data.size() - from);
    if (algorithm == valdrin::acaZLIB) {
      uLongf outSize = raw.Packed.size() - at;
      compress2(raw.Packed.data() + at, &outSize, data.data() + from, n, level);
      raw.Spans.emplace_back(at, outSize);
      at += outSize;
    } else {
      unsigned outSize = static_cast<unsigned>(raw.Packed.size() - at);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(raw.Packed.data() + at), &outSize,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(data.data() + from)),
                               static_cast<unsigned>(n), level == 0 ? 1 : level, 0, 0);
      raw.Spans.emplace_back(at, outSize);
      at += outSize;
    }
  }
  return Seconds(start);
}

double RawDecompress(uint8_t algorithm, RawBlocks& raw, int32_t blockSize) {
  std::vector<uint8_t> out(static_cast<size_t>(blockSize));
  const double start = Now();
  for (const auto& [offset, size] : raw.Spans) {
    if (algorithm == valdrin::acaZLIB) {
      uLongf outSize = out.size();
      uncompress(out.data(), &outSize, raw.Packed.data() + offset, size);
    } else {
      unsigned outSize = static_cast<unsigned>(out.size());
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &outSize,
                                 reinterpret_cast<char*>(raw.Packed.data() + offset), static_cast<unsigned>(size), 0, 0);
    }
    benchmark::DoNotOptimize(out.data());
  }
  return Seconds(start);
}

// Writes the value from the start of Base, over what an earlier round left
// there; answers the seconds and the compressed bytes.
double StreamWrite(uint8_t algorithm, int level, const std::vector<uint8_t>& data, TVldMemoryStream& base,
                   TVldBLOBDescriptor& d, int64_t& packed) {
  d = TVldBLOBDescriptor{};
  d.CompressionAlgorithm = algorithm;
  d.CompressionLevel = static_cast<uint8_t>(level);
  base.SetPosition(0);
  const double start = Now();
  TVldCompressedBLOBStream s(&base, false, true, d);
  s.Write(data.data(), static_cast<int64_t>(data.size()));
  const double seconds = Seconds(start);
  d = s.GetDescriptor();
  s.GetCompressionRate();
  packed = 0;
  for (const auto& h : s.GetBlockHeaders().Headers) packed += h.CompressedSize + 20;
  return seconds;
}

double StreamRead(TVldMemoryStream& base, const TVldBLOBDescriptor& d, int64_t expected) {
  std::vector<uint8_t> piece(kReadPiece);
  const double start = Now();
  TVldCompressedBLOBStream s(&base, false, false, d);
  int64_t total = 0, n;
  while ((n = s.Read(piece.data(), kReadPiece)) > 0) total += n;
  if (total != expected) throw std::runtime_error("short read");
  return Seconds(start);
}

void BM_BlobStreamVsLibrary(benchmark::State& state) {
  const auto algorithm = static_cast<uint8_t>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const bool reading = state.range(2) != 0;
  const std::vector<uint8_t>& data = Corpus();
  const int32_t blockSize = valdrin::InternalGetBlockSize(level);
  TVldMemoryStream base;
  TVldBLOBDescriptor d;
  RawBlocks blocks;
  int64_t packed = 0;
  // Best of two interleaved runs each, so that a busy machine disturbs
  // both sides alike.
  double ours = 1e30, raw = 1e30;
  for (auto _ : state) {
    if (reading) {
      state.PauseTiming();
      StreamWrite(algorithm, level, data, base, d, packed);
      RawCompress(algorithm, level, data, blockSize, blocks);
      state.ResumeTiming();
      for (int round = 0; round < 2; ++round) {
        ours = std::min(ours, StreamRead(base, d, static_cast<int64_t>(data.size())));
        raw = std::min(raw, RawDecompress(algorithm, blocks, blockSize));
      }
    } else {
      for (int round = 0; round < 2; ++round) {
        ours = std::min(ours, StreamWrite(algorithm, level, data, base, d, packed));
        raw = std::min(raw, RawCompress(algorithm, level, data, blockSize, blocks));
      }
    }
  }
  const double mb = static_cast<double>(data.size()) / 1048576.0;
  state.counters["stream_MBps"] = mb / ours;
  state.counters["library_MBps"] = mb / raw;
  state.counters["framing_overhead_pct"] = (ours / raw - 1.0) * 100.0;
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(data.size());
  state.SetLabel(std::string(algorithm == valdrin::acaZLIB ? "zlib" : "bzip2") + (reading ? " read" : " write"));
}

void BM_PpmThroughput(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const bool reading = state.range(1) != 0;
  const std::vector<uint8_t> slice(Corpus().begin(), Corpus().begin() + (10 << 20));
  TVldMemoryStream base;
  TVldBLOBDescriptor d;
  int64_t packed = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (reading) {
      state.PauseTiming();
      StreamWrite(valdrin::acaPPM, level, slice, base, d, packed);
      state.ResumeTiming();
      seconds = StreamRead(base, d, static_cast<int64_t>(slice.size()));
    } else {
      seconds = StreamWrite(valdrin::acaPPM, level, slice, base, d, packed);
    }
  }
  state.counters["MBps"] = static_cast<double>(slice.size()) / 1048576.0 / seconds;
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(slice.size());
  state.SetLabel(reading ? "PPM read" : "PPM write");
}

void StreamArgs(benchmark::internal::Benchmark* b) {
  for (int algorithm : {valdrin::acaZLIB, valdrin::acaBZIP})
    for (int level : {1, 5, 9})
      for (int reading : {0, 1}) b->Args({algorithm, level, reading});
}

BENCHMARK(BM_BlobStreamVsLibrary)->Apply(StreamArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PpmThroughput)
    ->ArgsProduct({{1, 5, 9}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
