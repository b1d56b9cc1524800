// The cursor's marks, filters, recalculation, search and replace and
// export.

#include <algorithm>
#include <memory>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcursor.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {


// Restores the comparison options and clears the session's cancel flag on
// every way out of a run.
class TRunScope {
public:
  // Saved takes the old options in the initializer list, before the body overwrites them.
  TRunScope(TBmxServices* services, TBmxLocalSession* session, TStrCmpOptions options)
      : Services(services), Session(session), Saved(services->CmpOptions) {
    services->CmpOptions = options;
  }
  // Clearing the cancel flag keeps a canceled run from stopping the next one. It also means that
  // the flag cannot be asked once the scope has ended.
  ~TRunScope() {
    Services->CmpOptions = Saved;
    Session->SetCancel(false);
  }
  // A copy would restore the options a second time, possibly after other code had changed them.
  TRunScope(const TRunScope&) = delete;
  TRunScope& operator=(const TRunScope&) = delete;

private:
  TBmxServices* Services;
  TBmxLocalSession* Session;
  TStrCmpOptions Saved;
};

// One percent of the total, but at least 1, because callers use it as a divisor: 250 gives 2,
// while 40, 0 or a negative count gives 1.
int32_t ProgressStep(int32_t total) { return std::max(total / 100, 1); }

// Copies the record numbers in list order. It steps with FindFirst and FindNext, not with a plain
// index up to the count.
std::vector<int32_t> LiveEntries(const TBmxBookmarkList& list) {
  std::vector<int32_t> out;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) out.push_back(list.GetItem(i));
  return out;
}

}  // namespace

// --- Conditions -------------------------------------------------------------------------------------------------

int16_t TBmxCursor::TokenizeSelection(std::string& code, std::u16string_view text, const TBmxRltnIdxSet& relations) {
  // Compiles a condition into code and has the solver test it. Callers treat any result other than
  // 0 as a refusal. The relations argument tells the coder which relations to accept:
  // SetStaticFilter passes only the cursor's own, Mark and SetSubsetFilter pass all.
  TBmxServices* services = Services();
  TBmxCoreCoder* coder = services->GetCoder();
  TBmxCoreSolver* solver = services->GetSolver();
  if (!coder || !solver) return int16_t(-BmxErrCannotCompile);
  TBmxRltnIdxSet used;
  uint32_t flags = 0;
  code.clear();
  const int16_t r = coder->CheckExpression(0, RltnIdx, relations, code, used, text, flags);
  // Errors leave with a negative sign whichever sign the coder used: 12 and -12 both become -12.
  if (r != 0) return r < 0 ? r : int16_t(-r);
  return solver->TestSelektion(0, code, 0);
}

// Tests one record. UpdateRecordInMarkLists first puts that record into the default accessor. A
// solver error counts as a condition that does not hold.
bool TBmxCursor::ConditionHolds(const std::string& code, uint16_t mode) {
  TRunScope scope(Services(), Session, StrCmpOptionsFromMode(mode));
  TBmxCoreSolver* solver = Services()->GetSolver();
  uint8_t work = 0;
  int16_t error = 0;
  return solver && solver->X_Passt(0, code, work, error, 3) && error == 0;
}

