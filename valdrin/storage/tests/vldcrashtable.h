#pragma once
// A table in a database file of its own, for tests that cut commits short:
// rows (ID integer, V integer, PHOTO BLOB) with a unique index on ID,
// written through the record manager, the BLOB manager and the B-tree
// index. What the table keeps outside its pages (the roots of its trees,
// its counters) and the number of the last batch committed live in a page
// of the file that every commit rewrites, so that the file alone says
// which batch it holds: a new process opens it and compares it with a
// model of that batch.
//
// Batches of inserts, rewrites (new photo, new key or both) and deletes are
// made from a seed and the model alone, so a parent process can follow a
// child's work without seeing it. Photos come in both forms (null, small
// BLOBs on shared pages, large BLOBs over pages of their own).
//
// Nothing here asserts: failures are exceptions (for the child processes)
// and Verify answers the first difference it finds.

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vlddiskrecordmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin::testing {

// A row's value and photo; the photo's bytes follow from its size and seed.
struct CrashRow {
  int32_t Value = 0;
  int64_t PhotoSize = 0;
  uint32_t PhotoSeed = 0;
  bool operator==(const CrashRow&) const = default;

  std::vector<uint8_t> Photo() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(PhotoSize));
    uint32_t x = PhotoSeed * 2654435761u + 1;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }
};
using CrashModel = std::map<int32_t, CrashRow>;

struct CrashOp {
  enum Kind { Insert, Update, Delete } What = Insert;
  int32_t Key = 0;
  int32_t NewKey = 0;  // Update
  CrashRow Row;        // Insert, Update
};

// Photo sizes around the small/large border of a page with data size D.
inline std::vector<int64_t> CrashPhotoSizes(int32_t D) {
  return {0, 1, 200, D - 25, D - 24, 2 * int64_t{D} + 17, 5 * int64_t{D} + 3};
}

// The next batch after Model, as a list of operations; Model becomes the
// model after it. Keys lie in [-KeyRange, KeyRange]; the table keeps near
// TargetRows rows.
inline std::vector<CrashOp> MakeCrashBatch(CrashModel& Model, int32_t BatchNo, uint32_t Seed, int32_t OpCount,
                                           int32_t TargetRows, int32_t DataSize) {
  const int32_t keyRange = 4 * TargetRows + 10;
  std::mt19937 random(Seed * 1000003u + static_cast<uint32_t>(BatchNo));
  auto pick = [&random](int64_t Bound) { return static_cast<int64_t>(random() % static_cast<uint64_t>(Bound)); };
  const std::vector<int64_t> sizes = CrashPhotoSizes(DataSize);
  auto newRow = [&] {
    CrashRow row;
    row.Value = static_cast<int32_t>(random());
    row.PhotoSize = sizes[static_cast<size_t>(pick(static_cast<int64_t>(sizes.size())))];
    row.PhotoSeed = static_cast<uint32_t>(random());
    return row;
  };
  auto freeKey = [&] {
    for (;;) {
      const auto key = static_cast<int32_t>(pick(2 * int64_t{keyRange} + 1) - keyRange);
      if (Model.count(key) == 0) return key;
    }
  };
  auto anyKey = [&] {
    auto it = Model.begin();
    std::advance(it, pick(static_cast<int64_t>(Model.size())));
    return it->first;
  };
  std::vector<CrashOp> ops;
  for (int32_t i = 0; i < OpCount; ++i) {
    // Below the target size inserts outnumber deletes, above it deletes
    // outnumber inserts.
    const int64_t draw = pick(100);
    const bool grow = static_cast<int32_t>(Model.size()) < TargetRows;
    CrashOp op;
    if (Model.empty() || draw < (grow ? 55 : 20)) {
      op.What = CrashOp::Insert;
      op.Key = freeKey();
      op.Row = newRow();
      Model[op.Key] = op.Row;
    } else if (draw < (grow ? 80 : 60)) {
      op.What = CrashOp::Update;
      op.Key = anyKey();
      op.NewKey = pick(3) == 0 ? freeKey() : op.Key;
      op.Row = newRow();
      if (pick(4) == 0) {
        // The photo stays; only the value (and maybe the key) changes.
        op.Row.PhotoSize = Model[op.Key].PhotoSize;
        op.Row.PhotoSeed = Model[op.Key].PhotoSeed;
      }
      Model.erase(op.Key);
      Model[op.NewKey] = op.Row;
    } else {
      op.What = CrashOp::Delete;
      op.Key = anyKey();
      Model.erase(op.Key);
    }
    ops.push_back(op);
  }
  return ops;
}

