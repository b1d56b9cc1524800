#pragma once
// The vocabulary that every layer of the engine shares: storage types,
// declared types, expression operators, comparison results and the engine's
// date-time; the enumerations of locks, navigation, joins and searches with
// the lock compatibility table; the growable integer and bit arrays; the
// index scan conditions the search optimiser builds from filters; the cached
// position of the last index lookup; the null-flag bitmap of record buffers;
// temporary names and the bracketing of field names for SQL text; the
// navigation request of record stores and indexes and the in-memory forms
// of BLOB values.
//
// Errors are EVldException (vldexcept.h) with the engine's native codes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vlderrorcodes.h"

namespace valdrin {

// How a value is held in memory and in a record. The ordinals are stored
// (value stored form, field definitions) and must never change.
enum TVldBaseFieldType : uint8_t {
  bftUnknown,
  bftChar,
  bftWideChar,
  bftVarchar,
  bftWideVarchar,
  bftSignedInt8,
  bftSignedInt16,
  bftSignedInt32,
  bftSignedInt64,
  bftUnsignedInt8,
  bftUnsignedInt16,
  bftUnsignedInt32,
  bftSingle,
  bftDouble,
  bftExtended,
  bftDate,
  bftTime,
  bftDateTime,
  bftBlob,
  bftClob,
  bftWideClob,
  bftLogical,
  bftCurrency,
  bftBytes,
  bftVarBytes,
  bftBFile,
};
constexpr int kVldBaseFieldTypeCount = bftBFile + 1;

// The type a field is declared with in tables and SQL.
enum TVldAdvancedFieldType : uint8_t {
  aftUnknown,
  aftChar,
  aftString,
  aftWideChar,
  aftWideString,
  aftShortint,
  aftSmallint,
  aftInteger,
  aftLargeint,
  aftByte,
  aftWord,
  aftCardinal,
  aftAutoInc,
  aftAutoIncShortint,
  aftAutoIncSmallint,
  aftAutoIncInteger,
  aftAutoIncLargeint,
  aftAutoIncByte,
  aftAutoIncWord,
  aftAutoIncCardinal,
  aftSingle,
  aftDouble,
  aftExtended,
  aftBoolean,
  aftCurrency,
  aftDate,
  aftTime,
  aftDateTime,
  aftTimeStamp,
  aftBytes,
  aftVarBytes,
  aftBlob,
  aftGraphic,
  aftMemo,
  aftFormattedMemo,
  aftWideMemo,
  aftGuid,
};
constexpr int kVldAdvancedFieldTypeCount = aftGuid + 1;

// Operators of engine expressions; the value type itself serves the
// arithmetic ones and the six comparisons.
enum TVldDataOperator : uint8_t {
  doUNDEFINED, doEQ, doNE, doGT, doLT, doGE, doLE, doNOT, doAND, doOR, doIN,
  doNOTIN, doEXISTS, doBETWEEN, doNOTBETWEEN, doLIKE, doNOTLIKE, doISNULL,
  doISNOTNULL, doTRUE, doFALSE, doADD, doSUB, doMUL, doDIV, doCONCAT, doUPPER,
  doLOWER, doTRIM, doLTRIM, doRTRIM, doLENGTH, doPOS, doSUBSTRING, doSUM,
  doAVG, doMIN, doMAX, doCOUNT, doCOUNTALL, doSYSDATE, doCURRENT_DATE,
  doCURRENT_TIME, doTODATE, doTOSTRING, doEXTRACT, doCAST, doLASTAUTOINC,
  doMIMETOBIN, doROWNUM, doABS, doACOS, doASIN, doATAN, doCEIL, doCOS, doEXP,
  doFLOOR, doLOG, doPOWER, doRAND, doROUND, doSIGN, doSIN, doSQR, doSQRT,
};

enum TVldCompareResult : uint8_t {
  cmprEqual,
  cmprLower,
  cmprGreater,
  cmprLeftNull,
  cmprRightNull,
  cmprBothNull,
};

// Day 1 is 0001-01-01 of the proleptic Gregorian calendar; Time counts
// milliseconds since midnight (0 to 86399999 for a time of day).
struct TVldDateTime {
  int32_t Date = 0;
  int32_t Time = 0;
  friend bool operator==(const TVldDateTime&, const TVldDateTime&) = default;
};

// The address of a record or a BLOB: page number and item on the page.
struct TVldPageItemID {
  int32_t PageNo = 0;
  uint16_t ItemNo = 0;
  friend bool operator==(const TVldPageItemID&, const TVldPageItemID&) = default;
};

// --- Enumerations of the engine (ordinals are stored as one byte) ----------

enum TVldBLOBOpenMode : uint8_t { bomWrite, bomRead, bomReadWrite };
enum TVldTablePageType : uint8_t { tptRowStart, tptRowContinue, tptVarchar, tptBLOB };
enum TVldAccessMode : uint8_t { amReadOnly, amReadWrite };
enum TVldBookmarkFlag : uint8_t { abfCurrent, abfBOF, abfEOF, abfInserted };
enum TVldKeySearchType : uint8_t { kstFirst, kstLast, kstAny };
enum TVldGetRecordMode : uint8_t { grmCurrent, grmNext, grmPrior };
enum TVldGetRecordResult : uint8_t { grrOK, grrBOF, grrEOF, grrError };
// Of a restricted view stepped forward by a walk in the store's order that
// goes on from the cursor's record (no bitmap, no index): Going while
// records may follow, Ended once a read ahead went through to the end;
// None for any other view, or when the walk would start anew from there.
enum class TVldStoreWalk : uint8_t { None, Going, Ended };
enum TVldDBFileType : uint8_t { dbftUnknown, dbftTablesList, dbftActiveSessionsList };
enum TVldLockType : uint8_t { ltIS, ltS, ltSIRW, ltXIRW, ltRW, ltU, ltX };
enum TVldLockObjectType : uint8_t { lotDatabase, lotTable, lotRecord };
enum TVldShareMode : uint8_t { smExclusive, smShareDenyNone, smShareDenyWrite };
enum TVldJoinType : uint8_t { ajtCross, ajtInner, ajtLeftOuter, ajtRightOuter, ajtFullOuter };
enum TVldUnionType : uint8_t { autUnion, autIntersect, autExcept };
enum TVldTableType : uint8_t { attTable, attJoinedTable, attSubQuery };
enum TVldQueryExprType : uint8_t { qetSelect, qetUnion, qetExcept, qetIntersect };
enum TVldBatchMoveType : uint8_t { bmtAppend, bmtAppendUpdate, bmtCopy, bmtDelete, bmtUpdate, bmtSynchronize };
enum TVldConstraintType : uint8_t { ctPK, ctFK, ctUnique, ctNotNull, ctCheck };
enum TVldKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
enum TVldSearchCondition : uint8_t { scNone, scEqual, scLower, scGreater, scLowerEqual, scGreaterEqual };
enum TVldDateTimeExtractField : uint8_t { dtefYear, dtefMonth, dtefDay, dtefHour, dtefMinute, dtefSecond };

// One navigation step, asked of a record store or an index and answered in
// place. Rules every store and index keeps:
//  - an empty table answers grrEOF whatever the request;
//  - BeforeFirst: grmNext reaches the first record (BeforeFirst cleared),
//    grmPrior answers grrBOF, grmCurrent grrError;
//  - AfterLast: grmPrior reaches the last record (AfterLast cleared),
//    grmNext answers grrEOF, grmCurrent grrError;
//  - otherwise from RecordID: grmCurrent re-reads it (grrError when it is
//    gone), grmNext / grmPrior move one record (grrEOF / grrBOF at the ends);
//  - on grrOK the record is in RecordBuffer and RecordID names it.
struct TVldNavigationInfo {
  TVldGetRecordMode GetRecordMode = grmCurrent;
  // The index whose order applies; -1 for the store's own order.
  int32_t IndexID = -1;
  TVldPageItemID RecordID;
  // Owned by the caller; at least the table's record buffer size. May be
  // nil when only the position is wanted.
  void* RecordBuffer = nullptr;
  bool BeforeFirst = false;
  bool AfterLast = false;
  TVldGetRecordResult GetRecordResult = grrOK;
};

// A BLOB value held in memory for a record buffer until the record is
// stored: the stored bytes of its block-compressed stream and what the
// stored header says about them.
struct TVldDiskBLOBCache {
  int32_t BlockCount = 0;
  int64_t UncompressedSize = 0;
  bool Modified = false;
  std::vector<uint8_t> Data;  // the stored bytes; their count is the stored size
};

// What a temporary table stores before each BLOB value; 20 bytes, packed,
// where it is exchanged as bytes.
struct TVldPartialTemporaryBLOBDescriptor {
  int32_t BlockCount = 0;
  int64_t UncompressedSize = 0;
  int64_t StoredSize = 0;
};

// Whether a lock already held by one session and a lock requested by
// another may be held at once; indexed [held][requested], and symmetric.
// An update lock admits another update lock; an exclusive lock admits
// nothing, not even an intention lock.
inline constexpr bool LocksCompatible[7][7] = {
    //  IS     S      SIRW   XIRW   RW     U      X
    {true, true, true, true, true, true, false},         // ltIS
    {true, true, true, true, false, true, false},        // ltS
    {true, true, true, false, true, true, false},        // ltSIRW
    {true, true, false, false, false, true, false},      // ltXIRW
    {true, false, true, false, false, true, false},      // ltRW
    {true, true, true, true, true, true, false},         // ltU
    {false, false, false, false, false, false, false},   // ltX
};

// --- Null-flag bitmap --------------------------------------------------------
// A record buffer begins with ceil(n / 8) bytes for its n fields; field i owns
// bit i mod 8 of byte i div 8 (least significant first), set for null.

inline int32_t NullFlagsSize(int32_t FieldCount) { return FieldCount <= 0 ? 0 : (FieldCount - 1) / 8 + 1; }
bool CheckNullFlag(int32_t FieldNo, const void* Buffer);
void SetNullFlag(bool IsNull, int32_t FieldNo, void* Buffer);

// --- Names -------------------------------------------------------------------

// Prefix followed by a new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (upper-case hexadecimal). Names result columns ("Expr") and temporary
// tables.
std::string GetTemporaryName(std::string_view Prefix);
// "[" Name "]" when Name holds a blank or is an SQL reserved word in any
// case (ASCII letters); Name unchanged otherwise.
std::string BracketFieldName(std::string_view Name);

class TVldStream;
class TVldExpression;
class TVldExpressionNode;
class TVldKeyPath;
class TVldIndexDef;
class TVldIndexDefs;

// --- TVldIntegerArray ----------------------------------------------------------
// A growable array of 32-bit integers. The growth step doubles with every
// growth and the shrink threshold with every shrink, both up to MaxAllocBy,
// so a list built one item at a time reallocates rarely.
class TVldIntegerArray {
public:
  // AllocBy and DeallocBy both start at AllocBy; then SetSize(Size). Most
  // users take (0, 100, 10).
  TVldIntegerArray(int32_t Size = 0, int32_t MaxAllocBy = 100, int32_t AllocBy = 10);

