// The batch move component moving the rows of one table into an empty table
// of the same columns, against the engine's file import of the same rows:
//
//   file import    BmxTableImportFromSdf (append) of the rows written out
//                  as separated text, into a fresh table.
//   batch move     TBmxBatchMove (data set to data set, tbmAppend) from an
//                  open table component into a fresh one, record by record
//                  through the data-set components.
//   batch import   TBmxBatchMove of the separated text (a file transfer,
//                  which runs the engine's import).
//
// Each line gives rows/s and "ratio", the file import's time over the
// line's (1 for the file import itself). Every job runs
// BMX_BATCHMOVE_BENCH_REPEAT times (default 3) into a fresh table and the
// best time counts. BMX_BATCHMOVE_BENCH_ROWS sets the rows (default
// 100,000).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "brenmox/access/bmxbatchmove.h"
#include "brenmox/access/bmxtable.h"
#include "brenmox/access/brenmox.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenmox::bmxdataset::TBmxTable;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

int32_t EnvInt(const char* name, int32_t fallback, int32_t least) {
  const char* env = std::getenv(name);
  return env ? std::max(least, std::atoi(env)) : fallback;
}

::TBmxFieldSpec Column(const char* name, int16_t type, int32_t size = 0) {
  ::TBmxFieldSpec spec;
  std::memset(&spec, 0, sizeof spec);
  std::strncpy(spec.Name, name, 40);
  spec.DataType = type;
  spec.Size = size;
  spec.Options = 0x20;
  return spec;
}

void MakeTable(int16_t session, const std::string& name) {
  ::TBmxTableInfo info;
  std::memset(&info, 0, sizeof info);
  std::strncpy(info.TableName, name.c_str(), sizeof info.TableName - 1);
  info.TableLevel = 5;
  info.EncryptionMethod = ::temNone;
  const ::TBmxFieldSpec columns[] = {Column("Code", bctInteger), Column("Name", bctString, 20),
                                     Column("Qty", bctInteger), Column("Price", bctFloat, 2)};
  Require(BmxSessCreateTable(session, &info, u"", 4, columns, 0, nullptr, 0, nullptr, 0, nullptr) == 0,
          "create " + name);
}

}  // namespace

int main() {
  try {
    const int32_t rows = EnvInt("BMX_BATCHMOVE_BENCH_ROWS", 100000, 1000);
    const int repeats = EnvInt("BMX_BATCHMOVE_BENCH_REPEAT", 3, 1);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bmx_batchmove_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "db").string();
    const std::string sdf = (dir / "rows.txt").string();
    {
      std::ofstream out(sdf);
      out << "Code;Name;Qty;Price\n";
      for (int32_t i = 1; i <= rows; ++i)
        out << i << ";\"item " << (i * 7919) % 100003 << "\";" << (i % 500) << ";" << (i % 1000) << ".25\n";
    }

    const int16_t session = BmxCreateSession("");
    Require(session > 0, "session");
    Require(BmxSessCreateDatabase(session, ::dbtDbDirectory, db.c_str(), ::tmlUnmanaged, ::temNone, u"") == 0,
            "database");
    Require(BmxSessOpenDb(session, db.c_str(), nullptr, u"", 0, 0) == 0, "open database");
    MakeTable(session, "Src");
    {
      const int16_t src = BmxSessOpenTable(session, u"Src", u"", 0xF8FF, 0, 0);
      Require(src > 0, "open Src");
      const int16_t cursor = BmxTableCreate(src, "Src");
      int32_t errors = 0;
      Require(BmxTableImportFromSdf(cursor, sdf.c_str(), ::tbmAppend, '"', ';', 1, ::tcsAnsi, nullptr, "", 0, 0,
                                    nullptr, &errors) > 0,
              "fill Src");
      Require(BmxTableRecordCount(cursor) == rows, "Src rows");
      BmxTableDelete(cursor);
      BmxRltnClose(src);
    }
    BmxSessCloseDb(session);

    int table = 0;
    const auto fresh = [&]() {
      const std::string name = "Dst" + std::to_string(++table);
      Require(BmxSessOpenDb(session, db.c_str(), nullptr, u"", 0, 0) == 0, "reopen database");
      MakeTable(session, name);
      BmxSessCloseDb(session);
      auto t = std::make_unique<TBmxTable>(nullptr);
      t->SetDatabaseName(db);
      t->SetTableName(name);
      t->Open();
      return t;
    };
    const auto best = [&](const std::function<void(TBmxTable&)>& job) {
      double fastest = 1e300;
      for (int r = 0; r < repeats; ++r) {
        std::unique_ptr<TBmxTable> target = fresh();
        const Clock::time_point start = Clock::now();
        job(*target);
        fastest = std::min(fastest, Seconds(start));
        target->Refresh();
        Require(target->RecordCount() == rows, "rows moved");
      }
      return fastest;
    };

    const double fileImport = best([&](TBmxTable& target) {
      int32_t errors = 0;
      Require(BmxTableImportFromSdf(target.Handle(), sdf.c_str(), ::tbmAppend, '"', ';', 1, ::tcsAnsi, nullptr, "",
                                    0, 0, nullptr, &errors) > 0,
              "file import");
    });
    TBmxTable source(nullptr);
    source.SetDatabaseName(db);
    source.SetTableName("Src");
    source.Open();
    const double batchMove = best([&](TBmxTable& target) {
      brenmox::TBmxBatchMove move(nullptr);
      move.SetBmxDataSet(&target);
      move.SetDataSet(&source);
      move.Execute();
      Require(move.MovedCount == rows, "moved count");
    });
    const double batchImport = best([&](TBmxTable& target) {
      brenmox::TBmxBatchMove move(nullptr);
      move.SetBmxDataSet(&target);
      move.FileName = sdf;
      move.FileType = ::tffSDF;
      move.Quote = '"';
      move.Separator = ';';
      move.ColumnNames = true;
      move.Execute();
    });
    source.Close();

    const auto line = [&](const char* what, double seconds) {
      std::printf("%-14s rows=%d  %10.0f rows/s  ratio=%.2f\n", what, rows, rows / seconds, fileImport / seconds);
    };
    line("file import", fileImport);
    line("batch move", batchMove);
    line("batch import", batchImport);
    BmxSessDelete(session);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
