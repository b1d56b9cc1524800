// Full-text search texts: their parser and the condition classes that
// evaluate them against one full-text index.

#include <algorithm>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/tables/bmxftindex.h"
#include "brenmox/tables/bmxftresult.h"

namespace brenmox {

namespace {

// A comma joins terms with and, a plus or a slash joins words with or, and a minus excludes the
// word after it.
bool IsOperator(char16_t c) { return c == u',' || c == u'+' || c == u'/' || c == u'-'; }

}  // namespace

// --- Parser ---------------------------------------------------------------------------------------

void TBmxFullTextSearchConditionParser::SetSearchConditionText(std::u16string_view text) {
  Text.assign(text);
  // Position counts from 1, so the current character is Text[Position - 1]. The first token is
  // read at once because the parse methods expect Token to be filled when they start.
  Position = 1;
  ReadNextToken();
}

void TBmxFullTextSearchConditionParser::ReadNextToken() {
  const std::size_t n = Text.size();
  while (Position <= n && IsFulltextSeparator(Text[Position - 1]) && !IsOperator(Text[Position - 1])) ++Position;
  if (Position > n) {
    Token.clear();
    return;
  }
  const char16_t c = Text[Position - 1];
  if (IsOperator(c)) {
    // The slash becomes a plus here, so ParseTerm has only one or operator to check.
    Token = c == u'/' ? u"+" : std::u16string(1, c);
    ++Position;
    return;
  }
  const std::size_t start = Position;
  while (Position <= n && !IsFulltextSeparator(Text[Position - 1])) ++Position;
  Token = Text.substr(start - 1, Position - start);
}

// Reads one term and leaves Token on the first token after it. For "cat/dog,-fish" the first call
// takes cat and dog into an or list and stops at the comma; the second makes an excluded atom of
// fish. An exclusion covers one word and cannot be part of an or list.
std::unique_ptr<TBmxFullTextTerm> TBmxFullTextSearchConditionParser::ParseTerm() {
  if (Token == u"-") {
    ReadNextToken();
    auto atom = std::make_unique<TBmxFullTextAtom>(true, Token);
    ReadNextToken();
    return atom;
  }
  auto list = std::make_unique<TBmxFullTextOrList>();
  if (Token == u"+") ReadNextToken();
  list->AddWord(Token);
  ReadNextToken();
  while (Token == u"+") {
    ReadNextToken();
    list->AddWord(Token);
    ReadNextToken();
  }
  return list;
}

std::unique_ptr<TBmxFullTextSearchCondition> TBmxFullTextSearchConditionParser::ParseSearchCondition() {
  auto condition = std::make_unique<TBmxFullTextSearchCondition>();
  condition->AddTerm(ParseTerm());
  while (true) {
    // The comma is optional: words with only a blank between them become terms of their own, so
    // "cat dog" means the same as "cat,dog". A comma at the end adds no term.
    if (Token == u",") ReadNextToken();
    if (Token.empty()) break;
    condition->AddTerm(ParseTerm());
  }
  return condition;
}

// --- Atom --------------------------------------------------------------------------------------------

void TBmxFullTextAtom::CalcIndexInfo() { Current = {0, WordId, 0}; }

// Looks the pattern up on first use and keeps the word numbers, as one pattern may match several
// words. WordIdsKnown is a separate flag because an empty list is a valid answer that must not
// cause a new lookup.
const std::vector<int32_t>& TBmxFullTextAtom::MatchingWords() {
  if (!WordIdsKnown) {
    WordIds = Index ? Index->FindWords(Pattern) : std::vector<int32_t>();
    WordIdsKnown = true;
  }
  return WordIds;
}

void TBmxFullTextAtom::Reset() {
  const std::vector<int32_t>& ids = MatchingWords();
  WordPos = 0;
  WordId = ids.empty() ? 0 : ids[0];
  CalcIndexInfo();
  Ahead.clear();
  AheadPos = 0;
  Started = false;
  // With no matching word WordId is 0, and FindNext then ends at once without walking the index.
  Exhausted = WordId < 1;
}

// Goes through the entries of one matching word after the other, so a record that holds two of the
// matching words comes up twice.
bool TBmxFullTextAtom::FindNext() {
  // Entries are read ahead a batch at a time, each batch one walk of the
  // tree from the entry the last one ended at.
  constexpr std::size_t kBatch = 256;
  while (!Exhausted) {
    if (AheadPos < Ahead.size()) {
      Current = Ahead[AheadPos++];
      return true;
    }
    // A batch that was not filled means the walk ran out of entries of this word. For 300 entries
    // the batches are 256 and 44, and the short second one leads on to the next word; for exactly
    // 256 a further walk finds nothing and falls through to it.
    const bool wordEnded = Started && Ahead.size() < kBatch;
    Ahead.clear();
    AheadPos = 0;
    if (!wordEnded) {
      const int32_t id = WordId;
      Index->WalkEntries(Current, Started, [&](const TBmxFulltextEntry& entry) {
        if (entry.WordId != id) return false;
        Ahead.push_back(entry);
        return Ahead.size() < kBatch;
      });
      Started = true;
      if (!Ahead.empty()) continue;
    }
    const std::vector<int32_t>& ids = MatchingWords();
    if (++WordPos >= ids.size()) {
      Exhausted = true;
      return false;
    }
    WordId = ids[WordPos];
    CalcIndexInfo();
    Started = false;
  }
  return false;
}

bool TBmxFullTextAtom::TestRecord(int32_t recordNo) {
  // The record's entry of each matching word is looked up directly rather
  // than walking every hit of the word.
  bool found = false;
  if (Index) {
    for (const int32_t id : MatchingWords()) {
      TBmxFulltextEntry entry;
      found = Index->FindEntry({recordNo, id, 0}, entry) && entry.WordId == id && entry.RecordNo == recordNo;
      if (found) break;
    }
  }
  return Excluded ? !found : found;
}

// Collects all hits of the atom in one go and leaves the position of FindNext alone. An excluded
// atom starts from all records and takes out those with a matching word: of 4 records with the
// word in 2, it leaves 1, 3 and 4.
void TBmxFullTextAtom::Evaluate(TBmxFulltextResult& result) {
  if (Excluded) {
    result.Fill();
  } else {
    result.Clear();
  }
  if (!Index) return;
  for (const int32_t id : MatchingWords()) {
    Index->WalkEntries({0, id, 0}, false, [&](const TBmxFulltextEntry& entry) {
      if (entry.WordId != id) return false;
      if (Excluded) {
        result.RemoveReference(entry.RecordNo);
      } else {
        result.AppendReference(entry.RecordNo);
      }
      return true;
    });
  }
}

// --- OR list -------------------------------------------------------------------------------------------

void TBmxFullTextOrList::AddWord(std::u16string_view word) {
  Atoms.push_back(std::make_unique<TBmxFullTextAtom>(false, word));
}

int32_t TBmxFullTextOrList::GetRecordNo() { return CurrentAtom < Atoms.size() ? Atoms[CurrentAtom]->GetRecordNo() : 0; }

int16_t TBmxFullTextOrList::GetRank() { return CurrentAtom < Atoms.size() ? Atoms[CurrentAtom]->GetRank() : 1; }

void TBmxFullTextOrList::Prepare(TBmxFulltextIndex* index) {
  for (auto& atom : Atoms) atom->Prepare(index);
}

void TBmxFullTextOrList::Unprepare() {
  for (auto& atom : Atoms) atom->Unprepare();
}

bool TBmxFullTextOrList::TestRecord(int32_t recordNo) {
  return std::any_of(Atoms.begin(), Atoms.end(), [&](auto& atom) { return atom->TestRecord(recordNo); });
}

void TBmxFullTextOrList::Reset() {
  for (auto& atom : Atoms) atom->Reset();
  CurrentAtom = 0;
}

// The atoms are read one after the other, so the records come word by word, not sorted by number
// over the whole list, and one with several of the words is repeated.
bool TBmxFullTextOrList::FindNext() {
  while (CurrentAtom < Atoms.size()) {
    if (Atoms[CurrentAtom]->FindNext()) return true;
    ++CurrentAtom;
  }
  return false;
}

void TBmxFullTextOrList::Evaluate(TBmxFulltextResult& result) {
  if (Atoms.empty()) {
    result.Clear();
    return;
  }
  Atoms[0]->Evaluate(result);
  for (std::size_t i = 1; i < Atoms.size(); ++i) {
    // Each further atom needs a result of its own because an atom's Evaluate first clears or fills
    // what it is given.
    TBmxFulltextResult other(result.GetName(), result.GetSearchText(), result.GetMaxRecordCount());
    Atoms[i]->Evaluate(other);
    result.OrFTResult(other);
  }
}

// --- Condition ---------------------------------------------------------------------------------------------

void TBmxFullTextSearchCondition::AddTerm(std::unique_ptr<TBmxFullTextTerm> term) { Terms.push_back(std::move(term)); }

void TBmxFullTextSearchCondition::Prepare(TBmxFulltextIndex* index) {
  for (auto& term : Terms) term->Prepare(index);
}

void TBmxFullTextSearchCondition::Unprepare() {
  for (auto& term : Terms) term->Unprepare();
}

void TBmxFullTextSearchCondition::Reset(int32_t recordCount) {
  // An excluded word's own iteration yields the records that contain it,
  // so it cannot drive: the first term that is not one does, and without
  // one every record is tested.
  Driver = nullptr;
  for (auto& term : Terms) {
    if (!term->GetExcluded()) {
      Driver = term.get();
      break;
    }
  }
  RecordCount = recordCount;
  WalkRecord = 0;
  if (Driver) Driver->Reset();
}

bool TBmxFullTextSearchCondition::FindNext() {
  if (Driver) {
    while (Driver->FindNext()) {
      const int32_t r = Driver->GetRecordNo();
      bool all = true;
      for (auto& term : Terms) {
        // The driver is left out because r comes from it; the other terms, excluded ones too, are
        // asked about this one record.
        if (term.get() != Driver && !term->TestRecord(r)) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  }
  while (WalkRecord < RecordCount) {
    ++WalkRecord;
    if (TestRecord(WalkRecord)) return true;
  }
  return false;
}

int32_t TBmxFullTextSearchCondition::GetRecordNo() { return Driver ? Driver->GetRecordNo() : WalkRecord; }

bool TBmxFullTextSearchCondition::TestRecord(int32_t recordNo) {
  return std::all_of(Terms.begin(), Terms.end(), [&](auto& term) { return term->TestRecord(recordNo); });
}

int16_t TBmxFullTextSearchCondition::GetRank() {
  if (Terms.empty()) return 0;
  int32_t sum = 0;
  for (auto& term : Terms) sum += term->GetRank();
  return int16_t(int16_t(sum) / int32_t(Terms.size()));
}

// Computes the whole hit set at once instead of record by record through Reset and FindNext. The
// terms are joined with and, so each further one can only take hits away.
void TBmxFullTextSearchCondition::Evaluate(TBmxFulltextResult& result) {
  if (Terms.empty()) {
    result.Clear();
    return;
  }
  Terms[0]->Evaluate(result);
  for (std::size_t i = 1; i < Terms.size(); ++i) {
    TBmxFulltextResult other(result.GetName(), result.GetSearchText(), result.GetMaxRecordCount());
    Terms[i]->Evaluate(other);
    result.AndFTResult(other);
  }
}

}  // namespace brenmox
