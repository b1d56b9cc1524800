// The field manager: record forms on disk and in memory, record comparison,
// default values, autoincrement sequences and their stored block.

#include "valdrin/storage/vldfieldmanager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldservices.h"
#include "valdrin/foundation/vldvariant.h"
#include "valdrin/storage/tests/vldtestsession.h"

namespace valdrin {
namespace {

using testing::TTestSession;

// Turns a raise into a value that EXPECT_EQ can compare. 0 means that nothing was raised, so a
// test expecting a code also fails when the action merely succeeds. An exception of another type
// is not caught here and leaves the test body.
int32_t CodeOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EVldException& e) {
    return e.GetNativeError();
  }
  return 0;
}

// Works like CodeOf, but yields the full text, which pins the field name and the native error
// number together. An empty string means that nothing was raised.
std::string MessageOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EVldException& e) {
    return e.what();
  }
  return {};
}

// Appends a definition and hands back a reference to it, so that a caller can set its default or
// its autoincrement settings. Do that before calling Layout, which takes the sequences' starting
// values from the definitions.
TVldFieldDef& AddField(TVldBaseFieldManager& Manager, const std::string& Name, TVldAdvancedFieldType Type,
                       int32_t Size = 0) {
  TVldFieldDef& def = *Manager.GetFieldDefs().AddCreated();
  def.Name = Name;
  // The count already includes the new definition, so the first field gets 101, the second 102,
  // and so on.
  def.ObjectID = Manager.GetFieldDefs().GetCount() + 100;
  def.SetFieldDefDataType(Type, Size);
  return def;
}

// Has to run after the last AddField and after the autoincrement settings are made: offsets come
// from the sizes of all fields, and each sequence starts from its field's AutoincInitialValue at
// this moment.
void Layout(TVldBaseFieldManager& Manager) {
  Manager.RecalcFieldOffsets();
  Manager.InitLastAutoIncValues();
}

// --- Record forms -------------------------------------------------------------------

// ID integer, NAME string(3), PHOTO blob, WHEN datetime: the null bitmap takes
// one byte; in memory the BLOB holds 10 bytes, on disk its 6-byte address.
class RecordForms : public ::testing::Test {
protected:
  // The order of these calls fixes the field numbers the tests use: 0 is ID, 1 NAME, 2 PHOTO and 3
  // WHEN. The literal sizes and offsets further down depend on it too.
  RecordForms() : Manager(nullptr) {
    AddField(Manager, "ID", aftInteger);
    AddField(Manager, "NAME", aftString, 3);
    AddField(Manager, "PHOTO", aftBlob);
    AddField(Manager, "WHEN", aftDateTime);
    Layout(Manager);
  }

  TVldBaseFieldManager Manager;
};

TEST_F(RecordForms, LaysOutBothFormsBehindTheNullBitmap) {
  const TVldFieldDefs& defs = Manager.GetFieldDefs();
  // Offsets worked out by hand: 1 flag byte, then 4, 4 (3 + terminator), 10 / 6, 8.
  EXPECT_EQ(defs.GetMemoryRecordBufferSize(), 1 + 4 + 4 + 10 + 8);
  // The totals are 23 bytes on disk and 27 in memory; the tests below use both as plain numbers.
  // The difference of 4 is the part of PHOTO that exists in memory alone.
  EXPECT_EQ(defs.GetDiskRecordBufferSize(), 1 + 4 + 4 + 6 + 8);
  // WHEN is the field behind the BLOB, so its place shows that the two forms part ways: 1 + 4 + 4
  // + 10 = 19 in memory, 1 + 4 + 4 + 6 = 15 on disk.
  EXPECT_EQ(defs.GetFieldDef(3)->MemoryOffset, 19);
  EXPECT_EQ(defs.GetFieldDef(3)->DiskOffset, 15);
}

