#include "stashwell/swarctyp.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "platform/text.h"
#include "platform/volume.h"
#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"

namespace stashwell {
namespace {

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Runs with the current directory set to dir (when not empty) and always
// returns to the previous one, also when an error leaves.
class CurrentDirectoryScope {
public:
  explicit CurrentDirectoryScope(const std::string& dir) {
    if (dir.empty()) return;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return;
    std::string target = swplatform::MapPath(dir);
    if (chdir(target.c_str()) == 0) FOld = buf;
  }
  ~CurrentDirectoryScope() {
    if (!FOld.empty() && chdir(FOld.c_str()) != 0) {
      // Nothing sensible is left to do; the next relative name fails loudly.
    }
  }

private:
  std::string FOld;
};

// A Linux path made absolute against the current directory.
std::string AbsoluteLinuxPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  return path.empty() ? std::string(buf) : std::string(buf) + "/" + path;
}

// Whether two entries to be added name the same file on disk: the same
// path, or the same file reached by two paths.
bool SameDiskFile(const TSwArchiveItem& a, const TSwArchiveItem& b) {
  if (a.FAction != aaAdd && a.FAction != aaFreshen) return false;
  auto pathOf = [](const TSwArchiveItem& i) {
    return i.FDiskPath.empty() ? AbsoluteLinuxPath(swplatform::MapPath(i.FDiskFileName)) : i.FDiskPath;
  };
  const std::string pa = pathOf(a), pb = pathOf(b);
  return pa == pb || swplatform::SameFile(pa, pb);
}

}  // namespace

bool TSwArchiveItem::MatchesMask(const std::string& Mask) const {
  std::string m = Slashes(Mask);
  std::string drive, dir, name;
  SplitPathName(m, drive, dir, name);
  // A directory entry ("docs/") matches by its folder's own name: its file
  // name part is empty, which no mask but an empty one matches.
  std::string n = Slashes(GetFileName());
  if (n.size() > 1 && n.back() == '\\') n.pop_back();
  return MatchesWildcard(n, dir + name);
}

TSwArchiveList::TSwArchiveList() : FBuckets(kBuckets, nullptr) {}
TSwArchiveList::~TSwArchiveList() = default;

uint32_t TSwArchiveList::HashOf(const std::string& Name) {
  std::string up = platform::AnsiUpperCase(Name);
  uint32_t h = 0;
  for (unsigned char c : up) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h % kBuckets;
}

int32_t TSwArchiveList::Add(std::unique_ptr<TSwArchiveItem> Item) {
  Item->FListKey = Item->GetDiskName();
  uint32_t b = HashOf(Item->FListKey);
  Item->FNextInBucket = FBuckets[b];
  FBuckets[b] = Item.get();
  FList.push_back(std::move(Item));
  return int32_t(FList.size() - 1);
}

void TSwArchiveList::Clear() {
  FList.clear();
  std::fill(FBuckets.begin(), FBuckets.end(), nullptr);
}

bool TSwArchiveList::Unlink(TSwArchiveItem* Item, uint32_t Bucket) {
  TSwArchiveItem** link = &FBuckets[Bucket];
  while (*link && *link != Item) link = &(*link)->FNextInBucket;
  if (!*link) return false;
  *link = Item->FNextInBucket;
  Item->FNextInBucket = nullptr;
  return true;
}

void TSwArchiveList::Delete(int32_t Index) {
  TSwArchiveItem* item = FList.at(size_t(Index)).get();
  // An entry is in the bucket of its name; should it not be (its name was
  // changed behind the list's back), every bucket is searched.
  if (!Unlink(item, HashOf(item->FListKey)))
    for (uint32_t b = 0; b < kBuckets && !Unlink(item, b); ++b) {
    }
  FList.erase(FList.begin() + Index);
}

void TSwArchiveList::Rehash(TSwArchiveItem* Item) {
  if (!Unlink(Item, HashOf(Item->FListKey)))
    for (uint32_t b = 0; b < kBuckets && !Unlink(Item, b); ++b) {
    }
  Item->FListKey = Item->GetDiskName();
  const uint32_t b = HashOf(Item->FListKey);
  Item->FNextInBucket = FBuckets[b];
  FBuckets[b] = Item;
}

TSwArchiveItem* TSwArchiveList::FindLiveName(const std::string& Name) const {
  for (TSwArchiveItem* p = FBuckets[HashOf(Name)]; p; p = p->FNextInBucket)
    if (p->FAction != aaDelete && p->FListKey == Name) return p;
  return nullptr;
}

