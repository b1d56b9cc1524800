/*
 * Keeps the process-wide registry of script classes and turns method tables into member attributes
 * that describe names, result and parameters. A class id is FirstClassId plus the class's slot,
 * and classes whose name begins with ':' also supply functions, numbered by slot and member.
 * Method rows pass through MakeAttributes, which resolves the result type with FindType and parses
 * the parameter text. Since FindType also searches the registry, a class must be registered before
 * a method can name it as its result. The registry is created on first use and takes no lock,
 * while the table of core function signatures is built once and kept apart from it.
 */
#include "brenmox/expr/bmxobjects.h"

#include <vector>

#include "brenmox/expr/bmxwords.h"
#include "brenmox/expr/easypars.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/text.h"

namespace brenmox {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Caps(a[i]) != Caps(b[i])) return false;
  return true;
}

// Hands out the owning pointer itself, so that EasyObjectClasses can fill it and
// FreeEasyObjectClasses can empty it.
std::unique_ptr<TEasyObjectClasses>& Registry() {
  static std::unique_ptr<TEasyObjectClasses> registry;
  return registry;
}

// The parameters of a parameter list text as signature entries: 0 or the
// parser's error negated.
int32_t ParseParameters(std::string_view text, std::vector<TEasyMemberSignature>& signature) {
  if (text.empty()) return 0;
  // The parameters are gathered in a local list and appended only after the whole text has parsed,
  // so a parser error leaves signature as it was.
  TMrvMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  easypars::TEasyParser parser;
  parser.SetInput(&stream);
  std::vector<easypars::TEasyParameter> parameters;
  try {
    parser.StartParsing();
    parser.ParseParameterList(parameters);
  } catch (const easypars::EParser& e) {
    return -e.ErrorNumber;
  }
  for (const easypars::TEasyParameter& p : parameters)
    signature.push_back(TEasyMemberSignature{p.Name, int16_t(p.TypeId), uint8_t(p.Options & easypars::epoVar ? 2 : 0),
                                             uint16_t(p.Dimensions)});
  return 0;
}

// Attributes of one member: 0, -50 for a result type that is no type, or
// the parser's error negated.
int32_t MakeAttributes(uint16_t id, std::string_view name, std::string_view secondName, std::string_view parameters,
                       uint16_t value, uint8_t flags, std::string_view resultType, std::string_view description,
                       TMemberAttributes& a) {
  // Starts from a blank record because the caller's may be in use already. On a failure the record
  // stays half filled, and the callers drop it.
  a = TMemberAttributes();
  a.MemberId = id;
  a.Name.assign(name);
  a.SecondName.assign(secondName);
  a.Property = (flags & 1) != 0;
  a.SecondFlag = (flags & 2) != 0;
  int16_t result = 0;
  // An empty result type is allowed and leaves type 0; only a name that FindType does not know is
  // an error.
  if (!resultType.empty()) {
    result = FindType(resultType);
    if (result == 0) return -err::UnknownIdentifier;
  }
  // Entry 0 is the result, even when there is none, so the parameters start at index 1. It must be
  // pushed before ParseParameters appends them.
  a.Signature.push_back(TEasyMemberSignature{"", result, 0, 0});
  if (const int32_t status = ParseParameters(parameters, a.Signature); status != 0) return status;
  a.Attribute = value;
  a.Description.assign(description);
  return 0;
}

// Table can hold usable rows although Status is not 0: Status keeps the last failure met, and rows
// that failed are left out.
struct CoreSignatures {
  std::vector<TMemberAttributes> Table;
  int32_t Status = 0;
};

