// The core coder's code-to-text conversion, its error recording and the
// translation of index texts into index vectors.

#include <algorithm>
#include <charconv>
#include <cstring>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/expr/bmxtokens.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/bmxwords.h"
#include "brenmox/foundation/bmxdate.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/tables/bmxcolumndefs.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {


// --- Sort-order vectors -----------------------------------------------------------------------------

namespace {
// Byte offset at which an expression's text starts when the vector is seen as a run of 8-byte
// items. 16 / 8 = 2, so the text begins in the third item: its length byte first, then its
// characters. The item at index 0 stays free for the key's description.
constexpr size_t kDbVectorTextOffset = 16;
// Reads the vector as bytes without relying on the item's layout in memory: offset / 8 picks the
// item, offset % 8 the part of a field, low byte first. Offset 19 is item 2, remainder 3, so the
// high byte of its Column. The offset isn't checked against the vector's size.
uint8_t DbVectorByte(const TDbIndexVector& v, size_t offset) {
  const TDbIndexVectorItem& item = v[offset / 8];
  switch (offset % 8) {
    case 0: return uint8_t(item.RltnIdx);
    case 1: return uint8_t(item.RltnIdx >> 8);
    case 2: return uint8_t(item.Column);
    case 3: return uint8_t(item.Column >> 8);
    case 4: return uint8_t(item.Length);
    case 5: return uint8_t(item.Length >> 8);
    case 6: return item.DataType;
    default: return item.Reserved;
  }
}
// The counterpart of DbVectorByte. Both must use the same mapping or stored texts read back
// garbled. The 16-bit fields are changed one half at a time, so the mask has to keep the other
// half.
void SetDbVectorByte(TDbIndexVector& v, size_t offset, uint8_t b) {
  TDbIndexVectorItem& item = v[offset / 8];
  switch (offset % 8) {
    case 0: item.RltnIdx = uint16_t((item.RltnIdx & 0xFF00) | b); break;
    case 1: item.RltnIdx = uint16_t((item.RltnIdx & 0x00FF) | b << 8); break;
    case 2: item.Column = uint16_t((item.Column & 0xFF00) | b); break;
    case 3: item.Column = uint16_t((item.Column & 0x00FF) | b << 8); break;
    case 4: item.Length = uint16_t((item.Length & 0xFF00) | b); break;
    case 5: item.Length = uint16_t((item.Length & 0x00FF) | b << 8); break;
    case 6: item.DataType = b; break;
    default: item.Reserved = b; break;
  }
}
}  // namespace

// A vector that was zeroed and given no text has length byte 0 and yields an empty string. The
// result means something only for a vector whose first item is marked as an expression; for a
// column list the same bytes are the third column's data.
std::string GetDbIndexVectorText(const TDbIndexVector& vector) {
  const size_t length = DbVectorByte(vector, kDbVectorTextOffset);
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = char(DbVectorByte(vector, kDbVectorTextOffset + 1 + i));
  return text;
}

// The length has to fit one byte, so longer texts are cut at 255 characters. Bytes behind the text
// are left as they were, which is why callers clear the vector first. A text of 255 characters
// ends at offset 16 + 255 = 271, in item 33, so the vector needs 34 items for it.
void SetDbIndexVectorText(TDbIndexVector& vector, std::string_view text) {
  const size_t length = std::min<size_t>(text.size(), 255);
  SetDbVectorByte(vector, kDbVectorTextOffset, uint8_t(length));
  for (size_t i = 0; i < length; ++i) SetDbVectorByte(vector, kDbVectorTextOffset + 1 + i, uint8_t(text[i]));
}

// --- Reconvert --------------------------------------------------------------------------------------

namespace {

// Limit in bytes for the converted text and for the error position in it. Conversion starts no new
// word once the limit is reached, and Reconvert cuts what the last word added beyond it.
constexpr size_t kMaxText = 255;

// A real as text that reads back as the same number: the shortest digits in
// plain notation, always with a point.
std::string RealText(double x) {
  // Plain notation of a very large or very small double takes more than 300 characters, hence the
  // generous buffer. 3 comes out as "3" and gets ".0", so that it reads back as a real and not as
  // an integer. The digit test keeps ".0" off texts such as "inf".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  std::string s(buffer, result.ec == std::errc() ? result.ptr : buffer);
  if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos) s += ".0";
  return s;
}

std::string TypeText(int16_t kind) {
  switch (kind) {
    case 10: return "Bit";
    default: return GetTypeName(kind);
  }
}

// ReconvertWord puts a blank behind each named word; the words listed here stand between two
// operands and need one in front as well. The range test depends on the tags from tgFrom to tgIn
// being numbered without a gap.
bool IsBinaryWord(uint8_t tag) { return tag == tgOr || (tag >= tgFrom && tag <= tgIn) || tag == tgMod || tag == tgDiv; }

}  // namespace

// The state shared by nested ranges of one conversion: they append to the same Out and may set the
// same mark. All positions in Code count from 1, so the byte at position p is Code[p - 1].
struct TReconvertState {
  std::string_view Code;
  // The code position whose place in the text is wanted, usually where an error was met.
  int32_t Stop = 0;
  int32_t* ErrorPosition = nullptr;
  // True once ErrorPosition has been written, so that later words don't move it.
  bool Marked = false;
  std::string Out;
  // The class or OLE type answered by the last variable or member, 0 for none. It decides in which
  // class the number of a following member is looked up.
  int16_t CurrentType = 0;
  // How many statistic variables are being expanded inside one another.
  int32_t Depth = 0;
  bool Full() const { return Out.size() >= kMaxText; }
};

