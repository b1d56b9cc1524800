/*
 * Checks a table file class end to end by creating tables in a memory file system, changing them
 * through the class and then examining either the raw bytes or a second object that opens the same
 * file. The fixture supplies the file system, the page manager and the helpers: Make builds a
 * closed data file, Bytes and Put move whole images, and OpenError turns the exception of Open
 * into a number. A typical case calls AddColumn, then NewFile, then inserts records and flushes,
 * because changes reach the bytes on the disk with a flush. Fixed offsets pin the header of each
 * level, while two long random runs compare the class with a model in memory or with a twin file.
 * Damaged images and wrong passwords must end in an engine error with the file closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxdatafile.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemory.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "platform/text.h"

namespace brenmox {
namespace {

// Reads the low byte first, so the bytes 4D 01 give 0x014D = 333. The checked access throws when
// an image is too short, which fails the test instead of reading past the vector.
uint16_t U16At(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(U16At(b, at)) | (uint32_t(U16At(b, at + 2)) << 16);
}
// Overwrites two bytes in place, low byte first. It never lengthens the image: a position past the
// end throws.
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  PutU16(b, at, uint16_t(v));
  PutU16(b, at + 2, uint16_t(v >> 16));
}

// One call of the error callback given to the data file. The number is positive here, while the
// methods that report it return its negative.
struct LoggedError {
  int16_t Number;
  std::string Detail;
};

// A page manager and a memory file system of its own for every case.
class DataFileTest : public ::testing::Test {
protected:
  DataFileTest() {
    // Shared by the fixtures of the whole run, so each test object gets a directory name of its
    // own, beginning with \datafile1.
    static std::atomic<int> counter{0};
    Root = "\\datafile" + std::to_string(++counter);
    Fs.ForcePath(Root);
  }

  std::string Path(std::string_view name) const { return Root + "\\" + std::string(name); }

  // Level and method matter to NewFile; Open replaces both with what the file says, which is why
  // later opens simply pass 5 and temNone. The password is not stored in readable form and has to
  // be given again. Nothing is created or opened here yet.
  std::unique_ptr<TBmxDataFile1> Make(std::string_view name, int16_t level, TBmxEncryptionMethod method = temNone,
                                      std::u16string_view password = u"") {
    // The 1 is the client number that the cache tests pass to RegisterClient to choose a cache
    // size.
    auto cs = std::make_unique<TBmxClientStorage>(&Manager, &Fs, 1);
    cs->SetFileName(platform::AnsiToWide(Path(name)));
    // The callback holds a pointer to the fixture, so a data file must not outlive the test that
    // made it.
    auto df = std::make_unique<TBmxDataFile1>(std::move(cs), [this](int16_t number, std::string_view detail) {
      Errors.push_back({number, std::string(detail)});
    });
    df->SetTableLevel(level);
    df->SetEncryptionType(method);
    df->SetPassword(password);
    return df;
  }

  // Reads the image from the file system and not through the page cache, so changes that were not
  // flushed or written early do not show. Sharing is not denied, which lets a test look at a file
  // that a data file still holds open. A failed open is recorded and gives an empty vector.
  std::vector<uint8_t> Bytes(std::string_view name) {
    const int32_t h = Fs.OpenFile(Path(name), fmOpenRead | fmShareDenyNone);
    EXPECT_GE(h, 0) << name;
    if (h < 0) return {};
    std::vector<uint8_t> bytes(size_t(Fs.GetFileSize(h)));
    if (!bytes.empty()) {
      EXPECT_EQ(Fs.FileRead(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    }
    Fs.CloseFile(h);
    return bytes;
  }

  // Replaces a whole image. The old file is deleted first, since writing a shorter image over a
  // longer one would leave the old tail behind. A failed assertion leaves only this helper, and
  // the calling test goes on.
  void Put(std::string_view name, const std::vector<uint8_t>& bytes) {
    if (Fs.FileExists(Path(name))) Fs.DeleteFile(Path(name));
    const int32_t h = Fs.CreateFile(Path(name));
    ASSERT_GE(h, 0);
    if (!bytes.empty()) {
      ASSERT_EQ(Fs.FileWrite(h, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    }
    Fs.CloseFile(h);
  }

  // The engine error number Open raises, 0 when it opens.
  int OpenError(TBmxDataFile1& df, bool readOnly = true, bool exclusive = false) {
    try {
      // The null lists mean that keys and foreign keys are not wanted; the test of keys calls Open
      // itself. Exceptions of other types are not caught and fail the test.
      df.Open(readOnly, exclusive, nullptr, nullptr);
    } catch (const EBmxEngine& e) {
      return e.GetErrorCode();
    }
    return 0;
  }

  // Declared before the page manager, so it is destroyed after it.
  TMrvMemoryFileSystem Fs;
  TBmxPageManager Manager;
  std::string Root;
  std::vector<LoggedError> Errors;
};

// A record with a title string, a small integer and, where the table has
// one, the record id.
std::vector<uint8_t> MakeRecord(TBmxDataFile1& df, const std::string& title, int16_t amount) {
  // Starts from zeros, so bytes behind a short title are defined and whole records can be compared
  // byte by byte.
  std::vector<uint8_t> record(size_t(df.GetRecordSize()), 0);
  // Column numbers start at 1. The table must have a short string as column 1 and a 16-bit integer
  // as column 2, neither of them nullable.
  const int32_t titleAt = df.GetColumnOffset(1);
  // The title is stored as a length byte followed by its characters. Its length is not checked
  // against the column, so the caller has to pass one that fits.
  record[size_t(titleAt)] = uint8_t(title.size());
  std::memcpy(record.data() + titleAt + 1, title.data(), title.size());
  const int32_t amountAt = df.GetColumnOffset(2);
  // The low byte comes first: 222 is stored as DE 00 and 333 as 4D 01.
  record[size_t(amountAt)] = uint8_t(amount);
  record[size_t(amountAt) + 1] = uint8_t(uint16_t(amount) >> 8);
  return record;
}

// Columns every level can hold; wider types where the level has them.
void DefineColumns(TBmxDataFile1& df) {
  const int16_t level = df.GetTableLevel();
  ASSERT_EQ(df.AddColumn("Title", 1, 12, 0, "", u""), 0);
  ASSERT_EQ(df.AddColumn("Amount", 2, 0, 0, "", u""), 0);
  // With coRangeCheck the expression holds the minimum and maximum, parted by a semicolon. They
  // come back from GetRanges as 0 and 1000.5 for column 3.
  ASSERT_EQ(df.AddColumn("Price", 3, 2, coRangeCheck | coCalculated, "", u"0;1000.5"), 0);
  // The names are given with commas and come back parted by line feeds, with their number, 3, in
  // Detail.
  ASSERT_EQ(df.AddColumn("Kind", 8, 0, 0, "red,green,blue", u""), 0);
  // For type 9 the size argument is the first record id to hand out, not a length.
  ASSERT_EQ(df.AddColumn("Serial", 9, 100, 0, "", u""), 0);
  // Only the bare table name survives: the path comes back as "people" in LinkedTable.
  ASSERT_EQ(df.AddColumn("Owner", 10, 0, 0, "c:\\data\\people.dat", u""), 0);
  ASSERT_EQ(df.AddColumn("Double", 2, 0, coCalculated, "", u"Amount*2"), 0);
  // Type 16 is refused below level 3, so levels 1 and 2 get 7 columns and the higher ones 9.
  if (level >= 3) {
    ASSERT_EQ(df.AddColumn("Label", 18, 8, 0, "", u""), 0);
    ASSERT_EQ(df.AddColumn("Total", 16, 0, coMayBeUndef, "", u""), 0);
  }
  // The names must be set before NewFile, which writes them into the header.
  df.IndexNames() = {"byTitle", "byAmount"};
}

// What a file is created with. The open that follows gets the password alone and must find out the
// level and the method.
struct LevelMethod {
  int16_t Level;
  TBmxEncryptionMethod Method;
  const char16_t* Password;
};

class DataFileRoundTrip : public DataFileTest, public ::testing::WithParamInterface<LevelMethod> {};

// Creates a table with three records, closes it, and opens it with level 5 and no method set. Both
// must come from the header, and the definitions and records must match what went in.
TEST_P(DataFileRoundTrip, ReadsBackEveryLevelAndEncryption) {
  const LevelMethod p = GetParam();
  std::vector<std::vector<uint8_t>> written;
  int32_t dataStart = 0;
  {
    auto df = Make("stock.dat", p.Level, p.Method, p.Password);
    DefineColumns(*df);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    for (int16_t i = 1; i <= 3; ++i) {
      std::vector<uint8_t> record = MakeRecord(*df, "Item no " + std::to_string(i), int16_t(i * 111));
      // Puts the next id into the record before it is inserted, so the three records carry 100,
      // 101 and 102.
      df->WriteNewRecordId(record.data());
      ASSERT_EQ(df->InsertRecord(record.data()), i);
      // Insertion leaves the buffer in plain form even when the file is enciphered, so this copy
      // can serve as the expected record.
      written.push_back(record);
    }
    int32_t next = 0;
    ASSERT_EQ(df->ReadNextRecordId(next), 0);
    EXPECT_EQ(next, 100);  // the header keeps what it got at creation until the owner writes it
    // Ids 100 to 102 are used up, so 103 is the next one. The caller has to store it; inserting
    // records does not.
    ASSERT_EQ(df->WriteNextRecordId(103), 0);
    ASSERT_EQ(df->Flush(), 0);
    // Kept beyond the life of this object, because the raw image is searched and cut at this
    // position later.
    dataStart = int32_t(df->GetDataStart());
  }
  const std::vector<uint8_t> image = Bytes("stock.dat");
  // Relies on the order of the enumerators: temNone and temProtection lie below temClassic and
  // leave the records readable, so they are skipped.
  if (p.Method >= temClassic) {
    // Enciphered records do not show their text in the file.
    const std::string plain = "Item no 2";
    EXPECT_EQ(std::search(image.begin() + dataStart, image.end(), plain.begin(), plain.end()), image.end());
  }

  auto df = Make("stock.dat", 5, temNone, p.Password);
  ASSERT_EQ(OpenError(*df, false, true), 0);
  EXPECT_EQ(df->GetTableLevel(), p.Level);
  // Level 4 marks classic encryption as the fast cipher over the whole password.
  EXPECT_EQ(df->GetEncryptionType(), p.Level == 4 && p.Method == temClassic ? temFastEncrypt : p.Method);
  EXPECT_EQ(df->GetDataStart(), dataStart);
  ASSERT_EQ(df->GetRecordCount(), 3);
  // DefineColumns adds Label and Total from level 3 on.
  EXPECT_EQ(df->GetColumnCount(), p.Level >= 3 ? 9 : 7);
  for (int32_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> record(size_t(df->GetRecordSize()));
    ASSERT_EQ(df->ReadRecord(i, record.data()), 0);
    // Compares the whole record, including the id and the zero bytes behind the title.
    EXPECT_EQ(record, written[size_t(i - 1)]) << "record " << i;
    int32_t id = 0;
    EXPECT_EQ(df->GetRecordId(record.data(), id), 4);
    EXPECT_EQ(id, 99 + i);
  }
  int32_t next = 0;
  ASSERT_EQ(df->ReadNextRecordId(next), 0);
  EXPECT_EQ(next, 103);
  EXPECT_EQ(df->IndexNames(), (std::vector<std::string>{"byTitle", "byAmount"}));

  TColumnDefinition c;
  ASSERT_TRUE(df->GetTableDef(1, c));
  EXPECT_EQ(c.Name, "Title");
  EXPECT_EQ(c.Type, 1);
  // The usable length, without the length byte that the stored column size includes.
  EXPECT_EQ(GetMaxStringLen(c), 12);
  ASSERT_TRUE(df->GetTableDef(3, c));
  EXPECT_EQ(c.Detail, 2);
  ASSERT_EQ(df->GetRanges().size(), 1u);
  EXPECT_EQ(df->GetRanges()[0].ColumnNo, 3);
  EXPECT_DOUBLE_EQ(df->GetRanges()[0].Minimum, 0);
  EXPECT_NEAR(df->GetRanges()[0].Maximum, 1000.5, 1e-9);
  ASSERT_TRUE(df->GetTableDef(4, c));
  EXPECT_EQ(c.Detail, 3);
  EXPECT_EQ(c.EnumValues, u"red\ngreen\nblue");
  ASSERT_TRUE(df->GetTableDef(6, c));
  EXPECT_EQ(c.Name, "Owner");
  EXPECT_EQ(c.LinkedTable, "people");
  ASSERT_TRUE(df->GetTableDef(7, c));
  EXPECT_EQ(c.Expression, u"Amount*2");
  EXPECT_TRUE(c.Options & coCalculated);
  if (p.Level >= 3) {
    ASSERT_TRUE(df->GetTableDef(8, c));
    EXPECT_EQ(c.Type, 18);
    EXPECT_EQ(GetMaxStringLen(c), 8);
  }
  // Record n lies at data start + (n - 1) x record size, enciphered record by
  // record: the stored second record deciphers to what was written.
  const int32_t size = df->GetRecordSize();
  std::vector<uint8_t> stored(image.begin() + dataStart + size, image.begin() + dataStart + 2 * size);
  // GetEncryption gives null where the records are not enciphered, and then the stored bytes must
  // already equal the written ones.
  if (df->GetEncryption()) df->GetEncryption()->DecryptBlock(stored.data(), size);
  EXPECT_EQ(stored, written[1]);
  // The place of the record count depends on the level: 0 at level 1, which has no magic, 6 at
  // level 2 behind the magic and the level, 10 at levels 3 and 4, and 7 at level 5 behind the
  // encryption byte.
  EXPECT_EQ(U32At(image, p.Level == 1 ? 0 : p.Level == 2 ? 6 : p.Level == 5 ? 7 : 10), 3u);
}

// Gives three cases for each of the five levels and three more for levels 4 and 5, 21 in all.
std::vector<LevelMethod> AllLevelsAndMethods() {
  std::vector<LevelMethod> cases;
  for (int16_t level = 1; level <= 5; ++level) {
    cases.push_back({level, temNone, u""});
    cases.push_back({level, temProtection, u"Secret"});
    // A classic password is a text and a key parted by a semicolon. The key must be a number at
    // the old levels, while level 5 also takes a word.
    cases.push_back({level, temClassic, level == 5 ? u"word;key" : u"word;12345"});
    // The lower levels cannot store these methods: NewFile answers -117 to temFastEncrypt at level
    // 3.
    if (level >= 4) {
      cases.push_back({level, temFastEncrypt, u"fast password"});
      cases.push_back({level, temBlowfish, u"blow fish"});
      cases.push_back({level, temRijndael, u"rijndael key"});
    }
  }
  return cases;
}

// Test names must be unique and free of punctuation. Level and method together are enough, since
// no pair occurs twice.
INSTANTIATE_TEST_SUITE_P(Levels, DataFileRoundTrip, ::testing::ValuesIn(AllLevelsAndMethods()), [](const auto& info) {
  return "Level" + std::to_string(info.param.Level) + "Method" + std::to_string(int(info.param.Method));
});

// Fixes the byte positions of the level-2 header, so that a change to the writer that its own
// reader would accept still fails here.
TEST_F(DataFileTest, LaysOutTheLevel2HeaderFieldByField) {
  {
    auto df = Make("two.dat", 2, temProtection, u"abc");
    ASSERT_EQ(df->AddColumn("Name", 1, 10, 0, "", u""), 0);
    ASSERT_EQ(df->AddColumn("Qty", 2, 0, coMayBeUndef, "", u""), 0);
    ASSERT_EQ(df->AddColumn("Cost", 3, 3, 0, "", u""), 0);
    df->IndexNames() = {"first"};
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    ASSERT_EQ(df->InsertRecord(MakeRecord(*df, "x", 1).data()), 1);
    ASSERT_EQ(df->Flush(), 0);
  }
  const std::vector<uint8_t> b = Bytes("two.dat");
  // Guards the unchecked indexing below. The single record ends at 840 + 22 = 862, so a file may
  // be longer than its header and records need.
  ASSERT_GE(b.size(), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0x64, 0xAA, 0x57, 0xFF}));
  EXPECT_EQ(U16At(b, 4), 2);
  EXPECT_EQ(U32At(b, 6), 1u);
  // Name 11 bytes, Qty 2 + defined flag, Cost 8.
  EXPECT_EQ(U16At(b, 10), 22);
  EXPECT_EQ(U16At(b, 12), 3);
  EXPECT_EQ(U16At(b, 14), 1);
  // Index names are counted strings: the length 5 at 16, then the characters from 17 on.
  EXPECT_EQ(b[16], 5);
  EXPECT_EQ(std::string(b.begin() + 17, b.begin() + 22), "first");
  // The index block begins with its count at 14 and takes 677 bytes, which puts the first column
  // at 691. Each column takes 46 bytes.
  const size_t columns = 14 + 677;
  EXPECT_EQ(b[columns + 0], 1);  // flag
  EXPECT_EQ(b[columns + 1], 1);  // number
  EXPECT_EQ(b[columns + 2], 4);
  EXPECT_EQ(std::string(b.begin() + columns + 3, b.begin() + columns + 7), "Name");
  // Ten characters and a length byte make 11, stored as 10.
  EXPECT_EQ(b[columns + 43], 10);       // size less one
  EXPECT_EQ(b[columns + 44], 10);       // display width
  EXPECT_EQ(b[columns + 45], 1);        // type 1, no options
  // The second column starts 46 bytes on. Its size of 3 is stored as 2.
  EXPECT_EQ(b[columns + 46 + 43], 2);   // Qty: 2 bytes and the flag byte
  EXPECT_EQ(b[columns + 46 + 45], 0x82);  // type 2, option bit 3 compressed into the high bits
  EXPECT_EQ(b[columns + 92 + 44], 0xF3);  // Cost: decimals + 0xF0
  // The marker "ABC" reversed and inverted.
  const size_t marker = columns + 3 * 46;
  EXPECT_EQ(b[marker], 3);
  // The password was given as "abc"; this level turns it into capitals first. Reversed it reads
  // "CBA", so the inverted C comes first and the inverted A third.
  EXPECT_EQ(b[marker + 1], uint8_t(~'C'));
  EXPECT_EQ(b[marker + 3], uint8_t(~'A'));
  // No enumerations, expressions, ranges or record id: records follow.
  EXPECT_EQ(b[marker + 11], 1);
  EXPECT_EQ(b[marker + 12], 'x');
}

TEST_F(DataFileTest, LaysOutLevel1WithoutMagicAndLevel4WithCapacity) {
  {
    auto df = Make("one.dat", 1);
    ASSERT_EQ(df->AddColumn("A", 4, 0, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    // Type 4 takes one byte, so the whole record is the single byte 7.
    ASSERT_EQ(df->InsertRecord(std::vector<uint8_t>(1, 7).data()), 1);
    ASSERT_EQ(df->Flush(), 0);
    // 8 fixed bytes, 67 for the index names, 46 for the one column and 11 for the marker: records
    // start at 132.
    EXPECT_EQ(df->GetDataStart(), 8 + 67 + 46 + 11);
  }
  const std::vector<uint8_t> one = Bytes("one.dat");
  // Without a magic the image begins with the record count. The record size follows at 4 and the
  // column count at 6.
  EXPECT_EQ(U32At(one, 0), 1u);
  EXPECT_EQ(U16At(one, 4), 1);
  EXPECT_EQ(U16At(one, 6), 1);
  EXPECT_EQ(one[8 + 67 + 46 + 11], 7);
  {
    auto df = Make("four.dat", 4);
    // Capacity and language driver are header fields, so they have to be set before NewFile.
    df->SetCapacity(5000);
    df->SetLanguageDriver("DE");
    ASSERT_EQ(df->AddColumn("Id", 9, 1, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    int32_t next = 0;
    ASSERT_EQ(df->ReadNextRecordId(next), 0);
    EXPECT_EQ(next, 1);
    // The next record id is the header's last four bytes.
    EXPECT_EQ(df->WriteNextRecordId(0x01020304), 0);
    ASSERT_EQ(df->Flush(), 0);
    const std::vector<uint8_t> four = Bytes("four.dat");
    // The four bytes all differ, so a wrong byte order could not pass unnoticed.
    EXPECT_EQ(U32At(four, size_t(df->GetDataStart()) - 4), 0x01020304u);
  }
  const std::vector<uint8_t> four = Bytes("four.dat");
  EXPECT_EQ(U16At(four, 4), 4);
  // The language driver is a counted string: length 2 at 6, then "DE".
  EXPECT_EQ(four[6], 2);
  EXPECT_EQ(four[7], 'D');
  EXPECT_EQ(U32At(four, 18), 5000u);
  // The index block of this level takes 2252 bytes from 22 on, so the first column starts at 2274.
  // Its name has a two-byte length, which puts "Id" at column + 2 and the size at column + 4.
  const size_t column = 22 + 2252;
  EXPECT_EQ(U16At(four, column), 2);
  EXPECT_EQ(four[column + 2], 'I');
  EXPECT_EQ(U16At(four, column + 4), 3);    // size less one
  EXPECT_EQ(four[column + 6], 9);           // type
  // The column was added with options 0, so this bit does not come from the caller.
  EXPECT_EQ(U32At(four, column + 7), 128u);  // options with bit 7
}

// Checks the fixed fields of level 5, the alignment of the first record and the index vector,
// which must survive closing and opening.
TEST_F(DataFileTest, StartsLevel5RecordsOnAnAlignedPageWellAfterTheDefinition) {
  auto df = Make("five.dat", 5, temBlowfish, u"pw");
  ASSERT_EQ(df->AddColumn("Id", 9, 7, 0, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Name", 18, 30, 0, "", u""), 0);
  // 256 entries of 5 bytes, zero but for three bytes among the first five.
  uint8_t vector[256 * 5] = {};
  vector[0] = 1;
  vector[2] = 4;
  vector[4] = 9;
  df->SetIDIndexVector(vector);
  df->IndexNames() = {"ix"};
  ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  ASSERT_EQ(df->InsertRecord(std::vector<uint8_t>(size_t(df->GetRecordSize()), 0).data()), 1);
  ASSERT_EQ(df->Flush(), 0);
  const std::vector<uint8_t> b = Bytes("five.dat");
  EXPECT_EQ(U32At(b, 0), BmxDataFileMagic);
  EXPECT_EQ(U16At(b, 4), 5);
  EXPECT_EQ(b[6], 5);
  EXPECT_EQ(U32At(b, 7), 1u);
  // The start value 7 of the Id column is the next record id in the header. Records inserted
  // without WriteNewRecordId do not move it.
  EXPECT_EQ(U32At(b, 15), 7u);
  EXPECT_EQ(U16At(b, 23), 1);
  EXPECT_EQ(U16At(b, 25), 2);
  EXPECT_EQ(b[27], 'i');
  // The fixed part ends at 4529, and its last four bytes hold the length of the definition block
  // behind it. Records begin where that block ends.
  const uint32_t length = U32At(b, 4525);
  EXPECT_EQ(df->GetDataStart(), 4529 + int64_t(length));
  EXPECT_EQ(df->GetDataStart() % 8192, 0);
  // The block is at least 11855 bytes long, so even this small definition puts the records at
  // 16384 or later.
  EXPECT_GE(length, 16384u - 4529u);
  // The first object gives up the file before a second one opens it.
  df->Close();
  auto again = Make("five.dat", 5, temNone, u"pw");
  ASSERT_EQ(OpenError(*again), 0);
  uint8_t back[256 * 5];
  again->GetIDIndexVector(back);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 10), std::vector<uint8_t>(vector, vector + 10));
  // The last of the 1280 bytes, which shows that the buffer was filled to its end.
  EXPECT_EQ(back[1279], 0);
}

TEST_F(DataFileTest, RefusesAWrongOrMissingPasswordWithError38) {
  // Each row holds a right and a wrong password that are close to each other. At level 3 the rows
  // change the word alone, the number alone, or put a letter in place of the number; at level 4
  // the protection text differs in case alone.
  struct Case {
    int16_t Level;
    TBmxEncryptionMethod Method;
    const char16_t* Right;
    const char16_t* Wrong;
  } cases[] = {
      {2, temProtection, u"Secret", u"Other"},    {3, temClassic, u"word;777", u"ward;777"},
      {3, temClassic, u"word;777", u"word;778"},  {3, temClassic, u"word;777", u"word;x"},
      {4, temProtection, u"Secret", u"secret"},   {4, temFastEncrypt, u"one", u"two"},
      {4, temBlowfish, u"one", u"two"},           {4, temRijndael, u"one", u""},
      {5, temProtection, u"Secret", u"Secre"},    {5, temClassic, u"a;b", u"a;c"},
      {5, temFastEncrypt, u"one", u"two"},        {5, temBlowfish, u"one", u"two"},
      {5, temRijndael, u"one", u"two"},           {5, temRijndael, u"one", u""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "locked" + std::to_string(++n) + ".dat";
    {
      auto df = Make(name, c.Level, c.Method, c.Right);
      ASSERT_EQ(df->AddColumn("Title", 1, 20, 0, "", u""), 0);
      ASSERT_EQ(df->AddColumn("Amount", 2, 0, 0, "", u""), 0);
      ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
      ASSERT_EQ(df->InsertRecord(MakeRecord(*df, "a plain title", 5).data()), 1);
      ASSERT_EQ(df->Flush(), 0);
    }
    // The level and method of the file are not given, so the refusal has to come from what the
    // header stores.
    auto wrong = Make(name, 5, temNone, c.Wrong);
    EXPECT_EQ(OpenError(*wrong), 38) << name;
    EXPECT_FALSE(wrong->GetIsOpen()) << name;
    // Opening with the right password shows that the 38 came from the password and not from a file
    // that could not be read at all.
    auto right = Make(name, 5, temNone, c.Right);
    EXPECT_EQ(OpenError(*right), 0) << name;
  }
}

// The classic password "Vault;4711" has two uses: the word is kept as a marker in the header, and
// the number keys the cipher of the records.
TEST_F(DataFileTest, ClassicEncryptionOfOldLevelsKeysTheFastCipherWithTheNumber) {
  int64_t dataStart = 0;
  {
    auto df = Make("classic.dat", 3, temClassic, u"Vault;4711");
    ASSERT_EQ(df->AddColumn("Title", 1, 10, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    // Eleven bytes as for any string of 10: the length 5, "hello" and five zeros.
    const std::vector<uint8_t> plain{5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0};
    ASSERT_EQ(df->InsertRecord(plain.data()), 1);
    ASSERT_EQ(df->Flush(), 0);
    // The part before the semicolon, in capitals; the number is not part of it.
    EXPECT_EQ(df->GetProtectionText(), "VAULT");
    dataStart = df->GetDataStart();
  }
  const std::vector<uint8_t> b = Bytes("classic.dat");
  // The marker: "VAULT" reversed and inverted.
  const size_t marker = 18 + 677 + 54;
  ASSERT_EQ(b[marker], 5);
  EXPECT_EQ(b[marker + 1], uint8_t(~'T'));
  EXPECT_EQ(b[marker + 5], uint8_t(~'V'));
  std::vector<uint8_t> record(b.begin() + dataStart, b.begin() + dataStart + 11);
  // A new cipher object that knows nothing but the number deciphers the record, so no other state
  // goes into the key.
  TBmxFastEncryption(4711).DecryptBlock(record.data(), int32_t(record.size()));
  EXPECT_EQ(std::string(record.begin() + 1, record.begin() + 6), "hello");
}

// NewFile must check the password before it creates anything, so that a refusal leaves no file
// behind.
TEST_F(DataFileTest, RefusesAPasswordTheMethodCannotUseWhenCreating) {
  struct Case {
    int16_t Level;
    TBmxEncryptionMethod Method;
    const char16_t* Password;
    // -186 stands for a password the method cannot use, -117 for a method the level does not have.
    // The long text has 43 characters, three more than fit.
    int32_t Result;
  } cases[] = {
      {3, temClassic, u"no semicolon", -186},
      {3, temFastEncrypt, u"pw", -117},
      {5, temBlowfish, u"", -186},
      {5, temClassic, u"no semicolon", -186},
      // The stored protection text holds 40 characters only.
      {5, temProtection, u"a password of more than forty characters...", -186},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "refused" + std::to_string(++n) + ".dat";
    auto df = Make(name, c.Level, c.Method, c.Password);
    ASSERT_EQ(df->AddColumn("A", 2, 0, 0, "", u""), 0);
    EXPECT_EQ(df->NewFile(nullptr, nullptr), c.Result) << name;
    EXPECT_FALSE(Fs.FileExists(Path(name))) << name;
  }
  // The name was refused above and can be used now, because no file was left. A second creation
  // under the same name must answer -72 instead of overwriting the table.
  auto df = Make("refused1.dat", 3, temNone);
  ASSERT_EQ(df->AddColumn("A", 2, 0, 0, "", u""), 0);
  ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  df->Close();
  auto twice = Make("refused1.dat", 3, temNone);
  ASSERT_EQ(twice->AddColumn("A", 2, 0, 0, "", u""), 0);
  EXPECT_EQ(twice->NewFile(nullptr, nullptr), -72);
}

// A level-2 table of three 3-byte records whose header claims far more
// records than the file holds.
class RecordCountRepair : public DataFileTest {
protected:
  // Builds the table, closes it and then changes the count in the raw image, since the class
  // itself would not write a wrong count. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto df = Make("count.dat", 2);
    ASSERT_EQ(df->AddColumn("Code", 1, 2, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i) ASSERT_GT(df->InsertRecord(MakeCode(i).data()), 0);
    ASSERT_EQ(df->Flush(), 0);
    DataStart = df->GetDataStart();
    df->Close();
    std::vector<uint8_t> bytes = Bytes("count.dat");
    // Level 2 keeps its record count at 6.
    PutU32(bytes, 6, 1000000);
    Put("count.dat", bytes);
    // Counts the whole 3-byte records that fit between the header and the end of the file. This
    // may exceed the three inserted, as the file can be longer than its records.
    Whole = int32_t((int64_t(bytes.size()) - DataStart) / 3);
  }
  // The length 2 and two letters that depend on the number: record 2 is MakeCode(1), which holds
  // "bB".
  static std::vector<uint8_t> MakeCode(int i) { return {2, uint8_t('a' + i), uint8_t('A' + i)}; }
  int64_t DataStart = 0;
  int32_t Whole = 0;
};

// Error 134 must come in each open mode. The image is compared after each attempt, so a refused
// open that could have written has to leave the count as it was.
TEST_F(RecordCountRepair, AFileShorterThanItsCountIsRefusedUnlessRepairedAndNeverChangedByTheRefusal) {
  const std::vector<uint8_t> before = Bytes("count.dat");
  struct TMode {
    const char* Name;
    bool ReadOnly, Exclusive;
  } modes[] = {{"read-only", true, false}, {"shared", false, false}, {"exclusive", false, true}};
  for (const TMode& m : modes) {
    auto df = Make("count.dat", 2);
    EXPECT_EQ(OpenError(*df, m.ReadOnly, m.Exclusive), 134) << m.Name;
    EXPECT_FALSE(df->GetIsOpen()) << m.Name;
    EXPECT_EQ(Bytes("count.dat"), before) << m.Name;
  }
  // A file cut inside its records is as short: the records after the cut
  // are never handed out as zeros.
  std::vector<uint8_t> cut = before;
  // The count is right again at 3, which needs 9 bytes, but 7 are left: two whole records and one
  // byte of the third.
  PutU32(cut, 6, 3);
  cut.resize(std::size_t(DataStart) + 7);
  Put("count.dat", cut);
  auto df = Make("count.dat", 2);
  EXPECT_EQ(OpenError(*df, true, false), 134);
}

// Repair mode has to be set before Open. It lowers the count to what the file holds, in memory for
// a read-only open and in the file after a flush for a writable one.
TEST_F(RecordCountRepair, ARepairOpenKeepsTheRecordsTheFileHoldsAndWritesTheirCountWhenItMayWrite) {
  const std::vector<uint8_t> before = Bytes("count.dat");
  {
    auto df = Make("count.dat", 2);
    df->SetRepairMode(true);
    ASSERT_EQ(OpenError(*df, true, false), 0);
    EXPECT_EQ(df->GetRecordCount(), Whole);
    std::vector<uint8_t> record(3);
    ASSERT_EQ(df->ReadRecord(2, record.data()), 0);
    EXPECT_EQ(record, MakeCode(1));
    df->Close();
    // A read-only open corrects the count for its own use and leaves the file alone.
    EXPECT_EQ(Bytes("count.dat"), before) << "read-only";
  }
  // The image still has the wrong count, so the same repair runs again, this time with the right
  // to write.
  auto df = Make("count.dat", 2);
  df->SetRepairMode(true);
  ASSERT_EQ(OpenError(*df, false, false), 0);
  EXPECT_EQ(df->GetRecordCount(), Whole);
  ASSERT_EQ(df->Flush(), 0);
  df->Close();
  EXPECT_EQ(U32At(Bytes("count.dat"), 6), uint32_t(Whole));
}

// Records appended, overwritten and dropped at random against a model, with
// flushes, undos and reopening, through caches of two tiles (pages beyond
// the flushed file leave by being written early, records are read part by
// part) and of none at all, plain and enciphered.
TEST_F(DataFileTest, RecordsAgreeWithAModelThroughFlushesUndosAndReopening) {
  // The cache sizes force different paths: 16 KiB holds two pages of 8 KiB, 0 holds none, and 4096
  // leaves room for many.
  struct Case {
    int32_t CacheKilobytes;
    TBmxEncryptionMethod Method;
    const char16_t* Password;
  } cases[] = {{16, temNone, u""}, {16, temBlowfish, u"blow fish"}, {0, temNone, u""}, {4096, temNone, u""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("cache " + std::to_string(c.CacheKilobytes) + " KiB, method " + std::to_string(int(c.Method)));
    // Must come before Make, so that the storage of client 1 works with this cache size.
    Manager.RegisterClient(1, c.CacheKilobytes);
    const std::string name = "model" + std::to_string(++n) + ".dat";
    std::unique_ptr<TBmxDataFile1> df = Make(name, 5, c.Method, c.Password);
    ASSERT_EQ(df->AddColumn("Title", 1, 90, 0, "", u""), 0);
    ASSERT_EQ(df->AddColumn("Amount", 2, 0, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    // The model is what the table must hold now, and flushed what it held at the last flush. The
    // latter starts empty, so an undo before the first flush expects no records.
    std::vector<std::vector<uint8_t>> model, flushed;
    // A fixed seed for each case makes a failure repeatable, and the step number in the message
    // finds it again.
    std::mt19937 rng(uint32_t(17 + n));
    // Takes the data file by reference, so it goes on working after a reopen has replaced the
    // object. The longest title has 7 + 10 + 69 = 86 characters and fits into the 90 of the
    // column.
    auto record = [&](uint32_t seed) {
      return MakeRecord(*df, "record " + std::to_string(seed) + std::string(seed % 70, char('a' + seed % 26)),
                        int16_t(seed));
    };
    for (int32_t step = 0; step < 3000; ++step) {
      // Out of 20 values, 10 append, 2 append a batch, 4 overwrite, and one each deletes, flushes,
      // undoes and reopens. An empty model always appends, which also keeps the remainders below
      // from dividing by zero.
      const uint32_t op = rng() % 20;
      if (op < 10 || model.empty()) {
        const auto r = record(rng());
        ASSERT_EQ(df->InsertRecord(r.data()), int32_t(model.size()) + 1) << step;
        model.push_back(r);
      } else if (op < 12) {
        // A batch: its records in one buffer, the count written once.
        std::vector<uint8_t> rows;
        // Taken before the loop adds to the model, because InsertRecords returns the number of the
        // first record of the batch.
        const int32_t first = int32_t(model.size()) + 1;
        for (uint32_t k = 1 + rng() % 40; k > 0; --k) {
          model.push_back(record(rng()));
          rows.insert(rows.end(), model.back().begin(), model.back().end());
        }
        ASSERT_EQ(df->InsertRecords(rows.data(), int32_t(rows.size()) / df->GetRecordSize()), first) << step;
      } else if (op < 16) {
        const int32_t at = int32_t(rng() % model.size());
        const auto r = record(rng());
        ASSERT_EQ(df->WriteRecord(at + 1, r.data()), 0) << step;
        model[size_t(at)] = r;
      } else if (op < 17) {
        // Only the last record can be dropped, hence pop_back on the model.
        ASSERT_EQ(df->DeleteRecord(int32_t(model.size())), 0) << step;
        model.pop_back();
      } else if (op < 18) {
        ASSERT_EQ(df->Flush(), 0) << step;
        flushed = model;
      } else if (op < 19) {
        // Undo drops the changes since the last flush. Invalidate then makes the object read the
        // count again instead of keeping the one from before the undo.
        df->Undo();
        df->Invalidate();
        model = flushed;
      } else {
        ASSERT_EQ(df->Flush(), 0) << step;
        flushed = model;
        // The assignment destroys the old object and with it its hold on the file, before the new
        // one opens it exclusively.
        df = Make(name, 5, c.Method, c.Password);
        ASSERT_EQ(OpenError(*df, false, true), 0) << step;
      }
      ASSERT_EQ(df->GetRecordCount(), int32_t(model.size())) << step;
      // Comparing all records at each step would be slow, so it is done every 100 steps and after
      // a flush, an undo or a reopen, where a stale page would show.
      if (step % 100 == 0 || op >= 17) {
        std::vector<uint8_t> got(size_t(df->GetRecordSize()));
        for (size_t i = 0; i < model.size(); ++i) {
          ASSERT_EQ(df->ReadRecord(int32_t(i) + 1, got.data()), 0) << step;
          ASSERT_EQ(got, model[i]) << "record " << i + 1 << ", step " << step;
        }
      }
    }
    // The data file goes first, while its client is still registered with the page manager.
    df.reset();
    Manager.UnregisterClient(1, c.CacheKilobytes);
  }
}

// Follows the count through single operations, both in the object and in the header. On an empty
// table the first, the last and a delete all answer -19, meaning no such record.
TEST_F(DataFileTest, RecordOperationsKeepTheHeaderCount) {
  auto df = Make("ops.dat", 4);
  ASSERT_EQ(df->AddColumn("N", 16, 0, 0, "", u""), 0);
  ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  EXPECT_EQ(df->GetFirstRecordNo(), -19);
  EXPECT_EQ(df->GetLastRecordNo(), -19);
  EXPECT_EQ(df->DeleteRecord(1), -19);
  EXPECT_EQ(df->GetRecordCount(), 0);
  // Reads the count from the file at its level-4 position 10, so it shows a change once that has
  // been flushed.
  const auto count = [&] { return U32At(Bytes("ops.dat"), 10); };
  std::vector<uint8_t> record{1, 0, 0, 0};
  ASSERT_EQ(df->InsertRecord(record.data()), 1);
  ASSERT_EQ(df->Flush(), 0);
  EXPECT_EQ(count(), 1u);
  for (uint8_t v = 2; v <= 3; ++v) {
    record[0] = v;
    ASSERT_EQ(df->InsertRecord(record.data()), v);
  }
  EXPECT_EQ(df->GetNextRecordNo(2), 3);
  // Stepping past either end gives -19 and does not wrap around.
  EXPECT_EQ(df->GetNextRecordNo(3), -19);
  EXPECT_EQ(df->GetPrevRecordNo(1), -19);
  EXPECT_EQ(df->GetPrevRecordNo(3), 2);
  record[0] = 9;
  ASSERT_EQ(df->WriteRecord(2, record.data()), 0);
  // Record numbers start at 1, so 0 is refused.
  EXPECT_EQ(df->WriteRecord(0, record.data()), -3);
  // Deleting drops the last record whatever number is passed.
  ASSERT_EQ(df->DeleteRecord(1), 0);
  ASSERT_EQ(df->Flush(), 0);
  // Of the records 1, 9 and 3 the last one is gone, though 1 was passed. The reads below find 1
  // and 9 still in place.
  EXPECT_EQ(count(), 2u);
  std::vector<uint8_t> back(4);
  ASSERT_EQ(df->ReadRecord(1, back.data()), 0);
  EXPECT_EQ(back[0], 1);
  ASSERT_EQ(df->ReadRecord(2, back.data()), 0);
  EXPECT_EQ(back[0], 9);
  // Two records of 4 bytes behind the header.
  EXPECT_EQ(df->GetStorageSize(), df->GetDataStart() + 8);
  ASSERT_EQ(df->Clear(), 0);
  ASSERT_EQ(df->Flush(), 0);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(df->GetRecordCount(), 0);
}

// Enciphering must not show in the caller's buffer, whether the write succeeds or fails. A caller
// that tried again with an enciphered buffer would store it enciphered twice.
TEST_F(DataFileTest, LeavesTheCallersRecordAsItWasWhenAnEncipheredWriteFails) {
  {
    auto df = Make("cipher.dat", 5, temRijndael, u"key");
    ASSERT_EQ(df->AddColumn("Title", 1, 30000, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    const std::vector<uint8_t> record(size_t(df->GetRecordSize()), 0x41);
    std::vector<uint8_t> buffer = record;
    ASSERT_EQ(df->InsertRecord(buffer.data()), 1);
    EXPECT_EQ(buffer, record);
    // A record far beyond what a page number can address fails to write.
    ASSERT_GT(df->GetRecordSize(), 30000);
    EXPECT_EQ(df->WriteRecord(2147483647, buffer.data()), -3);
    EXPECT_EQ(buffer, record);
    ASSERT_EQ(df->Flush(), 0);
  }
  auto df = Make("cipher.dat", 5, temNone, u"key");
  // Opened read-only to make a write fail by another route than the record number.
  ASSERT_EQ(OpenError(*df, true), 0);
  std::vector<uint8_t> buffer(size_t(df->GetRecordSize()), 0x41);
  const std::vector<uint8_t> record = buffer;
  EXPECT_EQ(df->WriteRecord(1, buffer.data()), -3);  // opened read-only
  EXPECT_EQ(buffer, record);
}

// Each refusal must return a negative code and report the same number once through the callback,
// with the column name as detail.
TEST_F(DataFileTest, AddColumnRefusesWhatTheLevelCannotHold) {
  // The arguments of one AddColumn call and the expected answer. Among them are lengths and types
  // the level cannot hold, bad names, a name taken already but for its case, and a range that is
  // not a number.
  struct Case {
    int16_t Level;
    std::string Name;
    uint8_t Type;
    int32_t Size;
    uint32_t Options;
    std::string Details;
    std::u16string Expression;
    int32_t Result;
  } cases[] = {
      {3, "S", 1, 256, 0, "", u"", -117},
      {4, "S", 1, 32766, 0, "", u"", -117},
      {5, "W", 18, 16383, 0, "", u"", -117},
      {3, "W", 18, 256, 0, "", u"", -117},
      {5, "S", 1, 0, 0, "", u"", -143},
      {5, "X", 22, 0, 0, "", u"", -144},
      {5, "X", 14, 0, 0, "", u"", -144},
      {2, "L", 16, 0, 0, "", u"", -117},
      {3, "E", 2, 0, 0, "", u"Other+1", -117},
      {5, "M", 7, 0, coCalculated, "", u"x", -117},
      {3, "9lives", 2, 0, 0, "", u"", -173},
      {3, "two words", 2, 0, 0, "", u"", -173},
      {5, "", 2, 0, 0, "", u"", -173},
      {5, "existing", 2, 0, 0, "", u"", -71},
      {5, "R", 3, 2, coRangeCheck, "", u"low;10", -70},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto df = Make("cols" + std::to_string(++n) + ".dat", c.Level);
    ASSERT_EQ(df->AddColumn("Existing", 2, 0, 0, "", u""), 0);
    // Drops what earlier cases reported, so that exactly one entry can be expected.
    Errors.clear();
    EXPECT_EQ(df->AddColumn(c.Name, c.Type, c.Size, c.Options, c.Details, c.Expression), c.Result) << n;
    ASSERT_EQ(Errors.size(), 1u) << n;
    EXPECT_EQ(Errors[0].Number, -c.Result) << n;
    EXPECT_EQ(Errors[0].Detail, c.Name) << n;
  }
  auto df = Make("many.dat", 5);
  // A table takes 1000 columns. The next one gets -59 and the count stays at 1000.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(df->AddColumn("C" + std::to_string(i), 4, 0, 0, "", u""), 0);
  EXPECT_EQ(df->AddColumn("One", 4, 0, 0, "", u""), -59);
  EXPECT_EQ(df->GetColumnCount(), 1000);
  auto links = Make("links.dat", 5);
  // Links that are not indexed do not count.
  ASSERT_EQ(links->AddColumn("Free", 10, 0, coNotIndexed, "t", u""), 0);
  // Nine indexed links are accepted and the tenth is refused with -73, though the table already
  // holds a tenth link column that is not indexed.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(links->AddColumn("L" + std::to_string(i), 10, 0, 0, "t", u""), 0);
  EXPECT_EQ(links->AddColumn("Ten", 10, 0, 0, "t", u""), -73);
  auto enums = Make("enums.dat", 5);
  EXPECT_EQ(enums->AddColumn("E", 8, 0, 0, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", u""), -117);
  EXPECT_EQ(enums->GetColumnCount(), 1);  // a late failure keeps the column
}

// A nullable column normally grows by one byte that tells whether a value is present. A memo (type
// 7) keeps its 4 bytes and does not get coUndefFlag.
TEST_F(DataFileTest, GivesNullableColumnsTheirDefinedFlagByte) {
  auto df = Make("null.dat", 5);
  ASSERT_EQ(df->AddColumn("Plain", 16, 0, 0, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Maybe", 16, 0, coMayBeUndef, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Memo", 7, 0, coMayBeUndef, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Name", 1, 20, 0, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Wide", 18, 20, coMayBeUndef, "", u""), 0);
  ASSERT_EQ(df->AddColumn("Long", 1, 300, 0, "", u""), 0);
  TColumnDefinition c;
  ASSERT_TRUE(df->GetTableDef(1, c));
  EXPECT_EQ(c.SizeLessOne + 1, 4);
  ASSERT_TRUE(df->GetTableDef(2, c));
  EXPECT_EQ(c.Options & (coUndefFlag | coMayBeUndef), coUndefFlag | coMayBeUndef);
  EXPECT_EQ(c.SizeLessOne + 1, 5);
  ASSERT_TRUE(df->GetTableDef(3, c));
  EXPECT_EQ(c.Options & (coUndefFlag | coMayBeUndef), coMayBeUndef);
  EXPECT_EQ(c.SizeLessOne + 1, 4);
  ASSERT_TRUE(df->GetTableDef(4, c));
  EXPECT_EQ(GetMaxStringLen(c), 20);
  ASSERT_TRUE(df->GetTableDef(5, c));
  // 20 characters of two bytes make 40; of the other 3 bytes one is the defined flag.
  EXPECT_EQ(c.SizeLessOne + 1, 43);
  EXPECT_EQ(GetMaxStringLen(c), 20);
  ASSERT_TRUE(df->GetTableDef(6, c));
  // A string of 300 needs two length bytes, while the one of 20 above gets by with one.
  EXPECT_EQ(c.SizeLessOne + 1, 302);
  EXPECT_EQ(GetMaxStringLen(c), 300);
  // Columns lie without gaps, so the record takes 379 bytes and the last column starts at 77.
  EXPECT_EQ(df->GetRecordSize(), 4 + 5 + 4 + 21 + 43 + 302);
  EXPECT_EQ(df->GetColumnOffset(6), 4 + 5 + 4 + 21 + 43);
}

// The id counter works on the definition in memory, so no file is created here. It starts at the
// size argument of the type 9 column.
TEST_F(DataFileTest, HandsOutAndTakesBackRecordIds) {
  auto df = Make("ids.dat", 5);
  ASSERT_EQ(df->AddColumn("Id", 9, 100, 0, "", u""), 0);
  std::vector<uint8_t> record(4, 0);
  df->WriteNewRecordId(record.data());
  int32_t id = 0;
  ASSERT_EQ(df->GetRecordId(record.data(), id), 4);
  EXPECT_EQ(id, 100);
  // Gives back the id handed out last, so the next record gets 100 again and no gap is left.
  df->RevokeRecordId(100);
  df->WriteNewRecordId(record.data());
  ASSERT_EQ(df->GetRecordId(record.data(), id), 4);
  EXPECT_EQ(id, 100);
  record = {0xF4, 0x01, 0, 0};  // 500: later ids follow it
  df->AdjustRecordId(record.data());
  record.assign(4, 0);
  df->WriteNewRecordId(record.data());
  ASSERT_EQ(df->GetRecordId(record.data(), id), 4);
  EXPECT_EQ(id, 501);
  auto none = Make("noid.dat", 5);
  // A start value of -1 gives a column without a record id. GetRecordId then answers -1 instead of
  // 4 and sets the id to the smallest 32-bit value.
  ASSERT_EQ(none->AddColumn("Id", 9, -1, 0, "", u""), 0);
  EXPECT_EQ(none->GetRecordId(record.data(), id), -1);
  EXPECT_EQ(id, int32_t(0x80000000u));
  EXPECT_EQ(none->SetRecordId(record.data(), 5), -1);
}

// AddColumn would refuse the second name with -71, so a similar one is created and its letters are
// changed in the image. Open must accept such a table and make the name distinct.
TEST_F(DataFileTest, ReadsOldHeadersAsTheyWereWritten) {
  // Two names equal but for case, written by hand over a created file.
  {
    auto df = Make("dups.dat", 3);
    ASSERT_EQ(df->AddColumn("Name", 2, 0, 0, "", u""), 0);
    ASSERT_EQ(df->AddColumn("Nbme", 2, 0, 0, "", u""), 0);
    // A link to "@" means the table itself and is read back as "dups", the name of the file.
    ASSERT_EQ(df->AddColumn("Self", 10, 0, 0, "@", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  }
  std::vector<uint8_t> bytes = Bytes("dups.dat");
  // The second column starts 54 bytes after the first. Its name has a length byte at 2 and its
  // letters from 3 on, so "Nbme" becomes "NAME".
  const size_t second = 18 + 677 + 54;
  ASSERT_EQ(bytes[second + 3], 'N');
  bytes[second + 4] = 'A';
  bytes[second + 5] = 'M';
  bytes[second + 6] = 'E';
  Put("dups.dat", bytes);
  auto df = Make("dups.dat", 5);
  ASSERT_EQ(OpenError(*df), 0);
  TColumnDefinition c;
  ASSERT_TRUE(df->GetTableDef(2, c));
  EXPECT_EQ(c.Name, "NAME_2");
  ASSERT_TRUE(df->GetTableDef(3, c));
  EXPECT_EQ(c.Name, "Self");
  EXPECT_EQ(c.LinkedTable, "dups");
}

// The level-1 header has room for five index names. NewFile puts the sixth and the seventh into a
// file of the same name ending in .cin, and Open joins both lists in order.
TEST_F(DataFileTest, KeepsLevel1IndexNamesBeyondTheFifthInTheCompanionFile) {
  const std::vector<std::string> names{"i1", "i2", "i3", "i4", "i5", "i6", "i7"};
  {
    auto df = Make("old.dat", 1);
    ASSERT_EQ(df->AddColumn("A", 2, 0, 0, "", u""), 0);
    df->IndexNames() = names;
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  }
  const std::vector<uint8_t> cin = Bytes("old.cin");
  // Names lie 13 bytes apart, a length byte and up to 12 characters. So "i6" starts at 0 and "i7"
  // at 13, with its digit at 15.
  ASSERT_EQ(cin.size(), 130u);
  EXPECT_EQ(cin[0], 2);
  EXPECT_EQ(cin[1], 'i');
  EXPECT_EQ(cin[13], 2);
  EXPECT_EQ(cin[15], '7');
  {
    auto df = Make("old.dat", 5);
    ASSERT_EQ(OpenError(*df), 0);
    EXPECT_EQ(df->IndexNames(), names);
  }
  // A missing companion file is no error: the table opens with the five names from its own header.
  Fs.DeleteFile(Path("old.cin"));
  auto df = Make("old.dat", 5);
  ASSERT_EQ(OpenError(*df), 0);
  EXPECT_EQ(df->IndexNames(), std::vector<std::string>(names.begin(), names.begin() + 5));
}

TEST_F(DataFileTest, KeepsKeysAndConstraintsFromLevel4On) {
  for (int16_t level : {4, 5}) {
    const std::string name = "keys" + std::to_string(level) + ".dat";
    {
      auto df = Make(name, level);
      ASSERT_EQ(df->AddColumn("Id", 16, 0, 0, "", u""), 0);
      ASSERT_EQ(df->AddColumn("Parent", 16, 0, 0, "", u""), 0);
      // Constraints belong to the data file itself, whereas the key lists are handed to NewFile
      // and Open.
      ASSERT_EQ(df->AddConstraint("positive", u"Id > 0"), 0);
      TMrvObjectList keys;
      keys.Add(new TBmxCandidateKeyDef("pk", std::string_view("Id"), true));
      TBmxNamedDefs foreign;
      foreign.Add(std::make_unique<TBmxForeignKeyDef>("fk", std::string_view("Parent"), "other",
                                                      std::string_view("Id"), traCascade, traSetNull));
      ASSERT_EQ(df->NewFile(&keys, &foreign), 0);
    }
    auto df = Make(name, 5);
    TMrvObjectList keys;
    // An entry from before, which Open has to remove: the count of 1 below shows that the list is
    // replaced and not added to.
    keys.Add(new TBmxCandidateKeyDef("stale", std::string_view("x"), false));
    TBmxNamedDefs foreign;
    // Called directly, because OpenError passes null for both lists. An exception would fail the
    // test.
    df->Open(true, false, &keys, &foreign);
    ASSERT_EQ(keys.GetCount(), 1) << level;
    const auto* key = static_cast<const TBmxCandidateKeyDef*>(keys.GetItem(0));
    EXPECT_EQ(key->GetName(), "pk");
    EXPECT_TRUE(key->GetPrimary());
    ASSERT_EQ(key->GetColumnCount(), 1);
    EXPECT_EQ(key->GetColumnName(0), "Id");
    ASSERT_EQ(foreign.GetCount(), 1);
    const auto* fk = static_cast<const TBmxForeignKeyDef*>(foreign.GetNamedDef(0));
    EXPECT_EQ(fk->GetParentTableName(), "other");
    EXPECT_EQ(fk->GetColumnNamesStr(), u"Parent");
    EXPECT_EQ(fk->GetParentColumnNamesStr(), u"Id");
    EXPECT_EQ(fk->GetUpdateAction(), traCascade);
    EXPECT_EQ(fk->GetDeleteAction(), traSetNull);
    ASSERT_EQ(df->GetConstraints().size(), 1u);
    EXPECT_EQ(df->GetConstraints()[0].Name, "positive");
    EXPECT_EQ(df->GetConstraints()[0].Expression, u"Id > 0");
  }
}

// Damaged images: each must give a clean engine error, never a crash.
TEST_F(DataFileTest, RefusesDamagedHeadersWithEngineErrors) {
  {
    auto df = Make("good2.dat", 2);
    ASSERT_EQ(df->AddColumn("Text", 1, 10, 0, "", u""), 0);
    ASSERT_EQ(df->AddColumn("Memo", 7, 0, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  }
  {
    // Encrypted, so that its header holds a check string that one of the cases can damage.
    auto df = Make("good5.dat", 5, temFastEncrypt, u"k");
    ASSERT_EQ(df->AddColumn("Text", 1, 10, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  }
  {
    auto df = Make("number4.dat", 4);
    ASSERT_EQ(df->AddColumn("Num", 16, 0, 0, "", u""), 0);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
  }
  const std::vector<uint8_t> two = Bytes("good2.dat");
  const std::vector<uint8_t> five = Bytes("good5.dat");
  const std::vector<uint8_t> number = Bytes("number4.dat");
  // The column's options follow its counted name, image size and type.
  const auto numberOptions = [](std::vector<uint8_t>& b) -> uint8_t& {
    const uint8_t name[] = {3, 0, 'N', 'u', 'm'};
    const auto at = std::search(b.begin(), b.end(), std::begin(name), std::end(name));
    return *(at + 8);
  };
  struct Case {
    const char* What;
    const std::vector<uint8_t>* Base;
    // Changes its argument in place. It gets a copy of the base image, so damage does not add up
    // from case to case.
    std::function<void(std::vector<uint8_t>&)> Damage;
    // 134 marks a damaged header, 124 a memo column of the wrong size and 38 a password check that
    // fails.
    int Error;
  } cases[] = {
      {"level-1 image of 8 bytes with no columns", &two, [](auto& b) { b = {5, 0, 0, 0, 1, 0, 0, 0}; }, 134},
      {"level above 5", &two, [](auto& b) { PutU16(b, 4, 6); }, 134},
      {"level 1 with a magic", &two, [](auto& b) { PutU16(b, 4, 1); }, 134},
      {"no columns", &two, [](auto& b) { PutU16(b, 12, 0); }, 134},
      {"1001 columns", &two, [](auto& b) { PutU16(b, 12, 1001); }, 134},
      {"columns beyond the file", &two, [](auto& b) { PutU16(b, 12, 999); }, 134},
      {"record size 0", &two, [](auto& b) { PutU16(b, 10, 0); }, 134},
      {"record size 32768", &two, [](auto& b) { PutU16(b, 10, 32768); }, 134},
      {"record size below its columns", &two, [](auto& b) { PutU16(b, 10, 5); }, 134},
      {"memo of the wrong size", &two, [](auto& b) { b[691 + 46 + 43] = 7; }, 124},
      {"level-5 block beyond the file", &five, [](auto& b) { PutU32(b, 4525, 0x7FFFFFF0); }, 134},
      {"level-5 unknown encryption", &five, [](auto& b) { b[6] = 9; }, 134},
      {"level-5 check string", &five, [](auto& b) { b[4529 + 12] ^= 0x55; }, 38},
      {"truncated level 5", &five, [](auto& b) { b.resize(4600); }, 134},
      // Headers that end past the file: what lies beyond would read as zeros.
      {"level-1 image of 7 bytes", &two, [](auto& b) { b = {0, 0, 0, 0, 0, 0x20, 0x0A}; }, 134},
      {"level-2 header cut after its column count", &two, [](auto& b) { b.resize(14); }, 134},
      {"a defined-flag byte on a number whose image holds only the number", &number,
       [&](auto& b) { numberOptions(b) |= 8; }, 134},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = *c.Base;
    c.Damage(bytes);
    Put("damaged.dat", bytes);
    // The password is the right one for the encrypted image, so 38 can only come from the damaged
    // check string.
    auto df = Make("damaged.dat", 5, temNone, u"k");
    EXPECT_EQ(OpenError(*df), c.Error) << c.What;
    EXPECT_FALSE(df->GetIsOpen()) << c.What;
  }
  auto missing = Make("missing.dat", 5);
  // A file that does not exist has a number of its own, different from that of a damaged one.
  EXPECT_EQ(OpenError(*missing), 37);
}

// Either outcome is accepted for a damaged image: it opens and can be read, or it is refused with
// an engine error. Anything else, such as another exception, fails.
TEST_F(DataFileTest, SurvivesRandomlyDamagedImagesOfEveryLevel) {
  std::vector<std::vector<uint8_t>> images;
  for (int16_t level = 1; level <= 5; ++level) {
    const std::string name = "seed" + std::to_string(level) + ".dat";
    auto df = Make(name, level);
    DefineColumns(*df);
    ASSERT_EQ(df->NewFile(nullptr, nullptr), 0);
    ASSERT_EQ(df->InsertRecord(MakeRecord(*df, "seed", 1).data()), 1);
    ASSERT_EQ(df->Flush(), 0);
    df->Close();
    images.push_back(Bytes(name));
  }
  // A constant seed gives the same damage in each run.
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = images[size_t(round) % images.size()];
    // Keeps the damage within the first 4729 bytes, where the definitions are, instead of spending
    // it on record data.
    const size_t header = std::min<size_t>(bytes.size(), 4529 + 200);
    for (int flips = 0; flips < 4; ++flips) bytes[random() % header] = uint8_t(random());
    // Every third round also cuts the image, possibly down to nothing. As 3 and 5 have no common
    // factor, each level gets its share of cuts.
    if (round % 3 == 0) bytes.resize(random() % bytes.size());
    Put("random.dat", bytes);
    auto df = Make("random.dat", 5);
    try {
      df->Open(true, false, nullptr, nullptr);
      std::vector<uint8_t> record(size_t(df->GetRecordSize()));
      // The count and the record size come from a header that may be wrong, so at most five
      // records are read. Their results are ignored, because an error code is as good an answer as
      // a record.
      for (int32_t n = 1; n <= std::min(df->GetRecordCount(), 5); ++n) df->ReadRecord(n, record.data());
    } catch (const EBmxEngine&) {
      // A failed Open must not leave the object half open.
      EXPECT_FALSE(df->GetIsOpen());
    }
  }
}

}  // namespace
}  // namespace brenmox

namespace brenmox {
namespace {

// Appends that keep the record count in memory until the end of their run
// leave the same file as appends that write it one by one: the same bytes
// after every flush and after an undo, and on the disk before a flush the
// count of the last flush, also in a file that holds bytes beyond its
// records (the early writes of a killed writer) when the run starts.
TEST_F(DataFileTest, AppendsKeepingTheSizeLeaveTheFileOfAppendsOneByOne) {
  struct Case {
    int32_t CacheKilobytes;
    TBmxEncryptionMethod Method;
    const char16_t* Password;
    // Bytes put behind the records before the run: once three pages and a part, once five whole
    // pages.
    int32_t TailBytes;
  } cases[] = {{16, temNone, u"", 0},
               {16, temBlowfish, u"blow fish", 0},
               {0, temNone, u"", 0},
               {4096, temNone, u"", 0},
               {4096, temNone, u"", 3 * 8192 + 100},
               {16, temNone, u"", 5 * 8192}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("cache " + std::to_string(c.CacheKilobytes) + " KiB, method " + std::to_string(int(c.Method)) +
                 ", tail " + std::to_string(c.TailBytes));
    Manager.RegisterClient(1, c.CacheKilobytes);
    ++n;
    const std::string oneName = "one" + std::to_string(n) + ".dat", keptName = "kept" + std::to_string(n) + ".dat";
    std::unique_ptr<TBmxDataFile1> one = Make(oneName, 5, c.Method, c.Password);
    ASSERT_EQ(one->AddColumn("Title", 1, 90, 0, "", u""), 0);
    ASSERT_EQ(one->AddColumn("Amount", 2, 0, 0, "", u""), 0);
    ASSERT_EQ(one->NewFile(nullptr, nullptr), 0);
    std::mt19937 rng(uint32_t(29 + n));
    // Both files have the same columns, so records built with the layout of one fit the other.
    const auto record = [&](uint32_t seed) {
      return MakeRecord(*one, "record " + std::to_string(seed) + std::string(seed % 70, char('a' + seed % 26)),
                        int16_t(seed));
    };
    for (int i = 0; i < 40; ++i) ASSERT_GT(one->InsertRecord(record(rng()).data()), 0);
    ASSERT_EQ(one->Flush(), 0);
    // Closes the file before Put deletes and rewrites it.
    one.reset();
    // The same file twice, with what a writer killed after early writes
    // leaves beyond the records.
    std::vector<uint8_t> start = Bytes(oneName);
    // A pattern from 0xA0 to 0xBE that is never zero, so leftover bytes taken for fresh zeros
    // would make the files differ.
    for (int32_t i = 0; i < c.TailBytes; ++i) start.push_back(uint8_t(0xA0 + i % 31));
    Put(oneName, start);
    Put(keptName, start);
    const auto open = [&](const std::string& name) {
      std::unique_ptr<TBmxDataFile1> df = Make(name, 5, c.Method, c.Password);
      EXPECT_EQ(OpenError(*df, false, true), 0);
      return df;
    };
    one = open(oneName);
    std::unique_ptr<TBmxDataFile1> kept = open(keptName);
    const auto diskCount = [&](const std::string& name) { return U32At(Bytes(name), 7); };
    // The count that the disk must show until the next flush, whatever happens in memory.
    uint32_t flushedCount = uint32_t(kept->GetRecordCount());
    for (int32_t step = 0; step < 1500; ++step) {
      // Out of 24 values half append, the one place where the two files are treated differently.
      // The other operations run on both, many of them while a count is still being kept.
      const uint32_t op = rng() % 24;
      if (op < 12) {
        const auto r = record(rng());
        const int32_t number = one->InsertRecord(r.data());
        ASSERT_GT(number, 0) << step;
        ASSERT_EQ(kept->InsertRecordKeepingSize(r.data()), number) << step;
      } else if (op < 14) {
        // Ends a run of appends by moving the kept count into the header in the cache. It is no
        // flush: the check at the end of the step still expects the old count on the disk.
        ASSERT_EQ(kept->WriteKeptSize(), 0) << step;
        EXPECT_FALSE(kept->HasKeptSize()) << step;
      } else if (op < 15) {
        std::vector<uint8_t> rows;
        for (uint32_t k = 1 + rng() % 20; k > 0; --k) {
          const auto r = record(rng());
          rows.insert(rows.end(), r.begin(), r.end());
        }
        const int32_t count = int32_t(rows.size()) / one->GetRecordSize();
        // A batch may follow appends whose count is still in memory, so it has to go on from that
        // count and not from the one in the header.
        const int32_t first = one->InsertRecords(rows.data(), count);
        ASSERT_GT(first, 0) << step;
        ASSERT_EQ(kept->InsertRecords(rows.data(), count), first) << step;
      } else if (op < 18) {
        // Never divides by zero: the table starts with 40 records, and the delete below needs more
        // than one.
        const int32_t at = 1 + int32_t(rng() % uint32_t(one->GetRecordCount()));
        const auto r = record(rng());
        ASSERT_EQ(one->WriteRecord(at, r.data()), 0) << step;
        ASSERT_EQ(kept->WriteRecord(at, r.data()), 0) << step;
      } else if (op < 19 && one->GetRecordCount() > 1) {
        ASSERT_EQ(one->DeleteRecord(one->GetRecordCount()), 0) << step;
        ASSERT_EQ(kept->DeleteRecord(kept->GetRecordCount()), 0) << step;
      } else if (op < 21) {
        ASSERT_EQ(one->Flush(), 0) << step;
        ASSERT_EQ(kept->Flush(), 0) << step;
        // Compares the whole files, including the bytes beyond the records.
        ASSERT_EQ(Bytes(keptName), Bytes(oneName)) << step;
        flushedCount = uint32_t(kept->GetRecordCount());
      } else if (op < 22) {
        // The undo must also drop a count that is only kept in memory, or Invalidate would write
        // it back.
        for (TBmxDataFile1* df : {one.get(), kept.get()}) {
          df->Undo();
          df->Invalidate();
        }
        ASSERT_EQ(Bytes(keptName), Bytes(oneName)) << step;
      } else if (op < 23) {
        // A refresh reads the count back: the kept one first goes to the
        // header, as each append wrote it.
        one->Invalidate();
        kept->Invalidate();
        EXPECT_FALSE(kept->HasKeptSize()) << step;
      } else {
        ASSERT_EQ(one->Flush(), 0) << step;
        ASSERT_EQ(kept->Flush(), 0) << step;
        flushedCount = uint32_t(kept->GetRecordCount());
        one = open(oneName);
        kept = open(keptName);
      }
      ASSERT_EQ(kept->GetRecordCount(), one->GetRecordCount()) << step;
      // Runs at each step. Under a small cache record pages may reach the disk early, but the
      // header must not show a count that was never flushed.
      ASSERT_EQ(diskCount(keptName), flushedCount) << step;
      // The records are read through both objects, which also covers changes that are still in the
      // cache.
      if (step % 100 == 0) {
        std::vector<uint8_t> a(size_t(one->GetRecordSize())), b(a.size());
        for (int32_t i = 1; i <= one->GetRecordCount(); ++i) {
          ASSERT_EQ(one->ReadRecord(i, a.data()), 0) << step;
          ASSERT_EQ(kept->ReadRecord(i, b.data()), 0) << step;
          ASSERT_EQ(a, b) << "record " << i << ", step " << step;
        }
      }
    }
    ASSERT_EQ(one->Flush(), 0);
    ASSERT_EQ(kept->Flush(), 0);
    EXPECT_EQ(Bytes(keptName), Bytes(oneName));
    // Both files let go of client 1 before it is unregistered.
    one.reset();
    kept.reset();
    Manager.UnregisterClient(1, c.CacheKilobytes);
  }
}

}  // namespace
}  // namespace brenmox
