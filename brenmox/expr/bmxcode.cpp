/*
 * Writes and reads compiled expression code in a byte string, and finds where its tokens, factors
 * and expressions end. Where a count is known only after the contents are written, a first call
 * reserves room or the caller notes a position, and a second call fills the count in from the
 * code's current end; nothing may be inserted ahead of that position in between. Readers ask Left
 * for the remaining bytes before they touch any. Expression, Factor and StepOverPostfix call each
 * other and rest on StepOverToken, which knows the length of a tag's inline values.
 */
#include "brenmox/expr/bmxcode.h"

#include <cstring>

#include "brenmox/foundation/bmxdate.h"

namespace brenmox {

namespace {

// Bytes from the 1-based position to the end, that position included.
int64_t Left(std::string_view code, int32_t pos) {
  // A position below 1 counts as having nothing left, just like one past the end, so a single test
  // of the result covers both sides. With 10 bytes, position 10 leaves 1 and position 11 leaves 0.
  if (pos < 1) return 0;
  const int64_t left = int64_t(code.size()) - (pos - 1);
  return left > 0 ? left : 0;
}

// Does no range check: callers first make sure through Left that the byte is there. The cast
// matters because plain char may be signed, and tags above 127 would then compare as negative
// numbers.
uint8_t At(std::string_view code, int32_t pos) { return uint8_t(code[size_t(pos - 1)]); }

// The bytes 44 1 read as 44 + 256 = 300. Each byte is widened before the shift, since the eighth
// one moves up by 56 bits. The caller has checked that the bytes exist.
uint64_t ReadLE(std::string_view code, int32_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(At(code, pos + i)) << (8 * i);
  return v;
}

void AppendLE(std::string& code, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) code.push_back(char(uint8_t(v >> (8 * i))));
}

// Overwrites bytes that must already exist, so the code keeps its size and positions held
// elsewhere stay valid.
void WriteLE(std::string& code, int32_t pos, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) code[size_t(pos - 1 + i)] = char(uint8_t(v >> (8 * i)));
}

// Steps `n` bytes when they are there (41 otherwise).
int16_t Take(std::string_view code, int32_t& pos, int64_t n) {
  // The comparison is made in 64 bits before `n` is narrowed, so a large count cannot wrap into a
  // small step. On failure `pos` does not move.
  if (Left(code, pos) < n) return 41;
  pos += int32_t(n);
  return 0;
}

bool IsIntegerLiteralTag(uint8_t tag) { return tag == tgInt8 || tag == tgInt16 || tag == tgInt64; }

// Tags that stand alone, without inline values.
bool IsBareTag(uint8_t t) {
  switch (t) {
    case tgExclamation:
    case tgOpen:
    case tgClose:
    case tgMul:
    case tgPlus:
    case tgAnd:
    case tgMinus:
    case tgDot:
    case tgDivide:
    case tgWidth:
    case tgRound:
    case tgNull:
    case tgWidthFlag:
    case tgLinkS:
    case tgHL:
    case tgVL:
    case tgEVL:
    case tgVX:
    case tgCentre:
    case tgLeft:
    case tgRight:
    case tgIndexOpen:
    case tgOr:
    case tgIndexClose:
    case tgBraceOpen:
    case tgBraceClose:
    case tgNot:
    case tgIn:
    case tgMod:
    case tgDiv:
    case tgAll:
    case tgChoiceProbe:
    case tgExecMacro:
    case tgAssign: return true;
    // The relational operators 127 to 136 lie in one run. tgIn (138) is outside it and therefore
    // listed above; its list is a token of its own, so stepping over 138 leaves the position on
    // 224.
    default: return t >= tgFrom && t <= tgSimilar;
  }
}

// From an opening bracket over its contents and the matching closing one.
int16_t StepBalanced(std::string_view code, int32_t& pos) {
  // Round and square brackets share this one counter, so pairs are not matched by kind. Whole
  // tokens are stepped over, which keeps a byte 40 or 41 inside a number or string from counting
  // as a bracket. Nested brackets are handled by the loop and use no extra stack.
  int32_t depth = 0;
  do {
    if (Left(code, pos) < 1) return 41;
    const uint8_t b = At(code, pos);
    if (b == tgOpen || b == tgIndexOpen)
      ++depth;
    else if (b == tgClose || b == tgIndexClose)
      --depth;
    if (const int16_t e = StepOverToken(code, pos); e != 0) return e;
  } while (depth > 0);
  return 0;
}

