#include "brenmox/foundation/bmxlocks.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <unordered_map>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"

namespace brenmox {

// The redo log's results: 0, or the negated stream error code.
namespace redoresult {
constexpr int16_t CannotOpen = -1;   // missing, held by its writer, or not a redo log
constexpr int16_t CannotRead = -2;   // shorter than its header, or a read failed
constexpr int16_t CannotWrite = -3;  // cannot be created, written or cut
}  // namespace redoresult

// A file of a file system opened by name and read and written at positions.
// The lock file and redo log use this rather than TMrvFileSystemStream,
// which reopens a dropped handle by itself: these files need to know their
// one handle (DeleteWhileOpen, IsNamed).
class TBmxFileAccess {
public:
  explicit TBmxFileAccess(TMrvFileSystem& fileSystem) : Fs(fileSystem) {}
  ~TBmxFileAccess() { Close(); }
  TBmxFileAccess(const TBmxFileAccess&) = delete;
  TBmxFileAccess& operator=(const TBmxFileAccess&) = delete;

  TMrvFileSystem& FileSystem() { return Fs; }
  bool IsOpen() const { return Handle >= 0; }

  bool Open(const std::string& name, uint32_t mode) {
    Close();
    Handle = Fs.OpenFile(name, mode);
    return Handle >= 0;
  }
  bool Create(const std::string& name) {
    Close();
    Handle = Fs.CreateFile(name);
    return Handle >= 0;
  }
  void Close() {
    if (Handle >= 0) Fs.CloseFile(Handle);
    Handle = -1;
  }
  // Deletes the file while the handle, and its locks, stay until Close.
  bool DeleteWhileOpen() { return IsOpen() && Fs.DeleteOpenFile(Handle); }
  // 1 while the file still has the name it was opened with (see
  // TMrvFileSystem::IsOpenFileNamed).
  int32_t IsNamed() { return IsOpen() ? Fs.IsOpenFileNamed(Handle) : -1; }

  // True when every byte was transferred.
  bool ReadAt(int64_t position, void* buffer, int64_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      const int32_t part = int32_t(std::min<int64_t>(count, kChunk));
      if (!IsOpen() || Fs.FileRead(Handle, position, p, part) != part) return false;
      position += part;
      p += part;
      count -= part;
    }
    return true;
  }
  bool WriteAt(int64_t position, const void* buffer, int64_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
      const int32_t part = int32_t(std::min<int64_t>(count, kChunk));
      if (!IsOpen() || Fs.FileWrite(Handle, position, p, part) != part) return false;
      position += part;
      p += part;
      count -= part;
    }
    return true;
  }
  // The size, or -1.
  int64_t Size() {
    if (!IsOpen()) return -1;
    try {
      return Fs.GetFileSize(Handle);
    } catch (const platform::Exception&) {
      return -1;
    }
  }
  // Cuts the file to `size` (never grows it).
  bool Cut(int64_t size) {
    if (!IsOpen()) return false;
    try {
      Fs.SetFileSize(Handle, size);
    } catch (const platform::Exception&) {
      return false;
    }
    return Size() == size;
  }
  // Forces what was written, as the order says.
  bool Force(const TBmxFlushOrder& order) { return IsOpen() && order.Written(Fs, Handle); }
  bool Lock(int64_t start, int64_t length) {
    return IsOpen() && Fs.LockFile(Handle, start, start + length, true) == 1;
  }
  bool Unlock(int64_t start, int64_t length) {
    return IsOpen() && Fs.UnlockFile(Handle, start, start + length, true);
  }

private:
  static constexpr int64_t kChunk = int64_t{1} << 30;
  TMrvFileSystem& Fs;
  int32_t Handle = -1;
};

namespace {

// Write failures beyond those the platform names (ERROR_WRITE_FAULT,
// ERROR_IO_DEVICE).
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorIoDevice = 1117;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }

void EncodeHeader(const TBmxTableLockData& h, uint8_t* p) {
  PutU32(p + 0, h.Magic);
  PutU16(p + 4, h.Version);
  PutU32(p + 6, uint32_t(h.ChangeCount));
  PutU32(p + 10, uint32_t(h.ChangeCount >> 32));
  PutU16(p + 14, h.IndexCount);
  PutU16(p + 16, uint16_t(h.LockState));
  PutU16(p + 18, uint16_t(h.WaitingCount));
  PutU16(p + 20, uint16_t(h.UpgraderCount));
  PutU16(p + 22, h.SlotCount);
  PutU16(p + 24, uint16_t(h.SessionCount));
}

TBmxTableLockData DecodeHeader(const uint8_t* p) {
  TBmxTableLockData h;
  h.Magic = GetU32(p + 0);
  h.Version = GetU16(p + 4);
  h.ChangeCount = uint64_t(GetU32(p + 6)) | (uint64_t(GetU32(p + 10)) << 32);
  h.IndexCount = GetU16(p + 14);
  h.LockState = int16_t(GetU16(p + 16));
  h.WaitingCount = int16_t(GetU16(p + 18));
  h.UpgraderCount = int16_t(GetU16(p + 20));
  h.SlotCount = GetU16(p + 22);
  h.SessionCount = int16_t(GetU16(p + 24));
  return h;
}

constexpr int kSlotName = 8;
constexpr int kSlotHeld = 49;
constexpr int kSlotWaited = 50;
constexpr int kSlotRecord = 51;
constexpr int kSlotLiveness = 55;

void EncodeSlot(const TBmxSessionLockData& s, uint8_t* p) {
  std::memset(p, 0, TBmxLockFile::SlotDataSize);
  PutU32(p + 0, s.ConnectionId);
  PutU32(p + 4, s.SecondId);
  const size_t n = std::min<size_t>(s.ConnectionName.size(), TBmxLockFile::MaxNameLength);
  p[kSlotName] = uint8_t(n);
  std::memcpy(p + kSlotName + 1, s.ConnectionName.data(), n);
  p[kSlotHeld] = s.HeldLock;
  p[kSlotWaited] = s.WaitedLock;
  PutU32(p + kSlotRecord, uint32_t(s.LockedRecord));
}

bool SlotIsFree(const uint8_t* p) {
  return std::all_of(p, p + 8, [](uint8_t b) { return b == 0; });
}

// Whether a slot holds only values this system writes.
bool SlotFieldsValid(const uint8_t* p) {
  return p[kSlotName] <= TBmxLockFile::MaxNameLength && p[kSlotHeld] <= tltWrite &&
         p[kSlotWaited] <= tltWrite && GetI32(p + kSlotRecord) >= 0;
}

TBmxSessionLockData DecodeSlot(const uint8_t* p) {
  TBmxSessionLockData s;
  s.ConnectionId = GetU32(p + 0);
  s.SecondId = GetU32(p + 4);
  const size_t n = std::min<size_t>(p[kSlotName], TBmxLockFile::MaxNameLength);
  s.ConnectionName.assign(reinterpret_cast<const char*>(p + kSlotName + 1), n);
  s.HeldLock = TBmxTableLockType(std::min<uint8_t>(p[kSlotHeld], tltWrite));
  s.WaitedLock = TBmxTableLockType(std::min<uint8_t>(p[kSlotWaited], tltWrite));
  s.LockedRecord = GetI32(p + kSlotRecord);
  return s;
}