namespace {

// Joins up to eight bytes, lowest first: 34 12 (hex) gives 0x1234. It doesn't check the range, so
// callers test it with Has or by the length beforehand.
uint64_t LE(std::string_view code, int32_t pos, int32_t bytes) {
  uint64_t v = 0;
  for (int32_t i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(code[size_t(pos - 1 + i)])) << (8 * i);
  return v;
}

// Tells whether `bytes` bytes starting at position pos lie in the code. With 10 bytes, position 9
// has room for 2 but not for 3. Zero bytes at position 11 are accepted, which an empty string at
// the end of the code needs. The sum is made in 64 bits so that a large count can't overflow it.
bool Has(std::string_view code, int32_t pos, int64_t bytes) { return pos >= 1 && int64_t(pos) - 1 + bytes <= int64_t(code.size()); }

}  // namespace

// Appends the text of code[from, to) to the state's text.
static void ReconvertRange(TBmxCoreCoder& coder, TReconvertState& s, int32_t from, int32_t to);

// Works on a state of its own, so the outer text, current type and mark stay untouched. Marked
// starts as true because Stop refers to the outer code and has no meaning for positions in the
// name. The name must not be empty; one shorter than 3 bytes is returned as it is.
static std::string AggregateText(TBmxCoreCoder& coder, TReconvertState& s, const std::string& name) {
  // A statistic variable is named by its aggregate and argument code; show
  // it as the aggregate over the argument.
  TReconvertState inner;
  inner.Code = name;
  inner.Depth = s.Depth + 1;
  int32_t ignored = 0;
  inner.ErrorPosition = &ignored;
  inner.Marked = true;
  if (uint8_t(name[0]) == tgAggregate && name.size() >= 3) {
    std::string text = GetBmxFuncName(fgAggregate, uint8_t(name[1]));
    // The third byte is a number belonging to the aggregate and is shown if it isn't 0: 3 gives
    // "[3]" behind the name.
    if (uint8_t(name[2]) != 0) text += "[" + std::to_string(uint8_t(name[2])) + "]";
    // The argument's code starts at position 4, behind the tag and two bytes. The end is
    // exclusive, hence size + 1.
    ReconvertRange(coder, inner, 4, int32_t(name.size()) + 1);
    return text + "(" + inner.Out + ")";
  }
  if (uint8_t(name[0]) == tgUserAggregate && name.size() >= 3) {
    // Here the two bytes behind the tag are a class id, low byte first. The class may no longer be
    // registered, in which case a placeholder takes its name.
    const TEasyObjectClass* c = EasyObjectClasses().GetClass(int16_t(LE(name, 2, 2)));
    ReconvertRange(coder, inner, 4, int32_t(name.size()) + 1);
    return (c ? c->GetName() : std::string("<unknown class>")) + inner.Out;
  }
  return name;
}

static std::string ReconvertRelationName(TBmxRelationSlots* slots, uint8_t slot) {
  TBmxRelation* r = slots ? slots->GetRelation(slot) : nullptr;
  return r ? TBmxRelation::CalcStdTableName(r->GetFullName()) : std::string();
}

// Literals: numbers, strings, times and dates. False when the code ends
// inside one.
static bool ReconvertLiteral(TReconvertState& s, uint8_t tag, int32_t& p) {
  // On entry p stands just behind the tag, on success just behind the literal. When false is
  // returned p hasn't moved and ReconvertRange stops. The other helpers taking a tag and p keep to
  // the same rule.
  std::string_view code = s.Code;
  std::string& out = s.Out;
  switch (tag) {
    case tgReal: {
      if (!Has(code, p, 8)) return false;
      double x;
      // The eight bytes are joined into an integer first and then copied into the double, so the
      // result doesn't depend on the machine's byte order.
      const uint64_t bits = LE(code, p, 8);
      std::memcpy(&x, &bits, 8);
      out += RealText(x);
      p += 8;
      break;
    }
    case tgString: {
      if (!Has(code, p, 2)) return false;
      // The count is in UTF-16 units, not bytes: a string of 3 units takes 2 + 6 = 8 bytes behind
      // the tag. Both the count and the units are tested before reading.
      const uint16_t count = uint16_t(LE(code, p, 2));
      if (!Has(code, p + 2, 2 * int64_t(count))) return false;
      std::u16string text(count, u'\0');
      for (uint16_t i = 0; i < count; ++i) text[i] = char16_t(LE(code, p + 2 + 2 * i, 2));
      p += 2 + 2 * count;
      std::string ansi = platform::WideToAnsi(text);
      std::replace(ansi.begin(), ansi.end(), '\t', ' ');
      out += '\'';
      for (char c : ansi) {
        // A quote inside the string is doubled so that it doesn't end the literal: it's becomes
        // 'it''s'.
        out += c;
        if (c == '\'') out += c;
      }
      out += '\'';
      break;
    }
    case tgInt64:
    case tgInt16:
    case tgInt8: {
      // ExtractInteger starts at the tag, which tells it the width of the number, so the position
      // goes back by one. It leaves q behind the number.
      int32_t q = p - 1;
      int16_t error = 0;
      const int64_t n = ExtractInteger(code, q, error);
      if (error != 0) return false;
      out += std::to_string(n);
      p = q;
      break;
    }
    case tgTime:
      if (!Has(code, p, 8)) return false;
      out += BmxTicksToString(3, int64_t(LE(code, p, 8)));
      p += 8;
      break;
    case tgDate: {
      if (!Has(code, p, 4)) return false;
      const int32_t packed = int32_t(uint32_t(LE(code, p, 4)));
      // A negative packed date writes nothing, but its four bytes are still passed over, so the
      // words behind it are read correctly.
      if (packed >= 0) out += DatumToString(packed);
      p += 4;
      break;
    }
    case tgDateTime:
      if (!Has(code, p, 8)) return false;
      // The date-time is two 32-bit halves, each with its low byte first; they are read separately
      // and handed over in stored order.
      out += BmxTimeStampToString({int32_t(uint32_t(LE(code, p, 4))), int32_t(uint32_t(LE(code, p + 4, 4)))}, 3);
      p += 8;
      break;
    default: break;
  }
  return true;
}