// Walks records with the default accessor and applies the action to each match. The low four bits
// of the mode choose it: 1 adds the record to the marks, 2 flips it, 3 removes it, 4 and 5 go to
// the first match and stop, and others only count. Answers the number of matches, or a negative
// code when the lock or the walk failed.
int32_t TBmxCursor::MarkRecords(const std::string& code, const TBmxCursorProgress& progress, TBmxBookmarkList& marks,
                                const TBmxBookmarkList* subset, uint16_t mode) {
  TBmxServices* services = Services();
  TBmxCoreSolver* solver = services->GetSolver();
  TBmxAccessor* walker = DefaultAccessor();
  TBmxRelation* relation = GetRelation();
  if (!solver || !walker) return bmxcur::Unspecified;
  TRunScope scope(services, Session, StrCmpOptionsFromMode(mode));
  // Remembered before the walk, because only entries from before the run make the lookup for
  // action 1 necessary.
  const bool hadEntries = marks.GetCount() > 0;
  const uint16_t action = mode & 15;
  bool twoSteps = false;
  std::unique_ptr<TBmxBookmarkList> ownList;
  if (subset) {
    // The walker takes ownership of the list it is given, so it gets a copy and the caller keeps
    // the original.
    auto copy = std::make_unique<TBmxBookmarkList>(TBmxAccessor::MarksCapacity);
    copy->CopyFrom(*subset);
    ownList = walker->ExchangeBookmarks(std::move(copy));
    walker->SetAccess(MarkZgr, 0);
  } else {
    walker->SetAccess(NummerZgr, 0);
    walker->ClearRange();
    walker->SetBestAccess(code);
    // SetBestAccess may pick an index for the condition. The condition is then tested in two
    // steps, the first one sorting out records before the full test.
    twoSteps = walker->GetAccessType() == IndexZgr;
  }
  // Takes the walker off the marks and gives it back its own list. Each exit below this point has
  // to call it; without a subset there is nothing to undo.
  const auto restore = [&] {
    if (subset) {
      walker->SetAccess(NummerZgr, 0);
      walker->ExchangeBookmarks(std::move(ownList));
    }
  };
  if (relation->WaitRead() < 0) {
    restore();
    return bmxcur::TableLocked;
  }
  int32_t matches = 0, visited = 0;
  const int32_t total = walker->GetRecordCount();
  const int32_t step = ProgressStep(total);
  bool completed = false;
  // An engine failure below ends the walk like a failed step: the lock is
  // released and the walking accessor restored on every path.
  try {
    int16_t r = walker->First();
    while (true) {
      if (r < 0) {
        // Running out of records is the normal end, also when First finds none, which gives 0
        // matches. Other negative codes leave completed false.
        completed = r == -err::RecNotFound;
        break;
      }
      // A canceled run counts as completed: the marks made so far stay and their matches are
      // returned.
      if (Session->GetCancel()) {
        completed = true;
        break;
      }
      ++visited;
      // Reports on the first record and then at each step; with 250 records that is at 1, 2, 4, 6
      // and so on. A nonzero answer only sets the flag, so the current record is still tested
      // before the loop stops.
      if (progress && (visited == 1 || visited % step == 0) && progress(visited, total) != 0) Session->SetCancel(true);
      uint8_t work = 0;
      int16_t error = 0;
      bool match = true;
      if (twoSteps) match = solver->X_Passt(0, code, work, error, 2);
      if (match && error == 0) match = solver->X_Passt(0, code, work, error, 3);
      // A solver error ends the walk as failed, but marks already changed are not taken back.
      if (error != 0) break;
      if (match) {
        ++matches;
        const int32_t recordNo = walker->GetRecordNo();
        if (action == 1) {
          if (!hadEntries || marks.Find(recordNo) < 0) marks.Append(recordNo);
        } else if (action == 2) {
          marks.Flip(recordNo);
        } else if (action == 3) {
          marks.Delete(recordNo);
        } else if (action == 4 || action == 5) {
          // The walker found the record, but the cursor's own accessor is the one that has to
          // stand on it.
          Accessor->GotoRecord(recordNo);
          completed = true;
          break;
        }
      }
      r = walker->Next();
    }
  } catch (const EBmxEngine& e) {
    services->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
    completed = false;
  }
  relation->EndRead();
  // The list is packed once after the walk and not for each removed entry.
  if (action == 2 || action == 3) marks.Compress();
  restore();
  return completed ? matches : bmxcur::Unspecified;
}

// An accessor that already walks marks, such as linked details or an active filter, limits the
// search to those records. Otherwise the whole table is searched.
int32_t TBmxCursor::Search(const std::string& code, const TBmxCursorProgress& progress, uint16_t mode) {
  const TBmxBookmarkList* subset = Accessor->GetAccessType() == MarkZgr ? &Accessor->GetBookmarks() : nullptr;
  return MarkRecords(code, progress, *Marks, subset, mode);
}

