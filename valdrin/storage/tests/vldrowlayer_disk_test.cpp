// The row layer on a database file: rows with a BLOB column and a unique
// B-tree index written through the record manager, the BLOB manager and the
// index on a real file, committed, the file closed and opened again by a new
// page manager, and everything read back against a std::map model; rows
// rewritten in place, their keys and BLOBs changing. Also what a rolled-back
// transaction, failed inserts and refused rewrites leave in the file:
// nothing.
//
// Pages that no structure reaches show up in the free-space maps as used;
// the maps are read straight from the file, and a table whose rows were all
// deleted again must be back to the pages of its empty structures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/tempfiles.h"
#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskblobmanager.h"
#include "valdrin/storage/vlddiskpagemanager.h"
#include "valdrin/storage/vlddiskrecordmanager.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldfreespace.h"
#include "valdrin/storage/vldkeypath.h"

namespace valdrin {
namespace {

constexpr int32_t kSession = 0;
constexpr int32_t kTableID = 77;
constexpr int32_t kIdField = 0;
constexpr int32_t kValueField = 1;
constexpr int32_t kPhotoField = 2;
// The code GetPage of the free-space maps raises when it cannot have the
// header lock; the injected allocation failure wears it.
constexpr int32_t kAllocationFailure = 20231;

// A directory of its own under the temp directory, removed with everything
// in it at the end of the test.
struct ScratchDir {
  std::filesystem::path Path;
  ScratchDir() {
    const std::string base = platform::TempDirectory();
    if (base.empty()) throw std::runtime_error("no temp directory");
    std::random_device seed;
    Path = std::filesystem::path(base) / ("vld-rowlayer-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(Path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The free-space maps over the page manager's file, as the manager makes
// them by default, with two additions for the tests: the used-page bits can
// be read, and the next page allocations can be made to fail.
class ObservedFreeSpaceFile final : public TVldFreeSpaceFile {
public:
  explicit ObservedFreeSpaceFile(TVldDiskPageManager& Manager) : Manager(Manager) {}
  TVldPageManager& GetFreeSpacePageManager() override { return Manager; }
  uint16_t GetPagesPerExtent() override { return Manager.GetDbHeader().PagesPerExtent; }
  bool LockDBHeader() override { return Manager.LockDBHeader(); }
  void UnlockDBHeader() override { Manager.UnlockDBHeader(); }
  void GetPageCountVariables(bool Reload, int32_t& PageCount, int32_t& LastUsedPageNo) override {
    if (Reload) Manager.LoadDBHeader();
    PageCount = Manager.GetDbHeader().PageCount;
    LastUsedPageNo = Manager.GetDbHeader().LastUsedPageNo;
  }
  void SetPageCountVariables(int32_t PageCount, int32_t LastUsedPageNo) override {
    Manager.GetDbHeaderImage().PageCount = PageCount;
    Manager.GetDbHeaderImage().LastUsedPageNo = LastUsedPageNo;
    Manager.SaveDBHeader(false);
  }
  int32_t ExtendFile(int32_t Count) override {
    Manager.ExtendFile(Count);
    return Manager.GetDbHeader().PageCount;
  }
  int32_t TruncateFile(int32_t Count) override {
    Manager.TruncateFile(Count);
    return Manager.GetDbHeader().PageCount;
  }

private:
  TVldDiskPageManager& Manager;
};

class ObservedFreeSpace final : public TVldDiskFreeSpace {
public:
  explicit ObservedFreeSpace(TVldDiskPageManager& Manager) : File(Manager), Maps(File) {}
  int32_t GetPage() override {
    if (FailAfter == 0) {
      ++InjectedFailures;
      throw EVldException(kAllocationFailure, "Database is locked");
    }
    if (FailAfter > 0) --FailAfter;
    return Maps.GetPage();
  }
  void FreePage(int32_t PageNo) override { Maps.FreePage(PageNo); }
  bool IsPagePfsOrEam(int32_t PageNo) const override { return Maps.IsPagePfsOrEam(PageNo); }

  // Every page the maps count as used, the map pages themselves left out.
  std::set<int32_t> UsedPages() {
    Maps.ReReadPageCountVariables();
    std::set<int32_t> used;
    for (int32_t pageNo = 0; pageNo < Maps.GetPageCount(); ++pageNo) {
      if (!Maps.IsPagePfsOrEam(pageNo) && Maps.GetPageUsageFromPFS(pageNo)) used.insert(pageNo);
    }
    return used;
  }

  // -1: never fail; n >= 0: the allocation after the next n fails.
  int32_t FailAfter = -1;
  int32_t InjectedFailures = 0;

private:
  ObservedFreeSpaceFile File;
  TVldDatabaseFreeSpaceManager Maps;
};

class TableOwner : public TVldRecordPageOwner {
public:
  int32_t GetTableObjectID() const override { return kTableID; }
  bool GetSuppressDBHeaderErrors() const override { return false; }
  double GetFileVersion() const override { return 5.18; }
  bool IsPageInUse(int32_t) override { return true; }
};

// The table as the index sees it: the field definitions, records read
// through the record manager.
class TableAccess : public TVldIndexTableAccess {
public:
  TableAccess(TVldPageManager& Pages, TVldBaseFieldManager& Fields, TVldDiskRecordManager& Records)
      : Pages(Pages), Fields(Fields), Records(Records) {}

  const TVldFieldDefs* GetKeyFieldDefs() const override { return &Fields.GetFieldDefs(); }
  bool HasFieldManager() const override { return true; }
  TVldGetRecordResult ReadRecordForKey(int32_t Session, const TVldPageItemID& ID, void* Buffer) override {
    TVldNavigationInfo info;
    info.GetRecordMode = grmCurrent;
    info.RecordID = ID;
    info.RecordBuffer = Buffer;
    Records.GetRecordBuffer(Session, info);
    return info.GetRecordResult;
  }
  TVldPageManager* GetIndexPageManager(bool) override { return &Pages; }
  void ReadRecord(int32_t Session, TVldNavigationInfo& Info) override { Records.GetRecordBuffer(Session, Info); }
  void ForEachTableRecord(TVldCursor&, const std::function<void(const TVldPageItemID&, const void*)>&) override {
    throw std::logic_error("the index is created empty and kept row by row");
  }
  const void* GetRecordBufferBeforeEdit(TVldCursor&) override { return nullptr; }

private:
  TVldPageManager& Pages;
  TVldBaseFieldManager& Fields;
  TVldDiskRecordManager& Records;
};

// What a row holds besides its key. An empty photo is a null BLOB.
struct RowValue {
  int32_t Value = 0;
  std::vector<uint8_t> Photo;
  int32_t BlockCount = 0;
  int64_t UncompressedSize = 0;
  bool operator==(const RowValue&) const = default;
};

RowValue MakeRowValue(int32_t Key, int64_t PhotoSize) {
  RowValue row;
  row.Value = Key * 7 + 3;
  row.Photo.resize(static_cast<size_t>(PhotoSize));
  for (size_t i = 0; i < row.Photo.size(); ++i) row.Photo[i] = static_cast<uint8_t>(Key * 131 + i * 7 + i / 251);
  if (PhotoSize > 0) {
    row.BlockCount = 1 + static_cast<int32_t>(PhotoSize / 1000);
    row.UncompressedSize = PhotoSize * 3 + (Key & 7);
  }
  return row;
}

struct ModelRow {
  RowValue Row;
  TVldPageItemID ID;
  bool operator==(const ModelRow&) const = default;
};
using Model = std::map<int32_t, ModelRow>;

// What the table keeps outside its pages (its metadata and most-updated
// files): the roots of the three trees and the record counters, as they
// stood at the last commit.
struct StoredTableState {
  std::vector<uint8_t> RecordMetadata;
  std::vector<uint8_t> BlobMetadata;
  std::vector<uint8_t> MostUpdated;
  int32_t IndexRootPageNo = -1;
};

std::vector<uint8_t> StreamBytes(TVldMemoryStream& Stream) {
  const auto* data = static_cast<const uint8_t*>(Stream.GetMemory());
  return std::vector<uint8_t>(data, data + Stream.GetSize());
}

// One table (ID integer, V integer, PHOTO blob, unique index on ID) in a
// database file of its own.
class DiskRowTable {
public:
  DiskRowTable(const std::filesystem::path& Dir, uint16_t PageSize, int32_t CachePages = 16,
               const TVldPassword& Password = {})
      : FileName((Dir / "rows.vdb").string()), CachePages(CachePages), Password(Password), Fields(nullptr) {
    for (auto [name, type] : {std::pair{"ID", aftInteger}, std::pair{"V", aftInteger}, std::pair{"PHOTO", aftBlob}}) {
      TVldFieldDef& def = *Fields.GetFieldDefs().AddCreated();
      def.Name = name;
      def.ObjectID = Fields.GetFieldDefs().GetCount() + 100;
      def.SetFieldDefDataType(type, 0);
    }
    Fields.RecalcFieldOffsets();
    Fields.InitLastAutoIncValues();

    NewPageManager();
    Pages->CreateAndOpenDatabase(FileName, Password, PageSize, 8);
    BuildManagers();
    Records->CreateRecordPageIndex();
    Blobs->CreateBlobPageIndex();
    Index->CreateIndex(nullptr, *IndexDefinition(-1));
    Pages->ApplyChanges(VldEngineSessionID);
    SaveState();
  }
  ~DiskRowTable() { Close(); }
  DiskRowTable(const DiskRowTable&) = delete;
  DiskRowTable& operator=(const DiskRowTable&) = delete;

  // --- transactions and the file

  void Commit() {
    Pages->ApplyChanges(kSession);
    SaveState();
  }
  // Closes the file without committing and opens it again from what the
  // last commit left, as a new process would.
  void Reopen() {
    Close();
    NewPageManager();
    bool multiUser = false;
    bool needsRepair = true;
    bool readOnly = false;
    Pages->OpenDatabase(FileName, Password, multiUser, false, needsRepair, readOnly);
    EXPECT_FALSE(needsRepair);
    EXPECT_FALSE(readOnly);
    BuildManagers();
    TVldMemoryStream recordMetadata;
    recordMetadata.Write(Saved.RecordMetadata.data(), static_cast<int64_t>(Saved.RecordMetadata.size()));
    recordMetadata.SetPosition(0);
    Records->LoadMetadata(recordMetadata);
    TVldMemoryStream blobMetadata;
    blobMetadata.Write(Saved.BlobMetadata.data(), static_cast<int64_t>(Saved.BlobMetadata.size()));
    blobMetadata.SetPosition(0);
    Blobs->LoadMetadata(blobMetadata);
    int32_t offset = 0;
    Records->LoadMostUpdated(Saved.MostUpdated.data(), static_cast<int32_t>(Saved.MostUpdated.size()), offset);
    Index->OpenIndex(*IndexDefinition(Saved.IndexRootPageNo));
  }

  ObservedFreeSpace& FreeSpace() { return *dynamic_cast<ObservedFreeSpace*>(Pages->GetFreeSpaceManager()); }
  std::set<int32_t> UsedPages() { return FreeSpace().UsedPages(); }
  // The stored bytes of every used page.
  std::map<int32_t, std::vector<uint8_t>> UsedPageImages() {
    std::map<int32_t, std::vector<uint8_t>> images;
    for (int32_t pageNo : UsedPages()) {
      std::vector<uint8_t>& bytes = images[pageNo];
      bytes.resize(Pages->GetPageSize());
      Pages->ReadPageRegion(bytes.data(), pageNo, Pages->GetPageSize(), 0);
    }
    return images;
  }
  int32_t D() const { return Pages->GetPageDataSize(); }

  // --- rows, step by step as the disk table inserts them

  // A record buffer with the row's fields and its photo in a BLOB cache.
  // Built on a row read back, the buffer still names that row's stored BLOB,
  // which the new photo replaces when the BLOBs are written.
  std::vector<uint8_t> PrepareRow(int32_t Key, const RowValue& Row) { return PrepareRow(Key, Row, NewBuffer()); }
  std::vector<uint8_t> PrepareRow(int32_t Key, const RowValue& Row, std::vector<uint8_t> Buffer) {
    std::memcpy(Buffer.data() + Offset(kIdField), &Key, 4);
    std::memcpy(Buffer.data() + Offset(kValueField), &Row.Value, 4);
    TVldPartialTemporaryBLOBDescriptor photo;
    photo.BlockCount = Row.BlockCount;
    photo.UncompressedSize = Row.UncompressedSize;
    photo.StoredSize = static_cast<int64_t>(Row.Photo.size());
    Blobs->SetDirectBlobInfoFromRecordBuffer(kSession, Buffer.data(), Row.Photo.empty() ? nullptr : Row.Photo.data(),
                                             photo, kPhotoField);
    return Buffer;
  }

  // The whole insert: false when the unique index refuses the key.
  bool Insert(int32_t Key, const RowValue& Row, TVldPageItemID& ID) {
    std::vector<uint8_t> buffer = PrepareRow(Key, Row);
    if (!Index->CanInsertRecord(kSession, buffer.data())) {
      Blobs->ClearBlobInRecordBuffer(buffer.data(), kPhotoField, true);
      return false;
    }
    Blobs->WriteBlobs(kSession, buffer.data());
    if (!Records->AddRecord(kSession, buffer.data(), ID)) throw std::runtime_error(Records->GetLastError().Message);
    Index->InsertEntry(kSession, ID, buffer.data());
    return true;
  }
  void Insert(Model& M, int32_t Key, int64_t PhotoSize) {
    ModelRow row{MakeRowValue(Key, PhotoSize), {}};
    ASSERT_TRUE(Insert(Key, row.Row, row.ID)) << Key;
    M[Key] = row;
  }

  // The row's BLOBs, its index entry and the record go.
  void Delete(Model& M, int32_t Key) {
    TVldPageItemID id = M.at(Key).ID;
    std::vector<uint8_t> buffer = NewBuffer();
    ASSERT_EQ(ReadRecord(id, buffer), grrOK);
    Blobs->DeleteBlobs(kSession, buffer.data());
    ASSERT_TRUE(Index->DeleteEntry(kSession, id, buffer.data()));
    ASSERT_TRUE(Records->DeleteRecord(kSession, id));
    M.erase(Key);
  }

  // The row stored under ID rewritten in place as Key with Row; false when
  // the unique index refuses the key. The BLOB goes first: it is the step
  // that may need new pages, and when it fails nothing else has changed.
  // With KeepPhoto the stored BLOB stays as it is (Row.Photo is ignored).
  bool Update(const TVldPageItemID& ID, int32_t Key, const RowValue& Row, bool KeepPhoto = false) {
    std::vector<uint8_t> before = NewBuffer();
    if (ReadRecord(ID, before) != grrOK) throw std::runtime_error("no row to update");
    std::vector<uint8_t> after = before;
    if (KeepPhoto) {
      std::memcpy(after.data() + Offset(kIdField), &Key, 4);
      std::memcpy(after.data() + Offset(kValueField), &Row.Value, 4);
    } else {
      after = PrepareRow(Key, Row, after);
    }
    if (!Index->CanUpdateRecord(kSession, before.data(), after.data())) {
      Blobs->ClearBlobInRecordBuffer(after.data(), kPhotoField, true);
      return false;
    }
    try {
      Blobs->WriteBlobs(kSession, after.data());
    } catch (...) {
      Blobs->ClearBlobInRecordBuffer(after.data(), kPhotoField, true);
      throw;
    }
    // Allocation failures injected by a test are meant for the BLOB step;
    // index splits that fail have tests of their own.
    const int32_t pending = std::exchange(FreeSpace().FailAfter, -1);
    if (Index->CompareRecordBuffersByIndex(before.data(), after.data(), 1) != 0) {
      if (!Index->DeleteEntry(kSession, ID, before.data())) throw std::runtime_error("no index entry to move");
      Index->InsertEntry(kSession, ID, after.data());
    }
    if (!Records->UpdateRecord(kSession, after.data(), ID)) throw std::runtime_error("record slot is empty");
    FreeSpace().FailAfter = pending;
    return true;
  }
  // The same against the model: a refusal must be for a key another row
  // holds, and leaves the model as it is.
  void Update(Model& M, int32_t OldKey, int32_t Key, int64_t PhotoSize, bool KeepPhoto = false) {
    ModelRow row = M.at(OldKey);
    RowValue value = MakeRowValue(Key, PhotoSize);
    if (KeepPhoto) {
      value.Photo = row.Row.Photo;
      value.BlockCount = row.Row.BlockCount;
      value.UncompressedSize = row.Row.UncompressedSize;
    }
    const bool taken = Key != OldKey && M.count(Key) != 0;
    ASSERT_EQ(Update(row.ID, Key, value, KeepPhoto), !taken) << OldKey << " -> " << Key;
    EXPECT_EQ(Blobs->GetCacheCount(), 0);
    if (taken) return;
    M.erase(OldKey);
    M[Key] = ModelRow{value, row.ID};
  }

  // --- reading back

  TVldGetRecordResult ReadRecord(const TVldPageItemID& ID, std::vector<uint8_t>& Buffer) {
    TVldNavigationInfo info;
    info.GetRecordMode = grmCurrent;
    info.RecordID = ID;
    info.RecordBuffer = Buffer.data();
    Records->GetRecordBuffer(kSession, info);
    return info.GetRecordResult;
  }

  // Key and value fields, the photo read through the BLOB manager.
  std::pair<int32_t, RowValue> RowOf(std::vector<uint8_t>& Buffer) {
    std::pair<int32_t, RowValue> result;
    std::memcpy(&result.first, Buffer.data() + Offset(kIdField), 4);
    std::memcpy(&result.second.Value, Buffer.data() + Offset(kValueField), 4);
    const uint8_t* data = nullptr;
    TVldPartialTemporaryBLOBDescriptor photo;
    Blobs->GetDirectBlobInfoFromRecordBuffer(kSession, Buffer.data(), data, photo, kPhotoField);
    if (data != nullptr) result.second.Photo.assign(data, data + photo.StoredSize);
    result.second.BlockCount = photo.BlockCount;
    result.second.UncompressedSize = photo.UncompressedSize;
    Blobs->ClearBlobInRecordBuffer(Buffer.data(), kPhotoField, true);
    return result;
  }

  // Everything the model says, through every way in: storage order, index
  // order, key lookups, the record count and the record-page index.
  void ExpectMatches(const Model& M) {
    EXPECT_EQ(Records->GetRecordCount(), static_cast<int64_t>(M.size()));
    EXPECT_NO_THROW(Records->ValidateRecordPageIndex(kSession));

    std::map<int32_t, ModelRow> stored;
    std::vector<uint8_t> buffer = NewBuffer();
    TVldNavigationInfo walk;
    walk.GetRecordMode = grmNext;
    walk.BeforeFirst = true;
    walk.RecordBuffer = buffer.data();
    for (;;) {
      Records->GetRecordBuffer(kSession, walk);
      if (walk.GetRecordResult != grrOK) break;
      auto [key, row] = RowOf(buffer);
      EXPECT_TRUE(stored.emplace(key, ModelRow{row, walk.RecordID}).second) << "key twice: " << key;
    }
    EXPECT_EQ(walk.GetRecordResult, grrEOF);
    ASSERT_EQ(stored.size(), M.size());
    for (const auto& [key, expected] : M) {
      auto it = stored.find(key);
      ASSERT_NE(it, stored.end()) << key;
      EXPECT_EQ(it->second.Row, expected.Row) << "row " << key << ", photo of " << expected.Row.Photo.size();
      EXPECT_EQ(it->second.ID, expected.ID) << key;
    }

    std::vector<int32_t> indexOrder;
    vldbtree::TVldKeyPath path;
    if (Index->GetFirstPosition(kSession, path)) {
      do {
        TVldPageItemID id;
        Index->GetRecordID(kSession, path, id);
        EXPECT_EQ(ReadRecord(id, buffer), grrOK);
        int32_t key = 0;
        std::memcpy(&key, buffer.data() + Offset(kIdField), 4);
        indexOrder.push_back(key);
      } while (Index->GetNextPosition(kSession, path));
    }
    std::vector<int32_t> modelOrder;
    for (const auto& [key, row] : M) modelOrder.push_back(key);
    EXPECT_EQ(indexOrder, modelOrder);

    for (const auto& [key, row] : M) EXPECT_EQ(Find(key), row.ID) << key;
  }

  // The record the unique index names for Key; page -1 when none.
  TVldPageItemID Find(int32_t Key) {
    std::vector<uint8_t> keyRow = NewBuffer();
    std::memcpy(keyRow.data() + Offset(kIdField), &Key, 4);
    TVldScanSearchCondition equal(true);
    equal.SearchCondition = scEqual;
    equal.KeyRecordBuffer = keyRow.data();
    equal.KeyFieldCount = 1;
    std::unique_ptr<TVldIndexSearchInfo> info = Index->CreateSearchInfo();
    TVldPageItemID id{-1, 0};
    if (!Index->FindRecord(kSession, true, true, equal, &equal, nullptr, id, *info)) id = TVldPageItemID{-1, 0};
    Index->FreeSearchInfo(info);
    return id;
  }

  std::vector<uint8_t> NewBuffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(Fields.GetFieldDefs().GetMemoryRecordBufferSize()), 0);
  }
  int32_t Offset(int32_t FieldNo) const { return Fields.GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset; }

  std::unique_ptr<TVldDiskPageManager> Pages;
  std::unique_ptr<TVldDiskRecordManager> Records;
  std::unique_ptr<TVldDiskBlobManager> Blobs;
  std::unique_ptr<TVldBTreeRecordIndex> Index;
  StoredTableState Saved;

private:
  void NewPageManager() {
    Pages = std::make_unique<TVldDiskPageManager>(CachePages);
    Pages->SetFreeSpaceFactory(
        [](TVldDiskPageManager& manager) { return std::make_unique<ObservedFreeSpace>(manager); });
  }
  void BuildManagers() {
    Records = std::make_unique<TVldDiskRecordManager>(Pages.get(), &Owner, &Fields);
    Records->Init(Fields.GetFieldDefs().GetMemoryRecordBufferSize(), Fields.GetFieldDefs().GetDiskRecordBufferSize(),
                  Fields.GetFieldDefs().GetCount());
    Blobs = std::make_unique<TVldDiskBlobManager>(Pages.get(), Records.get(), &Fields);
    Blobs->SetTableObjectID(kTableID);
    Access = std::make_unique<TableAccess>(*Pages, Fields, *Records);
    Index = std::make_unique<TVldBTreeRecordIndex>(nullptr, Access.get());
  }
  static std::unique_ptr<TVldIndexDef> IndexDefinition(int32_t RootPageNo) {
    auto owned = std::make_unique<TVldIndexDef>();
    TVldIndexDef& def = *owned;
    def.Name = "ID_IDX";
    def.ObjectID = 7;
    def.Unique = true;
    def.RootPageNo = RootPageNo;
    TVldIndexColumn& column = *def.Columns.emplace_back(std::make_unique<TVldIndexColumn>());
    column.FieldName = "ID";
    column.MaxIndexedSize = 20;
    return owned;
  }
  void SaveState() {
    TVldMemoryStream recordMetadata;
    Records->SaveMetadata(recordMetadata);
    Saved.RecordMetadata = StreamBytes(recordMetadata);
    TVldMemoryStream blobMetadata;
    Blobs->SaveMetadata(blobMetadata);
    Saved.BlobMetadata = StreamBytes(blobMetadata);
    Saved.MostUpdated.assign(TVldDiskRecordManager::MostUpdatedSize, 0);
    int32_t offset = 0;
    Records->SaveMostUpdated(Saved.MostUpdated.data(), static_cast<int32_t>(Saved.MostUpdated.size()), offset);
    Saved.IndexRootPageNo = Index->GetRootPageNo();
  }
  void Close() {
    Index.reset();
    Access.reset();
    Blobs.reset();
    Records.reset();
    if (Pages) Pages->CloseDatabase();
    Pages.reset();
  }

  std::string FileName;
  int32_t CachePages;
  TVldPassword Password;
  TVldBaseFieldManager Fields;
  TableOwner Owner;
  std::unique_ptr<TableAccess> Access;
};

// Photo sizes around the small/large boundary of a page of data size D:
// null, small, the largest small and the smallest large BLOB, a large one
// whose page list starts a page of its own, one over several pages.
std::vector<int64_t> PhotoSizes(int32_t D) {
  return {0, 1, 300, D - 25, D - 24, D - 23, D - 32 + D, 3 * int64_t{D} + 17};
}

// Keys on both sides of zero, in an order that is neither rising nor falling.
std::vector<int32_t> ShuffledKeys(int32_t Count, uint32_t Seed) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < Count; ++i) keys.push_back((i - Count / 2) * 3);
  std::mt19937 random(Seed);
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

// The tests that write many pages run with a cache of 16 pages and with one
// of 3, where changed pages leave memory before their commit almost at once
// and committed ones are read again and again.
class VldRowLayerOnDiskCache : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Caches, VldRowLayerOnDiskCache, ::testing::Values(16, 3),
                         [](const ::testing::TestParamInfo<int32_t>& Info) {
                           return std::to_string(Info.param) + "_pages";
                         });

// --- rows, BLOBs and index order survive closing the file ---------------------------------------

TEST_P(VldRowLayerOnDiskCache, RowsBlobsAndIndexOrderSurviveReopenAndDeletes) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024, GetParam());
  const std::set<int32_t> emptyTable = table.UsedPages();
  const std::vector<int64_t> sizes = PhotoSizes(table.D());
  ASSERT_EQ(TVldDiskBlobManager::IsSmallBlob(table.D() - 25, table.D()), true);
  ASSERT_EQ(TVldDiskBlobManager::IsSmallBlob(table.D() - 24, table.D()), false);

  Model model;
  const std::vector<int32_t> keys = ShuffledKeys(400, 1012);
  for (size_t i = 0; i < keys.size(); ++i) {
    table.Insert(model, keys[i], sizes[i % sizes.size()]);
    // A commit halfway: pages written once are changed and written again.
    if (i == keys.size() / 2) table.Commit();
  }
  table.Commit();
  table.Reopen();
  {
    SCOPED_TRACE("after the inserts");
    table.ExpectMatches(model);
  }

  // Every third row in key order goes, with its BLOB.
  std::vector<int32_t> doomed;
  int32_t n = 0;
  for (const auto& [key, row] : model) {
    if (n++ % 3 == 0) doomed.push_back(key);
  }
  for (int32_t key : doomed) table.Delete(model, key);
  table.Commit();
  table.Reopen();
  {
    SCOPED_TRACE("after deleting a third");
    table.ExpectMatches(model);
    EXPECT_EQ(table.Find(doomed.front()), (TVldPageItemID{-1, 0}));
  }

  // More rows into the reopened file, where the deletes left free slots and
  // BLOB room.
  for (int32_t i = 0; i < 40; ++i) table.Insert(model, 10000 + i, sizes[(i * 5) % sizes.size()]);
  table.Commit();
  table.Reopen();
  {
    SCOPED_TRACE("after inserting into the reopened file");
    table.ExpectMatches(model);
  }

  // With every row gone, no page but those of the empty structures is left.
  while (!model.empty()) table.Delete(model, model.begin()->first);
  table.Commit();
  table.Reopen();
  {
    SCOPED_TRACE("after deleting every row");
    table.ExpectMatches(model);
    EXPECT_EQ(table.UsedPages(), emptyTable);
  }
}

