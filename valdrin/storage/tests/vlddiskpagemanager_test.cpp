#include "valdrin/storage/vlddiskpagemanager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vlddiskengine.h"
#include "valdrin/storage/tests/vldfilecutgate.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;

template <class F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// New pages start with a known change counter so that whole pages can be
// compared byte for byte.
class FixedCounterManager : public TVldDiskPageManager {
public:
  FixedCounterManager() : TVldDiskPageManager(16) {}
  int32_t NewChangeCounter() override { return 41; }
};

constexpr uint16_t kPageSize = 512;
constexpr int32_t S0 = 0, S1 = 1;

struct OpenResult {
  bool multiUser = true;
  bool needsRepair = false;
  bool readOnly = false;
};

OpenResult Open(TVldDiskPageManager& m, const std::string& name, const TVldPassword& password = {}) {
  OpenResult r;
  m.OpenDatabase(name, password, r.multiUser, false, r.needsRepair, r.readOnly);
  return r;
}

// Adds a page of the given type whose data starts with text, commits it
// and answers its number.
int32_t AddCommittedPage(TVldDiskPageManager& m, const std::string& text, uint16_t type = dptTableRecord) {
  TVldPage* page = m.AddPage(S0, type);
  std::memcpy(page->GetPageData(), text.data(), text.size());
  const int32_t no = page->PageNo;
  m.PutPage(page);
  m.ApplyChanges(S0);
  return no;
}

std::string PageText(TVldDiskPageManager& m, int32_t session, int32_t pageNo, size_t length) {
  TVldPage* page = m.GetPage(session, pageNo, false, VldAnyPageType);
  std::string text(reinterpret_cast<char*>(page->GetPageData()), length);
  m.PutPage(page);
  return text;
}

TEST(VldDiskPageManager, NewFileIsLaidOutByteForByte) {
  ScratchDir dir;
  const std::string name = dir / "new.vdb";
  {
    FixedCounterManager m;
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    EXPECT_EQ(ReadAll(name).size(), 380u) << "a new file has its prologue and no pages";
  }
  std::vector<uint8_t> expected;
  auto append = [&](const std::vector<uint8_t>& b) { expected.insert(expected.end(), b.begin(), b.end()); };
  append(std::vector<uint8_t>(VldDatabaseSignature, VldDatabaseSignature + 16));
  append(Hex("4c00"));              // header size 76
  append(Hex("b81e85eb51b81440"));  // version 5.18
  append(Hex("0002"));              // page size 512
  append(Hex("0800"));              // pages per extent
  append(Hex("00000000"));          // page count
  append(Hex("ffffffff"));          // last used page
  append(Hex("00000000"));          // commit counter
  append(Hex("02"));                // state: consistent
  append(Hex("00"));                // not encrypted
  append(std::vector<uint8_t>(32, 0));
  append(Hex("1801"));  // crypto header size 280
  append(std::vector<uint8_t>(278, 0));
  append(Hex("1400"));  // locked-bytes size 20
  append(std::vector<uint8_t>(18, 0));
  append(Hex("00000000"));  // last object number
  EXPECT_EQ(ReadAll(name), expected);

  FixedCounterManager m;
  Open(m, name);
  const int32_t no = AddCommittedPage(m, "first row");
  EXPECT_EQ(no, 2) << "pages 0 and 1 are the first free-space maps";
  m.CloseDatabase();
  const std::vector<uint8_t> file = ReadAll(name);
  ASSERT_GE(file.size(), 380u + 3 * kPageSize);
  std::vector<uint8_t> page(file.begin() + 380 + 2 * kPageSize, file.begin() + 380 + 3 * kPageSize);
  std::vector<uint8_t> expectedPage;
  auto add = [&](const std::vector<uint8_t>& b) { expectedPage.insert(expectedPage.end(), b.begin(), b.end()); };
  add({'V', 'L', 'D', 'P'});
  add(Hex("2a000000"));  // change counter 41 + 1 for the write
  add(Hex("0a00"));      // record page
  add(Hex("ffffffff"));  // no next page
  add(Hex("00000000"));  // no CRC without encryption
  add(Hex("00000000"));
  add(Hex("ffffffff"));  // no owning table
  add(Hex("ffffffff"));
  add(std::vector<uint8_t>(10, 0));
  add({'f', 'i', 'r', 's', 't', ' ', 'r', 'o', 'w'});
  expectedPage.resize(kPageSize, 0);
  EXPECT_EQ(page, expectedPage);
  EXPECT_EQ(LoadUInt16LE(file.data() + 380 + 8), dptPFS);
  EXPECT_EQ(LoadUInt16LE(file.data() + 380 + kPageSize + 8), dptEAM);
  EXPECT_EQ(file[42], 2) << "state";
  EXPECT_EQ(LoadInt32LE(file.data() + 38), 1) << "one commit";
  EXPECT_EQ(LoadInt32LE(file.data() + 34), 2) << "last used page";
}

TEST(VldDiskPageManager, EncryptedFileKeepsACheckBlockAndStoresPagesEncryptedWithTheirCRC) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  const TVldPassword password{"open sesame", craTwofish_256};
  int32_t no;
  {
    FixedCounterManager m;
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
  }
  {
    FixedCounterManager m;
    Open(m, name, password);
    no = AddCommittedPage(m, "confidential");
  }
  const std::vector<uint8_t> file = ReadAll(name);
  EXPECT_EQ(file[43], 0xFF) << "encrypted flag";
  const uint8_t* crypto = file.data() + 76;
  EXPECT_EQ(LoadInt16LE(crypto), 280);
  EXPECT_EQ(crypto[2], craTwofish_256);
  EXPECT_EQ(std::vector<uint8_t>(crypto + 264, crypto + 280), std::vector<uint8_t>(16, 0));
  std::vector<uint8_t> check(crypto + 4, crypto + 260);
  ASSERT_TRUE(VldInternalDecryptBuffer(craTwofish_256, check.data(), 256, password.Password));
  EXPECT_EQ(platform::Crc32UpdateRaw(0, check.data(), 256), LoadUInt32LE(crypto + 260));
  for (uint8_t b : check) EXPECT_LE(b, 254);

  const uint8_t* page = file.data() + 380 + int64_t{no} * kPageSize;
  EXPECT_EQ(page[20], craTwofish_256);
  std::vector<uint8_t> data(page + 40, page + kPageSize);
  EXPECT_EQ(std::search(data.begin(), data.end(), std::begin("confidential"), std::end("confidential") - 1),
            data.end())
      << "the text must not be stored in the clear";
  ASSERT_TRUE(VldInternalDecryptBuffer(craTwofish_256, data.data(), kPageSize - 40, password.Password));
  EXPECT_EQ(std::string(data.begin(), data.begin() + 12), "confidential");
  EXPECT_EQ(platform::Crc32UpdateRaw(0, data.data(), data.size()), LoadUInt32LE(page + 14));

  FixedCounterManager m;
  Open(m, name, password);
  EXPECT_EQ(PageText(m, S0, no, 12), "confidential");
}

// A cache of a handful of pages, with the scratch file's encoding in view.
class SmallCacheManager : public TVldDiskPageManager {
public:
  SmallCacheManager() : TVldDiskPageManager(4) {}
  using TVldDiskPageManager::EncodeSpilledPage;
};

