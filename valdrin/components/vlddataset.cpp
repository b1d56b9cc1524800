/*
 * Joins the platform's data set machinery to a Valdrin local cursor held in FHandle. Opening takes
 * a database reference, obtains a cursor, turns its definitions into fields and allocates key
 * buffers; closing undoes this in reverse order. Reads, edits and searches point the cursor at a
 * record buffer, put its position where the window expects it and hand the work on. Besides that
 * general way there are quick ones that must give the same results: stepping with read-ahead,
 * direct field reads from the record, and runs of appended or updated rows with a begin, per-row
 * calls and an end.
 */
#include "valdrin/components/vlddataset.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/fields.h"
#include "platform/db/stringlist.h"
#include "platform/finally.h"
#include "valdrin/foundation/vldconst.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/vldstrutils.h"
#include "valdrin/storage/vlddisktabledata.h"
#include "valdrin/storage/vldtabledata.h"
#include "valdrin/storage/vldtableservices.h"
#include "valdrin/storage/vldtempengine.h"

namespace valdrin {

using namespace platform;

namespace {

// Folds byte by byte through the foundation's upper-case table, so texts of different byte length
// are unequal at once. The database name "memory" matches "MEMORY" this way.
bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  const TVldCharTable& upper = ToUpperChars();
  for (size_t i = 0; i < A.size(); ++i)
    if (upper[static_cast<uint8_t>(A[i])] != upper[static_cast<uint8_t>(B[i])]) return false;
  return true;
}

// Room for one field's value in either form: on the stack for the usual
// sizes, on the heap for long texts.
class TFieldRoom {
public:
  // Sixteen spare bytes are added to the asked size, and a negative size counts as zero. A size of
  // 80 needs 96 bytes and stays on the stack; 81 needs 97 and goes to the heap. Either room starts
  // zeroed, and SetFieldData relies on that: it copies just a text's own bytes, and the zeros
  // behind them end and pad the value.
  explicit TFieldRoom(int64_t Size) {
    const size_t size = static_cast<size_t>(std::max<int64_t>(Size, 0)) + 16;
    if (size > sizeof(FSmall)) {
      FLarge.assign(size, 0);
      FData = FLarge.data();
    }
  }
  uint8_t* Data() { return FData; }

private:
  alignas(8) uint8_t FSmall[96] = {};
  std::vector<uint8_t> FLarge;
  // While the value fits, this points into the object itself, so a room has to stay where it was
  // made: a copy would still point at the first object's bytes.
  uint8_t* FData = FSmall;
};

// One runner serves the whole process, made on first use. It is empty until SetStatementRunner
// fills it, and PSExecuteStatement raises as long as it is.
TVldDataSet::TStatementRunner& StatementRunner() {
  static TVldDataSet::TStatementRunner runner;
  return runner;
}

// The integer a native buffer of a platform integer type holds.
int64_t NativeInteger(TFieldType Type, const void* Buffer) {
  // Platform booleans are 16 bits wide and are read as small integers. The same two bytes FF FF
  // give -1 for ftSmallint and 65535 for ftWord. The copies by memcpy allow a buffer of any
  // alignment.
  switch (Type) {
    case ftSmallint:
    case ftBoolean: {
      int16_t v;
      std::memcpy(&v, Buffer, 2);
      return v;
    }
    case ftWord: {
      uint16_t v;
      std::memcpy(&v, Buffer, 2);
      return v;
    }
    case ftInteger:
    case ftAutoInc: {
      int32_t v;
      std::memcpy(&v, Buffer, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, Buffer, 8);
      return v;
    }
  }
}

// The counterpart of NativeInteger. Narrowing keeps the low bits, which is why ftWord can share
// the signed 16-bit branch: 65535 becomes -1, is stored as FF FF, and NativeInteger reads it back
// as 65535. Nothing here checks that a value fits; the high bits are dropped.
void StoreNativeInteger(TFieldType Type, int64_t Value, void* Buffer) {
  switch (Type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord: {
      const auto v = static_cast<int16_t>(Value);
      std::memcpy(Buffer, &v, 2);
      break;
    }
    case ftInteger:
    case ftAutoInc: {
      const auto v = static_cast<int32_t>(Value);
      std::memcpy(Buffer, &v, 4);
      break;
    }
    default: std::memcpy(Buffer, &Value, 8);
  }
}

// Decides in GetFieldData and SetFieldData whether a value goes through a 64-bit integer or is
// copied byte for byte. Logical belongs here because its transfer form is a 16-bit integer.
bool IsIntegerEngineType(TVldBaseFieldType T) {
  return T == bftSignedInt8 || T == bftUnsignedInt8 || T == bftSignedInt16 || T == bftUnsignedInt16 ||
         T == bftSignedInt32 || T == bftUnsignedInt32 || T == bftSignedInt64 || T == bftLogical;
}

// The integer the engine's transfer form of a field holds (the engine
// widens the 8-bit signed kind to 16 bits and the unsigned 32-bit kind to
// 64 bits).
int64_t EngineInteger(const TVldFieldDef& Def, const uint8_t* P) {
  // The advanced type is asked before the base type, since for these two kinds the transfer form
  // has another width than the base type tells.
  if (Def.AdvancedType == aftShortint) {
    int16_t v;
    std::memcpy(&v, P, 2);
    return v;
  }
  if (Def.AdvancedType == aftCardinal) {
    int64_t v;
    std::memcpy(&v, P, 8);
    return v;
  }
  switch (Def.BaseType) {
    case bftSignedInt8: return static_cast<int8_t>(P[0]);
    case bftUnsignedInt8: return P[0];
    case bftSignedInt16:
    case bftLogical: {
      int16_t v;
      std::memcpy(&v, P, 2);
      return v;
    }
    case bftUnsignedInt16: {
      uint16_t v;
      std::memcpy(&v, P, 2);
      return v;
    }
    case bftSignedInt32: {
      int32_t v;
      std::memcpy(&v, P, 4);
      return v;
    }
    case bftUnsignedInt32: {
      uint32_t v;
      std::memcpy(&v, P, 4);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, P, 8);
      return v;
    }
  }
}

void StoreEngineInteger(const TVldFieldDef& Def, int64_t Value, uint8_t* P) {
  // Must mirror EngineInteger: whatever width is written here is the width read back there, so the
  // two change together.
  if (Def.AdvancedType == aftShortint) {
    const auto v = static_cast<int16_t>(Value);
    std::memcpy(P, &v, 2);
    return;
  }
  if (Def.AdvancedType == aftCardinal) {
    std::memcpy(P, &Value, 8);
    return;
  }
  // Any nonzero value becomes 1, so a platform boolean of -1 is stored as 1. The copy below takes
  // at most 8 bytes, the size of Value, even if the definition names a larger memory size.
  if (Def.BaseType == bftLogical) Value = Value != 0 ? 1 : 0;
  // Little-endian: the low bytes of the value are the narrower kinds.
  std::memcpy(P, &Value, static_cast<size_t>(std::min<int32_t>(Def.MemorySize, 8)));
}

// The ID of a record that has no place in the table yet. InitRecord and StartAppendedRow write it
// together with abfInserted, so that the buffer does not keep the ID of a row it held before.
constexpr TVldPageItemID kNoRecord{-1, 0xFFFF};

// Whether an integer or text field is stored as the engine's field
// transfer gives it, so that it can be read straight from a record in the
// form the general way of GetFieldData gives.
bool PlanPlainRead(const TVldLocalCursor& Cursor, const TField& Field, const TVldFieldDef& Def, TFieldType& Type,
                   bool& Integer, const TVldFieldDef*& Stored) {
  // Type and Integer are set before the first refusal, so they are filled even when the answer is
  // false; Stored is set just on success.
  Type = Field.DataType();
  Integer = Type == ftSmallint || Type == ftWord || Type == ftBoolean || Type == ftInteger || Type == ftAutoInc ||
            Type == ftLargeint;
  if (!Integer && Type != ftString && Type != ftFixedChar) return false;
  const TVldFieldDefs& table = *Cursor.TableFieldDefs;
  const int32_t base = Def.BaseFieldNo;
  // A visible field without a column of the table behind it has no stored bytes to read.
  if (base < 0 || base >= table.GetCount()) return false;
  const TVldFieldDef& stored = *table.GetFieldDef(base);
  // Kinds whose stored bytes are not taken for their transfer form are refused, and BLOBs too. The
  // place must lie behind the null flags and end inside the record data, or ReadPlain would take
  // foreign bytes for the value; the sum is made in 64 bits so that it cannot overflow.
  if (stored.AdvancedType == aftShortint || stored.AdvancedType == aftCardinal || stored.AdvancedType == aftSingle ||
      stored.AdvancedType == aftExtended || IsBLOBFieldType(stored.AdvancedType) || stored.MemorySize <= 0 ||
      stored.MemoryOffset < NullFlagsSize(table.GetCount()) ||
      int64_t{stored.MemoryOffset} + stored.MemorySize > Cursor.RecordDataSize)
    return false;
  // An integer needs the visible and the stored definition to agree in type and size, because its
  // width is planned from the visible one. A text needs just a stored string type: ReadPlain cuts
  // or pads it to the field's size.
  if (Integer ? !(IsIntegerEngineType(Def.BaseType) && Def.BaseType == stored.BaseType &&
                  Def.AdvancedType == stored.AdvancedType && Def.MemorySize == stored.MemorySize)
              : !IsStringFieldType(stored.BaseType))
    return false;
  Stored = &stored;
  return true;
}

// How a plain integer is read: the engine's bytes of it (as EngineInteger
// reads them) and the native form's (as StoreNativeInteger writes it).
void PlanPlainInteger(const TVldFieldDef& Def, TFieldType Type, uint8_t& Stored, bool& Signed, uint8_t& Native) {
  // A bftSignedInt16 column behind an ftInteger field gives Stored 2, Signed true and Native 4:
  // the stored bytes FE FF are widened to -2 and leave as FE FF FF FF. A change to EngineInteger
  // or StoreNativeInteger has to be repeated here, or the quick and the general read would differ.
  switch (Def.BaseType) {
    case bftSignedInt8: Stored = 1, Signed = true; break;
    case bftUnsignedInt8: Stored = 1, Signed = false; break;
    case bftSignedInt16:
    case bftLogical: Stored = 2, Signed = true; break;
    case bftUnsignedInt16: Stored = 2, Signed = false; break;
    case bftSignedInt32: Stored = 4, Signed = true; break;
    case bftUnsignedInt32: Stored = 4, Signed = false; break;
    default: Stored = 8, Signed = true; break;
  }
  switch (Type) {
    case ftSmallint:
    case ftBoolean:
    case ftWord: Native = 2; break;
    case ftInteger:
    case ftAutoInc: Native = 4; break;
    default: Native = 8; break;
  }
}

}  // namespace

// Straight from the record (a null leaves Buffer as it was).
[[gnu::always_inline]] inline bool TVldDataSet::ReadPlain(const TPlainRead& Plan, const uint8_t* Record, void* Buffer) {
  // The null flag is looked up by the table's field number (Base), not by the visible one, since
  // the record is laid out by the table's definitions.
  if (TVldRowWriter::IsNull(Record, Plan.Base)) return false;
  const uint8_t* at = Record + Plan.Offset;
  if (!Plan.Integer) {
    // With 10 stored bytes and a field size of 15, ten bytes are copied and five are zeroed, so
    // that nothing of the buffer's earlier content follows the text. With a field size of 6, six
    // are copied and nothing is padded.
    std::memcpy(Buffer, at, Plan.Copied);
    if (Plan.Size > Plan.Copied) std::memset(static_cast<uint8_t*>(Buffer) + Plan.Copied, 0, Plan.Size - Plan.Copied);
    return true;
  }
  // The integer is first widened to 64 bits with its own sign, then cut to the native width.
  // Copying the stored bytes directly would leave the upper bytes of a wider field unset.
  int64_t value;
  switch (Plan.Stored) {
    case 1: value = Plan.Signed ? int64_t{static_cast<int8_t>(at[0])} : int64_t{at[0]}; break;
    case 2: {
      uint16_t v;
      std::memcpy(&v, at, 2);
      value = Plan.Signed ? int64_t{static_cast<int16_t>(v)} : int64_t{v};
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, at, 4);
      value = Plan.Signed ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
      break;
    }
    default: std::memcpy(&value, at, 8); break;
  }
  // Little-endian: the low bytes of the value are the narrower forms.
  switch (Plan.Native) {
    case 2: std::memcpy(Buffer, &value, 2); break;
    case 4: std::memcpy(Buffer, &value, 4); break;
    default: std::memcpy(Buffer, &value, 8); break;
  }
  return true;
}

// --- registration -------------------------------------------------------------------------------------

void RegisterVldDataSetServices() {
  // The current services are fetched, one entry is replaced and the whole set is put back, so the
  // other entries stay as they were registered.
  TVldTableServices services = VldTableServices();
  services.FilterRecord = [](TVldCursor& Cursor, void* RecordBuffer, const TVldPageItemID& RecordID) {
    // The cursor's DataSet pointer is cast without a check, so just a TVldDataSet may be put
    // there; InternalOpen and TakeBackCursor do that. A cursor without a data set accepts every
    // record.
    auto* dataSet = static_cast<TVldDataSet*>(Cursor.DataSet);
    if (!dataSet) return true;
    // The record gets its bookmark before the handler runs, so that a handler asking about the
    // record it is shown finds this record's ID in the buffer and not an older one.
    if (auto* local = dynamic_cast<TVldLocalCursor*>(&Cursor)) local->SetBookmark(RecordBuffer, RecordID, abfCurrent);
    return dataSet->InternalFilterRecord(RecordBuffer);
  };
  SetVldTableServices(std::move(services));
}

void TVldDataSet::SetStatementRunner(TStatementRunner Runner) { StatementRunner() = std::move(Runner); }

// --- construction -------------------------------------------------------------------------------------

struct TVldDataSet::TReadAhead {
  // The most records read ahead at once, the first batch after a
  // positioning step, and the most bytes of records held.
  static constexpr size_t kMost = 64;
  static constexpr size_t kFirst = 8;
  // The limit of 256 KiB matters for wide records. At 1000 bytes a record 262 would fit and kMost
  // rules; at 8192 bytes the batch is held to 32; at 200000 bytes one record fits, and
  // TakeReadAhead refuses batches below two.
  static constexpr size_t kBytes = size_t{256} << 10;
  // Compared for identity to tell whether the batch belongs to the present cursor; it owns
  // nothing.
  const TVldLocalCursor* Handle = nullptr;
  size_t RecordSize = 0;
  // One block for the whole batch. Buffers holds pointers into it, one per record, so they must be
  // set anew whenever the block is allocated again.
  std::vector<uint8_t> Rows;
  std::vector<void*> Buffers;
  std::vector<TVldPageItemID> IDs;
  // Records from Next up to but not including Count are read and not yet handed out. IDs[Next - 1]
  // is the record handed out last, which is where the cursor should still stand.
  size_t Count = 0;
  size_t Next = 0;
  size_t Batch = kFirst;
  // The cursor's record, the table's stamp, the SQL filter and the index
  // at the read.
  TVldPageItemID From;
  int32_t Changes = 0;
  int64_t Records = 0;
  const TVldExpression* Filter = nullptr;
  int32_t IndexID = -1;
  // The view cannot be read ahead until the next positioning step.
  bool Refused = false;
};

TVldDataSet::TVldDataSet(TComponent* Owner)
    : TDataSet(Owner),
      FIndexDefs(std::make_unique<TIndexDefs>(this)),
      FEngineFieldDefs(std::make_unique<TVldFieldDefs>()),
      FEngineIndexDefs(std::make_unique<TVldIndexDefs>()),
      FConstraintDefs(std::make_unique<TVldConstraintDefs>()),
      FAdvFieldDefs(std::make_unique<TVldAdvFieldDefs>()),
      FAdvIndexDefs(std::make_unique<TVldAdvIndexDefs>(this)),
      FRestructureFieldDefs(std::make_unique<TVldAdvFieldDefs>()),
      FRestructureIndexDefs(std::make_unique<TVldAdvIndexDefs>(this)) {
  StartVldComponents();
}

TVldDataSet::~TVldDataSet() {
  // The old-row buffers go first, while the cursor still exists: FreeOldBuffer also clears the
  // cursor's pointer to the buffer. The closing below may raise, and an exception leaving a
  // destructor would end the program, so it is swallowed.
  FreeOldBuffer();
  FreeUpdatedOldSpare();
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  // A flag still set (a provider transaction) holds a database reference.
  try {
    // FDBFlags has 16 bits, so the flags 15 down to 0 cover them, and the loop ends early once
    // none is left. Clearing the last one gives the database back.
    for (int32_t flag = 15; flag >= 0 && FDBFlags; --flag)
      if (GetDBFlag(flag)) SetDBFlag(flag, false);
  } catch (...) {
  }
}

// --- database ------------------------------------------------------------------------------------------

