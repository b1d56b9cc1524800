#pragma once
// What the table layer needs of the layers built above it beyond the
// foundation's interfaces: the data set's filter-record event, the second
// cursor that reads a table while an index is built on it, and the BLOB
// stream a cursor hands out for a field. (Filters and search expressions
// are evaluated through the foundation's TVldExpression itself.) Those
// layers register their implementations once at start-up, before any
// table is opened (not guarded against concurrent use).
//
// Without a registration: the filter-record event is the cursor's own
// FilterCallback; an index is built from the table's records read in the
// store's order under the cursor's session; and a field's stream is the
// plain TVldTableBlobStream below.

#include <cstdint>
#include <functional>
#include <memory>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vlddiskblobmanager.h"

namespace valdrin {

class TVldCursor;
class TVldTableData;

using TVldRecordVisitor = std::function<void(const TVldPageItemID& RecordID, const void* RecordBuffer)>;

struct TVldTableServices {
  // The data set's filter-record event for a copy of one record of the
  // cursor's table.
  std::function<bool(TVldCursor& Cursor, void* RecordBuffer, const TVldPageItemID& RecordID)> FilterRecord;
  // Reads every record of the cursor's table through a second cursor of
  // the cursor's session and hands each to Visit.
  std::function<void(TVldTableData& Table, TVldCursor& Cursor, const TVldRecordVisitor& Visit)> ForEachTableRecord;
  // The stream the cursor gives the application for a BLOB field: it takes
  // over the block-compressed stream and the stream of its stored bytes,
  // and must answer TVldBlobValueStream.
  std::function<std::unique_ptr<TVldStream>(TVldCursor* Cursor, int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                            std::unique_ptr<TVldCompressedBLOBStream> Blob,
                                            std::unique_ptr<TVldStream> Data)>
      CreateLocalBlobStream;
};

void SetVldTableServices(TVldTableServices Services);
const TVldTableServices& VldTableServices();

// Gives the foundation the engine's key path factory and field transfer,
// keeping what another layer registered already. Runs once; every table
// data runs it when it is made.
void RegisterVldStorageEngine();

// The BLOB stream of a field when the cursor layer registers none: reads
// and writes the value through the block-compressed stream it owns.
class TVldTableBlobStream final : public TVldStream, public TVldBlobValueStream {
public:
  TVldTableBlobStream(int32_t FieldNo, TVldBLOBOpenMode OpenMode, std::unique_ptr<TVldCompressedBLOBStream> Blob,
                      std::unique_ptr<TVldStream> Data);
  ~TVldTableBlobStream() override;

  int64_t Read(void* Buffer, int64_t Count) override;
  // Marks the value modified.
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override;

  bool GetModified() override { return Modified; }
  int64_t GetBlockCount() override;
  int64_t GetUncompressedSize() override;
  TVldStream& GetStoredStream() override { return *Data; }

  int32_t GetFieldNo() const { return FieldNo; }
  TVldBLOBOpenMode GetOpenMode() const { return OpenMode; }
  TVldCompressedBLOBStream& GetBlobStream() { return *Blob; }

private:
  int32_t FieldNo;
  TVldBLOBOpenMode OpenMode;
  std::unique_ptr<TVldStream> Data;  // under Blob, so freed after it
  std::unique_ptr<TVldCompressedBLOBStream> Blob;
  bool Modified = false;
};

}  // namespace valdrin
