/*
 * Turns page type numbers into names and error texts, retries an attempt with pauses, and encrypts
 * or decrypts page bytes in place. Both cipher entry points go through one helper that reports
 * failure as false, while the page type checks throw. Nothing here keeps state between calls.
 */
#include "valdrin/storage/vlddiskengine.h"

#include "platform/clock.h"
#include "platform/page_cipher.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {

// Indexed by the page type number, so the order must follow TVldDiskPageType.
const char* const VldPageTypeNames[VldPageTypeCount] = {
    "Unknown Page",    "Empty Page",         "EAM Page",           "PFS Page",
    "FileSystemDirectory Page", "ActiveSessionList Page", "TableList Page", "TableLocks Page",
    "TableMetaData Page", "TableMostUpdated Page", "TableRecord Page", "TableBlob Page",
    "TableIndex Page",
};

std::string PageTypeToStr(uint16_t pageType) {
  if (pageType >= VldPageTypeCount)
    throw EVldException(err::PageTypeUnknown, "Unknown Page Type: (%d)", {int64_t{pageType}});
  return VldPageTypeNames[pageType];
}

void CheckPageType(uint16_t found, uint16_t expected, int32_t errorCode) {
  if (found == expected) return;
  // Unlike PageTypeToStr this does not throw on an unknown number, so the caller's errorCode is
  // still the one raised.
  auto name = [](uint16_t type) {
    return type < VldPageTypeCount ? std::string(VldPageTypeNames[type]) : "Unknown Page Type: (" + std::to_string(type) + ")";
  };
  throw EVldException(errorCode, "Wrong page type. Found '%s', but expecting: '%s'", {name(found), name(expected)});
}

bool TryUsingTimeOut(int32_t tries, uint32_t pauseMs, const std::function<bool()>& attempt) {
  for (int32_t i = 0; i < tries; ++i) {
    if (attempt()) return true;
    // No pause follows the last failure: 4500 tries at 20 ms sleep 4499 times, about 90 seconds.
    if (i + 1 < tries) platform::Sleep(pauseMs);
  }
  return false;
}

namespace {

bool Transform(TVldCryptoAlgorithm cipher, uint8_t* buffer, int64_t size, const std::string& password, bool encrypt) {
  // A negative size would become a huge size_t in the calls below.
  if (size < 0 || !platform::IsPageCipher(static_cast<uint8_t>(cipher))) return false;
  try {
    const auto c = static_cast<platform::PageCipher>(cipher);
    if (encrypt) platform::PageEncrypt(c, password, buffer, static_cast<size_t>(size));
    else platform::PageDecrypt(c, password, buffer, static_cast<size_t>(size));
    return true;
  } catch (const std::exception&) {
    // The page manager decrypts inside a destructor, where an escaping exception would end the
    // process.
    return false;
  }
}

}  // namespace

bool VldInternalEncryptBuffer(TVldCryptoAlgorithm cipher, uint8_t* buffer, int64_t size, const std::string& password) {
  return Transform(cipher, buffer, size, password, true);
}

bool VldInternalDecryptBuffer(TVldCryptoAlgorithm cipher, uint8_t* buffer, int64_t size, const std::string& password) {
  return Transform(cipher, buffer, size, password, false);
}

}  // namespace valdrin
