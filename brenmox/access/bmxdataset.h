#pragma once
// TBmxDataSet: the platform's record-buffer protocol over one engine cursor
// (a table handle), the base of the table and query components, which open
// the cursor (CreateHandle).
//
// A record buffer is the engine's record image (RecordSize bytes), the
// calculated fields, then this data set's bookkeeping at R = RecordSize +
// CalcFieldsSize: blob-cache slot (4 bytes, -1 none), relation-cache slot
// (4, -1 none), sequence number (4), bookmark flag (1), bookmark = the
// engine's record number (4), deleted mark (1), 6 spare bytes. Bookmarks
// are the 4-byte record number.
//
// Memo, blob and wide-memo contents live in a blob cache per buffer, are
// loaded on first read and written when the record is posted. A blob
// column may name a file instead (a linked blob); its path is read only
// inside the database's directory (or a directory the database component
// names in LinkedBlobDirectories), anything else reads as a missing file.
// Link columns show the linked record's text; relation columns the texts of
// their linked records joined by "/".
//
// The engine tells the data set of records deleted under its buffers
// (Changed); a buffer so marked refuses edit and delete with "This record
// has been deleted".

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbcommon.h"
#include "brenmox/access/bmxfielddefs.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/dataset.h"
#include "platform/db/fields.h"
#include "platform/db/streams.h"

namespace brenmox {

class TBmxDatabase;
class TBmxDataSet;

enum TOutOfTableState : uint8_t { ootNone, ootBOT, ootEOT };
// The key buffers: the search key and the two ends of a range.
enum TKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd };

// A link text that matched no record: a handler may resolve it by setting
// RecordId and clearing Cancel.
using TResolveLinkEvent =
    std::function<void(TBmxDataSet* Sender, int32_t FieldNo, const std::string& Text, int32_t& RecordId, bool& Cancel)>;
using TBmxWriteFieldErrorEvent = std::function<void(TBmxDataSet* Sender, platform::TField* Field,
                                                    std::exception_ptr E, platform::TDataAction& Action)>;

// The links of one relation column of one record.
class TRelations {
public:
  struct TRelation {
    int32_t OldId = -1;  // -1: added by the program
    int32_t NewId = 0;   // 0: removed
    std::string Text;
  };
  void Clear() { FList.clear(); }
  void RemoveAllLinks();
  void SetLink(int32_t Index, int32_t RecordId, const std::string& Text);
  // The texts of the links kept, joined by "/".
  std::string GetText() const;
  std::vector<TRelation>& Items() { return FList; }

private:
  std::vector<TRelation> FList;
};

class TBmxDataSet : public platform::TDataSet {
public:
  explicit TBmxDataSet(platform::TComponent* Owner);
  ~TBmxDataSet() override;

  const std::string& DatabaseName() const { return FDatabaseName; }
  // Stored without one trailing backslash; an open data set is opened again.
  void SetDatabaseName(const std::string& Value);
  // The database component, found by name or made (Automatic) and connected.
  TBmxDatabase* GetDatabase();
  void CheckDatabaseOpen();
  std::string GetDirectory();
  int16_t Handle() const { return FHandle; }
  int32_t RecordSize() const { return FRecordSize; }
  int16_t TableLevel() const { return FTableLevel; }
  TOutOfTableState OutOfTableState() const { return FOutOfTable; }
  std::string GetVersion() const;

  TBmxFieldDefs& FieldDefsBmx() { return *FFieldDefsBmx; }
  bmxdataset::TBmxForeignKeyDefs& ForeignKeyDefs() { return *FForeignKeyDefs; }
  bmxdataset::TBmxCheckConstraints& Constraints() { return *FConstraints; }
  // The engine's definition text of an index: "(Fields)" for an expression
  // (an expression already in parentheses as it stands), else each field
  // as "${name}", "-${name}" when it is among DescFields (";"-separated
  // lists; EDatabaseError for a descending field that is no index field).
  void CalcBmxIndexDefinition(const std::string& Fields, platform::TIndexOptions Options, std::string& Definition,
                              const std::string& DescFields) const;
  bool CacheBlobs = true;
  bool ResolveAllLinks = false;
  TResolveLinkEvent OnResolveLink;
  TBmxProgressEvent OnProgress;
  TBmxWriteFieldErrorEvent OnWriteFieldError;

