// The full-text index of a level-5 table, and the classic index of a
// level-3 table, against SQLite FTS5 on the same corpus: 50,000 short
// documents drawn from a fixed seed with a skewed vocabulary of 20,000
// words.
//
//   build   the index over the documents already stored (ours: the table's
//           full-text index made anew over its records, with its dictionary
//           table, or the classic word and relation tables built from the
//           text column; SQLite: an external-content FTS5 table rebuilt from
//           its content table), both in one transaction and flushed at the
//           end;
//   search  single words (frequent and rare), AND of two words, OR of two
//           words and prefixes, each answering the set of hit records.
//
// Both sides keep their files in memory (ours on the in-memory file system,
// SQLite in a ":memory:" database with synchronous=OFF) with a 40 MB cache
// and 4096-byte pages. The counters "<step>_ratio" are our operations per
// second divided by SQLite's: above 1 means ours is faster. Times are the
// thread's CPU time. Each side builds and searches anew in several rounds
// (BMX_FT_ROUNDS, 5 by default), the two sides taking turns, and each
// side's best round and its median round are compared: one round's noise
// on a shared machine does not decide ("<step>_ratio" compares the best
// times, "<step>_ratio_median" the medians).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxlocaltables.h"
#include "platform/text.h"

namespace {

// The thread's CPU time, not the wall clock: both sides run on this one
// thread, and on a machine shared with other work the wall clock measures
// the other work too.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
};
using brenmox::bmxtable::TBmxTable;

constexpr int32_t kDocuments = 50000;
constexpr int32_t kVocabulary = 20000;
constexpr int32_t kWordsPerDocument = 10;
constexpr int32_t kCacheKilobytes = 40 * 1024;
constexpr uint16_t kExclusive = 15 | brenmox::bmxtable::RightExclusive;

double Seconds(Clock::time_point start) { return Clock::now() - start; }

void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

std::string Word(int32_t n) {
  static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "be", "du"};
  std::string w;
  for (int32_t k = n + 1; k > 0; k /= 10) w += syllables[k % 10];
  return w;
}

struct Corpus {
  std::vector<std::string> Documents;
  std::vector<std::pair<std::string, std::string>> Queries;  // (ours, FTS5)
  std::vector<std::string> ClassicQueries;                     // the same, in the classic syntax
};

