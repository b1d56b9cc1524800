// The bulk rebuild of an index: every record's key, sorted in runs of at
// most 100 full B-tree pages (keys end to end, sorted by their addresses
// with the key order called directly), the runs merged into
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
#include "brenmox/tables/bmxtable.h"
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
// handle (also when the process dies). `TKeyLess` orders two keys; it is
// called directly, once per level of the merge for every key.
template <class TKeyLess>
class TSortedRuns {
public:
  TSortedRuns(int32_t keySize, int64_t budget, const TKeyLess& less)
      : KeySize(keySize), Budget(std::max<int64_t>(budget, 256 << 10)), Less(less) {}

  bool Empty() const { return Runs.empty(); }

  // Room for the runs of `totalKeys` keys as far as they are kept in memory
  // (and one run beyond before a spill), taken at once rather than grown
  // key by key. Runs that all fit the budget stay in memory; otherwise they
  // go to the file every kSpillBytes: the room is touched once and used
  // again for every batch and then for the merge's read buffers, where
  // memory touched for the first time costs a fault per page.
  void Reserve(int64_t totalKeys, int64_t runKeys) {
    if (totalKeys * KeySize > Budget) SpillAt = std::min(Budget, kSpillBytes);
    const int64_t bytes = std::min(totalKeys, SpillAt / KeySize + runKeys) * KeySize;
    if (bytes > 0) Memory.reserve(size_t(bytes));
  }

  // Takes `count` keys, in the order given, as one run.
  void Store(const uint8_t* const* keys, int32_t count) {
    TRun run;
    run.Offset = int64_t(Memory.size());
    run.Count = count;
    // Appended key by key into the room reserved: growing the buffer by the
    // whole run first would fill it with zeros only to overwrite them.
    const size_t keySize = size_t(KeySize);
    if (Memory.capacity() - Memory.size() < size_t(count) * keySize)
      Memory.reserve(Memory.size() + size_t(count) * keySize);
    for (int32_t i = 0; i < count; ++i) Memory.insert(Memory.end(), keys[i], keys[i] + keySize);
    Runs.push_back(run);
    if (int64_t(Memory.size()) > SpillAt) Spill();
  }

  // Sets up the merge; Next then hands out every key of every run in key
  // order.
  void StartMerge() {
    const size_t k = Runs.size();
    int64_t inFile = 0;
    for (const TRun& r : Runs) inFile += r.InFile ? 1 : 0;
    // Once runs are in the file, the last ones follow: their room serves
    // as read buffers.
    if (inFile > 0 && !Memory.empty()) {
      Spill();
      inFile = 0;
      for (const TRun& r : Runs) inFile += r.InFile ? 1 : 0;
    }
    // The read buffers of the runs in the file share the budget. They are
    // laid in the room the runs had in memory before they went to the file
    // when it holds 16 keys a run or more: memory used before costs little,
    // memory touched for the first time a fault per page.
    int64_t keys = 0;
    if (inFile > 0) {
      const int64_t spare = int64_t(Memory.capacity() - Memory.size());
      const int64_t inSpare = spare / inFile / KeySize;
      keys = std::clamp<int64_t>(Budget / inFile / KeySize, 16, (256 << 10) / KeySize);
      if (inSpare >= 16) {
        keys = std::min(keys, inSpare);
        ReadArea = Memory.data() + Memory.size();
        Memory.resize(Memory.size() + size_t(keys * KeySize * inFile));
      } else {
        Own.resize(size_t(keys * KeySize * inFile));
        ReadArea = Own.data();
      }
    }
    int64_t area = 0;
    for (TRun& r : Runs) {
      if (r.InFile) {
        r.Buffer = ReadArea + area * keys * KeySize;
        r.BufferKeys = keys;
        ++area;
      }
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
    uint8_t* Buffer = nullptr;  // room for BufferKeys keys read from the file
    int64_t BufferKeys = 0;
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
      const int64_t n = std::min<int64_t>(r.BufferKeys, r.Count - r.Taken);
      const int64_t bytes = n * KeySize;
      if (File.ReadAt(r.Offset + r.Taken * KeySize, r.Buffer, size_t(bytes)) != bytes) {
        ReadFailed = true;
        r.Current = nullptr;
        return;
      }
      r.BufferFirst = r.Taken;
      r.BufferCount = n;
    }
    r.Current = r.Buffer + (r.Taken - r.BufferFirst) * KeySize;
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

  // Runs wait in memory up to this many bytes when not all fit the budget.
  static constexpr int64_t kSpillBytes = int64_t(1) << 20;

  int32_t KeySize;
  int64_t Budget;
  int64_t SpillAt = Budget;
  // The runs kept in memory, and after StartMerge (behind them) the read
  // buffers of the runs in the file, or these in Own.
  std::vector<uint8_t> Memory;
  std::vector<uint8_t> Own;
  uint8_t* ReadArea = nullptr;
  std::vector<TRun> Runs;
  platform::File File;
  int64_t FileSize = 0;
  bool SpillFailed = false;
  bool ReadFailed = false;
  const TKeyLess& Less;
  std::vector<size_t> Tree;
  size_t Winner = 0;
};

}  // namespace