  // The engine's record number of the active record: -1 on an empty data
  // set, 0 while inserting.
  int32_t GetRecordNo();
  int16_t GetEnumValue(int32_t FieldNo, const std::string& Text);
  // A record of this cursor was deleted (RecordNo) and MovedRecordNo took
  // its place.
  void Changed(int32_t RecordNo, int32_t MovedRecordNo);
  void AppendCopy();
  void Check(int32_t Code, const std::string& Msg);
  // From any data set its Filtered; from a TBmxDataSet also the database
  // name, CacheBlobs, the foreign keys, the event handlers and
  // ResolveAllLinks.
  void Assign(platform::TPersistent* Source) override;
  // The cursor on the active record, and the record being changed written
  // to the engine, before a stored procedure reads it.
  void BeginStoredProcedure();
  void Invalidate() { SetModified(true); }

  // --- Fields
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(platform::TField* Field, void* Buffer) override;
  bool GetFieldData(platform::TField* Field, void* Buffer, bool NativeFormat) override;
  void SetFieldData(platform::TField* Field, const void* Buffer) override;
  void SetFieldData(platform::TField* Field, const void* Buffer, bool NativeFormat) override;
  void DataConvert(platform::TField* Field, const void* Source, void* Dest, bool ToNative) override;
  std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField* Field, platform::TBlobStreamMode Mode) override;
  bool GetCurrentRecord(platform::TRecordBuffer Buffer) override;
  int32_t GetLinkData(platform::TField* Field);
  void SetLinkData(platform::TField* Field, int32_t RecordId);
  // Makes the field's blob a link to FileName (relative to the database's
  // directory when it lies inside).
  void LinkBlob(platform::TField* Field, const std::string& FileName);
  void GetLinkedBlobFileName(platform::TField* Field, std::string& FileName);
  // The definition of a data field (by its number).
  TBmxFieldDef* FieldDefOf(const platform::TField* Field);

  // --- Filters and searching. The filter condition (an SQL search
  // condition) and the word filter go to the engine when Filtered is set,
  // the data set opens or a find runs; the find operations follow the
  // condition through the engine's marks even while Filtered is off.
  const std::u16string& FilterW() const { return FFilterW; }
  virtual void SetFilterW(const std::u16string& Value);
  const std::u16string& WordFilter() const { return FWordFilter; }
  virtual void SetWordFilter(const std::u16string& Words);
  void SetFilterText(const std::string& Value) override;
  void SetFiltered(bool Value) override;
  void SetFilterOptions(platform::TFilterOptions Value) override;
  void SetOnFilterRecord(const platform::TFilterRecordEvent& Value) override;
  // The engine's filter brought up to date when it is not.
  void UpdateFilter();
  // Sets the platform's Filter text alone; the condition the engine holds
  // stays.
  void StoreAnsiFilter(const std::string& Text) { TDataSet::SetFilterText(Text); }
  // The order bookmarks are compared in: "Markierung" while Filtered,
  // else "Nummer".
  virtual std::string GetAccessName();
  // Values are placed into the condition as literals of the field's type;
  // a field name that is no field of the data set raises before the engine
  // is asked. The marks a filter uses are the same after a Locate.
  bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
              platform::TLocateOptions Options) override;
  platform::Variant Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                           const std::string& ResultFields) override;
  // Whether Condition holds for the active record.
  bool IsConditionValid(const std::u16string& Condition);
  void CalcExpression(const std::u16string& Expression, platform::Variant& Result);
  // Sets FieldNames (a comma list) to Expressions (a comma list; commas in
  // quotes stay) in every record that meets Condition: the engine's count.
  int32_t Replace(const std::string& Condition, const std::string& FieldNames, const std::string& Expressions);
  // Exports every record of the data set into FileName in the format
  // Format (tffDBase, tffSDF, tffMyBase or tffBmx) with a batch move that
  // reports to OnProgress (separated text with "," between the fields and
  // texts in double quotes): the number of records written.
  int32_t SaveToFile(const std::string& FileName, ::TBmxTableFormat Format);

  // --- Navigation
  bool BookmarkValid(const platform::TBookmark& Bookmark) override;
  int32_t CompareBookmarks(const platform::TBookmark& Bookmark1, const platform::TBookmark& Bookmark2) override;
  bool IsSequenced() override;
  void SetRecNo(int32_t Value) override;
  void PSReset() override;
  // In set-key state: Post ends the key entry keeping the key, Cancel
  // puts back the key the buffer held.
  void Post() override;
  void Cancel() override;

  // The cursor is on a record of the engine; for the database component.
  void DestroyHandle();
  using TDataSet::ActiveBuffer;
  using TDataSet::Resync;
  using TDataSet::UpdateCursorPos;
  using TDataSet::CursorPosChanged;

  // The blob cache, for the blob stream.
  struct TBlobInfo {
    std::vector<uint8_t> Bytes;
    bool Loaded = false;
    bool Modified = false;
  };
  TBlobInfo& BlobEntry(platform::TField* Field, platform::TRecordBuffer Buffer);
  void GetBlobData(platform::TField* Field, platform::TRecordBuffer Buffer, std::vector<uint8_t>*& Data);
  void WriteBlobData(platform::TField* Field, platform::TRecordBuffer Buffer, int64_t Count, const void* Source,
                     int64_t Position);
  bool GetBlobModified(platform::TField* Field, platform::TRecordBuffer Buffer);
  // The buffer the fields read and write in the current state.
  platform::TRecordBuffer InternalActiveBuffer();
  void FieldChangedEvent(platform::TField* Field);

