#include "valdrin/storage/vldcommitjournal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/crc32.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

namespace {

constexpr char kSignature[16] = {'V', 'A', 'L', 'D', 'R', 'I', 'N', '0', 'J', 'O', 'U', 'R', 'N', 'A', 'L', 0};
constexpr uint16_t kVersion = 1;
constexpr int kChecksumOffset = TVldJournalHeader::Size - 4;

// What a commit's journal holds in memory before it writes a piece. The
// buffer stays with the journal from one commit to the next and is filled
// to the end by any large commit, so it is kept small: a few hundred
// writes of this size cost a large commit little beside its copying.
constexpr size_t kChunkSize = size_t{64} << 10;
// The records one call adds at most without the buffer growing past its
// first size (a commit adds a stretch of at most 32 neighbouring pages).
constexpr size_t kChunkSlackRecords = 32;

}  // namespace

// --- Header --------------------------------------------------------------------------------

void TVldJournalHeader::Store(uint8_t* out) const {
  std::memset(out, 0, Size);
  std::memcpy(out, kSignature, sizeof kSignature);
  StoreInt16LE(out + 16, static_cast<int16_t>(Size));
  StoreUInt16LE(out + 18, kVersion);
  StoreUInt16LE(out + 20, PageSize);
  StoreInt64LE(out + 24, BasePosition);
  StoreUInt64LE(out + 32, Key);
  StoreInt32LE(out + 40, CommitCounter);
  StoreInt32LE(out + 44, RecordCount);
  StoreInt64LE(out + 48, OldFileLength);
  out[56] = Active ? 1 : 0;
  std::memcpy(out + 60, DBHeader.data(), DBHeader.size());
  StoreUInt32LE(out + kChecksumOffset, platform::Crc32(out, kChecksumOffset));
}

bool TVldJournalHeader::Load(const uint8_t* in) {
  if (std::memcmp(in, kSignature, sizeof kSignature) != 0) return false;
  if (LoadInt16LE(in + 16) != Size || LoadUInt16LE(in + 18) != kVersion) return false;
  if (LoadUInt32LE(in + kChecksumOffset) != platform::Crc32(in, kChecksumOffset)) return false;
  if (in[56] > 1) return false;
  PageSize = LoadUInt16LE(in + 20);
  BasePosition = LoadInt64LE(in + 24);
  Key = LoadUInt64LE(in + 32);
  CommitCounter = LoadInt32LE(in + 40);
  RecordCount = LoadInt32LE(in + 44);
  OldFileLength = LoadInt64LE(in + 48);
  Active = in[56] == 1;
  std::memcpy(DBHeader.data(), in + 60, DBHeader.size());
  return true;
}

// --- Journal ---------------------------------------------------------------------------------

std::string TVldCommitJournal::FileNameFor(const std::string& databaseFileName) {
  const std::string canonical = platform::CanonicalPath(databaseFileName);
  return (canonical.empty() ? platform::MapPath(databaseFileName) : canonical) + ".journal";
}

uint64_t TVldCommitJournal::KeyAfterUndo(uint64_t Key) {
  uint64_t z = Key ^ 0x5D6C0A1F3B29E847ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  if (z == 0 || z == Key) z = ~Key == 0 ? 1 : ~Key;
  return z;
}

TVldCommitJournal::TVldCommitJournal(std::string fileName) : FileName(std::move(fileName)) {
  // FileNameFor gives the exact Linux name; a journal is opened on every
  // commit, and looking its name up again would read each directory above.
  File.SetNameIsLinuxPath(true);
}

TVldCommitJournal::~TVldCommitJournal() {
  try {
    Close();
  } catch (...) {
  }
}

uint32_t TVldCommitJournal::RecordChecksum(int32_t PageNo, const uint8_t* Image) const {
  // The key goes first: a record left behind by an earlier journal at the
  // same place does not pass for one of this journal.
  uint8_t prefix[12];
  StoreUInt64LE(prefix, Header.Key);
  StoreInt32LE(prefix + 8, PageNo);
  return platform::Crc32Update(platform::Crc32(prefix, sizeof prefix), Image, Header.PageSize);
}