// Tables, fields and link chains by their names. False when the code ends
// inside one.
static bool ReconvertTableName(TReconvertState& s, TBmxRelationSlots* slots, uint8_t tag, int32_t& p) {
  std::string_view code = s.Code;
  std::string& out = s.Out;
  switch (tag) {
    case tgTable: {
      if (!Has(code, p, 1)) return false;
      TBmxRelation* r = slots ? slots->GetRelation(uint8_t(code[size_t(p - 1)])) : nullptr;
      out += r ? r->GetName() : std::string("<unknown table>");
      ++p;
      break;
    }
    case tgName: {
      if (!Has(code, p, 1)) return false;
      const uint8_t n = uint8_t(code[size_t(p - 1)]);
      if (!Has(code, p + 1, n)) return false;
      out += "@";
      // p is the position of the length byte counted from 1, which as an index counted from 0 is
      // the first character: with the length at position 5, the name starts at index 5.
      out += code.substr(size_t(p), n);
      p += 1 + n;
      break;
    }
    case tgField: {
      if (!Has(code, p, 3)) return false;
      const uint8_t slot = uint8_t(code[size_t(p - 1)]);
      const uint16_t column = uint16_t(LE(code, p + 1, 2));
      p += 3;
      TBmxRelation* r = slots ? slots->GetRelation(slot) : nullptr;
      // Columns count from 1. The slot may be closed or hold another table by now, so the column
      // is tested against the current relation before its name is asked for.
      if (!r || column < 1 || column > r->GetColumnCount()) out += "<unknown field>";
      else out += "$" + ReconvertRelationName(slots, slot) + "." + r->GetFieldName(column);
      break;
    }
    case tgChain: {
      int32_t q = p - 1;
      TBmxChain chain;
      if (!ExtractDirectChain(code, q, chain)) return false;
      p = q;
      TBmxRelation* r = slots ? slots->GetRelation(chain.Steps[0].Slot) : nullptr;
      std::string text =
          "$" + (r ? ReconvertRelationName(slots, chain.Steps[0].Slot) : std::string("<unknown table>"));
      // The chain has Count links and therefore Count + 1 steps, the last being the field finally
      // reached; hence the inclusive end.
      for (int32_t k = 0; k <= chain.Count; ++k) {
        TBmxRelation* step = slots ? slots->GetRelation(chain.Steps[size_t(k)].Slot) : nullptr;
        const uint16_t column = chain.Steps[size_t(k)].Column;
        // A step over a relation table names no column of its own.
        if (k > 0 && step && k < chain.Count) {
          // For steps A.link, R.x, B.name, where A.link is of type bctRelation, the middle step is
          // left out and the text is "$A.link.name". The first and last steps are exempt from this
          // test. slots can be used unchecked because step was found through it.
          TBmxRelation* previous = slots->GetRelation(chain.Steps[size_t(k - 1)].Slot);
          const uint16_t link = chain.Steps[size_t(k - 1)].Column;
          if (previous && link >= 1 && link <= previous->GetColumnCount() &&
              previous->GetDataType(link) == bctRelation)
            continue;
        }
        text += ".";
        text += step && column >= 1 && column <= step->GetColumnCount() ? step->GetFieldName(column)
                                                                       : std::string("<unknown field>");
      }
      out += text;
      break;
    }
    default: break;
  }
  return true;
}