bool Next(std::string_view code, int32_t pos, uint8_t tag) { return Left(code, pos) >= 1 && At(code, pos) == tag; }

// Assignments nest factors in expressions; damaged code could nest them
// deeply enough to exhaust the stack, so the walk gives up at this depth.
constexpr int32_t kMaxDepth = 1000;

// Declared ahead because the calls form a ring: Factor ends in StepOverPostfix, which calls
// Expression for an assignment, which calls Factor again.
int16_t Factor(std::string_view code, int32_t& pos, int32_t depth);
int16_t Expression(std::string_view code, int32_t& pos, int32_t depth);

// What may follow a value inside one factor.
int16_t StepOverPostfix(std::string_view code, int32_t& pos, int32_t depth) {
  for (;;) {
    // A dot belongs to the value only when a member tag follows it. Any other dot is left in place
    // for the caller, since 46 can also be the separator of an output marker.
    if (Next(code, pos, tgDot) && Left(code, pos) >= 2 &&
        (At(code, pos + 1) == tgProperty || At(code, pos + 1) == tgMethod || At(code, pos + 1) == tgOleMember)) {
      ++pos;
      if (const int16_t e = StepOverToken(code, pos); e != 0) return e;
      // The argument list is optional, so a member without parentheses is complete here. The loop
      // then looks for further members, indexes or an assignment.
      if (Next(code, pos, tgOpen))
        if (const int16_t e = StepBalanced(code, pos); e != 0) return e;
      continue;
    }
    if (Next(code, pos, tgIndexOpen)) {
      if (const int16_t e = StepBalanced(code, pos); e != 0) return e;
      continue;
    }
    if (Next(code, pos, tgAssign)) {
      ++pos;
      // The right side is a whole expression, so in x := b + c it takes the sum too, and nothing
      // remains for this factor. This is the one place where the depth grows.
      return Expression(code, pos, depth + 1);
    }
    return 0;
  }
}

}  // namespace

// --- Literals and inline values -------------------------------------------------

void AppendWord(std::string& code, uint16_t w) { AppendLE(code, w, 2); }

void Append3(std::string& code, uint8_t tag, uint16_t w) {
  code.push_back(char(tag));
  AppendWord(code, w);
}

// 200 becomes 68 200, and 300 becomes 67 44 1. The 44 there equals the AND tag, which is why code
// must be walked token by token and not searched for tag bytes. -1 fails both range tests and
// becomes 66 with eight bytes of 255.
void AppendIntegerLiteral(std::string& code, int64_t value) {
  if (value >= 0 && value <= 255) {
    code.push_back(char(tgInt8));
    code.push_back(char(uint8_t(value)));
  } else if (value >= 0 && value <= 65535) {
    Append3(code, tgInt16, uint16_t(value));
  } else {
    code.push_back(char(tgInt64));
    AppendLE(code, uint64_t(value), 8);
  }
}

void AppendRealLiteral(std::string& code, double value) {
  uint64_t bits;
  // Copies the bit pattern unchanged, so the stored value is exact; a numeric cast would drop the
  // fraction.
  std::memcpy(&bits, &value, sizeof bits);
  code.push_back(char(tgReal));
  AppendLE(code, bits, 8);
}

bool AppendWideStringBody(std::string& code, std::u16string_view text) {
  if (text.size() > 65535) return false;
  AppendWord(code, uint16_t(text.size()));
  for (char16_t c : text) AppendLE(code, c, 2);
  return true;
}

bool AppendStringLiteral(std::string& code, std::u16string_view text) {
  // Tested here as well as in AppendWideStringBody, because that refusal would come only after the
  // tag had been written.
  if (text.size() > 65535) return false;
  code.push_back(char(tgString));
  return AppendWideStringBody(code, text);
}

void AppendTimeLiteral(std::string& code, int64_t ticks) {
  code.push_back(char(tgTime));
  AppendLE(code, uint64_t(ticks), 8);
}

void AppendDateLiteral(std::string& code, int32_t packedDate) {
  code.push_back(char(tgDate));
  AppendLE(code, uint32_t(packedDate), 4);
}

