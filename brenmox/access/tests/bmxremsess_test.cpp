/*
 * Tests the client side of remote sessions by calling the Bmx functions against a server that the
 * test controls. Most tests start a ScriptedServer, open a session to it with Connect, make calls,
 * and then compare the results with the codes and bytes the server received. The server must be
 * listening before Connect runs. Two tests need no scripted server: handle conversion is plain
 * arithmetic, and the codec test encodes and decodes a request in memory. A further test forks a
 * real server process so that it can be killed during a request.
 */
#include "brenmox/access/bmxremsess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxremcodec.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/access/tests/bmxremscripted.h"
#include "platform/exception.h"
#include "platform/ipc.h"
#include "platform/tests/child_process.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox {
namespace {

using testing::ReplyOf;
using testing::ScriptedServer;
using testing::TScriptStep;

TScriptStep Answer(std::vector<uint8_t> bytes) { return {TScriptStep::Reply, std::move(bytes)}; }

// Answers command 1 with server session handle 1 and every other request
// by the table given (code to reply); codes without an entry get result 0.
ScriptedServer::TScript Script(std::map<uint16_t, std::function<TScriptStep(TBmxFormatter&)>> answers) {
  // The map is captured by value and lives as long as the script. The answers themselves often
  // refer to locals of the test, which must therefore be declared before the server: its
  // destructor joins the thread before those locals go away.
  return [answers](uint16_t code, TBmxFormatter& request) -> TScriptStep {
    // Handled ahead of the table, so an entry for code 1 in answers has no effect.
    if (code == 1) return Answer(ReplyOf(1, [](TBmxFormatter& f) { f.WriteInt16(1); }));
    auto it = answers.find(code);
    if (it != answers.end()) return it->second(request);
    // These four codes answer with a 32-bit result, the others with 16 bits. A result narrower
    // than the client reads would count as a short reply.
    const bool wide = code == 3015 || code == 3019 || code == 3020 || code == 30054;
    return Answer(ReplyOf(code, [wide](TBmxFormatter& f) {
      if (wide) f.WriteInt32(0);
      else f.WriteInt16(0);
    }));
  };
}

// Gives a test its own runtime directory and a shorter reply timeout, and deletes the sessions it
// opened so that none reaches the next test.
class RemoteSessionTest : public ::testing::Test {
protected:
  void SetUp() override { platform::SetIpcReplyTimeout(2000); }
  void TearDown() override {
    for (int16_t h : Sessions) BmxSessDelete(h);
    platform::SetIpcReplyTimeout(20000);
  }
  // Only positive results are handles. An error code is returned to the test but not remembered
  // for deletion.
  int16_t Connect(const char* location = "db@scripted") {
    const int16_t h = BmxCreateSession(location);
    if (h > 0) Sessions.push_back(h);
    return h;
  }

