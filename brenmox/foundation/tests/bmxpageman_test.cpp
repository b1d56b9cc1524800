#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvlog.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using platform::testing::ScratchDir;

constexpr int32_t kTile = 8192;

// A file system of either kind over a fresh directory. The memory tree is
// shared by the process, so each case works below a directory of its own.
class Sandbox {
public:
  explicit Sandbox(bool memory) {
    static std::atomic<int> counter{0};
    if (memory) {
      auto fs = std::make_unique<TMrvMemoryFileSystem>();
      Root = "\\pm" + std::to_string(++counter);
      fs->ForcePath(Root);
      Fs = std::move(fs);
    } else {
      Dir = std::make_unique<ScratchDir>();
      auto fs = std::make_unique<TMrvOSFileSystem>();
      fs->SetBaseDirectory(Dir->Path);
      Fs = std::move(fs);
    }
  }
  std::string P(std::string_view name) const {
    return Root.empty() ? std::string(name) : Root + "\\" + std::string(name);
  }
  std::u16string W(std::string_view name) const {
    const std::string p = P(name);
    return std::u16string(p.begin(), p.end());
  }
  // A file of `size` bytes where byte i is Pattern(i, seed).
  void Put(std::string_view name, int64_t size, int seed = 0) const {
    const int32_t h = Fs->CreateFile(P(name));
    ASSERT_GE(h, 0) << name;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) bytes[size_t(i)] = Pattern(i, seed);
    ASSERT_EQ(Fs->FileWrite(h, 0, bytes.data(), int32_t(size)), int32_t(size));
    Fs->CloseFile(h);
  }
  // The file's bytes, read through a fresh handle of the file system.
  std::vector<uint8_t> Get(std::string_view name) const {
    const int32_t h = Fs->OpenFile(P(name), fmOpenRead | fmShareDenyNone);
    EXPECT_GE(h, 0) << name;
    std::vector<uint8_t> bytes(static_cast<size_t>(Fs->GetFileSize(h)));
    if (!bytes.empty()) {
      EXPECT_EQ(Fs->FileRead(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    }
    Fs->CloseFile(h);
    return bytes;
  }
  static uint8_t Pattern(int64_t i, int seed) { return uint8_t((i * 7 + i / 251 + seed * 13) & 0xFF); }

  std::unique_ptr<ScratchDir> Dir;
  std::string Root;
  std::unique_ptr<TMrvFileSystem> Fs;
};

// One manager per test: the process-wide one is tested on its own.
class PageManagerTest : public ::testing::TestWithParam<bool> {
protected:
  PageManagerTest() : Box(GetParam()) {}
  ~PageManagerTest() override { Manager.reset(); }

  std::unique_ptr<TBmxClientStorage> Client(std::string_view name, int32_t client = 1, int32_t pageSize = 0) {
    auto cs = std::make_unique<TBmxClientStorage>(Manager.get(), Box.Fs.get(), client);
    cs->SetFileName(Box.W(name));
    if (pageSize) cs->SetPageSize(pageSize);
    return cs;
  }

  Sandbox Box;
  std::unique_ptr<TBmxPageManager> Manager = std::make_unique<TBmxPageManager>();
};

INSTANTIATE_TEST_SUITE_P(FileSystems, PageManagerTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Memory" : "OS"); });

// A directory of the process-wide memory tree that no other case uses.
std::string FreshMemoryDir(TMrvFileSystem& fs) {
  static std::atomic<int> counter{0};
  const std::string dir = "\\fresh" + std::to_string(++counter);
  fs.ForcePath(dir);
  return dir;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EBmxPageManager& e) {
    return e.GetMessage();
  }
  return "(no error)";
}

TEST_P(PageManagerTest, AddressesClientPagesInsideCachedPages) {
  Box.Put("geo.dat", 40 * kTile);
  struct Case {
    int32_t PageSize, PageNo, FirstTile, CachedSize, Offset;
  } cases[] = {
      {4096, 6, 3, 8192, 0}, {4096, 7, 3, 8192, 4096}, {16384, 5, 10, 16384, 0},
      {2048, 5, 1, 8192, 2048}, {8192, 9, 9, 8192, 0}, {32768, 2, 8, 32768, 0},
  };
  for (const Case& c : cases) {
    auto cs = Client("geo.dat", 1, c.PageSize);
    cs->Open(false, false);
    auto site = cs->ReadPage(c.PageNo);
    ASSERT_NE(site->GetCachedPage(), nullptr);
    EXPECT_EQ(site->GetCachedPage()->FirstTile, c.FirstTile) << c.PageSize << "/" << c.PageNo;
    EXPECT_EQ(site->GetCachedPage()->Size, c.CachedSize) << c.PageSize << "/" << c.PageNo;
    EXPECT_EQ(site->GetOffset(), c.Offset) << c.PageSize << "/" << c.PageNo;
    // The window shows the file's bytes of that client page.
    const int64_t start = int64_t(c.PageNo) * c.PageSize;
    EXPECT_EQ(uint8_t(site->ReadInt8(0)), Sandbox::Pattern(start, 0));
    EXPECT_EQ(uint8_t(site->ReadInt8(c.PageSize - 1)), Sandbox::Pattern(start + c.PageSize - 1, 0));
  }
}

// Whether the file holds a number of client pages, asked without counting
// them, answers as the count does: pages of a tile and less, pages of
// several tiles, files that end inside a page, and counts on either side.
TEST_P(PageManagerTest, HoldsAsManyPagesAsItCounts) {
  const int32_t tiles[] = {1, 3, 5, 8};
  const int32_t pageSizes[] = {2048, 4096, 8192, 16384, 32768};
  for (const int32_t t : tiles) {
    const std::string name = "holds" + std::to_string(t) + ".dat";
    Box.Put(name, t * kTile);
    for (const int32_t size : pageSizes) {
      auto cs = Client(name, 1, size);
      EXPECT_TRUE(cs->HoldsPages(0));
      EXPECT_FALSE(cs->HoldsPages(1)) << "not open";
      cs->Open(false, false);
      const int32_t pages = cs->GetPageCount();
      for (const int64_t count : {int64_t(-1), int64_t(0), int64_t(1), int64_t(pages) - 1, int64_t(pages),
                                  int64_t(pages) + 1, int64_t(pages) + 2})
        EXPECT_EQ(cs->HoldsPages(count), pages >= count) << t << " tiles, pages of " << size << ", " << count;
      // A page made beyond the end is held as soon as it is made.
      auto grown = cs->NewPage(pages + 1);
      EXPECT_TRUE(cs->HoldsPages(int64_t(pages) + 2)) << t << " tiles, pages of " << size;
      EXPECT_FALSE(cs->HoldsPages(int64_t(cs->GetPageCount()) + 1)) << t << " tiles, pages of " << size;
      grown.reset();
      cs->Undo();
      cs->Close();
    }
  }
}

TEST_P(PageManagerTest, TwoSessionsShareOneStorageAndItsChanges) {
  Box.Put("shared.dat", 4 * kTile);
  auto a = Client("shared.dat", 1, 4096);
  auto b = Client("shared.dat", 2, 4096);
  a->Open(false, false);
  b->Open(true, false);  // an open storage is answered whatever is asked
  EXPECT_EQ(a->GetStorageHdl(), b->GetStorageHdl());
  EXPECT_FALSE(b->GetReadOnly());
  EXPECT_EQ(a->GetStorage()->RefCount, 2);

  auto wa = a->ReadPage(1);
  auto wb = b->ReadPage(1);
  wa->WriteInt32(8, 0x11223344);
  EXPECT_EQ(wb->ReadInt32(8), 0x11223344);  // seen at once, before any flush
  EXPECT_EQ(wa->GetCachedPage()->GetState(), 1);  // the first writer's number

  auto w5 = b->ReadPage(5);
  w5->WriteInt16(0, -2);
  EXPECT_EQ(w5->GetCachedPage()->GetState(), 2);

  a->Flush();  // writes the changes of both sessions
  const auto bytes = Box.Get("shared.dat");
  EXPECT_EQ(bytes[4096 + 8], 0x44);
  EXPECT_EQ(bytes[4096 + 11], 0x11);
  EXPECT_EQ(bytes[5 * 4096], 0xFE);
  EXPECT_EQ(bytes[5 * 4096 + 1], 0xFF);
  EXPECT_EQ(a->GetStorage()->GetModifiedHead(), nullptr);

  wa.reset();
  a->Close();
  EXPECT_NE(Manager->GetStorage(b->GetStorageHdl()), nullptr);  // b still holds it
  EXPECT_EQ(wb->ReadInt32(8), 0x11223344);
  const TBmxStorageHdl handle = b->GetStorageHdl();
  b->Close();
  EXPECT_EQ(Manager->GetStorage(handle), nullptr);
  EXPECT_EQ(wb->GetCachedPage(), nullptr);  // closing unloaded the window
  EXPECT_TRUE(Box.Fs->DeleteFile(Box.P("shared.dat")));  // the file is closed
}

// Sessions of one process share a storage instead of opening handles of
// their own, so the cache refuses what the system would refuse a second
// handle: another session's open of a file opened exclusively, and an
// exclusive open of a file another session has open. One session may open
// its file again.
TEST_P(PageManagerTest, AnExclusiveOpenKeepsOtherSessionsOut) {
  Box.Put("alone.dat", 2 * kTile);
  struct Case {
    const char* Name;
    bool FirstExclusive;
    int32_t SecondClient;
    bool SecondExclusive;
    bool Refused;
  } cases[] = {
      {"exclusive, then another session shared", true, 2, false, true},
      {"exclusive, then another session exclusive", true, 2, true, true},
      {"shared, then another session exclusive", false, 2, true, true},
      {"shared, then another session shared", false, 2, false, false},
      {"exclusive, then the same session shared", true, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto first = Client("alone.dat", 1);
    auto second = Client("alone.dat", c.SecondClient);
    first->Open(false, c.FirstExclusive);
    if (c.Refused) {
      EXPECT_NE(ErrorOf([&] { second->Open(false, c.SecondExclusive); }).find("being used by another process"),
                std::string::npos);
      EXPECT_FALSE(second->IsOpen());
      EXPECT_EQ(first->GetStorage()->RefCount, 1);
      // Once the first closes, the second is had.
      first->Close();
      second->Open(false, c.SecondExclusive);
      EXPECT_EQ(second->GetExclusive(), c.SecondExclusive);
    } else {
      second->Open(false, c.SecondExclusive);
      EXPECT_EQ(second->GetStorageHdl(), first->GetStorageHdl());
      first->Close();
    }
    // A third session gets in exactly when nobody holds the file exclusively.
    auto third = Client("alone.dat", 3);
    const bool heldExclusively = second->GetExclusive();
    EXPECT_EQ(ErrorOf([&] { third->Open(false, false); }) != "(no error)", heldExclusively);
    third->Close();
    second->Close();
  }
}

TEST_P(PageManagerTest, FirstClientSettlesThePageSize) {
  Box.Put("ps.dat", 2 * kTile);
  auto a = Client("ps.dat", 1, 2048);
  auto b = Client("ps.dat", 2, 4096);
  auto c = Client("ps.dat", 3);
  a->Open(false, false);
  b->Open(false, false);
  c->Open(false, false);
  EXPECT_EQ(b->GetPageSize(), 2048);
  EXPECT_EQ(c->GetPageSize(), 2048);
  EXPECT_EQ(b->GetPageCount(), 8);

  auto d = Client("ps2.dat");
  d->NewStorage();
  EXPECT_EQ(d->GetPageSize(), kTile);  // nobody asked: the tile size
}

TEST_P(PageManagerTest, ClosedSlotsAreReusedByCreateButNotByOpen) {
  for (const char* name : {"s1.dat", "s2.dat", "s3.dat", "s4.dat"}) Box.Put(name, kTile);
  std::vector<std::unique_ptr<TBmxClientStorage>> cs;
  for (const char* name : {"s1.dat", "s2.dat", "s3.dat"}) {
    cs.push_back(Client(name));
    cs.back()->Open(false, false);
  }
  EXPECT_EQ(cs[1]->GetStorageHdl(), 2);
  cs[1]->Close();
  auto created = Client("new.dat");
  created->NewStorage();
  EXPECT_EQ(created->GetStorageHdl(), 2);
  created->Close();
  auto opened = Client("s4.dat");
  opened->Open(false, false);
  EXPECT_EQ(opened->GetStorageHdl(), 4);
}

TEST_P(PageManagerTest, OpenReportsMissingFilesAndCreateRefusesAnOpenFile) {
  auto missing = Client("none.dat");
  EXPECT_THROW(missing->Open(false, false), EBmxPMStorageNotFound);
  try {
    missing->Open(true, false);
  } catch (const EBmxPMStorageNotFound& e) {
    EXPECT_EQ(e.GetMessage(), "Storage \"" + Box.P("none.dat") + "\" not found");
  }
  EXPECT_FALSE(missing->IsOpen());

  Box.Put("busy.dat", kTile);
  auto holder = Client("busy.dat");
  holder->Open(false, false);
  auto creator = Client("busy.dat");
  EXPECT_EQ(ErrorOf([&] { creator->NewStorage(); }), "Cannot create storage " + Box.P("busy.dat") + ": Error 32");
  EXPECT_FALSE(creator->IsOpen());

  // A file another handle holds without sharing is there but refused: the
  // reason is the open's own. (The memory file system keeps no share modes.)
  if (GetParam()) return;
  Box.Put("held.dat", kTile);
  const int32_t held = Box.Fs->OpenFile(Box.P("held.dat"), fmOpenReadWrite | fmShareExclusive);
  ASSERT_GE(held, 0);
  auto refused = Client("held.dat");
  EXPECT_THROW(refused->Open(false, false), EBmxPMStorageAccessDenied);
  EXPECT_EQ(ErrorOf([&] { refused->Open(true, false); }),
            "Cannot open storage \"" + Box.P("held.dat") +
                "\": The process cannot access the file because it is being used by another process.");
  EXPECT_FALSE(refused->IsOpen());
  Box.Fs->CloseFile(held);
}

TEST_P(PageManagerTest, FlushWritesWholeTilesAndLeavesReadOnlyFilesAlone) {
  Box.Put("ro.dat", 5000);
  auto ro = Client("ro.dat");
  ro->Open(true, false);
  EXPECT_TRUE(ro->GetReadOnly());
  EXPECT_EQ(ro->GetSize(), uint64_t(kTile));
  auto w = ro->ReadPage(0);
  EXPECT_EQ(uint8_t(w->ReadInt8(4999)), Sandbox::Pattern(4999, 0));
  EXPECT_EQ(w->ReadInt8(5000), 0);  // beyond the file's end: zeros
  ro->Flush();
  EXPECT_EQ(Box.Get("ro.dat").size(), 5000u);

  auto cs = Client("grow.dat", 1, 4096);
  cs->NewStorage();
  cs->SetPageCount(3);
  EXPECT_EQ(cs->GetSize(), uint64_t(2 * kTile));
  EXPECT_EQ(cs->GetPageCount(), 4);  // the storage holds whole tiles
  auto p = cs->NewPage(3);
  p->WriteInt32(4092, 77);
  cs->Flush();
  p.reset();
  cs->Close();  // a created file is not shared while open
  EXPECT_EQ(Box.Get("grow.dat").size(), size_t(2 * kTile));
  cs->Open(false, false);
  cs->SetPageCount(0);
  EXPECT_EQ(cs->GetSize(), uint64_t(kTile));  // one tile is left
}

TEST_P(PageManagerTest, NewPagesShowNothingOfTheBuffersAnEarlierCacheLeft) {
  // A cache full of one file's bytes goes with its manager; a later cache
  // takes its buffers again. Pages it makes for a new file read as zeros
  // and reach the file as zeros wherever nothing was written into them.
  Box.Put("old.dat", 16 * kTile, 3);
  {
    auto old = Client("old.dat", 1, 4096);
    old->Open(false, false);
    for (int32_t page = 0; page < 32; ++page) {
      auto w = old->ReadPage(page);
      ASSERT_EQ(uint8_t(w->ReadInt8(100)), Sandbox::Pattern(int64_t(page) * 4096 + 100, 3));
    }
    old->Close();
  }
  Manager = std::make_unique<TBmxPageManager>();
  auto cs = Client("new.dat", 1, 4096);
  cs->NewStorage();
  const std::pair<int32_t, int32_t> written[] = {{0, 8}, {5, 4092}, {9, 2000}, {31, 0}};
  for (const auto& [page, offset] : written) {
    auto w = cs->NewPage(page);
    for (int32_t at : {0, 1000, 4092}) EXPECT_EQ(w->ReadInt32(at), 0) << page << "/" << at;
    w->WriteInt32(offset, 0x01020304 + page);
  }
  cs->Flush();
  cs->Close();
  const std::vector<uint8_t> bytes = Box.Get("new.dat");
  ASSERT_EQ(bytes.size(), size_t(32 * 4096));
  std::vector<uint8_t> expected(bytes.size(), 0);
  for (const auto& [page, offset] : written) {
    const int32_t value = 0x01020304 + page;
    std::memcpy(expected.data() + std::size_t(page) * 4096 + std::size_t(offset), &value, 4);
  }
  EXPECT_EQ(bytes, expected);
}

TEST_P(PageManagerTest, UndoBringsBackWhatTheFileHolds) {
  Box.Put("undo.dat", 3 * kTile);
  auto cs = Client("undo.dat", 4);
  cs->Open(false, false);
  auto held = cs->ReadPage(0);
  held->WriteInt32(0, -1);
  {
    auto loose = cs->ReadPage(2);
    loose->WriteInt32(0, -1);
  }
  auto grown = cs->NewPage(5);
  grown->WriteInt32(0, -1);
  EXPECT_EQ(cs->GetPageCount(), 6);

  cs->Undo();
  EXPECT_EQ(cs->GetPageCount(), 3);
  EXPECT_EQ(cs->GetStorage()->GetModifiedHead(), nullptr);
  EXPECT_EQ(uint8_t(held->ReadInt8(0)), Sandbox::Pattern(0, 0));  // read again
  EXPECT_EQ(uint8_t(cs->ReadPage(2)->ReadInt8(0)), Sandbox::Pattern(2 * kTile, 0));
  grown.reset();
  cs->Flush();
  EXPECT_EQ(Box.Get("undo.dat"), [&] {
    std::vector<uint8_t> v(3 * kTile);
    for (size_t i = 0; i < v.size(); ++i) v[i] = Sandbox::Pattern(int64_t(i), 0);
    return v;
  }());
}

TEST_P(PageManagerTest, InvalidateForgetsContentChangedBehindTheCache) {
  Box.Put("inv.dat", 2 * kTile);
  auto cs = Client("inv.dat");
  cs->Open(false, false);
  auto held = cs->ReadPage(1);
  const int32_t before = held->ReadInt32(16);
  const int32_t other = 0x5A5A5A5A;
  ASSERT_EQ(cs->WriteDirect(kTile + 16, &other, 4), 4);  // as another process would
  EXPECT_EQ(held->ReadInt32(16), before);
  EXPECT_EQ(cs->ReadPage(1)->ReadInt32(16), before);
  cs->Invalidate();
  EXPECT_EQ(held->ReadInt32(16), other);
  EXPECT_EQ(cs->ReadPage(1)->ReadInt32(16), other);
}

// A window answers its bytes without a call (PlacedMemory) only while it
// stands on the page it was placed on, valid and read whole; after any
// change that must send it back to the cache it refuses, and once placed
// again it answers what GetMemory answers: the file's bytes of that page.
TEST_P(PageManagerTest, AWindowAnswersItsBytesWithoutACallOnlyWhileItStandsOnItsPage) {
  struct Case {
    const char* Name;
    std::function<void(TBmxClientStorage& own, TBmxClientStorage& other, TBmxStoragePageSite& w)> Event;
    int32_t Asked;  // the page number asked for after the event
    bool Answers;
  };
  const Case cases[] = {
      {"nothing happened", [](auto&, auto&, auto&) {}, 3, true},
      {"another page of its cached page asked for", [](auto&, auto&, auto&) {}, 2, false},
      {"a change through the window", [](auto&, auto&, auto& w) { w.WriteInt32(8, 0x01020304); }, 3, true},
      {"another client forgets the cached pages", [](auto&, auto& other, auto&) { other.Invalidate(); }, 3, false},
      {"another client takes the window's change back",
       [](auto&, auto& other, auto& w) {
         w.WriteInt32(8, 0x01020304);
         other.Undo();
       },
       3, false},
      {"another client cuts the file below the page",
       [](auto&, auto& other, auto&) { other.SetPageCount(2); }, 3, false},
      {"the window let go of its page", [](auto&, auto&, auto& w) { w.UnloadPage(); }, 3, false},
      {"the client pages became smaller", [](auto& own, auto&, auto&) { own.SetPageSize(2048); }, 3, false},
      {"the window moved to a page read in part",
       [](auto&, auto&, auto& w) { w.LoadPagePart(13, 100, 8); }, 13, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "placed" + std::to_string(++n) + ".dat";
    Box.Put(name, 8 * kTile, 3);
    auto own = Client(name, 1, 4096);
    auto other = Client(name, 2, 4096);
    own->Open(false, false);
    other->Open(false, false);
    auto w = own->ReadPage(3);
    ASSERT_EQ(w->PlacedMemory(3), w->GetMemory());
    c.Event(*own, *other, *w);
    uint8_t* placed = w->PlacedMemory(c.Asked);
    EXPECT_EQ(placed != nullptr, c.Answers);
    if (c.Asked * int64_t(own->GetPageSize()) < int64_t(own->GetSize())) {
      w->LoadPage(c.Asked);
      uint8_t* memory = w->GetMemory();
      if (placed) EXPECT_EQ(placed, memory);
      // Placed again it answers GetMemory's bytes, but leaves a cached page
      // still read in part (the other client page of its tile) to GetMemory.
      uint8_t* again = w->PlacedMemory(c.Asked);
      if (again) EXPECT_EQ(again, memory);
      EXPECT_EQ(again != nullptr, w->GetCachedPage()->GetMissing() == 0);
      const int64_t start = int64_t(c.Asked) * own->GetPageSize();
      EXPECT_EQ(memory[own->GetPageSize() - 1], Sandbox::Pattern(start + own->GetPageSize() - 1, 3));
    }
    w.reset();
    own->Close();
    other->Close();
  }
}

TEST_P(PageManagerTest, UpdateDirReopensTheFileAndKeepsTheCache) {
  Box.Put("dir.dat", 2 * kTile);
  auto cs = Client("dir.dat");
  cs->Open(false, false);
  auto w = cs->ReadPage(1);
  w->WriteInt32(0, 4242);
  cs->UpdateDir();
  EXPECT_EQ(w->ReadInt32(0), 4242);  // unwritten changes survive the reopen
  cs->Flush();
  int32_t direct = 0;
  ASSERT_EQ(cs->ReadDirect(kTile, &direct, 4), 4);
  EXPECT_EQ(direct, 4242);
}

// The reopen keeps the mode the file was opened in: an exclusive file stays
// closed to other openers, a read-only one is not asked for writing.
TEST_P(PageManagerTest, UpdateDirKeepsTheModeTheFileWasOpenedIn) {
  struct Case {
    bool ReadOnly, Exclusive;
  } cases[] = {{false, true}, {true, true}, {true, false}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ReadOnly ? "read-only" : "read-write") + (c.Exclusive ? ", exclusive" : ", shared"));
    const std::string name = std::string("mode") + (c.ReadOnly ? "r" : "w") + (c.Exclusive ? "x" : "s") + ".dat";
    Box.Put(name, 2 * kTile);
    auto cs = Client(name);
    cs->Open(c.ReadOnly, c.Exclusive);
    const auto othersGetIn = [&] {
      const int32_t h = Box.Fs->OpenFile(Box.P(name), fmOpenRead | fmShareDenyNone);
      if (h <= 0) return false;
      Box.Fs->CloseFile(h);
      return true;
    };
    const bool before = othersGetIn();
    if (!GetParam()) {
      EXPECT_EQ(before, !c.Exclusive);
    }
    if (c.ReadOnly && !GetParam()) {
      // Only reading is allowed: a reopen for writing would be refused
      // (unless the tests run with the rights to override that).
      ASSERT_EQ(::chmod((Box.Dir->Path + "/" + name).c_str(), 0444), 0);
    }
    ASSERT_NO_THROW(cs->UpdateDir());
    EXPECT_EQ(othersGetIn(), before);
    EXPECT_EQ(uint8_t(cs->ReadPage(1)->ReadInt8(0)), Sandbox::Pattern(kTile, 0));
    if (c.ReadOnly && !GetParam()) {
      ::chmod((Box.Dir->Path + "/" + name).c_str(), 0644);
    }
    cs->Close();
  }
}

TEST_P(PageManagerTest, ShrinkingThePageCountLosesChangesBeyondTheNewEnd) {
  Box.Put("cut.dat", 4 * kTile);
  auto cs = Client("cut.dat");
  cs->Open(false, false);
  auto w3 = cs->ReadPage(3);
  w3->WriteInt32(0, 1234);
  cs->SetPageCount(2);
  EXPECT_EQ(w3->GetCachedPage()->GetState(), -1);
  EXPECT_EQ(ErrorOf([&] { w3->ReadInt32(0); }), "Loading page: Invalid page no");
  cs->Flush();
  EXPECT_EQ(Box.Get("cut.dat").size(), size_t(2 * kTile));
}

// A file that shrinks a page at a time (a table losing its last records)
// and by many pages at once: every cached page beyond the end goes, a
// changed or held one is made invalid, and growing again before a flush
// finds what the file holds, not the dropped change.
TEST_P(PageManagerTest, ShrinkingStepByStepDropsExactlyThePagesBeyondTheEnd) {
  constexpr int32_t kPages = 300;
  Box.Put("steps.dat", kPages * kTile);
  Manager->RegisterClient(1, 4096);  // room for every page
  auto cs = Client("steps.dat");
  cs->Open(false, false);
  for (int32_t p = 0; p < kPages; ++p) cs->ReadPage(p);
  auto changed = cs->ReadPage(250);
  changed->WriteInt32(0, 77);
  auto cachedBeyond = [&](int32_t end) {
    int32_t n = 0;
    for (TBmxStoragePage* page : cs->GetStorage()->CachedPages())
      if (page->FirstTile >= end && page->GetState() >= 0) ++n;
    return n;
  };
  for (int32_t count : {299, 298, 280, 279, 251, 250, 249, 240}) {
    cs->SetPageCount(count);
    EXPECT_EQ(cachedBeyond(count), 0) << count;
    EXPECT_EQ(cs->GetStorage()->CachedPages().size(), size_t(count) + (count <= 250 ? 1 : 0)) << count;
  }
  EXPECT_EQ(changed->GetCachedPage()->GetState(), -1);
  changed.reset();
  cs->SetPageCount(290);
  for (int32_t p = 240; p < 290; ++p)
    EXPECT_EQ(uint8_t(cs->ReadPage(p)->ReadInt8(0)), Sandbox::Pattern(int64_t(p) * kTile, 0)) << p;
  for (int32_t count : {10, 1}) {
    cs->SetPageCount(count);
    EXPECT_EQ(cachedBeyond(count), 0) << count;
    EXPECT_EQ(cs->GetStorage()->CachedPages().size(), size_t(count)) << count;
  }
}

TEST_P(PageManagerTest, WindowsOnNeighbouringSmallPagesShareOneCachedPage) {
  Box.Put("pair.dat", 4 * kTile);
  auto cs = Client("pair.dat", 1, 4096);
  cs->Open(false, false);
  auto w6 = cs->ReadPage(6);
  auto w7 = cs->ReadPage(7);
  ASSERT_EQ(w6->GetCachedPage(), w7->GetCachedPage());
  EXPECT_EQ(w6->GetCachedPage()->LockCount, 2);
  w6->CopyFrom("abcd", 0, 4092, 4);
  char out[4];
  std::memcpy(out, w7->GetCachedPage()->Buffer() + 4092, 4);  // one buffer for both windows
  EXPECT_EQ(std::string(out, 4), "abcd");
  w7.reset();
  EXPECT_EQ(w6->GetCachedPage()->LockCount, 1);

  // Moving a page copies its whole content to the new number.
  w6->MovePage(9);
  EXPECT_EQ(w6->GetPageNo(), 9);
  char moved[4];
  w6->CopyTo(4092, moved, 0, 4);
  EXPECT_EQ(std::string(moved, 4), "abcd");
}

TEST_P(PageManagerTest, WideStringsAreCountedSixteenBitCharacters) {
  auto cs = Client("wide.dat", 1, 4096);
  cs->NewStorage();
  auto w = cs->NewPage(0);
  w->WriteWPWideString(10, u"abc");
  const uint8_t expected[] = {3, 0, 'a', 0, 'b', 0, 'c', 0};
  uint8_t raw[8];
  w->CopyTo(10, raw, 0, 8);
  EXPECT_EQ(0, std::memcmp(raw, expected, 8));
  std::u16string back;
  w->ReadWPWideString(10, back);
  EXPECT_EQ(back, u"abc");
}

TEST_P(PageManagerTest, DamagedOffsetsAndCountsNeverReachOutsideThePage) {
  auto cs = Client("bad.dat", 1, 4096);
  cs->NewStorage();
  auto w = cs->NewPage(0);
  w->WriteInt16(4000, -1);  // a string count of 65535 in a 4096-byte page
  std::u16string s;
  const std::string outside = "Accessing page: Offset outside page";
  EXPECT_EQ(ErrorOf([&] { w->ReadWPWideString(4000, s); }), outside);
  EXPECT_EQ(ErrorOf([&] { w->ReadInt32(4093); }), outside);
  EXPECT_EQ(ErrorOf([&] { w->ReadInt8(-1); }), outside);
  EXPECT_EQ(ErrorOf([&] { w->Copy(0, 4000, 200); }), outside);
  char buf[8];
  EXPECT_EQ(ErrorOf([&] { w->CopyTo(0, buf, 0, -8); }), outside);

  const std::string invalid = "Loading page: Invalid page no";
  EXPECT_EQ(ErrorOf([&] { cs->ReadPage(-1); }), invalid);
  EXPECT_EQ(ErrorOf([&] { cs->ReadPage(cs->GetPageCount()); }), invalid);
  const int32_t count = cs->GetPageCount();
  cs->NewPage(count);
  EXPECT_EQ(cs->GetPageCount(), count + 2);  // a whole tile: two pages of 4096
}

// A page that starts inside the file is one of its pages, also when the
// file ends inside it; the first page after it is refused, whether a window
// loads it whole or in part.
TEST_P(PageManagerTest, EveryPageThatStartsInsideTheFileLoadsAndNoneBeyond) {
  struct Case {
    int32_t Tiles, PageSize, Pages;
  } cases[] = {
      {3, 16384, 2}, {3, 4096, 6}, {5, 24576, 2}, {1, 32768, 1}, {40, 32768, 10}, {2, 512, 32},
  };
  const std::string invalid = "Loading page: Invalid page no";
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "ends" + std::to_string(++n) + ".dat";
    Box.Put(name, int64_t(c.Tiles) * kTile);
    auto cs = Client(name, 1, c.PageSize);
    cs->Open(false, false);
    ASSERT_EQ(cs->GetPageCount(), c.Pages) << name;
    const int32_t last = c.Pages - 1;
    const int64_t start = int64_t(last) * c.PageSize;
    EXPECT_EQ(uint8_t(cs->ReadPage(last)->ReadInt8(0)), Sandbox::Pattern(start, 0)) << name;
    auto part = cs->CreatePage();
    part->LoadPagePart(last, 0, 16);
    EXPECT_EQ(uint8_t(part->ReadInt8(1)), Sandbox::Pattern(start + 1, 0)) << name;
    EXPECT_EQ(ErrorOf([&] { cs->ReadPage(c.Pages); }), invalid) << name;
    EXPECT_EQ(ErrorOf([&] { part->LoadPagePart(c.Pages, 0, 16); }), invalid) << name;
    EXPECT_EQ(ErrorOf([&] { part->LoadPage(c.Pages + 1000); }), invalid) << name;
  }
}

