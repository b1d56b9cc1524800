#pragma once
// The byte plumbing that the compressors and decompressors share: a source
// and a sink of bytes moved in pieces (never one virtual call per byte), a
// bit reader that takes bits least significant first, the output window of
// the decompressors, and the error of a damaged compressed stream.
//
// The codecs know nothing of archives, disks or passwords: the archive's
// hooks wrap its streams in a source or a sink and map CodecError onto the
// archive's own error classes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/exception.h"

namespace stashwell {

// Where compressed or plain bytes come from.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Up to `count` bytes into `buffer`; 0 only at the end of the data. A
  // source that cannot read throws its own error.
  virtual size_t Read(uint8_t* buffer, size_t count) = 0;
};

// Where produced bytes go. Write takes all `count` bytes or throws.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  virtual void Write(const uint8_t* buffer, size_t count) = 0;
};

// A source over bytes in memory; the memory must outlive the source.
class MemorySource : public ByteSource {
public:
  MemorySource(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  explicit MemorySource(const std::vector<uint8_t>& data) : Data(data.data()), Size(data.size()) {}
  size_t Read(uint8_t* buffer, size_t count) override {
    const size_t n = count < Size - Pos ? count : Size - Pos;
    if (n != 0) std::memcpy(buffer, Data + Pos, n);
    Pos += n;
    return n;
  }

private:
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
};

// A sink that collects everything in memory.
class MemorySink : public ByteSink {
public:
  void Write(const uint8_t* buffer, size_t count) override { Bytes.insert(Bytes.end(), buffer, buffer + count); }
  std::vector<uint8_t> Bytes;
};

// The ways a compressed stream can be unusable.
enum class CodecFault {
  Corrupt,    // a value the format does not allow (bad block type, bad tree, distance too far)
  Truncated,  // the compressed data ended in the middle of an element
};

class CodecError : public platform::Exception {
public:
  CodecError(CodecFault fault, const std::string& message) : platform::Exception(message), Fault(fault) {}
  CodecFault Fault;
};

[[noreturn]] void ThrowCorrupt(const char* what);
[[noreturn]] void ThrowTruncated();

// Reads bits least significant first from a ByteSource, through a buffer of
// its own. Bits past the end of the data read as zeros; the decoders check
// Available() or call Need() before they trust them, so a short stream is
// always noticed.
class BitReader {
public:
  explicit BitReader(ByteSource& source) : Source(source) {}

  // Makes at least 57 bits available when the data still has them.
  void Refill() {
    if (InEnd - InPos >= 8) {
      uint64_t v;
      std::memcpy(&v, Buffer + InPos, 8);
      v = FromLittleEndian(v);
      Bits |= v << Count;
      InPos += (63 - Count) >> 3;
      Count |= 56;
      return;
    }
    while (Count <= 56) {
      if (InPos == InEnd && !Fill()) return;
      Bits |= uint64_t(Buffer[InPos++]) << Count;
      Count += 8;
    }
  }
  unsigned Available() const { return Count; }
  // Throws CodecFault::Truncated when fewer than `n` bits remain.
  void Need(unsigned n) {
    if (Count < n) {
      Refill();
      if (Count < n) ThrowTruncated();
    }
  }
  // The next `n` (<= 56) bits, zero-padded past the end; consumes nothing.
  uint64_t Peek(unsigned n) const { return Bits & ((uint64_t(1) << n) - 1); }
  void Drop(unsigned n) {
    Bits >>= n;
    Count -= n;
  }
  uint32_t Take(unsigned n) {
    Need(n);
    const uint32_t v = uint32_t(Peek(n));
    Drop(n);
    return v;
  }
  // Skips to the next byte boundary.
  void AlignToByte() { Drop(Count & 7); }
  // Whole bytes after the bit buffer is aligned: first those held as bits,
  // then straight from the buffer and the source. Returns the count copied.
  size_t ReadBytes(uint8_t* out, size_t count);
  // True when the bit buffer holds nothing and no more data can be read.
  bool AtEnd() {
    if (Count != 0) return false;
    Refill();
    return Count == 0;
  }

private:
  static uint64_t FromLittleEndian(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
  }
  bool Fill() {
    InPos = 0;
    InEnd = Source.Read(Buffer, sizeof(Buffer));
    return InEnd != 0;
  }

  ByteSource& Source;
  uint8_t Buffer[8192];
  size_t InPos = 0;
  size_t InEnd = 0;
  uint64_t Bits = 0;
  unsigned Count = 0;
};

// Collects produced bytes and hands them to a sink in large pieces, keeping
// the last `History` bytes readable for back references. Stops accepting
// bytes once `Limit` have been produced: a stated size smaller than the data
// ends the output there.
class HistoryWindow {
public:
  HistoryWindow(ByteSink& sink, size_t history, uint64_t limit);
  ~HistoryWindow() = default;

  uint64_t Produced() const { return Total; }
  bool Full() const { return Total >= Limit; }
  // One byte; only while !Full().
  void Put(uint8_t b) {
    if (Pos == Data.size()) Slide();
    Data[Pos++] = b;
    ++Total;
  }
  // Takes up to Room() of `count` bytes.
  void PutBytes(const uint8_t* bytes, size_t count);
  // Copies `length` bytes from `distance` back; bytes before the start of
  // the output read as zeros (the legacy methods allow such references).
  // A distance of 0 or beyond History throws Corrupt.
  void Copy(size_t distance, size_t length);
  // Bytes from `distance` back must exist: throws Corrupt otherwise.
  void CopyChecked(size_t distance, size_t length) {
    if (distance > Total || distance == 0 || distance > History) ThrowCorrupt("distance too far back");
    // The common case: the whole copy fits before the window's end and the
    // limit. Eight bytes at a time when source and target do not overlap
    // within eight; the few bytes written past the copy's end lie inside the
    // window and are overwritten by what follows.
    if (length <= Room() && Data.size() - Pos >= length + 8) {
      uint8_t* d = Data.data() + Pos;
      const uint8_t* s = d - distance;
      if (distance >= 8) {
        for (size_t i = 0; i < length; i += 8) std::memcpy(d + i, s + i, 8);
      } else {
        for (size_t i = 0; i < length; ++i) d[i] = s[i];
      }
      Pos += length;
      Total += length;
      return;
    }
    Copy(distance, length);
  }
  // Produced bytes are cut at the limit and written out.
  void Flush();
  uint64_t Room() const { return Limit - Total; }

private:
  void Slide();

  ByteSink& Sink;
  std::vector<uint8_t> Data;
  size_t History;
  size_t Pos = 0;        // next free byte in Data
  size_t Written = 0;    // bytes of Data already given to the sink
  uint64_t Total = 0;
  uint64_t Limit;
};

}  // namespace stashwell
