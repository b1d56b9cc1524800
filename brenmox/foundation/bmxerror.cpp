/*
 * Looks up engine error numbers in a table of texts, fills details into those texts, and throws
 * the engine's exception. A constant list of number and text pairs is expanded once into an array
 * indexed by number, and lookups through Msg read that array after a range check. The text
 * builders fetch a message there and pass it to BmxFormatMessage for the detail. The throwing
 * helpers do not consult the table: the exception's own message consists of the bare code and the
 * caller's description.
 */
#include "brenmox/foundation/bmxerror.h"

#include <array>
#include <string_view>

#include "brenmox/foundation/bmxmessages.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Text is only a view of a message constant; Messages() makes the owned copy that callers get.
struct MessageRow {
  int Number;
  std::string_view Text;
};

// Rows are placed by Number, not by position, so gaps such as 15 and 17 are harmless and leave an
// empty text. Each number must lie within 1 to BmxMaxErrorNumber, because it is used as an array
// index without a check. If a number occurred twice, the later row would win.
constexpr MessageRow kMessages[] = {
    {1, SCannotOpenFile},
    {2, SReadError},
    {3, SWriteError},
    {4, SErrorCreatingIndex},
    {5, SErrorDeletingIndex},
    {6, SIndexNotFound},
    {7, SInvalidCondition},
    {8, SImportError},
    {9, SOutputFormatError},
    {10, SClosingFileError},
    {11, SIndexTooLarge},
    {12, SOpeningIndexError},
    {13, SIndexDoesNotMatch},
    {14, SNotADataField},
    {16, SInvalidTableLink},
    {18, SNoFileInDir},
    {19, SRecNotFound},
    {20, SModuleNotFound},
    {22, SIndexAlreadyExists},
    {23, SIndexAlreadyOpen},
    {25, SSyntaxError},
    {26, SInvalidFileName},
    {28, SDamagedIndexDescription},
    {29, SWrongProgramFileVersion},
    {30, SDuplicateEntry},
    {31, SCannotOpenMemoFile},
    {32, SMemoNotAllowedHere},
    {33, SWritingMemoFileError},
    {34, SIllegalOperation},
    {35, STableAlreadyOpen},
    {36, SIllegalAccess},
    {37, SFileNotFound},
    {38, SWrongKey},
    {41, SIncompleteExpression},
    {42, SOperatorNotAllowedForOperand},
    {43, SRealOverflow},
    {44, STypeMismatch},
    {45, SIllegalCharacter},
    {46, SInvalidNumber},
    {47, SNullNotAllowed},
    {48, SLogicalOperandMissing},
    {49, SIllegalOperand},
    {50, SUnknownIdentifier},
    {51, SArrayVariableExpected},
    {52, SUnknownError},
    {53, STooManyVariables},
    {54, SEqualMissing},
    {55, SNumberExpected},
    {56, SExpressionExpected},
    {57, SInvalidColumnNumber},
    {58, STableNameExpected},
    {59, STooManyColumns},
    {60, SExpressionTooComplex},
    {61, STooManyIndexLevels},
    {64, SNotADLTable},
    {65, SADLTableNotFound},
    {66, SNoRestructureAccess},
    {67, STooManyIndexes},
    {68, SSelectionIsEmtpy},
    {69, SMissingFormula},
    {70, SInvalidRange},
    {71, SDuplicateIdentifier},
    {72, STableFileAlreadyExists},
    {73, STooManyLinkFields},
    {74, SUpToFifteenDigitsAllowed},
    {75, SLineTooLong},
    {76, SMoreThanOneAutoIncField},
    {77, SNotEnoughPlaceholders},
    {78, TooManyPlaceHolders},
    {79, SNotEnoughSpaceOnPage},
    {80, SMoreThanOneStandardIndexes},
    {81, SRangeOverflow},
    {82, SIllegalCommand},
    {83, SDataFieldNotFound},
    {84, SNoStandardIndexDefined},
    {85, SDefinitionMissing},
    {86, SInvalidAreaSequence},
    {87, SInvalidAccess},
    {88, STableNotOpen},
    {89, SVariableExpected},
    {90, SErrorWritingIndex},
    {91, SErrorReadingIndex},
    {92, SEndOfSubreportNotFound},
    {93, SKeywordNotAllowed},
    {94, STooManyOpenTables},
    {95, SDamagedIndex},
    {97, SEndExpected},
    {98, SInvalidIndexSpec},
    {99, SNotEnoughMemory},
    {101, SLocalProceduresNotPermitted},
    {102, SEndProcMissing},
    {103, STableInUse},
    {104, STableIsLocked},
    {105, SRecordLocked},
    {106, SLoginError},
    {107, SInvalidConnectionId},
    {108, STimeout},
    {109, SUnknownNetworkError},
    {110, SLockingError},
    {111, SCannotOpenMemo},
    {112, SMemoDamaged},
    {113, SBlobDamaged},
    {114, SOperationCanceled},
    {115, SNoWriteAccess},
    {116, SIndexInUse},
    {117, SUnsupportedTableFeature},
    {118, SErrorExecutingExternalProcedure},
    {119, SExternalProcedureNotFound},
    {120, SCannotInitODBC},
    {121, SCannotOpenODBCDatasource},
    {122, SErrorInQuery},
    {123, SException},
    {124, SOldDatVersion},
    {125, SCannotAssignToConst},
    {126, SObjectExpected},
    {127, SArrayTooLarge},
    {128, SInvalidFullTextSearch},
    {129, SUnknownDBaseFormat},
    {130, SSharingViolation},
    {132, SUnknownClass},
    {133, SInvalidObject},
    {134, STableCorrupt},
    {135, SErrorInUICall},
    {136, SInvalidMember},
    {137, SInvalidDate},
    {138, SLangDriverNotFound},
    {139, SInvalidAggregate},
    {140, SInvalidTime},
    {141, SNoCreatePermission},
    {142, SNoReadPermission},
    {143, SFieldSizeIsZero},
    {144, SUnknownFieldType},
    {145, SIndicationMissing},
    {146, SInvalidJoin},
    {147, SDifferentLangDriver},
    {149, SNoIndexPermission},
    {150, SValueListTooLong},
    {151, SSingleTableJoin},
    {152, SNotDBaseCompatible},
    {153, SExternalTableError},
    {154, SRelTableNotFound},
    {155, SDeletionNotComplete},
    {156, SBlobFileTooLarge},
    {157, SNoAutoIncModify},
    {158, SInvalidDateTime},
    {159, SLangDriverNotSupported},
    {160, SNoWritePermission},
    {161, SExpressionHasNoValue},
    {162, SWrongFieldType},
    {164, SUnknownType},
    {165, SCOMError},
    {166, SCyclicUses},
    {167, SConstraintViolated},
    {168, SBlobFieldExpected},
    {169, SMemoFieldExpected},
    {170, SLocksPresent},
    {171, SCapacityLimit},
    {172, SIncompleteGroupBy},
    {173, SInvalidIdentifier},
    {174, SIdentifierAmbigous},
    {175, STableStillBusy},
    {176, SInvalidIndexName},
    {177, SNotEnoughArguments},
    {178, SDivisionByZero},
    {179, SNoParentRowFound},
    {180, SIntegrityViolated},
    {181, SRecordNotEditing},
    {182, SOutOfTable},
    {183, STransactionRunning},
    {184, SParentTableNotFound},
    {185, SIncompatibleLockFile},
    {186, SInvalidPassword},
    {187, SUnsupportedFeature},
    {188, SInvalidOrderByReference},
};

