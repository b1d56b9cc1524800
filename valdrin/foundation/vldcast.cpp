/*
 * Converts a value buffer in two stages: the source kind decides how the bytes are read, then the
 * destination kind decides how the value is stored. Convert reads the source and passes a plain
 * value to one of the From functions, which switches on the type held in Result and fills it
 * through the Put functions. Engine memory is requested only after that has succeeded, so a failed
 * conversion has nothing to give back. Failures inside travel as exceptions, and CastToNewBuffer
 * turns them into one error that names both types. No state is kept between calls.
 */
#include "valdrin/foundation/vldcast.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldlocale.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldtypesroutines.h"

namespace valdrin {
namespace {

bool IsAnsiText(TVldBaseFieldType t) { return t == bftChar || t == bftVarchar; }
bool IsWideText(TVldBaseFieldType t) { return t == bftWideChar || t == bftWideVarchar; }
bool IsNumberDest(TVldBaseFieldType t) { return IsIntegerFieldType(t) || IsFloatFieldType(t); }

// A conversion that cannot be done with this value; reported as 30051.
struct CastFailure {};

// The destination value before it goes into its buffer.
class Result {
public:
  // The destination type is set before any conversion starts, because the From and Put functions
  // choose their branch by it.
  explicit Result(TVldBaseFieldType type) : Type(type) {}
  TVldBaseFieldType Type;
  // Room for the widest fixed value, the ten bytes of an Extended; FixedSize tells how many are in
  // use.
  uint8_t Fixed[16] = {};
  int32_t FixedSize = 0;
  std::string Bytes;  // text kinds and Blob: the whole buffer
  bool UsesBytes = false;