class CrashTable {
public:
  static constexpr int32_t Session = 0;
  static constexpr int32_t TableID = 77;

  // A new file holding the empty table as batch 0.
  static void Create(const std::string& FileName, uint16_t PageSize) {
    CrashTable table(FileName, 16, nullptr, true, PageSize, true);
  }

  // Opens the file, in multi-user mode unless told otherwise. Gate: every
  // change of the file and its journal is announced to it (nil: none).
  CrashTable(const std::string& FileName, int32_t CachePages, TVldFileWriteGate* Gate = nullptr,
             bool MultiUser = true)
      : CrashTable(FileName, CachePages, Gate, false, 0, MultiUser) {}

  ~CrashTable() {
    Index.reset();
    Access.reset();
    Blobs.reset();
    Records.reset();
    if (Pages) {
      try {
        Pages->CloseDatabase();
      } catch (...) {
      }
    }
  }
  CrashTable(const CrashTable&) = delete;
  CrashTable& operator=(const CrashTable&) = delete;

  bool OpenedNeedingRepair() const { return NeedsRepair; }
  int32_t Batch() const { return BatchNo; }
  int32_t D() const { return Pages->GetPageDataSize(); }
  TVldDiskPageManager& GetPages() { return *Pages; }

  void Apply(const CrashOp& Op) {
    switch (Op.What) {
      case CrashOp::Insert: {
        std::vector<uint8_t> row = PrepareRow(Op.Key, Op.Row, NewBuffer());
        if (!Index->CanInsertRecord(Session, row.data())) throw std::runtime_error("key taken: " + std::to_string(Op.Key));
        Blobs->WriteBlobs(Session, row.data());
        TVldPageItemID id;
        if (!Records->AddRecord(Session, row.data(), id)) throw std::runtime_error(Records->GetLastError().Message);
        Index->InsertEntry(Session, id, row.data());
        break;
      }
      case CrashOp::Update: {
        const TVldPageItemID id = Find(Op.Key);
        std::vector<uint8_t> before = NewBuffer();
        if (ReadRecord(id, before) != grrOK) throw std::runtime_error("no row " + std::to_string(Op.Key));
        std::vector<uint8_t> after = PrepareRow(Op.NewKey, Op.Row, before);
        if (!Index->CanUpdateRecord(Session, before.data(), after.data()))
          throw std::runtime_error("key taken: " + std::to_string(Op.NewKey));
        Blobs->WriteBlobs(Session, after.data());
        if (Op.NewKey != Op.Key) {
          if (!Index->DeleteEntry(Session, id, before.data())) throw std::runtime_error("no index entry");
          Index->InsertEntry(Session, id, after.data());
        }
        if (!Records->UpdateRecord(Session, after.data(), id)) throw std::runtime_error("record slot is empty");
        break;
      }
      case CrashOp::Delete: {
        TVldPageItemID id = Find(Op.Key);
        std::vector<uint8_t> row = NewBuffer();
        if (ReadRecord(id, row) != grrOK) throw std::runtime_error("no row " + std::to_string(Op.Key));
        Blobs->DeleteBlobs(Session, row.data());
        if (!Index->DeleteEntry(Session, id, row.data())) throw std::runtime_error("no index entry");
        if (!Records->DeleteRecord(Session, id)) throw std::runtime_error("no record");
        break;
      }
    }
  }

