#include "brenmox/expr/bmxsolver.h"

#include <array>

namespace brenmox {

int16_t GetBaseType(int16_t columnType) {
  static constexpr std::array<int16_t, 22> kBaseTypes = {3, 3, 1, 2, 1, 1, 5, 3, 1, 1, 1,
                                                         11, 0, 4, 1, 0, 1, 6, 3, 3, 1, 3};
  if (columnType == -1 || columnType == 157) return 255;
  if (columnType < 0 || columnType >= int16_t(kBaseTypes.size())) return 0;
  return kBaseTypes[std::size_t(columnType)];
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
  // TODO: a script class's kind (1000 and up) names its class once the
  // class registry of the language layer exists.
  return "<Unknown type>";
}

}  // namespace brenmox
