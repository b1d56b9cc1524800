// Index keys of TBmxRelation: building keys from records, texts and values,
// comparing them, and the helpers that locate records and order record
// lists by an index.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxparse.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/bmxtools.h"
#include "brenmox/foundation/bmxvaluetypes.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Takes 64 bits so that callers can pass the difference of two widened 32-bit values: 2147483647
// minus -1 would overflow in 32 bits and turn the order round.
int32_t Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Key items follow one another without padding, so a number may start at an odd address: an
// eight-byte item behind a one-byte item begins at key byte 5. Copying the bytes makes such a read
// legal, where a cast pointer would not be.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many leading bytes of a[0..n) and b[0..n) are the same: eight bytes
// at a time while they last, the rest one by one.
int32_t CommonRun(const uint8_t* a, const uint8_t* b, int32_t n) {
  int32_t run = 0;
  for (; run + 8 <= n; run += 8) {
    const uint64_t x = Load<uint64_t>(a + run), y = Load<uint64_t>(b + run);
    if (x == y) continue;
    // The XOR leaves bits set just where the two words differ. On a little-endian machine the
    // first byte in memory is the lowest one, so the trailing zero bits count the equal bytes: a
    // lowest set bit 19 gives 19 / 8 = 2 equal bytes. On a big-endian machine the leading zeros do
    // the same.
    const uint64_t d = x ^ y;
    if constexpr (std::endian::native == std::endian::little) return run + std::countr_zero(d) / 8;
    else return run + std::countl_zero(d) / 8;
  }
  while (run < n && a[run] == b[run]) ++run;
  return run;
}

// Takes off the descending bit alone. A variable item keeps its variable bit and the expression
// marker is not a column at all, so callers test for those two before they use the result as a
// column number.
uint16_t ItemColumn(const TIndexVectorItem& item) { return uint16_t(item.ColumnNo & ~IndexDescendingBit); }
bool IsVariableItem(const TIndexVectorItem& item) {
  // The expression marker is ruled out first, so that its bits are not read as flags.
  return item.ColumnNo != IndexExpressionColumn && (item.ColumnNo & IndexVariableBit) != 0;
}
uint16_t VariableNumber(const TIndexVectorItem& item) {
  return uint16_t(item.ColumnNo & ~(IndexDescendingBit | IndexVariableBit));
}

// The wide text of a value with "A^B" turned into "B^A".
void CaretSwap(TBmxVariant& value) {
  if (value.Kind == bvkString) SwitchStringW(value.Text);
}

// The key's stored length of a wide text: a 16-bit count read from a key or
// file is cut to what the item holds.
int32_t WideCount(const uint8_t* p, int32_t size) {
  // The first two bytes are the count, the rest holds two bytes a character. An item of 12 bytes
  // has room for (12 - 2) / 2 = 5 characters, so a stored count of 9 comes back as 5; a size below
  // 2 gives 0.
  return std::clamp<int32_t>(Load<uint16_t>(p), 0, std::max(size - 2, 0) / 2);
}

}  // namespace

// --- Building keys --------------------------------------------------------------------------------

void TBmxRelation::CalcIndexInfo(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key,
                                 int32_t recordNo) {
  // The key begins with the four-byte record number and the items follow it. The two builders get
  // key + 4 and count their offsets from 0, while the comparing methods get the whole key and
  // start at offset 4.
  SetKeyRecordNo(key, recordNo);
  ClearIndexInfoKey(key, CalcIndSize(vector));
  if (GetFileVersion() >= 4)
    CalcIndexInfo4(record, vector, key + 4);
  else
    CalcIndexInfo3(record, vector, key + 4);
}

// Works out whether a key of this vector can be made by plain copies from the record, and if so
// lists them for MakeIndexKey. A single item that needs a lookup, a conversion or an evaluation
// makes the whole vector unusable, since the copies must cover the key without gaps.
bool TBmxRelation::CompileKeyCopies(const TLongIndexVector& vector, TBmxKeyCopies& copies) {
  copies.Count = 0;
  copies.RecordEnd = 0;
  copies.HasText = false;
  // The items CalcIndexInfo4 copies from the record as they lie there.
  if (GetFileVersion() < 4) return false;
  uint32_t offset = 4;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (item.ColumnNo == IndexExpressionColumn || IsVariableItem(item) || item.KeyType == bctLinkPosition ||
        item.ByteCount == 0 || copies.Count == int32_t(copies.Items.size()))
      return false;
    const uint16_t column = ItemColumn(item);
    if (column < 1 || column > GetColumnCount()) return false;
    // Type and size must both agree with the column: only then are the column's bytes in the
    // record, null byte included, already the bytes of the key item.
    const TBmxColumnDef* def = GetColumnDef(column);
    if (!def || def->ColumnType != item.KeyType || def->Size != int16_t(item.ByteCount) || def->Position < 0)
      return false;
    copies.Items[std::size_t(copies.Count++)] = {uint32_t(def->Position), offset, item.ByteCount};
    // The furthest record byte that the copies touch, so that MakeIndexKey can test the record's
    // length once instead of at each copy. A column at position 20 with 8 bytes raises it to 28.
    copies.RecordEnd = std::max(copies.RecordEnd, std::size_t(def->Position) + item.ByteCount);
    // Texts are marked, not refused, because the caret swap is a session setting that MakeIndexKey
    // looks at on each call, while this list is kept.
    if (def->ColumnType == bctString || def->ColumnType == bctWideString) copies.HasText = true;
    offset += item.ByteCount;
  }
  // The copies fill the key up to its stored size, which CalcIndexInfo
  // clears first.
  return copies.Count > 0 && int32_t(offset) == CalcIndSize(vector);
}

// Builds the same key as CalcIndexInfo, by the copies kept with the index where they can be used.
// A stamp of 0 means that no kept copies may be relied on, and the long way is taken.
void TBmxRelation::MakeIndexKey(TBmxIndexFile& index, TConstRecordBuffer record, uint8_t* key, int32_t recordNo) {
  TBmxKeyCopies& copies = index.KeptKeyCopies();
  const uint64_t stamp = KeyShortcuts ? KeyPlanStamp() : 0;
  // The copies are compiled again when the stamp has moved on. A refusal is kept too, in Usable,
  // so an index that does not qualify is not examined anew for each record.
  if (stamp != 0 && copies.Stamp != stamp) {
    copies.Usable = CompileKeyCopies(index.GetIV(), copies);
    copies.Stamp = stamp;
  }
  // A record too short for the copies is left to CalcIndexInfo, which
  // refuses it as before; so is a text turned by a caret swap.
  if (stamp == 0 || !copies.Usable || record.size() < copies.RecordEnd || (copies.HasText && Services->CaretSwap)) {
    CalcIndexInfo(record, index.GetIV(), key, recordNo);
    return;
  }
  // The key is not cleared here: CompileKeyCopies accepted the vector only because its copies
  // reach from byte 4 to the end of the stored key. Relaxing that check would leave old bytes in
  // the key.
  SetKeyRecordNo(key, recordNo);
  for (int32_t i = 0; i < copies.Count; ++i) {
    const TBmxKeyCopies::TItem& item = copies.Items[std::size_t(i)];
    std::memcpy(key + item.To, record.data() + item.From, item.Size);
  }
}

// Tells beforehand whether the services and relations needed for keys of this vector are at hand.
// CalcIndexInfo itself reports nothing: an item it cannot fill simply stays zero, and such a key
// would be sorted at the wrong place.
bool TBmxRelation::CanCalcIndexInfo(const TLongIndexVector& vector) {
  const bool solver = Services->GetSolver() != nullptr;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    // An expression makes up the whole key, so the items after it do not matter. It needs the
    // coder to translate its text and the solver to work it out.
    if (item.ColumnNo == IndexExpressionColumn) return solver && Services->GetCoder() != nullptr;
    // The value of a variable comes from the session and not from the record, so the record alone
    // does not settle the key.
    if (IsVariableItem(item)) return false;
    const uint16_t column = ItemColumn(item);
    if (column < 1 || column > GetColumnCount()) return false;
    if (item.KeyType == bctLinkPosition) {
      const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
      if (!def || !TRelationList::IsValidRelation(Services->GetSessionNumber(), def->LinkedRltnIdx)) return false;
      continue;
    }
    // Without a solver no value can be converted, so the column must already have the type of the
    // key item.
    if (!solver && GetColumnDef(column)->ColumnType != item.KeyType) return false;
  }
  return true;
}

// Builds the key at its full size first and then takes over what the fixed-size form holds. A
// longer key is cut, a shorter one is followed by zeros; building straight into info would write
// past its end for a long key.
void TBmxRelation::MachIndex(TConstRecordBuffer record, const TLongIndexVector& vector, TBmxIndexInfo& info,
                             int32_t recordNo) {
  std::vector<uint8_t> key(std::size_t(CalcIndSize(vector)), 0);
  CalcIndexInfo(record, vector, key.data(), recordNo);
  info.fill(0);
  std::copy_n(key.begin(), std::min(key.size(), info.size()), info.begin());
}

