#pragma once
// TBmxQuery: the data set that runs one BrenmoxSQL statement through the
// statement functions of brenmox.h. A statement with rows is shown through
// its result table handle like any table; any other statement runs with
// ExecSQL. Parameters are the ":name" markers of the text (found by the
// platform's parser when ParamCheck is set); their values are sent as
// texts before every execution (BmxQueryParamText). A data source may
// supply the values of the parameters the application did not bind.
//
// EBrenmoxSQLError reports a statement text the engine could not read,
// with its row, column and the row's text up to the column.

#include <cstdint>
#include <memory>
#include <string>

#include "brenmox/access/bmxdataset.h"
#include "platform/db/datalinks.h"
#include "platform/db/params.h"
#include "platform/db/stringlist.h"

namespace brenmox {

class EBrenmoxSQLError : public platform::EDatabaseError {
public:
  EBrenmoxSQLError(int16_t ResultCode, int16_t ErrorCode, int32_t Row, int32_t Column, const std::string& Message)
      : EDatabaseError(Message), ResultCode(ResultCode), ErrorCode(ErrorCode), Row(Row), Column(Column) {}
  static EBrenmoxSQLError CreateFmt(int16_t ResultCode, int16_t ErrorCode, int32_t Row, int32_t Column,
                                    std::string_view Fmt, std::initializer_list<std::string_view> Args) {
    return EBrenmoxSQLError(ResultCode, ErrorCode, Row, Column, platform::FormatText(Fmt, Args));
  }
  int16_t ResultCode;
  int16_t ErrorCode;
  int32_t Row;
  int32_t Column;
};

namespace bmxquery {

// The text and length a parameter's value reaches the engine with: null as
// an empty text of length -1; integers as text; floating and currency
// values in fixed notation with 15 decimals; a date value as
// "hh:nn:ss.zzz" (time field or no date part), "dd.mm.yyyy" (date field or
// no time part) or "d.m.yyyy_hh:nn:ss.zzz"; booleans "true"/"false"; a
// blob parameter as a zero character and its bytes (length: bytes + 2);
// texts as they stand. "Unknown SQL parameter type." for anything else.
void BmxQueryParamText(const platform::TParam& Param, std::u16string& Text, int32_t& Length);

// SQL with the k-th "?" (from 0, for k below Count) replaced by ":Pk". A
// "?" inside a quoted literal ('...'), a quoted name ("..." or [...]) or a
// comment (--, // to the line's end, /* */) is no place holder.
std::string ReplacePlaceHolders(const std::string& SQL, int32_t Count);

class TBmxQuery;

// Follows the data source that supplies parameter values.
class TQueryDataLink : public platform::TDetailDataLink {
public:
  explicit TQueryDataLink(TBmxQuery* Query) : FQuery(Query) {}
  platform::TDataSet* GetDetailDataSet() override;

protected:
  void ActiveChanged() override;
  void RecordChanged(platform::TField* Field) override;
  void CheckBrowseMode() override;

private:
  TBmxQuery* FQuery;
};

class TBmxQuery : public TBmxDataSet {
public:
  explicit TBmxQuery(platform::TComponent* Owner);
  ~TBmxQuery() override;

  // --- Published properties
  platform::TDataSource* DataSource() const;
  // "DataSource property of query %s refers to a data source that is
  // itself linked to %s" when Value follows this query.
  void SetDataSource(platform::TDataSource* Value);
  bool Local() const { return true; }
  bool RequestLive = true;
  bool RequestStable = false;
  bool UniDirectional = false;
  platform::TParams& Params() { return *FParams; }
  void SetParams(platform::TParams* Value);
  bool ParamCheck = true;
  bool Prepared() const { return FPrepared; }
  void SetPrepared(bool Value);
  int32_t RowsAffected() const { return FRowsAffected; }
  platform::TStringList& SQL() { return *FSQL; }
  void SetSQL(const platform::TStringList& Value);
  const std::u16string& QueryW() const { return FSQLW; }
  void SetQueryW(const std::u16string& Value);
  int16_t StmtHandle() const { return FStmtHandle; }

  // --- Operations
  platform::TParam* ParamByName(const std::string& Name) { return FParams->ParamByName(Name); }
  void Prepare();
  void UnPrepare();
  virtual void Disconnect();
  void ExecSQL();
  void SetParamsFromCursor();
  void RefreshParams();
  void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
  // "ParamData": Params in the platform's stored form signed "BPD1";
  // written when they differ from the ancestor's or, without one, when
  // there is a parameter. Damaged data raises EParamDataError (prefixed by
  // the component's name) and leaves Params as they were.
  void DefineProperties(platform::TFiler& Filer) override;

  // --- Provider hooks
  int32_t PSExecuteStatement(const std::string& ASQL, platform::TParams* AParams) override;
  platform::TParams* PSGetParams() override { return FParams.get(); }
  void PSSetParams(platform::TParams& AParams) override;
  std::string PSGetQuoteChar() override { return {}; }
  std::string PSGetTableName() override;
  bool PSIsSQLBased() override { return true; }
  bool PSIsSQLSupported() override { return true; }

protected:
  void CreateHandle() override;
  void InternalClose() override;

private:
  void QueryChanged();
  void CheckText();
  void SendParams();
  int16_t Session();
  // EBrenmoxSQLError for -59, else the component error Msg.
  [[noreturn]] void StatementError(int32_t Code, const std::string& Msg);

  std::unique_ptr<platform::TStringList> FSQL;
  std::unique_ptr<platform::TParams> FParams;
  std::unique_ptr<TQueryDataLink> FDataLink;
  std::u16string FSQLW;
  std::string FText;  // with the markers replaced, as the parser returns it
  int16_t FStmtHandle = 0;
  bool FPrepared = false;
  // The database an ExecSQL of a prepared query stays registered with
  // while the statement lives (an automatic one would close its session).
  TBmxDatabase* FHeldDatabase = nullptr;
  bool FCopyingText = false;
  int32_t FRowsAffected = 0;
};

}  // namespace bmxquery
}  // namespace brenmox
