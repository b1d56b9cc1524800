/*
 * Moves column values between record buffers and TBmxVariant, switching on the column type to pick
 * the matching field codec in each direction. Reading turns a codec's report of no value into a
 * null variant, while writing tests the number against the type's range before the codec is
 * called. The check for allowed values is separate and stricter, and the writer does not call it,
 * so a caller that wants column rules such as length, enum count or nullability enforced must ask
 * first. GUIDs travel as text in variants, so both directions go through the two GUID text
 * functions.
 */
#include "brenmox/tables/bmxcolumnvalues.h"

#include <algorithm>
#include <cstdio>

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Both bounds are inclusive. The test runs on 64 bits before any narrowing cast, so 40000 meant
// for a SmallInt is refused instead of wrapping to -25536.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Gives 0 to 15 in either letter case, or -1 for any other character, which ReadHex takes as its
// stop signal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos`.
bool ReadHex(std::string_view text, std::size_t pos, int digits, uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    // The position is not checked against the text's length; StringToGuid makes sure of the 38
    // characters before the first call.
    const int h = HexValue(text[pos + std::size_t(i)]);
    if (h < 0) return false;
    // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31. At
    // most 16 digits fit.
    value = value << 4 | uint64_t(h);
  }
  return true;
}

// A character without an ANSI counterpart does not survive this, which is why
// IsAllowedVariantValue converts back and compares.
std::string Narrow(std::u16string_view text) { return platform::WideToAnsi(text); }

// Writes a text into a string column. A short text of ASCII characters
// alone (a key, a code, a name) narrows to the same bytes one by one, in
// place of a string made for it.
void WriteNarrowed(TRecordBuffer buffer, uint32_t offset, uint32_t size, bool nullable, int16_t level,
                   std::u16string_view text) {
  char ascii[256];
  // The length is tested first, so the copy below stays within the array; a longer text, or one
  // with any character from 0x80 up, takes the general conversion.
  if (text.size() <= sizeof ascii && std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
    for (std::size_t i = 0; i < text.size(); ++i) ascii[i] = char(text[i]);
    // The final false says "not null": an empty text also comes this way and reaches the codec as
    // an empty string, not as a null.
    WriteAnsiString(buffer, offset, size, nullable, level, std::string_view(ascii, text.size()), false);
    return;
  }
  WriteAnsiString(buffer, offset, size, nullable, level, Narrow(text), false);
}

}  // namespace

std::string GuidToString(const TGUID& g) {
  // The text takes 38 characters and a terminating zero, so 40 bytes hold it.
  char buffer[40];
  // The first three fields print as numbers padded with zeros, so a D1 of 0x1A becomes 0000001A;
  // the D4 bytes print in array order, two before the last hyphen and six after it.
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.D1),
                unsigned(g.D2), unsigned(g.D3), g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6],
                g.D4[7]);
  return buffer;
}

