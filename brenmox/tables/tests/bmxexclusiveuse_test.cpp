// A table opened for exclusive use keeps every other opener out until it is
// closed: another session of the same process or a session of another
// process, opening it shared or exclusive, in a database directory and in a
// single-file database, whether or not the table's lock file is there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;

constexpr uint16_t kShared = 15;
constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// What the table holds throughout: a refused opener never changes it.
const std::vector<std::vector<std::string>> kRows = {{"Ann", "12"}};

// The lock file's state before the exclusive opener comes.
enum class TLockFile { Absent, Header, Empty };

// A lock file nobody is logged in to: the header of a new file, as the
// last session of a crashed process leaves it.
std::string HeaderOnlyLockFile() {
  std::string bytes(26, '\0');
  bytes[0] = char(0x55);
  bytes[1] = char(0xCF);
  bytes[2] = char(0x4B);
  bytes[3] = char(0x83);
  bytes[4] = 5;
  return bytes;
}

// A process forked before the test's sessions exist, so that it shares none
// of their files or threads. It opens the database in its own session and
// its own page cache when asked, and answers every command with a number.
class TOtherProcess {
public:
  explicit TOtherProcess(std::string location) : Location(std::move(location)) {}
  ~TOtherProcess() { Kill(); }

  bool Start() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return false;
    Pid = ::fork();
    if (Pid < 0) return false;
    if (Pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    To = down[1];
    From = up[0];
    return true;
  }
  // 'o' opens the table shared, 'x' exclusive (the slot, or the negated
  // error); 'c' closes it (0).
  int32_t Ask(char command) {
    if (::write(To, &command, 1) != 1) return -9999;
    pollfd p{From, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return -9998;
    int32_t answer = 0;
    if (::read(From, &answer, sizeof answer) != sizeof answer) return -9997;
    return answer;
  }
  void Kill() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    Pid = -1;
    ::close(To);
    ::close(From);
  }

private:
  [[noreturn]] void Serve(int in, int out) {
    TBmxPageManager manager;
    auto* session = new TDbSession(manager);
    int16_t slot = 0;
    for (;;) {
      char command = 0;
      if (::read(in, &command, 1) != 1) ::_exit(0);
      int32_t answer = 0;
      if (command == 'o' || command == 'x') {
        if (!(*session)->GetIsOpen() && session->Open(Location) != 0) {
          answer = -9000;
        } else {
          slot = (*session)->OpenTable(u"Orders", u"", command == 'x' ? kExclusive : kShared, false, false, false,
                                       false);
          answer = slot;
        }
      } else if (command == 'c') {
        answer = slot > 0 ? (*session)->CloseRelation(slot, true, true) : 0;
        slot = 0;
      }
      if (::write(out, &answer, sizeof answer) != sizeof answer) ::_exit(1);
    }
  }

  std::string Location;
  pid_t Pid = -1;
  int To = -1;
  int From = -1;
};

class ExclusiveUse : public ::testing::TestWithParam<bool> {
protected:
  bool Container() const { return GetParam(); }
  std::string Location() const { return Container() ? F.Path("Shop.bmxd") : F.Path("Data"); }
  // Where the table's lock file lies: beside the container, or in the
  // database directory.
  std::string LockFileName() const { return Container() ? F.Path("Shop!Orders.net") : F.Path("Data/Orders.net"); }

  void MakeDatabase() {
    TDbSession s(F.Manager);
    ASSERT_EQ(s->CreateDatabase(Container() ? 1 : 0, platform::AnsiToWide(F.Path(Container() ? "Shop" : "Data")), 1,
                                temNone, u""),
              0);
    ASSERT_EQ(s.Open(Location()), 0);
    ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 100,
                             {FieldSpec("Customer", bctString, 20), FieldSpec("Amount", bctLongInt)}, nullptr, nullptr,
                             nullptr, rfmNone, nullptr),
              0);
    const int16_t slot = s->OpenTable(u"Orders", u"", kShared, false, false, false, false);
    ASSERT_GT(slot, 0);
    ASSERT_EQ(AppendRow(*s, slot, {"Ann", "12"}), 0);
    ASSERT_EQ(s->CloseDb(), 0);
    ASSERT_FALSE(std::filesystem::exists(LockFileName()));
  }

  void PlaceLockFile(TLockFile state) {
    if (state == TLockFile::Absent) return;
    std::ofstream(LockFileName(), std::ios::binary) << (state == TLockFile::Header ? HeaderOnlyLockFile() : "");
  }

  TDbFixture F;
};