  platform::testing::ScratchDir Scratch;
  // Must follow Scratch, whose path it uses. Members are destroyed in reverse order, so the
  // variable's guard goes before the directory does.
  platform::testing::ScopedEnv Runtime{"XDG_RUNTIME_DIR", Scratch.Path.c_str()};
  std::vector<int16_t> Sessions;
};

// A relation handle is (S-1)*256+n and a table handle S*256+n, with S the session. So relation 5
// of session 3 is 2*256+5 = 517, and table 7 is 3*256+7 = 775.
TEST(RemoteHandles, ConvertBothWays) {
  // Client session 3, server session 1: relation 5 and table 7.
  EXPECT_EQ(bmxremote::ClientRltnHdl(3, 5), 517);
  EXPECT_EQ(bmxremote::ServerRltnHdl(1, 517), 5);
  EXPECT_EQ(bmxremote::ClientHandle(3, 7), 775);
  EXPECT_EQ(bmxremote::ServerHandle(775), 7);
  // Errors pass unchanged; a negative handle keeps its sign.
  EXPECT_EQ(bmxremote::ClientHandle(3, -101), -101);
  // Zero is no handle and stays 0 rather than becoming 512.
  EXPECT_EQ(bmxremote::ClientRltnHdl(3, 0), 0);
  EXPECT_EQ(bmxremote::ServerHandle(-5), -5);
}

TEST_F(RemoteSessionTest, StartsTheServerSessionAndConvertsReturnedHandles) {
  ScriptedServer server("scripted", Script({
      {3052, [](TBmxFormatter&) { return Answer(ReplyOf(3052, [](TBmxFormatter& f) { f.WriteInt16(3); })); }},
      {3000, [](TBmxFormatter&) { return Answer(ReplyOf(3000, [](TBmxFormatter& f) { f.WriteInt16(7); })); }},
  }));
  const int16_t session = Connect();
  ASSERT_GT(session, 0);
  // The server records a request before it answers, so once a call has its reply the list already
  // holds that request.
  EXPECT_EQ(server.Codes(), std::vector<uint16_t>{1});
  // Command 1 carries the database part of the location.
  EXPECT_EQ(server.Requests()[0], (std::vector<uint8_t>{2, 0, 0, 0, 'd', 'b'}));
  const int16_t relation = int16_t((session - 1) * 256 + 5);
  const int16_t table = BmxTableCreate(relation, "t");
  // The server answered 7 and the client adds its own session part. For session 1 that makes 263.
  EXPECT_EQ(table, session * 256 + 7);
  EXPECT_EQ(BmxTableGetRltnHdl(table), (session - 1) * 256 + 3);
  // The server sees its own forms: relation (S-1)*256+5 and table 7.
  const auto requests = server.Requests();
  // Entry 0 is the session start, so the calls begin at 1. A text travels as a 32-bit length, low
  // byte first, followed by its characters.
  EXPECT_EQ(requests[1], (std::vector<uint8_t>{5, 0, 1, 0, 0, 0, 't'}));
  EXPECT_EQ(requests[2], (std::vector<uint8_t>{7, 0}));
}

TEST_F(RemoteSessionTest, FailedStartsLeaveNoSessionBehind) {
  struct Case {
    const char* Name;
    int16_t Answer;
    int16_t Expected;
  };
  for (const Case c : {Case{"zero", 0, -53}, Case{"negative", -37, -37}}) {
    // Built without Script, which would answer command 1 itself and hide the failing start.
    ScriptedServer server("scripted", [&](uint16_t code, TBmxFormatter&) {
      return Answer(ReplyOf(code, [&](TBmxFormatter& f) { f.WriteInt16(c.Answer); }));
    });
    EXPECT_EQ(BmxCreateSession("db@scripted"), c.Expected) << c.Name;
    // No session of any kind is left behind a handle.
    for (int16_t h = 1; h <= SessionList().GetCount(); ++h) {
      EXPECT_EQ(bmxeng::ClassifySessionHdl(h), bmxeng::HdlInvalid) << c.Name << " " << h;
    }
  }
  // No server, and server names that are no plain name.
  for (const char* location : {"db@nobody-listens", "db@..", "db@a/b", "db@", "db@../../etc"})
    EXPECT_EQ(BmxCreateSession(location), -106) << location;
}

TEST_F(RemoteSessionTest, ForeignRepliesAnswer108WithoutTouchingOutputsAndCloseThePipe) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Reply;
    int16_t Expected;
  };
  // Each reply breaks one rule. The first is well formed but answers 2000 instead of 2009; the
  // second starts with 3 instead of 2, though D9 07 is 2009; the third announces 9 characters and
  // brings 3; the fourth ends after the header; the last is shorter than the header.
  const Case cases[] = {
      {"wrong code", ReplyOf(2000, [](TBmxFormatter& f) { f.WriteInt16(0); f.WriteLPAnsiString("x"); }), -108},
      {"wrong header", {3, 0, 0xD9, 0x07, 0, 0, 1, 0, 0, 0, 'x'}, -108},
      {"short reply", ReplyOf(2009, [](TBmxFormatter& f) { f.WriteInt16(0); f.WriteInt32(9); f.WriteData("abc", 3); }),
       -108},
      {"no result", ReplyOf(2009, nullptr), -108},
      {"one byte", {2}, -108},
  };
  for (const Case& c : cases) {
    ScriptedServer server("scripted", Script({{2009, [&](TBmxFormatter&) { return Answer(c.Reply); }}}));
    const int16_t session = Connect();
    ASSERT_GT(session, 0) << c.Name;
    const int16_t relation = int16_t((session - 1) * 256 + 1);
    char names[16] = "untouched";
    EXPECT_EQ(BmxRltnGetIndexNames(relation, names, 15), c.Expected) << c.Name;
    EXPECT_STREQ(names, "untouched") << c.Name;
    // Closed: the next call sends nothing.
    EXPECT_EQ(BmxRltnGetIndexNames(relation, names, 15), -106) << c.Name;
    EXPECT_EQ(server.Codes(), (std::vector<uint16_t>{1, 2009})) << c.Name;
    // Deleted while this round's server still runs, and then forgotten so that TearDown does not
    // delete the same handle again.
    BmxSessDelete(session);
    Sessions.clear();
  }
}

