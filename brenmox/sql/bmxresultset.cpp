#include "brenmox/sql/bmxresultset.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <numeric>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxsql {

namespace {

constexpr int16_t kBadColumn = -10;
constexpr uint16_t kModificationRights = bmxtable::RightAppend | bmxtable::RightChange | bmxtable::RightDelete;

// InitSort and ExitSort paired on every path.
class TSortScope {
public:
  TSortScope(TBmxSorter& sorter, void* context) : Sorter(sorter) {
    Sorter.InitSort();
    Sorter.InitSortVar(context);
  }
  ~TSortScope() { Sorter.ExitSort(); }
  TSortScope(const TSortScope&) = delete;
  TSortScope& operator=(const TSortScope&) = delete;

private:
  TBmxSorter& Sorter;
};

}  // namespace

TBmxResultSet::TBmxResultSet(TBmxLocalSession* session, std::string_view name)
    : TBmxRelation(session->GetServices()), Session(session), Name(name) {
  Rights = ReadOnlyFlags;
}

TBmxResultSet::~TBmxResultSet() {
  Close();
  InstallNotifications(false);
  Plan.reset();
  Context.reset();
}

// --- Set-up --------------------------------------------------------------------------------

void TBmxResultSet::SetContext(std::unique_ptr<TBmxDbContext> context) {
  InstallNotifications(false);
  CopyPlan.Made = false;
  PutPlan.Made = false;
  Clear();
  Context = std::move(context);
  Width = Context ? Context->GetCount() : 0;
  ReadLockSet.reset();
  if (Context) Context->GetRltnIdxSet(ReadLockSet);
}

void TBmxResultSet::SetQueryExecutionPlan(std::unique_ptr<TBmxQueryExecutionPlan> plan) {
  Plan = std::move(plan);
  CopyPlan.Made = false;
  PutPlan.Made = false;
  if (!Context) return;
  Width = Context->GetCount();
  ReadLockSet.reset();
  Context->GetRltnIdxSet(ReadLockSet);
  InstallNotifications(true);
}

void TBmxResultSet::InstallNotifications(bool on) {
  if (!Context) return;
  for (int32_t p = 0; p < Context->GetCount(); ++p) {
    TBmxAccessor* accessor = Context->GetAccessorAt(p);
    if (!accessor) continue;
    if (on)
      accessor->OnRecordDeleted = [this](TBmxAccessor& sender, int32_t deleted, int32_t moved) {
        RecordDeleted(sender, deleted, moved);
      };
    else
      accessor->OnRecordDeleted = nullptr;
  }
}

void TBmxResultSet::SetSchema(TBmxColumnDefs& columns, TBmxColumnOrigins origins) {
  ColumnDefs.Clear();
  for (int32_t c = 0; c < columns.GetCount(); ++c) ColumnDefs.Add(columns.GetColumnDef(c)->Clone());
  Origins = std::move(origins);
  CopyPlan.Made = false;
  PutPlan.Made = false;
  Origins.resize(std::size_t(ColumnDefs.GetCount()));
  for (auto& origin : Origins)
    if (!origin) origin = std::make_unique<TBmxColumnOrigin>();
  ColumnDefsLoaded();
}

bool TBmxResultSet::ReadOwnColumnOrder(std::string_view text, TLongIndexVector& order) const {
  order.fill(TIndexVectorItem{});
  const auto plain = [](std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  };
  // The compiler finds the table by its name among the session's slots:
  // the name must lead to this set.
  const std::string& own = Name;
  if (text.empty() || !plain(own) || RltnIdx < 1 || RltnIdx > 254 || !Session ||
      Session->FindRltnIdx(own) != RltnIdx)
    return false;
  std::size_t p = 0, out = 0;
  while (p < text.size()) {
    if (out >= order.size() || out >= std::tuple_size_v<bmxcoresolver::TDbIndexVector>) return false;
    const bool descending = text[p] == '-';
    if (descending) ++p;
    if (p >= text.size() || text[p] != '{') return false;
    const std::size_t close = text.find('}', p);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = text.substr(p + 1, close - p - 1);
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || inside.substr(0, dot) != own || !plain(inside.substr(dot + 1))) return false;
    const int32_t column = FindFieldNo(inside.substr(dot + 1));
    if (column < 1 || column > GetColumnCount()) return false;
    const int16_t type = GetDataType(column);
    if (!CanIndexColumnType(type)) return false;
    order[out++] = TIndexVectorItem{uint16_t(column | (descending ? bmxcoresolver::IndexColumnDescending : 0)),
                                    uint16_t(GetFieldSize(column)), uint8_t(type)};
    p = close + 1;
    if (p == text.size()) break;
    if (text[p] != ',' || ++p == text.size()) return false;
  }
  return true;
}

int16_t TBmxResultSet::SetSortOrder(std::string_view orderText) {
  // The query's own orders name the result's columns: read so, they need
  // no compile, which costs more than the rest of preparing a short
  // statement's order.
  if (TLongIndexVector own; ReadOwnColumnOrder(orderText, own)) {
    SortOrder = own;
    return 0;
  }
  return CompileSortOrder(orderText);
}

int16_t TBmxResultSet::CompileSortOrder(std::string_view orderText) {
  SortOrder.fill(TIndexVectorItem{});
  if (orderText.empty()) return 0;
  auto* coder = dynamic_cast<bmxcoresolver::TBmxCoreCoder*>(Services->GetCoder());
  if (!coder) {
    Error(err::UnknownIdentifier, orderText);
    return -err::UnknownIdentifier;
  }
  TBmxRltnIdxSet allowed = ReadLockSet;
  if (RltnIdx >= 1 && RltnIdx <= 254) allowed.set(RltnIdx);
  const uint16_t current = Context && Context->GetPrimaryRltnIdx() ? Context->GetPrimaryRltnIdx() : RltnIdx;
  bmxcoresolver::TDbIndexVector translated{};
  int16_t result = coder->TranslateIndexExpression1(orderText, current, allowed, translated);
  if (result < 0) return result;
  std::size_t out = 0;
  for (const bmxcoresolver::TDbIndexVectorItem& item : translated) {
    if (item.Column == 0 && item.RltnIdx == 0) break;
    if (out >= SortOrder.size()) break;
    if (item.RltnIdx != 0 && item.RltnIdx == RltnIdx) {
      SortOrder[out++] = TIndexVectorItem{item.Column, item.Length, item.DataType};
      continue;
    }
    const bool descending = (item.Column & bmxcoresolver::IndexColumnDescending) != 0 &&
                            item.Column != bmxcoresolver::IndexColumnExpression;
    const int32_t baseField = item.Column & 0x3FFF;
    int32_t match = 0;
    for (int32_t c = 1; c <= GetColumnCount() && match == 0; ++c) {
      const TBmxColumnOrigin& origin = *Origins[std::size_t(c - 1)];
      if (origin.Kind == qckData && origin.BaseRltnIdx == item.RltnIdx && origin.BaseFieldNo == baseField &&
          item.Column != bmxcoresolver::IndexColumnExpression)
        match = c;
    }
    if (match == 0) {
      std::string name;
      TBmxRelation* base = item.RltnIdx ? Session->GetRelation(item.RltnIdx) : nullptr;
      if (base && baseField >= 1 && baseField <= base->GetColumnCount()) name = base->GetFieldName(baseField);
      Error(err::UnknownIdentifier, name);
      result = -err::UnknownIdentifier;
      continue;
    }
    const TBmxColumnDef& def = *GetColumnDef(match);
    SortOrder[out++] = TIndexVectorItem{uint16_t(match | (descending ? 0x8000 : 0)), uint16_t(def.Size),
                                        uint8_t(def.ColumnType)};
  }
  return result;
}