  // Indexes are checked against Count (10413 when outside); the array never
  // reads or writes beyond its items.
  int32_t GetItem(int32_t Index) const;
  void SetItem(int32_t Index, int32_t Value);
  int32_t operator[](int32_t Index) const { return GetItem(Index); }

  void SetSize(int32_t NewCount);
  void Append(int32_t Value);
  // An index at or past the end appends.
  void Insert(int32_t Index, int32_t Value);
  void Delete(int32_t Index);
  // Takes the item out of FromIndex and puts it before the item that stood
  // at ToIndex; two neighbours simply swap.
  void MoveTo(int32_t FromIndex, int32_t ToIndex);
  // ItemCount items from StartIndex into Buffer; nothing when empty.
  void CopyTo(int32_t* Buffer, int32_t ItemCount, int32_t StartIndex) const;
  void Assign(const TVldIntegerArray& Other);
  bool IsValueExists(int32_t Value) const { return IndexOf(Value) != -1; }
  int32_t IndexOf(int32_t Value) const;

  int32_t GetCount() const { return Count; }
  int32_t GetCapacity() const { return Capacity; }
  int32_t GetAllocBy() const { return AllocBy; }
  int32_t GetDeallocBy() const { return DeallocBy; }
  int32_t GetMaxAllocBy() const { return MaxAllocBy; }
  const int32_t* GetItems() const { return Items.data(); }

private:
  void CheckIndex(int32_t Index) const;

