// Declared external procedures called in a user library built beside the
// tests (tests/bmxextcall_testlib.c): every native type passed and
// returned as declared, texts in and out, references, binding failures,
// where libraries are looked for, and the stored form of the list.

#include "brenmox/expr/bmxextcalls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxerror.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using namespace bmxfunctions;

// A bare file name on purpose: AddExtCall refuses names with a directory or drive in them, so the
// directory comes separately through SetHomeDirectory.
constexpr const char* kLibrary = "extcalltest.so";

// Entry 0 of the signature is the result and the entries after it are the parameters, in order.
// Each pair gives the type code and the by-reference flag; Triple's {{0, 0}, {2, 1}} is no result
// and one real by reference. The trailing 0 leaves an entry without dimensions, so an array
// parameter needs Dimensions set afterwards.
TMemberAttributes Declaration(const std::string& name, std::vector<std::pair<int16_t, uint8_t>> signature) {
  TMemberAttributes a;
  a.Name = name;
  for (const auto& [kind, byRef] : signature) a.Signature.push_back({"p", kind, byRef, 0});
  return a;
}

// GoogleTest builds a new fixture for each test, so a test may add to or clear the session's list
// without touching the others.
class ExternalCalls : public ::testing::Test {
protected:
  ExternalCalls() : Shop(AddShopTables(S, true)) {
    // This is the list of the session itself, so what is declared here is what expressions
    // compiled through S can call.
    Calls = dynamic_cast<TBmxExternalCalls*>(S.Services->GetExternalCalls());
    Calls->SetHomeDirectory(BMX_EXTCALL_TESTLIB_DIR);
    struct TDecl {
      const char* Name;
      // Signature and Types run in parallel with the result at index 0: the first says what an
      // expression passes, the second which native type the library expects. AddExtCall refuses
      // lists of different length.
      std::vector<std::pair<int16_t, uint8_t>> Signature;
      std::vector<uint8_t> Types;
    } declarations[] = {
        {"AddI1", {{1, 0}, {1, 0}, {1, 0}}, {tntI1, tntI1, tntI1}},
        {"AddI2", {{1, 0}, {1, 0}, {1, 0}}, {tntI2, tntI2, tntI2}},
        {"AddI4", {{1, 0}, {1, 0}, {1, 0}}, {tntI4, tntI4, tntI4}},
        {"AddI8", {{1, 0}, {1, 0}, {1, 0}}, {tntI8, tntI8, tntI8}},
        {"AddU1", {{1, 0}, {1, 0}, {1, 0}}, {tntU1, tntU1, tntU1}},
        {"AddU2", {{1, 0}, {1, 0}, {1, 0}}, {tntU2, tntU2, tntU2}},
        {"AddU4", {{1, 0}, {1, 0}, {1, 0}}, {tntU4, tntU4, tntU4}},
        {"AddU8", {{1, 0}, {1, 0}, {1, 0}}, {tntU8, tntU8, tntU8}},
        {"HalfR4", {{2, 0}, {2, 0}}, {tntR4, tntR4}},
        {"HalfR8", {{2, 0}, {2, 0}}, {tntR8, tntR8}},
        {"Mixed", {{2, 0}, {1, 0}, {2, 0}, {1, 0}, {2, 0}, {1, 0}}, {tntR8, tntI1, tntR8, tntI8, tntR4, tntU2}},
        {"StrLenA", {{1, 0}, {3, 0}}, {tntI4, tntLPStr}},
        {"StrLenW", {{1, 0}, {3, 0}}, {tntI4, tntLPWStr}},
        {"Greet", {{0, 0}, {3, 1}}, {tntNone, tntLPStr}},
        {"UpperW", {{0, 0}, {3, 1}}, {tntNone, tntLPWStr}},
        {"Version", {{3, 0}}, {tntLPStr}},
        {"Triple", {{0, 0}, {2, 1}}, {tntNone, tntR8}},
        {"Increment", {{0, 0}, {1, 1}}, {tntNone, tntI8}},
    };
    // Functions are numbered from 1 in the order they are added. Mixed is the eleventh, and the
    // stored-form test expects the number 11, so new declarations belong after it.
    for (const TDecl& d : declarations)
      EXPECT_TRUE(Calls->AddExtCall(kLibrary, Declaration(d.Name, d.Signature), d.Types)) << d.Name;
  }
  // Failures are recorded without ending the test, so after a failed compile or evaluation the
  // caller still gets a variant, whose content then means nothing.
  TBmxVariant Value(std::u16string_view text) {
    std::string code;
    EXPECT_EQ(S.Compile(text, code, 1), 0) << S.Services->GetLastErrorMsg();
    TBmxVariant v;
    EXPECT_EQ(S.Eval(code, v), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return v;
  }
  // The text must compile; the code returned comes from evaluating it. Tests using this therefore
  // also show that the mistake is found at run time and not by the compiler.
  int16_t Error(std::u16string_view text) {
    std::string code;
    EXPECT_EQ(S.Compile(text, code, 1), 0) << S.Services->GetLastErrorMsg();
    TBmxVariant v;
    return S.Eval(code, v);
  }
  // S has to stay declared before Shop: members are initialized in declaration order, and Shop's
  // initializer adds tables to S.
  TTestSession S;
  TShop Shop;
  TBmxExternalCalls* Calls = nullptr;
};

// Sums beyond a narrow type show that the result is read at its declared width and sign: 100 + 28
// = 128 comes back from int8_t as -128, and 200 + 100 = 300 from uint8_t as 300 - 256 = 44.
// AddU4's 4000000001 would turn negative if its 32 bits were read as signed.
TEST_F(ExternalCalls, EveryNativeTypeIsPassedAndReturnedAsDeclared) {
  struct TCase {
    const char16_t* Text;
    TBmxVariant Expected;
  } cases[] = {
      {u"AddI1(100, 27)", Int(127)},
      {u"AddI1(100, 28)", Int(-128)},
      {u"AddI2(30000, 2767)", Int(32767)},
      {u"AddI4(2000000000, 147483647)", Int(2147483647)},
      // 64-bit integers are not cut to 32 bits.
      {u"AddI8(4000000000, 5000000000)", Int(9000000000)},
      {u"AddI8(-9000000000000000000, -1)", Int(-9000000000000000001)},
      {u"AddU1(200, 100)", Int(44)},
      {u"AddU2(65535, 1)", Int(0)},
      {u"AddU4(4000000000, 1)", Int(4000000001)},
      {u"AddU8(9000000000000000000, 1)", Int(9000000000000000001)},
      {u"HalfR4(3)", Real(1.5)},
      {u"HalfR8(5)", Real(2.5)},
      {u"Mixed(-1, 2.5, 10000000000, 0.25, 65535)", Real(-1 + 2.5 + 10000000000.0 + 0.25 + 65535)},
      {u"StrLenA('abc')", Int(3)},
      {u"StrLenW('a\u0416b\u20AC')", Int(4)},
      {u"Version", Text(u"extcalltest 1")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.Text));
    const TBmxVariant v = Value(c.Text);
    // The kind decides which member is compared below, so a wrong kind ends the test here,
    // together with the cases still to come.
    ASSERT_EQ(v.Kind, c.Expected.Kind);
    if (v.Kind == bvkReal)
      EXPECT_DOUBLE_EQ(BmxVariantGetDouble(v), BmxVariantGetDouble(c.Expected));
    else if (v.Kind == bvkString)
      EXPECT_EQ(v.Text, c.Expected.Text);
    else
      EXPECT_EQ(BmxVariantGetInt64(v), BmxVariantGetInt64(c.Expected));
  }
}