const CoreSignatures& Core() {
  // Built on the first call and never again, so classes registered later do not change the table.
  static const CoreSignatures core = [] {
    CoreSignatures c;
    for (const TBmxResWord& row : GetResWords()) {
      if (row.Kind != 1) continue;
      TMemberAttributes a;
      // The id packs group and code into 16 bits: group 202 with code 5 gives 5 + 256 * 202 =
      // 51717. GetCoreFunctionAttributes builds its key in the same way.
      const int32_t status = MakeAttributes(uint16_t(row.Code + 256 * row.Group), row.Name, row.Name, row.Parameters,
                                            uint16_t(row.MinParams), 0, row.ResultType, row.Description, a);
      // An unknown identifier costs only this row; any other error ends the build and keeps the
      // rows collected so far.
      if (status == -err::UnknownIdentifier) {
        c.Status = status;
        continue;
      }
      if (status != 0) {
        c.Status = status;
        break;
      }
      c.Table.push_back(std::move(a));
    }
    return c;
  }();
  return core;
}

// The ids 1 to 3 are the case labels in TErrorEasyObject::CallMember, so the two must be changed
// together.
constexpr TBmxMethod kExceptionMethods[] = {
    {1, "Number", "Nummer", "", 0, 1, "Integer", "The number of the error."},
    {2, "Description", "Beschreibung", "", 0, 1, "String", "The detail of the error."},
    {3, "Message", "Meldung", "", 0, 1, "String", "The message of the error."},
};

}  // namespace

// --- Classes ---------------------------------------------------------------------------

TEasyObjectClass::TEasyObjectClass(std::string name, std::string ancestorName,
                                   std::span<const TMemberAttributes> members)
    : Name(std::move(name)), AncestorName(std::move(ancestorName)), Members(members.begin(), members.end()) {
  // Only the members' first names are checked. The class name is not, which lets function classes
  // carry their leading ':'.
  for (const TMemberAttributes& m : Members)
    if (!easypars::IsValidIdentifier(m.Name)) BmxEngineError(err::IllegalCharacter, std::string_view(m.Name));
}

TMemberAttributes TEasyObjectClass::GetMemberAttribute(int32_t number) const {
  // Numbers count from 1; one outside the list answers blank attributes.
  if (number < 1 || number > int32_t(Members.size())) return {};
  return Members[size_t(number - 1)];
}

int16_t TEasyObjectClasses::AddClass(std::unique_ptr<TEasyObjectClass> cls) {
  // The first empty slot is reused, so the id of a deleted class can come back for another one:
  // with slots 0 to 2 in use and slot 1 deleted, the next class gets FirstClassId + 1. Duplicate
  // names are not looked for here; RegisterEasyObjectClass does that.
  for (size_t slot = 0; slot < Slots.size(); ++slot)
    if (!Slots[slot]) {
      Slots[slot] = std::move(cls);
      return int16_t(FirstClassId + int32_t(slot));
    }
  Slots.push_back(std::move(cls));
  return int16_t(FirstClassId + int32_t(Slots.size()) - 1);
}

int16_t TEasyObjectClasses::FindClass(std::string_view name) const {
  // Emptied slots are skipped, and 0 means not found.
  for (size_t slot = 0; slot < Slots.size(); ++slot)
    if (Slots[slot] && SameIgnoringCase(Slots[slot]->GetName(), name)) return int16_t(FirstClassId + int32_t(slot));
  return 0;
}

TEasyObjectClass* TEasyObjectClasses::GetClass(int32_t classId) const {
  // Subtracting in 64 bits keeps a very low classId from overflowing. The registry still owns the
  // class returned, so the pointer ends with DeleteClass or FreeEasyObjectClasses.
  const int64_t slot = int64_t(classId) - FirstClassId;
  if (slot < 0 || slot >= int64_t(Slots.size())) return nullptr;
  return Slots[size_t(slot)].get();
}

void TEasyObjectClasses::DeleteClass(int32_t classId) {
  const int64_t slot = int64_t(classId) - FirstClassId;
  // The slot is emptied rather than erased, because erasing would shift the ids of the classes
  // behind it.
  if (slot >= 0 && slot < int64_t(Slots.size())) Slots[size_t(slot)].reset();
}

