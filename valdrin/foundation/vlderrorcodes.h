/*
 * Gives compile-time names to error numbers, grouped by the unit they belong to, so that a raise
 * and the comparison that looks for it use one spelling. The constants hold no state and run no
 * code. Being inline constexpr, a name is one entity however many source files include the header,
 * and it can serve as a case label. Only the number travels with an error, so two names with one
 * number, such as PageRemoveUsed and StatementUndoFailed at 20088, look alike to a handler and
 * cannot both be labels of one switch. A new number must be looked up in the list and among the
 * constants, since many listed codes have no name.
 */
#pragma once
// Names of the native error codes that the engine and its SQL layer raise
// with EVldException (vldexcept.h). The numbers are part of what users see
// (" - Native error: <code>" ends every message) and what callers compare,
// so a value here never changes.
//
// Codes have five digits: 1xxxx mostly for stream transfers, missing objects
// and cursor or data-set state, 2xxxx and 3xxxx for engine, SQL and value
// errors. Each unit raises its own codes, in the ranges listed below; a code
// is that unit's, wherever else it may be compared.
//
// A code raised at exactly one place and compared nowhere stays a literal at
// its raise: the number is that site's identity, and a name beside it would
// only repeat the function it sits in. A name is given to every code that is
// raised at more than one place, that callers or tests compare, or that is
// one of a family: the codes of the items of a stored form (one code per item,
// read and write apart), the lock conflicts a statement may wait out, the
// checks of a damaged index. Two names share a number where two units gave
// the same number to different faults.
//
// Codes by unit, named or literal (one raised by several units under its main one):
//   Memory manager (vldmemory): 30001-30002, 30005, 30014-30015, 30137, 30286
//   Values and data types (vldvariant, vldtypesroutines, vldcast, vldconverts, vlddateformat):
//       10179-10186, 30016, 30044-30054, 30113-30114, 30123-30129, 30140, 30289
//   Bit arrays, scan conditions and bracketed names (vldtypes): 10388, 10394-10395, 10398-10402,
//       10413, 10426-10427, 10429
//   Compressed BLOB streams and file streams (vldcompression): 10079-10103, 10105, 10109,
//       10148-10149, 10418-10419
//   Definitions and their stored form (vldbase: fields, indexes, constraints): 10005-10006,
//       10158-10159, 10164-10177, 10187-10194, 10219-10257, 10276-10279, 10317, 10321-10323,
//       10343-10361, 10389-10391, 10414, 10424, 20168-20169, 20191-20193, 30007-30008, 30303-30318,
//       30321-30324, 30339, 30345-30346, 30407-30416
//   Page cache and page types (vldpage, vldtablepagescache, vlddiskengine): 10104, 20038-20039,
//       20064, 20085-20090, 20097, 20152-20153, 20165-20167, 20186, 30382
//   Database file, disk page manager and commit journal (vlddatabasefile, vlddiskpagemanager,
//       vldcommitjournal, vldtakenpages): 10459-10460, 10462-10464, 10469-10477, 20196-20198,
//       20213, 20230, 20236-20237, 20239, 20300-20303, 30361-30379, 30400-30401, 30404, 30406,
//       30434-30444, 30446
//   Free-space maps (vldfreespace): 20231-20232, 30423-30432
//   Internal files and system files (vldinternalfile, vldsystemfiles): 20093, 20095-20096, 20098,
//       20155-20159, 20187-20189, 20240-20241, 30383, 30387-30397, 30405, 30484
//   Lock manager (vldlockmanager): 10483, 10489-10494, 20200-20206, 20234
//   Disk database data (vlddiskdatabasedata): 10461, 20094, 20129-20131, 20210-20211, 20233, 20235,
//       30399
//   Engine base, field manager, index and constraint managers (vldbaseengine, vldfieldmanager,
//       vldindexmanager, vldconstraintmanager): 10000-10004, 10008, 10122-10123, 10421, 20018,
//       20160, 30012, 30024-30030, 30036, 30038, 30325-30326, 30329-30332, 30402-30403
//   Record bitmap and table data (vldrecordbitmap, vldtabledata, vldtablesearch): 10015-10016,
//       10131, 10272, 10324, 10380, 10382, 10386-10387, 10415, 10425, 10428, 10432, 20017, 20058,
//       20253, 20258, 20273, 30058, 30343-30344
//   Record pages and disk record manager (vldsmallrecordpage, vlddiskrecordmanager): 10146-10147,
//       20140-20141, 20143-20148, 20174
//   BLOB pages and disk BLOB manager (vldsmallblobpage, vlddiskblobmanager): 20150, 20161-20162,
//       20171-20173, 20248, 20290-20291
//   Disk table data (vlddisktabledata): 10150, 10512, 20128, 20135-20139, 20142, 20149, 20164,
//       20176, 20208-20209, 20214-20222, 20242
//   B-tree pages, key paths and key references (vldbtreepage, vldkeypath, vldbtreekeyref): 20020,
//       20024, 20035-20036, 20043, 20045, 20051-20052, 20170, 20295
//   B-tree controllers (vldbtreecontroller): 20025, 20028-20033, 20194
//   B-tree record index (vldbtreerecordindex): 10384-10385, 20027, 20044, 20053, 20068-20078,
//       20119-20127, 20250, 20293, 30319-30320
//   Record-page and BLOB-page indexes (vldbtreepageindex): 20099-20118, 20292
//   Temporary engine (vldtempengine): 10124-10130, 10132-10137, 10141-10145, 10396-10397, 10422,
//       10506-10510, 30482
//   In-memory engine and table stream (vldmemengine): 10009-10014, 10017-10019, 10025, 10033,
//       10074, 10112, 10117-10118, 10156-10157, 10160-10163, 10196-10204, 10362-10375, 10392-10393,
//       10416-10417, 10420, 10443, 10511, 20037, 30040
//   Engine start, database component and sessions (vldmain, vldmain_database, vldservices): 20002,
//       20007, 20238, 20274, 20299, 20304-20305, 30037, 30445, 30456
//   Local session and cursor (vldlocalengine): 10027-10028, 10073, 10110, 10113-10116, 10119-10121,
//       10151, 10260-10261, 10501-10502, 10524-10525, 20021-20022, 20092, 20132-20134, 20151,
//       20229, 20298, 20306, 30451-30452
//   Data-set component (vlddataset): 10007, 10026, 10029-10032, 10034-10048, 10051-10071,
//       10075-10078, 10106-10108, 10111, 10266-10271, 10275, 10280-10281, 10287, 10298, 10300,
//       10315-10316, 10320, 10325-10326, 10381, 10499-10500, 10503-10504, 20001, 20019, 20056
//   Table component, maintenance and transfer (vldtable, vldtable_maintenance, vldtable_transfer,
//       vldadvdefs): 10259, 10262, 10282-10286, 10288-10291, 10296, 10299, 10311, 10319,
//       10514-10516, 20046-20050, 20175, 20177-20183, 20190, 20228, 20257, 20297, 30031-30032,
//       30039, 30447-30450, 30453, 30499
//   Query component and parameters (vldquery, vldparamdata): 10526, 20034, 30141-30142
//   SQL lexer (vldlexer): 30059-30061, 30358
//   Expressions and their grammar (vldexpressions, vldexprparser): 20262, 20264-20268, 20275-20288,
//       30062-30112, 30118-30119, 30136, 30198, 30334, 30465, 30467-30481, 30497, 30501-30506,
//       30508
//   Expression optimiser and index scan conditions (vldexproptimiser): 10404-10405, 20054-20055,
//       20057, 20254-20255
//   Expression nodes (vldexprnode, vldexprfunction, vldexprpredicate, vldexpraggregate):
//       20246-20247, 20249, 30004, 30035, 30115-30117, 30120-30121, 30130-30134, 30196, 30202,
//       30283-30284, 30287, 30337-30338, 30466, 30507
//   SQL processor and command dispatch (vldsqlprocessor): 10050, 30145-30154, 30353
//   SELECT statement and command base (vldsqlselect, vldsqlcommand): 10403, 10407-10410,
//       20225-20227, 20244, 20261, 20263, 20270-20272, 30144, 30155-30160, 30162-30189, 30193-30195
//   INSERT, UPDATE, DELETE and subqueries (vldsqldml, vldsqlsubquery): 20223-20224, 20256,
//       20259-20260, 30203-30224, 30231, 30238, 30356-30357, 30494-30495
//   Schema and transaction statements (vldsqlschema): 10406, 30161, 30197, 30226-30230,
//       30232-30236, 30246-30253, 30259-30261, 30265-30274, 30278-30281, 30290-30299, 30347-30352,
//       30354-30355, 30457-30464, 30485-30491, 30498
//   Relational operators (vldao, vldaogroup, vldaojoin, vldaotable, vldaounion): 10303-10310,
//       10312, 10328-10342, 10376-10378, 10513, 20243, 20245, 20269, 30135, 30327

#include <cstdint>

