// Every record search of the engine: the conditions of a search gathered in
// one list, merged per index into the tightest equivalent ones (and seen to
// contradict each other, so that nothing is read), the choice between an
// index range and a table scan by fixed rules and then by estimated page
// reads, and the four ways of walking that follow from the choice; where
// the table would be read whole, a condition that holds only for a few
// fixed keys of an indexed column has the keys looked up instead.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/storage/vldbtreerecordindex.h"
#include "valdrin/storage/vldfieldmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldkeypath.h"
#include "valdrin/storage/vldpage.h"
#include "valdrin/storage/vldrecordbitmap.h"
#include "valdrin/storage/vldrecordmanager.h"
#include "valdrin/storage/vldsearchcontinuation.h"
#include "valdrin/storage/vldsmallrecordpage.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtableservices.h"

namespace valdrin {

// The state of one search, passed through FindRecordByScan to the walk it picks. The constructor's
// arguments are the input; FoundRecordID, KeptSearch, KeptWalk and the buffer are what FindRecord
// takes out afterwards to build a continuation. Cursor and Conditions are references, so both have
// to outlive the scan.
struct TVldTableData::TScan {
  TScan(TVldCursor& Cursor, int32_t Session, TVldScanSearchConditionArray& Conditions, int32_t Cond1, int32_t Cond2,
        int32_t CurrentIndex, bool FilterCallback, const TVldPageItemID& FromRecordID, bool Restart, bool Forward,
        vldbaseengine::TVldRecordBitmap* Bitmap, bool CollectAll)
      : Cursor(Cursor), Session(Session), Conditions(Conditions), Cond1(Cond1), Cond2(Cond2),
        CurrentIndex(CurrentIndex), FilterCallback(FilterCallback), FromRecordID(FromRecordID), Restart(Restart),
        Forward(Forward), Bitmap(Bitmap), CollectAll(CollectAll) {}

  TVldCursor& Cursor;
  int32_t Session;
  TVldScanSearchConditionArray& Conditions;
  // Positions in Conditions of the one or two conditions whose index range is walked, -1 for none.
  // With two of them Cond1 is the end the walk starts from, as ordered by ChooseScanConditions.
  // They are positions, not pointers, so the list must not be reordered while a scan uses it.
  int32_t Cond1;
  int32_t Cond2;
  int32_t CurrentIndex;
  bool FilterCallback;
  // The record a step goes on from. With Restart set the walks begin at an end of the table or
  // range instead.
  TVldPageItemID FromRecordID;
  bool Restart;
  bool Forward;
  TVldPageItemID FoundRecordID;
  vldbaseengine::TVldRecordBitmap* Bitmap;
  // The walk goes to its end and shows or hands over each accepted record. The scan then returns
  // false however many it accepted, because no single record is the answer.
  bool CollectAll;
  // A found record may be where the cursor's next step goes on from.
  bool MayContinue = false;
  std::vector<uint8_t> BufferBytes;  // scratch of the record size
  void* Buffer = nullptr;
  std::unique_ptr<TVldIndexSearchInfo> KeptSearch;
  // The found record came from a walk in store order that may go on.
  bool KeptWalk = false;
  // Handed each record the search accepts, as it lies in Buffer, where a
  // search of every record without an index range takes it (nil: none).
  const std::function<void(const void*, int32_t)>* Sink = nullptr;
  void Hand() const { (*Sink)(Buffer, static_cast<int32_t>(BufferBytes.size())); }

