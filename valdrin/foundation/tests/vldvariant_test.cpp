/*
 * Exercises TVldVariant, the engine's typed value that can be null: storing and reading with
 * conversion, sharing or copying buffers, casting, arithmetic, comparison and the stored form. A
 * value without a type takes that of the setter called on it; one with a type has the input
 * converted into it, so several tests call Clear() or take a new variable between types.
 * Arithmetic and comparison depend on a common type for both operands, which VldCommonType checks
 * by itself. Errors are read as native codes through CodeOf. Tests built on VldVariantTest also
 * require the engine's allocated size to end where it began.
 */
#include "valdrin/foundation/vldvariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldtypesroutines.h"
#include "valdrin/foundation/tests/vldtestcodes.h"

namespace valdrin {
namespace {

// A memory stream holding the given bytes, positioned at its start.
std::unique_ptr<TVldMemoryStream> StreamOf(const std::string& bytes) {
  // The length comes from the string's size, so zeros inside the bytes are kept; the rewind is
  // needed because writing leaves the position at the end.
  auto stream = std::make_unique<TVldMemoryStream>();
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream->SetPosition(0);
  return stream;
}

// Copies straight from the stream's memory and so leaves its position alone.
std::string BytesOf(TVldMemoryStream& stream) {
  return std::string(static_cast<const char*>(stream.GetMemory()), static_cast<size_t>(stream.GetSize()));
}

// Every test leaves the engine's allocation count as it found it.
class VldVariantTest : public ::testing::Test {
protected:
  void SetUp() override { Before = MemoryManager().GetAllocatedSize(); }
  // Runs after the locals of the test body are destroyed, so a buffer still counted here was lost
  // by the value or the call that took it.
  void TearDown() override { EXPECT_EQ(MemoryManager().GetAllocatedSize(), Before); }
  int64_t Before = 0;
};

TEST_F(VldVariantTest, EmptyTextsAreNullAndNullsReadAsEmptyText) {
  TVldVariant s(bftVarchar);
  s.SetDataAsString("x");
  EXPECT_FALSE(s.GetIsNull());
  s.SetDataAsString("");
  EXPECT_TRUE(s.GetIsNull());
  // A null reads as empty text but has no number to give: the integer getter raises 30016 instead
  // of answering 0.
  EXPECT_EQ(s.GetDataAsString(), "");
  TVldVariant w;
  w.SetDataAsWideString(u"");
  EXPECT_TRUE(w.GetIsNull());
  // Even an empty text gives an untyped value its type, so the result is a null wide text and not
  // a null of no type.
  EXPECT_EQ(w.GetDataType(), bftWideVarchar);
  std::string message;
  EXPECT_EQ(CodeOf([&] { s.GetDataAsSignedInt32(); }, &message), 30016);
  EXPECT_EQ(message, "Value is Null - Native error: 30016");
  EXPECT_EQ(CodeOf([&] { s.CheckDataForNull(); }), 30016);
}

TEST_F(VldVariantTest, SettersStoreIntoTheValuesOwnType) {
  TVldVariant text(bftVarchar);
  // The type set by the constructor wins over the setter: the number is stored as the text 5, one
  // character long.
  text.SetDataAsSignedInt32(5);
  EXPECT_EQ(text.GetDataType(), bftVarchar);
  EXPECT_EQ(text.GetDataAsString(), "5");
  EXPECT_EQ(text.StrLen(), 1);

  TVldVariant untyped;
  untyped.SetDataAsDouble(2.5);
  EXPECT_EQ(untyped.GetDataType(), bftDouble);
  EXPECT_EQ(untyped.GetDataAsString(), "2.5");
  // 2.5 read as an integer gives 2, so the fraction does not round it up.
  EXPECT_EQ(untyped.GetDataAsSignedInt64(), 2);

  TVldVariant number(bftSignedInt16);
  number.SetDataAsString("-120");
  EXPECT_EQ(number.GetDataAsSignedInt16(), -120);
  number.SetDataAsSignedInt16(7);  // same type: the buffer is reused
  EXPECT_EQ(number.GetDataAsSignedInt32(), 7);
}

TEST_F(VldVariantTest, OutOfRangeIntegersAreRefusedInsteadOfWrapped) {
  TVldVariant byte(bftUnsignedInt8);
  // 300 does not fit in an unsigned byte; wrapped, it would become 44. The refused value must not
  // be stored in part, so the variant is still null.
  EXPECT_EQ(CodeOf([&] { byte.SetDataAsSignedInt32(300); }), 30051);
  EXPECT_TRUE(byte.GetIsNull());
  byte.SetDataAsSignedInt32(255);
  EXPECT_EQ(byte.GetDataAsUnsignedInt8(), 255);

  TVldVariant cardinal(bftUnsignedInt32);
  // 4000000000 fits 32 unsigned bits but lies above 2147483647, the largest signed value. The same
  // stored number is therefore refused as a signed 32-bit integer and accepted as a 64-bit one.
  cardinal.SetDataAsString("4000000000");
  EXPECT_EQ(cardinal.GetDataAsUnsignedInt32(), 4000000000u);
  EXPECT_EQ(CodeOf([&] { cardinal.GetDataAsSignedInt32(); }), 30051);
  EXPECT_EQ(cardinal.GetDataAsSignedInt64(), 4000000000);
}

TEST_F(VldVariantTest, EveryStorageTypeKeepsItsValue) {
  TVldVariant v;
  v.SetDataAsSignedInt8(-128);
  EXPECT_EQ(v.GetDataAsSignedInt8(), -128);
  // Clear() without an argument drops the type as well as the data. Without it the next setter
  // would convert into the old type, and 65535 cannot be held in a signed byte.
  v.Clear();
  v.SetDataAsUnsignedInt16(65535);
  EXPECT_EQ(v.GetDataAsUnsignedInt16(), 65535);
  v.Clear();
  v.SetDataAsSignedInt64(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.GetDataAsSignedInt64(), std::numeric_limits<int64_t>::min());
  v.Clear();
  v.SetDataAsSingle(0.1f);
  EXPECT_EQ(v.GetDataAsSingle(), 0.1f);
  v.Clear();
  v.SetDataAsExtended(1.0L / 3);
  // An extended is kept in ten bytes, whatever size the compiler gives a long double.
  EXPECT_EQ(v.GetDataSize(), 10);
  EXPECT_EQ(v.GetDataAsExtended(), 1.0L / 3);
  v.Clear();
  v.SetDataAsCurrency(12.3456);
  EXPECT_EQ(v.GetDataAsCurrency(), 12.3456);
  v.Clear();
  v.SetDataAsBoolean(true);
  EXPECT_EQ(v.GetDataSize(), 2);
  // True is stored as 0xFFFF, and the stored form writes these bytes as they are.
  EXPECT_EQ(*static_cast<const uint16_t*>(v.GetData()), 0xFFFF);
  EXPECT_TRUE(v.GetDataAsBoolean());
  v.Clear();
  v.SetDataAsTDate(EncodeDate(2004, 1, 15));
  EXPECT_EQ(v.GetDataType(), bftDate);
  // Days are numbered from 1 January of year 1 as day 1: 2003 full years give 2003 * 365 + 485
  // leap days = 731580, and 15 January adds 15.
  EXPECT_EQ(v.GetDataAsVldDate(), 731595);
  EXPECT_EQ(v.GetDataAsTDate(), EncodeDate(2004, 1, 15));
  v.Clear();
  v.SetDataAsTTime(0.5);
  // Times are milliseconds since midnight, so half a day is 43200000.
  EXPECT_EQ(v.GetDataAsVldTime(), 43200000);
  EXPECT_EQ(v.GetDataAsTTime(), 0.5);
  v.Clear();
  const double moment = EncodeDate(2004, 1, 15) + EncodeTime(10, 20, 30, 0);
  v.SetDataAsTDateTime(moment);
  // 10:20:30 is 37230 seconds, stored as 37230000 milliseconds next to the day number. Back as one
  // floating-point number the moment may differ in its last bits, so the next check allows a small
  // difference.
  EXPECT_EQ(v.GetDataAsVldDateTime(), (TVldDateTime{731595, 37230000}));
  EXPECT_DOUBLE_EQ(v.GetDataAsTDateTime(), moment);
  EXPECT_EQ(v.GetDataAsString(), "2004-01-15 10:20:30");
  v.Clear();
  v.SetDataAsWideString(u"\u20AC\u00E9");
  EXPECT_EQ(v.GetDataAsWideString(), u"\u20AC\u00E9");
  // The narrow text uses the Windows-1252 code page, where the euro sign is 0x80 and the accented
  // e is 0xE9. StrLen counts characters, so the two wide units give 2 and not 4.
  EXPECT_EQ(v.GetDataAsString(), "\x80\xE9");
  EXPECT_EQ(v.StrLen(), 2);
  EXPECT_EQ(CodeOf([&] { v.SetDataAsTDate(1e300); }), 30051);
}

TEST_F(VldVariantTest, AssignCopiesOrShares) {
  TVldVariant source;
  source.SetDataAsString("shared");
  TVldVariant copy, reference;
  copy.Assign(source, true);
  reference.Assign(source, false);
  EXPECT_NE(copy.GetData(), source.GetData());
  // With false the target points at the source's own bytes, so the source has to keep them for as
  // long as the reference is read.
  EXPECT_EQ(reference.GetData(), source.GetData());
  EXPECT_TRUE(reference.GetIsReference());
  EXPECT_EQ(copy.GetDataAsString(), "shared");
  EXPECT_EQ(reference.GetDataAsString(), "shared");
  // Writing to a reference must first detach it and give it a buffer of its own.
  reference.SetDataAsString("own");  // never writes into the source's buffer
  EXPECT_EQ(source.GetDataAsString(), "shared");
  EXPECT_FALSE(reference.GetIsReference());
  TVldVariant null(bftDouble);
  // Assigning a null releases the old text and still brings over the type of the source.
  copy.Assign(null, true);
  EXPECT_TRUE(copy.GetIsNull());
  EXPECT_EQ(copy.GetDataType(), bftDouble);
}

// One variant given texts one after another (a parameter bound row after
// row): each reads back as given, whatever the one before it held, and an
// empty text is null however long the text before it was.
TEST_F(VldVariantTest, ATextSetAgainAndAgainReadsAsTheLastOne) {
  struct Step {
    const char* Name;
    TVldBaseFieldType Type;
    const char* Text;
  };
  const Step steps[] = {
      {"text", bftVarchar, "abcdefgh"},          {"text of the same length", bftVarchar, "hgfedcba"},
      {"shorter text", bftVarchar, "abc"},       {"longer text", bftVarchar, "abcdefghijkl"},
      {"empty text", bftVarchar, ""},            {"text after an empty one", bftVarchar, "abcdefghijkl"},
      {"wide text", bftWideVarchar, "abcd"},     {"wide text of the same length", bftWideVarchar, "dcba"},
      {"empty wide text", bftWideVarchar, ""},  {"wide text after an empty one", bftWideVarchar, "abcd"},
  };
  // Both values live through the whole loop; a fresh variant in each step would not show what is
  // left over from the text before.
  TVldVariant v(bftVarchar), w(bftWideVarchar);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    if (step.Type == bftWideVarchar) {
      std::u16string wide;
      // Widens one char at a time, which is right here because the texts are plain ASCII.
      for (const char* c = step.Text; *c; ++c) wide.push_back(static_cast<char16_t>(*c));
      w.SetDataAsWideString(wide);
      EXPECT_EQ(w.GetIsNull(), wide.empty());
      EXPECT_EQ(w.GetDataAsWideString(), wide);
    } else {
      v.SetDataAsString(step.Text);
      EXPECT_EQ(v.GetIsNull(), *step.Text == 0);
      EXPECT_EQ(v.GetDataAsString(), step.Text);
    }
  }
}

// One variant taking copies of values one after another (as a parameter
// row after row): each copy reads as its source, keeps the source's type
// when the size is the same, and owns its bytes, so a later change of the
// source or of the copy never shows in the other.
TEST_F(VldVariantTest, ACopyTakenAgainAndAgainHoldsEachValueOnItsOwn) {
  struct Step {
    const char* Name;
    TVldBaseFieldType Type;
    const char* Text;  // nil: a null of Type; integer types read it as a number
  };
  // Neighbouring steps are chosen for their sizes. The text abc takes 4 bytes with its terminator,
  // just like the integer before it, so a copy that reuses the buffer because the size matches
  // still has to change the type.
  const Step steps[] = {
      {"text", bftVarchar, "abcdef"},       {"text of the same length", bftVarchar, "uvwxyz"},
      {"integer", bftSignedInt32, "5"},           {"integer again", bftSignedInt32, "-7"},
      {"text as long as an integer", bftVarchar, "abc"}, {"null", bftVarchar, nullptr},
      {"text after a null", bftVarchar, "abcdef"},       {"shorter text", bftVarchar, "ab"},
  };
  TVldVariant copy;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    TVldVariant source(step.Type);
    if (step.Text && step.Type == bftSignedInt32) source.SetDataAsSignedInt32(std::atoi(step.Text));
    else if (step.Text) source.SetDataAsString(step.Text);
    copy.Assign(source, true);
    EXPECT_EQ(copy.GetDataType(), step.Type);
    ASSERT_EQ(copy.GetIsNull(), step.Text == nullptr);
    if (!step.Text) continue;
    EXPECT_FALSE(copy.GetIsReference());
    EXPECT_NE(copy.GetData(), source.GetData());
    EXPECT_EQ(copy.GetDataSize(), source.GetDataSize());
    // An integer source is compared through its text as well: -7 reads as the text -7.
    EXPECT_EQ(copy.GetDataAsString(), step.Text);
    // Spoils the source on purpose. The last byte is left alone so that a text keeps its
    // terminator.
    std::memset(const_cast<void*>(source.GetData()), 'Z', static_cast<size_t>(source.GetDataSize() - 1));
    EXPECT_EQ(copy.GetDataAsString(), step.Text) << "a change of the source stays out of the copy";
  }
  // A copy of a variant that shares the copy's own bytes (the buffer was
  // once freed before it was read).
  TVldVariant shared;
  shared.Assign(copy, false);
  // Here source and target share one buffer, so the bytes must be read before the old buffer of
  // the target is released. The value is still the ab of the last step.
  copy.Assign(shared, true);
  EXPECT_EQ(copy.GetDataAsString(), "ab");
}

