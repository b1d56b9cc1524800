#pragma once
// Small components of the data-access layer:
//  - TStringListSet: a read-only data set whose records are the lines of a
//    string list (the field values come from a subclass);
//  - TBmxEnumValueSet: the values of an enumeration column of a Brenmox
//    data set, one record per value with an alias ("value=alias" lines),
//    for lookup fields of forms;
//  - TBmxFieldDataLink: the data link to one named field of a data source.
// None of them calls the engine.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/datalinks.h"
#include "platform/db/dataset.h"
#include "platform/db/stringlist.h"

namespace brenmox {

class TBmxFieldDataLink : public platform::TDataLink {
public:
  // Component: the one the field is resolved for (may be nullptr).
  explicit TBmxFieldDataLink(platform::TComponent* Component = nullptr) : FComponent(Component) {}
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& Value);
  platform::TField* Field() const { return FField; }
  void Modified() { FModified = true; }
  bool IsModified() const { return FModified; }
  // A record change of the whole record.
  void Reset() { RecordChanged(nullptr); }
  platform::TNotifyEvent OnActiveChange;
  platform::TNotifyEvent OnDataChange;
  platform::TNotifyEvent OnUpdateData;

protected:
  void ActiveChanged() override;
  void RecordChanged(platform::TField* Field) override;
  void UpdateData() override;

private:
  void UpdateField();
  platform::TComponent* FComponent;
  std::string FFieldName;
  platform::TField* FField = nullptr;
  bool FModified = false;
};

class TStringListSet : public platform::TDataSet {
public:
  explicit TStringListSet(platform::TComponent* Owner);
  ~TStringListSet() override;

  platform::TStringList& Values() { return *FValues; }
  int32_t GetRecordCount() override { return FLineCount; }
  bool ReadOnly = true;
  bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
              platform::TLocateOptions Options) override;
  void SetRecNo(int32_t Value) override;
  using TDataSet::GetFieldData;
  bool GetFieldData(platform::TField* Field, void* Buffer) override;

protected:
  // The line index the record buffer of the current state holds (-1: none).
  int32_t CurrentLine();
  // The subclass defines its fields here.
  virtual void DefineFields() {}
  platform::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
  int32_t GetRecordSize() override { return FRecordSize; }
  void InternalInitRecord(platform::TRecordBuffer Buffer) override;
  platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) override;
  void GetBookmarkData(platform::TRecordBuffer, void*) override {}
  void SetBookmarkData(platform::TRecordBuffer, const void*) override {}
  platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer) override { return platform::TBookmarkFlag(0); }
  void SetBookmarkFlag(platform::TRecordBuffer, platform::TBookmarkFlag) override {}
  void InternalFirst() override { FIndex = -1; }
  void InternalLast() override { FIndex = FLineCount; }
  void InternalGotoBookmark(const void*) override {}
  void InternalSetToRecord(platform::TRecordBuffer Buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override { DefineFields(); }
  bool IsCursorOpen() const override { return FCursorOpen; }
  void InternalHandleException() override {}
  void InternalEdit() override {}
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalCancel() override {}
  void InternalRefresh() override {}
  bool GetCanModify() const override { return !ReadOnly; }
  int32_t GetRecNo() override { return FIndex < 0 ? 1 : FIndex + 1; }

private:
  int32_t LineOf(platform::TRecordBuffer Buffer) const;
  std::unique_ptr<platform::TStringList> FValues;
  bool FCursorOpen = false;
  int32_t FIndex = -1;
  int32_t FLineCount = 0;
  int32_t FRecordSize = 0;
};

class TBmxEnumValueSet : public TStringListSet {
public:
  explicit TBmxEnumValueSet(platform::TComponent* Owner);
  ~TBmxEnumValueSet() override;

  const std::string& EnumField() const { return FFieldLink->FieldName(); }
  // A new name refills Values with one line "V=V" per value first.
  void SetEnumField(const std::string& Value);
  platform::TDataSource* DataSource() const { return FFieldLink->DataSource(); }
  void SetDataSource(platform::TDataSource* Value);
  void SetValues(const platform::TStringList& Value);
  int32_t EnumAliasLen() const { return FEnumAliasLen; }
  // 10 to 255 ("%s must be set between %d and %d").
  void SetEnumAliasLen(int32_t Value);
  int32_t EnumValueLen() const { return FEnumValueLen; }
  void SetEnumValueLen(int32_t Value);

  // Brings Values in line with the column's enumeration values, keeping
  // the aliases given; raises "Enumeration alias updated with default"
  // (after the update) when a value took itself as alias.
  void UpdateItems();
  // By "ID", "Value" (the last line with that value) or "Alias" (the last
  // line with that alias).
  bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
              platform::TLocateOptions Options) override;
  platform::Variant Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                           const std::string& ResultFields) override;
  // A string lookup field Name of DataSet showing the alias of its
  // EnumField value.
  void AddEnumLookupField(platform::TDataSet* DataSet, const std::string& Name);
  using TStringListSet::GetFieldData;
  bool GetFieldData(platform::TField* Field, void* Buffer) override;
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;

protected:
  void DefineFields() override;

private:
  // The column's values; false when the column is not found.
  bool EnumValues(std::vector<std::string>& Values);
  void SetLength(int32_t& Length, int32_t Value, const char* Name);
  std::unique_ptr<TBmxFieldDataLink> FFieldLink;
  int32_t FEnumAliasLen = 20;
  int32_t FEnumValueLen = 20;
};

}  // namespace brenmox
