// Copying a value between two data-set fields: the seven cases of
// AssignField, over two small data sets in memory.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/tests/toy_dataset.h"
#include "valdrin/foundation/vldconverts.h"

namespace valdrin {
namespace {

using platform::TField;
using platform::Variant;
using platform::testing::ToyColumn;
using platform::testing::ToyDataSet;

// Source and destination are both built from this list, so a case can name any column on either
// side, even the same one on both. The short names are the keys that the From and To members look
// up.
std::vector<ToyColumn> Columns() {
  using namespace platform;
  return {{"VB", ftVarBytes, 4}, {"L", ftLargeint}, {"BL", ftBlob},   {"G", ftGraphic}, {"W", ftWideString, 10},
          {"I", ftInteger},      {"S", ftString, 20}, {"F", ftFloat}, {"M", ftMemo}};
}

// Writes upper-case pairs parted by one space, so {0, 255} gives "00 FF". An empty vector gives an
// empty string, which stays distinct from the "null" that Bytes returns.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    // The high half of the byte comes first: 0xE9 gives digit 14, 'E', then digit 9.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

struct AssignCase {
  const char* Name;
  const char* From;
  const char* To;
  std::function<void(TField*)> SetSource;  // nullptr: a null source
  std::function<void(TField*)> SetDest;    // what Dest holds before
  std::function<std::string(TField*)> Read;
  // The text Read must return, except for the marker "unwritten", which asks for the count of
  // change events instead.
  const char* Expected;
};

class AssignFieldCases : public ::testing::TestWithParam<AssignCase> {};

// Each case gets fresh data sets, so nothing carries over between cases. The source row is posted
// before the copy, while the destination row stays in its append and is read from there.
TEST_P(AssignFieldCases, CopyByTheFirstCaseThatApplies) {
  const AssignCase& c = GetParam();
  ToyDataSet source(nullptr, Columns()), dest(nullptr, Columns());
  source.Open();
  source.Append();
  if (c.SetSource) c.SetSource(source.FieldByName(c.From));
  source.Post();
  dest.Open();
  dest.Append();
  if (c.SetDest) c.SetDest(dest.FieldByName(c.To));
  int writes = 0;
  // Hooked up only after SetDest has run, so that preparing the old value does not count as a
  // write.
  dest.FieldByName(c.To)->OnChange = [&](TField*) { ++writes; };
  AssignField(source.FieldByName(c.From), dest.FieldByName(c.To));
  std::string got = c.Read(dest.FieldByName(c.To));
  // Reading an equal value back cannot show whether it was written again, so this case is judged
  // by the change events.
  if (std::string(c.Expected) == "unwritten") got = writes == 0 ? "unwritten" : "written";
  EXPECT_EQ(got, c.Expected) << c.Name;
}

// A value that survives is shown after "value ", so a failing case tells what was left in the
// field.
std::string Null(TField* f) { return f->IsNull() ? "null" : "value " + f->AsString(); }
std::string Bytes(TField* f) { return f->IsNull() ? "null" : Hex(f->AsBytes()); }
std::string Text(TField* f) { return f->IsNull() ? "null" : f->AsString(); }

void SetBytes(TField* f, std::vector<uint8_t> b) { f->SetAsBytes(b); }

// In the graphic cases the second four bytes hold a length, low byte first. With 3 and three bytes
// after it the header is dropped; with 9 and a single byte after it everything is kept; with 0 and
// nothing after it the destination ends up null. The numbers 5000000000 and 3e9 exceed a signed
// 32-bit integer, so a detour through one would show. The "2,5" case relies on a comma as decimal
// separator.
INSTANTIATE_TEST_SUITE_P(
    Seven, AssignFieldCases,
    ::testing::Values(
        // 1. variable bytes: raw bytes, and only when the values differ.
        AssignCase{"varbytes to varbytes", "VB", "VB", [](TField* f) { SetBytes(f, {1, 2, 3}); }, nullptr, Bytes,
                   "01 02 03"},
        AssignCase{"varbytes to a blob", "VB", "BL", [](TField* f) { SetBytes(f, {0, 255}); }, nullptr, Bytes, "00 FF"},
        AssignCase{"equal varbytes are not written", "VB", "VB", [](TField* f) { SetBytes(f, {7}); },
                   [](TField* f) { SetBytes(f, {7}); }, Bytes, "unwritten"},
        AssignCase{"null varbytes clear", "VB", "VB", nullptr, [](TField* f) { SetBytes(f, {7}); }, Bytes, "null"},
        // 2. 64-bit integers keep all their bits.
        AssignCase{"largeint to text", "L", "S", [](TField* f) { f->SetAsLargeInt(5000000000LL); }, nullptr, Text,
                   "5000000000"},
        AssignCase{"null largeint clears", "L", "I", nullptr, [](TField* f) { f->SetAsInteger(3); }, Null, "null"},
        // 3. BLOB to BLOB, without a graphic's header.
        AssignCase{"graphic header skipped", "G", "BL",
                   [](TField* f) { SetBytes(f, {1, 0, 0, 1, 3, 0, 0, 0, 'a', 'b', 'c'}); }, nullptr, Bytes, "61 62 63"},
        AssignCase{"header with another length kept", "BL", "BL",
                   [](TField* f) { SetBytes(f, {1, 0, 0, 1, 9, 0, 0, 0, 'a'}); }, nullptr, Bytes,
                   "01 00 00 01 09 00 00 00 61"},
        AssignCase{"header alone leaves nothing", "G", "M", [](TField* f) { SetBytes(f, {1, 0, 0, 1, 0, 0, 0, 0}); },
                   [](TField* f) { f->SetAsString("old"); }, Bytes, "null"},
        AssignCase{"short blob copied whole", "BL", "BL", [](TField* f) { SetBytes(f, {1, 0}); }, nullptr, Bytes,
                   "01 00"},
        // 4. wide text into a BLOB as UTF-16 code units.
        AssignCase{"wide text to blob", "W", "BL", [](TField* f) { f->SetAsWideString(u"h\u00e9\u20ac"); }, nullptr,
                   Bytes, "68 00 E9 00 AC 20"},
        // 5. a BLOB into wide text, an odd last byte dropped.
        AssignCase{"blob to wide text", "BL", "W", [](TField* f) { SetBytes(f, {0x68, 0, 0xE9, 0, 0xAC, 0x20, 0x41}); },
                   nullptr, [](TField* f) { return f->AsWideString() == u"h\u00e9\u20ac" ? "same" : "different"; },
                   "same"},
        // 6. into a 64-bit integer.
        AssignCase{"integer to largeint", "I", "L", [](TField* f) { f->SetAsInteger(-7); }, nullptr, Text, "-7"},
        AssignCase{"float beyond 32 bits to largeint", "F", "L", [](TField* f) { f->SetAsFloat(3e9); }, nullptr, Text,
                   "3000000000"},
        AssignCase{"null to largeint stays null", "I", "L", nullptr, [](TField* f) { f->SetAsLargeInt(1); }, Null,
                   "null"},
        // 7. everything else by the field's own assignment.
        AssignCase{"integer to text", "I", "S", [](TField* f) { f->SetAsInteger(12); }, nullptr, Text, "12"},
        AssignCase{"text to float", "S", "F", [](TField* f) { f->SetAsString("2,5"); }, nullptr, Text, "2,5"},
        AssignCase{"null text clears", "S", "I", nullptr, [](TField* f) { f->SetAsInteger(1); }, Null, "null"}));

// Text into an integer has no case of its own and falls to the field's own assignment, whose error
// must reach the caller unchanged.
TEST(AssignField, AValueTheDestinationCannotHoldRaisesTheFieldsError) {
  ToyDataSet source(nullptr, Columns()), dest(nullptr, Columns());
  source.Open();
  source.Append();
  source.FieldByName("S")->SetAsString("abc");
  source.Post();
  dest.Open();
  dest.Append();
  try {
    AssignField(source.FieldByName("S"), dest.FieldByName("I"));
    // Reached only when AssignField returns normally.
    FAIL();
  } catch (const platform::EConvertError& e) {
    // The message quotes the source's text but names the destination field, so it shows which side
    // refused the value.
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value for field 'I'");
  }
}

}  // namespace
}  // namespace valdrin