// --- rows rewritten in place --------------------------------------------------------------------

// Inserts, deletes and rewrites in a random mix: rewrites that move the key
// (with or without a new photo), and photos that go from null to small to
// large and back, or to a larger one over more pages, one whose page list
// needs pages of its own included. A rewrite keeps the record where it is,
// so the model keeps its identifier. Commits and reopens in between; the
// file must read back as the model after every reopen and, once every row
// is gone, hold the pages of the empty table and no other.
TEST_P(VldRowLayerOnDiskCache, RowsRewrittenInPlaceSurviveReopenAndLeaveNoPageBehind) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 512, GetParam());
  const std::set<int32_t> emptyTable = table.UsedPages();
  const std::vector<int64_t> sizes = PhotoSizes(table.D());
  // A page list of 4-byte entries that does not fit one page.
  const int64_t longListSize = (table.D() / 4 + 8) * int64_t{table.D()};
  std::mt19937 random(9140);
  auto pick = [&random](int32_t Bound) { return static_cast<int32_t>(random() % static_cast<uint32_t>(Bound)); };
  auto photoSize = [&] {
    return pick(25) == 0 ? longListSize : sizes[static_cast<size_t>(pick(static_cast<int32_t>(sizes.size())))];
  };
  auto anyKey = [&] { return pick(401) - 200; };

  // Null, small or large.
  auto classOf = [&table](int64_t Size) {
    return Size == 0 ? 0 : TVldDiskBlobManager::IsSmallBlob(Size, table.D()) ? 1 : 2;
  };
  std::set<std::pair<int, int>> photoChanges;
  bool grewOverMorePages = false;
  bool refused = false;

  Model model;
  for (int32_t step = 1; step <= 1500; ++step) {
    // Inserts outnumber deletes, so that the table grows past a hundred rows
    // over many pages and the moved keys often hit a key in use.
    const int draw = pick(20);
    const int kind = model.empty() || draw < 6 ? 0 : draw < 17 ? 1 + draw % 3 : 4;
    if (kind == 0) {
      const int32_t key = anyKey();
      if (model.count(key) == 0) table.Insert(model, key, photoSize());
    } else {
      auto it = model.begin();
      std::advance(it, pick(static_cast<int32_t>(model.size())));
      const int32_t key = it->first;
      const int64_t oldSize = static_cast<int64_t>(it->second.Row.Photo.size());
      if (kind == 4) {
        table.Delete(model, key);
      } else {
        // 1: a new photo under the same key; 2: a new key, the photo kept;
        // 3: both new.
        const int32_t newKey = kind == 1 ? key : anyKey();
        const int64_t newSize = kind == 2 ? oldSize : photoSize();
        refused = refused || (newKey != key && model.count(newKey) != 0);
        if (kind != 2 && (newKey == key || model.count(newKey) == 0)) {
          photoChanges.emplace(classOf(oldSize), classOf(newSize));
          grewOverMorePages = grewOverMorePages || (classOf(oldSize) == 2 && newSize > oldSize + table.D());
        }
        table.Update(model, key, newKey, newSize, kind == 2);
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 50 == 0) table.Commit();
    if (step % 150 == 0) {
      table.Reopen();
      SCOPED_TRACE(::testing::Message() << "reopened after step " << step);
      table.ExpectMatches(model);
    }
  }
  // The mix went every way between null, small and large photos, and a
  // rewrite was refused for a key another row holds.
  EXPECT_EQ(photoChanges.size(), 9u);
  EXPECT_TRUE(grewOverMorePages);
  EXPECT_TRUE(refused);

  while (!model.empty()) table.Delete(model, model.begin()->first);
  table.Commit();
  table.Reopen();
  table.ExpectMatches(model);
  EXPECT_EQ(table.UsedPages(), emptyTable);
}

