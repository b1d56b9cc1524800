#pragma once
// The traditional encryption of ZIP entries: three 32-bit keys set from the
// password and stepped with every plain byte, one key-stream byte per data
// byte, and a 12-byte header in front of the entry's data whose last byte
// (or last two) lets a reader test a password before decompressing.
//
// The compressor writes the header and encrypts its output; the
// decompressor checks the header, asking for other passwords, and decrypts
// its input. Either works on one entry and then is discarded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stashwell/swarctyp.h"

namespace stashwell {

// The key state alone, for code that has no stream (and for tests).
class TSwZipKeys {
public:
  TSwZipKeys() { Reset(""); }
  // Keys from their published starting values stepped with the password.
  void Reset(const std::string& Password);
  void Encrypt(uint8_t* Buffer, size_t Count);
  void Decrypt(uint8_t* Buffer, size_t Count);

private:
  uint8_t StreamByte() const {
    const uint32_t t = (FKeys[2] | 2) & 0xFFFF;
    return uint8_t((t * (t ^ 1)) >> 8);
  }
  void Update(uint8_t Plain);
  uint32_t FKeys[3];
};

class TSwZDecoder : public TSwObject {
public:
  using TPasswordHook = std::function<void(TSwObject* Sender, std::string& Password)>;
  // Where the ten random bytes of a header come from (tests replace it).
  using TRandomSource = std::function<void(uint8_t* Buffer, size_t Count)>;

  // CheckMode not 0: the header's last byte is checked against byte 3 of
  // CRC; 0: its last two against bytes 3 and 2. A reader of an entry whose
  // sizes follow in a data descriptor passes the DOS time shifted left by 16
  // as CRC, since such entries carry the time's high byte as check byte.
  TSwZDecoder(const std::string& Password, uint8_t CheckMode, uint32_t CRC);
  ~TSwZDecoder() override;

  // Slot 0: asks the hook for another password; without a hook the entry
  // cannot be opened (ESwZipInvalidPassword).
  virtual void AskPassword(std::string& Password);

  // Writes the 12-byte header to Stream; the keys then stand ready to
  // encrypt the entry's data.
  void WriteHeader(TSwStream& Stream);
  // Reads the header at Stream's position, trying the password and then the
  // ones the hook gives, at most Tries times in all; ESwZipInvalidPassword
  // when none fits. Afterwards the keys stand ready to decrypt the data and
  // Stream stands after the header. A password with characters beyond ASCII
  // is also tried in its other spellings; when more than one passes the
  // check byte, the first is taken and the others are kept for
  // TakeOtherSpelling. Once a password was taken, a later call reads the
  // header with it again.
  void CheckHeader(TSwStream& Stream);
  // The check byte lets one wrong password in 256 through: when the data
  // decrypted with the password taken does not come out right, the next
  // spelling that passed it too becomes the password (false: none left).
  // The caller then reads the header again from its start.
  bool TakeOtherSpelling();

  void EncryptBuffer(uint8_t* Buffer, size_t Count) { FKeys.Encrypt(Buffer, Count); }
  void DecryptBuffer(uint8_t* Buffer, size_t Count) { FKeys.Decrypt(Buffer, Count); }

  TPasswordHook FOnNeedPassword;
  uint8_t FTries = 3;
  TRandomSource FRandom;
  const std::string& Password() const { return FPassword; }

private:
  TSwZipKeys FKeys;
  uint8_t FHeader[12] = {};
  uint32_t FCRC;
  uint8_t FCheckMode;
  std::string FPassword;
  bool FTaken = false;                    // FPassword passed the check byte
  std::vector<std::string> FOtherSpellings;  // passed it too, not yet tried
};

}  // namespace stashwell