// Leaves the lock file at the end of a scope unless told it was left.
class EntryGuard {
public:
  explicit EntryGuard(TBmxLockFile& file) : File(file) { File.Enter(); }
  // Takes over an entry the caller has already made.
  struct AlreadyEntered {};
  EntryGuard(TBmxLockFile& file, AlreadyEntered) : File(file) {}
  ~EntryGuard() {
    if (Entered) File.Leave();
  }
  void Leave() {
    if (Entered) File.Leave();
    Entered = false;
  }
  void Enter() {
    File.Enter();
    Entered = true;
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;

private:
  TBmxLockFile& File;
  bool Entered = true;
};

const char* const kMixedLocks = "net file contains read and write locks";

// The first byte of a redo action while it is being appended.
constexpr uint8_t kAppending = 0xFF;
// The kind of the record that marks a log as part of a transaction over
// several tables: number 1, then the tag (8 bytes) and the name of the
// commit record.
constexpr uint8_t kCommitMark = 5;
constexpr int32_t kCommitMarkVersion = 1;
constexpr int32_t kMaxCommitRecordName = 4096;

}  // namespace

// ------------------------------------------------------------ TBmxLockFile

TBmxLockFile::TBmxLockFile(TMrvFileSystem& fileSystem) : FileSystem(fileSystem) {}

TBmxLockFile::~TBmxLockFile() {
  try {
    LogOut();
  } catch (...) {
    // Closing the handles released the liveness lock; the next session's
    // scan clears the slot.
  }
}

void TBmxLockFile::SetConnection(uint32_t connectionId, uint32_t secondId,
                                 std::string_view connectionName) {
  ConnectionId = connectionId;
  SecondId = secondId;
  ConnectionName.assign(connectionName.substr(0, MaxNameLength));
}

void TBmxLockFile::Fail(int16_t errorCode) const { BmxEngineError(errorCode, std::string_view(LockFileName)); }

void TBmxLockFile::Wait(uint32_t milliseconds) {
  uint32_t extra = 0;
  if (milliseconds / 4 > 0) {
    thread_local std::minstd_rand random(std::random_device{}());
    extra = uint32_t(random() % (milliseconds / 4));
  }
  platform::Sleep(milliseconds + extra);
}

bool TBmxLockFile::GetLoggedIn() const { return OwnSlot >= 0 && LockStream && LockStream->IsOpen(); }

void TBmxLockFile::OpenShared(TBmxFileAccess& file, const std::string& name, bool writeHeader) {
  const uint32_t start = platform::GetTickCount();
  int64_t refusedSince = -1;
  for (;;) {
    if (!FileSystem.FileExists(name)) {
      FileSystem.ForcePath(platform::ExtractFilePath(name));
      TBmxFileAccess creator(FileSystem);
      if (creator.Create(name)) {
        bool written = true;
        if (writeHeader) {
          // The creator holds the file without sharing until the header is
          // in, so no opener ever sees a lock file without one.
          TBmxTableLockData header;
          header.Magic = Magic;
          header.Version = Version;
          uint8_t bytes[HeaderSize];
          EncodeHeader(header, bytes);
          written = creator.WriteAt(0, bytes, HeaderSize);
        }
        creator.Close();
        if (!written) {
          FileSystem.DeleteFile(name);
          BmxEngineError(err::WriteError, std::string_view(name));
        }
      } else if (writeHeader) {
        // Another session creating it at the same moment is no failure, nor
        // is the last session out deleting the file this creation opened (2):
        // the next try finds the name free or taken again.
        const uint32_t error = FileSystem.GetLastError();
        if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_SHARING_VIOLATION &&
            error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS)
          BmxEngineError(err::WriteError, std::string_view(name));
      }
    }
    if (file.Open(name, fmOpenReadWrite | fmShareDenyNone)) return;
    // Nobody holds the file without sharing for longer than its creation
    // takes but a session that uses the table exclusively: an open refused
    // so for longer than that is refused as the table being locked.
    if (FileSystem.GetLastError() == platform::ERROR_SHARING_VIOLATION) {
      if (refusedSince < 0) refusedSince = int64_t(platform::GetTickCount());
      if (platform::TicksElapsed(uint32_t(refusedSince), platform::GetTickCount(), HeldExclusivelyAfter))
        BmxEngineError(err::TableLocked, std::string_view(name));
    } else {
      refusedSince = -1;
    }
    if (platform::TicksElapsed(start, platform::GetTickCount(), EnterTimeout))
      BmxEngineError(err::CannotOpenFile, std::string_view(name));
    Wait(WaitDelay);
  }
}

void TBmxLockFile::CloseFiles(bool deleteThem) {
  try {
    WritePendingMoves();
  } catch (const EBmxEngine&) {
    // The handles close in any case; the failure was this session's last.
  }
  if (MoveStream) {
    MoveStream->Close();
    if (deleteThem) FileSystem.DeleteFile(MoveFileName);
  }
  if (LockStream) {
    LockStream->Close();
    if (deleteThem) FileSystem.DeleteFile(LockFileName);
  }
  MoveStream.reset();
  LockStream.reset();
  OwnSlot = -1;
  HeldLock = tltNone;
  TakeBackOwed = false;
  EntryCount = 0;
  SlotImage = TBmxSessionLockData();
}

void TBmxLockFile::LogIn(std::string_view baseName, bool alternateSet) {
  if (LockStream) LogOut();
  LockFileName = platform::ChangeFileExt(baseName, alternateSet ? ".rnt" : ".net");
  MoveFileName = platform::ChangeFileExt(baseName, alternateSet ? ".rmv" : ".mov");
  LockStream = std::make_unique<TBmxFileAccess>(FileSystem);
  MoveStream = std::make_unique<TBmxFileAccess>(FileSystem);
  try {
    // The last session out deletes the file inside its entry; one opened
    // just before that is found nameless once the entry is had, and opened
    // again (created anew).
    const uint32_t start = platform::GetTickCount();
    for (;;) {
      OpenShared(*LockStream, LockFileName, true);
      if (EnterNamedFile()) break;
      LockStream->Close();
      if (platform::TicksElapsed(start, platform::GetTickCount(), EnterTimeout)) Fail(err::CannotOpenFile);
    }
    EntryGuard entry(*this, EntryGuard::AlreadyEntered{});
    CheckSessions();
    // A slot whose id words are zero is free only when nobody holds its
    // liveness byte: an owner whose connection id happens to be 0 keeps it.
    int32_t slot = -1;
    uint8_t raw[SlotDataSize];
    for (int32_t j = 0; j < Header.SlotCount && slot < 0; ++j) {
      ReadSlotBytes(j, raw);
      if (SlotIsFree(raw) && TryLockLiveness(j)) slot = j;
    }
    if (slot < 0) {
      if (Header.SlotCount == std::numeric_limits<uint16_t>::max()) Fail(err::LockingError);
      if (!TryLockLiveness(Header.SlotCount)) Fail(err::LockingError);
      slot = Header.SlotCount;
      ++Header.SlotCount;
    }
    // A crashed writer's slot the scan kept (the table is not open yet, so
    // its log could not be taken back) passes its write lock to the new
    // slot: the lock is never free while the log is there. The new slot is
    // written first, so that a crash in between leaves the lock held.
    const bool adopt = !KeptDeadWriters.empty() && OnHijack;
    try {
      SlotImage = TBmxSessionLockData();
      SlotImage.ConnectionId = ConnectionId;
      SlotImage.SecondId = SecondId;
      SlotImage.ConnectionName = ConnectionName;
      if (adopt) SlotImage.HeldLock = tltWrite;
      uint8_t bytes[SlotSize];
      EncodeSlot(SlotImage, bytes);
      bytes[kSlotLiveness] = 255;
      if (!LockStream->WriteAt(SlotOffset(slot), bytes, SlotSize)) Fail(err::WriteError);
      if (adopt) {
        for (const int32_t j : KeptDeadWriters) WriteSessionLockData(j, TBmxSessionLockData());
        KeptDeadWriters.clear();
        Header.LockState = -1;
        ++Header.ChangeCount;
      }
      ++Header.SessionCount;
      WriteTableLockData();
    } catch (...) {
      UnlockLiveness(slot);
      throw;
    }
    OwnSlot = slot;
    HeldLock = adopt ? tltWrite : tltNone;
    TakeBackOwed = adopt;
    LastSeenChangeCount = Header.ChangeCount;

    // Inside the entry, as the move file is deleted only inside it: the
    // file opened is the one every logged-in session shares.
    OpenShared(*MoveStream, MoveFileName, false);
    const int64_t size = MoveStream->Size();
    // Only moves recorded after the log-in are read; a torn last move of a
    // crashed session is not one.
    MoveReadPosition = size > 0 ? size - size % 8 : 0;
    MoveAppendPosition = -1;
    entry.Leave();
  } catch (...) {
    if (OwnSlot >= 0) {
      try {
        LogOut();
      } catch (...) {
      }
    }
    CloseFiles(false);
    throw;
  }
}