  std::vector<int32_t> Items;  // Capacity entries
  int32_t Count = 0;
  int32_t Capacity = 0;
  int32_t AllocBy;
  int32_t DeallocBy;
  int32_t MaxAllocBy;
};

// --- TVldBitsArray ---------------------------------------------------------------
// A growable bit array that keeps the number of its set bits, so that the
// rank of a set bit and the bit of a rank (record number <-> visible record
// position) are found without a full walk. Data comes from the engine memory
// manager.
class TVldBitsArray {
public:
  TVldBitsArray();
  ~TVldBitsArray();
  TVldBitsArray(const TVldBitsArray&) = delete;
  TVldBitsArray& operator=(const TVldBitsArray&) = delete;

  // 0 frees the data. Bits gained by growing read as clear.
  void SetSize(int32_t NewBitCount);
  int32_t GetBitCount() const { return BitCount; }
  int32_t GetNonZeroBitCountValue() const { return NonZeroBitCount; }
  const uint8_t* GetData() const { return Data; }
  int32_t GetDataSize() const { return (BitCount + 7) / 8; }

  // 10394 / 10395 when BitNo is not below BitCount. Asked for every row
  // of a view: both stay in line, the raise out of it.
  bool GetBit(int32_t BitNo) const {
    if (BitNo < 0 || BitNo >= BitCount) [[unlikely]]
      BadBit(err::BitArrayGetBadBit, BitNo);
    return (Data[BitNo / 8] >> (BitNo % 8)) & 1;
  }
  void SetBit(int32_t BitNo, bool Value) {
    if (BitNo < 0 || BitNo >= BitCount) [[unlikely]]
      BadBit(err::BitArraySetBadBit, BitNo);
    uint8_t& byte = Data[BitNo / 8];
    const uint8_t mask = static_cast<uint8_t>(1u << (BitNo % 8));
    if (((byte & mask) != 0) == Value) return;
    byte = static_cast<uint8_t>(Value ? byte | mask : byte & ~mask);
    NonZeroBitCount += Value ? 1 : -1;
  }
  void SetAllBits();
  // Counts the set bits anew.
  int32_t GetNonZeroBitCount() const;
  // The bit number of the N-th set bit (0-based); 10428 when there is none.
  int32_t GetBitNoByBitPosition(int32_t N) const;
  // The 0-based rank of BitNo among the set bits (set bits up to and
  // including it, minus 1); 10429 when BitNo is not below BitCount.
  int32_t GetBitPositionByBitNo(int32_t BitNo) const;
  // First bit from 0 upward equal to Value.
  bool FindBit(bool Value, int32_t& BitNo) const;
  // The nearest set bit: from the first (Forward) or last bit when
  // FromLimit, else from the neighbour of StartBitNo in that direction.
  bool Find(bool FromLimit, bool Forward, int32_t& BitNo, int32_t StartBitNo) const;

