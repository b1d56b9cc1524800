// Table streams come from any stream an application hands in: reading one
// (the "VLD1" header, then records with their BLOBs inline) into a table of
// the in-memory database, and reading the stream form of a memory page
// manager, must end in the rows and pages or in the engine's error, never
// in a crash, a read outside a buffer or a huge allocation. Rows that load
// are stored and their BLOBs read back.
//
// Input: one selector byte, then the stream. Selector bit 0: the stream
// form of a memory page manager; otherwise a table stream read into a
// table of ID (integer), NAME (text), DATA (BLOB, stored) and NOTE (memo,
// zlib).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/exception.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/storage/vldmemengine.h"
#include "valdrin/storage/vldtableservices.h"

using namespace valdrin;

namespace {

// The engine's cursor reduced to its state.
class Cursor : public valdrin::testing::TVldStateCursor {
public:
};

struct Target {
  TVldMemoryDatabaseData Database;
  Cursor TheCursor;
  TVldMemoryTableData* Table = nullptr;

  Target() {
    TheCursor.TableName = "T";
    TVldFieldDefs fields;
    const auto field = [&](const char* Name, TVldAdvancedFieldType Type, int32_t Size,
                           TVldCompressionAlgorithm Algorithm) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = Name;
      def->SetFieldDefDataType(Type, Size);
      def->BLOBCompressionAlgorithm = Algorithm;
      def->BLOBBlockSize = 512;
    };
    field("ID", aftInteger, 0, acaNone);
    field("NAME", aftString, 20, acaNone);
    field("DATA", aftBlob, 0, acaNone);
    field("NOTE", aftMemo, 0, acaZLIB);
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    Table = static_cast<TVldMemoryTableData*>(Database.FindOrCreateTableData(&TheCursor, "T"));
    Table->CreateTable(TheCursor, fields, indexes, constraints);
    Table->OpenTable(TheCursor);
    TheCursor.CurrentRecordBuffer = TheCursor.AllocateRecordBuffer();
  }
};

Target& TheTarget() {
  static Target* target = new Target;
  return *target;
}

void ReadBlob(TVldMemoryTableData& Table, Cursor& C, int32_t FieldNo) {
  std::unique_ptr<TVldStream> stream = Table.InternalCreateBlobStream(C, false, FieldNo, bomRead);
  std::vector<uint8_t> piece(4096);
  int64_t total = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    const int64_t n = stream->Read(piece.data(), static_cast<int64_t>(piece.size()));
    if (n <= 0) break;
    total += n;
  }
  if (total > stream->GetSize()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  TVldMemoryStream stream;
  if (size > 1) stream.Write(data + 1, static_cast<int64_t>(size - 1));
  stream.SetPosition(0);
  if (data[0] & 1) {
    try {
      TVldMemoryPageManager pages;
      pages.LoadFromStream(&stream);
      for (int32_t no = 0; no <= pages.GetHighest() && no < 64; ++no) {
        if (!pages.IsPageAllocated(no)) continue;
        TVldPage* page = pages.GetPage(0, no, false, VldAnyPageType);
        pages.PutPage(page);
      }
    } catch (const platform::Exception&) {
    }
    return 0;
  }
  Target& target = TheTarget();
  TVldMemoryTableData& table = *target.Table;
  try {
    TVldBLOBDescriptor descriptor;
    table.LoadTableHeader(stream, descriptor);
    for (int64_t n = 0; n < table.GetLoadedRecordCount() && n < 64; ++n) {
      table.LoadRecordFromStream(target.TheCursor.CurrentRecordBuffer, stream);
      if (!table.InsertRecord(target.TheCursor)) break;
      for (int32_t field : {2, 3}) {
        try {
          ReadBlob(table, target.TheCursor, field);
        } catch (const platform::Exception&) {
        }
      }
    }
  } catch (const platform::Exception&) {
  }
  table.EmptyTable(&target.TheCursor);
  if (table.GetBlobValueCount() != 0) __builtin_trap();
  return 0;
}
