#pragma once
// Types the engine exchanges with its interface and data-access components.

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brenmox {

enum TBmxTableFormat : uint8_t { tffDBase, tffSDF, tffMyBase, tffBmx };
enum TBmxEncryptionMethod : uint8_t {
  temDefault, temNone, temProtection, temClassic, temFastEncrypt, temBlowfish, temRijndael
};
enum TBmxCharSet : uint8_t { tcsAnsi, tcsOem };
enum TBmxBlobFormat : uint8_t { tbfUnknown, tbfBMP, tbfPCX, tbfWAV, tbfWMF, tbfGIF, tbfJPG };
enum TBmxBatchMode : uint8_t { tbmAppend, tbmUpdate, tbmAppendUpdate, tbmCopy, tbmDelete };
enum TBmxManagementLevel : uint8_t { tmlUnmanaged, tmlManaged };

using TBmxIndexNo = int8_t;  // -1 .. 50
using TBmxColumnTypeSet = std::bitset<256>;
using TColumnList = std::vector<uint16_t>;
using TBmxTableHdlList = std::vector<uint16_t>;

// Names of the column type codes 0 to 21; 14 and 15 have no columns.
inline constexpr std::array<std::string_view, 22> BmxDataTypeNames = {
    "Char", "String", "Int16",    "Float",    "Byte",       "Boolean",  "Date",  "Memo",
    "Enum", "RecordId", "Link",   "Blob",     "Relation",   "Time",     "",      "",
    "LongInt", "DateTime", "WideString", "WideMemo", "Int64", "Guid"};

}  // namespace brenmox
