#pragma once
// The enumerations and small records that the data-access classes share:
// field types, data-set states, data events, bookmark flags, the options of
// searches, filters and indexes, and the native buffer forms of field
// values. Kept free of classes so that any header may include it.
//
// Native buffer forms: what a data set's GetFieldData writes and its
// SetFieldData reads for a field, byte for byte in the record buffer.
//
//   type                          native form
//   ftString, ftFixedChar         8-bit text (Windows-1252), zero-terminated,
//                                 at most Size characters (Size + 1 bytes)
//   ftGuid                        the same, 38 characters "{...}"
//   ftWideString                  UTF-16 code units, zero-terminated, at
//                                 most Size units ((Size + 1) * 2 bytes)
//   ftSmallint                    int16_t
//   ftWord                        uint16_t
//   ftBoolean                     int16_t, 0 false, anything else true
//   ftInteger, ftAutoInc          int32_t
//   ftLargeint                    int64_t
//   ftFloat, ftCurrency, ftBCD    double
//   ftDate                        int32_t days; 0001-01-01 is day 1, so
//                                 TDateTime 0 (1899-12-30) is day 693594
//   ftTime                        int32_t milliseconds since midnight
//   ftDateTime                    double: days as above * 86400000 plus the
//                                 milliseconds of the day (a linear count,
//                                 also before 1899)
//   ftTimeStamp                   TSQLTimeStamp (below), 16 bytes
//   ftBytes                       Size bytes
//   ftVarBytes                    uint16_t length, then Size bytes
//   BLOB types                    nothing in the record; read and written
//                                 through the data set's BLOB streams
//
// The value form that a field asks for when it does not want the native
// one (TDataSet::GetFieldData with NativeFormat false): a TDateTime double
// for ftDate, ftTime, ftDateTime and ftTimeStamp, and a std::u16string for
// ftWideString; every other type has one form only.

#include <cstdint>
#include <vector>

#include "platform/db/smallset.h"

namespace platform {

// The field types in the toolkit's order; the ordinal is what messages
// print and what callers store, so the order never changes.
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat,
  ftCurrency, ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes,
  ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT,
  ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd,
};

// Data fields hold stored values; calculated and lookup fields are filled
// by the data set whenever a record is read; internal calculated fields are
// calculated once and kept in the record like data.
enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

enum TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter,
  dsNewValue, dsOldValue, dsBlockRead, dsInternalCalc,
};

// What a data set tells its data sources and links. The argument of
// deFieldChange, deRecordChange and deFocusControl is a field (or none), of
// deDataSetScroll the number of records the window moved by.
enum TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange,
  deUpdateRecord, deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange,
  deFocusControl, deDisabledStateChange,
};

// Where a record buffer stands: on a stored record, before the first or
// after the last (a buffer of an empty or an appended record), or a record
// being inserted.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };

enum TResyncModeItem : uint8_t { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeItem>;

enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption>;

enum TFilterOption : uint8_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption>;

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// The bit of each option is its ordinal: primary 0, unique 1, descending 2,
// case-insensitive 3.
enum TIndexOption : uint8_t { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained };
using TIndexOptions = TSet<TIndexOption>;

enum TFieldAttribute : uint8_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TSet<TFieldAttribute>;

enum TProviderFlag : uint8_t { pfInUpdate, pfInWhere, pfInKey, pfHidden };
using TProviderFlags = TSet<TProviderFlag>;

enum TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
// What an error handler of Post, Edit or Delete asks for.
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

struct TSQLTimeStamp {
  int16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // milliseconds
  friend bool operator==(const TSQLTimeStamp&, const TSQLTimeStamp&) = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16);

// A bookmark's bytes as the data set made them (BookmarkSize long); empty
// means no bookmark.
using TBookmark = std::vector<uint8_t>;
using TRecordBuffer = uint8_t*;

// The day number of TDateTime 0 in the native date form, and a day in
// milliseconds.
inline constexpr int32_t DateDelta = 693594;
inline constexpr int32_t MSecsPerDay = 86400000;

}  // namespace platform
