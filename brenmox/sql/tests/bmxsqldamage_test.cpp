// Damaged table files: a zeroed block in the data file or in an index, a
// data file cut short, an index page that links to itself, keys out of
// order, a record count the file cannot hold. Every query and update ends
// in time; where one fails or reads other rows than the sound table holds,
// and wherever records were lost or changed, the table's check reports the
// damage. (The files carry no checksums: records changed in place are read
// as they are by a walk in record order.) Inside a single-file container
// the container's own check reports the same damage of the tables it holds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxcontainercheck.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TDbSession;
using testing::U;
namespace fs = std::filesystem;

void Register() {
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
    return true;
  }();
  (void)registered;
}

constexpr int32_t kRows = 200;

// The queries of every case: lookups through each index, a walk of the
// whole primary index, and an update through a range of it.
const std::vector<std::string> kQueries = {
    "SELECT id, m FROM t WHERE k = 5 ORDER BY id",
    "SELECT id FROM t WHERE id BETWEEN 40 AND 60",
    "SELECT id, k FROM t WHERE v = 'v0000077'",
    "SELECT id, k, v FROM t ORDER BY id",
};
const std::string kUpdate = "UPDATE t SET k = k + 1 WHERE id < 10";

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
void PutU32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(v >> (8 * i));
}

// What one run over a (damaged) copy found: per query 0 = the rows of the
// sound table, 1 = an error, 2 = other rows; the check's findings.
struct TOutcome {
  int32_t Opened = 0;
  int32_t Query[8] = {};
  int32_t CheckFailed = 0;
  int32_t CheckRows = 0;
};

using TRows = std::vector<std::vector<std::string>>;

// The rows of a query, or nullopt on an error.
std::optional<TRows> Query(TDbSession& s, const std::string& text) {
  TBmxStatement statement(s.Session);
  statement.SetRequestedCursorType(tctStatic);
  if (statement.SetText(U(text)) < 0 || statement.Prepare() < 0) return std::nullopt;
  if (statement.Execute() < 0) return std::nullopt;
  return brenmox::testing::Rows(*s, statement.GetResultRltnIdx());
}

int32_t Update(TDbSession& s, const std::string& text) {
  TBmxStatement statement(s.Session);
  if (statement.SetText(U(text)) < 0 || statement.Prepare() < 0) return -1;
  return statement.Execute();
}

struct TSound {
  std::vector<TRows> Results;
  TRows Scan;
};

