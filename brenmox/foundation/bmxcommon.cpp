/*
 * Holds the small shared pieces of the engine: location parsing, pending blob lists, comma text,
 * the fixed byte image of a key, and the candidate and foreign key definitions with their list.
 * Key definitions keep their column names as string vectors and turn them into comma text or wide
 * text on request. ToCommaText and FromCommaText are the pair that the key specs, the clones and
 * the foreign keys' own column lists go through, so a change to the quoting on one side must be
 * matched on the other.
 */
#include "brenmox/foundation/bmxcommon.h"

#include <algorithm>

#include "platform/text.h"

namespace brenmox {

bool IsServerLocation(std::string_view location) { return location.find('@') != std::string_view::npos; }

std::string ExtractServer(std::string_view location) {
  // The split is at the first "@", as in ExtractDatabase, so "sales@host" gives "host" here and
  // "sales" there. Without an "@" the server is empty and the database is the whole text.
  const size_t at = location.find('@');
  return at == std::string_view::npos ? std::string() : std::string(location.substr(at + 1));
}

std::string ExtractDatabase(std::string_view location) {
  return std::string(location.substr(0, location.find('@')));
}

void ClearBlobDataList(TBmxBlobDataList& list) {
  for (TBmxBlobData& d : list) {
    d.ColumnNo = 0;
    d.Content.clear();
    d.WideContent.clear();
  }
}

bool IsBlobDataListEmpty(const TBmxBlobDataList& list) {
  // An entry counts as used by its column number alone; its contents are not looked at. A list
  // that went through ClearBlobDataList therefore counts as empty although it still has its
  // entries.
  return std::none_of(list.begin(), list.end(), [](const TBmxBlobData& d) { return d.ColumnNo > 0; });
}

const TBmxRltnIdxSet& AllRltnIdxSet() {
  // Built once, on the first call, and shared by reference afterwards. Bits 0 and 255 stay clear
  // because the loop runs from 1 to 254.
  static const TBmxRltnIdxSet set = [] {
    TBmxRltnIdxSet s;
    for (int i = 1; i <= 254; ++i) s.set(size_t(i));
    return s;
  }();
  return set;
}

std::array<uint8_t, BmxKeySpecSize> BmxKeySpecToBytes(const TBmxKeySpec& spec) {
  // The array starts out zeroed, and that supplies the terminators: a name of 45 characters is cut
  // to 40 and fills bytes 1 to 40, leaving byte 41 zero, and columns of 255 characters fill 42 to
  // 296, leaving 297 zero.
  std::array<uint8_t, BmxKeySpecSize> b{};
  b[0] = spec.Primary ? 1 : 0;
  const size_t nameLen = std::min<size_t>(spec.Name.size(), 40);
  std::copy_n(spec.Name.begin(), nameLen, b.begin() + 1);
  const size_t colLen = std::min<size_t>(spec.Columns.size(), 255);
  std::copy_n(spec.Columns.begin(), colLen, b.begin() + 42);
  return b;
}

TBmxKeySpec BmxKeySpecFromBytes(const std::array<uint8_t, BmxKeySpecSize>& b) {
  // Stops at the first zero byte or after max bytes, so a field without a terminator does not run
  // into the next one.
  auto text = [&](size_t from, size_t max) {
    std::string s;
    for (size_t i = from; i < from + max && b[i] != 0; ++i) s.push_back(char(b[i]));
    return s;
  };
  TBmxKeySpec spec;
  spec.Primary = b[0] != 0;
  spec.Name = text(1, 40);
  spec.Columns = text(42, 255);
  return spec;
}

std::string ToCommaText(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    const bool quote = item.find_first_of(" ,\"") != std::string::npos ||
                       std::any_of(item.begin(), item.end(), [](char c) { return uint8_t(c) < 32; });
    if (!quote) {
      out += item;
      continue;
    }
    // An item such as a"b becomes "a""b": the quotes around it protect blanks and commas, and the
    // doubled inner quote is what FromCommaText folds back into one.
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> FromCommaText(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t i = 0;
  // Each pass takes one item and then its comma. A trailing comma therefore yields a last empty
  // item: "a," gives "a" and "", because the loop comes round once more with i at the end of the
  // text.
  while (true) {
    std::string item;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      // Anything between the closing quote and the comma belongs to the item.
      while (i < text.size() && text[i] != ',') item += text[i++];
    } else {
      while (i < text.size() && text[i] != ',') item += text[i++];
    }
    items.push_back(std::move(item));
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return items;
}

namespace {

std::string Cut255(std::string_view s) { return std::string(s.substr(0, 255)); }

std::string WithoutDollar(const std::string& name) {
  return !name.empty() && name[0] == '$' ? name.substr(1) : name;
}

std::u16string JoinWithoutDollar(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ',';
    joined += WithoutDollar(names[i]);
  }
  return platform::AnsiToWide(joined);
}

// Bounds-checked access behind the column name getters; a negative index or one past the end
// raises EListError instead of reading outside the vector.
const std::string& At(const std::vector<std::string>& v, int32_t index) {
  if (index < 0 || size_t(index) >= v.size()) throw EListError(index);
  return v[size_t(index)];
}

}  // namespace

TBmxNamedDef::TBmxNamedDef(std::string_view name) : Name(Cut255(name)) {}

void TBmxNamedDef::SetName(std::string_view name) { Name = Cut255(name); }

// Ownership leaves the unique_ptr here and passes to the list as a raw pointer.
int32_t TBmxNamedDefs::Add(std::unique_ptr<TBmxNamedDef> def) { return TMrvObjectList::Add(def.release()); }

int32_t TBmxNamedDefs::FindByName(std::string_view name) const {
  // The wanted name is folded once before the scan and each stored name as it is compared. The
  // first match wins if two definitions differ only in letter case.
  const std::string wanted = platform::AnsiUpperCase(name);
  for (int32_t i = 0; i < GetCount(); ++i)
    if (platform::AnsiUpperCase(GetNamedDef(i)->GetName()) == wanted) return i;
  return -1;
}

void TBmxNamedDefs::DeleteByName(std::string_view name) {
  const int32_t index = FindByName(name);
  if (index >= 0) Delete(index);
}

TBmxNamedDef* TBmxNamedDefs::GetNamedDef(int32_t index) const {
  // The cast is unchecked, so the list must hold nothing but TBmxNamedDef objects.
  return static_cast<TBmxNamedDef*>(GetItem(index));
}

TBmxCandidateKeyDef::TBmxCandidateKeyDef(std::string_view name, std::string_view columnNames, bool primary)
    : TBmxNamedDef(name), Primary(primary) {
  ColumnNamesFromString(columnNames);
}

TBmxCandidateKeyDef::TBmxCandidateKeyDef(std::string_view name, std::u16string_view columnNames, bool primary)
    : TBmxCandidateKeyDef(name, std::string_view(platform::WideToAnsi(columnNames)), primary) {}

void TBmxCandidateKeyDef::ColumnNamesFromString(std::string_view text) {
  // The position counts from 1 and is moved on by each call. Names are appended to those already
  // there, so a second call adds to the key instead of replacing its columns.
  int32_t pos = 1;
  std::string part;
  while (ExtractPartialStringL(text, ',', '\0', pos, part)) {
    if (!part.empty() && part[0] == '$') part.erase(0, 1);
    // The last character is taken to be the closing brace: "${Order No}" loses its "$" above and
    // then both ends, leaving "Order No". A lone "{" gives an empty name, which the size test
    // keeps from underflowing.
    if (!part.empty() && part[0] == '{') part = part.size() >= 2 ? part.substr(1, part.size() - 2) : std::string();
    ColumnNames.push_back(part);
  }
}

const std::string& TBmxCandidateKeyDef::GetColumnName(int32_t index) const { return At(ColumnNames, index); }

std::u16string TBmxCandidateKeyDef::GetColumnNamesStr() const { return JoinWithoutDollar(ColumnNames); }

// Writes the "${name}" form, which ColumnNamesFromString takes apart again; the level 4 table
// header stores this text.
std::string TBmxCandidateKeyDef::GetColumnNamesBmx() const {
  std::string out;
  for (size_t i = 0; i < ColumnNames.size(); ++i) {
    if (i > 0) out += ',';
    out += "${" + ColumnNames[i] + "}";
  }
  return out;
}

void TBmxCandidateKeyDef::GetKeySpec(TBmxKeySpec& spec) const {
  spec.Primary = Primary;
  spec.Name = GetName().substr(0, 40);
  // The cut is made on the finished comma text, so a long column list can end in the middle of a
  // name.
  spec.Columns = ToCommaText(ColumnNames).substr(0, 255);
}

std::unique_ptr<TBmxNamedDef> TBmxCandidateKeyDef::Clone() const {
  // The copy is made with an empty column text and gets its names afterwards, so that they are not
  // passed through the "$" and brace stripping a second time.
  auto copy = std::make_unique<TBmxCandidateKeyDef>(GetName(), std::string_view(), Primary);
  copy->ColumnNames = FromCommaText(ToCommaText(ColumnNames));
  return copy;
}

namespace {
std::vector<std::string> DollarNames(std::u16string_view wide) {
  std::vector<std::string> names = FromCommaText(platform::WideToAnsi(wide));
  // The "$" goes in after the comma text is split, so it stands before the bare name and not
  // before a quote character.
  for (std::string& n : names) n.insert(0, 1, '$');
  return names;
}
}  // namespace

TBmxForeignKeyDef::TBmxForeignKeyDef(std::string_view name, std::string_view columns, std::string_view parentTable,
                                     std::string_view parentColumns, TBmxReferentialAction updateAction,
                                     TBmxReferentialAction deleteAction)
    : TBmxNamedDef(name),
      ColumnNames(FromCommaText(columns)),
      ParentTableName(parentTable),
      ParentColumnNames(FromCommaText(parentColumns)),
      UpdateAction(updateAction),
      DeleteAction(deleteAction) {}

TBmxForeignKeyDef::TBmxForeignKeyDef(std::string_view name, std::u16string_view columns,
                                     std::string_view parentTable, std::u16string_view parentColumns,
                                     TBmxReferentialAction updateAction, TBmxReferentialAction deleteAction)
    : TBmxNamedDef(name),
      ColumnNames(DollarNames(columns)),
      ParentTableName(parentTable),
      ParentColumnNames(DollarNames(parentColumns)),
      UpdateAction(updateAction),
      DeleteAction(deleteAction) {}

const std::string& TBmxForeignKeyDef::GetColumnName(int32_t index) const { return At(ColumnNames, index); }
const std::string& TBmxForeignKeyDef::GetParentColumnName(int32_t index) const {
  return At(ParentColumnNames, index);
}
std::u16string TBmxForeignKeyDef::GetColumnNamesStr() const { return JoinWithoutDollar(ColumnNames); }
std::u16string TBmxForeignKeyDef::GetParentColumnNamesStr() const { return JoinWithoutDollar(ParentColumnNames); }

std::unique_ptr<TBmxNamedDef> TBmxForeignKeyDef::Clone() const {
  // The narrow constructor is chosen on purpose through string_view: the wide one would put
  // another "$" before names that already have theirs.
  return std::make_unique<TBmxForeignKeyDef>(GetName(), std::string_view(GetColumnNamesBmx()), ParentTableName,
                                             std::string_view(GetParentColumnNamesBmx()), UpdateAction,
                                             DeleteAction);
}

}  // namespace brenmox
