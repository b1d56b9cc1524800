#pragma once
// The members the procedural language's tools list for completion and
// help: with class id 0 the user procedures of the session's symbol store,
// the rows of the function and keyword table and the members of every
// function class; with a class id the members of that class. Each entry
// has a name, a signature and a description; a member is listed twice,
// under its second name and then its first.

#include <cstdint>
#include <string>

namespace brenmox::bmxcoresolver {

class TBmxMemberIterator {
public:
  TBmxMemberIterator(int16_t session, int16_t classId);
  // True while a further entry was placed into Name, Signature and
  // Description.
  bool Next();

  std::string Name, Signature, Description;

private:
  bool NextMember(int16_t classId);
  bool NextProcedure();
  bool NextWord();

  int16_t Session;
  int16_t ClassId;
  // -1 user procedures, 0 the word table, 1000 and up a function class,
  // 231 the end.
  int32_t Source;
  int32_t Counter = 0;
};

}  // namespace brenmox::bmxcoresolver