TOutcome RunQueries(const std::string& location, const TSound& sound) {
  TOutcome o;
  TBmxPageManager manager;
  TDbSession s(manager);
  if (s.Open(location) != 0) return o;
  const int16_t slot = s->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  if (slot <= 0) return o;
  o.Opened = 1;
  for (std::size_t q = 0; q < kQueries.size(); ++q) {
    const auto rows = Query(s, kQueries[q]);
    o.Query[q] = !rows ? 1 : *rows == sound.Results[q] ? 0 : 2;
  }
  const int32_t updated = Update(s, kUpdate);
  o.Query[kQueries.size()] = updated < 0 ? 1 : updated == 9 ? 0 : 2;
  brenmox::testing::TTestRelation report(s->GetServices(), &manager, s.Handle, "CheckResults", 5,
                                         {{"TableName", bctString, 40},
                                          {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                          {"ObjectName", bctString, 40},
                                          {"Severity", bctByte},
                                          {"Description", bctString, 255}},
                                         "");
  o.CheckFailed = s.Table(slot)->Check(&report) != 0;
  o.CheckRows = int32_t(report.Records.size());
  return o;
}

// Runs the case in a child process: a run that does not end in time is
// killed and reported as such.
bool RunInChild(const std::function<TOutcome()>& run, TOutcome& outcome) {
  int up[2];
  if (::pipe2(up, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    const TOutcome o = run();
    const bool written = ::write(up[1], &o, sizeof o) == sizeof o;
    ::_exit(written ? 0 : 1);
  }
  ::close(up[1]);
  const char* env = std::getenv("TESS_DAMAGE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 60;
  pollfd p{up[0], POLLIN, 0};
  bool done = ::poll(&p, 1, seconds * 1000) == 1 && ::read(up[0], &outcome, sizeof outcome) == sizeof outcome;
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(up[0]);
  return done;
}

void MakeTable(const std::string& location) {
  TBmxPageManager manager;
  TDbSession s(manager);
  ASSERT_EQ(s.Open(location), 0);
  ASSERT_GE(Update(s, "CREATE TABLE t (id INTEGER NOT NULL, k INTEGER, v CHAR(100), m LONGVARCHAR, PRIMARY KEY (id))"),
            0);
  ASSERT_GE(Update(s, "CREATE INDEX ik ON t (k)"), 0);
  ASSERT_GE(Update(s, "CREATE INDEX iv ON t (v)"), 0);
  ASSERT_EQ(s->BeginTransaction(), 0);
  for (int32_t i = 1; i <= kRows; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "v%07d", (i * 37) % kRows);
    ASSERT_EQ(Update(s, "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 11) + ", '" + v +
                            "', 'memo " + std::to_string(i) + "')"),
              1);
  }
  ASSERT_EQ(s->EndTransaction(true), 0);
}

// Where the records lie in the data file.
std::pair<std::size_t, std::size_t> RecordBytes(const std::string& location) {
  TBmxPageManager manager;
  TDbSession s(manager);
  EXPECT_EQ(s.Open(location), 0);
  const int16_t slot = s->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  EXPECT_GT(slot, 0);
  bmxtable::TBmxTable* t = s.Table(slot);
  const std::size_t start = std::size_t(t->GetDataFile()->GetDataStart());
  return {start, start + std::size_t(t->GetRecordCount()) * std::size_t(t->GetRecordSize())};
}

TSound SoundResults(const std::string& location) {
  TSound sound;
  TBmxPageManager manager;
  TDbSession s(manager);
  EXPECT_EQ(s.Open(location), 0);
  for (const std::string& q : kQueries) {
    const auto rows = Query(s, q);
    EXPECT_TRUE(rows && !rows->empty()) << q;
    sound.Results.push_back(rows.value_or(TRows{}));
  }
  return sound;
}

struct TCase {
  std::string Name;
  std::string File;
  std::function<void(std::vector<uint8_t>&)> Damage;
  // The damage lies where the reads go: a run that opens the table must
  // have its check report it.
  bool Visible = true;
};

// The B-tree header of an index file: page size, key length, height, pages.
struct TTreeShape {
  uint32_t PageSize = 0, KeyLength = 0, Height = 0, Pages = 0;
};
TTreeShape ShapeOf(const std::vector<uint8_t>& b) {
  return {U32(b, 6), U16(b, 10), U16(b, 14), U32(b, 16)};
}

TEST(SqlDamage, EveryQueryOfADamagedTableEndsAndTheCheckFindsWhatTheReadsTripOver) {
  Register();
  platform::testing::ScratchDir dir;
  const std::string pristine = dir / "pristine";
  fs::create_directories(pristine);
  MakeTable(pristine);
  if (::testing::Test::HasFatalFailure()) return;
  const TSound sound = SoundResults(pristine);
  if (::testing::Test::HasFatalFailure()) return;

  std::vector<TCase> cases;
  const std::vector<uint8_t> data = ReadFile(fs::path(pristine) / "t.dat");
  ASSERT_GT(data.size(), 8192u);
  // A block of records zeroed changes keys that the indexes hold; one of
  // the header may make the table refuse to open, or change nothing that
  // is read. One block in every 2 KiB, at a place that moves across the
  // records (TESS_DAMAGE_STRIDE=512 for every block).
  const auto [recordsStart, recordsEnd] = RecordBytes(pristine);
  const char* strideText = std::getenv("TESS_DAMAGE_STRIDE");
  const std::size_t stride = strideText ? std::max<std::size_t>(512, std::size_t(std::atoi(strideText))) : 2048;
  for (std::size_t k = 0; k * stride < data.size(); ++k) {
    const std::size_t at = k * stride + (k % (stride / 512)) * 512;
    if (at >= data.size()) continue;
    cases.push_back({"t.dat zeroed at " + std::to_string(at), "t.dat",
                     [at](std::vector<uint8_t>& b) {
                       std::fill(b.begin() + long(at), b.begin() + long(std::min(at + 512, b.size())), 0);
                     },
                     at >= recordsStart && at < recordsEnd});
  }
  for (std::size_t cut : {recordsEnd - 1, recordsEnd - 100, data.size() * 3 / 4, data.size() / 2, std::size_t(9413)})
    cases.push_back({"t.dat cut to " + std::to_string(cut), "t.dat", [cut](std::vector<uint8_t>& b) { b.resize(cut); },
                     cut < recordsEnd});
  for (const auto& entry : fs::directory_iterator(pristine)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("t!") || !name.ends_with(".ind")) continue;
    const std::vector<uint8_t> index = ReadFile(entry.path());
    const TTreeShape shape = ShapeOf(index);
    ASSERT_GT(shape.PageSize, 0u) << name;
    for (uint32_t page = 1; page <= shape.Pages; ++page)
      cases.push_back({name + " page " + std::to_string(page) + " zeroed", name, [page, shape](std::vector<uint8_t>& b) {
                         const std::size_t at = std::size_t(page) * shape.PageSize;
                         std::fill(b.begin() + long(at), b.begin() + long(at + 512), 0);
                       }});
    if (shape.Height >= 2) {
      // The root's first child made the root itself, and a leaf's key order
      // reversed.
      cases.push_back({name + " root links to itself", name, [shape](std::vector<uint8_t>& b) {
                         PutU32(b, std::size_t(shape.PageSize), 1);
                       }});
      // A leaf's first link is not followed: only an inner page's counts.
      cases.push_back({name + " child links to itself", name,
                       [shape](std::vector<uint8_t>& b) {
                         const std::size_t root = shape.PageSize;
                         const uint32_t child = U32(b, root);
                         PutU32(b, std::size_t(child) * shape.PageSize, child);
                       },
                       shape.Height >= 3});
    }
    cases.push_back({name + " keys reversed", name, [shape](std::vector<uint8_t>& b) {
                       // The first leaf: down the leftmost children.
                       uint32_t page = 1;
                       for (uint32_t d = 1; d < shape.Height; ++d) page = U32(b, std::size_t(page) * shape.PageSize);
                       const std::size_t at = std::size_t(page) * shape.PageSize;
                       const uint32_t n = U16(b, at + 4);
                       const std::size_t item = 4 + shape.KeyLength;
                       for (uint32_t i = 0; i < n / 2; ++i)
                         for (std::size_t k = 0; k < shape.KeyLength; ++k)
                           std::swap(b[at + 6 + i * item + 4 + k], b[at + 6 + (n - 1 - i) * item + 4 + k]);
                     }});
  }
  cases.push_back({"t.dat count larger than the file", "t.dat", [](std::vector<uint8_t>& b) {
                     // Level 5: the record count follows the magic and level.
                     PutU32(b, 6, U32(b, 6) + 50);
                   }});

  int32_t visibleCases = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string location = dir / "case";
    fs::remove_all(location);
    fs::copy(pristine, location);
    std::vector<uint8_t> bytes = ReadFile(fs::path(location) / c.File);
    c.Damage(bytes);
    WriteFile(fs::path(location) / c.File, bytes);
    TOutcome o;
    ASSERT_TRUE(RunInChild([&] { return RunQueries(location, sound); }, o)) << "did not end in time";
    if (!o.Opened) continue;
    // A query that failed, or read other rows than the sound table holds.
    bool tripped = false;
    for (std::size_t q = 0; q <= kQueries.size(); ++q) tripped = tripped || o.Query[q] != 0;
    EXPECT_EQ(o.CheckFailed, 0);
    if (tripped || c.Visible) {
      EXPECT_GT(o.CheckRows, 0) << "the check found nothing";
    }
    visibleCases += o.CheckRows > 0;
  }
  EXPECT_GT(visibleCases, 0);
}

