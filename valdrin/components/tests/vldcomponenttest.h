#pragma once
// What the component tests share: a table of people, a database file in a
// scratch directory, and a cursor driven the way the data set drives it
// (its own record buffers, the bookmark written after every read, the old
// record kept when editing begins).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldconstraintmanager.h"

namespace valdrin::testing {

// ID (primary key), NAME (not null) and PHOTO (a zlib BLOB).
inline void MakePeopleDefs(const std::string& TableName, TVldFieldDefs& Fields, TVldIndexDefs& Indexes,
                           TVldConstraintDefs& Constraints) {
  const auto field = [&](const char* Name, TVldAdvancedFieldType Type, int32_t Size) {
    TVldFieldDef* def = Fields.AddCreated();
    def->Name = Name;
    def->SetFieldDefDataType(Type, Size);
    return def;
  };
  field("ID", aftInteger, 0);
  field("NAME", aftString, 20);
  TVldFieldDef* photo = field("PHOTO", aftBlob, 0);
  photo->BLOBCompressionAlgorithm = acaZLIB;
  photo->BLOBCompressionLevel = 1;
  photo->BLOBBlockSize = 4096;
  TVldIndexDef* pk = Indexes.AddCreated();
  pk->Name = "PK_ID";
  pk->AssignByNames({"ID"}, {"ASC"}, {"CASE"});
  pk->Unique = true;
  pk->Primary = true;
  AddConstraintForIndex(*pk, Constraints);
  Constraints.AddNotNull()->SetNames("NAME", TableName);
}

template <class F>
int32_t CodeOf(F&& Call) {
  try {
    Call();
  } catch (const EVldException& E) {
    return E.GetNativeError();
  }
  return 0;
}

// A connected engine session on a database file (or on "MEMORY" /
// "TEMP" when the name says so).
inline std::unique_ptr<TVldLocalSession> Connect(const std::string& FileName, const std::string& DatabaseName = "DB",
                                                 bool MultiUser = false, const std::string& SessionName = "",
                                                 const std::string& Password = "") {
  auto session = std::make_unique<TVldLocalSession>();
  session->DatabaseName = DatabaseName;
  session->DatabaseFileName = FileName;
  session->MultiUser = MultiUser;
  session->SessionName = SessionName;
  session->GetPassword()->Password = Password;
  session->SetConnected(true);
  return session;
}

inline void CreateDatabaseFile(const std::string& FileName, const std::string& Password = "") {
  TVldLocalSession creator;
  creator.DatabaseName = "DB";
  creator.DatabaseFileName = FileName;
  creator.GetPassword()->Password = Password;
  creator.CreateDatabase();
}

inline void CreatePeople(TVldBaseSession& Session, const std::string& TableName = "People") {
  TVldLocalCursor cursor;
  cursor.Session = &Session;
  cursor.TableName = TableName;
  TVldFieldDefs fields;
  TVldIndexDefs indexes;
  TVldConstraintDefs constraints;
  MakePeopleDefs(TableName, fields, indexes, constraints);
  cursor.CreateTable(fields, indexes, constraints);
}

struct TPerson {
  TPerson(int32_t ID = 0, std::string Name = "", std::string Photo = "")
      : ID(ID), Name(std::move(Name)), Photo(std::move(Photo)) {}
  int32_t ID;
  std::string Name;
  std::string Photo;
  friend bool operator==(const TPerson&, const TPerson&) = default;
};

// One table opened through a local cursor, with the record buffers a data
// set would give it.
class TRows {
public:
  TRows(TVldBaseSession& Session, const std::string& TableName, bool CreateOnOpen = false) {
    C.Session = &Session;
    C.TableName = TableName;
    C.CreateOnOpen = CreateOnOpen;
    TVldFieldDefs fields;
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    if (CreateOnOpen) MakePeopleDefs(TableName, fields, indexes, constraints);
    C.OpenTableByFieldDefs(fields, indexes, constraints);
    C.InternalInitFieldDefs();
    Buffer = C.AllocateRecordBuffer();
    Old = C.AllocateRecordBuffer();
    C.CurrentRecordBuffer = Buffer;
    C.OldRecordBuffer = Old;
  }
  ~TRows() {
    C.CurrentRecordBuffer = nullptr;
    C.OldRecordBuffer = nullptr;
    C.FreeRecordBuffer(Buffer);
    C.FreeRecordBuffer(Old);
    C.CloseTable();
  }

