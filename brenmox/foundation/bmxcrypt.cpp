/*
 * Implements the in-place transforms for table data: a byte-chained stream cipher driven by a
 * 32-bit code, and block ciphers keyed by the MD5 digest of the password. BmxCreateEncryption
 * picks the object for a method, deriving the code or key from the password at that point, and
 * later calls only pass buffers through it. Both directions restart from the same code or start
 * vector for each buffer, so a buffer must be deciphered with the same bounds it was enciphered
 * with.
 */
#include "brenmox/foundation/bmxcrypt.h"

#include <algorithm>
#include <span>

#include "platform/cipher_modes.h"

namespace brenmox {

namespace {

// The fast cipher's key stream: a 32-bit counter stepped by the golden-ratio
// constant and passed through a finalising mixer, four stream bytes per step,
// low byte first. Cheap, and every code gives a different stream.
class FastKeyStream {
public:
  explicit FastKeyStream(uint32_t code) : State(code) {}
  uint8_t Next() {
    // Used starts at 4, so the first call already steps the counter and mixes a fresh word; after
    // that a word lasts for four calls.
    if (Used == 4) {
      State += 0x9E3779B9u;
      uint32_t z = State;
      z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
      z = (z ^ (z >> 13)) * 0xC2B2AE35u;
      Word = z ^ (z >> 16);
      Used = 0;
    }
    const uint8_t b = static_cast<uint8_t>(Word >> (8 * Used));
    ++Used;
    return b;
  }

private:
  uint32_t State;
  uint32_t Word = 0;
  int Used = 4;
};

}  // namespace

// Each byte is XORed with the stream and then added to the cipher byte before
// it, so that a change anywhere in a record changes everything after it.
void BmxFastEncrypt(void* buffer, std::size_t length, uint32_t code) {
  auto* p = static_cast<uint8_t*>(buffer);
  FastKeyStream stream(code);
  uint8_t previous = static_cast<uint8_t>(code);
  for (std::size_t i = 0; i < length; ++i) {
    // The addition wraps at 256. With a previous byte of 0x10, a plain byte of 0x41 and a stream
    // byte of 0x0F, the XOR gives 0x4E and the sum 0x5E; decryption takes 0x5E - 0x10 = 0x4E and
    // XORs it back to 0x41.
    p[i] = static_cast<uint8_t>((p[i] ^ stream.Next()) + previous);
    previous = p[i];
  }
}

void BmxFastDecrypt(void* buffer, std::size_t length, uint32_t code) {
  auto* p = static_cast<uint8_t*>(buffer);
  FastKeyStream stream(code);
  uint8_t previous = static_cast<uint8_t>(code);
  for (std::size_t i = 0; i < length; ++i) {
    // The cipher byte is saved before it is overwritten, because the next byte is chained to the
    // cipher value and not to the plain one.
    const uint8_t cipher = p[i];
    p[i] = static_cast<uint8_t>(static_cast<uint8_t>(cipher - previous) ^ stream.Next());
    previous = cipher;
  }
}

uint32_t BmxCodeFromString(std::u16string_view password) {
  uint32_t h = 0x2F6B3C5Du;
  uint32_t position = 0;
  for (char16_t c : password) {
    ++position;
    // Rotates the hash left by 7 bits and mixes in the character together with its position,
    // counted from 1. Arithmetic wraps at 32 bits, and an empty text returns the starting value
    // unchanged.
    h = (h << 7 | h >> 25) ^ (uint32_t(c) * 0x01000193u + position);
    h *= 0x9E3779B1u;
  }
  return h;
}

platform::Md5Digest MD5HashFromString(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return platform::Md5Hash(bytes.data(), bytes.size());
}

void ScrambleString(std::string& text) {
  // Reversal and inversion each undo themselves and do not depend on each other's order, which is
  // why one function serves both ways: bytes 61 62 become 9D 9E, and those become 61 62 again.
  std::reverse(text.begin(), text.end());
  for (char& c : text) c = static_cast<char>(~static_cast<uint8_t>(c));
}

void TBmxFastEncryption::EncryptBlock(void* buffer, int32_t length) {
  // The test comes before the conversion to size_t, where a negative length would turn into a huge
  // one.
  if (length > 0) BmxFastEncrypt(buffer, std::size_t(length), Code);
}

void TBmxFastEncryption::DecryptBlock(void* buffer, int32_t length) {
  if (length > 0) BmxFastDecrypt(buffer, std::size_t(length), Code);
}

TBmxDCPEncryption::TBmxDCPEncryption(platform::CipherAlgorithm algorithm, std::u16string_view password) {
  platform::Md5Digest key = MD5HashFromString(password);
  Cipher = platform::CreateBlockCipher(algorithm, key);
  // The local copy of the digest is overwritten once the cipher has been built from it. The start
  // vector is computed from the keyed cipher, so Cipher must exist before the next line.
  std::fill(key.begin(), key.end(), uint8_t{0});
  StartVector = platform::KeyedStartVector(*Cipher);
}

void TBmxDCPEncryption::EncryptBlock(void* buffer, int32_t length) {
  if (length <= 0) return;
  platform::CbcEncrypt(*Cipher, StartVector, std::span(static_cast<uint8_t*>(buffer), std::size_t(length)));
}

void TBmxDCPEncryption::DecryptBlock(void* buffer, int32_t length) {
  if (length <= 0) return;
  platform::CbcDecrypt(*Cipher, StartVector, std::span(static_cast<uint8_t*>(buffer), std::size_t(length)));
}

TBmxBlowfishEncryption::TBmxBlowfishEncryption(std::u16string_view password)
    : TBmxDCPEncryption(platform::CipherAlgorithm::Blowfish, password) {}

TBmxRijndaelEncryption::TBmxRijndaelEncryption(std::u16string_view password)
    : TBmxDCPEncryption(platform::CipherAlgorithm::Rijndael, password) {}

std::unique_ptr<TBmxEncryption> BmxCreateEncryption(TBmxEncryptionMethod method,
                                                    std::u16string_view password) {
  // The two methods that need no password check are settled first; the empty-password test below
  // then covers the remaining ones, including temProtection, which checks for a password but
  // transforms nothing.
  switch (method) {
    case temNone: return std::make_unique<TBmxNoEncryption>();
    case temDefault: return nullptr;
    default: break;
  }
  if (password.empty()) return nullptr;
  switch (method) {
    case temProtection: return std::make_unique<TBmxNoEncryption>();
    case temClassic: {
      // The last semicolon counts, so the part before it may itself contain semicolons.
      const std::size_t semicolon = password.rfind(u';');
      if (semicolon == std::u16string_view::npos) return nullptr;
      return std::make_unique<TBmxFastEncryption>(BmxCodeFromString(password.substr(semicolon + 1)));
    }
    case temFastEncrypt: return std::make_unique<TBmxFastEncryption>(BmxCodeFromString(password));
    case temBlowfish: return std::make_unique<TBmxBlowfishEncryption>(password);
    case temRijndael: return std::make_unique<TBmxRijndaelEncryption>(password);
    default: return nullptr;
  }
}

}  // namespace brenmox