protected:
  // Opens the cursor and stores its handle (table and query components).
  virtual void CreateHandle() {}
  void SetHandle(int16_t Handle) { FHandle = Handle; }
  // Hands the condition (and, in the table component, the words) to the
  // engine; the filter is then up to date.
  virtual void SetFilterData(const std::u16string& Filter, const std::u16string& Words,
                             platform::TFilterOptions Options);
  bool FilterExists() const { return !FFilterW.empty() || !FWordFilter.empty(); }
  void SetFilterUpToDate(bool Value) { FFilterUpToDate = Value; }
  // The key buffers (made by the table component when it opens). Set-key
  // state edits the current one; Post keeps what was entered, Cancel puts
  // back what the buffer held before.
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void SetKeyBuffer(TKeyIndex KeyIndex, bool Clear);
  platform::TRecordBuffer KeyBuffer(TKeyIndex KeyIndex) const { return FKeyBuffers[KeyIndex]; }
  TKeyIndex CurrentKeyIndex() const { return FKeyIndex; }
  // Reads the cursor's current record into Buffer.
  void ReadCurrentRecord(platform::TRecordBuffer Buffer) { FetchRecord(Buffer); }
  bool FindRecord(bool Restart, bool GoForward) override;
  // Steps in Direction to the next record the filter shows (through the
  // marks with UseMarks) that OnFilterRecord accepts: the engine's result.
  int32_t GotoFilteredRecord(int32_t Direction, bool First, bool UseMarks);
  bool LocateRecord(const std::string& KeyFields, const platform::Variant& KeyValues, bool SyncCursor,
                    platform::TLocateOptions Options);
  void SetOutOfTableState(TOutOfTableState Value) { FOutOfTable = Value; }
  // Whether the cursor shows fewer records than its order holds by means
  // the engine's marking does not see (a range, a link to a master): a
  // Locate then steps through what the cursor shows and compares values.
  virtual bool ViewRestricted() const { return false; }
  // The index a Locate of these fields may search instead of marking
  // (its fields exactly these, in order); empty when none may be used.
  virtual std::string IndexForLocate(const std::vector<platform::TField*>& Fields) {
    (void)Fields;
    return {};
  }
  int16_t SessionHandle() const;
  // Whether the record Buffer holds passes OnFilterRecord (true without a
  // handler).
  bool AcceptsRecord(platform::TRecordBuffer Buffer);

  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
  int32_t GetRecordSize() override { return FRecordSize; }
  void InternalInitRecord(platform::TRecordBuffer Buffer) override;
  platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) override;
  void GetBookmarkData(platform::TRecordBuffer Buffer, void* Data) override;
  void SetBookmarkData(platform::TRecordBuffer Buffer, const void* Data) override;
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer Buffer) override;
  void SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(platform::TRecordBuffer Buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return FHandle > 0; }
  void InternalHandleException() override {}
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(const void* Buffer, bool Append) override;
  void InternalRefresh() override;
  void ClearCalcFields(platform::TRecordBuffer Buffer) override;
  bool GetCanModify() const override { return FCanModify; }
  platform::TFieldClass GetFieldClass(platform::TFieldType FieldType) override;
  void OpenCursor(bool InfoQuery) override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;