void TBmxResultSet::SetFullTextResult(uint16_t slot, std::shared_ptr<TBmxFulltextResult> result) {
  if (TBmxAccessor* accessor = GetAccessor(slot)) accessor->AddFullTextResult(std::move(result));
}

int16_t TBmxResultSet::RecordEngineError(const EBmxEngine& e) {
  Services->SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
  return int16_t(-e.GetErrorCode());
}

bool TBmxResultSet::PlanDeliversSortOrder() const {
  if (!Plan || Plan->GetRltnCount() != 1) return false;
  const int16_t index = Plan->GetDeliveredOrderIndex();
  const uint16_t slot = Plan->GetRltnIdx(0);
  TBmxRelation* base = Session->GetRelation(slot);
  if (index < 0 || !base || !base->CheckIndexOpen(uint8_t(index), true)) return false;
  const TBmxIndexFile* file = base->GetIndexFile(uint8_t(index));
  if (!file) return false;
  const TLongIndexVector& walked = file->GetIV();
  // Each sort item must be the index's item at the same place: the same
  // base column, direction, key type and at least the key's length. Ties
  // then come in the index's order, which is the order the plan finds
  // them in, as the sort would keep them.
  std::size_t n = 0;
  for (; n < SortOrder.size() && SortOrder[n].ColumnNo != 0; ++n) {
    const uint16_t item = SortOrder[n].ColumnNo, step = n < walked.size() ? walked[n].ColumnNo : 0;
    const int32_t column = item & 0x3FFF;
    if (step == 0 || step == IndexExpressionColumn || ((item | step) & IndexVariableBit) != 0) return false;
    if (column < 1 || column > int32_t(Origins.size())) return false;
    const TBmxColumnOrigin& origin = *Origins[std::size_t(column - 1)];
    if (origin.Kind != qckData || origin.BaseRltnIdx != slot) return false;
    if ((step & 0x3FFF) != origin.BaseFieldNo) return false;
    if ((step & IndexDescendingBit) != (item & IndexDescendingBit)) return false;
    if (walked[n].KeyType != SortOrder[n].KeyType || walked[n].ByteCount < SortOrder[n].ByteCount) return false;
  }
  return n > 0;
}

// What one fill of the rows works with (see Recalc).
struct TBmxResultSet::TFill {
  // A plan that walks an index in the sort's order needs no sort.
  bool Sorting = false;
  // With a TOP count the rows are not all sorted: a heap keeps the TOP
  // smallest keys seen so far (its largest on top), each with its row. The
  // key's record number makes every key distinct, so the rows kept and
  // their order are those the whole sort would give first.
  bool KeepTop = false;
  bool HandRows = false;
  // Rows handed are not kept (see SetRowFound); how many were handed.
  bool KeepNone = false;
  int32_t Handed = 0;
  // The rows' records are kept as they are appended (see Kept); of one
  // relation that gives all the columns, from the bytes the walk checked.
  bool Keep = false;
  bool KeepFromBytes = false;
  int32_t KeySize = 0;
  std::size_t KeyBytes = 4;
  std::vector<int32_t> Numbers;
  // Every row found, in the plan's order, for a whole sort.
  std::vector<int32_t> Pending;
  std::vector<uint8_t> Key;
  int32_t Found = 0;
  // The order compiled once compares only key bytes; it gives the answer
  // of IndexLess.
  TBmxKeyPlan Compiled;
  bool UseCompiled = false;
  std::vector<uint8_t> TopKeys;
  std::vector<int32_t> TopRows, TopHeap;
  std::unique_ptr<TSortScope> Sort;
  bool OutOfMemory = false;
};

bool TBmxResultSet::FillKeyLess(TFill& f, const uint8_t* a, const uint8_t* b) {
  bool unique = true;
  return f.UseCompiled ? f.Compiled.Less(a, b, unique) : IndexLess(a, b, unique, SortOrder);
}

bool TBmxResultSet::OfferTop(TFill& f, const int32_t* numbers) {
  const auto heapLess = [this, &f](int32_t x, int32_t y) {
    return FillKeyLess(f, f.TopKeys.data() + std::size_t(x) * f.KeyBytes, f.TopKeys.data() + std::size_t(y) * f.KeyBytes);
  };
  int32_t place;
  if (int32_t(f.TopHeap.size()) < TopCount) {
    place = int32_t(f.TopHeap.size());
    try {
      f.TopKeys.resize(f.TopKeys.size() + f.KeyBytes);
      f.TopRows.resize(f.TopRows.size() + std::size_t(Width));
      f.TopHeap.push_back(place);
    } catch (const std::bad_alloc&) {
      return false;
    }
  } else if (FillKeyLess(f, f.Key.data(), f.TopKeys.data() + std::size_t(f.TopHeap.front()) * f.KeyBytes)) {
    std::pop_heap(f.TopHeap.begin(), f.TopHeap.end(), heapLess);
    place = f.TopHeap.back();
  } else {
    return true;
  }
  std::copy(f.Key.begin(), f.Key.end(), f.TopKeys.begin() + std::ptrdiff_t(std::size_t(place) * f.KeyBytes));
  std::copy(numbers, numbers + Width, f.TopRows.begin() + std::ptrdiff_t(std::size_t(place) * std::size_t(Width)));
  std::push_heap(f.TopHeap.begin(), f.TopHeap.end(), heapLess);
  return true;
}

void TBmxResultSet::EndFill(TFill& f) {
  f.Sort.reset();
  Plan->EndRun();
  EndRead();
  for (int32_t p = 0; p < Context->GetCount(); ++p) {
    TBmxAccessor* accessor = Context->GetAccessorAt(p);
    if (!accessor) continue;
    accessor->SetAccess(NummerZgr, 0);
    accessor->GetBookmarks().Clear();
  }
}

int16_t TBmxResultSet::ScanFill(TFill& f) {
  // A walk of one table whose condition its rows' bytes decide reads
  // them without moving its cursor; only the numbers of rows make it.
  if (!f.Sorting && Width == 1 && RowWriter && TopCount == 0) {
    // Each row is written as it is found (see SetRowWriter), through the
    // live result the fill would leave.
    TBmxRelation* single = Session->GetRelation(Plan->GetRltnIdx(0));
    const uint16_t rights = single ? single->GetRights() : uint16_t(0);
    if ((rights & kModificationRights) != 0) {
      const uint16_t before = Rights;
      Rights = rights;
      const int16_t scanned = Plan->ScanRecordBytes(
          [&](int32_t recordNo, const uint8_t* bytes) {
            AppendRow(&recordNo);
            return RowWriter(RowCount, recordNo, bytes);
          },
          false, true);
      RowsWritten = scanned != 0;
      if (scanned <= 0) Rights = before;
      return scanned;
    }
  }
  if (!f.Sorting && Width == 1 && f.KeepNone) {
    // Rows handed, not kept: the cursor stands on each record as it is
    // found, from the bytes the walk read (which last while the record is
    // handed: the handing may read the relation).
    TBmxAccessor* accessor = Context->GetAccessorAt(0);
    if (!accessor) return 0;
    int16_t failure = 0;
    const int16_t scanned = Plan->ScanRecordBytes(
        [&](int32_t recordNo, const uint8_t* bytes) {
          if (!accessor->TakeRecord(recordNo, bytes))
            if (const int16_t read = accessor->GotoRecord(recordNo); read < 0) {
              failure = read;
              return false;
            }
          f.Numbers[0] = recordNo;
          HandedNumbers = f.Numbers.data();
          const bool go = RowFound(++f.Handed);
          HandedNumbers = nullptr;
          return go;
        },
        false, true);
    return failure < 0 ? failure : scanned;
  }
  if (!f.Sorting && Width == 1) {
    // The cursor does not move: a row's record is kept from its bytes, when
    // they are all its columns come from.
    f.Keep = f.Keep && CopiesOneRelation(TRecordBuffer(RecordBuffer.data(), KeptSize));
    const auto found = [&](int32_t recordNo, const uint8_t* bytes) {
      AppendRow(&recordNo);
      if (f.Keep) f.Keep = KeepRow(bytes);
      return !(TopCount > 0 && RowCount >= TopCount);
    };
    if (const int16_t scanned = Plan->ScanRecordBytes(found); scanned != 0) return scanned;
    // A range of an index whose bounds decide the rows: its records are
    // taken as the walk of the index meets them.
    return Plan->ScanIndexRange(found);
  }
  // The best rows of one table: each record's key is made from its bytes
  // where they lie, when its columns are copies of the record's.
  if (!f.KeepTop || Width != 1 || !CopiesOneRelation(TRecordBuffer(RecordBuffer))) return 0;
  bool outOfMemory = false;
  const int16_t scanned = Plan->ScanRecordBytes(
      [&](int32_t recordNo, const uint8_t* bytes) {
        const TRecordBuffer record(RecordBuffer);
        std::fill(record.begin(), record.end(), uint8_t(0));
        if (!CopyPlan.Sources.empty()) CopySourceColumns(CopyPlan.Sources.front(), bytes, record);
        CalcIndexInfo(TConstRecordBuffer(record), SortOrder, f.Key.data(), ++f.Found);
        outOfMemory = !OfferTop(f, &recordNo);
        return !outOfMemory;
      },
      true);
  if (!outOfMemory) return scanned;
  Services->SetLastError(err::NotEnoughMemory, "");
  f.OutOfMemory = true;
  return -err::NotEnoughMemory;
}