void TVldDataSet::SetDatabaseName(const std::string& Value) {
  // While a form is loading, the name is taken as it comes, without the checks and without telling
  // anyone of the change.
  if (IsLoading()) {
    FDatabaseName = Value;
    FInMemory = SameText(Value, "MEMORY");
    return;
  }
  // Assigning the name already held returns before CheckInactive, so it is allowed on an open data
  // set.
  if (Value == FDatabaseName) return;
  CheckInactive();
  // A closed data set can still hold the database through another flag, such as that of a provider
  // transaction, so being inactive is not enough to change the name.
  if (FDatabase) DatabaseError("Cannot perform this operation on an open database", this);
  FDatabaseName = Value;
  FInMemory = SameText(Value, "MEMORY");
  DataEvent(dePropertyChange, 0);
}

void TVldDataSet::SetSessionName(const std::string& Value) {
  CheckInactive();
  FSessionName = Value;
  DataEvent(dePropertyChange, 0);
}

void TVldDataSet::SetInMemory(bool Value) {
  CheckInactive();
  FInMemory = Value;
  if (Value) FDatabaseName = "MEMORY";
}

void TVldDataSet::SetReadOnly(bool Value) {
  CheckInactive();
  FReadOnly = Value;
}

TVldLocalSession* TVldDataSet::GetDBHandle() const { return FDatabase ? FDatabase->GetHandle() : nullptr; }

// Three steps down: the session of the database in use, the session named by FSessionName, then
// the default session. A name that matches no session therefore leads to the default one without
// an error.
TVldSession* TVldDataSet::GetDBSession() const {
  if (FDatabase && FDatabase->GetSession()) return FDatabase->GetSession();
  if (TVldSession* session = Sessions().FindSession(FSessionName)) return session;
  return DefaultSession();
}

void TVldDataSet::GetDatabaseNameList(TStringList& List) const {
  List.Clear();
  TVldSession* session = GetDBSession();
  for (int32_t i = 0; i < session->GetDatabaseCount(); ++i) List.Add(session->GetDatabase(i)->GetDatabaseName());
}

// Acts just when the named session exists and does not know the database while the default session
// does. SetDBFlag calls it right before OpenDatabase, so that the database is sorted to its
// session before it is looked up there.
void TVldDataSet::CheckDBSessionName() {
  if (FSessionName.empty() || FDatabaseName.empty()) return;
  TVldSession* session = Sessions().FindSession(FSessionName);
  if (!session || session->FindDatabase(FDatabaseName)) return;
  if (TVldDatabase* database = DefaultSession()->FindDatabase(FDatabaseName)) database->CheckSessionName(true);
}

void TVldDataSet::OpenDatabase() {
  TVldSession* session = Sessions().GetSessionByName(FSessionName);
  FDatabase = session->DoOpenDatabase(FDatabaseName, Owner());
}

void TVldDataSet::CloseDatabase(TVldDatabase* Database) {
  if (Database && Database->GetSession()) Database->GetSession()->CloseDatabase(Database);
}

// The bits act as a count of reasons to hold the database. The first one set opens it and enters
// this data set in its list; the last one cleared leaves the list and closes it. Setting a set
// flag or clearing a clear one does nothing, so callers need no test of their own.
void TVldDataSet::SetDBFlag(int32_t Flag, bool Value) {
  const auto bit = static_cast<uint16_t>(1u << Flag);
  if (Value) {
    if (FDBFlags & bit) return;
    if (!FDBFlags) {
      CheckDBSessionName();
      OpenDatabase();
      FDatabase->AddDataSet(this);
    }
    // The bit is stored after the opening, so a database that fails to open leaves no flag behind.
    FDBFlags |= bit;
    return;
  }
  if (!(FDBFlags & bit)) return;
  FDBFlags &= static_cast<uint16_t>(~bit);
  if (FDBFlags || !FDatabase) return;
  // FDatabase is emptied before the database is told, so that code called back from the steps
  // below already finds this data set without one.
  TVldDatabase* database = FDatabase;
  FDatabase = nullptr;
  TVldSession* session = database->GetSession();
  // A database that has lost its session cannot be closed through it; leaving its list is all that
  // remains to do.
  if (!session) {
    database->RemoveDataSet(this);
    return;
  }
  // One lock spans both steps, leaving the list and closing, so that the session's other users do
  // not meet the state between them.
  session->LockSession();
  TFinally unlock([session] { session->UnlockSession(); });
  database->RemoveDataSet(this);
  session->CloseDatabase(database);
}

// --- opening and closing ----------------------------------------------------------------------------------

void TVldDataSet::OpenCursor(bool InfoQuery) {
  // Plans for direct reads describe the layout of the cursor before this one.
  ForgetPlainReads();
  if (FDatabaseName.empty()) DatabaseError("DatabaseName property is blank", this);
  // The database reference comes first, since creating a cursor needs an open database. A cursor
  // that is already there, such as one given back by TakeBackCursor, is used again and not
  // replaced.
  SetDBFlag(dbfOpen, true);
  if (!FHandle) CreateHandle();
  if (!FHandle) throw EVldException(err::CursorCreateFailed, "Error creating table handle");
  TDataSet::OpenCursor(InfoQuery);
}

void TVldDataSet::CloseCursor() {
  // The order is the reverse of opening: the base class closes while the cursor still exists,
  // because InternalClose returns buffers through it, then the cursor goes, and the database
  // reference last.
  ForgetPlainReads();
  TDataSet::CloseCursor();
  if (FHandle) DestroyHandle();
  SetDBFlag(dbfOpen, false);
}

void TVldDataSet::DestroyHandle() {
  // ApplyProjection closes and reopens the data set around one cursor. While its flag is set,
  // closing parks the cursor in FProjectionCursor instead of destroying it.
  if (FKeepProjectionCursor) {
    FProjectionCursor = std::move(FHandle);
    return;
  }
  if (FHandle) FHandle->Projected = false;
  FHandle.reset();
  FProjectionCursor.reset();
}

std::unique_ptr<TVldLocalCursor> TVldDataSet::LendCursor() {
  ForgetPlainReads();
  // The kept row buffer is the cursor's: it goes back before the cursor
  // leaves.
  ForgetAppendSetup();
  return std::move(FHandle);
}

void TVldDataSet::TakeBackCursor(std::unique_ptr<TVldLocalCursor> Cursor) {
  // A null cursor leaves everything as it is. Otherwise the append setup must be forgotten before
  // FHandle is replaced: its kept buffer is freed through the cursor still in FHandle.
  if (!Cursor) return;
  Cursor->DataSet = this;
  ForgetAppendSetup();
  ForgetPlainReads();
  FHandle = std::move(Cursor);
}

void TVldDataSet::SetActive(bool Value) {
  // A pending edit or insert is cancelled while the cursor is open, so that closing drops the row
  // instead of leaving it half edited in the engine.
  if (!Value && (State() == dsEdit || State() == dsInsert)) InternalCancel();
  TDataSet::SetActive(Value);
}

void TVldDataSet::InternalOpen() {
  // Six bytes of record ID and one closing zero byte, as GetBookmarkData writes them.
  SetBookmarkSize(7);
  // Marking the definitions as out of date makes Update read them from the present cursor, by way
  // of InternalInitFieldDefs. Without it a reopened data set could keep the fields of the table it
  // showed before.
  FieldDefs().Updated = false;
  FieldDefs().Update();
  GetIndexInfo();
  FreeOldBuffer();
  // A GUID is shown as text with braces: 32 hexadecimal digits, 4 hyphens and 2 braces make 38
  // characters. This has to be set before the fields are created from the definitions.
  for (int32_t i = 0; i < FieldDefs().Count(); ++i)
    if (FieldDefs()[i]->DataType == ftGuid) FieldDefs()[i]->Size = 38;
  try {
    if (DefaultFields()) CreateFields();
    BindFields(true);
    MarkWideTextBlobs();
  } catch (...) {
    // Fields made for this opening are taken away again if binding fails; fields the application
    // declared itself stay.
    if (DefaultFields()) DestroyFields();
    throw;
  }
  FHandle->DataSet = this;
  // The calculated fields lie in the same buffer as the record, and their size is known once the
  // fields are bound. No record buffer may be allocated before this line, or it would be too short
  // for them.
  FHandle->RecordBufferSize = FHandle->RecordSize + CalcFieldsSize();
  FHandle->BufferSize = FHandle->RecordBufferSize;
  if (Filtered())
    ActivateFilters();
  else
    DeactivateFilters();
  // Key buffers are allocated after the sizes are settled. ResetCursorRange then finds them
  // freshly initialised and just clears the cursor's own range.
  AllocKeyBuffers();
  ResetCursorRange();
  PrepareCursor();
}

void TVldDataSet::MarkWideTextBlobs() {
  // A wide memo's stream carries UTF-16 units; its field must read and write
  // them as text, not hand the raw bytes to AsString.
  const TVldFieldDefs& defs = *FHandle->FieldDefs;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    auto* blob = dynamic_cast<TBlobField*>(Fields().Fields(i));
    if (!blob) continue;
    // FieldNo counts from 1 and the definitions from 0. A field without a column comes out
    // negative and is left as ordinary text by the range test below.
    const int32_t fieldNo = blob->FieldNo() - 1;
    blob->WideText = blob->FieldKind() == fkData && fieldNo >= 0 && fieldNo < defs.GetCount() &&
                     defs.GetFieldDef(fieldNo)->BaseType == bftWideClob;
  }
}

void TVldDataSet::InternalClose() {
  FReadAhead.reset();
  // Every buffer here came from this cursor, so they are returned before CloseCursor destroys it.
  // An append or update run that was never ended is cleaned up here too.
  if (FHandle) {
    FreeOldBuffer();
    FreeUpdatedOldSpare();
    if (FAppendBuffer) FreeRecordBuffer(FAppendBuffer);
    ForgetAppendSetup();
    // FreeRecordBuffer takes the pointer by reference and empties it, so after this the data set
    // no longer counts as being in a bulk update.
    if (FUpdateBuffer) {
      FHandle->EndHeldRows();
      FreeRecordBuffer(FUpdateBuffer);
    }
    FHandle->NoAutoincFields = false;
    FreeKeyBuffers();
    // The cursor can outlive this closing, as it does in ApplyProjection, so it must not keep
    // pointers to buffers that are gone.
    FHandle->CurrentRecordBuffer = nullptr;
    FHandle->OldRecordBuffer = nullptr;
    FHandle->KeyRecordBuffer = nullptr;
    FHandle->ResetRange();
  }
  // The fields are unbound before they are destroyed, and the definitions they were bound to are
  // cleared last.
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FAdvFieldDefs->Clear();
  FEngineFieldDefs->Clear();
  FAdvIndexDefs->Clear();
  FEngineIndexDefs->Clear();
  FIndexFieldCount = 0;
  FIndexFieldMap.clear();
  FKeySize = 0;
}

void TVldDataSet::ReadDefinitionsFromCursor(TVldLocalCursor& Cursor, bool WithPlatformDefs) {
  FEngineFieldDefs->Clear();
  FEngineFieldDefs->Assign(*Cursor.FieldDefs);
  if (WithPlatformDefs) ConvertVldFieldDefsToFieldDefs(*Cursor.FieldDefs, *Cursor.ConstraintDefs, FieldDefs());
  ConvertVldFieldDefsToAdvFieldDefs(*Cursor.FieldDefs, *Cursor.TableFieldDefs, *Cursor.ConstraintDefs,
                                    *FAdvFieldDefs);
  // The restructure definitions start as a copy of the table's own. An application edits the copy,
  // and comparing object IDs between the two later tells which field became which, as
  // InternalCopyRecords does.
  FRestructureFieldDefs->Assign(*FAdvFieldDefs);
}

void TVldDataSet::InternalInitFieldDefs() {
  ForgetPlainReads();
  FieldDefs().Clear();
  // Without a cursor the definitions end up empty; nothing is raised.
  if (!FHandle) return;
  if (!FNoDesignMode) FHandle->CreateOnOpen = IsDesignMode;
  FHandle->InternalInitFieldDefs();
  ReadDefinitionsFromCursor(*FHandle, true);
}

bool TVldDataSet::GetCanModify() const { return TDataSet::GetCanModify() && !FReadOnly; }

// --- record buffers and bookmarks ---------------------------------------------------------------------------

TRecordBuffer TVldDataSet::AllocRecordBuffer() {
  if (!FHandle) RaiseNilPointer(10052);
  return static_cast<TRecordBuffer>(FHandle->AllocateRecordBuffer());
}

void TVldDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  if (!FHandle) RaiseNilPointer(10053);
  // The cursor forgets the buffer before it is freed, and the caller's pointer is emptied, so that
  // neither is left pointing at freed memory.
  if (FHandle->CurrentRecordBuffer == Buffer) FHandle->CurrentRecordBuffer = nullptr;
  void* p = Buffer;
  FHandle->FreeRecordBuffer(p);
  Buffer = nullptr;
}

void TVldDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  if (!FHandle) RaiseNilPointer(10054);
  FHandle->InternalInitRecord(Buffer, true);
}

int32_t TVldDataSet::GetRecordSize() {
  if (!FHandle) RaiseNilPointer(10055);
  return FHandle->RecordSize - 7;
}

void TVldDataSet::InitRecord(TRecordBuffer Buffer) {
  TDataSet::InitRecord(Buffer);
  FHandle->SetBookmark(Buffer, kNoRecord, abfInserted);
}

TBookmarkFlag TVldDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  if (!Buffer) RaiseNilPointer(10059);
  if (!FHandle) RaiseNilPointer(10060);
  const uint8_t flag = Buffer[FHandle->BookmarkFlagOffset];
  // A flag byte outside 1 to 3 reads as bfCurrent, so a buffer whose flag was never written counts
  // as holding a stored record.
  return flag >= 1 && flag <= 3 ? static_cast<TBookmarkFlag>(flag) : bfCurrent;
}

void TVldDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  if (!FHandle) RaiseNilPointer(10057);
  Buffer[FHandle->BookmarkFlagOffset] = Value;
}

void TVldDataSet::GetBookmarkData(TRecordBuffer Buffer, void* Data) {
  if (!Buffer) RaiseNilPointer(10034);
  if (!Data) RaiseNilPointer(10035);
  if (!FHandle) RaiseNilPointer(10036);
  // The record ID takes six bytes. The seventh is set to zero so that the whole bookmark has a
  // defined content and two bookmarks of one record are equal byte for byte.
  std::memcpy(Data, Buffer + FHandle->BookmarkOffset, 6);
  static_cast<uint8_t*>(Data)[6] = 0;
}

void TVldDataSet::SetBookmarkData(TRecordBuffer Buffer, const void* Data) {
  if (!FHandle) RaiseNilPointer(10058);
  if (!Buffer) RaiseNilPointer(10061);
  // Null data leaves the buffer's bookmark as it was.
  if (Data) std::memcpy(Buffer + FHandle->BookmarkOffset, Data, 6);
}

void TVldDataSet::InternalGotoBookmark(const void* Bookmark) {
  if (!Bookmark) RaiseNilPointer(err::BookmarkInvalid);
  if (!FHandle) RaiseNilPointer(10038);
  // GetBookmark expects a record buffer and looks BookmarkOffset bytes into it, while a bare
  // bookmark has no record before it. Stepping back by that offset makes the two meet: with an
  // offset of 100 the address handed over is p - 100 and the ID is read at p. Nothing before p is
  // touched.
  FHandle->CurrentRecordID = FHandle->GetBookmark(static_cast<const uint8_t*>(Bookmark) - FHandle->BookmarkOffset);
  // Both end marks must be cleared along with the move, or the next read would still start from
  // before the first or after the last record and ignore the ID set here.
  FHandle->BeforeFirst = false;
  FHandle->AfterLast = false;
}

void TVldDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  if (!Buffer) RaiseNilPointer(10046);
  if (!FHandle) RaiseNilPointer(10047);
  InternalGotoBookmark(Buffer + FHandle->BookmarkOffset);
}

// The same move as InternalGotoBookmark, but for a whole record buffer, so no offset has to be
// taken back.
void TVldDataSet::PositionCursorOn(TRecordBuffer Buffer) {
  FHandle->CurrentRecordID = FHandle->GetBookmark(Buffer);
  FHandle->BeforeFirst = false;
  FHandle->AfterLast = false;
}

TRecordBuffer TVldDataSet::StateRecordBuffer() const {
  // The bulk buffers come before the state, because the data set stays in dsBrowse during such
  // runs. Field access by SetFieldValue and CopyColumn then lands in the row being built and not
  // in the window's record. SetFieldData does not serve these runs, as it refuses dsBrowse.
  if (FAppendBuffer) return FAppendBuffer;
  if (FUpdateBuffer) return FUpdateBuffer;
  switch (State()) {
    case dsBrowse:
    case dsBlockRead: return BufferedRecordCount() == 0 ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsSetKey: return static_cast<TRecordBuffer>(FKeyBuffer);
    case dsCalcFields:
    case dsInternalCalc: return CalcBuffer();
    case dsFilter: return FFilterBuffer;
    // Outside an edit there is no old image, and the present record stands for it.
    case dsOldValue: return FOldBuffer ? FOldBuffer : ActiveBuffer();
    default: return nullptr;
  }
}

void TVldDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  if (!Buffer) RaiseNilPointer(10039);
  if (!FHandle) RaiseNilPointer(10040);
  // The first byte of a calculated field's slot tells whether it has a value, so zeroing the area
  // makes the fields null before OnCalcFields fills them.
  if (CalcFieldsSize() > 0) std::memset(Buffer + FHandle->CalcFieldsOffset, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Reads the bookmarked record into a scratch buffer to find its number, then puts the position and
// the record buffer back, so the window notices nothing. A record that cannot be read gives -1,
// whatever the reason.
int64_t TVldDataSet::RecordNumberOf(const TBookmark& Bookmark) {
  TRecordBuffer scratch = AllocRecordBuffer();
  // The exceptions below are all caught, so the restoring lines after the block run on both ways
  // out. The scratch buffer goes last, when the cursor no longer points at it.
  void* saved = FHandle->SavePosition();
  void* ownBuffer = FHandle->CurrentRecordBuffer;
  int64_t number = -1;
  try {
    FHandle->CurrentRecordBuffer = scratch;
    InternalGotoBookmark(Bookmark.data());
    if (FHandle->GetRecordBuffer(grmCurrent) == grrOK) number = FHandle->GetRecNo();
  } catch (...) {
    number = -1;
  }
  FHandle->RestorePosition(saved);
  FHandle->FreePosition(saved);
  FHandle->CurrentRecordBuffer = ownBuffer;
  FreeRecordBuffer(scratch);
  return number;
}

int32_t TVldDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  if (!FHandle) RaiseNilPointer(10063);
  // Two empty bookmarks are equal, and an empty one sorts after a real one. Equal IDs answer
  // without touching the cursor; just then are the records' numbers in the present view compared,
  // so records 5 and 9 give -1. Two records that cannot be read both have number -1 and count as
  // equal.
  if (Bookmark1.empty() && Bookmark2.empty()) return 0;
  if (Bookmark2.empty()) return -1;
  if (Bookmark1.empty()) return 1;
  if (std::memcmp(Bookmark1.data(), Bookmark2.data(), 6) == 0) return 0;
  const int64_t n1 = RecordNumberOf(Bookmark1);
  const int64_t n2 = RecordNumberOf(Bookmark2);
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

bool TVldDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (!FHandle || Bookmark.size() < 6) return false;
  // The cursor is about to be moved behind the window's back; this makes the next use put it back
  // on the window's record.
  CursorPosChanged();
  TRecordBuffer scratch = AllocRecordBuffer();
  void* saved = FHandle->SavePosition();
  void* ownBuffer = FHandle->CurrentRecordBuffer;
  bool valid = false;
  try {
    FHandle->CurrentRecordBuffer = scratch;
    InternalGotoBookmark(Bookmark.data());
    // A read that succeeds is not enough: the cursor must still stand on the record asked for,
    // otherwise some other record was delivered.
    const TVldPageItemID wanted = FHandle->CurrentRecordID;
    valid = FHandle->GetRecordBuffer(grmCurrent) == grrOK && FHandle->CurrentRecordID == wanted;
  } catch (...) {
    valid = false;
  }
  FHandle->RestorePosition(saved);
  FHandle->FreePosition(saved);
  FHandle->CurrentRecordBuffer = ownBuffer;
  FreeRecordBuffer(scratch);
  return valid;
}

// --- navigation ------------------------------------------------------------------------------------

TGetResult TVldDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  if (!FHandle) RaiseNilPointer(10041);
  // The cursor keeps pointing at Buffer after the call. Callers that read into a spare buffer have
  // to set it back themselves, as StepUnobserved does.
  FHandle->CurrentRecordBuffer = Buffer;
  const TVldGetRecordResult read = FHandle->GetRecordBuffer(
      GetMode == gmCurrent ? grmCurrent : (GetMode == gmNext ? grmNext : grmPrior));
  switch (read) {
    case grrOK:
      // The ID is written before the calculated fields are worked out, so that a handler asking
      // for the record number gets this record's.
      FHandle->SetBookmark(Buffer, FHandle->CurrentRecordID, abfCurrent);
      if (CalcFieldsSize() > 0) {
        ClearCalcFields(Buffer);
        GetCalcFields(Buffer);
      }
      return grOK;
    case grrBOF: return grBOF;
    case grrEOF: return grEOF;
    default:
      // DoCheck chooses between an exception and grError; the searches pass false and judge the
      // result themselves. The ends of the view are not errors and never raise here.
      if (DoCheck) throw EVldException(err::RecordNotRetrieved, "Cannot retrieve record");
      return grError;
  }
}

bool TVldDataSet::ScanNext() {
  // The answer says whether there is a record to work on, whichever way the step was made.
  if (!WindowUnobserved()) {
    MoveBy(1);
    return !Eof();
  }
  return StepUnobserved();
}

bool TVldDataSet::StepForward() {
  // False means that no step was made and the caller has to take the ordinary way. True says just
  // that the step was handled, the view's end included, so the end has to be asked for with Eof.
  if (!WindowUnobserved()) return false;
  StepUnobserved();
  return true;
}

// The operators' input steps and Next both take these per row: each keeps
// its own copy, with no call between the check and the read.
[[gnu::always_inline]] inline bool TVldDataSet::StepUnobserved() {
  // First a record already read ahead, then a single read.
  const TRecordBuffer active = ActiveBuffer();
  if (TakeReadAhead(active)) return true;
  // The record is read into the spare buffer, as Next reads it (an error
  // raises): a failed read leaves the window's record as it was.
  const TRecordBuffer spare = TempBuffer();
  TGetResult read = grError;
  try {
    read = GetRecord(spare, gmNext, true);
  } catch (...) {
    // The cursor is pointed back at the window's buffer before the error goes on, since the spare
    // one is reused by other reads.
    FHandle->CurrentRecordBuffer = active;
    throw;
  }
  if (read != grOK) {
    // The end, left as Next leaves it when its read finds none (the cursor
    // on the spare buffer it read into), without searching again: a
    // filtered walk in store order would read every record after the last
    // match a second time.
    EndForwardStep();
    return false;
  }
  // The whole buffer is copied, bookmark included. A plain byte copy is right here because
  // WindowUnobserved lets through just tables without BLOB fields.
  std::memcpy(active, spare, static_cast<size_t>(FHandle->RecordBufferSize));
  FHandle->CurrentRecordBuffer = active;
  return true;
}

[[gnu::always_inline]] inline bool TVldDataSet::TakeReadAhead(TRecordBuffer Active) {
  TVldLocalCursor& cursor = *FHandle;
  // Only a view in the store's order under nothing but its SQL filter,
  // every record in an index's order, or every record of a temporary table
  // (a result) or of a database file's table in the store's order (a table
  // of the in-memory engine steps as cheaply on its own: its scan is
  // refused at its first step).
  if (cursor.BeforeFirst || cursor.AfterLast || cursor.FilterExpression || cursor.FilterCallback ||
      cursor.IsRangeApplied() || cursor.IsDistinctApplied())
    return false;
  // A batch belongs to one cursor and one record size. If either has changed, everything held is
  // thrown away and the reading starts again with the smallest batch.
  if (!FReadAhead || FReadAhead->Handle != &cursor || FReadAhead->RecordSize != size_t(cursor.RecordBufferSize)) {
    if (cursor.RecordBufferSize <= 0) return false;
    FReadAhead = std::make_unique<TReadAhead>();
    FReadAhead->Handle = &cursor;
    FReadAhead->RecordSize = static_cast<size_t>(cursor.RecordBufferSize);
  }
  TReadAhead& ahead = *FReadAhead;
  // A refused scan steps alone until the data set is positioned again.
  if (ahead.Refused) return false;
  int32_t changes = 0;
  int64_t records = 0;
  // The stamp shows whether the table's records have changed since the batch was read.
  cursor.GetRecordsStamp(changes, records);
  // What is left may be handed out while table, filter and index are as at the read and the cursor
  // stands where the last record handed out put it. With Next at 3 that is IDs[2]; a cursor found
  // anywhere else was moved by someone, and the next record would be the wrong one.
  const bool holds = ahead.Next < ahead.Count && changes == ahead.Changes && records == ahead.Records &&
                     cursor.SQLFilter == ahead.Filter && cursor.CurrentIndexID == ahead.IndexID &&
                     cursor.CurrentRecordID == (ahead.Next == 0 ? ahead.From : ahead.IDs[ahead.Next - 1]);
  if (!holds) {
    // A table that changes under the scan, or a cursor moved elsewhere,
    // would make records read ahead go unused: such a scan steps alone.
    if (ahead.Next < ahead.Count) ahead.Refused = true;
    // Records left over but no longer usable stop the read-ahead until DropReadAhead is called by
    // a positioning step.
    if (ahead.Refused) {
      ahead.Count = 0;
      return false;
    }
    if (!cursor.SQLFilter && cursor.CurrentIndexID == -1 && !cursor.IsTemporary() &&
        !dynamic_cast<TVldDiskTableData*>(cursor.GetTableData())) {
      ahead.Refused = true;
      ahead.Count = 0;
      return false;
    }
    // Read again from the cursor's record, the batch growing while the
    // scan goes on.
    if (ahead.Count > 0) ahead.Batch = std::min(ahead.Batch * 2, TReadAhead::kMost);
    const size_t batch = std::min(ahead.Batch, std::max<size_t>(TReadAhead::kBytes / ahead.RecordSize, 1));
    if (batch < 2) {
      ahead.Refused = true;
      return false;
    }
    if (ahead.Buffers.size() < batch) {
      // Allocating the block again may move it, so the pointers into it are rebuilt right after.
      ahead.Rows.assign(batch * ahead.RecordSize, 0);
      ahead.Buffers.resize(batch);
      ahead.IDs.resize(batch);
      for (size_t i = 0; i < batch; ++i) ahead.Buffers[i] = ahead.Rows.data() + i * ahead.RecordSize;
    }
    ahead.Count = 0;
    ahead.Next = 0;
    // The conditions of this read are noted before it starts, since the test for usable records
    // compares with them on the next step.
    ahead.From = cursor.CurrentRecordID;
    ahead.Changes = changes;
    ahead.Records = records;
    ahead.Filter = cursor.SQLFilter;
    ahead.IndexID = cursor.CurrentIndexID;
    ahead.Count = cursor.ReadViewAhead(ahead.IDs.data(), ahead.Buffers.data(), batch);
    int32_t after = 0;
    int64_t count = 0;
    // The stamp is taken again after the read: if the table changed meanwhile, the batch may mix
    // old and new rows and is dropped. Such a change costs one ordinary step and the next call
    // tries again, whereas an empty read refuses until the next positioning.
    cursor.GetRecordsStamp(after, count);
    // None read: the view's end or a view that is not read so, which the
    // ordinary step answers.
    if (ahead.Count == 0 || after != changes || count != records) {
      ahead.Refused = ahead.Count == 0;
      ahead.Count = 0;
      return false;
    }
  }
  const size_t at = ahead.Next++;
  // Leaves window and cursor as GetRecord would: the record in the buffer, its ID in the bookmark,
  // the cursor on that record. The cursor's position must be set here because the next call
  // compares it with this ID.
  std::memcpy(Active, ahead.Buffers[at], ahead.RecordSize);
  cursor.SetBookmark(Active, ahead.IDs[at], abfCurrent);
  cursor.CurrentRecordID = ahead.IDs[at];
  cursor.CurrentRecordBuffer = Active;
  return true;
}

// Called wherever the data set is positioned anew. The memory is kept for the next scan; the batch
// size and the refusal start over, so a scan once refused gets another chance.
void TVldDataSet::DropReadAhead() {
  if (!FReadAhead) return;
  FReadAhead->Count = 0;
  FReadAhead->Next = 0;
  FReadAhead->Batch = TReadAhead::kFirst;
  FReadAhead->Refused = false;
}

[[gnu::always_inline]] inline bool TVldDataSet::WindowUnobserved(bool CursorAway) {
  // Whether the table has BLOB fields is asked once per cursor and remembered by the cursor's
  // address, as this runs for each row of a scan.
  if (FHandle && FScanJudged != FHandle.get()) {
    const TVldTableData* data = FHandle->GetTableData();
    FScanWithoutBlobs = data && !data->HasBlobFields();
    FScanJudged = FHandle.get();
  }
  // The quick steps replace the window's record without the usual notices, so nobody may be
  // waiting for one: no data sources, scroll events or calculated fields. The window must be a
  // single record with the cursor on it, not at either end, and no bulk run may be open. With
  // CursorAway a cursor marked as moved, shown by a current record of -1, is accepted as well.
  return FHandle && FScanWithoutBlobs && State() == dsBrowse && !HasDataSources() && !BeforeScroll &&
         !AfterScroll && CalcFieldsSize() == 0 && BlobFieldCount() == 0 && BufferCount() == 1 &&
         BufferedRecordCount() == 1 && ActiveRecord() == 0 &&
         (CurrentRecord() == 0 || (CursorAway && CurrentRecord() == -1)) && !Bof() && !Eof() && !FAppendBuffer &&
         !FUpdateBuffer;
}

int32_t TVldDataSet::FindKeyInPlace(TVldSearchCondition Condition) {
  // The answers are -1 when the quick way is not open and nothing was done, 0 when no record
  // matches, and 1 when the record found is in the window.
  if (!WindowUnobserved()) return -1;
  const TRecordBuffer active = ActiveBuffer();
  const TRecordBuffer spare = TempBuffer();
  // Reading into the spare buffer keeps the window's record whole until the search has succeeded.
  FHandle->CurrentRecordBuffer = spare;
  TVldGetRecordResult read = grrError;
  try {
    read = FHandle->FindKeyAndRead(Condition);
  } catch (...) {
    FHandle->CurrentRecordBuffer = active;
    CursorPosChanged();
    throw;
  }
  FHandle->CurrentRecordBuffer = active;
  if (read == grrEOF) return 0;
  if (read != grrOK) {
    // The cursor stands on the record found, the window on the one before.
    CursorPosChanged();
    throw EVldException(err::RecordNotRetrieved, "Cannot retrieve record");
  }
  FHandle->SetBookmark(spare, FHandle->CurrentRecordID, abfCurrent);
  // On success cursor and window stand on the same record, so unlike in the failing branches no
  // CursorPosChanged is needed.
  std::memcpy(active, spare, static_cast<size_t>(FHandle->RecordBufferSize));
  return 1;
}

bool TVldDataSet::PlaceRecordInPlace(const void* Record) {
  if (!Record || !WindowUnobserved(true)) return false;
  // Record must be a full buffer of this cursor's layout with its bookmark already inside, because
  // the bookmark is copied with it. The cursor itself is not moved, hence the notice after it.
  std::memcpy(ActiveBuffer(), Record, static_cast<size_t>(FHandle->RecordBufferSize));
  CursorPosChanged();
  return true;
}

bool TVldDataSet::WindowPlaceable() {
  // The same once-per-cursor test as in WindowUnobserved; both share the two remembered fields, so
  // they have to judge alike.
  if (FHandle && FScanJudged != FHandle.get()) {
    const TVldTableData* data = FHandle->GetTableData();
    FScanWithoutBlobs = data && !data->HasBlobFields();
    FScanJudged = FHandle.get();
  }
  // Asks less than WindowUnobserved: the window may stand at an end and the cursor anywhere,
  // because the callers give the record's ID themselves and do not step from the present one.
  return FHandle && FScanWithoutBlobs && State() == dsBrowse && !HasDataSources() && !BeforeScroll && !AfterScroll &&
         CalcFieldsSize() == 0 && BlobFieldCount() == 0 && BufferCount() == 1 && BufferedRecordCount() == 1 &&
         ActiveRecord() == 0 && !FAppendBuffer && !FUpdateBuffer;
}

int32_t TVldDataSet::ReadRecordInPlace(const TVldPageItemID& RecordID) {
  // The answers are as for FindKeyInPlace: -1 not taken, 0 the record could not be read and the
  // window keeps its own, 1 placed.
  if (!WindowPlaceable()) return -1;
  // The cursor leaves the scan's path, so records read ahead from the old place are void.
  DropReadAhead();
  const TRecordBuffer active = ActiveBuffer();
  const TRecordBuffer spare = TempBuffer();
  FHandle->CurrentRecordBuffer = spare;
  FHandle->CurrentRecordID = RecordID;
  FHandle->BeforeFirst = false;
  FHandle->AfterLast = false;
  TVldGetRecordResult read = grrError;
  try {
    read = FHandle->GetRecordBuffer(grmCurrent);
  } catch (...) {
    FHandle->CurrentRecordBuffer = active;
    CursorPosChanged();
    throw;
  }
  FHandle->CurrentRecordBuffer = active;
  // The window keeps its record; the cursor is put back on it when next
  // used.
  CursorPosChanged();
  if (read != grrOK) return 0;
  FHandle->SetBookmark(spare, RecordID, abfCurrent);
  std::memcpy(active, spare, static_cast<size_t>(FHandle->RecordBufferSize));
  return 1;
}