// Plans that take a row's number from an index and read the record by
// that number later (a range that decides the condition, an index order
// with no condition, a join through an index, an update through a range).
const std::vector<std::string> kNumberPlans = {
    "SELECT id, m FROM t WHERE k = 5 ORDER BY id",
    "SELECT id FROM t WHERE id BETWEEN 40 AND 60",
    "SELECT id, k, v FROM t ORDER BY id",
    "SELECT a.id, b.id FROM t a JOIN t b ON b.k = a.id WHERE a.id < 4 ORDER BY a.id, b.id",
    "SELECT id, k FROM t WHERE k = 7",
    "SELECT id, v FROM t ORDER BY v",
    "SELECT id FROM t WHERE v < 'v0000003'",
};
// The rows in record order after the update of the ones whose id is below
// 10: no other row may have changed.
const std::string kAfterUpdate = "SELECT id, k FROM t";

TOutcome RunNumberPlans(const std::string& location, const std::vector<TRows>& sound) {
  TOutcome o;
  TBmxPageManager manager;
  TDbSession s(manager);
  if (s.Open(location) != 0) return o;
  if (s->TryOpenTable(u"t", u"", 0xF8FF, true, false) <= 0) return o;
  o.Opened = 1;
  for (std::size_t q = 0; q < kNumberPlans.size(); ++q) {
    auto rows = Query(s, kNumberPlans[q]);
    // Without an order, the rows may come in any.
    TRows expected = sound[q];
    if (rows && kNumberPlans[q].find("ORDER BY") == std::string::npos) {
      std::sort(rows->begin(), rows->end());
      std::sort(expected.begin(), expected.end());
    }
    o.Query[q] = !rows ? 1 : *rows == expected ? 0 : 2;
  }
  const int32_t updated = Update(s, kUpdate);
  int32_t& update = o.Query[kNumberPlans.size()];
  update = updated < 0 ? 1 : updated == 9 ? 0 : 2;
  if (update == 0) {
    // Every row but the nine keeps k = id % 11; the nine have one more.
    const auto rows = Query(s, kAfterUpdate);
    if (!rows || rows->size() != std::size_t(kRows)) update = 2;
    for (std::size_t r = 0; update == 0 && r < rows->size(); ++r) {
      const int32_t id = std::atoi((*rows)[r][0].c_str());
      const int32_t k = std::atoi((*rows)[r][1].c_str());
      if (k != id % 11 + (id < 10 ? 1 : 0)) update = 2;
    }
  }
  return o;
}

