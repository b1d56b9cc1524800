/*
 * Converts between the engine's field types, dates and texts and those of the platform's dataset
 * layer, and copies values from one dataset field to another. One constant table relates type
 * names, advanced types, base types and platform types; each mapping is a first-match search in
 * it, and several type predicates go through the same mapping. Dates pass between engine day
 * numbers with milliseconds and the platform's floating-point days, with ISO texts read digit
 * group by digit group. LIKE-style matching shares one template for narrow and wide text. The
 * functions keep no state between calls, so they can be called in any order.
 */
#include "valdrin/foundation/vldconverts.h"

#include <cmath>
#include <limits>

#include "platform/db/dataset.h"
#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/streams.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldstrutils.h"

namespace valdrin {
namespace {

// One row ties a name to its three type codes. No column is unique: ftWideString stands in four
// rows, and a search by it ends at WIDECHAR. A new row placed above existing ones can therefore
// change what an old key maps to, while one placed below them only adds keys not yet present.
struct TypeName {
  const char* Name;
  TVldAdvancedFieldType Aft;
  TVldBaseFieldType Bft;
  TFieldType Ft;
};

// The order matters: every mapping takes the first row that matches.
constexpr TypeName kTypeNames[] = {
    {"CHAR", aftChar, bftChar, ftFixedChar},
    {"FIXEDCHAR", aftChar, bftChar, ftFixedChar},
    {"STRING", aftString, bftVarchar, ftString},
    {"VARCHAR", aftString, bftVarchar, ftString},
    {"VARCHAR2", aftString, bftVarchar, ftString},
    {"WIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"FIXEDWIDECHAR", aftWideChar, bftWideChar, ftWideString},
    {"WIDESTRING", aftWideString, bftWideVarchar, ftWideString},
    {"WIDEVARCHAR", aftWideString, bftWideVarchar, ftWideString},
    {"SMALLINT", aftSmallint, bftSignedInt16, ftSmallint},
    {"SIGNEDINT16", aftSmallint, bftSignedInt16, ftSmallint},
    {"SHORTINT", aftShortint, bftSignedInt8, ftSmallint},
    {"SIGNEDINT8", aftShortint, bftSignedInt8, ftSmallint},
    {"INTEGER", aftInteger, bftSignedInt32, ftInteger},
    {"SIGNEDINT32", aftInteger, bftSignedInt32, ftInteger},
    {"LARGEINT", aftLargeint, bftSignedInt64, ftLargeint},
    {"INT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"SIGNEDINT64", aftLargeint, bftSignedInt64, ftLargeint},
    {"WORD", aftWord, bftUnsignedInt16, ftWord},
    {"UNSIGNEDINT16", aftWord, bftUnsignedInt16, ftWord},
    {"BYTE", aftByte, bftUnsignedInt8, ftWord},
    {"UNSIGNEDINT8", aftByte, bftUnsignedInt8, ftWord},
    {"CARDINAL", aftCardinal, bftUnsignedInt32, ftLargeint},
    {"UNSIGNEDINT32", aftCardinal, bftUnsignedInt32, ftLargeint},
    {"AUTOINC", aftAutoInc, bftSignedInt32, ftAutoInc},
    {"AUTOINCSHORTINT", aftAutoIncShortint, bftSignedInt8, ftAutoInc},
    {"AUTOINCSMALLINT", aftAutoIncSmallint, bftSignedInt16, ftAutoInc},
    {"AUTOINCINTEGER", aftAutoIncInteger, bftSignedInt32, ftAutoInc},
    {"AUTOINCLARGEINT", aftAutoIncLargeint, bftSignedInt64, ftLargeint},
    {"AUTOINCBYTE", aftAutoIncByte, bftUnsignedInt8, ftAutoInc},
    {"AUTOINCWORD", aftAutoIncWord, bftUnsignedInt16, ftAutoInc},
    {"AUTOINCCARDINAL", aftAutoIncCardinal, bftUnsignedInt32, ftAutoInc},
    {"FLOAT", aftDouble, bftDouble, ftFloat},
    {"FLOAT", aftDouble, bftDouble, ftBCD},
    {"SINGLE", aftSingle, bftSingle, ftFloat},
    {"DOUBLE", aftDouble, bftDouble, ftFloat},
    {"EXTENDED", aftExtended, bftExtended, ftFloat},
    {"LOGICAL", aftBoolean, bftLogical, ftBoolean},
    {"BOOLEAN", aftBoolean, bftLogical, ftBoolean},
    {"BOOL", aftBoolean, bftLogical, ftBoolean},
    {"BIT", aftBoolean, bftLogical, ftBoolean},
    {"CURRENCY", aftCurrency, bftCurrency, ftCurrency},
    {"MONEY", aftCurrency, bftCurrency, ftCurrency},
    {"DATE", aftDate, bftDate, ftDate},
    {"TIME", aftTime, bftTime, ftTime},
    {"DATETIME", aftDateTime, bftDateTime, ftDateTime},
    {"TIMESTAMP", aftTimeStamp, bftDateTime, ftTimeStamp},
    {"BYTES", aftBytes, bftBytes, ftBytes},
    {"VARBYTES", aftVarBytes, bftVarBytes, ftVarBytes},
    {"BLOB", aftBlob, bftBlob, ftBlob},
    {"BLOB", aftBlob, bftBlob, ftParadoxOle},
    {"BLOB", aftBlob, bftBlob, ftTypedBinary},
    {"BLOB", aftBlob, bftBlob, ftDBaseOle},
    {"BLOB", aftBlob, bftBlob, ftOraBlob},
    {"BLOB", aftBlob, bftBlob, ftOraClob},
    {"GRAPHIC", aftGraphic, bftBlob, ftGraphic},
    {"MEMO", aftMemo, bftClob, ftMemo},
    {"CLOB", aftMemo, bftClob, ftMemo},
    {"FORMATTEDMEMO", aftFormattedMemo, bftClob, ftFmtMemo},
    {"WIDEMEMO", aftWideMemo, bftWideClob, ftBlob},
    {"WIDECLOB", aftWideMemo, bftWideClob, ftMemo},
    {"GUID", aftGuid, bftChar, ftGuid},
};
// Stops the build when a row is added or lost by accident; a deliberate change of the table must
// change this number too.
static_assert(std::size(kTypeNames) == 62);

// Linear search that returns a pointer into the constant table, valid for the whole run, or null
// when no row matches. Each caller decides what null means: most answer an unknown type or name,
// FieldTypeToVldAdvFieldType raises.
template <class Pred>
const TypeName* FindRow(Pred pred) {
  for (const TypeName& row : kTypeNames)
    if (pred(row)) return &row;
  return nullptr;
}

// One group of digits of an ISO text; pos is 0-based and ends one past the
// character that stopped the group.
bool ReadDigitGroup(std::string_view text, int count, int& value, size_t& pos) {
  int digits = 0;
  int v = 0;
  while (pos < text.size() && text[pos] != ' ' && text[pos] != '-' && text[pos] != ':') {
    const char c = text[pos];
    if (c < '0' || c > '9') break;
    // Only the first nine digits enter the value, which keeps it within an int. Further digits are
    // still counted, so an overlong group fails the count check below.
    if (digits < 9) v = v * 10 + (c - '0');
    ++digits;
    ++pos;
  }
  // Steps over the stopping character. When the text itself ended the group, pos lands one past
  // its size, which ReadGroups has to allow for.
  ++pos;
  // The count must match exactly, so "5" fails where two digits are wanted; value is written only
  // on success.
  if (digits != count) return false;
  value = v;
  return true;
}

// Reads n groups in order and succeeds only when the text is used up after the last one. Empty
// text fails at the first group. After a failure the earlier entries of values may already be
// filled, so callers must not use them.
bool ReadGroups(std::string_view text, const int* counts, int n, int* values) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i)
    if (!ReadDigitGroup(text, counts[i], values[i], pos)) return false;
  // The comparison is >= because of the extra step after the last group: "2024-01-05" has 10
  // characters and leaves pos at 11.
  return pos >= text.size();
}

// Here "%" stands for a run of characters, empty included, and "_" for exactly one. For "abcb"
// against "%b", the first "b" matches but the pattern then ends with text left, so the search
// resumes at "c", fails there, and matches the final "b".
template <class Ch, class Same>
bool MatchPattern(const Ch* s, size_t slen, const Ch* p, size_t plen, bool useEscape, Ch esc, Same same) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t si = 0, pi = 0;
  size_t starP = kNone, starS = 0;
  // Classic matching with one point of return: after a "%" only the latest
  // one needs to be retried, which keeps the work proportional to the
  // lengths instead of growing with every "%" in the pattern.
  while (si < slen) {
    if (pi < plen && p[pi] == Ch('%')) {
      // Remembers the pattern position after the "%" and the text position where its run begins.
      // The run starts empty and grows only when a later comparison fails.
      starP = ++pi;
      starS = si;
      continue;
    }
    if (pi < plen) {
      if (p[pi] == Ch('_')) {
        ++si;
        ++pi;
        continue;
      }
      Ch pc = p[pi];
      size_t next = pi + 1;
      // The escape makes the following pattern character literal, so an escaped "%" or "_" reaches
      // the comparison below instead of the wildcard tests above. An escape that ends the pattern
      // has nothing to protect and is compared as itself.
      if (useEscape && pc == esc && next < plen) {
        pc = p[next];
        ++next;
      }
      if (same(pc, s[si])) {
        ++si;
        pi = next;
        continue;
      }
    }
    // Reached on a mismatch or when the pattern ran out before the text. Without an earlier "%"
    // nothing can be retried; otherwise its run takes one more character and matching restarts
    // just behind it.
    if (starP == kNone) return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < plen && p[pi] == Ch('%')) ++pi;
  // With the text used up, only "%" may remain in the pattern. Empty text thus matches an empty
  // pattern or one made of "%" alone.
  return pi == plen;
}

}  // namespace

