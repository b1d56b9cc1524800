// Keys made by copying a record's bytes (TBmxRelation::MakeIndexKey) are the
// keys CalcIndexInfo makes: key for key, and, through the appends, removals
// and undos that make them, file for file.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"
#include "platform/clock.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TEngineSession;
using testing::TTableColumn;

constexpr uint16_t kShared = 15;
constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// 1 Id, 2 Code, 3 Name, 4 Wide, 5 Big, 6 Small, 7 Ratio, 8 Note (memo).
const std::vector<TTableColumn> kColumns = {{"Id", bctLongInt},
                                            {"Code", bctLongInt, 0, cdfMayBeNull},
                                            {"Name", bctString, 12, cdfMayBeNull},
                                            {"Wide", bctWideString, 6},
                                            {"Big", bctHugeInt, 0, cdfMayBeNull},
                                            {"Small", bctSmallInt},
                                            {"Ratio", bctFloat, 0, cdfMayBeNull},
                                            {"Note", bctMemo}};

// Unique and not, integers and texts, ascending and descending, one item
// and several; the first is the table's own unique key.
const std::vector<std::pair<const char*, const char*>> kIndexes = {
    {"ById", "Id"},          {"ByCode", "Code"},         {"ByName", "Name"},      {"ByBigDown", "-Big"},
    {"ByWide", "Wide,Small"}, {"ByNameCode", "Name,-Code"}, {"ByRatio", "Ratio,Id"}};

// Row i: nulls in every nullable column now and then, codes and names that
// repeat, texts with carets (which a caret swap turns).
void FillRow(TBmxTable& t, std::vector<uint8_t>& record, int32_t i, int32_t id) {
  ASSERT_EQ(t.InitRecord(record), 0);
  t.SetInt32(record, 1, false, id);
  t.SetInt32(record, 2, i % 7 == 0, (i * 37) % 101 - 50);
  static const char* names[] = {"alpha", "Alpha", "b^c", "", "zeta", "m\xFCller", "a^b^c"};
  t.SetAnsiString(record, 3, i % 11 == 0, names[i % 7]);
  t.SetWideString(record, 4, false, i % 3 == 0 ? u"x^y" : u"\u00C4rhus");
  t.SetInt64(record, 5, i % 5 == 0, (int64_t(i) << 33) - 7 * i);
  t.SetInt16(record, 6, false, int16_t(i % 9 - 4));
  t.SetDouble(record, 7, i % 13 == 0, i * 0.25 - 40);
}

TEST(KeyCopiesTest, MakeTheBytesCalcIndexInfoMakes) {
  TMrvMemoryFileSystem fs;
  for (const int16_t level : {int16_t(5), int16_t(4), int16_t(3)}) {
    for (const bool caretSwap : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(level) + (caretSwap ? ", caret swap" : ""));
      const std::string dir = "\\keys" + std::to_string(level) + (caretSwap ? "s" : "") + "\\";
      fs.ForcePath(dir);
      TEngineSession s(fs, dir);
      s.Services->CaretSwap = caretSwap;
      ASSERT_EQ(s.Create("t", level, kColumns), 0);
      TBmxTable* t = s.Open("t", kShared);
      ASSERT_NE(t, nullptr);
      for (const auto& [name, definition] : kIndexes)
        ASSERT_GE(t->CreateIndex(name, definition, false, 0, nullptr), 0) << name;
      std::vector<uint8_t> record(std::size_t(t->GetRecordSize()), 0);
      for (int32_t i = 1; i <= 40; ++i) {
        ASSERT_NO_FATAL_FAILURE(FillRow(*t, record, i, 1000 - i));
        for (int16_t n = t->GetFirstIndexNo(); n <= t->GetLastIndexNo(); ++n) {
          ASSERT_TRUE(t->CheckIndexOpen(uint8_t(n), true));
          TBmxIndexFile& index = *t->GetIndexFile(uint8_t(n));
          const std::size_t size = std::size_t(index.GetStoredKeySize());
          // Whatever the buffers held before, the key's bytes are the same.
          std::vector<uint8_t> made(size, 0xEE), again(size, 0x11), model(size, 0x5A);
          t->MakeIndexKey(index, record, made.data(), i);
          t->MakeIndexKey(index, record, again.data(), i);
          t->CalcIndexInfo(record, index.GetIV(), model.data(), i);
          EXPECT_EQ(made, model) << "index " << n << ", row " << i;
          EXPECT_EQ(again, model) << "index " << n << ", row " << i;
        }
      }
      s.Close(t);
    }
  }
}

