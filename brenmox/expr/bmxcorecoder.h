#pragma once
// TBmxCoreCoder: the expression compiler of an open database. It has two
// front ends that write the same compiled code (bmxcode.h):
//
// - the recursive-descent grammar (StartParsing, ParseCondition,
//   ParseExpression, ParseVariableAssignment), which the procedural language
//   drives token by token;
// - the character-level compiler (CheckExpression, Transform), which
//   compiles the texts kept with tables (filters, calculated columns,
//   defaults, checks, index texts) and accepts every construct of the
//   grammar and some more (table contexts, enumeration texts, output widths,
//   date-time texts, PRINT, NLOOP, EXECMACRO, FIELDS).
//
// The two differ where the language says so: the grammar writes skip
// fields after AND and OR and no byte 0 after a CHOICE area, the
// character-level compiler the reverse; the grammar refuses PRINT, NLOOP,
// EXECMACRO and FIELDS.
//
// Besides: code turned back into text (Reconvert; English words), compile
// and run-time errors recorded as the session's last error with their
// position, and index texts turned into index vectors.
//
// Names and texts are Windows-1252 where they are 8-bit. Results are 0 or a
// negated engine message number.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/expr/bmxcoder.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/tables/bmxevalhost.h"

namespace brenmox::bmxvars {
class TBmxVariables;
}

namespace brenmox::bmxcoresolver {

class TBmxCoreSolver;

// One item of a sort order's index vector: relation slot, column (bit 15
// descending, bit 14 a definition variable, 0xFFFF an expression), key
// length, column data type and a spare byte; 8 bytes.
struct TDbIndexVectorItem {
  uint16_t RltnIdx = 0;
  uint16_t Column = 0;
  uint16_t Length = 0;
  uint8_t DataType = 0;
  uint8_t Reserved = 0;
  friend bool operator==(const TDbIndexVectorItem&, const TDbIndexVectorItem&) = default;
};
using TDbIndexVector = std::array<TDbIndexVectorItem, 256>;
inline constexpr uint16_t IndexColumnDescending = 0x8000, IndexColumnVariable = 0x4000,
                          IndexColumnExpression = 0xFFFF;
// The expression text of an expression vector: a length byte and the
// characters from byte 16 on.
std::string GetDbIndexVectorText(const TDbIndexVector& vector);
void SetDbIndexVectorText(TDbIndexVector& vector, std::string_view text);

// What SplitVarStr finds in a definition text "name = expression".
struct TSourceVarRec {
  std::string Name;
  std::string Code;
  int32_t Position = 0;
  int16_t ValueType = 0;
  uint16_t VarNo = 0;
  TBmxRltnIdxSet Relations;
  int16_t ParseError = 0;
  int16_t EvalError = 0;
  TBmxVariant Value;
};

class TBmxCoreCoder : public TBmxCoder {
public:
  using brenmox::TBmxCoreCoder::CheckExpression;

  explicit TBmxCoreCoder(int16_t session);
  ~TBmxCoreCoder() override = default;

  int16_t GetSession() const { return Session; }
  TBmxEvalSession* GetEvalSession();
  TBmxServices* GetServices();
  bmxvars::TBmxVariables* GetVariables();
  TBmxCoreSolver* GetSolver();
  bool StrictTypes();

  // --- State beyond the base ------------------------------------------------------------
  bool EnumMode = false;
  uint16_t EnumRelation = 0;
  uint16_t EnumColumn = 0;
  // The value type of the factor compiled last: a script class kind (7 or
  // 1000 up), 8 automation, 254 any, else 0.
  int16_t CurrentType = 0;
  // The class kind of the object the text belongs to, which bare member
  // names refer to (0 none).
  int16_t ObjectType = 0;

  // --- The grammar ---------------------------------------------------------------------------
  int16_t DoParseCondition() override;
  int16_t DoParseExpression() override;
  int16_t DoParseVariableReference() override;
  int16_t FindExternalCall(std::string_view name) override;
  int16_t GetCurrentClassId() override;
  int16_t DoParseBooleanTerm();
  int16_t DoParseBooleanFactor();
  int16_t DoParseComparison();
  int16_t DoParseTerm();
  int16_t DoParseFactor();
  // The token on "(": "(", the expressions separated by 44, ")".
  int16_t DoParseArgumentList();
  int16_t DoParseBuiltInConst();
  int16_t DoParseEasyProcCall();
  int16_t DoParseInvoke();
  int16_t DoParseMethodCall();
  int16_t DoParseSystemFunction();
  int16_t DoParseTableOrFieldReference();
  int16_t DoParseBmxAggregation(uint8_t subCode);
  int16_t DoParseBmxFunction();
  int16_t DoParseVariableExpression();
  // The number of the variable named by the part of `name` before its
  // first dot, 0 when none.
  uint16_t FindVar(std::string_view name);
  // The value kind of code: a lone column reference's base kind, else the
  // kind of its value evaluated once in mode 0. 0, or a negated error.
  int16_t DetermineExpressionType(int16_t classId, const std::string& code, int16_t& type);
  // The result kind of an aggregate over an argument of that kind; 254 and
  // error 139 for an argument it does not accept.
  int16_t DetermineAggregationType(uint8_t aggregate, int16_t argumentType, int16_t& error);
  bool GetExtCallAttributes(int16_t number, TMemberAttributes& attributes);
  bool IsValidExtCall(int16_t number);