  // A size of 0 means that nothing was stored, since even an empty text carries its terminator.
  // The size must also fit the int32_t handed back, and it is set only once the copy is complete.
  void* Allocate(int32_t& size) const {
    const size_t n = UsesBytes ? Bytes.size() : static_cast<size_t>(FixedSize);
    if (n == 0 || n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw CastFailure{};
    void* p = MemoryManager().GetMem(static_cast<int64_t>(n));
    std::memcpy(p, UsesBytes ? static_cast<const void*>(Bytes.data()) : Fixed, n);
    size = static_cast<int32_t>(n);
    return p;
  }
};

template <class T>
void PutFixed(Result& r, T v) {
  static_assert(sizeof(T) <= sizeof r.Fixed);
  // Little-endian hosts only: the value buffers are the in-memory layout.
  std::memcpy(r.Fixed, &v, sizeof v);
  r.FixedSize = sizeof v;
}

// Copies the bytes instead of casting the pointer, so the source needs no alignment. The caller
// must have made sure that sizeof(T) bytes are there.
template <class T>
T GetFixed(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The terminator counts in the size: "abc" becomes 4 bytes. Zeros inside the text are kept.
void PutAnsiText(Result& r, const std::string& s) {
  r.Bytes = s;
  r.Bytes.push_back('\0');
  r.UsesBytes = true;
}

// Writes each unit low byte first, the order ReadWide expects, and ends with a two-byte
// terminator: "AB" takes 6 bytes.
void PutWideBytes(std::string& out, const std::u16string& s) {
  out.clear();
  out.reserve((s.size() + 1) * 2);
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.push_back('\0');
  out.push_back('\0');
}

void PutWideText(Result& r, const std::u16string& s) {
  PutWideBytes(r.Bytes, s);
  r.UsesBytes = true;
}

// An integer into an integer kind; a value the kind cannot hold is refused
// instead of being cut to its low bytes, so that 300 never becomes 44.
void PutInteger(Result& r, int64_t v) {
  // Both bounds belong to the range: 255 fits an unsigned 8-bit kind, while 256 and -1 fail.
  auto in = [&](int64_t lo, int64_t hi) {
    if (v < lo || v > hi) throw CastFailure{};
  };
  switch (r.Type) {
    case bftSignedInt8:
      in(INT8_MIN, INT8_MAX);
      PutFixed(r, static_cast<int8_t>(v));
      break;
    case bftSignedInt16:
      in(INT16_MIN, INT16_MAX);
      PutFixed(r, static_cast<int16_t>(v));
      break;
    case bftSignedInt32:
      in(INT32_MIN, INT32_MAX);
      PutFixed(r, static_cast<int32_t>(v));
      break;
    // The value already has this width, so there is no range to check.
    case bftSignedInt64:
      PutFixed(r, v);
      break;
    case bftUnsignedInt8:
      in(0, UINT8_MAX);
      PutFixed(r, static_cast<uint8_t>(v));
      break;
    case bftUnsignedInt16:
      in(0, UINT16_MAX);
      PutFixed(r, static_cast<uint16_t>(v));
      break;
    case bftUnsignedInt32:
      in(0, UINT32_MAX);
      PutFixed(r, static_cast<uint32_t>(v));
      break;
    default:
      throw CastFailure{};
  }
}

// Guards day numbers and millisecond counts, which are stored in 32 bits.
int32_t ToInt32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) throw CastFailure{};
  return static_cast<int32_t>(v);
}

// A floating value into a float kind or Currency; a finite value that the
// destination cannot hold fails instead of becoming an infinity.
void PutFloat(Result& r, long double v) {
  switch (r.Type) {
    case bftSingle: {
      const float f = static_cast<float>(v);
      // Only an infinity made by the narrowing is refused, such as 1e39 into a Single. A source
      // that was already infinite or not a number passes through.
      if (std::isinf(f) && std::isfinite(v)) throw CastFailure{};
      PutFixed(r, f);
      break;
    }
    case bftDouble:
    case bftCurrency: {
      const double d = static_cast<double>(v);
      if (std::isinf(d) && std::isfinite(v)) throw CastFailure{};
      PutFixed(r, d);
      break;
    }
    // Stored in its ten-byte form and not through PutFixed, because a long double in memory can
    // take up more bytes than that.
    case bftExtended:
      ExtendedToBytes(v, r.Fixed);
      r.FixedSize = 10;
      break;
    default:
      throw CastFailure{};
  }
}

// A whole number into any number kind.
void PutNumber(Result& r, int64_t v) {
  // Integer kinds are range-checked, but float kinds may round: 16777217 into a Single is stored
  // as 16777216.
  if (IsIntegerFieldType(r.Type)) PutInteger(r, v);
  else PutFloat(r, static_cast<long double>(v));
}

// Drops the fraction towards zero, so -2.7 gives -2. The upper bound is exclusive because 2^63
// itself does not fit, and the negated test also refuses a value that is not a number, for which
// both comparisons are false.
int64_t TruncToInt64(long double v) {
  const long double t = std::trunc(v);
  if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) throw CastFailure{};
  return static_cast<int64_t>(t);
}

// The day comes first and the time four bytes later; Convert reads a DateTime at the same offsets.
void PutDateTime(Result& r, int32_t date, int32_t time) {
  uint8_t b[8];
  std::memcpy(b, &date, 4);
  std::memcpy(b + 4, &time, 4);
  std::memcpy(r.Fixed, b, 8);
  r.FixedSize = 8;
}

// True is stored with all 16 bits set, but Convert takes any value other than 0 as true.
void PutLogical(Result& r, bool v) { PutFixed<uint16_t>(r, v ? 0xFFFF : 0); }

// The text a Time value shows: also midnight has its text, since an empty
// text would read back as null.
std::string TimeText(int32_t ms) { return VldTimeToStr(VldTimeToTime(ms)); }

std::string DateTimeText(int32_t date, int32_t time) {
  // A null day together with time 0 is the wholly null moment, shown as an empty text.
  if (date == DATE_IS_NULL && time == 0) return std::string();
  // A moment without a day (a Time moved into a DateTime) shows its time.
  if (date == DATE_IS_NULL) return TimeText(time);
  return VldDateTimeToStr(VldDateTimeToDateTime(TVldDateTime{date, time}));
}

// Milliseconds outside one day move whole days into the day number, so that
// equal moments have equal parts.
TVldDateTime NormalizeDateTime(int64_t date, int64_t time) {
  date += time / kVldMSecsPerDay;
  time %= kVldMSecsPerDay;
  // Division and remainder in C++ round towards zero, so a negative time leaves a negative
  // remainder. Day 10 with time -1 becomes day 9 with the last millisecond of that day.
  if (time < 0) {
    time += kVldMSecsPerDay;
    date -= 1;
  }
  return TVldDateTime{ToInt32(date), static_cast<int32_t>(time)};
}

enum class TextOrigin { Ansi, Wide, Clob, WideClob };

// Conversions from a text; Origin decides which date forms are tried.
void FromText(const std::string& s, TextOrigin origin, Result& r) {
  // Only plain ANSI text is tried in the ISO forms; wide text and both CLOB kinds go straight to
  // the Vld parsers.
  const bool isoForms = origin == TextOrigin::Ansi;
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      PutAnsiText(r, s);
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(s));
      return;
    case bftSignedInt8:
    case bftSignedInt16:
    case bftSignedInt32:
    case bftSignedInt64:
    case bftUnsignedInt8:
    case bftUnsignedInt16:
    case bftUnsignedInt32: {
      // Parsed as 64 bits for every width, so that the whole range of the
      // unsigned 32-bit kind is reachable; the range is checked on storing.
      int64_t v;
      if (!platform::TryStrToInt64(s, v)) throw CastFailure{};
      PutInteger(r, v);
      return;
    }
    case bftSingle:
    case bftDouble: {
      double v;
      if (!VldTryStrToFloat(s, v)) throw CastFailure{};
      PutFloat(r, v);
      return;
    }
    case bftExtended: {
      long double v;
      if (!VldTryStrToExtended(s, v)) throw CastFailure{};
      PutFloat(r, v);
      return;
    }
    case bftCurrency: {
      double v;
      if (!VldTryStrToCurr(s, v)) throw CastFailure{};
      PutFixed(r, v);
      return;
    }
    case bftDate: {
      double d;
      // The parsers are tried from left to right and the first to accept the text supplies the
      // value. The cast fails only when the last one refuses too.
      if (!(isoForms && (ISOTimeStampStrToDateTime(s, d) || ISODateStrToDate(s, d))) && !VldTryStrToDate(s, d))
        throw CastFailure{};
      PutFixed(r, DateToVldDate(d));
      return;
    }
    case bftTime: {
      double t;
      if (!(isoForms && ISOTimeStrToTime(s, t)) && !VldTryStrToTime(s, t)) throw CastFailure{};
      PutFixed(r, TimeToVldTime(t));
      return;
    }
    case bftDateTime: {
      double d;
      if (!(isoForms && (ISOTimeStampStrToDateTime(s, d) || ISODateStrToDate(s, d))) &&
          !VldTryStrToDateTime(s, d))
        throw CastFailure{};
      const TVldDateTime dt = DateTimeToVldDateTime(d);
      PutDateTime(r, dt.Date, dt.Time);
      return;
    }
    // This branch never fails: "1" and "true" in any case give true, and any other text, such as
    // "yes" or an empty one, gives false.
    case bftLogical: {
      const std::string upper = platform::AnsiUpperCase(s);
      PutLogical(r, upper == "1" || upper == "TRUE");
      return;
    }
    // The BLOB receives the text's terminator as well, so it is one byte longer than the text.
    case bftBlob:
      PutAnsiText(r, s);
      return;
    default:
      throw CastFailure{};
  }
}

