#include "brenmox/tables/bmxaccessor.h"

#include <algorithm>
#include <cstring>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr uint16_t RightAppend = 1;
constexpr uint16_t RightEdit = 2;
constexpr uint16_t RightDelete = 4;

bool IsLargeColumn(int16_t type) { return type == bctMemo || type == bctBlob || type == bctWideMemo; }

// Holds the relation's read or write lock for a scope once it was had.
class TRelationLock {
public:
  TRelationLock(TBmxRelation& relation, bool forWrite)
      : Relation(relation), ForWrite(forWrite), Result(forWrite ? relation.WaitWrite() : relation.WaitRead()) {}
  ~TRelationLock() {
    if (Result < 0) return;
    if (ForWrite)
      Relation.EndWrite();
    else
      Relation.EndRead();
  }
  // Ends a write lock now: the outermost end writes the change out, and a
  // failure to write fails the change.
  int16_t End() {
    if (Result < 0) return 0;
    Result = -1;
    if (ForWrite) return Relation.EndWrite();
    Relation.EndRead();
    return 0;
  }
  TRelationLock(const TRelationLock&) = delete;
  TRelationLock& operator=(const TRelationLock&) = delete;
  TBmxRelation& Relation;
  bool ForWrite;
  int16_t Result;
};

uint16_t LoadU16(const std::string& s) { return uint16_t(uint8_t(s[0]) | uint8_t(s[1]) << 8); }

}  // namespace

// --- Transfer vector --------------------------------------------------------------------------------

bool TBmxTransferVector::Add(int16_t source, int16_t destination) {
  if (Count >= MaxPairs) return false;
  Source[Count] = source;
  Destination[Count] = destination;
  ++Count;
  return true;
}

// --- Construction -----------------------------------------------------------------------------------

TBmxAccessor::TBmxAccessor(int16_t sessionHandle, uint16_t slot, std::string_view tag)
    : Session(TBmxLocalSession::GetLocalSession(sessionHandle)),
      SessionHandle(sessionHandle),
      Tag(tag),
      RltnIdx(slot) {
  Register();
}

TBmxAccessor::TBmxAccessor(const TBmxAccessor& source)
    : Session(source.Session), SessionHandle(source.SessionHandle), RltnIdx(source.RltnIdx) {
  Register();
}

void TBmxAccessor::Register() {
  TBmxRelation* relation = GetRelation();
  if (!relation) throw platform::Exception("An accessor needs a relation in its slot");
  FitRecordSize();
  Marks = std::make_unique<TBmxBookmarkList>(MarksCapacity);
  CurrentKey.assign(4, 0);
  Lower.assign(4, 0);
  Upper.assign(4, 0);
  relation->AddAccessor(this);
}

void TBmxAccessor::FitRecordSize() {
  // Outside buffers stand in while switched: their owners hand back
  // pointers to the stores, which must not move under them.
  if (!Switches.empty()) return;
  TBmxRelation* relation = GetRelation();
  const int32_t size = std::max(relation ? relation->GetRecordSize() : 0, 1);
  if (size == RecordSize && CurBuf) return;
  RecordSize = size;
  RecBufStore.assign(std::size_t(RecordSize), 0);
  WorkBufStore.assign(std::size_t(RecordSize), 0);
  CurBuf = RecBufStore.data();
  WorkPtr = WorkBufStore.data();
  RecBufValid = false;
}

TBmxAccessor::~TBmxAccessor() {
  if (TBmxRelation* relation = GetRelation()) relation->RemoveAccessor(this);
}

TBmxRelation* TBmxAccessor::GetRelation() const { return Session->GetRelation(RltnIdx); }

TBmxServices* TBmxAccessor::GetServices() const { return Session->GetServices(); }

uint8_t* TBmxAccessor::GetIndexWorkInfo(int32_t n) {
  if (AccessType != IndexZgr) return nullptr;
  TBmxIndexFile* index = CurrentIndex();
  return index ? index->GetWorkInfo(n) : nullptr;
}

void TBmxAccessor::CalcIndexInfo(const TLongIndexVector& vector, uint8_t* key) {
  GetRelation()->CalcIndexInfo(GetRecordSpan(), vector, key, RecordNo);
}

TBmxIndexFile* TBmxAccessor::CurrentIndex() {
  if (IndexNo == NoIndexNo) return nullptr;
  TBmxRelation* relation = GetRelation();
  // Asked at every step: an index open already is the answer CheckIndexOpen
  // would give, without asking the relation for it twice more.
  if (TBmxIndexFile* index = relation->GetIndexFile(IndexNo); index && index->GetIsOpen()) return index;
  if (!relation->CheckIndexOpen(IndexNo, true)) return nullptr;
  return relation->GetIndexFile(IndexNo);
}

void TBmxAccessor::AdjustIndexInfos() {
  Ahead.Count = 0;
  UniqueSeen = {};
  TBmxIndexFile* index = AccessType == IndexZgr ? CurrentIndex() : nullptr;
  KeySize = index ? index->GetStoredKeySize() : 4;
  CurrentKey.assign(std::size_t(KeySize), 0);
  Lower.assign(std::size_t(KeySize), 0);
  Upper.assign(std::size_t(KeySize), 0);
}

// --- Record buffer ----------------------------------------------------------------------------------

uint8_t* TBmxAccessor::GetRecordPtr() {
  LastReadFailure = 0;
  if (OnWorkBuffer()) return WorkPtr;
  if (!RecBufValid) {
    const int16_t read = UpdateRecBuf();
    if (read != 0) LastReadFailure = read < 0 ? read : int16_t(-read);
  }
  return CurBuf;
}

namespace {

// Scratch keys of the checks below: one index step at a time per thread.
std::vector<uint8_t>& ScratchKey() {
  thread_local std::vector<uint8_t> key;
  return key;
}

// Whether the record has the key an index entry holds for it: no, yes
// (its key collates equal to the entry's), or yes with the entry's very
// bytes (the key the record makes is the entry).
enum class TKeyMatch { No, Equal, Same };

TKeyMatch RecordKeyMatch(TBmxRelation& relation, TBmxIndexFile* index, const uint8_t* record, int32_t recordSize,
                         int32_t recordNo, std::span<const uint8_t> entry) {
  if (!index) return TKeyMatch::Equal;
  // Mostly the entry holds the record's columns as they lie in it: seen
  // there without making the key.
  if (relation.KeyHoldsRecordBytes(TConstRecordBuffer(record, std::size_t(recordSize)), index->GetIV(), entry.data(),
                                   entry.size(), recordNo))
    return TKeyMatch::Same;
  std::vector<uint8_t>& key = ScratchKey();
  key.assign(entry.size(), 0);
  relation.CalcIndexInfo(TConstRecordBuffer(record, std::size_t(recordSize)), index->GetIV(), key.data(), recordNo);
  // The key made from the record is almost always the entry byte for byte;
  // only keys that collate equal in other bytes (a text in another case)
  // need the index's comparison.
  if (std::memcmp(key.data(), entry.data(), entry.size()) == 0) return TKeyMatch::Same;
  bool unique = true;
  return !relation.IndexLess(key.data(), entry.data(), unique, index->GetIV()) &&
                 !relation.IndexLess(entry.data(), key.data(), unique, index->GetIV())
             ? TKeyMatch::Equal
             : TKeyMatch::No;
}

bool RecordHasIndexKey(TBmxRelation& relation, TBmxIndexFile* index, const uint8_t* record, int32_t recordSize,
                       int32_t recordNo, const TBmxLongIndexInfo& entry) {
  return RecordKeyMatch(relation, index, record, recordSize, recordNo, entry) != TKeyMatch::No;
}

// The error of an index whose entries and records disagree.
int16_t IndexDamaged(TBmxServices* services, TBmxIndexFile* index, TBmxRelation* relation) {
  services->SetLastError(err::DamagedIndex, index ? index->GetIndexName() : relation->GetName());
  return -err::DamagedIndex;
}

}  // namespace

const uint8_t* TBmxAccessor::PeekRecordPtr() {
  if (!OnWorkBuffer() && !RecBufValid && Switches.empty() && RecordNo >= 1) {
    TBmxRelation* relation = GetRelation();
    if (const uint8_t* bytes = relation->RecordInPlace(RecordNo, std::size_t(RecordSize))) {
      // A record reached through the index has the key the index holds;
      // one that has not is read again below, which reports it.
      const bool check = AccessType == IndexZgr && KeyFromIndexRecordNo == RecordNo;
      if (!check || RecordHasIndexKey(*relation, CurrentIndex(), bytes, RecordSize, RecordNo, CurrentKey)) {
        if (check) KeyFromIndexRecordNo = 0;
        LastReadFailure = 0;
        return bytes;
      }
    }
  }
  return GetRecordPtr();
}

int16_t TBmxAccessor::CheckIndexRecord(const uint8_t** bytes) {
  if (bytes) *bytes = nullptr;
  if (AccessType != IndexZgr || RecordNo < 1 || OnWorkBuffer()) return 0;
  if (KeyFromIndexRecordNo != RecordNo && KeyFromIndexRecordNo != -RecordNo) return 0;
  // The buffer cannot hold this record yet: its key is still to be checked.
  RecBufValid = false;
  const uint8_t* checked = PeekRecordPtr();
  if (bytes && LastReadFailure == 0) *bytes = checked;
  return LastReadFailure;
}

TRecordBuffer TBmxAccessor::GetRecordSpan() { return TRecordBuffer(GetRecordPtr(), std::size_t(RecordSize)); }

int16_t TBmxAccessor::UpdateRecBuf() {
  TBmxRelation* relation = GetRelation();
  if (RecordNo < 1) {
    std::memset(CurBuf, 0, std::size_t(RecordSize));
    RecBufValid = true;
    return 0;
  }
  if (AccessType == IndexZgr && KeyFromIndexRecordNo == -RecordNo)
    return IndexDamaged(GetServices(), CurrentIndex(), relation);
  const int16_t result = relation->ReadRecord(RecordNo, TRecordBuffer(CurBuf, std::size_t(RecordSize)));
  // Read after the record: a change the read learnt of clears it.
  const bool fromIndex = KeyFromIndexRecordNo == RecordNo;
  KeyFromIndexRecordNo = 0;
  if (result != 0) {
    // What the buffer held is the record before, or part of this one: a
    // caller that reads it anyway gets no values rather than another row's.
    std::memset(CurBuf, 0, std::size_t(RecordSize));
    RecBufValid = false;
    return result;
  }
  RecBufValid = true;
  if (AccessType == IndexZgr) {
    TBmxIndexFile* index = CurrentIndex();
    const TKeyMatch match =
        fromIndex ? RecordKeyMatch(*relation, index, CurBuf, RecordSize, RecordNo, CurrentKey) : TKeyMatch::Equal;
    if (match == TKeyMatch::No) {
      // The index holds a key its record does not have. Going on from the
      // record's key would step back to where the walk was before: the
      // record is refused, and so is every step on from it.
      std::memset(CurBuf, 0, std::size_t(RecordSize));
      RecBufValid = false;
      KeyFromIndexRecordNo = -RecordNo;
      return IndexDamaged(GetServices(), index, relation);
    }
    // The walk goes on from the record's key; an entry found to be that
    // key byte for byte already is.
    if (index && match != TKeyMatch::Same)
      relation->CalcIndexInfo(TConstRecordBuffer(CurBuf, std::size_t(RecordSize)), index->GetIV(),
                              CurrentKey.data(), RecordNo);
  }
  return 0;
}

int16_t TBmxAccessor::KeyRecord(TBmxRelation& relation) {
  const int32_t n = GetKeyRecordNo(CurrentKey.data());
  // An entry naming no record of the relation is damage, not the end.
  if (n < 1 || n > relation.GetRecordCount()) {
    KeyFromIndexRecordNo = 0;
    return IndexDamaged(GetServices(), CurrentIndex(), &relation);
  }
  RecordNo = n;
  KeyFromIndexRecordNo = n;
  return 0;
}

int16_t TBmxAccessor::GotoIndexEntry(const uint8_t* key) {
  TBmxRelation* relation = GetRelation();
  if (AccessType != IndexZgr || CurrentKey.size() != std::size_t(KeySize)) return -err::RecNotFound;
  std::memcpy(CurrentKey.data(), key, CurrentKey.size());
  // The keys read ahead no longer follow the current one.
  Ahead.Count = 0;
  RecordDeleted = false;
  SequenceNo = -1;
  if (const int16_t k = KeyRecord(*relation); k < 0) {
    RecordNo = -1;
    return k;
  }
  RecBufValid = false;
  return CheckIndexRecord();
}

