/*
 * Puts Crypto++ block ciphers and digests behind BlockCipher and Hash, so that callers need none
 * of its headers. CreateBlockCipher checks the key length and then picks the library class; from
 * there each block goes straight to the schedule for its direction. Hash owns a library digest
 * object that Update feeds and Final closes, and the one-shot functions run a whole message
 * through a temporary Hash. The switches have no default case; a value outside the enumeration
 * falls to the statement after them.
 */
#include "platform/crypto.h"

// The digests we need are kept by Crypto++ in its "weak" namespace; they are
// used for compatibility with stored data, not chosen for new security.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/rijndael.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

#include <string>
#include <utility>

namespace platform {

namespace {

const char* AlgorithmName(CipherAlgorithm algorithm) {
  switch (algorithm) {
    case CipherAlgorithm::Blowfish: return "Blowfish";
    case CipherAlgorithm::Rijndael: return "Rijndael";
    case CipherAlgorithm::Des: return "DES";
    case CipherAlgorithm::TripleDes: return "triple DES";
    case CipherAlgorithm::Twofish: return "Twofish";
    case CipherAlgorithm::Square: return "Square";
  }
  return "unknown cipher";
}

// Wording for the error message only. The rule itself is in IsValidCipherKeySize, and nothing but
// care keeps the two in step, so change them together.
const char* AcceptedKeySizes(CipherAlgorithm algorithm) {
  switch (algorithm) {
    case CipherAlgorithm::Blowfish: return "4 to 56";
    case CipherAlgorithm::Rijndael: return "16, 24 or 32";
    case CipherAlgorithm::Des: return "8";
    case CipherAlgorithm::TripleDes: return "16 or 24";
    case CipherAlgorithm::Twofish: return "16, 24 or 32";
    case CipherAlgorithm::Square: return "16";
  }
  return "none";
}

// Keeps the encryption and decryption schedules of one Crypto++ cipher. The
// library's SecBlocks zero the schedules on destruction.
template <class Cipher>
class LibraryBlockCipher final : public BlockCipher {
public:
  // Expects a key length that CreateBlockCipher has already checked. Both schedules are computed
  // here, even if the caller goes on to use one direction only, so that the block calls can be
  // const.
  LibraryBlockCipher(CipherAlgorithm algorithm, std::span<const uint8_t> key)
      : algorithm_(algorithm) {
    encryption_.SetKey(key.data(), key.size());
    decryption_.SetKey(key.data(), key.size());
  }

  CipherAlgorithm Algorithm() const noexcept override { return algorithm_; }
  std::size_t BlockSize() const noexcept override { return Cipher::BLOCKSIZE; }

  // One bare block without any chaining: equal input blocks give equal output blocks under the
  // same key.
  void EncryptBlock(const uint8_t* in, uint8_t* out) const override {
    encryption_.ProcessBlock(in, out);
  }
  void DecryptBlock(const uint8_t* in, uint8_t* out) const override {
    decryption_.ProcessBlock(in, out);
  }

private:
  CipherAlgorithm algorithm_;
  // Two objects because Crypto++ sets up a cipher for one direction only.
  typename Cipher::Encryption encryption_;
  typename Cipher::Decryption decryption_;
};

}  // namespace

bool IsValidCipherKeySize(CipherAlgorithm algorithm, std::size_t keySize) noexcept {
  // Our own table rather than the library's, so that the accepted lengths are
  // fixed here and a caller gets our error, not the library's.
  switch (algorithm) {
    // Any length in the range will do, odd ones such as 5 included; the other ciphers take fixed
    // lengths.
    case CipherAlgorithm::Blowfish: return keySize >= 4 && keySize <= 56;
    case CipherAlgorithm::Rijndael:
    case CipherAlgorithm::Twofish: return keySize == 16 || keySize == 24 || keySize == 32;
    case CipherAlgorithm::Des: return keySize == 8;
    case CipherAlgorithm::TripleDes: return keySize == 16 || keySize == 24;
    case CipherAlgorithm::Square: return keySize == 16;
  }
  // An unknown algorithm accepts no key, so CreateBlockCipher refuses it at its length check.
  return false;
}

std::size_t CipherBlockSize(CipherAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case CipherAlgorithm::Blowfish:
    case CipherAlgorithm::Des:
    case CipherAlgorithm::TripleDes: return 8;
    case CipherAlgorithm::Rijndael:
    case CipherAlgorithm::Twofish:
    case CipherAlgorithm::Square: return 16;
  }
  // Zero means an unknown algorithm; a caller must not divide by it or step by it.
  return 0;
}

std::unique_ptr<BlockCipher> CreateBlockCipher(CipherAlgorithm algorithm,
                                               std::span<const uint8_t> key) {
  // Checked before any library object exists, so a bad length, an empty key included, ends in
  // CipherKeyError with the accepted lengths in its text.
  if (!IsValidCipherKeySize(algorithm, key.size())) {
    throw CipherKeyError(std::string("Invalid key length for ") + AlgorithmName(algorithm) + ": " +
                         std::to_string(key.size()) + " bytes (accepted: " +
                         AcceptedKeySizes(algorithm) + ")");
  }
  switch (algorithm) {
    case CipherAlgorithm::Blowfish:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Blowfish>>(algorithm, key);
    case CipherAlgorithm::Rijndael:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Rijndael>>(algorithm, key);
    case CipherAlgorithm::Des:
      return std::make_unique<LibraryBlockCipher<CryptoPP::DES>>(algorithm, key);
    case CipherAlgorithm::TripleDes:
      // The key length picks the variant: 16 bytes go to the two-key class, which uses the first
      // key again for the third pass, and 24 bytes to the class with three separate keys. Each
      // class takes only its own length.
      if (key.size() == 16) {
        return std::make_unique<LibraryBlockCipher<CryptoPP::DES_EDE2>>(algorithm, key);
      }
      return std::make_unique<LibraryBlockCipher<CryptoPP::DES_EDE3>>(algorithm, key);
    case CipherAlgorithm::Twofish:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Twofish>>(algorithm, key);
    case CipherAlgorithm::Square:
      return std::make_unique<LibraryBlockCipher<CryptoPP::Square>>(algorithm, key);
  }
  // Values outside the enumeration have already failed the length check. This is reached only if
  // an algorithm is added to the key size table but not to the switch above.
  throw CipherKeyError("Unknown cipher algorithm");
}