namespace valdrin::err {

// Memory manager (vldmemory)
inline constexpr int32_t FreeInvalidPointer = 30001;
// An invalid pointer has a number per operation: 30001 when it is freed, 30002 when it is
// reallocated, 30005 for a block. Folding them into one would leave a report that no longer tells
// which operation met the pointer.
inline constexpr int32_t ReallocInvalidPointer = 30002;
// The list at the top has 30004 under the expression nodes, not under the memory manager, whose
// entries go from 30002 to 30005. The name stands here by subject, so a search for a free number
// has to cover the whole list and not just one unit's ranges.
inline constexpr int32_t MemoryLimitExceeded = 30004;
inline constexpr int32_t BlockInvalidPointer = 30005;
// Resizing and first allocation fail under different numbers, 30014 here and 30015 for
// GetMemFailed. Code that reacts to any failed allocation has to compare with both, and with
// MemoryLimitExceeded if the limit counts as one.
inline constexpr int32_t ReallocFailed = 30014;
inline constexpr int32_t GetMemFailed = 30015;
inline constexpr int32_t MemoryOverrun = 30137;
inline constexpr int32_t AllocateZeroBytes = 30286;

// Values and data types (vldvariant, vldtypesroutines, vldcast, vldconverts, vlddateformat)
inline constexpr int32_t ValueWriteType = 10179;
// The four items of a value have their writing codes at 10179 to 10182 and their reading codes
// four higher: the null flag is 10180 on writing and 10184 on reading. The run is full, because
// 10187 is already FieldDefReadBaseType, so codes for a fifth item would have to come from
// elsewhere.
inline constexpr int32_t ValueWriteNullFlag = 10180;
inline constexpr int32_t ValueWriteSize = 10181;
inline constexpr int32_t ValueWriteData = 10182;
inline constexpr int32_t ValueReadType = 10183;
inline constexpr int32_t ValueReadNullFlag = 10184;
inline constexpr int32_t ValueReadSize = 10185;
inline constexpr int32_t ValueReadData = 10186;
// The one 2xxxx code of this group. The list at the top has 20056 under the data-set component, so
// a handler there may meet it as well as code that works on values.
inline constexpr int32_t BufferSizeExceeded = 20056;
inline constexpr int32_t ValueIsNull = 30016;
// Not the same number as ValueIsNull: a null met by a comparison is 30140, a null met where a
// value is needed is 30016. A handler for one does not catch the other.
inline constexpr int32_t CompareNullValue = 30140;
inline constexpr int32_t CompareIncompatibleTypes = 30044;
// Unknown type is kept apart from CompareIncompatibleTypes, 30044, which is about two types that
// do not go together. The unnamed numbers between them, 30045 and 30046, are in use by these
// units, so they are not free for a new name.
inline constexpr int32_t CompareUnknownType = 30047;
inline constexpr int32_t SetUnsupportedVariant = 30113;
inline constexpr int32_t GetUnsupportedVariant = 30114;
inline constexpr int32_t InvertNotNumeric = 30123;
// The operand check has one number per expected kind: 30124 numeric, 30125 text, 30126 date.
// OperatorUnknown, 30127, follows directly but concerns the operator and not its operand, so a
// range test for operand faults must stop at 30126.
inline constexpr int32_t OperatorNotNumeric = 30124;
inline constexpr int32_t OperatorNotText = 30125;
inline constexpr int32_t OperatorNotDate = 30126;
inline constexpr int32_t OperatorUnknown = 30127;
inline constexpr int32_t DivisionError = 30128;
inline constexpr int32_t DataSizeUnknownType = 30050;
inline constexpr int32_t CopyDataFailed = 30054;
inline constexpr int32_t CastNotPossible = 30051;
// Close in name to CastNotPossible but a number of its own, 30052 against 30051. A caller that
// wants to treat any refused cast alike has to compare with both.
inline constexpr int32_t CastNotAllowed = 30052;
inline constexpr int32_t UnknownFieldDataType = 30289;
inline constexpr int32_t AmPmWordExpected = 30129;

// Bit arrays, scan conditions and bracketed names (vldtypes)
inline constexpr int32_t ScanConditionInvalid = 10388;
inline constexpr int32_t BitArrayGetBadBit = 10394;
inline constexpr int32_t BitArraySetBadBit = 10395;
// The distance from a writing code to its reading code is not constant here: the bit count is
// 10398 and 10401, three apart, while the data is 10400 and 10402, two apart. One must not be
// computed from the other.
inline constexpr int32_t BitArrayWriteBitCount = 10398;
inline constexpr int32_t BitArrayWriteData = 10400;
inline constexpr int32_t BitArrayReadBitCount = 10401;
inline constexpr int32_t BitArrayReadData = 10402;
// The set-count pair runs the other way round from the bit-array pairs above: reading has the
// lower number, 10426, and writing has 10427. Swapping them by habit would report a failed load as
// a failed save.
inline constexpr int32_t BitArrayReadSetCount = 10426;
inline constexpr int32_t BitArrayWriteSetCount = 10427;
inline constexpr int32_t ListIndexOutOfBounds = 10413;
// The list at the top has 10428 under the record bitmap, while its neighbour BitPositionInvalid,
// 10429, is under vldtypes. The two stay separate so that a wrong bit number can be told from a
// wrong position.
inline constexpr int32_t BitNumberInvalid = 10428;
inline constexpr int32_t BitPositionInvalid = 10429;

// Compressed BLOB streams and file streams (vldcompression)
inline constexpr int32_t CompressedSeekBase = 10079;
inline constexpr int32_t CompressedBaseTooSmall = 10081;
inline constexpr int32_t CompressedReadHeaders = 10082;
// Differs from CompressedReadHeaders, 10082: that code is for headers that could not be read, this
// one for a header that was read and then refused. The first points at the stream, the second at
// its content.
inline constexpr int32_t CompressedBadHeader = 10084;
inline constexpr int32_t CompressFailed = 10085;
inline constexpr int32_t CompressedReadBlock = 10086;
inline constexpr int32_t DecompressFailed = 10087;
// Unpacking a block can fail in three ways with successive numbers: 10087 when decompression
// itself fails, 10088 when the resulting size is not the expected one, 10089 when the checksum
// differs. Code that regards any of them as a damaged block needs all three.
inline constexpr int32_t DecompressSizeMismatch = 10088;
inline constexpr int32_t DecompressChecksumMismatch = 10089;
inline constexpr int32_t CompressedShrinkWriteHeader = 10095;
// Shrinking a compressed stream writes headers and blocks too, and has its own pair, 10095 and
// 10096, beside the 10100 and 10101 of ordinary writing. The pairs must stay distinct for a failed
// write to show which of the two operations was running.
inline constexpr int32_t CompressedShrinkWriteBlock = 10096;
inline constexpr int32_t CompressedInvalidExtension = 10098;
inline constexpr int32_t CompressedWriteSeek = 10099;
inline constexpr int32_t CompressedWriteHeader = 10100;
inline constexpr int32_t CompressedWriteBlock = 10101;
inline constexpr int32_t CompressedStartPosition = 10103;
// The same last four digits with another first digit give a different valid code: 10104 is this
// one, 20104 is PageIndexNextRecordPage. A slip in the first digit therefore compiles and reports
// an unrelated fault.
inline constexpr int32_t FileStreamFailed = 10104;
inline constexpr int32_t FileStreamOpen = 10105;
inline constexpr int32_t CompressedWriteInside = 10109;
inline constexpr int32_t StreamCopyRead = 10146;
inline constexpr int32_t StreamCopyWrite = 10147;
// StreamLoadRead and StreamLoadWrite both belong to loading: the last word names the side of the
// transfer that failed, not the direction of the whole operation. The copy codes 10146 and 10147
// are split in the same way.
inline constexpr int32_t StreamLoadRead = 10148;
inline constexpr int32_t StreamLoadWrite = 10149;
inline constexpr int32_t StreamSaveBlockSizeZero = 10418;
inline constexpr int32_t StreamLoadBlockSizeZero = 10419;

// Definitions and their stored form (vldbase: fields, indexes, constraints)
inline constexpr int32_t NotImplemented = 30035;
// 10158 and 10159 lie between the table-stream codes 10156 to 10157 and 10160 to 10163. Neither
// group can grow into the gap, and a range test over the table-stream numbers would take in these
// two counts.
inline constexpr int32_t DefsWriteCount = 10158;
inline constexpr int32_t DefsReadCount = 10159;
// The length of a name and its characters are separate items with separate codes, so a failure
// shows which part was reached. Reading is two above writing for both: the length is 10164 and
// 10166, the name 10165 and 10167.
inline constexpr int32_t DefWriteNameLength = 10164;
inline constexpr int32_t DefWriteName = 10165;
inline constexpr int32_t DefReadNameLength = 10166;
inline constexpr int32_t DefReadName = 10167;
inline constexpr int32_t DefWriteObjectID = 10168;
inline constexpr int32_t DefReadObjectID = 10169;
// For the six field items from here to FieldDefReadBlockSize the reading code is 17 above the
// writing code: the base type is 10170 and 10187, the block size 10177 and 10194. The numbers
// skipped, 10173 to 10174 and 10190 to 10191, are taken by unnamed codes of the definitions, so
// they must not be reused.
inline constexpr int32_t FieldDefWriteBaseType = 10170;
inline constexpr int32_t FieldDefWriteAdvancedType = 10171;
inline constexpr int32_t FieldDefWriteSize = 10172;
inline constexpr int32_t FieldDefWriteCompressionAlgorithm = 10175;
inline constexpr int32_t FieldDefWriteCompressionLevel = 10176;
inline constexpr int32_t FieldDefWriteBlockSize = 10177;
inline constexpr int32_t FieldDefReadBaseType = 10187;
inline constexpr int32_t FieldDefReadAdvancedType = 10188;
inline constexpr int32_t FieldDefReadSize = 10189;
inline constexpr int32_t FieldDefReadCompressionAlgorithm = 10192;
inline constexpr int32_t FieldDefReadCompressionLevel = 10193;
inline constexpr int32_t FieldDefReadBlockSize = 10194;
// In the autoincrement items reading comes first and writing is five higher, the reverse of the
// field items above: the increment is 30407 on reading and 30412 on writing, the cycled flag 30411
// and 30416.
inline constexpr int32_t FieldDefReadAutoincIncrement = 30407;
inline constexpr int32_t FieldDefReadAutoincInitialValue = 30408;
inline constexpr int32_t FieldDefReadAutoincMinValue = 30409;
inline constexpr int32_t FieldDefReadAutoincMaxValue = 30410;
inline constexpr int32_t FieldDefReadAutoincCycled = 30411;
inline constexpr int32_t FieldDefWriteAutoincIncrement = 30412;
inline constexpr int32_t FieldDefWriteAutoincInitialValue = 30413;
inline constexpr int32_t FieldDefWriteAutoincMinValue = 30414;
inline constexpr int32_t FieldDefWriteAutoincMaxValue = 30415;
inline constexpr int32_t FieldDefWriteAutoincCycled = 30416;
inline constexpr int32_t UnsupportedAdvancedType = 30007;
inline constexpr int32_t UnsupportedBaseType = 30008;
inline constexpr int32_t IndexDefsWriteCount = 10343;
// The items of an index definition pair up five apart, writing first: the type is 10344 and 10349,
// the root page 10348 and 10353. The count before them, 10343, stands outside that pattern, since
// no name here is its reading partner.
inline constexpr int32_t IndexDefWriteType = 10344;
inline constexpr int32_t IndexDefWriteUnique = 10345;
inline constexpr int32_t IndexDefWritePrimary = 10346;
inline constexpr int32_t IndexDefWriteColumnCount = 10347;
inline constexpr int32_t IndexDefWriteRootPage = 10348;
inline constexpr int32_t IndexDefReadType = 10349;
inline constexpr int32_t IndexDefReadUnique = 10350;
inline constexpr int32_t IndexDefReadPrimary = 10351;
inline constexpr int32_t IndexDefReadColumnCount = 10352;
inline constexpr int32_t IndexDefReadRootPage = 10353;
// Column items are four apart, writing first: the name length is 10354 and 10358, the case flag
// 10357 and 10361. With IndexDefReadRootPage at 10353 just before, the run from 10343 to 10361 has
// no free number.
inline constexpr int32_t IndexColumnWriteNameLength = 10354;
inline constexpr int32_t IndexColumnWriteName = 10355;
inline constexpr int32_t IndexColumnWriteDescending = 10356;
inline constexpr int32_t IndexColumnWriteCaseInsensitive = 10357;
inline constexpr int32_t IndexColumnReadNameLength = 10358;
inline constexpr int32_t IndexColumnReadName = 10359;
inline constexpr int32_t IndexColumnReadDescending = 10360;
inline constexpr int32_t IndexColumnReadCaseInsensitive = 10361;
// The maximum indexed size is outside the column run because 10354 to 10361 is full. Its pair is
// also turned round, reading 20168 before writing 20169, so the four-apart rule of the other
// column items does not apply.
inline constexpr int32_t IndexColumnReadMaxIndexedSize = 20168;
inline constexpr int32_t IndexColumnWriteMaxIndexedSize = 20169;
// A wrong count has four codes: directions or cases, in the find check (10276, 10277) or in the
// other one (10278, 10279). A test that expects one of them will fail if the raise is moved to the
// other check.
inline constexpr int32_t FindIndexDirectionCount = 10276;
inline constexpr int32_t FindIndexCaseCount = 10277;
inline constexpr int32_t IndexDirectionCount = 10278;
inline constexpr int32_t IndexCaseCount = 10279;
// A list that is nil is a different fault from a list of the wrong length, which is 10276 to
// 10279. Names, directions and cases have a nil code each, 10389 to 10391, so the report tells
// which argument was not given.
inline constexpr int32_t IndexFieldNamesNil = 10389;
inline constexpr int32_t IndexFieldDirectionsNil = 10390;
inline constexpr int32_t IndexFieldCasesNil = 10391;
inline constexpr int32_t ConstraintWriteType = 10219;
inline constexpr int32_t ConstraintReadType = 10220;
// The writing numbers of a check constraint put names before ids, 10221 to 10229, while the
// reading numbers put ids before names, 10230 to 10238. No fixed distance pairs them: ExtraID is
// 10227 and 10230, ExtraNameLength 10221 and 10233. The order in which the items are stored has to
// be taken from the code that transfers them, not from these values.
inline constexpr int32_t CheckWriteExtraNameLength = 10221;
inline constexpr int32_t CheckWriteExtraName = 10222;
inline constexpr int32_t CheckWriteTableNameLength = 10223;
inline constexpr int32_t CheckWriteTableName = 10224;
inline constexpr int32_t CheckWriteTargetNameLength = 10225;
inline constexpr int32_t CheckWriteTargetName = 10226;
inline constexpr int32_t CheckWriteExtraID = 10227;
inline constexpr int32_t CheckWriteTableID = 10228;
inline constexpr int32_t CheckWriteTargetID = 10229;
inline constexpr int32_t CheckReadExtraID = 10230;
inline constexpr int32_t CheckReadTableID = 10231;
inline constexpr int32_t CheckReadTargetID = 10232;
inline constexpr int32_t CheckReadExtraNameLength = 10233;
inline constexpr int32_t CheckReadExtraName = 10234;
inline constexpr int32_t CheckReadTableNameLength = 10235;
inline constexpr int32_t CheckReadTableName = 10236;
inline constexpr int32_t CheckReadTargetNameLength = 10237;
inline constexpr int32_t CheckReadTargetName = 10238;
// Unlike the check constraint, both directions put ids before names here, and reading is nine
// above writing throughout: ExtraID is 10240 and 10249, TargetName 10248 and 10257. The number
// just below, 10239, is unnamed but listed as taken.
inline constexpr int32_t NotNullWriteExtraID = 10240;
inline constexpr int32_t NotNullWriteTableID = 10241;
inline constexpr int32_t NotNullWriteTargetID = 10242;
inline constexpr int32_t NotNullWriteExtraNameLength = 10243;
inline constexpr int32_t NotNullWriteExtraName = 10244;
inline constexpr int32_t NotNullWriteTableNameLength = 10245;
inline constexpr int32_t NotNullWriteTableName = 10246;
inline constexpr int32_t NotNullWriteTargetNameLength = 10247;
inline constexpr int32_t NotNullWriteTargetName = 10248;
inline constexpr int32_t NotNullReadExtraID = 10249;
inline constexpr int32_t NotNullReadTableID = 10250;
inline constexpr int32_t NotNullReadTargetID = 10251;
inline constexpr int32_t NotNullReadExtraNameLength = 10252;
inline constexpr int32_t NotNullReadExtraName = 10253;
inline constexpr int32_t NotNullReadTableNameLength = 10254;
inline constexpr int32_t NotNullReadTableName = 10255;
inline constexpr int32_t NotNullReadTargetNameLength = 10256;
inline constexpr int32_t NotNullReadTargetName = 10257;
// Reading comes first for key constraints, and writing is ten higher only for the first four
// items: ExtraID is 30303 and 30313, ExtraName 30306 and 30316. Beyond these the rule ends: the
// column count is read under 30309, but 30319 is PrimaryKeyDuplicate.
inline constexpr int32_t KeyConstraintReadExtraID = 30303;
inline constexpr int32_t KeyConstraintReadTableID = 30304;
inline constexpr int32_t KeyConstraintReadExtraNameLength = 30305;
inline constexpr int32_t KeyConstraintReadExtraName = 30306;
inline constexpr int32_t KeyConstraintReadTableNameLength = 30307;
inline constexpr int32_t KeyConstraintReadTableName = 30308;
inline constexpr int32_t KeyConstraintReadColumnCount = 30309;
inline constexpr int32_t KeyConstraintReadColumnID = 30310;
inline constexpr int32_t KeyConstraintReadColumnNameLength = 30311;
inline constexpr int32_t KeyConstraintReadColumnName = 30312;
inline constexpr int32_t KeyConstraintWriteExtraID = 30313;
inline constexpr int32_t KeyConstraintWriteTableID = 30314;
inline constexpr int32_t KeyConstraintWriteExtraNameLength = 30315;
inline constexpr int32_t KeyConstraintWriteExtraName = 30316;
// This name and KeyConstraintTarget have neither read nor write in them, and the same holds for
// KeyConstraintTargetNameLength and KeyConstraintTargetName. Look at the raise to learn the
// direction before comparing with one of them.
inline constexpr int32_t KeyConstraintTableName = 30317;
inline constexpr int32_t KeyConstraintTarget = 30318;
// A duplicate key is a fault of the data, not of a stored definition, although 30319 and 30320 lie
// inside the key-constraint numbers 30303 to 30324. A range test over those would also catch
// duplicates. The list at the top has both under the B-tree record index.
inline constexpr int32_t PrimaryKeyDuplicate = 30319;
inline constexpr int32_t UniqueDuplicate = 30320;
inline constexpr int32_t KeyConstraintTargetNameLength = 30321;
inline constexpr int32_t KeyConstraintTargetName = 30322;
inline constexpr int32_t KeyConstraintWriteTargetNameLength = 30323;
inline constexpr int32_t KeyConstraintWriteTargetName = 30324;
inline constexpr int32_t MethodNotOverridden = 30339;
// Renaming a field has two sets of codes: 30345 and 30346 here, and 30343 and 30344 for the table
// data (TableRenameFieldNotFound, TableRenameFieldExists). A caller that cares only about the
// outcome has to accept either number.
inline constexpr int32_t RenameFieldNotFound = 30345;
inline constexpr int32_t RenameFieldExists = 30346;
inline constexpr int32_t DuplicateFieldName = 10424;

// Cursor base (vldbase, continued)
inline constexpr int32_t CursorGetFieldNo = 10005;
// Three kinds of field number are checked when read and when set, and the numbers do not follow
// one pattern: plain is 10005 and 10006, visible 10317 and 20193, table 20191 and 20192. The names
// without Set are the reading ones.
inline constexpr int32_t CursorSetFieldNo = 10006;
inline constexpr int32_t CursorVisibleFieldNo = 10317;
inline constexpr int32_t CursorTableFieldNo = 20191;
inline constexpr int32_t CursorSetTableFieldNo = 20192;
inline constexpr int32_t CursorSetVisibleFieldNo = 20193;
// Shares 10414 with ScanPositionMismatch of the table data. Whoever handles the number has to know
// from the call which of the two is meant.
inline constexpr int32_t BaseObjectNil = 10414;
inline constexpr int32_t ProjectionListLengths = 10321;
inline constexpr int32_t ProjectionNoFields = 10322;
inline constexpr int32_t ProjectionFieldNotFound = 10323;

// Page cache and page types (vldpage, vldtablepagescache, vlddiskengine)
inline constexpr int32_t PageBufferNil = 20038;
inline constexpr int32_t PageModificationInvalid = 20039;
inline constexpr int32_t PageNumberInvalid = 20064;
inline constexpr int32_t PageWriteUsed = 20086;
// Also the number of StatementUndoFailed in the local engine. A handler around a statement that
// sees 20088 cannot tell from the code alone a page that was in use when removed from an undo that
// failed.
inline constexpr int32_t PageRemoveUsed = 20088;
inline constexpr int32_t PageUsedByOtherSession = 20090;
inline constexpr int32_t PageFreeUncommitted = 20097;
inline constexpr int32_t SessionPagesNotReleased = 20152;
inline constexpr int32_t PageTypeMismatch = 20153;
inline constexpr int32_t SortedPageListEmpty = 20165;
inline constexpr int32_t SortedPageListMissing = 20166;
inline constexpr int32_t PageNotInLRU = 20167;
inline constexpr int32_t InvalidSessionID = 20186;
inline constexpr int32_t PageTypeUnknown = 30382;
// Nearly the same name as PageNumberInvalid but another number, 10471 against 20064. The list at
// the top has this one with the database file and disk page manager, the other with the page
// cache.
inline constexpr int32_t PageNoInvalid = 10471;

// Database file, disk page manager and commit journal (vlddatabasefile, vlddiskpagemanager, vldcommitjournal, vldtakenpages)
inline constexpr int32_t FileCreateFailed = 30361;
inline constexpr int32_t FileOpenFailed = 30364;
inline constexpr int32_t FileAccessModeUnknown = 30366;
inline constexpr int32_t FileShareModeUnknown = 30367;
inline constexpr int32_t FileNameBlank = 30374;
inline constexpr int32_t FileNotOpened = 30376;
inline constexpr int32_t FileAlreadyOpened = 30377;
inline constexpr int32_t FileFlushFailed = 30379;
inline constexpr int32_t DatabaseNotOpened = 10459;
inline constexpr int32_t DatabaseFileInUse = 10461;
inline constexpr int32_t DatabaseHeaderWrite = 10462;
inline constexpr int32_t DatabaseHeaderRead = 10464;
inline constexpr int32_t PageWrite = 10469;
inline constexpr int32_t DatabaseSignatureInvalid = 10470;
// Reading and writing a page region have a plain code and an offset code two higher: 10474 and
// 10476 for reading, 10475 and 10477 for writing.
inline constexpr int32_t PageRegionRead = 10474;
inline constexpr int32_t PageRegionWrite = 10475;
inline constexpr int32_t PageRegionReadOffset = 10476;
inline constexpr int32_t PageRegionWriteOffset = 10477;
inline constexpr int32_t PageStateWrite = 20198;
// The header lock has a number per purpose: commit 20213, open 20230, count 20236. They cannot be
// tested as a range, since NotInTransaction (20229) and SessionModeConflict (20235) lie between
// them, so code that treats a busy header alike has to name all three.
inline constexpr int32_t HeaderLockForCommit = 20213;
inline constexpr int32_t HeaderLockForOpen = 20230;
inline constexpr int32_t HeaderLockForCount = 20236;
inline constexpr int32_t DatabaseFormatInvalid = 20237;
inline constexpr int32_t DatabaseNeedsRepair = 20239;
inline constexpr int32_t CannotUndoReadOnly = 20300;
inline constexpr int32_t JournalRead = 20301;
inline constexpr int32_t JournalWrite = 20302;
inline constexpr int32_t JournalDamaged = 20303;
// The object id codes are spread out, 30400, 30404 and 30406, and the numbers between them belong
// to others: 30402 and 30403 to the field manager, 30405 to TableListRemoveMissing. A new object
// id code cannot be put in the gaps.
inline constexpr int32_t ObjectIDRead = 30400;
inline constexpr int32_t ObjectIDWrite = 30404;
inline constexpr int32_t ObjectIDInit = 30406;
inline constexpr int32_t SystemPageDelete = 30434;
inline constexpr int32_t CryptoHeaderWrite = 30438;
inline constexpr int32_t CryptoHeaderRead = 30439;
inline constexpr int32_t LockedBytesRead = 30442;
inline constexpr int32_t LockedBytesWrite = 30444;
// A refused password has two numbers, 30445 here and 20298 for DatabasePasswordInvalid in the
// local engine. A caller that asks again after a wrong password should compare with both.
inline constexpr int32_t IncorrectPassword = 30445;
inline constexpr int32_t PageDecryptFailed = 30446;

// Free-space maps (vldfreespace)
inline constexpr int32_t FreeSpaceGetPageLock = 20231;
inline constexpr int32_t FreeSpaceLock = 20232;
inline constexpr int32_t EamPageRead = 30423;
inline constexpr int32_t PfsPageReadForUpdate = 30424;
inline constexpr int32_t PageAlreadyUsed = 30425;
// The counterpart of PageAlreadyUsed, 30425: one is for a page found used, the other for a page
// found free, where the opposite was expected. Both mean that the map and its caller disagree
// about the page.
inline constexpr int32_t PageAlreadyFree = 30427;
inline constexpr int32_t PfsPageNotAddressed = 30430;
inline constexpr int32_t EamPageNotAddressed = 30431;

// Internal files and system files (vldinternalfile, vldsystemfiles)
inline constexpr int32_t InternalPageTypeMismatch = 20155;
inline constexpr int32_t InternalFileClosed = 20156;
inline constexpr int32_t InternalFileExists = 20157;
inline constexpr int32_t InternalWriteBeyondEnd = 20158;
// Passing the end of an internal file has a number per operation: writing 20158, seeking 20159,
// reading 30388. A read that returns too little is yet another, InternalFileReadShort at 30387.
inline constexpr int32_t InternalSeekBeyondEnd = 20159;
inline constexpr int32_t InternalFileDecompress = 20189;
inline constexpr int32_t InternalFileCreateExists = 30383;
inline constexpr int32_t InternalFileReadShort = 30387;
inline constexpr int32_t InternalFileReadBeyondEnd = 30388;
inline constexpr int32_t SystemFileClosed = 30389;
inline constexpr int32_t NoSessionSlotLeft = 20094;
inline constexpr int32_t SessionDisconnect = 20095;
inline constexpr int32_t SessionsFileLock = 20098;
inline constexpr int32_t SystemDirectoryCreate = 30392;
inline constexpr int32_t TableListOpened = 30393;
inline constexpr int32_t TableListExists = 30395;
// A table missing from the list is reported per operation: opening 30396, renaming 30397, removing
// 30405. The last is not adjacent, so a test for the missing table needs the three names.
inline constexpr int32_t TableListOpenMissing = 30396;
inline constexpr int32_t TableListRenameMissing = 30397;
inline constexpr int32_t TableListRemoveMissing = 30405;

// Lock manager (vldlockmanager)
inline constexpr int32_t LocksFileNil = 10483;
// One condition, the locks file being nil, has seven numbers: 10483 and 10489 to 10494, one for
// each operation that finds it so. The number thus locates the operation, and code that asks about
// the condition itself must compare with all seven.
inline constexpr int32_t LocksFileNilLockTable = 10489;
inline constexpr int32_t LocksFileNilTableLockedByOther = 10490;
inline constexpr int32_t LocksFileNilLockRecord = 10491;
inline constexpr int32_t LocksFileNilUnlockRecord = 10492;
inline constexpr int32_t LocksFileNilRecordLockedByOther = 10493;
inline constexpr int32_t LocksFileNilUnlockTable = 10494;
inline constexpr int32_t LockSessionBeyondSlots = 20200;
inline constexpr int32_t LockNotFound = 20202;
// Four refusals in a fixed order: a table lock not set 20203, a table not unlocked 20204, a record
// not locked 20205, a record not unlocked 20206. LockNotFound, 20202, is directly below but is a
// different fault, so a range for refusals starts here.
inline constexpr int32_t CannotSetTableLock = 20203;
inline constexpr int32_t CannotUnlockTable = 20204;
inline constexpr int32_t CannotLockRecord = 20205;
inline constexpr int32_t CannotUnlockRecord = 20206;

// Disk database data (vlddiskdatabasedata)
inline constexpr int32_t TableListNilForTable = 20129;
// Here the table list itself is nil. That a table is not in the list is a different code: for
// removing, 20130 against TableListRemoveMissing at 30405, and for renaming, 20131 against
// TableListRenameMissing at 30397.
inline constexpr int32_t TableListNilRemove = 20130;
inline constexpr int32_t TableListNilRename = 20131;
inline constexpr int32_t DatabaseTablesLocked = 20210;
inline constexpr int32_t CannotUnlockDatabaseTables = 20211;
inline constexpr int32_t CommitLocksFailed = 20233;
inline constexpr int32_t SessionModeConflict = 20235;
// One of three codes for something not open: DatabaseNotOpened is 10459, FileNotOpened 30376 and
// this one 30399. They come from different levels, so pick the one of the unit that raises.
inline constexpr int32_t DatabaseFileNotOpened = 30399;

// Engine base, field manager, index and constraint managers (vldbaseengine, vldfieldmanager, vldindexmanager, vldconstraintmanager)
inline constexpr int32_t EngineGetFieldNo = 10000;
inline constexpr int32_t EngineFieldPlace = 10002;
// The field-number codes of the engine and of the cursor base touch: 10000 and 10004 are the
// engine's, 10005 and 10006 the cursor's. A value wrong by one therefore names a check in another
// unit.
inline constexpr int32_t EngineSetFieldNo = 10004;
inline constexpr int32_t DamagedRecord = 10003;
inline constexpr int32_t CompareFirstBufferNil = 10122;
inline constexpr int32_t CompareSecondBufferNil = 10123;
inline constexpr int32_t RecordCountBlockOutside = 10008;
inline constexpr int32_t FieldManagerFieldNotFound = 30402;
inline constexpr int32_t FieldManagerCheckedFieldNotFound = 30403;
inline constexpr int32_t RecordManagerNil = 10015;
inline constexpr int32_t IndexNotFound = 20018;
inline constexpr int32_t ConstraintCheckField = 30024;
inline constexpr int32_t NotNullViolated = 30026;
inline constexpr int32_t ConstraintFieldNotFound = 30027;
inline constexpr int32_t CheckBelowMinimum = 30029;
inline constexpr int32_t CheckAboveMaximum = 30030;
inline constexpr int32_t PrimaryKeyIndexNotFound = 30325;
inline constexpr int32_t UniqueIndexNotFound = 30326;
// A null in a key column is 30330, a null in a not-null column is NotNullViolated at 30026. Code
// that shows a message for a missing mandatory value has to handle both.
inline constexpr int32_t KeyColumnNullViolated = 30330;
inline constexpr int32_t PrimaryKeyFieldNotFound = 30331;
inline constexpr int32_t UniqueFieldNotFound = 30332;
// Something not implemented has several numbers: NotImplemented 30035, this one 30037,
// ConstraintNotImplemented 30040, and MethodNotOverridden 30339 for a base method. The list at the
// top has 30037 with the engine start and 30040 with the in-memory engine, not with the managers
// named above.
inline constexpr int32_t ServiceNotImplemented = 30037;
inline constexpr int32_t ConstraintNotImplemented = 30040;

// Record bitmap and table data (vldrecordbitmap, vldtabledata, vldtablesearch)
inline constexpr int32_t RecordBitmapNil = 10425;
inline constexpr int32_t NavigationBufferNil = 10016;
inline constexpr int32_t RenameTableInUse = 10150;
inline constexpr int32_t DeleteTableInUse = 20017;
inline constexpr int32_t TableRenameFieldNotFound = 30343;
inline constexpr int32_t TableRenameFieldExists = 30344;
inline constexpr int32_t NoActiveIndexForKey = 20258;
inline constexpr int32_t ScanPositionMismatch = 10414;

// Record pages and disk record manager (vldsmallrecordpage, vlddiskrecordmanager)
inline constexpr int32_t RecordPageCountInvalid = 20140;
inline constexpr int32_t RecordPageFull = 20141;
inline constexpr int32_t FirstRecordNotFound = 20143;
inline constexpr int32_t LastRecordNotFound = 20144;
// Moving forward has two codes, 20145 for the step and 20146 for the record, while
// PriorRecordNotFound at 20148 is the single named one for moving back. 20147 is in use without a
// name.
inline constexpr int32_t NextStepRecordNotFound = 20145;
inline constexpr int32_t NextRecordNotFound = 20146;
inline constexpr int32_t PriorRecordNotFound = 20148;
// 20149 is also BlobBlockSizeZero of the disk table data. A full table and a zero block size
// therefore arrive as one number, and the operation that was running has to tell them apart.
inline constexpr int32_t TableFull = 20149;
inline constexpr int32_t RecordTooLarge = 20174;

// BLOB pages and disk BLOB manager (vldsmallblobpage, vlddiskblobmanager)
inline constexpr int32_t BlobCacheNotReleased = 20150;
inline constexpr int32_t BlobManagerFault = 20161;
inline constexpr int32_t BlobCacheLoad = 20162;
inline constexpr int32_t BlobFieldNotFound = 20171;
inline constexpr int32_t BlobPageDamaged = 20173;
inline constexpr int32_t BlobFieldSizeInvalid = 20248;
inline constexpr int32_t BlobPageFull = 20290;

// Disk table data (vlddisktabledata)
inline constexpr int32_t DiskTableNoFields = 20128;
inline constexpr int32_t DiskTableInsertRecordManagerNil = 20135;
// Inserting and updating check the record manager and the buffer separately: 20135 and 20136 for
// inserting, 20138 and 20139 for updating. 20137 between them, DiskTableRecordManagerNil, belongs
// to neither operation by name.
inline constexpr int32_t DiskTableInsertBufferNil = 20136;
inline constexpr int32_t DiskTableRecordManagerNil = 20137;
inline constexpr int32_t DiskTableUpdateRecordManagerNil = 20138;
inline constexpr int32_t DiskTableUpdateBufferNil = 20139;
inline constexpr int32_t BlobBlockSizeZero = 20149;
inline constexpr int32_t TableHeaderInvalid = 20164;
inline constexpr int32_t TableFilesNil = 20176;
inline constexpr int32_t TableLockedAtOpen = 20209;
// A locked table has a number per operation, 20214 to 20220. The internal forms of the record
// number calls are three above the others: setting is 20216 and 20219, getting 20217 and 20220.
// The range ends there, because 20221 and 20222 are nil handles and not lock conflicts.
inline constexpr int32_t TableLockedLocate = 20214;
inline constexpr int32_t TableLockedFindKey = 20215;
inline constexpr int32_t TableLockedSetRecNo = 20216;
inline constexpr int32_t TableLockedGetRecNo = 20217;
inline constexpr int32_t TableLockedRecordCount = 20218;
inline constexpr int32_t TableLockedInternalSetRecNo = 20219;
inline constexpr int32_t TableLockedInternalGetRecNo = 20220;
inline constexpr int32_t LockHandleNil = 20221;
inline constexpr int32_t UnlockHandleNil = 20222;
inline constexpr int32_t TableExclusiveRefused = 20242;

// B-tree pages, key paths and key references (vldbtreepage, vldkeypath, vldbtreekeyref)
inline constexpr int32_t IndexInsertNodeEntry = 20020;
inline constexpr int32_t IndexDeleteNodeEntry = 20024;
inline constexpr int32_t IndexPageDamaged = 20035;
inline constexpr int32_t IndexKeyPathTooLong = 20036;
inline constexpr int32_t IndexKeyPathInvalid = 20051;
inline constexpr int32_t IndexKeyPathCompare = 20052;
inline constexpr int32_t KeyRefFieldNotFound = 20043;
inline constexpr int32_t KeyRefDefsNil = 20044;
inline constexpr int32_t KeyRefNil = 20045;
inline constexpr int32_t KeyRecordNotRetrieved = 20170;
inline constexpr int32_t KeyRefBlobField = 20295;

// B-tree controllers (vldbtreecontroller)
inline constexpr int32_t IndexPageEmpty = 20025;
inline constexpr int32_t IndexIntegrity = 20028;
// A damaged index is reported by the relation that does not hold: keys out of order 20029, a key
// against its left child 20030, against its right child 20031, duplicates across children 20194,
// links between pages 20032 to 20034. The number alone then says where to look.
inline constexpr int32_t IndexKeysOutOfOrder = 20029;
inline constexpr int32_t IndexKeyAboveLeftChild = 20030;
inline constexpr int32_t IndexKeyBelowRightChild = 20031;
inline constexpr int32_t IndexDuplicateAcrossChildren = 20194;
inline constexpr int32_t IndexCircularLinks = 20032;
inline constexpr int32_t IndexLeftLinkInvalid = 20033;
// 20034 is also QueryNoStatement of the query component. A tool that lists index damage by number
// must make sure the error came from an index check before counting it.
inline constexpr int32_t IndexRightLinkInvalid = 20034;

// B-tree record index (vldbtreerecordindex)
inline constexpr int32_t IndexDelete = 20027;
inline constexpr int32_t IndexGetCurrentMode = 20053;
inline constexpr int32_t IndexPositionInvalid = 20068;
inline constexpr int32_t IndexStepPathEmpty = 20069;
inline constexpr int32_t IndexNextPageInvalid = 20070;
inline constexpr int32_t IndexPriorPageInvalid = 20071;
inline constexpr int32_t IndexRecNoBeyondCount = 20075;
inline constexpr int32_t IndexDistinctNil = 20076;
inline constexpr int32_t IndexFindParamsInvalid = 20078;
inline constexpr int32_t IndexDrop = 20119;
inline constexpr int32_t IndexEmpty = 20120;
inline constexpr int32_t IndexFirstPosition = 20121;
inline constexpr int32_t IndexLastPosition = 20122;
inline constexpr int32_t IndexNavigation = 20123;
inline constexpr int32_t IndexPositionOfRecord = 20124;
inline constexpr int32_t IndexRangeEstimate = 20125;
inline constexpr int32_t IndexUniqueness = 20126;
inline constexpr int32_t IndexUpkeep = 20127;
inline constexpr int32_t IndexUpdate = 20250;
inline constexpr int32_t IndexClosestRecord = 20293;

// Record-page and BLOB-page indexes (vldbtreepageindex)
inline constexpr int32_t PageIndexNextPosition = 20099;
// The page indexes have their own numbers for faults the record index also knows: the first
// position is 20115 against 20121, the last 20116 against 20122, a record number beyond the count
// 20113 against 20075. Raising the other index's code would point at the wrong tree.
inline constexpr int32_t PageIndexPriorPosition = 20101;
inline constexpr int32_t PageIndexPageNo = 20103;
inline constexpr int32_t PageIndexNextRecordPage = 20104;
inline constexpr int32_t PageIndexPriorRecordPage = 20105;
inline constexpr int32_t PageIndexPageFull = 20106;
inline constexpr int32_t PageIndexValue = 20107;
inline constexpr int32_t PageIndexSetValue = 20108;
inline constexpr int32_t PageIndexDeleteNoTree = 20110;
inline constexpr int32_t PageIndexDeleteItem = 20111;
inline constexpr int32_t PageIndexPageEmpty = 20112;
inline constexpr int32_t PageIndexRecNoBeyondCount = 20113;
inline constexpr int32_t PageIndexRecNoOfRecord = 20114;
inline constexpr int32_t PageIndexFirstPosition = 20115;
inline constexpr int32_t PageIndexLastPosition = 20116;
inline constexpr int32_t PageIndexPosition = 20117;
// A missing tree met while deleting is PageIndexDeleteNoTree, 20110; this is the code without an
// operation in its name. Both must be compared to detect the condition wherever it arises.
inline constexpr int32_t PageIndexNoTree = 20118;
inline constexpr int32_t PageIndexValidate = 20292;

// Temporary engine (vldtempengine)
inline constexpr int32_t TempRecordSizeInvalid = 10124;
inline constexpr int32_t TempRecordRetrieve = 10127;
inline constexpr int32_t TempRecordRead = 10130;
inline constexpr int32_t TempTableNoFields = 10132;
inline constexpr int32_t TempBlobCopy = 10142;
inline constexpr int32_t TempBlobField = 10144;
inline constexpr int32_t TempPageRead = 10396;
inline constexpr int32_t TempPageWrite = 10397;
inline constexpr int32_t TempSetDirectBlobNil = 10506;
inline constexpr int32_t TempDirectBlobRead = 10510;

// In-memory engine and table stream (vldmemengine)
inline constexpr int32_t MemRecordCountInvalid = 10011;
// A table without fields has a number in each engine: 20128 on disk, 10132 in the temporary
// engine, 10025 here. A check meant to work for any engine needs the three.
inline constexpr int32_t MemTableNoFields = 10025;
inline constexpr int32_t MemBlobCopy = 10112;
inline constexpr int32_t BlobFieldNumberInvalid = 10118;
inline constexpr int32_t TableStreamWriteHeader = 10156;
inline constexpr int32_t TableStreamWriteName = 10157;
// Reading the stream head has more codes than writing it, since signature 10161 and version 10162
// are checked between header 10160 and name 10163. The header is therefore four above its writing
// code, 10156, but the name six above 10157.
inline constexpr int32_t TableStreamReadHeader = 10160;
inline constexpr int32_t TableStreamSignatureInvalid = 10161;
inline constexpr int32_t TableStreamVersionInvalid = 10162;
inline constexpr int32_t TableStreamReadName = 10163;
inline constexpr int32_t TableStreamWriteRecord = 10197;
// BLOB items in the table stream are five apart, writing first: the header is 10198 and 10203, the
// data 10199 and 10204. The numbers between them are records and the BLOB position, not further
// BLOB items.
inline constexpr int32_t TableStreamWriteBlobHeader = 10198;
inline constexpr int32_t TableStreamWriteBlobData = 10199;
inline constexpr int32_t TableStreamSaveRecord = 10200;
inline constexpr int32_t TableStreamLoadRecord = 10201;
inline constexpr int32_t TableStreamBlobPosition = 10202;
inline constexpr int32_t TableStreamReadBlobHeader = 10203;
inline constexpr int32_t TableStreamReadBlobData = 10204;
inline constexpr int32_t MemPagesWriteCapacity = 10362;
// The seven items of the stored memory pages are seven apart, writing first: the capacity is 10362
// and 10369, this one 10363 and 10370, the pages 10368 and 10375. With both runs full, codes for a
// new item cannot follow the rule.
inline constexpr int32_t MemPagesWriteHighest = 10363;
inline constexpr int32_t MemPagesWriteGrowthStep = 10364;
inline constexpr int32_t MemPagesWritePageSize = 10365;
inline constexpr int32_t MemPagesWriteHeaderSize = 10366;
inline constexpr int32_t MemPagesWritePageCount = 10367;
inline constexpr int32_t MemPagesWritePage = 10368;
inline constexpr int32_t MemPagesReadCapacity = 10369;
inline constexpr int32_t MemPagesReadHighest = 10370;
inline constexpr int32_t MemPagesReadGrowthStep = 10371;
inline constexpr int32_t MemPagesReadPageSize = 10372;
inline constexpr int32_t MemPagesReadHeaderSize = 10373;
inline constexpr int32_t MemPagesReadPageCount = 10374;
inline constexpr int32_t MemPagesReadPages = 10375;
inline constexpr int32_t MemPageRead = 10392;
inline constexpr int32_t MemPageWrite = 10393;
inline constexpr int32_t TableStreamWriteObjectCounter = 10416;
inline constexpr int32_t TableStreamReadObjectCounter = 10417;
inline constexpr int32_t TableStreamBlobVersionInvalid = 10443;
inline constexpr int32_t MemDirectBlobNil = 10511;

// Engine start, database component and sessions (vldmain, vldmain_database, vldservices)
inline constexpr int32_t InvalidSessionName = 20002;
inline constexpr int32_t EngineNotInitialized = 20007;
inline constexpr int32_t MaxConnectionsNegative = 20274;
inline constexpr int32_t CopyFileOpen = 20299;
inline constexpr int32_t CopyFileWrite = 20304;
inline constexpr int32_t CompactFailed = 30456;

// Local session and cursor (vldlocalengine)
inline constexpr int32_t DeleteTableNotFound = 10027;
// A table that is not there has a number per operation: deleting 10027, opening 10028, renaming
// 20134, beside the general TableNameNotFound at 20132. A caller that deletes if present should
// look for 10027, not for this one.
inline constexpr int32_t OpenTableNotFound = 10028;
inline constexpr int32_t LocalCursorNil = 10113;
inline constexpr int32_t BlobStreamReadOnlyWrite = 10115;
inline constexpr int32_t BlobStreamReadOnlySize = 10116;
inline constexpr int32_t DeleteIndexNotFound = 20021;
inline constexpr int32_t AddIndexExists = 20022;
inline constexpr int32_t DatabaseAlreadyOpen = 20092;
inline constexpr int32_t TableNameNotFound = 20132;
inline constexpr int32_t RenameTableNotFound = 20134;
inline constexpr int32_t NotInTransaction = 20229;
inline constexpr int32_t StatementUndoFailed = 20088;
inline constexpr int32_t DatabasePasswordInvalid = 20298;
inline constexpr int32_t MemoryRollbackRefused = 20306;
inline constexpr int32_t RenameTableExists = 30451;
inline constexpr int32_t RenameTableIntoItself = 30452;

// Data-set component (vlddataset)
inline constexpr int32_t DataSetNotEditing = 10007;
inline constexpr int32_t RecordNotRetrieved = 10026;
inline constexpr int32_t DataSetNotOpened = 10029;
inline constexpr int32_t DataSetWrongState = 10030;
inline constexpr int32_t DataSetReadOnly = 10032;
inline constexpr int32_t BookmarkInvalid = 10037;
inline constexpr int32_t DataSetHandleNil = 10048;
// Shares 10050 with QueryRowCountOverflow of the SQL processor. The one is a nil handle, the other
// a result too large to count, so a message text keyed by number alone would suit only one of
// them.
inline constexpr int32_t DataSetFieldHandleNil = 10050;
inline constexpr int32_t DeleteReadOnly = 10069;
inline constexpr int32_t BlobStreamDataSetReadOnly = 10106;
// Writing through a read-only BLOB stream has a code at two levels: 10107 for the data set's
// stream and 10115 for the local engine's. Changing the size is a code of its own in the engine,
// 10116.
inline constexpr int32_t BlobStreamWriteReadOnly = 10107;
inline constexpr int32_t BlobHandleNil = 10108;
inline constexpr int32_t IndexInfo = 10325;
inline constexpr int32_t CopyHandleNil = 10500;
inline constexpr int32_t CursorCreateFailed = 20001;
inline constexpr int32_t FieldNotInIndex = 20019;

// Table component, maintenance and transfer (vldtable, vldtable_maintenance, vldtable_transfer, vldadvdefs)
inline constexpr int32_t NoActiveIndex = 10289;
inline constexpr int32_t TableHandleNil = 10319;
inline constexpr int32_t AddIndexInTransaction = 20175;
// Eight operations are refused inside a transaction, each with its number: 20175 and 20177 to
// 20183. The number left out, 20176, is TableFilesNil of the disk table data, so a range test over
// the eight would take in an unrelated fault.
inline constexpr int32_t DeleteIndexInTransaction = 20177;
inline constexpr int32_t DeleteAllIndexesInTransaction = 20178;
inline constexpr int32_t RenameFieldInTransaction = 20179;
inline constexpr int32_t RestructureInTransaction = 20180;
inline constexpr int32_t RenameTableInTransaction = 20181;
inline constexpr int32_t CreateTableInTransaction = 20182;
inline constexpr int32_t DeleteTableInTransaction = 20183;
inline constexpr int32_t BlobCompressionModeInvalid = 20257;
inline constexpr int32_t FieldTypeInvalid = 30453;
inline constexpr int32_t FieldNameMissing = 30499;
inline constexpr int32_t CopyToDiskFailed = 30447;
inline constexpr int32_t CopyToMemoryFailed = 30448;
inline constexpr int32_t IndexNameInvalid = 20048;
inline constexpr int32_t IndexFieldMissing = 20049;
inline constexpr int32_t IndexFieldInvalid = 20050;
inline constexpr int32_t AlterFieldNotFound = 30349;

// Query component and parameters (vldquery, vldparamdata)
inline constexpr int32_t QueryNoStatement = 20034;
inline constexpr int32_t PrepareOpenDataSet = 30141;
// No statement at preparation is 30142, while QueryNoStatement is 20034. Since 20034 also means a
// damaged right link in an index, this code is the unambiguous one of the two.
inline constexpr int32_t PrepareNoStatement = 30142;
inline constexpr int32_t ParamDataDamaged = 10526;

// SQL lexer (vldlexer)
inline constexpr int32_t MissingRightParenthesis = 30059;
inline constexpr int32_t UnexpectedRightParenthesis = 30060;
inline constexpr int32_t UnterminatedString = 30061;
// The number is listed with the expressions and not with the lexer, whose named codes end at 30061
// before jumping to 30358. It is the first of the run 30062 to 30112.
inline constexpr int32_t InvalidNumber = 30062;
inline constexpr int32_t ParameterValueMissing = 30358;

// Expressions and their grammar (vldexpressions, vldexprparser)
inline constexpr int32_t UnexpectedEnd = 30063;
inline constexpr int32_t UnexpectedToken = 30064;
inline constexpr int32_t BooleanExpected = 30066;
inline constexpr int32_t BooleanTermExpected = 30069;
inline constexpr int32_t SearchConditionExpected = 30070;
inline constexpr int32_t TruthValueExpected = 30067;
inline constexpr int32_t CountAllRightParenthesis = 30073;
inline constexpr int32_t AggregateLeftParenthesis = 30074;
inline constexpr int32_t CastTypeInvalid = 30077;
inline constexpr int32_t PositionInExpected = 30080;
inline constexpr int32_t LengthLeftParenthesis = 30083;
inline constexpr int32_t TrimArgumentExpected = 30092;
inline constexpr int32_t SubstringFromExpected = 30100;
inline constexpr int32_t SubstringArgumentExpected = 30101;
inline constexpr int32_t AggregateArgumentExpected = 30102;
// The substring codes are not contiguous: FROM is 30100, the argument 30101 and FOR 30103, while
// 30102 is AggregateArgumentExpected.
inline constexpr int32_t SubstringForExpected = 30103;
inline constexpr int32_t DateFormatExpected = 30109;
inline constexpr int32_t ResultIsNull = 30110;
inline constexpr int32_t LocateCountMismatch = 30112;
// An early end has three codes by what was being parsed: 30063 in general, 30118 in a boolean
// expression, 30136 in a value. A caller that prompts for more input at an unfinished expression
// needs all three.
inline constexpr int32_t BooleanUnexpectedEnd = 30118;
inline constexpr int32_t FilterBlank = 30119;
inline constexpr int32_t ValueUnexpectedEnd = 30136;
inline constexpr int32_t NodeIsNotField = 30198;
inline constexpr int32_t CaseWhenExpected = 30469;
inline constexpr int32_t CaseEndWordExpected = 30472;
inline constexpr int32_t CaseConditionExpected = 30474;
inline constexpr int32_t MimeToBinArgumentExpected = 30480;
inline constexpr int32_t RoundingModeExpected = 30505;
inline constexpr int32_t RoundRightParenthesis = 30506;
inline constexpr int32_t ExpressionTooDeep = 30508;
// Both parenthesis codes of the math functions are shared with the SELECT statement: 20261 is also
// ParameterNamesDatabase and 20263 is also QueryAlreadyRun. The second pair mixes a syntax error
// with a wrong state, so 20263 does not prove that the text was at fault.
inline constexpr int32_t MathLeftParenthesis = 20261;
inline constexpr int32_t MathRightParenthesis = 20263;
inline constexpr int32_t PowerCommaExpected = 20267;
inline constexpr int32_t CoalesceLeftParenthesis = 20275;
inline constexpr int32_t CoalesceArgumentsMissing = 20276;
inline constexpr int32_t ExtractFieldExpected = 20278;
inline constexpr int32_t ExtractFieldUnknown = 20279;
inline constexpr int32_t DateStringExpected = 20283;
// The invalid literals are two apart: date 20284, time 20286, timestamp 20288. The numbers
// between, 20285 and 20287, are unnamed codes of the same units and not free.
inline constexpr int32_t DateLiteralInvalid = 20284;
inline constexpr int32_t TimeLiteralInvalid = 20286;
inline constexpr int32_t TimestampLiteralInvalid = 20288;

// Expression optimiser and index scan conditions (vldexproptimiser)
inline constexpr int32_t JoinFirstSide = 10404;
inline constexpr int32_t JoinSecondSide = 10405;
inline constexpr int32_t ScanFieldCursorNil = 20054;
inline constexpr int32_t ScanOperandNil = 20055;
inline constexpr int32_t ScanIndexInvalid = 20057;
inline constexpr int32_t ScanExtendFieldNil = 20254;
// Extending a scan condition has its own codes: 20255 here against ScanIndexInvalid at 20057 for
// the index, and 20254 against ScanFieldCursorNil at 20054 for the field. The distances differ, so
// one is not derived from the other.
inline constexpr int32_t ScanExtendIndexInvalid = 20255;

// Expression nodes (vldexprnode, vldexprfunction, vldexprpredicate, vldexpraggregate)
inline constexpr int32_t NodeFieldNotFound = 30115;
// 30197 has three names: this one, DmlFieldNotFound and SessionNotFound. Two concern a missing
// field, the third a missing session, so a handler that explains the number as a field must first
// know that no session statement was running.
inline constexpr int32_t NodeTableFieldNotFound = 30197;
inline constexpr int32_t SystemFieldNotFound = 30337;
inline constexpr int32_t ExpressionTypeUnknown = 30283;
inline constexpr int32_t FunctionOperatorUnknown = 30121;
inline constexpr int32_t FunctionValueOperatorUnknown = 30131;
inline constexpr int32_t Base64Invalid = 30507;
inline constexpr int32_t ExistsOperatorUnknown = 30116;
inline constexpr int32_t CompareOperatorUnknown = 30117;
inline constexpr int32_t SubqueryManyRows = 20247;
// A subquery that yields too many rows is 20247 and one that yields none is 20249. The number
// between them, 20248, is BlobFieldSizeInvalid, so the two cannot be tested as a range.
inline constexpr int32_t SubqueryNoRows = 20249;
inline constexpr int32_t AggregateNotNumeric = 30132;
inline constexpr int32_t AggregateIntegerNotNumeric = 30133;
inline constexpr int32_t AggregateOperatorUnknown = 30134;
// Shares 30135 with GroupTooManyRows of the grouping operator. Both can arise in a query that
// groups and aggregates, so there the number does not settle which limit was passed.
inline constexpr int32_t AggregateOverflow = 30135;

// SQL processor and command dispatch (vldsqlprocessor)
inline constexpr int32_t QueryRowCountOverflow = 10050;
inline constexpr int32_t BlankCommand = 30145;
inline constexpr int32_t CreateObjectExpected = 30147;
inline constexpr int32_t DropObjectExpected = 30149;
inline constexpr int32_t AlterTableExpected = 30151;
inline constexpr int32_t AlterUnexpectedEnd = 30152;
inline constexpr int32_t StatementUnknown = 30153;
inline constexpr int32_t StatementWordExpected = 30154;
inline constexpr int32_t RenameUnexpectedEnd = 30353;
// Listed at the top with INSERT, UPDATE and DELETE, though named here with the command dispatch.
// Text left over after a complete command can thus carry this number from either place.
inline constexpr int32_t EndOfCommandExpected = 20260;

// SELECT statement and command base (vldsqlselect, vldsqlcommand)
inline constexpr int32_t CorrespondingFieldExpected = 10407;
inline constexpr int32_t ColumnNameExpected = 10408;
inline constexpr int32_t QueryAlreadyRun = 20263;
inline constexpr int32_t ParameterNamesDatabase = 20261;
inline constexpr int32_t JoinConditionNotApplicable = 20270;
inline constexpr int32_t UnionInto = 20272;
inline constexpr int32_t SearchConditionNotApplicable = 30144;
inline constexpr int32_t TopCountExpected = 30158;
inline constexpr int32_t TopFirstRowExpected = 30159;
inline constexpr int32_t SelectItemExpected = 30160;
// A general code for an absent token, listed at the top with the schema statements. It tells less
// than the codes around it, such as FromExpected at 30184, which say what should have stood there.
inline constexpr int32_t TokenMissing = 30161;
inline constexpr int32_t IntoTableExpected = 30165;
inline constexpr int32_t JoinFieldListParenthesis = 30167;
inline constexpr int32_t JoinKindWord = 30171;
inline constexpr int32_t OuterJoinWord = 30174;
inline constexpr int32_t JoinWordExpected = 30175;
inline constexpr int32_t JoinTableExpected = 30176;
inline constexpr int32_t TableReferenceName = 30178;
inline constexpr int32_t FirstTableExpected = 30180;
inline constexpr int32_t NextTableExpected = 30181;
inline constexpr int32_t FromExpected = 30184;
inline constexpr int32_t GroupByExpected = 30185;
inline constexpr int32_t OrderByFieldExpected = 30187;
inline constexpr int32_t OrderByExpected = 30188;
inline constexpr int32_t CorrespondingParenthesis = 30193;
inline constexpr int32_t OrderByColumnNotFound = 30195;
// A locked table is 20225 for a command and BatchTableLocked, 20223, for a batch, while the
// table's own operations have 20214 to 20220. Code that retries on a locked table has to decide
// which of these levels it covers.
inline constexpr int32_t TableLocked = 20225;
inline constexpr int32_t CannotUnlockCommandTable = 20226;

// INSERT, UPDATE, DELETE and subqueries (vldsqldml, vldsqlsubquery)
inline constexpr int32_t BatchTableLocked = 20223;
inline constexpr int32_t BatchLockFailed = 20224;
inline constexpr int32_t FieldValueCountMismatch = 20259;
inline constexpr int32_t DmlFieldNotFound = 30197;
inline constexpr int32_t InsertValuesEnd = 30203;
inline constexpr int32_t InsertTableExpected = 30207;
inline constexpr int32_t InsertListSeparator = 30212;
inline constexpr int32_t InsertFieldListEnd = 30213;
inline constexpr int32_t InsertLeftParenthesis = 30214;
inline constexpr int32_t UpdateTableExpected = 30217;
inline constexpr int32_t UpdateFieldExpected = 30221;
inline constexpr int32_t UpdateValueExpected = 30222;
inline constexpr int32_t UpdateUnexpectedEnd = 30223;
inline constexpr int32_t TablePasswordExpected = 30238;
inline constexpr int32_t TableReferenceInvalid = 30327;
inline constexpr int32_t ParameterValueUndefined = 30356;
inline constexpr int32_t UpdateFieldListSeparator = 30494;
inline constexpr int32_t UpdateEqualsExpected = 30495;
inline constexpr int32_t SubqueryTableNil = 10513;

// Schema and transaction statements (vldsqlschema)
inline constexpr int32_t SessionNotFound = 30197;
// Three units use successive numbers here: 10405 is a join side of the optimiser, 10406 this one,
// 10407 CorrespondingFieldExpected of SELECT. The grouping into units, not closeness of the
// numbers, tells what belongs together.
inline constexpr int32_t DropColumnExpected = 10406;
inline constexpr int32_t SchemaLeftParenthesis = 30226;
inline constexpr int32_t SchemaFieldNameExpected = 30227;
inline constexpr int32_t SchemaListSeparator = 30229;
inline constexpr int32_t SchemaTableNameExpected = 30230;
inline constexpr int32_t FieldTypeUnknown = 30232;
inline constexpr int32_t FieldTypeLeftParenthesis = 30233;
inline constexpr int32_t DecimalConstantExpected = 30235;
inline constexpr int32_t SchemaUnexpectedToken = 30246;
inline constexpr int32_t CreateTableExists = 30247;
inline constexpr int32_t AlterActionExpected = 30253;
inline constexpr int32_t AlterTableFailed = 30265;
inline constexpr int32_t UniqueIndexEnd = 30267;
inline constexpr int32_t IndexKeywordExpected = 30268;
inline constexpr int32_t IndexNameExpected = 30269;
inline constexpr int32_t OnKeywordExpected = 30271;
inline constexpr int32_t IndexFieldsExpected = 30274;
inline constexpr int32_t IntegerExpected = 30291;
inline constexpr int32_t DefaultParameterInvalid = 30297;
inline constexpr int32_t TransactionExpected = 30460;
inline constexpr int32_t ExistsExpected = 30485;
inline constexpr int32_t NotExpected = 30486;
// An empty command has two numbers, 30490 here and 30145 for BlankCommand in the command dispatch.
// Which one appears depends on the level that finds nothing left to parse.
inline constexpr int32_t SchemaBlankCommand = 30490;

// Relational operators (vldao, vldaogroup, vldaojoin, vldaotable, vldaounion)
inline constexpr int32_t OperatorTableOpen = 10303;
inline constexpr int32_t ResultFieldNotFound = 10305;
inline constexpr int32_t OperatorFieldName = 10306;
inline constexpr int32_t OperatorFieldValue = 10307;
inline constexpr int32_t HiddenField = 10310;
// The grouping and ordering codes are split over both number blocks: 20243, 20245 and 20269 stand
// beside FieldNotInGroupBy at 10342. All four are listed under the relational operators, so the
// first digit does not separate them by unit.
inline constexpr int32_t OrderByFieldNumberInvalid = 20243;
inline constexpr int32_t FieldNotInGroupBy = 10342;
inline constexpr int32_t GroupByFieldInvalid = 20245;
inline constexpr int32_t GroupByExpressionInvalid = 20269;
inline constexpr int32_t GroupTooManyRows = 30135;
inline constexpr int32_t JoinCompareFailed = 10328;
inline constexpr int32_t JoinListLengths = 10330;
inline constexpr int32_t JoinLeftFieldNotFound = 10331;
inline constexpr int32_t JoinRightField = 10332;
inline constexpr int32_t JoinSameTable = 10334;
inline constexpr int32_t UnionEmptyFields = 10337;
// Close to UnionEmptyFields in name, but 10339 against 10337. The number between them, 10338, is
// in use without a name.
inline constexpr int32_t UnionEmptyFieldList = 10339;

}  // namespace valdrin::err