// The first leaf of an index tree: down the leftmost children.
std::size_t FirstLeaf(const std::vector<uint8_t>& b, const TTreeShape& shape) {
  uint32_t page = 1;
  for (uint32_t d = 1; d < shape.Height; ++d) page = U32(b, std::size_t(page) * shape.PageSize);
  return std::size_t(page) * shape.PageSize;
}

TEST(SqlDamage, APlanThatReadsRecordsByTheNumbersAnIndexGaveFailsOnRecordsWithoutTheirKeys) {
  Register();
  platform::testing::ScratchDir dir;
  const std::string pristine = dir / "pristine";
  fs::create_directories(pristine);
  MakeTable(pristine);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<TRows> sound;
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(pristine), 0);
    for (const std::string& q : kNumberPlans) {
      const auto rows = Query(s, q);
      ASSERT_TRUE(rows && !rows->empty()) << q;
      sound.push_back(*rows);
    }
  }
  const std::pair<std::size_t, std::size_t> records = RecordBytes(pristine);
  const std::size_t recordsStart = records.first;
  const std::size_t recordSize = (records.second - records.first) / std::size_t(kRows);
  ASSERT_GT(recordSize, 0u);

  // Damage that leaves every file whole and in order: the records are
  // where the indexes do not look for them.
  std::vector<TCase> cases;
  for (const auto& pair : std::vector<std::pair<int32_t, int32_t>>{{5, 150}, {2, 3}, {50, 51}, {7, 18}})
    cases.push_back({"records " + std::to_string(pair.first) + " and " + std::to_string(pair.second) + " swapped",
                     "t.dat", [pair, recordsStart, recordSize](std::vector<uint8_t>& b) {
                       const std::size_t a = recordsStart + std::size_t(pair.first - 1) * recordSize;
                       const std::size_t c = recordsStart + std::size_t(pair.second - 1) * recordSize;
                       std::swap_ranges(b.begin() + long(a), b.begin() + long(a + recordSize), b.begin() + long(c));
                     }});
  for (const auto& entry : fs::directory_iterator(pristine)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("t!") || !name.ends_with(".ind")) continue;
    const std::vector<uint8_t> index = ReadFile(entry.path());
    const TTreeShape shape = ShapeOf(index);
    // The record numbers of the first entry of the first leaf and of the
    // first one after it with another key exchanged: both keys stay in
    // their places, each naming the other's record.
    // The plans here need not walk the text index: damage there must give
    // no wrong rows, but need not be met.
    const bool met = name.find("!iv") == std::string::npos;
    cases.push_back({name + " record numbers of two keys exchanged", name, [shape](std::vector<uint8_t>& b) {
                       const std::size_t at = FirstLeaf(b, shape);
                       const uint32_t n = U16(b, at + 4);
                       const std::size_t item = 4 + shape.KeyLength;
                       const std::size_t first = at + 6 + 4;
                       for (uint32_t i = 1; i < n; ++i) {
                         const std::size_t other = at + 6 + i * item + 4;
                         if (std::equal(b.begin() + long(first + 4), b.begin() + long(first + shape.KeyLength),
                                        b.begin() + long(other + 4)))
                           continue;
                         std::swap_ranges(b.begin() + long(first), b.begin() + long(first + 4), b.begin() + long(other));
                         return;
                       }
                     },
                     met});
  }

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string location = dir / "case";
    fs::remove_all(location);
    fs::copy(pristine, location);
    std::vector<uint8_t> bytes = ReadFile(fs::path(location) / c.File);
    c.Damage(bytes);
    WriteFile(fs::path(location) / c.File, bytes);
    TOutcome o;
    ASSERT_TRUE(RunInChild([&] { return RunNumberPlans(location, sound); }, o)) << "did not end in time";
    ASSERT_EQ(o.Opened, 1);
    bool failed = false;
    for (std::size_t q = 0; q <= kNumberPlans.size(); ++q) {
      const std::string what = q < kNumberPlans.size() ? kNumberPlans[q] : kUpdate;
      EXPECT_NE(o.Query[q], 2) << what << ": other rows than the table holds, and no error";
      failed = failed || o.Query[q] == 1;
    }
    if (c.Visible) {
      EXPECT_TRUE(failed) << "no plan met the damage";
    }
  }
}

