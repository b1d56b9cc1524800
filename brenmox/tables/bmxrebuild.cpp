// The bulk rebuild of an index: every record's key, sorted in runs of at
// most 100 full B-tree pages with the session's sorter, the runs merged into
// one stream in key order, fed into the B-tree in an interleaved order that
// inserts mostly ascending keys.
//
// The runs are merged rather than fed one after the other: each run's keys
// spread over the whole tree, so feeding run by run would visit (and, with
// a cache smaller than the tree, read and write) nearly every page of the
// tree once per run. One stream in key order builds the tree from left to
// right, each page written once, its leaves full.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/tempfiles.h"

namespace brenmox {

namespace {

// The run size the sorter is given for the duration of a rebuild.
constexpr int32_t kRebuildRunSize = 50000;
// A run ends after this many full pages of keys.
constexpr int32_t kPagesPerRun = 100;

// The buffers that hold a build's keys in order, kept for the next build
// in this process (a classic full-text build fills two link indexes one
// after the other, and builds follow each other): memory touched for the
// first time costs many times more than memory used again. At most two
// buffers and 64 MiB are kept; a larger one is freed.
class TKeyBuffers {
public:
  static std::vector<uint8_t> Take() {
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<std::vector<uint8_t>>& kept = Kept();
    if (kept.empty()) return {};
    std::vector<uint8_t> buffer = std::move(kept.back());
    kept.pop_back();
    return buffer;
  }
  static void Give(std::vector<uint8_t>&& buffer) {
    buffer.clear();
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<std::vector<uint8_t>>& kept = Kept();
    std::size_t total = buffer.capacity();
    for (const std::vector<uint8_t>& b : kept) total += b.capacity();
    if (buffer.capacity() == 0 || kept.size() >= 2 || total > kMaxBytes) return;
    kept.push_back(std::move(buffer));
  }

private:
  static constexpr std::size_t kMaxBytes = std::size_t(64) << 20;
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::vector<uint8_t>>& Kept() {
    static std::vector<std::vector<uint8_t>> kept;
    return kept;
  }
};

// A buffer of TKeyBuffers, given back whichever way the build ends.
struct TKeptKeyBuffer {
  std::vector<uint8_t> Keys = TKeyBuffers::Take();
  TKeptKeyBuffer() = default;
  TKeptKeyBuffer(const TKeptKeyBuffer&) = delete;
  TKeptKeyBuffer& operator=(const TKeptKeyBuffer&) = delete;
  ~TKeptKeyBuffer() { TKeyBuffers::Give(std::move(Keys)); }
};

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

// Sorted runs of keys waiting for the merge: in memory while they fit the
// budget, beyond it in a private temporary file that is gone with its
// handle (also when the process dies).
class TSortedRuns {
public:
  using TLess = std::function<bool(const uint8_t*, const uint8_t*)>;

  TSortedRuns(int32_t keySize, int64_t budget) : KeySize(keySize), Budget(std::max<int64_t>(budget, 256 << 10)) {}

  bool Empty() const { return Runs.empty(); }

  // Takes the sorter's keys, in its order, as one run.
  void Store(TBmxSorter& sorter) {
    TRun run;
    run.Offset = int64_t(Memory.size());
    while (!sorter.SortEmpty()) {
      const size_t at = Memory.size();
      Memory.resize(at + size_t(KeySize));
      sorter.FromSort(Memory.data() + at);
      ++run.Count;
    }
    Runs.push_back(run);
    if (int64_t(Memory.size()) > Budget) Spill();
  }

  // Sets up the merge; Next then hands out every key of every run in the
  // order of `less`.
  void StartMerge(TLess less) {
    Less = std::move(less);
    const size_t k = Runs.size();
    int64_t inFile = 0;
    for (const TRun& r : Runs) inFile += r.InFile ? 1 : 0;
    // The read buffers of the runs in the file share the budget.
    const int64_t perRun = inFile > 0 ? Budget / inFile : 0;
    const int64_t keys = std::clamp<int64_t>(perRun / KeySize, 16, (256 << 10) / KeySize);
    for (TRun& r : Runs) {
      if (r.InFile) r.Buffer.resize(size_t(keys * KeySize));
      Fill(r);
    }
    Tree.assign(k, 0);
    Winner = k == 0 ? 0 : Build(1);
  }

  // False at the end, and when a run cannot be read back (Failed).
  bool Next(uint8_t* key) {
    if (Runs.empty() || ReadFailed) return false;
    TRun& w = Runs[Winner];
    if (!w.Current) return false;
    std::memcpy(key, w.Current, size_t(KeySize));
    Advance(w);
    Replay(Winner);
    return !ReadFailed;
  }
  bool Failed() const { return ReadFailed; }

private:
  struct TRun {
    int64_t Offset = 0;  // in Memory, or in the file once InFile
    int64_t Count = 0;
    bool InFile = false;
    int64_t Taken = 0;  // keys handed out
    std::vector<uint8_t> Buffer;
    int64_t BufferFirst = 0;  // the key number Buffer starts with
    int64_t BufferCount = 0;
    const uint8_t* Current = nullptr;  // nullptr: the run is used up
  };

