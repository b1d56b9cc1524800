#pragma once
// How a table describes itself, and the two abstract classes through which
// the components, the SQL layer and the storage engine reach a table and a
// session without knowing the engine behind them.
//
// Definitions: fields (TVldFieldDef), indexes with their columns
// (TVldIndexDef, TVldIndexColumn) and constraints (NOT NULL, CHECK, UNIQUE,
// PRIMARY KEY), each kept in an ordered collection that owns them, with
// lookup by name (ignoring case) and by object ID, and a stored form that is
// read and written piece by piece, little-endian (see
// docs/formats/valdrin-metadata.md). Every length and count read from a
// stored form is checked before it is trusted: damaged bytes give an
// EVldException with the code of the piece, never a read outside a buffer.
// A collection that fails while loading keeps what it read so far.
//
// Names of definitions are at most 255 characters; a name that its stored
// form cannot hold is refused when written, never cut or wrapped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldtypes.h"
#include "valdrin/foundation/vldvariant.h"

namespace platform {
class Variant;
}

namespace valdrin {

class TVldExpression;
class TVldRecordBitmap;
class TVldRelationalOperator;

// The longest name a definition may have.
inline constexpr size_t kVldMaxDefNameLength = 255;

// --- Definitions ---------------------------------------------------------------

class TVldMetaObjectDef {
public:
  TVldMetaObjectDef() = default;
  virtual ~TVldMetaObjectDef();
  TVldMetaObjectDef(const TVldMetaObjectDef&) = delete;
  TVldMetaObjectDef& operator=(const TVldMetaObjectDef&) = delete;

  // Copies name and ID (and in the subclasses everything they add).
  virtual void Assign(const TVldMetaObjectDef& Source);
  virtual void LoadFromStream(TVldStream& Stream);
  virtual void SaveToStream(TVldStream& Stream) const;

  std::string Name;
  int32_t ObjectID = -1;  // given by the storage engine
};

class TVldFieldDef : public TVldMetaObjectDef {
public:
  TVldFieldDef();
  ~TVldFieldDef() override;

  // Sets both types and the size and recomputes the two sizes. 30007 (by
  // declared type) or 30008 (by storage type) when the type has no
  // counterpart.
  void SetFieldDefDataType(TVldAdvancedFieldType AdvancedType, int32_t Size);
  void SetFieldDefDataType(TVldBaseFieldType BaseType, int32_t Size);
  // MemorySize from the type and size; DiskSize 6 for the BLOB kinds (the
  // record holds the BLOB's address there), else MemorySize.
  void RecalcInternalSizes();
  // Parses the default value when it is an expression, not a constant.
  void CreateDefaultValueExprIfNeeded();

  // Source must be a field definition. BaseFieldNo is not copied.
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  TVldBaseFieldType BaseType = bftUnknown;
  TVldAdvancedFieldType AdvancedType = aftUnknown;
  int32_t Size = 0;
  int32_t MemorySize = 0;
  int32_t DiskSize = 0;
  int32_t DiskOffset = 0;
  int32_t MemoryOffset = 0;
  // The field's number in its table's full list; set in the projected
  // lists of a cursor only, never stored.
  int32_t BaseFieldNo = -1;
  TVldVariant DefaultValue;
  std::unique_ptr<TVldExpression> DefaultValueExpression;
  TVldCompressionAlgorithm BLOBCompressionAlgorithm = acaNone;
  uint8_t BLOBCompressionLevel = 0;  // 0 to 9
  int32_t BLOBBlockSize;             // DefaultBLOBBlockSize
  int64_t AutoincIncrement = 1;
  int64_t AutoincInitialValue = 0;
  int64_t AutoincMinValue = 0;
  int64_t AutoincMaxValue = INT64_MAX;
  // 0 or not 0; kept as the byte it is, the components write 0xFF for true.
  uint8_t AutoincCycled = 0;
};

class TVldIndexColumn {
public:
  void Assign(const TVldIndexColumn& Source);
  void LoadFromStream(TVldStream& Stream);
  void SaveToStream(TVldStream& Stream) const;