// Wide and BLOB destinations keep the 16-bit units as they are. The other kinds first go through
// ANSI text and then follow the same rules as FromText.
void FromWideText(const std::u16string& w, TextOrigin origin, Result& r) {
  if (IsWideText(r.Type)) {
    PutWideText(r, w);
  } else if (r.Type == bftBlob) {
    PutWideBytes(r.Bytes, w);
    r.UsesBytes = true;
  } else {
    FromText(platform::WideToAnsi(w), origin, r);
  }
}

void FromInteger(int64_t v, Result& r) {
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      PutAnsiText(r, std::to_string(v));
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(std::to_string(v)));
      return;
    // The integer is taken as the stored number itself, days for a Date and milliseconds for a
    // Time, with no check beyond the 32-bit range.
    case bftDate:
    case bftTime:
      PutFixed(r, ToInt32(v));
      return;
    // The integer is the day number, and the time is set to midnight.
    case bftDateTime:
      PutDateTime(r, ToInt32(v), 0);
      return;
    case bftLogical:
      PutLogical(r, v != 0);
      return;
    case bftCurrency:
      PutFloat(r, static_cast<long double>(v));
      return;
    default:
      if (IsNumberDest(r.Type)) {
        PutNumber(r, v);
        return;
      }
      throw CastFailure{};
  }
}

