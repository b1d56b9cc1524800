// Secure flush in whole databases: what the session's flag makes reach the
// disk, and how a commit answers when the disk refuses.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/tests/mrvpowerlossfs.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::Rows;
using testing::TDbFixture;
using testing::TDbSession;
using testing::TPowerLossFileSystem;

constexpr uint16_t kSecureFlushFlag = 4;

const std::vector<TBmxFieldSpec> kColumns = {FieldSpec("Customer", bctString, 20), FieldSpec("Amount", bctLongInt)};

// A container writer whose every write and flush fails, from the moment it
// is put in place, as a disk that went away.
class DeadDisk final : public TMrvContainerWriter {
public:
  int64_t Write(platform::File&, int64_t, const iovec*, int) override {
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return -1;
  }
  bool SetFileSize(platform::File&, int64_t) override {
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return false;
  }
  bool Flush(platform::File&) override {
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return false;
  }
};

// A single-file database whose disk fails for good while a transaction
// commits: the commit answers a negative code (no exception reaches the
// caller), and the database opens afterwards with the rows committed
// before, none of the failed transaction's.
TEST(SecureFlushContainer, ACommitOnADiskThatFailsAnswersAnErrorAndKeepsWhatWasCommitted) {
  for (const uint16_t flags : {uint16_t(0), kSecureFlushFlag}) {
    SCOPED_TRACE(flags);
    TDbFixture f;
    const std::string name = f.Path("One.bmxd");
    std::vector<std::vector<std::string>> before;
    DeadDisk disk;
    {
      TDbSession s(f.Manager);
      ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(f.Path("One")), 1, temNone, u""), 0);
      ASSERT_EQ(s.Open(name, flags), 0);
      ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone,
                               nullptr),
                0);
      // The session's flag reaches a table through its mode, as the
      // statement layer opens it.
      const uint16_t mode = uint16_t(15 | ((flags & kSecureFlushFlag) ? bmxtable::RightSecureFlush : 0));
      const int16_t slot = s->AddTable(u"Orders", u"", mode, false);
      ASSERT_GT(slot, 0);
      for (const char* who : {"Ann", "Bob"}) ASSERT_EQ(AppendRow(*s, slot, {who, "1"}), 0);
      before = Rows(*s, slot);
      ASSERT_EQ(s->BeginTransaction(), 0);
      for (const char* who : {"Cid", "Dee", "Eve"}) ASSERT_EQ(AppendRow(*s, slot, {who, "2"}), 0);
      auto* container = dynamic_cast<TMrvCompoundFileIntf*>(s->GetServices()->GetDataFileSystem());
      ASSERT_NE(container, nullptr);
      container->GetImpl()->SetWriter(&disk);
      int16_t result = 0;
      EXPECT_NO_THROW(result = s->EndTransaction(true));
      // The commit hears of the disk: with secure flush as it waits for it,
      // without as the container's commit fails when the log closes.
      EXPECT_LT(result, 0);
      // The disk is back for the close; what the failed commit left in
      // memory may or may not reach it now, but never half of it.
      container->GetImpl()->SetWriter(nullptr);
    }
    TDbSession s(f.Manager);
    ASSERT_EQ(s.Open(name), 0) << s->GetServices()->GetLastErrorMsg();
    const int16_t slot = s->FindRltnIdx("Orders") > 0 ? s->FindRltnIdx("Orders") : s->AddTable(u"Orders", u"", 15, false);
    ASSERT_GT(slot, 0) << s->GetServices()->GetLastErrorMsg();
    const auto rows = Rows(*s, slot);
    EXPECT_TRUE(rows == before || rows.size() == before.size() + 3) << rows.size() << " rows";
  }
}

// A container writer that fails every write and flush while `Dead` is
// set, as a disk that went away, and counts what it refused.
class FailingDisk final : public TMrvContainerWriter {
public:
  int64_t Write(platform::File& file, int64_t position, const iovec* parts, int count) override {
    if (!Dead) return TMrvContainerWriter::Write(file, position, parts, count);
    ++Refused;
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return -1;
  }
  bool SetFileSize(platform::File& file, int64_t size) override {
    if (!Dead) return TMrvContainerWriter::SetFileSize(file, size);
    ++Refused;
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return false;
  }
  bool Flush(platform::File& file) override {
    if (!Dead) return TMrvContainerWriter::Flush(file);
    ++Refused;
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return false;
  }
  std::atomic<bool> Dead{false};
  std::atomic<int> Refused{0};
};