// --- Filtered moves -----------------------------------------------------------------------------------

int16_t TBmxAccessor::RecordAccepted() {
  if (!Filter) return 1;
  try {
    return Filter->Evaluate() ? 1 : 0;
  } catch (const EBmxEngine& e) {
    return int16_t(-e.GetErrorCode());
  }
}

int16_t TBmxAccessor::FilterLoop(int16_t result, int16_t (TBmxAccessor::*step)()) {
  while (result >= 0) {
    const int16_t accepted = RecordAccepted();
    if (accepted < 0) return accepted;
    if (accepted == 1) {
      RecordDeleted = false;
      if (RecordNo > 0 && !OnWorkBuffer() && !RecBufValid && GetRelation()->ReadMayFail())
        if (const int16_t read = UpdateRecBuf(); read < 0) return read;
      return 0;
    }
    result = (this->*step)();
  }
  return result;
}

int16_t TBmxAccessor::First() { return FilterLoop(FirstUnfiltered(), &TBmxAccessor::NextUnfiltered); }
int16_t TBmxAccessor::Last() { return FilterLoop(LastUnfiltered(), &TBmxAccessor::PriorUnfiltered); }
int16_t TBmxAccessor::Next() { return FilterLoop(NextUnfiltered(), &TBmxAccessor::NextUnfiltered); }
int16_t TBmxAccessor::Prior() { return FilterLoop(PriorUnfiltered(), &TBmxAccessor::PriorUnfiltered); }

// --- Unfiltered moves ---------------------------------------------------------------------------------

bool TBmxAccessor::KeyInRange(const uint8_t* key) {
  const bool lower = GetKeyRecordNo(Lower.data()) != 0;
  const bool upper = GetKeyRecordNo(Upper.data()) != 0;
  return (!lower && !upper) || TestRange(IndexNo, key, upper, lower) == 0;
}

int16_t TBmxAccessor::FirstUnfiltered() {
  TBmxRelation* relation = GetRelation();
  if (relation->GetRecordCount() == 0) return -err::RecNotFound;
  const int32_t lowerNo = GetKeyRecordNo(Lower.data());
  const int32_t upperNo = GetKeyRecordNo(Upper.data());
  switch (AccessType) {
    case NummerZgr: {
      const int32_t n = lowerNo != 0 ? lowerNo : relation->GetFirstRecordNo();
      if (n <= 0 || n > relation->GetRecordCount() || (upperNo != 0 && n > upperNo)) return -err::RecNotFound;
      RecordNo = n;
      SequenceNo = n;
      break;
    }
    case MarkZgr: {
      const int32_t i = Marks->FindFirst();
      if (i < 0) return -err::RecNotFound;
      RecordNo = Marks->GetItem(i);
      SequenceNo = 1;
      break;
    }
    case IndexZgr: {
      TBmxIndexFile* index = CurrentIndex();
      if (!index) return -err::DamagedIndex;
      // One walk finds the first key and reads the next ones with it: a
      // short range (the rows of a join partner) costs one descent.
      // A range of one key at most (the rows of a join partner on a unique
      // key) needs no walk: a lookup finds it.
      const bool ahead = lowerNo != 0 && AheadAllowed(*relation);
      int16_t r = ahead ? LookupSingle(*index) : int16_t(-1);
      if (r == 1) return -err::RecNotFound;
      if (r < -1) return r;
      bool placed = r == 0;
      if (ahead && r < 0) {
        r = WalkAhead(*relation, *index, Lower.data(), false, 8);
        // A key the walk from the lower bound found lies on or above it in
        // the tree's order; placed below the upper bound by the walk, it is
        // in the range.
        placed = r == 0 && AheadKeyInRange;
      }
      if (r >= 0) {
        // Found by the walk.
      } else if (lowerNo != 0) {
        std::copy(Lower.begin(), Lower.end(), CurrentKey.begin());
        r = index->Suche_Index(CurrentKey.data());
      } else {
        r = relation->FindFirstIndexInfo(IndexNo, CurrentKey.data());
      }
      if (r == 1) return -err::RecNotFound;
      if (r != 0) return r;
      // The first key may already lie above the upper bound.
      if (!placed && !KeyInRange(CurrentKey.data())) return -err::RecNotFound;
      if (const int16_t k = KeyRecord(*relation); k < 0) return k;
      SequenceNo = 1;
      break;
    }
    case NoZgr: return -err::RecNotFound;
  }
  RecBufValid = false;
  return 0;
}

int16_t TBmxAccessor::LastUnfiltered() {
  TBmxRelation* relation = GetRelation();
  const int32_t count = relation->GetRecordCount();
  if (count == 0) return -err::RecNotFound;
  const int32_t lowerNo = GetKeyRecordNo(Lower.data());
  const int32_t upperNo = GetKeyRecordNo(Upper.data());
  switch (AccessType) {
    case NummerZgr: {
      int32_t n = relation->GetLastRecordNo();
      // A bound above the last record ends the walk at the last record.
      if (upperNo != 0 && upperNo < n) n = upperNo;
      if (n <= 0 || (lowerNo != 0 && n < lowerNo)) return -err::RecNotFound;
      RecordNo = n;
      SequenceNo = n;
      break;
    }
    case MarkZgr: {
      const int32_t i = Marks->FindLast();
      if (i < 0) return -err::RecNotFound;
      RecordNo = Marks->GetItem(i);
      SequenceNo = Marks->GetCount();
      break;
    }
    case IndexZgr: {
      TBmxIndexFile* index = CurrentIndex();
      if (!index) return -err::DamagedIndex;
      int16_t r;
      if (upperNo != 0) {
        std::copy(Upper.begin(), Upper.end(), CurrentKey.begin());
        r = index->Suche_Index(CurrentKey.data());
        if (r == 1) {
          // Every key lies below the bound: the last key is the candidate.
          r = index->Letzter_Index(CurrentKey.data());
        } else if (r == 0 && !KeyInRange(CurrentKey.data())) {
          r = index->Vorheriger_Index(CurrentKey.data());
        }
      } else {
        r = relation->FindLastIndexInfo(IndexNo, CurrentKey.data());
      }
      if (r == 1) return -err::RecNotFound;
      if (r != 0) return r;
      if (!KeyInRange(CurrentKey.data())) return -err::RecNotFound;
      if (const int16_t k = KeyRecord(*relation); k < 0) return k;
      // A range or a filter makes the count a walk; it is left for when it
      // is asked for.
      SequenceNo = (lowerNo == 0 && upperNo == 0 && !Filter) ? count : -1;
      break;
    }
    case NoZgr: return -err::RecNotFound;
  }
  RecBufValid = false;
  return 0;
}

namespace {

// The change count of the pages an index reads; false when it has no
// pages open.
bool IndexChangeCount(TBmxIndexFile& index, uint64_t& count) {
  const TBmxClientStorage* client = index.GetBTree().GetStorage();
  const TBmxStorage* storage = client ? client->GetStorage() : nullptr;
  count = storage ? storage->GetChangeCount() : 0;
  return storage != nullptr;
}

}  // namespace

bool TBmxAccessor::AheadAllowed(TBmxRelation& relation) {
  // Without a lock of this session another session may write between two
  // steps: only a step that takes the lock itself learns of that.
  return relation.CountReadLocks() > 0 || relation.CountWriteLocks() > 0;
}

int16_t TBmxAccessor::StepAhead(TBmxRelation& relation, TBmxIndexFile& index) {
  if (!AheadAllowed(relation)) return -1;
  const std::size_t size = std::size_t(KeySize);
  uint64_t changes = 0;
  const bool valid = Ahead.Count > 0 && Ahead.IndexNo == IndexNo && Ahead.Index == &index &&
                     IndexChangeCount(index, changes) && Ahead.ChangeCount == changes &&
                     Ahead.Keys.size() >= std::size_t(Ahead.Count) * size &&
                     std::memcmp(Ahead.Keys.data() + std::size_t(Ahead.Used - 1) * size, CurrentKey.data(), size) == 0;
  if (valid && Ahead.Used < Ahead.Count) {
    std::memcpy(CurrentKey.data(), Ahead.Keys.data() + std::size_t(Ahead.Used) * size, size);
    AheadKeyInRange = Ahead.Used < Ahead.InRange && Ahead.Upper == Upper;
    ++Ahead.Used;
    return 0;
  }
  if (valid && Ahead.End && (!Ahead.EndAtBound || Ahead.Upper == Upper)) return 1;
  return WalkAhead(relation, index, CurrentKey.data(), true, valid ? std::min(Ahead.Want * 2, 256) : 8);
}