  // Writes the state page for Batch and commits the session.
  void Commit(int32_t Batch, bool Flush) {
    WriteState(Session, Batch);
    Pages->ApplyChanges(Session, Flush);
    BatchNo = Batch;
  }

  // The first difference between the file and the model, through every way
  // in: storage order, index order, key lookups, the record count and the
  // record-page index. Empty when there is none. Each row's photo is read
  // and compared once, in the storage walk; the index and the lookups must
  // lead to the very records that walk found.
  std::string Verify(const CrashModel& Model) {
    try {
      if (Records->GetRecordCount() != static_cast<int64_t>(Model.size()))
        return "record count " + std::to_string(Records->GetRecordCount()) + ", model " +
               std::to_string(Model.size());
      Records->ValidateRecordPageIndex(Session);
      std::map<int32_t, StoredRow> stored;
      std::vector<uint8_t> buffer = NewBuffer();
      TVldNavigationInfo walk;
      walk.GetRecordMode = grmNext;
      walk.BeforeFirst = true;
      walk.RecordBuffer = buffer.data();
      for (;;) {
        Records->GetRecordBuffer(Session, walk);
        if (walk.GetRecordResult != grrOK) break;
        StoredRow row = RowOf(buffer);
        row.ID = walk.RecordID;
        const int32_t key = row.Key;
        if (!stored.emplace(key, std::move(row)).second) return "key twice: " + std::to_string(key);
      }
      if (walk.GetRecordResult == grrError) return "error: the storage walk failed: " + Records->GetLastError().Message;
      if (walk.GetRecordResult != grrEOF) return "storage walk ended badly";
      for (const auto& [key, row] : Model) {
        const auto it = stored.find(key);
        if (it == stored.end()) return "row missing: " + std::to_string(key);
        if (it->second.Value != row.Value || !SamePhoto(it->second.Photo, row))
          return "row differs: " + std::to_string(key) + " (photo " + std::to_string(row.PhotoSize) + ")";
      }
      if (stored.size() != Model.size()) return "rows that are not in the model";
      std::vector<int32_t> indexOrder;
      vldbtree::TVldKeyPath path;
      if (Index->GetFirstPosition(Session, path)) {
        do {
          TVldPageItemID id;
          Index->GetRecordID(Session, path, id);
          if (ReadRecord(id, buffer) != grrOK) return "index names no record";
          const int32_t key = KeyOf(buffer);
          const auto it = stored.find(key);
          if (it != stored.end() && !(it->second.ID == id))
            return "index entry of " + std::to_string(key) + " names another record";
          indexOrder.push_back(key);
        } while (Index->GetNextPosition(Session, path));
      }
      std::vector<int32_t> modelOrder;
      for (const auto& entry : Model) modelOrder.push_back(entry.first);
      if (indexOrder != modelOrder) return "index order differs";
      for (const auto& entry : Model) {
        const TVldPageItemID id = Find(entry.first);
        if (ReadRecord(id, buffer) != grrOK || KeyOf(buffer) != entry.first || !(stored[entry.first].ID == id))
          return "lookup of " + std::to_string(entry.first) + " failed";
      }
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    return {};
  }

private:
  CrashTable(const std::string& FileName, int32_t CachePages, TVldFileWriteGate* Gate, bool Create,
             uint16_t PageSize, bool MultiUser)
      : Fields(nullptr) {
    for (auto [name, type] : {std::pair{"ID", aftInteger}, std::pair{"V", aftInteger}, std::pair{"PHOTO", aftBlob}}) {
      TVldFieldDef& def = *Fields.GetFieldDefs().AddCreated();
      def.Name = name;
      def.ObjectID = Fields.GetFieldDefs().GetCount() + 100;
      def.SetFieldDefDataType(type, 0);
    }
    Fields.RecalcFieldOffsets();
    Fields.InitLastAutoIncValues();
    Pages = std::make_unique<TVldDiskPageManager>(CachePages);
    Pages->SetWriteGate(Gate);
    if (Create) {
      Pages->CreateAndOpenDatabase(FileName, {}, PageSize, 8);
      BuildManagers();
      TVldPage* state = Pages->AddPage(VldEngineSessionID, dptTableMetaData);
      StatePageNo = state->PageNo;
      Pages->PutPage(state);
      if (StatePageNo != FirstPageNo) throw std::runtime_error("the state page is not the first page");
      Records->CreateRecordPageIndex();
      Blobs->CreateBlobPageIndex();
      Index->CreateIndex(nullptr, *IndexDefinition(-1));
      WriteState(VldEngineSessionID, 0);
      Pages->ApplyChanges(VldEngineSessionID);
      return;
    }
    bool multiUser = MultiUser, readOnly = false;
    Pages->OpenDatabase(FileName, {}, multiUser, false, NeedsRepair, readOnly);
    BuildManagers();
    ReadState();
  }

  void BuildManagers() {
    const TVldFieldDefs& defs = Fields.GetFieldDefs();
    Records = std::make_unique<TVldDiskRecordManager>(Pages.get(), &Owner, &Fields);
    Records->Init(defs.GetMemoryRecordBufferSize(), defs.GetDiskRecordBufferSize(), defs.GetCount());
    Blobs = std::make_unique<TVldDiskBlobManager>(Pages.get(), Records.get(), &Fields);
    Blobs->SetTableObjectID(TableID);
    Access = std::make_unique<TableAccess>(*Pages, Fields, *Records);
    Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, Access.get());
  }

