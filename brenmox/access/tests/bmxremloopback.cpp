#include "brenmox/access/tests/bmxremloopback.h"

#include <functional>
#include <map>

#include "brenmox/access/bmxnpipecomm.h"
#include "brenmox/access/bmxremcodec.h"
#include "brenmox/access/brenmox.h"

namespace brenmox::testing {

namespace {

using bmxremote::TRemoteArgs;
using THandler = int32_t (*)(TRemoteArgs&);

const std::map<uint16_t, THandler>& Handlers() {
  static const std::map<uint16_t, THandler> handlers = {
    // The session of command 1 opens its database with 1001.
    {1, [](TRemoteArgs&) -> int32_t { return BmxCreateSession(""); }},
    {1000, [](TRemoteArgs& a) -> int32_t { return BmxSessCreateDatabase(int16_t(a[1].Value), TBmxDatabaseType(a[2].Value), static_cast<const char*>(a[3].Pointer), TBmxManagementLevel(a[4].Value), TBmxEncryptionMethod(a[5].Value), static_cast<const TBmxWideChar*>(a[6].Pointer)); }},
    {1001, [](TRemoteArgs& a) -> int32_t { return BmxSessOpenDb(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), static_cast<const TBmxWideChar*>(a[4].Pointer), int32_t(a[5].Value), uint16_t(a[6].Value)); }},
    {1002, [](TRemoteArgs& a) -> int32_t { return BmxSessCloseDb(int16_t(a[1].Value)); }},
    {1003, [](TRemoteArgs& a) -> int32_t { return BmxSessDelete(int16_t(a[1].Value)); }},
    {1004, [](TRemoteArgs& a) -> int32_t { return BmxSessIsSingleFile(int16_t(a[1].Value)); }},
    {1005, [](TRemoteArgs& a) -> int32_t { return BmxSessGetNumRelations(int16_t(a[1].Value)); }},
    {1006, [](TRemoteArgs& a) -> int32_t { return BmxSessGetTableNames(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int32_t(a[3].Value)); }},
    {1007, [](TRemoteArgs& a) -> int32_t { return BmxSessGetRltnHdl(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {1008, [](TRemoteArgs& a) -> int32_t { return BmxSessSetPrimaryRltn(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {1009, [](TRemoteArgs& a) -> int32_t { return BmxSessGetLastError(int16_t(a[1].Value), static_cast<int16_t*>(a[2].Pointer), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value)); }},
    {1010, [](TRemoteArgs& a) -> int32_t { return BmxSessGetLastErrorPos(int16_t(a[1].Value), static_cast<TBmxWideChar*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {1011, [](TRemoteArgs& a) -> int32_t { return BmxSessOpenTable(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), uint16_t(a[4].Value), uint8_t(a[5].Value), uint8_t(a[6].Value)); }},
    {1012, [](TRemoteArgs& a) -> int32_t { return BmxSessRenameTable(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), static_cast<const TBmxWideChar*>(a[4].Pointer)); }},
    {1013, [](TRemoteArgs& a) -> int32_t { return BmxSessSetSystemSettings(int16_t(a[1].Value), int32_t(a[2].Value), int32_t(a[3].Value)); }},
    {1015, [](TRemoteArgs& a) -> int32_t { return BmxSessBeginTransaction(int16_t(a[1].Value)); }},
    {1016, [](TRemoteArgs& a) -> int32_t { return BmxSessCancelTransaction(int16_t(a[1].Value)); }},
    {1017, [](TRemoteArgs& a) -> int32_t { return BmxSessEndTransaction(int16_t(a[1].Value)); }},
    {1018, [](TRemoteArgs& a) -> int32_t { return BmxSessAddTable(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {1019, [](TRemoteArgs& a) -> int32_t { return BmxSessCheckStaticLink(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {1020, [](TRemoteArgs& a) -> int32_t { return BmxSessCloseUnneededTables(int16_t(a[1].Value)); }},
    {1021, [](TRemoteArgs& a) -> int32_t { return BmxSessDeleteTable(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer)); }},
    {1022, [](TRemoteArgs& a) -> int32_t { return BmxSessExistsTable(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {1023, [](TRemoteArgs& a) -> int32_t { return BmxSessCheckTable(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {1024, [](TRemoteArgs& a) -> int32_t { return BmxSessCompressDatabase(int16_t(a[1].Value)); }},
    {1025, [](TRemoteArgs& a) -> int32_t { return BmxSessDeleteDatabase(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer)); }},
    {1026, [](TRemoteArgs& a) -> int32_t { return BmxSessGetDbInfo(int16_t(a[1].Value), static_cast<TBmxDatabaseInfo*>(a[2].Pointer)); }},
    {1027, [](TRemoteArgs& a) -> int32_t { return BmxSessGetStaticLinks(int16_t(a[1].Value), static_cast<TBmxWideChar*>(a[2].Pointer), int32_t(a[3].Value)); }},
    {1028, [](TRemoteArgs& a) -> int32_t { return BmxSessRemoveTable(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {1030, [](TRemoteArgs& a) -> int32_t { return BmxSessTokenizeSelection(int16_t(a[1].Value), static_cast<const int16_t*>(a[2].Pointer), int16_t(a[3].Value), int16_t(a[4].Value), static_cast<void*>(a[5].Pointer), static_cast<const TBmxWideChar*>(a[6].Pointer), int32_t(a[7].Value)); }},
    {1032, [](TRemoteArgs& a) -> int32_t { return BmxCheckIndexDescription(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {1033, [](TRemoteArgs& a) -> int32_t { return BmxIndexGetInfo(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<TIndexInfoBlock*>(a[3].Pointer)); }},
    {1039, [](TRemoteArgs& a) -> int32_t { return BmxSessSetNetParams(int16_t(a[1].Value), static_cast<const TBmxNetParams*>(a[2].Pointer)); }},
    {1040, [](TRemoteArgs& a) -> int32_t { return BmxSessFindRltnHdl(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer)); }},
    {1041, [](TRemoteArgs& a) -> int32_t { return BmxSessSetSettings(int16_t(a[1].Value), uint8_t(a[2].Value), uint8_t(a[3].Value), int32_t(a[4].Value)); }},
    {1042, [](TRemoteArgs& a) -> int32_t { return BmxSessCreateStatement(int16_t(a[1].Value)); }},
    {1050, [](TRemoteArgs& a) -> int32_t { return BmxSessTokenize(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<const int16_t*>(a[3].Pointer), int16_t(a[4].Value), static_cast<void*>(a[5].Pointer), static_cast<const TBmxWideChar*>(a[6].Pointer), int32_t(a[7].Value)); }},
    {1054, [](TRemoteArgs& a) -> int32_t { return BmxEnableBreak(int16_t(a[1].Value), uint8_t(a[2].Value)); }},
    {1055, [](TRemoteArgs& a) -> int32_t { return BmxSessGetDefaultNetParams(int16_t(a[1].Value), static_cast<TBmxNetParams*>(a[2].Pointer)); }},
    {1056, [](TRemoteArgs& a) -> int32_t { return BmxSetProjectDir(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {2000, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetName(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value), uint8_t(a[4].Value)); }},
    {2001, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetParentRltn(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value), int16_t(a[5].Value)); }},
    {2002, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetLanguage(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer)); }},
    {2005, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetCheckCount(int16_t(a[1].Value)); }},
    {2006, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetCheckSpec(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<TBmxCheckSpec*>(a[3].Pointer)); }},
    {2007, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetFulltextIndexCount(int16_t(a[1].Value)); }},
    {2008, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetFulltextIndexSpec(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<TBmxFullTextIndexSpec*>(a[3].Pointer)); }},
    {2009, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetIndexNames(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {2010, [](TRemoteArgs& a) -> int32_t { return BmxRltnFullTextIndexGetIndexNames(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {2011, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetIndexDesc(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value), uint8_t(a[5].Value), uint8_t(a[6].Value)); }},
    {2012, [](TRemoteArgs& a) -> int32_t { return BmxRltnCreateIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const char*>(a[3].Pointer), uint8_t(a[4].Value), int32_t(a[5].Value), nullptr); }},
    {2013, [](TRemoteArgs& a) -> int32_t { return BmxRltnDeleteIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {2015, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetTableInfo(int16_t(a[1].Value), static_cast<TBmxTableInfo*>(a[2].Pointer)); }},
    {2016, [](TRemoteArgs& a) -> int32_t { return BmxRltnDeleteFulltextIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {2017, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetIntegrityRuleCount(int16_t(a[1].Value)); }},
    {2018, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetIntegrityRuleSpec(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<TBmxIntegrityRuleSpec*>(a[3].Pointer)); }},
    {2019, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetMasterLink(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<char*>(a[3].Pointer), static_cast<char*>(a[4].Pointer), int16_t(a[5].Value), int16_t(a[6].Value)); }},
    {2020, [](TRemoteArgs& a) -> int32_t { return BmxRltnRefreshIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), nullptr); }},
    {2021, [](TRemoteArgs& a) -> int32_t { return BmxRltnIsAdlRltn(int16_t(a[1].Value)); }},
    {2022, [](TRemoteArgs& a) -> int32_t { return BmxRltnCreateFullTextIndex(int16_t(a[1].Value), static_cast<const TBmxFullTextDefinition*>(a[2].Pointer), nullptr); }},
    {2023, [](TRemoteArgs& a) -> int32_t { return BmxRltnCreateFullTextIndex2(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const char*>(a[3].Pointer), static_cast<const char*>(a[4].Pointer), nullptr); }},
    {2024, [](TRemoteArgs& a) -> int32_t { return BmxRltnRefreshFullTextIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), nullptr); }},
    {2025, [](TRemoteArgs& a) -> int32_t { return BmxRltnRecordCount(int16_t(a[1].Value)); }},
    {2026, [](TRemoteArgs& a) -> int32_t { return BmxRltnFullTextIndexGetRelationNames(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<char*>(a[3].Pointer), int32_t(a[4].Value)); }},
    {2027, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetInfo(int16_t(a[1].Value), static_cast<TBmxRltnInfo*>(a[2].Pointer)); }},
    {2028, [](TRemoteArgs& a) -> int32_t { return BmxRltnClose(int16_t(a[1].Value)); }},
    {2030, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetRelationTableName(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<char*>(a[3].Pointer), int32_t(a[4].Value)); }},
    {3002, [](TRemoteArgs& a) -> int32_t { return BmxTableAppend(int16_t(a[1].Value)); }},
    {3003, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendConfirm(int16_t(a[1].Value)); }},
    {3004, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendCancel(int16_t(a[1].Value)); }},
    {3005, [](TRemoteArgs& a) -> int32_t { return BmxTableDeleteRecord(int16_t(a[1].Value)); }},
    {3006, [](TRemoteArgs& a) -> int32_t { return BmxTableEdit(int16_t(a[1].Value)); }},
    {3007, [](TRemoteArgs& a) -> int32_t { return BmxTableEditConfirm(int16_t(a[1].Value)); }},
    {3008, [](TRemoteArgs& a) -> int32_t { return BmxTableEditCancel(int16_t(a[1].Value)); }},
    {3085, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRecordSize(int16_t(a[1].Value)); }},
    {3093, [](TRemoteArgs& a) -> int32_t { return BmxTableCanModify(int16_t(a[1].Value)); }},
    {3098, [](TRemoteArgs& a) -> int32_t { return BmxTableIsSequenced(int16_t(a[1].Value)); }},
    {3015, [](TRemoteArgs& a) -> int32_t { return BmxTableRecordCount(int16_t(a[1].Value)); }},
    {3019, [](TRemoteArgs& a) -> int32_t { return BmxTableFirst(int16_t(a[1].Value)); }},
    {3020, [](TRemoteArgs& a) -> int32_t { return BmxTableLast(int16_t(a[1].Value)); }},
    {3022, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRecNo(int16_t(a[1].Value)); }},
    {3110, [](TRemoteArgs& a) -> int32_t { return BmxTableGetSequenceNo(int16_t(a[1].Value)); }},
    {3000, [](TRemoteArgs& a) -> int32_t { return BmxTableCreate(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3001, [](TRemoteArgs& a) -> int32_t { return BmxTableDelete(int16_t(a[1].Value)); }},
    {3009, [](TRemoteArgs& a) -> int32_t { return BmxTableFindLinkedRecordId(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<const TBmxWideChar*>(a[3].Pointer), static_cast<int16_t*>(a[4].Pointer)); }},
    {3010, [](TRemoteArgs& a) -> int32_t { return BmxTableGetAccess(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {3011, [](TRemoteArgs& a) -> int32_t { return BmxTableGetAccessIndex(int16_t(a[1].Value)); }},
    {3014, [](TRemoteArgs& a) -> int32_t { return BmxTableGetNumFields(int16_t(a[1].Value)); }},
    {3021, [](TRemoteArgs& a) -> int32_t { return BmxTableMoveBy(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3023, [](TRemoteArgs& a) -> int32_t { return BmxTableMark(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), uint16_t(a[3].Value), nullptr); }},
    {3024, [](TRemoteArgs& a) -> int32_t { return BmxTableSetRecNo(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3025, [](TRemoteArgs& a) -> int32_t { return BmxTableGetFieldSpec(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<TBmxFieldSpec*>(a[3].Pointer)); }},
    {3027, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendWithIDInfo(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3028, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendLinked(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {3030, [](TRemoteArgs& a) -> int32_t { return BmxTableRecalc(int16_t(a[1].Value)); }},
    {3031, [](TRemoteArgs& a) -> int32_t { return BmxTableClearRange(int16_t(a[1].Value)); }},
    {3032, [](TRemoteArgs& a) -> int32_t { return BmxTableClone(int16_t(a[1].Value)); }},
    {3033, [](TRemoteArgs& a) -> int32_t { return BmxTableCompareBookmarks(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), int32_t(a[3].Value), int32_t(a[4].Value)); }},
    {3034, [](TRemoteArgs& a) -> int32_t { return BmxTableSetMarks(int16_t(a[1].Value), static_cast<const int32_t*>(a[2].Pointer), int32_t(a[3].Value)); }},
    {3035, [](TRemoteArgs& a) -> int32_t { return BmxTableSetRange(int16_t(a[1].Value), static_cast<const void*>(a[2].Pointer), static_cast<const void*>(a[3].Pointer)); }},
    {3037, [](TRemoteArgs& a) -> int32_t { return BmxTableSetWordFilter(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), int16_t(a[4].Value)); }},
    {3038, [](TRemoteArgs& a) -> int32_t { return BmxTableGetMarks(int16_t(a[1].Value), static_cast<int32_t*>(a[2].Pointer)); }},
    {3039, [](TRemoteArgs& a) -> int32_t { return BmxTableGetMaxStrLen(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {3040, [](TRemoteArgs& a) -> int32_t { return BmxTableLock(int16_t(a[1].Value), int16_t(a[2].Value), uint8_t(a[3].Value)); }},
    {3041, [](TRemoteArgs& a) -> int32_t { return BmxTableGotoAutoNo(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3042, [](TRemoteArgs& a) -> int32_t { return BmxTableGotoMark(int16_t(a[1].Value), int32_t(a[2].Value), uint8_t(a[3].Value)); }},
    {3043, [](TRemoteArgs& a) -> int32_t { return BmxTableExportToBmx(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const int16_t*>(a[3].Pointer), static_cast<const char*>(a[4].Pointer), nullptr); }},
    {3044, [](TRemoteArgs& a) -> int32_t { return BmxTableGetStr(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value)); }},
    {3045, [](TRemoteArgs& a) -> int32_t { return BmxTableGetFieldName(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value)); }},
    {3046, [](TRemoteArgs& a) -> int32_t { return BmxTableGetBaseField(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<char*>(a[3].Pointer), int16_t(a[4].Value), static_cast<char*>(a[5].Pointer), int16_t(a[6].Value)); }},
    {3047, [](TRemoteArgs& a) -> int32_t { return BmxTableSetStr(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const char*>(a[3].Pointer)); }},
    {3048, [](TRemoteArgs& a) -> int32_t { return BmxTableSetStrW(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer)); }},
    {3049, [](TRemoteArgs& a) -> int32_t { return BmxTableDeleteMarkedRecs(int16_t(a[1].Value), nullptr, uint8_t(a[3].Value)); }},
    {3050, [](TRemoteArgs& a) -> int32_t { return BmxTableSetAccess(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), uint8_t(a[3].Value)); }},
    {3052, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRltnHdl(int16_t(a[1].Value)); }},
    {3053, [](TRemoteArgs& a) -> int32_t { return BmxTableGetIdInfo(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {3055, [](TRemoteArgs& a) -> int32_t { return BmxTableCheckReplacement(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3056, [](TRemoteArgs& a) -> int32_t { return BmxTableReplace(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const char*>(a[3].Pointer), nullptr, uint8_t(a[5].Value)); }},
    {3057, [](TRemoteArgs& a) -> int32_t { return BmxTableGetNumMarks(int16_t(a[1].Value)); }},
    {3058, [](TRemoteArgs& a) -> int32_t { return BmxTableLocateRec1(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), static_cast<uint8_t*>(a[4].Pointer)); }},
    {3059, [](TRemoteArgs& a) -> int32_t { return BmxTableLocateRec2(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const void*>(a[3].Pointer), static_cast<uint8_t*>(a[4].Pointer)); }},
    {3061, [](TRemoteArgs& a) -> int32_t { return BmxTableToggleMark(int16_t(a[1].Value)); }},
    {3062, [](TRemoteArgs& a) -> int32_t { return BmxTableUnlock(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {3063, [](TRemoteArgs& a) -> int32_t { return BmxTableUnmark(int16_t(a[1].Value)); }},
    {3064, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRltnName(int16_t(a[1].Value), static_cast<char*>(a[2].Pointer), int16_t(a[3].Value), uint8_t(a[4].Value)); }},
    {3065, [](TRemoteArgs& a) -> int32_t { return BmxTableIsMarked(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3066, [](TRemoteArgs& a) -> int32_t { return BmxTableGetFieldNo(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3067, [](TRemoteArgs& a) -> int32_t { return BmxTableCreateRelTable(int16_t(a[1].Value), static_cast<const void*>(a[2].Pointer), static_cast<const char*>(a[3].Pointer)); }},
    {3068, [](TRemoteArgs& a) -> int32_t { return BmxTableCreateLinkedTable(int16_t(a[1].Value), int16_t(a[2].Value), int32_t(a[3].Value), static_cast<const char*>(a[4].Pointer), static_cast<const char*>(a[5].Pointer)); }},
    {3069, [](TRemoteArgs& a) -> int32_t { return BmxTableTokenize(int16_t(a[1].Value), static_cast<void*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), int32_t(a[4].Value)); }},
    {3070, [](TRemoteArgs& a) -> int32_t { return BmxTableChangeRelEntry(int16_t(a[1].Value), int32_t(a[2].Value), int32_t(a[3].Value), int32_t(a[4].Value)); }},
    {3071, [](TRemoteArgs& a) -> int32_t { return BmxTableMarkDoubles(int16_t(a[1].Value), nullptr); }},
    {3072, [](TRemoteArgs& a) -> int32_t { return BmxTableMarkFullText(int16_t(a[1].Value), static_cast<const TBmxFullTextSearch*>(a[2].Pointer), uint8_t(a[3].Value), nullptr); }},
    {3073, [](TRemoteArgs& a) -> int32_t { return BmxTableLink(int16_t(a[1].Value), int16_t(a[2].Value), int32_t(a[3].Value), static_cast<const char*>(a[4].Pointer), static_cast<const char*>(a[5].Pointer)); }},
    {3074, [](TRemoteArgs& a) -> int32_t { return BmxTableSetNextRecordId(int16_t(a[1].Value), int16_t(a[2].Value), int32_t(a[3].Value)); }},
    {3075, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendDuplicate(int16_t(a[1].Value)); }},
    {3079, [](TRemoteArgs& a) -> int32_t { return BmxTableIsDirty(int16_t(a[1].Value)); }},
    {3086, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRecord(int16_t(a[1].Value), static_cast<void*>(a[2].Pointer), int32_t(a[3].Value)); }},
    {3088, [](TRemoteArgs& a) -> int32_t { return BmxTableSetRecord(int16_t(a[1].Value), static_cast<const void*>(a[2].Pointer), int32_t(a[3].Value)); }},
    {3089, [](TRemoteArgs& a) -> int32_t { return BmxTableEmpty(int16_t(a[1].Value)); }},
    {3090, [](TRemoteArgs& a) -> int32_t { return BmxTableGetEnumValue(int16_t(a[1].Value), int16_t(a[2].Value), static_cast<const char*>(a[3].Pointer)); }},
    {3094, [](TRemoteArgs& a) -> int32_t { return BmxTableGetDataType(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {3096, [](TRemoteArgs& a) -> int32_t { return BmxTableSetAutoNo(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3099, [](TRemoteArgs& a) -> int32_t { return BmxTableSetFilter(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), uint16_t(a[3].Value)); }},
    {3100, [](TRemoteArgs& a) -> int32_t { return BmxTableActivateFilter(int16_t(a[1].Value), uint8_t(a[2].Value)); }},
    {3108, [](TRemoteArgs& a) -> int32_t { return BmxTableSetIndex(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3109, [](TRemoteArgs& a) -> int32_t { return BmxTableSetSqlFilter(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), uint16_t(a[3].Value)); }},
    {3111, [](TRemoteArgs& a) -> int32_t { return BmxTableSetSequenceNo(int16_t(a[1].Value), int32_t(a[2].Value)); }},
    {3112, [](TRemoteArgs& a) -> int32_t { return BmxTableSortMarkedRecs(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer)); }},
    {3115, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRltnVersion(int16_t(a[1].Value)); }},
    {3116, [](TRemoteArgs& a) -> int32_t { return BmxTableGetLinkInfo1(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer), int32_t(a[3].Value), static_cast<TBmxWideChar*>(a[4].Pointer), int16_t(a[5].Value)); }},
    {3117, [](TRemoteArgs& a) -> int32_t { return BmxTableRefresh(int16_t(a[1].Value), uint8_t(a[2].Value)); }},
    {3500, [](TRemoteArgs& a) -> int32_t { return BmxTableInitGetBlob(int16_t(a[1].Value), int16_t(a[2].Value), int32_t(a[3].Value), static_cast<int16_t*>(a[4].Pointer)); }},
    {3503, [](TRemoteArgs& a) -> int32_t { return BmxTableInitSetBlob(int16_t(a[1].Value), int16_t(a[2].Value), int32_t(a[3].Value)); }},
    {3504, [](TRemoteArgs& a) -> int32_t { return BmxTableSetBlobChunk(int16_t(a[1].Value), int32_t(a[2].Value), int32_t(a[3].Value), static_cast<const void*>(a[4].Pointer)); }},
    {30054, [](TRemoteArgs& a) -> int32_t { return BmxTableGetAutoNo(int16_t(a[1].Value)); }},
    {4000, [](TRemoteArgs& a) -> int32_t { return BmxStmtGetErrorPos(int16_t(a[1].Value), static_cast<int32_t*>(a[2].Pointer), static_cast<int32_t*>(a[3].Pointer)); }},
    {4001, [](TRemoteArgs& a) -> int32_t { return BmxStmtIsPrepared(int16_t(a[1].Value)); }},
    {4002, [](TRemoteArgs& a) -> int32_t { return BmxStmtSetCompat(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {4003, [](TRemoteArgs& a) -> int32_t { return BmxStmtUnprepare(int16_t(a[1].Value)); }},
    {4004, [](TRemoteArgs& a) -> int32_t { return BmxStmtSetSQLText(int16_t(a[1].Value), static_cast<const TBmxWideChar*>(a[2].Pointer)); }},
    {4005, [](TRemoteArgs& a) -> int32_t { return BmxStmtAddParam(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), int16_t(a[3].Value)); }},
    {4006, [](TRemoteArgs& a) -> int32_t { return BmxStmtSetParam(int16_t(a[1].Value), static_cast<const char*>(a[2].Pointer), static_cast<const TBmxWideChar*>(a[3].Pointer), int32_t(a[4].Value)); }},
    {4007, [](TRemoteArgs& a) -> int32_t { return BmxStmtPrepare(int16_t(a[1].Value), int16_t(a[2].Value)); }},
    {4008, [](TRemoteArgs& a) -> int32_t { return BmxStmtExecute(int16_t(a[1].Value)); }},
    {4009, [](TRemoteArgs& a) -> int32_t { return BmxStmtCreateResultTableHdl(int16_t(a[1].Value)); }},
    {4010, [](TRemoteArgs& a) -> int32_t { return BmxStmtDelete(int16_t(a[1].Value)); }},
    {4011, [](TRemoteArgs& a) -> int32_t { return BmxStmtClearParams(int16_t(a[1].Value)); }},
    {1031, [](TRemoteArgs& a) -> int32_t {
       return BmxSessCreateTable(int16_t(a[1].Value), static_cast<const TBmxTableInfo*>(a[2].Pointer),
                                 static_cast<const TBmxWideChar*>(a[3].Pointer), int16_t(a[4].Value),
                                 static_cast<const TBmxFieldSpec*>(a[5].Pointer), int16_t(a[6].Value),
                                 static_cast<const TBmxKeySpec*>(a[7].Pointer),
                                 int16_t(a[8].Value), static_cast<const TBmxCheckSpec*>(a[9].Pointer),
                                 int16_t(a[10].Value), static_cast<const TBmxIntegrityRuleSpec*>(a[11].Pointer));
     }},
    {2004, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnRestructure(int16_t(a[1].Value), static_cast<const TBmxTableInfo*>(a[2].Pointer),
                                 static_cast<const TBmxWideChar*>(a[3].Pointer), int16_t(a[4].Value),
                                 static_cast<const TBmxFieldSpec*>(a[5].Pointer), int16_t(a[6].Value),
                                 static_cast<const TBmxKeySpec*>(a[7].Pointer), int16_t(a[8].Value),
                                 static_cast<const TBmxCheckSpec*>(a[9].Pointer), int16_t(a[10].Value),
                                 static_cast<const TBmxIntegrityRuleSpec*>(a[11].Pointer), nullptr);
     }},
    {3501, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetBlobChunk(int16_t(a[1].Value), int32_t(a[2].Value), int32_t(a[3].Value), a[4].Pointer);
     }},
    {3502, [](TRemoteArgs& a) -> int32_t { return BmxTableDoneGetBlob(int16_t(a[1].Value)); }},
    {3505, [](TRemoteArgs& a) -> int32_t { return BmxTableDoneSetBlob(int16_t(a[1].Value)); }},
  };
  return handlers;
}

}  // namespace

std::vector<uint8_t> AnswerLoopbackRequest(const uint8_t* request, std::size_t size) {
  try {
    TBmxMessage in;
    in.Bytes.assign(request, request + size);
    in.Size = size;
    TBmxFormatter reader(in);
    if (reader.ReadWord() != 1) return {};
    const uint16_t code = reader.ReadWord();
    const bmxremote::TCommandRow* row = bmxremote::FindCommandRow(code);
    const auto handler = Handlers().find(code);
    if (!row || handler == Handlers().end()) {
      TBmxMessage out;
      TBmxFormatter writer(out);
      writer.WriteWord(2);
      writer.WriteWord(code);
      writer.WriteInt16(-107);
      return std::vector<uint8_t>(out.Bytes.begin(), out.Bytes.begin() + std::ptrdiff_t(out.Size));
    }
    bmxremote::TServerCall call;
    bmxremote::DecodeRequest(reader, *row, call);
    const int32_t result = handler->second(call.Args);
    TBmxMessage out;
    TBmxFormatter writer(out);
    writer.WriteWord(2);
    writer.WriteWord(code);
    bmxremote::EncodeReply(writer, *row, call, result);
    return std::vector<uint8_t>(out.Bytes.begin(), out.Bytes.begin() + std::ptrdiff_t(out.Size));
  } catch (...) {
    return {};
  }
}

int RunLoopbackServer(const std::string& server, int idleMs, void (*ready)(void*), void* context) {
  TBmxServerNamedPipe pipe(server, "BrenmoxServer");
  try {
    pipe.Open();
  } catch (...) {
    return 1;
  }
  ready(context);
  std::vector<uint8_t> buffer(1 << 20);
  while (pipe.Wait(idleMs)) {
    for (;;) {
      int64_t n = pipe.ReceiveBuffer(buffer.data(), buffer.size(), idleMs);
      if (n == -1) {
        buffer.resize(buffer.size() * 4);
        continue;
      }
      if (n <= 0) break;
      const std::vector<uint8_t> reply = AnswerLoopbackRequest(buffer.data(), std::size_t(n));
      // A request it cannot answer gets no reply: the client times out.
      if (reply.empty()) continue;
      try {
        pipe.SendBuffer(reply.data(), reply.size());
      } catch (...) {
        break;
      }
    }
  }
  pipe.Close();
  return 0;
}

}  // namespace brenmox::testing