// --- a rolled-back transaction leaves no trace -------------------------------------------------

TEST_P(VldRowLayerOnDiskCache, RolledBackTransactionLeavesTheFileAsCommitted) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024, GetParam());
  const std::vector<int64_t> sizes = PhotoSizes(table.D());
  Model model;
  const std::vector<int32_t> keys = ShuffledKeys(120, 77);
  for (size_t i = 0; i < keys.size(); ++i) table.Insert(model, keys[i], sizes[i % sizes.size()]);
  table.Commit();
  const std::map<int32_t, std::vector<uint8_t>> committed = table.UsedPageImages();
  const Model committedModel = model;

  // New rows (new record pages, BLOB pages and index splits), deleted
  // committed rows, and rows both added and deleted within the transaction.
  for (int32_t i = 0; i < 150; ++i) table.Insert(model, 5000 + i, sizes[(i * 3) % sizes.size()]);
  for (int32_t i = 0; i < 30; ++i) table.Delete(model, model.begin()->first);
  for (int32_t i = 0; i < 150; i += 2) table.Delete(model, 5000 + i);
  // The maps count the transaction's new pages as used until it ends.
  ASSERT_GT(table.UsedPages().size(), committed.size());
  if (GetParam() < 16) {
    EXPECT_GT(table.Pages->GetStatistics().SpillWrites, 0) << "the transaction left memory";
  }
  table.Pages->CancelChanges(kSession);
  EXPECT_FALSE(table.Pages->HasUncommittedChanges(kSession));

  table.Reopen();
  model = committedModel;
  table.ExpectMatches(model);
  // The same pages in use, each with the bytes the commit wrote.
  EXPECT_EQ(table.UsedPageImages(), committed);

  // The file goes on working from where it stood.
  table.Insert(model, 5000, sizes[4]);
  table.Delete(model, model.begin()->first);
  table.Commit();
  table.Reopen();
  table.ExpectMatches(model);
}

