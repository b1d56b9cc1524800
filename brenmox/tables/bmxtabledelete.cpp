// Deleting a set of records of an engine table at once.
//
// The data file keeps its records dense: a delete moves the table's last
// record into the gap. Deleting many records one by one, from the highest
// down, searches each index for every deleted key and again for every
// moved record, in the order of the record numbers, and a record can move
// more than once. Here the placement the deletes one by one end with is
// worked out first; then every index drops the deleted keys in its own
// order and renumbers each moved record once, and the data file takes the
// last image of every slot once.

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "brenmox/tables/bmxtable.h"

namespace brenmox::bmxtable {

namespace {

// The keys of one index for a batch, laid end to end, with the order in
// which the index is walked.
struct TKeyRun {
  int32_t Size = 0;
  std::vector<uint8_t> Bytes;
  std::vector<uint32_t> Order;
  uint8_t* At(std::size_t i) { return Bytes.data() + i * std::size_t(Size); }
};

// How one renumbered key went: in place, or out and in again.
enum TRenumberWay : uint8_t { rwNone, rwReplaced, rwMoved, rwAdded };

}  // namespace

int16_t TBmxTable::DeleteRecordSet(std::span<const int32_t> numbers) {
  const std::size_t k = numbers.size();
  if (k < 2 || !(Rights & RightDelete) || !GetActive() || !DataFile || HasFulltextIndexes()) return kDeleteRowByRow;
  for (int32_t c = 1; c <= GetColumnCount(); ++c)
    if (IsBlobColumn(c)) return kDeleteRowByRow;
  if (!IntegrityChecksSuspended && OnExecuteDeleteIntegrityRules &&
      (!OnHasDeleteIntegrityRules || OnHasDeleteIntegrityRules(*this)))
    return kDeleteRowByRow;
  // A failure the next write lock reports belongs to the first delete.
  if (PendingError != 0 || BrokenError != 0) return kDeleteRowByRow;
  if (WaitWrite() < 0) {
    Services->ClearLastError();
    return kDeleteRowByRow;
  }
  struct TEnd {
    TBmxTable& Table;
    bool Held = true;
    ~TEnd() {
      if (Held) Table.EndWrite();
    }
  } end{*this};

  const int32_t count = GetRecordCount();
  for (std::size_t i = 0; i < k; ++i)
    if (numbers[i] < 1 || numbers[i] > count || (i > 0 && numbers[i] <= numbers[i - 1])) return kDeleteRowByRow;
  // A record edited elsewhere refuses its delete: the deletes one by one
  // meet the refusal at its row.
  for (const int32_t n : numbers)
    for (IRelationListener* other : Listeners)
      if (other->IsEditingRecord(n)) return kDeleteRowByRow;
  if (LockFile) {
    platform::CriticalSectionLock guard(LockingSection);
    if (RecordLockCount != 0 || WriteCount <= 0 || HeldLock.load() != tltWrite) return kDeleteRowByRow;
    for (const int32_t n : numbers)
      if (OtherSessionLocked(n)) return kDeleteRowByRow;
  }

  // Where each record ends. Deleting d from a table of c records moves
  // record c into d when d < c. Only the last k numbers ever move or are
  // moved from; `tail` holds which original record stands at each of them.
  const int32_t last = count - int32_t(k);
  std::vector<int32_t> tail(k);
  std::iota(tail.begin(), tail.end(), last + 1);
  std::vector<int32_t> movedFrom(k, 0);  // per deleted number: the number moved into it
  std::vector<int32_t> written(k, 0);    // per deleted number: the original record written there
  for (std::size_t i = k, c = std::size_t(count); i-- > 0; --c) {
    const auto d = std::size_t(numbers[i]);
    if (d == c) continue;
    const int32_t record = tail[c - std::size_t(last) - 1];
    movedFrom[i] = int32_t(c);
    written[i] = record;
    if (d > std::size_t(last)) tail[d - std::size_t(last) - 1] = record;
  }

  // Every record involved is read once, in file order: the deleted ones,
  // and those beyond the new end that stay.
  const auto size = std::size_t(GetRecordSize());
  // The deleted records' bytes become the images the deletes are noted
  // with (see the end), without a copy of their own.
  std::unique_ptr<uint8_t[]> deleted = std::make_unique_for_overwrite<uint8_t[]>(k * size);
  std::vector<uint8_t> beyond(k * size);
  std::vector<bool> isDeleted(k, false);  // per number beyond the new end
  for (std::size_t i = 0; i < k; ++i)
    if (numbers[i] > last) isDeleted[std::size_t(numbers[i] - last - 1)] = true;
  for (std::size_t i = 0; i < k; ++i)
    if (ReadStored(numbers[i], TRecordBuffer(deleted.get() + i * size, size)) < 0) {
      Services->ClearLastError();
      return kDeleteRowByRow;
    }
  for (std::size_t j = 0; j < k; ++j) {
    if (isDeleted[j]) continue;
    if (ReadStored(last + 1 + int32_t(j), TRecordBuffer(beyond.data() + j * size, size)) < 0) {
      Services->ClearLastError();
      return kDeleteRowByRow;
    }
  }
  const auto image = [&](int32_t record) { return beyond.data() + std::size_t(record - last - 1) * size; };
  const auto stored = [&](std::size_t i) { return TConstRecordBuffer(deleted.get() + i * size, size); };

  // The records that stay and move: from their number beyond the new end
  // to the gap they fill at last.
  struct TRenumber {
    int32_t Record, To;
  };
  std::vector<TRenumber> renumbers;
  for (std::size_t i = 0; i < k && numbers[i] <= last; ++i) renumbers.push_back({written[i], numbers[i]});

  // --- Index keys, one index after the other. What an index did is kept
  // until the data file holds the records, so that a failure takes it back.
  // The keys themselves are dropped once an index is done, and made again
  // from the records should it have to be taken back.
  struct TIndexWork {
    TBmxIndexFile* Index = nullptr;
    TKeyRun Deleted, Old;
    std::size_t DeletedDone = 0;
    std::vector<TRenumberWay> Ways;
  };
  std::vector<TIndexWork> work;
  const auto deletedKey = [&](TBmxIndexFile& index, std::size_t i, uint8_t* key) {
    CalcIndexInfo(stored(i), index.GetIV(), key, numbers[i]);
  };
  const auto oldKey = [&](TBmxIndexFile& index, std::size_t j, uint8_t* key) {
    CalcIndexInfo(TConstRecordBuffer(image(renumbers[j].Record), size), index.GetIV(), key, renumbers[j].Record);
  };
  const auto newKey = [&](TBmxIndexFile& index, std::size_t j, uint8_t* key) {
    oldKey(index, j, key);
    SetKeyRecordNo(key, renumbers[j].To);
  };
  const auto undoIndex = [&](TIndexWork& w) {
    TBmxIndexFile& index = *w.Index;
    uint8_t* from = index.GetWorkInfo(3);
    uint8_t* to = index.GetWorkInfo(4);
    for (std::size_t j = w.Ways.size(); j-- > 0;) {
      const uint32_t at = w.Old.Order[j];
      oldKey(index, at, to);
      newKey(index, at, from);
      switch (w.Ways[j]) {
        case rwReplaced: index.ReplaceKey(from, to); break;
        case rwMoved:
          index.Loesche_Index(from);
          index.Add_Index(to);
          break;
        case rwAdded: index.Loesche_Index(from); break;
        case rwNone: break;
      }
    }
    for (std::size_t j = w.DeletedDone; j-- > 0;) {
      deletedKey(index, w.Deleted.Order[j], to);
      index.Add_Index(to);
    }
  };
  const auto undoAll = [&] {
    for (auto it = work.rbegin(); it != work.rend(); ++it) {
      it->Index->BeginBulkUpdate();
      undoIndex(*it);
      it->Index->EndBulkUpdate();
    }
    Services->ClearLastError();
  };
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    if (usable < 0) {
      // Row by row, the first delete meets the same index and fails with
      // its read error.
      undoAll();
      return kDeleteRowByRow;
    }
    TBmxIndexFile* index = GetIndexFile(uint8_t(n));
    TIndexWork& w = work.emplace_back();
    w.Index = index;
    const TLongIndexVector& vector = index->GetIV();
    const int32_t keySize = std::max(index->GetStoredKeySize(), 4);
    TBmxKeyPlan plan;
    const bool planned = CompileKeyPlan(vector, plan);
    const auto less = [&](const uint8_t* a, const uint8_t* b) {
      bool unique = true;
      return planned ? plan.Less(a, b, unique) : IndexLess(a, b, unique, vector);
    };
    // Keys made in record order often are in key order already (a key that
    // rises with the record number). Else they are sorted, by the first
    // item's value where a number of up to 32 bits leads the key, by the
    // whole key where those are equal.
    const auto prefixOf = [&](const uint8_t* key) -> uint64_t {
      const TBmxKeyPlan::TItem& item = plan.Items[0];
      const uint8_t* at = key + item.Offset;
      int64_t value = at[0];
      if (item.Kind == TBmxKeyPlan::kpInt16) {
        int16_t v;
        std::memcpy(&v, at, sizeof v);
        value = v;
      } else if (item.Kind == TBmxKeyPlan::kpInt32) {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        value = v;
      }
      uint64_t prefix = uint64_t(value + (int64_t(1) << 32));  // keeps the order, positive
      // From level 4 an undefined value comes before every defined one.
      if (plan.Level >= 4 && item.Flagged) prefix = key[item.Offset + item.FlagPosition - 1] == 0 ? 0 : prefix + (uint64_t(1) << 34);
      return item.Descending ? ~prefix : prefix;
    };
    const bool prefixed = planned && plan.Count >= 1 &&
                          (plan.Items[0].Kind == TBmxKeyPlan::kpByte || plan.Items[0].Kind == TBmxKeyPlan::kpInt16 ||
                           plan.Items[0].Kind == TBmxKeyPlan::kpInt32);
    std::vector<std::pair<uint64_t, uint32_t>> decorated;
    const auto order = [&](TKeyRun& run, std::size_t items) {
      run.Order.resize(items);
      std::iota(run.Order.begin(), run.Order.end(), 0u);
      const auto byKey = [&](uint32_t a, uint32_t b) { return less(run.At(a), run.At(b)); };
      if (std::is_sorted(run.Order.begin(), run.Order.end(), byKey)) return;
      if (!prefixed) {
        std::sort(run.Order.begin(), run.Order.end(), byKey);
        return;
      }
      decorated.resize(items);
      for (std::size_t i = 0; i < items; ++i) decorated[i] = {prefixOf(run.At(i)), uint32_t(i)};
      std::sort(decorated.begin(), decorated.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : less(run.At(a.second), run.At(b.second));
      });
      for (std::size_t i = 0; i < items; ++i) run.Order[i] = decorated[i].second;
    };
    for (TKeyRun* run : {&w.Deleted, &w.Old}) run->Size = keySize;
    // The runs in key order, laid end to end: each index takes them in one
    // pass, a leaf at a time. Only the order stays once a run is sorted;
    // its keys are made again from the records should the index have to be
    // taken back.
    const auto sorted = [&](TKeyRun& from, std::size_t items, std::vector<uint8_t>& to) {
      to.resize(items * std::size_t(keySize));
      for (std::size_t i = 0; i < items; ++i)
        std::memcpy(to.data() + i * std::size_t(keySize), from.At(from.Order[i]), std::size_t(keySize));
      std::vector<uint8_t>().swap(from.Bytes);
    };
    std::vector<uint8_t> oldRun, newRun;
    w.Deleted.Bytes.resize(k * std::size_t(keySize));
    for (std::size_t i = 0; i < k; ++i) deletedKey(*index, i, w.Deleted.At(i));
    order(w.Deleted, k);
    sorted(w.Deleted, k, oldRun);
    std::vector<std::pair<uint64_t, uint32_t>>().swap(decorated);