// Variables, members, casts, procedures and external and system calls by
// their names; the type they answer becomes the current one for the member
// that may follow. False when the code ends inside one.
static bool ReconvertMemberName(TBmxCoreCoder& coder, TReconvertState& s, uint8_t tag, int32_t& p) {
  std::string_view code = s.Code;
  std::string& out = s.Out;
  bmxvars::TBmxVariables* store = coder.GetVariables();
  switch (tag) {
    case tgVariable181:
    case tgArray:
    case tgVariable: {
      // An array carries one byte more than a plain variable. It isn't shown, but must be tested
      // and passed over along with the number.
      if (!Has(code, p, tag == tgArray ? 3 : 2)) return false;
      const uint16_t number = uint16_t(LE(code, p, 2));
      p += tag == tgArray ? 3 : 2;
      const bmxvars::TBmxVariable* v = store && store->IsValidVarNo(number) ? store->GetVariable(number) : nullptr;
      if (!v) {
        out += "<unknown Variable>";
        s.CurrentType = 0;
        break;
      }
      // A first byte equal to an aggregate tag marks the name as code rather than readable text.
      // Such code may refer to further statistic variables, so expansion stops at depth 8 and the
      // plain name is used from there on.
      if (!v->Name.empty() && (uint8_t(v->Name[0]) == tgAggregate || uint8_t(v->Name[0]) == tgUserAggregate) &&
          s.Depth < 8) {
        out += AggregateText(coder, s, v->Name);
      } else {
        int16_t type = 0;
        out += store->VarName(number, type);
      }
      // Only types that can have members are carried over. Any other type resets the current type
      // to 0, which makes a following member number count as a system function.
      s.CurrentType = IsClassType(v->DataType) || v->DataType == bvkOleObject ? v->DataType : int16_t(0);
      break;
    }
    case tgProperty:
    case tgMethod: {
      if (!Has(code, p, 2)) return false;
      const uint16_t number = uint16_t(LE(code, p, 2));
      p += 2;
      TMemberAttributes a;
      bool known = false;
      // The same number means different things by context: without a current type it is a system
      // function's number, with a class type it is a member of that class. The steps must
      // therefore run in code order, as each sets the type for the next.
      if (s.CurrentType == 0 && TBmxCoder::IsValidFunction(number)) {
        a = TBmxCoder::GetFunctionAttributes(number);
        known = true;
      } else if (IsClassType(s.CurrentType) && TBmxCoder::IsValidMember(EasyTypeToClassId(s.CurrentType), number)) {
        a = TBmxCoder::GetMemberAttributes(EasyTypeToClassId(s.CurrentType), number);
        known = true;
      }
      if (!known) {
        out += "<unknown member>";
        s.CurrentType = 0;
        break;
      }
      out += a.Name;
      // The signature's first entry holds the result type; an empty signature means no result and
      // ends the member chain.
      const int16_t result = a.Signature.empty() ? int16_t(0) : a.Signature[0].TypeCode;
      s.CurrentType = IsClassType(result) || result == bvkOleObject ? result : int16_t(0);
      break;
    }
    case tgOleMember: {
      if (!Has(code, p, 2)) return false;
      const uint16_t count = uint16_t(LE(code, p, 2));
      if (!Has(code, p + 2, 2 * int64_t(count))) return false;
      std::u16string name(count, u'\0');
      for (uint16_t i = 0; i < count; ++i) name[i] = char16_t(LE(code, p + 2 + 2 * i, 2));
      out += platform::WideToAnsi(name);
      p += 2 + 2 * count;
      break;
    }
    case tgCast: {
      if (!Has(code, p, 2)) return false;
      out += " as " + TypeText(int16_t(LE(code, p, 2)));
      p += 2;
      break;
    }
    case tgProcedure: {
      if (!Has(code, p, 2)) return false;
      const uint16_t number = uint16_t(LE(code, p, 2));
      p += 2;
      // Number 0 has no job name and is written as "Default ". Without a variable store a numbered
      // procedure leaves no text.
      if (number != 0) out += store ? store->JobName(number) : std::string();
      else out += "Default ";
      break;
    }
    case tgExternal: {
      if (!Has(code, p, 2)) return false;
      const uint16_t number = uint16_t(LE(code, p, 2));
      p += 2;
      TMemberAttributes a;
      out += coder.GetExtCallAttributes(int16_t(number), a) ? a.Name : std::string("<unknown external call>");
      break;
    }
    case tgSystemFunction: {
      if (!Has(code, p, 2)) return false;
      const uint16_t number = uint16_t(LE(code, p, 2));
      p += 2;
      const TMemberAttributes a = TBmxCoder::GetFunctionAttributes(number);
      out += a.Name.empty() ? std::string("<unknown member>") : a.Name;
      const int16_t result = a.Signature.empty() ? int16_t(0) : a.Signature[0].TypeCode;
      s.CurrentType = IsClassType(result) || result == bvkOleObject ? result : int16_t(0);
      break;
    }
    default: break;
  }
  return true;
}

