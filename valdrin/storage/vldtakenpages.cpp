#include "valdrin/storage/vldtakenpages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/crc32.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

namespace {

constexpr char kSignature[8] = {'V', 'L', 'D', 'T', 'A', 'K', 'E', 'N'};
constexpr uint32_t kVersion = 1;
// A log longer than this that holds far fewer pages is written anew.
constexpr int64_t kRewriteBytes = int64_t{64} << 10;
// A list written anew with no commit under way goes to the file in writes
// of at most this many bytes, so that listing again all the pages of a
// large transaction needs no buffer in proportion to them.
constexpr size_t kPieceBytes = size_t{3276} * TVldTakenPages::EntrySize;

std::string Suffix() { return ".taken-"; }

// 64 bits of the system's randomness, or of the clock and the process when
// it has none to give.
uint64_t RandomTag() {
  uint64_t tag = 0;
  if (::getrandom(&tag, sizeof tag, 0) == static_cast<ssize_t>(sizeof tag)) return tag;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) * 1000000007u) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(::getpid()) << 40);
}

void StoreEntry(uint8_t* out, uint32_t generation, uint8_t kind, int32_t session, int32_t pageNo, uint64_t key,
                bool lastOfWrite) {
  std::memset(out, 0, TVldTakenPages::EntrySize);
  StoreUInt32LE(out, generation);
  out[4] = kind;
  out[5] = lastOfWrite ? 1 : 0;
  if (kind == TVldTakenPages::kCommitKey) {
    StoreUInt64LE(out + 8, key);
  } else {
    StoreInt32LE(out + 8, session);
    StoreInt32LE(out + 12, pageNo);
  }
  StoreUInt32LE(out + 16, platform::Crc32(out, 16));
}

// Deletes a file of the maps' database by its exact name, announced to the
// gate first. False when it is still there.
bool Unlink(TVldDatabaseFile& file, const std::string& name, TVldFileWriteGate* gate) {
  try {
    if (gate != nullptr) {
      int64_t count = 0;
      gate->BeforeChange(file, TVldFileChange::Delete, 0, count, nullptr);
    }
  } catch (...) {
    return false;
  }
  return ::unlink(name.c_str()) == 0 || errno == ENOENT;
}

