/*
 * Holds query parameters with their typed values, replaces named parameters in SQL text by
 * question marks, and draws simple facts from SQL without a full parser. Typed setters pass
 * through SetTypedValue, which sets type, value and bound flag together, while getters convert the
 * stored variant on each call. ParseSQL scans characters and fills the list through FindParam and
 * CreateParam. GetTableNameFromSQL and GetIndexForOrderBy work on a token list instead, where
 * quoted names and string literals cannot be mistaken for keywords.
 */
#include "platform/db/params.h"

#include <cctype>

#include "platform/db/dataset.h"
#include "platform/db/dbconvert.h"
#include "platform/db/dberrors.h"
#include "platform/db/fielddefs.h"
#include "platform/db/fields.h"
#include "platform/text.h"

namespace platform {

// --- TParam ---------------------------------------------------------------------------------------

void TParam::SetValue(const Variant& Value) {
  // A type is derived only while none is set; a type chosen earlier stays even if the new value is
  // of another kind.
  if (DataType == ftUnknown) {
    switch (Value.VarType()) {
      case varShortInt:
      case varByte:
      case varSmallint:
      case varWord:
      case varInteger: DataType = ftInteger; break;
      // Unsigned 32-bit values can exceed the range of ftInteger, so they get the 64-bit type.
      case varLongWord:
      case varInt64: DataType = ftLargeint; break;
      case varSingle:
      case varDouble: DataType = ftFloat; break;
      case varCurrency: DataType = ftCurrency; break;
      case varDate: DataType = ftDateTime; break;
      case varBoolean: DataType = ftBoolean; break;
      case varString: DataType = ftString; break;
      case varOleStr: DataType = ftWideString; break;
      // Null, empty and array values say nothing usable about the type, which stays ftUnknown; the
      // parameter still becomes bound.
      default: break;
    }
  }
  FValue = Value;
  Bound = true;
}

// Only the value goes; the type and the bound flag stay as they were.
void TParam::Clear() { FValue = Variant::Null(); }

// Unlike SetValue, this overwrites a type set earlier.
void TParam::SetTypedValue(TFieldType Type, Variant Value) {
  DataType = Type;
  FValue = std::move(Value);
  Bound = true;
}

std::string TParam::AsString() const { return VarToStr(FValue); }
void TParam::SetAsString(const std::string& Value) { SetTypedValue(ftString, Variant::FromString(Value)); }
std::u16string TParam::AsWideString() const { return VarToWideStr(FValue); }
void TParam::SetAsWideString(const std::u16string& Value) { SetTypedValue(ftWideString, Variant(Value)); }

int32_t TParam::AsInteger() const {
  // Converts through 64 bits first, so that a value outside the 32-bit range raises an error and
  // is not cut off: 2147483648 is refused.
  int64_t v = VarToInt64(FValue);
  if (v < INT32_MIN || v > INT32_MAX)
    throw EConvertError(FormatText(SInvalidVarCast, {VarTypeName(FValue.VarType()), "Integer"}));
  return static_cast<int32_t>(v);
}

void TParam::SetAsInteger(int32_t Value) { SetTypedValue(ftInteger, Variant(Value)); }

int16_t TParam::AsSmallInt() const {
  int64_t v = VarToInt64(FValue);
  if (v < INT16_MIN || v > INT16_MAX)
    throw EConvertError(FormatText(SInvalidVarCast, {VarTypeName(FValue.VarType()), "Smallint"}));
  return static_cast<int16_t>(v);
}

void TParam::SetAsSmallInt(int16_t Value) { SetTypedValue(ftSmallint, Variant(Value)); }
int64_t TParam::AsLargeInt() const { return VarToInt64(FValue); }
void TParam::SetAsLargeInt(int64_t Value) { SetTypedValue(ftLargeint, Variant(Value)); }
double TParam::AsFloat() const { return VarToDouble(FValue); }
void TParam::SetAsFloat(double Value) { SetTypedValue(ftFloat, Variant(Value)); }
double TParam::AsCurrency() const { return VarToDouble(FValue); }

void TParam::SetAsCurrency(double Value) {
  int64_t scaled = 0;
  // The scaled amount is checked before anything is stored, so a failed conversion leaves the
  // parameter unchanged.
  if (!RoundToInt64(Value * CurrencyScale, scaled))
    throw EConvertError(FormatText(SInvalidVarCast, {"Double", "Currency"}));
  SetTypedValue(ftCurrency, Variant::FromCurrency(scaled));
}

bool TParam::AsBoolean() const { return VarToBoolean(FValue); }
void TParam::SetAsBoolean(bool Value) { SetTypedValue(ftBoolean, Variant(Value)); }
TDateTime TParam::AsDateTime() const { return VarToDateTime(FValue); }
void TParam::SetAsDateTime(TDateTime Value) { SetTypedValue(ftDateTime, Variant::FromDate(Value)); }
// Date, time and date-time setters differ only in the field type; the value is passed on without
// trimming its date or time part.
void TParam::SetAsDate(TDateTime Value) { SetTypedValue(ftDate, Variant::FromDate(Value)); }
void TParam::SetAsTime(TDateTime Value) { SetTypedValue(ftTime, Variant::FromDate(Value)); }

void TParam::SetAsSQLTimeStamp(const TSQLTimeStamp& Value) {
  SetTypedValue(ftTimeStamp, Variant::FromDate(SQLTimeStampToDateTime(Value)));
}

std::string TParam::AsBlob() const { return VarToStr(FValue); }
void TParam::SetAsBlob(const std::string& Value) { SetTypedValue(ftBlob, Variant::FromString(Value)); }
void TParam::SetAsMemo(const std::string& Value) { SetTypedValue(ftMemo, Variant::FromString(Value)); }

// Takes type and value from the field, and the name only if the parameter has none yet. A null
// pointer changes nothing.
void TParam::AssignField(TField* Field) {
  if (Field == nullptr) return;
  // An auto-increment column's value is a plain integer when passed as a parameter.
  TFieldType type = Field->DataType() == ftAutoInc ? ftInteger : Field->DataType();
  if (Name.empty()) Name = Field->FieldName();
  SetTypedValue(type, Field->IsNull() ? Variant::Null() : Field->Value());
}

// Takes only the type from the field; the value comes from the caller and the name is left alone.
void TParam::AssignFieldValue(TField* Field, const Variant& Value) {
  if (Field == nullptr) return;
  SetTypedValue(Field->DataType() == ftAutoInc ? ftInteger : Field->DataType(), Value);
}

// Copies from another parameter or from a field; other sources go to the base class. The members
// are copied directly and not through SetValue, so an unbound source gives an unbound copy.
void TParam::Assign(TPersistent* Source) {
  if (auto* other = dynamic_cast<TParam*>(Source)) {
    Name = other->Name;
    DataType = other->DataType;
    ParamType = other->ParamType;
    Bound = other->Bound;
    FValue = other->FValue;
    return;
  }
  if (auto* field = dynamic_cast<TField*>(Source)) {
    AssignField(field);
    return;
  }
  TCollectionItem::Assign(Source);
}

// --- TParams ---------------------------------------------------------------------------------------

TParam* TParams::CreateParam(TFieldType FieldType, const std::string& ParamName, TParamType ParamType) {
  // Adds without looking for an existing parameter of that name. With duplicates, FindParam
  // returns the first one, so callers that need unique names must search first, as ParseSQL does.
  auto* p = static_cast<TParam*>(Add());
  p->Name = ParamName;
  p->DataType = FieldType;
  p->ParamType = ParamType;
  return p;
}

TParam* TParams::FindParam(const std::string& Value) const {
  // Names match regardless of case, and both sides are converted with the same function. The
  // search is linear, with one conversion per parameter visited.
  std::string wanted = AnsiUpperCase(Value);
  for (int32_t i = 0; i < Count(); ++i)
    if (AnsiUpperCase(Items(i)->Name) == wanted) return Items(i);
  return nullptr;
}

TParam* TParams::ParamByName(const std::string& Value) const {
  TParam* p = FindParam(Value);
  if (p == nullptr) {
    // An owner that is not a component gives a null pointer here, and the error is then reported
    // without one.
    auto* component = dynamic_cast<TComponent*>(Owner());
    DatabaseErrorFmt(SParameterNotFound, {Value}, component);
  }
  return p;
}

// Matches by name, not by position. Parameters without a counterpart on the other side are left as
// they are, and none are added or removed. A match takes over type, direction and bound flag as
// well as the value.
void TParams::AssignValues(const TParams& Value) {
  for (int32_t i = 0; i < Value.Count(); ++i) {
    TParam* mine = FindParam(Value.Items(i)->Name);
    if (mine != nullptr) mine->Assign(Value.Items(i));
  }
}

// Compares position by position, so the same parameters in another order are unequal. Names must
// agree in case here, unlike in FindParam.
bool TParams::IsEqual(const TParams& Value) const {
  if (Count() != Value.Count()) return false;
  for (int32_t i = 0; i < Count(); ++i) {
    const TParam* a = Items(i);
    const TParam* b = Value.Items(i);
    if (a->Name != b->Name || a->DataType != b->DataType || a->ParamType != b->ParamType || a->Bound != b->Bound ||
        !(a->Value() == b->Value()))
      return false;
  }
  return true;
}

namespace {

bool IsNameChar(char c) {
  // Bytes from 0x80 up count as name characters, which keeps multi-byte UTF-8 letters whole. The
  // cast is needed because char may be signed.
  auto u = static_cast<uint8_t>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// Position after the quoted section that starts at i (the quote at i), a
// doubled quote inside being part of it; the text's end when unclosed.
size_t SkipQuoted(const std::string& s, size_t i, std::string* content) {
  char q = s[i++];
  while (i < s.size()) {
    if (s[i] == q) {
      // A doubled quote adds one quote to the content and the section goes on: 'it''s' yields
      // it's.
      if (i + 1 < s.size() && s[i + 1] == q) {
        if (content) *content += q;
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (content) *content += s[i];
    ++i;
  }
  return i;
}

}  // namespace

// Returns the text with each named parameter replaced by a question mark. With DoCreate, "a = :x
// or b = :X" gives "a = ? or b = ?" and a single parameter x, since the lookup ignores case.
// Parameters already in the list are kept, and new ones are input parameters of unknown type.
std::string TParams::ParseSQL(const std::string& SQL, bool DoCreate) {
  std::string out;
  out.reserve(SQL.size());
  size_t i = 0;
  while (i < SQL.size()) {
    char c = SQL[i];
    // Quoted sections are copied unchanged, so a colon inside a literal such as '10:30' starts no
    // parameter.
    if (c == '\'' || c == '"') {
      size_t end = SkipQuoted(SQL, i, nullptr);
      out.append(SQL, i, end - i);
      i = end;
      continue;
    }
    if (c != ':') {
      out += c;
      ++i;
      continue;
    }
    // A double colon, as in the cast "v::int", is copied whole; taken singly, its second colon
    // would turn int into a parameter.
    if (i + 1 < SQL.size() && SQL[i + 1] == ':') {
      out += "::";
      i += 2;
      continue;
    }
    std::string name;
    size_t end = i + 1;
    if (end < SQL.size() && (SQL[end] == '"' || SQL[end] == '\'')) {
      // A quoted name may hold characters that would end a plain one, such as spaces; the quotes
      // are not part of the name.
      end = SkipQuoted(SQL, end, &name);
    } else {
      while (end < SQL.size() && IsNameChar(SQL[end])) name += SQL[end++];
    }
    if (name.empty()) {
      // A colon without a name is text, and so is an empty quoted name.
      out.append(SQL, i, end - i);
      // end is at least i + 1, so the loop moves on even for a lone colon.
      i = end;
      continue;
    }
    out += '?';
    if (DoCreate && FindParam(name) == nullptr) CreateParam(ftUnknown, name, ptInput);
    i = end;
  }
  return out;
}

// --- SQL text helpers ----------------------------------------------------------------------------------

namespace {

// The words and punctuation of an SQL text outside quotes; a quoted name
// is one word without its quotes (Quoted set).
struct Token {
  std::string Text;
  bool Quoted = false;
};

std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as blanks.
    if (static_cast<uint8_t>(c) <= ' ') {
      ++i;
    } else if (c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = s.find(close, i + 1);
      // An unclosed name takes the rest of the text; i then lands past the end, which stops the
      // loop.
      if (end == std::string::npos) end = s.size();
      tokens.push_back({s.substr(i + 1, end - i - 1), true});
      i = end + 1;
    } else if (c == '\'') {
      size_t end = SkipQuoted(s, i, nullptr);
      // A literal shrinks to one marker token, so words and commas inside it cannot influence the
      // callers.
      tokens.push_back({"'", false});
      i = end;
    } else if (IsNameChar(c) || c == '.') {
      size_t end = i;
      while (end < s.size() && (IsNameChar(s[end]) || s[end] == '.')) ++end;
      // Dots belong to the word, so an unquoted qualified name such as sales.orders is one token.
      tokens.push_back({s.substr(i, end - i), false});
      i = end;
    } else {
      tokens.push_back({std::string(1, c), false});
      ++i;
    }
  }
  return tokens;
}

// word must be given in upper case, as only the token is converted. A quoted name never matches,
// so a table called "order" is not read as a keyword.
bool IsWord(const Token& t, const char* word) { return !t.Quoted && AnsiUpperCase(t.Text) == word; }

std::string LastPart(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

// Returns the one table a statement works on, or an empty string if it finds none or more than
// one. An unquoted name keeps its qualifier, as in sales.orders.
std::string GetTableNameFromSQL(const std::string& SQL) {
  std::vector<Token> t = Tokenize(SQL);
  if (t.empty()) return std::string();
  size_t at = 0;
  if (IsWord(t[0], "SELECT") || IsWord(t[0], "DELETE")) {
    int depth = 0;
    for (at = 1; at < t.size(); ++at) {
      if (t[at].Text == "(" && !t[at].Quoted) ++depth;
      if (t[at].Text == ")" && !t[at].Quoted) --depth;
      // Only a FROM outside parentheses counts. In "SELECT (SELECT MAX(x) FROM b) FROM a" the
      // first FROM is met at depth 1 and skipped, so the result is a.
      if (depth == 0 && IsWord(t[at], "FROM")) break;
    }
    // Steps past FROM to the table. If no FROM was found, at ends up beyond the token count, which
    // the size check below catches.
    ++at;
  } else if (IsWord(t[0], "UPDATE")) {
    at = 1;
  } else if (IsWord(t[0], "INSERT") && t.size() > 1 && IsWord(t[1], "INTO")) {
    at = 2;
  } else {
    return std::string();
  }
  if (at >= t.size()) return std::string();
  const Token& table = t[at];
  // Punctuation here, such as the parenthesis of a subquery, is not a table name.
  if (!table.Quoted && !IsNameChar(table.Text[0])) return std::string();
  // A second table (a list or a join) means no single table.
  for (size_t k = at + 1; k < t.size(); ++k) {
    if (t[k].Quoted) continue;
    if (t[k].Text == "," || IsWord(t[k], "JOIN")) return std::string();
    // Commas after these words separate columns, conditions or values, not tables, so the scan
    // must stop first: "FROM a ORDER BY x, y" still has the single table a.
    if (IsWord(t[k], "WHERE") || IsWord(t[k], "ORDER") || IsWord(t[k], "GROUP") || IsWord(t[k], "SET") ||
        IsWord(t[k], "VALUES") || t[k].Text == "(" || t[k].Text == ";")
      break;
  }
  return table.Text;
}

// Turns the ORDER BY list into an index definition owned by the caller, or null if there is no
// usable list. "ORDER BY t.Name DESC, Id" gives the fields "Name;Id" and the descending fields
// "Name".
std::unique_ptr<TIndexDef> GetIndexForOrderBy(const std::string& SQL, TDataSet* DataSet) {
  std::vector<Token> t = Tokenize(SQL);
  size_t at = 0;
  for (; at + 1 < t.size(); ++at)
    if (IsWord(t[at], "ORDER") && IsWord(t[at + 1], "BY")) break;
  // Written as at + 1 because the size is unsigned: subtracting from it would wrap around for an
  // empty text.
  if (at + 1 >= t.size()) return nullptr;
  at += 2;
  std::string fields, desc;
  while (at < t.size()) {
    const Token& item = t[at];
    if (!item.Quoted && !IsNameChar(item.Text[0])) break;
    // The index needs the bare column name, so an unquoted t.Name loses its qualifier; a quoted
    // name is taken whole, since a dot in it is part of the name.
    std::string name = item.Quoted ? item.Text : LastPart(item.Text);
    int32_t position = 0;
    if (!item.Quoted && TryStrToInt(name, position) && DataSet != nullptr) {
      // Column numbers in SQL start at 1 and the field list at 0. A number outside the data set's
      // fields gives no index at all.
      if (position < 1 || position > DataSet->FieldCount()) return nullptr;
      name = DataSet->Fields().Fields(position - 1)->FieldName();
    }
    ++at;
    bool descending = false;
    if (at < t.size() && (IsWord(t[at], "ASC") || IsWord(t[at], "DESC"))) {
      descending = IsWord(t[at], "DESC");
      ++at;
    }
    if (!fields.empty()) fields += ';';
    fields += name;
    if (descending) {
      // Descending fields are listed a second time here, by the same name as in the full list.
      if (!desc.empty()) desc += ';';
      desc += name;
    }
    // Only a comma continues the list; another token, such as a closing parenthesis or LIMIT, ends
    // it.
    if (at < t.size() && t[at].Text == "," && !t[at].Quoted)
      ++at;
    else
      break;
  }
  if (fields.empty()) return nullptr;
  auto def = std::make_unique<TIndexDef>(nullptr);
  def->Fields = fields;
  def->DescFields = desc;
  return def;
}

}  // namespace platform
