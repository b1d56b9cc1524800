// Blob and memo words on engine tables of a real database: files embedded,
// linked and copied out, memos written to files and filled from them, and
// the record left as it was whenever a memo cannot be filled.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/expr/bmxmiscwords.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxtext.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/tests/bmxdbfixture.h"
#include "platform/tests/scratch_dir.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::AppendRow;
using testing::FieldSpec;
using testing::TDbSession;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What ExecProg hands the procedural language.
class TRecordingEvents : public TBmxLanguageEvents {
public:
  int16_t ExecText(const TTextList& lines) override {
    for (const TTextZeile& line : lines) Lines.push_back(line.Text);
    return 0;
  }
  std::vector<std::string> Lines;
};

// A table "Pics" (Name, Data blob, Notes memo, Wide wide memo) of two
// records in a database directory, its default accessor on the first.
class BlobWords : public ::testing::Test {
protected:
  BlobWords() {
    static const bool registered = [] {
      bmxcoresolver::RegisterBmxLanguage();
      return true;
    }();
    (void)registered;
  }
  void SetUp() override {
    std::filesystem::create_directories(Scratch / "db");
    std::filesystem::create_directories(Scratch / "out");
    ASSERT_EQ(S.Open(Scratch / "db"), 0);
    ASSERT_EQ(S->CreateTable(u"Pics", "", temNone, u"", 0, 100,
                             {FieldSpec("Name", bctString, 20), FieldSpec("Data", bctBlob),
                              FieldSpec("Notes", bctMemo), FieldSpec("Wide", bctWideMemo)},
                             nullptr, nullptr, nullptr, rfmNone, nullptr),
              0)
        << S->GetServices()->GetLastErrorMsg();
    Pics = S->OpenTable(u"Pics", u"", 15, true, false, false, false);
    ASSERT_GT(Pics, 0);
    ASSERT_EQ(AppendRow(*S, Pics, {"first"}), 0);
    ASSERT_EQ(AppendRow(*S, Pics, {"second"}), 0);
    Accessor().First();
    Solver().SetExecuting(true);
    Solver().SetEvents(&Events);
  }
  void TearDown() override { Solver().SetEvents(nullptr); }

  TBmxAccessor& Accessor() { return *S->GetAccessor(Pics); }
  bmxcoresolver::TBmxCoreSolver& Solver() {
    return *static_cast<bmxcoresolver::TBmxCoreSolver*>(S->GetServices()->GetSolver());
  }
  // Evaluates in executing mode: the value, and the error code in `error`.
  TBmxVariant Eval(const std::string& text, int16_t& error) {
    std::string code;
    TBmxRltnIdxSet used;
    auto& coder = *static_cast<bmxcoresolver::TBmxCoreCoder*>(S->GetServices()->GetCoder());
    EXPECT_EQ(coder.Transform(0, uint16_t(Pics), code, used, platform::AnsiToWide(text)), 0)
        << text << ": " << S->GetServices()->GetLastErrorMsg();
    TBmxVariant value;
    int32_t position = 1;
    uint16_t highest = 0;
    const int16_t r = Solver().CalcExpression(0, code, position, 3, value, highest);
    error = r > 0 ? r : int16_t(0);
    return value;
  }
  int64_t Int(const std::string& text, int16_t expectedError = 0) {
    int16_t error = 0;
    const TBmxVariant v = Eval(text, error);
    EXPECT_EQ(error, expectedError) << text;
    return BmxVariantGetInt64(v);
  }
  std::u16string Text(const std::string& text) {
    int16_t error = 0;
    const TBmxVariant v = Eval(text, error);
    EXPECT_EQ(error, 0) << text;
    return v.Text;
  }
  // The stored column of record `recordNo`, read by an accessor of its own.
  std::string StoredBlob(int32_t recordNo, int32_t column) {
    TBmxAccessor reader(S.Handle, uint16_t(Pics), "Test_Read");
    EXPECT_EQ(reader.GotoRecord(recordNo), 0);
    std::string data;
    if (column == 3)
      EXPECT_GE(reader.GetMemo(column, data, -1), 0);
    else
      EXPECT_GE(reader.GetBlob(column, data, -1), 0);
    return data;
  }
  std::string Path(const std::string& name) const { return Scratch / name; }
  static std::string Quoted(const std::string& path) { return "'" + path + "'"; }

  platform::testing::ScratchDir Scratch;
  TBmxPageManager Manager;
  TDbSession S{Manager};
  TRecordingEvents Events;
  int16_t Pics = 0;
};

