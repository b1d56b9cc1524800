// SQL writes and commits on tables with indexes and a memo column, stopped
// by a killed process or by a file write that fails: the next opener finds
// every transaction whole or absent, every committed one kept, and every
// index in agreement with the records.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox::bmxsql {
namespace {

using brenmox::testing::TDbSession;
using testing::U;

void Register() {
  static const bool registered = [] {
    bmxcoresolver::RegisterBmxLanguage();
    RegisterBmxSql();
    return true;
  }();
  (void)registered;
}

// Text, prepare and execute: the first negative stage result or the row
// count.
int32_t RunSql(TBmxLocalSession* session, const std::string& text) {
  TBmxStatement statement(session);
  int32_t r = statement.SetText(U(text));
  if (r < 0) return r;
  if ((r = statement.Prepare()) < 0) return r;
  return statement.Execute();
}

// The memo text of row `id` in its `version`: long enough for some to take
// several blocks.
std::string Memo(int32_t id, char version) {
  std::string text = std::string(1, version) + std::to_string(id) + ":";
  const int32_t length = 40 + (id * 397) % 2500;
  while (int32_t(text.size()) < length) text += char('a' + (id + int32_t(text.size())) % 26);
  return text;
}

constexpr int32_t kRowsPerGroup = 3;
constexpr int32_t kGroupsKept = 5;

// The work of transaction k: a new group of rows, the previous group's text
// and memo changed, the oldest group deleted, and the counter set to k: the
// counter is the row of id 0 of the same table, or the one row of table c.
std::vector<std::string> TransactionOf(int32_t k, bool counterElsewhere) {
  std::vector<std::string> texts;
  for (int32_t j = 1; j <= kRowsPerGroup; ++j) {
    const int32_t id = k * 10 + j;
    texts.push_back("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(k) + ", 'n" +
                    std::to_string(k) + "', 0, '" + Memo(id, 'n') + "')");
  }
  if (k > 1) {
    // One statement per row: each memo text is the row's own.
    for (int32_t j = 1; j <= kRowsPerGroup; ++j) {
      const int32_t id = (k - 1) * 10 + j;
      texts.push_back("UPDATE t SET v = 'u" + std::to_string(k - 1) + "', m = '" + Memo(id, 'u') +
                      "' WHERE id = " + std::to_string(id));
    }
  }
  if (k > kGroupsKept) texts.push_back("DELETE FROM t WHERE grp = " + std::to_string(k - kGroupsKept));
  texts.push_back(counterElsewhere ? "UPDATE c SET n = " + std::to_string(k)
                                   : "UPDATE t SET grp = " + std::to_string(k) + " WHERE id = 0");
  return texts;
}

// The rows of t (id, grp, v, x, m) after transaction k and `bumps` runs of
// the statement that adds one to x in every row.
std::map<int32_t, std::vector<std::string>> Expected(int32_t k, int32_t bumps) {
  std::map<int32_t, std::vector<std::string>> rows;
  for (int32_t g = std::max(1, k - kGroupsKept + 1); g <= k; ++g) {
    for (int32_t j = 1; j <= kRowsPerGroup; ++j) {
      const int32_t id = g * 10 + j;
      const bool changed = g < k;
      // Group g was made by transaction g; a bump runs after each.
      const int32_t x = bumps - (g - 1);
      rows[id] = {std::to_string(id), std::to_string(g), (changed ? "u" : "n") + std::to_string(g),
                  std::to_string(x), Memo(id, changed ? 'u' : 'n')};
    }
  }
  return rows;
}

void CreateTables(const std::string& location) {
  TBmxPageManager manager;
  TDbSession s(manager);
  ASSERT_EQ(s.Open(location), 0);
  for (const char* text :
       {"CREATE TABLE t (id INTEGER NOT NULL, grp INTEGER, v CHAR(20), x INTEGER, m LONGVARCHAR, PRIMARY KEY (id))",
        "CREATE INDEX ig ON t (grp)", "CREATE INDEX iv ON t (v)", "CREATE TABLE c (n INTEGER)",
        "INSERT INTO c VALUES (0)", "INSERT INTO t VALUES (0, 0, 'counter', 0, '')"})
    ASSERT_GE(RunSql(s.Session, text), 0) << text << ": " << s->GetServices()->GetLastErrorMsg();
}

// What the next opener finds: the counter, the rows of t by id, and whether
// the table's own check found indexes, chains and records in agreement.
struct TFound {
  int32_t Counter = -1;
  std::map<int32_t, std::vector<std::string>> Rows;
  std::vector<std::string> Problems;
};

TFound Reopen(const std::string& location, bool counterElsewhere) {
  TFound found;
  TBmxPageManager manager;
  TDbSession s(manager);
  if (s.Open(location) != 0) {
    found.Problems.push_back("open: " + s->GetServices()->GetLastErrorMsg());
    return found;
  }
  const int16_t cslot = s->TryOpenTable(u"c", u"", 0xF8FF, true, false);
  const int16_t tslot = s->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  if (cslot <= 0 || tslot <= 0) {
    found.Problems.push_back("tables: " + s->GetServices()->GetLastErrorMsg());
    return found;
  }
  const auto counter = brenmox::testing::Rows(*s, cslot);
  if (counter.size() == 1 && counterElsewhere) found.Counter = std::atoi(counter[0][0].c_str());
  for (const auto& row : brenmox::testing::Rows(*s, tslot)) {
    const int32_t id = std::atoi(row[0].c_str());
    if (id == 0) {
      if (!counterElsewhere) found.Counter = std::atoi(row[1].c_str());
    } else {
      found.Rows[id] = row;
    }
  }
  brenmox::testing::TTestRelation report(s->GetServices(), &manager, s.Handle, "CheckResults", 5,
                                         {{"TableName", bctString, 40},
                                          {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                          {"ObjectName", bctString, 40},
                                          {"Severity", bctByte},
                                          {"Description", bctString, 255}},
                                         "");
  for (int16_t slot : {tslot, cslot}) {
    if (s.Table(slot)->Check(&report) != 0) found.Problems.push_back("check failed");
  }
  for (auto& record : report.Records) {
    std::string object, text;
    report.GetAnsiString(record, 3, object);
    report.GetAnsiString(record, 5, text);
    found.Problems.push_back("check reported a problem: " + object + ": " + text);
  }
  // Lookups through each index find what the full scan holds.
  for (const auto& [id, row] : found.Rows) {
    for (const std::string& where : {"id = " + row[0], "grp = " + row[1], "v = '" + row[2] + "'"}) {
      TBmxStatement statement(s.Session);
      statement.SetRequestedCursorType(tctStatic);
      if (statement.SetText(U("SELECT id FROM t WHERE " + where)) < 0 || statement.Prepare() < 0 ||
          statement.Execute() < 0) {
        found.Problems.push_back("lookup " + where + ": " + s->GetServices()->GetLastErrorMsg());
        continue;
      }
      bool seen = false;
      for (const auto& hit : brenmox::testing::Rows(*s, statement.GetResultRltnIdx()))
        seen = seen || std::atoi(hit[0].c_str()) == id;
      if (!seen) found.Problems.push_back("lookup " + where + " misses row " + std::to_string(id));
    }
  }
  return found;
}

// Checks the state found against the transactions: k is the counter, the
// rows are those of transaction k after as many bumps as there were, and
// at least `committed` transactions are kept.
void ExpectWhole(const TFound& found, int32_t committed, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
  const int32_t k = found.Counter;
  ASSERT_GE(k, committed);
  ASSERT_LE(k, committed + 1);
  if (k == 0) {
    EXPECT_TRUE(found.Rows.empty());
    return;
  }
  // The newest group tells how many bumps ran since transaction k.
  const auto newest = found.Rows.find(k * 10 + 1);
  ASSERT_NE(newest, found.Rows.end()) << "transaction " << k << " is not whole";
  const int32_t after = std::atoi(newest->second[3].c_str());
  EXPECT_TRUE(after == 0 || after == 1) << after;
  // Memo texts are long: the rows are told apart by a short form.
  auto brief = [](const std::map<int32_t, std::vector<std::string>>& rows) {
    std::vector<std::string> lines;
    for (const auto& [id, row] : rows)
      lines.push_back(row[0] + " " + row[1] + " " + row[2] + " " + row[3] + " " +
                      (row[4] == Memo(id, 'n') ? "n" : row[4] == Memo(id, 'u') ? "u" : "?" + row[4].substr(0, 8)));
    return lines;
  };
  EXPECT_EQ(brief(found.Rows), brief(Expected(k, k - 1 + after)));
}

int KillRounds() {
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 6;
}

// The writer: transaction after transaction, each committed one reported,
// with a statement of its own between them that changes every row.
[[noreturn]] void Writer(const std::string& location, int report, bool explicitTransactions,
                         bool counterElsewhere) {
  TBmxPageManager manager;
  TDbSession s(manager);
  if (s.Open(location) != 0) ::_exit(2);
  for (int32_t k = 1;; ++k) {
    if (explicitTransactions && s->BeginTransaction() != 0) ::_exit(3);
    for (const std::string& text : TransactionOf(k, counterElsewhere))
      if (RunSql(s.Session, text) < 0) ::_exit(4);
    if (explicitTransactions && s->EndTransaction(true) != 0) ::_exit(5);
    if (::write(report, &k, sizeof k) != sizeof k) ::_exit(6);
    if (RunSql(s.Session, "UPDATE t SET x = x + 1 WHERE id > 0") < 0) ::_exit(7);
  }
}

void KillRoundsOf(bool counterElsewhere) {
  Register();
  std::mt19937 random(20261215);
  for (int round = 0; round < KillRounds(); ++round) {
    // Explicit transactions in most rounds; in the others each statement is
    // its own, so only the statements of many rows are whole.
    const bool explicitTransactions = round % 3 != 2;
    platform::testing::ScratchDir dir;
    const std::string location = dir / "db";
    std::filesystem::create_directories(location);
    CreateTables(location);
    if (::testing::Test::HasFatalFailure()) return;
    int up[2];
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      Writer(location, up[1], explicitTransactions, counterElsewhere);
    }
    ::close(up[1]);
    const int32_t wanted = 1 + int32_t(random() % 12);
    int32_t committed = 0;
    pollfd p{up[0], POLLIN, 0};
    while (committed < wanted && ::poll(&p, 1, 60000) == 1) {
      int32_t k = 0;
      if (::read(up[0], &k, sizeof k) != sizeof k) break;
      committed = k;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Reports written before the kill.
    ::fcntl(up[0], F_SETFL, O_NONBLOCK);
    for (int32_t k = 0; ::read(up[0], &k, sizeof k) == sizeof k;) committed = k;
    ::close(up[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    if (!explicitTransactions) {
      // Only the counter's statement and the bump are whole on their own:
      // the rows are checked against the counter where it and they agree.
      const TFound found = Reopen(location, counterElsewhere);
      EXPECT_TRUE(found.Problems.empty()) << "round " << round << ": " << found.Problems.front();
      EXPECT_GE(found.Counter, committed) << "round " << round;
      for (const auto& [id, row] : found.Rows)
        EXPECT_TRUE(row[4] == Memo(id, row[2][0])) << "round " << round << ": row " << id << " " << row[2]
                                                   << " has memo " << row[4].substr(0, 8);
      continue;
    }
    ExpectWhole(Reopen(location, counterElsewhere), committed, "round " + std::to_string(round) + " after " + std::to_string(committed));
  }
}

// Autocommit writers: statements and accessor posts outside a transaction,
// each step reported once its calls returned. Step i of writer w adds row
// w * 100000 + i, by an INSERT and an UPDATE of its x to 1, or, every third
// step, by one post of an accessor with x 1; every fourth step then deletes
// the row of step i - 2.
int32_t AutocommitId(int32_t writer, int32_t step) { return (writer + 1) * 100000 + step; }
bool AutocommitPosts(int32_t step) { return step % 3 == 0; }
bool AutocommitDeletes(int32_t step) { return step % 4 == 0; }

[[noreturn]] void AutocommitWriter(const std::string& location, int report, int32_t writer) {
  TBmxPageManager manager;
  TDbSession s(manager);
  if (s.Open(location) != 0) ::_exit(2);
  const int16_t slot = s->TryOpenTable(u"t", u"", 0xF8FF, true, false);
  if (slot <= 0) ::_exit(3);
  for (int32_t i = 1;; ++i) {
    const int32_t id = AutocommitId(writer, i);
    const std::string memo = Memo(id, 'n');
    if (AutocommitPosts(i)) {
      if (brenmox::testing::AppendRow(*s, slot, {std::to_string(id), std::to_string(i), "p", "1", memo}) < 0)
        ::_exit(4);
    } else {
      if (RunSql(s.Session, "INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(i) + ", 's', 0, '" +
                                memo + "')") < 0)
        ::_exit(5);
      if (RunSql(s.Session, "UPDATE t SET x = 1 WHERE id = " + std::to_string(id)) != 1) ::_exit(6);
    }
    if (AutocommitDeletes(i) &&
        RunSql(s.Session, "DELETE FROM t WHERE id = " + std::to_string(AutocommitId(writer, i - 2))) != 1)
      ::_exit(7);
    if (::write(report, &i, sizeof i) != sizeof i) ::_exit(8);
  }
}

// Checks writer w's rows against its last reported step: every step
// reported is there whole; the step under way when the writer was killed
// may be there in part; nothing after it.
void ExpectAutocommitSteps(const TFound& found, int32_t writer, int32_t reported, const std::string& where) {
  SCOPED_TRACE(where + " writer " + std::to_string(writer) + " reported " + std::to_string(reported));
  const int32_t open = reported + 1;
  for (int32_t i = 1; i <= open + 1; ++i) {
    const int32_t id = AutocommitId(writer, i);
    const auto row = found.Rows.find(id);
    const bool deleted = AutocommitDeletes(i + 2) && i + 2 <= reported;
    const bool mayBeDeleted = AutocommitDeletes(i + 2) && i + 2 == open;
    if (i > open || deleted) {
      EXPECT_EQ(row, found.Rows.end()) << "row of step " << i;
      continue;
    }
    if (i == open || mayBeDeleted) {
      if (row == found.Rows.end()) continue;
    }
    ASSERT_NE(row, found.Rows.end()) << "row of step " << i << " was reported but is lost";
    EXPECT_EQ(row->second[1], std::to_string(i));
    EXPECT_EQ(row->second[2], AutocommitPosts(i) ? "p" : "s");
    EXPECT_EQ(row->second[4], Memo(id, 'n'));
    if (i < open) {
      EXPECT_EQ(row->second[3], "1") << "the update of step " << i << " was reported but is lost";
    }
  }
}

// Writers killed at random moments while they change the table outside any
// transaction: whatever a call reported as done is in the table after the
// next opening (TESS_SOAK_ROUNDS for more rounds).
void AutocommitKillRounds(int32_t writers) {
  Register();
  std::mt19937 random(20261216 + uint32_t(writers));
  for (int round = 0; round < KillRounds(); ++round) {
    platform::testing::ScratchDir dir;
    const std::string location = dir / "db";
    std::filesystem::create_directories(location);
    CreateTables(location);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<pid_t> pids;
    std::vector<int> reports;
    for (int32_t w = 0; w < writers; ++w) {
      int up[2];
      ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(up[0]);
        AutocommitWriter(location, up[1], w);
      }
      ::close(up[1]);
      pids.push_back(pid);
      reports.push_back(up[0]);
    }
    // The first writer's reports pace the round; the kill lands anywhere
    // in a step.
    const int32_t wanted = 1 + int32_t(random() % 30);
    std::vector<int32_t> reported(std::size_t(writers), 0);
    pollfd p{reports[0], POLLIN, 0};
    while (reported[0] < wanted && ::poll(&p, 1, 60000) == 1) {
      int32_t k = 0;
      if (::read(reports[0], &k, sizeof k) != sizeof k) break;
      reported[0] = k;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (std::size_t w = 0; w < pids.size(); ++w) {
      int status = 0;
      ::waitpid(pids[w], &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "writer " << w << " stopped by itself: " << WEXITSTATUS(status);
      ::fcntl(reports[w], F_SETFL, O_NONBLOCK);
      for (int32_t k = 0; ::read(reports[w], &k, sizeof k) == sizeof k;) reported[w] = k;
      ::close(reports[w]);
    }
    const TFound found = Reopen(location, false);
    EXPECT_TRUE(found.Problems.empty()) << "round " << round << ": " << found.Problems.front();
    for (int32_t w = 0; w < writers; ++w)
      ExpectAutocommitSteps(found, w, reported[std::size_t(w)], "round " + std::to_string(round));
  }
}

TEST(SqlCrash, AWriterKilledOutsideATransactionKeepsEveryStatementAndPostThatReturned) { AutocommitKillRounds(1); }

TEST(SqlCrash, TwoWritersKilledOutsideATransactionKeepEveryStatementAndPostThatReturned) { AutocommitKillRounds(2); }

// How a double of a database's files stops: a process that dies at a
// write (the write that dies gets half of its bytes into the file, and
// from then on nothing reaches the files), or whose one write fails and
// the next ones work. A process can also die at a deletion (the file
// stays), and the writes of commit records (".cmt" files) are counted.
struct TStops {
  int32_t WritesLeft = -1;   // -1: never fails
  int32_t DeletesLeft = -1;  // -1: never fails
  bool Dying = true;
  bool Failed = false;
  int32_t RecordsCreated = 0;
  bool RecordWriteFailed = false;
  // No room for the files of one table (names starting with NoRoomFor and
  // a dot): each of their writes gets nothing in and fails, NoRoomWrites
  // times (-1: until NoRoomFor is cleared).
  std::string NoRoomFor;
  int32_t NoRoomWrites = -1;
  int32_t WritesRefused = 0;
  // No room for the files whose names start with this (a statement's
  // result tables, named after their kind): each of their writes fails.
  std::string NoRoomStartingWith;
};

// The stops over the operating system's files of a database directory, or
// over the files inside a single-file database.
template <class Base>
class FailingFiles : public Base, public TStops {
public:
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Failed && Dying) return -1;
    if (!NoRoomStartingWith.empty() && Names[handle].starts_with(NoRoomStartingWith)) {
      ++WritesRefused;
      return -1;
    }
    if (!NoRoomFor.empty() && NoRoomWrites != 0 && Names[handle].starts_with(NoRoomFor + ".")) {
      if (NoRoomWrites > 0) --NoRoomWrites;
      ++WritesRefused;
      return -1;
    }
    if (WritesLeft == 0) {
      WritesLeft = -1;
      Failed = true;
      RecordWriteFailed = handle == RecordHandle;
      Base::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    if (WritesLeft > 0) --WritesLeft;
    return Base::FileWrite(handle, position, buffer, count);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (!(Failed && Dying)) Base::SetFileSize(handle, size);
  }
  int32_t CreateFile(std::string_view name) override {
    if (Failed && Dying) return -1;
    const int32_t handle = Base::CreateFile(name);
    Names[handle] = BaseName(name);
    if (name.ends_with(".cmt")) {
      ++RecordsCreated;
      RecordHandle = handle;
    }
    return handle;
  }
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    const int32_t handle = Base::OpenFile(name, mode);
    Names[handle] = BaseName(name);
    return handle;
  }
  void CloseFile(int32_t handle) override {
    Names.erase(handle);
    if (handle == RecordHandle) RecordHandle = -1;
    Base::CloseFile(handle);
  }
  bool DeleteFile(std::string_view name) override {
    if (Failed && Dying) return false;
    if (DeletesLeft == 0) {
      DeletesLeft = -1;
      Failed = true;
      return false;
    }
    if (DeletesLeft > 0) --DeletesLeft;
    return Base::DeleteFile(name);
  }
  bool RenameFile(std::string_view a, std::string_view b) override {
    return !(Failed && Dying) && Base::RenameFile(a, b);
  }

private:
  // The file name after the last delimiter ("/", "\\", or "!" of a
  // single-file database's logs and journals).
  static std::string BaseName(std::string_view name) {
    const size_t cut = name.find_last_of("/\\!");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
  }
  int32_t RecordHandle = -1;
  std::map<int32_t, std::string> Names;
};

using FailingFileSystem = FailingFiles<TMrvOSFileSystem>;

// The files in `location` whose names end in `extension`.
std::vector<std::string> FilesEndingIn(const std::string& location, const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(location)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(extension)) names.push_back(name);
  }
  return names;
}

// A database with the tables t and c: a directory, or a single-file
// database (Location is then the container file).
struct TPlace {
  bool SingleFile = false;
  std::string Location;
};

TPlace MakeDatabase(const platform::testing::ScratchDir& dir, bool singleFile) {
  TPlace place{singleFile, singleFile ? dir / "db.bmxd" : dir / "db"};
  if (singleFile) {
    TBmxPageManager manager;
    TDbSession s(manager);
    EXPECT_EQ(s->CreateDatabase(1, platform::AnsiToWide(place.Location), 0, temNone, u""), 0);
  } else {
    std::filesystem::create_directories(place.Location);
  }
  CreateTables(place.Location);
  return place;
}

// Puts the failing double of the database's files into `manager`, where
// the session that opens the database takes it.
TStops& InstallFailingFiles(TBmxPageManager& manager, const TPlace& place) {
  if (place.SingleFile) {
    auto owned = std::make_unique<FailingFiles<TMrvCompoundFileIntf>>();
    TStops& stops = *owned;
    owned->SetFileName(place.Location);
    owned->Open();
    manager.AddFileSystem(platform::AnsiToWide(place.Location), std::move(owned));
    return stops;
  }
  auto owned = std::make_unique<FailingFileSystem>();
  TStops& stops = *owned;
  owned->SetBaseDirectory(place.Location);
  manager.AddFileSystem(platform::AnsiToWide(place.Location), std::move(owned));
  return stops;
}

// The database's files whose names end in `extension`.
std::vector<std::string> FilesOf(const TPlace& place, const std::string& extension) {
  if (!place.SingleFile) return FilesEndingIn(place.Location, extension);
  TMrvCompoundFileIntf container;
  container.SetFileName(place.Location);
  container.SetReadOnly(true);
  container.Open();
  std::vector<std::string> names;
  TMrvFindFileRec rec;
  for (bool found = container.FindFirstFile("\\*" + extension, 0, rec); found; found = container.FindNextFile(rec))
    names.push_back(rec.Name);
  container.FindFileClose(rec);
  container.Close();
  return names;
}

// A commit whose writes stop at any one: it reports the failure, and the
// next opener finds the transaction whole or absent (absent when the
// commit failed), with indexes that agree.
TEST(SqlCrash, ACommitWhoseWriteFailsLeavesTheTransactionWholeOrAbsent) {
  Register();
  for (const bool dying : {true, false}) {
    int32_t completed = 0;
    for (int32_t stop = 0;; ++stop) {
      SCOPED_TRACE((dying ? "dies at write " : "fails at write ") + std::to_string(stop));
      platform::testing::ScratchDir dir;
      const std::string location = dir / "db";
      std::filesystem::create_directories(location);
      CreateTables(location);
      if (::testing::Test::HasFatalFailure()) return;
      {
        TBmxPageManager manager;
        TDbSession s(manager);
        ASSERT_EQ(s.Open(location), 0);
        ASSERT_EQ(s->BeginTransaction(), 0);
        for (const std::string& text : TransactionOf(1, false)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
        ASSERT_EQ(s->EndTransaction(true), 0);
        ASSERT_GE(RunSql(s.Session, "UPDATE t SET x = x + 1 WHERE id > 0"), 0);
      }
      int16_t committed = 0;
      bool failed = false;
      {
        TBmxPageManager manager;
        auto owned = std::make_unique<FailingFileSystem>();
        FailingFileSystem& fs = *owned;
        fs.SetBaseDirectory(location);
        fs.Dying = dying;
        manager.AddFileSystem(platform::AnsiToWide(location), std::move(owned));
        TDbSession s(manager);
        ASSERT_EQ(s.Open(location), 0);
        ASSERT_EQ(s->BeginTransaction(), 0);
        for (const std::string& text : TransactionOf(2, false)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
        fs.WritesLeft = stop;
        committed = s->EndTransaction(true);
        failed = fs.Failed;
        if (!failed) {
          EXPECT_EQ(committed, 0) << s->GetServices()->GetLastErrorMsg();
        }
      }
      const TFound found = Reopen(location, false);
      EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
      if (committed < 0) {
        EXPECT_EQ(found.Counter, 1);
      } else {
        EXPECT_EQ(found.Counter, 2);
      }
      if (found.Counter == 1 || found.Counter == 2) { EXPECT_EQ(found.Rows, Expected(found.Counter, 1)); }
      if (!failed) {
        ++completed;
        break;
      }
      ASSERT_LT(stop, 2000);
    }
    EXPECT_EQ(completed, 1);
  }
}

// A transaction over two tables (rows of t, the counter in c) whose commit
// stops at any one write, or dies at any one deletion, in a database
// directory and in a single-file database: the next opener finds both
// tables old when the commit failed and both new when it succeeded, and no
// redo log left. A failing write of the commit record is among the stops.
TEST(SqlCrash, ACommitOverTwoTablesStoppedAnywhereLeavesBothOldOrBothNew) {
  Register();
  enum TStop { kDiesAtWrite, kFailsAtWrite, kDiesAtDeletion };
  for (const bool singleFile : {false, true}) {
    for (const TStop mode : {kDiesAtWrite, kFailsAtWrite, kDiesAtDeletion}) {
      const std::string modeName = std::string(singleFile ? "single file, " : "directory, ") +
                                   (mode == kDiesAtWrite    ? "dies at write "
                                    : mode == kFailsAtWrite ? "fails at write "
                                                            : "dies at deletion ");
      bool recordWriteFailed = false;
      for (int32_t stop = 0;; ++stop) {
        SCOPED_TRACE(modeName + std::to_string(stop));
        platform::testing::ScratchDir dir;
        const TPlace place = MakeDatabase(dir, singleFile);
        if (::testing::Test::HasFatalFailure()) return;
        {
          TBmxPageManager manager;
          TDbSession s(manager);
          ASSERT_EQ(s.Open(place.Location), 0);
          ASSERT_EQ(s->BeginTransaction(), 0);
          for (const std::string& text : TransactionOf(1, true)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
          ASSERT_EQ(s->EndTransaction(true), 0);
          ASSERT_GE(RunSql(s.Session, "UPDATE t SET x = x + 1 WHERE id > 0"), 0);
        }
        int16_t committed = 0;
        bool failed = false;
        {
          TBmxPageManager manager;
          TStops& fs = InstallFailingFiles(manager, place);
          fs.Dying = mode != kFailsAtWrite;
          TDbSession s(manager);
          ASSERT_EQ(s.Open(place.Location), 0);
          ASSERT_EQ(s->BeginTransaction(), 0);
          for (const std::string& text : TransactionOf(2, true)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
          (mode == kDiesAtDeletion ? fs.DeletesLeft : fs.WritesLeft) = stop;
          committed = s->EndTransaction(true);
          failed = fs.Failed;
          recordWriteFailed = recordWriteFailed || fs.RecordWriteFailed;
          if (!failed) {
            EXPECT_EQ(committed, 0) << s->GetServices()->GetLastErrorMsg();
            EXPECT_EQ(fs.RecordsCreated, 1);
          }
        }
        const TFound found = Reopen(place.Location, true);
        EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
        const int32_t k = committed < 0 ? 1 : 2;
        EXPECT_EQ(found.Counter, k);
        EXPECT_EQ(found.Rows, Expected(k, 1));
        EXPECT_TRUE(FilesOf(place, ".tra").empty());
        // The opener removed whatever record the writer left: none commits
        // anything any more.
        EXPECT_TRUE(FilesOf(place, ".cmt").empty());
        if (!failed) break;
        ASSERT_LT(stop, 2000);
      }
      if (mode != kDiesAtDeletion) { EXPECT_TRUE(recordWriteFailed) << modeName << "never stopped the record's write"; }
    }
  }
}

// The files of a database directory, whose writes all fail once a
// table's flush journal is read back, as the take-back of steps written
// early reads it.
class TakeBackFailingFileSystem : public TMrvOSFileSystem {
public:
  bool JournalRead = false;
  int32_t OpenFile(std::string_view name, uint32_t mode) override {
    const int32_t handle = TMrvOSFileSystem::OpenFile(name, mode);
    if (handle >= 0 && name.ends_with(".jnl")) Journals.push_back(handle);
    return handle;
  }
  int32_t FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) override {
    if (std::find(Journals.begin(), Journals.end(), handle) != Journals.end()) JournalRead = true;
    return TMrvOSFileSystem::FileRead(handle, position, buffer, count);
  }
  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    return JournalRead ? -1 : TMrvOSFileSystem::FileWrite(handle, position, buffer, count);
  }
  void CloseFile(int32_t handle) override {
    std::erase(Journals, handle);
    TMrvOSFileSystem::CloseFile(handle);
  }

private:
  std::vector<int32_t> Journals;
};

// A statement written in part ahead of its end fails at its last row, and
// putting back what it wrote fails too. It fails with that write error,
// not with its row's, for the table holds part of it now and takes no
// more writes; the next opener finds the rows of before.
TEST(SqlCrash, AStatementWhoseTakeBackFailsReportsThatFailure) {
  Register();
  platform::testing::ScratchDir dir;
  const std::string location = dir / "db";
  std::filesystem::create_directories(location);
  std::vector<std::vector<std::string>> before;
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0);
    for (const char* text : {"CREATE TABLE w (k INTEGER, v BIGINT, pad CHAR(200))", "CREATE INDEX wk ON w (k)",
                             "INSERT INTO w VALUES (1, 1, 'pad')"})
      ASSERT_GE(RunSql(s.Session, text), 0) << text;
    for (int32_t rows = 1; rows < 2048; rows *= 2)
      ASSERT_EQ(RunSql(s.Session, "INSERT INTO w SELECT k + " + std::to_string(rows) + ", v, pad FROM w"), rows);
    // The last row's v + 1 is out of range.
    ASSERT_EQ(RunSql(s.Session, "INSERT INTO w VALUES (0, 9223372036854775807, 'last')"), 1);
    before = brenmox::testing::Rows(*s, s->TryOpenTable(u"w", u"", 0xF8FF, true, false));
  }
  {
    TBmxPageManager manager;
    auto owned = std::make_unique<TakeBackFailingFileSystem>();
    TakeBackFailingFileSystem& fs = *owned;
    owned->SetBaseDirectory(location);
    manager.AddFileSystem(platform::AnsiToWide(location), std::move(owned));
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0);
    bmxtable::TBmxTable* w = s.Table(s->TryOpenTable(u"w", u"", 0xF8FF, true, false));
    ASSERT_NE(w, nullptr);
    w->SetEarlyWriteBound(16 * 1024);
    w->SetEarlyReleaseOdds(0);
    EXPECT_LT(RunSql(s.Session, "UPDATE w SET v = v + 1"), 0);
    ASSERT_TRUE(fs.JournalRead);
    EXPECT_EQ(s->GetServices()->GetLastErrorNumber(), -err::WriteError) << s->GetServices()->GetLastErrorMsg();
    EXPECT_NE(w->GetBrokenError(), 0);
    EXPECT_LT(RunSql(s.Session, "DELETE FROM w WHERE k = 1"), 0);
  }
  TBmxPageManager manager;
  TDbSession s(manager);
  ASSERT_EQ(s.Open(location), 0);
  EXPECT_EQ(brenmox::testing::Rows(*s, s->TryOpenTable(u"w", u"", 0xF8FF, true, false)), before);
}

