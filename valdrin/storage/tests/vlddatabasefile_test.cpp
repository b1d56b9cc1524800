/*
 * Runs TVldDatabaseFile against real files in scratch directories, from opening, positioned reads
 * and writes and locks to recovery from a lost handle, flushing and the search for an embedded
 * database. Refusals are compared by native error code through CodeOf, where 0 means that nothing
 * was thrown. Gates passed to SetWriteGate see an operation before it happens and can log, refuse
 * or fail it. They are held by pointer, so a gate is either declared before its file or detached
 * before it goes out of scope. Waiting is replaced by a scripted clock, and competing locks come
 * from a child process or a second file object.
 */
#include "valdrin/storage/vlddatabasefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

using platform::testing::HolderProcess;
using platform::testing::ScratchDir;

// Runs the call and turns an EVldException into its native error code, or 0 when it returns
// normally. Other exceptions pass through and fail the test. The message is written only on a
// throw, so after a 0 it still holds the text of an earlier call.
template <class F>
int32_t CodeOf(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EVldException& e) {
    if (message) *message = e.GetMessage();
    return e.GetNativeError();
  }
  return 0;
}

// The length 2 is given because the second byte is zero; without it the string would end after the
// first byte.
std::string Signature() { return std::string(VldDatabaseSignature) + std::string("\x4c\x00", 2); }

// Cuts the handle's descriptor from under it, as when a network share goes
// away: every call on it fails with an invalid-handle error until reopened.
void BreakHandle(TVldDatabaseFile& file) { ::close(file.GetHandle().Handle()); }

// A clock whose sleeps cost nothing and can run an action (the file coming
// back while the engine waits).
class ScriptedClock final : public platform::Clock {
public:
  uint32_t TickCount() override { return Ticks; }
  // The sleep is recorded before the action runs, so OnSleep receives 1 for the first sleep. Time
  // moves only here, by the full amount asked for.
  void Sleep(uint32_t ms) override {
    Ticks += ms;
    Slept.push_back(ms);
    if (OnSleep) OnSleep(Slept.size());
  }
  platform::TDateTime NowUtc() override { return 40000; }
  platform::TDateTime NowLocal() override { return 40000; }
  uint32_t Ticks = 0;
  std::vector<uint32_t> Slept;
  std::function<void(size_t)> OnSleep;
};

TEST(VldDatabaseFile, RefusesUnknownModesBeforeOpeningAnything) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "x");
  TVldDatabaseFile file;
  // The file exists, so the error can only come from the check of the mode. A missing file opened
  // with valid modes, as in the last line, has a code of its own.
  EXPECT_EQ(CodeOf([&] { file.OpenFile(name, static_cast<TVldAccessMode>(2), smExclusive); }), 30366);
  EXPECT_EQ(CodeOf([&] { file.OpenFile(name, amReadWrite, static_cast<TVldShareMode>(3)); }), 30367);
  EXPECT_FALSE(file.GetOpened());
  EXPECT_EQ(CodeOf([&] { file.OpenFile(dir / "missing.vdb", amReadWrite, smExclusive); }), 30364);
}

TEST(VldDatabaseFile, NamesTheOperationRefusedOnAClosedOrOpenFile) {
  ScratchDir dir;
  TVldDatabaseFile file;
  std::string message;
  uint8_t b = 0;
  EXPECT_EQ(CodeOf([&] { file.ReadBuffer(&b, 1, 0, 10464); }, &message), 30376);
  EXPECT_NE(message.find("(ReadBuffer) on a closed file"), std::string::npos) << message;
  EXPECT_EQ(CodeOf([&] { file.LockByte(1, 3); }, &message), 30376);
  EXPECT_NE(message.find("(LockByte)"), std::string::npos);
  EXPECT_EQ(CodeOf([&] { file.CreateAndOpenFile(""); }), 30374);
  file.CreateAndOpenFile(dir / "db.vdb");
  EXPECT_EQ(CodeOf([&] { file.OpenFile(dir / "db.vdb", amReadWrite, smExclusive); }, &message), 30377);
  EXPECT_NE(message.find("(OpenFile) on a opened file"), std::string::npos);
}