// A container commits its write phase when the last file of the phase
// closes, and a table closed right after its changes outside a transaction
// makes such a close, with no flush, delete or rename after it. When that
// commit fails, closing the table answers the failure (the table is closed
// all the same); the database opens afterwards with the rows of before or
// with every row.
TEST(SecureFlushContainer, ClosingATableWhoseCommitFailsAnswersAnError) {
  for (const uint16_t flags : {uint16_t(0), kSecureFlushFlag}) {
    SCOPED_TRACE(flags);
    bool failedAtClose = false;
    // The container also commits every 50 ms on its own: a close that
    // finds nothing left to commit writes nothing and answers success.
    for (int trial = 0; trial < 20 && !failedAtClose; ++trial) {
      SCOPED_TRACE(trial);
      TDbFixture f;
      const std::string name = f.Path("One.bmxd");
      std::vector<std::vector<std::string>> before;
      FailingDisk disk;
      {
        TDbSession s(f.Manager);
        ASSERT_EQ(s->CreateDatabase(1, platform::AnsiToWide(f.Path("One")), 1, temNone, u""), 0);
        ASSERT_EQ(s.Open(name, flags), 0);
        ASSERT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, kColumns, nullptr, nullptr, nullptr, rfmNone,
                                 nullptr),
                  0);
        const uint16_t mode = uint16_t(15 | ((flags & kSecureFlushFlag) ? bmxtable::RightSecureFlush : 0));
        const int16_t slot = s->AddTable(u"Orders", u"", mode, false);
        ASSERT_GT(slot, 0);
        auto* container = dynamic_cast<TMrvCompoundFileIntf*>(s->GetServices()->GetDataFileSystem());
        ASSERT_NE(container, nullptr);
        container->GetImpl()->SetWriter(&disk);
        for (const char* who : {"Ann", "Bob"}) ASSERT_EQ(AppendRow(*s, slot, {who, "1"}), 0);
        before = Rows(*s, slot);
        for (const char* who : {"Cid", "Dee"}) ASSERT_EQ(AppendRow(*s, slot, {who, "2"}), 0);
        disk.Dead = true;
        int16_t closed = 0;
        EXPECT_NO_THROW(closed = s->CloseRelation(slot, true, true));
        const bool refused = disk.Refused > 0;
        disk.Dead = false;
        if (refused) {
          EXPECT_EQ(closed, -3);
          failedAtClose = closed < 0;
        } else {
          EXPECT_EQ(closed, 0);
        }
        // Closed either way: the slot is free again.
        EXPECT_EQ(s->GetRelation(slot), nullptr);
      }
      TDbSession s(f.Manager);
      ASSERT_EQ(s.Open(name), 0) << s->GetServices()->GetLastErrorMsg();
      const int16_t slot =
          s->FindRltnIdx("Orders") > 0 ? s->FindRltnIdx("Orders") : s->AddTable(u"Orders", u"", 15, false);
      ASSERT_GT(slot, 0) << s->GetServices()->GetLastErrorMsg();
      const auto rows = Rows(*s, slot);
      EXPECT_TRUE(rows == before || rows.size() == before.size() + 2) << rows.size() << " rows";
    }
    EXPECT_TRUE(failedAtClose) << "no close found its commit refused";
  }
}

// A directory database whose files live on `fs`, registered for the
// location with the page manager before any session opens it, and held
// there past the sessions.
template <class TFs>
TFs& Mount(TBmxPageManager& manager, const std::string& location) {
  std::filesystem::create_directories(location);
  auto fs = std::make_unique<TFs>();
  TFs* raw = fs.get();
  raw->ForcePath(location);
  manager.AddFileSystem(platform::AnsiToWide(location), std::move(fs));
  manager.GetFileSystem(platform::AnsiToWide(location));
  return *raw;
}

const std::vector<TBmxFieldSpec> kWideColumns = {FieldSpec("Customer", bctString, 20),
                                                 FieldSpec("Amount", bctLongInt), FieldSpec("Note", bctMemo)};

// The restructure: a column widened, every record carried over.
int16_t Widen(TDbSession& s, int16_t slot) {
  std::vector<TBmxFieldSpec> specs;
  for (int32_t c = 1; c <= 3; ++c) {
    TBmxFieldSpec spec{};
    s->GetRelation(slot)->GetFieldSpec(c, spec);
    spec.FieldNo = int16_t(c);
    if (c == 1) spec.Size = 30;
    specs.push_back(spec);
  }
  return s->AlterTable(slot, "", temNone, u"", 0, 10, specs, nullptr, nullptr, nullptr, nullptr);
}

