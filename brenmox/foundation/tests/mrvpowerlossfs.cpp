/*
 * Keeps a record, beside the live files of the in-memory base class, of what a power cut could
 * leave on the disk. Contents and directory entries are recorded apart, both as a flushed state
 * plus a list of pending changes, and a flush moves the pending ones into the flushed state. Calls
 * that change something first pass Step, which can end the process at a chosen change. BuildImage
 * then draws a random state that fits the record and writes it out as plain files.
 */
#include "brenmox/foundation/tests/mrvpowerlossfs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace brenmox::testing {

TPowerLossFileSystem::~TPowerLossFileSystem() = default;

// Names are compared by this key: lower case, a backslash before each part, empty parts dropped.
// "C:/Data//A.db" and "c:\data\a.db" both become "\c:\data\a.db".
std::string TPowerLossFileSystem::Key(std::string_view name) {
  std::string key;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t next = name.find_first_of("\\/", i);
    if (next == std::string_view::npos) next = name.size();
    if (next > i) {
      key += '\\';
      for (std::size_t k = i; k < next; ++k) key += char(std::tolower(static_cast<unsigned char>(name[k])));
    }
    i = next + 1;
  }
  return key;
}

std::string TPowerLossFileSystem::DirectoryOf(const std::string& key) {
  const std::size_t cut = key.find_last_of('\\');
  return cut == std::string::npos ? std::string() : key.substr(0, cut);
}

// Asked once before a change. DieAt counts from 0: with 3, changes 0, 1 and 2 pass and the fourth
// is refused, as are those after it, since Dead stays set. A negative DieAt sets no end.
bool TPowerLossFileSystem::Step() {
  if (Dead) return false;
  if (DieAt >= 0 && Changes >= DieAt) {
    Dead = true;
    return false;
  }
  ++Changes;
  return true;
}

// File and directory flushes share this count, failed ones included. With FailFlushAt at 2 the
// third call fails, and with FailFlushForever those after it too.
bool TPowerLossFileSystem::FlushFails() {
  const int64_t call = FlushCalls++;
  return FailFlushAt >= 0 && call >= FailFlushAt && (FailFlushForever || call == FailFlushAt);
}

std::shared_ptr<TPowerLossFileSystem::TNode> TPowerLossFileSystem::NodeOfName(const std::string& key,
                                                                               int32_t handle) {
  auto it = Names.find(key);
  if (it != Names.end()) return it->second;
  // A file made before the record began: flushed as it is.
  auto node = std::make_shared<TNode>();
  const int64_t size = TMrvMemoryFileSystem::GetFileSize(handle);
  node->Current.resize(std::size_t(std::max<int64_t>(size, 0)));
  if (size > 0) TMrvMemoryFileSystem::FileRead(handle, 0, node->Current.data(), int32_t(size));
  node->Flushed = node->Current;
  Names[key] = node;
  Directories[DirectoryOf(key)].Flushed[key] = node;
  return node;
}

int32_t TPowerLossFileSystem::CreateFile(std::string_view name) {
  if (!Step()) {
    SetLastError(21);  // not ready
    return -1;
  }
  const std::string key = Key(name);
  const bool existed = Names.count(key) != 0;
  const int32_t handle = TMrvMemoryFileSystem::CreateFile(name);
  if (handle < 0) return handle;
  std::shared_ptr<TNode> node;
  if (existed) {
    // Created over an old file: the same file, emptied.
    node = Names[key];
    // The node keeps its Flushed bytes: the old contents may come back until a flush, so the
    // emptying is recorded as a pending size of 0.
    node->Current.clear();
    node->Pending.push_back({true, 0, {}});
  } else {
    node = std::make_shared<TNode>();
    Names[key] = node;
    Directories[DirectoryOf(key)].Pending.push_back({key, {}, node});
  }
  Handles[handle] = node;
  return handle;
}

int32_t TPowerLossFileSystem::OpenFile(std::string_view name, uint32_t mode) {
  if (Dead) {
    SetLastError(21);
    return -1;
  }
  const int32_t handle = TMrvMemoryFileSystem::OpenFile(name, mode);
  if (handle >= 0) Handles[handle] = NodeOfName(Key(name), handle);
  return handle;
}