private:
  friend class TBmxBlobStream;
  // A 32-bit number of the record info, which lies at any byte (the
  // record image has any length).
  class TBufferInt {
  public:
    explicit TBufferInt(uint8_t* At) : FAt(At) {}
    operator int32_t() const {
      int32_t v;
      std::memcpy(&v, FAt, 4);
      return v;
    }
    TBufferInt& operator=(int32_t Value) {
      std::memcpy(FAt, &Value, 4);
      return *this;
    }
    TBufferInt& operator=(const TBufferInt& Other) { return *this = static_cast<int32_t>(Other); }
    TBufferInt(const TBufferInt&) = default;

  private:
    uint8_t* FAt;
  };
  // Record info at R.
  TBufferInt BlobSlotOf(platform::TRecordBuffer Buffer) const { return TBufferInt(Buffer + FInfoOffset); }
  TBufferInt RelationSlotOf(platform::TRecordBuffer Buffer) const { return TBufferInt(Buffer + FInfoOffset + 4); }
  TBufferInt SequenceNoOf(platform::TRecordBuffer Buffer) const { return TBufferInt(Buffer + FInfoOffset + 8); }
  uint8_t& BookmarkFlagOf(platform::TRecordBuffer Buffer) const;
  TBufferInt BookmarkOf(platform::TRecordBuffer Buffer) const { return TBufferInt(Buffer + FInfoOffset + 13); }
  uint8_t& DeletedOf(platform::TRecordBuffer Buffer) const;
  void ClearRecBuffer(platform::TRecordBuffer Buffer);
  void FetchRecord(platform::TRecordBuffer Buffer);
  platform::TGetResult InternalGetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck);
  void InternalGotoRecord(int32_t RecordNo);
  void EnsureSequenceNosAvailable();
  void PutField(platform::TField* Field, platform::TRecordBuffer Record, const void* Buffer);
  bool ReadField(TBmxFieldDef& Def, platform::TField* Field, platform::TRecordBuffer Record, void* Buffer);
  // ReadField of memos, blobs, links and relations.
  bool ReadReferenceField(TBmxFieldDef& Def, platform::TField* Field, platform::TRecordBuffer Record, void* Buffer);
  void WriteRecord();
  void ClearBlobCache(platform::TRecordBuffer Buffer);
  void ClearRelationSlot(platform::TRecordBuffer Buffer);
  void LoadBlob(platform::TField* Field, platform::TRecordBuffer Buffer, std::vector<uint8_t>& Data);
  std::unique_ptr<TRelations> CreateRelations(platform::TField* Field, platform::TRecordBuffer Buffer);
  TRelations* GetRelationList(platform::TField* Field, platform::TRecordBuffer Buffer);
  int32_t ResolveLink(TBmxFieldDef& Def, platform::TField* Field, const std::string& Text, bool& Resolved);
  std::string LinkText(int16_t Table, int32_t FieldNo, int32_t RecordId, int16_t& Result);
  // The full path of a linked blob's relative path, or empty when it leads
  // outside the directories a linked file may lie in.
  std::string ResolveLinkedBlobPath(const std::string& Relative);
  void RegisterWithDatabase();
  void DropVanishedDatabase();
  void UnregisterFromDatabase();

  int16_t FHandle = 0;
  std::string FDatabaseName;
  TBmxDatabase* FDatabase = nullptr;
  int32_t FRecordSize = 0;
  int16_t FTableLevel = 0;
  bool FCanModify = false;
  TOutOfTableState FOutOfTable = ootBOT;
  int32_t FInfoOffset = 0;  // R
  int32_t FAppendCopySource = 0;
  std::vector<uint8_t> FScratch;
  std::unique_ptr<TBmxFieldDefs> FFieldDefsBmx;
  std::unique_ptr<bmxdataset::TBmxForeignKeyDefs> FForeignKeyDefs;
  std::unique_ptr<bmxdataset::TBmxCheckConstraints> FConstraints;
  std::vector<std::unique_ptr<std::vector<TBlobInfo>>> FBlobCache;
  std::vector<std::unique_ptr<std::vector<std::unique_ptr<TRelations>>>> FRelationCache;
  // Each data field's definition, by field number.
  std::vector<TBmxFieldDef*> FDefsByNo;
  // Each column's data type, read once per open: a field read asks it for
  // every record.
  std::vector<TBmxDataType> FTypesByNo;
  TBmxDataType TypeOf(TBmxFieldDef& Def) {
    const size_t no = static_cast<size_t>(Def.FieldNo);
    return no < FTypesByNo.size() ? FTypesByNo[no] : Def.DataTypeBmx();
  }
  platform::TRecordBuffer FFilterBuffer = nullptr;
  std::u16string FFilterW;
  std::u16string FWordFilter;
  bool FFilterUpToDate = false;
  // The three key buffers and the key of an indexed Locate.
  platform::TRecordBuffer FKeyBuffers[4] = {nullptr, nullptr, nullptr, nullptr};
  // The records the cursor shows, one by one, compared with the values.
  bool LocateByScan(const std::vector<platform::TField*>& Fields, const std::vector<platform::Variant>& Values,
                    platform::TLocateOptions Options);
  bool ValuesMatch(const std::vector<platform::TField*>& Fields, const std::vector<platform::Variant>& Values,
                   platform::TLocateOptions Options);
  // Whole keys of Index: 1 found (the cursor on it), 0 not found.
  int32_t LocateByIndex(const std::string& Index, const std::vector<platform::TField*>& Fields,
                        const std::vector<platform::Variant>& Values);
  std::vector<uint8_t> FKeySaved;
  TKeyIndex FKeyIndex = kiLookup;
};