TSwArchive::TSwArchive(const std::string& FileName, uint16_t OpenMode)
    : TSwArchive(FileName, OpenMode, std::make_unique<TSwFileStream>(FileName, OpenMode)) {}

TSwArchive::TSwArchive(const std::string& FileName, uint16_t OpenMode, std::unique_ptr<TSwStream> Stream) {
  FStatus = asInvalid;
  FStream = std::move(Stream);
  FOwnsStream = true;
  FArchiveName = FileName;
  FOpenMode = OpenMode;
  FOnProgress = [this](uint8_t Progress, bool& Abort) { ReportCodecProgress(Progress, Abort); };
  FBaseDirectory = ExcludeTrailingBackslash(ExtractFilePath(swplatform::ProgramFileName()));
  FIsDirty = false;
  FAutoSave = false;
  FStoreOptions = 0;
  FExtractOptions = 0;
  FStatus = asIdle;
}

TSwArchive::~TSwArchive() { FItemList.Clear(); }

void TSwArchive::ReportItemFailure(TSwArchiveItem* Item, TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                   int32_t ErrorCode) {
  if (FOnItemFailure) FOnItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TSwArchive::ReportItemError(TSwArchiveItem* Item, TSwProcessType ProcessType, const std::exception_ptr& Error) {
  auto [cls, code] = ClassifyError(Error);
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& e) {
    FItemFailureText = e.what();
  } catch (...) {
    FItemFailureText.clear();
  }
  ReportItemFailure(Item, ProcessType, cls, code);
  FItemFailureText.clear();
}

void TSwArchive::ReportArchiveProgress(uint8_t Progress, bool& Abort) {
  Abort = false;
  if (FOnArchiveProgress) FOnArchiveProgress(this, Progress, Abort);
}

void TSwArchive::ReportItemProgress(TSwArchiveItem* Item, uint8_t Progress, bool& Abort) {
  Abort = false;
  if (FOnArchiveItemProgress) FOnArchiveItemProgress(this, Item, Progress, Abort);
}

void TSwArchive::AskProcessItem(TSwArchiveItem* Item, TSwProcessType ProcessType, bool& Confirm) {
  Confirm = true;
  if (FOnConfirmProcessItem) FOnConfirmProcessItem(this, Item, ProcessType, Confirm);
}

void TSwArchive::AskSave(bool& Confirm) {
  Confirm = true;
  if (FOnConfirmSave) FOnConfirmSave(this, Confirm);
}

void TSwArchive::NotifyLoaded() {
  if (FOnLoad) FOnLoad(this);
}

void TSwArchive::ReportCodecProgress(uint8_t Progress, bool& Abort) {
  Abort = false;
  ReportItemProgress(FCurrentItem, Progress, Abort);
}

void TSwArchive::NotifySaved() {
  if (FOnSave) FOnSave(this);
}

std::string TSwArchive::StoredNameOf(const std::string& Name) {
  std::string n = Slashes(Name);
  if (FDOSMode) {
    bool hasDrive = n.size() >= 2 && n[1] == ':';
    if (!hasDrive && !(n.size() && n[0] == '\\')) n = IncludeTrailingBackslash(FBaseDirectory) + n;
    n = ShortPathOf(n);
  }
  if (FStoreOptions & soStripDrive) StripDriveOf(n);
  if (!n.empty() && n[0] == '\\') n.erase(0, 1);
  if (FStoreOptions & soStripPath) n = ExtractFileName(n);
  if (FStoreOptions & soRemoveDots) StripLeadingDots(n);
  return n;
}