  std::string FieldName;
  bool Descending = false;
  bool CaseInsensitive = false;
  // Characters of a text field the key holds (fewer: a prefix key).
  int32_t MaxIndexedSize = 20;
};

enum TVldIndexType : uint8_t { itBTree, itAnotherOne };

class TVldIndexDef : public TVldMetaObjectDef {
public:
  TVldIndexDef();
  ~TVldIndexDef() override;

  int32_t GetColumnCount() const { return static_cast<int32_t>(Columns.size()); }
  // Adds empty columns at the end or frees the surplus.
  void SetColumnCount(int32_t N);
  // 10413 outside the columns.
  TVldIndexColumn* GetIndexColumn(int32_t I) const;
  void Assign(const TVldMetaObjectDef& Source) override;
  // One column per name; "DESC" makes it descending, "NO_CASE" case
  // insensitive. 10278 / 10279 when the directions / cases are not as many.
  void AssignByNames(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Directions,
                     const std::vector<std::string>& Cases);
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  TVldIndexType IndexType = itBTree;
  std::vector<std::unique_ptr<TVldIndexColumn>> Columns;
  bool Unique = false;
  bool Primary = false;
  int32_t RootPageNo = -1;
  // Made by the storage engine for one session (ORDER BY, DISTINCT); never
  // stored.
  bool IsTemporary = false;
  int32_t SessionID = -1;
  int32_t TableState = 0;
};

// Base of the constraint kinds: what the constraint is named by, on which
// table and on what (the field of NOT NULL and CHECK, the index of UNIQUE
// and PRIMARY KEY).
class TVldConstraintDef : public TVldMetaObjectDef {
public:
  ~TVldConstraintDef() override;
  void Assign(const TVldMetaObjectDef& Source) override;

  const TVldConstraintType ConstraintType;
  std::string ExtraName;  // stored and copied, left empty
  int32_t ExtraID = 0;
  std::string TableName;
  int32_t TableID = 0;
  std::string TargetName;
  int32_t TargetID = 0;

protected:
  explicit TVldConstraintDef(TVldConstraintType Type) : ConstraintType(Type) {}
};

class TVldConstraintDefNotNull : public TVldConstraintDef {
public:
  TVldConstraintDefNotNull() : TVldConstraintDef(ctNotNull) {}
  void SetNames(std::string_view Target, std::string_view Table);
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;
};

class TVldConstraintDefCheck : public TVldConstraintDef {
public:
  TVldConstraintDefCheck() : TVldConstraintDef(ctCheck) {}
  void SetNames(std::string_view Target, std::string_view Table);
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  // Null when there is no bound.
  TVldVariant MinValue;
  TVldVariant MaxValue;
};

struct TVldConstraintColumn {
  std::string ColumnName;
  int32_t ColumnID = 0;
};

class TVldConstraintDefUnique : public TVldConstraintDef {
public:
  TVldConstraintDefUnique() : TVldConstraintDef(ctUnique) {}
  void Assign(const TVldMetaObjectDef& Source) override;
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

  std::vector<TVldConstraintColumn> Columns;

protected:
  explicit TVldConstraintDefUnique(TVldConstraintType Type) : TVldConstraintDef(Type) {}
};

class TVldConstraintDefPrimary : public TVldConstraintDefUnique {
public:
  TVldConstraintDefPrimary() : TVldConstraintDefUnique(ctPK) {}
};

// --- Collections -------------------------------------------------------------------

class TVldMetaObjectDefs {
public:
  TVldMetaObjectDefs() = default;
  virtual ~TVldMetaObjectDefs();
  TVldMetaObjectDefs(const TVldMetaObjectDefs&) = delete;
  TVldMetaObjectDefs& operator=(const TVldMetaObjectDefs&) = delete;