int16_t TBmxResultSet::WalkFill(TFill& f) {
  TBmxSorter& sorter = Services->GetSorter();
  while (Plan->FindNext()) {
    for (int32_t p = 0; p < Width; ++p) {
      TBmxAccessor* accessor = Context->GetAccessorAt(p);
      f.Numbers[std::size_t(p)] =
          accessor && !accessor->StandsOnNoRecord() && accessor->GetRecordNo() > 0 ? accessor->GetRecordNo() : -1;
    }
    if (f.KeepNone) {
      HandedNumbers = f.Numbers.data();
      const bool go = RowFound(++f.Handed);
      HandedNumbers = nullptr;
      if (!go) break;
      continue;
    }
    if (!f.Sorting) {
      AppendRow(f.Numbers.data());
      if (f.Keep) f.Keep = KeepRow(f.KeepFromBytes ? Plan->GetFoundBytes() : nullptr);
      if (f.HandRows && !RowFound(RowCount)) break;
      if (TopCount > 0 && RowCount >= TopCount) break;
      continue;
    }
    if (!f.KeepTop) f.Pending.insert(f.Pending.end(), f.Numbers.begin(), f.Numbers.end());
    ++f.Found;
    // A sort value that cannot be computed (an integer out of range)
    // fails the query.
    if (const int16_t read = GetRecord(TRecordBuffer(RecordBuffer)); read < 0) return read;
    CalcIndexInfo(TConstRecordBuffer(RecordBuffer), SortOrder, f.Key.data(), f.Found);
    if (f.KeepTop) {
      if (OfferTop(f, f.Numbers.data())) continue;
      Services->SetLastError(err::NotEnoughMemory, "");
      f.OutOfMemory = true;
      return -err::NotEnoughMemory;
    }
    try {
      sorter.ToSort(f.Key.data(), int16_t(f.KeySize));
    } catch (const EBmxSortError&) {
      Services->SetLastError(err::NotEnoughMemory, "");
      f.OutOfMemory = true;
      return -err::NotEnoughMemory;
    }
  }
  return 0;
}

void TBmxResultSet::EmitSorted(TFill& f) {
  if (f.KeepTop) {
    std::sort_heap(f.TopHeap.begin(), f.TopHeap.end(), [this, &f](int32_t x, int32_t y) {
      return FillKeyLess(f, f.TopKeys.data() + std::size_t(x) * f.KeyBytes, f.TopKeys.data() + std::size_t(y) * f.KeyBytes);
    });
    Rows.reserve(f.TopHeap.size() * std::size_t(Width));
    for (const int32_t place : f.TopHeap) AppendRow(f.TopRows.data() + std::size_t(place) * std::size_t(Width));
    return;
  }
  if (!f.Sorting) return;
  // The key's record number (the plan's order) breaks ties, so equal
  // sort values keep the order in which the plan found them.
  TBmxSorter& sorter = Services->GetSorter();
  sorter.SortStart([this, &f](const void* x, const void* y, void* z, bool& unique) {
    const auto* a = static_cast<const uint8_t*>(x);
    const auto* b = static_cast<const uint8_t*>(y);
    return f.UseCompiled ? f.Compiled.Less(a, b, unique)
                         : IndexLess(a, b, unique, *static_cast<const TLongIndexVector*>(z));
  });
  Rows.reserve(std::size_t(TopCount > 0 ? std::min(TopCount, f.Found) : f.Found) * std::size_t(Width));
  while (sorter.NextSize() >= 0 && !(TopCount > 0 && RowCount >= TopCount)) {
    sorter.FromSort(f.Key.data());
    const int32_t k = GetKeyRecordNo(f.Key.data());
    AppendRow(f.Pending.data() + std::size_t(k - 1) * std::size_t(Width));
  }
}

int16_t TBmxResultSet::Recalc() {
  Clear();
  CopyPlan.Made = false;
  PutPlan.Made = false;
  RowsHanded = false;
  RowsWritten = false;
  if (!Context || !Plan) return 0;
  Width = Context->GetCount();
  Plan->MakeDeferredIndexes();
  int16_t result = WaitRead();
  if (result < 0) return result;
  if (RecordBuffer.size() < std::size_t(std::max(GetRecordSize(), 1)))
    RecordBuffer.assign(std::size_t(std::max(GetRecordSize(), 1)), 0);
  TFill f;
  // The whole key: a sort over wide columns needs more than 255 bytes, and
  // a shorter buffer would be written past its end.
  f.KeySize = CalcIndSize(SortOrder);
  f.Sorting = f.KeySize > 4 && !PlanDeliversSortOrder();
  f.HandRows = RowFound && !f.Sorting && (Width > 1 || (HandOneRelation && !KeepHandedRows && TopCount == 0));
  f.KeepNone = f.HandRows && !KeepHandedRows && TopCount == 0;
  if (f.KeySize > INT16_MAX) {
    EndRead();
    Error(err::IndexTooLarge, Name);
    return -err::IndexTooLarge;
  }
  f.Numbers.assign(std::size_t(Width), -1);
  f.KeyBytes = std::size_t(std::max(f.KeySize, 4));
  f.Key.assign(f.KeyBytes, 0);
  f.KeepTop = f.Sorting && TopCount > 0;
  f.UseCompiled = f.Sorting && CompileKeyPlan(SortOrder, f.Compiled);
  // A failed fill leaves no rows; memory running out while the rows are
  // kept or sorted leaves the set open, as it was.
  const auto fail = [&](int16_t error, bool close) {
    EndFill(f);
    Clear();
    if (close) Active = false;
    return error;
  };
  try {
    if (f.Sorting && !f.KeepTop) f.Sort = std::make_unique<TSortScope>(Services->GetSorter(), &SortOrder);
    Plan->Initialize();
    Plan->Reset();
    f.Keep = KeepRecords && !f.Sorting && !f.KeepNone && !RowWriter && BeginKeep();
    f.KeepFromBytes = f.Keep && Width == 1 && CopiesOneRelation(TRecordBuffer(RecordBuffer.data(), KeptSize));
    const int16_t scanned = ScanFill(f);
    if (scanned < 0) return fail(scanned, !f.OutOfMemory);
    if (scanned == 0)
      if (const int16_t walked = WalkFill(f); walked < 0) return fail(walked, !f.OutOfMemory);
    // Records kept while their base relations changed under the fill (a
    // lock given back, a row handed that wrote) are not what a read gives.
    if (KeptRows > 0) KeptHold();
    EmitSorted(f);
    RowsHanded = f.HandRows;
    Rights = ReadOnlyFlags;
    if (Plan->GetRltnCount() == 1)
      if (TBmxRelation* single = Session->GetRelation(Plan->GetRltnIdx(0))) Rights = single->GetRights();
    Active = true;
  } catch (const EBmxEngine& e) {
    return fail(RecordEngineError(e), true);
  } catch (...) {
    EndFill(f);
    Clear();
    throw;
  }
  EndFill(f);
  return 0;
}