// A transaction of many more pages than the cache holds, on an encrypted
// file: while it runs, the file and a second manager (another process)
// still see the committed pages; the pages that left memory are kept
// encrypted; after the commit and a reopen every page reads back new.
TEST(VldDiskPageManager, ChangesBeyondTheCacheWaitEncryptedOutsideTheFileUntilTheCommit) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  const TVldPassword password{"pw", craTwofish_128};
  constexpr int32_t kPages = 12;
  auto text = [](const char* what, int32_t i) { return std::string(what) + " " + std::to_string(100 + i); };
  std::vector<int32_t> old, added;
  {
    SmallCacheManager m;
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
    for (int32_t i = 0; i < kPages; ++i) old.push_back(AddCommittedPage(m, text("old", i)));
  }
  SmallCacheManager m;
  Open(m, name, password);
  for (int32_t i = 0; i < kPages; ++i) {
    TVldPage* page = m.GetPage(S0, old[static_cast<size_t>(i)], false, dptTableRecord);
    std::memcpy(page->GetPageData(), text("new", i).data(), 7);
    page->IsDirty = true;
    m.PutPage(page);
    page = m.AddPage(S0, dptTableRecord);
    std::memcpy(page->GetPageData(), text("add", i).data(), 7);
    added.push_back(page->PageNo);
    m.PutPage(page);
    EXPECT_LE(m.GetHeldPageCount(), 4);
  }
  EXPECT_GT(m.GetStatistics().SpillWrites, 0);
  // What the transaction changed reads back changed in its session only.
  for (int32_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(PageText(m, S0, old[static_cast<size_t>(i)], 7), text("new", i));
    EXPECT_EQ(PageText(m, S0, added[static_cast<size_t>(i)], 7), text("add", i));
    EXPECT_EQ(PageText(m, S1, old[static_cast<size_t>(i)], 7), text("old", i));
  }
  {
    TVldDiskPageManager other(16);
    Open(other, name, password);
    for (int32_t i = 0; i < kPages; ++i) EXPECT_EQ(PageText(other, S0, old[static_cast<size_t>(i)], 7), text("old", i));
  }
  std::vector<uint8_t> bytes(kPageSize, 0);
  std::memcpy(bytes.data() + 40, "confidential", 12);
  const std::vector<uint8_t> clear = bytes;
  m.EncodeSpilledPage(bytes.data(), true);
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), clear.begin() + 40, clear.begin() + 52), bytes.end())
      << "the scratch file keeps pages encrypted";
  m.EncodeSpilledPage(bytes.data(), false);
  EXPECT_EQ(bytes, clear);

  m.ApplyChanges(S0);
  m.CloseDatabase();
  SmallCacheManager reopened;
  Open(reopened, name, password);
  for (int32_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(PageText(reopened, S0, old[static_cast<size_t>(i)], 7), text("new", i));
    EXPECT_EQ(PageText(reopened, S0, added[static_cast<size_t>(i)], 7), text("add", i));
  }
}

TEST(VldDiskPageManager, WrongOrMissingPasswordIsRefused) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {"right", craRijndael_128}, kPageSize, 8);
  }
  for (const std::string& wrong : {std::string("wrong"), std::string(), std::string("Right")}) {
    TVldDiskPageManager m(16);
    EXPECT_EQ(CodeOf([&] { Open(m, name, {wrong, craRijndael_128}); }), 30445) << wrong;
    EXPECT_FALSE(m.GetIsOpened());
  }
}

TEST(VldDiskPageManager, EveryCipherStoresAndReadsBackPages) {
  for (int c = craRijndael_128; c <= craSquare; ++c) {
    ScratchDir dir;
    const std::string name = dir / "c.vdb";
    const TVldPassword password{"pw", static_cast<TVldCryptoAlgorithm>(c)};
    int32_t no;
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, password, 1000, 8);  // an odd data size of 960... and 1000 - 40
      no = AddCommittedPage(m, "cipher " + std::to_string(c));
    }
    TVldDiskPageManager m(16);
    Open(m, name, {"pw", craRijndael_128});  // the cipher comes from the file
    EXPECT_EQ(m.GetPassword().CryptoAlgorithm, c);
    EXPECT_EQ(PageText(m, S0, no, 8), "cipher " + std::to_string(c));
  }
}

TEST(VldDiskPageManager, TamperedEncryptedPageIsDetected) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  const TVldPassword password{"pw", craBlowfish};
  int32_t no;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
    no = AddCommittedPage(m, "balance 100");
  }
  std::vector<uint8_t> file = ReadAll(name);
  file[380 + int64_t{no} * kPageSize + 40 + 100] ^= 0x01;
  WriteAll(name, file);
  TVldDiskPageManager m(16);
  Open(m, name, password);
  EXPECT_EQ(CodeOf([&] { PageText(m, S0, no, 4); }), 30446);
  EXPECT_EQ(m.GetSharedCache().GetCount(), 0);
}

TEST(VldDiskPageManager, UncommittedPagesStayInvisibleToOtherSessionsAndProcesses) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  m.CloseDatabase();
  OpenResult r = Open(m, name);
  EXPECT_TRUE(r.multiUser);
  const int32_t no = AddCommittedPage(m, "old");
  TVldPage* page = m.GetPage(S0, no, false, dptTableRecord);
  std::memcpy(page->GetPageData(), "new", 3);
  page->IsDirty = true;
  m.PutPage(page);
  EXPECT_EQ(PageText(m, S1, no, 3), "old");
  EXPECT_EQ(PageText(m, S0, no, 3), "new");
  EXPECT_EQ(platform::testing::RunInChild([&] {
              TVldDiskPageManager other(16);
              Open(other, name);
              return PageText(other, S0, no, 3) == "old" ? 1 : 0;
            }),
            1);
  m.ApplyChanges(S0);
  EXPECT_EQ(PageText(m, S1, no, 3), "new");
  EXPECT_EQ(platform::testing::RunInChild([&] {
              TVldDiskPageManager other(16);
              Open(other, name);
              return PageText(other, S0, no, 3) == "new" ? 1 : 0;
            }),
            1);
}

// A process killed after the first page of its commit reached the file:
// the next opening finds the commit cut short and puts the old page back
// from the journal, so the file reads as the last complete commit left it.
TEST(VldDiskPageManager, ProcessKilledInTheMiddleOfACommitLeavesTheLastCommitIntact) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  int32_t no;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    no = AddCommittedPage(m, "before");
  }
  class StallingManager : public TVldDiskPageManager {
  public:
    explicit StallingManager(int fd) : TVldDiskPageManager(16), Fd(fd) {}
    // Killed while the commit's pages are in the file and its header
    // still says it is being written.
    void EndPageWrites() override {
      TVldDiskPageManager::EndPageWrites();
      const char c = 1;
      (void)!::write(Fd, &c, 1);
      for (;;) ::pause();
    }
    int Fd;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    StallingManager m(fds[1]);
    Open(m, name);
    TVldPage* page = m.GetPage(S0, no, false, dptTableRecord);
    std::memcpy(page->GetPageData(), "during", 6);
    page->IsDirty = true;
    m.PutPage(page);
    m.ApplyChanges(S0);
    ::_exit(3);
  }
  ::close(fds[1]);
  const int reached = platform::testing::ReadByteWithin(fds[0], platform::testing::kChildTimeoutMs);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(reached, 1) << "the child never got into its commit";
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    const std::vector<uint8_t> file = ReadAll(name);
    ASSERT_EQ(file[42], 1) << "the dead commit had announced itself";
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + 380 + no * kPageSize + 40, 6), "during");
  }

  TVldDiskPageManager m(16);
  const OpenResult r = Open(m, name);
  EXPECT_FALSE(r.needsRepair);
  EXPECT_EQ(m.GetDbHeader().State, 2);
  EXPECT_EQ(m.GetDbHeader().CommitCounter, 1) << "the interrupted commit was never counted";
  EXPECT_EQ(PageText(m, S0, no, 6), "before");
  EXPECT_EQ(ReadAll(m.GetJournalFileName()).size(), 0u) << "the journal is spent";
  AddCommittedPage(m, "after");
  EXPECT_EQ(m.GetDbHeader().CommitCounter, 2);
}

