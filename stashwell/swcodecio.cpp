#include "stashwell/swcodecio.h"

#include <algorithm>

namespace stashwell {

void ThrowCorrupt(const char* what) { throw CodecError(CodecFault::Corrupt, std::string("Damaged compressed data: ") + what); }

void ThrowTruncated() { throw CodecError(CodecFault::Truncated, "Compressed data ends too early"); }

size_t BitReader::ReadBytes(uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count && Count >= 8) {
    out[done++] = uint8_t(Bits);
    Drop(8);
  }
  if (done < count) {
    // The bit buffer may still hold copies of bytes ahead of the buffer
    // position; they are read again from the buffer below.
    Bits = 0;
    Count = 0;
  }
  while (done < count) {
    if (InPos == InEnd && !Fill()) break;
    const size_t n = std::min(count - done, InEnd - InPos);
    std::memcpy(out + done, Buffer + InPos, n);
    InPos += n;
    done += n;
  }
  return done;
}

namespace {

// Room for the history and a run of new bytes behind it, so that sliding is
// rare; an entry known to be smaller gets just its size (most entries of a
// backup are small files, and the full window is set up for each one).
size_t FullWindow(size_t history) { return 2 * history + 65536; }

}  // namespace

HistoryWindow::HistoryWindow(ByteSink& sink, size_t history, uint64_t limit)
    : Sink(sink),
      Data(limit < FullWindow(history) ? size_t(limit) + 1 : FullWindow(history)),
      History(history),
      Limit(limit) {}

void HistoryWindow::Flush() {
  if (Pos > Written) {
    Sink.Write(Data.data() + Written, Pos - Written);
    Written = Pos;
  }
}

void HistoryWindow::Slide() {
  Flush();
  if (Data.size() < FullWindow(History)) {
    // Sized for a small entry that goes on after all (a caller that puts
    // past its limit): the full window, with everything where it was.
    Data.resize(FullWindow(History));
    return;
  }
  const size_t keep = std::min(Pos, History);
  std::memmove(Data.data(), Data.data() + Pos - keep, keep);
  Pos = keep;
  Written = keep;
}

void HistoryWindow::PutBytes(const uint8_t* bytes, size_t count) {
  if (count > Room()) count = size_t(Room());
  while (count != 0) {
    if (Pos == Data.size()) Slide();
    const size_t n = std::min(count, Data.size() - Pos);
    std::memcpy(Data.data() + Pos, bytes, n);
    Pos += n;
    Total += n;
    bytes += n;
    count -= n;
  }
}

void HistoryWindow::Copy(size_t distance, size_t length) {
  if (distance == 0 || distance > History) ThrowCorrupt("distance too far back");
  if (length > Room()) length = size_t(Room());
  // Bytes before the start of the output read as zeros.
  while (length != 0 && Total < distance) {
    Put(0);
    --length;
  }
  while (length != 0) {
    if (Pos == Data.size()) Slide();
    const size_t n = std::min(length, Data.size() - Pos);
    uint8_t* d = Data.data() + Pos;
    const uint8_t* s = d - distance;
    if (distance >= n) {
      std::memcpy(d, s, n);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
    Pos += n;
    Total += n;
    length -= n;
  }
}

}  // namespace stashwell
