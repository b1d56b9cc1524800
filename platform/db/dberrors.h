#pragma once
// The exceptions of the data-access classes and their standard texts.
//
// EDatabaseError is what the toolkit raises for misuse of a data set, a
// field or a component; engines derive their own database errors from it.
// A message that names a component starts with the component's name and
// ": ". EConvertError is a text or value that cannot be converted; EAbort
// is the silent exception that ends an operation without a message.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace platform {

class TComponent;

class EDatabaseError : public Exception {
public:
  using Exception::Exception;
};

// A statement that was to yield rows yielded none; the message is its text.
class ENoResultSet : public EDatabaseError {
public:
  using EDatabaseError::EDatabaseError;
};

class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// An index outside a list or a collection, or a refused list operation.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// Ends an operation quietly: callers that show errors show nothing for it.
class EAbort : public Exception {
public:
  EAbort() : Exception("Operation aborted") {}
};

// The message with "%s" and "%d" filled in order by the arguments (both
// take text; the caller formats numbers); "%%" is a percent sign. Surplus
// placeholders stay as they are.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// Raise EDatabaseError; with a named component the message is prefixed by
// its name and ": ".
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view format, std::initializer_list<std::string_view> args,
                                   const TComponent* component = nullptr);
[[noreturn]] void Abort();

// The application's handler of exceptions that an event or a callback
// raised where nothing can pass them on (a destructor, a filter handler).
// The handler is process-wide; without one (and for EAbort) the exception
// is dropped.
using TApplicationExceptionHandler = std::function<void(std::exception_ptr E)>;
// Answers the handler that was in place.
TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler Handler);
void HandleApplicationException(std::exception_ptr E);

// --- Standard texts -------------------------------------------------------
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SCircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* SFieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* SFieldRangeError = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* SFieldNameMissing = "Field name missing";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* SFieldNoDataSet = "Field '%s' has no dataset";
inline constexpr const char* SLookupInfoError = "Lookup information for field '%s' is incomplete";
inline constexpr const char* SInvalidIntegerValue = "'%s' is not a valid integer value for field '%s'";
inline constexpr const char* SInvalidFloatValue = "'%s' is not a valid floating point value for field '%s'";
inline constexpr const char* SInvalidBoolValue = "'%s' is not a valid boolean value for field '%s'";
inline constexpr const char* SInvalidDateTimeValue = "'%s' is not a valid date and time value for field '%s'";
inline constexpr const char* SInvalidGUIDValue = "'%s' is not a valid GUID value";
inline constexpr const char* SInvalidDate = "'%s' is not a valid date";
inline constexpr const char* SInvalidTime = "'%s' is not a valid time";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* SInvalidVarCast = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* SDuplicateName = "A component named %s already exists";
inline constexpr const char* SInvalidName = "'%s' is not a valid component name";
inline constexpr const char* SDuplicateItemName = "Duplicate name '%s' in %s";
inline constexpr const char* SAssignError = "Cannot assign a %s to a %s";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SDuplicateString = "String list does not allow duplicates";
inline constexpr const char* SSortedListError = "Operation not allowed on sorted list";
inline constexpr const char* SBlobNotEditing = "Blob field '%s' is not in edit mode";

}  // namespace platform
