// The job interface against the direct calls it wraps, on a real database
// of 2,000 records:
//
//   solve: BmxSessSolve of "T.N * 2 + 1" (the value written into a record
//          field) against the solver's CalcExpression of the same code,
//          200,000 times each;
//   job:   a report job summing a column over every record through
//          BmxExecuteJob against the compiler's ExecuteJob of the same unit,
//          20 times each.
//
// Counters: "solve_overhead_pct" and "job_overhead_pct", the extra time of
// the exported path in percent of the direct one (goal: below 5). Each
// pair is timed alternately in rounds, and the best round of each side
// counts, so that a busy machine disturbs both alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplcompiler.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct TJobsBenchDb {
  std::string Dir = "/tmp/bmx_jobs_bench_" + std::to_string(::getpid());
  int16_t Session = 0, Table = 0;
  TJobsBenchDb() {
    std::filesystem::create_directories(Dir);
    Session = BmxCreateSession("");
    const TBmxWideChar empty[] = {0};
    const std::string db = Dir + "/db";
    BmxSessCreateDatabase(Session, dbtDbDirectory, db.c_str(), tmlUnmanaged, temNone, empty);
    BmxSessOpenDb(Session, db.c_str(), nullptr, empty, 0, 0);
    TBmxTableInfo info{};
    std::snprintf(info.TableName, sizeof info.TableName, "T");
    info.TableLevel = 5;
    info.EncryptionMethod = temNone;
    TBmxFieldSpec n{};
    std::snprintf(n.Name, sizeof n.Name, "N");
    n.DataType = bctInteger;
    BmxSessCreateTable(Session, &info, empty, 1, &n, 0, nullptr, 0, nullptr, 0, nullptr);
    Table = BmxTableCreate(BmxSessOpenTable(Session, u"T", empty, int16_t(0xF8FF), 0, 0), "T");
    for (int i = 1; i <= 2000; ++i) {
      BmxTableAppend(Table);
      BmxTableSetStr(Table, "N", std::to_string(i).c_str());
      BmxTableAppendConfirm(Table);
    }
    BmxTableFirst(Table);
  }
  ~TJobsBenchDb() {
    BmxSessDoneCompiler(Session);
    BmxSessDelete(Session);
    std::filesystem::remove_all(Dir);
  }
};

void JobInterfaceOverhead(benchmark::State& state) {
  TJobsBenchDb db;
  std::vector<uint8_t> block(512);
  if (BmxSessTokenize(db.Session, 0, &db.Table, 1, block.data(), u"T.N * 2 + 1", int32_t(block.size())) != 0)
    state.SkipWithError("tokenize");
  brenmox::TBmxCompiler& compiler = *brenmox::bmxjobs::SessionCompiler(db.Session);
  const uint32_t length = uint32_t(block[0]) | uint32_t(block[1]) << 8;
  const std::string code(reinterpret_cast<const char*>(block.data() + 4), length);
  constexpr int SolveCount = 200000;
  constexpr int JobCount = 20;
  constexpr int Rounds = 5;
  double solveApi = 1e9, solveDirect = 1e9, jobApi = 1e9, jobDirect = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < Rounds; ++round) {
      uint8_t out[64];
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < SolveCount; ++i) {
        int32_t room = sizeof out;
        uint8_t flag = 0;
        if (BmxSessSolve(db.Session, 0, &db.Table, 1, block.data(), out, &room, &flag) != bctLargeInt)
          state.SkipWithError("solve");
      }
      solveApi = std::min(solveApi, Seconds(start));
      brenmox::bmxcoresolver::TBmxCoreSolver& solver = compiler.GetSolver();
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < SolveCount; ++i) {
        brenmox::TBmxVariant value;
        int32_t position = 1;
        uint16_t highest = 0;
        if (solver.CalcExpression(0, code, position, 3, value, highest) > 0) state.SkipWithError("direct solve");
      }
      solveDirect = std::min(solveDirect, Seconds(start));

      if (BmxSessCompileProgram2(db.Session, 0, "primtableis T\nvar s = 0\nsub\ns := s + T.N\nendsub\n", "", "", 0))
        state.SkipWithError("compile");
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < JobCount; ++i)
        if (BmxExecuteJob(db.Table, "Application_Module", "", 0, 0, 0) != 0) state.SkipWithError("job");
      jobApi = std::min(jobApi, Seconds(start));
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < JobCount; ++i)
        if (compiler.ExecuteJob("Application_Module", "", brenmox::tofNone, nullptr, false) != 0)
          state.SkipWithError("direct job");
      jobDirect = std::min(jobDirect, Seconds(start));
    }
  }
  state.counters["solve_api_s"] = solveApi;
  state.counters["solve_direct_s"] = solveDirect;
  state.counters["solve_overhead_pct"] = 100.0 * (solveApi - solveDirect) / solveDirect;
  state.counters["job_api_s"] = jobApi;
  state.counters["job_direct_s"] = jobDirect;
  state.counters["job_overhead_pct"] = 100.0 * (jobApi - jobDirect) / jobDirect;
}
BENCHMARK(JobInterfaceOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
