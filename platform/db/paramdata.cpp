/*
 * Stores a parameter list as bytes in a stream and reads it back. Writing builds the stored form
 * in a memory buffer and hands it to the stream in one call. Reading loads the rest of the stream
 * into a string, walks it with a bounds-checked cursor and fills a temporary list, which replaces
 * the caller's list as the last step. The writer's and reader's Value methods mirror each other
 * case by case, so a change to the layout of one kind must be made in both.
 */
#include "platform/db/paramdata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// The signature is the stored form's first four bytes.
constexpr size_t kParamDataSignatureSize = 4;
// Nested arrays deeper than this are refused on both sides, so that a
// stream cannot drive the reader's recursion.
constexpr int kParamDataMaxDepth = 8;
// A parameter takes at least its name length, three flag bytes and a value
// type; an array element at least its type.
constexpr size_t kParamDataMinParamBytes = 4 + 3 + 2;
// An empty or null element stores nothing after its two-byte type.
constexpr size_t kParamDataMinValueBytes = 2;

[[noreturn]] void ParamDataDamaged(const char* What) {
  throw EParamDataError(std::string("Parameter data is damaged: ") + What);
}

// Collects the stored form in Out. Numbers go in without padding or alignment, so the reader must
// ask for the same types in the same order.
class ParamDataWriter {
public:
  void Bytes(const void* Data, size_t Size) { Out.append(static_cast<const char*>(Data), Size); }
  template <typename T>
  void Plain(T Value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &Value, sizeof(T));
    // Little-endian on every host.
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    Bytes(bytes, sizeof(T));
  }
  void Length(size_t Size) {
    // Counts and lengths take four bytes; a larger size would be cut off silently by the cast
    // below.
    if (Size > UINT32_MAX) throw EParamDataError("Parameter data too large to store");
    Plain(static_cast<uint32_t>(Size));
  }
  // Writes a two-byte type and then the payload that belongs to it. Depth is 0 for a parameter's
  // own value and grows by one per array level, so an element at depth 8 is still stored and one
  // at depth 9 raises the error.
  void Value(const Variant& V, int Depth) {
    if (Depth > kParamDataMaxDepth) ParamDataDamaged("arrays nested too deep");
    Plain(static_cast<uint16_t>(V.VarType()));
    switch (V.VarType()) {
      case varEmpty:
      case varNull: return;
      case varSmallint: Plain(V.AsSmallint()); return;
      case varInteger: Plain(V.AsInteger()); return;
      case varSingle: Plain(V.AsSingle()); return;
      case varDouble: Plain(V.AsDouble()); return;
      case varCurrency: Plain(V.AsCurrency()); return;
      case varDate: Plain(static_cast<double>(V.AsDate())); return;
      case varOleStr: {
        const std::u16string& text = V.AsOleStr();
        // The length counts UTF-16 code units, not bytes: "abc" stores 3 and then six bytes. Units
        // go through Plain one at a time to get the fixed byte order.
        Length(text.size());
        for (char16_t c : text) Plain(static_cast<uint16_t>(c));
        return;
      }
      case varError: Plain(V.AsError()); return;
      case varBoolean: Plain(static_cast<uint8_t>(V.AsBoolean() ? 1 : 0)); return;
      case varShortInt: Plain(V.AsShortInt()); return;
      case varByte: Plain(V.AsByte()); return;
      case varWord: Plain(V.AsWord()); return;
      case varLongWord: Plain(V.AsLongWord()); return;
      case varInt64: Plain(V.AsInt64()); return;
      case varString: {
        const std::string& text = V.AsString();
        Length(text.size());
        Bytes(text.data(), text.size());
        return;
      }
      default:
        if (V.IsArray()) {
          // Elements carry their own type, so one array can mix kinds.
          Length(V.AsArray().size());
          for (const Variant& element : V.AsArray()) Value(element, Depth + 1);
          return;
        }
        ParamDataDamaged("a value of an unknown kind");
    }
  }
  std::string Out;
};