  static std::unique_ptr<TVldIndexDef> IndexDefinition(int32_t RootPageNo) {
    auto def = std::make_unique<TVldIndexDef>();
    def->Name = "ID_IDX";
    def->ObjectID = 7;
    def->Unique = true;
    def->RootPageNo = RootPageNo;
    TVldIndexColumn& column = *def->Columns.emplace_back(std::make_unique<TVldIndexColumn>());
    column.FieldName = "ID";
    column.MaxIndexedSize = 20;
    return def;
  }

  // The state page: batch number, index root, then the record manager's
  // and BLOB manager's metadata and the most-updated counters, each with
  // its length. The first page the new file handed out.
  static constexpr int32_t FirstPageNo = 2;

  void WriteState(int32_t InSession, int32_t Batch) {
    TVldMemoryStream recordMetadata, blobMetadata;
    Records->SaveMetadata(recordMetadata);
    Blobs->SaveMetadata(blobMetadata);
    std::vector<uint8_t> mostUpdated(TVldDiskRecordManager::MostUpdatedSize, 0);
    int32_t offset = 0;
    Records->SaveMostUpdated(mostUpdated.data(), static_cast<int32_t>(mostUpdated.size()), offset);
    TVldPage* page = Pages->GetPage(InSession, StatePageNo, false, dptTableMetaData);
    uint8_t* out = page->GetPageData();
    StoreInt32LE(out, Batch);
    StoreInt32LE(out + 4, Index->GetRootPageNo());
    size_t at = 8;
    auto put = [&](const void* data, size_t size) {
      if (at + 4 + size > Pages->GetPageDataSize()) throw std::runtime_error("state page too small");
      StoreInt32LE(out + at, static_cast<int32_t>(size));
      std::memcpy(out + at + 4, data, size);
      at += 4 + size;
    };
    put(recordMetadata.GetMemory(), static_cast<size_t>(recordMetadata.GetSize()));
    put(blobMetadata.GetMemory(), static_cast<size_t>(blobMetadata.GetSize()));
    put(mostUpdated.data(), mostUpdated.size());
    page->IsDirty = true;
    Pages->PutPage(page);
  }

