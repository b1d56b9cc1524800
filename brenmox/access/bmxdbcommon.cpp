/*
 * Shared helpers between the engine and the data layer: they turn negative engine results into
 * exceptions, map column types between three numberings, evaluate an expression to a variant, and
 * build literals, file names and lists. Failures from the check and format helpers end in
 * BmxDatabaseError, which adds the code's message and, for most codes, the session's last error;
 * expression failures go through BmxExpressionError, which also reports the position.
 * SolveExpression runs in a fixed order: object class, tokenizing, solving, then decoding the
 * value buffer by the engine type that came back. Apart from a constant type table no state is
 * kept here, and the last error lives in the engine session, so it is fetched right at the
 * failure.
 */
#include "brenmox/access/bmxdbcommon.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// The buffer is zeroed and the engine is told 255 of its 256 bytes, so the last byte stays a
// terminator even for a message that fills it.
std::string CodeMessage(int32_t Code) {
  char buffer[256] = {};
  BmxGetErrorMsg(static_cast<int16_t>(Code), buffer, 255);
  return buffer;
}

// Number 0 means that there is no engine error to report, and a failed query is turned into the
// same answer. BmxDatabaseError relies on this to choose its message form.
void LastErrorOf(int16_t Session, int16_t& Number, std::string& Text) {
  char buffer[256] = {};
  Number = 0;
  if (BmxSessGetLastError(Session, &Number, buffer, 255) < 0) Number = 0;
  Text = buffer;
}

// The engine's number forms of a value, for the literals of numeric
// columns: a text that is no number raises rather than entering the
// expression as it stands.
std::u16string NumberLiteral(const platform::Variant& Value, bool Integral) {
  // Null and empty values give an empty literal, not 0, so the caller can still tell a missing
  // number from a zero.
  if (platform::VarIsNullOrEmpty(Value)) return u"";
  if (Integral) return platform::AnsiToWide(std::to_string(platform::VarToInt64(Value)));
  // "%.15f" writes all digits before the point: the largest double has 309 of them, and with sign,
  // point and 15 decimals that makes 326 characters, which fit in 400.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.15f", platform::VarToDouble(Value));
  return platform::AnsiToWide(buffer);
}

// An apostrophe inside the text is doubled so that it does not end the literal early: O'Neil
// becomes 'O''Neil'.
std::u16string QuotedLiteral(const std::u16string& Text) {
  std::u16string out = u"'";
  for (char16_t c : Text) {
    if (c == u'\'') out += u'\'';
    out += c;
  }
  out += u'\'';
  return out;
}

}  // namespace

// Only negative codes are errors; zero and positive results pass, so a caller may hand over a
// count or a handle unchanged. The message is formatted only on failure.
void CheckBmxResult(int32_t Code, int16_t Session, std::string_view Fmt, std::initializer_list<std::string_view> Args) {
  if (Code >= 0) return;
  BmxDatabaseErrorFmt(Session, Fmt, Args, Code);
}

// Does not return: each path throws. The code is narrowed to 16 bits first, and the comparisons
// and the exceptions use that narrowed value.
void BmxDatabaseError(int16_t Session, const std::string& Msg, int32_t Code) {
  const int16_t code = static_cast<int16_t>(Code);
  // BMX_ERR_ENGINE gets no message of its own, because the session's last error carries the detail
  // for it.
  const std::string message = code == BMX_ERR_ENGINE ? std::string() : CodeMessage(code);
  // Codes in this range are raised as a plain EDatabaseError before the session is asked for its
  // last error. The test must stay ahead of LastErrorOf, otherwise these failures would depend on
  // another engine call.
  if (code >= BMX_ERR_COMMUNICATION && code <= BMX_ERR_INVALID_SESSION) throw platform::EDatabaseError(platform::FormatText("%s: %s", {Msg, message}));
  int16_t number = 0;
  std::string last;
  LastErrorOf(Session, number, last);
  if (number != 0) {
    if (code == BMX_ERR_ENGINE) throw EBrenmoxError::CreateFmt(code, number, "%s: %s", {Msg, last});
    throw EBrenmoxError::CreateFmt(code, number, "%s: %s. %s", {Msg, message, last});
  }
  throw EBrenmoxError::CreateFmt(code, 0, "%s: %s", {Msg, message});
}