// Rows that share an advanced type also share its base type, so here the result does not depend on
// row order. A new alias row must keep that.
TVldBaseFieldType AdvancedFieldTypeToBaseFieldType(TVldAdvancedFieldType aft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Aft == aft; });
  return row ? row->Bft : bftUnknown;
}

// Several advanced types share a base type, and the earliest row wins: bftSignedInt32 gives
// aftInteger rather than an autoincrement type, and bftChar gives aftChar rather than aftGuid.
TVldAdvancedFieldType BaseFieldTypeToAdvancedFieldType(TVldBaseFieldType bft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Bft == bft; });
  return row ? row->Aft : aftUnknown;
}

// The one mapping that raises for a type missing from the table instead of answering an unknown
// value. Narrower engine types cannot be recovered from a platform type: ftWord gives aftWord,
// although aftByte is also presented as ftWord.
TVldAdvancedFieldType FieldTypeToVldAdvFieldType(TFieldType ft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Ft == ft; });
  if (!row)
    throw EVldException(err::UnknownFieldDataType, "Unknown DataType: '%s'", {std::to_string(static_cast<int>(ft))});
  return row->Aft;
}

// Not reversible for every type: aftCardinal becomes ftLargeint, which FieldTypeToVldAdvFieldType
// turns into aftLargeint.
TFieldType VldAdvFieldTypeToFieldType(TVldAdvancedFieldType aft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Aft == aft; });
  return row ? row->Ft : ftUnknown;
}

