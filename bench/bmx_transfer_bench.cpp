// Export and import of a table with mixed columns (string, integer, float,
// date, boolean) in every foreign format, against SQLite doing the same
// job on the same rows:
//
//   export   BmxTableExportTo* of the whole table; SQLite: a prepared
//            SELECT written out as separated text by a plain buffered
//            writer.
//   import   BmxTableImportFrom* (append) into an empty table of the same
//            columns; SQLite: a plain line splitter feeding a prepared
//            INSERT in one transaction (synchronous=OFF).
//
// Each line gives rows/s and "ratio", SQLite's time over ours (goal: at
// least 1 for separated text and dBase). For dBase, the read and write
// system calls per row are counted from /proc/self/io. Every job runs
// BMX_TRANSFER_BENCH_REPEAT times (default 5; imports into a fresh table
// each time), taking turns with SQLite's, and the best times count, so
// that a busy machine disturbs the ratios less. BMX_TRANSFER_BENCH_ROWS
// sets the rows (default 100,000). The native table as partner (a new
// table for every export) is the last pair of lines.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/access/brenmox.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t Rows() {
  const char* env = std::getenv("BMX_TRANSFER_BENCH_ROWS");
  return env ? std::max(1000, std::atoi(env)) : 100000;
}

int Repeats() {
  const char* env = std::getenv("BMX_TRANSFER_BENCH_REPEAT");
  return env ? std::max(1, std::atoi(env)) : 5;
}

// Read and write system calls of this process so far.
int64_t SystemCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  int64_t calls = 0;
  while (io >> key >> value)
    if (key == "syscr:" || key == "syscw:") calls += value;
  return calls;
}

::TBmxFieldSpec Column(const char* name, int16_t type, int32_t size) {
  ::TBmxFieldSpec spec;
  std::memset(&spec, 0, sizeof spec);
  std::memcpy(spec.Name, name, std::strlen(name));
  spec.DataType = type;
  spec.Size = size;
  return spec;
}

struct TBench {
  std::filesystem::path Dir;
  int16_t Session = 0;
  int16_t Source = 0;
  int32_t RowCount = 0;
  sqlite3* Lite = nullptr;

