// Transfers between two indexed tables by two writer processes at once,
// each killed at random moments and started again, while a reader checks
// the committed money: the sum over both tables never changes, so a reader
// that saw half a transaction, a rollback that took back one table only or
// a take-over that finished one log of a commit and undid the other would
// show. After the last kill the next opener finds the same sum, indexes
// that agree with a full scan, no lock held and no log or commit record
// left behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/sql/bmxsqlstatement.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tests/scratch_dir.h"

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

constexpr int32_t kAccounts = 8;  // rows of each table, ids 1 to 8
constexpr int32_t kOpening = 100;  // each account's balance at the start
constexpr int32_t kTotal = 2 * kAccounts * kOpening;
// How long a writer or the reader waits for the other's locks, in
// milliseconds: short, so that two writers taking the tables in opposite
// orders are refused and try again rather than wait long. The reader waits
// longer: writers that follow each other closely keep it out of a short
// wait.
constexpr int32_t kLockWait = 20;
constexpr int32_t kReaderLockWait = 200;

int32_t RunSql(TBmxLocalSession* session, const std::string& text) {
  TBmxStatement statement(session);
  int32_t r = statement.SetText(U(text));
  if (r < 0) return r;
  if ((r = statement.Prepare()) < 0) return r;
  return statement.Execute();
}

// The rows of a query, or nothing with `ok` false.
std::vector<std::vector<std::string>> Query(TDbSession& s, const std::string& text, bool& ok) {
  TBmxStatement statement(s.Session);
  statement.SetRequestedCursorType(tctStatic);
  ok = statement.SetText(U(text)) >= 0 && statement.Prepare() >= 0 && statement.Execute() >= 0;
  if (!ok) return {};
  return brenmox::testing::Rows(*s, statement.GetResultRltnIdx());
}

void CreateAccounts(const std::string& location) {
  TBmxPageManager manager;
  TDbSession s(manager);
  ASSERT_EQ(s.Open(location), 0);
  for (const char* table : {"a", "b"}) {
    const std::string name(table);
    ASSERT_GE(RunSql(s.Session, "CREATE TABLE " + name + " (id INTEGER NOT NULL, bal INTEGER, PRIMARY KEY (id))"), 0);
    ASSERT_GE(RunSql(s.Session, "CREATE INDEX " + name + "bal ON " + name + " (bal)"), 0);
    for (int32_t id = 1; id <= kAccounts; ++id)
      ASSERT_EQ(RunSql(s.Session, "INSERT INTO " + name + " VALUES (" + std::to_string(id) + ", " +
                                      std::to_string(kOpening) + ")"),
                1)
          << s->GetServices()->GetLastErrorMsg();
  }
}

