// Feeds arbitrary text to the components' parsers of texts read from
// records and definitions: list items with both quote kinds, relation
// texts and field specifications. None may crash, and each must keep its
// promises on any input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brenmox/access/bmxdbcommon.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The items, joined by their commas again, give back the text (a final
  // comma starts no item); the position only moves forward.
  std::vector<std::string> items;
  int32_t position = 1;
  std::string item;
  while (position <= static_cast<int32_t>(text.size())) {
    const int32_t before = position;
    const bool some = brenmox::NextListItem(text, position, item);
    Check(some == !item.empty());
    Check(position > before);
    items.push_back(item);
  }
  Check(!brenmox::NextListItem(text, position, item) && item.empty());
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + items[i];
  Check(joined == text || joined + "," == text);

  // Relation items are the non-empty parts between slashes.
  size_t total = 0;
  for (const std::string& part : brenmox::SplitRelationText(text)) {
    Check(!part.empty() && part.find('/') == std::string::npos);
    total += part.size();
  }
  Check(total <= text.size());

  std::string spec;
  brenmox::ConvertFieldSpec(text, spec);
  std::string path;
  brenmox::GetTableFileName("/db", text, path);
  return 0;
}