// Words whose arguments are an area of their own (choices, loops, print and
// field lists, in-lists), reconverted in their brackets. False when the
// code ends inside one.
static bool ReconvertArea(TBmxCoreCoder& coder, TReconvertState& s, uint8_t tag, int32_t& p) {
  std::string_view code = s.Code;
  std::string& out = s.Out;
  switch (tag) {
    case tgChoice: {
      int32_t q = p;
      TChoiceTable table;
      if (!ExtractChoiceTable(code, q, table)) return false;
      out += "Choice(";
      // The end is exclusive and counts from 1, so the area's last byte is at index end - 2. Start
      // 5 and length 4 cover positions 5 to 8: end is 9 and index 7 is looked at.
      int32_t end = table.AreaStart + table.AreaLength;
      // The character-level compiler's closing byte 0 is no argument.
      if (end > table.AreaStart && code[size_t(end - 2)] == 0) --end;
      ReconvertRange(coder, s, table.AreaStart, end);
      s.Out += ")";
      p = q;
      break;
    }
    case tgNLoop: {
      out += "NLoop";
      // The area is optional: without it the word stands alone. It consists of its tag, a length
      // byte n and n bytes of code, so the content starts at p + 2 and the area ends before p + 2
      // + n.
      if (Has(code, p, 2) && uint8_t(code[size_t(p - 1)]) == tgNLoopArea) {
        const uint8_t n = uint8_t(code[size_t(p)]);
        if (!Has(code, p + 2, n)) return false;
        out += "(";
        ReconvertRange(coder, s, p + 2, p + 2 + n);
        s.Out += ")";
        p += 2 + n;
        // One 0 byte directly behind the area closes it and is no word of its own.
        if (Has(code, p, 1) && code[size_t(p - 1)] == 0) ++p;
      }
      break;
    }
    case tgPrint:
    case tgFields: {
      if (!Has(code, p, 1)) return false;
      const uint8_t n = uint8_t(code[size_t(p - 1)]);
      if (!Has(code, p + 1, n)) return false;
      out += GetBmxFuncName(0, tag) + "(";
      ReconvertRange(coder, s, p + 1, p + 1 + n);
      s.Out += ")";
      p += 1 + n;
      break;
    }
    case tgInList: {
      int32_t q = p - 1, start = 0, length = 0;
      if (!ExtractInList(code, q, start, length)) return false;
      // An error anywhere from the list's content up to its end is shown at the opening bracket.
      // The mark must be set before the bracket is written and before the nested range runs, which
      // would otherwise put it at an element.
      if (!s.Marked && s.Stop >= start && s.Stop < q) {
        *s.ErrorPosition = int32_t(std::min(out.size(), kMaxText));
        s.Marked = true;
      }
      out += "[";
      ReconvertRange(coder, s, start, start + length);
      s.Out += "]";
      p = q;
      break;
    }
    default: break;
  }
  return true;
}

// Words of the function groups, link aggregates and the remaining words by
// their names. False when the code ends inside one.
static bool ReconvertWord(TBmxCoreCoder& coder, TReconvertState& s, uint8_t tag, int32_t& p) {
  std::string_view code = s.Code;
  std::string& out = s.Out;
  if (tag >= tgFirstGroup && tag <= tgLastGroup) {
    if (!Has(code, p, 1)) return false;
    // Words of a group are two bytes, the group's tag and a code in the group. Both are consumed
    // even if no name is found, so the next word is read from the right place.
    const std::string name = GetBmxFuncName(tag, uint8_t(code[size_t(p - 1)]));
    ++p;
    if (!name.empty()) out += name + " ";
    return true;
  }
  if (IsLinkAggregateTag(tag)) {
    if (!Has(code, p, 33)) return false;
    // 33 fixed bytes follow the tag, and the last of them is the length n of the argument's code.
    // With n = 5 the word takes 38 bytes behind its tag. The other 32 bytes aren't shown.
    const uint8_t n = uint8_t(code[size_t(p + 31)]);
    if (!Has(code, p + 33, n)) return false;
    out += GetBmxFuncName(0, tag) + "(";
    ReconvertRange(coder, s, p + 33, p + 33 + n);
    s.Out += ")";
    p += 33 + n;
    return true;
  }
  const std::string name = GetBmxFuncName(0, tag);
  // A tag without a name leaves no trace in the text; conversion goes on with the next byte.
  if (name.empty()) return true;
  if (IsBinaryWord(tag)) out += " ";
  out += name + " ";
  return true;
}

static void ReconvertRange(TBmxCoreCoder& coder, TReconvertState& s, int32_t from, int32_t to) {
  // Lists, choices and aggregates call this function again for their content, so deep nesting
  // could use up the stack. In that case the range is left out and the text made so far stays.
  if (BmxStackLow()) return;
  std::string_view code = s.Code;
  // Limits the exclusive end to one behind the last byte, so that reading a tag stays inside the
  // code even if a stored length is too large. The start must be at least 1.
  to = std::min<int32_t>(to, int32_t(code.size()) + 1);
  TBmxEvalSession* session = coder.GetEvalSession();
  TBmxRelationSlots* slots = session ? session->GetSlots() : nullptr;
  int32_t p = from;
  while (p < to && !s.Full()) {
    // The mark goes to the first word that starts at or behind Stop. With words at positions 1 and
    // 4 and Stop 3, it is the text offset at which the word from position 4 begins.
    if (!s.Marked && p >= s.Stop) {
      *s.ErrorPosition = int32_t(std::min(s.Out.size(), kMaxText));
      s.Marked = true;
    }
    const uint8_t tag = uint8_t(code[size_t(p - 1)]);
    ++p;
    std::string& out = s.Out;
    bool whole = true;
    switch (tag) {
      // The values of these tags are the characters themselves, so the tag is written directly.
      case tgExclamation:
      case tgOpen:
      case tgClose:
      case tgWidth:
      case tgRound:
      case tgIndexOpen:
      case tgIndexClose:
      case tgBraceOpen:
      case tgBraceClose: out.push_back(char(tag)); break;
      case tgMul:
      case tgPlus:
      case tgMinus:
      case tgDivide:
        out += ' ';
        out.push_back(char(tag));
        out += ' ';
        break;
      case tgAnd: out += ", "; break;
      case tgDot: out += "."; break;
      case tgNull: out += "NULL"; break;
      case tgWidthFlag: out += "F"; break;
      case tgLinkS: out += "S"; break;
      case tgLess: out += "<"; break;
      case tgLessEqual: out += "<="; break;
      case tgEqual: out += "="; break;
      case tgNotEqual: out += "<>"; break;
      case tgGreaterEqual: out += ">="; break;
      case tgGreater: out += ">"; break;
      case tgChoiceProbe: out += "Choice "; break;
      case tgAll: out += "Alles "; break;
      // Met outside a tgNLoop word, the area has just its length byte skipped; its content is then
      // converted as ordinary words.
      case tgNLoopArea: ++p; break;
      case tgSkip: p += 2; break;
      case tgAssign: out += ":="; break;
      case tgReal:
      case tgString:
      case tgInt64:
      case tgInt16:
      case tgInt8:
      case tgTime:
      case tgDate:
      case tgDateTime: whole = ReconvertLiteral(s, tag, p); break;
      case tgTable:
      case tgName:
      case tgField:
      case tgChain: whole = ReconvertTableName(s, slots, tag, p); break;
      case tgVariable181:
      case tgArray:
      case tgVariable:
      case tgProperty:
      case tgMethod:
      case tgOleMember:
      case tgCast:
      case tgProcedure:
      case tgExternal:
      case tgSystemFunction: whole = ReconvertMemberName(coder, s, tag, p); break;
      case tgChoice:
      case tgNLoop:
      case tgPrint:
      case tgFields:
      case tgInList: whole = ReconvertArea(coder, s, tag, p); break;
      default: whole = ReconvertWord(coder, s, tag, p); break;
    }
    // A word the code ends inside ends the text where it stands.
    if (!whole) return;
  }
  // Handles a Stop behind the last word by marking the end of the text. Nested ranges that end
  // before the code does leave this to the range around them, as more words may follow.
  if (!s.Marked && p >= s.Stop && to > int32_t(s.Code.size())) {
    *s.ErrorPosition = int32_t(std::min(s.Out.size(), kMaxText));
    s.Marked = true;
  }
}

