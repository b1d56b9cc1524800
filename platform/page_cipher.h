#pragma once
// Encryption of database pages and of the password check block under a
// password, for the eight page ciphers a database may name by one stored byte.
//
// The rules, fixed for good because database files are written with them
// (see docs/formats/valdrin-page-encryption.md):
// - Each cipher is paired with a digest; the key is the digest of the
//   password's bytes, cut to the cipher's key size where the digest is longer
//   (single DES takes the first 8 bytes).
// - The transformation is the chaining of platform/cipher_modes.h with the
//   keyed starting vector E(FF..FF): in place, whole blocks chained, a last
//   partial block XORed with the enciphered last cipher block, so the length
//   never changes.
// - Every call starts afresh; nothing is kept between calls.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// Stored ordinals: never reorder.
enum class PageCipher : uint8_t {
  Rijndael128 = 0,  // AES-128, key = RIPEMD-128(password)
  Rijndael256 = 1,  // AES-256, key = RIPEMD-256(password)
  DesSingle = 2,    // DES, key = first 8 bytes of RIPEMD-128(password)
  DesTriple = 3,    // two-key triple DES (EDE), key = RIPEMD-128(password)
  Blowfish = 4,     // Blowfish, 32-byte key = RIPEMD-256(password)
  Twofish128 = 5,   // Twofish, key = RIPEMD-128(password)
  Twofish256 = 6,   // Twofish, key = RIPEMD-256(password)
  Square = 7,       // Square, key = RIPEMD-128(password)
};

inline constexpr int kPageCipherCount = 8;

// Whether a stored byte names one of the ciphers.
inline bool IsPageCipher(uint8_t value) { return value < kPageCipherCount; }

// The key a password gives for a cipher. Throws platform::Exception for a
// value that names no cipher.
std::vector<uint8_t> PageCipherKey(PageCipher cipher, std::string_view password);

// Transform size bytes at data in place. Throws platform::Exception for a
// value that names no cipher; size 0 leaves the data alone.
void PageEncrypt(PageCipher cipher, std::string_view password, uint8_t* data, std::size_t size);
void PageDecrypt(PageCipher cipher, std::string_view password, uint8_t* data, std::size_t size);

}  // namespace platform