// The key value of a link is the place of the linked record in its relation, not its id, so that
// links sort in the order of the linked records. Returns -1 if there is no valid linked relation;
// the builders then leave the item zero.
int32_t TBmxRelation::LinkPositionValue(TConstRecordBuffer record, uint16_t column) {
  const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
  if (!def || !TRelationList::IsValidRelation(Services->GetSessionNumber(), def->LinkedRltnIdx)) return -1;
  TBmxRelation* linked = SessionRelation(def->LinkedRltnIdx);
  // The place in the record is reckoned from the column number and not taken from the definition:
  // column 3 is read at byte 8. This holds as long as the columns before it take four bytes each.
  const int32_t id = TMrvMemory::ReadInt32(record, 4u * (uint32_t(column) - 1));
  // A caller may have supplied a lookup of positions. Only a positive answer counts; otherwise the
  // linked relation is searched.
  if (KnownLinkPositions)
    if (const int32_t known = KnownLinkPositions(column, id); known > 0) return known;
  const int32_t found = linked->FindRecordId(id);
  // An id that is not found gets the position behind the last record, so that dangling links come
  // after the valid ones: with 50 linked records the value is 51.
  return found > 0 ? found : linked->GetRecordCount() + 1;
}

// Writes the value of an expression or a variable into its key item. The caret swap is done on the
// caller's value itself, before it is written, so that the key holds the text in the form it is
// sorted by.
void TBmxRelation::WriteKeyValue(TBmxVariant& value, const TIndexVectorItem& item, uint8_t* itemBytes,
                                 bool nullByte) {
  if (Services->CaretSwap) CaretSwap(value);
  WriteBmxVariant(TRecordBuffer(itemBytes, item.ByteCount), item.KeyType, 0, item.ByteCount, nullByte,
                  GetFileVersion(), value);
}

// Tests whether a key is still the one that this record and record number would give, without
// building it. True is certain; false may also mean that the vector has items this test cannot
// judge, such as texts or expressions, so it does not prove that the key has changed.
bool TBmxRelation::KeyHoldsRecordBytes(TConstRecordBuffer record, const TLongIndexVector& vector, const uint8_t* key,
                                       std::size_t size, int32_t recordNo) {
  if (size < 4 || GetKeyRecordNo(key) != recordNo || GetFileVersion() < 4) return false;
  // The items CalcIndexInfo4 copies from the record as they are: a column
  // of the key's type and size (texts aside, which a caret swap may turn).
  std::size_t offset = 4;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (item.ColumnNo == IndexExpressionColumn || IsVariableItem(item) || item.KeyType == bctLinkPosition ||
        item.KeyType == bctString || item.KeyType == bctWideString || item.ByteCount <= 0)
      return false;
    const uint16_t column = ItemColumn(item);
    if (column < 1 || column > GetColumnCount()) return false;
    const TBmxColumnDef& def = *GetColumnDef(column);
    const std::size_t bytes = std::size_t(item.ByteCount);
    if (def.ColumnType != item.KeyType || def.Size != int16_t(item.ByteCount) || def.Position < 0 ||
        std::size_t(def.Position) + bytes > record.size() || offset + bytes > size)
      return false;
    if (std::memcmp(key + offset, record.data() + def.Position, bytes) != 0) return false;
    offset += bytes;
  }
  // Past the items the key stays as cleared.
  for (; offset < size; ++offset)
    if (key[offset] != 0) return false;
  return true;
}

// Prepares the test of KeyHoldsRecordBytes for use on many keys: the item list is checked once
// here, and Holds is left with the byte comparisons. Usable is set last, so a return half-way
// leaves a plan that Holds refuses, whatever Items contains by then.
void TBmxRelation::MakeKeyBytes(const TLongIndexVector& vector, std::size_t recordSize, std::size_t size,
                                TKeyBytes& plan) {
  // The checks of KeyHoldsRecordBytes that do not depend on the key.
  plan.Usable = false;
  plan.Size = size;
  plan.Items.clear();
  if (size < 4 || GetFileVersion() < 4) return;
  std::size_t offset = 4;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (item.ColumnNo == IndexExpressionColumn || IsVariableItem(item) || item.KeyType == bctLinkPosition ||
        item.KeyType == bctString || item.KeyType == bctWideString || item.ByteCount <= 0)
      return;
    const uint16_t column = ItemColumn(item);
    if (column < 1 || column > GetColumnCount()) return;
    const TBmxColumnDef& def = *GetColumnDef(column);
    const std::size_t bytes = std::size_t(item.ByteCount);
    if (def.ColumnType != item.KeyType || def.Size != int16_t(item.ByteCount) || def.Position < 0 ||
        std::size_t(def.Position) + bytes > recordSize || offset + bytes > size)
      return;
    plan.Items.push_back({uint32_t(offset), uint32_t(def.Position), uint32_t(bytes)});
    offset += bytes;
  }
  // From here to Size a key must be zero, as the builders clear it before they fill in the items.
  plan.ItemsEnd = offset;
  plan.Usable = true;
}

// Does no bounds checks of its own: the record must have at least the recordSize and the key at
// least the size that were given to MakeKeyBytes.
bool TBmxRelation::TKeyBytes::Holds(const uint8_t* record, const uint8_t* key, int32_t recordNo) const {
  if (!Usable || GetKeyRecordNo(key) != recordNo) return false;
  for (const TItem& item : Items)
    if (std::memcmp(key + item.Key, record + item.Record, item.Bytes) != 0) return false;
  for (std::size_t offset = ItemsEnd; offset < Size; ++offset)
    if (key[offset] != 0) return false;
  return true;
}

// Fills the items of a key for file levels from 4 on; key points behind the record number. The
// cases are tried in order: link position, expression, variable, a plain copy when column and item
// agree, and last the way through a variant, which converts and cuts the value.
void TBmxRelation::CalcIndexInfo4(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key) {
  const int16_t level = GetFileVersion();
  TBmxCoreSolver* solver = Services->GetSolver();
  int32_t offset = 0;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    uint8_t* bytes = key + offset;
    // An item that cannot be filled stays zero, and its bytes are passed
    // over all the same, so that the items after it keep their places.
    offset += item.ByteCount;
    if (item.KeyType == bctLinkPosition) {
      const int32_t position = LinkPositionValue(record, ItemColumn(item));
      if (position >= 0) TMrvMemory::WriteInt32(TRecordBuffer(bytes, 4), 0, position);
      continue;
    }
    if (item.ColumnNo == IndexExpressionColumn) {
      std::string text = GetIndexVectorText(vector);
      // At level 5 the first character of the stored text does not belong to the expression given
      // to the coder.
      if (level == 5 && !text.empty()) text.erase(0, 1);
      TBmxCoreCoder* coder = Services->GetCoder();
      std::string code;
      TBmxRltnIdxSet used;
      // If the expression cannot be translated, the item is left as it was cleared and the key
      // holds nothing but its record number.
      if (!coder || !solver || coder->Transform(0, RltnIdx, code, used, platform::AnsiToWide(text)) != 0) break;
      TBmxVariant value;
      solver->SolveForRecord(RltnIdx, record, code, value);
      // A null is not converted, since it has no kind to convert from; it is written as a null by
      // WriteKeyValue, which is told here that the item has a null byte.
      if (!BmxVariantIsNull(value) && value.Kind != GetBaseType(item.KeyType))
        solver->ConvertVariant(value, value, true, GetBaseType(item.KeyType));
      WriteKeyValue(value, item, bytes, true);
      break;  // the whole key is the expression's
    }
    if (IsVariableItem(item)) {
      TBmxVariant value;
      int16_t kind = 0;
      if (TBmxVariables* variables = Services->GetVariables())
        variables->GetVarAsVariant(int16_t(VariableNumber(item)), kind, value);
      WriteKeyValue(value, item, bytes, true);
      continue;
    }
    const TBmxColumnDef& def = *GetColumnDef(ItemColumn(item));
    const bool swap = Services->CaretSwap && (def.ColumnType == bctString || def.ColumnType == bctWideString);
    // The usual case: the item is the column's bytes as they lie in the record, null byte
    // included. A text that has to be swapped cannot go this way, because its characters change
    // places.
    if (def.ColumnType == item.KeyType && def.Size == int16_t(item.ByteCount) && !swap) {
      TMrvMemory::Copy(record, uint32_t(def.Position), TRecordBuffer(bytes, item.ByteCount), 0, item.ByteCount);
      continue;
    }
    TBmxVariant value;
    GetField(record, ItemColumn(item), value);
    const int16_t base = GetBaseType(item.KeyType);
    if (!BmxVariantIsNull(value) && value.Kind != base && solver)
      solver->ConvertVariant(value, value, def.GetHasNullByte(), base);
    if (value.Kind == bvkString) {
      if (Services->CaretSwap) SwitchStringW(value.Text);
      // The number of characters that fit behind the length prefix. A text item of up to 256 bytes
      // has a one-byte length, so 31 bytes hold 30 characters; a longer one has a two-byte length,
      // so 300 bytes hold 298. A wide item of 42 bytes holds 42 / 2 - 1 = 20.
      std::size_t capacity = value.Text.size();
      if (item.KeyType == bctString)
        capacity = item.ByteCount <= 256 ? std::size_t(std::max(item.ByteCount - 1, 0))
                                         : std::size_t(std::max(item.ByteCount - 2, 0));
      else if (item.KeyType == bctWideString)
        capacity = std::size_t(std::max(item.ByteCount / 2 - 1, 0));
      // The cut comes after the swap: of a long "A^B" the key keeps the beginning of "B^A", which
      // is the part that sorts first.
      if (value.Text.size() > capacity) value.Text.resize(capacity);
    }
    WriteBmxVariant(TRecordBuffer(bytes, item.ByteCount), item.KeyType, 0, item.ByteCount, def.GetHasNullByte(),
                    level, value);
  }
}