namespace {

// The keys FeedSortedRun holds back, parked on the session's byte stack.
struct TStackParkedKeys {
  TBmxStack& Stack;
  uint8_t* Key;
  uint32_t KeySize;
  int32_t& Pushed;
  bool Any() const { return Pushed > 0; }
  void Park() {
    Stack.Push(Key, KeySize);
    ++Pushed;
  }
  void Unpark() {
    Stack.Pop(Key, KeySize);
    --Pushed;
  }
};

// The same for the rebuild itself: at most n keys are held at a time, kept
// end to end in one buffer taken once, instead of two allocations per key
// on the stack.
class TRebuildParkedKeys {
public:
  TRebuildParkedKeys(int32_t n, uint8_t* key, int32_t keySize) : Key(key), KeySize(std::size_t(keySize)) {
    Keys.reserve(std::size_t(std::max(n, 1)) * KeySize);
  }
  bool Any() const { return !Keys.empty(); }
  void Park() { Keys.insert(Keys.end(), Key, Key + KeySize); }
  void Unpark() {
    std::memcpy(Key, Keys.data() + Keys.size() - KeySize, KeySize);
    Keys.resize(Keys.size() - KeySize);
  }

private:
  uint8_t* Key;
  std::size_t KeySize;
  std::vector<uint8_t> Keys;
};

// FeedSortedRun with the held keys kept in `parked` (TStackParkedKeys,
// TRebuildParkedKeys) and the callables called directly: it runs once for
// every key.
template <class TParked, class TNext, class TInsert>
bool FeedRebuildKeys(int32_t n, TParked& parked, TNext&& next, TInsert&& insert) {
  auto popAll = [&]() {
    while (parked.Any()) {
      parked.Unpark();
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
      parked.Park();
      if (inMode == n) {
        inMode = 0;
        limit = n + 1;
        direct = true;
      }
    }
  }
  return popAll();
}

}  // namespace

bool FeedSortedRun(int32_t n, TBmxStack& stack, uint8_t* key, int32_t keySize, int32_t& pushed,
                   const std::function<bool()>& next, const std::function<bool()>& insert) {
  TStackParkedKeys parked{stack, key, uint32_t(keySize), pushed};
  return FeedRebuildKeys(n, parked, next, insert);
}

namespace {

// The index file emptied for a refresh, or made anew with room for
// `capacity` records, and marked incomplete on the disk until the last key
// is written. 0 or a negated error.
int16_t EmptyRebuiltIndex(TBmxRelation& relation, TBmxIndexFile& index, int32_t capacity, bool refresh) {
  TBmxBTree& tree = index.GetBTree();
  if (refresh) {
    index.Clear_Index();
  } else {
    if (capacity <= 0) capacity = relation.GetCapacity();
    index.Erzeuge_Index(tree.CalcPageSize(index.GetStoredKeySize(), capacity));
  }
  if (tree.GetStatus() > 0) {
    const int16_t status = tree.GetStatus();
    tree.Undo();
    relation.Error(status, index.GetIndexFileName());
    return int16_t(-status);
  }

  // Until the last key is written the file says it is incomplete.
  index.SetDefinitionComplete(false);
  index.Flush();
  if (tree.GetStatus() != 0) {
    const int16_t status = tree.GetStatus();
    index.Schliesse_Index();
    relation.Error(err::WriteError, index.GetIndexFileName());
    tree.SetStatus(status);
    return -err::WriteError;
  }
  return 0;
}

// One bulk build of an index: its progress, the key being added, and the
// first failure, which ends the build.
struct TIndexRebuild {
  TBmxRelation& Relation;
  TBmxIndexFile& Index;
  TBmxBTree& Tree;
  TBmxPageManager* Manager;
  const TBmxProgressFunc& Progress;
  bool Refresh;
  int32_t KeySize;
  int32_t N;
  int32_t RunLimit;
  int32_t Total;
  int32_t Step;
  uint8_t* Key;
  bool Failed = false;
  int16_t Result = 0;
  int32_t Done = 0;
  TRebuildParkedKeys Parked{N, Key, KeySize};

