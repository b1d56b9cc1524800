// The conformance files of tests/conformance, each run on a fresh database.
//
// A file is a list of records separated by blank lines; "#" starts a
// comment line. The records:
//
//   statement ok                    the statement (the following lines up
//   <SQL>                           to a blank line) prepares and executes
//                                   without a negative result, and leaves
//                                   the session's last error 0 (whatever
//                                   an earlier call left there)
//
//   statement count <n>             ... and executes to the row count n
//
//   statement error <code> [<n>]    the first negative result of set text,
//   <SQL>                           prepare and execute is <code>, and the
//                                   session's last error is n
//
//   transaction <begin|commit|      the session's transaction begins, or
//                rollback>          ends with its changes kept or taken back
//
//   query <types> <nosort|rowsort>  the result relation of the statement
//   <SQL>                           holds the rows below "----", one value
//   ----                            per line, row after row (rowsort sorts
//   <value>                         the rows first); types: I integer,
//   ...                             R real (three decimals), T text; NULL
//                                   for null, (empty) for an empty text

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxvariant.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TDbSession;
using testing::U;

std::filesystem::path ConformanceDir() {
  return std::filesystem::path(TESSARINE_SOURCE_DIR) / "brenmox" / "sql" / "tests" / "conformance";
}

struct TRecord {
  int Line = 0;
  std::vector<std::string> Head;  // the words of the first line
  std::string Sql;
  std::vector<std::string> Expected;
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<TRecord> ReadRecords(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<TRecord> records;
  std::string line;
  int number = 0;
  TRecord* current = nullptr;
  bool results = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      current = nullptr;
      results = false;
      continue;
    }
    if (line[0] == '#' && !results) continue;
    if (!current) {
      records.push_back(TRecord{number, Words(line), {}, {}});
      current = &records.back();
      results = false;
      continue;
    }
    if (line == "----") {
      results = true;
    } else if (results) {
      current->Expected.push_back(line);
    } else {
      if (!current->Sql.empty()) current->Sql += "\n";
      current->Sql += line;
    }
  }
  return records;
}

class TConformanceRun {
public:
  TConformanceRun() {
    std::filesystem::create_directories(Dir / "db");
    EXPECT_EQ(S.Open(Dir / "db"), 0);
  }

  void Run(const std::filesystem::path& file) {
    for (const TRecord& r : ReadRecords(file)) {
      SCOPED_TRACE(file.filename().string() + ":" + std::to_string(r.Line) + ": " + r.Sql);
      ASSERT_FALSE(r.Head.empty());
      if (r.Head[0] == "statement")
        Statement(r);
      else if (r.Head[0] == "query")
        Query(r);
      else if (r.Head[0] == "transaction")
        Transaction(r);
      else
        FAIL() << "unknown record " << r.Head[0];
    }
  }

private:
  TBmxServices& Services() { return *S->GetServices(); }

  int32_t Execute(TBmxStatement& statement, const std::string& sql) {
    int32_t r = statement.SetText(U(sql));
    if (r >= 0) r = statement.Prepare();
    if (r >= 0) r = statement.Execute();
    return r;
  }

  // The error an earlier call left (an internal step of an earlier
  // statement that went past it): a statement that succeeds clears it.
  void LeaveEarlierError() { Services().SetLastError(23, "tmp001"); }

  void Statement(const TRecord& r) {
    ASSERT_GE(r.Head.size(), 2u);
    TBmxStatement statement(S.Session);
    LeaveEarlierError();
    const int32_t result = Execute(statement, r.Sql);
    if (r.Head[1] == "ok") {
      EXPECT_GE(result, 0) << Services().GetLastErrorMsg();
      EXPECT_EQ(Services().GetLastErrorNumber(), 0) << Services().GetLastErrorMsg();
    } else if (r.Head[1] == "count") {
      ASSERT_EQ(r.Head.size(), 3u);
      EXPECT_EQ(result, std::stoi(r.Head[2])) << Services().GetLastErrorMsg();
      EXPECT_EQ(Services().GetLastErrorNumber(), 0) << Services().GetLastErrorMsg();
    } else if (r.Head[1] == "error") {
      ASSERT_GE(r.Head.size(), 3u);
      EXPECT_EQ(result, std::stoi(r.Head[2])) << Services().GetLastErrorMsg();
      if (r.Head.size() >= 4) {
        EXPECT_EQ(Services().GetLastErrorNumber(), -std::stoi(r.Head[3])) << Services().GetLastErrorMsg();
      }
    } else {
      FAIL() << "unknown statement record " << r.Head[1];
    }
  }

