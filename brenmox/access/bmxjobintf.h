#pragma once
// The six calls through which the data-access components reach the
// procedural language: solving an expression, evaluating a condition,
// running a macro or procedure, loading a program, asking an object's class
// and naming the units a program may use.
//
// The language layer sits above the components, so the components hold
// only this interface; the language layer installs its implementation with
// SetBmxJobInterface when it starts. Until then (and after
// SetBmxJobInterface(nullptr)) every call answers -19 ("wrong context"),
// which the components report like any other engine failure.
//
// Every call answers as the engine interface does: 0 or a positive value on
// success, a negative result code on failure, with the session's last
// error set by the implementation. No call raises.
//
// The installed interface is process-wide and is not owned here; install it
// before the components are used and keep it alive while they are.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/variant.h"

namespace brenmox {

class TBmxJobInterface {
public:
  virtual ~TBmxJobInterface();

  // Runs Code (a compiled expression, zero-terminated token stream) against
  // the current records of Tables; the value goes into Result (ResultLength
  // bytes of room, set to the bytes written) in the engine's record-field
  // layout, NullFlag set when the value carries a leading null flag. The
  // value's column type, or a negative code.
  virtual int32_t Solve(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables, const void* Code,
                        void* Result, int32_t& ResultLength, bool& NullFlag);
  // A compiled condition (32-bit length, then the code): 0 when it holds,
  // a positive count when it does not, negative on failure.
  virtual int32_t EvalCondition(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                                const void* Condition);
  // Runs a macro text. A procedure call passes no tables, the procedure's
  // arguments in Params and receives its results in Results (both may be
  // null for a plain macro).
  virtual int32_t ExecMacro(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                            const std::u16string& Macro, int16_t DebugMode, const std::vector<platform::Variant>* Params,
                            std::vector<platform::Variant>* Results);
  virtual int32_t LoadProgram(int16_t Session, const std::string& FileName);
  virtual int32_t GetObjectClassId(int16_t Session, int32_t ObjectHandle);
  // Units separated by ",", an item holding a comma in double quotes.
  virtual int32_t SetAccessibleUnits(int16_t Session, const std::string& Units);
  // The session is about to be deleted: whatever the implementation keeps
  // for it goes (the default keeps nothing). Never raises.
  virtual void SessionEnds(int16_t Session) noexcept;
};

// The answer of every call that no implementation serves.
inline constexpr int32_t BmxJobNotInstalled = -19;

// The installed interface, or the default one that answers -19.
TBmxJobInterface& BmxJobInterface();
// Installs Interface (nullptr: the default); answers the one in place.
TBmxJobInterface* SetBmxJobInterface(TBmxJobInterface* Interface);

}  // namespace brenmox
