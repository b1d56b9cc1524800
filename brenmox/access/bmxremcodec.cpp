/*
 * Turns engine calls into messages and back, driven by a table whose rows spell out the fields of
 * each command's request and reply as short tokens. A call passes through EncodeRequest on the
 * client, DecodeRequest and EncodeReply on the server, and DecodeReply on the client again. All
 * four walk the same parsed tokens in order, so a change to a row or a token's meaning affects
 * both ends of the connection. Arguments are addressed by number in TRemoteArgs. On the server one
 * TServerCall must serve both steps, because it owns the buffers its arguments point into. Handles
 * are renumbered on the client side.
 */
#include "brenmox/access/bmxremcodec.h"

#include "brenmox/access/bmxremrecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brenmox/foundation/bmxcommon.h"
#include "platform/exception.h"

namespace brenmox::bmxremote {

namespace {

// The rows; docs/formats/brenmox-remote-protocol.md says why each layout
// that the protocol leaves open is the one below.
const std::vector<TCommandRow> kRows = {
    // Session and database.
    {1, "create session", "A8:1", "r16"},
    {1000, "BmxSessCreateDatabase", "S i16:2 A8:3 i16:4 i16:5 A16:6", "r16"},
    {1001, "BmxSessOpenDb", "S db:2 A16:3 A16:4 u16:6", "r16"},
    {1002, "BmxSessCloseDb", "S", "r16"},
    {1003, "BmxSessDelete", "S", "r16"},
    {1004, "BmxSessIsSingleFile", "S", "r16"},
    {1005, "BmxSessGetNumRelations", "S", "r16"},
    {1006, "BmxSessGetTableNames", "S i32:3", "r32 A8>2:3?"},
    {1007, "BmxSessGetRltnHdl", "S i16:2", "r16R"},
    {1008, "BmxSessSetPrimaryRltn", "S R2", "r16"},
    {1009, "BmxSessGetLastError", "S i16:4", "r16 i16>2 A8>3:4"},
    {1010, "BmxSessGetLastErrorPos", "S i16:3", "r16 A16>2:3"},
    {1011, "BmxSessOpenTable", "S A16:2 A16:3 u16:4 flag:5 flag:6", "r16R"},
    {1012, "BmxSessRenameTable", "S A16:2 A16:3 A16:4", "r16"},
    {1013, "BmxSessSetSystemSettings", "S i32:2 i32:3", "r16"},
    {1015, "BmxSessBeginTransaction", "S", "r16"},
    {1016, "BmxSessCancelTransaction", "S", "r16"},
    {1017, "BmxSessEndTransaction", "S", "r16"},
    {1018, "BmxSessAddTable", "S A8:2", "r16"},
    {1019, "BmxSessCheckStaticLink", "S A8:2", "r16"},
    {1020, "BmxSessCloseUnneededTables", "S", "r16"},
    {1021, "BmxSessDeleteTable", "S A16:2 A16:3", "r16"},
    {1022, "BmxSessExistsTable", "S A8:2", "r16"},
    {1023, "BmxSessCheckTable", "S R2", "r16"},
    {1024, "BmxSessCompressDatabase", "S", "r16"},
    {1025, "BmxSessDeleteDatabase", "S A16:2 A16:3", "r16"},
    {1026, "BmxSessGetDbInfo", "S", "r16 Blk>2:#4"},
    {1027, "BmxSessGetStaticLinks", "S", "r16 A16>2:r3"},
    {1028, "BmxSessRemoveTable", "S A8:2", "r16"},
    {1030, "BmxSessTokenizeSelection", "S ArrT:2:3 i16:4 A16:6 i32:7", "r16 A8>5:7"},
    {1031, "BmxSessCreateTable",
     "S Blk:2:#268 i16:4 Recs:5:4:#568 i16:8 Recs:9:8:#556 i16:10 Recs:11:10:#604 i16:6 Recs:7:6:#298 A16:3", "r16"},
    {1032, "BmxCheckIndexDescription", "R1 A8:2", "r16"},
    {1033, "BmxIndexGetInfo", "R1 A8:2", "r16 Blk>3:#162"},
    {1039, "BmxSessSetNetParams", "S Blk:2:#692", "r16"},
    {1040, "BmxSessFindRltnHdl", "S A16:2", "r16R"},
    {1041, "BmxSessSetSettings", "S flag:2 flag:3 i32:4", "r16"},
    {1042, "BmxSessCreateStatement", "S", "r16T"},
    {1050, "BmxSessTokenize", "S i16:2 ArrT:3:4 A16:6 i32:7", "r16 A8>5:7"},
    {1054, "BmxEnableBreak", "S flag:2", "r16"},
    {1055, "BmxSessGetDefaultNetParams", "S", "r16 Blk>2:#692"},
    {1056, "BmxSetProjectDir", "S A8:2", "r16"},
    // Relations.
    {2000, "BmxRltnGetName", "R1 i16:3 flag:4", "r16 A8>2:3"},
    {2001, "BmxRltnGetParentRltn", "R1 i16:4 i16:5", "r16 A8>2:4 A8>3:5"},
    {2002, "BmxRltnGetLanguage", "R1", "r16 A8>2:#3"},
    {2004, "BmxRltnRestructure",
     "R1 Blk:2:#268 A16:3 i16:4 Recs:5:4:#568 i16:8 Recs:9:8:#556 i16:10 Recs:11:10:#604 i16:6 Recs:7:6:#298",
     "r16"},
    {2005, "BmxRltnGetCheckCount", "R1", "r16"},
    {2006, "BmxRltnGetCheckSpec", "R1 i16:2", "r16 Blk>3:#556"},
    {2007, "BmxRltnGetFulltextIndexCount", "R1", "r16"},
    {2008, "BmxRltnGetFulltextIndexSpec", "R1 i16:2", "r16 Blk>3:#1106"},
    {2009, "BmxRltnGetIndexNames", "R1 i16:3", "r16 A8>2:3"},
    {2010, "BmxRltnFullTextIndexGetIndexNames", "R1 i16:3", "r16 A8>2:3"},
    {2011, "BmxRltnGetIndexDesc", "R1 A8:2 i16:4 flag:5 flag:6", "r16 A8>3:4"},
    {2012, "BmxRltnCreateIndex", "R1 A8:2 A8:3 flag:4", "r16"},
    {2013, "BmxRltnDeleteIndex", "R1 A8:2", "r16"},
    {2015, "BmxRltnGetTableInfo", "R1", "r16 Blk>2:#268"},
    {2016, "BmxRltnDeleteFulltextIndex", "R1 A8:2", "r16"},
    {2017, "BmxRltnGetIntegrityRuleCount", "R1", "r16"},
    {2018, "BmxRltnGetIntegrityRuleSpec", "R1 i16:2", "r16 Blk>3:#604"},
    {2019, "BmxRltnGetMasterLink", "R1 R2 i16:5 i16:6", "r16 A8>3:5 A8>4:6"},
    {2020, "BmxRltnRefreshIndex", "R1 A8:2", "r16"},
    {2021, "BmxRltnIsAdlRltn", "R1", "r16"},
    {2022, "BmxRltnCreateFullTextIndex", "R1 Blk:2:#1820", "r16"},
    {2023, "BmxRltnCreateFullTextIndex2", "R1 A8:2 A8:3 A8:4", "r16"},
    {2024, "BmxRltnRefreshFullTextIndex", "R1 A8:2", "r16"},
    {2025, "BmxRltnRecordCount", "R1", "r32"},
    {2026, "BmxRltnFullTextIndexGetRelationNames", "R1 i16:2 i16:4", "r16 A8>3:4"},
    {2027, "BmxRltnGetInfo", "R1", "r16 Blk>2:#18"},
    {2028, "BmxRltnClose", "R1", "r16"},
    {2030, "BmxRltnGetRelationTableName", "R1 A8:2 i16:4", "r16 A8>3:4"},
    // Tables: the generic ones.
    {3002, "BmxTableAppend", "T1", "r16"},
    {3003, "BmxTableAppendConfirm", "T1", "r16"},
    {3004, "BmxTableAppendCancel", "T1", "r16"},
    {3005, "BmxTableDeleteRecord", "T1", "r16"},
    {3006, "BmxTableEdit", "T1", "r16"},
    {3007, "BmxTableEditConfirm", "T1", "r16"},
    {3008, "BmxTableEditCancel", "T1", "r16"},
    {3085, "BmxTableGetRecordSize", "T1", "r16"},
    {3093, "BmxTableCanModify", "T1", "r16"},
    {3098, "BmxTableIsSequenced", "T1", "r16"},
    {3015, "BmxTableRecordCount", "T1", "r32"},
    {3019, "BmxTableFirst", "T1", "r32"},
    {3020, "BmxTableLast", "T1", "r32"},
    {3022, "BmxTableGetRecNo", "T1", "r32"},
    {3110, "BmxTableGetSequenceNo", "T1", "r32"},
    // Tables: the others.
    {3000, "BmxTableCreate", "R1 A8:2", "r16T"},
    {3001, "BmxTableDelete", "T1", "r16"},
    {3009, "BmxTableFindLinkedRecordId", "T1 i16:2 A16:3", "r32 i16>4"},
    {3010, "BmxTableGetAccess", "T1", "r16 A8>2:3"},
    {3011, "BmxTableGetAccessIndex", "T1", "r16"},
    {3014, "BmxTableGetNumFields", "T1", "r16"},
    {3021, "BmxTableMoveBy", "T1 i32:2", "r32"},
    {3023, "BmxTableMark", "T1 A16:2 i16:3", "r32"},
    {3024, "BmxTableSetRecNo", "T1 i32:2", "r32"},
    {3025, "BmxTableGetFieldSpec", "T1 i16:2", "r16 Blk>3:#568"},
    {3027, "BmxTableAppendWithIDInfo", "T1 A8:2", "r16"},
    {3028, "BmxTableAppendLinked", "T1 T2", "r16"},
    {3030, "BmxTableRecalc", "T1", "r16"},
    {3031, "BmxTableClearRange", "T1", "r16"},
    {3032, "BmxTableClone", "T1", "r16T"},
    {3033, "BmxTableCompareBookmarks", "T1 A8:2 i32:3 i32:4", "r16"},
    {3034, "BmxTableSetMarks", "T1 Arr32:2:3", "r16"},
    {3035, "BmxTableSetRange", "T1 i32:12 Raw:2:12 Raw:3:12", "r16"},
    {3037, "BmxTableSetWordFilter", "T1 A8:2 A16:3 i16:4", "r16"},
    {3038, "BmxTableGetMarks", "T1", "r32 Arr32>2"},
    {3039, "BmxTableGetMaxStrLen", "T1 u16:2", "r16"},
    {3040, "BmxTableLock", "T1 i16:2 i16:3", "r16"},
    {3041, "BmxTableGotoAutoNo", "T1 i32:2", "r32"},
    {3042, "BmxTableGotoMark", "T1 i32:2 flag:3", "r32"},
    {3043, "BmxTableExportToBmx", "T1 A8:2 Arr16:3:12 A8:4", "r32"},
    {3044, "BmxTableGetStr", "T1 A8:2 i16:4", "r16 A8>3:4"},
    {3045, "BmxTableGetFieldName", "T1 i16:2 i16:4", "r16 A8>3:4"},
    {3046, "BmxTableGetBaseField", "T1 i16:2 i16:4 E i16:6 E", "r16 A8>3:4 A8>5:6"},
    {3047, "BmxTableSetStr", "T1 A8:2 A8:3", "r16"},
    {3048, "BmxTableSetStrW", "T1 A8:2 A16:3", "r16"},
    {3049, "BmxTableDeleteMarkedRecs", "T1 flag:3", "r16"},
    {3050, "BmxTableSetAccess", "T1 A8:2 flag:3", "r16"},
    {3052, "BmxTableGetRltnHdl", "T1", "r16R"},
    {3053, "BmxTableGetIdInfo", "T1 i16:3", "r16 A8>2:3"},
    {3055, "BmxTableCheckReplacement", "T1 A8:2", "r16"},
    {3056, "BmxTableReplace", "T1 A8:2 A8:3 flag:5", "r32"},
    {3057, "BmxTableGetNumMarks", "T1", "r32"},
    {3058, "BmxTableLocateRec1", "T1 A8:2 A16:3 Blk:4:#1", "r32 Blk>4:#1"},
    {3059, "BmxTableLocateRec2", "T1 A8:2 i32:12 Raw:3:12 flagp:4", "r32 bool>4"},
    {3061, "BmxTableToggleMark", "T1", "r16"},
    {3062, "BmxTableUnlock", "T1 i16:2", "r16"},
    {3063, "BmxTableUnmark", "T1", "r16"},
    {3064, "BmxTableGetRltnName", "T1 i16:3 flag:4", "r16 A8>2:3"},
    {3065, "BmxTableIsMarked", "T1 i32:2", "r16"},
    {3066, "BmxTableGetFieldNo", "T1 A8:2", "r16"},
    {3067, "BmxTableCreateRelTable", "T1 i32:12 Raw:2:12 A8:3", "r16T"},
    {3068, "BmxTableCreateLinkedTable", "T1 R2 i16:3 A8:4 A8:5", "r16T"},
    {3069, "BmxTableTokenize", "T1 A16:3 i32:4", "r16 Blk>2:4"},
    {3070, "BmxTableChangeRelEntry", "T1 i32:2 i32:3 i32:4", "r16"},
    {3071, "BmxTableMarkDoubles", "T1", "r32"},
    {3072, "BmxTableMarkFullText", "T1 Blk:2:#1114 flag:3", "r32"},
    {3073, "BmxTableLink", "T1 T2 i32:3 Z8:4 Z8:5", "r16T"},
    {3074, "BmxTableSetNextRecordId", "T1 i16:2 i32:3", "r16"},
    {3075, "BmxTableAppendDuplicate", "T1", "r16"},
    {3079, "BmxTableIsDirty", "T1", "r16"},
    {3086, "BmxTableGetRecord", "T1 i32:3", "r16 Blk>2:3"},
    {3088, "BmxTableSetRecord", "T1 i32:3 Raw:2:3", "r16"},
    {3089, "BmxTableEmpty", "T1", "r16"},
    {3090, "BmxTableGetEnumValue", "T1 i16:2 Len1:3 A8:3", "r16"},
    {3094, "BmxTableGetDataType", "T1 i16:2", "r16"},
    {3096, "BmxTableSetAutoNo", "T1 i16:2", "r16"},
    {3099, "BmxTableSetFilter", "T1 A16:2 i16:3", "r16"},
    {3100, "BmxTableActivateFilter", "T1 flag:2", "r16"},
    {3108, "BmxTableSetIndex", "T1 A8:2", "r16"},
    {3109, "BmxTableSetSqlFilter", "T1 A16:2 i16:3", "r16"},
    {3111, "BmxTableSetSequenceNo", "T1 i32:2", "r32"},
    {3112, "BmxTableSortMarkedRecs", "T1 A8:2", "r16"},
    {3115, "BmxTableGetRltnVersion", "T1", "r16"},
    {3116, "BmxTableGetLinkInfo1", "T1 A16:2 i32:3 i16:5", "r16 A16>4:5"},
    {3117, "BmxTableRefresh", "T1 flag:2", "r16"},
    {3500, "BmxTableInitGetBlob", "T1 i16:2 i32:3", "r32 i16>4"},
    {3501, "blob chunk", "T1 i32:2 i32:3", "r16 Bytes>4:3"},
    {3502, "end of blob reading", "T1", "r16"},
    {3503, "BmxTableInitSetBlob", "T1 i16:2 i32:3", "r16"},
    {3504, "BmxTableSetBlobChunk", "T1 i32:2 Blk:4:3", "r16"},
    {3505, "end of blob writing", "T1", "r16"},
    {30054, "BmxTableGetAutoNo", "T1", "r32"},
    // Statements (their handles travel as tables do).
    {4000, "BmxStmtGetErrorPos", "T1", "r16 i32>2 i32>3"},
    {4001, "BmxStmtIsPrepared", "T1", "r16"},
    {4002, "BmxStmtSetCompat", "T1 i16:2", "r16"},
    {4003, "BmxStmtUnprepare", "T1", "r16"},
    {4004, "BmxStmtSetSQLText", "T1 A16:2", "r16"},
    {4005, "BmxStmtAddParam", "T1 A8:2 i16:3", "r16"},
    {4006, "BmxStmtSetParam", "T1 A8:2 A16:3 i32:4", "r16"},
    {4007, "BmxStmtPrepare", "T1 i16:2", "r16"},
    {4008, "BmxStmtExecute", "T1", "r32"},
    {4009, "BmxStmtCreateResultTableHdl", "T1", "r16T"},
    {4010, "BmxStmtDelete", "T1", "r16"},
    {4011, "BmxStmtClearParams", "T1", "r16"},
};

// One token: its kind, the argument it names and an optional second and
// third number (#constants are marked).
struct TToken {
  // A view into the row's text, so that text must outlive the token. Output kinds keep their ">",
  // which is how "A8>" in a reply differs from "A8" in a request.
  std::string_view Kind;
  // Index into TRemoteArgs. It stays 0 for tokens that name no argument, such as "S", "E" and the
  // results.
  int Arg = 0;
  // The length or count that goes with the argument: the number itself when SecondConst is set,
  // otherwise the index of the argument that holds it. 0 when the token has no second number.
  int Second = 0;
  bool SecondConst = false;
  bool SecondResult = false;  // r<n>: at most the result as well
  // Used by "Recs" as the size of one record on the wire, which also selects its codec.
  int Third = 0;
  // Set on reply fields that are left out of the message when their bound is 0 or less. Writer and
  // reader must skip under the same condition, or every later field would be read from the wrong
  // place.
  bool WhenPositive = false;  // trailing ?
};

// Reads one number of a token with its optional mark: "#568" gives 568 with constant set, "r3"
// gives 3 with result set, "4" gives 4 with neither. Characters other than digits are passed over
// and an empty text gives 0.
int ParseNumber(std::string_view text, bool& constant, bool& result) {
  constant = false;
  result = false;
  if (!text.empty() && text[0] == '#') {
    constant = true;
    text.remove_prefix(1);
  } else if (!text.empty() && text[0] == 'r') {
    result = true;
    text.remove_prefix(1);
  }
  int n = 0;
  for (const char c : text)
    if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
  return n;
}

// Splits a row's text at blanks and each word at ":" or ">". "Recs:5:4:#568" becomes Kind "Recs",
// Arg 5, Second 4, Third 568; "A8>2:3?" becomes Kind "A8>", Arg 2, Second 3 with WhenPositive set.
std::vector<TToken> ParseTokens(std::string_view spec) {
  std::vector<TToken> tokens;
  std::size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && spec[i] == ' ') ++i;
    std::size_t end = spec.find(' ', i);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view word = spec.substr(i, end - i);
    i = end;
    // Blanks at the end of the text leave an empty word here; without this test word.back() would
    // be called on it.
    if (word.empty()) continue;
    TToken t;
    if (word.back() == '?') {
      t.WhenPositive = true;
      word.remove_suffix(1);
    }
    // Handles: S, R<n>, T<n>.
    if (word == "S" || word == "E" || word.rfind("r16", 0) == 0 || word == "r32") {
      // The whole word is the kind, so "r16", "r16R" and "r16T" stay distinct although one prefix
      // test catches them all.
      t.Kind = word;
      tokens.push_back(t);
      continue;
    }
    // The digit test keeps "Raw:2:12" and "Recs:5:4:#568" out of this branch, since they begin
    // with R as well.
    if ((word[0] == 'R' || word[0] == 'T') && word.size() > 1 && word[1] >= '0' && word[1] <= '9') {
      t.Kind = word.substr(0, 1);
      t.Arg = std::atoi(std::string(word.substr(1)).c_str());
      tokens.push_back(t);
      continue;
    }
    std::size_t sep = word.find_first_of(":>");
    // A ":" is cut off but a ">" is kept: "i16:3" has the kind "i16", "i16>4" the kind "i16>".
    t.Kind = word.substr(0, sep == std::string_view::npos ? word.size() : sep + (word[sep] == '>' ? 1 : 0));
    std::string_view rest = sep == std::string_view::npos ? std::string_view() : word.substr(sep + 1);
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // Receives the marks of the first and third numbers, which are not kept: only the second
    // number can be a constant or depend on the result.
    bool c = false, r = false;
    if (parts.size() > 0) t.Arg = ParseNumber(parts[0], c, r);
    if (parts.size() > 1) t.Second = ParseNumber(parts[1], t.SecondConst, t.SecondResult);
    if (parts.size() > 2) t.Third = ParseNumber(parts[2], c, r);
    tokens.push_back(t);
  }
  return tokens;
}