  TVldCursor* FilterCursor() const { return FilterCallback ? &Cursor : nullptr; }
  // Null stands for a range that is bounded by Cond1 alone.
  const TVldScanSearchCondition* Second() const { return Cond2 == -1 ? nullptr : Conditions.GetItem(Cond2); }
};

namespace {

// The conditions a walk of the store tests on every record, taken from
// their array once for the walk rather than once per record; a walk
// without a filter callback tests nothing else.
class TWalkTests {
public:
  explicit TWalkTests(const TVldScanSearchConditionArray& Conditions) {
    // The pointers lead into the conditions array, so the array has to stay unchanged for as long
    // as these tests are used.
    Items.reserve(static_cast<size_t>(Conditions.GetCount()));
    for (int32_t i = 0; i < Conditions.GetCount(); ++i) Items.push_back(Conditions.GetItem(i));
  }
  // Plain(condition) tests a condition that is no expression.
  template <class TPlain>
  bool Accept(TPlain&& Plain) const {
    for (const TVldScanSearchCondition* c : Items) {
      // An expression gets its field values through the buffer set by BindExpressions, not through
      // an argument, so the record under test has to lie in that buffer. An empty expression
      // accepts every record.
      if (c->Expression) {
        if (!c->Expression->IsEmpty() && !c->Expression->GetResult()) return false;
      } else if (!Plain(*c)) {
        return false;
      }
    }
    return true;
  }

private:
  std::vector<const TVldScanSearchCondition*> Items;
};

// Points the field nodes of every expression among the conditions at
// Buffer, the scratch record a search reads into.
void BindExpressions(TVldScanSearchConditionArray& Conditions, void* Buffer) {
  // Expressions belong to the cursor and are shared by successive searches, each with a buffer of
  // its own. A search therefore has to bind them again before it evaluates any of them, or they
  // would read the record of an earlier search, perhaps from freed memory.
  for (int32_t i = 0; i < Conditions.GetCount(); ++i)
    if (TVldExpression* expression = Conditions.GetItem(i)->Expression) expression->AssignCursorBuffer(Buffer, false);
}

// Nodes of the chosen conditions out of their expressions for a scope.
class TExtractedNodes {
public:
  TExtractedNodes(TVldScanSearchConditionArray& Conditions, int32_t First, int32_t Second)
      : Conditions(Conditions), First(First), Second(Second) {
    // While the nodes are out, an expression no longer tests what the index range already
    // guarantees. A filter made up of such nodes alone becomes empty, and
    // NeedToCheckOtherConditions can then answer that no record has to be read. That is why the
    // callers create this object before they ask.
    Conditions.ExtractChosenConditionsFromExpressions(First, Second);
  }
  // Runs on exceptions too, so a failing read or filter callback cannot leave the cursor's filter
  // without its nodes. First and Second have to mean the same entries as in the constructor.
  ~TExtractedNodes() { Conditions.ReturnExtractedConditionsToExpressions(First, Second); }
  TExtractedNodes(const TExtractedNodes&) = delete;
  TExtractedNodes& operator=(const TExtractedNodes&) = delete;

private:
  TVldScanSearchConditionArray& Conditions;
  int32_t First;
  int32_t Second;
};

// Owns the state of an index search and gives it back to the index that created it, unless Release
// has passed it on to a continuation.
class TSearchInfo {
public:
  explicit TSearchInfo(TVldIndex& Index) : Index(Index), Info(Index.CreateSearchInfo()) {}
  ~TSearchInfo() {
    if (Info) Index.FreeSearchInfo(Info);
  }
  TSearchInfo(const TSearchInfo&) = delete;
  TSearchInfo& operator=(const TSearchInfo&) = delete;
  TVldIndexSearchInfo& Get() { return *Info; }
  // The destructor finds a null pointer after this and frees nothing. Get and Position must not be
  // called any more.
  std::unique_ptr<TVldIndexSearchInfo> Release() { return std::move(Info); }
  // The entry the search stands on.
  const vldbtree::TVldKeyPath& Position() const { return static_cast<TVldBTreeSearchInfo&>(*Info).CurrentPosition; }

private:
  TVldIndex& Index;
  std::unique_ptr<TVldIndexSearchInfo> Info;
};

// The checks that end here share one message, so the code is what tells them apart.
[[noreturn]] void RaisePosition(int32_t Code, int32_t IndexID, const TVldPageItemID& RecordID) {
  throw EVldException(Code, "Cannot find record position in index %d, RecordID = %d %d",
                      {int64_t{IndexID}, int64_t{RecordID.PageNo}, int64_t{RecordID.ItemNo}});
}

// Nothing leaves both conditions standing, as the two ends of a range do. Incompatible means that
// no key can satisfy both. The Keep outcomes leave one condition, chosen by side or by number of
// key fields; KeepLongerAsEqual also turns it into an equality.
enum class TMergeOutcome { Nothing, Incompatible, KeepA, KeepB, KeepShorter, KeepLonger, KeepLongerAsEqual };

// The outcome of merging A with B on one index by their kinds, c (A's key
// against B's over the shorter key) and which of them is the longer one.
TMergeOutcome MergeOutcome(TVldSearchCondition A, TVldSearchCondition B, int c, bool AFull, bool AShort, bool BFull,
                           bool BShort, bool SameLength) {
  using O = TMergeOutcome;
  switch (A) {
    case scEqual:
      switch (B) {
        // Over the shared fields the keys agree, so the longer one says more: a = 1 with (a, b) =
        // (1, 2) leaves (1, 2). With a = 1 and a = 2 no record is left.
        case scEqual: return c == 0 ? O::KeepLonger : O::Incompatible;
        case scLower: return c < 0 ? O::KeepA : O::Incompatible;
        case scGreater: return c > 0 ? O::KeepA : O::Incompatible;
        // With equal shared fields an equality makes the bound superfluous only if it has at least
        // as many fields. For a = 5 with (a, b) <= (5, 7) both have to stay, since (5, 9) meets
        // the first and not the second.
        case scLowerEqual: return c > 0 ? O::Incompatible : (c < 0 || AFull ? O::KeepA : O::Nothing);
        case scGreaterEqual: return c < 0 ? O::Incompatible : (c > 0 || AFull ? O::KeepA : O::Nothing);
        default: return O::Nothing;
      }
    case scLower:
      switch (B) {
        case scEqual: return c > 0 ? O::KeepB : O::Incompatible;
        // For strict bounds the shorter key is the tighter one when the shared fields agree: a < 5
        // shuts out all of a = 5, while (a, b) < (5, 7) still lets (5, 3) in.
        case scLower: return c < 0 ? O::KeepA : (c > 0 ? O::KeepB : O::KeepShorter);
        case scGreater: return c <= 0 ? O::Incompatible : O::Nothing;
        case scLowerEqual: return c <= 0 ? O::KeepA : O::KeepB;
        // a < 5 with (a, b) >= (5, 1) leaves nothing, because the shorter strict bound already
        // excludes a = 5. The other way round, (a, b) < (5, 7) with a >= 5 is a real range and
        // stays as two conditions.
        case scGreaterEqual: return c < 0 || (c == 0 && AShort) ? O::Incompatible : O::Nothing;
        default: return O::Nothing;
      }
    case scGreater:
      switch (B) {
        case scEqual: return c < 0 ? O::KeepB : O::Incompatible;
        case scLower: return c >= 0 ? O::Incompatible : O::Nothing;
        // The mirror of two lower bounds: a > 5 is tighter than (a, b) > (5, 7), which would also
        // admit (5, 8).
        case scGreater: return c > 0 ? O::KeepA : (c < 0 ? O::KeepB : O::KeepShorter);
        case scLowerEqual: return c > 0 || (c == 0 && AShort) ? O::Incompatible : O::Nothing;
        case scGreaterEqual: return c >= 0 ? O::KeepA : O::KeepB;
        default: return O::Nothing;
      }
    case scLowerEqual:
      switch (B) {
        case scEqual: return c < 0 ? O::Incompatible : (c > 0 || BFull ? O::KeepB : O::Nothing);
        case scLower: return c < 0 ? O::KeepA : (c > 0 ? O::KeepB : O::Nothing);
        case scGreater: return c < 0 || (c == 0 && BShort) ? O::Incompatible : O::Nothing;
        // Inclusive bounds go the opposite way to strict ones: (a, b) <= (5, 7) is tighter than a
        // <= 5, so the longer key stays.
        case scLowerEqual: return c < 0 ? O::KeepA : (c > 0 ? O::KeepB : O::KeepLonger);
        case scGreaterEqual:
          // x <= 5 with x >= 5 becomes x = 5. This needs keys of the same length: a <= 5 with (a,
          // b) >= (5, 7) still spans every b from 7 up, so it remains a range.
          return c < 0 ? O::Incompatible : (c == 0 && SameLength ? O::KeepLongerAsEqual : O::Nothing);
        default: return O::Nothing;
      }
    case scGreaterEqual:
      switch (B) {
        case scEqual: return c > 0 ? O::Incompatible : (c < 0 || BFull ? O::KeepB : O::Nothing);
        case scLower: return c > 0 || (c == 0 && BShort) ? O::Incompatible : O::Nothing;
        case scGreater: return c > 0 ? O::KeepA : O::KeepB;
        case scLowerEqual:
          // The same pair as x <= k with x >= k, met in the other order; the order in which
          // conditions arrive must not change the result.
          return c > 0 ? O::Incompatible : (c == 0 && SameLength ? O::KeepLongerAsEqual : O::Nothing);
        case scGreaterEqual: return c > 0 ? O::KeepA : (c < 0 ? O::KeepB : O::KeepLonger);
        default: return O::Nothing;
      }
    default:
      return O::Nothing;
  }
}

// An equality is not merged with a strict bound that has more key fields.
bool IsMergeable(const TVldScanSearchCondition& A, const TVldScanSearchCondition& B) {
  // MergeOutcome compares the shared fields only. For a = 5 with (a, b) < (5, 7) it would see
  // equal keys and report a contradiction, although (5, 3) satisfies both. Such a pair is held
  // back here, and both conditions stay.
  const auto strict = [](TVldSearchCondition Kind) { return Kind == scLower || Kind == scGreater; };
  if (A.SearchCondition == scEqual && strict(B.SearchCondition) && A.KeyFieldCount < B.KeyFieldCount) return false;
  if (B.SearchCondition == scEqual && strict(A.SearchCondition) && B.KeyFieldCount < A.KeyFieldCount) return false;
  return true;
}

bool IsIndexCondition(const TVldScanSearchCondition& Condition) { return Condition.Expression == nullptr; }

// Both conditions were made of one node of an expression.
bool ShareANode(const TVldScanSearchCondition& A, const TVldScanSearchCondition& B) {
  // Null entries are skipped, so two conditions that merely have unused entries do not count as
  // related.
  for (const TVldExpressionNode* node : A.ExtractedNodes)
    if (node && std::find(B.ExtractedNodes.begin(), B.ExtractedNodes.end(), node) != B.ExtractedNodes.end())
      return true;
  return false;
}

}  // namespace

// --- the entry point ------------------------------------------------------------------------

bool TVldTableData::FindRecord(TVldCursor& Cursor, TVldExpression* Expression,
                               const TVldScanSearchCondition* KeyCondition, bool Restart, bool Forward,
                               TVldPageItemID* RecordID, vldbaseengine::TVldRecordBitmap* Bitmap, bool CollectAll) {
  // Held for the whole search, since the bitmap, the kept plan and the continuation used below are
  // all state that lasts from one call to the next.
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  if (RecordManager->GetRecordCount() <= 0) return false;
  const int32_t session = CursorSessionID(&Cursor);
  const int32_t currentIndex = Cursor.CurrentIndexID;
  // The cursor's own bitmap, which keeps its scan plan also when the view
  // is worked out without it.
  vldbaseengine::TVldRecordBitmap* const planHolder = Bitmap;
  // A view too large for a bitmap is worked out without one.
  if (Bitmap && Bitmap->GetTooLarge()) Bitmap = nullptr;
  // A count of the view always starts from a fresh bitmap, an ordinary step only if the old one is
  // outdated. InitRecordBitmap may find the table too large: a count then gives up, while a step
  // goes on without a bitmap and searches for its one record.
  if (Bitmap && (CollectAll || Bitmap->GetOutdated())) {
    InitRecordBitmap(*Bitmap, currentIndex);
    if (Bitmap->GetTooLarge()) {
      if (CollectAll) return false;
      Bitmap = nullptr;
    }
  }
  TVldPageItemID found;
  // An active bitmap already holds the finished view, so the step is answered from it and no
  // conditions are prepared.
  if (Bitmap && Bitmap->Active) {
    const bool result =
        FindRecordByBitmapScan(session, Restart, Forward, Cursor.CurrentRecordID, found, *Bitmap, currentIndex);
    if (result && RecordID) *RecordID = found;
    return result;
  }

  // A continuation is stored in the bitmap and stands for the cursor's plain step. A search with
  // its own expression or key is a different question, and under distinct the conditions change
  // with each record, so neither may go on from a kept search.
  const bool mayContinue =
      Bitmap && !Expression && !KeyCondition && !CollectAll && !Cursor.IsDistinctApplied();
  if (mayContinue && !Restart && Bitmap->Continuation) {
    if (ContinuationFits(*Bitmap->Continuation, Cursor, Forward)) {
      // The answer is final also when it is false: a search that ran out has reached the end, and
      // the continuation is dropped without scanning again. A continuation that does not fit is
      // dropped below, and a full search follows.
      const bool result = ContinueSearch(Cursor, *Bitmap->Continuation, found);
      if (!result) Bitmap->Continuation.reset();
      if (result && RecordID) *RecordID = found;
      return result;
    }
    Bitmap->Continuation.reset();
  }

  const bool filterCallback = static_cast<bool>(Cursor.FilterCallback);
  int32_t cond1 = -1;
  int32_t cond2 = -1;
  // A search from the start under nothing but the cursor's SQL filter (a
  // correlated query's search for each outer row, a prepared query run
  // again) takes the plan of the last such search with the values of now.
  TVldExpression* filter = Cursor.SQLFilter;
  // RefillIndexScanConditions can renew only what came from the SQL filter. Range keys, a filter
  // expression or a distinct key would add conditions that it does not know, so those searches are
  // planned each time.
  const bool keepPlan = Restart && !Expression && !KeyCondition && filter && !Cursor.FilterExpression &&
                        !Cursor.RangeStartKey && !Cursor.RangeEndKey && !Cursor.IsDistinctApplied();
  std::unique_ptr<TVldKeptScanPlan>* keptSlot = keepPlan && planHolder ? &planHolder->KeptScanPlan : nullptr;
  TVldKeptScanPlan* kept = keptSlot ? keptSlot->get() : nullptr;
  // A plan depends on the filter, the session, the current index, the direction and the presence
  // of a callback, so each of them has to match. The refill comes last because it works on the
  // kept conditions themselves, and it is worth doing only for a plan that fits otherwise.
  if (kept && !(kept->FilterSerial == filter->Serial && kept->Session == session && kept->IndexID == currentIndex &&
                kept->Forward == Forward && kept->FilterCallback == filterCallback && KeptIndexesExist(*kept) &&
                filter->RefillIndexScanConditions(*kept->Conditions)))
    kept = nullptr;
  std::unique_ptr<TVldScanSearchConditionArray> made;
  if (kept) {
    cond1 = kept->Cond1;
    cond2 = kept->Cond2;
  } else {
    // Emptied before planning, so that a search which turns out contradictory or not worth keeping
    // leaves no stale plan behind.
    if (keptSlot) keptSlot->reset();
    made = std::make_unique<TVldScanSearchConditionArray>();
    // The order matters. The cursor's conditions are gathered first, then index conditions are
    // derived from the expressions, then all of one index are merged, and only then is a range
    // chosen, because the choice stores positions in the finished list.
    PrepareConditions(Cursor, *made, KeyCondition, Expression, Forward);
    made->CreateIndexScanConditionsFromExpressions(IndexManager->GetIndexDefs(), session);
    const int32_t madeCount = made->GetCount();
    bool incompatible = false;
    OptimizeSearchConditions(*made, incompatible);
    // For example x > 5 with x < 3: no record can match, so nothing is read.
    if (incompatible) return false;
    // Conditions merged for these values (x >= 5 and x <= 5 into x = 5)
    // say nothing of other values: such a plan is not kept.
    if (made->GetCount() != madeCount) keptSlot = nullptr;
    ChooseScanConditions(session, *made, currentIndex, Cursor.CurrentRecordID, Forward, filterCallback, cond1, cond2,
                         Restart);
    // Index conditions that were derived from an expression and not chosen can go, since their
    // expression still tests the same thing. The plan stores cond1 and cond2 after this call, so
    // that they belong to the list as it now stands.
    made->RemoveUnusedConditionsCreatedFromExpressions(cond1, cond2);
    if (keptSlot) {
      auto plan = std::make_unique<TVldKeptScanPlan>();
      plan->FilterSerial = filter->Serial;
      plan->Session = session;
      plan->IndexID = currentIndex;
      plan->Forward = Forward;
      plan->FilterCallback = filterCallback;
      plan->Cond1 = cond1;
      plan->Cond2 = cond2;
      // From here made is empty and the conditions live in the plan. ownConditions tells the two
      // cases apart by this.
      plan->Conditions = std::move(made);
      *keptSlot = std::move(plan);
      kept = keptSlot->get();
    }
  }
  // A continuation owns its conditions: a kept plan lends it a copy.
  const auto ownConditions = [&]() -> std::unique_ptr<TVldScanSearchConditionArray> {
    // Moving the pointer leaves the array where it is, so the reference that the scan holds stays
    // valid.
    if (made) return std::move(made);
    auto copy = std::make_unique<TVldScanSearchConditionArray>();
    for (int32_t i = 0; i < kept->Conditions->GetCount(); ++i) copy->AddCondition(*kept->Conditions->GetItem(i));
    return copy;
  };
  TVldScanSearchConditionArray& conditions = kept ? *kept->Conditions : *made;
  bool result;
  TScan scan(Cursor, session, conditions, cond1, cond2, currentIndex, filterCallback, Cursor.CurrentRecordID, Restart,
             Forward, Bitmap, CollectAll);
  scan.MayContinue = mayContinue;
  {
    // The index range guarantees what the chosen conditions test, so their
    // nodes leave the expressions for the scan and come back after it,
    // whatever happens.
    TExtractedNodes extracted(conditions, cond1, cond2);
    result = FindRecordByScan(scan);
    found = scan.FoundRecordID;
  }
  // Only a scan with MayContinue set keeps its search or walk, and MayContinue requires a bitmap,
  // so Bitmap is not null here. What follows records the cursor's settings that ContinuationFits
  // will compare.
  if (result && (scan.KeptSearch || scan.KeptWalk)) {
    auto continuation = std::make_unique<TVldSearchContinuation>();
    TVldSearchContinuation& c = *continuation;
    c.IndexID = currentIndex;
    const int32_t keySize = Cursor.KeyRecordBufferSize > 0 ? Cursor.KeyRecordBufferSize : Cursor.RecordBufferSize;
    c.RangeStartKey = Cursor.RangeStartKey;
    c.RangeEndKey = Cursor.RangeEndKey;
    // The bytes are saved beside the pointer because the cursor may write a new key into the same
    // buffer. The pointer alone would then still look unchanged.
    if (Cursor.RangeStartKey)
      c.RangeStartBytes.assign(static_cast<const uint8_t*>(Cursor.RangeStartKey),
                               static_cast<const uint8_t*>(Cursor.RangeStartKey) + keySize);
    if (Cursor.RangeEndKey)
      c.RangeEndBytes.assign(static_cast<const uint8_t*>(Cursor.RangeEndKey),
                             static_cast<const uint8_t*>(Cursor.RangeEndKey) + keySize);
    c.RangeStartFieldCount = Cursor.RangeStartFieldCount;
    c.RangeEndFieldCount = Cursor.RangeEndFieldCount;
    c.RangeStartExclusive = Cursor.RangeStartExclusive;
    c.RangeEndExclusive = Cursor.RangeEndExclusive;
    c.FilterExpression = Cursor.FilterExpression.get();
    c.SQLFilter = Cursor.SQLFilter;
    c.FilterCallback = filterCallback;
    c.Forward = Forward;
    // Any later change to the table's records moves this counter and so ends the continuation,
    // unless ResumeStoreWalk accounts for the change.
    c.ChangeCounter = RecordManager->GetChangeCounter();
    c.Last = found;
    c.Conditions = ownConditions();
    c.Cond1 = cond1;
    c.Cond2 = cond2;
    // Stays null for a walk in store order, which is how ContinueSearch, ContinueSearchAhead and
    // StoreWalkState tell the two kinds apart.
    c.SearchInfo = std::move(scan.KeptSearch);
    c.Buffer = std::move(scan.BufferBytes);
    Bitmap->Continuation = std::move(continuation);
  }
  // The collecting scan has marked the entire view by now. Later steps are answered from the
  // bitmap until it is outdated.
  if (Bitmap && CollectAll && !Bitmap->GetTooLarge()) Bitmap->Active = true;
  // Distinct is applied afterwards, on the finished bitmap: neighbouring entries with equal
  // leading fields can be recognised only in index order.
  if (Bitmap && Restart && Bitmap->Active && Bitmap->InIndexOrder && Cursor.IsDistinctApplied())
    IndexManager->OpenIndex(currentIndex)->ApplyDistinctToRecordBitmap(session, *Bitmap, Cursor.DistinctFieldCount);
  if (result && RecordID) *RecordID = found;
  return result;
}

TVldGetRecordResult TVldTableData::ReadFilteredRecords(TVldCursor& Cursor,
                                                       const std::function<void(const void*, int32_t)>& Visit) {
  // Hands over the records of a plain filtered cursor in store order without moving the cursor.
  // grrError means that this way does not suit the cursor, and it is returned before Visit has
  // seen a record, so the caller can still read the records step by step. An empty table or a
  // contradictory filter gives grrOK with no visit.
  TVldTableGuard lock(*this);
  RequireRecordManager(err::RecordManagerNil);
  if (Cursor.FilterExpression || Cursor.FilterCallback || Cursor.IsRangeApplied() || Cursor.IsDistinctApplied() ||
      Cursor.CurrentIndexID != -1)
    return grrError;
  if (RecordManager->GetRecordCount() <= 0) return grrOK;
  const int32_t session = CursorSessionID(&Cursor);
  // The plan the cursor's first step would make, of its SQL filter alone.
  TVldScanSearchConditionArray conditions;
  PrepareConditions(Cursor, conditions, nullptr, nullptr, true);
  conditions.CreateIndexScanConditionsFromExpressions(IndexManager->GetIndexDefs(), session);
  bool incompatible = false;
  OptimizeSearchConditions(conditions, incompatible);
  if (incompatible) return grrOK;
  int32_t cond1 = -1;
  int32_t cond2 = -1;
  // Planned as a restart, forward, without an index or a callback, which is what the cursor's
  // first step would use. The choice therefore agrees with that step's.
  ChooseScanConditions(session, conditions, -1, Cursor.CurrentRecordID, true, false, cond1, cond2, true);
  conditions.RemoveUnusedConditionsCreatedFromExpressions(cond1, cond2);
  // A search through an index range hands its records over elsewhere.
  if (cond1 != -1) return grrError;
  // No bitmap is filled; CollectAll makes the walk run to the end. Its result is false by design
  // and says nothing about whether records were found.
  TScan scan(Cursor, session, conditions, -1, -1, -1, false, Cursor.CurrentRecordID, true, true, nullptr, true);
  scan.Sink = &Visit;
  FindRecordByScan(scan);
  return grrOK;
}

bool TVldTableData::KeptIndexesExist(const TVldKeptScanPlan& Plan) {
  // An index dropped since (by another session too) leaves its number
  // behind in the conditions.
  TVldIndexDefs& defs = IndexManager->GetIndexDefs();
  // Runs before the refill, which would otherwise work on conditions of an index that is gone.
  // Entries without an index carry -1 and have nothing to look up.
  for (int32_t i = 0; i < Plan.Conditions->GetCount(); ++i) {
    const TVldScanSearchCondition& condition = *Plan.Conditions->GetItem(i);
    if (condition.IndexID != -1 && !defs.GetIndexDefByObjectId(condition.IndexID)) return false;
  }
  return true;
}

bool TVldTableData::ContinuationFits(const TVldSearchContinuation& C, TVldCursor& Cursor, bool Forward) {
  const int32_t keySize = Cursor.KeyRecordBufferSize > 0 ? Cursor.KeyRecordBufferSize : Cursor.RecordBufferSize;
  // Two absent keys are equal. Otherwise both the pointer and the bytes have to match: if a range
  // start of 5 is overwritten with 7 in the same buffer, the pointer agrees, the bytes differ, and
  // the continuation is refused.
  const auto sameKey = [keySize](const void* Key, const void* Saved, const std::vector<uint8_t>& Bytes) {
    if (Key != Saved) return false;
    if (!Key) return true;
    return static_cast<int32_t>(Bytes.size()) == keySize && std::memcmp(Key, Bytes.data(), Bytes.size()) == 0;
  };
  // The kept search stands on C.Last, so it serves only a cursor that still stands there. A cursor
  // moved elsewhere, turned round, placed on another index or given another filter needs a new
  // search, as does a table whose records have changed.
  return C.Forward == Forward && C.ChangeCounter == RecordManager->GetChangeCounter() &&
         C.Last == Cursor.CurrentRecordID && !Cursor.BeforeFirst && !Cursor.AfterLast &&
         C.IndexID == Cursor.CurrentIndexID && C.FilterExpression == Cursor.FilterExpression.get() &&
         C.SQLFilter == Cursor.SQLFilter && C.FilterCallback == static_cast<bool>(Cursor.FilterCallback) &&
         C.RangeStartFieldCount == Cursor.RangeStartFieldCount && C.RangeEndFieldCount == Cursor.RangeEndFieldCount &&
         C.RangeStartExclusive == Cursor.RangeStartExclusive && C.RangeEndExclusive == Cursor.RangeEndExclusive &&
         sameKey(Cursor.RangeStartKey, C.RangeStartKey, C.RangeStartBytes) &&
         sameKey(Cursor.RangeEndKey, C.RangeEndKey, C.RangeEndBytes);
}

bool TVldTableData::ContinueSearch(TVldCursor& Cursor, TVldSearchContinuation& C, TVldPageItemID& Found) {
  // Set by ContinueSearchAhead when it reached the end. The step after the last record it read is
  // then answered without touching the store.
  if (C.Exhausted) return false;
  const int32_t session = CursorSessionID(&Cursor);
  TVldScanSearchConditionArray& conditions = *C.Conditions;
  if (!C.SearchInfo) {
    // A walk in store order: on from the record it reached.
    BindExpressions(conditions, C.Buffer.data());
    // Not a restart, so the walk begins after C.Last in the kept direction. No bitmap is passed: a
    // single step shows nothing in the view.
    TScan scan(Cursor, session, conditions, -1, -1, -1, C.FilterCallback, C.Last, false, C.Forward, nullptr, false);
    // FindRecordByScan, which would allocate a buffer, is bypassed here, so the continuation's own
    // buffer has to be set before the walk.
    scan.Buffer = C.Buffer.data();
    if (!FindRecordByScanWithoutCondition(scan)) return false;
    // Moves on with the record found. Once the cursor stands on it, ContinuationFits accepts the
    // next step.
    C.Last = scan.FoundRecordID;
    Found = scan.FoundRecordID;
    return true;
  }
  const TVldScanSearchCondition& first = *conditions.GetItem(C.Cond1);
  const TVldScanSearchCondition* second = C.Cond2 == -1 ? nullptr : conditions.GetItem(C.Cond2);
  TVldIndex& index = *IndexManager->OpenIndex(first.IndexID);
  // Has to come before the check below, which looks at what is left in the expressions once the
  // range's own nodes are out.
  TExtractedNodes extracted(conditions, C.Cond1, C.Cond2);
  BindExpressions(conditions, C.Buffer.data());
  const bool check = NeedToCheckOtherConditions(conditions, C.Cond1, C.Cond2, C.FilterCallback);
  TVldPageItemID id = C.Last;
  // Restart is false from the first call: the index goes on from the position in SearchInfo.
  // Records that fail the other conditions are passed over, and id moves on with each of them.
  while (index.FindRecord(session, false, C.Forward, first, second, C.Buffer.data(), id, *C.SearchInfo)) {
    if (check) {
      // Without other conditions the record itself is not read here at all; the index entry is
      // enough to answer.
      if (ReadRecord(session, id, C.Buffer.data()) != grrOK) continue;
      if (!IsRecordMatchConditions(conditions, C.Cond1, C.Cond2, C.FilterCallback ? &Cursor : nullptr,
                                   C.Buffer.data(), id))
        continue;
    }
    C.Last = id;
    Found = id;
    return true;
  }
  return false;
}

size_t TVldTableData::ContinueSearchAhead(TVldCursor& Cursor, TVldPageItemID* IDs, void* const* Buffers, size_t Max) {
  // Reads up to Max records ahead of the cursor and returns how many it stored. IDs needs room for
  // Max entries and each buffer for one whole record. Max has to be at least 1, since the store
  // walk compares the count with it only after storing a record. Zero is returned when no
  // continuation fits or the search has ended.
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (!bitmap.Continuation || !ContinuationFits(*bitmap.Continuation, Cursor, true) ||
      bitmap.Continuation->FilterCallback)
    return 0;
  TVldSearchContinuation& C = *bitmap.Continuation;
  if (C.Exhausted) return 0;
  const int32_t session = CursorSessionID(&Cursor);
  TVldScanSearchConditionArray& conditions = *C.Conditions;
  uint8_t* const scratch = C.Buffer.data();
  const size_t size = C.Buffer.size();
  size_t count = 0;
  // Whether the continuation still stands where the records read end (a
  // search that ran out says so, and the cursor's step after the last
  // record read finds the end at once); one that failed leaves none, and
  // the cursor's own step from the last record read meets the fault.
  bool holds = false;
  try {
    if (!C.SearchInfo) {
      // The expressions read the scratch buffer, so each record is tested there and copied out
      // only once it is accepted. The caller's buffers thus receive nothing but matches.
      BindExpressions(conditions, scratch);
      TVldNavigationInfo info;
      info.GetRecordMode = grmNext;
      info.RecordID = C.Last;
      info.RecordBuffer = scratch;
      const TWalkTests tests(conditions);
      const auto plain = [&](const TVldScanSearchCondition& C) { return IsRecordMatchCondition(C, scratch); };
      RecordManager->WalkRecords(session, info, [&] {
        if (!tests.Accept(plain)) return true;
        std::memcpy(Buffers[count], scratch, size);
        IDs[count++] = info.RecordID;
        // False ends the walk on the last stored record, with grrOK as its result; reaching the
        // end of the store gives grrEOF.
        return count < Max;
      });
      // Any other result is a failed read. The records stored before it are still returned, but
      // the continuation is dropped below.
      holds = info.GetRecordResult == grrOK || info.GetRecordResult == grrEOF;
      C.Exhausted = info.GetRecordResult == grrEOF;
    } else {
      const TVldScanSearchCondition& first = *conditions.GetItem(C.Cond1);
      const TVldScanSearchCondition* second = C.Cond2 == -1 ? nullptr : conditions.GetItem(C.Cond2);
      TVldIndex& index = *IndexManager->OpenIndex(first.IndexID);
      TExtractedNodes extracted(conditions, C.Cond1, C.Cond2);
      BindExpressions(conditions, scratch);
      // False for the callback, because continuations with one were turned away at the top.
      const bool check = NeedToCheckOtherConditions(conditions, C.Cond1, C.Cond2, false);
      TVldPageItemID id = C.Last;
      holds = true;
      while (count < Max) {
        if (!index.FindRecord(session, false, true, first, second, scratch, id, *C.SearchInfo)) {
          C.Exhausted = true;
          break;
        }
        // With other conditions the record has to pass through scratch, where the expressions look
        // for it. Without them it can be read straight into the caller's buffer, which saves a
        // copy.
        if (check) {
          if (ReadRecord(session, id, scratch) != grrOK) continue;
          if (!IsRecordMatchConditions(conditions, C.Cond1, C.Cond2, nullptr, scratch, id)) continue;
          std::memcpy(Buffers[count], scratch, size);
        } else if (ReadRecord(session, id, Buffers[count]) != grrOK) {
          // The index named this record as a match, so it may not be silently left out. Reading
          // stops before it, and what was read so far is returned.
          holds = false;
          break;
        }
        IDs[count++] = id;
      }
    }
  } catch (...) {
    holds = false;
  }
  // Last moves to the final record handed over, so the continuation fits again when the cursor has
  // reached that record, not sooner. If nothing was stored, it stays where it was.
  if (!holds)
    bitmap.Continuation.reset();
  else if (count > 0)
    C.Last = IDs[count - 1];
  return count;
}

TVldStoreWalk TVldTableData::StoreWalkState(TVldCursor& Cursor) {
  TVldTableGuard lock(*this);
  // Answers whether the cursor's next forward step would simply go on with a walk in store order.
  // An active bitmap, a search in an index range, a filter callback or a continuation that no
  // longer fits all give None.
  if (!RecordManager || !Cursor.IsViewRestricted() || Cursor.IsDistinctApplied()) return TVldStoreWalk::None;
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (bitmap.Active || !bitmap.Continuation) return TVldStoreWalk::None;
  const TVldSearchContinuation& C = *bitmap.Continuation;
  if (C.SearchInfo || C.FilterCallback || !ContinuationFits(C, Cursor, true)) return TVldStoreWalk::None;
  return C.Exhausted ? TVldStoreWalk::Ended : TVldStoreWalk::Going;
}

bool TVldTableData::ResumeStoreWalk(TVldCursor& Cursor, int32_t Changes) {
  TVldTableGuard lock(*this);
  if (!RecordManager || !Cursor.IsViewRestricted() || Cursor.IsDistinctApplied()) return false;
  vldbaseengine::TVldRecordBitmap& bitmap = CursorBitmap(Cursor);
  if (bitmap.Active || !bitmap.Continuation) return false;
  TVldSearchContinuation& C = *bitmap.Continuation;
  if (C.SearchInfo || C.FilterCallback) return false;
  // Lets a walk outlive changes that the caller made and can vouch for. If the walk saw counter 10
  // and the caller made 2 changes, a counter of 12 now is accepted; 13 means that something else
  // changed too, and the walk is refused.
  const int32_t seen = C.ChangeCounter;
  const int32_t now = RecordManager->GetChangeCounter();
  // The counter wraps as an unsigned one would.
  if (static_cast<uint32_t>(seen) + static_cast<uint32_t>(Changes) != static_cast<uint32_t>(now)) return false;
  // Set before the test because ContinuationFits compares the counter. If something else does not
  // fit, the old value is put back, so a refused walk still counts as out of date.
  C.ChangeCounter = now;
  if (ContinuationFits(C, Cursor, true)) return true;
  C.ChangeCounter = seen;
  return false;
}

void TVldTableData::PrepareConditions(TVldCursor& Cursor, TVldScanSearchConditionArray& Conditions,
                                      const TVldScanSearchCondition* KeyCondition, TVldExpression* Expression,
                                      bool Forward) {
  // Gathers the conditions from their sources without regard to order or overlap;
  // OptimizeSearchConditions sorts and merges them later. A key condition has to name an index,
  // since its key can be compared only by that index's columns.
  if (KeyCondition) {
    if (KeyCondition->IndexID == -1)
      throw EVldException(err::NoActiveIndexForKey,
                          "No active index is set for Key search. Set Table.IndexName to the index on search fields.");
    Conditions.AddCondition(*KeyCondition);
  }
  if (Expression) Conditions.AddExpression(Expression);
  if (Cursor.FilterExpression) Conditions.AddExpression(Cursor.FilterExpression.get());
  if (Cursor.SQLFilter) Conditions.AddExpression(Cursor.SQLFilter);
  // A key size of zero means that the keys are laid out as whole records. FindRecord and
  // ContinuationFits use the same rule, and the three have to agree, or saved keys would be
  // compared over the wrong length.
  const int32_t keySize = Cursor.KeyRecordBufferSize > 0 ? Cursor.KeyRecordBufferSize : Cursor.RecordBufferSize;
  // Both range ends belong to the cursor's current index. An inclusive range from 3 to 9 becomes x
  // >= 3 and x <= 9, and an exclusive end uses the strict comparison instead.
  if (Cursor.RangeStartKey) {
    TVldScanSearchCondition start(true);
    start.SearchCondition = Cursor.RangeStartExclusive ? scGreater : scGreaterEqual;
    start.KeyRecordBuffer = Cursor.RangeStartKey;
    start.KeyRecordBufferSize = keySize;
    start.KeyFieldCount = Cursor.RangeStartFieldCount;
    start.IndexID = Cursor.CurrentIndexID;
    Conditions.AddCondition(start);
  }
  if (Cursor.RangeEndKey) {
    TVldScanSearchCondition end(true);
    end.SearchCondition = Cursor.RangeEndExclusive ? scLower : scLowerEqual;
    end.KeyRecordBuffer = Cursor.RangeEndKey;
    end.KeyRecordBufferSize = keySize;
    end.KeyFieldCount = Cursor.RangeEndFieldCount;
    end.IndexID = Cursor.CurrentIndexID;
    Conditions.AddCondition(end);
  }
  // The next distinct record is the first one beyond the current record's leading fields. With one
  // distinct field and a current value of 3, a forward step looks for more than 3 and a backward
  // step for less. Before the first and after the last record there is no such value, so nothing
  // is added.
  if (Cursor.IsDistinctApplied() && !Cursor.BeforeFirst && !Cursor.AfterLast) {
    TVldScanSearchCondition distinct(Cursor.DistinctRecordBuffer != nullptr);
    distinct.SearchCondition = Forward ? scGreater : scLower;
    distinct.KeyRecordBuffer = Cursor.DistinctRecordBuffer ? Cursor.DistinctRecordBuffer : Cursor.AllocateRecordBuffer();
    distinct.KeyRecordBufferSize = Cursor.RecordBufferSize;
    distinct.KeyFieldCount = Cursor.DistinctFieldCount;
    distinct.IndexID = Cursor.CurrentIndexID;
    Conditions.AddCondition(distinct);
  }
}

// --- merging ------------------------------------------------------------------------------------

void TVldTableData::OptimizeSearchConditions(TVldScanSearchConditionArray& Conditions, bool& Incompatible) {
  // Rebuilds the list with the index conditions first, grouped by index, and the expressions after
  // them. The grouping matters, because ChooseScanConditionsWithMinScanCost looks for the second
  // end of a range only in the next entry. When a contradiction is found, the list is not rebuilt
  // and the caller must not scan.
  Incompatible = false;
  // One index condition has nothing to merge with, and the list already
  // has its index condition before its expression entries.
  int32_t indexConditions = 0;
  bool expressionSeen = false, ordered = true;
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    if (IsIndexCondition(*Conditions.GetItem(i))) {
      ++indexConditions;
      if (expressionSeen) ordered = false;
    } else {
      expressionSeen = true;
    }
  }
  // Lets the common filter on one column through without copying any condition.
  if (indexConditions <= 1 && ordered) return;
  std::vector<int32_t> indexes;
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    const TVldScanSearchCondition& c = *Conditions.GetItem(i);
    if (IsIndexCondition(c) && std::find(indexes.begin(), indexes.end(), c.IndexID) == indexes.end())
      indexes.push_back(c.IndexID);
  }
  TVldScanSearchConditionArray result;
  for (const int32_t index : indexes) {
    // Each condition is held against all those already kept for its index and is added only if it
    // merged with none. From x >= 3, x >= 5 and x < 8 the second replaces the first, and the third
    // cannot merge, which leaves x >= 5 and x < 8.
    for (int32_t i = 0; i < Conditions.GetCount() && !Incompatible; ++i) {
      TVldScanSearchCondition& c = *Conditions.GetItem(i);
      if (!IsIndexCondition(c) || c.IndexID != index) continue;
      bool add = true;
      for (int32_t j = 0; j < result.GetCount(); ++j) {
        TVldScanSearchCondition& x = *result.GetItem(j);
        if (x.IndexID != index || !IsMergeable(x, c)) continue;
        bool merged = false;
        MergeAndCheckSearchConditionsCompatibility(x, c, Incompatible, merged);
        // Leaves only the inner loop; the flag then stops the two outer ones.
        if (Incompatible) break;
        if (merged) add = false;
      }
      if (!Incompatible && add) result.AddCondition(c);
    }
    if (Incompatible) break;
  }
  if (Incompatible) return;
  // A condition merged into two others (a filter's x <= 5 into a range's
  // x >= 5, making x = 5, and into its x <= 8) leaves two that still
  // overlap, which the scan would take for the two ends of one range: they
  // are merged with each other until no two merge.
  for (bool again = true; again;) {
    // Each merge removes an entry and shifts those after it, so the search starts over rather than
    // going on with old positions. It ends because every repeat shortens the list by one.
    again = false;
    for (int32_t i = 0; i < result.GetCount() && !again; ++i) {
      for (int32_t j = i + 1; j < result.GetCount() && !again; ++j) {
        TVldScanSearchCondition* a = result.GetItem(i);
        TVldScanSearchCondition* b = result.GetItem(j);
        if (a->IndexID != b->IndexID || !IsMergeable(*a, *b)) continue;
        // The one the scan checks itself takes in the other.
        const bool swap = a->CreatedFromExpression && !b->CreatedFromExpression;
        if (swap) std::swap(a, b);
        bool merged = false;
        MergeAndCheckSearchConditionsCompatibility(*a, *b, Incompatible, merged);
        if (Incompatible) return;
        if (!merged) continue;
        // The entry that was merged into the other is the one to delete. After a swap that is the
        // one at position i.
        result.Delete(swap ? i : j);
        again = true;
      }
    }
  }
  RemoveDuplicateConditions(result);
  // Expressions are carried over unmerged and placed last, which is the order that the early
  // return above takes as already done.
  for (int32_t i = 0; i < Conditions.GetCount(); ++i)
    if (!IsIndexCondition(*Conditions.GetItem(i))) result.AddCondition(*Conditions.GetItem(i));
  Conditions.Clear();
  for (int32_t i = 0; i < result.GetCount(); ++i) Conditions.AddCondition(*result.GetItem(i));
}