  bool CacheFull() const { return Manager->GetCacheSize() >= Manager->GetCacheLimit(); }
  // A page that cannot be written fails the build: it must not be reported
  // done with its file incomplete.
  void Flush() {
    Index.Flush();
    if (Tree.GetStatus() != 0 && !Failed) {
      Relation.Error(err::WriteError, Index.GetIndexFileName());
      Result = -err::WriteError;
      Failed = true;
    }
  }
  void Report(int32_t d, int32_t t) {
    if (Progress) Progress(d, t);
  }
  void Count() {
    ++Done;
    if (Done % Step == 0) Report(Done, Total);
  }
  void AddKey() {
    Count();
    const int16_t r = Refresh ? Index.Add_Index_Reg(Key) : Index.Add_Index(Key);
    if (r < 0) {
      Relation.Error(err::ErrorCreatingIndex, Index.GetIndexName());
      Result = r;
      Failed = true;
    } else {
      Result = 0;
    }
  }
  // AddKey in a long stream: every run's worth of keys the pages are
  // written when the cache is full. False once the build failed.
  bool AddStreamedKey(int32_t& sinceCheck) {
    AddKey();
    if (!Failed && ++sinceCheck >= RunLimit) {
      sinceCheck = 0;
      if (CacheFull()) Flush();
    }
    return !Failed;
  }
};

// Keys a writer made in order (`given`, when `ordered`) go to the tree as
// they stand: into the emptied file at once, its pages made once each from
// the leaves up; pages are written as the cache fills, as the inserts'
// were. The load checks the keys' order itself; keys it refuses (the tree
// was not empty, or they are not in its order) are checked here and, in
// order, are fed in the interleaved order. False when the records' keys
// are to be sorted instead.
template <class TKeyLess>
bool PutWriterKeys(TIndexRebuild& b, std::vector<uint8_t>& given, int32_t recordCount, bool ordered,
                   const TKeyLess& less) {
  const std::size_t keySize = std::size_t(b.KeySize);
  bool loaded = false;
  const auto checkOrder = [&]() {
    for (std::size_t at = keySize; ordered && at < given.size(); at += keySize)
      ordered = !less(given.data() + at, given.data() + at - keySize);
  };
  const bool loadable = ordered && !b.Refresh && b.Tree.GetHeight() == 0;
  if (!loadable) checkOrder();
  if (loadable) {
    const int16_t r = b.Index.Load_Sorted(given.data(), recordCount, [&]() {
      if (!b.Failed && b.CacheFull()) b.Flush();
    });
    if (r < 0) {
      b.Relation.Error(err::ErrorCreatingIndex, b.Index.GetIndexName());
      b.Result = r;
      b.Failed = true;
    } else if (r == 0) {
      loaded = true;
      ordered = false;
      b.Done += recordCount;
      b.Report(b.Done, b.Total);
      given.clear();
    } else {
      checkOrder();
    }
  }
  if (ordered && !b.Failed) {
    std::size_t at = 0;
    int32_t sinceCheck = 0;
    FeedRebuildKeys(b.N, b.Parked,
                  [&]() {
                    if (at >= given.size()) return false;
                    std::memcpy(b.Key, given.data() + at, keySize);
                    at += keySize;
                    b.Count();
                    return true;
                  },
                  [&]() { return b.AddStreamedKey(sinceCheck); });
  }
  return ordered || loaded;
}

// One run of keys, laid end to end as they are taken and sorted by their
// addresses: a merge sort that calls the key order directly, with no
// element made or copied per key. The order is total (equal keys are told
// apart by their record numbers), so any correct sort gives the same run.
template <class TKeyLess>
class TRebuildRunSorter {
public:
  TRebuildRunSorter(int32_t keySize, int32_t capacity, const TKeyLess& less)
      : KeySize(std::size_t(keySize)), Less(less) {
    const std::size_t keys = std::size_t(std::max(capacity, 1));
    Keys.resize(keys * KeySize);
    Sorted.resize(keys);
    Scratch.resize(keys);
  }
  int32_t Size() const { return Count; }
  bool Full() const { return std::size_t(Count) == Sorted.size(); }
  void Add(const uint8_t* key) {
    std::memcpy(Keys.data() + std::size_t(Count) * KeySize, key, KeySize);
    ++Count;
  }
  void Sort() {
    for (int32_t i = 0; i < Count; ++i) Sorted[std::size_t(i)] = Keys.data() + std::size_t(i) * KeySize;
    SortInPlace(Sorted.data(), Scratch.data(), std::size_t(Count));
  }
  // After Sort: the i-th key in order.
  const uint8_t* const* Order() const { return Sorted.data(); }
  void Clear() { Count = 0; }

private:
  using TKey = const uint8_t*;
  // A = a[0..na), B = b[0..nb) into out; a tie takes A's key.
  void Merge(TKey* a, std::size_t na, TKey* b, std::size_t nb, TKey* out) {
    TKey* const aEnd = a + na;
    TKey* const bEnd = b + nb;
    while (a != aEnd && b != bEnd) *out++ = Less(*b, *a) ? *b++ : *a++;
    while (a != aEnd) *out++ = *a++;
    while (b != bEnd) *out++ = *b++;
  }
  // src[0..n) sorted into dst[0..n); src is scratch.
  void SortInto(TKey* src, TKey* dst, std::size_t n) {
    if (n == 1) {
      dst[0] = src[0];
      return;
    }
    const std::size_t half = (n + 1) / 2;
    SortInPlace(src, dst, half);
    SortInPlace(src + half, dst + half, n - half);
    Merge(src, half, src + half, n - half, dst);
  }
  // a[0..n) sorted in place; scratch[0..n) is scratch.
  void SortInPlace(TKey* a, TKey* scratch, std::size_t n) {
    if (n < 2) return;
    if (n == 2) {
      if (Less(a[1], a[0])) std::swap(a[0], a[1]);
      return;
    }
    const std::size_t half = (n + 1) / 2;
    SortInto(a, scratch, half);
    SortInto(a + half, scratch + half, n - half);
    Merge(scratch, half, scratch + half, n - half, a);
  }

