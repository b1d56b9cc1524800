// Our deflate and inflate against zlib on one corpus made at run time (about
// 50 MB of text, source code, already-compressed bytes and zeros). Counters:
// compressed size and throughput of each, and the ratios ours / zlib's
// (size ratio below 1.01 and speed ratio at least 1 are the goals).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "stashwell/swdeflate.h"
#include "stashwell/swinflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& Corpus() {
  static const Bytes corpus = [] {
    Bytes v;
    std::mt19937 rng(12345);
    static const char* words[] = {"the",    "backup", "archive", "of",     "disk",    "and",  "restore", "volume",
                                  "file",   "to",     "a",       "entry",  "is",      "spans", "password", "settings",
                                  "which",  "when",   "program", "window", "written", "read", "size",    "name"};
    // Text: words with punctuation and line breaks.
    while (v.size() < 16u << 20) {
      const char* w = words[rng() % 24];
      v.insert(v.end(), w, w + std::strlen(w));
      v.push_back(rng() % 11 == 0 ? '\n' : rng() % 9 == 0 ? ',' : ' ');
    }
    // Source code: the program's own sources repeated with varying numbers.
    static const char* lines[] = {"  for (unsigned i = 0; i < count; ++i) {\n", "    const uint32_t v = table[i & mask];\n",
                                  "    if (v == 0) continue;\n", "  }\n", "  return Result(std::move(value), ",
                                  "// Keeps the window of the last 32 KB.\n", "void Encoder::Flush(bool last) {\n",
                                  "  std::memcpy(out + pos, data, n);\n"};
    while (v.size() < 32u << 20) {
      const char* l = lines[rng() % 8];
      v.insert(v.end(), l, l + std::strlen(l));
      const std::string n = std::to_string(rng() % 1000) + ");\n";
      if (rng() % 4 == 0) v.insert(v.end(), n.begin(), n.end());
    }
    // Already compressed: random bytes.
    while (v.size() < 44u << 20) v.push_back(uint8_t(rng()));
    // Zeros.
    v.resize(50u << 20, 0);
    return v;
  }();
  return corpus;
}

class VectorSink : public stashwell::ByteSink {
public:
  void Write(const uint8_t* b, size_t n) override { Out.insert(Out.end(), b, b + n); }
  Bytes Out;
};

Bytes OursDeflate(const Bytes& in, int level) {
  stashwell::MemorySource src(in);
  VectorSink sink;
  sink.Out.reserve(in.size() / 2);
  stashwell::DeflateEncoder(level).Compress(src, sink);
  return std::move(sink.Out);
}

Bytes ZlibDeflate(const Bytes& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint64_t OursInflate(const Bytes& packed) {
  class Counting : public stashwell::ByteSink {
  public:
    void Write(const uint8_t*, size_t n) override { Total += n; }
    uint64_t Total = 0;
  } sink;
  stashwell::MemorySource src(packed);
  stashwell::InflateStream(src, sink);
  return sink.Total;
}

uint64_t ZlibInflate(const Bytes& packed) {
  z_stream z{};
  inflateInit2(&z, -15);
  static Bytes out(1 << 18);
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = uInt(packed.size());
  uint64_t total = 0;
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
  } while (rc == Z_OK);
  inflateEnd(&z);
  return total;
}

// Seconds per run, for the ratios: ours and the peer run in turns and each
// keeps its fastest of three, so that a burst of load on a shared machine
// does not decide the ratio.
double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double SpeedRatio(const std::function<void()>& ours, const std::function<void()>& peer) {
  double oursTime = 1e30, peerTime = 1e30;
  for (int round = 0; round < 3; ++round) {
    oursTime = std::min(oursTime, Seconds(ours));
    peerTime = std::min(peerTime, Seconds(peer));
  }
  return peerTime / oursTime;
}

void BM_Deflate(benchmark::State& state) {
  const int level = int(state.range(0));
  const bool ours = state.range(1) == 1;
  const Bytes& in = Corpus();
  size_t size = 0;
  for (auto _ : state) {
    const Bytes out = ours ? OursDeflate(in, level) : ZlibDeflate(in, level);
    size = out.size();
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["compressed_bytes"] = double(size);
  if (ours) {
    const size_t peer = ZlibDeflate(in, level).size();
    state.counters["size_ratio_vs_zlib"] = double(size) / double(peer);
    state.counters["speed_ratio_vs_zlib"] = SpeedRatio([&] { OursDeflate(in, level); }, [&] { ZlibDeflate(in, level); });
  }
}

void BM_Inflate(benchmark::State& state) {
  const bool ours = state.range(0) == 1;
  static const Bytes packed = ZlibDeflate(Corpus(), 6);
  for (auto _ : state) benchmark::DoNotOptimize(ours ? OursInflate(packed) : ZlibInflate(packed));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Corpus().size()));
  if (ours) {
    state.counters["speed_ratio_vs_zlib"] = SpeedRatio([&] { OursInflate(packed); }, [&] { ZlibInflate(packed); });
  }
}

}  // namespace

// Arguments: level, then 1 for ours and 0 for zlib.
BENCHMARK(BM_Deflate)->ArgsProduct({{5, 9}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
