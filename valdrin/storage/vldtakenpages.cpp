#include "valdrin/storage/vldtakenpages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_set>

#include "platform/crc32.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"

namespace valdrin {

namespace {

constexpr char kSignature[8] = {'V', 'L', 'D', 'T', 'A', 'K', 'E', 'N'};
constexpr uint32_t kVersion = 1;
constexpr int32_t kWriteCode = 20198;
// A log longer than this that holds far fewer pages is written anew.
constexpr int64_t kRewriteBytes = int64_t{64} << 10;

std::string Suffix() { return ".taken-"; }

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

void TVldTakenPages::Abandon(const std::vector<int32_t>& pageNos) {
  std::vector<TEntry> entries;
  for (int32_t pageNo : pageNos) {
    const auto it = Held.find(pageNo);
    if (it == Held.end()) continue;
    entries.push_back({kGiven, it->second, pageNo});
    Held.erase(it);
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
    std::random_device random;
    for (int attempt = 0; attempt < 8 && !File.GetOpened(); ++attempt) {
      const uint64_t tag = (uint64_t{random()} << 32) ^ random();
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
      FileName = BaseName + Suffix() + hex;
      // Another process's file of that name is left alone.
      if (!File.OpenOrCreateFile(FileName)) File.CloseFile();
    }
    if (!File.GetOpened() || !File.LockByte(1, 0)) throw EVldException(kWriteCode, "no list of taken pages");
    uint8_t header[HeaderSize] = {};
    std::memcpy(header, kSignature, sizeof kSignature);
    StoreUInt32LE(header + 8, kVersion);
    StoreUInt64LE(header + 16, Device);
    StoreUInt64LE(header + 24, Inode);
    File.WriteBuffer(header, HeaderSize, 0, kWriteCode);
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

void TVldTakenPages::AppendPending(std::vector<TEntry>& out, const TPending& pending) const {
  for (int32_t pageNo : pending.PageNos) out.push_back({kTaken, pending.Session, pageNo});
  out.push_back({kCommitting, pending.Session, -1});
  out.push_back({kCommitKey, pending.Session, -1, pending.Key});
}

void TVldTakenPages::Append(const std::vector<TEntry>& entries, bool entriesArePending) {
  int64_t position = End;
  std::vector<TEntry> all;
  const std::vector<TEntry>* list = &entries;
  const int64_t usedEntries = (End - HeaderSize) / EntrySize;
  size_t listed = Held.size();
  for (const TPending& pending : Pending) listed += pending.PageNos.size();
  if (Dirty || (End > kRewriteBytes && static_cast<int64_t>(listed) * 4 < usedEntries)) {
    // Written anew from the start under a generation never used before:
    // whatever lies after it (a write cut short, older entries) is of an
    // older generation and ends the log. Commits under way are listed
    // again as they were announced.
    ++Generation;
    position = HeaderSize;
    all.reserve(listed + 2 * Pending.size() + entries.size());
    for (const auto& [pageNo, session] : Held) all.push_back({kTaken, session, pageNo});
    for (const TPending& pending : Pending) AppendPending(all, pending);
    if (!entriesArePending) all.insert(all.end(), entries.begin(), entries.end());
    list = &all;
  }
  Buffer.resize(list->size() * EntrySize);
  for (size_t i = 0; i < list->size(); ++i) {
    const TEntry& e = (*list)[i];
    StoreEntry(Buffer.data() + i * EntrySize, Generation, e.Kind, e.Session, e.PageNo, e.Key, i + 1 == list->size());
  }
  try {
    File.WriteBuffer(Buffer.data(), static_cast<int64_t>(Buffer.size()), position, kWriteCode);
  } catch (...) {
    Dirty = true;
    throw;
  }
  End = position + static_cast<int64_t>(Buffer.size());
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
  for (int32_t pageNo : pageNos) Held[pageNo] = session;
}

void TVldTakenPages::Given(const std::vector<int32_t>& pageNos) {
  if (Held.empty()) return;
  std::vector<TEntry> entries;
  for (int32_t pageNo : pageNos) {
    const auto it = Held.find(pageNo);
    if (it == Held.end()) continue;
    entries.push_back({kGiven, it->second, pageNo});
    Held.erase(it);
  }
  if (entries.empty()) return;
  try {
    Append(entries);
  } catch (...) {
    for (const TEntry& e : entries) Held[e.PageNo] = e.Session;
    throw;
  }
  if (Held.empty() && Pending.empty()) StartOver();
}

void TVldTakenPages::Committing(int32_t session, uint64_t journalKey, std::vector<int32_t>& pageNos) {
  pageNos.clear();
  for (const auto& [pageNo, owner] : Held)
    if (owner == session) pageNos.push_back(pageNo);
  if (pageNos.empty()) return;
  std::erase_if(Pending, [&](const TPending& pending) { return pending.Session == session; });
  for (int32_t pageNo : pageNos) Held.erase(pageNo);
  Pending.push_back({session, journalKey, pageNos});
  try {
    // One write: the commit is announced with its key or not at all.
    std::vector<TEntry> entries;
    AppendPending(entries, {session, journalKey, {}});
    Append(entries, true);
  } catch (...) {
    Pending.pop_back();
    for (int32_t pageNo : pageNos) Held[pageNo] = session;
    pageNos.clear();
    throw;
  }
}

void TVldTakenPages::CommitEnded(int32_t session) {
  const size_t before = Pending.size();
  std::erase_if(Pending, [&](const TPending& pending) { return pending.Session == session; });
  // What the list says of the commit stays until the next write starts
  // over: a commit that completed owns its pages, one that failed lists
  // them again first.
  if (Pending.size() != before && Held.empty() && Pending.empty()) StartOver();
}

void TVldTakenPages::Close() {
  if (!File.GetOpened()) return;
  // A list that names nothing goes; one that names pages stays for
  // whoever opens the database next (the pages are nobody's now).
  if (Held.empty() && Pending.empty() && !Dirty) Unlink(File, FileName, Gate);
  File.CloseFile();
  Held.clear();
  Pending.clear();
}

void TVldTakenPages::TakeOver(std::vector<int32_t>& pageNos, std::vector<TCommit>& commits,
                              std::vector<int32_t>& givenLast, bool discard, bool otherHandles) {
  namespace fs = std::filesystem;
  const fs::path base(BaseName);
  TVldFileWriteGate* gate = Gate;
  const std::string prefix = base.filename().string() + Suffix();
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(base.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.push_back(it->path().string());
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
      if (!bytes.empty()) file.ReadBuffer(bytes.data(), size, 0, kWriteCode);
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
