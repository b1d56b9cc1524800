// The job interface through its exported functions, on a real database:
// programs, macros, expressions and conditions, the components' job calls,
// and what every function answers for bad handles and small buffers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdbcommon.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxengtestutil.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplcompiler.h"
#include "brenmox/tables/bmxaccessor.h"
#include "platform/text.h"

namespace brenmox::testing {
namespace {

// Gives each test a session on a fresh database and a table T with the records 1 Anna, 2 Bert and
// 3 Cleo. The table stands on the first record, so T.N is 1 and T.Name is Anna in the values
// expected below. Session and Table are the handles that the helpers and tests share.
class JobInterface : public TEngineTest {
protected:
  void SetUp() override {
    Session = OpenNewDatabase("db");
    ASSERT_EQ(CreateTable(Session, "T", {Field("N", bctInteger), Field("Name", bctString, 40)}), 0)
        << LastError(Session);
    const int16_t relation = Open(Session, u"T");
    ASSERT_GT(relation, 0) << LastError(Session);
    Table = BmxTableCreate(relation, "T");
    ASSERT_GT(Table, 0) << LastError(Session);
    for (const char* row : {"1,Anna", "2,Bert", "3,Cleo"}) {
      // Each row is one digit, a comma and the name, so the number is the first character and the
      // name starts at index 2.
      const std::string r(row);
      ASSERT_EQ(BmxTableAppend(Table), 0);
      ASSERT_EQ(BmxTableSetStr(Table, "N", r.substr(0, 1).c_str()), 0);
      ASSERT_EQ(BmxTableSetStr(Table, "Name", r.substr(2).c_str()), 0);
      ASSERT_EQ(BmxTableAppendConfirm(Table), 0) << LastError(Session);
    }
    ASSERT_GT(BmxTableFirst(Table), 0);
  }
  // Runs for the sessions still in the list, and the answer for one without a compiler is ignored.
  // A test that deletes a session itself must therefore take it out of Sessions.
  void TearDown() override {
    for (int16_t s : Sessions) BmxSessDoneCompiler(s);
  }
  // A code block of an expression list or a condition.
  std::vector<uint8_t> Tokens(std::u16string_view text, bool condition = false) {
    // The block is as large as the room named in both calls. A failure is only recorded, since a
    // fatal assertion cannot be used in a function that returns a value.
    std::vector<uint8_t> block(4096);
    const std::u16string t(text);
    const int16_t r = condition ? BmxSessTokenizeSelection(Session, &Table, 1, 0, block.data(), t.c_str(), 4096)
                                : BmxSessTokenize(Session, 0, &Table, 1, block.data(), t.c_str(), 4096);
    EXPECT_EQ(r, 0) << LastError(Session);
    return block;
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = Dir / name;
    // Binary mode keeps the line ends exactly as given. The temporary stream closes at the end of
    // the statement, so the file is complete before its path is used.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  int16_t Session = 0;
  int16_t Table = 0;
};

// The length goes in as the room and comes back as the size. A number takes 8 bytes of value and 1
// byte for the defined flag, 9 in all, so a room of 8 answers -103 and the length 9. A text needs
// at least 3 bytes, and with enough room the length comes back as the room given.
TEST_F(JobInterface, ExpressionsAreWrittenAsRecordFieldsAndNeverPastTheRoom) {
  struct Case {
    const char16_t* Text;
    int32_t Room;
    int16_t Result;
    int32_t Length;  // what the call answers in the length
  };
  const Case cases[] = {
      {u"1 + 2", 64, bctLargeInt, 9},
      {u"T.N * 1.5", 64, bctFloat, 9},
      {u"T.Name", 64, bctWideString, 64},
      {u"1; 2", 64, bctLargeInt, 9},   // both run; the last one's value
      {u"1 + 2", 8, -103, 9},          // one byte short: nothing written
      {u"1 + 2", 0, -103, 9},
      {u"T.Name", 2, -103, 3},
      {u"T.Name", 3, bctWideString, 3},  // only an empty text fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text) + " room " + std::to_string(c.Room));
    const std::vector<uint8_t> code = Tokens(c.Text);
    // The buffer is longer than the largest room, 64, and filled with a marker, so a single byte
    // written behind the room shows up. With a room of 0 all 80 bytes must keep the marker.
    std::vector<uint8_t> out(80, 0xAB);
    int32_t length = c.Room;
    // Starts at 0 so that the 1 expected after a success must have been written by the call.
    uint8_t nullFlag = 0;
    EXPECT_EQ(BmxSessSolve(Session, 0, &Table, 1, code.data(), out.data(), &length, &nullFlag), c.Result);
    EXPECT_EQ(length, c.Length);
    for (size_t i = size_t(std::max(c.Room, 0)); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "byte " << i;
    if (c.Result > 0) EXPECT_EQ(nullFlag, 1);
  }
  // The values themselves.
  std::vector<uint8_t> out(64);
  int32_t length = 64;
  uint8_t nullFlag = 0;
  // The table is on its first record, so this is 1 * 10 + 2 = 12.
  std::vector<uint8_t> code = Tokens(u"T.N * 10 + 2");
  ASSERT_EQ(BmxSessSolve(Session, 0, &Table, 1, code.data(), out.data(), &length, &nullFlag), bctLargeInt);
  int64_t v = 0;
  std::memcpy(&v, out.data(), 8);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(out[8], 1) << "the defined flag";
}

// One table of calls with the code each must answer. In these cases -105 stands for a session that
// is missing or has no language yet, -101 for a table that does not fit and -7 for a macro that
// fails to compile or to run.
TEST_F(JobInterface, CallsAnswerAsTheInterfaceSays) {
  const std::vector<uint8_t> one = Tokens(u"1");
  const std::vector<uint8_t> holds = Tokens(u"T.N = 1", true);
  const std::vector<uint8_t> fails = Tokens(u"T.N = 2", true);
  // A condition block begins with its code length in two bytes, low byte first, so zeros are a
  // condition without code, which is expected to hold.
  const uint8_t empty[4] = {0, 0, 0, 0};
  uint8_t buffer[32];
  int32_t length = 32;
  uint8_t flag = 0;
  const int16_t none[1] = {0};
  const int16_t bare = NewSession();  // no database: no expression language yet
  struct Case {
    const char* What;
    std::function<int16_t()> Call;
    int16_t Expected;
  };
  // The calls are wrapped in functions so that they run inside the loop, one by one. The error
  // text printed for a mismatch then belongs to the call just made.
  const Case cases[] = {
      {"solve, no session", [&] { return BmxSessSolve(77, 0, &Table, 1, one.data(), buffer, &length, &flag); }, -105},
      {"macro, no session", [&] { return BmxSessExecMacro(0, 0, &Table, 1, u"1", 0); }, -105},
      {"condition, no session", [&] { return BmxSessEvalCondition(-3, 0, &Table, 1, holds.data()); }, -105},
      {"load, no session", [&] { return BmxSessLoadProgram(101, "x.prg"); }, -105},
      {"done, no compiler yet", [&] { return BmxSessDoneCompiler(Session + 1); }, -105},
      {"macro, no database", [&] { return BmxSessExecMacro(bare, 0, &Table, 1, u"1", 0); }, -105},
      {"module, no database", [&] { return BmxSessCreateModule(bare, "procedure P\r\nendproc\r\n"); }, -105},
      {"class, no database", [&] { return BmxSessRegisterClass(bare, "C", "", 0, nullptr, nullptr); }, -105},
      {"macro, empty list", [&] { return BmxSessExecMacro(Session, 0, none, 0, u"1", 0); }, -101},
      {"macro, foreign table", [&] { return BmxSessExecMacro(Session, 0, none, 1, u"1", 0); }, -101},
      {"condition, empty list", [&] { return BmxSessEvalCondition(Session, 0, nullptr, 0, holds.data()); }, -101},
      {"job, no table", [&] { return BmxExecuteJob(200, "j", "", 0, 0, 0); }, -101},
      {"macro that does not compile", [&] { return BmxSessExecMacro(Session, 0, &Table, 1, u"1 +", 0); }, -7},
      {"macro whose run fails", [&] { return BmxSessExecMacro(Session, 0, &Table, 1, u"1 div 0", 0); }, -7},
      {"macro", [&] { return BmxSessExecMacro(Session, 0, &Table, 1, u"1 + 1", 0); }, 0},
      {"empty condition holds", [&] { return BmxSessEvalCondition(Session, 0, &Table, 1, empty); }, 0},
      {"condition holds", [&] { return BmxSessEvalCondition(Session, 0, &Table, 1, holds.data()); }, 0},
      {"condition fails (a count)",
       [&] { return int16_t(BmxSessEvalCondition(Session, 0, &Table, 1, fails.data()) > 0 ? 1 : 0); }, 1},
      {"object of no class", [&] { return BmxSessGetObjectClassId(Session, 999); }, -203},
      {"object of an unknown class", [&] { return BmxSessRegisterObject(Session, "NoSuchClass"); }, -43},
      {"unload without a program", [&] { return BmxSessUnloadProgram(Session); }, 0},
      {"program path", [&] { return BmxGetProgramPath(reinterpret_cast<char*>(buffer), 10); }, -1},
      {"module level", [] { return BmxIncrementModuleLevel(); }, -1},
      {"exec proc", [] { return BmxExecProc(5); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Call(), c.Expected) << LastError(Session);
  }
  // A failed macro leaves its error as the session's last error.
  ASSERT_EQ(BmxSessExecMacro(Session, 0, &Table, 1, u"1 +", 0), -7);
  int16_t code = 0;
  char text[200] = {};
  BmxSessGetLastError(Session, &code, text, 199);
  EXPECT_NE(code, 0);
  // An object of no class records error 133.
  ASSERT_EQ(BmxSessGetObjectClassId(Session, 999), -203);
  BmxSessGetLastError(Session, &code, text, 199);
  EXPECT_EQ(code, 133);
}

// Guards against taking the low length byte alone as the sign of an empty condition. A length of
// 256 is stored as the bytes 0 and 1, and such a mistake would answer 0, meaning that the
// condition holds.
TEST_F(JobInterface, AConditionWhoseLengthEndsInAZeroByteIsEvaluated) {
  // A condition of exactly 256 code bytes: the low byte of its length is 0.
  std::vector<uint8_t> block;
  std::u16string literal;
  for (int i = 0; i < 400; ++i) {
    block = Tokens(u"T.Name = '" + literal + u"'", true);
    // The length is put together from the two bytes: 0 | 1 << 8 = 256.
    const uint32_t n = uint32_t(block[0]) | uint32_t(block[1]) << 8;
    if (n == 256) break;
    // Stops the test if the code ever steps over 256 while the literal grows by one character a
    // round; otherwise the loop would run on without the wanted case.
    ASSERT_LT(n, 256u);
    literal += u'x';
  }
  ASSERT_EQ(block[0], 0);
  ASSERT_EQ(block[1], 1);
  // The first record is Anna, which is never equal to a row of x, so a condition that is really
  // evaluated gives a positive answer.
  EXPECT_GT(BmxSessEvalCondition(Session, 0, &Table, 1, block.data()), 0) << "evaluated: it does not hold";
}

// Two modules are compiled in one call, with the comma given as the separator of the file list. A
// has one procedure without and one with a parameter; B has two variables and one procedure.
TEST_F(JobInterface, ProgramsCompileAndTheirUnitsAndProceduresAreListed) {
  const std::string a = WriteFile("A.mod", "procedure First\r\nendproc\r\nprocedure Second(n: Integer)\r\nendproc\r\n");
  const std::string b = WriteFile("B.mod", "dim big: Integer[2]\r\nvar last = 'z'\r\nprocedure Third\r\nendproc\r\n");
  ASSERT_EQ(BmxSessCompileProgram3(Session, (a + "," + b).c_str(), ",", ",", "", "", 0), 0) << LastError(Session);
  struct Case {
    const char* Unit;
    int16_t Count;
  };
  // A unit is found without its extension, in another letter case and under a foreign directory. A
  // counts 1 although it has two procedures, because Second takes a parameter.
  for (const Case& c : {Case{"A", 1}, Case{"a.mod", 1}, Case{"/elsewhere/B.mod", 1}, Case{"C", -3}}) {
    SCOPED_TRACE(c.Unit);
    EXPECT_EQ(BmxSessGetProcCount(Session, c.Unit), c.Count);
  }
  const int16_t first = BmxSessGetProcNo(Session, "A", 1);
  ASSERT_GT(first, 0);
  // Numbers follow the same rule as the count, so A has no second procedure to give.
  EXPECT_EQ(BmxSessGetProcNo(Session, "A", 2), -43);
  char name[8];
  // The room does not include the terminator: an array of 8 is passed as 7, and a room of 3 below
  // gives the three letters "Fir" with the zero behind them.
  EXPECT_EQ(BmxSessGetProcName(Session, first, name, 7), 5);
  EXPECT_STREQ(name, "First");
  EXPECT_EQ(BmxSessGetProcName(Session, first, name, 3), 3);
  EXPECT_STREQ(name, "Fir");
  EXPECT_EQ(BmxSessGetProcName(Session, 999, name, 7), -43);

  // Accessible units: the walk stops at the first unknown one.
  EXPECT_EQ(BmxSessSetAccessibleUnits(Session, "A,C"), -3);
  int16_t code = 0;
  char text[100] = {};
  BmxSessGetLastError(Session, &code, text, 99);
  EXPECT_EQ(code, 20);
  EXPECT_NE(std::string(text).find("C.mod"), std::string::npos) << text;
  // With an empty unit name the procedures with parameters count as well: First and Second give 2,
  // and Third makes it 3 once B is accessible.
  EXPECT_EQ(BmxSessGetProcCount(Session, ""), 2) << "A stays accessible";
  EXPECT_EQ(BmxSessSetAccessibleUnits(Session, "A,\"B\""), 0);
  EXPECT_EQ(BmxSessGetProcCount(Session, ""), 3);

  // Variables from the newest: an array reports its items.
  char value[40];
  // Number 1 is the variable declared last. A text value comes back in double quotes whatever
  // quotes the source used.
  ASSERT_EQ(BmxSessGetVarInfo(Session, 1, name, 7, value, 39), 0);
  EXPECT_STREQ(name, "last");
  EXPECT_STREQ(value, "\"z\"");
  ASSERT_EQ(BmxSessGetVarInfo(Session, 2, name, 7, value, 39), 0);
  EXPECT_STREQ(name, "big");
  // The declaration Integer[2] gives 3 items, and with a room of 2 the same answer is cut to "3 ".
  EXPECT_STREQ(value, "3 items");
  ASSERT_EQ(BmxSessGetVarInfo(Session, 2, name, 7, value, 2), 0);
  EXPECT_STREQ(value, "3 ");
}

// The number of words is not fixed here, only that there are some, that the first is not empty and
// that the number after the last gives an empty text.
TEST_F(JobInterface, TheCommandWordsAreListedAndCutToTheBuffer) {
  const int16_t n = BmxGetCountCommands();
  ASSERT_GT(n, 0);
  char word[64] = {};
  BmxGetCommand(1, word, 63);
  EXPECT_GT(std::strlen(word), 0u);
  for (int16_t max : {0, 1, 2}) {
    // With a room of `max` the terminator can stand at index `max` at the latest, so the byte
    // behind it must still be the filler.
    std::memset(word, 'Q', sizeof word);
    BmxGetCommand(1, word, max);
    EXPECT_LE(std::strlen(word), size_t(max));
    EXPECT_EQ(word[max + 1], 'Q');
  }
  std::memset(word, 'Q', sizeof word);
  BmxGetCommand(int16_t(n + 1), word, 63);
  EXPECT_STREQ(word, "");
}

TEST_F(JobInterface, TheDotCommandsAreListedInTheirWrittenOrder) {
  ASSERT_EQ(BmxGetCountDotCmds(), 34);
  char word[8] = {};
  const struct {
    int16_t Number;
    const char* Name;
  } cases[] = {{1, "PA"}, {12, "GP"}, {22, "DF"}, {34, "SV"}, {0, ""}, {35, ""}, {-1, ""}};
  // Numbers outside 1 to 34 must write an empty text rather than leave the buffer alone; the
  // filler put in before each call makes the difference visible.
  for (const auto& c : cases) {
    std::memset(word, 'Q', sizeof word);
    BmxGetDotCmd(c.Number, word, 7);
    EXPECT_STREQ(word, c.Name) << c.Number;
  }
  std::memset(word, 'Q', sizeof word);
  BmxGetDotCmd(1, word, 1);
  EXPECT_STREQ(word, "P");
  // With a room of 1 the letter is at 0 and the terminator at 1, so index 2 must be untouched.
  EXPECT_EQ(word[2], 'Q');
}

// The first macro makes sure that the session has a compiler. The second release then finds none
// and answers -105, which shows that the first one really removed it.
TEST_F(JobInterface, DoneCompilerFreesItOnceAndADeletedSessionTakesItAlong) {
  EXPECT_EQ(BmxSessExecMacro(Session, 0, &Table, 1, u"1", 0), 0);
  EXPECT_EQ(BmxSessDoneCompiler(Session), 0);
  EXPECT_EQ(BmxSessDoneCompiler(Session), -105);
  // A session deleted with its compiler in place; a new one in its handle
  // gets a compiler of its own.
  const int16_t other = OpenNewDatabase("db2");
  EXPECT_EQ(BmxSessExecMacro(other, 0, &Table, 1, u"1", 0), -101) << "the table is no table of that session";
  ASSERT_EQ(BmxSessGetNumVars(other) >= 0, true);
  ASSERT_EQ(BmxSessDelete(other), 0);
  // The deleted session is the newest entry of the list. It has to go, or TearDown would use a
  // handle that the test has already given back.
  Sessions.pop_back();
  const int16_t again = OpenNewDatabase("db3");
  // The handle must be the same one, otherwise the next check would say nothing about a compiler
  // left behind in it.
  EXPECT_EQ(again, other);
  EXPECT_GE(BmxSessGetNumVars(again), 0);
}

// --- The components on the real job interface ---------------------------------------------------

TEST_F(JobInterface, TheDatabaseComponentRunsStoredProceduresOfALoadedProgram) {
  // The procedure is compiled into a program file by the fixture's session and then run by a
  // database component that loads the file, so the two meet only through the file.
  const std::string procs = WriteFile("StoredProcs.mod",
                                      "procedure Calc(a: Integer; b: String): Integer\r\n"
                                      "return a * 10 + Length(b)\r\nendproc\r\n");
  const std::string program = Dir / "procs.prg";
  ASSERT_EQ(BmxSessCompileProgram3(Session, procs.c_str(), "", "", "", program.c_str(), 0), 0) << LastError(Session);
  TBmxDatabase db(nullptr);
  db.SetDatabaseName("Jobs");
  db.SetLocation(Dir / "db");
  db.Open();
  db.LoadProgram(program);
  std::vector<platform::Variant> results;
  // 4 * 10 plus the length of "it's", which is 4, gives 44. The apostrophe checks that a text
  // argument arrives whole and does not end a literal early.
  db.ExecuteProcedure("Calc", {platform::Variant(int32_t(4)), platform::Variant::FromString("it's")}, results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].AsInt64(), 44);
  // A name that is no procedure name never becomes code.
  EXPECT_THROW(db.ExecuteProcedure("Calc(1); x", {}, results), EBrenmoxError);
  EXPECT_THROW(db.ExecuteProcedure("Missing", {}, results), EBrenmoxError);
  // Done before Close, while the component still has the handle of its session.
  BmxSessDoneCompiler(db.Handle());
  db.Close();
}

// On the first record the values are 1 * 2 + 1 = 3, 1 / 4 = 0.25 and "Anna!". The expected
// variants also fix the types: a 64-bit integer, a floating point number and a wide text. A
// failing expression throws here instead of giving a code.
TEST_F(JobInterface, TheComponentsSolveExpressionsThroughTheLanguage) {
  struct Case {
    const char16_t* Text;
    platform::Variant Expected;
  };
  const Case cases[] = {
      {u"T.N * 2 + 1", platform::Variant(int64_t(3))},
      {u"T.N / 4", platform::Variant(0.25)},
      {u"T.Name + '!'", platform::Variant(std::u16string(u"Anna!"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    platform::Variant result;
    SolveExpression(Session, {Table}, 0, result, c.Text);
    EXPECT_TRUE(result == c.Expected);
  }
  platform::Variant result;
  EXPECT_THROW(SolveExpression(Session, {Table}, 0, result, u"1 div 0"), EBrenmoxExpressionError);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// One call made to the host for a member of its class, kept so that a test can compare it after
// the job.
struct TMemberCall {
  int32_t Object, Operation, Member;
  uint8_t Read;
};
// Global because the callback has no parameter through which a test could pass its own list. A
// test must clear it before the run it wants to count.
std::vector<TMemberCall> MemberCalls;

// The host's side of a registered class. The tests expect operation 235 for a property and 233 for
// a method; the value of the first argument entry begins 8 bytes into it.
int16_t RecordMemberCall(int32_t object, int32_t operation, int32_t member, uint8_t read, void* arguments) {
  MemberCalls.push_back({object, operation, member, read});
  // A property read answers 7 in the first entry's value.
  if (operation == 235 && read && arguments) {
    const int64_t seven = 7;
    std::memcpy(static_cast<uint8_t*>(arguments) + 8, &seven, 8);
  }
  return 0;
}

::TBmxMethod Method(int16_t number, const char* name, const char* params, const char* result, uint8_t flags) {
  ::TBmxMethod m;
  // Zeroing the record first gives the fields not set below a known value. strncpy pads a shorter
  // text with zeros but adds no terminator to one that fills the limit, so the texts passed in
  // must be shorter.
  std::memset(&m, 0, sizeof m);
  m.MemberNo = number;
  std::strncpy(m.Name, name, 40);
  std::strncpy(m.Parameters, params, 255);
  std::strncpy(m.ResultType, result, 40);
  m.Flags = flags;
  return m;
}

// First checks which member records are accepted, then uses the accepted class from a program. The
// flow goes from the member records to a class id, an object of the class, a compiled program and
// at last the calls that the host receives.
TEST_F(JobInterface, HostClassesAreRegisteredFromMemberRecordsAndCallTheHost) {
  struct Case {
    const char* What;
    std::vector<::TBmxMethod> Members;
    int16_t Expected;  // 1: a class id
  };
  const Case cases[] = {
      {"a property and a method",
       {Method(11, "Size", "", "Integer", 1), Method(12, "Grow", "n: Integer", "Integer", 0)}, 1},
      {"an unknown result type", {Method(1, "Size", "", "NoType", 1)}, -43},
      {"a member name that is no identifier", {Method(1, "1st", "", "Integer", 1)}, -100},
      {"a parameter list that does not parse", {Method(1, "Go", "n: ", "", 0)}, -203},
  };
  int16_t classId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The cases expected to fail register under another name, so they cannot disturb the Counter
    // class used afterwards.
    const int16_t r = BmxSessRegisterClass(Session, c.Expected == 1 ? "Counter" : "Broken", "", int16_t(c.Members.size()),
                                           c.Members.data(), RecordMemberCall);
    if (c.Expected == 1) {
      EXPECT_GE(r, 1000);
      classId = r;
    } else {
      EXPECT_EQ(r, c.Expected) << LastError(Session);
    }
  }
  const int16_t object = BmxSessRegisterObject(Session, "Counter");
  ASSERT_GT(object, 0) << LastError(Session);
  EXPECT_EQ(BmxSessGetObjectClassId(Session, object), classId);
  // Cleared here so that only the calls made by the job are counted.
  MemberCalls.clear();
  // A program makes an instance and uses both members.
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "dim c: Counter\nc := CreateObject('Counter')\nvar s = c.Size\n"
                                               "var g = c.Grow(s)\n", "", "", 0), 0)
      << LastError(Session);
  EXPECT_EQ(BmxExecuteJob(Table, "Application_Module", "", BMX_OUTPUT_NONE, 0, 0), 0) << LastError(Session);
  // The property read comes first and then the method that takes its value, so exactly two calls
  // are expected, and both must name the same object.
  ASSERT_EQ(MemberCalls.size(), 2u);
  EXPECT_EQ(MemberCalls[0].Operation, 235);
  EXPECT_EQ(MemberCalls[0].Member, 11);
  EXPECT_EQ(MemberCalls[0].Read, 1);
  EXPECT_EQ(MemberCalls[1].Operation, 233);
  EXPECT_EQ(MemberCalls[1].Member, 12);
  EXPECT_EQ(MemberCalls[1].Object, MemberCalls[0].Object);
  char name[8], value[16];
  // Counted from the newest variable, g is 1 and s is 2. Its value 7 was written by
  // RecordMemberCall, so the answer went all the way from the host into the program.
  ASSERT_EQ(BmxSessGetVarInfo(Session, 2, name, 7, value, 15), 0);
  EXPECT_STREQ(name, "s");
  EXPECT_STREQ(value, "7") << "the host's answer to the property read";
  // A job that fails is -62 with its error as the last error.
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "var q = 1 div 0\n", "", "", 0), 0) << LastError(Session);
  EXPECT_EQ(BmxExecuteJob(Table, "Application_Module", "", BMX_OUTPUT_NONE, 0, 0), -62);
  // The helper's text begins with the error number, so a text starting with "0 " would mean that
  // no error was recorded.
  EXPECT_NE(LastError(Session).rfind("0 ", 0), 0u) << LastError(Session);
  EXPECT_EQ(BmxSessUnregisterObject(Session, object), 0);
  // A second release no longer finds the object. In the same way the class name is unknown once
  // the class is unregistered.
  EXPECT_EQ(BmxSessUnregisterObject(Session, object), -203);
  EXPECT_EQ(BmxSessUnregisterClass(Session, "Counter"), 0);
  EXPECT_EQ(BmxSessRegisterObject(Session, "Counter"), -43);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// The last argument comes back as it was handed to the listing, here the address of the test's
// vector. The name is copied into a string, so it does not have to outlive the call.
void CollectSymbol(const char* name, const char*, const char*, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
}

// Walks a module through its whole life: create it from text, query it, change it, write it to a
// file, read it back and delete it. The later steps build on the names left by the earlier ones.
TEST_F(JobInterface, ModulesAreEditedProcedureByProcedure) {
  const char* text =
      "uses Alpha, Beta\r\n"
      "procedure Report\r\nx := 1\r\nendproc\r\n"
      "procedure Report_1(n: Integer)\r\nendproc\r\n";
  // Module handles stop at 100, so they fit the 8-bit type that the module functions take.
  const int8_t m = int8_t(BmxSessCreateModule(Session, text));
  ASSERT_GT(m, 0) << LastError(Session);
  char buffer[64];
  EXPECT_EQ(BmxModGetUsedModuleNames(m, buffer, 63), 2);
  EXPECT_STREQ(buffer, "Alpha,Beta");
  // With an empty parameter list only Report fits, because Report_1 takes a parameter.
  EXPECT_EQ(BmxModFindFittingProcedures(m, "", buffer, 63), 1);
  EXPECT_STREQ(buffer, "Report");
  // Lines count from 1: the uses line is 1, Report takes 2 to 4, and Report_1 starts at 5.
  EXPECT_EQ(BmxModGetProcLineNo(m, "Report_1"), 5);

  // Unique names: the first free one, if it fits.
  std::strcpy(buffer, "Report");
  // Report and Report_1 are taken, so Report_2 is the first free name. It has 8 characters, which
  // is why a room of 7 fails below and the buffer keeps its text.
  EXPECT_EQ(BmxModCreateUniqueProcName(m, buffer, 63), 0);
  EXPECT_STREQ(buffer, "Report_2");
  std::strcpy(buffer, "Report");
  EXPECT_EQ(BmxModCreateUniqueProcName(m, buffer, 7), -1);
  EXPECT_STREQ(buffer, "Report") << "kept as it was";

  struct Case {
    const char* What;
    std::function<int16_t()> Call;
    int16_t Expected;
  };
  // The order matters. Extra is added, then renamed to Summary, so setting the body of Extra
  // afterwards must fail while Summary accepts one. The first case also shows that names are
  // compared without regard to letter case.
  const Case cases[] = {
      {"add a taken name", [&] { return BmxModAddProcedure(m, "report"); }, -3},
      {"add", [&] { return BmxModAddProcedure(m, "Extra"); }, 0},
      {"rename an unknown one", [&] { return BmxModRenameProcedure(m, "Nope", "X"); }, -40},
      {"rename to no identifier", [&] { return BmxModRenameProcedure(m, "Extra", "1x"); }, -43},
      {"rename to a taken name", [&] { return BmxModRenameProcedure(m, "Extra", "Report"); }, -42},
      {"rename", [&] { return BmxModRenameProcedure(m, "Extra", "Summary"); }, 0},
      {"body of an unknown one", [&] { return BmxModSetProcBody(m, "Extra", "y := 2"); }, -40},
      {"set a body", [&] { return BmxModSetProcBody(m, "Summary", "y := 2"); }, 0},
      {"set a comment", [&] { return BmxModSetProcComment(m, "Summary", "Sums up"); }, 0},
      {"no module", [&] { return BmxModGetProcLineNo(int8_t(101), "Report"); }, -41},
      {"an empty slot", [&] { return BmxModAddProcedure(int8_t(m + 1), "X"); }, -41},
      {"a text that does not parse", [&] { return BmxSessCreateModule(Session, "procedure\r\n"); }, -41},
      {"no session", [&] { return BmxSessCreateModule(99, "procedure P\r\nendproc\r\n"); }, -105},
      {"no file", [&] { return BmxSessCreateModuleFromFile(Session, "/nonexistent/x.mod"); }, -14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Call(), c.Expected) << LastError(Session);
  }
  EXPECT_EQ(BmxModGetProcBody(m, "Summary", buffer, 63), 0);
  // The body was set without a line end and comes back with one.
  EXPECT_STREQ(buffer, "y := 2\r\n");
  EXPECT_EQ(BmxModGetProcComment(m, "Summary", buffer, 63), 0);
  EXPECT_STREQ(buffer, "Sums up");

  // Written to a file and read back, the module is the same text.
  std::vector<char> whole(4096);
  ASSERT_EQ(BmxModGetText(m, whole.data(), 4095), 0);
  const std::string path = Dir / "m.mod";
  ASSERT_EQ(BmxModWriteToFile(m, path.c_str()), 0);
  const int8_t again = int8_t(BmxSessCreateModuleFromFile(Session, path.c_str()));
  ASSERT_GT(again, 0);
  std::vector<char> reread(4096);
  ASSERT_EQ(BmxModGetText(again, reread.data(), 4095), 0);
  EXPECT_STREQ(reread.data(), whole.data());
  EXPECT_NE(std::string(whole.data()).find("Summary"), std::string::npos);
  EXPECT_EQ(BmxModWriteToFile(m, (std::string(Dir / "no") + "/such/dir.mod").c_str()), -14);

  // The slots run out at 100; a deleted one is the next one given.
  std::vector<int8_t> made = {m, again};
  int16_t r = 0;
  while ((r = BmxSessCreateModule(Session, "procedure P\r\nendproc\r\n")) > 0) made.push_back(int8_t(r));
  EXPECT_EQ(r, -2);
  EXPECT_EQ(made.size(), 100u);
  ASSERT_EQ(BmxModDelete(made[5]), 0);
  // With the other slots taken, the deleted one is the only slot free, so its number must come
  // back.
  EXPECT_EQ(BmxSessCreateModule(Session, "procedure P\r\nendproc\r\n"), made[5]);
  for (int8_t h : made) EXPECT_EQ(BmxModDelete(h), 0);
  EXPECT_EQ(BmxModDelete(m), -41);
}

// Checks that the listing holds both a procedure of the compiled program and a function of the
// language itself.
TEST_F(JobInterface, TheSymbolsOfTheProgramAreListed) {
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "procedure Tally\nendproc\n", "", "", 0), 0) << LastError(Session);
  std::vector<std::string> names;
  const int16_t r = BmxModListAvailableSymbols(0, 0, CollectSymbol, &names);
  // The listing call is given no session, and the expected names are there only if this fixture
  // got session 1; in any other case the test is skipped.
  if (Session != 1) {
    GTEST_SKIP() << "session 1 is another test's";
  }
  ASSERT_EQ(r, 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "Tally"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Length"), names.end());
  EXPECT_EQ(BmxModListAvailableSymbols(0, 0, nullptr, nullptr), 0) << "no callback: nothing called";
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// Builds a chain in which B is the detail of A and C the detail of B. Attaching A must move both
// linked tables to the record on which the evaluation stands, and must leave alone a clone of C
// that is linked to nothing.
TEST_F(JobInterface, AttachingAMasterTableTakesItsDetailsAlongPassByPass) {
  ASSERT_EQ(CreateTable(Session, "A", {Field("Code", bctString, 8)}), 0) << LastError(Session);
  ASSERT_EQ(CreateTable(Session, "B", {Field("ACode", bctString, 8), Field("Code", bctString, 8)}), 0);
  ASSERT_EQ(CreateTable(Session, "C", {Field("BCode", bctString, 8)}), 0);
  const int16_t a = BmxTableCreate(Open(Session, u"A"), "A");
  const int16_t b = BmxTableCreate(Open(Session, u"B"), "B");
  const int16_t c = BmxTableCreate(Open(Session, u"C"), "C");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  const auto append = [&](int16_t table, std::vector<std::pair<const char*, const char*>> values) {
    ASSERT_EQ(BmxTableAppend(table), 0);
    for (const auto& v : values) ASSERT_EQ(BmxTableSetStr(table, v.first, v.second), 0);
    ASSERT_EQ(BmxTableAppendConfirm(table), 0) << LastError(Session);
  };
  append(a, {{"Code", "x"}});
  append(a, {{"Code", "y"}});
  append(b, {{"ACode", "x"}, {"Code", "b1"}});
  append(b, {{"ACode", "x"}, {"Code", "b2"}});
  append(c, {{"BCode", "b1"}});
  append(c, {{"BCode", "b2"}});
  // The detail of a detail is linked first, so one pass cannot reach it.
  const int16_t lone = BmxTableClone(c);
  const int16_t cDetail = BmxTableClone(c);
  const int16_t bDetail = BmxTableClone(b);
  ASSERT_EQ(BmxTableLink(bDetail, a, 1, "$B[ACode]=$A[Code]", ""), 0) << LastError(Session);
  ASSERT_EQ(BmxTableLink(cDetail, bDetail, 1, "$C[BCode]=$B[Code]", ""), 0) << LastError(Session);
  // The order of the handles is what makes the case hard: a single walk in rising order meets the
  // detail of B before B itself has been reached.
  ASSERT_LT(cDetail, bDetail);
  // All four start on their first record, so a 2 found later can only come from the attach.
  for (int16_t t : {a, bDetail, cDetail, lone}) ASSERT_EQ(BmxTableFirst(t) > 0, true);
  // The evaluation stands on the last record of every table.
  ASSERT_EQ(BmxSessExecMacro(Session, 0, &Table, 1, u"1", 0), 0);
  bmxcoresolver::TBmxCoreSolver& solver = bmxjobs::SessionCompiler(Session)->GetSolver();
  // The low byte of the relation handle is the number under which the solver keeps the table's
  // accessor.
  for (int16_t t : {a, b, c}) solver.GetAccessor(uint16_t(BmxTableGetRltnHdl(t) % 256))->Last();
  ASSERT_EQ(BmxTableAttach(a, 1), 0);
  EXPECT_EQ(BmxTableGetRecNo(a), 2);
  // The last record of A has the code y, to which no record of B belongs. Record 2 is therefore
  // the evaluation's position and not one found by following the link.
  EXPECT_EQ(BmxTableGetRecNo(bDetail), 2);
  EXPECT_EQ(BmxTableGetRecNo(cDetail), 2) << "reached in a later pass";
  EXPECT_EQ(BmxTableGetRecNo(lone), 1) << "no detail of the master";
  EXPECT_EQ(BmxTableAttach(0, 1), -101);
  EXPECT_EQ(BmxTableRestore(300), -101);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// The second line holds the error, and the compile call answers with the negative of the error
// number that BmxSessGetCompilerError then reports as 45.
TEST_F(JobInterface, CompilerErrorsAndTheContextOfAnUnfinishedText) {
  EXPECT_EQ(BmxSessCompileProgram2(Session, 0, "var a = 1\nvar b = a +* 2\n", "", "", 0), -45);
  int16_t line = 0, column = 0;
  char message[16];
  EXPECT_EQ(BmxSessGetCompilerError(Session, &line, &column, message, 15), 45);
  EXPECT_EQ(line, 2);
  EXPECT_GT(column, 0);
  EXPECT_LE(std::strlen(message), 15u);
  struct Case {
    const char* Text;
    int16_t Expected;
  };
  // A text that simply breaks off at its end is accepted, as with the open call of Length. In the
  // last case the open bracket is followed by another statement, which is a real error.
  for (const Case& c : {Case{"var a = 1\n", 0}, Case{"var a = 1\nvar b = Length(", 0},
                        Case{"var a = (\nvar b = 1\n", -61}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(BmxSessDetermineEasyContext(Session, 0, c.Text, "", 0), c.Expected);
  }
  // A program file that cannot be loaded: -62 with the file as the detail.
  const std::string missing = Dir / "missing.prg";
  EXPECT_EQ(BmxSessLoadProgram(Session, missing.c_str()), -62);
  EXPECT_NE(LastError(Session).find("missing.prg"), std::string::npos) << LastError(Session);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// The program is compiled once and run twice, each time from a table with only record 1 marked.
// Without marks the job sees 0 and the table keeps record 1. With marks it sees 1, adds 3 and
// removes 1, so record 3 is left.
TEST_F(JobInterface, AJobWithMarksLeavesItsMarksOnTheTable) {
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "var n = NMarks(T)\ndo SetMark(T, 3)\ndo DelMark(T, 1)\n", "", "", 0), 0)
      << LastError(Session);
  struct Case {
    uint8_t UseMarks;
    std::vector<int32_t> After;
    const char* Seen;
  };
  for (const Case& c : {Case{0, {1}, "0"}, Case{1, {3}, "1"}}) {
    SCOPED_TRACE(int(c.UseMarks));
    ASSERT_EQ(BmxTableUnmark(Table), 0);
    const int32_t one = 1;
    ASSERT_EQ(BmxTableSetMarks(Table, &one, 1), 0);
    ASSERT_EQ(BmxExecuteJob(Table, "Application_Module", "", BMX_OUTPUT_NONE, c.UseMarks, 0), 0) << LastError(Session);
    // The vector must have its size before the marks are written into it; a negative answer is
    // taken as no marks.
    std::vector<int32_t> marks(size_t(std::max(BmxTableGetNumMarks(Table), 0)));
    BmxTableGetMarks(Table, marks.data());
    EXPECT_EQ(marks, c.After);
    char name[8], value[8];
    ASSERT_EQ(BmxSessGetVarInfo(Session, 1, name, 7, value, 7), 0);
    EXPECT_STREQ(value, c.Seen) << "the marks the job saw";
  }
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// Looks at the class below the job interface: how its members are numbered and described, and how
// instances keep their values. The variables are numbered first and the procedures follow, so
// count is 1, steps is 2, Add is 3, Reset is 4 and Twice is 5.
TEST_F(JobInterface, AClassModuleGivesAScriptClassOfItsVariablesAndProcedures) {
  const std::string path = WriteFile("Counter.mod",
                                     "class\r\ndim count: Integer\r\ndim steps: Integer[2]\r\n"
                                     "procedure Add(n: Integer; var total: Integer): Integer\r\nreturn n\r\nendproc\r\n"
                                     "procedure Reset\r\nendproc\r\nprocedure Twice\r\nendproc\r\n");
  ASSERT_EQ(BmxSessCompileProgram3(Session, path.c_str(), "", "", "", "", 0), 0) << LastError(Session);
  TEasyObjectClasses& classes = EasyObjectClasses();
  const int16_t id = classes.FindClass("Counter");
  ASSERT_GE(id, 1000);
  TEasyObjectClass& cls = *classes.GetClass(id);
  EXPECT_EQ(cls.GetMemberCount(), 5);
  struct Case {
    int32_t Member;
    const char* Name;
    bool Property;
    size_t Entries;
  };
  // A signature begins with an entry for the result, so Add with two parameters has 3 entries, and
  // Twice has 1 although it returns nothing.
  for (const Case& c : {Case{1, "count", true, 1}, Case{2, "steps", true, 1}, Case{3, "Add", false, 3},
                        Case{5, "Twice", false, 1}}) {
    SCOPED_TRACE(c.Member);
    const TMemberAttributes a = cls.GetMemberAttribute(c.Member);
    EXPECT_EQ(a.Name, c.Name);
    EXPECT_EQ(a.Property, c.Property);
    EXPECT_EQ(a.Signature.size(), c.Entries);
  }
  const TMemberAttributes add = cls.GetMemberAttribute(3);
  EXPECT_EQ(add.Signature[0].Flags, 1) << "the result";
  EXPECT_EQ(add.Signature[1].Flags, 0);
  EXPECT_EQ(add.Signature[2].Flags, 2) << "by reference";
  // The number after the last member gives empty attributes.
  EXPECT_TRUE(cls.GetMemberAttribute(6).Name.empty());

  // Two instances hold their own variables; a property written as a Real
  // is converted by the variable. The entries are laid out as the solver
  // passes them: the result, the object, the new value.
  std::unique_ptr<TEasyObject> first = cls.CreateInstance(Session, id);
  std::unique_ptr<TEasyObject> second = cls.CreateInstance(Session, id);
  TUserStackEntry entries[3] = {};
  const double written = 7.0;
  entries[2].DataType = usdFloat;
  // The value field is filled with the bits of the floating point number, and DataType says how to
  // read them. An assignment would convert the number instead.
  std::memcpy(&entries[2].Value, &written, sizeof written);
  // The last argument chooses the direction: false writes the new value from entry 2, true reads
  // the property into entry 0.
  EXPECT_EQ(first->CallMember(1, entries, false, false), 0);
  TUserStackEntry& entry = entries[0];
  entry.DataType = usdInt64;
  entry.Value = 0;
  EXPECT_EQ(first->CallMember(1, entries, false, true), 0);
  EXPECT_EQ(int64_t(entry.Value), 7) << "the Integer variable converted the Real";
  // Set to a wrong value first, so that the 0 expected from the second instance must have been
  // written by the read.
  entry.Value = 99;
  EXPECT_EQ(second->CallMember(1, entries, false, true), 0);
  EXPECT_EQ(entry.Value, 0u);

  // A new program takes the class away.
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "var x = 1\n", "", "", 0), 0);
  EXPECT_EQ(classes.FindClass("Counter"), 0);
}

// The same jobs run twice, first on the program just compiled and then on the one loaded from its
// file, and must give the same output both times.
TEST_F(JobInterface, AJobRunsTheUnitItNamesAndAReportFromItsProgramFile) {
  // Two modules and a report in one program; each job runs its own unit.
  const std::string files = WriteFile("A.mod", "do Print('a')\r\n") + "," + WriteFile("B.mod", "do Print('b')\r\n") +
                            "," + WriteFile("R.job", ".report\r\n.prolog\r\nNames\r\n.data\r\n$T.Name\r\n.epilog\r\nend\r\n");
  const std::string program = Dir / "program.PRG";
  ASSERT_EQ(BmxSessCompileProgram3(Session, files.c_str(), ",,T", "", "", program.c_str(), 0), 0) << LastError(Session);
  const std::string out = Dir / "out.txt";
  const auto run = [&](const std::string& job) {
    // The old output is removed first, so a job that fails cannot be credited with the text of the
    // one before. A missing file reads as empty, which gives "-62:" for the unknown unit.
    std::remove(out.c_str());
    const int16_t r = BmxExecuteJob(Table, job.c_str(), out.c_str(), BMX_OUTPUT_ANSI_TEXT, 0, 0);
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::to_string(r) + ":" + text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"B.mod", "0:b"},
      {Dir / "A.mod", "0:a"},  // the directory does not count
      {"R.job", "0:Names\r\nAnna\r\nBert\r\nCleo\r\nend\r\n"},
      {"C.mod", "-62:"},
  };
  for (const char* where : {"compiled", "loaded"}) {
    SCOPED_TRACE(where);
    if (std::string(where) == "loaded") {
      ASSERT_EQ(BmxSessLoadProgram(Session, program.c_str()), 0) << LastError(Session);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      EXPECT_EQ(run(c.first), c.second) << LastError(Session);
    }
  }
  EXPECT_EQ(BmxSessUnloadProgram(Session), 0);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// The value text of a program variable, found by name.
std::string VarText(int16_t session, const char* wanted) {
  // The walk goes from the newest variable, so the newest one of that name wins. It runs a little
  // past the count and ends at the first number that is refused.
  for (int16_t n = 1; n <= BmxSessGetNumVars(session) + 8; ++n) {
    char name[64] = {}, value[256] = {};
    if (BmxSessGetVarInfo(session, n, name, 63, value, 255) < 0) break;
    if (std::string(name) == wanted) return value;
  }
  return "<none>";
}

// Checks methods from two sides: first a program that makes its own two instances, then an object
// registered through the job interface and used by a macro and by expressions.
TEST_F(JobInterface, MethodsOfAClassModuleRunOnTheInstanceTheyAreCalledOn) {
  WriteFile("Counter.mod",
            "class\r\ndim count: Integer\r\ndim label: String\r\n"
            "procedure Add(n: Integer; var total: Integer): Integer\r\n"
            "count := count + n\r\ntotal := total + count\r\nreturn count\r\nendproc\r\n"
            "procedure Name: String\r\nreturn label + '!'\r\nendproc\r\n"
            "procedure Scaled(f: Integer): Integer\r\nreturn count * f\r\nendproc\r\n");
  // The directory is handed to the compiler so that it can find the module named in the uses line.
  const std::string dir = Dir / ".";
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0,
                                   "uses Counter\n"
                                   "dim a: Counter\ndim b: Counter\n"
                                   "a := CreateObject('Counter')\nb := CreateObject('Counter')\n"
                                   "var t = 0\n"
                                   "a.label := 'first'\n"
                                   "var r1 = a.Add(2, t)\nvar r2 = a.Add(3, t)\nvar r3 = b.Add(10, t)\n"
                                   "var na = a.count\nvar nb = b.count\nvar s = a.Name\nvar e = b.Name\n",
                                   "", dir.c_str(), 0),
            0)
      << LastError(Session);
  ASSERT_EQ(BmxExecuteJob(Table, "Application_Module", "", BMX_OUTPUT_NONE, 0, 0), 0) << LastError(Session);
  struct Case {
    const char* Name;
    const char* Value;
  };
  // For a the count goes 2, then 5, and for b it is 10. Add puts the new count on top of t each
  // time, so t goes 2, 7 and 17. The label of b was never set, so its Name is just the exclamation
  // mark.
  const Case cases[] = {
      {"r1", "2"}, {"r2", "5"},            // the instance keeps its count between calls
      {"r3", "10"},                        // the other instance has its own
      {"t", "17"},                         // a by-reference argument comes back
      {"na", "5"}, {"nb", "10"},
      {"s", "\"first!\""}, {"e", "\"!\""},  // a text property, and a text result
  };
  for (const Case& c : cases) EXPECT_EQ(VarText(Session, c.Name), c.Value) << c.Name;

