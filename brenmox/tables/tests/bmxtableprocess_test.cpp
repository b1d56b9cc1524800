// Engine tables shared between processes: table and record locks, a
// record moved by one process followed by the other, and a writer killed
// inside a transaction whose work the next opener takes back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/clock.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using platform::testing::ScratchDir;
using testing::TEngineSession;
using testing::TTableColumn;

constexpr uint16_t kShared = 15;
constexpr int kWaitMs = 30000;

// A child process that sets itself up and then answers one byte for every
// command byte it is sent, until it is killed. Every wait is bounded.
class TChild {
public:
  ~TChild() { Kill(); }
  int Start(const std::function<int()>& setup, const std::function<int(int)>& handler) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return -1;
    Pid = ::fork();
    if (Pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      unsigned char answer = static_cast<unsigned char>(setup());
      if (::write(up[1], &answer, 1) != 1) ::_exit(1);
      for (;;) {
        unsigned char command = 0;
        if (::read(down[0], &command, 1) != 1) ::_exit(0);
        answer = static_cast<unsigned char>(handler(command));
        if (::write(up[1], &answer, 1) != 1) ::_exit(1);
      }
    }
    ::close(down[0]);
    ::close(up[1]);
    To = down[1];
    From = up[0];
    return Read();
  }
  int Ask(int command) {
    const unsigned char c = static_cast<unsigned char>(command);
    if (::write(To, &c, 1) != 1) return -1;
    return Read();
  }
  bool Send(int command) {
    const unsigned char c = static_cast<unsigned char>(command);
    return ::write(To, &c, 1) == 1;
  }
  bool HasAnswer() {
    pollfd p{From, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Answers from the child without asking: it reports by itself.
  int Read() {
    pollfd p{From, POLLIN, 0};
    unsigned char c = 0;
    if (::poll(&p, 1, kWaitMs) != 1 || ::read(From, &c, 1) != 1) return -1;
    return c;
  }
  void Kill() {
    if (Pid <= 0) return;
    ::kill(Pid, SIGKILL);
    int status = 0;
    ::waitpid(Pid, &status, 0);
    Pid = -1;
    ::close(To);
    ::close(From);
  }

private:
  pid_t Pid = -1;
  int To = -1;
  int From = -1;
};

const std::vector<TTableColumn> kColumns = {
    {"Id", 9, 1}, {"Code", 16}, {"Name", 1, 20}, {"Note", 7}, {"Data", 11}};

struct TRow {
  int32_t Code = 0;
  std::string Name, Note, Data;
  friend bool operator==(const TRow&, const TRow&) = default;
  // A failed comparison names each row by its code and the lengths of its
  // texts rather than by the bytes of the object.
  friend void PrintTo(const TRow& row, std::ostream* os) {
    *os << "{" << row.Code << " " << row.Name << ", note " << row.Note.size() << ", data " << row.Data.size() << "}";
  }
};

TRow RowOf(int32_t i) {
  return TRow{i, "n" + std::to_string(i % 9), "note " + std::to_string(i) + "\r\n" + std::string(std::size_t(i * 11), 'x'),
              std::string(std::size_t(100 + i * 53 % 2000), char('a' + i % 26))};
}

int16_t Append(TBmxTable& t, const TRow& row) {
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  if (t.InitRecord(record) < 0) return -1;
  t.SetInt32(record, 2, false, row.Code);
  t.SetAnsiString(record, 3, false, row.Name);
  TBmxBlobDataList blobs = {{4, row.Note, u""}, {5, row.Data, u""}};
  return t.AppendRecord(record, &blobs);
}

int16_t Replace(TBmxTable& t, int32_t n, const TRow& row) {
  std::vector<uint8_t> old(std::size_t(t.GetRecordSize()), 0);
  if (t.ReadRecord(n, old) < 0) return -1;
  std::vector<uint8_t> record = old;
  t.SetInt32(record, 2, false, row.Code);
  t.SetAnsiString(record, 3, false, row.Name);
  TBmxBlobDataList blobs = {{4, row.Note, u""}, {5, row.Data, u""}};
  return t.ReplaceRecord(old, record, &blobs, n);
}

std::vector<TRow> Rows(TBmxTable& t) {
  std::vector<TRow> rows;
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.GetRecordCount(); ++n) {
    TRow row;
    EXPECT_EQ(t.ReadRecord(n, record), 0);
    t.GetInt32(record, 2, row.Code);
    t.GetAnsiString(record, 3, row.Name);
    t.ReadMemoString(record, 4, row.Note, -1, false);
    t.ReadBlobData(record, 5, row.Data);
    rows.push_back(row);
  }
  return rows;
}

class Recorder : public IRelationListener {
public:
  std::string GetTag() override { return "r"; }
  void RowDeleted(int32_t n, int32_t moved) override {
    Events.push_back("deleted " + std::to_string(n) + "/" + std::to_string(moved));
  }
  void RowModified(int32_t) override {}
  void RelationChanged() override { ++Refreshes; }
  void RelationEmptied() override {}
  void CanDeleteIndex(uint8_t, bool&) override {}
  void IndexDeleted(uint8_t) override {}
  bool IsEditingRecord(int32_t) override { return false; }
  std::vector<std::string> Events;
  int Refreshes = 0;
};

class TableProcessTest : public ::testing::Test {
protected:
  TableProcessTest() {
    Fs.SetBaseDirectory(Dir.Path);
    Session = std::make_unique<TEngineSession>(Fs, "", 1);
  }
  void MakeTable(int32_t records) {
    ASSERT_EQ(Session->Create("t", 5, kColumns), 0);
    TBmxTable* t = Session->Open("t", kShared | bmxtable::RightExclusive);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->CreateIndex("ByCode", "Code", true, 0, nullptr), 1);
    for (int32_t i = 1; i <= records; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
    Baseline = Rows(*t);
    Session->Close(t);
  }
  // What a child opens: its own session, cache and lock file slot.
  struct TChildTable {
    TMrvOSFileSystem Fs;
    std::unique_ptr<TEngineSession> Session;
    TBmxTable* Table = nullptr;
  };
  static TChildTable* OpenInChild(const std::string& dir) {
    auto* c = new TChildTable;
    c->Fs.SetBaseDirectory(dir);
    c->Session = std::make_unique<TEngineSession>(c->Fs, "", 2);
    c->Table = c->Session->Open("t", kShared);
    if (c->Table) c->Table->SetEarlyReleaseOdds(0);
    return c;
  }

  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
  ScratchDir Dir;
  TMrvOSFileSystem Fs;
  std::unique_ptr<TEngineSession> Session;
  std::vector<TRow> Baseline;
};