void TVldTableData::MergeAndCheckSearchConditionsCompatibility(TVldScanSearchCondition& A,
                                                               TVldScanSearchCondition& B, bool& Incompatible,
                                                               bool& Merged) {
  Incompatible = false;
  Merged = false;
  // A receives the result and B is left unchanged; on Merged the caller drops B. A condition
  // without a comparison or a key cannot be judged, so the pair stays as it is.
  if (A.SearchCondition == scNone || B.SearchCondition == scNone) return;
  if (!A.KeyRecordBuffer || !B.KeyRecordBuffer) return;
  const int32_t kA = A.KeyFieldCount;
  const int32_t kB = B.KeyFieldCount;
  const int32_t shorter = std::min(kA, kB);
  const int32_t longer = std::max(kA, kB);
  // Only the leading fields that both keys have are compared. What the extra fields of the longer
  // key mean is decided in MergeOutcome from the lengths. Both conditions have to be on the same
  // index, since A's index does the comparing.
  const int c = IndexManager->OpenIndex(A.IndexID)->CompareRecordBuffersByIndex(A.KeyRecordBuffer, B.KeyRecordBuffer,
                                                                                shorter);
  const TMergeOutcome outcome =
      MergeOutcome(A.SearchCondition, B.SearchCondition, c, kA == longer, kA == shorter, kB == longer,
                   kB == shorter, kA == kB);
  switch (outcome) {
    case TMergeOutcome::Nothing:
      return;
    case TMergeOutcome::Incompatible:
      Incompatible = true;
      return;
    case TMergeOutcome::KeepA:
      break;
    case TMergeOutcome::KeepB:
      A.Assign(B);
      break;
    case TMergeOutcome::KeepShorter:
      if (kB < kA) A.Assign(B);
      break;
    case TMergeOutcome::KeepLonger:
      if (kB > kA) A.Assign(B);
      break;
    case TMergeOutcome::KeepLongerAsEqual:
      // Both keys have the same length for this outcome, so A keeps its key and only the kind of
      // comparison changes.
      if (kB > kA) A.Assign(B);
      A.SearchCondition = scEqual;
      break;
  }
  // What came of a range or a key search holds for the scan to check
  // whenever it is not one of the ends it walks; an expression checks only
  // what it says itself.
  A.CreatedFromExpression = A.CreatedFromExpression && B.CreatedFromExpression;
  Merged = true;
}