int32_t TBmxCursor::Mark(std::u16string_view text, const TBmxCursorProgress& progress, uint16_t mode) {
  std::string code;
  if (TokenizeSelection(code, text, AllRltnIdxSet()) != 0) return bmxcur::InvalidCondition;
  return Search(code, progress, mode);
}

int16_t TBmxCursor::Unmark() {
  Marks->Clear();
  return 0;
}

int32_t TBmxCursor::GetMarks(std::vector<int32_t>& destination) const {
  destination = LiveEntries(*Marks);
  return int32_t(destination.size());
}

// Steps the accessor in its current order until it stands on a marked record. With marks 3 and 9,
// number order and position 3, a forward call passes 4 to 8 and stops on 9. If no mark follows,
// the accessor has moved to the end of its walk and NoRecord is returned.
int16_t TBmxCursor::GotoMark(int32_t direction, bool fromEnd) {
  if (Marks->GetCount() == 0) return bmxcur::NoRecord;
  TBmxRelation* relation = GetRelation();
  if (relation->WaitRead() < 0) return bmxcur::NotAccessible;
  int16_t r = fromEnd ? (direction < 0 ? Accessor->Last() : Accessor->First())
                      : (direction < 0 ? Accessor->Prior() : Accessor->Next());
  while (r >= 0 && Marks->Find(Accessor->GetRecordNo()) < 0) r = direction < 0 ? Accessor->Prior() : Accessor->Next();
  relation->EndRead();
  return r >= 0 ? int16_t(1) : bmxcur::NoRecord;
}

// Deletes under one write access that spans the whole walk. A stop or a failure partway does not
// bring back records already deleted.
int16_t TBmxCursor::DeleteMarkedRecords(const TBmxCursorProgress& progress) {
  TBmxRelation* relation = GetRelation();
  if (relation->GetRecordCount() < 0) return -err::RecNotFound;
  if (relation->CheckWrite() < 0) return bmxcur::NotAccessible;
  const int32_t total = Marks->GetCount();
  if (progress) progress(0, total);
  // At least one byte, so that the buffer is not empty.
  std::vector<uint8_t> record(std::size_t(std::max(relation->GetRecordSize(), 1)), 0);
  const int32_t step = ProgressStep(total);
  int32_t counter = 0;
  int16_t result = 0;
  // The record-deleted handler renames the mark of the record that moves
  // into a freed number, so the walk also reaches records that moved.
  try {
    for (int32_t i = Marks->FindFirst(); i >= 0; i = Marks->FindNext(i)) {
      ++counter;
      // Only the answer 1 stops this run, unlike the searches, where any nonzero answer does.
      // Stopping is no error and returns 0.
      if (progress && counter % step == 0 && progress(counter, total) == 1) break;
      const int32_t recordNo = Marks->GetItem(i);
      // DeleteRecord takes the contents of the record as well as its number, so the record is read
      // first.
      result = relation->ReadRecord(recordNo, record);
      if (result >= 0) result = relation->DeleteRecord(record, recordNo);
      if (result < 0) break;
    }
  } catch (const EBmxEngine& e) {
    Services()->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
    // Turning the exception into a code lets the run reach EndWrite.
    result = int16_t(-e.GetErrorCode());
  }
  relation->EndWrite();
  return result < 0 ? result : int16_t(0);
}

// --- Filters -------------------------------------------------------------------------------------------------------

int16_t TBmxCursor::SetStaticFilter(std::u16string_view text, uint16_t mode) {
  // Compiles and runs the filter but does not switch it on: the matches wait in Marks until
  // ActivateFilter(true) hands them to the accessor.
  TBmxRltnIdxSet own;
  own.set(RltnIdx);
  if (TokenizeSelection(StaticFilterCondition, text, own) != 0) {
    // An empty condition means no filter to Recalc and UpdateRecordInMarkLists, so no rest of a
    // refused one may stay behind.
    StaticFilterCondition.clear();
    return bmxcur::InvalidCondition;
  }
  // Kept because later runs must compare with the same options as this one.
  StaticFilterFlags = mode;
  Marks->Clear();
  const int32_t r = Search(StaticFilterCondition, nullptr, mode);
  return r < 0 ? int16_t(r) : int16_t(0);
}