// --- failed inserts leave no orphan pages ------------------------------------------------------

TEST(VldRowLayerOnDisk, RowRefusedByTheUniqueIndexChangesNothing) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024);
  Model model;
  for (int32_t key : {5, -5, 40}) table.Insert(model, key, 3 * table.D());
  table.Commit();
  const std::map<int32_t, std::vector<uint8_t>> committed = table.UsedPageImages();

  TVldPageItemID id{-1, 0};
  EXPECT_FALSE(table.Insert(-5, MakeRowValue(-5, 3 * table.D()), id));
  EXPECT_EQ(table.Blobs->GetCacheCount(), 0);
  EXPECT_FALSE(table.Pages->HasUncommittedChanges(kSession));
  table.Commit();
  table.Reopen();
  table.ExpectMatches(model);
  EXPECT_EQ(table.UsedPageImages(), committed);
}

// A record refused after its BLOB was stored: the record manager reports
// the refusal and leaves no record page; the BLOB that the table stored
// first is the table's to delete, after which no page of the row is left.
TEST(VldRowLayerOnDisk, RecordRefusedAfterItsBlobWasStoredLeavesNoPage) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024);
  const std::set<int32_t> emptyTable = table.UsedPages();
  // A stored count at the most a table can hold.
  std::vector<uint8_t> full(TVldDiskRecordManager::MostUpdatedSize, 0);
  StoreInt32LE(full.data() + 4, static_cast<int32_t>(TVldDiskRecordManager::MaxRecordCount));
  int32_t offset = 0;
  table.Records->LoadMostUpdated(full.data(), static_cast<int32_t>(full.size()), offset);

  for (int64_t photoSize : {int64_t{0}, int64_t{200}, 3 * int64_t{table.D()} + 17}) {
    SCOPED_TRACE(photoSize);
    std::vector<uint8_t> buffer = table.PrepareRow(1, MakeRowValue(1, photoSize));
    ASSERT_TRUE(table.Index->CanInsertRecord(kSession, buffer.data()));
    table.Blobs->WriteBlobs(kSession, buffer.data());
    TVldPageItemID id{123, 4};
    EXPECT_FALSE(table.Records->AddRecord(kSession, buffer.data(), id));
    EXPECT_EQ(table.Records->GetLastError().Code, TVldDiskRecordManager::TableFullCode);
    EXPECT_FALSE(table.Records->GetLastError().Message.empty());
    EXPECT_EQ(id, (TVldPageItemID{123, 4}));
    EXPECT_EQ(table.Records->GetRecordCount(), TVldDiskRecordManager::MaxRecordCount);
    table.Blobs->DeleteBlobs(kSession, buffer.data());
    table.Pages->ApplyChanges(kSession);
    EXPECT_EQ(table.UsedPages(), emptyTable);
  }
}

