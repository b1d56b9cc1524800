/*
 * Holds the wording the engine shows for its errors, as compile-time text with nothing to run or
 * initialize. A text that reports a name, token or detail carries a single %s where it goes, and
 * none has more than one; the others are complete as they stand. So a text and the code that fills
 * it belong together: adding, dropping or moving a %s changes what must be passed with it. The
 * views cover string literals, which live as long as the program, so they can be kept and passed
 * on without copying. Being inline, each constant is one object however many sources include the
 * header.
 */
#pragma once
// The engine's message texts, one named constant for each numbered error.
// The numbers live in bmxerror.h; keeping the texts apart lets a translated
// set replace them without touching any number.

#include <string_view>

namespace brenmox {

// The escaped quotes are part of the text and surround the name: with orders.dat for %s it reads
// Cannot open file "orders.dat". An empty name would still show as a pair of quotes.
inline constexpr std::string_view SCannotOpenFile =
    "Cannot open file \"%s\"";
inline constexpr std::string_view SReadError =
    "Error while reading from file \"%s\"";
inline constexpr std::string_view SWriteError =
    "Error while writing to file \"%s\"";
inline constexpr std::string_view SErrorCreatingIndex =
    "Cannot insert into index \"%s\"";
inline constexpr std::string_view SErrorDeletingIndex =
    "Cannot delete from index \"%s\"";
inline constexpr std::string_view SIndexNotFound =
    "Index \"%s\" not found";
// Here %s stands unquoted after a colon: it takes an explanation of what is wrong, not a name. The
// texts below that end in a colon and %s are built the same way.
inline constexpr std::string_view SInvalidCondition =
    "The search-condition is invalid: %s";
// Without a %s there is no room for the file or the cause; whoever reports this error has to give
// such details by other means.
inline constexpr std::string_view SImportError =
    "Import error";
inline constexpr std::string_view SOutputFormatError =
    "Error in output format";
inline constexpr std::string_view SClosingFileError =
    "Error while closing file \"%s\"";
inline constexpr std::string_view SIndexTooLarge =
    "Index data too large";
inline constexpr std::string_view SOpeningIndexError =
    "Error while opening index \"%s\"";
// Speaks of an index that disagrees with its table, which is a different finding from an
// inconsistent index definition or a corrupt index; those have texts of their own further down.
inline constexpr std::string_view SIndexDoesNotMatch =
    "Index \"%s\" does not match table";
inline constexpr std::string_view SNotADataField =
    "\"%s\" is not a data field";
inline constexpr std::string_view SInvalidTableLink =
    "Cannot link tables in different databases";
// The text is about a text file handle, not about a directory, so go by the wording and not by the
// name when choosing it.
inline constexpr std::string_view SNoFileInDir =
    "Invalid text file handle";
inline constexpr std::string_view SRecNotFound =
    "Record not found";
inline constexpr std::string_view SModuleNotFound =
    "Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it with a direct call, since ExecMacro is not recommended. Read the online-help on ExecMacro)";
// Concerns the index file being there already; the next text concerns an index that is open
// already. Tables have the same pair, STableFileAlreadyExists and STableAlreadyOpen.
inline constexpr std::string_view SIndexAlreadyExists =
    "Index file \"%s\" already exists";
inline constexpr std::string_view SIndexAlreadyOpen =
    "Index \"%s\" already open";
inline constexpr std::string_view SSyntaxError =
    "Syntax error in expression \"%s\"";
inline constexpr std::string_view SInvalidFileName =
    "Invalid file name";
inline constexpr std::string_view SDamagedIndexDescription =
    "Inconsistent definition for index \"%s\"";
inline constexpr std::string_view SWrongProgramFileVersion =
    "Wrong program file version";
// The %s names what the records must be unique by, not the value that occurs twice.
inline constexpr std::string_view SDuplicateEntry =
    "Records must be unique with respect to \"%s\"";
// Says memo file, while SCannotOpenMemo further down says blob file. The two names differ by one
// word only, so check the wording before using either.
inline constexpr std::string_view SCannotOpenMemoFile =
    "Cannot open memo file \"%s\"";
inline constexpr std::string_view SMemoNotAllowedHere =
    "Memo and blob fields not allowed";
inline constexpr std::string_view SWritingMemoFileError =
    "Error while writing to memo file";
inline constexpr std::string_view SIllegalOperation =
    "Permission to perform this operation not granted";
inline constexpr std::string_view STableAlreadyOpen =
    "A table named \"%s\" is already open";
inline constexpr std::string_view SIllegalAccess =
    "\"%s\" is not a valid access for the table";
// Covers two causes in one text, a missing file and a refused one, so the message alone does not
// tell which of them occurred.
inline constexpr std::string_view SFileNotFound =
    "File not found or access denied: \"%s\"";
inline constexpr std::string_view SWrongKey =
    "The supplied user credentials are invalid";
inline constexpr std::string_view SIncompleteExpression =
    "Expression not complete";
inline constexpr std::string_view SOperatorNotAllowedForOperand =
    "Operator not allowed for operand: %s";
// Close to SRangeOverflow, but wider in wording: "outside" also fits a value that is too small,
// where "exceeds" speaks of one that is too large.
inline constexpr std::string_view SRealOverflow =
    "The value is outside the allowed range";
inline constexpr std::string_view STypeMismatch =
    "Type mismatch: %s";
inline constexpr std::string_view SIllegalCharacter =
    "The token \"%s\" is not allowed here";
// The %s takes the rejected input itself, so that the user sees what was read: 12x4 gives "12x4"
// is not a valid number. The texts for dates, times and timestamps follow the same pattern.
inline constexpr std::string_view SInvalidNumber =
    "\"%s\" is not a valid number";
inline constexpr std::string_view SNullNotAllowed =
    "\"%s\" does not accept NULL values";
inline constexpr std::string_view SLogicalOperandMissing =
    "Logical operand missing";
inline constexpr std::string_view SIllegalOperand =
    "Parameter \"%s\" has an invalid value";
inline constexpr std::string_view SUnknownIdentifier =
    "Unknown identifier \"%s\"";
inline constexpr std::string_view SArrayVariableExpected =
    "Array variable expected";
inline constexpr std::string_view SUnknownError =
    "Unknown error: %s";
inline constexpr std::string_view STooManyVariables =
    "Too many variables";
inline constexpr std::string_view SEqualMissing =
    "'=' missing";
inline constexpr std::string_view SNumberExpected =
    "Number expected";
// The %s is the token that should have come, not the one that was found. With endproc it gives the
// very sentence that SEndProcMissing holds ready made.
inline constexpr std::string_view SExpressionExpected =
    "\"%s\" expected";
inline constexpr std::string_view SInvalidColumnNumber =
    "The number of columns given does not fit";
inline constexpr std::string_view STableNameExpected =
    "Invalid table name or number";
// Either limit alone leads to this text, so a table of few but wide columns can get it too. The
// figures are plain words here: when a limit changes, the text has to be changed with it.
inline constexpr std::string_view STooManyColumns =
    "Number of columns exceeds 1000 or total record size larger than 32 KB";
inline constexpr std::string_view SExpressionTooComplex =
    "The expression too long or contains too many nested levels";
// "Respectively" pairs the figures in order: 10 levels for level 3 tables, 256 for level 4 tables.
// The word level has two meanings here, the depth of the index and the format of the table.
inline constexpr std::string_view STooManyIndexLevels =
    "Hierarchical index has too many levels (maximum is 10 and 256 for level 3 and level 4 tables respectively)";
inline constexpr std::string_view SNotADLTable =
    "Table has no record id column";
// NAME in L(NAME) and R(NAME) is literal text showing the notation, not a place to fill; the table
// that was not found is not named.
inline constexpr std::string_view SADLTableNotFound =
    "Table not found for L(NAME) or R(NAME)";
inline constexpr std::string_view SNoRestructureAccess =
    "Right for restructuring the table is missing";
// Gives no figure, unlike the limits on columns, link fields and open tables, so it stays true if
// the maximum changes.
inline constexpr std::string_view STooManyIndexes =
    "Number of indexes per table exceeds the maximum";
inline constexpr std::string_view SSelectionIsEmtpy =
    "Selection is empty";
inline constexpr std::string_view SMissingFormula =
    "Missing formula";
inline constexpr std::string_view SInvalidRange =
    "Invalid range constraint";
// One of four texts on identifiers, each for its own case: declared twice here, not known in
// SUnknownIdentifier, malformed in SInvalidIdentifier, and fitting more than one thing in
// SIdentifierAmbigous.
inline constexpr std::string_view SDuplicateIdentifier =
    "Duplicate identifier \"%s\"";
inline constexpr std::string_view STableFileAlreadyExists =
    "Table file \"%s\" already exists";
inline constexpr std::string_view STooManyLinkFields =
    "Table may have up to 9 indexed link fields";
inline constexpr std::string_view SUpToFifteenDigitsAllowed =
    "Up to 15 digits allowed";
inline constexpr std::string_view SLineTooLong =
    "Expressions and statements must must not exceed 255 characters";
inline constexpr std::string_view SMoreThanOneAutoIncField =
    "More than one auto increment field";
inline constexpr std::string_view SNotEnoughPlaceholders =
    "Not enough place holders";
// The one constant in this set without the leading S; its capital H also differs from
// SNotEnoughPlaceholders above. Code that uses it must spell it exactly so.
inline constexpr std::string_view TooManyPlaceHolders =
    "Too many place holders";
inline constexpr std::string_view SNotEnoughSpaceOnPage =
    "Not enough space on page";
inline constexpr std::string_view SMoreThanOneStandardIndexes =
    "More than one standard indexes";
inline constexpr std::string_view SRangeOverflow =
    "The value exceeds the allowed range";
inline constexpr std::string_view SIllegalCommand =
    "The command \"%s\" must not be used here";
inline constexpr std::string_view SDataFieldNotFound =
    "Data field not found: %s";
inline constexpr std::string_view SNoStandardIndexDefined =
    "No standard index defined";
inline constexpr std::string_view SDefinitionMissing =
    "Definition missing";
// States two separate rules, the order of the bands and the module type in the first line;
// breaking either one can be behind the message.
inline constexpr std::string_view SInvalidAreaSequence =
    "Report bands have to follow the sequence prologue, header, footer, group, data, epilogue and the module type (report, letter, class) must be found in the first line";
inline constexpr std::string_view SInvalidAccess =
    "Invalid access";
// A table that is not open is reported to the user as not found.
inline constexpr std::string_view STableNotOpen =
    "Table \"%s\" not found";
inline constexpr std::string_view SVariableExpected =
    "Variable expected";
// Takes no index name, whereas the text for reading just below does. Exchanging the two also means
// adding or removing the argument.
inline constexpr std::string_view SErrorWritingIndex =
    "Error while writing to index";
inline constexpr std::string_view SErrorReadingIndex =
    "Error while reading from index \"%s\"";
inline constexpr std::string_view SEndOfSubreportNotFound =
    "End of subreport not found";
inline constexpr std::string_view SKeywordNotAllowed =
    "Keyword not allowed in current area";
inline constexpr std::string_view STooManyOpenTables =
    "Cannot open more than 255 tables per session";
// Tells the user what to do as well, namely delete the index, so it suits only damage for which
// that is the remedy.
inline constexpr std::string_view SDamagedIndex =
    "Index \"%s\" is corrupt and must be deleted";
inline constexpr std::string_view SEndExpected =
    "The block \"%s\" is not terminated correctly";
inline constexpr std::string_view SInvalidIndexSpec =
    "Invalid index definition \"%s\"";
inline constexpr std::string_view SNotEnoughMemory =
    "Not enough memory";
inline constexpr std::string_view SLocalProceduresNotPermitted =
    "Local procedures not permitted";
inline constexpr std::string_view SEndProcMissing =
    "\"endproc\" expected";
// The texts on things in use differ in who holds them: here this or another application, in
// STableIsLocked another session, in SRecordLocked another user, and in STableStillBusy this very
// session.
inline constexpr std::string_view STableInUse =
    "Table \"%s\" is still in use by this or another another application";
inline constexpr std::string_view STableIsLocked =
    "Table is locked by another session";
inline constexpr std::string_view SRecordLocked =
    "Record is being edited by another user";
inline constexpr std::string_view SLoginError =
    "Error in login";
inline constexpr std::string_view SInvalidConnectionId =
    "Invalid connection id";
inline constexpr std::string_view STimeout =
    "Timeout";
inline constexpr std::string_view SUnknownNetworkError =
    "Unknown network error";
inline constexpr std::string_view SLockingError =
    "Locking error";
inline constexpr std::string_view SCannotOpenMemo =
    "Cannot open blob file \"%s\"";
inline constexpr std::string_view SMemoDamaged =
    "Memo file is damaged";
inline constexpr std::string_view SBlobDamaged =
    "Blob file is damaged";
inline constexpr std::string_view SOperationCanceled =
    "Operation canceled";
inline constexpr std::string_view SNoWriteAccess =
    "No write access to file";
inline constexpr std::string_view SIndexInUse =
    "Index is in use";
inline constexpr std::string_view SUnsupportedTableFeature =
    "The feature is not supported by tables of this level";
// Names two possible causes, since a wrong declaration can show itself in the call just as an
// exception does. A procedure that is not there at all has the next text.
inline constexpr std::string_view SErrorExecutingExternalProcedure =
    "The external procedure \"%s\" has either thrown an exception or the dllproc declaration is incorrect";
inline constexpr std::string_view SExternalProcedureNotFound =
    "External procedure not found: %s";
inline constexpr std::string_view SCannotInitODBC =
    "Cannot inititialize ODBC";
inline constexpr std::string_view SCannotOpenODBCDatasource =
    "Cannot open ODBC data source";
inline constexpr std::string_view SErrorInQuery =
    "Error in SQL query";
inline constexpr std::string_view SException =
    "Exception: %s";
inline constexpr std::string_view SOldDatVersion =
    "Old version of table file. Please repair/upgrade with a current version of Brenmox Viewer and try again";
inline constexpr std::string_view SCannotAssignToConst =
    "Cannot assign to constant";
inline constexpr std::string_view SObjectExpected =
    "This procedures needs an object, for which it can be executed";
inline constexpr std::string_view SArrayTooLarge =
    "Array to large (up to 16 MB allowed)";
inline constexpr std::string_view SInvalidFullTextSearch =
    "Full-text search condition contains an error";
inline constexpr std::string_view SUnknownDBaseFormat =
    "The version of the dBase file is unknown";
inline constexpr std::string_view SSharingViolation =
    "The file is in use by another user";
inline constexpr std::string_view SUnknownClass =
    "Unknown class \"%s\"";
inline constexpr std::string_view SInvalidObject =
    "Invalid object reference";
inline constexpr std::string_view STableCorrupt =
    "Table is of an unknown version (level > 5) or table file header is corrupt";
// The whole message comes from the argument, so it must be a complete sentence. Passing it through
// %s instead of using it as the format keeps a percent sign inside it from being taken for a
// placeholder.
inline constexpr std::string_view SErrorInUICall =
    "%s";
inline constexpr std::string_view SInvalidMember =
    "Method or property \"%s\" not found";
inline constexpr std::string_view SInvalidDate =
    "\"%s\" is not a valid date";
// Three causes share this text: the driver is missing, too old, or does not fit the engine.
inline constexpr std::string_view SLangDriverNotFound =
    "Language driver \"%s\" cannot be found, is an old version or does not match the engine";
inline constexpr std::string_view SInvalidAggregate =
    "The argument of an aggregate must be a numeric expression";
inline constexpr std::string_view SInvalidTime =
    "\"%s\" is not a valid time";
inline constexpr std::string_view SNoCreatePermission =
    "Permission denied to create file \"%s\"";
// The name stands without quotes here, unlike in SNoCreatePermission above; a name with spaces or
// an empty one is harder to make out in the result.
inline constexpr std::string_view SNoReadPermission =
    "Permission denied to read file %s";
inline constexpr std::string_view SFieldSizeIsZero =
    "Field size of field \"%s\" is zero";
inline constexpr std::string_view SUnknownFieldType =
    "Unknown field type %s";
inline constexpr std::string_view SIndicationMissing =
    "Indication for AutoInc field \"%s\" undefined";
inline constexpr std::string_view SInvalidJoin =
    "The join \"%s\" contains an incompatible field pair";
inline constexpr std::string_view SDifferentLangDriver =
    "All tables within one session must use the same language driver";
inline constexpr std::string_view SNoIndexPermission =
    "Permission denied to create an index";
inline constexpr std::string_view SValueListTooLong =
    "The value list contains more items the the column list";
inline constexpr std::string_view SSingleTableJoin =
    "Equate join has exactly one table on each side of the =";
inline constexpr std::string_view SNotDBaseCompatible =
    "DBase III files unable to hold this data structure";
inline constexpr std::string_view SExternalTableError =
    "External table error: %s";
inline constexpr std::string_view SRelTableNotFound =
    "Relation table for \"%s\" could not be opened";
// There is room for one name even when several files remain, hence "at least one".
inline constexpr std::string_view SDeletionNotComplete =
    "At least one file could not be deleted (\"%s\")";
inline constexpr std::string_view SBlobFileTooLarge =
    "Memo/blob file exceeds maximum size";
inline constexpr std::string_view SNoAutoIncModify =
    "AutoInc field must not be modified";
inline constexpr std::string_view SInvalidDateTime =
    "\"%s\" is not a valid timestamp";
inline constexpr std::string_view SLangDriverNotSupported =
    "LanguageDriver \"%s\" not supported by operating system";
inline constexpr std::string_view SNoWritePermission =
    "Write permission for table %s is missing";
inline constexpr std::string_view SExpressionHasNoValue =
    "The expression does not evaluate to a value";
inline constexpr std::string_view SWrongFieldType =
    "The data field \"%s\" is not of the required type";
inline constexpr std::string_view SUnknownType =
    "\"%s\" is not a known type for variables and parameters";
inline constexpr std::string_view SCOMError =
    "Error in OLE function call: %s";
inline constexpr std::string_view SCyclicUses =
    "Module uses indirectly itself";
inline constexpr std::string_view SConstraintViolated =
    "The record violates a constraint: \"%s\"";
inline constexpr std::string_view SBlobFieldExpected =
    "Blob field expected";
inline constexpr std::string_view SMemoFieldExpected =
    "Memo field expected";
inline constexpr std::string_view SLocksPresent =
    "There are locks on table \"%s\"";
inline constexpr std::string_view SCapacityLimit =
    "The maximimum capacity for \"%s\" is reached";
inline constexpr std::string_view SIncompleteGroupBy =
    "Non-aggregates in SELECT clause must correspond to GROUP BY clause, but \"%s\" does not";
// The length limit of 40 holds for identifiers in general; the ban on spaces and special
// characters is stated only for column names of tables up to level 3.
inline constexpr std::string_view SInvalidIdentifier =
    "\"%s\" is not a valid identifier (maximum length is 40 and column names for level 3 and below may not contain spaces or other special characters)";
inline constexpr std::string_view SIdentifierAmbigous =
    "The identifier \"%s\" is ambigous. Please prefix field names by the table and add a dollar sign ($) to differentiate between fields and variables or procedures";
inline constexpr std::string_view STableStillBusy =
    "The table \"%s\" is still accessed by this session";
// Two conditions must both hold: a name such as sysOrders or tmpIdx1 is a well-formed identifier
// and is still refused because of how it begins.
inline constexpr std::string_view SInvalidIndexName =
    "\"%s\" is not a valid index name. Index names must be valid Brenmox identifiers and must not start with \"sys\" or \"tmpIdx\"";
inline constexpr std::string_view SNotEnoughArguments =
    "Not enough arguments given for procedure call";
inline constexpr std::string_view SDivisionByZero =
    "Division by zero";
// The specific case of a missing parent row; SIntegrityViolated below is the general wording. Both
// take the name of the rule, not that of the table.
inline constexpr std::string_view SNoParentRowFound =
    "No row could be found in the parent table for integrity rule \"%s\"";
inline constexpr std::string_view SIntegrityViolated =
    "The operation violates integrity rule \"%s\"";
inline constexpr std::string_view SRecordNotEditing =
    "The record ist not in edit mode (call NewRec or ModfiyRec)";
inline constexpr std::string_view SOutOfTable =
    "The cursor is not positioned on a valid record";
inline constexpr std::string_view STransactionRunning =
    "There is already a transaction running";
inline constexpr std::string_view SParentTableNotFound =
    "Parent table \"%s\" could not be found or opened";
inline constexpr std::string_view SIncompatibleLockFile =
    "The locking file \"%s\" is either invalid or is not compatible with this application. Delete it and try again";
// Lists three causes without saying which applies; the missing numeric part concerns classic
// encryption only.
inline constexpr std::string_view SInvalidPassword =
    "The password is invalid (too short, too long or misses the numeric code part for classic encryption)";
// Unlike SUnsupportedTableFeature, it does not put the refusal down to the level of the table.
inline constexpr std::string_view SUnsupportedFeature =
    "This feature is not supported";
inline constexpr std::string_view SInvalidOrderByReference =
    "Items in the ORDER BY clause must refer to the columns of the result table";

}  // namespace brenmox
