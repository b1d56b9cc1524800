/*
 * Stands in for the job interface, so that components can be tested without running real jobs. A
 * test creates the object, sets the answer members, runs the component and then reads Calls, which
 * holds the calls in the order they came. Recording comes before answering, so a call given an
 * error code is listed too. Objects that overlap must be destroyed in reverse order of creation,
 * because each puts back the interface it found.
 */
#pragma once
// A job interface that answers from a script, for the components' tests:
// each call is recorded and answered with the value set for it. Installed
// for the life of the object.

#include <cstring>
#include <string>
#include <vector>

#include "brenmox/access/bmxjobintf.h"

namespace brenmox::testing {

class TScriptedJobInterface : public TBmxJobInterface {
public:
  TScriptedJobInterface() : FPrevious(SetBmxJobInterface(this)) {}
  ~TScriptedJobInterface() override { SetBmxJobInterface(FPrevious); }

  // Members that a method has no argument for keep their defaults. Text takes the macro, Ansi the
  // file name or the units.
  struct Call {
    std::string Name;
    int16_t Session = 0;
    int32_t Object = 0;
    std::vector<int16_t> Tables;
    std::u16string Text;
    std::string Ansi;
    std::vector<platform::Variant> Params;
  };
  std::vector<Call> Calls;

  // Answers.
  int32_t SolveAnswer = 18;
  std::vector<uint8_t> SolveValue;  // written into the result buffer
  bool SolveNullFlag = false;
  int32_t ConditionAnswer = 0;
  int32_t MacroAnswer = 0;
  std::vector<platform::Variant> MacroResults;
  int32_t LoadAnswer = 0;
  int32_t ClassAnswer = 0;
  int32_t UnitsAnswer = 0;

  int32_t Solve(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables, const void*, void* Result,
                int32_t& ResultLength, bool& NullFlag) override {
    Calls.push_back({"Solve", Session, ObjectHandle, Tables, {}, {}, {}});
    // ResultLength comes in as the size of the buffer and goes out as the bytes copied: 8 scripted
    // bytes for a buffer of 4 give 4.
    const size_t n = std::min(SolveValue.size(), static_cast<size_t>(ResultLength));
    if (n) std::memcpy(Result, SolveValue.data(), n);
    ResultLength = static_cast<int32_t>(n);
    NullFlag = SolveNullFlag;
    return SolveAnswer;
  }
  int32_t EvalCondition(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                        const void*) override {
    Calls.push_back({"EvalCondition", Session, ObjectHandle, Tables, {}, {}, {}});
    return ConditionAnswer;
  }
  int32_t ExecMacro(int16_t Session, int16_t ObjectHandle, const std::vector<int16_t>& Tables,
                    const std::u16string& Macro, int16_t, const std::vector<platform::Variant>* Params,
                    std::vector<platform::Variant>* Results) override {
    // A null Params is recorded as an empty list, so the two look alike in Calls.
    Calls.push_back({"ExecMacro", Session, ObjectHandle, Tables, Macro, {}, Params ? *Params : std::vector<platform::Variant>{}});
    if (Results) *Results = MacroResults;
    return MacroAnswer;
  }
  int32_t LoadProgram(int16_t Session, const std::string& FileName) override {
    Calls.push_back({"LoadProgram", Session, 0, {}, {}, FileName, {}});
    return LoadAnswer;
  }
  int32_t GetObjectClassId(int16_t Session, int32_t ObjectHandle) override {
    Calls.push_back({"GetObjectClassId", Session, ObjectHandle, {}, {}, {}, {}});
    return ClassAnswer;
  }
  int32_t SetAccessibleUnits(int16_t Session, const std::string& Units) override {
    Calls.push_back({"SetAccessibleUnits", Session, 0, {}, {}, Units, {}});
    return UnitsAnswer;
  }

private:
  TBmxJobInterface* FPrevious;
};

}  // namespace brenmox::testing