TEST_F(RemoteSessionTest, SilenceClosedPipesAndLateRepliesAnswer106) {
  const TScriptStep silence{TScriptStep::Silence, {}};
  const TScriptStep close{TScriptStep::Close, {}};
  const TScriptStep late{TScriptStep::HoldReply, ReplyOf(1005, [](TBmxFormatter& f) { f.WriteInt16(4); })};
  struct Case {
    const char* Name;
    TScriptStep Step;
  };
  for (const Case& c : {Case{"silence", silence}, Case{"closed", close}, Case{"late reply", late}}) {
    // The previous round left the timeout at 40. Starting a session needs the longer one, and only
    // the call under test should run into the short one.
    platform::SetIpcReplyTimeout(2000);
    ScriptedServer server("scripted", Script({{1005, [&](TBmxFormatter&) { return c.Step; }}}));
    const int16_t session = Connect();
    ASSERT_GT(session, 0) << c.Name;
    platform::SetIpcReplyTimeout(40);
    EXPECT_EQ(BmxSessGetNumRelations(session), -106) << c.Name;
    // A reply that comes now is never taken for the next request's.
    server.Release();
    EXPECT_EQ(BmxSessGetNumRelations(session), -106) << c.Name;
    EXPECT_EQ(BmxSessIsSingleFile(session), -106) << c.Name;
    // After the first failure the client sends nothing more, so the server has seen only the start
    // and the one unanswered request.
    EXPECT_EQ(server.Codes(), (std::vector<uint16_t>{1, 1005})) << c.Name;
    BmxSessDelete(session);
    Sessions.clear();
  }
}

