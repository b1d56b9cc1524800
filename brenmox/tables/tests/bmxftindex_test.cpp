/*
 * Tests a full-text index from the single word up to a crashed session. Bare objects come first:
 * the buffer that cuts texts into counted words, the ten-byte entry coding and the parser of
 * search texts. A fixture then pairs a dictionary table, which gives words their ids, with a
 * "docs" table whose Title and Body are indexed; tests add rows, build the index with Index() and
 * compare hits in two search forms. Larger runs are measured against models: a word count kept in
 * a map, a brute-force Python script, and a rescan of the records after a writer has died.
 */
#include "brenmox/tables/bmxftindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "brenmox/foundation/bmxbookmarks.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxftresult.h"
#include "brenmox/tables/tests/bmxlocaltables.h"
#include "platform/db/tests/python_oracle.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using bmxtable::TBmxTable;
using testing::TTableColumn;

constexpr uint16_t kExclusive = 15 | bmxtable::RightExclusive;

// --- Words and search texts without an index --------------------------------------------------

// An index object that never opens a file: its buffer and comparisons.
struct TBareIndex {
  // The client number 77 must match the one given to the storage below, and the pair (77, 1024)
  // the one given back in the destructor. This body runs after the member initializers, so the
  // index object already exists when the client is registered.
  TBareIndex() { Manager.RegisterClient(77, 1024); }
  ~TBareIndex() {
    // The index goes first because its storage was made with the manager's address and client
    // number 77. Left to the implicit member destruction, it would outlive the registration, which
    // ends in this body.
    Owned.reset();
    Manager.UnregisterClient(77, 1024);
  }
  // Declaration order matters: the storage takes the addresses of Fs and Manager, so both stand
  // before Owned, and Index comes last because it is bound to what Owned points to.
  TMrvMemoryFileSystem Fs;
  TBmxPageManager Manager;
  std::unique_ptr<TBmxFulltextIndex> Owned =
      std::make_unique<TBmxFulltextIndex>("t", std::make_unique<TBmxClientStorage>(&Manager, &Fs, 77));
  TBmxFulltextIndex& Index = *Owned;
};

// The words a text gives, each with its summed count, in the buffer's
// order (case ignored, so "Daten" and "daten" are one word).
std::vector<std::pair<std::string, int32_t>> Words(const std::string& text) {
  // A fresh index per call keeps counts of one text out of the next.
  TBareIndex bare;
  TBmxFulltextIndex& index = bare.Index;
  // The last argument false counts words up, true takes them back. The record number 1 is
  // arbitrary here, as the counts are summed over references below.
  index.IndexStringL(text, 1, false);
  std::vector<std::pair<std::string, int32_t>> out;
  // The visitor returns true to go on to the next word.
  index.GetBuffer().VisitInOrder([&](const TKeywordNode& node) {
    int32_t count = 0;
    // A word's references form a chain of buffer indexes: it starts at FirstReference, goes on
    // through Next and ends at a negative index.
    for (int32_t i = node.FirstReference; i >= 0; i = index.GetBuffer().GetReference(i).Next)
      count += index.GetBuffer().GetReference(i).Change;
    out.emplace_back(node.WordL, count);
    return true;
  });
  return out;
}

TEST(BmxFulltextWords, TextsAreCutAtTheSeparatorsOnly) {
  using W = std::vector<std::pair<std::string, int32_t>>;
  // The spelling met first is the one kept, so "Daten-Bank, daten" gives "Daten" with count 2, and
  // the order ignoring case puts Bank before it. The characters *, ?, _, < and > belong to words,
  // while the 8-bit characters B0, A7 and B4 cut them like a blank does.
  const std::vector<std::pair<std::string, W>> cases = {
      {"Daten-Bank, daten", {{"Bank", 1}, {"Daten", 2}}},
      {"e-mail", {{"e", 1}, {"mail", 1}}},
      {"Preis* a?b x_y <tag>", {{"<tag>", 1}, {"a?b", 1}, {"Preis*", 1}, {"x_y", 1}}},
      // A word ending in "*" stays apart from the words it is a prefix of.
      {"Preis* Preisliste preis", {{"preis", 1}, {"Preis*", 1}, {"Preisliste", 1}}},
      {"  ,;. ", {}},
      {"", {}},
      {"one\ttwo\r\nthree|four@five", {{"five", 1}, {"four", 1}, {"one", 1}, {"three", 1}, {"two", 1}}},
      {"\xB0x\xA7y\xB4z 42", {{"42", 1}, {"x", 1}, {"y", 1}, {"z", 1}}},
  };
  // The comparison covers order as well as content, so it also pins the order in which the buffer
  // is walked.
  for (const auto& [text, words] : cases) EXPECT_EQ(Words(text), words) << text;
}

TEST(BmxFulltextWords, RemovingCountsDownAndCountsStayWithin16Bits) {
  TBareIndex bare;
  TBmxFulltextIndex& index = bare.Index;
  // Record 7 gets +2 for "a" and +1 for "b". Taking one "a" back leaves +1, and the removal for
  // record 8, which never counted "a" up, leaves -1 there.
  index.IndexStringL("a b a", 7, false);
  index.IndexStringL("a", 7, true);
  index.IndexStringL("a", 8, true);
  std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> refs;
  index.GetBuffer().VisitInOrder([&](const TKeywordNode& node) {
    // Here the references are kept apart by record instead of being summed, to show that changes
    // to one record share a reference while another record gets its own.
    for (int32_t i = node.FirstReference; i >= 0; i = index.GetBuffer().GetReference(i).Next)
      refs[node.WordL].emplace_back(index.GetBuffer().GetReference(i).RecordNo,
                                    index.GetBuffer().GetReference(i).Change);
    return true;
  });
  // Record 8 comes before 7 although it was changed later: a new record's reference is put at the
  // head of the chain.
  EXPECT_EQ(refs["a"], (std::vector<std::pair<int32_t, int32_t>>{{8, -1}, {7, 1}}));
  EXPECT_EQ(refs["b"], (std::vector<std::pair<int32_t, int32_t>>{{7, 1}}));
  TKeywordBuffer buffer;
  // 40000 changes to the same word and record stop at 32767, the largest signed 16-bit number.
  // Wrapping round would have given -25536.
  for (int i = 0; i < 40000; ++i) buffer.ChangeWordFrequencyL("w", 1, 1);
  EXPECT_EQ(buffer.GetReference(buffer.GetRoot()->FirstReference).Change, 32767);
  buffer.Reset();
  EXPECT_EQ(buffer.GetRoot(), nullptr);
  EXPECT_EQ(buffer.GetWordCount(), 0);
}

