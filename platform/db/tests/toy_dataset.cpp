/*
 * Keeps rows as packed field images and serves them to the data-set framework through its record
 * buffers. Reads and writes of a field pick the buffer that fits the current state, then find the
 * column's slot by its offset. Edits gather in the active buffer, and BLOB edits in PendingBlobs,
 * until InternalPost copies both into a row; InternalCancel drops the pending BLOBs. Rows are
 * found by id, as their indexes shift with inserts and deletes. FindRow and Lookup read stored
 * rows by pointing FFilterBuffer at a scratch buffer and switching to dsFilter for the time of the
 * read.
 */
#include "platform/db/tests/toy_dataset.h"

#include <cstring>

#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/fielddefs.h"
#include "platform/db/streams.h"
#include "platform/text.h"

namespace platform::testing {

namespace {

// Bytes a column's value takes in the image, without its null byte. The text types get one
// character more than Size, so ftString of size 10 takes 11 bytes and ftWideString of size 10
// takes 22. GetFieldData and SetFieldData copy Field->DataSize() bytes, so a slot smaller than
// that would let a copy run into the next column. A negative result keeps the column out of the
// image.
int32_t NativeSize(TFieldType Type, int32_t Size) {
  switch (Type) {
    case ftString:
    case ftFixedChar:
    case ftGuid: return Size + 1;
    case ftWideString: return (Size + 1) * 2;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDateTime: return 8;
    case ftTimeStamp: return 16;
    case ftBytes: return Size;
    case ftVarBytes: return Size + 2;
    default: return -1;  // BLOBs
  }
}

constexpr int32_t kTrailer = 9;  // id and flag

}  // namespace

// The BLOB stream: the contents in memory, written back into the record
// being edited when the stream goes.
class ToyBlobStream : public TMemoryStream {
public:
  ToyBlobStream(ToyDataSet* DataSet, TField* Field, TBlobStreamMode Mode, const std::string& Content)
      : FDataSet(DataSet), FField(Field), FMode(Mode) {
    // The base Write is called by name because this class's own Write refuses data in bmRead mode,
    // which would leave a read stream empty. The seek lets the first read start at the beginning.
    if (Mode != bmWrite) {
      TMemoryStream::Write(Content.data(), static_cast<int64_t>(Content.size()));
      TMemoryStream::Seek(0, soBeginning);
    }
    // A bmWrite stream starts empty and already counts as changed, so opening and releasing it
    // without a write stores an empty BLOB. A stream that also reads counts as changed after a
    // Write or SetSize.
    FChanged = Mode == bmWrite;
  }
  // Hands the contents to the data set, which must therefore outlive the stream. The pending entry
  // is stored before the event goes out, so a listener that reads the field during an edit sees
  // the new contents.
  ~ToyBlobStream() override {
    if (FMode == bmRead || !FChanged) return;
    // An exception leaving a destructor would end the program, so whatever the event handlers
    // raise stops here.
    try {
      const auto& bytes = Bytes();
      FDataSet->PendingBlobs[FDataSet->ColumnOf(FField)] = std::string(bytes.begin(), bytes.end());
      if (auto* blob = dynamic_cast<TBlobField*>(FField)) blob->Modified = true;
      FDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(FField));
    } catch (...) {
    }
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (FMode == bmRead) return 0;
    FChanged = true;
    return TMemoryStream::Write(Buffer, Count);
  }
  void SetSize(int64_t NewSize) override {
    if (FMode == bmRead) return;
    FChanged = true;
    TMemoryStream::SetSize(NewSize);
  }

private:
  ToyDataSet* FDataSet;
  TField* FField;
  TBlobStreamMode FMode;
  bool FChanged = false;
};

ToyDataSet::ToyDataSet(TComponent* Owner, std::vector<ToyColumn> Columns)
    : TDataSet(Owner), FColumns(std::move(Columns)) {
  for (const ToyColumn& c : FColumns) {
    int32_t size = NativeSize(c.Type, c.Size);
    if (size < 0) {
      // The placeholder keeps FOffsets parallel to FColumns, since both are indexed by column.
      FOffsets.push_back(-1);
      continue;
    }
    // The offset is that of the null byte; the value follows it. An ftInteger and then an ftString
    // of size 10 get offsets 0 and 5, and the image is 5 + 12 = 17 bytes long.
    FOffsets.push_back(FImageSize);
    FImageSize += 1 + size;
  }
}