// Parsed once: the table is constant.
struct TParsedRow {
  std::vector<TToken> Request;
  std::vector<TToken> Reply;
};

// Finds the parsed form by the row's position in kRows. The argument must therefore be an element
// of that table itself, as CommandRows and FindCommandRow hand out; a copy of a row would give a
// meaningless index. The parsing happens on the first call, in the initialisation of a local
// static, which C++ carries out once even when several threads arrive together.
const TParsedRow& Parsed(const TCommandRow& row) {
  static const std::vector<TParsedRow> parsed = [] {
    std::vector<TParsedRow> all;
    all.reserve(kRows.size());
    for (const TCommandRow& r : kRows) all.push_back({ParseTokens(r.Request), ParseTokens(r.Reply)});
    return all;
  }();
  return parsed[std::size_t(&row - kRows.data())];
}

// Resolves a token's second number: with constant set n is the length itself, otherwise the value
// of argument n.
int64_t Number(const TRemoteArgs& args, int n, bool constant) { return constant ? n : args[std::size_t(n)].Value; }

// A text up to its zero; with `units` above 0, exactly that many code units,
// zeros among them (a blob parameter's bytes).
std::u16string WideOf(const void* p, int64_t units = 0) {
  if (!p) return {};
  if (units > 0) {
    std::u16string s(std::size_t(units), u'\0');
    // The buffer must hold all the units asked for; the copy does not stop at a zero, so binary
    // content comes through whole.
    std::memcpy(s.data(), p, std::size_t(units) * sizeof(char16_t));
    return s;
  }
  const auto* w = static_cast<const uint16_t*>(p);
  std::u16string s;
  while (*w) s.push_back(char16_t(*w++));
  return s;
}