TEST_P(PageManagerTest, RefusesPageSizesTheCacheCannotAddress) {
  auto cs = Client("sizes.dat");
  cs->NewStorage();
  for (int32_t bad : {0, -4096, 3000, 12288, 8193, BmxMaxPageSize * 2}) {
    EXPECT_EQ(ErrorOf([&] { cs->SetPageSize(bad); }), "Setting page size: Invalid page size " + std::to_string(bad));
    EXPECT_EQ(cs->GetPageSize(), kTile);
  }
  for (int32_t good : {512, 4096, 8192, 16384, 65536}) {
    cs->SetPageSize(good);
    EXPECT_EQ(cs->GetPageSize(), good);
    EXPECT_EQ(cs->GetStorage()->GetPageSize(), good);
  }
}

TEST_P(PageManagerTest, PageHashGrowsWithTheFile) {
  auto cs = Client("hash.dat");
  cs->NewStorage();
  EXPECT_EQ(cs->GetStorage()->GetBucketCount(), BmxMinHashBuckets);
  for (int32_t p = 0; p < 1500; ++p) cs->NewPage(p)->WriteInt32(0, p);
  EXPECT_GE(cs->GetStorage()->GetBucketCount(), 150);
  for (int32_t p = 0; p < 1500; p += 97) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), p);
  cs->Flush();
  auto again = Client("hash.dat", 2);
  cs->Close();
  again->Open(false, false);
  EXPECT_EQ(again->GetStorage()->GetBucketCount(), 150);  // a tenth of the tiles at open
  EXPECT_EQ(again->ReadPage(1499)->ReadInt32(0), 1499);
}