// A field name placed into an engine condition: "$name" for a plain
// identifier, "${name}" otherwise; EDatabaseError for a name that cannot
// be written so.
std::u16string BmxFieldReference(const std::string& Name);

// The engine's ticks for a time of day of Milliseconds written into a
// column of Precision: rounded half up to whole hours (1), minutes (2),
// seconds (3) or milliseconds (4), within one day; any other precision
// raises "This precision is not allowed for a Brenmox time field".
int64_t BmxTimeTicksForPrecision(int32_t Milliseconds, int32_t Precision);

// The stream of one blob field of the active record, over the blob cache.
class TBmxBlobStream : public platform::TStream {
public:
  TBmxBlobStream(platform::TField* Field, platform::TBlobStreamMode Mode);
  ~TBmxBlobStream() override;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, platform::TSeekOrigin Origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t) override {}
  // (ByteCount + 1) div 2 characters from the start of the cached bytes.
  void ReadWideString(std::u16string& Text, int64_t ByteCount);

private:
  std::vector<uint8_t>* Bytes();
  TBmxDataSet* FDataSet = nullptr;
  platform::TField* FField;
  platform::TRecordBuffer FBuffer = nullptr;
  bool FValid = false;
  bool FWritten = false;
  bool FPlain = true;
  int64_t FDataStart = 0;
  int64_t FPosition = 0;
  int16_t FBlobType = 0;
  TBmxDataType FType = dtUnknown;
};

// The field classes the data set makes.
class TBmxStringField : public platform::TStringField {
public:
  using TStringField::TStringField;

protected:
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t Value) override;
};

class TBmxWideStringField : public platform::TWideStringField {
public:
  using TWideStringField::TWideStringField;

protected:
  // An empty text is stored as empty, not null.
  void SetAsStringValue(const std::string& Value) override;
  void SetAsWideStringValue(const std::u16string& Value) override;
};

class TBmxLargeIntField : public platform::TLargeintField {
public:
  using TLargeintField::TLargeintField;

protected:
  void SetVarValue(const platform::Variant& Value) override;
};

class TBmxBlobField : public platform::TBlobField {
public:
  using TBlobField::TBlobField;

protected:
  std::string GetAsString() const override;
  void SetAsStringValue(const std::string& Value) override;
  std::u16string GetAsWideString() const override;
  void SetAsWideStringValue(const std::u16string& Value) override;
  platform::Variant GetAsVariant() const override;
  void SetVarValue(const platform::Variant& Value) override;

private:
  bool IsWideMemo() const;
};

}  // namespace brenmox