TEST_F(VldVariantTest, SetDataAndCopyDataToAddress) {
  char external[] = "abc";
  TVldVariant v;
  // The size 4 counts the terminator. With false the variant uses the array itself; with true,
  // further down, it takes a copy, which is why changing external afterwards does not show.
  v.SetData(external, 4, bftVarchar, false);
  EXPECT_TRUE(v.GetIsReference());
  EXPECT_EQ(v.GetDataAsString(), "abc");
  v.SetData(external, 4, bftVarchar, true);
  EXPECT_FALSE(v.GetIsReference());
  external[0] = 'x';
  EXPECT_EQ(v.GetDataAsString(), "abc");
  char out[8] = {};
  // Three bytes are too few for abc and its terminator: the copy is refused, not cut.
  EXPECT_EQ(CodeOf([&] { v.CopyDataToAddress(out, 3); }), 20056);
  EXPECT_TRUE(v.CopyDataToAddress(out, 8));
  EXPECT_STREQ(out, "abc");
  // A room of -1 stands for no limit.
  EXPECT_TRUE(v.CopyDataToAddress(out, -1));
  char empty[] = "";
  // An empty text copies nothing and answers false, just as the null after it does.
  v.SetData(empty, 1, bftVarchar, true);
  EXPECT_FALSE(v.CopyDataToAddress(out, 8));
  v.Clear(bftSignedInt32);
  EXPECT_FALSE(v.CopyDataToAddress(out, 8));
  // A null has no length; -1 keeps it apart from an empty text.
  EXPECT_EQ(v.StrLen(), -1);
}

