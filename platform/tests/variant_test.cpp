/*
 * Checks that a variant keeps its kind together with its value. A table of sample values drives
 * the test of type numbers, reading back and copying. Two more tests then require that reading as
 * another kind raises an error and that values of different kinds are never equal, even where the
 * numbers match.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

// Failure messages name the kind, which is what usually differs.
void PrintTo(const Variant& v, std::ostream* os) { *os << "Variant(type " << v.VarType() << ")"; }

namespace {

// Each kind has its own accessor, so a row carries a predicate that calls the right one. The name
// only labels failures.
struct KindCase {
  const char* name;
  Variant value;
  TVarType type;
  std::function<bool(const Variant&)> readsBack;
};

// Many integer rows sit at the edge of their range, where a narrower or differently signed store
// would change the value. The lowest int32 is written as -2147483647 - 1 because 2147483648 does
// not fit an int before the minus is applied; int64 needs the same form. Comparing -0.1 with == is
// fine, as both sides are the same double and no arithmetic comes between.
std::vector<KindCase> EveryKind() {
  return {
      {"empty", Variant(), 0, [](const Variant& v) { return v.IsEmpty() && !v.IsNull(); }},
      {"null", Variant::Null(), 1, [](const Variant& v) { return v.IsNull() && !v.IsEmpty(); }},
      {"smallint", Variant(int16_t{-32768}), 2, [](const Variant& v) { return v.AsSmallint() == -32768; }},
      {"integer", Variant(int32_t{-2147483647 - 1}), 3,
       [](const Variant& v) { return v.AsInteger() == std::numeric_limits<int32_t>::min(); }},
      {"single", Variant(1.5f), 4, [](const Variant& v) { return v.AsSingle() == 1.5f; }},
      {"double", Variant(-0.1), 5, [](const Variant& v) { return v.AsDouble() == -0.1; }},
      {"currency", Variant::FromCurrency(123456789), 6,
       [](const Variant& v) { return v.AsCurrency() == 123456789; }},
      {"date", Variant::FromDate(36526.25), 7, [](const Variant& v) { return v.AsDate() == 36526.25; }},
      {"olestr", Variant(std::u16string(u"\u00e9t\u00e9 \u20ac")), 8,
       [](const Variant& v) { return v.AsOleStr() == u"\u00e9t\u00e9 \u20ac"; }},
      {"error", Variant::FromError(-2147352572), 10, [](const Variant& v) { return v.AsError() == -2147352572; }},
      {"boolean", Variant(true), 11, [](const Variant& v) { return v.AsBoolean(); }},
      {"shortint", Variant(int8_t{-128}), 16, [](const Variant& v) { return v.AsShortInt() == -128; }},
      {"byte", Variant(uint8_t{255}), 17, [](const Variant& v) { return v.AsByte() == 255; }},
      {"word", Variant(uint16_t{65535}), 18, [](const Variant& v) { return v.AsWord() == 65535; }},
      {"longword", Variant(uint32_t{4294967295u}), 19,
       [](const Variant& v) { return v.AsLongWord() == 4294967295u; }},
      {"int64", Variant(int64_t{-9223372036854775807 - 1}), 20,
       [](const Variant& v) { return v.AsInt64() == std::numeric_limits<int64_t>::min(); }},
      {"string", Variant::FromString("caf\xE9"), 256, [](const Variant& v) { return v.AsString() == "caf\xE9"; }},
  };
}

TEST(PlatformVariant, EachKindHasItsStandardTypeNumberAndReadsBackItsValue) {
  for (const KindCase& c : EveryKind()) {
    EXPECT_EQ(c.value.VarType(), c.type) << c.name;
    EXPECT_TRUE(c.readsBack(c.value)) << c.name;
    // The copy is compared with ==, so a NaN must not be added to the table: it would differ from
    // its own copy.
    const Variant copy = c.value;
    EXPECT_EQ(copy, c.value) << c.name;
  }
}

TEST(PlatformVariant, ReadingAnotherKindRaisesInsteadOfReinterpreting) {
  // Pairs whose payloads share a C++ type are the ones a careless reader
  // would confuse.
  const std::function<void()> wrongReads[] = {
      [] { (void)Variant::FromCurrency(5).AsInt64(); },
      [] { (void)Variant(int64_t{5}).AsCurrency(); },
      [] { (void)Variant::FromDate(1.0).AsDouble(); },
      [] { (void)Variant(1.0).AsDate(); },
      [] { (void)Variant::FromString("x").AsOleStr(); },
      [] { (void)Variant(std::u16string(u"x")).AsString(); },
      [] { (void)Variant(int32_t{1}).AsSmallint(); },
      [] { (void)Variant::FromError(1).AsInteger(); },
      [] { (void)Variant::Null().AsInteger(); },
      [] { (void)Variant().AsBoolean(); },
  };
  // The lambdas have no names, so a failure gives the index: case 0 is a currency read as int64.
  // Case 6 reads the integer 1 as a smallint, which must fail although the value would fit.
  for (size_t i = 0; i < std::size(wrongReads); ++i) {
    EXPECT_THROW(wrongReads[i](), VariantError) << "case " << i;
  }
  // EXPECT_THROW cannot look at the message, so one read is repeated by hand. It names the stored
  // type first and the requested one second: 3 is integer and 2 is smallint, as in the table.
  try {
    (void)Variant(int32_t{1}).AsSmallint();
    ADD_FAILURE() << "read an integer as a smallint";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Variant of type 3 read as type 2");
  }
}

TEST(PlatformVariant, EqualityNeedsTheSameKindAndTheSamePayload) {
  EXPECT_EQ(Variant(), Variant());
  EXPECT_EQ(Variant::Null(), Variant::Null());
  EXPECT_NE(Variant(), Variant::Null());
  // Both sides are built from 5, but the kinds are 6 and 20, so they differ.
  EXPECT_NE(Variant::FromCurrency(5), Variant(int64_t{5}));
  EXPECT_NE(Variant::FromDate(2.0), Variant(2.0));
  EXPECT_NE(Variant::FromString("a"), Variant(std::u16string(u"a")));
  EXPECT_NE(Variant(int16_t{1}), Variant(int32_t{1}));
  EXPECT_NE(Variant(int32_t{1}), Variant(int32_t{2}));
  // Equality of doubles follows floating-point rules, under which NaN is unequal even to itself.
  // Comparing the stored bytes instead would break this.
  const double nan = std::nan("");
  EXPECT_NE(Variant(nan), Variant(nan));
}

}  // namespace
}  // namespace platform