int16_t TBmxAccessor::WalkAhead(TBmxRelation& relation, TBmxIndexFile& index, const uint8_t* from, bool after,
                                int32_t want) {
  const std::size_t size = std::size_t(KeySize);
  Ahead.Count = 0;
  Ahead.Want = want;
  Ahead.Keys.resize(std::size_t(want + 1) * size);
  // Key 0 is where the walk starts; the keys found follow it.
  std::memmove(Ahead.Keys.data(), from, size);
  int32_t count = 1;
  bool end = true;
  // The walk stops after the first key above the upper bound: the caller
  // ends the range there.
  const bool upper = GetKeyRecordNo(Upper.data()) != 0;
  const TLongIndexVector& vector = index.GetIV();
  // Inside a read this session holds already (a statement's, a scan's) no
  // other session writes until it ends: a lock of the walk's own would only
  // count up and down.
  const bool ownRead = relation.CountReadLocks() == 0;
  if (ownRead && relation.WaitRead() < 0) return -1;
  // The keys come in index order: the walk compares the first keys at
  // doubling steps (1, 2, 4, 8: the rows of a join partner stop as soon as
  // before) and then every kBoundStride-th key with the upper bound, and
  // stops at the first one above it; the keys between are placed against
  // the bound afterwards by a binary search. Keys before `checked` are
  // known in range.
  constexpr int32_t kBoundStride = 16;
  int32_t checked = 1;
  bool above = false;  // the last key read lies above the bound
  bool unique = true;
  // Handed over by reference: a walk per join partner costs no allocation
  // for the visitor.
  const auto visit = [&](const uint8_t* key) {
    std::memcpy(Ahead.Keys.data() + std::size_t(count) * size, key, size);
    ++count;
    if (count > want) {
      end = false;
      return false;
    }
    const int32_t at = count - 1;
    if (upper && ((at & (at - 1)) == 0 || at % kBoundStride == 0)) {
      if (index.KeyLess(Upper.data(), key, unique)) {
        end = false;
        above = true;
        return false;
      }
      checked = count;
    }
    return true;
  };
  const int16_t r = index.WalkKeys(Ahead.Keys.data(), after, std::cref(visit));
  // Keys before `inRange` were compared with the upper bound here already;
  // the walk ends after the first key above it, as if each key had been.
  int32_t inRange = count;
  bool endAtBound = false;
  if (r == 0 && upper) {
    // Unplaced: [checked, last); a key counted beyond `want` only starts
    // the next walk and stays unplaced.
    const int32_t last = above ? count - 1 : std::min(count, want);
    int32_t low = checked, high = last;
    while (low < high) {
      const int32_t middle = low + (high - low) / 2;
      if (relation.IndexLess(Upper.data(), Ahead.Keys.data() + std::size_t(middle) * size, unique, vector)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    inRange = low;
    if (low < last) {
      count = low + 1;
      end = false;
    }
    // The key after the last one in range lies above the bound: the range
    // ends there, and a step past its last key needs neither that key nor
    // another walk. (A walk that found no key in range leaves the answer to
    // its caller's test.)
    if ((above || low < last) && inRange >= 2) {
      count = inRange;
      end = true;
      endAtBound = true;
    }
  }
  // Read under the same lock as the keys: any change after them moves it.
  uint64_t changes = 0;
  const bool counted = IndexChangeCount(index, changes);
  if (ownRead) relation.EndRead();
  if (r != 0 || !counted) return -1;
  Ahead.Count = count;
  Ahead.Used = 1;
  Ahead.End = end;
  Ahead.EndAtBound = endAtBound;
  Ahead.IndexNo = IndexNo;
  Ahead.Index = &index;
  Ahead.ChangeCount = changes;
  Ahead.InRange = inRange;
  Ahead.Upper = Upper;
  if (count == 1) return end ? int16_t(1) : int16_t(-1);
  std::memcpy(CurrentKey.data(), Ahead.Keys.data() + size, size);
  AheadKeyInRange = 1 < Ahead.InRange;
  Ahead.Used = 2;
  return 0;
}

int16_t TBmxAccessor::WalkRange(const std::function<bool(int32_t recordNo, const uint8_t* bytes)>& row) {
  TBmxRelation* relation = GetRelation();
  // A relation whose reads compute values (and may fail on them) is left to
  // the steps, which read each record as they accept it.
  if (!relation || AccessType != IndexZgr || RecordNo != -1 || Filter || EditState != esBrowse || !Switches.empty() ||
      GetKeyRecordNo(Lower.data()) == 0 || relation->ReadMayFail() || !AheadAllowed(*relation))
    return 0;
  // As the first step would find: no records, no row; an index that cannot
  // be opened is left to the steps, which report it.
  if (relation->GetRecordCount() == 0) return 1;
  TBmxIndexFile* index = CurrentIndex();
  if (!index || CurrentKey.size() != std::size_t(KeySize)) return 0;
  const std::size_t size = std::size_t(KeySize);
  const bool upper = GetKeyRecordNo(Upper.data()) != 0;
  // The walk uses the keys read ahead as its own: they no longer follow a
  // current key.
  Ahead.Count = 0;
  std::vector<uint8_t>& keys = Ahead.Keys;
  constexpr int32_t kMostKeys = 256;
  // A short range (one key of an equality) reads a few keys; a long one
  // soon reads a leaf's worth per descent.
  int32_t want = 16;
  if (keys.size() < std::size_t(want + 1) * size) keys.resize(std::size_t(want + 1) * size);
  // Key 0 is where a batch starts: the lower bound, then the last key of
  // the batch before.
  std::memcpy(keys.data(), Lower.data(), size);
  bool after = false;
  bool unique = true;
  const TLongIndexVector& vector = index->GetIV();
  // Most records hold the key's items as they lie: seen without making
  // the key, the column definitions looked up once.
  relation->MakeKeyBytes(vector, std::size_t(RecordSize), size, RangeKeyBytes);
  const auto fail = [this](int16_t error) {
    ToBoT();
    KeyFromIndexRecordNo = 0;
    return error;
  };
  for (;;) {
    // The keys are read under the lock first and their records after: the
    // walk of the tree reads no table while it runs. The keys come in index
    // order: the upper bound is compared with the
    // first keys at doubling steps (a short range stops at once) and then
    // with every 16th; the keys between are placed against it afterwards
    // by a binary search. Keys up to `inRange` are known in range.
    int32_t found = 0, inRange = 0;
    bool above = false;  // key `found` lies above the bound
    const auto visit = [&](const uint8_t* key) {
      std::memcpy(keys.data() + std::size_t(++found) * size, key, size);
      if (upper && ((found & (found - 1)) == 0 || found % 16 == 0)) {
        if (index->KeyLess(Upper.data(), key, unique)) {
          above = true;
          return false;
        }
        inRange = found;
      }
      return found < want;
    };
    // Inside a read this session holds no other session writes; under its
    // write lock alone the walk reads under a lock of its own, as a step.
    const bool ownRead = relation->CountReadLocks() == 0;
    const int16_t locked = ownRead ? relation->WaitRead() : int16_t(0);
    const int16_t walked = locked < 0 ? locked : index->WalkKeys(keys.data(), after, std::cref(visit));
    if (ownRead && locked >= 0) relation->EndRead();
    // Before any row the steps take over, and report a failure as they do.
    if (walked < 0) return fail(after ? walked : int16_t(0));
    bool last = above || found < want;
    if (upper && inRange < found) {
      // The first key above the bound among those not compared yet.
      int32_t low = inRange + 1, high = above ? found : found + 1;
      while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (relation->IndexLess(Upper.data(), keys.data() + std::size_t(middle) * size, unique, vector))
          high = middle;
        else
          low = middle + 1;
      }
      if (low <= found) {
        found = low - 1;
        last = true;
      }
    }
    for (int32_t i = 1; i <= found; ++i) {
      const uint8_t* key = keys.data() + std::size_t(i) * size;
      const std::span<const uint8_t> entry(key, size);
      const int32_t recordNo = GetKeyRecordNo(key);
      // An entry naming no record of the relation is damage, not the end.
      if (recordNo < 1 || recordNo > relation->GetRecordCount())
        return fail(IndexDamaged(GetServices(), index, relation));
      // The record must carry the key that led to it, as after a step
      // (CheckIndexRecord): where it lies, else read.
      const uint8_t* bytes = relation->RecordInPlace(recordNo, std::size_t(RecordSize));
      if (!bytes || (!RangeKeyBytes.Holds(bytes, key, recordNo) &&
                     RecordKeyMatch(*relation, index, bytes, RecordSize, recordNo, entry) == TKeyMatch::No)) {
        const int16_t read = relation->ReadRecord(recordNo, TRecordBuffer(CurBuf, std::size_t(RecordSize)));
        if (read != 0) {
          std::memset(CurBuf, 0, std::size_t(RecordSize));
          return fail(read < 0 ? read : int16_t(-read));
        }
        if (RecordKeyMatch(*relation, index, CurBuf, RecordSize, recordNo, entry) == TKeyMatch::No) {
          std::memset(CurBuf, 0, std::size_t(RecordSize));
          return fail(IndexDamaged(GetServices(), index, relation));
        }
        bytes = CurBuf;
      }
      if (!row(recordNo, bytes)) return fail(1);
    }
    if (last) break;
    std::memcpy(keys.data(), keys.data() + std::size_t(found) * size, size);
    after = true;
    want = std::min(want * 2, kMostKeys);
    if (keys.size() < std::size_t(want + 1) * size) keys.resize(std::size_t(want + 1) * size);
  }
  return fail(1);
}

int16_t TBmxAccessor::LookupSingle(TBmxIndexFile& index) {
  const std::size_t size = std::size_t(KeySize);
  if (size <= 4 || Lower.size() != size || Upper.size() != size || GetKeyRecordNo(Upper.data()) == 0 ||
      std::memcmp(Lower.data() + 4, Upper.data() + 4, size - 4) != 0)
    return -1;
  // Read under the lock of this session that keeps other sessions out
  // (AheadAllowed): no other key can join the one found before it ends,
  // and a change of this session's moves the index's change count.
  // The index's flag is read again only after its pages changed.
  const auto unique = [&](uint64_t changes) {
    if (UniqueSeen.Index != &index || UniqueSeen.ChangeCount != changes) {
      UniqueSeen.Unique = index.GetIsUnique();
      UniqueSeen.Index = &index;
      if (!IndexChangeCount(index, UniqueSeen.ChangeCount)) UniqueSeen.Index = nullptr;
    }
    return UniqueSeen.Index == &index && UniqueSeen.Unique;
  };
  uint64_t changes = 0;
  if (!index.GetIsOpen() || !IndexChangeCount(index, changes) || !unique(changes)) return -1;
  std::memcpy(CurrentKey.data(), Lower.data(), size);
  // A failure of -1 is left to the walk, which meets it again.
  const int16_t r = index.Suche_Index(CurrentKey.data());
  if (r != 0) return r;
  // Pages read again by the lookup (changed by another session before the
  // lock) may say otherwise: the walk decides then.
  uint64_t after = 0;
  if (!IndexChangeCount(index, after) || (after != changes && !unique(after))) return -1;
  changes = after;
  // The items as the bounds hold them are the range; a key that collates
  // equal in other bytes is placed by the comparison.
  if (std::memcmp(CurrentKey.data() + 4, Lower.data() + 4, size - 4) != 0 && !KeyInRange(CurrentKey.data())) return 1;
  // The key after it differs in its items, so lies above the upper bound:
  // a step on ends the range without reading it (StepAhead).
  Ahead.Keys.resize(2 * size);
  std::memcpy(Ahead.Keys.data(), Lower.data(), size);
  std::memcpy(Ahead.Keys.data() + size, CurrentKey.data(), size);
  Ahead.Count = 2;
  Ahead.Used = 2;
  Ahead.Want = 8;
  Ahead.End = true;
  Ahead.EndAtBound = true;
  Ahead.IndexNo = IndexNo;
  Ahead.Index = &index;
  Ahead.ChangeCount = changes;
  Ahead.InRange = 2;
  Ahead.Upper = Upper;
  AheadKeyInRange = true;
  return 0;
}

int16_t TBmxAccessor::IndexStep(bool forward) {
  TBmxRelation* relation = GetRelation();
  TBmxIndexFile* index = CurrentIndex();
  if (!index) return -err::DamagedIndex;
  // A walk that met a record without the key its entry holds ends there:
  // a reader that went on with the record's bytes learns it here.
  if (RecordNo > 0 && KeyFromIndexRecordNo == -RecordNo) return IndexDamaged(GetServices(), index, relation);
  uint8_t* saved = index->GetWorkInfo(0);
  std::copy(CurrentKey.begin(), CurrentKey.end(), saved);
  AheadKeyInRange = false;
  if (forward) {
    const int16_t ahead = StepAhead(*relation, *index);
    if (ahead >= 0) return ahead;
  }
  int16_t r = forward ? relation->FindNextIndexInfo(IndexNo, CurrentKey.data())
                      : relation->FindPrevIndexInfo(IndexNo, CurrentKey.data());
  if (r == 1) {
    // The tree only steps from a key it holds. A key that has left it (its
    // record was deleted, moved or changed) still marks a place: continue
    // from the first key not below it.
    std::copy(saved, saved + KeySize, CurrentKey.begin());
    const int16_t found = index->Suche_Index(CurrentKey.data());
    const bool same = found == 0 && std::equal(CurrentKey.begin(), CurrentKey.end(), saved);
    if (forward) {
      r = (found == 0 && !same) ? int16_t(0) : (found < 0 ? found : int16_t(1));
    } else if (found == 0) {
      r = same ? int16_t(1) : index->Vorheriger_Index(CurrentKey.data());
    } else if (found == 1) {
      r = index->Letzter_Index(CurrentKey.data());
    } else {
      r = found;
    }
  }
  if (r != 0) std::copy(saved, saved + KeySize, CurrentKey.begin());
  return r;
}

int16_t TBmxAccessor::NextUnfiltered() {
  if (RecordNo == -1) return FirstUnfiltered();
  if (RecordNo == 0) return -err::RecNotFound;
  TBmxRelation* relation = GetRelation();
  int16_t result = 0;
  switch (AccessType) {
    case NummerZgr: {
      const int32_t upperNo = GetKeyRecordNo(Upper.data());
      const int32_t n = relation->GetNextRecordNo(RecordNo);
      if (n <= 0 || (upperNo != 0 && n > upperNo)) {
        result = -err::RecNotFound;
        break;
      }
      RecordNo = n;
      break;
    }
    case MarkZgr: {
      const int32_t at = SequenceNo > 0 && SequenceNo <= Marks->GetUsed() && Marks->GetItem(SequenceNo - 1) == RecordNo
                             ? SequenceNo - 1
                             : Marks->Find(RecordNo);
      const int32_t next = at < 0 ? Marks->FindFirst() : Marks->FindNext(at);
      if (next < 0) {
        result = -err::RecNotFound;
        break;
      }
      RecordNo = Marks->GetItem(next);
      if (at < 0) SequenceNo = 0;
      break;
    }
    case IndexZgr: {
      const int16_t r = IndexStep(true);
      if (r == 1) {
        result = -err::RecNotFound;
        break;
      }
      if (r != 0) return r;
      bool unique = true;
      // A key the walk ahead compared with this upper bound already is in.
      if (GetKeyRecordNo(Upper.data()) != 0 && !AheadKeyInRange &&
          relation->IndexLess(Upper.data(), CurrentKey.data(), unique, relation->GetIndexFile(IndexNo)->GetIV())) {
        std::copy(relation->GetIndexFile(IndexNo)->GetWorkInfo(0),
                  relation->GetIndexFile(IndexNo)->GetWorkInfo(0) + KeySize, CurrentKey.begin());
        result = -err::RecNotFound;
        break;
      }
      if (const int16_t k = KeyRecord(*relation); k < 0) return k;
      break;
    }
    case NoZgr: result = -err::RecNotFound; break;
  }
  if (result == -err::RecNotFound) {
    if (EditRecordNo == 0) {
      // Past the end during an append: back on the new record.
      RecordNo = 0;
      SequenceNo = -2;
    }
    return result;
  }
  if (SequenceNo >= 0 && AccessType != NummerZgr) ++SequenceNo;
  if (AccessType == NummerZgr) SequenceNo = RecordNo;
  RecBufValid = false;
  return 0;
}

int16_t TBmxAccessor::PriorUnfiltered() {
  if (RecordNo == -1) return LastUnfiltered();
  TBmxRelation* relation = GetRelation();
  switch (AccessType) {
    case NummerZgr: {
      const int32_t lowerNo = GetKeyRecordNo(Lower.data());
      const int32_t upperNo = GetKeyRecordNo(Upper.data());
      int32_t n = RecordNo == 0 ? relation->GetRecordCount() : relation->GetPrevRecordNo(RecordNo);
      if (RecordNo == 0 && upperNo != 0 && n > upperNo) n = upperNo;
      if (n <= 0 || (lowerNo != 0 && n < lowerNo)) return -err::RecNotFound;
      RecordNo = n;
      SequenceNo = n;
      break;
    }
    case MarkZgr: {
      const int32_t at = Marks->Find(RecordNo);
      const int32_t prior = at < 0 ? Marks->FindLast() : Marks->FindPrev(at);
      if (prior < 0) return -err::RecNotFound;
      RecordNo = Marks->GetItem(prior);
      if (at < 0)
        SequenceNo = Marks->GetCount();
      else if (SequenceNo > 0)
        --SequenceNo;
      break;
    }
    case IndexZgr: {
      if (RecordNo == 0) return LastUnfiltered();
      const int16_t r = IndexStep(false);
      if (r == 1) return -err::RecNotFound;
      if (r != 0) return r;
      bool unique = true;
      TBmxIndexFile* index = relation->GetIndexFile(IndexNo);
      if (GetKeyRecordNo(Lower.data()) != 0 && relation->IndexLess(CurrentKey.data(), Lower.data(), unique, index->GetIV())) {
        std::copy(index->GetWorkInfo(0), index->GetWorkInfo(0) + KeySize, CurrentKey.begin());
        return -err::RecNotFound;
      }
      if (const int16_t k = KeyRecord(*relation); k < 0) return k;
      if (SequenceNo > 0) --SequenceNo;
      break;
    }
    case NoZgr: return -err::RecNotFound;
  }
  RecBufValid = false;
  return 0;
}

int16_t TBmxAccessor::GotoRecord(int32_t recordNo) {
  TBmxRelation* relation = GetRelation();
  if (recordNo < -1) return -err::RecNotFound;
  if (recordNo > relation->GetRecordCount()) {
    // The count may be what this session last saw: another session's
    // records are learnt under the lock.
    TRelationLock lock(*relation, false);
    if (lock.Result < 0) return lock.Result;
    if (recordNo > relation->GetRecordCount()) return -err::RecNotFound;
  }
  if (recordNo == -1) {
    ToBoT();
    RecordDeleted = false;
    return 0;
  }
  if (recordNo == RecordNo) {
    RecordDeleted = false;
    return 0;
  }
  if (recordNo == 0) {
    if (EditRecordNo != 0) return -err::RecNotFound;
    RecordNo = 0;
    SequenceNo = -2;
    RecordDeleted = false;
    return 0;
  }
  RecordNo = recordNo;
  SequenceNo = -1;
  RecBufValid = false;
  if (AccessType == IndexZgr) UpdateRecBuf();
  RecordDeleted = false;
  return 0;
}

void TBmxAccessor::GotoKnownRecord(int32_t recordNo) {
  if (recordNo != RecordNo) {
    RecordNo = recordNo;
    SequenceNo = -1;
    RecBufValid = false;
    if (AccessType == IndexZgr) UpdateRecBuf();
  }
  RecordDeleted = false;
}

bool TBmxAccessor::TakeRecord(int32_t recordNo, const uint8_t* bytes) {
  if (recordNo < 1 || !bytes || EditState != esBrowse || !Switches.empty() || AccessType == IndexZgr) return false;
  if (GotoRecord(recordNo) < 0) return false;
  std::memcpy(CurBuf, bytes, std::size_t(RecordSize));
  RecBufValid = true;
  KeyFromIndexRecordNo = 0;
  LastReadFailure = 0;
  return true;
}

void TBmxAccessor::ToBoT() {
  RecordNo = -1;
  SequenceNo = -1;
  RecBufValid = false;
}

bool TBmxAccessor::IsValidRecord() {
  if (RecordNo < 0 || RecordNo > GetRelation()->GetRecordCount()) return false;
  switch (AccessType) {
    case NummerZgr: return true;
    case MarkZgr: return RecordNo == 0 || Marks->Find(RecordNo) >= 0;
    case IndexZgr: return KeyInRange(CurrentKey.data());
    case NoZgr: return false;
  }
  return false;
}

int16_t TBmxAccessor::MoveBy(int32_t count) {
  if (count == 0) {
    if (RecordNo > GetRelation()->GetRecordCount()) ToBoT();
    return RecordNo < 0 ? int16_t(-err::RecNotFound) : int16_t(0);
  }
  int16_t result = 0;
  for (; count > 0 && result >= 0; --count) result = Next();
  for (; count < 0 && result >= 0; ++count) result = Prior();
  return result;
}

int32_t TBmxAccessor::GetRecordCount() {
  TBmxRelation* relation = GetRelation();
  const bool bounded = AccessType == IndexZgr && HasRange();
  if (!Filter && !bounded) {
    switch (AccessType) {
      case NummerZgr: return relation->GetRecordCount();
      case MarkZgr: return Marks->GetCount();
      case IndexZgr: return relation->GetRecordCount();
      case NoZgr: return 0;
    }
  }
  TRelationLock lock(*relation, false);
  if (lock.Result < 0) return lock.Result;
  Push();
  int32_t count = 0;
  for (int16_t r = First(); r >= 0; r = Next()) ++count;
  Pop();
  return count;
}

int32_t TBmxAccessor::GetSequenceNo() {
  if (SequenceNo != -1) return SequenceNo;
  switch (AccessType) {
    case NummerZgr: SequenceNo = RecordNo; break;
    case MarkZgr: {
      const int32_t position = Marks->FindSequence(RecordNo);
      SequenceNo = position >= 0 ? position + 1 : -2;
      break;
    }
    case IndexZgr: {
      TBmxRelation* relation = GetRelation();
      TBmxIndexFile* index = CurrentIndex();
      TRelationLock lock(*relation, false);
      int32_t position = 0;
      if (lock.Result >= 0 && index) position = index->GetBTree().GetKeySequenceNo(CurrentKey.data());
      SequenceNo = position > 0 ? position : -2;
      break;
    }
    case NoZgr: SequenceNo = -2; break;
  }
  return SequenceNo;
}

int32_t TBmxAccessor::GotoSequenceNo(int32_t n) {
  switch (AccessType) {
    case NummerZgr:
      if (GotoRecord(n) < 0) return -err::RecNotFound;
      return RecordNo;
    case MarkZgr: {
      int32_t i = Marks->FindFirst();
      for (int32_t k = 1; k < n && i >= 0; ++k) i = Marks->FindNext(i);
      if (i < 0) return -err::RecNotFound;
      RecordNo = Marks->GetItem(i);
      SequenceNo = std::max(n, 1);
      RecBufValid = false;
      RecordDeleted = false;
      return RecordNo;
    }
    case IndexZgr: {
      if (n <= 1) {
        const int16_t r = First();
        return r < 0 ? r : RecordNo;
      }
      const int32_t count = GetRecordCount();
      if (count < 0) return count;
      if (n >= count) {
        const int16_t r = Last();
        return r < 0 ? r : RecordNo;
      }
      TBmxRelation* relation = GetRelation();
      TRelationLock lock(*relation, false);
      if (lock.Result < 0) return lock.Result;
      int32_t distance = n - 1;
      int start = 0;  // 0 first, 1 last, 2 current
      if (n - 1 > count - n) {
        distance = n - count;
        start = 1;
      }
      const int32_t s = GetSequenceNo();
      if (s > 0 && std::abs(n - s) < std::abs(distance)) {
        distance = n - s;
        start = 2;
      }
      int16_t r = 0;
      if (start == 0) r = First();
      if (start == 1) r = Last();
      if (r >= 0) r = MoveBy(distance);
      return r < 0 ? r : RecordNo;
    }
    case NoZgr: return -err::RecNotFound;
  }
  return -err::RecNotFound;
}

// --- Locating ------------------------------------------------------------------------------------------

int16_t TBmxAccessor::LocateRecord(uint8_t indexNo, std::u16string_view keyText, char16_t separator) {
  TBmxRelation* relation = GetRelation();
  if (!relation->CheckIndexOpen(indexNo, false)) return -err::DamagedIndex;
  TBmxIndexFile* index = relation->GetIndexFile(indexNo);
  uint8_t* key = index->GetWorkInfo(0);
  relation->StringToIndex(indexNo, keyText, key, separator, 0);
  uint8_t* found = index->GetWorkInfo(1);
  std::copy(key, key + index->GetStoredKeySize(), found);
  const int16_t r = index->Suche_Index(found);
  if (r < 0) return r;
  if (r == 1 || !relation->IsSameIndexKey(found, key, index->GetIV())) return 0;
  GotoRecord(GetKeyRecordNo(found));
  return 1;
}

int32_t TBmxAccessor::LocateRecord2(uint8_t indexNo, const uint8_t* key, bool& exact) {
  TBmxRelation* relation = GetRelation();
  TRelationLock lock(*relation, false);
  if (lock.Result < 0) return lock.Result;
  if (!relation->CheckIndexOpen(indexNo, false)) return -err::DamagedIndex;
  TBmxIndexFile* index = relation->GetIndexFile(indexNo);
  const int32_t savedRecord = RecordNo;
  const int32_t savedSequence = SequenceNo;
  const TBmxLongIndexInfo savedKey = CurrentKey;
  const int32_t size = index->GetStoredKeySize();
  uint8_t* found = index->GetWorkInfo(1);
  std::copy(key, key + size, found);
  int32_t result = 0;
  int16_t r = index->Suche_Index(found);
  if (r < 0) result = r;
  const TLongIndexVector& vector = index->GetIV();
  while (r == 0) {
    if (exact && !relation->IsSameIndexInfo(key, found, vector)) break;
    GotoRecord(GetKeyRecordNo(found));
    if (IsValidRecord()) {
      result = RecordNo;
      if (!exact) exact = relation->IsSameIndexInfo(key, found, vector);
      break;
    }
    r = index->Naechster_Index(found);
    if (r < 0) result = r;
  }
  if (result <= 0) {
    RecordNo = savedRecord;
    SequenceNo = savedSequence;
    CurrentKey = savedKey;
    RecBufValid = false;
  }
  return result;
}

int16_t TBmxAccessor::FirstLinked(TBmxAccessor& master, const TLongIndexVector& vector, uint8_t indexNo) {
  TBmxRelation* relation = GetRelation();
  if (AccessType != IndexZgr || IndexNo != indexNo) {
    const int16_t r = SetAccess(IndexZgr, indexNo);
    if (r < 0) return r;
  }
  TBmxIndexFile* index = relation->GetIndexFile(indexNo);
  uint8_t* wanted = index->GetWorkInfo(0);
  ClearIndexInfoKey(wanted, KeySize);
  master.CalcIndexInfo(vector, wanted);
  SetKeyRecordNo(wanted, 0);
  std::copy(wanted, wanted + KeySize, CurrentKey.begin());
  const int16_t r = index->Suche_Index(CurrentKey.data());
  if (r == 0 && relation->IsSameIndexInfo(wanted, CurrentKey.data(), vector)) {
    RecordNo = GetKeyRecordNo(CurrentKey.data());
    SequenceNo = -1;
    RecBufValid = false;
    RecordDeleted = false;
    return 0;
  }
  ToBoT();
  return r < 0 ? r : int16_t(-err::RecNotFound);
}

int16_t TBmxAccessor::NextLinked(const TLongIndexVector& vector, uint8_t indexNo) {
  TBmxRelation* relation = GetRelation();
  if (AccessType != IndexZgr || IndexNo != indexNo || RecordNo < 1) {
    ToBoT();
    return -err::RecNotFound;
  }
  TBmxIndexFile* index = relation->GetIndexFile(indexNo);
  uint8_t* previous = index->GetWorkInfo(0);
  std::copy(CurrentKey.begin(), CurrentKey.end(), previous);
  const int16_t r = index->Naechster_Index(CurrentKey.data());
  if (r == 0 && relation->IsSameIndexInfo(previous, CurrentKey.data(), vector)) {
    const int32_t recordNo = GetKeyRecordNo(CurrentKey.data());
    if (recordNo == GetKeyRecordNo(previous)) {
      GetServices()->SetLastError(err::DamagedIndex, index->GetIndexName());
      return -err::DamagedIndex;
    }
    RecordNo = recordNo;
    SequenceNo = -1;
    RecBufValid = false;
    RecordDeleted = false;
    return 0;
  }
  ToBoT();
  return r < 0 ? r : int16_t(-err::RecNotFound);
}

// --- Access order and ranges -------------------------------------------------------------------------

int16_t TBmxAccessor::SetAccess(TBmxAccessType accessType, int16_t indexNo) {
  TBmxRelation* relation = GetRelation();
  if (accessType == MarkZgr || indexNo == -2) {
    AccessType = MarkZgr;
    IndexNo = NoIndexNo;
    AdjustIndexInfos();
    const int32_t position = Marks->FindSequence(RecordNo);
    if (position >= 0) {
      SequenceNo = position + 1;
    } else if (First() < 0) {
      ToBoT();
    }
    return 0;
  }
  if (accessType == NummerZgr || indexNo == -1) {
    AccessType = NummerZgr;
    IndexNo = NoIndexNo;
    AdjustIndexInfos();
    SequenceNo = RecordNo;
    return 0;
  }
  if (accessType == NoZgr) {
    AccessType = NoZgr;
    IndexNo = NoIndexNo;
    AdjustIndexInfos();
    return 0;
  }
  if (indexNo < 0 || indexNo > 254 || !relation->CheckIndexOpen(uint8_t(indexNo), true)) return -err::DamagedIndex;
  AccessType = IndexZgr;
  IndexNo = uint8_t(indexNo);
  AdjustIndexInfos();
  SequenceNo = -1;
  // The key is the current record's: the record being appended, or one
  // read from the relation. Without such a record the walk starts from no
  // record at all rather than from a key of an unread buffer.
  if (OnWorkBuffer()) {
    relation->CalcIndexInfo(TConstRecordBuffer(WorkPtr, std::size_t(RecordSize)),
                            relation->GetIndexFile(IndexNo)->GetIV(), CurrentKey.data(), RecordNo);
  } else if (RecordNo > 0 && RecBufValid) {
    relation->CalcIndexInfo(TConstRecordBuffer(CurBuf, std::size_t(RecordSize)),
                            relation->GetIndexFile(IndexNo)->GetIV(), CurrentKey.data(), RecordNo);
  } else if (RecordNo <= 0 || UpdateRecBuf() != 0) {
    ToBoT();
  }
  return 0;
}

void TBmxAccessor::SetBestAccess(const std::string& condition) {
  if (AccessType == MarkZgr || HasRange()) return;
  TBmxRelation* relation = GetRelation();
  TBmxCoreSolver* solver = GetServices()->GetSolver();
  if (!solver) return;
  const TBmxAccessType savedType = AccessType;
  const uint8_t savedIndex = IndexNo;
  int16_t firstCandidate = int16_t(IndexNo);
  int16_t lastCandidate = int16_t(IndexNo);
  if (AccessType == NummerZgr || (AccessType == IndexZgr && IndexNo == 0)) {
    firstCandidate = relation->GetFirstIndexNo();
    lastCandidate = relation->GetLastIndexNo();
  } else if (AccessType != IndexZgr) {
    return;
  }
  // The rating sets the range of the context's primary accessor: this one,
  // through a context of its own for the time of the rating.
  TBmxDbContext rating(Session, false);
  rating.AddAccessor(this);
  TBmxDbContext* previous = solver->SetContext(&rating);
  struct TRestore {
    TBmxCoreSolver* Solver;
    TBmxDbContext* Previous;
    TBmxDbContext& Rating;
    ~TRestore() {
      Solver->ActivateIndexRating(false);
      Solver->SetContext(Previous);
      Rating.ForgetAll();
    }
  } restore{solver, previous, rating};
  solver->ActivateIndexRating(true);
  int16_t best = -1;
  int16_t bestPriority = 0;
  for (int16_t n = firstCandidate; n <= lastCandidate; ++n) {
    if (n < 0 || !relation->CheckIndexOpen(uint8_t(n), false)) continue;
    if (SetAccess(IndexZgr, n) < 0) continue;
    solver->ClearPriority();
    solver->TestSelektion(0, condition, 0);
    const int16_t priority = solver->GetPriority();
    if (HasRange() && priority > bestPriority) {
      best = n;
      bestPriority = priority;
    }
  }
  if (bestPriority > 0) {
    SetAccess(IndexZgr, best);
    solver->ClearPriority();
    solver->TestSelektion(0, condition, 0);
  } else {
    SetAccess(savedType, savedType == IndexZgr ? int16_t(savedIndex) : int16_t(-1));
  }
}

void TBmxAccessor::SetRange(uint8_t, const uint8_t* lower, const uint8_t* upper) {
  if (lower)
    std::copy(lower, lower + KeySize, Lower.begin());
  else
    SetKeyRecordNo(Lower.data(), 0);
  if (upper)
    std::copy(upper, upper + KeySize, Upper.begin());
  else
    SetKeyRecordNo(Upper.data(), 0);
}

int16_t TBmxAccessor::SetRange(uint8_t indexNo, std::u16string_view lowerText, std::u16string_view upperText,
                               char16_t separator) {
  TBmxRelation* relation = GetRelation();
  if (!lowerText.empty()) relation->CalcRangeInfo(AccessType, indexNo, lowerText, Lower.data(), separator, true);
  if (!upperText.empty()) relation->CalcRangeInfo(AccessType, indexNo, upperText, Upper.data(), separator, false);
  return 0;
}

void TBmxAccessor::ClearRange() {
  SetKeyRecordNo(Lower.data(), 0);
  SetKeyRecordNo(Upper.data(), 0);
}

bool TBmxAccessor::HasRange() const { return GetKeyRecordNo(Lower.data()) > 0 || GetKeyRecordNo(Upper.data()) > 0; }

void TBmxAccessor::GetRange(TBmxLongIndexInfo& lower, TBmxLongIndexInfo& upper) const {
  lower = Lower;
  upper = Upper;
}

int16_t TBmxAccessor::TestRange(uint8_t indexNo, const uint8_t* key, bool upper, bool lower) {
  return GetRelation()->TestFilterRange(indexNo, lower ? Lower.data() : nullptr, key, upper ? Upper.data() : nullptr);
}

void TBmxAccessor::ExchangeFilter(TBmxSearchConditionRef condition, TBmxSearchConditionRef& old) {
  old = std::move(Filter);
  Filter = std::move(condition);
}

void TBmxAccessor::SetBookmarks(std::unique_ptr<TBmxBookmarkList> list) {
  Marks = list ? std::move(list) : std::make_unique<TBmxBookmarkList>(MarksCapacity);
}

std::unique_ptr<TBmxBookmarkList> TBmxAccessor::ExchangeBookmarks(std::unique_ptr<TBmxBookmarkList> list) {
  std::unique_ptr<TBmxBookmarkList> old = std::move(Marks);
  Marks = list ? std::move(list) : std::make_unique<TBmxBookmarkList>(MarksCapacity);
  return old;
}

int16_t TBmxAccessor::SortBookmarks(std::string_view indexText) {
  int16_t result = 0;
  if (!indexText.empty())
    result = GetRelation()->SortBookmarks(indexText, *Marks);
  else
    Marks->Sort();
  if (AccessType == MarkZgr) SequenceNo = -1;
  return result;
}

void TBmxAccessor::Reset() {
  ToBoT();
  Marks->Clear();
  FullTextResult.reset();
}

// --- Saving and taking over state ----------------------------------------------------------------------

void TBmxAccessor::Push() {
  // One block: key size, upper, lower, current key, index, access, valid,
  // sequence and record number.
  std::vector<uint8_t> block(4 + 3 * std::size_t(KeySize) + 3 + 8);
  uint8_t* p = block.data();
  std::memcpy(p, &KeySize, 4);
  p += 4;
  std::memcpy(p, Upper.data(), std::size_t(KeySize));
  p += KeySize;
  std::memcpy(p, Lower.data(), std::size_t(KeySize));
  p += KeySize;
  std::memcpy(p, CurrentKey.data(), std::size_t(KeySize));
  p += KeySize;
  *p++ = IndexNo;
  *p++ = uint8_t(AccessType);
  *p++ = RecBufValid ? 1 : 0;
  std::memcpy(p, &SequenceNo, 4);
  std::memcpy(p + 4, &RecordNo, 4);
  GetServices()->GetStack().Push(block.data(), uint32_t(block.size()));
}

void TBmxAccessor::Pop() {
  TBmxStack& stack = GetServices()->GetStack();
  std::vector<uint8_t> block(stack.StackGetTopSize());
  if (block.size() < 4) throw EBmxStackError("Accessor state expected on the stack");
  stack.Pop(block.data(), uint32_t(block.size()));
  int32_t size = 0;
  std::memcpy(&size, block.data(), 4);
  if (size < 4 || block.size() != 4 + 3 * std::size_t(size) + 11)
    throw EBmxStackError("Accessor state expected on the stack");
  const uint8_t* p = block.data() + 4 + 3 * std::size_t(size);
  IndexNo = p[0];
  AccessType = TBmxAccessType(p[1]);
  RecBufValid = p[2] != 0;
  std::memcpy(&SequenceNo, p + 3, 4);
  std::memcpy(&RecordNo, p + 7, 4);
  KeySize = size;
  const uint8_t* keys = block.data() + 4;
  Upper.assign(keys, keys + size);
  Lower.assign(keys + size, keys + 2 * size);
  CurrentKey.assign(keys + 2 * size, keys + 3 * size);
  RecBufValid = false;
}

void TBmxAccessor::TakeOver(TBmxAccessor& source, TBmxTakeOverMode mode) {
  source.GetRecordPtr();
  RecordNo = source.RecordNo;
  SequenceNo = source.SequenceNo;
  RecBufValid = source.RecBufValid;
  const std::size_t n = std::size_t(std::min(RecordSize, source.RecordSize));
  std::memcpy(CurBuf, source.CurBuf, n);
  PendingBlobs = source.PendingBlobs;
  EditRecordNo = source.EditRecordNo;
  std::memcpy(WorkPtr, source.WorkPtr, n);
  EditState = source.EditState;
  if (mode == tomIgnore) return;
  AccessType = source.AccessType;
  IndexNo = source.IndexNo;
  KeySize = source.KeySize;
  CurrentKey = source.CurrentKey;
  Lower = source.Lower;
  Upper = source.Upper;
  if (mode == tomCopy) {
    Marks->CopyFrom(*source.Marks);
  } else {
    Marks = std::move(source.Marks);
    source.Marks = std::make_unique<TBmxBookmarkList>(MarksCapacity);
  }
}

// --- Relation events ------------------------------------------------------------------------------------

void TBmxAccessor::RowDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  KeyFromIndexRecordNo = 0;
  TBmxRelation* relation = GetRelation();
  // Deleting the last record moves nothing.
  const bool moved = movedRecordNo > 0 && movedRecordNo != deletedRecordNo;
  if (EditState == esEdit && EditRecordNo == deletedRecordNo) {
    // The edited record is gone: the edit must not post onto the record
    // that took its number.
    EditRecordNo = -1;
  } else if (moved && EditRecordNo == movedRecordNo) {
    EditRecordNo = deletedRecordNo;
  }
  if (moved && SavedRecordNo == movedRecordNo) SavedRecordNo = deletedRecordNo;
  if (RecordNo == deletedRecordNo) {
    if (AccessType == NummerZgr) {
      const int32_t count = relation->GetRecordCount();
      if (count == 0) {
        ToBoT();
      } else {
        if (RecordNo > count) RecordNo = count;
        RecBufValid = false;
      }
    } else {
      if (Next() < 0 && Prior() < 0) ToBoT();
      if (moved && RecordNo == movedRecordNo) {
        RecordNo = deletedRecordNo;
        if (AccessType == IndexZgr) SetKeyRecordNo(CurrentKey.data(), deletedRecordNo);
      }
    }
    RecordDeleted = true;
  } else if (moved && RecordNo == movedRecordNo) {
    RecordNo = deletedRecordNo;
    if (AccessType == IndexZgr) SetKeyRecordNo(CurrentKey.data(), deletedRecordNo);
  }
  Marks->Delete(deletedRecordNo);
  if (moved) {
    const int32_t at = Marks->Find(movedRecordNo);
    if (at >= 0) Marks->SetItem(at, deletedRecordNo);
  }
  // Positions behind the deleted record moved up one.
  SequenceNo = RecordNo < 0 ? -1 : (AccessType == NummerZgr ? RecordNo : -1);
  if (OnRecordDeleted) OnRecordDeleted(*this, deletedRecordNo, movedRecordNo);
}