TEST(VldDiskPageManager, OldVersionOrInterruptedStateNeedsRepair) {
  struct Case {
    uint8_t state;
    double version;
    bool needsRepair;
  };
  for (const Case& c : {Case{2, 5.18, false}, Case{1, 5.18, true}, Case{0, 5.18, true}, Case{2, 2.98, true},
                        Case{2, 2.99, false}, Case{2, std::nan(""), true}}) {
    ScratchDir dir;
    const std::string name = dir / "db.vdb";
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    }
    std::vector<uint8_t> file = ReadAll(name);
    file[42] = c.state;
    StoreDoubleLE(file.data() + 18, c.version);
    WriteAll(name, file);
    TVldDiskPageManager m(16);
    EXPECT_EQ(Open(m, name).needsRepair, c.needsRepair) << int(c.state) << " " << c.version;
  }
}

TEST(VldDiskPageManager, DatabaseAppendedToAnotherFileOpensWithShiftedPositions) {
  ScratchDir dir;
  const std::string plain = dir / "db.vdb";
  int32_t no;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(plain, {"pw", craSquare}, kPageSize, 8);
    no = AddCommittedPage(m, "inside");
  }
  std::vector<uint8_t> file(12345, 0x90);
  const std::vector<uint8_t> db = ReadAll(plain);
  file.insert(file.end(), db.begin(), db.end());
  const std::string exe = dir / "program.exe";
  WriteAll(exe, file);
  TVldDiskPageManager m(16);
  Open(m, exe, {"pw", craSquare});
  EXPECT_EQ(m.GetHeaderPosition(), 12345);
  EXPECT_EQ(m.GetFirstPagePosition(), 12345 + 380);
  EXPECT_EQ(PageText(m, S0, no, 6), "inside");
  const int32_t second = AddCommittedPage(m, "added later");
  EXPECT_EQ(PageText(m, S1, second, 11), "added later");
  const std::vector<uint8_t> after = ReadAll(exe);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 12345), std::vector<uint8_t>(12345, 0x90))
      << "the bytes before the database are left alone";
}

// Damaged prologues: each gives the engine's own error and never a read or
// write at a wild position.
TEST(VldDiskPageManager, DamagedPrologueIsRefusedCleanly) {
  ScratchDir dir;
  const std::string good = dir / "good.vdb";
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(good, {}, kPageSize, 8);
    AddCommittedPage(m, "x");
  }
  const std::vector<uint8_t> original = ReadAll(good);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"empty file", [](auto& f) { f.clear(); }, 10470},
      {"cut inside the header", [](auto& f) { f.resize(40); }, 20237},
      {"cut inside the crypto header", [](auto& f) { f.resize(200); }, 20237},
      {"wrong signature", [](auto& f) { f[7] = 'X'; }, 10470},
      {"header size below 76", [](auto& f) { StoreInt16LE(f.data() + 16, 10); }, 20237},
      {"negative header size", [](auto& f) { StoreInt16LE(f.data() + 16, -300); }, 20237},
      {"huge header size", [](auto& f) { StoreInt16LE(f.data() + 16, 32000); }, 20237},
      {"page size 0", [](auto& f) { StoreUInt16LE(f.data() + 26, 0); }, 20237},
      {"page size of a header only", [](auto& f) { StoreUInt16LE(f.data() + 26, 40); }, 20237},
      {"no pages per extent", [](auto& f) { StoreUInt16LE(f.data() + 28, 0); }, 20237},
      {"negative page count", [](auto& f) { StoreInt32LE(f.data() + 30, -5); }, 20237},
      {"last used page beyond the count", [](auto& f) { StoreInt32LE(f.data() + 34, 1 << 30); }, 20237},
      {"crypto header size", [](auto& f) { StoreInt16LE(f.data() + 76, 281); }, 20237},
      {"negative locked-bytes size", [](auto& f) { StoreInt16LE(f.data() + 356, -20); }, 20237},
      {"locked-bytes size beyond the file", [](auto& f) { StoreInt16LE(f.data() + 356, 30000); }, 20237},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = original;
    c.damage(file);
    const std::string name = dir / "damaged.vdb";
    WriteAll(name, file);
    TVldDiskPageManager m(16);
    EXPECT_EQ(CodeOf([&] { Open(m, name); }), c.code) << c.what;
    EXPECT_FALSE(m.GetIsOpened()) << c.what;
  }
}

TEST(VldDiskPageManager, PageNumbersOutsideTheFileAreRefused) {
  ScratchDir dir;
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(dir / "db.vdb", {}, kPageSize, 8);
  const int32_t no = AddCommittedPage(m, "x");
  for (int32_t bad : {-1, -7, no + 1000, 0x7FFFFFFF}) {
    EXPECT_EQ(CodeOf([&] { PageText(m, S0, bad, 1); }), 10471) << bad;
  }
  EXPECT_EQ(CodeOf([&] { m.GetPageOffset(-1); }), 10471);
  EXPECT_EQ(m.GetPageOffset(3), 380 + 3 * kPageSize);
  EXPECT_EQ(CodeOf([&] { PageText(m, S0, 0, 1); }), 30434) << "free-space maps are not served by the cache";
  EXPECT_EQ(CodeOf([&] { m.RemovePage(S0, 1); }), 30434);
  uint8_t b[8];
  EXPECT_EQ(CodeOf([&] { m.ReadPageRegion(b, no, 8, kPageSize - 7); }), 10476);
  EXPECT_EQ(CodeOf([&] { m.WritePageRegion(b, no, 1, -1); }), 10477);
}

TEST(VldDiskPageManager, ChangeCounterWrapsBeforeTheReleasedMark) {
  ScratchDir dir;
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(dir / "db.vdb", {}, kPageSize, 8);
  const int32_t no = AddCommittedPage(m, "x");
  struct Case {
    int32_t before, after;
  };
  for (const Case& c : {Case{0x7FFFFFFB, 0x7FFFFFFC}, Case{0x7FFFFFFC, 0}, Case{-5, 0}}) {
    TVldPage* page = m.GetPage(S0, no, false, dptTableRecord);
    page->SetChangeCounter(c.before);
    page->IsDirty = true;
    m.PutPage(page);
    m.ApplyChanges(S0);
    uint8_t raw[4];
    m.ReadPageRegion(raw, no, 4, 4);
    EXPECT_EQ(LoadInt32LE(raw), c.after) << c.before;
  }
}

// Pages a commit releases keep every byte the file held but the change
// counter, which says released, and are free in the maps: a run of
// adjacent pages longer than the commit keeps in memory, pages between
// others, with small and large caches, plain and encrypted.
TEST(VldDiskPageManager, ReleasedPagesKeepTheirBytesButTheMarkAndAreFreeInTheMaps) {
  struct Case {
    const char* What;
    int32_t Cache;
    bool Encrypted;
  };
  const Case cases[] = {
      {"small cache", 16, false},
      {"large cache", 4096, false},
      {"small cache, encrypted", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string name = dir / "released.vdb";
    const TVldPassword password = c.Encrypted ? TVldPassword{"pw", craRijndael_128} : TVldPassword{};
    TVldDiskPageManager m(c.Cache);
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
    std::vector<int32_t> pages;
    for (int32_t i = 0; i < 400; ++i) {
      TVldPage* page = m.AddPage(S0, dptTableRecord);
      const std::string text = "page " + std::to_string(i);
      std::memcpy(page->GetPageData(), text.data(), text.size());
      pages.push_back(page->PageNo);
      m.PutPage(page);
    }
    m.ApplyChanges(S0);
    std::vector<int32_t> released(pages.begin() + 5, pages.begin() + 305);
    for (int32_t i : {310, 312, 340}) released.push_back(pages[static_cast<size_t>(i)]);
    const std::vector<uint8_t> before = ReadAll(name);
    for (int32_t pageNo : released) m.RemovePage(S0, pageNo);
    m.ApplyChanges(S0);
    m.CloseDatabase();
    const std::vector<uint8_t> after = ReadAll(name);
    ASSERT_EQ(after.size(), before.size()) << "pages after the released ones keep the file's length";
    const std::set<int32_t> gone(released.begin(), released.end());
    for (int32_t pageNo : pages) {
      const size_t at = 380 + static_cast<size_t>(pageNo) * kPageSize;
      std::vector<uint8_t> expected(before.begin() + static_cast<ptrdiff_t>(at),
                                    before.begin() + static_cast<ptrdiff_t>(at + kPageSize));
      if (gone.contains(pageNo)) StoreInt32LE(&expected[TVldDiskPageHeader::ChangeCounterOffset], VldReleasedPageState);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), after.begin() + static_cast<ptrdiff_t>(at)))
          << "page " << pageNo << (gone.contains(pageNo) ? ", released" : "");
    }
    // The maps hand the released pages out again, and only those.
    TVldDiskPageManager other(16);
    Open(other, name, password);
    std::set<int32_t> reused;
    for (size_t i = 0; i < released.size(); ++i) {
      TVldPage* page = other.AddPage(S0, dptTableRecord);
      reused.insert(page->PageNo);
      other.PutPage(page);
    }
    other.ApplyChanges(S0);
    EXPECT_EQ(reused, gone);
  }
}

