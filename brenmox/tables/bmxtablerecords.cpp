// The engine table's record operations and the upkeep of everything that
// depends on a record: index keys, full-text words, memo and blob chains,
// record ids, calculated columns, checks, integrity rules, redo entries.
//
// A record operation either completes or leaves the table as it found it:
// keys, words and chains made for a change that then fails are taken back,
// and a chain a change gives up is freed only once the record no longer
// points to it.

#include <algorithm>
#include <bit>
#include <climits>
#include <new>
#include <cstdlib>
#include <cstring>

#include "brenmox/foundation/bmxpageman.h"

#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxfuncs.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/text.h"

namespace brenmox::bmxtable {

namespace {

// Ends the write lock an operation took, on every path.
class TWriteScope {
public:
  explicit TWriteScope(TBmxTable& table) : Table(table) {}
  ~TWriteScope() {
    if (Held) Table.EndWrite();
  }
  int16_t Take() {
    const int16_t r = Table.WaitWrite();
    Held = r >= 0;
    return r;
  }
  // Ends the lock now: the outermost end writes the change out, and a
  // failure to write fails the operation that made it.
  int16_t End() {
    if (!Held) return 0;
    Held = false;
    return Table.EndWrite();
  }
  TWriteScope(const TWriteScope&) = delete;
  TWriteScope& operator=(const TWriteScope&) = delete;

private:
  TBmxTable& Table;
  bool Held = false;
};

// Marks the table's indexes as worked on under the write lock the caller
// holds, for one record operation (TBmxIndexFile::SetOwnerWriting).
class TOwnerWriting {
public:
  explicit TOwnerWriting(TBmxTable& table) : Table(table) { Mark(true); }
  ~TOwnerWriting() { Mark(false); }
  TOwnerWriting(const TOwnerWriting&) = delete;
  TOwnerWriting& operator=(const TOwnerWriting&) = delete;

private:
  void Mark(bool writing) {
    for (int16_t n = Table.GetFirstIndexNo(); n <= Table.GetLastIndexNo(); ++n)
      if (TBmxIndexFile* index = Table.GetIndexFile(uint8_t(n))) index->SetOwnerWriting(writing);
  }
  TBmxTable& Table;
};

class TReadScope {
public:
  explicit TReadScope(TBmxTable& table) : Table(table) {}
  ~TReadScope() {
    if (Held) Table.EndRead();
  }
  int16_t Take() {
    const int16_t r = Table.WaitRead();
    Held = r >= 0;
    return r;
  }
  TReadScope(const TReadScope&) = delete;
  TReadScope& operator=(const TReadScope&) = delete;

private:
  TBmxTable& Table;
  bool Held = false;
};

std::string WideBytes(std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = char(uint8_t(text[i]));
    bytes[2 * i + 1] = char(uint8_t(text[i] >> 8));
  }
  return bytes;
}

std::string KindName(int16_t kind) {
  switch (kind) {
    case bvkEmpty: return "Empty";
    case bvkInteger: return "Integer";
    case bvkReal: return "Real";
    case bvkString: return "String";
    case bvkTime: return "Time";
    case bvkDate: return "Date";
    case bvkDateTime: return "DateTime";
    case bvkObject: return "Object";
    case bvkBytes: return "Bytes";
    default: return "Kind " + std::to_string(kind);
  }
}

std::string ColumnTypeName(int16_t type) {
  if (type >= 0 && std::size_t(type) < BmxDataTypeNames.size()) return std::string(BmxDataTypeNames[std::size_t(type)]);
  return "Type " + std::to_string(type);
}

std::u16string WideFromBytes(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = char16_t(uint8_t(bytes[2 * i]) | (uint16_t(uint8_t(bytes[2 * i + 1])) << 8));
  return text;
}

}  // namespace

bool TBmxTable::IsBlobColumn(int32_t column) const {
  const int16_t type = GetDataType(column);
  return type == bctMemo || type == bctBlob || type == bctWideMemo;
}

int16_t TBmxTable::ReadStored(int32_t recordNo, TRecordBuffer record) {
  if (recordNo < 1 || recordNo > GetRecordCount()) return -err::RecordNotFound;
  const int32_t r = DataFile->ReadRecord(recordNo, record.data());
  if (r < 0) return FailWith(err::ReadFile, FileName);
  return 0;
}

// --- Reading ----------------------------------------------------------------------------------

int16_t TBmxTable::ReadRecord(int32_t recordNo, TRecordBuffer record) {
  if (recordNo == 0 || !Services->ReadRecords) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    return 0;
  }
  if (!GetActive()) return -err::RecordNotFound;
  if (ReadAhead(recordNo, record)) return 0;
  const bool inOrder = recordNo == LastReadNo + 1;
  LastReadNo = recordNo;
  TReadScope lock(*this);
  if (ReadCovered()) {
    // The early release drawn for this read (AheadRecord) would have been
    // spent by its end, where the outer lock keeps it from letting go.
    EarlyReleaseDrawn = false;
  } else if (const int16_t locked = lock.Take(); locked < 0) {
    return locked;
  }
  // A long run (ReadAheadRun) is kept while it holds: a record beyond it
  // that happens to follow the last one read is no walk in record order.
  if (inOrder && !HoldsLongRun()) {
    FillReadAhead(recordNo);
    if (ReadAhead(recordNo, record)) return 0;
  }
  return ReadStored(recordNo, record);
}

namespace {
// A run of records read ahead under one lock: the lock, the clock of its
// idle time and the page lookups of a walk in record order are paid once
// per run instead of once per record.
constexpr int32_t kReadAheadRecords = 64;
constexpr int32_t kReadAheadBytes = 16384;

const TBmxStorage* DataStorage(TBmxDataFile1& file) {
  const TBmxClientStorage* client = file.GetClientStorage();
  return client ? client->GetStorage() : nullptr;
}
}  // namespace

bool TBmxTable::ReadAhead(int32_t recordNo, TRecordBuffer record) {
  const uint8_t* bytes = AheadRecord(recordNo, record.size());
  if (!bytes) return false;
  std::memcpy(record.data(), bytes, record.size());
  return true;
}

const uint8_t* TBmxTable::AheadRecord(int32_t recordNo, std::size_t size) {
  if (Ahead.Count == 0) return nullptr;
  int32_t at = -1;
  if (Ahead.Sorted) {
    const int64_t bit = int64_t(recordNo) - Ahead.SetFirst;
    if (bit < 0 || uint64_t(bit >> 6) >= Ahead.SetBits.size()) return nullptr;
    const uint64_t word = Ahead.SetBits[std::size_t(bit >> 6)];
    const uint64_t mask = uint64_t(1) << (bit & 63);
    if ((word & mask) == 0) return nullptr;
    at = int32_t(Ahead.SetRanks[std::size_t(bit >> 6)] + uint32_t(std::popcount(word & (mask - 1))));
  } else if (Ahead.Numbers.empty()) {
    if (recordNo < Ahead.First || recordNo - Ahead.First >= Ahead.Count) return nullptr;
    at = recordNo - Ahead.First;
  } else {
    // A list is read in its order; a read out of it looks the list through.
    // The record served last is asked for again as often as the next one
    // (a row's columns read after the row was copied).
    const int32_t expected = Ahead.Expected < Ahead.Count ? Ahead.Expected : 0;
    const int32_t last = Ahead.Expected - 1;
    if (last >= 0 && last < Ahead.Count && Ahead.Numbers[std::size_t(last)] == recordNo) at = last;
    for (int32_t i = expected; i < Ahead.Count && at < 0; ++i)
      if (Ahead.Numbers[std::size_t(i)] == recordNo) at = i;
    for (int32_t i = 0; i < expected && at < 0; ++i)
      if (Ahead.Numbers[std::size_t(i)] == recordNo) at = i;
    if (at < 0) return nullptr;
  }
  const int32_t recordSize = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  // Another session writes only once this object gave its lock back, which
  // moves the epoch; every own write, reread or undo of the data file moves
  // its change count.
  if (LockEpoch.load(std::memory_order_acquire) != Ahead.Epoch || HeldLock.load() == tltNone || !storage ||
      storage != Ahead.Storage || storage->GetChangeCount() != Ahead.Changes || size != std::size_t(recordSize)) {
    Ahead.Count = 0;
    return nullptr;
  }
  // Each record served counts as an end of a read for the early release,
  // which lets a waiting session in as often as reads one by one would;
  // without one waiting the records stay in use.
  if (EarlyRelease() && OthersWait()) {
    EarlyReleaseDrawn = true;
    Ahead.Count = 0;
    return nullptr;
  }
  Ahead.Expected = at + 1;
  LastReadNo = recordNo;
  return Ahead.Bytes.data() + std::size_t(at) * std::size_t(recordSize);
}

const uint8_t* TBmxTable::RecordInPlace(int32_t recordNo, std::size_t size) {
  // ReadRecord's own answers (no record, records not read) are not bytes
  // at hand.
  if (recordNo < 1 || !Services->ReadRecords || !GetActive()) return nullptr;
  return AheadRecord(recordNo, size);
}

TBmxRelation::TRecordsMark TBmxTable::RecordsMark() {
  // The rule of the records read ahead: the lock moves the epoch when it
  // goes (and another session may write), every own write, reread or undo
  // of the data file moves its change count.
  const TBmxStorage* storage = GetActive() && Services->ReadRecords ? DataStorage(*DataFile) : nullptr;
  if (!storage || HeldLock.load() == tltNone) return {};
  return {storage, LockEpoch.load(std::memory_order_acquire), storage->GetChangeCount()};
}