void AppendDateTimeLiteral(std::string& code, const TBmxTimeStamp& ts) {
  code.push_back(char(tgDateTime));
  AppendLE(code, uint32_t(ts.Date), 4);
  AppendLE(code, uint32_t(ts.MSecs), 4);
}

bool WriteLiteral(std::string& code, const TBmxVariant& value) {
  switch (value.Kind) {
    case bvkInteger: AppendIntegerLiteral(code, BmxVariantGetInt64(value)); return true;
    case bvkReal: AppendRealLiteral(code, BmxVariantGetDouble(value)); return true;
    case bvkString: return AppendStringLiteral(code, value.Text);
    case bvkTime: AppendTimeLiteral(code, BmxVariantGetInt64(value)); return true;
    case bvkDate: AppendDateLiteral(code, TageInDatum(int32_t(BmxVariantGetInt64(value)))); return true;
    case bvkDateTime:
      AppendDateTimeLiteral(code, TBmxTimeStamp{int32_t(value.Word32), int32_t(value.Word64)});
      return true;
    default: return false;
  }
}

void AppendField(std::string& code, uint8_t slot, uint16_t column) {
  code.push_back(char(tgField));
  code.push_back(char(slot));
  AppendWord(code, column);
}

// Slot 10, for example, is bit 2 of byte 1, which alone gives that byte the value 4. All 32 bytes
// are written even for an empty set, so readers can rely on the fixed size.
void AppendRltnIdxSet(std::string& code, const TBmxRltnIdxSet& set) {
  for (int byte = 0; byte < 32; ++byte) {
    uint8_t b = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (set.test(size_t(byte * 8 + bit))) b |= uint8_t(1u << bit);
    code.push_back(char(b));
  }
}

void WriteRltnIdxSet(std::string& code, int32_t position, const TBmxRltnIdxSet& set) {
  // Without room for the full 32 bytes nothing is written, and the caller gets no sign of it.
  // Otherwise 32 bytes replace 32, so no later position moves.
  if (Left(code, position) < 32) return;
  std::string bytes;
  AppendRltnIdxSet(bytes, set);
  code.replace(size_t(position - 1), 32, bytes);
}

bool ExtractRltnIdxSet(std::string_view code, int32_t& pos, TBmxRltnIdxSet& set) {
  set.reset();
  if (Left(code, pos) < 32) return false;
  for (int byte = 0; byte < 32; ++byte) {
    const uint8_t b = At(code, pos + byte);
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) set.set(size_t(byte * 8 + bit));
  }
  pos += 32;
  return true;
}

bool AppendChain(std::string& code, const TBmxChain& chain) {
  if (chain.Count >= BmxMaxChainSteps) return false;
  code.push_back(char(tgChain));
  code.push_back(char(chain.Count));
  // The loop includes index Count, so one step more than the count byte says is written. A count
  // of 2 gives tag, count and three steps of 3 bytes, 11 bytes in all.
  for (int i = 0; i <= chain.Count; ++i) {
    code.push_back(char(chain.Steps[size_t(i)].Slot));
    AppendWord(code, chain.Steps[size_t(i)].Column);
  }
  return true;
}

// --- Skip fields -------------------------------------------------------------------

int32_t AppendSkipPlaceholder(std::string& code) {
  code.push_back(char(tgSkip));
  AppendWord(code, 0);
  // As positions start at 1, the size is also the position of the last byte written.
  return int32_t(code.size());
}

bool PatchSkipField(std::string& code, int32_t lastByte) {
  // The field occupies lastByte - 2 to lastByte: the tag, then the two count bytes. Testing for
  // the tag catches a position that no longer points at a field.
  if (lastByte < 3 || lastByte > int32_t(code.size()) || At(code, lastByte - 2) != tgSkip) return false;
  // Everything behind the field counts as the right operand, so this must run before anything else
  // is appended. With lastByte 10 and 25 bytes of code the count is 15, stored in bytes 9 and 10.
  const int64_t count = int64_t(code.size()) - lastByte;
  if (count > 65535) {
    // Taking the field out moves the right operand 3 bytes towards the front, so positions the
    // caller holds inside it must be lowered by 3. A false answer from the test above, by
    // contrast, leaves the code unchanged.
    code.erase(size_t(lastByte - 3), 3);
    return false;
  }
  WriteLE(code, lastByte - 1, uint64_t(count), 2);
  return true;
}