  void Spill() {
    if (SpillFailed) return;
    if (!File.IsOpen()) File = platform::CreateTempFile("bmxrun", ".tmp", true);
    // Without a file the runs stay in memory: slower for the machine, never
    // a failed rebuild.
    if (!File.IsOpen() || File.WriteAt(FileSize, Memory.data(), Memory.size()) != int64_t(Memory.size())) {
      SpillFailed = true;
      return;
    }
    for (TRun& r : Runs) {
      if (r.InFile) continue;
      r.InFile = true;
      r.Offset += FileSize;
    }
    FileSize += int64_t(Memory.size());
    Memory.clear();
  }

  void Fill(TRun& r) {
    if (r.Taken >= r.Count) {
      r.Current = nullptr;
      return;
    }
    if (!r.InFile) {
      r.Current = Memory.data() + r.Offset + r.Taken * KeySize;
      return;
    }
    if (r.Taken >= r.BufferFirst + r.BufferCount || r.BufferCount == 0) {
      const int64_t n = std::min<int64_t>(int64_t(r.Buffer.size()) / KeySize, r.Count - r.Taken);
      const int64_t bytes = n * KeySize;
      if (File.ReadAt(r.Offset + r.Taken * KeySize, r.Buffer.data(), size_t(bytes)) != bytes) {
        ReadFailed = true;
        r.Current = nullptr;
        return;
      }
      r.BufferFirst = r.Taken;
      r.BufferCount = n;
    }
    r.Current = r.Buffer.data() + (r.Taken - r.BufferFirst) * KeySize;
  }

  void Advance(TRun& r) {
    ++r.Taken;
    Fill(r);
  }

  // A used-up run loses to every other.
  bool Beats(size_t a, size_t b) {
    const uint8_t* x = Runs[a].Current;
    const uint8_t* y = Runs[b].Current;
    if (!x) return false;
    if (!y) return true;
    return Less(x, y);
  }

  // A tournament over the runs: node n (1 .. k-1) keeps the loser of the
  // match below it, leaves k .. 2k-1 are the runs; a key taken costs one
  // match per level on the way up from its run.
  size_t Build(size_t node) {
    const size_t k = Runs.size();
    if (node >= k) return node - k;
    const size_t a = Build(2 * node), b = Build(2 * node + 1);
    if (Beats(a, b)) {
      Tree[node] = b;
      return a;
    }
    Tree[node] = a;
    return b;
  }

  void Replay(size_t run) {
    size_t w = run;
    for (size_t node = (run + Runs.size()) / 2; node >= 1; node /= 2)
      if (Beats(Tree[node], w)) std::swap(Tree[node], w);
    Winner = w;
  }