// Index 0 stays unused so that an error number is its own index.
using MessageArray = std::array<std::string, BmxMaxErrorNumber + 1>;

// The function-local static is built by the first call, and C++ guarantees that concurrent first
// callers wait for that one initialisation. Building on demand also keeps the table usable from
// other static initialisers.
const MessageArray& Messages() {
  static const MessageArray table = [] {
    MessageArray t;
    // Texts are cut to 255 bytes here, so a placeholder beyond that point would be lost.
    for (const MessageRow& row : kMessages)
      t[row.Number] = std::string(row.Text.substr(0, 255));
    return t;
  }();
  return table;
}

}  // namespace

const std::string& TBmxMessageTable::operator[](int number) const {
  // The result is a reference, so the empty text needs static storage to outlive the call.
  static const std::string empty;
  if (number < 1 || number > BmxMaxErrorNumber) return empty;
  return Messages()[number];
}

// The detail is inserted as it is and not searched again, so a "%s" inside it stays literal. With
// "File %s missing" and "a.dat", pos is 5 and the tail resumes at 7, giving "File a.dat missing".
std::string BmxFormatMessage(std::string_view message, std::string_view detail) {
  const auto pos = message.find("%s");
  if (pos == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, pos));
  out += detail;
  out += message.substr(pos + 2);
  return out;
}

// Expects the positive number: a negated result code such as -19 is out of range and gives an
// empty text. The detail is dropped whenever the message has no placeholder.
std::string BmxErrorText(int number, std::string_view detail) {
  return BmxFormatMessage(Msg[number], detail);
}

std::string BmxErrorTextWithMaxLength(int number, std::string_view detail, std::size_t maxLength) {
  // Works on a copy, since the table entry is shared by the whole process.
  std::string message = Msg[number];
  constexpr std::string_view kClause = "maximum length is ";
  if (const auto at = message.find(kClause); at != std::string::npos) {
    // Only the run of digits right after the clause is replaced. For "maximum length is 40" and a
    // maxLength of 64, from is 18 and to is 20, so "40" becomes "64". Without digits there, the
    // range is empty and the number is simply inserted.
    const std::size_t from = at + kClause.size();
    std::size_t to = from;
    while (to < message.size() && message[to] >= '0' && message[to] <= '9') ++to;
    message.replace(from, to - from, std::to_string(maxLength));
  }
  // The detail goes in last, so a name that itself contains the clause is not altered.
  return BmxFormatMessage(message, detail);
}

// The base class is initialised before the members, so the description is still intact when it is
// converted for the message and is moved only afterwards. The member keeps the wide text,
// including characters the 8-bit message may not be able to show.
EBmxEngine::EBmxEngine(int16_t errorCode, std::u16string description)
    : platform::Exception("Code = " + std::to_string(errorCode) +
                          ", Description = " + platform::WideToAnsi(description)),
      ErrorCode(errorCode),
      Description(std::move(description)) {}

void BmxEngineError(int16_t errorCode, const std::u16string& description) {
  throw EBmxEngine(errorCode, description);
}

// Widens the detail first, so handlers find a UTF-16 description whichever overload raised the
// error.
void BmxEngineError(int16_t errorCode, std::string_view description) {
  throw EBmxEngine(errorCode, platform::AnsiToWide(description));
}

}  // namespace brenmox