// --- Tables inside a single-file container ------------------------------------------------

// An inner file of a container, read whole or written anew.
std::vector<uint8_t> ReadInnerFile(const std::string& container, const std::string& inner) {
  TMrvCompoundFileIntf face;
  face.SetFileName(container);
  face.SetReadOnly(true);
  face.Open();
  std::vector<uint8_t> bytes;
  const int32_t h = face.OpenFile(inner, fmOpenRead);
  EXPECT_GE(h, 0) << inner;
  if (h >= 0) {
    bytes.resize(std::size_t(face.GetFileSize(h)));
    EXPECT_EQ(face.FileRead(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    face.CloseFile(h);
  }
  face.Close();
  return bytes;
}

void WriteInnerFile(const std::string& container, const std::string& inner, const std::vector<uint8_t>& bytes) {
  TMrvCompoundFileIntf face;
  face.SetFileName(container);
  face.Open();
  const int32_t h = face.OpenFile(inner, fmOpenReadWrite);
  ASSERT_GE(h, 0) << inner;
  face.SetFileSize(h, int64_t(bytes.size()));
  ASSERT_EQ(face.FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  face.CloseFile(h);
  face.Close();
}

// What the container's check reports, one "path: message" each.
std::vector<std::string> ContainerFindings(const std::string& container) {
  RegisterContainerTableCheck();
  std::vector<std::string> findings;
  TMrvCompoundFileIntf face;
  face.SetFileName(container);
  const int32_t defects = face.PerformCheck([&](const std::string& path, const std::string& message) {
    findings.push_back(path + ": " + message);
  });
  EXPECT_EQ(defects, int32_t(findings.size()));
  return findings;
}

// Changes table t of the container through its own table object.
void DamageThroughTable(const std::string& container, const std::function<void(bmxtable::TBmxTable&)>& damage) {
  TBmxPageManager manager;
  TDbSession s(manager);
  ASSERT_EQ(s.Open(container), 0);
  const int16_t slot = s->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  ASSERT_GT(slot, 0);
  damage(*s.Table(slot));
}

// Index ik's key of record `recordNo`, as the table builds it, with the
// record number `named`.
std::vector<uint8_t> KeyOfRecord(bmxtable::TBmxTable& t, TBmxIndexFile& index, int32_t recordNo, int32_t named) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  EXPECT_EQ(t.ReadRecord(recordNo, record), 0);
  std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()) + 8, 0);
  t.CalcIndexInfo(record, index.GetIV(), key.data(), named);
  return key;
}

TBmxIndexFile& IndexIk(bmxtable::TBmxTable& t) {
  const int16_t n = t.GetIndexNo("ik");
  EXPECT_GT(n, 0);
  EXPECT_TRUE(t.CheckIndexOpen(uint8_t(n), true));
  return *t.GetIndexFile(uint8_t(n));
}