TEST_F(TableProcessTest, AReadWaitsForAnotherProcessesWriteLock) {
  MakeTable(5);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int command) -> int {
                          if (command == 'w') return c->Table->WaitWrite() == 0 ? 0 : 1;
                          c->Table->EndWrite();
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return c->Table->GetHeldLock();
                        }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
  t->SetEarlyReleaseOdds(0);
  ASSERT_EQ(child.Ask('w'), 0);
  EXPECT_EQ(t->CheckRead(), -104);
  EXPECT_EQ(Session->Services->GetLastErrorNumber(), -104);
  EXPECT_EQ(t->WaitRead(), -104);  // after the lock file's tries
  ASSERT_EQ(child.Ask('r'), 0);
  EXPECT_EQ(t->CheckRead(), 0);
  t->EndRead();
}

// A session reading in one long burst gives its lock back now and then; it
// pauses for a session of another process that waits, which gets in, and
// never pauses while the other session is only logged in.
TEST_F(TableProcessTest, AWaiterGetsInDuringALongReadBurstAndALoneReaderNeverPauses) {
  platform::RealClock real;  // the waiter and the pauses need time to pass
  platform::ClockScope realTime(real);
  MakeTable(5);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int command) -> int {
                          if (command == 'w') return c->Table->WaitWrite() == 0 ? 0 : 1;
                          c->Table->EndWrite();
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return c->Table->GetHeldLock();
                        }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(20);
  // Outermost reads one after the other keep the lock between them but for
  // the early releases.
  const auto burst = [&](int reads) {
    for (int i = 0; i < reads; ++i) {
      if (t->CheckRead() != 0) return false;
      t->EndRead();
    }
    return true;
  };
  ASSERT_TRUE(burst(4000));
  EXPECT_EQ(t->GetEarlyReleasePauses(), 0u);

  // The other session starts to wait while this one is inside a read, so
  // that it cannot slip in before it waits.
  ASSERT_EQ(t->CheckRead(), 0);
  ASSERT_TRUE(child.Send('w'));
  uint32_t start = platform::GetTickCount();
  while (!t->GetLockFile()->HasWaiters() && !platform::TicksElapsed(start, platform::GetTickCount(), 10000))
    platform::Sleep(1);
  t->EndRead();
  start = platform::GetTickCount();
  bool refused = false;
  while (!child.HasAnswer() && !refused && !platform::TicksElapsed(start, platform::GetTickCount(), 10000))
    refused = !burst(100);
  EXPECT_EQ(child.Read(), 0);  // the write lock was granted within the burst
  EXPECT_GT(t->GetEarlyReleasePauses(), 0u);
  EXPECT_EQ(t->CheckRead(), -104);
  EXPECT_EQ(child.Ask('e'), tltNone);
  const uint32_t pauses = t->GetEarlyReleasePauses();
  ASSERT_TRUE(burst(4000));
  EXPECT_EQ(t->GetEarlyReleasePauses(), pauses);
}

// A walk in record order reads records ahead under its lock: a waiting
// process still gets in during the walk, and what it wrote is what the walk
// reads afterwards.
TEST_F(TableProcessTest, AWalkInRecordOrderLetsAWaiterInAndReadsWhatItWrote) {
  platform::RealClock real;
  platform::ClockScope realTime(real);
  constexpr int32_t kRecords = 40;
  MakeTable(kRecords);
  TChildTable* c = nullptr;
  TChild child;
  // The child rewrites every record under its write lock and gives it back.
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) -> int {
                          if (c->Table->WaitWrite() != 0) return 1;
                          int result = 0;
                          for (int32_t n = 1; n <= kRecords; ++n)
                            if (Replace(*c->Table, n, RowOf(1000 + n)) < 0) result = 2;
                          c->Table->EndWrite();
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return result != 0 ? result : int(c->Table->GetHeldLock());
                        }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(20);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  // Every record from 1 on, in order; a code is the record number plus one
  // of the offsets.
  const auto walk = [&](std::initializer_list<int32_t> offsets) {
    for (int32_t n = 1; n <= kRecords; ++n) {
      ASSERT_EQ(t->ReadRecord(n, record), 0);
      int32_t code = 0;
      t->GetInt32(record, 2, code);
      EXPECT_TRUE(std::find(offsets.begin(), offsets.end(), code - n) != offsets.end()) << "record " << n << ": " << code;
    }
  };
  for (int i = 0; i < 50; ++i) walk({0});

  // The child starts to wait while this process is inside a read, so that
  // it cannot slip in before it waits.
  ASSERT_EQ(t->CheckRead(), 0);
  ASSERT_TRUE(child.Send('w'));
  const uint32_t start = platform::GetTickCount();
  while (!t->GetLockFile()->HasWaiters() && !platform::TicksElapsed(start, platform::GetTickCount(), 10000))
    platform::Sleep(1);
  t->EndRead();
  while (!child.HasAnswer() && !platform::TicksElapsed(start, platform::GetTickCount(), 20000)) walk({0, 1000});
  EXPECT_EQ(child.Read(), int(tltNone));  // got in during the walk and rewrote every record
  EXPECT_GT(t->GetEarlyReleasePauses(), 0u);
  for (int i = 0; i < 3; ++i) walk({1000});
}