const uint8_t* TBmxTable::RecordsAhead(int32_t recordNo, int32_t& count) {
  count = 0;
  // Served only inside an outer read: the lock it holds keeps the records
  // what they are until the walk reads again.
  if (recordNo < 1 || !Services->ReadRecords || !GetActive() || ReadCount == 0) return nullptr;
  // Records read for a list of numbers lie in the list's order, not one
  // after the other from First.
  if (Ahead.Count == 0 || !Ahead.Numbers.empty() || Ahead.Sorted || recordNo < Ahead.First ||
      recordNo - Ahead.First >= Ahead.Count)
    return nullptr;
  const int32_t size = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  if (LockEpoch.load(std::memory_order_acquire) != Ahead.Epoch || HeldLock.load() == tltNone || !storage ||
      storage != Ahead.Storage || storage->GetChangeCount() != Ahead.Changes || size <= 0)
    return nullptr;
  const int32_t run = Ahead.First + Ahead.Count - recordNo;
  // A write lock held beyond the outer read is what the early release of
  // each record read gives back between two records (see EndRead). The run
  // draws for all its records at once; a hit while another session waits
  // hands out none, and the next record read on its own gives the lock
  // back at its end.
  if (WriteCount == 0 && HeldLock.load() == tltWrite && EarlyRelease(run) && OthersWait()) {
    EarlyReleaseDrawn = true;
    return nullptr;
  }
  count = run;
  LastReadNo = recordNo + count - 1;
  return Ahead.Bytes.data() + std::size_t(recordNo - Ahead.First) * std::size_t(size);
}

void TBmxTable::FillReadAhead(int32_t recordNo) {
  // A walk that used up the last run gets a longer one; two neighbours met
  // by chance (an index walk) cost only a short one.
  Ahead.Want = recordNo == Ahead.Next ? std::min(Ahead.Want * 2, kReadAheadRecords) : 4;
  // A long run (ReadAheadRun) that is being replaced gives its memory back.
  ReleaseReadAhead();
  Ahead.First = recordNo;
  Ahead.Next = 0;
  const int32_t size = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  if (size <= 0 || !storage || recordNo < 1 || recordNo > GetRecordCount()) return;
  const int32_t count = std::min({Ahead.Want, std::max(1, kReadAheadBytes / size), GetRecordCount() - recordNo + 1});
  if (count < 2) return;
  // Read under the lock the caller holds: taken now, the epoch and change
  // count describe what the bytes were read from.
  const uint32_t epoch = LockEpoch.load(std::memory_order_acquire);
  const uint64_t changes = storage->GetChangeCount();
  Ahead.Bytes.resize(std::size_t(count) * std::size_t(size));
  if (GetEncryption()) {
    // Each record is deciphered on its own.
    for (int32_t i = 0; i < count; ++i)
      if (DataFile->ReadRecord(recordNo + i, Ahead.Bytes.data() + std::size_t(i) * std::size_t(size)) < 0) return;
  } else if (DataFile->ReadAt(Ahead.Bytes.data(), DataFile->GetDataStart() + int64_t(recordNo - 1) * size,
                              count * size, false) < 0) {
    return;
  }
  // Loading pages is no change of their content; a page read again (one
  // found invalid) is, and the run is not kept then.
  if (storage->GetChangeCount() != changes) return;
  Ahead.Count = count;
  Ahead.Next = recordNo + count;
  Ahead.Epoch = epoch;
  Ahead.Changes = changes;
  Ahead.Storage = storage;
}

void TBmxTable::ReadAheadRecords(std::span<const int32_t> numbers) {
  if (numbers.size() < 2 || !Services->ReadRecords || !GetActive()) return;
  const int32_t size = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  if (size <= 0 || !storage) return;
  TReadScope lock(*this);
  if (lock.Take() < 0) return;
  ReleaseReadAhead();
  Ahead.Next = 0;
  const int32_t limit =
      std::min({int32_t(std::min<std::size_t>(numbers.size(), kReadAheadRecords)), std::max(1, kReadAheadBytes / size)});
  const int32_t records = GetRecordCount();
  // Taken under the lock, as in FillReadAhead.
  const uint32_t epoch = LockEpoch.load(std::memory_order_acquire);
  const uint64_t changes = storage->GetChangeCount();
  Ahead.Bytes.resize(std::size_t(limit) * std::size_t(size));
  int32_t count = 0;
  while (count < limit) {
    const int32_t first = numbers[std::size_t(count)];
    // The list is read up to its first number that names no record.
    if (first < 1 || first > records) break;
    // Neighbours in the list that are neighbours in the file are one read.
    int32_t run = 1;
    while (count + run < limit && first + run <= records && numbers[std::size_t(count + run)] == first + run) ++run;
    uint8_t* to = Ahead.Bytes.data() + std::size_t(count) * std::size_t(size);
    if (GetEncryption()) {
      for (int32_t i = 0; i < run; ++i)
        if (DataFile->ReadRecord(first + i, to + std::size_t(i) * std::size_t(size)) < 0) return;
    } else if (DataFile->ReadAt(to, DataFile->GetDataStart() + int64_t(first - 1) * size, run * size, false) < 0) {
      return;
    }
    for (int32_t i = 0; i < run; ++i) Ahead.Numbers.push_back(first + i);
    count += run;
  }
  if (count < 2 || storage->GetChangeCount() != changes) {
    Ahead.Numbers.clear();
    return;
  }
  Ahead.Count = count;
  Ahead.Expected = 0;
  Ahead.Epoch = epoch;
  Ahead.Changes = changes;
  Ahead.Storage = storage;
}

int32_t TBmxTable::ReadAheadRun(int32_t recordNo, std::size_t maxBytes) {
  if (!Services->ReadRecords || !GetActive()) return 0;
  const int32_t size = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  if (size <= 0 || !storage || recordNo < 1 || recordNo > GetRecordCount()) return 0;
  const int32_t count =
      int32_t(std::min<int64_t>(int64_t(GetRecordCount()) - recordNo + 1, int64_t(maxBytes / std::size_t(size))));
  if (count < 2) return 0;
  TReadScope lock(*this);
  if (lock.Take() < 0) return 0;
  Ahead.Count = 0;
  Ahead.Next = 0;
  Ahead.Numbers.clear();
  Ahead.Sorted = false;
  std::vector<uint64_t>().swap(Ahead.SetBits);
  std::vector<uint32_t>().swap(Ahead.SetRanks);
  // Taken under the lock, as in FillReadAhead.
  const uint32_t epoch = LockEpoch.load(std::memory_order_acquire);
  const uint64_t changes = storage->GetChangeCount();
  try {
    Ahead.Bytes.resize(std::size_t(count) * std::size_t(size));
  } catch (const std::bad_alloc&) {
    ReleaseReadAhead();
    return 0;
  }
  if (GetEncryption()) {
    for (int32_t i = 0; i < count; ++i)
      if (DataFile->ReadRecord(recordNo + i, Ahead.Bytes.data() + std::size_t(i) * std::size_t(size)) < 0) {
        ReleaseReadAhead();
        return 0;
      }
  } else if (DataFile->ReadAt(Ahead.Bytes.data(), DataFile->GetDataStart() + int64_t(recordNo - 1) * size,
                              count * size, false) < 0) {
    ReleaseReadAhead();
    return 0;
  }
  if (storage->GetChangeCount() != changes) {
    ReleaseReadAhead();
    return 0;
  }
  Ahead.First = recordNo;
  Ahead.Count = count;
  Ahead.Epoch = epoch;
  Ahead.Changes = changes;
  Ahead.Storage = storage;
  Ahead.Long = true;
  return count;
}

bool TBmxTable::HoldsLongRun() const {
  return Ahead.Long && Ahead.Count > 0 && LockEpoch.load(std::memory_order_acquire) == Ahead.Epoch &&
         HeldLock.load() != tltNone;
}

void TBmxTable::ReleaseReadAhead() {
  Ahead.Count = 0;
  Ahead.Long = false;
  Ahead.Sorted = false;
  Ahead.Numbers.clear();
  std::vector<uint64_t>().swap(Ahead.SetBits);
  std::vector<uint32_t>().swap(Ahead.SetRanks);
  // The buffer of the usual runs is kept for the next one.
  if (Ahead.Bytes.capacity() > std::size_t(kReadAheadBytes)) std::vector<uint8_t>().swap(Ahead.Bytes);
}