// Translates an SQL condition into the engine's own expression and hands it to SetStaticFilter.
// Parser, engine and other standard exceptions are turned into the last error and a negative code.
int16_t TBmxCursor::SetSQLFilter(std::u16string_view text, uint16_t mode) {
  TBmxServices* services = Services();
  const TBmxLanguageFactory& factory = GetBmxLanguageFactory();
  TBmxCoreSolver* solver = services->GetSolver();
  if (!factory.CreateSqlParser || !solver) {
    services->SetLastError(err::Exception, "no SQL parser");
    return int16_t(-err::Exception);
  }
  // The condition is prepared against a context that holds the cursor's
  // accessor without owning it.
  TBmxDbContext context(Session, Accessor.get());
  // Declared outside the try block so that both can be released in a fixed order below, after
  // success as well as after an exception.
  std::unique_ptr<TSqlParser> parser;
  std::unique_ptr<TBmxSearchCondition> condition;
  int16_t result = 0;
  try {
    parser = factory.CreateSqlParser();
    parser->SetSource(text);
    condition = parser->ParseCondition(Session);
    parser->ParseEnd();
    condition->Optimize();
    TBmxPrepareOptions options = tpoLocalFormats;
    // Bits 16 and 32 of the mode become prepare options. Mode 49 is 32 + 16 + 1: both options, and
    // action 1 for the search that follows.
    if ((mode & 16) != 0) options |= tpoCaseInsensitive;
    if ((mode & 32) != 0) options |= tpoUseJokers;
    condition->Prepare(&context, options);
    // Strict types apply only while the expression is written. The old setting returns before the
    // filter is compiled, and also when an exception passes through.
    const bool strict = solver->SetStrictTypes(true);
    std::u16string expression;
    try {
      expression = condition->GetBmxExpression();
    } catch (...) {
      solver->SetStrictTypes(strict);
      throw;
    }
    solver->SetStrictTypes(strict);
    result = SetStaticFilter(expression, mode);
  } catch (const EBmxEngine& e) {
    services->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
    result = int16_t(-e.GetErrorCode());
  } catch (const ESqlParser& e) {
    // The column is clamped to 0 to 65535 because the error position is a 16-bit unsigned number.
    services->SetLastErrorPos(e.GetErrorCode(), e.what(), uint16_t(std::clamp(e.GetColumn(), 0, 65535)),
                              platform::WideToAnsi(text), true);
    result = int16_t(-e.GetErrorCode());
  } catch (const std::exception& e) {
    services->SetLastError(err::Exception, e.what());
    result = int16_t(-err::Exception);
  }
  // The condition was prepared against the context, so it goes first. ForgetAll then detaches the
  // accessor, which belongs to the cursor and not to the context.
  condition.reset();
  parser.reset();
  context.ForgetAll();
  return result;
}

// Only stores the condition; no search runs here. Recalc later fills the accessor's list with the
// matches.
int16_t TBmxCursor::SetSubsetFilter(std::u16string_view text, uint16_t mode) {
  if (TokenizeSelection(SubsetCondition, text, AllRltnIdxSet()) != 0) {
    SubsetCondition.clear();
    return bmxcur::InvalidCondition;
  }
  SubsetFlags = mode;
  return 0;
}

int16_t TBmxCursor::SetWordFilter(std::string_view indexName, std::u16string_view words, int16_t applyMode) {
  TBmxRelation* relation = GetRelation();
  TBmxFulltextResult result(indexName, words, relation->GetRecordCount());
  const int16_t r = relation->SearchFullText(words, indexName, &result, 1, nullptr);
  // With the filter active the matches lie in the accessor's list and not in Marks, because
  // ActivateFilter exchanged the two.
  if (r >= 0) result.ApplyToBookmarks(FilterActive ? Accessor->GetBookmarks() : *Marks, applyMode);
  WordFilter.assign(words);
  WordFilterIndex.assign(indexName);
  HasWordFilter = true;
  return r;
}