TEST_F(RecordForms, DiskRecordRoundTripsByteForByte) {
  // A disk record as a record page holds it: NAME null, the rest set.
  const std::vector<uint8_t> disk = {
      0x02,                                            // null bitmap: field 1
      0x2A, 0x00, 0x00, 0x00,                          // ID 42
      0x00, 0x00, 0x00, 0x00,                          // NAME (null)
      0x07, 0x00, 0x00, 0x00, 0x03, 0x00,              // PHOTO page 7, item 3
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // WHEN
  };
  // The 0xCC filler makes a byte the conversion forgets to write stand out, above all the four
  // behind PHOTO's address, which have to become zero.
  std::vector<uint8_t> mem(27, 0xCC);
  Manager.DiskRecordBufferToMemRecordBuffer(disk.data(), static_cast<int32_t>(disk.size()), mem.data(),
                                            static_cast<int32_t>(mem.size()));
  const std::vector<uint8_t> expectedMem = {
      0x02, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // bitmap, ID, NAME
      0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  // PHOTO: 6 bytes, 4 zeroed
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
  };
  EXPECT_EQ(mem, expectedMem);

  // Three bytes more than the record needs: a larger target is accepted, and the filler behind
  // byte 23 reveals a write that runs too far.
  std::vector<uint8_t> back(disk.size() + 3, 0xCC);
  Manager.MemRecordBufferToDiskRecordBuffer(mem.data(), static_cast<int32_t>(mem.size()), back.data(),
                                            static_cast<int32_t>(back.size()));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(disk.size())), disk);
  EXPECT_EQ(back[disk.size()], 0xCC) << "nothing written past the disk record";
}

TEST_F(RecordForms, TextThatLostItsTerminatorOnDiskEndsInsideItsField) {
  std::vector<uint8_t> disk(24, 0);
  // NAME starts at 5, behind the flag byte and ID, and takes bytes 5 to 8. All four now hold
  // letters, so the conversion itself has to put a zero at mem[8]; otherwise the string would run
  // on into PHOTO.
  std::memcpy(&disk[5], "ABCD", 4);  // NAME holds 3 characters and a terminator
  std::vector<uint8_t> mem(27);
  Manager.DiskRecordBufferToMemRecordBuffer(disk.data(), 24, mem.data(), 27);
  EXPECT_STREQ(reinterpret_cast<const char*>(&mem[5]), "ABC");
}

TEST_F(RecordForms, DamagedLayoutsRaiseBeforeAnyByteIsCopied) {
  // Damage changes the definitions after they were laid out; DiskSize and MemSize are the buffer
  // sizes passed to the conversion. An intact layout needs 23 and 27.
  struct Case {
    const char* Name;
    std::function<void(TVldFieldDefs&)> Damage;
    int32_t DiskSize;
    int32_t MemSize;
  };
  // Each row breaks one rule. With the disk offset at 20, for instance, the 8 bytes of WHEN would
  // end at 28, beyond the 23 of the record; with an offset of 0, ID would overlap the flag byte.
  const std::vector<Case> table = {
      {"disk buffer shorter than its record", [](TVldFieldDefs&) {}, 22, 27},
      {"memory buffer shorter than its record", [](TVldFieldDefs&) {}, 23, 26},
      {"disk offset past the record", [](TVldFieldDefs& d) { d.GetFieldDef(3)->DiskOffset = 20; }, 23, 27},
      {"disk offset inside the null bitmap", [](TVldFieldDefs& d) { d.GetFieldDef(0)->DiskOffset = 0; }, 23, 27},
      {"negative disk size", [](TVldFieldDefs& d) { d.GetFieldDef(1)->DiskSize = -4; }, 23, 27},
      {"disk size above the memory size",
       [](TVldFieldDefs& d) {
         // Eight bytes from offset 1 still end inside the 23-byte record, so a bounds check alone
         // would accept them. What is wrong is that ID has just 4 bytes in memory to receive them.
         d.GetFieldDef(0)->DiskSize = 8;
         d.GetFieldDef(0)->DiskOffset = 1;
       },
       23, 27},
      {"memory offset past the record", [](TVldFieldDefs& d) { d.GetFieldDef(2)->MemoryOffset = 1000; }, 23, 27},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.Name);
    // Each row gets its own manager, because the damage stays in the definitions and would spill
    // over into the next row.
    TVldBaseFieldManager damaged(nullptr);
    AddField(damaged, "ID", aftInteger);
    AddField(damaged, "NAME", aftString, 3);
    AddField(damaged, "PHOTO", aftBlob);
    AddField(damaged, "WHEN", aftDateTime);
    Layout(damaged);
    // Comes after Layout, since computing the offsets again would overwrite the damaged ones.
    c.Damage(damaged.GetFieldDefs());
    // The two buffers have different fillers, so a partial copy in either direction changes the
    // target and fails the comparison that follows each call.
    std::vector<uint8_t> disk(static_cast<size_t>(c.DiskSize), 0x11);
    std::vector<uint8_t> mem(static_cast<size_t>(c.MemSize), 0x22);
    EXPECT_EQ(CodeOf([&] {
                damaged.DiskRecordBufferToMemRecordBuffer(disk.data(), c.DiskSize, mem.data(), c.MemSize);
              }),
              10003);
    EXPECT_EQ(mem, std::vector<uint8_t>(static_cast<size_t>(c.MemSize), 0x22));
    // The same damage has to be caught in the opposite direction as well, with the disk buffer now
    // being the one that must stay untouched.
    EXPECT_EQ(CodeOf([&] {
                damaged.MemRecordBufferToDiskRecordBuffer(mem.data(), c.MemSize, disk.data(), c.DiskSize);
              }),
              10003);
    EXPECT_EQ(disk, std::vector<uint8_t>(static_cast<size_t>(c.DiskSize), 0x11));
  }
}

