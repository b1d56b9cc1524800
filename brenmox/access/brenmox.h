/*
 * Brenmox engine interface: the flat C interface of libbrenmoxrt.
 *
 * Every engine object is named by a 16-bit handle; no engine object ever
 * crosses this interface. Functions return a 16-bit result: 0 for success,
 * a positive value for a handle, count or truth value, a negative value for
 * an error whose message BmxGetErrorMsg gives and whose detail
 * BmxSessGetLastError gives. No function lets an error escape in any other
 * way.
 *
 * Handles:
 *   session   1 to 100
 *   relation  (session - 1) * 256 + slot, valid from 1 to 25408
 *   table     1 to 255 local; 256 and above belong to the remote session
 *             (table handle / 256)
 *   statement 1 to 255 local; 256 and above as for tables
 *
 * Texts are zero-terminated: 8-bit texts in the Windows-1252 code page,
 * 16-bit texts in UTF-16 (char16_t in C++, uint16_t in C). A buffer with a
 * maximum length receives at most that many characters and a terminating
 * zero, so it must hold one more; a maximum of 0 or less writes nothing
 * unless the function says otherwise.
 *
 * Records are packed (no padding) little-endian layouts; every text field
 * of n characters holds at most n - 1 characters and a zero.
 *
 * The interface may be used from several threads, one session per thread
 * at a time.
 */
#ifndef BRENMOX_BRENMOX_H
#define BRENMOX_BRENMOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t TBmxWideChar;
#else
typedef uint16_t TBmxWideChar;
#endif

#if defined(__GNUC__)
#define BMX_API __attribute__((visibility("default")))
#else
#define BMX_API
#endif

/* ---------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------ */

#define BMX_OK 0
#define BMX_ERR_CANNOT_OPEN_TABLE (-1)
#define BMX_ERR_OUT_OF_MEMORY (-2)
#define BMX_ERR_UNKNOWN_COLUMN (-10)
#define BMX_ERR_WRONG_PASSWORD (-12)
#define BMX_ERR_CANNOT_CREATE_TABLE (-14)
#define BMX_ERR_NO_INDEX (-16)
#define BMX_ERR_INVALID_RELATION (-17)
#define BMX_ERR_INVALID_INDEX_DEFINITION (-18)
#define BMX_ERR_RESTRUCTURE_FAILED (-21)
#define BMX_ERR_CANNOT_DELETE_INDEX (-48)
#define BMX_ERR_INVALID_EQUATE_JOIN (-50)
#define BMX_ERR_CANNOT_DELETE_TABLE (-51)
#define BMX_ERR_CANNOT_CREATE_SESSION (-53)
#define BMX_ERR_DATABASE_NOT_FOUND (-58)
#define BMX_ERR_TRANSACTION (-63)
#define BMX_ERR_ENGINE (-100)
#define BMX_ERR_INVALID_TABLE (-101)
#define BMX_ERR_EXCEPTION (-102)
#define BMX_ERR_DOES_NOT_FIT (-103)
#define BMX_ERR_INVALID_STATEMENT (-104)
#define BMX_ERR_INVALID_SESSION (-105)
#define BMX_ERR_SERVER_UNREACHABLE (-106)
#define BMX_ERR_NOT_SUPPORTED_REMOTELY (-107)
#define BMX_ERR_COMMUNICATION (-108)

/* ---------------------------------------------------------------------------
 * Enumerations (one byte in records unless a field says otherwise)
 * ------------------------------------------------------------------------ */

typedef uint8_t TBmxEncryptionMethod;
enum {
  temDefault = 0,
  temNone = 1,
  temProtection = 2,
  temClassic = 3,
  temFastEncrypt = 4,
  temBlowfish = 5,
  temRijndael = 6
};

typedef uint8_t TBmxManagementLevel;
enum { tmlUnmanaged = 0, tmlManaged = 1 };

typedef uint8_t TBmxCharSet;
enum { tcsAnsi = 0, tcsOem = 1 };

typedef uint8_t TBmxBatchMode;
enum { tbmAppend = 0, tbmUpdate = 1, tbmAppendUpdate = 2, tbmCopy = 3, tbmDelete = 4 };

typedef uint8_t TBmxTableFormat;
enum { tffDBase = 0, tffSDF = 1, tffMyBase = 2, tffBmx = 3 };

typedef uint8_t TBmxDatabaseType;
enum { dbtDbDirectory = 0, dbtSingleFile = 1 };

typedef uint8_t TBmxIsolationLevel;
enum { tilNone = 0, tilDirtyRead = 1, tilReadCommited = 2, tilRepeatableRead = 3 };

typedef int16_t TBmxReferentialAction;
enum { traNone = 0, traSetNull = 1, traSetDefault = 2, traCascade = 3 };

/* Engine column types (TBmxFieldSpec.DataType). */
enum {
  bctString = 1,
  bctSmallInt = 2,
  bctFloat = 3,
  bctByte = 4,
  bctBoolean = 5,
  bctDate = 6,
  bctMemo = 7,
  bctEnumeration = 8,
  bctAutoInc = 9,
  bctLink = 10,
  bctBlob = 11,
  bctRelation = 12,
  bctTime = 13,
  bctInteger = 16,
  bctDateTime = 17,
  bctWideString = 18,
  bctWideMemo = 19,
  bctLargeInt = 20,
  bctGuid = 21
};

/* Bits of the flags of BmxSessOpenDb. */
#define BMX_OPEN_READ_ONLY 1
#define BMX_OPEN_EXCLUSIVE 2
#define BMX_OPEN_SECURE_FLUSH 4
#define BMX_OPEN_OPTION 8

/* Item kinds of engine arrays. */
#define BMX_ARRAY_FLOAT 3
#define BMX_ARRAY_WIDESTRING 18
#define BMX_ARRAY_INT64 20

/* ---------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

#pragma pack(push, 1)

/* The table-level part of a table definition (268 bytes). */
typedef struct TBmxTableInfo {
  char TableName[256];
  int16_t TableLevel; /* 1 to 5; on creation anything else means 5 */
  char LangDriver[4];
  TBmxEncryptionMethod EncryptionMethod;
  uint8_t Fill;
  int32_t Capacity;
} TBmxTableInfo;

/* One column (568 bytes). */
typedef struct TBmxFieldSpec {
  int16_t FieldNo;
  char Name[41];
  uint8_t Options;
  char Expression[256];
  char Specification[256];
  int16_t DataType;
  uint8_t Fill[2];
  int32_t Size;
  int16_t Offset;
  int16_t Length;
} TBmxFieldSpec;

/* A candidate key (298 bytes). */
typedef struct TBmxKeySpec {
  uint8_t Primary;
  char Name[41];
  char Definition[256];
} TBmxKeySpec;

/* A check constraint (556 bytes). */
typedef struct TBmxCheckSpec {
  uint8_t Reserved[2];
  char Name[41];
  uint8_t Fill;
  TBmxWideChar Condition[256];
} TBmxCheckSpec;

/* A foreign key (604 bytes). */
typedef struct TBmxIntegrityRuleSpec {
  char Name[41];
  char ParentTable[45];
  char ParentColumns[256];
  char ChildColumns[256];
  int16_t UpdateActionCopy; /* written with the update action when read */
  TBmxReferentialAction UpdateAction;
  TBmxReferentialAction DeleteAction;
} TBmxIntegrityRuleSpec;

/* Connection settings of a session (692 bytes). */
typedef struct TBmxNetParams {
  char NetMode[257];
  char PrivateDir[128];
  uint8_t Fill1[3];
  int32_t ConnectionId;
  char ConnectionName[41];
  char NetInfo[257];
  uint8_t Fill2[2];
} TBmxNetParams;

/* 4 bytes. */
typedef struct TBmxDatabaseInfo {
  int16_t ManagementLevel;
  int16_t EncryptionMethod;
} TBmxDatabaseInfo;

/* Counts and sizes of a relation (20 bytes); sizes in kilobytes. */
typedef struct TBmxRltnInfo {
  int32_t RecordCount;
  int16_t ColumnCount;
  int16_t RecordSize;
  int32_t DataSize;
  int32_t TotalSize;
  uint8_t TableState;
  uint8_t BlobFileState;
  uint8_t Fill[2];
} TBmxRltnInfo;

/* 162 bytes. */
typedef struct TIndexInfoBlock {
  char IndexName[144];
  int16_t KeyLength;
  int16_t Order;
  int16_t Height;
  int64_t Capacity;
  int32_t PageSize;
} TIndexInfoBlock;

/* 1820 bytes. */
typedef struct TBmxFullTextDefinition {
  TBmxWideChar WordTable[45];
  TBmxWideChar RelationColumn[41];
  TBmxWideChar Columns[256];
  TBmxWideChar WordChars[256];
  TBmxWideChar StopWordFile[257];
  TBmxWideChar CountColumn[41];
  int32_t Limit1;
  int32_t Limit2;
  uint8_t Option1;
  uint8_t Option2;
  uint8_t Option4;
  uint8_t Option5;
  uint8_t Option3;
  uint8_t Fill[3];
  int32_t Result1;
  int32_t Result2;
  int32_t Result3;
} TBmxFullTextDefinition;

/* 1106 bytes. */
typedef struct TBmxFullTextIndexSpec {
  char Name[41];
  char Columns[1024];
  char Dictionary[41];
} TBmxFullTextIndexSpec;

/* 1114 bytes. */
typedef struct TBmxFullTextSearch {
  TBmxWideChar WordTable[45];
  TBmxWideChar RelationTables[256];
  TBmxWideChar SearchText[256];
} TBmxFullTextSearch;

/* One member of a script class a host registers (BmxSessRegisterClass). */
typedef struct TBmxMethod {
  int16_t MemberNo;      /* handed back to the host when the member is used */
  char Name[41];         /* a valid identifier */
  char SecondName[41];
  char Parameters[256];  /* "a, b: Integer; VAR c: String"; empty for none */
  int16_t Value;         /* kept with the member's attributes */
  uint8_t Flags;         /* bit 0: a property; bit 1 kept as it is */
  uint8_t Unused1;
  char ResultType[41];   /* a type name; empty for a procedure */
  char Description[256];
  uint8_t Unused2;
} TBmxMethod;

