// Feeds arbitrary text to the parsers of the data-access classes: SQL
// parameter markers, statement tables and orders, comma and line texts,
// GUID, date and time texts. None may crash, and each must keep its
// promises on any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/db/dbconvert.h"
#include "platform/db/fielddefs.h"
#include "platform/db/guid.h"
#include "platform/db/params.h"
#include "platform/db/stringlist.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Every marker becomes one "?" and nothing else changes length but the
  // markers.
  platform::TParams params;
  const std::string parsed = params.ParseSQL(text, true);
  Check(parsed.size() <= text.size());
  platform::TParams again;
  Check(again.ParseSQL(parsed, true) == parsed && again.Count() == 0);

  platform::GetTableNameFromSQL(text);
  platform::GetIndexForOrderBy(text, nullptr);

  // A list reads back what it writes.
  platform::TStringList list;
  list.SetCommaText(text);
  platform::TStringList back;
  back.SetCommaText(list.CommaText());
  Check(back.Equals(list));
  list.SetText(text);
  list.Values(text);

  platform::TGUID guid;
  if (platform::TryStringToGUID(text, guid)) Check(platform::StringToGUID(platform::GUIDToString(guid)) == guid);

  platform::TDateTime value = 0;
  platform::TryStrToDate(text, value);
  platform::TryStrToTime(text, value);
  if (platform::TryStrToDateTime(text, value)) platform::DateTimeToStr(value);
  platform::SplitFieldNames(text);
  return 0;
}
