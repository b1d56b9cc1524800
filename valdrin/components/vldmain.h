#pragma once
// The session layer of the Valdrin components: the exception for engine
// result codes, the query data link and the options of the SQL-script
// export.

#include <cstdint>
#include <string>

#include "platform/db/datalinks.h"
#include "platform/db/dberrors.h"

namespace platform {
class TDataSet;
}

namespace valdrin {

// --- Engine result codes ---------------------------------------------------------

// A cursor's record change that did not succeed: the code (-1 to -13, see
// TVldLocalCursor) and its description. The message is
// "Valdrin Engine Error # <code> <text>".
class EVldEngineError : public platform::EDatabaseError {
public:
  // Code -8 takes Message as its text (the text of the exception the
  // engine caught); a code without a description has an empty text.
  EVldEngineError(int32_t Code, const std::string& Message);

  int32_t ErrorCode;
  std::string ErrorText;
};

// The description of a result code; empty for codes without one (and for
// -8, whose text is the caught exception's).
const char* VldEngineErrorText(int32_t Code);

[[noreturn]] void DbiError(int32_t Code, const std::string& Message);
// Raises EVldEngineError for a Status other than 0.
void Check(int32_t Status, const std::string& Message);

// "5.18 " with a '.' whatever the text settings say.
std::string VldCurrentVersion();

// --- Query data link -----------------------------------------------------------------

// What the query data link needs of the query it serves; the query
// component implements it.
class TVldLinkedQuery {
public:
  virtual ~TVldLinkedQuery() = default;
  // The query as a data set.
  virtual platform::TDataSet* GetQueryDataSet() = 0;
  // Takes the parameter values from the master's current record.
  virtual void RefreshParams() = 0;
};

// Binds a parameterised query to the data source named by its DataSource
// property, so that it follows the master's current record: a move of the
// master to another record (or its opening) refreshes an active query's
// parameters; the change of a single field does not.
class TVldQueryDataLink : public platform::TDetailDataLink {
public:
  explicit TVldQueryDataLink(TVldLinkedQuery* Query) : FQuery(Query) {}
  platform::TDataSet* GetDetailDataSet() override;

protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void RecordChanged(platform::TField* Field) override;

private:
  bool QueryActive();

  TVldLinkedQuery* FQuery;
};

// --- SQL-script export options ----------------------------------------------------------

class TVldExportToSqlOptions : public platform::TPersistent {
public:
  // From another TVldExportToSqlOptions the five switches; anything else
  // raises the platform's conversion error.
  void Assign(platform::TPersistent* Source) override;

  // A CREATE TABLE statement for the table...
  bool Structure = true;
  // ...preceded by a DROP TABLE statement.
  bool AddDropTable = true;
  // Each BLOB field's block size and compression in its definition.
  bool BlobSettings = false;
  // An INSERT INTO statement for every record...
  bool Data = false;
  // ...naming the fields.
  bool FieldNamesInInserts = false;
};

}  // namespace valdrin
