/*
 * Turns the indexed fields of a table record into fixed-size keys and orders those keys for a
 * B-tree. The parts must be laid out by Assign first, because allocating, building and comparing
 * record keys all work from the sizes and offsets it sets. A comparison walks the parts in order
 * and stops at the first difference; when two cut texts tie in a short key, it may read the
 * records and compare full keys instead. Comparisons also depend on state left by earlier calls:
 * the partial lengths of the current search and the record buffer of the last short key built.
 * Page-number keys use the same interface with one fixed part and no records.
 */
#include "valdrin/storage/vldbtreekeyref.h"

#include <algorithm>
#include <cstring>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldtypesroutines.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

namespace {

// Frees a key buffer when a comparison leaves early or raises.
class TKeyBufferHolder {
public:
  // Takes ownership of Key. Copying is deleted because two holders of one block would both free
  // it.
  explicit TKeyBufferHolder(uint8_t* Key) : Key(Key) {}
  ~TKeyBufferHolder() { TVldBTreeKeyRef::FreeAndNilKeyBuffer(Key); }
  TKeyBufferHolder(const TKeyBufferHolder&) = delete;
  TKeyBufferHolder& operator=(const TKeyBufferHolder&) = delete;
  uint8_t* Get() const { return Key; }

private:
  uint8_t* Key;
};

// Bytes 0 to 3 hold the page number and bytes 4 and 5 the slot, so P must have six readable bytes.
TVldPageItemID ReadRecordID(const uint8_t* P) { return {LoadInt32LE(P), LoadUInt16LE(P + 4)}; }

// Whether two cut values that compare equal over Length characters may
// still differ: the search value (V1, with its null byte) fills the whole
// stored prefix, and the comparison reaches past it. A value that ends
// inside the prefix is whole, and a partial compare shorter than the prefix
// has seen all it looks at. Decided on the bytes, not by comparing a
// lengthened probe: the collation ignores control characters, so a probe
// character would not tell the keys apart.
bool PrefixCannotDecide(const TVldBTreeKeyPart& Part, const uint8_t* V1, int32_t Length) {
  // The caller asks only after a tie, so a null here means both values are null and no record can
  // tell them apart.
  if (V1[0] != 0) return false;
  // The stored prefix without null byte and zero tail: a part of 23 bytes with a tail of 2 leaves
  // 20.
  const int32_t bytes = Part.ShortSize - Part.ShortTail - 1;
  const uint8_t* value = V1 + 1;
  int32_t chars;
  if (IsWideStringFieldType(Part.DataType)) {
    // An odd last byte holds no whole wide character and is left out: 21 bytes count as 10
    // characters.
    chars = bytes / 2;
    for (int32_t i = 0; i < chars; ++i)
      if ((value[2 * i] | value[2 * i + 1]) == 0) return false;
  } else {
    chars = bytes;
    if (static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value), static_cast<size_t>(bytes))) < bytes)
      return false;
  }
  // With a 20-byte prefix of single-byte text, a Length of 20 is decided by the prefix, while 21
  // or -1 (whole value) needs the records.
  return Length == -1 || Length > chars;
}

// The value width of the types CompareFixedPart orders, 0 for the others:
// the extended float keeps the generic comparison.
int32_t FixedValueSize(TVldBaseFieldType Type) { return Type == bftExtended ? 0 : FixedDataSize(Type); }

}  // namespace

// --- TVldBTreeKeyRef --------------------------------------------------------------

void TVldBTreeKeyRef::SetPartCount(int32_t Count) { Parts.resize(static_cast<size_t>(std::max(Count, 0))); }

uint8_t* TVldBTreeKeyRef::AllocShortKeyBuffer() const {
  // At least one byte is requested, so a key reference whose parts are not set up yet still gets a
  // real block.
  return static_cast<uint8_t*>(MemoryManager().AllocMem(std::max(ShortKeySize, 1)));
}

uint8_t* TVldBTreeKeyRef::AllocFullKeyBuffer() const {
  return static_cast<uint8_t*>(MemoryManager().AllocMem(std::max(FullKeySize, 1)));
}

void TVldBTreeKeyRef::FreeAndNilKeyBuffer(uint8_t*& Key) {
  if (!Key) return;
  void* p = Key;
  // The caller's pointer is cleared before the block is released, so it never holds a freed
  // address, and a second call returns at the nil test.
  Key = nullptr;
  MemoryManager().FreeAndNillMem(p);
}