  // Reads the next record into the buffer; false at the end.
  bool Next() {
    if (C.GetRecordBuffer(grmNext) != grrOK) return false;
    C.SetBookmark(Buffer, C.CurrentRecordID, abfCurrent);
    return true;
  }
  // Positions on the record with that ID in store order.
  bool Find(int32_t ID) {
    C.InternalFirst();
    while (Next())
      if (Get().ID == ID) return true;
    return false;
  }
  std::vector<TPerson> All() {
    std::vector<TPerson> rows;
    C.InternalFirst();
    while (Next()) rows.push_back(Get());
    return rows;
  }
  TPerson Get() {
    TPerson p;
    TVldVariant v;
    C.GetFieldValue(v, 0, false);
    p.ID = v.GetDataAsSignedInt32();
    C.GetFieldValue(v, 1, false);
    p.Name = v.GetIsNull() ? "" : v.GetDataAsString();
    if (!CheckNullFlag(2, Buffer)) p.Photo = ReadPhoto();
    return p;
  }
  void SetName(const std::string& Name) {
    TVldVariant v;
    v.SetDataAsString(Name);
    C.SetFieldValue(v, 1, false);
  }
  std::string ReadPhoto() {
    TVldStream* s = C.InternalCreateBlobStream(false, false, 2, bomRead, true);
    if (!s) return "<none>";
    std::string out(static_cast<size_t>(s->GetSize()), '\0');
    s->Read(out.data(), static_cast<int64_t>(out.size()));
    C.InternalCloseBLOB(2);
    return out;
  }
  void WritePhoto(const std::string& Photo, bool Inserting) {
    TVldStream* s = C.InternalCreateBlobStream(Inserting, !Inserting, 2, bomWrite, false);
    ASSERT_NE(s, nullptr);
    s->Write(Photo.data(), static_cast<int64_t>(Photo.size()));
    C.InternalCloseBLOB(2);
  }
  // The result code of the cursor.
  int32_t Insert(const TPerson& P) {
    C.InternalInitRecord(Buffer, true);
    TVldVariant v;
    v.SetDataAsSignedInt32(P.ID);
    C.SetFieldValue(v, 0, false);
    if (!P.Name.empty()) SetName(P.Name);
    if (!P.Photo.empty()) WritePhoto(P.Photo, true);
    C.InternalPost(true);
    return C.Result;
  }
  int32_t Edit() {
    std::memcpy(Old, Buffer, static_cast<size_t>(C.RecordSize));
    C.InternalEdit();
    return C.Result;
  }
  int32_t Post() {
    C.InternalPost(false);
    return C.Result;
  }
  int32_t Update(int32_t ID, const std::string& Name) {
    if (!Find(ID)) return 100;
    if (int32_t code = Edit()) return code;
    SetName(Name);
    return Post();
  }
  int32_t Delete() {
    C.InternalDelete();
    return C.Result;
  }

  TVldLocalCursor C;
  void* Buffer = nullptr;
  void* Old = nullptr;
};

// The whole-database maintenance's copy of one table, done over engine
// cursors in place of the table component: the table made again in the
// target with the source's definitions, then every record copied field by
// field. A table named in SkippedTables is left out with a line in the log,
// as a repair reports what it could not read; FailOn raises when the copy
// reaches that table.
struct TCursorCopier {
  std::vector<std::string> SkippedTables;
  std::string FailOn;
  int32_t Calls = 0;

  void operator()(TVldTableCopyJob& Job) {
    ++Calls;
    if (std::find(SkippedTables.begin(), SkippedTables.end(), Job.TableName) != SkippedTables.end()) {
      *Job.Log += "Table " + Job.TableName + " skipped: damaged\r\n";
      return;
    }
    if (Job.TableName == FailOn) throw EVldException(20237, "Invalid database format");
    TVldFieldDefs fields;
    TVldIndexDefs indexes;
    TVldConstraintDefs constraints;
    TVldLocalCursor source;
    source.Session = Job.Source->GetHandle();
    source.TableName = Job.TableName;
    source.RepairOnOpen = Job.Repair;
    source.OpenTableByFieldDefs(fields, indexes, constraints);
    source.InternalInitFieldDefs();
    fields.Assign(*source.TableFieldDefs);
    indexes.Assign(*source.IndexDefs);
    constraints.Assign(*source.ConstraintDefs);
    TVldLocalCursor target;
    target.Session = Job.Target->GetHandle();
    target.TableName = Job.TableName;
    target.CreateTable(fields, indexes, constraints);
    target.OpenTableByFieldDefs(fields, indexes, constraints);
    target.InternalInitFieldDefs();
    void* from = source.AllocateRecordBuffer();
    void* to = target.AllocateRecordBuffer();
    source.CurrentRecordBuffer = from;
    target.CurrentRecordBuffer = to;
    const int64_t total = std::max<int64_t>(source.GetRecordCount(), 1);
    int64_t done = 0;
    bool cont = true;
    source.InternalFirst();
    while (cont && source.GetRecordBuffer(grmNext) == grrOK) {
      target.InternalInitRecord(to, false);
      for (int32_t i = 0; i < source.TableFieldDefs->GetCount(); ++i) source.CopyFieldValue(i, true, i, target);
      target.InternalPost(true);
      if (target.Result != 0) *Job.Log += "Record of " + Job.TableName + " not copied\r\n";
      ++done;
      if (Job.Progress)
        Job.Progress(nullptr, Job.ProgressMin + static_cast<int32_t>((Job.ProgressMax - Job.ProgressMin) * done / total),
                     cont);
    }
    source.CurrentRecordBuffer = nullptr;
    target.CurrentRecordBuffer = nullptr;
    source.FreeRecordBuffer(from);
    target.FreeRecordBuffer(to);
  }
};

}  // namespace valdrin::testing