TEST(VldDatabaseFile, CreatingReplacesAReadOnlyLeftover) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "old content");
  ::chmod(name.c_str(), S_IRUSR);
  TVldDatabaseFile file;
  // The leftover gives its owner read permission only, so an ordinary user could not open it for
  // writing in place. Creation has to get past that and end with an empty file, open for reading
  // and writing and exclusive.
  file.CreateAndOpenFile(name);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.GetAccessMode(), amReadWrite);
  EXPECT_EQ(file.GetShareMode(), smExclusive);
}

TEST(VldDatabaseFile, WritesReadsAndResizesAt64BitPositions) {
  ScratchDir dir;
  TVldDatabaseFile file;
  file.CreateAndOpenFile(dir / "db.vdb");
  // 4294967303, just beyond 32 bits. A position cut to 32 bits would become 7 and leave a file of
  // 10 bytes instead of 4294967306.
  const int64_t far = (int64_t{1} << 32) + 7;
  file.WriteBuffer("abc", 3, far, 10469);
  EXPECT_EQ(file.GetSize(), far + 3);
  char back[3] = {};
  file.ReadBuffer(back, 3, far, 10464);
  EXPECT_EQ(std::string(back, 3), "abc");
  file.SetSize(10);
  EXPECT_EQ(file.GetSize(), 10);
  // Changing the size also moves the file position to the new end.
  EXPECT_EQ(file.GetPosition(), 10);
  file.FlushFileBuffers();
}

// Remembers where each write landed; can fail one of them.
class WriteLog final : public TVldFileWriteGate {
public:
  // Changes other than writes pass unlogged. A write is logged before it may be failed, so the
  // list also holds the one that threw and can be one longer than what reached the file.
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange change, int64_t position, int64_t& count,
                    const void*) override {
    if (change != TVldFileChange::Write) return true;
    Writes.emplace_back(position, count);
    if (static_cast<int64_t>(Writes.size()) == FailAt) throw EVldException(29999, "the disk is full");
    return true;
  }
  std::vector<std::pair<int64_t, int64_t>> Writes;  // position, count
  // Counts writes from 1. The default 0 matches none, because the list already has an entry when
  // it is compared.
  int64_t FailAt = 0;
};

TEST(VldDatabaseFile, WritingInPiecesLandsTheSameBytesInWritesCutAtTheBoundaries) {
  struct Case {
    int64_t Position, Count, Piece;
    std::vector<std::pair<int64_t, int64_t>> Writes;
  };
  // Boundaries are multiples of Piece in the file, not counted from Position. For 8192 bytes at
  // 380 the first write runs to 4096 and takes 3716, the second takes a full 4096, and 380 remain
  // for position 8192. A Piece of 0 means one undivided write.
  const Case cases[] = {
      {380, 100, 4096, {{380, 100}}},                                  // inside one piece
      {380, 8192, 4096, {{380, 3716}, {4096, 4096}, {8192, 380}}},   // across two boundaries
      {4096, 8192, 4096, {{4096, 4096}, {8192, 4096}}},                // starting and ending on them
      {100, 5000, 0, {{100, 5000}}},                                   // no pieces asked for
      {100, 0, 4096, {}},                                              // nothing to write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Position << "+" << c.Count << " in pieces of " << c.Piece);
    ScratchDir dir;
    TVldDatabaseFile file;
    file.CreateAndOpenFile(dir / "db.vdb");
    WriteLog log;
    file.SetWriteGate(&log);
    std::vector<uint8_t> bytes(static_cast<size_t>(c.Count));
    // The step of 7 is odd, so 256 bytes in a row all differ, and a piece taken from a source
    // offset wrong by less than that shows up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    file.WriteBufferInPieces(bytes.data(), c.Count, c.Position, c.Piece, 10469);
    EXPECT_EQ(log.Writes, c.Writes);
    std::vector<uint8_t> back(bytes.size());
    file.ReadBuffer(back.data(), c.Count, c.Position, 10464);
    EXPECT_EQ(back, bytes);
    // The log was declared after the file and is destroyed first, so the file must let go of it
    // here.
    file.SetWriteGate(nullptr);
  }
}