// Closing has to happen here: once the base destructor runs, virtual calls no longer reach this
// class's InternalClose.
ToyDataSet::~ToyDataSet() {
  Destroying();
  Close();
}

// Goes through Append and Post like a user of the data set, so events and checks apply. Values
// beyond the last field are ignored, and fields without a value stay as Append left them.
void ToyDataSet::AddRow(const std::vector<Variant>& Values) {
  Append();
  for (size_t i = 0; i < Values.size() && i < static_cast<size_t>(FieldCount()); ++i)
    if (!Values[i].IsNull()) Fields().Fields(static_cast<int32_t>(i))->SetValue(Values[i]);
  Post();
}

TRecordBuffer ToyDataSet::AllocRecordBuffer() {
  ++Allocations;
  return new uint8_t[static_cast<size_t>(FImageSize + kTrailer + CalcFieldsSize())]();
}

void ToyDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  ++Frees;
  delete[] Buffer;
  Buffer = nullptr;
}

// In the image a null byte of 1 means null, so a zeroed image alone would read as a row of zeros
// and empty strings. The id becomes 0, which no posted row gets because FNextId starts at 1. The
// calculated part is left to ClearCalcFields.
void ToyDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  std::memset(Buffer, 0, static_cast<size_t>(FImageSize + kTrailer));
  for (int32_t offset : FOffsets)
    if (offset >= 0) Buffer[offset] = 1;
}

void ToyDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FImageSize + kTrailer, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Moves FCursor as the mode asks, then loads the row there. With 3 rows, gmNext takes the cursor
// from -1 to 0; from 2 it parks it at 3 and returns grEOF. On grBOF and grEOF the buffer is left
// untouched.
TGetResult ToyDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool) {
  auto n = static_cast<int32_t>(FRows.size());
  switch (GetMode) {
    case gmCurrent:
      if (FCursor < 0) return grBOF;
      if (FCursor >= n) return grEOF;
      break;
    case gmNext:
      if (FCursor + 1 >= n) {
        FCursor = n;
        return grEOF;
      }
      ++FCursor;
      break;
    case gmPrior:
      if (FCursor - 1 < 0) {
        FCursor = -1;
        return grBOF;
      }
      // From the position after the last row this gives the last row: with 3 rows, min(3, 3) - 1 =
      // 2.
      FCursor = std::min(FCursor, n) - 1;
      break;
  }
  LoadRow(Buffer, static_cast<size_t>(FCursor));
  // Must follow LoadRow, as calculated fields are worked out from the record's data in the same
  // buffer.
  GetCalcFields(Buffer);
  return grOK;
}

void ToyDataSet::GetBookmarkData(TRecordBuffer Buffer, void* Data) { std::memcpy(Data, Buffer + FImageSize, 8); }
void ToyDataSet::SetBookmarkData(TRecordBuffer Buffer, const void* Data) { std::memcpy(Buffer + FImageSize, Data, 8); }
TBookmarkFlag ToyDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  return static_cast<TBookmarkFlag>(Buffer[FImageSize + 8]);
}
void ToyDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) { Buffer[FImageSize + 8] = Value; }

int64_t ToyDataSet::BookmarkOf(TRecordBuffer Buffer) const {
  int64_t id = 0;
  std::memcpy(&id, Buffer + FImageSize, 8);
  return id;
}

// Linear search by id; -1 means the row has been deleted or never existed, and callers must check
// for it before indexing.
int32_t ToyDataSet::RowIndexOf(int64_t Id) const {
  for (size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Id == Id) return static_cast<int32_t>(i);
  return -1;
}

void ToyDataSet::InternalGotoBookmark(const void* Bookmark) {
  int64_t id = 0;
  std::memcpy(&id, Bookmark, 8);
  int32_t index = RowIndexOf(id);
  if (index < 0) DatabaseError(SRecordNotFound, this);
  FCursor = index;
}

// The id sits right behind the image in the same form as a bookmark, so that spot in the buffer
// can be passed as one.
void ToyDataSet::InternalSetToRecord(TRecordBuffer Buffer) { InternalGotoBookmark(Buffer + FImageSize); }

void ToyDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  for (const ToyColumn& c : FColumns) FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
}

