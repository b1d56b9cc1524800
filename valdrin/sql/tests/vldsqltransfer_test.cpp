// Transfers between two tables of one multi-user database file by two
// writer processes at once, each killed at random moments (inside its
// commit too) and started again, while a reader in this process checks the
// committed money: one statement reads the sum over every table under the
// shared locks it takes on all of them, and that sum never changes. So a
// reader that saw half a commit, a commit that reached one table's pages
// only, or a take-over that undid part of a dead writer's commit, shows.
// After every kill the next opener finds the same sum, the row counts and
// a file that needs no repair; after the last, indexes that agree with
// full scans. TESS_SOAK_ROUNDS asks for more rounds; the first wrong result
// keeps the files and the writers' logs of their commits in
// /tmp/vldsoak-evidence-<pid>-round<N>.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "platform/ui.h"
#include "valdrin/components/vldlocalengine.h"
#include "valdrin/components/vldmain.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/tests/vldsqlconnection.h"
#include "valdrin/sql/expression/vldexpraggregate.h"
#include "valdrin/sql/vldsqlprocessor.h"

namespace valdrin {
namespace {

using testing::Rows;
using testing::TConnection;

constexpr int32_t kAccounts = 8;   // rows of A and of B, ids 1 to 8
constexpr int32_t kOpening = 100;  // each account's balance at the start
constexpr int64_t kTotal = 2 * kAccounts * kOpening;

// What a round's tables look like.
struct TShape {
  const char* Name;
  bool BalanceIndex;  // an index on the balance the writers change
  bool Ledger;        // transfers go through rows of L, inserted and deleted
};

int SoakRounds() {
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 1;
}

// The codes of a statement refused because another session holds what it
// needs: the writer rolls back and tries the next transfer.
bool IsRefusal(int32_t Code) {
  return Code == 20223 || Code == 20224 || Code == 20225 || Code == 10303 || Code == 10026;
}

// Kills, starts and reads of a round with the milliseconds since it began.
class TRoundLog {
public:
  void Note(const std::string& What) {
    const auto since = std::chrono::steady_clock::now() - Start;
    Text += "  +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + " ms " +
            What + "\n";
  }
  std::string Text;

private:
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

// The committed state as one statement reads it: sums and row counts of
// every table, read under the shared locks the statement holds on all of
// them until its result is built.
struct TState {
  int64_t Sum = 0;
  int64_t AccountRows = 0;  // rows of A and of B
  int64_t LedgerRows = 0;
  std::string Text;
};

TState ReadState(TConnection& Reader, const TShape& Shape) {
  const Rows rows = Reader.Run(Shape.Ledger ? "SELECT SUM(BAL), COUNT(*) FROM A UNION ALL "
                                              "SELECT SUM(BAL), COUNT(*) FROM B UNION ALL "
                                              "SELECT SUM(AMT), COUNT(*) FROM L"
                                            : "SELECT SUM(A.BAL + B.BAL), COUNT(*) FROM A, B WHERE A.ID = B.ID");
  TState state;
  for (size_t i = 0; i < rows.size(); ++i) {
    state.Text += "  " + rows[i][0] + ", " + rows[i][1] + " rows\n";
    state.Sum += rows[i][0] == "NULL" ? 0 : std::atoll(rows[i][0].c_str());
    const int64_t count = std::atoll(rows[i][1].c_str());
    if (i < 2) state.AccountRows += count;
    else state.LedgerRows = count;
  }
  if (!Shape.Ledger) state.AccountRows *= 2;
  return state;
}

// Keeps the database folder and the writers' logs as they are at the first
// fault, and prints where, with the round's log.
void KeepEvidence(const std::string& Scratch, int Round, const std::string& What, const TRoundLog& Log) {
  static bool kept = false;
  std::fprintf(stderr, "round %d: %s\nround log:\n%s", Round, What.c_str(), Log.Text.c_str());
  if (kept) return;
  kept = true;
  const std::filesystem::path to =
      "/tmp/vldsoak-evidence-" + std::to_string(::getpid()) + "-round" + std::to_string(Round);
  std::error_code error;
  std::filesystem::create_directories(to, error);
  std::filesystem::copy(Scratch, to, std::filesystem::copy_options::recursive, error);
  std::fprintf(stderr, "the files are kept in %s (%s)\n", to.c_str(), error ? error.message().c_str() : "copied");
}

// A writer: moves an amount from a row of A to a row of B in one
// transaction, some of it sent back, some transactions rolled back; with a
// ledger the amount is parked in a new row of L, and an older row of L is
// taken out and paid into B. A transaction a lock refusal stopped is rolled
// back and the next one tried. Each commit is logged before and after it
// ends and reported as one byte. An exit of its own is a fault.
[[noreturn]] void Writer(const std::string& File, const std::string& Logs, const TShape& Shape, uint32_t Seed,
                         int Report) {
  const std::string logName = Logs + "/writer-" + std::to_string(::getpid()) + ".log";
  const int log = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::mt19937 random(Seed);
  int code = 0;
  try {
    TConnection writer("Writer", File);
    const std::string pad(60 + random() % 120, 'p');
    for (int32_t commits = 0;;) {
      const int32_t from = 1 + int32_t(random() % kAccounts), to = 1 + int32_t(random() % kAccounts);
      const int32_t amount = 1 + int32_t(random() % 9);
      const bool sendBack = random() % 3 == 0, rollBack = random() % 5 == 0;
      const std::string move = std::to_string(amount);
      std::string transfer;
      try {
        writer.Run("START TRANSACTION");
        writer.Run("UPDATE A SET BAL = BAL - " + move + " WHERE ID = " + std::to_string(from));
        bool ok = writer.Processor->GetRowsAffected() == 1;
        if (Shape.Ledger) {
          writer.Run("INSERT INTO L (AMT, PAD) VALUES (" + move + ", '" + pad + "')");
          transfer = "a" + std::to_string(from) + " -" + move + " to a new ledger row";
          // An older row of L, if any, is paid into B.
          const Rows older = writer.Run("SELECT ID, AMT FROM L WHERE ID > " + std::to_string(random() % 64) +
                                        " ORDER BY ID");
          if (ok && older.size() > 1 && random() % 2) {
            const std::vector<std::string> row = older[random() % (older.size() - 1)];
            writer.Run("DELETE FROM L WHERE ID = " + row[0]);
            ok = writer.Processor->GetRowsAffected() == 1;
            if (ok) {
              writer.Run("UPDATE B SET BAL = BAL + " + row[1] + " WHERE ID = " + std::to_string(to));
              ok = writer.Processor->GetRowsAffected() == 1;
              transfer += ", ledger row " + row[0] + " (" + row[1] + ") to b" + std::to_string(to);
            }
          }
        } else {
          writer.Run("UPDATE B SET BAL = BAL + " + move + " WHERE ID = " + std::to_string(to));
          ok = ok && writer.Processor->GetRowsAffected() == 1;
          transfer = "a" + std::to_string(from) + " -" + move + ", b" + std::to_string(to) + " +" + move;
        }
        if (ok && sendBack) {
          writer.Run("UPDATE B SET BAL = BAL - 1 WHERE ID = " + std::to_string(to));
          writer.Run("UPDATE A SET BAL = BAL + 1 WHERE ID = " + std::to_string(from));
          transfer += " (1 sent back)";
        }
        if (!ok) {
          std::fprintf(stderr, "writer %d: a row of a transfer was not found: %s\n", int(::getpid()),
                       transfer.c_str());
          ::_exit(4);
        }
        if (rollBack) {
          writer.Run("ROLLBACK");
          continue;
        }
      } catch (const EVldException& E) {
        if (!IsRefusal(E.GetNativeError())) throw;
        writer.Run("ROLLBACK");
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        continue;
      }
      if (log >= 0) ::dprintf(log, "commit %d: %s\n", commits, transfer.c_str());
      writer.Run("COMMIT");
      if (log >= 0) ::dprintf(log, "committed %d\n", commits++);
      const char done = 1;
      if (::write(Report, &done, 1) != 1) ::_exit(7);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  } catch (const EVldException& E) {
    std::fprintf(stderr, "writer %d stops on %d: %s\n", int(::getpid()), E.GetNativeError(), E.what());
    code = 5;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "writer %d stops: %s\n", int(::getpid()), E.what());
    code = 6;
  }
  ::_exit(code);
}

class SqlTransfers : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    platform::SetUiService(&Ui);
    InstallVldSQLStatementServices();
  }
  void TearDown() override {
    SetVldExpressionServices({});
    platform::SetUiService(nullptr);
    StopVldComponents();
  }