void TBmxAccessor::RowModified(int32_t recordNo) {
  KeyFromIndexRecordNo = 0;
  if (recordNo == RecordNo) {
    RecBufValid = false;
    // The walk goes on from the current key, which must be the record's
    // new key.
    if (AccessType == IndexZgr && RecordNo > 0) UpdateRecBuf();
  }
  if (OnRelationChanged) OnRelationChanged();
}

void TBmxAccessor::RelationChanged() {
  KeyFromIndexRecordNo = 0;
  RecBufValid = false;
  Ahead.Count = 0;
  UniqueSeen = {};
  // A relation that opened or was restructured may have another record
  // size than when this accessor was made.
  FitRecordSize();
  if (OnRelationChanged) OnRelationChanged();
}

void TBmxAccessor::RelationEmptied() {
  Ahead.Count = 0;
  UniqueSeen = {};
  Reset();
  if (OnRelationEmptied) OnRelationEmptied();
}

void TBmxAccessor::CanDeleteIndex(uint8_t indexNo, bool& allowed) {
  if (Session->GetAccessor(RltnIdx) != this && AccessType == IndexZgr && IndexNo == indexNo) allowed = false;
}

void TBmxAccessor::IndexDeleted(uint8_t indexNo) {
  Ahead.Count = 0;
  UniqueSeen = {};
  if (AccessType != IndexZgr) return;
  if (IndexNo == indexNo) {
    AccessType = NummerZgr;
    IndexNo = NoIndexNo;
    KeySize = 4;
    CurrentKey.assign(4, 0);
    Lower.assign(4, 0);
    Upper.assign(4, 0);
    SequenceNo = RecordNo;
  } else if (IndexNo > indexNo) {
    --IndexNo;
  }
}