  // BitCount, NonZeroBitCount (32-bit each), then the data bytes. Loading
  // checks both counts against each other and the stream before trusting
  // them.
  void SaveToStream(TVldStream& Stream) const;
  void LoadFromStream(TVldStream& Stream);

private:
  int32_t CountBits(int32_t Bits) const;
  [[noreturn]] void BadBit(int32_t Code, int32_t BitNo) const;

  uint8_t* Data = nullptr;
  int32_t BitCount = 0;
  int32_t NonZeroBitCount = 0;
  uint8_t BitsInByte[256];
};

// --- Index scan conditions --------------------------------------------------------

// One condition that an index can serve: which index, which comparison and
// the key values (a record buffer of the table), or a whole filter
// expression that the optimiser may still take conditions from.
class TVldScanSearchCondition {
public:
  explicit TVldScanSearchCondition(bool KeyBufferNotOwned = false);
  ~TVldScanSearchCondition();
  TVldScanSearchCondition(const TVldScanSearchCondition&) = delete;
  TVldScanSearchCondition& operator=(const TVldScanSearchCondition&) = delete;

  // Copies every field; the copy owns a fresh copy of the key buffer.
  void Assign(const TVldScanSearchCondition& Other);
  // Frees the key buffer unless it is not owned.
  void ClearKeyRecordBuffer();

