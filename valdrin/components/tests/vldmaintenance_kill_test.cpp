// Maintenance killed at any point of its copy leaves the database file as
// it was: the copy only takes the file's place, in one step, once it is
// complete.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"
#include "valdrin/components/tests/vldcomponenttest.h"
#include "valdrin/components/vldmain.h"

namespace valdrin {
namespace {

using namespace testing;
using platform::testing::ScratchDir;

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(MaintenanceKilled, CompactKilledAtEveryTableLeavesTheFileAsItWas) {
  ScratchDir dir;
  const std::string file = dir / "db.vdb";
  StartVldComponents();
  {
    TVldDatabase db(nullptr);
    db.SetDatabaseName("Maker");
    db.SetDatabaseFileName(file);
    db.CreateDatabase();
    db.Open();
    for (const char* table : {"A", "B", "C"}) {
      CreatePeople(*db.GetHandle(), table);
      TRows rows(*db.GetHandle(), table);
      for (int32_t id = 1; id <= 20; ++id) ASSERT_EQ(rows.Insert({id, "n", std::string(3000, 'x')}), 0);
    }
  }
  const std::string original = ReadAll(file);
  // Killed before the copy of table k, or (k = 3) after the last one.
  for (int32_t k = 0; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const int answer = platform::testing::RunInChild([&]() -> int {
      int32_t tables = 0;
      TCursorCopier copier;
      SetVldTableCopier([&](TVldTableCopyJob& Job) {
        if (tables++ == k) ::raise(SIGKILL);
        copier(Job);
        if (tables == 3 && k == 3) ::raise(SIGKILL);
      });
      TVldDatabase db(nullptr);
      db.SetDatabaseName("DB");
      db.SetDatabaseFileName(file);
      db.SilentMode = true;
      db.CompactDatabase();
      return 0;
    });
    EXPECT_EQ(answer, -1) << "the child was killed";
    EXPECT_EQ(ReadAll(file), original);
  }
  // The next compaction runs over the copy a killed one left behind.
  TCursorCopier copier;
  SetVldTableCopier([&](TVldTableCopyJob& Job) { copier(Job); });
  TVldDatabase db(nullptr);
  db.SetDatabaseName("DB");
  db.SetDatabaseFileName(file);
  db.SilentMode = true;
  EXPECT_TRUE(db.CompactDatabase());
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  db.Open();
  for (const char* table : {"A", "B", "C"}) {
    TRows rows(*db.GetHandle(), table);
    EXPECT_EQ(rows.All().size(), 20u) << table;
  }
  db.Close();
  SetVldTableCopier(nullptr);
  StopVldComponents();
}

}  // namespace
}  // namespace valdrin