TEST(BmxFulltextEntry, TenBytesLittleEndianOrderedByWordThenRecord) {
  uint8_t key[10];
  // The fields are given as record, word id, count, and are written in that order, lowest byte
  // first: four bytes, four bytes, two bytes. The count -2 is FFFE in two's complement and so ends
  // the key as FE FF.
  TBmxFulltextIndex::EncodeEntry({0x01020304, 0x0A0B0C0D, -2}, key);
  const uint8_t expected[10] = {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0xFE, 0xFF};
  EXPECT_TRUE(std::equal(key, key + 10, expected));
  const TBmxFulltextEntry back = TBmxFulltextIndex::DecodeEntry(key);
  EXPECT_EQ(back.RecordNo, 0x01020304);
  EXPECT_EQ(back.WordId, 0x0A0B0C0D);
  EXPECT_EQ(back.Count, -2);
  TBareIndex bare;
  uint8_t a[10], b[10];
  // The comparison is made on encoded keys, as in the tree, not on the structs. Both buffers are
  // overwritten by each call.
  const auto less = [&](TBmxFulltextEntry x, TBmxFulltextEntry y) {
    TBmxFulltextIndex::EncodeEntry(x, a);
    TBmxFulltextIndex::EncodeEntry(y, b);
    return bare.Index.IndexLess(a, b);
  };
  // The word id outranks the record number: word 1 in record 9 sorts before word 2 in record 1.
  // This keeps the entries of one word side by side, so a search can walk them in one run.
  EXPECT_TRUE(less({9, 1, 1}, {1, 2, 1}));
  // Within one word the lower record comes first, even with the higher count.
  EXPECT_TRUE(less({1, 2, 5}, {2, 2, 1}));
  EXPECT_FALSE(less({2, 2, 1}, {2, 2, 9}));  // the count takes no part
  EXPECT_FALSE(less({2, 2, 9}, {2, 2, 1}));
}

// The parsed structure of a search text: terms joined by " AND ", OR lists
// in brackets, excluded words with "-".
std::string Structure(const std::u16string& text) {
  // The parser takes its text first and then hands back the condition as a list of terms, which a
  // record must satisfy together.
  TBmxFullTextSearchConditionParser parser;
  parser.SetSearchConditionText(text);
  const auto condition = parser.ParseSearchCondition();
  std::string out;
  for (const auto& term : condition->GetTerms()) {
    if (!out.empty()) out += " AND ";
    // A bare atom at the top level is an excluded word; a wanted word arrives as an OR list even
    // when it stands alone. A term of a third kind would make the reference cast below throw.
    if (const auto* atom = dynamic_cast<const TBmxFullTextAtom*>(term.get())) {
      out += "-" + platform::WideToAnsi(atom->GetPattern());
      continue;
    }
    const auto& list = dynamic_cast<const TBmxFullTextOrList&>(*term);
    out += "(";
    // The bar goes in front of each atom but the first, so an empty last atom stays visible: "a+"
    // becomes "(a|)".
    for (std::size_t i = 0; i < list.GetAtoms().size(); ++i)
      out += (i ? "|" : "") + platform::WideToAnsi(list.GetAtoms()[i]->GetPattern());
    out += ")";
  }
  return out;
}

TEST(BmxFulltextSearchText, GrammarOfTermsOrListsAndExcludedWords) {
  // A minus takes exactly one word, so in "-a+b" the plus starts a new term instead of an OR list.
  // The hyphen that merely cuts "e-mail" in an indexed text excludes "mail" in a search text. An
  // empty or blank text still yields one term, holding an empty word.
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"Datenbank Kunde+Lieferant -Preis", "(Datenbank) AND (Kunde|Lieferant) AND -Preis"},
      {u"a+b c", "(a|b) AND (c)"},
      {u"a/b", "(a|b)"},
      {u"a, -b", "(a) AND -b"},
      {u"a,b", "(a) AND (b)"},
      {u"-a+b", "-a AND (b)"},
      {u"e-mail", "(e) AND -mail"},
      {u"+a", "(a)"},
      {u"Dat?n* (x) [y]", "(Dat?n*) AND (x) AND (y)"},
      {u"", "()"},
      {u"   ", "()"},
      {u"a+", "(a|)"},
      {u"-", "-"},
      // A leading "," is read as a word, which no text holds.
      {u",,a", "(,) AND (a)"},
  };
  for (const auto& [text, structure] : cases) EXPECT_EQ(Structure(text), structure) << platform::WideToAnsi(text);
}

// --- Indexes on tables of a local session -------------------------------------------------------------

// A dictionary "words" (its word column 8-bit or wide, with an index on it)
// and a level-5 table "docs": 1 Title (string), 2 Body (memo), 3 Code
// (integer, not indexed).
class FulltextIndexTest : public ::testing::TestWithParam<int16_t> {
protected:
  // The test parameter is the type of the dictionary's word column, so the same tests run over
  // 8-bit and wide words. A fatal failure here keeps the test body from running.
  void SetUp() override {
    const int16_t wordType = GetParam();
    ASSERT_EQ(L.Create("words", 5, {{"Word", uint8_t(wordType), 24}, {"Id", 9, 1}}), 0);
    TBmxTable* words = L.Open("words", kExclusive);
    ASSERT_NE(words, nullptr);
    // The return value is the number of the new index, counted from 1. A dictionary without an
    // index on its word column is refused by CreateFullTextIndex.
    ASSERT_EQ(words->CreateIndex("ByWord", "Word", false, 0, nullptr), 1);
    ASSERT_EQ(L.Create("docs", 5, {{"Title", 1, 60}, {"Body", 7}, {"Code", 16}}), 0);
    Docs = L.Open("docs", kExclusive);
    ASSERT_NE(Docs, nullptr);
  }
  // Builds the index over the rows present at the call; rows added, changed or deleted later reach
  // it through the table. A test thus covers the build or the upkeep depending on where it calls
  // this.
  void Index() {
    ASSERT_EQ(Docs->CreateFullTextIndex("Text", "Title,Body", "words", nullptr), 0)
        << L.Services().GetLastErrorMsg();
  }
  // The result form of the search: it marks records in an object sized by the record count. The
  // hits are read off by counting up, so they come out ascending. EXPECT_EQ is used because
  // ASSERT_EQ cannot stand in a function that returns a value.
  std::vector<int32_t> Search(const std::u16string& text) {
    TBmxFulltextResult result("Text", text, Docs->GetRecordCount());
    const int16_t r = Docs->SearchFullText(text, "Text", &result, 1, nullptr);
    EXPECT_EQ(r, 0) << platform::WideToAnsi(text) << ": " << L.Services().GetLastErrorMsg();
    std::vector<int32_t> hits;
    for (int32_t n = 1; n <= result.GetMaxRecordCount(); ++n)
      if (result.IsIncluded(n)) hits.push_back(n);
    return hits;
  }
  // Full-text indexes are numbered from 1. Index() must have run and Docs must be open.
  TBmxFulltextIndex& Ft() { return dynamic_cast<TBmxFulltextIndex&>(*Docs->GetFullTextIndex(1)); }
  // Counts the entries through the tree's own check, so each count also asserts that the tree is
  // sound.
  int32_t Entries() {
    int32_t count = 0, errors = 0;
    Ft().GetBTree().Check(count, errors);
    EXPECT_EQ(errors, 0);
    return count;
  }