// The counterpart of CalcIndexInfo4 for levels below 4. Most values are first put into a staging
// buffer in their native form, then texts are swapped and shortened there, and at the end the
// item's bytes are copied into the key.
void TBmxRelation::CalcIndexInfo3(TConstRecordBuffer record, const TLongIndexVector& vector, uint8_t* key) {
  const int16_t level = GetFileVersion();
  TBmxCoreSolver* solver = Services->GetSolver();
  int32_t offset = 0;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    uint8_t* bytes = key + offset;
    offset += item.ByteCount;
    // A fresh zeroed buffer for each item: the bytes behind a short value reach the key as zeros
    // and not as remains of the item before.
    std::array<uint8_t, 512> staging{};
    if (item.KeyType == bctLinkPosition) {
      const int32_t position = LinkPositionValue(record, ItemColumn(item));
      if (position >= 0) TMrvMemory::WriteInt32(TRecordBuffer(bytes, 4), 0, position);
      continue;
    }
    if (IsVariableItem(item)) {
      TBmxNativeVariant native{};
      int16_t type = 0;
      if (TBmxVariables* variables = Services->GetVariables())
        variables->GetVar(int16_t(VariableNumber(item)), type, native);
      std::copy(native.begin(), native.end(), staging.begin());
    } else if (item.ColumnNo == IndexExpressionColumn) {
      TBmxCoreCoder* coder = Services->GetCoder();
      std::string code;
      TBmxRltnIdxSet used;
      uint32_t flags = 0;
      const std::u16string text = platform::AnsiToWide(GetIndexVectorText(vector));
      if (!coder || !solver ||
          coder->CheckExpression(0, RltnIdx, MakeRltnIdxSetFromIdx(RltnIdx), code, used, text, flags) != 0)
        break;
      TBmxVariant value;
      solver->SolveForRecord(RltnIdx, record, code, value);
      if (!BmxVariantIsNull(value) && value.Kind != GetBaseType(item.KeyType))
        solver->ConvertVariant(value, value, true, GetBaseType(item.KeyType));
      // A short text is stored as a length byte and its characters, so it is cut to 255, the most
      // that the byte can state.
      if (item.KeyType == bctString) {
        const std::string text8 = platform::WideToAnsi(value.Text).substr(0, 255);
        staging[0] = uint8_t(text8.size());
        std::memcpy(staging.data() + 1, text8.data(), text8.size());
      } else if (item.KeyType == bctFloat && level == 1) {
        const TReal48 r = DoubleToReal48(BmxVariantGetDouble(value));
        std::copy(r.begin(), r.end(), staging.begin());
      } else {
        TBmxNativeVariant native{};
        int16_t type = 0;
        bool isNull = false;
        BmxVariantGetBmxNativeVariant(value, type, native, isNull);
        std::copy(native.begin(), native.end(), staging.begin());
      }
    } else {
      const TBmxColumnDef& def = *GetColumnDef(ItemColumn(item));
      if (def.ColumnType != item.KeyType) {
        // Column and key item differ in type, so the value goes through a variant and is written
        // in the type of the key, at most as long as the staging buffer.
        TBmxVariant value;
        GetField(record, ItemColumn(item), value);
        const int16_t base = GetBaseType(item.KeyType);
        if (!BmxVariantIsNull(value) && value.Kind != base && solver)
          solver->ConvertVariant(value, value, def.GetHasNullByte(), base);
        WriteBmxVariant(TRecordBuffer(staging), item.KeyType, 0, std::min<uint32_t>(item.ByteCount, 512),
                        def.GetHasNullByte(), level, value);
      } else {
        TBmxNativeVariant native{};
        GetFieldNative(record, ItemColumn(item), native);
        std::copy(native.begin(), native.end(), staging.begin());
      }
    }
    if (item.KeyType == bctString) {
      std::string text(reinterpret_cast<const char*>(staging.data() + 1), staging[0]);
      if (Services->CaretSwap) SwitchString(text);
      // One byte of the item is taken by the length, so an item of 11 bytes keeps 10 characters.
      // The length byte is then written anew to match the shortened text.
      text.resize(std::min<std::size_t>(text.size(), std::size_t(std::max(item.ByteCount - 1, 0))));
      staging[0] = uint8_t(text.size());
      std::memcpy(staging.data() + 1, text.data(), text.size());
    } else if (item.KeyType == bctWideString) {
      if (Services->CaretSwap) SwitchStringX(staging.data());
      // Only the count has to be lowered, as the copy below drops the characters past the item's
      // end. With 12 bytes and a count of 8, the 16 bytes needed exceed the 10 available, so the
      // count becomes 5.
      if (int32_t(Load<uint16_t>(staging.data())) * 2 > item.ByteCount - 2) {
        const uint16_t count = uint16_t(std::max(item.ByteCount - 2, 0) / 2);
        std::memcpy(staging.data(), &count, 2);
      }
    }
    std::memcpy(bytes, staging.data(), std::min<std::size_t>(item.ByteCount, staging.size()));
  }
}

// The reverse of building a key: spreads the items of a key over the columns of a record. The key
// of an expression cannot be taken back to columns, so such an index leaves the record untouched.
void TBmxRelation::WriteIndexInfo(uint8_t indexNo, const uint8_t* key, TRecordBuffer record) {
  if (!CheckIndexOpen(indexNo, true)) return;
  TBmxIndexFile& index = *GetIndexFile(indexNo);
  if (index.GetIsExpression()) return;
  int32_t offset = 4;
  for (const TIndexVectorItem& item : index.GetIV()) {
    if (item.ColumnNo == 0) break;
    const uint16_t column = ItemColumn(item);
    if (IsVariableItem(item) || column < 1 || column > GetColumnCount()) {
      // An item that is passed over still takes up its bytes in the key; without this step the
      // items after it would be read from the wrong place.
      offset += item.ByteCount;
      continue;
    }
    const TBmxColumnDef& def = *GetColumnDef(column);
    // Bounded by both sides, so that neither the next key item is read nor the next column
    // overwritten when the sizes differ.
    const uint32_t n = std::min<uint32_t>(item.ByteCount, uint32_t(def.Size));
    TMrvMemory::Copy(std::span<const uint8_t>(key + offset, n), 0, record, uint32_t(def.Position), n);
    // The text is read back and stored again through the string methods, which gives the column a
    // properly formed value. The key holds a swapped text when the caret swap is on, and swapping
    // once more restores "A^B" from "B^A".
    if (item.KeyType == bctString) {
      std::string text;
      const bool has = GetAnsiString(record, column, text);
      if (Services->CaretSwap) SwitchString(text);
      SetAnsiString(record, column, !has, text);
    } else if (item.KeyType == bctWideString) {
      std::u16string text;
      const bool has = GetWideString(record, column, text);
      if (Services->CaretSwap) SwitchStringW(text);
      SetWideString(record, column, !has, text);
    }
    offset += item.ByteCount;
  }
}