TEST(VldDatabaseFile, APieceThatFailsStopsTheWriteAndIsReported) {
  ScratchDir dir;
  TVldDatabaseFile file;
  file.CreateAndOpenFile(dir / "db.vdb");
  WriteLog log;
  log.FailAt = 2;
  file.SetWriteGate(&log);
  const std::vector<uint8_t> bytes(10000, 0xAB);
  // Pieces are due at 0, 4096 and 8192. The gate fails the second, its own code comes out
  // unchanged, and the third is not attempted.
  EXPECT_EQ(CodeOf([&] { file.WriteBufferInPieces(bytes.data(), 10000, 0, 4096, 10469); }), 29999);
  // The first piece is there, nothing after the one that failed.
  EXPECT_EQ(log.Writes.size(), 2u);
  file.SetWriteGate(nullptr);
  EXPECT_EQ(file.GetSize(), 4096);
}

TEST(VldDatabaseFile, ReadingPastTheEndSucceedsWithZeros) {
  ScratchDir dir;
  TVldDatabaseFile file;
  file.CreateAndOpenFile(dir / "db.vdb");
  file.WriteBuffer("ab", 2, 0, 10469);
  // Filled with 0xEE so that the zeros checked below must have been put there by the read. This
  // overload takes no error code and answers with a bool.
  std::vector<uint8_t> buffer(8, 0xEE);
  EXPECT_TRUE(file.ReadBuffer(buffer.data(), 8, 0));
  EXPECT_EQ(buffer, (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 0, 0}));
}

// A span read into several buffers in turn: each gets its own bytes, a
// buffer named twice ends with the later part, and a span that runs past
// the end of the file, or that the system refuses, is reported as not read.
TEST(VldDatabaseFile, SpanIsReadIntoItsBuffersInTurnOrNotAtAll) {
  // Lets changes through but answers false to reads, which stands in for a system that refuses the
  // combined read.
  class RefusingGate : public TVldFileWriteGate {
  public:
    bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
    bool BeforeRead(const TVldDatabaseFile&, int64_t, int64_t) override { return false; }
  };
  struct Case {
    const char* What;
    int64_t Position;
    std::vector<int> Parts;  // buffer index per part of 4 bytes
    bool Refused;
    bool Read;
    std::vector<std::string> Expected;  // per buffer, when read
  };
  // The file has 28 bytes. Three parts of 4 at 16 end exactly at 28 and are read; at 20 they would
  // end at 32 and are not. With parts 0, 1, 0 buffer 0 first gets "abcd" and then "ijkl" over it,
  // and buffer 2 keeps its dots.
  const Case cases[] = {
      {"three parts", 2, {0, 1, 2}, false, true, {"cdef", "ghij", "klmn"}},
      {"one buffer twice", 0, {0, 1, 0}, false, true, {"ijkl", "efgh", "...."}},
      {"up to the last byte", 16, {0, 1, 2}, false, true, {"qrst", "uvwx", "yz01"}},
      {"past the end", 20, {0, 1, 2}, false, false, {}},
      {"refused", 0, {0, 1}, true, false, {}},
  };
  ScratchDir dir;
  TVldDatabaseFile file;
  file.CreateAndOpenFile(dir / "db.vdb");
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz01";
  file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0, 10469);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> buffers(3, std::string(4, '.'));
    std::vector<uint8_t*> parts;
    for (int index : c.Parts) parts.push_back(reinterpret_cast<uint8_t*>(buffers[static_cast<size_t>(index)].data()));
    RefusingGate refusing;
    file.SetWriteGate(c.Refused ? &refusing : nullptr);
    EXPECT_EQ(file.ReadBuffers(parts.data(), static_cast<int32_t>(parts.size()), 4, c.Position), c.Read);
    file.SetWriteGate(nullptr);
    // Expected is empty for the spans that are not read, so the contents of the buffers are left
    // unchecked in those cases.
    for (size_t i = 0; i < c.Expected.size(); ++i) EXPECT_EQ(buffers[i], c.Expected[i]) << i;
  }
}

