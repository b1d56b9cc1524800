// Compiled plans for the code most rows evaluate: value expressions made of
// columns, literals, the four operations with DIV and MOD, signs and
// CHOICE, and conditions made of comparisons, FROM ... UPTO, IN lists and
// LIKE joined by AND, OR and NOT. A plan is built once from the code's
// bytes and walked per row with typed registers, so a row costs no byte
// reading, no value-stack entries and, for numbers, no allocation.
//
// A plan computes exactly what the interpreter computes, with the
// interpreter's own arithmetic and comparison. Whatever is not plain (an
// error, a kind a shortcut does not cover, a sign of anything but a number)
// makes the plan give up for that call, and the interpreter evaluates the
// code from the start: the shapes planned have no side effects, so the
// second evaluation is the only one that counts.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcode.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxfunctions.h"
#include "brenmox/expr/bmxsolver.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcolumnvalues.h"
#include "brenmox/tables/bmxindexfile.h"
#include "platform/text.h"

namespace brenmox::bmxcoresolver {

namespace {

enum class TNodeKind : uint8_t {
  Column,
  Constant,
  Negate,
  Binary,
  Choice,
  Function,
  Compare,
  Range,
  InList,
  Like,
  And,
  Or,
  Not
};

// The built-in functions a plan computes itself (a function node's Op), by
// the group tag and sub-code the coder gives them.
enum TPlannedFunction : uint8_t { pfUpper, pfLeftStr, pfPos, pfRound };
struct TFunctionCode {
  uint8_t Group, Sub;
  TPlannedFunction Function;
  // The second argument: none, an integer, an integer that may be left
  // out (read as 0), a text.
  enum : uint8_t { None, Integer, OptionalInteger, Text } Second;
};
constexpr TFunctionCode kPlannedFunctions[] = {
    {201, 3, pfUpper, TFunctionCode::None},
    {207, 35, pfLeftStr, TFunctionCode::Integer},
    {206, 1, pfPos, TFunctionCode::Text},
    {207, 22, pfRound, TFunctionCode::OptionalInteger},
};

const TFunctionCode* PlannedFunction(uint8_t group, uint8_t sub) {
  for (const TFunctionCode& c : kPlannedFunctions)
    if (c.Group == group && c.Sub == sub) return &c;
  return nullptr;
}

// A number as the plan computes it without a variant. Left uninitialised
// where it is made (a walk makes several per row); every reader reads one
// that was set.
struct TNum {
  bool IsReal;
  uint64_t Bits;
};

// scNumber: a subtree the steps do not spell out (a CHOICE), computed as a
// plain number by the node's own reader.
enum TStepCode : uint8_t { scColumn, scConstant, scNegate, scBinary, scNumber };
constexpr int32_t kMaxSteppedDepth = 8;

struct TStep {
  TStepCode Code = scConstant;
  uint8_t Op = 0;
  // A column's node, or the subtree of scNumber.
  int32_t Node = -1;
  TNum Constant{};
};

struct TNode {
  TNodeKind Kind = TNodeKind::Constant;
  uint8_t Op = 0;
  uint8_t Slot = 0;
  uint16_t ColumnNo = 0;
  int32_t A = -1, B = -1, C = -1;
  // IN items, CHOICE alternatives.
  std::vector<int32_t> Items;
  // A constant's value, or the register a right operand is computed in.
  TBmxVariant Value;
  // A comparison, range or list whose other side is whole-number constants
  // only: those numbers (a comparison's in Low), so that an integer left
  // side is compared without a register or the general comparison.
  bool WholeConstants = false;
  int64_t Low = 0, High = 0;
  std::vector<int64_t> Whole;
  // Made only of columns, number literals, signs and the arithmetic
  // operators: computed first as plain numbers (TNum), the registers used
  // only where that gives up. Typed: the topmost such node of its subtree.
  bool Numeric = false, Typed = false;
  // A column's entry among the plan's distinct columns, read once per row.
  int32_t Read = -1;
  // A typed sign or operator: its subtree as steps on a stack of numbers,
  // walked without a call per node.
  std::vector<TStep> Steps;
  // A LIKE's text read from the record, kept to be refilled row by row.
  std::u16string Text;
};


constexpr uint8_t T = TBmxCoreSolver::tvTrue, F = TBmxCoreSolver::tvFalse;
constexpr int32_t kMaxDepth = 48;
constexpr size_t kMaxPlannedCode = 1024;
constexpr size_t kCacheEntries = 16;
// The builder's answer for code a plan does not cover (otherwise a node index).
constexpr int32_t kNotPlanned = -1;

uint32_t ReadLittle(std::string_view code, size_t at, int32_t bytes) {
  uint32_t v = 0;
  for (int32_t i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(code[at + size_t(i)]);
  return v;
}

int16_t Order(int64_t a, int64_t b) { return a < b ? 1 : (a == b ? 2 : 3); }
int16_t Order(double a, double b) { return a < b ? 1 : (a == b ? 2 : 3); }
double Real(const TBmxVariant& v) { return std::bit_cast<double>(v.Word64); }
int64_t Int(const TBmxVariant& v) { return int64_t(v.Word64); }

}  // namespace

// --- Building ------------------------------------------------------------------------------------------------------

struct TBmxCoreSolver::TFastPlan {
  std::vector<TNode> Nodes;
  int32_t Root = -1;
  bool HasStrings = false;
  // The distinct columns (slot, column number) the plan reads.
  std::vector<std::pair<uint8_t, uint16_t>> Columns;
  // A condition that is one test of a column against whole-number
  // constants, or such tests joined by AND: the tests from left to right,
  // decided on the columns' numbers without the walk down the tree.
  std::vector<int32_t> ColumnTests;
};

namespace {

// Reads code as the interpreter would and answers the node of what it read,
// or -1 for anything a plan does not cover. Positions count from 0.
class TPlanBuilder {
public:
  TPlanBuilder(std::string_view code, std::vector<TNode>& nodes, bool& hasStrings)
      : Code(code), Nodes(nodes), HasStrings(hasStrings) {}

  std::string_view Code;
  size_t Pos = 0;

  bool AtEnd() const { return Pos >= Code.size(); }
  uint8_t Peek() const { return AtEnd() ? uint8_t(0) : uint8_t(Code[Pos]); }

  int32_t Expression(int32_t depth) {
    if (depth > kMaxDepth) return kNotPlanned;
    int32_t left = Term(depth);
    while (left >= 0 && (Peek() == tgPlus || Peek() == tgMinus) && !AtEnd()) {
      const uint8_t op = Peek();
      ++Pos;
      const int32_t right = Term(depth);
      if (right < 0) return kNotPlanned;
      left = Binary(op, left, right);
    }
    // Casts and rounding are left to the interpreter.
    if (left >= 0 && !AtEnd() && (Peek() == tgCast || Peek() == tgRound)) return kNotPlanned;
    return left;
  }

  int32_t Term(int32_t depth) {
    int32_t left = Factor(depth);
    while (left >= 0 && !AtEnd() &&
           (Peek() == tgMul || Peek() == tgDivide || Peek() == tgMod || Peek() == tgDiv)) {
      const uint8_t op = Peek();
      ++Pos;
      const int32_t right = Factor(depth);
      if (right < 0) return kNotPlanned;
      left = Binary(op, left, right);
    }
    return left;
  }

  int32_t Factor(int32_t depth) {
    if (depth > kMaxDepth || AtEnd()) return kNotPlanned;
    const uint8_t tag = uint8_t(Code[Pos++]);
    int32_t node = -1;
    switch (tag) {
      case tgOpen:
        node = Expression(depth + 1);
        if (node < 0 || Peek() != tgClose || AtEnd()) return kNotPlanned;
        ++Pos;
        break;
      case tgPlus: node = Factor(depth + 1); break;
      case tgMinus: {
        const int32_t operand = Factor(depth + 1);
        if (operand < 0) return kNotPlanned;
        node = Add(TNodeKind::Negate);
        Nodes[size_t(node)].A = operand;
        break;
      }
      case tgField: node = Column(); break;
      case tgChoice: node = Choice(depth); break;
      case 201:
      case 206:
      case 207: node = Function(tag, depth); break;
      default:
        --Pos;
        node = Literal();
        break;
    }
    if (node < 0) return kNotPlanned;
    // Slices, members and assignments are the interpreter's.
    if (!AtEnd() && (Peek() == tgIndexOpen || Peek() == tgDot || Peek() == tgAssign)) return kNotPlanned;
    return node;
  }

