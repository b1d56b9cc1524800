#pragma once
// Helpers of the SQL tests and the fuzz target: parsing whole texts, and a
// description of a statement tree that names every field of every node, so
// that two trees can be compared without trusting their SQL text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/sql/bmxsqlparser.h"

namespace brenmox::bmxsql::testing {

std::u16string U(std::string_view utf8);
std::string Utf8(std::u16string_view text);

struct TParseOptions {
  bool PositionalParameters = false;
  bool LocalDecimalSeparator = false;
};

// Every statement of the text; raises the parser's exceptions.
std::vector<std::unique_ptr<TBmxSqlCommand>> ParseAll(std::u16string_view text, TParseOptions options = {});

// The statements' SQL texts joined by "; ".
std::u16string SqlTextOf(const std::vector<std::unique_ptr<TBmxSqlCommand>>& commands);

std::string Describe(const TBmxSqlCommand& command);
std::string Describe(const TBmxExpression& expression);
std::string Describe(const TBmxSearchCondition& condition);
std::string Describe(const std::vector<std::unique_ptr<TBmxSqlCommand>>& commands);

// Parses the text, writes its SQL text, parses that again: empty when the
// second tree equals the first, else what differs.
std::string RoundTripDifference(std::u16string_view text, TParseOptions options = {});

}  // namespace brenmox::bmxsql::testing