// A long read keeps its lock while nobody waits, however it reads: outermost
// reads one by one, a walk in record order served from the records read
// ahead, reads of an announced list. A session of another process that
// starts to wait gets the write lock during the read, and the read goes on
// with what it wrote.
TEST_F(TableProcessTest, ALongReadKeepsItsLockForNobodyAndLetsAWaiterOfAnotherProcessIn) {
  platform::RealClock real;  // the waiter and the pauses need time to pass
  platform::ClockScope realTime(real);
  constexpr int32_t kRecords = 40;
  MakeTable(kRecords);
  TChildTable* c = nullptr;
  TChild child;
  // The child adds 1000 to every code under its write lock and gives the
  // lock back.
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) -> int {
                          if (c->Table->WaitWrite() != 0) return 1;
                          std::vector<uint8_t> record(std::size_t(c->Table->GetRecordSize()), 0);
                          int result = 0;
                          for (int32_t n = 1; n <= kRecords; ++n) {
                            int32_t code = 0;
                            if (c->Table->ReadRecord(n, record) < 0) result = 2;
                            c->Table->GetInt32(record, 2, code);
                            TRow row = RowOf(n);
                            row.Code = code + 1000;
                            if (Replace(*c->Table, n, row) < 0) result = 2;
                          }
                          c->Table->EndWrite();
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return result != 0 ? result : int(c->Table->GetHeldLock());
                        }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(20);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  std::vector<int32_t> list;  // every other record from the last down, then the rest
  for (int32_t n = kRecords; n >= 1; n -= 2) list.push_back(n);
  for (int32_t n = kRecords - 1; n >= 1; n -= 2) list.push_back(n);

  struct TCase {
    const char* Name;
    // One pass over the table; false when a read failed or was refused.
    // `kept` turns false when the lock was found given back after a read.
    std::function<bool(bool& kept)> Pass;
  };
  const TCase cases[] = {
      {"outermost reads one by one",
       [&](bool& kept) {
         for (int32_t n = 1; n <= kRecords; ++n) {
           if (t->CheckRead() != 0) return false;
           t->EndRead();
           kept = kept && t->GetHeldLock() == tltRead;
         }
         return true;
       }},
      {"a walk in record order",
       [&](bool& kept) {
         for (int32_t n = 1; n <= kRecords; ++n) {
           if (t->ReadRecord(n, record) != 0) return false;
           kept = kept && t->GetHeldLock() == tltRead;
         }
         return true;
       }},
      {"reads of an announced list",
       [&](bool& kept) {
         for (std::size_t i = 0; i < list.size(); i += 8) {
           const std::size_t count = std::min<std::size_t>(8, list.size() - i);
           t->ReadAheadRecords(std::span<const int32_t>(list.data() + i, count));
           for (std::size_t j = i; j < i + count; ++j) {
             if (t->ReadRecord(list[j], record) != 0) return false;
             kept = kept && t->GetHeldLock() == tltRead;
           }
         }
         return true;
       }},
  };
  int32_t rounds = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // About 200 draws of the early release with nobody waiting.
    const uint32_t pauses = t->GetEarlyReleasePauses();
    bool kept = true;
    for (int pass = 0; pass < 100; ++pass) ASSERT_TRUE(k.Pass(kept));
    EXPECT_TRUE(kept);
    EXPECT_EQ(t->GetEarlyReleasePauses(), pauses);

    // The child starts to wait while this process is inside a read, so
    // that it cannot slip in before it waits.
    ASSERT_EQ(t->CheckRead(), 0);
    ASSERT_TRUE(child.Send('w'));
    const uint32_t start = platform::GetTickCount();
    while (!t->GetLockFile()->HasWaiters() && !platform::TicksElapsed(start, platform::GetTickCount(), 10000))
      platform::Sleep(1);
    t->EndRead();
    while (!child.HasAnswer() && !platform::TicksElapsed(start, platform::GetTickCount(), 20000)) {
      bool ignored = true;
      k.Pass(ignored);  // refused while the child writes
    }
    EXPECT_EQ(child.Read(), int(tltNone));  // got in during the read and gave the lock back
    EXPECT_GT(t->GetEarlyReleasePauses(), pauses);
    ++rounds;
    for (int32_t n = 1; n <= kRecords; ++n) {
      ASSERT_EQ(t->ReadRecord(n, record), 0);
      int32_t code = 0;
      t->GetInt32(record, 2, code);
      EXPECT_EQ(code, n + 1000 * rounds) << "record " << n;
    }
  }
}

// A session that edits a record while another process's session holds the
// table's write lock tries again and again, marked as a waiter meanwhile: a
// long read of the other process, holding the write lock from a change it
// made before, gives the lock back at an early-release draw and the edit
// gets in while the read goes on.
TEST_F(TableProcessTest, ARecordEditWaitingForAnotherProcessGetsInWhileItsLongReadGoesOn) {
  platform::RealClock real;  // the tries and the pauses need time to pass
  platform::ClockScope realTime(real);
  constexpr int32_t kRecords = 40;
  MakeTable(kRecords);
  TChildTable* c = nullptr;
  TChild child;
  // The child edits record 3 and rewrites it; 1 when its wait ran out.
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) -> int {
                          c->Session->Services->RecordLockWait = 10000;
                          if (c->Table->CheckEdit(3, nullptr) != 0) return 1;
                          const int result = Replace(*c->Table, 3, RowOf(1003)) < 0 ? 2 : 0;
                          c->Table->EndEdit(3);
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return result;
                        }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  ASSERT_GT(Append(*t, RowOf(kRecords + 1)), 0);  // leaves the write lock held
  ASSERT_EQ(t->GetHeldLock(), tltWrite);
  t->SetEarlyReleaseOdds(20);
  std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
  int32_t code3 = 0;
  ASSERT_TRUE(child.Send('e'));
  const uint32_t start = platform::GetTickCount();
  int32_t walks = 0;
  while (!child.HasAnswer() && !platform::TicksElapsed(start, platform::GetTickCount(), 20000)) {
    for (int32_t n = 1; n <= kRecords + 1; ++n) {
      ASSERT_EQ(t->ReadRecord(n, record), 0);
      if (n == 3) t->GetInt32(record, 2, code3);
    }
    ++walks;
  }
  EXPECT_EQ(child.Read(), 0);  // got in before its wait ran out
  EXPECT_GT(t->GetEarlyReleasePauses(), 0u);
  EXPECT_NE(t->GetHeldLock(), tltWrite);
  // The walk goes on over the edited record.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t->ReadRecord(3, record), 0);
    t->GetInt32(record, 2, code3);
  }
  EXPECT_EQ(code3, 1003);
  EXPECT_GT(walks, 0);
  EXPECT_FALSE(t->GetLockFile()->HasWaiters());
}