  // A literal at the position; -1 for any other tag.
  int32_t Literal() {
    if (AtEnd()) return kNotPlanned;
    const uint8_t tag = uint8_t(Code[Pos]);
    size_t length = 0;
    switch (tag) {
      case tgInt8: length = 2; break;
      case tgInt16: length = 3; break;
      case tgInt64:
      case tgReal: length = 9; break;
      case tgString:
        if (Pos + 3 > Code.size()) return kNotPlanned;
        length = 3 + 2 * size_t(ReadLittle(Code, Pos + 1, 2));
        break;
      default: return kNotPlanned;
    }
    if (Pos + length > Code.size()) return kNotPlanned;
    const int32_t node = Add(TNodeKind::Constant);
    TBmxVariant& v = Nodes[size_t(node)].Value;
    switch (tag) {
      case tgInt8: BmxVariantSetInt64Value(v, uint8_t(Code[Pos + 1])); break;
      case tgInt16: BmxVariantSetInt64Value(v, ReadLittle(Code, Pos + 1, 2)); break;
      case tgInt64:
      case tgReal: {
        uint64_t bits = 0;
        for (int32_t i = 7; i >= 0; --i) bits = bits << 8 | uint8_t(Code[Pos + 1 + size_t(i)]);
        if (tag == tgInt64) BmxVariantSetInt64Value(v, int64_t(bits));
        else BmxVariantSetDoubleValue(v, std::bit_cast<double>(bits));
        break;
      }
      default: {
        std::u16string text((length - 3) / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(ReadLittle(Code, Pos + 3 + 2 * i, 2));
        BmxVariantSetStringValue(v, text);
        HasStrings = true;
        break;
      }
    }
    Pos += length;
    return node;
  }

  // The tag is read; slot and column follow.
  int32_t Column() {
    if (Pos + 3 > Code.size()) return kNotPlanned;
    const int32_t node = Add(TNodeKind::Column);
    TNode& n = Nodes[size_t(node)];
    n.Slot = uint8_t(Code[Pos]);
    n.ColumnNo = uint16_t(ReadLittle(Code, Pos + 1, 2));
    if (n.Slot < 1 || n.Slot > 254) return kNotPlanned;
    Pos += 3;
    return node;
  }

  // The tag is read; a count, the offsets and the area follow. Every
  // alternative must end where the next begins.
  int32_t Choice(int32_t depth) {
    const size_t tablePos = Pos;
    if (tablePos + 2 > Code.size()) return kNotPlanned;
    const int32_t count = int32_t(ReadLittle(Code, tablePos, 2));
    if (count < 2) return kNotPlanned;
    const size_t areaStart = tablePos + 2 + 2 * size_t(count);
    if (areaStart > Code.size()) return kNotPlanned;
    const auto offset = [&](int32_t k) { return size_t(ReadLittle(Code, tablePos + 2 * size_t(k), 2)); };
    const size_t areaLength = offset(count);
    if (areaStart + areaLength > Code.size()) return kNotPlanned;
    std::vector<size_t> starts{0};
    for (int32_t k = 1; k < count; ++k) {
      if (offset(k) < 1 || offset(k) > areaLength) return kNotPlanned;
      starts.push_back(offset(k) - 1);
    }
    const std::string_view area = Code.substr(areaStart, areaLength);
    std::vector<int32_t> parts;
    for (size_t k = 0; k < starts.size(); ++k) {
      TPlanBuilder part(area, Nodes, HasStrings);
      part.Pos = starts[k];
      const int32_t node = part.Expression(depth + 1);
      if (node < 0) return kNotPlanned;
      // The interpreter reads an argument until a byte that cannot go on
      // with it; one that would read on past the area is left to it.
      if (part.Pos >= areaLength) return kNotPlanned;
      parts.push_back(node);
    }
    const int32_t node = Add(TNodeKind::Choice);
    Nodes[size_t(node)].A = parts.front();
    Nodes[size_t(node)].Items.assign(parts.begin() + 1, parts.end());
    Pos = areaStart + areaLength;
    return node;
  }

  // The group tag is read; the sub-code, "(", the arguments separated by
  // "," and ")" follow, each argument an expression as the interpreter's
  // argument readers take it.
  int32_t Function(uint8_t group, int32_t depth) {
    if (AtEnd()) return kNotPlanned;
    const uint8_t sub = uint8_t(Code[Pos++]);
    const TFunctionCode* f = PlannedFunction(group, sub);
    if (!f || Peek() != tgOpen || AtEnd()) return kNotPlanned;
    ++Pos;
    const int32_t first = Expression(depth + 1);
    if (first < 0 || AtEnd()) return kNotPlanned;
    int32_t second = -1;
    if (f->Second != TFunctionCode::None && (Peek() == tgAnd || f->Second != TFunctionCode::OptionalInteger)) {
      if (Peek() != tgAnd) return kNotPlanned;
      ++Pos;
      second = Expression(depth + 1);
      if (second < 0 || AtEnd()) return kNotPlanned;
    }
    if (Peek() != tgClose) return kNotPlanned;
    ++Pos;
    const int32_t node = Add(TNodeKind::Function);
    TNode& n = Nodes[size_t(node)];
    n.Op = f->Function;
    n.A = first;
    n.B = second;
    return node;
  }

  // --- Conditions ---

  int32_t Or(int32_t depth) { return Joined(depth, tgOr); }

  int32_t Joined(int32_t depth, uint8_t joiner) {
    if (depth > kMaxDepth) return kNotPlanned;
    int32_t left = joiner == tgOr ? Joined(depth, tgAnd) : CondFactor(depth);
    while (left >= 0 && !AtEnd() && Peek() == joiner) {
      // Only code whose skip fields are in place: the interpreter's first
      // run inserts them.
      uint16_t skip = 0;
      if (!ReadSkipField(Code, int32_t(Pos + 1), skip)) return kNotPlanned;
      Pos += 4;
      const size_t start = Pos;
      const int32_t right = joiner == tgOr ? Joined(depth, tgAnd) : CondFactor(depth);
      if (right < 0 || Pos - start != skip) return kNotPlanned;
      const int32_t node = Add(joiner == tgOr ? TNodeKind::Or : TNodeKind::And);
      Nodes[size_t(node)].A = left;
      Nodes[size_t(node)].B = right;
      left = node;
    }
    return left;
  }

  int32_t CondFactor(int32_t depth) {
    if (depth > kMaxDepth || AtEnd()) return kNotPlanned;
    if (Peek() == tgNot) {
      ++Pos;
      const int32_t operand = CondFactor(depth + 1);
      if (operand < 0) return kNotPlanned;
      const int32_t node = Add(TNodeKind::Not);
      Nodes[size_t(node)].A = operand;
      return node;
    }
    if (Peek() == tgOpen) {
      ++Pos;
      const int32_t inner = Joined(depth + 1, tgOr);
      if (inner < 0 || AtEnd() || Peek() != tgClose) return kNotPlanned;
      ++Pos;
      return inner;
    }
    return Compare(depth);
  }

  // What ends an operand read on its own.
  static bool EndsOperand(uint8_t n) { return (n >= tgFrom && n <= 139) || n == tgAnd || n == tgOr || n == tgClose; }

  // An operand as the condition reader takes it: a lone column or literal
  // read directly, anything else as an expression.
  int32_t Operand(int32_t depth) {
    if (AtEnd()) return kNotPlanned;
    const uint8_t tag = Peek();
    const size_t start = Pos;
    int32_t node = -1;
    if (tag == tgField) {
      ++Pos;
      node = Column();
    } else {
      node = Literal();
    }
    if (node >= 0 && (AtEnd() || EndsOperand(Peek()))) return node;
    Pos = start;
    return Expression(depth + 1);
  }

  int32_t Compare(int32_t depth) {
    const int32_t left = Operand(depth);
    if (left < 0 || AtEnd()) return kNotPlanned;
    const uint8_t op = Peek();
    ++Pos;
    if (!AtEnd() && Peek() == tgAll) return kNotPlanned;
    switch (op) {
      case tgFrom: {
        const int32_t low = Operand(depth);
        if (low < 0 || AtEnd() || Peek() != tgUpto) return kNotPlanned;
        ++Pos;
        const int32_t high = Operand(depth);
        if (high < 0) return kNotPlanned;
        const int32_t node = Add(TNodeKind::Range);
        Nodes[size_t(node)].A = left;
        Nodes[size_t(node)].B = low;
        Nodes[size_t(node)].C = high;
        return Typed(node);
      }
      case tgIn: {
        int32_t p = int32_t(Pos) + 1, listStart = 0, listLength = 0;
        if (!ExtractInList(Code, p, listStart, listLength) || listLength < 1) return kNotPlanned;
        const std::string_view list = Code.substr(size_t(listStart - 1), size_t(listLength));
        std::vector<int32_t> items;
        TPlanBuilder part(list, Nodes, HasStrings);
        while (!part.AtEnd()) {
          const int32_t item = part.Operand(depth);
          if (item < 0) return kNotPlanned;
          items.push_back(item);
          if (part.AtEnd()) break;
          if (part.Peek() != tgAnd) return kNotPlanned;
          ++part.Pos;
          if (part.AtEnd()) return kNotPlanned;
        }
        Pos = size_t(p - 1);
        const int32_t node = Add(TNodeKind::InList);
        Nodes[size_t(node)].A = left;
        Nodes[size_t(node)].Items = std::move(items);
        return Typed(node);
      }
      case tgLike:
      case tgLess:
      case tgLessEqual:
      case tgEqual:
      case tgNotEqual:
      case tgGreaterEqual:
      case tgGreater: {
        const int32_t right = Operand(depth);
        if (right < 0) return kNotPlanned;
        const int32_t node = Add(op == tgLike ? TNodeKind::Like : TNodeKind::Compare);
        Nodes[size_t(node)].Op = op;
        Nodes[size_t(node)].A = left;
        Nodes[size_t(node)].B = right;
        return op == tgLike ? node : Typed(node);
      }
      default: return kNotPlanned;
    }
  }

private:
  std::vector<TNode>& Nodes;
  bool& HasStrings;

  int32_t Add(TNodeKind kind) {
    Nodes.emplace_back().Kind = kind;
    return int32_t(Nodes.size() - 1);
  }
  // A whole-number literal, or a sign before one (negated as a plan negates).
  bool WholeConstant(int32_t index, int64_t& value) const {
    const TNode& n = Nodes[size_t(index)];
    if (n.Kind == TNodeKind::Constant && n.Value.Kind == bvkInteger) {
      value = Int(n.Value);
      return true;
    }
    if (n.Kind != TNodeKind::Negate || !WholeConstant(n.A, value)) return false;
    value = int64_t(0 - uint64_t(value));
    return true;
  }
  int32_t Typed(int32_t index) {
    TNode& n = Nodes[size_t(index)];
    bool whole = true;
    if (n.Kind == TNodeKind::Range) {
      whole = WholeConstant(n.B, n.Low) && WholeConstant(n.C, n.High);
    } else if (n.Kind == TNodeKind::InList) {
      for (int32_t item : n.Items) {
        int64_t v = 0;
        whole = whole && WholeConstant(item, v);
        n.Whole.push_back(v);
      }
    } else {
      whole = WholeConstant(n.B, n.Low);
    }
    n.WholeConstants = whole;
    return index;
  }
  int32_t Binary(uint8_t op, int32_t left, int32_t right) {
    const int32_t node = Add(TNodeKind::Binary);
    Nodes[size_t(node)].Op = op;
    Nodes[size_t(node)].A = left;
    Nodes[size_t(node)].B = right;
    return node;
  }
};

}  // namespace

// Finds the numeric subtrees and the distinct columns of a built plan. A
// node's operands are always built before it, so one pass upwards sees
// them first.
static void MarkNumbers(TBmxCoreSolver::TFastPlan& plan) {
  std::vector<TNode>& nodes = plan.Nodes;
  for (TNode& n : nodes) {
    switch (n.Kind) {
      case TNodeKind::Column: {
        n.Numeric = true;
        const std::pair<uint8_t, uint16_t> key{n.Slot, n.ColumnNo};
        const auto at = std::find(plan.Columns.begin(), plan.Columns.end(), key);
        n.Read = int32_t(at - plan.Columns.begin());
        if (at == plan.Columns.end()) plan.Columns.push_back(key);
        break;
      }
      case TNodeKind::Constant: n.Numeric = n.Value.Kind == bvkInteger || n.Value.Kind == bvkReal; break;
      case TNodeKind::Negate: n.Numeric = nodes[size_t(n.A)].Numeric; break;
      case TNodeKind::Binary: n.Numeric = nodes[size_t(n.A)].Numeric && nodes[size_t(n.B)].Numeric; break;
      case TNodeKind::Choice:
        n.Numeric = nodes[size_t(n.A)].Numeric &&
                    std::all_of(n.Items.begin(), n.Items.end(), [&](int32_t i) { return nodes[size_t(i)].Numeric; });
        break;
      default: break;
    }
    n.Typed = n.Numeric;
  }
  // A text argument is not tried as a number first.
  for (TNode& n : nodes)
    if (n.Kind == TNodeKind::Function && n.Op != pfRound) {
      nodes[size_t(n.A)].Typed = false;
      if (n.Op == pfPos) nodes[size_t(n.B)].Typed = false;
    }
  for (TNode& n : nodes)
    if (n.Numeric && (n.Kind == TNodeKind::Negate || n.Kind == TNodeKind::Binary || n.Kind == TNodeKind::Choice)) {
      nodes[size_t(n.A)].Typed = false;
      if (n.Kind == TNodeKind::Binary) nodes[size_t(n.B)].Typed = false;
      for (int32_t i : n.Items) nodes[size_t(i)].Typed = false;
    }
  // A numeric CHOICE's selector and alternatives are walked as steps of
  // their own, as topmost numeric nodes are.
  std::vector<bool> ofChoice(nodes.size(), false);
  for (const TNode& n : nodes)
    if (n.Kind == TNodeKind::Choice && n.Numeric) {
      ofChoice[size_t(n.A)] = true;
      for (int32_t i : n.Items) ofChoice[size_t(i)] = true;
    }
  for (size_t i = 0; i < nodes.size(); ++i) {
    TNode& n = nodes[i];
    if ((!n.Typed && !ofChoice[i]) || (n.Kind != TNodeKind::Negate && n.Kind != TNodeKind::Binary)) continue;
    std::vector<TStep> steps;
    int32_t depth = 0, deepest = 0;
    // Operands before their operator; a right operand is computed above
    // its left one on the stack.
    const auto emit = [&](const auto& self, int32_t index) -> void {
      const TNode& m = nodes[size_t(index)];
      TStep step;
      switch (m.Kind) {
        case TNodeKind::Column:
          step.Code = scColumn;
          step.Node = index;
          ++depth;
          break;
        case TNodeKind::Constant:
          step.Constant = {m.Value.Kind == bvkReal, m.Value.Word64};
          ++depth;
          break;
        case TNodeKind::Negate:
          self(self, m.A);
          step.Code = scNegate;
          break;
        case TNodeKind::Choice:
          step.Code = scNumber;
          step.Node = index;
          ++depth;
          break;
        default:
          self(self, m.A);
          self(self, m.B);
          step.Code = scBinary;
          step.Op = m.Op;
          --depth;
          break;
      }
      deepest = std::max(deepest, depth);
      steps.push_back(step);
    };
    emit(emit, int32_t(i));
    if (deepest <= kMaxSteppedDepth) n.Steps = std::move(steps);
  }
}

// The column tests of a condition made only of them under AND, from left
// to right; false for any other shape.
static bool GatherColumnTests(const std::vector<TNode>& nodes, int32_t index, std::vector<int32_t>& tests) {
  const TNode& n = nodes[size_t(index)];
  if (n.Kind == TNodeKind::And)
    return GatherColumnTests(nodes, n.A, tests) && GatherColumnTests(nodes, n.B, tests);
  if ((n.Kind != TNodeKind::Compare && n.Kind != TNodeKind::Range && n.Kind != TNodeKind::InList) ||
      !n.WholeConstants)
    return false;
  const TNode& column = nodes[size_t(n.A)];
  if (column.Kind != TNodeKind::Column || column.Read < 0) return false;
  tests.push_back(index);
  return true;
}

static bool CanBegin(uint8_t tag, bool condition) {
  switch (tag) {
    case tgField:
    case tgInt8:
    case tgInt16:
    case tgInt64:
    case tgReal:
    case tgString:
    case tgOpen:
    case tgPlus:
    case tgMinus:
    case tgChoice:
    case 201:
    case 206:
    case 207: return true;
    case tgNot: return condition;
    default: return false;
  }
}

struct TBmxCoreSolver::TFastPlans {
  struct TEntry {
    bool Condition = false;
    std::string Code;
    // nullptr: code no plan covers. Shared with the scans that hold it.
    std::shared_ptr<TFastPlan> Plan;
  };
  std::vector<TEntry> Entries;
  size_t Next = 0;
  size_t LastHit = 0;
  // Set while a plan runs: a plan is never entered twice at once.
  bool Running = false;

  // Accessors and positions looked up in a context, kept from one call to
  // the next while the context answers the same stamp (a stamp is never
  // reused, so a context rebuilt at the same address starts afresh).
  struct TKeptSlot {
    uint8_t Slot = 0;
    uint16_t Position = 0;
    TBmxEvalAccessor* Accessor = nullptr;
  };
  TBmxEvalContext* KeptContext = nullptr;
  uint64_t KeptStamp = 0;
  std::array<TKeptSlot, 4> Kept;
  size_t KeptCount = 0;
  // The context's relation level of a condition's own record, -1 unknown.
  int16_t KeptBase = -1;
  // How many lookups the kept slots have answered.
  int64_t KeptHits = 0;