TEST_F(ExternalCalls, ReferencesAndTextsComeBack) {
  const uint16_t x = uint16_t(S.Vars().NewVariable("x", false, bvkReal));
  const uint16_t n = uint16_t(S.Vars().NewVariable("n", false, bvkInteger));
  const uint16_t s = uint16_t(S.Vars().NewVariable("s", false, bvkString));
  const uint16_t w = uint16_t(S.Vars().NewVariable("w", false, bvkString));
  int16_t error = 0;
  S.Solver().SetVariableValue(x, Real(2), error);
  // More than 32 bits hold, so a reference passed through a narrower integer would show in the
  // result.
  S.Solver().SetVariableValue(n, Int(5000000000), error);
  S.Solver().SetVariableValue(s, Text(u"World"), error);
  // The last character lies outside 'a' to 'z', so UpperW must hand it back unchanged while the
  // first two become capitals.
  S.Solver().SetVariableValue(w, Text(u"ab\u0416"), error);
  Value(u"Triple(x)");
  Value(u"Increment(n)");
  // The text grows from 5 to 12 characters in place, so the call must provide a buffer larger than
  // the text passed in.
  Value(u"Greet(s)");
  Value(u"UpperW(w)");
  const auto get = [&](uint16_t number) {
    TBmxVariant v;
    int16_t side = 0;
    S.Vars().GetVarAsVariant(number, 3, v, side);
    return v;
  };
  EXPECT_EQ(BmxVariantGetDouble(get(x)), 6.0);
  EXPECT_EQ(BmxVariantGetInt64(get(n)), 5000000001);
  EXPECT_EQ(get(s).Text, u"Hello, World");
  EXPECT_EQ(get(w).Text, u"AB\u0416");
  // A reference needs a variable.
  EXPECT_EQ(Error(u"Triple(2)"), 89);
}