  virtual int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  // The collection takes the definition over. A definition of another kind
  // than the collection holds raises 30035.
  virtual void Add(std::unique_ptr<TVldMetaObjectDef> Def);
  // A new definition of the collection's kind, appended. The base has no
  // kind and raises 30339.
  virtual TVldMetaObjectDef* InternalAddCreated();
  // Clears the collection first; LoadedCount is the count read.
  virtual void LoadFromStream(TVldStream& Stream);
  virtual void SaveToStream(TVldStream& Stream) const;
  // Copies every definition of Source; 10424 for a name that is already
  // present (ignoring case).
  virtual void Assign(const TVldMetaObjectDefs& Source);
  // Indexes outside the definitions raise 10413.
  virtual void Delete(int32_t I);
  virtual void Insert(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def);
  virtual void Move(int32_t From, int32_t To);
  virtual void Clear();

  // Read for every field of every row: the check stays in line, the raise
  // out of it.
  TVldMetaObjectDef* GetDef(int32_t I) const {
    if (static_cast<size_t>(static_cast<uint32_t>(I)) >= Items.size()) [[unlikely]]
      CheckIndex(I);
    return Items[static_cast<size_t>(I)].get();
  }
  void SetDef(int32_t I, std::unique_ptr<TVldMetaObjectDef> Def);
  // Names compare ignoring case (the locale's upper case); -1 / nil when
  // absent.
  int32_t GetDefNumberByName(std::string_view Name) const;
  TVldMetaObjectDef* GetDefByName(std::string_view Name) const;
  int32_t GetDefNumberByObjectId(int32_t ID) const;
  TVldMetaObjectDef* GetDefByObjectId(int32_t ID) const;
  // Moves on with every change to the list itself (and, for field
  // definitions, every new layout), so that whoever keeps something worked
  // out from the definitions knows when to work it out again.
  uint64_t GetChangeStamp() const { return ChangeStamp; }

  int32_t LoadedCount = 0;

protected:
  virtual const char* ClassName() const { return "TVldMetaObjectDefs"; }
  virtual bool Accepts(const TVldMetaObjectDef&) const { return true; }
  void CheckIndex(int32_t I) const;
  // Reads the count at the head of a stored collection; ReadCode for a
  // short read or a count that cannot be right.
  int32_t LoadCount(TVldStream& Stream, int32_t ReadCode);

  std::vector<std::unique_ptr<TVldMetaObjectDef>> Items;
  uint64_t ChangeStamp = 0;
};

class TVldFieldDefs : public TVldMetaObjectDefs {
public:
  TVldMetaObjectDef* InternalAddCreated() override;
  TVldFieldDef* AddCreated() { return static_cast<TVldFieldDef*>(InternalAddCreated()); }
  TVldFieldDef* GetFieldDef(int32_t I) const { return static_cast<TVldFieldDef*>(GetDef(I)); }
  TVldFieldDef* GetFieldDefByName(std::string_view Name) const {
    return static_cast<TVldFieldDef*>(GetDefByName(Name));
  }
  // Both offsets start after the null-flag bitmap and follow the fields in
  // list order.
  void RecalcFieldOffsets();
  // Null-flag bitmap plus the fields' sizes in a memory (disk) record.
  int32_t GetMemoryRecordBufferSize() const;
  int32_t GetDiskRecordBufferSize() const;

protected:
  const char* ClassName() const override { return "TVldFieldDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;
};

class TVldIndexDefs : public TVldMetaObjectDefs {
public:
  TVldMetaObjectDef* InternalAddCreated() override;
  TVldIndexDef* AddCreated() { return static_cast<TVldIndexDef*>(InternalAddCreated()); }
  TVldIndexDef* GetIndexDef(int32_t I) const { return static_cast<TVldIndexDef*>(GetDef(I)); }
  void SetIndexDef(int32_t I, std::unique_ptr<TVldIndexDef> Def) { SetDef(I, std::move(Def)); }
  TVldIndexDef* GetIndexDefByName(std::string_view Name) const {
    return static_cast<TVldIndexDef*>(GetDefByName(Name));
  }
  TVldIndexDef* GetIndexDefByObjectId(int32_t ID) const { return static_cast<TVldIndexDef*>(GetDefByObjectId(ID)); }
  // Temporary indexes are left out.
  void SaveToStream(TVldStream& Stream) const override;

