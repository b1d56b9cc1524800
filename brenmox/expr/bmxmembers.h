#pragma once
// The description of one member of a script-visible class, or of one
// built-in function: its number, its English and German names, whether it
// is a property, and its signature (entry 0 the result, then the
// parameters). The tables layer keeps the same two records beside its
// column and key records; both spell them alike.

#include <cstdint>
#include <string>
#include <vector>

namespace brenmox {

// One entry of a member's signature: entry 0 the result, then the
// parameters.
struct TEasyMemberSignature {
  std::string Name;
  int16_t TypeCode = 0;     // a value kind; 7 and 1000 up are script objects
  uint8_t Flags = 0;        // not 0: passed by reference
  uint16_t Dimensions = 0;  // array dimensions, 0 for a plain value
};

// One member of a script-visible class or one built-in function.
struct TMemberAttributes {
  uint16_t MemberId = 0;
  std::string Name;
  std::string SecondName;
  bool Property = false;
  uint8_t Reserved = 0;
  bool SecondFlag = false;
  std::vector<TEasyMemberSignature> Signature;
  uint16_t Attribute = 0;
  std::string Description;
};

}  // namespace brenmox