  // Every entry as (word folded to capitals, record, count), the word read
  // from the dictionary row its id names: ids differ between an index kept
  // up record by record and one built anew, the entries must not.
  std::vector<std::tuple<std::u16string, int32_t, int16_t>> EntryWords() {
    TBmxTable* words = L.Find("words");
    std::map<int32_t, std::u16string> byId;
    // One buffer serves all dictionary rows; its size comes from the table because the word
    // column's type changes it.
    std::vector<uint8_t> row(std::size_t(words->GetRecordSize()), 0);
    for (int32_t n = 1; n <= words->GetRecordCount(); ++n) {
      int32_t id = 0;
      std::u16string word;
      EXPECT_EQ(words->ReadRecord(n, row), 0);
      words->GetRecordId(row, id);
      words->GetAsStringW(row, 1, word);
      // Folds a to z only, by the ASCII distance of 32 between small and capital letters. Words
      // with umlauts would keep their case and could differ between two runs.
      for (char16_t& c : word)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
      byId[id] = word;
    }
    std::vector<std::tuple<std::u16string, int32_t, int16_t>> out;
    // The walk starts at word 0, record 0, the lowest key for the ids and record numbers in use,
    // so it takes in the whole tree.
    Ft().WalkEntries({0, 0, 0}, false, [&](const TBmxFulltextEntry& e) {
      // An id without a dictionary row shows up as "?", so an entry left without its word spoils
      // the comparison instead of going unnoticed.
      out.emplace_back(byId.count(e.WordId) ? byId[e.WordId] : u"?", e.RecordNo, e.Count);
      return true;
    });
    // The walk follows word ids, which may differ between two builds; sorting by word makes the
    // lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The list form of the search, sorted.
  std::vector<int32_t> ListSearch(const std::u16string& text) {
    // This form fills a bookmark list instead of marking a result object. The null passes no rank
    // list.
    TBmxBookmarkList list(8);
    Ft().Search(text, list, nullptr, Docs->GetRecordCount());
    std::vector<int32_t> listed;
    // FindFirst and FindNext give positions in the list, negative at its end; GetItem turns a
    // position into the record number.
    for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) listed.push_back(list.GetItem(i));
    std::sort(listed.begin(), listed.end());
    return listed;
  }

  testing::TLocalTables L;
  TBmxTable* Docs = nullptr;
};

TEST_P(FulltextIndexTest, WordsAreFoundIgnoringCaseButNotAccentsAndWildcardsMatch) {
  const std::vector<std::vector<std::u16string>> rows = {
      {u"Daten", u"Bank"},         {u"DATEN und mehr", u""},    {u"Datenbank", u"Kunde"},
      {u"Datan", u"Datten"},       {u"M\u00fcller", u"Lieferant"}, {u"Muller", u"Preis"},
      {u"daten-bank", u"Kunde Preis"}, {u"", u""},
  };
  // The rows become records 1 to 8 in this order, and the hit lists below use these numbers.
  // Record 8 holds no word at all.
  for (const auto& row : rows) ASSERT_GE(L.AddRow(*Docs, row), 0);
  Index();
  // Exclusion starts from the whole table, so "-Daten" finds the empty record 8, while "*" and the
  // empty text ask for at least one word and leave it out. "Dat?n" takes Daten and Datan but not
  // Datten, since "?" stands for exactly one character. "Kunde/Lieferant -Preis" joins {3, 7} and
  // {5}, then drops 7, which holds Preis.
  const std::vector<std::pair<std::u16string, std::vector<int32_t>>> cases = {
      {u"Daten", {1, 2, 7}},
      {u"daten*", {1, 2, 3, 7}},
      {u"Dat?n", {1, 2, 4, 7}},
      {u"Bank", {1, 7}},
      {u"M\u00fcller", {5}},
      {u"Muller", {6}},
      {u"daten bank", {1, 7}},
      {u"daten, bank", {1, 7}},
      {u"Kunde+Lieferant", {3, 5, 7}},
      {u"Kunde/Lieferant -Preis", {3, 5}},
      {u"-Daten", {3, 4, 5, 6, 8}},
      {u"-Daten Kunde", {3}},
      {u"-daten -preis", {3, 4, 5, 8}},
      {u"nothing", {}},
      {u"*", {1, 2, 3, 4, 5, 6, 7}},
      {u"", {1, 2, 3, 4, 5, 6, 7}},
      // Longer than the dictionary's 24 characters: cut before matching.
      {u"Datenbankxxxxxxxxxxxxxxxxxxxxxxxx", {}},
  };
  for (const auto& [text, hits] : cases) EXPECT_EQ(Search(text), hits) << platform::WideToAnsi(text);
  // One dictionary row per word ignoring case; accents and umlauts apart.
  TBmxTable* words = L.Find("words");
  // The twelve are Daten, Bank, und, mehr, Datenbank, Kunde, Datan, Datten, Lieferant, Preis and
  // the two spellings of Muller. DATEN, daten and bank add no rows.
  EXPECT_EQ(words->GetRecordCount(), 12);
  // Each hit of the list form stands once, with rank 1.
  TBmxBookmarkList list(8);
  std::vector<int16_t> ranks;
  // "daten*" gives 1, 2, 3, 7 and "bank+kunde" gives 1, 3, 7, so 2 drops out. Record 7 holds both
  // bank and kunde and must still be listed once.
  Ft().Search(u"daten* bank+kunde", list, &ranks, Docs->GetRecordCount());
  std::vector<int32_t> listed;
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) listed.push_back(list.GetItem(i));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<int32_t>{1, 3, 7}));
  EXPECT_EQ(ranks, std::vector<int16_t>(3, 1));
  // A list search whose first term is an excluded word answers the records
  // without that word.
  list.Clear();
  // The records without daten are 3, 4, 5, 6 and 8; kunde stands in 3 and 7, which leaves 3. The
  // list is reused and must be cleared before each search, or earlier hits would remain in it.
  Ft().Search(u"-daten kunde", list, nullptr, Docs->GetRecordCount());
  listed.clear();
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) listed.push_back(list.GetItem(i));
  EXPECT_EQ(listed, std::vector<int32_t>{3});
  list.Clear();
  Ft().Search(u"-daten", list, nullptr, Docs->GetRecordCount());
  listed.clear();
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) listed.push_back(list.GetItem(i));
  EXPECT_EQ(listed, (std::vector<int32_t>{3, 4, 5, 6, 8}));
}

TEST_P(FulltextIndexTest, EntriesFollowTheRecordsAndVanishAtCountZero) {
  // Four words, three entries: the two alphas share one entry with count 2.
  ASSERT_GE(L.AddRow(*Docs, {u"alpha beta alpha", u"gamma"}), 0);
  Index();
  EXPECT_EQ(Entries(), 3);
  TBmxFulltextEntry entry;
  // The key {0, 0, 0} is not itself in the tree; the call gives the first entry at or after it,
  // which is the one with the lowest word id.
  ASSERT_TRUE(Ft().FindEntry({0, 0, 0}, entry));
  // alpha is the first word applied: count 2 in record 1.
  EXPECT_EQ(entry.RecordNo, 1);
  EXPECT_EQ(entry.Count, 2);
  // The change takes both alphas back, so that entry falls to zero and goes, beta and gamma stay,
  // and delta comes in: again three entries.
  ASSERT_EQ(L.SetRow(*Docs, 1, {u"beta", u"gamma delta"}), 0);
  EXPECT_EQ(Entries(), 3);
  EXPECT_EQ(Search(u"alpha"), std::vector<int32_t>{});
  EXPECT_EQ(Search(u"delta"), std::vector<int32_t>{1});
  // Unknown words are not added once the index says so.
  Ft().SetAddUnknownWords(false);
  // The unknown word is skipped, not the record: epsilon cannot be found, but beta in the same
  // title is counted for record 2.
  ASSERT_GE(L.AddRow(*Docs, {u"epsilon beta", u""}), 0);
  EXPECT_EQ(Search(u"epsilon"), std::vector<int32_t>{});
  EXPECT_EQ(Search(u"beta"), (std::vector<int32_t>{1, 2}));
  std::vector<uint8_t> record(std::size_t(Docs->GetRecordSize()), 0);
  ASSERT_EQ(Docs->WaitWrite(), 0);
  // The deletion stands between WaitWrite and EndWrite. The remaining record, number 2 until now,
  // takes number 1, so its entry has to be filed anew under that number.
  ASSERT_EQ(Docs->DeleteRecord(record, 1), 0);
  Docs->EndWrite();
  EXPECT_EQ(Search(u"beta"), std::vector<int32_t>{1});
  EXPECT_EQ(Search(u"gamma"), std::vector<int32_t>{});
  // What is left is beta in the remaining record; gamma and delta went with the deleted one.
  EXPECT_EQ(Entries(), 1);
}

