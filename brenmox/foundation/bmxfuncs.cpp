/*
 * Reads and writes single column slots in a record buffer. Each access first has DataSize check
 * the slot against the buffer and take off the flag byte, then, for fixed-width types, has Need
 * check the width; only then are bytes touched through TMrvMemory. The flag is read or set last by
 * Flag and SetFlag, while links and timestamps have null rules of their own. The table level
 * matters only to 8-bit text and reals.
 */
#include "brenmox/foundation/bmxfuncs.h"

#include <algorithm>
#include <cstring>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"

namespace brenmox {

namespace {

using M = TMrvMemory;

// The slot's data size; checks that the whole slot lies in the buffer.
uint32_t DataSize(size_t bufferSize, uint32_t offset, uint32_t size, bool nullable) {
  // The sum is made in 64 bits because offset 0xFFFFFFFF plus size 2 would wrap to 1 in 32 bits
  // and pass. A nullable slot of size 0 is refused since size - 1 would wrap as well.
  if ((nullable && size == 0) || uint64_t(offset) + size > bufferSize)
    BmxEngineError(err::ReadError, std::u16string(u"Column slot outside the record buffer"));
  return nullable ? size - 1 : size;
}

// Does no check of its own: DataSize must have accepted the slot first. Any byte other than 0
// counts as defined, and a slot without a flag is always defined.
bool Flag(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable) {
  return !nullable || b[offset + size - 1] != 0;
}

void SetFlag(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, bool isNull) {
  if (nullable) b[offset + size - 1] = isNull ? 0 : 1;
}

// Numbers narrower than the slot's data would overrun it.
void Need(uint32_t n, uint32_t width) {
  if (n < width) BmxEngineError(err::ReadError, std::u16string(u"Column slot too small for its type"));
}

bool OldLevel(int16_t level) { return level < 2; }

// A null slot hands over T{}, not the bytes left in it, so callers get 0 for a null number.
template <class T, class ReadFn>
bool ReadNumber(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, T& value, uint32_t width,
                ReadFn read) {
  Need(DataSize(b.size(), offset, size, nullable), width);
  const bool defined = Flag(b, offset, size, nullable);
  value = defined ? read(b, offset) : T{};
  return defined;
}

template <class WriteFn>
void WriteNumber(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, bool isNull, uint32_t width,
                 WriteFn write) {
  // Checked before write() runs, so a slot that is too small raises with the buffer unchanged.
  Need(DataSize(b.size(), offset, size, nullable), width);
  // The value is stored even for null; the flag alone makes the slot null.
  write();
  SetFlag(b, offset, size, nullable, isNull);
}

}  // namespace

// The data size n picks the form: one bare character for 1, a length byte and text up to 256, a
// 16-bit length and text above that. A nullable slot of size 21 has n = 20 and holds 19
// characters. The stored text is handed over even when the result is false.
bool ReadAnsiString(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                    std::string& value) {
  const uint32_t n = DataSize(b.size(), offset, size, nullable);
  const char* p = reinterpret_cast<const char*>(b.data()) + offset;
  if (n == 0) {
    value.clear();
  } else if (n == 1) {
    // A zero byte stands for the empty text, as WriteAnsiString stores it.
    value = p[0] == 0 ? std::string() : std::string(1, p[0]);
  } else if (n <= 256) {
    value.assign(p + 1, std::min<uint32_t>(uint8_t(p[0]), n - 1));
  } else {
    value.assign(p + 2, std::min<uint32_t>(M::ReadUInt16(b, offset), n - 2));
  }
  if (OldLevel(level)) ConvertToAnsi(value);
  return Flag(b, offset, size, nullable);
}

void WriteAnsiString(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                     std::string_view value, bool isNull) {
  const uint32_t n = DataSize(b.size(), offset, size, nullable);
  // Must live to the end of the function, because value becomes a view of it. Converting comes
  // before measuring, so the length stored is that of the OEM text.
  std::string oem;
  if (OldLevel(level)) {
    oem = ConvertToOemL(value);
    value = oem;
  }
  uint8_t* p = b.data() + offset;
  if (n == 1) {
    p[0] = value.empty() ? 0 : uint8_t(value[0]);
  } else if (n >= 2 && n <= 256) {
    // Longer text is cut without an error: n = 10 keeps 9 characters. The limit of 255 fits the
    // length byte. Bytes behind a shorter text keep their old content.
    const uint32_t len = uint32_t(std::min<size_t>(value.size(), n - 1));
    p[0] = uint8_t(len);
    if (len) std::memcpy(p + 1, value.data(), len);
  } else if (n > 256) {
    const uint32_t len = uint32_t(std::min<size_t>(value.size(), n - 2));
    M::WriteUInt16(b, offset, uint16_t(len));
    if (len) std::memcpy(p + 2, value.data(), len);
  }
  // With n = 0 no branch above applies, and the flag is all that is written.
  SetFlag(b, offset, size, nullable, isNull);
}

// Unlike the number readers, this gives the stored character even when the slot is null.
bool ReadChar(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level, char& value) {
  Need(DataSize(b.size(), offset, size, nullable), 1);
  value = char(b[offset]);
  if (OldLevel(level)) value = CharToAnsi(value);
  return Flag(b, offset, size, nullable);
}

void WriteChar(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level, char value,
               bool isNull) {
  Need(DataSize(b.size(), offset, size, nullable), 1);
  if (OldLevel(level)) value = CharToOem(value);
  b[offset] = uint8_t(value);
  SetFlag(b, offset, size, nullable, isNull);
}

// The level fixes the width, so a nullable slot needs 7 bytes below level 2 and 9 from there on.
bool ReadDouble(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                double& value) {
  if (OldLevel(level)) return ReadNumber(b, offset, size, nullable, value, 6, M::ReadReal48);
  return ReadNumber(b, offset, size, nullable, value, 8, M::ReadDouble);
}

void WriteDouble(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level, double value,
                 bool isNull) {
  if (OldLevel(level))
    WriteNumber(b, offset, size, nullable, isNull, 6, [&] { M::WriteReal48(b, offset, DoubleToReal48(value)); });
  else
    WriteNumber(b, offset, size, nullable, isNull, 8, [&] { M::WriteDouble(b, offset, value); });
}

bool ReadEnum(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t level, uint8_t& value) {
  // ReadUInt8 sets value to 0 for a null slot, so every false result comes with value 0.
  return ReadUInt8(b, offset, size, nullable, level, value) && value != 0;
}

bool ReadGuid(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, TGUID& value) {
  return ReadNumber(b, offset, size, nullable, value, 16, M::ReadGuid);
}

void WriteGuid(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, const TGUID& value,
               bool isNull) {
  WriteNumber(b, offset, size, nullable, isNull, 16, [&] { M::WriteGuid(b, offset, value); });
}

// The integer and GUID functions take a level only to share the common parameter list; their bytes
// are the same at every level.
bool ReadInt16(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int16_t& value) {
  return ReadNumber(b, offset, size, nullable, value, 2, M::ReadInt16);
}

void WriteInt16(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int16_t value,
                bool isNull) {
  WriteNumber(b, offset, size, nullable, isNull, 2, [&] { M::WriteInt16(b, offset, value); });
}

bool ReadInt32(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int32_t& value) {
  return ReadNumber(b, offset, size, nullable, value, 4, M::ReadInt32);
}

void WriteInt32(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int32_t value,
                bool isNull) {
  WriteNumber(b, offset, size, nullable, isNull, 4, [&] { M::WriteInt32(b, offset, value); });
}

bool ReadInt64(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int64_t& value) {
  return ReadNumber(b, offset, size, nullable, value, 8, M::ReadInt64);
}

void WriteInt64(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int64_t value,
                bool isNull) {
  WriteNumber(b, offset, size, nullable, isNull, 8, [&] { M::WriteInt64(b, offset, value); });
}

bool ReadUInt8(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, uint8_t& value) {
  return ReadNumber(b, offset, size, nullable, value, 1, M::ReadUInt8);
}

void WriteUInt8(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, uint8_t value,
                bool isNull) {
  WriteNumber(b, offset, size, nullable, isNull, 1, [&] { M::WriteUInt8(b, offset, value); });
}

bool ReadLink(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int32_t& value) {
  // Passes false for nullable so that no flag byte is taken off; otherwise a nullable link of size
  // 4 would count 3 bytes and be refused.
  Need(DataSize(b.size(), offset, size, false), 4);
  value = M::ReadInt32(b, offset);
  // In a slot that is not nullable, 0 is a defined value.
  return !nullable || value != 0;
}

void WriteLink(TRecordBuffer b, uint32_t offset, uint32_t size, bool, int16_t, int32_t value, bool isNull) {
  Need(DataSize(b.size(), offset, size, false), 4);
  // Writing the value 0 to a nullable link has the same effect as writing null.
  M::WriteInt32(b, offset, isNull ? 0 : value);
}

bool ReadTicks(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int64_t& value) {
  // Called for its bounds check alone; the form is chosen below by the full size, where the odd
  // sizes include the flag byte.
  DataSize(b.size(), offset, size, nullable);
  switch (size) {
    case 2:
    // The product needs 64 bits: the last minute of a day, 1439, gives 863400000000 ticks.
    case 3: value = int64_t(M::ReadInt16(b, offset)) * 600000000; break;
    case 4:
    case 5: value = int64_t(M::ReadInt32(b, offset)) * TicksPerMSec; break;
    case 8:
    case 9: value = M::ReadInt64(b, offset); break;
    default: break;  // no time form of this size: the value stays as given
  }
  return Flag(b, offset, size, nullable);
}

void WriteTicks(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t, int64_t value,
                bool isNull) {
  DataSize(b.size(), offset, size, nullable);
  switch (size) {
    case 2:
    // Division drops the rest, so a time of 90 seconds is stored as minute 1 and read back as 60
    // seconds. A day's 1439 minutes fit in 16 bits.
    case 3: M::WriteInt16(b, offset, int16_t(value / TicksPerMSec / 60000)); break;
    case 4:
    case 5: M::WriteInt32(b, offset, int32_t(value / TicksPerMSec)); break;
    case 8:
    case 9: M::WriteInt64(b, offset, value); break;
    // A size without a time form stores no value, but the flag below is still set.
    default: break;
  }
  SetFlag(b, offset, size, nullable, isNull);
}

bool ReadTimeStamp(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t,
                   TBmxTimeStamp& value) {
  Need(DataSize(b.size(), offset, size, nullable), 8);
  value.Date = M::ReadInt32(b, offset);
  value.MSecs = M::ReadInt32(b, offset + 4);
  if (nullable) return Flag(b, offset, size, nullable);
  // Without a flag byte, date and milliseconds both 0 mean no value. Either way the caller gets
  // the stored fields.
  return value.Date != 0 || value.MSecs != 0;
}

void WriteTimeStamp(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t,
                    const TBmxTimeStamp& value, bool isNull) {
  Need(DataSize(b.size(), offset, size, nullable), 8);
  M::WriteInt32(b, offset, value.Date);
  M::WriteInt32(b, offset + 4, value.MSecs);
  // Does nothing for a slot that is not nullable, so there isNull has no effect: the caller must
  // pass a value of zeros for it to read back as no value.
  SetFlag(b, offset, size, nullable, isNull);
}

bool ReadWideString(TConstRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t,
                    std::u16string& value) {
  const uint32_t n = DataSize(b.size(), offset, size, nullable);
  Need(n, 2);
  // Counts 16-bit units behind the 2-byte length. A nullable slot of size 22 has n = 21 and room
  // for 19 / 2 = 9 units; the odd byte stays unused.
  const uint32_t count = std::min<uint32_t>(M::ReadUInt16(b, offset), (n - 2) / 2);
  value.resize(count);
  for (uint32_t i = 0; i < count; ++i) value[i] = char16_t(M::ReadUInt16(b, offset + 2 + 2 * i));
  return Flag(b, offset, size, nullable);
}

void WriteWideString(TRecordBuffer b, uint32_t offset, uint32_t size, bool nullable, int16_t,
                     std::u16string_view value, bool isNull) {
  const uint32_t n = DataSize(b.size(), offset, size, nullable);
  Need(n, 2);
  // The same capacity as in ReadWideString, so what is written here reads back whole; longer text
  // is cut without an error.
  const uint32_t count = uint32_t(std::min<size_t>(value.size(), (n - 2) / 2));
  M::WriteUInt16(b, offset, uint16_t(count));
  for (uint32_t i = 0; i < count; ++i) M::WriteUInt16(b, offset + 2 + 2 * i, value[i]);
  SetFlag(b, offset, size, nullable, isNull);
}

}  // namespace brenmox