// Replaces a null pointer by an empty text, so that the callers can take its length or write it
// without a test of their own.
const char* TextOf(const void* p) { return p ? static_cast<const char*>(p) : ""; }

// A count that the server takes from a hostile request: bounded so that a
// few bytes cannot make it allocate without end.
// The interface record a token with a constant size carries; nullptr for
// plain bytes. Records travel field by field (bmxremrecords.h).
const TRecordCodec* RecordOf(const TToken& t, int size) { return t.SecondConst ? FindRecordCodec(std::size_t(size)) : nullptr; }

// Clamps n to 0..limit, so a negative count becomes 0 and, with a limit of 4096, a count of 5000
// becomes 4096. The default limit is 16,777,216.
int32_t Bounded(int64_t n, int64_t limit = 1 << 24) { return int32_t(std::clamp<int64_t>(n, 0, limit)); }

// How many units an output buffer of the server holds: what the request
// asks for (or a fixed bound when it does not say), never more than the
// largest message the socket carries.
int64_t OutputBound(const TServerCall& call, const TToken& t) {
  // A constant size comes from the table and not from the peer, so it needs no clamping.
  if (t.SecondConst) return t.Second;
  // Sent has bit n set when the request brought a value for argument n. A token without a second
  // number looks at bit 0, which no row's request sets, and so gets the fixed bound.
  const bool sent = ((call.Sent >> t.Second) & 1) != 0;
  // At most 1,048,576 units, whichever of the two sources the number comes from.
  return Bounded(sent ? call.Args[std::size_t(t.Second)].Value : UnboundedOutput, 1 << 20);
}

}  // namespace