TEST_P(FulltextIndexTest, TheFileKeepsItsDefinitionInTheUserData) {
  ASSERT_EQ(L.Create("wide", 5, {{"A", 16}, {"B", 16}, {"C", 1, 20}, {"D", 16}, {"E", 1, 20}}), 0);
  ASSERT_EQ(L.Create("Woerter", 5, {{"Word", uint8_t(GetParam()), 30}, {"Id", 9, 1}}), 0);
  TBmxTable* dict = L.Open("Woerter", kExclusive);
  ASSERT_NE(dict, nullptr);
  ASSERT_EQ(dict->CreateIndex("ByWord", "Word", false, 0, nullptr), 1);
  TBmxTable* t = L.Open("wide", kExclusive);
  ASSERT_NE(t, nullptr);
  // The indexed columns C and E are strings with unindexed integers between them, so the stored
  // column numbers 3 and 5 cannot be mistaken for a count from the first string column.
  ASSERT_GE(L.AddRow(*t, {u"", u"", u"eins zwei", u"", u"drei"}), 0);
  ASSERT_EQ(t->CreateFullTextIndex("Ft", "C,E", "Woerter", nullptr), 0) << L.Services().GetLastErrorMsg();
  auto& ft = dynamic_cast<TBmxFulltextIndex&>(*t->GetFullTextIndex(1));
  // The definition is kept in 16-bit numbers, low byte first: the column count 2, the columns 3
  // and 5 counted from 1, the name's length 7, then the seven letters of the dictionary's name.
  const std::vector<uint8_t> expected = {2, 0, 3, 0, 5, 0, 7, 0, 'W', 'o', 'e', 'r', 't', 'e', 'r', 1, 0};
  std::vector<uint8_t> stored(expected.size(), 0);
  ft.GetBTree().ReadUserData(0, stored.data(), int32_t(stored.size()));
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(ft.GetInfoSize(), 10);
  EXPECT_EQ(ft.GetVersion(), 5);
  EXPECT_EQ(ft.GetWideWords(), GetParam() == bctWideString);
  // Read back after reopening.
  const std::string name = "wide";
  t->Close();
  // The relation's number is still read from t here; after that t is not used until the Open below
  // replaces it.
  L.Session->FreeRelation(t->GetRltnIdx());
  t = L.Open(name, kExclusive);
  ASSERT_NE(t, nullptr);
  // The index has to be open before its definition is asked for, since the values below come from
  // the file and not from the creating call.
  ASSERT_TRUE(t->CheckFullTextIndexOpen(1));
  auto& again = dynamic_cast<TBmxFulltextIndex&>(*t->GetFullTextIndex(1));
  EXPECT_EQ(again.GetColumns(), (std::vector<uint16_t>{3, 5}));
  EXPECT_EQ(again.GetDictionaryTableName(), "Woerter");
  EXPECT_EQ(again.GetColumnList(), "C,E");
  EXPECT_TRUE(again.GetAddUnknownWords());
  TBmxFulltextResult result("Ft", u"drei", t->GetRecordCount());
  ASSERT_EQ(t->SearchFullText(u"drei", "Ft", &result, 1, nullptr), 0);
  EXPECT_TRUE(result.IsIncluded(1));
}

TEST_P(FulltextIndexTest, ADictionaryWithoutAWordIndexIsRefused) {
  // This dictionary has the same columns as the fixture's and differs by the missing index on
  // Word, so the refusal can be put down to that.
  ASSERT_EQ(L.Create("bare", 5, {{"Word", uint8_t(GetParam()), 24}, {"Id", 9, 1}}), 0);
  ASSERT_GE(L.AddRow(*Docs, {u"x", u""}), 0);
  EXPECT_LT(Docs->CreateFullTextIndex("Text", "Title", "bare", nullptr), 0);
  EXPECT_NE(L.Services().GetLastErrorMsg().find("Full-text index needs index on keyword column"), std::string::npos)
      << L.Services().GetLastErrorMsg();
  // The refusal must leave nothing behind: the table counts no full-text index afterwards.
  EXPECT_EQ(Docs->GetFullTextIndexCount(), 0);
}

// Damaged definitions: every count and length read from the file is
// checked against the page before it is used, and the index stays closed.
TEST_P(FulltextIndexTest, ADamagedDefinitionIsRefusedOnOpening) {
  ASSERT_GE(L.AddRow(*Docs, {u"a b", u""}), 0);
  Index();
  // The header size is the offset in the file at which the user data, and so the definition,
  // begins. It and the file name are taken now because the index is gone once the table is closed.
  const int32_t header = Ft().GetBTree().HeaderSize();
  const std::string file = Ft().GetFileName();
  Docs->Close();
  L.Session->FreeRelation(Docs->GetRltnIdx());
  // Ft() and Search() go through Docs, so neither may be used from here on; the loop below opens
  // the table under a pointer of its own.
  Docs = nullptr;
  std::vector<uint8_t> original;
  {
    const int32_t h = L.Fs.OpenFile(file, 2);
    ASSERT_GE(h, 0);
    original.resize(std::size_t(L.Fs.GetFileSize(h)));
    L.Fs.FileRead(h, 0, original.data(), int32_t(original.size()));
    L.Fs.CloseFile(h);
  }
  // User data as written: 02 00 01 00 02 00 05 00 "words" 01 00.
  ASSERT_EQ(original[std::size_t(header)], 2);
  // Offsets count from the user data: 0 the column count, 2 and 4 the two column numbers, 6 the
  // name length, 8 the name. Setting byte 1 to 80 makes the count 8002, negative as a signed
  // 16-bit number; FF 0F makes it 4095 columns; FF 7F makes the name 32767 bytes long. The dots
  // and the backslash turn "words" into "..\ds", and column 9 is past the three that docs has.
  const std::vector<std::pair<std::string, std::vector<std::pair<int32_t, uint8_t>>>> damages = {
      {"negative column count", {{1, 0x80}}},
      {"column count beyond the page", {{0, 0xFF}, {1, 0x0F}}},
      {"column number 0", {{2, 0}}},
      {"name length beyond the page", {{6, 0xFF}, {7, 0x7F}}},
      {"negative name length", {{7, 0xFF}}},
      {"name leading out of the directory", {{8, '.'}, {9, '.'}, {10, '\\'}}},
      {"column beyond the table's", {{4, 9}}},
  };
  for (const auto& [what, bytes] : damages) {
    // Each case starts from the undamaged bytes, so one damage does not hide behind the one before
    // it.
    std::vector<uint8_t> damaged = original;
    for (const auto& [at, value] : bytes) damaged[std::size_t(header + at)] = value;
    const int32_t h = L.Fs.OpenFile(file, 2);
    ASSERT_GE(h, 0);
    L.Fs.FileWrite(h, 0, damaged.data(), int32_t(damaged.size()));
    L.Fs.CloseFile(h);
    TBmxTable* t = L.Open("docs", kExclusive);
    // The damage concerns the index alone: the table must still open, and it is the check of the
    // index and the search that fail.
    ASSERT_NE(t, nullptr) << what;
    EXPECT_FALSE(t->CheckFullTextIndexOpen(1)) << what;
    TBmxFulltextResult result("Text", u"a", 1);
    EXPECT_LT(t->SearchFullText(u"a", "Text", &result, 1, nullptr), 0) << what;
    t->Close();
    L.Session->FreeRelation(t->GetRltnIdx());
  }
}