// A text read from a field brings the field's whole room: the text, its
// terminator and the zeros after it. Copied into a narrower field, what has
// to fit is the text with its terminator (varbytes: up to their last byte
// that is not zero), and the rest of the room is zeroed; a value that does
// not fit is refused, never cut.
TEST_F(VldVariantTest, ATextFromAWiderFieldFitsANarrowerOneByItsOwnLength) {
  struct Case {
    TVldBaseFieldType Type;
    std::string Field;  // the source field's bytes: its room
    int32_t Room;       // the target's room
    std::string Copied; // the target's bytes after the copy; empty: refused with 20056
  };
  const std::string z(1, '\0');
  // Puts a zero after each character, which is the little-endian UTF-16 form of ASCII text.
  const auto wide = [](const std::string& Narrow) {
    std::string units;
    for (char c : Narrow) units += std::string{c, '\0'};
    return units;
  };
  // In the narrow cases eight characters and a terminator just fill the room of 9, and nine
  // characters would need 10. In the wide ones eight units take 16 bytes and the terminator 2,
  // exactly 18. Varbytes 01 00 02 need three bytes, up to the 02; fixed bytes count at their full
  // 11 and do not fit in 5.
  const Case cases[] = {
      {bftVarchar, "b2" + std::string(9, '\0'), 9, "b2" + std::string(7, '\0')},
      {bftChar, "b2" + std::string(9, '\0'), 9, "b2" + std::string(7, '\0')},
      {bftVarchar, "abcdefgh" + std::string(3, '\0'), 9, "abcdefgh" + z},
      {bftVarchar, "abcdefghi" + std::string(2, '\0'), 9, ""},
      {bftVarchar, "abcdefghij" + z, 9, ""},
      // No terminator in the buffer at all.
      {bftVarchar, "abcdefghijk", 9, ""},
      {bftWideVarchar, wide("b2") + std::string(18, '\0'), 18, wide("b2") + std::string(14, '\0')},
      {bftWideChar, wide("b2") + std::string(18, '\0'), 18, wide("b2") + std::string(14, '\0')},
      {bftWideVarchar, wide("abcdefgh") + std::string(6, '\0'), 18, wide("abcdefgh") + std::string(2, '\0')},
      {bftWideVarchar, wide("abcdefghi") + std::string(4, '\0'), 18, ""},
      // A unit whose high byte is zero next to one whose low byte is: no
      // terminator, since units start at even offsets.
      {bftWideVarchar, std::string("a\0\0b", 4) + wide("cdefghi") + std::string(4, '\0'), 18, ""},
      {bftWideVarchar, std::string("\x01\x41\0\x42", 4) + std::string(18, '\0'), 18,
       std::string("\x01\x41\0\x42", 4) + std::string(14, '\0')},
      // Varbytes end at their last byte that is not zero, a zero inside
      // them being one of their bytes; fixed bytes keep their whole size.
      {bftVarBytes, std::string("\x01\0\x02", 3) + std::string(8, '\0'), 5, std::string("\x01\0\x02\0\0", 5)},
      {bftVarBytes, "\x01\x02\x03\x04\x05" + std::string(6, '\0'), 5, "\x01\x02\x03\x04\x05"},
      {bftVarBytes, "\x01\x02\x03\x04\x05\x06" + std::string(5, '\0'), 5, ""},
      {bftBytes, "\x01\x02" + std::string(9, '\0'), 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.Type)) + " room " + std::to_string(c.Room));
    std::string field = c.Field;
    TVldVariant v;
    v.SetData(field.data(), static_cast<int32_t>(field.size()), c.Type, true);
    // The target is filled with 0x7F beforehand, so a byte of the room that the copy fails to zero
    // shows in the comparison.
    std::string target(static_cast<size_t>(c.Room), '\x7f');
    if (c.Copied.empty()) {
      // Target and data are what they were in the accepted cases; the size needed is the
      // difference, and one byte too many has to raise.
      EXPECT_EQ(CodeOf([&] { v.CopyDataToAddress(target.data(), c.Room); }), 20056);
      continue;
    }
    EXPECT_TRUE(v.CopyDataToAddress(target.data(), c.Room));
    EXPECT_EQ(target, c.Copied);
  }
}

