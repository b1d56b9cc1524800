#pragma once
// Type functions of the expression language: the kinds of script classes,
// and (from the foundation) the value kind that holds a column type's
// values, the kind the coder gives a column in expressions, the column type
// that holds a kind and the names of value kinds in messages.

#include <cstdint>
#include <string>

#include "brenmox/foundation/bmxvaluetypes.h"

namespace brenmox {

// Class id 0 stays 0, 32 (the class Object) gives kind 7, every other
// class id (1000 and up) is its own kind; any other id violates a
// precondition.
int16_t ClassIdToEasyType(int16_t classId);
// Kind 7 gives 32, kinds from 1000 up are their own class id, every other
// kind 0.
int16_t EasyTypeToClassId(int16_t kind);

}  // namespace brenmox