// --- Queries ------------------------------------------------------------------------------

TBmxRelation* TBmxResultSet::GetPrimaryBaseRelation() const {
  TBmxAccessor* accessor = PrimaryAccessor();
  return accessor ? accessor->GetRelation() : nullptr;
}

TBmxColumnOrigin* TBmxResultSet::GetColumnOrigin(int32_t column) const {
  if (column < 1 || std::size_t(column) > Origins.size()) return nullptr;
  return Origins[std::size_t(column - 1)].get();
}

TBmxRelation* TBmxResultSet::GetBaseRelation(int32_t column) const {
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  if (!origin || origin->Kind != qckData || origin->BaseRltnIdx == 0) return nullptr;
  return Session->GetRelation(origin->BaseRltnIdx);
}

int16_t TBmxResultSet::GetBaseFieldNo(int32_t column, uint16_t& slot, int32_t& field) const {
  if (column < 1 || column > GetColumnCount()) return kBadColumn;
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  if (!origin || origin->Kind != qckData) {
    slot = 0;
    field = column;
    return 0;
  }
  slot = origin->BaseRltnIdx;
  field = origin->BaseFieldNo;
  return 1;
}

bool TBmxResultSet::BaseOf(int32_t column, TBmxRelation*& relation, int32_t& field) const {
  relation = GetBaseRelation(column);
  if (!relation) return false;
  field = Origins[std::size_t(column - 1)]->BaseFieldNo;
  return field >= 1 && field <= relation->GetColumnCount();
}

int32_t TBmxResultSet::RecNoToBaseRecNo(int32_t row) const {
  if (row < 1 || row > RowCount || Width == 0) return -1;
  return Rows[std::size_t(row - 1) * std::size_t(Width)];
}

int32_t TBmxResultSet::GetRowRecordNo(int32_t row, int32_t position) const {
  if (row < 1 || row > RowCount || position < 0 || position >= Width) return -1;
  return Rows[std::size_t(row - 1) * std::size_t(Width) + std::size_t(position)];
}

int32_t TBmxResultSet::PrimaryRecNo(int32_t row) const {
  if (!Context) return -1;
  const int32_t position = Context->RltnPosFromRltnIdx(Context->GetPrimaryRltnIdx());
  return GetRowRecordNo(row, position);
}

bool TBmxResultSet::GetReadOnly() { return (Rights & kModificationRights) == 0; }

bool TBmxResultSet::GetExclusive() { return (Rights & bmxtable::RightExclusive) != 0; }

bool TBmxResultSet::IsLive() { return !GetReadOnly() && Plan && Plan->GetRltnCount() == 1; }

// --- Rows ---------------------------------------------------------------------------------

void TBmxResultSet::MakeCopyPlan(std::size_t recordSize) {
  CopyPlan = TCopyPlan{};
  CopyPlan.Made = true;
  CopyPlan.RecordSize = recordSize;
  CopyPlan.Context = Context.get();
  CopyPlan.Stamp = Context ? Context->GetStamp() : 0;
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    const TBmxColumnOrigin& origin = *Origins[std::size_t(c - 1)];
    const TBmxColumnDef& def = *GetColumnDef(c);
    if (std::size_t(def.Position) + std::size_t(std::max<int16_t>(def.Size, 0)) > recordSize) continue;
    if (origin.Kind == qckCalculated) {
      if (origin.Calculation && Context) CopyPlan.Calculated.push_back(c);
      continue;
    }
    if (origin.Kind != qckData) continue;
    TBmxAccessor* accessor = GetAccessor(origin.BaseRltnIdx);
    TBmxRelation* base = accessor ? accessor->GetRelation() : nullptr;
    if (!base || origin.BaseFieldNo < 1 || origin.BaseFieldNo > base->GetColumnCount()) continue;
    auto source = std::find_if(CopyPlan.Sources.begin(), CopyPlan.Sources.end(),
                               [&](const TCopySource& s) { return s.Accessor == accessor; });
    if (source == CopyPlan.Sources.end()) {
      CopyPlan.Sources.push_back(TCopySource{accessor, base, base->GetRecordSize(), {}, {}, {}, {}});
      source = std::prev(CopyPlan.Sources.end());
    }
    const TBmxColumnDef& from = *base->GetColumnDef(origin.BaseFieldNo);
    TColumnCopy copy;
    copy.Column = c;
    copy.BaseField = origin.BaseFieldNo;
    const int32_t size = def.GetDataSize();
    const int32_t fromNull = from.GetHasNullByte() ? from.Position + from.Size - 1 : -1;
    const int32_t toNull = def.GetHasNullByte() ? def.Position + def.Size - 1 : -1;
    // Bytes outside either record take CopyField's way, which refuses them.
    copy.Plain = def.ColumnType == from.ColumnType && size == from.GetDataSize() && size >= 0 && from.Position >= 0 &&
                 int64_t(from.Position) + size <= source->BaseRecordSize && fromNull < source->BaseRecordSize &&
                 std::size_t(def.Position) + std::size_t(size) <= recordSize &&
                 (toNull < 0 || std::size_t(toNull) < recordSize);
    copy.From = uint32_t(std::max(from.Position, 0));
    copy.To = uint32_t(def.Position);
    copy.Size = uint32_t(std::max(size, 0));
    copy.FromNull = fromNull;
    copy.ToNull = toNull;
    source->Columns.push_back(copy);
  }
  for (TCopySource& source : CopyPlan.Sources) {
    for (const TColumnCopy& copy : source.Columns) {
      if (!copy.Plain) {
        source.Others.push_back(copy);
        continue;
      }
      if (copy.ToNull >= 0) source.Flags.push_back(copy);
      // A flag byte right behind the data in both records moves with it;
      // its value is set from the source's after the moves.
      const bool flagAlong = copy.ToNull >= 0 && copy.FromNull >= 0 &&
                             uint32_t(copy.ToNull) == copy.To + copy.Size &&
                             uint32_t(copy.FromNull) == copy.From + copy.Size;
      const TCopyRun run{copy.From, copy.To, copy.Size + (flagAlong ? 1u : 0u)};
      if (run.Size == 0) continue;
      if (!source.Runs.empty() && source.Runs.back().From + source.Runs.back().Size == run.From &&
          source.Runs.back().To + source.Runs.back().Size == run.To)
        source.Runs.back().Size += run.Size;
      else
        source.Runs.push_back(run);
    }
  }
}

bool TBmxResultSet::CopyPlanHolds(std::size_t recordSize) {
  if (!CopyPlan.Made || CopyPlan.RecordSize != recordSize || CopyPlan.Context != Context.get() ||
      (Context && Context->GetStamp() != CopyPlan.Stamp))
    return false;
  for (const TCopySource& source : CopyPlan.Sources)
    if (source.Accessor->GetRelation() != source.Base || source.Base->GetRecordSize() != source.BaseRecordSize)
      return false;
  return true;
}

