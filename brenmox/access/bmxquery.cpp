// The query component: statement life, parameter texts and the provider
// hooks.

#include "brenmox/access/bmxquery.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "platform/db/dbconvert.h"
#include "platform/db/paramdata.h"
#include "platform/finally.h"
#include "platform/text.h"

namespace brenmox::bmxquery {

namespace {

// Built once on first use. The separators are set explicitly because they become part of the
// parameter text sent to the engine.
const platform::FormatSettings& QueryDateSettings() {
  static const platform::FormatSettings settings = [] {
    platform::FormatSettings s = platform::GermanFormatSettings();
    s.DateSeparator = '.';
    s.TimeSeparator = ':';
    return s;
  }();
  return settings;
}

// A zero character, then the bytes packed two to a character (the last
// one padded with a zero byte).
std::u16string QueryBlobText(const void* Bytes, size_t Size) {
  // Five bytes give 1 + 3 = 4 characters, the last one half filled.
  std::u16string text(1 + (Size + 1) / 2, u'\0');
  if (Size > 0) std::memcpy(&text[1], Bytes, Size);
  return text;
}

std::string QueryFixed15(double Value) {
  // The largest double has 309 digits before the point; with sign, point, 15 decimals and the
  // closing zero it still fits in 400.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.15f", Value);
  return buffer;
}

// The offset in Text of the 1-based Column of the 1-based Row (rows end
// at line feeds); the text's length when it is shorter.
size_t QueryTextPosition(const std::u16string& Text, int32_t Row, int32_t Column) {
  // For "ab\ncd", row 2 and column 2 give offset 4, the "d". A column past the end of its row
  // stops at the line feed and does not run into the next row.
  size_t at = 0;
  for (int32_t r = 1; r < Row && at < Text.size(); ++r) {
    const size_t lf = Text.find(u'\n', at);
    at = lf == std::u16string::npos ? Text.size() : lf + 1;
  }
  for (int32_t c = 1; c < Column && at < Text.size() && Text[at] != u'\n'; ++c) ++at;
  return at;
}

}  // namespace

// Length carries meaning beyond the text: -1 is null, a blob counts bytes plus 2 for the leading
// zero character, and other values count characters. A blob of 5 bytes therefore has Length 7,
// though Text holds 4 characters.
void BmxQueryParamText(const platform::TParam& Param, std::u16string& Text, int32_t& Length) {
  const platform::Variant& value = Param.Value();
  if (Param.IsNull()) {
    Text.clear();
    Length = -1;
    return;
  }
  switch (value.VarType()) {
    case platform::varSmallint:
    case platform::varInteger:
    case platform::varShortInt:
    case platform::varByte:
    case platform::varInt64:
      Text = platform::AnsiToWide(Param.AsString());
      break;
    case platform::varCurrency: {
      // Exactly the four decimals the amount has.
      const int64_t scaled = value.AsCurrency();
      // Negated as unsigned, so even the lowest int64_t works. A scaled value of -12345 gives
      // units 12345 and a text starting "-1.2345", without passing through a double and its
      // rounding.
      const uint64_t units = scaled < 0 ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "%s%llu.%04llu00000000000", scaled < 0 ? "-" : "",
                    static_cast<unsigned long long>(units / 10000), static_cast<unsigned long long>(units % 10000));
      Text = platform::AnsiToWide(buffer);
      break;
    }
    case platform::varSingle:
    case platform::varDouble:
      Text = platform::AnsiToWide(QueryFixed15(Param.AsFloat()));
      break;
    case platform::varDate: {
      const platform::TDateTime d = value.AsDate();
      // The whole part is the day and the fraction the time. 45000.5 in a date-time parameter
      // becomes "15.3.2023_12:00:00.000", while 45000.0 is sent as the plain date "15.03.2023".
      const double whole = std::trunc(d);
      const char* pattern = "d.m.yyyy_hh:nn:ss.zzz";
      if (Param.DataType == platform::ftTime || whole == 0) pattern = "hh:nn:ss.zzz";
      else if (Param.DataType == platform::ftDate || d == whole) pattern = "dd.mm.yyyy";
      Text = platform::AnsiToWide(platform::FormatDateTime(pattern, d, QueryDateSettings()));
      break;
    }
    case platform::varBoolean:
      Text = value.AsBoolean() ? u"true" : u"false";
      break;
    case platform::varOleStr:
      if (Param.DataType == platform::ftBlob) {
        const std::u16string& w = value.AsOleStr();
        Text = QueryBlobText(w.data(), w.size() * 2);
        Length = int32_t(w.size() * 2 + 2);
        return;
      }
      Text = value.AsOleStr();
      break;
    case platform::varString:
      if (Param.DataType == platform::ftBlob) {
        const std::string& s = value.AsString();
        Text = QueryBlobText(s.data(), s.size());
        Length = int32_t(s.size() + 2);
        return;
      }
      Text = platform::AnsiToWide(Param.AsString());
      break;
    default:
      throw platform::EDatabaseError("Unknown SQL parameter type.");
  }
  Length = int32_t(Text.size());
}

