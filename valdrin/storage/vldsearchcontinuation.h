#pragma once
// Where a cursor's last step through a restricted view stopped, when that
// step walked a range of the cursor's own index or, without an index, the
// records in store order: its next step in the same direction, from the
// record it reached and with the table unchanged, goes on from the same
// place instead of preparing and starting the search anew.
// The cursor's record bitmap keeps it, so that whatever drops the bitmap
// (a new filter, range or index) drops it too; the view it was made for is
// compared as well before it is used.

#include <cstdint>
#include <memory>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/storage/vldindex.h"

namespace valdrin {

struct TVldSearchContinuation {
  // The view the search was made for.
  int32_t IndexID = -1;
  const void* RangeStartKey = nullptr;
  const void* RangeEndKey = nullptr;
  std::vector<uint8_t> RangeStartBytes;
  std::vector<uint8_t> RangeEndBytes;
  int32_t RangeStartFieldCount = 0;
  int32_t RangeEndFieldCount = 0;
  bool RangeStartExclusive = false;
  bool RangeEndExclusive = false;
  const TVldExpression* FilterExpression = nullptr;
  const TVldExpression* SQLFilter = nullptr;
  bool FilterCallback = false;
  // The search itself.
  bool Forward = true;
  int32_t ChangeCounter = -1;
  TVldPageItemID Last;
  // Nothing follows Last: a read ahead went through to the end.
  bool Exhausted = false;
  std::unique_ptr<TVldScanSearchConditionArray> Conditions;
  int32_t Cond1 = -1;
  int32_t Cond2 = -1;
  std::unique_ptr<TVldIndexSearchInfo> SearchInfo;  // none for a walk in store order
  std::vector<uint8_t> Buffer;  // the scratch record the expressions are bound to
};

// The conditions a search from the start made from a cursor's SQL filter,
// with the ones it chose, kept for the cursor's next search from the start
// under the same filter: that search writes the values of its moment into
// them (TVldExpression::RefillIndexScanConditions) instead of making,
// merging and choosing them again. A choice made for other values finds
// the same records (every condition it does not take stays in the
// expression and is tested), so only the filter itself, the cursor's view
// and the indexes the conditions name must be the same.
struct TVldKeptScanPlan {
  uint64_t FilterSerial = 0;
  int32_t Session = -1;
  int32_t IndexID = -1;
  bool Forward = true;
  bool FilterCallback = false;
  std::unique_ptr<TVldScanSearchConditionArray> Conditions;
  int32_t Cond1 = -1;
  int32_t Cond2 = -1;
};

}  // namespace valdrin