bool TVldTableData::IsEqualConditions(const TVldScanSearchCondition& C1, const TVldScanSearchCondition& C2) {
  if (C1.IndexID != C2.IndexID || C1.SearchCondition != C2.SearchCondition || C1.SearchCondition == scNone ||
      C1.KeyFieldCount != C2.KeyFieldCount)
    return false;
  // Expressions and conditions without a key are never called equal, so RemoveDuplicateConditions
  // cannot delete them.
  if (C1.IndexID == -1 || !C1.KeyRecordBuffer || !C2.KeyRecordBuffer) return false;
  return IndexManager->OpenIndex(C1.IndexID)
             ->CompareRecordBuffersByIndex(C1.KeyRecordBuffer, C2.KeyRecordBuffer, C1.KeyFieldCount) == 0;
}

void TVldTableData::RemoveDuplicateConditions(TVldScanSearchConditionArray& Conditions) {
  // Of two equal conditions the earlier one goes and the later one stays. The position is not
  // advanced after a deletion, because the next entry has moved into it.
  int32_t i = 0;
  while (i < Conditions.GetCount() && Conditions.GetCount() > 1) {
    bool duplicate = false;
    for (int32_t j = 0; j < Conditions.GetCount() && !duplicate; ++j)
      duplicate = j != i && IsEqualConditions(*Conditions.GetItem(i), *Conditions.GetItem(j));
    if (duplicate)
      Conditions.Delete(i);
    else
      ++i;
  }
}

