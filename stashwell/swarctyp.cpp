#include "stashwell/swarctyp.h"

#include <unistd.h>

#include <climits>
#include <sys/stat.h>

#include "platform/text.h"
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

}  // namespace

bool TSwArchiveItem::MatchesMask(const std::string& Mask) const {
  std::string m = Slashes(Mask);
  std::string drive, dir, name;
  SplitPathName(m, drive, dir, name);
  return MatchesWildcard(Slashes(GetFileName()), dir + name);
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
  uint32_t b = HashOf(Item->GetFileName());
  Item->FNextInBucket = FBuckets[b];
  FBuckets[b] = Item.get();
  FList.push_back(std::move(Item));
  return int32_t(FList.size() - 1);
}

void TSwArchiveList::Clear() {
  FList.clear();
  std::fill(FBuckets.begin(), FBuckets.end(), nullptr);
}

void TSwArchiveList::Delete(int32_t Index) {
  TSwArchiveItem* item = FList.at(size_t(Index)).get();
  // The name may have changed since the entry was linked (a rename), so its
  // chain is found by walking every bucket that could hold it.
  for (auto& head : FBuckets) {
    TSwArchiveItem** link = &head;
    while (*link && *link != item) link = &(*link)->FNextInBucket;
    if (*link) {
      *link = item->FNextInBucket;
      break;
    }
  }
  FList.erase(FList.begin() + Index);
}

bool TSwArchiveList::HasLiveName(const std::string& Name) const {
  std::string up = platform::AnsiUpperCase(Name);
  // A renamed entry stays in the bucket of its old name; the list is also
  // searched so that a rename cannot hide a name.
  for (TSwArchiveItem* p = FBuckets[HashOf(Name)]; p; p = p->FNextInBucket)
    if (p->FAction != aaDelete && platform::AnsiUpperCase(p->GetFileName()) == up) return true;
  for (auto& p : FList)
    if (p->FAction == aaMove && platform::AnsiUpperCase(p->GetFileName()) == up) return true;
  return false;
}

TSwArchive::TSwArchive(const std::string& FileName, uint16_t OpenMode) {
  FStatus = asInvalid;
  FStream = std::make_unique<TSwFileStream>(FileName, OpenMode);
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

TSwArchive::~TSwArchive() {
  while (FItemList.Count() > 0) FItemList.Delete(FItemList.Count() - 1);
}

void TSwArchive::ReportItemFailure(TSwArchiveItem* Item, TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                   int32_t ErrorCode) {
  if (FOnItemFailure) FOnItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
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

void TSwArchive::AddMatching(const std::string& Mask, uint32_t Attributes) {
  EnsureValid();
  std::string mask = Slashes(Mask);
  bool wild = mask.find_first_of("*?") != std::string::npos;
  uint8_t kind = PathKindOf(mask);
  bool recurse = kind == 0 && (FStoreOptions & soRecurse) != 0;
  std::vector<std::string> names;
  {
    // A full path (drive or server) is taken as it stands; anything else is
    // relative to the base directory. A rooted Linux path needs no change
    // of directory either, but changing it does no harm.
    CurrentDirectoryScope scope(kind == 2 ? std::string() : FBaseDirectory);
    if (wild || recurse)
      FindMatchingFiles(mask, Attributes & ~faDirectory, names, recurse);
    else
      names.push_back(mask);
    for (auto& n : names) AddEntry(NewItem(n));
  }
}

void TSwArchive::AddEntry(std::unique_ptr<TSwArchiveItem> Item) {
  EnsureValid();
  if (FItemList.HasLiveName(Item->GetFileName())) {
    ReportItemFailure(Item.get(), ptAdd, ecSwException, 7);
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

bool TSwArchive::IsSafeTarget(const std::string& NewName) const {
  std::string n = Slashes(NewName);
  if (n.empty() || n[0] == '\\' || n.find(':') != std::string::npos) return false;
  std::vector<std::string> comps;
  SplitDirectories(n, comps);
  for (auto& c : comps)
    if (c == "..") return false;
  // Every level that already exists below the base directory must be a real
  // directory, not a link that could lead elsewhere; the target itself must
  // not be a link either.
  std::string path = FBaseDirectory;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].empty() || comps[i] == ".") continue;
    path = path.empty() ? comps[i] : IncludeTrailingBackslash(path) + comps[i];
    struct stat st;
    std::string onDisk = swplatform::MapPath(path);
    if (lstat(onDisk.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return false;
    if (i + 1 < comps.size() && !S_ISDIR(st.st_mode)) return false;
  }
  return true;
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
      bool restorePath = (FExtractOptions & eoRestorePath) != 0;
      if (!IsSafeTarget(restorePath ? name : ExtractFileName(Slashes(name))))
        throw ESwException(SwText(26), 26);
      ExtractEntry(Index, name);
    } catch (const ESwUserAbort&) {
      // A stop asked for by the user ends the whole run, as every other
      // abort does, instead of moving on to the next entry.
      throw;
    } catch (...) {
      auto [cls, code] = ClassifyError(std::current_exception());
      ReportItemFailure(item, ptExtract, cls, code);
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
  if (FItemList.HasLiveName(stored)) {
    ReportItemFailure(Item, ptMove, ecSwException, 7);
    return;
  }
  CommitIfChanged(Item);
  TWorkScope work(*this);
  bool confirm = true;
  AskProcessItem(Item, ptMove, confirm);
  if (confirm) {
    Item->SetFileName(stored);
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