/* Who uses a table, as its lock file tells it (28 bytes): the head of the
 * block BmxTableGetUsage writes. SlotCount TBmxSessionUsage records follow
 * it at once, one per session slot of the lock file, free slots included
 * (InUse 0), so the block is 28 + 60 * SlotCount bytes. */
typedef struct TBmxTableUsage {
  int32_t SlotCount;      /* slots of the lock file: the records that follow */
  int32_t SessionCount;   /* sessions that have the table open */
  int32_t TableLockState; /* n > 0: n read locks; -1: a write lock; 0: none */
  int32_t WaitingCount;   /* sessions waiting for a table lock */
  int32_t UpgraderCount;  /* readers waiting to write */
  uint32_t ChangeCount;   /* low 32 bits of the count of released write locks */
  uint8_t Flag1;
  uint8_t Flag2;
  uint8_t Fill[2];
} TBmxTableUsage;

/* One session slot of a table's lock file (60 bytes). */
typedef struct TBmxSessionUsage {
  char ConnectionName[41]; /* the session's connection name (BmxSessSetNetParams) */
  uint8_t InUse;           /* 1 when a live session holds the slot */
  uint8_t Flag1;
  uint8_t Flag2;
  uint32_t ConnectionId;
  int32_t TableLock;       /* 1 read, -1 write, 0 none */
  int32_t Reserved;
  int32_t LockedRecord;    /* the record the session has locked, 0 none */
} TBmxSessionUsage;

#pragma pack(pop)

#if defined(__cplusplus)
#define BMX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define BMX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
BMX_STATIC_ASSERT(sizeof(TBmxTableInfo) == 268, "TBmxTableInfo");
BMX_STATIC_ASSERT(offsetof(TBmxTableInfo, TableLevel) == 256, "TBmxTableInfo.TableLevel");
BMX_STATIC_ASSERT(offsetof(TBmxTableInfo, LangDriver) == 258, "TBmxTableInfo.LangDriver");
BMX_STATIC_ASSERT(offsetof(TBmxTableInfo, EncryptionMethod) == 262, "TBmxTableInfo.EncryptionMethod");
BMX_STATIC_ASSERT(offsetof(TBmxTableInfo, Capacity) == 264, "TBmxTableInfo.Capacity");
BMX_STATIC_ASSERT(sizeof(TBmxFieldSpec) == 568, "TBmxFieldSpec");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Name) == 2, "TBmxFieldSpec.Name");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Options) == 43, "TBmxFieldSpec.Options");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Expression) == 44, "TBmxFieldSpec.Expression");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Specification) == 300, "TBmxFieldSpec.Specification");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, DataType) == 556, "TBmxFieldSpec.DataType");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Size) == 560, "TBmxFieldSpec.Size");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Offset) == 564, "TBmxFieldSpec.Offset");
BMX_STATIC_ASSERT(offsetof(TBmxFieldSpec, Length) == 566, "TBmxFieldSpec.Length");
BMX_STATIC_ASSERT(sizeof(TBmxKeySpec) == 298, "TBmxKeySpec");
BMX_STATIC_ASSERT(offsetof(TBmxKeySpec, Name) == 1, "TBmxKeySpec.Name");
BMX_STATIC_ASSERT(offsetof(TBmxKeySpec, Definition) == 42, "TBmxKeySpec.Definition");
BMX_STATIC_ASSERT(sizeof(TBmxCheckSpec) == 556, "TBmxCheckSpec");
BMX_STATIC_ASSERT(offsetof(TBmxCheckSpec, Name) == 2, "TBmxCheckSpec.Name");
BMX_STATIC_ASSERT(offsetof(TBmxCheckSpec, Condition) == 44, "TBmxCheckSpec.Condition");
BMX_STATIC_ASSERT(sizeof(TBmxIntegrityRuleSpec) == 604, "TBmxIntegrityRuleSpec");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, ParentTable) == 41, "TBmxIntegrityRuleSpec.ParentTable");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, ParentColumns) == 86, "TBmxIntegrityRuleSpec.ParentColumns");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, ChildColumns) == 342, "TBmxIntegrityRuleSpec.ChildColumns");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, UpdateActionCopy) == 598, "TBmxIntegrityRuleSpec.UpdateActionCopy");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, UpdateAction) == 600, "TBmxIntegrityRuleSpec.UpdateAction");
BMX_STATIC_ASSERT(offsetof(TBmxIntegrityRuleSpec, DeleteAction) == 602, "TBmxIntegrityRuleSpec.DeleteAction");
BMX_STATIC_ASSERT(sizeof(TBmxNetParams) == 692, "TBmxNetParams");
BMX_STATIC_ASSERT(offsetof(TBmxNetParams, PrivateDir) == 257, "TBmxNetParams.PrivateDir");
BMX_STATIC_ASSERT(offsetof(TBmxNetParams, ConnectionId) == 388, "TBmxNetParams.ConnectionId");
BMX_STATIC_ASSERT(offsetof(TBmxNetParams, ConnectionName) == 392, "TBmxNetParams.ConnectionName");
BMX_STATIC_ASSERT(offsetof(TBmxNetParams, NetInfo) == 433, "TBmxNetParams.NetInfo");
BMX_STATIC_ASSERT(sizeof(TBmxDatabaseInfo) == 4, "TBmxDatabaseInfo");
BMX_STATIC_ASSERT(offsetof(TBmxDatabaseInfo, EncryptionMethod) == 2, "TBmxDatabaseInfo.EncryptionMethod");
BMX_STATIC_ASSERT(sizeof(TBmxRltnInfo) == 20, "TBmxRltnInfo");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, ColumnCount) == 4, "TBmxRltnInfo.ColumnCount");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, RecordSize) == 6, "TBmxRltnInfo.RecordSize");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, DataSize) == 8, "TBmxRltnInfo.DataSize");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, TotalSize) == 12, "TBmxRltnInfo.TotalSize");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, TableState) == 16, "TBmxRltnInfo.TableState");
BMX_STATIC_ASSERT(offsetof(TBmxRltnInfo, BlobFileState) == 17, "TBmxRltnInfo.BlobFileState");
BMX_STATIC_ASSERT(sizeof(TIndexInfoBlock) == 162, "TIndexInfoBlock");
BMX_STATIC_ASSERT(offsetof(TIndexInfoBlock, KeyLength) == 144, "TIndexInfoBlock.KeyLength");
BMX_STATIC_ASSERT(offsetof(TIndexInfoBlock, Order) == 146, "TIndexInfoBlock.Order");
BMX_STATIC_ASSERT(offsetof(TIndexInfoBlock, Height) == 148, "TIndexInfoBlock.Height");
BMX_STATIC_ASSERT(offsetof(TIndexInfoBlock, Capacity) == 150, "TIndexInfoBlock.Capacity");
BMX_STATIC_ASSERT(offsetof(TIndexInfoBlock, PageSize) == 158, "TIndexInfoBlock.PageSize");
BMX_STATIC_ASSERT(sizeof(TBmxFullTextDefinition) == 1820, "TBmxFullTextDefinition");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, RelationColumn) == 90, "TBmxFullTextDefinition.RelationColumn");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Columns) == 172, "TBmxFullTextDefinition.Columns");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, WordChars) == 684, "TBmxFullTextDefinition.WordChars");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, StopWordFile) == 1196, "TBmxFullTextDefinition.StopWordFile");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, CountColumn) == 1710, "TBmxFullTextDefinition.CountColumn");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Limit1) == 1792, "TBmxFullTextDefinition.Limit1");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Limit2) == 1796, "TBmxFullTextDefinition.Limit2");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Option1) == 1800, "TBmxFullTextDefinition.Option1");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Option2) == 1801, "TBmxFullTextDefinition.Option2");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Option4) == 1802, "TBmxFullTextDefinition.Option4");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Option5) == 1803, "TBmxFullTextDefinition.Option5");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Option3) == 1804, "TBmxFullTextDefinition.Option3");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Result1) == 1808, "TBmxFullTextDefinition.Result1");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Result2) == 1812, "TBmxFullTextDefinition.Result2");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextDefinition, Result3) == 1816, "TBmxFullTextDefinition.Result3");
BMX_STATIC_ASSERT(sizeof(TBmxFullTextIndexSpec) == 1106, "TBmxFullTextIndexSpec");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextIndexSpec, Columns) == 41, "TBmxFullTextIndexSpec.Columns");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextIndexSpec, Dictionary) == 1065, "TBmxFullTextIndexSpec.Dictionary");
BMX_STATIC_ASSERT(sizeof(TBmxFullTextSearch) == 1114, "TBmxFullTextSearch");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextSearch, RelationTables) == 90, "TBmxFullTextSearch.RelationTables");
BMX_STATIC_ASSERT(offsetof(TBmxFullTextSearch, SearchText) == 602, "TBmxFullTextSearch.SearchText");
BMX_STATIC_ASSERT(sizeof(TBmxMethod) == 642, "TBmxMethod");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Name) == 2, "TBmxMethod.Name");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, SecondName) == 43, "TBmxMethod.SecondName");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Parameters) == 84, "TBmxMethod.Parameters");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Value) == 340, "TBmxMethod.Value");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Flags) == 342, "TBmxMethod.Flags");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Unused1) == 343, "TBmxMethod.Unused1");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, ResultType) == 344, "TBmxMethod.ResultType");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Description) == 385, "TBmxMethod.Description");
BMX_STATIC_ASSERT(offsetof(TBmxMethod, Unused2) == 641, "TBmxMethod.Unused2");
BMX_STATIC_ASSERT(sizeof(TBmxTableUsage) == 28, "TBmxTableUsage");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, SessionCount) == 4, "TBmxTableUsage.SessionCount");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, TableLockState) == 8, "TBmxTableUsage.TableLockState");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, WaitingCount) == 12, "TBmxTableUsage.WaitingCount");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, UpgraderCount) == 16, "TBmxTableUsage.UpgraderCount");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, ChangeCount) == 20, "TBmxTableUsage.ChangeCount");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, Flag1) == 24, "TBmxTableUsage.Flag1");
BMX_STATIC_ASSERT(offsetof(TBmxTableUsage, Flag2) == 25, "TBmxTableUsage.Flag2");
BMX_STATIC_ASSERT(sizeof(TBmxSessionUsage) == 60, "TBmxSessionUsage");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, InUse) == 41, "TBmxSessionUsage.InUse");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, Flag1) == 42, "TBmxSessionUsage.Flag1");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, Flag2) == 43, "TBmxSessionUsage.Flag2");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, ConnectionId) == 44, "TBmxSessionUsage.ConnectionId");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, TableLock) == 48, "TBmxSessionUsage.TableLock");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, Reserved) == 52, "TBmxSessionUsage.Reserved");
BMX_STATIC_ASSERT(offsetof(TBmxSessionUsage, LockedRecord) == 56, "TBmxSessionUsage.LockedRecord");
#undef BMX_STATIC_ASSERT

