#pragma once
// A small data set over rows held in memory, for tests of the data-set
// framework and of what is built on it. It implements the whole record
// protocol: a record buffer is the row's field image (per column a null
// byte and the native value), the row's 8-byte id as bookmark, the bookmark
// flag, then the calculated fields. BLOB columns live beside the image.
//
// The cursor is an index into the rows: -1 before the first, Rows.size()
// after the last. Inserting puts the row before the record it was inserted
// at; appending puts it last.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/dataset.h"

namespace platform::testing {

struct ToyColumn {
  std::string Name;
  TFieldType Type;
  int32_t Size = 0;
  bool Required = false;
};

class ToyDataSet : public TDataSet {
public:
  ToyDataSet(TComponent* Owner, std::vector<ToyColumn> Columns);
  ~ToyDataSet() override;

  struct Row {
    int64_t Id;
    std::vector<uint8_t> Image;
    std::map<int32_t, std::string> Blobs;  // by column index
  };

  // The stored rows. AddRow appends one while the data set is open, giving
  // the fields in their order the values (null leaves a field null).
  std::vector<Row>& Rows() { return FRows; }
  void AddRow(const std::vector<Variant>& Values);
  bool ReadOnly = false;
  // InternalInsert raises, as an engine that cannot start a record would.
  bool FailInsert = false;
  // Counts of the protocol calls that allocate or free record buffers.
  int32_t Allocations = 0;
  int32_t Frees = 0;

  using TDataSet::ActiveBuffer;
  using TDataSet::BufferCount;
  using TDataSet::BufferedRecordCount;
  using TDataSet::GetFieldData;
  using TDataSet::RestoreState;
  using TDataSet::Resync;
  using TDataSet::SetFieldData;
  using TDataSet::SetTempState;

  bool GetFieldData(TField* Field, void* Buffer) override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  bool Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) override;
  Variant Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) override;
  bool BookmarkValid(const TBookmark& Bookmark) override;
  int32_t CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) override;
  void SetRecNo(int32_t Value) override;

  // Pending BLOB contents of the record being edited, by column.
  std::map<int32_t, std::string> PendingBlobs;

protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  int32_t GetRecordSize() override { return FImageSize; }
  void InternalInitRecord(TRecordBuffer Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  void GetBookmarkData(TRecordBuffer Buffer, void* Data) override;
  void SetBookmarkData(TRecordBuffer Buffer, const void* Data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<int32_t>(FRows.size()); }
  void InternalGotoBookmark(const void* Bookmark) override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return FCursorOpen; }
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalPost() override;
  void InternalDelete() override;
  void ClearCalcFields(TRecordBuffer Buffer) override;
  bool GetCanModify() const override { return !ReadOnly; }
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;

private:
  friend class ToyBlobStream;
  TRecordBuffer RecordBufferOfState() const;
  void LoadRow(TRecordBuffer Buffer, size_t Index);
  void FreeOld();
  int32_t FindRow(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options);
  int32_t RowIndexOf(int64_t Id) const;
  int64_t BookmarkOf(TRecordBuffer Buffer) const;
  int32_t ColumnOf(const TField* Field) const { return Field->FieldNo() - 1; }

  std::vector<ToyColumn> FColumns;
  std::vector<int32_t> FOffsets;  // of each column's null byte; -1 for BLOBs
  int32_t FImageSize = 0;
  std::vector<Row> FRows;
  int64_t FNextId = 1;
  int32_t FCursor = -1;
  bool FCursorOpen = false;
  TRecordBuffer FOldBuffer = nullptr;
  TRecordBuffer FFilterBuffer = nullptr;
};

}  // namespace platform::testing
