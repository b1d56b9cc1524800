#pragma once
// The ciphers a database may be encrypted with, their names as SQL and the
// components print and parse them, and the password record.

#include <array>
#include <cstdint>
#include <string>

namespace valdrin {

// Ordinals are stored with a database's header.
enum TVldCryptoAlgorithm : uint8_t {
  craRijndael_128,
  craRijndael_256,
  craDES_Single,
  craDES_Triple,
  craBlowfish,
  craTwofish_128,
  craTwofish_256,
  craSquare,
};

inline constexpr std::array<const char*, 8> CryptoAlgorithmNames = {
    "Rijndael_128", "Rijndael_256", "DES_Single", "DES_Triple", "Blowfish", "Twofish_128", "Twofish_256", "Square",
};

// An empty password means the database is not encrypted.
struct TVldPassword {
  std::string Password;
  TVldCryptoAlgorithm CryptoAlgorithm = craRijndael_128;
};

}  // namespace valdrin