TEST(VldDatabaseFile, LockProbesSeeOtherProcessesAndLeaveNoLockBehind) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", std::string(64, '\0'));
  HolderProcess holder;
  ASSERT_EQ(holder.Start([&] {
    // Kept open until the process is killed.
    auto* other = new TVldDatabaseFile;
    other->OpenFile(name, amReadWrite, smShareDenyNone);
    // The 1 comes back to the parent as the result of Start, so the probes begin only once byte 4
    // is held.
    return other->LockByte(1, 4) ? 1 : 0;
  }),
            1);
  TVldDatabaseFile file;
  file.OpenFile(name, amReadWrite, smShareDenyNone);
  EXPECT_TRUE(file.IsByteLocked(4));
  // The count comes first, then the position: 4 bytes from 2 cover 2 to 5 and so the held byte 4,
  // while 2 bytes from 5, asked below, cover only 5 and 6.
  EXPECT_TRUE(file.IsRegionLocked(4, 2));
  EXPECT_FALSE(file.IsByteLocked(3));
  EXPECT_FALSE(file.IsRegionLocked(2, 5)) << "the probes must have released what they took";
  EXPECT_TRUE(file.LockByte(1, 3));
  EXPECT_TRUE(file.IsByteLocked(3)) << "a lock of this same handle counts";
  EXPECT_TRUE(file.UnlockByte(1, 3));
  EXPECT_FALSE(file.UnlockByte(1, 3)) << "unlocking what is not locked fails";
  holder.Kill();
  EXPECT_TRUE(file.LockByte(1, 4)) << "the system freed the killed process's lock";
}

TEST(VldDatabaseFile, ReadIsRepeatedAfterReopeningABrokenHandle) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "0123456789");
  TVldDatabaseFile file;
  file.OpenFile(name, amReadWrite, smShareDenyNone);
  BreakHandle(file);
  char back[4] = {};
  // The descriptor is already closed, so the first attempt fails. The file is reopened by name and
  // the read repeated at the same position, 3, which gives "3456".
  file.ReadBuffer(back, 4, 3, 10464);
  EXPECT_EQ(std::string(back, 4), "3456");
  EXPECT_EQ(file.GetSize(), 10);
}

TEST(VldDatabaseFile, ReopeningTriesThreeTimesOneSecondApart) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "0123456789");
  const std::string away = dir / "away.vdb";
  struct Case {
    size_t backAfterSleeps;  // 0: never comes back
    bool reopened;
  };
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{0, false}}) {
    ScriptedClock clock;
    platform::ClockScope scope(clock);
    TVldDatabaseFile file;
    file.OpenFile(name, amReadWrite, smShareDenyNone);
    // Moved away while the file is open, so that reopening by name has nothing to find until the
    // clock's action moves it back.
    ASSERT_EQ(std::rename(name.c_str(), away.c_str()), 0);
    clock.OnSleep = [&](size_t sleeps) {
      // Sleeps are numbered from 1, so a case with 0 never brings the file back.
      if (sleeps == c.backAfterSleeps) std::rename(away.c_str(), name.c_str());
    };
    BreakHandle(file);
    EXPECT_EQ(file.ReopenDatabaseFile(), c.reopened);
    // Three attempts have two waits between them. A file that returns during the first sleep is
    // found by the second attempt, after one sleep; one that stays away costs two sleeps, with
    // none after the last attempt.
    const size_t expectedSleeps = c.reopened ? c.backAfterSleeps : 2;
    EXPECT_EQ(clock.Slept, std::vector<uint32_t>(expectedSleeps, 1000));
    if (!c.reopened) {
      std::string message;
      uint8_t b;
      // When reopening fails too, the read reports the error code its caller passed in, here
      // 10464, together with the file name.
      EXPECT_EQ(CodeOf([&] { file.ReadBuffer(&b, 1, 0, 10464); }, &message), 10464);
      EXPECT_NE(message.find(name), std::string::npos) << message;
      // Puts the file back under its name, as each case starts by opening it there.
      std::rename(away.c_str(), name.c_str());
    }
  }
}