// A dictionary row whose word no longer gives the key it is filed under (a
// damaged dictionary) is passed over: it is found neither under its key
// nor under its new word, and a walk over every word still ends.
// A scan into an empty index (a build) files one entry per word and record
// with its summed count, whatever order the records came in, however each
// word was written and with removals in the same scan. The dictionary has
// rows already, their ids neither in word order nor without gaps.
TEST_P(FulltextIndexTest, AScanIntoAnEmptyIndexFilesOneEntryPerWordAndRecord) {
  // These words enter the dictionary with the build and mango follows through the upkeep of a
  // single row, so the ids follow arrival and not the alphabet.
  ASSERT_GE(L.AddRow(*Docs, {u"zulu Bank gap apple", u""}), 0);
  Index();
  ASSERT_GE(L.AddRow(*Docs, {u"mango", u""}), 0);
  TBmxTable* words = L.Find("words");
  std::vector<uint8_t> row(std::size_t(words->GetRecordSize()), 0);
  for (int32_t n = 1; n <= words->GetRecordCount(); ++n) {
    ASSERT_EQ(words->ReadRecord(n, row), 0);
    std::u16string word;
    words->GetAsStringW(row, 1, word);
    // Removing one dictionary row leaves a hole in the ids. The loop ends right after the
    // deletion, because the row numbers it counts by may have changed.
    if (word != u"gap") continue;
    ASSERT_EQ(words->WaitWrite(), 0);
    ASSERT_EQ(words->DeleteRecord(row, n), 0);
    words->EndWrite();
    break;
  }
  struct TFeed {
    int32_t Record;
    std::string Text;
    bool Remove;
  };
  // Many records in a shuffled order: more items than one block holds.
  std::vector<TFeed> many;
  // Some words appear in two spellings, so one record can hold the same word in both and the
  // counts must be added up across them.
  const char* const vocabulary[] = {"zulu", "Mango", "apple", "APPLE", "kiwi", "bank", "Zulu", "fig"};
  for (int32_t r = 1; r <= 3000; ++r) {
    std::string text;
    // Record 1 becomes "fig apple APPLE apple fig apple APPLE": for w = 1 the index is (7 + 3 + 0)
    // % 8 = 2, apple. Ignoring case that is apple five times and fig twice, so two entries out of
    // seven words. 3000 records give 21000 words.
    for (int32_t w = 0; w < 7; ++w) text += std::string(w ? " " : "") + vocabulary[(r * 7 + w * w * 3 + r / 5) % 8];
    many.push_back({r, text, false});
  }
  // The fixed seed repeats the same order from run to run, so a failure can be brought back.
  std::shuffle(many.begin(), many.end(), std::mt19937(20261214u));
  // In the removal case alpha and gamma come back to zero, delta ends at -1, and mango at 1 + 1 -
  // 1 = 1. Two entries are left: beta in record 1 and mango in record 4.
  const std::vector<std::pair<const char*, std::vector<TFeed>>> cases = {
      {"records in order", {{1, "alpha beta", false}, {2, "beta gamma", false}, {3, "alpha", false}}},
      {"records out of order", {{3, "alpha Bank", false}, {1, "bank alpha", false}, {2, "BANK zulu", false}}},
      {"a record met again after others",
       {{2, "alpha", false}, {1, "alpha beta", false}, {2, "alpha Beta", false}, {1, "Alpha", false}}},
      {"removals in the same scan",
       {{1, "alpha beta", false}, {1, "alpha", true}, {2, "gamma", false}, {2, "gamma", true}, {3, "delta", true},
        {4, "mango", false}, {4, "MANGO", false}, {4, "mango", true}}},
      {"many records shuffled", many},
  };
  for (const auto& [what, feeds] : cases) {
    SCOPED_TRACE(what);
    // The model: counts by word (folded to capitals) and record.
    std::map<std::pair<std::u16string, int32_t>, int32_t> counts;
    // The index is emptied first because it is the fill of an empty tree that is tested; the
    // entries from the build and from the mango row would otherwise still be there.
    Ft().Clear();
    ASSERT_EQ(Entries(), 0);
    // The order of calls is StartScan once, then StartRecord and IndexStringL per text, then
    // ApplyScan, after which the entries are looked at. A record number may come up again later in
    // the same scan.
    Ft().StartScan();
    for (const TFeed& feed : feeds) {
      Ft().StartRecord(feed.Record);
      Ft().IndexStringL(feed.Text, feed.Record, feed.Remove);
      // The model cuts at white space alone, so the feed texts may hold no other separator, or
      // model and index would disagree about the words.
      std::istringstream cut(feed.Text);
      for (std::string word; cut >> word;) {
        // The cast keeps toupper within its defined range, since a plain char may be negative.
        for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
        counts[{platform::AnsiToWide(word), feed.Record}] += feed.Remove ? -1 : 1;
      }
    }
    ASSERT_NO_THROW(Ft().ApplyScan());
    std::vector<std::tuple<std::u16string, int32_t, int16_t>> expected;
    std::map<std::u16string, std::vector<int32_t>> hits;
    // A count of zero or below files no entry. The map is ordered by word and then record, so each
    // hit list is already ascending.
    for (const auto& [key, count] : counts)
      if (count > 0) {
        expected.emplace_back(key.first, key.second, int16_t(count));
        hits[key.first].push_back(key.second);
      }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), int32_t(expected.size()));
    EXPECT_EQ(EntryWords(), expected);
    // Each word's entries are found where the tree's order puts them.
    for (const auto& [word, records] : hits) {
      TBmxBookmarkList list(8);
      // The fed record numbers go up to 3000 while docs has two rows, so the limit is given as a
      // number above them instead of the table's record count.
      Ft().Search(word, list, nullptr, 5000);
      std::vector<int32_t> listed;
      for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i)) listed.push_back(list.GetItem(i));
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, records) << platform::WideToAnsi(word);
    }
  }
}