// Among aliases the first row supplies the name, so aftString gives "STRING" and not "VARCHAR".
// StrToAft turns every name taken from the table back into the same advanced type.
std::string AftToStr(TVldAdvancedFieldType aft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Aft == aft; });
  return row ? row->Name : "Unknown";
}

std::string BftToStr(TVldBaseFieldType bft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Bft == bft; });
  return row ? row->Name : "Unknown";
}

std::string FtToStr(TFieldType ft) {
  const TypeName* row = FindRow([&](const TypeName& r) { return r.Ft == ft; });
  return row ? row->Name : "Unknown";
}

TVldAdvancedFieldType StrToAft(std::string_view name) {
  const TypeName* row = FindRow([&](const TypeName& r) { return SameAsciiTextIgnoringCase(r.Name, name); });
  return row ? row->Aft : aftUnknown;
}

bool IsBLOBFieldType(TVldBaseFieldType t) { return t == bftBlob || t == bftClob || t == bftWideClob; }
bool IsBLOBFieldType(TVldAdvancedFieldType t) {
  return t == aftBlob || t == aftGraphic || t == aftMemo || t == aftFormattedMemo || t == aftWideMemo;
}
bool IsStringFieldType(TVldBaseFieldType t) {
  return t == bftChar || t == bftWideChar || t == bftVarchar || t == bftWideVarchar;
}
bool IsStringFieldType(TVldAdvancedFieldType t) {
  // aftGuid counts as a string type because its base type is bftChar, though IsSizebleFieldType
  // leaves it out.
  return t == aftChar || t == aftString || t == aftWideChar || t == aftWideString || t == aftGuid;
}
bool IsWideStringFieldType(TVldBaseFieldType t) { return t == bftWideChar || t == bftWideVarchar; }
bool IsWideStringFieldType(TVldAdvancedFieldType t) { return t == aftWideChar || t == aftWideString; }
bool IsBytesFieldType(TVldBaseFieldType t) { return t == bftBytes || t == bftVarBytes; }
bool IsBytesFieldType(TVldAdvancedFieldType t) { return t == aftBytes || t == aftVarBytes; }
// The range test relies on the declaration order of the enumeration: integer and floating types
// must stay together between bftSignedInt8 and bftExtended. Currency is tested by itself. The
// integer and autoincrement predicates below depend on enumerator order in the same way.
bool IsNumericFieldType(TVldBaseFieldType t) { return (t >= bftSignedInt8 && t <= bftExtended) || t == bftCurrency; }
// Decided by the base type, so autoincrement types count as numeric as well.
bool IsNumericFieldType(TVldAdvancedFieldType t) { return IsNumericFieldType(AdvancedFieldTypeToBaseFieldType(t)); }
bool IsDateTimeFieldType(TVldBaseFieldType t) { return t == bftDate || t == bftTime || t == bftDateTime; }
bool IsDateTimeFieldType(TVldAdvancedFieldType t) { return IsDateTimeFieldType(AdvancedFieldTypeToBaseFieldType(t)); }
bool IsAutoincFieldType(TVldAdvancedFieldType t) { return t >= aftAutoInc && t <= aftAutoIncCardinal; }
bool IsSizebleFieldType(TVldAdvancedFieldType t) {
  return t == aftChar || t == aftString || t == aftWideChar || t == aftWideString || t == aftBytes ||
         t == aftVarBytes;
}
// Memo types pass while BLOB and graphic do not. The upper bound turns away numbers beyond the
// enumeration.
bool IsConvertableFieldType(TVldAdvancedFieldType t) {
  return t != aftUnknown && t != aftBytes && t != aftVarBytes && t != aftBlob && t != aftGraphic && t != aftGuid &&
         t < kVldAdvancedFieldTypeCount;
}
bool IsIntegerFieldType(TVldBaseFieldType t) { return t >= bftSignedInt8 && t <= bftUnsignedInt32; }
bool IsSignedIntegerFieldType(TVldBaseFieldType t) { return t >= bftSignedInt8 && t <= bftSignedInt64; }
bool IsFloatFieldType(TVldBaseFieldType t) { return t == bftSingle || t == bftDouble || t == bftExtended; }