TEST_P(PageManagerTest, StreamSeesTheStorageAsBytes) {
  Box.Put("stream.dat", kTile);
  auto cs = Client("stream.dat");
  cs->Open(false, false);
  TBmxStorageStream stream(cs.get());
  EXPECT_EQ(stream.Seek(-5, soFromBeginning), 0);
  EXPECT_EQ(stream.Seek(0, soFromEnd), kTile);
  char c;
  EXPECT_EQ(stream.Read(&c, 1), 0);
  EXPECT_EQ(stream.Seek(0, 7), -1);
  std::string text(10000, 'x');
  EXPECT_EQ(stream.WriteAt(text.data(), kTile - 5, int32_t(text.size())), int32_t(text.size()));
  EXPECT_EQ(stream.Seek(0, soFromEnd), 3 * kTile);  // grew tile by tile
  std::string back(10000, '\0');
  EXPECT_EQ(stream.ReadAt(back.data(), kTile - 5, 10000), 10000);
  EXPECT_EQ(back, text);
  EXPECT_EQ(cs->ReadPage(1)->ReadInt8(0), 'x');  // windows see the same pages
  cs->Flush();
  EXPECT_EQ(Box.Get("stream.dat")[kTile + 100], 'x');
}

// --- Cache size --------------------------------------------------------------