auto CommandRows() -> const std::vector<TCommandRow>& { return kRows; }

// Searches the table from its start and returns nullptr for a code it does not hold. The pointer
// leads into kRows, as Parsed requires.
auto FindCommandRow(uint16_t code) -> const TCommandRow* {
  for (const TCommandRow& r : kRows)
    if (r.Code == code) return &r;
  return nullptr;
}

// Strips the session part a client handle carries: 775 (3 * 256 + 7) becomes 7.
int16_t ServerHandle(int16_t h) { return int16_t(h % 256); }
// Relation handles count sessions from 0 where table handles count them from 1. With server
// session 1, the client's 517 (2 * 256 + 5, client session 3) becomes 0 * 256 + 5 = 5.
int16_t ServerRltnHdl(int16_t serverSession, int16_t h) { return int16_t((serverSession - 1) * 256 + h % 256); }
// Puts the client's session into a handle from the server: session 3 and handle 7 give 775, which
// ServerHandle turns back into 7. Values of 0 or below are passed on as they are, so a failed call
// is not made to look like a handle.
int16_t ClientHandle(int16_t clientSession, int16_t h) {
  return h > 0 ? int16_t(clientSession * 256 + h % 256) : h;
}
// The counterpart of ServerRltnHdl: client session 3 and handle 5 give 2 * 256 + 5 = 517. Here
// too, 0 and negative results stay unchanged.
int16_t ClientRltnHdl(int16_t clientSession, int16_t h) {
  return h > 0 ? int16_t((clientSession - 1) * 256 + h % 256) : h;
}

