#pragma once
// TBmxSolver: the base of the expression interpreter, which holds what does
// not read code: the arithmetic of the expression language on every pair
// of value kinds, the conversion of a value from one kind to another, the
// session's script objects and the calls into them, and the flags that
// steer evaluation. TBmxCoreSolver (bmxcoresolver.h) is its only
// implementation; the session services know it as their TBmxCoreSolver.
//
// Arithmetic and conversion answer 0 or a negated engine message number
// (43 "The value is outside the allowed range", 44 "Type mismatch", 137,
// 140 and 158 for unreadable date and time texts, 178 "Division by zero")
// and put the message's detail into the error text; they never raise.
// Null operands give a null result and 0.
//
// One solver per open database, used in its session's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxcoresolver {

// The highest object id; from this many objects on, freed slots are reused.
inline constexpr int32_t MaxObjects = 32766;

class TBmxSolver : public brenmox::TBmxCoreSolver {
public:
  // Makes one object of every registered function class (a name beginning
  // with ":").
  explicit TBmxSolver(int16_t session);
  // Frees the objects from the last to the first.
  ~TBmxSolver() override;
  TBmxSolver(const TBmxSolver&) = delete;
  TBmxSolver& operator=(const TBmxSolver&) = delete;

  int16_t GetSession() const { return Session; }

  // --- Error text -------------------------------------------------------------
  void SetErrorDetail(std::u16string_view detail) override { ErrorText.assign(detail); }
  std::u16string GetErrorDetail() const override { return ErrorText; }
  std::u16string ErrorText;

  // --- Arithmetic ----------------------------------------------------------------
  // The result replaces the left value.
  int16_t AddVariants(TBmxVariant& left, const TBmxVariant& right);
  int16_t SubtractVariants(TBmxVariant& left, const TBmxVariant& right);
  // `result` may be `left`.
  int16_t MultiplyVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
  int16_t DivideVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
  int16_t DivVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);
  int16_t ModVariants(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result);

  // --- Conversion -------------------------------------------------------------------
  // `source` converted to `kind` into `destination` (which may be the
  // source): 0, -43, -44, -137, -140 or -158; on failure the destination is
  // null. With `strict` a null source stays null, else it becomes the
  // kind's default value.
  int16_t ConvertVariant(TBmxVariant& destination, const TBmxVariant& source, int16_t kind, bool strict);
  // The tables layer's form: a null value stays null when `nullable`; a
  // pair of kinds that no conversion joins raises ETypeMismatch.
  int16_t ConvertVariant(TBmxVariant& destination, const TBmxVariant& value, bool nullable,
                         int16_t targetKind) override;

  // --- Script objects ---------------------------------------------------------------
  // The new object's id, or 0 when no slot is free or the class is unknown.
  int16_t CreateObject(int16_t classId) override;
  void DeleteObject(int16_t objectId);
  // nullptr for an invalid id.
  TEasyObject* GetEasyObject(int32_t objectId) const;
  bool IsValidObjectId(int32_t objectId) const;
  int16_t GetObjectClassId(int32_t objectId) const;
  TEasyObject* FindFirstObjectWithClass(int16_t classId) const;
  int16_t FindClass(std::string_view name) const;
  // Function ids combine a function class and a member: class id = id div
  // 110 + 1000, member = id mod 110 + 1.
  TMemberAttributes GetFunctionAttributes(int32_t functionId) const;
  // The first object of the function's class, 0 when there is none.
  int16_t GetFunctionObjectId(int32_t functionId) const;
  // Calls the member on the first object of the class (member 0 for a
  // remainder of 109), its id stored in the second entry's value first. An
  // error 126 when no object of the class exists.
  int16_t ExecuteFunction(int32_t functionId, TUserStackEntry* entries, bool flag);
  int16_t ExecuteMethod(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag);
  int16_t SetPropertyValue(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag);
  int16_t GetPropertyValue(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag);
  TMemberAttributes GetMemberAttributes(int16_t classId, int32_t member) const;
  // Member 0 of the object, asked for its last error's description.
  std::string GetLastObjectErrorDesc(int16_t objectId);
  int32_t GetObjectCount() const { return int32_t(Objects.size()); }

  // --- Flags -------------------------------------------------------------------------
  bool SetStrictTypes(bool on) override;
  bool GetStrictTypes() const override { return StrictTypes; }
  void SetVarCheck(bool on) { VarCheck = on; }
  bool GetVarCheck() const { return VarCheck; }
  void ActivateIndexRating(bool on) override { IndexRating = on; }
  bool GetIndexRating() const { return IndexRating; }
  void SetConditionTest(bool on) { ConditionTest = on; }
  bool GetConditionTest() const { return ConditionTest; }
  // Side effects are allowed while it is set (and the mode is 3).
  void SetExecuting(bool on) { Executing = on; }
  bool GetExecuting() const { return Executing; }
  void SetFactorOnly(bool on) { FactorOnly = on; }
  bool GetFactorOnly() const { return FactorOnly; }
  // While set, a report line stopped by status 3 takes back the session's
  // stop request (TBmxServices::StopRequest).
  void SetStopCheck(bool on) { StopCheck = on; }
  bool GetStopCheck() const { return StopCheck; }

  // --- Operations of the interpreter --------------------------------------------
  virtual int16_t RltnPosFromRltnIdx(uint16_t slot) = 0;
  virtual void SetException(int16_t code, std::u16string_view text) = 0;
  // 1 less, 2 equal, 3 greater, 0 not comparable, or a negated error.
  virtual int16_t CompareVariants(const TBmxVariant& left, const TBmxVariant& right, TStrCmpOptions options) = 0;
  virtual bool IsComparableType(int16_t a, int16_t b) = 0;
  // Running sums; filled by the layer that keeps them.
  virtual void CheckSummen() {}
  virtual void ClearSummen() {}

protected:
  // Error text "<a>" sep "<b>" with the kinds' type names.
  void SetKindsText(int16_t a, std::string_view separator, int16_t b);
  int16_t Mismatch(int16_t sourceKind, int16_t targetKind);

  int16_t Session;
  bool StrictTypes = false;
  bool IndexRating = false;
  bool VarCheck = false;
  bool ConditionTest = false;
  bool Executing = false;
  bool FactorOnly = false;
  bool StopCheck = false;

private:
  int16_t AddOrSubtract(TBmxVariant& left, const TBmxVariant& right, bool subtract);
  int16_t IntegerDivision(const TBmxVariant& left, const TBmxVariant& right, TBmxVariant& result, bool remainder);
  int16_t CallMember(int16_t objectId, uint16_t member, TUserStackEntry* entries, bool flag, bool propertyRead);

  std::vector<std::unique_ptr<TEasyObject>> Objects;
};

}  // namespace brenmox::bmxcoresolver