// Both sums read by one statement while the reader holds the read locks of
// both tables, from before the statement runs until its last row is read:
// a result's rows read their base records as they are read, so without
// the locks a commit between two reads would show in the rows after it
// only. -1 when a lock was refused, -4 when a row could not be read under
// the locks held. `seen` gets the balances read, "id a b" a line, and the
// error of a row not read.
int64_t CommittedSum(TDbSession& s, std::string* seen = nullptr) {
  TBmxRltnIdxSet tables;
  for (const char16_t* name : {u"a", u"b"}) {
    const int16_t slot = s->TryOpenTable(name, u"", 0xF8FF, true, false);
    if (slot <= 0) return -1;
    tables.set(std::size_t(slot));
  }
  if (s->WaitReadFiles(tables) < 0) return -1;
  struct TRelease {
    TDbSession& S;
    const TBmxRltnIdxSet& Tables;
    ~TRelease() { S->EndReadFiles(Tables); }
  } release{s, tables};
  TBmxStatement statement(s.Session);
  statement.SetRequestedCursorType(tctStatic);
  if (statement.SetText(u"SELECT a.id, a.bal, b.bal FROM a, b WHERE a.id = b.id") < 0 ||
      statement.Prepare() < 0 || statement.Execute() < 0)
    return -1;
  const int16_t result = statement.GetResultRltnIdx();
  TBmxRelation* relation = s->GetRelation(result);
  if (!relation) return -1;
  TBmxAccessor rows(s->GetHandle(), uint16_t(result), "Test_Sum");
  int64_t sum = 0;
  int32_t count = 0;
  int16_t r = rows.First();
  for (; r >= 0 && rows.IsValidRecord(); r = rows.Next(), ++count) {
    std::string id, a, b;
    if (rows.GetAsStringA(1, id) < 0 || rows.GetAsStringA(2, a) < 0 || rows.GetAsStringA(3, b) < 0 ||
        rows.ReadFailure() < 0) {
      r = rows.ReadFailure() < 0 ? rows.ReadFailure() : int16_t(-1);
      break;
    }
    sum += std::atoll(a.c_str()) + std::atoll(b.c_str());
    if (seen) *seen += "  " + id + ": a " + a + ", b " + b + "\n";
  }
  // The end of the rows is -19; any other answer is a row not read.
  if (r < 0 && r != -19) {
    if (seen) *seen += "  row " + std::to_string(count + 1) + " not read (" + std::to_string(r) + "): " +
                       s->GetServices()->GetLastErrorMsg() + "\n";
    return -4;
  }
  return count != kAccounts ? -3 : sum;
}

// What a round did, for the evidence of a wrong sum: kills, starts and
// reads with the milliseconds since the round began.
class TRoundLog {
public:
  void Note(const std::string& what) {
    const auto since = std::chrono::steady_clock::now() - Start;
    Lines.push_back("+" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
                    " ms " + what);
  }
  std::string Text() const {
    std::string all;
    for (const std::string& line : Lines) all += "  " + line + "\n";
    return all;
  }

private:
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::vector<std::string> Lines;
};

// The files of the scratch folder that process `pid` has open, as its
// descriptors name them: a file deleted while open shows as such.
std::string OpenFiles(pid_t pid, const std::string& scratch) {
  std::string all;
  std::error_code error;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with(scratch)) all += "    " + target.substr(scratch.size()) + "\n";
  }
  return all;
}

// Keeps the database folder (tables, redo logs, commit records, lock
// files) and the writers' logs of their commits as they are at the first
// fault (`what`: a wrong sum, files left behind), in a folder the round's
// clean-up does not remove, and prints where, with the round's log, the
// rows read and the files each process has open.
void KeepEvidence(const std::string& scratch, int round, const std::string& what, const std::string& rows,
                  const TRoundLog& log, const std::vector<pid_t>& writers = {}) {
  static bool kept = false;
  if (kept) return;
  kept = true;
  const std::filesystem::path to = std::filesystem::temp_directory_path() /
                                   ("bmx-transfer-evidence-" + std::to_string(::getpid()) + "-round" +
                                    std::to_string(round));
  std::error_code error;
  std::filesystem::create_directories(to, error);
  std::filesystem::copy(scratch, to, std::filesystem::copy_options::recursive, error);
  std::fprintf(stderr,
               "round %d: %s; the files are kept in %s (%s)\nrows:\n%sround log:\n%s", round, what.c_str(),
               to.c_str(),
               error ? error.message().c_str() : "copied", rows.c_str(), log.Text().c_str());
  std::fprintf(stderr, "files open in the reader:\n%s", OpenFiles(::getpid(), scratch).c_str());
  for (const pid_t pid : writers)
    if (pid > 0) std::fprintf(stderr, "files open in writer %d:\n%s", int(pid), OpenFiles(pid, scratch).c_str());
}

enum class TFaultInside { kNone, kFailingStatement };