// Fails the flushes (of the file or its directory) it is told to, with an
// input/output error, counting every attempt.
class FailingFlushes final : public TVldFileWriteGate {
public:
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
  // Counts each flush before deciding, so a silent second try would show as 2 attempts. Failures
  // drops by one per flush: set to 1, it fails the first and lets the next through.
  uint32_t InjectedError(const TVldDatabaseFile&, TVldFileChange change) override {
    if (change != TVldFileChange::Flush && change != TVldFileChange::FlushDirectory) return 0;
    ++Attempts;
    return Failures-- > 0 ? platform::ErrorFromErrno(EIO) : 0;
  }
  int32_t Failures = 0;
  int32_t Attempts = 0;
};

// A flush that failed may have cost the pages it could not write: it is
// reported, never tried again on the same or a reopened handle (where it
// would succeed for bytes the disk never got).
TEST(VldDatabaseFile, AFailedFlushIsReportedAndNeverTriedAgain) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "0123456789");
  std::string message;
  {
    TVldDatabaseFile file;
    file.OpenFile(name, amReadWrite, smShareDenyNone);
    BreakHandle(file);
    // Unlike a read, a flush on a lost handle must not be repeated after reopening: the new handle
    // would report success without knowing of the bytes written through the old one.
    EXPECT_EQ(CodeOf([&] { file.FlushFileBuffers(); }, &message), 30379) << "a broken handle lost its bytes";
    EXPECT_NE(message.find(name), std::string::npos) << message;
  }
  struct Case {
    const char* What;
    bool Directory;
  };
  for (const Case& c : {Case{"the file", false}, Case{"its directory", true}}) {
    SCOPED_TRACE(c.What);
    FailingFlushes gate;
    gate.Failures = 1;
    // Declared after the gate, so the file is destroyed first and the gate need not be detached.
    TVldDatabaseFile file;
    file.SetWriteGate(&gate);
    file.OpenFile(name, amReadWrite, smShareDenyNone);
    auto flush = [&] { c.Directory ? file.FlushDirectory() : file.FlushFileBuffers(); };
    EXPECT_EQ(CodeOf(flush, &message), 30379);
    EXPECT_EQ(gate.Attempts, 1);
    EXPECT_NE(message.find(c.Directory ? dir.Path : name), std::string::npos) << message;
    EXPECT_NE(message.find("ErrorCode:" + std::to_string(platform::ErrorFromErrno(EIO))), std::string::npos)
        << message;
    // Failures is used up, so the same open file flushes normally. The earlier error is reported
    // once and does not stick.
    EXPECT_EQ(CodeOf(flush), 0) << "a disk that works again flushes again";
  }
  // The directory itself does not exist, so there is nothing to flush. This gets the same code as
  // a failed flush and names the directory, not the file.
  EXPECT_EQ(CodeOf([&] { VldFlushDirectoryOf(dir / "missing/db.vdb"); }, &message), 30379);
  EXPECT_NE(message.find(dir / "missing"), std::string::npos) << message;
}

TEST(VldDatabaseFile, FailedLockAfterAnOperatingSystemErrorIsReportedAsFailure) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", std::string(64, '\0'));
  // Both file objects live in this process, so the test depends on locks being kept apart by
  // handle and not by process.
  TVldDatabaseFile holder;
  holder.OpenFile(name, amReadWrite, smShareDenyNone);
  ASSERT_TRUE(holder.LockByte(1, 4));
  TVldDatabaseFile file;
  file.OpenFile(name, amReadWrite, smShareDenyNone);
  BreakHandle(file);
  // Two failures in a row: the closed descriptor gives a system error, and after reopening the
  // lock is refused because the holder has the byte. The result must be false, not success because
  // the reopening worked.
  EXPECT_FALSE(file.LockByte(1, 4)) << "the byte is held by another handle";
  EXPECT_TRUE(file.GetCriticalError());
  EXPECT_FALSE(file.LockByte(1, 4)) << "and stays a failure after the critical error";
  EXPECT_FALSE(file.UnlockByte(1, 4)) << "nothing of ours to unlock";
  // Byte 5 is free, so success here shows that the refusals above came from the holder's lock and
  // not from a dead handle.
  EXPECT_TRUE(file.LockByte(1, 5)) << "the reopened handle works";
}

