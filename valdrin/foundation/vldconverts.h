#pragma once
// The three type systems of the engine and how they map onto each other:
// declared field types, storage types and the field types of the data-set
// layer, all through one table of type names. Also the engine's date and
// time numbers, the ISO date and time texts and the LIKE pattern matchers.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/db/dbtypes.h"
#include "valdrin/foundation/vldtypes.h"

namespace platform {
class TField;
}

namespace valdrin {

// The field types of the data-set layer that the engine's components expose
// are the platform's own (with the ordinals that layer gives them), so that
// a field's DataType goes into these mappings as it is.
using TFieldType = platform::TFieldType;
using enum platform::TFieldType;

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

// --- Copying a field's value ---------------------------------------------------
// Copies Source's value into Dest, by the first case that applies:
//  1. Source holds variable bytes: when the two values differ, Dest gets
//     Source's bytes as they are (a null Source clears Dest).
//  2. Source is a 64-bit integer field: a null clears Dest, else Dest gets
//     the 64-bit value.
//  3. Both are BLOB fields: Source's BLOB is copied into Dest's, without
//     the 8-byte header a graphic carries (16-bit 1, 16-bit 0x0100, 32-bit
//     length of the rest) when Source begins with one.
//  4. Source holds wide text and Dest is a BLOB: the text's UTF-16 code
//     units, two bytes each, no terminator.
//  5. Dest holds wide text and Source is a BLOB: the BLOB's bytes as UTF-16
//     code units (an odd last byte is dropped).
//  6. Dest is a 64-bit integer field: Source's integer value (a null
//     Source clears Dest).
//  7. Otherwise Dest takes Source's value (TField::Assign).
// Both fields' data sets must be able to read (Source) and write (Dest).
void AssignField(platform::TField* Source, platform::TField* Dest);

// --- LIKE ------------------------------------------------------------------------
// "%" stands for any run of characters (also none), "_" for one character;
// with UseEscape, EscapeChar makes the next pattern character literal.
// Characters compare by the fixed collation, folding case when asked.
bool IsStrMatchPattern(std::string_view Str, std::string_view Pattern, bool UseEscape, char EscapeChar,
                       bool CaseInsensitive);
bool IsWideStrMatchPattern(std::u16string_view Str, std::u16string_view Pattern, bool UseEscape,
                           char16_t EscapeChar, bool CaseInsensitive);

}  // namespace valdrin