TEST_F(VldVariantTest, CastAndSetDataType) {
  TVldVariant v;
  v.SetDataAsString("42");
  v.Cast(bftSignedInt32);
  EXPECT_EQ(v.GetDataType(), bftSignedInt32);
  EXPECT_EQ(v.GetDataAsSignedInt32(), 42);
  v.SetDataType(bftDate);
  // An integer turned into a date is taken as its day number, so 42 stays 42 in the new type.
  EXPECT_EQ(v.GetDataAsVldDate(), 42);
  v.SetDataType(bftLogical);  // Date -> Logical converts
  EXPECT_TRUE(v.GetDataAsBoolean());
  v.SetDataType(bftDate);  // Logical -> Date has no conversion: a null Date
  EXPECT_TRUE(v.GetIsNull());
  EXPECT_EQ(v.GetDataType(), bftDate);

  char clob[] = {'h', 'i'};
  TVldVariant memo;
  // A memo holds just its bytes, without a terminator. Casting it to text has to add one, which
  // makes 2 bytes into 3; read as text without it, the value would run past its buffer.
  memo.SetData(clob, 2, bftClob, true);
  memo.Cast(bftVarchar);
  EXPECT_EQ(memo.GetDataSize(), 3);
  EXPECT_EQ(memo.GetDataAsString(), "hi");
  TVldVariant null(bftVarchar);
  // Casting a null converts nothing and changes the type alone.
  null.Cast(bftDouble);
  EXPECT_TRUE(null.GetIsNull());
  EXPECT_EQ(null.GetDataType(), bftDouble);
}

TEST_F(VldVariantTest, AdditionHandlesNullsAsTextsAndNumbersExpect) {
  TVldVariant xy, nullText(bftVarchar), x, five, nullInt(bftSignedInt32);
  xy.SetDataAsString("xy");
  // For texts a null counts as nothing, on either side, so the other operand is the result. For
  // numbers a null makes the sum null.
  xy.Add(nullText);
  EXPECT_EQ(xy.GetDataAsString(), "xy");
  x.SetDataAsString("x");
  nullText.Add(x);
  EXPECT_EQ(nullText.GetDataAsString(), "x");
  five.SetDataAsSignedInt32(5);
  five.Add(nullInt);
  EXPECT_TRUE(five.GetIsNull());
  TVldVariant y;
  y.SetDataAsString("y");
  xy.Add(y);
  EXPECT_EQ(xy.GetDataAsString(), "xyy");
  TVldVariant wide, n;
  wide.SetDataAsWideString(u"\u03A9=");
  n.SetDataAsSignedInt32(3);
  // A number added to a text is first turned into text, here in the wide type of the left operand.
  wide.Add(n);
  EXPECT_EQ(wide.GetDataAsWideString(), u"\u03A9=3");
}

TEST_F(VldVariantTest, IntegerArithmeticWrapsInTheCommonWidth) {
  struct Case {
    TVldBaseFieldType LeftType;
    int64_t Left;
    TVldBaseFieldType RightType;
    int64_t Right;
    char Op;
    TVldBaseFieldType ResultType;
    int64_t Result;
  };
  // The result is cut to the common type: 127 + 1 becomes -128 in a signed byte, while a signed
  // and an unsigned byte meet in 16 bits, where 300 fits. 3 - 5 is 65536 - 2 = 65534, and
  // 10000000000 less twice 4294967296 is 1410065408. Division cuts toward zero, so -7 / 2 is -3.
  // The lowest 64-bit value divided by -1 has no positive counterpart and comes back as itself.
  const Case cases[] = {
      {bftSignedInt8, 127, bftSignedInt8, 1, '+', bftSignedInt8, -128},
      {bftSignedInt8, 100, bftUnsignedInt8, 200, '+', bftSignedInt16, 300},
      {bftUnsignedInt16, 3, bftUnsignedInt16, 5, '-', bftUnsignedInt16, 65534},
      {bftSignedInt32, -7, bftSignedInt32, 2, '/', bftSignedInt32, -3},
      {bftSignedInt64, std::numeric_limits<int64_t>::min(), bftSignedInt64, -1, '/', bftSignedInt64,
       std::numeric_limits<int64_t>::min()},
      {bftSignedInt32, 100000, bftSignedInt32, 100000, '*', bftSignedInt32, 1410065408},
      {bftUnsignedInt32, 4000000000, bftSignedInt8, 1, '+', bftSignedInt64, 4000000001},
  };
  for (const Case& c : cases) {
    TVldVariant l(c.LeftType), r(c.RightType);
    // The 64-bit setter converts into the type given to the constructor, so one setter serves the
    // integer types of the table.
    l.SetDataAsSignedInt64(c.Left);
    r.SetDataAsSignedInt64(c.Right);
    switch (c.Op) {
      case '+': l.Add(r); break;
      case '-': l.Sub(r); break;
      case '*': l.Mul(r); break;
      default: l.Division(r); break;
    }
    EXPECT_EQ(l.GetDataType(), c.ResultType) << c.Left << c.Op << c.Right;
    EXPECT_EQ(l.GetDataAsSignedInt64(), c.Result) << c.Left << c.Op << c.Right;
  }
}

