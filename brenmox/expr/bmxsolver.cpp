/*
 * Translates script class ids to expression kinds and back: AnyObjectClassId pairs with kind 7,
 * and ids from FirstClassId up stand for themselves.
 */
#include "brenmox/expr/bmxsolver.h"

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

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

}  // namespace brenmox