int32_t TBmxTable::ReadAheadSet(std::span<const int32_t> numbers) {
  if (numbers.size() < 2 || numbers.size() > std::size_t(INT32_MAX) || !Services->ReadRecords || !GetActive())
    return 0;
  const int32_t size = DataFile->GetRecordSize();
  const TBmxStorage* storage = DataStorage(*DataFile);
  const int32_t records = GetRecordCount();
  if (size <= 0 || !storage || numbers.front() < 1 || numbers.back() > records) return 0;
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] <= numbers[i - 1]) return 0;
  TReadScope lock(*this);
  if (lock.Take() < 0) return 0;
  ReleaseReadAhead();
  Ahead.Next = 0;
  // Taken under the lock, as in FillReadAhead.
  const uint32_t epoch = LockEpoch.load(std::memory_order_acquire);
  const uint64_t changes = storage->GetChangeCount();
  const auto count = int32_t(numbers.size());
  const auto bytes = std::size_t(size);
  try {
    Ahead.Bytes.resize(numbers.size() * bytes);
    Ahead.SetFirst = numbers.front();
    Ahead.SetBits.assign(std::size_t(numbers.back() - numbers.front()) / 64 + 1, 0);
    Ahead.SetRanks.resize(Ahead.SetBits.size());
  } catch (const std::bad_alloc&) {
    ReleaseReadAhead();
    return 0;
  }
  for (const int32_t n : numbers) {
    const auto bit = std::size_t(n - Ahead.SetFirst);
    Ahead.SetBits[bit >> 6] |= uint64_t(1) << (bit & 63);
  }
  uint32_t held = 0;
  for (std::size_t w = 0; w < Ahead.SetBits.size(); ++w) {
    Ahead.SetRanks[w] = held;
    held += uint32_t(std::popcount(Ahead.SetBits[w]));
  }
  // Records near one another are one read of the stretch from the first
  // to the last of them, up to kSpanBytes: in file order every page is
  // met once. An enciphered file is read record by record (each is
  // deciphered on its own).
  constexpr int32_t kSpanBytes = 65536;
  const int32_t spanRecords = std::max(1, kSpanBytes / size);
  std::vector<uint8_t> span;
  bool ok = true;
  for (int32_t i = 0; i < count && ok;) {
    const int32_t first = numbers[std::size_t(i)];
    int32_t j = i + 1;
    if (!GetEncryption())
      while (j < count && numbers[std::size_t(j)] - first < spanRecords) ++j;
    uint8_t* to = Ahead.Bytes.data() + std::size_t(i) * bytes;
    if (GetEncryption()) {
      ok = DataFile->ReadRecord(first, to) >= 0;
    } else if (j == i + 1) {
      ok = DataFile->ReadAt(to, DataFile->GetDataStart() + int64_t(first - 1) * size, size, false) >= 0;
    } else {
      const int32_t stretch = numbers[std::size_t(j - 1)] - first + 1;
      span.resize(std::size_t(stretch) * bytes);
      ok = DataFile->ReadAt(span.data(), DataFile->GetDataStart() + int64_t(first - 1) * size, stretch * size,
                            false) >= 0;
      for (int32_t k = i; k < j && ok; ++k)
        std::memcpy(Ahead.Bytes.data() + std::size_t(k) * bytes,
                    span.data() + std::size_t(numbers[std::size_t(k)] - first) * bytes, bytes);
    }
    i = j;
  }
  // Loading pages is no change of their content; a page read again (one
  // found invalid) is, and the set is not kept then.
  if (!ok || storage->GetChangeCount() != changes) {
    ReleaseReadAhead();
    return 0;
  }
  Ahead.First = 0;
  Ahead.Count = count;
  Ahead.Expected = 0;
  Ahead.Epoch = epoch;
  Ahead.Changes = changes;
  Ahead.Storage = storage;
  Ahead.Long = true;
  Ahead.Sorted = true;
  return count;
}

int32_t TBmxTable::CopyStoredRecords(int32_t first, int32_t count, uint8_t* to) {
  if (!Services->ReadRecords || !GetActive() || first < 1 || count < 1) return 0;
  const int32_t size = DataFile->GetRecordSize();
  if (size <= 0 || !DataStorage(*DataFile)) return 0;
  TReadScope lock(*this);
  if (lock.Take() < 0) return 0;
  const int32_t records = GetRecordCount();
  if (first > records) return 0;
  count = std::min(count, records - first + 1);
  if (GetEncryption()) {
    for (int32_t i = 0; i < count; ++i)
      if (DataFile->ReadRecord(first + i, to + std::size_t(i) * std::size_t(size)) < 0) return 0;
  } else if (DataFile->ReadAt(to, DataFile->GetDataStart() + int64_t(first - 1) * size, count * size, false) < 0) {
    return 0;
  }
  return count;
}

int16_t TBmxTable::InitRecord(TRecordBuffer record) {
  std::fill(record.begin(), record.end(), uint8_t(0));
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (IsOptionSet(c, cdfMayBeNull)) continue;
    const uint32_t pos = uint32_t(GetFieldPos(c));
    const uint32_t size = uint32_t(GetFieldSize(c));
    if (GetDataType(c) == bctDate) {
      WriteInt32(record, pos, size, GetNullable(c), GetFileVersion(), 545, false);
    } else if (GetDataType(c) == bctTimeStamp) {
      WriteTimeStamp(record, pos, size, GetNullable(c), GetFileVersion(), TBmxTimeStamp{545, 0}, false);
    }
  }
  if (GetHasRecordId()) return SetAutoNum(record);
  return 0;
}

// --- Memo and blob columns ---------------------------------------------------------------------------------

int16_t TBmxTable::ReadMemoString(int32_t, int32_t block, bool singleLine, int32_t maxLength, std::string& text) {
  text.clear();
  if (!MemoFile || !MemoFile->GetIsOpen()) return block == 0 ? int16_t(0) : int16_t(-err::MemoFile);
  const int16_t r = MemoFile->ReadMemo(block, text, singleLine, maxLength);
  if (r < 0) Error(int16_t(-r), GetName());
  return r;
}

int32_t TBmxTable::GetMemoLength(int32_t, int32_t block) {
  if (!MemoFile || !MemoFile->GetIsOpen()) return block == 0 ? 0 : -err::MemoFile;
  TReadScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  return MemoFile->CalcMemoLength(block);
}

int16_t TBmxTable::ReadBlobData(int32_t, int32_t block, std::string& data) {
  data.clear();
  if (!BlobFile || !BlobFile->GetIsOpen()) return block == 0 ? int16_t(0) : int16_t(-err::BlobFile);
  const int16_t r = BlobFile->ReadString(block, data);
  if (r < 0) Error(int16_t(-r), GetName());
  return r;
}

int16_t TBmxTable::ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) {
  std::string bytes;
  const int16_t r = ReadBlobData(column, block, bytes);
  text = WideFromBytes(bytes);
  return r;
}

int32_t TBmxTable::GetBlobLength(int32_t, int32_t block) {
  if (!BlobFile || !BlobFile->GetIsOpen()) return block == 0 ? 0 : -err::BlobFile;
  TReadScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  return BlobFile->CalcBlobLength(block);
}

int32_t TBmxTable::GetBlobType(int32_t, int32_t block) {
  if (!BlobFile || !BlobFile->GetIsOpen()) return block == 0 ? 0 : -err::BlobFile;
  TReadScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  return BlobFile->ReadBlobType(block);
}

int16_t TBmxTable::WriteChain(TRecordBuffer record, int32_t column, std::string_view bytes, bool freeOld) {
  TBmxBlockedBinaryFile* file = GetDataType(column) == bctMemo ? static_cast<TBmxBlockedBinaryFile*>(MemoFile.get())
                                                                 : static_cast<TBmxBlockedBinaryFile*>(BlobFile.get());
  if (!file || !file->GetIsOpen()) return FailWith(GetDataType(column) == bctMemo ? err::MemoFile : err::BlobFile, GetName());
  int32_t old = 0;
  GetBlockIdx(record, column, old);
  const int32_t first = file->WriteString(freeOld ? old : 0, bytes);
  if (first < 0) return FailWith(int16_t(-first), GetName());
  SetBlockIdx(record, column, first);
  return 0;
}

int16_t TBmxTable::WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) {
  return WriteChain(record, column, text, true);
}

int16_t TBmxTable::WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) {
  return WriteChain(record, column, data, true);
}

int16_t TBmxTable::WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) {
  return WriteChain(record, column, WideBytes(text), true);
}

int16_t TBmxTable::WriteBlobs(TRecordBuffer record, const TBmxBlobDataList* blobs, std::vector<TChainChange>& written) {
  written.clear();
  if (!blobs) return 0;
  for (const TBmxBlobData& blob : *blobs) {
    const int32_t c = blob.ColumnNo;
    if (c <= 0 || c > GetColumnCount() || !IsBlobColumn(c)) continue;
    int32_t old = 0;
    GetBlockIdx(record, c, old);
    const bool wide = GetDataType(c) == bctWideMemo;
    const std::string wideBytes = wide ? WideBytes(blob.WideContent) : std::string();
    const int16_t r = WriteChain(record, c, wide ? std::string_view(wideBytes) : std::string_view(blob.Content), false);
    if (r < 0) {
      DropChains(record, written);
      return r;
    }
    int32_t now = 0;
    GetBlockIdx(record, c, now);
    written.push_back({c, old, now});
  }
  return 0;
}

void TBmxTable::DropChains(TRecordBuffer record, std::vector<TChainChange>& changes) {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->New > 0) ChainFile(it->Column)->DeleteChain(it->New);
    SetBlockIdx(record, it->Column, it->Old);
  }
  changes.clear();
}

void TBmxTable::FreeOldChains(const std::vector<TChainChange>& changes) {
  for (const TChainChange& change : changes)
    if (change.Old > 0 && change.Old != change.New) ChainFile(change.Column)->DeleteChain(change.Old);
}

TBmxBlockedBinaryFile* TBmxTable::ChainFile(int32_t column) {
  if (GetDataType(column) == bctMemo) return MemoFile.get();
  return BlobFile.get();
}

int16_t TBmxTable::FreeRecordChains(TConstRecordBuffer record) {
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (!IsBlobColumn(c)) continue;
    int32_t block = 0;
    GetBlockIdx(record, c, block);
    if (block <= 0) continue;
    TBmxBlockedBinaryFile* file = ChainFile(c);
    if (!file || !file->GetIsOpen()) continue;
    const int16_t r = file->DeleteChain(block);
    // A damaged file loses the chain's blocks; the record goes all the same.
    if (r < 0 && r != -err::MemoDamaged && r != -err::BlobDamaged) Error(int16_t(-r), GetName());
  }
  return 0;
}