TEST(VldDiskPageManager, ObjectNumbersCountUpAndReadOnlyFilesNeverRepeatOne) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    EXPECT_EQ(m.GetNextObjectID(), 1);
    EXPECT_EQ(m.GetNextObjectID(), 2);
  }
  ASSERT_EQ(::chmod(name.c_str(), S_IRUSR), 0);
  std::set<int32_t> seen;
  for (int round = 0; round < 2; ++round) {
    TVldDiskPageManager m(16);
    const OpenResult r = Open(m, name);
    EXPECT_TRUE(r.readOnly);
    EXPECT_FALSE(r.multiUser);
    for (int i = 0; i < 200; ++i) {
      const int32_t id = m.GetNextObjectID();
      EXPECT_GT(id, 2);
      EXPECT_TRUE(seen.insert(id).second) << "object number " << id << " handed out twice";
    }
  }
  ::chmod(name.c_str(), S_IRUSR | S_IWUSR);
  TVldDiskPageManager m(16);
  Open(m, name);
  EXPECT_EQ(m.GetNextObjectID(), 3) << "read-only numbers are never stored";
}

TEST(VldDiskPageManager, CommitWaitsForTheHeaderLockAndGivesUpWithItsCode) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  m.CloseDatabase();
  Open(m, name);
  const int32_t no = AddCommittedPage(m, "x");
  TVldDatabaseFile other;
  other.OpenFile(name, amReadWrite, smShareDenyNone);
  ASSERT_TRUE(other.LockByte(1, 356 + 4));
  TVldPage* page = m.GetPage(S0, no, false, dptTableRecord);
  page->IsDirty = true;
  m.PutPage(page);
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  EXPECT_EQ(CodeOf([&] { m.ApplyChanges(S0); }), 20213);
  EXPECT_EQ(clock.SleepCalls(), 4499u);
  EXPECT_EQ(clock.SleptMilliseconds(), 4499u * 20u);
  EXPECT_EQ(m.GetHeaderLockDepth(), 0);
  EXPECT_EQ(CodeOf([&] { m.GetPageCount(); }), 20236);
  other.UnlockByte(1, 356 + 4);
  m.ApplyChanges(S0);
  EXPECT_EQ(m.GetDbHeader().CommitCounter, 2);
}

TEST(VldDiskPageManager, HeaderLockIsReentrantWithinTheProcess) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  m.CloseDatabase();
  Open(m, name);
  TVldDatabaseFile probe;
  probe.OpenFile(name, amReadOnly, smShareDenyNone);
  EXPECT_TRUE(m.LockDBHeader());
  EXPECT_TRUE(m.LockDBHeader());
  EXPECT_TRUE(probe.IsByteLocked(360));
  EXPECT_TRUE(m.UnlockDBHeader());
  EXPECT_TRUE(probe.IsByteLocked(360));
  EXPECT_TRUE(m.UnlockDBHeader());
  EXPECT_FALSE(probe.IsByteLocked(360));
  EXPECT_FALSE(m.UnlockDBHeader()) << "nothing left to release";
  EXPECT_TRUE(m.LockTables());
  EXPECT_TRUE(probe.IsByteLocked(359));
  EXPECT_TRUE(m.UnlockTables());
}

TEST(VldDiskPageManager, MultiUserReaderReloadsACachedPageOnlyWhenAnotherWriterChangedIt) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  }
  TVldDiskPageManager writer(16), reader(16);
  Open(writer, name);
  Open(reader, name);
  ASSERT_TRUE(reader.GetMultiUser());
  const int32_t no = AddCommittedPage(writer, "one");
  EXPECT_EQ(PageText(reader, S0, no, 3), "one");
  TVldPage* page = writer.GetPage(S0, no, false, dptTableRecord);
  std::memcpy(page->GetPageData(), "two", 3);
  page->IsDirty = true;
  writer.PutPage(page);
  writer.ApplyChanges(S0);
  TVldPage* cached = reader.GetPage(S0, no, false, dptTableRecord);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached->GetPageData()), 3), "one") << "no synchronising asked";
  reader.PutPage(cached);
  cached = reader.GetPage(S0, no, true, dptTableRecord);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached->GetPageData()), 3), "two");
  reader.PutPage(cached);
}
// A file double that refuses every read of one page's change counter.
class CounterReadRefusal : public TVldFileWriteGate {
public:
  explicit CounterReadRefusal(int64_t Position) : Position(Position) {}
  bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
  bool BeforeRead(const TVldDatabaseFile&, int64_t At, int64_t Count) override {
    if (At != Position || Count != 4) return true;
    ++Refused;
    return false;
  }
  int64_t Position;
  int Refused = 0;
};

// A reader in multi-user mode whose check of a cached page against the file
// fails cannot know whether another writer committed over the page: the
// fetch fails instead of handing out the cached copy, which may be older
// than the file. Once the counter can be read again the fetch gives what
// the file holds.
TEST(VldDiskPageManager, MultiUserReaderThatCannotCheckACachedPageRefusesIt) {
  struct Case {
    const char* Name;
    bool OtherWriterCommits;
  };
  for (const Case& c : {Case{"another writer committed over the page", true}, Case{"nobody changed the page", false}}) {
    SCOPED_TRACE(c.Name);
    ScratchDir dir;
    const std::string name = dir / "db.vdb";
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    }
    TVldDiskPageManager writer(16), reader(16);
    Open(writer, name);
    Open(reader, name);
    ASSERT_TRUE(reader.GetMultiUser());
    const int32_t no = AddCommittedPage(writer, "one");
    EXPECT_EQ(PageText(reader, S0, no, 3), "one");
    if (c.OtherWriterCommits) {
      TVldPage* page = writer.GetPage(S0, no, false, dptTableRecord);
      std::memcpy(page->GetPageData(), "two", 3);
      page->IsDirty = true;
      writer.PutPage(page);
      writer.ApplyChanges(S0);
    }
    CounterReadRefusal refusal(reader.GetPageOffset(no) + TVldDiskPageHeader::ChangeCounterOffset);
    reader.SetWriteGate(&refusal);
    std::string seen = "(none)";
    EXPECT_EQ(CodeOf([&] {
                TVldPage* page = reader.GetPage(S0, no, true, dptTableRecord);
                seen.assign(reinterpret_cast<char*>(page->GetPageData()), 3);
                reader.PutPage(page);
              }),
              10474)
        << "handed out " << seen;
    EXPECT_GT(refusal.Refused, 0);
    reader.SetWriteGate(nullptr);
    TVldPage* page = reader.GetPage(S0, no, true, dptTableRecord);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page->GetPageData()), 3), c.OtherWriterCommits ? "two" : "one");
    reader.PutPage(page);
  }
}