class PageManagerLogTest : public PageManagerTest {
protected:
  PageManagerLogTest() {
    TheLog.SetFilePath(LogDir.Path + "/Pm.log");
    TheLog.SetSeverityThreshold(3);
    Manager->SetLog(&TheLog);
  }
  std::string LogText() {
    TheLog.CloseLogFile();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(LogDir.Path)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  ScratchDir LogDir;
  TMrvLog TheLog;
};

INSTANTIATE_TEST_SUITE_P(FileSystems, PageManagerLogTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Memory" : "OS"); });

TEST_P(PageManagerLogTest, CleanPagesAreEvictedToStayUnderTheLimit) {
  Box.Put("big.dat", 64 * kTile);
  Manager->RegisterClient(1, 128);  // 16 tiles
  auto cs = Client("big.dat");
  cs->Open(false, false);
  for (int round = 0; round < 2; ++round)
    for (int32_t p = 0; p < 64; ++p) {
      EXPECT_EQ(uint8_t(cs->ReadPage(p)->ReadInt8(1)), Sandbox::Pattern(int64_t(p) * kTile + 1, 0));
      EXPECT_LE(Manager->GetCacheSize(), 128 * 1024 + kTile);
    }
  EXPECT_EQ(LogText().find("over limit"), std::string::npos);
}

// What an operation holds beside the cache is lent from the limit: the
// cache gives up pages down to the lower limit at once and stays under it
// while the loan lasts, at most half the limit is lent, and what comes
// back is the limit the sessions set, even after one of them left while
// its share was lent.
TEST_P(PageManagerLogTest, ALoanFromTheLimitShrinksTheCacheUntilItIsGivenBack) {
  Box.Put("lend.dat", 64 * kTile);
  Manager->RegisterClient(1, 128);  // 16 tiles
  Manager->RegisterClient(2, 64);   // 8 more
  auto cs = Client("lend.dat");
  cs->Open(false, false);
  for (int32_t p = 0; p < 64; ++p) cs->ReadPage(p);
  EXPECT_GT(Manager->GetCacheSize(), 128 * 1024);
  const int64_t lent = Manager->LendCache(96 * 1024);
  EXPECT_EQ(lent, 96 * 1024);
  EXPECT_EQ(Manager->GetCacheLimit(), 96 * 1024);
  EXPECT_LE(Manager->GetCacheSize(), 96 * 1024);
  for (int32_t p = 0; p < 64; ++p) {
    EXPECT_EQ(uint8_t(cs->ReadPage(p)->ReadInt8(1)), Sandbox::Pattern(int64_t(p) * kTile + 1, 0));
    EXPECT_LE(Manager->GetCacheSize(), 96 * 1024 + kTile);
  }
  // No more than half of what is left.
  EXPECT_EQ(Manager->LendCache(1 << 20), 48 * 1024);
  Manager->ReturnCache(48 * 1024);
  Manager->ReturnCache(lent);
  EXPECT_EQ(Manager->GetCacheLimit(), 192 * 1024);
  EXPECT_EQ(LogText().find("over limit"), std::string::npos);
  // A session leaving takes its share; of a loan beyond what stays, only
  // what stays comes back.
  EXPECT_EQ(Manager->LendCache(96 * 1024), 96 * 1024);
  Manager->UnregisterClient(1, 128);
  EXPECT_EQ(Manager->GetCacheLimit(), 0);
  Manager->ReturnCache(96 * 1024);
  EXPECT_EQ(Manager->GetCacheLimit(), 64 * 1024);
}

TEST_P(PageManagerLogTest, DirtyPagesStayUntilWrittenThenGo) {
  Box.Put("dirty.dat", 32 * kTile);
  Manager->RegisterClient(1, 64);  // 8 tiles
  auto cs = Client("dirty.dat");
  cs->Open(false, false);
  for (int32_t p = 0; p < 16; ++p) cs->ReadPage(p)->WriteInt32(0, 1000 + p);
  // Twice the limit, all of it unwritten: nothing may be dropped.
  EXPECT_GE(Manager->GetCacheSize(), 16 * kTile);
  for (int32_t p = 0; p < 16; ++p) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), 1000 + p);
  EXPECT_NE(LogText().find("Cache size is over limit (65536) but cannot be reduced"), std::string::npos);

  cs->Flush();
  cs->ReadPage(20);  // the next load may now drop the written pages
  EXPECT_LE(Manager->GetCacheSize(), 64 * 1024);
  const auto bytes = Box.Get("dirty.dat");
  for (int32_t p = 0; p < 16; ++p) EXPECT_EQ(bytes[size_t(p) * kTile], uint8_t(1000 + p)) << p;
  for (int32_t p = 0; p < 16; ++p) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), 1000 + p);
}

TEST_P(PageManagerLogTest, PagesHeldWhileTheCacheWasFullGoOnceReleased) {
  Box.Put("held.dat", 32 * kTile);
  Manager->RegisterClient(1, 64);  // 8 tiles
  auto cs = Client("held.dat");
  cs->Open(false, false);
  std::vector<std::unique_ptr<TBmxStoragePageSite>> held;
  // Every load beyond the limit looks for pages to drop and finds them all
  // held by a window.
  for (int32_t p = 0; p < 12; ++p) held.push_back(cs->ReadPage(p));
  EXPECT_GE(Manager->GetCacheSize(), 12 * kTile);
  held.clear();
  cs->ReadPage(20);
  EXPECT_LE(Manager->GetCacheSize(), 64 * 1024);
  for (int32_t p = 0; p < 12; ++p)
    EXPECT_EQ(uint8_t(cs->ReadPage(p)->ReadInt8(1)), Sandbox::Pattern(int64_t(p) * kTile + 1, 0)) << p;
}

TEST_P(PageManagerLogTest, PagesBeyondTheFlushedFileMakeRoomByBeingWrittenEarly) {
  Box.Put("grow.dat", kTile);  // the committed file: one tile
  Manager->RegisterClient(1, 64);  // 8 tiles
  auto cs = Client("grow.dat");
  cs->Open(false, false);
  // A transaction of 64 new pages in a cache of 8: the pages beyond the
  // flushed file go to the file to make room, the changed first page stays.
  cs->ReadPage(0)->WriteInt32(4, 8);
  for (int32_t p = 1; p < 64; ++p) {
    cs->NewPage(p)->WriteInt32(0, 1000 + p);
    EXPECT_LE(Manager->GetCacheSize(), 64 * 1024) << p;
  }
  EXPECT_EQ(LogText().find("over limit"), std::string::npos);
  EXPECT_EQ(Box.Get("grow.dat")[4], Sandbox::Pattern(4, 0)) << "the flushed page was written before the flush";
  for (int32_t p = 1; p < 64; ++p) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), 1000 + p) << p;
  cs->Flush();
  const auto bytes = Box.Get("grow.dat");
  ASSERT_EQ(bytes.size(), size_t(64 * kTile));
  EXPECT_EQ(bytes[4], 8);
  for (int32_t p = 1; p < 64; ++p) EXPECT_EQ(bytes[size_t(p) * kTile], uint8_t(1000 + p)) << p;
}

TEST_P(PageManagerLogTest, PagesWrittenEarlyGoWithAnUndoOrAClose) {
  Box.Put("undo.dat", 2 * kTile);
  const auto flushed = Box.Get("undo.dat");
  Manager->RegisterClient(1, 64);  // 8 tiles
  struct Case {
    const char* Name;
    std::function<void(TBmxClientStorage&)> Drop;
  } cases[] = {
      {"undo", [](TBmxClientStorage& cs) { cs.Undo(); }},
      {"close without flush", [](TBmxClientStorage& cs) { cs.Close(); }},
  };
  for (const Case& c : cases) {
    auto cs = Client("undo.dat");
    cs->Open(false, false);
    cs->ReadPage(1)->WriteInt32(0, -1);
    for (int32_t p = 2; p < 40; ++p) cs->NewPage(p)->WriteInt32(0, p);
    EXPECT_GT(Box.Get("undo.dat").size(), flushed.size()) << c.Name << ": nothing was written early";
    c.Drop(*cs);
    EXPECT_EQ(Box.Get("undo.dat"), flushed) << c.Name;
    if (cs->IsOpen()) {
      EXPECT_EQ(cs->GetPageCount(), 2) << c.Name;
      EXPECT_EQ(uint8_t(cs->ReadPage(1)->ReadInt8(1)), Sandbox::Pattern(kTile + 1, 0)) << c.Name;
      // Growing again over the cut part finds fresh pages, not the old bytes.
      cs->SetPageCount(30);
      EXPECT_EQ(cs->ReadPage(20)->ReadInt32(0), 0) << c.Name;
      cs->Undo();
    }
  }
}

TEST_P(PageManagerLogTest, PagesInConstantUseOutliveTheOthers) {
  Box.Put("hot.dat", 64 * kTile);
  Manager->RegisterClient(1, 64);  // 8 tiles
  auto cs = Client("hot.dat");
  cs->Open(false, false);
  const int64_t before = Manager->GetBytesRead();
  // Page 0 between every read of another page: it is never the one that
  // has gone unused the longest, so it is read once.
  for (int32_t p = 1; p < 64; ++p) {
    EXPECT_EQ(uint8_t(cs->ReadPage(0)->ReadInt8(1)), Sandbox::Pattern(1, 0));
    EXPECT_EQ(uint8_t(cs->ReadPage(p)->ReadInt8(1)), Sandbox::Pattern(int64_t(p) * kTile + 1, 0));
  }
  EXPECT_EQ(Manager->GetBytesRead() - before, 64 * kTile);
  EXPECT_LE(Manager->GetCacheSize(), 64 * 1024);
}

// A statement that holds more pages than the cache has room for (windows on
// them, or changes not flushed) makes the cache drop many pages at once when
// they are let go, and take as many again for the next ones. The buffers it
// drops are kept for those pages: no new buffer after the first round, the
// cache and what it keeps together never more than the most it held, and
// every page read into a kept buffer shows its own file's bytes, also where
// only a part of it was read (a small client page) or nothing (a new page).
TEST_P(PageManagerTest, BuffersOfDroppedPagesServeTheNextPages) {
  constexpr int32_t kHeld = 12;  // the cache has room for 8
  Box.Put("one.dat", 64 * kTile, 1);
  Box.Put("two.dat", 64 * kTile, 2);
  Manager->RegisterClient(1, 64);
  auto whole = Client("one.dat");
  whole->Open(false, false);
  auto parts = Client("two.dat", 1, 1024);  // a window reads its 1 KiB only
  parts->Open(false, false);
  const int64_t limit = 64 * 1024;
  int64_t made = -1;
  for (int32_t round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<TBmxStoragePageSite>> held;
    for (int32_t k = 0; k < kHeld; ++k) {
      const int32_t tile = round * kHeld + k;
      if (round % 2 == 0) {
        held.push_back(whole->ReadPage(tile));
        EXPECT_EQ(uint8_t(held.back()->ReadInt8(kTile - 1)), Sandbox::Pattern(int64_t(tile) * kTile + kTile - 1, 1));
      } else {
        // The first client page of the tile only; the rest is read below.
        held.push_back(parts->ReadPage(tile * 8));
      }
      EXPECT_LE(Manager->GetCacheSize() + Manager->GetKeptBufferBytes(), kHeld * kTile) << round << " " << k;
      EXPECT_LE(Manager->GetKeptBufferBytes(), limit);
    }
    if (round % 2 == 1)
      for (int32_t k = 0; k < kHeld; ++k) {
        const int32_t tile = round * kHeld + k;
        for (int32_t c = 0; c < 8; ++c) {
          std::vector<uint8_t> bytes(1024);
          parts->ReadPage(tile * 8 + c)->CopyTo(0, bytes.data(), 0, 1024);
          for (int32_t i = 0; i < 1024; i += 97)
            ASSERT_EQ(bytes[size_t(i)], Sandbox::Pattern(int64_t(tile) * kTile + c * 1024 + i, 2))
                << "round " << round << " tile " << tile << " part " << c;
        }
      }
    held.clear();
    if (made < 0) made = Manager->GetBuffersMade();
    EXPECT_EQ(Manager->GetBuffersMade(), made) << "round " << round << " made new buffers";
  }
  // A new page in a kept buffer is blank.
  whole->Close();
  auto grown = Client("one.dat");
  grown->Open(false, false);
  const auto fresh = grown->NewPage(70);
  for (int32_t i = 0; i < kTile; i += 61) ASSERT_EQ(fresh->ReadInt8(i), 0) << i;
}