// Turns a typed text into a search key. For an expression index the text is converted straight
// into the single item; otherwise it is split at the separator, the parts are set as columns in
// the relation's own record buffer, and the key is calculated from that. The previous contents of
// the buffer are lost.
int16_t TBmxRelation::StringToIndex(uint8_t indexNo, std::u16string_view text, uint8_t* key, char16_t separator,
                                    int32_t recordNo) {
  TBmxIndexFile* index = OpenedIndex(indexNo);
  if (!index) return -err::DamagedIndexDescription;
  ClearIndexInfoKey(key, index->GetStoredKeySize());
  const TLongIndexVector& vector = index->GetIV();
  const int32_t keySize = index->GetStoredKeySize() - 4;
  if (index->GetIsExpression()) {
    int16_t result = 0;
    uint8_t* bytes = key + 4;
    switch (vector[0].KeyType) {
      case bctString: {
        // The text must fit the length byte and the item, whichever is smaller: with 21 bytes
        // behind the record number at most 20 characters are taken over.
        const std::string t = platform::WideToAnsi(text).substr(0, std::size_t(std::min(255, keySize - 1)));
        bytes[0] = uint8_t(t.size());
        std::memcpy(bytes + 1, t.data(), t.size());
        break;
      }
      case bctFloat: {
        double real = 0;
        int64_t integer = 0;
        result = StringToNumber(text, real, integer);
        // A result of 1 says that the number was read as an integer, otherwise it stands in real;
        // a negative result is an error and leaves the item zero.
        const double x = result == 1 ? double(integer) : real;
        if (result >= 0) std::memcpy(bytes, &x, 8);
        break;
      }
      case bctWideString: {
        const std::size_t n = std::min<std::size_t>({text.size(), 256, std::size_t(std::max(keySize - 2, 0) / 2)});
        const uint16_t count = uint16_t(n);
        std::memcpy(bytes, &count, 2);
        std::memcpy(bytes + 2, text.data(), 2 * n);
        break;
      }
      case bctHugeInt: {
        double real = 0;
        int64_t integer = 0;
        result = StringToNumber(text, real, integer);
        const int64_t v = result == 1 ? integer : int64_t(real);
        if (result >= 0) std::memcpy(bytes, &v, 8);
        break;
      }
      default: break;
    }
    SetKeyRecordNo(key, recordNo);
    // The positive results only tell how the number was read, so callers get 0 for them and just
    // the errors as negative values.
    return result > 0 ? int16_t(0) : result;
  }

  int16_t result = 0;
  // Counts from 1 as SkipW expects it, hence the step down by one wherever the text itself is
  // indexed.
  int32_t pos = 1;
  const std::size_t length = text.size();
  for (int32_t i = 0; i < 10 && vector[std::size_t(i)].ColumnNo != 0; ++i) {
    const TIndexVectorItem& item = vector[std::size_t(i)];
    if (i > 0) SkipW(text, pos);
    std::u16string part;
    std::size_t at = std::size_t(pos) - 1;
    // Parentheses protect a separator inside a part. With a comma as separator, "(a,b),c" gives
    // the part "a,b", the search for the separator goes on behind the parenthesis, and the next
    // part is "c". If the closing one is missing, the rest of the text is the part.
    if (at < length && text[at] == u'(') {
      const std::size_t close = text.find(u')', at + 1);
      const std::size_t end = close == std::u16string_view::npos ? length : close;
      part.assign(text.substr(at + 1, end - at - 1));
      at = std::min(end + 1, length);
    }
    const std::size_t sep = at < length ? text.find(separator, at) : std::u16string_view::npos;
    const std::size_t stop = sep == std::u16string_view::npos ? length : sep;
    if (at < stop) part.append(text.substr(at, stop - at));
    // Moves behind the separator, but no further than one past the end. Once the text is used up,
    // the remaining items get empty parts, which are filled with limits below.
    pos = int32_t(std::min(stop + 1, length)) + 1;
    while (!part.empty() && part.back() == u' ') part.pop_back();

    const uint16_t column = ItemColumn(item);
    if (IsVariableItem(item) || column < 1 || column > GetColumnCount()) continue;
    const int16_t keyType = item.KeyType;
    // A part left out becomes a limit, so that a search by the first columns covers all values of
    // the later ones. The first part is exempt and stays empty.
    if (part.empty() && i > 0) {
      // The record number tells which end is wanted: 2147483647 marks an upper bound, 1 a lower
      // one. A descending column sorts its highest value first, so it gets that value at the lower
      // bound. In the remaining cases the lowest value is used.
      const bool ascending = (item.ColumnNo & IndexDescendingBit) == 0;
      const bool highest = (ascending && recordNo == 2147483647) || (!ascending && recordNo == 1);
      if (highest) {
        // The limits are written as text because they take the same way into the record as typed
        // input, through SetAsStringW.
        switch (keyType) {
          case bctChar:
          case bctString: part = platform::AnsiToWide(TBmxServices::MaximumStringL(item.ByteCount)); break;
          case bctSmallInt: part = u"32767"; break;
          case bctFloat: part = u"9999999999999999"; break;
          case bctByte: part = u"255"; break;
          // The text that reads as true (a "J" alone would read as false).
          case bctBoolean: part = u"True"; break;
          case bctDate:
          case bctTimeStamp: part = u"1.1.3000"; break;
          case bctEnum: part = std::u16string(1, char16_t(15)); break;
          case bctRecordId:
          case bctLink:
          case bctLongInt:
          case bctLinkPosition: part = u"2147483647"; break;
          case bctTime: part = u"23:59"; break;
          case bctWideString: part = TBmxServices::MaximumStringU(item.ByteCount); break;
          case bctHugeInt: part = u"9223372036854775807"; break;
          case bctGuid: part = u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"; break;
          default: break;
        }
      } else {
        // Types not listed keep the empty part.
        switch (keyType) {
          case bctSmallInt: part = u"-32768"; break;
          case bctFloat: part = u"-9999999999999999"; break;
          case bctLongInt: part = u"-2147483648"; break;
          case bctHugeInt: part = u"-9223372036854775808"; break;
          default: break;
        }
      }
    }
    // In a link column a text that is not a number is taken as a search text for the linked
    // relation. The record found there supplies its id, which replaces the text; if nothing is
    // found, the text stays and is set as it is.
    if (GetDataType(column) == bctLink && !part.empty()) {
      int64_t number = 0;
      if (StringToInt(part, number) != 0) {
        const auto* def = dynamic_cast<const TBmxAdlColumnDef*>(GetColumnDef(column));
        if (def && TRelationList::IsValidRelation(Services->GetSessionNumber(), def->LinkedRltnIdx)) {
          TBmxRelation* linked = SessionRelation(def->LinkedRltnIdx);
          TBmxIndexFile* linkIndex = linked->OpenedIndex(linked->LinkIndexNo);
          if (linkIndex) {
            uint8_t* probe = linkIndex->GetWorkInfo(2);
            linked->StringToIndex(linked->LinkIndexNo, part, probe, separator, 0);
            // The search puts the key it found into probe, and the record number is then taken
            // from there. A result of 0 or more is enough here, so the nearest entry will do,
            // whereas LocateRecord insists on an equal key.
            if (linkIndex->Suche_Index(probe) >= 0) {
              const int32_t id = linked->ReadRecordId(GetKeyRecordNo(probe));
              part = platform::AnsiToWide(std::to_string(id));
            }
          }
        }
      }
    }
    result = SetAsStringW(Scratch(), column, false, part);
    if (result < 0) break;
  }
  // The key is calculated even if a part was refused; the parts set before it are in it, and the
  // negative result tells the caller of the error.
  CalcIndexInfo(RecordBuffer, vector, key, recordNo);
  return result;
}

// Like StringToIndex, but with ready values: values[k] belongs to key item k, and last is the
// index of the last one to use, not a count. Items beyond it are calculated from what the record
// buffer holds at the time of the call.
int16_t TBmxRelation::VariantsToIndex(uint8_t indexNo, std::span<const TBmxVariant> values, int32_t last,
                                      int32_t recordNo, uint8_t* key) {
  if (!CheckIndexOpen(indexNo, true)) {
    Error(err::IndexNotFound, "#" + std::to_string(indexNo));
    return -err::IndexNotFound;
  }
  TBmxIndexFile& index = *GetIndexFile(indexNo);
  const TLongIndexVector& vector = index.GetIV();
  if (index.GetIsExpression()) {
    ClearIndexInfoKey(key, index.GetStoredKeySize());
    // An expression index has one item, so just the first value is used; with no values the item
    // stays zero.
    if (!values.empty())
      WriteBmxVariant(TRecordBuffer(key + 4, vector[0].ByteCount), vector[0].KeyType, 0, vector[0].ByteCount,
                      GetFileVersion() >= 4, GetFileVersion(), values[0]);
    SetKeyRecordNo(key, recordNo);
    return 0;
  }
  for (int32_t k = 0; k <= last && std::size_t(k) < values.size() && std::size_t(k) < vector.size(); ++k) {
    const TIndexVectorItem& item = vector[std::size_t(k)];
    if (item.ColumnNo == 0) break;
    const uint16_t column = ItemColumn(item);
    if (IsVariableItem(item) || column < 1 || column > GetColumnCount()) continue;
    const TBmxColumnDef& def = *GetColumnDef(column);
    WriteBmxVariant(Scratch(), def.ColumnType, uint32_t(def.Position), uint32_t(def.Size), def.GetHasNullByte(),
                    GetFileVersion(), values[std::size_t(k)]);
  }
  CalcIndexInfo(RecordBuffer, vector, key, recordNo);
  return 0;
}

// Makes one end of a range. By index the text becomes a key whose record number, 1 or 2147483647,
// puts it before or behind the records with equal columns and also steers the limits for parts
// left out. By record number the text has to be a number that fits 32 bits.
int16_t TBmxRelation::CalcRangeInfo(TBmxAccessType access, uint8_t indexNo, std::u16string_view text,
                                    uint8_t* key, char16_t separator, bool lowerBound) {
  std::u16string t(text);
  if (Services->CaretSwap) SwitchStringW(t);
  if (access == IndexZgr) {
    StringToIndex(indexNo, t, key, separator, lowerBound ? 1 : 2147483647);
    return 0;
  }
  int64_t number = 0;
  if (StringToInt(t, number) != 0 || number < INT32_MIN || number > INT32_MAX) return err::InvalidNumber;
  SetKeyRecordNo(key, int32_t(number));
  return 0;
}