bool TVldDataSet::PlaceReadRecord(const void* Record, const TVldPageItemID& RecordID) {
  if (!Record || !WindowPlaceable()) return false;
  DropReadAhead();
  const TRecordBuffer active = ActiveBuffer();
  // Unlike PlaceRecordInPlace this does not trust the bookmark inside Record; the ID given is
  // written over it.
  std::memcpy(active, Record, static_cast<size_t>(FHandle->RecordBufferSize));
  FHandle->SetBookmark(active, RecordID, abfCurrent);
  // The cursor is put on the record when next used.
  CursorPosChanged();
  return true;
}

bool TVldDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (!FHandle || IsEmpty() || !ActiveBuffer()) return false;
  // An inserted record that was never stored has no place to read from, so it answers false like
  // an empty data set.
  if (GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // The cursor may stand elsewhere than the window, so it is first put on the active record. The
  // read then brings that record's stored form into the caller's buffer, not the window's copy.
  UpdateCursorPos();
  void* own = FHandle->CurrentRecordBuffer;
  FHandle->CurrentRecordBuffer = Buffer;
  TVldGetRecordResult read = grrError;
  try {
    read = FHandle->GetRecordBuffer(grmCurrent);
  } catch (...) {
    FHandle->CurrentRecordBuffer = own;
    throw;
  }
  FHandle->CurrentRecordBuffer = own;
  return read == grrOK;
}

void TVldDataSet::InternalFirst() {
  if (!FHandle) RaiseNilPointer(10044);
  DropReadAhead();
  FHandle->InternalFirst();
}

void TVldDataSet::InternalLast() {
  if (!FHandle) RaiseNilPointer(10045);
  DropReadAhead();
  FHandle->InternalLast();
}

int32_t TVldDataSet::GetRecordCount() {
  if (!Active()) return 0;
  if (!FHandle) RaiseNilPointer(10056);
  // The platform counts in 32 bits; a larger table reports 2147483647 and does not wrap to a
  // negative count.
  return static_cast<int32_t>(std::min<int64_t>(FHandle->GetRecordCount(), INT32_MAX));
}

void TVldDataSet::SetRecNo(int32_t Value) {
  if (!FHandle) RaiseNilPointer(10042);
  CheckBrowseMode();
  DoBeforeScroll();
  FHandle->SetRecNo(Value);
  Resync({rmCenter});
  DoAfterScroll();
}

int32_t TVldDataSet::GetRecNo() {
  if (!FHandle) RaiseNilPointer(10043);
  if (State() == dsInsert) return -1;
  // While calculated fields are worked out, the record in question is the one in the calculation
  // buffer, which need not be the active one.
  TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (!buffer || IsEmpty() || GetBookmarkFlag(buffer) != bfCurrent) return -1;
  // Finding the number needs the cursor on that record, so the position is saved and restored on
  // both ways out. Records without a number, such as an inserted one or that of an empty set, have
  // answered -1 before this.
  TVldSavedPosition saved(*FHandle);
  PositionCursorOn(buffer);
  int64_t number = -1;
  try {
    number = FHandle->GetRecNo();
  } catch (...) {
    saved.Restore();
    throw;
  }
  saved.Restore();
  return static_cast<int32_t>(std::clamp<int64_t>(number, -1, INT32_MAX));
}

void TVldDataSet::InternalRefresh() {
  if (Active() && IsOnFilterRecordApplied() && FHandle) FHandle->DisableRecordBitmap();
}

// --- editing ---------------------------------------------------------------------------------------

void TVldDataSet::FreeOldBuffer() {
  if (!FOldBuffer) return;
  if (FHandle && FHandle->OldRecordBuffer == FOldBuffer) FHandle->OldRecordBuffer = nullptr;
  // A byte copy of the active buffer: the BLOB caches it points at are the
  // active buffer's, so only the memory goes.
  MemoryManager().FreeMem(FOldBuffer);
  FOldBuffer = nullptr;
}

void TVldDataSet::InternalInsert() {
  if (FReadOnly || !FHandle) return;
  FHandle->InternalInsert();
}

void TVldDataSet::InternalEdit() {
  if (FReadOnly) return;
  if (!FHandle) RaiseNilPointer(10065);
  TRecordBuffer active = ActiveBuffer();
  if (!active) RaiseNilPointer(10067);
  FreeOldBuffer();
  try {
    // The old image is copied before the engine starts the edit. It serves dsOldValue reads and
    // goes to InternalPost as the row's state before the change.
    FOldBuffer = AllocRecordBuffer();
    std::memcpy(FOldBuffer, active, static_cast<size_t>(FHandle->RecordBufferSize));
    FHandle->CurrentRecordBuffer = active;
    PositionCursorOn(active);
    FHandle->InternalEdit();
    Check(FHandle->Result, FHandle->ErrorText);
  } catch (...) {
    // Without this a failed edit would leave an old image that belongs to no edit.
    FreeOldBuffer();
    throw;
  }
}

void TVldDataSet::InternalCancel() {
  if (!FHandle) RaiseNilPointer(10066);
  // The byte copy must go before the engine cancels, because it shares its BLOB caches with the
  // active buffer.
  FreeOldBuffer();
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  FHandle->InternalCancel(State() == dsInsert);
  Check(FHandle->Result, FHandle->ErrorText);
}

void TVldDataSet::InternalPost() {
  TDataSet::InternalPost();
  if (!Active()) throw EVldException(err::DataSetNotOpened, "Dataset is not opened");
  if (State() != dsInsert && State() != dsEdit)
    throw EVldException(err::DataSetWrongState, "Dataset is not in insert or edit mode");
  if (FReadOnly) throw EVldException(err::DataSetReadOnly, "Dataset is in read only mode");
  if (!FHandle) RaiseNilPointer(err::DataSetHandleNil);
  const bool inserting = State() == dsInsert;
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  // An inserted row has no earlier state, and the null tells the engine so. The pointer is cleared
  // on every way out, since FOldBuffer may be freed soon after.
  FHandle->OldRecordBuffer = inserting ? nullptr : FOldBuffer;
  TFinally clearOld([this] { FHandle->OldRecordBuffer = nullptr; });
  FHandle->InternalPost(inserting);
  // The old image is released just on success. After a refused post the data set is still editing,
  // and the next attempt needs the image again. Check comes last and turns a failing result into
  // an exception.
  if (FHandle->Result == 0) {
    if (!inserting) FreeOldBuffer();
    FHandle->BeforeFirst = false;
    FHandle->AfterLast = false;
  }
  Check(FHandle->Result, FHandle->ErrorText);
}

// Opens a run of updates outside the window. For each row follow StartUpdatedRow, the changes, and
// PostUpdatedRow or CancelUpdatedRow; EndUpdateRows closes the run. The state stays dsBrowse
// throughout, and FUpdateBuffer being set is what marks the run. A second call while one is open
// does nothing.
void TVldDataSet::BeginUpdateRows(const std::vector<int32_t>* ChangedFields) {
  if (!Active()) throw EVldException(err::DataSetNotOpened, "Dataset is not opened");
  if (State() != dsBrowse) throw EVldException(err::DataSetWrongState, "Dataset is not in browse mode");
  if (FReadOnly) throw EVldException(err::DataSetReadOnly, "Dataset is in read only mode");
  if (!FHandle) RaiseNilPointer(err::DataSetHandleNil);
  if (FUpdateBuffer) return;
  FUpdateBuffer = AllocRecordBuffer();
  FHandle->BeginHeldRows(ChangedFields);
}

void TVldDataSet::BeginScannedRows(const TVldDataSet& Scan) {
  if (!FHandle || !Scan.FHandle) RaiseNilPointer(err::DataSetHandleNil);
  FHandle->BeginScannedRows(*Scan.FHandle);
}

void TVldDataSet::StartUpdatedRow(const TBookmark& Bookmark, const void* Scanned) {
  if (!FUpdateBuffer) RaiseNilPointer(err::DataSetHandleNil);
  if (Bookmark.size() < 6) RaiseNilPointer(err::BookmarkInvalid);
  // The bookmark has no record before it, so its address is shifted back by the offset as in
  // InternalGotoBookmark.
  StartUpdatedRow(FHandle->GetBookmark(Bookmark.data() - FHandle->BookmarkOffset), Scanned);
}

void TVldDataSet::StartUpdatedRow(const TVldPageItemID& RecordID, const void* Scanned) {
  if (!FUpdateBuffer) RaiseNilPointer(err::DataSetHandleNil);
  // The row's old image goes into the buffer the last row's left (a byte
  // copy, whole, so nothing of that row's stays).
  ParkUpdatedOldBuffer();
  if (FUpdateOldSpare) {
    FOldBuffer = FUpdateOldSpare;
    FUpdateOldSpare = nullptr;
  } else {
    FOldBuffer = AllocRecordBuffer();
  }
  FHandle->CurrentRecordBuffer = FUpdateBuffer;
  FHandle->InternalEditStored(RecordID, Scanned, FOldBuffer);
  if (FHandle->Result == 0) {
    // The bookmark is set first and then copied along with the row, so that the old image names
    // the same record as the new one.
    FHandle->SetBookmark(FUpdateBuffer, RecordID, abfCurrent);
    std::memcpy(FOldBuffer, FUpdateBuffer, static_cast<size_t>(FHandle->RecordBufferSize));
  } else {
    // A row that could not be read leaves no old image; FOldBuffer being set means that a row is
    // open.
    ParkUpdatedOldBuffer();
  }
  Check(FHandle->Result, FHandle->ErrorText);
}

// Keeps the finished row's old buffer for the next row, so that a run of many updates allocates
// one such buffer and not one per row. If a spare is already held the buffer is freed. Emptying
// FOldBuffer also marks the row as closed, which InternalCreateBlobStream looks at.
void TVldDataSet::ParkUpdatedOldBuffer() {
  if (!FOldBuffer) return;
  if (FUpdateOldSpare) {
    FreeOldBuffer();
    return;
  }
  if (FHandle && FHandle->OldRecordBuffer == FOldBuffer) FHandle->OldRecordBuffer = nullptr;
  FUpdateOldSpare = FOldBuffer;
  FOldBuffer = nullptr;
}

void TVldDataSet::FreeUpdatedOldSpare() {
  if (!FUpdateOldSpare) return;
  MemoryManager().FreeMem(FUpdateOldSpare);
  FUpdateOldSpare = nullptr;
}

void TVldDataSet::PostUpdatedRow() {
  // Both must be there: the run and a row started in it. Posting the same row twice therefore
  // raises, as the first post parks the old image.
  if (!FUpdateBuffer || !FOldBuffer) RaiseNilPointer(err::DataSetHandleNil);
  FHandle->CurrentRecordBuffer = FUpdateBuffer;
  FHandle->OldRecordBuffer = FOldBuffer;
  TFinally clearOld([this] { FHandle->OldRecordBuffer = nullptr; });
  FHandle->InternalPost(false);
  // After a refused post the row stays open with its old image, and the caller can still give it
  // up with CancelUpdatedRow.
  if (FHandle->Result == 0) {
    FHandle->ScannedRowPosted();
    ParkUpdatedOldBuffer();
  }
  Check(FHandle->Result, FHandle->ErrorText);
}

void TVldDataSet::CancelUpdatedRow() {
  if (!FUpdateBuffer) return;
  // Parked before the engine cancels, so that the cursor no longer points at the old image while
  // it works.
  ParkUpdatedOldBuffer();
  FHandle->CurrentRecordBuffer = FUpdateBuffer;
  FHandle->InternalCancel(false);
  Check(FHandle->Result, FHandle->ErrorText);
}

void TVldDataSet::EndUpdateRows() {
  if (!FUpdateBuffer) return;
  if (FHandle) FHandle->EndHeldRows();
  FreeOldBuffer();
  FreeUpdatedOldSpare();
  TRecordBuffer buffer = FUpdateBuffer;
  // The member is emptied before First, because a set buffer would make field reads answer from it
  // and keep the quick steps closed.
  FUpdateBuffer = nullptr;
  if (FHandle) FreeRecordBuffer(buffer);
  // The window still shows the rows as they were before the statement.
  if (Active()) First();
}

// Works out once per cursor what does not change from one append run to the next: whether the
// table counts by itself, whether its row buffer can be kept, and how an empty row looks.
// ForgetAppendSetup throws it away when the cursor leaves.
void TVldDataSet::PrepareAppendSetup() {
  TAppendSetup setup;
  const TVldFieldDefs* defs = FHandle->TableFieldDefs.get();
  bool autoinc = false, blob = false;
  for (int32_t i = 0; defs && i < defs->GetCount(); ++i) {
    const TVldFieldDef& def = *defs->GetFieldDef(i);
    autoinc = autoinc || IsAutoincFieldType(def.AdvancedType);
    blob = blob || IsBLOBFieldType(def.BaseType);
  }
  setup.NoAutoincFields = defs && !autoinc;
  // A row with BLOB fields points at caches of its own, so just buffers of tables without them are
  // kept for the next run.
  setup.KeepBuffer = defs && !blob;
  if (defs && FHandle->IsTemporary()) {
    // One null flag per field, rounded up to whole bytes: 8 fields take 1 byte, 9 take 2.
    setup.NullBytes = (defs->GetCount() + 7) / 8;
    setup.RecordBytes = defs->GetMemoryRecordBufferSize();
  } else if (defs && FHandle->InitRecordIsFixed()) {
    // Where the cursor gives the same empty row each time, one is made here and copied for each
    // new row. At least one byte is reserved, since an empty template means that there is none.
    setup.Template.resize(static_cast<size_t>(std::max(defs->GetMemoryRecordBufferSize(), 1)));
    FHandle->InternalInitRecord(setup.Template.data(), true);
  }
  static std::atomic<uint64_t> serials{0};
  // The counter is shared by all data sets, so two setups never carry the same number and a holder
  // can tell that its setup was replaced. Numbers start at 1. Relaxed order is enough, as nothing
  // but uniqueness is asked of it.
  setup.Serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  setup.Ready = true;
  FAppendSetup = std::move(setup);
}

void TVldDataSet::ForgetAppendSetup() {
  // The buffer goes back through the cursor that made it, so this has to run while FHandle still
  // holds that cursor.
  if (FAppendSetup.KeptBuffer && FHandle) FreeRecordBuffer(FAppendSetup.KeptBuffer);
  FAppendSetup = TAppendSetup{};
}

// Opens a run of new rows outside the window, in the order BeginAppendRows, then fill and post or
// queue each row with StartAppendedRow before the next one, then EndAppendRows. The first row is
// started here already. A second call while a run is open does nothing.
void TVldDataSet::BeginAppendRows() {
  if (!Active()) throw EVldException(err::DataSetNotOpened, "Dataset is not opened");
  if (State() != dsBrowse) throw EVldException(err::DataSetWrongState, "Dataset is not in browse mode");
  if (FReadOnly) throw EVldException(err::DataSetReadOnly, "Dataset is in read only mode");
  if (!FHandle) RaiseNilPointer(err::DataSetHandleNil);
  if (FAppendBuffer) return;
  if (!FAppendSetup.Ready) PrepareAppendSetup();
  if (FAppendSetup.KeptBuffer) {
    FAppendBuffer = FAppendSetup.KeptBuffer;
    FAppendSetup.KeptBuffer = nullptr;
  } else {
    FAppendBuffer = AllocRecordBuffer();
  }
  FHandle->NoAutoincFields = FAppendSetup.NoAutoincFields;
  TVldTableData* data = FHandle->GetTableData();
  // Set just for a temporary table without autoincrement and BLOB fields. Its rows need no work of
  // the general post, and the queue, AppendedRows and ReorderAppendedRows are open to them alone.
  FAppendTemporary = FAppendSetup.NoAutoincFields && FAppendSetup.KeepBuffer &&
                             dynamic_cast<TVldTemporaryTableData*>(data) ? data : nullptr;
  FAppendRows = 0;
  StartAppendedRow();
}