TEST_F(VldVariantTest, FloatCurrencyAndLogicalArithmetic) {
  TVldVariant a, b;
  a.SetDataAsSignedInt32(3);
  b.SetDataAsDouble(0.5);
  a.Mul(b);
  // The result is stored in the left operand, whose type changes to the common one: an integer
  // times a double turns the left value into a double.
  EXPECT_EQ(a.GetDataType(), bftDouble);
  EXPECT_EQ(a.GetDataAsDouble(), 1.5);
  TVldVariant money, two;
  money.SetDataAsCurrency(10);
  two.SetDataAsSignedInt16(4);
  money.Division(two);
  EXPECT_EQ(money.GetDataType(), bftCurrency);
  EXPECT_EQ(money.GetDataAsCurrency(), 2.5);
  TVldVariant t, f;
  t.SetDataAsBoolean(false);
  f.SetDataAsBoolean(true);
  // Multiplying logicals is not a logical AND here: the left value starts as false and is expected
  // to end as true.
  t.Mul(f);
  EXPECT_TRUE(t.GetDataAsBoolean());
}

TEST_F(VldVariantTest, DivisionFaultsAreReportedAs30128) {
  struct Case {
    TVldBaseFieldType Type;
    double Left, Right;
    const char* Message;
  };
  // Zero divisors have three texts: integers and dates report a plain division by zero, 1.0 / 0 a
  // floating-point one, and 0.0 / 0 an invalid operation. 1e308 / 1e-308 would be 1e616, beyond
  // the largest double, and counts as an overflow.
  const Case cases[] = {
      {bftSignedInt32, 1, 0, "Division error: Division by zero - Native error: 30128"},
      {bftDouble, 1, 0, "Division error: Floating point division by zero - Native error: 30128"},
      {bftDouble, 0, 0, "Division error: Invalid floating point operation - Native error: 30128"},
      {bftDouble, 1e308, 1e-308, "Division error: Floating point overflow - Native error: 30128"},
      {bftDate, 5, 0, "Division error: Division by zero - Native error: 30128"},
  };
  for (const Case& c : cases) {
    TVldVariant l(c.Type), r(c.Type);
    // Doubles need their own setter, since 1e-308 passed as an integer would become 0.
    if (c.Type == bftDouble) {
      l.SetDataAsDouble(c.Left);
      r.SetDataAsDouble(c.Right);
    } else {
      l.SetDataAsSignedInt32(static_cast<int32_t>(c.Left));
      r.SetDataAsSignedInt32(static_cast<int32_t>(c.Right));
    }
    std::string message;
    EXPECT_EQ(CodeOf([&] { l.Division(r); }, &message), 30128);
    EXPECT_EQ(message, c.Message);
  }
}

TEST_F(VldVariantTest, NonNumericOperandsAreRefusedPerOperator) {
  TVldVariant text, other, blob;
  text.SetDataAsString("a");
  other.SetDataAsString("b");
  std::string message;
  // The code names the operator: 30124 for adding, 30125 for subtracting, 30126 for multiplying
  // and 30127 for dividing. Adding two texts joins them, so a blob is needed to make Add refuse.
  EXPECT_EQ(CodeOf([&] { text.Sub(other); }, &message), 30125);
  EXPECT_EQ(message, "Not numeric argument in numeric operator '-' - Native error: 30125");
  EXPECT_EQ(CodeOf([&] { text.Mul(other); }), 30126);
  EXPECT_EQ(CodeOf([&] { text.Division(other); }), 30127);
  char bytes[] = {1, 0};
  blob.SetData(bytes, 2, bftBlob, true);
  TVldVariant one;
  one.SetDataAsSignedInt32(1);
  EXPECT_EQ(CodeOf([&] { blob.Add(one); }), 30124);
  // A logical and a currency have no common type, as the table in VldCommonType states, so both
  // being valid values does not help.
  TVldVariant flag, money;
  flag.SetDataAsBoolean(true);
  money.SetDataAsCurrency(1);
  EXPECT_EQ(CodeOf([&] { flag.Add(money); }), 30124);
}

TEST_F(VldVariantTest, DateTimeArithmeticCarriesAndBorrowsWholeDays) {
  TVldVariant a, b;
  // The milliseconds add up to 90000000, one day of 86400000 and 3600000 more, so the carry makes
  // the days 10 + 1 + 1 = 12.
  a.SetDataAsVldDateTime({10, 80000000});
  b.SetDataAsVldDateTime({1, 10000000});
  a.Add(b);
  EXPECT_EQ(a.GetDataAsVldDateTime(), (TVldDateTime{12, 3600000}));

  // 5 days 01:00 minus 0 days 02:00 is 4 days 23:00, whatever way it is written.
  TVldVariant c, d, expected;
  c.SetDataAsVldDateTime({5, 3600000});
  d.SetDataAsVldDateTime({0, 7200000});
  // 3600000 - 7200000 is negative, so one day is borrowed: 86400000 - 3600000 = 82800000 and 4
  // days. The result has to be in this normal form, or comparing it with the same moment written
  // directly would not give equal.
  c.Sub(d);
  EXPECT_EQ(c.GetDataAsVldDateTime(), (TVldDateTime{4, 82800000}));
  expected.SetDataAsVldDateTime({4, 82800000});
  EXPECT_EQ(c.Compare(expected, false, false, false), cmprEqual);
}

