#pragma once
// One-pass build of a table index over a table filled beforehand: the
// entries of every record are gathered, sorted as the insert path orders
// them (short key, the full key where a cut key ties, then the record
// identifier) and written into leaves left to right; each level above is
// made from the first keys of the level below, and the top level goes into
// the root page, which keeps its number. The tree holds the entries that
// inserting the records one at a time would give, in the same order, and
// meets every rule of the insert path (sibling chains, separators no
// greater than their child's smallest key, no page below half full but the
// root), so searches, upkeep and integrity checks treat it as any other.
//
// Pages come from the index's page manager under the build's session and
// are reserved before the first is written, so storage without room
// refuses the build before anything changes; a build that fails later
// gives back the pages it added and leaves the root an empty leaf.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "valdrin/foundation/vldtypes.h"

namespace valdrin {

class TVldBTreePage;
class TVldRecordKeyRef;

class TVldBTreeBulkLoader {
public:
  // Above this many bytes of full keys, ties between cut keys are settled
  // by reading the two records, as the insert path does, instead of from
  // full keys kept in memory.
  static constexpr size_t kFullKeyMemoryLimit = size_t{64} << 20;

  // View: a page view of the index (its page manager and key reference),
  // KeyRef the record key reference it was made with; both must outlive
  // the loader. FullKeyMemoryLimit: see kFullKeyMemoryLimit.
  TVldBTreeBulkLoader(const TVldBTreePage& View, TVldRecordKeyRef& KeyRef, int32_t Session,
                      size_t FullKeyMemoryLimit = kFullKeyMemoryLimit);
  TVldBTreeBulkLoader(const TVldBTreeBulkLoader&) = delete;
  TVldBTreeBulkLoader& operator=(const TVldBTreeBulkLoader&) = delete;

  // Room for the entries of about Records records, made at once rather
  // than grown (and copied) as they come; any number is safe.
  void Reserve(size_t Records);
  // The entry of one record, from its memory record buffer.
  void Add(const TVldPageItemID& RecordID, const void* RecordBuffer);
  // Fills the tree whose root, RootPageNo, is an empty root leaf.
  void Build(int32_t RootPageNo);

private:
  // Reserve makes room for at most this many bytes of entries.
  static constexpr size_t kMaxReservedEntryBytes = size_t{64} << 20;
  size_t FullKeyMemoryLimit;
  bool Less(size_t A, size_t B);
  const uint8_t* KeyOf(size_t I) const { return Entries.data() + I * EntrySize; }
  const uint8_t* ReferenceOf(size_t I) const { return KeyOf(I) + KeySize; }

  const TVldBTreePage& View;
  TVldRecordKeyRef& KeyRef;
  int32_t Session;
  size_t KeySize;
  size_t EntrySize;  // key and 6-byte record identifier
  bool Cut;          // some part keeps a prefix only
  bool KeepFullKeys;
  size_t FullKeySize;
  size_t Count = 0;
  std::vector<uint8_t> Entries;
  std::vector<uint8_t> FullKeys;
};

}  // namespace valdrin