void BmxDatabaseErrorFmt(int16_t Session, std::string_view Fmt, std::initializer_list<std::string_view> Args,
                         int32_t Code) {
  BmxDatabaseError(Session, platform::FormatText(Fmt, Args), Code);
}

// Builds a message of four parts: the code's text, the whole expression, the part up to the error
// and the session's last error. The exception also receives the parts separately, so a handler can
// show the position without parsing the text.
void BmxExpressionError(int16_t Session, const std::u16string& Expression, int32_t Code) {
  const std::string message = CodeMessage(Code);
  std::array<char16_t, 256> positionText{};
  const int16_t position = BmxSessGetLastErrorPos(Session, positionText.data(), 255);
  std::u16string toError(positionText.data());
  // The position counts from 0 and its character is kept, hence the + 1: position 4 keeps 5
  // characters. A negative position counts as 0 and keeps one, and the limit of 255 matches the
  // buffer.
  const size_t cut = static_cast<size_t>(std::min<int32_t>(255, std::max<int32_t>(0, position) + 1));
  if (toError.size() > cut) toError.resize(cut);
  int16_t number = 0;
  std::string last;
  LastErrorOf(Session, number, last);
  const std::string text = platform::FormatText(
      "%s\r\n%s\r\nHinter\r\n%s\r\n%s",
      {message, platform::WideToAnsi(Expression), platform::WideToAnsi(toError), last});
  throw EBrenmoxExpressionError(static_cast<int16_t>(Code), number, Expression, toError, last, text);
}

// --- Type maps ----------------------------------------------------------------------------

namespace {
// One row of the type map: the engine's column type number and the field type that stands for it.
struct TypeRow {
  int16_t Engine;
  platform::TFieldType Field;
};
// Indexed directly by the TBmxDataType value, so the rows must stay in the order of that
// enumeration; a new type needs its row at the matching place. Several rows share a field type,
// for example engine types 1, 8, 10 and 12 all give ftString, so the map cannot be reversed from
// the field type alone.
constexpr std::array<TypeRow, BmxDataTypeCount> kBmxTypeRows = {{
    {-1, platform::ftUnknown},   {1, platform::ftString},      {16, platform::ftInteger}, {2, platform::ftSmallint},
    {3, platform::ftFloat},      {4, platform::ftSmallint},    {5, platform::ftBoolean},  {6, platform::ftDate},
    {7, platform::ftMemo},       {8, platform::ftString},      {9, platform::ftAutoInc},  {10, platform::ftString},
    {11, platform::ftBlob},      {13, platform::ftTime},       {12, platform::ftString},  {17, platform::ftDateTime},
    {18, platform::ftWideString}, {19, platform::ftBlob},      {20, platform::ftLargeint}, {21, platform::ftGuid},
}};
}  // namespace

int16_t GetEngDataTypeFromBmxDataType(int32_t DataType) {
  // The mask drops the higher bits and also makes negative input non-negative (-1 becomes 127), so
  // checking the upper bound is enough before indexing.
  const int32_t t = DataType & 0x7F;
  return t < BmxDataTypeCount ? kBmxTypeRows[static_cast<size_t>(t)].Engine : int16_t(-1);
}

platform::TFieldType GetFieldTypeFromBmxDataType(int32_t DataType) {
  const int32_t t = DataType & 0x7F;
  return t < BmxDataTypeCount ? kBmxTypeRows[static_cast<size_t>(t)].Field : platform::ftUnknown;
}