// An Integer array reaches the library as the address of its elements,
// which it changes in place.
TEST_F(ExternalCalls, ArraysArePassedByTheAddressOfTheirElements) {
  TMemberAttributes decl = Declaration("DoubleAll", {{1, 0}, {1, 1}, {1, 0}});
  // Declaration leaves this at 0; setting it makes the second entry an array parameter and not a
  // reference to a single Integer.
  decl.Signature[1].Dimensions = 1;
  ASSERT_TRUE(Calls->AddExtCall(kLibrary, decl, {tntI8, tntI8, tntI4}));
  bmxvars::TBmxArrayDef line;
  line.Dimensions = 1;
  // The bound is the last index, counted from 0, which gives the three elements filled below.
  line.Bounds[0] = 2;
  const uint16_t a = uint16_t(S.Vars().NewArrayVariable("a", false, line, bvkInteger));
  S.Vars().NewArrayVariable("r", false, line, bvkReal);
  auto& array = dynamic_cast<bmxvars::TBmxArrayVariable&>(*S.Vars().GetVariable(a));
  for (int64_t i = 0; i < 3; ++i) array.SetElementNumber(i, i + 1);
  // The elements 1, 2, 3 become 2, 4, 6, and DoubleAll returns their sum, 12.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"DoubleAll(a, 3)")), 12);
  EXPECT_EQ(array.GetElementNumber(0), 2);
  EXPECT_EQ(array.GetElementNumber(2), 6);
  // Another kind of array, or no array at all.
  EXPECT_EQ(Error(u"DoubleAll(r, 3)"), 51);
  EXPECT_EQ(Error(u"DoubleAll(5, 3)"), 51);
  EXPECT_EQ(array.GetElementNumber(2), 6);
}

TEST_F(ExternalCalls, BindingStopsAtTheFirstMissingNameAndLibrariesComeOnlyFromNamedDirectories) {
  TBmxExternalCalls calls;
  calls.SetHomeDirectory(BMX_EXTCALL_TESTLIB_DIR);
  const auto decl = [](const char* name) { return Declaration(name, {{1, 0}, {1, 0}, {1, 0}}); };
  ASSERT_TRUE(calls.AddExtCall(kLibrary, decl("AddI4"), {tntI4, tntI4, tntI4}));
  // Declaring succeeds although the library has no such function, since names are looked up only
  // when a call binds the list.
  ASSERT_TRUE(calls.AddExtCall(kLibrary, decl("NotExported"), {tntI4, tntI4, tntI4}));
  ASSERT_TRUE(calls.AddExtCall(kLibrary, decl("AddI8"), {tntI8, tntI8, tntI8}));
  // Names are compared without regard to case, so this one collides with AddI4.
  EXPECT_FALSE(calls.AddExtCall(kLibrary, decl("addi4"), {tntI4, tntI4, tntI4}));  // declared already
  EXPECT_FALSE(calls.AddExtCall("../lib/x.so", decl("Other"), {tntI4, tntI4, tntI4}));
  EXPECT_FALSE(calls.AddExtCall("/usr/lib/x.so", decl("Other"), {tntI4, tntI4, tntI4}));
  EXPECT_FALSE(calls.AddExtCall("C:x.dll", decl("Other"), {tntI4, tntI4, tntI4}));
  EXPECT_FALSE(calls.AddExtCall(kLibrary, decl("Other"), {tntI4, tntI4}));  // a type per entry
  TUserStackBuilder stack;
  // Entry 0 receives the result and the last two entries are the arguments. The result must be
  // read before Reset gives up the stack.
  const auto call = [&](int16_t number) {
    stack.NewStack();
    stack.PushInt64(0);
    stack.PushInt64(0);
    stack.PushInt64(2);
    stack.PushInt64(3);
    const int16_t status = calls.CallExtCall(number, stack.GetEntries(), stack.GetCount());
    const int64_t result = int64_t(stack.GetEntries()[0].Value);
    stack.Reset();
    return std::pair(status, result);
  };
  EXPECT_EQ(call(1), std::pair(int16_t(0), int64_t(5)));
  EXPECT_EQ(call(2).first, ExtCallNotBound);
  // AddI8 is exported, but it stands after the missing name, where binding has stopped. Function
  // 1, ahead of it, still works.
  EXPECT_EQ(call(3).first, ExtCallNotBound);
  // Without the home directory the library is not found on any other path.
  TBmxExternalCalls homeless;
  ASSERT_TRUE(homeless.AddExtCall(kLibrary, decl("AddI4"), {tntI4, tntI4, tntI4}));
  stack.NewStack();
  for (int i = 0; i < 4; ++i) stack.PushInt64(1);
  EXPECT_EQ(homeless.CallExtCall(1, stack.GetEntries(), stack.GetCount()), ExtCallNotBound);
  stack.Reset();
  // An unbound function is error 119 with its name at the caller.
  S.Solver();
  // Drops the fixture's declarations, so the missing name is the first one to be bound.
  Calls->ClearExtCallsList();
  ASSERT_TRUE(Calls->AddExtCall(kLibrary, decl("NotExported"), {tntI4, tntI4, tntI4}));
  EXPECT_EQ(Error(u"NotExported(1, 2)"), 119);
  EXPECT_EQ(S.Services->GetLastErrorMsg(), "External procedure not found: NotExported");
}

