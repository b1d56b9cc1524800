// Whole-table conversions between an engine table and a new dBase file,
// built on the export and import of table handles.

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbase.h"
#include "brenmox/access/bmxeng.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxlocsess.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox::bmxeng {

namespace {

// The conversions report progress every twentieth of the records.
constexpr int32_t CnvProgressDivisor = 20;

// The session's last error number negated, or `fallback` negated. The
// services keep the number negated already.
int16_t CnvFailure(int16_t session, int16_t fallback) {
  // The services keep the number negated, so the first minus makes it positive and the return
  // turns it negative again: a kept -40 leaves as -40. A kept 0 fails the test and the negated
  // fallback goes out, so a failure without a recorded number is not answered as 0.
  TBmxServices* services = LocalSession(session)->GetServices();
  const auto number = int16_t(-services->GetLastErrorNumber());
  return int16_t(-(number > 0 ? number : fallback));
}

// The engine column for a dBase field; false for a type without one.
bool CnvFieldSpec(const bmxdbase::TDbfField& field, ::TBmxFieldSpec& spec) {
  // Clearing the whole record leaves Size at 0 for the types that set none below.
  std::memset(&spec, 0, sizeof spec);
  SetFieldText(spec.Name, field.Name.substr(0, 40));
  switch (field.Type) {
    case 'C':
      spec.DataType = bctString;
      spec.Size = field.Width;
      return true;
    case 'D': spec.DataType = bctDate; return true;
    case 'L': spec.DataType = bctBoolean; return true;
    case 'M': spec.DataType = bctMemo; return true;
    case 'N':
    case 'F':
      // For a float, Size carries the decimals and not the width. Width 9 without decimals becomes
      // bctFloat with Size 0, width 8 stays bctInteger.
      if (field.Decimals > 0 || field.Width > 8) {
        spec.DataType = bctFloat;
        spec.Size = field.Decimals;
      } else {
        spec.DataType = int16_t(bctInteger);
        // The two tests narrow in turn, so their order matters: width 4 stops at bctSmallInt,
        // width 2 passes both and ends as bctByte.
        if (field.Width <= 4) spec.DataType = int16_t(bctSmallInt);
        if (field.Width <= 2) spec.DataType = int16_t(bctByte);
      }
      return true;
    default: return false;
  }
}

// The conversion words of expressions. A file name in an expression text
// is a plain name in the database's directory: a text kept with a table
// must not reach files elsewhere.
int16_t CnvForWords(int16_t session, bool toDBase, const std::string& source, const std::string& target) {
  if (ClassifySessionHdl(session) != HdlLocal) return err::CannotOpenFile;
  TBmxLocalSession* local = LocalSession(session);
  TBmxServices* services = local->GetServices();
  const std::string& file = toDBase ? target : source;
  // The two-dot test looks anywhere in the name, so a..dbf is refused too, although it has no
  // separator.
  if (file.empty() || file.find_first_of("/\\:") != std::string::npos || file.find("..") != std::string::npos) {
    services->SetLastError(toDBase ? err::WriteError : err::CannotOpenFile, file);
    return toDBase ? err::WriteError : err::CannotOpenFile;
  }
  const std::string& location = local->GetLocation();
  // In a single-file database the location names the file itself, so its directory is taken.
  const std::string directory = local->GetIsSingleFile() ? platform::ExtractFileDir(location) : location;
  const std::string path = directory + "/" + file;
  const int16_t r = toDBase ? BmxConvertToDBase(session, source.c_str(), path.c_str(), nullptr)
                            : BmxConvertFromDBase(session, path.c_str(), target.c_str(), nullptr);
  // The conversions answer 0 or a negative number, while the words get error numbers positive, as
  // in the early returns above.
  return int16_t(r < 0 ? -r : r);
}

}  // namespace

void RegisterConversionWords() { bmxfunctions::SetTableConversionHook(&CnvForWords); }

