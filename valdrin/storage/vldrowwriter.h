#pragma once
// The layout of a row buffer, in one place: the null flags come first
// (field i owns bit i mod 8 of byte i div 8, set for null), then each
// field's bytes at its definition's MemoryOffset; a BLOB field's bytes hold
// the reference its table's engine keeps to the value (a page item, a
// handle, a position in a file).
//
// TVldRowPlace is where one field lies, worked out once from a table's
// definitions and checked to lie inside the row; TVldRowWriter writes a
// row through such places. The data set's appends and the SQL INSERT and
// UPDATE write every field of every row this way, so everything here is
// inline, with no call per field and no allocation per row.

#include <cstdint>
#include <cstring>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldFieldDefs;

// Where field Field of a table lies in its rows: its null flag is Field,
// its bytes are Size bytes from Offset.
struct TVldRowPlace {
  int32_t Field = -1;
  int32_t Offset = 0;
  int32_t Size = 0;
  TVldBaseFieldType Type = bftUnknown;
  bool Valid() const { return Field >= 0; }
};

// Field FieldNo of Defs (a table's definitions) in rows of RowSize bytes;
// not Valid when the number is out of range or the field's bytes do not
// lie whole between the null flags and the row's end.
TVldRowPlace VldRowPlace(const TVldFieldDefs& Defs, int32_t FieldNo, int64_t RowSize);

// The null flags of a set of fields lying in one byte of the flags.
struct TVldNullBits {
  int32_t Byte = 0;
  uint8_t Mask = 0;
};

class TVldRowWriter {
public:
  explicit TVldRowWriter(void* Row) : FRow(static_cast<uint8_t*>(Row)) {}

  uint8_t* Row() const { return FRow; }

  // --- null flags ---
  [[gnu::always_inline]] static bool IsNull(const void* Row, int32_t Field) {
    return (static_cast<const uint8_t*>(Row)[Field >> 3] >> (Field & 7)) & 1;
  }
  [[gnu::always_inline]] void SetNull(int32_t Field, bool Null = true) {
    uint8_t& byte = FRow[Field >> 3];
    const auto mask = static_cast<uint8_t>(1u << (Field & 7));
    byte = Null ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  }
  [[gnu::always_inline]] void ClearNull(int32_t Field) { SetNull(Field, false); }
  // Field's flag added to Bits of its byte; false (Bits untouched) when the
  // flag lies in another byte.
  static bool AddNullBit(TVldNullBits& Bits, int32_t Field) {
    if (Bits.Mask != 0 && Bits.Byte != Field >> 3) return false;
    Bits.Byte = Field >> 3;
    Bits.Mask = static_cast<uint8_t>(Bits.Mask | (1u << (Field & 7)));
    return true;
  }
  [[gnu::always_inline]] static bool AnyNull(const void* Row, const TVldNullBits& Bits) {
    return (static_cast<const uint8_t*>(Row)[Bits.Byte] & Bits.Mask) != 0;
  }
  [[gnu::always_inline]] void ClearNulls(const TVldNullBits& Bits) {
    FRow[Bits.Byte] = static_cast<uint8_t>(FRow[Bits.Byte] & ~Bits.Mask);
  }

  // --- field bytes ---
  [[gnu::always_inline]] uint8_t* At(const TVldRowPlace& Place) const { return FRow + Place.Offset; }
  // The field's bytes (Place.Size of them from Bytes), its null flag cleared.
  [[gnu::always_inline]] void SetBytes(const TVldRowPlace& Place, const void* Bytes) {
    SetBytes(Place.Field, Place.Offset, Place.Size, Bytes);
  }
  [[gnu::always_inline]] void SetBytes(int32_t Field, int32_t Offset, int32_t Size, const void* Bytes) {
    ClearNull(Field);
    Move(FRow + Offset, static_cast<const uint8_t*>(Bytes), Size);
  }
  // As SetBytes, for Bytes that may lie in this row (a field set to itself).
  void SetBytesOverlapping(const TVldRowPlace& Place, const void* Bytes) {
    ClearNull(Place.Field);
    std::memmove(FRow + Place.Offset, Bytes, static_cast<size_t>(Place.Size));
  }
  // A field of row From (laid out by its own table) into this row's field:
  // a null sets the null flag and leaves the bytes as they were; any other
  // value clears it and copies Size bytes.
  [[gnu::always_inline]] void CopyField(int32_t Field, int32_t Offset, const void* From, int32_t FromField,
                                        int32_t FromOffset, int32_t Size) {
    if (IsNull(From, FromField)) {
      SetNull(Field);
      return;
    }
    SetBytes(Field, Offset, Size, static_cast<const uint8_t*>(From) + FromOffset);
  }
  // Size bytes of row From at FromOffset into this row at Offset, the
  // flags left as they are (a run of fields whose flags are dealt with
  // apart).
  [[gnu::always_inline]] void CopyRun(int32_t Offset, const void* From, int32_t FromOffset, int32_t Size) {
    std::memcpy(FRow + Offset, static_cast<const uint8_t*>(From) + FromOffset, static_cast<size_t>(Size));
  }

  // --- BLOB references ---
  // The reference a BLOB field's bytes begin with, in the engine's own type
  // (a trivially copyable one); the null flag is the caller's.
  template <class T>
  static T BlobReference(const void* Row, int32_t Offset) {
    T reference;
    std::memcpy(&reference, static_cast<const uint8_t*>(Row) + Offset, sizeof reference);
    return reference;
  }
  template <class T>
  void SetBlobReference(int32_t Offset, const T& Reference) {
    std::memcpy(FRow + Offset, &Reference, sizeof Reference);
  }

private:
  // A number's few bytes move in one instruction, not through a call.
  [[gnu::always_inline]] static void Move(uint8_t* To, const uint8_t* From, int32_t Size) {
    switch (Size) {
      case 4: std::memcpy(To, From, 4); break;
      case 8: std::memcpy(To, From, 8); break;
      default: std::memcpy(To, From, static_cast<size_t>(Size)); break;
    }
  }

  uint8_t* FRow;
};

}  // namespace valdrin
