#pragma once
// Named error numbers of the Brenmox engine.
//
// err:: holds the engine error numbers 1 to 188: the numbers EBmxEngine
// carries and the session keeps as its last error, each with its message in
// bmxmessages.h (the constant's name is the message's name without its
// leading S). Engine operations answer a failure as the negated number.
// Numbers without a message have no name. The numbers never change: they
// are stored, returned through the engine interface and shown to users.
//
// Below the list: older names of the same numbers, and 9999, which is no
// message of its own.

#include <cstdint>

namespace brenmox::err {

// Files and indexes.
inline constexpr int16_t CannotOpenFile = 1;
inline constexpr int16_t ReadError = 2;
inline constexpr int16_t WriteError = 3;
inline constexpr int16_t ErrorCreatingIndex = 4;
inline constexpr int16_t ErrorDeletingIndex = 5;
inline constexpr int16_t IndexNotFound = 6;
inline constexpr int16_t InvalidCondition = 7;
inline constexpr int16_t ImportError = 8;
inline constexpr int16_t OutputFormatError = 9;
inline constexpr int16_t ClosingFileError = 10;
inline constexpr int16_t IndexTooLarge = 11;
inline constexpr int16_t OpeningIndexError = 12;
inline constexpr int16_t IndexDoesNotMatch = 13;
inline constexpr int16_t NotADataField = 14;

// Tables, modules, file names and access.
inline constexpr int16_t InvalidTableLink = 16;
inline constexpr int16_t NoFileInDir = 18;
inline constexpr int16_t RecNotFound = 19;
inline constexpr int16_t ModuleNotFound = 20;
inline constexpr int16_t IndexAlreadyExists = 22;
inline constexpr int16_t IndexAlreadyOpen = 23;
inline constexpr int16_t SyntaxError = 25;
inline constexpr int16_t InvalidFileName = 26;
inline constexpr int16_t DamagedIndexDescription = 28;
inline constexpr int16_t WrongProgramFileVersion = 29;
inline constexpr int16_t DuplicateEntry = 30;
inline constexpr int16_t CannotOpenMemoFile = 31;
inline constexpr int16_t MemoNotAllowedHere = 32;
inline constexpr int16_t WritingMemoFileError = 33;
inline constexpr int16_t IllegalOperation = 34;
inline constexpr int16_t TableAlreadyOpen = 35;
inline constexpr int16_t IllegalAccess = 36;
inline constexpr int16_t FileNotFound = 37;
inline constexpr int16_t WrongKey = 38;

// Expressions and table definitions.
inline constexpr int16_t IncompleteExpression = 41;
inline constexpr int16_t OperatorNotAllowedForOperand = 42;
inline constexpr int16_t RealOverflow = 43;
inline constexpr int16_t TypeMismatch = 44;
inline constexpr int16_t IllegalCharacter = 45;
inline constexpr int16_t InvalidNumber = 46;
inline constexpr int16_t NullNotAllowed = 47;
inline constexpr int16_t LogicalOperandMissing = 48;
inline constexpr int16_t IllegalOperand = 49;
inline constexpr int16_t UnknownIdentifier = 50;
inline constexpr int16_t ArrayVariableExpected = 51;
inline constexpr int16_t UnknownError = 52;
inline constexpr int16_t TooManyVariables = 53;
inline constexpr int16_t EqualMissing = 54;
inline constexpr int16_t NumberExpected = 55;
inline constexpr int16_t ExpressionExpected = 56;
inline constexpr int16_t InvalidColumnNumber = 57;
inline constexpr int16_t TableNameExpected = 58;
inline constexpr int16_t TooManyColumns = 59;
inline constexpr int16_t ExpressionTooComplex = 60;
inline constexpr int16_t TooManyIndexLevels = 61;

// Link columns, restructuring, formulas and placeholders.
inline constexpr int16_t NotADLTable = 64;
inline constexpr int16_t ADLTableNotFound = 65;
inline constexpr int16_t NoRestructureAccess = 66;
inline constexpr int16_t TooManyIndexes = 67;
inline constexpr int16_t SelectionIsEmtpy = 68;
inline constexpr int16_t MissingFormula = 69;
inline constexpr int16_t InvalidRange = 70;
inline constexpr int16_t DuplicateIdentifier = 71;
inline constexpr int16_t TableFileAlreadyExists = 72;
inline constexpr int16_t TooManyLinkFields = 73;
inline constexpr int16_t UpToFifteenDigitsAllowed = 74;
inline constexpr int16_t LineTooLong = 75;
inline constexpr int16_t MoreThanOneAutoIncField = 76;
inline constexpr int16_t NotEnoughPlaceholders = 77;
inline constexpr int16_t TooManyPlaceHolders = 78;
inline constexpr int16_t NotEnoughSpaceOnPage = 79;
inline constexpr int16_t MoreThanOneStandardIndexes = 80;

// Statements, reports, indexes and memory.
inline constexpr int16_t RangeOverflow = 81;
inline constexpr int16_t IllegalCommand = 82;
inline constexpr int16_t DataFieldNotFound = 83;
inline constexpr int16_t NoStandardIndexDefined = 84;
inline constexpr int16_t DefinitionMissing = 85;
inline constexpr int16_t InvalidAreaSequence = 86;
inline constexpr int16_t InvalidAccess = 87;
inline constexpr int16_t TableNotOpen = 88;
inline constexpr int16_t VariableExpected = 89;
inline constexpr int16_t ErrorWritingIndex = 90;
inline constexpr int16_t ErrorReadingIndex = 91;
inline constexpr int16_t EndOfSubreportNotFound = 92;
inline constexpr int16_t KeywordNotAllowed = 93;
inline constexpr int16_t TooManyOpenTables = 94;
inline constexpr int16_t DamagedIndex = 95;
inline constexpr int16_t EndExpected = 97;
inline constexpr int16_t InvalidIndexSpec = 98;
inline constexpr int16_t NotEnoughMemory = 99;
inline constexpr int16_t LocalProceduresNotPermitted = 101;
inline constexpr int16_t EndProcMissing = 102;

// Sharing, locks, connections, memo and blob files.
inline constexpr int16_t TableInUse = 103;
inline constexpr int16_t TableIsLocked = 104;
inline constexpr int16_t RecordLocked = 105;
inline constexpr int16_t LoginError = 106;
inline constexpr int16_t InvalidConnectionId = 107;
inline constexpr int16_t Timeout = 108;
inline constexpr int16_t UnknownNetworkError = 109;
inline constexpr int16_t LockingError = 110;
inline constexpr int16_t CannotOpenMemo = 111;
inline constexpr int16_t MemoDamaged = 112;
inline constexpr int16_t BlobDamaged = 113;
inline constexpr int16_t OperationCanceled = 114;
inline constexpr int16_t NoWriteAccess = 115;
inline constexpr int16_t IndexInUse = 116;
inline constexpr int16_t UnsupportedTableFeature = 117;

// External procedures, data sources and exceptions.
inline constexpr int16_t ErrorExecutingExternalProcedure = 118;
inline constexpr int16_t ExternalProcedureNotFound = 119;
inline constexpr int16_t CannotInitODBC = 120;
inline constexpr int16_t CannotOpenODBCDatasource = 121;
inline constexpr int16_t ErrorInQuery = 122;
inline constexpr int16_t Exception = 123;
inline constexpr int16_t OldDatVersion = 124;
inline constexpr int16_t CannotAssignToConst = 125;
inline constexpr int16_t ObjectExpected = 126;
inline constexpr int16_t ArrayTooLarge = 127;
inline constexpr int16_t InvalidFullTextSearch = 128;

// File formats, classes, objects, dates and language drivers.
inline constexpr int16_t UnknownDBaseFormat = 129;
inline constexpr int16_t SharingViolation = 130;
inline constexpr int16_t UnknownClass = 132;
inline constexpr int16_t InvalidObject = 133;
inline constexpr int16_t TableCorrupt = 134;
inline constexpr int16_t ErrorInUICall = 135;
inline constexpr int16_t InvalidMember = 136;
inline constexpr int16_t InvalidDate = 137;
inline constexpr int16_t LangDriverNotFound = 138;
inline constexpr int16_t InvalidAggregate = 139;
inline constexpr int16_t InvalidTime = 140;
inline constexpr int16_t NoCreatePermission = 141;
inline constexpr int16_t NoReadPermission = 142;
inline constexpr int16_t FieldSizeIsZero = 143;
inline constexpr int16_t UnknownFieldType = 144;
inline constexpr int16_t IndicationMissing = 145;
inline constexpr int16_t InvalidJoin = 146;
inline constexpr int16_t DifferentLangDriver = 147;

// Permissions, queries, integrity rules and transactions.
inline constexpr int16_t NoIndexPermission = 149;
inline constexpr int16_t ValueListTooLong = 150;
inline constexpr int16_t SingleTableJoin = 151;
inline constexpr int16_t NotDBaseCompatible = 152;
inline constexpr int16_t ExternalTableError = 153;
inline constexpr int16_t RelTableNotFound = 154;
inline constexpr int16_t DeletionNotComplete = 155;
inline constexpr int16_t BlobFileTooLarge = 156;
inline constexpr int16_t NoAutoIncModify = 157;
inline constexpr int16_t InvalidDateTime = 158;
inline constexpr int16_t LangDriverNotSupported = 159;
inline constexpr int16_t NoWritePermission = 160;
inline constexpr int16_t ExpressionHasNoValue = 161;
inline constexpr int16_t WrongFieldType = 162;
inline constexpr int16_t UnknownType = 164;
inline constexpr int16_t COMError = 165;
inline constexpr int16_t CyclicUses = 166;
inline constexpr int16_t ConstraintViolated = 167;
inline constexpr int16_t BlobFieldExpected = 168;
inline constexpr int16_t MemoFieldExpected = 169;
inline constexpr int16_t LocksPresent = 170;
inline constexpr int16_t CapacityLimit = 171;
inline constexpr int16_t IncompleteGroupBy = 172;
inline constexpr int16_t InvalidIdentifier = 173;
inline constexpr int16_t IdentifierAmbigous = 174;
inline constexpr int16_t TableStillBusy = 175;
inline constexpr int16_t InvalidIndexName = 176;
inline constexpr int16_t NotEnoughArguments = 177;
inline constexpr int16_t DivisionByZero = 178;
inline constexpr int16_t NoParentRowFound = 179;
inline constexpr int16_t IntegrityViolated = 180;
inline constexpr int16_t RecordNotEditing = 181;
inline constexpr int16_t OutOfTable = 182;
inline constexpr int16_t TransactionRunning = 183;
inline constexpr int16_t ParentTableNotFound = 184;
inline constexpr int16_t IncompatibleLockFile = 185;
inline constexpr int16_t InvalidPassword = 186;
inline constexpr int16_t UnsupportedFeature = 187;
inline constexpr int16_t InvalidOrderByReference = 188;


// Names the table layer used before the list above was complete; each is
// the same number as the message name beside it.
inline constexpr int16_t ReadFile = ReadError;
inline constexpr int16_t WriteFile = WriteError;
inline constexpr int16_t InsertIndex = ErrorCreatingIndex;
inline constexpr int16_t DeleteIndex = ErrorDeletingIndex;
inline constexpr int16_t CloseFile = ClosingFileError;
inline constexpr int16_t NotPossible = IndexDoesNotMatch;
inline constexpr int16_t CannotCreate = NoFileInDir;
inline constexpr int16_t RecordNotFound = RecNotFound;
inline constexpr int16_t IndexFileExists = IndexAlreadyExists;
inline constexpr int16_t IndexDefinition = DamagedIndexDescription;
inline constexpr int16_t DuplicateKey = DuplicateEntry;
inline constexpr int16_t MemoFile = CannotOpenMemoFile;
inline constexpr int16_t CannotOpen = MemoNotAllowedHere;
inline constexpr int16_t Unknown = UnknownError;
inline constexpr int16_t NoRecordId = NotADLTable;
inline constexpr int16_t TableNotFound = TableNotOpen;
inline constexpr int16_t IndexCorrupt = DamagedIndex;
inline constexpr int16_t NoLink = InvalidIndexSpec;
inline constexpr int16_t TableLocked = TableIsLocked;
inline constexpr int16_t InvalidConnection = InvalidConnectionId;
inline constexpr int16_t BlobFile = CannotOpenMemo;
inline constexpr int16_t NoIndexRight = NoIndexPermission;
inline constexpr int16_t CapacityReached = CapacityLimit;
inline constexpr int16_t BadTableName = InvalidIdentifier;
inline constexpr int16_t BadIndexName = InvalidIndexName;
inline constexpr int16_t ParentTable = ParentTableNotFound;

// Not a message number: "no new error". An engine error raised or
// recorded with it leaves the session's last error as an earlier step
// recorded it.
inline constexpr int16_t NoNewError = 9999;
// The procedural language's answer to a sort order that no index of the
// primary table gives: the same 9999.
inline constexpr int16_t NoUsableIndex = NoNewError;

}  // namespace brenmox::err