int TVldBTreeKeyRef::CompareReferences(const uint8_t* Ref1, const uint8_t* Ref2, int32_t Size) {
  // Record identifiers are decoded because their bytes do not sort like their numbers: page 256 is
  // stored as 00 01 00 00 and would come before page 1, stored as 01 00 00 00.
  if (Size == 6) {
    const TVldPageItemID a = ReadRecordID(Ref1), b = ReadRecordID(Ref2);
    if (a.PageNo != b.PageNo) return a.PageNo < b.PageNo ? -1 : 1;
    if (a.ItemNo != b.ItemNo) return a.ItemNo < b.ItemNo ? -1 : 1;
    return 0;
  }
  for (int32_t i = 0; i < Size; ++i)
    if (Ref1[i] != Ref2[i]) return Ref1[i] < Ref2[i] ? -1 : 1;
  return 0;
}

// By default there is no plan, so a key reference that does not override this is compared through
// CompareShortKeys.
bool TVldBTreeKeyRef::GetFixedKeyPlan(TVldFixedKeyPlan&) const { return false; }

// --- TVldRecordKeyRef -------------------------------------------------------------

void TVldRecordKeyRef::SetPartCount(int32_t Count) {
  TVldBTreeKeyRef::SetPartCount(Count);
  // Keeps one entry per part and drops the lengths of an earlier search, which would belong to
  // other parts.
  PartialLengths.assign(Parts.size(), -1);
}

// Lays the parts out one after another, in index column order, separately for short and full keys.
// A 4-byte number followed by a 41-byte text indexed to 20 bytes gives short parts at offsets 0
// and 5 with sizes 5 and 23, and full parts at 0 and 5 with sizes 5 and 42.
void TVldRecordKeyRef::Assign(const TVldIndexDef& IndexDef, TVldKeyRecordSource* Table) {
  if (!Table || !Table->HasFieldManager()) throw EVldException(err::KeyRefDefsNil, "Pointer is nil");
  const TVldFieldDefs* fieldDefs = Table->GetKeyFieldDefs();
  if (!fieldDefs) throw EVldException(err::KeyRefNil, "Pointer is nil");
  TableData = Table;
  const int32_t columns = IndexDef.GetColumnCount();
  SetPartCount(columns);
  ShortKeySize = 0;
  FullKeySize = 0;
  for (int32_t i = 0; i < columns; ++i) {
    const TVldIndexColumn& column = *IndexDef.GetIndexColumn(i);
    const int32_t fieldNo = fieldDefs->GetDefNumberByName(column.FieldName);
    if (fieldNo < 0) throw EVldException(err::KeyRefFieldNotFound, "Cannot find index field '%s'", {column.FieldName});
    const TVldFieldDef& field = *fieldDefs->GetFieldDef(fieldNo);
    if (IsBLOBFieldType(field.BaseType))
      throw EVldException(err::KeyRefBlobField,
                          "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported yet, please "
                          "use CAST(blob_field, string) function to convert BLOB field to a string expression before "
                          "indexing.",
                          {column.FieldName});
    TVldBTreeKeyPart& part = Parts[static_cast<size_t>(i)];
    part.ShortOffset = ShortKeySize;
    part.FullOffset = FullKeySize;
    part.RecordOffset = field.MemoryOffset;
    part.FieldNo = fieldNo;
    part.DataType = field.BaseType;
    part.Descending = column.Descending;
    part.CaseInsensitive = column.CaseInsensitive;
    // A negative indexed size would cut before the value starts; such a
    // column keeps whole values.
    if (column.MaxIndexedSize >= 0 && column.MaxIndexedSize < field.MemorySize) {
      // One null byte, the indexed bytes, and two zero bytes that end even a wide text.
      part.ShortSize = column.MaxIndexedSize + 3;
      part.ShortTail = 2;
    } else {
      part.ShortSize = field.MemorySize + 1;
      part.ShortTail = 0;
    }
    part.FullSize = field.MemorySize + 1;
    ShortKeySize += part.ShortSize;
    FullKeySize += part.FullSize;
  }
  CompareCount = columns;
  RecordBufferSize = fieldDefs->GetMemoryRecordBufferSize();
}