bool TBmxResultSet::CopiesOneRelation(TRecordBuffer record) {
  if (!CopyPlanHolds(record.size())) MakeCopyPlan(record.size());
  if (!CopyPlan.Calculated.empty() || CopyPlan.Sources.size() > 1 || !Context || Context->GetCount() != 1) return false;
  TBmxAccessor* accessor = Context->GetAccessorAt(0);
  return CopyPlan.Sources.empty() ||
         (accessor && CopyPlan.Sources.front().Accessor == accessor &&
          CopyPlan.Sources.front().Base == accessor->GetRelation());
}

void TBmxResultSet::CopySourceColumns(const TCopySource& source, const uint8_t* bytes, TRecordBuffer record) {
  // The columns write bytes of their own each: the plain ones in runs,
  // their flags after, the others value by value.
  for (const TCopyRun& run : source.Runs) std::memcpy(record.data() + run.To, bytes + run.From, run.Size);
  for (const TColumnCopy& copy : source.Flags)
    record[std::size_t(copy.ToNull)] = uint8_t(copy.FromNull < 0 || bytes[copy.FromNull] != 0);
  if (source.Others.empty()) return;
  const TConstRecordBuffer from(bytes, std::size_t(source.BaseRecordSize));
  for (const TColumnCopy& copy : source.Others)
    CopyField(from, *source.Base->GetColumnDef(copy.BaseField), copy.Column, record, source.Base->GetFileVersion());
}

int16_t TBmxResultSet::GetRecord(TRecordBuffer record) {
  std::fill(record.begin(), record.end(), uint8_t(0));
  if (!CopyPlanHolds(record.size())) MakeCopyPlan(record.size());
  int16_t result = 0;
  // Each base record is taken once for all the columns it gives, where its
  // relation holds it (no copy into the accessor's buffer) unless computed
  // columns read the accessors' records after it.
  const bool inPlace = CopyPlan.Calculated.empty();
  for (const TCopySource& source : CopyPlan.Sources) {
    TBmxAccessor& accessor = *source.Accessor;
    if (accessor.StandsOnNoRecord() || accessor.GetRecordNo() < 1) continue;
    const uint8_t* bytes = inPlace ? accessor.PeekRecordPtr() : accessor.GetRecordPtr();
    // A base record not read (its lock refused, its file failing) fails the
    // row: its columns are not to be taken from what the buffer held.
    if (const int16_t failed = accessor.ReadFailure(); failed < 0) return failed;
    if (bytes) CopySourceColumns(source, bytes, record);
  }
  for (const int32_t c : CopyPlan.Calculated) {
    const TBmxColumnOrigin& origin = *Origins[std::size_t(c - 1)];
    try {
      TBmxVariant value;
      origin.Calculation->Calculate(Context.get(), value);
      PutField(record, c, value);
    } catch (const EBmxEngine& e) {
      result = RecordEngineError(e);
    }
  }
  return result;
}

void TBmxResultSet::MakePutPlan(TBmxRelation& base, std::size_t recordSize, std::size_t targetSize) {
  PutPlan = TPutPlan{};
  PutPlan.Made = true;
  PutPlan.RecordSize = recordSize;
  PutPlan.TargetSize = targetSize;
  PutPlan.Context = Context.get();
  PutPlan.Stamp = Context ? Context->GetStamp() : 0;
  PutPlan.Base = &base;
  PutPlan.BaseRecordSize = base.GetRecordSize();
  PutPlan.BaseColumnCount = base.GetColumnCount();
  const uint16_t primary = Context ? Context->GetPrimaryRltnIdx() : uint16_t(0);
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    const TBmxColumnOrigin& origin = *Origins[std::size_t(c - 1)];
    const TBmxColumnDef& def = *GetColumnDef(c);
    if (origin.Kind != qckData || def.Size <= 0 || origin.BaseRltnIdx != primary) continue;
    if (origin.BaseFieldNo < 1 || origin.BaseFieldNo > base.GetColumnCount()) continue;
    if (std::size_t(def.Position + def.Size) > recordSize) continue;
    const TBmxColumnDef& to = *base.GetColumnDef(origin.BaseFieldNo);
    TPutColumn put;
    put.Column = c;
    put.BaseField = origin.BaseFieldNo;
    put.Flag = def.Position + def.Size - 1;
    put.Nullable = GetNullable(c);
    // What CopyField does with two columns stored alike inside their
    // records: the data bytes, and the defined-flag of the target set from
    // the source's.
    const int32_t size = def.GetDataSize();
    put.Plain = def.ColumnType == to.ColumnType && size == to.GetDataSize() && size >= 0 && to.Position >= 0 &&
                std::size_t(to.Position) + std::size_t(to.Size) <= targetSize;
    put.From = uint32_t(def.Position);
    put.To = uint32_t(std::max(to.Position, 0));
    put.Size = uint32_t(std::max(size, 0));
    put.FromNull = def.GetHasNullByte() ? put.Flag : -1;
    put.ToNull = to.GetHasNullByte() ? to.Position + to.Size - 1 : -1;
    PutPlan.Columns.push_back(put);
  }
}

bool TBmxResultSet::PutPlanHolds(TBmxRelation& base, std::size_t recordSize, std::size_t targetSize) {
  return PutPlan.Made && PutPlan.RecordSize == recordSize && PutPlan.TargetSize == targetSize &&
         PutPlan.Context == Context.get() && (!Context || Context->GetStamp() == PutPlan.Stamp) &&
         PutPlan.Base == &base && PutPlan.BaseRecordSize == base.GetRecordSize() &&
         PutPlan.BaseColumnCount == base.GetColumnCount();
}

int16_t TBmxResultSet::PutRecord(TConstRecordBuffer record, TBmxBlobDataList* blobs) {
  TBmxAccessor* accessor = PrimaryAccessor();
  TBmxRelation* base = accessor ? accessor->GetRelation() : nullptr;
  if (!base) return -err::RecNotFound;
  const TRecordBuffer target = accessor->GetRecordSpan();
  // The columns are worked out once per layout; each takes the way the
  // value or the bytes took column by column.
  if (!PutPlanHolds(*base, record.size(), target.size())) MakePutPlan(*base, record.size(), target.size());
  for (const TPutColumn& put : PutPlan.Columns) {
    const bool isNull = put.Nullable && record[std::size_t(put.Flag)] == 0;
    if (isNull) {
      TBmxVariant value;
      BmxVariantSetNullValue(value);
      base->PutField(target, put.BaseField, value);
    } else if (put.Plain) {
      std::memmove(target.data() + put.To, record.data() + put.From, put.Size);
      if (put.ToNull >= 0)
        target[std::size_t(put.ToNull)] = uint8_t(put.FromNull < 0 || record[std::size_t(put.FromNull)] != 0);
    } else {
      base->CopyField(record, *GetColumnDef(put.Column), put.BaseField, target, TableLevel);
    }
  }
  int16_t result = 0;
  if (!blobs) return result;
  // The texts go with the record to the table, which writes them when it
  // stores the record and keeps the old ones for a transaction to take
  // back: written into the record's chains here, they replaced the old
  // texts at once and for good.
  for (const TBmxBlobData& entry : *blobs) {
    if (entry.ColumnNo <= 0 || entry.ColumnNo > GetColumnCount()) continue;
    const int32_t field = Origins[std::size_t(entry.ColumnNo - 1)]->BaseFieldNo;
    switch (const int16_t type = GetDataType(entry.ColumnNo)) {
      case bctMemo:
        result = accessor->SetMemo(field, entry.Content);
        break;
      case bctBlob:
        result = accessor->SetBlob(field, entry.Content);
        break;
      case bctWideMemo:
        result = accessor->SetWideMemo(field, entry.WideContent);
        break;
      default:
        result = int16_t(type - 19);
        break;
    }
  }
  return result;
}

