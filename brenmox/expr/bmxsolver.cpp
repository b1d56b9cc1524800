#include "brenmox/expr/bmxsolver.h"

#include <array>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

int16_t GetBaseType(int16_t columnType) {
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

int16_t ClassIdToEasyType(int16_t classId) {
  if (classId == 0) return 0;
  if (classId == AnyObjectClassId) return 7;
  mrvPrecondition(classId >= FirstClassId, "Invalid class id in ClassIdToEasyType");
  return classId;
}

int16_t EasyTypeToClassId(int16_t kind) {
  if (kind == 7) return AnyObjectClassId;
  return kind >= FirstClassId ? kind : int16_t(0);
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
  if (kind >= FirstClassId)
    if (const TEasyObjectClass* c = EasyObjectClasses().GetClass(kind)) return c->GetName();
  return "<Unknown type>";
}

}  // namespace brenmox