// The subtraction is done in 64 bits because a day number near the int32_t minimum, such as
// DATE_IS_NULL, would overflow in 32. Day 693595 gives 1.0.
double VldDateToDate(int32_t date) { return static_cast<double>(static_cast<int64_t>(date) - kVldDateDelta); }

int32_t DateToVldDate(double dt) {
  // NaN has to be caught here, since both range comparisons below would be false for it and the
  // cast would then be undefined.
  if (!std::isfinite(dt)) throw EVldRangeError("Floating point overflow");
  const double day = std::trunc(dt) + kVldDateDelta;
  if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
    throw EVldRangeError("Floating point overflow");
  return static_cast<int32_t>(day);
}

// Whole days are dropped, so 43200000 gives 0.5 and 86400000 gives 0.
double VldTimeToTime(int32_t time) {
  const double t = static_cast<double>(time) / kVldMSecsPerDay;
  return t - std::trunc(t);
}

int32_t TimeToVldTime(double dt) {
  if (!std::isfinite(dt)) throw EVldRangeError("Floating point overflow");
  // The time of day is the distance from midnight also for negative values.
  const double ms = std::nearbyint(std::fabs(dt - std::trunc(dt)) * kVldMSecsPerDay);
  // A time that rounds up to a full day wraps to midnight, because there is no date here to carry
  // into; DateTimeToVldDateTime does carry.
  return ms >= kVldMSecsPerDay ? 0 : static_cast<int32_t>(ms);
}