void TVldDataSet::StartAppendedRow() {
  if (!FAppendBuffer) RaiseNilPointer(err::DataSetHandleNil);
  // Three ways to the same empty row. For a temporary table the null flags are set to ones and the
  // rest to zero: with 2 flag bytes in 50 record bytes, 2 bytes become 255 and 48 become 0.
  // Otherwise the template is copied, or else the cursor builds the row.
  if (FAppendSetup.NullBytes >= 0) {
    std::memset(FAppendBuffer, 255, static_cast<size_t>(FAppendSetup.NullBytes));
    if (FAppendSetup.RecordBytes > FAppendSetup.NullBytes)
      std::memset(FAppendBuffer + FAppendSetup.NullBytes, 0,
                  static_cast<size_t>(FAppendSetup.RecordBytes - FAppendSetup.NullBytes));
  } else if (!FAppendSetup.Template.empty()) {
    std::memcpy(FAppendBuffer, FAppendSetup.Template.data(), FAppendSetup.Template.size());
  } else {
    FHandle->InternalInitRecord(FAppendBuffer, true);
  }
  FHandle->SetBookmark(FAppendBuffer, kNoRecord, abfInserted);
}

bool TVldDataSet::AppendedRowIsUnique() {
  if (!FHandle) RaiseNilPointer(err::DataSetHandleNil);
  // Runs the checks of a new row without storing it, so the caller can skip a duplicate instead of
  // catching the error of its post.
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  FHandle->OldRecordBuffer = nullptr;
  return FHandle->CheckConstraints(true);
}

void TVldDataSet::PostAppendedRow() {
  if (!FAppendBuffer) RaiseNilPointer(err::DataSetHandleNil);
  FHandle->CurrentRecordBuffer = FAppendBuffer;
  FHandle->OldRecordBuffer = nullptr;
  // The rows from the second on are a run of the disk table (one row, as
  // most INSERTs have, has nothing to gain).
  if (FAppendRows++ == 1 && !FAppendTemporary && !FAppendRun) {
    if (auto* disk = dynamic_cast<TVldDiskTableData*>(FHandle->GetTableData()))
      FAppendRun = disk->BeginAppendRun(*FHandle) ? disk : nullptr;
  }
  // The table is compared again because the cursor's table data may have been exchanged since the
  // run began; then the general way below applies.
  if (FAppendTemporary && FAppendTemporary == FHandle->GetTableData()) {
    // As the cursor's post of such a row, without its work per row of
    // telling the table's kind and what the row needs.
    if (FAppendTemporary->InsertRecord(*FHandle)) {
      FHandle->Result = 0;
      FHandle->SetBookmark(FAppendBuffer, FHandle->CurrentRecordID, abfInserted);
      return;
    }
    // InsertRecord gives no reason for its refusal, so a plain failure without a text is set,
    // which Check then raises.
    FHandle->Result = -1;
    FHandle->ErrorText.clear();
  } else if (!FHandle->PostNewKeyedRow()) {
    // Reached when PostNewKeyedRow did not take the row; the full insert does the work then.
    FHandle->InternalPost(true);
  }
  Check(FHandle->Result, FHandle->ErrorText);
}

// Collects rows and hands them to the table in runs. A refused row is therefore reported by the
// flush and not by the call that queued it, and rows still waiting must be flushed before
// EndAppendRows, which just sets the count to zero. Tables that have no queue get the row posted
// at once.
void TVldDataSet::QueueAppendedRow() {
  if (!FAppendBuffer) RaiseNilPointer(err::DataSetHandleNil);
  if (!FAppendTemporary || FAppendTemporary != FHandle->GetTableData() || FHandle->RecordBufferSize <= 0) {
    PostAppendedRow();
    return;
  }
  FHandle->CurrentRecordBuffer = FAppendBuffer;
  FHandle->OldRecordBuffer = nullptr;
  const size_t size = static_cast<size_t>(FHandle->RecordBufferSize);
  if (FAppendQueued == 0) {
    // Runs of about 16 KiB of rows, at least one; the room grows with the
    // rows, so that a fill of a few rows takes little. Every result made
    // has a queue of its own: a larger one only touches more fresh pages
    // (a page fault each) for a run that is copied on at once anyway.
    const size_t rows = std::max<size_t>(1, (size_t{16} << 10) / size);
    if (FAppendQueueRows != rows) {
      FAppendQueueRows = rows;
      FAppendQueue.clear();
    }
  }
  // With rows of 100 bytes a run holds 163 of them, and the room grows over 8, 16, 32, 64 and 128
  // rows to 163. Rows already queued are kept by the resize.
  if (FAppendQueue.size() < (FAppendQueued + 1) * size)
    FAppendQueue.resize(std::min(FAppendQueueRows, std::max<size_t>(FAppendQueued * 2, 8)) * size);
  std::memcpy(FAppendQueue.data() + FAppendQueued * size, FAppendBuffer, size);
  ++FAppendRows;
  if (++FAppendQueued == FAppendQueueRows) FlushAppendedRows();
}

void TVldDataSet::FlushAppendedRows() {
  if (FAppendQueued == 0) return;
  // The count is emptied before the insert, so that a failing run is not sent again by a later
  // flush.
  const size_t count = std::exchange(FAppendQueued, 0);
  auto* table = static_cast<TVldTemporaryTableData*>(FAppendTemporary);
  FHandle->OldRecordBuffer = nullptr;
  // The row size passed is the distance between queued rows; it must be the size QueueAppendedRow
  // copied with.
  const size_t stored =
      table->InsertRecords(*FHandle, FAppendQueue.data(), count, static_cast<size_t>(FHandle->RecordBufferSize));
  FHandle->CurrentRecordBuffer = FAppendBuffer;
  if (stored == count) {
    FHandle->Result = 0;
    // The append buffer holds the last row kept, as after its post.
    FHandle->SetBookmark(FAppendBuffer, FHandle->CurrentRecordID, abfInserted);
    return;
  }
  // Fewer rows stored than given counts as a failure of the whole run and is raised by Check.
  FHandle->Result = -1;
  FHandle->ErrorText.clear();
  Check(FHandle->Result, FHandle->ErrorText);
}

void TVldDataSet::ExpectAppendedRows(int64_t Rows) {
  if (!FHandle || Rows <= 0) return;
  // A hint to make room beforehand. Other kinds of tables ignore it, and so does a count of zero
  // or less.
  if (auto* table = dynamic_cast<TVldTemporaryTableData*>(FHandle->GetTableData())) table->ReserveRecords(Rows);
}

bool TVldDataSet::AppendAllRowsOf(TVldDataSet& Source, bool TakeSource) {
  // False means that nothing was copied and the caller must go row by row. The table's records are
  // taken as a whole, so the source may have no filter, index order or restricted view, which
  // would select or order them otherwise; nor may it share this data set's cursor.
  if (!FAppendBuffer || !FHandle || !Source.FHandle || Source.FHandle.get() == FHandle.get()) return false;
  if (Source.Filtered() || Source.FHandle->IsIndexApplied() || Source.FHandle->IsViewRestricted()) return false;
  auto* target = dynamic_cast<TVldTemporaryTableData*>(FHandle->GetTableData());
  auto* source = dynamic_cast<TVldTemporaryTableData*>(Source.FHandle->GetTableData());
  if (!target || !source) return false;
  return target->AppendRecordsOf(*FHandle, *source, TakeSource);
}

const uint8_t* TVldDataSet::AppendedRows(size_t& Count, size_t& Stride) {
  // Count and Stride are zero whenever null is returned. Row i of the result starts at i times
  // Stride.
  Count = 0;
  Stride = 0;
  // Rows still in the queue are not in the table yet and would be missing from the answer, so a
  // pending queue is refused.
  if (!FAppendBuffer || !FHandle || FAppendQueued > 0 || !FAppendTemporary ||
      FAppendTemporary != FHandle->GetTableData())
    return nullptr;
  return static_cast<TVldTemporaryTableData*>(FAppendTemporary)->HeldRecords(*FHandle, Count, Stride);
}

bool TVldDataSet::ReorderAppendedRows(const std::vector<uint32_t>& Order) {
  // The same conditions as in AppendedRows: an order worked out over the held rows must not meet
  // rows that are still queued.
  if (!FAppendBuffer || !FHandle || FAppendQueued > 0 || !FAppendTemporary ||
      FAppendTemporary != FHandle->GetTableData())
    return false;
  return static_cast<TVldTemporaryTableData*>(FAppendTemporary)->ReorderRecords(*FHandle, Order);
}

int32_t TVldDataSet::AppendedRowSize() const { return FAppendBuffer && FHandle ? FHandle->RecordBufferSize : 0; }

void TVldDataSet::EndAppendRows(bool ToFirstRow) {
  if (!FAppendBuffer) return;
  // The run's members are emptied first, so that the steps below, First above all, see a data set
  // that is no longer appending.
  TRecordBuffer buffer = FAppendBuffer;
  FAppendBuffer = nullptr;
  FAppendTemporary = nullptr;
  FAppendQueued = 0;
  TVldDiskTableData* const run = std::exchange(FAppendRun, nullptr);
  if (FHandle) {
    FHandle->NoAutoincFields = false;
    if (FHandle->CurrentRecordBuffer == buffer) FHandle->CurrentRecordBuffer = nullptr;
    // A kept buffer saves the next run an allocation. The cursor's pointer to it was cleared just
    // before, as it no longer stands for a row in work.
    if (FAppendSetup.KeepBuffer && !FAppendSetup.KeptBuffer) FAppendSetup.KeptBuffer = buffer;
    else FreeRecordBuffer(buffer);
  }
  // The rows' page is counted before anything else reads the table.
  if (run && FHandle && FHandle->GetTableData() == run) run->EndAppendRun(*FHandle);
  // The window still shows the table as it was before the rows came.
  if (ToFirstRow && Active()) First();
}

// Decides once per column what CopyColumn would otherwise find out for each row. FieldNo is a
// number of the source's table, DestFieldNo one of the destination's visible fields. The result
// has Bytes unset unless every condition for a byte copy holds, and CopyColumn then takes the
// general way.
TVldDataSet::TVldColumnCopy TVldDataSet::PrepareColumnCopy(int32_t FieldNo, TVldDataSet& Dest, int32_t DestFieldNo) {
  if (!FHandle || !Dest.FHandle) RaiseNilPointer(err::CopyHandleNil);
  TVldColumnCopy copy;
  copy.FieldNo = FieldNo;
  copy.DestFieldNo = DestFieldNo;
  const TVldFieldDefs* source = FHandle->TableFieldDefs.get();
  const TVldFieldDefs* destVisible = Dest.FHandle->FieldDefs.get();
  const TVldFieldDefs* destTable = Dest.FHandle->TableFieldDefs.get();
  if (!source || !destVisible || FieldNo < 0 || FieldNo >= source->GetCount() || DestFieldNo < 0 ||
      DestFieldNo >= destVisible->GetCount())
    return copy;  // CopyFieldValue reports the bad number
  const TVldFieldDef& to0 = *destVisible->GetFieldDef(DestFieldNo);
  // The destination record is laid out by its table, so a visible number is turned into the
  // table's. A visible field 0 with a BaseFieldNo of 3 is written at the place of table field 3.
  const int32_t destNo = to0.BaseFieldNo >= 0 ? to0.BaseFieldNo : DestFieldNo;
  if (destTable && (destNo < 0 || destNo >= destTable->GetCount())) return copy;
  const TVldFieldDef& from = *source->GetFieldDef(FieldNo);
  const TVldFieldDef& to = destTable ? *destTable->GetFieldDef(destNo) : to0;
  // Bytes can stand for the value just when both sides have the same type and size. BLOB fields
  // hold references and not the data, so they go the general way.
  if (from.BaseType != to.BaseType || IsBLOBFieldType(from.BaseType) || from.MemorySize != to.MemorySize) return copy;
  // Both fields lie inside their records (the cursors' buffers hold the
  // record data first).
  const TVldRowPlace fromPlace = VldRowPlace(*source, FieldNo, FHandle->RecordDataSize);
  // A destination without table definitions takes the general way.
  const TVldRowPlace toPlace =
      destTable ? VldRowPlace(*destTable, destNo, Dest.FHandle->RecordDataSize) : TVldRowPlace{};
  if (!fromPlace.Valid() || !toPlace.Valid()) return copy;
  copy.Bytes = true;
  copy.SourceField = fromPlace.Field;
  copy.DestField = toPlace.Field;
  copy.SourceOffset = fromPlace.Offset;
  copy.DestOffset = toPlace.Offset;
  copy.Size = fromPlace.Size;
  return copy;
}

// The plan holds bare offsets, so it is good for the two cursors it was made with and has to be
// prepared again when either is replaced or its definitions change.
void TVldDataSet::CopyColumn(const TVldColumnCopy& Copy, TVldDataSet& Dest) {
  if (!Copy.Bytes) {
    CopyFieldValue(Copy.FieldNo, true, &Dest, Copy.DestFieldNo);
    return;
  }
  const TRecordBuffer source = GetActiveRecordBuffer();
  const TRecordBuffer dest = Dest.GetActiveRecordBuffer();
  if (!source || !dest) RaiseNilPointer(err::LocalCursorNil);
  CopyColumnBytes(Copy, source, dest);
}

TVldDataSet::TVldIntegerField TVldDataSet::PrepareIntegerField(int32_t FieldNo) {
  // An invalid answer is no error: the caller then reads the value the general way. Logical,
  // floating and text columns end in the default branch below and are answered so.
  TVldIntegerField field;
  const TVldFieldDefs* defs = FHandle ? FHandle->TableFieldDefs.get() : nullptr;
  if (!defs || FieldNo < 0 || FieldNo >= defs->GetCount()) return field;
  const TVldRowPlace place = VldRowPlace(*defs, FieldNo, FHandle->RecordDataSize);
  int32_t size = 0;
  switch (place.Type) {
    case bftSignedInt8:
    case bftUnsignedInt8: size = 1; break;
    case bftSignedInt16:
    case bftUnsignedInt16: size = 2; break;
    case bftSignedInt32:
    case bftUnsignedInt32: size = 4; break;
    case bftSignedInt64: size = 8; break;
    default: return field;
  }
  // A place narrower than its type needs would let a reader run into the next column.
  if (!place.Valid() || place.Size < size) return field;
  field.Valid = true;
  field.Type = place.Type;
  field.Field = place.Field;
  field.Offset = place.Offset;
  field.Size = size;
  return field;
}

TVldDataSet::TVldTextField TVldDataSet::PrepareTextField(int32_t FieldNo) {
  TVldTextField field;
  const TVldFieldDefs* defs = FHandle ? FHandle->TableFieldDefs.get() : nullptr;
  if (!defs || FieldNo < 0 || FieldNo >= defs->GetCount()) return field;
  // The place is taken from the table's definitions, as the record is; FieldNo is a number of the
  // table and not of the visible fields.
  const TVldRowPlace place = VldRowPlace(*defs, FieldNo, FHandle->RecordDataSize);
  switch (place.Type) {
    case bftChar:
    case bftVarchar: break;
    case bftWideChar:
    case bftWideVarchar: field.Wide = true; break;
    default: return field;
  }
  if (!place.Valid() || place.Size <= 0) return field;
  field.Valid = true;
  field.Type = place.Type;
  field.Field = place.Field;
  field.Offset = place.Offset;
  field.Size = place.Size;
  return field;
}

// Gives a pointer into the active record and not a copy, so Text is good until that buffer gets
// another row. It need not end in a zero; Length, in bytes, tells where it stops. A null field
// answers false and leaves both outputs as they were.
bool TVldDataSet::ReadTextField(const TVldTextField& Field, const char*& Text, int32_t& Length) const {
  const TRecordBuffer record = GetActiveRecordBuffer();
  if (!Field.Valid || !record || TVldRowWriter::IsNull(record, Field.Field)) return false;
  Text = reinterpret_cast<const char*>(record + Field.Offset);
  if (!Field.Wide) {
    // The text ends at its first zero or fills the field: in a field of 10 bytes "abc" has length
    // 3, and ten characters without a zero have length 10.
    const void* end = std::memchr(Text, 0, static_cast<size_t>(Field.Size));
    Length = end ? static_cast<int32_t>(static_cast<const char*>(end) - Text) : Field.Size;
    return true;
  }
  // Units are judged by both bytes, because one zero byte is part of ordinary letters: "A" is 41
  // 00. In a field of 10 bytes "ab" stops at 4; a text that fills the field takes the whole size.
  int32_t at = 0;
  while (at + 1 < Field.Size && (Text[at] != 0 || Text[at + 1] != 0)) at += 2;
  Length = at + 1 < Field.Size ? at : Field.Size;
  return true;
}

void TVldDataSet::InternalAddRecord(const void* Buffer, bool) {
  if (!Active()) throw EVldException(10075, "Dataset is not opened");
  if (State() != dsInsert) throw EVldException(10076, "Dataset is not in insert or edit mode");
  if (FReadOnly) throw EVldException(10077, "Dataset is in read only mode");
  if (!FHandle) RaiseNilPointer(10078);
  // The caller's buffer stands in for the record during the post alone, and the cursor gets its
  // own back even when the post raises.
  void* own = FHandle->CurrentRecordBuffer;
  FHandle->CurrentRecordBuffer = const_cast<void*>(Buffer);
  TFinally restore([this, own] { FHandle->CurrentRecordBuffer = own; });
  FHandle->InternalPost(true);
  // A refused row is never reported as added, whatever the refusal's code.
  Check(FHandle->Result, FHandle->ErrorText);
}