// The pages a whole log leaves taken: entries of the first entry's
// generation, in order, up to the first one that is not. The pages of a
// last write that took pages were listed before their marks were written:
// the owner may have died before it marked them, and someone else may have
// taken them since. They count only when no other writer lives (alone).
// A session whose last entries say it commits is answered apart, with the
// key its commit started from: whether that commit completed is the
// database header's to tell. Any later entry of the session ends that
// (the commit completed, or failed and the pages were listed again).
// Likewise the pages of a last write that gave pages back: listed before
// their marks were cleared, they may still be marked used.
void Replay(const std::vector<uint8_t>& bytes, bool alone, std::vector<int32_t>& pageNos,
            std::vector<TVldTakenPages::TCommit>& commits, std::vector<int32_t>& givenLast) {
  std::unordered_map<int32_t, std::unordered_set<int32_t>> taken;  // session -> pages
  struct Commit {
    uint64_t Key = 0;
    std::unordered_set<int32_t> Pages;
  };
  std::unordered_map<int32_t, Commit> committing;      // session -> its commit
  std::vector<std::pair<int32_t, int32_t>> lastWrite;  // session, page
  bool lastWriteTook = false, lastWriteGave = false, writeEnded = true;
  std::vector<int32_t> lastGiven;
  int32_t keyFor = -1;  // the session of a kCommitting entry just read
  bool keyExpected = false;
  uint32_t generation = 0;
  for (size_t at = TVldTakenPages::HeaderSize; at + TVldTakenPages::EntrySize <= bytes.size();
       at += TVldTakenPages::EntrySize) {
    const uint8_t* entry = bytes.data() + at;
    if (LoadUInt32LE(entry + 16) != platform::Crc32(entry, 16)) break;
    const uint32_t entryGeneration = LoadUInt32LE(entry);
    if (at == TVldTakenPages::HeaderSize) generation = entryGeneration;
    if (entryGeneration != generation) break;
    const int32_t session = LoadInt32LE(entry + 8);
    const int32_t pageNo = LoadInt32LE(entry + 12);
    if (writeEnded) {
      lastWrite.clear();
      lastWriteTook = entry[4] == TVldTakenPages::kTaken;
      lastWriteGave = entry[4] == TVldTakenPages::kGiven;
      lastGiven.clear();
    }
    if (lastWriteGave && entry[4] == TVldTakenPages::kGiven) lastGiven.push_back(pageNo);
    writeEnded = entry[5] != 0;
    if (lastWriteTook && entry[4] == TVldTakenPages::kTaken) lastWrite.emplace_back(session, pageNo);
    const bool expected = keyExpected;
    keyExpected = false;
    switch (entry[4]) {
      case TVldTakenPages::kTaken:
        if (pageNo >= 0) taken[session].insert(pageNo);
        committing.erase(session);
        break;
      case TVldTakenPages::kGiven:
        taken[session].erase(pageNo);
        committing.erase(session);
        break;
      case TVldTakenPages::kCommitting: {
        Commit& commit = committing[session];
        commit = Commit{};
        if (const auto it = taken.find(session); it != taken.end()) {
          commit.Pages = std::move(it->second);
          taken.erase(it);
        }
        keyFor = session;
        keyExpected = true;
        break;
      }
      case TVldTakenPages::kCommitKey:
        if (expected) {
          if (const auto it = committing.find(keyFor); it != committing.end()) it->second.Key = LoadUInt64LE(entry + 8);
        }
        break;
      default:
        // Not written by this format: nothing after it is trusted.
        return;
    }
  }
  if (lastWriteTook && !alone) {
    for (const auto& [session, pageNo] : lastWrite) {
      taken[session].erase(pageNo);
      if (const auto it = committing.find(session); it != committing.end()) it->second.Pages.erase(pageNo);
    }
  }
  if (lastWriteGave && alone) givenLast.insert(givenLast.end(), lastGiven.begin(), lastGiven.end());
  for (const auto& [session, pages] : taken) pageNos.insert(pageNos.end(), pages.begin(), pages.end());
  for (const auto& [session, commit] : committing) {
    if (commit.Pages.empty()) continue;
    commits.push_back({commit.Key, std::vector<int32_t>(commit.Pages.begin(), commit.Pages.end())});
  }
}

}  // namespace

TVldTakenPages::TVldTakenPages(std::string baseName, uint64_t device, uint64_t inode)
    : BaseName(std::move(baseName)), Device(device), Inode(inode) {
  File.SetNameIsLinuxPath(true);
}

TVldTakenPages::~TVldTakenPages() {
  try {
    Release(true);
    Close();
  } catch (...) {
  }
}

void TVldTakenPages::SetWriteGate(TVldFileWriteGate* gate) {
  Gate = gate;
  File.SetWriteGate(gate);
}

void TVldTakenPages::THeld::Add(int32_t pageNo, int32_t session) {
  int32_t before = 0;
  Remove(pageNo, before);
  const auto next = Runs.lower_bound(pageNo);
  const auto prev = next == Runs.begin() ? Runs.end() : std::prev(next);
  const bool joinsPrev = prev != Runs.end() && prev->second.Session == session &&
                         int64_t{prev->first} + prev->second.Count == pageNo;
  const bool joinsNext = next != Runs.end() && next->second.Session == session && int64_t{pageNo} + 1 == next->first;
  if (joinsPrev) {
    ++prev->second.Count;
    if (joinsNext) {
      prev->second.Count += next->second.Count;
      Runs.erase(next);
    }
  } else if (joinsNext) {
    const TValue run{next->second.Count + 1, session};
    Runs.emplace_hint(Runs.erase(next), pageNo, run);
  } else {
    Runs.emplace_hint(next, pageNo, TValue{1, session});
  }
  ++Count;
}