// ---------------------------------------------------------------------------

std::size_t HashDigestSize(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case HashAlgorithm::Md5:
    case HashAlgorithm::Ripemd128: return 16;
    case HashAlgorithm::Ripemd256: return 32;
  }
  return 0;
}

// Defined here and only declared in the header, which keeps the Crypto++ type out of it.
struct Hash::State {
  std::unique_ptr<CryptoPP::HashTransformation> transformation;
};

namespace {

// MD5 is found in the Weak namespace, which the macro defined before the includes makes available.
// An unknown algorithm throws, so no Hash is ever constructed without a digest object.
std::unique_ptr<CryptoPP::HashTransformation> MakeTransformation(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5: return std::make_unique<CryptoPP::Weak::MD5>();
    case HashAlgorithm::Ripemd128: return std::make_unique<CryptoPP::RIPEMD128>();
    case HashAlgorithm::Ripemd256: return std::make_unique<CryptoPP::RIPEMD256>();
  }
  throw Exception("Unknown hash algorithm");
}

// N must equal HashDigestSize(algorithm), because Final writes that many bytes into the array
// whatever N is. The callers below pair 16 with MD5 and RIPEMD-128, and 32 with RIPEMD-256.
template <std::size_t N>
std::array<uint8_t, N> FixedDigest(HashAlgorithm algorithm, const uint8_t* data, std::size_t size) {
  Hash hash(algorithm);
  hash.Update(data, size);
  std::array<uint8_t, N> digest{};
  hash.Final(digest.data());
  return digest;
}

// Reinterprets without copying, so the result lives only as long as the viewed text. An empty view
// may give a null pointer, which Update accepts with size 0.
const uint8_t* Bytes(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

}  // namespace

Hash::Hash(HashAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<State>()) {
  state_->transformation = MakeTransformation(algorithm);
}

// The destructor and the moves are defaulted here, not in the header, because deleting a State
// needs its full definition.
Hash::~Hash() = default;
// The source is left with a null state_, which Update, Final and Restart would dereference.
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;

void Hash::Update(const uint8_t* data, std::size_t size) {
  if (size == 0) {
    return;  // a null pointer with no bytes is a valid empty chunk
  }
  // Chunk boundaries do not affect the digest: "ab" followed by "c" equals "abc".
  state_->transformation->Update(data, size);
}

void Hash::Update(std::string_view bytes) { Update(Bytes(bytes), bytes.size()); }

void Hash::Final(uint8_t* digest) { state_->transformation->Final(digest); }

std::vector<uint8_t> Hash::Final() {
  // Sized first, since the pointer overload writes DigestSize() bytes without checking the room.
  std::vector<uint8_t> digest(DigestSize());
  Final(digest.data());
  return digest;
}

void Hash::Restart() { state_->transformation->Restart(); }

Md5Digest Md5Hash(const uint8_t* data, std::size_t size) {
  return FixedDigest<16>(HashAlgorithm::Md5, data, size);
}
Md5Digest Md5Hash(std::string_view bytes) { return Md5Hash(Bytes(bytes), bytes.size()); }

Ripemd128Digest Ripemd128Hash(const uint8_t* data, std::size_t size) {
  return FixedDigest<16>(HashAlgorithm::Ripemd128, data, size);
}
Ripemd128Digest Ripemd128Hash(std::string_view bytes) {
  return Ripemd128Hash(Bytes(bytes), bytes.size());
}

Ripemd256Digest Ripemd256Hash(const uint8_t* data, std::size_t size) {
  return FixedDigest<32>(HashAlgorithm::Ripemd256, data, size);
}
Ripemd256Digest Ripemd256Hash(std::string_view bytes) {
  return Ripemd256Hash(Bytes(bytes), bytes.size());
}

// The algorithm is known only at run time, so the digest comes back as a vector of 16 or 32 bytes
// instead of a fixed array.
std::vector<uint8_t> HashBytes(HashAlgorithm algorithm, const uint8_t* data, std::size_t size) {
  Hash hash(algorithm);
  hash.Update(data, size);
  return hash.Final();
}

std::vector<uint8_t> HashBytes(HashAlgorithm algorithm, std::string_view bytes) {
  return HashBytes(algorithm, Bytes(bytes), bytes.size());
}

void SecureWipe(void* data, std::size_t size) noexcept {
  // Keeps a null pointer with size 0 away from the library.
  if (size == 0) return;
  // The library counts elements, not bytes; the cast to byte makes the two the same.
  CryptoPP::SecureWipeBuffer(static_cast<CryptoPP::byte*>(data), size);
}

}  // namespace platform
