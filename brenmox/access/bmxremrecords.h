#pragma once
// The interface records (brenmox.h) as the remote protocol carries them:
// each field at its stated offset, little-endian, written and read byte by
// byte, so that the bytes on the wire never depend on how this compiler
// lays out or orders the struct in memory.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenmox::bmxremote {

struct TRecordCodec {
  const char* Name;
  std::size_t WireSize;  // bytes on the wire
  std::size_t Size;      // sizeof the record in memory
  // Writes the record's fields into WireSize bytes at wire.
  void (*Write)(const void* record, uint8_t* wire);
  // Sets the record's fields from WireSize bytes at wire; bytes of the
  // record that are not on the wire are left as they are.
  void (*Read)(const uint8_t* wire, void* record);
  // Makes a zeroed record in storage of at least Size bytes.
  void* (*Create)(void* storage);
};

auto RecordCodecs() -> const std::vector<TRecordCodec>&;
// The record whose wire size is wireSize (every record travels with a
// size of its own); nullptr for plain bytes.
auto FindRecordCodec(std::size_t wireSize) -> const TRecordCodec*;

}  // namespace brenmox::bmxremote
