/*
 * Turns a password into a keyed block cipher and runs CBC over the caller's buffer in place.
 * PageEncrypt and PageDecrypt both get their cipher from KeyedCipher, which takes the key from
 * PageCipherKey, and both derive the start vector from that keyed cipher. Decryption therefore
 * undoes encryption only with the same cipher and password.
 */
#include "platform/page_cipher.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "platform/cipher_modes.h"
#include "platform/crypto.h"

namespace platform {

namespace {

// KeySize is in bytes and is an upper limit: PageCipherKey uses the smaller of it and the digest's
// length.
struct CipherPair {
  CipherAlgorithm Algorithm;
  HashAlgorithm Hash;
  std::size_t KeySize;
};

CipherPair PairOf(PageCipher cipher) {
  switch (cipher) {
    case PageCipher::Rijndael128: return {CipherAlgorithm::Rijndael, HashAlgorithm::Ripemd128, 16};
    case PageCipher::Rijndael256: return {CipherAlgorithm::Rijndael, HashAlgorithm::Ripemd256, 32};
    case PageCipher::DesSingle: return {CipherAlgorithm::Des, HashAlgorithm::Ripemd128, 8};
    case PageCipher::DesTriple: return {CipherAlgorithm::TripleDes, HashAlgorithm::Ripemd128, 16};
    case PageCipher::Blowfish: return {CipherAlgorithm::Blowfish, HashAlgorithm::Ripemd256, 32};
    case PageCipher::Twofish128: return {CipherAlgorithm::Twofish, HashAlgorithm::Ripemd128, 16};
    case PageCipher::Twofish256: return {CipherAlgorithm::Twofish, HashAlgorithm::Ripemd256, 32};
    case PageCipher::Square: return {CipherAlgorithm::Square, HashAlgorithm::Ripemd128, 16};
  }
  // Reached when a number outside the enumeration was cast to PageCipher.
  throw Exception("Unknown page cipher " + std::to_string(static_cast<int>(cipher)));
}

std::unique_ptr<BlockCipher> KeyedCipher(PageCipher cipher, std::string_view password) {
  std::vector<uint8_t> key = PageCipherKey(cipher, password);
  auto keyed = CreateBlockCipher(PairOf(cipher).Algorithm, key);
  // Freeing a vector does not clear its memory, so the key bytes are overwritten before this copy
  // is released on return.
  SecureWipe(key.data(), key.size());
  return keyed;
}

}  // namespace

std::vector<uint8_t> PageCipherKey(PageCipher cipher, std::string_view password) {
  const CipherPair pair = PairOf(cipher);
  std::vector<uint8_t> digest = HashBytes(pair.Hash, password);
  // For DesSingle the digest has 16 bytes and KeySize is 8, so 8 are kept and the 8 after them
  // wiped; for Rijndael128 both are 16 and the wipe covers nothing.
  const std::size_t keySize = std::min(digest.size(), pair.KeySize);
  // Cutting the vector keeps the rest of the digest in its memory; that
  // part is as secret as the key.
  SecureWipe(digest.data() + keySize, digest.size() - keySize);
  digest.resize(keySize);
  return digest;
}

void PageEncrypt(PageCipher cipher, std::string_view password, uint8_t* data, std::size_t size) {
  // Made before the size test so that an unknown cipher raises even when there is no data.
  auto keyed = KeyedCipher(cipher, password);
  if (size == 0) return;
  const std::vector<uint8_t> start = KeyedStartVector(*keyed);
  CbcEncrypt(*keyed, start, std::span<uint8_t>(data, size));
}

void PageDecrypt(PageCipher cipher, std::string_view password, uint8_t* data, std::size_t size) {
  auto keyed = KeyedCipher(cipher, password);
  if (size == 0) return;
  // This has to equal the start vector PageEncrypt used; with another one the first block would
  // come out wrong.
  const std::vector<uint8_t> start = KeyedStartVector(*keyed);
  CbcDecrypt(*keyed, start, std::span<uint8_t>(data, size));
}

}  // namespace platform
