/*
 * Checks the compound container from outside: tests write inner files through faces, compare the
 * container's raw bytes, locks and counters with the expected ones, and patch bytes to stage
 * damage. CompoundFileTest gives each test its own directory and installs GateClock, so that
 * pauses between lock tries cost no time and the commit thread can be run round by round. Faces
 * without shared access have separate implementations and so act as separate processes, while
 * Child forks real ones. Bytes are patched only while no face has the container open, so that the
 * next open takes them from the disk.
 */
#include "brenmox/foundation/mrvcompoundfile.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace brenmox {
namespace {

namespace fs = std::filesystem;

// A clock for the container's two kinds of waiting. Sleeps of the test's own
// thread (the pauses between lock tries) return at once and are recorded.
// Sleeps of other threads (the commit thread's period) wait for the test:
// while held, each Step lets exactly one round of the commit thread run;
// while not held they return after a moment so the thread does not spin.
class GateClock final : public platform::Clock {
public:
  // The clock must be built on the thread that runs the test, because that thread's id decides
  // which of the two kinds of sleep a call gets.
  GateClock() : Main(std::this_thread::get_id()) {}

  // Ticks move only when the test's own thread sleeps, by the milliseconds it asked for, so time
  // measured with them passes without real waiting.
  uint32_t TickCount() override {
    std::lock_guard<std::mutex> l(M);
    return Ticks;
  }
  void Sleep(uint32_t ms) override {
    std::unique_lock<std::mutex> l(M);
    if (std::this_thread::get_id() == Main) {
      Ticks += ms;
      MainSleeps.push_back(ms);
      return;
    }
    if (!Held) {
      // The mutex is released before the real sleep; otherwise the test's thread would block on
      // its next call of the clock until the sleep is over.
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    // Entered counts arrivals in a held sleep and is what Step watches: a new arrival proves that
    // the round before it is over.
    ++Entered;
    Cv.notify_all();
    Cv.wait(l, [&] { return Permits > 0 || !Held; });
    // A wake by Let may find no permit to take. Without the test the unsigned count would wrap
    // from 0 to a huge number and let later held sleeps straight through.
    if (Permits > 0) --Permits;
  }
  platform::TDateTime NowUtc() override { return 44000.5; }
  platform::TDateTime NowLocal() override { return 44000.5; }

  // Holds only sleeps that begin after it. One already in its 1 ms pause finishes first, which is
  // why Step waits for an arrival before it hands out a permit.
  void Hold() {
    std::lock_guard<std::mutex> l(M);
    Held = true;
  }
  // Frees a parked thread without a Step. A test that held the clock calls this before it closes
  // its face, since no further permit will come.
  void Let() {
    std::lock_guard<std::mutex> l(M);
    Held = false;
    Cv.notify_all();
  }
  // One full round of the background thread: it leaves its sleep, does its
  // work and is asleep again when this returns.
  void Step() {
    std::unique_lock<std::mutex> l(M);
    Cv.wait(l, [&] { return Entered > 0; });
    // With the thread parked for the first time, Entered is 1 and so is seen. The permit lets the
    // thread out, and its next sleep makes Entered 2, which ends the wait below. Taking the count
    // before giving the permit keeps a fast round from being missed.
    const uint64_t seen = Entered;
    ++Permits;
    Cv.notify_all();
    Cv.wait(l, [&] { return Entered > seen; });
  }
  // Empties the record as it hands it out, so a call whose result is dropped marks the start of a
  // measurement.
  std::vector<uint32_t> TakeMainSleeps() {
    std::lock_guard<std::mutex> l(M);
    return std::exchange(MainSleeps, {});
  }

private:
  std::thread::id Main;
  std::mutex M;
  std::condition_variable Cv;
  uint32_t Ticks = 0;
  bool Held = false;
  uint64_t Entered = 0;
  uint64_t Permits = 0;
  std::vector<uint32_t> MainSleeps;
};

// The members are public because the damage lambdas and MakeTwoFilesAndAGap, which are not
// members, work through a reference to the fixture.
class CompoundFileTest : public ::testing::Test {
public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bmxd-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real directory name only after
    // this call. An unset or empty TMPDIR falls back to /tmp.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Name = Dir + "/db.bmxd";
  }
  void TearDown() override {
    Clock.Let();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // Returns a face that is not yet open, on the fixture's container unless another name is given.
  // Without shared access two faces on one file compete for its locks as two processes would.
  std::unique_ptr<TMrvCompoundFileIntf> Face(bool shared = false, const std::string& name = "") {
    auto face = std::make_unique<TMrvCompoundFileIntf>();
    face->SetFileName(name.empty() ? Name : name);
    face->SetSharedAccess(shared);
    return face;
  }
  // Replaces whatever container Name held before, which lets the loops over damage cases start
  // each round from the same state.
  void NewContainer() { Face()->NewFile(); }

  // Shows what is on the disk, so changes that an open face still caches may be absent; the tests
  // close the writing face first.
  std::vector<uint8_t> Bytes() const {
    std::ifstream in(Name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Opening with both in and out keeps the rest of the file; out alone would empty it. Offsets
  // count from the start of the container.
  void Patch(int64_t offset, const std::vector<uint8_t>& bytes) const {
    std::fstream f(Name, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Writes the lowest byte first whatever the machine's own byte order: -7 becomes F9 FF FF FF.
  void PatchI32(int64_t offset, int32_t v) const {
    Patch(offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)});
  }
  void PatchI64(int64_t offset, int64_t v) const {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[size_t(i)] = uint8_t(uint64_t(v) >> (8 * i));
    Patch(offset, b);
  }
  // The bytes are joined as unsigned values, so shifting the top byte by 24 cannot overflow a
  // signed int. FF FF FF FF comes out as -1, the end of a chain.
  static int32_t I32(const std::vector<uint8_t>& b, size_t at) {
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
  }
  static int64_t I64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return int64_t(v);
  }

  // Writes `data` as a new inner file through a fresh face.
  void PutFile(const std::string& inner, const std::string& data) {
    auto face = Face();
    face->Open();
    int32_t h = face->CreateFile(inner);
    // Handles start at 32 and a negative one means that the create failed. A failed ASSERT leaves
    // only this helper, so the calling test goes on and meets the half-made state in its own
    // checks.
    ASSERT_GE(h, 32);
    ASSERT_EQ(face->FileWrite(h, 0, data.data(), int32_t(data.size())), int32_t(data.size()));
    face->CloseFile(h);
    face->Close();
  }
  std::string GetFileFresh(const std::string& inner) {
    auto face = Face();
    // Read-only, so that looking at a container for a comparison does not repair or otherwise
    // change it.
    face->SetReadOnly(true);
    face->Open();
    std::string data = GetFile(*face, inner);
    face->Close();
    return data;
  }
  std::string GetFile(TMrvCompoundFileIntf& face, const std::string& inner) {
    int32_t h = face.OpenFile(inner, 0);
    // The marker keeps a file that cannot be opened apart from an empty one, which gives an empty
    // string.
    if (h < 0) return "<missing>";
    std::string out(size_t(face.GetFileSize(h)), '\0');
    face.FileRead(h, 0, out.data(), int32_t(out.size()));
    face.CloseFile(h);
    return out;
  }

  GateClock Clock;
  // Relies on the order of declaration: Clock is built before Scope and destroyed after it, so the
  // installed clock exists for as long as it is installed.
  platform::ClockScope Scope{Clock};
  std::string Dir;
  std::string Name;
};

struct Reported {
  std::vector<std::pair<std::string, std::string>> Items;
  // The callback holds a pointer to this object, so the object must stay in place until the check
  // that uses the callback has returned.
  TMrvCompoundFileDefectEvent Event() {
    return [this](const std::string& path, const std::string& message) { Items.emplace_back(path, message); };
  }
};

// Page n begins at byte n * 8192. Page 0 holds the header, the lock bytes 768 to 777 and, from
// byte 1024, one 4-byte chain entry per page; page 1 is the start of the root directory.
constexpr size_t PageSize = 8192;
// Of a directory entry the tests use the name at 0, the size as 8 bytes at 81 and the start page
// as 4 bytes at 105, which ends the entry at 109.
constexpr size_t Entry = 109;

// --- byte layout ----------------------------------------------------------------

TEST_F(CompoundFileTest, NewContainerHasTheDocumentedBytes) {
  NewContainer();
  // A new container ends right after its one free root entry, at 8192 + 109 = 8301 bytes, not at
  // the end of page 1.
  std::vector<uint8_t> expected(PageSize + Entry, 0);
  const uint8_t header[] = {0x81, 0x75, 0xE4, 0x39,  // magic
                            0x01, 0x00, 0x00, 0x00,  // version
                            0x00, 0x20, 0x00, 0x00,  // page size 8192
                            0x02, 0x00, 0x00, 0x00,  // pages
                            0x6D, 0x00, 0x00, 0x00,  // root size 109
                            0x00, 0x00, 0x00, 0x80,  // no free page
                            0x00, 0x00, 0x00, 0x00};  // change counter
  std::copy(std::begin(header), std::end(header), expected.begin());
  std::fill_n(expected.begin() + 1024, 8, 0xFF);  // chain entries of pages 0 and 1
  std::fill_n(expected.begin() + PageSize + 105, 4, 0xFF);  // free root entry: start page -1
  EXPECT_EQ(Bytes(), expected);
  EXPECT_TRUE(TMrvCompoundFileIntf::IsCompoundFile(Name));
}

TEST_F(CompoundFileTest, SecondFileAppendsARootEntry) {
  NewContainer();
  PutFile("\\Kunden.dat", "k");
  PutFile("\\Orders.dat", "o");
  const std::vector<uint8_t> b = Bytes();
  EXPECT_EQ(I32(b, 16), 218);  // root size in the header
  // Building the string from a pointer stops at the zero byte behind the name. The leading
  // separator of the path is not stored in the entry.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[PageSize])), "Kunden.dat");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[PageSize + Entry])), "Orders.dat");
  EXPECT_EQ(I64(b, PageSize + 81), 1);  // size of the first entry
  // One write phase per face at least: the background commit (every 50 ms)
  // may end a face's phase between its create and its write when the
  // machine is slow, and the write then opens another.
  EXPECT_GE(I32(b, 24), 2);
}

TEST_F(CompoundFileTest, TenThousandBytesTakeTwoPagesAndCuttingGivesThemBack) {
  NewContainer();
  // 10000 bytes need two pages of 8192. With the header page and the root page the count becomes
  // 4, and the chain runs from 2 to 3 to -1.
  PutFile("\\a.dat", std::string(10000, 'x'));
  std::vector<uint8_t> b = Bytes();
  EXPECT_EQ(I32(b, 12), 4);
  EXPECT_EQ(I64(b, PageSize + 81), 10000);
  const int32_t start = I32(b, PageSize + 105);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(I32(b, 1024 + 4 * 2), 3);
  EXPECT_EQ(I32(b, 1024 + 4 * 3), -1);
  EXPECT_EQ(b.size(), 4 * PageSize);

  auto face = Face();
  face->Open();
  int32_t h = face->OpenFile("\\a.dat", 0);
  // The pages given back are the last ones of the container, so they are cut off the file instead
  // of going to the free list: the page count falls to 2 and the free count stays 0.
  face->SetFileSize(h, 0);
  face->CloseFile(h);
  EXPECT_EQ(face->GetPageCount(), 2);
  EXPECT_EQ(face->GetFreePagesCount(), 0);
  face->Close();
  b = Bytes();
  EXPECT_EQ(I32(b, 12), 2);
  EXPECT_EQ(I32(b, PageSize + 105), -1);
  EXPECT_EQ(b.size(), 2 * PageSize);
}

TEST_F(CompoundFileTest, ReadsBackDataAcrossPagesAndDirectories) {
  NewContainer();
  std::string data(3 * PageSize + 77, '\0');
  // i * 7 alone repeats every 256 bytes and would look the same on each page. Adding the page
  // number i / 8192 makes swapped pages show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 8192);
  {
    auto face = Face();
    face->Open();
    ASSERT_TRUE(face->CreateDir("\\sub"));
    ASSERT_TRUE(face->CreateDir("\\sub\\deeper"));
    int32_t h = face->CreateFile("\\sub\\deeper\\t.dat");
    ASSERT_EQ(face->FileWrite(h, 0, data.data(), 5000), 5000);
    // Starts in the middle of the file's first page and runs into its fourth, as the whole is 3 *
    // 8192 + 77 = 24653 bytes long.
    ASSERT_EQ(face->FileWrite(h, 5000, data.data() + 5000, int32_t(data.size() - 5000)), int32_t(data.size() - 5000));
    face->CloseFile(h);
    face->Close();
  }
  auto face = Face();
  face->Open();
  // The path differs from the created one only in case, so this also shows that lookup ignores
  // case in directories and file names.
  EXPECT_EQ(GetFile(*face, "\\SUB\\Deeper\\T.DAT"), data);
  int32_t h = face->OpenFile("\\sub\\deeper\\t.dat", 0);
  char c = 0;
  // Positions past the end are answered with 0 bytes and no exception, for reading as well as for
  // the write below.
  EXPECT_EQ(face->FileRead(h, int64_t(data.size()) + 5, &c, 1), 0);
  EXPECT_EQ(face->FileWrite(h, int64_t(data.size()) + 1, "z", 1), 0) << "an inner file has no holes";
  EXPECT_TRUE(face->EndOfFile(h, int64_t(data.size())));
  face->CloseFile(h);
  face->Close();
}

TEST_F(CompoundFileTest, FileLargerThanThePageCacheReadsBackAfterReopening) {
  NewContainer();
  // Odd-sized writes so that pages are filled in parts, and more pages than
  // one file keeps cached, so that pages leave the cache while it grows.
  const size_t total = (TMrvVirtualFile::MaxCachedSlots + 150) * PageSize + 321;
  std::string data(total, '\0');
  // i >> 13 is the page number, mixed in so that a page fetched back into the wrong place changes
  // the data.
  for (size_t i = 0; i < total; ++i) data[i] = char((i * 131) ^ (i >> 13));
  {
    auto face = Face();
    face->Open();
    int32_t h = face->CreateFile("\\big.dat");
    for (size_t pos = 0; pos < total; pos += 10007) {
      const int32_t n = int32_t(std::min<size_t>(10007, total - pos));
      ASSERT_EQ(face->FileWrite(h, int64_t(pos), data.data() + pos, n), n);
    }
    EXPECT_LE(face->GetVirtualFile(h)->GetCachedSlotCount(), TMrvVirtualFile::MaxCachedSlots);
    // Bytes 3 to 8194 lie on the file's first and second pages, so this read joins two pages that
    // were written at the start of the loop, while the writing handle is still open.
    std::string early(PageSize, '?');
    face->FileRead(h, 3, early.data(), int32_t(early.size()));
    EXPECT_EQ(early, data.substr(3, PageSize));
    face->CloseFile(h);
    face->Close();
  }
  auto face = Face();
  face->Open();
  EXPECT_EQ(GetFile(*face, "\\big.dat"), data);
  face->Close();
  Reported r;
  EXPECT_EQ(Face()->PerformCheck(r.Event()), 0);
}

// --- names, handles and errors ----------------------------------------------------

TEST_F(CompoundFileTest, NameOperationsAnswerTheirErrorCodes) {
  NewContainer();
  auto face = Face();
  face->Open();
  ASSERT_TRUE(face->CreateDir("\\sub"));
  int32_t a = face->CreateFile("\\a.dat");
  EXPECT_EQ(a, 32);
  face->CloseFile(a);
  EXPECT_EQ(face->CreateFile("\\b.dat"), 33) << "closed handles are not reused";
  face->CloseFile(33);
  // Stays open through the whole table, because the delete that must answer 32 needs an open file.
  int32_t inSub = face->CreateFile("\\sub\\c.dat");
  ASSERT_GE(inSub, 32);

  struct Case {
    const char* what;
    std::function<bool()> op;
    uint32_t error;
  };
  // Each operation has to fail and leave the container as it was: later cases and the lines after
  // the loop count on the same names.
  const std::vector<Case> cases = {
      {"open a directory", [&] { return face->OpenFile("\\sub", 0) >= 0; }, 2},
      {"create in a missing directory", [&] { return face->CreateFile("\\none\\x.dat") >= 0; }, 3},
      {"delete an open file", [&] { return face->DeleteFile("\\sub\\c.dat"); }, 32},
      {"delete a missing file", [&] { return face->DeleteFile("\\none.dat"); }, 2},
      {"rename across directories", [&] { return face->RenameFile("\\a.dat", "\\sub\\a.dat"); }, 1},
      {"rename onto an existing name", [&] { return face->RenameFile("\\a.dat", "\\B.DAT"); }, 183},
      {"create a file over a directory", [&] { return face->CreateFile("\\sub") >= 0; }, 5},
      {"delete a directory as a file", [&] { return face->DeleteFile("\\sub"); }, 5},
      {"remove a directory with a file", [&] { return face->RemoveDir("\\sub"); }, 2},
      {"remove the root", [&] { return face->RemoveDir("\\"); }, 2},
      {"create an existing directory", [&] { return face->CreateDir("\\SUB"); }, 183},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.op()) << c.what;
    // Read straight after the operation, before another call on the face can replace the code.
    EXPECT_EQ(face->GetLastError(), c.error) << c.what;
  }
  EXPECT_TRUE(face->RenameFile("\\a.dat", "\\renamed.dat"));
  EXPECT_EQ(face->GetFirstPageNo("\\a.dat"), -1);
  EXPECT_TRUE(face->FileExists("\\renamed.dat"));
  // With the handle closed the delete that answered 32 above succeeds, and only then is the
  // directory empty enough to be removed.
  face->CloseFile(inSub);
  EXPECT_TRUE(face->DeleteFile("\\sub\\c.dat"));
  EXPECT_TRUE(face->RemoveDir("\\sub"));
  EXPECT_FALSE(face->DirectoryExists("\\sub"));
  face->Close();
}

TEST_F(CompoundFileTest, SearchMasksAreWildcardsNotPrefixes) {
  NewContainer();
  auto face = Face();
  face->Open();
  for (const char* n : {"\\Kunden.dat", "\\Kunden.idx", "\\Orders.dat", "\\readme"}) face->CloseFile(face->CreateFile(n));
  face->CreateDir("\\sub");
  // Walks a whole search and marks directories with a slash. Attributes of 0 leave directories
  // out, while 16 and 63 let them in; the root's own name is a backslash, so it is listed as a
  // backslash and a slash.
  auto list = [&](const std::string& path, int32_t attributes) {
    std::vector<std::string> names;
    TMrvFindFileRec rec;
    for (bool found = face->FindFirstFile(path, attributes, rec); found; found = face->FindNextFile(rec))
      names.push_back(rec.Name + (rec.Attr & faDirectory ? "/" : ""));
    face->FindFileClose(rec);
    return names;
  };
  EXPECT_EQ(list("\\*.dat", 0), (std::vector<std::string>{"Kunden.dat", "Orders.dat"}));
  EXPECT_EQ(list("\\KUNDEN.DAT", 0), (std::vector<std::string>{"Kunden.dat"}));
  EXPECT_EQ(list("\\K?nden.*", 0), (std::vector<std::string>{"Kunden.dat", "Kunden.idx"}));
  // The mask *.* also matches readme, which has no dot.
  EXPECT_EQ(list("\\*.*", 63), (std::vector<std::string>{"Kunden.dat", "Kunden.idx", "Orders.dat", "readme", "sub/"}));
  EXPECT_EQ(list("\\", 16), (std::vector<std::string>{"\\/"}));
  EXPECT_TRUE(list("\\", 0).empty());
  face->Close();
}

TEST_F(CompoundFileTest, LongNamesAreCutTo79AndFoundAgainByTheLongName) {
  NewContainer();
  // A name is cut to 79 characters both when it is stored and when it is looked up, so the full 90
  // characters still lead to the same entry.
  const std::string longName(90, 'n');
  PutFile("\\" + longName, "first");
  PutFile("\\" + longName, "second");  // empties the same file, makes no second entry
  // 109 is the size of one entry; a second one would have made it 218.
  EXPECT_EQ(I32(Bytes(), 16), 109);
  auto face = Face();
  face->Open();
  TMrvFindFileRec rec;
  ASSERT_TRUE(face->FindFirstFile("\\*", 0, rec));
  EXPECT_EQ(rec.Name, std::string(79, 'n'));
  EXPECT_EQ(GetFile(*face, "\\" + longName), "second");
  face->Close();
}

TEST_F(CompoundFileTest, ExtendedFileReadsZerosNotAnEarlierFilesBytes) {
  NewContainer();
  PutFile("\\secret.dat", std::string(3 * PageSize, 'S'));
  auto face = Face();
  face->Open();
  ASSERT_TRUE(face->DeleteFile("\\secret.dat"));
  int32_t h = face->CreateFile("\\b.dat");
  face->FileWrite(h, 0, "abc", 3);
  // 2 * 8192 + 10 bytes take three pages, as many as the deleted file had. Beyond the three bytes
  // written, the rest has to read as zeros even on a page that held 'S' before.
  face->SetFileSize(h, 2 * PageSize + 10);
  // Filled with '?' so that bytes the read leaves untouched are not taken for zeros.
  std::string got(2 * PageSize + 10, '?');
  ASSERT_EQ(face->FileRead(h, 0, got.data(), int32_t(got.size())), int32_t(got.size()));
  EXPECT_EQ(got, "abc" + std::string(got.size() - 3, '\0'));
  face->CloseFile(h);
  face->Close();
}

// --- sections, phases and lock bytes ------------------------------------------------

bool ByteLockedByOther(const std::string& name, int64_t byte) {
  // The probe is a separate opening of the file, so locks held by a face in this same process
  // count as another's.
  platform::File probe;
  EXPECT_TRUE(probe.Open(name, platform::FileAccess::Read, platform::FileCreation::OpenExisting));
  return probe.IsRangeLockedByOther(byte, 1);
}

TEST_F(CompoundFileTest, PhaseOutlivesTheSectionUntilTheCommitThreadEndsIt) {
  NewContainer();
  PutFile("\\a.dat", "data");
  // Held before the open, so that the commit thread does no round the test has not asked for.
  Clock.Hold();
  auto face = Face();
  face->Open();
  Clock.Step();  // the thread is parked in its sleep from here on
  ASSERT_TRUE(face->BeginRead());
  // Ends the section but not the phase: the state stays at pltRead and byte 768 stays locked until
  // the Step below lets the commit thread do its round.
  face->EndRead();
  EXPECT_EQ(face->GetImpl()->GetLockState(), pltRead);
  EXPECT_TRUE(ByteLockedByOther(Name, 768));
  Clock.Step();
  EXPECT_EQ(face->GetImpl()->GetLockState(), pltNone);
  EXPECT_FALSE(ByteLockedByOther(Name, 768));

  ASSERT_TRUE(face->BeginWrite());
  face->EndWrite();
  EXPECT_EQ(face->GetImpl()->GetLockState(), pltWrite);
  // A writer holds all ten bytes from 768 to 777 where a reader holds one, so a single reader
  // anywhere in the range keeps writers out.
  for (int64_t b = 768; b < 778; ++b) EXPECT_TRUE(ByteLockedByOther(Name, b)) << b;
  Clock.Step();
  EXPECT_EQ(face->GetImpl()->GetLockState(), pltNone);
  // Must come before the close: the commit thread is still parked in its sleep and would get no
  // further permit.
  Clock.Let();
  face->Close();
}

TEST_F(CompoundFileTest, RefusedUpgradeKeepsTheReaderByte) {
  NewContainer();
  PutFile("\\a.dat", "data");
  auto a = Face(), b = Face();  // two implementations: as two processes
  a->Open();
  b->Open();
  ASSERT_TRUE(a->BeginRead());
  ASSERT_TRUE(b->BeginRead());
  // A reader takes the first byte it finds free: a gets 768, and b moves on to 769.
  EXPECT_EQ(a->GetImpl()->GetLastSharedByte(), 768);
  EXPECT_EQ(b->GetImpl()->GetLastSharedByte(), 769);
  // Drops pauses recorded during the opens, so that only those of the refused upgrade are counted.
  Clock.TakeMainSleeps();

  // The upgrade would need b's byte 769 too. It pauses 100 times, gives up and leaves a's read
  // section valid, so a.dat can still be read below.
  EXPECT_FALSE(a->BeginWrite());
  const std::vector<uint32_t> pauses = Clock.TakeMainSleeps();
  EXPECT_EQ(pauses.size(), 100u);
  for (uint32_t ms : pauses) EXPECT_TRUE(ms >= 10 && ms <= 19) << ms;
  EXPECT_EQ(a->GetImpl()->GetLockState(), pltRead);
  EXPECT_TRUE(ByteLockedByOther(Name, 768)) << "the reader byte was given up";
  EXPECT_EQ(GetFile(*a, "\\a.dat"), "data");

  b->EndRead();
  // EndRead alone would leave byte 769 locked until a commit round. The close gives it up at once,
  // so the next try succeeds without a pause.
  b->Close();
  EXPECT_TRUE(a->BeginWrite());
  EXPECT_TRUE(Clock.TakeMainSleeps().empty());
  // The write section was opened inside the read section, so it is ended first.
  a->EndWrite();
  a->EndRead();
  a->Close();
}

TEST_F(CompoundFileTest, EndingASectionThatWasNotBegunRaises) {
  NewContainer();
  auto face = Face();
  face->Open();
  // Both calls are made while no section is open. The message is compared in full, and the face
  // must still close normally afterwards.
  try {
    face->EndWrite();
    FAIL();
  } catch (const EMrvCompoundFileError& e) {
    EXPECT_STREQ(e.what(), "EndWrite without BeginWrite called.");
  }
  try {
    face->EndRead();
    FAIL();
  } catch (const EMrvCompoundFileError& e) {
    EXPECT_STREQ(e.what(), "EndRead without BeginRead called.");
  }
  face->Close();
}

TEST_F(CompoundFileTest, FileClosedInsideAWriteSectionKeepsItsData) {
  NewContainer();
  {
    auto face = Face();
    face->Open();
    ASSERT_TRUE(face->BeginWrite());
    int32_t h = face->CreateFile("\\a.dat");
    face->FileWrite(h, 0, "kept", 4);
    face->CloseFile(h);  // the object goes while the write phase goes on
    face->EndWrite();
    face->Close();
  }
  // A new implementation has nothing cached, so the text has to come from the disk.
  auto face = Face();
  face->Open();
  EXPECT_EQ(GetFile(*face, "\\a.dat"), "kept");
  face->Close();
}

TEST_F(CompoundFileTest, FacesWithSharedAccessShareOneImplementation) {
  NewContainer();
  auto a = Face(true), b = Face(true);
  a->Open();
  b->Open();
  // The choice of sharing is fixed while a face is open; changing it raises instead of switching
  // implementations.
  EXPECT_THROW(a->SetSharedAccess(false), EInOutError);
  EXPECT_EQ(a->GetImpl(), b->GetImpl());
  EXPECT_NE(a->GetClient(), b->GetClient());
  int32_t h = a->CreateFile("\\a.dat");
  a->FileWrite(h, 0, "x", 1);
  // b sees the byte though a has neither flushed nor closed the file, because both work on the
  // same implementation.
  EXPECT_EQ(GetFile(*b, "\\a.dat"), "x");
  ASSERT_TRUE(a->BeginRead());
  // Sections are kept per client, so even within one implementation a's reading stops b from
  // writing.
  EXPECT_FALSE(b->BeginWrite()) << "another client reads";
  a->EndRead();
  a->CloseFile(h);
  a->Close();
  b->Close();
}

// --- between processes -----------------------------------------------------------------

// A child process driven through pipes: it runs `body` and reports with
// single bytes; the parent waits for each report with a bounded poll.
struct Child {
  pid_t Pid = -1;
  int ToChild = -1, FromChild = -1;