bool TVldTakenPages::THeld::Remove(int32_t pageNo, int32_t& session) {
  auto it = Runs.upper_bound(pageNo);
  if (it == Runs.begin()) return false;
  --it;
  const int32_t first = it->first;
  const TValue run = it->second;
  if (int64_t{pageNo} >= int64_t{first} + run.Count) return false;
  session = run.Session;
  if (pageNo > first) {
    it->second.Count = pageNo - first;
  } else {
    it = Runs.erase(it);
  }
  const int32_t after = static_cast<int32_t>(int64_t{first} + run.Count - pageNo - 1);
  if (after > 0) Runs.emplace_hint(it, pageNo + 1, TValue{after, session});
  --Count;
  return true;
}

std::vector<TVldTakenPages::TRun> TVldTakenPages::THeld::TakeSession(int32_t session) {
  std::vector<TRun> runs;
  for (auto it = Runs.begin(); it != Runs.end();) {
    if (it->second.Session != session) {
      ++it;
      continue;
    }
    runs.push_back({it->first, it->second.Count});
    Count -= it->second.Count;
    it = Runs.erase(it);
  }
  return runs;
}

bool TVldTakenPages::RunsHold(const std::vector<TRun>& runs, int32_t pageNo) {
  auto it = std::upper_bound(runs.begin(), runs.end(), pageNo,
                             [](int32_t page, const TRun& run) { return page < run.First; });
  if (it == runs.begin()) return false;
  --it;
  return int64_t{pageNo} < int64_t{it->First} + it->Count;
}

void TVldTakenPages::Abandon(const std::vector<int32_t>& pageNos) {
  std::vector<TEntry> entries;
  for (int32_t pageNo : pageNos) {
    int32_t session = 0;
    if (Held.Remove(pageNo, session)) entries.push_back({kGiven, session, pageNo});
  }
  if (entries.empty()) return;
  try {
    Append(entries);
  } catch (...) {
    // The next write lists anew what is held, without them.
  }
}

bool TVldTakenPages::Open() {
  if (File.GetOpened()) return true;
  if (Broken) return false;
  try {
    for (int attempt = 0; attempt < 8 && !File.GetOpened(); ++attempt) {
      const uint64_t tag = RandomTag();
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
      FileName = BaseName + Suffix() + hex;
      // Another process's file of that name is left alone.
      if (!File.OpenOrCreateFile(FileName)) File.CloseFile();
    }
    if (!File.GetOpened() || !File.LockByte(1, 0)) throw EVldException(err::PageStateWrite, "no list of taken pages");
    uint8_t header[HeaderSize] = {};
    std::memcpy(header, kSignature, sizeof kSignature);
    StoreUInt32LE(header + 8, kVersion);
    StoreUInt64LE(header + 16, Device);
    StoreUInt64LE(header + 24, Inode);
    File.WriteBuffer(header, HeaderSize, 0, err::PageStateWrite);
  } catch (...) {
    // Pages are then listed nowhere: they stay used after a death.
    Broken = true;
    if (File.GetOpened()) {
      Unlink(File, FileName, Gate);
      try {
        File.CloseFile();
      } catch (...) {
      }
    }
    return false;
  }
  End = HeaderSize;
  Generation = 1;
  Dirty = false;
  return true;
}

void TVldTakenPages::StartOver() {
  ++Generation;
  End = HeaderSize;
  Dirty = false;
}

void TVldTakenPages::Put(const TEntry& e, int64_t& position) {
  if (InPieces && Buffer.size() + EntrySize > kPieceBytes) {
    File.WriteBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size()), position, err::PageStateWrite);
    position += static_cast<int64_t>(Buffer.size());
    Buffer.clear();
  }
  const size_t at = Buffer.size();
  Buffer.resize(at + EntrySize);
  StoreEntry(Buffer.data() + at, Generation, e.Kind, e.Session, e.PageNo, e.Key, false);
}

void TVldTakenPages::Finish(int64_t& position) {
  if (Buffer.empty()) return;
  // The last entry ends the write.
  uint8_t* last = Buffer.data() + Buffer.size() - EntrySize;
  last[5] = 1;
  StoreUInt32LE(last + 16, platform::Crc32(last, 16));
  File.WriteBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size()), position, err::PageStateWrite);
  position += static_cast<int64_t>(Buffer.size());
  Buffer.clear();
  // What a large write needed is not kept.
  if (Buffer.capacity() > kPieceBytes) std::vector<uint8_t>().swap(Buffer);
}