void TVldRecordKeyRef::MakeShortKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key) {
  const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
  for (const TVldBTreeKeyPart& part : Parts) {
    uint8_t* p = Key + part.ShortOffset;
    // The record's null bitmap holds eight fields per byte, lowest bit first: field 10 is bit 2 of
    // byte 1.
    const bool null = (record[part.FieldNo / 8] >> (part.FieldNo % 8)) & 1;
    // Numbers, the most common parts, fill their bytes whole: copied as
    // one value, without a call to clear them first.
    if (!null && part.ShortTail == 0) {
      // Five bytes are the null byte and a 4-byte value; the size of nine below is the same with 8
      // bytes. Both branches write every byte of the part, so nothing stale stays in a reused key
      // buffer.
      if (part.ShortSize == 5) {
        p[0] = 0;
        std::memcpy(p + 1, record + part.RecordOffset, 4);
        continue;
      }
      if (part.ShortSize == 9) {
        p[0] = 0;
        std::memcpy(p + 1, record + part.RecordOffset, 8);
        continue;
      }
    }
    // Clearing first gives a null part zero value bytes and keeps the tail of a cut part zero,
    // since the copy below stops before it.
    std::memset(p, 0, static_cast<size_t>(part.ShortSize));
    if (null) {
      p[0] = 1;
    } else {
      std::memcpy(p + 1, record + part.RecordOffset, static_cast<size_t>(part.ShortSize - part.ShortTail - 1));
    }
  }
  // Only the pointer is kept. The buffer must stay alive and unchanged as long as CompareShortKeys
  // may be called without RecordID1, because it then rebuilds the full search key from it.
  LastRecordBuffer = RecordBuffer;
}

void TVldRecordKeyRef::MakeFullKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key) const {
  const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
  for (const TVldBTreeKeyPart& part : Parts) {
    uint8_t* p = Key + part.FullOffset;
    std::memset(p, 0, static_cast<size_t>(part.FullSize));
    if (CheckNullFlag(part.FieldNo, record)) {
      p[0] = 1;
    } else {
      // Copies the field's whole memory size; full keys are never cut, which is why they can
      // settle ties between short ones.
      std::memcpy(p + 1, record + part.RecordOffset, static_cast<size_t>(part.FullSize - 1));
    }
  }
}

bool TVldRecordKeyRef::SameKeyBytes(const void* Record1, const void* Record2, int32_t Count) const {
  const uint8_t* r1 = static_cast<const uint8_t*>(Record1);
  const uint8_t* r2 = static_cast<const uint8_t*>(Record2);
  // Count is clamped to the existing parts, so zero or a negative value compares nothing and the
  // answer is true.
  const size_t count = static_cast<size_t>(std::clamp(Count, 0, GetPartCount()));
  for (size_t i = 0; i < count; ++i) {
    const TVldBTreeKeyPart& part = Parts[i];
    // The null bits of the field in both records: equal, and a null value
    // has no bytes to compare.
    const size_t flagByte = static_cast<size_t>(part.FieldNo) / 8;
    const uint8_t bit = static_cast<uint8_t>(1u << (part.FieldNo % 8));
    const uint8_t flag1 = r1[flagByte] & bit;
    if (flag1 != (r2[flagByte] & bit)) return false;
    if (flag1) continue;
    const uint8_t* a = r1 + part.RecordOffset;
    const uint8_t* b = r2 + part.RecordOffset;
    // Most keys are of one number: compared as one word, without a call.
    switch (part.FullSize - 1) {
      case 4: {
        uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        if (x != y) return false;
        break;
      }
      case 8: {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
        break;
      }
      default:
        // Compares the whole field, including bytes after a text's terminator, so equal texts with
        // different leftovers there answer false.
        if (std::memcmp(a, b, static_cast<size_t>(part.FullSize - 1)) != 0) return false;
    }
  }
  return true;
}

void TVldRecordKeyRef::RetrieveFullKeyByRecordID(const uint8_t* RecordID, uint8_t* Key, int32_t Session) {
  // Both are set by Assign; without them there is no source to read from and no size for the
  // buffer.
  if (!TableData || RecordBufferSize <= 0)
    throw EVldException(err::KeyRecordNotRetrieved, "Cannot retrieve record for index");
  void* buffer = MemoryManager().AllocMem(RecordBufferSize);
  try {
    if (TableData->ReadRecordForKey(Session, ReadRecordID(RecordID), buffer) != grrOK)
      throw EVldException(err::KeyRecordNotRetrieved, "Cannot retrieve record for index");
    MakeFullKeyFromRecordBuffer(buffer, Key);
  } catch (...) {
    // The buffer has no owner object, so it is released here on every exception, including the one
    // raised just above, before the error goes on.
    MemoryManager().FreeAndNillMem(buffer);
    throw;
  }
  MemoryManager().FreeAndNillMem(buffer);
}