  void ReadState() {
    StatePageNo = FirstPageNo;
    TVldPage* page = Pages->GetPage(Session, StatePageNo, true, dptTableMetaData);
    std::vector<uint8_t> data(page->GetPageData(), page->GetPageData() + Pages->GetPageDataSize());
    Pages->PutPage(page);
    BatchNo = LoadInt32LE(data.data());
    const int32_t root = LoadInt32LE(data.data() + 4);
    size_t at = 8;
    auto take = [&]() {
      const auto size = static_cast<size_t>(LoadInt32LE(data.data() + at));
      if (at + 4 + size > data.size()) throw std::runtime_error("state page damaged");
      std::vector<uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
      at += 4 + size;
      return bytes;
    };
    const std::vector<uint8_t> recordBytes = take(), blobBytes = take(), mostUpdated = take();
    TVldMemoryStream recordMetadata, blobMetadata;
    recordMetadata.Write(recordBytes.data(), static_cast<int64_t>(recordBytes.size()));
    recordMetadata.SetPosition(0);
    Records->LoadMetadata(recordMetadata);
    blobMetadata.Write(blobBytes.data(), static_cast<int64_t>(blobBytes.size()));
    blobMetadata.SetPosition(0);
    Blobs->LoadMetadata(blobMetadata);
    int32_t offset = 0;
    Records->LoadMostUpdated(mostUpdated.data(), static_cast<int32_t>(mostUpdated.size()), offset);
    Index->OpenIndex(*IndexDefinition(root));
  }