// What the table "Orders" holds in the database at `location`: its rows,
// and the width of its first column; false when it does not open.
bool TableAt(TBmxPageManager& manager, const std::string& location, std::vector<std::vector<std::string>>& rows,
             int32_t& width, std::string& why) {
  TDbSession s(manager);
  if (s.Open(location) != 0) {
    why = "database: " + s->GetServices()->GetLastErrorMsg();
    return false;
  }
  const int16_t slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
  if (slot <= 0) {
    why = "table: " + s->GetServices()->GetLastErrorMsg();
    return false;
  }
  TBmxFieldSpec spec{};
  s->GetRelation(slot)->GetFieldSpec(1, spec);
  width = spec.Size;
  rows = Rows(*s, slot);
  return true;
}

// A restructure whose machine loses power at any of its changes, whatever
// the secure-flush setting: the table opens afterwards as the old one or
// the new one, whole.
TEST(RestructurePowerLoss, TheTableIsTheOldOrTheNewOneWholeAtAnyCut) {
  TDbFixture f;
  std::mt19937_64 random(1963);
  int32_t run = 0;
  std::vector<std::vector<std::string>> model;
  // Sets up the table in a new database on a power-loss double and
  // restructures it, the power going at change `cut` of the restructure
  // (-1: never); the changes the restructure made.
  auto restructure = [&](TPowerLossFileSystem*& out, std::string& location, int64_t cut) -> int64_t {
    location = f.Path("db" + std::to_string(++run));
    TPowerLossFileSystem& fs = Mount<TPowerLossFileSystem>(f.Manager, location);
    out = &fs;
    TDbSession s(f.Manager);
    EXPECT_EQ(s.Open(location), 0) << s->GetServices()->GetLastErrorMsg();
    EXPECT_EQ(s->CreateTable(u"Orders", "", temNone, u"", 0, 10, kWideColumns, nullptr, nullptr, nullptr, rfmNone,
                             nullptr),
              0);
    const int16_t slot = s->OpenTable(u"Orders", u"", 15, true, false, false, false);
    EXPECT_GT(slot, 0);
    if (slot <= 0) return 0;
    EXPECT_GE(s.Table(slot)->CreateIndex("ByCustomer", "${Customer}", false, 10, nullptr), 0);
    for (int32_t i = 0; i < 30; ++i)
      EXPECT_EQ(AppendRow(*s, slot, {"c" + std::to_string(i), std::to_string(i * 3), std::string(std::size_t(i * 17), 'n')}),
                0);
    EXPECT_EQ(s.Table(slot)->Flush(false), 0);
    if (model.empty()) model = Rows(*s, slot);
    fs.FlushEverything();
    const int64_t start = fs.Changes;
    if (cut >= 0) fs.DieAt = start + cut;
    Widen(s, slot);
    return fs.Changes - start;
  };
  TPowerLossFileSystem* fs = nullptr;
  std::string location;
  const int64_t changes = restructure(fs, location, -1);
  ASSERT_GT(changes, 0);
  {
    std::vector<std::vector<std::string>> rows;
    int32_t width = 0;
    std::string why;
    ASSERT_TRUE(TableAt(f.Manager, location, rows, width, why)) << why;
    ASSERT_EQ(width, 30);
    ASSERT_EQ(rows, model);
  }
  const int64_t stride = std::max<int64_t>(1, changes / 60);
  int32_t sawOld = 0, sawNew = 0;
  for (int64_t cut = 0; cut <= changes; cut += stride) {
    SCOPED_TRACE("power lost at change " + std::to_string(cut) + " of " + std::to_string(changes));
    restructure(fs, location, cut);
    // The files name each other by their full names: the image lies where
    // they did, and opens through the same file system, which has its
    // power back.
    fs->BuildImage(random, location, location);
    fs->Dead = false;
    fs->DieAt = -1;
    std::vector<std::vector<std::string>> rows;
    int32_t width = 0;
    std::string why;
    std::string files;
    {
      TMrvMemoryFileSystem plain;
      TMrvFindFileRec rec;
      for (bool found = plain.FindFirstFile(location + "/*", 0, rec); found; found = plain.FindNextFile(rec))
        files += rec.Name + "(" + std::to_string(rec.Size) + ") ";
      plain.FindFileClose(rec);
    }
    ASSERT_TRUE(TableAt(f.Manager, location, rows, width, why)) << why << "; the image held " << files;
    EXPECT_EQ(rows, model);
    EXPECT_TRUE(width == 20 || width == 30) << width;
    sawOld += width == 20;
    sawNew += width == 30;
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace brenmox
