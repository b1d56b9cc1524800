/*
 * Stands in for a table by keeping records in a vector, blob values in a map by block number and
 * keys in index files. A write first makes the checks that can refuse it, then brings keys, blob
 * values and the stored record into step, and last notifies the listeners. Record n lies at
 * Records[n - 1], so taking a record out means moving the last one into the gap and rebuilding its
 * keys. The fixture puts a local session into the global session list, gives its services the file
 * system, coder and solver of the tests, and takes the session out again when it goes.
 */
#include "brenmox/tables/tests/bmxsessionfixture.h"

#include <algorithm>
#include <atomic>

#include "brenmox/foundation/bmxsession.h"

namespace brenmox::testing {

// --- TModelRelation -------------------------------------------------------------------------------------

void TModelRelation::StoreBlobs(TRecordBuffer record, TBmxBlobDataList* blobs) {
  if (!blobs) return;
  for (const TBmxBlobData& entry : *blobs) {
    if (entry.ColumnNo <= 0) continue;
    // Numbers start at 1 and are not reused: replacing a value stores it under a new block, and a
    // buffer that still carries the old number goes on reading the old value.
    const int32_t block = NextBlock++;
    Store[block] = entry;
    SetBlockIdx(record, entry.ColumnNo, block);
  }
}

// Searches with record number 0 in the key, then compares what the search landed on by its key
// parts and its record number. Replacing record 3 with its key unchanged finds record 3 itself and
// passes. An append gives 0 for `except`, which no record has.
int16_t TModelRelation::CheckUnique(TConstRecordBuffer record, int32_t except) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index || !index->GetMustBeUnique() || !CheckIndexOpen(uint8_t(n), true)) continue;
    std::vector<uint8_t> key(std::size_t(index->GetStoredKeySize()), 0);
    CalcIndexInfo(record, index->GetIV(), key.data(), 0);
    std::vector<uint8_t> found = key;
    if (index->Suche_Index(found.data()) == 0 && IsSameIndexKey(found.data(), key.data(), index->GetIV()) &&
        GetKeyRecordNo(found.data()) != except)
      return -30;
  }
  return 0;
}

void TModelRelation::AddKeys(TConstRecordBuffer record, int32_t recordNo) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index || !CheckIndexOpen(uint8_t(n), true)) continue;
    uint8_t* key = index->GetWorkInfo(2);
    CalcIndexInfo(record, index->GetIV(), key, recordNo);
    index->Add_Index(key);
  }
}

void TModelRelation::RemoveKeys(TConstRecordBuffer record, int32_t recordNo) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index || !CheckIndexOpen(uint8_t(n), true)) continue;
    // The key is rebuilt from the record's bytes, so this must run while they and the record
    // number are still those the key was added with.
    uint8_t* key = index->GetWorkInfo(2);
    CalcIndexInfo(record, index->GetIV(), key, recordNo);
    index->Loesche_Index(key);
  }
}

const uint8_t* TModelRelation::RecordInPlace(int32_t recordNo, std::size_t size) {
  // Unsigned arithmetic turns record number 0 into 4294967295, so the one comparison below refuses
  // zero and negative numbers as well as those past the end.
  const std::size_t at = std::size_t(uint32_t(recordNo) - 1);
  if (at >= Records.size() || recordNo == FailReadAt || recordNo == ThrowReadAt) return nullptr;
  const std::vector<uint8_t>& stored = Records[at];
  return stored.size() == size ? stored.data() : nullptr;
}

TBmxRelation::TRecordsMark TModelRelation::RecordsMark() {
  if (FailReadAt != 0 || ThrowReadAt != 0 || LockFailure != 0) return {};
  return {this, uint64_t(Records.size()), Writes};
}

int16_t TModelRelation::AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) {
  if (AppendFailure < 0) return AppendFailure;
  if (GetHasRecordId()) {
    int32_t id = 0;
    GetRecordId(record, id);
    // The id is set before the unique check, since a unique index may cover it. An append refused
    // there has still used it up.
    if (id < 1) SetRecordId(record, NextId++);
  }
  const int16_t unique = CheckUnique(record, 0);
  if (unique < 0) return unique;
  // Block numbers go into the caller's buffer, so this comes before the copy into Records, and
  // after the check, so that a refused append stores no values.
  StoreBlobs(record, blobs);
  ++Writes;
  Records.emplace_back(record.begin(), record.begin() + GetRecordSize());
  const int32_t recordNo = GetRecordCount();
  AddKeys(Records.back(), recordNo);
  NotifyRelationChanged();
  // Record 40000 answers 32767; a plain cast would give -25536, which callers would take for an
  // error.
  return int16_t(std::min(recordNo, 32767));
}