void TBmxResultSet::RecordDeleted(TBmxAccessor& accessor, int32_t deletedRecordNo, int32_t movedRecordNo) {
  if (!Context || Width == 0 || RowCount == 0) return;
  const int32_t position = Context->RltnPosFromRltnIdx(accessor.GetRltnIdx());
  if (position < 0 || position >= Width) return;
  const bool moved = movedRecordNo > 0 && movedRecordNo != deletedRecordNo;
  // The rows on the deleted record go, in one pass over the array.
  std::size_t write = 0;
  const std::size_t width = std::size_t(Width);
  for (std::size_t read = 0; read < std::size_t(RowCount) * width; read += width) {
    int32_t& number = Rows[read + std::size_t(position)];
    if (number == deletedRecordNo) continue;
    if (moved && number == movedRecordNo) number = deletedRecordNo;
    if (write != read) std::copy_n(Rows.begin() + std::ptrdiff_t(read), width, Rows.begin() + std::ptrdiff_t(write));
    write += width;
  }
  Rows.resize(write);
  RowCount = int32_t(write / width);
  DropKept();
}

int16_t TBmxResultSet::CalcAggregatedRecordFields() {
  if (auto* solver = dynamic_cast<bmxcoresolver::TBmxCoreSolver*>(Services->GetSolver()); solver && Context)
    solver->CheckSummen2(Context.get());
  return 0;
}

void TBmxResultSet::Clear() {
  Rows.clear();
  RowCount = 0;
  DropKept();
}

void TBmxResultSet::DropKept() {
  Kept.clear();
  KeptRows = 0;
  KeptMarks.clear();
}

bool TBmxResultSet::BeginKeep() {
  DropKept();
  const int32_t size = GetRecordSize();
  if (size < 1 || RecordBuffer.size() < std::size_t(size)) return false;
  KeptSize = std::size_t(size);
  if (!CopyPlanHolds(KeptSize)) MakeCopyPlan(KeptSize);
  // Computed columns read the accessors' records when the row is read.
  if (!CopyPlan.Calculated.empty()) return false;
  for (const TCopySource& source : CopyPlan.Sources) {
    KeptMarks.push_back(source.Base->RecordsMark());
    if (!KeptMarks.back().Trusted()) {
      KeptMarks.clear();
      return false;
    }
  }
  return true;
}

bool TBmxResultSet::KeepRow(const uint8_t* bytes) {
  const std::size_t at = std::size_t(KeptRows) * KeptSize;
  if (KeptRows != RowCount - 1 || at + KeptSize > kKeptBytes) return false;
  // The buffer grows by doubling; only the rows kept count.
  if (at + KeptSize > Kept.size()) {
    try {
      Kept.resize(std::min(kKeptBytes, std::max({Kept.size() * 2, KeptSize * 64, at + KeptSize})));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  const TRecordBuffer record(Kept.data() + at, KeptSize);
  std::memset(record.data(), 0, KeptSize);
  if (bytes) {
    if (!CopyPlan.Sources.empty()) CopySourceColumns(CopyPlan.Sources.front(), bytes, record);
    ++KeptRows;
    return true;
  }
  // As GetRecord makes the row (the copy plan holds since BeginKeep).
  for (const TCopySource& source : CopyPlan.Sources) {
    TBmxAccessor& accessor = *source.Accessor;
    if (accessor.StandsOnNoRecord() || accessor.GetRecordNo() < 1) continue;
    const uint8_t* from = accessor.GetRelation() == source.Base ? accessor.PeekRecordPtr() : nullptr;
    // A row not read now is read when it is asked for, as every row after.
    if (!from || accessor.ReadFailure() < 0) return false;
    CopySourceColumns(source, from, record);
  }
  ++KeptRows;
  return true;
}

bool TBmxResultSet::KeptHold() {
  // The plan the rows were made by, over the same relations, each still
  // reading as it did (a changed layout comes with other files or locks).
  bool hold = CopyPlan.Made && CopyPlan.RecordSize == KeptSize && Context &&
              CopyPlan.Context == Context.get() && Context->GetStamp() == CopyPlan.Stamp && KeptMarks.size() == CopyPlan.Sources.size();
  for (std::size_t i = 0; hold && i < KeptMarks.size(); ++i) {
    const TCopySource& source = CopyPlan.Sources[i];
    hold = source.Accessor->GetRelation() == source.Base && source.Base->RecordsMark() == KeptMarks[i];
  }
  if (!hold) DropKept();
  return hold;
}

void TBmxResultSet::NotYetImplemented() {
  BmxEngineError(err::UnsupportedTableFeature, std::string_view("The feature is not supported by tables of this level"));
}

// --- TBmxRelation -----------------------------------------------------------------------------

void TBmxResultSet::ClearColumns() {
  TBmxRelation::ClearColumns();
  Origins.clear();
  CopyPlan.Made = false;
  PutPlan.Made = false;
}

int32_t TBmxResultSet::GetRecordSize() {
  if (GetColumnCount() == 0) return 0;
  const TBmxColumnDef& last = *GetColumnDef(GetColumnCount());
  return last.Position + last.Size;
}

int32_t TBmxResultSet::GetConstraintCount() {
  TBmxRelation* primary = Primary();
  return primary ? primary->GetConstraintCount() : 0;
}

TBmxCheckDef* TBmxResultSet::GetConstraint(int32_t position) {
  TBmxRelation* primary = Primary();
  return primary ? primary->GetConstraint(position) : nullptr;
}

int16_t TBmxResultSet::InternalOpen(bool) {
  RecordBuffer.assign(std::size_t(std::max(GetRecordSize(), 1)), 0);
  Active = true;
  return 0;
}

void TBmxResultSet::ColumnDefsLoaded() {
  TBmxRelation::ColumnDefsLoaded();
  int32_t position = 0;
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    TBmxColumnDef& def = *GetColumnDef(c);
    def.Position = position;
    position += std::max<int16_t>(def.Size, 0);
  }
}

int16_t TBmxResultSet::InternalClose() {
  // Only this relation's own: a base relation's temporary index may still
  // serve the plan of another statement, which holds it by number.
  if (Active) RemoveUnneededTemporaryIndexes();
  Clear();
  Active = false;
  return TBmxRelation::InternalClose();
}

int32_t TBmxResultSet::GetBlobLength(int32_t column, int32_t block) {
  TBmxRelation* base;
  int32_t field;
  return BaseOf(column, base, field) ? base->GetBlobLength(field, block) : 0;
}

int32_t TBmxResultSet::GetMemoLength(int32_t column, int32_t block) {
  TBmxRelation* base;
  int32_t field;
  return BaseOf(column, base, field) ? base->GetMemoLength(field, block) : 0;
}

int16_t TBmxResultSet::ReadMemoString(int32_t column, int32_t block, bool singleLine, int32_t maxLength,
                                      std::string& text) {
  TBmxRelation* base;
  int32_t field;
  text.clear();
  return BaseOf(column, base, field) ? base->ReadMemoString(field, block, singleLine, maxLength, text) : 0;
}

int32_t TBmxResultSet::GetBlobType(int32_t column, int32_t block) {
  TBmxRelation* base;
  int32_t field;
  return BaseOf(column, base, field) ? base->GetBlobType(field, block) : 0;
}

int16_t TBmxResultSet::ReadBlobData(int32_t column, int32_t block, std::string& data) {
  TBmxRelation* base;
  int32_t field;
  data.clear();
  return BaseOf(column, base, field) ? base->ReadBlobData(field, block, data) : 0;
}

int16_t TBmxResultSet::ReadBlobDataWide(int32_t column, int32_t block, std::u16string& text) {
  TBmxRelation* base;
  int32_t field;
  text.clear();
  return BaseOf(column, base, field) ? base->ReadBlobDataWide(field, block, text) : 0;
}

int16_t TBmxResultSet::ClearDat() {
  if (!IsLive()) {
    // Reporting success while no record went would hide the refusal.
    Error(err::IllegalOperation, Name);
    return -err::IllegalOperation;
  }
  InstallNotifications(false);
  // Highest base record first: the record moved into a deleted number is
  // always the table's last, never one still to be deleted.
  const int32_t position = Context->RltnPosFromRltnIdx(Context->GetPrimaryRltnIdx());
  // The rows' records kept for reading go before the deletes take their
  // memory; the rows of one relation are the list of its records itself.
  DropKept();
  std::vector<int32_t> records;
  if (Width == 1 && position == 0 && Rows.size() == std::size_t(RowCount)) {
    records = std::move(Rows);
    Rows.clear();
    RowCount = 0;
  } else {
    records.reserve(std::size_t(RowCount));
    for (int32_t row = 1; row <= RowCount; ++row) records.push_back(GetRowRecordNo(row, position));
  }
  // A walk in record order found them sorted.
  if (!std::is_sorted(records.begin(), records.end())) std::sort(records.begin(), records.end());
  TBmxAccessor* accessor = PrimaryAccessor();
  // The base table deletes them all at once where it can, with the same
  // outcome; else one by one.
  const auto first = std::upper_bound(records.begin(), records.end(), 0);
  TBmxRelation* base = accessor->GetRelation();
  int16_t result = base ? base->DeleteRecordSet(std::span<const int32_t>(first, records.end()))
                        : TBmxRelation::kDeleteRowByRow;
  if (result == TBmxRelation::kDeleteRowByRow) {
    result = 0;
    for (auto it = records.rbegin(); it != records.rend() && result >= 0; ++it) {
      if (*it < 1) continue;
      result = accessor->GotoRecord(*it);
      if (result >= 0) result = accessor->DeleteRecord();
    }
  }
  Clear();
  InstallNotifications(true);
  return result < 0 ? result : 0;
}

int16_t TBmxResultSet::Flush(bool flag) {
  TBmxRelation* primary = Primary();
  return primary ? primary->Flush(flag) : 0;
}

std::string TBmxResultSet::GetBlobBaseDir(int32_t column) {
  TBmxRelation* base;
  int32_t field;
  return BaseOf(column, base, field) ? base->GetBlobBaseDir(field) : std::string();
}

void TBmxResultSet::GetBaseField(int32_t column, std::string& tableName, std::string& columnName) {
  tableName.clear();
  columnName.clear();
  TBmxRelation* base;
  int32_t field;
  if (BaseOf(column, base, field)) base->GetBaseField(field, tableName, columnName);
}

std::string TBmxResultSet::GetPhysicalColumnName(int32_t column) {
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  if (!origin || origin->Kind != qckData) return {};
  TBmxRelation* base;
  int32_t field;
  if (BaseOf(column, base, field)) return base->GetName() + "." + base->GetFieldName(field);
  return GetFieldName(column);
}

int32_t TBmxResultSet::FindColumnReference(std::string_view text) {
  if (text.empty()) return kBadColumn;
  if (text.front() == '$') text.remove_prefix(1);
  if (text.empty()) return kBadColumn;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return kBadColumn;
    const int32_t n = std::stoi(std::string(text));
    return n >= 1 && n <= GetColumnCount() ? n : kBadColumn;
  }
  std::string table;
  std::string_view column = text;
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    table = std::string(text.substr(0, dot)) + ".dat";
    column = text.substr(dot + 1);
  }
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    if (!table.empty() && Origins[std::size_t(c - 1)]->Kind != qckCalculated) {
      TBmxRelation* base = GetBaseRelation(c);
      if (!base || StrCmpIAnsi(base->GetFullName(), table) != 0) continue;
    }
    if (StrCmpIAnsi(GetFieldName(c), column) == 0) return c;
  }
  return kBadColumn;
}