TEST_P(FulltextIndexTest, ADictionaryRowThatDisagreesWithItsKeyIsPassedOver) {
  ASSERT_GE(L.AddRow(*Docs, {u"alpha beta", u""}), 0);
  ASSERT_GE(L.AddRow(*Docs, {u"beta gamma", u""}), 0);
  Index();
  TBmxTable* words = L.Find("words");
  ASSERT_NE(words, nullptr);
  std::vector<uint8_t> row(std::size_t(words->GetRecordSize()), 0);
  int32_t alpha = 0;
  // The loop ends as soon as alpha is found, so the buffer still holds that row for the change
  // below.
  for (int32_t r = 1; r <= words->GetRecordCount() && alpha == 0; ++r) {
    std::u16string word;
    ASSERT_EQ(words->ReadRecord(r, row), 0);
    words->GetAsStringW(row, 1, word);
    if (word == u"alpha") alpha = r;
  }
  ASSERT_GT(alpha, 0);
  ASSERT_GE(words->SetAsStringW(row, 1, false, u"zzz"), 0);
  // Writing through the data file goes past the table's own upkeep: the index on Word still files
  // the row under alpha while the row itself now reads zzz.
  ASSERT_GE(words->GetDataFile()->WriteRecord(alpha, row.data()), 0);
  EXPECT_EQ(Search(u"alpha"), std::vector<int32_t>{});
  EXPECT_EQ(Search(u"zzz"), std::vector<int32_t>{});
  EXPECT_EQ(Search(u"beta"), (std::vector<int32_t>{1, 2}));
  // The pattern walks the whole dictionary and would match alpha too. Record 1 is still found
  // through beta, and record 2 through beta and gamma.
  EXPECT_EQ(Search(u"*a"), (std::vector<int32_t>{1, 2}));
}

// Runs the tests of this fixture twice, with the suffixes Ansi and Wide for the type of the word
// column.
INSTANTIATE_TEST_SUITE_P(WordKinds, FulltextIndexTest, ::testing::Values(bctString, bctWideString),
                         [](const auto& info) { return info.param == bctString ? "Ansi" : "Wide"; });

// --- Model: a seeded corpus against a brute-force scan in Python -----------------------------------------------

const char* const kOracle = R"(
import sys, fnmatch
SEP = set(chr(c) for c in [0x20,0x09,0x0A,0x0D,0xB0,0x5E,0x21,0x22,0xA7,0x24,0x25,0x26,0x2F,0x5C,0x28,0x29,
  0x5B,0x5D,0x7B,0x7D,0x3D,0xB4,0x60,0x2B,0x2D,0x7E,0x27,0x23,0x2C,0x2E,0x3B,0x3A,0x40,0x7C])
OPS = ',+/-'
def words(t):
    out, w = set(), ''
    for ch in t + ' ':
        if ch in SEP:
            if w: out.add(w.lower())
            w = ''
        else:
            w += ch
    return out
def tokens(q):
    out, i = [], 0
    while i < len(q):
        if q[i] in SEP and q[i] not in OPS: i += 1; continue
        if q[i] in OPS: out.append('+' if q[i] == '/' else q[i]); i += 1; continue
        j = i
        while j < len(q) and q[j] not in SEP: j += 1
        out.append(q[i:j]); i = j
    return out
def has(doc, pattern, width):
    p = pattern[:width].lower()
    if p == '': return len(doc) > 0
    return any(fnmatch.fnmatchcase(w[:width], p) for w in doc)
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
n = int(lines[0]); docs = [words(l) for l in lines[1:1 + n]]
for q in lines[1 + n:]:
    if q == '': continue
    q = q[1:]
    t = tokens(q) + ['']
    pos = 0; terms = []
    def term():
        global pos
        if t[pos] == '-':
            w = t[pos + 1] if pos + 1 < len(t) else ''
            pos += 2
            return ('not', [w])
        if t[pos] == '+': pos += 1
        ws = [t[pos]]; pos += 1
        while pos < len(t) and t[pos] == '+':
            ws.append(t[pos + 1] if pos + 1 < len(t) else ''); pos += 2
        return ('or', ws)
    terms.append(term())
    while True:
        if pos < len(t) and t[pos] == ',': pos += 1
        if pos >= len(t) or t[pos] == '': break
        terms.append(term())
    hits = []
    for r, d in enumerate(docs, 1):
        ok = True
        for kind, ws in terms:
            if kind == 'not': ok = ok and not has(d, ws[0], 24)
            else: ok = ok and any(has(d, w, 24) for w in ws)
        if ok: hits.append(str(r))
    print(' '.join(hits))
)";

TEST(FulltextApply, AnApplyThatFailsHalfWayTakesItsEntriesBackWithTheRecord) {
  // The dictionary refuses every new word (its unique "Code" would be 0
  // twice), but knows "aaaa", which sorts first: its entry is in before the
  // new word fails.
  testing::TLocalTables l;
  ASSERT_EQ(l.Create("words", 5, {{"Word", 1, 24}, {"Id", 9, 1}, {"Code", 16}}), 0);
  TBmxTable* words = l.Open("words", kExclusive);
  ASSERT_NE(words, nullptr);
  ASSERT_EQ(words->CreateIndex("ByWord", "Word", false, 0, nullptr), 1);
  // The full-text index fills no Code when it adds a word, so new rows get 0 there. The unique
  // index accepts the first such row and refuses the second.
  ASSERT_EQ(words->CreateIndex("ByCode", "Code", true, 0, nullptr), 2);
  ASSERT_EQ(l.Create("docs", 5, {{"Title", 1, 60}}), 0);
  TBmxTable* docs = l.Open("docs", kExclusive);
  ASSERT_NE(docs, nullptr);
  // This row is there before the index, so the build puts "aaaa" into the dictionary and uses up
  // the one Code of 0.
  ASSERT_EQ(l.AddRow(*docs, {u"aaaa"}), 1);
  ASSERT_EQ(docs->CreateFullTextIndex("Text", "Title", "words", nullptr), 0) << l.Services().GetLastErrorMsg();
  auto& ft = dynamic_cast<TBmxFulltextIndex&>(*docs->GetFullTextIndex(1));
  auto entries = [&] {
    int32_t count = 0, errors = 0;
    ft.GetBTree().Check(count, errors);
    EXPECT_EQ(errors, 0);
    return count;
  };
  ASSERT_EQ(entries(), 1);
  int16_t result = 0;
  // The failure must come back as a negative result and not as an exception, and both record and
  // entries must be as before: one record, one entry.
  EXPECT_NO_THROW(result = l.AddRow(*docs, {u"aaaa zzzz"}));
  ASSERT_LT(result, 0) << "the dictionary took both words";
  EXPECT_EQ(docs->GetRecordCount(), 1);
  EXPECT_EQ(entries(), 1);
  // The record number is used again, and its words count once.
  ASSERT_EQ(l.AddRow(*docs, {u"aaaa"}), 2);
  EXPECT_EQ(entries(), 2);
  std::vector<uint8_t> record(std::size_t(docs->GetRecordSize()), 0);
  ASSERT_EQ(docs->WaitWrite(), 0);
  // This also shows a leftover count: had the failed row kept its "aaaa", the entry for record 2
  // would stand at 2, and taking one off would not remove it.
  ASSERT_EQ(docs->DeleteRecord(record, 2), 0);
  docs->EndWrite();
  EXPECT_EQ(entries(), 1);
}