bool InsertSkipField(std::string& code, int32_t operatorPos, int32_t count) {
  if (count < 0 || count > 65535 || Left(code, operatorPos) < 1) return false;
  const uint8_t op = At(code, operatorPos);
  if (op != tgAnd && op != tgOr) return false;
  if (Next(code, operatorPos + 1, tgSkip)) return false;
  std::string field;
  field.push_back(char(tgSkip));
  AppendWord(field, uint16_t(count));
  // The 1-based position of the operator is also the 0-based index just behind it. The code grows
  // by 3 bytes there; later positions shift, and counts stored elsewhere that span this point are
  // not adjusted here.
  code.insert(size_t(operatorPos), field);
  return true;
}

// Only the bytes behind `operatorPos` are examined, so the caller must already know that an
// operator stands there. The count is 0 when the answer is false, but a field may also hold 0.
bool ReadSkipField(std::string_view code, int32_t operatorPos, uint16_t& count) {
  count = 0;
  if (!Next(code, operatorPos + 1, tgSkip) || Left(code, operatorPos + 2) < 2) return false;
  count = uint16_t(ReadLE(code, operatorPos + 2, 2));
  return true;
}

// --- IN lists ------------------------------------------------------------------------

int32_t BeginInList(std::string& code) {
  code.push_back(char(tgIn));
  code.push_back(char(tgInList));
  TokensAppendInt32(code, 0);
  return int32_t(code.size());
}

void EndInList(std::string& code, int32_t lengthEnd) {
  // The length covers the items alone, without the two tags and itself. Its four bytes end at
  // `lengthEnd`, hence the write at lengthEnd - 3; in otherwise empty code `lengthEnd` is 6 and
  // the length fills bytes 3 to 6.
  TokensWriteInt32(code, int32_t(int64_t(code.size()) - lengthEnd), lengthEnd - 3);
}

bool ExtractInList(std::string_view code, int32_t& pos, int32_t& listStart, int32_t& listLength) {
  if (!Next(code, pos, tgInList) || Left(code, pos + 1) < 4) return false;
  // Read as a signed number, so a stored length above the int32_t range turns up negative and is
  // refused below.
  const int32_t length = int32_t(uint32_t(ReadLE(code, pos + 1, 4)));
  if (length < 0 || Left(code, pos + 5) < length) return false;
  listStart = pos + 5;
  listLength = length;
  pos = listStart + length;
  return true;
}

// --- CHOICE tables -------------------------------------------------------------------

bool InsertChoiceTable(std::string& code, int32_t areaStart, const std::vector<uint16_t>& argumentStarts) {
  if (areaStart < 1 || areaStart > int32_t(code.size()) + 1) return false;
  const int64_t areaLength = int64_t(code.size()) - (areaStart - 1);
  // The selector has no start in `argumentStarts`, but the area's length is added as the last
  // offset, so this is both the number of arguments and the number of offsets.
  const size_t count = argumentStarts.size() + 1;
  if (areaLength > 65535 || count > 65535) return false;
  for (uint16_t start : argumentStarts)
    if (start < 1 || start > areaLength) return false;
  std::string table;
  AppendWord(table, uint16_t(count));
  for (uint16_t start : argumentStarts) AppendWord(table, start);
  AppendWord(table, uint16_t(areaLength));
  // Offsets count from the start of the area, so pushing the area back does not spoil them. For a
  // selector and two alternatives of 2 bytes each, the area is 2 + 1 + 2 + 1 + 2 = 8 bytes, the
  // starts are 4 and 7, and the table reads 3, 4, 7, 8.
  code.insert(size_t(areaStart - 1), table);
  return true;
}

bool ExtractChoiceTable(std::string_view code, int32_t& pos, TChoiceTable& table) {
  if (Left(code, pos) < 2) return false;
  const int32_t count = int32_t(ReadLE(code, pos, 2));
  if (count < 1 || Left(code, pos + 2) < 2 * int64_t(count)) return false;
  // Filled in a local table first, so `table` and `pos` change only once every check has passed.
  TChoiceTable t;
  t.Count = count;
  t.Offsets.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) t.Offsets[size_t(i)] = uint16_t(ReadLE(code, pos + 2 + 2 * i, 2));
  t.AreaStart = pos + 2 + 2 * count;
  t.AreaLength = t.Offsets.back();
  if (Left(code, t.AreaStart) < t.AreaLength) return false;
  // Each start must lie inside the area, but their order is not tested; ChoiceAlternative copes
  // with starts that descend.
  for (int32_t i = 0; i + 1 < count; ++i)
    if (t.Offsets[size_t(i)] < 1 || t.Offsets[size_t(i)] > t.AreaLength) return false;
  pos = t.AreaStart + t.AreaLength;
  table = std::move(t);
  return true;
}