/* ---------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------ */

/* Progress of a long operation: (done, total). */
typedef int16_t (*TBmxProgressCallback)(int32_t done, int32_t total);

/* A table needs a password: write it (at most 255 characters and a zero)
 * into the buffer of 256 characters and answer 0; any other answer gives
 * none. */
typedef int16_t (*TBmxPasswordCallback)(int16_t session, const char* tableName, TBmxWideChar* password);

/* Report output to a printing host. A report that prints (rather than
 * writing a file) lays out its pages in the host's device units and calls
 * these; every one the host leaves unset has a default, so none is ever
 * called through a null pointer. Flags are 0 or 1; texts are zero-terminated
 * unless a length is given (-1: up to the zero). Defaults: begin printing,
 * begin page, end page, set font and draw picture answer 0 and do nothing;
 * end printing, print and the line and style calls do nothing; the page is
 * 10000 by 10000 units; the resolution is 254 dots per inch both ways; a
 * text is one unit wide per character and one unit high. */
typedef int16_t (*TBmxBeginPrintingFunc)(void);
typedef void (*TBmxEndPrintingFunc)(void);
typedef int16_t (*TBmxBeginPageFunc)(void);
typedef int16_t (*TBmxEndPageFunc)(int16_t lastPage);
typedef int16_t (*TBmxSetFontFunc)(const char* faceName, int16_t pointSize, uint8_t italic, uint8_t bold,
                                   uint8_t underline);
typedef void (*TBmxGetPageSizeFunc)(int32_t* width, int32_t* height);
typedef void (*TBmxPrintXYFunc)(int32_t x, int32_t y, const TBmxWideChar* text);
/* blobFormat: 0 unknown, 1 BMP, 2 PCX, 3 WAV, 4 WMF, 5 GIF, 6 JPG. */
typedef int16_t (*TBmxDrawPictureFunc)(const void* data, int32_t size, uint8_t blobFormat, int16_t x, int16_t y,
                                       int16_t width, int16_t height);
typedef void (*TBmxGetResolutionFunc)(int32_t* horizontalDpi, int32_t* verticalDpi);
typedef void (*TBmxGetTextSizeFunc)(const TBmxWideChar* text, int32_t length, int32_t* width, int32_t* height);
typedef int16_t (*TBmxMoveToFunc)(int16_t x, int16_t y);
typedef int16_t (*TBmxLineToFunc)(int16_t x, int16_t y);
typedef int16_t (*TBmxSetBoldFunc)(uint8_t on);
typedef int16_t (*TBmxSetItalicFunc)(uint8_t on);

/* ---------------------------------------------------------------------------
 * Global functions
 * ------------------------------------------------------------------------ */

/* 7016. */
BMX_API int16_t BmxGetVersion(void);
/* 5, the level new tables get by default. */
BMX_API int16_t BmxGetCurrentTableLevel(void);
/* The code's message, cut to maxLength; "Unknown error" for a code without
 * one. 0. */
BMX_API int16_t BmxGetErrorMsg(int16_t code, char* buffer, int16_t maxLength);
/* The engine's fast cipher on length bytes in place; the low 16 bits of the
 * key are used. */
BMX_API void BmxEncrypt(void* buffer, int32_t key, int32_t length);
BMX_API void BmxDecrypt(void* buffer, int32_t key, int32_t length);
/* Replaces the text in place by its scrambled form (a second call restores
 * it). */
BMX_API void BmxScrambleString(char* text);
/* Engine arrays handed to hosts: the item count of an array the engine made
 * (0 for anything else); resizing keeps the first items and frees the old
 * array (0, or -2). */
BMX_API int32_t BmxGetSysArrayLength(const void* array);
BMX_API int16_t BmxSetSysArrayLength(void** array, int16_t itemKind, int32_t length);
/* Replaces an engine 16-bit string by a copy of value. 0, or -2. */
BMX_API int16_t BmxSetSysStringValue(TBmxWideChar** text, const TBmxWideChar* value);
/* Deletes every session, highest handle first. */
BMX_API int16_t BmxShutDown(void);

/* ---------------------------------------------------------------------------
 * Sessions and databases
 * ------------------------------------------------------------------------ */

/* A session on a location (a directory or single-file database; the form
 * database "@" server names a remote one). The handle, -53 when 100
 * sessions exist, or another negative code. */
BMX_API int16_t BmxCreateSession(const char* location);
/* Opens the database at location with its key; flags are BMX_OPEN_...
 * bits. 0, -58 (not found, or no location) or -53. */
BMX_API int16_t BmxSessOpenDb(int16_t session, const char* location, const TBmxWideChar* remoteText,
                              const TBmxWideChar* databaseKey, int32_t cacheSizeKb, uint16_t flags);
/* Deletes the session's statements and table handles, then closes its
 * database. */
BMX_API int16_t BmxSessCloseDb(int16_t session);
/* Deletes the session's statements, table handles and the session. */
BMX_API int16_t BmxSessDelete(int16_t session);
BMX_API int16_t BmxSessCreateDatabase(int16_t session, TBmxDatabaseType type, const char* location,
                                      TBmxManagementLevel level, TBmxEncryptionMethod method,
                                      const TBmxWideChar* databaseKey);
BMX_API int16_t BmxSessDeleteDatabase(int16_t session, const TBmxWideChar* location,
                                      const TBmxWideChar* databaseKey);
BMX_API int16_t BmxSessCompressDatabase(int16_t session);
BMX_API int16_t BmxSessGetDbInfo(int16_t session, TBmxDatabaseInfo* info);
BMX_API int16_t BmxSessIsSingleFile(int16_t session);
BMX_API int16_t BmxSessGetIsolationLevel(int16_t session);
BMX_API int16_t BmxSessBeginTransaction(int16_t session);
BMX_API int16_t BmxSessEndTransaction(int16_t session);
BMX_API int16_t BmxSessCancelTransaction(int16_t session);
BMX_API int16_t BmxSessRegisterModifications(int16_t session);
BMX_API int16_t BmxSessCloseUnneededTables(int16_t session);
/* Opens a table without password; the relation handle or a negative code. */
BMX_API int16_t BmxSessAddTable(int16_t session, const char* tableName);
/* The relation handle, -12 for a wrong password, -2 when the session has no
 * free slot, -1 on other failures. */
BMX_API int16_t BmxSessOpenTable(int16_t session, const TBmxWideChar* tableName, const TBmxWideChar* password,
                                 uint16_t openMode, uint8_t remoteFlag, uint8_t exclusive);
BMX_API int16_t BmxSessRemoveTable(int16_t session, const char* tableName);
BMX_API int16_t BmxSessExistsTable(int16_t session, const char* tableName);
BMX_API int16_t BmxSessRenameTable(int16_t session, const TBmxWideChar* oldName, const TBmxWideChar* newName,
                                   const TBmxWideChar* password);
BMX_API int16_t BmxSessDeleteTable(int16_t session, const TBmxWideChar* tableName, const TBmxWideChar* password);
/* The table names joined by ";": copied only when maxLength is above 0;
 * the result is the length of the whole text. */
BMX_API int32_t BmxSessGetTableNames(int16_t session, char* buffer, int32_t maxLength);
BMX_API int16_t BmxSessCreateTable(int16_t session, const TBmxTableInfo* tableInfo, const TBmxWideChar* password,
                                   int16_t fieldCount, const TBmxFieldSpec* fields, int16_t keyCount,
                                   const TBmxKeySpec* keys, int16_t checkCount, const TBmxCheckSpec* checks,
                                   int16_t ruleCount, const TBmxIntegrityRuleSpec* rules);
/* A new table handle on the check report of the relation's table. */
BMX_API int16_t BmxSessCheckTable(int16_t session, int16_t relation);
BMX_API int16_t BmxSessGetNumRelations(int16_t session);
BMX_API int16_t BmxSessFindRltnHdl(int16_t session, const TBmxWideChar* tableName);
BMX_API int16_t BmxSessGetRltnHdl(int16_t session, int16_t slot);
BMX_API int16_t BmxSessSetPrimaryRltn(int16_t session, int16_t relation);
BMX_API int16_t BmxSessCheckStaticLink(int16_t session, const char* equateJoin);
/* Equate joins separated by carriage returns. 0, or -50 at the first one
 * refused (those before it stay). */
BMX_API int16_t BmxSessSetStaticLinks(int16_t session, const TBmxWideChar* equateJoins);
/* The static links joined by carriage returns; the result is the length of
 * the whole text (a maximum of 0 writes only the zero). */
BMX_API int32_t BmxSessGetStaticLinks(int16_t session, TBmxWideChar* buffer, int32_t maxLength);
/* The private directory (log files, temporary tables) is made with mode
 * 0700 when it does not exist; a link or a file at its name is refused with
 * -54. A ConnectionId of 0 or below keeps the session's own. */