// Two tables made alike in directories of their own, so that their files
// carry the same names: keys by copies on side 0, by CalcIndexInfo alone on
// side 1.
class TTwoSides {
public:
  // `shared`: open for other sessions to open the table too.
  explicit TTwoSides(bool shared) {
    static int counter = 0;
    const std::string base = "\\app" + std::to_string(++counter);
    for (int side = 0; side < 2; ++side) {
      Dirs[side] = base + (side == 0 ? "copies" : "calc") + "\\";
      Fs.ForcePath(Dirs[side]);
      Sessions[side] = std::make_unique<TEngineSession>(Fs, Dirs[side], int16_t(1));
      EXPECT_EQ(Sessions[side]->Create("t", 5, kColumns), 0);
      Tables[side] = Sessions[side]->Open("t", kExclusive);
      EXPECT_NE(Tables[side], nullptr);
      if (!Tables[side]) continue;
      for (const auto& [name, definition] : kIndexes)
        EXPECT_GE(Tables[side]->CreateIndex(name, definition, std::string_view(name) == "ById", 0, nullptr), 0);
      if (shared) {
        Sessions[side]->Close(Tables[side]);
        Tables[side] = Sessions[side]->Open("t", kShared);
        EXPECT_NE(Tables[side], nullptr);
      }
      if (Tables[side]) Tables[side]->SetKeyShortcuts(side == 0);
    }
  }
  ~TTwoSides() {
    for (int side = 0; side < 2; ++side) {
      if (Readers[side]) Readers[side]->Close(ReaderTables[side]);
      if (Tables[side]) Sessions[side]->Close(Tables[side]);
    }
  }

  // A second session of each side with the table open.
  void OpenReaders() {
    for (int side = 0; side < 2; ++side) {
      Readers[side] = std::make_unique<TEngineSession>(Fs, Dirs[side], int16_t(2));
      ReaderTables[side] = Readers[side]->Open("t", kShared);
      ASSERT_NE(ReaderTables[side], nullptr) << Readers[side]->Services->GetLastErrorMsg();
    }
  }

  // Every file of a side's directory, byte for byte; the data file but for
  // its definition block, which holds a check string of its own in every
  // table made.
  std::map<std::string, std::string> Files(int side) {
    EXPECT_EQ(Tables[side]->Flush(false), 0);
    std::map<std::string, std::string> files;
    TMrvFindFileRec rec;
    for (bool found = Fs.FindFirstFile(Dirs[side] + "*", 0, rec); found; found = Fs.FindNextFile(rec)) {
      if (rec.Attr & faDirectory) continue;
      const int32_t h = Fs.OpenFile(Dirs[side] + rec.Name, fmOpenRead | fmShareDenyNone);
      if (h < 0) continue;
      std::string bytes(std::size_t(Fs.GetFileSize(h)), '\0');
      Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size()));
      Fs.CloseFile(h);
      if (rec.Name == "t.dat") {
        const auto start = std::size_t(Tables[side]->GetDataFile()->GetDataStart());
        bytes = bytes.substr(0, kDefinitionBlock) + "|" + (start < bytes.size() ? bytes.substr(start) : "");
      }
      files[rec.Name] = std::move(bytes);
    }
    Fs.FindFileClose(rec);
    return files;
  }
  static constexpr std::size_t kDefinitionBlock = 4529;

  TMrvMemoryFileSystem Fs;
  std::string Dirs[2];
  std::unique_ptr<TEngineSession> Sessions[2];
  TBmxTable* Tables[2] = {};
  std::unique_ptr<TEngineSession> Readers[2];
  TBmxTable* ReaderTables[2] = {};
};