  void Create(const std::string& File, const TShape& Shape) {
    {
      TVldLocalSession creator;
      creator.DatabaseName = "Creator";
      creator.DatabaseFileName = File;
      creator.CreateDatabase();
    }
    TConnection maker("Maker", File);
    for (const char* table : {"A", "B"}) {
      const std::string name(table);
      maker.Run("CREATE TABLE " + name + " (ID INTEGER PRIMARY KEY, BAL INTEGER)");
      if (Shape.BalanceIndex) maker.Run("CREATE INDEX " + name + "BAL ON " + name + " (BAL)");
      std::string rows = "INSERT INTO " + name + " VALUES ";
      for (int32_t id = 1; id <= kAccounts; ++id)
        rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(kOpening) + ")";
      maker.Run(rows);
    }
    if (Shape.Ledger) {
      maker.Run("CREATE TABLE L (ID AUTOINC PRIMARY KEY, AMT INTEGER, PAD VARCHAR(200))");
      if (Shape.BalanceIndex) maker.Run("CREATE INDEX LAMT ON L (AMT)");
    }
  }

  // A new connection's view: it needs no repair, and reads the whole sum
  // and every account row. `Refused` counts a read a writer's locks kept
  // out, unless `MustRead`.
  bool CheckOpening(const std::string& File, const TShape& Shape, int Round, const std::string& When,
                    bool MustRead, TRoundLog& Log, int& Refused, TState* Seen = nullptr) {
    TConnection reader("Reader", File);
    std::string fault;
    if (reader.Database->GetHandle()->NeedsRepair) fault = "the file needs repair " + When;
    TState state;
    try {
      state = ReadState(reader, Shape);
    } catch (const EVldException& E) {
      if (MustRead || !IsRefusal(E.GetNativeError())) {
        ADD_FAILURE() << When << ": " << E.what();
        KeepEvidence(Dir.Path, Round, When + ": " + E.what(), Log);
        return false;
      }
      ++Refused;
      return true;
    }
    Log.Note("sum " + std::to_string(state.Sum) + ", " + std::to_string(state.LedgerRows) + " ledger rows " + When);
    if (fault.empty() && (state.Sum != kTotal || state.AccountRows != 2 * kAccounts))
      fault = "sum " + std::to_string(state.Sum) + " over " + std::to_string(state.AccountRows) + " accounts " +
              When + ":\n" + state.Text;
    if (Seen) *Seen = state;
    if (fault.empty()) return true;
    ADD_FAILURE() << fault;
    KeepEvidence(Dir.Path, Round, fault, Log);
    return false;
  }