BMX_API int16_t BmxSessSetNetParams(int16_t session, const TBmxNetParams* params);
BMX_API int16_t BmxSessGetDefaultNetParams(int16_t session, TBmxNetParams* params);
BMX_API int16_t BmxSessSetPasswordCallback(int16_t session, TBmxPasswordCallback callback);
/* setting: how long, in milliseconds, an edit waits for a record or table
 * that another session has locked (0 tries once). */
BMX_API int16_t BmxSessSetSettings(int16_t session, uint8_t caseSensitive, uint8_t caretSwitch, int32_t setting);
/* Sizes that no new file could be made with are ignored. */
BMX_API int16_t BmxSessSetSystemSettings(int16_t session, int32_t indexPageSize, int32_t blobBlockSize);
/* 0 (off) to 4; the log is written into the private directory. Keys and
 * passwords are never written to it. */
BMX_API int16_t BmxSessSetLogLevel(int16_t session, int16_t level);
BMX_API int16_t BmxSessLog(int16_t session, int16_t level, const char* text, const char* detail);
BMX_API int16_t BmxSessGetLastError(int16_t session, int16_t* code, char* buffer, int16_t maxLength);
/* Copies the text the last error lies in; the result is its position. */
BMX_API int16_t BmxSessGetLastErrorPos(int16_t session, TBmxWideChar* buffer, int16_t maxLength);
BMX_API int16_t BmxEnableBreak(int16_t session, uint8_t enable);
BMX_API int16_t BmxSetProjectDir(int16_t session, const char* directory);

/* ---------------------------------------------------------------------------
 * Statements and table handles
 * ------------------------------------------------------------------------ */

/* A statement of the session: its handle, or -2 when all 255 are taken. */
BMX_API int16_t BmxSessCreateStatement(int16_t session);
BMX_API int16_t BmxStmtDelete(int16_t statement);
/* Closes and frees the table handle; a query result or temporary table
 * that no handle shows any more is closed with it. */
BMX_API int16_t BmxTableDelete(int16_t table);

/* ---------------------------------------------------------------------------
 * Table handles: navigation, records, columns, memos and blobs
 *
 * 255 table handles exist in the process, shared by every session. Every
 * function answers -101 for an invalid handle and -107 for a remote one.
 * ------------------------------------------------------------------------ */

/* Called after a record was deleted through the handle: (session, table,
 * deleted record number, the record number that moved into its place or 0). */
typedef void (*TBmxTableCallback)(int16_t session, int16_t table, int32_t deleted, int32_t moved);

/* A new handle on the relation in the lowest free entry: its handle, -2
 * when all 255 are in use, -17 for an invalid relation. */
BMX_API int16_t BmxTableCreate(int16_t relation, const char* name);
/* A second handle on the same relation: record order, before the first
 * record, no filters, range, marks or link. The handle or -2. */
BMX_API int16_t BmxTableClone(int16_t table);
BMX_API int16_t BmxTableGetRltnHdl(int16_t table);
BMX_API int16_t BmxTableGetRltnName(int16_t table, char* buffer, int16_t maxLength, uint8_t fullName);
/* The table level of the relation's file. */
BMX_API int16_t BmxTableGetRltnVersion(int16_t table);
/* 1 when records can be changed through the handle, else 0. */
BMX_API int16_t BmxTableCanModify(int16_t table);
/* 1 once after the relation changed while no edit was in progress on the
 * handle, else 0. */
BMX_API int16_t BmxTableIsDirty(int16_t table);
BMX_API int16_t BmxTableRefresh(int16_t table, uint8_t checkOthers);
BMX_API int16_t BmxTableRecalc(int16_t table);
/* Deletes every record of the relation: 0, -30 when the handle cannot
 * modify, -100 when the relation refuses. */
BMX_API int16_t BmxTableEmpty(int16_t table);
BMX_API int16_t BmxTableSetCallback(int16_t table, TBmxTableCallback callback);

/* Navigation: First and Last answer 1 on a record, -11 without one. */
BMX_API int32_t BmxTableFirst(int16_t table);
BMX_API int32_t BmxTableLast(int16_t table);
BMX_API int16_t BmxTableMoveBy(int16_t table, int32_t distance);
/* The physical record number of the current record (0 before the first). */
BMX_API int32_t BmxTableGetRecNo(int16_t table);
/* The record number, or -11 when the handle shows no such record (the
 * position stays). */
BMX_API int32_t BmxTableSetRecNo(int16_t table, int32_t recordNo);
/* The position of the current record in the access order, from 1. */
BMX_API int32_t BmxTableGetSequenceNo(int16_t table);
BMX_API int32_t BmxTableSetSequenceNo(int16_t table, int32_t sequenceNo);
BMX_API int16_t BmxTableIsSequenced(int16_t table);
/* The number of records visible through the handle. */
BMX_API int32_t BmxTableRecordCount(int16_t table);
/* Moves to the record with that record id: 0, -11 when the handle shows
 * none, -22 when the relation has no record-id column. */
BMX_API int16_t BmxTableGotoAutoNo(int16_t table, int32_t recordId);
/* "Nummer" (record order), "Markierung" (the marks, when marksAllowed) or
 * an index name: 0, or -15. */
BMX_API int16_t BmxTableSetAccess(int16_t table, const char* accessName, uint8_t marksAllowed);
/* 0, or -16 for an unknown index. */
BMX_API int16_t BmxTableSetIndex(int16_t table, const char* indexName);
BMX_API int16_t BmxTableGetAccess(int16_t table, char* buffer, int16_t maxLength);
/* -1 record order, -2 mark order, else the index number. */
BMX_API int16_t BmxTableGetAccessIndex(int16_t table);

/* The editing protocol: 0 or a negative code (-25 cannot write, -31 record
 * locked by another, -57 not editing). */
BMX_API int16_t BmxTableAppend(int16_t table);
BMX_API int16_t BmxTableAppendDuplicate(int16_t table);
/* Appends with the record-id index's columns set from their values
 * separated by ",". */
BMX_API int16_t BmxTableAppendWithIDInfo(int16_t table, const char* idText);
BMX_API int16_t BmxTableAppendLinked(int16_t table, int16_t master);
BMX_API int16_t BmxTableAppendConfirm(int16_t table);
BMX_API int16_t BmxTableAppendCancel(int16_t table);
BMX_API int16_t BmxTableEdit(int16_t table);
BMX_API int16_t BmxTableEditConfirm(int16_t table);
BMX_API int16_t BmxTableEditCancel(int16_t table);
BMX_API int16_t BmxTableDeleteRecord(int16_t table);
/* Copies the current record buffer (BmxTableGetRecordSize bytes): 0, or
 * -103 with nothing copied when size is smaller than the record. While
 * editing, a memo or blob column whose value waits in a transfer has the
 * reference -1. */
BMX_API int16_t BmxTableGetRecord(int16_t table, void* buffer, int32_t size);
/* Replaces the current record buffer: 0, or -103 when size is smaller than
 * the record. */
BMX_API int16_t BmxTableSetRecord(int16_t table, const void* buffer, int32_t size);
BMX_API int16_t BmxTableGetRecordSize(int16_t table);
/* One column of a record buffer (of BmxTableGetRecordSize bytes) read into
 * or written from a value of the given kind; a negative valueSize writes
 * the empty value. */
BMX_API int16_t BmxTableGetRecordField(int16_t table, const void* record, int32_t unused, int16_t column,
                                       int16_t kind, void* value, int32_t valueSize, int32_t* length);
BMX_API int16_t BmxTableSetRecordField(int16_t table, void* record, int32_t unused, int16_t column, int16_t kind,
                                       const void* value, int32_t valueSize);
/* The record id of the current record buffer; 0 without a record-id
 * column. */
BMX_API int32_t BmxTableGetAutoNo(int16_t table);
BMX_API int16_t BmxTableSetAutoNo(int16_t table, int32_t recordId);
BMX_API int16_t BmxTableSetNextRecordId(int16_t table, int16_t unused, int32_t recordId);
/* The key text of the current record under the relation's identifying
 * index. */
BMX_API int16_t BmxTableGetIdInfo(int16_t table, char* buffer, int16_t maxLength);

/* Columns, numbered from 1. */
BMX_API int16_t BmxTableGetNumFields(int16_t table);
/* Copies the name with the limit (a maximum of 0 writes only the zero); the
 * result is the name's full length. */
BMX_API int16_t BmxTableGetFieldName(int16_t table, int16_t column, char* buffer, int16_t maxLength);
/* The column number of the name (cut to 40 characters); 0 when unknown or
 * when it holds a ".". */
BMX_API int16_t BmxTableGetFieldNo(int16_t table, const char* name);
/* 0, or -10 for a column outside 1 to the count. */
BMX_API int16_t BmxTableGetFieldSpec(int16_t table, int16_t column, TBmxFieldSpec* spec);
BMX_API int16_t BmxTableGetDataType(int16_t table, int16_t column);
/* The table and column a column comes from (a query result's base table). */
BMX_API int16_t BmxTableGetBaseField(int16_t table, int16_t column, char* tableName, int16_t tableMax,
                                     char* columnName, int16_t columnMax);
BMX_API int16_t BmxTableGetEnumValue(int16_t table, int16_t column, const char* text);
/* 0 for a local table. */
BMX_API int16_t BmxTableGetMaxStrLen(int16_t table, int16_t column);
/* The column of the current record as text: 0, -10 for an unknown column,
 * or the conversion's failure. */
BMX_API int16_t BmxTableGetStr(int16_t table, const char* columnName, char* buffer, int16_t maxLength);
BMX_API int16_t BmxTableSetStr(int16_t table, const char* columnName, const char* value);
BMX_API int16_t BmxTableSetStrW(int16_t table, const char* columnName, const TBmxWideChar* value);