// Supplies the value that CompleteIndexInfo uses as the upper end of a column. For a type without
// an order, such as a memo, the value is left as it was.
void TBmxRelation::GetMaximumValue(int16_t type, int32_t maxLength, TBmxVariant& value, bool) {
  switch (type) {
    case bctChar: BmxVariantSetStringValue(value, TBmxServices::MaximumStringU(1)); break;
    case bctString:
    case bctWideString: BmxVariantSetStringValue(value, TBmxServices::MaximumStringU(maxLength)); break;
    case bctSmallInt: BmxVariantSetInt64Value(value, 32767); break;
    case bctFloat: BmxVariantSetDoubleValue(value, 1e16); break;
    case bctByte: BmxVariantSetInt64Value(value, 255); break;
    case bctBoolean: BmxVariantSetInt64Value(value, 1); break;
    case bctEnum: BmxVariantSetInt64Value(value, 15); break;
    case bctDate: BmxVariantSetDateValue(value, DatumInTage(NormDate(9999, 12, 31))); break;
    case bctRecordId:
    case bctLink:
    case bctLongInt:
    case bctLinkPosition: BmxVariantSetInt64Value(value, 2147483647); break;
    // The last tick of the day: 1440 minutes of 60000 milliseconds make 86400000, in ticks, less
    // one. The time stamp below counts in milliseconds and so ends at 86399999.
    case bctTime: BmxVariantSetTimeValue(value, 1440LL * 60000 * TicksPerMSec - 1); break;
    case bctTimeStamp: BmxVariantSetDateTimeValue(value, TBmxTimeStamp{NormDate(9999, 12, 31), 86399999}); break;
    case bctHugeInt: BmxVariantSetInt64Value(value, INT64_MAX); break;
    case bctGuid: BmxVariantSetStringValue(value, u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"); break;
    default: break;
  }
}

// The counterpart of GetMaximumValue. From level 4 on a null sorts before every value of its
// column, so for a nullable column the null itself is the minimum; any real value would leave the
// null records outside the range.
void TBmxRelation::GetMinimumValue(int16_t type, int32_t, TBmxVariant& value, bool nullable) {
  if (nullable && GetFileVersion() >= 4) {
    BmxVariantSetNullValue(value);
    return;
  }
  switch (type) {
    case bctChar:
    case bctString:
    case bctWideString: BmxVariantSetStringValue(value, u""); break;
    case bctSmallInt: BmxVariantSetInt64Value(value, -32768); break;
    case bctFloat: BmxVariantSetDoubleValue(value, -1e16); break;
    case bctByte:
    case bctBoolean:
    case bctEnum: BmxVariantSetInt64Value(value, 0); break;
    case bctDate: BmxVariantSetDateValue(value, 0); break;
    case bctRecordId:
    case bctLink:
    case bctLongInt:
    case bctLinkPosition: BmxVariantSetInt64Value(value, INT32_MIN); break;
    case bctTime: BmxVariantSetTimeValue(value, 0); break;
    case bctTimeStamp: BmxVariantSetDateTimeValue(value, TBmxTimeStamp{0, 0}); break;
    case bctHugeInt: BmxVariantSetInt64Value(value, INT64_MIN); break;
    case bctGuid: BmxVariantSetStringValue(value, u"{00000000-0000-0000-0000-000000000000}"); break;
    default: break;
  }
}

// Keeps the first depth items of a key and sets the rest to an extreme, so that the key marks the
// end (direction true) or the beginning of the group that shares those items. To do so it unpacks
// the key into the record buffer, overwrites the later columns there and calculates the key again.
void TBmxRelation::CompleteIndexInfo(uint8_t* key, uint8_t indexNo, bool direction, int16_t depth) {
  if (!CheckIndexOpen(indexNo, true)) return;
  TBmxIndexFile& index = *GetIndexFile(indexNo);
  WriteIndexInfo(indexNo, key, Scratch());
  const TLongIndexVector& vector = index.GetIV();
  if (!index.GetIsExpression()) {
    for (std::size_t i = std::size_t(std::max<int16_t>(depth, 0)); i < vector.size(); ++i) {
      const TIndexVectorItem& item = vector[i];
      if (item.ColumnNo == 0) break;
      const uint16_t column = ItemColumn(item);
      if (IsVariableItem(item) || column < 1 || column > GetColumnCount()) continue;
      const TBmxColumnDef& def = *GetColumnDef(column);
      int32_t maxLength = 0;
      if (auto* s = dynamic_cast<const TBmxStringColumnDef*>(&def)) maxLength = s->GetMaxLen();
      const bool ascending = (item.ColumnNo & IndexDescendingBit) == 0;
      TBmxVariant value;
      // The end of an ascending column is its maximum, the end of a descending one its minimum,
      // and for the beginning it is the other way round. With direction false, a descending column
      // gets the maximum.
      if (direction == ascending)
        GetMaximumValue(item.KeyType, maxLength, value, false);
      else
        GetMinimumValue(item.KeyType, maxLength, value, def.GetHasNullByte());
      WriteBmxVariant(Scratch(), item.KeyType, uint32_t(def.Position), uint32_t(def.Size), def.GetHasNullByte(),
                      GetFileVersion(), value);
    }
  }
  // The record number is read from the old key before the call writes the new one, so it is
  // carried over unchanged.
  CalcIndexInfo(RecordBuffer, vector, key, GetKeyRecordNo(key));
}

// Reads a column's value out of a key without touching the record. False if access does not go by
// index, the index cannot be opened or the column is not part of it. The position found counts
// from 1, and the offset leaves out the four bytes of the record number.
bool TBmxRelation::GetBmxVariantFromIndex(const uint8_t* key, uint8_t indexNo, TBmxAccessType access,
                                          int32_t column, TBmxVariant& value) {
  if (access != IndexZgr || !CheckIndexOpen(indexNo, true)) return false;
  int16_t offset = 0;
  const int16_t position = FindIndexField(column, indexNo, offset);
  if (position <= 0) return false;
  const TIndexVectorItem& item = GetIndexFile(indexNo)->GetIV()[std::size_t(position) - 1];
  const bool nullable = GetFileVersion() >= 4 && GetNullable(column);
  ReadBmxVariant(TConstRecordBuffer(key + 4 + offset, item.ByteCount), item.KeyType, 0, item.ByteCount, nullable,
                 GetFileVersion(), value);
  return true;
}

// --- Comparing -----------------------------------------------------------------------------------------

int32_t TBmxRelation::CompareFields(const uint8_t* a, const uint8_t* b, bool nullable, int32_t size,
                                    int32_t flagPosition, int16_t type) {
  return CompareKeyValues(a, b, nullable, size, flagPosition, type, GetFileVersion());
}

// Compares one key item and returns -1, 0 or 1. a and b point at the item itself; flagPosition is
// its length in the key, and the null flag, if there is one, is its last byte. size is the length
// of the column, which decides between the short and the long form of a text.
int32_t TBmxRelation::CompareKeyValues(const uint8_t* a, const uint8_t* b, bool nullable, int32_t size,
                                       int32_t flagPosition, int16_t type, int16_t level) {
  const bool flagged = nullable && flagPosition >= 1;
  const int32_t flagA = flagged ? a[flagPosition - 1] : 1;
  const int32_t flagB = flagged ? b[flagPosition - 1] : 1;
  // From level 4 on a null, with flag 0, comes before every value, and two nulls are equal; the
  // bytes of a null are not looked at. Below level 4 the flag is consulted only at the end, to
  // part equal values.
  if (level >= 4 && flagged && (flagA == 0 || flagB == 0)) return Sign(flagA - flagB);
  int32_t result = 0;
  switch (type) {
    case bctChar:
    case bctByte:
    case bctBoolean:
    case bctEnum: result = Sign(int32_t(a[0]) - int32_t(b[0])); break;
    case bctString: {
      // The lengths come from keys that may have been read from a file: they
      // are cut to what the item holds.
      const int32_t room = std::max(flagPosition - (flagged ? 1 : 0), 0);
      // The limits are one length byte and 255 characters, plus the null byte where there is one:
      // a nullable column of 257 bytes is still short, one of 258 bytes has the two-byte length.
      const bool longForm = size > (nullable ? 257 : 256);
      if (longForm && room >= 2) {
        const int32_t la = std::min<int32_t>(Load<uint16_t>(a), room - 2);
        const int32_t lb = std::min<int32_t>(Load<uint16_t>(b), room - 2);
        result = Sign(Services->StrCompareL(reinterpret_cast<const char*>(a + 2), la,
                                            reinterpret_cast<const char*>(b + 2), lb, 0));
      } else if (room >= 1) {
        const int32_t la = std::min<int32_t>(a[0], room - 1);
        const int32_t lb = std::min<int32_t>(b[0], room - 1);
        // The same bytes collate equal: many keys share their leading texts.
        if (la == lb && std::memcmp(a + 1, b + 1, std::size_t(la)) == 0) {
          result = 0;
          break;
        }
        const std::string_view sa(reinterpret_cast<const char*>(a + 1), std::size_t(la));
        const std::string_view sb(reinterpret_cast<const char*>(b + 1), std::size_t(lb));
        result = Sign(level == 1 ? StrCmpIOem(sa, sb) : Services->StrCompare(sa, sb, 0));
      }
      break;
    }
    case bctSmallInt: result = Sign(int32_t(Load<int16_t>(a)) - Load<int16_t>(b)); break;
    case bctFloat: {
      double x, y;
      if (level == 1) {
        TReal48 ra, rb;
        std::memcpy(ra.data(), a, 6);
        std::memcpy(rb.data(), b, 6);
        x = Real48ToDouble(ra);
        y = Real48ToDouble(rb);
      } else {
        x = Load<double>(a);
        y = Load<double>(b);
      }
      result = x < y ? -1 : x > y ? 1 : 0;
      break;
    }
    case bctTime:
      // A time takes two bytes in some keys and four in others; the length of the item tells
      // which. Reading four bytes from a two-byte item would bring in the item behind it.
      result = flagPosition < 4 ? Sign(int32_t(Load<int16_t>(a)) - Load<int16_t>(b))
                                : Sign(int64_t(Load<int32_t>(a)) - Load<int32_t>(b));
      break;
    case bctDate:
    case bctRecordId:
    case bctLink:
    case bctLongInt:
    case bctLinkPosition: result = Sign(int64_t(Load<int32_t>(a)) - Load<int32_t>(b)); break;
    case bctTimeStamp:
      // The first four bytes decide, the second four only when the first are equal.
      result = Sign(int64_t(Load<int32_t>(a)) - Load<int32_t>(b));
      if (result == 0) result = Sign(int64_t(Load<int32_t>(a + 4)) - Load<int32_t>(b + 4));
      break;
    case bctWideString: {
      const int32_t room = std::max(flagPosition - (flagged ? 1 : 0), 0);
      const int32_t la = WideCount(a, room), lb = WideCount(b, room);
      // Copied into strings of their own, because the characters in the key may lie at an odd
      // address.
      std::u16string wa(std::size_t(la), u'\0'), wb(std::size_t(lb), u'\0');
      std::memcpy(wa.data(), a + 2, 2 * std::size_t(la));
      std::memcpy(wb.data(), b + 2, 2 * std::size_t(lb));
      result = Sign(Services->StrCompareU(wa.data(), la, wb.data(), lb, 0));
      break;
    }
    case bctHugeInt: {
      const int64_t x = Load<int64_t>(a), y = Load<int64_t>(b);
      // Compared and not subtracted: the difference of two 64-bit numbers can overflow, and there
      // is no wider type to take it.
      result = x < y ? -1 : x > y ? 1 : 0;
      break;
    }
    case bctGuid: {
      TGUID ga, gb;
      ga = TMrvMemory::ReadGuid(TConstRecordBuffer(a, 16), 0);
      gb = TMrvMemory::ReadGuid(TConstRecordBuffer(b, 16), 0);
      result = CompareGuids(ga, gb);
      break;
    }
    default: break;  // memo, blob, relation: no order
  }
  if (level < 4 && flagged && result == 0) return Sign(flagA - flagB);
  return result;
}

// The order of a whole index: the first item that differs decides, and equal items leave it to the
// record number. unique is set to false when the items are all equal and is otherwise not touched,
// so the caller must set it to true beforehand.
bool TBmxRelation::IndexLess(const uint8_t* keyA, const uint8_t* keyB, bool& unique, const TLongIndexVector& vector) {
  int32_t offset = 4;
  const int32_t columnCount = GetColumnCount();
  const int16_t level = GetFileVersion();
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    int32_t result;
    const uint16_t column = ItemColumn(item);
    // An item without a column behind it has no definition to tell of a null byte, so it is
    // compared without one, with its key length as its size.
    if (item.ColumnNo == IndexExpressionColumn || IsVariableItem(item) || column < 1 || column > columnCount) {
      result = CompareKeyValues(keyA + offset, keyB + offset, false, item.ByteCount, item.ByteCount, item.KeyType,
                                level);
    } else {
      const TBmxColumnDef& def = *static_cast<TBmxColumnDef*>(ColumnDefs.GetItem(column - 1));
      result = CompareKeyValues(keyA + offset, keyB + offset, def.GetHasNullByte(), def.Size, item.ByteCount,
                                item.KeyType, level);
    }
    // Turning the result round also moves the nulls: in a descending column they come last. The
    // expression marker is no column number, so its bits must not be taken for the descending bit.
    if (item.ColumnNo != IndexExpressionColumn && (item.ColumnNo & IndexDescendingBit)) result = -result;
    if (result != 0) return result < 0;
    if (item.ColumnNo == IndexExpressionColumn) break;
    offset += item.ByteCount;
  }
  unique = false;
  return GetKeyRecordNo(keyA) < GetKeyRecordNo(keyB);
}

