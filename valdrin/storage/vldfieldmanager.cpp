/*
 * Converts a table's records between their memory and disk forms, fills new records and hands out
 * autoincrement values. LoadMetadata reads the field definitions, from which the offsets and the
 * starting LastAutoincValues follow; LoadMostUpdated can then replace those values with stored
 * ones. The two record conversions do not walk the definitions but follow a cached TLayout, which
 * MakeLayout rebuilds once the definitions' change stamp has moved. For a new record, the default
 * and autoincrement steps both write into the memory form and steer by its null bitmap. A drawn
 * value is kept twice: in LastAutoincValues for the table and as a sequence object in the session.
 */
#include "valdrin/storage/vldfieldmanager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

namespace {

[[noreturn]] void DamagedRecord(int32_t FieldNo, int64_t Offset, int64_t Size, int64_t BufferSize) {
  throw EVldException(err::DamagedRecord,
                      "Damaged record: field %d at offset %d with %d bytes lies outside a record of %d bytes",
                      {int64_t{FieldNo}, Offset, Size, BufferSize});
}

[[noreturn]] void ShortRecordBuffer(int64_t BufferSize, int64_t Needed) {
  throw EVldException(err::DamagedRecord, "Damaged record: %d bytes where the record needs %d", {BufferSize, Needed});
}

// Start is the lowest offset allowed: 0 for a block in a buffer, the bitmap's size for a field, so
// that no field can overlap the null flags. The arguments are 64-bit, so the sum of two 32-bit
// numbers cannot wrap. With Start 1 and a buffer of 5 bytes, offset 1 with 4 bytes fits and with 5
// bytes does not.
bool InsideBuffer(int64_t Offset, int64_t Size, int64_t BufferSize, int64_t Start) {
  return Size >= 0 && Offset >= Start && Offset + Size <= BufferSize;
}

}  // namespace

// TableData is only kept and handed back by GetTableData; the manager does not own it. The
// definitions are its own.
TVldBaseFieldManager::TVldBaseFieldManager(TVldTableData* TableData)
    : FieldDefs(std::make_unique<TVldFieldDefs>()), TableData(TableData) {}

TVldBaseFieldManager::~TVldBaseFieldManager() = default;

// The order matters: offsets and last values are both worked out from the definitions just read.
// Since the last values start over here, stored ones have to be loaded afterwards or they are
// lost.
void TVldBaseFieldManager::LoadMetadata(TVldStream& Stream) {
  FieldDefs->LoadFromStream(Stream);
  RecalcFieldOffsets();
  InitLastAutoIncValues();
}

void TVldBaseFieldManager::SaveMetadata(TVldStream& Stream) const { FieldDefs->SaveToStream(Stream); }

void TVldBaseFieldManager::RecalcFieldOffsets() { FieldDefs->RecalcFieldOffsets(); }

void TVldBaseFieldManager::InitLastAutoIncValues() {
  const int32_t count = FieldDefs->GetCount();
  // Every field gets an entry, autoincrement or not, so that the field number serves directly as
  // the index.
  LastAutoincValues.assign(static_cast<size_t>(count), 0);
  for (int32_t i = 0; i < count; ++i) {
    const TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    // The initial value counts as already drawn: with initial value 100 and increment 10, the
    // first draw gives 110.
    if (IsAutoincFieldType(def.AdvancedType)) LastAutoincValues[static_cast<size_t>(i)] = def.AutoincInitialValue;
  }
}

// --- Most-updated block ------------------------------------------------------------

int32_t TVldBaseFieldManager::GetMostUpdatedSize() const {
  // Three fields, for example, take 4 + 8 * 3 = 28 bytes.
  return static_cast<int32_t>(4 + 8 * LastAutoincValues.size());
}