void FromFloat(long double v, Result& r) {
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      // The text is made from a double, so digits that only an Extended can hold are lost here.
      PutAnsiText(r, VldFloatToStr(static_cast<double>(v)));
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(VldFloatToStr(static_cast<double>(v))));
      return;
    case bftDate:
      PutFixed(r, ToInt32(TruncToInt64(v)));
      return;
    // The number counts milliseconds here, not parts of a day, and whole days are dropped by the
    // remainder.
    case bftTime:
      PutFixed(r, static_cast<int32_t>(TruncToInt64(v) % kVldMSecsPerDay));
      return;
    // The whole part is the day and the fraction a share of the day: 2.5 is noon of day 2. For
    // -1.25 the parts are day -1 and minus a quarter day, which NormalizeDateTime turns into day
    // -2 and three quarters of a day.
    case bftDateTime: {
      const int64_t day = TruncToInt64(v);
      const int64_t ms = TruncToInt64((v - std::trunc(v)) * kVldMSecsPerDay);
      const TVldDateTime dt = NormalizeDateTime(day, ms);
      PutDateTime(r, dt.Date, dt.Time);
      return;
    }
    case bftLogical:
      PutLogical(r, v != 0);
      return;
    case bftCurrency:
      PutFloat(r, v);
      return;
    default:
      if (IsIntegerFieldType(r.Type)) {
        PutInteger(r, TruncToInt64(v));
        return;
      }
      if (IsFloatFieldType(r.Type)) {
        PutFloat(r, v);
        return;
      }
      throw CastFailure{};
  }
}

void FromDate(int32_t d, Result& r) {
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      // A null date has no written form, so it becomes an empty text instead of going to the date
      // formatter.
      PutAnsiText(r, d == DATE_IS_NULL ? std::string() : VldDateToStr(VldDateToDate(d)));
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(d == DATE_IS_NULL ? std::string() : VldDateToStr(VldDateToDate(d))));
      return;
    case bftDate:
      PutFixed(r, d);
      return;
    case bftTime:
      PutFixed(r, static_cast<int32_t>(d % kVldMSecsPerDay));
      return;
    // A null date gives DATE_IS_NULL with time 0, which is the pair the DateTime code treats as
    // null.
    case bftDateTime:
      PutDateTime(r, d, 0);
      return;
    case bftLogical:
      PutLogical(r, d != DATE_IS_NULL);
      return;
    case bftCurrency:
      PutFloat(r, d);
      return;
    default:
      // Numbers receive the stored day number unchanged.
      if (IsNumberDest(r.Type)) {
        PutNumber(r, d);
        return;
      }
      throw CastFailure{};
  }
}

void FromTime(int32_t t, Result& r) {
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      PutAnsiText(r, TimeText(t));
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(TimeText(t)));
      return;
    case bftDate:
    case bftTime:
      PutFixed(r, t);
      return;
    // The missing day is marked with DATE_IS_NULL, and DateTimeText then shows only the time.
    case bftDateTime:
      PutDateTime(r, DATE_IS_NULL, t);
      return;
    // Midnight is stored as 0 and therefore gives false.
    case bftLogical:
      PutLogical(r, t != 0);
      return;
    case bftCurrency:
      PutFloat(r, t);
      return;
    default:
      // Numbers receive the count of milliseconds since midnight.
      if (IsNumberDest(r.Type)) {
        PutNumber(r, t);
        return;
      }
      throw CastFailure{};
  }
}

void FromDateTime(int32_t d, int32_t t, Result& r) {
  // Days plus the share of the day: day 2 with half a day's milliseconds gives 2.5. A null day
  // counts as 0, so that its marker value does not enter the sum. Only the Currency and float
  // branches use this.
  const long double asFloat =
      static_cast<long double>(d == DATE_IS_NULL ? 0 : d) + static_cast<long double>(t) / kVldMSecsPerDay;
  switch (r.Type) {
    case bftChar:
    case bftVarchar:
      PutAnsiText(r, DateTimeText(d, t));
      return;
    case bftWideChar:
    case bftWideVarchar:
      PutWideText(r, platform::AnsiToWide(DateTimeText(d, t)));
      return;
    case bftDate:
      PutFixed(r, d);
      return;
    case bftTime:
      PutFixed(r, t);
      return;
    case bftDateTime:
      PutDateTime(r, d, t);
      return;
    // False only for the wholly null moment; a time without a day is true, and so is a day at
    // midnight.
    case bftLogical:
      PutLogical(r, !(d == DATE_IS_NULL && t == 0));
      return;
    case bftCurrency:
      PutFixed(r, VldRoundCurrency(static_cast<double>(asFloat)));
      return;
    default:
      // Integer kinds take the day number alone and drop the time, where float kinds keep it as a
      // fraction.
      if (IsIntegerFieldType(r.Type)) {
        PutInteger(r, d);
        return;
      }
      if (IsFloatFieldType(r.Type)) {
        PutFloat(r, asFloat);
        return;
      }
      throw CastFailure{};
  }
}

