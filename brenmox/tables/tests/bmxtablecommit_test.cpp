// Commit records left in a database directory: which ones a later opener
// may remove, and which must stay because a log still needs them.

#include "brenmox/tables/bmxtablecommit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

constexpr uint64_t kTag = 0x00C0FFEE12345678ull;
constexpr uint64_t kOtherTag = 0x00BADBAD00000001ull;

// What became of the log of table "c" after the record of kTag (naming the
// logs of "t" and "c") was written; the log of "t" is gone in every case.
enum TLogOfC { kGone, kMarked, kMarkedOther, kUnmarked, kHeldByWriter };

TEST(CommitRecord, ALeftOverRecordGoesOnlyOnceNoLogNeedsIt) {
  struct TCase {
    const char* Name;
    TLogOfC Log;
    bool Torn;  // the record lacks its last byte
    bool Removed;
  } cases[] = {
      {"every log gone", kGone, false, true},
      {"a log still marked with the tag", kMarked, false, false},
      {"a log of a later transaction, marked", kMarkedOther, false, true},
      {"a log of a later transaction, unmarked", kUnmarked, false, true},
      // Its writer keeps it open unshared: it may still be marked.
      {"a log that cannot be opened", kHeldByWriter, false, false},
      // A writer may be writing it right now.
      {"a torn record", kGone, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::testing::ScratchDir dir;
    TMrvOSFileSystem fs;
    fs.SetBaseDirectory(dir / "");
    const std::string record = TBmxCommitRecord::NameFor("t", kTag);
    ASSERT_TRUE(TBmxCommitRecord::Write(fs, record, kTag, {"t.tra", "c.tra"}, TBmxFlushOrder::Always()));
    if (c.Torn) std::filesystem::resize_file(dir / record, std::filesystem::file_size(dir / record) - 1);
    std::unique_ptr<TBmxRedoLog> log;
    if (c.Log != kGone) {
      log = std::make_unique<TBmxRedoLog>(fs, "c", false, 8);
      ASSERT_EQ(log->NewFile(), 0);
      log->LogInsert(1);
      if (c.Log == kMarked) log->LogCommitMark(kTag, record);
      if (c.Log == kMarkedOther) log->LogCommitMark(kOtherTag, TBmxCommitRecord::NameFor("c", kOtherTag));
      if (c.Log != kHeldByWriter) log.reset();
    }
    // Files of other names are no records, whatever they hold.
    for (const char* other : {"notes.cmt", "00C0FFEE12345678.cmt", "x00c0ffee12345678.cmt"})
      std::filesystem::copy_file(dir / record, dir / other);

    TBmxCommitRecord::RemoveLeftOvers(fs, "");
    EXPECT_EQ(std::filesystem::exists(dir / record), !c.Removed);
    for (const char* other : {"notes.cmt", "00C0FFEE12345678.cmt", "x00c0ffee12345678.cmt"})
      EXPECT_TRUE(std::filesystem::exists(dir / other)) << other;
    // The log is never touched.
    EXPECT_EQ(std::filesystem::exists(dir / "c.tra"), c.Log != kGone);
  }
}

// An opener reading a record at the moment its writer deletes it: the
// delete is refused, and the reader lets go right after.
class TReadAtDelete : public TMrvOSFileSystem {
public:
  int32_t Reader = -1;
  bool DeleteFile(std::string_view name) override {
    const bool deleted = TMrvOSFileSystem::DeleteFile(name);
    if (Reader >= 0) CloseFile(std::exchange(Reader, -1));
    return deleted;
  }
};

// A record that commits nothing any more stays whole when an opener is
// reading it as it is deleted, rather than being cut to a torn record that
// nobody ever removes; the next opening removes it.
TEST(CommitRecord, ARecordReadWhileItIsDeletedStaysWholeForTheNextOpening) {
  struct TCase {
    const char* Name;
    void (*Discard)(TMrvFileSystem&, const std::string&);
  } cases[] = {
      {"the committing writer's last step",
       [](TMrvFileSystem& f, const std::string& r) { TBmxCommitRecord::Discard(f, r); }},
      {"a taker that finds no log marked",
       [](TMrvFileSystem& f, const std::string& r) { TBmxCommitRecord::RemoveWhenDone(f, r, kTag); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::testing::ScratchDir dir;
    TReadAtDelete fs;
    fs.SetBaseDirectory(dir / "");
    const std::string record = TBmxCommitRecord::NameFor("t", kTag);
    ASSERT_TRUE(TBmxCommitRecord::Write(fs, record, kTag, {"t.tra", "c.tra"}, TBmxFlushOrder::Always()));
    fs.Reader = fs.OpenFile(record, fmOpenRead | fmShareDenyWrite);
    ASSERT_GE(fs.Reader, 0);
    c.Discard(fs, record);
    EXPECT_EQ(TBmxCommitRecord::Read(fs, record, kTag, nullptr), TBmxCommitRecord::csWhole);
    TBmxCommitRecord::RemoveLeftOvers(fs, "");
    EXPECT_FALSE(std::filesystem::exists(dir / record));
  }
}

}  // namespace
}  // namespace brenmox
