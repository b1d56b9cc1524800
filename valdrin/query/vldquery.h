#pragma once
// The query component: runs a text of Valdrin SQL against the database
// named by its DatabaseName. The text may hold several statements; the SQL
// processor runs them one after the other and the query shows the result
// set of the last one, if any. Parameters in the text (a colon and a name)
// are held in Params; the application fills them, or, for a detail query,
// they come from the current record of the master data set given by
// DataSource (a move of the master to another record runs the query
// again; the change of a single master field does not).
//
// States: unprepared -> prepared (Prepare, Open, ExecSQL) -> open (Open)
// -> closed (Close, still prepared) -> unprepared (UnPrepare, Disconnect,
// a change of SQL, the last database-use flag cleared). Every Open and
// ExecSQL runs all statements of the text again, with the parameters'
// values of that moment.
//
// The result rows are those of the last statement's result table, which
// the processor owns: the query borrows that table's cursor while it is
// open and gives it back when it closes, so the processor is never freed
// under an open query.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/datalinks.h"
#include "platform/db/params.h"
#include "platform/db/stringlist.h"
#include "valdrin/components/vlddataset.h"

namespace valdrin {

class TVldLocalSQLProcessor;

class TVldQuery : public TVldDataSet, public TVldLinkedQuery {
public:
  explicit TVldQuery(platform::TComponent* Owner);
  ~TVldQuery() override;

  // --- the text
  platform::TStringList& SQL() { return *FSQL; }
  const platform::TStringList& SQL() const { return *FSQL; }
  // A text other than the current one disconnects the query first.
  void SetSQL(const std::string& Text);
  void SetSQL(const platform::TStringList& Lines);

  // --- parameters
  platform::TParams& Params() { return *FParams; }
  int32_t ParamCount() const { return FParams->Count(); }
  platform::TParam* ParamByName(const std::string& Name) const { return FParams->ParamByName(Name); }
  // Params takes the values of the list's parameters of the same names.
  void SetParamsList(const platform::TParams& List) { FParams->AssignValues(List); }
  bool GetParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }

  // --- preparing and running
  bool GetPrepared() const { return FPrepared; }
  void SetPreparedProperty(bool Value);
  void Prepare();
  void UnPrepare();
  // Runs statements that return no result set.
  void ExecSQL();
  // While prepared the processor's count, else the count kept from the
  // last run; -1 when unknown.
  int32_t RowsAffected() const;
  bool GetRequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value);
  // A parameter used as a table name names a table of the query's own
  // database; one that would name a database file (a parameter before
  // ".") is refused with 20261 unless this is set. Off by default; a
  // database file named in the text itself is always allowed.
  bool AllowParameterDatabaseFiles = false;

  // --- master-detail
  platform::TDataSource* GetDataSource() const override;
  // "Circular datalinks are not allowed" for a source this query already
  // feeds.
  void SetDataSource(platform::TDataSource* Value);
  void GetDetailLinkFields(std::vector<platform::TField*>& MasterFields,
                           std::vector<platform::TField*>& DetailFields) override;

  // --- stored properties: "Data" (a raw buffer) and "ParamData" (Params)
  void DefineProperties(platform::TFiler& Filer) override;
  const std::optional<std::string>& BinaryData() const { return FBinaryData; }

  // --- TVldDatabaseUser and TVldLinkedQuery
  bool IsQuery() const override { return true; }
  void Disconnect() override;
  platform::TDataSet* GetQueryDataSet() override { return this; }
  void RefreshParams() override;

  // Set by the database-use flags: the last one cleared unprepares.
  void SetDBFlag(int32_t Flag, bool Value) override;

  // --- provider
  void PSExecute() override { ExecSQL(); }
  platform::TParams* PSGetParams() override { return FParams.get(); }
  std::string PSGetTableName() override;
  std::unique_ptr<platform::TIndexDef> PSGetDefaultOrder() override;
  void PSSetCommandText(const std::string& CommandText) override;
  void PSSetParams(platform::TParams& AParams) override;

protected:
  void CreateHandle() override;
  void DestroyHandle() override;
  void InternalRefresh() override;

private:
  void QueryChanged(platform::TObject* Sender);
  void SetPrepared(bool Value);
  // Runs the text: with WithResult the last result's cursor becomes the
  // query's, else nothing is kept.
  void CreateCursor(bool WithResult);
  void GetQueryCursor(bool WithResult);
  void SetParamsFromCursor();
  void FillProcessorParams();

  std::unique_ptr<TVldLocalSQLProcessor> FSQLProcessor;
  std::unique_ptr<platform::TStringList> FSQL;
  bool FPrepared = false;
  std::unique_ptr<platform::TParams> FParams;
  std::unique_ptr<TVldQueryDataLink> FDataLink;
  int32_t FRowsAffected = -1;
  bool FRequestLive = false;
  std::optional<std::string> FBinaryData;
  bool FParamCheck = true;
  bool FNoResult = false;
  // The result table whose cursor the query holds.
  TVldDataSet* FLender = nullptr;
};

// Installs what the data sets and expressions need of the query layer:
// the runner of a data set's PSExecuteStatement and the nested queries of
// expressions (when nobody installed them). The query's constructor runs
// it; idempotent.
void RegisterVldQueryServices();

}  // namespace valdrin