// --- the choice ------------------------------------------------------------------------------------

bool TVldTableData::IsIndexUnique(int32_t IndexObjectNo) {
  const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(IndexObjectNo);
  if (!def) return false;
  if (def->Unique || def->Primary) return true;
  // An index that is not declared unique still counts as unique when its first column is an
  // autoincrement field. An index that cannot be found counts as not unique.
  if (def->GetColumnCount() == 0 || !FieldManager) return false;
  const TVldFieldDef* field = FieldManager->GetFieldDefs().GetFieldDefByName(def->GetIndexColumn(0)->FieldName);
  return field && IsAutoincFieldType(field->AdvancedType);
}

bool TVldTableData::ChooseScanConditionsByHeuristics(TVldScanSearchConditionArray& Conditions, int32_t CurrentIndex,
                                                     int32_t& Cond1, int32_t& Cond2) {
  // Returns true when a fixed rule settles the choice, and the cost estimates are then skipped. On
  // false the two positions are -1.
  Cond1 = -1;
  Cond2 = -1;
  if (Conditions.GetCount() == 0) return false;
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    const TVldScanSearchCondition& c = *Conditions.GetItem(i);
    if (!IsIndexCondition(c) || c.SearchCondition != scEqual || !IsIndexUnique(c.IndexID)) continue;
    const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(c.IndexID);
    // An equality on a unique index of one column is about the narrowest range there can be, so
    // the first one found is taken at once, whatever the current index is. With more columns the
    // equality may cover only some of them and match many records.
    if (def && def->GetColumnCount() == 1) {
      Cond1 = i;
      return true;
    }
  }
  int32_t first = -1, only = -1;
  int32_t indexConditions = 0;
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    if (!IsIndexCondition(*Conditions.GetItem(i))) continue;
    ++indexConditions;
    if (first == -1) first = i;
    only = i;
  }
  // A single index condition on the current index gives range and order in one walk, so no other
  // plan is weighed against it.
  if (indexConditions == 1 && Conditions.GetItem(only)->IndexID == CurrentIndex) Cond1 = only;
  // One node may make two neighbouring conditions (a comparison up to a
  // key and its bound above the nulls, a BETWEEN's halves): together they
  // are still the only range.
  const auto* a = first == -1 ? nullptr : Conditions.GetItem(first);
  const auto* b = only == -1 ? nullptr : Conditions.GetItem(only);
  if (indexConditions == 2 && only == first + 1 && a->IndexID == CurrentIndex && b->IndexID == CurrentIndex &&
      ShareANode(*a, *b)) {
    Cond1 = first;
    Cond2 = only;
  }
  // With several unrelated index conditions, or one on another index, nothing is settled here and
  // the costs decide.
  return Cond1 != -1;
}