// Turns code back into text and the code position stop into an offset in that text. errorPosition
// is written only if conversion gets as far as stop, so the caller must give it a value
// beforehand, as SetReconvert does with 0.
std::string TBmxCoreCoder::Reconvert(int16_t classId, std::string_view code, int32_t start, int32_t stop,
                                     int32_t& errorPosition) {
  TReconvertState s;
  s.Code = code;
  s.Stop = stop;
  s.ErrorPosition = &errorPosition;
  // With a valid class id, members at the start of the code are looked up in that class; otherwise
  // they count as system functions.
  s.CurrentType = classId == 0 || !IsValidClassId(classId) ? int16_t(0) : ClassIdToEasyType(classId);
  ReconvertRange(*this, s, start < 1 ? 1 : start, int32_t(code.size()) + 1);
  // The length is tested before a word and not during it, so the last word may reach past the
  // limit. The mark was limited when it was set and still lies within the cut text.
  if (s.Out.size() > kMaxText) s.Out.resize(kMaxText);
  return s.Out;
}

void TBmxCoreCoder::SetReconvert(int16_t error, std::u16string_view detail, int16_t classId, std::string_view code,
                                 int32_t start, int32_t stop, bool force) {
  TBmxServices* services = GetServices();
  if (!services) return;
  int32_t position = 0;
  const std::string text = Reconvert(classId, code, start, stop, position);
  // The position is limited before the cast, because a negative value would otherwise turn into a
  // large offset.
  services->SetLastErrorPos(error, platform::WideToAnsi(detail), uint16_t(std::clamp(position, 0, 65535)), text,
                            force);
}

// For errors met while the source is still at hand: the position already refers to that text, so
// no code is converted back, and the error is recorded with force set.
void TBmxCoreCoder::SetLastParserError(int16_t error, std::u16string_view detail, std::u16string_view source,
                                       int32_t position) {
  TBmxServices* services = GetServices();
  if (!services) return;
  services->SetLastErrorPos(error, platform::WideToAnsi(detail), uint16_t(std::clamp(position, 0, 65535)),
                            platform::WideToAnsi(source), true);
}

// --- Index texts -------------------------------------------------------------------------------------------------

namespace {
// The key bytes of a string column of `width` characters.
int32_t StringKeyBytes(int16_t type, int32_t width) {
  // Room for one character more than the width, at two bytes per character for wide strings: width
  // 10 gives 22 bytes for those and 11 for others.
  return type == bctWideString ? (width + 1) * 2 : width + 1;
}
}  // namespace

