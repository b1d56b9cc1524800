// Running sums: the statistic functions and user aggregates of the symbol
// store, updated once per counted record (or combination of records) and
// cleared when a new run starts.

#include <algorithm>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvariable.h"
#include "brenmox/expr/bmxvars.h"

namespace brenmox::bmxcoresolver {

namespace {

// Sub-codes of the aggregates.
constexpr uint8_t agFirst = 1, agLast = 2, agPick = 3, agSum = 4, agMax = 5, agMin = 6, agMaxN = 7, agMinN = 8,
                  agCount = 9, agAvg = 10, agZSum = 11, agZCount = 12;

// Name holds the function's tokenised code: the sub-code is its second byte, the level its third,
// and the value expression starts at the fourth. A name too short gives 0, which is no aggregate's
// sub-code.
uint8_t SubCode(const bmxvars::TBmxStatisticFunction& f) { return f.Name.size() >= 2 ? uint8_t(f.Name[1]) : 0; }
uint8_t Level(const bmxvars::TBmxStatisticFunction& f) { return f.Name.size() >= 3 ? uint8_t(f.Name[2]) : 0; }

// An aggregate over one variable reference: its value is the variable's,
// which a selection sets itself.
bool OverOneVariable(const bmxvars::TBmxStatisticFunction& f) {
  // Six bytes leave room for the three header bytes, the variable tag and two more, so no operator
  // or second operand can follow.
  return f.Name.size() == 6 && (uint8_t(f.Name[3]) == tgVariable || uint8_t(f.Name[3]) == tgVariable181);
}

bool IsSubSet(const TBmxRltnIdxSet& a, const TBmxRltnIdxSet& b) { return (a & ~b).none(); }

}  // namespace

// Walks the variables by number from 1, recalculates the user aggregates and feeds one new value
// to each statistic function that fits the set. An evaluation error comes back negated and ends
// the walk, while functions already visited keep their update.
int16_t TBmxCoreSolver::CheckSummen(const TBmxRltnIdxSet& set) {
  bmxvars::TBmxVariables* store = GetVariables();
  // A call made while another is still running on the same store returns 0 and touches no sum, so
  // evaluating an aggregate's expression cannot count the record again.
  if (!store || store->SumsNesting != 0) return 0;
  ++store->SumsNesting;
  // The destructor lowers the counter on the error returns inside the loop too; left raised, it
  // would turn later calls into no-ops.
  struct TNesting {
    int16_t& Counter;
    ~TNesting() { --Counter; }
  } nesting{store->SumsNesting};
  const bool withSlot0 = set.test(0);
  int16_t result = 0;
  const uint16_t count = store->VarGetCountVariables();
  for (uint16_t number = 1; number <= count; ++number) {
    bmxvars::TBmxVariable* variable = store->GetVariable(number);
    if (auto* aggregate = dynamic_cast<bmxvars::TBmxUserAggregate*>(variable)) {
      const bool executing = Executing;
      // The calculation runs in executing mode whatever the caller's mode, which is put back
      // before the error test so that an early return leaves it unchanged.
      Executing = true;
      TBmxVariant value;
      int32_t position = 1;
      uint16_t highest = 0;
      const int16_t error = CalcExpression(int16_t(aggregate->ObjectHandle), aggregate->CalculateCode, position, 3,
                                           value, highest);
      Executing = executing;
      if (error > 0) return int16_t(-error);
      aggregate->SetValue(value);
      continue;
    }
    auto* f = dynamic_cast<bmxvars::TBmxStatisticFunction*>(variable);
    // Slot 0 must agree exactly, while the other relations need only be contained. For the set {0,
    // 2} a function over {0, 2} is updated but one over {2} is not; for {1, 2} one over {1} is,
    // one over {1, 3} is not.
    if (!f || !f->Active || f->Relations.test(0) != withSlot0 || !IsSubSet(f->Relations, set)) continue;
    if (Selecting && OverOneVariable(*f)) continue;
    const uint8_t sub = SubCode(*f);
    TBmxVariant v;
    // Positions count from 1, so 4 is the first byte after the header.
    int32_t position = 4;
    uint16_t highest = 0;
    const int16_t error = CalcExpression(0, f->Name, position, 3, v, highest);
    if (error > 0) return int16_t(-error);
    TBmxVariant& value = f->Value();
    const bool isNull = BmxVariantIsNull(v);
    switch (sub) {
      case agFirst:
        if (!isNull && !f->ValuePresent) {
          BmxVariantCopy(value, v);
          f->ValuePresent = true;
        }
        break;
      case agLast:
        if (!isNull) {
          BmxVariantCopy(value, v);
          f->ValuePresent = true;
        }
        break;
      case agPick: {
        // The condition follows the value expression and one separator.
        ++position;
        if (position <= int32_t(f->Name.size())) {
          std::string condition = f->Name.substr(size_t(position - 1));
          int16_t conditionError = 0;
          uint16_t levels = 0;
          const bool holds = X_Passt(0, condition, 3, conditionError, levels);
          if (conditionError > 0) return int16_t(-conditionError);
          if (holds) {
            // Unlike the first and last value, a null is stored here as well when the condition
            // holds.
            BmxVariantCopy(value, v);
            f->ValuePresent = true;
          }
        }
        break;
      }
      case agSum:
      case agZSum: {
        // A nonzero status does not stop the walk; it is kept for the final return, where a later
        // one replaces it.
        const int16_t added = AddVariants(value, v);
        f->ValuePresent = true;
        if (added != 0) result = added;
        break;
      }
      case agMax:
      case agMin:
        if (!isNull) {
          // Result 3 means v is the greater, 1 the smaller, and a negative one is an error.
          // Without a value yet nothing is compared, and v is taken as it is.
          const int16_t c = f->ValuePresent ? CompareVariants(v, value, 0) : int16_t(0);
          if (c < 0) return c;
          if (!f->ValuePresent || (sub == agMax ? c == 3 : c == 1)) {
            BmxVariantCopy(value, v);
            f->ValuePresent = true;
          }
        }
        break;
      case agMaxN:
      case agMinN: {
        if (isNull || !f->FurtherValues) break;
        const int16_t beyond = sub == agMaxN ? 3 : 1;
        if (f->ValuePresent) {
          const int16_t c = CompareVariants(v, value, 0);
          if (c < 0) return c;
          if (c != beyond) break;
        }
        // The further values are ranked best first and value comes after them. With two of them, a
        // maximum fed 5, 9, 7 goes from [5] to [9, 5] to [9, 7] with value 5, the third largest.
        // Equal entries keep separate ranks.
        auto& further = *f->FurtherValues;
        const auto empty = [](const TBmxVariant& x) { return x.Kind == bvkEmpty; };
        int32_t p = int32_t(further.size());
        while (p > 0) {
          const TBmxVariant& before = further[size_t(p - 1)];
          if (!empty(before)) {
            const int16_t c = CompareVariants(v, before, 0);
            if (c < 0) return c;
            if (c != beyond) break;
          }
          --p;
        }
        // Every further value is filled and ranks at least as high, so v replaces only the last
        // rank.
        if (p == int32_t(further.size())) {
          BmxVariantCopy(value, v);
          f->ValuePresent = true;
        } else {
          const bool lastFilled = !empty(further.back());
          if (lastFilled) BmxVariantCopy(value, further.back());
          // Shifting runs from the back so that no entry is overwritten before it has moved on.
          for (int32_t k = int32_t(further.size()) - 2; k >= p; --k)
            if (!empty(further[size_t(k)])) BmxVariantCopy(further[size_t(k + 1)], further[size_t(k)]);
          BmxVariantCopy(further[size_t(p)], v);
          // The value is the third value only once there is one; a flag set
          // earlier would compare later values with the kind's default.
          if (lastFilled) f->ValuePresent = true;
        }
        break;
      }
      case agCount:
      case agZCount:
        // A null adds nothing but still marks the value present, so a run of nulls counts as 0.
        if (!isNull) BmxVariantSetInt64Value(value, BmxVariantGetInt64(value) + 1);
        f->ValuePresent = true;
        break;
      case agAvg: {
        if (!isNull && f->FurtherValues) {
          TBmxVariant real;
          if (const int16_t r = ConvertVariant(real, v, bvkReal, false); r != 0) return r;
          auto& further = *f->FurtherValues;
          // The first further value keeps the sum and the second the count, each starting from 0
          // until it has its expected kind. After 4, 8 and a null they are 12 and 2, and the
          // average is 6.
          const double sum = (further[0].Kind == bvkReal ? BmxVariantGetDouble(further[0]) : 0.0) +
                             BmxVariantGetDouble(real);
          const int64_t n = (further[1].Kind == bvkInteger ? BmxVariantGetInt64(further[1]) : 0) + 1;
          BmxVariantSetDoubleValue(further[0], sum);
          BmxVariantSetInt64Value(further[1], n);
          BmxVariantSetDoubleValue(value, sum / double(n));
        }
        f->ValuePresent = true;
        break;
      }
      default: break;
    }
  }
  return result;
}

int16_t TBmxCoreSolver::CheckSummen2(TBmxEvalContext* context) {
  TBmxEvalContext* previous = SetEvalContext(context);
  struct TRestore {
    TBmxCoreSolver& S;
    TBmxEvalContext* Previous;
    ~TRestore() { S.SetEvalContext(Previous); }
  } restore{*this, previous};
  TBmxRltnIdxSet set;
  // The set is read from the context now installed, so the switch above must come first.
  if (TBmxEvalContext* installed = GetEvalContext()) installed->GetRltnIdxSet(set);
  return CheckSummen(set);
}

int16_t TBmxCoreSolver::CheckSummen2(TBmxDbContext* context) {
  TBmxEvalSession* session = GetEvalSession();
  return CheckSummen2(context && session ? session->FindContext(context) : nullptr);
}

// A nonzero level takes precedence over allIntermediate; with neither, all twelve sub-codes are
// cleared where their relations lie within set.
void TBmxCoreSolver::ClearSummen(int16_t level, const TBmxRltnIdxSet& set, bool allIntermediate) {
  bmxvars::TBmxVariables* store = GetVariables();
  if (!store) return;
  uint8_t from = 1, to = 12;
  TBmxRltnIdxSet chosen = set;
  if (level != 0) {
    // Clearing by level starts at the sum, so first, last and picked values survive it, and the
    // relations no longer matter.
    from = agSum;
    chosen.set();
  } else if (allIntermediate) {
    from = agZSum;
    chosen.set();
  }
  const uint16_t count = store->VarGetCountVariables();
  for (uint16_t number = 1; number <= count; ++number) {
    bmxvars::TBmxVariable* variable = store->GetVariable(number);
    // User aggregates run their reset code in each mode, whatever the level or set, and its error
    // is ignored.
    if (auto* aggregate = dynamic_cast<bmxvars::TBmxUserAggregate*>(variable)) {
      const bool executing = Executing;
      Executing = true;
      TBmxVariant ignored;
      int32_t position = 1;
      uint16_t highest = 0;
      CalcExpression(int16_t(aggregate->ObjectHandle), aggregate->ResetCode, position, 3, ignored, highest);
      Executing = executing;
      continue;
    }
    auto* f = dynamic_cast<bmxvars::TBmxStatisticFunction*>(variable);
    if (!f) continue;
    const uint8_t sub = SubCode(*f);
    if (sub < from || sub > to || !IsSubSet(f->Relations, chosen)) continue;
    if (level != 0 && Level(*f) != level) continue;
    if (Selecting && OverOneVariable(*f)) continue;
    f->Clear();
    // The average's sum and count and the ranked values live here, so they must go with the value
    // or the next run would continue from them.
    if (f->FurtherValues)
      for (TBmxVariant& further : *f->FurtherValues) BmxVariantClear(further);
    f->ValuePresent = false;
  }
}

}  // namespace brenmox::bmxcoresolver