void TBmxTable::LoadRecordBlobs(TConstRecordBuffer record, bool fulltextOnly, const TBmxBlobDataList* listed,
                                bool listedOnly, TBmxBlobDataList& contents) {
  contents.assign(std::size_t(GetColumnCount()), TBmxBlobData{});
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (!IsBlobColumn(c)) continue;
    if (listedOnly) {
      const bool named = listed && std::any_of(listed->begin(), listed->end(),
                                               [c](const TBmxBlobData& b) { return b.ColumnNo == c; });
      if (!named) continue;
    }
    if (fulltextOnly && !FulltextIncludes(c)) continue;
    int32_t block = 0;
    GetBlockIdx(record, c, block);
    TBmxBlobData& entry = contents[std::size_t(c) - 1];
    entry.ColumnNo = c;
    if (block <= 0) continue;
    switch (GetDataType(c)) {
      case bctMemo:
        if (MemoFile && MemoFile->GetIsOpen()) MemoFile->ReadMemo(block, entry.Content, false, -1);
        break;
      case bctBlob:
        if (BlobFile && BlobFile->GetIsOpen()) BlobFile->ReadString(block, entry.Content);
        break;
      default: {
        std::string bytes;
        if (BlobFile && BlobFile->GetIsOpen()) BlobFile->ReadString(block, bytes);
        entry.WideContent = WideFromBytes(bytes);
        break;
      }
    }
  }
}

// --- Full text ----------------------------------------------------------------------------------------

bool TBmxTable::HasFulltextIndexes() const {
  return std::any_of(FulltextIndexes.begin(), FulltextIndexes.end(), [](const auto& ft) { return ft != nullptr; });
}

bool TBmxTable::FulltextIncludes(int32_t column) const {
  return std::any_of(FulltextIndexes.begin(), FulltextIndexes.end(),
                     [column](const auto& ft) { return ft && ft->IncludesColumn(column); });
}

void TBmxTable::LoadRecordStrings(TConstRecordBuffer record, TBmxFulltextTexts& texts) {
  texts.clear();
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (!FulltextIncludes(c)) continue;
    TBmxBlobData entry;
    entry.ColumnNo = c;
    if (GetDataType(c) == bctWideString) {
      GetAsStringW(record, c, entry.WideContent);
    } else if (!IsBlobColumn(c)) {
      GetAsStringA(record, c, entry.Content);
    }
    texts.push_back(std::move(entry));
  }
}

void TBmxTable::StartFulltextScan(int32_t recordNo) {
  for (int16_t n = 1; n <= GetFullTextIndexCount(); ++n)
    if (CheckFullTextIndexOpen(n)) GetFullTextIndex(n)->StartRecord(recordNo);
}

void TBmxTable::AddRecordToFullTextIndexes(TConstRecordBuffer record, const TBmxBlobDataList* blobs,
                                           int32_t recordNo) {
  if (!HasFulltextIndexes()) return;
  TBmxFulltextTexts texts;
  LoadRecordStrings(record, texts);
  for (auto& ft : FulltextIndexes) {
    if (!ft || !ft->GetIsOpen()) continue;
    ft->InsertStrings(texts, recordNo);
    if (blobs) ft->InsertStrings(*blobs, recordNo);
  }
}

void TBmxTable::RemoveRecordFromFullTextIndexes(TConstRecordBuffer record, const TBmxBlobDataList* blobs,
                                                int32_t recordNo) {
  if (!HasFulltextIndexes()) return;
  TBmxFulltextTexts texts;
  LoadRecordStrings(record, texts);
  for (auto& ft : FulltextIndexes) {
    if (!ft || !ft->GetIsOpen()) continue;
    ft->RemoveStrings(texts, recordNo);
    if (blobs) ft->RemoveStrings(*blobs, recordNo);
  }
}

void TBmxTable::FeedFulltextIndex(IBmxFulltextIndex& index, TConstRecordBuffer record, const TBmxBlobDataList* blobs,
                                  int32_t recordNo, bool remove) {
  TBmxFulltextTexts texts;
  LoadRecordStrings(record, texts);
  if (remove) {
    index.RemoveStrings(texts, recordNo);
    if (blobs) index.RemoveStrings(*blobs, recordNo);
  } else {
    index.InsertStrings(texts, recordNo);
    if (blobs) index.InsertStrings(*blobs, recordNo);
  }
}

bool TBmxTable::ApplyFulltextScanWhole(const std::function<void(IBmxFulltextIndex&)>& inverse,
                                       std::exception_ptr& failure) {
  std::size_t applied = 0;
  try {
    for (; applied < FulltextIndexes.size(); ++applied) {
      IBmxFulltextIndex* ft = FulltextIndexes[applied].get();
      if (ft && ft->GetIsOpen()) ft->ApplyScan();
    }
    return true;
  } catch (const EBmxEngine&) {
    failure = std::current_exception();
  }
  UndoFulltextScan();
  for (std::size_t n = 0; n < applied; ++n) {
    IBmxFulltextIndex* ft = FulltextIndexes[n].get();
    if (!ft || !ft->GetIsOpen()) continue;
    try {
      ft->StartScan();
      inverse(*ft);
      ft->ApplyScan();
    } catch (const EBmxEngine&) {
      // The first failure is the one reported; this index is left as the
      // failed take-back leaves it.
      UndoFulltextScan();
    }
  }
  return false;
}

int16_t TBmxTable::ReportFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EBmxEngine& e) {
    return EngineFailure(e);
  }
}

void TBmxTable::UndoFulltextScan() {
  for (auto& ft : FulltextIndexes) {
    if (!ft || !ft->GetIsOpen()) continue;
    try {
      ft->StartScan();
    } catch (const EBmxEngine&) {
      // Dropping what was fed cannot be refused in a way that matters: the
      // next scan starts with StartScan again.
    }
  }
}

// --- Index keys ------------------------------------------------------------------------------------------

int16_t TBmxTable::IndexForRowChange(int16_t n) {
  TBmxIndexFile* index = GetIndexFile(uint8_t(n));
  if (!index) return 0;
  if (index->GetIsOpen()) return 1;
  OpenIndexFile(uint8_t(n), true);
  index = GetIndexFile(uint8_t(n));
  if (!index) return 0;
  if (index->GetIsOpen()) return 1;
  return index->GetDescriptionDamaged() ? int16_t(0) : int16_t(-err::ReadError);
}

int16_t TBmxTable::CheckIndexUniqueness(TConstRecordBuffer record, int32_t recordNo, TConstRecordBuffer old) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    if (!CheckIndexOpen(uint8_t(n), true)) {
      // A file that could not be read may be whole: the failure is the read.
      if (index->GetOpenReadFailed()) return FailWith(err::ReadError, index->GetIndexFileName());
      return FailWith(err::IndexCorrupt, index->GetIndexName());
    }
    if (!index->GetMustBeUnique()) continue;
    const TLongIndexVector& vector = index->GetIV();
    // A record that keeps its key values cannot make them a duplicate.
    if (!old.empty() && SameKeyColumns(record, old, vector)) continue;
    uint8_t* probe = index->GetWorkInfo(0);
    uint8_t* own = index->GetWorkInfo(1);
    MakeIndexKey(*index, record, own, recordNo);
    if (!old.empty()) {
      MakeIndexKey(*index, old, probe, recordNo);
      if (IsSameIndexKey(probe, own, vector)) continue;
    }
    CopyLongIndexInfo(probe, own, index->GetStoredKeySize());
    SetKeyRecordNo(probe, 0);
    int16_t found = index->Suche_Index(probe);
    // The record's own key may come first among equal ones.
    while (found == 0 && IsSameIndexKey(probe, own, vector) && GetKeyRecordNo(probe) == recordNo)
      found = index->Naechster_Index(probe);
    // A search that failed saw nothing of the keys: the record is refused
    // with the failure, never let in as one without a duplicate.
    if (found < 0) return FailWith(err::ReadError, index->GetIndexFileName());
    if (found == 0 && IsSameIndexKey(probe, own, vector))
      return FailWith(err::DuplicateKey, IndDefStr(uint8_t(n), true, false, 1));
  }
  return 0;
}

int16_t TBmxTable::AddRecordToIndexes(TConstRecordBuffer record, int32_t recordNo, int16_t after) {
  int64_t bound = -1;
  for (int16_t n = after < 0 ? GetFirstIndexNo() : int16_t(after + 1); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    uint8_t* key = usable > 0 ? index->GetWorkInfo(2) : nullptr;
    if (key) MakeIndexKey(*index, record, key, recordNo);
    if (bound < 0) bound = HeldKeyBound();
    const int64_t hold = key && !index->GetMustBeUnique() ? bound : 0;
    if (!key || (hold > 0 ? index->HoldKey(key, hold) : index->Add_Index(key)) < 0) {
      const std::string name = usable > 0 ? index->GetIndexName() : index->GetIndexFileName();
      for (int16_t m = GetFirstIndexNo(); m < n; ++m) {
        TBmxIndexFile* earlier = GetIndexFile(uint8_t(m));
        if (!earlier || !earlier->GetIsOpen()) continue;
        uint8_t* k = earlier->GetWorkInfo(2);
        MakeIndexKey(*earlier, record, k, recordNo);
        earlier->Loesche_Index(k);
      }
      return FailWith(usable > 0 ? err::InsertIndex : int16_t(-usable), name);
    }
  }
  return 0;
}

