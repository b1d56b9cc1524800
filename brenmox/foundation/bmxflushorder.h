#pragma once
// When the files of a change are forced to the disk. The whole rule lives
// here; the file kinds only say which step they are at.
//
// A killed process loses nothing it wrote: the operating system keeps it.
// A power loss keeps only what was forced to the disk, and may keep any
// part of what was written after. With secure flush on (the session's open
// flag, bit 9 of a table's open mode) a change that returned survives a
// power loss, and none is left torn or mixed, by one rule for every kind of
// file:
//
// 1. Guard first. A file that can put others back (a table's flush journal,
//    its redo log, the commit mark a transaction over several tables
//    appends to each log) is forced before any byte it guards is
//    overwritten; a guard just created has its directory forced too. A
//    guard that another guard on the disk covers (a new redo log, and the
//    entries a flush appends to it, under that flush's journal, which cuts
//    the log back) may instead be forced with the pages, before the
//    covering guard goes.
// 2. Pages before the commit point. The pages a flush wrote are forced
//    before the journal or log guarding them is deleted or cut, and before
//    a commit record is written.
// 3. Commit point last. The commit point (a journal or log deleted or cut,
//    a commit record written) is forced, with its directory, before the
//    call returns. Only files whose pages were written or whose size
//    changed are forced; a journal deleted right before its log, in the
//    same directory, when either takes back the same, is forced with the
//    log's deletion.
//
// A table or index created under secure flush is a commit of its own: its
// files are forced, then their directory, before anything names them (an
// index in its table's list) and before the call returns.
//
// With secure flush off the steps force nothing: a killed process still
// loses nothing committed, a power loss may lose recent commits.
//
// Building beside, renaming over and deleting the old (a restructure) uses
// Always(): the new files are forced before the rename, the directory after
// it, and the old copy is deleted only after both, whatever the setting.
// The same goes for the repair of a crash (a journal put back): its bytes
// are forced before the journal goes.
//
// The single-file container keeps the same rule for its own pages, with its
// phase mark as the guard (TMrvCompoundFileImpl::DoFlush): an engine step
// on an inner file commits the container's phase so far and forces it.
//
// A step that fails answers false, with the file system's last error: the
// change it belongs to fails. A failed flush may have dropped the bytes it
// was to force, so nothing tries the step again into a success.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmox {

class TMrvFileSystem;

class TBmxFlushOrder {
public:
  // The steps of a change under the secure-flush setting.
  static TBmxFlushOrder Secure(bool secureFlush) { return TBmxFlushOrder(secureFlush); }
  // The steps of a restructure and of a crash repair: forced always.
  static TBmxFlushOrder Always() { return TBmxFlushOrder(true); }

  // Whether the steps force anything.
  bool GetForces() const { return Forces; }
  // Steps 1 and 2: what was written through the handle.
  bool Written(TMrvFileSystem& fs, int32_t handle) const;
  // Steps 1 and 3: the directory entry of `name` (created, renamed or
  // deleted).
  bool NameChanged(TMrvFileSystem& fs, std::string_view name) const;
  // A file just created and written: its bytes, then its name.
  bool Created(TMrvFileSystem& fs, int32_t handle, std::string_view name) const {
    return Written(fs, handle) && NameChanged(fs, name);
  }
  // Files just created and written, by their names (closed, or open for
  // writing elsewhere): each file's bytes, then each directory once.
  bool CreatedFiles(TMrvFileSystem& fs, const std::vector<std::string>& names) const;

private:
  explicit TBmxFlushOrder(bool forces) : Forces(forces) {}
  bool Forces;
};

}  // namespace brenmox