void ChoiceAlternative(const TChoiceTable& table, int64_t selector, int32_t& start, int32_t& end) {
  const int32_t areaEnd = table.AreaStart + table.AreaLength;
  const int32_t alternatives = table.Count - 1;
  // With a selector and no alternative there is nothing to choose, so an empty range at the end of
  // the area is returned.
  if (alternatives < 1) {
    start = end = areaEnd;
    return;
  }
  const int32_t k = selector >= 1 && selector <= alternatives ? int32_t(selector) : alternatives;
  // Argument k + 1 begins at offset k; it ends before the separator that
  // precedes argument k + 2, the last one at the end of the area.
  start = table.AreaStart + table.Offsets[size_t(k - 1)] - 1;
  // With offsets 4, 7, 8, selector 1 gives AreaStart + 3 up to AreaStart + 5, just before the
  // separator. Selector 2, or 9, gives AreaStart + 6 up to AreaStart + 8, the area's end.
  end = k < alternatives ? table.AreaStart + table.Offsets[size_t(k)] - 2 : areaEnd;
  // Descending offsets would put the end before the start; the alternative then becomes empty
  // instead of having a negative length.
  if (end < start) end = start;
}

// --- Link aggregates ------------------------------------------------------------------

int32_t BeginLinkAggregate(std::string& code, uint8_t tag) {
  code.push_back(char(tag));
  const int32_t setPos = int32_t(code.size()) + 1;
  // The zero bytes hold the set's place until FinishLinkAggregate knows which relations the
  // argument uses.
  code.append(32, '\0');
  return setPos;
}

bool FinishLinkAggregate(std::string& code, int32_t setPos, const TBmxRltnIdxSet& set, int32_t openParen) {
  if (Left(code, setPos) < 32 || openParen < 1 || openParen >= int32_t(code.size()) ||
      At(code, openParen) != tgOpen || uint8_t(code.back()) != tgClose)
    return false;
  // Leaves out both parentheses: with the opening one at 34 and 40 bytes of code, the argument is
  // bytes 35 to 39, 5 long. All tests come before the first write, so a refusal leaves the code as
  // it was.
  const int64_t argumentLength = int64_t(code.size()) - openParen - 1;
  if (argumentLength > 255) return false;
  WriteRltnIdxSet(code, setPos, set);
  code.pop_back();
  // The parenthesis and the length are both one byte, so the argument stays where it is. Readers
  // expect the length right behind the set, which means `openParen` has to be setPos + 32.
  code[size_t(openParen - 1)] = char(uint8_t(argumentLength));
  return true;
}

bool ExtractLinkAggregate(std::string_view code, int32_t& pos, TBmxRltnIdxSet& set, std::string& argument) {
  if (Left(code, pos) < 34 || !IsLinkAggregateTag(At(code, pos))) return false;
  // From the tag at `pos`, the set takes pos + 1 to pos + 32, the length pos + 33, and the
  // argument starts at pos + 34. The shortest aggregate, with an empty argument, is therefore 34
  // bytes.
  const uint8_t n = At(code, pos + 33);
  if (Left(code, pos + 34) < n) return false;
  int32_t p = pos + 1;
  ExtractRltnIdxSet(code, p, set);
  argument.assign(code.substr(size_t(pos + 33), n));
  pos += 34 + n;
  return true;
}

// --- Output-format markers -----------------------------------------------------------