int64_t TBmxTable::HeldKeyBound() {
  // Inside a transaction, where the commit's flush puts every held key in
  // before it writes anything (as does any other flush). A quarter of the cache holds the keys of the
  // table's indexes that refuse no equal keys, shared among them, so that
  // a run of random keys meets each leaf once instead of once per key.
  if (!InTransaction() || !PageManager) return 0;
  int32_t holding = 0;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n)
    if (const TBmxIndexFile* index = GetIndexFile(uint8_t(n)); index && !index->GetMustBeUnique()) ++holding;
  return holding == 0 ? 0 : PageManager->GetCacheLimit() / 4 / holding;
}

int16_t TBmxTable::UniqueFirstIndex() {
  int16_t first = -1;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    // An index yet to be opened is opened by the checks.
    if (!index->GetIsOpen() || index->GetMustBeUnique() != (first < 0)) return -1;
    if (first < 0) first = n;
  }
  return first;
}

int16_t TBmxTable::AddUniqueKeyFirst(TBmxIndexFile& index, TConstRecordBuffer record, int32_t recordNo) {
  const TLongIndexVector& vector = index.GetIV();
  uint8_t* key = index.GetWorkInfo(2);
  uint8_t* probe = index.GetWorkInfo(0);
  MakeIndexKey(index, record, key, recordNo);
  CopyLongIndexInfo(probe, key, index.GetStoredKeySize());
  SetKeyRecordNo(probe, 0);
  // One reference captured: the function holds it without allocating.
  struct TTie {
    TBmxTable& Table;
    const uint8_t* Key;
    const TLongIndexVector& Vector;
  } tie{*this, key, vector};
  const int16_t r = index.AddIndexUnlessTied(
      key, probe, [&tie](const uint8_t* found) { return tie.Table.IsSameIndexKey(found, tie.Key, tie.Vector); });
  if (r == 4) return 1;
  if (r < 0) return FailWith(err::InsertIndex, index.GetIndexName());
  return 0;
}

int16_t TBmxTable::RemoveRecordFromIndexes(TConstRecordBuffer record, int32_t recordNo) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    uint8_t* key = usable > 0 ? index->GetWorkInfo(2) : nullptr;
    if (key) MakeIndexKey(*index, record, key, recordNo);
    if (!key || index->Loesche_Index(key) < 0) {
      const std::string name = usable > 0 ? index->GetIndexName() : index->GetIndexFileName();
      for (int16_t m = GetFirstIndexNo(); m < n; ++m) {
        TBmxIndexFile* earlier = GetIndexFile(uint8_t(m));
        if (!earlier || !earlier->GetIsOpen()) continue;
        uint8_t* k = earlier->GetWorkInfo(2);
        MakeIndexKey(*earlier, record, k, recordNo);
        earlier->Add_Index(k);
      }
      return FailWith(usable > 0 ? err::DeleteIndex : int16_t(-usable), name);
    }
  }
  return 0;
}

bool TBmxTable::RenumberKey(TBmxIndexFile& index, TConstRecordBuffer record, int32_t a, int32_t b,
                            int16_t& failure) {
  // A key whose new number keeps its place is rewritten where it stands: a
  // delete moves the last record into the gap, and searching each index
  // twice more for that would cost more than the delete itself.
  // The search for the old key starts from the leaf the index's last
  // operation left (the deleted record's key) only where the two records
  // lie close enough for their keys to share a leaf in an index that rises
  // with the record number; elsewhere that leaf holds it by chance alone,
  // and the try costs a comparison and a check of the whole path.
  uint8_t* key = index.GetWorkInfo(2);
  uint8_t* moved = index.GetWorkInfo(3);
  CalcIndexInfo(record, index.GetIV(), key, a);
  CopyLongIndexInfo(moved, key, index.GetStoredKeySize());
  SetKeyRecordNo(moved, b);
  const bool near = std::abs(int64_t(a) - b) <= index.GetBTree().GetTwoM();
  const int16_t r = index.ReplaceKey(key, moved, near);
  if (r == 0) return true;
  if (r < 0 || (r == 3 && index.Loesche_Index(key) < 0)) {
    failure = err::DeleteIndex;
    return false;
  }
  if (index.Add_Index(moved) < 0) {
    // The old key goes back where it was deleted.
    if (r == 3) index.Add_Index(key);
    failure = err::InsertIndex;
    return false;
  }
  return true;
}

int16_t TBmxTable::RenumberRecordInIndexes(TConstRecordBuffer record, int32_t from, int32_t to) {
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    int16_t failure = usable < 0 ? int16_t(-usable) : int16_t(0);
    if (usable > 0 && RenumberKey(*index, record, from, to, failure)) continue;
    const std::string name = usable > 0 ? index->GetIndexName() : index->GetIndexFileName();
    for (int16_t m = GetFirstIndexNo(); m < n; ++m) {
      TBmxIndexFile* earlier = GetIndexFile(uint8_t(m));
      if (!earlier || !earlier->GetIsOpen()) continue;
      int16_t ignored = 0;
      RenumberKey(*earlier, record, to, from, ignored);
    }
    return FailWith(failure, name);
  }
  return 0;
}

int16_t TBmxTable::DeleteAndRenumberInIndexes(TConstRecordBuffer record, int32_t recordNo, TConstRecordBuffer moved,
                                              int32_t from) {
  // An index done in full gets the moved key's number and the deleted key
  // back, in the order a failing delete one index after the other would.
  const auto undo = [&](TBmxIndexFile& index, bool renumbered, bool deleted) {
    int16_t ignored = 0;
    if (renumbered) RenumberKey(index, moved, recordNo, from, ignored);
    if (deleted) {
      uint8_t* key = index.GetWorkInfo(2);
      CalcIndexInfo(record, index.GetIV(), key, recordNo);
      index.Add_Index(key);
    }
  };
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (usable < 0) {
      const std::string name = index->GetIndexFileName();
      for (int16_t m = GetFirstIndexNo(); m < n; ++m) {
        TBmxIndexFile* earlier = GetIndexFile(uint8_t(m));
        if (earlier && earlier->GetIsOpen()) undo(*earlier, true, true);
      }
      return FailWith(int16_t(-usable), name);
    }
    uint8_t* key = index->GetWorkInfo(2);
    uint8_t* old = index->GetWorkInfo(3);
    uint8_t* renumbered = index->GetWorkInfo(4);
    CalcIndexInfo(record, index->GetIV(), key, recordNo);
    CalcIndexInfo(moved, index->GetIV(), old, from);
    CopyLongIndexInfo(renumbered, old, index->GetStoredKeySize());
    SetKeyRecordNo(renumbered, recordNo);
    int16_t deleted = 0;
    const int16_t r = index->DeleteAndReplaceKey(key, old, renumbered, deleted);
    int16_t failure = 0;
    if (deleted < 0) {
      failure = err::DeleteIndex;
    } else if (r != 0) {
      // As a single renumber goes where the new number does not keep the
      // key's place (or the old key is missing): out and in again.
      if (r < 0 || (r == 3 && index->Loesche_Index(old) < 0)) {
        failure = err::DeleteIndex;
      } else if (index->Add_Index(renumbered) < 0) {
        if (r == 3) index->Add_Index(old);
        failure = err::InsertIndex;
      }
      if (failure != 0) undo(*index, false, deleted == 0);
    }
    if (failure == 0) continue;
    const std::string name = index->GetIndexName();
    for (int16_t m = GetFirstIndexNo(); m < n; ++m) {
      TBmxIndexFile* earlier = GetIndexFile(uint8_t(m));
      if (earlier && earlier->GetIsOpen()) undo(*earlier, true, true);
    }
    return FailWith(failure, name);
  }
  return 0;
}

int16_t TBmxTable::ReplaceRecordToIndexes(TConstRecordBuffer newRecord, TConstRecordBuffer oldRecord,
                                          int32_t recordNo) {
  std::vector<int16_t> changed;
  auto revert = [&]() {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      TBmxIndexFile* index = GetIndexFile(uint8_t(*it));
      uint8_t* key = index->GetWorkInfo(3);
      CalcIndexInfo(newRecord, index->GetIV(), key, recordNo);
      index->Loesche_Index(key);
      CalcIndexInfo(oldRecord, index->GetIV(), key, recordNo);
      index->Add_Index(key);
    }
  };
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (usable < 0) {
      revert();
      return FailWith(int16_t(-usable), index->GetIndexFileName());
    }
    // Columns that kept their bytes keep their key where it is.
    if (SameKeyColumns(newRecord, oldRecord, index->GetIV())) continue;
    const int32_t size = index->GetStoredKeySize();
    uint8_t* newKey = index->GetWorkInfo(3);
    uint8_t* oldKey = index->GetWorkInfo(4);
    CalcIndexInfo(newRecord, index->GetIV(), newKey, recordNo);
    CalcIndexInfo(oldRecord, index->GetIV(), oldKey, recordNo);
    if (std::equal(newKey, newKey + size, oldKey)) continue;
    if (index->Loesche_Index(oldKey) < 0) {
      revert();
      return FailWith(err::DeleteIndex, index->GetIndexName());
    }
    CalcIndexInfo(newRecord, index->GetIV(), newKey, recordNo);
    if (index->Add_Index(newKey) < 0) {
      CalcIndexInfo(oldRecord, index->GetIV(), oldKey, recordNo);
      index->Add_Index(oldKey);
      revert();
      return FailWith(err::InsertIndex, index->GetIndexName());
    }
    changed.push_back(n);
  }
  return 0;
}