  std::vector<uint8_t> NewBuffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(Fields.GetFieldDefs().GetMemoryRecordBufferSize()), 0);
  }
  int32_t Offset(int32_t FieldNo) const { return Fields.GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset; }

  // The row's fields in Buffer, its photo in a BLOB cache that replaces the
  // stored BLOB Buffer names when the BLOBs are written.
  std::vector<uint8_t> PrepareRow(int32_t Key, const CrashRow& Row, std::vector<uint8_t> Buffer) {
    std::memcpy(Buffer.data() + Offset(0), &Key, 4);
    std::memcpy(Buffer.data() + Offset(1), &Row.Value, 4);
    const std::vector<uint8_t> photo = Row.Photo();
    TVldPartialTemporaryBLOBDescriptor blob;
    blob.BlockCount = Row.PhotoSize == 0 ? 0 : 1 + static_cast<int32_t>(Row.PhotoSize / 1000);
    blob.UncompressedSize = Row.PhotoSize * 2;
    blob.StoredSize = Row.PhotoSize;
    Blobs->SetDirectBlobInfoFromRecordBuffer(Session, Buffer.data(), photo.empty() ? nullptr : photo.data(), blob, 2);
    return Buffer;
  }

  struct StoredRow {
    int32_t Key = 0;
    int32_t Value = 0;
    std::vector<uint8_t> Photo;
    TVldPageItemID ID;
  };
  // Whether Stored holds the row's photo. The model's photos are made once
  // each (the same rows are compared again and again).
  static bool SamePhoto(const std::vector<uint8_t>& Stored, const CrashRow& Row) {
    static std::map<std::pair<int64_t, uint32_t>, std::vector<uint8_t>> made;
    if (Stored.size() != static_cast<size_t>(Row.PhotoSize)) return false;
    if (Stored.empty()) return true;
    auto it = made.find({Row.PhotoSize, Row.PhotoSeed});
    if (it == made.end()) {
      if (made.size() > 4096) made.clear();
      it = made.emplace(std::pair{Row.PhotoSize, Row.PhotoSeed}, Row.Photo()).first;
    }
    return std::memcmp(Stored.data(), it->second.data(), Stored.size()) == 0;
  }
  // The key of the record in Buffer; its photo is not read.
  int32_t KeyOf(const std::vector<uint8_t>& Buffer) const {
    int32_t key = 0;
    std::memcpy(&key, Buffer.data() + Offset(0), 4);
    return key;
  }
  StoredRow RowOf(std::vector<uint8_t>& Buffer) {
    StoredRow row;
    std::memcpy(&row.Key, Buffer.data() + Offset(0), 4);
    std::memcpy(&row.Value, Buffer.data() + Offset(1), 4);
    const uint8_t* data = nullptr;
    TVldPartialTemporaryBLOBDescriptor blob;
    Blobs->GetDirectBlobInfoFromRecordBuffer(Session, Buffer.data(), data, blob, 2);
    if (data != nullptr) row.Photo.assign(data, data + blob.StoredSize);
    Blobs->ClearBlobInRecordBuffer(Buffer.data(), 2, true);
    return row;
  }

  TVldGetRecordResult ReadRecord(const TVldPageItemID& ID, std::vector<uint8_t>& Buffer) {
    TVldNavigationInfo info;
    info.GetRecordMode = grmCurrent;
    info.RecordID = ID;
    info.RecordBuffer = Buffer.data();
    Records->GetRecordBuffer(Session, info);
    return info.GetRecordResult;
  }

  TVldPageItemID Find(int32_t Key) {
    std::vector<uint8_t> keyRow = NewBuffer();
    std::memcpy(keyRow.data() + Offset(0), &Key, 4);
    TVldScanSearchCondition equal(true);
    equal.SearchCondition = scEqual;
    equal.KeyRecordBuffer = keyRow.data();
    equal.KeyFieldCount = 1;
    std::unique_ptr<TVldIndexSearchInfo> info = Index->CreateSearchInfo();
    TVldPageItemID id{-1, 0};
    if (!Index->FindRecord(Session, true, true, equal, &equal, nullptr, id, *info)) id = TVldPageItemID{-1, 0};
    Index->FreeSearchInfo(info);
    return id;
  }

  class Owner_ : public TVldRecordPageOwner {
  public:
    int32_t GetTableObjectID() const override { return TableID; }
    bool GetSuppressDBHeaderErrors() const override { return false; }
    double GetFileVersion() const override { return 5.18; }
    bool IsPageInUse(int32_t) override { return true; }
  };

  class TableAccess : public TVldIndexTableAccess {
  public:
    TableAccess(TVldPageManager& Pages, TVldBaseFieldManager& Fields, TVldDiskRecordManager& Records)
        : Pages(Pages), Fields(Fields), Records(Records) {}
    const TVldFieldDefs* GetKeyFieldDefs() const override { return &Fields.GetFieldDefs(); }
    bool HasFieldManager() const override { return true; }
    TVldGetRecordResult ReadRecordForKey(int32_t InSession, const TVldPageItemID& ID, void* Buffer) override {
      TVldNavigationInfo info;
      info.GetRecordMode = grmCurrent;
      info.RecordID = ID;
      info.RecordBuffer = Buffer;
      Records.GetRecordBuffer(InSession, info);
      return info.GetRecordResult;
    }
    TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
    void ReadRecord(int32_t InSession, TVldNavigationInfo& Info) override { Records.GetRecordBuffer(InSession, Info); }
    void ForEachTableRecord(TVldCursor&, const std::function<void(const TVldPageItemID&, const void*)>&) override {
      throw std::logic_error("the index is created empty and kept row by row");
    }
    const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return nullptr; }

  private:
    TVldPageManager& Pages;
    TVldBaseFieldManager& Fields;
    TVldDiskRecordManager& Records;
  };

private:
  TVldBaseFieldManager Fields;
  Owner_ Owner;
  std::unique_ptr<TVldDiskPageManager> Pages;
  std::unique_ptr<TVldDiskRecordManager> Records;
  std::unique_ptr<TVldDiskBlobManager> Blobs;
  std::unique_ptr<TableAccess> Access;
  std::unique_ptr<TVldBTreeRecordIndex> Index;
  int32_t StatePageNo = FirstPageNo;
  int32_t BatchNo = 0;
  bool NeedsRepair = false;
};

}  // namespace valdrin::testing
