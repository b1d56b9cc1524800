#pragma once
// Block ciphers and message digests for the engines and the archive code.
//
// Only the raw primitives live here: one block in, one block out, and
// digests over byte strings. Chaining modes, key derivation from passwords
// and the handling of a last partial block are file-format decisions; they
// are written over BlockCipher by the code that owns the format.
//
// The primitives come from Crypto++, which this header deliberately does not
// include: most units only need the interface, and the library's headers are
// heavy to compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace platform {

// ---------------------------------------------------------------------------
// Block ciphers

enum class CipherAlgorithm {
  Blowfish,   // 64-bit block, key of 4 to 56 bytes
  Rijndael,   // AES: 128-bit block, key of 16, 24 or 32 bytes
  Des,        // 64-bit block, key of 8 bytes (parity bits are ignored)
  TripleDes,  // 64-bit block, EDE; key of 16 bytes (K1 K2, K3 = K1) or 24 (K1 K2 K3)
  Twofish,    // 128-bit block, key of 16, 24 or 32 bytes
  Square,     // 128-bit block, key of 16 bytes
};

// Thrown when a key has a length the algorithm does not define. The message
// names the algorithm and the lengths; it never shows key bytes.
class CipherKeyError : public Exception {
public:
  using Exception::Exception;
};

// A keyed block cipher. The key schedule is computed once, at creation, and
// wiped when the object is destroyed.
//
// One object may be used by one thread at a time; give each thread its own.
class BlockCipher {
public:
  virtual ~BlockCipher() = default;
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  virtual CipherAlgorithm Algorithm() const noexcept = 0;

  // Bytes per block: 8 or 16.
  virtual std::size_t BlockSize() const noexcept = 0;

  // Transform exactly BlockSize() bytes from `in` into `out`. The two may be
  // the same buffer (in-place) but must not otherwise overlap.
  virtual void EncryptBlock(const uint8_t* in, uint8_t* out) const = 0;
  virtual void DecryptBlock(const uint8_t* in, uint8_t* out) const = 0;

protected:
  BlockCipher() = default;
};

// True when `keySize` bytes is a key length that `algorithm` accepts.
bool IsValidCipherKeySize(CipherAlgorithm algorithm, std::size_t keySize) noexcept;

// Block size of `algorithm` in bytes, without needing a key.
std::size_t CipherBlockSize(CipherAlgorithm algorithm) noexcept;

// A cipher keyed with `key`. Throws CipherKeyError when the key length is not
// one the algorithm accepts. The key bytes are not retained.
std::unique_ptr<BlockCipher> CreateBlockCipher(CipherAlgorithm algorithm,
                                               std::span<const uint8_t> key);

// ---------------------------------------------------------------------------
// Message digests

enum class HashAlgorithm {
  Md5,        // 16-byte digest
  Ripemd128,  // 16-byte digest
  Ripemd256,  // 32-byte digest
};

// Digest size of `algorithm` in bytes.
std::size_t HashDigestSize(HashAlgorithm algorithm) noexcept;

// An incremental digest: any number of Update calls, then Final. Final
// restarts the object, so the next Update begins a new message.
class Hash {
public:
  explicit Hash(HashAlgorithm algorithm);
  ~Hash();
  // A moved-from Hash may only be destroyed or assigned to.
  Hash(Hash&&) noexcept;
  Hash& operator=(Hash&&) noexcept;

  HashAlgorithm Algorithm() const noexcept { return algorithm_; }
  std::size_t DigestSize() const noexcept { return HashDigestSize(algorithm_); }

  // `data` may be null when `size` is 0.
  void Update(const uint8_t* data, std::size_t size);
  void Update(std::string_view bytes);

  // Writes DigestSize() bytes to `digest`, then restarts.
  void Final(uint8_t* digest);
  // The same, returning the digest.
  std::vector<uint8_t> Final();

  // Forgets what was fed since the last Final.
  void Restart();

private:
  struct State;
  HashAlgorithm algorithm_;
  std::unique_ptr<State> state_;
};

using Md5Digest = std::array<uint8_t, 16>;
using Ripemd128Digest = std::array<uint8_t, 16>;
using Ripemd256Digest = std::array<uint8_t, 32>;

// One-shot digests of a whole message. `data` may be null when `size` is 0.
Md5Digest Md5Hash(const uint8_t* data, std::size_t size);
Md5Digest Md5Hash(std::string_view bytes);
Ripemd128Digest Ripemd128Hash(const uint8_t* data, std::size_t size);
Ripemd128Digest Ripemd128Hash(std::string_view bytes);
Ripemd256Digest Ripemd256Hash(const uint8_t* data, std::size_t size);
Ripemd256Digest Ripemd256Hash(std::string_view bytes);
std::vector<uint8_t> HashBytes(HashAlgorithm algorithm, const uint8_t* data, std::size_t size);
std::vector<uint8_t> HashBytes(HashAlgorithm algorithm, std::string_view bytes);

// ---------------------------------------------------------------------------
// Secrets in memory

// Overwrites `size` bytes with zeros in a way the compiler may not drop as a
// dead store, for passwords, keys and digests before their memory is
// released. `data` may be null when `size` is 0.
void SecureWipe(void* data, std::size_t size) noexcept;

}  // namespace platform
