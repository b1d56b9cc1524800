// The row writer: where each kind of field lies in a row, its bytes and
// null flag written as the engine's own field transfer writes them, columns
// copied between rows of different layouts, BLOB references.

#include "valdrin/storage/vldrowwriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/storage/vldbaseengine.h"
#include "valdrin/storage/vldfieldmanager.h"

namespace valdrin {
namespace {

// Every kind of field a table can hold, in the order of the kinds.
std::vector<TVldAdvancedFieldType> AllKinds() {
  std::vector<TVldAdvancedFieldType> kinds;
  for (int kind = aftChar; kind < kVldAdvancedFieldTypeCount; ++kind)
    kinds.push_back(static_cast<TVldAdvancedFieldType>(kind));
  return kinds;
}

void AddKinds(TVldBaseFieldManager& Manager, const std::vector<TVldAdvancedFieldType>& Kinds) {
  for (TVldAdvancedFieldType kind : Kinds) {
    TVldFieldDef& def = *Manager.GetFieldDefs().AddCreated();
    def.Name = "F" + std::to_string(Manager.GetFieldDefs().GetCount());
    def.ObjectID = Manager.GetFieldDefs().GetCount() + 100;
    const bool sized = kind == aftChar || kind == aftString || kind == aftWideChar || kind == aftWideString ||
                       kind == aftBytes || kind == aftVarBytes;
    def.SetFieldDefDataType(kind, sized ? 5 : 0);
  }
  Manager.RecalcFieldOffsets();
}

// A value of the field in the form the engine's field transfer takes.
std::vector<uint8_t> TransferValue(const TVldFieldDef& Def, int32_t Seed) {
  std::vector<uint8_t> value(64, 0);
  if (IsWideStringFieldType(Def.BaseType)) {
    const char16_t text[] = {static_cast<char16_t>(u'a' + Seed), u'b', 0};
    std::memcpy(value.data(), text, sizeof text);
  } else if (IsStringFieldType(Def.BaseType)) {
    value[0] = static_cast<uint8_t>('a' + Seed);
    value[1] = 'b';
  } else if (Def.AdvancedType == aftSingle || Def.AdvancedType == aftDouble || Def.AdvancedType == aftExtended ||
             Def.AdvancedType == aftCurrency) {
    const double number = 2.5 + Seed;
    std::memcpy(value.data(), &number, sizeof number);
  } else {
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(Seed * 7 + i + 1);
  }
  return value;
}

// A new row as an append starts one: every field null, the bytes zero.
std::vector<uint8_t> NewRow(const TVldFieldDefs& Defs) {
  std::vector<uint8_t> row(static_cast<size_t>(Defs.GetMemoryRecordBufferSize()), 0);
  std::memset(row.data(), 0xFF, static_cast<size_t>(NullFlagsSize(Defs.GetCount())));
  return row;
}

class RowWriter : public ::testing::Test {
protected:
  RowWriter() : Table(nullptr), Reversed(nullptr) {
    std::vector<TVldAdvancedFieldType> kinds = AllKinds();
    AddKinds(Table, kinds);
    // The same kinds in the other order: every field at another offset and
    // another null flag.
    AddKinds(Reversed, std::vector<TVldAdvancedFieldType>(kinds.rbegin(), kinds.rend()));
  }
  const TVldFieldDefs& Defs() { return Table.GetFieldDefs(); }
  int32_t RowSize() { return Defs().GetMemoryRecordBufferSize(); }