  // After the last kill: every row found through each of its table's
  // indexes, and every row writable at once (no lock left with a dead
  // session).
  void CheckWhole(const std::string& File, const TShape& Shape, int Round, TRoundLog& Log) {
    TConnection reader("Checker", File);
    std::vector<std::string> tables = {"A", "B"};
    if (Shape.Ledger) tables.push_back("L");
    for (const std::string& table : tables) {
      const std::string value = table == "L" ? "AMT" : "BAL";
      const Rows all = reader.Run("SELECT ID, " + value + " FROM " + table + " ORDER BY ID");
      const Rows byKey = reader.Run("SELECT ID, " + value + " FROM " + table + " WHERE ID > -1 ORDER BY ID");
      const Rows byValue =
          reader.Run("SELECT ID, " + value + " FROM " + table + " WHERE " + value + " > -100000 ORDER BY ID");
      EXPECT_EQ(byKey, all) << table;
      EXPECT_EQ(byValue, all) << table;
      for (const auto& row : all) {
        const Rows hit = reader.Run("SELECT ID FROM " + table + " WHERE " + value + " = " + row[1] + " AND ID = " +
                                    row[0]);
        EXPECT_EQ(hit, (Rows{{row[0]}})) << table << ": lookup " << value << " = " << row[1] << " misses row "
                                         << row[0];
      }
      if (byKey != all || byValue != all) KeepEvidence(Dir.Path, Round, "indexes disagree on " + table, Log);
    }
    reader.Run("START TRANSACTION");
    for (const char* table : {"A", "B"}) {
      reader.Run(std::string("UPDATE ") + table + " SET BAL = BAL WHERE ID > 0");
      EXPECT_EQ(reader.Processor->GetRowsAffected(), kAccounts) << table;
    }
    reader.Run("COMMIT");
  }

