#pragma once
// Date format patterns such as "DD.MM.YYYY HH24:NN": a pattern becomes a list
// of tokens, which then format a platform date-time as text or read one back.
// The SQL layer also asks a pattern for the longest text it can produce and
// whether it describes a date, a time or both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

enum TDateFormatType : uint8_t {
  dfYYYY, dfYY, dfYEAR, dfQ, dfMONTH, dfMON, dfMM, dfM, dfRM, dfDDD, dfDD,
  dfDAY, dfDY, dfDW, dfD, dfHH12, dfHH24, dfHH, dfH12, dfH24, dfH, dfNN, dfN,
  dfSS, dfS, dfAMPM, dfText,
};

// The pattern words, in the order of TDateFormatType.
extern const char* const DateFormatReservedWords[26];
// The length of the longest pattern word.
int DateFormatReservedWordsMaxLength();

struct TDateFormatToken {
  TDateFormatType Type;
  std::string Text;  // the pattern characters, or the literal text
};

class TDateFormater {
public:
  explicit TDateFormater(std::string_view Format);

  // Appends the tokens of Format. Quotes (single or double) enclose literal
  // text; elsewhere the longest pattern word wins, in any case.
  void ParseDateFormat(std::string_view Format);
  static TDateFormatType GetReservedWord(std::string_view Text);

  std::string ToString(double DateTime) const;
  // Reads a date-time by the pattern. Fields the pattern lacks stay 0; a
  // date without year, month or day is 1899-12-30. Raises 30129 for a bad
  // AM/PM word and EVldConvertError for a field that is not a number or an
  // impossible date or time.
  double ToDate(std::string_view Text) const;
  int32_t GetStringMaxSize() const;
  // aftDate, aftTime or aftDateTime.
  TVldAdvancedFieldType GetDataType() const;
  std::string DebugGetTotenList() const;

  const std::vector<TDateFormatToken>& GetTokens() const { return Tokens; }

private:
  std::vector<TDateFormatToken> Tokens;
};

}  // namespace valdrin