// Numbers receive 1 or 0, not the 0xFFFF pattern in which a Logical is stored.
void FromLogical(bool b, Result& r) {
  if (IsAnsiText(r.Type)) PutAnsiText(r, VldBoolToStr(b));
  else if (IsWideText(r.Type)) PutWideText(r, platform::AnsiToWide(VldBoolToStr(b)));
  else if (r.Type == bftLogical) PutLogical(r, b);
  else if (IsNumberDest(r.Type)) PutNumber(r, b ? 1 : 0);
  else throw CastFailure{};
}

// Integer kinds lose the fraction without rounding: 12.99 gives 12 and -12.99 gives -12.
void FromCurrency(double c, Result& r) {
  if (IsAnsiText(r.Type)) PutAnsiText(r, VldCurrToStr(c));
  else if (IsWideText(r.Type)) PutWideText(r, platform::AnsiToWide(VldCurrToStr(c)));
  else if (IsIntegerFieldType(r.Type)) PutInteger(r, TruncToInt64(c));
  else if (IsFloatFieldType(r.Type) || r.Type == bftCurrency) PutFloat(r, c);
  else if (r.Type == bftLogical) PutLogical(r, c != 0);
  else throw CastFailure{};
}

// With a known size the search stops at the buffer's end, so text that fills it without a
// terminator is taken whole. A negative size means unknown, and the terminator must then be
// present.
size_t BoundedLength(const char* p, int32_t size) {
  return size >= 0 ? strnlen(p, static_cast<size_t>(size)) : std::strlen(p);
}

// An odd last byte is ignored: 7 bytes hold 3 units. With an unknown size only the terminator ends
// the loop, so terminated must then be true; Convert keeps to this by refusing a WideClob of
// unknown size.
std::u16string ReadWide(const void* p, int32_t size, bool terminated) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  std::u16string out;
  const size_t limit = size >= 0 ? static_cast<size_t>(size) / 2 : std::numeric_limits<size_t>::max();
  for (size_t i = 0; i < limit; ++i) {
    // The low byte comes first: 0x34 followed by 0x12 gives 0x1234.
    const char16_t c = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
    if (terminated && c == 0) break;
    out.push_back(c);
  }
  return out;
}

void Convert(const void* src, int32_t srcSize, TVldBaseFieldType srcType, Result& r) {
  const int32_t fixed = FixedDataSize(srcType);
  // Must come before the reads below, which copy a fixed number of bytes. A longer buffer is
  // accepted, and a size of -1 skips the check, leaving the length to the caller.
  if (fixed > 0 && srcSize >= 0 && srcSize < fixed) throw CastFailure{};
  switch (srcType) {
    case bftChar:
    case bftVarchar: {
      const char* p = static_cast<const char*>(src);
      FromText(std::string(p, BoundedLength(p, srcSize)), TextOrigin::Ansi, r);
      return;
    }
    case bftWideChar:
    case bftWideVarchar:
      FromWideText(ReadWide(src, srcSize, true), TextOrigin::Wide, r);
      return;
    case bftClob: {
      if (srcSize < 0) throw CastFailure{};  // its length is its size
      const std::string s(static_cast<const char*>(src), static_cast<size_t>(srcSize));
      // The string is built from the size and not from a terminator, so zeros inside the CLOB
      // reach the destination text or BLOB.
      if (IsAnsiText(r.Type) || r.Type == bftBlob) PutAnsiText(r, s);
      else FromText(s, TextOrigin::Clob, r);
      return;
    }
    case bftWideClob:
      if (srcSize < 0) throw CastFailure{};
      // Zeros are ordinary units in this kind, so reading goes on to the end of the given size.
      FromWideText(ReadWide(src, srcSize, false), TextOrigin::WideClob, r);
      return;
    case bftSignedInt8:
      FromInteger(GetFixed<int8_t>(src), r);
      return;
    case bftSignedInt16:
      FromInteger(GetFixed<int16_t>(src), r);
      return;
    case bftSignedInt32:
      FromInteger(GetFixed<int32_t>(src), r);
      return;
    case bftSignedInt64:
      FromInteger(GetFixed<int64_t>(src), r);
      return;
    case bftUnsignedInt8:
      FromInteger(GetFixed<uint8_t>(src), r);
      return;
    case bftUnsignedInt16:
      FromInteger(GetFixed<uint16_t>(src), r);
      return;
    case bftUnsignedInt32:
      FromInteger(GetFixed<uint32_t>(src), r);
      return;
    // Every float source is widened to long double, which loses nothing, so that one function
    // serves all three kinds.
    case bftSingle:
      FromFloat(GetFixed<float>(src), r);
      return;
    case bftDouble:
      FromFloat(GetFixed<double>(src), r);
      return;
    case bftExtended:
      FromFloat(BytesToExtended(static_cast<const uint8_t*>(src)), r);
      return;
    case bftDate:
      FromDate(GetFixed<int32_t>(src), r);
      return;
    case bftTime:
      FromTime(GetFixed<int32_t>(src), r);
      return;
    case bftDateTime: {
      const uint8_t* b = static_cast<const uint8_t*>(src);
      FromDateTime(GetFixed<int32_t>(b), GetFixed<int32_t>(b + 4), r);
      return;
    }
    case bftLogical:
      FromLogical(GetFixed<uint16_t>(src) != 0, r);
      return;
    case bftCurrency:
      FromCurrency(GetFixed<double>(src), r);
      return;
    default:
      throw CastFailure{};
  }
}