// On failure the default fields are destroyed and the open flag is cleared before the exception
// goes on, so IsCursorOpen does not report a half-opened data set.
void ToyDataSet::InternalOpen() {
  FCursorOpen = true;
  try {
    FieldDefs().Updated = false;
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
  } catch (...) {
    if (DefaultFields()) DestroyFields();
    FCursorOpen = false;
    throw;
  }
  // Must match the 8 bytes that the bookmark methods copy.
  SetBookmarkSize(8);
  FCursor = -1;
}

// The rows and FNextId are kept, so reopening shows the same data with the same ids.
void ToyDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FreeOld();
  PendingBlobs.clear();
  FCursorOpen = false;
}

// Chooses the record that field access works on. A null result makes GetFieldData report null and
// SetFieldData raise. Outside an edit there is no saved copy, so dsOldValue falls back to the
// active record.
TRecordBuffer ToyDataSet::RecordBufferOfState() const {
  switch (State()) {
    case dsBrowse:
    case dsBlockRead: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc: return CalcBuffer();
    case dsFilter: return FFilterBuffer;
    case dsOldValue: return FOldBuffer != nullptr ? FOldBuffer : ActiveBuffer();
    default: return nullptr;
  }
}

// Returns false for null. Buffer may be null when the caller merely asks whether there is a value.
bool ToyDataSet::GetFieldData(TField* Field, void* Buffer) {
  TRecordBuffer rec = RecordBufferOfState();
  if (rec == nullptr) return false;
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    const uint8_t* p = rec + FImageSize + kTrailer + Field->Offset();
    // The flag of a calculated field runs opposite to a column's null byte: here 0 means null, so
    // cleared memory reads as null.
    if (p[0] == 0) return false;
    if (Buffer != nullptr) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
    return true;
  }
  int32_t column = ColumnOf(Field);
  if (FOffsets[static_cast<size_t>(column)] < 0) {
    // For a BLOB the answer is just whether it has contents; Buffer is not filled, and an empty
    // BLOB counts as null. Pending contents win during an edit or insert, while dsOldValue passes
    // this by and sees the stored row.
    if ((State() == dsEdit || State() == dsInsert) && PendingBlobs.count(column) != 0)
      return !PendingBlobs[column].empty();
    // A record being inserted may carry the id of the row it was inserted at. Without the flag
    // check it would show that neighbour's BLOBs.
    int32_t index = GetBookmarkFlag(rec) == bfCurrent ? RowIndexOf(BookmarkOf(rec)) : -1;
    if (index < 0) return false;
    auto it = FRows[static_cast<size_t>(index)].Blobs.find(column);
    return it != FRows[static_cast<size_t>(index)].Blobs.end() && !it->second.empty();
  }
  const uint8_t* p = rec + FOffsets[static_cast<size_t>(column)];
  if (p[0] != 0) return false;
  if (Buffer != nullptr) std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
  return true;
}

void ToyDataSet::SetFieldData(TField* Field, const void* Buffer) {
  TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsFilter && s != dsNewValue && s != dsInternalCalc)
    DatabaseError(SNotEditing, this);
  TRecordBuffer rec = RecordBufferOfState();
  if (rec == nullptr) DatabaseError(SNotEditing, this);
  if (Field->FieldKind() == fkCalculated || Field->FieldKind() == fkLookup) {
    uint8_t* p = rec + FImageSize + kTrailer + Field->Offset();
    p[0] = Buffer != nullptr ? 1 : 0;
    if (Buffer != nullptr) std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
  } else {
    // While calculated fields are being worked out, the stored columns must not change.
    if (s == dsCalcFields) DatabaseError(SNotEditing, this);
    // Comes before the slot is touched, so a validation that raises leaves the old value in place.
    Field->Validate(Buffer);
    uint8_t* p = rec + FOffsets[static_cast<size_t>(ColumnOf(Field))];
    p[0] = Buffer != nullptr ? 0 : 1;
    if (Buffer != nullptr)
      std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
    else
      std::memset(p + 1, 0, static_cast<size_t>(Field->DataSize()));
  }
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

