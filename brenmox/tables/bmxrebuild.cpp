// The bulk rebuild of an index: every record's key, sorted in runs of at
// most 100 full B-tree pages with the session's sorter, each run fed into
// the B-tree in an interleaved order that inserts mostly ascending keys.

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/bmxrelation.h"

namespace brenmox {

namespace {

// The run size the sorter is given for the duration of a rebuild.
constexpr int32_t kRebuildRunSize = 50000;
// A run ends after this many full pages of keys.
constexpr int32_t kPagesPerRun = 100;

// What a rebuild takes from the session and the relation, given back on
// every path, also when a record reader, the key computation or the B-tree
// raises: the sorter's sort and run size, the keys parked on the byte stack
// and the relation's lock.
class TRebuildScope {
public:
  TRebuildScope(TBmxSorter& sorter, TBmxStack& stack, void* context)
      : Sorter(sorter), Stack(stack), SavedRunSize(sorter.GetRunSize()) {
    Sorter.InitSort();
    Sorter.InitSortVar(context);
    // Everything pushed from here on is the rebuild's own.
    Base = Stack.GetStackPosition();
    Sorter.SetRunSize(kRebuildRunSize);
  }
  ~TRebuildScope() {
    ReleaseLock();
    Stack.UnwindStack(Base);
    Sorter.ExitSort();
    Sorter.SetRunSize(SavedRunSize);
  }
  TRebuildScope(const TRebuildScope&) = delete;
  TRebuildScope& operator=(const TRebuildScope&) = delete;

