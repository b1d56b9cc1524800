#pragma once
// Cipher-block chaining over a BlockCipher, as the engines' stored formats
// use it: length-preserving, in place, with a starting vector that can be
// derived from the key so that nothing besides the key has to be stored.
//
// The rules, fixed for good because files are written with them (see
// docs/formats/brenmox-table-encryption.md):
// - Whole blocks are chained: C[i] = E(P[i] xor C[i-1]), C[-1] = the
//   starting vector.
// - A last partial block of r bytes (0 < r < block size) is not padded:
//   it is XORed with the first r bytes of E(C[last]), where C[last] is the
//   last whole cipher block, or the starting vector when the data is shorter
//   than one block. Deciphering applies the same XOR, so the output always
//   has the input's length.
// - Without a vector of its own the starting vector is one block of 0xFF
//   bytes enciphered with the key (KeyedStartVector).
//
// Every call starts from the vector given; nothing is kept between calls,
// so one cipher may serve any number of independent calls (from one thread
// at a time, as BlockCipher asks).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto.h"

namespace platform {

// Thrown when a starting vector does not have the cipher's block size.
class CipherModeError : public Exception {
public:
  using Exception::Exception;
};

// The starting vector used when a format stores none: E(FF FF ... FF).
std::vector<uint8_t> KeyedStartVector(const BlockCipher& cipher);

// Enciphers / deciphers `data` in place under the rules above. `startVector`
// must hold exactly cipher.BlockSize() bytes (else CipherModeError). Empty
// data is left as it is.
void CbcEncrypt(const BlockCipher& cipher, std::span<const uint8_t> startVector,
                std::span<uint8_t> data);
void CbcDecrypt(const BlockCipher& cipher, std::span<const uint8_t> startVector,
                std::span<uint8_t> data);

}  // namespace platform