  // Forgets the kept slots unless they belong to this context as it
  // stands; answers whether slots may be kept for it.
  bool Keep(TBmxEvalContext* context) {
    const uint64_t stamp = context->GetStamp();
    if (context != KeptContext || stamp != KeptStamp || stamp == 0) {
      KeptContext = context;
      KeptStamp = stamp;
      KeptCount = 0;
      KeptBase = -1;
    }
    return stamp != 0;
  }

  static bool Same(const TEntry& e, std::string_view code, bool condition) {
    if (e.Condition != condition || e.Code.size() != code.size()) return false;
    // Codes are short: compared a word at a time without a call.
    const char* a = e.Code.data();
    const char* b = code.data();
    size_t n = code.size();
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    for (; n > 0; --n)
      if (*a++ != *b++) return false;
    return true;
  }

  TFastPlan* Find(std::string_view code, bool condition) { return FindShared(code, condition).get(); }

  const std::shared_ptr<TFastPlan>& FindShared(std::string_view code, bool condition) {
    // Rows of one walk ask for the same code over and over.
    if (LastHit < Entries.size() && Same(Entries[LastHit], code, condition)) return Entries[LastHit].Plan;
    for (size_t i = 0; i < Entries.size(); ++i)
      if (Same(Entries[i], code, condition)) {
        LastHit = i;
        return Entries[i].Plan;
      }
    // Code that cannot begin a planned shape (a function call, a variable)
    // is not remembered at all.
    static const std::shared_ptr<TFastPlan> none;
    if (code.empty() || code.size() > kMaxPlannedCode || !CanBegin(uint8_t(code[0]), condition)) return none;
    if (uint8_t(code[0]) >= tgFirstGroup && uint8_t(code[0]) <= tgLastGroup &&
        (code.size() < 2 || !PlannedFunction(uint8_t(code[0]), uint8_t(code[1]))))
      return none;
    auto plan = std::make_unique<TFastPlan>();
    TPlanBuilder builder(code, plan->Nodes, plan->HasStrings);
    plan->Root = condition ? builder.Or(0) : builder.Expression(0);
    if (plan->Root < 0 || !builder.AtEnd()) plan.reset();
    if (plan) {
      MarkNumbers(*plan);
      if (condition && !GatherColumnTests(plan->Nodes, plan->Root, plan->ColumnTests)) plan->ColumnTests.clear();
    }
    TEntry* slot = nullptr;
    if (Entries.size() < kCacheEntries) {
      slot = &Entries.emplace_back();
    } else {
      slot = &Entries[Next];
      Next = (Next + 1) % kCacheEntries;
    }
    slot->Condition = condition;
    slot->Code.assign(code);
    slot->Plan = std::move(plan);
    return slot->Plan;
  }
};

TBmxCoreSolver::TFastPlans& TBmxCoreSolver::Plans() {
  if (!FastPlans) FastPlans.reset(new TFastPlans);
  return *FastPlans;
}

void TBmxCoreSolver::TFastPlansDeleter::operator()(TFastPlans* plans) const { delete plans; }

// --- Running -----------------------------------------------------------------------------------------------------

namespace {

int16_t Order(const TNum& a, const TNum& b) {
  if (!a.IsReal && !b.IsReal) return Order(int64_t(a.Bits), int64_t(b.Bits));
  return Order(a.IsReal ? std::bit_cast<double>(a.Bits) : double(int64_t(a.Bits)),
               b.IsReal ? std::bit_cast<double>(b.Bits) : double(int64_t(b.Bits)));
}

// What a comparison operator makes of an order (1 less, 2 equal, 3 greater).
bool Holds(uint8_t op, int16_t c) {
  switch (op) {
    case tgLess: return c == 1;
    case tgLessEqual: return c == 1 || c == 2;
    case tgEqual: return c == 2;
    case tgNotEqual: return c == 1 || c == 3;
    case tgGreaterEqual: return c == 2 || c == 3;
    default: return c == 3;
  }
}

// A comparison operator on two integers, branching on the operator only.
bool HoldsWhole(uint8_t op, int64_t x, int64_t k) {
  switch (op) {
    case tgLess: return x < k;
    case tgLessEqual: return x <= k;
    case tgEqual: return x == k;
    case tgNotEqual: return x != k;
    case tgGreaterEqual: return x >= k;
    default: return x > k;
  }
}

// The interpreter's arithmetic on two numbers where it is plain: integers
// wrap, DIV truncates and MOD keeps the dividend's sign; a real on either
// side or a division computes in reals. False where the general way must
// decide: a divisor of 0 (or -1 for DIV and MOD), a real result out of
// range, DIV or MOD of a real.
[[gnu::always_inline]] inline bool PlainArithmetic(uint8_t op, TNum& left, const TNum& right) {
  if (!left.IsReal && !right.IsReal && op != tgDivide) {
    const uint64_t a = left.Bits, b = right.Bits;
    switch (op) {
      case tgPlus: left.Bits = a + b; return true;
      case tgMinus: left.Bits = a - b; return true;
      case tgMul: left.Bits = a * b; return true;
      case tgDiv:
      case tgMod:
        if (int64_t(b) != 0 && int64_t(b) != -1) {
          left.Bits = uint64_t(op == tgDiv ? int64_t(a) / int64_t(b) : int64_t(a) % int64_t(b));
          return true;
        }
        return false;
      default: return false;
    }
  }
  const double a = left.IsReal ? std::bit_cast<double>(left.Bits) : double(int64_t(left.Bits));
  const double b = right.IsReal ? std::bit_cast<double>(right.Bits) : double(int64_t(right.Bits));
  double x = std::numeric_limits<double>::infinity();
  switch (op) {
    case tgPlus: x = a + b; break;
    case tgMinus: x = a - b; break;
    case tgMul: x = a * b; break;
    case tgDivide:
      if (b != 0) x = a / b;
      break;
    default: break;
  }
  if (!std::isfinite(x)) return false;
  left.IsReal = true;
  left.Bits = std::bit_cast<uint64_t>(x);
  return true;
}

// How a column's stored bytes become a number without the variant read:
// the common number types of the record; everything else (texts, dates,
// memos, links, enumerations, old-level reals) reads through GetField.
enum TReadHow : uint8_t { rhUnset, rhGeneral, rhUInt8, rhInt16, rhInt32, rhInt64, rhReal, rhAnsi };

// One walk of a plan over the current records. Every member answers false
// when the interpreter must take over.
class TPlanRun {
public:
  TPlanRun(TBmxCoreSolver& solver, TBmxCoreSolver::TFastPlan& plan, TBmxEvalContext* context)
      : Solver(solver), Nodes(plan.Nodes), Context(context),
        ReadCount(std::min(plan.Columns.size(), Reads.size())) {
    ForgetReads();
  }

  TBmxCoreSolver& Solver;
  std::vector<TNode>& Nodes;
  TBmxEvalContext* Context;
  uint8_t Base = 1;
  // Counts the evaluations of the run: what a column read in this one
  // holds is read again only in the next.
  uint64_t Row = 0;
  // An accessor whose record is read from these bytes instead of from it
  // (a record the relation holds where it read it): nothing is read
  // through that accessor, which stands elsewhere.
  TBmxEvalAccessor* InPlace = nullptr;
  // Pointer and size apart: a span handed over whole is stored in two
  // words and read back as one, which stalls the processor on every row.
  const uint8_t* InPlaceData = nullptr;
  size_t InPlaceSize = 0;

  // A column read of the plan, set up from the column's description when
  // first read after its slot was found.
  struct TColumnRead {
    TReadHow How;
    bool Nullable;
    // A null without strict types reads as its type's default: that
    // number, when the default is one; the empty text of a text column.
    bool DefaultIsNumber;
    bool DefaultIsEmptyText;
    uint8_t SlotIndex;
    uint16_t Position;
    uint32_t Offset, End, RecordSize;
    TNum Default;
    uint64_t Row;
    bool Read;
    TNum Value;
  };
  std::array<TColumnRead, 8> Reads;
  size_t ReadCount;

  void ForgetReads() {
    for (size_t i = 0; i < ReadCount; ++i) {
      Reads[i].How = rhUnset;
      Reads[i].Row = 0;
      Reads[i].Read = false;
    }
  }

  static void Store(TBmxVariant& out, const TNum& x) {
    if (out.Kind == bvkInteger || out.Kind == bvkReal) {
      // What setting a number leaves in a number's register, without a
      // jump on the kind (a CHOICE may give either from row to row).
      out.Kind = x.IsReal ? bvkReal : bvkInteger;
      out.Word64 = x.Bits;
    } else if (x.IsReal) {
      BmxVariantSetDoubleValue(out, std::bit_cast<double>(x.Bits));
    } else {
      BmxVariantSetInt64Value(out, int64_t(x.Bits));
    }
  }

  [[gnu::always_inline]] bool Load(int32_t index, TBmxVariant& out, uint16_t& highest) {
    return Value(index, out, highest);
  }

  bool Value(int32_t index, TBmxVariant& out, uint16_t& highest) {
    TNode& n = Nodes[size_t(index)];
    if (n.Typed) {
      TNum x;
      if (Num(index, x, highest)) {
        Store(out, x);
        return true;
      }
    }
    switch (n.Kind) {
      case TNodeKind::Constant: BmxVariantCopy(out, n.Value); return true;
      case TNodeKind::Column: return ColumnValue(n, out, highest);
      case TNodeKind::Negate:
        if (!Value(n.A, out, highest)) return false;
        if (out.Kind == bvkReal) BmxVariantSetDoubleValue(out, -Real(out));
        else if (out.Kind == bvkInteger) BmxVariantSetInt64Value(out, int64_t(0 - out.Word64));
        else if (out.Kind != bvkNull) return false;
        return true;
      case TNodeKind::Binary: {
        if (!Load(n.A, out, highest)) return false;
        const TBmxVariant* right = &Nodes[size_t(n.B)].Value;
        if (Nodes[size_t(n.B)].Kind != TNodeKind::Constant) {
          TBmxVariant& reg = Nodes[size_t(n.B)].Value;
          if (!Load(n.B, reg, highest)) return false;
          right = &reg;
        }
        return Arithmetic(n.Op, out, *right);
      }
      case TNodeKind::Choice: {
        // Here when the CHOICE as a whole is no plain number: its parts
        // that are one are still computed as such.
        const auto part = [&](int32_t index, TBmxVariant& v) {
          TNum x;
          if (Nodes[size_t(index)].Numeric && Num(index, x, highest)) {
            Store(v, x);
            return true;
          }
          return Value(index, v, highest);
        };
        TBmxVariant& selector = Nodes[size_t(n.A)].Kind == TNodeKind::Constant ? out : Nodes[size_t(n.A)].Value;
        if (!part(n.A, selector) || selector.Kind != bvkInteger) return false;
        const int64_t chosen = Int(selector);
        const int32_t count = int32_t(n.Items.size()) + 1;
        const int32_t k = chosen >= 1 && chosen < count ? int32_t(chosen) : count - 1;
        return part(n.Items[size_t(k - 1)], out);
      }
      case TNodeKind::Function: return Function(n, out, highest);
      default: return false;
    }
  }

  // An argument of a function: a constant where it is, else computed in
  // its node's register.
  [[gnu::always_inline]] const TBmxVariant* Argument(int32_t index, uint16_t& highest) {
    TNode& a = Nodes[size_t(index)];
    if (a.Kind == TNodeKind::Constant) return &a.Value;
    return Load(index, a.Value, highest) ? &a.Value : nullptr;
  }

  // What the function's word computes, where its arguments are of the kinds
  // it reads (a text, an integer, a real) as they are: any other kind, a
  // null among them, goes through the interpreter's conversions there.
  bool Function(const TNode& n, TBmxVariant& out, uint16_t& highest) {
    const TBmxVariant* a = Argument(n.A, highest);
    if (!a) return false;
    const TBmxVariant* b = nullptr;
    if (n.B >= 0 && !(b = Argument(n.B, highest))) return false;
    switch (n.Op) {
      case pfUpper:
        if (a->Kind != bvkString) return false;
        if (out.Kind != bvkString) BmxVariantSetStringValue(out, u"");
        out.Text.resize(a->Text.size());
        for (size_t i = 0; i < a->Text.size(); ++i) out.Text[i] = CapsW(a->Text[i]);
        return true;
      case pfLeftStr: {
        if (a->Kind != bvkString || b->Kind != bvkInteger) return false;
        const int64_t count = Int(*b);
        if (out.Kind != bvkString) BmxVariantSetStringValue(out, u"");
        out.Text.assign(a->Text, 0, count < 1 ? 0 : size_t(std::min<int64_t>(count, int64_t(a->Text.size()))));
        return true;
      }
      case pfPos: {
        if (a->Kind != bvkString || b->Kind != bvkString) return false;
        size_t at = std::u16string::npos;
        if (!a->Text.empty()) at = b->Text.find(a->Text);
        Store(out, TNum{false, at == std::u16string::npos ? 0 : uint64_t(at) + 1});
        return true;
      }
      case pfRound: {
        if (a->Kind != bvkReal || (b && b->Kind != bvkInteger)) return false;
        const int64_t decimals = b ? Int(*b) : 0;
        const double r = bmxfunctions::EasyRound(Real(*a), decimals);
        if (decimals > 0) {
          Store(out, TNum{true, std::bit_cast<uint64_t>(r)});
          return true;
        }
        // Out of range the interpreter reports the error.
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
        Store(out, TNum{false, uint64_t(int64_t(r))});
        return true;
      }
      default: return false;
    }
  }