bool StringToGuid(std::string_view text, TGUID& guid) {
  // The length comes first, as it makes the fixed positions readable. The hex groups then start at
  // 1, 10, 15, 20 and 25, and the last one ends at 36, just before the brace.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  uint64_t v;
  // Filled aside and copied out only at the end, so a text that fails halfway leaves the caller's
  // GUID as it was.
  TGUID g;
  if (!ReadHex(text, 1, 8, v)) return false;
  g.D1 = uint32_t(v);
  if (!ReadHex(text, 10, 4, v)) return false;
  g.D2 = uint16_t(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  g.D3 = uint16_t(v);
  // D4 is split by the last hyphen: its first two bytes stand at 20 and 22, the other six at 25,
  // 27 and so on to 35.
  for (int i = 0; i < 2; ++i) {
    if (!ReadHex(text, 20 + std::size_t(2 * i), 2, v)) return false;
    g.D4[std::size_t(i)] = uint8_t(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!ReadHex(text, 25 + std::size_t(2 * i), 2, v)) return false;
    g.D4[std::size_t(2 + i)] = uint8_t(v);
  }
  guid = g;
  return true;
}

void ReadBmxVariant(TConstRecordBuffer buffer, int16_t type, uint32_t offset, uint32_t size, bool nullable,
                    int16_t level, TBmxVariant& value) {
  switch (type) {
    case bctChar: {
      char c = 0;
      if (ReadChar(buffer, offset, size, nullable, level, c))
        BmxVariantSetStringValue(value, platform::AnsiToWide(std::string(1, c)));
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctString: {
      // Decoded into the value's own text through a buffer kept by the
      // thread: reading a row's text allocates nothing once both are grown.
      thread_local std::string s;
      if (ReadAnsiString(buffer, offset, size, nullable, level, s)) {
        // Makes the value a string before its text is filled in place.
        BmxVariantSetStringValue(value, u"");
        value.Text.resize(s.size());
        // One byte gives one wide character, so both lengths agree. The cast to uint8_t keeps
        // bytes from 0x80 up from turning negative where char is signed.
        for (size_t i = 0; i < s.size(); ++i) value.Text[i] = platform::AnsiCharToWide(uint8_t(s[i]));
      } else {
        BmxVariantSetNullValue(value);
      }
      return;
    }
    case bctSmallInt: {
      int16_t v = 0;
      if (ReadInt16(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctFloat: {
      double v = 0;
      if (ReadDouble(buffer, offset, size, nullable, level, v))
        BmxVariantSetDoubleValue(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    // A Boolean comes out as the plain number in its byte, not reduced to 0 or 1.
    case bctByte:
    case bctBoolean: {
      uint8_t v = 0;
      if (ReadUInt8(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctDate: {
      int32_t v = 0;
      // A stored 0 is no date and reads as null, even when the codec reports a value.
      if (ReadInt32(buffer, offset, size, nullable, level, v) && v != 0)
        BmxVariantSetDateValue(value, DatumInTage(v));
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctEnum: {
      uint8_t v = 0;
      if (ReadEnum(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctRecordId:
    case bctLongInt:
    case bctLinkPosition: {
      int32_t v = 0;
      if (ReadInt32(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctLink: {
      int32_t v = 0;
      if (ReadLink(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    // Reads as the integer 0, not as null, without touching the buffer.
    case bctRelation: BmxVariantSetInt64Value(value, 0); return;
    case bctTime: {
      int64_t v = 0;
      if (ReadTicks(buffer, offset, size, nullable, level, v))
        BmxVariantSetTimeValue(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctTimeStamp: {
      TBmxTimeStamp ts;
      // As with dates, a zero date part makes the whole stamp null, whatever its time part holds.
      if (ReadTimeStamp(buffer, offset, size, nullable, level, ts) && ts.Date != 0)
        BmxVariantSetDateTimeValue(value, ts);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctWideString: {
      std::u16string s;
      if (ReadWideString(buffer, offset, size, nullable, level, s))
        BmxVariantSetStringValue(value, s);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctHugeInt: {
      int64_t v = 0;
      if (ReadInt64(buffer, offset, size, nullable, level, v))
        BmxVariantSetInt64Value(value, v);
      else
        BmxVariantSetNullValue(value);
      return;
    }
    case bctGuid: {
      TGUID g;
      if (ReadGuid(buffer, offset, size, nullable, level, g))
        BmxVariantSetStringValue(value, platform::AnsiToWide(GuidToString(g)));
      else
        BmxVariantSetNullValue(value);
      return;
    }
    default: return;  // Memo, Blob, WideMemo, 14, 15: no value in the record
  }
}

int16_t WriteBmxVariant(TRecordBuffer buffer, int16_t type, uint32_t offset, uint32_t size, bool nullable,
                        int16_t level, const TBmxVariant& value) {
  constexpr int16_t kOutOfRange = -81;
  const bool isNull = BmxVariantIsNull(value);
  // Null counts as 0, which lies within every range tested below, so a null gets past the checks
  // and the isNull argument tells the codec what to store.
  const int64_t n = isNull ? 0 : BmxVariantGetInt64(value);
  try {
    switch (type) {
      case bctChar: {
        // An empty text is stored as null too. Of a longer text only the first character is kept:
        // "Yes" is written as Y.
        const bool empty = isNull || value.Text.empty();
        const char c = empty ? '\0' : Narrow(value.Text.substr(0, 1))[0];
        WriteChar(buffer, offset, size, nullable, level, c, empty);
        return 0;
      }
      case bctString:
        if (isNull)
          WriteAnsiString(buffer, offset, size, nullable, level, std::string_view(), true);
        else
          WriteNarrowed(buffer, offset, size, nullable, level, value.Text);
        return 0;
      case bctSmallInt:
        if (!InRange(n, -32768, 32767)) return kOutOfRange;
        WriteInt16(buffer, offset, size, nullable, level, int16_t(n), isNull);
        return 0;
      case bctFloat:
        WriteDouble(buffer, offset, size, nullable, level, isNull ? 0.0 : BmxVariantGetDouble(value), isNull);
        return 0;
      // These three share one byte and its full range, so a Boolean of 2 or an enum number beyond
      // the last value is written; only IsAllowedVariantValue refuses them.
      case bctByte:
      case bctBoolean:
      case bctEnum:
        if (!InRange(n, 0, 255)) return kOutOfRange;
        WriteUInt8(buffer, offset, size, nullable, level, uint8_t(n), isNull);
        return 0;
      case bctDate:
        // Turns the variant's day number back into the stored form, the reverse of DatumInTage in
        // the reader.
        WriteInt32(buffer, offset, size, nullable, level, isNull ? 0 : TageInDatum(int32_t(n)), isNull);
        return 0;
      // A memo or blob column takes a 32-bit number here, not its contents, although
      // ReadBmxVariant gives nothing back for these types.
      case bctMemo:
      case bctBlob:
      case bctRecordId:
      case bctLink:
      case bctLongInt:
      case bctLinkPosition:
        if (!InRange(n, -2147483648LL, 2147483647LL)) return kOutOfRange;
        WriteInt32(buffer, offset, size, nullable, level, int32_t(n), isNull);
        return 0;
      // Ticks fill 64 bits, as does the variant's integer, so there is no range to test; the same
      // holds for HugeInt.
      case bctTime: WriteTicks(buffer, offset, size, nullable, level, n, isNull); return 0;
      case bctTimeStamp:
        WriteTimeStamp(buffer, offset, size, nullable, level,
                       isNull ? TBmxTimeStamp{} : BmxVariantGetAsTimeStamp(value), isNull);
        return 0;
      case bctWideString:
        WriteWideString(buffer, offset, size, nullable, level, isNull ? std::u16string_view() : value.Text, isNull);
        return 0;
      case bctHugeInt: WriteInt64(buffer, offset, size, nullable, level, n, isNull); return 0;
      case bctGuid: {
        TGUID g;
        // Null is tested first so that no text is parsed for it, and g is used only after a
        // successful parse.
        if (!isNull && !StringToGuid(Narrow(value.Text), g)) return kOutOfRange;
        WriteGuid(buffer, offset, size, nullable, level, isNull ? TGUID{} : g, isNull);
        return 0;
      }
      default: return 0;  // Relation, 14, 15, WideMemo and unknown types hold nothing here
    }
  } catch (const std::exception&) {
    // A failure while converting or encoding is reported with the same code as a value out of
    // range, so the caller cannot tell them apart.
    return kOutOfRange;
  }
}

bool IsAllowedVariantValue(const TBmxColumnDef& column, const TBmxVariant& value) {
  // For a null only the column's nullability counts; its type is not looked at.
  if (BmxVariantIsNull(value)) return column.GetNullable();
  try {
    // The kind must match exactly, with no conversion between numbers: the integer 3 is refused in
    // a Float column, which takes only a real.
    const int16_t kind = value.Kind;
    const int64_t n = BmxVariantGetInt64(value);
    switch (column.ColumnType) {
      case bctChar: return kind == bvkString && value.Text.size() <= 1;
      case bctString: {
        if (kind != bvkString) return false;
        // The cast is unchecked and relies on a column of this type being a string column
        // definition.
        const auto& def = static_cast<const TBmxStringColumnDef&>(column);
        if (int64_t(value.Text.size()) > def.GetMaxLen()) return false;
        // Only a text that comes back unchanged from ANSI is allowed, so no character is lost
        // silently when it is written.
        return platform::AnsiToWide(Narrow(value.Text)) == value.Text;
      }
      case bctSmallInt: return kind == bvkInteger && InRange(n, -32768, 32767);
      case bctFloat: return kind == bvkReal;
      case bctByte: return kind == bvkInteger && InRange(n, 0, 255);
      case bctBoolean: return kind == bvkInteger && (n == 0 || n == 1);
      case bctDate: return kind == bvkDate;
      case bctMemo:
      case bctBlob: return kind == bvkInteger;
      case bctEnum: {
        if (kind != bvkInteger) return false;
        const auto& def = static_cast<const TBmxEnumColumnDef&>(column);
        // Enum values are numbered from 1: with three values 1 to 3 are allowed, and 0 only where
        // the column is nullable.
        return InRange(n, 1, int64_t(def.Values.size())) || (n == 0 && column.GetNullable());
      }
      case bctRecordId: return kind == bvkInteger && InRange(n, 1, 2147483647);
      case bctLink: return kind == bvkInteger && (InRange(n, 1, 2147483647) || (n == 0 && column.GetNullable()));
      case bctTime: return kind == bvkTime;
      case bctLongInt: return kind == bvkInteger && InRange(n, -2147483648LL, 2147483647LL);
      case bctTimeStamp: return kind == bvkDateTime;
      case bctWideString: {
        if (kind != bvkString) return false;
        const auto& def = static_cast<const TBmxStringColumnDef&>(column);
        // Stored wide, so the length is the only limit and no round trip through ANSI is needed.
        return int64_t(value.Text.size()) <= def.GetMaxLen();
      }
      case bctHugeInt: return kind == bvkInteger;
      case bctGuid: {
        if (kind != bvkString) return false;
        // An empty text stands for a missing GUID and follows the same rule as null.
        if (value.Text.empty()) return column.GetNullable();
        TGUID g;
        return StringToGuid(Narrow(value.Text), g) && !(g == TGUID{});
      }
      // Relation, WideMemo and unknown types allow no value but null, although WriteBmxVariant
      // returns 0 for them.
      default: return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// The order of the arguments matters: a Float a accepts a LongInt b, but a LongInt a does not
// accept a Float b.
bool IsCompatibleColumnType(int16_t a, int16_t b) {
  auto in = [](int16_t t, std::initializer_list<int16_t> set) {
    for (int16_t s : set)
      if (s == t) return true;
    return false;
  };
  const std::initializer_list<int16_t> texts = {bctChar, bctString, bctMemo, bctWideString, bctWideMemo};
  const std::initializer_list<int16_t> integers = {bctSmallInt, bctByte,    bctEnum,   bctRecordId,
                                                   bctLink,     bctLongInt, bctHugeInt};
  if (in(a, texts)) return in(b, texts);
  if (a == bctFloat)
    return in(b, {bctSmallInt, bctFloat, bctByte, bctRecordId, bctLink, bctLongInt, bctHugeInt});
  if (in(a, integers)) return in(b, integers);
  // These types match only themselves. A type in none of the groups, such as Relation, matches
  // nothing, not even its own kind.
  if (in(a, {bctBoolean, bctDate, bctBlob, bctTime, bctTimeStamp, bctGuid})) return a == b;
  return false;
}

}  // namespace brenmox
