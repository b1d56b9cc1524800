#pragma once
// Data sources and data links: how controls and detail data sets follow a
// data set. A data set tells its data sources of every data event
// (TDataSet::DataEvent); a data source passes them to its data links, which
// turn them into the calls below.
//
// A link sees a window of BufferCount records inside the data set's window
// (the data set keeps at least as many as its largest link asks for) and
// keeps the active record inside it. What a link hears:
//   ActiveChanged     the data set opened or closed, or the link was bound
//                     to another active data set or unbound
//   EditingChanged    the data set entered or left edit, insert or set key
//   DataSetChanged    the records shown changed (default: RecordChanged
//                     with no field)
//   DataSetScrolled   the data set moved (default: DataSetChanged)
//   LayoutChanged     the fields changed (default: DataSetChanged)
//   RecordChanged     one field (Field) or the whole record (nullptr)
//                     changed in the active record
//   UpdateData        write pending values into the fields
//   CheckBrowseMode   the data set is about to leave the record
//   FocusControl      a field asks for the input focus

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/db/component.h"
#include "platform/db/dbtypes.h"

namespace platform {

class TDataLink;
class TDataSet;
class TField;

using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

class TDataSource : public TComponent {
public:
  explicit TDataSource(TComponent* Owner);
  ~TDataSource() override;

  TDataSet* DataSet() const { return FDataSet; }
  // "Circular datalinks are not allowed" when Value is already linked to
  // this source (a master-detail chain that would close a loop).
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  bool AutoEdit = true;
  // The data set's state, inactive without data set or when disabled.
  TDataSetState State() const;
  // Puts the data set into edit mode when AutoEdit allows it.
  void Edit();
  // Whether DataSet is the data set of this source or a master of it.
  bool IsLinkedTo(TDataSet* DataSet) const;

  int32_t DataLinkCount() const { return static_cast<int32_t>(FDataLinks.size()); }
  TDataLink* DataLinks(int32_t Index) const { return FDataLinks[static_cast<size_t>(Index)]; }

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  friend class TDataLink;
  friend class TDataSet;
  void AddDataLink(TDataLink* Link);
  void RemoveDataLink(TDataLink* Link);
  void DataEvent(TDataEvent Event, intptr_t Info);
  void DataSetGone(TDataSet* DataSet);
  void UpdateLinkStates();

  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  TDataSetState FState = dsInactive;
  std::vector<TDataLink*> FDataLinks;
};

class TDataLink : public TPersistent {
public:
  TDataLink() = default;
  ~TDataLink() override;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const;
  bool Active() const { return FActive; }
  bool Editing() const { return FEditing; }
  // The index of the active record in the link's window.
  int32_t ActiveRecord() const;
  // Shows another record of the window in the fields, without events (for
  // controls that paint several records).
  void SetActiveRecord(int32_t Value);
  int32_t BufferCount() const { return FBufferCount; }
  void SetBufferCount(int32_t Value);
  // The records in the link's window.
  int32_t RecordCount() const;
  bool ReadOnly = false;
  // The data source may not be changed.
  bool DataSourceFixed = false;
  // The link belongs to a control that shows the data.
  bool VisualControl = false;
  // Puts the data set into edit mode through the source; answers Editing.
  bool Edit();
  // UpdateData, marked so that the field changes it makes come back as no
  // RecordChanged.
  void UpdateRecord();
  // The data set that follows this link as its detail, if any.
  virtual TDataSet* GetDetailDataSet() { return nullptr; }

protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}

private:
  friend class TDataSource;
  void DataEvent(TDataEvent Event, intptr_t Info);
  void UpdateState();
  void UpdateRange();

  TDataSource* FDataSource = nullptr;
  bool FActive = false;
  bool FEditing = false;
  bool FUpdating = false;
  int32_t FBufferCount = 1;
  int32_t FFirstRecord = 0;
};

// The link of a data set that follows a master.
class TDetailDataLink : public TDataLink {};

// Follows a master data set for a detail data set: Fields are the master's
// fields named by FieldNames. OnMasterChange runs when the link becomes
// active with fields and whenever the master shows another record (not
// while one of its fields is being edited); OnMasterDisable when the link
// becomes inactive or has no fields.
class TMasterDataLink : public TDetailDataLink {
public:
  explicit TMasterDataLink(TDataSet* DataSet) : FDetailDataSet(DataSet) {}
  const std::string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(const std::string& Value);
  const std::vector<TField*>& Fields() const { return FFields; }
  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;
  TDataSet* GetDetailDataSet() override { return FDetailDataSet; }

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override;
  void RecordChanged(TField* Field) override;

private:
  TDataSet* FDetailDataSet;
  std::string FFieldNames;
  std::vector<TField*> FFields;
};

}  // namespace platform