void TBmxResultSet::GetIDIndexVector(TLongIndexVector& vector) {
  vector.fill(TIndexVectorItem{});
  if (RecordIdColumn > 0)
    if (TBmxRelation* base = GetBaseRelation(RecordIdColumn)) base->GetIDIndexVector(vector);
}

int32_t TBmxResultSet::GetFirstRecordNo() { return RowCount > 0 ? 1 : -err::RecNotFound; }

int32_t TBmxResultSet::GetNextRecordNo(int32_t recordNo) {
  return recordNo >= 0 && recordNo < RowCount ? recordNo + 1 : -err::RecNotFound;
}

int32_t TBmxResultSet::GetPrevRecordNo(int32_t recordNo) {
  return recordNo >= 2 && recordNo <= RowCount + 1 ? recordNo - 1 : -err::RecNotFound;
}

int32_t TBmxResultSet::GetLastRecordNo() { return RowCount > 0 ? RowCount : -err::RecNotFound; }

int16_t TBmxResultSet::CancelAutoNum(int32_t recordId) {
  TBmxRelation* primary = Primary();
  return primary ? primary->CancelAutoNum(recordId) : 0;
}

void TBmxResultSet::PositionRow(int32_t row, bool known) {
  if (row >= 1 && row <= RowCount && Width > 0)
    PositionNumbers(Rows.data() + std::size_t(row - 1) * std::size_t(Width), known);
}

void TBmxResultSet::PositionNumbers(const int32_t* numbers, bool known) {
  for (int32_t p = 0; p < Width; ++p) {
    TBmxAccessor* accessor = Context->GetAccessorAt(p);
    if (!accessor) continue;
    const int32_t number = numbers[p];
    if (number > 0 && known) {
      accessor->GotoKnownRecord(number);
    } else if (number > 0) {
      if (accessor->GotoRecord(number) < 0) accessor->ToBoT();
    } else {
      accessor->ToBoT();
    }
  }
}

void TBmxResultSet::ReadRowsAhead(int32_t row) {
  // A walk that may stop early (a sub-query decided by its first rows)
  // costs a short run; a long walk soon reads as many as a base table
  // reads ahead at most.
  constexpr int32_t kRowsAhead = 64;
  RowsAheadWant = row == 1 ? 8 : std::min(RowsAheadWant * 2, kRowsAhead);
  RowsAheadEnd = std::min(RowCount + 1, row + RowsAheadWant);
  if (RowsAheadEnd - row < 2) return;
  for (int32_t p = 0; p < Width; ++p) {
    TBmxAccessor* accessor = Context->GetAccessorAt(p);
    TBmxRelation* relation = accessor ? accessor->GetRelation() : nullptr;
    if (!relation) continue;
    AheadNumbers.clear();
    for (int32_t r = row; r < RowsAheadEnd; ++r)
      if (const int32_t number = GetRowRecordNo(r, p); number > 0) AheadNumbers.push_back(number);
    relation->ReadAheadRecords(AheadNumbers);
  }
}

