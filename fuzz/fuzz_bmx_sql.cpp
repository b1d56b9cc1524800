// Feeds arbitrary texts to the SQL parser. The first byte picks the
// options (positional parameters, the local decimal separator), the rest
// is the text in Windows-1252. A text must parse or raise the parser's
// error, never crash or hang; every text it accepts must give SQL text
// that parses back to the same tree; optimizing the trees and writing their
// native texts must end in text or the engine's error. The same text is
// also read as a cursor filter (one search condition), with the same
// demands.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/sql/tests/bmxsqltestsupport.h"
#include "platform/text.h"

using namespace brenmox;
using namespace brenmox::bmxsql;

namespace {

struct TNativeVisitor : TBmxSyntaxNodeVisitor {
  bool PerformOperation(TObject* node) override {
    try {
      if (auto* c = dynamic_cast<bmxsql::TBmxSearchCondition*>(node)) c->GetBmxExpression();
      if (auto* e = dynamic_cast<TBmxExpression*>(node)) e->GetBmxExpression();
    } catch (const EBmxEngine&) {
    }
    return true;
  }
};

std::unique_ptr<bmxsql::TBmxSearchCondition> ParseFilter(std::u16string_view text, const testing::TParseOptions& options) {
  bmxsql::TSqlParser parser;
  parser.PositionalParameters = options.PositionalParameters;
  parser.LocalDecimalSeparator = options.LocalDecimalSeparator;
  parser.SetText(text);
  auto condition = parser.ParseSearchCondition(nullptr);
  parser.ParseEnd();
  return condition;
}

void CheckFilter(std::u16string_view text, const testing::TParseOptions& options) {
  std::unique_ptr<bmxsql::TBmxSearchCondition> condition;
  try {
    condition = ParseFilter(text, options);
  } catch (const ESqlParser&) {
    return;
  }
  const std::u16string sql = condition->GetSqlExpression();
  std::unique_ptr<bmxsql::TBmxSearchCondition> again;
  try {
    again = ParseFilter(sql, options);
  } catch (const ESqlParser& e) {
    std::fprintf(stderr, "filter SQL text does not parse: %s\n  %s\n", testing::Utf8(sql).c_str(), e.what());
    __builtin_trap();
  }
  if (testing::Describe(*condition) != testing::Describe(*again)) {
    std::fprintf(stderr, "filter trees differ for SQL text %s\n", testing::Utf8(sql).c_str());
    __builtin_trap();
  }
  condition->Optimize();
  try {
    (void)condition->GetBmxExpression();
  } catch (const EBmxEngine&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  testing::TParseOptions options;
  options.PositionalParameters = (data[0] & 1) != 0;
  options.LocalDecimalSeparator = (data[0] & 2) != 0;
  const std::u16string text =
      platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  CheckFilter(text, options);
  std::vector<std::unique_ptr<TBmxSqlCommand>> commands;
  try {
    commands = testing::ParseAll(text, options);
  } catch (const ESqlParser&) {
    return 0;
  }
  const std::string difference = testing::RoundTripDifference(text, options);
  if (!difference.empty()) {
    std::fprintf(stderr, "round trip: %s\n", difference.c_str());
    __builtin_trap();
  }
  for (auto& command : commands) {
    command->Optimize();
    (void)command->GetSqlExpression();
    TNativeVisitor visitor;
    command->TraverseDepthFirst(visitor);
  }
  return 0;
}