TEST_P(ExclusiveUse, NobodyElseOpensTheTableWhileItIsOpenExclusively) {
  struct TCase {
    const char* Name;
    bool OtherProcess;
    bool SecondExclusive;
    TLockFile Before;
  };
  const std::vector<TCase> cases = {
      {"same process, shared, no lock file", false, false, TLockFile::Absent},
      {"same process, exclusive, no lock file", false, true, TLockFile::Absent},
      {"same process, shared, lock file", false, false, TLockFile::Header},
      {"same process, exclusive, lock file", false, true, TLockFile::Header},
      {"other process, shared, no lock file", true, false, TLockFile::Absent},
      {"other process, exclusive, no lock file", true, true, TLockFile::Absent},
      {"other process, shared, lock file", true, false, TLockFile::Header},
      {"other process, exclusive, lock file", true, true, TLockFile::Header},
      {"other process, shared, empty lock file", true, false, TLockFile::Empty},
  };
  MakeDatabase();
  std::vector<std::vector<std::string>> rows = kRows;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(LockFileName());
    PlaceLockFile(c.Before);
    TOtherProcess other(Location());
    if (c.OtherProcess) ASSERT_TRUE(other.Start());

    auto holder = std::make_unique<TDbSession>(F.Manager);
    ASSERT_EQ(holder->Open(Location()), 0);
    const int16_t held = (*holder)->OpenTable(u"Orders", u"", kExclusive, false, false, false, false);
    ASSERT_GT(held, 0) << (*holder)->GetServices()->GetLastErrorMsg();

    const auto start = std::chrono::steady_clock::now();
    int32_t refused = 0;
    if (c.OtherProcess) {
      refused = other.Ask(c.SecondExclusive ? 'x' : 'o');
    } else {
      TDbSession second(F.Manager);
      ASSERT_EQ(second.Open(Location()), 0);
      refused = second->OpenTable(u"Orders", u"", c.SecondExclusive ? kExclusive : kShared, false, false, false, false);
      EXPECT_EQ(second->FindRltnIdx("Orders"), 0);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Refused as a directory database refuses it, at once: no entry
    // time-out is waited for.
    EXPECT_EQ(refused, -err::NoWriteAccess);
    EXPECT_LT(took, std::chrono::seconds(10));

    // The holder writes on, alone, and once it closes, the table is had.
    ASSERT_EQ(AppendRow(**holder, held, {"Bob", "30"}), 0);
    rows.push_back({"Bob", "30"});
    EXPECT_EQ(Rows(**holder, held), rows);
    ASSERT_EQ((*holder)->CloseRelation(held, true, true), 0);
    holder.reset();
    // In a container, a lock file the holder made goes with it and one
    // that was there stays. (A directory database's refused shared opener
    // logged in before its data file was refused, and as the last one out
    // it deleted the file.)
    if (Container()) EXPECT_EQ(std::filesystem::exists(LockFileName()), c.Before != TLockFile::Absent);
    if (c.OtherProcess) {
      EXPECT_GT(other.Ask(c.SecondExclusive ? 'x' : 'o'), 0);
      EXPECT_EQ(other.Ask('c'), 0);
    } else {
      TDbSession second(F.Manager);
      ASSERT_EQ(second.Open(Location()), 0);
      const int16_t slot =
          second->OpenTable(u"Orders", u"", c.SecondExclusive ? kExclusive : kShared, false, false, false, false);
      ASSERT_GT(slot, 0) << second->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(Rows(*second, slot), rows);
      ASSERT_EQ(second->CloseRelation(slot, true, true), 0);
    }
  }
}

// The other way round: while the table is open shared, nobody opens it
// exclusively, and once it is closed the exclusive open succeeds.
TEST_P(ExclusiveUse, NobodyOpensTheTableExclusivelyWhileItIsOpenShared) {
  MakeDatabase();
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "other process" : "same process");
    TOtherProcess other(Location());
    if (otherProcess) ASSERT_TRUE(other.Start());
    auto user = std::make_unique<TDbSession>(F.Manager);
    ASSERT_EQ(user->Open(Location()), 0);
    const int16_t used = (*user)->OpenTable(u"Orders", u"", kShared, false, false, false, false);
    ASSERT_GT(used, 0);
    if (otherProcess) {
      EXPECT_EQ(other.Ask('x'), -err::NoWriteAccess);
    } else {
      TDbSession second(F.Manager);
      ASSERT_EQ(second.Open(Location()), 0);
      EXPECT_EQ(second->OpenTable(u"Orders", u"", kExclusive, false, false, false, false), -err::NoWriteAccess);
      // Shared, it is had.
      const int16_t slot = second->OpenTable(u"Orders", u"", kShared, false, false, false, false);
      EXPECT_GT(slot, 0);
      EXPECT_EQ(second->CloseRelation(slot, true, true), 0);
    }
    ASSERT_EQ((*user)->CloseRelation(used, true, true), 0);
    user.reset();
    if (otherProcess) {
      EXPECT_GT(other.Ask('x'), 0);
      EXPECT_EQ(other.Ask('c'), 0);
    } else {
      TDbSession second(F.Manager);
      ASSERT_EQ(second.Open(Location()), 0);
      EXPECT_GT(second->OpenTable(u"Orders", u"", kExclusive, false, false, false, false), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(LockFileName()));
  }
}

// An exclusive holder killed while it has the table leaves nothing that
// keeps the next opener out, shared or exclusive, nor anything the table's
// last user does not clear away.
TEST_P(ExclusiveUse, AKilledExclusiveHolderLeavesTheTableFree) {
  MakeDatabase();
  for (const uint16_t rights : {kShared, kExclusive}) {
    SCOPED_TRACE(rights == kShared ? "shared after" : "exclusive after");
    TOtherProcess holder(Location());
    ASSERT_TRUE(holder.Start());
    ASSERT_GT(holder.Ask('x'), 0);
    holder.Kill();
    {
      TDbSession s(F.Manager);
      ASSERT_EQ(s.Open(Location()), 0);
      const int16_t slot = s->OpenTable(u"Orders", u"", rights, false, false, false, false);
      ASSERT_GT(slot, 0) << s->GetServices()->GetLastErrorMsg();
      EXPECT_EQ(Rows(*s, slot), kRows);
      ASSERT_EQ(s->CloseRelation(slot, true, true), 0);
    }
    // An exclusive opener leaves a lock file as it found it; the last
    // shared user deletes it.
    if (rights == kShared) EXPECT_FALSE(std::filesystem::exists(LockFileName()));
  }
}

INSTANTIATE_TEST_SUITE_P(DirectoryAndContainer, ExclusiveUse, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Container" : "Directory");
                         });

}  // namespace
}  // namespace brenmox