// --- Client ------------------------------------------------------------------------------------

void EncodeRequest(TBmxFormatter& f, const TCommandRow& row, const TRemoteArgs& given, int16_t serverSession) {
  // A buffer the caller did not give travels as no bytes at all (its count
  // 0), so that the server's function sees no buffer either and never a
  // record of zeros in its place.
  TRemoteArgs args = given;
  // This needs a pass of its own, before anything is written, because a "Raw" count travels ahead
  // of its bytes. In "i32:12 Raw:2:12 Raw:3:12" both buffers share argument 12, so one missing
  // buffer empties both. The change is made in the local copy; the caller's arguments keep their
  // values.
  for (const TToken& t : Parsed(row).Request)
    if (t.Kind == "Raw" && !args[std::size_t(t.Arg)].Pointer && !t.SecondConst) args[std::size_t(t.Second)].Value = 0;
  for (const TToken& t : Parsed(row).Request) {
    const TRemoteArg& a = args[std::size_t(t.Arg)];
    const std::string_view k = t.Kind;
    // The session written is the server's, whatever the caller passed. "E" goes out as a zero that
    // DecodeRequest reads as a text and drops. "A16" takes the argument's Value as an exact number
    // of units, so callers must leave it at 0 for a text that ends at its zero.
    if (k == "S") f.WriteInt16(serverSession);
    else if (k == "E") f.WriteInt32(0);
    else if (k == "R") f.WriteInt16(ServerRltnHdl(serverSession, int16_t(a.Value)));
    else if (k == "T") f.WriteInt16(ServerHandle(int16_t(a.Value)));
    else if (k == "i16") f.WriteInt16(int16_t(a.Value));
    else if (k == "u16") f.WriteWord(uint16_t(a.Value));
    else if (k == "flag") f.WriteWord(a.Value != 0 ? 1 : 0);
    else if (k == "flagp") f.WriteWord(a.Pointer && *static_cast<const uint8_t*>(a.Pointer) != 0 ? 1 : 0);
    else if (k == "i32") f.WriteInt32(int32_t(a.Value));
    else if (k == "A8") f.WriteLPAnsiString(TextOf(a.Pointer));
    else if (k == "A16") f.WriteLPWideString(WideOf(a.Pointer, a.Value));
    else if (k == "Z8") f.WritePAnsiChar(TextOf(a.Pointer));
    else if (k == "db") f.WriteLPAnsiString(ExtractDatabase(TextOf(a.Pointer)));
    else if (k == "Len1") f.WriteInt16(int16_t(std::strlen(TextOf(a.Pointer)) + 1));
    else if (k == "Blk" || k == "Raw") {
      int32_t n = int32_t(Number(args, t.Second, t.SecondConst));
      // A missing buffer and a negative length both travel as an empty block.
      if (n < 0 || !a.Pointer) n = 0;
      // Only a "Blk" with a constant size can be a record with a codec. "Raw" and blocks of
      // variable length go out byte for byte.
      const TRecordCodec* rec = k == "Blk" && n > 0 ? RecordOf(t, t.Second) : nullptr;
      if (rec) {
        // The record is converted into a scratch buffer first, since its layout in memory need not
        // match the wire. The n bytes are then taken from that buffer, so WireSize must not be
        // smaller than the constant in the row.
        std::vector<uint8_t> wire(rec->WireSize);
        rec->Write(a.Pointer, wire.data());
        f.WriteLPData(wire.data(), n);
      } else if (k == "Blk") f.WriteLPData(a.Pointer, n);
      else f.WriteData(a.Pointer, std::size_t(n));
    } else if (k == "Recs") {
      // The count itself has already been written by the token in front, as in "i16:4
      // Recs:5:4:#568"; this token writes just the records.
      const int32_t n = int32_t(std::max<int64_t>(0, args[std::size_t(t.Second)].Value));
      const auto* p = static_cast<const uint8_t*>(a.Pointer);
      const TRecordCodec* rec = FindRecordCodec(std::size_t(t.Third));
      if (!rec) throw platform::Exception("Unknown record");
      // Each record is a block of its own; without records, empty blocks.
      std::vector<uint8_t> wire(rec->WireSize);
      for (int32_t i = 0; i < n; ++i) {
        // Steps through memory by rec->Size, while the block on the wire has the table's size.
        // Both sizes are needed because the two layouts can differ. Even without records n blocks
        // are written, since the server reads as many as the count says.
        if (p) rec->Write(p + std::size_t(i) * rec->Size, wire.data());
        f.WriteLPData(wire.data(), p ? t.Third : 0);
      }
    } else if (k == "Arr16" || k == "ArrT" || k == "Arr32") {
      // Unlike "Recs", an array carries its own count, so a null pointer can simply be sent as 0
      // entries.
      int32_t n = a.Pointer ? int32_t(std::max<int64_t>(0, args[std::size_t(t.Second)].Value)) : 0;
      f.WriteInt32(n);
      for (int32_t i = 0; i < n; ++i) {
        if (k == "Arr32") {
          int32_t v;
          // Copied with memcpy because the caller's pointer is untyped and need not be aligned for
          // the entry type.
          std::memcpy(&v, static_cast<const uint8_t*>(a.Pointer) + 4 * std::size_t(i), 4);
          f.WriteInt32(v);
          continue;
        }
        int16_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(a.Pointer) + 2 * std::size_t(i), 2);
        // "ArrT" holds table handles, which need the same renumbering as a single "T"; "Arr16"
        // entries are plain numbers and stay unchanged.
        f.WriteInt16(k == "ArrT" ? ServerHandle(v) : v);
      }
    } else {
      // Skipping an unknown kind would let the server read the following fields in the wrong
      // place. Fields written before this point remain in the formatter.
      throw platform::Exception("Unknown request field");
    }
  }
}