  // The ObjectID of the first index whose leading columns serve the fields
  // in the given directions ("ASC", "DESC", anything else: either) and
  // cases ("CASE" for text fields, "NO_CASE", anything else: either); -1
  // when none. Temporary indexes of other sessions do not count. A nil
  // list raises 10389 / 10390 / 10391, lists of other lengths 10276 /
  // 10277. FieldDefs (may be nil) tells which fields are texts.
  int32_t FindIndex(const std::vector<std::string>* FieldNames, const std::vector<std::string>* Directions,
                    const std::vector<std::string>* Cases, int32_t SessionID, const TVldFieldDefs* FieldDefs) const;
  bool IsIndexExists(const std::vector<std::string>* FieldNames, const std::vector<std::string>* Directions,
                     const std::vector<std::string>* Cases, int32_t SessionID, const TVldFieldDefs* FieldDefs) const {
    return FindIndex(FieldNames, Directions, Cases, SessionID, FieldDefs) != -1;
  }

protected:
  const char* ClassName() const override { return "TVldIndexDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;
};

class TVldConstraintDefs : public TVldMetaObjectDefs {
public:
  TVldConstraintDefNotNull* AddNotNull();
  TVldConstraintDefCheck* AddCheck();
  TVldConstraintDefPrimary* AddPK();
  TVldConstraintDefUnique* AddUnique();
  TVldConstraintDef* GetConstraintDef(int32_t I) const { return static_cast<TVldConstraintDef*>(GetDef(I)); }

  // Each definition becomes a new one of its kind; 30035 for a kind
  // without a class.
  void Assign(const TVldMetaObjectDefs& Source) override;
  // Each definition is preceded by its constraint type byte; 30316 for a
  // type without a class.
  void LoadFromStream(TVldStream& Stream) override;
  void SaveToStream(TVldStream& Stream) const override;

protected:
  const char* ClassName() const override { return "TVldConstraintDefs"; }
  bool Accepts(const TVldMetaObjectDef& Def) const override;

private:
  static std::unique_ptr<TVldConstraintDef> CreateOfType(TVldConstraintType Type);
};

// --- Session ---------------------------------------------------------------------------

using TVldStringList = std::vector<std::string>;

// The handle of an active session component: an object without fields of
// its own, compared by identity, that tells which session is current.
class TVldSessionComponentManager {};

// An object a session keeps by name (ObjectID -1) or by ID until the
// session ends or an object of the same identity replaces it.
class TVldSessionNamedObject {
public:
  explicit TVldSessionNamedObject(std::string Name) : Name(std::move(Name)) {}
  explicit TVldSessionNamedObject(int32_t ObjectID) : ObjectID(ObjectID) {}
  virtual ~TVldSessionNamedObject();

  int32_t ObjectID = -1;
  std::string Name;
};

// The last value a sequence (an autoincrement field, known by its field
// definition's ObjectID) gave out in this session.
class TVldSessionNamedObjectSequenceValue : public TVldSessionNamedObject {
public:
  TVldSessionNamedObjectSequenceValue(int32_t ObjectID, int64_t Value)
      : TVldSessionNamedObject(ObjectID), Value(Value) {}
  int64_t Value;
};

// What every engine session shares; the local engine implements the rest.
// A session is used by one thread at a time.
class TVldBaseSession {
public:
  TVldBaseSession();
  virtual ~TVldBaseSession();
  TVldBaseSession(const TVldBaseSession&) = delete;
  TVldBaseSession& operator=(const TVldBaseSession&) = delete;

