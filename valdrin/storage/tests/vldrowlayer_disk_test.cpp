// The row layer on a database file: rows with a BLOB column and a unique
// B-tree index written through the record manager, the BLOB manager and the
// index on a real file, committed, the file closed and opened again by a new
// page manager, and everything read back against a std::map model. Also what
// a rolled-back transaction and failed inserts leave in the file: nothing.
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
  DiskRowTable(const std::filesystem::path& Dir, uint16_t PageSize, int32_t CachePages = 16)
      : FileName((Dir / "rows.vdb").string()), CachePages(CachePages), Fields(nullptr) {
    for (auto [name, type] : {std::pair{"ID", aftInteger}, std::pair{"V", aftInteger}, std::pair{"PHOTO", aftBlob}}) {
      TVldFieldDef& def = *Fields.GetFieldDefs().AddCreated();
      def.Name = name;
      def.ObjectID = Fields.GetFieldDefs().GetCount() + 100;
      def.SetFieldDefDataType(type, 0);
    }
    Fields.RecalcFieldOffsets();
    Fields.InitLastAutoIncValues();

    NewPageManager();
    Pages->CreateAndOpenDatabase(FileName, {}, PageSize, 8);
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
    Pages->OpenDatabase(FileName, {}, multiUser, false, needsRepair, readOnly);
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
  std::vector<uint8_t> PrepareRow(int32_t Key, const RowValue& Row) {
    std::vector<uint8_t> buffer = NewBuffer();
    std::memcpy(buffer.data() + Offset(kIdField), &Key, 4);
    std::memcpy(buffer.data() + Offset(kValueField), &Row.Value, 4);
    TVldPartialTemporaryBLOBDescriptor photo;
    photo.BlockCount = Row.BlockCount;
    photo.UncompressedSize = Row.UncompressedSize;
    photo.StoredSize = static_cast<int64_t>(Row.Photo.size());
    Blobs->SetDirectBlobInfoFromRecordBuffer(kSession, buffer.data(), Row.Photo.empty() ? nullptr : Row.Photo.data(),
                                             photo, kPhotoField);
    return buffer;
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

// --- rows, BLOBs and index order survive closing the file ---------------------------------------

TEST(VldRowLayerOnDisk, RowsBlobsAndIndexOrderSurviveReopenAndDeletes) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024);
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

// --- a rolled-back transaction leaves no trace -------------------------------------------------

TEST(VldRowLayerOnDisk, RolledBackTransactionLeavesTheFileAsCommitted) {
  ScratchDir dir;
  DiskRowTable table(dir.Path, 1024);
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

}  // namespace
}  // namespace valdrin
