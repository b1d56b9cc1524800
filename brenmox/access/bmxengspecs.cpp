/*
 * Checks the records a caller passes for a table and turns them into the lists of a
 * TTableDefinition, and keeps the parent tables of its foreign keys open meanwhile. Compile-time
 * assertions pin the record layouts first, because fields and keys are taken over with memcpy.
 * ReadTableDefinition then tests its arguments, settles the table level and reads fields, keys,
 * checks and rules in that order; the checks depend on the settled level. TParentTables can take
 * the resulting rule list and holds the session by reference, so the session must outlive it.
 */
#include "brenmox/access/bmxengspecs.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "brenmox/access/bmxeng.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

// The records of the interface are the engine's own, byte for byte: calls
// pass them through without converting.
#define BMX_SAME_FIELD(Type, Field)                                             \
  static_assert(offsetof(::Type, Field) == offsetof(brenmox::Type, Field) &&   \
                sizeof(::Type::Field) == sizeof(brenmox::Type::Field))
static_assert(sizeof(::TBmxFieldSpec) == sizeof(brenmox::TBmxFieldSpec));
BMX_SAME_FIELD(TBmxFieldSpec, FieldNo);
BMX_SAME_FIELD(TBmxFieldSpec, Name);
BMX_SAME_FIELD(TBmxFieldSpec, Options);
BMX_SAME_FIELD(TBmxFieldSpec, Expression);
BMX_SAME_FIELD(TBmxFieldSpec, Specification);
BMX_SAME_FIELD(TBmxFieldSpec, DataType);
BMX_SAME_FIELD(TBmxFieldSpec, Size);
BMX_SAME_FIELD(TBmxFieldSpec, Offset);
BMX_SAME_FIELD(TBmxFieldSpec, Length);
static_assert(sizeof(::TBmxCheckSpec) == sizeof(brenmox::TBmxCheckSpec));
BMX_SAME_FIELD(TBmxCheckSpec, Reserved);
BMX_SAME_FIELD(TBmxCheckSpec, Name);
BMX_SAME_FIELD(TBmxCheckSpec, Condition);
static_assert(sizeof(::TBmxIntegrityRuleSpec) == sizeof(brenmox::TBmxIntegrityRuleSpec));
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, Name);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, ParentTable);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, ParentColumns);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, ChildColumns);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, UpdateActionCopy);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, UpdateAction);
BMX_SAME_FIELD(TBmxIntegrityRuleSpec, DeleteAction);
#undef BMX_SAME_FIELD
// The engine keeps a key as its byte form (BmxKeySpecToBytes): the flag at
// 0, the name at 1, the definition at 42.
static_assert(sizeof(::TBmxKeySpec) == BmxKeySpecSize);
// The three parts adjoin without a gap: the name fills bytes 1 to 41 and the definition bytes 42
// to 297. A shift here would make BmxKeySpecFromBytes cut the key in the wrong places.
static_assert(offsetof(::TBmxKeySpec, Name) == 1 && sizeof(::TBmxKeySpec::Name) == 41);
static_assert(offsetof(::TBmxKeySpec, Definition) == 42 && sizeof(::TBmxKeySpec::Definition) == 256);
// The enumerations carry the engine's values.
static_assert(::temRijndael == int(brenmox::temRijndael) && ::temDefault == int(brenmox::temDefault));
static_assert(::tmlManaged == int(brenmox::tmlManaged) && ::tcsOem == int(brenmox::tcsOem));
static_assert(::tbmDelete == int(brenmox::tbmDelete) && ::tffBmx == int(brenmox::tffBmx));
static_assert(::dbtSingleFile == int(bmxservices::dbtSingleFile));
static_assert(::tilRepeatableRead == int(brenmox::tilRepeatableRead));
// Rule actions are cast by number in ReadTableDefinition, so both enumerations must agree.
static_assert(::traCascade == int(brenmox::traCascade));
// A field's DataType is copied as a bare number, so the values must match even where the names
// differ, as with bctAutoInc and bctRecordId.
static_assert(::bctGuid == brenmox::bctGuid && ::bctWideMemo == brenmox::bctWideMemo &&
              ::bctAutoInc == brenmox::bctRecordId && ::bctLargeInt == brenmox::bctHugeInt);

namespace {

// Gives back false so that a caller can record the error and leave in one return statement.
bool Fail(TBmxServices& services, std::string_view what) {
  services.SetLastError(err::UnknownError, what);  // "Unknown error" naming what was wrong
  return false;
}

}  // namespace

std::u16string ConvertConditionBrackets(std::u16string text, int16_t fromLevel, int16_t toLevel) {
  // Only crossing the border between 4 and 5 changes anything: from 4 to 5 "{Qty} > 0" becomes
  // "[Qty] > 0", while from 2 to 4 the text comes back as it was. Each bracket is swapped one for
  // one, so the length stays the same.
  if (fromLevel < 5 && toLevel > 4) {
    for (char16_t& c : text) c = c == u'{' ? u'[' : c == u'}' ? u']' : c;
  } else if (fromLevel > 4 && toLevel < 5) {
    for (char16_t& c : text) c = c == u'[' ? u'{' : c == u']' ? u'}' : c;
  }
  return text;
}