TEST(SqlDamage, AContainersCheckReportsTheDamageOfItsTablesAndEveryQueryOnThemEnds) {
  Register();
  platform::testing::ScratchDir dir;
  const std::string pristine = dir / "pristine.bmxd";
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(pristine), 0, temNone, u""), 0);
  }
  MakeTable(pristine);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(ContainerFindings(pristine), std::vector<std::string>{});
  std::vector<TRows> sound;
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(pristine), 0);
    for (const std::string& q : kNumberPlans) {
      const auto rows = Query(s, q);
      ASSERT_TRUE(rows && !rows->empty()) << q;
      sound.push_back(*rows);
    }
  }
  const std::pair<std::size_t, std::size_t> records = RecordBytes(pristine);
  std::string ikFile;
  DamageThroughTable(pristine, [&](bmxtable::TBmxTable& t) { ikFile = IndexIk(t).GetIndexFileName(); });
  ASSERT_FALSE(ikFile.empty());
  if (ikFile[0] != '\\') ikFile = "\\" + ikFile;

  struct TContainerCase {
    std::string Name;
    std::function<void(const std::string& container)> Damage;
    // What the check must say of t.dat.
    std::string Finding;
  };
  const std::vector<TContainerCase> cases = {
      {"an index entry for a record that does not exist",
       [](const std::string& container) {
         DamageThroughTable(container, [](bmxtable::TBmxTable& t) {
           TBmxIndexFile& index = IndexIk(t);
           std::vector<uint8_t> key = KeyOfRecord(t, index, 3, kRows + 40);
           ASSERT_EQ(index.Add_Index(key.data()), 0);
           index.Flush();
         });
       },
       "Index ik: Index entry names record " + std::to_string(kRows + 40) + ", which does not exist"},
      {"a record missing from an index",
       [](const std::string& container) {
         DamageThroughTable(container, [](bmxtable::TBmxTable& t) {
           TBmxIndexFile& index = IndexIk(t);
           std::vector<uint8_t> key = KeyOfRecord(t, index, 5, 5);
           ASSERT_EQ(index.Loesche_Index(key.data()), 0);
           index.Flush();
         });
       },
       "Index ik: Record 5 has no index entry"},
      {"a key that differs from its record",
       [](const std::string& container) {
         // Record 103 (k = 4) is entered under the key of record 104 (k = 5).
         DamageThroughTable(container, [](bmxtable::TBmxTable& t) {
           TBmxIndexFile& index = IndexIk(t);
           std::vector<uint8_t> key = KeyOfRecord(t, index, 103, 103);
           ASSERT_EQ(index.Loesche_Index(key.data()), 0);
           key = KeyOfRecord(t, index, 104, 103);
           ASSERT_EQ(index.Add_Index(key.data()), 0);
           index.Flush();
         });
       },
       "Index ik: Index entry of record 103 does not match the record"},
      {"a data file shorter than its record count",
       [&records](const std::string& container) {
         std::vector<uint8_t> bytes = ReadInnerFile(container, "\\t.dat");
         bytes.resize(records.second - (records.second - records.first) / 4);
         WriteInnerFile(container, "\\t.dat", bytes);
       },
       // Its open compares the file's length with the record count.
       "Table cannot be opened: "},
      {"a zeroed index page",
       [&ikFile](const std::string& container) {
         std::vector<uint8_t> bytes = ReadInnerFile(container, ikFile);
         const TTreeShape shape = ShapeOf(bytes);
         ASSERT_GE(bytes.size(), std::size_t(shape.PageSize) + 512);
         std::fill(bytes.begin() + long(shape.PageSize), bytes.begin() + long(shape.PageSize + 512), 0);
         WriteInnerFile(container, ikFile, bytes);
       },
       "Index ik: "},
  };
  for (const TContainerCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string container = dir / "case.bmxd";
    fs::remove(container);
    fs::copy_file(pristine, container);
    c.Damage(container);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<uint8_t> before = ReadFile(container);
    const std::vector<std::string> findings = ContainerFindings(container);
    EXPECT_EQ(ReadFile(container), before) << "the check changed the container";
    ASSERT_FALSE(findings.empty());
    bool found = false;
    for (const std::string& f : findings) {
      EXPECT_TRUE(f.starts_with("\\t.dat\\: ")) << f;
      found = found || f.find(c.Finding) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.Finding << "\n" << ::testing::PrintToString(findings);

    // Every query ends in time, with an error or with rows; where the rows
    // are not the sound table's (an index that lost entries gives fewer,
    // and nothing but a walk of the whole index can tell), the check above
    // has reported the damage.
    TOutcome o;
    ASSERT_TRUE(RunInChild([&] { return RunNumberPlans(container, sound); }, o)) << "did not end in time";
    for (std::size_t q = 0; q <= kNumberPlans.size(); ++q) {
      const std::string what = q < kNumberPlans.size() ? kNumberPlans[q] : kUpdate;
      if (o.Query[q] == 2) EXPECT_FALSE(findings.empty()) << what << ": other rows, and the check saw nothing";
    }
  }
}

}  // namespace
}  // namespace brenmox::bmxsql