// Day 693592 with 21600000 ms becomes -2 and 0.25, hence -2.25. DateTimeToVldDateTime undoes this
// by truncating to -2 and taking the fraction without its sign.
double VldDateTimeToDateTime(const TVldDateTime& dt) {
  const double date = VldDateToDate(dt.Date);
  const double time = VldTimeToTime(dt.Time);
  // Before 1899-12-30 the time is taken away from the (negative) day, so
  // the whole part still names the day.
  return date < 0 ? date - time : date + time;
}

TVldDateTime DateTimeToVldDateTime(double dt) {
  TVldDateTime result{DateToVldDate(dt), 0};
  if (!std::isfinite(dt)) throw EVldRangeError("Floating point overflow");
  const double ms = std::nearbyint(std::fabs(dt - std::trunc(dt)) * kVldMSecsPerDay);
  if (ms >= kVldMSecsPerDay) {
    // Rounded up to midnight: the start of the next day.
    if (result.Date == std::numeric_limits<int32_t>::max()) throw EVldRangeError("Floating point overflow");
    // For 1.9999999999 the fraction rounds to 86400000 ms, so day 693595 becomes 693596 and Time
    // stays 0.
    result.Date += 1;
  } else {
    result.Time = static_cast<int32_t>(ms);
  }
  return result;
}

// Only the shape, 4, 2 and 2 digits, is checked here; the numbers go to EncodeDate as read. On
// false, date is left untouched.
bool ISODateStrToDate(std::string_view text, double& date) {
  static constexpr int kCounts[] = {4, 2, 2};
  int v[3];
  if (!ReadGroups(text, kCounts, 3, v)) return false;
  date = EncodeDate(v[0], v[1], v[2]);
  return true;
}

// Seconds are required and fractions are not accepted: "13:30" lacks its third group, and
// "13:30:00.250" leaves text over after it.
bool ISOTimeStrToTime(std::string_view text, double& time) {
  static constexpr int kCounts[] = {2, 2, 2};
  int v[3];
  if (!ReadGroups(text, kCounts, 3, v)) return false;
  time = EncodeTime(v[0], v[1], v[2], 0);
  return true;
}

bool ISOTimeStampStrToDateTime(std::string_view text, double& dateTime) {
  static constexpr int kCounts[] = {4, 2, 2, 2, 2, 2};
  int v[6];
  if (!ReadGroups(text, kCounts, 6, v)) return false;
  const double date = EncodeDate(v[0], v[1], v[2]);
  const double time = EncodeTime(v[3], v[4], v[5], 0);
  // Uses the same sign rule as VldDateTimeToDateTime, so both produce the same form for days
  // before the platform's day 0.
  dateTime = date < 0 ? date - time : date + time;
  return true;
}

bool IsStrMatchPattern(std::string_view str, std::string_view pattern, bool useEscape, char escapeChar,
                       bool caseInsensitive) {
  return MatchPattern<char>(str.data(), str.size(), pattern.data(), pattern.size(), useEscape, escapeChar,
                            [&](char a, char b) { return SameAnsiChar(a, b, caseInsensitive); });
}

// Works on UTF-16 units, so a character stored as a surrogate pair needs two "_" to match.
bool IsWideStrMatchPattern(std::u16string_view str, std::u16string_view pattern, bool useEscape, char16_t escapeChar,
                           bool caseInsensitive) {
  return MatchPattern<char16_t>(str.data(), str.size(), pattern.data(), pattern.size(), useEscape, escapeChar,
                                [&](char16_t a, char16_t b) { return SameWideChar(a, b, caseInsensitive); });
}