void TVldTableData::ChooseScanConditionsWithMinScanCost(int32_t Session, TVldScanSearchConditionArray& Conditions,
                                                        int32_t CurrentIndex, const TVldPageItemID& CurrentRecordID,
                                                        bool FilterCallback, int32_t& Cond1, int32_t& Cond2,
                                                        bool Restart) {
  // Compares estimated page reads. With pages of 4000 bytes, entries of 20 and records of 200, a
  // range of 1000 entries costs 1000 * 20 / 4000 = 5 pages. Reading its records adds 200 / 4000 *
  // 1000 = 50. Reading a whole table of 100000 records costs 5000, so the range would win.
  Cond1 = -1;
  Cond2 = -1;
  const int64_t records = RecordManager->GetRecordCount();
  const double n = static_cast<double>(records);
  const double p = PageManager ? PageManager->GetPageDataSize() : 0;
  const double r = FieldManager ? FieldManager->GetFieldDefs().GetDiskRecordBufferSize() : 0;
  // The starting limit is one read for each record of the table. A range that does not beat it is
  // not considered.
  double best = n;
  int32_t i = 0;
  while (i < Conditions.GetCount()) {
    TVldScanSearchCondition& first = *Conditions.GetItem(i);
    if (!IsIndexCondition(first)) {
      ++i;
      continue;
    }
    int32_t second = -1;
    if (i + 1 < Conditions.GetCount()) {
      const TVldScanSearchCondition& next = *Conditions.GetItem(i + 1);
      // Neighbours on the same index are taken as the two ends of one range. This relies on
      // OptimizeSearchConditions having merged and grouped them.
      if (IsIndexCondition(next) && next.IndexID == first.IndexID) second = i + 1;
    }
    TVldIndex* index = IndexManager->FindOpenIndex(first.IndexID);
    if (!index) index = IndexManager->OpenIndex(first.IndexID);
    if (!index) throw EVldException(20058, "Pointer is nil");
    const TVldScanSearchCondition* secondCondition = second == -1 ? nullptr : Conditions.GetItem(second);
    const double inRange =
        static_cast<double>(index->GetApproxRangeRecordCount(Session, records, &first, secondCondition));
    double entry = 0;
    // Stays 0 for an index that is not a B-tree with a key reference; only the reading of records
    // counts then.
    if (auto* btree = dynamic_cast<TVldBTreeRecordIndex*>(index); btree && btree->GetKeyRef())
      entry = btree->GetKeyRef()->ShortKeySize + btree->GetKeyRef()->ReferenceSize;
    const bool otherIndex = CurrentIndex != -1 && CurrentIndex != first.IndexID;
    // Without a known page size the number of entries itself serves as the cost, and the additions
    // below are left out.
    double cost = p > 0 ? inRange * entry / p : inRange;
    bool checkOthers;
    {
      // The estimate has to ask the same question as the scan will, with the range's nodes taken
      // out. Otherwise a filter fully covered by the range would seem to need its records read.
      // The nodes are back before the next candidate is looked at.
      TExtractedNodes extracted(Conditions, i, second);
      checkOthers = NeedToCheckOtherConditions(Conditions, i, second, FilterCallback);
    }
    // Records are read when something besides the range has to be tested, or when another index
    // sets the order, because each match must then be placed in that index.
    if (p > 0 && (checkOthers || otherIndex)) cost += (r / p) * inRange;
    // Finding each match's place in the current index is charged like walking the range a second
    // time.
    if (p > 0 && otherIndex) cost += inRange * entry / p;
    if (cost < best) {
      Cond1 = i;
      Cond2 = second;
      best = cost;
    }
    i = second == -1 ? i + 1 : second + 1;
  }
  // The best range still has to beat a plain scan. A step scans only what lies after the current
  // record: at about record 90000 of 100000 the rest is 10000. In store order that is 10000 * 200
  // / 4000 = 500 pages, while along an index each record is charged one read. On a tie the range
  // stays.
  if (Cond1 != -1 && p > 0) {
    const double rest =
        Restart ? n : n - static_cast<double>(RecordManager->GetApproximateRecNo(Session, CurrentRecordID));
    const double scan = CurrentIndex != -1 ? rest : rest * r / p;
    if (scan < best) {
      Cond1 = -1;
      Cond2 = -1;
    }
  }
}

void TVldTableData::ChooseScanConditions(int32_t Session, TVldScanSearchConditionArray& Conditions,
                                         int32_t CurrentIndex, const TVldPageItemID& CurrentRecordID, bool Forward,
                                         bool FilterCallback, int32_t& Cond1, int32_t& Cond2, bool Restart) {
  if (!ChooseScanConditionsByHeuristics(Conditions, CurrentIndex, Cond1, Cond2))
    ChooseScanConditionsWithMinScanCost(Session, Conditions, CurrentIndex, CurrentRecordID, FilterCallback, Cond1,
                                        Cond2, Restart);
  // A lone condition needs no ordering: it is Cond1 in either direction.
  if (Cond1 == -1 || Cond2 == -1) return;
  const TVldIndexDef* def = IndexManager->GetIndexDefs().GetIndexDefByObjectId(Conditions.GetItem(Cond1)->IndexID);
  if (!def) throw EVldException(20273, "Pointer is nil");
  TVldIndex* index = IndexManager->OpenIndex(def->ObjectID);
  // The walks start from Cond1 and stop at Cond2. For x >= 3 with x <= 9 a forward walk gets x >=
  // 3 first and a backward walk gets x <= 9 first, whichever way they stood in the list.
  const int order = index->CompareConditions(*Conditions.GetItem(Cond1), *Conditions.GetItem(Cond2));
  const int32_t lower = order < 0 ? Cond1 : Cond2;
  const int32_t upper = order < 0 ? Cond2 : Cond1;
  Cond1 = Forward ? lower : upper;
  Cond2 = Forward ? upper : lower;
}

// --- matching ---------------------------------------------------------------------------------------

bool TVldTableData::IsRecordMatchCondition(const TVldScanSearchCondition& Condition, const void* RecordBuffer) {
  // A condition without a comparison or a key matches no record, unlike an empty expression, which
  // matches all of them.
  if (Condition.SearchCondition == scNone || !Condition.KeyRecordBuffer) return false;
  // The record is the left operand, so a negative result means that it lies below the key. Only
  // KeyFieldCount fields count: with one field and a key of 5, the records (5, 1) and (5, 9) are
  // both equal to it.
  const int c = IndexManager->OpenIndex(Condition.IndexID)
                    ->CompareRecordBuffersByIndex(RecordBuffer, Condition.KeyRecordBuffer, Condition.KeyFieldCount);
  switch (Condition.SearchCondition) {
    case scEqual: return c == 0;
    case scLower: return c < 0;
    case scGreater: return c > 0;
    case scLowerEqual: return c <= 0;
    case scGreaterEqual: return c >= 0;
    default: return false;
  }
}

bool TVldTableData::IsRecordMatchConditions(TVldScanSearchConditionArray& Conditions, int32_t Skip1, int32_t Skip2,
                                            TVldCursor* FilterCursor, void* RecordBuffer,
                                            const TVldPageItemID& RecordID) {
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    // The chosen conditions are guaranteed by the index range. Passing -1 twice skips nothing,
    // which is what the full walks need.
    if (i == Skip1 || i == Skip2) continue;
    const TVldScanSearchCondition& c = *Conditions.GetItem(i);
    if (c.Expression) {
      // Expressions read the buffer they were bound to, so RecordBuffer has to be that same
      // buffer.
      if (!c.Expression->IsEmpty() && !c.Expression->GetResult()) return false;
    } else if (!IsRecordMatchCondition(c, RecordBuffer)) {
      return false;
    }
  }
  // The filter callback comes last and sees only records that passed everything else.
  if (!FilterCursor) return true;
  TVldCursor& cursor = *FilterCursor;
  const auto& filterRecord = VldTableServices().FilterRecord;
  // Without the service the cursor's own callback decides, and without that too the record is
  // accepted.
  if (!filterRecord) return cursor.FilterCallback ? cursor.FilterCallback() : true;
  // The data set sees a copy of its own, which it may not keep.
  const int32_t size = std::max(cursor.RecordBufferSize, RecordManager->GetRecordSize());
  void* copy = MemoryManager().AllocMem(std::max(size, 1));
  std::memcpy(copy, RecordBuffer, static_cast<size_t>(RecordManager->GetRecordSize()));
  bool accepted = false;
  try {
    accepted = filterRecord(cursor, copy, RecordID);
  } catch (...) {
    // The blob cache is cleared before the memory is freed, on this path and on the normal one,
    // since nothing could reach what the copy refers to once the copy is gone.
    ClearBlobsCacheInRecordBuffer(copy);
    MemoryManager().FreeMem(copy);
    throw;
  }
  ClearBlobsCacheInRecordBuffer(copy);
  MemoryManager().FreeMem(copy);
  return accepted;
}

bool TVldTableData::NeedToCheckOtherConditions(TVldScanSearchConditionArray& Conditions, int32_t Skip1,
                                               int32_t Skip2, bool FilterCallback) {
  // Called with the range's nodes extracted. If the filter is x >= 5 and the range covers it, the
  // expression is empty by now, the answer is false, and the scans can go by index entries alone.
  if (FilterCallback) return true;
  for (int32_t i = 0; i < Conditions.GetCount(); ++i) {
    if (i == Skip1 || i == Skip2) continue;
    const TVldScanSearchCondition& c = *Conditions.GetItem(i);
    // Its expression is in the list as well and tests the same thing, so this entry alone is no
    // reason to read a record.
    if (c.CreatedFromExpression) continue;
    if (c.Expression && c.Expression->IsEmpty()) continue;
    return true;
  }
  return false;
}

// --- the scans ---------------------------------------------------------------------------------------

bool TVldTableData::FindRecordByScan(TScan& Scan) {
  // At least one byte, so that the data pointer is usable even for records of size zero. Binding
  // has to follow, because the assignment may give the vector a new block.
  Scan.BufferBytes.assign(static_cast<size_t>(std::max(RecordManager->GetRecordSize(), 1)), 0);
  Scan.Buffer = Scan.BufferBytes.data();
  BindExpressions(Scan.Conditions, Scan.Buffer);
  // Without a range, the lookup of fixed keys is tried first. It returns false if it did not do
  // the search, and the table is then walked.
  if (Scan.Cond1 == -1) {
    bool found = false;
    if (FindRecordByIndexKeys(Scan, found)) return found;
    return FindRecordByScanWithoutCondition(Scan);
  }
  if (Scan.Cond1 >= Scan.Conditions.GetCount())
    throw EVldException(10382, "Invalid condition number = %d, count = %d",
                        {int64_t{Scan.Cond1}, int64_t{Scan.Conditions.GetCount()}});
  // What the range's index and the current index have in common decides the walk. Without a
  // current index the answer is ordered by the store, with the same index the walk is already in
  // order, and with a different one each match has to be placed.
  if (Scan.CurrentIndex == -1) return FindRecordByScanWithConditionAndWithoutCurrentIndex(Scan);
  if (Scan.CurrentIndex == Scan.Conditions.GetItem(Scan.Cond1)->IndexID)
    return FindRecordByScanWithConditionAndConditionIndex(Scan);
  return FindRecordByScanWithConditionAndNonConditionIndex(Scan);
}

