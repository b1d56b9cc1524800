// The local session's referential integrity rules and the end of its
// transaction.

#include <algorithm>
#include <array>
#include <memory>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxindexfile.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/clock.h"

namespace brenmox {

namespace {

std::string PlainColumnName(std::string name) {
  if (!name.empty() && name[0] == '$') name.erase(0, 1);
  if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
  return name;
}

// The column numbers of a list of names; false when one is missing.
bool ColumnNumbers(TBmxRelation& relation, const std::vector<std::string>& names, std::vector<int32_t>& columns) {
  columns.clear();
  for (const std::string& name : names) {
    const int32_t c = relation.FindField(PlainColumnName(name));
    if (c <= 0) return false;
    columns.push_back(c);
  }
  return !columns.empty();
}

std::vector<std::string> ChildNames(const TBmxForeignKeyDef& rule) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < rule.GetColumnCount(); ++i) names.push_back(rule.GetColumnName(i));
  return names;
}

std::vector<std::string> ParentNames(const TBmxForeignKeyDef& rule) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < rule.GetParentColumnCount(); ++i) names.push_back(rule.GetParentColumnName(i));
  return names;
}

// The open index whose key is exactly these columns, in this order; -1
// when there is none.
int16_t IndexOverColumns(TBmxRelation& relation, const std::vector<int32_t>& columns) {
  for (int16_t n = relation.GetFirstIndexNo(); n <= relation.GetLastIndexNo(); ++n) {
    if (n < 0 || !relation.CheckIndexOpen(uint8_t(n), true)) continue;
    const TLongIndexVector& vector = relation.GetIndexFile(uint8_t(n))->GetIV();
    bool match = columns.size() < vector.size();
    for (std::size_t i = 0; match && i < columns.size(); ++i)
      match = (vector[i].ColumnNo & ~IndexDescendingBit) == columns[i];
    if (match && vector[columns.size()].ColumnNo == 0) return n;
  }
  return -1;
}

// The key of `to`'s index `indexNo` for a record of `to` whose key columns
// hold the values of `from`'s columns in `record`.
TBmxLongIndexInfo KeyFrom(TBmxRelation& from, TConstRecordBuffer record, const std::vector<int32_t>& fromColumns,
                          TBmxRelation& to, const std::vector<int32_t>& toColumns, uint8_t indexNo) {
  std::vector<uint8_t> buffer(std::size_t(std::max(to.GetRecordSize(), 1)), 0);
  for (std::size_t i = 0; i < fromColumns.size() && i < toColumns.size(); ++i) {
    TBmxVariant value;
    from.GetField(record, fromColumns[i], value);
    to.PutField(buffer, toColumns[i], value);
  }
  TBmxIndexFile* index = to.GetIndexFile(indexNo);
  TBmxLongIndexInfo key(std::size_t(std::max(index->GetStoredKeySize(), 4)) + 8, 0);
  to.CalcIndexInfo(buffer, index->GetIV(), key.data(), 0);
  return key;
}

