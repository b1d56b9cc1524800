// Automation calls on a fake dispatch object that records what it receives:
// the conversions both ways, the reversed argument order, property writes,
// the errors 133, 136, 164 and 165, and the checking modes; the clipboard
// words.

#include "brenmox/expr/bmxautomation.h"

#include <gtest/gtest.h>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "platform/clipboard.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

using platform::AutomationValue;

// Stands in for a COM object: GetIDOfName turns a name into an id, and Invoke records the call
// before acting on that id. Each Invoke overwrites the previous record, so a test must check it
// before running the next expression.
class TFake : public platform::IDispatch {
public:
  bool GetIDOfName(std::u16string_view name, int32_t& dispId) override {
    // The position plus one is the id that the switch in Invoke uses, so "Echo" is 1 and "When" is
    // 7; reordering the names breaks the cases. "Visible" (2) has no case and takes the default,
    // success with the result untouched.
    static const std::u16string names[] = {u"Echo", u"Visible", u"Fail", u"Throw", u"Odd", u"Truth", u"When"};
    for (int32_t i = 0; i < 7; ++i)
      if (name == names[i]) return (dispId = i + 1), true;
    return false;
  }
  int32_t Invoke(int32_t dispId, uint16_t flags, const std::vector<AutomationValue>& arguments,
                 const std::vector<int32_t>& namedIds, AutomationValue& result) override {
    LastId = dispId;
    LastFlags = flags;
    Arguments = arguments;
    Named = namedIds;
    switch (dispId) {
      case 1:
        if (!arguments.empty()) result = arguments.back();  // the first argument
        return 0;
      // As a signed 32-bit code this is negative; ErrorText casts it back to unsigned, which gives
      // the 2147614729 expected in the Errors test.
      case 3: return 0x80020009;
      case 4: throw platform::AutomationException("the object gave up");
      case 5: result.VarType = AutomationValue::Error; return 0;
      // Succeeds, but with a result type the engine has no counterpart for, so error 164 comes
      // from converting the result and not from the call.
      case 6: result.VarType = AutomationValue::Bool; result.Int = 1; return 0;
      case 7: result.VarType = AutomationValue::Date; result.Real = 36526.5; return 0;
      default: return 0;
    }
  }
  std::string ErrorText(int32_t code) override { return "failure " + std::to_string(uint32_t(code)); }
  int32_t LastId = 0;
  uint16_t LastFlags = 0;
  std::vector<AutomationValue> Arguments;
  std::vector<int32_t> Named;
};

// S must stay declared before Shop, because members are initialised in declaration order and Shop
// is built from S. Fake has its initializer, so it exists before the constructor body hands it to
// the variable "o".
class Automation : public ::testing::Test {
protected:
  Automation() : Shop(AddShopTables(S, true)) {
    platform::RegisterAutomationFactory("Test.Fake", [this] { return Fake; });
    O = uint16_t(S.Vars().NewVariable("o", false, bvkOleObject));
    int16_t error = 0;
    TBmxVariant v;
    bmxfunctions::SetDispatchValue(v, Fake);
    S.Solver().SetVariableValue(O, v, error);
    EXPECT_EQ(error, 0);
  }
  // The registered factory captures this fixture, so it must not stay registered after the fixture
  // is gone.
  ~Automation() override { platform::RegisterAutomationFactory("Test.Fake", nullptr); }
  // Compilation has to succeed even for the error cases; the returned number is that of the
  // evaluation. With executing false the code is evaluated in checking mode.
  int16_t Run(std::u16string_view text, TBmxVariant& v, bool executing = true) {
    std::string code;
    EXPECT_EQ(S.Compile(text, code, 1), 0) << platform::WideToAnsi(text) << ": " << S.Services->GetLastErrorMsg();
    return S.Eval(code, v, 3, executing);
  }
  TTestSession S;
  TShop Shop;
  std::shared_ptr<TFake> Fake = std::make_shared<TFake>();
  uint16_t O = 0;
};

// The integer cases sit on the 32-bit border: -2147483648 still fits I4, while 2147483648 needs
// I8. An empty value and Null both become UI1 and differ only in the number, 0 against 1.
TEST_F(Automation, EngineValuesBecomeAutomationValues) {
  struct TCase {
    TBmxVariant Value;
    uint16_t VarType;
    int64_t Int;
    double Real;
  } cases[] = {
      {TBmxVariant(), AutomationValue::UI1, 0, 0},
      {Null(), AutomationValue::UI1, 1, 0},
      {Int(7), AutomationValue::I4, 7, 0},
      {Int(-2147483648LL), AutomationValue::I4, -2147483648LL, 0},
      {Int(2147483648LL), AutomationValue::I8, 2147483648LL, 0},
      {Real(2.5), AutomationValue::R8, 0, 2.5},
  };
  for (const TCase& c : cases) {
    const AutomationValue a = bmxfunctions::ToAutomationValue(c.Value);
    EXPECT_EQ(a.VarType, c.VarType);
    EXPECT_EQ(a.Int, c.Int);
    EXPECT_EQ(a.Real, c.Real);
  }
  TBmxVariant t;
  BmxVariantSetTimeValue(t, int64_t(10 * 3600000 + 30 * 60000) * TicksPerMSec);
  // 10:30 is 37,800,000 of the day's 86,400,000 milliseconds, which gives the day fraction 0.4375.
  EXPECT_EQ(bmxfunctions::ToAutomationValue(t).Real, 0.4375);
  TBmxVariant d;
  BmxVariantSetDateValue(d, DatumInTage(MakeBmxDate(2000, 1, 1)));
  EXPECT_EQ(bmxfunctions::ToAutomationValue(d).VarType, AutomationValue::Date);
  EXPECT_EQ(bmxfunctions::ToAutomationValue(d).Real, 36526.0);  // days since 30 December 1899
  EXPECT_EQ(bmxfunctions::ToAutomationValue(Text(u"x")).Text, u"x");
}

