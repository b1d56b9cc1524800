#pragma once
// The pages a writing process has taken from the free-space maps for
// transactions it has not committed, listed in a file of its own beside the
// database, so that whoever opens the database after the process died gives
// them back. Without it, every writer that dies leaves the pages it took
// marked used for good, and the file only grows.
//
// The file: the database's resolved name, ".taken-" and 16 hex digits of
// the process's own choosing. Its owner holds a lock on its first byte for
// as long as it has the database open; the system drops the lock when the
// owner dies, so a file whose byte can be locked has no owner left. Format
// and order of writes: docs/formats/valdrin-commit-journal.md.
//
// The list is a log: pages taken, pages given back, and "the session
// commits from the header whose journal key is K" (its pages from then on
// belong to that commit). Whoever takes a dead owner's list over learns
// from the database header whether that commit can still have completed:
// a header that still holds K, or the key an undo of K writes, says it
// did not, and the commit's pages go back too. Each entry is written before
// what it announces can be seen by another process: a page is given back
// to the maps only after its entry is written, and a commit becomes
// complete only after its entry is written. So a dead owner's list never
// names a page that someone else may own since, unless the disk lost
// writes in a power loss; the opener checks each page's bytes for that.
//
// Not thread-safe: the disk page manager uses it under its callers'
// serialisation.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/storage/vlddatabasefile.h"

namespace valdrin {

class TVldTakenPages {
public:
  // baseName: the database's resolved name. Identity: the database file's
  // device and inode, which tie a list to that file and no later one of
  // the same name.
  TVldTakenPages(std::string baseName, uint64_t device, uint64_t inode);
  ~TVldTakenPages();
  TVldTakenPages(const TVldTakenPages&) = delete;
  TVldTakenPages& operator=(const TVldTakenPages&) = delete;

  void SetWriteGate(TVldFileWriteGate* gate);
  const std::string& GetFileName() const { return FileName; }

  // Creates the list, and its lock that tells others this writer lives.
  // False when it cannot be had: pages are then listed nowhere and stay
  // used after a death, as they always did.
  bool Open();
  // Pages the maps chose for a session, before their marks are written.
  // Best effort, as Open.
  void Taken(int32_t session, const std::vector<int32_t>& pageNos);
  // Pages listed by Taken whose marks may not have been written (the
  // allocation failed): struck off, and left used if they were marked.
  void Abandon(const std::vector<int32_t>& pageNos);
  // Before pages go back to the maps: those listed are struck off first.
  // Raises the write's error when that fails (the pages must then stay
  // used).
  void Given(const std::vector<int32_t>& pageNos);
  // Pages first .. first + Count - 1.
  struct TRun {
    int32_t First = 0;
    int32_t Count = 0;
  };
  // Before the session's commit, under the header lock, once the header's
  // journal key is that of the commit's start: its pages move to the
  // commit (answered in runs, in page order, to be listed again by Taken
  // when the commit fails). Raises the write's error when that fails;
  // nothing changed then.
  void Committing(int32_t session, uint64_t journalKey, std::vector<TRun>& runs);
  // Whether one of the runs, in page order, holds the page.
  static bool RunsHold(const std::vector<TRun>& runs, int32_t pageNo);
  // The commit is complete, or failed (its pages, when kept, are listed
  // again by Taken afterwards). No write.
  void CommitEnded(int32_t session);
  // Runs of adjacent pages of one session held in memory (not those of a
  // commit under way).
  int64_t GetHeldRuns() const { return static_cast<int64_t>(Held.GetRuns().size()); }
  // Closes the file, deleting it when it lists nothing.
  void Close();

