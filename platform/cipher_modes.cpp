/*
 * Enciphers and deciphers buffers in place by chaining whole blocks and XORing a short tail. Both
 * directions check the sizes, carry the previous cipher block in a local buffer and hand the
 * remaining bytes to XorTail. Since that carried value is ciphertext either way, both reach the
 * tail with the same one.
 */
#include "platform/cipher_modes.h"

#include <algorithm>
#include <array>
#include <string>

namespace platform {

namespace {

// Block sizes are 8 or 16; one fixed buffer avoids allocating per call.
constexpr std::size_t kMaxBlock = 16;
using Block = std::array<uint8_t, kMaxBlock>;

std::size_t CheckedBlockSize(const BlockCipher& cipher, std::span<const uint8_t> startVector) {
  const std::size_t blockSize = cipher.BlockSize();
  // A size of 0 would keep the callers' loops from ever ending, and one above 16 would overrun
  // Block.
  if (blockSize == 0 || blockSize > kMaxBlock)
    throw CipherModeError("Unsupported cipher block size " + std::to_string(blockSize));
  if (startVector.size() != blockSize)
    throw CipherModeError("Starting vector of " + std::to_string(startVector.size()) +
                          " bytes for a cipher of " + std::to_string(blockSize) + "-byte blocks");
  return blockSize;
}

// The partial last block: XOR with the enciphered chaining value. The same
// operation serves both directions.
void XorTail(const BlockCipher& cipher, const uint8_t* chain, uint8_t* tail, std::size_t size) {
  Block stream{};
  // Enciphers even when the caller is deciphering, because the XOR undoes itself only with the
  // same stream.
  cipher.EncryptBlock(chain, stream.data());
  for (std::size_t i = 0; i < size; ++i) tail[i] ^= stream[i];
  std::fill(stream.begin(), stream.end(), uint8_t{0});
}

}  // namespace

std::vector<uint8_t> KeyedStartVector(const BlockCipher& cipher) {
  std::vector<uint8_t> vector(cipher.BlockSize(), 0xFF);
  cipher.EncryptBlock(vector.data(), vector.data());
  return vector;
}

void CbcEncrypt(const BlockCipher& cipher, std::span<const uint8_t> startVector,
                std::span<uint8_t> data) {
  const std::size_t blockSize = CheckedBlockSize(cipher, startVector);
  Block chain{};
  std::copy(startVector.begin(), startVector.end(), chain.begin());
  uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left >= blockSize) {
    for (std::size_t i = 0; i < blockSize; ++i) p[i] ^= chain[i];
    cipher.EncryptBlock(p, p);
    // With 16-byte blocks, 20 bytes take one pass; the last 4 are then XORed using this block.
    std::copy(p, p + blockSize, chain.begin());
    p += blockSize;
    left -= blockSize;
  }
  if (left > 0) XorTail(cipher, chain.data(), p, left);
}

void CbcDecrypt(const BlockCipher& cipher, std::span<const uint8_t> startVector,
                std::span<uint8_t> data) {
  const std::size_t blockSize = CheckedBlockSize(cipher, startVector);
  Block chain{};
  Block saved{};
  std::copy(startVector.begin(), startVector.end(), chain.begin());
  uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left >= blockSize) {
    // DecryptBlock overwrites the ciphertext that the next block needs for its XOR, so it is kept
    // first.
    std::copy(p, p + blockSize, saved.begin());
    cipher.DecryptBlock(p, p);
    for (std::size_t i = 0; i < blockSize; ++i) p[i] ^= chain[i];
    // Must follow the XOR above, which still needs the previous cipher block.
    chain = saved;
    p += blockSize;
    left -= blockSize;
  }
  if (left > 0) XorTail(cipher, chain.data(), p, left);
}

}  // namespace platform
