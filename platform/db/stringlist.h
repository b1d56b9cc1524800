#pragma once
// A list of 8-bit strings, each with an optional object pointer (not
// owned): the toolkit's string list with its comma text, name=value pairs,
// sorted mode with a duplicates policy, and change events bracketed by
// BeginUpdate / EndUpdate.
//
// Comparisons (IndexOf, sorting, names) ignore case unless CaseSensitive is
// set; case folding is the fixed Windows-1252 table, so the order never
// depends on the machine. Indexes outside the list raise EListError
// "List index out of bounds (%d)".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/classes.h"

namespace platform {

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList : public TPersistent {
public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const std::string& Get(int32_t Index) const;
  const std::string& operator[](int32_t Index) const { return Get(Index); }
  void Put(int32_t Index, const std::string& S);
  TObject* Objects(int32_t Index) const;
  void PutObject(int32_t Index, TObject* Object);

  // Sorted: the string goes to its place (dupIgnore answers the index of
  // the equal string already there, dupError raises "String list does not
  // allow duplicates"). Answers the index.
  int32_t Add(const std::string& S);
  int32_t AddObject(const std::string& S, TObject* Object);
  // Refused on a sorted list ("Operation not allowed on sorted list").
  void Insert(int32_t Index, const std::string& S);
  void InsertObject(int32_t Index, const std::string& S, TObject* Object);
  void Delete(int32_t Index);
  void Clear();
  void Exchange(int32_t Index1, int32_t Index2);
  void Move(int32_t CurIndex, int32_t NewIndex);
  void AddStrings(const TStringList& Strings);
  int32_t IndexOf(std::string_view S) const;
  // Binary search of a sorted list: true when found; Index is the place of
  // S or where it would go.
  bool Find(std::string_view S, int32_t& Index) const;
  void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);

  // Lines, each ending in CR LF. Setting splits at CR LF, CR or LF; a last
  // line without a line break counts.
  std::string Text() const;
  void SetText(std::string_view Value);

  // The strings separated by Delimiter. A string that is empty or holds a
  // blank, a control character, the quote character or the delimiter is
  // quoted, the quote character inside doubled. Reading: items are
  // separated by the delimiter and, unless StrictDelimiter, by blanks;
  // blanks around items are skipped; a quoted item runs to its closing
  // quote (a doubled quote inside is one quote); a delimiter at the very
  // end adds an empty item.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view Value);
  // DelimitedText with ',' and '"' whatever Delimiter and QuoteChar are.
  std::string CommaText() const;
  void SetCommaText(std::string_view Value);
  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;

  // name=value pairs. A string without the separator has an empty name and
  // value. Setting an empty value deletes the pair.
  char NameValueSeparator = '=';
  std::string Names(int32_t Index) const;
  std::string ValueFromIndex(int32_t Index) const;
  std::string Values(std::string_view Name) const;
  void SetValue(std::string_view Name, std::string_view Value);
  int32_t IndexOfName(std::string_view Name) const;

  // OnChanging runs before a change and OnChange after it; between
  // BeginUpdate and EndUpdate neither runs for single changes: the
  // outermost BeginUpdate runs OnChanging and the matching EndUpdate
  // OnChange.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

  // From another string list: strings and objects (the sorting and
  // comparison settings stay).
  void Assign(TPersistent* Source) override;
  bool Equals(const TStringList& Other) const;

private:
  struct Item {
    std::string Text;
    TObject* Object = nullptr;
  };
  int32_t Compare(std::string_view a, std::string_view b) const;
  void CheckIndex(int32_t Index) const;
  void Changing();
  void Changed();
  void InsertItem(int32_t Index, const std::string& S, TObject* Object);
  std::string JoinDelimited(char delimiter, char quote) const;
  void SplitDelimited(std::string_view value, char delimiter, char quote);

  std::vector<Item> FItems;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  int32_t FUpdateCount = 0;
};

using TStrings = TStringList;

}  // namespace platform