// Switches the filter by passing three lists around, without copying entries. With A in the
// accessor, M in Marks and S in SavedList, switching on leaves M in the accessor, S in Marks and A
// in SavedList.
int16_t TBmxCursor::ActivateFilter(bool active) {
  if (active) {
    // Sorting the matches in the order of the current index keeps the records in the same sequence
    // once the accessor walks marks.
    if (Accessor->GetAccessType() == IndexZgr && GetRelation()->CheckIndexOpen(Accessor->GetIndexNo(), true))
      GetRelation()->SortBookmarks(GetRelation()->IndDefStr(Accessor->GetIndexNo(), false, false, 1), *Marks);
    SavedAccessType = Accessor->GetAccessType();
    SavedIndex = Accessor->GetIndexNo();
    // This list becomes the cursor's marks, so it must be empty.
    SavedList->Clear();
    // The accessor takes the filter's matches, the saved list keeps the
    // accessor's list, and the cleared list becomes the cursor's marks.
    std::unique_ptr<TBmxBookmarkList> previous = Accessor->ExchangeBookmarks(std::move(Marks));
    Marks = std::move(SavedList);
    SavedList = std::move(previous);
    Accessor->SetAccess(MarkZgr, 0);
    FilterActive = true;
    return 0;
  }
  // Switching off is an error when no filter is on, since the exchange below would mix up the
  // lists.
  if (!FilterActive) return bmxcur::InvalidAccess;
  Marks->Clear();
  // Reverses the exchange: A returns to the accessor, S to SavedList and the matches M to Marks.
  // Marks set while the filter was on were cleared just above.
  std::unique_ptr<TBmxBookmarkList> matches = Accessor->ExchangeBookmarks(std::move(SavedList));
  SavedList = std::move(Marks);
  Marks = std::move(matches);
  // The index to return to is asked from OrderIndex, not taken from SavedIndex.
  const uint8_t order = OrderIndex();
  if (SavedAccessType == MarkZgr) {
    Accessor->SetAccess(MarkZgr, 0);
  } else if (order != NoIndexNo) {
    Accessor->SetAccess(IndexZgr, order);
  } else {
    Accessor->SetAccess(NummerZgr, 0);
  }
  FilterActive = false;
  return 0;
}

// Rebuilds the lists from the stored conditions. A linked cursor takes the short way through
// LinkTo, unless LinkTo is already at work.
int32_t TBmxCursor::Recalc() {
  if (LinkMasterHandle > 0 && !Linking) {
    LinkTo(LinkMasterHandle, LinkMasterRecordNo, LinkIndexText, LinkText);
    Dirty = false;
    return 0;
  }
  if (Fixed) return 0;
  // The range and its index are read before the searches and access changes below.
  TBmxLongIndexInfo lower, upper;
  Accessor->GetRange(lower, upper);
  const bool hadRange = Accessor->HasRange();
  const uint8_t rangeIndex = Accessor->GetIndexNo();
  int32_t result = 0;
  if (!SubsetCondition.empty()) {
    Accessor->GetBookmarks().Clear();
    // The subset goes into the accessor's own list, which the cursor then walks. Passing no subset
    // argument makes the search cover the whole table.
    result = MarkRecords(SubsetCondition, nullptr, Accessor->GetBookmarks(), nullptr, SubsetFlags);
  }
  // Each stage runs only if the one before did not fail, and the last stage that ran provides the
  // result.
  if (result >= 0 && !StaticFilterCondition.empty()) {
    Marks->Clear();
    result = MarkRecords(StaticFilterCondition, nullptr, *Marks, nullptr, StaticFilterFlags);
  }
  if (result >= 0 && HasWordFilter) {
    TBmxRelation* relation = GetRelation();
    TBmxFulltextResult hits(WordFilterIndex, WordFilter, relation->GetRecordCount());
    result = relation->SearchFullText(WordFilter, WordFilterIndex, &hits, 1, nullptr);
    if (result >= 0) hits.ApplyToBookmarks(*Marks, 6);
  }
  if (result >= 0 && !OrderText.empty()) {
    SortByOrder(Accessor->GetBookmarks());
    SortByOrder(*Marks);
  }
  // An active filter or a subset requires walking marks. Otherwise the order text decides between
  // number order and its index.
  if (FilterActive || !SubsetCondition.empty()) {
    Accessor->SetAccess(MarkZgr, 0);
  } else if (OrderText.empty()) {
    if (Accessor->GetAccessType() != NummerZgr) Accessor->SetAccess(NummerZgr, 0);
  } else {
    const uint8_t order = OrderIndex();
    if (order != NoIndexNo) {
      Accessor->SetAccess(IndexZgr, order);
      // The bounds were read for the earlier index, so they are put back only if the same index is
      // in use again.
      if (hadRange && rangeIndex == order) Accessor->SetRange(order, lower.data(), upper.data());
    }
  }
  // The record the cursor stood on may have dropped out of the rebuilt lists.
  if (Accessor->GetRecordNo() > 0 && !Accessor->IsValidRecord()) MoveToValidRecord(false);
  Dirty = false;
  return result;
}

