/*
 * Translates between column type codes and value kinds through fixed tables, and names the kinds
 * for messages. Kinds without a built-in name go to a lookup that another layer installs, held in
 * one atomic pointer so that it may be set while other threads ask.
 */
#include "brenmox/foundation/bmxvaluetypes.h"

#include <array>
#include <atomic>

namespace brenmox {

namespace {
std::atomic<TBmxClassNameLookup> gClassNameLookup{nullptr};
}  // namespace

int16_t GetBaseType(int16_t columnType) {
  // Indexed by the column type, so its order must keep step with BmxDataTypeNames: entry 17,
  // DateTime, gives kind 6.
  static constexpr std::array<int16_t, 22> kBaseTypes = {3, 3, 1, 2, 1, 1, 5, 3, 1, 1, 1,
                                                         11, 0, 4, 1, 0, 1, 6, 3, 3, 1, 3};
  if (columnType == -1 || columnType == 157) return 255;
  if (columnType < 0 || columnType >= int16_t(kBaseTypes.size())) return 0;
  return kBaseTypes[std::size_t(columnType)];
}

int16_t DataTypeToEasyType(int16_t columnType) {
  switch (columnType) {
    case 11:
    case 12: return 3;
    case 14:
    case 15: return 254;
    default: return columnType < 0 || columnType > 21 ? int16_t(0) : GetBaseType(columnType);
  }
}

int16_t EasyTypeToDataType(int16_t kind) {
  static constexpr std::array<int16_t, 6> kTypes = {20, 3, 18, 13, 6, 17};
  return kind >= 1 && kind <= 6 ? kTypes[std::size_t(kind - 1)] : int16_t(-1);
}

std::string GetTypeName(int16_t kind) {
  switch (kind) {
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "String";
    case 4: return "Time";
    case 5: return "Date";
    case 6: return "DateTime";
    case 7: return "Object";
    case 8: return "OleObject";
    case 255: return "Nothing";
    default: break;
  }
  std::string name;
  // The acquire load pairs with the release store in SetBmxClassNameLookup.
  if (TBmxClassNameLookup lookup = gClassNameLookup.load(std::memory_order_acquire))
    if (lookup(kind, name)) return name;
  return "<Unknown type>";
}

void SetBmxClassNameLookup(TBmxClassNameLookup lookup) { gClassNameLookup.store(lookup, std::memory_order_release); }

}  // namespace brenmox
