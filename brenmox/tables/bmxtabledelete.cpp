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

#include "brenmox/foundation/bmxpageman.h"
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

// A delete holding less beside the cache borrows none of its limit: the
// cache would give up pages for hardly any memory.
constexpr int64_t kDeleteLoanFrom = int64_t(64) << 10;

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
  // The deletes go from the highest number down: the i-th finds the table
  // at count - (k - 1 - i) records, and the number moved into it is that
  // count unless it deletes the last record.
  const int32_t last = count - int32_t(k);
  const auto movedFrom = [&](std::size_t i) {
    const int32_t c = count - int32_t(k - 1 - i);
    return numbers[i] == c ? 0 : c;
  };
  // Every record involved is read once, in file order: the deleted ones,
  // and those beyond the new end that stay. That is while their images are
  // few. Beyond DeleteSetHeldBytes, where the statement's journal takes it
  // back whole (a failure drops its cached changes and puts back its steps),
  // each image is read from the data file when it is needed instead: the
  // deleted records stay where they are until the data file is written,
  // and those that move stay beyond the new end until it is cut.
  const auto size = std::size_t(GetRecordSize());
  const bool streamed = k * size > DeleteSetHeldBytes && MayWriteEarly(2);

  // What the delete holds beside the cache, much where many rows go (the
  // placement below, an index's keys, the images when they are held), is
  // lent from the cache's limit while it runs: both together stay within
  // the limit. Given back once the delete's memory is freed.
  struct TLoan {
    TBmxPageManager* Manager = nullptr;
    int64_t Bytes = 0;
    ~TLoan() {
      if (Bytes > 0) Manager->ReturnCache(Bytes);
    }
  } loan;
  if (const auto holds = int64_t(k * (sizeof(int32_t) + sizeof(uint64_t) + (streamed ? 0 : 2 * size)));
      PageManager && holds >= kDeleteLoanFrom) {
    loan.Manager = PageManager;
    loan.Bytes = PageManager->LendCache(holds);
  }

  // Per deleted number, the original record written there. While it is
  // worked out, the entries not yet final (below the current delete's)
  // hold which original record stands at each number beyond the new end:
  // the i-th delete moves the record at number last + 1 + i, the table's
  // last then, and a record moved beyond the new end lands below that.
  std::vector<int32_t> written(k);
  std::iota(written.begin(), written.end(), last + 1);
  for (std::size_t i = k, c = std::size_t(count); i-- > 0; --c) {
    const auto d = std::size_t(numbers[i]);
    if (d == c) {
      written[i] = 0;
      continue;
    }
    if (d > std::size_t(last)) written[d - std::size_t(last) - 1] = written[i];
  }
  // Records are read a window at a time: reads that go up or down the file
  // one after the other read each part of it once, and the window serves
  // the records within it without a page lookup each. A read far from the
  // window is served on its own and leaves the window where it is, unless
  // several in a row show that the reads moved elsewhere. An enciphered
  // file is read record by record (each is deciphered on its own). A read
  // that fails leaves its error in readFailure, and zeros.
  struct TWindow {
    std::vector<uint8_t> Bytes, One;
    int32_t First = 0, Count = 0, Far = 0;
  };
  constexpr std::size_t kWindowBytes = std::size_t(64) << 10;
  constexpr int32_t kNearRecords = 64, kFarReadsToMove = 4;
  const bool strided = !GetEncryption() && DataFile->GetRecordSize() == int32_t(size);
  const int32_t windowRecords = strided ? int32_t(std::max<std::size_t>(kWindowBytes / size, 1)) : 1;
  int16_t readFailure = 0;
  const auto failRead = [&](std::vector<uint8_t>& bytes) {
    if (readFailure == 0) {
      FailWith(err::ReadFile, FileName);
      readFailure = err::ReadFile;
    }
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    return bytes.data();
  };
  const auto readAt = [&](TWindow& w, int32_t number) -> const uint8_t* {
    if (number >= w.First && number < w.First + w.Count) {
      w.Far = 0;
      return w.Bytes.data() + std::size_t(number - w.First) * size;
    }
    const bool ahead = number >= w.First + w.Count && number - (w.First + w.Count) < kNearRecords;
    const bool behind = number < w.First && w.First - number <= kNearRecords;
    if (windowRecords == 1 || (w.Count > 0 && !ahead && !behind && ++w.Far < kFarReadsToMove)) {
      w.One.resize(size);
      if (ReadStored(number, TRecordBuffer(w.One.data(), size)) < 0) return failRead(w.One);
      return w.One.data();
    }
    w.Far = 0;
    const int32_t first = behind ? std::max(1, number - windowRecords + 1) : number;
    const int32_t n = std::max(std::min(windowRecords, count - first + 1), 1);
    w.Bytes.resize(std::size_t(n) * size);
    w.Count = 0;
    if (number < first || number >= first + n ||
        DataFile->ReadAt(w.Bytes.data(), DataFile->GetDataStart() + int64_t(first - 1) * int64_t(size),
                         n * int32_t(size), false) < 0)
      return failRead(w.Bytes);
    w.First = first;
    w.Count = n;
    return w.Bytes.data() + std::size_t(number - first) * size;
  };
  TWindow deletedWindow, movedWindow;
  // The deleted records' bytes become the images the deletes are noted
  // with (see the end), without a copy of their own.
  std::unique_ptr<uint8_t[]> deleted;
  std::vector<uint8_t> beyond;
  if (!streamed) {
    deleted = std::make_unique_for_overwrite<uint8_t[]>(k * size);
    beyond.resize(k * size);
    std::vector<bool> isDeleted(k, false);  // per number beyond the new end
    for (std::size_t i = 0; i < k; ++i)
      if (numbers[i] > last) isDeleted[std::size_t(numbers[i] - last - 1)] = true;
    for (std::size_t i = 0; i < k; ++i)
      std::memcpy(deleted.get() + i * size, readAt(deletedWindow, numbers[i]), size);
    for (std::size_t j = 0; j < k; ++j)
      if (!isDeleted[j]) std::memcpy(beyond.data() + j * size, readAt(movedWindow, last + 1 + int32_t(j)), size);
    if (readFailure != 0) {
      Services->ClearLastError();
      return kDeleteRowByRow;
    }
    // The windows' memory goes before the keys are made.
    for (TWindow* w : {&deletedWindow, &movedWindow}) *w = TWindow{};
  }
  const auto image = [&](int32_t record) {
    return streamed ? readAt(movedWindow, record) : beyond.data() + std::size_t(record - last - 1) * size;
  };
  const auto stored = [&](std::size_t i) {
    return TConstRecordBuffer(deleted ? deleted.get() + i * size : readAt(deletedWindow, numbers[i]), size);
  };
  // Streamed, whatever fails is taken back with the whole statement: its
  // changes so far are all in the cache or in its journal's steps.
  const auto takeBack = [&](int16_t number) {
    Services->ClearLastError();
    const int16_t failure = FailWith(number, GetFullName());
    TakeBackEarlyWrites(number);
    return failure;
  };

  // The records that stay and move, from their number beyond the new end
  // to the gap they fill at last: those written into the deleted numbers
  // up to the new end, the first `moving` of them (every other record
  // written there moves again or is deleted itself).
  const auto moving = std::size_t(std::lower_bound(numbers.begin(), numbers.end(), last + 1) - numbers.begin());
  const auto movedRecord = [&](std::size_t j) { return written[j]; };
  const auto movedTo = [&](std::size_t j) { return numbers[j]; };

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
    CalcIndexInfo(TConstRecordBuffer(image(movedRecord(j)), size), index.GetIV(), key, movedRecord(j));
  };
  const auto newKey = [&](TBmxIndexFile& index, std::size_t j, uint8_t* key) {
    oldKey(index, j, key);
    SetKeyRecordNo(key, movedTo(j));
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
  // Takes back what the indexes did and lets the deletes go one by one.
  // Streamed, the whole statement is taken back instead: the keys to put
  // back would be made from records read again at random.
  const auto undoAll = [&]() -> int16_t {
    if (streamed) {
      const int16_t last = Services->GetLastErrorNumber();
      return takeBack(readFailure != 0 ? readFailure : last > 0 ? last : int16_t(err::ReadFile));
    }
    for (auto it = work.rbegin(); it != work.rend(); ++it) {
      it->Index->BeginBulkUpdate();
      undoIndex(*it);
      it->Index->EndBulkUpdate();
    }
    Services->ClearLastError();
    return kDeleteRowByRow;
  };
  for (int16_t n = GetFirstIndexNo(); n <= GetLastIndexNo(); ++n) {
    const int16_t usable = IndexForRowChange(n);
    if (usable == 0) continue;
    if (usable < 0) {
      // Row by row, the first delete meets the same index and fails with
      // its read error.
      if (streamed) return takeBack(int16_t(-usable));
      return undoAll();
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
    constexpr uint64_t kPrefixEnd = uint64_t(1) << 35;
    constexpr int kPlaceBits = 64 - 35;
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
      // Below 2^35 either way: the prefix and the key's place share one word.
      return item.Descending ? (kPrefixEnd - 1 - prefix) : prefix;
    };
    const bool prefixed = planned && plan.Count >= 1 &&
                          (plan.Items[0].Kind == TBmxKeyPlan::kpByte || plan.Items[0].Kind == TBmxKeyPlan::kpInt16 ||
                           plan.Items[0].Kind == TBmxKeyPlan::kpInt32);
    // The prefix of each key above its place in the run.
    std::vector<uint64_t> decorated;
    const auto order = [&](TKeyRun& run, std::size_t items) {
      run.Order.resize(items);
      std::iota(run.Order.begin(), run.Order.end(), 0u);
      const auto byKey = [&](uint32_t a, uint32_t b) { return less(run.At(a), run.At(b)); };
      if (std::is_sorted(run.Order.begin(), run.Order.end(), byKey)) return;
      if (!prefixed || items >= (std::size_t(1) << kPlaceBits)) {
        std::sort(run.Order.begin(), run.Order.end(), byKey);
        return;
      }
      constexpr uint64_t kPlace = (uint64_t(1) << kPlaceBits) - 1;
      decorated.resize(items);
      for (std::size_t i = 0; i < items; ++i) decorated[i] = prefixOf(run.At(i)) << kPlaceBits | i;
      std::sort(decorated.begin(), decorated.end(), [&](uint64_t a, uint64_t b) {
        return (a >> kPlaceBits) != (b >> kPlaceBits) ? a < b : less(run.At(a & kPlace), run.At(b & kPlace));
      });
      for (std::size_t i = 0; i < items; ++i) run.Order[i] = uint32_t(decorated[i] & kPlace);
      std::vector<uint64_t>().swap(decorated);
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
    // Streamed, where the key's one item is a whole number (see prefixOf),
    // each key of a run is held as one word instead: the item's prefix
    // above the key's place in the run. Words in order are keys in order
    // (equal values by their record numbers), and each key is made again
    // from its word and record number as the index takes it, a chunk at a
    // time: the run holds 8 bytes a key, not the keys, their order and a
    // sorted copy. Where a key made again would differ from the one made
    // from its record (bytes the word does not hold), the run holds the
    // keys themselves.
    constexpr uint64_t kPlace = (uint64_t(1) << kPlaceBits) - 1;
    constexpr std::size_t kChunkKeys = 4096;
    const TBmxKeyPlan::TItem& item = plan.Items[0];
    const bool flagged = plan.Level >= 4 && item.Flagged;
    bool compact = streamed && prefixed && plan.Count == 1 && (flagged || !item.Flagged) && k <= kPlace &&
                   std::size_t(keySize) <= sizeof(TBmxIndexInfo);
    std::vector<uint8_t> shape;  // a key made from a record: the bytes beside the item and record number
    const auto remake = [&](uint64_t word, int32_t record, uint8_t* key) {
      uint64_t prefix = word >> kPlaceBits;
      if (item.Descending) prefix = kPrefixEnd - 1 - prefix;
      const bool defined = !flagged || prefix != 0;
      if (flagged && defined) prefix -= uint64_t(1) << 34;
      const int64_t value = defined ? int64_t(prefix) - (int64_t(1) << 32) : 0;
      std::memcpy(key, shape.data(), shape.size());
      SetKeyRecordNo(key, record);
      uint8_t* at = key + item.Offset;
      if (item.Kind == TBmxKeyPlan::kpInt16) {
        const auto v = int16_t(value);
        std::memcpy(at, &v, sizeof v);
      } else if (item.Kind == TBmxKeyPlan::kpInt32) {
        const auto v = int32_t(value);
        std::memcpy(at, &v, sizeof v);
      } else {
        at[0] = uint8_t(value);
      }
      if (flagged) key[item.Offset + item.FlagPosition - 1] = defined ? 1 : 0;
    };
    TBmxIndexInfo one{}, again{};
    // The word of the key `one` at `place`; false where it does not make
    // the key again.
    const auto wordOf = [&](std::size_t place, uint64_t& word) {
      if (shape.empty()) shape.assign(one.data(), one.data() + keySize);
      word = prefixOf(one.data()) << kPlaceBits | place;
      remake(word, GetKeyRecordNo(one.data()), again.data());
      return std::memcmp(again.data(), one.data(), std::size_t(keySize)) == 0;
    };
    std::vector<uint64_t> words;
    // The keys made again for the chunk the index takes next.
    std::vector<uint8_t> made;
    if (compact) {
      words.resize(k);
      for (std::size_t i = 0; i < k && compact; ++i) {
        std::fill_n(one.data(), keySize, uint8_t(0));
        deletedKey(*index, i, one.data());
        compact = wordOf(i, words[i]);
      }
      if (readFailure != 0) return takeBack(readFailure);
      if (!compact) std::vector<uint64_t>().swap(words);
      if (compact && !std::is_sorted(words.begin(), words.end())) std::sort(words.begin(), words.end());
    }
    if (!compact) {
      w.Deleted.Bytes.resize(k * std::size_t(keySize));
      for (std::size_t i = 0; i < k; ++i) deletedKey(*index, i, w.Deleted.At(i));
      // Nothing of this index is done yet; the statement goes back whole.
      if (readFailure != 0) return takeBack(readFailure);
      order(w.Deleted, k);
      sorted(w.Deleted, k, oldRun);
    }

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
    // Keys made again are handed over a chunk at a time within a part.
    const std::size_t chunk = compact ? std::min(part, kChunkKeys) : part;
    index->BeginBulkUpdate();
    bool failed = false;
    for (std::size_t from = 0; from < k && !failed;) {
      if (from > 0 && from % part == 0 && !step()) break;
      const std::size_t items = std::min({chunk, k - from, part - from % part});
      if (compact) {
        made.resize(items * std::size_t(keySize));
        for (std::size_t t = 0; t < items; ++t) {
          const uint64_t word = words[from + t];
          remake(word, numbers[word & kPlace], made.data() + t * std::size_t(keySize));
        }
      }
      const uint8_t* keys = compact ? made.data() : oldRun.data() + from * std::size_t(keySize);
      int32_t done = 0;
      failed = index->DeleteKeys(keys, int32_t(items), done) < 0;
      w.DeletedDone += std::size_t(done);
      from += items;
    }
    // Streamed, a failure takes the whole statement back (see undoAll):
    // the order of the deleted keys is not kept for putting them back.
    if (streamed) w.Deleted = TKeyRun{};
    if (!failed && early >= 0 && moving > 0) {
      std::vector<uint8_t>().swap(oldRun);
      std::vector<uint64_t>().swap(words);
      // The old keys of the records that move, in the order of the old
      // keys: equal values by the number each record leaves.
      if (compact) {
        words.resize(moving);
        for (std::size_t j = 0; j < moving && compact; ++j) {
          std::fill_n(one.data(), keySize, uint8_t(0));
          oldKey(*index, j, one.data());
          compact = wordOf(j, words[j]);
        }
        if (!compact) std::vector<uint64_t>().swap(words);
      }
      if (!compact && readFailure == 0) {
        w.Old.Bytes.resize(moving * std::size_t(keySize));
        for (std::size_t j = 0; j < moving; ++j) oldKey(*index, j, w.Old.At(j));
      }
      if (readFailure != 0) {
        index->EndBulkUpdate();
        return takeBack(readFailure);
      }
      if (compact) {
        const auto byKey = [&](uint64_t a, uint64_t b) {
          return (a >> kPlaceBits) != (b >> kPlaceBits) ? a < b
                                                        : movedRecord(a & kPlace) < movedRecord(b & kPlace);
        };
        if (!std::is_sorted(words.begin(), words.end(), byKey)) std::sort(words.begin(), words.end(), byKey);
      } else {
        order(w.Old, moving);
        sorted(w.Old, moving, oldRun);
      }
      // The same keys under the numbers they move to, made a part (or a
      // chunk) at a time (from `partFrom` on), and how each of it went.
      std::size_t partFrom = 0;
      const auto newAt = [&](std::size_t j) { return newRun.data() + (j - partFrom) * std::size_t(keySize); };
      const auto oldAt = [&](std::size_t j) {
        return compact ? made.data() + (j - partFrom) * std::size_t(keySize) : oldRun.data() + j * std::size_t(keySize);
      };
      const std::size_t chunkOld = compact ? std::min(part, kChunkKeys) : part;
      std::vector<uint8_t> moved;
      for (std::size_t j = 0, stop = 0; j < moving && !failed;) {
        if (j >= stop) {
          if (j > 0 && j % part == 0 && !step()) break;
          stop = std::min({moving, j + chunkOld, (j / part + 1) * part});
          partFrom = j;
          if (compact) {
            made.resize((stop - j) * std::size_t(keySize));
            newRun.resize(made.size());
            for (std::size_t t = j; t < stop; ++t) {
              const uint64_t word = words[t];
              remake(word, movedRecord(word & kPlace), oldAt(t));
              remake(word, movedTo(word & kPlace), newAt(t));
            }
          } else {
            newRun.assign(oldRun.data() + j * std::size_t(keySize), oldRun.data() + stop * std::size_t(keySize));
            for (std::size_t t = j; t < stop; ++t) SetKeyRecordNo(newAt(t), movedTo(w.Old.Order[t]));
          }
          moved.assign(stop - j, 0);
        }
        int32_t done = 0;
        const int16_t r =
            index->ReplaceKeys(oldAt(j), newAt(j), int32_t(stop - j), done, moved.data() + (j - partFrom));
        for (int32_t t = 0; t < done; ++t)
          w.Ways.push_back(moved[j - partFrom + std::size_t(t)] ? rwMoved : rwReplaced);
        j += std::size_t(done);
        if (r < 0) {
          failed = true;
          break;
        }
        if (r == 0) continue;  // all of the part done
        // As a single delete renumbers where the new number does not keep
        // the key's place (or the old key is missing): out and in again.
        uint8_t* const oldKeyAt = oldAt(j);
        if (r == 3 && index->Loesche_Index(oldKeyAt) < 0) {
          failed = true;
          break;
        }
        if (index->Add_Index(newAt(j)) < 0) {
          if (r == 3) index->Add_Index(oldKeyAt);
          failed = true;
          break;
        }
        w.Ways.push_back(r == 3 ? rwMoved : rwAdded);
        ++j;
      }
    }
    std::vector<uint8_t>().swap(oldRun);
    std::vector<uint8_t>().swap(newRun);
    std::vector<uint8_t>().swap(made);
    std::vector<uint64_t>().swap(words);
    // A step that failed took the whole statement back already, the bulk
    // update ended before it: nothing is left to write or to undo.
    if (early < 0) return early;
    if (failed && !streamed) undoIndex(w);
    index->EndBulkUpdate();
    if (failed) {
      work.pop_back();
      return undoAll();
    }
    // Streamed, a failure from here on takes the whole statement back: what
    // the index did need not be kept.
    if (streamed) {
      w.Old = TKeyRun{};
      std::vector<TRenumberWay>().swap(w.Ways);
    }
    // A statement's changes beyond its bound go to the files between the
    // indexes; a failure there took the whole statement back already.
    if (const int16_t early = MaybeWriteEarly(2); early < 0) return early;
  }

  if (streamed) {
    // The deleted records' images are needed for the notes alone, which a
    // step lets go: one is written now if none was (the pages it writes go
    // to the files at the statement's end anyway). Where the statement
    // still notes its changes, the images are read before their places are
    // written.
    if (JournalSegments.Count == 0) {
      if (const int16_t early = MaybeWriteEarly(2, true); early < 0) return early;
    }
    GiveUpStatementNotes(1);
    if (NotingChanges()) {
      deleted = std::make_unique_for_overwrite<uint8_t[]>(k * size);
      for (std::size_t i = 0; i < k && readFailure == 0; ++i)
        std::memcpy(deleted.get() + i * size, readAt(deletedWindow, numbers[i]), size);
      if (readFailure != 0) return takeBack(readFailure);
    }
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
  // Streamed, the moved records' images were read from places this may
  // have written already: the statement goes back whole.
  if (streamed && (failed || readFailure != 0)) return takeBack(readFailure != 0 ? readFailure : err::WriteFile);
  if (failed) {
    for (std::size_t i = 0; i < slots; ++i)
      if (written[i] != 0) DataFile->WriteRecord(numbers[i], stored(i).data());
    return undoAll();
  }

  // The records that moved are in their places now; their copies go
  // before the deletes are noted.
  std::vector<uint8_t>().swap(beyond);

  // --- What each delete tells, in the order of the deletes. A statement
  // that wrote steps early, before the set or within it, is taken back by
  // its journal: the deleted records' images need not be kept for it.
  GiveUpStatementNotes(1);
  const uint8_t* images = NotingChanges() ? PendingImages.Adopt(std::move(deleted), k * size) : nullptr;
  for (std::size_t i = k; i-- > 0;) {
    const int32_t number = numbers[i];
    // Streamed, a statement whose notes went keeps no image: a table with
    // chains to free is deleted row by row, never here.
    const uint8_t* old = images ? images + i * size : deleted ? deleted.get() + i * size : nullptr;
    if (old) FreeRecordChains(TConstRecordBuffer(old, size));
    if (images) LogStoredDelete(number, old);
    const int32_t from = movedFrom(i);
    NotifyRowDeleted(number, from);
    if (from != 0 && LockFile) {
      SwitchEdit(from, number);
      try {
        LockFile->AddRecordMove(from, number);
      } catch (const EBmxEngine& e) {
        EngineFailure(e);
      }
    }
  }
  end.Held = false;
  return EndWrite();
}

}  // namespace brenmox::bmxtable