  void Transaction(const TRecord& r) {
    ASSERT_EQ(r.Head.size(), 2u);
    if (r.Head[1] == "begin")
      EXPECT_EQ(S->BeginTransaction(), 0) << Services().GetLastErrorMsg();
    else if (r.Head[1] == "commit" || r.Head[1] == "rollback")
      EXPECT_EQ(S->EndTransaction(r.Head[1] == "commit"), 0) << Services().GetLastErrorMsg();
    else
      FAIL() << "unknown transaction record " << r.Head[1];
  }

  std::string Value(TBmxAccessor& accessor, int32_t column, char type) {
    TBmxVariant value;
    accessor.GetBmxVariant(column, value);
    if (BmxVariantIsNull(value) || BmxVariantIsEmpty(value)) return "NULL";
    if (type == 'I') return std::to_string(BmxVariantGetInt64(value));
    if (type == 'R') {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.3f", BmxVariantGetDouble(value));
      return buffer;
    }
    std::string text;
    accessor.GetAsStringA(column, text);
    return text.empty() ? "(empty)" : text;
  }

  void Query(const TRecord& r) {
    ASSERT_EQ(r.Head.size(), 3u);
    const std::string& types = r.Head[1];
    TBmxStatement statement(S.Session);
    statement.SetRequestedCursorType(tctStatic);
    LeaveEarlierError();
    const int32_t result = Execute(statement, r.Sql);
    ASSERT_GE(result, 0) << Services().GetLastErrorMsg();
    // A statement that succeeds leaves no error behind.
    EXPECT_EQ(Services().GetLastErrorNumber(), 0) << Services().GetLastErrorMsg();
    const int16_t slot = statement.GetResultRltnIdx();
    ASSERT_GT(slot, 0);
    TBmxAccessor accessor(S->GetHandle(), uint16_t(slot), "Conformance_Read");
    const uint8_t index = statement.GetResultIndexNo();
    accessor.SetAccess(index < 128 ? IndexZgr : NummerZgr, index < 128 ? index : 0);
    ASSERT_EQ(accessor.GetRelation()->GetColumnCount(), int32_t(types.size()));
    std::vector<std::vector<std::string>> rows;
    for (int16_t step = accessor.First(); step >= 0 && accessor.IsValidRecord(); step = accessor.Next()) {
      std::vector<std::string> row;
      for (int32_t c = 1; c <= int32_t(types.size()); ++c) row.push_back(Value(accessor, c, types[std::size_t(c - 1)]));
      rows.push_back(row);
    }
    if (r.Head[2] == "rowsort") std::sort(rows.begin(), rows.end());
    std::vector<std::string> got;
    for (const auto& row : rows) got.insert(got.end(), row.begin(), row.end());
    EXPECT_EQ(got, r.Expected);
  }

  platform::testing::ScratchDir Dir;
  TBmxPageManager Manager;
  TDbSession S{Manager};
};

class Conformance : public ::testing::TestWithParam<std::string> {
protected:
  Conformance() {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
  }
};

TEST_P(Conformance, FileHolds) {
  TConformanceRun run;
  run.Run(ConformanceDir() / GetParam());
}

std::vector<std::string> ConformanceFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(ConformanceDir()))
    if (entry.path().extension() == ".test") files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

INSTANTIATE_TEST_SUITE_P(Files, Conformance, ::testing::ValuesIn(ConformanceFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(uint8_t(c)); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace brenmox::bmxsql