// The stream works on a copy: pending contents if the record being edited has them, otherwise
// those of the stored row. A new record without pending contents gets an empty stream.
std::unique_ptr<TStream> ToyDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  CheckActive();
  if (Mode != bmRead && State() != dsEdit && State() != dsInsert) DatabaseError(SNotEditing, this);
  int32_t column = ColumnOf(Field);
  std::string content;
  if ((State() == dsEdit || State() == dsInsert) && PendingBlobs.count(column) != 0) {
    content = PendingBlobs[column];
  } else if (TRecordBuffer rec = RecordBufferOfState(); rec != nullptr && GetBookmarkFlag(rec) == bfCurrent) {
    int32_t index = RowIndexOf(BookmarkOf(rec));
    if (index >= 0) {
      auto& blobs = FRows[static_cast<size_t>(index)].Blobs;
      auto it = blobs.find(column);
      if (it != blobs.end()) content = it->second;
    }
  }
  return std::make_unique<ToyBlobStream>(this, Field, Mode, content);
}

void ToyDataSet::InternalInsert() {
  if (FailInsert) DatabaseError("Cannot start a record", this);
}

void ToyDataSet::FreeOld() {
  delete[] FOldBuffer;
  FOldBuffer = nullptr;
}

// Saves the whole record, trailer and calculated fields included, because reads in dsOldValue also
// need the id and flag. A buffer left from before is reused.
void ToyDataSet::InternalEdit() {
  // Not through AllocRecordBuffer, whose calls the tests count.
  if (FOldBuffer == nullptr) FOldBuffer = new uint8_t[static_cast<size_t>(FImageSize + kTrailer + CalcFieldsSize())]();
  std::memcpy(FOldBuffer, ActiveBuffer(), static_cast<size_t>(FImageSize + kTrailer + CalcFieldsSize()));
  PendingBlobs.clear();
}

void ToyDataSet::InternalCancel() {
  PendingBlobs.clear();
  FreeOld();
}

void ToyDataSet::InternalPost() {
  // Runs before the rows are touched, so if it raises, nothing has been stored and the edit can go
  // on.
  TDataSet::InternalPost();
  TRecordBuffer rec = ActiveBuffer();
  std::vector<uint8_t> image(rec, rec + FImageSize);
  if (State() == dsEdit) {
    int32_t index = RowIndexOf(BookmarkOf(rec));
    if (index < 0) DatabaseError(SRecordNotFound, this);
    Row& row = FRows[static_cast<size_t>(index)];
    row.Image = std::move(image);
    // Only BLOBs written during this edit are replaced; the others keep their stored contents.
    for (auto& [column, bytes] : PendingBlobs) row.Blobs[column] = bytes;
    FCursor = index;
  } else {
    // With rows of ids 1, 2, 3, inserting at id 2 gives index 1, and the new row with id 4 makes
    // the order 1, 4, 2, 3. An appended record, or one whose neighbour is gone, goes to the end.
    int32_t index = GetBookmarkFlag(rec) == bfInserted ? RowIndexOf(BookmarkOf(rec)) : -1;
    if (index < 0) index = static_cast<int32_t>(FRows.size());
    FRows.insert(FRows.begin() + index, Row{FNextId++, std::move(image), PendingBlobs});
    FCursor = index;
  }
  PendingBlobs.clear();
  FreeOld();
}

void ToyDataSet::InternalDelete() {
  int32_t index = RowIndexOf(BookmarkOf(ActiveBuffer()));
  if (index < 0) DatabaseError(SRecordNotFound, this);
  FRows.erase(FRows.begin() + index);
  // The cursor now stands on the row that followed the deleted one, or after the last row if there
  // was none.
  FCursor = index;
  PendingBlobs.clear();
  FreeOld();
}

int32_t ToyDataSet::GetRecordCount() {
  CheckActive();
  return static_cast<int32_t>(FRows.size());
}

// Counts from 1. A record being inserted, an empty data set or a buffer that holds no stored row
// gives -1.
int32_t ToyDataSet::GetRecNo() {
  if (!Active() || State() == dsInsert || IsEmpty()) return -1;
  TRecordBuffer rec = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (rec == nullptr || GetBookmarkFlag(rec) != bfCurrent) return -1;
  int32_t index = RowIndexOf(BookmarkOf(rec));
  return index < 0 ? -1 : index + 1;
}

void ToyDataSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  // Checked before DoBeforeScroll, so a number out of range raises without a scroll being
  // announced.
  if (Value < 1 || Value > static_cast<int32_t>(FRows.size())) DatabaseError(SRecordNotFound, this);
  DoBeforeScroll();
  FCursor = Value - 1;
  Resync({rmCenter});
  DoAfterScroll();
}