// A record edit of another process that waits for the table holds the
// waiting mark only while it waits: once it got in, and once its process
// is killed during the wait, no draw of this session finds a waiter any
// more.
TEST_F(TableProcessTest, ARecordEditWaitingForTheTableLeavesNoMarkWhenItGetsInOrItsProcessIsKilled) {
  platform::RealClock real;
  platform::ClockScope realTime(real);
  MakeTable(6);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(1);
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "got in");
    TChildTable* c = nullptr;
    TChild child;
    // The child's edit answers its result once its wait ended.
    ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                          [&](int) -> int {
                            c->Session->Services->RecordLockWait = 60000;
                            const int16_t r = c->Table->CheckEdit(2, nullptr);
                            if (r == 0) c->Table->EndEdit(2);
                            c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                            return -r;
                          }),
              0);
    ASSERT_EQ(t->WaitWrite(), 0);  // counted: no draw gives it back
    ASSERT_TRUE(child.Send('e'));
    const uint32_t start = platform::GetTickCount();
    while (!t->GetLockFile()->HasWaiters() && !platform::TicksElapsed(start, platform::GetTickCount(), 10000))
      platform::Sleep(1);
    EXPECT_TRUE(t->GetLockFile()->HasWaiters());
    if (kill) {
      child.Kill();
      t->EndWrite();
    } else {
      t->EndWrite();  // the draw finds the waiter and gives the lock back
      EXPECT_EQ(t->GetHeldLock(), tltNone);
      EXPECT_EQ(child.Read(), 0);
    }
    EXPECT_FALSE(t->GetLockFile()->HasWaiters());
    // A write ended now keeps its lock: nobody waits.
    ASSERT_EQ(t->WaitWrite(), 0);
    const uint32_t pauses = t->GetEarlyReleasePauses();
    t->EndWrite();
    EXPECT_EQ(t->GetHeldLock(), tltWrite);
    EXPECT_EQ(t->GetEarlyReleasePauses(), pauses);
    t->CheckUnlock(platform::GetTickCount() + 1000);
  }
}

TEST_F(TableProcessTest, ARecordLockedInOneProcessIsRefusedInTheOther) {
  MakeTable(6);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] {
              c = OpenInChild(Dir.Path);
              return c->Table && c->Table->CheckEdit(4, nullptr) == 0 ? 0 : 1;
            },
                        [&](int) { return c->Table->EndEdit(4) == 0 ? 0 : 1; }),
            0);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  Session->Services->RecordLockWait = 0;
  EXPECT_EQ(t->CheckEdit(4, nullptr), -105);
  EXPECT_EQ(t->GetRecordLockCount(), 0);
  ASSERT_EQ(t->CheckEdit(5, nullptr), 0);
  EXPECT_EQ(t->EndEdit(5), 0);
  ASSERT_EQ(child.Ask('e'), 0);
  EXPECT_EQ(t->CheckEdit(4, nullptr), 0);
  t->EndEdit(4);
}

TEST_F(TableProcessTest, TwoEditsOfOneSessionKeepOtherProcessesFromBoth) {
  MakeTable(6);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int command) -> int {
                          c->Session->Services->RecordLockWait = 0;
                          if (command == 'w') {
                            const int16_t r = c->Table->CheckWrite();
                            if (r == 0) c->Table->EndWrite();
                            return r == 0 ? 0 : -r;
                          }
                          const int16_t r = c->Table->CheckEdit(command, nullptr);
                          if (r == 0) c->Table->EndEdit(command);
                          return r == 0 ? 0 : -r;
                        }),
            0);
  // One record lock is all the lock file holds for a session and table;
  // the second edit holds the write lock while both are open.
  ASSERT_EQ(t->CheckEdit(2, nullptr), 0);
  ASSERT_EQ(t->CheckEdit(3, nullptr), 0);
  EXPECT_EQ(child.Ask(3), 105);
  EXPECT_EQ(child.Ask('w'), 104);
  t->EndEdit(3);
  t->CheckUnlock(platform::GetTickCount() + 1000);
  // Back to one edit: its record lock is enough, the table is free again.
  EXPECT_EQ(child.Ask(3), 0);
  EXPECT_EQ(child.Ask(2), 105);
  t->EndEdit(2);
  EXPECT_EQ(child.Ask(2), 0);
}

TEST_F(TableProcessTest, ARecordMovedByADeleteIsFollowedByTheOtherProcess) {
  MakeTable(10);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  Recorder recorder;
  t->AddAccessor(&recorder);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) {
                          std::vector<uint8_t> record(std::size_t(c->Table->GetRecordSize()), 0);
                          const int16_t r = c->Table->DeleteRecord(record, 3);
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return r == 0 ? 0 : 1;
                        }),
            0);
  ASSERT_EQ(child.Ask('d'), 0);
  EXPECT_EQ(t->CheckUpdate(), 1);
  EXPECT_EQ(recorder.Events, std::vector<std::string>{"deleted 3/10"});
  const std::vector<TRow> rows = Rows(*t);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[2], Baseline[9]);
  t->RemoveAccessor(&recorder);
}

// Deletes made under one write lock in the other process, the last one of
// the last record (which moves nothing), are followed move by move once
// the lock is given back.
TEST_F(TableProcessTest, RecordsMovedByDeletesUnderOneWriteLockAreFollowedInTurn) {
  MakeTable(10);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  Recorder recorder;
  t->AddAccessor(&recorder);
  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) {
                          std::vector<uint8_t> record(std::size_t(c->Table->GetRecordSize()), 0);
                          int16_t r = c->Table->CheckWrite();
                          for (const int32_t n : {2, 3, 5, 7})
                            if (r == 0) r = c->Table->DeleteRecord(record, n);
                          c->Table->EndWrite();
                          c->Table->CheckUnlock(platform::GetTickCount() + 1000);
                          return r == 0 ? 0 : 1;
                        }),
            0);
  ASSERT_EQ(child.Ask('d'), 0);
  EXPECT_EQ(t->CheckUpdate(), 1);
  EXPECT_EQ(recorder.Events, (std::vector<std::string>{"deleted 2/10", "deleted 3/9", "deleted 5/8", "deleted 7/0"}));
  const std::vector<TRow> rows = Rows(*t);
  ASSERT_EQ(rows.size(), 6u);
  const std::size_t from[] = {0, 9, 8, 3, 7, 5};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], Baseline[from[i]]) << i;
  t->RemoveAccessor(&recorder);
}