// Reads the reply in the order of the row and returns the call's result, with handles already in
// the client's numbering. With store false the fields are still read in full but the caller's
// buffers stay untouched. args must be the arguments of the request, since their values hold the
// buffer sizes.
int32_t DecodeReply(TBmxFormatter& f, const TCommandRow& row, TRemoteArgs& args, int16_t clientSession, bool store) {
  // Later fields use this value ("r3" bounds and "Arr32>"), which works because each reply in the
  // table starts with its result.
  int32_t result = 0;
  for (const TToken& t : Parsed(row).Reply) {
    const std::string_view k = t.Kind;
    // Null when nothing is to be stored or the caller gave no buffer for this argument.
    void* out = store ? args[std::size_t(t.Arg)].Pointer : nullptr;
    int64_t max = t.SecondConst ? t.Second : args[std::size_t(t.Second)].Value;
    // For "A16>2:r3" with a buffer of 100 and a result of 7 the limit is 7. With a result of -5
    // the minimum is -5, which the clamp below raises to 0.
    if (t.SecondResult) max = std::min<int64_t>(max, result);
    max = std::clamp<int64_t>(max, 0, INT32_MAX);
    // A field marked WhenPositive is passed over without reading when its limit is 0, because
    // EncodeReply wrote nothing for it under the same condition.
    if (k == "r16") result = f.ReadInt16();
    else if (k == "r32") result = f.ReadInt32();
    else if (k == "r16R") result = ClientRltnHdl(clientSession, f.ReadInt16());
    else if (k == "r16T") result = ClientHandle(clientSession, f.ReadInt16());
    else if (t.WhenPositive && max <= 0) continue;
    else if (k == "A8>") f.ReadLPAnsiString(static_cast<char*>(out), int32_t(max));
    else if (k == "A16>") f.ReadLPWideString(static_cast<char16_t*>(out), int32_t(max));
    else if (k == "Blk>") {
      const TRecordCodec* rec = out ? RecordOf(t, t.Second) : nullptr;
      if (rec) {
        // A shorter block leaves the rest of the record as it was.
        std::vector<uint8_t> wire(rec->WireSize);
        // Filling the wire image from the caller's record first is what preserves the fields a
        // shorter block does not reach. The record must therefore hold readable contents before
        // the call, not just space.
        rec->Write(out, wire.data());
        f.ReadLPData(wire.data(), int32_t(std::min<int64_t>(max, int64_t(wire.size()))));
        rec->Read(wire.data(), out);
      } else {
        f.ReadLPData(out, int32_t(max));
      }
    } else if (k == "Bytes>") f.ReadData(out, int32_t(max));
    else if (k == "i16>") {
      // The value is read before the pointer is tested, so a missing buffer does not shift the
      // fields behind it.
      const int16_t v = f.ReadInt16();
      if (out) std::memcpy(out, &v, 2);
    } else if (k == "i32>") {
      const int32_t v = f.ReadInt32();
      if (out) std::memcpy(out, &v, 4);
    } else if (k == "bool>") {
      const uint16_t v = f.ReadWord();
      // Exactly 1 counts as true; any other word stores 0.
      if (out) *static_cast<uint8_t*>(out) = v == 1 ? 1 : 0;
    } else if (k == "Arr32>") {
      // Never more entries than the result counts: the caller made room
      // for the marks it was told of.
      const int32_t n = f.ReadInt32();
      // Each entry takes four bytes, so a count above a quarter of the remaining bytes cannot be
      // genuine. Dividing the remainder avoids the overflow that multiplying the count could
      // bring.
      if (n < 0 || std::size_t(n) > f.Remaining() / 4) throw platform::Exception("Cannot read");
      for (int32_t i = 0; i < n; ++i) {
        const int32_t v = f.ReadInt32();
        // Entries beyond the result are still read but dropped. With a result of 3 and 5 entries
        // sent, the first 3 are stored.
        if (out && i < result) std::memcpy(static_cast<uint8_t*>(out) + 4 * std::size_t(i), &v, 4);
      }
    } else {
      throw platform::Exception("Unknown reply field");
    }
  }
  return result;
}