bool TBmxAccessor::IsEditingRecord(int32_t recordNo) { return EditState == esEdit && recordNo == RecordNo; }

// --- Editing ---------------------------------------------------------------------------------------------

int16_t TBmxAccessor::RecordError(int16_t result) {
  if (result < 0) GetServices()->SetLastError(int16_t(-result), GetRelation()->GetName());
  return result;
}

int16_t TBmxAccessor::DoInitRecord(uint8_t* buffer) {
  TBmxRelation* relation = GetRelation();
  RecordNo = 0;
  PendingBlobs.clear();
  std::memset(buffer, 0, std::size_t(RecordSize));
  TRecordBuffer span(buffer, std::size_t(RecordSize));
  int16_t r = relation->InitRecord(span);
  if (r < 0) return r;
  r = CalcCalculatedFields(*Session, RltnIdx, span,
                           CalculationPurposeSet(clpInitialization) | CalculationPurposeSet(clpAppending) |
                               CalculationPurposeSet(clpUpdating));
  return r < 0 ? r : int16_t(0);
}

int16_t TBmxAccessor::Append() {
  TBmxRelation* relation = GetRelation();
  if ((relation->GetRights() & RightAppend) == 0) {
    GetServices()->SetLastError(err::IllegalOperation, "");
    return -err::IllegalOperation;
  }
  if (EditState != esBrowse) Cancel();
  SavedRecordNo = RecordNo;
  RecBufValid = false;
  const int16_t r = DoInitRecord(WorkPtr);
  if (r < 0) {
    RecordNo = SavedRecordNo;
    return r;
  }
  EditRecordNo = 0;
  EditState = esAppend;
  SequenceNo = -2;
  return 0;
}