// --- Checks and rules -----------------------------------------------------------------------------------------

int16_t TBmxTable::CheckOwnConstraints(TConstRecordBuffer record) {
  for (int32_t i = 0; i < Checks.GetCount(); ++i) {
    TBmxCheckDef* check = GetConstraint(i);
    if (!check || !check->GetCondition()) continue;
    bool holds = false;
    try {
      TBmxCondition& condition = *check->GetCondition();
      if (condition.GetPreparedSlot() != RltnIdx) condition.Prepare(RltnIdx);
      holds = condition.Evaluate(RltnIdx, record);
    } catch (const EBmxEngine& e) {
      return EngineFailure(e);
    }
    if (!holds) return FailWith(err::ConstraintViolated, check->GetName());
  }
  return 0;
}

int16_t TBmxTable::CheckReferentialIntegrity(TRecordBuffer record) {
  if (!OnCheckReferentialIntegrity) return 0;
  for (int32_t i = 0; i < Rules.GetCount(); ++i) {
    TBmxForeignKeyDef* rule = GetIntegrityRule(i);
    if (!rule) continue;
    const int16_t r = OnCheckReferentialIntegrity(*this, *rule, record);
    if (r < 0) return r;
  }
  return 0;
}

// --- Record ids ---------------------------------------------------------------------------------------------

int16_t TBmxTable::SetAutoNum(TRecordBuffer record) {
  if (!GetHasRecordId()) return -err::NoRecordId;
  if (!(Rights & RightAppend)) return FailWith(err::NoWritePermission, GetFullName());
  TWriteScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  // The counter lives in the file, not only in this object: the ids handed
  // out stay unique across reopening and across sessions.
  int32_t stored = 0;
  int32_t id = 0;
  if (DataFile->ReadNextRecordId(stored) == 0) {
    GetRecordId(record, id);
    if (id < stored) SetRecordId(record, stored);
  }
  DataFile->WriteNewRecordId(record.data());
  GetRecordId(record, id);
  if (id > 0 && id < INT32_MAX) DataFile->WriteNextRecordId(id + 1);
  return 0;
}

int16_t TBmxTable::CancelAutoNum(int32_t recordId) {
  if (!GetHasRecordId()) return 0;
  TWriteScope lock(*this);
  if (lock.Take() < 0) return 0;
  DataFile->RevokeRecordId(recordId);
  int32_t stored = 0;
  if (DataFile->ReadNextRecordId(stored) == 0 && recordId < INT32_MAX && stored == recordId + 1)
    DataFile->WriteNextRecordId(recordId);
  return 0;
}

int16_t TBmxTable::AdjustRecordId(TRecordBuffer record) {
  if (GetHasRecordId()) DataFile->AdjustRecordId(record.data());
  return 0;
}

int32_t TBmxTable::ReadNextRecordId() {
  if (!DataFile) return 0;
  int32_t id = 0;
  DataFile->ReadNextRecordId(id);
  return id;
}

int16_t TBmxTable::SetNextRecordId(int32_t nextId) {
  TWriteScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  const int32_t r = DataFile->WriteNextRecordId(nextId);
  DataFile->SetNextRecordId(nextId);
  return int16_t(r < 0 ? r : 0);
}

int16_t TBmxTable::RecalcAutoInc() {
  if (RecordIdIndexNo == NoIndexNo) return 0;
  TBmxIndexFile* index = OpenedIndex(RecordIdIndexNo);
  if (!index) return 0;
  uint8_t* key = index->GetWorkInfo(0);
  if (index->Letzter_Index(key) != 0) return 0;
  return SetNextRecordId(GetKeyRecordNo(key + 4) + 1);
}

void TBmxTable::DoGetLinkString(int32_t recordId, std::u16string& text) {
  text.clear();
  const int32_t recordNo = FindRecordId(recordId);
  if (recordNo <= 0 || LinkIndexNo == NoIndexNo) return;
  if (ReadStored(recordNo, Scratch()) < 0) return;
  IndString(RecordBuffer, LinkIndexNo, text);
}

// --- Calculated columns -----------------------------------------------------------------------------------------

int16_t TBmxTable::BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) {
  if (!HasCalculations(purposes)) return 0;
  std::vector<uint8_t> copy(record.begin(), record.end());
  TBmxVariables* variables = Services->GetVariables();
  if (variables) variables->MarkVars();
  std::vector<int32_t> columns;
  TBmxRltnIdxSet used;
  bool reading = false;
  int16_t result = 0;
  try {
    for (int32_t c = 1; c <= GetColumnCount(); ++c) {
      TBmxColumnDef* def = GetColumnDef(c);
      TBmxCalculation* calculation = def->GetCalculation();
      if (!calculation || !(def->GetCalculationPurposes() & purposes)) continue;
      calculation->Unprepare();
      calculation->Prepare(RltnIdx);
      used |= calculation->GetRltnIdxSet();
      columns.push_back(c);
    }
    if (Session && used.any()) {
      const int16_t r = Session->WaitReadFiles(used);
      if (r < 0) BmxEngineError(int16_t(-r), Services->GetLastErrorDetail());
      reading = true;
    }
    for (int32_t pass = 0; pass < std::max(GetColumnCount(), 1); ++pass) {
      bool changed = false;
      for (const int32_t c : columns) {
        TBmxVariant value;
        GetColumnDef(c)->GetCalculation()->Calculate(RltnIdx, record, value);
        if (BmxVariantIsNull(value) && !IsOptionSet(c, cdfMayBeNull)) BmxEngineError(err::NullNotAllowed, GetFieldName(c));
        if (!BmxVariantIsNull(value) && !TypeOkay(GetDataType(c), value.Kind))
          BmxEngineError(err::TypeMismatch, KindName(value.Kind) + "->" + ColumnTypeName(GetDataType(c)));
        const int16_t put = PutField(record, c, value);
        if (put < 0) BmxEngineError(int16_t(-put), GetFieldName(c));
        std::string now, before;
        GetAsStringA(record, c, now);
        GetAsStringA(copy, c, before);
        if (now != before) changed = true;
      }
      if (!changed) break;
      copy.assign(record.begin(), record.end());
    }
  } catch (const EBmxEngine& e) {
    result = EngineFailure(e);
  } catch (const ETypeMismatch& e) {
    result = FailWith(err::TypeMismatch, e.what());
  }
  if (reading) Session->EndReadFiles(used);
  if (variables) variables->ReleaseVars();
  return result;
}

// --- Redo entries --------------------------------------------------------------------------------------------------

bool TBmxTable::NotingChanges() const {
  return (InTransaction() && RedoLog) || (NotingStatement && !StatementNotesGivenUp);
}

void TBmxTable::GiveUpStatementNotes(int32_t held) {
  // The statement's own write lock must be counted beyond the caller's
  // (and beyond an edit's, which ends before the statement does): it keeps
  // the journal until the statement's end.
  if (!NotingStatement || StatementNotesGivenUp || JournalSegments.Count == 0 || InTransaction() || RedoLog ||
      WriteCount - (EditUnderWrite ? 1 : 0) < StatementWriteBase + held + 1)
    return;
  ClearPendingActions();
  StatementNotesGivenUp = true;
}

void TBmxTable::LogModification(TBmxTableActionKind kind, int32_t recordNo, const TBmxBlobDataList* contents,
                                TConstRecordBuffer record) {
  if (!NotingChanges()) return;
  if (kind == takInsert && !PendingActions.empty()) {
    // A run of appends is noted by its first number: taking that one back
    // takes back every record after it.
    TPendingAction& last = PendingActions.back();
    if (last.Kind == takInsert && last.RunEnd + 1 == recordNo) {
      last.RunEnd = recordNo;
      return;
    }
  }
  TPendingAction action;
  action.Kind = kind;
  action.Number = recordNo;
  action.RunEnd = recordNo;
  if (kind != takInsert) {
    const std::size_t size = std::size_t(std::max(GetRecordSize(), 0));
    action.Image = PendingImages.Add(record, size);
    action.ImageSize = uint32_t(size);
    if (contents && !contents->empty()) action.Blobs = std::make_unique<TBmxBlobDataList>(*contents);
  }
  PendingActions.push_back(std::move(action));
}

void TBmxTable::LogStoredDelete(int32_t recordNo, const uint8_t* image) {
  TPendingAction action;
  action.Kind = takDelete;
  action.Number = recordNo;
  action.RunEnd = recordNo;
  action.Image = image;
  action.ImageSize = uint32_t(std::max(GetRecordSize(), 0));
  PendingActions.push_back(std::move(action));
}

// --- Appending ----------------------------------------------------------------------------------------------------

int16_t TBmxTable::AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) {
  TWriteScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  const int32_t number = AppendLocked(record, blobs, true);
  if (number < 0) return int16_t(number);
  if (const int16_t ended = lock.End(); ended < 0) return ended;
  return int16_t(std::min(number, 32767));
}

