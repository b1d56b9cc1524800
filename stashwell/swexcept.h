#pragma once
// Error classes of the ZIP layers. Each carries the numeric code whose text
// (from the string table) is its message, so a caller can tell failures
// apart without parsing messages. Also the runtime's and the toolkit's file
// errors that the layers raise, and ClassifyError, which turns any error into
// the (class, code) pair of the item-failure event.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "platform/exception.h"

namespace stashwell {

class ESwException : public platform::Exception {
public:
  ESwException(const std::string& message, int32_t code) : platform::Exception(message), ErrorCode(code) {}
  int32_t ErrorCode = 0;
};

class ESwZipException : public ESwException {
public:
  using ESwException::ESwException;
};

// Text of the code from the string table.
std::string SwCodeText(int32_t code);

#define STASHWELL_SW_ERROR(Name, Base, Code) \
  class Name : public Base {                 \
  public:                                    \
    Name() : Base(SwCodeText(Code), Code) {} \
  };

STASHWELL_SW_ERROR(ESwBadStream, ESwException, 21)
STASHWELL_SW_ERROR(ESwFileNotFound, ESwException, 25)
STASHWELL_SW_ERROR(ESwNoArchive, ESwException, 27)
STASHWELL_SW_ERROR(ESwUserAbort, ESwException, 9)
STASHWELL_SW_ERROR(ESwNoSuchDirectory, ESwException, 19)
STASHWELL_SW_ERROR(ESwZipBadSpanStream, ESwZipException, 13)
STASHWELL_SW_ERROR(ESwZipBadCRC, ESwZipException, 23)
STASHWELL_SW_ERROR(ESwZipInflateBlock, ESwZipException, 20)
STASHWELL_SW_ERROR(ESwZipInvalid, ESwZipException, 28)
STASHWELL_SW_ERROR(ESwZipInvalidFactor, ESwZipException, 6)
STASHWELL_SW_ERROR(ESwZipInvalidMethod, ESwZipException, 2)
STASHWELL_SW_ERROR(ESwZipInvalidPassword, ESwZipException, 4)
STASHWELL_SW_ERROR(ESwZipNoExtraction, ESwZipException, 3)
STASHWELL_SW_ERROR(ESwZipNoInsertion, ESwZipException, 5)
STASHWELL_SW_ERROR(ESwZipSpanOverwrite, ESwZipException, 15)
STASHWELL_SW_ERROR(ESwZipStreamFull, ESwZipException, 18)
STASHWELL_SW_ERROR(ESwZipDiskNotChanged, ESwZipException, 35)
STASHWELL_SW_ERROR(ESwZipUnsupported, ESwZipException, 8)
STASHWELL_SW_ERROR(ESwZipVersion, ESwZipException, 1)
STASHWELL_SW_ERROR(ESwReadError, ESwZipException, 29)
STASHWELL_SW_ERROR(ESwZipFileTooLarge, ESwZipException, 30)
STASHWELL_SW_ERROR(ESwZipArchiveTooLarge, ESwZipException, 31)
STASHWELL_SW_ERROR(ESwZipSymbolicLink, ESwZipException, 32)
STASHWELL_SW_ERROR(ESwZip64, ESwZipException, 33)
STASHWELL_SW_ERROR(ESwZipUnsafeName, ESwZipException, 34)
STASHWELL_SW_ERROR(ESwZip64Entry, ESwZipException, 37)
#undef STASHWELL_SW_ERROR

class ESwVMSInvalidOrigin : public ESwZipException {
public:
  explicit ESwVMSInvalidOrigin(int32_t origin);
};
class ESwVMSErrorOpenSwap : public ESwZipException {
public:
  explicit ESwVMSErrorOpenSwap(const std::string& fileName);
};
class ESwVMSSeekFail : public ESwZipException {
public:
  explicit ESwVMSSeekFail(const std::string& fileName);
};
class ESwVMSReadFail : public ESwZipException {
public:
  ESwVMSReadFail(int32_t count, const std::string& fileName);
};
class ESwVMSWriteFail : public ESwZipException {
public:
  ESwVMSWriteFail(int32_t count, const std::string& fileName);
};

// A write to the archive file itself failed (a full disk, say): the whole
// write stops, since no later entry could do better. Its message names the
// file and the system's reason.
class ESwArchiveWriteError : public ESwZipException {
public:
  explicit ESwArchiveWriteError(const std::string& message) : ESwZipException(message, 18) {}
};

// A new backup that stored nothing at all: the previous archive stays.
class ESwNothingStored : public ESwZipException {
public:
  explicit ESwNothingStored(const std::string& message) : ESwZipException(message, 36) {}
};

// The runtime's input/output error: carries the operating system's error
// number (Windows numbering).
class EInOutError : public platform::Exception {
public:
  EInOutError(const std::string& message, int32_t code) : platform::Exception(message), ErrorCode(code) {}
  int32_t ErrorCode = 0;
};
// The toolkit's stream errors.
class EStreamError : public platform::Exception {
public:
  using platform::Exception::Exception;
};
class EFilerError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// The error classes of the item-failure event.
enum TSwErrorClass : uint8_t { ecSwException = 0, ecInOutError = 1, ecFilerError = 2, ecFileCreateError = 3,
                               ecFileOpenError = 4, ecOther = 5 };

// (class, code) of an error, tested in the order of the classes above.
std::pair<TSwErrorClass, int32_t> ClassifyError(const std::exception_ptr& E);

}  // namespace stashwell