/* Memo (7), blob (11) and wide-memo (19) columns in pieces, one transfer at
 * a time per handle: a start while one runs answers -55, a piece without a
 * transfer -56, a piece outside the value -100.
 * Writing: BmxTableEdit or BmxTableAppend, BmxTableInitSetBlob with the
 * total size (-10 for another column or an odd size for a wide memo, -57
 * outside an edit), BmxTableSetBlobChunk for each piece, BmxTableDoneSetBlob,
 * then confirm the record. Reading: BmxTableInitGetBlob gives the length
 * (0 for an empty value, which starts no transfer) and the blob kind, then
 * BmxTableGetBlobChunk and BmxTableDoneGetBlob, or BmxTablePerformGetBlob
 * for everything at once. */
BMX_API int16_t BmxTableInitSetBlob(int16_t table, int16_t column, int32_t size);
BMX_API int16_t BmxTableSetBlobChunk(int16_t table, int32_t position, int32_t length, const void* data);
BMX_API int16_t BmxTableDoneSetBlob(int16_t table);
/* The three steps in one; a length of 0 only starts the transfer. */
BMX_API int16_t BmxTableSetBlob(int16_t table, int16_t column, const void* data, int32_t length);
BMX_API int32_t BmxTableInitGetBlob(int16_t table, int16_t column, int32_t selector, int16_t* blobKind);
BMX_API int16_t BmxTableGetBlobChunk(int16_t table, int32_t position, int32_t length, void* buffer);
BMX_API int16_t BmxTableDoneGetBlob(int16_t table);
BMX_API int16_t BmxTablePerformGetBlob(int16_t table, void* buffer, int32_t length);

/* Filters: an expression condition, an SQL search condition (a null or
 * empty one removes it; -44 when refused) or the words of a full-text
 * index; options bit 4 compares texts ignoring case, bit 5 partially. */
BMX_API int16_t BmxTableSetFilter(int16_t table, const TBmxWideChar* condition, uint16_t options);
BMX_API int16_t BmxTableSetSqlFilter(int16_t table, const TBmxWideChar* condition, uint16_t options);
BMX_API int16_t BmxTableSetWordFilter(int16_t table, const char* indexName, const TBmxWideChar* words,
                                      int16_t mode);
/* Switches the filters on or off without forgetting them. */
BMX_API int16_t BmxTableActivateFilter(int16_t table, uint8_t active);
/* The records whose key in the current index lies between the keys of two
 * record buffers (of BmxTableGetRecordSize bytes); -15 outside an index
 * order. */
BMX_API int16_t BmxTableSetRange(int16_t table, const void* low, const void* high);
BMX_API int16_t BmxTableClearRange(int16_t table);

/* Marks: mode's low four bits 1 add, 2 flip, 3 remove the records that
 * meet the condition. The number of marks, or -44 for a condition that does
 * not compile. */
BMX_API int32_t BmxTableMark(int16_t table, const TBmxWideChar* condition, uint16_t mode,
                             TBmxProgressCallback progress);
BMX_API int16_t BmxTableUnmark(int16_t table);
BMX_API int16_t BmxTableToggleMark(int16_t table);
/* 1 when marked; a record number of 0 or below means the current one. */
BMX_API int16_t BmxTableIsMarked(int16_t table, int32_t recordNo);
BMX_API int32_t BmxTableGetNumMarks(int16_t table);
/* Writes the marked record numbers in list order; marks must hold
 * BmxTableGetNumMarks entries, and no more are written. Their number. */
BMX_API int32_t BmxTableGetMarks(int16_t table, int32_t* marks);
/* Adds every number above 0 (the marks already set stay). */
BMX_API int16_t BmxTableSetMarks(int16_t table, const int32_t* marks, int32_t count);
/* To the next (direction 1) or previous (-1) marked record, from the
 * first or last record when fromEnd. 1, or -11. */
BMX_API int16_t BmxTableGotoMark(int16_t table, int32_t direction, uint8_t fromEnd);
BMX_API int16_t BmxTableSortMarkedRecs(int16_t table, const char* order);
BMX_API int16_t BmxTableDeleteMarkedRecs(int16_t table, TBmxProgressCallback progress, uint8_t remoteFlag);
/* In a non-unique index order, marks every record whose key equals the one
 * before it (all but the first of each run); the number of marks, 0 in
 * another order, -47 when the table cannot be read. Progress answering 1
 * stops. */
BMX_API int32_t BmxTableMarkDoubles(int16_t table, TBmxProgressCallback progress);

/* Exports the handle's visible records that meet the condition (an
 * expression over the table's own columns; empty: all) into a foreign file,
 * written beside it and put in its place only when the export completes.
 * The column map has one entry per column: the foreign column (from 1) it
 * fills, 0 to leave it out; a null map keeps every column in its place.
 * Progress gets (0, n), (done, n) every n/100 records and (done, n) at the
 * end; an answer of 1 cancels. Result: the number of rows written (32767
 * stands for that many or more: the answer has 16 bits), or -204
 * with the last error set (114 cancelled, 3 the file could not be written,
 * 7 a condition refused, with "Erfolgreich exportiert: " and the rows
 * written as the position text); -107 for a remote handle. */
BMX_API int16_t BmxTableExportToSdf(int16_t table, const char* fileName, char quote, char separator, uint8_t header,
                                    TBmxCharSet charSet, const int16_t* columnMap, const char* condition,
                                    TBmxProgressCallback progress);
BMX_API int16_t BmxTableExportToMyBase(int16_t table, const char* fileName, const int16_t* columnMap,
                                       const char* condition, TBmxProgressCallback progress);
BMX_API int16_t BmxTableExportToDBase(int16_t table, const char* fileName, TBmxCharSet charSet,
                                      const int16_t* columnMap, const char* condition, TBmxProgressCallback progress);

/* Imports the rows of a foreign file into the handle's table: each engine
 * column whose map entry m (null map: its own number) names a foreign
 * column takes field m's text; automatic numbers are left to the engine
 * unless takeRecordIds is set. Rows the condition refuses are skipped.
 * tbmAppend appends; tbmCopy empties the table first, in one transaction
 * with the fill, so that a failed copy keeps the old content; tbmUpdate,
 * tbmAppendUpdate and tbmDelete match a row by the key of the handle's
 * index order (no index order: no match) and replace or delete the matched
 * record, append-update appending a row without a match; another mode
 * answers -205 with error 87. Progress gets (position, file size)
 * per row and (100, 100) at a successful end. Result: the rows imported
 * (32767 for that many or more), or
 * -205 with the last error (1 the file cannot be opened, 2 a row cannot be
 * read, 114 cancelled, the engine's error for a refused value, with
 * "Erfolgreich importiert: n, Feld: text" as the position text) and one
 * error counted; -30 when the table cannot be modified. The first flag
 * matters only for remote tables. */
BMX_API int16_t BmxTableImportFromSdf(int16_t table, const char* fileName, TBmxBatchMode mode, char quote,
                                      char separator, uint8_t header, TBmxCharSet charSet, const int16_t* columnMap,
                                      const char* condition, uint8_t first, uint8_t takeRecordIds,
                                      TBmxProgressCallback progress, int32_t* errorCount);
BMX_API int16_t BmxTableImportFromDBase(int16_t table, const char* fileName, TBmxBatchMode mode, TBmxCharSet charSet,
                                        const int16_t* columnMap, const char* condition, uint8_t first,
                                        uint8_t takeRecordIds, TBmxProgressCallback progress, int32_t* errorCount);

/* Exports into a new table of the session (".dat" added to a name without
 * extension) made with the source's column definitions (without their
 * calculations) at the source's level; an existing name fails with -204
 * ("Could not create Brenmox table"), and a table made by an export that
 * does not complete is deleted. Imports from another table of the session:
 * as BmxTableImportFromSdf; the text and the number matter only for remote
 * tables. */
BMX_API int16_t BmxTableExportToBmx(int16_t table, const char* targetName, const int16_t* columnMap,
                                    const char* condition, TBmxProgressCallback progress);
BMX_API int16_t BmxTableImportFromBmx(int16_t table, const char* sourceName, const char* remoteText,
                                      int32_t remoteNumber, TBmxBatchMode mode, const int16_t* columnMap,
                                      const char* condition, uint8_t first, uint8_t takeRecordIds,
                                      TBmxProgressCallback progress, int32_t* errorCount);
/* Sets the columns of the replacement expression (assignments such as
 * "Qty := Qty + 1") in every record that meets the search expression: the
 * number of records changed, or the cursor's negative answer with the last
 * error set. The flag matters only for remote tables. */
BMX_API int16_t BmxTableReplace(int16_t table, const char* searchExpression, const char* replacementExpression,
                                TBmxProgressCallback progress, uint8_t flag);
/* Compiles the replacement and tries it on the current record without
 * changing anything: 0, or -7 with the last error (87 when it does not
 * compile). */
BMX_API int16_t BmxTableCheckReplacement(int16_t table, const char* replacementExpression);

/* Converts a whole table into a new dBase file (".dbf" added to a name
 * without extension; texts of tables below level 2 in OEM), and a dBase file
 * into a new table of level 5 (".dat" added; 72 when the table exists; a
 * field type without an engine column refuses with error 3). Progress gets
 * (0, n), (done, n) every n/20 records and (n, n) at the end, n the record
 * count of the source; an answer of 1 cancels either way. Result: 0, or
 * the conversion's engine error number negated (114 cancelled, 1 the file
 * cannot be opened, 3 it cannot be written or the table made); a failed
 * conversion leaves no new table or file. -105 invalid session, -107
 * remote. */
BMX_API int16_t BmxConvertToDBase(int16_t session, const char* tableName, const char* dbaseName,
                                  TBmxProgressCallback progress);
BMX_API int16_t BmxConvertFromDBase(int16_t session, const char* dbaseName, const char* tableName,
                                    TBmxProgressCallback progress);
/* Where the first record stands against the second in the handle's order:
 * 0 before, 1 at the same place, 2 after; -16 for an unknown index. */
BMX_API int16_t BmxTableCompareBookmarks(int16_t table, const char* indexName, int32_t first, int32_t second);

