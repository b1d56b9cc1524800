// The join operator: cross, inner, left, right and full joins, merged on
// inputs ordered by their join fields or looped without them.

#include <algorithm>
#include <cstring>

#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldoperators.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {

namespace {

std::string Upper(const std::string& S) {
  std::string u = S;
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

// Complete before the constructor, which makes the vector member.
struct TVldAOJoin::TIntegerKey {
  TVldDataSet* Left = nullptr;
  TVldDataSet* Right = nullptr;
  TVldDataSet::TVldIntegerField LeftField, RightField;
};

struct TVldAOJoin::THashedProbe {
  bool Built = false;
  // The driving side's keys, each with its bucket: open addressing, the
  // slots twice the keys at least.
  struct TSlot {
    int64_t Key = 0;
    uint32_t Bucket = UINT32_MAX;  // none: a free slot
  };
  std::vector<TSlot> Slots;
  size_t Mask = 0;
  int Shift = 0;
  uint32_t Keys = 0;
  // Keys that are their own buckets: the key less Low.
  bool Dense = false;
  int64_t Low = 0;
  size_t SlotOf(int64_t Key) const {
    return static_cast<size_t>((static_cast<uint64_t>(Key) * 0x9E3779B97F4A7C15ull) >> Shift) & Mask;
  }
  void Reserve(size_t Count) {
    size_t slots = 16;
    Shift = 60;
    while (slots < Count * 2) {
      slots *= 2;
      --Shift;
    }
    Mask = slots - 1;
    Slots.assign(slots, TSlot{});
    Keys = 0;
  }
  void Add(int64_t Key) {
    for (size_t at = SlotOf(Key);; at = (at + 1) & Mask) {
      TSlot& slot = Slots[at];
      if (slot.Bucket == UINT32_MAX) {
        slot = {Key, Keys++};
        return;
      }
      if (slot.Key == Key) return;
    }
  }
  // The key's bucket; UINT32_MAX when the driving side has no such key.
  uint32_t Find(int64_t Key) const {
    if (Dense) {
      const uint64_t bucket = static_cast<uint64_t>(Key) - static_cast<uint64_t>(Low);
      return bucket < Keys ? static_cast<uint32_t>(bucket) : UINT32_MAX;
    }
    if (Slots.empty()) return UINT32_MAX;
    for (size_t at = SlotOf(Key);; at = (at + 1) & Mask) {
      const TSlot& slot = Slots[at];
      if (slot.Bucket == UINT32_MAX || slot.Key == Key) return slot.Bucket;
    }
  }
  // The probe rows of bucket B: Rows[Start[B]] up to Rows[Start[B + 1]].
  std::vector<uint32_t> Start;
  std::vector<TVldPageItemID> Rows;
  // The rows of the current driving row's bucket still to be given.
  size_t At = 0, End = 0;
  // Rows[BatchFrom] and the ones after it, read together: the records of
  // an in-memory or temporary table are copied one after another, their
  // reads overlapping, as an index walk reads ahead.
  static constexpr size_t kBatch = 64;
  std::vector<uint8_t> BatchBytes;
  std::vector<void*> BatchBuffers;
  size_t BatchFrom = 0, BatchCount = 0, RecordSize = 0;
  bool BatchRefused = false;
};

TVldAOJoin::TVldAOJoin(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, TVldJoinType JoinType,
                       bool Natural, const TVldFields* LeftFields, const TVldFields* RightFields,
                       std::unique_ptr<vldexpressions::TVldExpression> Condition) {
  InternalCreate(std::move(Left), std::move(Right), "", "");
  FMaterialized = false;
  const int32_t leftCount = LeftFields ? LeftFields->GetCount() : 0;
  const int32_t rightCount = RightFields ? RightFields->GetCount() : 0;
  if (JoinType == ajtInner && !Natural && !Condition && leftCount == 0 && rightCount == 0) JoinType = ajtCross;
  FJoinType = JoinType;
  FCondition = std::move(Condition);
  FIsCross = JoinType == ajtCross;
  FIsInner = JoinType == ajtInner;
  FIsOuter = JoinType == ajtLeftOuter || JoinType == ajtRightOuter || JoinType == ajtFullOuter;
  if (!FIsCross && !Natural && leftCount != rightCount)
    throw EVldException(err::JoinListLengths, "Error - different list lengths. L1 = %d, L2 = %d",
                        {std::to_string(leftCount), std::to_string(rightCount)});

  for (TVldAO* input : {FLeft.get(), FRight.get()}) {
    for (int32_t i = 0; i < input->GetFieldLinkCount(); ++i) {
      const TVldFieldLink& source = input->GetFieldLink(i);
      TVldFieldLink& link = FFieldLinks.emplace_back();
      link.SourceAO = input;
      link.FieldNo = i;
      link.Name = source.Name;
      link.FieldType = source.FieldType;
      link.Size = source.Size;
      link.Precision = source.Precision;
      link.Hidden = source.Hidden;
      link.BlobCompressionAlgorithm = source.BlobCompressionAlgorithm;
      link.BlobCompressionMode = source.BlobCompressionMode;
      link.BlobBlockSize = source.BlobBlockSize;
    }
  }

  if (Natural) {
    const int32_t leftLinks = FLeft->GetFieldLinkCount();
    for (int32_t l = 0; l < leftLinks; ++l)
      for (int32_t r = leftLinks; r < GetFieldLinkCount(); ++r) {
        TVldFieldLink& a = FFieldLinks[static_cast<size_t>(l)];
        TVldFieldLink& b = FFieldLinks[static_cast<size_t>(r)];
        if (Upper(a.Name) != Upper(b.Name)) continue;
        FLeftJoinFields.Append(l);
        FRightJoinFields.Append(r);
        a.Hidden = false;
        b.Hidden = false;
        FLeft->FieldExists(a.Name, "", true, nullptr, false, false);
        FRight->FieldExists(b.Name, "", true, nullptr, false, false);
      }
  } else if (!FIsCross) {
    auto find = [&](const TVldFields& List, int32_t Code, TVldIntegerArray& Out) {
      for (int32_t i = 0; i < List.GetCount(); ++i) {
        const TVldSelectListItem& item = List.Items[static_cast<size_t>(i)];
        // The inputs show the column to the join; the join's own column
        // stays hidden, as a condition's column does, so that its result
        // holds only what the operators above ask of it.
        TVldIntegerArray found;
        const int32_t matches = FieldExists(item.FieldName, item.TableName, true, &found, true, false);
        if (matches != 1 || found.GetCount() != 1)
          throw EVldException(Code,
                              "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, "
                              "FieldExists = %d",
                              {item.TableName, item.FieldName, std::to_string(i), std::to_string(matches)});
        Out.Append(found[0]);
      }
    };
    if (LeftFields) find(*LeftFields, err::JoinLeftFieldNotFound, FLeftJoinFields);
    if (RightFields) find(*RightFields, err::JoinRightField, FRightJoinFields);
    if (FLeftJoinFields.GetCount() != FRightJoinFields.GetCount())
      throw EVldException(err::JoinRightField, "Error - different list lengths. L1 = %d, L2 = %d",
                          {std::to_string(FLeftJoinFields.GetCount()), std::to_string(FRightJoinFields.GetCount())});
  }

  std::string leftNames, rightNames;
  for (int32_t i = 0; i < FLeftJoinFields.GetCount(); ++i) {
    int32_t a = FLeftJoinFields[i];
    int32_t b = FRightJoinFields[i];
    const TVldFieldLink& la = FFieldLinks[static_cast<size_t>(a)];
    const TVldFieldLink& lb = FFieldLinks[static_cast<size_t>(b)];
    if (la.SourceAO == lb.SourceAO)
      throw EVldException(err::JoinSameTable,
                          "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 = %d.",
                          {la.Name, lb.Name, std::to_string(a), std::to_string(b)});
    if (la.SourceAO == FRight.get()) {
      std::swap(a, b);
      FLeftJoinFields.SetItem(i, a);
      FRightJoinFields.SetItem(i, b);
    }
    const TVldFieldLink& left = FFieldLinks[static_cast<size_t>(a)];
    const TVldFieldLink& right = FFieldLinks[static_cast<size_t>(b)];
    leftNames += (leftNames.empty() ? "" : ";") + FLeft->GetFieldNameByColumnNo(left.FieldNo);
    rightNames += (rightNames.empty() ? "" : ";") + FRight->GetFieldNameByColumnNo(right.FieldNo);
  }
  FMergeMode = FLeftJoinFields.GetCount() > 0;
  if (FMergeMode) {
    FLeft->SetIndex(leftNames, "", "");
    FRight->SetIndex(rightNames, "", "");
  }
  SetFieldNames();
}

TVldAOJoin::~TVldAOJoin() { FCondition.reset(); }

void TVldAOJoin::PrepareIntegerKeys() {
  FUseIntegerKeys = false;
  FIntegerKeys.clear();
  // Materialised inputs (or tables) answer every row from one column of
  // one data set.
  if (!FMergeMode || !FLeft->IsMaterialized() || !FRight->IsMaterialized()) return;
  for (int32_t i = 0; i < FLeftJoinFields.GetCount(); ++i) {
    TIntegerKey key;
    int32_t left = FFieldLinks[static_cast<size_t>(FLeftJoinFields[i])].FieldNo;
    int32_t right = FFieldLinks[static_cast<size_t>(FRightJoinFields[i])].FieldNo;
    if (!FLeft->GetFieldDatsetAndFieldNo(key.Left, left) || !key.Left) return;
    if (!FRight->GetFieldDatsetAndFieldNo(key.Right, right) || !key.Right) return;
    key.LeftField = key.Left->PrepareIntegerField(left);
    key.RightField = key.Right->PrepareIntegerField(right);
    if (!key.LeftField.Valid || !key.RightField.Valid || key.LeftField.Type != key.RightField.Type) return;
    FIntegerKeys.push_back(key);
  }
  FDrivingInteger.assign(FIntegerKeys.size(), 0);
  FDrivingIntegerNull.assign(FIntegerKeys.size(), 1);
  FProbeKeyHeld = false;
  FUseIntegerKeys = true;
}

void TVldAOJoin::Execute(bool IsRoot, TVldAO* ParentAO, TVldCursor* ParentCursor) {
  if (FCondition) FCondition->AssignAO(this, ParentAO, ParentCursor);
  if (!FExecuted) ChooseLookup();
  if (!FExecuted && !FLookup) ChooseHashedProbe(ParentAO, ParentCursor);
  TVldAO::Execute(IsRoot, ParentAO, ParentCursor);
}

void TVldAOJoin::ChooseHashedProbe(TVldAO* ParentAO, TVldCursor* ParentCursor) {
  FHashed.reset();
  if (!FMergeMode || FCondition || FLeftJoinFields.GetCount() != 1 ||
      (FJoinType != ajtInner && FJoinType != ajtLeftOuter))
    return;
  auto* left = dynamic_cast<TVldAOTable*>(FLeft.get());
  auto* right = dynamic_cast<TVldAOTable*>(FRight.get());
  if (!left || !right || left->IsExecuted() || right->IsExecuted() || left->IsDistinct() || right->IsDistinct() ||
      left->GetTopRowCount() >= 0 || right->GetTopRowCount() >= 0)
    return;
  int32_t leftNo = FFieldLinks[static_cast<size_t>(FLeftJoinFields[0])].FieldNo;
  int32_t rightNo = FFieldLinks[static_cast<size_t>(FRightJoinFields[0])].FieldNo;
  const std::string leftName = left->GetFieldNameByColumnNo(leftNo);
  const std::string rightName = right->GetFieldNameByColumnNo(rightNo);
  TVldDataSet* leftSet = nullptr;
  TVldDataSet* rightSet = nullptr;
  if (!FLeft->GetFieldDatsetAndFieldNo(leftSet, leftNo) || !leftSet) return;
  if (!FRight->GetFieldDatsetAndFieldNo(rightSet, rightNo) || !rightSet) return;
  const TVldDataSet::TVldIntegerField a = leftSet->PrepareIntegerField(leftNo);
  const TVldDataSet::TVldIntegerField b = rightSet->PrepareIntegerField(rightNo);
  if (!a.Valid || !b.Valid || a.Type != b.Type) return;
  bool unique = false;
  const bool leftIndexed = left->HasIndexOn({leftName}, unique);
  const bool rightIndexed = right->HasIndexOn({rightName}, unique);
  // With an index on both sides the merge makes none.
  if (leftIndexed && rightIndexed) return;
  // The inputs run with no order asked of a side without an index; the
  // one that drives gets it afterwards.
  if (!leftIndexed) left->SetIndex("", "", "");
  if (!rightIndexed) right->SetIndex("", "", "");
  FLeft->Execute(false, ParentAO, ParentCursor);
  FRight->Execute(false, ParentAO, ParentCursor);
  // The sides take the places the merge would give them.
  FInputsPlaced = true;
  const bool swapped = FJoinType == ajtInner && RightInputFirst();
  if (swapped) SwapInputs();
  auto& driving = static_cast<TVldAOTable&>(*FLeft);
  auto& probe = static_cast<TVldAOTable&>(*FRight);
  if (!(swapped ? rightIndexed : leftIndexed)) driving.OrderNow(swapped ? rightName : leftName);
  const std::string& probeName = swapped ? leftName : rightName;
  if (swapped ? leftIndexed : rightIndexed) return;
  // A kept row takes its id and its bucket's number (twice, while they
  // are put in order); a driving row (at worst one key each) an entry of
  // the hash table.
  const int64_t probeRows = probe.GetRecordCount(), drivingRows = driving.GetRecordCount();
  if (probeRows >= int64_t{UINT32_MAX} || drivingRows >= int64_t{UINT32_MAX} ||
      probeRows * 20 + drivingRows * 64 > VldTemporaryMemoryBudget()) {
    probe.OrderNow(probeName);
    return;
  }
  FHashed = std::make_unique<THashedProbe>();
}

void TVldAOJoin::BuildHashedProbe() {
  THashedProbe& h = *FHashed;
  const TIntegerKey& key = FIntegerKeys[0];
  // A table whose view is every record of it: which keys the driving rows
  // hold does not depend on the order they come in, so its records are
  // read in the store's order, without stepping its window row by row.
  // The order of the buckets only places the probe rows in Rows; the
  // driving side still steps in its own order when the rows are given.
  // Begin starts the visit over where the walk could not go through.
  TVldTable* drivingTable = FLeft->GetResultTable();
  TVldLocalCursor* drivingHandle =
      drivingTable && static_cast<TVldDataSet*>(drivingTable) == key.Left ? drivingTable->GetHandle() : nullptr;
  const auto eachDrivingKey = [&](const auto& Begin, const auto& Visit) {
    Begin();
    if (drivingHandle && !drivingHandle->IsViewRestricted() && drivingHandle->RecordBufferSize > 0) {
      std::vector<uint8_t> buffer(static_cast<size_t>(drivingHandle->RecordBufferSize));
      if (drivingHandle->ReadEveryRecord(buffer.data(), [&](const TVldPageItemID&) {
            int64_t value = 0;
            if (TVldDataSet::ReadIntegerFieldOf(buffer.data(), key.LeftField, value)) Visit(value);
            return true;
          }) == grrOK)
        return;
      Begin();
    }
    for (FLeft->First(); !FLeft->GetEof(); FLeft->Next()) {
      int64_t value = 0;
      if (key.Left->ReadIntegerField(key.LeftField, value)) Visit(value);
    }
  };
  // Keys spread over no more than twice as many values as there are keys
  // (ids counted from one, codes) are their own buckets, counted from the
  // lowest: nothing to hash, no table of slots to fill.
  int64_t low = 0, high = 0;
  uint64_t present = 0;
  eachDrivingKey([&] { low = high = 0, present = 0; },
                 [&](int64_t Value) {
                   low = present == 0 ? Value : std::min(low, Value);
                   high = present == 0 ? Value : std::max(high, Value);
                   ++present;
                 });
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (present > 0 && span < std::min<uint64_t>(present * 2, UINT32_MAX - 1)) {
    h.Dense = true;
    h.Low = low;
    h.Keys = static_cast<uint32_t>(span + 1);
  } else if (present > 0) {
    const auto add = [&](int64_t Value) {
      // More keys than the count said: the table grew under the count.
      if (static_cast<size_t>(h.Keys) * 2 >= h.Slots.size()) {
        std::vector<THashedProbe::TSlot> old = std::move(h.Slots);
        std::sort(old.begin(), old.end(), [](const THashedProbe::TSlot& A, const THashedProbe::TSlot& B) {
          return A.Bucket < B.Bucket;
        });
        h.Reserve(old.size());
        for (const THashedProbe::TSlot& slot : old)
          if (slot.Bucket != UINT32_MAX) h.Add(slot.Key);
      }
      h.Add(Value);
    };
    eachDrivingKey([&] { h.Reserve(static_cast<size_t>(present)); }, add);
  }
  // The probe's rows of those keys, in the store's order, each with its
  // bucket.
  TVldLocalCursor* handle = FRight->GetResultTable()->GetHandle();
  if (!handle) RaiseNilPointer(err::SubqueryTableNil);
  std::vector<uint32_t> rowBucket;
  std::vector<TVldPageItemID>& ids = h.Rows;
  ids.clear();
  const auto keep = [&](const uint8_t* Record, const TVldPageItemID& RecordID) {
    int64_t value = 0;
    if (!TVldDataSet::ReadIntegerFieldOf(Record, key.RightField, value)) return;
    const uint32_t bucket = h.Find(value);
    if (bucket == UINT32_MAX) return;
    rowBucket.push_back(bucket);
    ids.push_back(RecordID);
  };
  if (h.Keys > 0) {
    // Room for every row at once: growing would copy them all again.
    if (const int64_t rows = FRight->GetRecordCount(); rows > 0 && rows < int64_t{UINT32_MAX}) {
      rowBucket.reserve(static_cast<size_t>(rows));
      ids.reserve(static_cast<size_t>(rows));
    }
    // A table seen whole is walked record by record without its window;
    // a filtered one through its view.
    bool walked = false;
    if (!handle->SQLFilter && !handle->IsDistinctApplied() && !handle->IsRangeApplied() &&
        !handle->FilterExpression && !handle->FilterCallback && handle->RecordBufferSize > 0) {
      std::vector<uint8_t> buffer(static_cast<size_t>(handle->RecordBufferSize));
      walked = handle->ReadEveryRecord(buffer.data(), [&](const TVldPageItemID& RecordID) {
        keep(buffer.data(), RecordID);
        return true;
      }) == grrOK;
      if (!walked) {
        rowBucket.clear();
        ids.clear();
      }
    }
    for (walked ? void() : FRight->First(); !walked && !FRight->GetEof(); FRight->Next()) {
      const uint8_t* record = static_cast<const uint8_t*>(key.Right->BrowsedRowBuffer());
      if (record) keep(record, handle->GetBookmark(record));
    }
  }
  // By bucket, each bucket's rows in the order they came, as an index of
  // the key keeps equal keys: each row's place is its bucket's next free
  // one, and the rows move to their places in Rows itself.
  const size_t buckets = h.Keys;
  h.Start.assign(buckets + 1, 0);
  for (uint32_t bucket : rowBucket) ++h.Start[bucket + 1];
  for (size_t b = 0; b < buckets; ++b) h.Start[b + 1] += h.Start[b];
  std::vector<uint32_t>& place = rowBucket;
  for (uint32_t& at : place) at = h.Start[at]++;
  for (size_t b = buckets; b > 0; --b) h.Start[b] = h.Start[b - 1];
  h.Start[0] = 0;
  for (size_t i = 0; i < place.size(); ++i)
    while (place[i] != i) {
      const uint32_t to = place[i];
      std::swap(ids[i], ids[to]);
      std::swap(place[i], place[to]);
    }
  const auto before = [](const TVldPageItemID& A, const TVldPageItemID& B) {
    return A.PageNo != B.PageNo ? A.PageNo < B.PageNo : A.ItemNo < B.ItemNo;
  };
  for (size_t b = 0; b < buckets; ++b) {
    const auto first = h.Rows.begin() + h.Start[b], last = h.Rows.begin() + h.Start[b + 1];
    if (!std::is_sorted(first, last, before)) std::sort(first, last, before);
  }
  h.Built = true;
}

void TVldAOJoin::PlaceHashedRow(size_t At) {
  THashedProbe& h = *FHashed;
  const TVldPageItemID& id = h.Rows[At];
  TVldDataSet& probe = *FIntegerKeys[0].Right;
  if (!h.BatchRefused) {
    if (At < h.BatchFrom || At >= h.BatchFrom + h.BatchCount) {
      TVldLocalCursor* handle = FRight->GetResultTable()->GetHandle();
      if (h.BatchBuffers.empty() && handle && handle->RecordBufferSize > 0) {
        h.RecordSize = static_cast<size_t>(handle->RecordBufferSize);
        h.BatchBytes.resize(h.RecordSize * THashedProbe::kBatch);
        for (size_t i = 0; i < THashedProbe::kBatch; ++i) h.BatchBuffers.push_back(h.BatchBytes.data() + i * h.RecordSize);
      }
      h.BatchFrom = At;
      h.BatchCount = handle && !h.BatchBuffers.empty()
                         ? handle->ReadRecordsAt(h.Rows.data() + At, std::min(THashedProbe::kBatch, h.Rows.size() - At),
                                                 h.BatchBuffers.data())
                         : 0;
      // A table of any other kind is read row by row.
      if (h.BatchCount == 0) h.BatchRefused = true;
    }
    if (At < h.BatchFrom + h.BatchCount &&
        probe.PlaceReadRecord(h.BatchBuffers[At - h.BatchFrom], id))
      return;
  }
  const int32_t placed = probe.ReadRecordInPlace(id);
  if (placed == 1) return;
  if (placed == 0) throw EVldException(err::RecordNotRetrieved, "Cannot retrieve record");
  // A window that is observed goes to the row by its bookmark.
  platform::TBookmark bookmark(7, 0);
  std::memcpy(bookmark.data(), &id.PageNo, 4);
  std::memcpy(bookmark.data() + 4, &id.ItemNo, 2);
  probe.GotoBookmark(bookmark);
}

// Each driving row with the probe rows of its key; a driving row of a
// left join without any, padded with nulls.
void TVldAOJoin::StepHashed() {
  THashedProbe& h = *FHashed;
  if (FFirst) {
    FFirst = false;
  } else if (++h.At < h.End) {
    PlaceHashedRow(h.At);
    return;
  } else {
    FLeft->Next();
  }
  const TIntegerKey& key = FIntegerKeys[0];
  for (; !FLeft->GetEof(); FLeft->Next()) {
    FLeftSideNull = false;
    FRightSideNull = false;
    h.At = h.End = 0;
    int64_t value = 0;
    if (key.Left->ReadIntegerField(key.LeftField, value)) {
      const uint32_t bucket = h.Find(value);
      if (bucket != UINT32_MAX) {
        h.At = h.Start[bucket];
        h.End = h.Start[bucket + 1];
      }
    }
    if (h.At < h.End) {
      PlaceHashedRow(h.At);
      return;
    }
    if (FJoinType == ajtLeftOuter) {
      h.At = h.End = 0;
      FRightSideNull = true;
      return;
    }
  }
  FEnd = true;
}

void TVldAOJoin::ChooseLookup() {
  FLookup = false;
  if (!FMergeMode || FCondition || (FJoinType != ajtInner && FJoinType != ajtLeftOuter)) return;
  auto* left = dynamic_cast<TVldAOTable*>(FLeft.get());
  auto* right = dynamic_cast<TVldAOTable*>(FRight.get());
  if (!left || !right || left->IsDistinct() || right->IsDistinct() || left->GetTopRowCount() >= 0 ||
      right->GetTopRowCount() >= 0)
    return;
  const bool leftFiltered = left->GetFilter() != nullptr, rightFiltered = right->GetFilter() != nullptr;
  // Without a filter on one side only, the merge of the two sides in
  // key order reads no more than the loop would.
  if (leftFiltered == rightFiltered) return;
  const bool rightDrives = rightFiltered;
  if (rightDrives && FJoinType != ajtInner) return;
  TVldAOTable& probe = rightDrives ? *left : *right;
  const TVldIntegerArray& probeFields = rightDrives ? FLeftJoinFields : FRightJoinFields;
  TVldStringList names;
  for (int32_t i = 0; i < FLeftJoinFields.GetCount(); ++i) {
    int32_t leftNo = FFieldLinks[static_cast<size_t>(FLeftJoinFields[i])].FieldNo;
    int32_t rightNo = FFieldLinks[static_cast<size_t>(FRightJoinFields[i])].FieldNo;
    TVldDataSet* leftSet = nullptr;
    TVldDataSet* rightSet = nullptr;
    if (!FLeft->GetFieldDatsetAndFieldNo(leftSet, leftNo) || !leftSet) return;
    if (!FRight->GetFieldDatsetAndFieldNo(rightSet, rightNo) || !rightSet) return;
    const TVldDataSet::TVldIntegerField a = leftSet->PrepareIntegerField(leftNo);
    const TVldDataSet::TVldIntegerField b = rightSet->PrepareIntegerField(rightNo);
    if (!a.Valid || !b.Valid || a.Type != b.Type) return;
    names.push_back(probe.GetFieldNameByColumnNo(FFieldLinks[static_cast<size_t>(probeFields[i])].FieldNo));
  }
  bool unique = false;
  if (!probe.HasIndexOn(names, unique)) return;
  FLookup = true;
  FLookupRightDrives = rightDrives;
  FLookupUnique = unique;
  FLookupKeyImage = unique && names.size() == 1 && probe.PrepareKeyProbe(names[0]);
  // The driving side is read in the order its filter finds its rows.
  (rightDrives ? *right : *left).SetIndex("", "", "");
}

bool TVldAOJoin::IsJoinField(int32_t Link) const {
  return FLeftJoinFields.IsValueExists(Link) || FRightJoinFields.IsValueExists(Link);
}

bool TVldAOJoin::IsJoinToSwap() {
  return !FLookup && !FInputsPlaced && (FJoinType == ajtInner || FJoinType == ajtFullOuter);
}

// The smaller side drives. Between sides of as many rows, one whose join
// fields are a unique key drives: its rows never send the probe back to
// the first row of a key.
bool TVldAOJoin::RightInputFirst() {
  const int64_t left = FLeft->GetRecordCount(), right = FRight->GetRecordCount();
  if (right != left) return right < left;
  return FMergeMode && KeyIsUnique(true) && !KeyIsUnique(false);
}

int64_t TVldAOJoin::ExpectedRowCount() {
  if (FJoinType != ajtInner || FIsCross || !FLeft || !FRight) return -1;
  if (KeyIsUnique(false)) return FRight->GetRecordCount();
  if (KeyIsUnique(true)) return FLeft->GetRecordCount();
  return -1;
}

bool TVldAOJoin::KeyIsUnique(bool Right) {
  auto* table = dynamic_cast<TVldAOTable*>(Right ? FRight.get() : FLeft.get());
  if (!table) return false;
  const TVldIntegerArray& fields = Right ? FRightJoinFields : FLeftJoinFields;
  TVldStringList names;
  for (int32_t i = 0; i < fields.GetCount(); ++i)
    names.push_back(table->GetFieldNameByColumnNo(FFieldLinks[static_cast<size_t>(fields[i])].FieldNo));
  bool unique = false;
  return table->HasIndexOn(names, unique) && unique;
}

void TVldAOJoin::SwapInputs() {
  FDrivingKeyJudged = false;
  std::swap(FLeft, FRight);
  TVldIntegerArray fields;
  fields.Assign(FLeftJoinFields);
  FLeftJoinFields.Assign(FRightJoinFields);
  FRightJoinFields.Assign(fields);
}

int64_t TVldAOJoin::InternalGetRecordCount() {
  if (FMaterialized) return TVldAO::InternalGetRecordCount();
  if (!FIsCross) return 0;
  const int64_t l = FLeft->GetRecordCount(), r = FRight->GetRecordCount();
  int64_t product = 0;
  if (__builtin_mul_overflow(l, r, &product)) throw EVldException(10333, "Integer overflow");
  return product;
}

bool TVldAOJoin::InternalGetEof() { return FEnd; }

void TVldAOJoin::CompareRecords(const bool* KeptRight) {
  FLeftSideNull = false;
  FRightSideNull = false;
  FCompareResult = cmprEqual;
  if (FUseIntegerKeys) {
    for (size_t i = 0; i < FIntegerKeys.size(); ++i) {
      const TIntegerKey& key = FIntegerKeys[i];
      int64_t left = 0, right = 0;
      bool leftNull, rightNull;
      if (KeptRight && !*KeptRight) {
        left = FDrivingInteger[i];
        leftNull = FDrivingIntegerNull[i];
      } else {
        leftNull = FLeft->GetEof() || !key.Left->ReadIntegerField(key.LeftField, left);
      }
      if (KeptRight && *KeptRight) {
        right = FDrivingInteger[i];
        rightNull = FDrivingIntegerNull[i];
      } else {
        rightNull = FRight->GetEof() || !key.Right->ReadIntegerField(key.RightField, right);
      }
      if (leftNull || rightNull)
        FCompareResult = leftNull && rightNull ? cmprBothNull : (leftNull ? cmprLeftNull : cmprRightNull);
      else
        FCompareResult = left < right ? cmprLower : (left > right ? cmprGreater : cmprEqual);
      if (FCompareResult != cmprEqual) return;
    }
    return;
  }
  for (int32_t i = 0; i < FLeftJoinFields.GetCount(); ++i) {
    const TVldFieldLink& left = FFieldLinks[static_cast<size_t>(FLeftJoinFields[i])];
    const TVldFieldLink& right = FFieldLinks[static_cast<size_t>(FRightJoinFields[i])];
    FLeftValue.SetNull();
    FRightValue.SetNull();
    try {
      if (!FLeft->GetEof()) FLeft->GetFieldValue(FLeftValue, left.FieldNo, false, true);
      if (!FRight->GetEof()) FRight->GetFieldValue(FRightValue, right.FieldNo, false, true);
      FCompareResult = FLeftValue.Compare(FRightValue, true, false, false);
    } catch (const std::exception& e) {
      throw EVldException(err::JoinCompareFailed, "Cannot compare values for fields: %s, %s. Error: %s",
                          {left.Name, right.Name, e.what()});
    }
    if (FCompareResult != cmprEqual) return;
  }
}

bool TVldAOJoin::ConditionHolds() {
  if (!FCondition) return true;
  const bool leftNull = FLeftSideNull, rightNull = FRightSideNull;
  FLeftSideNull = false;
  FRightSideNull = false;
  const bool result = FCondition->GetResult();
  FLeftSideNull = leftNull;
  FRightSideNull = rightNull;
  return result;
}

namespace {

// In merge mode, whether the probe row's key (compared as Result says) is
// higher than the driving row's or null.
bool KeyPassed(bool MergeMode, TVldCompareResult Result, bool RightJoin) {
  if (!MergeMode) return false;
  if (RightJoin) return Result == cmprGreater || Result == cmprRightNull || Result == cmprBothNull;
  return Result == cmprLower || Result == cmprLeftNull || Result == cmprBothNull;
}

}  // namespace

// The probe input is beyond the driving row: at its end, or in merge
// mode with a higher or null key.
bool TVldAOJoin::ProbePassed(bool RightJoin) {
  TVldAO* probe = RightJoin ? FLeft.get() : FRight.get();
  return probe->GetEof() || KeyPassed(FMergeMode, FCompareResult, RightJoin);
}

void TVldAOJoin::InternalFirst() {
  FEnd = false;
  FFirst = true;
  FGroupSet = false;
  FMatches = 0;
  FPendingFull = 0;
  FFullState = 0;
  FLeftSideNull = false;
  FRightSideNull = false;
  if (FHashed) {
    PrepareIntegerKeys();
    if (!FUseIntegerKeys || FIntegerKeys.size() != 1)
      throw EVldException(err::JoinCompareFailed, "Cannot compare values for the join's fields");
    if (!FHashed->Built) BuildHashedProbe();
    FHashed->At = FHashed->End = 0;
    FRight->First();
    FLeft->First();
    FEnd = FLeft->GetEof();
    if (!FEnd) StepHashed();
    return;
  }
  if (FLookup) {
    TVldAO& driving = FLookupRightDrives ? *FRight : *FLeft;
    FLookupProbe =
        FLookupKeyImage ? dynamic_cast<TVldAOTable*>(FLookupRightDrives ? FLeft.get() : FRight.get()) : nullptr;
    driving.First();
    auto* drivingTable = FLookupProbe ? dynamic_cast<TVldAOTable*>(&driving) : nullptr;
    FLookupDriving = drivingTable ? drivingTable->KnownRowCount() : -1;
    PrepareIntegerKeys();
    if (!FUseIntegerKeys) throw EVldException(err::JoinCompareFailed, "Cannot compare values for the join's fields");
    FEnd = driving.GetEof();
    if (!FEnd) StepLookup();
    return;
  }
  FLeft->First();
  FRight->First();
  PrepareIntegerKeys();
  FProbeKeyHeld = false;
  if (!FDrivingKeyJudged && FMergeMode && FJoinType != ajtCross && FJoinType != ajtFullOuter) {
    // Integer keys compare as the unique index does.
    FDrivingKeyUnique = FUseIntegerKeys && KeyIsUnique(FJoinType == ajtRightOuter);
    FDrivingKeyJudged = true;
  }
  const bool leftEmpty = FLeft->GetEof(), rightEmpty = FRight->GetEof();
  switch (FJoinType) {
    case ajtCross: FEnd = leftEmpty || rightEmpty; break;
    case ajtInner:
    case ajtLeftOuter: FEnd = leftEmpty; break;
    case ajtRightOuter: FEnd = rightEmpty; break;
    case ajtFullOuter: FEnd = leftEmpty && rightEmpty; break;
  }
  if (!FEnd) InternalNext();
}

void TVldAOJoin::InternalNext() {
  if (FEnd) return;
  if (FHashed) {
    StepHashed();
    return;
  }
  if (FLookup) {
    StepLookup();
    return;
  }
  switch (FJoinType) {
    case ajtCross: StepCross(); break;
    case ajtFullOuter: StepFull(); break;
    default:
      if (FMergeMode && FUseIntegerKeys && FIntegerKeys.size() == 1) StepMergeOneKey();
      else StepMatch();
      break;
  }
}

void TVldAOJoin::StepCross() {
  if (FFirst) {
    FFirst = false;
    return;
  }
  FRight->Next();
  if (!FRight->GetEof()) return;
  FLeft->Next();
  if (FLeft->GetEof()) {
    FEnd = true;
    return;
  }
  FRight->First();
}

namespace {

platform::TBookmark PositionOf(TVldAO& Input) { return Input.GetResultTable()->GetBookmark(); }

}  // namespace

// StepMatch's walk for a merge on one integer key: the same decisions,
// with the sides, the driving data set and its key field chosen once per
// step and the keys read straight from the inputs' records.
void TVldAOJoin::StepMergeOneKey() {
  const bool rightJoin = FJoinType == ajtRightOuter;
  TVldAO& driving = rightJoin ? *FRight : *FLeft;
  TVldAO& probe = rightJoin ? *FLeft : *FRight;
  bool& probeNull = rightJoin ? FLeftSideNull : FRightSideNull;
  const TIntegerKey& key = FIntegerKeys[0];
  const TVldDataSet& drivingSet = rightJoin ? *key.Right : *key.Left;
  const TVldDataSet::TVldIntegerField& drivingField = rightJoin ? key.RightField : key.LeftField;
  // Keeps the driving row's key; with CompareWithKept, whether it equals
  // the one kept before (a null equals nothing).
  const auto keepDrivingKey = [&](bool CompareWithKept) {
    int64_t value = 0;
    const bool null = !drivingSet.ReadIntegerField(drivingField, value);
    const bool same = CompareWithKept && !null && !FDrivingIntegerNull[0] && value == FDrivingInteger[0];
    FDrivingInteger[0] = value;
    FDrivingIntegerNull[0] = null;
    return same;
  };
  // Compares the probe row's key, read once per probe row (the probe
  // stands on a row while the driving rows below its key go by), with the
  // driving row's kept key.
  const TVldDataSet& probeSet = rightJoin ? *key.Left : *key.Right;
  const TVldDataSet::TVldIntegerField& probeField = rightJoin ? key.LeftField : key.RightField;
  const auto compare = [&] {
    if (!FProbeKeyHeld) {
      FProbeKeyNull = !probeSet.ReadIntegerField(probeField, FProbeKey);
      FProbeKeyHeld = true;
    }
    const bool keptNull = FDrivingIntegerNull[0] != 0;
    const int64_t kept = FDrivingInteger[0];
    if (keptNull || FProbeKeyNull) {
      const bool leftNull = rightJoin ? FProbeKeyNull : keptNull, rightNull = rightJoin ? keptNull : FProbeKeyNull;
      FCompareResult = leftNull && rightNull ? cmprBothNull : (leftNull ? cmprLeftNull : cmprRightNull);
    } else {
      const int64_t left = rightJoin ? FProbeKey : kept, right = rightJoin ? kept : FProbeKey;
      FCompareResult = left < right ? cmprLower : (left > right ? cmprGreater : cmprEqual);
    }
  };
  bool advanceDriving = false;
  if (FFirst) {
    FFirst = false;
    FGroupPosition = 0;
    keepDrivingKey(false);
  } else if (probe.GetEof() || KeyPassed(true, FCompareResult, rightJoin)) {
    advanceDriving = true;
  } else {
    probe.Next();
    FProbeKeyHeld = false;
  }
  for (;;) {
    if (advanceDriving) {
      advanceDriving = false;
      driving.Next();
      FMatches = 0;
      FLeftSideNull = false;
      FRightSideNull = false;
      if (driving.GetEof()) {
        FEnd = true;
        return;
      }
      const bool sameKey = keepDrivingKey(true);
      if (sameKey && FGroupPosition == 1) {
        probe.GetResultTable()->GotoBookmark(FGroupBookmark);
        FProbeKeyHeld = false;
      }
      FGroupPosition = 0;
    }
    FLeftSideNull = false;
    FRightSideNull = false;
    const bool probeEnd = probe.GetEof();
    if (!probeEnd) compare();
    if (probeEnd || KeyPassed(true, FCompareResult, rightJoin)) {
      if (FMatches > 0 || FIsInner) {
        advanceDriving = true;
        continue;
      }
      probeNull = true;
      return;
    }
    if (FCompareResult == cmprEqual) {
      if (FGroupPosition == 0) {
        if (FDrivingKeyUnique) {
          FGroupPosition = 2;
        } else {
          FGroupBookmark = PositionOf(probe);
          FGroupSet = true;
          FGroupPosition = 1;
        }
      }
      if (ConditionHolds()) {
        ++FMatches;
        return;
      }
    }
    probe.Next();
    FProbeKeyHeld = false;
  }
}

void TVldAOJoin::StepMatch() {
  const bool rightJoin = FJoinType == ajtRightOuter;
  TVldAO& driving = rightJoin ? *FRight : *FLeft;
  TVldAO& probe = rightJoin ? *FLeft : *FRight;
  bool& probeNull = rightJoin ? FLeftSideNull : FRightSideNull;
  bool advanceDriving = false;
  if (FFirst) {
    FFirst = false;
    FGroupPosition = 0;
    KeepDrivingKey(rightJoin, false);
  } else if (ProbePassed(rightJoin)) {
    advanceDriving = true;
  } else {
    probe.Next();
    FProbeKeyHeld = false;
  }
  for (;;) {
    if (advanceDriving) {
      advanceDriving = false;
      driving.Next();
      FMatches = 0;
      FLeftSideNull = false;
      FRightSideNull = false;
      if (driving.GetEof()) {
        FEnd = true;
        return;
      }
      if (!FMergeMode) {
        probe.First();
        FProbeKeyHeld = false;
      } else {
        // The probe stands past the previous driving key. Only a driving
        // row with that same key goes back to the key's first probe row:
        // every probe row before the probe's place is below a higher key.
        const bool sameKey = KeepDrivingKey(rightJoin, true);
        if (sameKey && FGroupPosition == 1) {
          probe.GetResultTable()->GotoBookmark(FGroupBookmark);
          FProbeKeyHeld = false;
        }
        FGroupPosition = 0;
      }
    }
    FLeftSideNull = false;
    FRightSideNull = false;
    // The driving row's key was kept when it came (it is not at its end).
    const bool probeEnd = probe.GetEof();
    if (FMergeMode && !probeEnd) CompareRecords(&rightJoin);
    if (probeEnd || KeyPassed(FMergeMode, FCompareResult, rightJoin)) {
      if (FMatches > 0 || FIsInner) {
        advanceDriving = true;
        continue;
      }
      probeNull = true;
      return;
    }
    if (FMergeMode && FGroupPosition == 0 && FCompareResult == cmprEqual) {
      if (FDrivingKeyUnique && FUseIntegerKeys) {
        FGroupPosition = 2;
      } else {
        FGroupBookmark = PositionOf(probe);
        FGroupSet = true;
        FGroupPosition = 1;
      }
    }
    if ((!FMergeMode || FCompareResult == cmprEqual) && ConditionHolds()) {
      ++FMatches;
      return;
    }
    probe.Next();
    FProbeKeyHeld = false;
  }
}

void TVldAOJoin::StepLookup() {
  TVldAO& driving = FLookupRightDrives ? *FRight : *FLeft;
  TVldAO& probe = FLookupRightDrives ? *FLeft : *FRight;
  bool& probeNull = FLookupRightDrives ? FLeftSideNull : FRightSideNull;
  if (FFirst) {
    FFirst = false;
  } else {
    // The next probe row of the same key, unless the index holds one at
    // most.
    if (!probeNull && !FLookupUnique) {
      probe.Next();
      if (!probe.GetEof() && ProbeHasDrivingKey()) return;
    }
    driving.Next();
  }
  FLeftSideNull = false;
  FRightSideNull = false;
  for (; !driving.GetEof(); driving.Next()) {
    if (LookUpDrivingKey()) return;
    if (FJoinType == ajtLeftOuter) {
      probeNull = true;
      return;
    }
  }
  FEnd = true;
}

bool TVldAOJoin::LookUpDrivingKey() {
  KeepDrivingKey(FLookupRightDrives, false);
  // A null equals nothing.
  for (size_t i = 0; i < FIntegerKeys.size(); ++i)
    if (FDrivingIntegerNull[i]) return false;
  if (FLookupProbe && FIntegerKeys.size() == 1) {
    const int32_t found = FLookupProbe->ProbeKey(FDrivingInteger[0], FLookupDriving);
    if (found >= 0) return found == 1;
  }
  TVldAO& probe = FLookupRightDrives ? *FLeft : *FRight;
  return probe.GetResultTable()->FindIntegerKey(FDrivingInteger.data(), static_cast<int32_t>(FIntegerKeys.size()));
}

bool TVldAOJoin::ProbeHasDrivingKey() {
  for (size_t i = 0; i < FIntegerKeys.size(); ++i) {
    const TIntegerKey& key = FIntegerKeys[i];
    int64_t value = 0;
    const bool null = FLookupRightDrives ? !key.Left->ReadIntegerField(key.LeftField, value)
                                         : !key.Right->ReadIntegerField(key.RightField, value);
    if (null || value != FDrivingInteger[i]) return false;
  }
  return true;
}

bool TVldAOJoin::KeepDrivingKey(bool RightJoin, bool CompareWithKept) {
  if (!FMergeMode) return false;
  if (FUseIntegerKeys && FIntegerKeys.size() == 1) {
    // As the values' comparison with null results: a null equals nothing.
    const TIntegerKey& key = FIntegerKeys[0];
    int64_t value = 0;
    const bool null = RightJoin ? !key.Right->ReadIntegerField(key.RightField, value)
                                : !key.Left->ReadIntegerField(key.LeftField, value);
    const bool same = CompareWithKept && !null && !FDrivingIntegerNull[0] && value == FDrivingInteger[0];
    FDrivingInteger[0] = value;
    FDrivingIntegerNull[0] = null;
    return same;
  }
  if (FUseIntegerKeys) {
    // As the values' comparison with null results: a null equals nothing.
    bool same = CompareWithKept;
    for (size_t i = 0; i < FIntegerKeys.size(); ++i) {
      const TIntegerKey& key = FIntegerKeys[i];
      int64_t value = 0;
      const bool null = RightJoin ? !key.Right->ReadIntegerField(key.RightField, value)
                                  : !key.Left->ReadIntegerField(key.LeftField, value);
      if (same && (null || FDrivingIntegerNull[i] || value != FDrivingInteger[i])) same = false;
      FDrivingInteger[i] = value;
      FDrivingIntegerNull[i] = null;
    }
    return same;
  }
  TVldAO& driving = RightJoin ? *FRight : *FLeft;
  const TVldIntegerArray& fields = RightJoin ? FRightJoinFields : FLeftJoinFields;
  while (static_cast<int32_t>(FDrivingKey.size()) < fields.GetCount())
    FDrivingKey.push_back(std::make_unique<TVldVariant>());
  bool same = CompareWithKept;
  for (int32_t i = 0; i < fields.GetCount(); ++i) {
    FLeftValue.SetNull();
    driving.GetFieldValue(FLeftValue, FFieldLinks[static_cast<size_t>(fields[i])].FieldNo, false, true);
    TVldVariant& kept = *FDrivingKey[static_cast<size_t>(i)];
    if (same && FLeftValue.Compare(kept, true, false, false) != cmprEqual) same = false;
    kept.SetNull();
    kept.Assign(FLeftValue, true);
  }
  return same;
}

// A full join merges the two ordered inputs. A run of equal keys is
// joined pair by pair; afterwards every row of either side that joined
// no row of the other is given once, padded with nulls.
void TVldAOJoin::StepFull() {
  auto rewind = [this] {
    FRight->GetResultTable()->GotoBookmark(FGroupBookmark);
    FGroupIndex = 0;
  };
  switch (FPendingFull) {
    case 1: FLeft->Next(); break;
    case 2: FRight->Next(); break;
    case 3:
      FRight->Next();
      ++FGroupIndex;
      break;
    case 4:
      FLeft->Next();
      FLeftMatched = false;
      break;
    default: break;
  }
  const int32_t pending = FPendingFull;
  FPendingFull = 0;
  if (pending == 4) {
    // The left row of the run is done: the next one may share its key.
    if (!FLeft->GetEof()) {
      rewind();
      CompareRecords();
      if (FCompareResult != cmprEqual) FFullState = 2;
    } else {
      rewind();
      FFullState = 2;
    }
  }
  for (;;) {
    FLeftSideNull = false;
    FRightSideNull = false;
    if (FFullState == 0) {
      const bool leftEnd = FLeft->GetEof(), rightEnd = FRight->GetEof();
      if (leftEnd && rightEnd) {
        FEnd = true;
        return;
      }
      if (leftEnd) {
        FLeftSideNull = true;
        FPendingFull = 2;
        return;
      }
      if (rightEnd) {
        FRightSideNull = true;
        FPendingFull = 1;
        return;
      }
      CompareRecords();
      FLeftSideNull = false;
      FRightSideNull = false;
      switch (FCompareResult) {
        case cmprLower:
        case cmprLeftNull:
        case cmprBothNull:
          FRightSideNull = true;
          FPendingFull = 1;
          return;
        case cmprGreater:
        case cmprRightNull:
          FLeftSideNull = true;
          FPendingFull = 2;
          return;
        case cmprEqual:
          FGroupBookmark = PositionOf(*FRight);
          FGroupSet = true;
          FGroupIndex = 0;
          FGroupSize = -1;
          FRightMatched.clear();
          FLeftMatched = false;
          FFullState = 1;
          continue;
      }
    }
    if (FFullState == 1) {
      bool inRun;
      if (FGroupSize >= 0) {
        inRun = FGroupIndex < FGroupSize;
      } else {
        inRun = !FRight->GetEof();
        if (inRun) {
          CompareRecords();
          FLeftSideNull = false;
          FRightSideNull = false;
          inRun = FCompareResult == cmprEqual;
        }
        if (!inRun) FGroupSize = FGroupIndex;
      }
      if (inRun) {
        if (static_cast<int32_t>(FRightMatched.size()) <= FGroupIndex) FRightMatched.push_back(false);
        if (ConditionHolds()) {
          FRightMatched[static_cast<size_t>(FGroupIndex)] = true;
          FLeftMatched = true;
          FPendingFull = 3;
          return;
        }
        FRight->Next();
        ++FGroupIndex;
        continue;
      }
      if (!FLeftMatched) {
        FRightSideNull = true;
        FPendingFull = 4;
        return;
      }
      FLeft->Next();
      FLeftMatched = false;
      rewind();
      if (!FLeft->GetEof()) {
        CompareRecords();
        FLeftSideNull = false;
        FRightSideNull = false;
        if (FCompareResult == cmprEqual) continue;
      }
      FFullState = 2;
    }
    if (FFullState == 2) {
      while (FGroupIndex < FGroupSize && FRightMatched[static_cast<size_t>(FGroupIndex)]) {
        FRight->Next();
        ++FGroupIndex;
      }
      if (FGroupIndex < FGroupSize) {
        FLeftSideNull = true;
        FPendingFull = 3;
        return;
      }
      FFullState = 0;
    }
  }
}

}  // namespace valdrin