// What a session must find after taking the read lock when records 1 to
// `last` were appended, each with the code of its number: the count, every
// record through the code index in order, and the memo and blob of each.
// Answers 0, or the first thing found wrong (the child can only answer a
// byte).
int FindsEveryRecord(TBmxTable& t, int32_t last) {
  if (t.WaitRead() != 0) return 10;
  int wrong = 0;
  std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
  std::vector<uint8_t> key;
  int32_t code = 0;
  if (t.GetRecordCount() != last || !t.CheckIndexOpen(1, true)) {
    wrong = 11;
  } else {
    key.resize(std::size_t(t.GetIndexFile(1)->GetStoredKeySize()));
    for (int16_t r = t.FindFirstIndexInfo(1, key.data()); r == 0 && !wrong; r = t.FindNextIndexInfo(1, key.data())) {
      ++code;
      TRow row;
      if (t.ReadRecord(GetKeyRecordNo(key.data()), record) != 0) {
        wrong = 12;
        break;
      }
      t.GetInt32(record, 2, row.Code);
      t.GetAnsiString(record, 3, row.Name);
      t.ReadMemoString(record, 4, row.Note, -1, false);
      t.ReadBlobData(record, 5, row.Data);
      if (row.Code != code) wrong = 13;
      else if (!(row == RowOf(code))) wrong = 14;
    }
    if (!wrong && code != last) wrong = 15;
  }
  t.EndRead();
  t.CheckUnlock(platform::GetTickCount() + 1000);
  return wrong;
}

TEST_F(TableProcessTest, TwoProcessesTakingTurnsSeeEachOthersRecordsAndTheirOwn) {
  MakeTable(2);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  Recorder refreshes, childRefreshes;
  t->AddAccessor(&refreshes);
  const std::unique_ptr<TBmxTable, std::function<void(TBmxTable*)>> detach(
      t, [&](TBmxTable* table) { table->RemoveAccessor(&refreshes); });
  TChildTable* c = nullptr;
  TChild child;
  // Command n: append record n, give the lock back, then find 1 to n. Its
  // own append is no change to it: the read after it rereads nothing.
  ASSERT_EQ(child.Start(
                [&] {
                  c = OpenInChild(Dir.Path);
                  if (!c->Table) return 1;
                  c->Table->AddAccessor(&childRefreshes);
                  return 0;
                },
                [&](int n) -> int {
                  TBmxTable& w = *c->Table;
                  if (Append(w, RowOf(n)) != n) return 1;
                  w.CheckUnlock(platform::GetTickCount() + 1000);
                  if (w.GetHeldLock() != tltNone) return 2;
                  const int before = childRefreshes.Refreshes;
                  if (const int wrong = FindsEveryRecord(w, n)) return wrong;
                  return childRefreshes.Refreshes == before ? 0 : 3;
                }),
            0);
  for (int32_t n = 3; n <= 14; n += 2) {
    ASSERT_EQ(Append(*t, RowOf(n)), n) << Session->Services->GetLastErrorMsg();
    t->CheckUnlock(platform::GetTickCount() + 1000);
    ASSERT_EQ(t->GetHeldLock(), tltNone);
    int before = refreshes.Refreshes;
    EXPECT_EQ(FindsEveryRecord(*t, n), 0) << "after appending " << n;
    EXPECT_EQ(refreshes.Refreshes, before) << "its own append reread after " << n;
    ASSERT_EQ(child.Ask(n + 1), 0) << "child appending " << n + 1;
    before = refreshes.Refreshes;
    EXPECT_EQ(FindsEveryRecord(*t, n + 1), 0) << "after the child appended " << n + 1;
    EXPECT_EQ(refreshes.Refreshes, before + 1) << "after the child appended " << n + 1;
  }
  // What both wrote is on disk for a process that opens the table anew.
  child.Kill();
  EXPECT_EQ(FindsEveryRecord(*t, 14), 0);
  TEngineSession fresh(Fs, "", 3);
  TBmxTable* f = fresh.Open("t", kShared);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FindsEveryRecord(*f, 14), 0);
  fresh.Close(f);
}

// The keys of index `indexNo` in a read of the table: their count, or -1
// when the index cannot be walked or its keys are out of order.
int32_t KeysOf(TBmxTable& t, uint8_t indexNo) {
  if (t.WaitRead() != 0) return -1;
  int32_t count = 0;
  if (t.CheckIndexOpen(indexNo, true)) {
    std::vector<uint8_t> key(std::size_t(t.GetIndexFile(indexNo)->GetStoredKeySize()));
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    std::string name, last;
    for (int16_t r = t.FindFirstIndexInfo(indexNo, key.data()); r == 0 && count >= 0;
         r = t.FindNextIndexInfo(indexNo, key.data())) {
      if (t.ReadRecord(GetKeyRecordNo(key.data()), record) != 0) {
        count = -1;
        break;
      }
      t.GetAnsiString(record, 3, name);
      count = name < last ? -1 : count + 1;
      last = name;
    }
  } else {
    count = -1;
  }
  t.EndRead();
  return count;
}

// An index built on a shared table is searched from the pages its build
// left in the cache, while its file is open to another process as the
// table's other files are: that process reads it, writes a key into it, and
// the builder then finds that key too.
TEST_F(TableProcessTest, AnIndexBuiltOnASharedTableIsReadFromTheCacheAndSharedWithAnotherProcess) {
  MakeTable(40);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  ASSERT_EQ(t->CreateIndex("ByName", "Name", false, 0, nullptr), 2) << Session->Services->GetLastErrorMsg();
  t->CheckUnlock(platform::GetTickCount() + 1000);
  const int64_t before = Session->Manager->GetBytesRead();
  EXPECT_EQ(KeysOf(*t, 2), 40);
  EXPECT_EQ(Session->Manager->GetBytesRead(), before) << "the built index was read from its file again";
  t->CheckUnlock(platform::GetTickCount() + 1000);

  TChildTable* c = nullptr;
  TChild child;
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) -> int {
                          TBmxTable& w = *c->Table;
                          if (KeysOf(w, 2) != 40) return 1;
                          if (Append(w, RowOf(41)) != 41) return 2;
                          if (KeysOf(w, 2) != 41) return 3;
                          w.CheckUnlock(platform::GetTickCount() + 1000);
                          return 0;
                        }),
            0);
  ASSERT_EQ(child.Ask('a'), 0);
  EXPECT_EQ(KeysOf(*t, 2), 41);
  EXPECT_EQ(FindsEveryRecord(*t, 41), 0);
}

