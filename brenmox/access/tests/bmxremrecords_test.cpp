/*
 * Checks the codecs that turn records in memory into wire bytes and back, without any session or
 * pipe. The tests build a record with a codec's Create in zeroed storage, pass it through Read and
 * Write, and compare whole byte arrays, so a wrong offset, width or byte order shows as a
 * difference. One test feeds a byte pattern through the codecs, one compares them with offsets and
 * bytes written out by hand, and the last ties the codec table to the record sizes named in the
 * command table. A new record needs a codec and a hand-written case here.
 */
#include "brenmox/access/bmxremrecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "brenmox/access/bmxremcodec.h"
#include "brenmox/access/brenmox.h"

namespace brenmox::bmxremote {
namespace {

// Searches the codec table by name and throws when nothing matches, so a misspelled name in a test
// case ends that test instead of passing quietly.
const TRecordCodec& Codec(const std::string& name) {
  for (const TRecordCodec& c : RecordCodecs())
    if (name == c.Name) return c;
  throw std::runtime_error("no record " + name);
}

// Record storage with room for the largest record.
struct TRecStorage {
  // The alignment to 8 suits records with a 64-bit field, such as Capacity in TIndexInfoBlock.
  // Declare it with {}: the tests rely on zeroed bytes wherever a codec writes nothing.
  alignas(8) uint8_t Bytes[4096];
};

// Every byte of the wire differs from its neighbours, so every field holds
// values of its own and a field read from or written to the wrong offset,
// in the wrong order or with the wrong width shows.
TEST(RemoteRecords, EveryRecordRoundTripsFieldByField) {
  for (const TRecordCodec& c : RecordCodecs()) {
    SCOPED_TRACE(c.Name);
    // The memcmp below reads WireSize bytes out of the record, so the wire form must not be longer
    // than the record itself.
    ASSERT_LE(c.WireSize, c.Size);
    std::vector<uint8_t> wire(c.WireSize);
    // Neighbours differ by 7 or 8, and i >> 8 keeps the pattern from repeating after 256 bytes:
    // byte 0 is 3, byte 1 is 10, byte 256 is 4.
    for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = uint8_t(i * 7 + 3 + (i >> 8));
    TRecStorage a{}, b{};
    void* first = c.Create(a.Bytes);
    c.Read(wire.data(), first);
    // Filled with 0xEE, so a byte that Write skips does not pass for a written zero.
    std::vector<uint8_t> again(c.WireSize, 0xEE);
    c.Write(first, again.data());
    EXPECT_EQ(again, wire);
    // On this little-endian machine the wire is the record's packed memory,
    // as it travelled when records were sent as copies.
    EXPECT_EQ(std::memcmp(first, wire.data(), c.WireSize), 0);
    void* second = c.Create(b.Bytes);
    c.Read(again.data(), second);
    // Compares the full Size, beyond WireSize too. Bytes that do not travel match because both
    // records start in zeroed storage.
    EXPECT_EQ(std::memcmp(first, second, c.Size), 0);
  }
}

// One record of each kind with a value set in its fields, against the bytes
// written out by hand: (offset, bytes) over a wire of zeros.
struct TExpectedRecord {
  const char* Name;
  // Receives the pointer that Create returned for Name and casts it, so the type in the cast must
  // be the one that Name stands for.
  std::function<void(void*)> Fill;
  // Each pair gives a start offset and the bytes that follow from there. Bytes not listed are
  // expected to be zero, which also proves that fields left alone stay zero.
  std::vector<std::pair<std::size_t, std::vector<uint8_t>>> Bytes;
};

TEST(RemoteRecords, FieldsSitAtTheirStatedOffsetsLittleEndian) {
  const std::vector<TExpectedRecord> cases = {
      {"TBmxTableInfo",
       [](void* p) {
         auto& r = *static_cast<TBmxTableInfo*>(p);
         r.TableName[0] = 'T';
         r.TableName[255] = 'z';
         r.TableLevel = 0x0405;
         r.LangDriver[3] = 'L';
         r.EncryptionMethod = 1;
         r.Fill = 0x99;
         // Setting the last element of an array pins its length: TableName[255] is at offset 255,
         // so TableLevel begins at 256, LangDriver[3] falls on 261, and -2 in Capacity fills 264
         // to 267 as FE FF FF FF.
         r.Capacity = -2;
       },
       {{0, {'T'}}, {255, {'z', 0x05, 0x04, 0, 0, 0, 'L', 1, 0x99, 0xFE, 0xFF, 0xFF, 0xFF}}}},
      {"TBmxFieldSpec",
       [](void* p) {
         auto& r = *static_cast<TBmxFieldSpec*>(p);
         r.FieldNo = 0x0102;
         r.Name[0] = 'A';
         r.Name[40] = 'Z';
         r.Options = 0x83;
         r.Expression[0] = 'x';
         r.Specification[0] = 'y';
         r.Specification[255] = 'q';
         r.DataType = -2;
         r.Fill[0] = 0x11;
         r.Fill[1] = 0x22;
         r.Size = 0x0A0B0C0D;
         r.Offset = 0x1234;
         r.Length = 0x5678;
       },
       {{0, {0x02, 0x01, 'A'}},
        {42, {'Z', 0x83, 'x'}},
        {300, {'y'}},
        {555, {'q', 0xFE, 0xFF, 0x11, 0x22, 0x0D, 0x0C, 0x0B, 0x0A, 0x34, 0x12, 0x78, 0x56}}}},
      {"TBmxKeySpec",
       [](void* p) {
         auto& r = *static_cast<TBmxKeySpec*>(p);
         r.Primary = 1;
         r.Name[0] = 'K';
         r.Name[40] = 'k';
         r.Definition[0] = 'D';
         r.Definition[255] = 'd';
       },
       {{0, {1, 'K'}}, {41, {'k', 'D'}}, {297, {'d'}}}},
      {"TBmxCheckSpec",
       [](void* p) {
         auto& r = *static_cast<TBmxCheckSpec*>(p);
         r.Reserved[0] = 0x31;
         r.Reserved[1] = 0x32;
         r.Name[0] = 'C';
         r.Fill = 0x7E;
         r.Condition[0] = 0x263A;
         r.Condition[255] = u'w';
       },
       {{0, {0x31, 0x32, 'C'}}, {43, {0x7E, 0x3A, 0x26}}, {554, {'w', 0}}}},
      {"TBmxIntegrityRuleSpec",
       [](void* p) {
         auto& r = *static_cast<TBmxIntegrityRuleSpec*>(p);
         r.Name[0] = 'N';
         r.ParentTable[0] = 'P';
         r.ParentTable[44] = 'p';
         r.ParentColumns[0] = 'a';
         r.ChildColumns[0] = 'c';
         r.ChildColumns[255] = 'e';
         r.UpdateActionCopy = 0x0102;
         r.UpdateAction = 3;
         r.DeleteAction = 0x0201;
       },
       {{0, {'N'}}, {41, {'P'}}, {85, {'p', 'a'}}, {342, {'c'}}, {597, {'e', 0x02, 0x01, 3, 0, 0x01, 0x02}}}},
      {"TBmxNetParams",
       [](void* p) {
         auto& r = *static_cast<TBmxNetParams*>(p);
         r.NetMode[256] = 'm';
         r.PrivateDir[0] = '/';
         r.Fill1[2] = 0xF1;
         r.ConnectionId = 0x01020304;
         r.ConnectionName[0] = 'n';
         r.NetInfo[256] = 'i';
         r.Fill2[1] = 0xF2;
       },
       {{256, {'m', '/'}}, {387, {0xF1, 0x04, 0x03, 0x02, 0x01, 'n'}}, {689, {'i', 0, 0xF2}}}},
      {"TBmxDatabaseInfo",
       [](void* p) {
         auto& r = *static_cast<TBmxDatabaseInfo*>(p);
         r.ManagementLevel = 0x0102;
         r.EncryptionMethod = -1;
       },
       {{0, {0x02, 0x01, 0xFF, 0xFF}}}},
      {"TBmxRltnInfo",
       [](void* p) {
         auto& r = *static_cast<TBmxRltnInfo*>(p);
         r.RecordCount = 0x01020304;
         r.ColumnCount = 0x0506;
         r.RecordSize = 0x0708;
         r.DataSize = 0x090A0B0C;
         r.TotalSize = -3;
         r.TableState = 0xA1;
         r.BlobFileState = 0xA2;
         r.Fill[0] = 0xA3;  // not on the wire
       },
       {{0, {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x0C, 0x0B, 0x0A, 0x09, 0xFD, 0xFF, 0xFF, 0xFF,
             0xA1, 0xA2}}}},
      {"TIndexInfoBlock",
       [](void* p) {
         auto& r = *static_cast<TIndexInfoBlock*>(p);
         r.IndexName[143] = 'I';
         r.KeyLength = 0x0102;
         r.Order = 0x0304;
         r.Height = 0x0506;
         // Capacity begins at offset 150, which is no multiple of 8: the layout is packed, and
         // padding before this field would move it and PageSize.
         r.Capacity = 0x1112131415161718;
         r.PageSize = 0x21222324;
       },
       {{143, {'I', 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24,
               0x23, 0x22, 0x21}}}},
      {"TBmxFullTextDefinition",
       [](void* p) {
         auto& r = *static_cast<TBmxFullTextDefinition*>(p);
         r.WordTable[0] = 0x0102;
         r.RelationColumn[0] = u'R';
         r.Columns[0] = u'C';
         r.WordChars[0] = u'W';
         r.StopWordFile[0] = u'S';
         r.CountColumn[40] = 0x0A0B;
         r.Limit1 = 0x11121314;
         r.Limit2 = 0x21222324;
         // The options travel in the order 1, 2, 4, 5, 3, at offsets 1800 to 1804. Distinct values
         // make a swap visible.
         r.Option1 = 1;
         r.Option2 = 2;
         r.Option4 = 4;
         r.Option5 = 5;
         r.Option3 = 3;
         r.Fill[2] = 0xF3;
         r.Result1 = 0x31323334;
         r.Result2 = 0x41424344;
         r.Result3 = -1;
       },
       {{0, {0x02, 0x01}},
        {90, {'R', 0}},
        {172, {'C', 0}},
        {684, {'W', 0}},
        {1196, {'S', 0}},
        {1790, {0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 1, 2, 4, 5, 3, 0, 0, 0xF3,
                0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0xFF, 0xFF, 0xFF, 0xFF}}}},
      {"TBmxFullTextIndexSpec",
       [](void* p) {
         auto& r = *static_cast<TBmxFullTextIndexSpec*>(p);
         r.Name[40] = 'n';
         r.Columns[0] = 'c';
         r.Columns[1023] = 'C';
         r.Dictionary[0] = 'd';
         r.Dictionary[40] = 'D';
       },
       {{40, {'n', 'c'}}, {1064, {'C', 'd'}}, {1105, {'D'}}}},
      {"TBmxFullTextSearch",
       [](void* p) {
         auto& r = *static_cast<TBmxFullTextSearch*>(p);
         r.WordTable[44] = 0x0102;
         r.RelationTables[0] = u'r';
         r.SearchText[0] = 0x0304;
         r.SearchText[255] = u's';
       },
       {{88, {0x02, 0x01, 'r', 0}}, {602, {0x04, 0x03}}, {1112, {'s', 0}}}},
  };
  // Fails when a codec is added without a case here.
  ASSERT_EQ(cases.size(), RecordCodecs().size());
  for (const TExpectedRecord& e : cases) {
    SCOPED_TRACE(e.Name);
    const TRecordCodec& c = Codec(e.Name);
    TRecStorage s{}, back{};
    void* record = c.Create(s.Bytes);
    e.Fill(record);
    // Starts from zeros and lays the listed bytes over them; at() throws if a listed offset lies
    // past the wire size.
    std::vector<uint8_t> expected(c.WireSize, 0);
    for (const auto& patch : e.Bytes)
      for (std::size_t i = 0; i < patch.second.size(); ++i) expected.at(patch.first + i) = patch.second[i];
    std::vector<uint8_t> wire(c.WireSize, 0xEE);
    c.Write(record, wire.data());
    EXPECT_EQ(wire, expected);
    // Tests Read on the hand-written bytes. The result is written out again rather than compared
    // in memory, because the Fill byte set in TBmxRltnInfo does not travel and the two records
    // would differ there.
    void* read = c.Create(back.Bytes);
    c.Read(expected.data(), read);
    std::vector<uint8_t> rewritten(c.WireSize, 0xEE);
    c.Write(read, rewritten.data());
    EXPECT_EQ(rewritten, expected);
  }
}

// Every record-sized block of the command table has its record, so that no
// record travels as a copy of its memory.
TEST(RemoteRecords, EveryRecordBlockOfTheCommandTableIsKnown) {
  // Matches Blk, Blk> or Recs, then one or more numbers, then the element size after #. From a
  // text like Blk:2:#568 it captures 568.
  const std::regex block(R"((?:Blk>?|Recs)(?::\d+)+:#(\d+))");
  std::vector<std::size_t> sizes;
  for (const TCommandRow& row : CommandRows())
    for (const std::string& text : {std::string(row.Request), std::string(row.Reply)})
      for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        const std::size_t size = std::stoul((*it)[1].str());
        // Elements of one byte have no fields or byte order to convert, so they need no codec.
        if (size > 1) {
          EXPECT_NE(FindRecordCodec(size), nullptr) << row.Function << " " << size;
          sizes.push_back(size);
        }
      }
  // Without this check the test would pass with nothing tested if the pattern stopped matching the
  // table's texts.
  EXPECT_FALSE(sizes.empty());
  // Lookup goes by wire size alone, so no two records may share one: the second would be found as
  // the first.
  for (const TRecordCodec& c : RecordCodecs()) EXPECT_EQ(FindRecordCodec(c.WireSize), &c) << c.Name;
}

}  // namespace
}  // namespace brenmox::bmxremote