  // A numeric subtree as a plain number; false where the registers must
  // compute it (a null, a column read through GetField, what
  // PlainArithmetic leaves to the general way).
  bool Num(int32_t index, TNum& out, uint16_t& highest) {
    const TNode& n = Nodes[size_t(index)];
    switch (n.Kind) {
      case TNodeKind::Column: return ColumnNumber(n, out, highest);
      case TNodeKind::Constant:
        if (n.Value.Kind != bvkInteger && n.Value.Kind != bvkReal) return false;
        out.IsReal = n.Value.Kind == bvkReal;
        out.Bits = n.Value.Word64;
        return true;
      case TNodeKind::Negate:
        if (!n.Steps.empty()) return Stepped(n, out, highest);
        if (!Num(n.A, out, highest)) return false;
        out.Bits = Negated(out);
        return true;
      case TNodeKind::Binary: {
        if (!n.Steps.empty()) return Stepped(n, out, highest);
        TNum right;
        return Num(n.A, out, highest) && Num(n.B, right, highest) && PlainArithmetic(n.Op, out, right);
      }
      case TNodeKind::Choice: return Choice(n, out, highest);
      default: return false;
    }
  }

  // A CHOICE of numbers: the selector must be an integer, as the general
  // way requires; one out of range takes the last alternative.
  bool Choice(const TNode& n, TNum& out, uint16_t& highest) {
    TNum selector;
    if (!Num(n.A, selector, highest) || selector.IsReal) return false;
    const int64_t chosen = int64_t(selector.Bits);
    const size_t count = n.Items.size();
    const size_t k = chosen >= 1 && uint64_t(chosen) <= count ? size_t(chosen - 1) : count - 1;
    return Num(n.Items[k], out, highest);
  }

  static uint64_t Negated(const TNum& x) {
    return x.IsReal ? std::bit_cast<uint64_t>(-std::bit_cast<double>(x.Bits)) : 0 - x.Bits;
  }

  // What Num computes for the node, from its steps.
  bool Stepped(const TNode& n, TNum& out, uint16_t& highest) {
    // Kinds and bits on stacks of their own: a number stored in parts and
    // read back whole (as a copy of the pair reads it) stalls the processor.
    std::array<uint64_t, kMaxSteppedDepth> bits;
    std::array<bool, kMaxSteppedDepth> real;
    size_t top = 0;
    for (const TStep& step : n.Steps) {
      TNum x;
      switch (step.Code) {
        case scColumn:
          if (!ColumnNumber(Nodes[size_t(step.Node)], x, highest)) return false;
          real[top] = x.IsReal;
          bits[top++] = x.Bits;
          break;
        case scConstant:
          real[top] = step.Constant.IsReal;
          bits[top++] = step.Constant.Bits;
          break;
        case scNegate: bits[top - 1] = Negated(TNum{real[top - 1], bits[top - 1]}); break;
        case scBinary: {
          --top;
          x = {real[top - 1], bits[top - 1]};
          if (!PlainArithmetic(step.Op, x, TNum{real[top], bits[top]})) return false;
          real[top - 1] = x.IsReal;
          bits[top - 1] = x.Bits;
          break;
        }
        case scNumber:
          if (!Num(step.Node, x, highest)) return false;
          real[top] = x.IsReal;
          bits[top++] = x.Bits;
          break;
      }
    }
    out.IsReal = real[0];
    out.Bits = bits[0];
    return true;
  }

  // A column straight from the record's bytes, once per row.
  [[gnu::always_inline]] bool ColumnNumber(const TNode& n, TNum& out, uint16_t& highest) {
    if (n.Read < 0 || size_t(n.Read) >= ReadCount) return false;
    TColumnRead& r = Reads[size_t(n.Read)];
    if (r.Row != Row) {
      r.Row = Row;
      r.Read = false;
      if (r.How == rhUnset) SetUpRead(n, r);
      if (r.How == rhGeneral || r.How == rhAnsi) return false;
      TSlot& slot = Slots[r.SlotIndex];
      if (slot.BytesRow != Row) {
        slot.BytesRow = Row;
        slot.Bytes = slot.Accessor == InPlace ? TConstRecordBuffer(InPlaceData, InPlaceSize)
                                            : slot.Accessor->GetRecordBytes();
      }
      // A record of another layout than the one the read was set up for
      // (or none to show) reads the general way.
      if (slot.Bytes.size() != r.RecordSize) return false;
      const uint8_t* p = slot.Bytes.data() + r.Offset;
      // Built whole in a register and stored once: a value stored in parts
      // and read back whole stalls the processor.
      TNum value;
      if (r.Nullable && slot.Bytes[r.End - 1] == 0) {
        if (!r.DefaultIsNumber || Solver.GetStrictTypes()) return false;
        value = r.Default;
      } else {
        switch (r.How) {
          case rhUInt8: value = {false, p[0]}; break;
          case rhInt16: value = {false, uint64_t(int64_t(int16_t(Little(p, 2))))}; break;
          case rhInt32: value = {false, uint64_t(int64_t(int32_t(Little(p, 4))))}; break;
          case rhInt64: value = {false, Little(p, 8)}; break;
          default: value = {true, Little(p, 8)}; break;
        }
      }
      r.Value = value;
      r.Read = true;
      out = value;
    } else if (r.Read) {
      out = r.Value;
    } else {
      return false;
    }
    if (r.Position > highest) highest = r.Position;
    return true;
  }

  // An 8-bit text column straight from the record's bytes, as the text
  // decoder reads it (a length byte, or two for a slot of more than 256
  // bytes, a one-byte slot holding one character or none); false where it
  // reads through GetField.
  bool ColumnText(const TNode& n, std::u16string& text, uint16_t& highest) {
    if (n.Read < 0 || size_t(n.Read) >= ReadCount) return false;
    TColumnRead& r = Reads[size_t(n.Read)];
    if (r.How == rhUnset) SetUpRead(n, r);
    if (r.How != rhAnsi) return false;
    TSlot& slot = Slots[r.SlotIndex];
    if (slot.BytesRow != Row) {
      slot.BytesRow = Row;
      slot.Bytes = slot.Accessor == InPlace ? TConstRecordBuffer(InPlaceData, InPlaceSize)
                                            : slot.Accessor->GetRecordBytes();
    }
    if (slot.Bytes.size() != r.RecordSize) return false;
    if (r.Nullable && slot.Bytes[r.End - 1] == 0) {
      if (!r.DefaultIsEmptyText || Solver.GetStrictTypes()) return false;
      text.clear();
    } else {
      const uint8_t* p = slot.Bytes.data() + r.Offset;
      const uint32_t size = r.End - r.Offset - (r.Nullable ? 1 : 0);
      const uint8_t* chars = p;
      uint32_t length = 0;
      if (size == 1) {
        length = p[0] == 0 ? 0 : 1;
      } else if (size <= 256) {
        chars = p + 1;
        length = std::min<uint32_t>(p[0], size - 1);
      } else {
        chars = p + 2;
        length = std::min<uint32_t>(uint32_t(Little(p, 2)), size - 2);
      }
      text.resize(length);
      for (uint32_t i = 0; i < length; ++i) text[i] = platform::AnsiCharToWide(chars[i]);
    }
    if (r.Position > highest) highest = r.Position;
    return true;
  }

  // The record's little-endian numbers, as the field decoders read them.
  static uint64_t Little(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, size_t(bytes));
    } else {
      for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
  }

  [[gnu::noinline]] void SetUpRead(const TNode& n, TColumnRead& r) {
    r.How = rhGeneral;
    const TSlot* slot = FindSlot(n.Slot);
    if (!slot || slot < Slots.data() || slot >= Slots.data() + SlotCount) return;
    if (n.ColumnNo < 1 || n.ColumnNo > slot->Columns) return;
    TBmxRelation& relation = *slot->Relation;
    const TBmxColumnDef* def = relation.GetColumnDef(n.ColumnNo);
    if (!def || def->Size <= 0 || def->Position < 0 || relation.GetRecordSize() <= 0) return;
    const bool nullable = def->GetHasNullByte();
    const uint32_t width = uint32_t(def->Size) - (nullable ? 1 : 0);
    TReadHow how = rhGeneral;
    switch (def->ColumnType) {
      case bctByte:
      case bctBoolean: how = width >= 1 ? rhUInt8 : rhGeneral; break;
      case bctSmallInt: how = width >= 2 ? rhInt16 : rhGeneral; break;
      case bctLongInt:
      case bctRecordId:
      case bctLinkPosition: how = width >= 4 ? rhInt32 : rhGeneral; break;
      case bctHugeInt: how = width >= 8 ? rhInt64 : rhGeneral; break;
      case bctFloat: how = width >= 8 && relation.GetFileVersion() >= 2 ? rhReal : rhGeneral; break;
      // Older levels keep their texts in another code page.
      case bctString: how = width >= 1 && relation.GetFileVersion() >= 2 ? rhAnsi : rhGeneral; break;
      default: break;
    }
    const uint64_t end = uint64_t(def->Position) + uint64_t(def->Size);
    if (how == rhGeneral || end > uint64_t(relation.GetRecordSize())) return;
    TBmxVariant zero;
    BmxVariantSetDefaultValue(zero, GetBaseType(def->ColumnType));
    r.DefaultIsNumber = zero.Kind == bvkInteger || zero.Kind == bvkReal;
    r.DefaultIsEmptyText = zero.Kind == bvkString && zero.Text.empty();
    r.Default.IsReal = zero.Kind == bvkReal;
    r.Default.Bits = zero.Word64;
    r.Nullable = nullable;
    r.SlotIndex = uint8_t(slot - Slots.data());
    r.Position = slot->Position;
    r.Offset = uint32_t(def->Position);
    r.End = uint32_t(end);
    r.RecordSize = uint32_t(relation.GetRecordSize());
    r.How = how;
  }

  // The slots a run has looked up: nothing runs between two reads of one
  // run that could change a context's accessors or relations. Accessor and
  // position come from the plans' kept slots when the context allows it;
  // the relation is asked for on every run, since a slot's table may be
  // closed and another opened without the context knowing.
  // Filled as they are found (left uninitialised: a run is made per row).
  struct TSlot {
    uint8_t Slot;
    uint16_t Position;
    int32_t Columns;
    TBmxEvalAccessor* Accessor;
    TBmxRelation* Relation;
    // The record's bytes as asked for in evaluation BytesRow.
    uint64_t BytesRow;
    TConstRecordBuffer Bytes;
  };
  std::array<TSlot, 4> Slots;
  size_t SlotCount = 0;
  TSlot Spare;
  TBmxCoreSolver::TFastPlans* Kept = nullptr;

  [[gnu::always_inline]] const TSlot* FindSlot(uint8_t slot) {
    for (size_t i = 0; i < SlotCount; ++i)
      if (Slots[i].Slot == slot) return &Slots[i];
    return LookUpSlot(slot);
  }

  [[gnu::noinline]] const TSlot* LookUpSlot(uint8_t slot) {
    TSlot found{};
    found.Slot = slot;
    const TBmxCoreSolver::TFastPlans::TKeptSlot* kept = nullptr;
    if (Kept)
      for (size_t i = 0; i < Kept->KeptCount && !kept; ++i)
        if (Kept->Kept[i].Slot == slot) kept = &Kept->Kept[i];
    if (kept) {
      ++Kept->KeptHits;
      found.Accessor = kept->Accessor;
      found.Position = kept->Position;
    } else {
      found.Accessor = Context->GetAccessor(slot);
      if (!found.Accessor) return nullptr;
      found.Position = uint16_t(Context->RltnPosFromRltnIdx(slot) + 1);
      if (Kept && Kept->KeptCount < Kept->Kept.size())
        Kept->Kept[Kept->KeptCount++] = {slot, found.Position, found.Accessor};
    }
    found.Relation = found.Accessor->GetRelation();
    if (!found.Relation) return nullptr;
    found.Columns = found.Relation->GetColumnCount();
    if (SlotCount == Slots.size()) {
      Spare = found;
      return &Spare;
    }
    Slots[SlotCount] = found;
    return &Slots[SlotCount++];
  }