/* Table locks: kind 1 read, others write; with wait the call waits for the
 * lock, without it tries once. 0, or -47. Unlock ends one read lock when
 * the relation holds any, else one write lock. */
BMX_API int16_t BmxTableLock(int16_t table, int16_t kind, uint8_t wait);
BMX_API int16_t BmxTableUnlock(int16_t table, int16_t kind);
/* Who uses the handle's table: writes a TBmxTableUsage and its SlotCount
 * TBmxSessionUsage records into buffer. *length gives the room in bytes
 * and receives the bytes written: 0; -103 when the room is too small (a
 * null buffer has none), *length then giving what is needed and nothing
 * written; -17 when the relation is no engine table. A table without a lock
 * file (opened exclusively) reports one session and no slots. -103 for a
 * null length; -107 for a remote handle. */
BMX_API int16_t BmxTableGetUsage(int16_t table, void* buffer, int32_t* length);

/* Links the table as a detail of the master's record masterRecordNo: it
 * then shows only the records that belong to it. linkText is an equate
 * join "$detail[$columns]=$master[$columns]", indexText the description of
 * the detail's order. 0, or -50 when the link is refused. BmxTableAppend on
 * a linked table appends a record linked to the master's current one. */
BMX_API int16_t BmxTableLink(int16_t table, int16_t master, int32_t masterRecordNo, const char* linkText,
                             const char* indexText);
/* A new handle "LinkedTable_Access" on the relation, linked as BmxTableLink
 * does: its handle, the creation's failure, -50 (and no handle) when the
 * link is refused. */
BMX_API int16_t BmxTableCreateLinkedTable(int16_t master, int16_t relation, int32_t masterRecordNo,
                                          const char* linkText, const char* indexText);
/* A new handle on the relation table of a Relation column showing the
 * entries of a record (the current one when record is null): its handle,
 * -22 when the relation has no record-id column, -10 for a column that is
 * no Relation column, -52 when its relation table is not open.
 * BmxTableAppend on it starts an entry of the owner's current record. */
BMX_API int16_t BmxTableCreateRelTable(int16_t table, const void* record, const char* columnName);
/* On a relation table: old 0 adds the entry (owner, new), new 0 removes
 * (owner, old), else (owner, old) becomes (owner, new). 0; -11 when there
 * is no such entry; -17 for a handle on another table. */
BMX_API int16_t BmxTableChangeRelEntry(int16_t table, int32_t ownerId, int32_t oldId, int32_t newId);

/* The link text of a Link or Relation column for a record id: 0, or -10. */
BMX_API int16_t BmxTableGetLinkInfo1(int16_t table, const TBmxWideChar* column, int32_t selector,
                                     TBmxWideChar* buffer, int16_t maxLength);
/* The id of the linked record whose key text is given, with match 2; -11
 * when none (match 0), -1 when the linked table is not open, -10 for a
 * column that is no link. */
BMX_API int32_t BmxTableFindLinkedRecordId(int16_t table, int16_t column, const TBmxWideChar* keyText,
                                           int16_t* match);

/* Locates by key in the named index: the key's columns as texts separated
 * by ",", or the key of a record buffer. With *exact 1 only an equal key
 * counts; with 0 the nearest key, and *exact tells whether it was equal.
 * The record number found, 0 when none, -16 for an unknown index. */
BMX_API int32_t BmxTableLocateRec1(int16_t table, const char* indexName, const TBmxWideChar* keyText,
                                   uint8_t* exact);
BMX_API int32_t BmxTableLocateRec2(int16_t table, const char* indexName, const void* keyRecord, uint8_t* exact);

/* ---------------------------------------------------------------------------
 * Statements: BrenmoxSQL text, preparation, parameters and execution.
 * Every function answers -104 for an invalid statement handle and -107 for
 * a remote one; an error inside the engine gives -102 with the session's
 * last error set.
 * ------------------------------------------------------------------------ */

/* 0, or -59 for a syntax error (BmxStmtGetErrorPos gives its place). */
BMX_API int16_t BmxStmtSetSQLText(int16_t statement, const TBmxWideChar* text);
/* kind 0 prepares a static result, 1 a key set, 2 a live result; other
 * kinds keep the last one. 0, or -64. */
BMX_API int16_t BmxStmtPrepare(int16_t statement, int16_t kind);
BMX_API int16_t BmxStmtUnprepare(int16_t statement);
BMX_API int16_t BmxStmtIsPrepared(int16_t statement);
/* The number of rows written or found, or a negative code. */
BMX_API int32_t BmxStmtExecute(int16_t statement);
/* A new table handle "ResultTable" on the result of the last query, in the
 * result's index order when it has one; 0 when the statement has no result,
 * -2 when all table handles are in use. The execution has just read the
 * result's tables under a read lock, so the handle's first BmxTableFirst
 * does not look for other processes' changes again; later ones, and
 * BmxTableRefresh, do. */
BMX_API int16_t BmxStmtCreateResultTableHdl(int16_t statement);
/* Declares a parameter (":name" in the text) of a column type, or untyped
 * until its first value with a type of 0. 0, or -71 for a name declared
 * before. */
BMX_API int16_t BmxStmtAddParam(int16_t statement, const char* name, int16_t dataType);
/* The parameter's value from its text. kind -1 stores null. A blob
 * parameter's text is a zero character (the blob's kind) followed by its
 * bytes two to a character, zeros among them, and kind is their number
 * plus 2: the text is read to that size, not to a zero character. Any
 * other text for a blob parameter (one declared so or one that took the
 * type of its blob column) stores the text's 8-bit characters, as SQL
 * stores a text in a blob. Over a remote session every text in a blob's
 * form with a kind above 0 travels to that size (the client cannot know
 * the parameter's type): give an empty text a kind of 0. 0, -43 for an
 * unknown parameter or a value that does not fit, -100. */
BMX_API int16_t BmxStmtSetParam(int16_t statement, const char* name, const TBmxWideChar* value, int32_t kind);
/* Every parameter becomes empty; the declarations stay. */
BMX_API int16_t BmxStmtClearParams(int16_t statement);
/* Row and column of the last SQL error. */
BMX_API int16_t BmxStmtGetErrorPos(int16_t statement, int32_t* row, int32_t* column);
BMX_API int16_t BmxStmtSetCompat(int16_t statement, int16_t level);

/* ---------------------------------------------------------------------------
 * Expressions, index descriptions, the function catalogue and variables
 * ------------------------------------------------------------------------ */

/* Compiles a list of expressions separated by ";" (Tokenize) or a
 * condition (TokenizeSelection) into buffer as a code block: a 32-bit
 * little-endian length n, then the n bytes of code; bufferSize must be at
 * least n + 4, else -103 and nothing is written. The relations of the table
 * handles may be used, the first one primary; without handles every
 * relation open in the session. 0; -101 for a handle that is no local
 * table of the session; -7 for a text that does not compile or evaluate
 * (BmxSessGetLastError and BmxSessGetLastErrorPos give the error and its
 * place); -44 for a condition that fails its test. */
BMX_API int16_t BmxSessTokenize(int16_t session, int16_t objectClass, const int16_t* tables, int16_t tableCount,
                                void* buffer, const TBmxWideChar* text, int32_t bufferSize);
BMX_API int16_t BmxSessTokenizeSelection(int16_t session, const int16_t* tables, int16_t tableCount,
                                         int16_t objectClass, void* buffer, const TBmxWideChar* condition,
                                         int32_t bufferSize);
/* BmxSessTokenize for the table's session and relation. */
BMX_API int16_t BmxTableTokenize(int16_t table, void* buffer, const TBmxWideChar* text, int32_t bufferSize);
/* 0 when the text compiles for the table's relation, whatever its length;
 * else as BmxTableTokenize. */
BMX_API int16_t BmxTableCheckExpression(int16_t table, const TBmxWideChar* text);
/* 0 when the index description translates for the relation; else the
 * place of the error, or the translator's result when it has none. */
BMX_API int16_t BmxCheckIndexDescription(int16_t relation, const char* description);
/* 0 with the block filled; -16 for an unknown index, -32 for one that does
 * not open (the block then holds only the name). */
BMX_API int16_t BmxIndexGetInfo(int16_t relation, const char* indexName, TIndexInfoBlock* info);

/* The catalogue of built-in functions by category: the number of entries;
 * an entry's name (from 1) and its language; the description of a name
 * (-203 when unknown). */
BMX_API int16_t BmxGetFunctionCount(int16_t category);
BMX_API int16_t BmxGetFunctionName(int16_t category, int16_t position, char* buffer, int16_t maxLength,
                                   int32_t* code);
BMX_API int16_t BmxGetFunctionDescription(const char* name, int32_t* sort, char* text, int32_t textMax,
                                          char* signature, int32_t signatureMax, int32_t* minParams);

/* Evaluates the expression for the primary relation and stores the value in
 * the session's variable: 0, -1 for an unknown variable, or the negative
 * engine error of the step that failed. */
BMX_API int16_t BmxSessSetVar(int16_t session, const char* name, const char* expression);

/* ---------------------------------------------------------------------------
 * Full-text indexes
 * ------------------------------------------------------------------------ */

/* An index over a word table (open in the session; -17 otherwise) through
 * a Relation column linking to it (-10 otherwise) from the columns (-7 when
 * they do not compile for the relation alone). Result1 receives the build's
 * count. Every handle on the word table moves to its first record. */
BMX_API int16_t BmxRltnCreateFullTextIndex(int16_t relation, const TBmxFullTextDefinition* definition,
                                           TBmxProgressCallback progress);
/* An index of the table's own kind over columns separated by ",", with its
 * keyword table. */
BMX_API int16_t BmxRltnCreateFullTextIndex2(int16_t relation, const char* indexName, const char* columns,
                                            const char* dictionary, TBmxProgressCallback progress);