// Resolves beforehand what IndexLess looks up for each pair of keys: offsets, null bytes,
// direction and the way to compare. The plan keeps the level and collation of this moment and a
// pointer to the relation, so it must not outlive the relation and has to be compiled anew when
// these change. False if the vector has too many items.
bool TBmxRelation::CompileKeyPlan(const TLongIndexVector& vector, TBmxKeyPlan& plan) {
  plan.Count = 0;
  plan.Order = this;
  plan.Level = GetFileVersion();
  plan.BuiltInCollation = !Services->HasDriverCollation();
  const int32_t columnCount = GetColumnCount();
  int32_t offset = 4;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (plan.Count == TBmxKeyPlan::MaxItems) return false;
    TBmxKeyPlan::TItem& p = plan.Items[std::size_t(plan.Count++)];
    const bool expression = item.ColumnNo == IndexExpressionColumn;
    const uint16_t column = ItemColumn(item);
    p.Offset = offset;
    p.Type = item.KeyType;
    p.FlagPosition = item.ByteCount;
    if (expression || IsVariableItem(item) || column < 1 || column > columnCount) {
      p.Nullable = false;
      p.Size = item.ByteCount;
    } else {
      const TBmxColumnDef& def = *static_cast<TBmxColumnDef*>(ColumnDefs.GetItem(column - 1));
      p.Nullable = def.GetHasNullByte();
      p.Size = def.Size;
    }
    p.Flagged = p.Nullable && p.FlagPosition >= 1;
    p.Descending = !expression && (item.ColumnNo & IndexDescendingBit) != 0;
    switch (item.KeyType) {
      case bctChar:
      case bctByte:
      case bctBoolean:
      case bctEnum: p.Kind = TBmxKeyPlan::kpByte; break;
      case bctSmallInt: p.Kind = TBmxKeyPlan::kpInt16; break;
      // The same rule by length as in CompareKeyValues, decided once for the plan.
      case bctTime: p.Kind = p.FlagPosition < 4 ? TBmxKeyPlan::kpInt16 : TBmxKeyPlan::kpInt32; break;
      case bctDate:
      case bctRecordId:
      case bctLink:
      case bctLongInt:
      case bctLinkPosition: p.Kind = TBmxKeyPlan::kpInt32; break;
      case bctTimeStamp: p.Kind = TBmxKeyPlan::kpTimeStamp; break;
      case bctHugeInt: p.Kind = TBmxKeyPlan::kpInt64; break;
      // The six-byte floats of level 1 have to be converted first, so they are left to the general
      // comparison.
      case bctFloat: p.Kind = plan.Level == 1 ? TBmxKeyPlan::kpOther : TBmxKeyPlan::kpDouble; break;
      case bctString:
        // Level 1 collates in its own order, and the long form of a text
        // goes to the collation whole.
        p.Kind = plan.Level != 1 && p.Size <= (p.Nullable ? 257 : 256) ? TBmxKeyPlan::kpText
                                                                       : TBmxKeyPlan::kpOther;
        break;
      default: p.Kind = TBmxKeyPlan::kpOther; break;
    }
    if (expression) break;
    offset += item.ByteCount;
  }
  return true;
}

// The way back from a plan to the general comparison, for kinds without a shortcut. a and b
// already point at the item, so item.Offset must not be added again.
int32_t TBmxRelation::ComparePlanItem(const uint8_t* a, const uint8_t* b, const TBmxKeyPlan::TItem& item,
                                      int16_t level) {
  return CompareKeyValues(a, b, item.Nullable, item.Size, item.FlagPosition, item.Type, level);
}