// --- AssignField ------------------------------------------------------------------

namespace {

// A graphic stored in a BLOB may begin with 1, 0x0100 (16 bits each) and
// the 32-bit length of the picture that follows.
bool HasGraphicHeader(const uint8_t* head, int64_t size) {
  if (size < 8) return false;
  auto u16 = [&](int i) { return static_cast<uint16_t>(head[i] | head[i + 1] << 8); };
  uint32_t length = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                    static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
  // The length must also agree with the size, which keeps ordinary data that merely begins with
  // the same four bytes from losing its first eight. A 108-byte value needs a stored length of
  // 100.
  return u16(0) == 1 && u16(2) == 0x0100 && static_cast<int64_t>(length) == size - 8;
}

// A missing stream becomes a database error that names the field, so AssignField uses the result
// without a null check.
std::unique_ptr<platform::TStream> OpenBlob(platform::TField* Field, platform::TBlobStreamMode Mode) {
  std::unique_ptr<platform::TStream> stream = Field->DataSet()->CreateBlobStream(Field, Mode);
  if (!stream) platform::DatabaseErrorFmt(platform::SFieldAccessError, {Field->DisplayName(), "Blob"});
  return stream;
}

}  // namespace

// The branches are tried in order and the first that fits ends the call. A ftVarBytes or
// ftLargeint source is handled before the destination's type is looked at; pairs that no branch
// covers go to the platform's own Assign.
void AssignField(platform::TField* Source, platform::TField* Dest) {
  using namespace platform;
  if (Source->DataType() == ftVarBytes) {
    // Equal values leave Dest unwritten.
    if (Source->Value() == Dest->Value()) return;
    if (Source->IsNull())
      Dest->Clear();
    else
      Dest->SetAsBytes(Source->AsBytes());
    return;
  }
  if (Source->DataType() == ftLargeint) {
    if (Source->IsNull())
      Dest->Clear();
    else
      Dest->SetAsLargeInt(Source->AsLargeInt());
    return;
  }
  if (Source->IsBlob() && Dest->IsBlob()) {
    std::unique_ptr<TStream> in = OpenBlob(Source, bmRead);
    std::unique_ptr<TStream> out = OpenBlob(Dest, bmWrite);
    // Empties the destination first, so a shorter value leaves no tail of the old one and an empty
    // source yields an empty BLOB.
    out->SetSize(0);
    int64_t size = in->Size();
    in->SetPosition(0);
    uint8_t head[8] = {};
    int64_t start = 0;
    if (size >= 8) {
      in->ReadBuffer(head, 8);
      start = HasGraphicHeader(head, size) ? 8 : 0;
    }
    // The header check has moved the position, so it is set again: to 8 to leave a graphic header
    // out of the copy, else back to 0.
    in->SetPosition(start);
    if (size > start) out->CopyFrom(*in, size - start);
    return;
  }
  // The text is stored as UTF-16 with the low byte first, whatever the byte order of the machine:
  // U+20AC becomes AC 20. The next branch reads the same form back.
  if (Source->DataType() == ftWideString && Dest->IsBlob()) {
    std::u16string text = Source->AsWideString();
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    Dest->SetAsBytes(bytes);
    return;
  }
  if (Dest->DataType() == ftWideString && Source->IsBlob()) {
    std::vector<uint8_t> bytes = Source->AsBytes();
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Takes two bytes per character; an odd last byte is dropped, so five bytes give two
    // characters.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    Dest->SetAsWideString(text);
    return;
  }
  if (Dest->DataType() == ftLargeint) {
    // The whole 64-bit value, and null as null: reading a 32-bit integer
    // here would refuse values the field can hold and turn null into 0.
    if (Source->IsNull())
      Dest->Clear();
    else
      Dest->SetAsLargeInt(Source->AsLargeInt());
    return;
  }
  Dest->Assign(Source);
}

}  // namespace valdrin