// Transactions over one or two tables, in a database directory and in a
// single-file database: a rollback takes both back, a commit keeps both,
// and only a commit that changed two tables writes a commit record; none
// is left behind.
TEST(SqlCrash, TransactionsOverOneOrTwoTablesCommitAndRollBack) {
  Register();
  struct TCase {
    const char* Name;
    bool CounterElsewhere;  // the transaction changes c as well as t
    bool Commit;
    int32_t RecordsCreated;
  } cases[] = {
      {"two tables, commit", true, true, 1},
      {"two tables, rollback", true, false, 0},
      {"one table, commit", false, true, 0},
      {"one table, rollback", false, false, 0},
  };
  for (const bool singleFile : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(singleFile ? "single file, " : "directory, ") + c.Name);
      platform::testing::ScratchDir dir;
      const TPlace place = MakeDatabase(dir, singleFile);
      if (::testing::Test::HasFatalFailure()) return;
      {
        TBmxPageManager manager;
        TStops& fs = InstallFailingFiles(manager, place);
        TDbSession s(manager);
        ASSERT_EQ(s.Open(place.Location), 0);
        for (const std::string& text : TransactionOf(1, c.CounterElsewhere)) ASSERT_GE(RunSql(s.Session, text), 0);
        ASSERT_GE(RunSql(s.Session, "UPDATE t SET x = x + 1 WHERE id > 0"), 0);
        ASSERT_EQ(s->BeginTransaction(), 0);
        // Both tables are written in the transaction; c is changed only
        // where it holds the counter.
        for (const std::string& text : TransactionOf(2, c.CounterElsewhere)) ASSERT_GE(RunSql(s.Session, text), 0);
        if (!c.CounterElsewhere) { ASSERT_EQ(RunSql(s.Session, "UPDATE c SET n = n WHERE n < 0"), 0); }
        ASSERT_EQ(s->EndTransaction(c.Commit), 0) << s->GetServices()->GetLastErrorMsg();
        EXPECT_EQ(fs.RecordsCreated, c.RecordsCreated);
      }
      const TFound found = Reopen(place.Location, c.CounterElsewhere);
      EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
      const int32_t k = c.Commit ? 2 : 1;
      EXPECT_EQ(found.Counter, k);
      EXPECT_EQ(found.Rows, Expected(k, 1));
      EXPECT_TRUE(FilesOf(place, ".tra").empty());
      EXPECT_TRUE(FilesOf(place, ".cmt").empty());
    }
  }
}