TEST_F(RecordForms, ConversionFollowsEveryNewLayout) {
  // The layout is checked once and then reused: every change of the
  // definitions after records were converted must be seen.
  std::vector<uint8_t> disk(23, 0), mem(27, 0);
  // This first conversion gets the original layout checked and remembered. Without it, the steps
  // below could not show a stale check being reused.
  Manager.DiskRecordBufferToMemRecordBuffer(disk.data(), 23, mem.data(), 27);

  // NAME grows to 7 characters: 1 flag byte, ID 4, NAME 8, PHOTO 10 / 6,
  // WHEN 8.
  Manager.GetFieldDefs().GetFieldDef(1)->SetFieldDefDataType(aftString, 7);
  // A new data type changes the field's size; the places of the fields behind it move with this
  // call. The record is now 1 + 4 + 8 + 6 + 8 = 27 bytes on disk and 31 in memory.
  Manager.RecalcFieldOffsets();
  disk.assign(27, 0);
  disk[1] = 0x2A;
  std::memcpy(&disk[5], "ABCDEFGH", 8);  // lost its terminator
  // PHOTO now starts at 1 + 4 + 8 = 13 in both forms. WHEN follows at 19 on disk and at 23 in
  // memory.
  disk[13] = 0x07;
  std::memcpy(&disk[19], "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  mem.assign(31, 0xCC);
  // 27 bytes of memory were enough for the old layout, so a remembered result would let this call
  // pass and write 4 bytes beyond the stated size.
  EXPECT_EQ(CodeOf([&] { Manager.DiskRecordBufferToMemRecordBuffer(disk.data(), 27, mem.data(), 27); }), 10003)
      << "the old memory size no longer holds a record";
  Manager.DiskRecordBufferToMemRecordBuffer(disk.data(), 27, mem.data(), 31);
  EXPECT_EQ(mem[1], 0x2A);
  EXPECT_STREQ(reinterpret_cast<const char*>(&mem[5]), "ABCDEFG");
  EXPECT_EQ(mem[13], 0x07);
  // Bytes 19 to 22 are the memory-only tail of PHOTO at its new place; they have to be zeroed
  // there, over the 0xCC filler.
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 19, mem.begin() + 23), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 23, mem.end()),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));

  // ID goes: NAME moves to the front.
  Manager.GetFieldDefs().Delete(0);
  // With ID gone, NAME is field 0 at offset 1, and the record shrinks to 23 bytes on disk and 27
  // in memory.
  Manager.RecalcFieldOffsets();
  std::vector<uint8_t> back(23, 0xCC);
  // mem still holds bytes arranged for the old layout. NAME therefore picks up the 4 bytes of the
  // former ID and the first 4 letters, which proves that the new offsets are in use.
  Manager.MemRecordBufferToDiskRecordBuffer(mem.data(), 27, back.data(), 23);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.begin() + 9),
            (std::vector<uint8_t>{0x2A, 0x00, 0x00, 0x00, 'A', 'B', 'C', 'D'}))
      << "the bytes at NAME's new memory place";

  // A damaged size arriving with a new layout is caught like the first one.
  Manager.GetFieldDefs().GetFieldDef(0)->DiskSize = -4;
  // Recalculating does not raise for the negative size; the error comes from the next conversion,
  // which has to check the layout afresh.
  Manager.RecalcFieldOffsets();
  EXPECT_EQ(CodeOf([&] { Manager.MemRecordBufferToDiskRecordBuffer(mem.data(), 27, back.data(), 23); }), 10003);
}

