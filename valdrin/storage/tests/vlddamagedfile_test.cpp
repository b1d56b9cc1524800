// Damaged database files and journals, case by case: a file cut at every
// page boundary, each page in turn overwritten with zeros, bytes of the
// header and of a journal flipped. Whatever the damage, opening and reading
// the table either answer the rows as committed or fail with an error; a
// damaged file never answers other rows in silence, and a file that opened
// and read cleanly takes a commit and reads it back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/tests/scratch_dir.h"
#include "valdrin/storage/tests/vldcrashtable.h"
#include "valdrin/storage/tests/vldfilecutgate.h"

namespace valdrin {
namespace {

using platform::testing::ScratchDir;
using testing::CrashModel;
using testing::CrashOp;
using testing::CrashTable;
using testing::FileCutGate;

constexpr uint16_t kPageSize = 1024;
constexpr uint32_t kSeed = 7321;
constexpr int32_t kOpsPerBatch = 40;
constexpr int32_t kRows = 60;
constexpr int64_t kPrologue = 380;

std::vector<uint8_t> ReadAll(const std::string& Name) {
  std::ifstream in(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  std::ofstream out(Name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// A file holding a few committed batches, and the model of the last one.
struct Fixture {
  ScratchDir Dir;
  std::string Name = Dir / "good.vdb";
  CrashModel Model;
  int32_t Batch = 0;
  int32_t D = 0;
  std::vector<uint8_t> Bytes;

  Fixture() {
    CrashTable::Create(Name, kPageSize);
    CrashTable table(Name, 64);
    D = table.D();
    for (Batch = 1; Batch <= 3; ++Batch) {
      for (const CrashOp& op : testing::MakeCrashBatch(Model, Batch, kSeed, kOpsPerBatch, kRows, D)) table.Apply(op);
      table.Commit(Batch, false);
    }
    --Batch;
  }
  void Snapshot() { Bytes = ReadAll(Name); }
};

// Opens the damaged file, reads the table and, when it read cleanly, commits
// one more batch and reads that back. Answers what went wrong: empty when
// every answer was either right or an error.
std::string Probe(const std::string& Name, const CrashModel& Model, int32_t Batch, int32_t D) {
  std::string verdict;
  CrashModel next = Model;
  try {
    CrashTable table(Name, 64);
    if (table.OpenedNeedingRepair()) return "";  // said so: read, but never written until repaired
    if (table.Batch() != Batch) return "silent: the file holds batch " + std::to_string(table.Batch());
    verdict = table.Verify(Model);
    if (verdict.rfind("error: ", 0) == 0) return "";
    if (!verdict.empty()) return "silent: " + verdict;
    for (const CrashOp& op : testing::MakeCrashBatch(next, Batch + 1, kSeed, kOpsPerBatch, kRows, D)) table.Apply(op);
    table.Commit(Batch + 1, false);
  } catch (const std::exception&) {
    return "";
  }
  try {
    CrashTable table(Name, 64);
    if (table.Batch() != Batch + 1) return "the commit after a clean read is lost";
    verdict = table.Verify(next);
    if (!verdict.empty()) return "after a commit over a clean read: " + verdict;
  } catch (const std::exception& e) {
    return std::string("a clean read, a commit, then: ") + e.what();
  }
  return "";
}

TEST(VldDamagedFile, FileCutAtEveryPageBoundaryNeverReadsOtherRows) {
  Fixture f;
  f.Snapshot();
  const auto pages = static_cast<int64_t>((f.Bytes.size() - kPrologue) / kPageSize);
  ASSERT_GT(pages, 8);
  const std::string name = f.Dir / "cut.vdb";
  for (int64_t keep = 0; keep < pages; ++keep) {
    for (int64_t extra : {int64_t{0}, int64_t{kPageSize / 2}}) {
      const int64_t size = kPrologue + keep * kPageSize + extra;
      std::vector<uint8_t> bytes(f.Bytes.begin(), f.Bytes.begin() + size);
      WriteAll(name, bytes);
      std::filesystem::remove(name + ".journal");
      EXPECT_EQ(Probe(name, f.Model, f.Batch, f.D), "") << "cut to " << size << " bytes";
    }
  }
}

// A page whose header is gone is refused wherever it is read. Pages of a
// file without encryption carry no checksum of their data, so zeros over a
// data area alone may read as other bytes; such a file must still never
// crash the reader.
TEST(VldDamagedFile, PageOfZerosNeverReadsOtherRows) {
  Fixture f;
  f.Snapshot();
  const auto pages = static_cast<int64_t>((f.Bytes.size() - kPrologue) / kPageSize);
  const std::string name = f.Dir / "zeros.vdb";
  for (int64_t page = 0; page < pages; ++page) {
    for (bool wholePage : {true, false}) {
      std::vector<uint8_t> bytes = f.Bytes;
      const int64_t at = kPrologue + page * kPageSize + (wholePage ? 0 : 40);
      std::fill(bytes.begin() + at, bytes.begin() + kPrologue + (page + 1) * kPageSize, 0);
      WriteAll(name, bytes);
      std::filesystem::remove(name + ".journal");
      const std::string verdict = Probe(name, f.Model, f.Batch, f.D);
      if (wholePage || verdict.rfind("silent: ", 0) != 0) {
        EXPECT_EQ(verdict, "") << "page " << page << (wholePage ? "" : " data area");
      }
    }
  }
}

// Every field of the prologue, and each field of a page header in two pages
// of each type.
TEST(VldDamagedFile, FlippedPrologueOrPageHeaderByteNeverReadsOtherRows) {
  Fixture f;
  f.Snapshot();
  const auto pages = static_cast<int64_t>((f.Bytes.size() - kPrologue) / kPageSize);
  const std::string name = f.Dir / "flipped.vdb";
  std::vector<int64_t> places;
  for (int64_t at = 0; at < kPrologue; ++at) places.push_back(at);
  std::map<int32_t, int32_t> seen;
  for (int64_t page = 0; page < pages; ++page) {
    const int64_t start = kPrologue + page * kPageSize;
    if (seen[LoadInt16LE(f.Bytes.data() + start + 8)]++ >= 2) continue;
    for (int64_t at : {0, 3, 4, 7, 8, 9, 10, 13, 14, 20, 22, 25, 26, 30}) places.push_back(start + at);
  }
  for (int64_t at : places) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> bytes = f.Bytes;
      bytes[static_cast<size_t>(at)] ^= mask;
      WriteAll(name, bytes);
      std::filesystem::remove(name + ".journal");
      EXPECT_EQ(Probe(name, f.Model, f.Batch, f.D), "") << "byte " << at << " ^ " << int{mask};
    }
  }
}

// A commit cut short leaves its journal; a flipped byte in that journal
// either is caught (the journal is not played back) or was not needed.
TEST(VldDamagedFile, FlippedJournalByteNeverReadsOtherRows) {
  Fixture f;
  CrashModel next = f.Model;
  {
    FileCutGate gate;
    gate.Counting = false;
    CrashTable table(f.Name, 64, &gate);
    for (const CrashOp& op : testing::MakeCrashBatch(next, f.Batch + 1, kSeed, kOpsPerBatch, kRows, f.D))
      table.Apply(op);
    gate.Counting = true;
    gate.CutAt = 35;  // among the page writes, after the journal
    gate.How = FileCutGate::Stop;
    EXPECT_THROW(table.Commit(f.Batch + 1, false), EVldException);
    ASSERT_TRUE(gate.Cut);
  }
  f.Snapshot();
  const std::vector<uint8_t> journal = ReadAll(f.Name + ".journal");
  ASSERT_GT(journal.size(), 144u) << "the cut falls after the journal is written";
  const std::string name = f.Dir / "flipped.vdb";
  std::vector<size_t> places;
  for (size_t at = 0; at < 144; ++at) places.push_back(at);
  for (size_t at = 144; at < journal.size(); at += 97) places.push_back(at);
  for (size_t at : places) {
    std::vector<uint8_t> damaged = journal;
    damaged[at] ^= 0x10;
    WriteAll(name, f.Bytes);
    WriteAll(name + ".journal", damaged);
    EXPECT_EQ(Probe(name, f.Model, f.Batch, f.D), "") << "journal byte " << at;
  }
}

}  // namespace
}  // namespace valdrin