// A page a session holds pinned was checked against the file when it was
// pinned; fetched again before it is let go, it is neither checked nor read
// again: a reload would put the file's bytes over what the holder changed
// in it, and a failed check would stop a change of several pages half-way.
TEST(VldDiskPageManager, PageFetchedAgainWhileItsSessionHoldsItKeepsTheHoldersBytes) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  }
  TVldDiskPageManager writer(16), reader(16);
  Open(writer, name);
  Open(reader, name);
  const int32_t no = AddCommittedPage(writer, "one");
  TVldPage* held = reader.GetPage(S0, no, true, dptTableRecord);
  std::memcpy(held->GetPageData(), "own", 3);
  held->IsDirty = true;
  TVldPage* page = writer.GetPage(S0, no, false, dptTableRecord);
  std::memcpy(page->GetPageData(), "two", 3);
  page->IsDirty = true;
  writer.PutPage(page);
  writer.ApplyChanges(S0);
  CounterReadRefusal refusal(reader.GetPageOffset(no) + TVldDiskPageHeader::ChangeCounterOffset);
  reader.SetWriteGate(&refusal);
  TVldPage* again = reader.GetPage(S0, no, true, dptTableRecord);
  EXPECT_EQ(again, held);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again->GetPageData()), 3), "own");
  EXPECT_EQ(refusal.Refused, 0);
  reader.PutPage(again);
  reader.PutPage(held);
  reader.SetWriteGate(nullptr);
  EXPECT_EQ(PageText(reader, S0, no, 3), "own") << "the session's changed page";
  EXPECT_EQ(PageText(reader, S1, no, 3), "two") << "another session sees the file";
}


// A cached page that another writer changed is read again; when the bytes
// the file gives fail their check (a damaged or half-written sector), the
// fetch fails, and so does every fetch after it until the file holds good
// bytes again: the failed reload never stays in the cache as current.
TEST(VldDiskPageManager, CachedPageWhoseReloadFailsItsCheckIsNeverHandedOut) {
  ScratchDir dir;
  const std::string name = dir / "secret.vdb";
  const TVldPassword password{"pw", craBlowfish};
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, password, kPageSize, 8);
  }
  TVldDiskPageManager writer(16), reader(16);
  Open(writer, name, password);
  Open(reader, name, password);
  ASSERT_TRUE(reader.GetMultiUser());
  const int32_t no = AddCommittedPage(writer, "one");
  EXPECT_EQ(PageText(reader, S0, no, 3), "one");
  TVldPage* page = writer.GetPage(S0, no, false, dptTableRecord);
  std::memcpy(page->GetPageData(), "two", 3);
  page->IsDirty = true;
  writer.PutPage(page);
  writer.ApplyChanges(S0);
  const auto flipDataByte = [&] {
    std::fstream file(name, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(reader.GetPageOffset(no) + 40 + 100);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(reader.GetPageOffset(no) + 40 + 100);
    file.put(byte);
  };
  flipDataByte();
  const auto fetch = [&] {
    TVldPage* got = reader.GetPage(S0, no, true, dptTableRecord);
    std::string text(reinterpret_cast<char*>(got->GetPageData()), 3);
    reader.PutPage(got);
    return text;
  };
  EXPECT_EQ(CodeOf(fetch), 30446);
  EXPECT_EQ(CodeOf(fetch), 30446) << "the damaged bytes were kept as the page";
  flipDataByte();
  EXPECT_EQ(fetch(), "two");
}

// Two processes' worth of managers on one file that both may write: each
// allocation reads the maps the other one changed, so no page is handed out
// twice, also when one of them opened the file without multi-user mode.
TEST(VldDiskPageManager, ManagersSharingAFileNeverHandOutThePageTwice) {
  for (const bool firstMultiUser : {true, false}) {
    SCOPED_TRACE(firstMultiUser ? "both multi-user" : "one single-user");
    ScratchDir dir;
    const std::string name = dir / "db.vdb";
    {
      TVldDiskPageManager m(16);
      m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    }
    TVldDiskPageManager first(16), second(16);
    bool multiUser = firstMultiUser, needsRepair = false, readOnly = false;
    first.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    Open(second, name);
    ASSERT_EQ(first.GetMultiUser(), firstMultiUser);
    ASSERT_TRUE(second.GetMultiUser());
    std::set<int32_t> given;
    for (int i = 0; i < 40; ++i) {
      TVldDiskPageManager& m = i % 3 == 0 ? second : first;
      EXPECT_TRUE(given.insert(AddCommittedPage(m, "p")).second) << i;
    }
    EXPECT_EQ(given.size(), 40u);
  }
}

// While no other opener may write the file (here: the new file's own
// handle) the maps stay with the manager between allocations; a file cut
// behind their back (TruncateDatabase) still gets the maps the file holds.
TEST(VldDiskPageManager, AllocationsInAFileNoOneElseWritesMatchAFreshOpening) {
  ScratchDir dir;
  const std::string kept = dir / "kept.vdb", fresh = dir / "fresh.vdb";
  auto run = [&](const std::string& name, bool reopenEachTime) {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
    auto reopen = [&] {
      if (!reopenEachTime) return;
      m.CloseDatabase();
      bool multiUser = false, needsRepair = false, readOnly = false;
      m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
    };
    std::vector<int32_t> pages;
    for (int i = 0; i < 30; ++i) {
      reopen();
      pages.push_back(AddCommittedPage(m, "a"));
    }
    for (int i = 0; i < 20; ++i) {
      reopen();
      m.RemovePage(S0, pages.back());
      pages.pop_back();
      m.ApplyChanges(S0);
    }
    reopen();
    m.TruncateDatabase();
    for (int i = 0; i < 30; ++i) {
      reopen();
      pages.push_back(AddCommittedPage(m, "b"));
    }
    return pages;
  };
  EXPECT_EQ(run(kept, false), run(fresh, true));
  const std::vector<uint8_t> keptBytes = ReadAll(kept), freshBytes = ReadAll(fresh);
  ASSERT_EQ(keptBytes.size(), freshBytes.size());
  // The prologue differs in the commit counter only; pages differ in their
  // random change counters only, map pages not at all.
  for (int32_t pageNo : {0, 1}) {
    const size_t at = 380 + static_cast<size_t>(pageNo) * kPageSize + TVldDiskPageHeader::PageTypeOffset;
    EXPECT_TRUE(std::equal(keptBytes.begin() + at, keptBytes.begin() + at + kPageSize - 8, freshBytes.begin() + at))
        << "map page " << pageNo;
  }
}

// Counts the writes of whole pages into the database file.
class PageWriteCounter : public TVldFileWriteGate {
public:
  explicit PageWriteCounter(std::string database) : Database(std::move(database)) {}
  bool BeforeChange(const TVldDatabaseFile& file, TVldFileChange change, int64_t, int64_t& count,
                    const void*) override {
    if (change == TVldFileChange::Write && file.GetFileName() == Database && count > 0 && count % kPageSize == 0) {
      ++Writes;
      Pages += count / kPageSize;
    }
    return true;
  }
  std::string Database;
  int64_t Writes = 0, Pages = 0;
};

