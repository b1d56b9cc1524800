// Two processes editing one row of a multi-user database through table
// components: the second waits out its budget of tries and is refused while
// the first holds the row; once the first is gone, it edits; and an edit
// sees what another process posted after the row was read; and two
// processes that insert, update and delete rows of one table at once lose
// nothing, store no key twice and keep the record count right.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "platform/clock.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/components/vldtable.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::Variant;

class TwoProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    StartVldComponents();
    File = Dir / "shared.vdb";
    CreateDatabaseFile(File);
    auto db = Database("Maker");
    TVldTable t(nullptr);
    t.SetDatabaseName("Maker");
    t.SetTableName("People");
    t.FieldDefs().Add("ID", platform::ftInteger, 0, true);
    t.FieldDefs().Add("NAME", platform::ftString, 20);
    t.IndexDefs().Add("PK", "ID", {platform::ixPrimary});
    t.CreateTable();
    t.Open();
    for (int32_t id = 1; id <= 3; ++id) {
      t.Append();
      t.FieldByName("ID")->SetAsInteger(id);
      t.FieldByName("NAME")->SetAsString("N" + std::to_string(id));
      t.Post();
    }
  }
  void TearDown() override { StopVldComponents(); }

  std::unique_ptr<TVldDatabase> Database(const std::string& Name) {
    auto db = std::make_unique<TVldDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileName(File);
    db->MultiUser = true;
    db->SilentMode = true;
    db->Open();
    return db;
  }
  static std::unique_ptr<TVldTable> People(const std::string& DatabaseName) {
    auto t = std::make_unique<TVldTable>(nullptr);
    t->SetDatabaseName(DatabaseName);
    t->SetTableName("People");
    t->SetIndexName("PK");
    t->Open();
    return t;
  }
  static std::string NameOf(TVldTable& T, int32_t Id) {
    if (!T.FindKey({Variant(Id)})) return "<missing>";
    return T.FieldByName("NAME")->AsString();
  }

  platform::testing::ScratchDir Dir;
  std::string File;
};

