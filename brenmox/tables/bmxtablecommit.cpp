// The commit of a transaction over several tables, and what a later
// opener does with the redo log of a transaction whose writer died.

#include "brenmox/tables/bmxtablecommit.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxflushorder.h"
#include "brenmox/foundation/bmxlocks.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/crc32.h"

namespace brenmox {

namespace {

constexpr int32_t kHeaderSize = 4 + 2 + 2 + 8 + 4;
constexpr int32_t kTrailerSize = 8 + 4 + 4;
// A record is a few names long; anything much larger is not one.
constexpr int64_t kMaxRecordSize = 1 << 20;

void Put(std::vector<uint8_t>& bytes, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

std::string HexName(uint64_t tag) {
  static const char digits[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i, tag >>= 4) name[size_t(i)] = digits[tag & 15];
  return name + TBmxCommitRecord::Extension;
}

}  // namespace

std::string TBmxCommitRecord::NameFor(std::string_view logBaseName, uint64_t tag) {
  // In a single-file database the base name is "<container>!<table>".
  const size_t cut = logBaseName.find_last_of("/\\!");
  const std::string_view directory = cut == std::string_view::npos ? std::string_view() : logBaseName.substr(0, cut + 1);
  return std::string(directory) + HexName(tag);
}

bool TBmxCommitRecord::IsNameFor(std::string_view name, uint64_t tag) {
  const std::string file = HexName(tag);
  if (name.size() < file.size() || name.substr(name.size() - file.size()) != file) return false;
  return name.size() == file.size() || std::string_view("/\\!").find(name[name.size() - file.size() - 1]) !=
                                           std::string_view::npos;
}

uint64_t TBmxCommitRecord::NewTag(TMrvFileSystem& fs, std::string_view logBaseName) {
  thread_local std::mt19937_64 random([] {
    std::random_device device;
    return uint64_t(device()) << 32 ^ device();
  }());
  for (;;) {
    const uint64_t tag = random();
    if (tag != 0 && !fs.FileExists(NameFor(logBaseName, tag))) return tag;
  }
}

bool TBmxCommitRecord::Write(TMrvFileSystem& fs, const std::string& name, uint64_t tag,
                             const std::vector<std::string>& logs, const TBmxFlushOrder& order) {
  std::vector<uint8_t> bytes;
  Put(bytes, Magic, 4);
  Put(bytes, Version, 2);
  Put(bytes, 0, 2);
  Put(bytes, tag, 8);
  Put(bytes, logs.size(), 4);
  for (const std::string& log : logs) {
    if (log.size() > 0xFFFF) return false;
    Put(bytes, log.size(), 2);
    bytes.insert(bytes.end(), log.begin(), log.end());
  }
  const uint64_t body = bytes.size();
  const uint32_t crc = platform::Crc32(bytes.data(), bytes.size());
  Put(bytes, body, 8);
  Put(bytes, crc, 4);
  Put(bytes, TrailerMagic, 4);
  const int32_t handle = fs.CreateFile(name);
  if (handle < 0) return false;
  const bool written = fs.FileWrite(handle, 0, bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size()) &&
                       order.Created(fs, handle, name);
  fs.CloseFile(handle);
  if (written) return true;
  // A record that failed may still hold every byte: it must not commit
  // what the caller is about to take back.
  Remove(fs, name);
  return false;
}

TBmxCommitRecord::TState TBmxCommitRecord::Read(TMrvFileSystem& fs, const std::string& name, uint64_t tag,
                                                std::vector<std::string>* logs) {
  if (!fs.FileExists(name)) return csAbsent;
  const int32_t handle = fs.OpenFile(name, fmOpenRead | fmShareDenyWrite);
  if (handle < 0) return fs.FileExists(name) ? csUnreadable : csAbsent;
  std::vector<uint8_t> bytes;
  bool read = false;
  int64_t size = -1;
  try {
    size = fs.GetFileSize(handle);
    if (size >= kHeaderSize + kTrailerSize && size <= kMaxRecordSize) {
      bytes.resize(size_t(size));
      read = fs.FileRead(handle, 0, bytes.data(), int32_t(size)) == int32_t(size);
    }
  } catch (const std::exception&) {
    read = false;
  }
  fs.CloseFile(handle);
  if (size < 0 || (!read && !bytes.empty())) return csUnreadable;
  if (!read) return csAbsent;
  const uint8_t* trailer = bytes.data() + bytes.size() - kTrailerSize;
  const uint64_t body = bytes.size() - kTrailerSize;
  if (Get(trailer, 8) != body || Get(trailer + 12, 4) != TrailerMagic ||
      Get(trailer + 8, 4) != platform::Crc32(bytes.data(), size_t(body)))
    return csAbsent;
  if (Get(bytes.data(), 4) != Magic || Get(bytes.data() + 4, 2) != Version || Get(bytes.data() + 8, 8) != tag)
    return csAbsent;
  const uint64_t count = Get(bytes.data() + 16, 4);
  size_t at = kHeaderSize;
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 2 > body) return csAbsent;
    const size_t length = size_t(Get(bytes.data() + at, 2));
    at += 2;
    if (at + length > body) return csAbsent;
    names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
  }
  if (at != body) return csAbsent;
  if (logs) *logs = std::move(names);
  return csWhole;
}