TEST_F(VldVariantTest, InvertValueNegatesInTheValuesWidth) {
  TVldVariant u;
  u.SetDataAsUnsignedInt8(200);
  // In eight bits the negative of 200 is 256 - 200 = 56. For -128 the result 128 does not fit and
  // wraps back to -128.
  u.InvertValue();
  EXPECT_EQ(u.GetDataAsUnsignedInt8(), 56);
  TVldVariant s;
  s.SetDataAsSignedInt8(-128);
  s.InvertValue();
  EXPECT_EQ(s.GetDataAsSignedInt8(), -128);
  TVldVariant d;
  d.SetDataAsDouble(2.5);
  d.InvertValue();
  EXPECT_EQ(d.GetDataAsDouble(), -2.5);
  TVldVariant e;
  e.SetDataAsExtended(2.5L);
  e.InvertValue();
  EXPECT_EQ(e.GetDataAsExtended(), -2.5L);
  TVldVariant flag;
  flag.SetDataAsBoolean(true);
  // Inverting a logical is a NOT. Doing it twice must bring back the full 0xFFFF, not a 1.
  flag.InvertValue();
  EXPECT_FALSE(flag.GetDataAsBoolean());
  flag.InvertValue();
  EXPECT_EQ(*static_cast<const uint16_t*>(flag.GetData()), 0xFFFF);
  TVldVariant null(bftSignedInt32);
  // A null stays a null and raises nothing, although other types without a negative, such as the
  // time below, are refused.
  null.InvertValue();
  EXPECT_TRUE(null.GetIsNull());
  TVldVariant time;
  time.SetDataAsVldTime(5);
  std::string message;
  EXPECT_EQ(CodeOf([&] { time.InvertValue(); }, &message), 30123);
  EXPECT_EQ(message, "Cannot invert value with not numeric type 'TIME' - Native error: 30123");
}

TEST(VldCommonType, CombinesOperandTypes) {
  struct Case {
    TVldBaseFieldType A, B;
    // The purpose can change the answer: a text and a date meet as text for arithmetic but as a
    // date for comparison, so that differently written dates can be equal.
    bool ForComparison;
    TVldBaseFieldType Common;
  };
  const Case cases[] = {
      {bftChar, bftVarchar, false, bftVarchar},       {bftWideChar, bftVarchar, false, bftWideChar},
      {bftVarchar, bftWideVarchar, false, bftWideVarchar}, {bftVarchar, bftDouble, false, bftVarchar},
      {bftVarchar, bftDate, false, bftVarchar},       {bftVarchar, bftDate, true, bftDate},
      {bftClob, bftChar, false, bftChar},             {bftWideClob, bftVarchar, false, bftWideVarchar},
      {bftWideClob, bftChar, false, bftWideChar},     {bftClob, bftClob, false, bftChar},
      {bftClob, bftWideClob, false, bftWideChar},     {bftClob, bftSignedInt32, false, bftUnknown},
      {bftSignedInt8, bftUnsignedInt8, false, bftSignedInt16}, {bftUnsignedInt16, bftSignedInt16, false, bftSignedInt32},
      {bftSignedInt32, bftUnsignedInt16, false, bftSignedInt32}, {bftSignedInt8, bftUnsignedInt32, false, bftSignedInt64},
      {bftUnsignedInt8, bftUnsignedInt32, false, bftUnsignedInt32}, {bftSignedInt32, bftSingle, false, bftSingle},
      {bftSignedInt32, bftTime, false, bftTime},       {bftSignedInt32, bftLogical, false, bftSignedInt32},
      {bftSignedInt32, bftCurrency, false, bftCurrency}, {bftSingle, bftExtended, false, bftExtended},
      {bftDouble, bftCurrency, false, bftCurrency},   {bftCurrency, bftDouble, false, bftDouble},
      {bftDouble, bftLogical, false, bftDouble},      {bftDate, bftTime, false, bftDateTime},
      {bftDate, bftDate, false, bftDate},             {bftTime, bftLogical, false, bftUnknown},
      {bftLogical, bftCurrency, false, bftUnknown},   {bftBlob, bftBlob, false, bftUnknown},
      {bftBytes, bftVarchar, false, bftUnknown},      {bftLogical, bftLogical, false, bftLogical},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetCommonDataType(c.A, c.B, c.ForComparison), c.Common) << int(c.A) << "," << int(c.B);
    // The order of the operands does not matter, except for double with currency, where the second
    // one decides: double and currency give currency, currency and double give double. Both orders
    // stand in the table, so the swapped check leaves them out.
    if (!(c.A == bftDouble && c.B == bftCurrency) && !(c.A == bftCurrency && c.B == bftDouble)) {
      EXPECT_EQ(GetCommonDataType(c.B, c.A, c.ForComparison), c.Common) << int(c.B) << "," << int(c.A);
    }
  }
  // The overload for field types follows the same widening, a signed and an unsigned byte giving a
  // 16-bit type, and in addition keeps the auto-increment type whichever side it is on.
  EXPECT_EQ(GetCommonDataType(aftAutoIncInteger, aftSmallint, false), aftAutoIncInteger);
  EXPECT_EQ(GetCommonDataType(aftSmallint, aftAutoIncInteger, false), aftAutoIncInteger);
  EXPECT_EQ(GetCommonDataType(aftShortint, aftByte, false), aftSmallint);
}