struct TAppendCase {
  const char* What;
  int32_t Rows;
  int32_t DuplicateEvery;  // 0: no row repeats an earlier one's id
  bool InTransaction;      // the appends in a transaction, then undone
  bool Reader;             // another session reads between the rows
  bool Memos;
  bool Scattered;  // ids in no order (else descending)
};

TEST(KeyCopiesTest, AppendsLeaveTheFilesCalcIndexInfoLeaves) {
  const std::vector<TAppendCase> cases = {
      {"rows over several leaves", 1500, 0, false, false, false, false},
      {"refused duplicates among the rows", 600, 97, false, false, false, false},
      {"ids in no order over several leaves, refused duplicates", 3000, 61, false, false, false, true},
      {"in a transaction, undone", 800, 0, true, false, false, false},
      {"refused duplicates in a transaction, undone", 400, 53, true, false, false, true},
      {"another session reading between the rows", 120, 0, false, true, false, false},
      {"rows with memos", 300, 41, false, false, true, false},
  };
  for (const TAppendCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTwoSides sides(c.Reader);
    ASSERT_NE(sides.Tables[0], nullptr);
    ASSERT_NE(sides.Tables[1], nullptr);
    if (c.Reader) ASSERT_NO_FATAL_FAILURE(sides.OpenReaders());
    for (int side = 0; side < 2; ++side)
      if (c.InTransaction) sides.Sessions[side]->Services->SetIsolationLevel(tilReadCommited);
    std::vector<int32_t> answers[2];
    for (int side = 0; side < 2; ++side) {
      TBmxTable& t = *sides.Tables[side];
      std::vector<uint8_t> record(std::size_t(t.GetRecordSize()), 0);
      for (int32_t i = 1; i <= c.Rows; ++i) {
        // A repeat takes the id of a row a little before it, itself taken.
        const bool repeat = c.DuplicateEvery != 0 && i % c.DuplicateEvery == 0;
        const int32_t j = repeat ? i - 1 - i % 17 : i;
        ASSERT_NO_FATAL_FAILURE(FillRow(t, record, i, c.Scattered ? (j * 7919) % 100003 + 1 : 100000 - j));
        TBmxBlobDataList memo = {{8, std::string(std::size_t(i % 5) * 150, char('a' + i % 26)), u""}};
        const int16_t r = t.AppendRecord(record, c.Memos ? &memo : nullptr);
        EXPECT_EQ(r < 0, repeat) << "row " << i;
        answers[side].push_back(r);
        if (c.Reader) {
          // Each side lets go of the locks it keeps for the other (the
          // unlock thread's call).
          t.CheckUnlock(platform::GetTickCount() + 1000);
          TBmxTable& other = *sides.ReaderTables[side];
          answers[side].push_back(other.GetRecordCount());
          std::vector<uint8_t> key(64, 0);
          answers[side].push_back(other.FindFirstIndexInfo(uint8_t(2), key.data()));
          answers[side].push_back(GetKeyRecordNo(key.data()));
          other.CheckUnlock(platform::GetTickCount() + 1000);
        }
      }
    }
    EXPECT_EQ(answers[0], answers[1]);
    for (int side = 0; side < 2; ++side) {
      if (!c.InTransaction) continue;
      EXPECT_EQ(sides.Tables[side]->UndoModifications(), 0);
      sides.Sessions[side]->Services->SetIsolationLevel(tilNone);
    }
    const auto copies = sides.Files(0), calc = sides.Files(1);
    ASSERT_EQ(copies.size(), calc.size());
    for (const auto& [name, bytes] : calc) {
      ASSERT_TRUE(copies.count(name)) << name;
      EXPECT_TRUE(copies.at(name) == bytes) << name;
    }
  }
}

}  // namespace
}  // namespace brenmox
