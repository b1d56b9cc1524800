// The frame of the engine interface: result messages, global functions,
// handle classification and dispatch, texts copied out.

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxengspecs.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxcursor.h"

namespace brenmox::testing {
namespace {

using namespace brenmox::bmxeng;

// A session of another kind than the local one: what a remote session is
// to the dispatch.
class TOtherSession : public TBmxSession {
public:
  bool GetIsOpen() override { return true; }
  int16_t Initialize(int16_t) override { return 0; }
  void Uninitialize() override {}
};

// Goes past BmxCreateSession and puts the session straight into the engine's list. The handle is
// therefore not noted in Sessions, and a caller has to push it there itself.
int16_t AddOtherSession() {
  std::unique_ptr<TBmxSession> session = std::make_unique<TOtherSession>();
  return int16_t(SessionList().AddSession(session));
}

TEST(EngineMessages, TableHasItsRowsInOrder) {
  const auto& rows = bmxresult::ResultMessages;
  ASSERT_EQ(rows.size(), 65u);
  // The rows are not sorted by code: 1 stands before 0, and -205 closes the table. A change that
  // sorts them breaks this test.
  EXPECT_EQ(rows.front().Code, 1);
  EXPECT_EQ(rows[1].Code, 0);
  EXPECT_EQ(rows.back().Code, -205);
  std::set<int16_t> codes;
  for (const auto& row : rows) {
    EXPECT_FALSE(row.Message.empty()) << row.Code;
    EXPECT_LE(row.Message.size(), 255u);
    // insert().second is false when the code is already in the set, so a code with two rows is
    // named in the failure.
    EXPECT_TRUE(codes.insert(row.Code).second) << "twice: " << row.Code;
  }
  // -103 is a result code without a row. The next test relies on that gap when it expects "Unknown
  // error" for it.
  EXPECT_EQ(codes.count(-103), 0u);
  // The cursor's codes are rows of the table.
  for (int16_t code : {bmxcur::InvalidExpression, bmxcur::NoIndex, bmxcur::TableLocked, bmxcur::ReadError})
    EXPECT_EQ(codes.count(code), 1u) << code;
}

TEST(EngineMessages, MessagesAreCopiedWithTheirLimit) {
  // Max counts characters without the terminator: -105 with Max 5 gives "The s", which takes six
  // bytes of the buffer. A code without a row gives "Unknown error", and code 1 gives that text
  // too.
  struct TCase {
    int16_t Code;
    int16_t Max;
    const char* Expected;
  } cases[] = {
      {-103, 200, "Unknown error"},
      {-105, 5, "The s"},
      {-105, 0, ""},
      {-17, 200, "Invalid relation handle"},
      {0, 200, "No error"},
      {1, 200, "Unknown error"},
      {-300, 200, "Unknown error"},
      {-59, 200, "The SQL command has an error at row %d, column %d"},
  };
  for (const TCase& c : cases) {
    char buffer[256];
    // The filling shows how far a call wrote, since a byte past the terminator stays 'x' only if
    // it was left alone.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(BmxGetErrorMsg(c.Code, buffer, c.Max), 0);
    EXPECT_STREQ(buffer, c.Expected) << c.Code;
    // For "The s" the terminator is at index 5 and index 6 must still be 'x'. With Max 0 the
    // terminator is at index 0, so index 1 is looked at.
    EXPECT_EQ(buffer[std::strlen(c.Expected) + 1], 'x') << "written past the terminator";
  }
  // A negative maximum or no buffer writes nothing.
  char untouched[4] = {'a', 'b', 'c', 0};
  EXPECT_EQ(BmxGetErrorMsg(-105, untouched, -1), 0);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(BmxGetErrorMsg(-105, nullptr, 100), 0);
}

TEST(EngineGlobals, VersionLevelCipherAndScrambler) {
  EXPECT_EQ(BmxGetVersion(), 7016);
  EXPECT_EQ(BmxGetCurrentTableLevel(), 5);

  const std::string plain = "The quick brown fox jumps over the lazy dog";
  std::string text = plain;
  BmxEncrypt(text.data(), 0x12345, int32_t(text.size()));
  EXPECT_NE(text, plain);
  std::string other = plain;
  // 0x12345 and 0x2345 share the low 16 bits, 0x2345, so both keys must give the same bytes.
  BmxEncrypt(other.data(), 0x2345, int32_t(other.size()));
  EXPECT_EQ(text, other) << "only the low 16 bits of the key count";
  BmxDecrypt(text.data(), 0x12345, int32_t(text.size()));
  EXPECT_EQ(text, plain);
  // A null text and a negative length are both accepted and change nothing. The text was decrypted
  // just before, so it must still equal plain.
  BmxEncrypt(nullptr, 1, 10);
  BmxEncrypt(text.data(), 1, -5);
  EXPECT_EQ(text, plain);

  char scrambled[] = "Secret";
  BmxScrambleString(scrambled);
  EXPECT_STRNE(scrambled, "Secret");
  // Scrambling is its own inverse: the same call a second time brings the text back. It works in
  // place, so the text must be a writable array and not a literal.
  BmxScrambleString(scrambled);
  EXPECT_STREQ(scrambled, "Secret");
  BmxScrambleString(nullptr);
}

TEST(EngineGlobals, EngineArraysAndStrings) {
  void* array = nullptr;
  // The array goes in by address because the call sets the pointer: a length above 0 leaves an
  // array there, and a length of 0 frees it and leaves null.
  ASSERT_EQ(BmxSetSysArrayLength(&array, BMX_ARRAY_INT64, 3), 0);
  EXPECT_EQ(BmxGetSysArrayLength(array), 3);
  const int64_t values[3] = {7, 8, 9};
  std::memcpy(array, values, sizeof values);
  // Growing from 3 to 5 keeps the old items, so index 2 is still 9, and the new ones at 3 and 4
  // start as zero.
  ASSERT_EQ(BmxSetSysArrayLength(&array, BMX_ARRAY_INT64, 5), 0);
  EXPECT_EQ(BmxGetSysArrayLength(array), 5);
  EXPECT_EQ(static_cast<int64_t*>(array)[2], 9);
  EXPECT_EQ(static_cast<int64_t*>(array)[4], 0);
  ASSERT_EQ(BmxSetSysArrayLength(&array, BMX_ARRAY_INT64, 0), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(BmxGetSysArrayLength(array), 0);
  // The pointer is already null here. Setting length 0 on no array is a success, not an error.
  ASSERT_EQ(BmxSetSysArrayLength(&array, BMX_ARRAY_WIDESTRING, 0), 0);
  EXPECT_EQ(BmxSetSysArrayLength(nullptr, BMX_ARRAY_INT64, 1), -2);
  // Something the engine did not make has no items.
  int64_t foreign[4] = {};
  EXPECT_EQ(BmxGetSysArrayLength(foreign), 0);
  EXPECT_EQ(BmxGetSysArrayLength(nullptr), 0);

  // Texts in a text array survive a resize.
  void* texts = nullptr;
  ASSERT_EQ(BmxSetSysArrayLength(&texts, BMX_ARRAY_WIDESTRING, 2), 0);
  // A text array holds one pointer for each item. After a resize this pointer has to be taken
  // again from texts, as is done below, because the call may have changed it.
  auto** slots = static_cast<TBmxWideChar**>(texts);
  ASSERT_EQ(BmxSetSysStringValue(&slots[1], u"second"), 0);
  ASSERT_EQ(BmxSetSysArrayLength(&texts, BMX_ARRAY_WIDESTRING, 3), 0);
  slots = static_cast<TBmxWideChar**>(texts);
  EXPECT_EQ(std::u16string(slots[1]), u"second");
  EXPECT_EQ(slots[2], nullptr);
  ASSERT_EQ(BmxSetSysArrayLength(&texts, BMX_ARRAY_WIDESTRING, 0), 0);
  EXPECT_EQ(texts, nullptr);

  TBmxWideChar* text = nullptr;
  ASSERT_EQ(BmxSetSysStringValue(&text, u"abc"), 0);
  EXPECT_EQ(std::u16string(text), u"abc");
  // A null value gives an empty text and not a null pointer, so the result can still be read as a
  // string.
  ASSERT_EQ(BmxSetSysStringValue(&text, nullptr), 0);
  EXPECT_EQ(std::u16string(text), u"");
  EXPECT_EQ(BmxSetSysStringValue(nullptr, u"x"), -2);
  // The engine string goes back with the next array of texts it heads.
  void* holder = nullptr;
  ASSERT_EQ(BmxSetSysArrayLength(&holder, BMX_ARRAY_WIDESTRING, 1), 0);
  static_cast<TBmxWideChar**>(holder)[0] = text;
  BmxSetSysArrayLength(&holder, BMX_ARRAY_INT64, 0);
}

class EngineHandles : public TEngineTest {};

TEST_F(EngineHandles, InvalidHandlesGiveTheirKindsCode) {
  const int16_t session = NewSession();
  // The handles below are built around session 1 being the only one. With a second session in the
  // list, "session 2" and table 512 would no longer be absent.
  ASSERT_EQ(session, 1) << "the test expects an empty session list";
  // The calls run while the array is being filled, from top to bottom, and the loop only compares
  // the results. Session 1 exists during these calls but has no database open. An invalid session
  // is reported before an invalid relation: handles 9 and 7 give -105, while a valid session with
  // relation 7 gives -1.
  struct TCase {
    const char* What;
    int16_t Result;
    int16_t Expected;
  } cases[] = {
      {"session 0", BmxSessCloseDb(0), -105},
      {"session -1", BmxSessCloseDb(-1), -105},
      {"session 101", BmxSessCloseDb(101), -105},
      {"session 2 (none)", BmxSessCloseDb(2), -105},
      {"table 0", BmxTableDelete(0), -101},
      {"table -1", BmxTableDelete(-1), -101},
      {"table 256, session 1 local", BmxTableDelete(256), -101},
      {"table 512, session 2 absent", BmxTableDelete(512), -101},
      {"table 17 (empty entry)", BmxTableDelete(17), -101},
      {"statement 300", BmxStmtDelete(300), -104},
      {"statement 1 (beyond the list)", BmxStmtDelete(1), -104},
      {"relation 0", BmxRltnClose(0), -17},
      {"relation 25409", BmxRltnClose(25409), -17},
      {"relation 1 (closed session)", BmxRltnClose(1), -17},
      {"record count of an invalid relation", int16_t(BmxRltnRecordCount(5)), -101},
      {"primary relation, invalid relation", BmxSessSetPrimaryRltn(session, 7), -1},
      {"primary relation, invalid session", BmxSessSetPrimaryRltn(9, 7), -105},
      {"database function on a closed database", BmxSessIsSingleFile(session), -105},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Result, c.Expected) << c.What;
  // The last valid relation handle is slot 64 of session 100: 99 * 256 + 64 = 25408. 25409 is the
  // next number and belongs to no relation.
  EXPECT_EQ(ClassifyRelationHdl(25409), HdlInvalid);
  EXPECT_EQ(ClassifyRelationHdl(-5), HdlInvalid);
}

TEST_F(EngineHandles, SessionsTakeTheLowestFreeHandleUpTo100) {
  ASSERT_EQ(NewSession(), 1);
  ASSERT_EQ(NewSession(), 2);
  ASSERT_EQ(NewSession(), 3);
  EXPECT_EQ(BmxSessDelete(2), 0);
  // The test's own list has to follow the engine's, because the loop below counts Sessions to know
  // when 100 are open. It now holds 1 and 3.
  Sessions.erase(Sessions.begin() + 1);
  EXPECT_EQ(BmxSessDelete(2), -105);
  EXPECT_EQ(NewSession(), 2);
  while (Sessions.size() < 100) NewSession();
  EXPECT_EQ(Sessions.back(), 100);
  // With handles 1 to 100 taken there is no free one, and creation answers -53 instead of a
  // handle.
  EXPECT_EQ(BmxCreateSession(""), -53);
  EXPECT_EQ(ClassifySessionHdl(100), HdlLocal);
  EXPECT_EQ(ClassifySessionHdl(101), HdlInvalid);
}

TEST_F(EngineHandles, OtherSessionsAreRemoteAndAnswerNotSupported) {
  const int16_t local = NewSession();
  const int16_t remote = AddOtherSession();
  ASSERT_GT(remote, local);
  Sessions.push_back(remote);
  EXPECT_EQ(ClassifySessionHdl(remote), HdlRemote);
  // Remote handles carry their session. Tables and statements use session * 256 + number,
  // relations use (session - 1) * 256 + slot. For session 2, table 3 is 515 and relation 5 is 261.
  EXPECT_EQ(ClassifyTableHdl(int16_t(remote * 256 + 3)), HdlRemote);
  EXPECT_EQ(ClassifyStatementHdl(int16_t(remote * 256 + 1)), HdlRemote);
  EXPECT_EQ(ClassifyRelationHdl(int16_t((remote - 1) * 256 + 5)), HdlRemote);
  // A local table handle has no session part, so the same form with a local session in it names
  // nothing.
  EXPECT_EQ(ClassifyTableHdl(int16_t(local * 256 + 3)), HdlInvalid);
  EXPECT_EQ(BmxSessOpenDb(remote, "x", nullptr, u"", 0, 0), -107);
  EXPECT_EQ(BmxTableDelete(int16_t(remote * 256 + 3)), -107);
  EXPECT_EQ(BmxStmtDelete(int16_t(remote * 256 + 1)), -107);
  EXPECT_EQ(BmxRltnClose(int16_t((remote - 1) * 256 + 5)), -107);
  // What a remote session ignores answers 0; what it has no form for must
  // not fail.
  EXPECT_EQ(BmxSessSetLogLevel(remote, 2), 0);
  EXPECT_EQ(BmxSessLog(remote, 1, "a", "b"), 0);
  EXPECT_EQ(BmxSessSetPasswordCallback(remote, nullptr), 0);
  EXPECT_EQ(BmxSessGetIsolationLevel(remote), ::tilNone);
  EXPECT_EQ(BmxSessSetStaticLinks(remote, u""), 0);
  // A server location where no server listens cannot be reached.
  EXPECT_EQ(BmxCreateSession("db@server"), -106);
}

TEST_F(EngineHandles, StatementsTakeTheLowestFreeHandle) {
  const int16_t session = NewSession();
  std::vector<int16_t> handles;
  // Local statement handles are 1 to 255. From 256 on a handle is read as the remote form, with
  // the session in the upper byte, so the list has to stop here.
  for (int i = 0; i < 255; ++i) {
    const int16_t h = BmxSessCreateStatement(session);
    ASSERT_EQ(h, i + 1);
    handles.push_back(h);
  }
  EXPECT_EQ(BmxSessCreateStatement(session), -2) << "no statement handle of 256 or more is local";
  // Deleting 7 leaves the only gap in a full list. The second deletion fails, and the next
  // statement takes 7 again.
  EXPECT_EQ(BmxStmtDelete(7), 0);
  EXPECT_EQ(BmxStmtDelete(7), -104);
  EXPECT_EQ(BmxSessCreateStatement(session), 7);
  EXPECT_EQ(BmxSessCreateStatement(99), -105);
}

TEST_F(EngineHandles, DeletingASessionFreesItsStatements) {
  const int16_t first = NewSession();
  const int16_t second = NewSession();
  const int16_t mine = BmxSessCreateStatement(first);
  const int16_t theirs = BmxSessCreateStatement(second);
  ASSERT_GT(mine, 0);
  ASSERT_GT(theirs, 0);
  EXPECT_EQ(BmxSessDelete(first), 0);
  // Keeps Sessions in step with the engine, which has already dropped this handle.
  Sessions.erase(Sessions.begin());
  EXPECT_EQ(BmxStmtDelete(mine), -104);
  // Statements of both sessions are numbered in one range without a session part, so the deletion
  // has to pick out those of the first session and leave the other's in place.
  EXPECT_EQ(ClassifyStatementHdl(theirs), HdlLocal);
  // A new session in the freed slot does not inherit the statement.
  const int16_t again = NewSession();
  EXPECT_EQ(again, first);
  EXPECT_EQ(BmxStmtDelete(mine), -104);
  EXPECT_EQ(BmxStmtDelete(theirs), 0);
}

TEST(EngineTexts, CopiesNeverPassTheLimit) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // The limit leaves out the terminator: three characters go to indexes 0 to 2, the terminator to
  // 3, and index 4 stays 'x'.
  CopyOut(buffer, "abcdefghij", 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'x');
  CopyOut(buffer, "", 3);
  EXPECT_STREQ(buffer, "");
  TBmxWideChar wide[6];
  std::fill(std::begin(wide), std::end(wide), TBmxWideChar(u'x'));
  // The limit counts characters, not bytes: 2 gives u"ab" with the terminator at index 2.
  CopyOutW(wide, u"abcdef", 2);
  EXPECT_EQ(std::u16string(wide), u"ab");
  EXPECT_EQ(wide[3], u'x');
  // Record fields are read up to their end, terminated or not.
  char field[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(field), "abcd");
  TBmxWideChar wfield[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(FieldTextW(wfield), u"xyz");
  // A null text from the host is read as an empty one, so a null pointer and "" mean the same to
  // the code behind these two functions.
  EXPECT_EQ(TextIn(nullptr), "");
  EXPECT_EQ(TextInW(nullptr), u"");
}

TEST(EngineTexts, CheckConditionsChangeBracketsBetweenLevels4And5) {
  // Only the step between levels 4 and 5 changes a text, and it turns one kind of bracket into the
  // other without swapping them. From 4 to 5 {Price} becomes [Price] while [x] stays. Going back
  // would give {x}, so the way there and back need not return the first text.
  struct TCase {
    int16_t From, To;
    const char16_t* Text;
    const char16_t* Expected;
  } cases[] = {
      {4, 5, u"{Price} > 0 and [x]", u"[Price] > 0 and [x]"},
      {5, 4, u"[Price] > 0 and {x}", u"{Price} > 0 and {x}"},
      {5, 5, u"[Price] {x}", u"[Price] {x}"},
      {3, 4, u"[Price] {x}", u"[Price] {x}"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ConvertConditionBrackets(c.Text, c.From, c.To), c.Expected);
}

}  // namespace
}  // namespace brenmox::testing