TEST(VldDatabaseFile, DesignTimeOpeningIsCounted) {
  ScratchDir dir;
  const std::string name = dir.Write("db.vdb", "x");
  TVldDatabaseFile file;
  // Opened and closed once normally, because OpenFileForDesignTime takes no name or modes and has
  // to use those of an earlier opening.
  file.OpenFile(name, amReadOnly, smShareDenyNone);
  file.CloseFile();
  file.OpenFileForDesignTime();
  file.OpenFileForDesignTime();
  EXPECT_TRUE(file.GetOpened());
  file.CloseFileForDesignTime();
  EXPECT_TRUE(file.GetOpened());
  file.CloseFileForDesignTime();
  EXPECT_FALSE(file.GetOpened());
  // One close more than there were openings. The count must stay at 0, since at -1 the next
  // opening would only bring it back to 0.
  file.CloseFileForDesignTime();
  EXPECT_EQ(file.GetDesignTimeOpenCount(), 0);
}

// Name and size bytes together take 18 bytes. At 9982 they end exactly at the first chunk's border
// of 10,000; 9983 is the first offset where the last byte falls outside it, so only the overlap
// finds it.
TEST(VldDatabaseFile, FindsTheDatabaseWhereverItStartsInALargerFile) {
  // Offsets around the chunk borders (chunks of 10,000 bytes that overlap
  // so that no signature is cut in two) and deep inside the file.
  for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{9982}, int64_t{9983}, int64_t{9984}, int64_t{9990},
                         int64_t{19966}, int64_t{19967}, int64_t{20000}, int64_t{123457}}) {
    ScratchDir dir;
    // The decoy put in below replaces 18 bytes with 18, so the length stays and the real signature
    // still starts at offset. Offsets up to 40 go without it, which leaves room for its bytes 5 to
    // 22.
    std::string content(static_cast<size_t>(offset), 'M');
    // A lone signature with the wrong size after it must not count.
    if (offset > 40) content.replace(5, 18, std::string(VldDatabaseSignature) + std::string("\x4d\x00", 2));
    content += Signature() + std::string(200, '\0');
    const std::string name = dir.Write("app.exe", content);
    TVldDatabaseFile file;
    file.OpenFile(name, amReadOnly, smShareDenyNone);
    // An arbitrary position that the search must restore, however far it read.
    file.SetPosition(7);
    int64_t found = -1;
    EXPECT_TRUE(file.FindSignature(found)) << offset;
    EXPECT_EQ(found, offset);
    EXPECT_EQ(file.GetPosition(), 7);
  }
}

TEST(VldDatabaseFile, FileWithoutSignatureIsNotADatabase) {
  // From an empty file to near misses: the name alone lacks both size bytes, and the last content
  // ends in "L", which is 0x4c, so only the final zero byte is missing at the end of the file.
  for (const std::string& content :
       {std::string(), std::string("VALDRIN0"), std::string(VldDatabaseSignature), std::string(25000, 'V'),
        std::string(30000, 'x') + std::string(VldDatabaseSignature) + "L"}) {
    ScratchDir dir;
    TVldDatabaseFile file;
    file.OpenFile(dir.Write("other.bin", content), amReadOnly, smShareDenyNone);
    // Beyond the end of the empty file, yet it must be restored after a failed search as well.
    file.SetPosition(3);
    int64_t found = -1;
    EXPECT_FALSE(file.FindSignature(found)) << content.size();
    EXPECT_EQ(file.GetPosition(), 3);
  }
}

}  // namespace
}  // namespace valdrin