TEST_F(BlobWords, EmbeddedFilesComeBackOutByteForByte) {
  std::string picture = "BM";
  for (int i = 0; i < 3000; ++i) picture.push_back(char(i * 7));
  WriteFile(Path("in/picture.bmp"), picture);
  ASSERT_EQ(Accessor().Edit(), 0);
  EXPECT_EQ(Int("EmbedBlob(Data, " + Quoted(Path("in/picture.bmp")) + ")"), int64_t(picture.size()));
  EXPECT_EQ(Int("BlobSize(Data)"), int64_t(picture.size()));
  ASSERT_EQ(Accessor().Post(), 0);
  // The stored value: the format code (1, a bitmap) times 2, then the bytes.
  EXPECT_TRUE(StoredBlob(1, 2) == std::string("\x02\x00", 2) + picture);
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/copy.bin")) + ")"), 0);
  EXPECT_TRUE(ReadFile(Path("out/copy.bin")) == picture);
  // Over a longer file: replaced whole, and nothing is left beside it.
  WriteFile(Path("out/long.bin"), std::string(5000, 'x'));
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/long.bin")) + ")"), 0);
  EXPECT_TRUE(ReadFile(Path("out/long.bin")) == picture);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("out")), {}), 2);
  // Into a directory that does not exist: nothing is written.
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("none/copy.bin")) + ")"), -3);
  // A file of another extension with its format given.
  WriteFile(Path("in/sound.raw"), "RIFF....");
  ASSERT_EQ(Accessor().Edit(), 0);
  EXPECT_EQ(Int("EmbedBlob(Data, " + Quoted(Path("in/sound.raw")) + ", 3)"), 8);
  ASSERT_EQ(Accessor().Post(), 0);
  EXPECT_EQ(StoredBlob(1, 2), std::string("\x06\x00RIFF....", 10));
  // Sounds are not played here: a sound blob answers "not played".
  EXPECT_EQ(Int("PlaySound(Data)"), 254);
}

TEST_F(BlobWords, FilesThatCannotBeEmbeddedChangeNothing) {
  WriteFile(Path("in/picture.gif"), "GIF89a");
  ASSERT_EQ(Accessor().Edit(), 0);
  ASSERT_EQ(Int("EmbedBlob(Data, " + Quoted(Path("in/picture.gif")) + ")"), 6);
  ASSERT_EQ(Accessor().Post(), 0);
  WriteFile(Path("in/notes.xyz"), "text");
  struct Case {
    std::string File;
    int64_t Format;
  };
  const Case cases[] = {
      {Path("in/notes.xyz"), 0},           // no format for this extension
      {Path("in/missing.bmp"), 0},         // no such file
      {Path("in/") + std::string(300, 'n') + ".bmp", 1},  // a name no file can have
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File.substr(0, 80));
    ASSERT_EQ(Accessor().Edit(), 0);
    int16_t error = 0;
    const TBmxVariant v =
        Eval("EmbedBlob(Data, " + Quoted(c.File) + ", " + std::to_string(c.Format) + ")", error);
    EXPECT_EQ(error, 111);
    EXPECT_EQ(BmxVariantGetInt64(v), 111);
    ASSERT_EQ(Accessor().Cancel(), 0);
    EXPECT_EQ(StoredBlob(1, 2), std::string("\x0A\x00GIF89a", 8));
  }
  // An empty name clears the blob; an empty blob writes no file.
  ASSERT_EQ(Accessor().Edit(), 0);
  EXPECT_EQ(Int("EmbedBlob(Data, '')"), 0);
  EXPECT_EQ(Int("BlobSize(Data)"), 0);
  ASSERT_EQ(Accessor().Post(), 0);
  EXPECT_EQ(StoredBlob(1, 2), "");
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/none.bin")) + ")"), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("out/none.bin")));
}