int16_t TBmxAccessor::AppendDuplicate() {
  TBmxRelation* relation = GetRelation();
  if ((relation->GetRights() & RightAppend) == 0) {
    GetServices()->SetLastError(err::IllegalOperation, "");
    return -err::IllegalOperation;
  }
  const uint8_t* current = GetRecordPtr();
  if (ReadFailure() < 0) return ReadFailure();
  const std::vector<uint8_t> source(current, current + RecordSize);
  int16_t r = Append();
  if (r < 0) return r;
  TConstRecordBuffer from(source);
  const int16_t level = relation->GetFileVersion();
  std::unique_ptr<TRelationLock> lock;
  for (int32_t c = 1; c <= relation->GetColumnCount() && r >= 0; ++c) {
    const TBmxColumnDef& def = *relation->GetColumnDef(c);
    if (def.ColumnType == bctRecordId) continue;
    if (IsLargeColumn(def.ColumnType)) {
      if (!lock) {
        lock = std::make_unique<TRelationLock>(*relation, false);
        if (lock->Result < 0) return lock->Result;
      }
      if (def.ColumnType == bctMemo) {
        std::string text;
        r = relation->ReadMemoString(from, c, text, -1, false);
        if (r >= 0) r = SetMemo(c, text);
      } else if (def.ColumnType == bctBlob) {
        std::string data;
        r = relation->ReadBlobData(from, c, data);
        if (r >= 0) r = SetBlob(c, data);
      } else {
        // A wide memo travels as wide text: as blob bytes it would reach
        // the table in the wrong field of the pending value.
        std::u16string text;
        r = relation->ReadBlobDataWide(from, c, text);
        if (r >= 0) r = SetWideMemo(c, text);
      }
      continue;
    }
    TBmxVariant value;
    ReadBmxVariant(from, def.ColumnType, uint32_t(def.Position), uint32_t(def.Size), def.GetHasNullByte(), level,
                   value);
    WriteBmxVariant(TRecordBuffer(WorkPtr, std::size_t(RecordSize)), def.ColumnType, uint32_t(def.Position),
                    uint32_t(def.Size), def.GetHasNullByte(), level, value);
  }
  return r < 0 ? r : int16_t(0);
}

int16_t TBmxAccessor::Edit() {
  TBmxRelation* relation = GetRelation();
  if ((relation->GetRights() & RightEdit) == 0) {
    GetServices()->SetLastError(err::NoWritePermission, relation->GetName());
    return -err::NoWritePermission;
  }
  if (EditState != esBrowse) Cancel();
  if (RecordNo < 1) return RecordError(-err::RecNotFound);
  int16_t r = relation->CheckEdit(RecordNo, this);
  if (r < 0) return RecordError(r);
  r = UpdateRecBuf();
  if (r < 0) {
    relation->EndEdit(RecordNo);
    return RecordError(r);
  }
  std::memcpy(WorkPtr, CurBuf, std::size_t(RecordSize));
  EditRecordNo = RecordNo;
  EditState = esEdit;
  return 0;
}

int16_t TBmxAccessor::Post() {
  TBmxRelation* relation = GetRelation();
  switch (EditState) {
    case esEdit: {
      if (EditRecordNo <= 0 || EditRecordNo > relation->GetRecordCount() || EditRecordNo != RecordNo)
        return RecordError(-err::RecNotFound);
      // The stored record is the old record of the replacement.
      if (!RecBufValid) {
        const int16_t r = UpdateRecBuf();
        if (r < 0) return r;
      }
      const int16_t r = ReplaceRecord(TConstRecordBuffer(CurBuf, std::size_t(RecordSize)));
      if (r < 0) return r;
      relation->EndEdit(EditRecordNo);
      ResetWorkBuffer();
      EditState = esBrowse;
      RecBufValid = false;
      return 0;
    }
    case esAppend: {
      const int16_t r = AppendRecord();
      if (r < 0) return r;
      ResetWorkBuffer();
      EditState = esBrowse;
      RecBufValid = false;
      return 0;
    }
    case esBrowse: break;
  }
  return -err::RecNotFound;
}

int16_t TBmxAccessor::AppendRecord() {
  TBmxRelation* relation = GetRelation();
  if ((relation->GetRights() & RightAppend) == 0) {
    GetServices()->SetLastError(err::IllegalOperation, "");
    return -err::IllegalOperation;
  }
  TRecordBuffer record = GetRecordSpan();
  int16_t r = CalcCalculatedFields(*Session, RltnIdx, record,
                                   CalculationPurposeSet(clpAppending) | CalculationPurposeSet(clpUpdating));
  if (r < 0) return r;
  r = relation->AppendRecord(record, &PendingBlobs);
  if (r <= 0) return r;
  // Appended records take the next number; the 16-bit answer cannot carry
  // numbers above 32767.
  RecordNo = relation->GetRecordCount();
  SequenceNo = -1;
  RecBufValid = false;
  RecordDeleted = false;
  return 0;
}

int16_t TBmxAccessor::ReplaceRecord(TConstRecordBuffer original) {
  TBmxRelation* relation = GetRelation();
  TRelationLock lock(*relation, true);
  if (lock.Result < 0) return lock.Result;
  const int16_t r =
      relation->ReplaceRecord(original, TRecordBuffer(WorkPtr, std::size_t(RecordSize)), &PendingBlobs, RecordNo);
  if (r < 0) return r;
  return lock.End();
}

int16_t TBmxAccessor::WriteTo(int32_t recordNo) {
  TBmxRelation* relation = GetRelation();
  if (recordNo < 0 || recordNo > relation->GetRecordCount()) return -err::RecNotFound;
  int16_t result;
  if (recordNo == 0) {
    result = AppendRecord();
  } else {
    std::vector<uint8_t> stored(std::size_t(RecordSize), 0);
    result = relation->ReadRecord(recordNo, stored);
    if (result == 0) result = relation->ReplaceRecord(stored, GetRecordSpan(), &PendingBlobs, recordNo);
  }
  PendingBlobs.clear();
  return result;
}

int16_t TBmxAccessor::Cancel() {
  TBmxRelation* relation = GetRelation();
  switch (EditState) {
    case esEdit:
      if (EditRecordNo > 0) relation->EndEdit(EditRecordNo);
      ResetWorkBuffer();
      EditState = esBrowse;
      RecBufValid = false;
      break;
    case esAppend: {
      if (relation->GetHasRecordId()) {
        int32_t id = 0;
        if (relation->GetRecordId(TConstRecordBuffer(WorkPtr, std::size_t(RecordSize)), id) >= 0 && id > 0)
          relation->CancelAutoNum(id);
      }
      RecordNo = std::min(SavedRecordNo, relation->GetRecordCount());
      if (RecordNo == 0) RecordNo = -1;
      SequenceNo = -1;
      ResetWorkBuffer();
      RecBufValid = false;
      EditState = esBrowse;
      break;
    }
    case esBrowse: break;
  }
  return 0;
}

int16_t TBmxAccessor::DeleteRecord() {
  TBmxRelation* relation = GetRelation();
  // A read-only relation has no delete right: reading rights never delete.
  if ((relation->GetRights() & RightDelete) == 0) {
    GetServices()->SetLastError(err::NoWritePermission, relation->GetName());
    return -err::NoWritePermission;
  }
  TRelationLock outer(*relation, true);
  if (outer.Result < 0) return outer.Result;
  if (RecordDeleted || RecordNo < 1) return RecordError(-err::RecNotFound);
  TRelationLock inner(*relation, true);
  if (inner.Result < 0) return inner.Result;
  const int32_t saved = RecordNo;
  // The stored record, not an edited copy: the table removes its keys.
  if (!RecBufValid) {
    const int16_t r = UpdateRecBuf();
    if (r < 0) return r;
  }
  std::vector<uint8_t> record(CurBuf, CurBuf + RecordSize);
  if (Next() < 0 && Prior() < 0) ToBoT();
  const int16_t r = relation->DeleteRecord(record, saved);
  if (r < 0) {
    GotoRecord(saved);
    return r;
  }
  if (const int16_t ended = inner.End(); ended < 0) return ended;
  return outer.End();
}

int16_t TBmxAccessor::InitRecord(bool defaults) {
  if (defaults) {
    const int16_t r = DoInitRecord(CurBuf);
    RecBufValid = true;
    return r;
  }
  PendingBlobs.clear();
  std::memset(CurBuf, 0, std::size_t(RecordSize));
  RecBufValid = true;
  RecordNo = 0;
  return 0;
}

void TBmxAccessor::ResetWorkBuffer() {
  PendingBlobs.clear();
  EditRecordNo = -1;
}