// --- Server ------------------------------------------------------------------------------------

void DecodeRequest(TBmxFormatter& f, const TCommandRow& row, TServerCall& call) {
  // Arguments are filled in place and their pointers lead into the call's storage, so they are
  // valid for as long as the call object lives.
  TRemoteArgs& args = call.Args;
  auto set = [&](int n, int64_t v) {
    args[std::size_t(n)].Value = v;
    // Records that the client supplied this number. OutputBound relies on it to tell a size that
    // was asked for from one that was never sent.
    call.Sent |= 1u << n;
  };
  // Allocates a zeroed buffer owned by the call, two bytes longer than asked, so that a narrow or
  // wide text filling it completely still ends in a zero.
  auto bytes = [&](std::size_t n) -> std::vector<uint8_t>& { return call.Storage.emplace_back(n + 2, 0); };
  for (const TToken& t : Parsed(row).Request) {
    const std::string_view k = t.Kind;
    // Pointers set from this loop are kept while more texts are stored. TextStorage and
    // WideStorage must therefore leave their elements in place when they grow, as a short
    // std::string holds its characters inside itself.
    TRemoteArg& a = args[std::size_t(t.Arg)];
    // Handles are taken as they arrive, because the client has already renumbered them. "E" and
    // "Len1" are read just to move past them.
    if (k == "S") set(1, f.ReadInt16());  // the session is always a1
    else if (k == "E") f.ReadAnsiString();
    else if (k == "R" || k == "T" || k == "i16") set(t.Arg, f.ReadInt16());
    else if (k == "u16" || k == "flag") set(t.Arg, f.ReadWord());
    else if (k == "flagp") {
      auto& b = bytes(1);
      b[0] = f.ReadWord() == 1 ? 1 : 0;
      a.Pointer = b.data();
    } else if (k == "i32") set(t.Arg, f.ReadInt32());
    else if (k == "Len1") (void)f.ReadInt16();
    else if (k == "A8" || k == "db") a.Pointer = call.TextStorage.emplace_back(f.ReadAnsiString()).data();
    else if (k == "Z8") a.Pointer = call.TextStorage.emplace_back(f.GetPAnsiChar()).data();
    else if (k == "A16") a.Pointer = call.WideStorage.emplace_back(f.ReadWideString()).data();
    else if (k == "Blk") {
      const int32_t n = f.ReadInt32();
      // Tested before anything is allocated, so that a length the message cannot back costs no
      // memory.
      if (n < 0 || std::size_t(n) > f.Remaining()) throw platform::Exception("Cannot read");
      // At least the record's size: a shorter block is padded with zeros.
      const int64_t want = t.SecondConst ? t.Second : n;
      const TRecordCodec* rec = RecordOf(t, t.Second);
      if (rec) {
        // With a size of 268 and a block of 200 bytes the buffer has 268, the last 68 of them
        // zero. A longer block gets a buffer of its own length, so it is read completely and the
        // next field starts where it should.
        std::vector<uint8_t> wire(std::size_t(std::max<int64_t>(want, n)));
        f.ReadData(wire.data(), n);
        a.Pointer = nullptr;  // none given, none passed on
        if (n > 0) {
          // Create sets up the record in the call's storage before Read fills it from the wire
          // image.
          a.Pointer = rec->Create(bytes(rec->Size).data());
          rec->Read(wire.data(), a.Pointer);
        }
      } else {
        auto& b = bytes(std::size_t(std::max<int64_t>(want, n)));
        f.ReadData(b.data(), n);
        a.Pointer = n > 0 ? b.data() : nullptr;  // none given, none passed on
      }
      // A block of variable length brings its own count: for "Blk:4:3" argument 3 becomes the
      // number of bytes received.
      if (!t.SecondConst) set(t.Second, n);
    } else if (k == "Raw") {
      // The count came with an earlier token, so a row must list it in front of the "Raw" that
      // uses it. A negative count becomes 0 and leads to a null pointer below.
      const int32_t n = Bounded(args[std::size_t(t.Second)].Value);
      if (std::size_t(n) > f.Remaining()) throw platform::Exception("Cannot read");
      auto& b = bytes(std::size_t(n));
      f.ReadData(b.data(), n);
      a.Pointer = n > 0 ? b.data() : nullptr;
    } else if (k == "Recs") {
      // At most 4096 records are accepted for one list.
      const int32_t n = Bounded(args[std::size_t(t.Second)].Value, 4096);
      // Each record brings at least its length.
      if (std::size_t(n) > f.Remaining() / 4) throw platform::Exception("Cannot read");
      const TRecordCodec* rec = FindRecordCodec(std::size_t(t.Third));
      if (!rec) throw platform::Exception("Unknown record");
      // Sized by the record's layout in memory, not on the wire. Even for a count of 0 the pointer
      // set below is not null, because of the two spare bytes.
      auto& b = bytes(std::size_t(n) * rec->Size);
      std::vector<uint8_t> wire(rec->WireSize);
      for (int32_t i = 0; i < n; ++i) {
        std::fill(wire.begin(), wire.end(), uint8_t(0));  // a shorter record ends in zeros
        f.ReadLPData(wire.data(), t.Third);
        // Record i is set up at i * rec->Size, the same spacing EncodeRequest uses to step through
        // the client's array.
        rec->Read(wire.data(), rec->Create(b.data() + std::size_t(i) * rec->Size));
      }
      a.Pointer = b.data();
    } else if (k == "Arr16" || k == "ArrT" || k == "Arr32") {
      const int32_t n = f.ReadInt32();
      const std::size_t unit = k == "Arr32" ? 4 : 2;
      // Checked by division for the unit at hand: with 10 bytes left, up to 5 two-byte entries or
      // 2 four-byte entries pass.
      if (n < 0 || std::size_t(n) > f.Remaining() / unit) throw platform::Exception("Cannot read");
      auto& b = bytes(std::size_t(n) * unit);
      // Entries of "ArrT" need no conversion here, as the client has sent them as server handles.
      f.ReadData(b.data(), int32_t(std::size_t(n) * unit));
      a.Pointer = n > 0 ? b.data() : nullptr;
      set(t.Second, n);
    } else {
      throw platform::Exception("Unknown request field");
    }
  }
  // A parameter's value is read to the size its kind gives when its
  // parameter is a blob (BmxStmtSetParam): a value shorter than that size
  // would be read past its end, so it is a short request whatever the
  // parameter.
  if (row.Code == 4006 && args[4].Value > 0 && !call.WideStorage.empty() &&
      int64_t(call.WideStorage.back().size()) < (args[4].Value + 1) / 2)
    throw platform::Exception("Cannot read");
  // The output buffers, as large as the request allows (or a fixed bound
  // when it does not say).
  for (const TToken& t : Parsed(row).Reply) {
    const std::string_view k = t.Kind;
    // Results are written from the function's return value and need no buffer. The kinds of output
    // fields begin with other letters.
    if (k.rfind("r", 0) == 0) continue;
    const int64_t max = OutputBound(call, t);
    // The function is told the bound the buffer was made for.
    if (!t.SecondConst && t.Second > 0) {
      int64_t& told = args[std::size_t(t.Second)].Value;
      // A client asking for 2,000,000 characters is cut to 1,048,576, and a size that was not sent
      // becomes the fixed bound. Without this the function would work with a size its buffer does
      // not have.
      if (((call.Sent >> t.Second) & 1) == 0 || told > max) told = max;
    }
    // Enough for the single values "i16>", "i32>" and "bool>".
    std::size_t size = 8;
    // One more than the bound leaves room for a closing zero; the wide case counts in units, so a
    // bound of 10 gives 22 bytes.
    if (k == "A8>" || k == "Blk>" || k == "Bytes>") size = std::size_t(max) + 1;
    else if (k == "A16>") size = 2 * (std::size_t(max) + 1);
    else if (k == "Arr32>") size = 4 * std::size_t(UnboundedOutput);
    const TRecordCodec* rec = k == "Blk>" ? RecordOf(t, t.Second) : nullptr;
    // The buffer is as large as the greater of the wire and memory layouts, and the record is set
    // up in it before the function sees it.
    if (rec) args[std::size_t(t.Arg)].Pointer = rec->Create(bytes(std::max(size, rec->Size)).data());
    else args[std::size_t(t.Arg)].Pointer = bytes(size).data();
  }
}