int32_t TPowerLossFileSystem::FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) {
  if (!Step()) {
    SetLastError(21);
    return -1;
  }
  // A write made to fail has already used up a step, but leaves contents and record as they were.
  const int64_t call = WriteCalls++;
  if (FailWriteAt >= 0 && call >= FailWriteAt && (FailWriteForever || call == FailWriteAt)) {
    SetLastError(WriteError);
    return -1;
  }
  const int32_t written = TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  auto it = Handles.find(handle);
  if (written <= 0 || it == Handles.end()) return written;
  TNode& node = *it->second;
  const int64_t end = position + written;
  if (end > int64_t(node.Current.size())) {
    node.Current.resize(std::size_t(end), 0);
    node.Pending.push_back({true, end, {}});
  }
  std::memcpy(node.Current.data() + position, buffer, std::size_t(written));
  // Whole sectors are recorded as they stand after this write, since each may reach the disk or be
  // lost by itself. With 512-byte sectors, for example, 20 bytes at 500 end at 520 and give
  // sectors 0 and 1. Past the end of the file, Bytes stays zero.
  for (int64_t sector = position / SectorSize; sector * SectorSize < end; ++sector) {
    TEvent e{false, sector, {}};
    const int64_t from = sector * SectorSize;
    const int64_t n = std::min<int64_t>(SectorSize, int64_t(node.Current.size()) - from);
    std::memcpy(e.Bytes.data(), node.Current.data() + from, std::size_t(n));
    node.Pending.push_back(e);
  }
  return written;
}

void TPowerLossFileSystem::SetFileSize(int32_t handle, int64_t size) {
  // A process that is gone changes nothing more; what it does meanwhile
  // does not matter.
  if (!Step()) return;
  TMrvMemoryFileSystem::SetFileSize(handle, size);
  auto it = Handles.find(handle);
  if (it == Handles.end()) return;
  it->second->Current.resize(std::size_t(size), 0);
  it->second->Pending.push_back({true, size, {}});
}

// Closing forces nothing to the disk: pending changes stay with the node, which outlives the
// handle.
void TPowerLossFileSystem::CloseFile(int32_t handle) {
  Handles.erase(handle);
  TMrvMemoryFileSystem::CloseFile(handle);
}

bool TPowerLossFileSystem::DeleteFile(std::string_view name) {
  if (!Step()) {
    SetLastError(21);
    return false;
  }
  if (!TMrvMemoryFileSystem::DeleteFile(name)) return false;
  const std::string key = Key(name);
  Names.erase(key);
  // An empty NewName with no node stands for a deletion. The flushed entry remains, so the file
  // may come back until the directory is flushed.
  Directories[DirectoryOf(key)].Pending.push_back({key, {}, nullptr});
  return true;
}

bool TPowerLossFileSystem::RenameFile(std::string_view oldName, std::string_view newName) {
  if (!Step()) {
    SetLastError(21);
    return false;
  }
  if (!TMrvMemoryFileSystem::RenameFile(oldName, newName)) return false;
  const std::string from = Key(oldName), to = Key(newName);
  auto it = Names.find(from);
  std::shared_ptr<TNode> node = it == Names.end() ? nullptr : it->second;
  // Taken out before it is put back, so a rename that changes just the case, where both keys are
  // equal, keeps the entry.
  if (it != Names.end()) Names.erase(it);
  if (node) Names[to] = node;
  // Both names are in one directory in every use here.
  Directories[DirectoryOf(to)].Pending.push_back({from, to, node});
  return true;
}

bool TPowerLossFileSystem::FlushFile(int32_t handle) {
  if (!Step()) {
    SetLastError(21);
    return false;
  }
  if (FlushFails()) {
    // A failed flush forces nothing; what it was to force may or may not
    // reach the disk later.
    SetLastError(FlushError);
    return false;
  }
  auto it = Handles.find(handle);
  if (it == Handles.end()) {
    SetLastError(6);
    return false;
  }
  // This covers the contents alone: the entry of a new file stays pending until FlushDirectory, so
  // the file can still be missing after a power cut.
  it->second->Flushed = it->second->Current;
  it->second->Pending.clear();
  ++FileFlushes;
  return true;
}

