#pragma once
// The stream interface the engine's codecs and memory streams are written
// against: a byte sequence with a position, 64-bit positions and sizes.
// The platform's TStream (platform/db/streams.h) is a separate interface;
// the engine's codecs do not use it.

#include <cstdint>

#include "platform/exception.h"

namespace brenmox {

// Raised by ReadBuffer when fewer bytes are left than requested.
class EReadError : public platform::Exception {
public:
  EReadError() : platform::Exception("Stream read error") {}
};

// Raised by WriteBuffer when the stream refuses bytes.
class EWriteError : public platform::Exception {
public:
  EWriteError() : platform::Exception("Stream write error") {}
};

inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

class TStream {
public:
  virtual ~TStream() = default;

  // Copies up to `count` bytes; returns how many were copied (0 at the end).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Stores `count` bytes; returns how many were stored.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position relative to the start, the position or the end and
  // returns the new position.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soFromBeginning); }
  int64_t GetSize() {
    const int64_t pos = Seek(0, soFromCurrent);
    const int64_t size = Seek(0, soFromEnd);
    Seek(pos, soFromBeginning);
    return size;
  }

  void ReadBuffer(void* buffer, int32_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError();
  }
  void WriteBuffer(const void* buffer, int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError();
  }
};

}  // namespace brenmox
