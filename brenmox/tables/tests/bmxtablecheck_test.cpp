// The table check on deliberately damaged files: every damage gives its
// finding rows, and the index rebuild (or the rebuild of an automatic
// index when the table opens) makes the check clean again. Each test runs
// on a directory database and inside a single-file container: the check
// reads the table's files through whichever file system holds them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvcompoundfile.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxcontainercheck.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "brenmox/tables/tests/bmxtestrelation.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

// Open takes the table with these rights, so the tests close their handle before SetBlock, BlockOf
// or ContainerCheckFindings opens the same table again.
constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;
// Helpers address columns by position counted from 1: Code is 2, the memo Note is 3 and the blob
// Data is 4. The expected findings quote the names Note and Data, so renaming a column changes
// those rows too.
const std::vector<TTableColumn> kColumns = {{"Id", 9, 1}, {"Code", 16}, {"Note", 7}, {"Data", 11}};

// Builds the bytes by shifting, least significant first, so the result does not depend on the
// host's byte order: 999 (0x3E7) becomes E7 03 00 00.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(uint8_t(v >> (8 * i)));
  return s;
}

// The parameter picks the file system: false for a directory in memory, true for a container file
// on disk. Damage is done either through the table's own objects or by writing raw bytes through
// Fs, and then read back as findings.
class TableCheckTest : public ::testing::TestWithParam<bool> {
public:
  TableCheckTest() : Fs(ChooseFileSystem()) {
    static int counter = 0;
    Dir = GetParam() ? "\\" : "\\check" + std::to_string(++counter) + "\\";
    Fs.ForcePath(Dir);
    Session = std::make_unique<TEngineSession>(Fs, Dir);
  }

  // Table "x": records 1 to n with code 10 * i, a memo of two blocks and a
  // blob of three; a user index over Code.
  void Make(int32_t n) {
    // The table's files must not exist yet, so tests that call Make repeatedly delete them first.
    // Id is not set here, yet record 4 is later found under id 4.
    ASSERT_EQ(Session->Create("x", 5, kColumns), 0);
    TBmxTable* t = Open();
    ASSERT_NE(t, nullptr);
    // The returned 1 is the index number that the tests pass to CheckIndexOpen and GetIndexFile to
    // reach ByCode.
    ASSERT_EQ(t->CreateIndex("ByCode", "Code", false, 0, nullptr), 1);
    for (int32_t i = 1; i <= n; ++i) {
      std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
      ASSERT_EQ(t->InitRecord(record), 0);
      t->SetInt32(record, 2, false, 10 * i);
      TBmxBlobDataList blobs = {{3, Memo(i), u""}, {4, Blob(i), u""}};
      // The append answers with the new record's number. Holding it equal to i is what lets the
      // tests derive a record's code, memo and blob from its number alone.
      ASSERT_EQ(t->AppendRecord(record, &blobs), i);
    }
    Session->Close(t);
  }
  // A memo block has 256 bytes, 4 of them the link to the next block, so 300 characters need two
  // blocks (252 + 48).
  static std::string Memo(int32_t i) { return std::string(300, char('a' + i)); }
  // With 512-byte blocks that begin with a 4-byte link, two blocks hold 1016 bytes, so 1200 need a
  // third.
  static std::string Blob(int32_t i) { return std::string(1200, char('A' + i)); }

  // A failed open is recorded but does not end the test, and null is returned, so callers that go
  // on to use the table check the pointer themselves.
  TBmxTable* Open() {
    TBmxTable* t = Session->Open("x", kExclusive);
    EXPECT_NE(t, nullptr) << Session->Services->GetLastErrorMsg();
    return t;
  }