  virtual bool GetConnected() = 0;
  virtual void SetConnected(bool Value) = 0;
  virtual bool GetSuppressDBHeaderErrors() = 0;
  virtual void SetSuppressDBHeaderErrors(bool Value) = 0;
  virtual void CreateDatabase() = 0;
  virtual void DeleteDatabase() = 0;
  virtual void RenameDatabase(const std::string& NewName) = 0;
  virtual void GetTablesList(TVldStringList& List) = 0;
  virtual bool TableExists(const std::string& TableName) = 0;
  // Replaces an object of the same identity (its name ignoring case when
  // its ObjectID is -1, else its ID); the session owns Object afterwards.
  virtual void SetObject(std::unique_ptr<TVldSessionNamedObject> Object);
  virtual TVldSessionNamedObject* GetObjectByName(std::string_view Name);
  virtual TVldSessionNamedObject* GetObjectByID(int32_t ID);
  virtual void DeleteObject(int32_t ID);
  virtual void StartTransaction() = 0;
  virtual void Commit(bool Flush) = 0;
  virtual void Rollback() = 0;
  virtual void FlushBuffers() = 0;

  std::string DatabaseName;      // "MEMORY" and "TEMP" name the in-memory and temporary databases
  std::string DatabaseFileName;
  int32_t SessionID = -1;        // given when the session joins a database
  bool InTransaction = false;
  bool MultiUser = false;
  // What the engine session was asked for and what the database it joined
  // answered: the database may make a session read-only; a file that was
  // not closed correctly, or is of an old format, needs repair.
  bool ReadOnly = false;
  bool Exclusive = false;
  bool NeedsRepair = false;
  // Connection slots of a new database file.
  int32_t MaxConnections = 500;
  // In multi-user mode, sessions of one process with different names keep
  // apart on one file; empty in single-user mode.
  std::string SessionName;
  std::vector<std::unique_ptr<TVldSessionNamedObject>> NamedObjects;
};

// --- Cursor --------------------------------------------------------------------------------

// The base of the engine's cursors: one open table seen through a
// projection of its fields, an index order, a range, filters and DISTINCT.
// The base holds the state every cursor shares and does the field access on
// record buffers (the null-flag bitmap, then the fields at their memory
// offsets); the local engine implements the rest. A cursor is used by one
// thread at a time; LockTableData / UnlockTableData are its hold on the
// table state it shares with other cursors.
class TVldCursor {
public:
  TVldCursor();
  virtual ~TVldCursor();
  TVldCursor(const TVldCursor&) = delete;
  TVldCursor& operator=(const TVldCursor&) = delete;

