/*
 * Serves the remote command protocol on a named pipe by calling the local Bmx functions.
 * RunLoopbackServer receives request bytes and passes them to AnswerLoopbackRequest, which reads
 * the command code, finds the command's row and its handler, decodes the arguments, runs the
 * handler and encodes the reply. Decoder, handler and encoder share one TServerCall, so an output
 * that a handler fills through an argument pointer is there for the encoder. Argument positions in
 * a handler must therefore match the command's row.
 */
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

// An argument as the interface function takes it.
template <class T>
T V(const TRemoteArgs& a, int n) {
  // Converts to the type the function takes, without a range check: a Value of 65535 read as
  // int16_t becomes -1. The handlers count their arguments from 1; none of them reads index 0.
  return T(a[std::size_t(n)].Value);
}
template <class T>
T* P(const TRemoteArgs& a, int n) {
  // The cast cannot check what the pointer refers to. T has to be the type that the decoder stored
  // for this argument of this command, or the function works on the wrong layout.
  return static_cast<T*>(a[std::size_t(n)].Pointer);
}

// The table is built once, on the first call, and later calls return the same map, so an iterator
// from one call can be compared with end() from another. The lambdas capture nothing, which lets
// them convert to plain function pointers. The order of entries does not matter, but a code
// entered twice would silently keep just one handler.
const std::map<uint16_t, THandler>& Handlers() {
  static const std::map<uint16_t, THandler> handlers = {
    // The session of command 1 opens its database with 1001.
    {1, [](TRemoteArgs&) -> int32_t { return BmxCreateSession(""); }},
    {1000, [](TRemoteArgs& a) -> int32_t {
       // The database type, level and encryption method arrive as plain numbers and are cast as
       // they are; judging unsuitable values is left to the called function.
       return BmxSessCreateDatabase(V<int16_t>(a, 1), V<TBmxDatabaseType>(a, 2), P<const char>(a, 3),
                                    V<TBmxManagementLevel>(a, 4), V<TBmxEncryptionMethod>(a, 5),
                                    P<const TBmxWideChar>(a, 6));
     }},
    {1001, [](TRemoteArgs& a) -> int32_t {
       return BmxSessOpenDb(V<int16_t>(a, 1), P<const char>(a, 2), P<const TBmxWideChar>(a, 3),
                            P<const TBmxWideChar>(a, 4), V<int32_t>(a, 5), V<uint16_t>(a, 6));
     }},
    {1002, [](TRemoteArgs& a) -> int32_t { return BmxSessCloseDb(V<int16_t>(a, 1)); }},
    {1003, [](TRemoteArgs& a) -> int32_t { return BmxSessDelete(V<int16_t>(a, 1)); }},
    {1004, [](TRemoteArgs& a) -> int32_t { return BmxSessIsSingleFile(V<int16_t>(a, 1)); }},
    {1005, [](TRemoteArgs& a) -> int32_t { return BmxSessGetNumRelations(V<int16_t>(a, 1)); }},
    {1006, [](TRemoteArgs& a) -> int32_t {
       // A pointer to non-const marks an output: the function fills the buffer in argument 2, and
       // the contents go back with the reply. Inputs are passed as pointers to const. This
       // distinction holds for the text handlers below too.
       return BmxSessGetTableNames(V<int16_t>(a, 1), P<char>(a, 2), V<int32_t>(a, 3));
     }},
    {1007, [](TRemoteArgs& a) -> int32_t { return BmxSessGetRltnHdl(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {1008, [](TRemoteArgs& a) -> int32_t { return BmxSessSetPrimaryRltn(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {1009, [](TRemoteArgs& a) -> int32_t {
       // Two outputs besides the returned value: a number through argument 2 and a text through
       // argument 3.
       return BmxSessGetLastError(V<int16_t>(a, 1), P<int16_t>(a, 2), P<char>(a, 3), V<int16_t>(a, 4));
     }},
    {1010, [](TRemoteArgs& a) -> int32_t {
       return BmxSessGetLastErrorPos(V<int16_t>(a, 1), P<TBmxWideChar>(a, 2), V<int16_t>(a, 3));
     }},
    {1011, [](TRemoteArgs& a) -> int32_t {
       // Arguments 5 and 6 are narrowed to one byte, so only the low 8 bits of what was decoded
       // reach the function.
       return BmxSessOpenTable(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), P<const TBmxWideChar>(a, 3),
                               V<uint16_t>(a, 4), V<uint8_t>(a, 5), V<uint8_t>(a, 6));
     }},
    {1012, [](TRemoteArgs& a) -> int32_t {
       return BmxSessRenameTable(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), P<const TBmxWideChar>(a, 3),
                                 P<const TBmxWideChar>(a, 4));
     }},
    {1013, [](TRemoteArgs& a) -> int32_t {
       return BmxSessSetSystemSettings(V<int16_t>(a, 1), V<int32_t>(a, 2), V<int32_t>(a, 3));
     }},
    {1015, [](TRemoteArgs& a) -> int32_t { return BmxSessBeginTransaction(V<int16_t>(a, 1)); }},
    {1016, [](TRemoteArgs& a) -> int32_t { return BmxSessCancelTransaction(V<int16_t>(a, 1)); }},
    {1017, [](TRemoteArgs& a) -> int32_t { return BmxSessEndTransaction(V<int16_t>(a, 1)); }},
    {1018, [](TRemoteArgs& a) -> int32_t { return BmxSessAddTable(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {1019, [](TRemoteArgs& a) -> int32_t { return BmxSessCheckStaticLink(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {1020, [](TRemoteArgs& a) -> int32_t { return BmxSessCloseUnneededTables(V<int16_t>(a, 1)); }},
    {1021, [](TRemoteArgs& a) -> int32_t {
       return BmxSessDeleteTable(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), P<const TBmxWideChar>(a, 3));
     }},
    {1022, [](TRemoteArgs& a) -> int32_t { return BmxSessExistsTable(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {1023, [](TRemoteArgs& a) -> int32_t { return BmxSessCheckTable(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {1024, [](TRemoteArgs& a) -> int32_t { return BmxSessCompressDatabase(V<int16_t>(a, 1)); }},
    {1025, [](TRemoteArgs& a) -> int32_t {
       return BmxSessDeleteDatabase(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), P<const TBmxWideChar>(a, 3));
     }},
    {1026, [](TRemoteArgs& a) -> int32_t { return BmxSessGetDbInfo(V<int16_t>(a, 1), P<TBmxDatabaseInfo>(a, 2)); }},
    {1027, [](TRemoteArgs& a) -> int32_t {
       return BmxSessGetStaticLinks(V<int16_t>(a, 1), P<TBmxWideChar>(a, 2), V<int32_t>(a, 3));
     }},
    {1028, [](TRemoteArgs& a) -> int32_t { return BmxSessRemoveTable(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {1030, [](TRemoteArgs& a) -> int32_t {
       // Commands 1030 and 1050 both pass an int16_t array, but it is argument 2 here and argument
       // 3 there, so neither body can be copied for the other.
       return BmxSessTokenizeSelection(V<int16_t>(a, 1), P<const int16_t>(a, 2), V<int16_t>(a, 3), V<int16_t>(a, 4),
                                       P<void>(a, 5), P<const TBmxWideChar>(a, 6), V<int32_t>(a, 7));
     }},
    {1032, [](TRemoteArgs& a) -> int32_t { return BmxCheckIndexDescription(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {1033, [](TRemoteArgs& a) -> int32_t {
       return BmxIndexGetInfo(V<int16_t>(a, 1), P<const char>(a, 2), P<TIndexInfoBlock>(a, 3));
     }},
    {1039, [](TRemoteArgs& a) -> int32_t {
       // The parameter block is an input here, hence const. Command 1055 uses the same struct as
       // an output and passes it non-const.
       return BmxSessSetNetParams(V<int16_t>(a, 1), P<const TBmxNetParams>(a, 2));
     }},
    {1040, [](TRemoteArgs& a) -> int32_t {
       return BmxSessFindRltnHdl(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2));
     }},
    {1041, [](TRemoteArgs& a) -> int32_t {
       return BmxSessSetSettings(V<int16_t>(a, 1), V<uint8_t>(a, 2), V<uint8_t>(a, 3), V<int32_t>(a, 4));
     }},
    {1042, [](TRemoteArgs& a) -> int32_t { return BmxSessCreateStatement(V<int16_t>(a, 1)); }},
    {1050, [](TRemoteArgs& a) -> int32_t {
       return BmxSessTokenize(V<int16_t>(a, 1), V<int16_t>(a, 2), P<const int16_t>(a, 3), V<int16_t>(a, 4),
                              P<void>(a, 5), P<const TBmxWideChar>(a, 6), V<int32_t>(a, 7));
     }},
    {1054, [](TRemoteArgs& a) -> int32_t { return BmxEnableBreak(V<int16_t>(a, 1), V<uint8_t>(a, 2)); }},
    {1055, [](TRemoteArgs& a) -> int32_t {
       return BmxSessGetDefaultNetParams(V<int16_t>(a, 1), P<TBmxNetParams>(a, 2));
     }},
    {1056, [](TRemoteArgs& a) -> int32_t { return BmxSetProjectDir(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {2000, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetName(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3), V<uint8_t>(a, 4));
     }},
    {2001, [](TRemoteArgs& a) -> int32_t {
       // Both text pointers come first and the two int16_t numbers after them. Command 2019 does
       // the same one position later, while 3046 alternates pointer and number.
       return BmxRltnGetParentRltn(V<int16_t>(a, 1), P<char>(a, 2), P<char>(a, 3), V<int16_t>(a, 4),
                                   V<int16_t>(a, 5));
     }},
    {2002, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetLanguage(V<int16_t>(a, 1), P<char>(a, 2)); }},
    {2005, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetCheckCount(V<int16_t>(a, 1)); }},
    {2006, [](TRemoteArgs& a) -> int32_t {
       // The leading :: selects the struct at global scope; without it, a type of the same name in
       // an enclosing namespace would be found first.
       return BmxRltnGetCheckSpec(V<int16_t>(a, 1), V<int16_t>(a, 2), P<::TBmxCheckSpec>(a, 3));
     }},
    {2007, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetFulltextIndexCount(V<int16_t>(a, 1)); }},
    {2008, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetFulltextIndexSpec(V<int16_t>(a, 1), V<int16_t>(a, 2), P<TBmxFullTextIndexSpec>(a, 3));
     }},
    {2009, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetIndexNames(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3));
     }},
    {2010, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnFullTextIndexGetIndexNames(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3));
     }},
    {2011, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetIndexDesc(V<int16_t>(a, 1), P<const char>(a, 2), P<char>(a, 3), V<int16_t>(a, 4),
                                  V<uint8_t>(a, 5), V<uint8_t>(a, 6));
     }},
    {2012, [](TRemoteArgs& a) -> int32_t {
       // The function has one more parameter than the request supplies; it gets nullptr. The other
       // index and full-text commands that end in nullptr work the same way.
       return BmxRltnCreateIndex(V<int16_t>(a, 1), P<const char>(a, 2), P<const char>(a, 3), V<uint8_t>(a, 4),
                                 V<int32_t>(a, 5), nullptr);
     }},
    {2013, [](TRemoteArgs& a) -> int32_t { return BmxRltnDeleteIndex(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {2015, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetTableInfo(V<int16_t>(a, 1), P<TBmxTableInfo>(a, 2)); }},
    {2016, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnDeleteFulltextIndex(V<int16_t>(a, 1), P<const char>(a, 2));
     }},
    {2017, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetIntegrityRuleCount(V<int16_t>(a, 1)); }},
    {2018, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetIntegrityRuleSpec(V<int16_t>(a, 1), V<int16_t>(a, 2), P<::TBmxIntegrityRuleSpec>(a, 3));
     }},
    {2019, [](TRemoteArgs& a) -> int32_t {
       // The int16_t in argument 2 moves the text pointers to 3 and 4 and the numbers to 5 and 6,
       // compared with command 2001.
       return BmxRltnGetMasterLink(V<int16_t>(a, 1), V<int16_t>(a, 2), P<char>(a, 3), P<char>(a, 4), V<int16_t>(a, 5),
                                   V<int16_t>(a, 6));
     }},
    {2020, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnRefreshIndex(V<int16_t>(a, 1), P<const char>(a, 2), nullptr);
     }},
    {2021, [](TRemoteArgs& a) -> int32_t { return BmxRltnIsAdlRltn(V<int16_t>(a, 1)); }},
    {2022, [](TRemoteArgs& a) -> int32_t {
       // Takes the definition as one struct, whereas command 2023 passes three separate texts.
       // Both end in nullptr.
       return BmxRltnCreateFullTextIndex(V<int16_t>(a, 1), P<const TBmxFullTextDefinition>(a, 2), nullptr);
     }},
    {2023, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnCreateFullTextIndex2(V<int16_t>(a, 1), P<const char>(a, 2), P<const char>(a, 3),
                                          P<const char>(a, 4), nullptr);
     }},
    {2024, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnRefreshFullTextIndex(V<int16_t>(a, 1), P<const char>(a, 2), nullptr);
     }},
    {2025, [](TRemoteArgs& a) -> int32_t { return BmxRltnRecordCount(V<int16_t>(a, 1)); }},
    {2026, [](TRemoteArgs& a) -> int32_t {
       // The last number is an int32_t here, unlike the int16_t that the index name commands 2009
       // and 2010 use; a narrower cast would cut larger values.
       return BmxRltnFullTextIndexGetRelationNames(V<int16_t>(a, 1), V<int16_t>(a, 2), P<char>(a, 3),
                                                   V<int32_t>(a, 4));
     }},
    {2027, [](TRemoteArgs& a) -> int32_t { return BmxRltnGetInfo(V<int16_t>(a, 1), P<TBmxRltnInfo>(a, 2)); }},
    {2028, [](TRemoteArgs& a) -> int32_t { return BmxRltnClose(V<int16_t>(a, 1)); }},
    {2030, [](TRemoteArgs& a) -> int32_t {
       return BmxRltnGetRelationTableName(V<int16_t>(a, 1), P<const char>(a, 2), P<char>(a, 3), V<int32_t>(a, 4));
     }},
    {3002, [](TRemoteArgs& a) -> int32_t { return BmxTableAppend(V<int16_t>(a, 1)); }},
    {3003, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendConfirm(V<int16_t>(a, 1)); }},
    {3004, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendCancel(V<int16_t>(a, 1)); }},
    {3005, [](TRemoteArgs& a) -> int32_t { return BmxTableDeleteRecord(V<int16_t>(a, 1)); }},
    {3006, [](TRemoteArgs& a) -> int32_t { return BmxTableEdit(V<int16_t>(a, 1)); }},
    {3007, [](TRemoteArgs& a) -> int32_t { return BmxTableEditConfirm(V<int16_t>(a, 1)); }},
    {3008, [](TRemoteArgs& a) -> int32_t { return BmxTableEditCancel(V<int16_t>(a, 1)); }},
    {3085, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRecordSize(V<int16_t>(a, 1)); }},
    {3093, [](TRemoteArgs& a) -> int32_t { return BmxTableCanModify(V<int16_t>(a, 1)); }},
    {3098, [](TRemoteArgs& a) -> int32_t { return BmxTableIsSequenced(V<int16_t>(a, 1)); }},
    {3015, [](TRemoteArgs& a) -> int32_t { return BmxTableRecordCount(V<int16_t>(a, 1)); }},
    {3019, [](TRemoteArgs& a) -> int32_t { return BmxTableFirst(V<int16_t>(a, 1)); }},
    {3020, [](TRemoteArgs& a) -> int32_t { return BmxTableLast(V<int16_t>(a, 1)); }},
    {3022, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRecNo(V<int16_t>(a, 1)); }},
    {3110, [](TRemoteArgs& a) -> int32_t { return BmxTableGetSequenceNo(V<int16_t>(a, 1)); }},
    {3000, [](TRemoteArgs& a) -> int32_t { return BmxTableCreate(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3001, [](TRemoteArgs& a) -> int32_t { return BmxTableDelete(V<int16_t>(a, 1)); }},
    {3009, [](TRemoteArgs& a) -> int32_t {
       // The returned value is not the whole answer: a second number comes back through the
       // int16_t pointer in argument 4.
       return BmxTableFindLinkedRecordId(V<int16_t>(a, 1), V<int16_t>(a, 2), P<const TBmxWideChar>(a, 3),
                                         P<int16_t>(a, 4));
     }},
    {3010, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetAccess(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3));
     }},
    {3011, [](TRemoteArgs& a) -> int32_t { return BmxTableGetAccessIndex(V<int16_t>(a, 1)); }},
    {3014, [](TRemoteArgs& a) -> int32_t { return BmxTableGetNumFields(V<int16_t>(a, 1)); }},
    {3021, [](TRemoteArgs& a) -> int32_t { return BmxTableMoveBy(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3023, [](TRemoteArgs& a) -> int32_t {
       return BmxTableMark(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), V<uint16_t>(a, 3), nullptr);
     }},
    {3024, [](TRemoteArgs& a) -> int32_t { return BmxTableSetRecNo(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3025, [](TRemoteArgs& a) -> int32_t {
       // An output here, so the struct is non-const; commands 1031 and 2004 take arrays of the
       // same type as input.
       return BmxTableGetFieldSpec(V<int16_t>(a, 1), V<int16_t>(a, 2), P<::TBmxFieldSpec>(a, 3));
     }},
    {3027, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendWithIDInfo(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3028, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendLinked(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {3030, [](TRemoteArgs& a) -> int32_t { return BmxTableRecalc(V<int16_t>(a, 1)); }},
    {3031, [](TRemoteArgs& a) -> int32_t { return BmxTableClearRange(V<int16_t>(a, 1)); }},
    {3032, [](TRemoteArgs& a) -> int32_t { return BmxTableClone(V<int16_t>(a, 1)); }},
    {3033, [](TRemoteArgs& a) -> int32_t {
       return BmxTableCompareBookmarks(V<int16_t>(a, 1), P<const char>(a, 2), V<int32_t>(a, 3), V<int32_t>(a, 4));
     }},
    {3034, [](TRemoteArgs& a) -> int32_t {
       // The array is an input with its number in argument 3. The opposite direction, command
       // 3038, passes a pointer without any number, so the buffer prepared for it must already be
       // large enough.
       return BmxTableSetMarks(V<int16_t>(a, 1), P<const int32_t>(a, 2), V<int32_t>(a, 3));
     }},
    {3035, [](TRemoteArgs& a) -> int32_t {
       // Both bounds are passed on as untyped bytes; neither this handler nor the cast knows their
       // layout.
       return BmxTableSetRange(V<int16_t>(a, 1), P<const void>(a, 2), P<const void>(a, 3));
     }},
    {3037, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetWordFilter(V<int16_t>(a, 1), P<const char>(a, 2), P<const TBmxWideChar>(a, 3),
                                    V<int16_t>(a, 4));
     }},
    {3038, [](TRemoteArgs& a) -> int32_t { return BmxTableGetMarks(V<int16_t>(a, 1), P<int32_t>(a, 2)); }},
    {3039, [](TRemoteArgs& a) -> int32_t { return BmxTableGetMaxStrLen(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {3040, [](TRemoteArgs& a) -> int32_t {
       return BmxTableLock(V<int16_t>(a, 1), V<int16_t>(a, 2), V<uint8_t>(a, 3));
     }},
    {3041, [](TRemoteArgs& a) -> int32_t { return BmxTableGotoAutoNo(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3042, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGotoMark(V<int16_t>(a, 1), V<int32_t>(a, 2), V<uint8_t>(a, 3));
     }},
    {3043, [](TRemoteArgs& a) -> int32_t {
       return BmxTableExportToBmx(V<int16_t>(a, 1), P<const char>(a, 2), P<const int16_t>(a, 3), P<const char>(a, 4),
                                  nullptr);
     }},
    {3044, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetStr(V<int16_t>(a, 1), P<const char>(a, 2), P<char>(a, 3), V<int16_t>(a, 4));
     }},
    {3045, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetFieldName(V<int16_t>(a, 1), V<int16_t>(a, 2), P<char>(a, 3), V<int16_t>(a, 4));
     }},
    {3046, [](TRemoteArgs& a) -> int32_t {
       // Pointer and number alternate here, 3 with 4 and 5 with 6, unlike the grouping in commands
       // 2001 and 2019.
       return BmxTableGetBaseField(V<int16_t>(a, 1), V<int16_t>(a, 2), P<char>(a, 3), V<int16_t>(a, 4), P<char>(a, 5),
                                   V<int16_t>(a, 6));
     }},
    {3047, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetStr(V<int16_t>(a, 1), P<const char>(a, 2), P<const char>(a, 3));
     }},
    {3048, [](TRemoteArgs& a) -> int32_t {
       // Differs from command 3047 in the value alone: argument 3 is wide text here and narrow
       // there, while the name in argument 2 is narrow in both.
       return BmxTableSetStrW(V<int16_t>(a, 1), P<const char>(a, 2), P<const TBmxWideChar>(a, 3));
     }},
    {3049, [](TRemoteArgs& a) -> int32_t {
       // Argument 2 is left out on purpose of position: the function's second parameter gets
       // nullptr, and the flag is still read from argument 3. Closing the gap would read the wrong
       // argument.
       return BmxTableDeleteMarkedRecs(V<int16_t>(a, 1), nullptr, V<uint8_t>(a, 3));
     }},
    {3050, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetAccess(V<int16_t>(a, 1), P<const char>(a, 2), V<uint8_t>(a, 3));
     }},
    {3052, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRltnHdl(V<int16_t>(a, 1)); }},
    {3053, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetIdInfo(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3));
     }},
    {3055, [](TRemoteArgs& a) -> int32_t { return BmxTableCheckReplacement(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3056, [](TRemoteArgs& a) -> int32_t {
       // As in command 3049, nullptr takes a place in the middle: argument 4 is not used, and the
       // flag after it stays argument 5.
       return BmxTableReplace(V<int16_t>(a, 1), P<const char>(a, 2), P<const char>(a, 3), nullptr, V<uint8_t>(a, 5));
     }},
    {3057, [](TRemoteArgs& a) -> int32_t { return BmxTableGetNumMarks(V<int16_t>(a, 1)); }},
    {3058, [](TRemoteArgs& a) -> int32_t {
       return BmxTableLocateRec1(V<int16_t>(a, 1), P<const char>(a, 2), P<const TBmxWideChar>(a, 3),
                                 P<uint8_t>(a, 4));
     }},
    {3059, [](TRemoteArgs& a) -> int32_t {
       // Takes untyped bytes in argument 3 where command 3058 takes wide text. Both also report
       // through the uint8_t pointer in argument 4, apart from the returned value.
       return BmxTableLocateRec2(V<int16_t>(a, 1), P<const char>(a, 2), P<const void>(a, 3), P<uint8_t>(a, 4));
     }},
    {3061, [](TRemoteArgs& a) -> int32_t { return BmxTableToggleMark(V<int16_t>(a, 1)); }},
    {3062, [](TRemoteArgs& a) -> int32_t { return BmxTableUnlock(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {3063, [](TRemoteArgs& a) -> int32_t { return BmxTableUnmark(V<int16_t>(a, 1)); }},
    {3064, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetRltnName(V<int16_t>(a, 1), P<char>(a, 2), V<int16_t>(a, 3), V<uint8_t>(a, 4));
     }},
    {3065, [](TRemoteArgs& a) -> int32_t { return BmxTableIsMarked(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3066, [](TRemoteArgs& a) -> int32_t { return BmxTableGetFieldNo(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3067, [](TRemoteArgs& a) -> int32_t {
       return BmxTableCreateRelTable(V<int16_t>(a, 1), P<const void>(a, 2), P<const char>(a, 3));
     }},
    {3068, [](TRemoteArgs& a) -> int32_t {
       // The arguments have the same types and order as in command 3073, so a mix-up of the two
       // codes would decode without an error and call the wrong function.
       return BmxTableCreateLinkedTable(V<int16_t>(a, 1), V<int16_t>(a, 2), V<int32_t>(a, 3), P<const char>(a, 4),
                                        P<const char>(a, 5));
     }},
    {3069, [](TRemoteArgs& a) -> int32_t {
       return BmxTableTokenize(V<int16_t>(a, 1), P<void>(a, 2), P<const TBmxWideChar>(a, 3), V<int32_t>(a, 4));
     }},
    {3070, [](TRemoteArgs& a) -> int32_t {
       return BmxTableChangeRelEntry(V<int16_t>(a, 1), V<int32_t>(a, 2), V<int32_t>(a, 3), V<int32_t>(a, 4));
     }},
    {3071, [](TRemoteArgs& a) -> int32_t { return BmxTableMarkDoubles(V<int16_t>(a, 1), nullptr); }},
    {3072, [](TRemoteArgs& a) -> int32_t {
       // The search block is an input at argument 2 and the flag follows at 3; the function's last
       // parameter gets nullptr.
       return BmxTableMarkFullText(V<int16_t>(a, 1), P<const TBmxFullTextSearch>(a, 2), V<uint8_t>(a, 3), nullptr);
     }},
    {3073, [](TRemoteArgs& a) -> int32_t {
       return BmxTableLink(V<int16_t>(a, 1), V<int16_t>(a, 2), V<int32_t>(a, 3), P<const char>(a, 4),
                           P<const char>(a, 5));
     }},
    {3074, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetNextRecordId(V<int16_t>(a, 1), V<int16_t>(a, 2), V<int32_t>(a, 3));
     }},
    {3075, [](TRemoteArgs& a) -> int32_t { return BmxTableAppendDuplicate(V<int16_t>(a, 1)); }},
    {3079, [](TRemoteArgs& a) -> int32_t { return BmxTableIsDirty(V<int16_t>(a, 1)); }},
    {3086, [](TRemoteArgs& a) -> int32_t {
       // The record is filled in here and only read by command 3088, which shows in the const
       // there. Both pass the int32_t from argument 3 along with it.
       return BmxTableGetRecord(V<int16_t>(a, 1), P<void>(a, 2), V<int32_t>(a, 3));
     }},
    {3088, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetRecord(V<int16_t>(a, 1), P<const void>(a, 2), V<int32_t>(a, 3));
     }},
    {3089, [](TRemoteArgs& a) -> int32_t { return BmxTableEmpty(V<int16_t>(a, 1)); }},
    {3090, [](TRemoteArgs& a) -> int32_t {
       return BmxTableGetEnumValue(V<int16_t>(a, 1), V<int16_t>(a, 2), P<const char>(a, 3));
     }},
    {3094, [](TRemoteArgs& a) -> int32_t { return BmxTableGetDataType(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {3096, [](TRemoteArgs& a) -> int32_t { return BmxTableSetAutoNo(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3099, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetFilter(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), V<uint16_t>(a, 3));
     }},
    {3100, [](TRemoteArgs& a) -> int32_t { return BmxTableActivateFilter(V<int16_t>(a, 1), V<uint8_t>(a, 2)); }},
    {3108, [](TRemoteArgs& a) -> int32_t { return BmxTableSetIndex(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3109, [](TRemoteArgs& a) -> int32_t {
       return BmxTableSetSqlFilter(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), V<uint16_t>(a, 3));
     }},
    {3111, [](TRemoteArgs& a) -> int32_t { return BmxTableSetSequenceNo(V<int16_t>(a, 1), V<int32_t>(a, 2)); }},
    {3112, [](TRemoteArgs& a) -> int32_t { return BmxTableSortMarkedRecs(V<int16_t>(a, 1), P<const char>(a, 2)); }},
    {3115, [](TRemoteArgs& a) -> int32_t { return BmxTableGetRltnVersion(V<int16_t>(a, 1)); }},
    {3116, [](TRemoteArgs& a) -> int32_t {
       // Two wide texts with opposite directions: argument 2 is read, argument 4 is filled, and
       // each is followed by its own number, of int32_t and int16_t width.
       return BmxTableGetLinkInfo1(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2), V<int32_t>(a, 3),
                                   P<TBmxWideChar>(a, 4), V<int16_t>(a, 5));
     }},
    {3117, [](TRemoteArgs& a) -> int32_t { return BmxTableRefresh(V<int16_t>(a, 1), V<uint8_t>(a, 2)); }},
    {3500, [](TRemoteArgs& a) -> int32_t {
       // A blob is read over several requests, 3500, 3501 and 3502. The handlers keep no state
       // between them and do not check the order; whatever connects the steps is held behind the
       // called functions.
       return BmxTableInitGetBlob(V<int16_t>(a, 1), V<int16_t>(a, 2), V<int32_t>(a, 3), P<int16_t>(a, 4));
     }},
    {3503, [](TRemoteArgs& a) -> int32_t {
       return BmxTableInitSetBlob(V<int16_t>(a, 1), V<int16_t>(a, 2), V<int32_t>(a, 3));
     }},
    {3504, [](TRemoteArgs& a) -> int32_t {
       // Writing a blob is likewise split over 3503, 3504 and 3505. The bytes of a chunk are an
       // input here, while in command 3501 the pointer at the same position is an output.
       return BmxTableSetBlobChunk(V<int16_t>(a, 1), V<int32_t>(a, 2), V<int32_t>(a, 3), P<const void>(a, 4));
     }},
    {30054, [](TRemoteArgs& a) -> int32_t { return BmxTableGetAutoNo(V<int16_t>(a, 1)); }},
    {4000, [](TRemoteArgs& a) -> int32_t {
       // The position comes back through two int32_t pointers, separate from the returned value.
       return BmxStmtGetErrorPos(V<int16_t>(a, 1), P<int32_t>(a, 2), P<int32_t>(a, 3));
     }},
    {4001, [](TRemoteArgs& a) -> int32_t { return BmxStmtIsPrepared(V<int16_t>(a, 1)); }},
    {4002, [](TRemoteArgs& a) -> int32_t { return BmxStmtSetCompat(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {4003, [](TRemoteArgs& a) -> int32_t { return BmxStmtUnprepare(V<int16_t>(a, 1)); }},
    {4004, [](TRemoteArgs& a) -> int32_t {
       return BmxStmtSetSQLText(V<int16_t>(a, 1), P<const TBmxWideChar>(a, 2));
     }},
    {4005, [](TRemoteArgs& a) -> int32_t {
       return BmxStmtAddParam(V<int16_t>(a, 1), P<const char>(a, 2), V<int16_t>(a, 3));
     }},
    {4006, [](TRemoteArgs& a) -> int32_t {
       return BmxStmtSetParam(V<int16_t>(a, 1), P<const char>(a, 2), P<const TBmxWideChar>(a, 3), V<int32_t>(a, 4));
     }},
    {4007, [](TRemoteArgs& a) -> int32_t { return BmxStmtPrepare(V<int16_t>(a, 1), V<int16_t>(a, 2)); }},
    {4008, [](TRemoteArgs& a) -> int32_t { return BmxStmtExecute(V<int16_t>(a, 1)); }},
    {4009, [](TRemoteArgs& a) -> int32_t { return BmxStmtCreateResultTableHdl(V<int16_t>(a, 1)); }},
    {4010, [](TRemoteArgs& a) -> int32_t { return BmxStmtDelete(V<int16_t>(a, 1)); }},
    {4011, [](TRemoteArgs& a) -> int32_t { return BmxStmtClearParams(V<int16_t>(a, 1)); }},
    {1031, [](TRemoteArgs& a) -> int32_t {
       // The arrays follow their counts: 4 for the fields in 5, 6 for the keys in 7, 8 for the
       // checks in 9, and 10 for the integrity rules in 11. A count taken from another index would
       // make the function read past an array. The casts are those of V and P, written out.
       return BmxSessCreateTable(int16_t(a[1].Value), static_cast<const TBmxTableInfo*>(a[2].Pointer),
                                 static_cast<const TBmxWideChar*>(a[3].Pointer), int16_t(a[4].Value),
                                 static_cast<const ::TBmxFieldSpec*>(a[5].Pointer), int16_t(a[6].Value),
                                 static_cast<const ::TBmxKeySpec*>(a[7].Pointer),
                                 int16_t(a[8].Value), static_cast<const ::TBmxCheckSpec*>(a[9].Pointer),
                                 int16_t(a[10].Value), static_cast<const ::TBmxIntegrityRuleSpec*>(a[11].Pointer));
     }},
    {2004, [](TRemoteArgs& a) -> int32_t {
       // Arguments 2 to 11 have the layout of command 1031, so a change to one list usually
       // concerns the other. The additional last parameter gets nullptr.
       return BmxRltnRestructure(int16_t(a[1].Value), static_cast<const TBmxTableInfo*>(a[2].Pointer),
                                 static_cast<const TBmxWideChar*>(a[3].Pointer), int16_t(a[4].Value),
                                 static_cast<const ::TBmxFieldSpec*>(a[5].Pointer), int16_t(a[6].Value),
                                 static_cast<const ::TBmxKeySpec*>(a[7].Pointer), int16_t(a[8].Value),
                                 static_cast<const ::TBmxCheckSpec*>(a[9].Pointer), int16_t(a[10].Value),
                                 static_cast<const ::TBmxIntegrityRuleSpec*>(a[11].Pointer), nullptr);
     }},
    {3501, [](TRemoteArgs& a) -> int32_t {
       // The chunk buffer needs no cast, because the function takes it untyped.
       return BmxTableGetBlobChunk(int16_t(a[1].Value), int32_t(a[2].Value), int32_t(a[3].Value), a[4].Pointer);
     }},
    {3502, [](TRemoteArgs& a) -> int32_t { return BmxTableDoneGetBlob(V<int16_t>(a, 1)); }},
    {3505, [](TRemoteArgs& a) -> int32_t { return BmxTableDoneSetBlob(V<int16_t>(a, 1)); }},
  };
  return handlers;
}

}  // namespace

// A request is the word 1, the command code and the arguments; a reply is the word 2, the same
// code and the encoded result. The bytes 01 00 E9 03 thus begin a request for command 1001. An
// empty vector means there is nothing to send: the message was no request, or something threw on
// the way.
std::vector<uint8_t> AnswerLoopbackRequest(const uint8_t* request, std::size_t size) {
  try {
    TBmxMessage in;
    // The message gets its own copy, so the caller's buffer is not touched while the request is
    // decoded.
    in.Bytes.assign(request, request + size);
    in.Size = size;
    TBmxFormatter reader(in);
    if (reader.ReadWord() != 1) return {};
    const uint16_t code = reader.ReadWord();
    const bmxremote::TCommandRow* row = bmxremote::FindCommandRow(code);
    const auto handler = Handlers().find(code);
    // Both are needed: the row tells how arguments are decoded and encoded, the handler which
    // function to call. A code known to just one of them is answered like an unknown code.
    if (!row || handler == Handlers().end()) {
      TBmxMessage out;
      TBmxFormatter writer(out);
      writer.WriteWord(2);
      writer.WriteWord(code);
      // An unknown code still gets a reply, so the client need not wait for its timeout. For code
      // 9999 the six bytes are 02 00 0F 27 95 FF.
      writer.WriteInt16(-107);
      return std::vector<uint8_t>(out.Bytes.begin(), out.Bytes.begin() + std::ptrdiff_t(out.Size));
    }
    // Has to live until EncodeReply is done, since the handler writes outputs through the pointers
    // in Args and the encoder works on the same call.
    bmxremote::TServerCall call;
    bmxremote::DecodeRequest(reader, *row, call);
    // The result is not examined. A negative error code goes to the client through EncodeReply
    // just like a count or a handle.
    const int32_t result = handler->second(call.Args);
    TBmxMessage out;
    TBmxFormatter writer(out);
    writer.WriteWord(2);
    writer.WriteWord(code);
    bmxremote::EncodeReply(writer, *row, call, result);
    return std::vector<uint8_t>(out.Bytes.begin(), out.Bytes.begin() + std::ptrdiff_t(out.Size));
  } catch (...) {
    // Catches whatever was thrown, for example "Cannot read" for a request cut short, so one bad
    // message does not end the server. If the failure came after the handler ran, the effect of
    // the command remains although no reply is sent.
    return {};
  }
}

// Blocks the caller until no client turns up within idleMs, then returns 0. It returns 1 without
// calling ready if the pipe cannot be opened.
int RunLoopbackServer(const std::string& server, int idleMs, void (*ready)(void*), void* context) {
  TBmxServerNamedPipe pipe(server, "BrenmoxServer");
  try {
    pipe.Open();
  } catch (...) {
    return 1;
  }
  // Called once, after the pipe is open, so a client started from this callback finds it. The
  // server does not begin to wait until the callback returns.
  ready(context);
  // Starts at 1 MiB and is kept across requests and clients, so room gained for one large message
  // serves later ones too.
  std::vector<uint8_t> buffer(1 << 20);
  // The outer loop takes one client after another; the inner loop answers that client's requests
  // until receiving or sending fails.
  while (pipe.Wait(idleMs)) {
    for (;;) {
      int64_t n = pipe.ReceiveBuffer(buffer.data(), buffer.size(), idleMs);
      // -1 says that the message did not fit. The buffer grows fourfold, from 1 to 4 to 16 MiB,
      // and the receive is repeated, which relies on the message still waiting in the pipe. This
      // check must come before the one for n <= 0, which would drop the client instead.
      if (n == -1) {
        buffer.resize(buffer.size() * 4);
        continue;
      }
      // Nothing more came from this client, so the server goes back to waiting for the next one.
      if (n <= 0) break;
      const std::vector<uint8_t> reply = AnswerLoopbackRequest(buffer.data(), std::size_t(n));
      // A request it cannot answer gets no reply: the client times out.
      if (reply.empty()) continue;
      try {
        pipe.SendBuffer(reply.data(), reply.size());
      } catch (...) {
        // Leaves the inner loop only: a client that went away before its reply does not stop the
        // server.
        break;
      }
    }
  }
  pipe.Close();
  return 0;
}

}  // namespace brenmox::testing
