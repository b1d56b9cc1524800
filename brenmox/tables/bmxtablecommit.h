#pragma once
// The commit record of a transaction over several tables. Each table has a
// redo log of its own, and a log's removal is that table's commit; for a
// transaction that changed several tables one file makes the commit whole.
// Once every table's changes are written, each log gets a mark naming the
// transaction's tag and this record; the record, written whole in one
// write and closed by a CRC-32, is the commit point. Whoever then finds a
// marked log of a dead writer finishes the commit when the record is whole
// and of the same tag (deletes the log, keeps the files), and takes the
// transaction back otherwise. Layout and ordering:
// docs/formats/brenmox-lock-and-redo.md ("Transactions over several tables").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

class TMrvFileSystem;
class TBmxFlushOrder;

class TBmxCommitRecord {
public:
  static constexpr uint32_t Magic = 0x43584D42;         // "BMXC"
  static constexpr uint32_t TrailerMagic = 0x444E4543;  // "CEND"
  static constexpr uint16_t Version = 1;
  static constexpr const char* Extension = ".cmt";

  // "<16 hex digits of tag>.cmt" in the directory (or container) of the
  // redo log base name `logBaseName`.
  static std::string NameFor(std::string_view logBaseName, uint64_t tag);
  // Whether `name` ends in the file name NameFor gives `tag`.
  static bool IsNameFor(std::string_view name, uint64_t tag);
  // A tag no record beside `logBaseName` carries yet; never 0.
  static uint64_t NewTag(TMrvFileSystem& fs, std::string_view logBaseName);

  // Creates the record in one write. False when it could not be written
  // whole; whatever was left of it is then removed or emptied. The record
  // and its name are forced to the disk as `order` says before it returns:
  // it is the commit point.
  static bool Write(TMrvFileSystem& fs, const std::string& name, uint64_t tag, const std::vector<std::string>& logs,
                    const TBmxFlushOrder& order);
  enum TState { csAbsent, csWhole, csUnreadable };
  // csWhole when `name` holds a whole record of `tag` (its logs into
  // `logs`); csAbsent when it is missing, torn or of another tag;
  // csUnreadable when it is there but cannot be opened or read, which
  // tells nothing.
  static TState Read(TMrvFileSystem& fs, const std::string& name, uint64_t tag, std::vector<std::string>* logs);
  // Deletes the record; one that cannot be deleted is cut to nothing
  // (torn: it commits nothing). False when neither worked.
  static bool Remove(TMrvFileSystem& fs, const std::string& name);
  // Deletes a record that commits nothing any more (no log ends in its
  // mark); one that cannot be deleted now (an opener is reading it) stays
  // whole, for the next opening to remove once no log needs it. Cutting it
  // instead would leave a torn record, which nothing ever removes.
  static bool Discard(TMrvFileSystem& fs, const std::string& name);
  // Removes the whole record of `tag` once no log it names still ends in
  // the mark of `tag` (a log its writer still has open counts as marked).
  static void RemoveWhenDone(TMrvFileSystem& fs, const std::string& name, uint64_t tag);
  // Removes the whole records in `directory` (a name prefix on `fs`: ""
  // or ending in a delimiter) that no marked log needs any more: those
  // left by a writer killed after its logs were gone. Torn records and
  // files of other names stay; a search that fails removes nothing.
  static void RemoveLeftOvers(TMrvFileSystem& fs, const std::string& directory);
};

}  // namespace brenmox