TEST_F(BlobWords, LinkedFilesAreNamedAsGivenAndFoundBesideTheTable) {
  // Before the first record there is nothing to link to.
  Accessor().ToBoT();
  EXPECT_EQ(Int("LinkBlob(Data, 'pics/a.gif')"), 105);
  EXPECT_EQ(StoredBlob(1, 2), "");
  Accessor().First();
  EXPECT_EQ(Int("LinkBlob(Data, 'pics/a.gif')"), 0);
  // Written at once, in the linked form: format 5 times 2 minus 1, the
  // name's length and the name.
  EXPECT_EQ(StoredBlob(1, 2), std::string("\x09\x00\x0A\x00pics/a.gif", 14));
  const std::string resolved = platform::MapPath(platform::WideToAnsi(Text("GetLinkedFile(Data)")));
  EXPECT_EQ(std::filesystem::path(resolved).filename(), "a.gif");
  EXPECT_EQ(std::filesystem::weakly_canonical(std::filesystem::path(resolved).parent_path()),
            std::filesystem::weakly_canonical(Path("db/pics")));
  // Copying out copies the linked file; a linked file that is missing
  // leaves an empty copy and says so.
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/a.gif")) + ")"), -2);
  EXPECT_EQ(ReadFile(Path("out/a.gif")), "");
  WriteFile(Path("db/pics/a.gif"), "GIF87a linked");
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/a.gif")) + ")"), 0);
  EXPECT_EQ(ReadFile(Path("out/a.gif")), "GIF87a linked");
  // Damaged links: a name length beyond the value, and no name at all.
  ASSERT_EQ(Accessor().Edit(), 0);
  ASSERT_EQ(Accessor().SetBlob(2, std::string("\x09\x00\xC8\x00" "b.gif", 9)), 0);
  EXPECT_EQ(std::filesystem::path(platform::MapPath(platform::WideToAnsi(Text("GetLinkedFile(Data)")))).filename(),
            "b.gif");
  ASSERT_EQ(Accessor().SetBlob(2, std::string("\x09\x00\x00\x00", 4)), 0);
  EXPECT_EQ(Text("GetLinkedFile(Data)"), u"");
  EXPECT_EQ(Int("CopyBlob(Data, " + Quoted(Path("out/a.gif")) + ")"), -2);
  ASSERT_EQ(Accessor().Cancel(), 0);
  // An unknown format is refused before anything is stored.
  EXPECT_EQ(Int("LinkBlob(Data, 'pics/a.xyz')"), 111);
  EXPECT_EQ(StoredBlob(1, 2).substr(4), "pics/a.gif");
}