// Translates one of two forms. A text beginning with "(" is a single calculated key; other texts
// are a list of fields and variables, each with an optional sign and width. It returns 0 or the
// negated error, which is also recorded with the services. After an error the vector may be partly
// filled.
int16_t TBmxCoreCoder::TranslateIndexExpression1(std::string_view text, uint16_t slot, const TBmxRltnIdxSet& allowed,
                                                 TDbIndexVector& vector) {
  TBmxServices* services = GetServices();
  const auto fail = [&](int16_t error, std::string_view detail) {
    if (services) services->SetLastError(error, detail.empty() ? text : detail);
    return int16_t(-error);
  };
  if (text.empty()) return fail(err::IncompleteExpression, text);
  // Unused items must be 0: the first item whose RltnIdx and Column are both 0 ends a column list
  // for CopyIndexVector.
  vector.fill(TDbIndexVectorItem{});
  TBmxRelation* relation = Relation(slot);
  if (!relation) return fail(err::TableNotOpen, "#" + std::to_string(slot));
  TBmxCoreSolver* solver = GetSolver();
  if (!solver) return fail(err::SyntaxError, text);
  // Puts DefinitionFlag back on each of the many ways out below. Saved is filled before the flag
  // is cleared.
  struct TFlag {
    bool& Flag;
    bool Saved;
    ~TFlag() { Flag = Saved; }
  } definitionFlag{DefinitionFlag, DefinitionFlag};
  DefinitionFlag = false;
  const auto compile = [&](std::string_view source, std::string& code) -> int16_t {
    TBmxRltnIdxSet used;
    int32_t position = 1;
    const int16_t r = CheckExpression(0, slot, position, platform::AnsiToWide(source), used, code, allowed);
    // Compile errors are recorded here, with the whole text as detail if the coder gave none.
    // Callers therefore return the result directly rather than through fail, which would record it
    // again.
    if (r < 0 && services) {
      const int16_t error = int16_t(-r);
      services->SetLastError(error, platform::WideToAnsi(ErrorText).empty() ? text : platform::WideToAnsi(ErrorText));
    }
    return r;
  };
  if (text[0] == '(') {
    // SkipForm moves close behind the closing bracket, counting from 1. For "(ab)" close is 5: the
    // expression is the 2 characters from index 1, and the rest starts at index 4. "()" gives
    // close 3 and an empty expression, which the test for blanks rejects.
    int32_t close = 1;
    if (SkipForm(text, close) != 0 || close < 3) return fail(err::InvalidIndexSpec, text);
    std::string expression(text.substr(1, size_t(close - 3)));
    const std::string_view rest = text.substr(size_t(close - 1));
    if (expression.find_first_not_of(' ') == std::string::npos) return fail(err::InvalidIndexSpec, text);
    // The stored text has a one-byte length, so 255 characters are the most it can hold without
    // being cut.
    if (expression.size() >= 256) return fail(err::ExpressionTooComplex, text);
    // Copied before the "@" is removed: the index keeps the text as it was written, while only the
    // part behind the "@" is compiled.
    const std::string stored = expression;
    if (relation->GetFileVersion() > 4) {
      if (expression[0] != '@') return fail(err::ExpressionExpected, "@");
      expression.erase(0, 1);
    }
    std::string code;
    if (const int16_t r = compile(expression + std::string(rest), code); r < 0) return r;
    TBmxVariant value;
    int32_t position = 1;
    uint16_t highest = 0;
    // The expression is calculated once to learn the kind of its value, from which the key's type
    // follows. Afterwards position stands behind the expression, where FormNr looks for a width.
    const int16_t error = solver->CalcExpression(0, code, position, 0, value, highest);
    if (error > 0) return fail(error, platform::WideToAnsi(solver->ErrorText));
    const int16_t dataType = EasyTypeToDataType(value.Kind);
    int32_t length = 8;
    if (value.Kind == bvkString) {
      const int32_t width = solver->FormNr(position, code);
      // Key bytes of the key's data type, so that the index's definition
      // text gives the same width back.
      length = width > 0 ? StringKeyBytes(dataType, width - 1) : 256;
      if (length > 65535) return fail(err::IndexTooLarge, text);
    } else if (value.Kind < bvkInteger || value.Kind > bvkDateTime) {
      return fail(err::WrongFieldType, text);
    }
    // The marker in Column is what tells an expression from a column list later. The text goes to
    // byte 16 and beyond, so it doesn't touch this item.
    vector[0] = {0, IndexColumnExpression, uint16_t(length), uint8_t(dataType), 0};
    SetDbIndexVectorText(vector, stored);
    return 0;
  }
  std::string code;
  if (const int16_t r = compile(text, code); r < 0) return r;
  int32_t p = 1;
  size_t item = 0;
  const int32_t size = int32_t(code.size());
  while (p <= size) {
    bool descending = false;
    // A minus makes the column descending; a plus is accepted and changes nothing. A sign with
    // nothing behind it is rejected next.
    if (uint8_t(code[size_t(p - 1)]) == tgMinus || uint8_t(code[size_t(p - 1)]) == tgPlus) {
      descending = uint8_t(code[size_t(p - 1)]) == tgMinus;
      ++p;
    }
    if (p > size) return fail(err::InvalidIndexSpec, text);
    const uint8_t tag = uint8_t(code[size_t(p - 1)]);
    if (item >= vector.size()) return fail(err::TooManyIndexLevels, text);
    TDbIndexVectorItem& v = vector[item];
    if (tag == tgVariable && p + 2 <= size) {
      const uint16_t number = uint16_t(uint8_t(code[size_t(p)]) | uint8_t(code[size_t(p + 1)]) << 8);
      p += 3;
      bmxvars::TBmxVariables* store = GetVariables();
      int16_t kind = 0;
      if (store) store->VarName(number, kind);
      const int32_t width = solver->FormNr(p, code);
      const int16_t dataType = EasyTypeToDataType(kind);
      v.RltnIdx = slot;
      // The number is reduced to its low 14 bits before the flags for a variable and for
      // descending order are added to the same 16-bit field.
      v.Column = uint16_t((number & 0x3FFF) | IndexColumnVariable | (descending ? IndexColumnDescending : 0));
      v.DataType = uint8_t(dataType);
      const int32_t length = dataType == bctWideString ? (width > 0 ? StringKeyBytes(dataType, width - 1) : 256) : 8;
      if (length > 65535) return fail(err::IndexTooLarge, text);
      v.Length = uint16_t(length);
    } else if (tag == tgField && p + 3 <= size) {
      int32_t q = p;
      uint8_t s = 0;
      uint16_t column = 0;
      ExtractField(code, q, s, column);
      // The field names its own slot s, which may differ from the index's slot if `allowed`
      // permits other tables. The item therefore records s and takes type and size from that
      // relation.
      p = q;
      TBmxRelation* r = Relation(s);
      if (!r || column < 1 || column > r->GetColumnCount()) return fail(err::InvalidIndexSpec, text);
      const int16_t type = r->GetDataType(column);
      if (!TBmxRelation::CanIndexColumnType(type)) return fail(err::WrongFieldType, r->GetFieldName(column));
      int32_t length = r->GetFieldSize(column);
      const int32_t width = solver->FormNr(p, code) - 1;
      // A width can shorten a string key but not lengthen it. For a bctString field of 31 bytes,
      // width 10 gives 11 bytes, while width 40 would need 41 and leaves 31. Widths below 2 are
      // ignored.
      if ((type == bctString || type == bctWideString) && width > 1 &&
          StringKeyBytes(type, width) <= r->GetFieldSize(column))
        length = StringKeyBytes(type, width);
      v.RltnIdx = s;
      v.Column = uint16_t(column | (descending ? IndexColumnDescending : 0));
      v.Length = uint16_t(length);
      v.DataType = uint8_t(type);
    } else {
      return fail(err::InvalidIndexSpec, text);
    }
    ++item;
    if (p <= size) {
      if (uint8_t(code[size_t(p - 1)]) != tgAnd) return fail(err::InvalidIndexSpec, text);
      ++p;
    }
  }
  if (item == 0) return fail(err::InvalidIndexSpec, text);
  return 0;
}

