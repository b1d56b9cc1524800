#pragma once
// The flush journal of a table's file set. The page cache keeps every
// change of a table's files until the table flushes; a flush writes pages
// of several files (data, memo, blob, index and full-text files), and a
// process that dies half-way through would leave them out of step. So
// before a flush writes anything, the bytes it will overwrite or cut off go
// into the journal, which is complete once its trailer (length and CRC-32)
// is written; the flush then writes the files and removes the journal.
// Whoever finds a complete journal puts its bytes back, which returns the
// file set to the state of the flush before; a torn journal means that no
// file was written yet and is removed. A flush may also write its pages in
// steps (a large statement's changes, ahead of its end): each step appends
// a segment to the same journal before it writes, and the journal then
// puts every step back, the newest first. The layout is in
// docs/formats/brenmox-table-journal.md.
//
// The journal also keeps the length of the table's redo log before the
// flush added the transaction's pending entries to it, so that the log and
// the files always describe the same state; and a journal written by the
// last flush of a rollback says so, since that flush ends with the redo
// log deleted: a journal of that kind whose redo log is gone belongs to a
// flush that completed.
//
// Lock order: the page manager's critical section is taken while the pages
// to save are listed; the caller holds the table's write lock (or is the
// only user of the files).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

class TBmxClientStorage;
class TBmxFlushOrder;
class TMrvFileSystem;

class TBmxFlushJournal {
public:
  static constexpr uint32_t Magic = 0x4A584D42;         // "BMXJ"
  static constexpr uint32_t TrailerMagic = 0x444E454A;  // "JEND"
  static constexpr uint16_t Version = 1;
  // A journal of several segments (see TSegments) carries this version in
  // every segment's header; a journal of one flush written at once keeps 1.
  static constexpr uint16_t SegmentedVersion = 2;
  static constexpr uint16_t FlagEndsRollback = 1;
  static constexpr int32_t HeaderSize = 16;
  static constexpr int32_t TrailerSize = 16;

  // A flush whose pages are written in several steps appends one segment
  // per step to the same journal, each made of a header, the files and
  // their old bytes, and a trailer that covers the whole journal before it.
  // The journal's state between the steps.
  struct TSegments {
    int32_t Count = 0;   // segments written
    int64_t Length = 0;  // bytes of the journal
    uint32_t Crc = 0;    // CRC-32 of those bytes
  };

  // Whether any of the storages holds a change not yet written.
  static bool HasChanges(const std::vector<TBmxClientStorage*>& storages);

  // Writes the journal `journalName` on `fs` for the changed pages of the
  // storages that live on `fs` (others are left to the caller), and the
  // redo log's name and length (an empty name: none). 0, or -3 when it
  // cannot be written (nothing is then left behind). The journal is
  // forced to the disk, with its name, as `order` says, before it returns.
  //
  // With `segments`, the journal is written in segments: a first one (none
  // counted yet) makes the file, later ones are appended after the last,
  // and the state is updated once a segment is whole and forced. `more`
  // tells that further segments may follow; the one segment of a flush
  // that never had any before and has none after is written as without
  // `segments`, with version 1. An append that fails leaves what it wrote
  // after the segments already there (a torn last segment, which puts
  // nothing back) and keeps them.
  static int16_t Write(TMrvFileSystem& fs, std::string_view journalName,
                       const std::vector<TBmxClientStorage*>& storages, std::string_view redoLogName,
                       int64_t redoLogSize, uint16_t flags, const TBmxFlushOrder& order,
                       TSegments* segments = nullptr, bool more = false);
  // Deletes the journal; one that cannot be deleted is cut to nothing,
  // which leaves it torn, so that nothing is put back. False when neither
  // worked: the journal would still put its bytes back; false too when
  // `order` forces the removal and forcing it failed.
  static bool Remove(TMrvFileSystem& fs, std::string_view journalName, const TBmxFlushOrder& order);

  enum TRecovery : int16_t { jrNone = 0, jrRestored = 1, jrCompleted = 2 };
  // Puts back what a journal left on `fs` holds: every whole segment, the
  // newest first, so that the files end as they were before the first. Files open through one of
  // `openStorages` are written through its handle (the caller then makes
  // the storage forget its cached pages); others are opened by name.
  // jrNone when there is none or it is torn (it is removed), jrRestored,
  // jrCompleted for the complete flush of a rollback (removed, nothing put
  // back), or -2 / -3 when it cannot be read or put back (it is kept, so
  // that the next try can finish the job). A journal of a version this
  // build does not know is -2 too, kept untouched: only a build that knows
  // it can put it back. What is put back is forced to the disk before the
  // journal goes, whatever the secure-flush setting.
  static int16_t Recover(TMrvFileSystem& fs, std::string_view journalName,
                         const std::vector<TBmxClientStorage*>& openStorages);
};

}  // namespace brenmox
