// The classic full text over real tables of level 3: a data table with a
// relation column, its word table and its relation table, built from a
// field list, scanned record by record, and searched.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/bmxfulltext.h"
#include "brenmox/tables/tests/bmxlocaltables.h"
#include "platform/clock.h"
#include "platform/db/tests/python_oracle.h"
#include "platform/tests/scratch_dir.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TLocalTables;

const std::u16string kExtra = u"_0123456789";

// docs (Title, Note memo, Id, relation column Text) with the word table
// words (Word, Freq, Id; indexed on Word) and the relation table Text.rel.
struct TClassicTables {
  explicit TClassicTables(TMrvMemoryFileSystem* fs = nullptr, std::string directory = {}, bool create = true,
                          std::u16string password = {})
      : L(fs, std::move(directory)) {
    L.UseLanguage();
    L.Password = std::move(password);
    if (create) {
      EXPECT_EQ(L.Create("words", 3, {{"Word", bctString, 30}, {"Freq", bctSmallInt}, {"Id", bctRecordId, 1}}), 0);
      EXPECT_EQ(L.Create("docs", 3,
                         {{"Title", bctString, 80},
                          {"Body", bctMemo},
                          {"Id", bctRecordId, 1},
                          {"Weight", bctSmallInt},
                          {"Text", bctRelation, 0, 0, "words"}}),
                0);
      EXPECT_EQ(L.Create("Text", 3, {{"O-docs", bctLink, 0, 0, "docs"}, {"R-words", bctLink, 0, 0, "words"}}, {},
                         ".rel"),
                0);
    }
    Words = L.Open("words");
    Docs = L.Open("docs");
    Rel = L.Open("Text", 15, ".rel");
    // Tables opened again may fail to (a test of dying writers checks).
    if (create) {
      EXPECT_TRUE(Words && Docs && Rel) << L.Result;
    }
    if (create && Words) {
      EXPECT_GE(Words->CreateIndex("ByWord", "Word", false, 0, nullptr), 0);
    }
  }
  // Appends a record with its own record id.
  int16_t Add(const std::u16string& title, const std::u16string& note = {}) {
    std::vector<uint8_t> record(std::size_t(Docs->GetRecordSize()), 0);
    Docs->InitRecord(record);
    Docs->SetAsStringW(record, 1, false, title);
    TBmxBlobDataList blobs;
    if (!note.empty()) {
      TBmxBlobData entry;
      entry.ColumnNo = 2;
      entry.Content = platform::WideToAnsi(note);
      blobs.push_back(std::move(entry));
    }
    int16_t r = Docs->WaitWrite();
    if (r < 0) return r;
    r = Docs->SetAutoNum(record);
    if (r >= 0) r = Docs->AppendRecord(record, &blobs);
    Docs->EndWrite();
    return r < 0 ? r : int16_t(0);
  }
  int32_t Build(std::u16string_view columns = u"Title,Body", uint16_t options = 0, int32_t maximum = 0,
                std::string_view stopWords = {}, int32_t memoryLimit = 0) {
    int32_t built = 0;
    const int16_t r = L.Session->CreateFullTextIndex(Docs->GetRltnIdx(), "Text", columns, options, nullptr,
                                                     stopWords, maximum, memoryLimit, kExtra, &built);
    return r < 0 ? r : built;
  }
  // The records a search hits through the engine table's full-text search.
  std::vector<int32_t> Search(const std::u16string& text) {
    TBmxFulltextResult result("Text", text, Docs->GetRecordCount());
    const int16_t r = Docs->SearchFullText(text, "Text", &result, 1, nullptr);
    if (r < 0) return {r};
    std::vector<int32_t> hits;
    for (int32_t n = 1; n <= Docs->GetRecordCount(); ++n)
      if (result.IsIncluded(n)) hits.push_back(n);
    return hits;
  }
  std::vector<std::u16string> WordRows() {
    std::vector<std::u16string> out;
    for (int32_t n = 1; n <= Words->GetRecordCount(); ++n) out.push_back(L.Text(*Words, n, 1));
    return out;
  }

  TLocalTables L;
  TBmxTable* Words = nullptr;
  TBmxTable* Docs = nullptr;
  TBmxTable* Rel = nullptr;
};

TEST(ClassicFulltext, ABuildIndexesTheFieldListAndSearchesFindTheRecords) {
  TClassicTables t;
  for (const auto& [title, note] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u"Daten-Bank daten", u"alpha"}, {u"beta gamma", u"Alpha beta"}, {u"delta", u""}, {u"x_1 y2", u"gamma"}})
    ASSERT_EQ(t.Add(title, note), 0);
  ASSERT_EQ(t.Build(), 10) << t.L.Services().GetLastErrorMsg();
  // Words are kept once ignoring case, in order, with the number of records
  // holding them; "-" belongs to words.
  EXPECT_EQ(t.WordRows(), (std::vector<std::u16string>{u"alpha", u"beta", u"daten", u"Daten-Bank", u"delta",
                                                        u"gamma", u"x_1", u"y2"}));
  EXPECT_EQ(t.L.Text(*t.Words, 1, 2), u"2");  // alpha: two records
  struct TCase {
    std::u16string Text;
    std::vector<int32_t> Hits;
  };
  const std::vector<TCase> cases = {
      {u"alpha", {1, 2}},         {u"ALPHA,beta", {2}}, {u"alpha-beta", {1}},   {u"alpha,-beta", {1}},
      {u"delta+x_1", {3, 4}},     {u"(alpha+delta),beta", {2}}, {u"dat*", {1}}, {u"Daten", {1}},
      {u"g?mma", {2, 4}},         {u"nothing", {}},    {u"(alpha", {-203}},  {u"alpha)", {-204}},
  };
  for (const TCase& c : cases) EXPECT_EQ(t.Search(c.Text), c.Hits) << platform::WideToUtf8(c.Text);
}