// A commit of long runs of adjacent pages, with pages between them left
// alone and pages that wait in the scratch file, writes far fewer times
// than it writes pages, and every page lands at its own place: read back
// after a reopen, and (in the clear) found at its offset in the file.
TEST(VldDiskPageManager, CommitWritesAdjacentPagesTogetherEachToItsPlace) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "in the clear");
    ScratchDir dir;
    const std::string name = dir / "runs.vdb";
    const TVldPassword password = encrypted ? TVldPassword{"pw", craRijndael_128} : TVldPassword{};
    constexpr int32_t kPages = 150;
    auto text = [](const char* what, int32_t i) { return std::string(what) + std::to_string(1000 + i); };
    // Left alone: every tenth page and the ones from 120 on but 130.
    auto changed = [](int32_t i) { return i % 10 != 7 && (i < 120 || i == 130); };
    std::vector<int32_t> pages;
    {
      SmallCacheManager m;
      m.CreateAndOpenDatabase(name, password, kPageSize, 8);
      for (int32_t i = 0; i < kPages; ++i) {
        TVldPage* page = m.AddPage(S0, dptTableRecord);
        std::memcpy(page->GetPageData(), text("old", i).data(), 7);
        pages.push_back(page->PageNo);
        m.PutPage(page);
      }
      m.ApplyChanges(S0);
    }
    ASSERT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    PageWriteCounter counter(name);
    int64_t changedPages = 0;
    {
      SmallCacheManager m;
      m.SetWriteGate(&counter);
      Open(m, name, password);
      for (int32_t i = 0; i < kPages; ++i) {
        if (!changed(i)) continue;
        TVldPage* page = m.GetPage(S0, pages[static_cast<size_t>(i)], false, dptTableRecord);
        std::memcpy(page->GetPageData(), text("new", i).data(), 7);
        page->IsDirty = true;
        m.PutPage(page);
        ++changedPages;
      }
      EXPECT_GT(m.GetStatistics().SpillWrites, 0);
      counter.Writes = counter.Pages = 0;
      m.ApplyChanges(S0);
      EXPECT_EQ(counter.Pages, changedPages);
      EXPECT_LT(counter.Writes * 4, changedPages) << counter.Writes << " writes";
      // The pages the commit kept in memory read as they were changed.
      for (int32_t i = 0; i < kPages; ++i)
        EXPECT_EQ(PageText(m, S1, pages[static_cast<size_t>(i)], 7), text(changed(i) ? "new" : "old", i)) << i;
    }
    const std::vector<uint8_t> file = ReadAll(name);
    SmallCacheManager m;
    Open(m, name, password);
    for (int32_t i = 0; i < kPages; ++i) {
      const std::string expected = text(changed(i) ? "new" : "old", i);
      EXPECT_EQ(PageText(m, S0, pages[static_cast<size_t>(i)], 7), expected) << i;
      if (encrypted) continue;
      const size_t at = 380 + static_cast<size_t>(pages[static_cast<size_t>(i)]) * kPageSize + 40;
      ASSERT_LE(at + 7, file.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + at, 7), expected) << i;
    }
  }
}

// A transaction of many more pages than the cache holds, its pages
// changed in orders that leave them in the scratch file side by side, in
// reverse, interleaved, or changed twice (a second copy in another place):
// the commit puts every page's last version at its place, and a commit cut
// at any of its changes (killed, torn in the middle of a write, a write
// failing once) leaves the file holding either every old page or every new
// one once it is opened again.
TEST(VldDiskPageManager, CommitOfPagesWaitingOutsideMemoryIsWholeWhereverItIsCut) {
  constexpr int32_t kPages = 70;
  struct Case {
    const char* What;
    std::vector<int32_t> Order;  // indexes of the pages changed, in turn
  };
  std::vector<Case> cases;
  auto range = [](int32_t from, int32_t to, int32_t step) {
    std::vector<int32_t> out;
    for (int32_t i = from; step > 0 ? i < to : i > to; i += step) out.push_back(i);
    return out;
  };
  auto join = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  cases.push_back({"in page order", range(0, kPages, 1)});
  cases.push_back({"in reverse", range(kPages - 1, -1, -1)});
  cases.push_back({"every other page, then the rest", join(range(0, kPages, 2), range(1, kPages, 2))});
  cases.push_back({"all, then every third again", join(range(0, kPages, 1), range(0, kPages, 3))});
  cases.push_back({"a run, a page of it again, the rest", join(join(range(0, 40, 1), {5, 39}), range(40, kPages, 1))});
  auto text = [](int32_t version, int32_t i) { return "v" + std::to_string(version) + "-" + std::to_string(1000 + i); };
  const size_t kText = text(0, 0).size();

  ScratchDir dir;
  const std::string base = dir / "base.vdb";
  std::vector<int32_t> pages;
  {
    TVldDiskPageManager m(16);
    m.CreateAndOpenDatabase(base, {}, kPageSize, 8);
    for (int32_t i = 0; i < kPages; ++i) {
      TVldPage* page = m.AddPage(S0, dptTableRecord);
      std::memcpy(page->GetPageData(), text(0, i).data(), kText);
      pages.push_back(page->PageNo);
      m.PutPage(page);
    }
    m.ApplyChanges(S0);
  }
  const std::vector<uint8_t> baseBytes = ReadAll(base);
  const std::string name = dir / "cut.vdb";
  // Which version every page reads as after a reopen; -1 when they differ.
  auto versionOnReopen = [&](const std::vector<int32_t>& last) {
    TVldDiskPageManager m(16);
    const OpenResult r = Open(m, name);
    EXPECT_FALSE(r.needsRepair);
    const bool old = PageText(m, S0, pages[0], kText) == text(0, 0);
    for (int32_t i = 0; i < kPages; ++i) {
      const int32_t want = old ? 0 : last[static_cast<size_t>(i)];
      if (PageText(m, S0, pages[static_cast<size_t>(i)], kText) != text(want, i)) return -1;
    }
    return old ? 0 : 1;
  };
  for (const Case& c : cases) {
    // The version each page ends with.
    std::vector<int32_t> last(kPages, 0);
    for (int32_t i : c.Order) ++last[static_cast<size_t>(i)];
    for (const testing::FileCutGate::Mode how :
         {testing::FileCutGate::Stop, testing::FileCutGate::Tear, testing::FileCutGate::FailOnce}) {
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << c.What << ", mode " << how << ", change " << n);
        WriteAll(name, baseBytes);
        ::unlink((name + ".journal").c_str());
        testing::FileCutGate gate;
        gate.CutAt = n;
        gate.How = how;
        gate.Counting = false;
        bool committed = false;
        {
          SmallCacheManager m;
          Open(m, name);
          m.SetWriteGate(&gate);
          std::vector<int32_t> version(kPages, 0);
          for (int32_t i : c.Order) {
            TVldPage* page = m.GetPage(S0, pages[static_cast<size_t>(i)], false, dptTableRecord);
            const int32_t v = ++version[static_cast<size_t>(i)];
            std::memcpy(page->GetPageData(), text(v, i).data(), kText);
            page->IsDirty = true;
            m.PutPage(page);
          }
          ASSERT_GT(m.GetStatistics().SpillWrites, kPages / 2);
          gate.Counting = true;
          try {
            m.ApplyChanges(S0);
            committed = true;
          } catch (const EVldException& e) {
            ASSERT_TRUE(gate.Cut) << e.what();
          }
          if (how == testing::FileCutGate::FailOnce && gate.Cut && !committed) {
            // Undone and kept: committed again, it goes through.
            m.ApplyChanges(S0);
            committed = true;
          }
          if (committed) {
            for (int32_t i = 0; i < kPages; ++i)
              ASSERT_EQ(PageText(m, S1, pages[static_cast<size_t>(i)], kText), text(last[static_cast<size_t>(i)], i)) << i;
          }
          m.SetWriteGate(nullptr);
        }
        const int32_t found = versionOnReopen(last);
        ASSERT_NE(found, -1) << "the file holds pages of both versions";
        if (committed) EXPECT_EQ(found, 1);
        if (!gate.Cut) break;
      }
    }
  }
}

// Where each write into the page area of a database file lands.
class PageAreaWriteLog : public TVldFileWriteGate {
public:
  explicit PageAreaWriteLog(std::string database) : Database(std::move(database)) {}
  bool BeforeChange(const TVldDatabaseFile& file, TVldFileChange change, int64_t position, int64_t& count,
                    const void*) override {
    if (change == TVldFileChange::Write && file.GetFileName() == Database && position >= 380)
      Writes.emplace_back(position, count);
    return true;
  }
  std::string Database;
  std::vector<std::pair<int64_t, int64_t>> Writes;  // position, bytes
};

