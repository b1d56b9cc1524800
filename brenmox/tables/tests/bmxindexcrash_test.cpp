// An index file left by a build that stopped at any write, or by a process
// killed during the build, is either complete or refused when it is opened
// again; it is never taken for a complete index with keys missing.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using testing::TColumn;
using testing::TTableFixture;
using testing::TTestRelation;

// The in-memory file system of a process that dies at a write: the write
// that dies gets half of its bytes into the file, and from then on nothing
// reaches the files any more (no write, no cut, no delete).
class DyingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t WritesLeft = -1;  // -1: never dies
  int32_t Writes = 0;
  bool Dead = false;

  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Dead) return -1;
    ++Writes;
    if (WritesLeft == 0) {
      Dead = true;
      TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    if (WritesLeft > 0) --WritesLeft;
    return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (!Dead) TMrvMemoryFileSystem::SetFileSize(handle, size);
  }
  bool DeleteFile(std::string_view name) override { return !Dead && TMrvMemoryFileSystem::DeleteFile(name); }
};

const std::vector<TColumn> kColumns = {{"Key", bctLongInt}, {"Name", bctString, 40}};

void Fill(TTestRelation& r, int32_t count) {
  for (int32_t i = 1; i <= count; ++i) {
    std::vector<uint8_t> rec = r.NewRecord();
    r.SetInt32(rec, 1, false, (i * 7919) % 100003);
    r.SetAnsiString(rec, 2, false, "name " + std::to_string(i));
    r.Add(rec);
  }
}

// Opens the index file afresh (another process, another cache) and answers
// the number of keys it holds, or -1 when it is refused.
int32_t KeysAfterRestart(TMrvFileSystem& fs, const std::string& directory, const std::string& table,
                         const std::string& indexName, int32_t records) {
  TBmxPageManager manager;
  manager.RegisterClient(1, 4096);
  int32_t result;
  {
    TBmxServices services(1);
    services.SetLockFileSystem(&fs);
    TTestRelation r(&services, &manager, 1, table, 5, kColumns, directory);
    Fill(r, records);
    r.NewInd(0, indexName);
    if (!r.CheckIndexOpen(0, true)) {
      result = -1;
    } else {
      result = 0;
      uint8_t key[8];
      int32_t previous = INT32_MIN;
      for (int16_t res = r.FindFirstIndexInfo(0, key); res == 0; res = r.FindNextIndexInfo(0, key)) {
        const int32_t value = GetKeyRecordNo(key + 4);
        EXPECT_LE(previous, value);
        previous = value;
        ++result;
      }
      EXPECT_EQ(result, r.GetIndexFile(0)->GetItemCount());
    }
  }
  manager.UnregisterClient(1, 4096);
  return result;
}

// With the usual cache, and with one of two tiles, in which the build's new
// pages leave the cache by being written before the flush.
class IndexCrash : public ::testing::TestWithParam<int32_t> {};

INSTANTIATE_TEST_SUITE_P(Caches, IndexCrash, ::testing::Values(4096, 16),
                         [](const auto& info) { return info.param < 64 ? "SmallCache" : "UsualCache"; });

TEST_P(IndexCrash, ABuildStoppedAtAnyWriteIsCompleteOrRefused) {
  constexpr int32_t kRecords = 3000;
  int32_t completed = 0;
  for (int32_t stop = 0;; ++stop) {
    DyingFileSystem fs;  // outlives the fixture's page manager and tables
    TTableFixture f;
    f.SetCacheKilobytes(GetParam());
    f.Services->SetLockFileSystem(&fs);
    const std::string table = "T" + std::to_string(stop);
    TTestRelation& r = f.AddRelation(table, 5, kColumns);
    Fill(r, kRecords);
    fs.WritesLeft = stop;
    const int16_t built = r.AddIndex("ByKey", "Key", false, 0, nullptr);
    const bool died = fs.Dead;
    fs.Dead = false;
    fs.WritesLeft = -1;
    const int32_t keys = KeysAfterRestart(f.Fs, f.Directory, table, "ByKey", kRecords);
    EXPECT_TRUE(keys == -1 || keys == kRecords) << "write " << stop << " left " << keys << " keys";
    if (built >= 0) {
      EXPECT_EQ(keys, kRecords) << "a build reported done whose file is not, write " << stop;
    }
    if (!died) {
      EXPECT_GE(built, 0);
      ++completed;
      break;
    }
    f.Slots.reset();
    ASSERT_LT(stop, 1000);
  }
  EXPECT_EQ(completed, 1);
}

// A child process that builds an index on the operating system's files and
// stops, waiting, at the `nth` report of progress at or beyond `at`.
void BuildUntil(const std::string& directory, int32_t records, int32_t at, int32_t nth, int32_t cacheKilobytes,
                int out, int in) {
  TMrvOSFileSystem fs;
  fs.SetBaseDirectory(directory);
  TBmxPageManager manager;
  manager.RegisterClient(1, cacheKilobytes);
  TBmxServices services(1);
  services.SetLockFileSystem(&fs);
  services.SetCoder(std::make_unique<testing::TTestCoder>(1));
  TBmxRelationSlots slots(&services);
  auto owned = std::make_unique<TTestRelation>(&services, &manager, 1, "Big", 5, kColumns, "");
  TTestRelation& r = *owned;
  slots.AddRelation(std::move(owned));
  Fill(r, records);
  int32_t seen = 0;
  r.AddIndex("ByKey", "Key", false, 0, [&](int32_t done, int32_t) {
    if (done >= at && ++seen == nth) {
      const uint8_t b = 1;
      if (::write(out, &b, 1) != 1) ::_exit(5);
      uint8_t wait;
      ::read(in, &wait, 1);  // until killed
    }
    return int16_t(0);
  });
  ::_exit(0);
}

TEST_P(IndexCrash, AWriterKilledDuringTheBuildLeavesAnIndexThatIsRefused) {
  constexpr int32_t kRecords = 100000;  // several sorted runs, merged
  struct Case {
    int32_t At, Nth;  // the report of progress at which the writer is killed
    bool Complete;
  } cases[] = {{130000, 1, false}, {190000, 1, false}, {200000, 1, false}, {200000, 2, true}};
  for (const Case& c : cases) {
    platform::testing::ScratchDir dir;
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      BuildUntil(dir.Path, kRecords, c.At, c.Nth, GetParam(), up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    pollfd p{up[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the writer did not get there";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(up[0]);
    ::close(down[1]);
    TMrvOSFileSystem fs;
    fs.SetBaseDirectory(dir.Path);
    EXPECT_EQ(KeysAfterRestart(fs, "", "Big", "ByKey", kRecords), c.Complete ? kRecords : -1) << c.At << "/" << c.Nth;
  }
}

}  // namespace
}  // namespace brenmox