TEST_F(RecordForms, ComparisonLooksAtBitmapAndStoredBytesOnly) {
  std::vector<uint8_t> a(27, 0), b(27, 0);
  a[1] = b[1] = 0x01;  // ID 0x05000001 vs 0x06000001: equal up to a zero byte
  // The values are stored low byte first, as 01 00 00 05 and 01 00 00 06. A comparison that
  // stopped at a zero byte, as one for strings does, would miss the difference in the last byte.
  a[4] = 0x05;
  b[4] = 0x06;
  EXPECT_FALSE(Manager.CompareRecordBuffers(a.data(), b.data()));
  b[4] = 0x05;
  EXPECT_TRUE(Manager.CompareRecordBuffers(a.data(), b.data()));
  // PHOTO starts at 9; its 6 stored bytes end at 14 and its tail covers 15 to 18, so byte 17 must
  // not count.
  b[17] = 0x99;  // PHOTO's memory-only tail is not part of the record
  EXPECT_TRUE(Manager.CompareRecordBuffers(a.data(), b.data()));
  // Bit 3 marks WHEN as null in one record alone. The stored bytes are equal, so the bitmap has to
  // decide.
  b[0] = 0x08;
  EXPECT_FALSE(Manager.CompareRecordBuffers(a.data(), b.data()));
  // Each argument has its own code, which tells the caller which of the two buffers was null.
  EXPECT_EQ(CodeOf([&] { Manager.CompareRecordBuffers(nullptr, b.data()); }), 10122);
  EXPECT_EQ(CodeOf([&] { Manager.CompareRecordBuffers(a.data(), nullptr); }), 10123);
}

TEST_F(RecordForms, BlobFieldsPresentNeedsABlockSize) {
  EXPECT_TRUE(Manager.BlobFieldsPresent());
  // A BLOB field without a block size raises instead of counting as absent; false is the answer
  // when there is no BLOB field, as for the manager below.
  Manager.GetFieldDefs().GetFieldDef(2)->BLOBBlockSize = 0;
  EXPECT_EQ(MessageOf([&] { Manager.BlobFieldsPresent(); }),
            "BLOB block size should be > 0 for field PHOTO - Native error: 10421");
  TVldBaseFieldManager plain(nullptr);
  AddField(plain, "ID", aftInteger);
  EXPECT_FALSE(plain.BlobFieldsPresent());
}

TEST(FieldManagerMetadata, LoadsDefinitionsLaysThemOutAndStartsTheSequences) {
  TVldBaseFieldManager source(nullptr);
  AddField(source, "NAME", aftString, 10);
  TVldFieldDef& counter = AddField(source, "N", aftAutoIncInteger);
  counter.AutoincInitialValue = 500;
  TVldMemoryStream stream;
  source.SaveMetadata(stream);
  // Saving leaves the stream positioned behind the written data, so it has to be rewound before
  // the load can read it.
  stream.Seek(0, 0);

  TVldBaseFieldManager loaded(nullptr);
  // Layout is deliberately not called here: loading has to compute the offsets and start the
  // sequences by itself.
  loaded.LoadMetadata(stream);
  ASSERT_EQ(loaded.GetFieldDefs().GetCount(), 2);
  EXPECT_EQ(loaded.GetFieldDefs().GetFieldDef(1)->MemoryOffset, 1 + 11);
  // The list has one entry per field, not per sequence, so that a field number can index it
  // directly. NAME's entry is simply 0.
  EXPECT_EQ(loaded.GetLastAutoincValues(), (std::vector<int64_t>{0, 500}));
  EXPECT_EQ(loaded.GetNextAutoincVal(1), 501);
}

// --- Autoincrement ------------------------------------------------------------------

struct SequenceCase {
  // Initial is the value before the first draw, not the first value drawn: with Initial 10 and
  // Increment 5 the sequence begins at 15.
  const char* Name;
  int64_t Increment, Initial, Min, Max;
  bool Cycled;
  std::vector<int64_t> Drawn;  // then, when Exceeds, the next draw raises 20160
  bool Exceeds;
};

