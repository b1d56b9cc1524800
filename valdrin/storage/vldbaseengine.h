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