// Every page allocation of a row's BLOB and record fails once in turn: the
// BLOB's data and list pages, small-BLOB pages, new record pages. The table
// deletes the BLOB it stored before a refused record and retries with the
// next allocation failing, until the row goes in. Afterwards the file holds
// exactly the rows that went in, and once they are deleted, exactly the
// pages of the empty table. Splits that fail have tests of their own below.
TEST(VldRowLayerOnDisk, InsertsFailingAtEveryPageAllocationLeaveNoOrphanPages) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 512);
  const std::set<int32_t> emptyTable = table.UsedPages();
  const std::vector<int64_t> sizes = PhotoSizes(table.D());
  Model model;
  // How far an insert got.
  enum Step { kBlobs, kRecord, kIndexEntry, kDone };
  std::set<int> failedSteps;
  const std::vector<int32_t> keys = ShuffledKeys(150, 4242);
  for (size_t i = 0; i < keys.size(); ++i) {
    const int32_t key = keys[i];
    const RowValue row = MakeRowValue(key, sizes[i % sizes.size()]);
    for (int32_t failAt = 0;; ++failAt) {
      SCOPED_TRACE(::testing::Message() << "key " << key << ", allocation " << failAt);
      table.FreeSpace().FailAfter = failAt;
      const int32_t failuresBefore = table.FreeSpace().InjectedFailures;
      std::vector<uint8_t> buffer = table.PrepareRow(key, row);
      Step step = kBlobs;
      TVldPageItemID id{-1, 0};
      try {
        ASSERT_TRUE(table.Index->CanInsertRecord(kSession, buffer.data()));
        table.Blobs->WriteBlobs(kSession, buffer.data());
        step = kRecord;
        if (!table.Records->AddRecord(kSession, buffer.data(), id)) {
          EXPECT_EQ(table.Records->GetLastError().Code, kAllocationFailure);
          throw EVldException(table.Records->GetLastError().Code, table.Records->GetLastError().Message);
        }
        step = kIndexEntry;
        const int32_t pending = std::exchange(table.FreeSpace().FailAfter, -1);
        table.Index->InsertEntry(kSession, id, buffer.data());
        table.FreeSpace().FailAfter = pending;
        step = kDone;
      } catch (const EVldException& e) {
        ASSERT_EQ(e.GetNativeError(), kAllocationFailure) << e.what();
      }
      const bool reached = table.FreeSpace().InjectedFailures != failuresBefore;
      table.FreeSpace().FailAfter = -1;
      if (step == kDone) {
        EXPECT_FALSE(reached);
        model[key] = ModelRow{row, id};
        break;
      }
      ASSERT_TRUE(reached);
      failedSteps.insert(step);
      if (step == kRecord) table.Blobs->DeleteBlobs(kSession, buffer.data());
      table.Blobs->ClearBlobInRecordBuffer(buffer.data(), kPhotoField, true);
    }
    if (i % 25 == 24) table.Commit();
  }
  // Both steps failed at least once.
  EXPECT_EQ(failedSteps, (std::set<int>{kBlobs, kRecord}));
  table.Commit();
  table.Reopen();
  table.ExpectMatches(model);

  while (!model.empty()) table.Delete(model, model.begin()->first);
  table.Commit();
  table.Reopen();
  table.ExpectMatches(model);
  EXPECT_EQ(table.UsedPages(), emptyTable);
}