// Sets the lengths that later comparisons use for text parts. A search text "abc" gives 3, so the
// comparison covers three characters and longer stored texts with that start can match.
void TVldRecordKeyRef::SetPartialCompare(const void* RecordBuffer, bool Enable) {
  // In place when the count is unchanged, as it is on every search after
  // the first.
  if (PartialLengths.size() == Parts.size()) {
    std::fill(PartialLengths.begin(), PartialLengths.end(), -1);
  } else {
    PartialLengths.assign(Parts.size(), -1);
  }
  // The reset above has already run, so a call with Enable false or no buffer leaves every part at
  // -1, comparing whole values.
  if (!Enable || !RecordBuffer) return;
  const uint8_t* record = static_cast<const uint8_t*>(RecordBuffer);
  for (size_t i = 0; i < Parts.size(); ++i) {
    const TVldBTreeKeyPart& part = Parts[i];
    if (!IsStringFieldType(part.DataType) || CheckNullFlag(part.FieldNo, record)) continue;
    const uint8_t* value = record + part.RecordOffset;
    const size_t size = static_cast<size_t>(part.FullSize - 1);
    int32_t length = 0;
    if (IsWideStringFieldType(part.DataType)) {
      while (static_cast<size_t>(length) * 2 + 1 < size && (value[length * 2] | value[length * 2 + 1]) != 0) ++length;
    } else {
      // The field size bounds the scan, so a text that fills its field without a terminator gets
      // the full size as its length.
      length = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value), size));
    }
    PartialLengths[i] = length;
  }
}

int TVldRecordKeyRef::ComparePart(const TVldBTreeKeyPart& Part, const uint8_t* V1, const uint8_t* V2,
                                  int32_t DataSize, int32_t Length) const {
  return CompareValueBuffersForOrder(V1 + 1, V2 + 1, Part.DataType, Part.DataType, V1[0] != 0, V2[0] != 0, Length,
                                     Part.CaseInsensitive, DataSize, DataSize);
}

int32_t TVldRecordKeyRef::GetPartialLength(int32_t i) const {
  return static_cast<size_t>(i) < PartialLengths.size() ? PartialLengths[static_cast<size_t>(i)] : -1;
}