// The buffers kept follow the cache limit: a smaller limit keeps less, and
// the last client gone keeps none.
TEST_P(PageManagerTest, KeptBuffersFollowTheCacheLimit) {
  Box.Put("limit.dat", 64 * kTile);
  Manager->RegisterClient(1, 64);
  Manager->RegisterClient(2, 64);
  auto cs = Client("limit.dat");
  cs->Open(false, false);
  {
    std::vector<std::unique_ptr<TBmxStoragePageSite>> held;
    for (int32_t p = 0; p < 40; ++p) held.push_back(cs->ReadPage(p));
  }
  cs->ReadPage(50);  // drops what it must, keeping the buffers
  EXPECT_GT(Manager->GetKeptBufferBytes(), 0);
  EXPECT_LE(Manager->GetKeptBufferBytes(), 128 * 1024);
  Manager->UnregisterClient(2, 64);
  EXPECT_LE(Manager->GetKeptBufferBytes(), 64 * 1024);
  EXPECT_LE(Manager->GetCacheSize(), 64 * 1024);
  cs->Close();
  Manager->UnregisterClient(1, 64);
  EXPECT_EQ(Manager->GetKeptBufferBytes(), 0);
  EXPECT_EQ(Manager->GetCacheSize(), 0);
}

// Records read at random, each once, take a small share of a full cache:
// the pages a search reads whole (index pages) stay, and a record page used
// a second time stays as they do.
TEST_P(PageManagerTest, RecordsReadOnceDoNotPushOutPagesReadWhole) {
  Box.Put("index.dat", 4 * kTile);
  Box.Put("records.dat", 64 * kTile);
  Manager->RegisterClient(1, 64);  // 8 tiles
  auto index = Client("index.dat");
  index->Open(false, false);
  auto records = Client("records.dat");
  records->Open(false, false);
  auto w = records->CreatePage();
  auto readRecord = [&](int32_t tile) {
    w->LoadPagePart(tile, 100, 50);
    EXPECT_EQ(uint8_t(w->ReadInt8(120)), Sandbox::Pattern(int64_t(tile) * kTile + 120, 0)) << tile;
  };
  for (int32_t p = 0; p < 4; ++p) index->ReadPage(p);
  // Tile 1 is read twice, with another record between.
  readRecord(1);
  readRecord(3);
  readRecord(1);
  // Thirty records once each, in no file order: a part each.
  const int64_t before = Manager->GetBytesRead();
  for (int32_t tile = 5; tile < 64; tile += 2) readRecord(tile);
  EXPECT_EQ(Manager->GetBytesRead() - before, 30 * BmxPagePartSize);
  EXPECT_LE(Manager->GetCacheSize(), 64 * 1024);
  const int64_t again = Manager->GetBytesRead();
  for (int32_t p = 0; p < 4; ++p)
    EXPECT_EQ(uint8_t(index->ReadPage(p)->ReadInt8(1)), Sandbox::Pattern(int64_t(p) * kTile + 1, 0)) << p;
  readRecord(1);
  EXPECT_EQ(Manager->GetBytesRead() - again, 0);
  // Records alone may still fill the cache.
  index->Close();
  for (int32_t tile = 6; tile < 20; tile += 2) readRecord(tile);
  const int64_t third = Manager->GetBytesRead();
  for (int32_t tile = 12; tile < 20; tile += 2) readRecord(tile);
  EXPECT_EQ(Manager->GetBytesRead() - third, 0);
}

TEST_P(PageManagerTest, AWindowReadsThePartsOfAPageItTouches) {
  Box.Put("parts.dat", 8 * kTile);
  auto cs = Client("parts.dat");
  cs->Open(false, false);  // client pages of a whole tile
  auto w = cs->CreatePage();
  const int64_t before = Manager->GetBytesRead();
  w->LoadPagePart(5, 5000, 100);
  EXPECT_EQ(Manager->GetBytesRead() - before, BmxPagePartSize);
  uint8_t out[4];
  w->CopyTo(5050, out, 0, 4);  // the same part
  EXPECT_EQ(out[0], Sandbox::Pattern(5 * int64_t(kTile) + 5050, 0));
  EXPECT_EQ(Manager->GetBytesRead() - before, BmxPagePartSize);
  w->CopyTo(10, out, 0, 4);  // another part, in the full cache: its system page comes
  EXPECT_EQ(out[0], Sandbox::Pattern(5 * int64_t(kTile) + 10, 0));
  EXPECT_EQ(Manager->GetBytesRead() - before, BmxPagePartSize + 4096);
  // A page written after a part of it was read keeps the rest of the file.
  // And a change made before the rest of the page is read (with parts on
  // both sides of it) is not overwritten by the file's bytes.
  w->LoadPagePart(2, 6000, 4);
  w->WriteInt32(6000, 0x01020304);
  w->CopyTo(10, out, 0, 4);
  EXPECT_EQ(out[0], Sandbox::Pattern(2 * int64_t(kTile) + 10, 0));
  EXPECT_EQ(w->ReadInt32(6000), 0x01020304);
  cs->Flush();
  auto expected = std::vector<uint8_t>(size_t(8 * kTile));
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = Sandbox::Pattern(int64_t(i), 0);
  expected[2 * kTile + 6000] = 4, expected[2 * kTile + 6001] = 3, expected[2 * kTile + 6002] = 2,
  expected[2 * kTile + 6003] = 1;
  EXPECT_EQ(Box.Get("parts.dat"), expected);
  // A walk from page to page reads each following page whole.
  const int64_t walk = Manager->GetBytesRead();
  w->LoadPagePart(6, 0, 4);
  w->LoadPagePart(7, 0, 4);
  EXPECT_EQ(Manager->GetBytesRead() - walk, BmxPagePartSize + kTile);
  EXPECT_EQ(uint8_t(w->ReadInt8(kTile - 1)), Sandbox::Pattern(8 * int64_t(kTile) - 1, 0));
}

// A page touched again in other parts than those read: with room in the
// cache the rest of the page comes in the same read; in a full cache, where
// a page soon goes again, only the system pages (4 KiB) around the parts
// wanted.
TEST_P(PageManagerTest, APageTouchedAgainReadsWholeOnlyWhileTheCacheHasRoom) {
  struct Case {
    const char* Name;
    int32_t CacheKiB;  // 0: none registered, the cache is always full
    int32_t At, Count;  // the second touch, after the part at 5000 (part 4)
    int64_t Read;       // bytes read by both touches
  };
  const Case cases[] = {
      {"full, another system page", 0, 10, 4, BmxPagePartSize + 4096},
      {"full, the same system page", 0, 7000, 4, 4096},
      {"full, across system pages", 0, 3000, 2000, kTile},
      {"room", 4096, 10, 4, kTile},
  };
  Box.Put("again.dat", 8 * kTile);
  for (const Case& c : cases) {
    auto manager = std::make_unique<TBmxPageManager>();
    if (c.CacheKiB > 0) manager->RegisterClient(1, c.CacheKiB);
    auto cs = std::make_unique<TBmxClientStorage>(manager.get(), Box.Fs.get(), 1);
    cs->SetFileName(Box.W("again.dat"));
    cs->Open(false, false);
    auto w = cs->CreatePage();
    w->LoadPagePart(3, 5000, 100);
    std::vector<uint8_t> out(size_t(c.Count));
    w->CopyTo(c.At, out.data(), 0, c.Count);
    EXPECT_EQ(manager->GetBytesRead(), c.Read) << c.Name;
    for (int32_t i = 0; i < c.Count; ++i)
      ASSERT_EQ(out[size_t(i)], Sandbox::Pattern(3 * int64_t(kTile) + c.At + i, 0)) << c.Name << " at " << i;
    // Whatever was read lies where it belongs in the page.
    const uint8_t* page = w->GetCachedPage()->Buffer();
    for (int32_t part = 0; part < kTile / BmxPagePartSize; ++part) {
      if ((w->GetCachedPage()->GetMissing() & (1u << part)) != 0) continue;
      EXPECT_EQ(page[part * BmxPagePartSize + 7], Sandbox::Pattern(3 * int64_t(kTile) + part * BmxPagePartSize + 7, 0))
          << c.Name << " part " << part;
    }
    w.reset();
    cs->Close();
  }
}

TEST(PageManagerCacheTest, LimitIsTheSumOfRegisteredSizesInSixtyFourBits) {
  TBmxPageManager pm;
  for (int32_t client = 1; client <= 100; ++client) pm.RegisterClient(client, 40960);
  EXPECT_EQ(pm.GetCacheLimit(), int64_t(100) * 40960 * 1024);
  pm.UnregisterClient(1, 40960);
  EXPECT_EQ(pm.GetCacheLimit(), int64_t(99) * 40960 * 1024);
  pm.UnregisterClient(2, INT32_MAX);
  EXPECT_EQ(pm.GetCacheLimit(), 0);
}

TEST(PageManagerCacheTest, FreeingHalvesTheLongestFreeListFirst) {
  TBmxPageManager pm;
  std::vector<TBmxStoragePage*> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(pm.GetNewStorageTile(2 * kTile));
  for (int i = 0; i < 4; ++i) pages.push_back(pm.GetNewStorageTile(kTile));
  for (int i = 0; i < 4; ++i) pages.push_back(pm.GetNewStorageTile(3 * kTile));
  for (TBmxStoragePage* p : pages) pm.ReturnStorageTile(p);
  EXPECT_EQ(pm.GetCacheSize(), 4 * 6 * kTile);
  // 0.7 x limit lies just below the total: freeing two pages of the first
  // list of equal length (the smallest size) is enough.
  pm.RegisterClient(1, 260);
  pm.FreeStorageCache();
  EXPECT_EQ(pm.GetTileCache(kTile).size(), 2u);
  EXPECT_EQ(pm.GetTileCache(2 * kTile).size(), 4u);
  EXPECT_EQ(pm.GetTileCache(3 * kTile).size(), 4u);
  EXPECT_EQ(pm.GetCacheSize(), 4 * 6 * kTile - 2 * kTile);
}

// --- Registry and the process-wide manager -----------------------------------

class CountingFileSystem : public TMrvMemoryFileSystem {
public:
  explicit CountingFileSystem(int* closes, int* frees) : Closes(closes), Frees(frees) {}
  ~CountingFileSystem() override { ++*Frees; }
  void Close() override { ++*Closes; }
  int* Closes;
  int* Frees;
};

TEST(PageManagerRegistryTest, LastReleaseClosesAndFreesTheFileSystem) {
  TBmxPageManager pm;
  int closes = 0, frees = 0;
  TMrvFileSystem* fs = pm.AddFileSystem(u"C:\\Db\\One", std::make_unique<CountingFileSystem>(&closes, &frees));
  EXPECT_EQ(pm.GetFileSystem(u"c:\\db\\one"), fs);
  // A second registration of the same database keeps the first object.
  EXPECT_EQ(pm.AddFileSystem(u"C:\\DB\\ONE", std::make_unique<CountingFileSystem>(&closes, &frees)), fs);
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(pm.GetFileSystem(u"C:\\Db\\One"), fs);
  EXPECT_EQ(pm.GetFileSystemEntry(fs)->RefCount, 2);

  pm.ReleaseFileSystem(fs);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(pm.FindFileSystem(u"C:\\Db\\One"), fs);
  pm.ReleaseFileSystem(fs);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(frees, 2);
  EXPECT_EQ(pm.FindFileSystem(u"C:\\Db\\One"), nullptr);
  EXPECT_EQ(pm.GetFileSystemCount(), 0);

  TMrvMemoryFileSystem stranger;
  EXPECT_EQ(ErrorOf([&] { pm.ReleaseFileSystem(&stranger); }),
            "Releasing file system: File system \"\\\" not fond");
}