TEST_F(ExternalCalls, StoredFormRoundTripsUnboundAndRefusesDamage) {
  // Calling first makes the list bound when it is saved; the equality below then shows that a copy
  // which was never bound saves the same bytes.
  EXPECT_EQ(BmxVariantGetInt64(Value(u"AddI8(1, 2)")), 3);  // bound and loaded
  const std::string stored = Calls->Save();
  TBmxExternalCalls copy;
  copy.Load(stored);
  EXPECT_EQ(copy.Save(), stored);
  TMemberAttributes a;
  int16_t number = 0;
  ASSERT_TRUE(copy.FindExtCall("mixed", number, a));
  EXPECT_EQ(number, 11);
  ASSERT_EQ(a.Signature.size(), 6u);
  // Index 2 is Mixed's second parameter, the double, because index 0 is the result.
  EXPECT_EQ(a.Signature[2].TypeCode, bvkReal);
  ASSERT_TRUE(copy.FindExtCall("Triple", number, a));
  EXPECT_EQ(a.Signature[1].Flags, 1);
  // Every cut of the stored form is refused and leaves the list empty.
  for (size_t n = 0; n < stored.size(); ++n) {
    // A new list for each length, starting with the empty text, so nothing left by an earlier
    // round can hide an entry.
    TBmxExternalCalls damaged;
    EXPECT_THROW(damaged.Load(std::string_view(stored).substr(0, n)), EBmxEngine) << n;
    EXPECT_EQ(damaged.FindExternalCall("AddI8"), -1);
  }
  // A huge count and a library index beyond the list.
  std::string bad = stored;
  bad[0] = bad[1] = bad[2] = bad[3] = char(0xFF);
  EXPECT_THROW(copy.Load(bad), EBmxEngine);
  // A library name with a path in the stored form.
  TBmxExternalCalls one;
  ASSERT_TRUE(one.AddExtCall("a.so", Declaration("F", {{1, 0}}), {tntI4}));
  std::string withPath = one.Save();
  const size_t at = withPath.find("a.so");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same four characters' length, so the rest of the stored form still
  // fits and the path is the only thing to refuse.
  withPath.replace(at, 4, "../b");
  EXPECT_THROW(copy.Load(withPath), EBmxEngine);
}

TEST_F(ExternalCalls, TheListGoesOntoTheStackAroundANestedJob) {
  TBmxStack stack;
  TBmxExternalCalls list;
  ASSERT_TRUE(list.AddExtCall("a.so", Declaration("Outer", {{1, 0}}), {tntI4}));
  const std::string before = list.Save();
  // The saved form is compared before and after, so the push must keep the whole list even though
  // it is cleared and refilled in between.
  list.PushList(stack);
  list.ClearExtCallsList();
  ASSERT_TRUE(list.AddExtCall("b.so", Declaration("Inner", {{1, 0}}), {tntI4}));
  // Popping replaces the current list and does not merge into it: Inner disappears, Outer returns,
  // and the stack is left empty, so a second pop throws.
  list.PopList(stack);
  EXPECT_EQ(list.Save(), before);
  EXPECT_NE(list.FindExternalCall("Outer"), -1);
  EXPECT_EQ(list.FindExternalCall("Inner"), -1);
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_THROW(list.PopList(stack), EBmxStackError);
}

}  // namespace
}  // namespace brenmox::testing