  // --- The character-level compiler ------------------------------------------------------------
  // From `position` (in: where to start, out: where it stopped): 0, or the
  // negated error, which is also the session's last error with the position.
  virtual int16_t CheckExpression(int16_t classId, uint16_t currentRelation, int32_t& position,
                                  std::u16string_view text, TBmxRltnIdxSet& used, std::string& code,
                                  const TBmxRltnIdxSet& allowed);
  // Both texts compile alike (the same result and byte-equal code).
  virtual bool IstGleicheFormel(uint16_t currentRelation, std::u16string_view text1, std::u16string_view text2);
  virtual void SplitVarStr(uint16_t currentRelation, std::u16string_view definition, TSourceVarRec& record);
  // Declares or updates a definition variable; its number (0 on failure,
  // with `error` set).
  virtual uint16_t InitDef(uint16_t currentRelation, std::u16string_view definition, TBmxRltnIdxSet& relations,
                           int16_t& error);
  // The first enumeration column of the relation that knows the text, and
  // the text's ordinal; column 0 when none.
  void CheckSelStr(int16_t relationHandle, int32_t& column, int16_t& ordinal, std::u16string_view text);

  // --- Code to text and errors -----------------------------------------------------------------
  // The code from `start` on as text, at most 255 characters; when reading
  // reaches `stop`, the length of the text so far becomes `errorPosition`.
  virtual std::string Reconvert(int16_t classId, std::string_view code, int32_t start, int32_t stop,
                                int32_t& errorPosition);
  virtual void SetReconvert(int16_t error, std::u16string_view detail, int16_t classId, std::string_view code,
                            int32_t start, int32_t stop, bool force);
  void SetLastParserError(int16_t error, std::u16string_view detail, std::u16string_view source,
                          int32_t position) override;

  // --- Index texts -----------------------------------------------------------------------------
  virtual int16_t TranslateIndexExpression1(std::string_view text, uint16_t slot, const TBmxRltnIdxSet& allowed,
                                            TDbIndexVector& vector);
  int16_t TranslateIndexExpression2(std::string_view definition, uint16_t slot, TLongIndexVector& vector) override;
  int16_t TranslateIndexExpression3(std::string_view text, uint16_t slot, TIndexVector& vector) override;

  // --- The session services' forms --------------------------------------------------------------
  int16_t CheckExpression(uint16_t position, uint16_t slot, const TBmxRltnIdxSet& allowed, std::string& code,
                          TBmxRltnIdxSet& used, std::u16string_view text, uint32_t& flags) override;
  // CheckExpression from position 1 with the session's open relations
  // allowed.
  int16_t Transform(int16_t classId, uint16_t currentRelation, std::string& code, TBmxRltnIdxSet& used,
                    std::u16string_view text) override;
  bool IstGleicheFormel(uint16_t slot, std::string_view a, std::string_view b) override;

private:
  struct TCompile;
  struct TGrammarState;

  TBmxRelation* Relation(uint16_t slot);
  // A word that the grammar tries as a special word, a built-in function or
  // a keyword.
  int16_t GrammarLinkAggregate(uint8_t tag);
  int16_t DoParseChoice();
  int16_t ParseTypeSuffix();

  // The character-level compiler over text[from, to).
  int16_t Compile(TCompile& c);
  // The tokens of the scan by family; each reads its characters at the
  // scan's position and answers the scan's status.
  int16_t CompileOperatorToken(TCompile& c, char16_t ch);
  int16_t CompileBracketToken(TCompile& c, char16_t ch, bool afterIn);
  int16_t CompileNameToken(TCompile& c, char16_t ch);
  int16_t CompileValueToken(TCompile& c, char16_t ch, char16_t raw);
  int16_t CompileRange(int16_t classId, uint16_t currentRelation, std::u16string_view text, int32_t from, int32_t to,
                       const TBmxRltnIdxSet& allowed, bool enumMode, std::string& code, TBmxRltnIdxSet& used,
                       int32_t& stopped);
  int16_t CompileWord(TCompile& c, std::u16string word, int32_t wordStart);
  int16_t CompileDollarName(TCompile& c, std::u16string_view word);
  int16_t CompileColumnOrChain(TCompile& c, std::u16string_view word, bool& found);
  int16_t CompileMember(TCompile& c, std::u16string_view word, int32_t wordStart, bool& found);
  int16_t CompileInvoke(TCompile& c, std::u16string_view word, int32_t wordStart);
  int16_t CompileArgumentList(TCompile& c);
  int16_t CompileSpecialWord(TCompile& c, uint8_t group, uint8_t code, std::u16string_view word);
  int16_t CompileUserAggregate(TCompile& c, int16_t classId, std::u16string_view word);
  bool CompileEnumValue(TCompile& c, std::u16string_view word);
  bool CompileEnumText(TCompile& c, std::u16string_view word);
  int16_t CompileWidth(TCompile& c, uint8_t tag);
  // Evaluates code once in mode 0 with a fresh object of the class; 0 or
  // the negated solver error (its text in ErrorText).
  int16_t EvaluateOnce(int16_t classId, const std::string& code, TBmxVariant& value, int32_t* stopped = nullptr);
  // The statistic variable of an aggregate over argument code.
  int16_t MakeStatisticVariable(uint8_t subCode, uint8_t level, const std::string& argument,
                                const TBmxRltnIdxSet& relations, uint16_t& number);

  int16_t Session;
  TBmxEvalSession* EvalSession = nullptr;
  // Set when the grammar met a word it refuses (PRINT, NLOOP, EXECMACRO,
  // FIELDS), so that no later rule takes it for a name.
  bool RefusedWord = false;
};

}  // namespace brenmox::bmxcoresolver