// A transaction over two tables whose commit finds no room for the files
// of one of them (room that comes back after one refused write, or only
// once the commit has failed), in a database directory and in a
// single-file database: the commit fails, the session goes on (after
// opening the database again where a table could not be put back), and
// its next transaction over both tables commits whole, with nothing of
// the first one left (that one also added 100 to every x).
TEST(SqlCrash, ACommitThatFindsNoRoomForOneTableLeavesNothingAndTheNextCommitsWhole) {
  Register();
  struct TCase {
    const char* Table;
    int32_t RefusedWrites;  // -1: until the commit has failed
  } cases[] = {{"c", 1}, {"c", -1}, {"t", 1}, {"t", -1}};
  for (const bool singleFile : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(singleFile ? "single file, no room for " : "directory, no room for ") + c.Table +
                   (c.RefusedWrites < 0 ? " until the commit failed" : " at one write"));
      platform::testing::ScratchDir dir;
      const TPlace place = MakeDatabase(dir, singleFile);
      if (::testing::Test::HasFatalFailure()) return;
      {
        TBmxPageManager manager;
        TStops* fs = &InstallFailingFiles(manager, place);
        TDbSession s(manager);
        ASSERT_EQ(s.Open(place.Location), 0);
        for (const std::string& text : TransactionOf(1, true)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
        ASSERT_GE(RunSql(s.Session, "UPDATE t SET x = x + 1 WHERE id > 0"), 0);

        ASSERT_EQ(s->BeginTransaction(), 0);
        for (const std::string& text : TransactionOf(2, true)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
        ASSERT_GE(RunSql(s.Session, "UPDATE t SET x = x + 100 WHERE id > 0"), 0);
        fs->NoRoomFor = c.Table;
        fs->NoRoomWrites = c.RefusedWrites;
        EXPECT_LT(s->EndTransaction(true), 0);
        EXPECT_GT(fs->WritesRefused, 0);
        fs->NoRoomFor.clear();
        if (c.RefusedWrites < 0) {
          // The table whose files could not be put back at once keeps its
          // log and is written no more until it is opened again, which
          // takes the log back.
          ASSERT_EQ(s->BeginTransaction(), 0);
          EXPECT_LT(RunSql(s.Session, std::string("UPDATE ") + c.Table + " SET " +
                                          (std::string(c.Table) == "c" ? "n = 5" : "x = 0 WHERE id > 0")),
                    0);
          EXPECT_NE(s->GetServices()->GetLastErrorMsg().find("writing"), std::string::npos)
              << s->GetServices()->GetLastErrorMsg();
          EXPECT_EQ(s->EndTransaction(false), 0) << s->GetServices()->GetLastErrorMsg();
          // Closing lets go of the files' double: the session opens on a new one.
          ASSERT_EQ(s->CloseDb(), 0);
          fs = &InstallFailingFiles(manager, place);
          ASSERT_EQ(s.Open(place.Location), 0);
        }

        ASSERT_EQ(s->BeginTransaction(), 0);
        for (const std::string& text : TransactionOf(2, true))
          ASSERT_GE(RunSql(s.Session, text), 0) << text << ": " << s->GetServices()->GetLastErrorMsg();
        ASSERT_EQ(s->EndTransaction(true), 0) << s->GetServices()->GetLastErrorMsg();
        EXPECT_EQ(fs->RecordsCreated, 1);
      }
      const TFound found = Reopen(place.Location, true);
      EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
      EXPECT_EQ(found.Counter, 2);
      EXPECT_TRUE(found.Rows == Expected(2, 1)) << "rows differ";
      EXPECT_TRUE(FilesOf(place, ".tra").empty());
      EXPECT_TRUE(FilesOf(place, ".cmt").empty());
    }
  }
}