bool TBmxCommitRecord::Remove(TMrvFileSystem& fs, const std::string& name) {
  if (fs.DeleteFile(name) || !fs.FileExists(name)) return true;
  const int32_t handle = fs.OpenFile(name, fmOpenReadWrite | fmShareExclusive);
  if (handle < 0) return false;
  bool emptied = false;
  try {
    fs.SetFileSize(handle, 0);
    emptied = fs.GetFileSize(handle) == 0;
  } catch (const std::exception&) {
    emptied = false;
  }
  fs.CloseFile(handle);
  return emptied;
}

bool TBmxCommitRecord::Discard(TMrvFileSystem& fs, const std::string& name) {
  return fs.DeleteFile(name) || !fs.FileExists(name);
}

void TBmxCommitRecord::RemoveWhenDone(TMrvFileSystem& fs, const std::string& name, uint64_t tag) {
  std::vector<std::string> logs;
  if (Read(fs, name, tag, &logs) != csWhole) return;
  for (const std::string& log : logs) {
    uint64_t marked = 0;
    if (TBmxRedoLog::ReadCommitTag(fs, log, marked) < 0 || marked == tag) return;
  }
  Discard(fs, name);
}

void TBmxCommitRecord::RemoveLeftOvers(TMrvFileSystem& fs, const std::string& directory) {
  const std::string extension = Extension;
  std::vector<std::pair<std::string, uint64_t>> records;
  try {
    TMrvFindFileRec rec;
    for (bool found = fs.FindFirstFile(directory + "*" + extension, 0, rec); found; found = fs.FindNextFile(rec)) {
      const std::string& name = rec.Name;
      if (name.size() < 16 + extension.size() || !name.ends_with(extension)) continue;
      const std::string_view digits = std::string_view(name).substr(name.size() - extension.size() - 16, 16);
      uint64_t tag = 0;
      bool hex = true;
      for (const char c : digits) {
        const char* at = std::strchr("0123456789abcdef", c);
        hex = hex && c != 0 && at;
        if (hex) tag = tag << 4 | uint64_t(at - "0123456789abcdef");
      }
      if (hex && tag != 0 && IsNameFor(name, tag)) records.emplace_back(directory + name, tag);
    }
    fs.FindFileClose(rec);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& [name, tag] : records) {
    try {
      RemoveWhenDone(fs, name, tag);
    } catch (const std::exception&) {
    }
  }
}

