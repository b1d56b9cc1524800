#pragma once
// The engine's third block compressor: prediction by partial matching over a
// context model of up to 16 preceding bytes, with a carry-less range coder.
//
// A compressed buffer is a 4-byte little-endian header, (order - 1) |
// ((memory MB - 1) << 4) | 0x6000, followed by the coder's bytes. The
// decoder takes order and memory from the header, so a buffer written with
// any level can be read back without knowing the level.
//
// Every call builds its own model in one block of memory MB megabytes; calls
// share nothing, so they may run in parallel and the output depends only on
// the input, the order and the memory size. The block is kept by the calling
// thread for its next call, cleared of what the model wrote (a value of many
// small blocks sets up one model per block).

#include <cstdint>

namespace valdrin {

// The header word of a stream written with Order (2..16) and MemoryMB.
uint32_t PpmStreamHeader(uint32_t Order, uint32_t MemoryMB);

// Compresses InSize bytes into OutBuffer, which holds OutCapacity bytes.
// Returns the bytes written (header included), or 0 when the parameters are
// out of range, the model memory cannot be had or the output would not fit
// into OutCapacity.
int64_t CompressBuffer(const uint8_t* InBuffer, int64_t InSize, uint8_t* OutBuffer, int64_t OutCapacity,
                       uint32_t MemoryMB, uint32_t Order);

// Decodes the stream of InSize bytes into OutBuffer, at most OutCapacity
// bytes. Returns the bytes decoded; 0 when the header is not one this coder
// writes or the model memory cannot be had. A damaged stream yields
// whatever it decodes to (never more than OutCapacity bytes); the caller
// checks size and checksum.
int64_t DecompressBuffer(const uint8_t* InBuffer, int64_t InSize, uint8_t* OutBuffer, int64_t OutCapacity);

}  // namespace valdrin