  // The pages listed by every file of a dead owner for this database (those
  // of a last write that took pages only when no other writer lives). With
  // discard every such file is deleted unread (a new file of that name);
  // else each is read and kept, locked, until Release (files of another
  // database of that name are deleted unread there too). Files of live
  // owners are left alone. Under the database's header lock, so that two
  // openers never read one file.
  // otherHandles: another handle has the database file open for writing
  // (a writer without a list among them), so no writer is alone.
  // commits: per dead session whose last word was its commit, the journal
  // key that commit started from and the pages it held; whether they go
  // back is the caller's decision (key 0: a list that named no key).
  struct TCommit {
    uint64_t JournalKey = 0;
    std::vector<int32_t> PageNos;
  };
  // givenLast: pages of a last write that gave pages back (only when no
  // other writer lives): the owner may have died before it marked them
  // free, or after; the caller frees those still marked used.
  void TakeOver(std::vector<int32_t>& pageNos, std::vector<TCommit>& commits, std::vector<int32_t>& givenLast,
                bool discard, bool otherHandles);
  // The lists TakeOver read: deleted (true when all of them are gone,
  // which must be so before any page they name is given back), or with
  // keep only closed, for another opener to read again. The pages to give
  // back are listed first by Taken under TakeOverSession, so that a taker
  // that dies before their marks are cleared leaves them to the next
  // opener through its own list.
  bool Release(bool keep = false);
  static constexpr int32_t TakeOverSession = -2;

  static constexpr int HeaderSize = 32;
  static constexpr int EntrySize = 20;
  // kCommitKey follows kCommitting in the same write: bytes 8 to 15 hold
  // the journal key of the commit's start.
  enum TKind : uint8_t { kTaken = 1, kGiven = 2, kCommitting = 3, kCommitKey = 4 };

private:
  struct TEntry {
    TKind Kind;
    int32_t Session;
    int32_t PageNo;
    uint64_t Key = 0;  // kCommitKey
  };
  // A commit under way: its entries are written again by a rewrite of the
  // log until it ends.
  struct TPending {
    int32_t Session;
    uint64_t Key;
    std::vector<TRun> Runs;
    int64_t Pages = 0;
  };
  // The pages held, as runs of adjacent pages of one session: a
  // transaction's pages mostly come from the maps one run after another,
  // so what is held stays small however many pages it takes.
  class THeld {
  public:
    // A page held already moves to the session.
    void Add(int32_t pageNo, int32_t session);
    // False when the page is not held.
    bool Remove(int32_t pageNo, int32_t& session);
    // The session's runs, in page order, no longer held.
    std::vector<TRun> TakeSession(int32_t session);
    bool Empty() const { return Runs.empty(); }
    int64_t Pages() const { return Count; }
    void Clear() {
      Runs.clear();
      Count = 0;
    }
    struct TValue {
      int32_t Count;
      int32_t Session;
    };
    const std::map<int32_t, TValue>& GetRuns() const { return Runs; }

  private:
    std::map<int32_t, TValue> Runs;  // first page -> run
    int64_t Count = 0;
  };
  // Appends the entries, or writes the whole log anew after a write that
  // failed (part of it may lie in the file) or once it has grown long.
  // Raises the write's error.
  // entriesArePending: they announce the last of Pending, which a rewrite
  // lists anyway.
  void Append(const std::vector<TEntry>& entries, bool entriesArePending = false);
  // Stores the entry in Buffer; with InPieces, writes Buffer out at
  // `position` first when it is full. Finish writes the rest, its last
  // entry marked as the end of the write: the pieces are one write to a
  // reader.
  void Put(const TEntry& entry, int64_t& position);
  void Finish(int64_t& position);
  void StartOver();

  std::string BaseName;
  std::string FileName;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  TVldDatabaseFile File;
  TVldFileWriteGate* Gate = nullptr;
  bool Broken = false;
  bool Dirty = false;
  uint32_t Generation = 1;
  int64_t End = HeaderSize;
  THeld Held;
  std::vector<TPending> Pending;
  std::vector<uint8_t> Buffer;
  bool InPieces = false;
  struct TDead {
    std::unique_ptr<TVldDatabaseFile> File;
    std::string Name;
  };
  std::vector<TDead> Read;  // lists TakeOver read, until Release
};

}  // namespace valdrin
