#pragma once
// Table definitions as the engine interface passes them (records of
// brenmox.h) turned into the local session's lists, and back.

#include <cstdint>
#include <string>
#include <vector>

#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/tables/bmxspecs.h"

namespace brenmox {
class TBmxLocalSession;
class TBmxCheckDef;
}

namespace brenmox::bmxeng {

struct TTableDefinition {
  std::string Name;
  std::string LangDriver;
  brenmox::TBmxEncryptionMethod Method = brenmox::temDefault;
  int16_t Level = 5;
  int32_t Capacity = 0;
  std::vector<brenmox::TBmxFieldSpec> Fields;
  TBmxNamedDefs Keys;
  TBmxNamedDefs Checks;
  TBmxNamedDefs Rules;
};

// Reads a definition. Every text is read only within its field; a level
// outside 1 to 5 means 5. `presentLevel` is the level of the table being
// restructured (-1 when one is created): check conditions moving between
// levels 4 and 5 get the other level's brackets. False, with the last error
// set, for a definition that cannot be read (a missing record, a negative
// count, an unknown encryption method or referential action).
bool ReadTableDefinition(TBmxLocalSession& session, const ::TBmxTableInfo* info, int16_t fieldCount,
                         const ::TBmxFieldSpec* fields, int16_t keyCount, const ::TBmxKeySpec* keys,
                         int16_t checkCount, const ::TBmxCheckSpec* checks, int16_t ruleCount,
                         const ::TBmxIntegrityRuleSpec* rules, int16_t presentLevel, TTableDefinition& definition);

// The parent tables of foreign keys that the session did not have open,
// opened for a creation and closed again when this goes.
class TParentTables {
public:
  explicit TParentTables(TBmxLocalSession& session) : Session(session) {}
  ~TParentTables();
  TParentTables(const TParentTables&) = delete;
  TParentTables& operator=(const TParentTables&) = delete;
  void Open(const TBmxNamedDefs& rules);

private:
  TBmxLocalSession& Session;
  std::vector<int16_t> Slots;
};

// The brackets of a check condition for a table moving between levels 4
// and 5: "{" "}" at level 4 and below, "[" "]" at level 5.
std::u16string ConvertConditionBrackets(std::u16string text, int16_t fromLevel, int16_t toLevel);

}  // namespace brenmox::bmxeng