TEST(AutoincSequence, DrawsValuesAsItsSettingsSay) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // In the cycling row, 3 leads to 4 and 5; the next step would be 6, above the maximum, so the
  // sequence goes on at its minimum, 2. The negative step shows that a minimum of 0 does not hold
  // back a falling sequence. In the last two rows the addition itself would overflow, which has to
  // count as passing the maximum even though none is set.
  const std::vector<SequenceCase> table = {
      {"defaults", 1, 0, 0, kMax, false, {1, 2, 3}, false},
      {"increment 0 counts as 1", 0, 0, 0, kMax, false, {1, 2}, false},
      {"step from the initial value", 5, 10, 0, kMax, false, {15, 20}, false},
      {"maximum 5 without cycling", 1, 3, 0, 5, false, {4, 5}, true},
      {"maximum 5 cycling to 2", 1, 3, 2, 5, true, {4, 5, 2, 3}, false},
      {"maximum 0 means no limit", 1000, 0, 0, 0, false, {1000, 2000}, false},
      {"negative step", -2, 0, 0, kMax, false, {-2, -4}, false},
      {"end of the 64-bit range", 1, kMax - 1, 0, 0, false, {kMax}, true},
      {"end of the 64-bit range cycling", 1, kMax - 1, 7, 0, true, {kMax, 7, 8}, false},
  };
  for (const SequenceCase& c : table) {
    SCOPED_TRACE(c.Name);
    TVldBaseFieldManager manager(nullptr);
    TVldFieldDef& def = AddField(manager, "COUNTER", aftAutoIncLargeint);
    def.AutoincIncrement = c.Increment;
    def.AutoincInitialValue = c.Initial;
    def.AutoincMinValue = c.Min;
    def.AutoincMaxValue = c.Max;
    // The setting is a number rather than a bool, and 0xFF stands for true.
    def.AutoincCycled = c.Cycled ? 0xFF : 0;
    // Must follow the settings above, or the sequence would not start from this row's initial
    // value.
    Layout(manager);
    for (int64_t expected : c.Drawn) EXPECT_EQ(manager.GetNextAutoincVal(0), expected);
    if (c.Exceeds) {
      EXPECT_EQ(MessageOf([&] { manager.GetNextAutoincVal(0); }),
                "Autoinc max value exceeded for field 'COUNTER' - Native error: 20160");
    }
  }
}