// Without an order the record goes to the end of the list, and only an edited record has to be
// looked up first.
void TBmxCursor::PutIntoList(TBmxBookmarkList& list, int32_t recordNo, bool wasEdit) {
  const uint8_t order = OrderIndex();
  if (order == NoIndexNo) {
    if (!wasEdit || list.Find(recordNo) < 0) list.Append(recordNo);
    return;
  }
  // An edit may have changed the key, so the old entry is removed and the record inserted anew at
  // its place in the order.
  if (wasEdit) list.Delete(recordNo);
  GetRelation()->InsertRecordIntoBookmarks(recordNo, list, order);
}

// Removes an edited record that no longer meets the condition. A new record cannot be in the list
// yet, so nothing is done for it. With moveOn the cursor goes to the following entry, else to the
// one before, else to no record.
void TBmxCursor::TakeOutOfList(TBmxBookmarkList& list, int32_t recordNo, bool wasEdit, bool moveOn) {
  if (!wasEdit) return;
  const int32_t at = list.Find(recordNo);
  if (at < 0) return;
  // The neighbours are found before the deletion, while the position is still occupied. They are
  // used after DeleteAt, so the list must not be compressed in between.
  const int32_t next = list.FindNext(at);
  const int32_t prior = list.FindPrev(at);
  list.DeleteAt(at);
  if (!moveOn) return;
  if (next >= 0) {
    Accessor->GotoRecord(list.GetItem(next));
  } else if (prior >= 0) {
    Accessor->GotoRecord(list.GetItem(prior));
  } else {
    Accessor->ToBoT();
  }
}

// Brings the lists up to date after one record was appended or edited, without a new search.
// FilterActive decides where each list lies at the moment, following the exchange in
// ActivateFilter.
void TBmxCursor::UpdateRecordInMarkLists(bool wasEdit) {
  TBmxAccessor* defaults = DefaultAccessor();
  if (!defaults) return;
  // ConditionHolds needs the record in the default accessor, so it is handed over before the first
  // test.
  defaults->TakeOver(*Accessor, tomIgnore);
  const int32_t recordNo = Accessor->GetRecordNo();
  if (!StaticFilterCondition.empty()) {
    TBmxBookmarkList& list = FilterActive ? Accessor->GetBookmarks() : *Marks;
    if (ConditionHolds(StaticFilterCondition, StaticFilterFlags)) {
      PutIntoList(list, recordNo, wasEdit);
    } else {
      // The cursor moves on only if this list is the one it walks: the static filter's list while
      // the filter is on, the subset's list while it is off.
      TakeOutOfList(list, recordNo, wasEdit, FilterActive);
    }
  }
  if (!SubsetCondition.empty()) {
    TBmxBookmarkList& list = FilterActive ? *SavedList : Accessor->GetBookmarks();
    if (ConditionHolds(SubsetCondition, SubsetFlags)) {
      PutIntoList(list, recordNo, wasEdit);
    } else {
      TakeOutOfList(list, recordNo, wasEdit, !FilterActive);
    }
    // The subset's list is the same one the code below would use, so going on would put the record
    // in a second time or bring back one just taken out.
    return;
  }
  // A list of marks without a subset condition, such as linked details, takes the record without a
  // test.
  if (FilterActive && SavedAccessType == MarkZgr) {
    PutIntoList(*SavedList, recordNo, wasEdit);
  } else if (!FilterActive && Accessor->GetAccessType() == MarkZgr) {
    PutIntoList(Accessor->GetBookmarks(), recordNo, wasEdit);
  }
}