int TVldRecordKeyRef::CompareFullKeys(const uint8_t* Key1, const uint8_t* Key2) {
  // CompareCount below the part count restricts the order to the leading columns.
  const int32_t count = std::min(CompareCount, GetPartCount());
  for (int32_t i = 0; i < count; ++i) {
    const TVldBTreeKeyPart& part = Parts[static_cast<size_t>(i)];
    const uint8_t* v1 = Key1 + part.FullOffset;
    const uint8_t* v2 = Key2 + part.FullOffset;
    int c;
    // The direct comparison also settles nulls for texts, so ComparePart is reached only when both
    // values are present.
    if (!CompareFixedPart(part.DataType, v1, v2, part.FullSize - 1, c))
      c = ComparePart(part, v1, v2, part.FullSize - 1, GetPartialLength(i));
    // Reverses nulls too: they come first in an ascending part and last in a descending one.
    if (part.Descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

bool TVldRecordKeyRef::GetFixedKeyPlan(TVldFixedKeyPlan& Plan) const {
  // Fixed-size parts never use partial lengths, and parts kept whole never
  // read records, so only the parts' own layout decides.
  const int32_t count = std::min(CompareCount, GetPartCount());
  // Plan.Parts is a fixed array, so a longer key is refused before anything is written to it.
  if (count > TVldFixedKeyPlan::kMaxParts) return false;
  Plan.Count = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TVldBTreeKeyPart& part = Parts[static_cast<size_t>(i)];
    const int32_t size = FixedValueSize(part.DataType);
    // Refuses whatever CompareFixedPart would hand back to the generic comparison.
    // CompareByFixedKeyPlan ignores that function's answer and would take such a part as equal.
    if (size == 0 || part.ShortTail != 0 || part.ShortSize - 1 < size) return false;
    Plan.Parts[i] = {part.ShortOffset, part.ShortSize - 1, static_cast<uint8_t>(part.DataType), part.Descending};
  }
  // Set only once every part has passed; the count is still zero when a part is refused, so
  // callers must look at the answer and not at Plan.
  Plan.Count = std::max(count, 0);
  return true;
}

int TVldRecordKeyRef::CompareShortKeys(const uint8_t* Key1, const uint8_t* Key2, bool ResolveWithRecords,
                                       int32_t Session, const uint8_t* RecordID1, const uint8_t* RecordID2) {
  const int32_t count = std::min(CompareCount, GetPartCount());
  for (int32_t i = 0; i < count; ++i) {
    const TVldBTreeKeyPart& part = Parts[static_cast<size_t>(i)];
    const uint8_t* v1 = Key1 + part.ShortOffset;
    const uint8_t* v2 = Key2 + part.ShortOffset;
    // Partial lengths only matter to texts, so fixed-size parts do not
    // look them up unless a cut part needs its length below.
    auto shortLength = [&] {
      const int32_t partial = GetPartialLength(i);
      // Capped at one more than the prefix bytes: a length of 30 on a 20-byte prefix becomes 21,
      // which still tells PrefixCannotDecide that the comparison reaches past the prefix.
      return partial == -1 ? -1 : std::min(partial, part.ShortSize - part.ShortTail);
    };
    int c;
    if (!CompareFixedPart(part.DataType, v1, v2, part.ShortSize - 1, c))
      c = ComparePart(part, v1, v2, part.ShortSize - 1, shortLength());
    if (c == 0 && part.ShortTail > 0) {
      // Later parts are not consulted, because the uncut values of this part might already differ
      // and would outrank them.
      if (!ResolveWithRecords) return 0;
      const int32_t length = shortLength();
      // Without RecordID2 the stored entry's full value cannot be fetched, so the tie counts as
      // equal and the next part decides.
      if (RecordID2 && PrefixCannotDecide(part, v1, length)) {
        // Holders free both buffers on return and also when allocating the second one or reading a
        // record raises.
        TKeyBufferHolder full1(AllocFullKeyBuffer());
        TKeyBufferHolder full2(AllocFullKeyBuffer());
        if (RecordID1) {
          RetrieveFullKeyByRecordID(RecordID1, full1.Get(), Session);
        } else if (LastRecordBuffer) {
          MakeFullKeyFromRecordBuffer(LastRecordBuffer, full1.Get());
        } else {
          throw EVldException(err::KeyRecordNotRetrieved, "Cannot retrieve record for index");
        }
        RetrieveFullKeyByRecordID(RecordID2, full2.Get(), Session);
        // The full keys decide the rest: they are compared from the first part, with direction and
        // partial lengths applied there, so the result must not be negated again here.
        return CompareFullKeys(full1.Get(), full2.Get());
      }
      continue;
    }
    if (part.Descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

// --- TVldPageKeyRef ---------------------------------------------------------------

TVldPageKeyRef::TVldPageKeyRef() {
  SetPartCount(1);
  TVldBTreeKeyPart& part = Parts[0];
  // Four bytes, not five: a page number has no null byte, unlike the parts of a record key.
  part.ShortSize = 4;
  part.FullSize = 4;
  part.DataType = bftSignedInt32;
  ShortKeySize = 4;
  FullKeySize = 4;
  ReferenceSize = 2;
  CompareCount = 1;
}

int TVldPageKeyRef::CompareShortKeys(const uint8_t* Key1, const uint8_t* Key2, bool, int32_t, const uint8_t*,
                                     const uint8_t*) {
  // Short and full keys have the same four bytes and nothing is cut, so the record arguments have
  // no use.
  return CompareFullKeys(Key1, Key2);
}

bool TVldPageKeyRef::GetFixedKeyPlan(TVldFixedKeyPlan& Plan) const {
  Plan.Count = 1;
  // The special kind keeps this part away from CompareFixedPart, which would read the first byte
  // of the page number as a null flag.
  Plan.Parts[0] = {0, 4, TVldFixedKeyPlan::kPageNumber, false};
  return true;
}

int TVldPageKeyRef::CompareFullKeys(const uint8_t* Key1, const uint8_t* Key2) {
  const int32_t a = LoadInt32LE(Key1), b = LoadInt32LE(Key2);
  // Compared rather than subtracted, because the difference of two signed 32-bit numbers can
  // overflow, as with -2147483648 and 1.
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace valdrin
