#pragma once
// Free functions of the disk engine shared by its units: page type names and
// checks, the retry loop used for every wait on a lock byte, and the page
// cipher dispatch.

#include <cstdint>
#include <functional>
#include <string>

#include "valdrin/foundation/vldsecurity.h"

namespace valdrin {

// The 13 page types of a database file.
enum TVldDiskPageType : uint16_t {
  dptUnknown = 0,
  dptEmpty = 1,
  dptEAM = 2,
  dptPFS = 3,
  dptFileSystemDirectory = 4,
  dptActiveSessionList = 5,
  dptTableList = 6,
  dptTableLocks = 7,
  dptTableMetaData = 8,
  dptTableMostUpdated = 9,
  dptTableRecord = 10,
  dptTableBlob = 11,
  dptTableIndex = 12,
};

inline constexpr int VldPageTypeCount = 13;
extern const char* const VldPageTypeNames[VldPageTypeCount];

// Every wait for a lock byte of the database file and its system files.
inline constexpr int32_t VldLockByteTries = 4500;
inline constexpr uint32_t VldLockBytePauseMs = 20;

// The name of a page type; 30382 for a number above 12.
std::string PageTypeToStr(uint16_t pageType);
// Raises errorCode with both names when the types differ.
void CheckPageType(uint16_t found, uint16_t expected, int32_t errorCode);

// Calls attempt up to tries times with a pause of pauseMs (through the
// platform clock) between two failures. True at the first success.
bool TryUsingTimeOut(int32_t tries, uint32_t pauseMs, const std::function<bool()>& attempt);

// Transform size bytes in place with the cipher and the password (length
// unchanged). False when the cipher failed, e.g. for a byte that names no
// cipher; callers rely on the CRC checks around the call.
bool VldInternalEncryptBuffer(TVldCryptoAlgorithm cipher, uint8_t* buffer, int64_t size, const std::string& password);
bool VldInternalDecryptBuffer(TVldCryptoAlgorithm cipher, uint8_t* buffer, int64_t size, const std::string& password);

}  // namespace valdrin
