#pragma once
// The result codes of the engine interface and their messages: 0 is
// success, a negative code an error. The rows stand in a fixed order (the
// code 1 row first); a code without a row reads as the code 1 row,
// "Unknown error". The layers below the interface name the codes they
// answer from here, so that every layer agrees on one table.

#include <array>
#include <cstdint>
#include <string_view>

namespace brenmox::bmxresult {

inline constexpr int16_t UnknownError = 1;
inline constexpr int16_t NoError = 0;
inline constexpr int16_t CannotOpenTable = -1;
inline constexpr int16_t OutOfMemory = -2;
inline constexpr int16_t CannotOpenModule = -3;
inline constexpr int16_t InvalidRecord = -5;
inline constexpr int16_t InvalidExpression = -7;
inline constexpr int16_t UnknownColumn = -10;
inline constexpr int16_t NoRecord = -11;
inline constexpr int16_t WrongPassword = -12;
inline constexpr int16_t CannotCreateTable = -14;
inline constexpr int16_t InvalidAccess = -15;
inline constexpr int16_t NoIndex = -16;
inline constexpr int16_t InvalidRelationHandle = -17;
inline constexpr int16_t InvalidIndexDefinition = -18;
inline constexpr int16_t WrongContext = -19;
inline constexpr int16_t CannotDeleteRecord = -20;
inline constexpr int16_t RestructureFailed = -21;
inline constexpr int16_t NoRecordIdColumn = -22;
inline constexpr int16_t WrongDataType = -23;
inline constexpr int16_t CannotWriteRecord = -25;
inline constexpr int16_t UniqueViolation = -26;
inline constexpr int16_t IndexInUse = -27;
inline constexpr int16_t ReadOnlyTable = -30;
inline constexpr int16_t NotAccessible = -31;
inline constexpr int16_t IndexNotAvailable = -32;
inline constexpr int16_t RecordIsNull = -33;
inline constexpr int16_t RecordUnchanged = -38;
inline constexpr int16_t NoProcedure = -40;
inline constexpr int16_t NoModule = -41;
inline constexpr int16_t ProcedureExists = -42;
inline constexpr int16_t InvalidIdentifier = -43;
inline constexpr int16_t InvalidCondition = -44;
inline constexpr int16_t RelationOpen = -45;
inline constexpr int16_t SqlExecutionError = -46;
inline constexpr int16_t TableLocked = -47;
inline constexpr int16_t CannotDeleteIndex = -48;
inline constexpr int16_t CannotCloseRelation = -49;
inline constexpr int16_t InvalidEquateJoin = -50;
inline constexpr int16_t CannotDeleteTable = -51;
inline constexpr int16_t NoRelationTable = -52;
inline constexpr int16_t CannotCreateSession = -53;
inline constexpr int16_t CannotCreateFile = -54;
inline constexpr int16_t BlobTransferActive = -55;
inline constexpr int16_t NoBlobTransfer = -56;
inline constexpr int16_t NotEditing = -57;
inline constexpr int16_t DatabaseNotFound = -58;
inline constexpr int16_t SqlSyntaxError = -59;
inline constexpr int16_t CannotExecuteSql = -60;
inline constexpr int16_t CompilerError = -61;
inline constexpr int16_t ProgramError = -62;
inline constexpr int16_t TransactionFailed = -63;
inline constexpr int16_t CannotPrepareSql = -64;
inline constexpr int16_t EngineError = -100;
inline constexpr int16_t InvalidTableHandle = -101;
inline constexpr int16_t EngineException = -102;
// Output that does not fit the caller's buffer; it has no row.
inline constexpr int16_t DoesNotFit = -103;
inline constexpr int16_t InvalidStatementHandle = -104;
inline constexpr int16_t InvalidSessionHandle = -105;
inline constexpr int16_t ServerUnreachable = -106;
inline constexpr int16_t NotSupportedRemotely = -107;
inline constexpr int16_t CommunicationError = -108;
inline constexpr int16_t ReadError = -201;
inline constexpr int16_t Unspecified = -203;
inline constexpr int16_t ExportFailed = -204;
inline constexpr int16_t ImportFailed = -205;

struct TResultMessage {
  int16_t Code;
  std::string_view Message;
};

inline constexpr std::size_t ResultMessageCount = 65;

// The rows in their order; messages are at most 255 characters.
extern const std::array<TResultMessage, ResultMessageCount> ResultMessages;

// The message of the first row with the code, else the code 1 row's.
std::string_view ResultMessage(int16_t code) noexcept;

}  // namespace brenmox::bmxresult
