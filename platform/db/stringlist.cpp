/*
 * Keeps strings and their object pointers in one vector, which sorted mode holds in Compare order
 * so that Find can bisect it. A single change checks its arguments, then runs Changing, alters the
 * vector and runs Changed. Bulk operations wrap such changes in BeginUpdate and EndUpdate, so
 * listeners get one pair of events for the lot. Strings read from text or from another list enter
 * through AddObject, so the sort order and duplicates policy of this list apply to them.
 */
#include "platform/db/stringlist.h"

#include <algorithm>

#include "platform/db/dberrors.h"
#include "platform/text.h"

namespace platform {

int32_t TStringList::Compare(std::string_view a, std::string_view b) const {
  if (FCaseSensitive) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes; with a signed char, characters above 127 would sort before the
    // ASCII ones.
    auto x = static_cast<uint8_t>(AnsiUpperChar(a[i]));
    auto y = static_cast<uint8_t>(AnsiUpperChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // The common part is equal, so the shorter string comes first: "ab" before "abc".
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

void TStringList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
}

void TStringList::Changing() {
  // Inside an update the outermost BeginUpdate has already run the event.
  if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

const std::string& TStringList::Get(int32_t Index) const {
  CheckIndex(Index);
  return FItems[static_cast<size_t>(Index)].Text;
}

void TStringList::Put(int32_t Index, const std::string& S) {
  // A new text might belong at another place, which would break the order Find relies on.
  // PutObject needs no such check because objects take no part in the order.
  if (FSorted) throw EListError(SSortedListError);
  CheckIndex(Index);
  Changing();
  FItems[static_cast<size_t>(Index)].Text = S;
  Changed();
}

TObject* TStringList::Objects(int32_t Index) const {
  CheckIndex(Index);
  return FItems[static_cast<size_t>(Index)].Object;
}

void TStringList::PutObject(int32_t Index, TObject* Object) {
  CheckIndex(Index);
  Changing();
  FItems[static_cast<size_t>(Index)].Object = Object;
  Changed();
}

int32_t TStringList::Add(const std::string& S) { return AddObject(S, nullptr); }

int32_t TStringList::AddObject(const std::string& S, TObject* Object) {
  int32_t index = Count();
  if (FSorted) {
    // Find replaces the end index with the sorted place. Under dupAccept a new string therefore
    // lands before its equals.
    if (Find(S, index)) {
      // Leaves before anything changes: no event runs and the Object passed in is not stored.
      if (FDuplicates == dupIgnore) return index;
      if (FDuplicates == dupError) throw EListError(SDuplicateString);
    }
  }
  InsertItem(index, S, Object);
  return index;
}

void TStringList::Insert(int32_t Index, const std::string& S) { InsertObject(Index, S, nullptr); }

void TStringList::InsertObject(int32_t Index, const std::string& S, TObject* Object) {
  if (FSorted) throw EListError(SSortedListError);
  // Index may equal Count(), which appends.
  if (Index < 0 || Index > Count()) throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
  InsertItem(Index, S, Object);
}

void TStringList::InsertItem(int32_t Index, const std::string& S, TObject* Object) {
  Changing();
  FItems.insert(FItems.begin() + Index, Item{S, Object});
  Changed();
}

void TStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  Changing();
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list runs no events.
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  Changed();
}

void TStringList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  std::swap(FItems[static_cast<size_t>(Index1)], FItems[static_cast<size_t>(Index2)]);
  Changed();
}

void TStringList::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  if (FSorted) throw EListError(SSortedListError);
  Changing();
  Item item = std::move(FItems[static_cast<size_t>(CurIndex)]);
  FItems.erase(FItems.begin() + CurIndex);
  // NewIndex counts after the removal: moving 0 to 2 in A B C D leaves B C D, then gives B C A D.
  FItems.insert(FItems.begin() + NewIndex, std::move(item));
  Changed();
}

