#pragma once
// What every kind of Valdrin database shares below its tables: the moving of
// one field between a record buffer and an application buffer, the byte
// comparison of records, the navigation request that record stores and
// indexes answer, the two message boxes of the engine and the design-mode
// flag.
//
// A memory record buffer is the null-flag bitmap (one bit per field, set for
// null) followed by every field at its memory offset, as TVldFieldDefs lays
// it out. The application buffer of GetFieldData / SetFieldData holds the
// value in the data-set field format: a 1-byte integer travels as int16, an
// unsigned 32-bit integer as int64, a single and an extended as a double;
// everything else as the field's own bytes.

#include <cstdint>
#include <functional>
#include <string>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldFieldDefs;

// TODO(lead): move to foundation (vldtypes.h) beside TVldGetRecordMode.
// One navigation step, asked of a record store or an index and answered in
// place. Rules every store and index keeps:
//  - an empty table answers grrEOF whatever the request;
//  - BeforeFirst: grmNext reaches the first record (BeforeFirst cleared),
//    grmPrior answers grrBOF, grmCurrent grrError;
//  - AfterLast: grmPrior reaches the last record (AfterLast cleared),
//    grmNext answers grrEOF, grmCurrent grrError;
//  - otherwise from RecordID: grmCurrent re-reads it (grrError when it is
//    gone), grmNext / grmPrior move one record (grrEOF / grrBOF at the ends);
//  - on grrOK the record is in RecordBuffer and RecordID names it.
struct TVldNavigationInfo {
  TVldGetRecordMode GetRecordMode = grmCurrent;
  // The index whose order applies; -1 for the store's own order.
  int32_t IndexID = -1;
  TVldPageItemID RecordID;
  // Owned by the caller; at least the table's record buffer size. May be
  // nil when only the position is wanted.
  void* RecordBuffer = nullptr;
  bool BeforeFirst = false;
  bool AfterLast = false;
  TVldGetRecordResult GetRecordResult = grrOK;
};

// Set by the host while a form designer runs. It relaxes a few checks: a
// table without fields, a record size of 0, errors while a disk session
// disconnects.
extern bool IsDesignMode;

// False when the field is null (Buffer untouched); else true, and the value
// is copied into Buffer unless Buffer is nil. BLOB fields copy nothing.
// 10000 for a field number outside the definitions; 10002 when the field's
// place does not lie inside the record the definitions describe.
bool GetFieldData(int32_t FieldNo, const TVldFieldDefs& FieldDefs, void* Buffer, const void* RecordBuffer);
// Nil Buffer, or an empty text (first character 0): the field becomes null
// and nothing is copied. Otherwise the null flag is cleared and the value
// stored. 10004 for a field number outside the definitions; 10002 as above.
void SetFieldData(int32_t FieldNo, const TVldFieldDefs& FieldDefs, const void* Buffer, void* RecordBuffer);
// True when the first Size bytes are equal. 10122 / 10123 for a nil buffer.
bool CompareRecordBuffers(const void* Buffer1, const void* Buffer2, int32_t Size);

// Modal message boxes with the single button OK. The engine has no windows
// of its own: the component layer installs the handler that shows them
// (through platform::Ui()); without one the text goes to standard error.
enum class TVldMessageKind { Error, Warning };
using TVldMessageHandler = std::function<void(TVldMessageKind Kind, const std::string& Text)>;
void SetVldMessageHandler(TVldMessageHandler Handler);
void ShowErrorMessage(const std::string& Text);
void ShowWarningMessage(const std::string& Text);

// Gives the foundation's cursor base this unit's field transfer (and keeps
// any other registered engine service). Call once at start-up.
void RegisterVldFieldTransfer();

}  // namespace valdrin
