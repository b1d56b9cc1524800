#pragma once
// TSwStringResource: the texts of the ZIP layers (error messages and default
// disk prompts) live in "STR0" string tables compiled into the program as
// byte arrays, looked up by id. Layout, all little-endian: "STR0", count N,
// N entries of (id, offset from the table start, length in UTF-16 units)
// sorted by id, then the UTF-16LE texts without terminators.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/exception.h"

namespace stashwell {

// The error of the table reader itself.
class EStringResourceError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

class TSwStringResource {
public:
  // Loads the table of that name from the program's tables; errors are
  // EStringResourceError ("String resource not found: %s" and so on).
  explicit TSwStringResource(const std::string& resourceName);
  // Loads a table given as bytes (the bytes are copied).
  explicit TSwStringResource(std::vector<uint8_t> bytes, const std::string& resourceName = "");
  ~TSwStringResource();
  TSwStringResource(const TSwStringResource&) = delete;
  TSwStringResource& operator=(const TSwStringResource&) = delete;

  // The text of Id in the ANSI code page; a missing id gives "".
  std::string TextOf(int32_t Id) const;
  // Like TextOf, but cut one UTF-16 unit at a time until it is shorter than
  // BufSize so that the terminator always fits; Buffer gets the zero.
  char* CopyText(int32_t Id, char* Buffer, int32_t BufSize) const;

private:
  struct Entry { int32_t Id; uint32_t Offset; uint32_t Length; };
  bool FindEntry(int32_t Id, Entry& entry) const;
  std::u16string WideOf(const Entry& entry) const;
  void Load(const std::string& resourceName);

  bool FReportMissing = false;  // never set: a missing id gives an empty text
  std::vector<uint8_t> FResource;
  uint32_t FCount = 0;
};

// The program's compiled-in tables by name ("SWSRMGR_STRINGS",
// "SW_STRINGS_ENGLISH"); empty when there is no such table.
const std::vector<uint8_t>* FindStringTable(const std::string& name);

// Builds a "STR0" table from (id, text) pairs (sorted here by id).
std::vector<uint8_t> BuildStringTable(std::vector<std::pair<int32_t, std::u16string>> texts);

// The shared instances, created on first use.
const TSwStringResource& SwSrMgrStrings();
const TSwStringResource& SwZipStrings();

// The text of a ZIP-layer id (SW_STRINGS_ENGLISH).
std::string SwText(int32_t Id);

// Formats the system's message texts: %d, %s and %W.Pd (zero padded).
using TSwFormatArg = std::variant<int64_t, std::string>;
std::string SwFormat(const std::string& Format, const std::vector<TSwFormatArg>& Args);

}  // namespace stashwell