TEST(AutoincSequence, UnknownFieldRaises) {
  TVldBaseFieldManager manager(nullptr);
  AddField(manager, "A", aftAutoInc);
  AddField(manager, "B", aftAutoInc);
  Layout(manager);
  // Two fields have the numbers 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(MessageOf([&] { manager.GetNextAutoincVal(2); }), "Field #2 not found - Native error: 30402");
  EXPECT_EQ(CodeOf([&] { manager.GetNextAutoincVal(-1); }), 30402);
  // A stored block with fewer values than fields.
  const uint8_t block[12] = {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  // The block holds a count of 1 and the value 9 in 8 bytes. Loading it leaves one value for two
  // fields: field 0 continues with 10, while field 1 exists but has no value, which gets a code of
  // its own, different from that of an unknown field.
  int32_t offset = 0;
  manager.LoadMostUpdated(block, sizeof block, offset);
  EXPECT_EQ(manager.GetNextAutoincVal(0), 10);
  EXPECT_EQ(CodeOf([&] { manager.GetNextAutoincVal(1); }), 30403);
}

class NewRecord : public ::testing::Test {
protected:
  // NAME is the plain field that must be left alone, and the two counters differ in width, so that
  // values have to be written in the size of their field.
  NewRecord() : Manager(nullptr) {
    AddField(Manager, "NAME", aftString, 8);
    AddField(Manager, "ID", aftAutoIncInteger);     // 4 bytes
    AddField(Manager, "SMALL", aftAutoIncSmallint);  // 2 bytes
    Layout(Manager);
    Record.assign(static_cast<size_t>(Manager.GetFieldDefs().GetMemoryRecordBufferSize()), 0);
    Record[0] = 0x07;  // every field null
  }
  int32_t Offset(int32_t FieldNo) { return Manager.GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset; }
  // Clears the null flag along with writing the value; a field still marked null would draw a new
  // value and overwrite this one. ID lies at offset 10, which is not aligned for 4 bytes, hence
  // the memcpy.
  void Put32(int32_t FieldNo, uint32_t Value) {
    std::memcpy(&Record[static_cast<size_t>(Offset(FieldNo))], &Value, 4);
    SetNullFlag(false, FieldNo, Record.data());
  }
  uint32_t Get32(int32_t FieldNo) {
    uint32_t value;
    std::memcpy(&value, &Record[static_cast<size_t>(Offset(FieldNo))], 4);
    return value;
  }

  TVldBaseFieldManager Manager;
  std::vector<uint8_t> Record;
  TTestSession Session;
};

TEST_F(NewRecord, NullAutoincFieldsDrawTheirNextValues) {
  Manager.ApplyAutoincsToRecordBuffer(Session, Record.data());
  // Of the flags 0x07, bits 1 and 2 are cleared for the two counters that received a value.
  EXPECT_EQ(Record[0], 0x01) << "only NAME stays null";
  EXPECT_EQ(Get32(1), 1u);
  EXPECT_EQ(Record[static_cast<size_t>(Offset(2))], 1);
  EXPECT_EQ(Manager.GetLastAutoinc(Session, 1), 1);
}

TEST_F(NewRecord, GivenValueAboveTheLastRaisesTheSequence) {
  Put32(1, 100);
  Manager.ApplyAutoincsToRecordBuffer(Session, Record.data());
  // The given 100 became the last value, so the draw yields 101, and that is now the last value in
  // turn.
  EXPECT_EQ(Manager.GetNextAutoincVal(1), 101);
  EXPECT_EQ(Get32(1), 100u);

  Put32(1, 50);  // below the last value: nothing changes
  Manager.ApplyAutoincsToRecordBuffer(Session, Record.data());
  // 50 lies below 101, so the sequence neither falls back nor skips: the next draw is 102.
  EXPECT_EQ(Manager.GetNextAutoincVal(1), 102);
}

TEST_F(NewRecord, GivenFourByteValueIsReadWithoutSignExtension) {
  Put32(1, 0xFFFFFFFFu);
  Manager.ApplyAutoincsToRecordBuffer(Session, Record.data());
  // Read as signed, the same four bytes would be -1, which is below the last value, and the
  // sequence would not move at all.
  EXPECT_EQ(Manager.GetLastAutoincValues()[1], 4294967295LL);
}

TEST_F(NewRecord, LastValueBelongsToTheSessionThatDrewIt) {
  TTestSession other;
  // Both sessions draw from one shared sequence, so the second gets 2; what each session remembers
  // is its own draw.
  EXPECT_EQ(Manager.GetNextAutoinc(Session, 1), 1);
  EXPECT_EQ(Manager.GetNextAutoinc(other, 1), 2);
  EXPECT_EQ(Manager.GetLastAutoinc(Session, 1), 1);
  EXPECT_EQ(Manager.GetLastAutoinc(other, 1), 2);
}

TEST_F(NewRecord, LastValueOfASessionThatNeverDrew) {
  // This call takes no session, so the sequence advances to 2 without any session remembering a
  // value.
  Manager.GetNextAutoincVal(1);
  Manager.GetNextAutoincVal(1);
  // The argument chooses between single-user and multi-user. A single user may fall back on the
  // table's last value; with several users that value could belong to someone else's draw, so the
  // call raises.
  TTestSession single(false), multi(true);
  EXPECT_EQ(Manager.GetLastAutoinc(single, 1), 2) << "single user: the table's last value";
  EXPECT_EQ(Manager.GetLastAutoinc(single, 0), 0) << "not an autoincrement field";
  EXPECT_EQ(MessageOf([&] { Manager.GetLastAutoinc(multi, 1); }),
            "No SequenceLastValue in session for sequence 'ID'. Call GetNextVal first - Native error: 30012");
}

TEST(MostUpdatedBlock, StoresEveryLastValueAsTwoHalves) {
  TVldBaseFieldManager manager(nullptr);
  // The two halves differ, 2 low and 1 high, so swapping them would show in the expected bytes.
  // The -1 of the next field checks that a negative value keeps all 64 bits.
  AddField(manager, "A", aftAutoIncLargeint).AutoincInitialValue = 0x0000000100000002LL;
  AddField(manager, "B", aftAutoIncLargeint).AutoincInitialValue = -1;
  Layout(manager);
  // Three bytes before the block, 20 for the block (a 4-byte count and two values of 8) and two
  // behind it. The non-zero start shows that writing begins at the offset, which then moves on to
  // 23.
  std::vector<uint8_t> buffer(3 + 20 + 2, 0xAA);
  int32_t offset = 3;
  manager.SaveMostUpdated(buffer.data(), static_cast<int32_t>(buffer.size()), offset);
  EXPECT_EQ(offset, 3 + 4 + 16);
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 3, buffer.begin() + 23), expected);

  TVldBaseFieldManager loaded(nullptr);
  int32_t readOffset = 3;
  // This manager has no field definitions, so the number of values has to come from the block and
  // not from the fields.
  loaded.LoadMostUpdated(buffer.data(), static_cast<int32_t>(buffer.size()), readOffset);
  EXPECT_EQ(readOffset, offset);
  EXPECT_EQ(loaded.GetLastAutoincValues(), manager.GetLastAutoincValues());
}