  void TransferRounds(const TShape& Shape) {
    std::mt19937 random(20261216u + (Shape.BalanceIndex ? 1u : 0u) + (Shape.Ledger ? 2u : 0u));
    constexpr int kKillsPerRound = 4;
    std::string sizes;
    for (int round = 0; round < SoakRounds() && !HasFailure(); ++round) {
      SCOPED_TRACE(std::string(Shape.Name) + ", round " + std::to_string(round));
      std::filesystem::remove_all(Dir / "db");
      std::filesystem::remove_all(Dir / "writers");
      std::filesystem::create_directories(Dir / "db");
      std::filesystem::create_directories(Dir / "writers");
      const std::string file = Dir / "db/shared.vdb", logs = Dir / "writers";
      Create(file, Shape);
      const auto created = std::filesystem::file_size(file);
      TRoundLog log;
      int up[2];
      ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
      // Writers are forked while this process has no connection open, so
      // that they share none of its locks.
      auto start = [&] {
        const uint32_t seed = uint32_t(random());
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(up[0]);
          Writer(file, logs, Shape, seed, up[1]);
        }
        log.Note("writer " + std::to_string(pid) + " starts");
        return pid;
      };
      pid_t writers[2] = {start(), start()};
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
      int reads = 0, refused = 0;
      bool whole = true;
      for (int kill = 0; kill <= kKillsPerRound && whole; ++kill) {
        // Some commits first, then a kill at a random moment after them.
        pollfd p{up[0], POLLIN, 0};
        for (int commits = 1 + int(random() % 4); commits > 0 && whole; --commits) {
          ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no writer commits any more\n" << log.Text;
          char done = 0;
          ASSERT_EQ(::read(up[0], &done, 1), 1) << "both writers stopped by themselves (see stderr)";
          ++reads;
          whole = CheckOpening(file, Shape, round, "between commits", false, log, refused);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        const int victim = int(random() % 2);
        ::kill(writers[victim], SIGKILL);
        int status = 0;
        ::waitpid(writers[victim], &status, 0);
        log.Note("writer " + std::to_string(writers[victim]) + " killed");
        writers[victim] = 0;
        ASSERT_TRUE(WIFSIGNALED(status)) << "a writer stopped by itself: " << WEXITSTATUS(status) << "\n"
                                         << log.Text;
        ++reads;
        if (whole) whole = CheckOpening(file, Shape, round, "after a kill", false, log, refused);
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
      ::close(up[0]);
      if (!whole) {
        // Read again once no writer lives: a sum still wrong is in the
        // file, one now right was a reader's view of a commit under way.
        TConnection again("Again", file);
        const TState state = ReadState(again, Shape);
        std::fprintf(stderr, "read again after the writers' end: sum %lld\n%s", static_cast<long long>(state.Sum),
                     state.Text.c_str());
        return;
      }
      TState last;
      ++reads;
      if (!CheckOpening(file, Shape, round, "after the last kill", true, log, refused, &last)) return;
      CheckWhole(file, Shape, round, log);
      if (HasFailure()) {
        KeepEvidence(Dir.Path, round, "the last checks failed", log);
        return;
      }
      const auto bytes = std::filesystem::file_size(file);
      std::printf("%s round %d: %d reads, %d refused; file %lld bytes (%lld at the start), %lld ledger rows\n",
                  Shape.Name, round, reads, refused, static_cast<long long>(bytes),
                  static_cast<long long>(created), static_cast<long long>(last.LedgerRows));
    }
  }

  platform::ScriptedUiService Ui;
  platform::testing::ScratchDir Dir;
};

// A dead writer's commit is whole or gone for every later reader, on both
// tables at once.
TEST_F(SqlTransfers, TwoKilledWritersUpdatingTwoTablesNeverChangeTheCommittedSum) {
  TransferRounds({"updates", false, false});
}

// The same with an index on the balance: a commit moves the rows' index
// entries with them.
TEST_F(SqlTransfers, TwoKilledWritersUpdatingAnIndexedColumnNeverChangeTheCommittedSum) {
  TransferRounds({"indexed", true, false});
}

// Transfers through ledger rows inserted and deleted: pages are taken and
// given back in commits cut short.
TEST_F(SqlTransfers, TwoKilledWritersInsertingAndDeletingLedgerRowsNeverChangeTheCommittedSum) {
  TransferRounds({"ledger", true, true});
}

}  // namespace
}  // namespace valdrin