int32_t TBmxTable::AppendRecords(std::span<uint8_t> rows) {
  const std::size_t size = std::size_t(std::max(GetRecordSize(), 0));
  if (size == 0 || rows.size() % size != 0) return FailWith(err::NotPossible, GetFullName());
  if (rows.empty()) return 0;
  TWriteScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  // Rows that only become records (keys left to a deferred fill or no
  // index, no full-text index, nothing to check against other rows) go to
  // the data file at once, which writes the record count once after them.
  const bool checked = !IntegrityChecksSuspended && (Checks.GetCount() > 0 || Rules.GetCount() > 0);
  const bool keyed = !IndexUpkeepDeferred && GetFirstIndexNo() <= GetLastIndexNo();
  if (!checked && !keyed && !HasFulltextIndexes()) {
    const int64_t count = int64_t(rows.size() / size);
    if (int64_t(GetRecordCount()) + count > INT32_MAX || !DataFile->CanAppend())
      return FailWith(err::CapacityReached, GetFullName());
    const int32_t first = DataFile->InsertRecords(rows.data(), int32_t(count));
    NotifyRelationChanged();
    if (first < 0) return FailWith(int16_t(-first), FileName);
    for (int32_t number = first; number < first + int32_t(count); ++number)
      LogModification(takInsert, number, nullptr, rows.subspan(std::size_t(number - first) * size, size));
    return first + int32_t(count) - 1;
  }
  if (!checked && keyed && !HasFulltextIndexes() && GetRecordCount() == 0) {
    const int32_t loaded = AppendLoadingIndexes(rows);
    if (loaded != 0) return loaded;
  }
  int32_t last = 0;
  for (std::size_t at = 0; at < rows.size(); at += size) {
    const int32_t number = AppendLocked(rows.subspan(at, size), nullptr, false);
    if (number < 0) {
      NotifyRelationChanged();
      return number;
    }
    last = number;
  }
  NotifyRelationChanged();
  return last;
}

int32_t TBmxTable::AppendLoadingIndexes(std::span<uint8_t> rows) {
  const std::size_t size = std::size_t(GetRecordSize());
  const int32_t count = int32_t(std::min<std::size_t>(rows.size() / size, INT32_MAX));
  if (count < 2 || std::size_t(count) * size != rows.size() || !DataFile->CanAppend()) return 0;
  // Every index open and empty, none that refuses equal keys (a row with a
  // duplicate is refused alone, which the rows one by one do).
  std::vector<TBmxIndexFile*> indexes;
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    if (!index) continue;
    if (!CheckIndexOpen(uint8_t(n), true) || index->GetMustBeUnique() || index->GetBTree().GetHeight() != 0 ||
        index->GetItemCount() != 0)
      return 0;
    indexes.push_back(index);
  }
  if (indexes.empty()) return 0;
  // The keys of each index in its order, made before any row is written.
  std::vector<std::vector<uint8_t>> sorted(indexes.size());
  std::vector<uint8_t> keys;
  std::vector<int32_t> order(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    TBmxIndexFile& index = *indexes[i];
    const TLongIndexVector& vector = index.GetIV();
    const std::size_t keySize = std::size_t(index.GetStoredKeySize());
    keys.assign(std::size_t(count) * keySize, 0);
    for (int32_t k = 0; k < count; ++k)
      CalcIndexInfo(rows.subspan(std::size_t(k) * size, size), vector, keys.data() + std::size_t(k) * keySize, k + 1);
    TBmxKeyPlan plan;
    const bool planned = CompileKeyPlan(vector, plan);
    const auto less = [&](int32_t a, int32_t b) {
      bool unique = true;
      const uint8_t* x = keys.data() + std::size_t(a) * keySize;
      const uint8_t* y = keys.data() + std::size_t(b) * keySize;
      return planned ? plan.Less(x, y, unique) : IndexLess(x, y, unique, vector);
    };
    for (int32_t k = 0; k < count; ++k) order[std::size_t(k)] = k;
    if (!std::is_sorted(order.begin(), order.end(), less)) std::stable_sort(order.begin(), order.end(), less);
    sorted[i].resize(std::size_t(count) * keySize);
    for (int32_t k = 0; k < count; ++k)
      std::memcpy(sorted[i].data() + std::size_t(k) * keySize, keys.data() + std::size_t(order[std::size_t(k)]) * keySize,
                  keySize);
  }
  const int32_t first = DataFile->InsertRecords(rows.data(), count);
  NotifyRelationChanged();
  if (first < 0) return FailWith(int16_t(-first), FileName);
  // Each index is filled at once, its pages made once from the leaves up; a
  // tree that refuses the load takes the keys one by one in its order.
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    TBmxIndexFile& index = *indexes[i];
    const std::size_t keySize = std::size_t(index.GetStoredKeySize());
    int16_t r = index.Load_Sorted(sorted[i].data(), count);
    for (int32_t k = 0; r == 1 && k < count; ++k) {
      uint8_t* key = index.GetWorkInfo(2);
      std::memcpy(key, sorted[i].data() + std::size_t(k) * keySize, keySize);
      if (index.Add_Index(key) < 0) r = -1;
    }
    if (r == 1) r = 0;
    if (r < 0) {
      // None of the rows stays: their keys out of the indexes filled so
      // far (this one's too), then the rows, last first.
      const std::string name = index.GetIndexName();
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t jSize = std::size_t(indexes[j]->GetStoredKeySize());
        for (int32_t k = 0; k < count; ++k) {
          uint8_t* key = indexes[j]->GetWorkInfo(2);
          std::memcpy(key, sorted[j].data() + std::size_t(k) * jSize, jSize);
          indexes[j]->Loesche_Index(key);
        }
      }
      for (int32_t number = first + count - 1; number >= first; --number) DataFile->DeleteRecord(number);
      NotifyRelationChanged();
      return FailWith(err::InsertIndex, name);
    }
  }
  for (int32_t number = first; number < first + count; ++number)
    LogModification(takInsert, number, nullptr, rows.subspan(std::size_t(number - first) * size, size));
  return first + count - 1;
}

int32_t TBmxTable::AppendLocked(TRecordBuffer record, TBmxBlobDataList* blobs, bool notify) {
  const int32_t count = GetRecordCount();
  if (!DataFile->CanAppend()) return FailWith(err::CapacityReached, GetFullName());
  // The caller holds the write lock for the whole append.
  const TOwnerWriting writing(*this);
  // Deferred upkeep leaves keys and their uniqueness to the fill at the end.
  const bool indexed = !IndexUpkeepDeferred;
  // Where nothing but a duplicate key of the first index can refuse the
  // record (no checks, no rules, no chains written before the keys go in)
  // and no other index refuses equal keys, the first index's key is
  // checked by the lookup its insert makes anyway: a unique key of rows
  // appended in order costs one tree operation instead of two.
  int16_t keyedFirst = -1;
  if (indexed && KeyShortcuts && (!blobs || blobs->empty()) && !IntegrityChecksSuspended && Checks.GetCount() == 0 &&
      (Rules.GetCount() == 0 || !OnCheckReferentialIntegrity)) {
    if (const int16_t n = UniqueFirstIndex(); n >= 0) {
      const int16_t r = AddUniqueKeyFirst(*GetIndexFile(uint8_t(n)), record, count + 1);
      if (r < 0) return r;
      if (r == 0) keyedFirst = n;
    }
  }
  if (!IntegrityChecksSuspended && keyedFirst < 0) {
    int16_t r = indexed ? CheckIndexUniqueness(record, count + 1) : int16_t(0);
    if (r >= 0) r = CheckOwnConstraints(record);
    if (r >= 0) r = CheckReferentialIntegrity(record);
    if (r < 0) return r;
  }
  std::vector<TChainChange> chains;
  int16_t r = WriteBlobs(record, blobs, chains);
  if (r < 0) return r;
  r = indexed ? AddRecordToIndexes(record, count + 1, keyedFirst) : int16_t(0);
  if (r < 0) {
    DropChains(record, chains);
    return r;
  }
  // Every step below that fails takes back what the steps before it made:
  // the caller sees either the whole append or none of it.
  try {
    StartFulltextScan(count + 1);
    AddRecordToFullTextIndexes(record, blobs, count + 1);
  } catch (const EBmxEngine& e) {
    UndoFulltextScan();
    if (indexed) RemoveRecordFromIndexes(record, count + 1);
    DropChains(record, chains);
    return EngineFailure(e);
  }
  // The count is written when the write lock ends (EndWrite), once for a
  // run of appends under it.
  const int32_t number = DataFile->InsertRecordKeepingSize(record.data());
  if (number < 0) {
    UndoFulltextScan();
    if (indexed) RemoveRecordFromIndexes(record, count + 1);
    DropChains(record, chains);
    if (notify) NotifyRelationChanged();
    return FailWith(int16_t(-number), FileName);
  }
  std::exception_ptr failure;
  const auto inverse = [&](IBmxFulltextIndex& ft) {
    ft.StartRecord(number);
    FeedFulltextIndex(ft, record, blobs, number, true);
  };
  // Without a full-text index there is no scan to apply.
  if (HasFulltextIndexes() && !ApplyFulltextScanWhole(inverse, failure)) {
    DataFile->DeleteRecord(number);
    if (indexed) RemoveRecordFromIndexes(record, count + 1);
    DropChains(record, chains);
    if (notify) NotifyRelationChanged();
    return ReportFailure(failure);
  }
  if (notify) NotifyRelationChanged();
  LogModification(takInsert, number, nullptr, record);
  return number;
}

// --- Replacing --------------------------------------------------------------------------------------------------