TEST(MostUpdatedBlock, DamagedBlockRaisesAndLeavesTheValues) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    int32_t Offset;
  };
  // Two values would need 4 + 16 = 20 bytes where the buffer has 12. The huge count is 0x7FFFFFFF;
  // times 8 it no longer fits in 32 bits, so a size calculated in that width could wrap round and
  // seem to fit.
  const std::vector<Case> table = {
      {"no room for the count", {1, 0, 0}, 0},
      {"offset past the buffer", {0, 0, 0, 0}, 8},
      {"negative offset", {0, 0, 0, 0}, -2},
      {"negative count", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"count beyond the buffer", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"huge count", {0xFF, 0xFF, 0xFF, 0x7F}, 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.Name);
    TVldBaseFieldManager manager(nullptr);
    // 9 serves as a marker: a load that had cleared or resized the list before raising would lose
    // it.
    AddField(manager, "A", aftAutoInc).AutoincInitialValue = 9;
    Layout(manager);
    int32_t offset = c.Offset;
    EXPECT_EQ(CodeOf([&] {
                manager.LoadMostUpdated(c.Bytes.data(), static_cast<int32_t>(c.Bytes.size()), offset);
              }),
              10008);
    EXPECT_EQ(offset, c.Offset);
    EXPECT_EQ(manager.GetLastAutoincValues(), std::vector<int64_t>{9});
  }
  TVldBaseFieldManager manager(nullptr);
  AddField(manager, "A", aftAutoInc);
  Layout(manager);
  // One value needs 4 + 8 = 12 bytes, so this buffer is a single byte too short.
  uint8_t small[11];
  int32_t offset = 0;
  EXPECT_EQ(CodeOf([&] { manager.SaveMostUpdated(small, sizeof small, offset); }), 10008);
}

// --- Default values -----------------------------------------------------------------

// A parsed default expression of no SQL layer: it cannot evaluate.
class TTestExpression : public TVldExpression {
public:
  void AddNode(TVldExpressionNode*) override {}
  void AssignCursor(TVldCursor*, TVldRelationalOperator*, TVldCursor*) override {}
  void CreateIndexScanConditions(TVldIndexDefs&, TVldScanSearchConditionArray&, int32_t) override {}
  bool ExtendMultiFieldIndexCondition(TVldScanSearchCondition&, TVldIndexDef&) override { return false; }
  void ParseForDefaultValueExpression(const std::string& Text) override { Parsed = Text; }
  void RemoveExtractedNodes(TVldScanSearchConditionArray&, int32_t, int32_t) override {}
  std::string Parsed;
};

// One that answers Answer (nil: no value) and counts its evaluations.
class TValueExpression : public TTestExpression {
public:
  // Hands out the pointer without giving up the variant, which stays with the test. Callers are
  // expected to ask for nulls to be kept, so that a null result can be told from a converted one.
  TVldVariant* GetValue(bool KeepNull) override {
    ++Calls;
    EXPECT_TRUE(KeepNull);
    return Answer;
  }
  TVldVariant* Answer = nullptr;
  int Calls = 0;
};