  [[gnu::always_inline]] bool ColumnValue(const TNode& n, TBmxVariant& out, uint16_t& highest) {
    // An 8-bit text as the record holds it, as GetField reads it.
    if (n.Read >= 0 && size_t(n.Read) < ReadCount) {
      TColumnRead& r = Reads[size_t(n.Read)];
      if (r.How == rhUnset) SetUpRead(n, r);
      if (r.How == rhAnsi) {
        if (out.Kind != bvkString) BmxVariantSetStringValue(out, u"");
        if (ColumnText(n, out.Text, highest)) return true;
      }
    }
    const TSlot* slot = FindSlot(n.Slot);
    if (!slot || n.ColumnNo < 1 || n.ColumnNo > slot->Columns || slot->Accessor == InPlace) return false;
    if (slot->Accessor->GetField(3, n.ColumnNo, out) != 0) return false;
    if (out.Kind == bvkNull && !Solver.GetStrictTypes())
      BmxVariantSetDefaultValue(out, GetBaseType(slot->Relation->GetDataType(n.ColumnNo)));
    if (slot->Position > highest) highest = slot->Position;
    return true;
  }

  bool Arithmetic(uint8_t op, TBmxVariant& left, const TBmxVariant& right) {
    if ((left.Kind == bvkInteger || left.Kind == bvkReal) && (right.Kind == bvkInteger || right.Kind == bvkReal)) {
      TNum a{left.Kind == bvkReal, left.Word64};
      if (PlainArithmetic(op, a, TNum{right.Kind == bvkReal, right.Word64})) {
        // What setting a number leaves in a number's register.
        left.Kind = a.IsReal ? bvkReal : bvkInteger;
        left.Word64 = a.Bits;
        return true;
      }
    }
    int16_t result = 0;
    switch (op) {
      case tgPlus: result = Solver.AddVariants(left, right); break;
      case tgMinus: result = Solver.SubtractVariants(left, right); break;
      case tgMul: result = Solver.MultiplyVariants(left, right, left); break;
      case tgDivide: result = Solver.DivideVariants(left, right, left); break;
      case tgMod: result = Solver.ModVariants(left, right, left); break;
      default: result = Solver.DivVariants(left, right, left); break;
    }
    return result == 0;
  }

  // A condition operand into a register (a constant is used where it is).
  [[gnu::always_inline]] const TBmxVariant* Operand(int32_t index, uint16_t& position) {
    TNode& n = Nodes[size_t(index)];
    if (n.Kind == TNodeKind::Constant) return &n.Value;
    if (!Load(index, n.Value, position) || n.Value.Kind == bvkEmpty || n.Value.Kind == bvkAny) return nullptr;
    return &n.Value;
  }

  static int16_t FastOrder(const TBmxVariant& a, const TBmxVariant& b) {
    if (a.Kind == bvkInteger) {
      if (b.Kind == bvkInteger) return Order(Int(a), Int(b));
      if (b.Kind == bvkReal) return Order(double(Int(a)), Real(b));
    } else if (a.Kind == bvkReal) {
      if (b.Kind == bvkInteger) return Order(Real(a), double(Int(b)));
      if (b.Kind == bvkReal) return Order(Real(a), Real(b));
    }
    return -1;
  }

  // The session's settings, asked for only when something else than two
  // numbers meets: false when texts must go to the interpreter, which
  // switches carets in them.
  bool ServicesKnown = false;
  TStrCmpOptions SessionOptions = 0;
  bool CaretSwap = false;
  bool OtherThanNumbers() {
    if (!ServicesKnown) {
      ServicesKnown = true;
      if (TBmxServices* services = Solver.GetServices()) {
        SessionOptions = services->CmpOptions;
        CaretSwap = services->CaretSwap;
      }
    }
    return !CaretSwap;
  }

  // 0 for null on either side, else 1, 2 or 3; false where the comparison
  // fails. Comparison operators compare texts with the session's options,
  // ranges and lists without.
  bool Compare(const TBmxVariant& a, const TBmxVariant& b, bool sessionOptions, int16_t& c) {
    c = FastOrder(a, b);
    if (c >= 0) return true;
    if (!OtherThanNumbers()) return false;
    c = Solver.CompareVariants(a, b, sessionOptions ? SessionOptions : TStrCmpOptions(0));
    return c >= 0;
  }

  // A truth value with its relation-level pair; false for the interpreter.
  bool Condition(int32_t index, uint8_t& truth, uint8_t& low, uint8_t& high) {
    TNode& n = Nodes[size_t(index)];
    switch (n.Kind) {
      case TNodeKind::And:
      case TNodeKind::Or: {
        const bool isAnd = n.Kind == TNodeKind::And;
        if (!Condition(n.A, truth, low, high)) return false;
        if (truth == (isAnd ? F : T)) return true;
        uint8_t t2 = 0, low2 = 0, high2 = 0;
        if (!Condition(n.B, t2, low2, high2)) return false;
        // Both sides are determined here, so the tables reduce to these.
        truth = isAnd ? (truth == T && t2 == T ? T : F) : (truth == T || t2 == T ? T : F);
        low = isAnd ? std::min(low, low2) : std::max(low, low2);
        high = isAnd ? std::max(high, high2) : std::min(high, high2);
        return true;
      }
      case TNodeKind::Not:
        if (!Condition(n.A, truth, low, high)) return false;
        std::swap(low, high);
        truth = truth == T ? F : T;
        return true;
      default: break;
    }
    uint16_t position = 0;
    bool holds = false;
    if (n.Kind != TNodeKind::Like && Nodes[size_t(n.A)].Numeric && TypedCondition(n, holds, position))
      return Decided(holds, position, truth, low, high);
    position = 0;
    if (n.Kind == TNodeKind::Like) {
      // A text column against a text literal: matched on the column's
      // text as the record holds it, without the variant read.
      const TNode& pattern = Nodes[size_t(n.B)];
      if (Nodes[size_t(n.A)].Kind == TNodeKind::Column && pattern.Kind == TNodeKind::Constant &&
          pattern.Value.Kind == bvkString && OtherThanNumbers() && ColumnText(Nodes[size_t(n.A)], n.Text, position))
        return Decided(MatchW(n.Text, pattern.Value.Text, false, u'?', u'*', u'\0'), position, truth, low, high);
      position = 0;
    }
    const TBmxVariant* left = Operand(n.A, position);
    if (!left) return false;
    if (n.WholeConstants && left->Kind == bvkInteger) {
      // What the general comparison of two integers decides.
      const int64_t x = Int(*left);
      if (n.Kind == TNodeKind::Range) {
        holds = (x >= n.Low) & (x <= n.High);
      } else if (n.Kind == TNodeKind::InList) {
        for (const int64_t item : n.Whole) holds |= item == x;
      } else {
        holds = HoldsWhole(n.Op, x, n.Low);
      }
      return Decided(holds, position, truth, low, high);
    }
    switch (n.Kind) {
      case TNodeKind::Compare: {
        const TBmxVariant* right = Operand(n.B, position);
        int16_t c = 0;
        if (!right || !Compare(*left, *right, true, c)) return false;
        holds = Holds(n.Op, c);
        break;
      }
      case TNodeKind::Range: {
        const TBmxVariant* low = Operand(n.B, position);
        if (!low) return false;
        const TBmxVariant* high = Operand(n.C, position);
        int16_t a = 0, b = 0;
        if (!high || !Compare(*left, *low, false, a) || !Compare(*left, *high, false, b)) return false;
        holds = a != 0 && b != 0 && (a == 2 || a == 3) && (b == 1 || b == 2);
        break;
      }
      case TNodeKind::InList:
        for (int32_t item : n.Items) {
          const TBmxVariant* value = Operand(item, position);
          int16_t c = 0;
          if (!value || !Compare(*left, *value, false, c)) return false;
          if (c == 2) {
            holds = true;
            break;
          }
        }
        break;
      case TNodeKind::Like: {
        const TBmxVariant* right = Operand(n.B, position);
        if (!right || left->Kind != bvkString || right->Kind != bvkString || !OtherThanNumbers()) return false;
        holds = MatchW(left->Text, right->Text, false, u'?', u'*', u'\0');
        break;
      }
      default: return false;
    }
    return Decided(holds, position, truth, low, high);
  }

  // A comparison, range or list of numbers decided on plain numbers: two
  // numbers always compare as the general comparison orders them. False
  // where an operand is not a plain number here.
  bool TypedCondition(const TNode& n, bool& holds, uint16_t& position) {
    TNum x;
    if (!Num(n.A, x, position)) return false;
    if (n.WholeConstants) {
      holds = HoldsForWhole(n, x);
      return true;
    }
    if (n.Kind != TNodeKind::Compare || !Nodes[size_t(n.B)].Numeric) return false;
    TNum y;
    if (!Num(n.B, y, position)) return false;
    holds = Holds(n.Op, Order(x, y));
    return true;
  }

  // A comparison, range or list against whole-number constants on a plain
  // number, as the general comparison orders the two.
  [[gnu::always_inline]] static bool HoldsForWhole(const TNode& n, const TNum& x) {
    bool holds = false;
    if (!x.IsReal) {
      // Without a branch on the value, which rows would predict badly.
      const int64_t v = int64_t(x.Bits);
      if (n.Kind == TNodeKind::Range) {
        holds = (v >= n.Low) & (v <= n.High);
      } else if (n.Kind == TNodeKind::InList) {
        for (const int64_t item : n.Whole) holds |= item == v;
      } else {
        holds = HoldsWhole(n.Op, v, n.Low);
      }
      return holds;
    }
    const double v = std::bit_cast<double>(x.Bits);
    if (n.Kind == TNodeKind::Range) {
      const int16_t a = Order(v, double(n.Low)), b = Order(v, double(n.High));
      holds = (a == 2 || a == 3) && (b == 1 || b == 2);
    } else if (n.Kind == TNodeKind::InList) {
      for (const int64_t item : n.Whole) holds |= Order(v, double(item)) == 2;
    } else {
      holds = Holds(n.Op, Order(v, double(n.Low)));
    }
    return holds;
  }

  // The condition of a plan made of column tests (TFastPlan::ColumnTests):
  // each column read straight into a number and tested, with the truth and
  // levels Condition gives an AND of them. Where a column is no plain
  // number on this row the tree decides it all.
  bool ColumnTests(const std::vector<int32_t>& tests, int32_t root, uint8_t& truth, uint8_t& low, uint8_t& high) {
    bool first = true;
    for (const int32_t index : tests) {
      const TNode& n = Nodes[size_t(index)];
      TNum x;
      uint16_t position = 0;
      if (!ColumnNumber(Nodes[size_t(n.A)], x, position)) return Condition(root, truth, low, high);
      uint8_t t = 0, l = 0, h = 0;
      Decided(HoldsForWhole(n, x), position, t, l, h);
      if (first) {
        truth = t, low = l, high = h;
        first = false;
      } else {
        truth = truth == T && t == T ? T : F;
        low = std::min(low, l);
        high = std::max(high, h);
      }
      // AND stops at its first false side.
      if (truth == F) return true;
    }
    return true;
  }

  // A run of records in place (`count` records of `size` bytes from
  // `bytes`, all of the accessor InPlace) of a plan made of column tests,
  // after a row of this run set their reads up: each record decided as
  // ColumnTests decides it, without a call per record. `holds(k)` is
  // called for the k-th record that holds; `stop` answers whether to end.
  // The number of records decided, those before the first one the run
  // leaves to the row's own way (a null it cannot read as a number), or
  // through the record whose `holds` asked to stop; 0 where the tests'
  // reads do not allow it.
  template <class Holds>
  int32_t ColumnTestsOverRun(const std::vector<int32_t>& tests, const uint8_t* bytes, size_t size, int32_t count,
                             Holds&& holds, bool& stopped) {
    struct TTest {
      const TNode* Node;
      TReadHow How;
      bool Nullable;
      uint32_t Offset, NullAt;
      bool DefaultIsNumber;
      TNum Default;
    };
    std::array<TTest, 8> prepared;
    if (tests.empty() || tests.size() > prepared.size()) return 0;
    for (size_t i = 0; i < tests.size(); ++i) {
      const TNode& n = Nodes[size_t(tests[i])];
      const TNode& column = Nodes[size_t(n.A)];
      if (column.Read < 0 || size_t(column.Read) >= ReadCount) return 0;
      const TColumnRead& r = Reads[size_t(column.Read)];
      if (r.How == rhUnset || r.How == rhGeneral || r.How == rhAnsi || r.RecordSize != size ||
          Slots[r.SlotIndex].Accessor != InPlace || r.End < 1 || r.End > size)
        return 0;
      prepared[i] = {&n, r.How, r.Nullable, r.Offset, r.End - 1, r.DefaultIsNumber, r.Default};
    }
    const size_t testCount = tests.size();
    const uint8_t* record = bytes;
    for (int32_t k = 0; k < count; ++k, record += size) {
      bool all = true;
      for (size_t i = 0; i < testCount && all; ++i) {
        const TTest& t = prepared[i];
        TNum x;
        if (t.Nullable && record[t.NullAt] == 0) {
          // As ColumnNumber: a null reads as its default unless types are
          // strict; otherwise the row's own way decides it.
          if (!t.DefaultIsNumber || Solver.GetStrictTypes()) return k;
          x = t.Default;
        } else {
          const uint8_t* p = record + t.Offset;
          switch (t.How) {
            case rhUInt8: x = {false, p[0]}; break;
            case rhInt16: x = {false, uint64_t(int64_t(int16_t(Little(p, 2))))}; break;
            case rhInt32: x = {false, uint64_t(int64_t(int32_t(Little(p, 4))))}; break;
            case rhInt64: x = {false, Little(p, 8)}; break;
            default: x = {true, Little(p, 8)}; break;
          }
        }
        all = HoldsForWhole(*t.Node, x);
      }
      if (all && !holds(k)) {
        stopped = true;
        return k + 1;
      }
    }
    return count;
  }

