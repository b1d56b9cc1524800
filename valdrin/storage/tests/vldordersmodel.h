#pragma once
// The Orders table of the table tests and a randomized test of it against
// a std::map: rows with a BLOB, a primary key on ID, a unique index on
// CODE, an index on NAME, a not-null constraint on NAME and a check
// constraint on AMOUNT (0 to 1000). The tests play the cursor layer: they
// fill record buffers, check constraints before a row is stored and read
// BLOBs through the table's streams. Every kind of table runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/storage/tests/vldtesttable.h"
#include "valdrin/storage/vldconstraintmanager.h"
#include "valdrin/storage/vldindexmanager.h"
#include "valdrin/storage/vldtabledata.h"

namespace valdrin::testing {

enum TOrdersField : int32_t { kID, kCode, kName, kAmount, kPhoto };

struct TOrderRow {
  int32_t ID = 0;
  std::string Code;
  std::string Name;
  double Amount = 0;
  std::vector<uint8_t> Photo;  // empty: null
  bool operator==(const TOrderRow&) const = default;
};

// Photos: false leaves the PHOTO column out, for a table without BLOBs,
// and makes NAME short enough for its index to hold its values whole.
inline void MakeOrdersDefs(const std::string& TableName, TVldFieldDefs& Fields, TVldIndexDefs& Indexes,
                           TVldConstraintDefs& Constraints, bool Photos = true) {
  const auto field = [&](const char* Name, TVldAdvancedFieldType Type, int32_t Size) {
    TVldFieldDef* def = Fields.AddCreated();
    def->Name = Name;
    def->SetFieldDefDataType(Type, Size);
    return def;
  };
  field("ID", aftInteger, 0);
  field("CODE", aftString, 12);
  field("NAME", aftString, Photos ? 20 : 16);
  field("AMOUNT", aftDouble, 0);
  if (Photos) {
    TVldFieldDef* photo = field("PHOTO", aftBlob, 0);
    photo->BLOBCompressionAlgorithm = acaZLIB;
    photo->BLOBCompressionLevel = 1;
    photo->BLOBBlockSize = 4096;
  }
  const auto index = [&](const char* Name, const std::string& Field, bool Unique, bool Primary) {
    TVldIndexDef* def = Indexes.AddCreated();
    def->Name = Name;
    def->AssignByNames({Field}, {"ASC"}, {"CASE"});
    def->Unique = Unique;
    def->Primary = Primary;
    return def;
  };
  AddConstraintForIndex(*index("PK_ID", "ID", true, true), Constraints);
  AddConstraintForIndex(*index("UX_CODE", "CODE", true, false), Constraints);
  index("IX_NAME", "NAME", false, false);
  Constraints.AddNotNull()->SetNames("NAME", TableName);
  TVldConstraintDefCheck* check = Constraints.AddCheck();
  check->SetNames("AMOUNT", TableName);
  check->MinValue.SetDataAsDouble(0);
  check->MaxValue.SetDataAsDouble(1000);
}

inline int32_t IndexIDOf(TVldTableData& Table, const std::string& Name) {
  const TVldIndexDef* def = Table.GetIndexManager()->GetIndexDefs().GetIndexDefByName(Name);
  return def ? def->ObjectID : -1;
}

// --- the cursor layer's steps ------------------------------------------------------------------

inline void WriteBlobField(TVldTableData& Table, TTestCursor& Cursor, int32_t FieldNo,
                           const std::vector<uint8_t>& Bytes) {
  std::unique_ptr<TVldStream> stream = Table.InternalCreateBlobStream(Cursor, true, FieldNo, bomWrite);
  if (!Bytes.empty()) stream->Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  if (Bytes.empty()) stream->SetSize(0);
  Table.WriteBLOBFieldToRecordBuffer(Cursor, FieldNo, dynamic_cast<TVldBlobValueStream&>(*stream));
}

inline std::vector<uint8_t> ReadBlobField(TVldTableData& Table, TTestCursor& Cursor, int32_t FieldNo) {
  if (IsNull(Cursor.CurrentRecordBuffer, FieldNo)) return {};
  std::unique_ptr<TVldStream> stream = Table.InternalCreateBlobStream(Cursor, false, FieldNo, bomRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetSize()));
  if (!bytes.empty()) stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// The row's values into the cursor's record; the record's BLOB address
// stays, so that a rewrite replaces the value it had.
inline void FillOrder(TVldTableData& Table, TTestCursor& Cursor, const TOrderRow& Row) {
  SetInt(Table, Cursor.Record(), kID, Row.ID);
  SetText(Table, Cursor.Record(), kCode, Row.Code);
  if (Row.Name.empty())
    SetNull(Table, Cursor.Record(), kName);
  else
    SetText(Table, Cursor.Record(), kName, Row.Name);
  SetDouble(Table, Cursor.Record(), kAmount, Row.Amount);
  if (Table.HasBlobFields()) WriteBlobField(Table, Cursor, kPhoto, Row.Photo);
}

inline TOrderRow ReadOrder(TVldTableData& Table, TTestCursor& Cursor) {
  TOrderRow row;
  row.ID = GetInt(Table, Cursor.Record(), kID);
  row.Code = GetText(Table, Cursor.Record(), kCode);
  row.Name = IsNull(Cursor.Record(), kName) ? "" : GetText(Table, Cursor.Record(), kName);
  row.Amount = GetDouble(Table, Cursor.Record(), kAmount);
  if (!Table.HasBlobFields()) return row;
  row.Photo = ReadBlobField(Table, Cursor, kPhoto);
  Table.ClearBlobsCacheInRecordBuffer(Cursor.CurrentRecordBuffer);
  return row;
}

// 0 when stored, the constraint's code when refused, -1 when the table
// refused it.
inline int32_t InsertOrder(TVldTableData& Table, TTestCursor& Cursor, const TOrderRow& Row) {
  std::memset(Cursor.CurrentRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
  FillOrder(Table, Cursor, Row);
  const int32_t code = CodeOf([&] {
    Table.GetConstraintManager()->CheckConstraints(CursorSessionID(&Cursor), Cursor.CurrentRecordBuffer, nullptr, true,
                                                   Cursor.CurrentRecordID, true);
  });
  if (code != 0) {
    Table.ClearBlobsCacheInRecordBuffer(Cursor.CurrentRecordBuffer);
    return code;
  }
  return Table.InsertRecord(Cursor) ? 0 : -1;
}

inline bool FindOrder(TVldTableData& Table, TTestCursor& Cursor, int32_t ID) {
  Cursor.CurrentIndexID = IndexIDOf(Table, "PK_ID");
  std::memset(Cursor.KeyRecordBuffer, 0, static_cast<size_t>(Cursor.RecordBufferSize));
  SetInt(Table, Cursor.Key(), kID, ID);
  Cursor.KeyFieldCount = 1;
  if (!Table.FindKey(Cursor, scEqual)) return false;
  return Table.GetRecordBuffer(Cursor, grmCurrent) == grrOK;
}

inline int32_t UpdateOrder(TVldTableData& Table, TTestCursor& Cursor, int32_t ID, const TOrderRow& Row) {
  if (!FindOrder(Table, Cursor, ID)) return -2;
  std::memcpy(Cursor.OldRecordBuffer, Cursor.CurrentRecordBuffer, static_cast<size_t>(Cursor.RecordBufferSize));
  FillOrder(Table, Cursor, Row);
  const int32_t code = CodeOf([&] {
    Table.GetConstraintManager()->CheckConstraints(CursorSessionID(&Cursor), Cursor.CurrentRecordBuffer,
                                                   Cursor.OldRecordBuffer, false, Cursor.CurrentRecordID, true);
  });
  if (code != 0) {
    Table.ClearBlobsCacheInRecordBuffer(Cursor.CurrentRecordBuffer);
    return code;
  }
  return Table.UpdateRecord(Cursor) ? 0 : -1;
}

inline bool DeleteOrder(TVldTableData& Table, TTestCursor& Cursor, int32_t ID) {
  if (!FindOrder(Table, Cursor, ID)) return false;
  return Table.DeleteRecord(Cursor);
}

// The visible rows in the cursor's order, with the identifiers.
inline std::vector<std::pair<TVldPageItemID, TOrderRow>> WalkOrders(TVldTableData& Table, TTestCursor& Cursor,
                                                                     bool Forward = true) {
  std::vector<std::pair<TVldPageItemID, TOrderRow>> rows;
  Cursor.BeforeFirst = Forward;
  Cursor.AfterLast = !Forward;
  while (Table.GetRecordBuffer(Cursor, Forward ? grmNext : grmPrior) == grrOK)
    rows.emplace_back(Cursor.CurrentRecordID, ReadOrder(Table, Cursor));
  return rows;
}

// --- the model test ----------------------------------------------------------------------------------

// An engine under the model test: it opens the Orders table for a cursor
// (making it the first time) and may close and open its storage again.
class TOrdersEngine {
public:
  virtual ~TOrdersEngine() = default;
  virtual TVldTableData& Open(TTestCursor& Cursor) = 0;
  virtual void Close(TTestCursor& Cursor) = 0;
  // Commits what the session did and opens the storage anew; false when
  // the engine keeps nothing beyond its process objects.
  virtual bool Reopen() { return false; }
  virtual bool AppendOnly() const { return false; }
};

class TOrdersModel {
public:
  TOrdersModel(TOrdersEngine& Engine, uint32_t Seed) : Engine(Engine), Random(Seed) {}

  TOrderRow RandomRow(int32_t ID) {
    TOrderRow row;
    row.ID = ID;
    row.Code = "C" + std::to_string(Pick(0, 3 * KeySpace));
    row.Name = Pick(0, 20) == 0 ? "" : "name" + std::to_string(Pick(0, 15));
    row.Amount = Pick(0, 30) == 0 ? 1500 : Pick(0, 1000);
    const int photo = Pick(0, 4);
    if (photo > 0) {
      row.Photo.resize(static_cast<size_t>(Pick(1, photo == 4 ? 9000 : 300)));
      for (auto& b : row.Photo) b = static_cast<uint8_t>(Pick(0, 7));
    }
    return row;
  }

  // Whether the model accepts the row in place of the row of ExceptID.
  int32_t ExpectedCode(const TOrderRow& Row, int32_t ExceptID) const {
    for (const auto& [id, other] : Rows)
      if (id != ExceptID && id == Row.ID) return 30319;
    for (const auto& [id, other] : Rows)
      if (id != ExceptID && other.Code == Row.Code) return 30320;
    if (Row.Name.empty()) return 30026;
    if (Row.Amount > 1000) return 30030;
    return 0;
  }

  void Run(int Rounds, int ReopenEvery) {
    TTestCursor cursor;
    TVldTableData* table = &Engine.Open(cursor);
    for (int round = 0; round < Rounds; ++round) {
      const int action = Pick(0, 9);
      if (action < 5 || Engine.AppendOnly() || Rows.empty()) {
        const TOrderRow row = RandomRow(Pick(0, KeySpace));
        const int32_t expected = ExpectedCode(row, -1);
        ASSERT_EQ(InsertOrder(*table, cursor, row), expected) << "insert " << row.ID << " round " << round;
        if (expected == 0) Rows[row.ID] = row;
      } else if (action < 7) {
        const int32_t id = AnyID();
        TOrderRow row = RandomRow(Pick(0, 1) ? id : Pick(0, KeySpace));
        const int32_t expected = ExpectedCode(row, id);
        ASSERT_EQ(UpdateOrder(*table, cursor, id, row), expected) << "update " << id << " round " << round;
        if (expected == 0) {
          Rows.erase(id);
          Rows[row.ID] = row;
        }
      } else {
        const int32_t id = Pick(0, 1) ? AnyID() : Pick(0, KeySpace);
        const bool present = Rows.count(id) > 0;
        ASSERT_EQ(DeleteOrder(*table, cursor, id), present) << "delete " << id << " round " << round;
        Rows.erase(id);
      }
      if (round % 25 == 24) Verify(*table, cursor);
      if (ReopenEvery > 0 && round % ReopenEvery == ReopenEvery - 1) {
        Engine.Close(cursor);
        if (Engine.Reopen()) ++Reopens;
        table = &Engine.Open(cursor);
        Verify(*table, cursor);
      }
    }
    Verify(*table, cursor);
    Engine.Close(cursor);
  }

  void Verify(TVldTableData& Table, TTestCursor& Cursor) {
    Cursor.CurrentIndexID = -1;
    ASSERT_EQ(Table.GetRecordCount(Cursor), static_cast<int64_t>(Rows.size()));
    // Store order: every row once, and record numbers counting along.
    const auto stored = WalkOrders(Table, Cursor);
    ASSERT_EQ(stored.size(), Rows.size());
    std::map<int32_t, TOrderRow> seen;
    for (const auto& [id, row] : stored) seen[row.ID] = row;
    ASSERT_EQ(seen, Rows);
    CheckRecordNumbers(Table, Cursor, stored);

    // Primary key order is the model's order; NAME order is sorted.
    Cursor.CurrentIndexID = IndexIDOf(Table, "PK_ID");
    const auto byID = WalkOrders(Table, Cursor);
    ASSERT_EQ(byID.size(), Rows.size());
    auto expected = Rows.begin();
    for (const auto& [id, row] : byID) ASSERT_EQ(row, (expected++)->second);
    CheckRecordNumbers(Table, Cursor, byID);
    const auto backward = WalkOrders(Table, Cursor, false);
    ASSERT_EQ(backward.size(), Rows.size());
    if (!backward.empty()) {
      EXPECT_EQ(backward.front().second, Rows.rbegin()->second);
    }
    Cursor.CurrentIndexID = IndexIDOf(Table, "IX_NAME");
    const auto byName = WalkOrders(Table, Cursor);
    ASSERT_EQ(byName.size(), Rows.size());
    for (size_t i = 1; i < byName.size(); ++i) ASSERT_LE(byName[i - 1].second.Name, byName[i].second.Name);

    // FindKey: present keys land on their row, absent ones leave the cursor.
    for (int probe = 0; probe < 10; ++probe) {
      const int32_t id = Pick(0, KeySpace);
      Cursor.CurrentIndexID = IndexIDOf(Table, "PK_ID");
      const TVldPageItemID before = Cursor.CurrentRecordID;
      const bool found = FindOrder(Table, Cursor, id);
      ASSERT_EQ(found, Rows.count(id) > 0) << id;
      if (found)
        ASSERT_EQ(ReadOrder(Table, Cursor), Rows[id]);
      else
        ASSERT_EQ(Cursor.CurrentRecordID, before);
    }

    // Locate by an expression on AMOUNT (no index): the first row in the
    // cursor's order with that amount.
    Cursor.CurrentIndexID = IndexIDOf(Table, "PK_ID");
    for (int probe = 0; probe < 5; ++probe) {
      const double amount = Pick(0, 1000);
      TTestExpression expression;
      expression.Predicate = [&](const uint8_t* Record) { return GetDouble(Table, Record, kAmount) == amount; };
      const bool found = Table.Locate(Cursor, &expression);
      const auto match = std::find_if(Rows.begin(), Rows.end(), [&](const auto& R) { return R.second.Amount == amount; });
      ASSERT_EQ(found, match != Rows.end()) << amount;
      if (found) {
        ASSERT_EQ(GetInt(Table, Cursor.Record(), kID), match->first);
      }
      ASSERT_EQ(expression.Extracted, 0);
    }

    // A filtered view: counts, rows and record numbers of the visible rows.
    Cursor.CurrentIndexID = -1;
    auto filter = std::make_unique<TTestExpression>();
    filter->Predicate = [&](const uint8_t* Record) { return GetDouble(Table, Record, kAmount) < 500; };
    Cursor.FilterExpression = std::move(filter);
    Cursor.DisableRecordBitmap();
    const int64_t visible = std::count_if(Rows.begin(), Rows.end(), [](const auto& R) { return R.second.Amount < 500; });
    // Step by step first, each step going on from the last, then by the
    // bitmap that counting builds: the same rows in the same order.
    const auto stepped = WalkOrders(Table, Cursor);
    Cursor.DisableRecordBitmap();
    ASSERT_EQ(Table.GetRecordCount(Cursor), visible);
    const auto filtered = WalkOrders(Table, Cursor);
    ASSERT_EQ(static_cast<int64_t>(filtered.size()), visible);
    ASSERT_EQ(stepped, filtered);
    for (const auto& [id, row] : filtered) ASSERT_LT(row.Amount, 500);
    CheckRecordNumbers(Table, Cursor, filtered);
    Cursor.FilterExpression.reset();
    Cursor.DisableRecordBitmap();
    Cursor.CurrentIndexID = -1;
  }

  void CheckRecordNumbers(TVldTableData& Table, TTestCursor& Cursor,
                          const std::vector<std::pair<TVldPageItemID, TOrderRow>>& Order) {
    const size_t step = std::max<size_t>(1, Order.size() / 7);
    for (size_t i = 0; i < Order.size(); i += step) {
      Cursor.BeforeFirst = false;
      Cursor.AfterLast = false;
      Cursor.CurrentRecordID = Order[i].first;
      ASSERT_EQ(Table.GetRecNo(Cursor), static_cast<int64_t>(i + 1)) << i;
      Cursor.CurrentRecordID = {};
      Table.SetRecNo(Cursor, static_cast<int64_t>(i + 1));
      ASSERT_EQ(Cursor.CurrentRecordID, Order[i].first) << i;
    }
    if (!Order.empty()) {
      // Beyond the count: the last record.
      Table.SetRecNo(Cursor, static_cast<int64_t>(Order.size()) + 5);
      ASSERT_EQ(Cursor.CurrentRecordID, Order.back().first);
    }
    Cursor.BeforeFirst = true;
    EXPECT_EQ(Table.GetRecNo(Cursor), -1);
  }

  int32_t Pick(int32_t Low, int32_t High) { return std::uniform_int_distribution<int32_t>(Low, High)(Random); }
  int32_t AnyID() {
    auto it = Rows.begin();
    std::advance(it, Pick(0, static_cast<int32_t>(Rows.size()) - 1));
    return it->first;
  }

  static constexpr int32_t KeySpace = 400;
  std::map<int32_t, TOrderRow> Rows;
  int Reopens = 0;

private:
  TOrdersEngine& Engine;
  std::mt19937 Random;
};

// Rounds of the randomized tests; VLD_MODEL_ROUNDS sets more for a soak run.
inline int ModelRounds(int Default) {
  if (const char* text = std::getenv("VLD_MODEL_ROUNDS")) return std::max(1, std::atoi(text));
  return Default;
}

}  // namespace valdrin::testing