TEST_F(VldVariantTest, ComparesAcrossTypesAndWithNulls) {
  TVldVariant small, word;
  small.SetDataAsSignedInt8(-1);
  word.SetDataAsUnsignedInt16(65535);
  // The two meet in a wider signed type. Taken as 16 unsigned bits, -1 would be 65535 and the
  // values would look equal.
  EXPECT_EQ(small.Compare(word, true, false, false), cmprLower);

  TVldVariant paris, par;
  paris.SetDataAsString("Paris");
  par.SetDataAsString("par");
  // With both last flags set, par matches the start of Paris regardless of case; with the last one
  // off the same pair no longer counts as equal.
  EXPECT_EQ(paris.Compare(par, true, true, true), cmprEqual);
  EXPECT_EQ(paris.Compare(par, true, true, false), cmprGreater);

  TVldVariant text, date;
  text.SetDataAsString("2004-01-15");
  date.SetDataAsTDate(EncodeDate(2004, 1, 15));
  // The text is read as a date because the comparison asks for the common type of text and date,
  // which is then the date.
  EXPECT_EQ(text.Compare(date, true, false, false), cmprEqual);

  TVldVariant null(bftDouble), nullToo(bftSignedInt32);
  // With the first flag set, a null gives its own result that says which side was null. With it
  // off, nulls take part in the order: below a value and equal to each other, even across types.
  EXPECT_EQ(null.Compare(word, true, false, false), cmprLeftNull);
  EXPECT_EQ(word.Compare(null, true, false, false), cmprRightNull);
  EXPECT_EQ(null.Compare(nullToo, true, false, false), cmprBothNull);
  EXPECT_EQ(null.Compare(word, false, false, false), cmprLower);
  EXPECT_EQ(null.Compare(nullToo, false, false, false), cmprEqual);
  // Here a null is passed as a null buffer pointer; it comes before a value, and two nulls tie.
  EXPECT_EQ(CompareValueBuffersForOrder(nullptr, word.GetData(), bftDouble, bftUnsignedInt16, true, false, -1, false),
            -1);
  EXPECT_EQ(CompareValueBuffersForOrder(nullptr, nullptr, bftDouble, bftDouble, true, true, -1, false), 0);

  TVldVariant nan, one;
  nan.SetDataAsDouble(std::nan(""));
  one.SetDataAsDouble(1);
  // NaN is neither lower nor greater than 1, and a pair that is neither counts as equal.
  EXPECT_EQ(nan.Compare(one, true, false, false), cmprEqual);

  TVldVariant no, yes;
  no.SetDataAsBoolean(false);
  yes.SetDataAsBoolean(true);
  // True is stored as 0xFFFF, which read as a signed number would be -1 and sort below false;
  // logicals have to be compared as truth values.
  EXPECT_EQ(no.Compare(yes, true, false, false), cmprLower);

  TVldVariant early, late;
  early.SetDataAsVldDateTime({10, 5});
  late.SetDataAsVldDateTime({10, 6});
  // The day numbers are the same, so the milliseconds decide.
  EXPECT_EQ(late.Compare(early, true, false, false), cmprGreater);

  TVldVariant padded;
  padded.SetDataAsString("Paris ");
  EXPECT_EQ(paris.Compare(padded, true, false, false), cmprLower);  // blanks count
}

TEST_F(VldVariantTest, IncompatibleComparisonsRaise) {
  char bytes[] = {'a', 0};
  TVldVariant blob, memo;
  blob.SetData(bytes, 2, bftBlob, true);
  memo.SetData(bytes, 1, bftClob, true);
  std::string message;
  // Two kinds of refusal: a blob and a memo have no common type and give 30044, while two blobs
  // share their type and are still refused, with 30047.
  EXPECT_EQ(CodeOf([&] { blob.Compare(memo, true, false, false); }, &message), 30044);
  EXPECT_EQ(message, "Cannot compare Incompatible DataTypes: 'BLOB' and 'MEMO' - Native error: 30044");
  TVldVariant otherBlob;
  otherBlob.SetData(bytes, 2, bftBlob, true);
  EXPECT_EQ(CodeOf([&] { blob.Compare(otherBlob, true, false, false); }), 30047);
  // Two memos compare by their texts, read no further than their sizes.
  char a[] = {'a', 'b'}, b[] = {'a', 'c'};
  TVldVariant m1, m2;
  m1.SetData(a, 2, bftClob, true);
  m2.SetData(b, 2, bftClob, true);
  EXPECT_EQ(m1.Compare(m2, true, false, false), cmprLower);
}