  TVldBaseFieldManager Table;
  TVldBaseFieldManager Reversed;
};

TEST_F(RowWriter, PlacesEveryKindWhereItsDefinitionLaysItOut) {
  ASSERT_GT(Defs().GetCount(), 8);  // the null flags take more than one byte
  for (int32_t i = 0; i < Defs().GetCount(); ++i) {
    const TVldFieldDef& def = *Defs().GetFieldDef(i);
    SCOPED_TRACE(def.Name);
    const TVldRowPlace place = VldRowPlace(Defs(), i, RowSize());
    ASSERT_TRUE(place.Valid());
    EXPECT_EQ(place.Field, i);
    EXPECT_EQ(place.Offset, def.MemoryOffset);
    EXPECT_EQ(place.Size, def.MemorySize);
    EXPECT_EQ(place.Type, def.BaseType);
  }
}

TEST_F(RowWriter, RefusesAPlaceOutsideTheRow) {
  const int32_t last = Defs().GetCount() - 1;
  const TVldFieldDef& lastDef = *Defs().GetFieldDef(last);
  struct TCase {
    const char* Name;
    int32_t FieldNo;
    int64_t RowSize;
  };
  const TCase cases[] = {
      {"negative number", -1, RowSize()},
      {"number past the fields", Defs().GetCount(), RowSize()},
      {"row ends inside the field", last, int64_t{lastDef.MemoryOffset} + lastDef.MemorySize - 1},
      {"row of the null flags alone", 0, NullFlagsSize(Defs().GetCount())},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(VldRowPlace(Defs(), c.FieldNo, c.RowSize).Valid());
  }
  // A field whose offset lies in the null flags (a damaged definition).
  TVldBaseFieldManager damaged(nullptr);
  AddKinds(damaged, AllKinds());
  damaged.GetFieldDefs().GetFieldDef(3)->MemoryOffset = 0;
  EXPECT_FALSE(VldRowPlace(damaged.GetFieldDefs(), 3, RowSize()).Valid());
}

// For every kind that is no BLOB: the row the writer builds from the
// field's stored bytes is byte for byte the row the engine's field transfer
// builds, and reads back the same value.
TEST_F(RowWriter, WritesEveryKindAsTheFieldTransferDoes) {
  for (int32_t i = 0; i < Defs().GetCount(); ++i) {
    const TVldFieldDef& def = *Defs().GetFieldDef(i);
    if (IsBLOBFieldType(def.BaseType)) continue;
    SCOPED_TRACE(def.Name);
    const std::vector<uint8_t> value = TransferValue(def, i % 5);
    std::vector<uint8_t> byTransfer = NewRow(Defs());
    SetFieldData(i, Defs(), value.data(), byTransfer.data());
    ASSERT_FALSE(TVldRowWriter::IsNull(byTransfer.data(), i));

    std::vector<uint8_t> byWriter = NewRow(Defs());
    const TVldRowPlace place = VldRowPlace(Defs(), i, RowSize());
    TVldRowWriter(byWriter.data()).SetBytes(place, byTransfer.data() + place.Offset);
    EXPECT_EQ(byWriter, byTransfer);

    std::vector<uint8_t> read(64, 0), expected(64, 0);
    ASSERT_TRUE(GetFieldData(i, Defs(), read.data(), byWriter.data()));
    ASSERT_TRUE(GetFieldData(i, Defs(), expected.data(), byTransfer.data()));
    EXPECT_EQ(read, expected);
  }
}

// A column copied into a row of another layout, as an INSERT ... SELECT
// and the data set's column copies move it: a value arrives whole, a null
// sets the flag and leaves the row's bytes as they were.
TEST_F(RowWriter, CopiesEveryKindIntoAnotherLayout) {
  const TVldFieldDefs& dest = Reversed.GetFieldDefs();
  const int32_t count = Defs().GetCount();
  std::vector<uint8_t> source = NewRow(Defs());
  for (int32_t i = 0; i < count; ++i)
    if (!IsBLOBFieldType(Defs().GetFieldDef(i)->BaseType))
      SetFieldData(i, Defs(), TransferValue(*Defs().GetFieldDef(i), i % 5).data(), source.data());

  for (int32_t i = 0; i < count; ++i) {
    if (IsBLOBFieldType(Defs().GetFieldDef(i)->BaseType)) continue;
    SCOPED_TRACE(Defs().GetFieldDef(i)->Name);
    const TVldRowPlace from = VldRowPlace(Defs(), i, RowSize());
    const TVldRowPlace to = VldRowPlace(dest, count - 1 - i, dest.GetMemoryRecordBufferSize());
    ASSERT_TRUE(to.Valid());
    ASSERT_EQ(from.Type, to.Type);

    std::vector<uint8_t> row = NewRow(dest);
    TVldRowWriter(row.data()).CopyField(to.Field, to.Offset, source.data(), from.Field, from.Offset, from.Size);
    std::vector<uint8_t> read(64, 0), expected(64, 0);
    ASSERT_TRUE(GetFieldData(to.Field, dest, read.data(), row.data()));
    ASSERT_TRUE(GetFieldData(i, Defs(), expected.data(), source.data()));
    EXPECT_EQ(read, expected);

    // The source's field made null: only the destination's flag changes.
    std::vector<uint8_t> nullSource = source;
    TVldRowWriter(nullSource.data()).SetNull(from.Field);
    const std::vector<uint8_t> before = row;
    TVldRowWriter(row.data()).CopyField(to.Field, to.Offset, nullSource.data(), from.Field, from.Offset, from.Size);
    EXPECT_TRUE(TVldRowWriter::IsNull(row.data(), to.Field));
    std::vector<uint8_t> expectedRow = before;
    TVldRowWriter(expectedRow.data()).SetNull(to.Field);
    EXPECT_EQ(row, expectedRow);
  }
}

TEST_F(RowWriter, NullFlagsTouchTheirOwnBitAlone) {
  const int32_t count = Defs().GetCount();
  for (int32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> row = NewRow(Defs());
    TVldRowWriter writer(row.data());
    writer.ClearNull(i);
    for (int32_t j = 0; j < count; ++j) EXPECT_EQ(TVldRowWriter::IsNull(row.data(), j), j != i) << i << " " << j;
    writer.SetNull(i);
    EXPECT_EQ(row, NewRow(Defs()));
  }
  // Flags gathered a byte at a time, as an INSERT ... SELECT tests and
  // clears the flags of a run of columns.
  TVldNullBits bits;
  ASSERT_TRUE(TVldRowWriter::AddNullBit(bits, 9));
  ASSERT_TRUE(TVldRowWriter::AddNullBit(bits, 14));
  EXPECT_FALSE(TVldRowWriter::AddNullBit(bits, 7));  // another byte
  EXPECT_FALSE(TVldRowWriter::AddNullBit(bits, 16));
  std::vector<uint8_t> row = NewRow(Defs());
  EXPECT_TRUE(TVldRowWriter::AnyNull(row.data(), bits));
  TVldRowWriter(row.data()).ClearNulls(bits);
  EXPECT_FALSE(TVldRowWriter::AnyNull(row.data(), bits));
  for (int32_t j = 0; j < count; ++j) EXPECT_EQ(TVldRowWriter::IsNull(row.data(), j), j != 9 && j != 14) << j;
}

// Each BLOB kind's bytes hold the reference its engine keeps; writing it
// touches neither the flags nor the other fields.
TEST_F(RowWriter, KeepsABlobReferenceInEveryBlobKind) {
  int blobs = 0;
  for (int32_t i = 0; i < Defs().GetCount(); ++i) {
    if (!IsBLOBFieldType(Defs().GetFieldDef(i)->BaseType)) continue;
    ++blobs;
    SCOPED_TRACE(Defs().GetFieldDef(i)->Name);
    const TVldRowPlace place = VldRowPlace(Defs(), i, RowSize());
    ASSERT_TRUE(place.Valid());
    ASSERT_GE(place.Size, static_cast<int32_t>(sizeof(uint64_t)));
    std::vector<uint8_t> row = NewRow(Defs());
    const uint64_t reference = 0x0102030405060708ull + static_cast<uint64_t>(i);
    TVldRowWriter(row.data()).SetBlobReference(place.Offset, reference);
    EXPECT_EQ(TVldRowWriter::BlobReference<uint64_t>(row.data(), place.Offset), reference);
    std::vector<uint8_t> expected = NewRow(Defs());
    std::memcpy(expected.data() + place.Offset, &reference, sizeof reference);
    EXPECT_EQ(row, expected);
  }
  EXPECT_GT(blobs, 0);
}

}  // namespace
}  // namespace valdrin