bool TVldTableData::FindRecordByScanWithoutCondition(TScan& Scan) {
  const int32_t session = Scan.Session;
  // Needs bitmap numbers without gaps, as otherwise set bits could stand for no record. False is
  // the usual result of a collecting scan; FindRecord then makes the bitmap active.
  if (Scan.Bitmap && Scan.CollectAll && Scan.Conditions.GetCount() == 0 && !Scan.FilterCallback &&
      Scan.CurrentIndex == -1 && GetDenseBitmapNumbers()) {
    // Every record is in the view: every bit, without reading one.
    if (Scan.Bitmap->SetSize(GetBitmapRecordCount(session))) Scan.Bitmap->SetAllBits();
    return false;
  }
  TVldNavigationInfo info;
  info.GetRecordMode = Scan.Forward ? grmNext : grmPrior;
  info.IndexID = Scan.CurrentIndex;
  info.RecordID = Scan.FromRecordID;
  info.RecordBuffer = Scan.Buffer;
  // A restart stands before the first or after the last record, so that this record itself is not
  // skipped. A step goes on from RecordID.
  info.BeforeFirst = Scan.Restart && Scan.Forward;
  info.AfterLast = Scan.Restart && !Scan.Forward;
  // Whether the walk goes on after the record in the scan's buffer.
  const auto visit = [&](const TVldIndexPositionCache* Cache) {
    // Returning true goes on to the next record. A record that fails the conditions is passed over
    // in both modes, while an accepted one ends the walk unless all are collected.
    if (!IsRecordMatchConditions(Scan.Conditions, -1, -1, Scan.FilterCursor(), Scan.Buffer, info.RecordID))
      return true;
    if (Scan.Sink) Scan.Hand();
    if (Scan.Bitmap) {
      // In index order the bitmap needs the entry's place in the index. The walk has just been
      // there, so the path is taken from its cache when there is one.
      const auto* path = Cache ? dynamic_cast<const vldbtree::TVldKeyPath*>(Cache->KeyPath.get()) : nullptr;
      if (Scan.Bitmap->InIndexOrder && path)
        Scan.Bitmap->ShowRecord(Scan.CurrentIndex, *path);
      else
        Scan.Bitmap->ShowRecord(info.RecordID);
    }
    return Scan.CollectAll;
  };
  if (Scan.CurrentIndex == -1 && !Scan.FilterCallback) {
    // Conditions only read the buffer, so the store may hand over its
    // records a page at a time; the next step may go on from the record
    // found.
    const TWalkTests tests(Scan.Conditions);
    const auto plain = [&](const TVldScanSearchCondition& C) { return IsRecordMatchCondition(C, Scan.Buffer); };
    RecordManager->WalkRecords(session, info, [&] {
      if (!tests.Accept(plain)) return true;
      if (Scan.Sink) Scan.Hand();
      if (Scan.Bitmap) Scan.Bitmap->ShowRecord(info.RecordID);
      return Scan.CollectAll;
    });
    // Kept only when the walk stopped on a record. At the end of the store there is nothing to go
    // on from.
    Scan.KeptWalk = Scan.MayContinue && !Scan.CollectAll && info.GetRecordResult == grrOK;
  } else {
    TVldIndexPositionCache cache;
    // The change counter is read once, ahead of the loop, and goes with the position cache into
    // each step.
    const int32_t counter = RecordManager->GetChangeCounter();
    for (;;) {
      InternalGetRecordBuffer(session, info, &cache, counter);
      if (info.GetRecordResult != grrOK || !visit(&cache)) break;
    }
  }
  Scan.FoundRecordID = info.RecordID;
  // The last result can be grrOK only when the walk was stopped by an accepted record, as
  // otherwise it goes on until the store gives something else.
  return !Scan.CollectAll && info.GetRecordResult == grrOK;
}

bool TVldTableData::FindRecordByIndexKeys(TScan& Scan, bool& Found) {
  // A search that hands its records over needs no bitmap of them.
  if (!Scan.Restart || (!Scan.Bitmap && !Scan.Sink) || Scan.CurrentIndex != -1 ||
      (Scan.Bitmap && Scan.Bitmap->GetTooLarge()) || Scan.Cursor.IsDistinctApplied())
    return false;
  // The return value tells whether this way was taken at all, and Found what it brought. The first
  // expression whose keys are few enough is used; each later obstacle moves on to the next
  // expression.
  const int64_t records = RecordManager->GetRecordCount();
  // A key's lookup costs about what reading a few records in a row costs:
  // more keys than that leave the table to be read; so do keys that find
  // more records than a part of the table, read in any order, or than
  // the room their numbers may take (a bitmap of the view takes a bit for
  // each record, a number 8 bytes).
  constexpr int64_t kRecordsPerLookup = 8;
  constexpr int64_t kMostRecordNumbers = int64_t{1} << 20;
  // For a table of 1000000 records, up to 125000 keys are looked up and up to 250000 records
  // accepted. From 4194304 records on, the fixed limit of 1048576 applies, which is 8 MB of record
  // numbers.
  const size_t budget = static_cast<size_t>(std::min(records / 4, kMostRecordNumbers));
  TVldIndexDefs& defs = IndexManager->GetIndexDefs();
  for (int32_t i = 0; i < Scan.Conditions.GetCount(); ++i) {
    TVldExpression* expression = Scan.Conditions.GetItem(i)->Expression;
    if (!expression || expression->IsEmpty()) continue;
    TVldIndexKeySet keys;
    if (!expression->CreateIndexKeySet(defs, Scan.Session, keys) || !keys.WriteKey) continue;
    if (static_cast<int64_t>(keys.Count) > records / kRecordsPerLookup) continue;
    if (!defs.GetIndexDefByObjectId(keys.IndexID)) continue;
    TVldIndex& index = *IndexManager->OpenIndex(keys.IndexID);
    TVldScratchRecord key(Scan.Cursor);
    const size_t keySize = static_cast<size_t>(std::max(Scan.Cursor.RecordBufferSize, 0));
    TVldScanSearchCondition condition(true);
    condition.SearchCondition = scEqual;
    // An equality on the first column of the index alone; the other columns may hold anything. The
    // same condition serves all keys, with only the bytes in the scratch record changing.
    condition.KeyRecordBuffer = key.Get();
    condition.KeyRecordBufferSize = Scan.Cursor.RecordBufferSize;
    condition.KeyFieldCount = 1;
    condition.IndexID = keys.IndexID;
    // A key of a unique index on the column alone has one record at most.
    const TVldIndexDef* def = index.GetIndexDef();
    const bool single = def && (def->Unique || def->Primary) && def->GetColumnCount() == 1;
    std::vector<TVldPageItemID> ids;
    bool over = false;
    if (single) {
      // The keys come in ascending order: the index finds most of them on
      // the leaf of the one before.
      index.FindFirstRecords(
          Scan.Session, condition, keys.Count,
          [&](size_t K) {
            if (over) return false;
            // Cleared for each key, so that no bytes of the previous one remain behind a shorter
            // value.
            std::memset(key.Get(), 0, keySize);
            return keys.WriteKey(K, key.Get());
          },
          [&](const TVldPageItemID& Record) {
            ids.push_back(Record);
            over = ids.size() > budget;
          });
    } else {
      for (size_t k = 0; k < keys.Count && !over; ++k) {
        std::memset(key.Get(), 0, keySize);
        if (!keys.WriteKey(k, key.Get())) continue;
        index.CollectRange(Scan.Session, condition, nullptr, Scan.Buffer,
                           [&](const TVldPageItemID& Record) { ids.push_back(Record); });
        // Tested after a key's whole range, so the list can exceed the budget by the records of
        // one key before the loop ends.
        over = ids.size() > budget;
      }
    }
    // Nothing has been shown or handed over yet, so it is still possible to turn to another
    // expression or to the table walk.
    if (over) continue;
    // Read and shown in store order, the order of the view (which keys in
    // the order of the records they were added in have already).
    const auto before = [this](const TVldPageItemID& A, const TVldPageItemID& B) {
      return RecordManager->CompareRecordID(A, B) < 0;
    };
    if (!std::is_sorted(ids.begin(), ids.end(), before)) std::sort(ids.begin(), ids.end(), before);
    if (Scan.Bitmap) {
      // Emptied only now, when this way is certain to be taken. If the bitmap proves too large,
      // the ordinary walk takes over.
      InitRecordBitmap(*Scan.Bitmap, -1);
      if (Scan.Bitmap->GetTooLarge()) return false;
    }
    bool found = false;
    TVldPageItemID best;
    // A record page not in memory is read with the pages of the records
    // after it, in runs of as few reads of the file as the cache allows.
    const int32_t span = PageManager ? PageManager->GetReadAheadSpan() : 0;
    std::vector<int32_t> ahead;
    int32_t lastPage = -1;
    for (size_t n = 0; n < ids.size(); ++n) {
      const TVldPageItemID& id = ids[n];
      // Asked once for each run of records on the same page. With a null PageManager the span is
      // 0, so the pointer is not used.
      if (span > 1 && id.PageNo != lastPage && !PageManager->IsPageInMemory(Scan.Session, id.PageNo)) {
        ahead.assign(1, id.PageNo);
        for (size_t m = n; m < ids.size(); ++m) {
          const int32_t page = ids[m].PageNo;
          // With a span of 8 and records on pages 100, 103, 107 and 109, the first three are read
          // together, and 109 lies 9 pages on and is left for a later run. Records sharing a page
          // add it only once.
          if (page < id.PageNo || page - id.PageNo >= span) break;
          if (page > ahead.back()) ahead.push_back(page);
        }
        if (ahead.size() > 1) PageManager->ReadAhead(Scan.Session, ahead, VldRecordPageType);
      }
      lastPage = id.PageNo;
      if (ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) continue;
      // All conditions are tested, also the expression the keys came from, since the keys only
      // narrow down the candidates.
      if (!IsRecordMatchConditions(Scan.Conditions, -1, -1, Scan.FilterCursor(), Scan.Buffer, id)) continue;
      if (Scan.Sink) Scan.Hand();
      if (Scan.Bitmap) Scan.Bitmap->ShowRecord(id);
      // The records come in store order, so the first match answers a forward search and the last
      // one a backward search.
      if (!found || !Scan.Forward) best = id;
      found = true;
    }
    // Each match has been shown, so the bitmap is the complete view and later steps need no
    // search. For a collecting scan FindRecord sets this itself.
    if (Scan.Bitmap && !Scan.CollectAll && !Scan.Bitmap->GetTooLarge()) Scan.Bitmap->Active = true;
    Scan.FoundRecordID = best;
    Found = found && !Scan.CollectAll;
    return true;
  }
  return false;
}

bool TVldTableData::FindRecordByScanWithConditionAndConditionIndex(TScan& Scan) {
  const TVldScanSearchCondition& first = *Scan.Conditions.GetItem(Scan.Cond1);
  TVldIndex& index = *IndexManager->OpenIndex(first.IndexID);
  TSearchInfo search(index);
  TVldPageItemID id = Scan.FromRecordID;
  // The index search goes on from the current record, whose key it takes from the buffer. If the
  // record can no longer be read, there is no place to go on from and the step finds nothing.
  if (!Scan.Restart && ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) return false;
  const bool check = NeedToCheckOtherConditions(Scan.Conditions, Scan.Cond1, Scan.Cond2, Scan.FilterCallback);
  bool restart = Scan.Restart;
  bool found = false;
  // The walk follows the current index, so the first record accepted is the answer and no
  // comparison with others is needed. The continue statements below rely on restart being cleared
  // first, or the walk would begin again at the same entry.
  while (index.FindRecord(Scan.Session, restart, Scan.Forward, first, Scan.Second(), Scan.Buffer, id, search.Get())) {
    restart = false;
    if (check) {
      if (ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) continue;
      if (!IsRecordMatchConditions(Scan.Conditions, Scan.Cond1, Scan.Cond2, Scan.FilterCursor(), Scan.Buffer, id))
        continue;
    }
    if (Scan.Bitmap) {
      // The search stands on the entry it just returned, so its position can be shown without
      // another lookup.
      if (Scan.Bitmap->InIndexOrder)
        Scan.Bitmap->ShowRecord(first.IndexID, search.Position());
      else
        Scan.Bitmap->ShowRecord(id);
    }
    if (!Scan.CollectAll) {
      found = true;
      break;
    }
  }
  Scan.FoundRecordID = id;
  // Only a successful step hands over its search. Otherwise the TSearchInfo frees it on return.
  if (found && Scan.MayContinue) Scan.KeptSearch = search.Release();
  return found;
}