// The fast form of IndexLess. It has to give the same order, so a change to the rules for nulls,
// lengths or types in CompareKeyValues belongs here as well.
bool TBmxKeyPlan::Less(const uint8_t* keyA, const uint8_t* keyB, bool& unique) const {
  for (int32_t i = 0; i < Count; ++i) {
    const TItem& item = Items[std::size_t(i)];
    const uint8_t* a = keyA + item.Offset;
    const uint8_t* b = keyB + item.Offset;
    int32_t flagA = 1, flagB = 1;
    if (item.Flagged) {
      flagA = a[item.FlagPosition - 1];
      flagB = b[item.FlagPosition - 1];
    }
    int32_t result = 0;
    if (Level >= 4 && item.Flagged && (flagA == 0 || flagB == 0)) {
      result = Sign(flagA - flagB);
    } else {
      switch (item.Kind) {
        case kpByte: result = Sign(int32_t(a[0]) - int32_t(b[0])); break;
        case kpInt16: result = Sign(int32_t(Load<int16_t>(a)) - Load<int16_t>(b)); break;
        case kpInt32: result = Sign(int64_t(Load<int32_t>(a)) - Load<int32_t>(b)); break;
        case kpTimeStamp:
          result = Sign(int64_t(Load<int32_t>(a)) - Load<int32_t>(b));
          if (result == 0) result = Sign(int64_t(Load<int32_t>(a + 4)) - Load<int32_t>(b + 4));
          break;
        case kpInt64: {
          const int64_t x = Load<int64_t>(a), y = Load<int64_t>(b);
          result = x < y ? -1 : x > y ? 1 : 0;
          break;
        }
        case kpDouble: {
          const double x = Load<double>(a), y = Load<double>(b);
          result = x < y ? -1 : x > y ? 1 : 0;
          break;
        }
        case kpText: {
          const int32_t room = std::max(item.FlagPosition - (item.Flagged ? 1 : 0), 0);
          if (room < 1) break;
          const int32_t la = std::min<int32_t>(a[0], room - 1);
          const int32_t lb = std::min<int32_t>(b[0], room - 1);
          const int32_t shorter = std::min(la, lb);
          // Equal characters leave the collation where it was: only what
          // follows the common run goes to it.
          const int32_t run = CommonRun(a + 1, b + 1, shorter);
          // Both texts end with the common run, so they are equal and result stays 0. If only the
          // shorter one ends there, the collation gets an empty rest against a longer one.
          if (run == shorter && la == lb) break;
          // Where the texts part at two characters below the delete
          // character, neither a caret, the collation takes each as it is
          // but for a small letter, which counts as its capital: two that
          // differ then decide at once (the rest never counts).
          if (BuiltInCollation && run < shorter) {
            const auto fold = [](uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
            // "Meier" and "Meyer" share two characters and part at "i" and "y"; as "I" and "Y"
            // they differ, so the first is less and no collation is needed. "a" against "A" folds
            // to the same letter, and the collation has to settle it.
            const uint32_t ca = a[1 + run], cb = b[1 + run];
            if (ca < 127 && cb < 127 && ca != '^' && cb != '^' && fold(ca) != fold(cb)) {
              result = fold(ca) < fold(cb) ? -1 : 1;
              break;
            }
          }
          // The built-in collation is given the rests behind the common run. A driver's collation
          // gets the whole item instead, since nothing is known here about how it weighs the
          // characters before the difference.
          if (BuiltInCollation)
            result = Sign(StrCmpL(reinterpret_cast<const char*>(a + 1 + run),
                                  reinterpret_cast<const char*>(b + 1 + run), la - run, lb - run, 0));
          else
            result = Order->ComparePlanItem(a, b, item, Level);
          break;
        }
        case kpOther: result = Order->ComparePlanItem(a, b, item, Level); break;
      }
      // Below level 4 the values are compared first, and the flag only parts those that are equal.
      if (Level < 4 && item.Flagged && result == 0) result = Sign(flagA - flagB);
    }
    if (item.Descending) result = -result;
    if (result != 0) return result < 0;
  }
  unique = false;
  return GetKeyRecordNo(keyA) < GetKeyRecordNo(keyB);
}

// Tests for equality only: 0 means equal, and any other result says nothing about the order. Texts
// are compared by the collation without regard to case, and their null bytes must agree as well;
// other types are compared byte by byte, null byte included.
int16_t TBmxRelation::IstGleich(const uint8_t* a, const uint8_t* b, bool nullable, int16_t type, int32_t size) {
  if (size <= 0) return 0;
  if (type == bctString || type == bctWideString) {
    const TStrCmpOptions options = TStrCmpOptions(Services->CmpOptions & ~scoCaseSensitive);
    const int32_t room = size - (nullable ? 1 : 0);
    int32_t result;
    if (type == bctString) {
      const int32_t la = std::clamp<int32_t>(a[0], 0, std::max(room - 1, 0));
      const int32_t lb = std::clamp<int32_t>(b[0], 0, std::max(room - 1, 0));
      const std::string_view sa(reinterpret_cast<const char*>(a + 1), std::size_t(la));
      const std::string_view sb(reinterpret_cast<const char*>(b + 1), std::size_t(lb));
      result = GetFileVersion() == 1 ? StrCmpIOem(sa, sb) : Services->StrCompare(sa, sb, options);
    } else {
      const int32_t la = WideCount(a, room), lb = WideCount(b, room);
      std::u16string wa(std::size_t(la), u'\0'), wb(std::size_t(lb), u'\0');
      std::memcpy(wa.data(), a + 2, 2 * std::size_t(la));
      std::memcpy(wb.data(), b + 2, 2 * std::size_t(lb));
      result = Services->StrCompareU(wa.data(), la, wb.data(), lb, options);
    }
    if (result != 0) return 1;
    return nullable && a[size - 1] != b[size - 1] ? 1 : 0;
  }
  // The result is what remains from the first difference on, which is never 0 inside the loop:
  // with 8 bytes and a difference at byte 2 it is 6.
  for (int32_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return int16_t(size - i);
  return 0;
}

// Compares the items and leaves out the record number in the first four bytes, so the keys of two
// records with equal columns count as the same.
bool TBmxRelation::IsSameIndexKey(const uint8_t* keyA, const uint8_t* keyB, const TLongIndexVector& vector) {
  int32_t offset = 4;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (item.ColumnNo == IndexExpressionColumn)
      return IstGleich(keyA + offset, keyB + offset, true, item.KeyType, std::min<int32_t>(item.ByteCount, 255)) == 0;
    const uint16_t column = ItemColumn(item);
    const bool nullable =
        !IsVariableItem(item) && column >= 1 && column <= GetColumnCount() && GetNullable(column);
    if (IstGleich(keyA + offset, keyB + offset, nullable, item.KeyType, item.ByteCount) != 0) return false;
    offset += item.ByteCount;
  }
  return true;
}

// The arguments cannot be exchanged: keyB is the key found in the index and must name a record,
// while keyA may be a search key with record number 0, as in LocateRecord.
bool TBmxRelation::IsSameIndexInfo(const uint8_t* keyA, const uint8_t* keyB, const TLongIndexVector& vector) {
  return IsSameIndexKey(keyA, keyB, vector) && GetKeyRecordNo(keyB) != 0;
}

bool TBmxRelation::Gleicher_Index(const TBmxIndexInfo& a, const TBmxIndexInfo& b, const TLongIndexVector& vector) {
  // The short form holds 512 key bytes; a longer key is compared on what
  // it holds, padded with zeros, so the comparison stays inside the records.
  const std::size_t size = std::max<std::size_t>(std::size_t(CalcIndSize(vector)), a.size());
  std::vector<uint8_t> ka(size, 0), kb(size, 0);
  std::copy(a.begin(), a.end(), ka.begin());
  std::copy(b.begin(), b.end(), kb.begin());
  return IsSameIndexInfo(ka.data(), kb.data(), vector);
}

// Tells from the bytes of two records that their keys have the same items, without building the
// keys. False may also mean that the vector cannot be judged this way. A vector without any column
// gives false too, as nothing was compared.
bool TBmxRelation::SameKeyColumns(TConstRecordBuffer a, TConstRecordBuffer b, const TLongIndexVector& vector) {
  bool any = false;
  for (const TIndexVectorItem& item : vector) {
    if (item.ColumnNo == 0) break;
    if (item.ColumnNo == IndexExpressionColumn || IsVariableItem(item) || item.KeyType == bctLinkPosition)
      return false;
    const uint16_t column = ItemColumn(item);
    if (column < 1 || column > GetColumnCount()) return false;
    const TBmxColumnDef& def = *GetColumnDef(column);
    // The record bytes of these types are not accepted as proof of equal contents.
    switch (def.ColumnType) {
      case bctMemo:
      case bctBlob:
      case bctWideMemo:
      case bctRelation: return false;
      default: break;
    }
    if (def.Position < 0 || def.Size <= 0) return false;
    const std::size_t end = std::size_t(def.Position) + std::size_t(def.Size);
    if (end > a.size() || end > b.size()) return false;
    if (std::memcmp(a.data() + def.Position, b.data() + def.Position, std::size_t(def.Size)) != 0) return false;
    any = true;
  }
  return any;
}

// Compares column by column and not the records as a whole, so that bytes behind the end of a text
// make no difference and texts that differ just in case count as equal. A column without size
// passes, as IstGleich returns 0 for it.
bool TBmxRelation::RecordFieldsEqual(TConstRecordBuffer a, TConstRecordBuffer b) {
  for (int32_t c = 1; c <= GetColumnCount(); ++c) {
    const TBmxColumnDef& def = *GetColumnDef(c);
    const std::size_t end = std::size_t(def.Position) + std::size_t(std::max<int16_t>(def.Size, 0));
    if (end > a.size() || end > b.size()) return false;
    if (IstGleich(a.data() + def.Position, b.data() + def.Position, def.GetHasNullByte(), def.ColumnType, def.Size) !=
        0)
      return false;
  }
  return true;
}

// Returns 1 for a key outside the bounds and 0 for one inside; a null pointer leaves that side
// open. The bounds themselves belong to the range: an upper key with equal items and record number
// 2147483647 does not sort before a key with record number 7, so the latter is still inside.
int16_t TBmxRelation::TestFilterRange(uint8_t indexNo, const uint8_t* lower, const uint8_t* key,
                                      const uint8_t* upper) {
  if (!CheckIndexOpen(indexNo, true)) return 0;
  const TLongIndexVector& vector = GetIndexFile(indexNo)->GetIV();
  bool unique = true;
  if (upper && IndexLess(upper, key, unique, vector)) return 1;
  if (lower && IndexLess(key, lower, unique, vector)) return 1;
  return 0;
}

// Orders by word without regard to case, then by the number stored behind it. An entry is a
// two-byte count, the characters and four bytes for the number: with a word of 5 characters the
// number lies at byte 2 + 10 = 12. The count is used as stored, so the key must hold the entry in
// full.
int32_t TBmxRelation::CompareFTKeys(const uint8_t* keyA, int32_t offsetA, const uint8_t* keyB, int32_t offsetB) {
  const uint8_t* pa = keyA + offsetA;
  const uint8_t* pb = keyB + offsetB;
  const uint16_t la = Load<uint16_t>(pa), lb = Load<uint16_t>(pb);
  std::u16string wa(la, u'\0'), wb(lb, u'\0');
  std::memcpy(wa.data(), pa + 2, 2 * std::size_t(la));
  std::memcpy(wb.data(), pb + 2, 2 * std::size_t(lb));
  const int32_t text = StrCmpIAnsi(platform::WideToAnsi(wa), platform::WideToAnsi(wb));
  if (text != 0) return Sign(text);
  return Sign(int64_t(Load<int32_t>(pa + 2 + 2 * la)) - Load<int32_t>(pb + 2 + 2 * lb));
}

// The keys are plain signed 32-bit numbers, widened before the subtraction so that numbers far
// apart keep their order.
int32_t TBmxRelation::DataFileOnCompareKeys(const uint8_t* keyA, int32_t offsetA, const uint8_t* keyB,
                                            int32_t offsetB) {
  return Sign(int64_t(Load<int32_t>(keyA + offsetA)) - Load<int32_t>(keyB + offsetB));
}

// --- Using keys ------------------------------------------------------------------------------------------

int32_t TBmxRelation::LocateRecord(TConstRecordBuffer record, uint8_t indexNo) {
  if (!CheckIndexOpen(indexNo, true)) return 0;
  TBmxIndexFile& index = *GetIndexFile(indexNo);
  uint8_t* wanted = index.GetWorkInfo(3);
  uint8_t* found = index.GetWorkInfo(4);
  // With record number 0 the search key sorts before the entries with equal items, whose record
  // numbers are positive.
  CalcIndexInfo(record, index.GetIV(), wanted, 0);
  // The search overwrites its argument with the entry it arrives at, so it works on a copy, and
  // the wanted key remains for the comparison.
  CopyLongIndexInfo(found, wanted, index.GetStoredKeySize());
  const int16_t r = index.Suche_Index(found);
  if (r < 0) return r;
  if (r != 0 || !IsSameIndexInfo(wanted, found, index.GetIV())) return 0;
  return GetKeyRecordNo(found);
}

// Gives the readable form of a record's key, the columns parted by commas. Columns are read from
// the record itself; only the value of an expression has to be taken from a calculated key.
void TBmxRelation::IndString(TConstRecordBuffer record, uint8_t indexNo, std::u16string& text) {
  text.clear();
  if (!CheckIndexOpen(indexNo, true)) return;
  TBmxIndexFile& index = *GetIndexFile(indexNo);
  const TLongIndexVector& vector = index.GetIV();
  if (index.GetIsExpression()) {
    std::vector<uint8_t> key(std::size_t(index.GetStoredKeySize()), 0);
    CalcIndexInfo(record, vector, key.data(), 0);
    const uint8_t* bytes = key.data() + 4;
    const int32_t size = index.GetStoredKeySize() - 4;
    if (vector[0].KeyType == bctString) {
      const std::size_t n = std::min<std::size_t>(bytes[0], std::size_t(std::max(size - 1, 0)));
      text = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes + 1), n));
    } else if (vector[0].KeyType == bctWideString) {
      const int32_t n = WideCount(bytes, size);
      text.resize(std::size_t(n));
      std::memcpy(text.data(), bytes + 2, 2 * std::size_t(n));
    } else {
      text = platform::AnsiToWide(BmxFloatToStr(Load<double>(bytes), 4));
    }
    return;
  }
  for (int32_t i = 0; i < 10 && vector[std::size_t(i)].ColumnNo != 0; ++i) {
    const TIndexVectorItem& item = vector[std::size_t(i)];
    const uint16_t column = ItemColumn(item);
    if (IsVariableItem(item) || column < 1 || column > GetColumnCount()) continue;
    std::u16string part;
    GetAsStringW(record, column, part);
    // Leading blanks are dropped; a part of nothing but blanks becomes empty.
    part.erase(0, part.find_first_not_of(u' ') == std::u16string::npos ? part.size() : part.find_first_not_of(u' '));
    // Cut to what the key holds, so that the text shows no more than the index tells apart: an
    // item of 21 bytes gives 20 characters.
    if (item.KeyType == bctString && part.size() > std::size_t(std::max(item.ByteCount - 1, 0)))
      part.resize(std::size_t(std::max(item.ByteCount - 1, 0)));
    if (i > 0) text += u", ";
    text += part;
  }
}

