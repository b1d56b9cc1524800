#pragma once
// Table encryption: the block transforms a table data file and the engine
// streams apply to records and header blocks, the password code of the fast
// cipher, the key digest of the block ciphers and the scrambling of the
// stored password marker.
//
// Every transform enciphers or deciphers a buffer in place and keeps its
// length. The stored bytes of each method are laid down in
// docs/formats/brenmox-table-encryption.md; once tables exist they must never
// change, and the tests pin them.
//
// None of the encryption objects keeps state between calls (the block
// ciphers start every block from the same vector), so blocks may be
// enciphered in any order; an object is used by one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/foundation/mrvutils.h"
#include "platform/crypto.h"

namespace brenmox {

class TBmxEncryption : public TObject {
public:
  // A length of 0 or below leaves the buffer untouched.
  virtual void EncryptBlock(void* buffer, int32_t length) = 0;
  virtual void DecryptBlock(void* buffer, int32_t length) = 0;
};

// Unencrypted and password-protected tables.
class TBmxNoEncryption : public TBmxEncryption {
public:
  void EncryptBlock(void*, int32_t) override {}
  void DecryptBlock(void*, int32_t) override {}
};

// The engine's own fast cipher keyed by a 32-bit code (fast and classic
// encryption).
class TBmxFastEncryption : public TBmxEncryption {
public:
  explicit TBmxFastEncryption(uint32_t code) : Code(code) {}
  void EncryptBlock(void* buffer, int32_t length) override;
  void DecryptBlock(void* buffer, int32_t length) override;
  uint32_t GetCode() const { return Code; }

private:
  uint32_t Code;
};

// A block cipher keyed with the MD5 digest of the password, chained over each
// block on its own from the key's starting vector (platform/cipher_modes.h).
class TBmxDCPEncryption : public TBmxEncryption {
public:
  void EncryptBlock(void* buffer, int32_t length) override;
  void DecryptBlock(void* buffer, int32_t length) override;

protected:
  TBmxDCPEncryption(platform::CipherAlgorithm algorithm, std::u16string_view password);

private:
  std::unique_ptr<platform::BlockCipher> Cipher;
  std::vector<uint8_t> StartVector;
};

class TBmxBlowfishEncryption : public TBmxDCPEncryption {
public:
  explicit TBmxBlowfishEncryption(std::u16string_view password);
};

// Rijndael with 128-bit blocks and a 128-bit key, that is AES-128.
class TBmxRijndaelEncryption : public TBmxDCPEncryption {
public:
  explicit TBmxRijndaelEncryption(std::u16string_view password);
};

// The fast cipher on a buffer in place. Any length is accepted; deciphering
// with the same code restores the buffer.
void BmxFastEncrypt(void* buffer, std::size_t length, uint32_t code);
void BmxFastDecrypt(void* buffer, std::size_t length, uint32_t code);

// The fast cipher's code for a password: equal passwords, equal codes.
uint32_t BmxCodeFromString(std::u16string_view password);

// MD5 of the text's UTF-16 code units, each low byte first, no terminator.
platform::Md5Digest MD5HashFromString(std::u16string_view text);

// Reverses the text and inverts every byte; applying it twice restores it.
void ScrambleString(std::string& text);

// The transform a stored encryption type uses with a password:
// temNone and temProtection none; temClassic the fast cipher with the code
// of the part after the password's last ";"; temFastEncrypt the fast cipher
// with the code of the whole password; temBlowfish and temRijndael the block
// ciphers. Nullptr when the type needs a password and it is empty, when a
// classic password has no ";", and for temDefault (which a creator resolves
// before anything is stored). The caller turns nullptr into its error.
std::unique_ptr<TBmxEncryption> BmxCreateEncryption(TBmxEncryptionMethod method,
                                                    std::u16string_view password);

}  // namespace brenmox