// Words found again by the spelling met first are told apart by every
// character, short or long: words of 24 to 27 letters that differ only at
// their end, met again in the same and in another spelling.
TEST(ClassicFulltext, LongWordsThatDifferOnlyAtTheirEndStayApart) {
  const std::u16string stem = u"abcdefghijklmnopqrstuvwx";  // 24 letters
  const std::u16string w24 = stem, w25a = stem + u"y", w25b = stem + u"z", w26 = stem + u"yz", w27 = stem + u"yzz";
  TClassicTables t;
  for (const std::u16string& title : {w24 + u" " + w25a, w25a + u" " + w25b + u" " + w25a, w26 + u" ABCDEFGHIJKLMNOPQRSTUVWXY " + w24,
                                      w25b + u" " + w27, w27 + u" " + w26})
    ASSERT_EQ(t.Add(title, u""), 0);
  ASSERT_GT(t.Build(), 0) << t.L.Services().GetLastErrorMsg();
  EXPECT_EQ(t.WordRows(), (std::vector<std::u16string>{w24, w25a, w26, w27, w25b}));
  const std::pair<std::u16string, std::vector<int32_t>> cases[] = {
      {w24, {1, 3}}, {w25a, {1, 2, 3}}, {w25b, {2, 4}}, {w26, {3, 5}}, {w27, {4, 5}}, {stem + u"q", {}},
  };
  for (const auto& [word, hits] : cases) EXPECT_EQ(t.Search(word), hits) << platform::WideToUtf8(word);
}