namespace {

// A sort begun on the session's sorter and ended on every path, with the
// sorter's context taken back.
class TSortScope {
public:
  TSortScope(TBmxSorter& sorter, void* context) : Sorter(sorter) {
    Sorter.InitSort();
    Sorter.InitSortVar(context);
  }
  ~TSortScope() { Sorter.ExitSort(); }
  TSortScope(const TSortScope&) = delete;
  TSortScope& operator=(const TSortScope&) = delete;

private:
  TBmxSorter& Sorter;
};

// A read or write lock given up on every path.
class TLockScope {
public:
  TLockScope(TBmxRelation& relation, bool forWrite) : Relation(relation), ForWrite(forWrite) {
    Result = Relation.AcquireLock(ForWrite);
  }
  ~TLockScope() {
    // A negative result means that no lock was obtained, and giving one up then would disturb the
    // count of locks held elsewhere.
    if (Result >= 0) Relation.ReleaseLock(ForWrite);
  }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;
  // Must be checked after construction, as a refused lock is reported here and nowhere else.
  int16_t Result;

private:
  TBmxRelation& Relation;
  bool ForWrite;
};

}  // namespace

// Puts the list into the order of an index definition that need not exist as an index. The
// definition is translated into a vector, the key of each listed record goes to the session's
// sorter, and the list is filled again from the record numbers at the head of the sorted keys.
int16_t TBmxRelation::SortBookmarks(std::string_view definition, TBmxBookmarkList& list) {
  TLongIndexVector vector{};
  TBmxCoreCoder* coder = Services->GetCoder();
  int16_t result = coder ? coder->TranslateIndexExpression2(definition, RltnIdx, vector) : -BmxErrCannotCompile;
  if (result < 0) return result;
  TLockScope lock(*this, false);
  if (lock.Result < 0) return lock.Result;
  const int32_t keySize = CalcIndSize(vector);
  std::vector<uint8_t> key(std::size_t(keySize), 0);
  TBmxSorter& sorter = Services->GetSorter();
  // The sorter hands the address of the vector to the comparison as its third argument, so the
  // vector has to live as long as the sort. Declared after the lock, the sort also ends before the
  // lock is given up.
  TSortScope sort(sorter, &vector);
  result = 0;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) {
    const int32_t recordNo = list.GetItem(i);
    // A record that cannot be read has no key: the list stays as it was.
    result = ReadRecord(recordNo, Scratch());
    if (result < 0) return result;
    CalcIndexInfo(RecordBuffer, vector, key.data(), recordNo);
    sorter.ToSort(key.data(), int16_t(keySize));
  }
  // Cleared only now that the sorter has the keys of all records; an error before this point
  // returns with the list intact.
  list.Clear();
  sorter.SortStart([this](const void* x, const void* y, void* z, bool& unique) {
    return IndexLess(static_cast<const uint8_t*>(x), static_cast<const uint8_t*>(y), unique,
                     *static_cast<const TLongIndexVector*>(z));
  });
  // NextSize becomes negative when the sorted keys are used up, so an empty list passes through
  // without a call of FromSort.
  while (sorter.NextSize() >= 0) {
    sorter.FromSort(key.data());
    list.Append(GetKeyRecordNo(key.data()));
  }
  return result;
}

// Inserts a record at its place by binary search. The list must already be in the order of this
// index. It keeps no keys, so the key of each entry looked at is calculated from its record.
int16_t TBmxRelation::InsertRecordIntoBookmarks(int32_t recordNo, TBmxBookmarkList& list, uint8_t indexNo) {
  list.Compress();
  if (!CheckIndexOpen(indexNo, true)) return -err::DamagedIndex;
  TLockScope lock(*this, false);
  if (lock.Result != 0) return lock.Result;
  const TLongIndexVector& vector = GetIndexFile(indexNo)->GetIV();
  const std::size_t keySize = std::size_t(CalcIndSize(vector));
  std::vector<uint8_t> newKey(keySize, 0), key(keySize, 0);
  ReadRecord(recordNo, Scratch());
  // The new key has a buffer of its own, because keyAt reuses the record buffer and key for every
  // entry it reads.
  CalcIndexInfo(RecordBuffer, vector, newKey.data(), recordNo);
  auto keyAt = [&](int32_t position) {
    const int32_t r = list.GetItem(position);
    ReadRecord(r, Scratch());
    CalcIndexInfo(RecordBuffer, vector, key.data(), r);
  };
  bool unique = true;
  int32_t lower = 0;
  int32_t upper = list.GetCount();
  // Narrows the range until one entry is left, which is compared after the loop because entry 0
  // may not have been looked at yet. With 4 entries and a record that belongs behind the second,
  // the middles are 2 (upper becomes 2) and 1 (lower becomes 1); the last comparison then moves
  // lower to 2.
  while (lower + 1 < upper) {
    const int32_t middle = (lower + upper) / 2;
    keyAt(middle);
    if (IndexLess(newKey.data(), key.data(), unique, vector))
      upper = middle;
    else
      lower = middle;
  }
  // Fails only for an empty list, where the record goes to position 0 without a comparison.
  if (lower < list.GetCount()) {
    keyAt(lower);
    if (!IndexLess(newKey.data(), key.data(), unique, vector)) ++lower;
  }
  list.InsertAt(lower, recordNo);
  return 0;
}

}  // namespace brenmox