// A forward-only cursor over the stored bytes. It keeps a reference to the string, so that string
// must outlive the reader and stay unchanged.
class ParamDataReader {
public:
  explicit ParamDataReader(const std::string& Data) : In(Data) {}
  size_t Left() const { return In.size() - Pos; }
  const char* Take(size_t Size) {
    // Since Pos advances only after this check, it never passes the end, and the subtraction in
    // Left cannot wrap around.
    if (Size > Left()) ParamDataDamaged("it ends early");
    const char* p = In.data() + Pos;
    Pos += Size;
    return p;
  }
  template <typename T>
  T Plain() {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, Take(sizeof(T)), sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  // A count of items of at least MinBytes each, checked against the bytes
  // left before anything is allocated for it.
  size_t Count(size_t MinBytes) {
    const size_t n = Plain<uint32_t>();
    // Dividing the bytes left avoids the overflow that n * MinBytes could have. With 11 bytes left
    // and items of at least 2 bytes, a count of 5 passes and 6 is refused.
    if (n > Left() / MinBytes) ParamDataDamaged("a count beyond its bytes");
    return n;
  }
  // Reads one value, calling itself for array elements. The depth limit matches the writer's, so
  // whatever nesting was stored can be read again.
  Variant Value(int Depth) {
    if (Depth > kParamDataMaxDepth) ParamDataDamaged("arrays nested too deep");
    const auto type = Plain<uint16_t>();
    switch (type) {
      case varEmpty: return Variant();
      case varNull: return Variant::Null();
      case varSmallint: return Variant(Plain<int16_t>());
      case varInteger: return Variant(Plain<int32_t>());
      case varSingle: return Variant(Plain<float>());
      case varDouble: return Variant(Plain<double>());
      case varCurrency: return Variant::FromCurrency(Plain<int64_t>());
      case varDate: return Variant::FromDate(Plain<double>());
      case varOleStr: {
        const size_t n = Count(2);
        std::u16string text(n, u'\0');
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(Plain<uint16_t>());
        return Variant(std::move(text));
      }
      case varError: return Variant::FromError(Plain<int32_t>());
      case varBoolean: {
        const auto b = Plain<uint8_t>();
        // The writer stores only 0 or 1, so another byte means damage and is not taken as true.
        if (b > 1) ParamDataDamaged("a boolean that is neither 0 nor 1");
        return Variant(b == 1);
      }
      case varShortInt: return Variant(Plain<int8_t>());
      case varByte: return Variant(Plain<uint8_t>());
      case varWord: return Variant(Plain<uint16_t>());
      case varLongWord: return Variant(Plain<uint32_t>());
      case varInt64: return Variant(Plain<int64_t>());
      case varString: {
        const size_t n = Count(1);
        return Variant::FromString(std::string(Take(n), n));
      }
      case varArray | varVariant: {
        const size_t n = Count(kParamDataMinValueBytes);
        std::vector<Variant> elements;
        // Count has already bounded n by the bytes left, so a damaged count cannot force a huge
        // reservation.
        elements.reserve(n);
        for (size_t i = 0; i < n; ++i) elements.push_back(Value(Depth + 1));
        return Variant::FromArray(std::move(elements));
      }
      default: ParamDataDamaged("a value of an unknown kind");
    }
  }

private:
  const std::string& In;
  size_t Pos = 0;
};

}  // namespace

void WriteParamData(const TParams& Params, TStream& Stream, const char (&Signature)[5]) {
  ParamDataWriter w;
  // Signature's array type includes the terminating zero, which is not stored.
  w.Bytes(Signature, kParamDataSignatureSize);
  w.Length(static_cast<size_t>(Params.Count()));
  for (int32_t i = 0; i < Params.Count(); ++i) {
    const TParam& p = *Params[i];
    w.Length(p.Name.size());
    w.Bytes(p.Name.data(), p.Name.size());
    w.Plain(static_cast<uint8_t>(p.DataType));
    w.Plain(static_cast<uint8_t>(p.ParamType));
    w.Plain(static_cast<uint8_t>(p.Bound ? 1 : 0));
    w.Value(p.Value(), 0);
  }
  // Nothing reaches the stream before this point, so a value that cannot be stored raises its
  // error without leaving half a list behind.
  Stream.WriteBuffer(w.Out.data(), static_cast<int64_t>(w.Out.size()));
}

void ReadParamData(TStream& Stream, TParams& Params, const char (&Signature)[5]) {
  const int64_t position = Stream.Position();
  const int64_t size = Stream.Size();
  // Checked first because a negative difference would turn into an enormous size in the cast
  // below.
  if (position < 0 || size < position) ParamDataDamaged("the stream's position lies beyond its end");
  std::string data(static_cast<size_t>(size - position), '\0');
  Stream.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));

  ParamDataReader r(data);
  if (std::memcmp(r.Take(kParamDataSignatureSize), Signature, kParamDataSignatureSize) != 0)
    ParamDataDamaged("no parameter data");
  TParams read(nullptr);
  const size_t count = r.Count(kParamDataMinParamBytes);
  for (size_t i = 0; i < count; ++i) {
    const size_t nameLength = r.Count(1);
    std::string name(r.Take(nameLength), nameLength);
    const auto type = r.Plain<uint8_t>();
    const auto direction = r.Plain<uint8_t>();
    const auto bound = r.Plain<uint8_t>();
    // The three flag bytes are checked before the casts, so out-of-range numbers do not become
    // enum values.
    if (type > ftFMTBcd) ParamDataDamaged("an unknown field type");
    if (direction > ptResult) ParamDataDamaged("an unknown parameter direction");
    if (bound > 1) ParamDataDamaged("a bound flag that is neither 0 nor 1");
    TParam* p = read.CreateParam(static_cast<TFieldType>(type), name, static_cast<TParamType>(direction));
    p->SetValue(r.Value(0));
    // SetValue marks the parameter as bound and, for ftUnknown, derives a type from the value.
    // Both stored settings are therefore put back after it: an unbound ftUnknown parameter holding
    // an integer would otherwise come back as a bound ftInteger.
    p->DataType = static_cast<TFieldType>(type);
    p->Bound = bound == 1;
  }
  // The list must fill the stream to its end; data that follows it is treated as damage.
  if (r.Left() != 0) ParamDataDamaged("bytes after the last parameter");
  Params.Assign(&read);
}

}  // namespace platform