/* 0, or -16 when no full-text index has the name. */
BMX_API int16_t BmxRltnRefreshFullTextIndex(int16_t relation, const char* indexName, TBmxProgressCallback progress);
/* 0, -16 for an unknown name, -48 when the table refuses. */
BMX_API int16_t BmxRltnDeleteFulltextIndex(int16_t relation, const char* indexName);
BMX_API int16_t BmxRltnGetFulltextIndexCount(int16_t relation);
/* position from 1: 0, -16 outside 1 to the count, -32 when the index does
 * not open (only the name is filled then). */
BMX_API int16_t BmxRltnGetFulltextIndexSpec(int16_t relation, int16_t position, TBmxFullTextIndexSpec* spec);
/* The word tables the relation's Relation columns link to, each name
 * without extension ended by a zero, an extra zero after the last; a longer
 * list is cut to maxLength bytes, the last of them a zero. */
BMX_API int16_t BmxRltnFullTextIndexGetIndexNames(int16_t relation, char* buffer, int16_t maxLength);
/* The first Relation column of the relation linking to the word table
 * (empty when none). */
BMX_API int16_t BmxRltnFullTextIndexGetRelationNames(int16_t relation, int16_t wordTable, char* buffer,
                                                     int32_t maxLength);
/* A word filter on the handle from the word table's name and the search
 * text; -17 when the word table is not open in the session. */
BMX_API int16_t BmxTableMarkFullText(int16_t table, const TBmxFullTextSearch* search, uint8_t remoteFlag,
                                     TBmxProgressCallback progress);

/* ---------------------------------------------------------------------------
 * Relations
 * ------------------------------------------------------------------------ */

BMX_API int16_t BmxRltnClose(int16_t relation);
BMX_API int16_t BmxRltnGetInfo(int16_t relation, TBmxRltnInfo* info);
BMX_API int16_t BmxRltnGetTableInfo(int16_t relation, TBmxTableInfo* info);
BMX_API int16_t BmxRltnGetName(int16_t relation, char* buffer, int16_t maxLength, uint8_t fullName);
/* buffer holds at least 4 characters. */
BMX_API int16_t BmxRltnGetLanguage(int16_t relation, char* buffer);
/* The number of records; -101 for an invalid handle. */
BMX_API int32_t BmxRltnRecordCount(int16_t relation);
BMX_API int16_t BmxRltnIsAdlRltn(int16_t relation);
BMX_API int16_t BmxRltnGetIndexNames(int16_t relation, char* buffer, int16_t maxLength);
/* 2 for the primary index, 1 for another unique one, 0 otherwise. */
BMX_API int16_t BmxRltnGetIndexDesc(int16_t relation, const char* indexName, char* buffer, int16_t maxLength,
                                    uint8_t option1, uint8_t option2);
BMX_API int16_t BmxRltnCreateIndex(int16_t relation, const char* indexName, const char* definition, uint8_t unique,
                                   int32_t capacity, TBmxProgressCallback progress);
BMX_API int16_t BmxRltnDeleteIndex(int16_t relation, const char* indexName);
/* One index, or every index when indexName is null. */
BMX_API int16_t BmxRltnRefreshIndex(int16_t relation, const char* indexName, TBmxProgressCallback progress);
BMX_API int16_t BmxRltnRecalcAutoInc(int16_t relation);
BMX_API int16_t BmxRltnGetCheckCount(int16_t relation);
/* position from 0. */
BMX_API int16_t BmxRltnGetCheckSpec(int16_t relation, int16_t position, TBmxCheckSpec* spec);
BMX_API int16_t BmxRltnGetIntegrityRuleCount(int16_t relation);
/* position from 1. */
BMX_API int16_t BmxRltnGetIntegrityRuleSpec(int16_t relation, int16_t position, TBmxIntegrityRuleSpec* spec);
/* The parent relation's handle, 0 when none, -103 when a text does not
 * fit. */
BMX_API int16_t BmxRltnGetParentRltn(int16_t relation, char* parentSide, char* childSide, int16_t parentMax,
                                     int16_t childMax);
BMX_API int16_t BmxRltnGetMasterLink(int16_t relation, int16_t master, char* parentSide, char* childSide,
                                     int16_t parentMax, int16_t childMax);
BMX_API int16_t BmxRltnGetRelationTableName(int16_t relation, const char* columnName, char* buffer,
                                            int32_t maxLength);
BMX_API int16_t BmxRltnRestructure(int16_t relation, const TBmxTableInfo* tableInfo, const TBmxWideChar* password,
                                   int16_t fieldCount, const TBmxFieldSpec* fields, int16_t keyCount,
                                   const TBmxKeySpec* keys, int16_t checkCount, const TBmxCheckSpec* checks,
                                   int16_t ruleCount, const TBmxIntegrityRuleSpec* rules,
                                   TBmxProgressCallback progress);

/* ---------------------------------------------------------------------------
 * BrenmoxPL jobs: compiling, loading and running programs, macros,
 * expressions and conditions, the debugger, procedures and variables, and
 * the host's callbacks.
 *
 * Each local session gets its own compiler on first use; BmxSessDoneCompiler
 * frees it (call it before BmxSessDelete). Every function answers -105 for
 * a handle that is no local session. Table handle lists are an array and
 * its count; the first handle names the primary table.
 *
 * Threads: a host calls these for one session from one thread at a time,
 * and sets the callbacks before jobs run. Only the debugger commands
 * (Continue, Pause, Reset, StepOver, TraceInto), BmxSessGetDebugState and
 * BmxBreakExecution may be called from another thread while a job of the
 * session runs.
 * ------------------------------------------------------------------------ */

/* The debugger's notification: 1 when a job stops at a line, 0 on every
 * pass (about every 10 ms) while it waits for a command. */
typedef void (*TBmxDebugCallback)(uint8_t stopped);

/* States (BmxSessGetDebugState). */
enum { bdsNone = 0, bdsRunning = 1, bdsWaiting = 2, bdsStepping = 3, bdsTracing = 4, bdsBreak = 5 };

/* Output formats of BmxExecuteJob. */
#define BMX_OUTPUT_NONE 0
#define BMX_OUTPUT_PRINTER 1
#define BMX_OUTPUT_OEM_TEXT 2
#define BMX_OUTPUT_ANSI_TEXT 3
#define BMX_OUTPUT_HTML 4

/* The compiler compiles the module file into a program file beside it:
 * 0, or -61. */
BMX_API int16_t BmxSessCompileProgram(int16_t session, const char* fileName, int16_t relation);
/* A program text (lines separated by line feeds) compiled as the module
 * "Application_Module"; with an output file name the program is also
 * written there; searchPaths holds one directory a line. 0 or the
 * compiler's negated error (BmxSessGetCompilerError tells where). */
BMX_API int16_t BmxSessCompileProgram2(int16_t session, int16_t unused, const char* text, const char* outputFile,
                                       const char* searchPaths, uint8_t jobFlag);
/* Module files, their primary tables' names and class names, each a
 * comma-separated list with one entry per file: 0, -61, -102 or -54. */
BMX_API int16_t BmxSessCompileProgram3(int16_t session, const char* files, const char* relations,
                                       const char* classes, const char* searchPaths, const char* outputFile,
                                       uint8_t debug);
/* 0, or -62 with the load's error as the last error. */
BMX_API int16_t BmxSessLoadProgram(int16_t session, const char* fileName);
BMX_API int16_t BmxSessUnloadProgram(int16_t session);
/* Frees the session's compiler: 0; -105 when it has none; -19 while one of
 * its jobs runs (a callback of that job calling). */
BMX_API int16_t BmxSessDoneCompiler(int16_t session);
BMX_API int16_t BmxSessSetCompilerSearchPaths(int16_t session, const char* paths);
/* Units separated by ",", an item holding a comma in double quotes, ".mod"
 * added to an item without extension: 0, or -3 at the first unknown one
 * (last error 20 with its name; the ones before it stay accessible). */
BMX_API int16_t BmxSessSetAccessibleUnits(int16_t session, const char* units);
/* The compiler's first error: its number (0: none), line, column and
 * message. */
BMX_API int16_t BmxSessGetCompilerError(int16_t session, int16_t* line, int16_t* column, char* buffer,
                                        int16_t maxLength);
/* 0 when the text compiles, or stops in the middle of its last line; else
 * -61. */
BMX_API int16_t BmxSessDetermineEasyContext(int16_t session, int16_t unused, const char* text,
                                            const char* searchPaths, uint8_t jobFlag);

/* Runs the session's program as a report on the table's current position
 * into the output file in the format (BMX_OUTPUT_...); with pause the debugger
 * stops at the first line. 0; -101; -102 for an exception (last error 123
 * with its message); -62 for any other failure. */
BMX_API int16_t BmxExecuteJob(int16_t table, const char* jobFile, const char* outputFile, int16_t format,
                              uint8_t useMarks, uint8_t pause);
/* Compiles and runs a macro (expressions separated by ";") on the tables'
 * current records. debugMode 1 runs under the debugger, 2 stops at the
 * first line. 0; -101 for an empty or foreign list; -7 for a macro that
 * does not compile or fails (the last error tells why); -102. */
BMX_API int16_t BmxSessExecMacro(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount,
                                 const TBmxWideChar* macro, int16_t debugMode);
/* Runs a code block of BmxSessTokenize and writes the value into result as
 * a nullable record field (the flag byte last): *length gives the room and
 * receives the bytes written; *nullFlag is set to 1. The value's column
 * type (bct...; a text, or a value of another kind as a null text, is a
 * wide-string field as long as the room); -7; -102; -103 when the room is
 * too small, *length then giving what is needed. Nothing is written beyond
 * *length bytes. */
BMX_API int16_t BmxSessSolve(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount,
                             const void* code, void* result, int32_t* length, uint8_t* nullFlag);
/* A code block of BmxSessTokenizeSelection: 0 when it holds (also for an
 * empty block), a positive number when it does not, a negated engine error,
 * -101 or -102. */
BMX_API int16_t BmxSessEvalCondition(int16_t session, int16_t object, const int16_t* tables, int16_t tableCount,
                                     const void* condition);
