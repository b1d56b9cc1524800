#include "stashwell/swzipcry.h"

#include <algorithm>
#include <array>
#include <random>

#include "platform/text.h"
#include "stashwell/swexcept.h"

namespace stashwell {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

// One CRC-32 step per key update, twice per byte: a table here keeps the
// cipher from paying a call per step.
constexpr std::array<uint32_t, 256> kCrc = MakeCrcTable();

inline uint32_t CrcStep(uint32_t crc, uint8_t b) { return kCrc[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// The header's random bytes must not repeat between runs: with a fixed
// sequence they would be known plaintext for every archive ever written.
void SystemRandom(uint8_t* buffer, size_t count) {
  std::random_device device;
  for (size_t i = 0; i < count; ++i) buffer[i] = uint8_t(device());
}

}  // namespace

void TSwZipKeys::Reset(const std::string& Password) {
  FKeys[0] = 0x12345678;
  FKeys[1] = 0x23456789;
  FKeys[2] = 0x34567890;
  for (char c : Password) Update(uint8_t(c));
}

void TSwZipKeys::Update(uint8_t Plain) {
  FKeys[0] = CrcStep(FKeys[0], Plain);
  FKeys[1] = (FKeys[1] + (FKeys[0] & 0xFF)) * 134775813u + 1;
  FKeys[2] = CrcStep(FKeys[2], uint8_t(FKeys[1] >> 24));
}

void TSwZipKeys::Encrypt(uint8_t* Buffer, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    const uint8_t t = StreamByte();
    Update(Buffer[i]);
    Buffer[i] ^= t;
  }
}

void TSwZipKeys::Decrypt(uint8_t* Buffer, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    Buffer[i] ^= StreamByte();
    Update(Buffer[i]);
  }
}

TSwZDecoder::TSwZDecoder(const std::string& Password, uint8_t CheckMode, uint32_t CRC)
    : FRandom(SystemRandom), FCRC(CRC), FCheckMode(CheckMode), FPassword(Password) {}

TSwZDecoder::~TSwZDecoder() {
  // The password and the keys do not outlive the entry.
  std::fill(FPassword.begin(), FPassword.end(), '\0');
  for (std::string& spelling : FOtherSpellings) std::fill(spelling.begin(), spelling.end(), '\0');
  FKeys.Reset("");
}

void TSwZDecoder::AskPassword(std::string& Password) {
  if (!FOnNeedPassword) throw ESwZipInvalidPassword();
  FOnNeedPassword(this, Password);
}

bool TSwZDecoder::TakeOtherSpelling() {
  if (FOtherSpellings.empty()) return false;
  std::fill(FPassword.begin(), FPassword.end(), '\0');
  FPassword = FOtherSpellings.front();
  std::fill(FOtherSpellings.front().begin(), FOtherSpellings.front().end(), '\0');
  FOtherSpellings.erase(FOtherSpellings.begin());
  return true;
}

void TSwZDecoder::WriteHeader(TSwStream& Stream) {
  uint8_t random[10];
  FRandom(random, sizeof(random));
  // The random bytes are first passed through the cipher once, so that the
  // header does not show the generator's output.
  FKeys.Reset(FPassword);
  for (int i = 0; i < 10; ++i) {
    uint8_t b = random[i];
    FKeys.Encrypt(&b, 1);
    FHeader[i] = b;
  }
  FKeys.Reset(FPassword);
  FHeader[10] = uint8_t(FCRC >> 16);
  FHeader[11] = uint8_t(FCRC >> 24);
  FKeys.Encrypt(FHeader, 12);
  Stream.WriteBuffer(FHeader, 12);
}

void TSwZDecoder::CheckHeader(TSwStream& Stream) {
  const int64_t start = Stream.GetPosition();
  const int tries = FTries == 0 ? 1 : FTries;
  auto fits = [&](const std::string& password) {
    FKeys.Reset(password);
    Stream.SetPosition(start);
    Stream.ReadBuffer(FHeader, 12);
    FKeys.Decrypt(FHeader, 12);
    bool ok = FHeader[11] == uint8_t(FCRC >> 24);
    if (FCheckMode == 0) ok = ok && FHeader[10] == uint8_t(FCRC >> 16);
    return ok;
  };
  if (FTaken) {
    if (fits(FPassword)) return;
    throw ESwZipInvalidPassword();
  }
  for (int attempt = 1;; ++attempt) {
    // The same characters in the other spelling: a password is written in
    // the Windows code page, but an archiver on a Linux machine encrypts
    // with the UTF-8 bytes of what was typed, and a password that the code
    // page cannot spell is kept in UTF-8 (earlier versions wrote it with
    // '?' for each such character). Every spelling that passes the check
    // byte is kept: a wrong one passes it now and then, and only the data's
    // CRC tells them apart.
    std::vector<std::string> fitting;
    if (fits(FPassword)) fitting.push_back(FPassword);
    if (std::any_of(FPassword.begin(), FPassword.end(), [](char c) { return uint8_t(c) >= 0x80; })) {
      bool substituted = false;
      std::string other[2] = {platform::AnsiToUtf8(FPassword), platform::Utf8ToAnsi(FPassword, &substituted)};
      for (std::string& spelling : other) {
        if (spelling != FPassword && std::find(fitting.begin(), fitting.end(), spelling) == fitting.end() &&
            fits(spelling))
          fitting.push_back(spelling);
      }
      for (std::string& spelling : other) std::fill(spelling.begin(), spelling.end(), '\0');
    }
    if (!fitting.empty()) {
      std::fill(FPassword.begin(), FPassword.end(), '\0');
      FPassword = fitting.front();
      for (size_t i = 1; i < fitting.size(); ++i) FOtherSpellings.push_back(fitting[i]);
      for (std::string& spelling : fitting) std::fill(spelling.begin(), spelling.end(), '\0');
      FTaken = true;
      fits(FPassword);  // the keys and the stream as that password leaves them
      return;
    }
    if (attempt >= tries) break;
    AskPassword(FPassword);
  }
  throw ESwZipInvalidPassword();
}

}  // namespace stashwell