// A writer: transfers from a row of a to a row of b, some sent back from b
// to a in the same transaction, some rolled back; a transaction a lock
// refusal stopped is rolled back and the next one tried. With a failing
// statement, every committed transaction also runs a statement that changes
// rows of one of the tables and then fails on a duplicate key: its changes
// go back, the transaction's stay. Each commit is reported as one byte. An
// exit of its own is a fault, its code tells which. Each commit is written
// to the writer's own file in `logs` too, before and after it ends.
[[noreturn]] void Writer(const std::string& location, const std::string& logs, uint32_t seed, int report,
                         TFaultInside fault) {
  TBmxPageManager manager;
  TDbSession s(manager);
  // The parent reports the exit code; the error behind it goes to stderr.
  auto stop = [&s](int code) {
    std::fprintf(stderr, "writer %d stops with %d: %s\n", int(::getpid()), code,
                 s->GetServices()->GetLastErrorMsg().c_str());
    ::_exit(code);
  };
  const std::string logName = logs + "/writer-" + std::to_string(::getpid()) + ".log";
  const int log = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (s.Open(location) != 0) stop(2);
  s->GetServices()->RecordLockWait = kLockWait;
  int32_t commits = 0;
  std::mt19937 random(seed);
  for (;;) {
    const int32_t from = 1 + int32_t(random() % kAccounts), to = 1 + int32_t(random() % kAccounts);
    const int32_t amount = 1 + int32_t(random() % 9);
    const bool sendBack = random() % 3 == 0, rollBack = random() % 5 == 0;
    const std::string move = std::to_string(amount);
    if (s->BeginTransaction() != 0) stop(3);
    bool ok = RunSql(s.Session, "UPDATE a SET bal = bal - " + move + " WHERE id = " + std::to_string(from)) == 1 &&
              RunSql(s.Session, "UPDATE b SET bal = bal + " + move + " WHERE id = " + std::to_string(to)) == 1;
    if (ok && sendBack)
      ok = RunSql(s.Session, "UPDATE b SET bal = bal - 1 WHERE id = " + std::to_string(to)) == 1 &&
           RunSql(s.Session, "UPDATE a SET bal = bal + 1 WHERE id = " + std::to_string(from)) == 1;
    if (ok && fault == TFaultInside::kFailingStatement) {
      // Rows 1 to 4 change before row 5 takes id 1, which row 1 has.
      const char* table = random() % 2 ? "a" : "b";
      if (RunSql(s.Session, std::string("UPDATE ") + table +
                                " SET bal = bal + 1000, id = CASE WHEN id = 5 THEN 1 ELSE id END") >= 0)
        stop(8);
    }
    if (!ok || rollBack) {
      if (s->EndTransaction(false) != 0) stop(6);
      if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      continue;
    }
    const std::string transfer = "a" + std::to_string(from) + " -" + move + ", b" + std::to_string(to) + " +" +
                                 move + (sendBack ? " (1 sent back)" : "");
    if (log >= 0) ::dprintf(log, "commit %d: %s\n", commits, transfer.c_str());
    if (s->EndTransaction(true) != 0) stop(5);
    if (log >= 0) ::dprintf(log, "committed %d\n", commits++);
    const char done = 1;
    if (::write(report, &done, 1) != 1) stop(7);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
}

int SoakRounds() {
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 1;
}

// The files in `location` whose names end in `extension`.
std::vector<std::string> FilesEndingIn(const std::string& location, const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(location)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(extension)) names.push_back(name);
  }
  return names;
}