// A commit of many more adjacent pages than its write buffer holds still
// writes them in pieces cut at 64 KiB positions of the file only, one
// after another without gap or overlap, and every page reads back.
TEST(VldDiskPageManager, LongRunOfPagesIsWrittenInAlignedPiecesWhateverTheBufferHolds) {
  ScratchDir dir;
  const std::string name = dir / "aligned.vdb";
  constexpr uint16_t kBigPage = 4096;
  constexpr int64_t kPiece = 64 << 10;
  constexpr int32_t kPages = 300;
  auto text = [](int32_t i) { return "page-" + std::to_string(1000 + i); };
  TVldDiskPageManager m(800);
  m.CreateAndOpenDatabase(name, {}, kBigPage, 8);
  PageAreaWriteLog log(name);
  m.SetWriteGate(&log);
  std::vector<int32_t> pages;
  for (int32_t i = 0; i < kPages; ++i) {
    TVldPage* page = m.AddPage(S0, dptTableRecord);
    std::memcpy(page->GetPageData(), text(i).data(), text(i).size());
    pages.push_back(page->PageNo);
    m.PutPage(page);
  }
  log.Writes.clear();
  m.ApplyChanges(S0);
  ASSERT_TRUE(std::is_sorted(pages.begin(), pages.end()));
  ASSERT_EQ(pages.back() - pages.front() + 1, kPages);
  ASSERT_GT(log.Writes.size(), 2u);
  const int64_t start = m.GetPageOffset(pages.front());
  const int64_t end = start + int64_t{kPages} * kBigPage;
  // The free-space maps before the pages and the file's growth after them
  // are written apart.
  std::erase_if(log.Writes, [&](const auto& write) { return write.first < start || write.first >= end; });
  EXPECT_EQ(log.Writes.front().first, start);
  EXPECT_EQ(log.Writes.back().first + log.Writes.back().second, end);
  for (size_t i = 0; i < log.Writes.size(); ++i) {
    const auto [position, count] = log.Writes[i];
    SCOPED_TRACE("write " + std::to_string(i) + " at " + std::to_string(position));
    if (i > 0) {
      EXPECT_EQ(position, log.Writes[i - 1].first + log.Writes[i - 1].second);
      EXPECT_EQ(position % kPiece, 0);
    }
    if (i + 1 < log.Writes.size()) {
      EXPECT_EQ((position + count) % kPiece, 0);
    }
  }
  m.SetWriteGate(nullptr);
  m.CloseDatabase();
  TVldDiskPageManager other(800);
  Open(other, name);
  for (int32_t i = 0; i < kPages; ++i)
    EXPECT_EQ(PageText(other, S0, pages[static_cast<size_t>(i)], text(i).size()), text(i)) << i;
}

// Commits of every size, one after another on one manager and then on a
// file of larger pages in the same manager: each writes exactly its own
// pages' bytes, whatever the commits before it left in the manager's
// write buffer. Read back in the same manager and after a reopen.
TEST(VldDiskPageManager, SuccessiveCommitsOfEverySizeEachWriteTheirOwnPages) {
  struct Commit {
    int32_t First;  // of the file's pages, in page-number order
    int32_t Count;  // adjacent pages changed
  };
  // A run holds up to 32 pages: small commits, one that fills a run, and
  // ones of several runs, in turn.
  const Commit commits[] = {{0, 3}, {10, 50}, {5, 1}, {0, 140}, {70, 2}, {20, 33}, {100, 101}, {3, 4}};
  for (const uint16_t pageSize : {kPageSize, uint16_t{4096}}) {
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(std::to_string(pageSize) + (encrypted ? " encrypted" : " in the clear"));
      ScratchDir dir;
      const TVldPassword password = encrypted ? TVldPassword{"pw", craRijndael_128} : TVldPassword{};
      constexpr int32_t kPages = 210;
      auto text = [](int32_t round, int32_t i) { return "c" + std::to_string(round) + "-" + std::to_string(1000 + i); };
      // One manager: first a file of small pages, then this case's file.
      TVldDiskPageManager m(800);
      m.CreateAndOpenDatabase(dir / "warm.vdb", {}, kPageSize, 8);
      for (int32_t i = 0; i < 40; ++i) AddCommittedPage(m, "warm");
      m.CloseDatabase();
      const std::string name = dir / "sizes.vdb";
      m.CreateAndOpenDatabase(name, password, pageSize, 8);
      std::vector<int32_t> pages;
      std::vector<std::string> expected;
      for (int32_t i = 0; i < kPages; ++i) {
        TVldPage* page = m.AddPage(S0, dptTableRecord);
        expected.push_back(text(0, i));
        std::memcpy(page->GetPageData(), expected.back().data(), expected.back().size());
        pages.push_back(page->PageNo);
        m.PutPage(page);
      }
      m.ApplyChanges(S0);
      ASSERT_TRUE(std::is_sorted(pages.begin(), pages.end()));
      // Opened again to be shared, so that a second manager can read along.
      m.CloseDatabase();
      Open(m, name, password);
      for (size_t round = 0; round < std::size(commits); ++round) {
        const Commit& c = commits[round];
        for (int32_t i = c.First; i < c.First + c.Count; ++i) {
          TVldPage* page = m.GetPage(S0, pages[static_cast<size_t>(i)], false, dptTableRecord);
          expected[static_cast<size_t>(i)] = text(static_cast<int32_t>(round) + 1, i);
          std::memcpy(page->GetPageData(), expected[static_cast<size_t>(i)].data(), expected[static_cast<size_t>(i)].size());
          page->IsDirty = true;
          m.PutPage(page);
        }
        m.ApplyChanges(S0);
        TVldDiskPageManager other(800);
        Open(other, name, password);
        for (int32_t i = 0; i < kPages; ++i) {
          const std::string& want = expected[static_cast<size_t>(i)];
          ASSERT_EQ(PageText(other, S0, pages[static_cast<size_t>(i)], want.size()), want)
              << "commit " << round << ", page " << i;
          ASSERT_EQ(PageText(m, S1, pages[static_cast<size_t>(i)], want.size()), want)
              << "commit " << round << ", page " << i;
        }
      }
    }
  }
}