TEST_F(VldVariantTest, StoredFormRoundTripsEveryType) {
  TVldMemoryStream stream;
  TVldVariant values[8];
  values[0].SetDataAsString("text");
  values[1].SetDataAsWideString(u"\u20AC");
  values[2].SetDataAsSignedInt64(-2);
  values[3].SetDataAsExtended(1.0L / 7);
  values[4].SetDataAsVldDateTime({731595, 1});
  values[5].SetDataAsBoolean(true);
  // A null with a type, and after it a memo without a terminator, the two forms that are easiest
  // to store with a wrong size.
  values[6].Clear(bftDouble);
  char clob[] = {'m', 'e', 'm', 'o'};
  values[7].SetData(clob, 4, bftClob, true);
  for (const TVldVariant& v : values) v.SaveToStream(stream);
  stream.SetPosition(0);
  for (const TVldVariant& v : values) {
    // The target starts with a type that none of the values has, so the type it ends with must
    // come from the stream.
    TVldVariant back(bftSignedInt8);
    back.LoadFromStream(stream);
    EXPECT_EQ(back.GetDataType(), v.GetDataType());
    EXPECT_EQ(back.GetIsNull(), v.GetIsNull());
    EXPECT_EQ(back.GetDataSize(), v.GetDataSize());
    if (!v.GetIsNull()) {
      EXPECT_EQ(std::memcmp(back.GetData(), v.GetData(), v.GetDataSize()), 0);
    }
  }
  // The loads must use up exactly what the saves wrote; a byte too few or too many would also put
  // the next value in the stream out of step.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

TEST_F(VldVariantTest, StoredFormIsLittleEndianPieceByPiece) {
  TVldMemoryStream nullStream;
  TVldVariant null(bftDouble);
  null.SaveToStream(nullStream);
  // A null is two bytes, its type and the mark 0xFF; neither size nor data follows, so a reader
  // must stop there.
  EXPECT_EQ(BytesOf(nullStream), std::string("\x0D\xFF", 2));
  TVldMemoryStream intStream;
  TVldVariant number;
  number.SetDataAsSignedInt32(0x01020304);
  number.SaveToStream(intStream);
  // Type byte 7, a zero for not null, the size 4 in four bytes and then the number itself, both
  // with the low byte first.
  EXPECT_EQ(BytesOf(intStream), std::string("\x07\x00\x04\x00\x00\x00\x04\x03\x02\x01", 10));
}

TEST_F(VldVariantTest, DamagedStoredFormsGiveCleanErrors) {
  struct Case {
    std::string Bytes;
    int32_t Code;
  };
  // The code tells which piece was bad: 10183 the type, 10184 the null mark, 10185 a size or data
  // that the stream cannot deliver, 10186 a size that contradicts the type. Two bytes for a 32-bit
  // integer are such a contradiction, and so are a text whose last byte is not zero and three
  // bytes of wide text.
  const Case cases[] = {
      {std::string(""), 10183},                                       // nothing at all
      {std::string("\x07", 1), 10184},                                // no null byte
      {std::string("\x07\x00\x04\x00", 4), 10185},                    // size cut short
      {std::string("\x07\x00\x04\x00\x00\x00\x01\x02", 8), 10185},    // data beyond the end
      {std::string("\x1A\x00", 2), 10183},                            // no such type
      {std::string("\x07\x00\x02\x00\x00\x00\x01\x02", 8), 10186},    // size does not fit the type
      {std::string("\x07\x00\xFF\xFF\xFF\xFF", 6), 10185},            // negative size
      {std::string("\x07\x00\xFF\xFF\xFF\x7F", 6), 10185},            // enormous size
      {std::string("\x03\x00\x02\x00\x00\x00\x61\x62", 8), 10186},    // text without terminator
      {std::string("\x04\x00\x03\x00\x00\x00\x61\x00\x00", 9), 10186},  // odd wide size
      {std::string("\x00\x00\x01\x00\x00\x00\x00", 7), 10186},        // a value of no type
  };
  for (const Case& c : cases) {
    const auto stream = StreamOf(c.Bytes);
    TVldVariant v;
    v.SetDataAsString("previous");
    EXPECT_EQ(CodeOf([&] { v.LoadFromStream(*stream); }), c.Code) << ::testing::PrintToString(c.Bytes);
    // The earlier text must be gone: after a failed load the value is a null, neither the old
    // content nor a half-read one.
    EXPECT_TRUE(v.GetIsNull());
  }
}

TEST_F(VldVariantTest, SizesInMemory) {
  // For texts the second argument is a length in characters and the terminator is added: 10 narrow
  // ones take 11 bytes, 10 wide ones 22. Varbytes gain one byte too, while extended and memo have
  // a fixed size and ignore the length.
  EXPECT_EQ(GetDataSizeInMemory(bftChar, 10), 11);
  EXPECT_EQ(GetDataSizeInMemory(bftWideVarchar, 10), 22);
  EXPECT_EQ(GetDataSizeInMemory(bftExtended, 0), 10);
  EXPECT_EQ(GetDataSizeInMemory(bftClob, 500), 10);
  EXPECT_EQ(GetDataSizeInMemory(bftVarBytes, 7), 8);
  // Given a pointer instead of a length, the size is measured on the text itself, terminator
  // included: 4 bytes for abc and 6 for two wide units.
  EXPECT_EQ(GetDataSizeInMemory(bftVarchar, static_cast<const void*>("abc")), 4);
  EXPECT_EQ(GetDataSizeInMemory(bftWideChar, static_cast<const void*>(u"ab")), 6);
  EXPECT_EQ(CodeOf([] { GetDataSizeInMemory(bftBFile, 1); }), 30050);
  EXPECT_EQ(CodeOf([] { GetDataSizeInMemory(bftUnknown, 1); }), 30050);
}

TEST_F(VldVariantTest, AllocMemAndSetDataReportsFailuresInsteadOfLeavingNil) {
  // A value that cannot get its buffer must not silently turn null.
  void* data = reinterpret_cast<void*>(1);
  int32_t size = 0;
  EXPECT_EQ(CodeOf([&] { AllocMemAndSetData(bftBFile, "x", data, size); }), 30050);
  EXPECT_EQ(data, nullptr);
  AllocMemAndSetData(bftVarchar, "abc", data, size);
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(static_cast<const char*>(data), "abc");
  // The buffer belongs to the caller and goes back to the memory manager it came from; left out,
  // the fixture's size check would fail.
  MemoryManager().FreeMem(data);
}

TEST(VldExtended, TenByteFormRoundTrips) {
  // The values reach past the range of a double, up to 1e4000 and down to the smallest denormal,
  // so a detour through double would lose them.
  const long double values[] = {0.0L, -0.0L, 1.0L, -2.5L, 1.0L / 3, 1e-4940L, 1e4000L,
                                std::numeric_limits<long double>::infinity(), std::numeric_limits<long double>::max(),
                                std::numeric_limits<long double>::denorm_min()};
  for (long double v : values) {
    uint8_t bytes[10];
    ExtendedToBytes(v, bytes);
    EXPECT_EQ(BytesToExtended(bytes), v);
  }
  uint8_t one[10];
  ExtendedToBytes(1.0L, one);
  // The low byte comes first: eight bytes of mantissa whose top bit is the explicit leading 1,
  // then the exponent 0x3FFF, which is 16383, the bias, for a power of 0.
  const uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(std::memcmp(one, expected, 10), 0);
  uint8_t nan[10];
  ExtendedToBytes(std::numeric_limits<long double>::quiet_NaN(), nan);
  // A NaN is unequal even to itself, so it cannot go through the loop above.
  EXPECT_TRUE(std::isnan(BytesToExtended(nan)));
}

}  // namespace
}  // namespace valdrin

namespace valdrin {
namespace {

TEST(VldVariantThreads, ConversionsAndComparisonsNeedNoSharedState) {
  // Text-to-number conversions and collation run on several threads at once
  // and give what one thread gives.
  auto work = [] {
    // Mismatches are counted and returned, and the checks happen on the main thread after the
    // workers are done.
    int wrong = 0;
    for (int i = 0; i < 300; ++i) {
      TVldVariant text, number, other;
      text.SetDataAsString("12.5");
      number.SetDataAsDouble(text.GetDataAsDouble());
      other.SetDataAsString("12,5");
      wrong += number.GetDataAsDouble() != 12.5;
      // As texts 12,5 and 12.5 first differ at the third character, where the comma sorts before
      // the point.
      wrong += other.Compare(text, false, true, false) != cmprLower;
      wrong += number.GetDataAsString() != "12.5";
    }
    return wrong;
  };
  int results[4] = {};
  std::thread threads[4];
  // Each thread writes its own slot of results, so no lock is needed. The index is captured by
  // value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 4; ++t) threads[t] = std::thread([&, t] { results[t] = work(); });
  // The joins must come before the results are read and before the arrays and work, which the
  // threads use by reference, go out of scope.
  for (std::thread& th : threads) th.join();
  for (int r : results) EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace valdrin
