#pragma once
// The session's declared external procedures: functions of user libraries
// that modules declare with their signature and native argument types,
// loaded by plain name on first call and called through libffi with every
// argument and the result in its declared native type.
//
// Libraries are looked for only in the database's home directory and in
// the directories the setting TESSARINE_BMX_LIBRARY_PATH names (separated
// by ":"); a name that is not a plain file name, and any fall-back to the
// system's library search, is refused: the name comes from a program file.
//
// The stored form of the list (docs/formats/brenmox-external-calls.md) is
// read with every count and length checked; module handles are not kept
// across processes, so a loaded list starts unbound.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/bmxspecs.h"
#include "platform/dynlib.h"

namespace brenmox::bmxfunctions {

// The native types (TBmxNativeType, bmxcommon.h): 8- to 64-bit integers,
// single and double reals, zero-terminated 8-bit (Windows-1252) and UTF-16
// texts.
inline constexpr uint8_t tntLast = tntLPWStr;

// Status of a call: 0, -1 the call failed (an exception, or a declaration
// that cannot be called), -2 the function is not bound.
inline constexpr int16_t ExtCallFailed = -1, ExtCallNotBound = -2;

class TBmxExternalCalls : public TExternalCalls {
public:
  TBmxExternalCalls();
  ~TBmxExternalCalls() override;

  void SetHomeDirectory(std::string_view path) override;
  const std::string& GetHomeDirectory() const { return HomeDirectory; }
  int16_t FindExternalCall(std::string_view name) override;
  std::string GetExternalCallName(int16_t number) override;

  // False when the name is declared already (nothing changes), when the
  // library name is not plain, or when the native types do not match the
  // signature (one per entry, each known).
  bool AddExtCall(std::string_view libraryName, const TMemberAttributes& attributes,
                  const std::vector<uint8_t>& nativeTypes);
  bool FindExtCall(std::string_view name, int16_t& number, TMemberAttributes& attributes);
  bool GetFunction(int16_t number, TMemberAttributes& attributes);
  // Entry 0 holds the result, entry 1 the object id (not passed), the
  // arguments follow.
  int16_t CallExtCall(int16_t number, TUserStackEntry* entries, int32_t count);
  bool AssertDllLoaded(int32_t library);
  void UnloadAllDlls();
  void ClearExtCallsList();
  // The stored form; Load raises EBmxEngine (message 2) on damaged bytes
  // and leaves the list empty then.
  std::string Save() const;
  void Load(std::string_view bytes);
  // Around a nested job: the list goes onto the session's byte stack in its
  // stored form and comes back from it (libraries unbound; EBmxStackError
  // when nothing was pushed).
  void PushList(TBmxStack& stack) const;
  void PopList(TBmxStack& stack);

private:
  struct TFunction {
    TMemberAttributes Attributes;
    std::vector<uint8_t> NativeTypes;
    int32_t Library = -1;
    void* Address = nullptr;
  };
  struct TLibrary {
    std::string FileName;
    std::unique_ptr<platform::DynamicLibrary> Module;  // null while not loaded
  };
  std::vector<std::string> SearchDirectories() const;

  std::string HomeDirectory;
  std::vector<TFunction> Functions;
  std::vector<TLibrary> Libraries;
};

// Installs the handler of tag 231 (calls of declared external procedures).
void RegisterExternalCallGroup();

}  // namespace brenmox::bmxfunctions