bool TPowerLossFileSystem::FlushDirectory(std::string_view name) {
  if (!Step()) {
    SetLastError(21);
    return false;
  }
  if (FlushFails()) {
    SetLastError(FlushError);
    return false;
  }
  // The directory flushed is the parent of name. Its changes are replayed in order, so a file
  // created as a and renamed to b ends up as b alone.
  TDirectory& dir = Directories[DirectoryOf(Key(name))];
  for (const TDirOp& op : dir.Pending) {
    if (!op.NewName.empty()) {
      dir.Flushed.erase(op.Name);
      if (op.Node) dir.Flushed[op.NewName] = op.Node;
    } else if (op.Node) {
      dir.Flushed[op.Name] = op.Node;
    } else {
      dir.Flushed.erase(op.Name);
    }
  }
  dir.Pending.clear();
  ++DirectoryFlushes;
  return true;
}

void TPowerLossFileSystem::FlushEverything() {
  for (auto& [key, node] : Names) {
    node->Flushed = node->Current;
    node->Pending.clear();
  }
  // The old entries go before the refill below, or deleted and renamed files would stay in
  // Flushed.
  for (auto& [key, dir] : Directories) {
    dir.Pending.clear();
    dir.Flushed.clear();
  }
  for (auto& [key, node] : Names) Directories[DirectoryOf(key)].Flushed[key] = node;
}

void TPowerLossFileSystem::BuildImage(std::mt19937_64& random, std::string_view directory,
                                      std::string_view imageDirectory) {
  const std::string dirKey = Key(directory);
  std::map<std::string, std::shared_ptr<TNode>> names;
  auto found = Directories.find(dirKey);
  if (found != Directories.end()) {
    const TDirectory& dir = found->second;
    names = dir.Flushed;
    // Directory changes survive as a leading run, never a later one without those before it. The +
    // 1 lets all be kept: three pending changes give 0 to 3.
    const std::size_t kept = std::size_t(random() % (dir.Pending.size() + 1));
    for (std::size_t i = 0; i < kept; ++i) {
      const TDirOp& op = dir.Pending[i];
      if (!op.NewName.empty()) {
        names.erase(op.Name);
        if (op.Node) names[op.NewName] = op.Node;
      } else if (op.Node) {
        names[op.Name] = op.Node;
      } else {
        names.erase(op.Name);
      }
    }
  }
  // A base class object, so building the image goes past Step and the failure counters and works
  // even when Dead is set.
  TMrvMemoryFileSystem plain;
  plain.ForcePath(imageDirectory);
  std::string target(imageDirectory);
  if (!target.empty() && target.back() != '\\' && target.back() != '/') target += '\\';
  // The image takes the place of whatever the directory holds (the files
  // name each other by their full names, so the image may have to lie
  // where they did); the record here is not touched by that.
  std::vector<std::string> old;
  TMrvFindFileRec rec;
  for (bool found = plain.FindFirstFile(target + "*", 0, rec); found; found = plain.FindNextFile(rec))
    old.push_back(target + rec.Name);
  plain.FindFileClose(rec);
  for (const std::string& name : old) plain.DeleteFile(name);
  for (const auto& [key, node] : names) {
    std::vector<uint8_t> bytes = node->Flushed;
    std::vector<int64_t> sizes{int64_t(bytes.size())};
    // About one file in four gets all its sectors and its latest size. Otherwise each sector write
    // is kept or lost by a coin toss, so a newer sector may stand beside an older one.
    const bool allSectors = random() % 4 == 0;
    for (const TEvent& e : node->Pending) {
      if (e.Size) {
        sizes.push_back(e.Value);
        continue;
      }
      if (!allSectors && random() % 2 == 0) continue;
      const std::size_t from = std::size_t(e.Value * SectorSize);
      if (bytes.size() < from + SectorSize) bytes.resize(from + SectorSize, 0);
      std::memcpy(bytes.data() + from, e.Bytes.data(), SectorSize);
    }
    sizes.push_back(int64_t(node->Current.size()));
    // The size is one the file had: as flushed, as now, or one between.
    const int64_t size = allSectors ? sizes.back() : sizes[std::size_t(random() % sizes.size())];
    // Cuts the padding of the last sector, or fills with zeros where the size arrived without the
    // data: 100 bytes written to an empty file may come out as 100 zeros.
    bytes.resize(std::size_t(size), 0);
    const std::string name = target + key.substr(key.find_last_of('\\') + 1);
    const int32_t handle = plain.CreateFile(name);
    if (handle < 0) continue;
    if (!bytes.empty()) plain.FileWrite(handle, 0, bytes.data(), int32_t(bytes.size()));
    plain.CloseFile(handle);
  }
}

}  // namespace brenmox::testing