  virtual void CreateTable(TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs, TVldConstraintDefs& ConstraintDefs) = 0;
  virtual void DeleteTable() = 0;
  virtual void EmptyTable() = 0;
  virtual void RenameTable(const std::string& NewName) = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void OpenTableByFieldDefs(TVldFieldDefs& FieldDefs, TVldIndexDefs& IndexDefs,
                                    TVldConstraintDefs& ConstraintDefs) = 0;
  virtual void CloseTable() = 0;
  virtual void LockTableData() = 0;
  virtual void UnlockTableData() = 0;
  virtual bool LockTable(TVldLockType LockType, int32_t Value1, int32_t Value2, bool Flag) = 0;
  virtual bool UnlockTable(TVldLockType LockType, bool Flag) = 0;
  // OldName must name a table field (30345) and NewName none (30346); the
  // field takes NewName cut to 255 characters.
  virtual void RenameField(const std::string& OldName, const std::string& NewName);
  virtual TVldIndexDefs* GetIndexDefs();
  virtual void AddIndex(TVldIndexDef& IndexDef) = 0;
  virtual void DeleteIndex(const std::string& IndexName) = 0;
  virtual void DeleteAllIndexes() = 0;
  virtual std::string FindOrCreateIndex(const TVldStringList& FieldNames, const TVldStringList& Directions,
                                        const TVldStringList& Cases, bool& IsCreated) = 0;
  virtual bool IndexExists(const TVldStringList& FieldNames, const TVldStringList& Directions,
                           const TVldStringList& Cases) = 0;
  virtual void CopyFieldValue(int32_t FieldNo, bool Flag, int32_t SourceFieldNo, TVldCursor& Source) = 0;
  virtual void InternalInitRecord(void* RecordBuffer, bool Flag) = 0;
  // Frees a buffer of AllocateRecordBuffer and sets it to nil.
  virtual void FreeRecordBuffer(void*& RecordBuffer);
  virtual int64_t GetRecordCount() = 0;
  virtual TVldGetRecordResult GetRecordBuffer(TVldGetRecordMode Mode) = 0;
  virtual void SetRecNo(int64_t RecNo) = 0;
  virtual int64_t GetRecNo() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInsert() = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalCancel(bool Flag) = 0;
  virtual void InternalPost(bool Flag) = 0;
  virtual void InternalDelete() = 0;
  virtual void ApplyDistinct(const TVldStringList& FieldNames, const TVldStringList& Directions,
                             const TVldStringList& Cases) = 0;
  virtual void ActivateFilters(const std::string& FilterText, bool Flag1, bool Flag2) = 0;
  virtual void DeactivateFilters() = 0;
  // FieldNames is one text naming the fields; one value per field.
  virtual bool Locate(const std::string& FieldNames, const std::vector<platform::Variant>& KeyValues, bool Flag1,
                      bool Flag2) = 0;
  virtual bool FindKey(TVldSearchCondition SearchCondition) = 0;
  // FindKey, then the found record read into CurrentRecordBuffer: grrEOF
  // when no record has the key (the cursor stays where it was), else the
  // read's result. A table may do both under one lock.
  virtual TVldGetRecordResult FindKeyAndRead(TVldSearchCondition SearchCondition) {
    if (!FindKey(SearchCondition)) return grrEOF;
    return GetRecordBuffer(grmCurrent);
  }
  virtual bool IsAnyRecordMatchCondition(const std::string& FieldName, TVldDataOperator Operator,
                                         const TVldVariant& Value) = 0;
  // The stream stays the cursor's; InternalCloseBLOB or ClearBLOBStreams
  // ends it.
  virtual TVldStream* InternalCreateBlobStream(bool Flag1, bool Flag2, int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                               bool Flag3) = 0;
  virtual void InternalCloseBLOB(int32_t FieldNo) = 0;
  virtual void ClearBLOBStreams(bool Flag) = 0;
  virtual int64_t LastAutoincValue(int32_t FieldNo) = 0;
  virtual void BeginBatchUpdate() = 0;
  virtual void EndBatchUpdate() = 0;
  virtual void CancelBatchUpdate() = 0;
  virtual bool CheckConstraints(bool Flag) = 0;

  // CurrentIndexID becomes the ObjectID of the index of that name, -1 when
  // there is none.
  void SetIndexName(const std::string& Name);

  // FieldNo counts the visible fields (10005 / 10006 beyond them); the
  // transfer is the storage engine's, in the data-set field format.
  bool GetFieldData(int32_t FieldNo, void* Buffer, const void* RecordBuffer);
  void SetFieldData(int32_t FieldNo, const void* Buffer, void* RecordBuffer);
  // A field of the current record as a value: null (of bftUnknown) when
  // its null bit is set, else a copy of its bytes with its storage type.
  // FieldNo counts the table's fields with ByTableFieldNo (20191), the
  // visible ones otherwise (10317).
  void GetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableFieldNo);
  // A null Value only sets the null bit, leaving the field's bytes. Else
  // Value is converted in place to the field's type and copied into the
  // field's room (20056 when it does not fit). RecordBuffer nil: the
  // current record. 20192 / 20193 for a bad field number.
  void SetFieldValue(TVldVariant& Value, int32_t FieldNo, bool ByTableFieldNo, void* RecordBuffer = nullptr);
  // Zeroes the text fields' bytes past their terminators (all of them for a
  // null field), so that equal records compare equal byte by byte.
  void ClearStringFieldsGarbage(void* RecordBuffer);

  void* AllocateRecordBuffer();         // RecordBufferSize bytes, zero
  void* AllocateKeyRecordBuffer();      // KeyRecordBufferSize bytes, not cleared
  void InternalInitKeyBuffer(void* Buffer);

