// Master-detail links of cursors: the detail records of a master record,
// found by a query plan over the session's link model, become the marks
// the cursor's accessor walks.

#include <algorithm>
#include <memory>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxcursor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

}  // namespace

// Makes the link first and remembers it only when LinkTo succeeds, so a failed call leaves the
// remembered handle, record and texts as they were for Recalc to replay. The index text also
// becomes the order text, so an empty one clears the order.
int16_t TBmxCursor::SetLink(int16_t masterHandle, int32_t masterRecordNo, std::string_view indexText,
                            std::u16string_view linkText) {
  const int16_t r = LinkTo(masterHandle, masterRecordNo, indexText, linkText);
  if (r < 0) return r;
  LinkMasterHandle = masterHandle;
  LinkMasterRecordNo = masterRecordNo;
  LinkText.assign(linkText);
  LinkIndexText.assign(indexText);
  OrderText.assign(indexText);
  return 0;
}

// Resolves a relation column into two static joins through its link table: the owner's record id
// equals column 1 of the link table, and column 2 of the link table equals the target's record id.
// LinkTo calls it for link texts that contain "[]".
int16_t TBmxCursor::EnterRelationColumn(uint16_t slot, std::string_view column) {
  TBmxServices* services = Services();
  TBmxAccessor* owner = Session->GetAccessor(slot);
  if (!column.empty() && column.front() == '$') column.remove_prefix(1);
  TBmxRelation* relation = owner ? owner->GetRelation() : nullptr;
  // Number 0 stands for an unknown column or an absent owner, which leaves def null and ends in
  // the error below.
  const int32_t number = relation ? relation->FindFieldNo(column) : 0;
  const auto* def = number > 0 && relation->GetDataType(number) == bctRelation
                        ? dynamic_cast<const TBmxAdlColumnDef*>(relation->GetColumnDef(number))
                        : nullptr;
  TBmxAccessor* link = def ? Session->GetAccessor(def->RelTableRltnIdx) : nullptr;
  TBmxAccessor* target = def ? Session->GetAccessor(def->LinkedRltnIdx) : nullptr;
  // A non-null def implies a non-null relation, so the later tests may use it. Both ends need a
  // record id because the joins are built on them.
  if (!def || !link || !target || !relation->GetHasRecordId() || !target->GetRelation()->GetHasRecordId()) {
    services->SetLastError(err::RelTableNotFound, column);
    return -err::RelTableNotFound;
  }
  TBmxRelation* linkRelation = link->GetRelation();
  TBmxRelation* targetRelation = target->GetRelation();
  const auto columnName = [](TBmxRelation* r, int32_t c) { return r->GetFieldName(c); };
  TBmxAdlModel* model = Session->GetAdlModel();
  int16_t r = model->AppendStaticLink(platform::AnsiToWide(
      ComposeEquateJoin(relation->GetName(), linkRelation->GetName(),
                        columnName(relation, relation->GetRecordIdColumn()), columnName(linkRelation, 1))));
  // The second join is added only after the first succeeded. If it fails, the first stays in the
  // model until LinkTo removes the temporary links.
  if (r >= 0)
    r = model->AppendStaticLink(platform::AnsiToWide(
        ComposeEquateJoin(linkRelation->GetName(), targetRelation->GetName(), columnName(linkRelation, 2),
                          columnName(targetRelation, targetRelation->GetRecordIdColumn()))));
  return r;
}