TEST_F(TwoProcesses, TheSecondEditorIsRefusedOnceItsBudgetIsSpentAndEditsWhenTheFirstIsGone) {
  platform::testing::HolderProcess first;
  ASSERT_EQ(first.Start([this]() -> int {
              // Left open on purpose: the process keeps the row until killed.
              auto* db = Database("First").release();
              (void)db;
              auto* t = People("First").release();
              if (!t->FindKey({Variant(int32_t{2})})) return 1;
              t->Edit();
              t->FieldByName("NAME")->SetAsString("first");
              return 0;
            }),
            0);

  auto db = Database("Second");
  auto t = People("Second");
  ASSERT_TRUE(t->FindKey({Variant(int32_t{2})}));
  platform::ManualClock clock;
  {
    platform::ClockScope scope(clock);
    int32_t code = 0;
    try {
      t->Edit();
    } catch (const EVldEngineError& E) {
      code = E.ErrorCode;
    }
    EXPECT_EQ(code, -12);
  }
  EXPECT_EQ(t->State(), platform::dsBrowse);
  // The budget: every try but the last is followed by a pause of half the
  // delay and a random part below half of it, spent on the injected clock.
  const uint64_t pauses = TVldLocalCursor::RecordLockTries - 1;
  EXPECT_GE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay / 2);
  EXPECT_LE(clock.SleptMilliseconds(), pauses * TVldLocalCursor::RecordLockDelay);
  // Other rows are free meanwhile.
  ASSERT_TRUE(t->FindKey({Variant(int32_t{3})}));
  t->Edit();
  t->FieldByName("NAME")->SetAsString("three");
  t->Post();

  first.Kill();
  // The first process's lock and its unposted change went with it.
  ASSERT_TRUE(t->FindKey({Variant(int32_t{2})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "N2");
  t->Edit();
  t->FieldByName("NAME")->SetAsString("second");
  t->Post();
  t->Close();
  t->Open();
  EXPECT_EQ(NameOf(*t, 2), "second");
  EXPECT_EQ(NameOf(*t, 3), "three");
}

TEST_F(TwoProcesses, AnEditSeesWhatAnotherProcessPostedAfterTheRowWasRead) {
  auto db = Database("Second");
  auto t = People("Second");
  ASSERT_TRUE(t->FindKey({Variant(int32_t{1})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "N1");
  ASSERT_EQ(platform::testing::RunInChild([this]() -> int {
              auto other = Database("Other");
              auto rows = People("Other");
              if (!rows->FindKey({Variant(int32_t{1})})) return 1;
              rows->Edit();
              rows->FieldByName("NAME")->SetAsString("theirs");
              rows->Post();
              return 0;
            }),
            0);
  // The edit is refused because the row changed; read again, it shows
  // the other process's value and can be edited.
  EXPECT_THROW(t->Edit(), EVldEngineError);
  t->Refresh();
  ASSERT_TRUE(t->FindKey({Variant(int32_t{1})}));
  EXPECT_EQ(t->FieldByName("NAME")->AsString(), "theirs");
  t->Edit();
  t->FieldByName("NAME")->SetAsString("ours");
  t->Post();
  EXPECT_EQ(NameOf(*t, 1), "ours");
}

// Each process inserts a band of keys per round, half of it shared with the
// other process, then updates and deletes rows of its own from the round
// before (both move a row to one new key). It writes one line per attempt
// ("<key> ok", "<key> dup") so that the parent can hold the table against
// what each side was told. VLD_PROCESS_SOAK_ROUNDS sets the rounds for soak
// runs by hand.
struct TWriterPlan {
  char Tag;
  int32_t First;  // offsets in a round's band of keys
  int32_t Last;
  int32_t Updated;
  int32_t Deleted;
};
constexpr int32_t kBand = 20;
constexpr TWriterPlan kWriters[] = {{'A', 0, 14, 0, 1}, {'B', 5, 19, 19, 18}};

int32_t KeyOf(int32_t Round, int32_t Offset) { return 1000 + Round * kBand + Offset; }
int32_t MovedKeyOf(int32_t Round) { return 1000000 + Round; }

int32_t SoakRounds() {
  if (const char* soak = std::getenv("VLD_PROCESS_SOAK_ROUNDS")) return std::max(1, std::atoi(soak));
  return 6;
}

TEST_F(TwoProcesses, ConcurrentInsertsUpdatesAndDeletesKeepEveryRowOnceAndTheCountRight) {
  const int32_t rounds = SoakRounds();
  // A pipe each way: the writers meet at the start of every round, so
  // that they race through the same band instead of one running ahead.
  int toWriter[2][2];
  ASSERT_EQ(::pipe(toWriter[0]), 0);
  ASSERT_EQ(::pipe(toWriter[1]), 0);
  struct TChild {
    pid_t Pid;
    int Done;
  };
  std::vector<TChild> children;
  for (int w = 0; w < 2; ++w) {
    const TWriterPlan& plan = kWriters[w];
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      int code = 0;
      try {
        auto db = Database(std::string("W") + plan.Tag);
        auto t = People(std::string("W") + plan.Tag);
        std::ofstream log(Dir / (std::string("log") + plan.Tag));
        for (int32_t round = 0; round < rounds && code == 0; ++round) {
          const char mark = 'r';
          if (::write(toWriter[1 - w][1], &mark, 1) != 1 ||
              platform::testing::ReadByteWithin(toWriter[w][0], platform::testing::kChildTimeoutMs) != mark) {
            code = 7;
            break;
          }
          // Opposite directions make the two meet in the shared part.
          for (int32_t i = 0; i <= plan.Last - plan.First; ++i) {
            const int32_t offset = plan.Tag == 'A' ? plan.First + i : plan.Last - i;
            const int32_t key = KeyOf(round, offset);
            t->Append();
            t->FieldByName("ID")->SetAsInteger(key);
            t->FieldByName("NAME")->SetAsString(std::string(1, plan.Tag));
            try {
              t->Post();
              log << key << " ok\n";
            } catch (const EVldEngineError& E) {
              t->Cancel();
              if (E.ErrorText.find("Duplicate") == std::string::npos) {
                log << key << " error " << E.ErrorCode << " " << E.ErrorText << "\n";
                code = 2;
                break;
              }
              log << key << " dup\n";
            }
          }
          if (round == 0 || code != 0) continue;
          if (!t->FindKey({Variant(KeyOf(round - 1, plan.Updated))})) code = 3;
          if (code == 0) {
            // Both move a row to the same new key: one of them is refused.
            t->Edit();
            t->FieldByName("ID")->SetAsInteger(MovedKeyOf(round));
            t->FieldByName("NAME")->SetAsString(std::string(1, plan.Tag) + "-updated");
            try {
              t->Post();
              log << MovedKeyOf(round) << " ok\n";
            } catch (const EVldEngineError& E) {
              t->Cancel();
              if (E.ErrorText.find("Duplicate") == std::string::npos) throw;
              log << MovedKeyOf(round) << " dup\n";
            }
          }
          if (code == 0 && !t->FindKey({Variant(KeyOf(round - 1, plan.Deleted))})) code = 4;
          if (code == 0) t->Delete();
        }
        log.flush();
        if (!log) code = 5;
      } catch (const std::exception& E) {
        std::ofstream(Dir / (std::string("fail") + plan.Tag)) << E.what() << "\n";
        code = 6;
      }
      const auto c = static_cast<unsigned char>(code);
      (void)!::write(done[1], &c, 1);
      ::_exit(0);
    }
    ::close(done[1]);
    children.push_back({pid, done[0]});
  }
  for (auto& ends : toWriter) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const int code = platform::testing::ReadByteWithin(children[i].Done, 10 * platform::testing::kChildTimeoutMs);
    if (code < 0) ::kill(children[i].Pid, SIGKILL);
    ::waitpid(children[i].Pid, nullptr, 0);
    ::close(children[i].Done);
    std::ifstream fail(Dir / (std::string("fail") + kWriters[i].Tag));
    std::string why;
    std::getline(fail, why);
    EXPECT_EQ(code, 0) << "writer " << kWriters[i].Tag << ": " << why;
  }

  // What each writer was told, key by key.
  std::map<int32_t, std::string> told[2];
  for (int w = 0; w < 2; ++w) {
    std::ifstream log(Dir / (std::string("log") + kWriters[w].Tag));
    int32_t key = 0;
    std::string answer;
    while (log >> key >> answer) {
      EXPECT_TRUE(told[w].emplace(key, answer).second) << key;
      if (answer == "error") ADD_FAILURE() << "writer " << kWriters[w].Tag << " key " << key;
    }
  }
  // Every key tried is taken by exactly one writer; the other one is
  // refused where both tried it.
  const auto settle = [&](int32_t Key, bool Shared) -> std::string {
    std::string owner;
    int accepted = 0, refused = 0;
    for (int w = 0; w < 2; ++w) {
      auto it = told[w].find(Key);
      if (it == told[w].end()) continue;
      if (it->second == "ok") {
        ++accepted;
        owner = std::string(1, kWriters[w].Tag);
      } else if (it->second == "dup") {
        ++refused;
      }
    }
    EXPECT_EQ(accepted, 1) << "key " << Key;
    EXPECT_EQ(refused, Shared ? 1 : 0) << "key " << Key;
    return owner;
  };
  std::map<int32_t, std::string> expected;  // key -> NAME
  for (int32_t round = 0; round < rounds; ++round)
    for (int32_t offset = 0; offset < kBand; ++offset)
      expected[KeyOf(round, offset)] =
          settle(KeyOf(round, offset), offset >= kWriters[1].First && offset <= kWriters[0].Last);
  for (int32_t round = 1; round < rounds; ++round) {
    const std::string mover = settle(MovedKeyOf(round), true);
    for (const TWriterPlan& plan : kWriters) {
      if (mover == std::string(1, plan.Tag)) {
        expected.erase(KeyOf(round - 1, plan.Updated));
        expected[MovedKeyOf(round)] = mover + "-updated";
      }
      expected.erase(KeyOf(round - 1, plan.Deleted));
    }
  }
  for (int32_t id = 1; id <= 3; ++id) expected[id] = "N" + std::to_string(id);

  // A fresh process reads the file: once in key order, once in stored
  // order (which would show a row the index does not know).
  auto db = Database("Reader");
  for (const std::string index : {"PK", ""}) {
    TVldTable t(nullptr);
    t.SetDatabaseName("Reader");
    t.SetTableName("People");
    t.SetIndexName(index);
    t.Open();
    std::map<int32_t, std::string> rows;
    std::vector<int32_t> twice;
    for (t.First(); !t.Eof(); t.Next()) {
      const int32_t id = t.FieldByName("ID")->AsInteger();
      if (!rows.emplace(id, t.FieldByName("NAME")->AsString()).second) twice.push_back(id);
    }
    EXPECT_TRUE(twice.empty()) << "index '" << index << "': " << twice.size() << " keys stored twice";
    EXPECT_EQ(rows, expected) << "index '" << index << "'";
    EXPECT_EQ(t.RecordCount(), static_cast<int32_t>(expected.size())) << "index '" << index << "'";
  }
}

}  // namespace
}  // namespace valdrin