  TBench() {
    Dir = std::filesystem::temp_directory_path() / ("bmx_transfer_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    const std::string path = (Dir / "db").string();
    Session = BmxCreateSession("");
    Require(Session > 0, "session");
    Require(BmxSessCreateDatabase(Session, dbtDbDirectory, path.c_str(), tmlUnmanaged, temNone, u"") == 0, "create");
    Require(BmxSessOpenDb(Session, path.c_str(), nullptr, u"", 40 * 1024, 0) == 0, "open");
    RowCount = Rows();
    Source = MakeTable("People");
    Require(sqlite3_open((Dir / "lite.db").string().c_str(), &Lite) == SQLITE_OK, "sqlite open");
    LiteExec("PRAGMA synchronous=OFF");
    LiteExec("CREATE TABLE people (name TEXT, age INTEGER, price REAL, born TEXT, active TEXT)");
    LiteExec("CREATE TABLE imported (name TEXT, age INTEGER, price REAL, born TEXT, active TEXT)");
    sqlite3_stmt* insert = nullptr;
    Require(sqlite3_prepare_v2(Lite, "INSERT INTO people VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK,
            "sqlite prepare");
    LiteExec("BEGIN");
    std::mt19937 random{20261216};
    Require(BmxSessBeginTransaction(Session) == 0, "begin");
    for (int32_t i = 1; i <= RowCount; ++i) {
      const std::string name = "Name" + std::to_string(random() % 100000);
      const std::string age = std::to_string(random() % 100);
      const std::string price = std::to_string(random() % 10000) + ".25";
      const std::string born = std::to_string(1 + random() % 28) + ".0" + std::to_string(1 + random() % 9) + "." +
                               std::to_string(1950 + random() % 60);
      const char* active = random() % 2 ? "True" : "False";
      Require(BmxTableAppend(Source) == 0 && BmxTableSetStr(Source, "Name", name.c_str()) == 0 &&
                  BmxTableSetStr(Source, "Age", age.c_str()) == 0 &&
                  BmxTableSetStr(Source, "Price", price.c_str()) == 0 &&
                  BmxTableSetStr(Source, "Born", born.c_str()) == 0 &&
                  BmxTableSetStr(Source, "Active", active) == 0 && BmxTableAppendConfirm(Source) == 0,
              "append");
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, std::atoi(age.c_str()));
      sqlite3_bind_double(insert, 3, std::atof(price.c_str()));
      sqlite3_bind_text(insert, 4, born.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, active, -1, SQLITE_STATIC);
      Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(insert);
    }
    Require(BmxSessEndTransaction(Session) == 0, "commit");
    LiteExec("COMMIT");
    sqlite3_finalize(insert);
  }
  ~TBench() {
    sqlite3_close(Lite);
    BmxSessDelete(Session);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  int16_t MakeTable(const std::string& name) {
    const std::vector<::TBmxFieldSpec> columns{Column("Name", bctString, 20), Column("Age", bctInteger, 0),
                                               Column("Price", bctFloat, 2), Column("Born", bctDate, 0),
                                               Column("Active", bctBoolean, 0)};
    ::TBmxTableInfo info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.TableName, name.data(), name.size());
    info.TableLevel = 5;
    Require(BmxSessCreateTable(Session, &info, u"", int16_t(columns.size()), columns.data(), 0, nullptr, 0, nullptr,
                               0, nullptr) == 0,
            "create " + name);
    const std::u16string wide(name.begin(), name.end());
    const int16_t relation = BmxSessOpenTable(Session, wide.c_str(), u"", 0xF8FF, 0, 0);
    Require(relation > 0, "open " + name);
    const int16_t table = BmxTableCreate(relation, name.c_str());
    Require(table > 0, "handle " + name);
    return table;
  }
  void LiteExec(const char* sql) { Require(sqlite3_exec(Lite, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  std::string File(const char* name) const { return (Dir / name).string(); }
};

// SQLite's side of the export: every row as a separated-text line.
void LiteExport(TBench& bench, const std::string& file) {
  sqlite3_stmt* select = nullptr;
  Require(sqlite3_prepare_v2(bench.Lite, "SELECT name, age, price, born, active FROM people", -1, &select, nullptr) ==
              SQLITE_OK,
          "select");
  FILE* out = std::fopen(file.c_str(), "wb");
  Require(out != nullptr, "open " + file);
  std::vector<char> buffer(1 << 16);
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  std::fputs("name;age;price;born;active\r\n", out);
  while (sqlite3_step(select) == SQLITE_ROW) {
    for (int c = 0; c < 5; ++c) {
      if (c > 0) std::fputc(';', out);
      std::fputc('"', out);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
      if (text) std::fputs(text, out);
      std::fputc('"', out);
    }
    std::fputs("\r\n", out);
  }
  Require(std::fclose(out) == 0, "close " + file);
  sqlite3_finalize(select);
}

// SQLite's side of the import: lines split at the separator, quotes
// stripped, into a prepared INSERT in one transaction.
void LiteImport(TBench& bench, const std::string& file) {
  sqlite3_stmt* insert = nullptr;
  Require(sqlite3_prepare_v2(bench.Lite, "INSERT INTO imported VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) ==
              SQLITE_OK,
          "prepare");
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  bench.LiteExec("BEGIN");
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    fields.clear();
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = line.find(';', start);
      std::string field = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
      fields.push_back(std::move(field));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (int c = 0; c < 5 && c < int(fields.size()); ++c)
      sqlite3_bind_text(insert, c + 1, fields[std::size_t(c)].c_str(), -1, SQLITE_TRANSIENT);
    Require(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  bench.LiteExec("COMMIT");
  sqlite3_finalize(insert);
}

void Report(const char* what, int32_t rows, double ours, double lite, int64_t calls) {
  std::printf("%-22s %10.0f rows/s", what, rows / ours);
  if (lite > 0) std::printf("   sqlite %10.0f rows/s   ratio %.2f", rows / lite, lite / ours);
  if (calls >= 0) std::printf("   syscalls/row %.3f", double(calls) / rows);
  std::printf("\n");
  std::fflush(stdout);
}

// A job and what runs (untimed) before each of its runs.
struct TJob {
  std::function<void()> Run;
  std::function<void()> Prepare;
};

// The best times of our job and SQLite's, their runs taking turns so that
// a change of the machine's load falls on both.
std::pair<double, double> Race(const TJob& ours, const TJob& lite) {
  double bestOurs = 0;
  double bestLite = 0;
  for (int run = 0; run < Repeats(); ++run) {
    for (int side = 0; side < 2; ++side) {
      const TJob& job = side == 0 ? lite : ours;
      if (job.Prepare) job.Prepare();
      const Clock::time_point start = Clock::now();
      job.Run();
      const double seconds = Seconds(start);
      double& best = side == 0 ? bestLite : bestOurs;
      if (run == 0 || seconds < best) best = seconds;
    }
  }
  return {bestOurs, bestLite};
}

// The read and write system calls of one run of the job.
int64_t CallsOfOneRun(const std::function<void()>& job) {
  const int64_t before = SystemCalls();
  job();
  return SystemCalls() - before;
}

}  // namespace

int main() {
  try {
    TBench bench;
    const int32_t rows = bench.RowCount;
    const std::string sdf = bench.File("out.txt");
    const std::string dbf = bench.File("out.dbf");
    const std::string xml = bench.File("out.xml");
    const std::string lite = bench.File("lite.txt");
    std::printf("rows: %d (string, integer, float, date, boolean), best of %d runs\n", rows, Repeats());
    std::fflush(stdout);

    const TJob liteExport{[&]() { LiteExport(bench, lite); }, nullptr};
    const TJob liteImport{[&]() { LiteImport(bench, lite); }, [&]() { bench.LiteExec("DELETE FROM imported"); }};
    const auto report = [&](const char* what, const TJob& ours, const TJob& theirs, int64_t calls) {
      const std::pair<double, double> times = Race(ours, theirs);
      Report(what, rows, times.first, times.second, calls);
    };

    const TJob exportSdf{[&]() {
                           Require(BmxTableExportToSdf(bench.Source, sdf.c_str(), '"', ';', 1, tcsAnsi, nullptr, "",
                                                       nullptr) > 0,
                                   "export sdf");
                         },
                         nullptr};
    report("export separated text", exportSdf, liteExport, -1);
    const TJob exportDbf{[&]() {
                           Require(BmxTableExportToDBase(bench.Source, dbf.c_str(), tcsAnsi, nullptr, "", nullptr) > 0,
                                   "export dbf");
                         },
                         nullptr};
    report("export dBase", exportDbf, liteExport, CallsOfOneRun(exportDbf.Run));
    const TJob exportXml{[&]() {
                           Require(BmxTableExportToMyBase(bench.Source, xml.c_str(), nullptr, "", nullptr) > 0,
                                   "export xml");
                         },
                         nullptr};
    report("export XML packet", exportXml, liteExport, -1);

    int32_t errors = 0;
    int16_t target = 0;
    int tables = 0;
    // Every run imports into a table of its own.
    const auto freshTable = [&]() {
      if (target > 0) BmxTableDelete(target);
      target = bench.MakeTable("Imported" + std::to_string(++tables));
    };
    const TJob importSdf{[&]() {
                           Require(BmxTableImportFromSdf(target, sdf.c_str(), tbmAppend, '"', ';', 1, tcsAnsi, nullptr,
                                                         "", 0, 0, nullptr, &errors) > 0,
                                   "import sdf");
                         },
                         freshTable};
    report("import separated text", importSdf, liteImport, -1);
    Require(BmxTableRecordCount(target) == rows, "imported text row count");
    const TJob importDbf{[&]() {
                           Require(BmxTableImportFromDBase(target, dbf.c_str(), tbmAppend, tcsAnsi, nullptr, "", 0, 0,
                                                           nullptr, &errors) > 0,
                                   "import dbf");
                         },
                         freshTable};
    freshTable();
    const int64_t importCalls = CallsOfOneRun(importDbf.Run);
    report("import dBase", importDbf, liteImport, importCalls);
    Require(BmxTableRecordCount(target) == rows, "imported dBase row count");

    // The native table as partner: a new table for every export.
    int copies = 0;
    std::string copy;
    const TJob exportBmx{[&]() {
                           Require(BmxTableExportToBmx(bench.Source, copy.c_str(), nullptr, "", nullptr) > 0,
                                   "export native");
                         },
                         [&]() { copy = "Copy" + std::to_string(++copies); }};
    report("export native table", exportBmx, liteExport, -1);
    const TJob importBmx{[&]() {
                           Require(BmxTableImportFromBmx(target, copy.c_str(), "", 0, tbmAppend, nullptr, "", 0, 0,
                                                         nullptr, &errors) > 0,
                                   "import native");
                         },
                         freshTable};
    report("import native table", importBmx, liteImport, -1);
    Require(BmxTableRecordCount(target) == rows, "imported native row count");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
