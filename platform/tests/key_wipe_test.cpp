// What a password leaves behind in memory the heap hands out again. This
// program replaces the global allocation functions, so that every block
// released through them can be searched before it is given back: it runs
// on its own, apart from the other crypto tests.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/page_cipher.h"

namespace {

// Blocks carry their size in front, so that a release can search them.
constexpr std::size_t kHeader = 16;

// While a needle is set, each released block that holds it is counted.
const uint8_t* gNeedle = nullptr;
std::size_t gNeedleSize = 0;
int gFound = 0;

void SearchReleased(const uint8_t* block, std::size_t size) {
  if (gNeedle == nullptr || size < gNeedleSize) return;
  for (std::size_t i = 0; i + gNeedleSize <= size; ++i) {
    if (std::memcmp(block + i, gNeedle, gNeedleSize) == 0) {
      ++gFound;
      return;
    }
  }
}

}  // namespace

void* operator new(std::size_t size) {
  auto* raw = static_cast<uint8_t*>(std::malloc(size + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  auto* raw = static_cast<uint8_t*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  SearchReleased(static_cast<uint8_t*>(block), size);
  std::free(raw);
}

void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

namespace platform {
namespace {

// How many blocks released while `run` runs hold `needle`.
template <class Run>
int ReleasedBlocksHolding(const std::vector<uint8_t>& needle, Run run) {
  gFound = 0;
  gNeedle = needle.data();
  gNeedleSize = needle.size();
  run();
  gNeedle = nullptr;
  return gFound;
}

std::vector<uint8_t> Part(const std::vector<uint8_t>& bytes, std::size_t from, std::size_t count) {
  return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + count);
}

TEST(KeyWipe, NoReleasedBlockHoldsThePasswordOrAnyPartOfItsDigest) {
  const std::string password = "correct horse battery staple, 0123456789";
  const std::vector<uint8_t> passwordBytes(password.begin(), password.end());
  for (int c = 0; c < kPageCipherCount; ++c) {
    const auto cipher = static_cast<PageCipher>(c);
    SCOPED_TRACE(c);
    // The whole digest the key is cut from: the part beyond the key must
    // go as surely as the key itself.
    const std::vector<uint8_t> key = PageCipherKey(cipher, password);
    const HashAlgorithm hash = key.size() == 32 ? HashAlgorithm::Ripemd256 : HashAlgorithm::Ripemd128;
    const std::vector<uint8_t> digest = HashBytes(hash, password);
    ASSERT_EQ(Part(digest, 0, key.size()), key);

    auto keyedCalls = [&] {
      std::vector<uint8_t> page(100, 0x5A);
      PageEncrypt(cipher, password, page.data(), page.size());
      PageDecrypt(cipher, password, page.data(), page.size());
      std::vector<uint8_t> made = PageCipherKey(cipher, password);
      SecureWipe(made.data(), made.size());
    };
    EXPECT_EQ(ReleasedBlocksHolding(Part(passwordBytes, 0, 8), keyedCalls), 0);
    for (std::size_t at = 0; at + 8 <= digest.size(); at += 8)
      EXPECT_EQ(ReleasedBlocksHolding(Part(digest, at, 8), keyedCalls), 0) << "digest bytes " << at;
  }
}

TEST(KeyWipe, TheSearchFindsWhatIsLeftBehind) {
  const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
  EXPECT_EQ(ReleasedBlocksHolding(secret, [&] { std::vector<uint8_t> copy = secret; }), 1);
  EXPECT_EQ(ReleasedBlocksHolding(secret,
                                  [&] {
                                    std::vector<uint8_t> copy = secret;
                                    SecureWipe(copy.data(), copy.size());
                                  }),
            0);
}

}  // namespace
}  // namespace platform
