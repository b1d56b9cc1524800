// Feeds arbitrary texts to the SQL lexer and the expression parser: as a
// filter on a cursor (then evaluated on each of its records, and its index
// scan conditions proposed, taken out and given back), as a value
// expression (then evaluated), and as a default value. Each must parse and
// evaluate or raise the engine's error, never crash, hang or read outside
// its data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "valdrin/foundation/vldexcept.h"
#include "valdrin/sql/expression/tests/vldsqltestsupport.h"
#include "valdrin/sql/expression/vldexpressions.h"

using namespace valdrin;

namespace {

testing::TRecordListCursor& Cursor() {
  static testing::TRecordListCursor* cursor = [] {
    auto* c = new testing::TRecordListCursor({{"ID", aftInteger, 0},
                                        {"NAME", aftString, 8},
                                        {"AMOUNT", aftDouble, 0},
                                        {"D", aftDate, 0},
                                        {"MEMO", aftMemo, 0},
                                        {"W", aftWideString, 4}});
    TVldVariant v;
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t>& record = c->AddRecord();
      if (i == 2) continue;  // every field null
      v.SetDataAsSignedInt32(i * 7 - 3);
      c->Set(record, "ID", v);
      v.Clear();
      v.SetDataAsString(i ? "b%_c" : "abc");
      c->Set(record, "NAME", v);
      v.Clear();
      v.SetDataAsDouble(i * 2.5);
      c->Set(record, "AMOUNT", v);
      v.Clear();
      v.SetDataAsVldDate(733000 + i);
      c->Set(record, "D", v);
      v.Clear();
      v.SetDataAsString("memo text");
      c->Set(record, "MEMO", v);
      v.Clear();
      v.SetDataAsWideString(u"w\u00e4");
      c->Set(record, "W", v);
      v.Clear();
    }
    return c;
  }();
  return *cursor;
}

// Indexes over the cursor's fields, as a table would have them: the
// optimiser proposes conditions on these from a filter.
TVldIndexDefs& Indexes() {
  static TVldIndexDefs* indexes = [] {
    auto* defs = new TVldIndexDefs();
    const struct {
      std::vector<std::string> Fields, Directions, Cases;
    } shapes[] = {{{"ID"}, {""}, {""}},
                  {{"NAME"}, {""}, {"NO_CASE"}},
                  {{"ID", "NAME", "D"}, {"", "", ""}, {"", "", ""}},
                  {{"W", "AMOUNT"}, {"DESC", ""}, {"", ""}}};
    int32_t id = 1;
    for (const auto& shape : shapes) {
      TVldIndexDef* def = defs->AddCreated();
      def->Name = "IX" + std::to_string(id);
      def->ObjectID = id++;
      def->AssignByNames(shape.Fields, shape.Directions, shape.Cases);
    }
    return defs;
  }();
  return *indexes;
}

const TVldSQLParams& Params() {
  static TVldSQLParams* params = [] {
    auto* p = new TVldSQLParams();
    p->AddCreated()->SetDataAsSignedInt32(5);
    TVldSQLParam* text = p->AddCreated();
    text->Name = "t";
    text->SetDataAsString("x");
    p->AddCreated()->SetDataAsBoolean(true);
    p->AddCreated()->Clear(bftDate);
    return p;
  }();
  return *params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        vldexpressions::TVldExpression expression;
        expression.ParseForFilter(&Cursor(), text, data[0] & 8, data[0] & 16);
        Cursor().Matching(expression);
        // Every proposed index condition taken out of the tree and given
        // back, as a search does with the one it chooses; the condition
        // then reads as before.
        TVldScanSearchConditionArray conditions;
        conditions.AddExpression(&expression);
        conditions.CreateIndexScanConditionsFromExpressions(Indexes(), 0);
        for (int32_t i = 1; i < conditions.GetCount(); ++i) {
          conditions.ExtractChosenConditionsFromExpressions(i, i);
          conditions.ReturnExtractedConditionsToExpressions(i, i);
        }
        Cursor().Matching(expression);
        break;
      }
      case 1: {
        TVldLexer lexer(text, &Params());
        while (lexer.GetNextCommand()) {
          vldexpressions::TVldExpression expression;
          TToken first;
          if (!lexer.GetCurrentToken(first)) continue;
          expression.ParseForValueExpression(nullptr, &lexer);
          if (expression.RootNode) {
            expression.GetValue(true);
            expression.GetDataType();
            expression.GetDataSize();
          }
        }
        break;
      }
      default: {
        TVldVariant value;
        value.SetDataAsString(text);
        vldexpressions::IsNonConstantExpression(value);
        break;
      }
    }
  } catch (const platform::Exception&) {
    // A refused text or a value that does not compute: the engine's answer.
  }
  return 0;
}