TEST_F(BlobWords, MemosAreFilledFromFilesAndWrittenToThem) {
  WriteFile(Path("in/a.txt"), "alpha\r\nbeta");
  EXPECT_EQ(Int("ReadMemo(Notes, " + Quoted(Path("in/a.txt")) + ", 1)"), 0);
  EXPECT_EQ(Int("ReadMemo(Notes, " + Quoted(Path("in/a.txt")) + ")"), 0);
  // Posted: an accessor of its own reads the memo.
  EXPECT_EQ(StoredBlob(1, 3), "alpha\r\nbetaalpha\r\nbeta");
  EXPECT_EQ(Accessor().GetEditState(), esBrowse);
  EXPECT_EQ(Text("MemoStr(Notes, 7)"), u"alpha\r\n");
  EXPECT_EQ(Int("MemoLen(Notes)"), 22);
  EXPECT_EQ(Int("CopyMemo(Notes, " + Quoted(Path("out/notes.txt")) + ")"), 0);
  EXPECT_EQ(ReadFile(Path("out/notes.txt")), "alpha\r\nbetaalpha\r\nbeta");
  // A wide memo takes the file's code-page text as wide characters.
  WriteFile(Path("in/euro.txt"), "5 \x80");
  EXPECT_EQ(Int("ReadMemo(Wide, " + Quoted(Path("in/euro.txt")) + ", 1)"), 0);
  EXPECT_EQ(Text("MemoStr(Wide, 0)"), u"5 \u20AC");
  EXPECT_EQ(Int("MemoLen(Wide)"), 3);
  // The RAM text in and out.
  ASSERT_EQ(WriteText("RAMTEXT", std::string_view("from memory")), 0);
  EXPECT_EQ(Int("ReadMemo(Notes, 'RAMTEXT', 1)"), 0);
  EXPECT_EQ(Text("MemoStr(Notes, 0)"), u"from memory");
  // Subst puts a column's whole text in place of a placeholder.
  ASSERT_EQ(WriteText("RAMTEXT", std::string_view("<<W>>!")), 0);
  EXPECT_EQ(Int("Subst('<<W>>', Pics, 4)"), 0);
  TTextList lines;
  ASSERT_EQ(ReadTextRam(lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(platform::AnsiToWide(lines[0].Text), u"5 \u20AC!");
  // Columns that are no memo, no blob.
  EXPECT_EQ(Int("MemoStr(Name)", 169), 0);
  EXPECT_EQ(Int("BlobSize(Notes)", 168), 0);
}

// A memo that cannot be filled leaves the record as it found it: the edit
// the word opened is taken back rather than left open.
TEST_F(BlobWords, AMemoThatCannotBeFilledLeavesNoEditOpen) {
  ASSERT_EQ(Int("ReadMemo(Notes, " + Quoted(Path("in/missing.txt")) + ", 1)"), 1);
  EXPECT_EQ(Accessor().GetEditState(), esBrowse);
  // The record is free: another accessor edits and posts it.
  TBmxAccessor other(S.Handle, uint16_t(Pics), "Test_Other");
  ASSERT_EQ(other.GotoRecord(1), 0);
  ASSERT_EQ(other.Edit(), 0);
  ASSERT_EQ(other.SetMemo(3, "kept"), 0);
  ASSERT_EQ(other.Post(), 0);
  EXPECT_EQ(StoredBlob(1, 3), "kept");
  // Before the first record there is no record to fill.
  Accessor().ToBoT();
  EXPECT_EQ(Int("ReadMemo(Notes, " + Quoted(Path("in/missing.txt")) + ")"), 19);
}

// Texts kept with the tables of a database not trusted compute with their
// memos and blobs but move nothing between them and files.
TEST_F(BlobWords, StoredTextsOfAnUntrustedDatabaseMoveNoFiles) {
  WriteFile(Path("in/a.txt"), "alpha");
  WriteFile(Path("in/p.bmp"), "BM");
  struct Case {
    std::string Text;
    bool ActsOutside;
  };
  const Case cases[] = {
      {"ReadMemo(Notes, " + Quoted(Path("in/a.txt")) + ")", true},
      {"CopyMemo(Notes, " + Quoted(Path("out/m.txt")) + ")", true},
      {"CopyBlob(Data, " + Quoted(Path("out/b.bin")) + ")", true},
      {"EmbedBlob(Data, " + Quoted(Path("in/p.bmp")) + ")", true},
      {"LinkBlob(Data, 'p.bmp')", true},
      {"PlaySound(Data)", true},
      {"ExecProg(Notes)", true},
      {"MemoStr(Notes, 3)", false},
      {"MemoLen(Notes)", false},
      {"BlobSize(Data)", false},
      {"GetLinkedFile(Data)", false},
  };
  S->GetServices()->TrustedDatabase = false;
  const bool before = Solver().SetStoredText(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    int16_t error = 0;
    Eval(c.Text, error);
    EXPECT_EQ(error == 93, c.ActsOutside) << error;
  }
  Solver().SetStoredText(before);
  S->GetServices()->TrustedDatabase = true;
  EXPECT_EQ(StoredBlob(1, 3), "");
  EXPECT_EQ(StoredBlob(1, 2), "");
  EXPECT_FALSE(std::filesystem::exists(Path("out/m.txt")));
  EXPECT_FALSE(std::filesystem::exists(Path("out/b.bin")));
  EXPECT_TRUE(Events.Lines.empty());
}

// The memo export belongs to the host: without it the word does nothing.
std::vector<std::u16string> gExported;
int16_t ExportMemo(uint8_t, uint16_t column, std::u16string_view fileName, std::u16string_view baseUrl,
                   std::u16string_view, std::u16string_view, std::u16string_view backPicture, std::u16string_view) {
  gExported = {std::u16string(fileName), std::u16string(baseUrl), std::u16string(backPicture)};
  return int16_t(column);
}

TEST_F(BlobWords, Memo2HtmlCallsTheHostsExport) {
  const std::string text = "Memo2Html(Notes, 'f.htm', 'http://x/', 'a.gif', 'b.gif', 'c.gif')";
  gExported.clear();
  EXPECT_EQ(Int(text), 0);
  EXPECT_TRUE(gExported.empty());
  const bmxfunctions::TMemo2HtmlHook before = bmxfunctions::SetMemo2HtmlHook(&ExportMemo);
  EXPECT_EQ(Int(text), 3);  // the column it was given
  EXPECT_EQ(gExported, (std::vector<std::u16string>{u"f.htm", u"http://x/", u"c.gif"}));
  bmxfunctions::SetMemo2HtmlHook(before);
}

TEST_F(BlobWords, ExecProgRunsTheMemoAsProgramText) {
  ASSERT_EQ(Accessor().Edit(), 0);
  ASSERT_EQ(Accessor().SetMemo(3, "x := 1\r\ny := 2"), 0);
  ASSERT_EQ(Accessor().Post(), 0);
  EXPECT_EQ(Int("ExecProg(Notes)"), 0);
  EXPECT_EQ(Events.Lines, (std::vector<std::string>{"x := 1", "y := 2"}));
}

}  // namespace
}  // namespace brenmox