// Turns the first Count question marks into :P0, :P1 and so on, leaving those in literals,
// bracketed names and comments alone. With Count 1, "a = ? and b = '?'" becomes "a = :P0 and b =
// '?'"; question marks beyond Count are copied unchanged.
std::string ReplacePlaceHolders(const std::string& SQL, int32_t Count) {
  std::string out;
  out.reserve(SQL.size() + 8);
  int32_t k = 0;
  size_t i = 0;
  const size_t n = SQL.size();
  while (i < n) {
    const char c = SQL[i];
    if (c == '\'' || c == '"' || c == '[') {
      // A quoted literal or name: "''" and '""' stand for one quote.
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (SQL[j] == close) {
          // A doubled quote continues the literal; a closing bracket has no such doubled form and
          // ends the name at once.
          if (close != ']' && j + 1 < n && SQL[j + 1] == close) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      // An unclosed literal runs to the end of the statement, so no question mark after it is
      // replaced.
      out.append(SQL, i, std::min(j, n) - i);
      i = std::min(j, n);
      continue;
    }
    if ((c == '-' && i + 1 < n && SQL[i + 1] == '-') || (c == '/' && i + 1 < n && SQL[i + 1] == '/')) {
      const size_t lf = SQL.find('\n', i);
      // The line feed is left for the main loop to copy, so the line structure of the statement
      // stays as it was.
      const size_t end = lf == std::string::npos ? n : lf;
      out.append(SQL, i, end - i);
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < n && SQL[i + 1] == '*') {
      const size_t close = SQL.find("*/", i + 2);
      const size_t end = close == std::string::npos ? n : close + 2;
      out.append(SQL, i, end - i);
      i = end;
      continue;
    }
    if (c == '?' && k < Count) {
      out += ":P" + std::to_string(k);
      ++k;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// --- The parameter data link -----------------------------------------------------------------

platform::TDataSet* TQueryDataLink::GetDetailDataSet() { return FQuery; }

void TQueryDataLink::ActiveChanged() {
  if (FQuery->Active()) FQuery->RefreshParams();
}

void TQueryDataLink::RecordChanged(platform::TField* Field) {
  // A null Field means that the record as a whole changed; edits to a single master field do not
  // run the query again.
  if (Field == nullptr && FQuery->Active()) FQuery->RefreshParams();
}

void TQueryDataLink::CheckBrowseMode() {
  if (FQuery->Active()) FQuery->CheckBrowseMode();
}

// --- The query ---------------------------------------------------------------------------------

TBmxQuery::TBmxQuery(platform::TComponent* Owner)
    : TBmxDataSet(Owner),
      FSQL(std::make_unique<platform::TStringList>()),
      FParams(std::make_unique<platform::TParams>(this)),
      FDataLink(std::make_unique<TQueryDataLink>(this)) {
  // Each change to the SQL lines ends in QueryChanged, which drops the statement and rebuilds the
  // parameters.
  FSQL->OnChange = [this](platform::TObject*) { QueryChanged(); };
}

TBmxQuery::~TBmxQuery() {
  Destroying();
  // An exception must not leave a destructor, so a failing Disconnect is handed to the
  // application's handler and destruction goes on.
  try {
    Disconnect();
  } catch (...) {
    platform::HandleApplicationException(std::current_exception());
  }
  // The handler captures this, so it is removed before the members it would use are taken down.
  FSQL->OnChange = nullptr;
  FDataLink.reset();
}

int16_t TBmxQuery::Session() { return GetDatabase()->Handle(); }

platform::TDataSource* TBmxQuery::DataSource() const { return FDataLink->DataSource(); }

void TBmxQuery::SetDataSource(platform::TDataSource* Value) {
  // A query that takes parameters from a source depending on itself would refresh itself in a
  // circle.
  if (Value != nullptr && (Value->DataSet() == this || Value->IsLinkedTo(this)))
    platform::DatabaseErrorFmt("DataSource property of query %s refers to a data source that is itself linked to %s",
                               {Name(), Name()}, this);
  FDataLink->SetDataSource(Value);
  // Asks to be told when the source is destroyed; Notification then clears the link, which would
  // otherwise keep a dangling pointer.
  if (Value != nullptr) Value->FreeNotification(this);
}

void TBmxQuery::Notification(platform::TComponent* AComponent, platform::TOperation Operation) {
  TBmxDataSet::Notification(AComponent, Operation);
  if (Operation == platform::opRemove && FDataLink && AComponent == FDataLink->DataSource())
    FDataLink->SetDataSource(nullptr);
}

// Brenmox's queries sign their stored parameters with this.
constexpr char kBmxParamDataSignature[5] = "BPD1";

void TBmxQuery::DefineProperties(platform::TFiler& Filer) {
  TBmxDataSet::DefineProperties(Filer);
  bool writeParams = FParams->Count() > 0;
  // With an ancestor, the parameters are stored only where they differ from the inherited ones.
  if (auto* ancestor = dynamic_cast<TBmxQuery*>(Filer.Ancestor())) writeParams = !FParams->IsEqual(*ancestor->FParams);
  Filer.DefineBinaryProperty(
      "ParamData",
      [this](platform::TStream& Stream) {
        try {
          platform::ReadParamData(Stream, *FParams, kBmxParamDataSignature);
        } catch (platform::EParamDataError& e) {
          // The exception is caught by reference and rethrown as the same object, so the added
          // component name reaches the caller.
          if (!Name().empty()) e.SetMessage(Name() + ": " + e.GetMessage());
          throw;
        }
      },
      [this](platform::TStream& Stream) { platform::WriteParamData(*FParams, Stream, kBmxParamDataSignature); },
      writeParams);
}

void TBmxQuery::SetParams(platform::TParams* Value) {
  if (Value != nullptr) FParams->AssignValues(*Value);
}

void TBmxQuery::SetPrepared(bool Value) {
  if (Value) Prepare();
  else UnPrepare();
}

void TBmxQuery::SetSQL(const platform::TStringList& Value) {
  // Assigning the same text again keeps an open query open and a prepared statement prepared.
  if (FSQL->Text() == Value.Text()) return;
  Disconnect();
  // The update bracket makes the whole assignment one change, so QueryChanged does not run on
  // half-copied text. It must be closed on failure too, or later changes would stay unreported.
  FSQL->BeginUpdate();
  try {
    FSQL->Assign(const_cast<platform::TStringList*>(&Value));
  } catch (...) {
    FSQL->EndUpdate();
    throw;
  }
  FSQL->EndUpdate();
}

void TBmxQuery::SetQueryW(const std::u16string& Value) {
  if (Value == FSQLW) return;
  Disconnect();
  FSQLW = Value;
  // FSQL holds only the 8-bit form of the text. The flag stops QueryChanged from writing that form
  // back over FSQLW, which would lose characters the code page lacks.
  FCopyingText = true;
  auto reset = platform::TFinally([this] { FCopyingText = false; });
  FSQL->SetText(platform::WideToAnsi(Value));
}

void TBmxQuery::QueryChanged() {
  const std::string text = FSQL->Text();
  // While loading, FParams is used only to parse the text and the query is not disconnected; the
  // parameters themselves come from the stored ParamData.
  if (IsLoading()) {
    FText = FParams->ParseSQL(text, false);
  } else {
    Disconnect();
    if (ParamCheck || IsDesigning()) {
      // The list is rebuilt from the new text, then takes over the old values, so editing the SQL
      // does not lose values for parameters that remain.
      platform::TParams fresh(this);
      FText = fresh.ParseSQL(text, true);
      fresh.AssignValues(*FParams);
      FParams->Assign(&fresh);
    } else {
      FText = text;
    }
    DataEvent(platform::deLayoutChange, 0);
  }
  if (!FCopyingText) FSQLW = platform::AnsiToWide(text);
}

void TBmxQuery::CheckText() {
  if (FSQLW.empty()) platform::DatabaseError("The SQL statement contains no text", this);
}

// Turns an engine error into an exception. For syntax errors it asks the statement for the error's
// place and quotes that row up to the column, so it must be called while FStmtHandle still exists.
void TBmxQuery::StatementError(int32_t Code, const std::string& Msg) {
  const int16_t session = Session();
  if (Code != bmxresult::SqlSyntaxError) BmxDatabaseError(session, Msg, Code);
  int32_t row = 0;
  int32_t column = 0;
  BmxStmtGetErrorPos(FStmtHandle, &row, &column);
  char message[256] = {};
  BmxGetErrorMsg(bmxresult::SqlSyntaxError, message, sizeof message - 1);
  int16_t number = 0;
  char last[256] = {};
  BmxSessGetLastError(session, &number, last, sizeof last - 1);
  const size_t from = QueryTextPosition(FSQLW, row, 1);
  const size_t to = QueryTextPosition(FSQLW, row, column);
  const std::string part = platform::WideToAnsi(std::u16string_view(FSQLW).substr(from, to - from));
  const std::string head = platform::FormatText(message, {std::to_string(row), std::to_string(column)});
  throw EBrenmoxSQLError(int16_t(Code), number, row, column, head + ": \r\n" + part + "\r\n" + last + ".");
}

// Creates the engine statement from FSQLW, declares the parameters with their types and prepares
// it. Afterwards either FPrepared is true and FStmtHandle valid, or the statement is deleted, the
// handle is 0 and the exception goes on.
void TBmxQuery::Prepare() {
  if (FPrepared) UnPrepare();
  const int16_t session = Session();
  const int16_t statement = BmxSessCreateStatement(session);
  // A handle of 0 carries no error code of its own, so -2 is reported in its place.
  if (statement <= 0) BmxDatabaseError(session, "Preparing SQL statement", statement < 0 ? statement : -2);
  FStmtHandle = statement;
  try {
    int16_t r = BmxStmtSetSQLText(FStmtHandle, FSQLW.c_str());
    if (r < 0) StatementError(r, "Preparing SQL statement");
    for (int32_t i = 0; i < FParams->Count(); ++i) {
      const platform::TParam* p = FParams->Items(i);
      r = BmxStmtAddParam(FStmtHandle, p->Name.c_str(), GetEngDataTypeFromFieldType(p->DataType));
      if (r < 0) BmxDatabaseError(session, "Preparing SQL statement", r);
    }
    // 0 asks for a result that is not live, 1 for a live and stable one, 2 for a live one without
    // RequestStable. RequestStable has no effect without RequestLive.
    const int16_t mode = !RequestLive ? 0 : RequestStable ? 1 : 2;
    r = BmxStmtPrepare(FStmtHandle, mode);
    if (r < 0) StatementError(r, "Preparing SQL statement");
  } catch (...) {
    BmxStmtDelete(FStmtHandle);
    FStmtHandle = 0;
    throw;
  }
  FPrepared = true;
}

// Can be called in any state: each step tests and clears its own member, so a second call does
// nothing. The statement goes before the database registration, because losing its last client may
// close the session.
void TBmxQuery::UnPrepare() {
  if (FPrepared) {
    FPrepared = false;
    BmxStmtUnprepare(FStmtHandle);
  }
  if (FStmtHandle != 0) {
    BmxStmtDelete(FStmtHandle);
    FStmtHandle = 0;
  }
  // An open query keeps its registration through the data set; a closed
  // one lets the database go now that its statement is gone.
  TBmxDatabase* held = FHeldDatabase;
  // Cleared before anything else happens, so a nested or repeated call cannot unregister twice.
  FHeldDatabase = nullptr;
  if (held == nullptr || State() != platform::dsInactive) return;
  bool present = false;
  {
    platform::TThreadList<TBmxDatabase>::Locked locked(BmxDatabaseList());
    const auto& list = locked.List();
    // The database may have been destroyed since ExecSQL stored the pointer. It is only compared
    // with the live ones here and is not followed unless found; the lock is released before
    // UnRegisterClient runs.
    present = std::find(list.begin(), list.end(), held) != list.end();
  }
  if (present) held->UnRegisterClient(this);
}

void TBmxQuery::Disconnect() {
  // Closing comes first because UnPrepare releases a held database only when the query is
  // inactive.
  Close();
  UnPrepare();
}

void TBmxQuery::SendParams() {
  BmxStmtClearParams(FStmtHandle);
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    const platform::TParam* p = FParams->Items(i);
    std::u16string text;
    int32_t length = 0;
    BmxQueryParamText(*p, text, length);
    const int16_t r = BmxStmtSetParam(FStmtHandle, p->Name.c_str(), text.c_str(), length);
    if (r < 0) {
      // A null parameter has length -1 and is shown as an empty text in the message.
      const std::string shown = length < 0 ? std::string() : platform::WideToAnsi(text);
      BmxDatabaseErrorFmt(Session(), "Cannot set parameter \"%s\" to \"%s\"", {p->Name, shown}, r);
    }
  }
}

// Runs the statement and hands its result table to the data set. A statement prepared only for
// this call is dropped again on success and on failure, while one the caller prepared stays.
void TBmxQuery::CreateHandle() {
  CheckText();
  const bool wasPrepared = FPrepared;
  if (!FPrepared) Prepare();
  int16_t handle = 0;
  try {
    // Master values must be in FParams before SendParams copies them to the engine.
    if (DataSource() != nullptr) SetParamsFromCursor();
    SendParams();
    const int32_t r = BmxStmtExecute(FStmtHandle);
    if (r < 0) {
      FRowsAffected = -1;
      StatementError(r, "Opening Brenmox query");
    }
    FRowsAffected = r;
    handle = BmxStmtCreateResultTableHdl(FStmtHandle);
  } catch (...) {
    FRowsAffected = -1;
    // The syntax error's position has already been read by StatementError, so the statement can go
    // now.
    if (!wasPrepared) UnPrepare();
    throw;
  }
  if (!wasPrepared) UnPrepare();
  // The result is judged only after the temporary statement is gone, so neither error below leaves
  // it behind. 0 means the statement ran but produced no result set, and FRowsAffected keeps its
  // count.
  if (handle < 0) BmxDatabaseError(Session(), "Opening Brenmox query", handle);
  if (handle == 0) throw platform::ENoResultSet(platform::WideToAnsi(FSQLW));
  SetHandle(handle);
}

void TBmxQuery::InternalClose() {
  // Closing also ends the prepared state, so reopening prepares the statement anew.
  if (FPrepared) UnPrepare();
  TBmxDataSet::InternalClose();
}

void TBmxQuery::ExecSQL() {
  CheckInactive();
  CheckText();
  TBmxDatabase* db = GetDatabase();
  const bool wasPrepared = FPrepared;
  // Preparing comes before registering, so a failure here leaves no registration to undo.
  if (!FPrepared) Prepare();
  db->RegisterClient(this);
  auto done = platform::TFinally([&] {
    // A prepared query keeps its statement, and with it the database,
    // until it is unprepared.
    if (wasPrepared) {
      FHeldDatabase = db;
      return;
    }
    // The statement goes first: the database may be one made for this
    // query alone, which closes its session when its last client goes.
    auto unregister = platform::TFinally([&] { db->UnRegisterClient(this); });
    UnPrepare();
  });
  SendParams();
  const int32_t r = BmxStmtExecute(FStmtHandle);
  FRowsAffected = r < 0 ? -1 : r;
  // Thrown while the statement still exists; the cleanup above runs only when the scope is left,
  // after the error position has been read.
  if (r < 0) StatementError(r, "Executing SQL statement");
}

void TBmxQuery::SetParamsFromCursor() {
  platform::TDataSet* master = FDataLink->DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int32_t i = 0; i < FParams->Count(); ++i) {
    platform::TParam* p = FParams->Items(i);
    // Bound marks a value set by hand, which the master must not replace. It is cleared again
    // after the copy below, so the next master record can supply a new value.
    if (p->Bound) continue;
    p->AssignField(master->FieldByName(p->Name));
    p->Bound = false;
  }
}

// Runs the query again for the master's current record; Open leads to CreateHandle, which fetches
// the new parameter values. Without an active master, or while it is in key entry, the present
// result stays.
void TBmxQuery::RefreshParams() {
  DisableControls();
  auto enable = platform::TFinally([this] { EnableControls(); });
  platform::TDataSet* master = FDataLink->DataSet();
  if (master != nullptr && master->Active() && master->State() != platform::dsSetKey) {
    Close();
    Open();
  }
}

// Borrows this query to run another statement, then puts back text, parameters and open state,
// also when the statement fails.
int32_t TBmxQuery::PSExecuteStatement(const std::string& ASQL, platform::TParams* AParams) {
  const std::u16string oldText = FSQLW;
  platform::TParams oldParams(this);
  oldParams.Assign(FParams.get());
  const bool wasActive = Active();
  const int32_t count = AParams ? AParams->Count() : 0;
  auto restore = platform::TFinally([&] {
    // The text goes first, since setting it rebuilds FParams through QueryChanged; the saved
    // parameters would otherwise be overwritten.
    SetQueryW(oldText);
    FParams->Assign(&oldParams);
    if (wasActive) Open();
  });
  SetQueryW(platform::AnsiToWide(ReplacePlaceHolders(ASQL, count)));
  // Matched by position: ReplacePlaceHolders numbers the names in order. With ParamCheck off the
  // list may be shorter than count, hence the second bound.
  for (int32_t i = 0; i < count && i < FParams->Count(); ++i) {
    platform::TParam* target = FParams->Items(i);
    const platform::TParam* source = AParams->Items(i);
    target->DataType = source->DataType;
    target->ParamType = source->ParamType;
    target->SetValue(source->Value());
  }
  ExecSQL();
  // The value is copied before the restore step runs, so reopening the old query, which sets
  // FRowsAffected again, does not change the result.
  return FRowsAffected;
}

void TBmxQuery::PSSetParams(platform::TParams& AParams) { FParams->AssignValues(AParams); }

std::string TBmxQuery::PSGetTableName() {
  // The zeroed buffer gives an empty name for a closed query, and the limit of 255 leaves room for
  // the closing zero.
  char name[256] = {};
  if (Handle() > 0) BmxTableGetRltnName(Handle(), name, 255, 0);
  return name;
}

}  // namespace brenmox::bmxquery
