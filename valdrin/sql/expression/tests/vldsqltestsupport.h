#pragma once
// What the expression tests and the expressions' fuzz target share, so it
// needs no test framework: short texts of values for tables of expected
// results, and for the fuzz target a cursor over records kept in memory
// (its BLOB values read through streams, as an engine's are) with a walk
// that evaluates a condition on every record the way a table's search does
// (the record copied into one scratch buffer the expression is bound to),
// which spares each fuzz input a table. The tests of expressions on records
// run on a table of the in-memory engine instead.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/foundation/vldbase.h"
#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vldconverts.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/foundation/vldmemory.h"
#include "valdrin/foundation/tests/vldstatecursor.h"
#include "valdrin/sql/expression/tests/vldexprshow.h"
#include "valdrin/sql/expression/vldexpressions.h"

namespace valdrin::testing {

// The engine's part of a cursor reduced to a list of records. A BLOB field
// of a record holds the 32-bit number of its value in Blobs.
class TRecordListCursor : public valdrin::testing::TVldStateCursor {
public:
  struct Column {
    const char* Name;
    TVldAdvancedFieldType Type;
    int32_t Size;
  };

  explicit TRecordListCursor(const std::vector<Column>& Columns) {
    std::vector<std::string> names, aliases;
    for (const Column& c : Columns) {
      TVldFieldDef* def = TableFieldDefs->AddCreated();
      def->Name = c.Name;
      def->SetFieldDefDataType(c.Type, c.Size);
      names.push_back(c.Name);
      aliases.push_back("");
    }
    TableFieldDefs->RecalcFieldOffsets();
    RecordBufferSize = TableFieldDefs->GetMemoryRecordBufferSize();
    KeyRecordBufferSize = RecordBufferSize;
    CurrentRecordBuffer = AllocateRecordBuffer();
    ApplyProjection(names, aliases);
  }
  ~TRecordListCursor() override { FreeRecordBuffer(CurrentRecordBuffer); }

  int32_t FieldNo(const std::string& Name) const { return TableFieldDefs->GetDefNumberByName(Name); }

  // A new record: every field null until set.
  std::vector<uint8_t>& AddRecord() {
    Records.emplace_back(static_cast<size_t>(RecordBufferSize), 0);
    std::vector<uint8_t>& record = Records.back();
    for (int32_t i = 0; i < TableFieldDefs->GetCount(); ++i) SetNullFlag(true, i, record.data());
    return record;
  }
  // A null value sets the field null.
  void Set(std::vector<uint8_t>& Record, const std::string& Field, const TVldVariant& Value) {
    const int32_t no = FieldNo(Field);
    const TVldFieldDef& def = *TableFieldDefs->GetFieldDef(no);
    if (IsBLOBFieldType(def.BaseType)) {
      if (Value.GetIsNull()) {
        SetNullFlag(true, no, Record.data());
        return;
      }
      std::string bytes;
      if (def.BaseType == bftWideClob) {
        for (char16_t c : Value.GetDataAsWideString()) {
          bytes.push_back(static_cast<char>(c & 0xFF));
          bytes.push_back(static_cast<char>(c >> 8));
        }
      } else {
        bytes = Value.GetDataAsString();
      }
      const int32_t key = static_cast<int32_t>(Blobs.size());
      Blobs.push_back(bytes);
      std::memcpy(Record.data() + def.MemoryOffset, &key, sizeof key);
      SetNullFlag(false, no, Record.data());
      return;
    }
    TVldVariant copy;
    copy.Assign(Value, true);
    SetFieldValue(copy, no, true, Record.data());
  }

  // Stands for the table's search: the expression is bound to one scratch
  // buffer, and every record is copied into it in turn.
  std::vector<size_t> Matching(vldexpressions::TVldExpression& Expression) {
    std::vector<uint8_t> scratch(static_cast<size_t>(RecordBufferSize), 0);
    Expression.AssignCursorBuffer(scratch.data(), false);
    std::vector<size_t> found;
    for (size_t i = 0; i < Records.size(); ++i) {
      std::memcpy(scratch.data(), Records[i].data(), scratch.size());
      if (Expression.IsEmpty() || Expression.GetResult()) found.push_back(i);
    }
    return found;
  }

  std::vector<std::vector<uint8_t>> Records;
  std::vector<std::string> Blobs;
  int32_t OpenBlobStreams = 0;

  TVldStream* InternalCreateBlobStream(bool, bool, int32_t VisibleNo, TVldBLOBOpenMode Mode, bool) override {
    if (Mode != bomRead) throw EVldException(30035, "Not implemented yet");
    const TVldFieldDef& def = *TableFieldDefs->GetFieldDef(FieldDefs->GetFieldDef(VisibleNo)->BaseFieldNo);
    int32_t key = 0;
    std::memcpy(&key, static_cast<uint8_t*>(CurrentRecordBuffer) + def.MemoryOffset, sizeof key);
    Stream = std::make_unique<TVldMemoryStream>();
    const std::string& bytes = Blobs.at(static_cast<size_t>(key));
    Stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    ++OpenBlobStreams;
    return Stream.get();
  }
  void InternalCloseBLOB(int32_t) override {
    Stream.reset();
    --OpenBlobStreams;
  }

  int64_t GetRecordCount() override { return static_cast<int64_t>(Records.size()); }

private:
  std::unique_ptr<TVldMemoryStream> Stream;
};

// A value expression (or, with Condition, a search condition) parsed
// without a cursor and evaluated once, null kept.
inline std::string Evaluate(const std::string& Text, bool Condition = false, const TVldSQLParams* Params = nullptr) {
  TVldLexer lexer(Text, Params);
  lexer.GetNextCommand();
  vldexpressions::TVldExpression expression;
  if (Condition) expression.ParseForBooleanExpression(nullptr, &lexer);
  else expression.ParseForValueExpression(nullptr, &lexer);
  TToken rest;
  if (lexer.GetCurrentToken(rest)) return "unparsed from '" + rest.Text + "'";
  return Show(expression.GetValue(true));
}

}  // namespace valdrin::testing