int16_t TBmxResultSet::ReadRecord(int32_t recordNo, TRecordBuffer record) {
  if (!Context || recordNo < 1 || recordNo > RowCount) return -err::RecNotFound;
  // A row kept by the fill, its base records unchanged since: the copy is
  // what reading them again would give.
  if (recordNo <= KeptRows && record.size() == KeptSize && KeptHold()) {
    LastReadRow = recordNo;
    // The marks held: the one base relation, whose columns the row copies,
    // still has the record the fill found.
    const bool known = Width == 1 && CopyPlan.Sources.size() == 1 &&
                       CopyPlan.Sources.front().Accessor == Context->GetAccessorAt(0);
    PositionRow(recordNo, known);
    std::memcpy(record.data(), Kept.data() + std::size_t(recordNo - 1) * KeptSize, KeptSize);
    return 0;
  }
  // A walk from the first row, or one that went past the rows read ahead.
  if (recordNo == 1 || (recordNo == LastReadRow + 1 && recordNo >= RowsAheadEnd)) ReadRowsAhead(recordNo);
  LastReadRow = recordNo;
  PositionRow(recordNo);
  return GetRecord(record);
}

int16_t TBmxResultSet::ReadRowOf(const int32_t* numbers, TRecordBuffer record) {
  if (!Context) return -err::RecNotFound;
  PositionNumbers(numbers);
  return GetRecord(record);
}

bool TBmxResultSet::ReadMayFail() const {
  if (!Context) return false;
  // A row is read from its base records, each read under its table's lock,
  // which another session may hold too long.
  if (Context->GetCount() > 0) return true;
  for (const auto& origin : Origins)
    if (origin->Kind == qckCalculated && origin->Calculation) return true;
  return false;
}

int16_t TBmxResultSet::InitRecord(TRecordBuffer record) {
  if (!Context) {
    std::fill(record.begin(), record.end(), uint8_t(0));
    return 0;
  }
  for (int32_t p = 0; p < Context->GetCount(); ++p)
    if (TBmxAccessor* accessor = Context->GetAccessorAt(p)) accessor->InitRecord(true);
  return GetRecord(record);
}

int16_t TBmxResultSet::AppendRecord(TRecordBuffer record, TBmxBlobDataList* blobs) {
  TBmxAccessor* accessor = PrimaryAccessor();
  if (!accessor) return -err::RecNotFound;
  int16_t result = accessor->Append();
  if (result < 0) return result;
  result = PutRecord(record, blobs);
  if (result >= 0) result = accessor->Post();
  if (result < 0) {
    accessor->Cancel();
    return result;
  }
  if (Active) {
    std::vector<int32_t> numbers(std::size_t(Width), -1);
    const int32_t position = Context->RltnPosFromRltnIdx(Context->GetPrimaryRltnIdx());
    if (position < Width) numbers[std::size_t(position)] = accessor->GetRecordNo();
    AppendRow(numbers.data());
  }
  return int16_t(std::min(RowCount, int32_t(INT16_MAX)));
}

int16_t TBmxResultSet::ReplaceRecord(TConstRecordBuffer, TRecordBuffer newRecord, TBmxBlobDataList* blobs,
                                     int32_t recordNo) {
  TBmxAccessor* accessor = PrimaryAccessor();
  const int32_t base = PrimaryRecNo(recordNo);
  if (!accessor || base < 1) return -err::RecNotFound;
  // Written straight back: the caller holds the base record's edit lock
  // (CheckEdit) and an edit of the primary accessor would ask for it again.
  int16_t result = accessor->GotoRecord(base);
  if (result >= 0) result = accessor->UpdateRecBuf();
  if (result >= 0) result = PutRecord(newRecord, blobs);
  if (result >= 0) result = accessor->WriteTo(base);
  accessor->InvalidateRecBuf();
  return result < 0 ? result : 0;
}

int16_t TBmxResultSet::DeleteRecord(TRecordBuffer, int32_t recordNo) {
  TBmxAccessor* accessor = PrimaryAccessor();
  const int32_t base = PrimaryRecNo(recordNo);
  if (!accessor || base < 1) return -err::RecNotFound;
  int16_t result = accessor->GotoRecord(base);
  if (result >= 0) result = accessor->DeleteRecord();
  if (result < 0) return result;
  NotifyRowDeleted(recordNo, 0);
  return 0;
}

int16_t TBmxResultSet::BerechneFormeln(TRecordBuffer record, TBmxCalculationPurposes purposes) {
  TBmxRelation* primary = Primary();
  return primary ? primary->BerechneFormeln(record, purposes) : 0;
}

int16_t TBmxResultSet::WriteMemoString(TRecordBuffer record, int32_t column, std::string_view text) {
  TBmxRelation* primary = Primary();
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  return primary && origin ? primary->WriteMemoString(record, origin->BaseFieldNo, text) : 0;
}

int16_t TBmxResultSet::WriteBlobData(TRecordBuffer record, int32_t column, std::string_view data) {
  TBmxRelation* primary = Primary();
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  return primary && origin ? primary->WriteBlobData(record, origin->BaseFieldNo, data) : 0;
}

int16_t TBmxResultSet::WriteBlobDataWide(TRecordBuffer record, int32_t column, std::u16string_view text) {
  TBmxRelation* primary = Primary();
  const TBmxColumnOrigin* origin = GetColumnOrigin(column);
  return primary && origin ? primary->WriteBlobDataWide(record, origin->BaseFieldNo, text) : 0;
}

int16_t TBmxResultSet::CountReadLocks() {
  TBmxRelation* primary = Primary();
  return primary && Plan && Plan->GetRltnCount() == 1 ? primary->CountReadLocks() : 0;
}

int16_t TBmxResultSet::CountWriteLocks() {
  TBmxRelation* primary = Primary();
  return primary && Plan && Plan->GetRltnCount() == 1 ? primary->CountWriteLocks() : 0;
}

int16_t TBmxResultSet::CheckUpdate() {
  if (!Plan) return 0;
  bool any = false;
  for (int32_t i = 0; i < Plan->GetRltnCount(); ++i) {
    TBmxRelation* relation = Session->GetRelation(Plan->GetRltnIdx(i));
    if (!relation) continue;
    const int16_t answer = relation->CheckUpdate();
    if (answer < 0) return answer;
    any = any || answer > 0;
  }
  return any ? 1 : 0;
}

int16_t TBmxResultSet::CheckWrite() {
  TBmxRelation* primary = Primary();
  return primary ? primary->CheckWrite() : 0;
}

int16_t TBmxResultSet::CheckExclusive() {
  TBmxRelation* primary = Primary();
  return primary ? primary->CheckExclusive() : 0;
}

int16_t TBmxResultSet::WaitRead() { return Session->WaitReadFiles(ReadLockSet); }

int16_t TBmxResultSet::WaitWrite() {
  TBmxRelation* primary = Primary();
  return primary ? primary->WaitWrite() : 0;
}

void TBmxResultSet::EndRead() { Session->EndReadFiles(ReadLockSet); }

int16_t TBmxResultSet::EndWrite() {
  TBmxRelation* primary = Primary();
  return primary ? primary->EndWrite() : 0;
}

int16_t TBmxResultSet::EndExclusive() {
  TBmxRelation* primary = Primary();
  return primary ? primary->EndExclusive() : 0;
}

int16_t TBmxResultSet::CheckEdit(int32_t recordNo, IRelationListener* listener) {
  TBmxRelation* primary = Primary();
  return primary ? primary->CheckEdit(PrimaryRecNo(recordNo), listener) : 0;
}

int16_t TBmxResultSet::SwitchEdit(int32_t oldRecordNo, int32_t newRecordNo) {
  TBmxRelation* primary = Primary();
  return primary ? primary->SwitchEdit(PrimaryRecNo(oldRecordNo), PrimaryRecNo(newRecordNo)) : 0;
}

int16_t TBmxResultSet::EndEdit(int32_t recordNo) {
  TBmxRelation* primary = Primary();
  return primary ? primary->EndEdit(PrimaryRecNo(recordNo)) : 0;
}

}  // namespace brenmox::bmxsql
