#pragma once
// Column values between record buffers and value records: read a column
// into a TBmxVariant, write a value into a column, tell whether a value is
// allowed in a column and whether two column types can be joined. The slot
// encodings are the record field codecs.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox {

class TBmxColumnDef;

// Reads the column (of `type`, at `offset`, `size` bytes) into `value`;
// null when the codec reports no value. Memo, Blob, WideMemo, 14 and 15
// leave the value as it is.
void ReadBmxVariant(TConstRecordBuffer buffer, int16_t type, uint32_t offset, uint32_t size, bool nullable,
                    int16_t level, TBmxVariant& value);
// Writes `value` (of the column type's base kind, or null) into the column:
// 0, or -81 when it is out of the type's range, a Guid text is no GUID, or
// writing raises; nothing is written then.
int16_t WriteBmxVariant(TRecordBuffer buffer, int16_t type, uint32_t offset, uint32_t size, bool nullable,
                        int16_t level, const TBmxVariant& value);
// Whether the value may stand in the column.
bool IsAllowedVariantValue(const TBmxColumnDef& column, const TBmxVariant& value);
// Whether a column of type b can be compared with (joined to) one of type a.
bool IsCompatibleColumnType(int16_t a, int16_t b);

// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string GuidToString(const TGUID& guid);
// Reads that form (any letter case); false for anything else.
bool StringToGuid(std::string_view text, TGUID& guid);

}  // namespace brenmox