// A writer killed after its changes reached the files, still holding the
// write lock, never gives it back: the release that tells the other
// sessions to reread never comes. Its slot, cleared by a third session
// that opens the table and so caches nothing of it, must tell them in
// its place: else a session that read the table before goes on with
// pages the files no longer hold, and writes over the dead writer's rows.
TEST_F(TableProcessTest, AWriterKilledWithItsWriteLockMakesTheOtherSessionsRereadWhatItWrote) {
  MakeTable(6);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  ASSERT_EQ(Rows(*t), Baseline);
  t->CheckUnlock(platform::GetTickCount() + 1000);
  ASSERT_EQ(t->GetHeldLock(), tltNone);
  TChildTable* c = nullptr;
  TChild child;
  // Writes row 2 anew and flushes, keeping the write lock: the clock
  // stands, so its idle release never comes.
  ASSERT_EQ(child.Start([&] { return (c = OpenInChild(Dir.Path))->Table ? 0 : 1; },
                        [&](int) -> int {
                          TBmxTable& w = *c->Table;
                          if (Replace(w, 2, RowOf(5000)) < 0) return 1;
                          if (w.Flush(false) < 0) return 2;
                          return w.GetHeldLock() == tltWrite ? 0 : 3;
                        }),
            0);
  ASSERT_EQ(child.Ask('w'), 0);
  child.Kill();
  std::vector<TRow> written = Baseline;
  written[1] = RowOf(5000);
  {
    TEngineSession third(Fs, "", 3);
    TBmxTable* f = third.Open("t", kShared);
    ASSERT_NE(f, nullptr) << third.Services->GetLastErrorMsg();
    EXPECT_EQ(Rows(*f), written);
    third.Close(f);
  }
  EXPECT_EQ(Rows(*t), written);
  // What it writes next keeps the dead writer's row.
  ASSERT_GE(Replace(*t, 3, RowOf(6000)), 0) << Session->Services->GetLastErrorMsg();
  t->CheckUnlock(platform::GetTickCount() + 1000);
  written[2] = RowOf(6000);
  TEngineSession fresh(Fs, "", 4);
  TBmxTable* f = fresh.Open("t", kShared);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Rows(*f), written);
  fresh.Close(f);
}

// A session that opens a table signs in to its lock file before the table
// is open and can take a dead writer's redo log back. Signing in must not
// free the dead writer's write lock: until the log is back, no other session
// reads the rows it never committed, nor writes over them.
TEST_F(TableProcessTest, SigningInBeforeTheTableIsOpenKeepsADeadWritersLockUntilItsLogIsBack) {
  MakeTable(6);
  TBmxTable* t = Session->Open("t", kShared);
  ASSERT_NE(t, nullptr);
  t->SetEarlyReleaseOdds(0);
  Session->Services->RecordLockWait = 0;
  TChildTable* c = nullptr;
  TChild child;
  // Row 2 changed inside a transaction and flushed: the files hold it, the
  // redo log holds what takes it back.
  ASSERT_EQ(child.Start(
                [&] {
                  c = OpenInChild(Dir.Path);
                  if (!c->Table) return 1;
                  c->Session->Services->SetIsolationLevel(tilReadCommited);
                  return 0;
                },
                [&](int) -> int {
                  TBmxTable& w = *c->Table;
                  if (Replace(w, 2, RowOf(5000)) < 0) return 1;
                  if (w.Flush(false) < 0) return 2;
                  return w.GetHeldLock() == tltWrite ? 0 : 3;
                }),
            0);
  ASSERT_EQ(child.Ask('w'), 0);
  child.Kill();
  ASSERT_TRUE(Fs.FileExists("t.tra"));

  // The first step of an opening: a slot in the lock file, with a take-over
  // that cannot run yet, as for a table that is not open.
  TMrvOSFileSystem openerFs;
  openerFs.SetBaseDirectory(Dir.Path);
  auto opener = std::make_unique<TBmxLockFile>(openerFs);
  opener->SetConnection(3, 0, "opener");
  opener->SetOnHijack([] { return false; });
  opener->LogIn(t->GetLockFileBaseName(), false);
  EXPECT_TRUE(opener->GetTakeBackOwed());
  EXPECT_EQ(opener->GetHeldLock(), tltWrite);

  // Meanwhile the other session is refused, neither reading the dead
  // writer's row nor writing beside it.
  EXPECT_LT(t->WaitRead(), 0);
  EXPECT_LT(Replace(*t, 3, RowOf(6000)), 0);
  Session->Services->ClearLastError();

  // An opening that ends before its take-back leaves the lock held as a
  // dead writer's: the next session with the table open takes the log back.
  opener.reset();
  ASSERT_TRUE(Fs.FileExists("t.tra"));
  EXPECT_EQ(Rows(*t), Baseline);
  EXPECT_FALSE(Fs.FileExists("t.tra"));
  ASSERT_GE(Replace(*t, 3, RowOf(6000)), 0) << Session->Services->GetLastErrorMsg();
  t->CheckUnlock(platform::GetTickCount() + 1000);
  std::vector<TRow> written = Baseline;
  written[2] = RowOf(6000);
  TEngineSession fresh(Fs, "", 4);
  TBmxTable* f = fresh.Open("t", kShared);
  ASSERT_NE(f, nullptr) << fresh.Services->GetLastErrorMsg();
  EXPECT_EQ(Rows(*f), written);
  fresh.Close(f);
}

