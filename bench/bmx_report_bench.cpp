// Report output: 100,000 rows of five formatted columns written by report
// lines to a plain text file and to an HTML file, against a Python 3
// script that writes the same rows with the same formatting (both time
// only the writing). Also counts the host's width calls per line when a
// long text is cut to the line by halving against one character at a time.
//
//   build-rel/bench/bench_bmx_report [--benchmark_filter=...]
//   BMX_REPORT_ROWS=n changes the row count.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/language/bmxprintout.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace {

using namespace brenmox;

// Text that isn't a number makes atoll give 0, which the lower bound turns into 1 row. The
// variable is read again on each call, so it must not change during a run: the table and the
// Python script both size themselves by it.
int64_t ReportRows() {
  const char* rows = std::getenv("BMX_REPORT_ROWS");
  return rows ? std::max<int64_t>(1, std::atoll(rows)) : 100000;
}

// The column goes in low byte first: RbField(1, 5) gives the bytes 185, 1, 5, 0. The brace list
// fixes the length at four, so the zero byte stays in the string instead of ending it.
std::string RbField(uint8_t slot, uint16_t column) {
  return {char(185), char(slot), char(column & 0xFF), char(column >> 8)};
}
// RbFmt(':', 12, 2) gives ':', 68, 12, 68, 2. With the default of -1 the second 68 and its value
// are left out, while 0 decimals would still be written.
std::string RbFmt(char marker, uint8_t width, int decimals = -1) {
  std::string code = {marker, 68, char(width)};
  if (decimals >= 0) code += std::string{68, char(decimals)};
  return code;
}

// One table of rows: Name, Qty, Amount, City, Code.
struct TReportData {
  testing::TTestSession Session;
  testing::TTestRelation* Table = nullptr;
  TReportData() {
    Table = &Session.AddTable("Rows", 5,
                              {{"Name", brenmox::bctString, 20}, {"Qty", brenmox::bctLongInt}, {"Amount", brenmox::bctFloat},
                               {"City", brenmox::bctString, 20}, {"Code", brenmox::bctLongInt}});
    // Row 3 holds "item3", 3, 3.75, "Berlin" and 21. The Python script computes its rows with the
    // same formulas, so a change here has to be made there too.
    for (int64_t i = 0; i < ReportRows(); ++i) {
      std::vector<uint8_t> record = Table->NewRecord();
      Table->PutField(record, 1, testing::Text(u"item" + platform::AnsiToWide(std::to_string(i))));
      Table->PutField(record, 2, testing::Int(i % 1000));
      Table->PutField(record, 3, testing::Real(double(i) * 1.25));
      Table->PutField(record, 4, testing::Text(i % 2 ? u"Berlin" : u"Paris"));
      Table->PutField(record, 5, testing::Int(i * 7 % 100000));
      Table->AppendRecord(record, nullptr);
    }
  }
  // The widths 12, 6, 12 (two decimals), 10 and 8 are repeated in the script's cell calls and must
  // stay equal for the comparison to hold.
  std::string Line() const {
    return RbField(1, 1) + RbFmt('Y', 12) + RbField(1, 2) + RbFmt('Z', 6) + RbField(1, 3) + RbFmt(':', 12, 2) + "F" +
           RbField(1, 4) + RbFmt('Y', 10) + "." + RbField(1, 5) + RbFmt('Z', 8) + "/";
  }
};

TReportData& Data() {
  // Built on the first call and never deleted, so no destructor runs at exit. Callers fetch it
  // before their timed loop, which keeps the filling of the table out of the results.
  static TReportData& data = *new TReportData;
  return data;
}