/* Asks the session's running job to stop (error 114). */
BMX_API int16_t BmxBreakExecution(int16_t session);
BMX_API int16_t BmxSessContinueExecution(int16_t session);
BMX_API int16_t BmxSessPauseExecution(int16_t session);
/* Ends a stopped job without an error. */
BMX_API int16_t BmxSessResetExecution(int16_t session);
BMX_API int16_t BmxSessStepOver(int16_t session);
BMX_API int16_t BmxSessTraceInto(int16_t session);
BMX_API int16_t BmxSessGetDebugState(int16_t session);
/* The table, and every table linked to it as a detail (also indirectly),
 * takes the position the evaluation left. 0 or -101. */
BMX_API int16_t BmxTableAttach(int16_t table, uint8_t copy);
BMX_API int16_t BmxTableRestore(int16_t table);

/* Breakpoints by module name (the file name; ".mod" added when it has no
 * extension) and line from 1: 0, or -20 for a module the program does not
 * hold. */
BMX_API int16_t BmxSessSetBreakpoint(int16_t session, const char* module, int32_t line);
BMX_API int16_t BmxSessClearBreakpoint(int16_t session, const char* module, int32_t line);
BMX_API int16_t BmxSessGetCountBreakpoints(int16_t session, const char* module);
/* At most capacity lines; the number of breakpoints of the module. */
BMX_API int16_t BmxSessGetBreakpoints(int16_t session, const char* module, int32_t* lines, int16_t capacity);
BMX_API int16_t BmxSessGetCurrentDebugLine(int16_t session, char* module, int16_t maxLength, int32_t* line);
BMX_API int16_t BmxSessGetNumVars(int16_t session);
/* Variable n counted from the newest (1): its name and its value as text
 * (a text between double quotes; an array "n items"). */
BMX_API int16_t BmxSessGetVarInfo(int16_t session, int16_t n, char* name, int16_t nameMax, char* value,
                                  int16_t valueMax);

/* Procedures of a unit without parameters, or of every accessible unit
 * for an empty name: their number, or -3 for an unknown unit. */
BMX_API int16_t BmxSessGetProcCount(int16_t session, const char* unit);
/* The procedure number of the n-th of them; -43 when there are fewer. */
BMX_API int16_t BmxSessGetProcNo(int16_t session, const char* unit, int16_t n);
/* The name or parameter text and its length; -43 for a number outside. */
BMX_API int16_t BmxSessGetProcName(int16_t session, int16_t procedure, char* buffer, int16_t maxLength);
BMX_API int16_t BmxSessGetProcParams(int16_t session, int16_t procedure, char* buffer, uint16_t maxLength);
/* The statement words (from 1) and the dot commands. */
BMX_API int16_t BmxGetCountCommands(void);
BMX_API void BmxGetCommand(int16_t number, char* buffer, int16_t maxLength);
BMX_API int16_t BmxGetCountDotCmds(void);
BMX_API void BmxGetDotCmd(int16_t number, char* buffer, int16_t maxLength);
/* Kept for old hosts: -1, -1 and 0, doing nothing. */
BMX_API int16_t BmxGetProgramPath(char* buffer, int16_t maxLength);
BMX_API int16_t BmxIncrementModuleLevel(void);
BMX_API int16_t BmxExecProc(int16_t value);

/* A script object of a registered class: its handle, or -43 (last error
 * 132). */
BMX_API int16_t BmxSessRegisterObject(int16_t session, const char* className);
/* 0, or -203 for an unknown object. */
BMX_API int16_t BmxSessUnregisterObject(int16_t session, int16_t object);
/* The class id, or -203 (last error 133). */
BMX_API int16_t BmxSessGetObjectClassId(int16_t session, int32_t object);

/* A member of a host's script class is used: operation 233 for a method
 * call, 235 for a property; read is 1 when the value is fetched, 0 when it
 * is assigned; arguments points at the solver's argument entries (16 bytes
 * each: 16-bit variable number, 16 bits reserved, 16-bit type, 16-bit mode,
 * 64-bit value). The answer is the call's result. */
typedef int16_t (*TBmxMemberCallback)(int32_t object, int32_t operation, int32_t member, uint8_t read,
                                      void* arguments);
/* A script class whose members the host implements: its class id. A
 * non-empty second name names another script class whose members this one
 * has too, after its own (a call of one of them comes to this class's
 * callback with that member's number). -43 for an unknown result type; -100 for an engine error such as a member name
 * that is no identifier (the last error tells which); -203 for a parameter
 * list that does not parse. The registry is process-wide. */
BMX_API int16_t BmxSessRegisterClass(int16_t session, const char* className, const char* secondName,
                                     int16_t count, const TBmxMethod* methods, TBmxMemberCallback callback);
BMX_API int16_t BmxSessUnregisterClass(int16_t session, const char* className);

/* Module outlines in 100 process-wide slots (handles 1 to 100, not tied to
 * a session; one thread at a time). Every BmxMod function answers -41 for
 * a handle that names no module. Creating: the handle; -2 when all slots
 * are taken; -41 for a text that does not parse (the last error and the
 * compiler's module error tell where); -14 for a file that cannot be
 * read. */
BMX_API int16_t BmxSessCreateModule(int16_t session, const char* text);
BMX_API int16_t BmxSessCreateModuleFromFile(int16_t session, const char* fileName);
BMX_API int16_t BmxModDelete(int8_t module);
/* The module as text; 0. */
BMX_API int16_t BmxModGetText(int8_t module, char* buffer, int32_t maxLength);
/* Writes the text into the file, put in place whole: 0 or -14. */
BMX_API int16_t BmxModWriteToFile(int8_t module, const char* fileName);
/* A new empty procedure at the end: 0, or -3 when the name is taken. */
BMX_API int16_t BmxModAddProcedure(int8_t module, const char* name);
BMX_API int16_t BmxModDeleteProcedure(int8_t module, const char* name);
/* 0; -40 for an unknown procedure, -43 for a new name that is no
 * identifier, -42 for one that is taken. */
BMX_API int16_t BmxModRenameProcedure(int8_t module, const char* oldName, const char* newName);
BMX_API int16_t BmxModGetProcBody(int8_t module, const char* name, char* buffer, uint16_t maxLength);
/* A text shorter than 2 characters or not ending with a line feed gets a
 * line end. 0 or -40. */
BMX_API int16_t BmxModSetProcBody(int8_t module, const char* name, const char* text);
BMX_API int16_t BmxModGetProcComment(int8_t module, const char* name, char* buffer, uint16_t maxLength);
BMX_API int16_t BmxModSetProcComment(int8_t module, const char* name, const char* text);
/* The procedure's line in the text (from 1), or -40. */
BMX_API int16_t BmxModGetProcLineNo(int8_t module, const char* name);
/* The procedures without parameters, or the modules of the USES lists,
 * joined by ","; their number. */
BMX_API int16_t BmxModFindFittingProcedures(int8_t module, const char* unused, char* buffer, uint16_t maxLength);
BMX_API int16_t BmxModGetUsedModuleNames(int8_t module, char* buffer, uint16_t maxLength);
/* The name, or the name with "_1" to "_99", that no procedure of the
 * module has, written back: 0; -1 when none fits the capacity. */
BMX_API int16_t BmxModCreateUniqueProcName(int8_t module, char* name, uint16_t capacity);
/* Every member the program's expressions can use (class id 0: the
 * functions and the program's procedures; else the class's members), to
 * the callback as name, description and signature. Works on session 1:
 * -105 when that is no local session. */
typedef void (*TBmxSymbolCallback)(const char* name, const char* description, const char* signature,
                                   void* userData);
BMX_API int16_t BmxModListAvailableSymbols(int8_t module, int32_t classId, TBmxSymbolCallback callback,
                                           void* userData);

/* Callback setters: each stores its pointers (a null one restores the
 * default of that callback, which is never a call into the host) and
 * answers 0. */
BMX_API int16_t BmxSetPrintCtlProcs(TBmxBeginPrintingFunc beginPrinting, TBmxBeginPageFunc beginPage,
                                    TBmxEndPageFunc endPage, TBmxEndPrintingFunc endPrinting);
/* The fourth pointer is not used. */
BMX_API int16_t BmxSetPrintProcs(TBmxGetResolutionFunc resolution, TBmxGetPageSizeFunc pageSize,
                                 TBmxPrintXYFunc printAt, TBmxGetPageSizeFunc unused, TBmxGetTextSizeFunc textSize,
                                 TBmxMoveToFunc moveTo, TBmxLineToFunc lineTo, TBmxDrawPictureFunc drawPicture);
BMX_API int16_t BmxSetFontProcs(TBmxSetBoldFunc bold, TBmxSetItalicFunc italic, TBmxSetFontFunc font);
BMX_API int16_t BmxSetDebugCallback(TBmxDebugCallback callback);
/* The table handle the host keeps for a relation handle (0: none). */
typedef int16_t (*TBmxGetTableHdlFunc)(int16_t relation);
typedef int16_t (*TBmxTableInfoFunc)(int16_t value, char* buffer, int16_t maxLength);
/* The second pointer is not used. */
BMX_API int16_t BmxSetInfoProcs(TBmxGetTableHdlFunc getTableHdl, TBmxTableInfoFunc unused);
/* CGI programs: the value of an environment variable (0: set, written
 * with at most maxLength characters and a zero; anything else: not set),
 * writing the response (0 or an error number) and reading the request
 * body (the number of bytes read). A null pointer keeps the process
 * environment, standard output or standard input. */
typedef int16_t (*TBmxCgiGetVariableFunc)(const char* name, char* value, int32_t maxLength);
typedef int16_t (*TBmxCgiWriteFunc)(const char* text);
typedef int16_t (*TBmxCgiReadFunc)(char* buffer, int16_t maxLength);
BMX_API int16_t BmxSetCGIProcs(TBmxCgiGetVariableFunc getVariable, TBmxCgiWriteFunc write, TBmxCgiReadFunc read);

#ifdef __cplusplus
}
#endif

#endif /* BRENMOX_BRENMOX_H */
