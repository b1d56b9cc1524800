#pragma once
// Column slots of a record buffer: each function reads or writes one slot
// in the encoding of its type, size and table level, and keeps the slot's
// defined flag (the last byte of a nullable slot: 1 has a value, 0 null).
//
// Common parameters: the record buffer, the slot's offset and size (flag
// byte included), whether the slot is nullable, and the table level. Levels
// below 2 keep 8-bit text in the OEM code page (through the engine's own
// tables, CharToOem / CharToAnsi) and reals as 6-byte reals.
// A slot that does not lie inside the buffer raises EBmxEngine (error 2);
// a stored text length larger than its slot is taken as the slot's capacity.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/mrvmemory.h"

namespace brenmox {

using TRecordBuffer = std::span<uint8_t>;
using TConstRecordBuffer = std::span<const uint8_t>;

bool ReadAnsiString(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                    std::string& value);
void WriteAnsiString(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                     std::string_view value, bool isNull);
bool ReadChar(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, char& value);
void WriteChar(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, char value,
               bool isNull);
bool ReadDouble(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                double& value);
void WriteDouble(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, double value,
                 bool isNull);
// False also for the value 0, which means "no value".
bool ReadEnum(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
              uint8_t& value);
bool ReadGuid(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
              TGUID& value);
void WriteGuid(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               const TGUID& value, bool isNull);
bool ReadInt16(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               int16_t& value);
void WriteInt16(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, int16_t value,
                bool isNull);
bool ReadInt32(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               int32_t& value);
void WriteInt32(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, int32_t value,
                bool isNull);
bool ReadInt64(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               int64_t& value);
void WriteInt64(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, int64_t value,
                bool isNull);
bool ReadUInt8(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               uint8_t& value);
void WriteUInt8(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, uint8_t value,
                bool isNull);
// A link has no flag byte; a nullable link is null when it is 0.
bool ReadLink(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
              int32_t& value);
void WriteLink(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, int32_t value,
               bool isNull);
// Minutes (slot size 2, 3), milliseconds (4, 5) or ticks (8, 9) of the day,
// always handed over as ticks.
bool ReadTicks(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
               int64_t& value);
void WriteTicks(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level, int64_t value,
                bool isNull);
bool ReadTimeStamp(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                   TBmxTimeStamp& value);
void WriteTimeStamp(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                    const TBmxTimeStamp& value, bool isNull);
bool ReadWideString(TConstRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                    std::u16string& value);
void WriteWideString(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                     std::u16string_view value, bool isNull);

}  // namespace brenmox