  bool Decided(bool holds, uint16_t position, uint8_t& truth, uint8_t& low, uint8_t& high) const {
    truth = holds ? T : F;
    const uint8_t level = uint8_t(std::min<uint16_t>(position, 255));
    low = holds ? Base : level;
    high = holds ? level : Base;
    return true;
  }
};

}  // namespace

uint8_t TBmxCoreSolver::ConditionBase(TBmxEvalContext* context) {
  if (!context) return 1;
  TFastPlans& plans = Plans();
  const bool keeps = !plans.Running && plans.Keep(context);
  if (keeps && plans.KeptBase >= 0) return uint8_t(plans.KeptBase);
  const uint8_t base = uint8_t(std::clamp<int16_t>(int16_t(context->RltnPosFromRltnIdx(0) + 1), 0, 255));
  if (keeps) plans.KeptBase = base;
  return base;
}

bool TBmxCoreSolver::HasPlan(std::string_view code, bool condition) {
  return !Plans().Running && Plans().Find(code, condition) != nullptr;
}

bool TBmxCoreSolver::PlansMayRun() {
  // A walk recurses along the code as the interpreter does, but with less
  // stack; where the stack runs low the interpreter reports it.
  return !FactorOnly && PlansEnabled && !Plans().Running && !StackExhausted();
}

struct TBmxCoreSolver::TPlanWalk {
  TPlanWalk(TBmxCoreSolver& solver, TFastPlan& plan) : Run(solver, plan, nullptr), Plan(&plan) {}
  TPlanRun Run;
  TFastPlan* Plan;
  uint64_t Stamp = 0;
  uint8_t Base = 1;
  // The last row was read in place and decided by the plan: nothing but
  // the walk's own bookkeeping ran since, so the context and the
  // session's settings stand as they stood.
  bool Steady = false;
};

void TBmxCoreSolver::TPlanWalkDeleter::operator()(TPlanWalk* walk) const { delete walk; }

bool TBmxCoreSolver::WalkRow(std::unique_ptr<TPlanWalk, TPlanWalkDeleter>& walk, TFastPlan& plan,
                             TBmxEvalContext* context, bool condition, TBmxVariant* value, bool& result,
                             uint16_t& levels, TBmxEvalAccessor* inPlace, const uint8_t* bytes, size_t byteCount) {
  if (!walk || walk->Plan != &plan) walk.reset(new TPlanWalk(*this, plan));
  TPlanRun& run = walk->Run;
  const bool steady = inPlace && walk->Steady && context == run.Context && walk->Stamp != 0;
  walk->Steady = false;
  if (!steady) {
    // The slots found on earlier rows serve while the context stands as it
    // stood; a stamp of 0 keeps nothing.
    const uint64_t stamp = context->GetStamp();
    if (context != run.Context || stamp != walk->Stamp || stamp == 0) {
      run.Context = context;
      run.SlotCount = 0;
      run.ForgetReads();
      walk->Stamp = stamp;
      if (condition) walk->Base = uint8_t(std::clamp<int16_t>(int16_t(context->RltnPosFromRltnIdx(0) + 1), 0, 255));
    }
    // The session's settings may change between rows.
    run.ServicesKnown = false;
  }
  ++run.Row;
  run.Base = walk->Base;
  run.InPlace = inPlace;
  run.InPlaceData = bytes;
  run.InPlaceSize = byteCount;
  TFastPlans& plans = *FastPlans;
  plans.Running = true;
  struct TDone {
    bool& Running;
    ~TDone() { Running = false; }
  } done{plans.Running};
  if (!condition) {
    uint16_t highest = 0;
    if (!run.Value(plan.Root, *value, highest)) return false;
    levels = highest;
    walk->Steady = inPlace != nullptr;
    return true;
  }
  uint8_t truth = 0, low = 0, high = 0;
  if (!(plan.ColumnTests.empty() ? run.Condition(plan.Root, truth, low, high)
                                 : run.ColumnTests(plan.ColumnTests, plan.Root, truth, low, high)))
    return false;
  result = truth == tvTrue;
  levels = uint16_t(low + 256 * high);
  walk->Steady = inPlace != nullptr;
  return true;
}

int32_t TBmxCoreSolver::WalkRun(TPlanWalk* walk, TFastPlan& plan, TBmxEvalContext* context,
                                TBmxEvalAccessor* inPlace, const uint8_t* bytes, size_t size, int32_t count,
                                int32_t recordNo, const std::function<bool(int32_t recordNo)>& passed,
                                bool& stopped) {
  // Only after a row of the walk was decided in place by the plan, which
  // set the reads up: nothing else ran since, so the context and the
  // session's settings stand as they stood.
  if (!walk || walk->Plan != &plan || !walk->Steady || !inPlace || !bytes || count <= 0 ||
      context != walk->Run.Context || walk->Stamp == 0 || !ScanPlanMayRun())
    return 0;
  TPlanRun& run = walk->Run;
  if (run.InPlace != inPlace || run.InPlaceSize != size) return 0;
  TFastPlans& plans = *FastPlans;
  plans.Running = true;
  struct TDone {
    bool& Running;
    ~TDone() { Running = false; }
  } done{plans.Running};
  const auto holds = [&](int32_t k) {
    // What `passed` does runs outside the plan.
    plans.Running = false;
    const bool more = passed(recordNo + k);
    plans.Running = true;
    return more;
  };
  int32_t decided = 0;
  if (!plan.ColumnTests.empty()) {
    decided = run.ColumnTestsOverRun(plan.ColumnTests, bytes, size, count, holds, stopped);
  } else {
    // Any other plan row by row as WalkRow runs it, without the walk's
    // bookkeeping between rows; a record it leaves to the interpreter ends
    // the run there.
    for (; decided < count; ++decided) {
      ++run.Row;
      run.InPlaceData = bytes + std::size_t(decided) * size;
      uint8_t truth = 0, low = 0, high = 0;
      if (!run.Condition(plan.Root, truth, low, high)) break;
      if (truth == tvTrue && !holds(decided)) {
        stopped = true;
        ++decided;
        break;
      }
    }
  }
  InPlaceRecords += decided;
  return decided;
}

bool TBmxCoreSolver::FastExpression(std::string_view code, TBmxVariant& value, uint16_t& highestRltnPos) {
  if (!PlansMayRun()) return false;
  TFastPlan* plan = Plans().Find(code, false);
  TBmxEvalContext* context = plan ? GetEvalContext() : nullptr;
  return context && RunExpression(*plan, context, value, highestRltnPos);
}

bool TBmxCoreSolver::RunExpression(TFastPlan& plan, TBmxEvalContext* context, TBmxVariant& value,
                                   uint16_t& highestRltnPos) {
  TFastPlans& plans = Plans();
  plans.Running = true;
  struct TDone {
    bool& Running;
    ~TDone() { Running = false; }
  } done{plans.Running};
  TPlanRun run(*this, plan, context);
  run.Kept = plans.Keep(context) ? &plans : nullptr;
  run.Row = 1;
  uint16_t highest = 0;
  if (!run.Value(plan.Root, value, highest)) return false;
  highestRltnPos = highest;
  return true;
}

bool TBmxCoreSolver::FastCondition(const std::string& code, TBmxEvalContext* context, uint8_t base, bool& result,
                                   uint16_t& levels) {
  if (!context || !PlansMayRun()) return false;
  TFastPlan* plan = Plans().Find(code, true);
  return plan && RunCondition(*plan, context, base, result, levels);
}

bool TBmxCoreSolver::RunCondition(TFastPlan& plan, TBmxEvalContext* context, int16_t base, bool& result,
                                  uint16_t& levels) {
  TFastPlans& plans = Plans();
  const bool keeps = plans.Keep(context);
  if (base < 0) {
    if (keeps && plans.KeptBase >= 0) {
      base = plans.KeptBase;
    } else {
      base = std::clamp<int16_t>(int16_t(context->RltnPosFromRltnIdx(0) + 1), 0, 255);
      if (keeps) plans.KeptBase = base;
    }
  }
  plans.Running = true;
  struct TDone {
    bool& Running;
    ~TDone() { Running = false; }
  } done{plans.Running};
  TPlanRun run(*this, plan, context);
  run.Kept = keeps ? &plans : nullptr;
  run.Base = uint8_t(base);
  run.Row = 1;
  uint8_t truth = 0, low = 0, high = 0;
  if (!(plan.ColumnTests.empty() ? run.Condition(plan.Root, truth, low, high)
                                 : run.ColumnTests(plan.ColumnTests, plan.Root, truth, low, high)))
    return false;
  result = truth == tvTrue;
  levels = uint16_t(low + 256 * high);
  return true;
}

// --- Code evaluated over many rows ---------------------------------------------------------------------------

namespace {
// The context a scan reads: found again only when the solver's installed
// context is not the one it was found under.
TBmxEvalContext* ScanContext(TBmxCoreSolver& solver, TBmxEvalContext*& installed, TBmxEvalContext*& found,
                             TBmxEvalContext* current) {
  if (!found || current != installed) {
    installed = current;
    found = solver.GetEvalContext();
  }
  return found;
}
}  // namespace

TBmxCoreSolver::TConditionScan::TConditionScan(TBmxCoreSolver& solver, std::string& code, int16_t objectId)
    : Solver(solver), Code(code), ObjectId(objectId) {
  Look();
}

TBmxCoreSolver::TConditionScan::~TConditionScan() = default;

void TBmxCoreSolver::TConditionScan::Look() {
  if (!Code.empty()) Plan = Solver.Plans().FindShared(Code, true);
}

bool TBmxCoreSolver::TConditionScan::Passes(int16_t& error, uint16_t& levels) {
  // A scan's plan came from the plans, which are made then.
  if (Plan && !Solver.FactorOnly && Solver.PlansEnabled && !Solver.FastPlans->Running && !Solver.StackExhausted()) {
    TBmxEvalContext* context = ScanContext(Solver, Installed, Context, Solver.Context);
    bool result = false;
    if (context && Solver.WalkRow(Walk, *Plan, context, true, nullptr, result, levels)) {
      error = 0;
      return result;
    }
  }
  const bool result = Solver.X_Passt(ObjectId, Code, 3, error, levels);
  // The first evaluation of fresh code inserts its skip fields, after
  // which it may have a plan.
  if (!Plan && !LookedAgain) {
    LookedAgain = true;
    Look();
  }
  return result;
}

TBmxCoreSolver::TExpressionScan::TExpressionScan(TBmxCoreSolver& solver, std::string_view code, int16_t objectId)
    : Solver(solver), Code(code), ObjectId(objectId), Plan(solver.Plans().FindShared(code, false)) {}

TBmxCoreSolver::TExpressionScan::~TExpressionScan() = default;

int16_t TBmxCoreSolver::TExpressionScan::Calculate(TBmxVariant& value, uint16_t& highestRltnPos) {
  if (Plan && !Solver.FactorOnly && Solver.PlansEnabled && !Solver.FastPlans->Running && !Solver.StackExhausted()) {
    TBmxEvalContext* context = ScanContext(Solver, Installed, Context, Solver.Context);
    bool unused = false;
    if (context && Solver.WalkRow(Walk, *Plan, context, false, &value, unused, highestRltnPos)) return 0;
  }
  int32_t position = 1;
  return Solver.Interpret(ObjectId, Code, position, 3, value, highestRltnPos);
}

// --- Walks over an accessor's records ---------------------------------------------------------------------------

bool TBmxCoreSolver::ScanPlanMayRun() const {
  return !FactorOnly && PlansEnabled && !FastPlans->Running && !StackExhausted();
}

namespace {

// What a record's evaluation in a walk asks of the walk next.
enum class TWalkStep : uint8_t { Next, NextAfterOthers, Stop };

// A walk of an accessor's records that reads them where the relation holds
// them: set up only when the accessor walks its whole relation in record
// order (as First and Next would give the records) and the context reads
// the accessor's slot through it. A read of the relation is held for the
// walk, inside which the relation hands out what it read ahead while the
// lock epoch and the data file's change count show nothing changed.
class TInPlaceWalk {
public:
  TInPlaceWalk(TBmxEvalAccessor& accessor, TBmxEvalContext* context) {
    TBmxRelation* relation = accessor.GetRelation();
    if (!relation || !context || !accessor.WalksRecordOrder()) return;
    if (context->GetAccessor(accessor.GetRltnIdx()) != &accessor || relation->GetRecordSize() <= 0) return;
    if (relation->WaitRead() != 0) return;
    Relation = relation;
    Record.resize(std::size_t(relation->GetRecordSize()));
  }
  ~TInPlaceWalk() {
    if (Relation) Relation->EndRead();
  }
  TInPlaceWalk(const TInPlaceWalk&) = delete;
  TInPlaceWalk& operator=(const TInPlaceWalk&) = delete;