void TVldTakenPages::Append(const std::vector<TEntry>& entries, bool entriesArePending) {
  int64_t position = End;
  const int64_t usedEntries = (End - HeaderSize) / EntrySize;
  int64_t listed = Held.Pages();
  for (const TPending& pending : Pending) listed += pending.Pages;
  Buffer.clear();
  InPieces = false;
  try {
    bool listAgain = true;
    // A long log is not shortened while a commit is under way (it would
    // have to be written in one piece, below); the commit's end starts
    // the log over.
    if (Dirty || (Pending.empty() && End > kRewriteBytes && listed * 4 < usedEntries)) {
      // Written anew from the start under a generation never used before:
      // whatever lies after it (a write cut short, older entries) is of an
      // older generation and ends the log. Commits under way are listed
      // again as they were announced.
      ++Generation;
      position = HeaderSize;
      // Cut between two pieces, the log names a part of the pages held
      // (the others stay used) and is taken as a write cut short. A commit
      // under way is never cut off from its pages that way: its pages
      // listed without their kind 3 entry would be given back after it
      // completed, so such a list goes out in one write.
      InPieces = Pending.empty();
      for (const auto& [first, run] : Held.GetRuns())
        for (int32_t k = 0; k < run.Count; ++k) Put({kTaken, run.Session, first + k}, position);
      for (const TPending& pending : Pending) {
        for (const TRun& run : pending.Runs)
          for (int32_t k = 0; k < run.Count; ++k) Put({kTaken, pending.Session, run.First + k}, position);
        Put({kCommitting, pending.Session, -1}, position);
        Put({kCommitKey, pending.Session, -1, pending.Key}, position);
      }
      listAgain = !entriesArePending;
    }
    if (listAgain)
      for (const TEntry& e : entries) Put(e, position);
    Finish(position);
  } catch (...) {
    Buffer.clear();
    if (Buffer.capacity() > kPieceBytes) std::vector<uint8_t>().swap(Buffer);
    Dirty = true;
    throw;
  }
  End = position;
  Dirty = false;
}

void TVldTakenPages::Taken(int32_t session, const std::vector<int32_t>& pageNos) {
  if (pageNos.empty() || !Open()) return;
  std::vector<TEntry> entries;
  entries.reserve(pageNos.size());
  for (int32_t pageNo : pageNos) entries.push_back({kTaken, session, pageNo});
  try {
    Append(entries);
  } catch (...) {
    // Part of the write may have reached the file: the pages count as
    // listed, so that giving them back strikes them off first.
  }
  for (int32_t pageNo : pageNos) Held.Add(pageNo, session);
}

void TVldTakenPages::Given(const std::vector<int32_t>& pageNos) {
  if (Held.Empty()) return;
  std::vector<TEntry> entries;
  for (int32_t pageNo : pageNos) {
    int32_t session = 0;
    if (Held.Remove(pageNo, session)) entries.push_back({kGiven, session, pageNo});
  }
  if (entries.empty()) return;
  try {
    Append(entries);
  } catch (...) {
    for (const TEntry& e : entries) Held.Add(e.PageNo, e.Session);
    throw;
  }
  if (Held.Empty() && Pending.empty()) StartOver();
}

void TVldTakenPages::Committing(int32_t session, uint64_t journalKey, std::vector<TRun>& runs) {
  runs = Held.TakeSession(session);
  if (runs.empty()) return;
  std::erase_if(Pending, [&](const TPending& pending) { return pending.Session == session; });
  int64_t pages = 0;
  for (const TRun& run : runs) pages += run.Count;
  Pending.push_back({session, journalKey, runs, pages});
  try {
    // One write: the commit is announced with its key or not at all.
    Append({{kCommitting, session, -1}, {kCommitKey, session, -1, journalKey}}, true);
  } catch (...) {
    Pending.pop_back();
    for (const TRun& run : runs)
      for (int32_t k = 0; k < run.Count; ++k) Held.Add(run.First + k, session);
    runs.clear();
    throw;
  }
}