TEST_F(RemoteSessionTest, ReadsBlobsInChunksOf4096AndEndsEvenAfterAFailedChunk) {
  std::vector<int32_t> counts;
  int chunk = 0;
  int failAt = 0;
  ScriptedServer server("scripted", Script({
      {3501, [&](TBmxFormatter& request) {
         // The request carries the table handle, the offset and the count, and must be read in
         // that order.
         request.ReadInt16();
         const int32_t offset = request.ReadInt32();
         const int32_t count = request.ReadInt32();
         counts.push_back(count);
         // The counter is raised before the comparison, so failAt 0 never matches and 2 fails the
         // second chunk. The test changes both only between calls.
         if (++chunk == failAt) return Answer(ReplyOf(3501, [](TBmxFormatter& f) { f.WriteInt16(-106); }));
         return Answer(ReplyOf(3501, [&](TBmxFormatter& f) {
           f.WriteInt16(0);
           for (int32_t i = 0; i < count; ++i) f.WriteData(std::string(1, char((offset + i) % 251)).data(), 1);
         }));
       }},
  }));
  const int16_t session = Connect();
  ASSERT_GT(session, 0);
  const int16_t table = int16_t(session * 256 + 1);
  std::vector<uint8_t> blob(10000, 0xEE);
  EXPECT_EQ(BmxTablePerformGetBlob(table, blob.data(), 10000), 0);
  // 10000 bytes are 4096 + 4096 + 1808.
  EXPECT_EQ(counts, (std::vector<int32_t>{4096, 4096, 1808}));
  // 4096 is no multiple of 251, so a chunk stored at the wrong place shows: the second one starts
  // with 80, not 0.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(blob[std::size_t(i)], uint8_t(i % 251)) << i;
  EXPECT_EQ(server.Codes().back(), 3502);

  // A failing second chunk: its result is returned, never read as data,
  // and the end request still goes.
  counts.clear();
  chunk = 0;
  failAt = 2;
  std::fill(blob.begin(), blob.end(), 0xEE);
  EXPECT_EQ(BmxTablePerformGetBlob(table, blob.data(), 10000), -106);
  EXPECT_EQ(counts, (std::vector<int32_t>{4096, 4096}));
  EXPECT_EQ(blob[4096], 0xEE);
  // Here -106 arrived as the result in a proper reply, so the pipe is still open and can carry the
  // end request.
  EXPECT_EQ(server.Codes().back(), 3502);

  // An empty blob still asks once, with count 0.
  counts.clear();
  failAt = 0;
  EXPECT_EQ(BmxTablePerformGetBlob(table, blob.data(), 0), 0);
  EXPECT_EQ(counts, std::vector<int32_t>{0});
}

TEST_F(RemoteSessionTest, WritesBlobsInChunksOf32768AndAlwaysEnds) {
  std::vector<int32_t> sizes;
  int16_t chunkResult = 0;
  ScriptedServer server("scripted", Script({
      {3504, [&](TBmxFormatter& request) {
         // The handle and a 32-bit value come before the text. The length of the text is the size
         // of the chunk.
         request.ReadInt16();
         request.ReadInt32();
         sizes.push_back(int32_t(request.ReadAnsiString().size()));
         return Answer(ReplyOf(3504, [&](TBmxFormatter& f) { f.WriteInt16(chunkResult); }));
       }},
  }));
  const int16_t session = Connect();
  ASSERT_GT(session, 0);
  const int16_t table = int16_t(session * 256 + 1);
  std::vector<uint8_t> data(70000, 1);
  EXPECT_EQ(BmxTableSetBlob(table, 2, data.data(), 70000), 0);
  // 70000 bytes are twice 32768 and a rest of 4464.
  EXPECT_EQ(sizes, (std::vector<int32_t>{32768, 32768, 4464}));
  EXPECT_EQ(server.Codes().back(), 3505);
  sizes.clear();
  EXPECT_EQ(BmxTableSetBlob(table, 2, data.data(), 10000), 0);
  EXPECT_EQ(sizes, std::vector<int32_t>{10000});
  sizes.clear();
  chunkResult = -9;
  EXPECT_EQ(BmxTableSetBlob(table, 2, data.data(), 70000), -9);
  // The first failing chunk stops the transfer and its result is returned; the end request follows
  // all the same.
  EXPECT_EQ(sizes, std::vector<int32_t>{32768});
  EXPECT_EQ(server.Codes().back(), 3505);
}

