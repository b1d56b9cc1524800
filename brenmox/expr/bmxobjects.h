#pragma once
// Script-visible classes: the process-wide registry, the class and object
// bases, member descriptions made from method tables and from the word
// table (the built-in functions' signatures), and the built-in class
// "Exception" whose object carries the last error of the procedural
// language.
//
// A registered class has the id 1000 + its slot in the registry; a slot
// freed by unregistering is given to the next class, so an id may later
// name another class. Class id 32 stands for any object.
//
// The registry is made on first use and freed by FreeEasyObjectClasses;
// like the engine's other process-wide tables it takes no lock: classes
// are registered while the engine starts, before sessions run.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/tables/bmxspecs.h"  // TEasyMemberSignature, TMemberAttributes
#include "brenmox/expr/bmxuserstack.h"

namespace brenmox {

inline constexpr int16_t FirstClassId = 1000;
inline constexpr int16_t AnyObjectClassId = 32;
// System functions of function classes are numbered (class id - 1000) *
// 110 + member index - 1.
inline constexpr int32_t FunctionsPerClass = 110;

class TEasyObject {
public:
  TEasyObject(int16_t session, int16_t classId) : ClassId(classId), Session(session) {}
  virtual ~TEasyObject() = default;
  // Calls a member with its arguments on the stack entries; the base does
  // nothing and answers 0.
  virtual int16_t CallMember(uint16_t /*member*/, TUserStackEntry* /*entries*/, bool /*flag*/,
                             bool /*propertyRead*/) {
    return 0;
  }
  int16_t ClassId;
  uint16_t ObjectId = 0;  // set by the solver's object list
  int16_t Session;
};

class TEasyObjectClass {
public:
  // Copies the members; a member name that is no valid identifier raises
  // EBmxEngine 45 with the name.
  TEasyObjectClass(std::string name, std::string ancestorName, std::span<const TMemberAttributes> members);
  virtual ~TEasyObjectClass() = default;
  TEasyObjectClass(const TEasyObjectClass&) = delete;
  TEasyObjectClass& operator=(const TEasyObjectClass&) = delete;

  virtual int32_t GetMemberCount() const { return int32_t(Members.size()); }
  // Member `number` counted from 1; empty attributes outside.
  virtual TMemberAttributes GetMemberAttribute(int32_t number) const;
  virtual std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) = 0;
  void AddMember(const TMemberAttributes& member) { Members.push_back(member); }

  const std::string& GetName() const { return Name; }
  const std::string& GetAncestorName() const { return AncestorName; }

protected:
  std::string Name;  // a name beginning with ":" makes a function class
  std::string AncestorName;
  std::vector<TMemberAttributes> Members;
};

class TEasyObjectClasses {
public:
  // The first empty slot, else a new one at the end; the class id.
  int16_t AddClass(std::unique_ptr<TEasyObjectClass> cls);
  // Ignoring case; 0 when absent.
  int16_t FindClass(std::string_view name) const;
  // nullptr outside 1000 to 999 + count and for an empty slot.
  TEasyObjectClass* GetClass(int32_t classId) const;
  int32_t GetCount() const { return int32_t(Slots.size()); }
  void DeleteClass(int32_t classId);
  // Members count over the class's own and then its ancestors' (found by
  // name); a number beyond the chain gives empty attributes.
  TMemberAttributes GetMemberAttributes(int32_t classId, int32_t member) const;

private:
  std::vector<std::unique_ptr<TEasyObjectClass>> Slots;
};

TEasyObjectClasses& EasyObjectClasses();
void FreeEasyObjectClasses();

// 0, registering nothing, when a class of that name exists.
int16_t RegisterEasyObjectClass(std::unique_ptr<TEasyObjectClass> cls);
void UnregisterEasyObjectClass(std::string_view name);

// A row of a method table compiled into the program.
struct TBmxMethod {
  uint16_t MemberId;
  std::string_view Name;        // English
  std::string_view SecondName;  // German
  std::string_view Parameters;  // a parameter list, "a, b: Integer; VAR c: String"
  uint16_t Value;
  uint8_t Flags;                // bit 0 property, bit 1 second flag
  std::string_view ResultType;  // a type name; empty for none
  std::string_view Description;
};

// One set of attributes per row; 0, -50 for a result type that is no type,
// or the parameter parser's error negated.
int32_t MemberAttributesListFromBmxMethods(std::span<const TBmxMethod> methods,
                                           std::vector<TMemberAttributes>& list);

// The type code of a type name, ignoring case: Integer 1, Real and Number
// 2, String 3, Time 4, Date 5, DateTime 6, Object 7, OleObject 8, Bit 10,
// else the class id of a registered class; 0 when none.
int16_t FindType(std::string_view name);
// The system function number of a member of a function class, found by
// either of its names; -1 when none.
int32_t FindFunction(std::string_view name);
bool IsValidFunction(int32_t number);
TMemberAttributes GetFunctionAttributes(int32_t number);

// The signatures of the built-in functions (rows of kind 1 of the word
// table), member id = code + 256 * group; built on first use.
const std::vector<TMemberAttributes>& CoreFunctionSignatures();
// 0, or what stopped the building (-50 when a row's result type is no
// type: that row is left out; a parser error negated: the building stops).
int32_t CoreFunctionSignaturesStatus();
// Empty attributes when there is none.
TMemberAttributes GetCoreFunctionAttributes(uint8_t group, uint8_t code);

// --- The class "Exception" ----------------------------------------------------

class TErrorEasyObject : public TEasyObject {
public:
  using TEasyObject::TEasyObject;
  // Member 1 the number, 2 the description, 3 the engine message of the
  // number with the description in place of its "%s" (empty outside 1 to
  // 188), into the value of the first entry; other members do nothing.
  int16_t CallMember(uint16_t member, TUserStackEntry* entries, bool flag, bool propertyRead) override;
  void SetError(int16_t number, std::u16string description) {
    Number = number;
    Description = std::move(description);
  }
  void ResetError() { SetError(0, u""); }

  int16_t Number = 0;
  std::u16string Description;
};

class TExceptionObjectClass : public TEasyObjectClass {
public:
  using TEasyObjectClass::TEasyObjectClass;
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override;
};

// Registers "Exception" (when it is not registered yet); its class id.
int16_t RegisterExceptionClass();

}  // namespace brenmox