int16_t TModelRelation::ReplaceRecord(TConstRecordBuffer, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                                      int32_t recordNo) {
  if (recordNo < 1 || recordNo > GetRecordCount()) return -19;
  const int16_t unique = CheckUnique(newRecord, recordNo);
  if (unique < 0) return unique;
  std::vector<uint8_t>& stored = Records[std::size_t(recordNo) - 1];
  // The old keys come from the stored bytes, not from the old record passed in, and must go before
  // those bytes are overwritten.
  RemoveKeys(stored, recordNo);
  StoreBlobs(newRecord, blobs);
  ++Writes;
  stored.assign(newRecord.begin(), newRecord.begin() + GetRecordSize());
  AddKeys(stored, recordNo);
  NotifyRowModified(recordNo);
  return 0;
}

int16_t TModelRelation::DeleteRecord(TRecordBuffer record, int32_t recordNo) {
  LastDeleted.assign(record.begin(), record.end());
  const int32_t last = GetRecordCount();
  if (recordNo < 1 || recordNo > last) return -19;
  ++Writes;
  RemoveKeys(Records[std::size_t(recordNo) - 1], recordNo);
  // With 5 records, deleting 2 drops the keys of 2 and 5, copies record 5 into place 2 and adds
  // its keys under number 2. Listeners then hear 2 and 5.
  if (recordNo != last) {
    RemoveKeys(Records.back(), last);
    Records[std::size_t(recordNo) - 1] = Records.back();
    AddKeys(Records[std::size_t(recordNo) - 1], recordNo);
  }
  Records.pop_back();
  NotifyRowDeleted(recordNo, last);
  return 0;
}

int16_t TModelRelation::CheckEdit(int32_t recordNo, IRelationListener* listener) {
  const auto it = EditLocks.find(recordNo);
  // The listener that holds the lock may take it again; another one gets -105.
  if (it != EditLocks.end() && it->second != listener) return -105;
  EditLocks[recordNo] = listener;
  return 0;
}

int32_t TModelRelation::GetBlobLength(int32_t column, int32_t block) {
  const auto it = Store.find(block);
  if (it == Store.end()) return 0;
  // The length is in bytes, so a wide memo of 3 UTF-16 units answers 6. An unknown block answers
  // 0.
  return GetDataType(column) == bctWideMemo ? int32_t(2 * it->second.WideContent.size())
                                            : int32_t(it->second.Content.size());
}

int16_t TModelRelation::ReadMemoString(int32_t, int32_t block, bool, int32_t, std::string& text) {
  const auto it = Store.find(block);
  text = it == Store.end() ? std::string() : it->second.Content;
  return 0;
}

int32_t TModelRelation::GetBlobType(int32_t, int32_t block) {
  const auto it = Store.find(block);
  if (it == Store.end() || it->second.Content.size() < 2) return 0;
  // The first two bytes, low byte first: 1 and 2 give 513.
  return uint8_t(it->second.Content[0]) | uint8_t(it->second.Content[1]) << 8;
}

int16_t TModelRelation::ReadBlobData(int32_t, int32_t block, std::string& data) {
  const auto it = Store.find(block);
  data = it == Store.end() ? std::string() : it->second.Content;
  return 0;
}

int16_t TModelRelation::ReadBlobDataWide(int32_t, int32_t block, std::u16string& text) {
  const auto it = Store.find(block);
  text = it == Store.end() ? std::u16string() : it->second.WideContent;
  return 0;
}

int32_t TModelRelation::IntAt(int32_t recordNo, int32_t column) {
  int32_t value = 0;
  GetInt32(Records[std::size_t(recordNo) - 1], column, value);
  return value;
}

// --- TSessionFixture --------------------------------------------------------------------------------------

namespace {
std::atomic<int32_t> Counter{0};
}  // namespace

TSessionFixture::TSessionFixture() {
  Directory = "\\session" + std::to_string(++Counter) + "\\";
  Fs.ForcePath(Directory);
  std::unique_ptr<TBmxSession> session = std::make_unique<TBmxLocalSession>();
  // The typed pointer is taken before AddSession gets hold of `session`, so it does not depend on
  // what that call leaves in it.
  TBmxLocalSession* local = static_cast<TBmxLocalSession*>(session.get());
  Handle = int16_t(SessionList().AddSession(session));
  Session = local;
  Session->Initialize(Handle);
  Manager.RegisterClient(Handle, 4096);
  TBmxServices& services = *Session->GetServices();
  services.SetLockFileSystem(&Fs);
  services.SetCoder(std::make_unique<TTestCoder>(Handle));
  services.SetSolver(std::make_unique<TTestSolver>());
}

TSessionFixture::~TSessionFixture() {
  // The session goes first, while the file system and page manager it was set up with still exist
  // as members.
  SessionList().DeleteSession(Handle);
  Manager.UnregisterClient(Handle, 4096);
}

TModelRelation& TSessionFixture::AddRelation(const std::string& name, const std::vector<TColumn>& columns,
                                             int16_t level) {
  auto relation = std::make_unique<TModelRelation>(Session->GetServices(), &Manager, Handle, name, level, columns,
                                                   Directory);
  // The reference is taken before the move; the object keeps its address when the session takes it
  // over.
  TModelRelation& r = *relation;
  Session->AddRelation(std::move(relation));
  return r;
}

}  // namespace brenmox::testing
