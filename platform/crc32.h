#pragma once
// CRC-32 as used by ZIP, PNG and gzip: reflected, polynomial 0xEDB88320.
//
// Two forms share one table-driven core:
//
//   Crc32UpdateRaw(reg, data, size)
//     Feeds bytes through the bare CRC register `reg`, with no inversion on
//     the way in or out. Starting from 0 and keeping the result unchanged
//     gives the variant that some stored checksums use; starting from
//     0xFFFFFFFF and inverting the result gives the standard CRC-32.
//
//   Crc32Update(crc, data, size) == ~Crc32UpdateRaw(~crc, data, size)
//     Continues a standard CRC-32. `crc` is the CRC-32 of everything fed so
//     far (0 before the first byte), and the result is the CRC-32 of all of
//     it including `data`. So Crc32Update(0, "123456789", 9) == 0xCBF43926,
//     and Crc32Update(Crc32Update(0, a), b) is the CRC-32 of a followed by b.
//
// Both accept a null `data` when `size` is 0 and return the input unchanged.

#include <cstddef>
#include <cstdint>

namespace platform {

uint32_t Crc32UpdateRaw(uint32_t reg, const uint8_t* data, std::size_t size) noexcept;

inline uint32_t Crc32Update(uint32_t crc, const uint8_t* data, std::size_t size) noexcept {
  return ~Crc32UpdateRaw(~crc, data, size);
}

// The standard CRC-32 of a whole message.
inline uint32_t Crc32(const uint8_t* data, std::size_t size) noexcept {
  return Crc32Update(0, data, size);
}

}  // namespace platform