// Several field types fold into one column type. ftWord goes to dtInteger because its values reach
// 65535, beyond a signed 16-bit number.
TBmxDataType GetBmxDataTypeFromFieldType(int32_t FieldType) {
  using namespace platform;
  switch (FieldType & 0x7F) {
    case ftString: return dtString;
    case ftSmallint: return dtSmallInt;
    case ftInteger:
    case ftWord: return dtInteger;
    case ftBoolean: return dtBoolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return dtFloat;
    case ftDate: return dtDate;
    case ftTime: return dtTime;
    case ftDateTime: return dtDateTime;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary: return dtBlob;
    case ftAutoInc: return dtAutoInc;
    case ftMemo:
    case ftFmtMemo: return dtMemo;
    case ftWideString: return dtWideString;
    case ftLargeint: return dtLargeInt;
    case ftGuid: return dtGuid;
    default: return dtUnknown;
  }
}

// Not interchangeable with GetBmxDataTypeFromFieldType followed by the type table: ftWord gives 2
// here but dtInteger there, and ftFmtMemo gives 11 here but dtMemo there. Field types without a
// case give -1.
int16_t GetEngDataTypeFromFieldType(int32_t FieldType) {
  using namespace platform;
  switch (FieldType & 0x7F) {
    case ftString: return 1;
    case ftSmallint:
    case ftWord: return 2;
    case ftInteger: return 16;
    case ftBoolean: return 5;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return 3;
    case ftDate: return 6;
    case ftTime: return 13;
    case ftDateTime: return 17;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle: return 11;
    case ftAutoInc: return 9;
    case ftMemo: return 7;
    case ftWideString: return 18;
    case ftLargeint: return 20;
    case ftGuid: return 21;
    default: return -1;
  }
}

// Engine type 6, the date, has no case of its own and arrives through the default, which also
// takes numbers not listed. The result is therefore never dtUnknown.
TBmxDataType BmxDataTypeFromEngineType(int32_t EngineType) {
  switch (EngineType & 0x7F) {
    case 1: return dtString;
    case 2: return dtSmallInt;
    case 3: return dtFloat;
    case 4: return dtByte;
    case 5: return dtBoolean;
    case 7: return dtMemo;
    case 8: return dtEnum;
    case 9: return dtAutoInc;
    case 10: return dtLink;
    case 11: return dtBlob;
    case 12: return dtRelation;
    case 13: return dtTime;
    case 16: return dtInteger;
    case 17: return dtDateTime;
    case 18: return dtWideString;
    case 19: return dtWideMemo;
    case 20: return dtLargeInt;
    case 21: return dtGuid;
    default: return dtDate;
  }
}

// --- Expressions ------------------------------------------------------------------------------

