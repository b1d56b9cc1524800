#pragma once
// The three type systems of the engine and how they map onto each other:
// declared field types, storage types and the field types of the data-set
// layer, all through one table of type names. Also the engine's date and
// time numbers, the ISO date and time texts and the LIKE pattern matchers.

#include <cstdint>
#include <string>
#include <string_view>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

// The field types of the data-set layer that the engine's components expose,
// in the order (and so with the ordinals) that layer gives them.
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat,
  ftCurrency, ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes,
  ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT,
  ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd,
};

// --- Type mappings (the first row of the type-name table that matches) ----
TVldBaseFieldType AdvancedFieldTypeToBaseFieldType(TVldAdvancedFieldType aft);
TVldAdvancedFieldType BaseFieldTypeToAdvancedFieldType(TVldBaseFieldType bft);
// Raises 30289 for a field type the engine has no declared type for.
TVldAdvancedFieldType FieldTypeToVldAdvFieldType(TFieldType FieldType);
TFieldType VldAdvFieldTypeToFieldType(TVldAdvancedFieldType aft);
std::string AftToStr(TVldAdvancedFieldType aft);
std::string BftToStr(TVldBaseFieldType bft);
std::string FtToStr(TFieldType FieldType);
// By name, ignoring case; aftUnknown for an unknown name.
TVldAdvancedFieldType StrToAft(std::string_view Name);

// --- Predicates ------------------------------------------------------------
bool IsBLOBFieldType(TVldBaseFieldType bft);
bool IsBLOBFieldType(TVldAdvancedFieldType aft);
bool IsStringFieldType(TVldBaseFieldType bft);
bool IsStringFieldType(TVldAdvancedFieldType aft);
bool IsWideStringFieldType(TVldBaseFieldType bft);
bool IsWideStringFieldType(TVldAdvancedFieldType aft);
bool IsBytesFieldType(TVldBaseFieldType bft);
bool IsBytesFieldType(TVldAdvancedFieldType aft);
bool IsNumericFieldType(TVldBaseFieldType bft);
bool IsNumericFieldType(TVldAdvancedFieldType aft);
bool IsDateTimeFieldType(TVldBaseFieldType bft);
bool IsDateTimeFieldType(TVldAdvancedFieldType aft);
bool IsAutoincFieldType(TVldAdvancedFieldType aft);
bool IsSizebleFieldType(TVldAdvancedFieldType aft);
bool IsConvertableFieldType(TVldAdvancedFieldType aft);
// Not part of the name table: the integer storage kinds.
bool IsIntegerFieldType(TVldBaseFieldType bft);
bool IsSignedIntegerFieldType(TVldBaseFieldType bft);
bool IsFloatFieldType(TVldBaseFieldType bft);

// --- Engine date and time ----------------------------------------------------
// The platform date-time is a double of days since 1899-12-30 (engine day
// 693594) whose fraction is the time of day; for days before that one the
// value is negative and the fraction still counts forward from midnight.
double VldDateToDate(int32_t Date);
// Raises EVldRangeError outside the 32-bit day range.
int32_t DateToVldDate(double DateTime);
double VldTimeToTime(int32_t Time);
int32_t TimeToVldTime(double DateTime);
double VldDateTimeToDateTime(const TVldDateTime& DateTime);
TVldDateTime DateTimeToVldDateTime(double DateTime);

// --- ISO texts -----------------------------------------------------------------
// "yyyy-mm-dd", "hh:nn:ss" and "yyyy-mm-dd hh:nn:ss" (any one separator,
// also "T", between the groups; at most one character after the last group).
// False for another shape, leaving the output alone; an impossible date or
// time (month 13, hour 25) raises EVldConvertError.
bool ISODateStrToDate(std::string_view Text, double& Date);
bool ISOTimeStrToTime(std::string_view Text, double& Time);
bool ISOTimeStampStrToDateTime(std::string_view Text, double& DateTime);

// --- LIKE ------------------------------------------------------------------------
// "%" stands for any run of characters (also none), "_" for one character;
// with UseEscape, EscapeChar makes the next pattern character literal.
// Characters compare by the fixed collation, folding case when asked.
bool IsStrMatchPattern(std::string_view Str, std::string_view Pattern, bool UseEscape, char EscapeChar,
                       bool CaseInsensitive);
bool IsWideStrMatchPattern(std::u16string_view Str, std::u16string_view Pattern, bool UseEscape,
                           char16_t EscapeChar, bool CaseInsensitive);

}  // namespace valdrin