TEST(PageManagerRegistryTest, FileSystemWithOpenStoragesIsNotFreed) {
  TBmxPageManager pm;
  int closes = 0, frees = 0;
  TMrvFileSystem* fs = pm.AddFileSystem(u"mem", std::make_unique<CountingFileSystem>(&closes, &frees));
  pm.GetFileSystem(u"mem");
  const std::string dir = FreshMemoryDir(*fs);
  {
    TBmxClientStorage cs(&pm, fs, 1);
    cs.SetFileName(Wide(dir + "\\t.dat"));
    cs.NewStorage();
    EXPECT_THROW(pm.ReleaseFileSystem(fs), EBmxPageManager);
    EXPECT_EQ(frees, 0);
    EXPECT_EQ(pm.FindFileSystem(u"mem"), fs);
  }
  pm.GetFileSystem(u"mem");
  pm.ReleaseFileSystem(fs);
  EXPECT_EQ(frees, 1);
}

TEST(PageManagerInstanceTest, MadeOnFirstUseAndFreedExplicitly) {
  TBmxPageManager& first = ThePageManager();
  EXPECT_EQ(&ThePageManager(), &first);
  first.RegisterClient(1, 10);
  FreePageManager();
  EXPECT_EQ(ThePageManager().GetCacheLimit(), 0);  // a new, empty manager
  FreePageManager();
  FreePageManager();  // nothing left to free
}

// --- Failing file systems ----------------------------------------------------

class FlakyFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FileRead(int32_t h, int64_t pos, void* buf, int32_t n) override {
    return FailReads ? -1 : TMrvMemoryFileSystem::FileRead(h, pos, buf, n);
  }
  int32_t FileWrite(int32_t h, int64_t pos, const void* buf, int32_t n) override {
    if (ShortWrites) return TMrvMemoryFileSystem::FileWrite(h, pos, buf, n / 2);
    return TMrvMemoryFileSystem::FileWrite(h, pos, buf, n);
  }
  bool FailReads = false;
  bool ShortWrites = false;
};

TEST(PageManagerFailureTest, FailedReadsAndWritesRaiseAndLoseNothing) {
  FlakyFileSystem fs;
  const std::string dir = FreshMemoryDir(fs);
  TBmxPageManager pm;
  pm.RegisterClient(3, 1024);
  TBmxClientStorage cs(&pm, &fs, 3);
  cs.SetFileName(Wide(dir + "\\f.dat"));
  cs.NewStorage();
  for (int32_t p = 0; p < 3; ++p) cs.NewPage(p)->WriteInt32(0, p + 10);
  cs.Flush();
  cs.Invalidate();

  fs.FailReads = true;
  const int32_t freeBefore = pm.GetFreePageCount();
  EXPECT_EQ(ErrorOf([&] { cs.ReadPage(1); }), "Loading tile: Cannot read tile from storage");
  EXPECT_EQ(pm.GetFreePageCount(), freeBefore);  // the page taken went back
  fs.FailReads = false;

  cs.ReadPage(0)->WriteInt32(0, 20);
  cs.ReadPage(2)->WriteInt32(0, 22);
  fs.ShortWrites = true;
  EXPECT_EQ(ErrorOf([&] { cs.Flush(); }), "Saving tile: Cannot write tile to storage");
  EXPECT_NE(cs.GetStorage()->GetModifiedHead(), nullptr);
  fs.ShortWrites = false;
  cs.Flush();
  cs.Invalidate();
  EXPECT_EQ(cs.ReadPage(0)->ReadInt32(0), 20);
  EXPECT_EQ(cs.ReadPage(2)->ReadInt32(0), 22);
}

// Changed pages that follow each other in the file go out in one write, up
// to 256 KiB; a gap starts a new one. A write that falls short leaves every
// page of its run changed for the next flush.
class RecordingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FileWrite(int32_t h, int64_t pos, const void* buf, int32_t n) override {
    Writes.emplace_back(pos / kTile, n / kTile);
    return TMrvMemoryFileSystem::FileWrite(h, pos, buf, ShortWrites ? n / 2 : n);
  }
  std::vector<std::pair<int64_t, int32_t>> Writes;  // first tile, tiles
  bool ShortWrites = false;
};

TEST(PageManagerFlushTest, NeighbouringChangedPagesGoOutInOneWrite) {
  RecordingFileSystem fs;
  const std::string dir = FreshMemoryDir(fs);
  TBmxPageManager pm;
  pm.RegisterClient(3, 4096);
  TBmxClientStorage cs(&pm, &fs, 3);
  cs.SetFileName(Wide(dir + "\\runs.dat"));
  cs.NewStorage();
  for (int32_t p = 0; p < 45; ++p) cs.NewPage(p)->WriteInt32(0, p);
  cs.Flush();
  const std::vector<int32_t> changed = [] {
    std::vector<int32_t> pages = {0, 1, 2, 4};
    for (int32_t p = 6; p <= 38; ++p) pages.push_back(p);
    return pages;
  }();
  for (const int32_t p : changed) cs.ReadPage(p)->WriteInt32(8, 1000 + p);
  fs.Writes.clear();
  cs.Flush();
  const std::vector<std::pair<int64_t, int32_t>> expected = {{0, 3}, {4, 1}, {6, 32}, {38, 1}};
  EXPECT_EQ(fs.Writes, expected);

  cs.ReadPage(40)->WriteInt32(8, 5);
  cs.ReadPage(41)->WriteInt32(8, 6);
  fs.ShortWrites = true;
  EXPECT_EQ(ErrorOf([&] { cs.Flush(); }), "Saving tile: Cannot write tile to storage");
  int32_t stillChanged = 0;
  for (TBmxStoragePage* page = cs.GetStorage()->GetModifiedHead(); page; page = page->NextModified) ++stillChanged;
  EXPECT_EQ(stillChanged, 2);
  fs.ShortWrites = false;
  cs.Flush();
  cs.Invalidate();
  for (int32_t p = 0; p < 45; ++p) {
    SCOPED_TRACE(p);
    auto w = cs.ReadPage(p);
    EXPECT_EQ(w->ReadInt32(0), p);
    const bool wasChanged = std::find(changed.begin(), changed.end(), p) != changed.end();
    EXPECT_EQ(w->ReadInt32(8), wasChanged ? 1000 + p : p == 40 ? 5 : p == 41 ? 6 : 0);
  }
}

// Records every write (position and bytes); a failing one writes half.
class WriteLogFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FileWrite(int32_t h, int64_t pos, const void* buf, int32_t n) override {
    Writes.emplace_back(pos / kTile, n / kTile);
    return TMrvMemoryFileSystem::FileWrite(h, pos, buf, FailWrites ? n / 2 : n);
  }
  std::vector<std::pair<int64_t, int32_t>> Writes;  // first tile, tiles
  bool FailWrites = false;
};