bool ExtractOutputFormat(std::string_view code, int32_t& pos, TBmxOutputMarker& format) {
  if (Left(code, pos) < 1) return false;
  const uint8_t marker = At(code, pos);
  if (marker != tgWidth && marker != tgCentre && marker != tgLeft && marker != tgRight) return false;
  // Works on a copy of the position, so a marker with an incomplete width leaves `pos` and
  // `format` untouched.
  int32_t p = pos + 1;
  int16_t error = 0;
  const int64_t width = ExtractInteger(code, p, error);
  if (error != 0) return false;
  TBmxOutputMarker f;
  f.Alignment = marker;
  f.Width = width;
  // Behind the width, 95 is a separator character and not the start of a date literal, so just the
  // one byte is taken. In 89 68 12 46 70 the width is 12, the separator 46 and the flag is set.
  if (Next(code, p, tgDot) || Next(code, p, tgDate)) f.Separator = At(code, p++);
  if (Next(code, p, tgWidthFlag)) {
    f.Flag = true;
    ++p;
  }
  format = f;
  pos = p;
  return true;
}

// --- Walkers ---------------------------------------------------------------------------

int16_t StepOverToken(std::string_view code, int32_t& pos) {
  if (Left(code, pos) < 1) return 41;
  const uint8_t tag = At(code, pos);
  // `p` does the walking and `pos` follows only on success, so after an error `pos` still stands
  // on the tag of the token that failed.
  int32_t p = pos + 1;
  int16_t e = 0;
  if (IsBareTag(tag)) {
    pos = p;
    return 0;
  }
  switch (tag) {
    case tgReal:
    case tgInt64:
    case tgTime:
    case tgDateTime: e = Take(code, p, 8); break;
    case tgInt16: e = Take(code, p, 2); break;
    case tgInt8:
    case tgTable: e = Take(code, p, 1); break;
    case tgDate: e = Take(code, p, 4); break;
    case tgString:
    case tgOleMember:
      if (Left(code, p) < 2) return 41;
      // The stored count is in 16-bit units, not bytes: a text of two units takes 2 + 2 * 2 = 6
      // bytes after the tag.
      e = Take(code, p, 2 + 2 * int64_t(ReadLE(code, p, 2)));
      break;
    case tgName:
    case tgPrint:
    case tgFields:
    case tgNLoopArea:
      if (Left(code, p) < 1) return 41;
      e = Take(code, p, 1 + int64_t(At(code, p)));
      break;
    case tgVariable181:
    case tgVariable:
    case tgProperty:
    case tgMethod:
    case tgCast:
    case tgProcedure:
    case tgExternal:
    case tgSystemFunction:
    case tgUserAggregate:
    case tgSkip: e = Take(code, p, 2); break;
    case tgField:
    case tgArray: e = Take(code, p, 3); break;
    case tgAggregate: e = Take(code, p, 1); break;
    case tgChoice: {
      TChoiceTable table;
      // ExtractChoiceTable leaves `p` alone when it fails, so the remaining length still tells a
      // missing count (41) from a bad table (45).
      if (!ExtractChoiceTable(code, p, table)) return Left(code, p) < 2 ? 41 : 45;
      break;
    }
    case tgNLoop:
      // 250, the length, the argument code and a closing byte 0.
      if (!Next(code, p, tgNLoopArea)) return Left(code, p) < 1 ? 41 : 45;
      if (Left(code, p + 1) < 1) return 41;
      // For an argument of 4 bytes this steps 7: tag 250, the length, the 4 bytes and the closing
      // one.
      e = Take(code, p, 2 + int64_t(At(code, p + 1)) + 1);
      break;
    case tgInList: {
      int32_t start = 0, length = 0;
      // ExtractInList expects the position on the 224 itself, so `p` goes back by one first.
      if (!ExtractInList(code, --p, start, length)) return 41;
      break;
    }
    case tgChain: {
      TBmxChain chain;
      --p;
      if (!ExtractDirectChain(code, p, chain))
        return Left(code, p) >= 2 && At(code, p + 1) >= BmxMaxChainSteps ? 45 : 41;
      break;
    }
    default:
      if (tag >= tgFirstGroup && tag <= tgLastGroup) {
        e = Take(code, p, 1);
        break;
      }
      if (IsLinkAggregateTag(tag)) {
        if (Left(code, p) < 33) return 41;
        // The length byte comes after the 32 bytes of the set, at p + 32. The argument code is
        // inline here, so its brackets and separators stay hidden from the walkers.
        e = Take(code, p, 33 + int64_t(At(code, p + 32)));
        break;
      }
      return 45;
  }
  if (e != 0) return e;
  pos = p;
  return 0;
}