void ToyDataSet::LoadRow(TRecordBuffer Buffer, size_t Index) {
  // A row of blob columns alone has no image (and no storage behind it).
  if (FImageSize > 0) std::memcpy(Buffer, FRows[Index].Image.data(), static_cast<size_t>(FImageSize));
  std::memcpy(Buffer + FImageSize, &FRows[Index].Id, 8);
  Buffer[FImageSize + 8] = bfCurrent;
}

// Returns the index of the first row whose fields all match, or -1, without moving the cursor.
// Each row is loaded into the scratch buffer and read through the fields themselves, so values
// convert as they do elsewhere. An array of keys is matched to the fields by position.
int32_t ToyDataSet::FindRow(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  std::vector<TField*> fields;
  GetFieldList(fields, KeyFields);
  auto keyOf = [&](size_t i) { return KeyValues.IsArray() ? KeyValues.AsArray().at(i) : KeyValues; };
  TRecordBuffer temp = TempBuffer();
  for (size_t r = 0; r < FRows.size(); ++r) {
    LoadRow(temp, r);
    FFilterBuffer = temp;
    TDataSetState saved = SetTempState(dsFilter);
    bool match = true;
    try {
      for (size_t i = 0; i < fields.size() && match; ++i) {
        Variant key = keyOf(i);
        // A null key matches a null field, not an empty text.
        if (VarIsNullOrEmpty(key)) {
          match = fields[i]->IsNull();
          continue;
        }
        std::string have = fields[i]->AsString();
        std::string want = VarToStr(key);
        if (Options.Contains(loCaseInsensitive)) {
          have = AnsiUpperCase(have);
          want = AnsiUpperCase(want);
        }
        // Keys are compared as text. With loPartialKey, "Sm" finds "Smith"; this holds for each
        // key field, not just the last.
        match = Options.Contains(loPartialKey) ? have.compare(0, want.size(), want) == 0 : have == want;
      }
    } catch (...) {
      // State and buffer are put back on the way out too; otherwise later reads would still go to
      // the scratch record.
      RestoreState(saved);
      FFilterBuffer = nullptr;
      throw;
    }
    RestoreState(saved);
    FFilterBuffer = nullptr;
    if (match) return static_cast<int32_t>(r);
  }
  return -1;
}

bool ToyDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  CheckBrowseMode();
  DoBeforeScroll();
  int32_t found = FindRow(KeyFields, KeyValues, Options);
  if (found < 0) return false;
  // Set only after a match, so a failed search leaves the cursor where it was.
  FCursor = found;
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

// Reads the result fields of the first matching row without moving the cursor; no match gives
// null. FFilterBuffer has to be set again, since FindRow clears it before returning.
Variant ToyDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) {
  CheckBrowseMode();
  int32_t found = FindRow(KeyFields, KeyValues, {});
  if (found < 0) return Variant::Null();
  TRecordBuffer temp = TempBuffer();
  LoadRow(temp, static_cast<size_t>(found));
  FFilterBuffer = temp;
  TDataSetState saved = SetTempState(dsFilter);
  Variant result;
  try {
    result = FieldValues(ResultFields);
  } catch (...) {
    RestoreState(saved);
    FFilterBuffer = nullptr;
    throw;
  }
  RestoreState(saved);
  FFilterBuffer = nullptr;
  return result;
}

bool ToyDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (Bookmark.size() != 8) return false;
  int64_t id = 0;
  std::memcpy(&id, Bookmark.data(), 8);
  return RowIndexOf(id) >= 0;
}

// Orders by present row position, not by id: with rows 1, 4, 2, 3, the bookmark of 4 comes before
// that of 2. An empty bookmark sorts after a filled one. Ids no longer stored have index -1, so
// they sort before the existing rows and equal to each other.
int32_t ToyDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  if (Bookmark1.empty() || Bookmark2.empty()) return Bookmark1.empty() == Bookmark2.empty() ? 0 : Bookmark1.empty() ? 1 : -1;
  int64_t a = 0, b = 0;
  std::memcpy(&a, Bookmark1.data(), 8);
  std::memcpy(&b, Bookmark2.data(), 8);
  int32_t x = RowIndexOf(a), y = RowIndexOf(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace platform::testing