void TVldTakenPages::CommitEnded(int32_t session) {
  const size_t before = Pending.size();
  std::erase_if(Pending, [&](const TPending& pending) { return pending.Session == session; });
  // What the list says of the commit stays until the next write starts
  // over: a commit that completed owns its pages, one that failed lists
  // them again first.
  if (Pending.size() != before && Held.Empty() && Pending.empty()) StartOver();
}

void TVldTakenPages::Close() {
  if (!File.GetOpened()) return;
  // A list that names nothing goes; one that names pages stays for
  // whoever opens the database next (the pages are nobody's now).
  if (Held.Empty() && Pending.empty() && !Dirty) Unlink(File, FileName, Gate);
  File.CloseFile();
  Held.Clear();
  Pending.clear();
}

void TVldTakenPages::TakeOver(std::vector<int32_t>& pageNos, std::vector<TCommit>& commits,
                              std::vector<int32_t>& givenLast, bool discard, bool otherHandles) {
  TVldFileWriteGate* gate = Gate;
  // Plain calls rather than the library's file-system classes, whose code
  // a writer would otherwise keep in memory for this one listing.
  const size_t slash = BaseName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : BaseName.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? BaseName : BaseName.substr(slash + 1)) + Suffix();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        names.push_back(slash == std::string::npos ? std::string(name)
                                                   : folder + (folder == "/" ? "" : "/") + std::string(name));
    }
    ::closedir(dir);
  }
  // Another writer lives while its list's first byte stays locked; the
  // lists of writers that died are read once that is known for all.
  Release(true);
  std::vector<TDead> dead;
  bool alone = !otherHandles;
  for (const std::string& name : names) {
    if (name == FileName) continue;
    auto file = std::make_unique<TVldDatabaseFile>();
    file->SetNameIsLinuxPath(true);
    file->SetWriteGate(gate);
    try {
      file->OpenFile(name, amReadWrite, smShareDenyNone);
      if (file->LockByte(1, 0)) {
        dead.push_back({std::move(file), name});
        continue;
      }
      alone = false;
      file->CloseFile();
    } catch (...) {
      // A list that cannot be opened may be a live writer's.
      alone = false;
    }
  }
  for (TDead& entry : dead) {
    TVldDatabaseFile& file = *entry.File;
    const std::string& name = entry.Name;
    try {
      const int64_t size = file.GetSize();
      std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
      if (!bytes.empty()) file.ReadBuffer(bytes.data(), size, 0, err::PageStateWrite);
      std::vector<int32_t> found;
      std::vector<TCommit> foundCommits;
      std::vector<int32_t> foundGiven;
      bool Replayed = false;
      if (!discard && bytes.size() >= static_cast<size_t>(HeaderSize) &&
          std::memcmp(bytes.data(), kSignature, 8) == 0 && LoadUInt32LE(bytes.data() + 8) == kVersion &&
          LoadUInt64LE(bytes.data() + 16) == Device && LoadUInt64LE(bytes.data() + 24) == Inode) {
        Replay(bytes, alone, found, foundCommits, foundGiven);
        Replayed = true;
      }
      if (discard || !Replayed) {
        Unlink(file, name, gate);
        file.CloseFile();
        continue;
      }
      // Kept, locked, until Release: deleted before any of its pages is
      // given back, so that it never names a page someone took since.
      pageNos.insert(pageNos.end(), found.begin(), found.end());
      for (TCommit& commit : foundCommits) commits.push_back(std::move(commit));
      givenLast.insert(givenLast.end(), foundGiven.begin(), foundGiven.end());
      Read.push_back(std::move(entry));
    } catch (...) {
      try {
        if (file.GetOpened()) file.CloseFile();
      } catch (...) {
      }
    }
  }
}

bool TVldTakenPages::Release(bool keep) {
  bool gone = true;
  for (TDead& dead : Read) {
    if (!keep) gone = Unlink(*dead.File, dead.Name, Gate) && gone;
    try {
      if (dead.File->GetOpened()) dead.File->CloseFile();
    } catch (...) {
    }
  }
  Read.clear();
  return gone;
}

}  // namespace valdrin