// Words with thousands of hits: the walks along the entries cross leaf and
// batch ends, and the list form, the result form and the entries agree.
TEST_P(FulltextIndexTest, LongHitListsAreWalkedWhole) {
  constexpr int32_t kRows = 1500;
  for (int32_t r = 1; r <= kRows; ++r) {
    // Record 21, for instance, becomes "common third seventh common": the second common falls to
    // multiples of 7 and gives the counts of 2 looked for at the end.
    std::u16string title = u"common";
    if (r % 3 == 0) title += u" third";
    if (r % 7 == 0) title += u" seventh common";
    ASSERT_GE(L.AddRow(*Docs, {title, u""}), 0);
  }
  Index();
  // Turns a rule on record numbers into the ascending hit list that Search and ListSearch return.
  const auto expect = [&](const std::function<bool(int32_t)>& holds) {
    std::vector<int32_t> hits;
    for (int32_t r = 1; r <= kRows; ++r)
      if (holds(r)) hits.push_back(r);
    return hits;
  };
  // 3 and 7 have no common factor, so "third seventh" meets in multiples of 21. "s*" can match
  // seventh alone.
  const std::vector<std::pair<std::u16string, std::vector<int32_t>>> cases = {
      {u"common", expect([](int32_t) { return true; })},
      {u"third", expect([](int32_t r) { return r % 3 == 0; })},
      {u"third seventh", expect([](int32_t r) { return r % 21 == 0; })},
      {u"third+seventh", expect([](int32_t r) { return r % 3 == 0 || r % 7 == 0; })},
      {u"common -third", expect([](int32_t r) { return r % 3 != 0; })},
      {u"-third", expect([](int32_t r) { return r % 3 != 0; })},
      {u"s*", expect([](int32_t r) { return r % 7 == 0; })},
  };
  for (const auto& [text, hits] : cases) {
    EXPECT_EQ(Search(text), hits) << platform::WideToAnsi(text);
    EXPECT_EQ(ListSearch(text), hits) << "list form: " << platform::WideToAnsi(text);
  }
  // Each record's count of "common": 2 where the title holds it twice.
  int32_t twice = 0, entries = 0;
  for (const auto& [word, record, count] : EntryWords()) {
    // EntryWords folds words to capitals, hence the spelling here.
    if (word != u"COMMON") continue;
    ++entries;
    EXPECT_EQ(count, record % 7 == 0 ? 2 : 1) << record;
    twice += count == 2;
  }
  EXPECT_EQ(entries, kRows);
  // 1500 / 7 rounds down to 214, the number of multiples of 7 up to 1500.
  EXPECT_EQ(twice, kRows / 7);
}

// Adds random texts and a comparison with the Python script to the tables of the base fixture. The
// script works on plain texts, with its own separators, parser and 24-character cut, and shares no
// code with the index.
class FulltextModelTest : public FulltextIndexTest {
protected:
  std::u16string RandomText(std::mt19937& rng) {
    static const std::vector<std::u16string> vocabulary = {
        u"apple", u"Apple", u"APPLE", u"apricot", u"banana", u"band", u"bandit", u"cherry", u"chess", u"Dat",
        u"data", u"date", u"Daten", u"delta", u"echo", u"e", u"x1", u"x2", u"x12", u"zulu", u"Zulu_9", u"kiwi",
        u"lemon", u"lime", u"limes", u"mango", u"melon", u"olive", u"peach", u"pear"};
    // No line break may be added here: CheckQueries hands a record to the script as one line, and
    // a break inside a text would shift the records after it.
    static const std::vector<std::u16string> separators = {u" ", u"  ", u", ", u"-", u".", u"\t", u"(", u") ", u"/"};
    // Skewed: the first words of the vocabulary come far more often.
    std::geometric_distribution<int> pick(0.12);
    // The distribution has no upper end, hence the remainder by the vocabulary's size below. With
    // 0.12 the first word is drawn in about one of eight picks.
    std::u16string text;
    // Zero to eight words, so empty titles and bodies occur and the queries for excluded words
    // meet records without words.
    const int n = int(rng() % 9);
    for (int i = 0; i < n; ++i) {
      if (i) text += separators[rng() % separators.size()];
      text += vocabulary[std::size_t(pick(rng)) % vocabulary.size()];
    }
    return text;
  }
  // Every query against the oracle over the texts the table holds now.
  void CheckQueries(const std::vector<std::u16string>& queries, const std::string& when) {
    // The texts are read back from the table, not remembered from the calls that wrote them, so
    // the record numbers are right even after deletions have moved records.
    const int32_t count = Docs->GetRecordCount();
    std::ostringstream input;
    input << count << '\n';
    for (int32_t r = 1; r <= count; ++r)
      input << platform::WideToUtf8(L.Text(*Docs, r, 1) + u" " + L.Text(*Docs, r, 2)) << '\n';
    // The mark in front keeps the empty query from being an empty line, which the script skips;
    // the script takes it off again.
    for (const auto& q : queries) input << '>' << platform::WideToUtf8(q) << '\n';
    const std::vector<std::string> expected = platform::testing::RunPython(kOracle, input.str());
    // The script prints one line per query, an empty one for no hits, so answers and queries pair
    // up by position and a different number means that it failed.
    ASSERT_EQ(expected.size(), queries.size()) << "the oracle did not run";
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::string got;
      // The hits are joined by single blanks in ascending order, just as the script prints them.
      for (const int32_t r : Search(queries[i])) got += (got.empty() ? "" : " ") + std::to_string(r);
      EXPECT_EQ(got, expected[i]) << when << ": " << platform::WideToUtf8(queries[i]);
      // The list form walks the entries term by term; it finds the same.
      std::string listed;
      for (const int32_t r : ListSearch(queries[i])) listed += (listed.empty() ? "" : " ") + std::to_string(r);
      EXPECT_EQ(listed, expected[i]) << when << ", list form: " << platform::WideToUtf8(queries[i]);
    }
  }
};

TEST_P(FulltextModelTest, QueriesAgreeWithABruteForceScanThroughChangesAndARebuild) {
  if (!platform::testing::PythonAvailable()) GTEST_SKIP() << "python3 not available";
  // The seed is fixed for each word kind but differs between the two, so they run over different
  // texts.
  std::mt19937 rng(20261213u + uint32_t(GetParam()));
  // Within braces the title's text is drawn before the body's, so the contents follow from the
  // seed alone. These 120 rows test the build; the later changes test the upkeep.
  for (int i = 0; i < 120; ++i) ASSERT_GE(L.AddRow(*Docs, {RandomText(rng), RandomText(rng)}), 0);
  Index();
  const std::vector<std::u16string> queries = {
      u"apple",       u"BANANA",         u"band*",          u"ban?",           u"x?",
      u"x*2",         u"apple cherry",   u"apple, cherry",  u"apple+cherry",   u"apple/zulu",
      u"-apple",      u"-apple cherry",  u"cherry -apple",  u"-apple -cherry", u"lim* -limes",
      u"a*+b* -d*",   u"e",              u"e-mail",         u"Dat",            u"Dat*",
      u"zulu_9",      u"*n*",            u"?",              u"",               u"peach, +pear/olive melon",
      u"nothinghere", u"-nothinghere",   u"(apple)",        u"*e",             u"d?t?",
  };
  CheckQueries(queries, "after building");
  // Records appended, changed and deleted through the table.
  for (int i = 0; i < 25; ++i) ASSERT_GE(L.AddRow(*Docs, {RandomText(rng), RandomText(rng)}), 0);
  for (int i = 0; i < 30; ++i) {
    const int32_t r = 1 + int32_t(rng() % uint32_t(Docs->GetRecordCount()));
    ASSERT_EQ(L.SetRow(*Docs, r, {RandomText(rng) + u" ", RandomText(rng) + u" "}), 0);
  }
  std::vector<uint8_t> record(std::size_t(Docs->GetRecordSize()), 0);
  for (int i = 0; i < 20; ++i) {
    // The record count is read anew for each draw, as it falls with each deletion and a stale one
    // could name a record that is gone.
    const int32_t r = 1 + int32_t(rng() % uint32_t(Docs->GetRecordCount()));
    ASSERT_EQ(Docs->WaitWrite(), 0);
    ASSERT_EQ(Docs->DeleteRecord(record, r), 0);
    Docs->EndWrite();
  }
  CheckQueries(queries, "after changes");
  // And against an index rebuilt from scratch: the same entries.
  const auto kept = EntryWords();
  // The rebuild may give words other ids, so the entries are compared by word as EntryWords
  // returns them.
  ASSERT_EQ(Docs->RefreshFullTextIndex(1, nullptr), 0);
  EXPECT_EQ(EntryWords(), kept);
  CheckQueries(queries, "after rebuilding");
}