// A transaction that makes many new pages in a small cache: a changed page
// beyond the flushed file that makes room goes to the file with the changed
// neighbours after it, in one write, and those stay cached, clean, so that
// making room for the next pages writes nothing. A neighbour a window holds
// or one of the flushed file (which stays in memory until the flush) ends
// the run. Whatever the way, the flush leaves every page as it was made.
// A client page smaller than a tile, wanted whole (an index page), brings
// the rest of its tile in the same read, so that its neighbours in the tile
// cost no read of their own; a record read from one still reads its part.
TEST_P(PageManagerTest, AWholeSmallClientPageBringsItsTileAlong) {
  struct Case {
    const char* Name;
    int32_t PageSize;
    bool Record;      // a few bytes of the page, as a record is read
    int64_t Read;     // bytes the first window read
    int64_t Later;    // bytes the other client pages of the tile read then
  };
  const Case cases[] = {
      {"4 KiB pages", 4096, false, kTile, 0},
      {"2 KiB pages", 2048, false, kTile, 0},
      {"pages of a whole tile", kTile, false, kTile, 0},
      {"a record of a 4 KiB page", 4096, true, BmxPagePartSize, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "whole" + std::to_string(c.PageSize) + (c.Record ? "r.dat" : ".dat");
    Box.Put(name, 4 * kTile, 3);
    auto manager = std::make_unique<TBmxPageManager>();  // no cache registered: always full
    auto cs = std::make_unique<TBmxClientStorage>(manager.get(), Box.Fs.get(), 1);
    cs->SetFileName(Box.W(name));
    cs->SetPageSize(c.PageSize);
    cs->Open(false, false);
    const int32_t perTile = kTile / c.PageSize;
    const int32_t first = 2 * perTile;  // the first client page of tile 2
    auto w = cs->CreatePage();
    if (c.Record)
      w->LoadPagePart(first, 100, 4);
    else
      w->LoadPage(first);
    EXPECT_EQ(manager->GetBytesRead(), c.Read);
    for (int32_t p = first + 1; p < first + perTile; ++p) {
      auto n = cs->ReadPage(p);
      EXPECT_EQ(uint8_t(n->ReadInt8(c.PageSize - 1)),
                Sandbox::Pattern(int64_t(p + 1) * c.PageSize - 1, 3)) << p;
    }
    EXPECT_EQ(manager->GetBytesRead(), c.Read + c.Later);
    // Changed and flushed, the tile holds the change and its neighbours'
    // bytes as the file had them.
    w->WriteInt32(8, 0x0A0B0C0D);
    w.reset();
    cs->Flush();
    std::vector<uint8_t> expected(size_t(4 * kTile));
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = Sandbox::Pattern(int64_t(i), 3);
    const size_t at = size_t(first) * size_t(c.PageSize) + 8;
    expected[at] = 0x0D, expected[at + 1] = 0x0C, expected[at + 2] = 0x0B, expected[at + 3] = 0x0A;
    EXPECT_EQ(Box.Get(name), expected);
    cs->Close();
  }
}

TEST(PageManagerEvictionTest, PagesMakingRoomTakeTheirChangedNeighboursAlong) {
  struct Case {
    const char* Name;
    int32_t Held;             // a page a window holds meanwhile, or -1
    bool ChangeFlushedPage;   // page 1, of the flushed file, changed first
    std::vector<std::pair<int64_t, int32_t>> Early;  // writes before the flush
  };
  const Case cases[] = {
      {"new pages only", -1, false, {{2, 8}, {10, 8}}},
      {"a held page between", 5, false, {{2, 3}, {6, 7}, {13, 7}}},
      {"a changed page of the flushed file before", -1, true, {{2, 7}, {9, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLogFileSystem fs;
    const std::string dir = FreshMemoryDir(fs);
    TBmxPageManager pm;
    pm.RegisterClient(3, 64);  // 8 tiles
    TBmxClientStorage cs(&pm, &fs, 3);
    cs.SetFileName(Wide(dir + "\\runs.dat"));
    cs.NewStorage();
    for (int32_t p = 0; p < 2; ++p) cs.NewPage(p)->WriteInt32(0, p);
    cs.Flush();
    fs.Writes.clear();
    if (c.ChangeFlushedPage) cs.ReadPage(1)->WriteInt32(4, 77);
    std::unique_ptr<TBmxStoragePageSite> held;
    for (int32_t p = 2; p < 22; ++p) {
      auto w = cs.NewPage(p);
      w->WriteInt32(0, 1000 + p);
      if (p == c.Held) held = std::move(w);
      EXPECT_LE(pm.GetCacheSize(), 64 * 1024 + (c.ChangeFlushedPage || c.Held >= 0 ? kTile : 0)) << p;
    }
    EXPECT_EQ(fs.Writes, c.Early);
    TMrvMemoryFileSystem plain;
    const int32_t h = plain.OpenFile(dir + "\\runs.dat", fmOpenRead | fmShareDenyNone);
    int32_t flushedPage1 = -1;
    ASSERT_EQ(plain.FileRead(h, kTile + 4, &flushedPage1, 4), 4);
    plain.CloseFile(h);
    EXPECT_EQ(flushedPage1, 0) << "a page of the flushed file was written before the flush";
    held.reset();
    cs.Flush();
    cs.Invalidate();
    for (int32_t p = 0; p < 22; ++p) {
      auto w = cs.ReadPage(p);
      EXPECT_EQ(w->ReadInt32(0), p < 2 ? p : 1000 + p) << p;
      EXPECT_EQ(w->ReadInt32(4), p == 1 && c.ChangeFlushedPage ? 77 : 0) << p;
    }
  }
}

// A write that falls short while pages make room leaves them changed, in
// the cache (over its limit for now); what it left in the file beyond the
// flushed end is cut off by an undo or a close, as the bytes of pages
// written early are, and a later flush writes every page.
TEST(PageManagerEvictionTest, AnEarlyWriteThatFallsShortLeavesTheFlushedFileToUndoAndClose) {
  struct Case {
    const char* Name;
    bool Close;  // else undo
  } cases[] = {{"undo", false}, {"close", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLogFileSystem fs;
    const std::string dir = FreshMemoryDir(fs);
    const std::string name = dir + "\\short.dat";
    TBmxPageManager pm;
    pm.RegisterClient(3, 64);  // 8 tiles
    auto cs = std::make_unique<TBmxClientStorage>(&pm, &fs, 3);
    cs->SetFileName(Wide(name));
    cs->NewStorage();
    for (int32_t p = 0; p < 2; ++p) cs->NewPage(p)->WriteInt32(0, p);
    cs->Flush();
    const auto fileSize = [&] {
      TMrvMemoryFileSystem plain;
      const int32_t h = plain.OpenFile(name, fmOpenRead | fmShareDenyNone);
      const int64_t size = plain.GetFileSize(h);
      plain.CloseFile(h);
      return size;
    };
    ASSERT_EQ(fileSize(), 2 * kTile);
    fs.Writes.clear();
    fs.FailWrites = true;
    for (int32_t p = 2; p < 14; ++p) cs->NewPage(p)->WriteInt32(0, 1000 + p);
    ASSERT_FALSE(fs.Writes.empty()) << "no page was written early";
    EXPECT_GT(fileSize(), 2 * kTile) << "the short write left nothing to cut";
    for (int32_t p = 2; p < 14; ++p) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), 1000 + p) << p;
    fs.FailWrites = false;
    if (c.Close) {
      cs->Close();
    } else {
      cs->Undo();
      EXPECT_EQ(cs->GetPageCount(), 2);
    }
    EXPECT_EQ(fileSize(), 2 * kTile);
    if (!c.Close) {
      // Made again and flushed, the pages are all there.
      for (int32_t p = 2; p < 14; ++p) cs->NewPage(p)->WriteInt32(0, 2000 + p);
      cs->Flush();
      cs->Invalidate();
      for (int32_t p = 0; p < 14; ++p) EXPECT_EQ(cs->ReadPage(p)->ReadInt32(0), p < 2 ? p : 2000 + p) << p;
    }
  }
}

// Notes every write as the bytes it covers, failing those that reach into
// the bytes [FailFrom, FailTo) of the file (half of the bytes go out). With
// DieAt set, the process it serves dies at that write: the write gets half
// of its bytes out, and nothing reaches the file after it (the cuts of a
// close included).
class ByteWriteLogFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t FileWrite(int32_t h, int64_t pos, const void* buf, int32_t n) override {
    if (Dead) return -1;
    Writes.emplace_back(pos, n);
    if (DieAt >= 0 && ++Count > DieAt) {
      Dead = true;
      TMrvMemoryFileSystem::FileWrite(h, pos, buf, n / 2);
      return -1;
    }
    const bool fail = pos < FailTo && pos + n > FailFrom;
    return TMrvMemoryFileSystem::FileWrite(h, pos, buf, fail ? n / 2 : n);
  }
  void SetFileSize(int32_t h, int64_t size) override {
    if (!Dead) TMrvMemoryFileSystem::SetFileSize(h, size);
  }
  std::vector<std::pair<int64_t, int32_t>> Writes;  // offset, bytes
  int64_t FailFrom = 0, FailTo = 0;
  int64_t DieAt = -1;  // writes before the one that dies; -1: none dies
  int64_t Count = 0;   // writes so far, while one is to die
  bool Dead = false;
};

// An index of client pages of half a tile, changed at random beyond the
// flushed file in a small cache: a tile that makes room after only some of
// its client pages changed writes those (from the first changed one to the
// last), the bytes of the others being the file's already; a changed
// neighbour it takes along is cut the same way at the far end. The file
// ends byte for byte as a cache that holds every page leaves it, also
// where such a write failed once and the flush wrote the pages again.
TEST(PageManagerEvictionTest, PagesMakingRoomWriteTheClientPagesThatChanged) {
  constexpr int32_t kHalf = kTile / 2;
  struct Case {
    const char* Name;
    std::vector<int32_t> Changed;                    // client pages changed, in this order
    std::vector<std::pair<int64_t, int32_t>> Early;  // the writes that make room for them, sorted
    bool FailFirst = false;                          // the first of them fails
  };
  const Case cases[] = {
      {"the second page of a tile", {5}, {{5 * kHalf, kHalf}}},
      {"the first page of a tile", {6}, {{6 * kHalf, kHalf}}},
      {"both pages of a tile", {9, 8}, {{8 * kHalf, kTile}}},
      {"facing pages of neighbouring tiles", {12, 11}, {{11 * kHalf, kTile}}},
      {"outer pages of neighbouring tiles", {14, 17}, {{14 * kHalf, 4 * kHalf}}},
      {"a failed write", {5}, {{5 * kHalf, kHalf}}, true},
  };
  // Makes pages 0 .. 39 (page 0 and 1 flushed, the rest beyond the flushed
  // file), then changes the case's pages and reads others until every
  // changed tile has made room; flushes and answers the file's bytes.
  std::string dir;  // of the last run
  const auto run = [&dir](const Case& c, int32_t cacheKiB, ByteWriteLogFileSystem& fs,
                          std::vector<std::pair<int64_t, int32_t>>* early) {
    dir = FreshMemoryDir(fs);
    TBmxPageManager pm;
    pm.RegisterClient(3, cacheKiB);
    TBmxClientStorage cs(&pm, &fs, 3);
    cs.SetFileName(Wide(dir + "\\halves.ind"));
    cs.SetPageSize(kHalf);
    cs.NewStorage();
    std::vector<uint8_t> bytes(kHalf);
    const auto fill = [&](TBmxStoragePageSite& w, int32_t page, int32_t round) {
      for (int32_t i = 0; i < kHalf; ++i) bytes[size_t(i)] = uint8_t(page * 7 + i * 13 + round);
      w.CopyFrom(bytes.data(), 0, 0, kHalf);
    };
    for (int32_t p = 0; p < 2; ++p) fill(*cs.NewPage(p), p, 0);
    cs.Flush();
    for (int32_t p = 2; p < 40; ++p) fill(*cs.NewPage(p), p, 0);
    // Every tile made room once at least: all are in the file, and the
    // changed ones are read back from it below.
    for (int round = 0; round < 2; ++round)
      for (int32_t p = 2; p < 40; ++p) cs.ReadPage(p);
    fs.Writes.clear();
    if (c.FailFirst) fs.FailFrom = int64_t(c.Changed[0]) * kHalf, fs.FailTo = fs.FailFrom + 1;
    for (const int32_t p : c.Changed) {
      auto w = cs.ReadPage(p);
      w->WriteInt32(16, 0x5A5A0000 + p);
    }
    for (int round = 0; round < 2; ++round)
      for (int32_t p = 20; p < 40; ++p) cs.ReadPage(p);
    if (early) {
      *early = fs.Writes;
      std::sort(early->begin(), early->end());
    }
    fs.FailFrom = fs.FailTo = 0;
    cs.Flush();
    cs.Close();
    const int32_t h = fs.OpenFile(dir + "\\halves.ind", fmOpenRead | fmShareDenyNone);
    std::vector<uint8_t> content(size_t(fs.GetFileSize(h)));
    EXPECT_EQ(fs.FileRead(h, 0, content.data(), int32_t(content.size())), int32_t(content.size()));
    fs.CloseFile(h);
    return content;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteWriteLogFileSystem small, large;
    std::vector<std::pair<int64_t, int32_t>> early;
    const std::vector<uint8_t> content = run(c, 64, small, &early);  // 8 tiles
    EXPECT_EQ(early, c.Early);
    const std::vector<uint8_t> expected = run(c, 1024, large, nullptr);
    ASSERT_EQ(content.size(), size_t(40 * kHalf));
    EXPECT_TRUE(content == expected) << "the file differs from the one a large cache leaves";
    for (const int32_t p : c.Changed) {
      int32_t v = 0;
      std::memcpy(&v, content.data() + size_t(p) * kHalf + 16, 4);
      EXPECT_EQ(v, 0x5A5A0000 + p) << p;
    }
  }
  // A writer dying at any write, these writes included, leaves the
  // flushed file as the flush left it: whatever reached the file lies
  // beyond it. The pages of the flushed tile are made by the same rule as
  // above.
  std::vector<uint8_t> flushed(static_cast<size_t>(kTile));
  for (int32_t p = 0; p < 2; ++p)
    for (int32_t i = 0; i < kHalf; ++i) flushed[size_t(p * kHalf + i)] = uint8_t(p * 7 + i * 13);
  for (const Case& c : cases) {
    if (c.FailFirst) continue;
    SCOPED_TRACE(c.Name);
    int64_t writes = 0;
    {
      ByteWriteLogFileSystem whole;
      whole.DieAt = std::numeric_limits<int64_t>::max();
      run(c, 64, whole, nullptr);
      writes = whole.Count;
    }
    // The pages made beyond the flushed file went early too, before the
    // changed ones: the writer dies in those writes as well.
    ASSERT_GT(writes, int64_t(c.Early.size()));
    // Write 0 is the flush of the first tile itself.
    for (int64_t stop = 1; stop < writes; ++stop) {
      ByteWriteLogFileSystem dying;
      dying.DieAt = stop;
      try {
        run(c, 64, dying, nullptr);
      } catch (const EBmxPageManager&) {
        // The flush that met the dead file failed; the file is read below.
      }
      ASSERT_TRUE(dying.Dead) << stop;
      const int32_t h = dying.OpenFile(dir + "\\halves.ind", fmOpenRead | fmShareDenyNone);
      std::vector<uint8_t> first(static_cast<size_t>(kTile));
      EXPECT_EQ(dying.FileRead(h, 0, first.data(), kTile), kTile) << stop;
      dying.CloseFile(h);
      EXPECT_TRUE(first == flushed) << "write " << stop << " reached the flushed file";
    }
  }
}

// --- The cache's decisions, pinned ------------------------------------------

// Notes every write and every cut a storage makes, file by file, and folds
// them into one number: two runs that write the same bytes at the same
// places in the same order agree on it.
class WriteTraceFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t CreateFile(std::string_view name) override {
    const int32_t h = TMrvMemoryFileSystem::CreateFile(name);
    Names[h] = std::string(name.substr(name.size() - 5));
    return h;
  }
  int32_t FileWrite(int32_t h, int64_t pos, const void* buf, int32_t n) override {
    Fold(Names[h] + " w " + std::to_string(pos) + " " + std::to_string(n));
    Fold(std::string_view(static_cast<const char*>(buf), size_t(std::max(n, 0))));
    if (n > (Names[h][0] == '2' ? 2 : 1) * kTile) ++Joined;  // file 2 has pages of two tiles
    return TMrvMemoryFileSystem::FileWrite(h, pos, buf, n);
  }
  void SetFileSize(int32_t h, int64_t size) override {
    Fold(Names[h] + " s " + std::to_string(size));
    TMrvMemoryFileSystem::SetFileSize(h, size);
  }
  void Fold(std::string_view bytes) {
    for (const char c : bytes) Trace = (Trace ^ uint8_t(c)) * 0x100000001B3ull;
    Trace = (Trace ^ 0xFF) * 0x100000001B3ull;
  }
  std::map<int32_t, std::string> Names;
  uint64_t Trace = 0xCBF29CE484222325ull;
  int64_t Joined = 0;  // writes of more than one page
};

// What a run of the cache workload left: the trace of its writes and one of
// the pages cached after every step.
struct CacheRun {
  uint64_t Writes = 0;
  uint64_t Pages = 0;
};

// A transaction's mix on three files of different page sizes (client pages
// of a quarter tile, of a tile, of two tiles), driven by a fixed random
// sequence: pages made at the end, records changed and read in part, whole
// pages read, a window held for a while, flushes and undos. Every read is
// checked against a plain copy of what the files should hold, and so is
// every file after the last flush.
CacheRun RunCacheWorkload(TMrvFileSystem& fs, const std::string& dir, int32_t cacheKiB,
                          const std::function<uint64_t()>& writeTrace) {
  TBmxPageManager pm;
  pm.RegisterClient(7, cacheKiB);
  const int32_t pageSizes[] = {2048, kTile, 2 * kTile};
  struct File {
    std::unique_ptr<TBmxClientStorage> Storage;
    std::vector<uint8_t> Now, Committed;
    int32_t PageSize = 0;
  };
  std::vector<File> files(3);
  for (size_t f = 0; f < files.size(); ++f) {
    File& file = files[f];
    file.PageSize = pageSizes[f];
    file.Storage = std::make_unique<TBmxClientStorage>(&pm, &fs, 7);
    file.Storage->SetFileName(Wide(dir + "\\cache" + std::to_string(f) + ".dat"));
    file.Storage->SetPageSize(file.PageSize);
    file.Storage->NewStorage();
  }
  std::mt19937 random(20261217);
  const auto below = [&](int64_t n) { return int32_t(random() % uint64_t(n)); };
  CacheRun run;
  uint64_t pages = 0xCBF29CE484222325ull;
  const auto fold = [&](int64_t v) { pages = (pages ^ uint64_t(v)) * 0x100000001B3ull; };
  std::unique_ptr<TBmxStoragePageSite> held;
  std::vector<uint8_t> bytes(256);
  for (int step = 0; step < 3000; ++step) {
    File& file = files[size_t(below(3))];
    TBmxClientStorage& cs = *file.Storage;
    const int32_t count = int32_t(file.Now.size() / size_t(file.PageSize));
    const int32_t action = count == 0 ? 0 : below(100);
    const int32_t page = count == 0 ? 0 : below(count);
    const int32_t length = 1 + below(200);
    const int32_t offset = below(file.PageSize - length);
    const size_t at = size_t(page) * size_t(file.PageSize) + size_t(offset);
    if (action < 20) {
      // A page made at the end, a record written into it.
      const int32_t made = count;
      auto w = cs.CreatePage();
      w->InitPage(made);
      // The storage counts its pages from its tiles: a new tile brings
      // the client pages after this one too, zeros.
      file.Now.resize((size_t(made + 1) * size_t(file.PageSize) + kTile - 1) / kTile * kTile);
      for (int32_t i = 0; i < length; ++i) bytes[size_t(i)] = uint8_t(random());
      w->CopyFrom(bytes.data(), 0, offset, length);
      std::memcpy(file.Now.data() + size_t(made) * size_t(file.PageSize) + size_t(offset), bytes.data(),
                  size_t(length));
    } else if (action < 50) {
      auto w = cs.CreatePage();
      w->LoadPagePart(page, offset, length);
      for (int32_t i = 0; i < length; ++i) bytes[size_t(i)] = uint8_t(random());
      w->CopyFrom(bytes.data(), 0, offset, length);
      std::memcpy(file.Now.data() + at, bytes.data(), size_t(length));
    } else if (action < 80) {
      auto w = cs.CreatePage();
      if (action < 70) {
        w->LoadPagePart(page, offset, length);
        w->CopyTo(offset, bytes.data(), 0, length);
        EXPECT_EQ(0, std::memcmp(bytes.data(), file.Now.data() + at, size_t(length))) << step;
      } else {
        w->LoadPage(page);
        std::vector<uint8_t> whole(size_t(file.PageSize));
        w->CopyTo(0, whole.data(), 0, file.PageSize);
        EXPECT_EQ(0, std::memcmp(whole.data(), file.Now.data() + size_t(page) * size_t(file.PageSize),
                                 whole.size())) << step;
      }
    } else if (action < 86) {
      held.reset();
      held = cs.CreatePage();
      held->LoadPage(page);
    } else if (action < 90) {
      held.reset();
    } else if (action < 96) {
      cs.Flush();
      file.Committed = file.Now;
    } else {
      held.reset();
      cs.Undo();
      file.Now = file.Committed;
      EXPECT_EQ(cs.GetPageCount(), int32_t(file.Now.size() / size_t(file.PageSize))) << step;
    }
    // Now and then the cache is brought under its limit as a session does
    // when it leaves: then it holds no more than that, or than the pages it
    // may not drop.
    const bool trimmed = step % 8 == 7;
    if (trimmed) pm.CheckCacheLimit();
    // The cache's state: every page of every storage, in file order.
    int64_t pinned = 0;
    for (size_t f = 0; f < files.size(); ++f) {
      TBmxStorage* storage = files[f].Storage->GetStorage();
      std::vector<TBmxStoragePage*> cached = storage->CachedPages();
      std::sort(cached.begin(), cached.end(),
                [](const TBmxStoragePage* a, const TBmxStoragePage* b) { return a->FirstTile < b->FirstTile; });
      fold(int64_t(f) << 40 | int64_t(cached.size()));
      for (const TBmxStoragePage* p : cached) {
        fold(int64_t(p->FirstTile) << 32 | int64_t(p->Size) << 8 | int64_t(p->GetState() > 0) << 1 |
             int64_t(p->LockCount > 0));
        fold(p->GetMissing());
        if (p->LockCount > 0 || (p->GetState() > 0 && p->FirstTile < storage->GetCommittedTiles()))
          pinned += p->Capacity;
      }
    }
    if (trimmed) EXPECT_LE(pm.GetCacheSize(), std::max(int64_t(cacheKiB) * 1024, pinned)) << step;
  }
  held.reset();
  for (File& file : files) {
    file.Storage->Flush();
    file.Committed = file.Now;
  }
  run.Writes = writeTrace();
  run.Pages = pages;
  // What the files hold, read past the cache.
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(f);
    File& file = files[f];
    file.Storage->Close();
    const int32_t h = fs.OpenFile(dir + "\\cache" + std::to_string(f) + ".dat", fmOpenRead | fmShareDenyNone);
    EXPECT_GE(h, 0);
    std::vector<uint8_t> content(size_t(fs.GetFileSize(h)));
    if (!content.empty()) EXPECT_EQ(fs.FileRead(h, 0, content.data(), int32_t(content.size())), int32_t(content.size()));
    fs.CloseFile(h);
    EXPECT_TRUE(content == file.Now);
  }
  return run;
}