// Fills the accessor's marks with the detail records of one master record. LinkTo must already
// have made the master the primary relation and entered the joins. The marks are cleared before
// anything can fail, so a refused lock leaves an empty list and not the previous master's details.
void TBmxCursor::LinkRecords(uint16_t masterSlot, int32_t masterRecordNo, std::string_view indexText) {
  TBmxAdlModel* model = Session->GetAdlModel();
  TBmxRelation* relation = GetRelation();
  TBmxAccessor* master = Session->GetAccessor(masterSlot);
  TBmxRelation* masterRelation = master ? master->GetRelation() : nullptr;
  TBmxBookmarkList& marks = Accessor->GetBookmarks();
  marks.Clear();
  if (!masterRelation || relation->WaitRead() < 0) {
    Accessor->ToBoT();
    return;
  }
  // The cursor's own read lock is already held here and has to be given back before leaving.
  if (masterRelation->WaitRead() < 0) {
    relation->EndRead();
    Accessor->ToBoT();
    return;
  }
  const TBmxLanguageFactory& factory = GetBmxLanguageFactory();
  // Without a plan factory the plan stays null, and the cursor ends up on an empty list of marks.
  std::unique_ptr<TBmxQueryExecutionPlan> plan =
      factory.CreateQueryExecutionPlan ? factory.CreateQueryExecutionPlan(Session) : nullptr;
  if (plan) {
    TBmxRltnIdxSet slots;
    int32_t joined = 0;
    // Climbs from the detail through its parents and collects the slots the plan must join. With
    // slot 5 under 3, 3 under 2 and no parent above 2, the set is {5, 3, 2} and joined is 3. The
    // test on slots ends the climb if a parent comes round again.
    for (int16_t s = int16_t(RltnIdx); s > 0 && !slots.test(std::size_t(s)); s = model->GetParentRltnIdx(uint16_t(s))) {
      slots.set(std::size_t(s));
      ++joined;
    }
    TBmxDbContext* context = Session->GetContext();
    TBmxStack& stack = Services()->GetStack();
    // The pushed state must be popped both on the normal way out and in the handler below, or the
    // services' stack would stay out of balance.
    if (context) context->PushEasyState(stack);
    try {
      plan->InitFromAdlModel(model, context, slots);
      // Pinning the master slot to one record limits the rows to that record's details.
      plan->SetFixedRecord(masterSlot, masterRecordNo);
      plan->Reset();
      // Rows of a join over more than two relations can deliver a record
      // several times; an order sorts them anyway.
      const bool unique = joined > 2 || !indexText.empty();
      // A master record number of 0 or less asks the plan for no row, so the list stays empty.
      while (masterRecordNo > 0 && plan->FindNext()) {
        TBmxAccessor* row = plan->GetAccessor(RltnIdx);
        if (!row) break;
        const int32_t recordNo = row->GetRecordNo();
        if (recordNo < 1 || (unique && marks.Find(recordNo) >= 0)) continue;
        marks.Append(recordNo);
      }
    } catch (...) {
      // Undoes the state and both locks before the exception travels on; LinkTo turns engine
      // exceptions into a return code.
      if (context) context->PopEasyState(stack);
      masterRelation->EndRead();
      relation->EndRead();
      throw;
    }
    if (context) context->PopEasyState(stack);
  }
  masterRelation->EndRead();
  relation->EndRead();
  if (!indexText.empty()) relation->SortBookmarks(indexText, marks);
  // The accessor walks the marks even when there are none: a master without details shows an empty
  // cursor, not the whole table.
  Accessor->SetAccess(MarkZgr, 0);
  if (Accessor->First() < 0) Accessor->ToBoT();
}