void TBmxAccessor::GetRecord(uint8_t* destination) { std::memcpy(destination, GetRecordPtr(), std::size_t(RecordSize)); }

void TBmxAccessor::SetRecord(const uint8_t* source) { std::memcpy(GetRecordPtr(), source, std::size_t(RecordSize)); }

int16_t TBmxAccessor::GetRecordId(int32_t& id) { return GetRelation()->GetRecordId(GetRecordSpan(), id); }

int16_t TBmxAccessor::SetRecordId(int32_t id) { return GetRelation()->SetRecordId(GetRecordSpan(), id); }

uint8_t* TBmxAccessor::SwitchRecBuffer(uint8_t* buffer) {
  const bool work = OnWorkBuffer();
  Switches.push_back(work);
  uint8_t* old;
  if (work) {
    old = WorkPtr;
    WorkPtr = buffer;
  } else {
    old = CurBuf;
    CurBuf = buffer;
    RecBufValid = true;
  }
  return old;
}

void TBmxAccessor::UnswitchRecBuffer(uint8_t* old) {
  const bool work = Switches.empty() ? OnWorkBuffer() : Switches.back();
  if (!Switches.empty()) Switches.pop_back();
  if (work) {
    WorkPtr = old;
  } else {
    CurBuf = old;
    RecBufValid = false;
  }
}

int16_t CalcCalculatedFields(int16_t sessionHandle, uint16_t slot, TRecordBuffer buffer,
                             TBmxCalculationPurposes purposes) {
  return CalcCalculatedFields(*TBmxLocalSession::GetLocalSession(sessionHandle), slot, buffer, purposes);
}

int16_t CalcCalculatedFields(TBmxLocalSession& localSession, uint16_t slot, TRecordBuffer buffer,
                             TBmxCalculationPurposes purposes) {
  TBmxLocalSession* session = &localSession;
  TBmxRelation* relation = session->GetRelation(slot);
  if (!relation) return 0;
  TBmxAccessor* accessor = relation->HasCalculations(purposes) ? session->GetAccessor(slot) : nullptr;
  if (!accessor) return relation->BerechneFormeln(buffer, purposes);
  // The default accessor reads the buffer for the time of the computation
  // and stands on its own record again afterwards.
  uint8_t* old = accessor->SwitchRecBuffer(buffer.data());
  struct TUnswitch {
    TBmxAccessor* Accessor;
    uint8_t* Old;
    ~TUnswitch() { Accessor->UnswitchRecBuffer(Old); }
  } unswitch{accessor, old};
  return relation->BerechneFormeln(buffer, purposes);
}

// --- Column values -------------------------------------------------------------------------------------------

int16_t TBmxAccessor::GetField(int16_t mode, int32_t column, TBmxVariant& value) {
  TBmxRelation* relation = GetRelation();
  // The key holds the stored values; an edited record may differ.
  if (mode != 3 && !OnWorkBuffer() &&
      relation->GetBmxVariantFromIndex(CurrentKey.data(), IndexNo, AccessType, column, value))
    return 0;
  const int16_t type = relation->GetDataType(column);
  if (type == bctMemo || type == bctBlob) {
    std::string text;
    const int16_t r = type == bctMemo ? GetMemo(column, text, -1) : GetBlob(column, text, -1);
    if (r < 0) return r;
    BmxVariantSetStringValue(value, platform::AnsiToWide(text));
  } else if (type == bctWideMemo) {
    std::u16string text;
    const int16_t r = GetWideMemo(column, text, -1);
    if (r < 0) return r;
    BmxVariantSetStringValue(value, text);
  } else {
    relation->GetField(GetRecordSpan(), column, value);
  }
  return mode == 3 ? int16_t(0) : int16_t(1);
}

int16_t TBmxAccessor::GetBmxVariant(int32_t column, TBmxVariant& value) {
  TBmxRelation* relation = GetRelation();
  const int16_t type = relation->GetDataType(column);
  if (type == bctMemo || type == bctWideMemo) {
    std::u16string text;
    const int16_t r = GetAsStringW(column, text);
    BmxVariantSetStringValue(value, text);
    return r;
  }
  if (type == bctBlob) {
    std::string data;
    const int16_t r = GetBlob(column, data, -1);
    if (r < 0) return r;
    if (data.empty())
      BmxVariantSetBytesValue(value, nullptr, 0, true);
    else
      BmxVariantSetBytesValue(value, data.data(), int64_t(data.size()));
    return 0;
  }
  // A record that cannot be read (a computed value out of range) gives
  // its error, not the values of an unread buffer.
  if (RecordNo > 0 && !OnWorkBuffer() && !RecBufValid)
    if (const int16_t read = UpdateRecBuf(); read < 0) return read;
  relation->GetField(GetRecordSpan(), column, value);
  return 0;
}

int16_t TBmxAccessor::PutField(int32_t column, const TBmxVariant& value) {
  TBmxRelation* relation = GetRelation();
  TRecordBuffer record = GetRecordSpan();
  if (IsLargeColumn(relation->GetDataType(column))) return SetLargeField(column, value);
  return relation->PutField(record, column, value);
}

int16_t TBmxAccessor::SetBmxVariant(int32_t column, const TBmxVariant& value) {
  TBmxRelation* relation = GetRelation();
  const TBmxColumnDef& def = *relation->GetColumnDef(column);
  if (IsLargeColumn(def.ColumnType)) return SetLargeField(column, value);
  const int16_t r = WriteBmxVariant(GetRecordSpan(), def.ColumnType, uint32_t(def.Position), uint32_t(def.Size),
                                    def.GetHasNullByte(), relation->GetFileVersion(), value);
  if (r < 0) GetServices()->SetLastError(int16_t(-r), def.Name);
  return r;
}

int16_t TBmxAccessor::SetLargeField(int32_t column, const TBmxVariant& value) {
  // A null keeps no text: the column reads back empty, as it stores null.
  const bool none = BmxVariantIsNull(value) || BmxVariantIsEmpty(value);
  switch (GetRelation()->GetDataType(column)) {
    case bctMemo: return SetMemo(column, none ? std::string() : BmxVariantGetAsString(value));
    case bctBlob:
      return SetBlob(column, value.Kind == bvkBytes ? BmxVariantGetBytes(value) : std::string());
    case bctWideMemo:
      return SetWideMemo(column, none                      ? std::u16string()
                                 : value.Kind == bvkString ? std::u16string(value.Text)
                                                           : platform::AnsiToWide(BmxVariantGetAsString(value)));
    default: return 0;
  }
}

int16_t TBmxAccessor::GetAsStringA(int32_t column, std::string& text) {
  TBmxRelation* relation = GetRelation();
  int16_t r;
  switch (relation->GetDataType(column)) {
    case bctMemo: r = GetMemo(column, text, -1); break;
    case bctBlob: r = GetBlob(column, text, -1); break;
    case bctWideMemo: {
      std::u16string wide;
      r = GetWideMemo(column, wide, -1);
      text = platform::WideToAnsi(wide);
      break;
    }
    default: return relation->GetAsStringA(GetRecordSpan(), column, text);
  }
  if (r < 0) return r;
  return text.empty() ? int16_t(0) : int16_t(1);
}

int16_t TBmxAccessor::GetAsStringW(int32_t column, std::u16string& text) {
  TBmxRelation* relation = GetRelation();
  int16_t r;
  switch (relation->GetDataType(column)) {
    case bctMemo:
    case bctBlob: {
      std::string narrow;
      r = relation->GetDataType(column) == bctMemo ? GetMemo(column, narrow, -1) : GetBlob(column, narrow, -1);
      text = platform::AnsiToWide(narrow);
      break;
    }
    case bctWideMemo: r = GetWideMemo(column, text, -1); break;
    default: return relation->GetAsStringW(GetRecordSpan(), column, text);
  }
  if (r < 0) return r;
  return text.empty() ? int16_t(0) : int16_t(1);
}

int16_t TBmxAccessor::SetAsStringA(int32_t column, std::string_view text, bool isNull) {
  TBmxRelation* relation = GetRelation();
  switch (relation->GetDataType(column)) {
    case bctMemo: return SetMemo(column, text);
    case bctBlob: return SetBlob(column, text);
    case bctWideMemo: return SetWideMemo(column, platform::AnsiToWide(text));
    default: return relation->SetAsStringA(GetRecordSpan(), column, isNull, text);
  }
}

int16_t TBmxAccessor::SetAsStringW(int32_t column, std::u16string_view text, bool isNull) {
  TBmxRelation* relation = GetRelation();
  switch (relation->GetDataType(column)) {
    case bctMemo: return SetMemo(column, platform::WideToAnsi(text));
    case bctBlob: return SetBlob(column, platform::WideToAnsi(text));
    case bctWideMemo: return SetWideMemo(column, text);
    default: return relation->SetAsStringW(GetRecordSpan(), column, isNull, text);
  }
}

bool TBmxAccessor::GetFieldNative(int32_t column, TBmxNativeVariant& value) {
  return GetRelation()->GetFieldNative(GetRecordSpan(), column, value);
}

void TBmxAccessor::SetFieldNative(int32_t column, bool isNull, const TBmxNativeVariant& value) {
  GetRelation()->SetFieldNative(GetRecordSpan(), column, isNull, value);
}

int16_t TBmxAccessor::GetFieldGeneric(int32_t column, int16_t form, void* destination, int32_t size,
                                      int32_t& defined) {
  return GetRelation()->GetRecordField(GetRecordSpan(), column, form, destination, size, defined);
}

int16_t TBmxAccessor::SetFieldGeneric(int32_t column, int16_t form, const void* source, bool isNull) {
  return GetRelation()->SetRecordField(GetRecordSpan(), column, form, source, isNull);
}

// --- Memo, blob and wide memo -------------------------------------------------------------------------------

int32_t TBmxAccessor::FindPendingBlob(int32_t column) const {
  for (std::size_t i = 0; i < PendingBlobs.size(); ++i)
    if (PendingBlobs[i].ColumnNo == column) return int32_t(i);
  return -1;
}

TBmxBlobData& TBmxAccessor::GetPendingBlob(int32_t column) {
  const int32_t at = FindPendingBlob(column);
  if (at >= 0) return PendingBlobs[std::size_t(at)];
  for (TBmxBlobData& entry : PendingBlobs) {
    if (entry.ColumnNo > 0) continue;
    entry.ColumnNo = column;
    entry.Content.clear();
    entry.WideContent.clear();
    return entry;
  }
  PendingBlobs.push_back(TBmxBlobData{column, {}, {}});
  return PendingBlobs.back();
}

void TBmxAccessor::FreePendingBlob(int32_t position) {
  if (position < 0 || std::size_t(position) >= PendingBlobs.size()) return;
  TBmxBlobData& entry = PendingBlobs[std::size_t(position)];
  entry.ColumnNo = 0;
  entry.Content.clear();
  entry.WideContent.clear();
}

bool TBmxAccessor::HasPendingBlob(int32_t column) const { return OnWorkBuffer() && FindPendingBlob(column) >= 0; }

int32_t TBmxAccessor::PendingLength(const TBmxBlobData& entry, int16_t type, int32_t* blobType) const {
  if (type == bctWideMemo) return int32_t(2 * entry.WideContent.size());
  if (type == bctBlob) {
    if (entry.Content.size() < 2) {
      if (blobType) *blobType = 0;
      return 0;
    }
    if (blobType) *blobType = LoadU16(entry.Content);
    return int32_t(entry.Content.size() - 2);
  }
  return int32_t(entry.Content.size());
}

int32_t TBmxAccessor::InitGetBlob(int32_t column, int32_t, int32_t& blobType) {
  TBmxRelation* relation = GetRelation();
  const int16_t type = relation->GetDataType(column);
  blobType = 0;
  const int32_t at = FindPendingBlob(column);
  if (at >= 0) {
    const int32_t length = PendingLength(PendingBlobs[std::size_t(at)], type, &blobType);
    if (length > 0) {
      BlobColumn = column;
      BlobWriting = false;
      BlobFromFile = false;
    }
    return length;
  }
  if (!IsLargeColumn(type)) {
    GetServices()->SetLastError(err::BlobFieldExpected, relation->GetFieldName(column));
    return -err::BlobFieldExpected;
  }
  TRelationLock lock(*relation, false);
  if (lock.Result < 0) return lock.Result;
  TConstRecordBuffer record = GetRecordSpan();
  TBmxBlobData& entry = GetPendingBlob(column);
  const int32_t position = int32_t(&entry - PendingBlobs.data());
  int16_t r;
  if (type == bctMemo)
    r = relation->ReadMemoString(record, column, entry.Content, -1, false);
  else if (type == bctBlob)
    r = relation->ReadBlobData(record, column, entry.Content);
  else
    r = relation->ReadBlobDataWide(record, column, entry.WideContent);
  const int32_t length = r < 0 ? r : PendingLength(entry, type, &blobType);
  if (length <= 0) {
    FreePendingBlob(position);
    return length;
  }
  BlobColumn = column;
  BlobWriting = false;
  BlobFromFile = true;
  return length;
}