  int32_t KeySize;
  int64_t Budget;
  std::vector<uint8_t> Memory;
  std::vector<TRun> Runs;
  platform::File File;
  int64_t FileSize = 0;
  bool SpillFailed = false;
  bool ReadFailed = false;
  TLess Less;
  std::vector<size_t> Tree;
  size_t Winner = 0;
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
    Error(err::IndexNotFound, "#" + std::to_string(indexNo));
    return -err::IndexNotFound;
  }
  TBmxBTree& tree = index->GetBTree();
  tree.SetStatus(0);
  if (refresh && !CheckIndexOpen(indexNo, false)) {
    tree.SetStatus(1);
    return Services->GetLastErrorNumber() < 0 ? Services->GetLastErrorNumber() : int16_t(-err::DamagedIndex);
  }
  // The vector is copied: the sorter's comparison reads it while the index
  // is closed and opened again.
  const TLongIndexVector vector = index->GetIV();
  if (!IV_Okay(vector)) {
    Error(err::DamagedIndexDescription, index->GetIndexName());
    tree.SetStatus(1);
    return -err::DamagedIndexDescription;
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
    Error(err::WriteError, index->GetIndexFileName());
    tree.SetStatus(status);
    return -err::WriteError;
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
  // Changed pages of the file as it was flushed cannot leave the page cache
  // before a flush (a refresh reuses the emptied file's pages): pages are
  // written once the cache is full, so that the cache stays within its
  // limit without writing pages again for every few keys.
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
      Error(err::WriteError, index->GetIndexFileName());
      result = -err::WriteError;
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
      Error(err::ErrorCreatingIndex, index->GetIndexName());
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
    // The columns stay as they are while the lock is held: the vector is
    // compiled once for the whole build.
    TBmxKeyPlan plan;
    const bool planned = CompileKeyPlan(vector, plan);
    auto less = [this, &vector, &plan, planned](const uint8_t* x, const uint8_t* y) {
      bool unique = true;
      return planned ? plan.Less(x, y, unique) : IndexLess(x, y, unique, vector);
    };
    TSortedRuns runs(keySize, manager->GetCacheLimit());
    int32_t run = 0;
    // Keys a writer made in order go to the tree as they stand.
    TKeptKeyBuffer kept;
    std::vector<uint8_t>& given = kept.Keys;
    bool ordered = SortedKeys && SortedKeys(indexNo, vector, keySize, given) &&
                   given.size() == std::size_t(recordCount) * std::size_t(keySize);
    // Into the emptied file at once, its pages made once each from the
    // leaves up; pages are written as the cache fills, as the inserts'
    // were. The load checks the keys' order itself; keys it refuses (the
    // tree was not empty, or they are not in its order) are checked here
    // and go the way below.
    bool loaded = false;
    const auto checkOrder = [&]() {
      for (std::size_t at = std::size_t(keySize); ordered && at < given.size(); at += std::size_t(keySize))
        ordered = !less(given.data() + at, given.data() + at - std::size_t(keySize));
    };
    const bool loadable = ordered && !refresh && tree.GetHeight() == 0;
    if (!loadable) checkOrder();
    if (loadable) {
      const int16_t r = index->Load_Sorted(given.data(), recordCount, [&]() {
        if (!failed && cacheFull()) flush();
      });
      if (r < 0) {
        Error(err::ErrorCreatingIndex, index->GetIndexName());
        result = r;
        failed = true;
      } else if (r == 0) {
        loaded = true;
        ordered = false;
        done += recordCount;
        report(done, total);
        given.clear();
      } else {
        checkOrder();
      }
    }
    if (ordered && !failed) {
      std::size_t at = 0;
      int32_t sinceCheck = 0;
      FeedSortedRun(n, stack, key, keySize, pushed,
                    [&]() {
                      if (at >= given.size()) return false;
                      std::memcpy(key, given.data() + at, std::size_t(keySize));
                      at += std::size_t(keySize);
                      count();
                      return true;
                    },
                    [&]() {
                      addKey();
                      if (!failed && ++sinceCheck >= runLimit) {
                        sinceCheck = 0;
                        if (cacheFull()) flush();
                      }
                      return !failed;
                    });
    }
    for (int32_t j = 1; j <= recordCount && !failed && !ordered && !loaded; ++j) {
      if (ReadRecord(j, Scratch()) != 0) {
        result = -err::ReadError;
        failed = true;
        Error(err::ReadError, index->GetIndexFileName());
        break;
      }
      CalcIndexInfo(RecordBuffer, vector, key, j);
      sorter.ToSort(key, int16_t(keySize));
      ++run;
      count();
      if (j != GetRecordCount() && run < runLimit) continue;

      run = 0;
      sorter.SortStart([this, &plan, planned](const void* x, const void* y, void* z, bool& unique) {
        if (planned) return plan.Less(static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), unique);
        return IndexLess(static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), unique,
                         *static_cast<const TLongIndexVector*>(z));
      });
      if (j < recordCount || !runs.Empty()) {
        runs.Store(sorter);
        sorter.ClearSort();
        continue;
      }
      // A single run goes to the tree straight from the sorter.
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
      sorter.ClearSort();
    }
    if (!failed && !ordered && !loaded && !runs.Empty()) {
      runs.StartMerge(less);
      int32_t sinceCheck = 0;
      FeedSortedRun(n, stack, key, keySize, pushed, [&]() { return runs.Next(key); },
                    [&]() {
                      addKey();
                      if (!failed && ++sinceCheck >= runLimit) {
                        sinceCheck = 0;
                        if (cacheFull()) flush();
                      }
                      return !failed;
                    });
      if (!failed && runs.Failed()) {
        result = -err::ReadError;
        failed = true;
        Error(err::ReadError, index->GetIndexFileName());
      }
    }
    index->EndBulkUpdate();
    if (!failed) flush();
    if (!failed && index->GetMustBeUnique() && !index->GetIsUnique()) {
      result = -err::DuplicateEntry;
      Error(err::DuplicateEntry, CalcIndexDefinition(vector, true, false, 1));
      failed = true;
    }
    if (!failed) {
      // Every page is written; only now does the definition say complete.
      index->SetDefinitionComplete(true);
      flush();
    }
    // The built index stays open on the pages it was written through, so
    // that the searches after it find them in the cache: only the file is
    // opened again, shared as an index of a shared table is (a new file is
    // made for this process alone). An index of a table opened exclusively
    // is closed and opened as such.
    if (!failed && !index->GetExclusive()) {
      index->UpdateDir();
      if (tree.GetStatus() != 0) index->Schliesse_Index();
    } else {
      index->Schliesse_Index();
    }
    scope.ReleaseLock();
    report(total, total);
  }

  if (failed) {
    scope.DropPushed();
    tree.SetStatus(1);
  } else if (!index->GetIsOpen()) {
    const int16_t opened = index->Open_Index();
    if (opened < 0) {
      result = opened;
      Error(int16_t(-opened), index->GetIndexName());
    }
  }
  return result;
}

}  // namespace brenmox
