#pragma once
// The record of a data loop as it stands in the byte code behind opcode 8.
// Part of the stored program, so its bytes are fixed: the fixed part below,
// then the selection (a length byte and that many bytes of condition code,
// or expression code for a selection computed at run time) and two bytes
// carried from the compiler's working record. The loop's body begins
// behind those.

#include <cstddef>
#include <cstdint>

namespace brenmox {

#pragma pack(push, 1)
struct TBmxLoopRecord {
  uint8_t Relations[32];           // relation set of the loop (bit i of byte i div 8: slot i)
  uint8_t SelectionRelations[32];  // relation set the selection reads
  int32_t EndPosition;             // where execution continues after the loop
  uint16_t Relation;               // the loop's relation slot
  uint8_t Outermost;               // group checks, letter pages and outer relations apply
  uint8_t Sorted;
  uint8_t DynamicSelection;
  uint8_t ReportSelection;         // the selection comes from the report's selection text
  uint16_t SortEntrySize;
  uint8_t SortIndex[50];           // sort order: up to six 8-byte items (slot, column, length, type, spare)
};
#pragma pack(pop)

static_assert(sizeof(TBmxLoopRecord) == 126);
static_assert(offsetof(TBmxLoopRecord, SelectionRelations) == 32);
static_assert(offsetof(TBmxLoopRecord, EndPosition) == 64);
static_assert(offsetof(TBmxLoopRecord, Relation) == 68);
static_assert(offsetof(TBmxLoopRecord, Outermost) == 70);
static_assert(offsetof(TBmxLoopRecord, Sorted) == 71);
static_assert(offsetof(TBmxLoopRecord, DynamicSelection) == 72);
static_assert(offsetof(TBmxLoopRecord, ReportSelection) == 73);
static_assert(offsetof(TBmxLoopRecord, SortEntrySize) == 74);
static_assert(offsetof(TBmxLoopRecord, SortIndex) == 76);

// The selection's length byte follows at offset 126; the body at 129 + L.
inline constexpr int32_t LoopRecordFixedSize = 126;
inline constexpr int32_t MaxSortItems = 6;
// The most data loops open at once, compiling or running.
inline constexpr int32_t MaxOpenLoops = 10;

}  // namespace brenmox