// A statement whose result table cannot be written fails, whether its
// rows or its index met the refusal: an answer is never given over a
// failed write, and the table's files go with the statement. With room
// again, the statement prepared anew answers.
TEST(SqlCrash, AStatementWhoseResultCannotBeWrittenFails) {
  Register();
  struct TCase {
    const char* Text;
    const char* Result;  // the start of its result table's name
    size_t Rows;
  } cases[] = {{"TABLE t UNION ALL TABLE t", "SetOpResult", 2},
               {"TABLE t UNION TABLE t", "SetOpResult", 1},
               {"SELECT DISTINCT grp FROM t", "GroupResultSet", 1},
               {"SELECT grp, COUNT(*) FROM t GROUP BY grp", "GroupResultSet", 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    platform::testing::ScratchDir dir;
    const TPlace place = MakeDatabase(dir, false);
    if (::testing::Test::HasFatalFailure()) return;
    TBmxPageManager manager;
    TStops& fs = InstallFailingFiles(manager, place);
    TDbSession s(manager);
    ASSERT_EQ(s.Open(place.Location), 0);
    std::filesystem::create_directories(dir / "private");
    s->GetServices()->SetPrivateDir(dir / "private" + "/");
    for (const bool room : {false, true}) {
      TBmxStatement statement(s.Session);
      ASSERT_EQ(statement.SetText(U(c.Text)), 0);
      ASSERT_EQ(statement.Prepare(), 0) << s->GetServices()->GetLastErrorMsg();
      fs.NoRoomStartingWith = room ? "" : c.Result;
      const int32_t r = statement.Execute();
      fs.NoRoomStartingWith.clear();
      if (!room) {
        EXPECT_LT(r, 0);
        EXPECT_NE(s->GetServices()->GetLastErrorMsg().find("writing"), std::string::npos)
            << s->GetServices()->GetLastErrorMsg();
        EXPECT_GT(fs.WritesRefused, 0);
        continue;
      }
      ASSERT_GE(r, 0) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(brenmox::testing::Rows(*s, statement.GetResultRltnIdx()).size(), c.Rows);
    }
    // The result tables went with their statements, the failed one's too.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "private"));
  }
}

// Memo texts an UPDATE changed inside a transaction go back with the rest
// of the rows: when the transaction is rolled back, and when a statement
// fails at a later row and the transaction is committed without it.
TEST(SqlCrash, MemoTextsChangedInATransactionAreTakenBack) {
  Register();
  struct TCase {
    const char* Name;
    const char* Statement;  // fails, or is rolled back with the transaction
    bool Commit;
  } cases[] = {
      {"rollback", "UPDATE t SET m = 'other text', v = 'w' WHERE grp = 1", false},
      {"failing statement", "UPDATE t SET m = 'other text', id = CASE WHEN id = 13 THEN 11 ELSE id END WHERE grp = 1",
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::testing::ScratchDir dir;
    const std::string location = dir / "db";
    std::filesystem::create_directories(location);
    CreateTables(location);
    if (::testing::Test::HasFatalFailure()) return;
    {
      TBmxPageManager manager;
      TDbSession s(manager);
      ASSERT_EQ(s.Open(location), 0);
      for (const std::string& text : TransactionOf(1, false)) ASSERT_GE(RunSql(s.Session, text), 0) << text;
      ASSERT_EQ(s->BeginTransaction(), 0);
      const int32_t r = RunSql(s.Session, c.Statement);
      EXPECT_EQ(r < 0, c.Commit);
      ASSERT_EQ(s->EndTransaction(c.Commit), 0) << s->GetServices()->GetLastErrorMsg();
    }
    const TFound found = Reopen(location, false);
    EXPECT_TRUE(found.Problems.empty()) << found.Problems.front();
    EXPECT_EQ(found.Counter, 1);
    EXPECT_EQ(found.Rows, Expected(1, 0));
  }
}

// Two sessions change the same rows: the one that finds a row or table
// held by the other's transaction fails with the lock's error once its wait
// is over, changes nothing, and succeeds when tried again after the other
// committed; no change of either is lost.
TEST(SqlCrash, TwoSessionsChangingTheSameRowsLoseNoUpdate) {
  Register();
  platform::testing::ScratchDir dir;
  const std::string location = dir / "db";
  std::filesystem::create_directories(location);
  CreateTables(location);
  if (::testing::Test::HasFatalFailure()) return;
  TBmxPageManager manager;
  TDbSession a(manager), b(manager);
  ASSERT_EQ(a.Open(location), 0);
  ASSERT_EQ(b.Open(location), 0);
  for (const std::string& text : TransactionOf(1, false)) ASSERT_GE(RunSql(a.Session, text), 0) << text;
  a->GetServices()->RecordLockWait = 200;
  b->GetServices()->RecordLockWait = 200;
  auto x = [&](TDbSession& s, int32_t id) {
    TBmxStatement statement(s.Session);
    statement.SetRequestedCursorType(tctStatic);
    if (statement.SetText(U("SELECT x FROM t WHERE id = " + std::to_string(id))) < 0 || statement.Prepare() < 0 ||
        statement.Execute() < 0)
      return std::string("error");
    const auto rows = brenmox::testing::Rows(*s, statement.GetResultRltnIdx());
    return rows.size() == 1 ? rows[0][0] : std::string("rows ") + std::to_string(rows.size());
  };
  struct TCase {
    const char* Name;
    bool SecondInTransaction;
  } cases[] = {{"statement of its own", false}, {"inside a transaction", true}};
  int32_t expected = 0, other = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(a->BeginTransaction(), 0);
    ASSERT_EQ(RunSql(a.Session, "UPDATE t SET x = x + 1 WHERE id = 11"), 1) << a->GetServices()->GetLastErrorMsg();
    if (c.SecondInTransaction) { ASSERT_EQ(b->BeginTransaction(), 0); }
    const auto start = std::chrono::steady_clock::now();
    const int32_t refused = RunSql(b.Session, "UPDATE t SET x = x + 10 WHERE id = 11 OR id = 12");
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(refused, 0);
    EXPECT_FALSE(b->GetServices()->GetLastErrorMsg().empty());
    // The other transaction holds the table's write lock: the wait for it
    // follows the session's record-lock wait, not the 20 seconds a session
    // that gives none waits.
    EXPECT_GE(waited, 0.2);
    EXPECT_LT(waited, 10.0);
    ASSERT_EQ(a->EndTransaction(true), 0) << a->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(RunSql(b.Session, "UPDATE t SET x = x + 10 WHERE id = 11 OR id = 12"), 2)
        << b->GetServices()->GetLastErrorMsg();
    if (c.SecondInTransaction) { ASSERT_EQ(b->EndTransaction(true), 0) << b->GetServices()->GetLastErrorMsg(); }
    expected += 11;
    other += 10;
    EXPECT_EQ(x(a, 11), std::to_string(expected));
    EXPECT_EQ(x(b, 11), std::to_string(expected));
    EXPECT_EQ(x(a, 12), std::to_string(other));
  }
}

TEST(SqlCrash, AWriterKilledAtAnyMomentLeavesWholeTransactionsAndAgreeingIndexes) { KillRoundsOf(false); }

// The counter lies in a table of its own: the transaction commits two
// tables together, and a writer killed between their logs' removals leaves
// both committed (TESS_SOAK_ROUNDS=120 for a longer run).
TEST(SqlCrash, ATransactionOverTwoTablesKilledInItsCommitIsWholeOrAbsent) { KillRoundsOf(true); }

}  // namespace
}  // namespace brenmox::bmxsql