// Runs Body, turning an exception into a failure of the case so that the
// cases after it still run.
void RunCase(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// Deletes every row, commits, reopens and compares the used pages with
// those of the empty table.
void ExpectNoPageLeftAfterDeletingEveryRow(DiskRowTable& Table, Model& M, const std::set<int32_t>& EmptyTable) {
  while (!M.empty()) Table.Delete(M, M.begin()->first);
  Table.Commit();
  Table.Reopen();
  EXPECT_EQ(Table.UsedPages(), EmptyTable);
}

// An index insert whose split cannot get a page (first or second page of a
// root split): the error reaches the caller and the index is as it was. The
// entry must not stay behind in an overflowing leaf, where it would refuse
// the key from then on and be written as a page that reads back damaged.
TEST(VldRowLayerOnDisk, IndexSplitFailingForWantOfAPageLeavesTheIndexAsItWas) {
  for (int32_t failAt : {0, 1}) {
    SCOPED_TRACE(failAt);
    RunCase([&] {
      ScratchDir dir;
      DiskRowTable table(dir.Path, 512);
      const std::set<int32_t> emptyTable = table.UsedPages();
      Model model;
      int32_t failedKey = 0;
      TVldPageItemID failedID{-1, 0};
      for (int32_t key = 1; failedKey == 0 && key < 1000; ++key) {
        const RowValue row = MakeRowValue(key, 0);
        std::vector<uint8_t> buffer = table.PrepareRow(key, row);
        TVldPageItemID id;
        ASSERT_TRUE(table.Records->AddRecord(kSession, buffer.data(), id));
        table.FreeSpace().FailAfter = failAt;
        try {
          table.Index->InsertEntry(kSession, id, buffer.data());
          model[key] = ModelRow{row, id};
        } catch (const EVldException& e) {
          ASSERT_EQ(e.GetNativeError(), kAllocationFailure) << e.what();
          failedKey = key;
          failedID = id;
        }
        table.FreeSpace().FailAfter = -1;
      }
      ASSERT_NE(failedKey, 0);
      // The table takes its record back, as for any failed insert.
      ASSERT_TRUE(table.Records->DeleteRecord(kSession, failedID));
      EXPECT_EQ(table.Find(failedKey), (TVldPageItemID{-1, 0}));
      table.Commit();
      table.Reopen();
      table.ExpectMatches(model);
      ExpectNoPageLeftAfterDeletingEveryRow(table, model, emptyTable);
    });
  }
}

// The same in the record-page index: a record that needs a new record page
// when the index's leaf is full, and the split finds no page. AddRecord
// answers false, removes the new record page, and the index does not list it.
TEST(VldRowLayerOnDisk, RecordInsertFailingInARecordPageIndexSplitLeavesNoTrace) {
  RunCase([&] {
    ScratchDir dir;
    DiskRowTable table(dir.Path, 512);
    const std::set<int32_t> emptyTable = table.UsedPages();
    Model model;
    bool failed = false;
    for (int32_t key = 1; !failed && key < 20000; ++key) {
      const RowValue row = MakeRowValue(key, 0);
      std::vector<uint8_t> buffer = table.PrepareRow(key, row);
      TVldPageItemID id;
      // The record page may be allocated; a split page may not.
      table.FreeSpace().FailAfter = 1;
      const bool added = table.Records->AddRecord(kSession, buffer.data(), id);
      table.FreeSpace().FailAfter = -1;
      if (!added) {
        EXPECT_EQ(table.Records->GetLastError().Code, kAllocationFailure);
        failed = true;
        break;
      }
      table.Index->InsertEntry(kSession, id, buffer.data());
      model[key] = ModelRow{row, id};
      if (key % 500 == 0) table.Commit();
    }
    ASSERT_TRUE(failed);
    EXPECT_NO_THROW(table.Records->ValidateRecordPageIndex(kSession));
    table.Commit();
    table.Reopen();
    table.ExpectMatches(model);
    ExpectNoPageLeftAfterDeletingEveryRow(table, model, emptyTable);
  });
}

// A rewrite that is refused leaves the row, its BLOB and its index entry as
// they were: for a key another row holds, and for every page allocation of
// the new photo failing in turn (a new small-BLOB page, the header, data
// and list pages of a large BLOB), with the key moving or not. After each
// refusal the file is committed and opened again and must hold the same
// pages with the same bytes; then the rewrite goes through with no
// allocation failing.
TEST(VldRowLayerOnDisk, RefusedRewriteLeavesRowBlobAndIndexAsTheyWere) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 512);
  const std::set<int32_t> emptyTable = table.UsedPages();
  const int32_t D = table.D();
  Model model;
  // Enough rows for a two-level index and several small-BLOB pages.
  for (int32_t key = 0; key < 120; ++key) table.Insert(model, key * 2, key % 3 == 0 ? 0 : 40 + key);
  table.Commit();

  // A key another row holds: refused whatever the photo, nothing changes.
  {
    const std::map<int32_t, std::vector<uint8_t>> committed = table.UsedPageImages();
    for (int64_t photoSize : {int64_t{0}, int64_t{90}, 3 * int64_t{D} + 17}) {
      SCOPED_TRACE(photoSize);
      EXPECT_FALSE(table.Update(model.at(10).ID, 12, MakeRowValue(12, photoSize)));
      EXPECT_FALSE(table.Update(model.at(10).ID, 12, MakeRowValue(12, 0), true));
      EXPECT_EQ(table.Blobs->GetCacheCount(), 0);
      EXPECT_FALSE(table.Pages->HasUncommittedChanges(kSession));
    }
    table.Commit();
    table.Reopen();
    table.ExpectMatches(model);
    EXPECT_EQ(table.UsedPageImages(), committed);
  }

  struct Case {
    int32_t Key;
    int64_t From;  // photo before
    int64_t To;    // photo to be stored
    int32_t NewKey;
  };
  const int64_t small = 100;
  const int64_t largestSmall = D - 25;  // on a page of its own
  const int64_t large = 3 * int64_t{D} + 17;
  const int64_t larger = (D / 4 + 8) * int64_t{D};  // its page list needs pages of its own
  const std::vector<Case> cases = {
      {1001, small, large, 1001},         {1003, large, small, 1003},      {1005, large, larger, 1005},
      {1007, 0, large, 1007},             {1009, small, largestSmall, 1009}, {1011, large, 0, 1011},
      {1013, small, large, -7},           {1015, large, 2 * large, -9},    {1017, large, largestSmall, 5001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.Key << ": " << c.From << " -> " << c.To << ", key " << c.NewKey);
    table.Insert(model, c.Key, c.From);
    table.Commit();
    for (int32_t failAt = 0;; ++failAt) {
      SCOPED_TRACE(failAt);
      const std::map<int32_t, std::vector<uint8_t>> committed = table.UsedPageImages();
      const Model committedModel = model;
      table.FreeSpace().FailAfter = failAt;
      const int32_t failuresBefore = table.FreeSpace().InjectedFailures;
      bool rewritten = false;
      try {
        table.Update(model, c.Key, c.NewKey, c.To);
        rewritten = true;
      } catch (const EVldException& e) {
        EXPECT_EQ(e.GetNativeError(), kAllocationFailure) << e.what();
      }
      table.FreeSpace().FailAfter = -1;
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(table.Blobs->GetCacheCount(), 0);
      if (rewritten) {
        EXPECT_EQ(table.FreeSpace().InjectedFailures, failuresBefore);
        break;
      }
      ASSERT_EQ(model, committedModel);
      {
        SCOPED_TRACE("before the commit");
        table.ExpectMatches(model);
      }
      table.Commit();
      table.Reopen();
      table.ExpectMatches(model);
      EXPECT_EQ(table.UsedPageImages(), committed);
    }
    table.Commit();
    table.Reopen();
    table.ExpectMatches(model);
  }
  ExpectNoPageLeftAfterDeletingEveryRow(table, model, emptyTable);
}