bool TBmxAccessor::GetBlobChunk(int32_t offset, int32_t count, void* destination) {
  const int32_t at = FindPendingBlob(BlobColumn);
  if (BlobColumn == 0 || at < 0 || count < 0) return false;
  const TBmxBlobData& entry = PendingBlobs[std::size_t(at)];
  const int16_t type = GetRelation()->GetDataType(BlobColumn);
  const uint8_t* bytes;
  int64_t size;
  int64_t start = offset;
  if (type == bctWideMemo) {
    bytes = reinterpret_cast<const uint8_t*>(entry.WideContent.data());
    size = int64_t(entry.WideContent.size()) * 2;
  } else {
    bytes = reinterpret_cast<const uint8_t*>(entry.Content.data());
    size = int64_t(entry.Content.size());
    if (type == bctBlob) start += 2;
  }
  if (start < 0 || start + count > size) return false;
  std::memcpy(destination, bytes + start, std::size_t(count));
  return true;
}

void TBmxAccessor::DoneGetBlob() {
  if (BlobColumn != 0 && !BlobWriting && BlobFromFile) FreePendingBlob(FindPendingBlob(BlobColumn));
  BlobColumn = 0;
  BlobFromFile = false;
}

int16_t TBmxAccessor::InitSetBlob(int32_t column, int32_t size) {
  TBmxRelation* relation = GetRelation();
  const int16_t type = relation->GetDataType(column);
  if (!IsLargeColumn(type)) {
    GetServices()->SetLastError(err::BlobFieldExpected, relation->GetFieldName(column));
    return -err::BlobFieldExpected;
  }
  if (size < 0) size = 0;
  TBmxBlobData& entry = GetPendingBlob(column);
  if (type == bctWideMemo)
    entry.WideContent.assign(std::size_t(size / 2), u'\0');
  else
    entry.Content.assign(std::size_t(size), '\0');
  if (size > 0) {
    BlobColumn = column;
    BlobWriting = true;
    BlobFromFile = false;
  }
  return 0;
}

bool TBmxAccessor::SetBlobChunk(int32_t offset, int32_t count, const void* source) {
  const int32_t at = FindPendingBlob(BlobColumn);
  if (BlobColumn == 0 || !BlobWriting || at < 0 || offset < 0 || count < 0) return false;
  TBmxBlobData& entry = PendingBlobs[std::size_t(at)];
  if (GetRelation()->GetDataType(BlobColumn) == bctWideMemo) {
    if (int64_t(offset) + count > int64_t(entry.WideContent.size()) * 2) return false;
    std::memcpy(reinterpret_cast<uint8_t*>(entry.WideContent.data()) + offset, source, std::size_t(count));
  } else {
    if (int64_t(offset) + count > int64_t(entry.Content.size())) return false;
    std::memcpy(entry.Content.data() + offset, source, std::size_t(count));
  }
  return true;
}

void TBmxAccessor::DoneSetBlob() {
  BlobColumn = 0;
  BlobWriting = false;
}

int16_t TBmxAccessor::GetMemo(int32_t column, std::string& text, int32_t maxLength) {
  text.clear();
  int32_t blobType = 0;
  const int32_t length = InitGetBlob(column, -1, blobType);
  if (length <= 0) return length < 0 ? int16_t(length) : int16_t(0);
  const int32_t n = maxLength < 0 ? length : std::min(length, maxLength);
  text.resize(std::size_t(n));
  GetBlobChunk(0, n, text.data());
  DoneGetBlob();
  return 0;
}

int16_t TBmxAccessor::GetBlob(int32_t column, std::string& data, int32_t maxLength) {
  data.clear();
  int32_t blobType = 0;
  const int32_t length = InitGetBlob(column, -1, blobType);
  if (length <= 0) return length < 0 ? int16_t(length) : int16_t(0);
  int32_t n = length + 2;
  if (maxLength >= 0) n = std::min(n, maxLength);
  data.resize(std::size_t(n));
  GetBlobChunk(-2, n, data.data());
  DoneGetBlob();
  return 0;
}

int16_t TBmxAccessor::GetWideMemo(int32_t column, std::u16string& text, int32_t maxChars) {
  text.clear();
  int32_t blobType = 0;
  const int32_t length = InitGetBlob(column, -1, blobType);
  if (length <= 0) return length < 0 ? int16_t(length) : int16_t(0);
  int32_t n = length / 2;
  if (maxChars >= 0) n = std::min(n, maxChars);
  text.resize(std::size_t(n));
  GetBlobChunk(0, 2 * n, text.data());
  DoneGetBlob();
  return 0;
}

int16_t TBmxAccessor::SetMemo(int32_t column, std::string_view text) {
  const int16_t r = InitSetBlob(column, int32_t(text.size()));
  if (r < 0) return r;
  if (!text.empty()) SetBlobChunk(0, int32_t(text.size()), text.data());
  DoneSetBlob();
  return 0;
}

int16_t TBmxAccessor::SetBlob(int32_t column, std::string_view data) { return SetMemo(column, data); }

int16_t TBmxAccessor::SetWideMemo(int32_t column, std::u16string_view text) {
  TBmxRelation* relation = GetRelation();
  if (!IsLargeColumn(relation->GetDataType(column))) {
    GetServices()->SetLastError(err::BlobFieldExpected, relation->GetFieldName(column));
    return -err::BlobFieldExpected;
  }
  GetPendingBlob(column).WideContent.assign(text);
  return 0;
}

int32_t TBmxAccessor::GetBlobSize(int32_t column) {
  TBmxRelation* relation = GetRelation();
  const int16_t type = relation->GetDataType(column);
  if (HasPendingBlob(column)) {
    const TBmxBlobData& entry = PendingBlobs[std::size_t(FindPendingBlob(column))];
    if (type == bctWideMemo) return int32_t(entry.WideContent.size() * 2);
    if (type == bctMemo || type == bctBlob) return int32_t(entry.Content.size());
    return -err::UnknownFieldType;
  }
  TRelationLock lock(*relation, false);
  if (lock.Result < 0) return lock.Result;
  const int32_t r = relation->GetBlobLength(GetRecordSpan(), column);
  if (r < 0) GetServices()->SetLastError(int16_t(-r), relation->GetFieldName(column));
  return r;
}

int32_t TBmxAccessor::GetBlobType(int32_t column) {
  TBmxRelation* relation = GetRelation();
  const int32_t at = FindPendingBlob(column);
  if (at >= 0) {
    const TBmxBlobData& entry = PendingBlobs[std::size_t(at)];
    return relation->GetDataType(column) == bctBlob && entry.Content.size() >= 2 ? LoadU16(entry.Content) : 0;
  }
  TRelationLock lock(*relation, false);
  if (lock.Result < 0) return lock.Result;
  const int32_t r = relation->GetBlobType(GetRecordSpan(), column);
  if (r < 0) GetServices()->SetLastError(int16_t(-r), relation->GetFieldName(column));
  return r;
}

// --- Record transfer -------------------------------------------------------------------------------------------

int16_t TBmxAccessor::AssignFieldFrom(int32_t column, TBmxAccessor& source, int32_t sourceColumn) {
  TBmxRelation* relation = GetRelation();
  const TBmxColumnDef& def = *relation->GetColumnDef(column);
  if (def.ColumnType == bctMemo || def.ColumnType == bctBlob) {
    std::string text;
    const int16_t r = source.GetAsStringA(sourceColumn, text);
    if (r < 0) return r;
    return SetAsStringA(column, text, r == 0);
  }
  if (def.ColumnType == bctWideMemo) {
    std::u16string text;
    const int16_t r = source.GetAsStringW(sourceColumn, text);
    if (r < 0) return r;
    return SetAsStringW(column, text, r == 0);
  }
  TBmxVariant value;
  const int16_t r = source.GetBmxVariant(sourceColumn, value);
  if (r < 0) return r;
  if (!IsAllowedVariantValue(def, value)) {
    GetServices()->SetLastError(err::TypeMismatch, GetTypeName(value.Kind) + "->" +
                                                      GetTypeName(GetBaseType(def.ColumnType)));
    return -err::TypeMismatch;
  }
  return SetBmxVariant(column, value);
}

int16_t TBmxAccessor::AssignRecordFrom(TBmxAccessor& source, bool withRecordId) {
  TBmxRelation* relation = GetRelation();
  const int32_t count = std::min(relation->GetColumnCount(), source.GetRelation()->GetColumnCount());
  for (int32_t c = 1; c <= count; ++c) {
    if (relation->GetDataType(c) == bctRecordId && !withRecordId) continue;
    const int16_t r = AssignFieldFrom(c, source, c);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxAccessor::AssignRecordFrom(TBmxAccessor& source, const TBmxTransferVector& vector, bool withRecordId) {
  TBmxRelation* relation = GetRelation();
  for (int32_t k = 0; k < vector.Count; ++k) {
    const int32_t target = vector.Destination[std::size_t(k)];
    if (relation->GetDataType(target) == bctRecordId && !withRecordId) continue;
    const int16_t r = AssignFieldFrom(target, source, vector.Source[std::size_t(k)]);
    if (r < 0) return r;
  }
  return 0;
}

int16_t TBmxAccessor::TransferRecordFrom(TBmxAccessor& source, const TBmxTransferVector& vector) {
  int16_t r = TransferRecordFromPass(source, vector, 1);
  if (r < 0) return r;
  r = CalcCalculatedFields(*Session, RltnIdx, GetRecordSpan(),
                           CalculationPurposeSet(clpAppending) | CalculationPurposeSet(clpUpdating));
  if (r < 0) return r;
  r = TransferRecordFromPass(source, vector, 2);
  if (r < 0) return r;
  return TransferRecordFromPass(source, vector, 3);
}

int16_t TBmxAccessor::TransferRecordFromPass(TBmxAccessor& source, const TBmxTransferVector& vector, int32_t pass) {
  TBmxRelation* relation = GetRelation();
  TBmxRelation* from = source.GetRelation();
  int16_t result = 0;
  // The first failure stands: a column that could not be read (a damaged
  // memo, say) must fail the record even when later columns go through,
  // or a restructure would carry the record on without it.
  int16_t failure = 0;
  for (int32_t k = 0; k < vector.Count; ++k) {
    const int32_t target = vector.Destination[std::size_t(k)];
    const int32_t column = vector.Source[std::size_t(k)];
    const bool calculated = relation->GetCalculated(target);
    const bool link = Session->ADLKonvert(source.RltnIdx, RltnIdx, target, column);
    if (pass == 1 && link) continue;
    if (pass == 2 && !calculated) continue;
    if (pass == 3 && !calculated && !link) continue;
    const int16_t targetType = relation->GetDataType(target);
    const int16_t sourceType = from->GetDataType(column);
    if (targetType == bctFloat && sourceType == bctFloat) {
      TBmxVariant value;
      source.GetBmxVariant(column, value);
      result = SetBmxVariant(target, value);
      if (result < 0 && failure == 0) failure = result;
      continue;
    }
    const bool wide = sourceType == bctWideString || sourceType == bctWideMemo;
    std::u16string wideText;
    std::string text;
    const int16_t read = wide ? source.GetAsStringW(column, wideText) : source.GetAsStringA(column, text);
    if (read < 0) {
      if (failure == 0) failure = read;
      continue;
    }
    if (link) {
      if (pass != 3) continue;
      TBmxVariant value;
      const std::u16string t = wide ? wideText : platform::AnsiToWide(text);
      if (t.empty())
        BmxVariantSetNullValue(value);
      else
        BmxVariantSetStringValue(value, t);
      result = PutField(target, value);
      if (result < 0 && failure == 0) failure = result;
      continue;
    }
    result = wide ? SetAsStringW(target, wideText, read == 0) : SetAsStringA(target, text, read == 0);
    if (result < 0 && failure == 0) failure = result;
  }
  return failure < 0 ? failure : result;
}

}  // namespace brenmox