extern "C" {

// Makes a temporary handle on the table and exports it whole through ExportToDBasePaced. Answers 0
// or a negated error number; the row count is dropped.
int16_t BmxConvertToDBase(int16_t session, const char* tableName, const char* dbaseName,
                          ::TBmxProgressCallback progress) {
  const int16_t kind = ClassifySessionHdl(session);
  if (kind == HdlRemote) return bmxresult::NotSupportedRemotely;
  if (kind != HdlLocal) return bmxresult::InvalidSessionHandle;
  return Guarded<int16_t>(session, [&]() -> int16_t {
    // The table open in the session, else opened for the run.
    const std::u16string wideName = platform::AnsiToWide(TextIn(tableName));
    int16_t relation = BmxSessFindRltnHdl(session, reinterpret_cast<const TBmxWideChar*>(wideName.c_str()));
    // Remembers who opened the relation: one that was already open in the session must stay open
    // after the run.
    const bool openedHere = relation <= 0;
    if (openedHere) relation = BmxSessAddTable(session, tableName);
    if (relation <= 0) return CnvFailure(session, err::CannotOpenFile);
    // Closes the relation on every way out, exceptions included. The destructor runs after the
    // return value is computed, so CnvFailure reads the last error before the close can change it.
    struct CloseRelation {
      int16_t Relation;
      bool Close;
      ~CloseRelation() {
        if (Close) BmxRltnClose(Relation);
      }
    } closeRelation{relation, openedHere};
    // The export moves its handle from the first record to the last, so it gets one of its own and
    // leaves the position of the host's handles alone.
    const int16_t table = BmxTableCreate(relation, "Dat2Dbf_Temp");
    if (table <= 0) return CnvFailure(session, err::CannotOpenFile);
    // Tables of the oldest levels keep their texts in the OEM character set.
    const ::TBmxCharSet charSet = BmxTableGetRltnVersion(table) < 2 ? tcsOem : tcsAnsi;
    const std::string name = bmxexttable::WithDefaultExtension(TextIn(dbaseName), ".dbf");
    TTransferPacing pacing;
    // The export divides the record count by this: 1000 records report every 50, and 10 records
    // give 0, which is raised to 1, so each record reports.
    pacing.Divisor = CnvProgressDivisor;
    const int16_t r = ExportToDBasePaced(table, name.c_str(), charSet, nullptr, "", progress, pacing);
    BmxTableDelete(table);
    // A failed export answers a general -204; the caller gets the specific number from the last
    // error instead, such as the one for a cancel.
    return r < 0 ? CnvFailure(session, err::WriteError) : int16_t(0);
  });
}

// Reads the dBase structure, creates a table from it, then imports the records through a temporary
// handle. Answers 0 or a negated error number.
int16_t BmxConvertFromDBase(int16_t session, const char* dbaseName, const char* tableName,
                            ::TBmxProgressCallback progress) {
  const int16_t kind = ClassifySessionHdl(session);
  if (kind == HdlRemote) return bmxresult::NotSupportedRemotely;
  if (kind != HdlLocal) return bmxresult::InvalidSessionHandle;
  return Guarded<int16_t>(session, [&]() -> int16_t {
    TBmxServices* services = LocalSession(session)->GetServices();
    const std::string target = bmxexttable::WithDefaultExtension(TextIn(tableName), ".dat");
    const std::string source = bmxexttable::WithDefaultExtension(TextIn(dbaseName), ".DBF");
    // This must come before the creation: the cleanup at the end deletes the target by name and
    // would otherwise remove a table that was there before.
    if (BmxSessExistsTable(session, target.c_str()) > 0) {
      services->SetLastError(err::TableFileAlreadyExists, target);
      return int16_t(-err::TableFileAlreadyExists);
    }
    std::vector<::TBmxFieldSpec> specs;
    int32_t records = 0;
    {
      // This first opening serves the field list and the record count; the import below gets the
      // file by name, after this one is closed.
      bmxdbase::TDBaseFile file;
      const int16_t opened = bmxdbase::DbfOpenTable(source, file);
      if (opened != 0) {
        services->SetLastError(err::CannotOpenFile, source);
        return int16_t(-err::CannotOpenFile);
      }
      for (const bmxdbase::TDbfField& field : file.Fields) {
        ::TBmxFieldSpec spec;
        // An unknown type ends the conversion before the table is created, so there is nothing to
        // remove yet.
        if (!CnvFieldSpec(field, spec)) {
          services->SetLastError(err::WriteError, "Unknown field type in table: " + std::string(1, field.Type));
          return int16_t(-err::WriteError);
        }
        specs.push_back(spec);
      }
      // The header's count is unsigned; one above 2147483647 would turn negative in int32_t, so it
      // is capped there.
      records = int32_t(std::min<uint32_t>(file.RecordCount, INT32_MAX));
      bmxdbase::DbfCloseTable(file);
    }
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    SetFieldText(info.TableName, target);
    info.TableLevel = 5;
    const std::u16string noPassword;
    if (BmxSessCreateTable(session, &info, reinterpret_cast<const TBmxWideChar*>(noPassword.c_str()),
                           int16_t(specs.size()), specs.data(), 0, nullptr, 0, nullptr, 0, nullptr) < 0)
      return CnvFailure(session, err::WriteError);
    const int16_t relation = BmxSessAddTable(session, target.c_str());
    // From here on a failure is kept in r instead of returned, so that the handle, the relation
    // and the new table are still cleaned up below.
    int16_t r = relation > 0 ? int16_t(0) : CnvFailure(session, err::CannotOpenFile);
    const int16_t table = relation > 0 ? BmxTableCreate(relation, "Dbf2Dat_Temp") : int16_t(-1);
    if (r == 0 && table <= 0) r = CnvFailure(session, err::CannotOpenFile);
    if (r == 0) {
      int32_t errors = 0;
      // Records, not bytes, and a cancel through the callback stops the run.
      TTransferPacing pacing;
      pacing.Divisor = CnvProgressDivisor;
      pacing.CountRecords = true;
      pacing.Records = records;
      if (ImportFromDBasePaced(table, source.c_str(), tbmAppend, tcsAnsi, nullptr, "", 0, progress, &errors, pacing) <
          0)
        r = CnvFailure(session, err::WriteError);
    }
    // The handle goes before the relation it was made on, and both before the table is deleted.
    if (table > 0) BmxTableDelete(table);
    // The new table is closed, whatever happened.
    if (relation > 0) BmxRltnClose(relation);
    if (r != 0) {
      // A conversion that did not complete leaves no new table behind.
      const int16_t number = services->GetLastErrorNumber();
      // Number and detail are saved because the deletion below may record an error of its own over
      // the one that explains the failure.
      const std::string detail = services->GetLastErrorDetail();
      const std::u16string wide = platform::AnsiToWide(target);
      BmxSessDeleteTable(session, reinterpret_cast<const TBmxWideChar*>(wide.c_str()),
                         reinterpret_cast<const TBmxWideChar*>(noPassword.c_str()));
      // SetLastError takes the positive number, so the kept one is negated back: -40 is set again
      // as 40.
      if (number < 0) services->SetLastError(int16_t(-number), detail);
    }
    return r;
  });
}

}  // extern "C"

}  // namespace brenmox::bmxeng