// Writes the reply from the buffers DecodeRequest prepared, after the function has filled them.
// Handles in the result go out in the server's numbering; DecodeReply converts them.
void EncodeReply(TBmxFormatter& f, const TCommandRow& row, TServerCall& call, int32_t result) {
  const TRemoteArgs& args = call.Args;
  for (const TToken& t : Parsed(row).Reply) {
    const std::string_view k = t.Kind;
    const void* p = args[std::size_t(t.Arg)].Pointer;
    // Yields the bound the buffer was allocated with: lowering the argument to that bound does not
    // alter the outcome, and a size that was not sent still has no bit in Sent. The size arguments
    // must not be changed between the two steps.
    const int64_t max = OutputBound(call, t);
    if (k == "r16" || k == "r16R" || k == "r16T") f.WriteInt16(int16_t(result));
    else if (k == "r32") f.WriteInt32(result);
    else if (t.WhenPositive && max <= 0) continue;
    else if (k == "A8>") {
      const auto* text = static_cast<const char*>(p);
      // The search for the closing zero ends at the bound, so a text that fills its buffer
      // completely is sent without reading past it.
      f.WriteLPAnsiString(std::string_view(text, strnlen(text, std::size_t(max))));
    }
    else if (k == "A16>") {
      std::u16string w;
      const auto* u = static_cast<const uint8_t*>(p);
      for (int64_t i = 0; i < max; ++i) {
        // Put together from single bytes, low byte first, so neither alignment nor the host's byte
        // order matters: the bytes 41 00 give "A".
        const char16_t c = char16_t(u[2 * i] | (u[2 * i + 1] << 8));
        if (c == 0) break;
        w.push_back(c);
      }
      f.WriteLPWideString(w);
    } else if (k == "Blk>") {
      const TRecordCodec* rec = RecordOf(t, t.Second);
      if (rec) {
        std::vector<uint8_t> wire(rec->WireSize);
        rec->Write(p, wire.data());
        // The complete wire image is sent, whatever the function's result.
        f.WriteLPData(wire.data(), int32_t(wire.size()));
      } else {
        f.WriteLPData(p, int32_t(max));
      }
    } else if (k == "Bytes>") {
      if (result >= 0) f.WriteData(p, std::size_t(max));  // a failed chunk carries no data
    }
    else if (k == "i16>") f.WriteData(p, 2);
    else if (k == "i32>") f.WriteData(p, 4);
    else if (k == "bool>") f.WriteWord(*static_cast<const uint8_t*>(p) != 0 ? 1 : 0);
    else if (k == "Arr32>") {
      // A negative result sends a count of 0. The upper limit is the number of entries
      // DecodeRequest made room for, so both places have to use the same constant.
      const int32_t n = std::clamp<int32_t>(result, 0, UnboundedOutput);
      f.WriteInt32(n);
      f.WriteData(p, 4 * std::size_t(n));
    }
  }
}

}  // namespace brenmox::bmxremote