TMemberAttributes TEasyObjectClasses::GetMemberAttributes(int32_t classId, int32_t member) const {
  const TEasyObjectClass* c = GetClass(classId);
  if (member < 1) return {};
  // An ancestor chain that leads back into itself ends after as many steps
  // as there are classes.
  for (int32_t step = 0; c && step <= GetCount(); ++step) {
    // Numbers run through the class's own members first and then on into its ancestors: with 3 own
    // members, member 5 is the ancestor's member 2.
    if (member <= c->GetMemberCount()) return c->GetMemberAttribute(member);
    member -= c->GetMemberCount();
    // The ancestor is looked up by name at each step, so one that is not registered at that moment
    // ends the search with blank attributes.
    c = c->GetAncestorName().empty() ? nullptr : GetClass(FindClass(c->GetAncestorName()));
  }
  return {};
}

namespace {
// GetTypeName's names of the script classes.
bool RegisteredClassName(int16_t kind, std::string& name) {
  // Kinds below FirstClassId are not script classes. The name is written only when true is
  // returned.
  if (kind < FirstClassId) return false;
  const TEasyObjectClass* c = EasyObjectClasses().GetClass(kind);
  if (!c) return false;
  name = c->GetName();
  return true;
}
}  // namespace

TEasyObjectClasses& EasyObjectClasses() {
  // This also runs after FreeEasyObjectClasses, so the next access starts with an empty registry
  // and sets the name lookup again.
  if (!Registry()) {
    Registry() = std::make_unique<TEasyObjectClasses>();
    SetBmxClassNameLookup(&RegisteredClassName);
  }
  return *Registry();
}

// Destroys the registered classes too, so pointers from GetClass must not be used afterwards.
void FreeEasyObjectClasses() { Registry().reset(); }

int16_t RegisterEasyObjectClass(std::unique_ptr<TEasyObjectClass> cls) {
  // A null class or a name already taken, whatever its case, answers 0; the rejected class is
  // destroyed with the parameter.
  if (!cls || EasyObjectClasses().FindClass(cls->GetName()) != 0) return 0;
  return EasyObjectClasses().AddClass(std::move(cls));
}

void UnregisterEasyObjectClass(std::string_view name) {
  TEasyObjectClasses& r = EasyObjectClasses();
  if (const int16_t id = r.FindClass(name); id != 0) r.DeleteClass(id);
}

// --- Member attributes -------------------------------------------------------------------

int32_t MemberAttributesListFromBmxMethods(std::span<const TBmxMethod> methods,
                                           std::vector<TMemberAttributes>& list) {
  // Appends to list and stops at the first row that fails; the rows before it stay in the list.
  for (const TBmxMethod& m : methods) {
    TMemberAttributes a;
    if (const int32_t status = MakeAttributes(m.MemberId, m.Name, m.SecondName, m.Parameters, m.Value, m.Flags,
                                              m.ResultType, m.Description, a);
        status != 0)
      return status;
    list.push_back(std::move(a));
  }
  return 0;
}

int16_t FindType(std::string_view name) {
  struct Type {
    std::string_view Name;
    int16_t Code;
  };
  // These names are searched before the registry, so a class called "Date" could not be found as a
  // type. Real and Number share code 2.
  static constexpr Type kTypes[] = {{"Integer", 1}, {"Real", 2},     {"Number", 2},    {"Time", 4},
                                    {"Date", 5},    {"DateTime", 6}, {"String", 3},    {"Object", 7},
                                    {"OleObject", 8}, {"Bit", 10}};
  for (const Type& t : kTypes)
    if (SameIgnoringCase(t.Name, name)) return t.Code;
  return EasyObjectClasses().FindClass(name);
}