  bool Serves() const { return Relation != nullptr; }
  std::size_t RecordSize() const { return Record.size(); }

  // Calls row(recordNo, bytes) for every record from `first` on in record
  // order: the bytes where the relation read them ahead, else a copy read
  // now; empty when the record cannot be read (the accessor reads it
  // then). A row that let anything but a test of the bytes run
  // (NextAfterOthers) ends the run of records in hand: the next is asked
  // for again, which sees whatever that changed.
  // Where records lie ahead, `run(recordNo, bytes, count, stopped)` is
  // offered them first: it answers how many from the first on it decided
  // (setting `stopped` to end the walk); the rest go to `row` one by one,
  // and what follows the one `row` took is offered to `run` again.
  template <class Run, class Row>
  void Records(int32_t first, Run&& run, Row&& row) {
    TBmxRelation& relation = *Relation;
    const std::size_t size = Record.size();
    const uint8_t* ahead = nullptr;
    int32_t aheadCount = 0;
    if (first <= 0 || first > relation.GetRecordCount()) return;
    for (int32_t recordNo = first; recordNo > 0;
         recordNo = aheadCount > 0 ? recordNo + 1 : relation.GetNextRecordNo(recordNo)) {
      if (aheadCount == 0) ahead = relation.RecordsAhead(recordNo, aheadCount);
      if (aheadCount > 0) {
        bool stopped = false;
        const int32_t decided = std::clamp<int32_t>(run(recordNo, ahead, aheadCount, stopped), 0, aheadCount);
        if (stopped) return;
        if (decided == aheadCount) {
          // The record after the run, as the loop's step finds it.
          recordNo += decided - 1;
          aheadCount = 0;
          continue;
        }
        recordNo += decided;
        ahead += std::size_t(decided) * size;
        aheadCount -= decided;
      }
      TConstRecordBuffer bytes;
      if (aheadCount > 0) {
        bytes = TConstRecordBuffer(ahead, size);
        ahead += size;
        --aheadCount;
      } else if (relation.ReadRecord(recordNo, TRecordBuffer(Record)) == 0) {
        bytes = TConstRecordBuffer(Record);
      }
      const TWalkStep step = row(recordNo, bytes);
      if (step == TWalkStep::Stop) return;
      if (step == TWalkStep::NextAfterOthers) aheadCount = 0;
    }
  }

private:
  TBmxRelation* Relation = nullptr;
  std::vector<uint8_t> Record;
};

// Whether a plan reads columns of the slot only: another accessor's read
// could be one of the same table, whose read would move what the
// relation read ahead.
class TOwnColumns {
public:
  explicit TOwnColumns(uint16_t slot) : Slot(slot) {}
  bool operator()(const TBmxCoreSolver::TFastPlan& plan) {
    if (&plan != Checked) {
      Checked = &plan;
      Own = std::all_of(plan.Columns.begin(), plan.Columns.end(), [this](const auto& c) { return c.first == Slot; });
    }
    return Own;
  }

private:
  uint16_t Slot;
  const TBmxCoreSolver::TFastPlan* Checked = nullptr;
  bool Own = false;
};

}  // namespace

int16_t TBmxCoreSolver::TConditionScan::WalkRecords(TBmxEvalAccessor& accessor,
                                                    const std::function<bool(int32_t recordNo)>& passed) {
  int16_t error = 0;
  uint16_t levels = 0;
  TInPlaceWalk inPlace(accessor, ScanContext(Solver, Installed, Context, Solver.Context));
  if (!inPlace.Serves()) {
    for (int16_t moved = accessor.First(); moved == 0; moved = accessor.Next()) {
      const bool holds = Passes(error, levels);
      if (error > 0) return error;
      if (error == 0 && holds && !passed(accessor.GetRecordNo())) break;
    }
    return 0;
  }
  // Placed on the first record, with its buffer read afresh when asked.
  if (accessor.First() != 0) return 0;
  const uint16_t slot = accessor.GetRltnIdx();
  TBmxEvalContext* context = Context;
  TOwnColumns own(slot);
  // A run of records after a row the plan decided in place is decided at
  // once where the plan allows it.
  const auto run = [&](int32_t recordNo, const uint8_t* bytes, int32_t count, bool& stopped) {
    if (!Plan || !context || !own(*Plan)) return int32_t(0);
    return Solver.WalkRun(Walk.get(), *Plan, context, &accessor, bytes, inPlace.RecordSize(), count, recordNo,
                          passed, stopped);
  };
  inPlace.Records(accessor.GetRecordNo(), run, [&](int32_t recordNo, TConstRecordBuffer bytes) {
    bool holds = false;
    if (!bytes.empty() && context && Plan && own(*Plan) && Solver.ScanPlanMayRun() &&
        Solver.WalkRow(Walk, *Plan, context, true, nullptr, holds, levels, &accessor, bytes.data(), bytes.size())) {
      ++Solver.InPlaceRecords;
      return holds && !passed(recordNo) ? TWalkStep::Stop : TWalkStep::Next;
    }
    if (accessor.GotoRecord(recordNo) != 0) return TWalkStep::Stop;
    holds = Passes(error, levels);
    if (error > 0) return TWalkStep::Stop;
    // The interpreter may have installed another context.
    context = ScanContext(Solver, Installed, Context, Solver.Context);
    if (context && context->GetAccessor(slot) != &accessor) context = nullptr;
    return error == 0 && holds && !passed(recordNo) ? TWalkStep::Stop : TWalkStep::NextAfterOthers;
  });
  return error > 0 ? error : int16_t(0);
}

int16_t TBmxCoreSolver::TExpressionScan::WalkRecords(
    TBmxEvalAccessor& accessor, const std::function<bool(int32_t recordNo, const TBmxVariant& value)>& row) {
  int16_t error = 0;
  uint16_t highest = 0;
  TBmxVariant value;
  TInPlaceWalk inPlace(accessor, ScanContext(Solver, Installed, Context, Solver.Context));
  if (!inPlace.Serves()) {
    for (int16_t moved = accessor.First(); moved == 0; moved = accessor.Next()) {
      error = Calculate(value, highest);
      if (error > 0) return error;
      if (!row(accessor.GetRecordNo(), value)) break;
    }
    return 0;
  }
  if (accessor.First() != 0) return 0;
  const uint16_t slot = accessor.GetRltnIdx();
  TBmxEvalContext* context = Context;
  bool unused = false;
  TOwnColumns own(slot);
  const auto none = [](int32_t, const uint8_t*, int32_t, bool&) { return int32_t(0); };
  inPlace.Records(accessor.GetRecordNo(), none, [&](int32_t recordNo, TConstRecordBuffer bytes) {
    if (!bytes.empty() && context && Plan && own(*Plan) && Solver.ScanPlanMayRun() &&
        Solver.WalkRow(Walk, *Plan, context, false, &value, unused, highest, &accessor, bytes.data(), bytes.size())) {
      ++Solver.InPlaceRecords;
      return row(recordNo, value) ? TWalkStep::Next : TWalkStep::Stop;
    }
    if (accessor.GotoRecord(recordNo) != 0) return TWalkStep::Stop;
    error = Calculate(value, highest);
    if (error > 0) return TWalkStep::Stop;
    context = ScanContext(Solver, Installed, Context, Solver.Context);
    if (context && context->GetAccessor(slot) != &accessor) context = nullptr;
    return row(recordNo, value) ? TWalkStep::NextAfterOthers : TWalkStep::Stop;
  });
  return error > 0 ? error : int16_t(0);
}

// --- Counting from index keys ------------------------------------------------------------------------------------

namespace {

// One condition of a count from keys (a comparison, a range or a list of
// the column) and its constants.
struct TKeyCountTest {
  const TNode* Node;
  std::vector<const TBmxVariant*> Constants;
};

// The conditions joined by AND under `root`: false unless each is a
// comparison, a range or a list.
bool GatherKeyCountTests(const std::vector<TNode>& nodes, int32_t root, std::vector<TKeyCountTest>& tests) {
  const auto gather = [&](auto& self, int32_t index) -> bool {
    const TNode& n = nodes[size_t(index)];
    if (n.Kind == TNodeKind::And) return self(self, n.A) && self(self, n.B);
    if (n.Kind != TNodeKind::Compare && n.Kind != TNodeKind::Range && n.Kind != TNodeKind::InList) return false;
    tests.push_back({&n, {}});
    return true;
  };
  if (!gather(gather, root) || tests.empty()) return false;
  // A list stands alone: its values make intervals of their own.
  if (tests.size() > 1 &&
      std::any_of(tests.begin(), tests.end(), [](const TKeyCountTest& t) { return t.Node->Kind == TNodeKind::InList; }))
    return false;
  return true;
}

// Each test's constants, which must be numbers: false for anything else.
bool TakeKeyCountConstants(std::vector<TNode>& nodes, std::vector<TKeyCountTest>& tests) {
  const auto constant = [&](TKeyCountTest& test, int32_t index) {
    TNode& n = nodes[size_t(index)];
    if (n.Kind == TNodeKind::Negate) {
      // A negative number is a sign before it: the sign's register holds
      // the negated value.
      const TNode& operand = nodes[size_t(n.A)];
      if (operand.Kind != TNodeKind::Constant) return false;
      if (operand.Value.Kind == bvkInteger && Int(operand.Value) != std::numeric_limits<int64_t>::min())
        BmxVariantSetInt64Value(n.Value, -Int(operand.Value));
      else if (operand.Value.Kind == bvkReal)
        BmxVariantSetDoubleValue(n.Value, -Real(operand.Value));
      else
        return false;
    } else if (n.Kind != TNodeKind::Constant || (n.Value.Kind != bvkInteger && n.Value.Kind != bvkReal)) {
      return false;
    }
    test.Constants.push_back(&n.Value);
    return true;
  };
  for (TKeyCountTest& t : tests) {
    const TNode& condition = *t.Node;
    if (condition.Kind == TNodeKind::Compare) {
      if (condition.Op == tgNotEqual || !constant(t, condition.B)) return false;
    } else if (condition.Kind == TNodeKind::Range) {
      if (!constant(t, condition.B) || !constant(t, condition.C)) return false;
    } else {
      for (int32_t item : condition.Items)
        if (!constant(t, item)) return false;
      if (t.Constants.empty()) return false;
    }
  }
  return true;
}

// Whether a key's value passes every test. Numbers never fail to compare:
// the interpreter's own comparison decides every key.
bool KeyCountPasses(TBmxCoreSolver& solver, const std::vector<TKeyCountTest>& tests, const TBmxVariant& v,
                    TStrCmpOptions options) {
  const auto testPasses = [&](const TKeyCountTest& t) {
    const TNode& condition = *t.Node;
    const std::vector<const TBmxVariant*>& constants = t.Constants;
    if (condition.Kind == TNodeKind::Range) {
      const int16_t low = solver.CompareVariants(v, *constants[0], 0),
                    high = solver.CompareVariants(v, *constants[1], 0);
      return (low == 2 || low == 3) && (high == 1 || high == 2);
    }
    if (condition.Kind == TNodeKind::InList) {
      for (const TBmxVariant* item : constants)
        if (solver.CompareVariants(v, *item, 0) == 2) return true;
      return false;
    }
    const int16_t c = solver.CompareVariants(v, *constants[0], options);
    switch (condition.Op) {
      case tgLess: return c == 1;
      case tgLessEqual: return c == 1 || c == 2;
      case tgEqual: return c == 2;
      case tgGreaterEqual: return c == 2 || c == 3;
      default: return c == 3;
    }
  };
  return std::all_of(tests.begin(), tests.end(), testPasses);
}

// An ascending index whose first item is the column, stored as the record
// stores it; -1 when there is none.
int16_t FindKeyCountIndex(TBmxRelation& relation, int32_t column, int16_t type) {
  for (int16_t n = std::max<int16_t>(relation.GetFirstIndexNo(), 0); n <= relation.GetLastIndexNo() && n <= 254; ++n) {
    if (!relation.CheckIndexOpen(uint8_t(n), true)) continue;
    TBmxIndexFile* index = relation.GetIndexFile(uint8_t(n));
    if (!index || index->GetIsExpression()) continue;
    int16_t offset = 0;
    if (relation.FindIndexField(column, uint8_t(n), offset) != 1) continue;
    const TIndexVectorItem& item = index->GetIV()[0];
    if ((item.ColumnNo & (IndexDescendingBit | IndexVariableBit)) != 0 || item.KeyType != type) continue;
    return n;
  }
  return -1;
}

// The index a count reads and how its keys hold the column's value.
struct TKeyCountIndex {
  TBmxRelation& Relation;
  TBmxIndexFile& Index;
  int16_t IndexNo;
  TIndexVectorItem Item;
  int16_t Level;
  bool Nullable;
  size_t KeySize;