// The cache keeps the pages it kept and writes what it wrote, in the same
// order: the numbers below are those the workload gave before the cache's
// bookkeeping was last reworked (the writes since pages that make room
// leave out the parts holding the file's own bytes). From no cache at all
// to one that holds every page.
TEST(PageManagerCacheTest, HoldsAndWritesAsItAlwaysDidAtEveryCacheSize) {
  struct Case {
    int32_t KiB;
    uint64_t Writes;
    uint64_t Pages;
  };
  const Case cases[] = {
      {0, 0x135A43A8AD9DD016ull, 0x966109E768E71918ull},     {16, 0x59B0F0ADA98538B1ull, 0xE76C578BE6E40A43ull},
      {64, 0x1349F04BE170309ull, 0x6B5810D5566F9E2Dull},   {256, 0xFD7A27692FC7E6D3ull, 0x3916CA1DCC9B3E9Eull},
      {1024, 0xB562C981D18C9811ull, 0x3DA226C58F7E394Dull}, {8192, 0x8D1DBBF34B1BAF68ull, 0xF6FF3893DFA72465ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.KiB);
    WriteTraceFileSystem fs;
    const std::string dir = FreshMemoryDir(fs);
    const CacheRun run = RunCacheWorkload(fs, dir, c.KiB, [&] { return fs.Trace; });
    // A cache of a few pages writes each new page as the next one comes;
    // from a few more on, changed neighbours go out together.
    if (c.KiB >= 64) EXPECT_GT(fs.Joined, 0) << "no write took neighbouring pages along";
    EXPECT_EQ(run.Writes, c.Writes);
    EXPECT_EQ(run.Pages, c.Pages);
  }
}

// The operating system's files get the same bytes, also where the cache
// hands neighbouring pages to the system in one gathered write.
TEST(PageManagerCacheTest, SystemFilesEndAsTheWorkloadLeftThem) {
  for (const int32_t kib : {0, 64, 1024}) {
    SCOPED_TRACE(kib);
    ScratchDir scratch;
    TMrvOSFileSystem fs;
    fs.SetBaseDirectory(scratch.Path);
    RunCacheWorkload(fs, ".", kib, [] { return uint64_t(0); });
  }
}

// --- Threads -----------------------------------------------------------------

// Several sessions work at once: each on a file of its own, all reading one
// shared file, pairs writing disjoint pages of a common file under the
// owner's lock, with a small cache that forces eviction all the time.
TEST(PageManagerThreadTest, ConcurrentSessionsKeepEveryStructureIntact) {
  Sandbox box(true);
  TBmxPageManager pm;
  pm.RegisterClient(0, 96);
  box.Put("common.dat", 16 * kTile, 5);
  box.Put("pair.dat", 16 * kTile, 0);
  std::mutex pairLock;  // stands for the table lock of the shared file
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};

  auto body = [&](int t) {
    try {
      const int32_t client = t + 1;
      const std::string own = "own" + std::to_string(t) + ".dat";
      TBmxClientStorage mine(&pm, box.Fs.get(), client);
      mine.SetFileName(box.W(own));
      mine.SetPageSize(4096);
      mine.NewStorage();
      TBmxClientStorage common(&pm, box.Fs.get(), client);
      common.SetFileName(box.W("common.dat"));
      TBmxClientStorage pair(&pm, box.Fs.get(), client);
      pair.SetFileName(box.W("pair.dat"));
      pair.Open(false, false);
      for (int r = 0; r < kRounds; ++r) {
        pm.RegisterClient(client, 8);
        common.Open(true, false);
        for (int32_t p = 0; p < 16; p += 3) {
          auto w = common.ReadPage(p);
          if (uint8_t(w->ReadInt8(77)) != Sandbox::Pattern(int64_t(p) * kTile + 77, 5)) ++failures;
        }
        common.Close();
        if (r % 3 == 2) {
          auto w = mine.ReadPage(0);
          w->WriteInt32(8, -1);
          mine.Undo();
          if (w->ReadInt32(8) != (r - 1) * 100) ++failures;
        }
        for (int32_t p = 0; p < 12; ++p) mine.NewPage(p)->WriteInt32(8, r * 100 + p);
        mine.Flush();
        {
          std::lock_guard<std::mutex> owner(pairLock);
          const int32_t page = 2 * t + (r % 2);
          pair.ReadPage(page)->WriteInt32(0, r);
          pair.Flush();
        }
        pm.UnregisterClient(client, 8);
      }
      mine.Flush();
      for (int32_t p = 0; p < 12; ++p)
        if (mine.ReadPage(p)->ReadInt32(8) != (kRounds - 1) * 100 + p) ++failures;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thread " << t << ": " << e.what();
      ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const auto pairBytes = box.Get("pair.dat");
  for (int t = 0; t < kThreads; ++t)
    for (int half = 0; half < 2; ++half) {
      const size_t at = size_t(2 * t + half) * kTile;
      const int expected = kRounds - 2 + half;  // the last round that wrote it
      EXPECT_EQ(pairBytes[at], uint8_t(expected)) << t << "/" << half;
    }
  for (int t = 0; t < kThreads; ++t) {
    const auto bytes = box.Get("own" + std::to_string(t) + ".dat");
    ASSERT_EQ(bytes.size(), size_t(12 * 4096));
    EXPECT_EQ(bytes[11 * 4096 + 8], uint8_t((kRounds - 1) * 100 + 11));
  }
  EXPECT_EQ(pm.GetCacheLimit(), 96 * 1024);
  for (int32_t h = 1; h <= pm.GetStorageSlotCount(); ++h) EXPECT_EQ(pm.GetStorage(h), nullptr);
}

}  // namespace
}  // namespace brenmox