bool TVldTableData::FindKeyInCurrentIndex(TVldCursor& Cursor, const TVldScanSearchCondition& Condition,
                                          TVldPageItemID& Found) {
  RequireRecordManager(err::RecordManagerNil);
  // A plain key lookup: neither the cursor's filter nor its range is tested, and Found is the
  // first entry of the key in the condition's index.
  if (RecordManager->GetRecordCount() <= 0) return false;
  return IndexManager->OpenIndex(Condition.IndexID)->FindFirstRecord(CursorSessionID(&Cursor), Condition, Found);
}

bool TVldTableData::FindRecordByScanWithConditionAndWithoutCurrentIndex(TScan& Scan) {
  const TVldScanSearchCondition& first = *Scan.Conditions.GetItem(Scan.Cond1);
  // The index gives records in key order, but without a current index the answer is ordered by the
  // store. In general the whole range is therefore walked and the best record kept: if a forward
  // search meets records in the order 40, 12, 25, the answer is 12.
  TVldIndex& index = *IndexManager->OpenIndex(first.IndexID);
  const TVldIndexDef* def = index.GetIndexDef();
  // At most one record can match: the first acceptable one ends the walk.
  const bool single = first.SearchCondition == scEqual && !first.PartialKey && def && def->GetColumnCount() == 1;
  const bool stopAtFirst = single && (Scan.Restart || Scan.Forward);
  // A step must not empty the bitmap, so only a restart does. The index number -1 asks for one in
  // store order.
  if (Scan.Restart && Scan.Bitmap) InitRecordBitmap(*Scan.Bitmap, -1);
  TSearchInfo search(index);
  TVldPageItemID id = Scan.FromRecordID;
  bool restart = true;
  if (single && !Scan.Restart) {
    if (ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) return false;
    // Equal keys lie in store order in the index, so the search may go on
    // from the current record's entry; but only a current record with that
    // key has its entry among them, any other one starts the range anew.
    restart = !IsRecordMatchCondition(first, Scan.Buffer);
  }
  const bool check = NeedToCheckOtherConditions(Scan.Conditions, Scan.Cond1, Scan.Cond2, Scan.FilterCallback);
  if (single && Scan.Restart && Scan.Forward && !Scan.CollectAll && !check && def && (def->Unique || def->Primary)) {
    // The index's first entry of the key is the answer; its other entries
    // (nulls, which a unique index may hold more than once) are left to
    // the next step, which finds them from the record it stands on, so no
    // search is kept for it.
    TVldPageItemID id;
    const bool found = index.FindFirstRecord(Scan.Session, first, id);
    // An unsuccessful lookup gives an empty record ID rather than whatever the call may have left
    // behind.
    Scan.FoundRecordID = found ? id : TVldPageItemID();
    return found;
  }
  bool found = false;
  TVldPageItemID best;
  // Needs no test of single records and no starting point, so the index entries alone are enough.
  // A backward search takes the loop below instead, as it wants the last record and not the first.
  if (Scan.Restart && Scan.Forward && !check && (Scan.CollectAll || !single)) {
    // Every record of the range goes into the view, and the first in store
    // order is the answer: the index hands them over a leaf at a time.
    index.CollectRange(Scan.Session, first, Scan.Second(), Scan.Buffer, [&](const TVldPageItemID& Record) {
      if (Scan.Bitmap) Scan.Bitmap->ShowRecord(Record);
      if (!found || RecordManager->CompareRecordID(Record, best) < 0) best = Record;
      found = true;
    });
  } else {
    while (
        index.FindRecord(Scan.Session, restart, Scan.Forward, first, Scan.Second(), Scan.Buffer, id, search.Get())) {
      // Cleared before any continue below, since each later call has to go on from the entry last
      // returned.
      restart = false;
      if (check) {
        if (ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) continue;
        if (!IsRecordMatchConditions(Scan.Conditions, Scan.Cond1, Scan.Cond2, Scan.FilterCursor(), Scan.Buffer,
                                     id))
          continue;
      }
      // The marks of a search for at most one record are never made the
      // view (below), so they are only set for a count of it.
      if (Scan.Bitmap && (!single || Scan.CollectAll)) Scan.Bitmap->ShowRecord(id);
      bool acceptable = Scan.Restart;
      if (!acceptable) {
        // A step accepts only records strictly beyond the current one in its direction. From
        // record 12, a forward step over 40, 12, 25 passes over 12 and ends with 25.
        const int c = RecordManager->CompareRecordID(id, Scan.FromRecordID);
        acceptable = Scan.Forward ? c > 0 : c < 0;
      }
      if (!acceptable) continue;
      const int order = found ? RecordManager->CompareRecordID(id, best) : 0;
      if (!found || (Scan.Forward ? order < 0 : order > 0)) {
        best = id;
        found = true;
      }
      if (stopAtFirst && !Scan.CollectAll) break;
    }
  }
  // Only a restart that walked the whole range has marked every match. With single set, the loop
  // may have stopped early or left the marks out, so the bitmap must not pass for the view.
  if (Scan.Bitmap && Scan.Restart && !Scan.CollectAll && !single && !Scan.Bitmap->GetTooLarge())
    Scan.Bitmap->Active = true;
  Scan.FoundRecordID = best;
  return found && !Scan.CollectAll;
}

bool TVldTableData::FindRecordByScanWithConditionAndNonConditionIndex(TScan& Scan) {
  const TVldScanSearchCondition& first = *Scan.Conditions.GetItem(Scan.Cond1);
  TVldIndex& index = *IndexManager->OpenIndex(first.IndexID);
  TVldIndex& current = *IndexManager->OpenIndex(Scan.CurrentIndex);
  // The place the step starts from, the best match so far and the match being looked at, all in
  // the current index. The range comes from a different index, so its order says nothing about
  // which match is next.
  std::unique_ptr<TVldIndexPosition> from = current.CreateIndexPosition();
  std::unique_ptr<TVldIndexPosition> best = current.CreateIndexPosition();
  std::unique_ptr<TVldIndexPosition> position = current.CreateIndexPosition();
  struct TPositions {
    TVldIndex& Index;
    std::unique_ptr<TVldIndexPosition>* Items[3];
    // Gives the positions back to their index on every way out, including the exceptions raised
    // below. It holds the addresses of the pointers, so swapping two of them does no harm.
    ~TPositions() {
      for (auto* item : Items) Index.FreeIndexPosition(*item);
    }
  } positions{current, {&from, &best, &position}};
  if (!Scan.Restart) {
    TVldNavigationInfo info;
    info.GetRecordMode = grmCurrent;
    info.RecordID = Scan.FromRecordID;
    info.RecordBuffer = Scan.Buffer;
    RecordManager->GetRecordBuffer(Scan.Session, info);
    // A step compares each match with the current record's place, so that place has to be exact.
    // The record must be readable, be the one asked for, have a position in the index, and that
    // position must lead back to it. A failure raises an error rather than returning some other
    // record as the next.
    if (info.GetRecordResult != grrOK) RaisePosition(10387, Scan.CurrentIndex, Scan.FromRecordID);
    if (!(info.RecordID == Scan.FromRecordID)) RaisePosition(10415, Scan.CurrentIndex, Scan.FromRecordID);
    if (!current.GetIndexPosition(Scan.Session, Scan.FromRecordID, Scan.Buffer, *from))
      RaisePosition(10386, Scan.CurrentIndex, Scan.FromRecordID);
    TVldPageItemID there;
    current.GetRecordIDByIndexPosition(Scan.Session, *from, there);
    if (!(there == Scan.FromRecordID)) RaisePosition(err::ScanPositionMismatch, Scan.CurrentIndex, Scan.FromRecordID);
  }
  if (Scan.Restart && Scan.Bitmap) InitRecordBitmap(*Scan.Bitmap, Scan.CurrentIndex);
  TSearchInfo search(index);
  TVldPageItemID id;
  // Also for a step: the current record's place in the current index tells nothing about its place
  // in the range, so the range is walked from its start each time.
  bool restart = true;
  bool found = false;
  TVldPageItemID bestID;
  while (index.FindRecord(Scan.Session, restart, Scan.Forward, first, Scan.Second(), Scan.Buffer, id, search.Get())) {
    restart = false;
    // Always read, even with no other condition to test, because the position in the current index
    // is looked up from the record's fields.
    if (ReadRecord(Scan.Session, id, Scan.Buffer) != grrOK) continue;
    if (!IsRecordMatchConditions(Scan.Conditions, Scan.Cond1, Scan.Cond2, Scan.FilterCursor(), Scan.Buffer, id))
      continue;
    // A match with no entry in the current index cannot be ordered. Leaving it out would shorten
    // the view without notice, so an error is raised.
    if (!current.GetIndexPosition(Scan.Session, id, Scan.Buffer, *position)) RaisePosition(10432, Scan.CurrentIndex, id);
    if (Scan.Bitmap) {
      if (Scan.Bitmap->InIndexOrder)
        Scan.Bitmap->ShowRecord(Scan.CurrentIndex, static_cast<TVldBTreeIndexPosition&>(*position).Path);
      else
        Scan.Bitmap->ShowRecord(id);
    }
    if (!Scan.Restart) {
      const int c = current.CompareRecordPositionsInIndex(*position, *from);
      // A match at or before the starting place cannot be the next one. Equality covers the
      // current record itself, which lies in the range too.
      if (Scan.Forward ? c <= 0 : c >= 0) continue;
    }
    const int order = found ? current.CompareRecordPositionsInIndex(*position, *best) : 0;
    if (!found || (Scan.Forward ? order < 0 : order > 0)) {
      // The old best becomes the scratch position for the next match, so no position has to be
      // created or copied inside the loop.
      std::swap(best, position);
      bestID = id;
      found = true;
    }
  }
  // A restart began with an empty bitmap and walked the whole range, so the view is complete. A
  // step did neither and leaves Active alone.
  if (Scan.Bitmap && Scan.Restart && !Scan.CollectAll && !Scan.Bitmap->GetTooLarge()) Scan.Bitmap->Active = true;
  Scan.FoundRecordID = bestID;
  return found && !Scan.CollectAll;
}

}  // namespace valdrin