// --- Search and replace, export -----------------------------------------------------------------------------------

int32_t TBmxCursor::SearchAndReplace(std::u16string_view condition, std::u16string_view assignment,
                                     const TBmxCursorProgress& progress) {
  // Runs the assignment on each record that meets the condition, all under one write lock, and
  // returns the number of records replaced.
  TBmxServices* services = Services();
  TBmxCoreCoder* coder = services->GetCoder();
  TBmxCoreSolver* solver = services->GetSolver();
  if (!coder || !solver) return bmxcur::InvalidCondition;
  // The solver works on a context that holds only the cursor's accessor.
  TBmxDbContext context(Session, Accessor.get());
  TBmxDbContext* previous = solver->SetContext(&context);
  Session->SetCancel(false);
  // Returns after this point go through finish: the solver must not keep a pointer to the local
  // context, and the context must let go of the cursor's accessor before it is destroyed.
  const auto finish = [&](int32_t result) {
    solver->SetContext(previous);
    context.ForgetAll();
    Session->SetCancel(false);
    return result;
  };
  std::string conditionCode, assignmentCode;
  TBmxRltnIdxSet used;
  if (coder->Transform(0, RltnIdx, conditionCode, used, condition) != 0) return finish(bmxcur::InvalidCondition);
  // Cleared so that the check below sees only the relations the assignment uses.
  used.reset();
  if (coder->Transform(0, RltnIdx, assignmentCode, used, assignment) != 0) return finish(bmxcur::InvalidExpression);
  TBmxRltnIdxSet own;
  own.set(RltnIdx);
  int16_t error = 0;
  // An assignment that reaches beyond the cursor's relation is refused before the lock is taken.
  // With own slot 3 and used slots 3 and 5, slot 5 remains after masking.
  if ((used & ~own).none()) solver->EasyReplace(assignmentCode, true, false, &context, TableHandle, error);
  if ((used & ~own).any() || error != 0) {
    std::string detail = platform::WideToAnsi(condition) + "->" + platform::WideToAnsi(assignment);
    services->SetLastError(err::SyntaxError, detail);
    return finish(bmxcur::InvalidExpression);
  }
  TBmxRelation* relation = GetRelation();
  if (relation->WaitWrite() < 0) return finish(bmxcur::NotAccessible);
  const int32_t position = Accessor->GetRecordNo();
  const TBmxAccessType access = Accessor->GetAccessType();
  const uint8_t index = Accessor->GetIndexNo();
  // An index walk is replaced by number order, since a changed key could move a record within the
  // index being walked. A walk over marks stays as it is.
  if (access != MarkZgr) Accessor->SetAccess(NummerZgr, 0);
  const int32_t total = relation->GetRecordCount();
  const int32_t step = ProgressStep(total);
  int32_t replaced = 0, visited = 0;
  int16_t failure = 0;
  int16_t r = 0;
  try {
    r = Accessor->First();
    while (r >= 0 && !Session->GetCancel()) {
      // The first report comes before any record, with visited at 0. A nonzero answer lets the
      // current record finish and then ends the loop.
      if (progress && visited % step == 0 && progress(visited, total) != 0) Session->SetCancel(true);
      ++visited;
      uint8_t work = 0;
      int16_t passError = 0;
      if (solver->X_Passt(0, conditionCode, work, passError, 3) && passError == 0) {
        failure = Accessor->Edit();
        if (failure >= 0) {
          int16_t setError = 0;
          solver->SetRec(assignmentCode, false, false, setError);
          if (setError != 0) {
            failure = int16_t(-setError);
            // The failed assignment leaves the record in edit state, which has to be given up
            // before the loop ends.
            Accessor->Cancel();
          } else {
            failure = Accessor->Post();
          }
        }
        // The first failure ends the run; records posted before it keep their new values.
        if (failure < 0) break;
        ++replaced;
      }
      r = Accessor->Next();
    }
  } catch (const EBmxEngine& e) {
    failure = int16_t(-e.GetErrorCode());
    // The exception may have come between Edit and Post, so an open edit is canceled here.
    if (Accessor->GetEditState() != esBrowse) Accessor->Cancel();
  }
  relation->Flush(true);
  // The old access is set before going back to the old record. All of this happens before the
  // write lock is released.
  Accessor->SetAccess(access, index);
  if (position > 0) Accessor->GotoRecord(position);
  Dirty = true;
  relation->EndWrite();
  // Reaching the end of the records shows as RecNotFound and is no failure.
  if (failure < 0 || (r < 0 && r != -err::RecNotFound)) {
    services->SetLastError(int16_t(-(failure < 0 ? failure : r)), relation->GetName());
    return finish(bmxcur::ReplaceFailed);
  }
  return finish(replaced);
}