// The next opener's view: the sum, each table's own check, every row found
// through each of its indexes, and every row writable at once (no lock
// stuck with a dead session).
void ExpectWholeAfterAll(const std::string& scratch, const std::string& location, int round,
                         const TRoundLog& log) {
  {
    TBmxPageManager manager;
    TDbSession s(manager);
    ASSERT_EQ(s.Open(location), 0) << s->GetServices()->GetLastErrorMsg();
    s->GetServices()->RecordLockWait = 0;
    std::string rows;
    const int64_t sum = CommittedSum(s, &rows);
    EXPECT_EQ(sum, kTotal) << s->GetServices()->GetLastErrorMsg();
    if (sum != kTotal) KeepEvidence(scratch, round, "sum " + std::to_string(sum) + " at the next opening", rows, log);
    brenmox::testing::TTestRelation report(s->GetServices(), &manager, s.Handle, "CheckResults", 5,
                                           {{"TableName", bctString, 40},
                                            {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                            {"ObjectName", bctString, 40},
                                            {"Severity", bctByte},
                                            {"Description", bctString, 255}},
                                           "");
    for (const char16_t* name : {u"a", u"b"}) {
      const int16_t slot = s->TryOpenTable(name, u"", 0xF8FF, true, false);
      ASSERT_GT(slot, 0) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(s.Table(slot)->Check(&report), 0);
    }
    EXPECT_TRUE(report.Records.empty()) << "the tables' check reported " << report.Records.size() << " problems";
    for (const char* table : {"a", "b"}) {
      bool ok = false;
      const auto rows = Query(s, std::string("SELECT id, bal FROM ") + table, ok);
      ASSERT_TRUE(ok) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(rows.size(), std::size_t(kAccounts)) << table;
      for (const auto& row : rows) {
        for (const std::string& where : {"id = " + row[0], "bal = " + row[1]}) {
          bool seen = false;
          for (const auto& hit : Query(s, std::string("SELECT id FROM ") + table + " WHERE " + where, ok))
            seen = seen || hit[0] == row[0];
          EXPECT_TRUE(ok && seen) << table << ": lookup " << where << " misses row " << row[0];
        }
      }
    }
    ASSERT_EQ(s->BeginTransaction(), 0);
    for (const char* table : {"a", "b"})
      EXPECT_EQ(RunSql(s.Session, std::string("UPDATE ") + table + " SET bal = bal WHERE id > 0"), kAccounts)
          << table << ": " << s->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(s->EndTransaction(true), 0) << s->GetServices()->GetLastErrorMsg();
  }
  const std::vector<std::string> logs = FilesEndingIn(location, ".tra"), records = FilesEndingIn(location, ".cmt");
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(records.empty());
  if (!logs.empty() || !records.empty()) {
    std::string left;
    for (const std::string& name : logs) left += " " + name;
    for (const std::string& name : records) left += " " + name;
    KeepEvidence(scratch, round, "left after the next opening:" + left, "", log);
  }
}

void TransferRounds(TFaultInside fault) {
  Register();
  std::mt19937 random(20261216 + uint32_t(fault));
  constexpr int kKillsPerRound = 4;
  for (int round = 0; round < SoakRounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::testing::ScratchDir dir;
    const std::string location = dir / "db";
    const std::string logs = dir / "writers";
    std::filesystem::create_directories(location);
    std::filesystem::create_directories(logs);
    TRoundLog log;
    CreateAccounts(location);
    if (::testing::Test::HasFatalFailure()) return;
    int up[2];
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    auto start = [&] {
      const uint32_t seed = uint32_t(random());
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(up[0]);
        Writer(location, logs, seed, up[1], fault);
      }
      log.Note("writer " + std::to_string(pid) + " starts");
      return pid;
    };
    // The parent keeps its end of the pipe while it starts writers: a
    // writer started again reports through it.
    pid_t writers[2] = {start(), start()};
    // Writers still running when an assertion leaves the round.
    struct TKillLeft {
      pid_t* Writers;
      ~TKillLeft() {
        for (int i = 0; i < 2; ++i) {
          if (Writers[i] <= 0) continue;
          ::kill(Writers[i], SIGKILL);
          ::waitpid(Writers[i], nullptr, 0);
        }
      }
    } killLeft{writers};
    {
      // A sum read while writers run may be refused: writers that follow
      // each other closely can keep the reader out for long. A sum read is
      // the whole one. Once no writer runs, no session, dead or alive, keeps
      // the reader out.
      int32_t reads = 0, refusals = 0;
      // The reader's session is open only while it reads: a writer forked
      // from a process with open files would share their locks.
      auto read = [&](const char* when, bool mustRead) {
        TBmxPageManager manager;
        TDbSession reader(manager);
        ASSERT_EQ(reader.Open(location), 0) << when << ": " << reader->GetServices()->GetLastErrorMsg();
        reader->GetServices()->RecordLockWait = kReaderLockWait;
        std::string rows;
        const int64_t sum = CommittedSum(reader, &rows);
        if (sum == -1 && !mustRead) {
          ++refusals;
          return;
        }
        ++reads;
        log.Note("sum " + std::to_string(sum) + " read " + when);
        EXPECT_EQ(sum, kTotal) << when << ": " << reader->GetServices()->GetLastErrorMsg();
        if (sum != kTotal) {
          KeepEvidence(dir.Path, round, "sum " + std::to_string(sum) + " " + when, rows, log,
                       {writers[0], writers[1]});
          // Read again in the same session, then in a new one: a wrong sum
          // the new session does not see was read from the first session's
          // cache.
          std::string again;
          const int64_t same = CommittedSum(reader, &again);
          TBmxPageManager otherManager;
          TDbSession other(otherManager);
          std::string fresh;
          const int64_t renewed = other.Open(location) == 0 ? CommittedSum(other, &fresh) : -2;
          std::fprintf(stderr, "read again: %lld\n%sin a new session: %lld\n%s", static_cast<long long>(same),
                       again.c_str(), static_cast<long long>(renewed), fresh.c_str());
        }
      };
      for (int kill = 0; kill <= kKillsPerRound && !::testing::Test::HasFailure(); ++kill) {
        // Some commits first, the kill at a random moment after them.
        pollfd p{up[0], POLLIN, 0};
        for (int commits = 1 + int(random() % 4); commits > 0; --commits) {
          ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no writer commits any more";
          char done = 0;
          ASSERT_EQ(::read(up[0], &done, 1), 1) << "both writers stopped by themselves (see stderr)";
          read("between commits", false);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        const int victim = int(random() % 2);
        ::kill(writers[victim], SIGKILL);
        int status = 0;
        ::waitpid(writers[victim], &status, 0);
        log.Note("writer " + std::to_string(writers[victim]) + " killed");
        writers[victim] = 0;
        ASSERT_TRUE(WIFSIGNALED(status)) << "a writer stopped by itself: " << WEXITSTATUS(status);
        read("after a kill", false);
        if (kill < kKillsPerRound) writers[victim] = start();
      }
      ::close(up[1]);
      for (pid_t& pid : writers) {
        if (pid == 0) continue;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        log.Note("writer " + std::to_string(pid) + " killed at the end");
        pid = 0;
        EXPECT_TRUE(WIFSIGNALED(status)) << "a writer stopped by itself: " << WEXITSTATUS(status);
      }
      read("after the last kill", true);
      std::printf("round %d: %d sums read, %d refused\n", round, reads, refusals);
    }
    ::close(up[0]);
    if (::testing::Test::HasFailure()) return;
    ExpectWholeAfterAll(dir.Path, location, round, log);
  }
}

// A dead writer's write lock is held until its redo log is taken back, also
// while the session that found it is still opening the table: no reader
// sees its uncommitted rows, no writer computes from them. One round by
// default; TESS_SOAK_ROUNDS=60 for a longer run.
TEST(SqlTransfers, TwoKilledWritersMovingMoneyBetweenTablesNeverChangeTheCommittedSum) {
  TransferRounds(TFaultInside::kNone);
}

// The same with a statement that fails inside each transaction while the
// other writer may wait for its tables: its rows go back, the commit keeps
// the transfer.
TEST(SqlTransfers, AFailingStatementInsideTransfersLeavesTheSumWhileTheOtherWriterWaits) {
  TransferRounds(TFaultInside::kFailingStatement);
}

}  // namespace
}  // namespace brenmox::bmxsql