  int16_t TakeLock(TBmxRelation& relation, bool forWrite) {
    const int16_t r = relation.AcquireLock(forWrite);
    if (r >= 0) {
      Locked = &relation;
      LockForWrite = forWrite;
    }
    return r;
  }
  void ReleaseLock() {
    if (Locked) Locked->ReleaseLock(LockForWrite);
    Locked = nullptr;
  }
  void DropPushed() { Stack.UnwindStack(Base); }

private:
  TBmxSorter& Sorter;
  TBmxStack& Stack;
  TBmxStack::TStackPosition Base = nullptr;
  int32_t SavedRunSize;
  TBmxRelation* Locked = nullptr;
  bool LockForWrite = false;
};

}  // namespace

bool FeedSortedRun(int32_t n, TBmxStack& stack, uint8_t* key, int32_t keySize, int32_t& pushed,
                   const std::function<bool()>& next, const std::function<bool()>& insert) {
  auto popAll = [&]() {
    while (pushed > 0) {
      stack.Pop(key, uint32_t(keySize));
      --pushed;
      if (!insert()) return false;
    }
    return true;
  };
  bool direct = true;
  int32_t inMode = 0;
  int32_t limit = n;
  while (next()) {
    ++inMode;
    if (direct) {
      if (!insert()) return false;
      if (inMode == limit) {
        if (!popAll()) return false;
        inMode = 0;
        direct = false;
      }
    } else {
      stack.Push(key, uint32_t(keySize));
      ++pushed;
      if (inMode == n) {
        inMode = 0;
        limit = n + 1;
        direct = true;
      }
    }
  }
  return popAll();
}

int16_t TBmxRelation::ErzeugeIndexFile(uint8_t indexNo, int32_t capacity, bool refresh,
                                       const TBmxProgressFunc& progress) {
  TBmxIndexFile* index = GetIndexFile(indexNo);
  if (!index) {
    Error(bmxerr::IndexNotFound, "#" + std::to_string(indexNo));
    return -bmxerr::IndexNotFound;
  }
  TBmxBTree& tree = index->GetBTree();
  tree.SetStatus(0);
  if (refresh && !CheckIndexOpen(indexNo, false)) {
    tree.SetStatus(1);
    return Services->GetLastErrorNumber() < 0 ? Services->GetLastErrorNumber() : int16_t(-bmxerr::IndexCorrupt);
  }
  // The vector is copied: the sorter's comparison reads it while the index
  // is closed and opened again.
  const TLongIndexVector vector = index->GetIV();
  if (!IV_Okay(vector)) {
    Error(bmxerr::IndexDefinition, index->GetIndexName());
    tree.SetStatus(1);
    return -bmxerr::IndexDefinition;
  }
  if (refresh) {
    index->Clear_Index();
  } else {
    if (capacity <= 0) capacity = GetCapacity();
    index->Erzeuge_Index(tree.CalcPageSize(index->GetStoredKeySize(), capacity));
  }
  if (tree.GetStatus() > 0) {
    const int16_t status = tree.GetStatus();
    tree.Undo();
    Error(status, index->GetIndexFileName());
    return int16_t(-status);
  }

  // Until the last key is written the file says it is incomplete.
  index->SetDefinitionComplete(false);
  index->Flush();
  if (tree.GetStatus() != 0) {
    const int16_t status = tree.GetStatus();
    index->Schliesse_Index();
    Error(bmxerr::WriteFile, index->GetIndexFileName());
    tree.SetStatus(status);
    return -bmxerr::WriteFile;
  }

  TBmxSorter& sorter = Services->GetSorter();
  TBmxStack& stack = Services->GetStack();
  TRebuildScope scope(sorter, stack, const_cast<TLongIndexVector*>(&vector));
  index->SetIsOpen(true);
  // The key count and unique flag stay in memory while the lock is held.
  struct TBulkScope {
    TBmxIndexFile& Index;
    ~TBulkScope() { Index.EndBulkUpdate(); }
  } bulk{*index};
  index->BeginBulkUpdate();
  // Pages that are not written cannot leave the page cache: a run's pages
  // are written once the cache is full, so that the cache stays within its
  // limit without writing pages again after every run.
  TBmxPageManager* manager = tree.GetStorage()->GetPageManager();
  auto cacheFull = [manager]() { return manager->GetCacheSize() >= manager->GetCacheLimit(); };
  bool failed = false;
  int16_t result = 0;
  const int32_t keySize = index->GetStoredKeySize();
  const int32_t n = std::max(tree.GetM(), 1);
  const int32_t runLimit = kPagesPerRun * 2 * n;
  int32_t done = 0;
  const int32_t total = 2 * GetRecordCount();
  const int32_t step = std::max(total / 100, 1);
  int32_t pushed = 0;
  uint8_t* key = index->GetWorkInfo(0);
  // A page that cannot be written fails the build: it must not be reported
  // done with its file incomplete.
  auto flush = [&]() {
    index->Flush();
    if (tree.GetStatus() != 0 && !failed) {
      Error(bmxerr::WriteFile, index->GetIndexFileName());
      result = -bmxerr::WriteFile;
      failed = true;
    }
  };
  auto report = [&](int32_t d, int32_t t) {
    if (progress) progress(d, t);
  };
  auto count = [&]() {
    ++done;
    if (done % step == 0) report(done, total);
  };
  auto addKey = [&]() {
    count();
    const int16_t r = refresh ? index->Add_Index_Reg(key) : index->Add_Index(key);
    if (r < 0) {
      Error(bmxerr::InsertIndex, index->GetIndexName());
      result = r;
      failed = true;
    } else {
      result = 0;
    }
  };

  const int16_t locked = scope.TakeLock(*this, refresh);
  if (locked < 0) {
    failed = true;
    result = locked;
    Error(int16_t(-locked), TableName);
  } else {
    report(0, total);
    const int32_t recordCount = GetRecordCount();
    int32_t run = 0;
    for (int32_t j = 1; j <= recordCount && !failed; ++j) {
      if (ReadRecord(j, Scratch()) != 0) {
        result = -bmxerr::ReadError;
        failed = true;
        Error(bmxerr::ReadError, index->GetIndexFileName());
        break;
      }
      CalcIndexInfo(RecordBuffer, vector, key, j);
      sorter.ToSort(key, int16_t(keySize));
      ++run;
      count();
      if (j != GetRecordCount() && run < runLimit) continue;

      run = 0;
      sorter.SortStart([this](const void* x, const void* y, void* z, bool& unique) {
        return IndexLess(static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), unique,
                         *static_cast<const TLongIndexVector*>(z));
      });
      FeedSortedRun(n, stack, key, keySize, pushed,
                    [&]() {
                      if (sorter.SortEmpty()) return false;
                      sorter.FromSort(key);
                      return true;
                    },
                    [&]() {
                      addKey();
                      return !failed;
                    });
      if (failed) break;
      if (cacheFull()) flush();
      sorter.ClearSort();
    }
    index->EndBulkUpdate();
    if (!failed) flush();
    if (!failed && index->GetMustBeUnique() && !index->GetIsUnique()) {
      result = -bmxerr::DuplicateKey;
      Error(bmxerr::DuplicateKey, CalcIndexDefinition(vector, true, false, 1));
      failed = true;
    }
    if (!failed) {
      // Every page is written; only now does the definition say complete.
      index->SetDefinitionComplete(true);
      flush();
    }
    index->Schliesse_Index();
    scope.ReleaseLock();
    report(total, total);
  }

  if (failed) {
    scope.DropPushed();
    tree.SetStatus(1);
  } else {
    const int16_t opened = index->Open_Index();
    if (opened < 0) {
      result = opened;
      Error(int16_t(-opened), index->GetIndexName());
    }
  }
  return result;
}

}  // namespace brenmox
