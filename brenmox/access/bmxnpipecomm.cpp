/*
 * Lays out and picks apart the fields of one pipe message held in a TBmxMessage. Writers get their
 * room from Put and readers their bytes from Take, and both advance the same Position, so fields
 * must be read in the order and with the types they were written. Put raises Size as data goes
 * past it, while Take refuses to go beyond it. The formatter does not rewind by itself after
 * writing; ReceiveBuffer sets Position to 0 so that a reply can be read from its start.
 */
#include "brenmox/access/bmxnpipecomm.h"

#include <cstring>

#include "platform/exception.h"

namespace brenmox {

namespace {

[[noreturn]] void CannotRead() { throw platform::Exception("Cannot read"); }

}  // namespace

// --- Writing -----------------------------------------------------------------------------------

uint8_t* TBmxFormatter::Put(std::size_t count) {
  const std::size_t end = M.Position + count;
  // With Position 4090 and count 10, end is 4100 and the buffer becomes 8192 bytes. The resize may
  // move the bytes, so a pointer from Put holds only until the next Put.
  if (end > M.Bytes.size()) {
    // Grows in steps of 4096 and never gives capacity back.
    M.Bytes.resize((end + 4095) / 4096 * 4096);
  }
  uint8_t* at = M.Bytes.data() + M.Position;
  M.Position = end;
  // Size only rises here: fields overwritten after a Skip backwards leave the data behind them in
  // the message.
  if (end > M.Size) M.Size = end;
  return at;
}

void TBmxFormatter::WriteInt16(int16_t value) { WriteWord(uint16_t(value)); }

void TBmxFormatter::WriteWord(uint16_t value) {
  uint8_t* at = Put(2);
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

void TBmxFormatter::WriteInt32(int32_t value) {
  const uint32_t v = uint32_t(value);
  uint8_t* at = Put(4);
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

void TBmxFormatter::WriteLPAnsiString(std::string_view text) {
  WriteInt32(int32_t(text.size()));
  WriteData(text.data(), text.size());
}

void TBmxFormatter::WriteLPWideString(std::u16string_view text) {
  WriteInt32(int32_t(text.size()));
  for (const char16_t c : text) WriteWord(uint16_t(c));
}

void TBmxFormatter::WriteLPData(const void* data, int32_t count) {
  // A negative count is written as an empty block, which TakeField reads back as length 0.
  if (count < 0) count = 0;
  WriteInt32(count);
  WriteData(data, std::size_t(count));
}

void TBmxFormatter::WriteData(const void* data, std::size_t count) {
  if (count == 0) return;
  std::memcpy(Put(count), data, count);
}

// A zero byte inside text would end the field early for GetPAnsiChar and leave the rest to be read
// as the next field.
void TBmxFormatter::WritePAnsiChar(std::string_view text) {
  WriteData(text.data(), text.size());
  *Put(1) = 0;
}

void TBmxFormatter::WritePWideChar(std::u16string_view text) {
  for (const char16_t c : text) WriteWord(uint16_t(c));
  WriteWord(0);
}

// --- Reading -----------------------------------------------------------------------------------

const uint8_t* TBmxFormatter::Take(std::size_t count) {
  // Compares with what is left instead of adding count to Position, so a huge count cannot
  // overflow. The first test keeps the subtraction from wrapping, and Position stays put on
  // failure.
  if (M.Position > M.Size || count > M.Size - M.Position) CannotRead();
  const uint8_t* at = M.Bytes.data() + M.Position;
  M.Position += count;
  return at;
}

int16_t TBmxFormatter::ReadInt16() { return int16_t(ReadWord()); }

uint16_t TBmxFormatter::ReadWord() {
  const uint8_t* at = Take(2);
  return uint16_t(at[0] | (at[1] << 8));
}

int32_t TBmxFormatter::ReadInt32() {
  const uint8_t* at = Take(4);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(at[i]) << (8 * i);
  return int32_t(v);
}

const uint8_t* TBmxFormatter::TakeField(std::size_t unitSize, int32_t& units) {
  units = ReadInt32();
  // A negative length is an empty field: nothing follows it.
  if (units < 0) units = 0;
  return Take(std::size_t(units) * unitSize);
}

std::string TBmxFormatter::ReadAnsiString() {
  int32_t n = 0;
  const uint8_t* at = TakeField(1, n);
  return std::string(reinterpret_cast<const char*>(at), std::size_t(n));
}

std::u16string TBmxFormatter::ReadWideString() {
  int32_t n = 0;
  const uint8_t* at = TakeField(2, n);
  // The string is allocated only after TakeField has found all its bytes, so a false length raises
  // before it can claim memory.
  std::u16string text(std::size_t(n), u'\0');
  for (int32_t i = 0; i < n; ++i) text[std::size_t(i)] = char16_t(at[2 * i] | (at[2 * i + 1] << 8));
  return text;
}

int32_t TBmxFormatter::ReadLPAnsiString(char* buffer, int32_t maximum) {
  int32_t n = 0;
  const uint8_t* at = TakeField(1, n);
  // With n 10 and maximum 4, four characters are copied, the 0 goes to buffer[4] and 4 is
  // returned, so buffer needs maximum + 1 places. A negative maximum still writes the 0.
  const int32_t copied = maximum < 0 ? 0 : (n < maximum ? n : maximum);
  if (buffer) {
    if (copied > 0) std::memcpy(buffer, at, std::size_t(copied));
    buffer[copied] = '\0';
  }
  return copied;
}

int32_t TBmxFormatter::ReadLPWideString(char16_t* buffer, int32_t maximum) {
  int32_t n = 0;
  const uint8_t* at = TakeField(2, n);
  const int32_t copied = maximum < 0 ? 0 : (n < maximum ? n : maximum);
  if (buffer) {
    for (int32_t i = 0; i < copied; ++i) buffer[i] = char16_t(at[2 * i] | (at[2 * i + 1] << 8));
    buffer[copied] = 0;
  }
  return copied;
}

int32_t TBmxFormatter::ReadLPData(void* buffer, int32_t maximum) {
  int32_t n = 0;
  const uint8_t* at = TakeField(1, n);
  const int32_t copied = maximum < 0 ? 0 : (n < maximum ? n : maximum);
  if (buffer && copied > 0) std::memcpy(buffer, at, std::size_t(copied));
  return copied;
}

void TBmxFormatter::ReadData(void* buffer, int32_t count) {
  if (count <= 0) return;
  const uint8_t* at = Take(std::size_t(count));
  if (buffer) std::memcpy(buffer, at, std::size_t(count));
}

std::string TBmxFormatter::GetPAnsiChar() {
  if (M.Position >= M.Size) CannotRead();
  const uint8_t* start = M.Bytes.data() + M.Position;
  // Searches up to Size, not to the end of Bytes, whose spare capacity is not part of the message.
  const void* zero = std::memchr(start, 0, M.Size - M.Position);
  if (!zero) CannotRead();
  const std::size_t n = std::size_t(static_cast<const uint8_t*>(zero) - start);
  Take(n + 1);
  return std::string(reinterpret_cast<const char*>(start), n);
}

std::u16string TBmxFormatter::GetPWideChar() {
  // Unit by unit from the field's start: the terminator is a whole 16-bit
  // unit, whatever the text's length, never a zero byte inside one.
  std::u16string text;
  for (;;) {
    const uint16_t c = ReadWord();
    if (c == 0) return text;
    text.push_back(char16_t(c));
  }
}

void TBmxFormatter::Skip(int32_t count) {
  if (count >= 0) {
    Take(std::size_t(count));
  } else {
    // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
    if (std::size_t(-int64_t(count)) > M.Position) CannotRead();
    M.Position -= std::size_t(-int64_t(count));
  }
}

// --- Client pipe -------------------------------------------------------------------------------

std::size_t TBmxClientNamedPipe::ReceiveBuffer(TBmxMessage& message) {
  const std::size_t n = Pipe.Receive(message.Bytes);
  message.Size = n;
  message.Position = 0;
  return n;
}

}  // namespace brenmox