// Test parameters are not inherited from the base fixture's suite, so this one needs its own list.
INSTANTIATE_TEST_SUITE_P(WordKinds, FulltextModelTest, ::testing::Values(bctString, bctWideString),
                         [](const auto& info) { return info.param == bctString ? "Ansi" : "Wide"; });

}  // namespace
}  // namespace brenmox

// --- A writer dying at any write ---------------------------------------------------------------------------------

namespace brenmox {
namespace {

using testing::DyingFileSystem;

// Holds the words used in the titles of RunUntil. A word added to a title there goes unchecked
// unless it is added here too.
const std::vector<std::u16string> kCrashWords = {u"alpha", u"beta", u"gamma", u"delta", u"omega", u"zeta"};

// Whether every word's hits are exactly the records whose title holds it.
void ExpectIndexAgrees(testing::TLocalTables& l, TBmxTable& docs, int32_t stop) {
  ASSERT_TRUE(docs.CheckFullTextIndexOpen(1)) << "write " << stop << ": " << l.Services().GetLastErrorMsg();
  for (const std::u16string& word : kCrashWords) {
    std::vector<int32_t> expected;
    for (int32_t r = 1; r <= docs.GetRecordCount(); ++r) {
      // Blanks on both sides make the plain search match whole words, the first and last included:
      // " zeta alpha " contains " alpha ". This relies on titles in small letters with single
      // blanks between the words.
      const std::u16string title = u" " + l.Text(docs, r, 1) + u" ";
      if (title.find(u" " + word + u" ") != std::u16string::npos) expected.push_back(r);
    }
    TBmxFulltextResult result("Text", word, docs.GetRecordCount());
    ASSERT_EQ(docs.SearchFullText(word, "Text", &result, 1, nullptr), 0) << "write " << stop;
    std::vector<int32_t> hits;
    for (int32_t r = 1; r <= docs.GetRecordCount(); ++r)
      if (result.IsIncluded(r)) hits.push_back(r);
    EXPECT_EQ(hits, expected) << "write " << stop << ", word " << platform::WideToAnsi(word);
  }
}

// Sets up the tables, lets a writer change the indexed records on a file
// system that dies at write `stop` (-1: never), and opens them again: the
// record count found, and whether the writer died.
int32_t RunUntil(int32_t stop, bool& died, bool rebuild) {
  // One file system carries the files through three sessions: one that sets up, one that may die
  // and one that looks at what is left.
  DyingFileSystem fs;
  static int counter = 0;
  const std::string dir = "\\ftcrash" + std::to_string(++counter) + "\\";
  {
    testing::TLocalTables setup(&fs, dir);
    EXPECT_EQ(setup.Create("words", 5, {{"Word", 1, 24}, {"Id", 9, 1}}), 0);
    TBmxTable* words = setup.Open("words", kExclusive);
    EXPECT_EQ(words->CreateIndex("ByWord", "Word", false, 0, nullptr), 1);
    EXPECT_EQ(setup.Create("docs", 5, {{"Title", 1, 60}}), 0);
    TBmxTable* docs = setup.Open("docs", kExclusive);
    for (const char16_t* title : {u"alpha beta", u"beta gamma", u"gamma delta alpha", u"omega"})
      EXPECT_GE(setup.AddRow(*docs, {title}), 0);
    EXPECT_EQ(docs->CreateFullTextIndex("Text", "Title", "words", nullptr), 0);
  }
  // The countdown starts after the setup session has been closed, so its writes are not counted
  // and stop 0 falls into the writer's session.
  fs.WritesLeft = stop;
  {
    testing::TLocalTables writer(&fs, dir);
    // Opening can already fail on the dead file system, so docs may be null and both branches
    // below ask for it. Results of the changes are not checked, since failing is expected.
    TBmxTable* docs = writer.Open("docs", kExclusive);
    // Once its file system is dead every operation fails; whatever still
    // raises is, for this writer, one more way to die.
    try {
      if (docs && rebuild) {
        // The index made anew over the records: the fill of an empty tree.
        docs->RefreshFullTextIndex(1, nullptr);
      } else if (docs) {
        // The four changes take the record count from 4 through 5 and 6, keep it at the change of
        // record 2 and end at 5.
        writer.AddRow(*docs, {u"zeta alpha"});
        writer.AddRow(*docs, {u"delta omega beta"});
        writer.SetRow(*docs, 2, {u"zeta"});
        std::vector<uint8_t> record(std::size_t(docs->GetRecordSize()), 0);
        if (docs->WaitWrite() >= 0) {
          docs->DeleteRecord(record, 1);
          docs->EndWrite();
        }
      }
    } catch (const EBmxEngine&) {
      // An exception is accepted from a dead file system alone; one raised while writes still
      // succeed fails the test.
      EXPECT_TRUE(fs.Dead);
    }
  }
  // Read after the writer's session has ended, so a death during its closing writes counts too.
  died = fs.Dead;
  // The file system works again without a limit, with the files just as the dead writer left them.
  fs.Dead = false;
  fs.WritesLeft = -1;
  testing::TLocalTables next(&fs, dir);
  TBmxTable* docs = next.Open("docs", kExclusive);
  EXPECT_NE(docs, nullptr) << "write " << stop << ": " << next.Services().GetLastErrorMsg();
  // The -1 also fails the caller's check for at least 4 records.
  if (!docs) return -1;
  ExpectIndexAgrees(next, *docs, stop);
  return docs->GetRecordCount();
}

TEST(FulltextCrash, AWriterDyingAtAnyWriteLeavesIndexAndRecordsAgreeing) {
  // Records changed one by one, and the index made anew over them.
  for (const bool rebuild : {false, true}) {
    bool died = false;
    // The first run goes through undisturbed and sets the mark: 4 + 2 - 1 = 5 records after the
    // changes, and still 4 after a rebuild, which touches no record.
    ASSERT_EQ(RunUntil(-1, died, rebuild), rebuild ? 4 : 5);
    ASSERT_FALSE(died);
    // Each round lets the writer get one write further. The first round in which it survives has
    // passed its last write, so every point of dying has been tried.
    for (int32_t stop = 0;; ++stop) {
      const int32_t count = RunUntil(stop, died, rebuild);
      // The count starts at 4 and passes through 5 and 6 before the deletion, so no moment of the
      // sequence has fewer than 4 records.
      EXPECT_GE(count, 4) << "write " << stop << (rebuild ? " of the rebuild" : "");
      if (!died) break;
      // Ends the loop with a failure if the writer still dies after this many rounds.
      ASSERT_LT(stop, 3000);
    }
  }
}

}  // namespace
}  // namespace brenmox