// A commit that fails once its pages are in the file is undone from its
// journal. The journal's old bytes of a page must be the file's bytes at the
// commit, also where the session read the page while the file held other
// bytes: a page read in the middle of a small change, then committed by
// another session before this one changed it.
TEST(VldDiskPageManager, CommitUndoneAfterItsPagesWerePutsBackTheBytesTheFileHeld) {
  class FailingManager : public TVldDiskPageManager {
  public:
    FailingManager() : TVldDiskPageManager(4) {}
    void EndPageWrites() override {
      TVldDiskPageManager::EndPageWrites();
      if (Fail) throw EVldException(29998, "the commit fails after its pages");
    }
    bool Fail = false;
  };
  struct Case {
    const char* What;
    bool Encrypted;
    bool OtherCommitBetween;
  };
  const Case cases[] = {
      {"read, then changed", false, false},
      {"read, then changed, encrypted", true, false},
      {"read, committed by another session, then changed", false, true},
      {"read, committed by another session, then changed, encrypted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string name = dir / "undo.vdb";
    const TVldPassword password = c.Encrypted ? TVldPassword{"pw", craRijndael_128} : TVldPassword{};
    int32_t p = 0, q = 0;
    {
      SmallCacheManager m;
      m.CreateAndOpenDatabase(name, password, kPageSize, 8);
      p = AddCommittedPage(m, "p v1");
      q = AddCommittedPage(m, "q v1");
      for (int32_t i = 0; i < 8; ++i) AddCommittedPage(m, "fill");
    }
    auto change = [](TVldPageManager& m, int32_t session, int32_t pageNo, const char* text) {
      TVldPage* page = m.GetPage(session, pageNo, false, dptTableRecord);
      std::memcpy(page->GetPageData(), text, 4);
      page->IsDirty = true;
      m.PutPage(page);
    };
    FailingManager m;
    bool multiUser = false, needsRepair = false, readOnly = false;
    m.OpenDatabase(name, password, multiUser, false, needsRepair, readOnly);
    ASSERT_FALSE(m.GetMultiUser());
    change(m, S0, q, "q v2");
    // Read from the file while S0 has a change going.
    EXPECT_EQ(PageText(m, S0, p, 4), "p v1");
    const char* before = "p v1";
    if (c.OtherCommitBetween) {
      change(m, S1, p, "p v2");
      m.ApplyChanges(S1);
      before = "p v2";
    }
    change(m, S0, p, "p v3");
    m.Fail = true;
    EXPECT_EQ(CodeOf([&] { m.ApplyChanges(S0); }), 29998);
    {
      TVldDiskPageManager other(16);
      Open(other, name, password);
      EXPECT_EQ(PageText(other, S0, p, 4), before);
      EXPECT_EQ(PageText(other, S0, q, 4), "q v1");
    }
    if (!c.Encrypted) {
      const std::vector<uint8_t> file = ReadAll(name);
      const size_t at = 380 + static_cast<size_t>(p) * kPageSize + 40;
      ASSERT_LE(at + 4, file.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + at, 4), before);
    }
    // The transaction was kept: committed again, it goes through.
    m.Fail = false;
    m.ApplyChanges(S0);
    m.CloseDatabase();
    SmallCacheManager reopened;
    Open(reopened, name, password);
    EXPECT_EQ(PageText(reopened, S0, p, 4), "p v3");
    EXPECT_EQ(PageText(reopened, S0, q, 4), "q v2");
  }
}

// A commit whose changed pages lie among pages it leaves alone (a table's
// record pages between those of its indexes), in stretches of every shape:
// undone after its pages were written, it puts back the old bytes of every
// page it changed and leaves the others as they were, also where the
// file refuses to read more than a page at a time.
TEST(VldDiskPageManager, CommitUndoneAmongPagesItLeftAlonePutsBackEveryPage) {
  class FailingManager : public TVldDiskPageManager {
  public:
    FailingManager() : TVldDiskPageManager(4) {}
    void EndPageWrites() override {
      TVldDiskPageManager::EndPageWrites();
      throw EVldException(29998, "the commit fails after its pages");
    }
  };
  // Refuses every read of more than one page of the database file.
  class SinglePageReads : public TVldFileWriteGate {
  public:
    explicit SinglePageReads(std::string database) : Database(std::move(database)) {}
    bool BeforeChange(const TVldDatabaseFile&, TVldFileChange, int64_t, int64_t&, const void*) override { return true; }
    bool BeforeRead(const TVldDatabaseFile& File, int64_t, int64_t Count) override {
      if (File.GetFileName() != Database || Count <= kPageSize) return true;
      ++Refused;
      return false;
    }
    std::string Database;
    int Refused = 0;
  };
  constexpr int32_t kPages = 120;
  struct Case {
    const char* What;
    std::function<bool(int32_t)> Changed;
  };
  const Case cases[] = {
      {"one page left alone between changed ones", [](int32_t i) { return i % 2 == 0; }},
      {"gaps of one to six pages", [](int32_t i) { return (i * (i + 1) / 2) % 7 == 0; }},
      {"changed pairs between runs of four left alone", [](int32_t i) { return i % 6 < 2; }},
      {"long runs cut by single pages", [](int32_t i) { return i % 37 != 5; }},
      {"every page", [](int32_t) { return true; }},
      {"far apart", [](int32_t i) { return i % 40 == 3; }},
  };
  // Pages too far apart are read one at a time anyway.
  auto readsStretches = [](const Case& c) { return std::string(c.What) != "far apart"; };
  auto text = [](const char* what, int32_t i) { return std::string(what) + std::to_string(1000 + i); };
  for (const bool singleReads : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (singleReads ? ", page by page" : ""));
      ScratchDir dir;
      const std::string name = dir / "undo.vdb";
      std::vector<int32_t> pages;
      {
        SmallCacheManager m;
        m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
        for (int32_t i = 0; i < kPages; ++i) {
          TVldPage* page = m.AddPage(S0, dptTableRecord);
          std::memcpy(page->GetPageData(), text("old", i).data(), 7);
          pages.push_back(page->PageNo);
          m.PutPage(page);
        }
        m.ApplyChanges(S0);
      }
      const std::vector<uint8_t> before = ReadAll(name);
      SinglePageReads gate(name);
      {
        FailingManager m;
        if (singleReads) m.SetWriteGate(&gate);
        bool multiUser = false, needsRepair = false, readOnly = false;
        m.OpenDatabase(name, {}, multiUser, false, needsRepair, readOnly);
        for (int32_t i = 0; i < kPages; ++i) {
          if (!c.Changed(i)) continue;
          TVldPage* page = m.GetPage(S0, pages[static_cast<size_t>(i)], false, dptTableRecord);
          std::memcpy(page->GetPageData(), text("new", i).data(), 7);
          page->IsDirty = true;
          m.PutPage(page);
        }
        EXPECT_EQ(CodeOf([&] { m.ApplyChanges(S0); }), 29998);
      }
      if (singleReads && readsStretches(c)) {
        EXPECT_GT(gate.Refused, 0);
      }
      const std::vector<uint8_t> after = ReadAll(name);
      ASSERT_GE(after.size(), before.size());
      // Every page as the file held it, the header's bytes included.
      for (int32_t i = 0; i < kPages; ++i) {
        const size_t at = 380 + static_cast<size_t>(pages[static_cast<size_t>(i)]) * kPageSize;
        ASSERT_LE(at + kPageSize, before.size());
        EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                               before.begin() + static_cast<std::ptrdiff_t>(at + kPageSize),
                               after.begin() + static_cast<std::ptrdiff_t>(at)))
            << "page " << i;
      }
      SmallCacheManager reopened;
      Open(reopened, name);
      for (int32_t i = 0; i < kPages; ++i)
        EXPECT_EQ(PageText(reopened, S0, pages[static_cast<size_t>(i)], 7), text("old", i)) << i;
    }
  }
}

TEST(VldDiskPageManager, TruncatingCutsOnlyPagesAfterTheLastUsedOne) {
  ScratchDir dir;
  const std::string name = dir / "db.vdb";
  TVldDiskPageManager m(16);
  m.CreateAndOpenDatabase(name, {}, kPageSize, 8);
  const int32_t no = AddCommittedPage(m, "kept");
  m.TruncateDatabase();
  const int32_t count = m.GetPageCount();
  EXPECT_EQ(count, no + 1);
  EXPECT_EQ(ReadAll(name).size(), 380u + static_cast<size_t>(count) * kPageSize);
  m.TruncateDatabase();
  EXPECT_EQ(m.GetPageCount(), count) << "nothing left to cut";
  EXPECT_EQ(PageText(m, S1, no, 4), "kept");
}

TEST(VldDiskEngine, PageTypeNamesAndChecks) {
  EXPECT_EQ(PageTypeToStr(0), "Unknown Page");
  EXPECT_EQ(PageTypeToStr(3), "PFS Page");
  EXPECT_EQ(PageTypeToStr(12), "TableIndex Page");
  EXPECT_EQ(CodeOf([] { PageTypeToStr(13); }), 30382);
  EXPECT_EQ(CodeOf([] { CheckPageType(10, 10, 123); }), 0);
  try {
    CheckPageType(11, 10, 30430);
    FAIL();
  } catch (const EVldException& e) {
    EXPECT_EQ(e.GetNativeError(), 30430);
    EXPECT_NE(std::string(e.GetMessage()).find("Found 'TableBlob Page', but expecting: 'TableRecord Page'"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace valdrin