void TBmxLockFile::LogOut() {
  if (!LockStream) return;
  bool last = false;
  std::exception_ptr failure;
  if (OwnSlot >= 0 && LockStream->IsOpen() && TakeBackOwed) {
    // The slot stays as it is, holding the write lock: closing the file
    // gives its liveness byte up, and the next session to find it takes
    // the lock over as a crashed writer's.
    CloseFiles(false);
    return;
  }
  if (OwnSlot >= 0 && LockStream->IsOpen()) {
    try {
      EntryGuard entry(*this);
      const int32_t slot = OwnSlot;
      UnlockLiveness(slot);
      OwnSlot = -1;
      SlotImage = TBmxSessionLockData();
      WriteSessionLockData(slot, SlotImage);
      if (Header.SessionCount > 0) --Header.SessionCount;
      WriteTableLockData();
      CheckSessions();
      // A crashed writer's slot that still holds the write lock keeps the
      // file: its redo log waits for the next session to take it back.
      last = Header.SessionCount < 1 && KeptDeadWriters.empty();
      // The files go while the entry is still held: a session that opened
      // the lock file meanwhile either keeps it from being deleted (it has
      // it open) or finds it nameless once it enters, and starts again.
      if (last) last = !DeleteFilesInside();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  CloseFiles(last);
  if (failure) std::rethrow_exception(failure);
}

bool TBmxLockFile::DeleteFilesInside() {
  // The move file first: a lock file left without one gets a new one at
  // the next log-in, while a move file left alone is never read from before
  // its end.
  if (MoveStream->IsOpen() && !MoveStream->DeleteWhileOpen() &&
      FileSystem.GetLastError() == platform::ERROR_NOT_SUPPORTED)
    return false;
  // Refused while someone else has it open: that session logs in to it.
  return LockStream->DeleteWhileOpen() || FileSystem.GetLastError() != platform::ERROR_NOT_SUPPORTED;
}

bool TBmxLockFile::EnterNamedFile() {
  const uint32_t start = platform::GetTickCount();
  while (!LockStream->Lock(0, 4)) {
    if (platform::TicksElapsed(start, platform::GetTickCount(), EnterTimeout)) Fail(err::LockingError);
    Wait(WaitDelay);
  }
  if (LockStream->IsNamed() != 1) {
    LockStream->Unlock(0, 4);
    return false;
  }
  EnterLocked();
  return true;
}

void TBmxLockFile::Enter() {
  if (!LockStream || !LockStream->IsOpen()) Fail(err::CannotOpenFile);
  // Whatever this entry changes (the write lock given back above all),
  // the moves made under the lock are in the file before it.
  WritePendingMoves();
  if (EntryCount > 0) {
    ++EntryCount;
    return;
  }
  const uint32_t start = platform::GetTickCount();
  while (!LockStream->Lock(0, 4)) {
    if (platform::TicksElapsed(start, platform::GetTickCount(), EnterTimeout)) Fail(err::LockingError);
    Wait(WaitDelay);
  }
  EnterLocked();
}

void TBmxLockFile::EnterLocked() {
  try {
    // Only an opener that has no slot yet may find the file unwritten; a
    // logged-in session's file can never have lost its header.
    if (OwnSlot < 0) InitialiseUnwrittenFile();
    ReadTableLockData();
    if (OwnSlot >= 0) {
      uint8_t raw[SlotDataSize];
      ReadSlotBytes(OwnSlot, raw);
      // Our own slot must still be ours; anything else means the file was
      // overwritten under us.
      if (!SlotFieldsValid(raw) || GetU32(raw) != ConnectionId || GetU32(raw + 4) != SecondId) Fail(err::IncompatibleLockFile);
      SlotImage = DecodeSlot(raw);
    }
  } catch (...) {
    LockStream->Unlock(0, 4);
    throw;
  }
  EntryCount = 1;
  if (!HeaderCountersPlausible()) {
    // Counters out of their range are rebuilt from the live slots rather
    // than believed.
    try {
      CheckSessions();
    } catch (...) {
      Leave();
      throw;
    }
  }
}

void TBmxLockFile::Leave() {
  --EntryCount;
  if (EntryCount == 0 && LockStream) LockStream->Unlock(0, 4);
  if (EntryCount < 0) EntryCount = 0;
}

bool TBmxLockFile::HeaderCountersPlausible() const {
  const int32_t slots = Header.SlotCount;
  if (Header.LockState < -1 || Header.LockState > slots) return false;
  if (Header.WaitingCount < 0 || Header.WaitingCount > slots) return false;
  if (Header.UpgraderCount < 0 || Header.UpgraderCount > Header.WaitingCount) return false;
  if (Header.SessionCount < 0 || Header.SessionCount > slots) return false;
  const int64_t size = LockStream->Size();
  return size >= SlotOffset(slots);
}

bool TBmxLockFile::InitialiseUnwrittenFile() {
  const int64_t size = LockStream->Size();
  if (size < 0) return false;
  uint8_t bytes[HeaderSize] = {};
  if (!LockStream->ReadAt(0, bytes, std::min<int64_t>(size, HeaderSize))) return false;
  // A creator killed during its header write leaves fewer bytes than a
  // header, or (where the system extends the file first) zeros in their
  // place. The magic and version bytes present are then this version's or
  // zero; a file with anything else there (another version, not a lock
  // file) keeps being refused. A whole header without its magic counts as
  // unwritten only when all of it is zero.
  TBmxTableLockData fresh;
  fresh.Magic = Magic;
  fresh.Version = Version;
  uint8_t expected[HeaderSize];
  EncodeHeader(fresh, expected);
  constexpr int32_t kIdentity = 6;
  for (int32_t i = 0; i < kIdentity; ++i)
    if (bytes[i] != 0 && bytes[i] != expected[i]) return false;
  if (size >= HeaderSize) {
    if (std::memcmp(bytes, expected, kIdentity) == 0) return false;
    if (std::any_of(bytes + kIdentity, bytes + HeaderSize, [](uint8_t b) { return b != 0; })) return false;
  }
  // A live session holds its liveness byte, a live creator holds the file
  // without sharing (so it is not open here at all), and the entry is ours:
  // when nobody holds anything beyond the entry, nobody uses the file.
  constexpr int64_t kLockLimit = platform::kShareSentinelBase;
  if (!LockStream->Lock(4, kLockLimit - 4)) return false;
  LockStream->Unlock(4, kLockLimit - 4);
  // Cut first: a crash in between leaves a file this test accepts again.
  if (size > HeaderSize && !LockStream->Cut(HeaderSize)) Fail(err::WriteError);
  if (!LockStream->WriteAt(0, expected, HeaderSize)) Fail(err::WriteError);
  return true;
}

void TBmxLockFile::ReadTableLockData() {
  uint8_t bytes[HeaderSize];
  if (!LockStream->ReadAt(0, bytes, HeaderSize)) {
    const int64_t size = LockStream->Size();
    Fail(size >= 0 && size < HeaderSize ? 185 : 2);
  }
  const TBmxTableLockData header = DecodeHeader(bytes);
  if (header.Magic != Magic || header.Version != Version) Fail(err::IncompatibleLockFile);
  Header = header;
}

void TBmxLockFile::WriteTableLockData() {
  uint8_t bytes[HeaderSize];
  EncodeHeader(Header, bytes);
  if (!LockStream->WriteAt(0, bytes, HeaderSize)) Fail(err::WriteError);
}

void TBmxLockFile::ReadSlotBytes(int32_t slot, uint8_t* bytes) {
  if (!LockStream->ReadAt(SlotOffset(slot), bytes, SlotDataSize)) Fail(err::ReadError);
}

void TBmxLockFile::WriteSessionLockData(int32_t slot, const TBmxSessionLockData& data) {
  uint8_t bytes[SlotDataSize];
  EncodeSlot(data, bytes);
  if (!LockStream->WriteAt(SlotOffset(slot), bytes, SlotDataSize)) Fail(err::WriteError);
}

bool TBmxLockFile::TryLockLiveness(int32_t slot) { return LockStream->Lock(SlotOffset(slot) + kSlotLiveness, 1); }

void TBmxLockFile::UnlockLiveness(int32_t slot) { LockStream->Unlock(SlotOffset(slot) + kSlotLiveness, 1); }

bool TBmxLockFile::IsSlotAlive(int32_t slot) {
  // Locks are advisory here, so the byte is tested by taking it. Anything
  // but a granted lock counts as alive: a slot is never cleared on doubt.
  if (!TryLockLiveness(slot)) return true;
  UnlockLiveness(slot);
  return false;
}

bool TBmxLockFile::CheckSessions() {
  EntryGuard entry(*this);
  HijackRan = false;
  const int64_t fileSize = LockStream->Size();
  if (fileSize < 0) Fail(err::ReadError);
  bool cleared = false;
  bool headerChanged = false;
  int32_t live = 0, waiting = 0, upgraders = 0, readers = 0;
  bool writer = false;
  KeptDeadWriters.clear();
  std::vector<int32_t> deadWriters, deadReaders;
  uint8_t raw[SlotDataSize];
  for (int32_t j = 0; j < Header.SlotCount; ++j) {
    if (SlotOffset(j + 1) > fileSize) {
      Header.SlotCount = uint16_t(std::max<int64_t>(0, (fileSize - HeaderSize) / SlotSize));
      if (!LockStream->Cut(SlotOffset(Header.SlotCount))) Fail(err::WriteError);
      headerChanged = true;
      break;
    }
    ReadSlotBytes(j, raw);
    const bool free = SlotIsFree(raw);
    if (j != OwnSlot && !IsSlotAlive(j)) {
      if (std::any_of(raw, raw + SlotDataSize, [](uint8_t b) { return b != 0; })) {
        // A session that died holding a lock may have left its redo log: a
        // writer's, or a dirty-read transaction's, which keeps its log with
        // a read lock once its write lock went back. Its lock is decided on
        // below, once every slot is known.
        if (SlotFieldsValid(raw)) {
          const TBmxTableLockType held = DecodeSlot(raw).HeldLock;
          if (held == tltWrite) {
            deadWriters.push_back(j);
            continue;
          }
          if (held == tltRead) {
            deadReaders.push_back(j);
            continue;
          }
        }
        WriteSessionLockData(j, TBmxSessionLockData());
        // A crashed session's locks vanish with its slot.
        if (!free) cleared = true;
      }
      continue;
    }
    // A live slot counts even when its id words are zero: liveness is
    // decided by the locked byte, not by the ids.
    if (!SlotFieldsValid(raw)) Fail(err::IncompatibleLockFile);
    const TBmxSessionLockData slot = DecodeSlot(raw);
    ++live;
    if (slot.WaitedLock != tltNone) ++waiting;
    if (slot.HeldLock == tltRead) {
      if (writer) BmxEngineError(err::UnknownNetworkError, std::string_view(kMixedLocks));
      ++readers;
      if (slot.WaitedLock == tltWrite) ++upgraders;
    } else if (slot.HeldLock == tltWrite) {
      if (writer || readers > 0) BmxEngineError(err::UnknownNetworkError, std::string_view(kMixedLocks));
      writer = true;
    }
  }
  if (!deadWriters.empty() || !deadReaders.empty()) {
    // The crashed session's lock goes only once its redo log is taken back:
    // given back before, another session could read its uncommitted rows,
    // or write over them and have its own write undone by the take-back.
    // A live writer here took the lock over at its log-in and owes the
    // take-back itself; without a callback nobody here takes logs back.
    bool release = writer || !OnHijack;
    if (!release) {
      HijackRan = true;
      release = OnHijack();
    }
    std::vector<int32_t> dead = deadWriters;
    dead.insert(dead.end(), deadReaders.begin(), deadReaders.end());
    if (release) {
      // Clearing the lock is the release the crashed session never made:
      // sessions with cached pages reread what it wrote.
      for (const int32_t j : dead) WriteSessionLockData(j, TBmxSessionLockData());
      ++Header.ChangeCount;
      headerChanged = true;
      cleared = true;
    } else if (!deadWriters.empty() || readers == 0) {
      // With no live reader the crashed readers' slots are marked as
      // holding the write lock: nobody reads what their log takes back,
      // and the next session to sign in takes the lock over.
      for (const int32_t j : deadReaders) {
        ReadSlotBytes(j, raw);
        TBmxSessionLockData data = DecodeSlot(raw);
        data.HeldLock = tltWrite;
        WriteSessionLockData(j, data);
      }
      KeptDeadWriters = dead;
      writer = true;
      readers = 0;
    } else {
      // Live readers already read beside them: the slots keep their read
      // locks, so that no writer is let in before the log is back.
      readers += int32_t(deadReaders.size());
    }
  }
  const int32_t state = writer ? -1 : readers;
  if (headerChanged || state != Header.LockState || waiting != Header.WaitingCount ||
      upgraders != Header.UpgraderCount || live != Header.SessionCount) {
    Header.LockState = int16_t(state);
    Header.WaitingCount = int16_t(waiting);
    Header.UpgraderCount = int16_t(upgraders);
    Header.SessionCount = int16_t(live);
    WriteTableLockData();
  }
  // While a live session holds the write lock its redo log is in use: the
  // crashed session was not its writer, and undoing the log now would take
  // back the changes of a session that is still running.
  if (cleared && state != -1 && OnHijack && !HijackRan) {
    HijackRan = true;
    OnHijack();
  }
  return cleared;
}

bool TBmxLockFile::TakeOver() {
  EntryGuard entry(*this);
  CheckSessions();
  if (HijackRan) return true;
  if (Header.LockState == -1 || !OnHijack) return false;
  HijackRan = true;
  OnHijack();
  return true;
}

bool TBmxLockFile::PutReadLock() {
  if (Header.LockState == -1) return false;
  SlotImage.HeldLock = tltRead;
  ++Header.LockState;
  return true;
}

bool TBmxLockFile::PutWriteLock() {
  if (Header.LockState != 0) return false;
  MoveAppendPosition = -1;
  SlotImage.HeldLock = tltWrite;
  Header.LockState = -1;
  return true;
}

bool TBmxLockFile::UpgradeLock() {
  if (Header.LockState != 1) return false;
  MoveAppendPosition = -1;
  SlotImage.HeldLock = tltWrite;
  Header.LockState = -1;
  return true;
}

void TBmxLockFile::RemoveReadLock() {
  SlotImage.HeldLock = tltNone;
  if (Header.LockState > 0) --Header.LockState;
}

void TBmxLockFile::RemoveWriteLock() {
  SlotImage.HeldLock = tltNone;
  MoveAppendPosition = -1;
  TakeBackOwed = false;
  Header.LockState = 0;
  ++Header.ChangeCount;
  LastSeenChangeCount = Header.ChangeCount;
}

bool TBmxLockFile::GrantTableLock(TBmxTableLockType held, TBmxTableLockType wanted) {
  // Asking again for the lock one holds is granted as it stands; counting
  // it twice would leave a reader in the state that nobody removes.
  if (wanted == held && wanted != tltNone && SlotImage.HeldLock == held) return true;
  if (wanted == tltRead) return PutReadLock();
  if (wanted == tltWrite && held == tltNone) return PutWriteLock();
  if (wanted == tltWrite && held == tltRead) return UpgradeLock();
  return false;
}

bool TBmxLockFile::LockTable(TBmxTableLockType held, TBmxTableLockType wanted, bool doNotWait,
                             uint32_t waitMilliseconds) {
  EntryGuard entry(*this);
  bool granted = GrantTableLock(held, wanted);
  if (granted) {
    WriteOwnSlot();
    WriteTableLockData();
  } else if (!doNotWait && waitMilliseconds == 0) {
    // Nobody is kept waiting for a pause that never comes: no mark, only
    // the lock a dead session still held is taken back.
    if (CheckSessions() && GrantTableLock(held, wanted)) {
      granted = true;
      WriteOwnSlot();
      WriteTableLockData();
    }
  } else if (!doNotWait) {
    // The mark goes whatever ends the wait, an error raised by Enter included.
    struct TMarkGuard {
      TBmxLockFile& File;
      ~TMarkGuard() { File.UnmarkWaiting(); }
    } mark{*this};
    MarkWaiting();
    const bool upgrader = held == tltRead && wanted == tltWrite;
    SlotImage.WaitedLock = wanted;
    WriteOwnSlot();
    ++Header.WaitingCount;
    if (upgrader) ++Header.UpgraderCount;
    WriteTableLockData();
    // The wait is measured, not counted in pauses: a pause that takes
    // longer on a busy machine does not lengthen it.
    const uint32_t start = platform::GetTickCount();
    while (!granted && !platform::TicksElapsed(start, platform::GetTickCount(), waitMilliseconds)) {
      entry.Leave();
      Wait(WaitDelay);
      // Another session's test of the range may have kept the mark out.
      MarkWaiting();
      entry.Enter();
      granted = GrantTableLock(held, wanted);
    }
    if (!granted && CheckSessions()) granted = GrantTableLock(held, wanted);
    SlotImage.WaitedLock = tltNone;
    WriteOwnSlot();
    if (upgrader && Header.UpgraderCount > 0) --Header.UpgraderCount;
    if (Header.WaitingCount > 0) --Header.WaitingCount;
    WriteTableLockData();
  }
  if (granted) HeldLock = wanted;
  return granted;
}

void TBmxLockFile::PerformUnlock(TBmxTableLockType held, TBmxTableLockType keep) {
  if (held == tltRead) RemoveReadLock();
  else if (held == tltWrite) RemoveWriteLock();
  HeldLock = tltNone;
  if (keep == tltRead && PutReadLock()) HeldLock = tltRead;
  WriteOwnSlot();
  WriteTableLockData();
}

bool TBmxLockFile::UnlockTable(TBmxTableLockType held, TBmxTableLockType keep) {
  EntryGuard entry(*this);
  PerformUnlock(held, keep);
  return true;
}

bool TBmxLockFile::UnlockTableIfRequired(TBmxTableLockType held, TBmxTableLockType keep) {
  EntryGuard entry(*this);
  if (Header.WaitingCount + Header.UpgraderCount < 1) return false;
  PerformUnlock(held, keep);
  return true;
}

bool TBmxLockFile::MarkWaiting() {
  if (!WaitMarked && OwnSlot >= 0 && LockStream) WaitMarked = LockStream->Lock(WaitMarkOffset + OwnSlot, 1);
  return WaitMarked;
}

void TBmxLockFile::UnmarkWaiting() {
  if (WaitMarked && LockStream) LockStream->Unlock(WaitMarkOffset + OwnSlot, 1);
  WaitMarked = false;
}

bool TBmxLockFile::HasWaiters() {
  if (!LockStream || !LockStream->IsOpen()) return false;
  // An exclusive lock of the range is refused while any byte of it is held
  // by another handle. Two sessions testing at the same instant each see
  // the other's test as a waiter: one needless pause, never a missed one.
  // A session marked itself (a record-lock edit waiting for the table) is no
  // waiter of its own and keeps its mark: the bytes on either side of its
  // own are tested, since the lock and unlock of the whole range would
  // take its own byte with them.
  const auto othersHold = [&](int64_t from, int64_t to) {
    if (from >= to) return false;
    if (!LockStream->Lock(from, to - from)) return true;
    LockStream->Unlock(from, to - from);
    return false;
  };
  const int64_t end = WaitMarkOffset + WaitMarkLength;
  if (!WaitMarked) return othersHold(WaitMarkOffset, end);
  const int64_t own = WaitMarkOffset + OwnSlot;
  return othersHold(WaitMarkOffset, own) || othersHold(own + 1, end);
}

bool TBmxLockFile::LockExclusive() {
  Enter();
  bool granted = false;
  try {
    CheckSessions();
    granted = Header.SessionCount == 1;
  } catch (const EBmxEngine&) {
    granted = false;
  } catch (...) {
    Leave();
    throw;
  }
  if (!granted) Leave();
  return granted;
}

void TBmxLockFile::UnlockExclusive() { Leave(); }

bool TBmxLockFile::GrantRecordLock(int32_t recordNo) {
  uint8_t raw[SlotDataSize];
  for (int32_t j = 0; j < Header.SlotCount; ++j) {
    if (j == OwnSlot) continue;
    ReadSlotBytes(j, raw);
    if (GetI32(raw + kSlotRecord) == recordNo) return false;
  }
  SlotImage.LockedRecord = recordNo;
  WriteOwnSlot();
  return true;
}

bool TBmxLockFile::LockRecord(int32_t recordNo) {
  EntryGuard entry(*this);
  bool granted = GrantRecordLock(recordNo);
  if (!granted) {
    entry.Leave();
    Wait(WaitDelay);
    entry.Enter();
    granted = GrantRecordLock(recordNo);
    if (!granted && CheckSessions()) granted = GrantRecordLock(recordNo);
  }
  return granted;
}

void TBmxLockFile::UnlockRecord(int32_t /*recordNo*/) {
  EntryGuard entry(*this);
  SlotImage.LockedRecord = 0;
  WriteOwnSlot();
}

void TBmxLockFile::SwitchRecordLock(int32_t oldRecordNo, int32_t newRecordNo) {
  EntryGuard entry(*this);
  uint8_t raw[SlotDataSize];
  for (int32_t j = 0; j < Header.SlotCount; ++j) {
    if (j == OwnSlot) {
      if (SlotImage.LockedRecord == oldRecordNo) {
        SlotImage.LockedRecord = newRecordNo;
        WriteOwnSlot();
      }
      continue;
    }
    ReadSlotBytes(j, raw);
    if (GetI32(raw + kSlotRecord) != oldRecordNo) continue;
    // Only the record field is rewritten: the rest of another session's
    // slot is none of our business.
    uint8_t number[4];
    PutU32(number, uint32_t(newRecordNo));
    if (!LockStream->WriteAt(SlotOffset(j) + kSlotRecord, number, 4)) Fail(err::WriteError);
  }
}

bool TBmxLockFile::CheckUpdate() {
  EntryGuard entry(*this);
  return Header.ChangeCount > LastSeenChangeCount;
}

int32_t TBmxLockFile::ReadLockWaiters() {
  EntryGuard entry(*this);
  return Header.WaitingCount;
}

void TBmxLockFile::WriteIndexCount(int32_t count) {
  EntryGuard entry(*this);
  Header.IndexCount = uint16_t(count);
  WriteTableLockData();
}

void TBmxLockFile::GetLockInfo(TBmxTableUsage& usage) {
  EntryGuard entry(*this);
  usage = TBmxTableUsage();
  usage.SlotCount = Header.SlotCount;
  usage.SessionCount = Header.SessionCount;
  usage.TableLockState = Header.LockState;
  usage.WaitingCount = Header.WaitingCount;
  usage.UpgraderCount = Header.UpgraderCount;
  usage.ChangeCount = uint32_t(Header.ChangeCount);
  uint8_t raw[SlotDataSize];
  for (int32_t j = 0; j < Header.SlotCount; ++j) {
    ReadSlotBytes(j, raw);
    const TBmxSessionLockData slot = DecodeSlot(raw);
    TBmxSessionUsage session;
    session.ConnectionName = slot.ConnectionName;
    session.ConnectionId = slot.ConnectionId;
    session.InUse = !SlotIsFree(raw);
    session.TableLock = slot.HeldLock == tltRead ? 1 : slot.HeldLock == tltWrite ? -1 : 0;
    session.LockedRecord = slot.LockedRecord;
    usage.Sessions.push_back(std::move(session));
  }
}

void TBmxLockFile::WritePendingMoves() {
  if (PendingMoves.empty()) return;
  const bool written = MoveStream && MoveStream->IsOpen() &&
                       MoveStream->WriteAt(PendingMovesAt, PendingMoves.data(), int64_t(PendingMoves.size()));
  PendingMoves.clear();
  if (!written) {
    MoveAppendPosition = -1;
    BmxEngineError(err::WriteError, std::string_view(MoveFileName));
  }
}

void TBmxLockFile::AddRecordMove(int32_t formerRecordNo, int32_t deletedRecordNo) {
  if (!MoveStream || !MoveStream->IsOpen()) BmxEngineError(err::WriteError, std::string_view(MoveFileName));
  const bool writing = SlotImage.HeldLock == tltWrite;
  int64_t position = writing ? MoveAppendPosition : -1;
  MoveAppendPosition = -1;
  if (position < 0) {
    WritePendingMoves();
    const int64_t size = MoveStream->Size();
    if (size < 0) BmxEngineError(err::WriteError, std::string_view(MoveFileName));
    // A torn move left by a crash is overwritten, so that every move starts
    // at a multiple of 8 and readers stay in step.
    position = size - size % 8;
  }
  uint8_t bytes[8];
  PutU32(bytes, uint32_t(deletedRecordNo));
  PutU32(bytes + 4, uint32_t(formerRecordNo));
  MoveReadPosition = position + 8;
  if (writing) {
    constexpr std::size_t kPendingMovesBytes = 64 * 1024;
    if (PendingMoves.empty()) PendingMovesAt = position;
    PendingMoves.insert(PendingMoves.end(), bytes, bytes + 8);
    MoveAppendPosition = position + 8;
    if (PendingMoves.size() >= kPendingMovesBytes) WritePendingMoves();
    return;
  }
  if (!MoveStream->WriteAt(position, bytes, 8)) BmxEngineError(err::WriteError, std::string_view(MoveFileName));
}

bool TBmxLockFile::ReadRecordMove(int32_t& formerRecordNo, int32_t& deletedRecordNo) {
  if (!MoveStream || !MoveStream->IsOpen()) return false;
  WritePendingMoves();
  const int64_t size = MoveStream->Size();
  if (size < 0) BmxEngineError(err::ReadError, std::string_view(MoveFileName));
  if (MoveReadPosition + 8 > size) return false;
  uint8_t bytes[8];
  if (!MoveStream->ReadAt(MoveReadPosition, bytes, 8)) BmxEngineError(err::ReadError, std::string_view(MoveFileName));
  MoveReadPosition += 8;
  deletedRecordNo = GetI32(bytes);
  formerRecordNo = GetI32(bytes + 4);
  // Record numbers count from 1; a move naming anything else is damage and
  // is reported once, not replayed.
  if (deletedRecordNo < 1 || formerRecordNo < 1) BmxEngineError(err::ReadError, std::string_view(MoveFileName));
  return true;
}

// ------------------------------------------------------------- TBmxRedoLog

struct TBmxRedoLog::TRecordInfo {
  int64_t Start = 0;
  int32_t Length = 0;  // kind, number and payload
  TBmxTableActionKind Kind = takInsert;
  int32_t Number = 0;
};

TBmxRedoLog::TBmxRedoLog(TMrvFileSystem& fileSystem, std::string_view baseName, bool alternateSet,
                         int32_t recordSize)
    : Stream(std::make_unique<TBmxFileAccess>(fileSystem)),
      FileName(platform::ChangeFileExt(baseName, alternateSet ? ".rtr" : ".tra")),
      RecordSize(std::max(recordSize, 0)),
      Image(size_t(RecordSize)) {}

TBmxRedoLog::~TBmxRedoLog() { Close(); }

bool TBmxRedoLog::IsOpen() const { return Stream->IsOpen(); }

void TBmxRedoLog::Close() { Stream->Close(); }

bool TBmxRedoLog::Erase() {
  Close();
  const TBmxFlushOrder order = TBmxFlushOrder::Secure(SecureFlush);
  if (Stream->FileSystem().DeleteFile(FileName)) return order.NameChanged(Stream->FileSystem(), FileName);
  // A deletion refused as a failed write (a container whose commit failed
  // when a file closed reports it here) fails the commit: the log stays for
  // the rollback, for the pages it guards may not have reached the file.
  const uint32_t refused = Stream->FileSystem().GetLastError();
  if (refused == platform::ERROR_DISK_FULL || refused == platform::ERROR_GEN_FAILURE || refused == kErrorWriteFault ||
      refused == kErrorIoDevice)
    return false;
  // A log that cannot be deleted otherwise (another holds it) is cut to its
  // header: a take-over finds it empty and takes nothing back.
  // Its directory is forced as a deletion's would be: the table's flush
  // journal beside it may have been deleted without a force of its own.
  const bool emptied = Stream->Open(FileName, fmOpenReadWrite | fmShareExclusive) && Stream->Cut(HeaderSize) &&
                       Stream->Force(order) && order.NameChanged(Stream->FileSystem(), FileName);
  Close();
  Position = HeaderSize;
  return emptied;
}

int16_t TBmxRedoLog::NewFile() {
  Close();
  if (!Stream->Create(FileName)) {
    // A file system that refuses to create over an existing name: empty
    // the file instead, as long as nobody else has it.
    if (!Stream->Open(FileName, fmOpenReadWrite | fmShareExclusive) || !Stream->Cut(0)) {
      Close();
      return redoresult::CannotWrite;
    }
  }
  CommitTag = 0;
  CommitRecordName.clear();
  uint8_t header[HeaderSize] = {};
  PutU32(header, Magic);
  if (!Stream->WriteAt(0, header, HeaderSize)) {
    // A header written in part would make the file look like a log that
    // cannot be read, which is never taken for empty.
    if (!Stream->Cut(0)) {
      Close();
      Stream->FileSystem().DeleteFile(FileName);
    }
    Close();
    return redoresult::CannotWrite;
  }
  // The log guards nothing until its table's flush writes pages, and that
  // flush's journal guards them until the log is forced (ForceAppends):
  // a log that never reached the disk logs nothing and can stay.
  BytesUnforced = NameUnforced = SecureFlush;
  Position = HeaderSize;
  return 0;
}

bool TBmxRedoLog::ForceAppends(bool nameForced) {
  if (nameForced) NameUnforced = false;
  if (!BytesUnforced && !NameUnforced) return true;
  const TBmxFlushOrder order = TBmxFlushOrder::Secure(SecureFlush);
  if (BytesUnforced && !Stream->Force(order)) return false;
  BytesUnforced = false;
  if (NameUnforced && !order.NameChanged(Stream->FileSystem(), FileName)) return false;
  NameUnforced = false;
  return true;
}

int16_t TBmxRedoLog::Open() {
  Close();
  Blobs.clear();
  HeaderMissing = false;
  if (!Stream->Open(FileName, fmOpenReadWrite | fmShareExclusive)) return redoresult::CannotOpen;
  uint8_t header[HeaderSize];
  if (!Stream->ReadAt(0, header, HeaderSize)) {
    const int64_t size = Stream->Size();
    HeaderMissing = size >= 0 && size < HeaderSize;
    Close();
    return redoresult::CannotRead;
  }
  // The zero word stops the backward walk; a log without it is not ours.
  // A header of zeros is one that never reached the disk before a power
  // loss: the log is its dead writer's all the same, and is walked back
  // like any other, rather than keep its table locked for good.
  const uint32_t magic = GetU32(header);
  if ((magic != Magic && magic != 0) || GetU32(header + 4) != 0) {
    Close();
    return redoresult::CannotOpen;
  }
  const int64_t size = Stream->Size();
  if (size < HeaderSize) {
    Close();
    return redoresult::CannotRead;
  }
  ReadFailed = false;
  const int64_t end = FindValidEnd(size);
  if (ReadFailed) {
    Close();
    return redoresult::CannotRead;
  }
  if (end < size && !Stream->Cut(end)) {
    Close();
    return redoresult::CannotWrite;
  }
  Position = end;
  CommitTag = 0;
  CommitRecordName.clear();
  TRecordInfo last;
  if (end > HeaderSize && RecordEndingAt(end, last) && last.Kind == kCommitMark) {
    std::vector<uint8_t> payload(size_t(last.Length - 5));
    if (!Stream->ReadAt(last.Start + 5, payload.data(), int64_t(payload.size()))) {
      Close();
      return redoresult::CannotRead;
    }
    CommitTag = uint64_t(GetU32(payload.data())) | uint64_t(GetU32(payload.data() + 4)) << 32;
    CommitRecordName.assign(payload.begin() + 8, payload.end());
  }
  return 0;
}

int32_t TBmxRedoLog::ReadCommitTag(TMrvFileSystem& fileSystem, const std::string& name, uint64_t& tag) {
  tag = 0;
  if (!fileSystem.FileExists(name)) return 0;
  TBmxFileAccess file(fileSystem);
  if (!file.Open(name, fmOpenRead | fmShareDenyWrite)) return fileSystem.FileExists(name) ? -1 : 0;
  const int64_t size = file.Size();
  if (size < 0) return -1;
  // Only the last record is looked at: a mark is always a log's last.
  uint8_t word[4];
  if (size < HeaderSize + 5 + 8 + 1 + 4) return 0;
  if (!file.ReadAt(size - 4, word, 4)) return -1;
  const int32_t length = GetI32(word);
  if (length < 5 + 8 + 1 || length > 5 + 8 + kMaxCommitRecordName || size - 4 - length < HeaderSize) return 0;
  uint8_t head[5 + 8];
  if (!file.ReadAt(size - 4 - length, head, sizeof head)) return -1;
  if (head[0] != kCommitMark || GetI32(head + 1) != kCommitMarkVersion) return 0;
  tag = uint64_t(GetU32(head + 5)) | uint64_t(GetU32(head + 9)) << 32;
  return 0;
}

bool TBmxRedoLog::RecordEndingAt(int64_t end, TRecordInfo& info) {
  constexpr int64_t kSmallest = 1 + 4 + 4;
  if (end < HeaderSize + kSmallest) return false;
  uint8_t word[4];
  if (!Stream->ReadAt(end - 4, word, 4)) {
    ReadFailed = true;
    return false;
  }
  const int32_t length = GetI32(word);
  if (length < 5) return false;
  const int64_t start = end - 4 - length;
  if (start < HeaderSize) return false;
  uint8_t head[5];
  if (!Stream->ReadAt(start, head, 5)) {
    ReadFailed = true;
    return false;
  }
  const int32_t number = GetI32(head + 1);
  switch (head[0]) {
    case takInsert:
      if (length != 5 || number < 1) return false;
      break;
    case takUpdate:
    case takDelete:
      if (int64_t(length) != 5 + int64_t(RecordSize) || number < 1) return false;
      break;
    case takBlob:
      if (number < 1 || number > MaxColumnNo) return false;
      break;
    case takWideMemo:
      if (number < 1 || number > MaxColumnNo || (length - 5) % 2 != 0) return false;
      break;
    case kCommitMark:
      if (number != kCommitMarkVersion || length < 5 + 8 + 1 || length > 5 + 8 + kMaxCommitRecordName) return false;
      break;
    default:
      return false;
  }
  info.Start = start;
  info.Length = length;
  info.Kind = TBmxTableActionKind(head[0]);
  info.Number = number;
  return true;
}

int64_t TBmxRedoLog::FindValidEnd(int64_t size) {
  // A position is good when walking back from it over checked records lands
  // exactly on the header. Every appended record ends at a good position;
  // a record torn by a crash does not, unless its own bytes happened to
  // spell a whole chain back to a good position. The end is the last good
  // position, and each position is walked from at most once.
  std::unordered_map<int64_t, bool> known{{HeaderSize, true}};
  auto good = [&](int64_t end) {
    std::vector<int64_t> path;
    bool result = false;
    for (;;) {
      const auto it = known.find(end);
      if (it != known.end()) {
        result = it->second;
        break;
      }
      path.push_back(end);
      TRecordInfo info;
      if (!RecordEndingAt(end, info)) break;
      end = info.Start;
    }
    for (const int64_t p : path) known[p] = result;
    return result;
  };
  if (good(size)) return size;

  // Scan back for the last good position, reading the tail in blocks so
  // that each candidate's length word costs no file access of its own.
  constexpr int64_t kBlock = 65536;
  std::vector<uint8_t> block;
  int64_t blockStart = 0;
  for (int64_t end = size - 1; end > HeaderSize; --end) {
    if (block.empty() || end - 4 < blockStart) {
      blockStart = std::max<int64_t>(0, end - kBlock);
      block.assign(size_t(end - blockStart), 0);
      if (!Stream->ReadAt(blockStart, block.data(), int64_t(block.size()))) {
        ReadFailed = true;
        return HeaderSize;
      }
    }
    const int32_t length = GetI32(block.data() + (end - 4 - blockStart));
    if (length < 5 || end - 4 - length < HeaderSize) continue;
    if (good(end)) return end;
  }
  return HeaderSize;
}

void TBmxRedoLog::AddAction(std::vector<uint8_t>& bytes, TBmxTableActionKind kind, int32_t number,
                            const uint8_t* image, const TBmxBlobDataList* blobs) const {
  // A record the reader would refuse must not be written: the log could
  // then not be read back past it.
  if (kind != takBlob && number < 1) BmxEngineError(err::WriteError, std::string_view(FileName));
  auto addRecord = [&](TBmxTableActionKind k, int32_t n, const uint8_t* payload, int64_t payloadSize) {
    if (payloadSize > int64_t(std::numeric_limits<int32_t>::max()) - 5) BmxEngineError(err::WriteError, std::string_view(FileName));
    const size_t start = bytes.size();
    bytes.resize(start + 5 + size_t(payloadSize) + 4);
    uint8_t* p = bytes.data() + start;
    p[0] = k;
    PutU32(p + 1, uint32_t(n));
    if (payloadSize > 0) std::memcpy(p + 5, payload, size_t(payloadSize));
    PutU32(p + 5 + payloadSize, uint32_t(5 + payloadSize));
  };
  if (kind != takBlob) addRecord(kind, number, image, kind == takInsert ? 0 : RecordSize);
  if (blobs != nullptr) {
    for (const TBmxBlobData& blob : *blobs) {
      if (blob.ColumnNo <= 0) continue;
      if (blob.ColumnNo > MaxColumnNo) BmxEngineError(err::InvalidColumnNumber, std::string_view(FileName));
      if (!blob.WideContent.empty()) {
        std::vector<uint8_t> wide(blob.WideContent.size() * 2);
        for (size_t i = 0; i < blob.WideContent.size(); ++i) PutU16(wide.data() + 2 * i, blob.WideContent[i]);
        addRecord(takWideMemo, blob.ColumnNo, wide.data(), int64_t(wide.size()));
      } else {
        addRecord(takBlob, blob.ColumnNo, reinterpret_cast<const uint8_t*>(blob.Content.data()),
                  int64_t(blob.Content.size()));
      }
    }
  }
}

void TBmxRedoLog::WriteAppend(std::vector<uint8_t>& bytes, bool guarded) {
  if (bytes.empty()) return;
  if (guarded) {
    // The flush journal on the disk cuts the log back to where this append
    // starts after a crash, torn or whole; ForceAppends forces it before
    // the journal goes.
    if (!Stream->WriteAt(Position, bytes.data(), int64_t(bytes.size()))) {
      Stream->Cut(Position);
      BmxEngineError(err::WriteError, std::string_view(FileName));
    }
    BytesUnforced = BytesUnforced || SecureFlush;
    Position += int64_t(bytes.size());
    return;
  }
  // The actions and their blobs go out in one write with an invalid kind in
  // their first byte, which gets its real value only afterwards. A crash at
  // any point before leaves a tail that no backward walk accepts, also where
  // the action's own records are whole but some of its blobs are missing.
  // When a write fails the log is cut back, so it never ends in a record
  // that was not written whole.
  const uint8_t kind0 = bytes[0];
  bytes[0] = kAppending;
  // With secure flush the append is on the disk before the change it
  // guards is written, and its body before its kind byte: after a power
  // loss the disk may hold any part of what was written since the last
  // flush, and a record whose kind is set must be whole. A flush that
  // fails fails the append.
  const TBmxFlushOrder order = TBmxFlushOrder::Secure(SecureFlush);
  if (!Stream->WriteAt(Position, bytes.data(), int64_t(bytes.size())) || !Stream->Force(order) ||
      !Stream->WriteAt(Position, &kind0, 1) || !Stream->Force(order)) {
    Stream->Cut(Position);
    BmxEngineError(err::WriteError, std::string_view(FileName));
  }
  // A log whose name is not on the disk yet would lose the append with it.
  if (NameUnforced && order.GetForces() && !order.NameChanged(Stream->FileSystem(), FileName)) {
    Stream->Cut(Position);
    BmxEngineError(err::WriteError, std::string_view(FileName));
  }
  if (order.GetForces()) BytesUnforced = NameUnforced = false;
  Position += int64_t(bytes.size());
}

void TBmxRedoLog::Append(TBmxTableActionKind kind, int32_t number, const uint8_t* image,
                         const TBmxBlobDataList* blobs) {
  if (!IsOpen()) BmxEngineError(err::WriteError, std::string_view(FileName));
  std::vector<uint8_t> bytes;
  AddAction(bytes, kind, number, image, blobs);
  WriteAppend(bytes);
}

void TBmxRedoLog::LogActions(const std::vector<TAction>& actions, bool guarded) {
  if (!IsOpen()) BmxEngineError(err::WriteError, std::string_view(FileName));
  std::vector<uint8_t> bytes;
  for (const TAction& a : actions) AddAction(bytes, a.Kind, a.Number, a.Image, a.Blobs);
  WriteAppend(bytes, guarded);
}

void TBmxRedoLog::LogCommitMark(uint64_t tag, std::string_view recordName) {
  if (!IsOpen() || recordName.empty() || int64_t(recordName.size()) > kMaxCommitRecordName)
    BmxEngineError(err::WriteError, std::string_view(FileName));
  std::vector<uint8_t> bytes(5 + 8 + recordName.size() + 4);
  bytes[0] = kCommitMark;
  PutU32(bytes.data() + 1, uint32_t(kCommitMarkVersion));
  PutU32(bytes.data() + 5, uint32_t(tag));
  PutU32(bytes.data() + 9, uint32_t(tag >> 32));
  std::memcpy(bytes.data() + 13, recordName.data(), recordName.size());
  PutU32(bytes.data() + 13 + recordName.size(), uint32_t(5 + 8 + recordName.size()));
  WriteAppend(bytes);
  CommitTag = tag;
  CommitRecordName = std::string(recordName);
}

void TBmxRedoLog::LogInsert(int32_t recordNo) { Append(takInsert, recordNo, nullptr, nullptr); }

void TBmxRedoLog::LogUpdate(int32_t recordNo, const uint8_t* oldImage, const TBmxBlobDataList& blobs) {
  Append(takUpdate, recordNo, oldImage, &blobs);
}

void TBmxRedoLog::LogDelete(int32_t recordNo, const uint8_t* oldImage, const TBmxBlobDataList& blobs) {
  Append(takDelete, recordNo, oldImage, &blobs);
}

void TBmxRedoLog::LogBlobs(const TBmxBlobDataList& blobs) {
  bool any = false;
  for (const TBmxBlobData& blob : blobs) any = any || blob.ColumnNo > 0;
  if (any) Append(takBlob, 0, nullptr, &blobs);
}

bool TBmxRedoLog::ReadPriorAction() {
  Blobs.clear();
  if (!IsOpen()) return false;
  for (;;) {
    if (Position <= HeaderSize) return false;
    TRecordInfo info;
    if (!RecordEndingAt(Position, info)) BmxEngineError(err::ReadError, std::string_view(FileName));
    // A commit mark changes nothing that could be taken back.
    if (uint8_t(info.Kind) == kCommitMark) {
      Position = info.Start;
      continue;
    }
    const int64_t payloadAt = info.Start + 5;
    const int32_t payload = info.Length - 5;
    if (info.Kind == takBlob || info.Kind == takWideMemo) {
      if (Blobs.size() < size_t(info.Number)) Blobs.resize(size_t(info.Number));
      TBmxBlobData& entry = Blobs[size_t(info.Number) - 1];
      entry.ColumnNo = info.Number;
      entry.Content.clear();
      entry.WideContent.clear();
      std::vector<uint8_t> bytes(static_cast<size_t>(payload));
      if (!Stream->ReadAt(payloadAt, bytes.data(), payload)) BmxEngineError(err::ReadError, std::string_view(FileName));
      if (info.Kind == takBlob) {
        entry.Content.assign(bytes.begin(), bytes.end());
      } else {
        entry.WideContent.resize(size_t(payload) / 2);
        for (size_t i = 0; i < entry.WideContent.size(); ++i)
          entry.WideContent[i] = char16_t(GetU16(bytes.data() + 2 * i));
      }
    } else if (info.Kind != takInsert) {
      if (!Stream->ReadAt(payloadAt, Image.data(), RecordSize)) BmxEngineError(err::ReadError, std::string_view(FileName));
    }
    Position = info.Start;
    ActionKind = info.Kind;
    ActionNumber = info.Number;
    // Blob records belong to the update or delete before them.
    if (info.Kind == takBlob || info.Kind == takWideMemo) continue;
    return true;
  }
}

}  // namespace brenmox