  std::size_t KeySize;
  const TKeyLess& Less;
  std::vector<uint8_t> Keys;
  std::vector<TKey> Sorted;
  std::vector<TKey> Scratch;
  int32_t Count = 0;
};

// Every record's key sorted in runs of at most RunLimit keys: a single run
// goes to the tree straight away, more wait in `runs` for the merge.
template <class TKeyLess>
void SortRecordKeysIntoRuns(TIndexRebuild& b, TSortedRuns<TKeyLess>& runs, const TLongIndexVector& vector,
                            const TKeyLess& less, int32_t recordCount) {
  TBmxRelation& relation = b.Relation;
  TRebuildRunSorter<TKeyLess> run(b.KeySize, std::min(b.RunLimit, std::max(recordCount, 1)), less);
  for (int32_t j = 1; j <= recordCount && !b.Failed; ++j) {
    if (relation.ReadRecord(j, TRecordBuffer(relation.GetRecordBuffer())) != 0) {
      b.Result = -err::ReadError;
      b.Failed = true;
      relation.Error(err::ReadError, b.Index.GetIndexFileName());
      break;
    }
    relation.CalcIndexInfo(relation.GetRecordBuffer(), vector, b.Key, j);
    run.Add(b.Key);
    b.Count();
    if (j != relation.GetRecordCount() && !run.Full()) continue;

    run.Sort();
    if (j < recordCount || !runs.Empty()) {
      runs.Store(run.Order(), run.Size());
      run.Clear();
      continue;
    }
    // A single run goes to the tree straight away.
    int32_t at = 0;
    FeedRebuildKeys(b.N, b.Parked,
                    [&]() {
                      if (at == run.Size()) return false;
                      std::memcpy(b.Key, run.Order()[at++], std::size_t(b.KeySize));
                      return true;
                    },
                    [&]() {
                      b.AddKey();
                      return !b.Failed;
                    });
    if (b.Failed) break;
    run.Clear();
  }
}

// The runs merged into one stream in key order, fed to the tree.
template <class TKeyLess>
void MergeKeyRuns(TIndexRebuild& b, TSortedRuns<TKeyLess>& runs) {
  runs.StartMerge();
  int32_t sinceCheck = 0;
  FeedRebuildKeys(b.N, b.Parked, [&]() { return runs.Next(b.Key); },
                [&]() { return b.AddStreamedKey(sinceCheck); });
  if (!b.Failed && runs.Failed()) {
    b.Result = -err::ReadError;
    b.Failed = true;
    b.Relation.Error(err::ReadError, b.Index.GetIndexFileName());
  }
}

// The build's end: every page written, a unique index checked, the file
// marked complete, and the index left open as it is to stay.
void FinishRebuiltIndex(TIndexRebuild& b, const TLongIndexVector& vector) {
  TBmxIndexFile& index = b.Index;
  index.EndBulkUpdate();
  if (!b.Failed) b.Flush();
  if (!b.Failed && index.GetMustBeUnique() && !index.GetIsUnique()) {
    b.Result = -err::DuplicateEntry;
    b.Relation.Error(err::DuplicateEntry, b.Relation.CalcIndexDefinition(vector, true, false, 1));
    b.Failed = true;
  }
  if (!b.Failed) {
    // Every page is written; only now does the definition say complete.
    index.SetDefinitionComplete(true);
    b.Flush();
  }
  // The built index stays open on the pages it was written through, so
  // that the searches after it find them in the cache: only the file is
  // opened again, shared as an index of a shared table is (a new file is
  // made for this process alone). An index of a table opened exclusively
  // is closed and opened as such.
  // A scratch table's index is this session's alone, made so: it stays open
  // as it is, marked exclusive as the opening would mark it.
  const bmxtable::TBmxTable* engine = b.Relation.AsEngineTable();
  if (!b.Failed && !index.GetExclusive()) {
    index.UpdateDir();
    if (b.Tree.GetStatus() != 0) index.Schliesse_Index();
  } else if (!b.Failed && engine && engine->GetScratch() && b.Tree.GetStatus() == 0) {
    TBmxClientStorage* client = b.Tree.GetStorage();
    TBmxPageManager& manager = *client->GetPageManager();
    manager.Acquire();
    client->GetStorage()->Exclusive = true;
    manager.Release();
  } else {
    index.Schliesse_Index();
  }
}

}  // namespace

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
  // The vector is copied: the key comparison reads it while the index
  // is closed and opened again.
  const TLongIndexVector vector = index->GetIV();
  if (!IV_Okay(vector)) {
    Error(err::DamagedIndexDescription, index->GetIndexName());
    tree.SetStatus(1);
    return -err::DamagedIndexDescription;
  }
  if (const int16_t r = EmptyRebuiltIndex(*this, *index, capacity, refresh); r < 0) return r;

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
  const int32_t keySize = index->GetStoredKeySize();
  const int32_t n = std::max(tree.GetM(), 1);
  const int32_t total = 2 * GetRecordCount();
  TIndexRebuild build{.Relation = *this,
                      .Index = *index,
                      .Tree = tree,
                      .Manager = manager,
                      .Progress = progress,
                      .Refresh = refresh,
                      .KeySize = keySize,
                      .N = n,
                      .RunLimit = kPagesPerRun * 2 * n,
                      .Total = total,
                      .Step = std::max(total / 100, 1),
                      .Key = index->GetWorkInfo(0)};

  const int16_t locked = scope.TakeLock(*this, refresh);
  if (locked < 0) {
    build.Failed = true;
    build.Result = locked;
    Error(int16_t(-locked), TableName);
  } else {
    build.Report(0, total);
    const int32_t recordCount = GetRecordCount();
    // The columns stay as they are while the lock is held: the vector is
    // compiled once for the whole build.
    TBmxKeyPlan plan;
    const bool planned = CompileKeyPlan(vector, plan);
    auto less = [this, &vector, &plan, planned](const uint8_t* x, const uint8_t* y) {
      bool unique = true;
      return planned ? plan.Less(x, y, unique) : IndexLess(x, y, unique, vector);
    };
    TSortedRuns<decltype(less)> runs(keySize, manager->GetCacheLimit(), less);
    // Keys a writer made in order go to the tree as they stand.
    TKeptKeyBuffer kept;
    std::vector<uint8_t>& given = kept.Keys;
    const bool ordered = SortedKeys && SortedKeys(indexNo, vector, keySize, given) &&
                         given.size() == std::size_t(recordCount) * std::size_t(keySize);
    const bool tookGiven = PutWriterKeys(build, given, recordCount, ordered, less);
    if (!tookGiven) runs.Reserve(recordCount, build.RunLimit);
    if (!tookGiven) SortRecordKeysIntoRuns(build, runs, vector, less, recordCount);
    if (!build.Failed && !tookGiven && !runs.Empty()) MergeKeyRuns(build, runs);
    FinishRebuiltIndex(build, vector);
    scope.ReleaseLock();
    build.Report(total, total);
  }

  if (build.Failed) {
    scope.DropPushed();
    tree.SetStatus(1);
  } else if (!index->GetIsOpen()) {
    const int16_t opened = index->Open_Index();
    if (opened < 0) {
      build.Result = opened;
      Error(int16_t(-opened), index->GetIndexName());
    }
  }
  return build.Result;
}

}  // namespace brenmox
