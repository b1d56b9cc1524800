// One behaviour suite run against both the operating-system and the
// in-memory file system, then what is particular to each.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/lasterror.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

// The 64-bit type matters: 5 * kGiB is 5368709120, which does not fit in 32 bits.
constexpr int64_t kGiB = int64_t{1} << 30;
// Tests that need two handles on one file open both with this value, because it denies later
// openers nothing.
constexpr uint32_t kReadWriteShared = fmOpenReadWrite | fmShareDenyNone;  // 66

// Where the two file systems differ by design.
struct FsKind {
  // Becomes the last part of each generated test name, so it must be unique and hold only letters,
  // digits or underscores, as googletest requires.
  const char* Name;
  // Selects which file system the sandbox builds; the tree-copy test negates it to get a source of
  // the opposite kind.
  bool Memory;
  // Tells whether SetFileSize past the end extends the file. With a 4-byte file and a request for
  // 100, the result is 100 where this is true and 4 where it is false.
  bool SetFileSizeGrows;
  // What GetLastError must give after RemoveDir is refused because the directory still has
  // entries.
  uint32_t DirNotEmptyError;
};

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const FsKind& kind, std::ostream* os) { *os << kind.Name; }

const FsKind kKinds[] = {
    {"OS", false, false, platform::ERROR_DIR_NOT_EMPTY},
    {"Memory", true, true, uint32_t(TMrvMemoryFileSystem::ErrorDirectoryNotEmpty)},
};

// A file system of either kind over a fresh, empty directory; P() names a
// file in it. The memory tree is shared by the process, so each test works
// below a directory of its own and the tree is cleared afterwards.
class Sandbox {
public:
  // For the operating system, Root stays empty and relative names are resolved against the scratch
  // directory set as base. For memory there is no base directory, so Root carries the prefix that
  // P() puts before each name.
  explicit Sandbox(bool memory) {
    static int counter = 0;
    if (memory) {
      auto fs = std::make_unique<TMrvMemoryFileSystem>();
      // The static counter gives each memory sandbox of the process its own directory, \case1,
      // then \case2 and so on, so names cannot collide in the shared tree.
      Root = "\\case" + std::to_string(++counter);
      fs->ForcePath(Root);
      Fs = std::move(fs);
    } else {
      Dir = std::make_unique<ScratchDir>();
      auto fs = std::make_unique<TMrvOSFileSystem>();
      fs->SetBaseDirectory(Dir->Path);
      Fs = std::move(fs);
    }
  }
  // The order matters for memory: destroying Fs closes handles a failed test left open, and
  // Clear() skips files that are still open. Clear() wipes the whole shared tree and not just
  // Root, so two memory sandboxes must not be in use at the same time.
  ~Sandbox() {
    const bool memory = Dir == nullptr;
    Fs.reset();
    if (memory) TMrvMemoryFileSystem().Clear();
  }
  // For memory, "f.dat" in the first sandbox becomes "\case1\f.dat"; for the operating system the
  // name comes back unchanged.
  std::string P(std::string_view name) const {
    return Root.empty() ? std::string(name) : Root + "\\" + std::string(name);
  }
  // Creates a file with the given bytes and closes it.
  void Put(std::string_view name, std::string_view bytes) const {
    // The memory file system refuses to create a name that exists, so a test running on both kinds
    // can Put a name only once unless it deletes the file in between. A failed ASSERT here leaves
    // Put but does not stop the calling test.
    const int32_t h = Fs->CreateFile(P(name));
    ASSERT_GE(h, 0) << name;
    ASSERT_EQ(Fs->FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    Fs->CloseFile(h);
  }
  // A file that cannot be opened yields the text "<missing>" instead of a failure, so the caller's
  // comparison reports it alongside the expected content.
  std::string Get(std::string_view name) const {
    const int32_t h = Fs->OpenFile(P(name), fmOpenRead | fmShareDenyNone);
    if (h < 0) return "<missing>";
    std::string bytes(size_t(Fs->GetFileSize(h)), '\0');
    Fs->FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
    Fs->CloseFile(h);
    return bytes;
  }

  // Set only for the operating-system kind; the destructor reads null as "this is a memory
  // sandbox".
  std::unique_ptr<ScratchDir> Dir;
  std::string Root;
  // Declared after Dir so that it is destroyed first and its handles are gone before the scratch
  // directory is.
  std::unique_ptr<TMrvFileSystem> Fs;
};

// googletest builds a new fixture for each test and each parameter, so every test body starts with
// an empty directory of its own.
class FileSystemTest : public ::testing::TestWithParam<FsKind> {
protected:
  FileSystemTest() : Box(GetParam().Memory) {}
  TMrvFileSystem& Fs() { return *Box.Fs; }
  std::string P(std::string_view name) { return Box.P(name); }

  // Every entry a search finds, with "/" after directories.
  std::set<std::string> List(std::string_view mask, int32_t attributes) {
    // A sorted set makes the result independent of the order in which a file system lists its
    // entries.
    std::set<std::string> names;
    TMrvFindFileRec rec;
    for (bool found = Fs().FindFirstFile(P(mask), attributes, rec); found; found = Fs().FindNextFile(rec))
      names.insert(rec.Name + ((rec.Attr & faDirectory) != 0 ? "/" : ""));
    // The record is closed even when the search found nothing, so callers of List need no cleanup
    // for either outcome.
    Fs().FindFileClose(rec);
    return names;
  }