class DefaultValues : public ::testing::Test {
protected:
  // QTY's default already has the field's type, whereas LEVEL's is text and has to be converted
  // when applied. NOTE and DOC are the two fields that must stay null, each for a different
  // reason.
  DefaultValues() : Manager(nullptr) {
    AddField(Manager, "QTY", aftInteger).DefaultValue.SetDataAsSignedInt32(42);
    AddField(Manager, "CODE", aftString, 5).DefaultValue.SetDataAsString("AB");
    AddField(Manager, "NOTE", aftString, 5);  // no default
    AddField(Manager, "DOC", aftMemo).DefaultValue.SetDataAsString("memo");
    AddField(Manager, "LEVEL", aftSmallint).DefaultValue.SetDataAsString("7");  // kept as text
    Layout(Manager);
    Record.assign(static_cast<size_t>(Manager.GetFieldDefs().GetMemoryRecordBufferSize()), 0);
    // Marks all five fields as null.
    Record[0] = 0x1F;
  }
  const uint8_t* Field(int32_t FieldNo) {
    return &Record[static_cast<size_t>(Manager.GetFieldDefs().GetFieldDef(FieldNo)->MemoryOffset)];
  }

  TVldBaseFieldManager Manager;
  std::vector<uint8_t> Record;
  TTestSession Session;
};

TEST_F(DefaultValues, ConstantsFillTheirFieldsInTheFieldsType) {
  Manager.ApplyDefaultValuesToRecordBuffer(Session, Record.data());
  EXPECT_EQ(Record[0], 0x04 | 0x08) << "NOTE (no default) and DOC (a BLOB) stay null";
  int32_t qty;
  std::memcpy(&qty, Field(0), 4);
  EXPECT_EQ(qty, 42);
  EXPECT_STREQ(reinterpret_cast<const char*>(Field(1)), "AB");
  // The text "7" has to arrive as a 2-byte number, not as the character.
  int16_t level;
  std::memcpy(&level, Field(4), 2);
  EXPECT_EQ(level, 7);
}

TEST_F(DefaultValues, ExpressionDefaultIsTheExpressionsValue) {
  // QTY still has its constant 42, yet the call raises: when an expression is present it decides,
  // and the constant is not used as a fallback.
  Manager.GetFieldDefs().GetFieldDef(0)->DefaultValueExpression = std::make_unique<TTestExpression>();
  EXPECT_EQ(CodeOf([&] { Manager.ApplyDefaultValuesToRecordBuffer(Session, Record.data()); }), 30035)
      << "an expression without the SQL layer cannot evaluate";

  auto expression = std::make_unique<TValueExpression>();
  // The reference is taken before the pointer moves into the definition, which owns the expression
  // from then on; the test goes on using it to set the answer and read the count.
  TValueExpression& parsed = *expression;
  Manager.GetFieldDefs().GetFieldDef(0)->DefaultValueExpression = std::move(expression);
  TVldVariant answer;
  answer.SetDataAsString("1234");  // cast to the field's integer type
  parsed.Answer = &answer;
  Manager.ApplyDefaultValuesToRecordBuffer(Session, Record.data());
  EXPECT_EQ(parsed.Calls, 1);
  int32_t qty;
  std::memcpy(&qty, Field(0), 4);
  EXPECT_EQ(qty, 1234);
  EXPECT_FALSE(CheckNullFlag(0, Record.data()));
  EXPECT_EQ(answer.GetDataAsString(), "1234") << "the expression's own value is copied, not converted in place";

  // No value, or a null one: the field stays null.
  for (TVldVariant* none : {static_cast<TVldVariant*>(nullptr), &answer}) {
    // The first round returns no variant at all, the second a cleared one. In both, QTY must stay
    // null rather than receive its constant 42.
    answer.Clear();
    parsed.Answer = none;
    // The previous application cleared the flags of the filled fields; they have to be null again
    // for the defaults to be applied.
    Record[0] = 0x1F;
    Manager.ApplyDefaultValuesToRecordBuffer(Session, Record.data());
    EXPECT_TRUE(CheckNullFlag(0, Record.data()));
  }
  // One evaluation above and one for each of the two rounds: the expression runs once per
  // application.
  EXPECT_EQ(parsed.Calls, 3);
}

TEST_F(DefaultValues, DefaultLongerThanItsFieldIsRefused) {
  // 17 characters for a field of 5: the default raises an error instead of being cut to fit.
  Manager.GetFieldDefs().GetFieldDef(1)->DefaultValue.SetDataAsString("TOO LONG FOR FIVE");
  EXPECT_EQ(CodeOf([&] { Manager.ApplyDefaultValuesToRecordBuffer(Session, Record.data()); }), 20056);
}

}  // namespace
}  // namespace valdrin