[[noreturn]] void Refuse(int32_t code, TVldBaseFieldType s, TVldBaseFieldType d) {
  throw EVldException(code, "Cannot cast from '%s' to '%s'", {BftToStr(s), BftToStr(d)});
}

}  // namespace

bool IsCastAllowed(TVldBaseFieldType s, TVldBaseFieldType d) {
  // Values beyond the known types are turned away first, so the tests below see only real kinds.
  if (s >= kVldBaseFieldTypeCount || d >= kVldBaseFieldTypeCount) return false;
  // These kinds are never a source, not even for their own type. A BLOB can be a destination,
  // though.
  if (s == bftUnknown || s == bftBlob || s == bftBytes || s == bftVarBytes || s == bftBFile) return false;
  if (d == bftUnknown || d == bftClob || d == bftWideClob || d == bftBytes || d == bftVarBytes || d == bftBFile)
    return false;
  // A BLOB can be made only from the text and CLOB kinds; numbers, dates, Logical and Currency are
  // kept out of it.
  const bool sNumberLike = IsIntegerFieldType(s) || IsFloatFieldType(s) || IsDateTimeFieldType(s) ||
                           s == bftLogical || s == bftCurrency;
  if (d == bftBlob && sNumberLike) return false;
  // This holds in one direction only: a date kind converts to Logical or Currency, but not back.
  if (IsDateTimeFieldType(d) && (s == bftLogical || s == bftCurrency)) return false;
  if (d == bftCurrency && s == bftLogical) return false;
  return true;
}

void* CastToNewBuffer(const void* source, int32_t sourceSize, TVldBaseFieldType sourceType,
                      TVldBaseFieldType destType, int32_t& destSize) {
  // Stands outside the try block, as the handler below would otherwise catch this error and report
  // it with the code for a failed value.
  if (!IsCastAllowed(sourceType, destType)) Refuse(err::CastNotAllowed, sourceType, destType);
  try {
    // A null source fails like a value that does not convert, but only after the pair of types has
    // been accepted.
    if (!source) throw CastFailure{};
    Result r(destType);
    Convert(source, sourceSize, sourceType, r);
    return r.Allocate(destSize);
  } catch (...) {
    // Whatever was thrown, by a parser or by the memory manager as well as by CastFailure, becomes
    // this one error. destSize is left as it was.
    Refuse(err::CastNotPossible, sourceType, destType);
  }
}

void* CastToNewBuffer(const void* source, int32_t sourceSize, TVldBaseFieldType sourceType,
                      TVldBaseFieldType destType) {
  // For callers that have no use for the size, which is dropped; errors and ownership are the
  // same.
  int32_t size = 0;
  return CastToNewBuffer(source, sourceSize, sourceType, destType, size);
}

}  // namespace valdrin
