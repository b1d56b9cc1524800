/*
 * Converts single field values between a record buffer and an application buffer, compares records
 * byte for byte and delivers engine messages. GetFieldData and SetFieldData mirror each other:
 * field number, record pointer and null state are settled first, then CheckFieldPlace vets the
 * field's location, and only then does AdvancedType choose the conversion. The transfer keeps no
 * state between calls. The message handler is shared, so ShowMessage and SetVldMessageHandler
 * reach it under one mutex. RegisterVldFieldTransfer puts the two transfer functions into the
 * engine's service table.
 */
#include "valdrin/storage/vldbaseengine.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldtypesroutines.h"
#include "valdrin/storage/vldrowwriter.h"

namespace valdrin {

bool IsDesignMode = false;

namespace {

// Bytes the record holds for a field of this declared type, as far as the
// transfer reads or writes them.
int32_t RecordBytesOf(const TVldFieldDef& Def) {
  // The fixed widths must match the byte counts in the switches of GetFieldData and SetFieldData;
  // a type given its own conversion there needs its width here too, or CheckFieldPlace tests the
  // wrong size.
  switch (Def.AdvancedType) {
    case aftShortint:
      return 1;
    case aftCardinal:
    case aftSingle:
      return 4;
    case aftExtended:
      return 10;
    default:
      return Def.MemorySize;
  }
}

// The field's place must lie inside the record that the definitions
// describe and behind its null-flag bitmap: definitions come from stored
// metadata, and a place outside the record would read or write beyond the
// caller's buffer.
void CheckFieldPlace(int32_t FieldNo, const TVldFieldDefs& FieldDefs, const TVldFieldDef& Def) {
  // Held in 64 bits so that offset plus size cannot overflow and slip past the comparison.
  const int64_t offset = Def.MemoryOffset;
  const int64_t bytes = RecordBytesOf(Def);
  const int64_t recordSize = FieldDefs.GetMemoryRecordBufferSize();
  // The declared size must cover what the transfer touches: an aftExtended field declared with 8
  // bytes fails because 10 are moved. The end may equal the record size: in a 20-byte record, 4
  // bytes at offset 16 pass, at offset 17 they throw.
  if (bytes < 0 || bytes > Def.MemorySize || offset < NullFlagsSize(FieldDefs.GetCount()) ||
      offset + Def.MemorySize > recordSize)
    throw EVldException(err::EngineFieldPlace,
                        "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d",
                        {int64_t{FieldNo}, offset, int64_t{Def.MemorySize}});
}

// Built on first use, so it is ready even for a caller running during static initialisation.
// Callers hold MessageHandlerMutex while they use the reference.
TVldMessageHandler& MessageHandler() {
  static TVldMessageHandler handler;
  return handler;
}

std::mutex& MessageHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

void ShowMessage(TVldMessageKind Kind, const std::string& Text) {
  TVldMessageHandler handler;
  {
    // Only the copy is made under the lock. The handler runs after its release, so it may show
    // another message or install a new handler without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(MessageHandlerMutex());
    handler = MessageHandler();
  }
  if (handler) {
    handler(Kind, Text);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", Kind == TVldMessageKind::Error ? "Error" : "Warning", Text.c_str());
}

}  // namespace

bool GetFieldData(int32_t FieldNo, const TVldFieldDefs& FieldDefs, void* Buffer, const void* RecordBuffer) {
  // The number is checked before its null flag is read: a number beyond the
  // definitions would read a bit outside the record's bitmap.
  const int32_t count = FieldDefs.GetCount();
  if (FieldNo < 0 || FieldNo >= count)
    throw EVldException(err::EngineGetFieldNo, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {int64_t{FieldNo}, int64_t{count}});
  if (!RecordBuffer) RaiseNilPointer(err::EngineFieldPlace);
  if (TVldRowWriter::IsNull(RecordBuffer, FieldNo)) return false;
  // With a nil Buffer the call is a pure null test, answered before the field's place is checked.
  if (!Buffer) return true;
  const TVldFieldDef& def = *FieldDefs.GetFieldDef(FieldNo);
  if (IsBLOBFieldType(def.AdvancedType)) return true;
  CheckFieldPlace(FieldNo, FieldDefs, def);
  const uint8_t* field = static_cast<const uint8_t*>(RecordBuffer) + def.MemoryOffset;
  switch (def.AdvancedType) {
    case aftShortint: {
      // Goes through int8_t so that the sign survives widening: byte 0xFF arrives as -1, not 255.
      int8_t value;
      std::memcpy(&value, field, 1);
      const int16_t widened = value;
      std::memcpy(Buffer, &widened, sizeof widened);
      break;
    }
    case aftCardinal: {
      // Unsigned before widening, so 0xFFFFFFFF arrives as 4294967295 and not as -1.
      uint32_t value;
      std::memcpy(&value, field, 4);
      const int64_t widened = value;
      std::memcpy(Buffer, &widened, sizeof widened);
      break;
    }
    case aftSingle: {
      float value;
      std::memcpy(&value, field, 4);
      const double widened = value;
      std::memcpy(Buffer, &widened, sizeof widened);
      break;
    }
    case aftExtended: {
      const double value = static_cast<double>(BytesToExtended(field));
      std::memcpy(Buffer, &value, sizeof value);
      break;
    }
    default:
      std::memcpy(Buffer, field, static_cast<size_t>(def.MemorySize));
  }
  return true;
}

void SetFieldData(int32_t FieldNo, const TVldFieldDefs& FieldDefs, const void* Buffer, void* RecordBuffer) {
  const int32_t count = FieldDefs.GetCount();
  if (FieldNo < 0 || FieldNo >= count)
    throw EVldException(err::EngineSetFieldNo, "Invalid field number - FieldNo = %d, FieldCount = %d",
                        {int64_t{FieldNo}, int64_t{count}});
  if (!RecordBuffer) RaiseNilPointer(err::EngineFieldPlace);
  const TVldFieldDef& def = *FieldDefs.GetFieldDef(FieldNo);
  // Null is decided before the field's place is checked, so setting a field to null never raises
  // the place error. The nil test also guards the reads of the first character below.
  bool makeNull = Buffer == nullptr;
  if (!makeNull && IsWideStringFieldType(def.BaseType)) {
    char16_t first;
    std::memcpy(&first, Buffer, sizeof first);
    makeNull = first == 0;
  } else if (!makeNull && IsStringFieldType(def.BaseType)) {
    makeNull = *static_cast<const uint8_t*>(Buffer) == 0;
  }
  TVldRowWriter row(RecordBuffer);
  if (makeNull) {
    row.SetNull(FieldNo);
    return;
  }
  // Checked before the null flag is cleared, so a rejected place leaves the record as it was.
  CheckFieldPlace(FieldNo, FieldDefs, def);
  row.ClearNull(FieldNo);
  uint8_t* field = row.Row() + def.MemoryOffset;
  switch (def.AdvancedType) {
    case aftShortint: {
      int16_t value;
      std::memcpy(&value, Buffer, sizeof value);
      // Keeps the low byte only, without a range check: -1 is stored as 0xFF and reads back as -1,
      // while 300 is stored as 44.
      field[0] = static_cast<uint8_t>(value);
      break;
    }
    case aftCardinal: {
      int64_t value;
      std::memcpy(&value, Buffer, sizeof value);
      const uint32_t low = static_cast<uint32_t>(value);
      std::memcpy(field, &low, 4);
      break;
    }
    case aftSingle: {
      double value;
      std::memcpy(&value, Buffer, sizeof value);
      const float narrowed = static_cast<float>(value);
      std::memcpy(field, &narrowed, 4);
      break;
    }
    case aftExtended: {
      double value;
      std::memcpy(&value, Buffer, sizeof value);
      ExtendedToBytes(static_cast<long double>(value), field);
      break;
    }
    default:
      std::memcpy(field, Buffer, static_cast<size_t>(def.MemorySize));
  }
}

bool CompareRecordBuffers(const void* Buffer1, const void* Buffer2, int32_t Size) {
  if (!Buffer1) RaiseNilPointer(err::CompareFirstBufferNil);
  if (!Buffer2) RaiseNilPointer(err::CompareSecondBufferNil);
  // Tested after the nil checks, so a nil buffer raises even for size 0. A negative size must not
  // reach the cast, which would turn it into a huge length.
  if (Size <= 0) return true;
  return std::memcmp(Buffer1, Buffer2, static_cast<size_t>(Size)) == 0;
}

void SetVldMessageHandler(TVldMessageHandler Handler) {
  std::lock_guard<std::mutex> guard(MessageHandlerMutex());
  MessageHandler() = std::move(Handler);
}

void ShowErrorMessage(const std::string& Text) { ShowMessage(TVldMessageKind::Error, Text); }
void ShowWarningMessage(const std::string& Text) { ShowMessage(TVldMessageKind::Warning, Text); }

void RegisterVldFieldTransfer() {
  // Starts from a copy of the current table and replaces two entries, which keeps the other
  // services. The read and the write back are separate steps, so a registration made between them
  // would be lost.
  TVldEngineServices services = VldEngineServices();
  services.GetFieldData = [](int32_t FieldNo, const TVldFieldDefs& FieldDefs, void* Buffer,
                             const void* RecordBuffer) {
    return GetFieldData(FieldNo, FieldDefs, Buffer, RecordBuffer);
  };
  services.SetFieldData = [](int32_t FieldNo, const TVldFieldDefs& FieldDefs, const void* Buffer,
                             void* RecordBuffer) { SetFieldData(FieldNo, FieldDefs, Buffer, RecordBuffer); };
  SetVldEngineServices(std::move(services));
}

}  // namespace valdrin
