// Parses arbitrary texts as full-text search texts of both schemes. Any
// text parses into a condition of at least one term; a classic search
// answers its hit count or one of its two syntax errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "brenmox/foundation/bmxbitarray.h"
#include "brenmox/tables/bmxftindex.h"
#include "brenmox/tables/bmxfulltext.h"

namespace {

// Every word is linked to the record of its length.
class TWords : public brenmox::IBmxClassicWords {
public:
  void ForEachWord(std::u16string_view, std::u16string_view pattern,
                   const std::function<void(int32_t)>& visit) override {
    visit(int32_t(pattern.size()));
  }
  void ForEachLink(int32_t wordId, const std::function<void(int32_t, int16_t)>& visit) override {
    visit(wordId, int16_t(wordId));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenmox;
  if (size > 4096) return 0;
  std::u16string text;
  // Two bytes a character, with the odd byte as an 8-bit character: both
  // the wide separators and the 8-bit ones come up.
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
  if (size % 2) text.push_back(char16_t(data[size - 1]));
  TBmxFullTextSearchConditionParser parser;
  parser.SetSearchConditionText(text);
  const auto condition = parser.ParseSearchCondition();
  if (!condition || condition->GetTerms().empty()) std::abort();
  if (condition->GetTerms().size() > text.size() + 1) std::abort();
  for (const auto& term : condition->GetTerms()) {
    term->Prepare(nullptr);
    term->Reset();
    if (term->FindNext()) std::abort();  // no index, no hits
    term->Unprepare();
  }
  TWords words;
  brenmox::TBmxClassicSearchOptions options;
  options.ExtraWordCharacters = u"_0123456789";
  if (!text.empty() && text[0] % 3 == 0) options.SetOperators(u"&|!");
  options.WeightFilter = int16_t(size % 4);
  brenmox::TBmxBitArray bits(40, false);
  const int32_t r = brenmox::EvaluateClassicSearch(text, options, words, bits);
  if (r != brenmox::BmxFtMissingBracket && r != brenmox::BmxFtTextAfterSearch && (r < 0 || r != bits.nBits()))
    std::abort();
  return 0;
}
