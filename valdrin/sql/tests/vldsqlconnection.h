#pragma once
// One connection of a test process to a multi-user database file, through
// the components and the SQL processor, for the tests that run statements
// of several processes on one file.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/components/vldtable.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin::testing {

using Rows = std::vector<std::vector<std::string>>;

// One connection to the file: a database component and the data set that
// stands for the query component, naming the database to the statements.
struct TConnection {
  TConnection(const std::string& Name, const std::string& File) {
    Database = std::make_unique<TVldDatabase>(nullptr);
    Database->SetDatabaseName(Name);
    Database->SetDatabaseFileName(File);
    Database->MultiUser = true;
    Database->SilentMode = true;
    Database->Open();
    Query = std::make_unique<TVldTable>(nullptr);
    Query->SetDatabaseName(Name);
  }
  ~TConnection() {
    Processor.reset();
    Query.reset();
    Database.reset();
  }

  Rows Run(const std::string& Text) {
    Processor = std::make_unique<TVldLocalSQLProcessor>(Query.get());
    Processor->PrepareStatement(Text);
    Processor->OpenQuery();
    Rows rows;
    if (TVldTable* result = Processor->GetResultDataset()) {
      for (result->First(); !result->Eof(); result->Next()) {
        auto& row = rows.emplace_back();
        for (int32_t i = 0; i < result->FieldCount(); ++i) {
          platform::TField* field = result->Fields().Fields(i);
          row.push_back(field->IsNull() ? "NULL" : field->AsString());
        }
      }
    }
    return rows;
  }
  // The native code the text raises, 0 when it runs.
  int32_t CodeOf(const std::string& Text) {
    try {
      Run(Text);
    } catch (const EVldException& E) {
      LastMessage = E.what();
      return E.GetNativeError();
    }
    return 0;
  }

  std::unique_ptr<TVldDatabase> Database;
  std::unique_ptr<TVldTable> Query;
  std::unique_ptr<TVldLocalSQLProcessor> Processor;
  std::string LastMessage;
};

}  // namespace valdrin::testing