int32_t FindFunction(std::string_view name) {
  const TEasyObjectClasses& r = EasyObjectClasses();
  // The function number is the slot times FunctionsPerClass plus the member's index from 0: the
  // third member of the class in slot 2 gives 2 * FunctionsPerClass + 2. Members beyond
  // FunctionsPerClass are not searched, since their numbers would run into the next class's range.
  // As 0 is a valid number, -1 means not found.
  for (int32_t id = FirstClassId; id < FirstClassId + r.GetCount(); ++id) {
    const TEasyObjectClass* c = r.GetClass(id);
    if (!c || c->GetName().empty() || c->GetName()[0] != ':') continue;
    for (int32_t m = 1; m <= c->GetMemberCount() && m <= FunctionsPerClass; ++m) {
      const TMemberAttributes a = c->GetMemberAttribute(m);
      if (SameIgnoringCase(a.Name, name) || SameIgnoringCase(a.SecondName, name))
        return (id - FirstClassId) * FunctionsPerClass + (m - 1);
    }
  }
  return -1;
}

bool IsValidFunction(int32_t number) {
  // Needed because division truncates towards zero: -1 / FunctionsPerClass would be 0 and select
  // the first slot.
  if (number < 0) return false;
  const TEasyObjectClass* c = EasyObjectClasses().GetClass(FirstClassId + number / FunctionsPerClass);
  return c && !c->GetName().empty() && c->GetName()[0] == ':' && number % FunctionsPerClass < c->GetMemberCount();
}

TMemberAttributes GetFunctionAttributes(int32_t number) {
  if (number < 0) return {};
  // The ':' prefix is tested by IsValidFunction but not here, so a number that falls on an
  // ordinary class answers that class's member.
  const TEasyObjectClass* c = EasyObjectClasses().GetClass(FirstClassId + number / FunctionsPerClass);
  return c ? c->GetMemberAttribute(number % FunctionsPerClass + 1) : TMemberAttributes();
}

const std::vector<TMemberAttributes>& CoreFunctionSignatures() { return Core().Table; }
int32_t CoreFunctionSignaturesStatus() { return Core().Status; }

TMemberAttributes GetCoreFunctionAttributes(uint8_t group, uint8_t code) {
  const uint16_t key = uint16_t(code + 256 * group);
  for (const TMemberAttributes& a : Core().Table)
    if (a.MemberId == key) return a;
  return {};
}

// --- Exception ----------------------------------------------------------------------------

int16_t TErrorEasyObject::CallMember(uint16_t member, TUserStackEntry* entries, bool, bool) {
  // The result goes into entries[0], so without entries there is nothing to do. An unknown member
  // leaves the entry unchanged.
  if (!entries) return 0;
  switch (member) {
    // Widened with its sign first, so a negative number keeps its value when the entry is read as
    // signed 64 bits.
    case 1: entries[0].Value = uint64_t(int64_t(Number)); break;
    case 2: SetSysStringValue(entries[0], Description); break;
    case 3: {
      // Numbers outside 1 to BmxMaxErrorNumber give an empty message instead of a text lookup.
      const std::string message =
          Number >= 1 && Number <= BmxMaxErrorNumber ? BmxErrorText(Number, platform::WideToAnsi(Description)) : "";
      SetSysStringValue(entries[0], platform::AnsiToWide(message));
      break;
    }
    default: break;
  }
  return 0;
}

std::unique_ptr<TEasyObject> TExceptionObjectClass::CreateInstance(int16_t session, int16_t classId) {
  return std::make_unique<TErrorEasyObject>(session, classId);
}

int16_t RegisterExceptionClass() {
  // Repeated calls are harmless: an Exception class that is already registered keeps its id.
  if (const int16_t id = EasyObjectClasses().FindClass("Exception"); id != 0) return id;
  std::vector<TMemberAttributes> members;
  MemberAttributesListFromBmxMethods(kExceptionMethods, members);
  return RegisterEasyObjectClass(std::make_unique<TExceptionObjectClass>("Exception", "", members));
}

}  // namespace brenmox