// Copies the cursor's records in their current order into the target and returns how many were
// posted. Entry c - 1 of the column map holds the source column for target column c.
int32_t TBmxCursor::ExportInto(TBmxAccessor& target, const std::vector<int16_t>& columnMap, int16_t mode,
                               const TBmxCursorProgress& progress) {
  Session->SetCancel(false);
  const int32_t total = GetRecordCount();
  if (progress) progress(0, total);
  TBmxRelation* targetRelation = target.GetRelation();
  TBmxRelation* relation = GetRelation();
  int16_t r = targetRelation->WaitWrite();
  if (r < 0) return r;
  r = relation->WaitRead();
  // The target's write lock is already held and must be released when the source cannot be read.
  if (r < 0) {
    targetRelation->EndWrite();
    return r;
  }
  int32_t exported = 0;
  int16_t failure = 0;
  int16_t step = 0;
  try {
    step = Accessor->First();
    // Only mode 1 copies records; any other mode falls through and returns 0.
    while (step >= 0 && mode == 1) {
      failure = target.Append();
      for (int32_t c = 1; failure >= 0 && c <= targetRelation->GetColumnCount(); ++c) {
        // With the map {0, 4}, target column 2 receives source column 4 and column 1 is not set.
        // Columns beyond the end of the map are skipped too.
        if (std::size_t(c) > columnMap.size() || columnMap[std::size_t(c) - 1] <= 0) continue;
        const int16_t type = targetRelation->GetDataType(c);
        // Record ids are not copied, so the new record does not take over the identity of its
        // source.
        if (type == bctRecordId) continue;
        const int32_t source = columnMap[std::size_t(c) - 1];
        // Wide columns are copied as wide text, so no character is lost on the way through the
        // narrow form. Other types travel as narrow text.
        if (type == bctWideString || type == bctWideMemo) {
          std::u16string text;
          failure = Accessor->GetAsStringW(source, text);
          if (failure >= 0) failure = target.SetAsStringW(c, text, false);
        } else {
          std::string text;
          failure = Accessor->GetAsStringA(source, text);
          if (failure >= 0) failure = target.SetAsStringA(c, text, false);
        }
      }
      if (failure >= 0)
        failure = CalcCalculatedFields(target.GetSessionHandle(), target.GetRltnIdx(), target.GetRecordSpan(),
                                       CalculationPurposeSet(clpAppending) | CalculationPurposeSet(clpUpdating));
      if (failure >= 0) failure = target.Post();
      if (failure < 0) {
        // Gives up the half-filled record, so the target is not left in edit state.
        target.Cancel();
        break;
      }
      ++exported;
      step = Accessor->Next();
    }
  } catch (const EBmxEngine& e) {
    failure = int16_t(-e.GetErrorCode());
    if (target.GetEditState() != esBrowse) target.Cancel();
  }
  relation->EndRead();
  // Flushed while the write lock is still held.
  targetRelation->Flush(true);
  targetRelation->EndWrite();
  const bool canceled = Session->GetCancel();
  Session->SetCancel(false);
  if (failure < 0 || canceled) {
    Services()->SetLastError(canceled ? err::OperationCanceled : int16_t(-failure), "");
    return failure < 0 ? failure : 0;
  }
  if (progress) progress(100, 100);
  return exported;
}

}  // namespace brenmox
