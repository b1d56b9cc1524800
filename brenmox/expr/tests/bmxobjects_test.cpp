/*
 * Checks how classes are registered and numbered, how members and functions are found by number or
 * name, how method tables turn into signatures, and how arguments travel on the user stack. The
 * registry tests share one global registry, so fixed ids such as 1000 hold because the fixture
 * empties it before and after a test. The tests that push arguments call NewStack first, sometimes
 * change the raw entries the way a called function would, and pop in reverse order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxuserstack.h"
#include "brenmox/foundation/bmxerror.h"

namespace brenmox {
namespace {

// Both names get the same text, so a member made here has no separate second name to be found by;
// the fields not set keep their defaults.
TMemberAttributes Member(std::string name, bool property = false) {
  TMemberAttributes a;
  a.Name = name;
  a.SecondName = name;
  a.Property = property;
  return a;
}

class TTestClass : public TEasyObjectClass {
public:
  TTestClass(std::string name, std::string ancestor, std::vector<std::string> members)
      : TEasyObjectClass(std::move(name), std::move(ancestor), {}) {
    // The order of the list matters: the first name becomes member 1, and the lookups below count
    // on that.
    for (const std::string& m : members) AddMember(Member(m));
  }
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
    return std::make_unique<TEasyObject>(session, classId);
  }
};

class RegistryTest : public ::testing::Test {
protected:
  // Each test starts from an empty registry (the language registers its
  // classes when the program starts).
  RegistryTest() { FreeEasyObjectClasses(); }
  // Emptied again afterwards, so that no class of this test stays registered for code that runs
  // later.
  ~RegistryTest() override { FreeEasyObjectClasses(); }
  // Hands ownership of the new class to the registry and returns its answer: the class id, or 0
  // when the name is already taken.
  static int16_t Add(std::string name, std::string ancestor, std::vector<std::string> members) {
    return RegisterEasyObjectClass(std::make_unique<TTestClass>(std::move(name), std::move(ancestor), members));
  }
};

// An id is 1000 plus the slot. Freeing "First" empties slot 0, so "Third" gets 1000 again instead
// of 1002, while "Second" keeps 1001. An id kept past the unregistering can therefore come to mean
// another class.
TEST_F(RegistryTest, ClassIdsAreSlotsAndComeBackWhenFreed) {
  EXPECT_EQ(Add("First", "", {}), 1000);
  EXPECT_EQ(Add("Second", "", {}), 1001);
  EXPECT_EQ(Add("SECOND", "", {}), 0);  // names ignore case
  UnregisterEasyObjectClass("first");
  EXPECT_EQ(EasyObjectClasses().GetClass(1000), nullptr);
  EXPECT_EQ(EasyObjectClasses().FindClass("First"), 0);
  EXPECT_EQ(Add("Third", "", {}), 1000);
  EXPECT_EQ(EasyObjectClasses().GetClass(1000)->GetName(), "Third");
  EXPECT_EQ(EasyObjectClasses().FindClass("second"), 1001);
  // 999 lies below the first slot and 1002 behind the last used one; both give a null pointer.
  EXPECT_EQ(EasyObjectClasses().GetClass(999), nullptr);
  EXPECT_EQ(EasyObjectClasses().GetClass(1002), nullptr);
  // Registered classes are found as types too, under their class id.
  EXPECT_EQ(FindType("third"), 1000);
}

// Own members come first, then those of the ancestor: Derived has 1 to 3, so 4 - 3 = 1 is b1 and 5
// is b2. Number 6 runs past the end, 0 is before the start and 4711 is no class; these give empty
// attributes instead of an error.
TEST_F(RegistryTest, MembersCountOnThroughTheAncestors) {
  Add("Base", "", {"b1", "b2"});
  const int16_t derived = Add("Derived", "Base", {"d1", "d2", "d3"});
  const TEasyObjectClasses& r = EasyObjectClasses();
  EXPECT_EQ(r.GetMemberAttributes(derived, 3).Name, "d3");
  EXPECT_EQ(r.GetMemberAttributes(derived, 4).Name, "b1");
  EXPECT_EQ(r.GetMemberAttributes(derived, 5).Name, "b2");
  EXPECT_EQ(r.GetMemberAttributes(derived, 6).Name, "");
  EXPECT_EQ(r.GetMemberAttributes(derived, 0).Name, "");
  EXPECT_EQ(r.GetMemberAttributes(4711, 1).Name, "");
  // Ancestors that name each other end the walk instead of circling.
  const int16_t a = Add("LoopA", "LoopB", {"a"});
  // LoopA was registered while its ancestor did not exist yet. Member 2 is still found, because
  // the ancestor's name is resolved later than LoopA's registration.
  Add("LoopB", "LoopA", {"b"});
  EXPECT_EQ(r.GetMemberAttributes(a, 2).Name, "b");
  EXPECT_EQ(r.GetMemberAttributes(a, 100).Name, "");

  const std::vector<TMemberAttributes> bad = {Member("1st")};
  try {
    // The constructor itself checks member names: "1st" begins with a digit, so it must throw
    // error 45 before FAIL is reached.
    TExceptionObjectClass("Bad", "", bad);
    FAIL();
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 45);
  }
}

// A function number is 110 times the slot plus the member's zero-based place. ":More" sits in slot
// 2 and "Third" is its third member, so 2 * 110 + 2 = 222. The class without a leading colon keeps
// its slot, but its own "Third" at 110 is passed over by the search.
TEST_F(RegistryTest, FunctionClassesNumberTheirMembers) {
  Add(":Tools", "", {"Alpha"});
  Add("NoFunctions", "", {"Third"});
  Add(":More", "", {"One", "Two", "Third"});
  EXPECT_EQ(FindFunction("third"), 222);
  EXPECT_EQ(FindFunction("Alpha"), 0);
  EXPECT_EQ(FindFunction("None"), -1);
  EXPECT_EQ(GetFunctionAttributes(222).Name, "Third");
  EXPECT_TRUE(IsValidFunction(222));
  // 223 falls in the slot of ":More" but behind its three members.
  EXPECT_FALSE(IsValidFunction(223));
  EXPECT_FALSE(IsValidFunction(110));  // not a function class
  EXPECT_FALSE(IsValidFunction(-1));
  EXPECT_EQ(GetFunctionAttributes(-5).Name, "");
}

// Entry 0 of a signature is the result and the parameters follow. "a, b: Integer" gives two
// entries of one type, so with c the first row has 1 + 3 = 4. VAR shows up as Flags 2 and the
// brackets as one dimension.
TEST_F(RegistryTest, MethodTablesBecomeMemberAttributes) {
  const TBmxMethod methods[] = {
      {7, "Find", "Finde", "a, b: Integer; VAR c: String[]", 2, 3, "Real", "Finds."},
      {8, "Clear", "Leere", "", 0, 0, "", ""},
  };
  std::vector<TMemberAttributes> list;
  ASSERT_EQ(MemberAttributesListFromBmxMethods(methods, list), 0);
  ASSERT_EQ(list.size(), 2u);
  const TMemberAttributes& find = list[0];
  EXPECT_EQ(find.MemberId, 7);
  EXPECT_EQ(find.SecondName, "Finde");
  EXPECT_TRUE(find.Property);
  EXPECT_TRUE(find.SecondFlag);
  EXPECT_EQ(find.Attribute, 2);
  ASSERT_EQ(find.Signature.size(), 4u);
  EXPECT_EQ(find.Signature[0].TypeCode, 2);
  EXPECT_EQ(find.Signature[2].Name, "b");
  EXPECT_EQ(find.Signature[3].TypeCode, 3);
  EXPECT_EQ(find.Signature[3].Flags, 2);
  EXPECT_EQ(find.Signature[3].Dimensions, 1);
  // Without a result type or parameters the signature still holds its result entry, with type code
  // 0.
  EXPECT_EQ(list[1].Signature.size(), 1u);
  EXPECT_EQ(list[1].Signature[0].TypeCode, 0);

  // An unknown type name gives -50, in the result as well as in a parameter; a parameter list that
  // lacks its colon gives -102.
  const TBmxMethod unknownResult[] = {{1, "M", "M", "", 0, 0, "Money", ""}};
  EXPECT_EQ(MemberAttributesListFromBmxMethods(unknownResult, list), -50);
  const TBmxMethod unknownParameter[] = {{1, "M", "M", "x: Money", 0, 0, "", ""}};
  EXPECT_EQ(MemberAttributesListFromBmxMethods(unknownParameter, list), -50);
  const TBmxMethod badList[] = {{1, "M", "M", "x Integer", 0, 0, "", ""}};
  EXPECT_EQ(MemberAttributesListFromBmxMethods(badList, list), -102);

  struct Case {
    const char* Name;
    int16_t Code;
  };
  // The lookup ignores case, and Real and Number share code 2. Variant gives 0, the same code as
  // the missing result above.
  for (const Case& c : {Case{"integer", 1}, Case{"REAL", 2}, Case{"Number", 2}, Case{"String", 3}, Case{"Time", 4},
                        Case{"Date", 5}, Case{"DateTime", 6}, Case{"Object", 7}, Case{"OleObject", 8}, Case{"Bit", 10},
                        Case{"Variant", 0}})
    EXPECT_EQ(FindType(c.Name), c.Code) << c.Name;
}

TEST_F(RegistryTest, BuiltInFunctionsHaveSignatures) {
  const TMemberAttributes abs = GetCoreFunctionAttributes(202, 1);
  EXPECT_EQ(abs.Name, "Abs");
  // The id packs both numbers into one: member 1 of group 202 is 1 + 256 * 202 = 51713.
  EXPECT_EQ(abs.MemberId, 1 + 256 * 202);
  ASSERT_EQ(abs.Signature.size(), 2u);
  EXPECT_EQ(abs.Signature[0].TypeCode, 2);
  EXPECT_EQ(abs.Signature[1].Name, "X");
  const TMemberAttributes str = GetCoreFunctionAttributes(207, 30);
  EXPECT_EQ(str.Attribute, 1);  // the least number of arguments
  // Seven entries are the result and six parameters, so five of them may be left out.
  EXPECT_EQ(str.Signature.size(), 7u);
  // Rows whose result is no type are left out; rows of other kinds are none.
  EXPECT_EQ(GetCoreFunctionAttributes(0, 213).Name, "");   // Choice: a Variant
  EXPECT_EQ(GetCoreFunctionAttributes(203, 187).Name, "");  // Contains: kind 3
  // The status keeps the -50 of a row that was left out, yet the other rows stay usable, so it
  // must not be read as an empty table.
  EXPECT_EQ(CoreFunctionSignaturesStatus(), -50);
  // Every parameter text parsed: the last row of kind 1 in table order is there.
  EXPECT_EQ(CoreFunctionSignatures().back().Name, "Zugewiesen");
}

TEST_F(RegistryTest, ExceptionObjectsTellTheirError) {
  const int16_t id = RegisterExceptionClass();
  EXPECT_EQ(id, 1000);
  // A second registration returns the existing id, unlike Add, where a name already taken gives 0.
  EXPECT_EQ(RegisterExceptionClass(), id);
  TEasyObjectClass* cls = EasyObjectClasses().GetClass(id);
  EXPECT_EQ(cls->GetMemberCount(), 3);
  EXPECT_EQ(cls->GetMemberAttribute(3).SecondName, "Meldung");
  EXPECT_TRUE(cls->GetMemberAttribute(1).Property);
  auto object = cls->CreateInstance(1, id);
  auto* error = dynamic_cast<TErrorEasyObject*>(object.get());
  ASSERT_NE(error, nullptr);
  error->SetError(44, u"String->Integer");

  TUserStackBuilder stack;
  stack.NewStack();
  // CallMember puts its result into the entry it is handed, so an entry of the result's type has
  // to be on the stack before the call.
  stack.PushString(u"");
  EXPECT_EQ(object->CallMember(3, stack.GetEntries(), false, true), 0);
  // Member 3 joins the fixed text of error 44 and the detail given to SetError; member 2 returns
  // the detail alone.
  EXPECT_EQ(GetSysStringValue(stack.GetEntries()[0]), u"Type mismatch: String->Integer");
  object->CallMember(2, stack.GetEntries(), false, true);
  EXPECT_EQ(GetSysStringValue(stack.GetEntries()[0]), u"String->Integer");
  error->ResetError();
  object->CallMember(3, stack.GetEntries(), false, true);
  EXPECT_EQ(GetSysStringValue(stack.GetEntries()[0]), u"");
  // Member 1 yields a number, so the string entry is replaced by an integer one first.
  stack.Pop();
  stack.PushInt64(0);
  error->SetError(7, u"");
  object->CallMember(1, stack.GetEntries(), false, true);
  EXPECT_EQ(stack.PopInt64(), 7);
}

// ------------------------------------------------------------------ argument stacks

TEST(UserStackTest, ValuesGoInAndComeOut) {
  // The seven pushes fill entries 0 to 6. The values need their full width: -70000 does not fit 16
  // bits and 1 << 40 does not fit 32, so a cut would show when they are popped.
  TUserStackBuilder s;
  s.NewStack();
  s.PushInt16(-2);
  EXPECT_EQ(s.GetEntries()[0].DataType, usdInt16);
  EXPECT_EQ(int64_t(s.GetEntries()[0].Value), -2);  // sign-extended
  s.PushInt32(-70000);
  s.PushInt64(1LL << 40);
  s.PushDouble(2.5);
  s.PushString(u"text");
  TBmxVariant v;
  BmxVariantSetDateValue(v, 1000);
  s.PushBmxVariant(v);
  // A Date keeps its type code but its value is not carried over. The entry is still made, so the
  // arguments after it keep their places.
  EXPECT_EQ(s.GetEntries()[5].DataType, 6);
  EXPECT_EQ(s.GetEntries()[5].Value, 0u);
  BmxVariantSetStringValue(v, u"variant");
  s.PushOutBmxVariant(12, v);
  EXPECT_EQ(s.PeekVarNo(), 12);
  EXPECT_EQ(s.GetEntries()[6].Mode, uspInOut);

  TBmxVariant out;
  // The pop returns variable number 12 along with the value, which tells the caller where a
  // changed value belongs.
  EXPECT_EQ(s.PopOutBmxVariant(out), 12);
  EXPECT_EQ(out.Text, u"variant");
  s.PopBmxVariant(out);  // a Date entry comes back empty
  EXPECT_TRUE(BmxVariantIsEmpty(out));
  EXPECT_EQ(s.PopString(), u"text");
  EXPECT_EQ(s.PopDouble(), 2.5);
  EXPECT_EQ(s.PopInt64(), 1LL << 40);
  EXPECT_EQ(s.PopInt32(), -70000);
  EXPECT_EQ(s.PopInt16(), -2);
  EXPECT_THROW(s.Pop(), EEasyStackUnderflow);
  // Fills all 20 places; the next push throws and leaves the count at 20.
  for (int i = 0; i < TUserStackBuilder::Capacity; ++i) s.PushInt64(i);
  EXPECT_THROW(s.PushInt64(20), EEasyStackOverflow);
  EXPECT_EQ(s.GetCount(), 20);
  EXPECT_THROW(TUserStackBuilder::StackError(3), EEasyStackError);
}

TEST(UserStackTest, OutBuffersAndArraysHoldWhatTheCalleeWrites) {
  TUserStackBuilder s;
  s.NewStack();
  s.PushOutString(3, u"");
  // The callee writes into the buffer it was given.
  auto* buffer = reinterpret_cast<char16_t*>(uintptr_t(s.GetEntries()[0].Value));
  // 1023 characters and the closing zero use up the 1024 characters of the buffer.
  std::u16string written(1023, u'w');
  std::copy(written.begin(), written.end(), buffer);
  buffer[1023] = 0;
  std::u16string text;
  EXPECT_EQ(s.PopOutString(text), 3);
  EXPECT_EQ(text, written);

  // Without its zero a buffer ends where its memory ends.
  s.PushOutString(4, u"abc");
  buffer = reinterpret_cast<char16_t*>(uintptr_t(s.GetEntries()[0].Value));
  std::fill(buffer, buffer + 1024, u'x');
  EXPECT_EQ(s.PopString().size(), 1024u);

  const double values[] = {1, 2, 3, 4, 5};
  s.PushOutDoubleArray(9, values, 5);
  int32_t bounds[3] = {7, 7, 7};
  // The 2 is the highest index to fill, not a count, since bounds[2] is written as well. Bounds
  // are upper indexes: five elements give 4.
  s.PeekArrayDimensions(bounds, 2);
  EXPECT_EQ(bounds[0], 4);
  EXPECT_EQ(bounds[2], 0);
  double back[5] = {};
  int32_t copied = 0;
  EXPECT_EQ(s.PopOutDoubleArray(back, 5, copied), 9);
  EXPECT_EQ(copied, 5);
  EXPECT_EQ(back[4], 5.0);

  // A callee that raises an array's count gets no more than was there.
  const int64_t numbers[] = {10, 20};
  s.PushInt64Array(numbers, 2);
  auto* array = reinterpret_cast<uint8_t*>(uintptr_t(s.GetEntries()[0].Value));
  const int32_t huge = 1 << 30;
  // The count lies in the four bytes before the first element. Overwriting it with 1 << 30 changes
  // neither the length reported nor the number of elements popped, which stay at 2.
  std::memcpy(array - 4, &huge, 4);
  EXPECT_EQ(GetSysArrayLength(array), 2);
  int64_t target[8] = {};
  EXPECT_EQ(s.PopInt64Array(target, 8), 2);
  EXPECT_EQ(target[1], 20);

  // An address the callee made up is neither read nor freed: the buffer
  // the entry was pushed with is.
  s.PushString(u"mine");
  s.GetEntries()[0].Value = 0x1234;
  EXPECT_EQ(s.PopString(), u"mine");

  s.PushString(u"left for Reset");
  s.PushDoubleArray(values, 2);
  // A string and an array are still on the stack here; Reset has to clear entries that nobody
  // popped.
  s.Reset();
  EXPECT_EQ(s.GetCount(), 0);

  void* strings = SetSysArrayLength(usdWideString, 2);
  EXPECT_EQ(GetSysArrayLength(strings), 2);
  FreeSysArray(strings, usdWideString);
  // After the free the old address no longer counts as an array, so its length is 0.
  EXPECT_EQ(GetSysArrayLength(strings), 0);
}

TEST(UserStackTest, CodeFromMemory) {
  // The block starts with a four-byte length, low byte first, here 3. It takes 4 + 3 = 7 bytes, so
  // 8 are enough and the "x" is ignored, 6 cut the text short and 3 cannot even hold the length.
  const uint8_t block[] = {3, 0, 0, 0, 'a', 'b', 'c', 'x'};
  std::string code;
  ASSERT_TRUE(TokenStreamFromPChar(block, sizeof block, code));
  EXPECT_EQ(code, "abc");
  EXPECT_FALSE(TokenStreamFromPChar(block, 6, code));
  EXPECT_FALSE(TokenStreamFromPChar(block, 3, code));
  EXPECT_FALSE(TokenStreamFromPChar(nullptr, 0, code));
}

}  // namespace
}  // namespace brenmox
