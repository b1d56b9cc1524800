#pragma once
// Key references: how the keys of one B-tree are laid out, built and
// compared. A key is a fixed-size byte string so that entries can be moved
// in blocks and found by arithmetic. Every tree stores short keys in its
// entries; a table index cuts long texts to the column's indexed size there
// and settles the rare ties between cut keys by reading the records' full
// keys.
//
// Key part layout (table index): one null byte (1 = null), then the value
// as it lies in the memory record buffer. A cut short part holds the first
// M bytes of the value followed by two bytes that stay zero, so the stored
// text always ends inside the part, also for wide texts.
//
// Comparisons never read outside a part: every value is compared with the
// part's own size as its bound, so a key from a damaged page gives a wrong
// order at worst, never a read past the entry.

#include <cstdint>
#include <cstring>
#include <vector>

#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

class TVldFieldDefs;
class TVldIndexDef;

struct TVldBTreeKeyPart {
  int32_t ShortOffset = 0;
  int32_t FullOffset = 0;
  int32_t RecordOffset = 0;  // of the field in the memory record buffer
  int32_t FieldNo = 0;       // also its bit in the record's null bitmap
  int32_t ShortSize = 0;
  int32_t FullSize = 0;
  int32_t ShortTail = 0;  // 0, or 2 for a cut text
  TVldBaseFieldType DataType = bftUnknown;
  bool Descending = false;
  bool CaseInsensitive = false;
};

// How the keys of a tree compare when every compared part is a fixed-size
// value ordered on its own bytes: a search reads it once and then compares
// entries without a call per entry (see TVldBTreeKeyRef::GetFixedKeyPlan).
struct TVldFixedKeyPlan {
  static constexpr int32_t kMaxParts = 8;
  // A page number part: a little-endian signed 32-bit value without a null
  // byte. Any other kind is the field type of a part with a null byte.
  static constexpr uint8_t kPageNumber = 0xFF;
  struct TPart {
    int32_t Offset;
    int32_t DataSize;
    uint8_t Kind;
    bool Descending;
  };
  int32_t Count = 0;
  TPart Parts[kMaxParts];
};

namespace keyref_detail {

template <class T>
T LoadValue(const uint8_t* P) {
  T v;
  std::memcpy(&v, P, sizeof v);
  return v;
}

// As the generic order does it: -1 or 1 when one is strictly lower or
// greater, else 0, so a NaN ties with anything.
template <class T>
int OrderOf(T A, T B) {
  return static_cast<int>(A > B) - static_cast<int>(A < B);
}

}  // namespace keyref_detail

// Most keys are numbers and dates: those parts, and null flags of any
// part, are ordered here directly, in the same order the generic value
// comparison gives, which would first dispatch on both types and convert
// its result. V1 and V2 stand at the parts' null bytes. False for the
// parts that need the generic comparison (texts, extended floats, or a
// value wider than DataSize); Result is then unset.
inline bool CompareFixedPart(TVldBaseFieldType Type, const uint8_t* V1, const uint8_t* V2, int32_t DataSize,
                             int& Result) {
  using keyref_detail::LoadValue;
  using keyref_detail::OrderOf;
  const bool null1 = V1[0] != 0, null2 = V2[0] != 0;
  if (null1 || null2) {
    Result = null1 == null2 ? 0 : (null1 ? -1 : 1);
    return true;
  }
  const uint8_t* a = V1 + 1;
  const uint8_t* b = V2 + 1;
  switch (Type) {
    case bftSignedInt8:
      if (DataSize < 1) return false;
      Result = OrderOf(LoadValue<int8_t>(a), LoadValue<int8_t>(b));
      return true;
    case bftUnsignedInt8:
      if (DataSize < 1) return false;
      Result = OrderOf(a[0], b[0]);
      return true;
    case bftSignedInt16:
      if (DataSize < 2) return false;
      Result = OrderOf(LoadValue<int16_t>(a), LoadValue<int16_t>(b));
      return true;
    case bftUnsignedInt16:
      if (DataSize < 2) return false;
      Result = OrderOf(LoadValue<uint16_t>(a), LoadValue<uint16_t>(b));
      return true;
    case bftSignedInt32:
    case bftDate:
    case bftTime:
      if (DataSize < 4) return false;
      Result = OrderOf(LoadValue<int32_t>(a), LoadValue<int32_t>(b));
      return true;
    case bftUnsignedInt32:
      if (DataSize < 4) return false;
      Result = OrderOf(LoadValue<uint32_t>(a), LoadValue<uint32_t>(b));
      return true;
    case bftSignedInt64:
      if (DataSize < 8) return false;
      Result = OrderOf(LoadValue<int64_t>(a), LoadValue<int64_t>(b));
      return true;
    case bftSingle:
      if (DataSize < 4) return false;
      Result = OrderOf(LoadValue<float>(a), LoadValue<float>(b));
      return true;
    case bftDouble:
    case bftCurrency:
      if (DataSize < 8) return false;
      Result = OrderOf(LoadValue<double>(a), LoadValue<double>(b));
      return true;
    case bftDateTime:
      if (DataSize < 8) return false;
      Result = OrderOf(LoadValue<int32_t>(a), LoadValue<int32_t>(b));
      if (Result == 0) Result = OrderOf(LoadValue<int32_t>(a + 4), LoadValue<int32_t>(b + 4));
      return true;
    case bftLogical: {
      if (DataSize < 2) return false;
      const bool x = LoadValue<uint16_t>(a) != 0, y = LoadValue<uint16_t>(b) != 0;
      Result = OrderOf(x, y);
      return true;
    }
    default:
      return false;
  }
}