namespace {

int16_t Factor(std::string_view code, int32_t& pos, int32_t depth) {
  if (depth > kMaxDepth) return 45;
  while (Next(code, pos, tgPlus) || Next(code, pos, tgMinus)) ++pos;
  if (Left(code, pos) < 1) return 41;
  const uint8_t tag = At(code, pos);
  int16_t e = 0;
  switch (tag) {
    // The contents are checked token by token only, not as an expression, so comparisons, AND and
    // OR may stand inside.
    case tgOpen: e = StepBalanced(code, pos); break;
    case tgArray:
      e = StepOverToken(code, pos);
      // An array needs its index list, unlike the calls below, whose argument list may be absent.
      // `pos` is already past the array token, so it marks where the bracket was expected.
      if (e == 0 && !Next(code, pos, tgIndexOpen)) return Left(code, pos) < 1 ? 41 : 45;
      if (e == 0) e = StepBalanced(code, pos);
      break;
    case tgProcedure:
    case tgExternal:
    case tgSystemFunction:
    case tgExecMacro:
      e = StepOverToken(code, pos);
      if (e == 0 && Next(code, pos, tgOpen)) e = StepBalanced(code, pos);
      break;
    case tgNull:
    case tgReal:
    case tgString:
    case tgInt64:
    case tgInt16:
    case tgInt8:
    case tgTable:
    case tgName:
    case tgHL:
    case tgVL:
    case tgEVL:
    case tgVX:
    case tgTime:
    case tgDate:
    case tgDateTime:
    case tgVariable181:
    case tgField:
    case tgPrint:
    case tgAll:
    case tgChoice:
    case tgNLoop:
    case tgFields:
    case tgAggregate:
    case tgUserAggregate:
    case tgChain:
    case tgVariable: e = StepOverToken(code, pos); break;
    default:
      if (tag >= tgFirstGroup && tag <= tgLastGroup) {
        e = StepOverToken(code, pos);
        if (e == 0 && Next(code, pos, tgOpen)) e = StepBalanced(code, pos);
        break;
      }
      if (IsLinkAggregateTag(tag)) {
        e = StepOverToken(code, pos);
        break;
      }
      return 45;
  }
  if (e != 0) return e;
  return StepOverPostfix(code, pos, depth);
}

int16_t Expression(std::string_view code, int32_t& pos, int32_t depth) {
  if (const int16_t e = Factor(code, pos, depth); e != 0) return e;
  // Operators are taken from left to right without precedence, because only the end of the
  // expression matters. A sign after an operator, as in a - -b, is taken by Factor.
  while (Left(code, pos) >= 1) {
    const uint8_t op = At(code, pos);
    if (op != tgMul && op != tgDivide && op != tgMod && op != tgDiv && op != tgPlus && op != tgMinus) break;
    ++pos;
    if (const int16_t e = Factor(code, pos, depth); e != 0) return e;
  }
  // Conversion and rounding come once each and in this order; an operator after them is not taken
  // and ends the expression.
  if (Next(code, pos, tgCast))
    if (const int16_t e = StepOverToken(code, pos); e != 0) return e;
  if (Next(code, pos, tgRound)) {
    ++pos;
    if (Left(code, pos) < 1) return 41;
    if (!IsIntegerLiteralTag(At(code, pos))) return 45;
    return StepOverToken(code, pos);
  }
  return 0;
}

}  // namespace

int16_t StepOverFactor(std::string_view code, int32_t& pos) { return Factor(code, pos, 0); }
int16_t StepOverExpression(std::string_view code, int32_t& pos) { return Expression(code, pos, 0); }

int16_t StepOverArgument(std::string_view code, int32_t& pos) {
  int32_t depth = 0;
  while (Left(code, pos) >= 1) {
    const uint8_t b = At(code, pos);
    // Tested before the depth changes, so the closing bracket of the enclosing list stops the walk
    // and is not counted. 44 is both separator and AND, so an AND outside brackets ends the
    // argument as well.
    if (depth == 0 && (b == tgAnd || b == tgClose || b == tgIndexClose)) return 0;
    if (b == tgOpen || b == tgIndexOpen) ++depth;
    if (b == tgClose || b == tgIndexClose) --depth;
    if (const int16_t e = StepOverToken(code, pos); e != 0) return e;
  }
  // Running out of code is a normal end for an argument, unless a bracket opened inside it is
  // still waiting for its partner.
  return depth == 0 ? 0 : 41;
}

}  // namespace brenmox