void TStringList::AddStrings(const TStringList& Strings) {
  BeginUpdate();
  try {
    for (const Item& item : Strings.FItems) AddObject(item.Text, item.Object);
  } catch (...) {
    // Without this the update count would stay raised and the change events would stay silent.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int32_t TStringList::IndexOf(std::string_view S) const {
  if (FSorted) {
    int32_t index = 0;
    return Find(S, index) ? index : -1;
  }
  for (int32_t i = 0; i < Count(); ++i)
    if (Compare(FItems[static_cast<size_t>(i)].Text, S) == 0) return i;
  return -1;
}

bool TStringList::Find(std::string_view S, int32_t& Index) const {
  // The first of equal strings, so that dupIgnore finds the one there.
  int32_t lo = 0, hi = Count();
  // Items before lo are less than S and items from hi on are not. For "b" in a, b, b, c: mid 2
  // sets hi to 2, mid 1 sets hi to 1, mid 0 sets lo to 1, the first "b". The list must already be
  // in Compare order.
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (Compare(FItems[static_cast<size_t>(mid)].Text, S) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  Index = lo;
  return lo < Count() && Compare(FItems[static_cast<size_t>(lo)].Text, S) == 0;
}

void TStringList::Sort() {
  Changing();
  // Stable, so strings that compare equal, such as "A" and "a" when case is ignored, keep their
  // relative order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.Text, b.Text) < 0; });
  Changed();
}

void TStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Sorted before the flag is set, since the flag promises the order to Find's callers. Duplicates
  // already present stay; the policy is tested only when a string is added.
  if (Value) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  // Set before sorting because Compare reads it.
  FCaseSensitive = Value;
  if (FSorted) Sort();
}

std::string TStringList::Text() const {
  std::string out;
  for (const Item& item : FItems) {
    out += item.Text;
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(std::string_view Value) {
  BeginUpdate();
  try {
    Clear();
    size_t i = 0;
    while (i < Value.size()) {
      size_t start = i;
      while (i < Value.size() && Value[i] != '\r' && Value[i] != '\n') ++i;
      Add(std::string(Value.substr(start, i - start)));
      // CR and LF together count as one break, while two CRs enclose an empty line: "a\r\rb" gives
      // "a", "" and "b".
      if (i < Value.size() && Value[i] == '\r') ++i;
      if (i < Value.size() && Value[i] == '\n') ++i;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStringList::JoinDelimited(char delimiter, char quote) const {
  std::string out;
  for (size_t k = 0; k < FItems.size(); ++k) {
    const std::string& s = FItems[k].Text;
    // An empty string is quoted because a list holding only that string would otherwise read back
    // as no items. The cast keeps characters above 127 from counting as blanks.
    bool needsQuotes = s.empty() || std::any_of(s.begin(), s.end(), [&](char c) {
                         return static_cast<uint8_t>(c) <= ' ' || c == quote || c == delimiter;
                       });
    if (k > 0) out += delimiter;
    if (!needsQuotes) {
      out += s;
      continue;
    }
    out += quote;
    for (char c : s) {
      out += c;
      if (c == quote) out += quote;
    }
    out += quote;
  }
  return out;
}

void TStringList::SplitDelimited(std::string_view value, char delimiter, char quote) {
  auto blank = [](char c) { return static_cast<uint8_t>(c) <= ' '; };
  BeginUpdate();
  try {
    Clear();
    size_t i = 0;
    while (i < value.size() && blank(value[i])) ++i;
    // With the default settings, a, "b,c" d, gives four items: a, then b,c, then d, then an empty
    // one for the final delimiter.
    while (i < value.size()) {
      std::string item;
      if (value[i] == quote) {
        ++i;
        while (i < value.size()) {
          if (value[i] == quote) {
            // A doubled quote adds one quote and the item goes on; a single one closes it. Without
            // a closing quote the item runs to the end of the text.
            if (i + 1 < value.size() && value[i + 1] == quote) {
              item += quote;
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          item += value[i++];
        }
      } else {
        while (i < value.size() && value[i] != delimiter && (StrictDelimiter || !blank(value[i]))) item += value[i++];
      }
      Add(item);
      while (i < value.size() && blank(value[i]) && value[i] != delimiter) ++i;
      // The blank skipping stops at the delimiter, which may itself be a blank: with a tab as
      // delimiter, two tabs in a row enclose an empty item.
      if (i < value.size() && value[i] == delimiter) {
        ++i;
        if (i == value.size()) Add(std::string());
        while (i < value.size() && blank(value[i]) && value[i] != delimiter) ++i;
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStringList::DelimitedText() const { return JoinDelimited(Delimiter, QuoteChar); }
void TStringList::SetDelimitedText(std::string_view Value) { SplitDelimited(Value, Delimiter, QuoteChar); }
std::string TStringList::CommaText() const { return JoinDelimited(',', '"'); }
void TStringList::SetCommaText(std::string_view Value) { SplitDelimited(Value, ',', '"'); }

std::string TStringList::Names(int32_t Index) const {
  const std::string& s = Get(Index);
  // The first separator splits the string, so "a=b=c" has the name "a" and the value "b=c".
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int32_t Index) const {
  const std::string& s = Get(Index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

int32_t TStringList::IndexOfName(std::string_view Name) const {
  // Linear even on a sorted list, because whole strings are ordered rather than names: "a-b=1"
  // sorts before "a=1".
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& s = FItems[static_cast<size_t>(i)].Text;
    size_t p = s.find(NameValueSeparator);
    if (p != std::string::npos && Compare(std::string_view(s).substr(0, p), Name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(std::string_view Name) const {
  int32_t i = IndexOfName(Name);
  // A missing name and an empty value both answer an empty string; IndexOfName tells them apart.
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view Name, std::string_view Value) {
  int32_t i = IndexOfName(Name);
  // Built before the list changes, so Name and Value may point into one of its own strings.
  std::string pair = std::string(Name) + NameValueSeparator + std::string(Value);
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(pair);
  } else if (FSorted) {
    // A sorted list cannot replace in place: the pair may belong elsewhere.
    BeginUpdate();
    Delete(i);
    Add(pair);
    EndUpdate();
  } else {
    Put(i, pair);
  }
}

void TStringList::BeginUpdate() {
  if (FUpdateCount == 0 && OnChanging) OnChanging(this);
  ++FUpdateCount;
}

void TStringList::EndUpdate() {
  // An unmatched call is ignored; a count below zero would silence the events.
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && OnChange) OnChange(this);
}

void TStringList::Assign(TPersistent* Source) {
  auto* other = dynamic_cast<TStringList*>(Source);
  if (other == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Clear would empty the source before it was copied.
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    // AddStrings nests its own update, so the count goes to 2 and back and listeners still get one
    // OnChange.
    AddStrings(*other);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

bool TStringList::Equals(const TStringList& Other) const {
  if (Count() != Other.Count()) return false;
  // Texts must match exactly, whatever CaseSensitive says; objects are not compared.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Text != Other.FItems[i].Text) return false;
  return true;
}

}  // namespace platform