void TSwArchive::SetBaseDirectory(const std::string& Value) {
  std::string v = Value;
  if (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.pop_back();
  if (!v.empty() && !IsDirectory(v)) throw ESwNoSuchDirectory();
  FBaseDirectory = v;
}

void TSwArchive::EnsureValid() const {
  if (FStatus == asInvalid) throw ESwNoArchive();
}

void TSwArchive::BeginWork() {
  FPadLock.SetHeld(true);
  FStatus = asBusy;
}

void TSwArchive::EndWork() {
  if (FStatus == asBusy) FStatus = asIdle;
  FPadLock.SetHeld(false);
}

namespace {

// Keeps the archive marked busy for one operation, however it ends.
class TWorkScope {
public:
  explicit TWorkScope(TSwArchive& Archive) : FArchive(Archive) { FArchive.BeginWork(); }
  ~TWorkScope() { FArchive.EndWork(); }
  TWorkScope(const TWorkScope&) = delete;
  TWorkScope& operator=(const TWorkScope&) = delete;

private:
  TSwArchive& FArchive;
};

}  // namespace

std::unique_ptr<TSwArchiveItem> TSwArchive::NewFoundItem(const TSwFoundFile& Found) {
  auto item = NewItem(Found.Name);
  item->FDiskPath = Found.LinuxPath;
  return item;
}

void TSwArchive::AddMatching(const std::string& Mask, uint32_t Attributes) {
  EnsureValid();
  std::string mask = Slashes(Mask);
  bool wild = mask.find_first_of("*?") != std::string::npos;
  uint8_t kind = PathKindOf(mask);
  bool recurse = kind == 0 && (FStoreOptions & soRecurse) != 0;
  // The archive being written is never a file of its own; its name is
  // relative to the directory we are in now, not to the base directory.
  const std::string self = AbsoluteLinuxPath(swplatform::MapPath(FArchiveName));
  // A full path (drive or server) is taken as it stands; anything else is
  // relative to the base directory. A rooted Linux path needs no change
  // of directory either, but changing it does no harm.
  CurrentDirectoryScope scope(kind == 2 ? std::string() : FBaseDirectory);
  if (!(wild || recurse)) {
    AddEntry(NewItem(mask));
    return;
  }
  std::vector<TSwFoundFile> found;
  std::vector<TSwSkippedFile> skipped;
  FindMatchingDiskFiles(mask, Attributes & ~faDirectory, recurse, found, &skipped);
  const std::string here = AbsoluteLinuxPath(std::string());
  auto absolute = [&here](const std::string& p) { return !p.empty() && p[0] == '/' ? p : here + "/" + p; };
  for (auto& s : skipped) {
    if (s.Failed) ++FItemsMissed;
    if (FOnSkippedFile) FOnSkippedFile(this, absolute(s.LinuxPath), s.Reason, s.Failed);
  }
  // Only a file with the archive's inode (or a link, which may lead to it)
  // needs a closer look.
  struct stat selfStat;
  const bool selfExists = stat(self.c_str(), &selfStat) == 0;
  for (auto& f : found) {
    f.LinuxPath = absolute(f.LinuxPath);
    if (selfExists && (f.Inode == uint64_t(selfStat.st_ino) || f.IsSymlink) && swplatform::SameFile(f.LinuxPath, self))
      continue;
    AddEntry(NewFoundItem(f));
  }
}

void TSwArchive::AddEntry(std::unique_ptr<TSwArchiveItem> Item) {
  EnsureValid();
  if (TSwArchiveItem* taken = FItemList.FindLiveName(Item->GetDiskName())) {
    // The same file found again (masks that overlap: "*.txt;*.*") is in
    // the archive already, and nothing is missing. Only another file under
    // a name already taken is one the archive cannot hold.
    if (SameDiskFile(*taken, *Item)) return;
    ++FItemsMissed;
    FItemFailureText = SwText(7);
    ReportItemFailure(Item.get(), ptAdd, ecSwException, 7);
    FItemFailureText.clear();
    return;
  }
  TWorkScope work(*this);
  bool confirm = true;
  AskProcessItem(Item.get(), ptAdd, confirm);
  if (confirm) {
    Item->FAction = aaAdd;
    FItemList.Add(std::move(Item));
    FIsDirty = true;
    if (FAutoSave) Commit();
  }
}

std::string TSwArchive::ExtractTargetOf(const TSwArchiveItem& Item, const std::string& NewName) const {
  FLastTargetItem = &Item;
  FLastTargetName = NewName;
  FLastTarget = ExtractTargetCheck(Item, NewName);
  return FLastTarget;
}

std::string TSwArchive::CheckedExtractTarget(const TSwArchiveItem& Item, const std::string& NewName) const {
  // The check made just before for this very entry serves once.
  if (FLastTargetItem == &Item && FLastTargetName == NewName) {
    FLastTargetItem = nullptr;
    return FLastTarget;
  }
  ExtractTargetOf(Item, NewName);
  FLastTargetItem = nullptr;
  return FLastTarget;
}

std::string TSwArchive::ExtractTargetCheck(const TSwArchiveItem& Item, const std::string& NewName) const {
  FLastTargetExists = false;
  std::string n = NewName == Item.GetFileName() ? Item.GetDiskName() : swplatform::AnsiToUtf8(NewName);
  n = Slashes(n);
  if (!(FExtractOptions & eoRestorePath)) n = ExtractFileName(n);
  if (n.empty() || n[0] == '\\' || n.find(':') != std::string::npos) return std::string();
  std::vector<std::string> comps;
  SplitDirectories(n, comps);
  for (auto& c : comps)
    if (c == "..") return std::string();
  // Every level that already exists below the base directory must be a real
  // directory, not a link that could lead elsewhere; the target itself must
  // not be a link either. Names below the base directory are taken exactly
  // as stored: "A.txt" is not "a.txt".
  if (FMappedBase.empty() || FMappedBaseFor != FBaseDirectory) {
    FMappedBase = FBaseDirectory.empty() ? std::string(".") : swplatform::MapPath(FBaseDirectory);
    FMappedBaseFor = FBaseDirectory;
  }
  std::string path = FMappedBase;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].empty() || comps[i] == ".") continue;
    path += "/" + comps[i];
    const bool level = i + 1 < comps.size();
    if (level && IsKnownDirectory(path)) continue;
    struct stat st;
    if (!level) FLastTargetExists = false;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!level) {
      FLastTargetExists = true;
      FLastTargetStat = st;
    }
    if (S_ISLNK(st.st_mode)) return std::string();
    if (level && !S_ISDIR(st.st_mode)) return std::string();
    if (level) AddKnownDirectory(path);
  }
  return path;
}

