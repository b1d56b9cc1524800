// Script files: the five encodings against the bytes Python's codecs give
// for the same text (generated once: cp1252, cp850, utf-16-le), the handle
// table, the RAM text on handle 255, and the text-file words.

#include "brenmox/expr/bmxeasyfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {
namespace {

namespace fs = std::filesystem;

// Runs the text-file words against real files in a temporary directory made for each test. Put and
// Bytes reach the disk without those words, so a mistake made alike in writing and reading still
// shows. The handle table outlives a fixture object, so it is emptied before and after each test;
// the exact handle numbers and counts expected below depend on that.
class ScriptFiles : public ::testing::Test {
protected:
  ScriptFiles() {
    CloseAllTextFiles();
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/bmxeasyfileXXXXXX";
    Dir = ::mkdtemp(pattern);
  }
  ~ScriptFiles() override {
    CloseAllTextFiles();
    fs::remove_all(Dir);
  }
  std::string Name(const std::string& n) { return (Dir / n).string(); }
  std::string Bytes(const std::string& n) {
    std::ifstream in(Dir / n, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test opens it.
  void Put(const std::string& n, std::string_view bytes) { std::ofstream(Dir / n, std::ios::binary) << bytes; }
  fs::path Dir;
};

TEST_F(ScriptFiles, EachEncodingWritesWhatPythonsCodecReadsAndReadsItBack) {
  using namespace std::string_view_literals;
  struct TCase {
    TBmxEasyFileType Type;
    std::u16string Text;
    // Needs the sv literals: the UTF-16 bytes contain zeros, and a plain C string would end at the
    // first one.
    std::string_view Bytes;  // Python: text.encode(codec)
  } cases[] = {
      {eftClassic, u"Grüße €", "\x47\x72\xfc\xdf\x65\x20\x80"sv},
      {eftAnsi, u"Grüße €", "\x47\x72\xfc\xdf\x65\x20\x80"sv},
      {eftOem, u"Grüße", "\x47\x72\x81\xe1\x65"sv},
      // A character the code page lacks is written as "?", not as the
      // character of its low byte.
      {eftAnsi, u"a\u0416", "a?"sv},
      {eftUTF16, u"Grüße €", "\x47\x00\x72\x00\xfc\x00\xdf\x00\x65\x00\x20\x00\xac\x20"sv},
      {eftBinary, u"ab\u0416c", "\x61\x00\x62\x00\x16\x04\x63\x00"sv},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Type));
    // Every case reuses "f", so creating must also discard the longer content of an earlier case.
    const int16_t w = EasyOpen(Name("f"), c.Type, efmCreate);
    EasyWrite(w, c.Text);
    EasyClose(w);
    EXPECT_EQ(Bytes("f"), c.Bytes);
    const int16_t r = EasyOpen(Name("f"), c.Type, efmOpen);
    std::u16string back;
    // A count of 0 reads all the remaining text.
    EasyRead(r, back, 0);
    // The replaced character cannot come back: the file holds a real "?", so only the bytes are
    // compared.
    if (c.Bytes != "a?") {
      EXPECT_EQ(back, c.Text);
    }
    EXPECT_TRUE(EasyEOT(r));
    EasyClose(r);
  }
}

TEST_F(ScriptFiles, ClassicDropsCharacter26AndLinesEndAtCrOrLf) {
  Put("c", "PQ\x1AR");
  int16_t h = EasyOpen(Name("c"), eftClassic, efmOpen);
  std::u16string text;
  EasyRead(h, text, 4);
  EXPECT_EQ(text, u"PQR");
  EasyClose(h);
  Put("l", "x\r\ny\nlast");
  h = EasyOpen(Name("l"), eftAnsi, efmOpen);
  // Four reads for three lines: CR LF counts as one end, "last" needs none, and reading at the end
  // gives empty text.
  for (const char16_t* expected : {u"x", u"y", u"last", u""}) {
    EasyReadLn(h, text);
    EXPECT_EQ(text, expected);
  }
  EXPECT_TRUE(EasyEOT(h));
  EasyClose(h);
  // Appending starts at the end; WriteLn ends the line with CR LF.
  h = EasyOpen(Name("l"), eftAnsi, efmAppend);
  // "last" had no line end, so the "!" joins it.
  EasyWriteLn(h, u"!");
  EasyClose(h);
  EXPECT_EQ(Bytes("l"), "x\r\ny\nlast!\r\n");
}

TEST_F(ScriptFiles, HandlesSkip255AndClosedHandlesAreRefused) {
  EXPECT_EQ(GetFileHandlesLeft(), 100);
  std::vector<int16_t> handles;
  for (int i = 0; i < 255; ++i) handles.push_back(EasyOpen(Name("h" + std::to_string(i)), eftAnsi, efmCreate));
  EXPECT_EQ(handles[0], 1);
  EXPECT_EQ(handles[253], 254);
  // The 255th open would get 255, but that number belongs to the RAM text, so it gets 256.
  EXPECT_EQ(handles[254], 256);
  // The count goes down to -155, so it does not cap the number of open files.
  EXPECT_EQ(GetFileHandlesLeft(), 100 - 255);
  EasyClose(handles[3]);
  try {
    EasyClose(handles[3]);
    ADD_FAILURE() << "a closed handle was accepted";
  } catch (const EBmxEngine& e) {
    EXPECT_EQ(e.GetErrorCode(), 37);
  }
  for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(100000)}) EXPECT_THROW(EasyEOT(bad), EBmxEngine);
  // Below 1000 entries a new file takes a new handle.
  EXPECT_EQ(EasyOpen(Name("next"), eftAnsi, efmCreate), 257);
  EXPECT_THROW(EasyOpen(Name("missing/dir/f"), eftAnsi, efmCreate), EBmxEngine);
  EXPECT_THROW(EasyOpen(Name("missing"), eftAnsi, efmOpen), EBmxEngine);
}

TEST_F(ScriptFiles, RamTextIsHandle255InAnyCase) {
  EXPECT_EQ(EasyOpen("ramtext", eftAnsi, efmCreate), RamTextHandle);
  EasyWriteLn(RamTextHandle, u"one");
  EasyWrite(RamTextHandle, u"two");
  // Opening again without a close keeps the text and reads from its start.
  EXPECT_EQ(EasyOpen("RAMTEXT", eftClassic, efmOpen), RamTextHandle);
  std::u16string line;
  EasyReadLn(RamTextHandle, line);
  EXPECT_EQ(line, u"one");
  EasyReadLn(RamTextHandle, line);
  EXPECT_EQ(line, u"two");
  EXPECT_TRUE(EasyEOT(RamTextHandle));
  // Appending empties it.
  EXPECT_EQ(EasyOpen("RamText", eftAnsi, efmAppend), RamTextHandle);
  EXPECT_EQ(RamTextSize(), 0);
}

TEST_F(ScriptFiles, SessionsInThreadsShareTheTableSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; each thread has its own file, so only
    // the table is contended.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        const int16_t h = EasyOpen(Name("t" + std::to_string(t)), eftAnsi, efmCreate);
        EasyWrite(h, u"x");
        EasyClose(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetFileHandlesLeft(), 100);
}

}  // namespace
}  // namespace brenmox::bmxfunctions