namespace {
// Copies the general vector into a table's own, shorter form, whose items have no relation index.
// The relation must not be null: it is used here without a test.
template <size_t N>
int16_t CopyIndexVector(TBmxCoreCoder& coder, std::string_view text, uint16_t slot, std::array<TIndexVectorItem, N>& vector,
                        TBmxRelation* relation, TBmxServices* services) {
  const auto fail = [&](int16_t error) {
    if (services) services->SetLastError(error, text);
    return int16_t(-error);
  };
  TDbIndexVector full;
  TBmxRltnIdxSet allowed;
  // Permitting just this slot keeps fields of other tables out, so dropping the relation index
  // loses nothing.
  allowed.set(slot);
  if (const int16_t r = coder.TranslateIndexExpression1(text, slot, allowed, full); r < 0) return r;
  std::fill(vector.begin(), vector.end(), TIndexVectorItem{});
  if (full[0].Column == IndexColumnExpression) {
    const std::string expression = GetDbIndexVectorText(full);
    if (N == 10 && int32_t(expression.size()) > relation->GetMaxIndexExpressionLength()) return fail(err::ExpressionTooComplex);
    // A table's key writer puts a defined flag after an expression's value:
    // a number's key holds its 8 bytes and that flag.
    const uint16_t length = full[0].DataType == bctWideString ? full[0].Length : uint16_t(full[0].Length + 1);
    vector[0] = {IndexColumnExpression, length, full[0].DataType};
    SetIndexVectorText(std::span<TIndexVectorItem>(vector), expression);
    return 0;
  }
  int64_t total = 0;
  // Both fields are tested because slot 0 is a possible RltnIdx; a real item still has a Column
  // other than 0, since fields count from 1 and variables carry their flag.
  for (size_t i = 0; i < full.size() && (full[i].RltnIdx != 0 || full[i].Column != 0); ++i) {
    // A list with more columns than the target has items is an error rather than being cut, as a
    // shortened key would sort differently.
    if (i >= N) return fail(err::TooManyIndexLevels);
    vector[i] = {full[i].Column, full[i].Length, full[i].DataType};
    total += full[i].Length;
  }
  // The limit applies to the sum of all key parts: columns of 42 and 8 bytes count as 50. An
  // expression key returns earlier and isn't measured here.
  if (total > relation->GetMaxIndSize()) return fail(err::IndexTooLarge);
  return 0;
}
}  // namespace

int16_t TBmxCoreCoder::TranslateIndexExpression2(std::string_view definition, uint16_t slot, TLongIndexVector& vector) {
  // The slot is resolved before the copy because CopyIndexVector needs an open relation for its
  // limits. A closed slot is recorded as an error with the definition as detail.
  TBmxRelation* relation = Relation(slot);
  if (!relation) {
    if (TBmxServices* services = GetServices()) services->SetLastError(err::TableNotOpen, definition);
    return -err::TableNotOpen;
  }
  return CopyIndexVector(*this, definition, slot, vector, relation, GetServices());
}

int16_t TBmxCoreCoder::TranslateIndexExpression3(std::string_view text, uint16_t slot, TIndexVector& vector) {
  // Works as TranslateIndexExpression2 does but fills a TIndexVector; the item count of the vector
  // type decides how many columns fit.
  TBmxRelation* relation = Relation(slot);
  if (!relation) {
    if (TBmxServices* services = GetServices()) services->SetLastError(err::TableNotOpen, text);
    return -err::TableNotOpen;
  }
  return CopyIndexVector(*this, text, slot, vector, relation, GetServices());
}

}  // namespace brenmox::bmxcoresolver