bool SameKeyValues(TBmxRelation& parent, TConstRecordBuffer a, TConstRecordBuffer b,
                   const std::vector<int32_t>& columns) {
  for (int32_t c : columns) {
    std::u16string x, y;
    parent.GetAsStringW(a, c, x);
    parent.GetAsStringW(b, c, y);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A rule of an open table and what it names, resolved.
struct TBmxLocalSession::TRuleCache {
  struct TRule {
    int16_t ChildSlot = 0;
    TBmxRelation* Child = nullptr;
    TBmxForeignKeyDef* Rule = nullptr;
    int32_t RuleNo = 0;
    std::vector<int32_t> ChildColumns;
    std::vector<int32_t> ParentColumns;
    int16_t ChildIndex = -1;
  };
  // Whether any open table has a rule at all: when none has, a write asks
  // nothing more.
  bool Any = false;
  std::array<bool, 257> Resolved{};
  std::array<std::vector<TRule>, 257> ByParent;
};

// The session's resolved rules, with those that point to `parent` in
// place. The caller holds the returned pointer while it acts on the rules:
// a cascade into another table may resolve that table's rules meanwhile,
// and a table opened or closed meanwhile drops the session's copy.
std::shared_ptr<TBmxLocalSession::TRuleCache> TBmxLocalSession::RulesCache(TBmxRelation& parent) {
  std::shared_ptr<TRuleCache> cache = ResolvedRules;
  if (!cache) {
    cache = std::make_shared<TRuleCache>();
    for (int16_t slot = 1; slot <= 254 && !cache->Any; ++slot) {
      TBmxRelation* child = TBmxRelationSlots::GetRelation(slot);
      cache->Any = child && child->GetActive() && child->GetIntegrityRuleCount() > 0;
    }
    ResolvedRules = cache;
  }
  const int32_t parentSlot = parent.GetRltnIdx();
  if (!cache->Any || parentSlot <= 0 || parentSlot > 256) return cache;
  std::vector<TRuleCache::TRule>& rules = cache->ByParent[std::size_t(parentSlot)];
  // A cached rule whose table left its slot, closed or read its rules
  // again unseen is resolved again.
  bool current = cache->Resolved[std::size_t(parentSlot)];
  for (const TRuleCache::TRule& r : rules)
    current = current && TBmxRelationSlots::GetRelation(r.ChildSlot) == r.Child && r.Child->GetActive() &&
              r.RuleNo < r.Child->GetIntegrityRuleCount() && r.Child->GetIntegrityRule(r.RuleNo) == r.Rule;
  if (current) return cache;
  rules.clear();
  for (int16_t slot = 1; slot <= 254; ++slot) {
    TBmxRelation* child = TBmxRelationSlots::GetRelation(slot);
    if (!child || !child->GetActive()) continue;
    for (int32_t i = 0; i < child->GetIntegrityRuleCount(); ++i) {
      TBmxForeignKeyDef* rule = child->GetIntegrityRule(i);
      if (!rule || FindRltnIdx(rule->GetParentTableName()) != int16_t(parentSlot)) continue;
      TRuleCache::TRule resolved;
      resolved.ChildSlot = slot;
      resolved.Child = child;
      resolved.Rule = rule;
      resolved.RuleNo = i;
      if (!ColumnNumbers(*child, ChildNames(*rule), resolved.ChildColumns) ||
          !ColumnNumbers(parent, ParentNames(*rule), resolved.ParentColumns))
        continue;
      resolved.ChildIndex = child->GetIndexNo("sys_FK" + rule->GetName());
      if (resolved.ChildIndex < 0 || !child->CheckIndexOpen(uint8_t(resolved.ChildIndex), true))
        resolved.ChildIndex = IndexOverColumns(*child, resolved.ChildColumns);
      rules.push_back(std::move(resolved));
    }
  }
  cache->Resolved[std::size_t(parentSlot)] = true;
  return cache;
}

int16_t TBmxLocalSession::CheckReferentialIntegrity(TBmxRelation& child, const TBmxForeignKeyDef& rule,
                                                    TConstRecordBuffer record) {
  std::vector<int32_t> childColumns, parentColumns;
  int16_t childIndex = child.GetIndexNo("sys_FK" + rule.GetName());
  if (!ColumnNumbers(child, ChildNames(rule), childColumns) || childIndex < 0 ||
      !child.CheckIndexOpen(uint8_t(childIndex), true)) {
    Services->SetLastError(err::IndexNotFound, rule.GetColumnNamesBmx());
    return -err::IndexNotFound;
  }
  const int16_t parentSlot = FindRltnIdx(rule.GetParentTableName());
  TBmxRelation* parent = parentSlot > 0 ? TBmxRelationSlots::GetRelation(parentSlot) : nullptr;
  int16_t parentIndex = -1;
  if (parent && ColumnNumbers(*parent, ParentNames(rule), parentColumns))
    parentIndex = IndexOverColumns(*parent, parentColumns);
  if (parentIndex < 0) {
    Services->SetLastError(err::IndexNotFound, rule.GetParentColumnNamesBmx());
    return -err::IndexNotFound;
  }
  const TBmxLongIndexInfo key = KeyFrom(child, record, childColumns, *parent, parentColumns, uint8_t(parentIndex));
  TBmxAccessor accessor(GetHandle(), uint16_t(parentSlot), "Integrity_Temp");
  bool exact = true;
  const int32_t found = accessor.LocateRecord2(uint8_t(parentIndex), key.data(), exact);
  if (found > 0 && exact) return 0;
  if (found < 0 && found != -err::RecNotFound) return int16_t(found);
  Services->SetLastError(err::NoParentRowFound, rule.GetName());
  return -err::NoParentRowFound;
}

bool TBmxLocalSession::HasDeleteIntegrityRules(TBmxRelation& parent) {
  if (ResolvedRules && !ResolvedRules->Any) return false;
  const std::shared_ptr<TRuleCache> cache = RulesCache(parent);
  if (!cache->Any) return false;
  const int32_t parentSlot = parent.GetRltnIdx();
  if (parentSlot <= 0 || parentSlot > 256) return false;
  return !cache->ByParent[std::size_t(parentSlot)].empty();
}

int16_t TBmxLocalSession::ExecuteDeleteIntegrityRules(TBmxRelation& parent, TConstRecordBuffer record,
                                                      bool checkOnly) {
  // Most databases have no rules: their writes do not even hold the cache.
  if (ResolvedRules && !ResolvedRules->Any) return 0;
  const std::shared_ptr<TRuleCache> cache = RulesCache(parent);
  if (!cache->Any) return 0;
  const int32_t parentSlot = parent.GetRltnIdx();
  if (parentSlot <= 0 || parentSlot > 256) return 0;
  for (const TRuleCache::TRule& r : cache->ByParent[std::size_t(parentSlot)]) {
    const TBmxReferentialAction action = r.Rule->GetDeleteAction();
    if (checkOnly ? action != traNone : action != traCascade) continue;
    if (r.ChildIndex < 0) continue;
    const TBmxLongIndexInfo key =
        KeyFrom(parent, record, r.ParentColumns, *r.Child, r.ChildColumns, uint8_t(r.ChildIndex));
    TBmxAccessor accessor(GetHandle(), r.Child->GetRltnIdx(), "DeleteIntegrity_Temp");
    bool exact = true;
    if (checkOnly) {
      const int32_t found = accessor.LocateRecord2(uint8_t(r.ChildIndex), key.data(), exact);
      if (found > 0 && exact) {
        Services->SetLastError(err::IntegrityViolated, r.Rule->GetName());
        return -err::IntegrityViolated;
      }
      continue;
    }
    int16_t result = r.Child->WaitWrite();
    if (result < 0) return result;
    for (;;) {
      exact = true;
      const int32_t found = accessor.LocateRecord2(uint8_t(r.ChildIndex), key.data(), exact);
      if (found <= 0 || !exact) {
        if (found < 0 && found != -err::RecNotFound) result = int16_t(found);
        break;
      }
      result = accessor.DeleteRecord();
      if (result < 0) break;
    }
    r.Child->EndWrite();
    if (result < 0) {
      Services->SetLastError(int16_t(-result), r.Rule->GetName());
      return result;
    }
  }
  return 0;
}

int16_t TBmxLocalSession::ExecuteUpdateIntegrityRules(TBmxRelation& parent, TConstRecordBuffer newRecord,
                                                      TConstRecordBuffer oldRecord, bool checkOnly) {
  // Most databases have no rules: their writes do not even hold the cache.
  if (ResolvedRules && !ResolvedRules->Any) return 0;
  const std::shared_ptr<TRuleCache> cache = RulesCache(parent);
  if (!cache->Any) return 0;
  const int32_t parentSlot = parent.GetRltnIdx();
  if (parentSlot <= 0 || parentSlot > 256) return 0;
  for (const TRuleCache::TRule& r : cache->ByParent[std::size_t(parentSlot)]) {
    const TBmxReferentialAction action = r.Rule->GetUpdateAction();
    if (checkOnly ? action != traNone : action != traCascade) continue;
    if (r.ChildIndex < 0 || SameKeyValues(parent, newRecord, oldRecord, r.ParentColumns)) continue;
    const TBmxLongIndexInfo key =
        KeyFrom(parent, oldRecord, r.ParentColumns, *r.Child, r.ChildColumns, uint8_t(r.ChildIndex));
    TBmxAccessor accessor(GetHandle(), r.Child->GetRltnIdx(), "UpdateIntegrity_Temp");
    bool exact = true;
    if (checkOnly) {
      const int32_t found = accessor.LocateRecord2(uint8_t(r.ChildIndex), key.data(), exact);
      if (found > 0 && exact) {
        Services->SetLastError(err::IntegrityViolated, r.Rule->GetName());
        return -err::IntegrityViolated;
      }
      continue;
    }
    int16_t result = r.Child->WaitWrite();
    if (result < 0) return result;
    for (;;) {
      exact = true;
      const int32_t found = accessor.LocateRecord2(uint8_t(r.ChildIndex), key.data(), exact);
      if (found <= 0 || !exact) {
        if (found < 0 && found != -err::RecNotFound) result = int16_t(found);
        break;
      }
      result = accessor.Edit();
      if (result < 0) break;
      for (std::size_t i = 0; i < r.ChildColumns.size() && result >= 0; ++i) {
        TBmxVariant value;
        parent.GetField(newRecord, r.ParentColumns[i], value);
        result = accessor.SetBmxVariant(r.ChildColumns[i], value);
      }
      if (result >= 0) result = accessor.Post();
      if (result < 0) {
        accessor.Cancel();
        break;
      }
    }
    r.Child->EndWrite();
    if (result < 0) {
      Services->SetLastError(int16_t(-result), r.Rule->GetName());
      return result;
    }
  }
  return 0;
}

// --- The end of a transaction ----------------------------------------------------------------------

int16_t TBmxLocalSession::EndTransaction(bool commit) {
  if (Services->GetIsolationLevel() == tilNone) return 0;
  for (int16_t slot = 1; slot <= 254; ++slot) {
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    if (!relation || !relation->GetActive()) continue;
    if (relation->CountReadLocks() > 0 || relation->CountWriteLocks() > 1) {
      Services->SetLastError(err::LocksPresent, relation->GetName());
      return -err::LocksPresent;
    }
  }
  Services->SetIsolationLevel(tilNone);
  // Every table ends its part, whatever another table answered: a table
  // left with its redo log and lock would be taken back by a later
  // take-over although the transaction was reported as ended.
  int16_t first = 0;
  int16_t firstNumber = 0;
  std::string firstDetail;
  auto note = [&](int16_t r) {
    if (r < 0 && first == 0) {
      first = r;
      firstNumber = Services->GetLastErrorNumber();
      firstDetail = Services->GetLastErrorDetail();
    }
  };
  std::vector<bmxtable::TBmxTable*> tables;
  for (int16_t slot = 1; slot <= 254; ++slot) {
    auto* table = dynamic_cast<bmxtable::TBmxTable*>(TBmxRelationSlots::GetRelation(slot));
    if (table && table->GetActive()) tables.push_back(table);
  }
  if (commit) {
    note(bmxtable::TBmxTable::CommitTransaction(tables));
  } else {
    for (bmxtable::TBmxTable* table : tables) note(table->UndoModifications());
  }
  for (int16_t slot = 1; slot <= 254; ++slot) {
    TBmxRelation* relation = TBmxRelationSlots::GetRelation(slot);
    if (!relation || !relation->GetActive()) continue;
    if (relation->CountWriteLocks() > 0) note(relation->EndWrite());
  }
  // A lock kept past the transaction goes to a session that waits for it,
  // whatever the early release draws: writers whose transactions follow
  // each other closely would otherwise keep a waiting reader out for its
  // whole wait. It goes after the transaction, never inside it, and this
  // session pauses until the waiters are in (a few pauses at most), so that
  // its next transaction does not take the lock back before them.
  std::vector<bmxtable::TBmxTable*> released;
  for (bmxtable::TBmxTable* table : tables)
    if (table->GetActive() && table->ReleaseKeptLockForWaiters()) released.push_back(table);
  constexpr int32_t kWaiterPauses = 4;
  for (int32_t pause = 0; pause < kWaiterPauses; ++pause) {
    if (std::none_of(released.begin(), released.end(), [](bmxtable::TBmxTable* t) { return t->WaitersLeft(); })) break;
    platform::Sleep(TBmxLockFile::WaitDelay);
  }
  if (first < 0 && firstNumber != 0) Services->SetLastError(int16_t(-firstNumber), firstDetail);
  return first;
}

}  // namespace brenmox