void TVldCommitJournal::Begin(const TVldJournalHeader& NewHeader, bool Durable) {
  // A journal that was created must still be there after a power loss: its
  // name reaches the disk with the directory that holds it before a flushed
  // commit relies on it. A failure fails the commit before a page of the
  // database is touched, and the next flushed commit tries again.
  bool created = false;
  if (!File.GetOpened()) {
    created = File.OpenOrCreateFile(FileName);
    if (created) NameFlushed = false;
  }
  if (Durable && !NameFlushed) {
    File.FlushDirectory();
    NameFlushed = true;
  }
  // A journal left from before (one that could not be deleted) must not
  // show through behind the new one.
  if (!created && File.GetSize() > 0) File.SetSize(0);
  Header = NewHeader;
  Header.RecordCount = 0;
  Header.Active = false;
  // Room for the header ahead of the first records, so that a small journal
  // goes out in one write.
  BufferUsed = 0;
  std::memset(Reserve(TVldJournalHeader::Size), 0, TVldJournalHeader::Size);
  BufferPosition = 0;
  BufferRecords = 0;
}

uint8_t* TVldCommitJournal::Reserve(size_t Bytes) {
  if (BufferUsed + Bytes > BufferCapacity) {
    // Grown without clearing: every byte of a record is written before the
    // record goes out (the image by the caller, the rest here).
    const size_t capacity = std::max({BufferCapacity * 2, BufferUsed + Bytes, kChunkSize + kChunkSlackRecords * static_cast<size_t>(RecordSize())});
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (BufferUsed > 0) std::memcpy(grown.get(), Buffer.get(), BufferUsed);
    Buffer = std::move(grown);
    BufferCapacity = capacity;
  }
  uint8_t* at = Buffer.get() + BufferUsed;
  BufferUsed += Bytes;
  return at;
}

uint8_t* TVldCommitJournal::AddRecord(int32_t PageNo) {
  uint8_t* image = nullptr;
  AddRecords(&PageNo, 1, &image);
  return image;
}

void TVldCommitJournal::AddRecords(const int32_t* PageNos, size_t Count, uint8_t** Images) {
  // A large commit goes out in pieces rather than all in memory; the images
  // added so far are filled in by now.
  if (BufferUsed >= kChunkSize) WriteBufferedRecords();
  const size_t recordSize = static_cast<size_t>(RecordSize());
  uint8_t* at = Reserve(Count * recordSize);
  for (size_t i = 0; i < Count; ++i, at += recordSize) {
    StoreInt32LE(at, PageNos[i]);
    Images[i] = at + 4;
  }
  Header.RecordCount += static_cast<int32_t>(Count);
  BufferRecords += static_cast<int32_t>(Count);
}

void TVldCommitJournal::SealBufferedRecords() {
  const size_t first = BufferPosition == 0 ? TVldJournalHeader::Size : 0;
  for (int32_t i = 0; i < BufferRecords; ++i) {
    uint8_t* record = Buffer.get() + first + static_cast<size_t>(i) * static_cast<size_t>(RecordSize());
    StoreUInt32LE(record + 4 + Header.PageSize, RecordChecksum(LoadInt32LE(record), record + 4));
  }
}

void TVldCommitJournal::WriteBufferedRecords() {
  SealBufferedRecords();
  // The header's room in the first piece stays zeros: no journal until the
  // header is written.
  File.WriteBuffer(Buffer.get(), static_cast<int64_t>(BufferUsed), BufferPosition, err::JournalWrite);
  BufferPosition += static_cast<int64_t>(BufferUsed);
  BufferUsed = 0;
  BufferRecords = 0;
}

void TVldCommitJournal::WriteRecords() {
  Header.Active = false;
  if (BufferPosition == 0) {
    SealBufferedRecords();
    Header.Store(Buffer.get());
    File.WriteBuffer(Buffer.get(), static_cast<int64_t>(BufferUsed), 0, err::JournalWrite);
  } else {
    if (BufferUsed > 0) WriteBufferedRecords();
    WriteHeader();
  }
  BufferUsed = 0;
}

void TVldCommitJournal::WriteHeader() {
  uint8_t raw[TVldJournalHeader::Size];
  Header.Store(raw);
  File.WriteBuffer(raw, sizeof raw, 0, err::JournalWrite);
}

void TVldCommitJournal::Activate(bool Flush) {
  Header.Active = true;
  WriteHeader();
  if (Flush) File.FlushFileBuffers();
}

void TVldCommitJournal::Append(int32_t PageNo, const uint8_t* Image, bool Flush) {
  std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
  StoreInt32LE(record.data(), PageNo);
  std::memcpy(record.data() + 4, Image, Header.PageSize);
  StoreUInt32LE(record.data() + 4 + Header.PageSize, RecordChecksum(PageNo, Image));
  File.WriteBuffer(record.data(), static_cast<int64_t>(record.size()), RecordPosition(Header.RecordCount),
                   err::JournalWrite);
  if (Flush) File.FlushFileBuffers();
  // Counted only once the record is whole (and on the disk when asked):
  // the count never takes in a record that is not there.
  ++Header.RecordCount;
  WriteHeader();
  if (Flush) File.FlushFileBuffers();
}

