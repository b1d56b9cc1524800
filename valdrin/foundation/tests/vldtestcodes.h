#pragma once
// The native code of the EVldException an action raises (0 for none), so a
// test can say which error an invalid call or damaged input gives.

#include <cstdint>
#include <string>

#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

template <class F>
int32_t CodeOf(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EVldException& e) {
    if (message) *message = e.GetMessage();
    return e.GetNativeError();
  }
  return 0;
}

}  // namespace valdrin
