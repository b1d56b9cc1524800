// CGI output words.

#include "brenmox/expr/bmxfunctions_internal.h"

namespace brenmox::bmxfunctions {

int32_t CgiWriteWord(uint8_t, std::u16string_view) { return 0; }

}  // namespace brenmox::bmxfunctions