// Does the work of SetLink and is called again by Recalc with the remembered values. Both cursors
// must belong to one session, because slots and the link model are looked up in that session.
// Answers 0 or a negative error code.
int16_t TBmxCursor::LinkTo(int16_t masterHandle, int32_t masterRecordNo, std::string_view indexText,
                           std::u16string_view linkText) {
  TBmxServices* services = Services();
  TBmxCursor* masterCursor = GetCursor(masterHandle);
  TBmxRelation* relation = GetRelation();
  if (!masterCursor || masterCursor->Session != Session) {
    const std::string other = masterCursor ? masterCursor->GetRelation()->GetName() : std::string();
    services->SetLastError(err::InvalidTableLink, relation->GetName() + "<->" + other);
    return -err::InvalidTableLink;
  }
  std::string table1 = relation->GetName(), table2 = masterCursor->GetRelation()->GetName(), columns1, columns2;
  const std::string narrow = platform::WideToAnsi(linkText);
  // An empty link text adds no join, so the parent is then found from links the model already
  // holds.
  if (!linkText.empty()) {
    int16_t r = SplitEquateJoin(1, narrow, table1, columns1);
    if (r >= 0) r = SplitEquateJoin(2, narrow, table2, columns2);
    if (r < 0) return r;
  }
  TBmxAdlModel* model = Session->GetAdlModel();
  uint16_t masterSlot = masterCursor->RltnIdx;
  int16_t aliasSlot = 0;
  if (masterSlot == RltnIdx) {
    // A table linked to itself: a second name for it plays the master.
    const std::string alias = Session->CalcTemporaryTableName("Alias");
    aliasSlot = Session->OpenVirtualRelation(alias, *relation);
    // Slot 0 is no usable relation, so it is reported as an error just like a negative answer.
    if (aliasSlot <= 0) return aliasSlot < 0 ? aliasSlot : int16_t(-err::RelTableNotFound);
    masterSlot = uint16_t(aliasSlot);
    table2 = alias;
    if (TBmxAccessor* aliasAccessor = Session->GetAccessor(masterSlot)) aliasAccessor->GotoRecord(masterRecordNo);
  }
  int16_t result = 0;
  if (!linkText.empty()) {
    // Text without "[]" is a plain join of columns. Otherwise the side that came back with a
    // column names the relation column: columns2 is looked up on the master, columns1 on this
    // cursor. If both or neither are filled, no join is added.
    if (narrow.find("[]") == std::string::npos) {
      result = model->AppendStaticLink(platform::AnsiToWide(ComposeEquateJoin(table1, table2, columns1, columns2)));
    } else if (columns1.empty() && !columns2.empty()) {
      result = EnterRelationColumn(masterSlot, columns2);
    } else if (columns2.empty() && !columns1.empty()) {
      result = EnterRelationColumn(RltnIdx, columns1);
    }
  }
  if (result >= 0) {
    const uint16_t savedPrimary = model->GetPrimaryRltnIdx();
    model->SetPrimaryRltnIdx(masterSlot);
    // An active filter has its matches in the accessor's list. It is switched off first so that
    // LinkRecords writes the details into the cursor's regular list.
    const bool filterWasActive = FilterActive;
    if (filterWasActive) ActivateFilter(false);
    // While this is set, Recalc does not start the link again.
    Linking = true;
    const int16_t parent = model->GetParentRltnIdx(RltnIdx);
    if (parent > 0) {
      // Zero when the master is reached through another relation, as with a link table; only a
      // direct parent is recorded.
      AppendMasterHandle = parent == int16_t(masterSlot) ? masterHandle : int16_t(0);
      // A read that fails on the way (a damaged index) fails the link,
      // which answers codes: it does not reach the caller as an exception.
      try {
        LinkRecords(masterSlot, masterRecordNo, indexText);
      } catch (const EBmxEngine& e) {
        Services()->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
        result = int16_t(-e.GetErrorCode());
      }
    } else {
      // Without a parent the cursor walks the whole table, by number unless the index text names
      // an index that is found.
      Accessor->SetAccess(NummerZgr, 0);
      if (!indexText.empty()) {
        const int16_t index = relation->FindIndex(indexText);
        if (index >= 0) Accessor->SetAccess(IndexZgr, index);
      }
      Accessor->First();
    }
    if (filterWasActive) {
      // Switching the filter off moved its old matches into Marks. They are dropped, and the
      // search runs again over the new details before the filter returns.
      Marks->Clear();
      Search(StaticFilterCondition, nullptr, StaticFilterFlags);
      ActivateFilter(true);
    }
    Linking = false;
    // The joins were needed only to find the details. The marks hold the result, so the model can
    // go back to its former links and primary relation.
    model->RemoveTemporaryStaticLinks();
    model->SetPrimaryRltnIdx(savedPrimary);
  } else {
    model->RemoveTemporaryStaticLinks();
  }
  // The alias is closed last, since the plan and the model use its slot up to here.
  if (aliasSlot > 0) Session->CloseRelation(aliasSlot, false, true);
  return result < 0 ? result : int16_t(0);
}

