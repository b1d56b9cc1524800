// Records come from record pages of the database file, and the layout that
// reads them from stored field definitions: whatever the record's bytes,
// its length and a damaged field place, converting a record between its
// disk and memory forms, reading its fields and reading the autoincrement
// block must answer or raise the engine's error, never touch bytes outside
// the buffers.
//
// Input: field count (1 byte, up to 15), per field a type and a size byte,
// a damage byte (field and which place to move) and a delta byte, then the
// disk record (any length).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/exception.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vldfieldmanager.h"

using namespace valdrin;

namespace {

const TVldAdvancedFieldType kTypes[] = {
    aftString,  aftWideString, aftShortint, aftSmallint, aftInteger, aftLargeint, aftCardinal,
    aftSingle,  aftDouble,     aftExtended, aftBoolean,  aftDate,    aftDateTime, aftBlob,
    aftMemo,    aftBytes,      aftAutoInc,  aftCurrency,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 16;
  if (size < 1 + 2 * count + 2) return 0;
  try {
    TVldBaseFieldManager manager(nullptr);
    for (size_t i = 0; i < count; ++i) {
      TVldFieldDef* def = manager.GetFieldDefs().AddCreated();
      def->SetFieldDefDataType(kTypes[data[1 + 2 * i] % (sizeof kTypes / sizeof kTypes[0])], data[2 + 2 * i] % 40);
    }
    manager.RecalcFieldOffsets();
    manager.InitLastAutoIncValues();
    const uint8_t damage = data[1 + 2 * count];
    const int8_t delta = static_cast<int8_t>(data[2 + 2 * count]);
    if (count > 0 && (damage & 0x80)) {
      TVldFieldDef* def = manager.GetFieldDefs().GetFieldDef(static_cast<int32_t>(damage % count));
      switch ((damage >> 4) & 3) {
        case 0: def->DiskOffset += delta; break;
        case 1: def->MemoryOffset += delta; break;
        case 2: def->DiskSize += delta; break;
        default: def->MemorySize += delta; break;
      }
    }
    const uint8_t* record = data + 3 + 2 * count;
    const size_t recordSize = size - 3 - 2 * count;
    // Exactly sized heap copies, so that a read or write past them is seen.
    std::vector<uint8_t> disk(record, record + recordSize);
    const int32_t memSize = manager.GetFieldDefs().GetMemoryRecordBufferSize();
    const int32_t diskSize = manager.GetFieldDefs().GetDiskRecordBufferSize();
    if (memSize < 0 || memSize > (1 << 16) || diskSize < 0 || diskSize > (1 << 16)) return 0;
    std::vector<uint8_t> mem(static_cast<size_t>(memSize));
    std::vector<uint8_t> back(static_cast<size_t>(diskSize));
    try {
      manager.DiskRecordBufferToMemRecordBuffer(disk.data(), static_cast<int32_t>(disk.size()), mem.data(), memSize);
      manager.MemRecordBufferToDiskRecordBuffer(mem.data(), memSize, back.data(), diskSize);
      manager.CompareRecordBuffers(mem.data(), mem.data());
      std::vector<uint8_t> value(128);
      for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
        if (manager.GetFieldDefs().GetFieldDef(i)->MemorySize > static_cast<int32_t>(value.size())) continue;
        try {
          GetFieldData(i, manager.GetFieldDefs(), value.data(), mem.data());
        } catch (const platform::Exception&) {
        }
      }
    } catch (const platform::Exception&) {
    }
    int32_t offset = delta;
    manager.LoadMostUpdated(record, static_cast<int32_t>(recordSize), offset);
  } catch (const platform::Exception&) {
  }
  return 0;
}