Corpus MakeCorpus() {
  std::mt19937 random{20261213};
  // Zipf-like: the rank of a word is the square of a uniform draw.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Corpus c;
  c.Documents.reserve(kDocuments);
  for (int32_t d = 0; d < kDocuments; ++d) {
    std::string text;
    for (int32_t w = 0; w < kWordsPerDocument; ++w) {
      const double u = uniform(random);
      if (w) text += ' ';
      text += Word(int32_t(u * u * u * kVocabulary));
    }
    c.Documents.push_back(std::move(text));
  }
  for (int32_t i = 0; i < 50; ++i) {
    const std::string frequent = Word(i), rare = Word(5000 + i * 97), other = Word(i + 60);
    c.Queries.push_back({frequent, frequent});
    c.Queries.push_back({rare, rare});
    c.Queries.push_back({frequent + " " + other, frequent + " AND " + other});
    c.Queries.push_back({frequent + "+" + rare, frequent + " OR " + rare});
    const std::string prefix = Word(300 + i).substr(0, 4);
    c.Queries.push_back({prefix + "*", prefix + "*"});
    for (const std::string& q : {frequent, rare, frequent + "," + other, frequent + "+" + rare, prefix + "*"})
      c.ClassicQueries.push_back(q);
  }
  return c;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "sqlite";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

// One side's round: its build and search times and the hit counts.
struct Fts5Run {
  double Build = 0;
  double Search = 0;
  std::vector<int32_t> Hits;
};
using TRun = Fts5Run;

int32_t Rounds() {
  const char* text = std::getenv("BMX_FT_ROUNDS");
  const int32_t rounds = text ? std::atoi(text) : 5;
  return std::clamp(rounds, 1, 100);
}

double Best(std::vector<double> times) { return *std::min_element(times.begin(), times.end()); }
double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

Fts5Run RunFts5(const Corpus& corpus);

// Rounds of both sides in turns, both finding the same records, and the
// ratios of their best and median rounds.
template <class Ours>
void Compare(benchmark::State& state, const Corpus& corpus, std::size_t queries, Ours&& ours) {
  std::vector<double> ourBuild, ourSearch, theirBuild, theirSearch;
  for (int32_t round = 0; round < Rounds(); ++round) {
    const TRun mine = ours();
    const TRun theirs = RunFts5(corpus);
    Require(mine.Hits == theirs.Hits, "both sides find the same records");
    ourBuild.push_back(mine.Build);
    ourSearch.push_back(mine.Search);
    theirBuild.push_back(theirs.Build);
    theirSearch.push_back(theirs.Search);
  }
  const double documents = kDocuments, searches = double(queries);
  state.counters["build_ours_docs_per_s"] = documents / Best(ourBuild);
  state.counters["build_sqlite_docs_per_s"] = documents / Best(theirBuild);
  state.counters["build_ratio"] = Best(theirBuild) / Best(ourBuild);
  state.counters["build_ratio_median"] = Median(theirBuild) / Median(ourBuild);
  state.counters["search_ours_per_s"] = searches / Best(ourSearch);
  state.counters["search_sqlite_per_s"] = searches / Best(theirSearch);
  state.counters["search_ratio"] = Best(theirSearch) / Best(ourSearch);
  state.counters["search_ratio_median"] = Median(theirSearch) / Median(ourSearch);
}

// SQLite FTS5 over the corpus: the build and the queries, timed.
Fts5Run RunFts5(const Corpus& corpus) {
  Fts5Run run;
  Clock::time_point start;
  // --- SQLite FTS5.
  sqlite3* db = nullptr;
  Require(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
  Exec(db, "PRAGMA page_size=4096; PRAGMA cache_size=-" + std::to_string(kCacheKilobytes) +
               "; PRAGMA synchronous=OFF; CREATE TABLE docs(id INTEGER PRIMARY KEY, t TEXT)");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(t) VALUES(?)", -1, &insert, nullptr);
  for (const std::string& d : corpus.Documents) {
    sqlite3_bind_text(insert, 1, d.data(), int(d.size()), SQLITE_STATIC);
    Require(sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  start = Clock::now();
  Exec(db,
       "BEGIN; CREATE VIRTUAL TABLE f USING fts5(t, content='docs', content_rowid='id');"
       "INSERT INTO f(f) VALUES('rebuild'); COMMIT");
  run.Build = Seconds(start);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM f WHERE f MATCH ?", -1, &query, nullptr);
  start = Clock::now();
  for (const auto& q : corpus.Queries) {
    sqlite3_bind_text(query, 1, q.second.data(), int(q.second.size()), SQLITE_STATIC);
    Require(sqlite3_step(query) == SQLITE_ROW, "sqlite query");
    run.Hits.push_back(sqlite3_column_int(query, 0));
    sqlite3_reset(query);
  }
  run.Search = Seconds(start);
  sqlite3_finalize(query);
  sqlite3_close(db);
  return run;
}

// Ours, level 5: the table's full-text index made anew over its records.
TRun RunLevel5(const Corpus& corpus) {
  TRun run;
  brenmox::testing::TLocalTables local;
  local.Manager.RegisterClient(local.Handle, kCacheKilobytes);
  Require(local.Create("words", 5, {{"Word", 1, 40}, {"Id", 9, 1}}) == 0, "words");
  TBmxTable* words = local.Open("words", kExclusive);
  Require(words && words->CreateIndex("ByWord", "Word", false, 0, nullptr) == 1, "word index");
  Require(local.Create("docs", 5, {{"Text", 1, 200}}) == 0, "docs");
  TBmxTable* docs = local.Open("docs", kExclusive);
  Require(docs != nullptr, "docs open");
  Require(docs->WaitWrite() >= 0, "lock");
  std::vector<uint8_t> record(std::size_t(docs->GetRecordSize()), 0);
  for (const std::string& d : corpus.Documents) {
    docs->InitRecord(record);
    docs->SetAnsiString(record, 1, false, d);
    Require(docs->AppendRecord(record, nullptr) > 0, "append");
  }
  docs->EndWrite();
  auto start = Clock::now();
  Require(docs->CreateFullTextIndex("Text", "Text", "words", nullptr) == 0, "index");
  Require(docs->Flush(true) >= 0 && words->Flush(true) >= 0, "flush");
  run.Build = Seconds(start);
  start = Clock::now();
  for (const auto& q : corpus.Queries) {
    brenmox::TBmxFulltextResult result("Text", platform::AnsiToWide(q.first), docs->GetRecordCount());
    Require(docs->SearchFullText(platform::AnsiToWide(q.first), "Text", &result, 1, nullptr) == 0, "search");
    run.Hits.push_back(result.GetHitCount());
  }
  run.Search = Seconds(start);
  return run;
}

// Ours, level 3: the classic word and relation tables built from the text
// column.
TRun RunClassic(const Corpus& corpus) {
  TRun run;
  brenmox::testing::TLocalTables local;
  local.UseLanguage();
  local.Manager.RegisterClient(local.Handle, kCacheKilobytes);
  Require(local.Create("words", 3, {{"Word", 1, 40}, {"Freq", 2}, {"Id", 9, 1}}) == 0, "words");
  Require(local.Create("docs", 3, {{"Text", 1, 200}, {"Id", 9, 1}, {"Rel", 12, 0, 0, "words"}}) == 0, "docs");
  Require(local.Create("Rel", 3, {{"O-docs", 10, 0, 0, "docs"}, {"R-words", 10, 0, 0, "words"}}, {}, ".rel") == 0,
          "relation table");
  TBmxTable* words = local.Open("words", kExclusive);
  TBmxTable* docs = local.Open("docs", kExclusive);
  TBmxTable* rel = local.Open("Rel", kExclusive, ".rel");
  Require(words && docs && rel && words->CreateIndex("ByWord", "Word", false, 0, nullptr) >= 0, "tables");
  Require(docs->WaitWrite() >= 0, "lock");
  std::vector<uint8_t> record(std::size_t(docs->GetRecordSize()), 0);
  for (const std::string& d : corpus.Documents) {
    docs->InitRecord(record);
    docs->SetAnsiString(record, 1, false, d);
    Require(docs->SetAutoNum(record) >= 0 && docs->AppendRecord(record, nullptr) > 0, "append");
  }
  docs->EndWrite();
  auto start = Clock::now();
  int32_t built = 0;
  Require(local.Session->CreateFullTextIndex(docs->GetRltnIdx(), "Rel", u"Text", 0, nullptr, "", 0, 0,
                                             u"_0123456789", &built) == 0 &&
              built > 0,
          "classic index");
  Require(docs->Flush(true) >= 0 && words->Flush(true) >= 0 && rel->Flush(true) >= 0, "flush");
  run.Build = Seconds(start);
  start = Clock::now();
  for (const std::string& q : corpus.ClassicQueries) {
    brenmox::TBmxFulltextResult result("Rel", platform::AnsiToWide(q), docs->GetRecordCount());
    Require(docs->SearchFullText(platform::AnsiToWide(q), "Rel", &result, 1, nullptr) >= 0, "search");
    run.Hits.push_back(result.GetHitCount());
  }
  run.Search = Seconds(start);
  return run;
}

void BM_FulltextVsFts5(benchmark::State& state) {
  const Corpus corpus = MakeCorpus();
  for (auto _ : state) Compare(state, corpus, corpus.Queries.size(), [&] { return RunLevel5(corpus); });
}

BENCHMARK(BM_FulltextVsFts5)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ClassicVsFts5(benchmark::State& state) {
  const Corpus corpus = MakeCorpus();
  for (auto _ : state) Compare(state, corpus, corpus.ClassicQueries.size(), [&] { return RunClassic(corpus); });
}

BENCHMARK(BM_ClassicVsFts5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