  // Call this while the parent has no face open. A fork copies only the calling thread, so the
  // child would get a face without its commit thread, and a mutex held by another thread at that
  // moment would stay locked in the child.
  static Child Start(const std::function<void(int in, int out)>& body) {
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    Child c;
    c.Pid = ::fork();
    // The child leaves through _exit and so never runs the rest of the test or TearDown, which
    // would delete the directory the parent still uses. Status 0 means that body returned and 3
    // that it threw; 4 and 5 come from the pipe helpers.
    if (c.Pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      int status = 0;
      try {
        body(down[0], up[1]);
      } catch (...) {
        status = 3;
      }
      ::_exit(status);
    }
    ::close(down[0]);
    ::close(up[1]);
    c.ToChild = down[1];
    c.FromChild = up[0];
    return c;
  }
  // The next byte the child sends; -1 when none came within 20 s.
  int Receive() const {
    pollfd p{FromChild, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    uint8_t b;
    // The int result keeps a byte of 255 apart from the failure value -1.
    return ::read(FromChild, &b, 1) == 1 ? b : -1;
  }
  void Send(uint8_t b) const { EXPECT_EQ(::write(ToChild, &b, 1), 1); }
  // Asks 2000 times with 10 ms between, about 20 s, then kills and reaps the child so that a hang
  // becomes a failed test. It waits with poll because Clock's sleep returns at once on this
  // thread.
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::poll(nullptr, 0, 10);
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    return -1;
  }
  ~Child() {
    ::close(ToChild);
    ::close(FromChild);
  }
};

uint8_t ReceiveIn(int in) {
  uint8_t b = 0;
  pollfd p{in, POLLIN, 0};
  // Ends the child when the parent sends nothing for 20 s or has closed its end, so that no child
  // is left hanging.
  if (::poll(&p, 1, 20000) != 1 || ::read(in, &b, 1) != 1) ::_exit(4);
  return b;
}
void SendOut(int out, uint8_t b) {
  if (::write(out, &b, 1) != 1) ::_exit(5);
}

TEST_F(CompoundFileTest, TwoProcessesReadWhileAThirdWaitsToWrite) {
  NewContainer();
  PutFile("\\a.dat", "shared");
  auto reader = [this](int in, int out) {
    auto face = Face();
    face->Open();
    // Forgets the pauses of the open. The fork gave this process its own copy of the clock, so
    // what is reported below are this reader's pauses alone.
    Clock.TakeMainSleeps();
    if (!face->BeginRead() || GetFile(*face, "\\a.dat") != "shared") ::_exit(6);
    // The lock byte is sent as its distance from 768: 0 for the first reader, 1 for the second.
    SendOut(out, uint8_t(face->GetImpl()->GetLastSharedByte() - 768));
    SendOut(out, uint8_t(Clock.TakeMainSleeps().size()));
    ReceiveIn(in);
    face->EndRead();
    face->Close();
  };
  Child first = Child::Start(reader);
  EXPECT_EQ(first.Receive(), 0);  // byte 768
  EXPECT_EQ(first.Receive(), 0);
  // The first reader is still inside its section, waiting in ReceiveIn, so byte 768 is taken when
  // the second one starts.
  Child second = Child::Start(reader);
  EXPECT_EQ(second.Receive(), 1) << "moves on to byte 769";
  EXPECT_EQ(second.Receive(), 0) << "without pausing";

  auto writer = Face();
  writer->Open();
  Clock.TakeMainSleeps();
  EXPECT_FALSE(writer->BeginWrite());
  const std::vector<uint32_t> pauses = Clock.TakeMainSleeps();
  EXPECT_EQ(pauses.size(), 100u);
  uint32_t total = 0;
  for (uint32_t ms : pauses) total += ms;
  // 100 pauses of 10 to 19 ms add up to between 1000 and 1900.
  EXPECT_GE(total, 1000u);
  EXPECT_LE(total, 1900u);
  // Opening the file needs only reading, which fits beside the two readers. The write needs a
  // write phase of its own and is refused with -1 and code 32.
  int32_t h = writer->OpenFile("\\a.dat", 0);
  EXPECT_EQ(writer->FileWrite(h, 0, "x", 1), -1);
  EXPECT_EQ(writer->GetLastError(), 32u);

  first.Send(1);
  second.Send(1);
  // Waiting for both exits makes sure that their locks are gone; a report sent after EndRead would
  // not, since the phase outlives the section.
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  // Replaces just the first letter, so the file must end up as "Shared" with its other bytes kept.
  EXPECT_EQ(writer->FileWrite(h, 0, "S", 1), 1);
  writer->CloseFile(h);
  writer->Close();
  auto check = Face();
  check->Open();
  EXPECT_EQ(GetFile(*check, "\\a.dat"), "Shared");
  check->Close();
}

TEST_F(CompoundFileTest, ChangeCounterDropsAnotherProcessesCachedPages) {
  NewContainer();
  PutFile("\\a.dat", "one");
  Child reader = Child::Start([this](int in, int out) {
    auto face = Face();
    face->Open();
    int32_t h = face->OpenFile("\\a.dat", 0);
    char buf[3];
    face->FileRead(h, 0, buf, 3);
    SendOut(out, uint8_t(buf[0]));
    // End the read phase now rather than at the commit thread's next round.
    TMrvCompoundFileImpl& impl = *face->GetImpl();
    // Without this commit the child could still hold its reader byte when the parent wants to
    // write. The byte sent next tells the parent that the phase is over.
    impl.Acquire();
    impl.DoCommit();
    impl.Release();
    SendOut(out, impl.GetLockState() == pltNone ? 1 : 0);
    ReceiveIn(in);
    face->FileRead(h, 0, buf, 3);
    SendOut(out, uint8_t(buf[0]));
    face->CloseFile(h);
    face->Close();
  });
  EXPECT_EQ(reader.Receive(), 'o');
  EXPECT_EQ(reader.Receive(), 1);
  // Taken after the reader's phase has ended and before the writer starts, as the base for the
  // increase by one checked below.
  const int32_t before = I32(Bytes(), 24);
  {
    auto writer = Face();
    writer->Open();
    int32_t h = writer->OpenFile("\\a.dat", 0);
    ASSERT_EQ(writer->FileWrite(h, 0, "two", 3), 3);
    writer->CloseFile(h);
    writer->Close();
  }
  EXPECT_EQ(I32(Bytes(), 24), before + 1);
  reader.Send(1);
  // The reader still had "one" cached when the writer changed the file. An 'o' here would mean
  // that the old page was used although the counter in the header had moved on.
  EXPECT_EQ(reader.Receive(), 't');
  EXPECT_EQ(reader.Wait(), 0);
}

// --- damaged containers ---------------------------------------------------------------

TEST_F(CompoundFileTest, DamagedContainersGiveCleanErrors) {
  struct Case {
    const char* what;
    std::function<void(CompoundFileTest&)> damage;
    const char* message;  // for the system's own messages; else an EBmxEngine
  };
  const int64_t entry = PageSize;  // the file's root entry
  // a.dat lies on pages 2 and 3, so 1024 + 8 is the chain entry of its first page and 1024 + 12
  // that of its second. In the header, 12 is the page count, 16 the root size and 20 the head of
  // the free list.
  const std::vector<Case> cases = {
      {"wrong magic", [](auto& t) { t.PatchI32(0, 0x12345678); }, "is not a valid Morvane Compound file."},
      {"newer version", [](auto& t) { t.PatchI32(4, 2); }, "Do not support Morvane Compound file version 2"},
      {"page count 0", [](auto& t) { t.PatchI32(12, 0); }, nullptr},
      {"page count past the file", [](auto& t) { t.PatchI32(12, 1000); }, nullptr},
      {"negative page count", [](auto& t) { t.PatchI32(12, -5); }, nullptr},
      {"file cut short", [](auto& t) { fs::resize_file(t.Name, 3 * PageSize - 100); }, nullptr},
      {"root size past the pages", [](auto& t) { t.PatchI32(16, 0x7FFFFFF0); }, nullptr},
      {"free list at the root", [](auto& t) { t.PatchI32(20, 1); }, nullptr},
      {"start page past the end", [=](auto& t) { t.PatchI32(entry + 105, 999); }, nullptr},
      {"negative start page", [=](auto& t) { t.PatchI32(entry + 105, -7); }, nullptr},
      {"huge size", [=](auto& t) { t.PatchI64(entry + 81, int64_t(1) << 40); }, nullptr},
      {"negative size", [=](auto& t) { t.PatchI64(entry + 81, -1); }, nullptr},
      {"chain leaves the file", [](auto& t) { t.PatchI32(1024 + 8, 77); }, nullptr},
      {"chain in a circle", [=](auto& t) {
         t.PatchI32(1024 + 12, 2);
         // The size must grow as well: 10000 bytes need only pages 2 and 3, while four pages'
         // worth forces a reader round the circle.
         t.PatchI64(entry + 81, 4 * 8192);
       }, nullptr},
      {"chain too short", [](auto& t) { t.PatchI32(1024 + 8, -1); }, nullptr},
  };
  for (const Case& c : cases) {
    NewContainer();
    PutFile("\\a.dat", std::string(10000, 'a'));
    c.damage(*this);
    try {
      // Some damage may show at the open and some only at the read, so both are inside the try,
      // and reaching the end is the failure.
      auto face = Face();
      face->Open();
      std::string got = GetFile(*face, "\\a.dat");
      face->Close();
      ADD_FAILURE() << c.what << ": opened and read " << got.size() << " bytes";
    } catch (const EBmxEngine& e) {
      // The type of the exception sorts the cases: those without a message must raise EBmxEngine
      // with code 2, the others EInOutError with the given text.
      EXPECT_EQ(c.message, nullptr) << c.what << ": " << e.what();
      EXPECT_EQ(e.GetErrorCode(), 2) << c.what;
    } catch (const EInOutError& e) {
      ASSERT_NE(c.message, nullptr) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // The check agrees: it cannot open the container either, or it reports
    // what is wrong.
    try {
      EXPECT_GT(Face()->PerformCheck(nullptr), 0) << c.what;
    } catch (const platform::Exception&) {
    }
  }
}

// a.dat on pages 2 and 3, pages 4 and 5 free (4 leads to 5), c.dat on
// pages 6 and 7.
void MakeTwoFilesAndAGap(CompoundFileTest& t) {
  // c.dat is there to hold the gap open. Free pages at the end would be cut off the file, but with
  // pages 6 and 7 in use, 4 and 5 stay and form the free list.
  t.NewContainer();
  t.PutFile("\\a.dat", std::string(10000, 'a'));
  t.PutFile("\\b.dat", std::string(10000, 'b'));
  t.PutFile("\\c.dat", std::string(10000, 'c'));
  auto face = t.Face();
  face->Open();
  ASSERT_TRUE(face->DeleteFile("\\b.dat"));
  face->Close();
}

TEST_F(CompoundFileTest, WritersRefuseDamageThatWritingWouldSpread) {
  // c.dat has the third root entry: 8192 + 2 * 109 = 8410.
  const int64_t a = PageSize, c = PageSize + 2 * Entry;  // root entries of a.dat and c.dat
  struct Case {
    const char* what;
    std::function<void(CompoundFileTest&)> damage;
  };
  // In these cases a page is claimed twice or an entry has a size without a usable start page. The
  // first patch, for example, makes page 3 the head of the free list while a.dat still ends on it,
  // so a writer could hand it out again.
  const std::vector<Case> cases = {
      {"a live page on the free list", [](auto& t) { t.PatchI32(20, 3); }},
      {"the free list runs into a chain", [](auto& t) { t.PatchI32(1024 + 4 * 5, 6); }},
      {"one chain leads into another", [](auto& t) { t.PatchI32(1024 + 4 * 2, 6); }},
      {"two entries share a start page", [=](auto& t) { t.PatchI32(c + 105, 2); }},
      {"a size without pages", [=](auto& t) { t.PatchI32(a + 105, -1); }},
      {"a start page outside the file", [=](auto& t) { t.PatchI32(a + 105, 999); }},
  };
  for (const Case& k : cases) {
    MakeTwoFilesAndAGap(*this);
    // Shows that the state before the patch has no defect, so what is found later comes from the
    // patch.
    ASSERT_EQ(Face()->PerformCheck(nullptr), 0) << k.what;
    k.damage(*this);
    const std::vector<uint8_t> damaged = Bytes();
    try {
      auto face = Face();
      face->Open();
      ADD_FAILURE() << k.what << ": opened for writing";
      int32_t h = face->CreateFile("\\new.dat");
      // Runs only if the open wrongly succeeded. Three pages are more than the gap of two, so a
      // writer misled by the damage would leave traces in the comparison of the bytes below.
      face->FileWrite(h, 0, std::string(3 * PageSize, 'n').data(), int32_t(3 * PageSize));
      face->CloseFile(h);
      face->Close();
    } catch (const EBmxEngine& e) {
      EXPECT_EQ(e.GetErrorCode(), 2) << k.what;
    }
    EXPECT_GT(Face()->PerformCheck(nullptr), 0) << k.what << ": the check and the open disagree";
    // Read-only, what is whole can still be read; nothing is written.
    auto reader = Face();
    reader->SetReadOnly(true);
    reader->Open();
    // When both entries start on page 2, c.dat no longer leads to its own bytes, so its content is
    // not compared in that case.
    if (std::string(k.what).find("two entries") == std::string::npos) {
      EXPECT_EQ(GetFile(*reader, "\\c.dat"), std::string(10000, 'c')) << k.what;
    }
    reader->Close();
    // Also covers the check above, which ran on a face that may write: it must report this damage
    // and change nothing.
    EXPECT_EQ(Bytes(), damaged) << k.what << ": the damage was spread";
  }
}

TEST_F(CompoundFileTest, LeftoversOfAWriterThatDiedAreGivenBackBeforePagesAreHandedOut) {
  const int64_t a = PageSize;
  struct Case {
    const char* what;
    std::function<void(CompoundFileTest&)> leave;
    bool checkSeesIt;  // read-only, before anything is given back
  };
  // Here no page belongs to two owners, so the leftovers can be sorted out without guessing.
  // Ending the chain at page 4 leaves page 5 reachable from nowhere, and a size of 5000 needs only
  // the first of a.dat's two pages.
  const std::vector<Case> cases = {
      {"a page no chain reaches", [](auto& t) { t.PatchI32(1024 + 4 * 4, -1); }, true},
      {"a chain longer than its file", [=](auto& t) { t.PatchI64(a + 81, 5000); }, true},
      {"an empty file holding pages", [=](auto& t) { t.PatchI64(a + 81, 0); }, true},
      {"a free list in a circle", [](auto& t) { t.PatchI32(1024 + 4 * 5, 4); }, true},
      {"a free list leaving the file", [](auto& t) { t.PatchI32(1024 + 4 * 5, 4000); }, false},
      {"the commit mark left set", [](auto& t) { t.Patch(MrvPhaseMarkOffset, {0x77, 0x6F, 0x72, 0x6B}); }, false},
  };
  for (const Case& k : cases) {
    for (bool anotherReads : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (anotherReads ? ", another process reading at the open" : ""));
      MakeTwoFilesAndAGap(*this);
      k.leave(*this);
      auto readOnly = Face();
      readOnly->SetReadOnly(true);
      // Read-only, so the check cannot give anything back and the case is still in place for the
      // writer below.
      EXPECT_EQ(readOnly->PerformCheck(nullptr) > 0, k.checkSeesIt);
      // Read before the repair, because a patched size changes what the file holds: with 5000 it
      // is the first 5000 bytes, with 0 it is empty. The repair must not alter that.
      const std::string aData = GetFileFresh("\\a.dat");

      // While another process reads, the open cannot write; the first
      // write phase gives the leftovers back instead.
      auto other = Face();
      other->SetReadOnly(true);
      other->Open();
      if (anotherReads) {
        ASSERT_TRUE(other->BeginRead());
      }
      auto face = Face();
      face->Open();
      // True means that the repair is still due, which is the case only where the other face was
      // reading and kept this open from writing.
      EXPECT_EQ(face->GetImpl()->GetRepairWanted(), anotherReads);
      if (anotherReads) other->EndRead();
      // The close gives up the reader byte at once, so the create below can begin its write phase.
      other->Close();
      const int32_t h = face->CreateFile("\\new.dat");
      ASSERT_GE(h, 32);
      // Three pages use up the two of the gap and one more. A page given back wrongly would be
      // handed out here, and a.dat or c.dat would then show 'n'.
      const std::string fresh(3 * PageSize, 'n');
      ASSERT_EQ(face->FileWrite(h, 0, fresh.data(), int32_t(fresh.size())), int32_t(fresh.size()));
      face->CloseFile(h);
      EXPECT_FALSE(face->GetImpl()->GetRepairWanted());
      EXPECT_EQ(GetFile(*face, "\\a.dat"), aData);
      EXPECT_EQ(GetFile(*face, "\\c.dat"), std::string(10000, 'c'));
      EXPECT_EQ(GetFile(*face, "\\new.dat"), fresh);
      face->Close();
      Reported r;
      EXPECT_EQ(Face()->PerformCheck(r.Event()), 0) << (r.Items.empty() ? "" : r.Items[0].second);
      EXPECT_EQ(I32(Bytes(), size_t(MrvPhaseMarkOffset)), 0);
    }
  }
}

TEST_F(CompoundFileTest, CheckGivesLeftoversBackFirstUnlessReadOnly) {
  MakeTwoFilesAndAGap(*this);
  PatchI32(1024 + 4 * 4, -1);  // page 5 left off the free list
  auto readOnly = Face();
  readOnly->SetReadOnly(true);
  Reported r;
  EXPECT_EQ(readOnly->PerformCheck(r.Event()), 2);  // an unassigned chain, and its size
  EXPECT_EQ(r.Items.front().second, "Tile chain starting at tile no 5 has no corresponding directory entry.");
  // A face that may write puts page 5 back before it counts and so finds nothing. The read-only
  // check after it shows that the repair reached the disk.
  EXPECT_EQ(Face()->PerformCheck(nullptr), 0);
  EXPECT_EQ(readOnly->PerformCheck(nullptr), 0);
  auto face = Face();
  face->Open();
  EXPECT_EQ(face->GetFreePagesCount(), 2);
  face->Close();
}

TEST_F(CompoundFileTest, OpenContainerRepairsBeforeWritingWhenAnotherWriterDiedInItsCommit) {
  // Two implementations on one file lock as two processes do.
  MakeTwoFilesAndAGap(*this);
  auto survivor = Face();
  survivor->Open();
  // Lets the survivor read the container before the other writer changes it, so what it knows is
  // out of date by the time it writes.
  EXPECT_EQ(GetFile(*survivor, "\\c.dat"), std::string(10000, 'c'));
  TMrvCompoundFileImpl& impl = *survivor->GetImpl();
  // The second writer needs all the lock bytes, so the survivor's read phase must end before that
  // writer starts.
  impl.Acquire();
  impl.DoCommit();  // ends the read phase now
  impl.Release();
  {
    // Dies in its commit right after the header: the free list on the disk
    // no longer has the pages it took, no entry names them.
    struct DieAfterHeader final : TMrvContainerWriter {
      bool Dead = false;
      int64_t Write(platform::File& file, int64_t offset, const iovec* parts, int count) override {
        if (Dead) return -1;
        const int64_t done = TMrvContainerWriter::Write(file, offset, parts, count);
        // The write at offset 0 is still carried out; from then on each write answers -1. The disk
        // keeps the new page 0 beside an old directory.
        Dead = offset == 0;
        return done;
      }
    } gate;
    auto doomed = Face();
    doomed->Open();
    // The implementation goes on writing through gate during the close and its own destruction.
    // gate is declared before doomed and therefore outlives it.
    doomed->GetImpl()->SetWriter(&gate);
    int32_t h = doomed->CreateFile("\\lost.dat");
    const std::string lost(2 * PageSize, 'l');
    doomed->FileWrite(h, 0, lost.data(), int32_t(lost.size()));
    // The commit fails after page 0. A close answers nothing and raises
    // nothing at a caller that expects no exception; the next flush tells.
    EXPECT_NO_THROW(doomed->CloseFile(h));
    EXPECT_FALSE(doomed->FlushFile(-1));
    EXPECT_NE(doomed->GetLastError(), 0u);
    EXPECT_TRUE(gate.Dead);
    try {
      doomed->Close();
    } catch (const platform::Exception&) {
      // A writer that died cannot close; its locks go with it.
    }
  }
  // The commit set the mark and never came far enough to clear it, so the mark on the disk records
  // that a writer stopped halfway.
  ASSERT_EQ(uint32_t(I32(Bytes(), size_t(MrvPhaseMarkOffset))), MrvPhaseMark);
  // The survivor's first write phase since then: it has to repair the free list before it takes
  // pages from it.
  int32_t h = survivor->CreateFile("\\after.dat");
  ASSERT_GE(h, 32);
  const std::string after(3 * PageSize, 'z');
  ASSERT_EQ(survivor->FileWrite(h, 0, after.data(), int32_t(after.size())), int32_t(after.size()));
  survivor->CloseFile(h);
  EXPECT_EQ(GetFile(*survivor, "\\a.dat"), std::string(10000, 'a'));
  EXPECT_EQ(GetFile(*survivor, "\\c.dat"), std::string(10000, 'c'));
  EXPECT_EQ(GetFile(*survivor, "\\lost.dat"), "<missing>");
  survivor->Close();
  Reported r;
  EXPECT_EQ(Face()->PerformCheck(r.Event()), 0) << (r.Items.empty() ? "" : r.Items[0].second);
}

TEST_F(CompoundFileTest, NewEntriesNeverLieAcrossA4KiBBoundary) {
  NewContainer();
  auto face = Face();
  face->Open();
  // Entry i covers the bytes from 109 * i to 109 * i + 108. Entry 37 would run from 4033 to 4141
  // across 4096, and entry 75 from 8175 to 8283 across 8192, so both places stay empty and 80
  // files take 82 places.
  for (int i = 0; i < 80; ++i) face->CloseFile(face->CreateFile("\\f" + std::to_string(i)));
  face->Close();
  const std::vector<uint8_t> b = Bytes();
  // 82 entries take 8938 bytes, more than one page, so the root goes on in a second page that the
  // chain entry of page 1 names.
  const int32_t rootSecond = I32(b, 1024 + 4 * 1);
  auto entryName = [&](int32_t index) {
    const int64_t at = int64_t(index) * int64_t(Entry);
    // Turns a place in the directory into a file position. Entry 76 begins at 8284, which is 92
    // bytes into the second root page.
    const int64_t pos = at < int64_t(PageSize) ? int64_t(PageSize) + at : int64_t(rootSecond) * int64_t(PageSize) + at - int64_t(PageSize);
    return std::string(reinterpret_cast<const char*>(&b[size_t(pos)]));
  };
  EXPECT_EQ(I32(b, 16), 82 * int32_t(Entry));  // 80 files and two places left free
  for (int32_t i = 0; i < 82; ++i) {
    // An entry lies across a boundary when its first and last bytes fall into different blocks of
    // 4096.
    const bool across = (int64_t(i) * int64_t(Entry)) / 4096 != (int64_t(i) * int64_t(Entry) + int64_t(Entry) - 1) / 4096;
    EXPECT_EQ(entryName(i).empty(), across) << "entry " << i;
  }
}

TEST_F(CompoundFileTest, ContainerStopsShortOfTwoGibibytes) {
  // A container two pages short of the limit: the chain table spans pages 0
  // and 2 to 129, one sparse file all the pages after them.
  NewContainer();
  const int32_t pages = int32_t(MrvMaxPageCount) - 2;
  // Only the file's length grows here; where sparse files are supported, the untouched pages take
  // no disk space.
  fs::resize_file(Name, uint64_t(pages) * PageSize);
  PatchI32(12, pages);
  std::vector<uint8_t> table(129 * PageSize);  // the chain table as one inner file
  auto link = [&](int32_t page, int32_t next) {
    // The entry of page p sits at 1024 + 4 * p of the table. For page 1792 that is 8192, the first
    // byte of the table's second page.
    for (int i = 0; i < 4; ++i) table[1024 + 4 * size_t(page) + size_t(i)] = uint8_t(uint32_t(next) >> (8 * i));
  };
  // The chain table has a chain of its own, from 0 to 2 and on to 129. It skips page 1, the root,
  // whose chain ends at once.
  link(0, 2);
  for (int32_t p = 2; p < 129; ++p) link(p, p + 1);
  link(129, -1);
  link(1, -1);
  for (int32_t p = 130; p < pages - 1; ++p) link(p, p + 1);
  link(pages - 1, -1);
  // Starts at 1024 so that the header and the page count patched above stay as they are.
  Patch(1024, std::vector<uint8_t>(table.begin() + 1024, table.begin() + PageSize));
  // Page k of the table lies on container page k + 1, because page 1 belongs to the root.
  for (int32_t k = 1; k < 129; ++k)
    Patch(int64_t(k + 1) * PageSize, std::vector<uint8_t>(table.begin() + k * PageSize, table.begin() + (k + 1) * PageSize));
  // Uses the free root entry of the new container. The size fills the pages from 130 on exactly,
  // so size and chain agree and the open has nothing to object to.
  Patch(PageSize, {'f', 'i', 'l', 'l', 'e', 'r', 0});
  PatchI64(PageSize + 81, int64_t(pages - 130) * PageSize);
  PatchI32(PageSize + 105, 130);

  std::string data(3 * PageSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('A' + i / PageSize);
  {
    auto face = Face();
    face->Open();
    int32_t h = face->CreateFile("\\big.dat");
    // The new entry still fits on the root page, so both remaining pages go to the data. Of three
    // pages asked for, two are written, and the return value tells how many bytes that was.
    EXPECT_EQ(face->FileWrite(h, 0, data.data(), int32_t(data.size())), int32_t(2 * PageSize));
    EXPECT_EQ(face->GetLastError(), 112u);
    EXPECT_EQ(face->GetFileSize(h), int64_t(2 * PageSize));
    face->CloseFile(h);
    EXPECT_EQ(face->GetPageCount(), MrvMaxPageCount);
    face->Close();
  }
  // The last page lies just below 2 GiB, where 32-bit positions would wrap.
  std::ifstream in(Name, std::ios::binary);
  in.seekg(std::streamoff((MrvMaxPageCount - 1) * int64_t(PageSize)));
  char c = 0;
  in.read(&c, 1);
  // The container's last page holds the second page of data, which is filled with 'B'.
  EXPECT_EQ(c, 'B');
  EXPECT_EQ(fs::file_size(Name), uint64_t(MrvMaxPageCount) * PageSize);
}

// --- check, compress, export ---------------------------------------------------------

TEST_F(CompoundFileTest, CheckFindsNothingInAHealthyContainerAndRefusesAnOpenOne) {
  NewContainer();
  PutFile("\\a.dat", std::string(10000, 'a'));
  // PerformCheck is called on a face that is not open; on an open one it raises EInOutError.
  auto face = Face();
  Reported r;
  EXPECT_EQ(face->PerformCheck(r.Event()), 0);
  EXPECT_TRUE(r.Items.empty());
  face->Open();
  EXPECT_THROW(face->PerformCheck(r.Event()), EInOutError);
  face->Close();
}

TEST_F(CompoundFileTest, CheckReportsEachKindOfDamage) {
  struct Case {
    const char* what;
    std::function<void(CompoundFileTest&)> damage;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const int64_t a = PageSize, b = PageSize + Entry;  // entries of \a.dat and \b.dat
  // Both files have two pages, so a full chain counts as 2 * 8192 = 16384 bytes. A chain without
  // an entry gives two findings, one for the chain and one for its size, with -1 as the
  // directory's side. Linking page 4 to 3, for example, leaves page 5 alone as a chain of 8192
  // bytes.
  const std::vector<Case> cases = {
      {"size differs from chain", [=](auto& t) { t.PatchI64(a + 81, 20000); },
       {{"\\a.dat\\", "File size is different for directory (20000) and FAT (16384)."}}},
      {"two entries, one start page", [=](auto& t) { t.PatchI32(b + 105, 2); },
       {{"", "Two directory entries use the same start page."},
        {"<UnassignedFile1>", "Tile chain starting at tile no 4 has no corresponding directory entry."},
        {"<UnassignedFile1>", "File size is different for directory (-1) and FAT (16384)."}}},
      {"chains share a tile", [](auto& t) { t.PatchI32(1024 + 4 * 4, 3); },
       {{"\\b.dat\\", "File shares tile 3 with file \\a.dat\\."},
        {"<UnassignedFile1>", "Tile chain starting at tile no 5 has no corresponding directory entry."},
        {"<UnassignedFile1>", "File size is different for directory (-1) and FAT (8192)."}}},
      {"entry starts inside a chain", [=](auto& t) { t.PatchI32(b + 105, 3); },
       {{"<UnassignedFile1>", "Tile chain starting at tile no 4 has no corresponding directory entry."},
        {"<UnassignedFile1>", "File size is different for directory (-1) and FAT (16384)."},
        {"\\b.dat\\", "File starts within file \\a.dat\\."}}},
  };
  for (const Case& c : cases) {
    NewContainer();
    PutFile("\\a.dat", std::string(10000, 'a'));  // pages 2, 3
    PutFile("\\b.dat", std::string(10000, 'b'));  // pages 4, 5
    c.damage(*this);
    Reported r;
    auto face = Face();
    EXPECT_EQ(face->PerformCheck(r.Event()), int32_t(c.expected.size())) << c.what;
    // Both lists are sorted so that the order in which the check finds things does not matter.
    std::sort(r.Items.begin(), r.Items.end());
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.Items, expected) << c.what;
    // Without a callback the count is the same.
    EXPECT_EQ(face->PerformCheck(nullptr), int32_t(c.expected.size())) << c.what;
  }
}

TEST_F(CompoundFileTest, CompressDropsFreePagesAndKeepsABackup) {
  NewContainer();
  // Takes pages 2 to 6, with kept.dat behind it. Deleting it therefore leaves free pages in the
  // middle that cannot simply be cut off the end.
  PutFile("\\gone.dat", std::string(5 * PageSize, 'g'));
  PutFile("\\kept.dat", "kept");
  {
    auto face = Face();
    face->Open();
    face->CreateDir("\\sub");
    face->CloseFile(face->CreateFile("\\sub\\inner"));
    ASSERT_TRUE(face->DeleteFile("\\gone.dat"));
    face->Close();
  }
  const uintmax_t before = fs::file_size(Name);
  auto face = Face();
  face->Open();
  // Works on an open face and leaves it open and usable. The old container stays as the .bak file
  // at its full size, and the temporary file is gone.
  face->Compress();
  EXPECT_EQ(GetFile(*face, "\\kept.dat"), "kept");
  EXPECT_TRUE(face->FileExists("\\sub\\inner"));
  EXPECT_EQ(face->GetFreePagesCount(), 0);
  face->Close();
  EXPECT_LT(fs::file_size(Name), before);
  EXPECT_EQ(fs::file_size(Dir + "/db.bak.bmxd"), before);
  EXPECT_FALSE(fs::exists(Dir + "/db.tmp.bmxd"));
  Reported r;
  EXPECT_EQ(Face()->PerformCheck(r.Event()), 0);
}

TEST_F(CompoundFileTest, PerformCheckRunsTheInnerFileCheckOverEveryFileOnAFaceThatOnlyReads) {
  NewContainer();
  PutFile("\\a.dat", "alpha");
  PutFile("\\empty.dat", "");
  {
    auto face = Face();
    face->Open();
    ASSERT_TRUE(face->CreateDir("\\sub"));
    face->Close();
  }
  PutFile("\\sub\\b.ind", "beta");
  struct Seen {
    std::string File, Path, Content;
    bool WriteRefused = false;
  };
  std::vector<Seen> seen;
  TMrvCompoundFileIntf::SetInnerFileCheck(
      [&](TMrvFileSystem& container, const std::string& file, const std::string& path,
          const TMrvCompoundFileDefectEvent& report) {
        Seen s{file, path, "", false};
        const int32_t h = container.OpenFile(file, fmOpenRead);
        if (h >= 0) {
          s.Content.resize(size_t(container.GetFileSize(h)));
          container.FileRead(h, 0, s.Content.data(), int32_t(s.Content.size()));
          try {
            // The face used by the check only reads, so the write must raise and is caught here;
            // the handle is still closed afterwards.
            container.FileWrite(h, 0, "x", 1);
          } catch (const EInOutError&) {
            s.WriteRefused = true;
          }
          container.CloseFile(h);
        }
        // Stored before the throw below, so that the file whose check fails is counted among the
        // three seen.
        seen.push_back(s);
        if (file.ends_with(".ind")) report(path, "inner damage");
        // A check that raises is one finding of the file, not the end of
        // the container's check.
        if (file == "\\empty.dat") throw EInOutError("cannot read it");
      });
  Reported r;
  const int32_t defects = Face()->PerformCheck(r.Event());
  // The setting belongs to the class and outlasts this face, while the lambda refers to the local
  // list seen. Left in place, a later check would call it after that list is gone.
  TMrvCompoundFileIntf::SetInnerFileCheck(nullptr);
  // One finding is the report for b.ind, the other the exception for empty.dat, filed under that
  // file's path with the exception's own text.
  EXPECT_EQ(defects, 2);
  const std::vector<std::pair<std::string, std::string>> expected = {{"\\empty.dat\\", "cannot read it"},
                                                                     {"\\sub\\b.ind\\", "inner damage"}};
  EXPECT_EQ(r.Items, expected);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].File, "\\a.dat");
  EXPECT_EQ(seen[0].Path, "\\a.dat\\");
  EXPECT_EQ(seen[0].Content, "alpha");
  EXPECT_EQ(seen[1].File, "\\empty.dat");
  EXPECT_EQ(seen[2].File, "\\sub\\b.ind");
  EXPECT_EQ(seen[2].Content, "beta");
  for (const Seen& s : seen) EXPECT_TRUE(s.WriteRefused) << s.File;
  EXPECT_EQ(GetFileFresh("\\a.dat"), "alpha");
  // Without a check of inner files only the structure is checked.
  EXPECT_EQ(Face()->PerformCheck(nullptr), 0);
}

TEST_F(CompoundFileTest, ExportWritesInnerFilesAndRefusesNamesThatLeaveTheTarget) {
  NewContainer();
  PutFile("\\a.dat", std::string(9000, 'a'));
  PutFile("\\b.dat", "b");
  PutFile("\\c.idx", "c");
  auto face = Face();
  face->Open();
  // The target is a prefix put straight in front of the name: "/out-" and a.dat give out-a.dat.
  // The mask leaves c.idx out.
  face->ExportFiles("\\*.dat", Dir + "/out-", false);
  face->Close();
  EXPECT_EQ(fs::file_size(Dir + "/out-a.dat"), 9000u);
  EXPECT_EQ(fs::file_size(Dir + "/out-b.dat"), 1u);
  EXPECT_FALSE(fs::exists(Dir + "/out-c.idx"));

  // An entry name with a separator, as only a damaged file can have.
  Patch(PageSize, {'.', '.', '/', 'e', '.', 'd', 'a', 't', 0});
  // The face was closed before the patch, so this open reads the new name. Put behind "/sub/", the
  // name would lead one level up and make Dir/e.dat, which must not appear.
  face->Open();
  EXPECT_THROW(face->ExportFiles("\\*.dat", Dir + "/sub/", false), EBmxEngine);
  EXPECT_THROW(face->ExportFile("\\none.dat", Dir + "/x"), EInOutError);
  face->Close();
  EXPECT_FALSE(fs::exists(Dir + "/e.dat"));
}

TEST_F(CompoundFileTest, IsCompoundFileTellsContainersFromOtherPaths) {
  NewContainer();
  std::ofstream(Dir + "/text.txt") << "just text";
  EXPECT_TRUE(TMrvCompoundFileIntf::IsCompoundFile(Name));
  EXPECT_FALSE(TMrvCompoundFileIntf::IsCompoundFile(Dir + "/text.txt"));
  // A missing file and a directory are answered with false, not with an exception.
  EXPECT_FALSE(TMrvCompoundFileIntf::IsCompoundFile(Dir + "/missing.bmxd"));
  EXPECT_FALSE(TMrvCompoundFileIntf::IsCompoundFile(Dir));
}

}  // namespace
}  // namespace brenmox