// A row that names a BLOB its page does not hold (a damaged file): the
// rewrite stores the new photo, then cannot delete the old one and fails
// with the engine's error. The new photo's pages go again, so the file
// holds the pages it held with the data it held (a page that took the new
// BLOB and gave it back was written again), the row still naming what it
// named.
TEST(VldRowLayerOnDisk, RewriteOverAMissingBlobFailsWithoutLeavingTheNewOne) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 512);
  Model model;
  for (int32_t key : {1, 2, 3}) table.Insert(model, key, 60);
  const TVldPageItemID rowID = model.at(2).ID;
  std::vector<uint8_t> buffer = table.NewBuffer();
  ASSERT_EQ(table.ReadRecord(rowID, buffer), grrOK);
  TVldDiskBLOBCache* cache = nullptr;
  TVldPageItemID photoID;
  table.Blobs->GetBlobInfo(buffer.data(), kPhotoField, cache, photoID);
  const TVldPageItemID missing{photoID.PageNo, 77};
  table.Blobs->SetBlobInfo(buffer.data(), kPhotoField, missing);
  ASSERT_TRUE(table.Records->UpdateRecord(kSession, buffer.data(), rowID));
  table.Commit();
  // The data areas of the used pages, their headers left out.
  auto usedData = [&table] {
    std::map<int32_t, std::vector<uint8_t>> images = table.UsedPageImages();
    for (auto& [pageNo, bytes] : images) bytes.erase(bytes.begin(), bytes.end() - table.D());
    return images;
  };
  const std::map<int32_t, std::vector<uint8_t>> committed = usedData();

  for (int64_t photoSize : {int64_t{90}, 3 * int64_t{table.D()} + 17}) {
    SCOPED_TRACE(photoSize);
    int32_t code = 0;
    try {
      table.Update(rowID, 2, MakeRowValue(2, photoSize));
    } catch (const EVldException& e) {
      code = e.GetNativeError();
    }
    EXPECT_EQ(code, 20171);
    EXPECT_EQ(table.Blobs->GetCacheCount(), 0);
    table.Commit();
    table.Reopen();
    EXPECT_EQ(usedData(), committed);
    ASSERT_EQ(table.ReadRecord(rowID, buffer), grrOK);
    table.Blobs->GetBlobInfo(buffer.data(), kPhotoField, cache, photoID);
    EXPECT_EQ(photoID, missing);
  }
}