bool ReadTableDefinition(TBmxLocalSession& session, const ::TBmxTableInfo* info, int16_t fieldCount,
                         const ::TBmxFieldSpec* fields, int16_t keyCount, const ::TBmxKeySpec* keys,
                         int16_t checkCount, const ::TBmxCheckSpec* checks, int16_t ruleCount,
                         const ::TBmxIntegrityRuleSpec* rules, int16_t presentLevel, TTableDefinition& definition) {
  TBmxServices& services = *session.GetServices();
  if (!info) return Fail(services, "no table information");
  // Must come before the resize below, where a count of -1 cast to size_t would ask for an
  // enormous vector.
  if (fieldCount < 0 || keyCount < 0 || checkCount < 0 || ruleCount < 0)
    return Fail(services, "a negative count of definitions");
  // A null array is accepted as long as its count is 0.
  if ((fieldCount > 0 && !fields) || (keyCount > 0 && !keys) || (checkCount > 0 && !checks) ||
      (ruleCount > 0 && !rules))
    return Fail(services, "definitions missing");
  if (info->EncryptionMethod > ::temRijndael) return Fail(services, "unknown encryption method");

  definition.Name = FieldText(info->TableName);
  definition.LangDriver = FieldText(info->LangDriver);
  definition.Method = brenmox::TBmxEncryptionMethod(info->EncryptionMethod);
  // The checks below use this settled level, not the caller's number: with TableLevel 9 and
  // presentLevel 4 the level is 5, and braces are converted.
  definition.Level = info->TableLevel >= 1 && info->TableLevel <= 5 ? info->TableLevel : int16_t(5);
  definition.Capacity = info->Capacity;

  // Fields is resized, but keys, checks and rules are appended, so the definition passed in should
  // be a fresh one.
  definition.Fields.resize(std::size_t(fieldCount));
  for (int16_t i = 0; i < fieldCount; ++i) {
    brenmox::TBmxFieldSpec& spec = definition.Fields[std::size_t(i)];
    // The terminators go into the copy, so the caller's const record stays untouched.
    std::memcpy(&spec, &fields[i], sizeof spec);
    // A text that fills its field is cut before the field's last byte.
    spec.Name[sizeof spec.Name - 1] = '\0';
    spec.Expression[sizeof spec.Expression - 1] = '\0';
    spec.Specification[sizeof spec.Specification - 1] = '\0';
  }
  for (int16_t i = 0; i < keyCount; ++i) {
    std::array<uint8_t, BmxKeySpecSize> bytes{};
    std::memcpy(bytes.data(), &keys[i], bytes.size());
    const brenmox::TBmxKeySpec key = BmxKeySpecFromBytes(bytes);
    definition.Keys.Add(std::make_unique<TBmxCandidateKeyDef>(key.Name, std::string_view(key.Columns), key.Primary));
  }
  for (int16_t i = 0; i < checkCount; ++i) {
    std::u16string condition = FieldTextW(checks[i].Condition);
    // The test keeps creation out: -1 is also below 5, so without it a new level 5 table would
    // have its braces replaced.
    if (presentLevel > 0) condition = ConvertConditionBrackets(std::move(condition), presentLevel, definition.Level);
    definition.Checks.Add(std::make_unique<TBmxCheckDef>(
        FieldText(checks[i].Name), TBmxCondition::CreateCondition(&services, condition, definition.Level)));
  }
  for (int16_t i = 0; i < ruleCount; ++i) {
    const ::TBmxIntegrityRuleSpec& rule = rules[i];
    // Failing here leaves the fields, keys, checks and earlier rules already filled in, so a
    // caller must not use the definition after false.
    if (rule.UpdateAction < ::traNone || rule.UpdateAction > ::traCascade || rule.DeleteAction < ::traNone ||
        rule.DeleteAction > ::traCascade)
      return Fail(services, "unknown referential action");
    // The column views point at results of FieldText that live until this whole statement ends,
    // which covers the constructor call.
    definition.Rules.Add(std::make_unique<TBmxForeignKeyDef>(
        FieldText(rule.Name), std::string_view(FieldText(rule.ChildColumns)), FieldText(rule.ParentTable),
        std::string_view(FieldText(rule.ParentColumns)), brenmox::TBmxReferentialAction(rule.UpdateAction),
        brenmox::TBmxReferentialAction(rule.DeleteAction)));
  }
  return true;
}

TParentTables::~TParentTables() {
  // Closes in the reverse order of opening, and only the slots that Open recorded.
  for (auto it = Slots.rbegin(); it != Slots.rend(); ++it) Session.CloseRelation(*it, true, true);
}

void TParentTables::Open(const TBmxNamedDefs& rules) {
  for (int32_t i = 0; i < rules.GetCount(); ++i) {
    const auto* rule = dynamic_cast<const TBmxForeignKeyDef*>(rules.GetNamedDef(i));
    // A parent the session already has open is not recorded, so the destructor leaves it open for
    // its other users.
    if (!rule || Session.FindRltnIdx(rule->GetParentTableName()) > 0) continue;
    const int16_t slot = Session.TryOpenTable(platform::AnsiToWide(rule->GetParentTableName()), u"",
                                              0xF8FF, false, true);
    // A parent that does not open is passed over without a result to the caller, and the loop goes
    // on with the next rule.
    if (slot > 0) Slots.push_back(slot);
  }
}

}  // namespace brenmox::bmxeng
