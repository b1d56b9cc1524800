#pragma once
// Shared helpers of the codec tests: sample data of several kinds and the
// independent deflate implementation (zlib) the codecs are checked against.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace stashwell::codectest {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Text with a small vocabulary: compresses well, has matches of all lengths.
inline std::vector<uint8_t> TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"backup", "archive", "disk ",  "the ",   "of ",     "and\n", "restore", "file",
                                "volume", "span",    "entry", "header", "crc32 ", "zip",   "\t",       "password"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n + 16);
  while (v.size() < n) {
    const char* w = words[rng() % 16];
    v.insert(v.end(), w, w + std::char_traits<char>::length(w));
    if (rng() % 7 == 0) v.push_back(uint8_t('0' + rng() % 10));
    v.push_back(' ');
  }
  v.resize(n);
  return v;
}

// Raw deflate (no zlib header) by zlib.
inline std::vector<uint8_t> ZlibDeflate(const std::vector<uint8_t>& in, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

// Raw inflate by zlib; throws when zlib refuses the data or it does not end.
inline std::vector<uint8_t> ZlibInflate(const std::vector<uint8_t>& in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::vector<uint8_t> out;
  std::vector<uint8_t> piece(1 << 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = piece.data();
    z.avail_out = uInt(piece.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib refused the stream: " + std::to_string(rc));
  return out;
}

}  // namespace stashwell::codectest

namespace stashwell::codectest {

// Writes bit fields least significant bit first, as the codecs read them.
class BitWriter {
public:
  BitWriter& Put(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) PutBit((value >> i) & 1);
    return *this;
  }
  // A prefix code goes out first bit of the code first.
  BitWriter& PutCode(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) PutBit((code >> i) & 1);
    return *this;
  }
  std::vector<uint8_t> Bytes() const { return Out; }

private:
  void PutBit(unsigned bit) {
    if (Used % 8 == 0) Out.push_back(0);
    Out.back() |= uint8_t(bit << (Used % 8));
    ++Used;
  }
  std::vector<uint8_t> Out;
  unsigned Used = 0;
};

// The directory with the test data of this folder.
inline std::string DataDirectory() {
  return std::string(TESSARINE_SOURCE_DIR) + "/stashwell/tests/data";
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

}  // namespace stashwell::codectest
