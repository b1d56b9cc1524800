// UNION, INTERSECT and EXCEPT: a merge of two inputs ordered on their
// paired columns.

#include "platform/clock.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldoperators.h"

namespace valdrin {

namespace {

std::string Upper(const std::string& S) {
  std::string u = S;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII letters.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// An input's output columns: the projected ones, or every accessible one.
std::vector<int32_t> OutputColumns(TVldAO& Input) {
  // The numbers collected are positions in the input's field links, not field numbers of a table;
  // the constructor translates them when it builds the output columns.
  std::vector<int32_t> columns;
  if (Input.GetVisibleColumns().GetCount() > 0) {
    for (int32_t i = 0; i < Input.GetVisibleColumns().GetCount(); ++i) columns.push_back(Input.GetVisibleColumns()[i]);
  } else {
    for (int32_t i = 0; i < Input.GetFieldLinkCount(); ++i)
      if (!Input.GetFieldLink(i).Hidden) columns.push_back(i);
  }
  return columns;
}

std::string ShownName(const TVldFieldLink& Link) { return Link.DisplayName.empty() ? Link.Name : Link.DisplayName; }

}  // namespace

void TVldAOUnion::LockInputs() {
  // The inputs are read here, while the statement is being built, not
  // under the locks the statement takes before it runs: they are read
  // under shared locks of all their tables at once, which the inputs keep
  // (also an input of an input) until the statement lets its tables go.
  // Locks an input already holds stay while the others are waited for.
  FLeft->KeepInputLocks();
  FRight->KeepInputLocks();
  constexpr int32_t kTries = 900;
  constexpr uint32_t kPauseMs = 100;
  // A round counts only if all four calls succeed, and both inputs open their tables before either
  // asks for locks. The last failed round throws without pausing, so the wait is up to 899 pauses
  // of 100 ms, about 90 seconds, plus the time spent in the calls.
  for (int32_t attempt = 1;; ++attempt) {
    if (FLeft->OpenTables() && FRight->OpenTables() && FLeft->LockTables() && FRight->LockTables()) return;
    if (attempt == kTries) throw EVldException(err::TableLocked, "Table is locked");
    platform::Sleep(kPauseMs);
  }
}

// Runs both inputs, pairs their columns and prepares the order the merge needs. The sequence is
// fixed: the locks must be held before Execute reads the tables, and the indexes can only be set
// on result tables that Execute has produced. Columns pair by the names in CorrespondingBy if it
// is given, else by equal names if Corresponding is set, else by position.
TVldAOUnion::TVldAOUnion(std::unique_ptr<TVldAO> Left, std::unique_ptr<TVldAO> Right, TVldUnionType UnionType,
                         TVldAO* ParentAO, TVldCursor* ParentCursor, bool Corresponding, bool Distinct,
                         const TVldFields* CorrespondingBy)
    : FUnionType(UnionType), FUnionDistinct(Distinct) {
  InternalCreate(std::move(Left), std::move(Right), "", "");
  FMaterialized = false;
  if (UnionType != autUnion && UnionType != autIntersect && UnionType != autExcept)
    throw EVldException(10336, "Invalid union type = %d", {std::to_string(static_cast<int>(UnionType))});
  LockInputs();
  FLeft->Execute(false, ParentAO, ParentCursor);
  FRight->Execute(false, ParentAO, ParentCursor);

  const std::vector<int32_t> left = OutputColumns(*FLeft), right = OutputColumns(*FRight);
  // Returns the field link position of the first right column shown under this name, ignoring
  // case, or -1 if there is none.
  auto findRight = [&](const std::string& Name) {
    for (int32_t r : right)
      if (Upper(ShownName(FRight->GetFieldLink(r))) == Upper(Name)) return r;
    return -1;
  };
  auto findLeft = [&](const std::string& Name) {
    for (int32_t l : left)
      if (Upper(ShownName(FLeft->GetFieldLink(l))) == Upper(Name)) return l;
    return -1;
  };
  std::vector<std::pair<int32_t, int32_t>> pairs;
  if (CorrespondingBy) {
    if (CorrespondingBy->GetCount() == 0)
      throw EVldException(err::UnionEmptyFields, "Empty field list, item count = %d",
                          {std::to_string(CorrespondingBy->GetCount())});
    for (const TVldSelectListItem& item : CorrespondingBy->Items) {
      const int32_t l = findLeft(item.FieldName), r = findRight(item.FieldName);
      if (l >= 0 && r >= 0) pairs.emplace_back(l, r);
    }
  } else {
    for (size_t i = 0; i < left.size(); ++i) {
      const int32_t r = Corresponding ? findRight(ShownName(FLeft->GetFieldLink(left[i])))
                                      : (i < right.size() ? right[i] : -1);
      if (r >= 0) pairs.emplace_back(left[i], r);
    }
  }
  std::string leftNames, rightNames;
  for (auto [l, r] : pairs) {
    TVldFieldLink& a = FLeft->GetFieldLink(l);
    TVldFieldLink& b = FRight->GetFieldLink(r);
    if (!(UnionType == autUnion && Distinct) && (!IsConvertableFieldType(a.FieldType) || !IsConvertableFieldType(b.FieldType)))
      continue;
    TVldDataSet* leftSet = nullptr;
    TVldDataSet* rightSet = nullptr;
    // These go in as field link positions and are used afterwards as field numbers within the data
    // set found.
    int32_t leftNo = l, rightNo = r;
    if (!FLeft->GetFieldDatsetAndFieldNo(leftSet, leftNo) || !FRight->GetFieldDatsetAndFieldNo(rightSet, rightNo))
      RaiseNilPointer(10329);
    TVldFieldLink& link = FFieldLinks.emplace_back();
    link.Name = ShownName(a);
    link.DisplayName = link.Name;
    link.FieldType = a.FieldType;
    // The output column takes its name and type from the left input, but the larger size, so that
    // values from either side fit: sizes 10 and 25 give 25.
    link.Size = std::max(a.Size, b.Size);
    link.Precision = a.Precision;
    link.BlobCompressionAlgorithm = a.BlobCompressionAlgorithm;
    link.BlobCompressionMode = a.BlobCompressionMode;
    link.BlobBlockSize = a.BlobBlockSize;
    link.SourceDataSet = leftSet;
    link.FieldNo = leftNo;
    // Entry i of both lists and output link i describe the same pair. CompareRecords, ShowLeftAO
    // and ShowRightAO index them together, so they must grow together.
    FLeftColumns.Append(leftNo);
    FRightColumns.Append(rightNo);
    leftNames += (leftNames.empty() ? "" : ";") + a.Name;
    rightNames += (rightNames.empty() ? "" : ";") + b.Name;
  }
  if (FLeftColumns.GetCount() != FRightColumns.GetCount())
    throw EVldException(10338, "Error - different list lengths. L1 = %d, L2 = %d",
                        {std::to_string(FLeftColumns.GetCount()), std::to_string(FRightColumns.GetCount())});
  if (FLeftColumns.GetCount() == 0)
    throw EVldException(err::UnionEmptyFieldList, "Empty field list, item count = %d",
                        {std::to_string(FLeftColumns.GetCount())});
  // UNION ALL passes rows on as they come. The other forms merge, which works only if both sides
  // are sorted on the paired columns in the same sequence that CompareRecords walks them.
  if (UnionType != autUnion || Distinct) {
    // The inputs have run already: their result tables are ordered here.
    for (auto [input, names] : {std::pair{FLeft.get(), &leftNames}, std::pair{FRight.get(), &rightNames}}) {
      TVldStringList fields, directions, cases;
      ConvertIndexFieldNamesToLists(*names, "", "", cases, directions, fields);
      bool created = false;
      TVldTable& table = *input->GetResultTable();
      table.SetIndexName(table.FindOrCreateIndex(fields, directions, cases, created));
    }
  }
  // The merge in Step lets repeated rows of a single input through, so a distinct result depends
  // on this call over all output columns.
  if (Distinct) {
    std::string names;
    for (const TVldFieldLink& link : FFieldLinks) names += (names.empty() ? "" : ";") + link.Name;
    ApplyDistinct(names);
  }
}

// Points the output columns at the left result table, so reading the union reads the current left
// row without copying it. FShowingLeft also tells Step which input a UNION has to advance next.
void TVldAOUnion::ShowLeftAO() {
  FShowingLeft = true;
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
    FFieldLinks[static_cast<size_t>(i)].SourceDataSet = FLeft->GetResultTable();
    FFieldLinks[static_cast<size_t>(i)].FieldNo = FLeftColumns[i];
  }
}

void TVldAOUnion::ShowRightAO() {
  FShowingLeft = false;
  for (int32_t i = 0; i < GetFieldLinkCount(); ++i) {
    FFieldLinks[static_cast<size_t>(i)].SourceDataSet = FRight->GetResultTable();
    FFieldLinks[static_cast<size_t>(i)].FieldNo = FRightColumns[i];
  }
}

// FEnd is tested first because an INTERSECT is over once the right input runs out, even though the
// left one may still have rows and would report no end here.
bool TVldAOUnion::InternalGetEof() {
  if (FEnd) return true;
  switch (FUnionType) {
    case autIntersect: return FRight->GetRecordCount() == 0 || FLeft->GetEof();
    case autExcept: return FLeft->GetEof();
    default: return FLeft->GetEof() && FRight->GetEof();
  }
}

int64_t TVldAOUnion::InternalGetRecordCount() { return TVldAO::InternalGetRecordCount(); }

// Leaves in FCompareResult how the left row stands to the right one. The first differing pair
// decides: (1, 5) against (1, 7) is equal, then lower. Both inputs must be on a row, so Step tests
// for their ends before calling.
void TVldAOUnion::CompareRecords() {
  FCompareResult = cmprEqual;
  TVldTable& left = *FLeft->GetResultTable();
  TVldTable& right = *FRight->GetResultTable();
  for (int32_t i = 0; i < FLeftColumns.GetCount(); ++i) {
    FLeftValue.SetNull();
    FRightValue.SetNull();
    try {
      left.GetFieldValue(FLeftValue, FLeftColumns[i], true);
      right.GetFieldValue(FRightValue, FRightColumns[i], true);
      FCompareResult = FLeftValue.Compare(FRightValue, false, false, false);
    } catch (const std::exception& e) {
      throw EVldException(10335, "Cannot compare values for fields: %s, %s. Error: %s",
                          {FFieldLinks[static_cast<size_t>(i)].Name, FFieldLinks[static_cast<size_t>(i)].Name,
                           e.what()});
    }
    if (FCompareResult != cmprEqual) return;
  }
}

// Both inputs already stand on their first rows, so FFirst tells Step to look at those instead of
// advancing. ShowLeftAO must come before Step, as an earlier pass may have ended showing the right
// input.
void TVldAOUnion::InternalFirst() {
  FEnd = false;
  FFirst = true;
  FLeft->First();
  FRight->First();
  ShowLeftAO();
  Step();
}

void TVldAOUnion::InternalNext() {
  if (!FEnd) Step();
}

// Moves to the next output row and selects the input that supplies it, or sets FEnd when there is
// none.
void TVldAOUnion::Step() {
  const bool first = FFirst;
  FFirst = false;
  TVldAO& left = *FLeft;
  TVldAO& right = *FRight;
  if (FUnionType == autUnion && !FUnionDistinct) {
    if (FShowingLeft) {
      if (!first) left.Next();
      if (!left.GetEof()) return;
      // The right input has stood on its first row since InternalFirst, so it is shown without a
      // Next, which would lose that row.
      ShowRightAO();
      if (right.GetEof()) FEnd = true;
      return;
    }
    right.Next();
    if (right.GetEof()) FEnd = true;
    return;
  }
  if (FUnionType == autUnion) {
    // Both inputs start the merge: a first right row equal to the first
    // left row is dropped like any other.
    if (!first) {
      // Only the input whose row was shown last moves on; the other one's row is still waiting for
      // its turn.
      if (FShowingLeft) {
        if (!left.GetEof()) left.Next();
      } else {
        right.Next();
      }
    }
    if (left.GetEof() && right.GetEof()) {
      FEnd = true;
      return;
    }
    if (left.GetEof()) {
      ShowRightAO();
      return;
    }
    if (right.GetEof()) {
      ShowLeftAO();
      return;
    }
    CompareRecords();
    bool skipped = false;
    // Right rows equal to the left row are dropped, and the left row stands for them. With left 1,
    // 2 and right 1, 1, 3, both right 1s are skipped, and the output is 1, 2, 3.
    while (FCompareResult == cmprEqual) {
      right.Next();
      skipped = true;
      if (right.GetEof()) break;
      CompareRecords();
    }
    // If the right input ran out while skipping, the result is still equal from the last
    // comparison, and the left row must be shown.
    if (FCompareResult == cmprLower || (skipped && right.GetEof()) || FCompareResult == cmprEqual) ShowLeftAO();
    else ShowRightAO();
    return;
  }
  if (FUnionType == autIntersect) {
    if (!first && !left.GetEof()) left.Next();
    // The side with the lower row advances, since the sorted order rules out a later partner for
    // it. Left 1, 2, 4 and right 2, 3, 4 give 2, 4. On a match the right input stays put, so a
    // repeated left row matches it again.
    for (;;) {
      if (left.GetEof() || right.GetEof()) {
        FEnd = true;
        return;
      }
      CompareRecords();
      if (FCompareResult == cmprEqual) {
        ShowLeftAO();
        return;
      }
      if (FCompareResult == cmprLower) left.Next();
      else right.Next();
    }
  }
  // EXCEPT
  if (!first && !left.GetEof()) left.Next();
  // A left row is output once the right input has moved past it or has ended. With left 1, 2, 3
  // and right 2, row 1 is lower and shown, 2 is equal and skipped, and 3 is shown after the right
  // side runs out.
  for (;;) {
    if (left.GetEof()) {
      FEnd = true;
      return;
    }
    if (right.GetEof()) {
      ShowLeftAO();
      return;
    }
    CompareRecords();
    if (FCompareResult == cmprLower) {
      ShowLeftAO();
      return;
    }
    // The right row is kept on a match so that further left rows equal to it are dropped too.
    if (FCompareResult == cmprEqual) left.Next();
    else right.Next();
  }
}

}  // namespace valdrin