bool TSwArchive::LastTargetStat(struct ::stat& St) const {
  if (!FLastTargetExists) return false;
  St = FLastTargetStat;
  return true;
}

bool TSwArchive::IsRemovableDirectory(const std::string& LinuxPath) {
  if (FRemovableAsked.empty() || FRemovableAsked != LinuxPath) {
    FRemovableAnswer = platform::Volumes().IsRemovable(LinuxPath);
    FRemovableAsked = LinuxPath;
  }
  return FRemovableAnswer;
}

void TSwArchive::ExtractIndex(int32_t Index, const std::string& NewName) {
  EnsureValid();
  TSwArchiveItem* item = Items(Index);
  CommitIfChanged(item);
  TWorkScope work(*this);
  bool confirm = true;
  AskProcessItem(item, ptExtract, confirm);
  if (confirm) {
    std::string name = NewName.empty() ? item->GetFileName() : NewName;
    FCurrentItem = item;
    try {
      // A stored name is outside input: one that would land outside the
      // base directory is refused as a failure of that entry.
      if (ExtractTargetOf(*item, name).empty()) throw ESwZipUnsafeName();
      ExtractEntry(Index, name);
    } catch (const ESwUserAbort&) {
      // A stop asked for by the user ends the whole run, as every other
      // abort does, instead of moving on to the next entry.
      throw;
    } catch (...) {
      ReportItemError(item, ptExtract, std::current_exception());
    }
  }
}

void TSwArchive::ExtractMatching(const std::string& Mask) {
  // The base directory is already in the ANSI code page; converting it again
  // from OEM would name another directory for any non-ASCII name.
  EnsureValid();
  int32_t count = Count();
  for (int32_t i = 0; i < count && i < Count(); ++i) {
    if (Items(i)->MatchesMask(Mask)) ExtractIndex(i, std::string());
    bool abort = false;
    ReportArchiveProgress(PercentOf(int64_t(i) + 1, count), abort);
    if (abort) throw ESwUserAbort();
  }
  bool abort = false;
  ReportArchiveProgress(100, abort);
}

void TSwArchive::RenameEntry(TSwArchiveItem* Item, const std::string& NewName) {
  EnsureValid();
  std::string stored = StoredNameOf(NewName);
  if (FItemList.HasLiveName(swplatform::AnsiToUtf8(stored))) {
    FItemFailureText = SwText(7);
    ReportItemFailure(Item, ptMove, ecSwException, 7);
    FItemFailureText.clear();
    return;
  }
  CommitIfChanged(Item);
  TWorkScope work(*this);
  bool confirm = true;
  AskProcessItem(Item, ptMove, confirm);
  if (confirm) {
    Item->SetFileName(stored);
    FItemList.Rehash(Item);
    Item->FAction = aaMove;
    FIsDirty = true;
    if (FAutoSave) Commit();
  }
}

void TSwArchive::Commit() {
  if (FStatus == asInvalid || !FIsDirty) return;
  TWorkScope work(*this);
  bool confirm = true;
  AskSave(confirm);
  if (confirm) {
    WriteArchive();
    FIsDirty = false;
    NotifySaved();
  }
}

void TSwArchive::CommitIfChanged(TSwArchiveItem* Item) {
  if (Item && Item->FAction != aaNone) Commit();
}

void TSwArchive::ReadAll() {
  TWorkScope work(*this);
  try {
    ReadDirectory();
    if (FStatus != asInvalid) FStatus = asIdle;
  } catch (...) {
    NotifyLoaded();
    throw;
  }
  NotifyLoaded();
}

}  // namespace stashwell