void SolveExpression(int16_t Session, const std::vector<int16_t>& TableHandles, int32_t ObjectId,
                     platform::Variant& Result, const std::u16string& Expression) {
  // Without an object (ObjectId 0 or less) the expression is tokenized with class 0. With one, its
  // class is looked up first, since tokenizing needs it.
  TBmxJobInterface& job = BmxJobInterface();
  int16_t objectClass = 0;
  if (ObjectId > 0) {
    const int32_t c = job.GetObjectClassId(Session, ObjectId);
    if (c < 0) BmxDatabaseErrorFmt(Session, "Evaluating expression \"%s\"", {platform::WideToAnsi(Expression)}, c);
    objectClass = static_cast<int16_t>(c);
  }
  std::vector<uint8_t> code(512);
  const int16_t tokenized =
      BmxSessTokenize(Session, objectClass, TableHandles.data(), static_cast<int16_t>(TableHandles.size()),
                      code.data(), Expression.c_str(), static_cast<int32_t>(code.size()));
  // Only 0 counts as success here. A positive result is raised as error -7 without a position; a
  // negative one is a real error code and goes to BmxExpressionError.
  if (tokenized > 0)
    BmxDatabaseErrorFmt(Session, "Evaluating expression \"%s\"", {platform::WideToAnsi(Expression)}, -7);
  if (tokenized < 0) BmxExpressionError(Session, Expression, tokenized);
  std::vector<uint8_t> value(8192);
  // Goes in as the capacity of the buffer and is read afterwards as the length of the value.
  int32_t length = static_cast<int32_t>(value.size());
  bool nullFlag = false;
  const int32_t type = job.Solve(Session, static_cast<int16_t>(ObjectId), TableHandles, code.data(), value.data(),
                                 length, nullFlag);
  if (type < 0) BmxExpressionError(Session, Expression, type);
  // The implementation must not claim more bytes than the buffer has.
  const uint32_t size = static_cast<uint32_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(value.size())));
  const std::span<const uint8_t> buffer(value.data(), value.size());
  switch (type) {
    case 3: {
      double v = 0;
      Result = ReadDouble(buffer, 0, size, nullFlag, 5, v) ? platform::Variant(v) : platform::Variant::Null();
      break;
    }
    case 6: {
      int32_t days = 0;
      // Day 0 is treated as no date and gives Null. Other days are shifted by DateTimeDayOffset
      // from the engine's day count to that of the variant.
      Result = ReadInt32(buffer, 0, size, nullFlag, 5, days) && days != 0
                   ? platform::Variant::FromDate(static_cast<double>(days - DateTimeDayOffset))
                   : platform::Variant::Null();
      break;
    }
    case 13: {
      int64_t ticks = 0;
      // Ticks become a fraction of a day, so noon gives 0.5. Unlike the date, a zero is a valid
      // value here: midnight.
      Result = ReadTicks(buffer, 0, size, nullFlag, 5, ticks)
                   ? platform::Variant::FromDate(static_cast<double>(ticks) / static_cast<double>(TicksPerDay))
                   : platform::Variant::Null();
      break;
    }
    case 17: {
      TBmxTimeStamp ts;
      Result = ReadTimeStamp(buffer, 0, size, nullFlag, 5, ts) && ts.Date != 0
                   ? platform::Variant::FromDate(BmxTimeStampToDateTime(ts))
                   : platform::Variant::Null();
      break;
    }
    case 18: {
      std::u16string s;
      Result = ReadWideString(buffer, 0, size, nullFlag, 5, s) ? platform::Variant(s) : platform::Variant::Null();
      break;
    }
    case 20: {
      int64_t v = 0;
      Result = ReadInt64(buffer, 0, size, nullFlag, 5, v) ? platform::Variant(v) : platform::Variant::Null();
      break;
    }
    // Other result types leave Result as the caller passed it, so a caller that needs to notice
    // them sets it beforehand.
    default: break;
  }
}

// --- Text helpers -------------------------------------------------------------------------------

void FieldValueToLiteral(const platform::Variant& Value, TBmxDataType DataType, int32_t Precision,
                         std::u16string& Text) {
  switch (DataType) {
    case dtFloat: Text = NumberLiteral(Value, false); return;
    case dtInteger:
    case dtSmallInt:
    case dtByte:
    case dtAutoInc:
    case dtLargeInt: Text = NumberLiteral(Value, true); return;
    case dtBoolean:
      Text = platform::VarIsNullOrEmpty(Value) ? u"" : (platform::VarToBoolean(Value) ? u"True" : u"False");
      return;
    case dtDate:
      Text = platform::AnsiToWide(platform::FormatDateTime("dd.mm.yyyy", platform::VarToDateTime(Value)));
      return;
    case dtDateTime:
      // The underscore joins date and time into one unbroken literal, without a space.
      Text = platform::AnsiToWide(
          platform::FormatDateTime("dd.mm.yyyy_hh:nn:ss.zzz", platform::VarToDateTime(Value)));
      return;
    case dtTime: {
      std::string t = platform::FormatDateTime("hh:nn:ss.zzz", platform::VarToDateTime(Value));
      // Lengths by precision: 1 keeps hh, 2 hh:nn, 3 hh:nn:ss, 4 the milliseconds too.
      // 14:05:09.250 with precision 2 becomes 14:05. The text has 12 characters, so precision 5
      // cuts nothing, and a precision outside 1 to 5 keeps it whole.
      static constexpr size_t kCut[] = {2, 5, 8, 12, 15};
      if (Precision >= 1 && Precision <= 5 && t.size() > kCut[Precision - 1]) t.resize(kCut[Precision - 1]);
      Text = platform::AnsiToWide(t);
      return;
    }
    default:
      // Texts, enumeration items, memos, links and relations, GUIDs: all
      // quoted.
      Text = QuotedLiteral(platform::VarToWideStr(Value));
      return;
  }
}