int16_t TBmxTable::ReplaceRecord(TConstRecordBuffer oldRecord, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                                 int32_t recordNo) {
  if (!(Rights & RightChange)) return FailWith(err::NoWritePermission, GetFullName());
  TWriteScope lock(*this);
  const int16_t locked = lock.Take();
  if (locked < 0) return locked;
  if (recordNo < 1 || recordNo > GetRecordCount()) return FailWith(err::RecordNotFound, "");
  // The old record is copied, since the caller's may be a buffer the
  // change refreshes; a small one on the stack, as most are.
  const std::size_t recordSize = std::size_t(std::max(GetRecordSize(), 0));
  std::array<uint8_t, 512> small;
  std::vector<uint8_t> large;
  if (recordSize > small.size()) large.resize(recordSize);
  const TRecordBuffer old = recordSize > small.size() ? TRecordBuffer(large) : TRecordBuffer(small.data(), recordSize);
  const std::size_t copied = std::min(oldRecord.size(), recordSize);
  std::copy_n(oldRecord.begin(), copied, old.begin());
  std::fill(old.begin() + std::ptrdiff_t(copied), old.end(), uint8_t(0));
  if (!IntegrityChecksSuspended) {
    int16_t r = BerechneFormeln(newRecord, CalculationPurposeSet(clpUpdating));
    if (r >= 0) r = CheckIndexUniqueness(newRecord, recordNo, old);
    if (r >= 0) r = CheckOwnConstraints(newRecord);
    if (r >= 0) r = CheckReferentialIntegrity(newRecord);
    if (r >= 0 && OnExecuteUpdateIntegrityRules) r = OnExecuteUpdateIntegrityRules(*this, newRecord, old, true);
    if (r < 0) return r;
  }
  TBmxBlobDataList oldContents;
  if (InTransaction() || HasFulltextIndexes()) LoadRecordBlobs(old, !InTransaction(), blobs, true, oldContents);
  try {
    StartFulltextScan(recordNo);
    RemoveRecordFromFullTextIndexes(old, &oldContents, recordNo);
    AddRecordToFullTextIndexes(newRecord, blobs, recordNo);
  } catch (const EBmxEngine& e) {
    UndoFulltextScan();
    return EngineFailure(e);
  }
  // The new chains are written before the old ones are given up, so that a
  // failure leaves the record with its old values.
  std::vector<TChainChange> chains;
  int16_t r = WriteBlobs(newRecord, blobs, chains);
  if (r < 0) {
    UndoFulltextScan();
    return r;
  }
  const int32_t written = DataFile->WriteRecord(recordNo, newRecord.data());
  if (written < 0) {
    UndoFulltextScan();
    DropChains(newRecord, chains);
    return FailWith(err::WriteFile, FileName);
  }
  r = ReplaceRecordToIndexes(newRecord, old, recordNo);
  if (r < 0) {
    // The record goes back to its old values with its old keys.
    const std::string detail = Services->GetLastErrorDetail();
    DataFile->WriteRecord(recordNo, old.data());
    UndoFulltextScan();
    DropChains(newRecord, chains);
    Error(int16_t(-r), detail);
    return r;
  }
  std::exception_ptr failure;
  const auto inverse = [&](IBmxFulltextIndex& ft) {
    ft.StartRecord(recordNo);
    FeedFulltextIndex(ft, newRecord, blobs, recordNo, true);
    FeedFulltextIndex(ft, old, &oldContents, recordNo, false);
  };
  // Without a full-text index there is nothing to apply (and no function
  // object to make per record).
  if (HasFulltextIndexes() && !ApplyFulltextScanWhole(inverse, failure)) {
    // As a failing key change: the record and its keys go back.
    DataFile->WriteRecord(recordNo, old.data());
    ReplaceRecordToIndexes(old, newRecord, recordNo);
    DropChains(newRecord, chains);
    return ReportFailure(failure);
  }
  FreeOldChains(chains);
  NotifyRowModified(recordNo);
  LogModification(takUpdate, recordNo, &oldContents, old);
  if (!IntegrityChecksSuspended && OnExecuteUpdateIntegrityRules) {
    r = OnExecuteUpdateIntegrityRules(*this, newRecord, old, false);
    if (r < 0) return r;
  }
  return lock.End();
}

// --- Deleting ---------------------------------------------------------------------------------------------------

int16_t TBmxTable::DeleteRecord(TRecordBuffer, int32_t recordNo) {
  if (!(Rights & RightDelete)) return FailWith(err::NoWritePermission, GetFullName());
  int16_t r = CheckEdit(recordNo, nullptr);
  if (r < 0) {
    Error(int16_t(-r), FileName);
    return r;
  }
  EndEdit(recordNo);
  TWriteScope lock(*this);
  r = lock.Take();
  if (r < 0) {
    Error(int16_t(-r), FileName);
    return r;
  }
  const int32_t count = GetRecordCount();
  if (recordNo < 1 || recordNo > count) return FailWith(err::RecordNotFound, "");
  // The record as it is stored decides its keys and chains, whatever the
  // caller's buffer holds. It and the record moved into its place are kept
  // on the stack where they fit, as most records do.
  const std::size_t recordSize = std::size_t(std::max(GetRecordSize(), 0));
  std::array<uint8_t, 2 * 512> small;
  std::vector<uint8_t> large;
  if (2 * recordSize > small.size()) large.resize(2 * recordSize);
  uint8_t* const images = large.empty() ? small.data() : large.data();
  const TRecordBuffer stored(images, recordSize);
  std::fill(stored.begin(), stored.end(), uint8_t(0));
  r = ReadStored(recordNo, stored);
  if (r < 0) return r;
  if (!IntegrityChecksSuspended && OnExecuteDeleteIntegrityRules) {
    r = OnExecuteDeleteIntegrityRules(*this, stored, stored, true);
    if (r < 0) return r;
  }
  // The texts of the record's chains, for the log and the full-text
  // indexes. A table without such columns has none to load: its entry is
  // logged with no texts, as a delete of many records logs it.
  bool chained = false;
  for (int32_t c = 1; c <= GetColumnCount() && !chained; ++c) chained = IsBlobColumn(c);
  TBmxBlobDataList contents;
  if ((chained && InTransaction()) || HasFulltextIndexes())
    LoadRecordBlobs(stored, !InTransaction(), nullptr, false, contents);
  const TRecordBuffer moved(images + recordSize, recordSize);
  const bool moves = recordNo < count;
  // Without full-text indexes, whose scan sits between the two, each index
  // drops the record's key and renumbers the moved record's key in one go.
  const bool together = moves && !HasFulltextIndexes();
  if (together) {
    std::fill(moved.begin(), moved.end(), uint8_t(0));
    r = ReadStored(count, moved);
    if (r >= 0) r = DeleteAndRenumberInIndexes(stored, recordNo, moved, count);
  } else {
    r = RemoveRecordFromIndexes(stored, recordNo);
  }
  if (r < 0) return r;

  auto putBack = [&](const TRecordBuffer* moved) {
    if (moved) {
      RemoveRecordFromIndexes(*moved, recordNo);
      AddRecordToIndexes(*moved, count);
      DataFile->WriteRecord(recordNo, stored.data());
    }
    AddRecordToIndexes(stored, recordNo);
    UndoFulltextScan();
  };
  try {
    StartFulltextScan(recordNo);
    RemoveRecordFromFullTextIndexes(stored, &contents, recordNo);
  } catch (const EBmxEngine& e) {
    putBack(nullptr);
    return EngineFailure(e);
  }
  TBmxBlobDataList movedContents;
  if (moves) {
    if (!together) {
      std::fill(moved.begin(), moved.end(), uint8_t(0));
      r = ReadStored(count, moved);
      if (r >= 0) r = RenumberRecordInIndexes(moved, count, recordNo);
      if (r < 0) {
        putBack(nullptr);
        return r;
      }
    }
    if (HasFulltextIndexes()) {
      try {
        LoadRecordBlobs(moved, true, nullptr, false, movedContents);
        RemoveRecordFromFullTextIndexes(moved, &movedContents, count);
        AddRecordToFullTextIndexes(moved, &movedContents, recordNo);
      } catch (const EBmxEngine& e) {
        putBack(&moved);
        return EngineFailure(e);
      }
    }
    if (DataFile->WriteRecord(recordNo, moved.data()) < 0) {
      putBack(&moved);
      return FailWith(err::WriteFile, FileName);
    }
  }
  const int32_t deleted = DataFile->DeleteRecord(count);
  if (deleted < 0) {
    putBack(moves ? &moved : nullptr);
    return FailWith(int16_t(-deleted), FileName);
  }
  std::exception_ptr failure;
  const auto inverse = [&](IBmxFulltextIndex& ft) {
    ft.StartRecord(recordNo);
    FeedFulltextIndex(ft, stored, &contents, recordNo, false);
    if (moves) {
      FeedFulltextIndex(ft, moved, &movedContents, count, false);
      FeedFulltextIndex(ft, moved, &movedContents, recordNo, true);
    }
  };
  if (HasFulltextIndexes() && !ApplyFulltextScanWhole(inverse, failure)) {
    // The last record comes back, and with it everything the delete moved.
    DataFile->InsertRecord(moves ? moved.data() : stored.data());
    putBack(moves ? &moved : nullptr);
    return ReportFailure(failure);
  }
  FreeRecordChains(stored);
  LogModification(takDelete, recordNo, &contents, stored);
  if (!IntegrityChecksSuspended && OnExecuteDeleteIntegrityRules) OnExecuteDeleteIntegrityRules(*this, stored, stored, false);
  NotifyRowDeleted(recordNo, moves ? count : 0);
  if (moves && LockFile) {
    SwitchEdit(count, recordNo);
    try {
      LockFile->AddRecordMove(count, recordNo);
    } catch (const EBmxEngine& e) {
      EngineFailure(e);
    }
  }
  return lock.End();
}

}  // namespace brenmox::bmxtable