void PutFile(TMrvMemoryFileSystem& fs, const std::string& name, const std::string& bytes) {
  const int32_t handle = fs.CreateFile(name);
  ASSERT_GE(handle, 0);
  ASSERT_EQ(fs.FileWrite(handle, 0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
  fs.CloseFile(handle);
}

TEST(ClassicFulltext, BuildOptions) {
  struct TCase {
    const char* What;
    std::vector<std::u16string> Titles;
    uint16_t Options;
    int32_t Maximum;
    std::string StopWords;  // the stop-word file's bytes, none when empty
    int32_t Result;
    std::vector<std::u16string> Words;
  };
  const std::vector<TCase> cases = {
      {"stop words ignore case", {u"Der Hund, die Katze", u"DIE Maus"}, 0, 0, "der\ndie\r\nDER\n", 3,
       {u"Hund", u"Katze", u"Maus"}},
      {"a word in three of five records reaches the maximum",
       {u"often seldom", u"often", u"often seldom", u"other", u"other"}, 0, 3, "", 4, {u"other", u"seldom"}},
      {"html tags and entities", {u"M&uuml;ller <b>fett</b>", u"&AElig;ra &amp; x&lt;y"}, BmxFtHtml, 0, "", 5,
       {u"\u00C6ra", u"fett", u"M\u00FCller", u"x", u"y"}},
      {"without html the markup cuts words", {u"M&uuml;ller <b>fett</b>"}, 0, 0, "", 5,
       {u"b", u"fett", u"ller", u"M", u"uuml"}},
      {"nothing to index", {u"", u"  ,. "}, 0, 0, "", BmxFtNothingBuilt, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TClassicTables t;
    for (const std::u16string& title : c.Titles) ASSERT_EQ(t.Add(title), 0);
    std::string stopFile;
    if (!c.StopWords.empty()) {
      stopFile = t.L.Directory + "stop.txt";
      PutFile(t.L.Fs, stopFile, c.StopWords);
    }
    EXPECT_EQ(t.Build(u"Title", c.Options, c.Maximum, stopFile), c.Result);
    if (c.Result >= 0) {
      EXPECT_EQ(t.WordRows(), c.Words);
    }
  }
}

TEST(ClassicFulltext, ExtendingAndAFixedDictionary) {
  TClassicTables t;
  ASSERT_EQ(t.Add(u"apple pear"), 0);
  ASSERT_EQ(t.Build(u"Title"), 2);
  ASSERT_EQ(t.Add(u"plum apple"), 0);
  // A fixed dictionary keeps the word table: plum is no word.
  ASSERT_EQ(t.Build(u"Title", BmxFtExtend | BmxFtFixedDictionary), 3);
  EXPECT_EQ(t.WordRows(), (std::vector<std::u16string>{u"apple", u"pear"}));
  EXPECT_EQ(t.Search(u"apple"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(t.Search(u"plum"), (std::vector<int32_t>{}));
  // Extending keeps the ids of the words there and numbers new ones on.
  std::vector<int32_t> ids;
  for (int32_t n = 1; n <= t.Words->GetRecordCount(); ++n) ids.push_back(t.Words->ReadRecordId(n));
  ASSERT_EQ(t.Build(u"Title", BmxFtExtend), 4);
  EXPECT_EQ(t.WordRows(), (std::vector<std::u16string>{u"apple", u"pear", u"plum"}));
  EXPECT_EQ(t.Words->ReadRecordId(1), ids[0]);
  EXPECT_EQ(t.Words->ReadRecordId(2), ids[1]);
  EXPECT_GT(t.Words->ReadRecordId(3), std::max(ids[0], ids[1]));
  EXPECT_EQ(t.Search(u"plum"), (std::vector<int32_t>{2}));
}

// A build under a small memory limit writes its links in rounds: each
// round's rows are grouped by word in the word table's order, each word's
// in record order, and rounds follow one another through the records. New
// words keep arriving in later rounds, before, between and after the
// words met before, several between the same two words, in other
// spellings of a word met, and (extending) among words of the table that
// no record has met yet.
TEST(ClassicFulltext, LinksAreWrittenRoundByRoundGroupedByWordInWordOrder) {
  struct TCase {
    const char* What;
    int32_t MemoryLimit;  // 0: the default, one round
    bool Extend;  // built once over the first records, then extended
  };
  for (const TCase& c : {TCase{"one round", 0, false}, TCase{"rounds of a few records", 160, false},
                         TCase{"rounds of many records", 1200, false},
                         TCase{"extending in rounds", 160, true}}) {
    SCOPED_TRACE(c.What);
    TClassicTables t;
    std::mt19937 rng(20261214);
    std::vector<std::u16string> pool;
    for (int i = 0; i < 40; ++i) pool.push_back(u"m" + platform::AnsiToWide(std::to_string(100 + 10 * i)));
    const auto fresh = [&](int record) -> std::u16string {
      const std::string n = std::to_string(record);
      switch (rng() % 5) {
        case 0: return u"a" + platform::AnsiToWide(n);                                  // before every word
        case 1: return u"z" + platform::AnsiToWide(n);                                  // after every word
        case 2: return u"m" + platform::AnsiToWide(std::to_string(101 + rng() % 300));  // between two
        case 3: return u"m2" + platform::AnsiToWide(std::to_string(rng() % 10)) + u"5x";  // a crowd between two
        default: return u"M" + pool[rng() % pool.size()].substr(1);                     // another spelling
      }
    };
    constexpr int kRecords = 240;
    for (int i = 0; i < kRecords; ++i) {
      if (c.Extend && i == kRecords / 2) {
        ASSERT_GT(t.Build(u"Title", 0, 0, {}, c.MemoryLimit), 0);
      }
      std::u16string title;
      for (int n = 2 + int(rng() % 3); n > 0; --n) title += pool[rng() % std::min<std::size_t>(pool.size(), 60)] + u" ";
      if (i >= 10 && rng() % 3 == 0) {
        pool.push_back(fresh(i));
        title += pool.back();
      }
      ASSERT_EQ(t.Add(title), 0);
    }
    ASSERT_GT(t.Build(u"Title", c.Extend ? BmxFtExtend : 0, 0, {}, c.MemoryLimit), 0)
        << t.L.Services().GetLastErrorMsg();

    std::map<int32_t, int32_t> wordPlace, recordPlace;
    for (int32_t n = 1; n <= t.Words->GetRecordCount(); ++n) wordPlace[t.Words->ReadRecordId(n)] = n;
    for (int32_t n = 1; n <= t.Docs->GetRecordCount(); ++n) recordPlace[t.Docs->ReadRecordId(n)] = n;
    // Each row as (word's place, record's place).
    std::vector<std::pair<int32_t, int32_t>> rows;
    std::vector<uint8_t> row(std::size_t(t.Rel->GetRecordSize()), 0);
    for (int32_t n = 1; n <= t.Rel->GetRecordCount(); ++n) {
      ASSERT_EQ(t.Rel->ReadRecord(n, row), 0);
      int32_t doc = 0, word = 0;
      ASSERT_TRUE(t.Rel->GetLink(row, 1, doc) && t.Rel->GetLink(row, 2, word));
      ASSERT_TRUE(wordPlace.count(word) && recordPlace.count(doc));
      rows.emplace_back(wordPlace[word], recordPlace[doc]);
    }
    ASSERT_FALSE(rows.empty());
    // Cut where the order falls: each piece must be a round, whose records
    // all come after those of the round before it.
    int32_t rounds = 1, lastOfRound = 0, highest = rows[0].second;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (rows[i] < rows[i - 1]) {
        ++rounds;
        lastOfRound = highest;
      }
      EXPECT_GT(rows[i].second, lastOfRound) << "row " << i + 1 << ": a record of an earlier round";
      highest = std::max(highest, rows[i].second);
    }
    if (c.MemoryLimit == 0) {
      EXPECT_EQ(rounds, 1);
    } else {
      EXPECT_GT(rounds, 5);
    }
    // Every record's words linked once: the rows hold each pair once.
    std::set<std::pair<int32_t, int32_t>> pairs(rows.begin(), rows.end());
    EXPECT_EQ(pairs.size(), rows.size());
  }
}

TEST(ClassicFulltext, MarkingThroughRelationTablesWithWeights) {
  TClassicTables t;
  const std::vector<std::pair<std::u16string, int16_t>> docs = {
      {u"red blue", 1}, {u"red", 2}, {u"blue green", 3}, {u"green", 0}, {u"red green", 2}};
  for (const auto& [title, weight] : docs) {
    ASSERT_EQ(t.Add(title), 0);
    ASSERT_EQ(t.L.SetRow(*t.Docs, t.Docs->GetRecordCount(), {u"", u"", u"", std::u16string(u"") + char16_t(u'0' + weight)}),
              0);
  }
  // The fast relation index carries each link's weight.
  const std::string list = std::string("\xB9") + char(t.Docs->GetRltnIdx()) + std::string("\x01\x00", 2);
  ASSERT_EQ(ScanRecsNew(t.L.Handle, t.Docs->GetRltnIdx(), list, t.Rel->GetRltnIdx(), t.Words->GetRltnIdx(), kExtra, 4,
                        0, nullptr, BmxFtFastRelIndex, 0, {}, nullptr),
            0);  // no rows: the links went into the index only
  const int16_t relation = TRelationList::CalcRltnHdl(t.L.Handle, t.Rel->GetRltnIdx());
  struct TCase {
    std::u16string Text;
    int16_t Weight;
    std::u16string Operators;
    int32_t Result;
    std::vector<int32_t> Hits;
  };
  const std::vector<TCase> cases = {
      {u"red", 0, u"", 3, {1, 2, 5}},
      {u"red", 2, u"", 2, {2, 5}},
      {u"red+green", 1, u"", 2, {1, 3}},
      {u"red&green|blue", 0, u"&|!", 3, {1, 3, 5}},
      {u"red!green", 0, u"&|!", 2, {1, 2}},
      {u"(red", 0, u"", BmxFtMissingBracket, {1, 2, 5}},
  };
  for (const TCase& c : cases) {
    TBmxBitArray bits(t.Docs->GetRecordCount() + 1, false);
    EXPECT_EQ(MarkRecordsBit(t.L.Handle, t.Words->GetRltnIdx(), c.Text, bits, c.Weight, {relation, 0}, c.Operators,
                             kExtra),
              c.Result)
        << platform::WideToUtf8(c.Text);
    std::vector<int32_t> hits;
    for (int32_t i = 0; i < bits.GetSize(); ++i)
      if (bits.TestBit(i)) hits.push_back(i + 1);
    EXPECT_EQ(hits, c.Hits) << platform::WideToUtf8(c.Text);
  }
  // The same search into the data table's bookmark list.
  const int16_t data = TRelationList::CalcRltnHdl(t.L.Handle, t.Docs->GetRltnIdx());
  ASSERT_EQ(MarkRecordsNew(data, t.Words->GetRltnIdx(), u"green", 0, {relation}, u"", kExtra), 0);
  TBmxBookmarkList& marks = t.L.Session->GetAccessor(t.Docs->GetRltnIdx())->GetBookmarks();
  ASSERT_EQ(marks.GetCount(), 3);
  EXPECT_EQ(marks.GetItem(0), 3);
  EXPECT_EQ(marks.GetItem(2), 5);

  // Refusals leave the bits as they were.
  TBmxBitArray bits(t.Docs->GetRecordCount() + 1, false);
  bits.SetBit(0);
  const int16_t docsHandle = TRelationList::CalcRltnHdl(t.L.Handle, t.Docs->GetRltnIdx());
  EXPECT_EQ(MarkRecordsBit(t.L.Handle, t.Rel->GetRltnIdx(), u"red", bits, 0, {relation}, u"", kExtra),
            BmxFtNoRecordIdColumn);
  EXPECT_EQ(MarkRecordsBit(t.L.Handle, t.Words->GetRltnIdx(), u"red", bits, 0, {docsHandle}, u"", kExtra),
            BmxFtInvalidRelationTable);
  EXPECT_EQ(MarkRecordsBit(t.L.Handle, t.Words->GetRltnIdx(), u"red", bits, 0, {relation, 0, 25000}, u"", kExtra),
            BmxFtInvalidRelationTable);
  EXPECT_TRUE(bits.TestBit(0));
  EXPECT_FALSE(bits.TestBit(1));
}

TEST(ClassicFulltext, OneRecordScansAddWordsAndLinks) {
  TClassicTables t;
  ASSERT_EQ(t.Add(u"one two"), 0);
  ASSERT_EQ(t.Build(u"Title"), 2);
  TBmxAccessor data(t.L.Handle, t.Docs->GetRltnIdx(), "Test_Data");
  TBmxAccessor words(t.L.Handle, t.Words->GetRltnIdx(), "Test_Words");
  const std::string list = std::string("\xB9") + char(t.Docs->GetRltnIdx()) + std::string("\x01\x00", 2);
  for (const std::u16string& title : {std::u16string(u"two three three"), std::u16string(u"Three x_9 x-9")}) {
    ASSERT_EQ(t.Add(title), 0);
    ASSERT_EQ(data.GotoRecord(t.Docs->GetRecordCount()), 0);
    ASSERT_EQ(ScanRecNew(data, words, list, 0, nullptr, 0, 0, kExtra, t.Rel->GetRltnIdx(), t.Words->GetRltnIdx()),
              0);
  }
  EXPECT_EQ(t.Search(u"three"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(t.Search(u"two"), (std::vector<int32_t>{1, 2}));
  // 8-bit words: "x_9" with the extra characters, "x-9" as "x" and "9".
  EXPECT_EQ(t.Search(u"x_9"), (std::vector<int32_t>{3}));
  EXPECT_EQ(t.Search(u"x"), (std::vector<int32_t>{3}));
  // The frequency column counts occurrences here.
  int32_t three = 0;
  for (int32_t n = 1; n <= t.Words->GetRecordCount(); ++n)
    if (t.L.Text(*t.Words, n, 1) == u"three") three = n;
  ASSERT_GT(three, 0);
  EXPECT_EQ(t.L.Text(*t.Words, three, 2), u"3");
  // A field list of something else than columns writes nothing.
  ASSERT_EQ(data.GotoRecord(1), 0);
  const int32_t links = t.Rel->GetRecordCount();
  EXPECT_EQ(ScanRecNew(data, words, list + "\x01", 0, nullptr, 0, 0, kExtra, t.Rel->GetRltnIdx(),
                       t.Words->GetRltnIdx()),
            0);
  EXPECT_EQ(t.Rel->GetRecordCount(), links);
}

// A column text "#name" names a text file to index: only inside the
// database's directory (no "..", no absolute name, no link leading out),
// or inside a directory the session lists.
TEST(ClassicFulltextFiles, TextFileNamesStayInsideTheDatabase) {
  platform::testing::ScratchDir root;
  std::filesystem::create_directories(root / "db/sub");
  std::filesystem::create_directories(root / "outside");
  std::filesystem::create_directories(root / "listed");
  root.Write("db/notes.txt", "x");
  root.Write("db/sub/more.txt", "x");
  root.Write("outside/secret.txt", "x");
  root.Write("listed/shared.txt", "x");
  std::filesystem::create_symlink(root / "outside/secret.txt", root / "db/link.txt");
  std::filesystem::create_directory_symlink(root / "outside", root / "db/out");
  const std::string db = root / "db/";
  const std::vector<std::string> listed = {root / "listed"};
  const std::string real = std::filesystem::canonical(root.Path).string();
  struct TCase {
    std::string Name;
    std::string Resolved;  // empty: refused
  };
  const std::vector<TCase> cases = {
      {"notes.txt", real + "/db/notes.txt"},
      {"sub/more.txt", real + "/db/sub/more.txt"},
      {"sub\\more.txt", real + "/db/sub/more.txt"},
      {"../outside/secret.txt", ""},
      {"sub/../notes.txt", ""},
      {root / "outside/secret.txt", ""},
      {"link.txt", ""},
      {"out/secret.txt", ""},
      {root / "listed/shared.txt", real + "/listed/shared.txt"},
      {root / "listed/../outside/secret.txt", ""},
      {"missing.txt", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(ResolveTextFileName(db, c.Name, listed), c.Resolved) << c.Name;
  EXPECT_EQ(ResolveTextFileName(db, root / "listed/shared.txt", {}), "");
}

TEST(ClassicFulltextFiles, ATextFileIsIndexedLineByLineAndARefusedNameAsText) {
  TClassicTables t;
  // A word across the line's 128-character pieces.
  const std::string longLine = std::string(124, ' ') + "wxyzab";
  PutFile(t.L.Fs, t.L.Directory + "notes.txt", "first line\r\nsecond\n" + longLine + " tail\n");
  ASSERT_EQ(t.Add(u"#notes.txt"), 0);
  ASSERT_EQ(t.Add(u"#../etc/passwd"), 0);
  ASSERT_GT(t.Build(u"Title"), 0);
  EXPECT_EQ(t.Search(u"second"), (std::vector<int32_t>{1}));
  EXPECT_EQ(t.Search(u"tail"), (std::vector<int32_t>{1}));
  EXPECT_EQ(t.Search(u"notes"), (std::vector<int32_t>{}));
  EXPECT_EQ(t.Search(u"wxyzab"), (std::vector<int32_t>{1}));
  EXPECT_EQ(t.Search(u"passwd"), (std::vector<int32_t>{2}));
}

// --- A model of the texts --------------------------------------------------------------------------------

// The brute-force answer of a classic search over the texts as they stand:
// words are runs of letters, digits, "_", "@" and "-", compared ignoring
// case; "," is AND, "+" OR, "-" NOT, with brackets.
const char* const kClassicOracle = R"(
import sys, fnmatch, re
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
n = int(lines[0])
docs = [set(w.lower() for w in re.findall(r'[A-Za-z0-9_@\-]+', l)) for l in lines[1:1 + n]]
WORD = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@')
for q in lines[1 + n:]:
    if q == '': continue
    q = q[1:]
    st = {'pos': 0, 'err': 0}
    def skip():
        while st['pos'] < len(q) and q[st['pos']] in ' \t': st['pos'] += 1
    def accept(c):
        skip()
        if st['pos'] < len(q) and q[st['pos']] == c:
            st['pos'] += 1
            return True
        return False
    def factor():
        skip()
        if accept('('):
            s = expr()
            if st['err'] == 0 and not accept(')'): st['err'] = -203
            return s
        a = st['pos']
        while st['pos'] < len(q) and q[st['pos']] in WORD: st['pos'] += 1
        while st['pos'] < len(q) and (q[st['pos']] in WORD or q[st['pos']] in '*?'): st['pos'] += 1
        if st['pos'] == a: return set()
        p = q[a:st['pos']].lower()
        return set(i + 1 for i, d in enumerate(docs) if any(fnmatch.fnmatchcase(w, p) for w in d))
    def term():
        s = factor()
        while st['err'] == 0:
            if accept(','): neg = accept('-')
            elif accept('-'): neg = True
            else: break
            o = factor()
            s = s - o if neg else s & o
        return s
    def expr():
        s = term()
        while st['err'] == 0 and accept('+'): s = s | term()
        return s
    s = expr()
    skip()
    if st['err'] == 0 and st['pos'] < len(q): st['err'] = -204
    print(st['err'] if st['err'] else ' '.join(str(r) for r in sorted(s)))
)";

std::u16string RandomText(std::mt19937& rng) {
  static const std::vector<std::u16string> vocabulary = {
      u"apple", u"Apple", u"APPLE", u"apricot", u"banana", u"band", u"bandit", u"cherry", u"chess", u"Dat",
      u"data", u"date", u"Daten", u"delta", u"echo", u"e", u"x1", u"x2", u"x12", u"zulu", u"Zulu_9", u"kiwi",
      u"lemon", u"lime", u"limes", u"mango", u"melon", u"olive", u"peach", u"pear"};
  static const std::vector<std::u16string> separators = {u" ", u"  ", u", ", u".", u"\t", u"(", u") ", u"/"};
  std::geometric_distribution<int> pick(0.12);
  std::u16string text;
  const int n = int(rng() % 9);
  for (int i = 0; i < n; ++i) {
    if (i) text += separators[rng() % separators.size()];
    text += vocabulary[std::size_t(pick(rng)) % vocabulary.size()];
  }
  return text;
}

// Whether each query hits the records the oracle finds in the texts of the
// data table as they stand (title and note), and whether the relation
// table's indexes hold one key per row, in order (filled whole after a
// build or kept up row by row after a scan).
void ExpectSearchesMatchTheTexts(TClassicTables& t, const std::vector<std::u16string>& queries,
                                 const std::string& when) {
  const int32_t count = t.Docs->GetRecordCount();
  std::ostringstream input;
  input << count << '\n';
  for (int32_t r = 1; r <= count; ++r) {
    std::string memo;
    std::vector<uint8_t> record(std::size_t(t.Docs->GetRecordSize()), 0);
    ASSERT_EQ(t.Docs->ReadRecord(r, record), 0);
    t.Docs->ReadMemoString(record, 2, memo, 1 << 20, false);
    input << platform::WideToUtf8(t.L.Text(*t.Docs, r, 1)) << ' ' << memo << '\n';
  }
  for (const auto& q : queries) input << '>' << platform::WideToUtf8(q) << '\n';
  for (int16_t n = t.Rel->GetFirstIndexNo(); n <= t.Rel->GetLastIndexNo(); ++n) {
    if (n < 0 || !t.Rel->CheckIndexOpen(uint8_t(n), true)) continue;
    int32_t keys = 0, disorder = 0;
    t.Rel->GetIndexFile(uint8_t(n))->GetBTree().Check(keys, disorder);
    EXPECT_EQ(keys, t.Rel->GetRecordCount()) << when << ", index " << n;
    EXPECT_EQ(disorder, 0) << when << ", index " << n;
  }
  const std::vector<std::string> expected = platform::testing::RunPython(kClassicOracle, input.str());
  ASSERT_EQ(expected.size(), queries.size()) << "the oracle did not run";
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::string got;
    for (const int32_t r : t.Search(queries[i])) got += (got.empty() ? "" : " ") + std::to_string(r);
    EXPECT_EQ(got, expected[i]) << when << ": " << platform::WideToUtf8(queries[i]);
  }
}

TEST(ClassicFulltextModel, QueriesAgreeWithABruteForceScanThroughChangesAndARebuild) {
  if (!platform::testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  TClassicTables t;
  std::mt19937 rng(20261213u);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(t.Add(RandomText(rng), RandomText(rng)), 0);
  // A small memory limit writes the links in several passes.
  ASSERT_GT(t.Build(u"Title,Body", 0, 0, {}, 400), 0);
  const std::vector<std::u16string> queries = {
      u"apple",      u"BANANA",       u"band*",         u"ban?",          u"x?",           u"x*2",
      u"apple,cherry", u"apple+cherry", u"apple-cherry", u"apple,-cherry", u"(apple+zulu),lime*",
      u"lim*-limes", u"a*+b*-d*",     u"e",             u"Dat",           u"Dat*",         u"zulu_9",
      u"*n*",        u"?",            u"nothinghere",   u"-apple",        u"(apple",       u"apple)",
      u"d?t?",       u"*e",           u" peach , ( pear + olive ) - melon "};
  const auto check = [&](const std::string& when) { ExpectSearchesMatchTheTexts(t, queries, when); };
  check("after building");
  // Records appended and scanned one by one.
  TBmxAccessor data(t.L.Handle, t.Docs->GetRltnIdx(), "Test_Data");
  TBmxAccessor words(t.L.Handle, t.Words->GetRltnIdx(), "Test_Words");
  const std::string list = std::string("\xB9") + char(t.Docs->GetRltnIdx()) + std::string("\x01\x00", 2) + "," +
                           std::string("\xB9") + char(t.Docs->GetRltnIdx()) + std::string("\x02\x00", 2);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(t.Add(RandomText(rng), RandomText(rng)), 0);
    ASSERT_EQ(data.GotoRecord(t.Docs->GetRecordCount()), 0);
    ASSERT_EQ(ScanRecNew(data, words, list, 0, nullptr, 0, 0, kExtra, t.Rel->GetRltnIdx(), t.Words->GetRltnIdx()),
              0);
  }
  check("after appending");
  std::vector<uint8_t> record(std::size_t(t.Docs->GetRecordSize()), 0);
  for (int i = 0; i < 15; ++i) {
    const int32_t r = 1 + int32_t(rng() % uint32_t(t.Docs->GetRecordCount()));
    ASSERT_EQ(t.Docs->WaitWrite(), 0);
    ASSERT_EQ(t.Docs->DeleteRecord(record, r), 0);
    t.Docs->EndWrite();
  }
  // Each delete moves the last record into the gap: its links, written for
  // its old place beyond the end now, must still find it.
  check("after deleting");
  // Changed records need a new build.
  for (int i = 0; i < 30; ++i) {
    const int32_t r = 1 + int32_t(rng() % uint32_t(t.Docs->GetRecordCount()));
    ASSERT_EQ(t.L.SetRow(*t.Docs, r, {RandomText(rng) + u" "}), 0);
  }
  ASSERT_GT(t.Build(u"Title,Body"), 0);
  check("after rebuilding");
}


// A search keeps what it read of the data and relation tables for the
// searches after it: each change of them between two searches, by this
// session or another, with the row counts as before or not, is seen.
TEST(ClassicFulltextModel, SearchesSeeEachChangeOfTheTablesBetweenThem) {
  if (!platform::testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  TMrvMemoryFileSystem fs;
  const std::string dir = "\\kept\\";
  TClassicTables t(&fs, dir);
  // Words of every frequency: in each record, every second, third and
  // eighth, and in one.
  for (int r = 1; r <= 64; ++r) {
    std::u16string title = u"every r" + platform::Utf8ToWide(std::to_string(r));
    if (r % 2 == 0) title += u" half";
    if (r % 3 == 0) title += u" third";
    if (r % 8 == 0) title += u" eighth";
    if (r == 5) title += u" once";
    ASSERT_EQ(t.Add(title), 0);
  }
  ASSERT_GT(t.Build(u"Title"), 0);
  const std::vector<std::u16string> queries = {u"every",       u"half",         u"third",       u"eighth",
                                               u"once",        u"r1*",          u"r6?",         u"half,eighth",
                                               u"half,third",  u"once+eighth",  u"every-half",  u"half,-eighth",
                                               u"(r1*+once),third"};
  ExpectSearchesMatchTheTexts(t, queries, "after building");
  ExpectSearchesMatchTheTexts(t, queries, "searched again");
  // A build over as many links as before: the relation table keeps its row
  // count, its rows change.
  ASSERT_EQ(t.L.SetRow(*t.Docs, 7, {u"every half"}), 0);
  ASSERT_GT(t.Build(u"Title"), 0);
  ExpectSearchesMatchTheTexts(t, queries, "after a build with as many links");
  // A deletion moves the last record into the gap and the append takes the
  // last place again: the count stays, the records in two places change.
  const auto replace = [](TClassicTables& by, int32_t r, const std::u16string& title) {
    std::vector<uint8_t> record(std::size_t(by.Docs->GetRecordSize()), 0);
    ASSERT_EQ(by.Docs->WaitWrite(), 0);
    ASSERT_EQ(by.Docs->DeleteRecord(record, r), 0);
    by.Docs->EndWrite();
    ASSERT_EQ(by.Add(title), 0);
  };
  replace(t, 3, u"omega");
  ExpectSearchesMatchTheTexts(t, queries, "after this session replaced a record");
  // The write locks this session's edits took are kept for a while after
  // them; time passing gives them back for the other session.
  for (TBmxTable* table : {t.Docs, t.Words, t.Rel}) {
    ASSERT_GE(table->Flush(true), 0);
    table->CheckUnlock(platform::GetTickCount() + 1000);
  }
  {
    TClassicTables other(&fs, dir, false);
    ASSERT_TRUE(other.Docs && other.Words && other.Rel);
    replace(other, 10, u"omega omega");
    ASSERT_GE(other.Docs->Flush(true), 0);
  }
  ExpectSearchesMatchTheTexts(t, queries, "after another session replaced a record");
  // A record appended and scanned: more hits for words already kept.
  ASSERT_EQ(t.Add(u"once half eighth r1000"), 0);
  TBmxAccessor data(t.L.Handle, t.Docs->GetRltnIdx(), "Test_Data");
  TBmxAccessor words(t.L.Handle, t.Words->GetRltnIdx(), "Test_Words");
  const std::string list = std::string("\xB9") + char(t.Docs->GetRltnIdx()) + std::string("\x01\x00", 2);
  ASSERT_EQ(data.GotoRecord(t.Docs->GetRecordCount()), 0);
  ASSERT_EQ(ScanRecNew(data, words, list, 0, nullptr, 0, 0, kExtra, t.Rel->GetRltnIdx(), t.Words->GetRltnIdx()), 0);
  ExpectSearchesMatchTheTexts(t, queries, "after a scan");
}

// Every key of every index of a table, in order.
std::vector<std::vector<uint8_t>> AllKeys(TBmxTable& table) {
  std::vector<std::vector<uint8_t>> out;
  for (int16_t n = table.GetFirstIndexNo(); n <= table.GetLastIndexNo(); ++n) {
    if (n < 0 || !table.CheckIndexOpen(uint8_t(n), true)) continue;
    TBmxIndexFile* index = table.GetIndexFile(uint8_t(n));
    const std::size_t size = std::size_t(index->GetStoredKeySize());
    std::vector<uint8_t> from(size, 0);
    out.push_back({uint8_t(n)});
    EXPECT_EQ(index->WalkKeys(from.data(), false,
                              [&](const uint8_t* key) {
                                out.emplace_back(key, key + size);
                                return true;
                              }),
              0);
  }
  return out;
}

// A build makes the relation table's link indexes from the positions it
// knows of the records and word rows; a regeneration looks each one up.
// Both must give the same keys, also for a second build over a word table
// whose rows move, for links of words dropped over the maximum, when the
// index over the data link is keyed by the word rows' positions too, and
// for record ids far above the number of records.
TEST(ClassicFulltextModel, ABuildMakesTheLinkIndexesARegenerationMakes) {
  struct TCase {
    const char* Name;
    int32_t Maximum;
    bool WordPositions;
    int32_t FirstRecordId;  // 0: the table's own
  };
  for (const TCase& c :
       {TCase{"all words", 0, false, 0}, TCase{"frequent words dropped", 12, false, 0},
        TCase{"word positions in keys", 0, true, 0}, TCase{"word positions, words dropped", 12, true, 0},
        TCase{"record ids from 5,000,000", 0, false, 5000000},
        TCase{"record ids from 5,000,000, word positions", 0, true, 5000000}}) {
    TClassicTables t;
    if (c.WordPositions) {
      ASSERT_EQ(t.Rel->CreateFastRelIndex(uint8_t(t.Rel->GetSysIndexNo(1)), false), 0);
    }
    if (c.FirstRecordId > 0) {
      ASSERT_EQ(t.Docs->WaitWrite(), 0);
      ASSERT_GE(t.Docs->SetNextRecordId(c.FirstRecordId), 0);
      t.Docs->EndWrite();
    }
    std::mt19937 rng(7u + uint32_t(c.Maximum));
    for (int i = 0; i < 150; ++i) ASSERT_EQ(t.Add(RandomText(rng), RandomText(rng)), 0) << c.Name;
    ASSERT_GE(t.Docs->ReadRecordId(1), c.FirstRecordId) << c.Name;
    ASSERT_GT(t.Build(u"Title,Body", 0, c.Maximum, {}, 400), 0) << c.Name;
    // Records deleted (the last moves into each gap, so record ids stop
    // following positions) and changed, then built again.
    std::vector<uint8_t> record(std::size_t(t.Docs->GetRecordSize()), 0);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(t.Docs->WaitWrite(), 0);
      ASSERT_EQ(t.Docs->DeleteRecord(record, 1 + int32_t(rng() % uint32_t(t.Docs->GetRecordCount()))), 0);
      t.Docs->EndWrite();
    }
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(t.L.SetRow(*t.Docs, 1 + int32_t(rng() % uint32_t(t.Docs->GetRecordCount())), {RandomText(rng)}), 0);
    ASSERT_GT(t.Build(u"Title,Body", 0, c.Maximum, {}, 400), 0) << c.Name;
    const std::vector<std::vector<uint8_t>> built = AllKeys(*t.Rel);
    std::vector<std::vector<int32_t>> hits;
    for (const std::u16string q : {u"apple", u"band*", u"x?", u"apple+cherry,-lime", u"e", u"*n*"})
      hits.push_back(t.Search(q));
    ASSERT_EQ(t.Rel->RegenIndex(nullptr), 0) << c.Name;
    EXPECT_EQ(AllKeys(*t.Rel), built) << c.Name;
    std::size_t i = 0;
    for (const std::u16string q : {u"apple", u"band*", u"x?", u"apple+cherry,-lime", u"e", u"*n*"})
      EXPECT_EQ(t.Search(q), hits[i++]) << c.Name << ": " << platform::WideToUtf8(q);
  }
}


// A build over HTML with stop words and words repeated in a record and in
// other spellings: the relation table links each record to each of its
// words once (checked against the words a plain reading of the texts
// finds), the word table counts the records, and the link indexes it
// loads at once hold the keys a regeneration inserting them one by one
// holds, in trees that check out.
TEST(ClassicFulltextModel, AnHtmlBuildWithStopWordsLinksEachWordOnceAndLoadsTheIndexesARegenerationMakes) {
  TClassicTables t;
  const std::string stopFile = t.L.Directory + "stop.txt";
  PutFile(t.L.Fs, stopFile, "der\ndie\r\nUND\n");
  static const std::vector<std::u16string> pieces = {
      u"<p>Apfel</p>", u"apfel", u"APFEL", u"der", u"Die", u"und", u"<b>Birne</b>", u"kirsche", u"&amp;",
      u"<i>pflaume</i>", u"Birne", u"traube", u"m&uuml;ller"};
  std::mt19937 rng(2026);
  std::vector<std::u16string> titles;
  for (int i = 0; i < 400; ++i) {
    std::u16string title;
    // At most four pieces: the title column (80 characters) holds them whole.
    for (int n = 1 + int(rng() % 4); n > 0; --n) title += pieces[rng() % pieces.size()] + u" ";
    // Numbered words make the tables and their indexes span many pages.
    title += u"w" + platform::AnsiToWide(std::to_string(rng() % 300));
    titles.push_back(title);
    ASSERT_EQ(t.Add(title), 0);
  }
  ASSERT_GT(t.Build(u"Title", BmxFtHtml, 0, stopFile), 0) << t.L.Services().GetLastErrorMsg();

  const auto fold = [](std::u16string word) {
    for (char16_t& f : word) f = f < 128 ? char16_t(std::tolower(int(f))) : f;
    return word;
  };
  // The words of a text read plainly: tags dropped, the two entities
  // decoded, cut at blanks and "&", compared ignoring case (the texts hold
  // nothing else).
  const auto wordsOf = [&fold](std::u16string text) {
    for (std::size_t at; (at = text.find(u"&uuml;")) != std::u16string::npos;) text.replace(at, 6, u"\u00FC");
    for (std::size_t at; (at = text.find(u"&amp;")) != std::u16string::npos;) text.replace(at, 5, u" ");
    for (std::size_t at; (at = text.find(u'<')) != std::u16string::npos;) text.erase(at, text.find(u'>', at) - at + 1);
    std::set<std::u16string> words;
    std::u16string word;
    for (const char16_t c : text + u" ") {
      if (c != u' ') {
        word += c;
        continue;
      }
      const std::u16string folded = fold(word);
      if (!word.empty() && folded != u"der" && folded != u"die" && folded != u"und") words.insert(folded);
      word.clear();
    }
    return words;
  };
  std::map<int32_t, std::u16string> wordById;
  std::vector<uint8_t> row(std::size_t(t.Words->GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.Words->GetRecordCount(); ++n) {
    ASSERT_EQ(t.Words->ReadRecord(n, row), 0);
    int32_t id = 0;
    ASSERT_GE(t.Words->GetRecordId(row, id), 0);
    ASSERT_TRUE(wordById.emplace(id, fold(t.L.Text(*t.Words, n, 1))).second);
  }
  std::map<int32_t, std::set<std::u16string>> linked;
  std::map<std::u16string, int32_t> records;
  row.assign(std::size_t(t.Rel->GetRecordSize()), 0);
  for (int32_t n = 1; n <= t.Rel->GetRecordCount(); ++n) {
    ASSERT_EQ(t.Rel->ReadRecord(n, row), 0);
    int32_t doc = 0, word = 0;
    ASSERT_TRUE(t.Rel->GetLink(row, 1, doc) && t.Rel->GetLink(row, 2, word));
    ASSERT_TRUE(wordById.count(word)) << word;
    EXPECT_TRUE(linked[doc].insert(wordById[word]).second) << "one link per record and word";
    ++records[wordById[word]];
  }
  row.assign(std::size_t(t.Docs->GetRecordSize()), 0);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    int32_t id = 0;
    ASSERT_EQ(t.Docs->ReadRecord(int32_t(i) + 1, row), 0);
    ASSERT_GE(t.Docs->GetRecordId(row, id), 0);
    ASSERT_EQ(t.L.Text(*t.Docs, int32_t(i) + 1, 1), titles[i]);
    EXPECT_EQ(linked[id], wordsOf(titles[i])) << platform::WideToUtf8(titles[i]);
  }
  // The frequency column: the records holding the word.
  for (int32_t n = 1; n <= t.Words->GetRecordCount(); ++n)
    EXPECT_EQ(t.L.Text(*t.Words, n, 2), platform::AnsiToWide(std::to_string(records[fold(t.L.Text(*t.Words, n, 1))])));

  // Each index's keys, its stored key count and its uniqueness flag.
  const auto indexes = [&t] {
    std::vector<std::pair<int32_t, bool>> out;
    for (int16_t n = t.Rel->GetFirstIndexNo(); n <= t.Rel->GetLastIndexNo(); ++n) {
      TBmxIndexFile* index = t.Rel->GetIndexFile(uint8_t(n));
      int32_t count = 0, errors = 0;
      index->GetBTree().Check(count, errors);
      EXPECT_EQ(count, t.Rel->GetRecordCount());
      EXPECT_EQ(errors, 0);
      out.emplace_back(index->GetItemCount(), index->GetIsUnique());
    }
    return out;
  };
  const std::vector<std::vector<uint8_t>> loaded = AllKeys(*t.Rel);
  const std::vector<std::pair<int32_t, bool>> loadedIndexes = indexes();
  ASSERT_EQ(loadedIndexes.size(), 2u);
  for (int16_t n = t.Rel->GetFirstIndexNo(); n <= t.Rel->GetLastIndexNo(); ++n)
    EXPECT_GT(t.Rel->GetIndexFile(uint8_t(n))->GetBTree().GetHeight(), 1) << "several pages";
  const std::vector<int32_t> hits = t.Search(u"apfel,-birne");
  ASSERT_EQ(t.Rel->RegenIndex(nullptr), 0);
  EXPECT_EQ(AllKeys(*t.Rel), loaded);
  EXPECT_EQ(indexes(), loadedIndexes);
  EXPECT_EQ(t.Search(u"apfel,-birne"), hits);
}

// A search reads rows in place where their files are not enciphered and
// whole records through the table where they are: both find the same
// records, also after deletions moved records away from where their links
// were written.
TEST(ClassicFulltextModel, EncipheredTablesAnswerAsPlainOnes) {
  std::vector<std::vector<std::vector<int32_t>>> answers;
  for (const std::u16string& password : {std::u16string(), std::u16string(u"Geheim;4711")}) {
    TClassicTables t(nullptr, {}, true, password);
    ASSERT_TRUE(t.Docs && t.Rel) << t.L.Result;
    EXPECT_EQ(t.Docs->GetDataFile()->GetEncryption() != nullptr, !password.empty());
    EXPECT_EQ(t.Rel->GetDataFile()->GetEncryption() != nullptr, !password.empty());
    std::mt19937 rng(11u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(t.Add(RandomText(rng), RandomText(rng)), 0);
    ASSERT_GT(t.Build(u"Title,Body", 0, 0, {}, 400), 0);
    std::vector<uint8_t> record(std::size_t(t.Docs->GetRecordSize()), 0);
    for (int i = 0; i < 15; ++i) {
      ASSERT_EQ(t.Docs->WaitWrite(), 0);
      ASSERT_EQ(t.Docs->DeleteRecord(record, 1 + int32_t(rng() % uint32_t(t.Docs->GetRecordCount()))), 0);
      t.Docs->EndWrite();
    }
    std::vector<std::vector<int32_t>> hits;
    for (const std::u16string q : {u"apple", u"band*", u"x?", u"apple+cherry,-lime", u"e", u"*n*", u"kiwi"})
      hits.push_back(t.Search(q));
    answers.push_back(std::move(hits));
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_FALSE(answers[0][0].empty());
}


// --- A builder dying at any write ------------------------------------------------------------------------

const std::vector<std::u16string> kCrashTitles = {u"alpha beta", u"beta gamma", u"gamma delta alpha", u"omega"};

// Whether every word's hits are exactly the records whose title holds it.
void ExpectSearchesAgree(TClassicTables& t, int32_t stop) {
  for (const std::u16string word : {u"alpha", u"beta", u"gamma", u"delta", u"omega", u"zeta"}) {
    std::vector<int32_t> expected;
    for (int32_t r = 1; r <= t.Docs->GetRecordCount(); ++r)
      if ((u" " + t.L.Text(*t.Docs, r, 1) + u" ").find(u" " + word + u" ") != std::u16string::npos)
        expected.push_back(r);
    EXPECT_EQ(t.Search(word), expected) << "write " << stop << ", word " << platform::WideToUtf8(word);
  }
}

// Builds the index, then lets a builder add a record and build again on a
// file system that dies at write `stop` (-1: never); opens the tables
// again. Whether the builder died.
bool BuildUntil(int32_t stop) {
  testing::DyingFileSystem fs;
  static int counter = 0;
  const std::string dir = "\\classiccrash" + std::to_string(++counter) + "\\";
  {
    TClassicTables setup(&fs, dir);
    for (const std::u16string& title : kCrashTitles) EXPECT_EQ(setup.Add(title), 0);
    EXPECT_GT(setup.Build(u"Title"), 0);
  }
  fs.WritesLeft = stop;
  bool built = false;
  {
    TClassicTables writer(&fs, dir, false);
    // Once its file system is dead every operation fails; whatever still
    // raises is one more way to die.
    try {
      if (writer.Docs && writer.Words && writer.Rel && writer.Add(u"zeta alpha") == 0) built = writer.Build(u"Title") > 0;
    } catch (const EBmxEngine&) {
      EXPECT_TRUE(fs.Dead);
    }
  }
  const bool died = fs.Dead;
  fs.Dead = false;
  fs.WritesLeft = -1;
  TClassicTables next(&fs, dir, false);
  EXPECT_TRUE(next.Docs && next.Words && next.Rel) << "write " << stop << ": " << next.L.Services().GetLastErrorMsg();
  if (!next.Docs || !next.Words || !next.Rel) return died;
  EXPECT_GE(next.Docs->GetRecordCount(), 4) << "write " << stop;
  // A build that went through answers at once; one that died is made whole
  // by the next build.
  if (!died && built) ExpectSearchesAgree(next, stop);
  EXPECT_GT(next.Build(u"Title"), 0) << "write " << stop;
  ExpectSearchesAgree(next, stop);
  return died;
}

// Every write of the build is a place to die; the places are dealt out to
// several tests (every kCrashParts-th write each) so that they can run at once.
constexpr int32_t kCrashParts = 8;

class ClassicFulltextCrash : public ::testing::TestWithParam<int32_t> {};

TEST_P(ClassicFulltextCrash, ABuildDyingAtAnyWriteLeavesTablesThatOpenAndBuildAgain) {
  if (GetParam() == 0) ASSERT_FALSE(BuildUntil(-1));
  int32_t stop = GetParam();
  while (BuildUntil(stop)) {
    stop += kCrashParts;
    ASSERT_LT(stop, 3000);
  }
  // The build writes: it died at each of its writes in turn.
  EXPECT_GT(stop, 20);
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, ClassicFulltextCrash, ::testing::Range(0, kCrashParts));

}  // namespace
}  // namespace brenmox