void TVldDataSet::InternalDelete() {
  if (!Active()) throw EVldException(10068, "Dataset is not opened");
  if (FReadOnly) throw EVldException(err::DeleteReadOnly, "Dataset is in read only mode");
  if (!FHandle) RaiseNilPointer(10070);
  TRecordBuffer active = ActiveBuffer();
  if (!active) RaiseNilPointer(10071);
  FHandle->CurrentRecordBuffer = active;
  // The cursor may have wandered since the window was filled; without this the record under the
  // cursor would be deleted and not the one shown.
  PositionCursorOn(active);
  FHandle->InternalDelete();
  Check(FHandle->Result, FHandle->ErrorText);
}

// --- current index and key buffers ----------------------------------------------------------------------

void TVldDataSet::GetIndexInfo() {
  FIndexFieldMap.clear();
  FIndexFieldCount = 0;
  FKeySize = 0;
  // Without an index the three members stay cleared, which SetFieldData reads as no limit on the
  // fields of a key.
  if (!FHandle || FHandle->IndexName.empty() || !FHandle->IndexDefs) return;
  const TVldIndexDef* index = FHandle->IndexDefs->GetIndexDefByName(FHandle->IndexName);
  if (!index) throw EVldException(err::IndexInfo, "Cannot find index %s", {FHandle->IndexName});
  int64_t keySize = 0;
  for (int32_t i = 0; i < index->GetColumnCount(); ++i) {
    const std::string& name = index->GetIndexColumn(i)->FieldName;
    const int32_t number = FHandle->TableFieldDefs->GetDefNumberByName(name);
    // Numbers are kept counting from 1, like the fields' own. A column that is not found gives -1
    // and is kept as 0, which GetIsIndexField never matches, and it adds nothing to the key size.
    FIndexFieldMap.push_back(number + 1);
    if (number >= 0) keySize += FHandle->TableFieldDefs->GetFieldDef(number)->MemorySize;
  }
  // The sizes are summed in 64 bits so that this test sees a sum too large for FKeySize and not
  // one that has wrapped around.
  if (keySize > INT32_MAX) throw EVldException(err::IndexInfo, "Key of index %s is too large", {FHandle->IndexName});
  FIndexFieldCount = index->GetColumnCount();
  FKeySize = static_cast<int32_t>(keySize);
}

void TVldDataSet::SwitchToIndex(const std::string& IndexName) {
  // A range is made of keys of the old index and means nothing under the new one. The cursor is
  // then put on the window's record, so that the switch starts from the record shown.
  ResetCursorRange();
  UpdateCursorPos();
  FHandle->SetIndexName(IndexName);
  FKeySize = 0;
  FIndexFieldCount = 0;
  GetIndexInfo();
}

bool TVldDataSet::GetIsIndexField(TField* Field) const {
  if (!Field || Field->FieldNo() <= 0) return false;
  return std::find(FIndexFieldMap.begin(), FIndexFieldMap.end(), Field->FieldNo()) != FIndexFieldMap.end();
}

bool TVldDataSet::IsIndexApplied() const {
  if (!FHandle) RaiseNilPointer(10381);
  return FHandle->CurrentIndexID != -1;
}

bool TVldDataSet::IsRangeApplied() const {
  if (!FHandle) RaiseNilPointer(10298);
  return FHandle->IsRangeApplied();
}

bool TVldDataSet::IsDistinctApplied() const {
  if (!FHandle) RaiseNilPointer(10326);
  return FHandle->DistinctFieldCount > 0;
}

// The extra data a key buffer carries behind the record. ResetCursorRange looks at its first byte
// to tell whether the buffer takes part in a range.
uint8_t* TVldDataSet::KeyExtension(void* KeyBuffer) const {
  return static_cast<uint8_t*>(KeyBuffer) + FHandle->KeyFlagOffset;
}

void* TVldDataSet::InitKeyBuffer(void* Buffer) {
  if (!FHandle) RaiseNilPointer(10280);
  FHandle->InternalInitKeyBuffer(Buffer);
  return Buffer;
}

void TVldDataSet::AllocKeyBuffers() {
  if (!FHandle) RaiseNilPointer(10281);
  try {
    // If one allocation fails, the buffers made so far are freed and the error goes on, so there
    // are either all key buffers or none.
    for (void*& buffer : FKeyBuffers) {
      buffer = FHandle->AllocateKeyRecordBuffer();
      InitKeyBuffer(buffer);
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TVldDataSet::FreeKeyBuffers() {
  for (void*& buffer : FKeyBuffers) {
    if (buffer) MemoryManager().FreeMem(buffer);
    buffer = nullptr;
  }
  // FKeyBuffer points to one of the buffers just freed and owns nothing.
  FKeyBuffer = nullptr;
}

bool TVldDataSet::ResetCursorRange() {
  if (!FHandle) RaiseNilPointer(10287);
  void* start = FKeyBuffers[kiCurRangeStart];
  void* end = FKeyBuffers[kiCurRangeEnd];
  // Answers whether there was a range to undo. With neither buffer in use the cursor's range is
  // cleared all the same and the answer is false; otherwise both buffers start over as well.
  if (!start || !end || (!KeyExtension(start)[0] && !KeyExtension(end)[0])) {
    FHandle->ResetRange();
    return false;
  }
  InitKeyBuffer(start);
  InitKeyBuffer(end);
  FHandle->ResetRange();
  return true;
}

// --- field values ------------------------------------------------------------------------------------------

bool TVldDataSet::GetFieldData(TField* Field, void* Buffer, bool NativeFormat) {
  if (!NativeFormat) return TDataSet::GetFieldData(Field, Buffer, false);
  // Browsing, the state of nearly every read, as GetActiveRecordBuffer
  // answers it.
  if (Buffer && !FAppendBuffer && !FUpdateBuffer && State() == dsBrowse && BufferedRecordCount() != 0) {
    if (const TPlainRead* plan = HeldPlainRead(*Field)) return ReadPlain(*plan, ActiveBuffer(), Buffer);
  }
  // Naming the class calls this version directly and not an override in a derived class.
  return TVldDataSet::GetFieldData(Field, Buffer);
}

bool TVldDataSet::GetFieldData(TField* Field, void* Buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!Active() || !record) return false;
  if (!FHandle) RaiseNilPointer(err::DataSetFieldHandleNil);
  if (Buffer) {
    if (const TPlainRead* plan = HeldPlainRead(*Field)) return ReadPlain(*plan, record, Buffer);
  }
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    // A calculated field's slot is one flag byte followed by the value, as SetFieldData writes it.
    const uint8_t* p = record + FHandle->CalcFieldsOffset + Field->Offset();
    if (p[0] == 0) return false;
    if (Buffer) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
    return true;
  }
  const int32_t fieldNo = Field->FieldNo() - 1;
  // Without a buffer the engine just answers whether the field has a value.
  if (!Buffer) return FHandle->GetFieldData(fieldNo, nullptr, record);
  const TVldFieldDefs& defs = *FHandle->FieldDefs;
  if (fieldNo < 0 || fieldNo >= defs.GetCount()) return FHandle->GetFieldData(fieldNo, nullptr, record);
  const TVldFieldDef& def = *defs.GetFieldDef(fieldNo);
  const TPlainRead& plain = PlainReadOf(*Field, fieldNo, def);
  if (plain.Plain) return ReadPlain(plain, record, Buffer);
  // The engine writes its own form of the value, which can differ in size from the field's. The
  // room takes the larger of the two, since some branches below copy the field's full size out of
  // it.
  TFieldRoom room(std::max<int64_t>(def.MemorySize, Field->DataSize()));
  uint8_t* engine = room.Data();
  if (!FHandle->GetFieldData(fieldNo, engine, record)) return false;
  // For a BLOB the answer means that there is one. Its content is read through CreateBlobStream,
  // and Buffer is left alone.
  if (IsBLOBFieldType(def.BaseType)) return true;
  const TFieldType type = Field->DataType();
  switch (type) {
    case ftDate:
    case ftTime: std::memcpy(Buffer, engine, 4); break;
    case ftDateTime:
    case ftTimeStamp: {
      TVldDateTime dt;
      // A column may hold a date, a time or both behind the same field type. The missing half is
      // filled in before the conversion: a pure date keeps the default time, a pure time gets the
      // day kVldDateDelta.
      if (def.BaseType == bftDate) {
        std::memcpy(&dt.Date, engine, 4);
      } else if (def.BaseType == bftTime) {
        dt.Date = kVldDateDelta;
        std::memcpy(&dt.Time, engine, 4);
      } else {
        std::memcpy(&dt, engine, sizeof dt);
      }
      const double value = VldDateTimeToDateTime(dt);
      if (type == ftDateTime) {
        const double native = DateTimeToNativeDateTime(value);
        std::memcpy(Buffer, &native, 8);
      } else {
        const TSQLTimeStamp stamp = DateTimeToSQLTimeStamp(value);
        std::memcpy(Buffer, &stamp, sizeof stamp);
      }
      break;
    }
    case ftSmallint:
    case ftWord:
    case ftBoolean:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
      // The value passes through 64 bits, so a column and a field of different width still meet.
      // Other engine types are copied as bytes.
      if (IsIntegerEngineType(def.BaseType)) {
        StoreNativeInteger(type, EngineInteger(def, engine), Buffer);
      } else {
        std::memcpy(Buffer, engine, static_cast<size_t>(Field->DataSize()));
      }
      break;
    case ftBytes: std::memcpy(Buffer, engine, static_cast<size_t>(std::max(Field->Size(), 0))); break;
    case ftVarBytes: {
      // The engine keeps no length for these bytes, so it is taken from the last nonzero one: 01
      // 02 00 00 is given as length 2. Zeros at the end of a value thus do not come back. The
      // native form puts the length in two bytes in front.
      size_t length = static_cast<size_t>(std::max(std::min(Field->Size(), def.Size), 0));
      while (length > 0 && engine[length - 1] == 0) --length;
      const auto n = static_cast<uint16_t>(length);
      std::memcpy(Buffer, &n, 2);
      std::memcpy(static_cast<uint8_t*>(Buffer) + 2, engine, length);
      break;
    }
    default: std::memcpy(Buffer, engine, static_cast<size_t>(Field->DataSize())); break;
  }
  return true;
}

// Calculated and lookup fields (FieldNo -1) fall outside the plans; a plan
// names the one field it was worked out for.
[[gnu::always_inline]] inline const TVldDataSet::TPlainRead* TVldDataSet::HeldPlainRead(const TField& Field) const {
  // The unsigned cast turns negative numbers into very large ones, so a single comparison refuses
  // them together with numbers beyond the plans.
  const size_t fieldNo = static_cast<size_t>(Field.FieldNo() - 1);
  if (fieldNo >= FPlainReads.size()) return nullptr;
  const TPlainRead& plan = FPlainReads[fieldNo];
  if (plan.Field != &Field || !plan.Plain) return nullptr;
  // The pointers are compared before the stamps are read: a stamp is asked just of lists that the
  // present cursor still owns, while the remembered pointers alone might lead to lists already
  // gone.
  const TVldLocalCursor* cursor = FHandle.get();
  // The definitions may have been filled again in the same lists, which
  // moves their stamps on.
  if (cursor == nullptr || FPlainReadsCursor != cursor || FPlainReadsDefs != cursor->FieldDefs.get() ||
      FPlainReadsTableDefs != cursor->TableFieldDefs.get() || FPlainReadsDefs->GetChangeStamp() != FPlainReadsStamp ||
      FPlainReadsTableDefs->GetChangeStamp() != FPlainReadsTableStamp)
    return nullptr;
  return &plan;
}

void TVldDataSet::ForgetPlainReads() {
  FPlainReads.clear();
  FPlainReadsCursor = nullptr;
  FPlainReadsDefs = nullptr;
  FPlainReadsTableDefs = nullptr;
  FPlainReadsStamp = 0;
  FPlainReadsTableStamp = 0;
}

const TVldDataSet::TPlainRead& TVldDataSet::PlainReadOf(const TField& Field, int32_t FieldNo, const TVldFieldDef& Def) {
  // Plans hold offsets into one record layout, so they are all dropped when the cursor, either
  // list of definitions or a list's change stamp is another than at planning time.
  if (FPlainReadsCursor != FHandle.get() || FPlainReadsDefs != FHandle->FieldDefs.get() ||
      FPlainReadsTableDefs != FHandle->TableFieldDefs.get() ||
      (FPlainReadsDefs && FPlainReadsDefs->GetChangeStamp() != FPlainReadsStamp) ||
      (FPlainReadsTableDefs && FPlainReadsTableDefs->GetChangeStamp() != FPlainReadsTableStamp)) {
    FPlainReads.clear();
    FPlainReadsCursor = FHandle.get();
    FPlainReadsDefs = FHandle->FieldDefs.get();
    FPlainReadsTableDefs = FHandle->TableFieldDefs.get();
    FPlainReadsStamp = FPlainReadsDefs ? FPlainReadsDefs->GetChangeStamp() : 0;
    FPlainReadsTableStamp = FPlainReadsTableDefs ? FPlainReadsTableDefs->GetChangeStamp() : 0;
  }
  // Growing the list may move its entries, so the reference returned is good until the next call
  // and should not be kept.
  if (static_cast<size_t>(FieldNo) >= FPlainReads.size()) FPlainReads.resize(static_cast<size_t>(FieldNo) + 1);
  TPlainRead& plan = FPlainReads[static_cast<size_t>(FieldNo)];
  // Both the field object and its definition must be those of the plan, since another field can
  // come to stand under the same number. A refusal is remembered as well, so a field without a
  // plain form is judged once and not on each read.
  if (plan.Field == &Field && plan.Def == &Def) return plan;
  plan = TPlainRead{};
  plan.Field = &Field;
  plan.Def = &Def;
  const TVldFieldDef* stored = nullptr;
  plan.Plain = PlanPlainRead(*FHandle, Field, Def, plan.Type, plan.Integer, stored);
  if (plan.Plain) {
    // The offset and sizes are copied out of the definition, so that a read needs no look at the
    // definitions beyond the stamps.
    plan.Base = Def.BaseFieldNo;
    plan.Offset = stored->MemoryOffset;
    plan.Size = static_cast<size_t>(std::max(Field.DataSize(), 0));
    plan.Copied = std::min(plan.Size, static_cast<size_t>(stored->MemorySize));
    if (plan.Integer) PlanPlainInteger(Def, plan.Type, plan.Stored, plan.Signed, plan.Native);
  }
  return plan;
}

void TVldDataSet::SetFieldData(TField* Field, const void* Buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields && state != dsFilter &&
      state != dsNewValue && state != dsInternalCalc)
    throw EVldException(err::DataSetNotEditing, "Dataset not in edit or insert mode");
  // A key may be made of index columns alone while an index is in use; without one any field with
  // a column will do.
  if (state == dsSetKey &&
      (Field->FieldNo() < 0 || (FIndexFieldCount > 0 && !GetIsIndexField(Field))))
    throw EVldException(err::FieldNotInIndex, "Field %s is not in the current index", {Field->DisplayName()});
  if (!FHandle) RaiseNilPointer(10051);
  TRecordBuffer record = GetActiveRecordBuffer();
  if (!record) throw EVldException(err::DataSetNotEditing, "Dataset not in edit or insert mode");
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    uint8_t* p = record + FHandle->CalcFieldsOffset + Field->Offset();
    // Flag byte first, then the value; a null buffer just clears the flag and leaves the old bytes
    // unused behind it.
    p[0] = Buffer ? 1 : 0;
    if (Buffer) std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
  } else {
    // The field's own checks come first, so a refused value raises before anything of the record
    // has changed.
    Field->Validate(Buffer);
    const int32_t fieldNo = Field->FieldNo() - 1;
    const TVldFieldDefs& defs = *FHandle->FieldDefs;
    // A null buffer stores a null. A number outside the definitions is passed on as well, and the
    // engine decides about it.
    if (!Buffer || fieldNo < 0 || fieldNo >= defs.GetCount()) {
      FHandle->SetFieldData(fieldNo, nullptr, record);
    } else {
      const TVldFieldDef& def = *defs.GetFieldDef(fieldNo);
      // The room starts zeroed. The shorter copies below count on it, as the engine is handed the
      // whole room and not a length.
      TFieldRoom room(std::max<int64_t>(def.MemorySize, Field->DataSize()));
      uint8_t* engine = room.Data();
      const TFieldType type = Field->DataType();
      const auto* in = static_cast<const uint8_t*>(Buffer);
      switch (type) {
        case ftDate:
        case ftTime: std::memcpy(engine, in, 4); break;
        case ftDateTime:
        case ftTimeStamp: {
          double value;
          if (type == ftDateTime) {
            double native;
            std::memcpy(&native, in, 8);
            value = NativeDateTimeToDateTime(native);
          } else {
            TSQLTimeStamp stamp;
            std::memcpy(&stamp, in, sizeof stamp);
            value = SQLTimeStampToDateTime(stamp);
          }
          const TVldDateTime dt = DateTimeToVldDateTime(value);
          // A column that holds just one half takes that half of the converted value; the other is
          // dropped.
          if (def.BaseType == bftDate)
            std::memcpy(engine, &dt.Date, 4);
          else if (def.BaseType == bftTime)
            std::memcpy(engine, &dt.Time, 4);
          else
            std::memcpy(engine, &dt, sizeof dt);
          break;
        }
        case ftSmallint:
        case ftWord:
        case ftBoolean:
        case ftInteger:
        case ftAutoInc:
        case ftLargeint:
          if (IsIntegerEngineType(def.BaseType))
            StoreEngineInteger(def, NativeInteger(type, in), engine);
          else
            std::memcpy(engine, in, static_cast<size_t>(Field->DataSize()));
          break;
        case ftString:
        case ftFixedChar:
        case ftGuid: {
          // The text is cut to the smaller of the field's and the column's size and ends earlier
          // at a zero: 15 characters into a column of 10 store the first 10. Negative sizes count
          // as zero.
          const size_t limit = static_cast<size_t>(std::max(std::min(Field->Size(), def.Size), 0));
          const size_t n = strnlen(reinterpret_cast<const char*>(in), limit);
          std::memcpy(engine, in, n);
          break;
        }
        case ftWideString: {
          // Limit and n count characters of two bytes here, so n * 2 bytes are copied. A zero unit
          // ends the text, and both its bytes have to be zero.
          const size_t limit = static_cast<size_t>(std::max(std::min(Field->Size(), def.Size), 0));
          size_t n = 0;
          while (n < limit && (in[2 * n] != 0 || in[2 * n + 1] != 0)) ++n;
          std::memcpy(engine, in, n * 2);
          break;
        }
        case ftBytes:
          std::memcpy(engine, in, static_cast<size_t>(std::max(std::min(Field->Size(), def.Size), 0)));
          break;
        case ftVarBytes: {
          // The native form begins with a 16-bit length. It comes from the caller, so it is held
          // to the column's size.
          uint16_t n;
          std::memcpy(&n, in, 2);
          std::memcpy(engine, in + 2, std::min<size_t>(n, static_cast<size_t>(std::max(def.Size, 0))));
          break;
        }
        default: std::memcpy(engine, in, static_cast<size_t>(Field->DataSize())); break;
      }
      FHandle->SetFieldData(fieldNo, engine, record);
    }
  }
  // Nobody is told of values set while calculating or filtering: these belong to a passing state
  // and would send the data controls round in a circle.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

void TVldDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
  TDataSet::DataConvert(Field, Source, Dest, ToNative);
}

namespace {

// Finds the field object for a number counted from 0. With ByTableField the number is the table's,
// and each field's definition is asked for the column behind it. The answer is null when the
// application declared its fields and left this one out.
TField* FieldOfNumber(TDataSet& DataSet, const TVldLocalCursor& Cursor, int32_t FieldNo, bool ByTableField) {
  for (int32_t i = 0; i < DataSet.FieldCount(); ++i) {
    TField* field = DataSet.Fields().Fields(i);
    const int32_t visible = field->FieldNo() - 1;
    if (visible < 0) continue;
    if (!ByTableField) {
      if (visible == FieldNo) return field;
      continue;
    }
    if (visible < Cursor.FieldDefs->GetCount() && Cursor.FieldDefs->GetFieldDef(visible)->BaseFieldNo == FieldNo)
      return field;
  }
  return nullptr;
}

}  // namespace

void TVldDataSet::GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableField) {
  if (!FHandle) RaiseNilPointer(10315);
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  const TVldFieldDefs& defs = ByTableField ? *FHandle->TableFieldDefs : *FHandle->FieldDefs;
  if (FieldNo >= 0 && FieldNo < defs.GetCount() && IsBLOBFieldType(defs.GetFieldDef(FieldNo)->BaseType)) {
    const TVldBaseFieldType type = defs.GetFieldDef(FieldNo)->BaseType;
    // The value is first made a null of the column's type, so the early returns below leave a
    // proper null: no field object, an empty BLOB, or one too large for a 32-bit size.
    Value.Clear(type);
    TField* field = FieldOfNumber(*this, *FHandle, FieldNo, ByTableField);
    if (!field) return;
    std::unique_ptr<TStream> stream = CreateBlobStream(field, bmRead);
    const int64_t size = stream->GetSize();
    if (size <= 0 || size > INT32_MAX) return;
    void* data = MemoryManager().GetMem(size);
    try {
      // The memory is released on both ways out, as it comes from the memory manager and nothing
      // frees it by itself.
      stream->Seek(0, soBeginning);
      const int64_t read = stream->Read(data, size);
      Value.SetData(data, static_cast<int32_t>(read), type, true);
    } catch (...) {
      MemoryManager().FreeMem(data);
      throw;
    }
    MemoryManager().FreeMem(data);
    return;
  }
  FHandle->GetFieldValue(Value, FieldNo, ByTableField);
}

void TVldDataSet::SetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableField) {
  if (!FHandle) RaiseNilPointer(10316);
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  // The field object is needed for BLOB streams alone; other values go to the cursor by number and
  // work without one.
  TField* field = FieldOfNumber(*this, *FHandle, FieldNo, ByTableField);
  const TVldFieldDefs& defs = ByTableField ? *FHandle->TableFieldDefs : *FHandle->FieldDefs;
  // Bytes (MimeToBin's value, a BLOB field's value) go into a field as they
  // are; a text goes in as characters, converted to the field's width.
  const bool bytesValue = !Value.GetIsNull() && Value.GetDataType() == bftBlob;
  if (!Value.GetIsNull() && IsBytesFieldType(defs.GetFieldDef(FieldNo)->BaseType) &&
      (bytesValue || (IsStringFieldType(Value.GetDataType()) && !IsWideStringFieldType(Value.GetDataType())))) {
    // The SQL script export writes BYTES values as MimeToBin's bytes; a
    // narrow text fills the field with its own bytes, its terminator being
    // no byte of the value.
    const TVldFieldDef& def = *defs.GetFieldDef(FieldNo);
    int32_t size = Value.GetDataSize();
    const auto* bytes = static_cast<const uint8_t*>(Value.GetData());
    // A text keeps its terminator in its data size: "AB" has size 3 and fills 2 bytes. Bytes of
    // type bftBlob are taken whole, a zero at the end included.
    if (size > 0 && bytes[size - 1] == 0 && Value.GetDataType() == bftVarchar) --size;
    // Bytes that do not fit raise and are not cut. Shorter ones are filled up with zeros to the
    // column's full memory size, since a bytes column has no length of its own.
    if (size > def.Size) throw EVldException(err::BufferSizeExceeded, "Buffer size exceeded");
    std::vector<uint8_t> padded(static_cast<size_t>(def.MemorySize), 0);
    std::memcpy(padded.data(), bytes, static_cast<size_t>(size));
    TVldVariant raw;
    raw.SetData(padded.data(), def.MemorySize, def.BaseType, true);
    FHandle->SetFieldValue(raw, FieldNo, ByTableField, nullptr);
    return;
  }
  // Nulls, columns that are no BLOBs and fields without an object go through the cursor.
  if (!field || !field->IsBlob() || Value.GetIsNull()) {
    if (bytesValue && !IsBLOBFieldType(defs.GetFieldDef(FieldNo)->BaseType)) {
      // Into any other field the bytes stand for the text they spell.
      TVldVariant text;
      text.SetDataAsString(std::string(static_cast<const char*>(Value.GetData()), Value.GetDataSize()));
      FHandle->SetFieldValue(text, FieldNo, ByTableField, nullptr);
      return;
    }
    FHandle->SetFieldValue(Value, FieldNo, ByTableField, nullptr);
    return;
  }
  const TVldBaseFieldType type = defs.GetFieldDef(FieldNo)->BaseType;
  if (bytesValue) {
    // For a wide memo these are the bytes of its UTF-16 units, as the SQL
    // script export writes them.
    std::unique_ptr<TStream> stream = CreateBlobStream(field, bmWrite);
    stream->WriteBuffer(Value.GetData(), Value.GetDataSize());
    return;
  }
  TVldVariant converted;
  const TVldVariant* source = &Value;
  if (type == bftWideClob && IsStringFieldType(Value.GetDataType())) {
    // A wide memo holds UTF-16 units: a text becomes them as it would in any
    // wide field, without the terminator it keeps.
    converted.Assign(Value, true);
    converted.Cast(bftWideVarchar);
    int32_t size = converted.GetDataSize();
    const auto* units = static_cast<const char16_t*>(converted.GetData());
    // "Hi" in wide form takes 6 bytes with its terminator and 4 are written. Left in, the zero
    // unit would become part of the memo's text.
    if (size >= 2 && units[size / 2 - 1] == u'\0') size -= 2;
    std::unique_ptr<TStream> stream = CreateBlobStream(field, bmWrite);
    stream->WriteBuffer(converted.GetData(), size);
    return;
  }
  if ((type == bftBlob || type == bftClob) && Value.GetDataType() == bftVarchar) {
    // A BLOB or memo takes a narrow text's bytes as they are, zero bytes
    // included, without the one terminator the text keeps.
    int32_t size = Value.GetDataSize();
    if (size > 0 && static_cast<const char*>(Value.GetData())[size - 1] == '\0') --size;
    std::unique_ptr<TStream> stream = CreateBlobStream(field, bmWrite);
    stream->WriteBuffer(Value.GetData(), size);
    return;
  }
  // Value is the caller's, so the conversion works on a copy.
  if (Value.GetDataType() != type) {
    converted.Assign(Value, true);
    converted.Cast(type);
    source = &converted;
  }
  // Opening for writing empties the BLOB first, so a shorter value leaves nothing of a longer one
  // behind.
  std::unique_ptr<TStream> stream = CreateBlobStream(field, bmWrite);
  if (!source->GetIsNull()) stream->WriteBuffer(source->GetData(), source->GetDataSize());
}

void TVldDataSet::CopyFieldValue(int32_t FieldNo, bool ByTableField, TVldDataSet* Dest, int32_t DestFieldNo) {
  if (!FHandle) RaiseNilPointer(err::CopyHandleNil);
  if (!Dest) RaiseNilPointer(10503);
  if (!Dest->FHandle) RaiseNilPointer(10504);
  // Each cursor is pointed at its own data set's present record, which in a bulk run is the row
  // being built and not the window's.
  FHandle->CurrentRecordBuffer = GetActiveRecordBuffer();
  Dest->FHandle->CurrentRecordBuffer = Dest->GetActiveRecordBuffer();
  FHandle->CopyFieldValue(FieldNo, ByTableField, DestFieldNo, *Dest->FHandle);
}

// --- BLOB streams --------------------------------------------------------------------------------------

TVldLocalBLOBStream* TVldDataSet::InternalCreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  if (!FHandle) RaiseNilPointer(err::BlobHandleNil);
  const TDataSetState state = State();
  // A row updated in bulk (from StartUpdatedRow to its post or cancel) is
  // edited as a row of the edit state is, in the update buffer.
  const bool editing = state == dsEdit || (FUpdateBuffer && FOldBuffer);
  if (Mode != bmRead && !editing && state != dsInsert)
    throw EVldException(10111, "Dataset not in edit or insert mode");
  const TVldBLOBOpenMode mode = Mode == bmRead ? bomRead : (Mode == bmWrite ? bomWrite : bomReadWrite);
  const int32_t fieldNo = Field->FieldNo() - 1;
  TRecordBuffer record = GetActiveRecordBuffer();
  // Reading a BLOB of the shown record must not move the scan the cursor may be in. The inner
  // block puts the position back first and the outer one the buffer, on an error too.
  void* own = FHandle->CurrentRecordBuffer;
  TFinally restoreBuffer([this, own] { FHandle->CurrentRecordBuffer = own; });
  TVldStream* stream = nullptr;
  if (record) {
    TVldSavedPosition saved(*FHandle);
    TFinally restorePosition([&saved] { saved.Restore(); });
    FHandle->CurrentRecordBuffer = record;
    // Just a stored record has a place to stand on; for an inserted one the cursor stays where it
    // is.
    if (GetBookmarkFlag(record) == bfCurrent) PositionCursorOn(record);
    stream = FHandle->InternalCreateBlobStream(state == dsInsert, editing, fieldNo, mode,
                                               state == dsBrowse || state == dsBlockRead);
  } else {
    stream = FHandle->InternalCreateBlobStream(true, false, fieldNo, mode, false);
  }
  // Another kind of stream gives null here, which the caller treats like no stream at all.
  return dynamic_cast<TVldLocalBLOBStream*>(stream);
}

std::unique_ptr<TStream> TVldDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  if (Mode != bmRead && FReadOnly) throw EVldException(err::BlobStreamWriteReadOnly, "Dataset is in read only mode");
  auto stream = std::make_unique<TVldBLOBStream>(Field, Mode);
  // Without an inner stream the record could not be opened, so the data set is read again once.
  // The flag stops the circle that would arise when the refresh itself asks for BLOB streams. The
  // stream returned still has no inner one: it reads nothing and has size 0.
  if (!stream->HasInnerStream() && !FBlobRefreshing) {
    FBlobRefreshing = true;
    TFinally reset([this] { FBlobRefreshing = false; });
    Refresh();
  }
  return std::unique_ptr<TStream>(stream.release());
}

void TVldDataSet::CloseBlob(TField* Field) {
  if (!FHandle) RaiseNilPointer(err::BlobHandleNil);
  void* own = FHandle->CurrentRecordBuffer;
  TFinally restore([this, own] { FHandle->CurrentRecordBuffer = own; });
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record) FHandle->CurrentRecordBuffer = record;
  FHandle->InternalCloseBLOB(Field->FieldNo() - 1);
}

TVldBLOBStream::TVldBLOBStream(TField* Field, TBlobStreamMode Mode)
    : FField(Field), FDataSet(dynamic_cast<TVldDataSet*>(Field->DataSet())) {
  if (!FDataSet) RaiseNilPointer(err::BlobStreamDataSetReadOnly);
  if (Mode != bmRead && FDataSet->GetReadOnly())
    throw EVldException(err::BlobStreamDataSetReadOnly, "Dataset is in read only mode");
  FInner = FDataSet->InternalCreateBlobStream(Field, Mode);
  // A stream without an inner one is allowed; its methods then answer 0 and do nothing.
  if (!FInner) return;
  TVldStream::BlockSize = FInner->BlockSize;
  // The two streams know each other: the inner one is told of its wrapper here, and the destructor
  // takes that back.
  FInner->FOwnerStream = this;
  // A BLOB opened for writing starts empty. The truncation passes through SetSize and so counts as
  // a change, even if nothing is written afterwards.
  if (Mode == bmWrite) Truncate();
}

TVldBLOBStream::~TVldBLOBStream() {
  if (!FInner) return;
  // The state is read before the inner stream is let go. FInner is emptied before CloseBlob, so
  // that nothing called from there uses the wrapper's pointer.
  const bool modified = FModified || FInner->Modified;
  FInner->FOwnerStream = nullptr;
  FInner = nullptr;
  try {
    FDataSet->CloseBlob(FField);
    if (modified) {
      if (auto* blob = dynamic_cast<TBlobField*>(FField)) blob->Modified = true;
      // A row updated in bulk is not the window's: nothing of it is told.
      if (!FDataSet->FUpdateBuffer) FDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(FField));
    }
  } catch (...) {
    // A destructor must not let an exception out, so the application's handler gets it instead.
    HandleApplicationException(std::current_exception());
  }
}

int64_t TVldBLOBStream::Read(void* Buffer, int64_t Count) { return FInner ? FInner->Read(Buffer, Count) : 0; }

int64_t TVldBLOBStream::Write(const void* Buffer, int64_t Count) {
  if (!FInner) return 0;
  const int64_t written = FInner->Write(Buffer, Count);
  if (written > 0) FModified = true;
  return written;
}

int64_t TVldBLOBStream::Seek(int64_t Offset, uint16_t Origin) { return FInner ? FInner->Seek(Offset, Origin) : 0; }

int64_t TVldBLOBStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const uint16_t origin = Origin == soBeginning ? soFromBeginning : (Origin == soCurrent ? soFromCurrent : soFromEnd);
  return Seek(Offset, origin);
}

void TVldBLOBStream::SetSize(int64_t NewSize) {
  if (!FInner) return;
  FInner->SetSize(NewSize);
  // Counts as a change just when the new size was really taken.
  if (FInner->GetSize() == NewSize) FModified = true;
}

int64_t TVldBLOBStream::GetSize() { return FInner ? FInner->GetSize() : 0; }

// Cuts at the present position, so what comes before it stays.
void TVldBLOBStream::Truncate() { SetSize(Seek(int64_t{0}, soCurrent)); }

