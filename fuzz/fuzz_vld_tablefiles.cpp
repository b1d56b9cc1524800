// A table's metadata file (its definitions and the roots of its page
// indexes) and most-updated file (autoincrement values, change counter,
// record count) come from the database file and may be damaged: opening
// the table over whatever they hold, with and without repair, and reading
// its rows must end in the rows or in the engine's error, never in a
// crash, a hang or a huge allocation.
//
// Input: one selector byte, then the content. Selector bit 0: the content
// replaces the most-updated file, else the metadata file; bit 1: it is
// stored zlib-compressed (as metadata is); bit 2: the table is opened with
// repair. The rest of a small sound database (a table with a primary key,
// a BLOB column and a few rows) stays as it was.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/exception.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/storage/vlddiskdatabasedata.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldinternalfile.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldtableservices.h"

using namespace valdrin;

namespace {

platform::ManualClock Clock;
platform::ClockScope Scope(Clock);

class Session : public TVldBaseSession {
public:
  bool GetConnected() override { return SessionID >= 0; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override {}
  void Commit(bool) override {}
  void Rollback() override {}
  void FlushBuffers() override {}
};

// The engine's cursor reduced to its state.
class Cursor : public valdrin::testing::TVldStateCursor {
public:
};

std::string ScratchFile() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-vld-tables-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

std::vector<uint8_t> ReadFileBytes(const std::string& Name) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(Name.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

void WriteFileBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  FILE* f = fopen(Name.c_str(), "wb");
  if (!f) return;
  fwrite(Bytes.data(), 1, Bytes.size(), f);
  fclose(f);
}

const std::string& FileName() {
  static const std::string name = ScratchFile();
  return name;
}

// A sound database with table T: ID (primary key), NAME, DATA (BLOB).
const std::vector<uint8_t>& SoundDatabase() {
  static std::vector<uint8_t> bytes;
  if (!bytes.empty()) return bytes;
  const std::string name = ScratchFile();
  TVldDiskDatabaseData database;
  database.FileName = name;
  database.PageSize = 1024;
  database.SlotCount = 2;
  database.CreateDatabase();
  Session session;
  database.ConnectSession(session);
  {
    Cursor cursor;
    cursor.Session = &session;
    cursor.TableName = "T";
    TVldFieldDefs fields;
    const auto field = [&](const char* Name, TVldAdvancedFieldType Type, int32_t Size) {
      TVldFieldDef* def = fields.AddCreated();
      def->Name = Name;
      def->SetFieldDefDataType(Type, Size);
      def->BLOBBlockSize = 512;
    };
    field("ID", aftInteger, 0);
    field("NAME", aftString, 12);
    field("DATA", aftBlob, 0);
    TVldIndexDefs indexes;
    TVldIndexDef* pk = indexes.AddCreated();
    pk->Name = "PK";
    pk->Primary = true;
    pk->AssignByNames({"ID"}, {""}, {""});
    TVldConstraintDefs constraints;
    constraints.AddNotNull()->SetNames("NAME", "T");
    TVldTableData* table = database.FindOrCreateTableData(&cursor, "T");
    table->CreateTable(cursor, fields, indexes, constraints);
    table->OpenTable(cursor);
    table->InitCursor(cursor);
    cursor.CurrentRecordBuffer = cursor.AllocateRecordBuffer();
    for (int32_t i = 0; i < 6; ++i) {
      auto* record = static_cast<uint8_t*>(cursor.CurrentRecordBuffer);
      std::fill(record, record + cursor.RecordBufferSize, 0);
      const TVldFieldDefs& defs = table->GetFieldManager()->GetFieldDefs();
      std::memcpy(record + defs.GetFieldDef(0)->MemoryOffset, &i, 4);
      record[defs.GetFieldDef(1)->MemoryOffset] = static_cast<uint8_t>('a' + i);
      std::unique_ptr<TVldStream> blob = table->InternalCreateBlobStream(cursor, true, 2, bomWrite);
      const std::vector<uint8_t> value(static_cast<size_t>(100 + i * 300), static_cast<uint8_t>(i));
      blob->Write(value.data(), static_cast<int64_t>(value.size()));
      table->WriteBLOBFieldToRecordBuffer(cursor, 2, dynamic_cast<TVldBlobValueStream&>(*blob));
      table->InsertRecord(cursor);
    }
    cursor.FreeRecordBuffer(cursor.CurrentRecordBuffer);
    table->CloseTable(cursor);
  }
  database.DisconnectSession(session);
  bytes = ReadFileBytes(name);
  unlink(name.c_str());
  return bytes;
}

void ReadRows(TVldTableData& Table, Cursor& C) {
  C.BeforeFirst = true;
  C.AfterLast = false;
  for (int guard = 0; guard < 64; ++guard) {
    if (Table.GetRecordBuffer(C, grmNext) != grrOK) break;
    try {
      std::unique_ptr<TVldStream> blob = Table.InternalCreateBlobStream(C, false, 2, bomRead);
      std::vector<uint8_t> piece(2048);
      while (blob->Read(piece.data(), static_cast<int64_t>(piece.size())) > 0) {
      }
    } catch (const platform::Exception&) {
    }
    Table.ClearBlobsCacheInRecordBuffer(C.CurrentRecordBuffer);
  }
  Table.GetRecordCount(C);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const uint8_t selector = data[0];
  WriteFileBytes(FileName(), SoundDatabase());
  try {
    TVldDiskDatabaseData database;
    database.FileName = FileName();
    Session session;
    database.ConnectSession(session);
    try {
      int32_t objectID = 0, metadata = 0, mostUpdated = 0, locks = 0;
      database.OpenTable("T", objectID, metadata, mostUpdated, locks);
      {
        const bool header = (selector & 1) != 0;
        TVldInternalDBTransactedAccessFile file(*database.GetPageManager(),
                                                header ? dptTableMostUpdated : dptTableMetaData);
        file.OpenFile(header ? mostUpdated : metadata);
        file.WriteFile(VldEngineSessionID, data + 1, 1, (selector & 2) ? acaZLIB : acaNone,
                       static_cast<int32_t>(size - 1));
        database.GetPageManager()->ApplyChanges(VldEngineSessionID);
      }
      Cursor cursor;
      cursor.Session = &session;
      cursor.TableName = "T";
      TVldTableData* table = database.FindOrCreateTableData(&cursor, "T");
      table->RepairOnOpen = (selector & 4) != 0;
      table->OpenTable(cursor);
      try {
        table->InitCursor(cursor);
        cursor.CurrentRecordBuffer = cursor.AllocateRecordBuffer();
        ReadRows(*table, cursor);
      } catch (const platform::Exception&) {
      }
      if (cursor.CurrentRecordBuffer) cursor.FreeRecordBuffer(cursor.CurrentRecordBuffer);
      table->CloseTable(cursor);
    } catch (const platform::Exception&) {
    }
    database.DisconnectSession(session);
  } catch (const platform::Exception&) {
  }
  return 0;
}