// --- a walk in storage order reads ahead ----------------------------------------------------------

// Counts the reads of the database file by size, and can refuse those of
// more than one page, as a system that cannot serve them would.
class ReadCounter : public TVldFileWriteGate {
public:
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
  bool BeforeRead(const TVldDatabaseFile& File, int64_t, int64_t Count) override {
    if (&File != Watched) return true;
    if (Count <= PageSize) {
      ++PageReads;
      return true;
    }
    ++RunReads;
    return !RefuseRuns;
  }
  const TVldDatabaseFile* Watched = nullptr;
  int64_t PageSize = 0;
  bool RefuseRuns = false;
  int64_t PageReads = 0, RunReads = 0;
};

// A table of many more pages than the cache holds, its record pages
// between those of its index and BLOBs, read back after a reopen: the walk
// in storage order takes the record pages ahead of it with one read of the
// file for several of them (none when such reads fail, which changes
// nothing but the count), decrypting each page of an encrypted file, and
// it reads the session's changes, whether in memory or in the scratch
// file, over the stored pages the read-ahead spans.
TEST(VldRowLayerOnDisk, WalkInStorageOrderReadsAheadAndSeesTheSessionsChanges) {
  struct Case {
    const char* Name;
    TVldPassword Password;
    bool RefuseRuns;
  };
  for (const Case& c : {Case{"plain", {}, false}, Case{"encrypted", {"pw", craTwofish_128}, false},
                        Case{"runs refused", {}, true}}) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    DiskRowTable table(dir.Path, 1024, 48, c.Password);
    Model model;
    const std::vector<int32_t> keys = ShuffledKeys(8000, 77);
    for (size_t i = 0; i < keys.size(); ++i) table.Insert(model, keys[i], i % 50 == 0 ? 300 : 0);
    table.Commit();
    table.Reopen();
    ASSERT_GT(table.Pages->GetReadAheadSpan(), 1);

    std::set<int32_t> recordPages;
    for (const auto& [key, row] : model) recordPages.insert(row.ID.PageNo);
    ASSERT_GT(recordPages.size(), 2u * static_cast<size_t>(table.Pages->GetCacheCapacity()));
    ReadCounter counter;
    counter.Watched = &table.Pages->GetDatabaseFile();
    counter.PageSize = table.Pages->GetPageSize();
    counter.RefuseRuns = c.RefuseRuns;
    table.Pages->SetWriteGate(&counter);
    std::vector<uint8_t> buffer = table.NewBuffer();
    TVldNavigationInfo walk;
    walk.GetRecordMode = grmNext;
    walk.BeforeFirst = true;
    walk.RecordBuffer = buffer.data();
    size_t rows = 0;
    table.Records->WalkRecords(kSession, walk, [&] {
      ++rows;
      return true;
    });
    EXPECT_EQ(rows, model.size());
    EXPECT_GT(counter.RunReads, 0);
    if (c.RefuseRuns) {
      EXPECT_GE(counter.PageReads, static_cast<int64_t>(recordPages.size()));
    } else {
      EXPECT_LT(counter.PageReads + counter.RunReads, static_cast<int64_t>(recordPages.size()) / 2);
    }
    table.Pages->SetWriteGate(nullptr);
    {
      SCOPED_TRACE("after the reopen");
      table.ExpectMatches(model);
    }

    // Every fifth row rewritten without a commit: more changed pages than
    // the cache holds, so some wait in the scratch file.
    int32_t n = 0;
    for (auto& [key, row] : model) {
      if (n++ % 5 != 0) continue;
      row.Row.Value = -row.Row.Value - 1;
      ASSERT_TRUE(table.Update(row.ID, key, row.Row, true));
    }
    {
      SCOPED_TRACE("with the rewrites uncommitted");
      table.ExpectMatches(model);
    }
    table.Commit();
    table.Reopen();
    {
      SCOPED_TRACE("after their commit");
      table.ExpectMatches(model);
    }
  }
}

}  // namespace
}  // namespace valdrin