  // An 8-byte block: BeforeFirst, AfterLast, page number, item number.
  void* SavePosition();
  void RestorePosition(const void* Handle);
  void FreePosition(void*& Handle);

  void DisableRecordBitmap();
  // The visible fields become copies of the named table fields in that
  // order; a non-empty alias renames its field, with "_1", "_2"... added
  // when the alias is taken. 10321 for lists of other lengths, 10322 for no
  // fields, 10323 for an unknown field (the fields found so far stay).
  void ApplyProjection(const TVldStringList& FieldNames, const TVldStringList& Aliases);

  bool IsIndexApplied() const { return CurrentIndexID != -1; }
  bool IsDistinctApplied() const { return DistinctFieldCount > 0; }
  bool IsFilterApplied() const { return FilterExpression || FilterCallback || SQLFilter; }
  bool IsRangeApplied() const { return RangeStartKey || RangeEndKey; }
  bool IsViewRestricted() const { return IsFilterApplied() || IsRangeApplied() || IsDistinctApplied(); }

  // The key buffers stay the caller's.
  void ApplyRange(void* StartKey, void* EndKey, int32_t StartFieldCount, int32_t EndFieldCount, bool StartExclusive,
                  bool EndExclusive);
  void ResetRange();
  // The expression stays the caller's; a non-nil one is bound to this
  // cursor.
  void SetSQLFilter(TVldExpression* Expression, TVldRelationalOperator* RelationalOperator, TVldCursor* Cursor);

  TVldBaseSession* Session = nullptr;
  std::unique_ptr<TVldFieldDefs> TableFieldDefs;
  std::unique_ptr<TVldFieldDefs> FieldDefs;
  std::unique_ptr<TVldIndexDefs> IndexDefs;
  std::string IndexName;
  int32_t CurrentIndexID = -1;
  void* CurrentRecordBuffer = nullptr;  // the engine's
  int32_t RecordBufferSize = 0;
  int32_t KeyRecordBufferSize = 0;
  TVldPageItemID CurrentRecordID;
  bool BeforeFirst = false;
  bool AfterLast = false;
  std::unique_ptr<TVldRecordBitmap> RecordBitmap;
  TVldIndexPositionCache IndexPositionCache;
  std::unique_ptr<TVldExpression> FilterExpression;
  std::function<bool()> FilterCallback;
  TVldExpression* SQLFilter = nullptr;
  void* RangeStartKey = nullptr;
  void* RangeEndKey = nullptr;
  bool RangeStartExclusive = false;
  bool RangeEndExclusive = false;
  int32_t RangeStartFieldCount = 0;
  int32_t RangeEndFieldCount = 0;
  int32_t DistinctFieldCount = 0;

  // What the storage engine's table data reads and sets of the cursor that
  // works on it. Buffers stay the cursor's.
  std::string TableName;
  bool Exclusive = false;
  bool IsTemporaryTable = false;
  // The table's temporary pages and streams stay in memory instead of
  // going to temporary files.
  bool InMemoryTemporaryStorage = false;
  // Open with a check (and repair) of the table's header data and
  // record-page index.
  bool RepairOnOpen = false;
  bool TableLockHeld = false;
  bool InBatchUpdate = false;
  // The current record as it was before editing.
  void* OldRecordBuffer = nullptr;
  // The key of FindKey and how many key fields it compares.
  void* KeyRecordBuffer = nullptr;
  int32_t KeyFieldCount = 0;
  // The record a DISTINCT step starts from; set by the table data for the
  // step only.
  void* DistinctRecordBuffer = nullptr;
  int32_t FirstFieldOffset = 0;
  // The data set that owns the cursor, for its filter-record event.
  void* DataSet = nullptr;

private:
  // The table field a call means and its number, checked against the
  // record buffer; Code for a bad number.
  const TVldFieldDef& ResolveField(int32_t FieldNo, bool ByTableFieldNo, int32_t TableCode, int32_t VisibleCode,
                                   int32_t& TableFieldNo) const;
};

}  // namespace valdrin