// A rooted table name wins over the directory. Path must not be the same string as TableName,
// since it is overwritten with the directory before the name is appended.
void GetTableFileName(const std::string& Directory, const std::string& TableName, std::string& Path) {
  if (IsRootPath(TableName)) {
    Path = TableName;
  } else if (Directory.empty()) {
    Path = TableName;
  } else {
    Path = Directory;
    if (Path.back() != '/' && Path.back() != '\\') Path += '/';
    Path += TableName;
  }
  // An extension is a "." in the last path element.
  const size_t slash = Path.find_last_of("/\\");
  const size_t dot = Path.find_last_of('.');
  // A dot before the last separator belongs to a directory: data.v1/customer still gets ".dat",
  // while data/customer.db stays as it is.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) Path += ".dat";
}

// Turns a semicolon list of field names into a comma list of ${} references: "Name;City:10"
// becomes "${Name},${City}:10". A text starting with "(" is taken as a finished expression and
// copied. Result must be a different string from Spec, because it is cleared before Spec is read.
void ConvertFieldSpec(const std::string& Spec, std::string& Result) {
  if (Spec.empty() || Spec[0] == '(') {
    Result = Spec;
    return;
  }
  Result.clear();
  size_t start = 0;
  bool first = true;
  while (start <= Spec.size()) {
    size_t end = Spec.find(';', start);
    if (end == std::string::npos) end = Spec.size();
    const std::string item = Spec.substr(start, end - start);
    if (!first) Result += ',';
    first = false;
    // An item that already starts with "$" is passed through, so it is not wrapped twice.
    if (!item.empty() && item[0] == '$') {
      Result += item;
    } else {
      const size_t colon = item.find(':');
      Result += "${" + item.substr(0, colon) + "}";
      if (colon != std::string::npos) Result += item.substr(colon);
    }
    start = end + 1;
  }
}

// Position counts from 1 and is moved on for the next call; values below 1 start at the beginning.
// Commas inside single or double quotes do not separate, and the quotes stay in the item. False
// means an empty item as well as the end, so a loop on the result stops at the gap in "a,,b".
bool NextListItem(std::string_view Text, int32_t& Position, std::string& Item) {
  Item.clear();
  if (Position < 1) Position = 1;
  const size_t from = static_cast<size_t>(Position - 1);
  if (from >= Text.size()) {
    Position = static_cast<int32_t>(Text.size()) + 1;
    return false;
  }
  bool inSingle = false, inDouble = false;
  size_t i = from;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '\'') inSingle = !inSingle;
    else if (c == '"') inDouble = !inDouble;
    else if (c == ',' && !inSingle && !inDouble) break;
  }
  Item.assign(Text.substr(from, i - from));
  // i is the comma's index from 0, so the next item starts at i + 2 counted from 1: in "a,b" the
  // comma is at 1 and Position becomes 3. At the end, Position is one past the text, and the next
  // call returns false.
  Position = static_cast<int32_t>(i < Text.size() ? i + 2 : Text.size() + 1);
  return !Item.empty();
}

std::vector<std::string> SplitRelationText(std::string_view Text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find('/', start);
    if (end == std::string_view::npos) end = Text.size();
    // Empty parts are dropped, so "a//b/" gives a and b, and an empty text gives an empty list.
    if (end > start) items.emplace_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace brenmox