void TVldCommitJournal::Invalidate() {
  if (KeepSpent && File.GetOpened() && !ReadOnly) {
    // Emptied through the handle that wrote it, and kept open for the next
    // commit. A spent journal that a power loss brings back whole names a
    // key the header no longer has: it never plays back.
    try {
      File.SetSize(0);
      return;
    } catch (const EVldException&) {
      // Deleted below instead.
    }
  }
  Close();
  if (TVldFileWriteGate* gate = File.GetWriteGate()) {
    struct stat st {};
    if (::stat(FileName.c_str(), &st) != 0) return;
    int64_t count = 0;
    gate->BeforeChange(File, TVldFileChange::Delete, 0, count, nullptr);
  }
  // Deleted rather than emptied: a file system may write out what a file
  // held when it is cut, never what a deleted file held. Only a process
  // that holds the header lock opens the journal, so none has it open now.
  NameFlushed = false;
  if (::unlink(FileName.c_str()) == 0 || errno == ENOENT) return;
  OpenExisting();
  File.SetSize(0);
  File.CloseFile();
}

void TVldCommitJournal::Close() {
  if (File.GetOpened()) File.CloseFile();
}

void TVldCommitJournal::OpenExisting() {
  File.OpenFile(FileName, ReadOnly ? amReadOnly : amReadWrite, smShareDenyNone);
}

bool TVldCommitJournal::MayHoldCommit() const {
  struct stat st {};
  return ::stat(FileName.c_str(), &st) == 0 && st.st_size >= TVldJournalHeader::Size;
}

void TVldCommitJournal::DeleteIfEmpty() {
  Close();
  if (!platform::FileExists(FileName)) return;
  {
    platform::File probe;
    if (!probe.Open(FileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting)) return;
    if (probe.Size() != 0) return;
  }
  if (TVldFileWriteGate* gate = File.GetWriteGate()) {
    int64_t count = 0;
    gate->BeforeChange(File, TVldFileChange::Delete, 0, count, nullptr);
  }
  platform::DeleteFile(FileName);
}

TVldCommitJournal::TReadResult TVldCommitJournal::Read(TVldJournalHeader& Found, std::vector<int32_t>& PageNos) {
  PageNos.clear();
  if (!File.GetOpened()) {
    if (!platform::FileExists(FileName)) return TReadResult::Missing;
    OpenExisting();
  }
  const int64_t size = File.GetSize();
  if (size == 0) return TReadResult::Missing;
  if (size < TVldJournalHeader::Size) return TReadResult::Damaged;
  uint8_t raw[TVldJournalHeader::Size];
  File.ReadBuffer(raw, sizeof raw, 0, err::JournalRead);
  if (!Found.Load(raw)) return TReadResult::Damaged;
  Header = Found;
  // Every count and length is checked before it places a read.
  if (Found.PageSize <= 40 || Found.RecordCount < 0 || Found.BasePosition < 0 || Found.OldFileLength < 0) {
    return TReadResult::Damaged;
  }
  if (Found.RecordCount > (size - TVldJournalHeader::Size) / RecordSize()) return TReadResult::Damaged;
  std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
  std::unordered_set<int32_t> seen;
  PageNos.reserve(static_cast<size_t>(Found.RecordCount));
  for (int32_t i = 0; i < Found.RecordCount; ++i) {
    File.ReadBuffer(record.data(), RecordSize(), RecordPosition(i), err::JournalRead);
    const int32_t pageNo = LoadInt32LE(record.data());
    if (pageNo < 0 || !seen.insert(pageNo).second) return TReadResult::Damaged;
    if (LoadUInt32LE(record.data() + 4 + Found.PageSize) != RecordChecksum(pageNo, record.data() + 4)) {
      return TReadResult::Damaged;
    }
    PageNos.push_back(pageNo);
  }
  return TReadResult::Whole;
}

bool TVldCommitJournal::ReadRecordImage(int32_t Index, uint8_t* Image) {
  if (Index < 0 || Index >= Header.RecordCount) return false;
  std::vector<uint8_t> record(static_cast<size_t>(RecordSize()));
  File.ReadBuffer(record.data(), RecordSize(), RecordPosition(Index), err::JournalRead);
  const int32_t pageNo = LoadInt32LE(record.data());
  if (LoadUInt32LE(record.data() + 4 + Header.PageSize) != RecordChecksum(pageNo, record.data() + 4)) return false;
  std::memcpy(Image, record.data() + 4, Header.PageSize);
  return true;
}

}  // namespace valdrin