// Offset moves only after the whole block is written, so a caller that catches the exception still
// has its old position.
void TVldBaseFieldManager::SaveMostUpdated(uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) const {
  const int64_t needed = GetMostUpdatedSize();
  if (!Buffer || !InsideBuffer(Offset, needed, BufferSize, 0))
    throw EVldException(err::RecordCountBlockOutside,
                        "Autoincrement block of %d bytes does not fit at offset %d of %d bytes",
                        {needed, int64_t{Offset}, int64_t{BufferSize}});
  uint8_t* p = Buffer + Offset;
  StoreInt32LE(p, static_cast<int32_t>(LastAutoincValues.size()));
  p += 4;
  for (int64_t value : LastAutoincValues) {
    // The value goes through unsigned types so that the shift brings in no sign bits. 5000000000
    // is stored as the low half 705032704 followed by the high half 1.
    StoreUInt32LE(p, static_cast<uint32_t>(static_cast<uint64_t>(value)));
    StoreUInt32LE(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    p += 8;
  }
  Offset += static_cast<int32_t>(needed);
}

void TVldBaseFieldManager::LoadMostUpdated(const uint8_t* Buffer, int32_t BufferSize, int32_t& Offset) {
  // The count itself must lie inside the buffer before it can be read; the full size is known only
  // after that.
  if (!Buffer || !InsideBuffer(Offset, 4, BufferSize, 0))
    throw EVldException(err::RecordCountBlockOutside,
                        "Autoincrement block of %d bytes does not fit at offset %d of %d bytes",
                        {int64_t{4}, int64_t{Offset}, int64_t{BufferSize}});
  const int32_t count = LoadInt32LE(Buffer + Offset);
  // Worked out in 64 bits, because 8 times a large count from a damaged block would overflow 32
  // bits and could pass the check below.
  const int64_t needed = 4 + 8 * int64_t{count};
  if (count < 0 || !InsideBuffer(Offset, needed, BufferSize, 0))
    throw EVldException(err::RecordCountBlockOutside,
                        "Autoincrement block of %d bytes does not fit at offset %d of %d bytes",
                        {needed, int64_t{Offset}, int64_t{BufferSize}});
  // The count has been checked against the buffer by now, so a damaged one raises an error instead
  // of causing a huge allocation. The values are collected apart and moved in at the end, which
  // leaves the old ones untouched on any failure.
  std::vector<int64_t> values(static_cast<size_t>(count));
  const uint8_t* p = Buffer + Offset + 4;
  for (int64_t& value : values) {
    value = static_cast<int64_t>(uint64_t{LoadUInt32LE(p)} | (uint64_t{LoadUInt32LE(p + 4)} << 32));
    p += 8;
  }
  // The number of values now comes from the block and may differ from the number of fields;
  // CheckedFieldDef guards the later accesses.
  LastAutoincValues = std::move(values);
  Offset += static_cast<int32_t>(needed);
}

// --- Record forms -------------------------------------------------------------------

bool TVldBaseFieldManager::HasBlobFields() const {
  const uint64_t stamp = FieldDefs->GetChangeStamp();
  // Stamp and answer share one atomic word, so a reader never pairs the answer of one stamp with
  // another stamp, and relaxed order is enough.
  const uint64_t known = BlobAnswer.load(std::memory_order_relaxed);
  if (known != 0 && (known >> 1) == stamp + 1) return (known & 1) != 0;
  bool blobs = false;
  const int32_t count = FieldDefs->GetCount();
  for (int32_t i = 0; i < count && !blobs; ++i) blobs = IsBLOBFieldType(FieldDefs->GetFieldDef(i)->BaseType);
  // At stamp 4 with a BLOB field the word is (5 << 1) | 1 = 11; reading it back, 11 >> 1 gives 5
  // and the low bit gives true. Adding 1 to the stamp keeps an answer for stamp 0 apart from the 0
  // that means no answer yet.
  BlobAnswer.store(((stamp + 1) << 1) | (blobs ? 1 : 0), std::memory_order_relaxed);
  return blobs;
}

const TVldBaseFieldManager::TLayout& TVldBaseFieldManager::MakeLayout() const {
  const int32_t count = FieldDefs->GetCount();
  // Cleared first and set again only at the very end, so a damaged definition that throws halfway
  // leaves no layout that CurrentLayout would accept.
  Layout.Valid = false;
  const int64_t flags = NullFlagsSize(count);
  const int64_t diskRecord = FieldDefs->GetDiskRecordBufferSize();
  const int64_t memRecord = FieldDefs->GetMemoryRecordBufferSize();
  std::vector<TCopyRun> runs;
  std::vector<TTerminator> terminators;
  // The null bitmap is the first run. It starts both forms, so runs.back() below always exists and
  // a field right behind the bitmap can join it.
  runs.push_back({0, 0, static_cast<int32_t>(flags), 0, 0});
  for (int32_t i = 0; i < count; ++i) {
    const TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    // The disk bytes land in the field's memory place, so they must fit
    // there as well as in the disk record.
    if (!InsideBuffer(def.DiskOffset, def.DiskSize, diskRecord, flags))
      DamagedRecord(i, def.DiskOffset, def.DiskSize, diskRecord);
    if (def.DiskSize > def.MemorySize || !InsideBuffer(def.MemoryOffset, def.MemorySize, memRecord, flags))
      DamagedRecord(i, def.MemoryOffset, std::max(def.DiskSize, def.MemorySize), memRecord);
    // A field joins the last run only if it follows it directly in both forms. With a 1-byte
    // bitmap, a 4-byte field at disk 1 and memory 1 makes the run 5 bytes long; a next field at
    // disk 5 but memory 8 starts a new run.
    TCopyRun& last = runs.back();
    if (last.DiskOffset + last.Size == def.DiskOffset && last.MemoryOffset + last.Size == def.MemoryOffset) {
      last.Size += def.DiskSize;
    } else {
      const int32_t terminatorsSoFar = static_cast<int32_t>(terminators.size());
      runs.push_back({def.DiskOffset, def.MemoryOffset, def.DiskSize, terminatorsSoFar, terminatorsSoFar});
    }
    // A text read from disk ends with its terminator even when the stored
    // bytes lost it, so that later length scans stay inside the field.
    int32_t width = 0;
    if ((def.BaseType == bftChar || def.BaseType == bftVarchar) && def.MemorySize >= 1) width = 1;
    else if (IsWideStringFieldType(def.BaseType) && def.MemorySize >= 2) width = 2;
    if (width > 0) {
      // A Char field at memory offset 5 with 11 bytes has its end at 16, so width 1 clears byte
      // 15; a wide text ending there has bytes 14 and 15 cleared.
      terminators.push_back({def.MemoryOffset + def.MemorySize, width});
      // The field just handled is in the last run, whether it joined or opened it. Terminators are
      // added in field order, so each run's share is one unbroken range.
      runs.back().EndTerminator = static_cast<int32_t>(terminators.size());
    }
  }
  // One flag per memory byte, used to find what reading a record would leave unwritten, such as
  // the part of a field beyond its DiskSize.
  std::vector<bool> written(static_cast<size_t>(memRecord), false);
  const auto mark = [&](int64_t Offset, int64_t Size) {
    for (int64_t at = std::max<int64_t>(Offset, 0); at < std::min(Offset + Size, memRecord); ++at)
      written[static_cast<size_t>(at)] = true;
  };
  for (const TCopyRun& run : runs) mark(run.MemoryOffset, run.Size);
  for (const TTerminator& terminator : terminators) mark(terminator.MemoryEnd - terminator.Width, terminator.Width);
  std::vector<std::pair<int32_t, int32_t>> gaps;
  // Collects the unwritten stretches: if bytes 0 to 10 and 16 to 19 of a 20-byte record are
  // written, the gap is (11, 5).
  for (int32_t at = 0; at < static_cast<int32_t>(memRecord);) {
    if (written[static_cast<size_t>(at)]) {
      ++at;
      continue;
    }
    int32_t end = at;
    while (end < static_cast<int32_t>(memRecord) && !written[static_cast<size_t>(end)]) ++end;
    gaps.emplace_back(at, end - at);
    at = end;
  }
  Layout.Runs = std::move(runs);
  Layout.Terminators = std::move(terminators);
  Layout.Gaps = std::move(gaps);
  // Lets MemRecordBufferToDiskRecordBuffer use a single copy without clearing first, since the one
  // run already covers every disk byte.
  Layout.Whole = Layout.Gaps.empty() && Layout.Runs.size() == 1 && Layout.Runs[0].DiskOffset == 0 &&
                 Layout.Runs[0].MemoryOffset == 0 && Layout.Runs[0].Size == diskRecord;
  Layout.Count = count;
  Layout.DiskRecordSize = static_cast<int32_t>(diskRecord);
  Layout.MemoryRecordSize = static_cast<int32_t>(memRecord);
  Layout.Stamp = FieldDefs->GetChangeStamp();
  Layout.Valid = true;
  return Layout;
}

// Buffers larger than the record are accepted; the conversions leave the bytes beyond the record
// size alone.
const TVldBaseFieldManager::TLayout& TVldBaseFieldManager::CheckLayout(int32_t DiskBufferSize,
                                                                       int32_t MemBufferSize) const {
  const TLayout& layout = CurrentLayout();
  if (DiskBufferSize < layout.DiskRecordSize) ShortRecordBuffer(DiskBufferSize, layout.DiskRecordSize);
  if (MemBufferSize < layout.MemoryRecordSize) ShortRecordBuffer(MemBufferSize, layout.MemoryRecordSize);
  return layout;
}

void TVldBaseFieldManager::DiskRecordBufferToMemRecordBuffer(const void* DiskBuffer, int32_t DiskBufferSize,
                                                             void* MemBuffer, int32_t MemBufferSize) const {
  if (!DiskBuffer || !MemBuffer) RaiseNilPointer(err::DamagedRecord);
  const TLayout& layout = CheckLayout(DiskBufferSize, MemBufferSize);
  const uint8_t* disk = static_cast<const uint8_t*>(DiskBuffer);
  uint8_t* mem = static_cast<uint8_t*>(MemBuffer);
  // Without this, the caller's buffer would keep old bytes in places the disk form does not
  // supply.
  for (const auto& [offset, size] : layout.Gaps) std::memset(mem + offset, 0, static_cast<size_t>(size));
  for (const TCopyRun& run : layout.Runs) {
    std::memcpy(mem + run.MemoryOffset, disk + run.DiskOffset, static_cast<size_t>(run.Size));
    // The terminators come after the run's copy, which may have just filled those same bytes from
    // disk.
    for (int32_t t = run.FirstTerminator; t < run.EndTerminator; ++t) {
      const TTerminator& terminator = layout.Terminators[static_cast<size_t>(t)];
      for (int32_t at = terminator.MemoryEnd - terminator.Width; at < terminator.MemoryEnd; ++at) mem[at] = 0;
    }
  }
}

void TVldBaseFieldManager::MemRecordBufferToDiskRecordBuffer(const void* MemBuffer, int32_t MemBufferSize,
                                                             void* DiskBuffer, int32_t DiskBufferSize) const {
  if (!DiskBuffer || !MemBuffer) RaiseNilPointer(err::DamagedRecord);
  const TLayout& layout = CheckLayout(DiskBufferSize, MemBufferSize);
  const uint8_t* mem = static_cast<const uint8_t*>(MemBuffer);
  uint8_t* disk = static_cast<uint8_t*>(DiskBuffer);
  if (layout.Whole) {
    std::memcpy(disk, mem, static_cast<size_t>(layout.DiskRecordSize));
    return;
  }
  // Disk bytes that belong to no run would otherwise keep whatever the buffer held before and be
  // stored with the record.
  std::memset(disk, 0, static_cast<size_t>(layout.DiskRecordSize));
  for (const TCopyRun& run : layout.Runs)
    std::memcpy(disk + run.DiskOffset, mem + run.MemoryOffset, static_cast<size_t>(run.Size));
}

// Compares only what would reach the disk: memory bytes of a field beyond its DiskSize are
// ignored. The value bytes count even when the null bit is set, and a BLOB is compared by its
// stored address, not by its content.
bool TVldBaseFieldManager::CompareRecordBuffers(const void* Buffer1, const void* Buffer2) const {
  if (!Buffer1) RaiseNilPointer(err::CompareFirstBufferNil);
  if (!Buffer2) RaiseNilPointer(err::CompareSecondBufferNil);
  const int32_t count = FieldDefs->GetCount();
  const int64_t flags = NullFlagsSize(count);
  const int64_t memRecord = FieldDefs->GetMemoryRecordBufferSize();
  const uint8_t* a = static_cast<const uint8_t*>(Buffer1);
  const uint8_t* b = static_cast<const uint8_t*>(Buffer2);
  if (std::memcmp(a, b, static_cast<size_t>(flags)) != 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    const TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    if (!InsideBuffer(def.MemoryOffset, def.DiskSize, memRecord, flags))
      DamagedRecord(i, def.MemoryOffset, def.DiskSize, memRecord);
    if (std::memcmp(a + def.MemoryOffset, b + def.MemoryOffset, static_cast<size_t>(def.DiskSize)) != 0)
      return false;
  }
  return true;
}

// Walks the definitions at every call and keeps no answer, unlike HasBlobFields; it also insists
// on a block size for the first BLOB it meets.
bool TVldBaseFieldManager::BlobFieldsPresent() const {
  for (int32_t i = 0; i < FieldDefs->GetCount(); ++i) {
    const TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    if (def.BaseType == bftBlob || def.BaseType == bftClob || def.BaseType == bftWideClob) {
      if (def.BLOBBlockSize == 0)
        throw EVldException(10421, "BLOB block size should be > 0 for field %s", {def.Name});
      return true;
    }
  }
  return false;
}

// --- Autoincrement values ----------------------------------------------------------

const TVldFieldDef& TVldBaseFieldManager::CheckedFieldDef(int32_t FieldNo) const {
  if (FieldNo < 0 || FieldNo >= FieldDefs->GetCount())
    throw EVldException(err::FieldManagerFieldNotFound, "Field #%d not found", {int64_t{FieldNo}});
  // LastAutoincValues can be shorter than the definitions after LoadMostUpdated, so the index
  // needs its own check. The separate error code tells the two cases apart.
  if (static_cast<size_t>(FieldNo) >= LastAutoincValues.size())
    throw EVldException(err::FieldManagerCheckedFieldNotFound, "Field #%d not found", {int64_t{FieldNo}});
  return *FieldDefs->GetFieldDef(FieldNo);
}

int64_t TVldBaseFieldManager::GetNextAutoincVal(int32_t FieldNo) {
  const TVldFieldDef& def = CheckedFieldDef(FieldNo);
  int64_t& last = LastAutoincValues[static_cast<size_t>(FieldNo)];
  // An increment of 0 counts as 1; otherwise the same value would be drawn again and again.
  const int64_t increment = def.AutoincIncrement == 0 ? 1 : def.AutoincIncrement;
  int64_t next;
  // A sum beyond the 64-bit range counts as beyond the maximum instead of
  // wrapping to a value that was handed out long ago.
  const bool overflow = __builtin_add_overflow(last, increment, &next);
  // A maximum of 0 means no maximum, so then only the 64-bit overflow ends the sequence. With last
  // value 9, increment 5 and maximum 10, the sum 14 is too high: a cycling field restarts at its
  // minimum, any other raises 20160 and its last value stays 9.
  if (overflow || (def.AutoincMaxValue != 0 && next > def.AutoincMaxValue)) {
    if (def.AutoincCycled == 0)
      throw EVldException(20160, "Autoinc max value exceeded for field '%s'", {def.Name});
    next = def.AutoincMinValue;
  }
  last = next;
  return last;
}

int64_t TVldBaseFieldManager::GetNextAutoinc(TVldBaseSession& Session, int32_t FieldNo) {
  const int64_t value = GetNextAutoincVal(FieldNo);
  // Stored under the field's ObjectID, the key by which GetLastAutoinc finds it again.
  Session.SetObject(
      std::make_unique<TVldSessionNamedObjectSequenceValue>(FieldDefs->GetFieldDef(FieldNo)->ObjectID, value));
  return value;
}

int64_t TVldBaseFieldManager::GetLastAutoinc(TVldBaseSession& Session, int32_t FieldNo) {
  if (FieldNo < 0 || FieldNo >= FieldDefs->GetCount())
    throw EVldException(err::FieldManagerFieldNotFound, "Field #%d not found", {int64_t{FieldNo}});
  const TVldFieldDef& def = *FieldDefs->GetFieldDef(FieldNo);
  // The session's own value goes first. A missing object or one of another type gives null here
  // and falls through to the table's value.
  if (auto* drawn = dynamic_cast<TVldSessionNamedObjectSequenceValue*>(Session.GetObjectByID(def.ObjectID)))
    return drawn->Value;
  // The table's last value is shared by all sessions, so with several users it may be one that
  // another session drew.
  if (Session.MultiUser)
    throw EVldException(30012, "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first",
                        {def.Name});
  if (!IsAutoincFieldType(def.AdvancedType)) return 0;
  // Checked only now, because a value found in the session needs no entry in LastAutoincValues.
  CheckedFieldDef(FieldNo);
  return LastAutoincValues[static_cast<size_t>(FieldNo)];
}

void TVldBaseFieldManager::UpdateLastAutoinc(TVldBaseSession& Session, int32_t FieldNo, int64_t Value) {
  const TVldFieldDef& def = CheckedFieldDef(FieldNo);
  int64_t& last = LastAutoincValues[static_cast<size_t>(FieldNo)];
  // The last value only moves up here: with last value 7, a given 5 changes neither table nor
  // session, while a given 12 is recorded in both and the next draw with increment 1 gives 13.
  if (Value <= last) return;
  last = Value;
  Session.SetObject(std::make_unique<TVldSessionNamedObjectSequenceValue>(def.ObjectID, Value));
}

// --- New records -------------------------------------------------------------------

void TVldBaseFieldManager::ApplyDefaultValuesToRecordBuffer(TVldBaseSession&, void* RecordBuffer) {
  if (!RecordBuffer) RaiseNilPointer(err::DamagedRecord);
  const int32_t count = FieldDefs->GetCount();
  const int64_t flags = NullFlagsSize(count);
  const int64_t memRecord = FieldDefs->GetMemoryRecordBufferSize();
  uint8_t* record = static_cast<uint8_t*>(RecordBuffer);
  for (int32_t i = 0; i < count; ++i) {
    TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    // A null DefaultValue skips the field before its expression is looked at. Skipped fields keep
    // their bytes and null bit as the caller set them.
    if (IsBLOBFieldType(def.BaseType) || def.DefaultValue.GetIsNull()) continue;
    if (!InsideBuffer(def.MemoryOffset, def.MemorySize, memRecord, flags))
      DamagedRecord(i, def.MemoryOffset, def.MemorySize, memRecord);
    TVldVariant value;
    if (def.DefaultValueExpression) {
      // The value may show the bytes of a record and is the expression's
      // until its next evaluation: the default keeps a copy. A null value
      // writes nothing.
      if (const TVldVariant* computed = def.DefaultValueExpression->GetValue(true)) value.Assign(*computed, true);
    } else {
      value.Assign(def.DefaultValue, true);
    }
    // A default kept in another type (a text for a number, say) is stored
    // in the field's own type, never as the other type's bytes.
    if (!value.GetIsNull() && value.GetDataType() != def.BaseType) value.Cast(def.BaseType);
    // The null bit is cleared only when the copy reports that it wrote a value; otherwise the
    // field stays as it was. MemorySize limits the copy to the field's own place.
    if (value.CopyDataToAddress(record + def.MemoryOffset, def.MemorySize)) SetNullFlag(false, i, RecordBuffer);
  }
}

// The null bit alone decides between drawing and accepting a value. A default applied beforehand
// has cleared that bit, so it counts as a given value.
void TVldBaseFieldManager::ApplyAutoincsToRecordBuffer(TVldBaseSession& Session, void* RecordBuffer) {
  if (!RecordBuffer) RaiseNilPointer(err::DamagedRecord);
  const int32_t count = FieldDefs->GetCount();
  const int64_t flags = NullFlagsSize(count);
  const int64_t memRecord = FieldDefs->GetMemoryRecordBufferSize();
  uint8_t* record = static_cast<uint8_t*>(RecordBuffer);
  for (int32_t i = 0; i < count; ++i) {
    const TVldFieldDef& def = *FieldDefs->GetFieldDef(i);
    if (!IsAutoincFieldType(def.AdvancedType)) continue;
    if (!InsideBuffer(def.MemoryOffset, def.MemorySize, memRecord, flags))
      DamagedRecord(i, def.MemoryOffset, def.MemorySize, memRecord);
    // At most the 8 bytes of a 64-bit value are read or written; a narrower field uses the
    // low-order ones.
    const int32_t bytes = std::min(def.MemorySize, 8);
    uint8_t* field = record + def.MemoryOffset;
    if (CheckNullFlag(i, RecordBuffer)) {
      // Drawn before the field is touched, so an exhausted sequence leaves this field null.
      const uint64_t value = static_cast<uint64_t>(GetNextAutoinc(Session, i));
      // Lowest byte first, whatever the machine's byte order: 300 in a 4-byte field becomes 44, 1,
      // 0, 0.
      for (int32_t b = 0; b < bytes; ++b) field[b] = static_cast<uint8_t>(value >> (8 * b));
      SetNullFlag(false, i, RecordBuffer);
    } else {
      // Read into a zeroed 64-bit value: a 4-byte field is not sign-extended.
      uint64_t value = 0;
      for (int32_t b = 0; b < bytes; ++b) value |= uint64_t{field[b]} << (8 * b);
      UpdateLastAutoinc(Session, i, static_cast<int64_t>(value));
    }
  }
}

}  // namespace valdrin