  TVldExpression* Expression = nullptr;  // not owned
  TVldSearchCondition SearchCondition = scNone;
  void* KeyRecordBuffer = nullptr;
  int32_t KeyRecordBufferSize = 0;
  int32_t KeyFieldCount = 0;
  int32_t IndexID = -1;
  bool CreatedFromExpression = false;
  // Parallel: entry i names the expression and its node that filled key
  // column i. Neither is owned.
  std::vector<TVldExpression*> SourceExpressions;
  std::vector<TVldExpressionNode*> ExtractedNodes;
  // Parallel to the key columns, also where a node stays in its
  // expression: the predicate and the value node that filled each column,
  // so that a kept search can write the values of the moment again (nil
  // for a fixed value). Neither is owned.
  std::vector<TVldExpressionNode*> PredicateNodes;
  std::vector<TVldExpressionNode*> ValueNodes;
  bool KeyBufferNotOwned;
  bool PartialKey = false;
};

// Positions above this name no condition.
inline constexpr int32_t kVldNoScanCondition = 255;

class TVldScanSearchConditionArray {
public:
  TVldScanSearchConditionArray();
  ~TVldScanSearchConditionArray();
  TVldScanSearchConditionArray(const TVldScanSearchConditionArray&) = delete;
  TVldScanSearchConditionArray& operator=(const TVldScanSearchConditionArray&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(Items.size()); }
  TVldScanSearchCondition* GetItem(int32_t Index) const;

  // A condition standing for a whole filter expression.
  TVldScanSearchCondition* AddExpression(TVldExpression* Expression);
  // Appends a copy; 10388 when the condition names neither expression nor
  // index.
  TVldScanSearchCondition* AddCondition(const TVldScanSearchCondition& Condition);
  // 10413 outside the items, 10414 for an empty slot.
  void Delete(int32_t Index);
  void Clear();

  void CreateIndexScanConditionsFromExpressions(TVldIndexDefs& IndexDefs, int32_t SessionID);
  void TryToExtendMultiFieldIndexCondition(int32_t Index, TVldIndexDef& IndexDef,
                                           const std::vector<TVldExpression*>& Expressions);
  void RemoveUnusedConditionsCreatedFromExpressions(int32_t& First, int32_t& Second);
  void ExtractChosenConditionsFromExpressions(int32_t First, int32_t Second);
  void ReturnExtractedConditionsToExpressions(int32_t First, int32_t Second);

private:
  std::vector<std::unique_ptr<TVldScanSearchCondition>> Items;
};

// --- TVldIndexPositionCache --------------------------------------------------------
// Where the last index lookup of a cursor ended. The B-tree index reuses the
// key path only while index, record and table change stamp all still match,
// and refills all four after each successful lookup.
class TVldIndexPositionCache {
public:
  // The key path comes from the storage engine's factory (none when no
  // engine has registered one).
  TVldIndexPositionCache();
  ~TVldIndexPositionCache();
  TVldIndexPositionCache(const TVldIndexPositionCache&) = delete;
  TVldIndexPositionCache& operator=(const TVldIndexPositionCache&) = delete;

  std::unique_ptr<TVldKeyPath> KeyPath;
  int32_t IndexID = -1;
  TVldPageItemID RecordID;
  int32_t TableState = -1;
};

}  // namespace valdrin
