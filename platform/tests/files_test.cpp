/*
 * Exercises Windows-style file behaviour on Linux: byte-range locks, share modes, creation modes,
 * error codes, 64-bit positions, names that ignore case, and directory calls. A test builds its
 * files in a ScratchDir, acts through File or the free functions, then compares the result and
 * GetLastError, which has to be read before another call can change it. Conflicts are tried
 * between handles of one process and against other processes: RunInChild brings back a number the
 * child computes, while HolderProcess keeps a file open until Kill. Tests that need a second user
 * skip themselves when none is found.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <atomic>

#include "platform/lasterror.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"

namespace platform {
namespace {

using testing::BecomeUser;
using testing::FindUnprivilegedUser;
using testing::HolderProcess;
using testing::RunInChild;
using testing::ScopedEnv;
using testing::ScratchDir;

// Reads through a plain stream instead of File, so the check asks for no share mode and shows what
// is really stored. A file that cannot be opened reads as an empty string, the same as an empty
// file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The defaults deny nothing, so several handles can be open on one path. A failed open is recorded
// with EXPECT because ASSERT works only in functions returning void; the caller then goes on with
// a File that is not open.
File OpenOrFail(const std::string& path, FileAccess access = FileAccess::ReadWrite,
                FileShare share = FileShare::DenyNone) {
  File f;
  EXPECT_TRUE(f.Open(path, access, FileCreation::OpenExisting, share)) << path << " error " << GetLastError();
  return f;
}

// ---------------------------------------------------------------- locks

TEST(FilesLocks, TwoHandlesOfOneProcessConflict) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "data");
  File a = OpenOrFail(path), b = OpenOrFail(path);

  // Arguments are offset and length. This lock covers bytes 100 to 109, so 105 to 114 overlaps it
  // and 110 to 119 does not. The file has only four bytes; ranges may lie beyond its end.
  ASSERT_TRUE(a.Lock(100, 10));
  EXPECT_FALSE(b.Lock(105, 10));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(b.Lock(110, 10));  // adjacent, not overlapping
  EXPECT_TRUE(b.IsRangeLockedByOther(100, 1));
  EXPECT_FALSE(a.IsRangeLockedByOther(100, 10));  // its own lock is no stranger's

  // Shared locks coexist but keep exclusive ones out.
  ASSERT_TRUE(a.Lock(200, 10, LockKind::Shared));
  EXPECT_TRUE(b.Lock(200, 10, LockKind::Shared));
  // The question is asked for a given kind of lock: the shared lock of a stands in the way of an
  // exclusive request but not of a shared one.
  EXPECT_TRUE(b.IsRangeLockedByOther(200, 10, LockKind::Exclusive));
  EXPECT_FALSE(b.IsRangeLockedByOther(200, 10, LockKind::Shared));
  File c = OpenOrFail(path);
  // c holds nothing itself; it is the shared locks of a and b that keep it out, even for a single
  // byte in the middle.
  EXPECT_FALSE(c.Lock(205, 1, LockKind::Exclusive));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
}

TEST(FilesLocks, ALockIsNotReentrantForItsOwnHandle) {
  ScratchDir dir;
  File a = OpenOrFail(dir.Write("t.db"));
  ASSERT_TRUE(a.Lock(0, 10));
  // The same range, a partial overlap, the last held byte alone, and a range around the whole
  // lock. Asking for a shared lock does not help against the handle's own exclusive one.
  for (auto [offset, length, kind] : {std::tuple{0, 10, LockKind::Exclusive}, {5, 10, LockKind::Exclusive},
                                      {9, 1, LockKind::Shared}, {0, 100, LockKind::Shared}}) {
    SetLastError(0);
    EXPECT_FALSE(a.Lock(offset, length, kind)) << offset << "+" << length;
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  }
  // Two of the refused requests also covered bytes 10 to 14. This success shows that they left no
  // partial lock behind.
  EXPECT_TRUE(a.Lock(10, 5));
}

TEST(FilesLocks, UnlockNeedsTheExactRangeThatIsHeld) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db");
  File a = OpenOrFail(path), b = OpenOrFail(path);
  EXPECT_FALSE(a.Unlock(0, 10));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

  ASSERT_TRUE(a.Lock(0, 10));
  // A lock is released whole or not at all, so a part of a held range counts as not locked.
  EXPECT_FALSE(a.Unlock(0, 5));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(b.Unlock(0, 10));  // held, but not by b
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);

  EXPECT_TRUE(a.Unlock(0, 10));
  EXPECT_FALSE(a.Unlock(0, 10));
  EXPECT_TRUE(b.Lock(0, 10));
}

TEST(FilesLocks, RefusesRangesOutsideTheLockableSpace) {
  ScratchDir dir;
  File a = OpenOrFail(dir.Write("t.db"));
  // Lockable bytes run from 0 up to, but not including, kShareSentinelBase. The range of 2 starts
  // on the last lockable byte and ends one too far; for INT64_MAX plus 1 the end itself overflows.
  // Empty and negative ranges are refused as well.
  const std::pair<int64_t, int64_t> ranges[] = {
      {0, 0}, {-1, 5}, {10, -1}, {kShareSentinelBase, 1}, {kShareSentinelBase - 1, 2}, {INT64_MAX, 1}};
  for (auto [offset, length] : ranges) {
    SetLastError(0);
    EXPECT_FALSE(a.Lock(offset, length)) << offset << "+" << length;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The last lockable byte, to pin the limit from the inside.
  EXPECT_TRUE(a.Lock(kShareSentinelBase - 1, 1));
  EXPECT_TRUE(a.Lock(int64_t{1} << 40, 4096));  // far beyond the end of the file
}

TEST(FilesLocks, LocksGoWithTheHandleWhenMovedAndEndWithIt) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db");
  File a = OpenOrFail(path), b = OpenOrFail(path);
  ASSERT_TRUE(a.Lock(0, 10));
  File moved = std::move(a);
  EXPECT_FALSE(a.IsOpen());
  // The lock must still stand after the move, although the handle that took it is no longer open.
  EXPECT_FALSE(b.Lock(0, 10));
  EXPECT_TRUE(moved.Unlock(0, 10));
  ASSERT_TRUE(moved.Lock(0, 10));
  // Assigning an empty File drops the file that moved held. Its lock goes too, without an Unlock,
  // and b can take the range.
  moved = File();
  EXPECT_TRUE(b.Lock(0, 10));
}

TEST(FilesLocks, AnotherProcessSeesALockAndCannotTakeIt) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "data");
  File a = OpenOrFail(path);
  ASSERT_TRUE(a.Lock(1000, 1));
  // The child reports in bits: 1 for seeing the lock, 2 for being refused with a lock violation, 4
  // for getting the free byte next to it. The expected sum is 7; 100 means that it could not open
  // the file.
  const int seen = RunInChild([&] {
    File own;
    if (!own.Open(path, FileAccess::ReadWrite, FileCreation::OpenExisting)) return 100;
    int result = own.IsRangeLockedByOther(1000, 1) ? 1 : 0;
    if (!own.Lock(1000, 1) && GetLastError() == ERROR_LOCK_VIOLATION) result |= 2;
    if (own.Lock(1001, 1)) result |= 4;
    return result;
  });
  EXPECT_EQ(seen, 1 | 2 | 4);
}

TEST(FilesLocks, ALockVanishesWhenItsProcessIsKilled) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "data");
  HolderProcess holder;
  // A result of 0 says that the lock is in place, which the probes below depend on. 1 stands for a
  // failed open and 2 for a failed lock.
  ASSERT_EQ(holder.Start([&] {
              static File held;  // kept until the process is killed
              if (!held.Open(path, FileAccess::ReadWrite, FileCreation::OpenExisting)) return 1;
              return held.Lock(2000, 10) ? 0 : 2;
            }),
            0);

  File probe = OpenOrFail(path);
  EXPECT_TRUE(probe.IsRangeLockedByOther(2000, 10));
  EXPECT_FALSE(probe.Lock(2005, 1));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

  // The holder gets no chance to unlock or close. The next lines check at once, so Kill must not
  // return before the locks of the process are gone.
  holder.Kill();
  EXPECT_FALSE(probe.IsRangeLockedByOther(2000, 10));
  EXPECT_TRUE(probe.Lock(2000, 10));
}

// ---------------------------------------------------------------- share modes

struct ShareCase {
  // Access is what a handle does itself; share is what it refuses to let others do while it is
  // open.
  FileAccess firstAccess;
  FileShare firstShare;
  FileAccess secondAccess;
  FileShare secondShare;
  // Whether the second open succeeds while the first handle is still open.
  bool together;
};

// Prints a case in failure messages. The arrays are indexed by enum value, so their order must
// follow the enumerators, and a new enumerator needs a string here or the index runs past the end.
std::ostream& operator<<(std::ostream& os, const ShareCase& c) {
  const char* access[] = {"Read", "Write", "ReadWrite"};
  const char* share[] = {"DenyNone", "DenyRead", "DenyWrite", "DenyAll"};
  return os << access[int(c.firstAccess)] << "/" << share[int(c.firstShare)] << " then "
            << access[int(c.secondAccess)] << "/" << share[int(c.secondShare)];
}

using A = FileAccess;
using S = FileShare;
// Two handles go together when neither denies what the other does, and the check works both ways.
// Write/DenyNone then Read/DenyWrite fails because the first handle already writes, though it
// denies nothing. Read/DenyRead then Write/DenyNone succeeds because the second handle does not
// read.
const ShareCase kShareCases[] = {
    {A::ReadWrite, S::DenyAll, A::Read, S::DenyNone, false},
    {A::ReadWrite, S::DenyAll, A::Write, S::DenyNone, false},
    {A::Read, S::DenyAll, A::Read, S::DenyNone, false},
    {A::Read, S::DenyNone, A::Read, S::DenyAll, false},
    {A::Read, S::DenyNone, A::Read, S::DenyNone, true},
    {A::ReadWrite, S::DenyNone, A::ReadWrite, S::DenyNone, true},
    {A::Read, S::DenyWrite, A::Write, S::DenyNone, false},
    {A::Read, S::DenyWrite, A::ReadWrite, S::DenyNone, false},
    {A::Read, S::DenyWrite, A::Read, S::DenyNone, true},
    {A::Read, S::DenyWrite, A::Read, S::DenyWrite, true},
    {A::Write, S::DenyNone, A::Read, S::DenyWrite, false},
    {A::Read, S::DenyNone, A::ReadWrite, S::DenyWrite, true},
    {A::Read, S::DenyRead, A::Read, S::DenyNone, false},
    {A::Read, S::DenyRead, A::Write, S::DenyNone, true},
    {A::Write, S::DenyRead, A::Write, S::DenyWrite, false},
    {A::Write, S::DenyNone, A::Write, S::DenyRead, true},
};

// Empty on purpose: it only ties the test below to ShareCase as its parameter type.
class FilesShareModes : public ::testing::TestWithParam<ShareCase> {};

TEST_P(FilesShareModes, SecondOpenIsAllowedOnlyWhenBothModesAgree) {
  const ShareCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "content");
  File first;
  ASSERT_TRUE(first.Open(path, c.firstAccess, FileCreation::OpenExisting, c.firstShare));
  File second;
  SetLastError(0);
  EXPECT_EQ(second.Open(path, c.secondAccess, FileCreation::OpenExisting, c.secondShare), c.together);
  if (!c.together) {
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The refusal lasts only as long as the first handle.
    first.Close();
    EXPECT_TRUE(second.Open(path, c.secondAccess, FileCreation::OpenExisting, c.secondShare));
  }
}

// Each row of kShareCases becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Table, FilesShareModes, ::testing::ValuesIn(kShareCases));

TEST(FilesShare, RacingExclusiveOpenersNeverHoldTheFileTogether) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "content");
  std::atomic<int> holders{0}, overlaps{0}, opens{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        File f;
        // Being refused is the normal outcome of losing the race, so it is skipped and not counted
        // as a failure.
        if (!f.Open(path, FileAccess::ReadWrite, FileCreation::OpenExisting, FileShare::DenyAll)) continue;
        // The count goes up only while the file is held and comes down before f closes at the end
        // of the turn. Any value but 1 therefore means two DenyAll holders at once. If f were
        // closed before the decrement, another thread could get in between and look like an
        // overlap.
        if (++holders != 1) ++overlaps;
        ++opens;
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Without this the test would also pass if no thread ever managed to open the file.
  EXPECT_GT(opens.load(), 0);
}

TEST(FilesShare, AnotherProcessHonoursTheShareMode) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "content");
  File mine;
  ASSERT_TRUE(mine.Open(path, FileAccess::ReadWrite, FileCreation::OpenExisting, FileShare::DenyWrite));
  // Bit 1 says that a writer was refused with a sharing violation, bit 2 that a reader got in.
  // DenyWrite bars the first and not the second, so 3 is expected.
  const int seen = RunInChild([&] {
    int result = 0;
    File writer;
    if (!writer.Open(path, FileAccess::Write, FileCreation::OpenExisting) &&
        GetLastError() == ERROR_SHARING_VIOLATION)
      result |= 1;
    File reader;
    if (reader.Open(path, FileAccess::Read, FileCreation::OpenExisting)) result |= 2;
    return result;
  });
  EXPECT_EQ(seen, 1 | 2);
}

TEST(FilesShare, RefusedCreateAlwaysLeavesTheContentAlone) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "precious");
  File holder;
  ASSERT_TRUE(holder.Open(path, FileAccess::Read, FileCreation::OpenExisting, FileShare::DenyWrite));
  File replacer;
  // CreateAlways empties an existing file, so the share check has to come before the truncation.
  // In the other order the open would fail and the content would be lost all the same.
  EXPECT_FALSE(replacer.Open(path, FileAccess::ReadWrite, FileCreation::CreateAlways));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadAll(path), "precious");
}

TEST(FilesShare, OneFileUnderTwoSpellingsIsStillOneFile) {
  ScratchDir dir;
  dir.Write("Data/Table.DB", "x");
  File first;
  ASSERT_TRUE(first.Open(dir / "Data/Table.DB", FileAccess::ReadWrite, FileCreation::OpenExisting,
                         FileShare::DenyAll));
  File second;
  // Different case and backslashes lead to the same file, so the conflict must be found by the
  // file and not by comparing path texts.
  EXPECT_FALSE(second.Open(dir.Path + "\\DATA\\table.db", FileAccess::Read, FileCreation::OpenExisting));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST(FilesShare, DeleteAndRenameOfAnOpenFileAreRefused) {
  ScratchDir dir;
  const std::string path = dir.Write("open.db", "x");
  File reader = OpenOrFail(path, FileAccess::Read);

  // The reader denies nothing to others, yet merely being open is enough to protect the name.
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(RenameFile(path, dir / "moved.db"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(FileExists(path));

  reader.Close();
  EXPECT_TRUE(RenameFile(path, dir / "moved.db"));
  EXPECT_TRUE(DeleteFile(dir / "MOVED.DB"));
  EXPECT_FALSE(FileExists(dir / "moved.db"));
}

TEST(FilesShare, DeleteIsRefusedWhileAnotherProcessHasTheFileOpen) {
  ScratchDir dir;
  const std::string path = dir.Write("open.db", "x");
  HolderProcess holder;
  ASSERT_EQ(holder.Start([&] {
              // Static, so that the handle outlives the callback; a local one would close on
              // return and the delete would go through.
              static File held;
              return held.Open(path, FileAccess::Read, FileCreation::OpenExisting) ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  holder.Kill();
  EXPECT_TRUE(DeleteFile(path));
}

TEST(FilesShare, AHolderRemovesTheNameOnlyWhenNobodyElseHasTheFileOpen) {
  ScratchDir dir;
  const std::string path = dir.Write("held.net", "old");
  File holder = OpenOrFail(path);
  // This lock is taken to see, further down, whether it stays with the file once the name is gone.
  ASSERT_TRUE(holder.Lock(0, 4));
  {
    // A second handle in the same process blocks the removal; it closes at the end of this block,
    // so that the next obstacle is the other process alone.
    File other = OpenOrFail(path, FileAccess::Read);
    EXPECT_FALSE(holder.RemoveName());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(FileExists(path));
  }
  HolderProcess elsewhere;
  ASSERT_EQ(elsewhere.Start([&] {
              static File held;
              return held.Open(path, FileAccess::Read, FileCreation::OpenExisting) ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(holder.RemoveName());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  elsewhere.Kill();

  // 1 means that the path still leads to the file of this handle, 0 that it does not.
  EXPECT_EQ(holder.IsStillNamed(), 1);
  ASSERT_TRUE(holder.RemoveName());
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(holder.IsStillNamed(), 0);
  // The holder keeps its file and its lock; a new file under the name is
  // another file, free of both.
  EXPECT_EQ(holder.WriteAt(0, "new", 3), 3);
  File fresh;
  ASSERT_TRUE(fresh.Open(path, FileAccess::ReadWrite, FileCreation::CreateNew));
  // The same range that holder still has locked. Getting it shows that locks belong to the file
  // and not to the path.
  EXPECT_TRUE(fresh.Lock(0, 4));
  EXPECT_EQ(fresh.Size(), 0);
  EXPECT_EQ(fresh.IsStillNamed(), 1);
  EXPECT_EQ(holder.IsStillNamed(), 0);
  // The path exists again but now names the file of fresh. Removing by path alone would delete
  // somebody else's file, so the call has to fail and leave the name in place.
  EXPECT_FALSE(holder.RemoveName());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(FileExists(path));
}

TEST(FilesShare, AHandleTellsWhetherItsNameStillReachesItsFile) {
  ScratchDir dir;
  struct Case {
    const char* What;
    // What happens to the path while the handle is open. It is done with system and library calls,
    // so the handle is not told of the change.
    std::function<void(const std::string&)> Change;
    int Expected;
  };
  const std::vector<Case> cases = {
      {"left alone", [](const std::string&) {}, 1},
      {"removed by another system's call", [](const std::string& p) { ::unlink(p.c_str()); }, 0},
      {"removed and made again",
       [](const std::string& p) {
         ::unlink(p.c_str());
         // The open handle keeps the removed file in existence, so the new one cannot be given the
         // same inode number and is sure to differ.
         std::ofstream(p) << "again";
       },
       0},
      {"renamed away", [&](const std::string& p) { ::rename(p.c_str(), (dir / "away").c_str()); }, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("named.net", "x");
    File handle = OpenOrFail(path);
    c.Change(path);
    EXPECT_EQ(handle.IsStillNamed(), c.Expected) << c.What;
    // Clears both names for the next turn. Only the rename case leaves a file called away;
    // elsewhere that unlink fails, and its result is ignored.
    handle.Close();
    ::unlink(path.c_str());
    ::unlink((dir / "away").c_str());
  }
  File closed;
  // A handle that is not open can answer neither yes nor no, hence the third value, -1, with an
  // error code.
  EXPECT_EQ(closed.IsStillNamed(), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- other users

constexpr const char* kNeedsRoot =
    "needs to run as root with a user \"nobody\" to see what another user may do to a file";

// A directory inside the (private) scratch directory that another user may
// enter and change.
std::string SharedDirectory(const ScratchDir& dir) {
  const std::string shared = dir / "shared";
  // 0711 lets other users pass through to a name they know without being able to list the
  // directory.
  EXPECT_EQ(::chmod(dir.Path.c_str(), 0711), 0);
  EXPECT_EQ(::mkdir(shared.c_str(), 0777), 0);
  EXPECT_EQ(::chmod(shared.c_str(), 0777), 0);  // whatever the umask
  return shared;
}

// A new file gets its mode through the umask, so chmod sets the exact one afterwards. Writing
// truncates, which lets a loop reuse a path and start from fresh content.
std::string WriteWithMode(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// The opener may only write the file (mode 0602 for another user), so its
// descriptor cannot hold the shared sentinel locks; it must still see them.
TEST(FilesOtherUsers, AWriteOnlyOpenerHonoursTheShareModesOfOthers) {
  const auto user = FindUnprivilegedUser();
  if (!user) GTEST_SKIP() << kNeedsRoot;
  ScratchDir dir;
  const std::string path = SharedDirectory(dir) + "/w.db";
  struct Case {
    FileAccess holderAccess;
    FileShare holderShare;
    FileShare openerShare;
    bool together;
  };
  // The opener asks for Write in each row. Read/DenyRead lets it in because it does not read,
  // while its own DenyWrite fails against a ReadWrite holder, who is already writing.
  const Case cases[] = {
      {A::ReadWrite, S::DenyAll, S::DenyNone, false},
      {A::Read, S::DenyWrite, S::DenyNone, false},
      {A::Read, S::DenyRead, S::DenyNone, true},
      {A::ReadWrite, S::DenyNone, S::DenyNone, true},
      {A::ReadWrite, S::DenyNone, S::DenyWrite, false},
      {A::Read, S::DenyNone, S::DenyWrite, true},
      {A::Read, S::DenyNone, S::DenyRead, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((ShareCase{c.holderAccess, c.holderShare, A::Write, c.openerShare, c.together}));
    // Rewritten on each turn, because a writer that gets in changes the first byte.
    WriteWithMode(path, "original", 0602);
    File holder;
    ASSERT_TRUE(holder.Open(path, c.holderAccess, FileCreation::OpenExisting, c.holderShare));
    // The child answers 1 when it wrote, 2 for a sharing violation, 3 for any other refusal, 4
    // when the open worked but the write did not, and 200 when it could not change user.
    const int seen = RunInChild([&] {
      if (!BecomeUser(*user)) return 200;
      File writer;
      if (!writer.Open(path, A::Write, FileCreation::OpenExisting, c.openerShare))
        return GetLastError() == ERROR_SHARING_VIOLATION ? 2 : 3;
      return writer.Write("X", 1) == 1 ? 1 : 4;
    });
    EXPECT_EQ(seen, c.together ? 1 : 2);
    holder.Close();
    // One byte written at the start turns "original" into "Xriginal"; a refused writer must leave
    // the text whole.
    EXPECT_EQ(ReadAll(path), c.together ? "Xriginal" : "original");
  }
}

// Another user deletes and renames files in a directory everyone may
// change. Whether it can probe the file for open handles depends on the
// file's mode; a file it cannot probe at all is never removed by it.
TEST(FilesOtherUsers, DeleteAndRenameOfAnOpenFileAreRefusedWhateverTheCallerMayOpen) {
  const auto user = FindUnprivilegedUser();
  if (!user) GTEST_SKIP() << kNeedsRoot;
  ScratchDir dir;
  const std::string shared = SharedDirectory(dir);
  struct Case {
    const char* name;
    mode_t mode;
    bool held;
    bool removable;
  };
  // The last octal digit is what the other user may do: 0 nothing, 2 write, 4 read. Held and
  // closed rows differ in outcome only where that digit allows some kind of open. With 0600 even
  // the closed file is refused.
  const Case cases[] = {
      {"private.db", 0600, true, false},      // no open possible
      {"private-closed.db", 0600, false, false},
      {"writable.db", 0602, true, false},     // probed through a write-only open
      {"writable-closed.db", 0602, false, true},
      {"readable.db", 0644, true, false},
      {"readable-closed.db", 0644, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteWithMode(shared + "/" + c.name, "x", c.mode);
    File holder;
    if (c.held) {
      ASSERT_TRUE(holder.Open(path, A::Read, FileCreation::OpenExisting));
    }
    // Expected are 1, renamed and then deleted, or 2, both refused with a sharing violation. The
    // rest tell failures apart: 5 renamed but not deleted, 6 wrong error from the rename, 7
    // deleted after a refused rename, 8 wrong error from the delete, 200 no change of user.
    const int seen = RunInChild([&] {
      if (!BecomeUser(*user)) return 200;
      if (RenameFile(path, path + ".moved")) return DeleteFile(path + ".moved") ? 1 : 5;
      if (GetLastError() != ERROR_SHARING_VIOLATION) return 6;
      if (DeleteFile(path)) return 7;
      return GetLastError() == ERROR_SHARING_VIOLATION ? 2 : 8;
    });
    EXPECT_EQ(seen, c.removable ? 1 : 2);
    EXPECT_EQ(std::filesystem::exists(path), !c.removable);
    EXPECT_FALSE(std::filesystem::exists(path + ".moved"));
  }
}

// ---------------------------------------------------------------- opening and errors

TEST(FilesOpen, FindsAnExistingFileIgnoringCase) {
  ScratchDir dir;
  dir.Write("Data/Table.DB", "content");
  // The variable maps drive T to the scratch directory, so a path starting with t: leads there.
  // The letter's case in the path does not matter.
  ScopedEnv drive("TESSARINE_DRIVE_T", dir.Path.c_str());
  File f;
  ASSERT_TRUE(f.Open("t:\\DATA\\table.db", FileAccess::Read, FileCreation::OpenExisting));
  // The handle reports the spelling found on disk, not the one it was asked for.
  EXPECT_EQ(f.Path(), dir / "Data/Table.DB");
  char buffer[7];
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "content");

  // Creating under another spelling of an existing name finds the file.
  File again;
  EXPECT_FALSE(again.Open(dir / "data/TABLE.db", FileAccess::ReadWrite, FileCreation::CreateNew));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST(FilesOpen, ALinuxPathIsOpenedExactlyAsSpelt) {
  ScratchDir dir;
  dir.Write("Data/Table.DB", "content");
  File exact;
  ASSERT_TRUE(exact.OpenLinuxPath(dir / "Data/Table.DB", FileAccess::Read, FileCreation::OpenExisting));
  EXPECT_EQ(exact.Path(), dir / "Data/Table.DB");

  // No case lookup: another spelling is another name.
  File other;
  // The error is path not found, and not file not found, because the directory "data" does not
  // exist in that spelling.
  EXPECT_FALSE(other.OpenLinuxPath(dir / "data/TABLE.db", FileAccess::Read, FileCreation::OpenExisting));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Here the directory is spelt right, so OpenAlways makes a second file next to Table.DB;
  // ERROR_SUCCESS tells that it was new.
  ASSERT_TRUE(other.OpenLinuxPath(dir / "Data/TABLE.db", FileAccess::ReadWrite, FileCreation::OpenAlways));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(dir / "Data/Table.DB"), "content");

  // A backslash is part of a Linux name, not a separator.
  File slash;
  ASSERT_TRUE(slash.OpenLinuxPath(dir / "a\\b", FileAccess::ReadWrite, FileCreation::CreateNew));
  EXPECT_TRUE(std::filesystem::exists(dir / "a\\b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));

  // Share modes hold as for Open.
  exact.Close();
  // DenyAll would be refused while exact is still reading the file, hence the Close just before.
  File holder = OpenOrFail(dir / "Data/Table.DB", FileAccess::ReadWrite, FileShare::DenyAll);
  File refused;
  EXPECT_FALSE(refused.OpenLinuxPath(dir / "Data/Table.DB", FileAccess::Read, FileCreation::OpenExisting));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  struct Case {
    std::string path;
    uint32_t error;
  };
  // Cut at its NUL, the second path would quietly create a file called x. The third has PATH_MAX
  // characters in its last part alone.
  const Case refusals[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {dir / std::string("x\0y", 3), ERROR_INVALID_NAME},
      {dir / std::string(PATH_MAX, 'n'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : refusals) {
    File f;
    SetLastError(0);
    EXPECT_FALSE(f.OpenLinuxPath(c.path, FileAccess::ReadWrite, FileCreation::OpenAlways));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(f.IsOpen());
  }
}

TEST(FilesOpen, ReportsTheWindowsErrorOfEachFailure) {
  ScratchDir dir;
  dir.Write("exists.db", "x");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    FileAccess access;
    FileCreation creation;
    uint32_t error;
  };
  // A missing last part gives file not found; a parent that is missing, or is a file as in
  // exists.db/inner, gives path not found. Folders are refused even for reading, although Linux
  // itself lets a directory be opened that way.
  const Case cases[] = {
      {dir / "missing.db", A::Read, FileCreation::OpenExisting, ERROR_FILE_NOT_FOUND},
      {dir / "nowhere/missing.db", A::Read, FileCreation::OpenExisting, ERROR_PATH_NOT_FOUND},
      {dir / "nowhere/new.db", A::ReadWrite, FileCreation::CreateNew, ERROR_PATH_NOT_FOUND},
      {dir / "exists.db/inner", A::Read, FileCreation::OpenExisting, ERROR_PATH_NOT_FOUND},
      {dir / "exists.db", A::ReadWrite, FileCreation::CreateNew, ERROR_FILE_EXISTS},
      {dir / "folder", A::ReadWrite, FileCreation::OpenExisting, ERROR_ACCESS_DENIED},
      {dir / "folder", A::Read, FileCreation::OpenExisting, ERROR_ACCESS_DENIED},
      {"", A::Read, FileCreation::OpenExisting, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    File f;
    SetLastError(0);
    EXPECT_FALSE(f.Open(c.path, c.access, c.creation)) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    EXPECT_FALSE(f.IsOpen());
  }
}

TEST(FilesOpen, CreationModesTellWhetherTheFileWasThere) {
  ScratchDir dir;
  const std::string path = dir / "new.db";
  File f;
  // A successful open sets the last error too: ERROR_SUCCESS for a file just created,
  // ERROR_ALREADY_EXISTS for one that was there. Callers have to read it before making another
  // call.
  ASSERT_TRUE(f.Open(path, A::ReadWrite, FileCreation::OpenAlways));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(f.Write("abc", 3), 3);
  f.Close();

  ASSERT_TRUE(f.Open(path, A::ReadWrite, FileCreation::OpenAlways));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(f.Size(), 3);
  f.Close();

  // The code is the same as for OpenAlways on an existing file; the difference is that the three
  // bytes are gone.
  ASSERT_TRUE(f.Open(path, A::ReadWrite, FileCreation::CreateAlways));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(f.Size(), 0);
  f.Close();

  ASSERT_TRUE(f.Open(dir / "other.db", A::Write, FileCreation::CreateAlways));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_GT(f.Handle(), 0);
  // Without close-on-exec, a program started from this process would inherit the descriptor and
  // keep the file open.
  EXPECT_EQ(::fcntl(f.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(FilesOpen, AHandleAllowsOnlyTheAccessItWasOpenedWith) {
  ScratchDir dir;
  const std::string path = dir.Write("t.db", "abc");
  char buffer[3];
  File reader = OpenOrFail(path, A::Read);
  // The file's own permissions would allow the write; it is the access asked for at opening that
  // forbids it. Changing the size counts as writing.
  EXPECT_EQ(reader.Write("x", 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(reader.SetSize(0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  File writer = OpenOrFail(path, A::Write);
  EXPECT_EQ(writer.Read(buffer, 3), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(path), "abc");

  File closed;
  EXPECT_EQ(closed.Read(buffer, 3), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(closed.Lock(0, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Closing a handle that is not open is reported as a failure, not passed over.
  EXPECT_FALSE(closed.Close());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FilesOpen, AFullDiskIsReportedAsSuch) {
  File full;
  // Linux's /dev/full opens normally and fails every write for lack of space, so the error can be
  // had without filling a disk.
  if (!full.Open("/dev/full", A::Write, FileCreation::OpenExisting)) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(full.Write("data", 4), -1);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST(FilesOpen, AFifoDoesNotBlockTheOpen) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  File f;
  // A plain open of a FIFO for reading waits for a writer, and none comes here. A regression would
  // therefore show as a hang and not as a failed check.
  EXPECT_TRUE(f.Open(dir / "pipe", A::Read, FileCreation::OpenExisting));
}

// ---------------------------------------------------------------- reading and writing

TEST(FilesIo, PositionsAndSizesAreSixtyFourBit) {
  ScratchDir dir;
  File f;
  ASSERT_TRUE(f.Open(dir / "big.db", A::ReadWrite, FileCreation::CreateNew));
  // 5 * 2^30 + 3 is 5368709123, more than the 4294967296 at which 32 bits wrap. Just four bytes
  // are written there; the stretch before them reads as zeros.
  const int64_t far = (int64_t{5} << 30) + 3;  // beyond every 32-bit offset
  ASSERT_EQ(f.WriteAt(far, "tail", 4), 4);
  EXPECT_EQ(f.Size(), far + 4);
  // WriteAt takes its own offset and leaves the handle's position where it was.
  EXPECT_EQ(f.Position(), 0);
  char buffer[8] = {};
  // The file ends at far + 4, so six bytes remain from far - 2: two zeros of the gap and the four
  // of "tail".
  EXPECT_EQ(f.ReadAt(far - 2, buffer, 8), 6);  // short only at the end
  EXPECT_EQ(std::string(buffer, 6), std::string("\0\0tail", 6));
  EXPECT_EQ(f.ReadAt(far + 4, buffer, 8), 0);
  EXPECT_EQ(f.Seek(-4, SeekOrigin::End), far);
  EXPECT_EQ(f.Read(buffer, 4), 4);
  EXPECT_EQ(f.Position(), far + 4);
}

// A gathered write leaves the file as one write of the pieces joined: empty
// pieces, more pieces than one system call takes, a start beyond the end.
TEST(FilesIo, AGatheredWriteWritesThePiecesJoined) {
  struct Case {
    const char* Name;
    std::vector<size_t> Sizes;
    int64_t At;
  };
  // The file starts with 20000 bytes. The second case writes 20480 bytes at 4096 and ends at
  // 24576, overwriting and growing the file in one go. 2500 pieces are more than the 1024 Linux
  // accepts in one vectored write, so the work has to be split.
  const Case cases[] = {
      {"one piece", {8192}, 0},
      {"pages and parts", {1024, 8192, 8192, 3072}, 4096},
      {"empty pieces among them", {0, 100, 0, 0, 7, 0}, 10},
      {"more pieces than a call takes", std::vector<size_t>(2500, 3), 0},
      {"beyond the end", {5, 6}, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    const std::string before(20000, 'x');
    { std::ofstream(dir / "g.db", std::ios::binary) << before; }
    File f = OpenOrFail(dir / "g.db");
    std::vector<std::string> pieces;
    std::vector<File::Span> spans;
    std::string joined;
    for (size_t k = 0; k < c.Sizes.size(); ++k) {
      // Each piece gets the next letter, so pieces that are swapped, lost or repeated show up in
      // the comparison.
      pieces.emplace_back(c.Sizes[k], char('a' + k % 26));
      joined += pieces.back();
    }
    // The spans point into the strings, so they are taken only when pieces has stopped growing.
    // Taken in the loop above, they could dangle once the vector moved its strings to new storage.
    for (const std::string& piece : pieces) spans.push_back({piece.data(), piece.size()});
    EXPECT_EQ(f.WriteAtGather(c.At, spans.data(), spans.size()), int64_t(joined.size()));
    std::string expected = before;
    // Mirrors what a file does when written past its end: zeros fill the gap. For 11 bytes at
    // 100000 the result is 100011 bytes long, zero from 20000 to 99999.
    if (expected.size() < size_t(c.At) + joined.size()) expected.resize(size_t(c.At) + joined.size(), '\0');
    expected.replace(size_t(c.At), joined.size(), joined);
    EXPECT_EQ(ReadAll(dir / "g.db"), expected);
  }
}

TEST(FilesIo, AGatheredWriteThroughAReadOnlyHandleFails) {
  ScratchDir dir;
  { std::ofstream(dir / "r.db", std::ios::binary) << "abc"; }
  File f = OpenOrFail(dir / "r.db", A::Read);
  const File::Span span{"xyz", 3};
  EXPECT_EQ(f.WriteAtGather(0, &span, 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(dir / "r.db"), "abc");
}

TEST(FilesIo, ReadWriteAndSeekShareOnePosition) {
  ScratchDir dir;
  File f;
  ASSERT_TRUE(f.Open(dir / "t.db", A::ReadWrite, FileCreation::CreateNew));
  ASSERT_EQ(f.Write("hello world", 11), 11);
  EXPECT_EQ(f.Position(), 11);
  EXPECT_EQ(f.Seek(6, SeekOrigin::Begin), 6);
  char buffer[5];
  ASSERT_EQ(f.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // Reading "world" left the position at 11, so five back is 6 again.
  EXPECT_EQ(f.Seek(-5, SeekOrigin::Current), 6);
  // Twelve back from the end at 11 would be -1. The seek is refused, and the position stays at 6.
  EXPECT_EQ(f.Seek(-12, SeekOrigin::End), -1);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(f.Position(), 6);
  // Seeking past the end is allowed. Writing one byte at 20 makes the file 21 bytes long, with
  // nine zeros at 11 to 19.
  EXPECT_EQ(f.Seek(20, SeekOrigin::Begin), 20);
  ASSERT_EQ(f.Write("!", 1), 1);
  EXPECT_EQ(f.Size(), 21);
  EXPECT_TRUE(f.Flush());
  EXPECT_EQ(ReadAll(dir / "t.db"), std::string("hello world\0\0\0\0\0\0\0\0\0!", 21));
}

TEST(FilesIo, SetSizeCutsAndExtendsWithZeros) {
  ScratchDir dir;
  File f;
  ASSERT_TRUE(f.Open(dir.Write("t.db", "0123456789"), A::ReadWrite, FileCreation::OpenExisting));
  ASSERT_TRUE(f.SetSize(4));
  EXPECT_EQ(f.Size(), 4);
  // Growing again must not bring back the old "45"; the bytes past the cut read as zeros.
  ASSERT_TRUE(f.SetSize(6));
  EXPECT_EQ(ReadAll(dir / "t.db"), std::string("0123\0\0", 6));
  EXPECT_FALSE(f.SetSize(-1));
}

// A read through a handle that stopped access-time updates leaves the time
// alone; a read through a plain handle moves it wherever the file system
// keeps access times at all (an access time older than the modification
// time is updated even under relatime).
TEST(FilesIo, AHandleCanStopUpdatingTheAccessTime) {
  ScratchDir dir;
  const std::string path = dir.Write("scratch.bin", "0123456789");
  auto atimeAfterRead = [&](bool stop) {
    // The first entry sets an old access time. UTIME_OMIT in the second leaves the modification
    // time at the recent write, so the access time is the older of the two.
    const timespec times[2] = {{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    File f = OpenOrFail(path, A::Read);
    // This has to come before the read, which is what would move the time.
    if (stop) {
      EXPECT_TRUE(f.StopAccessTimeUpdates()) << GetLastError();
    }
    char buffer[4];
    EXPECT_EQ(f.ReadAt(2, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "2345") << "the data is read as ever";
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_atim.tv_sec;
  };
  File closed;
  EXPECT_FALSE(closed.StopAccessTimeUpdates());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(atimeAfterRead(true), 1000000000);
  // If the plain handle does not move the time either, the check before this one proved nothing,
  // so the test counts as skipped and not as passed.
  if (atimeAfterRead(false) == 1000000000) GTEST_SKIP() << "this file system keeps no access times";
}

// ---------------------------------------------------------------- names and directories

TEST(FilesNames, ReplaceFilePutsTheNewFileInPlaceUnlessEitherIsOpen) {
  ScratchDir dir;
  dir.Write("db.vdb", "old contents");
  dir.Write("db.vdb.tmp", "new");
  {
    // Here the target is open, in the next block the replacement; either one is enough to refuse,
    // even when opened only for reading.
    File reader = OpenOrFail(dir / "db.vdb", FileAccess::Read);
    EXPECT_FALSE(ReplaceFile(dir / "db.vdb.tmp", dir / "db.vdb"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  {
    File writer = OpenOrFail(dir / "db.vdb.tmp", FileAccess::Read);
    EXPECT_FALSE(ReplaceFile(dir / "db.vdb.tmp", dir / "db.vdb"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(ReadAll(dir / "db.vdb"), "old contents");
  // The target's existing spelling stays.
  EXPECT_TRUE(ReplaceFile(dir / "db.vdb.tmp", dir / "DB.VDB"));
  EXPECT_EQ(ReadAll(dir / "db.vdb"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "db.vdb.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "DB.VDB"));
  // A missing target is simply created; a missing replacement changes nothing.
  dir.Write("other.tmp", "o");
  EXPECT_TRUE(ReplaceFile(dir / "other.tmp", dir / "other.vdb"));
  EXPECT_EQ(ReadAll(dir / "other.vdb"), "o");
  // The target must survive, so it cannot be removed before the replacement is known to exist.
  EXPECT_FALSE(ReplaceFile(dir / "gone.tmp", dir / "other.vdb"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadAll(dir / "other.vdb"), "o");
}

TEST(FilesNames, RenameNeverReplacesAnotherFile) {
  ScratchDir dir;
  dir.Write("a.txt", "a");
  dir.Write("b.txt", "b");
  EXPECT_FALSE(RenameFile(dir / "a.txt", dir / "b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // No file is spelt B.TXT on disk. The refusal shows that the new name is looked up ignoring
  // case, as on Windows.
  EXPECT_FALSE(RenameFile(dir / "a.txt", dir / "B.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadAll(dir / "b.txt"), "b");

  // Changing only the case of a name is a rename of its own.
  EXPECT_TRUE(RenameFile(dir / "a.txt", dir / "A.TXT"));
  EXPECT_EQ(ReadAll(dir / "A.TXT"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));

  // A missing source is file not found, while a missing target directory, two lines on, is path
  // not found.
  EXPECT_FALSE(RenameFile(dir / "missing", dir / "c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RenameFile(dir / "A.TXT", dir / "nowhere/c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FilesNames, DirectoryOperationsReportWindowsErrors) {
  ScratchDir dir;
  EXPECT_TRUE(CreateDir(dir / "one"));
  EXPECT_FALSE(CreateDir(dir / "ONE"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDir(dir / "missing/two"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The existing "one" has to be reused though it is spelt "One" here, and the backslash at the
  // end is accepted.
  EXPECT_TRUE(ForceDirectories(dir.Path + "\\One\\two\\three\\"));
  EXPECT_TRUE(DirectoryExists(dir / "one/two/three"));
  EXPECT_FALSE(FileExists(dir / "one/two/three"));
  EXPECT_FALSE(RemoveDir(dir / "one"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Deleting a directory as if it were a file is access denied, not file not found, since the name
  // does exist.
  EXPECT_FALSE(DeleteFile(dir / "one"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(RemoveDir(dir / "ONE/TWO/THREE"));
  EXPECT_FALSE(RemoveDir(dir / "one/two/three"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile(dir / "one/nothing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FilesNames, ListsMatchingEntriesInNameOrder) {
  ScratchDir dir;
  dir.Write("b.db", "bb");
  dir.Write("A.DB", "a");
  dir.Write("c.txt", "ccc");
  std::filesystem::create_directory(dir / "Sub.db");

  std::vector<FindData> found;
  // The pattern ignores case and matches directories too. The order also ignores case: A, b, Sub.
  // Sorting by bytes would put "Sub.db" before "b.db".
  ASSERT_TRUE(FindFiles(dir.Path + "\\*.db", found));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Name, "A.DB");
  EXPECT_EQ(found[0].Size, 1);
  EXPECT_EQ(found[1].Name, "b.db");
  EXPECT_EQ(found[2].Name, "Sub.db");
  EXPECT_TRUE(found[2].IsDirectory);
  EXPECT_FALSE(found[0].IsDirectory);

  // One character before the dot takes in A.DB, b.db and c.txt but not Sub.db. The count of 3, not
  // 6, also shows that the earlier results were replaced.
  ASSERT_TRUE(FindFiles(dir / "?.*", found));
  EXPECT_EQ(found.size(), 3u);
  // Finding nothing is a failure with an error code, and it empties the list from the call before.
  EXPECT_FALSE(FindFiles(dir / "*.xyz", found));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(FindFiles(dir / "nowhere/*", found));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(FilesVolume, ReportsFreeSpaceOfADirectory) {
  ScratchDir dir;
  EXPECT_GT(DiskFree(dir.Path), 0);
  EXPECT_EQ(DiskFree(dir / "nowhere"), -1);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FilesVolume, ReadsTheRemovableFlagOfTheDiskOfAPartition) {
  // A device tree shaped as the kernel's: /sys/dev/block/M:N links to the
  // device, a partition sits inside its disk, only the disk has the flag.
  ScratchDir sys;
  sys.Write("devices/usb/block/sdz/removable", "1\n");
  sys.Write("devices/usb/block/sdz/sdz1/partition", "1\n");
  sys.Write("devices/ata/block/sdy/removable", "0\n");
  std::filesystem::create_directories(sys / "dev/block");
  // The link targets are relative to dev/block, so two steps up lead to the root of the made-up
  // tree.
  std::filesystem::create_directory_symlink("../../devices/usb/block/sdz", sys / "dev/block/8:0");
  std::filesystem::create_directory_symlink("../../devices/usb/block/sdz/sdz1", sys / "dev/block/8:1");
  std::filesystem::create_directory_symlink("../../devices/ata/block/sdy", sys / "dev/block/8:16");

  EXPECT_TRUE(IsRemovableBlockDevice(makedev(8, 0), sys.Path));
  // sdz1 has no removable file of its own; the answer has to come from the disk directory around
  // it.
  EXPECT_TRUE(IsRemovableBlockDevice(makedev(8, 1), sys.Path));
  EXPECT_FALSE(IsRemovableBlockDevice(makedev(8, 16), sys.Path));
  // No link exists for 9:9, and a device that cannot be found counts as not removable.
  EXPECT_FALSE(IsRemovableBlockDevice(makedev(9, 9), sys.Path));
}

}  // namespace
}  // namespace platform
