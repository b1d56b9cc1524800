#pragma once
// What the data-access components share: their exceptions and the one rule
// that turns a failed engine call into an exception; the data types of the
// component field definitions and their maps to the platform's field types
// and the engine's column types; the process-wide list of database
// components and the callbacks every session and cursor of a component
// gets; progress as a percentage; expression evaluation; and the text
// helpers of the data set and the table component.
//
// The components reach the engine only through the C interface of
// brenmox.h (and the procedural language only through bmxjobintf.h).
//
// Lock order: the database-component list's lock is taken alone; the
// callbacks hold it while they call into a component, and a component
// never takes it again except through the list's own (recursive) lock.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/classes.h"
#include "platform/db/dberrors.h"
#include "platform/db/dbtypes.h"
#include "platform/db/threadlist.h"
#include "platform/variant.h"

namespace brenmox {

class TBmxDatabase;
class TBmxDataSet;
class TBmxFieldDef;

// --- Exceptions -------------------------------------------------------------------
// A failed engine call: the interface's result code and the session's last
// error number at the time (0 when it had none).
class EBrenmoxError : public platform::EDatabaseError {
public:
  EBrenmoxError(int16_t ResultCode, int16_t ErrorCode, const std::string& Message)
      : EDatabaseError(Message), ResultCode(ResultCode), ErrorCode(ErrorCode) {}
  static EBrenmoxError CreateFmt(int16_t ResultCode, int16_t ErrorCode, std::string_view Fmt,
                                 std::initializer_list<std::string_view> Args) {
    return EBrenmoxError(ResultCode, ErrorCode, platform::FormatText(Fmt, Args));
  }
  int16_t ResultCode;
  int16_t ErrorCode;
};

// An expression that did not compile or evaluate: the expression, the
// session's text up to the error position, and the session's error text.
class EBrenmoxExpressionError : public EBrenmoxError {
public:
  EBrenmoxExpressionError(int16_t ResultCode, int16_t ErrorCode, std::u16string Expression,
                          std::u16string ExpressionToError, std::string Detail, const std::string& Message)
      : EBrenmoxError(ResultCode, ErrorCode, Message),
        Expression(std::move(Expression)),
        ExpressionToError(std::move(ExpressionToError)),
        Detail(std::move(Detail)) {}
  std::u16string Expression;
  std::u16string ExpressionToError;
  std::string Detail;
};

// Raises for a negative Code (see BmxDatabaseError); nothing otherwise.
void CheckBmxResult(int32_t Code, int16_t Session, std::string_view Fmt,
                    std::initializer_list<std::string_view> Args = {});
// Msg says what was being done. Codes -108 to -105 (the session is not
// reachable) give EDatabaseError "Msg: code message" without asking the
// session; otherwise EBrenmoxError with the session's last error: "Msg:
// last error" for -100, "Msg: code message. last error" for any other
// code; without a last error "Msg: code message" (for -100 "Msg: ").
[[noreturn]] void BmxDatabaseError(int16_t Session, const std::string& Msg, int32_t Code);
[[noreturn]] void BmxDatabaseErrorFmt(int16_t Session, std::string_view Fmt,
                                      std::initializer_list<std::string_view> Args, int32_t Code);
// EBrenmoxExpressionError with the message "code message CR LF expression
// CR LF Hinter CR LF text to the error CR LF last error".
[[noreturn]] void BmxExpressionError(int16_t Session, const std::u16string& Expression, int32_t Code);

// --- Data types -------------------------------------------------------------------
enum TBmxDataType : uint8_t {
  dtUnknown, dtString, dtInteger, dtSmallInt, dtFloat, dtByte, dtBoolean, dtDate, dtMemo, dtEnum, dtAutoInc,
  dtLink, dtBlob, dtTime, dtRelation, dtDateTime, dtWideString, dtWideMemo, dtLargeInt, dtGuid,
};
inline constexpr int32_t BmxDataTypeCount = 20;

// The maps look only at the low 7 bits of their argument.
int16_t GetEngDataTypeFromBmxDataType(int32_t DataType);
platform::TFieldType GetFieldTypeFromBmxDataType(int32_t DataType);
TBmxDataType GetBmxDataTypeFromFieldType(int32_t FieldType);
int16_t GetEngDataTypeFromFieldType(int32_t FieldType);
TBmxDataType BmxDataTypeFromEngineType(int32_t EngineType);

// --- Events -------------------------------------------------------------------------
// Asked for the key of an encrypted table; Retry true tries again with Key.
using TBmxPasswordEvent =
    std::function<void(platform::TObject* Sender, const std::string& TableName, std::u16string& Key, bool& Retry)>;
using TBmxProgressEvent = std::function<void(platform::TObject* Sender, int32_t Percent, bool& Stop)>;

// --- The database-component list --------------------------------------------------
// Every TBmxDatabase joins it while it exists. The lookups read it without
// the lock (components are used from one thread at a time); the callbacks
// lock it.
platform::TThreadList<TBmxDatabase>& BmxDatabaseList();
TBmxDatabase* GetBmxDatabase(int32_t Index);
// By DatabaseName, ignoring case.
TBmxDatabase* FindBmxDatabase(const std::string& Name);
int32_t IndexOfOtherDatabase(const std::string& Name, const TBmxDatabase* Except);

// --- Progress and passwords -----------------------------------------------------------
// The data set whose OnProgress hears the progress of the engine operation
// the calling thread runs (nullptr: none).
void SetProgressingDataSet(TBmxDataSet* DataSet);
TBmxDataSet* GetProgressingDataSet();
// The progress callback handed to engine operations: Done * 100 div Total
// (100 for a Total of 0) to the data set's OnProgress; 1 when the handler
// set Stop, else 0.
int16_t ProgressFunc(int32_t Done, int32_t Total);
// The process-wide password handler, asked when the session's component
// has none.
void SetGlobalOnPassword(TBmxPasswordEvent Handler);
TBmxPasswordEvent GetGlobalOnPassword();
// The engine's password callback of every session a TBmxDatabase makes:
// the component's OnPassword (or the process-wide handler) is asked; 0
// with the key (at most 80 characters) in KeyBuffer when it asks to retry,
// else 1.
int16_t DatabasePasswordCallback(int16_t Session, const char* TableName, char16_t* KeyBuffer);
// The engine's notice that a record of a cursor was deleted (and which
// record moved into its place), passed to the data set on that cursor.
void TableChangedCallback(int16_t Session, int16_t TableHandle, int32_t RecordNo, int32_t MovedRecordNo);

// --- Expressions ----------------------------------------------------------------------
// Evaluates Expression against the current records of TableHandles; Result
// gets the value (Null for a null value; unchanged for a type without a
// variant form).
void SolveExpression(int16_t Session, const std::vector<int16_t>& TableHandles, int32_t ObjectId,
                     platform::Variant& Result, const std::u16string& Expression);

// --- Text helpers ---------------------------------------------------------------------
// Value as a literal of the engine's expression language for a column of
// DataType. Every text-like value is quoted in single quotes with quotes
// inside doubled, and a number is converted as a number, so a value can
// never change the expression it is put into (EConvertError for a value
// that is no number of a numeric column).
void FieldValueToLiteral(const platform::Variant& Value, TBmxDataType DataType, int32_t Precision,
                         std::u16string& Text);
void FieldValueToLiteral(const platform::Variant& Value, const TBmxFieldDef& FieldDef, std::u16string& Text);
// TableName when it is a rooted path, else Directory with a path delimiter
// and TableName; ".dat" added when there is no extension.
void GetTableFileName(const std::string& Directory, const std::string& TableName, std::string& Path);
// "a:b;$c;d" becomes "${a}:b,$c,${d}"; empty text or text beginning with
// "(" stays.
void ConvertFieldSpec(const std::string& Spec, std::string& Result);
// The item from the 1-based Position to the next "," outside single and
// double quotes (quotes kept); Position moves past the comma. Whether the
// item is not empty. Past the end: empty item, false.
bool NextListItem(std::string_view Text, int32_t& Position, std::string& Item);
// The items of a relation column's text: the parts between "/", empty
// parts left out.
std::vector<std::string> SplitRelationText(std::string_view Text);

}  // namespace brenmox