// --- record copying ----------------------------------------------------------------------------------------

std::string TVldDataSet::CopyRecords(TDataSet* Dest) {
  std::string log;
  bool cont = true;
  // Errors are logged and skipped, fields are matched by name, and there is no progress to report.
  InternalCopyRecords(this, Dest, log, cont, true, false, nullptr, 0, 100);
  return log;
}

std::string TVldDataSet::CopyMessageTableName() const { return "unknown"; }

// Copies the source's records one by one as inserts. With IgnoreErrors a failing field becomes
// null, a failing record is left out, and both are written to Log; without it the first failure is
// logged and raised. The result is true just when nothing went wrong and nobody stopped the copy.
bool TVldDataSet::InternalCopyRecords(TDataSet* Source, TDataSet* Dest, std::string& Log, bool& Continue,
                                      bool IgnoreErrors, bool MatchByObjectId, const TVldProgressEvent& Progress,
                                      int32_t MinProgress, int32_t MaxProgress) {
  const std::string name = CopyMessageTableName();
  bool result = true;
  Source->CheckBrowseMode();
  int64_t counter = 1;
  const int64_t count = Source->RecordCount();
  // Equal bounds would divide by zero, so they give steps of 1. With 1000 records and a range of 0
  // to 100 a step is 1000 / 100 + 1 = 11.
  const int64_t perStep = MinProgress == MaxProgress ? 1 : count / (MaxProgress - MinProgress) + 1;
  try {
    // A source that cannot be refreshed is copied as it is.
    Source->Refresh();
  } catch (...) {
  }
  TBookmark bookmark = Source->GetBookmark();
  // Takes the source back to its record on every way out. The record may be gone by then, and that
  // is no reason to fail the copy.
  TFinally back([&] {
    if (!bookmark.empty() && Source->Active()) {
      try {
        Source->GotoBookmark(bookmark);
      } catch (...) {
      }
    }
    Source->FreeBookmark(bookmark);
  });
  auto* vldSource = dynamic_cast<TVldDataSet*>(Source);
  auto* vldDest = dynamic_cast<TVldDataSet*>(Dest);
  const bool byObjectId = MatchByObjectId && vldSource && vldDest && vldSource->IsTableComponent() &&
                          vldDest->IsTableComponent();
  TFieldDefs& sourceDefs = Source->FieldDefs();
  // With as many fields as definitions the two lists are matched by position. Otherwise the
  // application declared its own fields, and the name has to find them.
  const bool sameCount = Source->FieldCount() == sourceDefs.Count();
  Source->First();
  while (!Source->Eof()) {
    const auto recordFailed = [&](const std::exception& E) {
      Log += "Error copying table \"" + name + "\". Record #" + std::to_string(counter) +
             " was not imported due to error: " + E.what() + "\r\n\r\n";
      try {
        // The failed row is still being inserted; cancelling returns the destination to browsing,
        // ready for the next Insert.
        Dest->Cancel();
      } catch (...) {
      }
      result = false;
    };
    bool inserted = false;
    try {
      Dest->Insert();
      inserted = true;
    } catch (const std::exception& e) {
      recordFailed(e);
      if (!IgnoreErrors) throw;
    }
    if (inserted) {
      for (int32_t i = 0; i < sourceDefs.Count(); ++i) {
        const TFieldDef& def = *sourceDefs[i];
        TField* sourceField = sameCount ? Source->Fields().Fields(i) : Source->FindField(def.Name());
        if (!sourceField) {
          const std::string message =
              "Field type is not supported. Table \"" + name + "\", field \"" + def.Name() + "\"";
          Log += message + "\r\n";
          result = false;
          if (!IgnoreErrors) {
            Dest->Cancel();
            throw EVldException(10499, message);
          }
          continue;
        }
        TField* destField = nullptr;
        if (byObjectId) {
          if (TVldAdvFieldDef* adv = vldSource->AdvFieldDefs().Find(sourceField->FieldName())) {
            TVldAdvFieldDefs& restructure = vldSource->RestructureFieldDefs();
            // Finds a renamed field. The source column's object ID is looked up in the
            // restructured definitions, and the place found there is the destination field's
            // place: ID 3 under the name A in the source and at position 1 under the name B leads
            // to destination field 1. An ID of -1 belongs to no stored field and matches nothing.
            for (int32_t p = 0; p < restructure.GetCount(); ++p)
              if (adv->ObjectID != -1 && restructure[p]->ObjectID == adv->ObjectID) {
                if (p < Dest->FieldCount()) destField = Dest->Fields().Fields(p);
                break;
              }
          }
        }
        if (!destField) destField = Dest->FindField(sourceField->FieldName());
        // A source field without a counterpart is left out silently; it is not a failure.
        if (!destField) continue;
        try {
          AssignField(sourceField, destField);
        } catch (const std::exception& e) {
          Log += "Error copying table \"" + name + "\". Record #" + std::to_string(counter) + ", field '" +
                 sourceField->FieldName() + "' was copied with Null value due to error: " + e.what() + "\r\n";
          result = false;
          try {
            // The field may hold part of the value, so it is cleared to agree with what the log
            // says.
            destField->Clear();
          } catch (...) {
          }
          if (!IgnoreErrors) {
            Dest->Cancel();
            throw;
          }
        }
      }
      try {
        Dest->Post();
      } catch (const std::exception& e) {
        recordFailed(e);
        if (!IgnoreErrors) throw;
      }
    }
    ++counter;
    Source->Next();
    // Counter has already moved on, so after the first record it is 2 and the remainder is 0:
    // progress is reported there and then every step, at most 30 records apart. With a step of 11
    // that is after records 1, 12 and 23, and for 1000 records the twelfth reports 1.
    if (Progress && (counter - 2) % std::min<int64_t>(perStep, 30) == 0) {
      const int64_t position =
          count > 0 ? std::llround(static_cast<double>(counter - 1) * (MaxProgress - MinProgress) / count) : 0;
      Progress(Source, static_cast<int32_t>(position + MinProgress), Continue);
      if (!Continue) {
        Log += "Terminated by User.\r\n";
        result = false;
        break;
      }
    }
  }
  return result;
}

// --- filters ---------------------------------------------------------------------------------------------------

void TVldDataSet::ActivateFilters() {
  if (!FHandle) RaiseNilPointer(10269);
  if (!Filter().empty())
    FHandle->ActivateFilters(Filter(), FilterOptions().Contains(foCaseInsensitive),
                             !FilterOptions().Contains(foNoPartialCompare));
  else
    FHandle->DeactivateFilters();
  // This callback judges nothing. Its presence tells the cursor that there is a handler, and
  // TakeReadAhead stays away from such a cursor; the handler itself is asked in
  // InternalFilterRecord.
  if (OnFilterRecord())
    FHandle->FilterCallback = [] { return true; };
  else
    FHandle->FilterCallback = nullptr;
  FHandle->DisableRecordBitmap();
}

void TVldDataSet::DeactivateFilters() {
  if (!FHandle) RaiseNilPointer(10270);
  FHandle->DeactivateFilters();
}

bool TVldDataSet::InternalFilterRecord(void* RecordBuffer) {
  // Without a handler, or while filtering is off, each record passes. FFindingRecord opens the
  // handler for FindRecord, which filters on a data set that is not filtered.
  if (!OnFilterRecord() || !(Filtered() || FFindingRecord)) return true;
  // In dsFilter the fields read from FFilterBuffer, so the handler sees the record being judged.
  // The previous buffer is kept because a handler may itself cause another record to be judged.
  const TDataSetState saved = SetTempState(dsFilter);
  TRecordBuffer previous = FFilterBuffer;
  FFilterBuffer = static_cast<TRecordBuffer>(RecordBuffer);
  bool accept = true;
  try {
    OnFilterRecord()(this, accept);
  } catch (...) {
    // An error in the handler is reported and does not stop the scan; the record keeps the answer
    // given so far, which is to accept it unless the handler had said otherwise.
    InternalHandleException();
  }
  FFilterBuffer = previous;
  RestoreState(saved);
  return accept;
}

void TVldDataSet::SetFilterData(const std::string& Text, TFilterOptions Options) {
  if (Active()) {
    CheckBrowseMode();
    if (!FHandle) RaiseNilPointer(10266);
  }
  TDataSet::SetFilterText(Text);
  TDataSet::SetFilterOptions(Options);
  // A filter that is switched off is just remembered. One in use is built anew, and the view
  // starts at its first record because the present one may no longer belong to it.
  if (Active() && Filtered()) {
    ActivateFilters();
    First();
  }
}

void TVldDataSet::SetFilterText(const std::string& Value) { SetFilterData(Value, FilterOptions()); }

void TVldDataSet::SetFilterOptions(TFilterOptions Value) { SetFilterData(Filter(), Value); }

void TVldDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (!FHandle) RaiseNilPointer(10267);
  if (Value != Filtered()) {
    // The cursor is switched before the property: a filter text that cannot be built raises here,
    // and Filtered keeps its old value.
    if (Value)
      ActivateFilters();
    else
      DeactivateFilters();
    TDataSet::SetFiltered(Value);
  }
  First();
}

void TVldDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
  if (!Active()) {
    TDataSet::SetOnFilterRecord(Value);
    return;
  }
  if (!FHandle) RaiseNilPointer(10275);
  CheckBrowseMode();
  const bool wasAssigned = static_cast<bool>(OnFilterRecord());
  TDataSet::SetOnFilterRecord(Value);
  // One handler replaced by another needs no change in the cursor, since the handler is fetched at
  // each call. Just going from none to one, or back, does.
  if (wasAssigned != static_cast<bool>(Value)) {
    if (Filtered())
      ActivateFilters();
    else
      DeactivateFilters();
  }
  if (Filtered()) First();
}

// --- searches -------------------------------------------------------------------------------------------------

bool TVldDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  if (!FHandle) RaiseNilPointer(10268);
  UpdateCursorPos();
  // The search moves the cursor while the window stays. If nothing is found, this mark makes the
  // next use return the cursor to the window's record.
  CursorPosChanged();
  // On an unfiltered data set the filter is switched on for this search alone, and the clean-up
  // below switches it off again even after an error.
  const bool activate = !Filtered();
  TGetResult read = grError;
  {
    TRecordBuffer scratch = AllocRecordBuffer();
    if (activate) {
      FFindingRecord = true;
      ActivateFilters();
    }
    TFinally done([&] {
      if (activate) {
        FFindingRecord = false;
        DeactivateFilters();
      }
      FreeRecordBuffer(scratch);
    });
    if (GoForward) {
      if (Restart) FHandle->InternalFirst();
      read = GetRecord(scratch, gmNext, false);
    } else {
      if (Restart) FHandle->InternalLast();
      read = GetRecord(scratch, gmPrior, false);
    }
  }
  // Found was set to false at the start and stays so; the window has not moved.
  if (read != grOK) return false;
  Resync({rmExact, rmCenter});
  SetFound(true);
  DoAfterScroll();
  return true;
}

bool TVldDataSet::LocateRecord(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  if (!FHandle) throw EVldException(10271, "Cannot perform LOCATE on a closed dataset");
  CheckBrowseMode();
  CursorPosChanged();
  // The candidate records are read into the spare buffer under dsFilter, so the window's record
  // stays untouched. A record found is left there with its bookmark, which Lookup relies on.
  TRecordBuffer buffer = TempBuffer();
  TRecordBuffer previous = FFilterBuffer;
  FFilterBuffer = buffer;
  const TDataSetState saved = SetTempState(dsFilter);
  TFinally restore([&] {
    RestoreState(saved);
    FFilterBuffer = previous;
  });
  FHandle->CurrentRecordBuffer = buffer;
  std::vector<Variant> values;
  // A single value is treated as a list of one, so both forms of the call meet the cursor alike.
  if (KeyValues.IsArray())
    values = KeyValues.AsArray();
  else
    values.push_back(KeyValues);
  const bool found = FHandle->Locate(KeyFields, values, Options.Contains(loCaseInsensitive),
                                     Options.Contains(loPartialKey));
  if (found) FHandle->SetBookmark(buffer, FHandle->CurrentRecordID, abfCurrent);
  return found;
}

bool TVldDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  DoBeforeScroll();
  const bool found = LocateRecord(KeyFields, KeyValues, Options);
  SetFound(found);
  if (found) {
    // The cursor already stands on the record found; this fills the window around it.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return found;
}

Variant TVldDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) {
  Variant result = Variant::Null();
  if (!LocateRecord(KeyFields, KeyValues, {})) return result;
  TRecordBuffer buffer = TempBuffer();
  // LocateRecord reads stored fields just, and the result fields may include calculated ones, so
  // these are worked out on the spare buffer first. The window is not moved, unlike with Locate.
  GetCalcFields(buffer);
  TRecordBuffer previous = FFilterBuffer;
  FFilterBuffer = buffer;
  const TDataSetState saved = SetTempState(dsFilter);
  TFinally restore([&] {
    RestoreState(saved);
    FFilterBuffer = previous;
  });
  result = FieldValues(ResultFields);
  return result;
}

// --- SQL layer hooks ---------------------------------------------------------------------------------------

void TVldDataSet::SetSQLFilter(TVldExpression* Expression, TVldRelationalOperator* RelationalOperator,
                               TVldCursor* Cursor) {
  if (!FHandle) RaiseNilPointer(10300);
  FHandle->SetSQLFilter(Expression, RelationalOperator, Cursor);
  FHandle->DisableRecordBitmap();
}

void TVldDataSet::ApplyProjection(const TVldStringList& FieldNames, const TVldStringList& Aliases) {
  if (!FHandle) RaiseNilPointer(10320);
  ForgetPlainReads();
  FHandle->ApplyProjection(FieldNames, Aliases);
  // The fields must be made anew for the projected columns, which takes a close and an open. The
  // two flags carry the cursor across: the close parks it instead of destroying it, and the open
  // is to go on with the same one.
  FHandle->Projected = true;
  FKeepProjectionCursor = true;
  // Clears the marks on every way out and drops the parked cursor if the opening did not take it
  // up.
  TFinally finish([this] {
    FKeepProjectionCursor = false;
    if (FHandle) FHandle->Projected = false;
    if (FProjectionCursor) {
      FProjectionCursor->Projected = false;
      FProjectionCursor.reset();
    }
  });
  FHandle->InternalFirst();
  Close();
  try {
    Open();
    if (FDatabase && FHandle) FHandle->Session = FDatabase->GetHandle();
  } catch (...) {
    Close();
    // The marks are cleared before the second attempt, so that it opens the data set as it was
    // without the projection. Its own failure is swallowed, because the first error is the one to
    // report.
    FKeepProjectionCursor = false;
    if (FProjectionCursor) {
      FProjectionCursor->Projected = false;
      FProjectionCursor.reset();
    }
    try {
      Open();
    } catch (...) {
    }
    throw;
  }
}

// --- provider hooks ------------------------------------------------------------------------------------------

bool TVldDataSet::PSInTransaction() { return FHandle && FHandle->Session && FHandle->Session->InTransaction; }

void TVldDataSet::PSReset() {
  TDataSet::PSReset();
  if (Active()) {
    Close();
    Open();
  }
}

bool TVldDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
  if (!OnUpdateRecord) return false;
  // The default is a refusal: a handler that sets nothing, like a missing one, leaves the update
  // to the caller.
  TUpdateAction action = uaFail;
  OnUpdateRecord(Delta, UpdateKind, action);
  return action == uaApplied;
}

void TVldDataSet::PSStartTransaction() {
  // The flag keeps the database open from here to PSEndTransaction, even if the data set is closed
  // in between. If the transaction cannot start, the reference is given back at once.
  SetDBFlag(dbfProvider, true);
  try {
    FDatabase->StartTransaction();
  } catch (...) {
    SetDBFlag(dbfProvider, false);
    throw;
  }
}

void TVldDataSet::PSEndTransaction(bool Commit) {
  // The reference is released last, after the commit or rollback, and also when one of them
  // raises.
  TFinally release([this] { SetDBFlag(dbfProvider, false); });
  if (!FDatabase) return;
  if (Commit)
    FDatabase->Commit(true);
  else
    FDatabase->Rollback();
}

int32_t TVldDataSet::PSExecuteStatement(const std::string& ASQL, TParams* AParams) {
  // Inside a provider transaction the flag is already set and must stay so; clearing it here could
  // close the database under the transaction.
  const bool wasSet = GetDBFlag(dbfProvider);
  SetDBFlag(dbfProvider, true);
  TFinally release([this, wasSet] {
    if (!wasSet) SetDBFlag(dbfProvider, false);
  });
  if (!StatementRunner()) throw EVldException(err::ServiceNotImplemented, "Not implemented yet");
  return StatementRunner()(*this, ASQL, AParams);
}

void TVldDataSet::SetIndexDefs(const TIndexDefs& Value) { FIndexDefs->Assign(const_cast<TIndexDefs*>(&Value)); }

}  // namespace valdrin
