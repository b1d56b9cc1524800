// Our deflate and inflate against zlib (and libdeflate, when it is
// installed: what a user picks for speed) on text-like data, the kind a
// backup of source trees and documents is made of: about 32 MB of generated
// C headers and prose, or the files of a directory named by SW_BENCH_TREE.
// Two shapes: the whole corpus as one stream (the compressor's own speed),
// and the corpus as files of 128 bytes to 128 KB each compressed on its own
// (what a backup does, per-file set-up included). Every output is inflated
// back by zlib and compared with the input before anything is timed.
//
// Counters: compressed size and throughput; for ours, the ratios to each
// peer at the same level (size ratio at most 1 and speed ratio at least 1
// against zlib are the goals at level 5).

#include <benchmark/benchmark.h>
#include <zlib.h>

#ifdef SW_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "stashwell/swdeflate.h"
#include "stashwell/swinflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Words of a made-up language with the frequencies of a real one (a few
// are very common, most are rare), put together as C declarations,
// definitions and comments.
class TextMaker {
public:
  explicit TextMaker(uint32_t seed) : Rng(seed) {
    static const char* syllables[] = {"ab", "ac", "al", "an", "ar", "at", "be", "ca", "ce", "ch", "co", "de", "di",
                                      "do", "el", "en", "er", "es", "fi", "ge", "ha", "in", "io", "is", "ka", "la",
                                      "le", "li", "lo", "ma", "me", "mi", "mo", "na", "ne", "no", "on", "or", "pa",
                                      "pe", "po", "ra", "re", "ri", "ro", "sa", "se", "si", "st", "ta", "te", "ti",
                                      "to", "tr", "un", "ur", "va", "ve", "vi", "xe"};
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      const int n = 1 + int(Rng() % 4);
      for (int k = 0; k < n; ++k) w += syllables[Rng() % 60];
      Words.push_back(w);
    }
    double total = 0;
    for (size_t i = 0; i < Words.size(); ++i) Cumulative.push_back(total += 1.0 / double(i + 1));
  }

  void Append(Bytes& out, size_t size) {
    while (out.size() < size) Line(out);
    out.resize(size);
  }

private:
  const std::string& Word() {
    const double r = std::uniform_real_distribution<double>(0, Cumulative.back())(Rng);
    return Words[size_t(std::lower_bound(Cumulative.begin(), Cumulative.end(), r) - Cumulative.begin())];
  }
  std::string Ident() {
    std::string s = Word();
    if (Rng() % 2) s += "_" + Word();
    if (Rng() % 4 == 0) s += "_" + Word();
    return s;
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::string Type() {
    static const char* types[] = {"int", "unsigned int", "char *", "const char *", "size_t", "void", "long",
                                  "uint32_t", "uint8_t", "double", "struct ", "const struct "};
    std::string t = types[Rng() % 12];
    if (t.back() == ' ') t += Ident() + " *";
    return t;
  }
  void Put(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
  void Line(Bytes& out) {
    switch (Rng() % 10) {
      case 0:
      case 1: {
        std::string s = " * ";
        for (int n = 4 + int(Rng() % 10); n > 0; --n) s += Word() + (Rng() % 9 == 0 ? ", " : " ");
        Put(out, s + (Rng() % 3 ? "\n" : ".\n"));
        break;
      }
      case 2:
      case 3: {
        char num[32];
        std::snprintf(num, sizeof num, Rng() % 2 ? "0x%04x" : "%u", unsigned(Rng() % 70000));
        Put(out, "#define " + Upper(Ident()) + " " + num + "\n");
        break;
      }
      case 4:
      case 5: {
        std::string s = "extern " + Type() + " " + Ident() + " (";
        for (int n = int(Rng() % 4); n >= 0; --n) s += Type() + " " + Word() + (n ? ", " : "");
        Put(out, s + ");\n");
        break;
      }
      case 6:
      case 7:
        Put(out, "  " + Type() + " " + Ident() + ";" + (Rng() % 3 ? "" : "\t/* " + Word() + " " + Word() + " */") + "\n");
        break;
      case 8:
        Put(out, Rng() % 2 ? "struct " + Ident() + "\n{\n" : "};\n\n");
        break;
      default:
        Put(out, Rng() % 2 ? "\n" : "/*\n");
        break;
    }
  }

  std::mt19937 Rng;
  std::vector<std::string> Words;
  std::vector<double> Cumulative;
};

struct Corpus {
  Bytes All;
  std::vector<std::pair<size_t, size_t>> Files;  // offset, size
};

const Corpus& TheCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    std::mt19937 rng(4711);
    if (const char* tree = std::getenv("SW_BENCH_TREE")) {
      std::vector<std::filesystem::path> paths;
      for (auto& e : std::filesystem::recursive_directory_iterator(tree, std::filesystem::directory_options::skip_permission_denied))
        if (e.is_regular_file() && !e.is_symlink()) paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      for (auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        c.Files.push_back({c.All.size(), data.size()});
        c.All.insert(c.All.end(), data.begin(), data.end());
        if (c.All.size() >= 64u << 20) break;
      }
      return c;
    }
    TextMaker(12345).Append(c.All, 32u << 20);
    // File sizes spread evenly on a log scale from 128 bytes to 128 KB.
    for (size_t at = 0; at < c.All.size();) {
      const double e = std::uniform_real_distribution<double>(7, 17)(rng);
      const size_t n = std::min(c.All.size() - at, size_t(std::exp2(e)));
      c.Files.push_back({at, n});
      at += n;
    }
    return c;
  }();
  return corpus;
}