// An opening reads the table under a read lock, gives the lock back, opens
// the parent tables of its rules and then looks for a redo log to take
// back; when another session holds the table just then, the log stays and
// the lock file was read once more. Another session that commits while the
// parent tables open (here, from the opening's own call for one) has
// changed the table since the opening read it: the opening's next lock
// reads the table again, whatever the lock file said at the refused
// take-back, and finds the committed rows; a row it adds goes after them.
TEST_F(TableProcessTest, AnOpeningOvertakenByACommitReadsItAtItsNextLock) {
  struct TCase {
    const char* What;
    // The other session goes on in a transaction of its own (which logs
    // its changes and keeps the table write-locked), else it reads the
    // table, keeping the read lock, beside a log whose deletion was
    // refused and that was cut to its header.
    bool NextTransaction;
    // The opener's first act after the opening: a row added, else a read.
    bool OpenerWrites;
  };
  const TCase cases[] = {
      {"a reader holds the table beside a log left empty; the opener reads", false, false},
      {"a reader holds the table beside a log left empty; the opener adds a row", false, true},
      {"the writer's next transaction holds it with its log; the opener reads", true, false},
      {"the writer's next transaction holds it with its log; the opener adds a row", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Session.reset();
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path)) std::filesystem::remove(entry.path());
    Session = std::make_unique<TEngineSession>(Fs, "", 1);
    std::vector<TTableColumn> columns = kColumns;
    columns.push_back({"Ref", 16});
    ASSERT_EQ(Session->Create("p", 5, {{"Id", 9, 1}, {"Code", 16}}, {new TBmxCandidateKeyDef("", "Code", true)}), 0);
    ASSERT_EQ(Session->Create("t", 5, columns, {}, {new TBmxForeignKeyDef("ToP", "Ref", "p", "Code", traNone, traNone)}),
              0);
    std::vector<TRow> expected;
    {
      TBmxTable* t = Session->Open("t", kShared | bmxtable::RightExclusive);
      ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
      for (int32_t i = 1; i <= 6; ++i) ASSERT_GT(Append(*t, RowOf(i)), 0);
      expected = Rows(*t);
      Session->Close(t);
      Session->Close(Session->Find("p"));
    }
    TEngineSession other(Fs, "", 2);
    TBmxTable* w = other.Open("t", kShared);
    ASSERT_NE(w, nullptr) << other.Services->GetLastErrorMsg();
    w->SetEarlyReleaseOdds(0);
    if (!c.NextTransaction) {
      // As a commit leaves its log when another handle has it open at the
      // deletion: cut to its header. Made after the other session opened
      // the table, whose opening would have removed it.
      const uint8_t header[8] = {0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0};
      const int32_t log = Fs.CreateFile("t.tra");
      ASSERT_GE(log, 0);
      ASSERT_EQ(Fs.FileWrite(log, 0, header, 8), 8);
      Fs.CloseFile(log);
    }
    expected[2] = RowOf(3003);
    expected.push_back(RowOf(77));
    if (c.NextTransaction) expected[3] = RowOf(4004);

    TEngineSession reader(Fs, "", 3);
    reader.Services->RecordLockWait = 0;
    bool acted = false;
    reader.Shell.BeforeOpen = [&](const std::string& table) {
      if (table != "p" || acted) return;
      acted = true;
      // A commit: row 3 changed and a row added, written out when the
      // write lock ends, the lock given back once idle.
      ASSERT_GE(Replace(*w, 3, RowOf(3003)), 0) << other.Services->GetLastErrorMsg();
      ASSERT_GT(Append(*w, RowOf(77)), 0) << other.Services->GetLastErrorMsg();
      w->CheckUnlock(platform::GetTickCount() + 1000);
      ASSERT_EQ(w->GetHeldLock(), tltNone);
      if (c.NextTransaction) {
        other.Services->SetIsolationLevel(tilReadCommited);
        ASSERT_GE(Replace(*w, 4, RowOf(4004)), 0) << other.Services->GetLastErrorMsg();
        ASSERT_EQ(w->GetHeldLock(), tltWrite);
      } else {
        ASSERT_EQ(w->WaitRead(), 0);
      }
      ASSERT_TRUE(Fs.FileExists("t.tra"));
    };
    TBmxTable* r = reader.Open("t", kShared);
    ASSERT_TRUE(acted);
    ASSERT_NE(r, nullptr) << reader.Services->GetLastErrorMsg();
    r->SetEarlyReleaseOdds(0);
    // The other session ends what holds the table: its transaction commits
    // (raising the counter once more), or its read ends (leaving it).
    if (c.NextTransaction) {
      ASSERT_EQ(w->CommitModifications(), 0);
      other.Services->SetIsolationLevel(tilNone);
      ASSERT_EQ(w->EndWrite(), 0);
    } else {
      w->EndRead();
    }
    w->CheckUnlock(platform::GetTickCount() + 1000);
    ASSERT_EQ(w->GetHeldLock(), tltNone);

    if (c.OpenerWrites) {
      // A row added from what the opening read would go where the row
      // committed meanwhile stands.
      ASSERT_GT(Append(*r, RowOf(88)), 0) << reader.Services->GetLastErrorMsg();
      r->CheckUnlock(platform::GetTickCount() + 1000);
      expected.push_back(RowOf(88));
      TEngineSession fresh(Fs, "", 4);
      TBmxTable* f = fresh.Open("t", kShared);
      ASSERT_NE(f, nullptr) << fresh.Services->GetLastErrorMsg();
      EXPECT_EQ(Rows(*f), expected);
      fresh.Close(f);
    } else {
      ASSERT_EQ(r->WaitRead(), 0) << reader.Services->GetLastErrorMsg();
      EXPECT_EQ(Rows(*r), expected);
      r->EndRead();
    }
    reader.Close(r);
    other.Close(w);
  }
}

// A transaction at the dirty-read level gives its write lock back for a
// read lock once idle, its changes flushed to the files and its redo log
// kept. Killed then, its slot holds only the read lock, yet its log must be
// taken back before anyone reads the row it never committed.
class DeadDirtyReadTest : public TableProcessTest {
protected:
  void SetUp() override {
    MakeTable(6);
    T = Session->Open("t", kShared);
    ASSERT_NE(T, nullptr);
    T->SetEarlyReleaseOdds(0);
    Session->Services->RecordLockWait = 0;
    ASSERT_EQ(Rows(*T), Baseline);
    T->CheckUnlock(platform::GetTickCount() + 1000);
    ASSERT_EQ(T->GetHeldLock(), tltNone);
  }
  // beforeKill runs while the child still lives, holding its read lock.
  void KillADirtyReadWriter(const std::function<void()>& beforeKill = {}) {
    TChildTable* c = nullptr;
    TChild child;
    ASSERT_EQ(child.Start(
                  [&] {
                    c = OpenInChild(Dir.Path);
                    if (!c->Table) return 1;
                    c->Session->Services->SetIsolationLevel(tilDirtyRead);
                    return 0;
                  },
                  [&](int) -> int {
                    TBmxTable& w = *c->Table;
                    if (Replace(w, 2, RowOf(5000)) < 0) return 1;
                    w.CheckUnlock(platform::GetTickCount() + 1000);
                    return w.GetHeldLock() == tltRead ? 0 : 2;
                  }),
              0);
    ASSERT_EQ(child.Ask('w'), 0);
    if (beforeKill) beforeKill();
    child.Kill();
    ASSERT_TRUE(Fs.FileExists("t.tra"));
  }
  // The table as this session reads it: the dead session's row taken back
  // whole, its log gone, and the table written on from there.
  void ExpectTakenBack() {
    EXPECT_EQ(Rows(*T), Baseline) << Session->Services->GetLastErrorMsg();
    EXPECT_FALSE(Fs.FileExists("t.tra"));
    ASSERT_GE(Replace(*T, 3, RowOf(6000)), 0) << Session->Services->GetLastErrorMsg();
    T->CheckUnlock(platform::GetTickCount() + 1000);
    std::vector<TRow> written = Baseline;
    written[2] = RowOf(6000);
    TEngineSession fresh(Fs, "", 5);
    TBmxTable* f = fresh.Open("t", kShared);
    ASSERT_NE(f, nullptr) << fresh.Services->GetLastErrorMsg();
    EXPECT_EQ(Rows(*f), written);
    fresh.Close(f);
  }
  TBmxTable* T = nullptr;
};