TEST_F(Automation, CallsSendArgumentsReversedAndConvertResultsBack) {
  TBmxVariant v;
  ASSERT_EQ(Run(u"o.Echo('a', 2, 3.5)", v), 0) << S.Services->GetLastErrorMsg();
  ASSERT_EQ(Fake->Arguments.size(), 3u);
  EXPECT_EQ(Fake->Arguments[0].Real, 3.5);
  EXPECT_EQ(Fake->Arguments[1].Int, 2);
  EXPECT_EQ(Fake->Arguments[2].Text, u"a");
  EXPECT_EQ(Fake->LastFlags, platform::DispatchMethod | platform::DispatchPropertyGet);
  EXPECT_TRUE(Fake->Named.empty());
  EXPECT_EQ(v.Text, u"a");
  ASSERT_EQ(Run(u"o.Truth", v), 0);
  // The fake returns a Bool holding 1, yet the engine's value for true is -1.
  EXPECT_EQ(BmxVariantGetInt64(v), -1);
  ASSERT_EQ(Run(u"o.When", v), 0);
  EXPECT_EQ(v.Kind, bvkReal);
  // A property write: one argument, named as the property's new value.
  ASSERT_EQ(Run(u"o.Visible := 1", v), 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(Fake->LastFlags, platform::DispatchPropertyPut);
  ASSERT_EQ(Fake->Arguments.size(), 1u);
  EXPECT_EQ(Fake->Arguments[0].VarType, AutomationValue::I4);
  // COM expects the new value of a property put to be passed under this reserved id, unlike the
  // call above, which has no named arguments.
  EXPECT_EQ(Fake->Named, std::vector<int32_t>{platform::DispIdPropertyPut});
  // An object made by its registered factory.
  ASSERT_EQ(Run(u"CreateOleObject('test.fake')", v), 0) << S.Services->GetLastErrorMsg();
  // The class name was registered as "Test.Fake" and asked for in lower case, so the lookup has to
  // ignore case.
  EXPECT_EQ(bmxfunctions::DispatchOf(v), Fake);
}

TEST_F(Automation, Errors) {
  // Never assigned, so it holds no object; the expressions reach it by name and the returned id is
  // not needed.
  const uint16_t none = uint16_t(S.Vars().NewVariable("none", false, bvkOleObject));
  (void)none;
  struct TCase {
    const char16_t* Text;
    int16_t Error;
    const char* Message;
  } cases[] = {
      {u"none.Echo(1)", 133, "Invalid object reference"},
      {u"o.Missing(1)", 136, "Method or property \"Missing\" not found"},
      {u"o.Odd", 164, "\"OLE type 10\" is not a known type for variables and parameters"},
      {u"o.Fail", 165, "Error in OLE function call: failure 2147614729"},
      {u"o.Throw", 165, "Error in OLE function call: the object gave up"},
      {u"CreateOleObject('No.Such')", 132, "Unknown class \"No.Such\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    TBmxVariant v;
    EXPECT_EQ(Run(c.Text, v), c.Error);
    EXPECT_EQ(S.Services->GetLastErrorMsg(), c.Message);
  }
  // Outside executing mode the arguments are read and nothing is called.
  Fake->LastId = 0;
  TBmxVariant v;
  EXPECT_EQ(Run(u"o.Echo(1, 2)", v, false), 0);
  // Ids start at 1, so a LastId still at 0 proves that Invoke was not reached.
  EXPECT_EQ(Fake->LastId, 0);
  EXPECT_EQ(v.Kind, bvkOleObject);
  EXPECT_EQ(bmxfunctions::DispatchOf(v), nullptr);
  // The same expression gives error 133 when executed; checking must accept it, since the variable
  // may have no object yet.
  EXPECT_EQ(Run(u"none.Echo(1)", v, false), 0);
}

TEST_F(Automation, ClipboardWordsMoveTheRamText) {
  RewriteRamText();
  WriteRamText(u"to the clipboard \u20AC");
  TBmxVariant v;
  ASSERT_EQ(Run(u"Text2Clip", v), 0);
  EXPECT_EQ(platform::GetClipboardText(), u"to the clipboard \u20AC");
  platform::SetClipboardText(u"back");
  ASSERT_EQ(Run(u"Clip2Text()", v), 0);
  EXPECT_EQ(RamTextContent(), u"back");
  // Differs from the RAM text, so a Clip2Text that wrongly ran in checking mode would show up as
  // "untouched" below.
  platform::SetClipboardText(u"untouched");
  ASSERT_EQ(Run(u"Clip2Text", v, false), 0);
  EXPECT_EQ(RamTextContent(), u"back");
}

}  // namespace
}  // namespace brenmox::testing
