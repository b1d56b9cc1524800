#pragma once
// Test support for the components: a data set over one table of a
// database component (the table component's part, reduced to opening the
// cursor), and databases made through the engine interface.

#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxengtestutil.h"

namespace brenmox::testing {

class TTestTable : public TBmxDataSet {
public:
  using TBmxDataSet::TBmxDataSet;
  ~TTestTable() override {
    Destroying();
    Close();
  }
  std::string TableName;
  std::u16string Key;
  using TBmxDataSet::BufferCount;

protected:
  void CreateHandle() override {
    TBmxDatabase* db = GetDatabase();
    const int16_t relation =
        db->OpenTable(TableName, Key, false, {tarAppend, tarEdit, tarDelete, tarIndex}, tfmDefault);
    const int16_t handle = BmxTableCreate(relation, TableName.c_str());
    Check(handle, "Creating cursor");
    SetHandle(handle);
  }
};

// Makes a directory database at Path with the given tables (through a
// session of its own, closed again).
inline void MakeDatabase(const std::string& Path,
                         const std::vector<std::pair<std::string, std::vector<::TBmxFieldSpec>>>& Tables,
                         const char16_t* Key = u"", ::TBmxEncryptionMethod Method = ::temNone) {
  const int16_t session = BmxCreateSession("");
  ASSERT_GT(session, 0);
  ASSERT_EQ(BmxSessCreateDatabase(session, ::dbtDbDirectory, Path.c_str(), ::tmlUnmanaged, Method, Key), 0)
      << LastError(session);
  ASSERT_EQ(BmxSessOpenDb(session, Path.c_str(), nullptr, Key, 0, 0), 0) << LastError(session);
  for (const auto& table : Tables) {
    const ::TBmxTableInfo info = TableInfo(table.first);
    ASSERT_EQ(BmxSessCreateTable(session, &info, u"", int16_t(table.second.size()), table.second.data(), 0, nullptr,
                                 0, nullptr, 0, nullptr),
              0)
        << table.first << " " << LastError(session);
  }
  BmxSessCloseDb(session);
  BmxSessDelete(session);
}

}  // namespace brenmox::testing
