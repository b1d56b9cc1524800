#pragma once
// The rollback journal of a database file. Before a commit overwrites pages
// of the file, the bytes those pages hold go to a journal file beside it,
// with the database header and the file's length as they were, so that a
// commit cut short (a process killed, a write that failed, a power loss
// when commits are flushed) can be undone. Readers of the database that do
// not know the journal lose nothing: the database file's own format is
// unchanged, and the journal only ever puts it back as it was.
//
// Format and the order of writes that makes it safe:
// docs/formats/valdrin-commit-journal.md. This unit writes and reads the
// journal file; when to write it, whether it belongs to the database and
// when to play it back are the disk page manager's business.
//
// Not thread-safe: the disk page manager uses it under its callers'
// serialisation and the header lock of the database file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "valdrin/storage/vlddatabasefile.h"

namespace valdrin {

// The journal's header: what the database was at the start of the commit
// and what ties the journal to it.
struct TVldJournalHeader {
  static constexpr int Size = 144;
  // Each record: the page number, the page's bytes, a checksum.
  static constexpr int RecordOverhead = 8;

  uint16_t PageSize = 0;
  int64_t BasePosition = 0;  // where the database starts inside its file
  uint64_t Key = 0;          // the database header's journal key
  int32_t CommitCounter = 0;
  int32_t RecordCount = 0;
  int64_t OldFileLength = 0;
  bool Active = false;  // pages of the database may have been overwritten
  std::array<uint8_t, VldDBHeaderSize> DBHeader{};

  void Store(uint8_t* out) const;
  // False when the bytes are no journal header of this format: signature,
  // size, version or checksum wrong.
  bool Load(const uint8_t* in);
};

class TVldCommitJournal {
public:
  // The journal of a database file: the file's name with every link and
  // "." or ".." resolved, followed by ".journal", so that every process
  // finds the same journal whatever name it opened the database by.
  static std::string FileNameFor(const std::string& databaseFileName);
  // The journal key an undo of the commit that started from Key writes:
  // new (a journal of Key never belongs to the file again, and never 0),
  // yet known from Key, so that whoever later finds the list of the dead
  // committer can tell from the header that this commit was undone and
  // nothing was committed since.
  static uint64_t KeyAfterUndo(uint64_t Key);

  // fileName is a name FileNameFor gave: the journal's exact Linux path.
  explicit TVldCommitJournal(std::string fileName);
  ~TVldCommitJournal();
  TVldCommitJournal(const TVldCommitJournal&) = delete;
  TVldCommitJournal& operator=(const TVldCommitJournal&) = delete;

  const std::string& GetFileName() const { return FileName; }
  // The file, for the write gate of test doubles.
  TVldDatabaseFile& GetFile() { return File; }
  // A journal of a database opened for reading only is only ever read.
  void SetReadOnly(bool Value) { ReadOnly = Value; }

  // --- Writing, by the committing process under the header lock.

  // Starts a journal with this header (its record count and activity are
  // set as records are added and written): opens the file, creating it
  // when missing (and then, with Durable, flushing its directory entry).
  void Begin(const TVldJournalHeader& Header, bool Durable);
  // Room for the image of one more page, to be filled by the caller before
  // it adds the next or calls WriteRecords.
  uint8_t* AddRecord(int32_t PageNo);
  // Room for the images of Count more pages at once, Images[i] for
  // PageNos[i], all good until the next record is added: a run of adjacent
  // pages is read into them with one call.
  void AddRecords(const int32_t* PageNos, size_t Count, uint8_t** Images);
  // Writes every record added and then the header, not yet active.
  void WriteRecords();
  // Marks the journal active: from now on the database's pages may be
  // overwritten. With Flush the journal reaches the disk first.
  void Activate(bool Flush);
  // One more image, for a page found missing once the journal was active:
  // the record is written, then the header that counts it, each flushed
  // first when asked, before the caller overwrites the page.
  void Append(int32_t PageNo, const uint8_t* Image, bool Flush);
  // The journal is spent: its file is closed and deleted (emptied when it
  // cannot be deleted). With KeepSpent an open journal is emptied and
  // stays open instead.
  void Invalidate();
  // Outside multi-user mode no other process writes the database, so no
  // other process deletes or creates its journal: a spent journal is then
  // emptied and kept for the next commit rather than deleted, and its name,
  // once flushed with its directory, needs no directory flush at each
  // flushed commit. It goes when the database is closed (DeleteIfEmpty).
  void SetKeepSpent(bool Value) { KeepSpent = Value; }
  // Closes the file as it is.
  void Close();
  bool IsOpen() const { return File.GetOpened(); }
  // Deletes the journal file when it is empty (a commit that created it
  // and wrote nothing); the database is being closed.
  void DeleteIfEmpty();

  // --- Reading.

  // Whether the journal file may hold a commit: it exists and is long
  // enough for a header. Cheap (no read); every header lock asks it.
  bool MayHoldCommit() const;

  enum class TReadResult { Missing, Damaged, Whole };
  // Reads the journal file and checks every length, count and checksum:
  // Missing when there is no file or it is empty; Damaged when it is not a
  // whole journal of this format (cut short, signature or checksums wrong,
  // a page number below 0 or twice, counts that do not fit the file); Whole
  // otherwise, with the header and the page numbers of the records. Whether
  // it belongs to a database is the caller's question.
  TReadResult Read(TVldJournalHeader& Header, std::vector<int32_t>& PageNos);
  // The image of record Index of a journal that Read found whole, checked
  // again against its checksum (false when it no longer matches).
  bool ReadRecordImage(int32_t Index, uint8_t* Image);

private:
  int64_t RecordSize() const { return int64_t{Header.PageSize} + TVldJournalHeader::RecordOverhead; }
  int64_t RecordPosition(int32_t Index) const { return TVldJournalHeader::Size + Index * RecordSize(); }
  uint32_t RecordChecksum(int32_t PageNo, const uint8_t* Image) const;
  void WriteHeader();
  void OpenExisting();
  void SealBufferedRecords();
  void WriteBufferedRecords();
  // Bytes more at the end of the buffer.
  uint8_t* Reserve(size_t Bytes);

  std::string FileName;
  bool ReadOnly = false;
  bool KeepSpent = false;
  // The journal's directory entry is known to be on the disk.
  bool NameFlushed = false;
  TVldDatabaseFile File;
  TVldJournalHeader Header;
  // Records added and not written yet (the first piece with room for the
  // header before them), and where in the file they go.
  // Grown as needed and kept for the next commit; never cleared, since
  // every byte of it that is written was filled first.
  std::unique_ptr<uint8_t[]> Buffer;
  size_t BufferUsed = 0;
  size_t BufferCapacity = 0;
  int64_t BufferPosition = 0;
  int32_t BufferRecords = 0;
};

}  // namespace valdrin