namespace bmxtable {

bool TBmxTable::HasTransactionChanges() {
  platform::CriticalSectionLock guard(LockingSection);
  return !PendingActions.empty() || (RedoLog && RedoLog->GetPosition() > TBmxRedoLog::HeaderSize);
}

int16_t TBmxTable::CommitTransaction(const std::vector<TBmxTable*>& tables) {
  // A statement that failed but whose changes could not be taken back
  // would be kept in part: the transaction goes back whole instead, and
  // the commit fails naming why.
  for (TBmxTable* spoiled : tables) {
    if (!spoiled->GetUntakenStatement()) continue;
    const std::string name = spoiled->GetName();
    int16_t undone = 0;
    for (TBmxTable* table : tables)
      if (const int16_t r = table->UndoModifications(); r < 0 && undone == 0) undone = r;
    if (undone < 0) return undone;
    return spoiled->FailWith(err::Unknown, "the changes of a failed statement in table " + name +
                                               " could not be taken back; the transaction was rolled back");
  }
  std::vector<TBmxTable*> changed;
  for (TBmxTable* table : tables)
    if (table->HasTransactionChanges()) changed.push_back(table);
  // One table's log is its own commit point. So are logs on different
  // file systems, which one record cannot name: those tables commit one
  // after the other.
  bool together = changed.size() > 1;
  TMrvFileSystem* fs = together ? changed[0]->DataFileSystem() : nullptr;
  for (TBmxTable* table : changed) together = together && fs && table->RedoLog && table->DataFileSystem() == fs;
  int16_t first = 0;
  if (together) first = changed[0]->CommitTogether(changed, *fs);
  for (TBmxTable* table : tables) {
    if (together && std::find(changed.begin(), changed.end(), table) != changed.end()) continue;
    const int16_t r = table->CommitModifications();
    if (r < 0 && first == 0) first = r;
  }
  return first;
}

int16_t TBmxTable::CommitTogether(const std::vector<TBmxTable*>& changed, TMrvFileSystem& fs) {
  // 1. Every table's changes are written, with the same ordering as a
  //    table's own commit; every log still takes its table back.
  int16_t result = 0;
  TBmxTable* failed = nullptr;
  for (TBmxTable* table : changed) {
    platform::CriticalSectionLock guard(table->LockingSection);
    result = table->JournaledFlush(table->RedoLog.get(), false, {});
    if (result < 0) {
      failed = table;
      break;
    }
  }
  // 2. Each log is marked with the transaction's tag and record name; a
  //    mark without its whole record still takes its table back.
  const std::string baseName = GetRedoFileBaseName();
  const uint64_t tag = result < 0 ? 0 : TBmxCommitRecord::NewTag(fs, baseName);
  const std::string record = TBmxCommitRecord::NameFor(baseName, tag);
  std::vector<std::string> logs;
  for (TBmxTable* table : changed) {
    if (result < 0) break;
    platform::CriticalSectionLock guard(table->LockingSection);
    logs.push_back(table->RedoLog->GetFileName());
    try {
      table->RedoLog->LogCommitMark(tag, record);
    } catch (const EBmxEngine&) {
      result = table->FailWith(err::WriteFile, table->RedoLog->GetFileName());
      failed = table;
    }
  }
  // 3. The record, written whole, commits the transaction.
  // Forced when any of the tables flushes securely: their marks already
  // are.
  bool secure = false;
  for (TBmxTable* table : changed) secure = secure || table->FlushOrder(table->RedoLog.get()).GetForces();
  if (result >= 0 && !TBmxCommitRecord::Write(fs, record, tag, logs, TBmxFlushOrder::Secure(secure))) {
    result = FailWith(err::WriteFile, record);
    failed = this;
  }
  if (result < 0) {
    // Nothing is committed: every table goes back, and the error stays
    // that of the step that failed.
    const int16_t number = failed->Services->GetLastErrorNumber();
    const std::string detail = failed->Services->GetLastErrorDetail();
    for (TBmxTable* table : changed) table->UndoModifications();
    if (number != 0) failed->Services->SetLastError(int16_t(-number), detail);
    return result;
  }
  // 4. The logs go; one that can be neither deleted nor emptied stays
  //    with its mark, which a later opener finishes, and keeps the record.
  bool allGone = true;
  for (TBmxTable* table : changed) {
    platform::CriticalSectionLock guard(table->LockingSection);
    if (!table->RedoLog->Erase()) allGone = false;
    table->RedoLog.reset();
  }
  // 5. A record that no log names any more commits nothing; one left by a
  //    failure here is never matched, since tags are not reused while it
  //    exists.
  if (allGone) TBmxCommitRecord::Discard(fs, record);
  return 0;
}

int16_t TBmxTable::EndDeadTransaction(std::unique_ptr<TBmxRedoLog> log) {
  const uint64_t tag = log->GetCommitTag();
  TMrvFileSystem* fs = DataFileSystem();
  if (tag == 0 || !fs) return RollBack(std::move(log), false);
  const std::string record = log->GetCommitRecordName();
  // Only a file of the name the tag gives is ever read or removed: the
  // name in a damaged or planted log points nowhere else.
  const bool named = TBmxCommitRecord::IsNameFor(record, tag);
  const TBmxCommitRecord::TState state =
      named ? TBmxCommitRecord::Read(*fs, record, tag, nullptr) : TBmxCommitRecord::csAbsent;
  // A record that cannot be read may commit the other tables: this one
  // waits with its log for a reader that can tell.
  if (state == TBmxCommitRecord::csUnreadable) return FailWith(err::ReadFile, record);
  if (state == TBmxCommitRecord::csWhole) {
    // Committed: the files hold the transaction; only the log is left.
    const std::string logName = log->GetFileName();
    if (!log->Erase()) return FailWith(err::WriteFile, logName);
    TBmxCommitRecord::RemoveWhenDone(*fs, record, tag);
    return 0;
  }
  const int16_t result = RollBack(std::move(log), false);
  // A torn record commits nothing; with the table taken back it is litter.
  if (result >= 0 && named && fs->FileExists(record)) TBmxCommitRecord::Remove(*fs, record);
  return result;
}

}  // namespace bmxtable
}  // namespace brenmox