    // The index is handed the runs a part at a time: between the parts a
    // statement's changes beyond its bound go to the files, so that a batch
    // over an index far larger than the cache keeps no more of it changed
    // in memory than the bound and one part. The key count and uniqueness
    // flag of the bulk update are written before each such step; the pages
    // end the same whatever the parts, as every part leaves what the keys
    // one by one leave.
    const std::size_t part = DeleteSetPartKeys > 0 ? std::size_t(DeleteSetPartKeys) : std::max<std::size_t>(k, 1);
    int16_t early = 0;
    const auto step = [&] {
      index->EndBulkUpdate();
      early = MaybeWriteEarly(2);
      if (early < 0) return false;
      index->BeginBulkUpdate();
      return true;
    };
    index->BeginBulkUpdate();
    bool failed = false;
    for (std::size_t from = 0; from < k && !failed;) {
      if (from > 0 && !step()) break;
      const std::size_t items = std::min(part, k - from);
      int32_t done = 0;
      failed = index->DeleteKeys(oldRun.data() + from * std::size_t(keySize), int32_t(items), done) < 0;
      w.DeletedDone += std::size_t(done);
      from += items;
    }
    const std::size_t moving = renumbers.size();
    if (!failed && early >= 0 && moving > 0) {
      std::vector<uint8_t>().swap(oldRun);
      w.Old.Bytes.resize(moving * std::size_t(keySize));
      for (std::size_t j = 0; j < moving; ++j) oldKey(*index, j, w.Old.At(j));
      order(w.Old, moving);
      sorted(w.Old, moving, oldRun);
      std::vector<std::pair<uint64_t, uint32_t>>().swap(decorated);
      // The same keys under the numbers they move to.
      newRun = oldRun;
      for (std::size_t j = 0; j < moving; ++j)
        SetKeyRecordNo(newRun.data() + j * std::size_t(keySize), renumbers[w.Old.Order[j]].To);
      std::vector<uint8_t> moved(moving, 0);
      for (std::size_t j = 0, stop = 0; j < moving && !failed;) {
        if (j >= stop) {
          if (j > 0 && !step()) break;
          stop = j + part;
        }
        int32_t done = 0;
        const int16_t r = index->ReplaceKeys(oldRun.data() + j * std::size_t(keySize),
                                             newRun.data() + j * std::size_t(keySize),
                                             int32_t(std::min(moving, stop) - j), done, moved.data() + j);
        for (int32_t t = 0; t < done; ++t) w.Ways.push_back(moved[j + std::size_t(t)] ? rwMoved : rwReplaced);
        j += std::size_t(done);
        if (r < 0) {
          failed = true;
          break;
        }
        if (r == 0) continue;  // all of the part done
        // As a single delete renumbers where the new number does not keep
        // the key's place (or the old key is missing): out and in again.
        uint8_t* const oldAt = oldRun.data() + j * std::size_t(keySize);
        if (r == 3 && index->Loesche_Index(oldAt) < 0) {
          failed = true;
          break;
        }
        if (index->Add_Index(newRun.data() + j * std::size_t(keySize)) < 0) {
          if (r == 3) index->Add_Index(oldAt);
          failed = true;
          break;
        }
        w.Ways.push_back(r == 3 ? rwMoved : rwAdded);
        ++j;
      }
    }
    std::vector<uint8_t>().swap(oldRun);
    std::vector<uint8_t>().swap(newRun);
    // A step that failed took the whole statement back already, the bulk
    // update ended before it: nothing is left to write or to undo.
    if (early < 0) return early;
    if (failed) undoIndex(w);
    index->EndBulkUpdate();
    if (failed) {
      work.pop_back();
      undoAll();
      return kDeleteRowByRow;
    }
    // A statement's changes beyond its bound go to the files between the
    // indexes; a failure there took the whole statement back already.
    if (const int16_t early = MaybeWriteEarly(2); early < 0) return early;
  }

  // --- The data file: every slot a delete wrote gets the last image
  // written there (beyond the new end too, as far as its pages stay), then
  // the count goes down once.
  std::size_t slots = 0;
  bool failed = false;
  for (; slots < k && !failed; ++slots) {
    if (written[slots] != 0) failed = DataFile->WriteRecord(numbers[slots], image(written[slots])) < 0;
    if (!failed && slots % 128 == 127) {
      if (const int16_t early = MaybeWriteEarly(2); early < 0) return early;
    }
  }
  if (!failed) failed = DataFile->DeleteLastRecords(int32_t(k)) < 0;
  if (failed) {
    for (std::size_t i = 0; i < slots; ++i)
      if (written[i] != 0) DataFile->WriteRecord(numbers[i], stored(i).data());
    undoAll();
    return kDeleteRowByRow;
  }

  // The records that moved are in their places now; their copies go
  // before the deletes are noted.
  std::vector<uint8_t>().swap(beyond);

  // --- What each delete tells, in the order of the deletes. A statement
  // that wrote steps early, before the set or within it, is taken back by
  // its journal: the deleted records' images need not be kept for it.
  GiveUpStatementNotes();
  const uint8_t* images = NotingChanges() ? PendingImages.Adopt(std::move(deleted), k * size) : nullptr;
  for (std::size_t i = k; i-- > 0;) {
    const int32_t number = numbers[i];
    const TConstRecordBuffer old = images ? TConstRecordBuffer(images + i * size, size) : stored(i);
    FreeRecordChains(old);
    if (images) LogStoredDelete(number, old.data());
    NotifyRowDeleted(number, movedFrom[i]);
    if (movedFrom[i] != 0 && LockFile) {
      SwitchEdit(movedFrom[i], number);
      try {
        LockFile->AddRecordMove(movedFrom[i], number);
      } catch (const EBmxEngine& e) {
        EngineFailure(e);
      }
    }
  }
  end.Held = false;
  return EndWrite();
}

}  // namespace brenmox::bmxtable