  // Overwrites bytes in place at an absolute offset, behind the table's back. The tests call it
  // with the table closed, so that no open table holds older contents of the same page or block.
  void Patch(const std::string& file, int64_t at, const std::string& bytes) {
    const int32_t h = Fs.OpenFile(Dir + file, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0) << file;
    ASSERT_EQ(Fs.FileWrite(h, at, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    Fs.CloseFile(h);
  }
  void Truncate(const std::string& file, int64_t size) {
    const int32_t h = Fs.OpenFile(Dir + file, fmOpenReadWrite | fmShareDenyNone);
    ASSERT_GE(h, 0) << file;
    Fs.SetFileSize(h, size);
    Fs.CloseFile(h);
  }
  int64_t SizeOf(const std::string& file) {
    const int32_t h = Fs.OpenFile(Dir + file, fmOpenRead | fmShareDenyNone);
    // A file that does not open gives -1, which also fails a caller's lower bound on the size.
    const int64_t size = h >= 0 ? Fs.GetFileSize(h) : -1;
    if (h >= 0) Fs.CloseFile(h);
    return size;
  }
  // Sets a memo or blob column's first block number in record n.
  void SetBlock(int32_t n, int32_t column, int32_t block) {
    TBmxTable* t = Open();
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    ASSERT_EQ(t->ReadRecord(n, record), 0);
    t->SetBlockIdx(record, column, block);
    // The record goes straight to the data file. ReplaceRecord would also deal with the memo or
    // blob chains, whereas here only the block number in the record may change and the chains must
    // stay as they were.
    ASSERT_EQ(t->GetDataFile()->WriteRecord(n, record.data()), 0);
    ASSERT_EQ(t->GetDataFile()->Flush(), 0);
    Session->Close(t);
  }
  // The result is a block number, not an offset: callers multiply it by 256 for x.mmo and by 512
  // for x.blb to find where the chain's first block begins.
  int32_t BlockOf(int32_t n, int32_t column) {
    TBmxTable* t = Open();
    std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
    EXPECT_EQ(t->ReadRecord(n, record), 0);
    int32_t block = 0;
    t->GetBlockIdx(record, column, block);
    Session->Close(t);
    return block;
  }

  std::vector<std::string> Findings(TBmxTable& t) {
    testing::TTestRelation report(Session->Services.get(), Session->Manager, Session->Session, "CheckResults", 5,
                                  {{"TableName", bctString, 40},
                                   {"ObjectType", bctEnum, 0, 0, {"Meta", "Table", "Index", "Blob"}},
                                   {"ObjectName", bctString, 40},
                                   {"Severity", bctByte},
                                   {"Description", bctString, 255}},
                                  Dir);
    // The check answers 0 even for a damaged table. Damage shows only in the report's rows, so
    // both have to be looked at.
    EXPECT_EQ(t.Check(&report), 0);
    std::vector<std::string> rows;
    for (auto& r : report.Records) {
      std::string table, object, text;
      uint8_t type = 0, severity = 0;
      report.GetAnsiString(r, 1, table);
      report.GetUInt8(r, 2, type);
      report.GetAnsiString(r, 3, object);
      report.GetUInt8(r, 4, severity);
      report.GetAnsiString(r, 5, text);
      EXPECT_EQ(table, "x");
      // A row reads "3 ByCode 2 Index has unordered sequence": object type, object name, severity,
      // text. The type is the position in the enum list counted from 1, so 3 is Index and 4 is
      // Blob.
      rows.push_back(std::to_string(type) + " " + object + " " + std::to_string(severity) + " " + text);
    }
    return rows;
  }

  // What the check of a container holding table x reports of it (the table
  // opened on its own, read-only), one message each.
  std::vector<std::string> ContainerCheckFindings() {
    std::vector<std::string> messages;
    // The third argument is only the label under which findings are reported; it comes back as the
    // path of each message.
    CheckContainerTable(Fs, Dir + "x.dat", "\\x.dat\\", [&](const std::string& path, const std::string& message) {
      EXPECT_EQ(path, "\\x.dat\\");
      messages.push_back(message);
    });
    return messages;
  }
  // Findings rows ("type object severity text") as the container's check
  // words them.
  static std::vector<std::string> AsContainerFindings(const std::vector<std::string>& rows) {
    std::vector<std::string> messages;
    for (const std::string& row : rows) {
      // In "3 ByCode 2 Index has unordered sequence" the object starts at 2, the severity at 9 and
      // the text at 11, so the name is the 6 characters from 2. This works only while object names
      // contain no space.
      const std::size_t object = row.find(' ') + 1;
      const std::size_t severity = row.find(' ', object) + 1;
      const std::size_t text = row.find(' ', severity) + 1;
      const std::string name = row.substr(object, severity - 1 - object);
      const std::string rest = row.substr(text);
      // The severity is dropped, since the container's messages carry none. The row above becomes
      // "Index ByCode: Index has unordered sequence", and a row of type 4 such as "4 Memo 1 Wrong
      // block count" becomes "Memo file: Wrong block count".
      messages.push_back(row[0] == '3' ? "Index " + name + ": " + rest : row[0] == '4' ? name + " file: " + rest : rest);
    }
    return messages;
  }

  void ExpectRecordsIntact(TBmxTable& t, int32_t n) {
    // A wrong count ends the comparison here, before the loop reads records that may not exist.
    ASSERT_EQ(t.GetRecordCount(), n);
    std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
    for (int32_t i = 1; i <= n; ++i) {
      ASSERT_EQ(t.ReadRecord(i, record), 0);
      int32_t code = 0;
      t.GetInt32(record, 2, code);
      EXPECT_EQ(code, 10 * i);
      std::string memo, blob;
      EXPECT_EQ(t.ReadMemoString(record, 3, memo, -1, false), 0);
      EXPECT_EQ(t.ReadBlobData(record, 4, blob), 0);
      EXPECT_EQ(memo, Memo(i));
      EXPECT_EQ(blob, Blob(i));
    }
  }

  // Runs from the constructor's initializer list, before the constructor's body, and so may use
  // only members declared ahead of Fs.
  TMrvFileSystem& ChooseFileSystem() {
    if (!GetParam()) return Memory;
    Container.SetFileName(Scratch / "check.bmx");
    Container.NewFile();
    Container.Open();
    return Container;
  }

  std::string Dir;
  TMrvMemoryFileSystem Memory;
  platform::testing::ScratchDir Scratch;
  TMrvCompoundFileIntf Container;
  // Must stay below Memory, Scratch and Container, because members are initialized in declaration
  // order and ChooseFileSystem uses all three. Session follows as the last member, so it is
  // destroyed first, while its file system still exists.
  TMrvFileSystem& Fs;
  std::unique_ptr<TEngineSession> Session;
};

TEST_P(TableCheckTest, ASoundTableHasNoFindings) {
  Make(6);
  // Comes before Open because the container's check opens the table itself.
  EXPECT_TRUE(ContainerCheckFindings().empty());
  TBmxTable* t = Open();
  EXPECT_TRUE(Findings(*t).empty());
}

TEST_P(TableCheckTest, DamagedIndexesAreFoundAndTheRebuildRepairsThem) {
  struct Case {
    const char* What;
    std::function<void(TableCheckTest&)> Damage;
    // The rows are compared as a whole list, so their order and number matter as much as their
    // wording.
    std::vector<std::string> Rows;
  };
  const std::vector<Case> cases = {
      {"keys missing",
       [](TableCheckTest& f) {
         TBmxTable* t = f.Open();
         ASSERT_TRUE(t->CheckIndexOpen(1, true));
         TBmxIndexFile* index = t->GetIndexFile(1);
         uint8_t* key = index->GetWorkInfo(0);
         for (int32_t n : {2, 5}) {
           std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
           ASSERT_EQ(t->ReadRecord(n, record), 0);
           // The key is computed from the stored record together with its number, so it equals the
           // entry in the tree and the removal hits exactly that one. The data file keeps all six
           // records.
           t->CalcIndexInfo(record, index->GetIV(), key, n);
           ASSERT_EQ(index->Loesche_Index(key), 0);
         }
         index->Flush();
         f.Session->Close(t);
       },
       {"3 ByCode 2 Index has wrong number of items", "3 ByCode 1 Index does not include all table records",
        "3 ByCode 2 Record 2 has no index entry", "3 ByCode 2 Record 5 has no index entry"}},
      {"a key too many",
       [](TableCheckTest& f) {
         TBmxTable* t = f.Open();
         ASSERT_TRUE(t->CheckIndexOpen(1, true));
         TBmxIndexFile* index = t->GetIndexFile(1);
         uint8_t* key = index->GetWorkInfo(0);
         std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
         ASSERT_EQ(t->ReadRecord(3, record), 0);
         // Record 3's code is paired with record number 99, giving a seventh key that no record of
         // the six stands behind.
         t->CalcIndexInfo(record, index->GetIV(), key, 99);
         ASSERT_EQ(index->Add_Index(key), 0);
         index->Flush();
         f.Session->Close(t);
       },
       {"3 ByCode 2 Index has wrong number of items", "3 ByCode 2 Index entry names record 99, which does not exist",
        "3 ByCode 2 Index contains loop"}},
      {"keys out of order",
       [](TableCheckTest& f) {
         // The first key of the only leaf gets the largest code.
         const int64_t size = f.SizeOf("x!ByCode.ind");
         ASSERT_GT(size, 4096);
         TBmxTable* t = f.Open();
         ASSERT_TRUE(t->CheckIndexOpen(1, true));
         // The code of the first item lies 14 bytes into page 1: 4 for the leftmost child, 2 for
         // the item count, then 4 for the item's child page and 4 for its record number. The value
         // 999 exceeds the largest real code, 60.
         const int32_t page = t->GetIndexFile(1)->GetBTree().GetPageSize();
         f.Session->Close(t);
         // Root page 1: leftmost child, item count, then items of child
         // page number, record number and code.
         f.Patch("x!ByCode.ind", int64_t(page) + 14, LE32(999));
       },
       {"3 ByCode 2 Index has unordered sequence", "3 ByCode 2 Index entry of record 1 does not match the record",
        "3 ByCode 2 Index ist corrupt", "3 ByCode 1 Index does not include all table records"}},
      {"tree pages cut off",
       [](TableCheckTest& f) {
         TBmxTable* t = f.Open();
         ASSERT_TRUE(t->CheckIndexOpen(1, true));
         const int32_t page = t->GetIndexFile(1)->GetBTree().GetPageSize();
         f.Session->Close(t);
         // Keeps only page 0, so the root page 1 and all its keys are gone.
         f.Truncate("x!ByCode.ind", page);
       },
       {"3 ByCode 2 Index has wrong number of items"}},
      {"page with more items than it can hold",
       [](TableCheckTest& f) {
         TBmxTable* t = f.Open();
         ASSERT_TRUE(t->CheckIndexOpen(1, true));
         const int32_t page = t->GetIndexFile(1)->GetBTree().GetPageSize();
         f.Session->Close(t);
         // The item count follows the 4-byte leftmost child. FF 7F, low byte first, makes it
         // 32767.
         f.Patch("x!ByCode.ind", int64_t(page) + 4, std::string("\xFF\x7F", 2));
       },
       {"3 ByCode 2 Index ist corrupt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Session = std::make_unique<TEngineSession>(Fs, Dir);
    // Results are ignored, since on the first round there is nothing to delete.
    for (const char* f : {"x.dat", "x.mmo", "x.blb", "x!sys_Inr.ind", "x!ByCode.ind"}) Fs.DeleteFile(Dir + f);
    Make(6);
    c.Damage(*this);
    // Both ways of checking must agree on the same damage, and this one has to finish before the
    // table is opened below.
    EXPECT_EQ(ContainerCheckFindings(), AsContainerFindings(c.Rows));
    TBmxTable* t = Open();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Findings(*t), c.Rows);
    ASSERT_EQ(t->RegenIndex(nullptr), 0) << Session->Services->GetLastErrorMsg();
    EXPECT_TRUE(Findings(*t).empty());
    // The rebuild may touch only the indexes, so codes, memos and blobs are compared with what
    // Make wrote.
    ExpectRecordsIntact(*t, 6);
    Session->Close(t);
  }
}

TEST_P(TableCheckTest, TheContainersCheckTellsOfATableThatDoesNotOpenAndPassesOverOtherFiles) {
  Make(3);
  bool called = false;
  // The memo file belongs to the table but is not one itself, so no message may come for it.
  CheckContainerTable(Fs, Dir + "x.mmo", "\\x.mmo\\", [&](const std::string&, const std::string&) { called = true; });
  EXPECT_FALSE(called);
  Truncate("x.dat", 10);
  const std::vector<std::string> findings = ContainerCheckFindings();
  ASSERT_EQ(findings.size(), 1u);
  // Only the prefix is compared; the reason that follows it is left open.
  EXPECT_TRUE(findings[0].starts_with("Table cannot be opened: ")) << findings[0];
}

TEST_P(TableCheckTest, AutomaticIndexesWhoseFilesDoNotOpenAreRebuiltAtOpen) {
  Make(6);
  // An empty index file cannot be opened, and Open itself then rebuilds it, so the check finds
  // nothing although RegenIndex was not called.
  Truncate("x!sys_Inr.ind", 0);
  TBmxTable* t = Open();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(Findings(*t).empty());
  EXPECT_EQ(t->FindRecordId(4), 4);
  Session->Close(t);
  // A file cut inside its first page still opens, as an empty tree: the
  // check finds it and the rebuild repairs it.
  Truncate("x!sys_Inr.ind", 100);
  t = Open();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Findings(*t), std::vector<std::string>{"3 sys_Inr 2 Index has wrong number of items"});
  ASSERT_EQ(t->RegenIndex(nullptr), 0);
  EXPECT_TRUE(Findings(*t).empty());
  EXPECT_EQ(t->FindRecordId(4), 4);
}

TEST_P(TableCheckTest, AMissingUserIndexIsReportedAndCannotBeRebuiltWithoutItsDefinition) {
  Make(3);
  ASSERT_TRUE(Fs.DeleteFile(Dir + "x!ByCode.ind"));
  TBmxTable* t = Open();
  EXPECT_EQ(Findings(*t), std::vector<std::string>{"3 ByCode 1 Index cannot be found"});
  // The definition went with the deleted file, so the rebuild has nothing to work from and answers
  // with an error.
  EXPECT_EQ(t->RegenIndex(nullptr), -95);
  Session->Close(t);
  // While the definition is known, the rebuild makes the file anew.
  for (const char* f : {"x.dat", "x.mmo", "x.blb", "x!sys_Inr.ind"}) ASSERT_TRUE(Fs.DeleteFile(Dir + f));
  Make(3);
  t = Open();
  ASSERT_TRUE(t->CheckIndexOpen(1, true));
  // The order matters: CheckIndexOpen above has loaded the definition, closing the index file lets
  // it be deleted while the table stays open, and the flag set afterwards marks the index as one
  // that did not open.
  t->GetIndexFile(1)->Schliesse_Index();
  ASSERT_TRUE(Fs.DeleteFile(Dir + "x!ByCode.ind"));
  t->GetIndexFile(1)->SetOpenFailed(true);
  EXPECT_EQ(t->RegenIndex(nullptr), 0) << Session->Services->GetLastErrorMsg();
  EXPECT_TRUE(Findings(*t).empty());
}

TEST_P(TableCheckTest, DamagedBlockFilesGiveTheirFindings) {
  struct Case {
    const char* What;
    std::function<void(TableCheckTest&)> Damage;
    std::vector<std::string> Rows;
  };
  const std::vector<Case> cases = {
      {"memo chain starts beyond the file", [](TableCheckTest& f) { f.SetBlock(2, 3, 999); },
       // The memo check ends at the first such record.
       {"4 Memo 2 Record 2, field Note - Points to non-existing block."}},
      {"memo chain links outside",
       [](TableCheckTest& f) { f.Patch("x.mmo", int64_t(f.BlockOf(1, 3)) * 256, LE32(77)); },
       {"4 Memo 2 Record 1, field Note - Invalid block in chain."}},
      {"two records share a memo block", [](TableCheckTest& f) { f.SetBlock(3, 3, f.BlockOf(2, 3)); },
       {"4 Memo 2 Record 3, field Note - Block is used twice."}},
      {"memo chain loops",
       [](TableCheckTest& f) {
         // Relies on the memo's two blocks lying next to each other. The second block's link is
         // pointed back at the first, and 252 filler bytes complete its 256, so following the
         // chain meets the first block again.
         const int32_t first = f.BlockOf(4, 3);
         f.Patch("x.mmo", int64_t(first + 1) * 256, LE32(uint32_t(first)) + std::string(252, 'z'));
       },
       {"4 Memo 2 Record 4, field Note - Block is used twice."}},
      {"memo count beyond the file", [](TableCheckTest& f) { f.Patch("x.mmo", 4, LE32(5000)); },
       {"4 Memo 1 Wrong block count"}},
      {"memo control block past repair", [](TableCheckTest& f) { f.Patch("x.mmo", 0, LE32(100000)); },
       {"4 Memo 2 Storage file is corrupt"}},
      {"blob free list loops",
       [](TableCheckTest& f) {
         // Record 5's blob goes to the free list, whose head then links to
         // itself.
         TBmxTable* t = f.Open();
         std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
         ASSERT_EQ(t->ReadRecord(5, old), 0);
         std::vector<uint8_t> record = old;
         TBmxBlobDataList blobs = {{4, Blob(5), u""}};
         ASSERT_EQ(t->ReplaceRecord(old, record, &blobs, 5), 0);
         // Replacing the blob has freed the old chain, so the list is not empty. The head is read
         // before the table is closed, because the patch needs it afterwards.
         const int32_t head = t->GetBlobFile()->GetFreeHead();
         f.Session->Close(t);
         f.Patch("x.blb", int64_t(head) * 512, LE32(uint32_t(head)));
       },
       {"4 Blob 1 Freelist contains cycles"}},
      {"blob chain runs into the free list",
       [](TableCheckTest& f) {
         TBmxTable* t = f.Open();
         std::vector<uint8_t> old(std::size_t(t->GetRecordSize()), 0);
         ASSERT_EQ(t->ReadRecord(5, old), 0);
         std::vector<uint8_t> record = old;
         TBmxBlobDataList blobs = {{4, Blob(5), u""}};
         ASSERT_EQ(t->ReplaceRecord(old, record, &blobs, 5), 0);
         const int32_t head = t->GetBlobFile()->GetFreeHead();
         f.Session->Close(t);
         // The first block of record 1's blob now links to the head of the free list, so the chain
         // steps from a used block into a free one. BlockOf opens the table itself, hence the
         // close above.
         f.Patch("x.blb", int64_t(f.BlockOf(1, 4)) * 512, LE32(uint32_t(head)));
       },
       {"4 Blob 2 Record 1, field Data - Chain contains unused block."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Session = std::make_unique<TEngineSession>(Fs, Dir);
    for (const char* f : {"x.dat", "x.mmo", "x.blb", "x!sys_Inr.ind", "x!ByCode.ind"}) Fs.DeleteFile(Dir + f);
    Make(6);
    c.Damage(*this);
    EXPECT_EQ(ContainerCheckFindings(), AsContainerFindings(c.Rows));
    TBmxTable* t = Open();
    ASSERT_NE(t, nullptr);
    // Only detection is tested for block files; unlike the index test, no rebuild follows.
    EXPECT_EQ(Findings(*t), c.Rows);
    Session->Close(t);
  }
}

// Runs every test twice, with false and with true, and the generator turns the parameter into the
// suffix Directory or Container in the test's name.
INSTANTIATE_TEST_SUITE_P(DirectoryAndContainer, TableCheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Container" : "Directory");
                         });

}  // namespace
}  // namespace brenmox