// Appends a record that already belongs to the master: the master's values for the link columns
// are copied into the new record before its calculated fields are worked out.
int16_t TBmxCursor::AppendLinked(int16_t masterHandle) {
  if (Accessor->Append() < 0) return bmxcur::CannotWrite;
  TBmxCursor* masterCursor = GetCursor(masterHandle);
  TBmxAdlModel* model = Session->GetAdlModel();
  if (masterCursor && masterCursor->Session == Session) {
    if (!LinkText.empty()) model->SetStaticLink(LinkText, false);
    model->SetPrimaryRltnIdx(masterCursor->RltnIdx);
    TBmxRelation* relation = GetRelation();
    // Values are copied only over an open link index and only when the master is the direct
    // parent.
    const int16_t own = model->GetOwnLinkIndexNo(RltnIdx);
    if (own >= 0 && relation->CheckIndexOpen(uint8_t(own), true) &&
        model->GetParentRltnIdx(RltnIdx) == int16_t(masterCursor->RltnIdx)) {
      TIndexVector ownVector{}, parentVector{};
      model->GetOwnLinkIndexVector(RltnIdx, ownVector);
      model->GetParentLinkIndexVector(RltnIdx, parentVector);
      // The two vectors run in parallel, entry i of one matching entry i of the other. Column 0 or
      // 0xFFFF on either side ends the list.
      for (std::size_t i = 0; i < ownVector.size(); ++i) {
        const uint16_t ownColumn = ownVector[i].ColumnNo, parentColumn = parentVector[i].ColumnNo;
        if (ownColumn == 0 || ownColumn == 0xFFFF || parentColumn == 0 || parentColumn == 0xFFFF) break;
        TBmxNativeVariant value{};
        // The mask keeps the low 14 bits as the column number, so 0x4003 addresses column 3.
        const bool defined = masterCursor->Accessor->GetFieldNative(parentColumn & 0x3FFF, value);
        Accessor->SetFieldNative(ownColumn & 0x3FFF, !defined, value);
      }
    }
  }
  // Runs after the link columns are filled, so that formulas can use them.
  const int16_t r = CalcCalculatedFields(SessionHandle, RltnIdx, Accessor->GetRecordSpan(),
                                         CalculationPurposeSet(clpAppending) | CalculationPurposeSet(clpUpdating));
  return r < 0 ? r : int16_t(0);
}

// A relation handle packs session and slot: 515 is 2 * 256 + 3, which gives session 3 and slot 3.
// The link is added before the primary relation changes, so a refused link leaves the primary as
// it was.
int16_t TBmxCursor::ChangePrimaryRltn(int16_t relationHandle, std::u16string_view linkText) {
  if (!TRelationList::IsValidRltnHdl(relationHandle)) return -1;
  TBmxLocalSession* session = TBmxLocalSession::GetLocalSession(relationHandle / 256 + 1);
  if (!session) return -1;
  if (!linkText.empty() && session->GetAdlModel()->AppendStaticLink(linkText) < 0) {
    session->GetServices()->SetLastError(int16_t(-session->GetServices()->GetLastErrorNumber()),
                                         platform::WideToAnsi(linkText));
    return -1;
  }
  session->GetAdlModel()->SetPrimaryRltnIdx(uint16_t(relationHandle % 256));
  return 0;
}

// Drops the temporary links and makes the relation of the given handle the primary one. No earlier
// primary is remembered, so the caller has to pass the handle it wants to return to.
int16_t TBmxCursor::ResetPrimaryRltn(int16_t relationHandle) {
  if (!TRelationList::IsValidRltnHdl(relationHandle)) return -1;
  TBmxLocalSession* session = TBmxLocalSession::GetLocalSession(relationHandle / 256 + 1);
  if (!session) return -1;
  session->GetAdlModel()->RemoveTemporaryStaticLinks();
  session->GetAdlModel()->SetPrimaryRltnIdx(uint16_t(relationHandle % 256));
  return 0;
}

}  // namespace brenmox
