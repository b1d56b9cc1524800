#pragma once
// TBmxCoder: the base of the expression compiler. It holds the state of one
// compilation (source text, position, current token, the code written so
// far, the relations the code reads), the scanner that the recursive-descent
// grammar reads its tokens from, the emitters of compiled code
// (docs/formats/brenmox-compiled-code.md), the lookups of script classes,
// members, system functions and type names, the bracket skipper and the
// string-literal reader of the character-level compiler, and the entry
// points that compile a condition, an expression or an assignment and
// record a failure as the session's last error. TBmxCoreCoder
// (bmxcorecoder.h) is its only implementation; the session services know it
// as their TBmxCoreCoder.
//
// Results are 0 or a negated engine message number; the error text holds
// the word or sign the message names.
//
// One coder per open database, used in its session's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/expr/bmxevents.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxvariant.h"

namespace brenmox::bmxcoresolver {

// Tokens of the scanner beyond the characters that stand for themselves.
inline constexpr uint8_t tkEnd = 0, tkIdentifier = 2, tkQuotedName = 3, tkNumber = 4, tkStringLiteral = 65,
                         tkAssign = 253;

// Whether this thread's stack is close to its end: deep nesting of code or
// text stops with error 60 before it could overflow the stack.
// `reserve` is the room that must be left.
bool BmxStackLow(uintptr_t reserve = 256 * 1024);

// The generic object class (kind 7).
inline constexpr int16_t ObjectClassId = AnyObjectClassId;

class TBmxCoder : public brenmox::TBmxCoreCoder {
public:
  TBmxCoder() = default;
  ~TBmxCoder() override = default;
  TBmxCoder(const TBmxCoder&) = delete;
  TBmxCoder& operator=(const TBmxCoder&) = delete;

  // What the procedural language answers while the coder compiles; none
  // installed: the empty handler. Not owned.
  void SetEvents(TBmxLanguageEvents* events) { Events = events; }
  TBmxLanguageEvents& GetEvents() const { return Events ? *Events : NoLanguageEvents(); }

  // --- State of one compilation -----------------------------------------------------
  std::u16string Source;
  int32_t Position = 1;
  uint8_t Token = tkEnd;
  std::u16string TokenText;
  int32_t TokenStart = 1;
  std::u16string ErrorText;
  std::string Code;
  TBmxRltnIdxSet RltnIdxSet;
  uint16_t DefaultRelation = 0;
  TBmxRltnIdxSet ChainRltnIdxSet;
  uint16_t ProcedureNumber = 0;
  bool DefinitionFlag = true;

  // --- Operations the implementation supplies -----------------------------------------
  virtual void SetLastParserError(int16_t error, std::u16string_view detail, std::u16string_view source,
                                  int32_t position) = 0;
  virtual int16_t FindExternalCall(std::string_view name) = 0;
  virtual int16_t DoParseCondition() = 0;
  virtual int16_t DoParseExpression() = 0;
  virtual int16_t DoParseVariableReference() = 0;
  virtual int16_t GetCurrentClassId() = 0;

  // --- Entry points -------------------------------------------------------------------
  // Sets source, position and default relation, clears code and relation
  // set, reads the first token.
  int16_t StartParsing(uint16_t defaultRelation, int32_t start, std::u16string_view source);
  // A negative result is recorded as the session's last error with the
  // position reached; the code written so far is then not to be used.
  int16_t ParseCondition();
  int16_t ParseExpression();
  // A variable, ":=" (else -56 with ":="), an expression.
  int16_t ParseVariableAssignment();
  int16_t ReadNextToken();

  // The position on the opening quote: the text up to the matching quote
  // (a doubled quote gives one quote character); the position after the
  // closing quote. -41 with the text from the opening quote on as error
  // text when the text ends first.
  int16_t ReadString(std::u16string_view source, int32_t& position, std::u16string& text);
  // From an opening bracket or quote at the position, past the matching
  // closing one: 0, or 41 with the expected closing character as error
  // text; brackets and quotes nested more than 100 deep give 60.
  int16_t SkipForm(std::string_view text, int32_t& position);
  int16_t SkipFormW(std::u16string_view text, int32_t& position);

  // --- Emitters ---------------------------------------------------------------------------
  static void SetByte(std::string& code, uint8_t b);
  static void Set3(std::string& code, uint8_t b, uint16_t w);
  // 68 and a byte below 256, else 67 and 16 bits.
  static void SetWord(std::string& code, uint16_t w);
  static void SetInt64(std::string& code, int64_t v);
  static void SetReal(std::string& code, double r);
  // Count and units, no tag. False for a text of more than 65535 units.
  static bool SetWideString(std::string& code, std::u16string_view s);
  static void SetRltnIdxSet(std::string& code, const TBmxRltnIdxSet& set);
  static bool WriteLiteral(std::string& code, const TBmxVariant& value);
  static void TranslateField(uint16_t slot, uint16_t column, std::string& code);

  // --- Lookups ------------------------------------------------------------------------------
  int16_t FindClass(std::string_view name) override;
  // The class id of the class's base (by the base name it carries), 0 when
  // it has none.
  static int16_t FindBaseClass(int16_t classId);
  // True when b is the generic object class, false when a is; else whether b
  // is one of a's bases up the chain (a itself does not count).
  static bool IsBaseClass(int16_t a, int16_t b);
  static bool IsValidClassId(int16_t classId);
  // Member numbers count the class's own members from 1, then its base's
  // members on from there, up the chain; a name on several classes of the
  // chain gives the number farthest up. 0 when none.
  static uint16_t FindMember(int16_t classId, std::string_view name);
  static bool IsValidMember(int16_t classId, int32_t member);
  static TMemberAttributes GetMemberAttributes(int16_t classId, int32_t member);
  static int32_t FindFunction(std::string_view name);
  static bool IsValidFunction(int32_t number);
  static TMemberAttributes GetFunctionAttributes(int32_t number);
  static TMemberAttributes GetCoreFunctionAttributes(uint8_t group, uint8_t code);
  static int16_t FindType(std::string_view name);
  // The class id of a class with the members Reset and Calculate, Calculate
  // a method with a result type 1 to 6; 0 otherwise (0 or less when there
  // is no such class).
  static int16_t FindUserAggregate(std::string_view name);

protected:
  // Sets the error text and answers the negated error.
  int16_t Fail(int16_t error, std::u16string_view text) {
    ErrorText.assign(text);
    return int16_t(-error);
  }
  int16_t Fail(int16_t error, std::string_view text);
  // Runs a rule of the grammar; an exception of a layer below becomes its
  // error.
  int16_t Guarded(int16_t (TBmxCoder::*parse)());

private:
  TBmxLanguageEvents* Events = nullptr;
};

}  // namespace brenmox::bmxcoresolver
