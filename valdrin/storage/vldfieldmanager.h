#pragma once
// The per-field work of one table that every kind of table shares: its
// field definitions, the last autoincrement value of each field, the default
// and autoincrement values of a new record, and the conversion of a record
// between its memory form (the record buffer of cursors) and its disk form
// (the form stored in record pages).
//
// Both forms begin with the null-flag bitmap (one bit per field, set for
// null, ceil(count / 8) bytes); then every field at its memory or disk
// offset. A field's disk bytes are the first DiskSize bytes of its memory
// bytes (a BLOB keeps only its 6-byte address on disk).
//
// The manager does not lock: callers hold the table data's lock (the
// database data's critical section) while they draw or update
// autoincrement values.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "valdrin/foundation/vldbase.h"

namespace valdrin {

class TVldBaseSession;
class TVldStream;
class TVldTableData;
class TVldVariant;

class TVldBaseFieldManager {
public:
  explicit TVldBaseFieldManager(TVldTableData* TableData);
  virtual ~TVldBaseFieldManager();
  TVldBaseFieldManager(const TVldBaseFieldManager&) = delete;
  TVldBaseFieldManager& operator=(const TVldBaseFieldManager&) = delete;

  // Reads the field definitions, lays out both record forms and starts the
  // last autoincrement values over.
  void LoadMetadata(TVldStream& Stream);
  void SaveMetadata(TVldStream& Stream) const;
  void RecalcFieldOffsets();
  // One value per field: an autoincrement field's initial value, else 0.
  void InitLastAutoIncValues();

  // The last values' share of a most-updated block at Offset: int32 count,
  // then per value the low and the high 32-bit half. Offset advances by
  // 4 + 8 x count. A block that does not fit into BufferSize raises 10008.
  int32_t GetMostUpdatedSize() const;
  void SaveMostUpdated(uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) const;
  void LoadMostUpdated(const uint8_t* Buffer, int32_t BufferSize, int32_t& Offset);

  // Buffer sizes are the caller's; a buffer smaller than its form, or a
  // field whose place lies outside it, raises 10003 before any byte is
  // copied. A text field read from disk always ends with its terminator.
  void DiskRecordBufferToMemRecordBuffer(const void* DiskBuffer, int32_t DiskBufferSize, void* MemBuffer,
                                         int32_t MemBufferSize) const;
  void MemRecordBufferToDiskRecordBuffer(const void* MemBuffer, int32_t MemBufferSize, void* DiskBuffer,
                                         int32_t DiskBufferSize) const;
  // Same null bitmap and, for every field, the same DiskSize bytes at its
  // memory offset. Both buffers hold a whole memory record.
  bool CompareRecordBuffers(const void* Buffer1, const void* Buffer2) const;
  // Whether any field is a BLOB; 10421 when the first one has no block
  // size.
  bool BlobFieldsPresent() const;

  // Draws the field's next value from the table's sequence. 30402 / 30403
  // for an unknown field; 20160 past the maximum of a field that does not
  // cycle.
  virtual int64_t GetNextAutoincVal(int32_t FieldNo);
  // Fills every non-BLOB field that has a default value; the caller passes
  // a fresh record.
  virtual void ApplyDefaultValuesToRecordBuffer(TVldBaseSession& Session, void* RecordBuffer);
  // A null autoincrement field draws its next value; a given value raises
  // the field's last value when it is above it.
  virtual void ApplyAutoincsToRecordBuffer(TVldBaseSession& Session, void* RecordBuffer);
  // GetNextAutoincVal, remembered by the session as its last value drawn.
  virtual int64_t GetNextAutoinc(TVldBaseSession& Session, int32_t FieldNo);
  // The session's last value drawn; without one 30012 in multi-user mode,
  // else the table's last value (0 for a field that is not autoincrement).
  virtual int64_t GetLastAutoinc(TVldBaseSession& Session, int32_t FieldNo);
  void UpdateLastAutoinc(TVldBaseSession& Session, int32_t FieldNo, int64_t Value);

  // Whether any field is a BLOB: asked for every row written, so the
  // answer is kept until the definitions' change stamp moves.
  bool HasBlobFields() const;
  TVldFieldDefs& GetFieldDefs() { return *FieldDefs; }
  const TVldFieldDefs& GetFieldDefs() const { return *FieldDefs; }
  TVldTableData* GetTableData() const { return TableData; }
  const std::vector<int64_t>& GetLastAutoincValues() const { return LastAutoincValues; }

private:
  // Bytes that lie in one piece in both forms: the null-flag bitmap and
  // fields that follow each other in both forms are copied at once.
  struct TCopyRun {
    int32_t DiskOffset;
    int32_t MemoryOffset;
    int32_t Size;
    // The text fields of the run whose memory bytes end with a terminator
    // when read from disk: [FirstTerminator, EndTerminator) of Terminators.
    int32_t FirstTerminator;
    int32_t EndTerminator;
  };
  // Where a text read from disk gets its terminator: Width zero bytes at
  // the end of the field's memory place.
  struct TTerminator {
    int32_t MemoryEnd;
    int32_t Width;
  };
  // The places of every field, checked once against the sizes of both
  // forms. Records are converted by this copy, so a definition changed
  // afterwards can never lead a copy outside the checked sizes; it is
  // worked out again when the definitions' change stamp moves.
  struct TLayout {
    bool Valid = false;
    uint64_t Stamp = 0;
    int32_t Count = 0;
    int32_t DiskRecordSize = 0;
    int32_t MemoryRecordSize = 0;
    std::vector<TCopyRun> Runs;
    std::vector<TTerminator> Terminators;
    // The memory bytes that neither a run nor a terminator writes, as
    // (offset, size): a record read from disk has zeros there.
    std::vector<std::pair<int32_t, int32_t>> Gaps;
    // One run from the start of both forms over the whole disk record and
    // no gap: most tables' records are the same bytes in both forms.
    bool Whole = false;
  };

  const TVldFieldDef& CheckedFieldDef(int32_t FieldNo) const;
  // The layout of the current definitions; 10003 when a field's place
  // lies outside its form.
  // Every change to the definitions' list or layout moves their stamp.
  const TLayout& CurrentLayout() const {
    if (Layout.Valid && Layout.Stamp == FieldDefs->GetChangeStamp()) [[likely]]
      return Layout;
    return MakeLayout();
  }
  [[gnu::noinline]] const TLayout& MakeLayout() const;
  // The layout, with both buffers checked against its record sizes.
  const TLayout& CheckLayout(int32_t DiskBufferSize, int32_t MemBufferSize) const;

  std::unique_ptr<TVldFieldDefs> FieldDefs;
  TVldTableData* TableData;
  std::vector<int64_t> LastAutoincValues;
  // Worked out under the table data's lock, as every call here is made.
  mutable TLayout Layout;
  // (stamp + 1) * 2 + whether a field is a BLOB, for the stamp the answer
  // was worked out at; 0 before the first.
  mutable std::atomic<uint64_t> BlobAnswer{0};
};

}  // namespace valdrin
