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
#include <vector>

#include "valdrin/foundation/vldtypes.h"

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

  // Builds the parts from the index columns. 20044 without a table or
  // field manager, 20045 without field definitions, 20043 for an unknown
  // field, 20295 for a BLOB field.
  void Assign(const TVldIndexDef& IndexDef, TVldKeyRecordSource* TableData);

  // Remembers RecordBuffer as the record of the last short key.
  void MakeShortKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key);
  void MakeFullKeyFromRecordBuffer(const void* RecordBuffer, uint8_t* Key) const;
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
};

}  // namespace valdrin