std::string ReportPath(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

void WriteReport(benchmark::State& state, TBmxOutputFormat format, const char* file) {
  TReportData& data = Data();
  TBmxPrintOut out(1, *data.Session.GetServices());
  TBmxPrintOutEvents events(out);
  // The shared session outlives this function but events is a local, so the pointer has to be
  // taken back before returning.
  data.Session.Solver().SetEvents(&events);
  out.Params().PageWidth = 20000;
  out.Params().PageLength = 32000;
  const std::string line = data.Line();
  const std::string path = ReportPath(file);
  for (auto _ : state) {
    out.NewDocument(format, path);
    out.InitDocument(0);
    testing::TTestAccessor& rows = data.Session.Accessor(1);
    int64_t n = 0;
    // The line passed for printing is the same each time; what changes between calls is the row
    // the accessor stands on.
    for (int16_t r = rows.First(); r == 0; r = rows.Next()) {
      out.DoSetLine(0);  // one endless page
      if (out.DruckeZeile(line, nullptr, false) != 0) state.SkipWithError("line failed");
      ++n;
    }
    // Ending the document is inside the loop, so its cost counts as part of the writing.
    if (out.EndDocument() != 0) state.SkipWithError("write failed");
    state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  }
  data.Session.Solver().SetEvents(nullptr);
  std::filesystem::remove(path);
}

void BM_ReportTextFile(benchmark::State& state) { WriteReport(state, tofAnsiText, "bmx_report_bench.txt"); }
void BM_ReportHtmlFile(benchmark::State& state) { WriteReport(state, tofHtml, "bmx_report_bench.html"); }

// The same rows and formatting in Python: the script times its own writing
// and reports it; the benchmark takes that as the iteration's time.
void PythonReport(benchmark::State& state, bool html) {
  const std::string path = ReportPath(html ? "py_report_bench.html" : "py_report_bench.txt");
  // The row list is built before t0, and the time is printed after the with block has closed the
  // file, so flushing is counted but interpreter start and data setup are not. The empty newline
  // argument keeps each "\r\n" as written. Row 1000 has the amount 1250.0, which becomes
  // "1,250.00" with four spaces before it in the text file.
  const std::string script =
      "import sys, time\n"
      "n, html, path = int(sys.argv[1]), sys.argv[2] == '1', sys.argv[3]\n"
      "rows = [('item%d' % i, i % 1000, i * 1.25, 'Berlin' if i % 2 else 'Paris', i * 7 % 100000) for i in range(n)]\n"
      "def cell(t, w, right):\n"
      "  pad = w - len(t)\n"
      "  if not html: return (t.rjust(w) if right else t.ljust(w))[:w]\n"
      "  if pad <= 0: return t\n"
      "  return '&nbsp; ' * pad + t if right else t + ' &nbsp;' * pad + ' '\n"
      "def esc(t): return t.replace('&','&amp;').replace('<','&lt;').replace('>','&gt;').replace('\"','&quot;')\n"
      "t0 = time.perf_counter()\n"
      "with open(path, 'w', encoding='cp1252', newline='') as f:\n"
      "  if html: f.write('<html>\\r\\n<head>\\r\\n</head>\\r\\n<body>\\r\\n')\n"
      "  for name, qty, amount, city, code in rows:\n"
      "    c = city.ljust(10, '.') if not html else esc(city) + ' &nbsp;' * (10 - len(city)) + ' '\n"
      "    f.write(cell(esc(name) if html else name, 12, False) + cell(str(qty), 6, True) +\n"
      "            cell('{:,.2f}'.format(amount), 12, True) + c + cell(str(code), 8, True) +\n"
      "            ('<br>' if html else '') + '\\r\\n')\n"
      "  if html: f.write('</body>\\r\\n</html>\\r\\n')\n"
      "print(time.perf_counter() - t0)\n";
  const std::string scriptPath = ReportPath("bmx_report_bench.py");
  if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  // The script gets the row count, then 1 for HTML or 0 for text, then the path. The quote opened
  // after the flag is closed at the end, so a path with spaces stays one argument.
  const std::string command =
      "python3 '" + scriptPath + "' " + std::to_string(ReportRows()) + (html ? " 1 '" : " 0 '") + path + "'";
  for (auto _ : state) {
    double seconds = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf", &seconds) != 1) state.SkipWithError("python failed");
      pclose(pipe);
    }
    state.SetIterationTime(seconds);
    // Already a rate, so it is a plain counter; the lower bound avoids dividing by zero when no
    // time was read.
    state.counters["rows/s"] = benchmark::Counter(double(ReportRows()) / std::max(seconds, 1e-9));
  }
  std::filesystem::remove(path);
  std::filesystem::remove(scriptPath);
}

void BM_PythonTextFile(benchmark::State& state) { PythonReport(state, false); }
void BM_PythonHtmlFile(benchmark::State& state) { PythonReport(state, true); }

// Width calls for one line of a long text cut to a line of 80 cells.
int32_t RbWidthCalls = 0;
void RbTextSize(const TBmxWideChar* text, int32_t length, int32_t* w, int32_t* h) {
  ++RbWidthCalls;
  // A negative length means the text ends at its zero character.
  if (length < 0) {
    length = 0;
    while (text[length]) ++length;
  }
  *w = 10 * length;
  *h = 20;
}

void BM_WidthCallsPerLine(benchmark::State& state) {
  TBmxPrintCallbacks callbacks;
  callbacks.GetTextSizeFunc = RbTextSize;
  // The callbacks are set globally, so they are reset at the end of this benchmark.
  SetPrintCallbacks(callbacks);
  TReportData& data = Data();
  TBmxPrintOut out(1, *data.Session.GetServices());
  out.Params().PageWidth = 800;
  out.Params().PageLength = 32000;
  out.NewDocument(tofPrinter, "");
  out.InitDocument(0);
  const std::u16string memo(size_t(state.range(0)), u'x');
  int32_t halving = 0, stepping = 0;
  for (auto _ : state) {
    RbWidthCalls = 0;
    benchmark::DoNotOptimize(out.CutStringToWidth(memo, 800));
    halving = RbWidthCalls;
    // One character at a time, as a cut without halving would measure.
    RbWidthCalls = 0;
    // Stepping measures every length from the full text down to the first that fits. At 10 units a
    // character 80 fit into 800, so 200 characters take 121 calls and 2000 take 1921.
    std::u16string cut = memo;
    int32_t w = 0, h = 0;
    for (RbTextSize(cut.c_str(), int32_t(cut.size()), &w, &h); w > 800 && cut.size() > 1;
         RbTextSize(cut.c_str(), int32_t(cut.size()), &w, &h))
      cut.pop_back();
    stepping = RbWidthCalls;
  }
  // The counts are those of the last iteration; the text is the same in each. The benchmark's own
  // time covers both ways of cutting, so compare the counters instead.
  state.counters["calls halving"] = halving;
  state.counters["calls stepping"] = stepping;
  ResetPrintCallbacks();
}

BENCHMARK(BM_ReportTextFile)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time makes the library use the seconds the script reported, not the time spent waiting
// for the process.
BENCHMARK(BM_PythonTextFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ReportHtmlFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonHtmlFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// All three lengths exceed the 80 characters that fit, so each run really has to cut.
BENCHMARK(BM_WidthCallsPerLine)->Arg(200)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