// Key1 against Key2 by a plan, as the key reference that made it would
// compare the two short keys.
inline int CompareByFixedKeyPlan(const TVldFixedKeyPlan& Plan, const uint8_t* Key1, const uint8_t* Key2) {
  for (int32_t i = 0; i < Plan.Count; ++i) {
    const TVldFixedKeyPlan::TPart& part = Plan.Parts[i];
    int c = 0;
    if (part.Kind == TVldFixedKeyPlan::kPageNumber) {
      c = keyref_detail::OrderOf(LoadInt32LE(Key1 + part.Offset), LoadInt32LE(Key2 + part.Offset));
    } else {
      CompareFixedPart(static_cast<TVldBaseFieldType>(part.Kind), Key1 + part.Offset, Key2 + part.Offset,
                       part.DataSize, c);
    }
    if (part.Descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

class TVldBTreeKeyRef {
public:
  TVldBTreeKeyRef() = default;
  virtual ~TVldBTreeKeyRef() = default;
  TVldBTreeKeyRef(const TVldBTreeKeyRef&) = delete;
  TVldBTreeKeyRef& operator=(const TVldBTreeKeyRef&) = delete;

  virtual void SetPartCount(int32_t Count);
  // -1, 0 or 1. Key1 is the search key; RecordID1 / RecordID2 (6-byte
  // record identifiers, may be nil) name the records the keys came from
  // when ties between cut keys are to be settled (ResolveWithRecords).
  virtual int CompareShortKeys(const uint8_t* Key1, const uint8_t* Key2, bool ResolveWithRecords, int32_t Session,
                               const uint8_t* RecordID1, const uint8_t* RecordID2) = 0;
  virtual int CompareFullKeys(const uint8_t* Key1, const uint8_t* Key2) = 0;
  // Fills Plan and answers true when, under the current settings,
  // CompareShortKeys gives for any two keys what CompareByFixedKeyPlan
  // gives, whatever the records. Valid until the parts or the settings
  // change: callers ask once per search.
  virtual bool GetFixedKeyPlan(TVldFixedKeyPlan& Plan) const;

  int32_t GetPartCount() const { return static_cast<int32_t>(Parts.size()); }
  // Zero-filled blocks of the engine memory manager; the caller frees them
  // with FreeAndNilKeyBuffer.
  uint8_t* AllocShortKeyBuffer() const;
  uint8_t* AllocFullKeyBuffer() const;
  static void FreeAndNilKeyBuffer(uint8_t*& Key);

  // Size 6: record identifiers, by page number (signed) and then slot
  // (unsigned); any other size byte by byte.
  static int CompareReferences(const uint8_t* Ref1, const uint8_t* Ref2, int32_t Size);

  int32_t ShortKeySize = 0;
  int32_t FullKeySize = 0;
  uint16_t ReferenceSize = 0;
  int32_t CompareCount = 0;  // parts compared, normally all
  std::vector<TVldBTreeKeyPart> Parts;
  // While one search reads page after page under settings it does not
  // change, the answer of GetFixedKeyPlan made once for all of them (see
  // TVldSearchPlanScope); nil outside such a search.
  const TVldFixedKeyPlan* SearchPlan = nullptr;
  bool SearchPlanFixed = false;
};

// Asks the key's plan once for the pages of one search: the settings and
// the parts must stay as they are until the scope ends. Scopes nest.
class TVldSearchPlanScope {
public:
  explicit TVldSearchPlanScope(TVldBTreeKeyRef& KeyRef)
      : KeyRef(KeyRef), SavedPlan(KeyRef.SearchPlan), SavedFixed(KeyRef.SearchPlanFixed) {
    KeyRef.SearchPlanFixed = KeyRef.GetFixedKeyPlan(Plan);
    KeyRef.SearchPlan = &Plan;
  }
  ~TVldSearchPlanScope() {
    KeyRef.SearchPlan = SavedPlan;
    KeyRef.SearchPlanFixed = SavedFixed;
  }
  TVldSearchPlanScope(const TVldSearchPlanScope&) = delete;
  TVldSearchPlanScope& operator=(const TVldSearchPlanScope&) = delete;

private:
  TVldBTreeKeyRef& KeyRef;
  const TVldFixedKeyPlan* SavedPlan;
  bool SavedFixed;
  TVldFixedKeyPlan Plan;
};

// What a table index needs of its table: the field definitions, and the
// record an entry names, read as a memory record. The table data of the
// engine implements it.
class TVldKeyRecordSource {
public:
  virtual ~TVldKeyRecordSource() = default;
  // Nil when the table has no field definitions (yet).
  virtual const TVldFieldDefs* GetKeyFieldDefs() const = 0;
  // Whether the table has a field manager at all.
  virtual bool HasFieldManager() const = 0;
  // Reads the record (mode current) into Buffer, a memory record buffer of
  // the table's size.
  virtual TVldGetRecordResult ReadRecordForKey(int32_t Session, const TVldPageItemID& RecordID, void* Buffer) = 0;
};

class TVldRecordKeyRef : public TVldBTreeKeyRef {
public:
  TVldRecordKeyRef() = default;

  void SetPartCount(int32_t Count) override;
  int CompareShortKeys(const uint8_t* Key1, const uint8_t* Key2, bool ResolveWithRecords, int32_t Session,
                       const uint8_t* RecordID1, const uint8_t* RecordID2) override;
  int CompareFullKeys(const uint8_t* Key1, const uint8_t* Key2) override;
  bool GetFixedKeyPlan(TVldFixedKeyPlan& Plan) const override;

  // Builds the parts from the index columns. 20044 without a table or
  // field manager, 20045 without field definitions, 20043 for an unknown
  // field, 20295 for a BLOB field.
  void Assign(const TVldIndexDef& IndexDef, TVldKeyRecordSource* TableData);

  // Remembers RecordBuffer as the record of the last short key.
  void MakeShortKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key);
  void MakeFullKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key) const;
  // True when the first Count parts are null in both records or hold the
  // same bytes in both: their keys then compare equal under any settings.
  // False says nothing (a case variant of a text may still compare equal).
  bool SameKeyBytes(const void* Record1, const void* Record2, int32_t Count) const;
  // 20170 when the record cannot be read.
  void RetrieveFullKeyByRecordID(const uint8_t* RecordID, uint8_t* Key, int32_t Session);
  // With Enable, a string part whose field is not null compares only over
  // the length of the value in RecordBuffer; all other parts whole.
  void SetPartialCompare(const void* RecordBuffer, bool Enable);

  const void* LastRecordBuffer = nullptr;
  TVldKeyRecordSource* TableData = nullptr;
  std::vector<int32_t> PartialLengths;  // per part, -1 = whole value
  int32_t RecordBufferSize = 0;         // memory record size of the table

private:
  // The partial length of part i, -1 when none is set.
  int32_t GetPartialLength(int32_t i) const;
  int ComparePart(const TVldBTreeKeyPart& Part, const uint8_t* V1, const uint8_t* V2, int32_t DataSize,
                  int32_t Length) const;
};

// The key of a page index: one signed 32-bit page number, short and full
// alike, with a 2-byte reference.
class TVldPageKeyRef : public TVldBTreeKeyRef {
public:
  TVldPageKeyRef();
  int CompareShortKeys(const uint8_t* Key1, const uint8_t* Key2, bool ResolveWithRecords, int32_t Session,
                       const uint8_t* RecordID1, const uint8_t* RecordID2) override;
  int CompareFullKeys(const uint8_t* Key1, const uint8_t* Key2) override;
  bool GetFixedKeyPlan(TVldFixedKeyPlan& Plan) const override;
};

}  // namespace valdrin