  Sandbox Box;
};

TEST_P(FileSystemTest, ReadsAndWritesAtPositionsBeyondFourGiB) {
  const int32_t h = Fs().CreateFile(P("big.dat"));
  ASSERT_GE(h, 0);
  // The position is 5368709123, above 4294967296, so it is lost if any step narrows it to 32 bits.
  // The five bytes written there make the size 5368709128.
  const int64_t far = 5 * kGiB + 3;
  ASSERT_EQ(Fs().FileWrite(h, far, "hello", 5), 5);
  EXPECT_EQ(Fs().GetFileSize(h), far + 5);

  char buffer[16] = {};
  EXPECT_EQ(Fs().FileRead(h, far, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // A range that starts in the gap and runs past the end: the gap reads as
  // zeros, the count stops at the end.
  std::memset(buffer, 'x', sizeof buffer);
  // The read starts two bytes before the data and asks for 16: two zeros from the gap plus the
  // five letters make 7.
  EXPECT_EQ(Fs().FileRead(h, far - 2, buffer, 16), 7);
  // The length is passed explicitly because the literal starts with zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(buffer, 7), std::string("\0\0hello", 7));
  EXPECT_EQ(Fs().FileRead(h, far + 5, buffer, 4), 0);
  EXPECT_EQ(Fs().FileRead(h, 6 * kGiB, buffer, 4), 0);
  // The low 32 bits of the position must not alias a low position.
  EXPECT_EQ(Fs().FileRead(h, far - 4 * kGiB, buffer, 5), 5);
  // Position far - 4 GiB is 1073741827 and has the same low 32 bits as far. Were the upper bits
  // dropped, this read would return "hello" instead of zeros from the gap.
  EXPECT_EQ(std::string(buffer, 5), std::string(5, '\0'));

  // Position far + 4 holds the last byte, so the end is reached only at far + 5, which equals the
  // size.
  EXPECT_FALSE(Fs().EndOfFile(h, far + 4));
  EXPECT_TRUE(Fs().EndOfFile(h, far + 5));
  Fs().CloseFile(h);
}

// A gathered write puts the pieces one after the other, as one write of
// them joined; a bad handle or a negative count fails it.
TEST_P(FileSystemTest, AGatheredWriteLeavesThePiecesJoined) {
  Box.Put("g.dat", std::string(40, '.'));
  const int32_t h = Fs().OpenFile(P("g.dat"), kReadWriteShared);
  ASSERT_GE(h, 0);
  // The empty piece in the middle must add nothing and must not end the gathering: 3 + 0 + 4 + 1
  // gives the 8 bytes expected below.
  const TMrvWriteSpan spans[] = {{"abc", 3}, {"", 0}, {"defg", 4}, {"h", 1}};
  EXPECT_EQ(Fs().FileWriteGather(h, 5, spans, 4), 8);
  // Only the first span is used. Its three bytes fill positions 38 to 40, so the 40-byte file
  // becomes 41 bytes long.
  EXPECT_EQ(Fs().FileWriteGather(h, 38, spans, 1), 3);  // past the end: the file grows
  // The valid piece comes first on purpose: the dots still found at position 0 at the end show
  // that "abc" was not written before the negative count was noticed.
  const TMrvWriteSpan negative[] = {{"abc", 3}, {"x", -1}};
  EXPECT_LT(Fs().FileWriteGather(h, 0, negative, 2), 0);
  EXPECT_LT(Fs().FileWriteGather(h + 1000, 0, spans, 4), 0);
  Fs().CloseFile(h);
  // Five dots, the joined text at 5 to 12, 25 untouched dots at 13 to 37 and the tail at 38 to 40
  // add up to 41 bytes.
  EXPECT_EQ(Box.Get("g.dat"), "....." + std::string("abcdefgh") + std::string(25, '.') + "abc");
}

TEST_P(FileSystemTest, SetFileSizeCutsAndGrowsOnlyWhereTheFileSystemDoes) {
  Box.Put("f.dat", "0123456789");
  const int32_t h = Fs().OpenFile(P("f.dat"), kReadWriteShared);
  ASSERT_GE(h, 0);
  Fs().SetFileSize(h, 4);
  EXPECT_EQ(Fs().GetFileSize(h), 4);
  Fs().SetFileSize(h, 100);
  EXPECT_EQ(Fs().GetFileSize(h), GetParam().SetFileSizeGrows ? 100 : 4);
  // Bytes cut off never come back when the file grows again.
  char buffer[8] = {};
  // Where growing is refused the file has 4 bytes, and this write extends it to 7; where it is
  // allowed the size stays 100. That is why the read of 8 bytes below returns 7 or 8.
  ASSERT_EQ(Fs().FileWrite(h, 6, "Z", 1), 1);
  EXPECT_EQ(Fs().FileRead(h, 0, buffer, 8), GetParam().SetFileSizeGrows ? 8 : 7);
  // Positions 4 and 5 held '4' and '5' before the cut and lie in the gap now, so they must read as
  // zeros on both kinds.
  EXPECT_EQ(std::string(buffer, 7), std::string("0123\0\0Z", 7));
  Fs().CloseFile(h);
}

TEST_P(FileSystemTest, ByteRangeLocksConflictBetweenTwoHandles) {
  // The file is empty, so the locks below cover bytes that do not exist; a range may be locked
  // whatever the file size.
  Box.Put("lock.net", "");
  const int32_t a = Fs().OpenFile(P("lock.net"), kReadWriteShared);
  const int32_t b = Fs().OpenFile(P("lock.net"), kReadWriteShared);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);

  // The range 768 to 778 covers 768 .. 777.
  EXPECT_EQ(Fs().LockFile(a, 768, 778, true), 1);
  struct Probe {
    int64_t Start, End;
    int32_t Expected;
  };
  // The locked bytes are 768 to 777. The range 760 to 769 is refused because it shares byte 768,
  // while 700 to 768 ends just before it and 778 to 790 starts just after.
  const Probe probes[] = {
      {777, 778, 0}, {760, 769, 0}, {760, 800, 0}, {778, 790, 1}, {700, 768, 1},
      // Beyond 4 GiB the same low 32 bits name other bytes.
      {4 * kGiB + 768, 4 * kGiB + 778, 1},
  };
  for (const Probe& p : probes) {
    // Clearing the error first keeps the code of an earlier refused probe from satisfying the
    // check for this one.
    Fs().SetLastError(0);
    const int32_t got = Fs().LockFile(b, p.Start, p.End, true);
    EXPECT_EQ(got, p.Expected) << p.Start << ".." << p.End;
    // A granted probe is released at once, so that the next one meets the lock of handle a and
    // nothing else.
    if (got == 1) Fs().UnlockFile(b, p.Start, p.End, true);
    else EXPECT_EQ(Fs().GetLastError(), platform::ERROR_LOCK_VIOLATION);
  }

  EXPECT_TRUE(Fs().UnlockFile(a, 768, 778, true));
  EXPECT_EQ(Fs().LockFile(b, 768, 778, true), 1);
  // The roles are now reversed: b holds 768 to 777, so a is refused even a single byte inside a
  // range it owned before.
  EXPECT_EQ(Fs().LockFile(a, 770, 771, true), 0);
  // Closing a handle releases every lock taken through it.
  Fs().CloseFile(b);
  // b never unlocked its range; this succeeds only because closing b dropped the lock.
  EXPECT_EQ(Fs().LockFile(a, 770, 771, true), 1);
  Fs().CloseFile(a);
}

// An unlock must come from the handle that took the lock and name exactly the same range; there is
// no partial release.
TEST_P(FileSystemTest, UnlockOfARangeNotHeldFails) {
  Box.Put("lock.net", "");
  const int32_t a = Fs().OpenFile(P("lock.net"), kReadWriteShared);
  const int32_t b = Fs().OpenFile(P("lock.net"), kReadWriteShared);
  ASSERT_EQ(Fs().LockFile(a, 0, 10, true), 1);
  EXPECT_FALSE(Fs().UnlockFile(b, 0, 10, true));  // another handle's lock
  EXPECT_FALSE(Fs().UnlockFile(a, 0, 9, true));   // not the range taken
  // After two refused unlocks the lock of a must still be in force, so b cannot get the range.
  EXPECT_EQ(Fs().LockFile(b, 0, 10, true), 0);
  EXPECT_EQ(Fs().LockFile(a, 0, 0, true), 0);     // an empty range locks nothing
  Fs().CloseFile(a);
  Fs().CloseFile(b);
}

// Masks ignore letter case, "*" also matches names without an extension, and attribute value 0
// leaves directories out while faAnyFile includes them.
TEST_P(FileSystemTest, ListingsFollowMaskAndKind) {
  // The directory comes first, so a search for files must pass over it.
  ASSERT_TRUE(Fs().CreateDir(P("sub")));
  Box.Put("a1.dat", "1");
  Box.Put("a2.dat", "22");
  Box.Put("b.IND", "333");
  Box.Put("noext", "");

  struct Case {
    const char* Mask;
    int32_t Attributes;
    std::set<std::string> Expected;
  };
  const Case cases[] = {
      {"*.dat", 0, {"a1.dat", "a2.dat"}},
      {"*.DAT", 0, {"a1.dat", "a2.dat"}},
      {"?2.*", 0, {"a2.dat"}},
      {"*.ind", 0, {"b.IND"}},
      {"*", 0, {"a1.dat", "a2.dat", "b.IND", "noext"}},
      {"*", faAnyFile, {"a1.dat", "a2.dat", "b.IND", "noext", "sub/"}},
      {"s*", faAnyFile, {"sub/"}},
      {"*.xyz", faAnyFile, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(List(c.Mask, c.Attributes), c.Expected) << c.Mask << " " << c.Attributes;

  TMrvFindFileRec rec;
  // A name without wildcards works as a mask that finds just that entry, which gives access to its
  // size and attributes.
  ASSERT_TRUE(Fs().FindFirstFile(P("a2.dat"), 0, rec));
  EXPECT_EQ(rec.Size, 2);
  EXPECT_EQ(rec.Attr & faDirectory, 0);
  Fs().FindFileClose(rec);
  // A search below a directory that does not exist reports a missing path, which callers can tell
  // from a mask that merely matches nothing.
  EXPECT_FALSE(Fs().FindFirstFile(P("missing\\*"), faAnyFile, rec));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_PATH_NOT_FOUND);
  Fs().FindFileClose(rec);
}

TEST_P(FileSystemTest, ExistenceTellsFilesFromDirectories) {
  ASSERT_TRUE(Fs().CreateDir(P("dir")));
  Box.Put("file.dat", "x");
  struct Case {
    const char* Name;
    bool File, Directory;
  };
  const Case cases[] = {
      {"file.dat", true, false}, {"FILE.DAT", true, false}, {"dir", false, true},
      {"dir\\", false, true},    {"missing", false, false}, {"dir\\missing", false, false},
  };
  // Both questions are asked of each name, so a directory that also counted as a file, or the
  // reverse, would fail here.
  for (const Case& c : cases) {
    EXPECT_EQ(Fs().FileExists(P(c.Name)), c.File) << c.Name;
    EXPECT_EQ(Fs().DirectoryExists(P(c.Name)), c.Directory) << c.Name;
  }
}

TEST_P(FileSystemTest, RenameMovesAFileToTheNamedPath) {
  ASSERT_TRUE(Fs().CreateDir(P("a")));
  ASSERT_TRUE(Fs().CreateDir(P("b")));
  Box.Put("a\\x.dat", "payload");
  Box.Put("a\\other.dat", "");

  // Renaming onto an existing name is refused rather than replacing the target, and the source
  // stays usable for the successful rename further down.
  EXPECT_FALSE(Fs().RenameFile(P("a\\x.dat"), P("a\\other.dat")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(Fs().RenameFile(P("a\\nothing.dat"), P("a\\y.dat")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(Fs().RenameFile(P("a\\x.dat"), P("b\\y.dat")));
  EXPECT_FALSE(Fs().FileExists(P("a\\x.dat")));
  // Catches a rename that takes only the new file name and ignores the new directory, leaving the
  // file in its old place as a\y.dat.
  EXPECT_FALSE(Fs().FileExists(P("a\\y.dat")));
  EXPECT_EQ(Box.Get("b\\y.dat"), "payload");

  ASSERT_TRUE(Fs().RenameFile(P("b\\y.dat"), P("b\\z.dat")));
  EXPECT_EQ(Box.Get("b\\z.dat"), "payload");
}

// The handle shares reading and writing with everyone, yet deletion is still refused until it is
// closed.
TEST_P(FileSystemTest, AnOpenFileCannotBeDeleted) {
  Box.Put("open.dat", "x");
  const int32_t h = Fs().OpenFile(P("open.dat"), kReadWriteShared);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(Fs().DeleteFile(P("open.dat")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_SHARING_VIOLATION);
  Fs().CloseFile(h);
  EXPECT_TRUE(Fs().DeleteFile(P("open.dat")));
  EXPECT_FALSE(Fs().FileExists(P("open.dat")));
  EXPECT_FALSE(Fs().DeleteFile(P("open.dat")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

// CreateDir makes one level only and treats an existing directory as an error, in contrast to
// ForcePath.
TEST_P(FileSystemTest, DirectoriesAreCreatedAndRemovedOnlyWhenEmpty) {
  ASSERT_TRUE(Fs().CreateDir(P("d")));
  EXPECT_FALSE(Fs().CreateDir(P("d")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(Fs().CreateDir(P("none\\d")));
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_PATH_NOT_FOUND);

  Box.Put("d\\f.dat", "x");
  EXPECT_FALSE(Fs().RemoveDir(P("d")));
  // The refusal is common to both kinds but the error code is not, so the expected value comes
  // from the parameter.
  EXPECT_EQ(Fs().GetLastError(), GetParam().DirNotEmptyError);
  ASSERT_TRUE(Fs().DeleteFile(P("d\\f.dat")));
  EXPECT_TRUE(Fs().RemoveDir(P("d")));
  EXPECT_FALSE(Fs().DirectoryExists(P("d")));
}

TEST_P(FileSystemTest, OpenOfAMissingFileFails) {
  EXPECT_EQ(Fs().OpenFile(P("missing.dat"), kReadWriteShared), -1);
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

// The number was never handed out by this object. Reads and writes answer with a negative value,
// whereas LockFile may answer 0, its usual value for a refusal, so the error code is checked after
// it.
TEST_P(FileSystemTest, BadHandlesAreRefused) {
  char buffer[4];
  EXPECT_LT(Fs().FileRead(12345, 0, buffer, 4), 0);
  EXPECT_LT(Fs().FileWrite(12345, 0, buffer, 4), 0);
  EXPECT_LE(Fs().LockFile(12345, 0, 4, true), 0);
  EXPECT_EQ(Fs().GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_P(FileSystemTest, CopyFileCopiesWholeBlocksAndIntoDirectories) {
  std::string bytes(8192, '\0');  // two whole copy blocks: the last read is empty
  // Multiplying by 7 and keeping the low 8 bits runs through all 256 byte values, so zeros and
  // bytes above 127 are copied too.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  Box.Put("src.dat", bytes);
  ASSERT_TRUE(Fs().CreateDir(P("into")));

  ASSERT_TRUE(Fs().CopyFile(P("src.dat"), P("dst.dat")));
  EXPECT_EQ(Box.Get("dst.dat"), bytes);
  // When the destination is an existing directory, the copy goes inside it and keeps the source
  // file's name.
  ASSERT_TRUE(Fs().CopyFile(P("src.dat"), P("into")));
  EXPECT_EQ(Box.Get("into\\src.dat"), bytes);
  EXPECT_FALSE(Fs().CopyFile(P("missing.dat"), P("x.dat")));
}

TEST_P(FileSystemTest, CopyFromTakesATreeOfTheOtherKind) {
  // With the opposite kind as source, the two parameters together cover copying from disk to
  // memory and from memory to disk.
  Sandbox source(!GetParam().Memory);
  std::string large(40000, '\0');  // one whole chunk and a part
  // The pattern repeats after 251 bytes, a prime, so data displaced by a power of two no longer
  // matches.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i % 251);
  ASSERT_TRUE(source.Fs->CreateDir(source.P("tree")));
  ASSERT_TRUE(source.Fs->CreateDir(source.P("tree\\inner")));
  source.Put("tree\\large.dat", large);
  source.Put("tree\\inner\\small", "abc");
  source.Put("tree\\inner\\empty.txt", "");

  ASSERT_TRUE(Fs().CreateDir(P("copy")));
  // The contents of tree land directly in copy, without a level named tree in between, and
  // subdirectories are made along the way.
  Fs().CopyFrom(*source.Fs, source.P("tree"), P("copy"));
  EXPECT_EQ(Box.Get("copy\\large.dat"), large);
  EXPECT_EQ(Box.Get("copy\\inner\\small"), "abc");
  EXPECT_EQ(Box.Get("copy\\inner\\empty.txt"), "");
  EXPECT_TRUE(Fs().DirectoryExists(P("copy\\inner")));

  // A destination directory that cannot be made stops the copy.
  try {
    // The parent "nowhere" does not exist, so the destination cannot be created. CopyFrom reports
    // this by throwing, unlike the calls that return false and set an error code.
    Fs().CopyFrom(*source.Fs, source.P("tree"), P("nowhere\\copy"));
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot"), std::string::npos);
  }
}

TEST_P(FileSystemTest, ThreadsWorkOnTheirOwnFilesAtOnce) {
  constexpr int kThreads = 4, kBlocks = 64;
  std::vector<std::thread> threads;
  // Each thread increments only its own element, so the counters need no lock; the main thread
  // reads them after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Everything else is
    // captured by reference and outlives the threads, since they are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      const int32_t h = Fs().CreateFile(P("t" + std::to_string(t) + ".dat"));
      if (h < 0) {
        ++failures[size_t(t)];
        return;
      }
      // Each thread writes its own letter, 'a' for thread 0 and 'b' for thread 1, so a block that
      // ended up in another thread's file shows in the comparison. All threads share one
      // file-system object.
      std::string block(512, char('a' + t));
      for (int b = 0; b < kBlocks; ++b)
        if (Fs().FileWrite(h, int64_t(b) * 512, block.data(), 512) != 512) ++failures[size_t(t)];
      std::string back(512, '\0');
      for (int b = 0; b < kBlocks; ++b)
        if (Fs().FileRead(h, int64_t(b) * 512, back.data(), 512) != 512 || back != block) ++failures[size_t(t)];
      Fs().CloseFile(h);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Appends the kind's name to each test, as in Kinds/FileSystemTest.OpenOfAMissingFileFails/Memory,
// so that one kind can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<FsKind>& info) { return std::string(info.param.Name); });

// ------------------------------------------------ operating-system specifics

TEST(OSFileSystemTest, MakePathClimbsFromTheBaseDirectory) {
  // Each leading ".." drops the last part of the base: C:\Db\Sub with ..\..\x.dat goes to C:\Db,
  // then to C:\x.dat. Names with a drive or a leading backslash ignore the base, and an empty base
  // leaves the name as it is.
  struct Case {
    const char* Base;
    const char* Name;
    const char* Expected;
  };
  const Case cases[] = {
      {"C:\\Db", "..\\x.dat", "C:\\x.dat"},
      {"C:\\Db\\Sub", "..\\..\\x.dat", "C:\\x.dat"},
      {"C:\\Db", ".\\x.dat", "C:\\Db\\x.dat"},
      {"C:\\Db\\", "x.dat", "C:\\Db\\x.dat"},
      {"C:\\Db", "D:\\y.dat", "D:\\y.dat"},
      {"C:\\Db", "\\root.dat", "\\root.dat"},
      {"", "..\\x.dat", "..\\x.dat"},
  };
  for (const Case& c : cases) {
    TMrvOSFileSystem fs;
    fs.SetBaseDirectory(c.Base);
    EXPECT_EQ(fs.MakePath(c.Name), c.Expected) << c.Base << " + " << c.Name;
    // The base is kept exactly as given, including a trailing backslash; it is MakePath that
    // avoids doubling the separator.
    EXPECT_EQ(fs.GetBaseDirectory(), c.Base);
  }
}

TEST(OSFileSystemTest, ShareModesDecideWhoMayOpen) {
  Sandbox box(false);
  TMrvFileSystem& fs = *box.Fs;
  const int32_t created = fs.CreateFile("f.dat");  // creating shares nothing
  ASSERT_GE(created, 0);
  EXPECT_EQ(fs.OpenFile("f.dat", fmOpenRead | fmShareDenyNone), -1);
  EXPECT_EQ(fs.GetLastError(), platform::ERROR_SHARING_VIOLATION);
  fs.CloseFile(created);

  // This handle lets others read but not write. The second reader gets in, while the read-write
  // open fails although its own mode denies nothing: the modes of both sides must agree.
  const int32_t reader = fs.OpenFile("f.dat", fmOpenRead | fmShareDenyWrite);
  ASSERT_GE(reader, 0);
  const int32_t second = fs.OpenFile("f.dat", fmOpenRead | fmShareDenyNone);
  EXPECT_GE(second, 0);
  EXPECT_EQ(fs.OpenFile("f.dat", kReadWriteShared), -1);
  EXPECT_EQ(fs.GetLastError(), platform::ERROR_SHARING_VIOLATION);
  fs.CloseFile(second);
  fs.CloseFile(reader);
  // The compatibility value refuses sharing like exclusive.
  const int32_t compat = fs.OpenFile("f.dat", fmOpenRead);
  // fmOpenRead without a share flag is accepted, but while the handle is open even a fully sharing
  // reader is turned away.
  ASSERT_GE(compat, 0);
  EXPECT_EQ(fs.OpenFile("f.dat", fmOpenRead | fmShareDenyNone), -1);
  fs.CloseFile(compat);
}

// A file system built on this one that watches or alters FileWrite (the
// doubles that stop or fail writes do) sees a gathered write as the one
// FileWrite it always saw, never as a system call that passes it by.
TEST(OSFileSystemTest, ADerivedFileSystemSeesAGatheredWriteAsOneFileWrite) {
  class Watching final : public TMrvOSFileSystem {
  public:
    int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
      // The call is recorded before it is forwarded, so Seen shows what arrived here whatever the
      // real write returns.
      Seen.emplace_back(position, std::string(static_cast<const char*>(buffer), size_t(count)));
      return TMrvOSFileSystem::FileWrite(handle, position, buffer, count);
    }
    std::vector<std::pair<int64_t, std::string>> Seen;
  };
  ScratchDir dir;
  Watching fs;
  fs.SetBaseDirectory(dir.Path);
  const int32_t h = fs.CreateFile("w.dat");
  ASSERT_GE(h, 0);
  const TMrvWriteSpan spans[] = {{"one", 3}, {"two", 3}, {"three", 5}};
  EXPECT_EQ(fs.FileWriteGather(h, 2, spans, 3), 11);
  fs.CloseFile(h);
  // One entry at position 2 with 3 + 3 + 5 = 11 bytes; three entries would mean the pieces were
  // passed on separately.
  const std::vector<std::pair<int64_t, std::string>> expected = {{2, "onetwothree"}};
  EXPECT_EQ(fs.Seen, expected);
}

// The memory file system differs here: it refuses to create a name that already exists.
TEST(OSFileSystemTest, CreateFileEmptiesAnExistingFile) {
  Sandbox box(false);
  box.Put("f.dat", "old content");
  const int32_t h = box.Fs->CreateFile("f.dat");
  ASSERT_GE(h, 0);
  EXPECT_EQ(box.Fs->GetFileSize(h), 0);
  box.Fs->CloseFile(h);
}

// Passing false asks for a shared lock, which the memory file system grants to several handles.
// Here the second request, overlapping at byte 768, is refused all the same.
TEST(OSFileSystemTest, LocksAreExclusiveWhateverTheFlag) {
  Sandbox box(false);
  box.Put("l.net", "");
  TMrvFileSystem& fs = *box.Fs;
  const int32_t a = fs.OpenFile("l.net", kReadWriteShared);
  const int32_t b = fs.OpenFile("l.net", kReadWriteShared);
  EXPECT_EQ(fs.LockFile(a, 768, 769, false), 1);
  EXPECT_EQ(fs.LockFile(b, 768, 778, false), 0);
  fs.CloseFile(a);
  fs.CloseFile(b);
}

TEST(OSFileSystemTest, SizeOfABadHandleRaises) {
  TMrvOSFileSystem fs;
  try {
    fs.GetFileSize(987654);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    // The number in parentheses is the error code; 6 is the Windows code for an invalid handle.
    EXPECT_EQ(e.GetMessage(), "Windows cannot determine file size (6).");
  }
}

TEST(OSFileSystemTest, ExpandFileNameUsesTheCurrentDirectoryNotTheBase) {
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory("/somewhere/else");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here(cwd);
  // When the current directory is the root, joining it with "/" would give "//x.dat", so the
  // expected value drops it in that case.
  EXPECT_EQ(fs.ExpandFileName("x.dat"), (here == "/" ? "" : here) + "/x.dat");
  EXPECT_EQ(fs.ExpandFileName("/a/b/../c/./d.dat"), "/a/c/d.dat");
  EXPECT_EQ(fs.ExpandFileName("\\a\\b.dat"), "/a/b.dat");
}

// Names the case rules make unusual: the answer is the one a search of the
// name gives, whether the name is looked up or its directory listed.
TEST(OSFileSystemTest, ExistenceAnswersAsASearchOfTheNameDoes) {
  Sandbox box(false);
  TMrvFileSystem& fs = *box.Fs;
  const std::string root = box.Dir->Path;
  // Made by the system directly: the file system would reach the first
  // twin again instead of making the second.
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);
  // A directory named Both and a file named BOTH differ only in case. Looking up "both" or "Both"
  // must therefore not stop at the directory but go on to the file.
  ASSERT_EQ(::mkdir((root + "/Both").c_str(), 0700), 0);
  for (const char* name : {"Twin.dat", "TWIN.DAT", "BOTH", "noext", "sub/inner.dat", "plain.dat"}) {
    // O_EXCL makes the open fail if the name exists, so on a disk that ignores case the twins stop
    // the test here instead of silently becoming one file.
    const int fd = ::open((root + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  // A link whose target is missing still counts as an existing file in the table below, while a
  // link to a directory counts as a directory and so not as a file.
  ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling.dat").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/linkdir").c_str()), 0);
  struct Case {
    const char* Name;
    bool Exists;
  };
  const Case cases[] = {
      {"plain.dat", true},       {"PLAIN.DAT", true},     {"twin.dat", true},   {"Twin.dat", true},
      {"TWIN.dat", true},        {"both", true},          {"Both", true},       {"BOTH", true},
      {"noext", true},           {"noext.", true},        {"NOEXT", true},      {"dangling.dat", true},
      {"linkdir", false},        {"sub", false},          {"SUB\\inner.dat", true}, {"sub\\INNER.DAT", true},
      {"sub\\missing.dat", false}, {"nodir\\inner.dat", false}, {"missing.dat", false}, {"*.dat", true},
      {"tw?n.dat", true},        {"*.xyz", false},
  };
  // FileExists accepts wildcards and is true when at least one file matches: "tw?n.dat" finds a
  // twin, "*.xyz" finds nothing. "noext." matches the name without the dot.
  for (const Case& c : cases) EXPECT_EQ(fs.FileExists(c.Name), c.Exists) << c.Name;
}

// ------------------------------------------------------- memory specifics

class MemoryFileSystemTest : public ::testing::Test {
protected:
  // This body runs before the member Fs is destroyed, so handles still open in Fs keep their files
  // alive through Clear(). Tests close their handles so that nothing is left for the next one.
  ~MemoryFileSystemTest() override { TMrvMemoryFileSystem().Clear(); }
  TMrvMemoryFileSystem Fs;
};

TEST_F(MemoryFileSystemTest, AllObjectsShareOneTree) {
  TMrvMemoryFileSystem other;
  const int32_t h = Fs.CreateFile("\\shared.dat");
  ASSERT_GE(h, 0);
  EXPECT_EQ(h, 32);  // handles count from 32 per file-system object
  ASSERT_EQ(Fs.FileWrite(h, 0, "abc", 3), 3);
  // The second object finds the file under a name in other letter case while the first still has
  // it open. Its handle is 32 as well, so a handle has meaning only together with the object that
  // gave it out.
  const int32_t g = other.OpenFile("\\SHARED.DAT", fmOpenRead);
  ASSERT_EQ(g, 32);
  char buffer[3];
  EXPECT_EQ(other.FileRead(g, 0, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  other.CloseFile(g);
  Fs.CloseFile(h);
}

TEST_F(MemoryFileSystemTest, CreateFileRefusesExistingNamesAndMissingDirectories) {
  const int32_t h = Fs.CreateFile("\\a.dat");
  ASSERT_GE(h, 0);
  Fs.CloseFile(h);
  // Creating never empties an existing file here; the name has to be deleted first.
  EXPECT_EQ(Fs.CreateFile("\\a.dat"), -1);
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Fs.CreateFile("\\none\\b.dat"), -1);
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_PATH_NOT_FOUND);
  // A path through a file is a missing path, not a crash.
  EXPECT_EQ(Fs.CreateFile("\\a.dat\\b.dat"), -1);
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(Fs.DeleteFile("\\a.dat\\b.dat"));
}

// The last argument of LockFile chooses exclusive or shared. Shared ranges may overlap each other,
// but an exclusive request fails against a shared lock, and a shared request fails against an
// exclusive one.
TEST_F(MemoryFileSystemTest, SharedLocksCoexistAndRangesAreHalfOpen) {
  const int32_t a = Fs.CreateFile("\\l.net");
  const int32_t b = Fs.OpenFile("\\l.net", kReadWriteShared);
  const int32_t c = Fs.OpenFile("\\l.net", kReadWriteShared);
  EXPECT_EQ(Fs.LockFile(a, 768, 769, false), 1);
  EXPECT_EQ(Fs.LockFile(b, 768, 778, false), 1);
  EXPECT_EQ(Fs.LockFile(c, 768, 778, true), 0);
  EXPECT_EQ(Fs.LockFile(c, 760, 800, true), 0);
  // Ranges that only meet at a boundary share no byte.
  EXPECT_EQ(Fs.LockFile(c, 778, 800, true), 1);
  EXPECT_EQ(Fs.LockFile(c, 0, 4, true), 1);
  EXPECT_EQ(Fs.LockFile(a, 4, 8, true), 1);
  // The range 3 to 5 covers byte 3, which c holds exclusively through its lock on 0 to 4, so even
  // a shared request is refused.
  EXPECT_EQ(Fs.LockFile(a, 3, 5, false), 0);
  Fs.CloseFile(a);
  Fs.CloseFile(b);
  Fs.CloseFile(c);
}

TEST_F(MemoryFileSystemTest, ClearErasesEverythingButOpenFiles) {
  ASSERT_TRUE(Fs.ForcePath("\\x\\y\\z"));
  // Creating and closing in one step leaves an empty file with no open handle, which Clear() may
  // erase.
  Fs.CloseFile(Fs.CreateFile("\\x\\y\\z\\closed.dat"));
  Fs.CloseFile(Fs.CreateFile("\\x\\top.dat"));
  const int32_t open = Fs.CreateFile("\\x\\y\\open.dat");

  // The result -1 means something was left over, not that nothing was done: closed files and
  // emptied directories are gone, while the open file and the directories above it remain.
  EXPECT_EQ(Fs.Clear(), -1);
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(Fs.FileExists("\\x\\y\\open.dat"));
  EXPECT_FALSE(Fs.FileExists("\\x\\top.dat"));
  EXPECT_FALSE(Fs.DirectoryExists("\\x\\y\\z"));

  Fs.CloseFile(open);
  EXPECT_EQ(Fs.Clear(), 0);
  EXPECT_FALSE(Fs.DirectoryExists("\\x"));
}

TEST_F(MemoryFileSystemTest, DestroyingAFileSystemClosesItsHandles) {
  {
    TMrvMemoryFileSystem other;
    // The handle is deliberately left open; the end of the block destroys the object and must
    // release it.
    ASSERT_GE(other.CreateFile("\\held.dat"), 0);
    // The refusal comes through a different object, so open files are known to the whole shared
    // tree and not just to the object that opened them.
    EXPECT_FALSE(Fs.DeleteFile("\\held.dat"));
  }
  EXPECT_TRUE(Fs.DeleteFile("\\held.dat"));
}

// DeleteFile must not remove a directory, not even an empty one, and must leave it in place after
// refusing.
TEST_F(MemoryFileSystemTest, DeletingADirectoryByFileNameFailsCleanly) {
  ASSERT_TRUE(Fs.CreateDir("\\d"));
  EXPECT_FALSE(Fs.DeleteFile("\\d"));
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Fs.DirectoryExists("\\d"));
}

TEST_F(MemoryFileSystemTest, ForcePathStopsAtAFile) {
  Fs.CloseFile(Fs.CreateFile("\\f"));
  // The first part of the path exists as a file, so no directory can take its place and nothing
  // can be made below it.
  EXPECT_FALSE(Fs.ForcePath("\\f\\g"));
  EXPECT_EQ(Fs.GetLastError(), platform::ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(Fs.ForcePath("\\a\\b\\c"));
  EXPECT_TRUE(Fs.DirectoryExists("\\a\\b\\c"));
  // Parts that already exist as directories count as success, so ForcePath may be repeated.
  EXPECT_TRUE(Fs.ForcePath("\\a\\b"));
}

TEST_F(MemoryFileSystemTest, HandlesAreReusedAfterClose) {
  const int32_t a = Fs.CreateFile("\\a");
  const int32_t b = Fs.CreateFile("\\b");
  EXPECT_EQ(b, a + 1);
  Fs.CloseFile(a);
  EXPECT_FALSE(Fs.ValidHandle(a));
  // The number freed by closing the first file is given out again, now for the second file. A
  // stale copy of a closed handle can thus refer to another file.
  EXPECT_EQ(Fs.OpenFile("\\b", fmOpenRead), a);
  // The memory file system has no current directory, so a relative name is expanded from the root.
  EXPECT_EQ(Fs.ExpandFileName("x\\y.dat"), "\\x\\y.dat");
  Fs.CloseFile(a);
  Fs.CloseFile(b);
}

TEST_F(MemoryFileSystemTest, BytesNeverWrittenReadAsZeroAlsoInPagesAnotherFileLeft) {
  constexpr int64_t kPage = TMrvMemoryFileContent::PageSize;
  // Each step writes a run of one byte value (or, with a negative count,
  // sets the size to `at`); the file must read as the same bytes kept in
  // a plain array, zeros wherever nothing was written.
  struct TStep {
    // The position of a write, or the new size when Count is negative. If both are negative, the
    // size is computed from the current length as half of it plus 3.
    int64_t At;
    int64_t Count;
    uint8_t Value;
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  const TCase cases[] = {
      {"a gap before the first bytes of a page", {{kPage + 100, 10, 1}}},
      {"a gap between two writes in one page", {{10, 10, 1}, {1000, 10, 2}}},
      {"a write over the end of what the page holds", {{0, 50, 1}, {40, 30, 2}}},
      {"a run across three pages", {{kPage - 5, kPage + 10, 3}}},
      {"cut inside a page, then written past the cut",
       {{0, 2 * kPage, 4}, {-1, -1, 0}, {kPage + 500, 10, 5}}},
      {"cut inside a page, then grown by size", {{0, kPage, 6}, {300, -1, 0}, {3 * kPage, -1, 0}}},
      {"cut to nothing, then written at the end", {{0, 1000, 7}, {0, -1, 0}, {999, 1, 8}}},
      {"cut at a page boundary, then a gap", {{0, 3 * kPage, 9}, {kPage, -1, 0}, {2 * kPage + 7, 3, 1}}},
  };
  for (const TCase& c : cases) {
    // Pages full of other bytes, dropped with their file: the next file
    // takes them again.
    const int32_t other = Fs.CreateFile("\\other.dat");
    ASSERT_GE(other, 0);
    const std::vector<uint8_t> filler(std::size_t(4 * kPage), 0xEE);
    ASSERT_EQ(Fs.FileWrite(other, 0, filler.data(), int32_t(filler.size())), int32_t(filler.size()));
    Fs.CloseFile(other);
    ASSERT_TRUE(Fs.DeleteFile("\\other.dat"));

    const int32_t h = Fs.CreateFile("\\f.dat");
    ASSERT_GE(h, 0);
    // The expected content, changed by the same steps as the file; resize fills new bytes with 0,
    // which is the rule being tested for gaps.
    std::vector<uint8_t> model;
    for (const TStep& step : c.Steps) {
      if (step.Count < 0) {
        // For the step with At -1 the model holds 2 * kPage bytes, so the cut falls at kPage + 3,
        // inside the second page. The following write at kPage + 500 then leaves a gap over bytes
        // that were written before.
        const int64_t size = step.At >= 0 ? step.At : int64_t(model.size()) / 2 + 3;
        Fs.SetFileSize(h, size);
        model.resize(std::size_t(size), 0);
        continue;
      }
      const std::vector<uint8_t> bytes(std::size_t(step.Count), step.Value);
      ASSERT_EQ(Fs.FileWrite(h, step.At, bytes.data(), int32_t(step.Count)), int32_t(step.Count)) << c.Name;
      if (model.size() < std::size_t(step.At + step.Count)) model.resize(std::size_t(step.At + step.Count), 0);
      std::copy(bytes.begin(), bytes.end(), model.begin() + step.At);
    }
    ASSERT_EQ(Fs.GetFileSize(h), int64_t(model.size())) << c.Name;
    // Sixteen extra bytes make the request run past the end, so the returned count must stop at
    // the file size. The 0xAB filling reveals bytes that the read claims but does not set.
    std::vector<uint8_t> read(model.size() + 16, 0xAB);
    EXPECT_EQ(Fs.FileRead(h, 0, read.data(), int32_t(read.size())), int32_t(model.size())) << c.Name;
    read.resize(model.size());
    EXPECT_EQ(read, model) << c.Name;
    // Read again in odd pieces that start and end inside pages.
    std::vector<uint8_t> pieces;
    for (int64_t at = 0; at < int64_t(model.size()); at += 9973) {
      std::vector<uint8_t> piece(9973, 0xAB);
      const int32_t n = Fs.FileRead(h, at, piece.data(), int32_t(piece.size()));
      // A failed read returns a negative count; taking 0 instead keeps the iterator range valid
      // and lets the comparison report the missing bytes.
      pieces.insert(pieces.end(), piece.begin(), piece.begin() + std::max(n, 0));
    }
    EXPECT_EQ(pieces, model) << c.Name;
    Fs.CloseFile(h);
    // The next case needs the name free again, since CreateFile refuses existing names.
    ASSERT_TRUE(Fs.DeleteFile("\\f.dat"));
  }
}

// Forcing a file and its directory to the disk: done for an open file and
// an existing directory, refused with the reason for a handle that is not
// open or a directory that is not there.
TEST(OSFileSystemFlush, FlushesAnOpenFileAndItsDirectoryAndRefusesWhatIsNotThere) {
  ScratchDir dir;
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(dir.Path);
  const int32_t h = fs.CreateFile("data.bin");
  ASSERT_GE(h, 0);
  ASSERT_EQ(fs.FileWrite(h, 0, "abc", 3), 3);
  EXPECT_TRUE(fs.FlushFile(h));
  // The argument is the name of a file, and the directory holding it is flushed; below,
  // "missing/data.bin" fails because its directory does not exist.
  EXPECT_TRUE(fs.FlushDirectory("data.bin"));
  fs.CloseFile(h);
  EXPECT_FALSE(fs.FlushFile(h));
  // 6 is the invalid-handle code: a closed handle is treated like one that was never opened.
  EXPECT_EQ(fs.GetLastError(), 6u);
  EXPECT_FALSE(fs.FlushDirectory("missing/data.bin"));
  EXPECT_NE(fs.GetLastError(), 0u);
}

}  // namespace
}  // namespace brenmox