class VectorSink : public stashwell::ByteSink {
public:
  void Write(const uint8_t* b, size_t n) override { Out.insert(Out.end(), b, b + n); }
  Bytes Out;
};

// --- the compressors, each on one piece of input ---

struct Ours {
  explicit Ours(int level) : Encoder(level) {}
  void Compress(const uint8_t* data, size_t size, Bytes& out) {
    stashwell::MemorySource src(data, size);
    VectorSink sink;
    sink.Out.swap(out);
    sink.Out.clear();
    Encoder.Compress(src, sink);
    out.swap(sink.Out);
  }
  stashwell::DeflateEncoder Encoder;
};

struct Zlib {
  explicit Zlib(int level) {
    if (deflateInit2(&Z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  }
  ~Zlib() { deflateEnd(&Z); }
  void Compress(const uint8_t* data, size_t size, Bytes& out) {
    deflateReset(&Z);
    out.resize(deflateBound(&Z, uLong(size)));
    Z.next_in = const_cast<Bytef*>(data);
    Z.avail_in = uInt(size);
    Z.next_out = out.data();
    Z.avail_out = uInt(out.size());
    if (deflate(&Z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate");
    out.resize(Z.total_out);
  }
  z_stream Z{};
};

#ifdef SW_BENCH_LIBDEFLATE
struct LibDeflate {
  explicit LibDeflate(int level) : C(libdeflate_alloc_compressor(level)) {}
  ~LibDeflate() { libdeflate_free_compressor(C); }
  void Compress(const uint8_t* data, size_t size, Bytes& out) {
    out.resize(libdeflate_deflate_compress_bound(C, size));
    out.resize(libdeflate_deflate_compress(C, data, size, out.data(), out.size()));
    if (out.empty() && size != 0) throw std::runtime_error("libdeflate");
  }
  libdeflate_compressor* C;
};
#endif

enum class Shape { Stream, Files };

// Compresses the corpus in the given shape; returns the total compressed
// size. When check is set, every piece is inflated by zlib and compared.
template <class Compressor>
size_t CompressAll(Compressor& c, Shape shape, bool check) {
  const Corpus& corpus = TheCorpus();
  static thread_local Bytes out, back;
  size_t total = 0;
  auto one = [&](size_t at, size_t n) {
    c.Compress(corpus.All.data() + at, n, out);
    total += out.size();
    if (!check) return;
    back.assign(n + 1, 0);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = out.data();
    z.avail_in = uInt(out.size());
    z.next_out = back.data();
    z.avail_out = uInt(back.size());
    const int rc = inflate(&z, Z_FINISH);
    const size_t got = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || got != n || std::memcmp(back.data(), corpus.All.data() + at, n) != 0)
      throw std::runtime_error("the compressed data does not inflate back to the input");
  };
  if (shape == Shape::Stream) one(0, corpus.All.size());
  else
    for (auto [at, n] : corpus.Files) one(at, n);
  return total;
}

// Seconds of the fastest of five runs, ours and the peer in turns, so that
// a burst of load on a shared machine does not decide the ratio.
double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Peer>
void Compare(benchmark::State& state, const char* name, int level, Shape shape, Ours& ours, size_t oursSize) {
  Peer peer(level);
  const size_t peerSize = CompressAll(peer, shape, true);
  double oursTime = 1e30, peerTime = 1e30;
  for (int round = 0; round < 5; ++round) {
    oursTime = std::min(oursTime, Seconds([&] { CompressAll(ours, shape, false); }));
    peerTime = std::min(peerTime, Seconds([&] { CompressAll(peer, shape, false); }));
  }
  state.counters[std::string("size_ratio_vs_") + name] = double(oursSize) / double(peerSize);
  state.counters[std::string("speed_ratio_vs_") + name] = peerTime / oursTime;
}

template <class Compressor>
void BM_Deflate(benchmark::State& state, Shape shape, bool compare) {
  const int level = int(state.range(0));
  Compressor c(level);
  const size_t size = CompressAll(c, shape, true);
  for (auto _ : state) benchmark::DoNotOptimize(CompressAll(c, shape, false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TheCorpus().All.size()));
  state.counters["compressed_bytes"] = double(size);
  if constexpr (std::is_same_v<Compressor, Ours>) {
    if (!compare) return;
    Compare<Zlib>(state, "zlib", level, shape, c, size);
#ifdef SW_BENCH_LIBDEFLATE
    Compare<LibDeflate>(state, "libdeflate", level, shape, c, size);
#endif
  }
}

void BM_Ours(benchmark::State& state, Shape shape) { BM_Deflate<Ours>(state, shape, true); }
void BM_Zlib(benchmark::State& state, Shape shape) { BM_Deflate<Zlib>(state, shape, false); }
#ifdef SW_BENCH_LIBDEFLATE
void BM_LibDeflate(benchmark::State& state, Shape shape) { BM_Deflate<LibDeflate>(state, shape, false); }
#endif

void BM_Inflate(benchmark::State& state) {
  const bool ours = state.range(0) == 1;
  static const Bytes packed = [] {
    Zlib z(6);
    Bytes out;
    z.Compress(TheCorpus().All.data(), TheCorpus().All.size(), out);
    return out;
  }();
  auto run = [&] {
    if (ours) {
      class Counting : public stashwell::ByteSink {
      public:
        void Write(const uint8_t*, size_t n) override { Total += n; }
        uint64_t Total = 0;
      } sink;
      stashwell::MemorySource src(packed);
      stashwell::InflateStream(src, sink);
      return sink.Total;
    }
    static Bytes out(1 << 18);
    z_stream z{};
    inflateInit2(&z, -15);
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
  };
  if (run() != TheCorpus().All.size()) throw std::runtime_error("inflate gave another size");
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TheCorpus().All.size()));
}

}  // namespace

// Argument: the level. Ours carries the ratios to the peers.
BENCHMARK_CAPTURE(BM_Ours, stream, Shape::Stream)->Arg(5)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Zlib, stream, Shape::Stream)->Arg(5)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Ours, files, Shape::Files)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Zlib, files, Shape::Files)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);
#ifdef SW_BENCH_LIBDEFLATE
BENCHMARK_CAPTURE(BM_LibDeflate, stream, Shape::Stream)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_LibDeflate, files, Shape::Files)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);
#endif
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