  void KeyValue(const uint8_t* key, TBmxVariant& v) const {
    ReadBmxVariant(TConstRecordBuffer(key + 4, Item.ByteCount), Item.KeyType, 0, Item.ByteCount, Nullable, Level, v);
  }
};

using TKeyInterval = std::pair<int64_t, int64_t>;

// Whole numbers on an integer column: every range is a closed interval of
// values, and the index counts the keys from the lowest key of its first
// value to the highest of its last, whole leaves at a time. False (no
// intervals) when a column or a constant is not a whole number.
bool WholeKeyIntervals(int16_t type, const std::vector<TKeyCountTest>& tests, std::vector<TKeyInterval>& intervals) {
  int64_t columnMin = 0, columnMax = 0;
  bool whole = true;
  switch (type) {
    case bctSmallInt: columnMin = INT16_MIN, columnMax = INT16_MAX; break;
    case bctLongInt: columnMin = INT32_MIN, columnMax = INT32_MAX; break;
    case bctHugeInt: columnMin = INT64_MIN, columnMax = INT64_MAX; break;
    default: whole = false; break;
  }
  for (const TKeyCountTest& t : tests)
    for (const TBmxVariant* c : t.Constants) whole = whole && c->Kind == bvkInteger;
  if (!whole) return false;
  // Each test's values as intervals; the tests of an AND (one interval
  // each) keep what all of them hold. An empty interval, dropped below.
  constexpr TKeyInterval kNone{INT64_MAX, INT64_MIN};
  for (size_t i = 0; i < tests.size(); ++i) {
    const TNode& condition = *tests[i].Node;
    const std::vector<const TBmxVariant*>& constants = tests[i].Constants;
    std::vector<TKeyInterval> own;
    const int64_t c = Int(*constants[0]);
    if (condition.Kind == TNodeKind::InList) {
      for (const TBmxVariant* item : constants) own.emplace_back(Int(*item), Int(*item));
    } else if (condition.Kind == TNodeKind::Range) {
      own.emplace_back(c, Int(*constants[1]));
    } else {
      switch (condition.Op) {
        case tgLess: own.push_back(c == INT64_MIN ? kNone : std::pair{INT64_MIN, c - 1}); break;
        case tgLessEqual: own.emplace_back(INT64_MIN, c); break;
        case tgEqual: own.emplace_back(c, c); break;
        case tgGreaterEqual: own.emplace_back(c, INT64_MAX); break;
        default: own.push_back(c == INT64_MAX ? kNone : std::pair{c + 1, INT64_MAX}); break;
      }
    }
    if (i == 0) {
      intervals = std::move(own);
    } else {
      // Lists stand alone, so both sides here are one interval each.
      intervals[0].first = std::max(intervals[0].first, own[0].first);
      intervals[0].second = std::min(intervals[0].second, own[0].second);
    }
  }
  for (auto& [low, high] : intervals) {
    low = std::max(low, columnMin);
    high = std::min(high, columnMax);
  }
  std::erase_if(intervals, [](const auto& i) { return i.first > i.second; });
  std::sort(intervals.begin(), intervals.end());
  // Overlapping and adjacent intervals (a value listed twice) merge.
  std::vector<TKeyInterval> merged;
  for (const auto& i : intervals) {
    if (!merged.empty() && (merged.back().second == INT64_MAX || i.first <= merged.back().second + 1))
      merged.back().second = std::max(merged.back().second, i.second);
    else
      merged.push_back(i);
  }
  intervals = std::move(merged);
  return true;
}

// The lowest (or, `highest`, the highest) key of a whole value, added to
// `bounds`: false when the key does not hold the value exactly.
bool AddKeyCountBound(const TKeyCountIndex& ix, std::vector<std::vector<uint8_t>>& bounds, int64_t value,
                      bool highest) {
  std::vector<uint8_t>& key = bounds.emplace_back(ix.KeySize, 0);
  std::vector<TBmxVariant> values(1);
  BmxVariantSetInt64Value(values[0], value);
  if (ix.Relation.VariantsToIndex(uint8_t(ix.IndexNo), values, 0, highest ? 2147483647 : 1, key.data()) != 0)
    return false;
  ix.Relation.CompleteIndexInfo(key.data(), uint8_t(ix.IndexNo), highest, 1);
  TBmxVariant back;
  ix.KeyValue(key.data(), back);
  return back.Kind == bvkInteger && Int(back) == value;
}

// A walk from the lowest key of a start value (or the first key) until a
// value above the stop value (or the last key).
struct TKeyCountWalk {
  std::vector<uint8_t> Key;
  const TBmxVariant* Stop = nullptr;
};

bool AddKeyCountWalk(TBmxCoreSolver& solver, const TKeyCountIndex& ix, int16_t base,
                     std::vector<TKeyCountWalk>& walks, const TBmxVariant* start, const TBmxVariant* stop) {
  TKeyCountWalk& walk = walks.emplace_back();
  walk.Key.assign(ix.KeySize, 0);
  walk.Stop = stop;
  if (!start) return ix.Index.Erster_Index(walk.Key.data()) == 0;
  TBmxVariant converted;
  if (solver.ConvertVariant(converted, *start, base, false) != 0) return false;
  std::vector<TBmxVariant> values(1);
  BmxVariantCopy(values[0], converted);
  if (ix.Relation.VariantsToIndex(uint8_t(ix.IndexNo), values, 0, 1, walk.Key.data()) != 0) return false;
  ix.Relation.CompleteIndexInfo(walk.Key.data(), uint8_t(ix.IndexNo), false, 1);
  // A start the key cannot hold exactly (out of the column's range, a
  // fraction on an integer column) would start at the wrong place.
  TBmxVariant back;
  ix.KeyValue(walk.Key.data(), back);
  return solver.CompareVariants(back, *start, 0) == 2;
}

// The walks of a count that does not go by whole intervals: one per value
// of a list, else one from the highest lower bound of the tests to their
// lowest upper bound, every key between tested against all of them.
bool PlanKeyCountWalks(TBmxCoreSolver& solver, const TKeyCountIndex& ix, int16_t base,
                       const std::vector<TKeyCountTest>& tests, std::vector<TKeyCountWalk>& walks) {
  if (tests[0].Node->Kind == TNodeKind::InList) {
    std::vector<const TBmxVariant*> items = tests[0].Constants;
    std::sort(items.begin(), items.end(),
              [&](const TBmxVariant* a, const TBmxVariant* b) { return solver.CompareVariants(*a, *b, 0) == 1; });
    items.erase(std::unique(items.begin(), items.end(),
                            [&](const TBmxVariant* a, const TBmxVariant* b) {
                              return solver.CompareVariants(*a, *b, 0) == 2;
                            }),
                items.end());
    for (const TBmxVariant* v : items)
      if (!AddKeyCountWalk(solver, ix, base, walks, v, v)) return false;
    return true;
  }
  const TBmxVariant *start = nullptr, *stop = nullptr;
  for (const TKeyCountTest& t : tests) {
    const TNode& condition = *t.Node;
    const bool range = condition.Kind == TNodeKind::Range;
    const bool below = !range && (condition.Op == tgLess || condition.Op == tgLessEqual);
    const bool above = !range && (condition.Op == tgGreater || condition.Op == tgGreaterEqual);
    const TBmxVariant* low = below ? nullptr : t.Constants[0];
    const TBmxVariant* high = above ? nullptr : t.Constants[range ? 1 : 0];
    if (low && (!start || solver.CompareVariants(*low, *start, 0) == 3)) start = low;
    if (high && (!stop || solver.CompareVariants(*high, *stop, 0) == 1)) stop = high;
  }
  return AddKeyCountWalk(solver, ix, base, walks, start, stop);
}

}  // namespace

bool TBmxCoreSolver::CountFromKeys(TBmxEvalAccessor& evalAccessor, std::string_view code, bool firstOnly,
                                   int64_t& count) {
  TBmxAccessor* accessor = evalAccessor.GetNative();
  if (!accessor || code.empty() || code.size() > kMaxPlannedCode || !CanBegin(uint8_t(code[0]), true)) return false;
  // Only a walk over every record of the relation may be replaced.
  const TBmxAccessType access = accessor->GetAccessType();
  if ((access != NummerZgr && access != IndexZgr) || accessor->HasRange() || accessor->GetFilter() ||
      accessor->GetFullTextResult())
    return false;
  TBmxRelation* relation = accessor->GetRelation();
  if (!relation) return false;

  // The shape: a lone column of this relation against constant numbers,
  // or comparisons and ranges of it joined by AND (`a > 10 and a < 20`).
  std::vector<TNode> nodes;
  bool hasStrings = false;
  TPlanBuilder builder(code, nodes, hasStrings);
  const int32_t root = builder.Or(0);
  if (root < 0 || !builder.AtEnd() || hasStrings) return false;
  std::vector<TKeyCountTest> tests;
  if (!GatherKeyCountTests(nodes, root, tests)) return false;
  const TNode& firstColumn = nodes[size_t(tests[0].Node->A)];
  if (firstColumn.Kind != TNodeKind::Column || firstColumn.Slot != evalAccessor.GetRltnIdx()) return false;
  const int32_t column = firstColumn.ColumnNo;
  for (const TKeyCountTest& t : tests) {
    const TNode& c = nodes[size_t(t.Node->A)];
    if (c.Kind != TNodeKind::Column || c.Slot != firstColumn.Slot || c.ColumnNo != column) return false;
  }
  if (column < 1 || column > relation->GetColumnCount()) return false;
  const int16_t type = relation->GetDataType(column);
  const int16_t base = GetBaseType(type);
  if (base != bvkInteger && base != bvkReal) return false;
  if (!TakeKeyCountConstants(nodes, tests)) return false;
  const TStrCmpOptions options = GetServices() ? GetServices()->CmpOptions : TStrCmpOptions(0);
  const auto passes = [&](const TBmxVariant& v) { return KeyCountPasses(*this, tests, v, options); };

  const int16_t indexNo = FindKeyCountIndex(*relation, column, type);
  if (indexNo < 0) return false;
  TBmxIndexFile& index = *relation->GetIndexFile(uint8_t(indexNo));
  const int16_t level = relation->GetFileVersion();
  const TKeyCountIndex ix{*relation,
                          index,
                          indexNo,
                          index.GetIV()[0],
                          level,
                          level >= 4 && relation->GetNullable(column),
                          size_t(index.GetStoredKeySize()) + 8};

  std::vector<TKeyInterval> intervals;
  const bool whole = WholeKeyIntervals(type, tests, intervals);
  std::vector<std::vector<uint8_t>> bounds;
  if (whole)
    for (const auto& [low, high] : intervals)
      if (!AddKeyCountBound(ix, bounds, low, false) || !AddKeyCountBound(ix, bounds, high, true)) return false;
  std::vector<TKeyCountWalk> walks;
  if (!whole && !PlanKeyCountWalks(*this, ix, base, tests, walks)) return false;
  // Without strict types a null reads as its kind's default: the null
  // keys, which come first, count when that default passes.
  bool nullsPass = false;
  if (ix.Nullable && !StrictTypes) {
    TBmxVariant zero;
    BmxVariantSetDefaultValue(zero, base);
    nullsPass = passes(zero);
  }

  int64_t found = 0;
  bool done = false;
  TBmxVariant v;
  if (nullsPass) {
    std::vector<uint8_t> key(ix.KeySize, 0);
    if (index.Erster_Index(key.data()) == 0) {
      const int16_t r = index.WalkKeys(key.data(), false, [&](const uint8_t* k) {
        ix.KeyValue(k, v);
        if (!BmxVariantIsNull(v)) return false;
        ++found;
        return !(done = firstOnly);
      });
      if (r < 0) return false;
    }
  }
  for (size_t i = 0; i + 1 < bounds.size() && !done; i += 2) {
    int64_t n = 0;
    if (index.CountKeys(bounds[i].data(), bounds[i + 1].data(), n) < 0) return false;
    found += n;
    done = firstOnly && found > 0;
  }
  for (TKeyCountWalk& walk : walks) {
    if (done) break;
    const int16_t r = index.WalkKeys(walk.Key.data(), false, [&](const uint8_t* k) {
      ix.KeyValue(k, v);
      if (BmxVariantIsNull(v)) return true;
      if (walk.Stop && CompareVariants(v, *walk.Stop, 0) == 3) return false;
      if (!passes(v)) return true;
      ++found;
      return !(done = firstOnly);
    });
    if (r < 0) return false;
  }
  count = found;
  ++KeyOnlyCounts;
  return true;
}

}  // namespace brenmox::bmxcoresolver