// A session closing its table meets the dead slot in its last scan, with
// nothing open to take the log back: the slot must keep the table locked.
TEST_F(DeadDirtyReadTest, ASessionLoggingOutLeavesTheLogForOneThatCanTakeItBack) {
  TEngineSession second(Fs, "", 3);
  TBmxTable* s = second.Open("t", kShared);
  ASSERT_NE(s, nullptr);
  s->CheckUnlock(platform::GetTickCount() + 1000);
  KillADirtyReadWriter();
  second.Close(s);
  ExpectTakenBack();
}

// A session signing in before its table is open takes the dead session's
// lock over as a write lock, and holds it until its opening took the log
// back; an opening that ends before leaves it to the next session.
TEST_F(DeadDirtyReadTest, ASessionSigningInTakesTheLockOverUntilTheLogIsBack) {
  KillADirtyReadWriter();
  TMrvOSFileSystem openerFs;
  openerFs.SetBaseDirectory(Dir.Path);
  auto opener = std::make_unique<TBmxLockFile>(openerFs);
  opener->SetConnection(3, 0, "opener");
  opener->SetOnHijack([] { return false; });
  opener->LogIn(T->GetLockFileBaseName(), false);
  EXPECT_TRUE(opener->GetTakeBackOwed());
  EXPECT_EQ(opener->GetHeldLock(), tltWrite);
  EXPECT_LT(T->WaitRead(), 0);
  Session->Services->ClearLastError();
  opener.reset();
  ASSERT_TRUE(Fs.FileExists("t.tra"));
  ExpectTakenBack();
}

// A whole opening by another session takes the log back itself, also while
// a live session reads, which keeps the opening from the write lock.
TEST_F(DeadDirtyReadTest, AnotherSessionsOpeningTakesTheLogBack) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "beside a live reader" : "alone");
    KillADirtyReadWriter([&] {
      if (reader) {
        ASSERT_EQ(T->WaitRead(), 0);
      }
    });
    {
      TEngineSession third(Fs, "", 3);
      TBmxTable* f = third.Open("t", kShared);
      ASSERT_NE(f, nullptr) << third.Services->GetLastErrorMsg();
      EXPECT_FALSE(Fs.FileExists("t.tra"));
      EXPECT_EQ(Rows(*f), Baseline);
      third.Close(f);
    }
    if (reader) T->EndRead();
    T->CheckUnlock(platform::GetTickCount() + 1000);
    EXPECT_EQ(Rows(*T), Baseline);
    T->CheckUnlock(platform::GetTickCount() + 1000);
  }
  ExpectTakenBack();
}

// The number of kill points tried; TESS_SOAK_ROUNDS asks for more.
int KillRounds() {
  const char* soak = std::getenv("TESS_SOAK_ROUNDS");
  return soak ? std::max(1, std::atoi(soak)) : 4;
}

TEST_F(TableProcessTest, AWriterKilledInsideATransactionIsTakenBackByTheNextOpener) {
  std::mt19937 random(4711);
  for (int round = 0; round < KillRounds(); ++round) {
    Session.reset();
    for (const char* name : {"t.dat", "t.mmo", "t.blb", "t.net", "t.mov", "t.tra", "t.jnl", "t!sys_Inr.ind", "t!ByCode.ind"})
      Fs.DeleteFile(name);
    Session = std::make_unique<TEngineSession>(Fs, "", 1);
    MakeTable(20);
    TChildTable* c = nullptr;
    std::mt19937 work(random());
    int step = 0;
    TChild child;
    ASSERT_EQ(child.Start(
                  [&] {
                    c = OpenInChild(Dir.Path);
                    if (!c->Table) return 1;
                    c->Session->Services->SetIsolationLevel(tilReadCommited);
                    return 0;
                  },
                  [&](int) {
                    // One change of the transaction per command: appends,
                    // replaces with new memo and blob values, deletes, and
                    // now and then a flush that writes redo entries.
                    TBmxTable& w = *c->Table;
                    const uint32_t what = work() % 7;
                    const int32_t count = w.GetRecordCount();
                    int16_t r = 0;
                    if (what < 2 || count < 3) {
                      r = Append(w, RowOf(1000 + step));
                    } else if (what < 4) {
                      r = Replace(w, 1 + int32_t(work() % uint32_t(count)), RowOf(5000 + step));
                    } else if (what < 6) {
                      std::vector<uint8_t> record(std::size_t(w.GetRecordSize()), 0);
                      r = w.DeleteRecord(record, 1 + int32_t(work() % uint32_t(count)));
                    } else {
                      r = w.Flush(false);
                    }
                    ++step;
                    return r < 0 ? 1 : 0;
                  }),
              0);
    // Every other round the next user has the table open already and takes
    // over when it next asks for a lock; else it opens the table after.
    const bool openBefore = round % 2 == 1;
    TBmxTable* t = openBefore ? Session->Open("t", kShared) : nullptr;
    if (openBefore) {
      ASSERT_NE(t, nullptr);
      t->SetEarlyReleaseOdds(0);
    }
    const int steps = 1 + int(random() % 60);
    for (int i = 0; i < steps; ++i) ASSERT_EQ(child.Ask('s'), 0) << "step " << i;
    child.Kill();
    if (openBefore) {
      ASSERT_EQ(t->WaitRead(), 0) << Session->Services->GetLastErrorMsg();
      t->EndRead();
    } else {
      t = Session->Open("t", kShared);
    }
    ASSERT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
    EXPECT_EQ(Rows(*t), Baseline) << "round " << round << " after " << steps << " steps";
    EXPECT_FALSE(Fs.FileExists("t.tra"));
    EXPECT_FALSE(Fs.FileExists("t.jnl"));
    testing::TTestRelation report(Session->Services.get(), Session->Manager, Session->Session, "CheckResults", 5,
                                  {{"TableName", bctString, 40},
                                   {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                   {"ObjectName", bctString, 40},
                                   {"Severity", bctByte},
                                   {"Description", bctString, 255}},
                                  "");
    EXPECT_EQ(t->Check(&report), 0);
    EXPECT_TRUE(report.Records.empty()) << "round " << round;
    Session->Close(t);
  }
}

}  // namespace
}  // namespace brenmox