  // The job interface: an object of the class, its members used by a macro
  // and an expression given that object.
  const int16_t object = BmxSessRegisterObject(Session, "Counter");
  ASSERT_GT(object, 0) << LastError(Session);
  const int16_t classId = BmxSessGetObjectClassId(Session, object);
  ASSERT_GE(classId, 1000);
  // The macro changes the registered object itself, and the expressions below read what it left
  // there.
  ASSERT_EQ(BmxSessExecMacro(Session, object, &Table, 1, u"count := 4; label := 'm'", 0), 0) << LastError(Session);
  struct Solved {
    const char16_t* Text;
    int16_t Type;
  };
  for (const Solved& c : {Solved{u"Scaled(10) + count", bctLargeInt}, Solved{u"Name", bctWideString}}) {
    SCOPED_TRACE(platform::WideToAnsi(c.Text));
    std::vector<uint8_t> block(512);
    // Compiling an expression needs only the class, to know the member names; solving it needs the
    // object that holds the values.
    ASSERT_EQ(BmxSessTokenize(Session, classId, &Table, 1, block.data(), c.Text, 512), 0) << LastError(Session);
    uint8_t out[64] = {};
    int32_t length = sizeof out;
    uint8_t flag = 0;
    ASSERT_EQ(BmxSessSolve(Session, object, &Table, 1, block.data(), out, &length, &flag), c.Type)
        << LastError(Session);
    if (c.Type == bctLargeInt) {
      int64_t v = 0;
      std::memcpy(&v, out, 8);
      // Scaled gives 4 * 10 = 40, and count adds 4.
      EXPECT_EQ(v, 44) << "the method and the property of the object the macro set";
    } else {
      // A counted wide text: "m!".
      EXPECT_EQ(out[0], 2);
      EXPECT_EQ(out[2], 'm');
      EXPECT_EQ(out[4], '!');
    }
  }
  EXPECT_EQ(BmxSessUnregisterObject(Session, object), 0);
}

// Ring names Circle and Circle names Shape, so a Ring reaches the members of all three. The member
// numbers 11, 12 and 13 differ, so the number that the host receives shows whose member was used.
TEST_F(JobInterface, AHostClassTakesTheMembersOfTheClassItsSecondNameNames) {
  const ::TBmxMethod shape[] = {Method(11, "Size", "", "Integer", 1)};
  const ::TBmxMethod circle[] = {Method(12, "Grow", "n: Integer", "Integer", 0)};
  const ::TBmxMethod ring[] = {Method(13, "Hole", "", "Integer", 1)};
  ASSERT_GE(BmxSessRegisterClass(Session, "Shape", "", 1, shape, RecordMemberCall), 1000) << LastError(Session);
  ASSERT_GE(BmxSessRegisterClass(Session, "Circle", "Shape", 1, circle, RecordMemberCall), 1000);
  ASSERT_GE(BmxSessRegisterClass(Session, "Ring", "Circle", 1, ring, RecordMemberCall), 1000);
  struct Case {
    const char* Use;
    int32_t Operation;
    int32_t Member;
  };
  const Case cases[] = {
      {"r.Hole", 235, 13},     // its own
      {"r.Grow(2)", 233, 12},  // its second name's
      {"r.Size", 235, 11},     // and that one's second name's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Use);
    const std::string program = std::string("dim r: Ring\nr := CreateObject('Ring')\nvar x = ") + c.Use + "\n";
    ASSERT_EQ(BmxSessCompileProgram2(Session, 0, program.c_str(), "", "", 0), 0) << LastError(Session);
    // Each case runs a job of its own, and only its single call may be in the list.
    MemberCalls.clear();
    ASSERT_EQ(BmxExecuteJob(Table, "Application_Module", "", BMX_OUTPUT_NONE, 0, 0), 0) << LastError(Session);
    ASSERT_EQ(MemberCalls.size(), 1u);
    EXPECT_EQ(MemberCalls[0].Operation, c.Operation);
    EXPECT_EQ(MemberCalls[0].Member, c.Member);
  }
  // A class without a second name has only its own members.
  ASSERT_NE(BmxSessCompileProgram2(Session, 0, "dim s: Shape\ns := CreateObject('Shape')\nvar x = s.Hole\n", "", "", 0),
            0);
  // The classes go in the reverse order of their registration, so none is removed while another
  // still names it.
  for (const char* name : {"Ring", "Circle", "Shape"}) EXPECT_EQ(BmxSessUnregisterClass(Session, name), 0);
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// Runs jobs that succeed and jobs that fail, with and without an output file, and checks after
// each that the page settings of the session are as they were before it.
TEST_F(JobInterface, AJobWhoseOutputFileCannotBeMadeFailsAndNoJobKeepsItsPage) {
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "var x = 1\n", "", "", 0), 0) << LastError(Session);
  // Taken after a first compile so that the session has a compiler. The reference is used
  // throughout the loop, across the further compiles.
  TBmxCompiler& compiler = *bmxjobs::SessionCompiler(Session);
  const std::string good = Dir / "out.txt";
  const std::string missing = Dir / "no/such/dir/out.txt";
  struct Case {
    const char* What;
    const char* Program;
    std::string Output;
    int16_t Result;
    // 0 skips the check of the error, as for the division by zero, where only the result of the
    // job counts.
    int16_t Error;  // the last error's number when it fails
  };
  const Case cases[] = {
      {"no file", "var x = 1\n", "", 0, 0},
      {"a file", "var x = 1\n", good, 0, 0},
      {"a file that cannot be made", "var x = 1\n", missing, -62, 3},
      {"a failing job", "var q = 1 div 0\n", good, -62, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(BmxSessCompileProgram2(Session, 0, c.Program, "", "", 0), 0) << LastError(Session);
    // The session's page is the one it had before every job, whatever the
    // job made of it (a job that sets none runs on 80 by 66).
    compiler.PrintOut().Params().PageWidth = 0;
    // A page of 0 by 0 differs from the 80 by 66 that a job falls back on, so settings left behind
    // by a job would be noticed.
    compiler.PrintOut().Params().PageLength = 0;
    EXPECT_EQ(BmxExecuteJob(Table, "Application_Module", c.Output.c_str(), BMX_OUTPUT_ANSI_TEXT, 0, 0), c.Result)
        << LastError(Session);
    EXPECT_EQ(compiler.PrintOut().Params().PageWidth, 0);
    EXPECT_EQ(compiler.PrintOut().Params().PageLength, 0);
    if (c.Error != 0) {
      int16_t code = 0;
      char text[300] = {};
      BmxSessGetLastError(Session, &code, text, 299);
      EXPECT_EQ(code, c.Error);
      EXPECT_NE(std::string(text).find(c.Output), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The failed document leaves nothing behind: the next job writes its file.
  std::filesystem::remove(good);
  ASSERT_EQ(BmxSessCompileProgram2(Session, 0, "var x = 1\n", "", "", 0), 0);
  EXPECT_EQ(BmxExecuteJob(Table, "Application_Module", good.c_str(), BMX_OUTPUT_ANSI_TEXT, 0, 0), 0) << LastError(Session);
  EXPECT_TRUE(std::filesystem::exists(good));
}

}  // namespace
}  // namespace brenmox::testing

namespace brenmox::testing {
namespace {

// Expressions and conditions find a session they know without asking the
// session list; a table handle, a closed database or a session that went
// must still answer as they always did.
TEST_F(JobInterface, ExpressionsOnAKnownSessionStillAnswerForWhatWentUnderThem) {
  // A second session is used because the steps close its database and delete it, while the
  // fixture's own session has to stay whole.
  const int16_t other = OpenNewDatabase("db2");
  ASSERT_EQ(CreateTable(other, "U", {Field("N", bctInteger)}), 0) << LastError(other);
  const int16_t relation = Open(other, u"U");
  ASSERT_GT(relation, 0) << LastError(other);
  int16_t table = BmxTableCreate(relation, "U");
  ASSERT_GT(table, 0);
  std::vector<uint8_t> code(512), condition(512);
  ASSERT_EQ(BmxSessTokenize(other, 0, &table, 1, code.data(), u"1 + 2", 512), 0) << LastError(other);
  ASSERT_EQ(BmxSessTokenizeSelection(other, &table, 1, 0, condition.data(), u"1 = 1", 512), 0) << LastError(other);
  // The blocks are compiled once and used in each step, so a changed answer comes from the session
  // or the table and not from new code. The table is passed by value because the steps give it
  // another handle.
  const auto solve = [&](int16_t session, int16_t t) {
    uint8_t out[16];
    int32_t length = sizeof out;
    uint8_t flag = 0;
    return BmxSessSolve(session, 0, &t, 1, code.data(), out, &length, &flag);
  };
  struct Step {
    const char* What;
    std::function<void()> Before;
    int16_t Solve, Condition;
  };
  // The steps build on each other and must stay in this order. The deleted table is replaced by a
  // new handle, then swapped with the fixture's table for one step and swapped back before the
  // database is closed.
  const Step steps[] = {
      {"known", [] {}, bctLargeInt, 0},
      {"its table handle deleted", [&] { ASSERT_EQ(BmxTableDelete(table), 0); }, -101, -101},
      {"a new handle", [&] { table = BmxTableCreate(relation, "U"); }, bctLargeInt, 0},
      {"the table of another session", [&] { std::swap(table, Table); }, -101, -101},
      {"its database closed", [&] { std::swap(table, Table); ASSERT_EQ(BmxSessCloseDb(other), 0); }, -105, -105},
      {"deleted", [&] {
         ASSERT_EQ(BmxSessDelete(other), 0);
         // Taken off the list so that TearDown does not touch the deleted session.
         Sessions.erase(std::find(Sessions.begin(), Sessions.end(), other));
       }, -105, -105},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    step.Before();
    EXPECT_EQ(solve(other, table), step.Solve) << LastError(other);
    EXPECT_EQ(BmxSessEvalCondition(other, 0, &table, 1, condition.data()), step.Condition);
  }
  // A new session in the same handle gets a language of its own.
  const int16_t again = OpenNewDatabase("db3");
  ASSERT_EQ(again, other);
  ASSERT_EQ(CreateTable(again, "U", {Field("N", bctInteger)}), 0) << LastError(again);
  table = BmxTableCreate(Open(again, u"U"), "U");
  ASSERT_GT(table, 0);
  // The old blocks still run because they hold only constants and name no field of the table that
  // was deleted.
  EXPECT_EQ(solve(again, table), bctLargeInt) << LastError(again);
  EXPECT_EQ(BmxSessEvalCondition(again, 0, &table, 1, condition.data()), 0);
}

}  // namespace
}  // namespace brenmox::testing