TEST_F(RemoteSessionTest, GenericRowsSendTheirCodeAndReadTheirResultWidth) {
  ScriptedServer server("scripted", Script({
      {30054, [](TBmxFormatter&) { return Answer(ReplyOf(30054, [](TBmxFormatter& f) { f.WriteInt32(100000); })); }},
      {1006, [](TBmxFormatter&) { return Answer(ReplyOf(1006, [](TBmxFormatter& f) { f.WriteInt32(70000); })); }},
      {1009, [](TBmxFormatter&) {
         return Answer(ReplyOf(1009, [](TBmxFormatter& f) {
           f.WriteInt16(0);
           f.WriteInt16(-17);
           f.WriteLPAnsiString("a long message");
           f.WriteInt16(99);  // ignored: no field reads it
         }));
       }},
  }));
  const int16_t session = Connect();
  ASSERT_GT(session, 0);
  // 100000 does not fit in 16 bits, so a result read too narrow would show here.
  EXPECT_EQ(BmxTableGetAutoNo(int16_t(session * 256 + 4)), 100000);
  // Buffer length 0: the 32-bit result and no text.
  EXPECT_EQ(BmxSessGetTableNames(session, nullptr, 0), 70000);
  int16_t code = 0;
  char text[7];
  // The limit of 6 counts characters without the closing zero, hence the buffer of 7.
  EXPECT_EQ(BmxSessGetLastError(session, &code, text, 6), 0);
  EXPECT_EQ(code, -17);
  EXPECT_STREQ(text, "a long");
  // Answers 0 without a request: no code for it appears in the list checked below.
  EXPECT_EQ(BmxSessRegisterModifications(session), 0);
  // Functions without a command answer -107 and send nothing.
  EXPECT_EQ(BmxTableDoneGetBlob(int16_t(session * 256 + 4)), -107);
  EXPECT_EQ(BmxRltnRecalcAutoInc(int16_t((session - 1) * 256 + 1)), -107);
  EXPECT_EQ(server.Codes(), (std::vector<uint16_t>{1, 30054, 1006, 1009}));
  const auto requests = server.Requests();
  EXPECT_EQ(requests[1], (std::vector<uint8_t>{4, 0}));
  // The server's session handle 1 in 16 bits, then the buffer length 0 in 32 bits.
  EXPECT_EQ(requests[2], (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
}

TEST_F(RemoteSessionTest, MessagesTooLargeForTheSocketAreRefusedUncut) {
  ScriptedServer server("scripted", Script({}));
  const int16_t session = Connect();
  ASSERT_GT(session, 0);
  // Tens of megabytes of record in one message: more than the socket can
  // carry in one piece.
  std::vector<uint8_t> record(48u << 20, 7);
  // Refused before anything is sent, so unlike a missing reply this -106 does not close the pipe.
  EXPECT_EQ(BmxTableSetRecord(int16_t(session * 256 + 1), record.data(), int32_t(record.size())), -106);
  // Nothing was sent, and the pipe still serves.
  EXPECT_EQ(BmxSessGetNumRelations(session), 0);
  EXPECT_EQ(server.Codes(), (std::vector<uint16_t>{1, 1005}));
}

TEST_F(RemoteSessionTest, ServerKilledMidReplyAnswers106ThenSendsNothing) {
  // The child reports its progress here: r once its pipe is open, t once it has taken the second
  // request.
  int signal[2];
  ASSERT_EQ(pipe(signal), 0);
  // Forked before the killer thread exists, since a child keeps only the thread that called fork.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Starts the session, takes the next request, says so, and never
    // finishes its reply.
    close(signal[0]);
    TBmxServerNamedPipe pipe("doomed", "BrenmoxServer");
    pipe.Open();
    const char ready = 'r';
    (void)!write(signal[1], &ready, 1);
    // _exit ends the child at once, without running the exit handlers it inherited from the test
    // process.
    if (!pipe.Wait(10000)) _exit(1);
    std::vector<uint8_t> buffer(65536);
    pipe.ReceiveBuffer(buffer.data(), buffer.size(), 10000);
    const auto reply = ReplyOf(1, [](TBmxFormatter& f) { f.WriteInt16(1); });
    pipe.SendBuffer(reply.data(), reply.size());
    pipe.ReceiveBuffer(buffer.data(), buffer.size(), 10000);
    const char taken = 't';
    (void)!write(signal[1], &taken, 1);
    // Keeps the pipe open without answering until the signal arrives.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early shows as end of file.
  close(signal[1]);
  // The child must be listening before the client connects, or the start itself would answer -106.
  ASSERT_EQ(platform::testing::ReadByteWithin(signal[0], 10000), 'r');
  const int16_t session = Connect("db@doomed");
  ASSERT_GT(session, 0);
  // The call below blocks this thread, so the kill has to come from another one.
  std::thread killer([&] {
    if (platform::testing::ReadByteWithin(signal[0], 10000) == 't') kill(pid, SIGKILL);
  });
  // Leaves time for the kill to arrive while the call is still waiting.
  platform::SetIpcReplyTimeout(10000);
  EXPECT_EQ(BmxSessGetNumRelations(session), -106);
  killer.join();
  // Covers the case that the killer never read its t, in which waitpid would block. Until it is
  // reaped, the child keeps its process id, so a second kill is harmless.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(signal[0]);
  EXPECT_EQ(BmxSessGetNumRelations(session), -106);
}


// A server reads a blob parameter's text to the size its kind gives: a
// request whose text holds fewer units than that is refused as short,
// whatever the parameter, and one that holds them decodes whole.
TEST(RemoteCodec, AParameterTextShorterThanItsSizeIsAShortRequest) {
  const bmxremote::TCommandRow* row = bmxremote::FindCommandRow(4006);
  ASSERT_NE(row, nullptr);
  // The length is given because the text starts with a zero, where the constructor would otherwise
  // stop.
  const std::u16string blob(u"\0ab\0c", 5);  // the blob's kind, then its bytes
  const std::u16string plain(u"abc");
  const struct {
    const std::u16string* Text;
    int64_t Units;  // sent; 0: up to the text's zero
    int32_t Kind;
    // The cases fit a positive kind being a size in bytes, two to a unit: 5 units satisfy 10 and 2
    // do not, while 3 units satisfy 3 but not 8. Kinds 0 and -1 ask for no text at all.
    bool Refused;
  } cases[] = {
      {&blob, 5, 10, false}, {&blob, 5, 9, false}, {&blob, 0, 9, true},
      {&blob, 2, 10, true},  {&blob, 0, 0, false}, {&blob, 0, -1, false},
      {&plain, 0, 3, false}, {&plain, 0, 0, false}, {&plain, 0, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Units) + " units, kind " + std::to_string(c.Kind));
    bmxremote::TRemoteArgs args{};
    args[1].Value = 3;
    args[2].Pointer = const_cast<char*>("p");
    args[3].Pointer = const_cast<char16_t*>(c.Text->c_str());
    args[3].Value = c.Units;
    args[4].Value = c.Kind;
    TBmxMessage message;
    TBmxFormatter writer(message);
    bmxremote::EncodeRequest(writer, *row, args, 1);
    // Writer and reader share the message, so the position must go back to the start before
    // decoding.
    message.Position = 0;
    TBmxFormatter reader(message);
    bmxremote::TServerCall call;
    if (c.Refused) {
      EXPECT_THROW(bmxremote::DecodeRequest(reader, *row, call), platform::Exception);
      continue;
    }
    ASSERT_NO_THROW(bmxremote::DecodeRequest(reader, *row, call));
    EXPECT_EQ(call.Args[4].Value, c.Kind);
    // With 0 units the text goes up to its first zero, which for blob means nothing is sent.
    const std::u16string sent = c.Units > 0 ? c.Text->substr(0, std::size_t(c.Units)) : std::u16string(c.Text->c_str());
    // Built with an explicit length, so the zeros inside the blob are compared too.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(call.Args[3].Pointer), sent.size()), sent);
  }
}

}  // namespace
}  // namespace brenmox
