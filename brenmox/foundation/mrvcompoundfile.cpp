/*
 * Keeps named files and directories inside one container file, as chains of fixed-size pages
 * linked by a chain table that starts in page 0. A face hands out handles and works through an
 * implementation that holds the open file, the page caches and the lock, and that several faces of
 * a process may share. Access runs in sections, opened by a Begin and closed by an End. Changes to
 * directories and chain table wait in memory for a commit, which writes them in an order that
 * leaves the container usable when a process dies half-way.
 */
#include "brenmox/foundation/mrvcompoundfile.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/paths.h"

namespace brenmox {

// Results of the container's locks and path operations: 0 (or 1 for a find),
// or a negated system error code.
namespace mrvcfresult {
constexpr int32_t Failed = -1;  // a rename across directories
constexpr int32_t NotFound = -int32_t(platform::ERROR_FILE_NOT_FOUND);  // no such file, or a directory not removable
constexpr int32_t PathNotFound = -int32_t(platform::ERROR_PATH_NOT_FOUND);  // the parent directory is missing
constexpr int32_t InUse = -int32_t(platform::ERROR_SHARING_VIOLATION);  // section refused, or the file has handles
constexpr int32_t AlreadyExists = -int32_t(platform::ERROR_ALREADY_EXISTS);  // the name is taken
}  // namespace mrvcfresult

namespace {

constexpr int64_t P = MrvCompoundPageSize;

// Numbers are stored lowest byte first and put together byte by byte, so the format does not
// depend on the machine and a field may start at an odd offset, such as the size at byte 81 of a
// directory entry.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t GetI32(const uint8_t* p) { return int32_t(GetU32(p)); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutI32(uint8_t* p, int32_t v) { PutU32(p, uint32_t(v)); }
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }
void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, uint32_t(v));
  PutU32(p + 4, uint32_t(v >> 32));
}
double GetDouble(const uint8_t* p) {
  uint64_t bits = GetU64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
void PutDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutU64(p, bits);
}

// Header fields, offsets in page 0.
constexpr int64_t HdrMagic = 0, HdrVersion = 4, HdrPageSize = 8, HdrPageCount = 12, HdrRootSize = 16,
                  HdrFirstFree = 20, HdrChangeCounter = 24;

// Each "%d" or "%s" takes the next argument as it stands, so numbers are passed already turned
// into text. The pattern "page %d of %s" with "5" and "x" gives "page 5 of x"; when the arguments
// are used up, further placeholders stay in the text.
std::string FormatD(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 'd' || pattern[i + 1] == 's') &&
        it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string Format1(std::string_view pattern, std::string_view arg) { return FormatD(pattern, {std::string(arg)}); }

// Paths inside a container: "\" separated; "/" is taken as "\" and runs of
// separators count as one.
std::string NormalizePath(std::string_view path) {
  // "/a//b" becomes "\a\b". A separator at the end stays, since callers use it to tell a directory
  // from a file name.
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    char d = c == '/' ? '\\' : c;
    if (d == '\\' && !out.empty() && out.back() == '\\') continue;
    out += d;
  }
  return out;
}
// The separator stays with the directory part: "\a\b" splits into "\a\" here and "b" in NamePart.
// A name without a separator gives an empty directory part, which GetVirtualDirectory takes as the
// root.
std::string DirPart(std::string_view path) {
  size_t pos = path.rfind('\\');
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}
std::string NamePart(std::string_view path) {
  size_t pos = path.rfind('\\');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}
std::string WithoutTrailingDelimiter(std::string_view path) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}
// Names are cut the same way when stored and when looked up, so a long name still finds its entry.
std::string CutName(std::string_view name) {
  return std::string(name.substr(0, std::min<size_t>(name.size(), MrvMaxNameLength)));
}

// The platform's packed file date (local time): date in the high word,
// time in the low word, seconds halved.
int32_t DateTimeToFileDate(double value) {
  // Written as a negated test so that a NaN is turned away together with zero and negative values.
  if (!(value > 0.0) || value > 2958465.0) return 0;
  platform::DateTimeParts d = platform::DecodeDateTime(value);
  if (d.Year < 1980 || d.Year > 2107) return 0;
  uint32_t date = uint32_t((d.Year - 1980) << 9 | d.Month << 5 | d.Day);
  // 15 March 2024, 10:30:20 gives the date 44 << 9 | 3 << 5 | 15 = 0x586F and the time 10 << 11 |
  // 30 << 5 | 10 = 0x53CA, together 0x586F53CA. From 2044 on the top bit is set and the result is
  // negative.
  uint32_t time = uint32_t(d.Hour << 11 | d.Minute << 5 | d.Second / 2);
  return int32_t(date << 16 | time);
}

// The process-wide list of open containers that faces with shared access
// share. Created on first use and kept for the life of the process.
struct OpenContainerList {
  // Guards the list and also the opening of its containers: Open keeps it from the search to the
  // insertion, so two faces cannot both open the same container.
  std::mutex Mutex;
  std::vector<std::unique_ptr<TMrvCompoundFileImpl>> List;
};
OpenContainerList& OpenContainers() {
  // Allocated and not deleted, so that the list is still there when a face is destroyed while the
  // process's static objects go down.
  static OpenContainerList* list = new OpenContainerList;
  return *list;
}

// The check of inner files that PerformCheck runs, set by the layer that
// knows what the files hold. Kept for the life of the process, as the list
// above.
struct InnerFileCheckSlot {
  std::mutex Mutex;
  TMrvInnerFileCheck Check;
};
InnerFileCheckSlot& InnerFileCheckOfProcess() {
  static InnerFileCheckSlot* slot = new InnerFileCheckSlot;
  return *slot;
}

bool SameContainerName(const std::string& a, const std::string& b) {
  // Two spellings of one path must find the same container. When either path has no canonical
  // form, the plain names are compared without regard to case.
  std::string ca = platform::CanonicalPath(a), cb = platform::CanonicalPath(b);
  if (!ca.empty() && !cb.empty()) return ca == cb;
  return platform::SameNameIgnoringCase(a, b);
}

// Ends a section when the scope is left, however it is left.
class SectionEnd {
public:
  // Made right after a Begin that returned true, with the same client and the same kind of
  // section. Made after a refused Begin it would take away a count that nobody raised.
  SectionEnd(TMrvCompoundFileImpl& impl, int32_t client, bool write)
      : Impl(impl), Client(client), Write(write) {}
  ~SectionEnd() {
    try {
      if (Write)
        Impl.EndWrite(Client);
      else
        Impl.EndRead(Client);
    } catch (...) {
      // The counts were raised by the Begin this guard pairs with; ending
      // cannot fail here.
    }
  }
  SectionEnd(const SectionEnd&) = delete;
  SectionEnd& operator=(const SectionEnd&) = delete;

private:
  TMrvCompoundFileImpl& Impl;
  int32_t Client;
  bool Write;
};

}  // namespace

// ------------------------------------------------------------ writer

int64_t TMrvContainerWriter::Write(platform::File& file, int64_t offset, const iovec* parts, int count) {
  if (count == 1) return file.WriteAt(offset, parts[0].iov_base, parts[0].iov_len);
  int64_t want = 0;
  for (int i = 0; i < count; ++i) want += int64_t(parts[i].iov_len);
  // Several buffers go out in one system call at one offset. Fewer bytes than asked for count as a
  // full disk, so for several buffers the caller gets the whole length or -1 with the error set.
  const ssize_t done = ::pwritev(file.Handle(), parts, count, off_t(offset));
  if (done < 0) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  if (done < want) {
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return -1;
  }
  return done;
}

bool TMrvContainerWriter::SetFileSize(platform::File& file, int64_t size) { return file.SetSize(size); }

bool TMrvContainerWriter::Flush(platform::File& file) { return file.Flush(); }

namespace {
TMrvContainerWriter& DirectWriter() {
  static TMrvContainerWriter writer;
  return writer;
}
}  // namespace

// ------------------------------------------------------------ directory entry

void TMrvDirectoryEntry::Encode(uint8_t* out) const {
  // The layout is fixed by byte offsets: name 0 to 79, flags 80, size 81, creation time 89,
  // modification time 97, start page 105. Decode reads the same offsets, so the two must change
  // together. Filling with zeros first ends the name and leaves unused bytes the same on each
  // write.
  std::memset(out, 0, MrvDirectoryEntrySize);
  std::string name = CutName(Name);
  std::memcpy(out, name.data(), name.size());
  out[80] = Flags;
  PutU64(out + 81, uint64_t(Size));
  PutDouble(out + 89, CreationTime);
  PutDouble(out + 97, ModificationTime);
  PutI32(out + 105, StartPage);
}

TMrvDirectoryEntry TMrvDirectoryEntry::Decode(const uint8_t* in) {
  TMrvDirectoryEntry e;
  // The name ends at its first zero byte or after 80 bytes, so a field without an end cannot run
  // on into the flags.
  size_t len = 0;
  while (len < 80 && in[len] != 0) ++len;
  e.Name.assign(reinterpret_cast<const char*>(in), len);
  e.Flags = in[80];
  e.Size = int64_t(GetU64(in + 81));
  e.CreationTime = GetDouble(in + 89);
  e.ModificationTime = GetDouble(in + 97);
  e.StartPage = GetI32(in + 105);
  return e;
}

// ------------------------------------------------------------ virtual file

TMrvVirtualFile::TMrvVirtualFile(TMrvCompoundFileImpl& impl, int64_t size, int32_t startPage)
    : Impl(impl), StartPage(startPage), Size(size) {}

// The parent is kept by address and asked for the entry again later, so it must outlive this
// object. RemoveDir checks for such children before it frees a directory.
TMrvVirtualFile::TMrvVirtualFile(TMrvVirtualDirectory& parent, int32_t entryIndex)
    : Impl(parent.GetImpl()), Parent(&parent), EntryIndex(entryIndex), SizeKnown(false) {
  ReadSizeFromEntry();
}

TMrvVirtualFile::~TMrvVirtualFile() = default;

bool TMrvVirtualFile::HasModifiedSlots() const {
  return std::any_of(Slots.begin(), Slots.end(),
                     [](const TMrvPageSlot& s) { return (s.Flags & (fpfNew | fpfModified)) != 0; });
}

// Takes start page and size from the directory entry, at first and again after DiscardBuffers. The
// values come from the disk, so they are checked against the page count before they are used: a
// start page outside the file, a size larger than the container or a size without pages counts as
// damage. What was known of the chain is dropped, since the entry may now name another one.
void TMrvVirtualFile::ReadSizeFromEntry() {
  TMrvDirectoryEntry e = Parent->ReadEntry(EntryIndex);
  if (e.IsFree()) {
    // Deleted (by another process) since this object was made.
    StartPage = -1;
    Size = 0;
  } else {
    const int64_t pageCount = Impl.GetPageCount();
    if (e.StartPage < -1 || e.StartPage >= pageCount)
      Impl.Damaged("entry \"" + e.Name + "\" starts at page " + std::to_string(e.StartPage));
    if (e.Size < 0 || e.Size > pageCount * P)
      Impl.Damaged("entry \"" + e.Name + "\" has size " + std::to_string(e.Size));
    if (e.StartPage < 0 && e.Size > 0) Impl.Damaged("entry \"" + e.Name + "\" has a size but no pages");
    StartPage = e.StartPage;
    Size = e.Size;
  }
  SizeKnown = true;
  Pages.clear();
  PagesSeen.clear();
  ChainComplete = false;
}

int64_t TMrvVirtualFile::GetSize() {
  if (!SizeKnown) ReadSizeFromEntry();
  return Size;
}

// Finds the page that holds the index-th page of the file, or -1 when the chain ends before it.
// The chain is walked as far as needed and remembered in Pages, so later calls go on from the last
// known page. For a chain 5, 9, 12 a first call with index 1 stores 5 and 9; index 3 then adds 12,
// meets the end and sets ChainComplete.
int32_t TMrvVirtualFile::PageOfIndex(int64_t index) {
  if (index < int64_t(Pages.size())) return Pages[size_t(index)];
  if (ChainComplete) return -1;
  const int64_t pageCount = Impl.GetPageCount();
  if (Pages.empty()) {
    if (StartPage < 0) {
      ChainComplete = true;
      return -1;
    }
    if (StartPage >= pageCount) Impl.Damaged("a chain starts beyond the last page");
    Pages.push_back(StartPage);
    PagesSeen.clear();
    PagesSeen.insert(StartPage);
  }
  // For the chain table this walk calls itself: GetFATEntry needs a chain-table page, which is
  // found by this method again. That ends because a chain-table page must have its own entry on an
  // earlier one, which is what the test in the loop insists on.
  const bool isChainTable = Parent == nullptr && StartPage == 0;
  while (int64_t(Pages.size()) <= index) {
    const int32_t last = Pages.back();
    // The chain table finds its own pages through entries it holds: an entry
    // on a page not yet known would need itself to be found.
    if (isChainTable && (MrvFatOffset + 4 * int64_t(last)) / P >= int64_t(Pages.size()))
      Impl.Damaged("the chain table does not hold its own entries");
    const int32_t next = Impl.GetFATEntry(last);
    if (next < 0) {
      ChainComplete = true;
      return -1;
    }
    if (next >= pageCount) Impl.Damaged("a chain leads to page " + std::to_string(next));
    // Each page may occur once in a chain. A second visit would make the walk endless.
    if (!PagesSeen.insert(next).second) Impl.Damaged("a chain runs in a circle");
    Pages.push_back(next);
  }
  return Pages[size_t(index)];
}

TMrvPageSlot* TMrvVirtualFile::FindSlot(int64_t index) {
  auto it = SlotIndex.find(index);
  if (it == SlotIndex.end()) return nullptr;
  // The list runs from the latest used slot to the oldest, which is the order TrimCache relies on.
  // Splicing moves the node without copying it, so the iterators in SlotIndex stay valid.
  Slots.splice(Slots.begin(), Slots, it->second);
  return &*it->second;
}

// Makes room before a slot is added, when the cache has reached its limit. Slots may vanish here,
// so a reference to a slot must not be kept across a call that can load another page of the same
// file.
void TMrvVirtualFile::TrimCache() {
  const size_t limit = Impl.GetCacheSlots();
  if (Slots.size() < limit) return;
  // Drop the oldest half at once: their pages go out in a few large
  // writes instead of one write per page. A changed page of a directory or
  // of the chain table waits for the commit, which orders such writes;
  // one that nothing on the disk uses yet may go now.
  const bool structure = IsDirectory() || Parent == nullptr;
  std::vector<std::list<TMrvPageSlot>::iterator> victims;
  for (auto it = Slots.end(); it != Slots.begin() && victims.size() < limit / 2;) {
    --it;
    // The locked slot is page 0 with the header, which the header functions expect to find in
    // memory.
    if ((it->Flags & fpfLocked) != 0) continue;
    if (structure && (it->Flags & (fpfNew | fpfModified)) != 0 && !Impl.IsFresh(it->PageNo)) continue;
    victims.push_back(it);
  }
  std::vector<TMrvPageSlot*> dirty;
  for (auto it : victims)
    if (it->Flags & (fpfNew | fpfModified)) dirty.push_back(&*it);
  // Writing comes before erasing: when a write fails and raises, the changed pages are still in
  // the cache and a later commit can try again.
  Impl.WritePages(dirty, StartPage);
  for (auto it : victims) {
    // Some buffers are kept for the next loads, which saves allocating and zeroing a whole page
    // each time.
    if (SparePages.size() < limit / 2) SparePages.push_back(std::move(it->Buffer));
    SlotIndex.erase(it->FilePos / P);
    Slots.erase(it);
  }
}

// Puts a page into the cache at the front of the list. A fresh page has no content on the disk
// that matters, so it is not read but marked new; other pages are read from the container. The
// caller may name in zeroFrom how many leading bytes it will overwrite at once.
TMrvPageSlot& TMrvVirtualFile::LoadPageSlot(int64_t index, int32_t pageNo, bool fresh, int64_t zeroFrom) {
  TrimCache();
  TMrvPageSlot slot;
  if (!SparePages.empty()) {
    slot.Buffer = std::move(SparePages.back());
    SparePages.pop_back();
    // A reused buffer still holds another page. The part the caller does not fill must be zeros,
    // or old data would reach the disk behind the file's end.
    if (fresh && zeroFrom < P) std::memset(slot.Buffer.get() + zeroFrom, 0, size_t(P - zeroFrom));
  } else {
    slot.Buffer = std::make_unique<uint8_t[]>(size_t(P));  // value-initialised: zeros
  }
  slot.PageNo = pageNo;
  slot.FilePos = index * P;
  slot.Flags = fresh ? fpfNew : 0;
  // Read before the slot is linked in, so a read that raises leaves neither a list node nor an
  // index entry behind.
  if (!fresh) Impl.LoadPage(pageNo, slot.Buffer.get());
  Slots.push_front(std::move(slot));
  SlotIndex[index] = Slots.begin();
  return Slots.front();
}

void TMrvVirtualFile::DropSlot(int64_t index) {
  auto it = SlotIndex.find(index);
  if (it == SlotIndex.end()) return;
  Slots.erase(it->second);
  SlotIndex.erase(it);
}

void TMrvVirtualFile::DropSlotsFrom(int64_t firstIndex) {
  for (auto it = Slots.begin(); it != Slots.end();) {
    if (it->FilePos / P >= firstIndex && (it->Flags & fpfLocked) == 0) {
      SlotIndex.erase(it->FilePos / P);
      it = Slots.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives the cached page that holds a position, loading it when needed. Writing exactly at the end
// of a file whose last page is full appends a page; other positions must lie in a page the chain
// already has. The coming bytes are those the caller is about to write from the start of a new
// page, so they need no zeroing.
TMrvPageSlot& TMrvVirtualFile::GetPageSlot(bool forWriting, int64_t position, int64_t coming) {
  const int64_t index = position / P;
  if (position == GetSize() && position % P == 0) {
    if (!forWriting) throw EInOutError("Invalid file position.");
    if (TMrvPageSlot* s = FindSlot(index)) return *s;
    // One page is appended. A chain longer than the size lends nothing:
    // such a tail is left by a writer that died, and its pages may already
    // be on the free list.
    int32_t last = index > 0 ? PageOfIndex(index - 1) : -1;
    if (index > 0 && last < 0) Impl.Damaged("a chain is shorter than its file");
    const bool first = last < 0;
    // With a negative last this starts a new chain and last comes back as its first page;
    // otherwise last is unchanged and the new page is linked behind it.
    const int32_t page = Impl.AppendFATEntries(last, 1);
    if (first) StartPage = last;
    // Pages known beyond the old end belong to the tail the new link has just cut off, so they are
    // forgotten before the new page takes their place.
    KeepChainPages(index);
    Pages.push_back(page);
    PagesSeen.insert(page);
    ChainComplete = true;
    return LoadPageSlot(index, page, true, std::clamp<int64_t>(coming, 0, P));
  }
  if (TMrvPageSlot* s = FindSlot(index)) return *s;
  const int32_t page = PageOfIndex(index);
  if (page < 0) Impl.Damaged("a chain is shorter than its file");
  return LoadPageSlot(index, page, false);
}

// Copies page by page and stops at the end of the file, so the result may be smaller than count. A
// position at or beyond the end gives 0, and so does a negative position.
int32_t TMrvVirtualFile::Read(void* buffer, int32_t count, int64_t position) {
  if (position < 0 || count <= 0) return 0;
  const int64_t size = GetSize();
  if (position > size) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t p = position + done;
    if (p >= size) break;
    TMrvPageSlot& slot = GetPageSlot(false, p);
    const int64_t offset = p % P;
    // The step ends at the page's end, at the wanted count or at the file's end, whichever comes
    // first. Were a page 4096 bytes, 500 bytes read at 4000 from a file of 10000 would take
    // min(96, 500, 6000) = 96 bytes, then 404 from the next page.
    const int64_t n = std::min({P - offset, int64_t(count) - done, size - p});
    std::memcpy(out + done, slot.Buffer.get() + offset, size_t(n));
    done += n;
  }
  return int32_t(done);
}

int32_t TMrvVirtualFile::Write(const void* buffer, int32_t count, int64_t position) {
  if (position < 0 || count <= 0) return 0;
  const int64_t size = GetSize();
  // A write may overlap the end or start exactly at it, but not behind it: files have no holes, so
  // such a write takes nothing.
  if (position > size) return 0;
  // A write that needs new pages settles the chain's end before any byte
  // of it is taken.
  if (size > 0 && position + count > (size + P - 1) / P * P) {
    const int32_t last = PageOfIndex((size - 1) / P);
    if (last < 0) Impl.Damaged("a chain is shorter than its file");
    Impl.BeforeGrowing(last);
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t p = position + done;
    TMrvPageSlot* slot;
    try {
      slot = &GetPageSlot(true, p, std::min(P - p % P, int64_t(count) - done));
    } catch (const EMrvCompoundFileError& e) {
      // A full container ends the write early and the count written so far is the answer. Other
      // failures go on to the caller.
      if (e.GetCode() == int16_t(platform::ERROR_DISK_FULL)) break;
      throw;
    }
    const int64_t offset = p % P;
    const int64_t n = std::min(P - offset, int64_t(count) - done);
    std::memcpy(slot->Buffer.get() + offset, in + done, size_t(n));
    slot->Flags |= fpfModified;
    done += n;
    // The new size is known to this object alone for now; the directory entry gets it at the next
    // Flush.
    if (p + n > Size) Size = p + n;
  }
  return int32_t(done);
}

// Sets the size by cutting or growing the chain to the pages it needs, then fills what was added
// with zeros. The directory entry is updated at once, unlike after Write. A size of 0 gives up the
// whole chain and leaves the start page -1.
void TMrvVirtualFile::SetSize(int64_t size) {
  if (size < 0) return;
  const int64_t oldSize = GetSize();
  const int64_t keep = (size + P - 1) / P;
  const int64_t oldPages = (oldSize + P - 1) / P;
  if (keep > MrvMaxPageCount) throw EMrvCompoundFileError("The compound file is full.", int16_t(platform::ERROR_DISK_FULL));
  // Pages behind the new end are dropped without being written, since their container pages are
  // about to be released.
  DropSlotsFrom(keep);
  int32_t start = StartPage;
  Impl.SetSize(start, int32_t(keep));
  StartPage = size == 0 ? -1 : start;
  // The chain may have changed anywhere behind the kept part, so it is walked anew from the start
  // page when next needed.
  KeepChainPages(0);
  Size = size;
  // What grows is read as zeros, never as what the pages held for an
  // earlier owner: the tail of the old last page and every page added.
  if (size > oldSize) {
    if (oldSize % P != 0) {
      TMrvPageSlot& s = GetPageSlot(true, oldSize);
      std::memset(s.Buffer.get() + oldSize % P, 0, size_t(P - oldSize % P));
      s.Flags |= fpfModified;
    }
    // Added pages come into the cache as zeroed, changed slots, without reading what the disk
    // holds at their place. TrimCache may write the older ones out while a long extension is going
    // on.
    for (int64_t i = oldPages; i < keep; ++i) {
      const int32_t page = PageOfIndex(i);
      if (page < 0) Impl.Damaged("a chain is shorter than its file");
      DropSlot(i);
      LoadPageSlot(i, page, true).Flags |= fpfModified;
    }
  }
  if (Parent != nullptr) Parent->UpdateEntry(EntryIndex, StartPage, Size);
}

void TMrvVirtualFile::CommitPageSlots(bool discard) {
  // While this flag is set Flush does not start writing the pages a second time; the small guard
  // below clears it even when a write raises.
  Committing = true;
  struct Reset {
    bool& Flag;
    ~Reset() { Flag = false; }
  } reset{Committing};
  std::vector<TMrvPageSlot*> dirty;
  for (TMrvPageSlot& s : Slots)
    if (s.Flags & (fpfNew | fpfModified)) dirty.push_back(&s);
  Impl.WritePages(dirty, StartPage);
  if (discard) DropSlotsFrom(0);
}

void TMrvVirtualFile::Flush() {
  // An inner file's pages may go at any time: only its entry makes them
  // part of the container. Pages of directories and of the chain table are
  // written by the commit, in its order.
  if (Parent != nullptr) {
    if (!IsDirectory() && !Committing) CommitPageSlots(false);
    if (SizeKnown) Parent->UpdateEntry(EntryIndex, StartPage, Size);
  } else if (StartPage == 1) {
    // The file that starts at page 1 is the root directory. It has no entry, so its size is kept
    // in the header. The chain table needs nothing here because its size follows from the page
    // count.
    Impl.SetRootDirSize(int32_t(Size));
  }
}

void TMrvVirtualFile::DiscardBuffers() {
  // Changed pages are thrown away unwritten, so this belongs to the moment when the disk is known
  // to be newer or a read-only walk is done with a directory.
  Slots.clear();
  SlotIndex.clear();
  KeepChainPages(0);
  // The object stays usable: the next GetSize reads its directory entry again and finds the
  // current start page and size.
  if (Parent != nullptr) SizeKnown = false;
}

void TMrvVirtualFile::KeepChainPages(size_t count) {
  if (count == 0) {
    Pages.clear();
    PagesSeen.clear();
  } else {
    // Cuts the known part of the chain from its end. PagesSeen must lose the same pages, or a page
    // that comes back into this chain later would be taken for a circle.
    while (Pages.size() > count) {
      PagesSeen.erase(Pages.back());
      Pages.pop_back();
    }
  }
  ChainComplete = false;
}

void TMrvVirtualFile::Rename(std::string_view newName) {
  if (Parent == nullptr) return;
  // A name is stored in the directory entry alone, so renaming moves no pages and the entry keeps
  // its index.
  TMrvDirectoryEntry e = Parent->ReadEntry(EntryIndex);
  e.Name = CutName(newName);
  Parent->WriteEntry(EntryIndex, e);
}

// ------------------------------------------------------------ directory

TMrvDirectoryEntry TMrvVirtualDirectory::ReadEntry(int32_t index) {
  uint8_t buffer[MrvDirectoryEntrySize];
  if (index < 0 || Read(buffer, MrvDirectoryEntrySize, int64_t(index) * MrvDirectoryEntrySize) != MrvDirectoryEntrySize)
    Impl.Damaged("directory entry " + std::to_string(index) + " is cut short");
  return TMrvDirectoryEntry::Decode(buffer);
}

void TMrvVirtualDirectory::WriteEntry(int32_t index, const TMrvDirectoryEntry& entry) {
  uint8_t buffer[MrvDirectoryEntrySize];
  entry.Encode(buffer);
  // A directory may need a new page for an added entry. Half an entry is of no use, so a short
  // write is raised as a full container instead of being answered with a count.
  if (Write(buffer, MrvDirectoryEntrySize, int64_t(index) * MrvDirectoryEntrySize) != MrvDirectoryEntrySize)
    throw EMrvCompoundFileError("The compound file is full.", int16_t(platform::ERROR_DISK_FULL));
}

int32_t TMrvVirtualDirectory::FindEntry(std::string_view pattern, int32_t firstIndex) {
  // An empty pattern looks for a free entry, another one for a used entry whose name matches the
  // mask. Starting at firstIndex lets a search go on behind its last find.
  const int32_t count = EntryCount();
  for (int32_t i = std::max(firstIndex, 0); i < count; ++i) {
    TMrvDirectoryEntry e = ReadEntry(i);
    if (pattern.empty()) {
      if (e.IsFree()) return i;
    } else if (!e.IsFree() && platform::MatchesMask(e.Name, pattern)) {
      return i;
    }
  }
  return -1;
}

int32_t TMrvVirtualDirectory::FindName(std::string_view name) {
  // Stored names are cut to 79 characters, so a longer name is looked up
  // as it was stored.
  const std::string wanted = CutName(name);
  if (wanted.empty()) return -1;
  const int32_t count = EntryCount();
  for (int32_t i = 0; i < count; ++i) {
    TMrvDirectoryEntry e = ReadEntry(i);
    if (!e.IsFree() && platform::SameNameIgnoringCase(e.Name, wanted)) return i;
  }
  return -1;
}

namespace {
// An entry that lies across a 4 KiB boundary of its directory can reach the
// disk in halves: its pages are written one at a time, and a write that a
// kill interrupts may stop at such a boundary. So a new entry never goes
// there; those places stay free entries.
bool EntryCrossesABoundary(int32_t index) {
  // Compares the 4096-byte blocks of the entry's first and last byte. An entry over the bytes 4000
  // to 4108 would give 0 and 1, so that place is not used.
  const int64_t first = int64_t(index) * MrvDirectoryEntrySize;
  return first / 4096 != (first + MrvDirectoryEntrySize - 1) / 4096;
}
}  // namespace

int32_t TMrvVirtualDirectory::InsertVirtualFile(std::string_view name, uint8_t flags, int32_t startPage) {
  const int32_t count = EntryCount();
  int32_t index = -1;
  // The first free entry that does not lie across a boundary is used again before the directory
  // grows.
  for (int32_t i = 0; i < count && index < 0; ++i)
    if (!EntryCrossesABoundary(i) && ReadEntry(i).IsFree()) index = i;
  if (index < 0) {
    index = count;
    // Places that are skipped are still written, as free entries, because entries are found by
    // index and the directory may not have a gap.
    for (; EntryCrossesABoundary(index); ++index) WriteEntry(index, TMrvDirectoryEntry{});
  }
  TMrvDirectoryEntry e;
  e.Name = CutName(name);
  e.Flags = flags;
  e.Size = 0;
  e.CreationTime = e.ModificationTime = platform::Now();
  e.StartPage = startPage;
  // Writes the whole entry at once. The index returned identifies the file from now on, even when
  // it is renamed.
  WriteEntry(index, e);
  return index;
}

void TMrvVirtualDirectory::DeleteVirtualFile(std::string_view name) {
  const int32_t index = FindName(name);
  if (index < 0) throw EInOutError(Format1("File %s not found.", name));
  TMrvDirectoryEntry e = ReadEntry(index);
  // Only the entry is freed. The pages must have been given back before, by setting the size to 0,
  // or no entry would name them any more.
  e.Name.clear();
  e.Flags = 0;
  e.Size = 0;
  e.StartPage = MrvNoPage;
  WriteEntry(index, e);
}

void TMrvVirtualDirectory::UpdateEntry(int32_t index, int32_t startPage, int64_t size) {
  TMrvDirectoryEntry e = ReadEntry(index);
  // An unchanged entry is not written again, which keeps the directory page out of the commit and
  // the modification time as it was.
  if (e.StartPage == startPage && e.Size == size) return;
  e.StartPage = startPage;
  e.Size = size;
  e.ModificationTime = platform::Now();
  WriteEntry(index, e);
}

int32_t TMrvVirtualDirectory::GetStartPageNo(std::string_view name) {
  const int32_t index = FindName(name);
  if (index < 0) throw EInOutError(Format1("File %s does not exist.", name));
  return ReadEntry(index).StartPage;
}

// ------------------------------------------------------------ implementation

TMrvCompoundFileImpl::TMrvCompoundFileImpl(std::string fileName, bool readOnly, bool exclusive)
    : FileName(std::move(fileName)), ReadOnly(readOnly), Exclusive(exclusive), Writer(&DirectWriter()) {}

// The writer is used but not owned, so it must live as long as this implementation uses it. Null
// goes back to writing directly.
void TMrvCompoundFileImpl::SetWriter(TMrvContainerWriter* writer) { Writer = writer ? writer : &DirectWriter(); }

TMrvCompoundFileImpl::~TMrvCompoundFileImpl() {
  // A destructor cannot report "Must close compound file before destroying
  // it."; an implementation still open (its last client failed half-way) is
  // taken down without writing anything more.
  try {
    StopCommitThread();
  } catch (...) {
    // The thread's failure has nobody left to report to.
  }
  if (GetIsOpen()) {
    // The locks go back and the file objects are freed in this order while the file is still open;
    // changed pages in memory are lost.
    for (const auto& range : HeldLocks) File.Unlock(range.first, range.second);
    HeldLocks.clear();
    FreeAllFiles();
    File.Close();
  }
}

void TMrvCompoundFileImpl::Damaged(std::string_view what) const {
  // Callers go on as if the value they checked were good, so this must raise and not return.
  std::string text = BmxErrorText(err::ReadError, FileName);
  text += " (damaged container: ";
  text += what;
  text += ")";
  BmxEngineError(err::ReadError, std::string_view(text));
}

void TMrvCompoundFileImpl::NewFile() {
  platform::File file;
  if (!file.Open(FileName, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways))
    throw EInOutError(Format1("Cannot create file %s.", FileName), int32_t(platform::GetLastError()));
  // A new container is page 0 and one directory entry, written in one piece. It is shorter than
  // its two pages; LoadPage fills up the rest with zeros.
  std::vector<uint8_t> image(size_t(P + MrvDirectoryEntrySize), 0);
  PutU32(&image[HdrMagic], MrvCompoundFileMagic);
  PutI32(&image[HdrVersion], MrvCompoundFileVersion);
  PutI32(&image[HdrPageSize], MrvCompoundPageSize);
  PutI32(&image[HdrPageCount], 2);
  PutI32(&image[HdrRootSize], MrvDirectoryEntrySize);
  PutI32(&image[HdrFirstFree], MrvNoPage);
  PutU32(&image[HdrChangeCounter], 0);
  // Page 0, the chain table, and page 1, the root directory, are chains of one page each.
  PutI32(&image[MrvFatOffset], -1);
  PutI32(&image[MrvFatOffset + 4], -1);
  TMrvDirectoryEntry freeEntry;
  freeEntry.StartPage = -1;
  freeEntry.Encode(&image[size_t(P)]);
  if (file.WriteAt(0, image.data(), image.size()) != int64_t(image.size()))
    throw EInOutError(Format1("Cannot create file %s.", FileName), int32_t(platform::GetLastError()));
}

int32_t TMrvCompoundFileImpl::RegisterClient() {
  for (size_t i = 0; i < Clients.size(); ++i) {
    // A place whose two counts are -1 is free and is given out again. Client numbers are the index
    // plus 1, so 0 stands for no client.
    if (Clients[i].Reads == -1 && Clients[i].Writes == -1) {
      Clients[i] = {0, 0};
      return int32_t(i + 1);
    }
  }
  const size_t first = Clients.size();
  Clients.resize(first + 10);
  Clients[first] = {0, 0};
  return int32_t(first + 1);
}

bool TMrvCompoundFileImpl::UnregisterClient(int32_t client) {
  platform::CriticalSectionLock lock(Section);
  if (client >= 1 && size_t(client) <= Clients.size()) Clients[size_t(client - 1)] = {-1, -1};
  // True when no registered client is left, which tells the caller that it may close the
  // container.
  return std::all_of(Clients.begin(), Clients.end(), [](const ClientSections& c) { return c.Reads == -1; });
}

TMrvCompoundFileImpl::ClientSections& TMrvCompoundFileImpl::ClientOf(int32_t client) {
  if (client < 1 || size_t(client) > Clients.size() || Clients[size_t(client - 1)].Reads < 0)
    throw EMrvCompoundFileError("Unknown compound file client " + std::to_string(client) + ".");
  return Clients[size_t(client - 1)];
}

uint32_t TMrvCompoundFileImpl::GetFileMode() const {
  return (ReadOnly ? fmOpenRead : fmOpenReadWrite) | (Exclusive ? 0u : fmShareDenyNone);
}

void TMrvCompoundFileImpl::CheckOpen(bool forWriting) const {
  if (!GetIsOpen()) throw EInOutError(Format1("Compound file \"%s\" not open.", FileName));
  if (forWriting && ReadOnly) throw EInOutError(Format1("Compound file \"%s\" not open for writing.", FileName));
}

void TMrvCompoundFileImpl::CheckHeader(const uint8_t* page0, int64_t fileSize) const {
  if (GetU32(page0 + HdrMagic) != MrvCompoundFileMagic)
    throw EInOutError(Format1("File %s is not a valid Morvane Compound file.", FileName));
  // Older versions pass; a newer one is refused because its layout cannot be known here.
  const int32_t version = GetI32(page0 + HdrVersion);
  if (version > MrvCompoundFileVersion)
    throw EInOutError(FormatD("Do not support Morvane Compound file version %d (%s).",
                              {std::to_string(version), FileName}));
  const int64_t pageCount = GetI32(page0 + HdrPageCount);
  if (pageCount < 2 || pageCount > MrvMaxPageCount) Damaged("page count " + std::to_string(pageCount));
  // Every page but the last lies wholly in the file; a new container ends
  // right after its root's one entry.
  if (fileSize <= (pageCount - 1) * P) Damaged("the file ends before its last page");
  const int64_t rootSize = GetI32(page0 + HdrRootSize);
  if (rootSize < 0 || rootSize > (pageCount - 1) * P) Damaged("root directory size " + std::to_string(rootSize));
  const int32_t firstFree = GetI32(page0 + HdrFirstFree);
  // Pages 0 and 1 belong to the chain table and the root directory and cannot be free. A negative
  // value means an empty free list.
  if (firstFree >= pageCount || firstFree == 0 || firstFree == 1)
    Damaged("free list starts at page " + std::to_string(firstFree));
}

void TMrvCompoundFileImpl::LoadPage(int32_t page, uint8_t* buffer) {
  const int64_t pos = int64_t(page) * P;
  int64_t got;
  if (page == 0) {
    // Bytes 768 to 1023 hold the lock bytes other processes lock; they
    // carry nothing and are not read.
    got = File.ReadAt(0, buffer, size_t(MrvLockBytesStart));
    // Page 0 is read in two parts around the lock bytes. The gap is filled with zeros so that the
    // buffer has the same content whichever locks are held.
    if (got == MrvLockBytesStart) {
      std::memset(buffer + MrvLockBytesStart, 0, size_t(MrvFatOffset - MrvLockBytesStart));
      const int64_t rest = File.ReadAt(MrvFatOffset, buffer + MrvFatOffset, size_t(P - MrvFatOffset));
      got = rest < 0 ? -1 : MrvFatOffset + rest;
    }
  } else {
    got = File.ReadAt(pos, buffer, size_t(P));
  }
  if (got < 0) Damaged("page " + std::to_string(page) + " cannot be read");
  // The container's last page may be short (a new container ends after
  // its root's first entry).
  if (got < P) std::memset(buffer + got, 0, size_t(P - got));
}

void TMrvCompoundFileImpl::WritePage(int32_t page, const uint8_t* buffer, int32_t startPage) {
  const iovec part{const_cast<uint8_t*>(buffer), size_t(P)};
  // The page number is checked before it is turned into an offset. The file's start page is there
  // for the message; when it is negative, the page itself is named.
  if (page < 0 || page >= MrvMaxPageCount || Writer->Write(File, int64_t(page) * P, &part, 1) != P) {
    const uint32_t error = platform::GetLastError();
    throw EMrvCompoundFileError(FormatD(
        "Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
        {std::to_string(page), std::to_string(startPage < 0 ? page : startPage),
         "system error " + std::to_string(error)}));
  }
}

void TMrvCompoundFileImpl::WriteRuns(std::vector<std::pair<int32_t, const uint8_t*>>& pages, int32_t startPage) {
  // In page order, and each run of neighbouring pages in one vectored write.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<iovec> parts;
  // The pages 7, 5, 6, 9 are written as one run 5 to 7 and one single page 9. A run ends after 256
  // pages at the latest, which bounds the number of buffers in one call.
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && j - i < 256 && pages[j].first == pages[j - 1].first + 1) ++j;
    for (size_t k = i; k < j; ++k)
      if (pages[k].first < 0 || pages[k].first >= MrvMaxPageCount)
        WritePage(pages[k].first, pages[k].second, startPage);  // raises for such a page
    parts.clear();
    for (size_t k = i; k < j; ++k) parts.push_back({const_cast<uint8_t*>(pages[k].second), size_t(P)});
    const int64_t want = int64_t(j - i) * P;
    const int64_t done = Writer->Write(File, int64_t(pages[i].first) * P, parts.data(), int(parts.size()));
    if (done != want) {
      // Short or failed: page by page, which reports the page that fails.
      for (size_t k = i; k < j; ++k) WritePage(pages[k].first, pages[k].second, startPage);
    }
    i = j;
  }
}

void TMrvCompoundFileImpl::WritePages(std::vector<TMrvPageSlot*>& slots, int32_t startPage) {
  if (slots.empty()) return;
  std::vector<std::pair<int32_t, const uint8_t*>> pages;
  pages.reserve(slots.size());
  for (TMrvPageSlot* slot : slots) pages.emplace_back(slot->PageNo, slot->Buffer.get());
  WriteRuns(pages, startPage);
  // The marks are taken off after all pages were written. When a write raises, the slots stay
  // changed and the next commit writes them again.
  for (TMrvPageSlot* slot : slots) slot->Flags &= uint8_t(~(fpfNew | fpfModified));
}

void TMrvCompoundFileImpl::ReadHeaderAndSetUp() {
  auto page0 = std::make_unique<uint8_t[]>(size_t(P));
  LoadPage(0, page0.get());
  CheckHeader(page0.get(), File.Size());
  const int64_t pageCount = GetI32(page0.get() + HdrPageCount);
  Files.clear();
  // Files[0] is the chain table, Files[1] the root directory, and inner files follow from index 2;
  // the loops over Files rely on these places. The chain table is a file like the others, starting
  // at page 0 with the header in its first bytes.
  Files.push_back(std::make_unique<TMrvVirtualFile>(*this, MrvFatOffset + 4 * pageCount, 0));
  TMrvVirtualFile& fat = *Files[0];
  // Page 0 must be known and cached before the first chain entry is asked for: finding an entry
  // needs the page count from the header and the first part of the chain table.
  fat.Pages.push_back(0);
  fat.PagesSeen.insert(0);
  // Loaded as fresh to avoid a second read. The content is copied in, and the flags are then set
  // to locked alone, so the page neither counts as changed nor leaves the cache.
  TMrvPageSlot& slot = fat.LoadPageSlot(0, 0, true);
  std::memcpy(slot.Buffer.get(), page0.get(), size_t(P));
  slot.Flags = fpfLocked;
  Files.push_back(std::make_unique<TMrvVirtualDirectory>(*this, int64_t(GetI32(page0.get() + HdrRootSize)), 1));
  // The chain table must reach as far as the page count says.
  if (fat.PageOfIndex((fat.Size - 1) / P) < 0) Damaged("the chain table is shorter than the page count");
}

// Opens the file, reads the structure under a reader lock, and for a writer surveys the chains
// before anybody can change them. The lock is given back at the end, so an open container that
// nobody works with keeps no other process out, unless it was opened exclusively.
void TMrvCompoundFileImpl::Open(int32_t client) {
  if (GetIsOpen()) throw EInOutError("Compound file is already open.");
  const platform::FileAccess access = ReadOnly ? platform::FileAccess::Read : platform::FileAccess::ReadWrite;
  const platform::FileShare share = Exclusive ? platform::FileShare::DenyAll : platform::FileShare::DenyNone;
  if (!File.Open(FileName, access, platform::FileCreation::OpenExisting, share))
    throw EInOutError(Format1("Cannot open file %s.", FileName), int32_t(platform::GetLastError()));
  ClientSections& c = ClientOf(client);
  try {
    if (Lock(false) != 0) throw EInOutError(Format1("Cannot lock file %s.", FileName));
    LockState = pltRead;
    c.Reads = 1;
    ReadHeaderAndSetUp();
    CommittedPageCount = GetPageCount();
    // A writer walks every chain first: a container whose chains cross or
    // run into the free list is refused, so that no live page is handed
    // out again; what a writer that died left behind is given back now
    // when no other process reads, else before this one first writes.
    if (!ReadOnly) {
      const bool cutShort = ReadMarkFromDisk() == MrvPhaseMark;
      TSurvey survey = Survey();
      if (!survey.Damage.empty()) {
        if (!CheckOnly) Damaged(survey.Damage);
      } else if (survey.Leftovers || cutShort) {
        RepairWanted = true;
        // The upgrade is tried once without waiting. When others are reading, RepairWanted stays
        // set and the first BeginWrite does the work.
        if (Exclusive || TryLockOnce(true)) {
          LockState = pltWrite;
          SetChangeCounter(GetChangeCounter() + 1, true);
          RepairFrom(survey);
          DoFlush();
        }
      }
    }
  } catch (...) {
    // Whatever was reached is undone, so that a failed open leaves no lock, no file objects and no
    // open file.
    if (LockState != pltNone) Unlock(false);
    c.Reads = 0;
    LockState = pltNone;
    FreeAllFiles();
    File.Close();
    throw;
  }
  Unlock(false);
  c.Reads = 0;
  LockState = pltNone;
  CommitThread = std::make_unique<platform::TThread>([this](platform::TThread& self) {
    while (!self.GetTerminated()) {
      platform::Sleep(MrvCommitPeriodMs);
      if (self.GetTerminated()) break;
      const platform::TBackgroundPass pass;
      // The thread does not wait for the section: when a client is at work it skips this round and
      // tries again after the next pause. Commits therefore fall into the gaps between sections.
      if (TryAcquire()) {
        struct Leave {
          TMrvCompoundFileImpl& Impl;
          ~Leave() { Impl.Release(); }
        } leave{*this};
        DoCommit();
      }
    }
  });
  CommitThread->Start();
  std::this_thread::yield();
}

void TMrvCompoundFileImpl::StopCommitThread() {
  // Taking the pointer out first makes a second call harmless, as Close and the destructor both
  // come here.
  std::unique_ptr<platform::TThread> thread = std::move(CommitThread);
  if (!thread) return;
  thread->Terminate();
  thread->WaitFor();
  // A commit that failed in the thread ended it. Its exception was kept there and is raised here
  // for the caller that stops the thread.
  if (std::exception_ptr fatal = thread->GetFatalException()) {
    try {
      std::rethrow_exception(fatal);
    } catch (const std::exception& e) {
      throw EMrvCompoundFileError(e.what());
    }
  }
}

void TMrvCompoundFileImpl::FreeAllFiles() { Files.clear(); }

void TMrvCompoundFileImpl::Close() {
  try {
    StopCommitThread();
  } catch (const EMrvCompoundFileError&) {
    // A background commit that failed left its changes in memory: the
    // commit below writes them again and reports its own failure.
  }
  platform::CriticalSectionLock lock(Section);
  if (!GetIsOpen()) return;
  // With no section open this writes the changes and gives the lock back. A lock still held
  // afterwards means that a client has not ended its section, and the container then stays open.
  DoCommit();
  if (LockState != pltNone) throw EInOutError("Closing compound file with active lock.");
  FreeAllFiles();
  File.Close();
}

int32_t TMrvCompoundFileImpl::FindLock(bool reads, bool writes, int32_t skip) const {
  // Answers the number of the first client that has a section of the kinds asked for, leaving out
  // the client named in skip, or 0 when there is none.
  for (size_t i = 0; i < Clients.size(); ++i) {
    if (int32_t(i + 1) == skip) continue;
    const ClientSections& c = Clients[i];
    if ((reads && c.Reads > 0) || (writes && c.Writes > 0)) return int32_t(i + 1);
  }
  return 0;
}

void TMrvCompoundFileImpl::PauseBeforeRetry() {
  // Waits 10 to 19 milliseconds. Each thread has its own seed, so two processes that collide do
  // not keep trying in step.
  thread_local std::minstd_rand random(uint32_t(::getpid()) ^ platform::GetTickCount() ^
                                       uint32_t(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  platform::Sleep(10 + uint32_t(random() % 10));
}

// One attempt without waiting. A reader holds one lock byte; a writer holds
// all ten, taken as its reader byte plus the bytes around it, so that a
// refused upgrade keeps the reader byte and a writer turning reader again
// needs no new lock.
bool TMrvCompoundFileImpl::TryLockOnce(bool exclusive) {
  auto tryRange = [this](int64_t offset, int64_t length) {
    if (File.Lock(offset, length, platform::LockKind::Exclusive)) return true;
    // A file opened for reading only can take shared locks only.
    return platform::GetLastError() == platform::ERROR_ACCESS_DENIED &&
           File.Lock(offset, length, platform::LockKind::Shared);
  };
  if (!exclusive) {
    if (!tryRange(LastSharedByte, 1)) return false;
    HeldLocks.assign(1, {LastSharedByte, 1});
    return true;
  }
  // One held range means that this process is a reader already and keeps its byte through a
  // refused attempt.
  const bool haveReaderByte = HeldLocks.size() == 1;
  if (!haveReaderByte) {
    if (!tryRange(LastSharedByte, 1)) return false;
    HeldLocks.assign(1, {LastSharedByte, 1});
  }
  const int64_t b = HeldLocks[0].first;
  std::vector<std::pair<int64_t, int64_t>> pieces;
  // The rest of the lock range around the reader byte, in up to two pieces. If the range were 768
  // to 777 and the reader byte 770, the pieces would be 768 with length 2 and 771 with length 7.
  if (b > MrvLockBytesStart) pieces.emplace_back(MrvLockBytesStart, b - MrvLockBytesStart);
  if (b + 1 < MrvLockBytesEnd) pieces.emplace_back(b + 1, MrvLockBytesEnd - b - 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!tryRange(pieces[i].first, pieces[i].second)) {
      // A refused piece gives back the pieces taken before it, so two writers that each hold a
      // part do not block one another for good.
      for (size_t j = 0; j < i; ++j) File.Unlock(pieces[j].first, pieces[j].second);
      if (!haveReaderByte) {
        File.Unlock(b, 1);
        HeldLocks.clear();
      }
      return false;
    }
  }
  // The reader byte stays first in the list. DoEndWrite relies on this when it gives back ranges
  // from the end until one is left.
  HeldLocks.insert(HeldLocks.end(), pieces.begin(), pieces.end());
  return true;
}

int32_t TMrvCompoundFileImpl::Lock(bool exclusive) {
  // A file opened exclusively is closed to others by its share mode, so no bytes need locking.
  if (Exclusive) return 0;
  int32_t pauses = 0;
  if (exclusive) {
    while (!TryLockOnce(true)) {
      if (pauses == MrvLockRetries) return mrvcfresult::InUse;
      PauseBeforeRetry();
      ++pauses;
    }
    return 0;
  }
  for (;;) {
    if (TryLockOnce(false)) return 0;
    // Each reader needs a byte of its own. A taken byte leads to the next one at once; a pause
    // comes only after the end of the range, and the search then starts at its beginning. The byte
    // found is remembered for the next time.
    if (LastSharedByte + 1 < MrvLockBytesEnd) {
      ++LastSharedByte;
      continue;
    }
    if (pauses == MrvLockRetries) return mrvcfresult::InUse;
    PauseBeforeRetry();
    ++pauses;
    LastSharedByte = int32_t(MrvLockBytesStart);
  }
}

void TMrvCompoundFileImpl::Unlock(bool exclusive) {
  if (Exclusive) return;
  (void)exclusive;
  for (const auto& range : HeldLocks) File.Unlock(range.first, range.second);
  HeldLocks.clear();
}

// On success the critical section stays entered until EndRead, so other threads wait for the whole
// section and not just for this call. On refusal it is left again. The file lock is kept beyond
// EndRead and given back by a later commit, which lets a row of short sections share one lock.
bool TMrvCompoundFileImpl::BeginRead(int32_t client) {
  Section.Enter();
  try {
    ClientSections& c = ClientOf(client);
    // A client inside a section of its own just counts deeper; the lock it needs is held already.
    if (c.Reads > 0 || c.Writes > 0) {
      ++c.Reads;
      return true;
    }
    if (FindLock(false, true, 0) == 0) {
      // While this process holds a lock no other process can have written, so the cached pages are
      // current and the disk need not be asked.
      if (LockState == pltRead || LockState == pltWrite) {
        ++c.Reads;
        return true;
      }
      if (Lock(false) == 0) {
        LockState = pltRead;
        ++c.Reads;
        try {
          // The lock is new, so another process may have written since the last one. When the
          // check raises, the count is taken back and the section left, while the lock state stays
          // for the next commit to clear.
          DoUpdate();
        } catch (...) {
          --c.Reads;
          throw;
        }
        return true;
      }
    }
  } catch (...) {
    Section.Leave();
    throw;
  }
  Section.Leave();
  return false;
}

bool TMrvCompoundFileImpl::BeginWrite(int32_t client) {
  Section.Enter();
  try {
    ClientSections& c = ClientOf(client);
    if (c.Writes > 0) {
      ++c.Writes;
      return true;
    }
    // A writer needs to be alone: another client with an open section, reading or writing, refuses
    // it. The client's own read sections are left out of the test, so a reader may become a
    // writer.
    if (FindLock(true, true, client) == 0) {
      if (LockState == pltWrite) {
        ++c.Writes;
        return true;
      }
      if (Lock(true) == 0) {
        LockState = pltWrite;
        ++c.Writes;
        try {
          DoUpdate();
          // The order matters. The caches are brought up to date first, then the counter is raised
          // so that other processes notice this phase, then the page count is noted as the border
          // between pages the disk uses and new ones. A repair needs that border to tell which
          // entries it may change freely.
          SetChangeCounter(GetChangeCounter() + 1, true);
          CommittedPageCount = GetPageCount();
          if (RepairWanted) Repair();
        } catch (...) {
          --c.Writes;
          throw;
        }
        return true;
      }
      // Refused: a reader byte held before stays held (LockState unchanged).
    }
  } catch (...) {
    Section.Leave();
    throw;
  }
  Section.Leave();
  return false;
}

void TMrvCompoundFileImpl::EndRead(int32_t client) {
  ClientSections& c = ClientOf(client);
  if (c.Reads <= 0) throw EMrvCompoundFileError("EndRead without BeginRead called.");
  // Nothing is written or unlocked here. That waits for DoCommit, from the background thread, a
  // closing file or Close.
  --c.Reads;
  Section.Leave();
}

void TMrvCompoundFileImpl::EndWrite(int32_t client) {
  ClientSections& c = ClientOf(client);
  if (c.Writes <= 0) throw EMrvCompoundFileError("EndWrite without BeginWrite called.");
  --c.Writes;
  Section.Leave();
}

void TMrvCompoundFileImpl::DoCommit() {
  if (!GetIsOpen()) return;
  // Commits a write phase once no client writes, and gives a reader lock back once no client has a
  // section. The caller must be inside the critical section. When sections are still open it does
  // nothing.
  if (LockState == pltWrite && FindLock(false, true, 0) == 0)
    DoEndWrite();
  else if (LockState == pltRead && FindLock(true, true, 0) == 0)
    DoEndRead();
}

void TMrvCompoundFileImpl::DoEndWrite() {
  // The changes must be on their way to the file before the lock goes, or another process could
  // read a half-finished state.
  DoFlush();
  if (FindLock(true, false, 0) != 0) {
    // Readers remain: keep the reader byte, give back the others.
    if (!Exclusive) {
      while (HeldLocks.size() > 1) {
        File.Unlock(HeldLocks.back().first, HeldLocks.back().second);
        HeldLocks.pop_back();
      }
    }
    LockState = pltRead;
  } else {
    Unlock(true);
    LockState = pltNone;
  }
}

void TMrvCompoundFileImpl::DoEndRead() {
  Unlock(false);
  LockState = pltNone;
}

void TMrvCompoundFileImpl::ForceStep(bool force) {
  // Raises with the system's error when a forced flush fails. Without force the step costs nothing
  // and the order of writes is left to the system.
  if (force && !Writer->Flush(File))
    throw EMrvCompoundFileError("Fatal compound file error: the container cannot be flushed to the disk: system error " +
                                    std::to_string(platform::GetLastError()),
                                int16_t(platform::GetLastError()));
}

void TMrvCompoundFileImpl::CommitDurably() {
  platform::CriticalSectionLock lock(Section);
  if (!GetIsOpen()) return;
  // Without a write phase there is nothing to write, but an earlier commit may have been made
  // without forcing it to the disk, so the flush is still needed.
  if (LockState == pltWrite)
    DoFlush(true);
  else
    ForceStep(true);
}

void TMrvCompoundFileImpl::DoFlush(bool force) {
  // With secure flush each step below is on the disk before the next
  // begins, so that a power loss leaves what a killed process would: the
  // pages of the phase before the mark, the mark before the chain table
  // and the directories that name those pages, those before the pages
  // they released join the free list, and the header with the mark
  // cleared before the commit returns.
  force = force || SecureFlush;
  // Every entry up to date, in memory: files before the directories that
  // hold their entries, deeper directories before the ones above them, the
  // root's size into the header. Inner files write their pages on the way.
  std::vector<TMrvVirtualFile*> files, dirs;
  // Leaves out the chain table and the root, which have their own steps below.
  for (size_t i = Files.size(); i-- > 2;) {
    if (!Files[i]) continue;
    (Files[i]->IsDirectory() ? dirs : files).push_back(Files[i].get());
  }
  auto depth = [](TMrvVirtualFile* f) {
    int n = 0;
    for (TMrvVirtualFile* p = f; p->GetParent() != nullptr; p = p->GetParent()) ++n;
    return n;
  };
  // A directory that grew changes its size in its parent's entry, so children must be settled
  // before their parents.
  std::stable_sort(dirs.begin(), dirs.end(), [&](auto* a, auto* b) { return depth(a) > depth(b); });
  for (TMrvVirtualFile* f : files) f->Flush();
  for (TMrvVirtualFile* f : dirs) f->Flush();
  Root().Flush();
  dirs.push_back(&Root());

  // Directory pages nothing on the disk uses yet may go now; the others,
  // a group per depth, wait for the chain table.
  std::vector<TMrvPageSlot*> fresh;
  std::vector<std::vector<TMrvPageSlot*>> byDepth;
  for (TMrvVirtualFile* d : dirs) {
    const size_t level = size_t(depth(d));
    for (TMrvPageSlot& slot : d->Slots) {
      if ((slot.Flags & (fpfNew | fpfModified)) == 0) continue;
      // Pages new in this phase can be written early, since no entry on the disk names them yet.
      // The rest would be visible to a reader at once and must follow the chain table.
      if (IsFresh(slot.PageNo)) {
        fresh.push_back(&slot);
      } else {
        if (byDepth.size() <= level) byDepth.resize(level + 1);
        byDepth[level].push_back(&slot);
      }
    }
  }
  WritePages(fresh, 1);
  bool chainTableChanged = false;
  for (const TMrvPageSlot& slot : Fat().Slots)
    if (slot.FilePos != 0 && (slot.Flags & (fpfNew | fpfModified)) != 0) chainTableChanged = true;
  const bool directoriesChanged =
      std::any_of(byDepth.begin(), byDepth.end(), [](const auto& group) { return !group.empty(); });
  // Without changed chains or entries, overwriting page 0 is enough and no mark is needed. Data
  // pages of inner files were already written by the flushes above.
  if (!chainTableChanged && !directoriesChanged && ReleasedPages.empty() && CutEntries.empty() && !FreedPages) {
    // Nothing but the header: one write.
    ForceStep(force);
    WriteChainTable(false, force);
    ForceStep(force);
    ResetPhase();
    return;
  }
  ForceStep(force);
  // The mark must be in the file before the first structural write; a process that finds it set
  // knows that the caches and the disk may not agree.
  if (!MarkOnDisk) {
    WriteMark(MrvPhaseMark);
    ForceStep(force);
  }
  // The first pass adds new links but shows cuts as the disk has them, because the old directory
  // entries still name the longer chains.
  WriteChainTable(true, force);
  ForceStep(force);
  // From the deepest level up to the root at level 0, so a parent does not name a larger directory
  // before that directory's entries are in place.
  for (size_t level = byDepth.size(); level-- > 0;) {
    WritePages(byDepth[level], 1);
    ForceStep(force);
  }
  // No entry on the disk names the released pages now, so they may join the free list; the second
  // pass below writes that list, the cuts and the cleared mark.
  FreeReleasedPages();
  const int32_t countBefore = GetPageCount();
  if (FreedPages) DropFreePagesAtTheEnd();
  CutEntries.clear();
  WriteChainTable(false, force);
  // The file is shortened after the smaller page count is on its way. In the other order the
  // header would name pages the file no longer holds.
  if (GetPageCount() < countBefore) Writer->SetFileSize(File, int64_t(GetPageCount()) * P);
  ForceStep(force);
  ResetPhase();
}

void TMrvCompoundFileImpl::WriteChainTable(bool cutsAsOnDisk, bool force) {
  TMrvVirtualFile& fat = Fat();
  std::vector<TMrvPageSlot*> changed;
  TMrvPageSlot* page0 = nullptr;
  for (TMrvPageSlot& slot : fat.Slots) {
    if (slot.FilePos == 0)
      page0 = &slot;
    else if ((slot.Flags & (fpfNew | fpfModified)) != 0)
      changed.push_back(&slot);
  }
  // Pages holding entries cut where the disk still follows them go out as
  // copies with the disk's values, and stay changed.
  std::unordered_map<TMrvPageSlot*, std::unique_ptr<uint8_t[]>> copies;
  if (cutsAsOnDisk) {
    // FirstEntries still knows the value each cut entry had at the start of the phase. It goes
    // into a copy of the page, while the cached page keeps the cut for the second pass.
    for (int32_t page : CutEntries) {
      int64_t offset = 0;
      TMrvPageSlot* slot = &FATEntrySlot(page, offset);
      auto& copy = copies[slot];
      if (!copy) {
        copy = std::make_unique<uint8_t[]>(size_t(P));
        std::memcpy(copy.get(), slot->Buffer.get(), size_t(P));
      }
      PutI32(copy.get() + offset, FirstEntries.at(page));
    }
  }
  auto image = [&](TMrvPageSlot* slot) -> const uint8_t* {
    auto it = copies.find(slot);
    return it != copies.end() ? it->second.get() : slot->Buffer.get();
  };
  std::vector<std::pair<int32_t, const uint8_t*>> pages;
  for (TMrvPageSlot* slot : changed) pages.emplace_back(slot->PageNo, image(slot));
  WriteRuns(pages, 0);
  // Pages written as copies stay marked as changed, since the disk does not have their true
  // content yet.
  for (TMrvPageSlot* slot : changed)
    if (copies.count(slot) == 0) slot->Flags &= uint8_t(~(fpfNew | fpfModified));
  // Page 0 last: its page count must not name pages before the chain
  // table reaches them and the file holds them.
  const int32_t pageCount = GetPageCount();
  // CheckHeader refuses a file that ends before its last page. Pages that were allocated but not
  // written can leave the file too short, so it is extended before the new count goes out.
  if (pageCount > CommittedPageCount && File.Size() <= int64_t(pageCount - 1) * P &&
      !Writer->SetFileSize(File, int64_t(pageCount) * P))
    throw EMrvCompoundFileError(FormatD("Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
                                        {std::to_string(pageCount - 1), "0",
                                         "system error " + std::to_string(platform::GetLastError())}));
  ForceStep(force);
  // The mark travels with page 0: the first pass keeps it set, the second clears it. When page 0
  // itself goes out as a copy, that copy was made before this line and needs the mark as well.
  PutU32(page0->Buffer.get() + MrvPhaseMarkOffset, cutsAsOnDisk ? MrvPhaseMark : 0);
  const uint8_t* data = image(page0);
  if (data != page0->Buffer.get()) PutU32(const_cast<uint8_t*>(data) + MrvPhaseMarkOffset, MrvPhaseMark);
  WritePage(0, data, 0);
  if (copies.count(page0) == 0) page0->Flags &= uint8_t(~(fpfNew | fpfModified));
  MarkOnDisk = cutsAsOnDisk;
}

// Run whenever a file lock is newly taken. The counter is read from the file and not from the
// cache; when it equals the cached one, nobody has committed since and the cached pages stay.
void TMrvCompoundFileImpl::DoUpdate() {
  uint8_t bytes[4];
  if (File.ReadAt(HdrChangeCounter, bytes, 4) != 4) Damaged("the header cannot be read");
  const uint32_t onDisk = GetU32(bytes);
  // A mark left set: a writer died during its commit. What this process
  // holds may be older than parts of the disk, and before a page is handed
  // out again the leftovers must be given back.
  const bool cutShort = ReadMarkFromDisk() == MrvPhaseMark;
  if (onDisk != GetChangeCounter() || cutShort) {
    DiscardBuffers();
    SetChangeCounter(onDisk, false);
  }
  if (cutShort && !ReadOnly) RepairWanted = true;
}

// Walks all chains and entries without changing anything, and sorts what it finds: Damage stops a
// writer, while Leftovers, TrimAfter and EmptyWithPage are what RepairFrom puts right. Pages in
// Used belong to a file, a directory or the chain table.
TMrvCompoundFileImpl::TSurvey TMrvCompoundFileImpl::Survey() {
  TSurvey s;
  const int32_t pageCount = GetPageCount();
  s.Used.assign(size_t(pageCount), 0);
  std::vector<int32_t> owner(size_t(pageCount), -1);
  std::vector<std::string> owners;
  // The whole chain table as one array.
  std::vector<int32_t> next(size_t(pageCount), -1);
  // Goes page by page through the chain table instead of looking up each entry. The first one
  // holds fewer entries, because the header takes the space before MrvFatOffset.
  for (int32_t n = 0; n < pageCount;) {
    int64_t offset = 0;
    const TMrvPageSlot& slot = FATEntrySlot(n, offset);
    const int32_t onPage = int32_t(std::min<int64_t>((P - offset) / 4, pageCount - n));
    for (int32_t i = 0; i < onPage; ++i) next[size_t(n + i)] = GetI32(slot.Buffer.get() + offset + 4 * i);
    n += onPage;
  }
  // Takes the pages a file of `size` bytes needs from its chain; false
  // (with the damage noted) when they are not all its own.
  auto claim = [&](int32_t first, int64_t size, const std::string& name) {
    // A chain has at least one page, which matters for a root directory of size 0. Otherwise the
    // size is rounded up: one byte more than two pages needs three.
    const int64_t need = std::max<int64_t>(1, (size + P - 1) / P);
    const int32_t id = int32_t(owners.size());
    owners.push_back(name);
    int32_t p = first;
    for (int64_t i = 0; i < need; ++i) {
      if (p < 0 || p >= pageCount) {
        s.Damage = name + " ends before its " + std::to_string(size) + " bytes";
        return false;
      }
      // This finds chains that cross, and also a chain that runs back into itself, since its own
      // pages are marked as it goes.
      if (s.Used[size_t(p)]) {
        s.Damage = name + " shares page " + std::to_string(p) + " with " + owners[size_t(owner[size_t(p)])];
        return false;
      }
      s.Used[size_t(p)] = 1;
      owner[size_t(p)] = id;
      if (i + 1 < need) p = next[size_t(p)];
    }
    // The chain goes on behind the last page the size needs. The page is noted so that the repair
    // can end the chain there; the tail stays unused and goes to the free list.
    if (next[size_t(p)] >= 0) {
      s.Leftovers = true;
      s.TrimAfter.push_back(p);
    }
    return true;
  };
  if (!claim(0, Fat().Size, "the chain table") || !claim(1, Root().GetSize(), "the root directory")) return s;

  // The directory tree, without recursion: a damaged tree may be deep.
  struct Pending {
    TMrvVirtualDirectory* Dir;
    std::string Name;
    std::vector<int32_t> Place;  // entry indices from the root
  };
  // Keeps the directories alive for the whole walk: waiting items point to them, and each
  // directory refers to its parent.
  std::vector<std::unique_ptr<TMrvVirtualDirectory>> walked;
  std::vector<Pending> todo{{&Root(), "", {}}};
  try {
    while (!todo.empty()) {
      Pending here = std::move(todo.back());
      todo.pop_back();
      TMrvVirtualDirectory* dir = here.Dir;
      const std::string& path = here.Name;
      const int32_t count = dir->EntryCount();
      for (int32_t i = 0; i < count; ++i) {
        const TMrvDirectoryEntry e = dir->ReadEntry(i);
        if (e.IsFree()) continue;
        const std::string name = path + "\\" + e.Name;
        if (e.StartPage < -1 || e.StartPage >= pageCount || e.Size < 0 || e.Size > int64_t(pageCount) * P ||
            (e.StartPage < 0 && e.Size > 0)) {
          s.Damage = name + " has start page " + std::to_string(e.StartPage) + " and size " + std::to_string(e.Size);
          return s;
        }
        if (e.StartPage < 0) continue;
        if (e.Size == 0) {
          // An empty file holding a page: the page goes back, the entry
          // loses it.
          s.Leftovers = true;
          s.EmptyWithPage.emplace_back(here.Place, i);
          continue;
        }
        if (!claim(e.StartPage, e.Size, name)) return s;
        if (e.IsDirectory()) {
          // The directory's pages were claimed just before, so an entry that leads back to a
          // directory above it fails as a shared page and the walk ends.
          walked.push_back(std::make_unique<TMrvVirtualDirectory>(*dir, i));
          std::vector<int32_t> place = here.Place;
          place.push_back(i);
          todo.push_back({walked.back().get(), name, std::move(place)});
        }
      }
      // What this walk loaded is not kept (a registered directory keeps
      // its pages).
      if (dir != &Root() && dir->GetRefCount() == 0) dir->DiscardBuffers();
    }
  } catch (const platform::Exception& e) {
    s.Damage = e.GetMessage();
    return s;
  }

  // The free list may hold only pages no chain holds. A list that leaves the
  // file or runs in a circle is left by a writer that died and is rebuilt.
  std::vector<uint8_t> listed(size_t(pageCount), 0);
  for (int32_t p = GetFirstFreePage(); p >= 0; p = next[size_t(p)]) {
    // The range is tested before next is indexed. Both cases end the loop, and the list is then
    // rebuilt from Used.
    if (p >= pageCount || listed[size_t(p)]) {
      s.Leftovers = true;
      break;
    }
    if (s.Used[size_t(p)]) {
      s.Damage = "page " + std::to_string(p) + " of " + owners[size_t(owner[size_t(p)])] + " is on the free list";
      return s;
    }
    listed[size_t(p)] = 1;
  }
  // A page that neither a chain nor the free list holds is lost space, and one such page is enough
  // to ask for a repair.
  for (int32_t p = 2; p < pageCount && !s.Leftovers; ++p)
    if (!s.Used[size_t(p)] && !listed[size_t(p)]) s.Leftovers = true;
  return s;
}

void TMrvCompoundFileImpl::Repair() { RepairFrom(Survey()); }

void TMrvCompoundFileImpl::RepairFrom(const TSurvey& survey) {
  // Refuses damage before the first change. The caller must hold the write lock, since the entries
  // changed here go out with the next commit.
  if (!survey.Damage.empty()) Damaged(survey.Damage);
  // Ends each chain at the last page its file needs.
  for (int32_t last : survey.TrimAfter) SetFATEntry(last, -1);
  for (const auto& [place, index] : survey.EmptyWithPage) {
    // Found by entry indices, not by names: a name may hold anything.
    TMrvVirtualDirectory* dir = &Root();
    // Follows the entry indices down from the root; DirectoryAt registers the directories on the
    // way, so their changed pages take part in the commit.
    for (size_t i = 0; i < place.size() && dir != nullptr; ++i) dir = DirectoryAt(*dir, place[i]);
    if (dir == nullptr) continue;
    dir->UpdateEntry(index, -1, 0);
    // An open object of that file still knows the old start page and must read the entry again.
    for (size_t i = 2; i < Files.size(); ++i)
      if (Files[i] && Files[i]->GetParent() == dir && Files[i]->GetEntryIndex() == index) Files[i]->DiscardBuffers();
  }
  // Every page no chain holds, in order.
  const int32_t pageCount = GetPageCount();
  int32_t first = MrvNoPage, last = -1;
  // Builds the free list anew in rising order. With 8 pages and 2, 3 and 5 in use, it runs 4, 6,
  // 7. An entry that has the right value already is not written, which keeps unchanged chain-table
  // pages out of the commit.
  for (int32_t p = 2; p < pageCount; ++p) {
    if (survey.Used[size_t(p)]) continue;
    if (last < 0)
      first = p;
    else if (GetFATEntry(last) != p)
      SetFATEntry(last, p);
    last = p;
  }
  if (last >= 0 && GetFATEntry(last) != -1) SetFATEntry(last, -1);
  if (GetFirstFreePage() != first) SetFirstFreePage(first);
  // Makes the commit look for free pages at the end of the file, which it can then cut off.
  FreedPages = true;
  RepairWanted = false;
}

void TMrvCompoundFileImpl::DiscardBuffers() {
  // The file objects are kept, so open handles stay valid; each object reads its entry again when
  // it is next used. An entry deleted meanwhile then shows as an empty file.
  for (size_t i = 2; i < Files.size(); ++i)
    if (Files[i]) Files[i]->DiscardBuffers();
  TMrvVirtualFile& fat = Fat();
  fat.DiscardBuffers();
  auto page0 = std::make_unique<uint8_t[]>(size_t(P));
  LoadPage(0, page0.get());
  CheckHeader(page0.get(), File.Size());
  // As in ReadHeaderAndSetUp, page 0 must be back in place before anything asks for a chain entry.
  fat.Pages.push_back(0);
  fat.PagesSeen.insert(0);
  TMrvPageSlot& slot = fat.LoadPageSlot(0, 0, true);
  std::memcpy(slot.Buffer.get(), page0.get(), size_t(P));
  slot.Flags = fpfLocked;
  fat.Size = MrvFatOffset + 4 * int64_t(GetPageCount());
  Root().DiscardBuffers();
  Root().Size = GetRootDirSize();
  if (fat.PageOfIndex((fat.Size - 1) / P) < 0) Damaged("the chain table is shorter than the page count");
}

uint32_t TMrvCompoundFileImpl::GetChangeCounter() {
  return GetU32(Fat().GetPageSlot(false, 0).Buffer.get() + HdrChangeCounter);
}

void TMrvCompoundFileImpl::SetChangeCounter(uint32_t value, bool markModified) {
  TMrvPageSlot& slot = Fat().GetPageSlot(false, 0);
  PutU32(slot.Buffer.get() + HdrChangeCounter, value);
  // The counter read from the disk is set without marking the page, because it is no change of
  // this process.
  if (markModified) slot.Flags |= fpfModified;
}

// --- header and chain table --------------------------------------------------

int32_t TMrvCompoundFileImpl::GetPageCount() {
  // Before the header is loaded the smallest possible count is assumed: chain table and root
  // directory.
  if (Files.empty()) return 2;
  return GetI32(Fat().GetPageSlot(false, 0).Buffer.get() + HdrPageCount);
}

void TMrvCompoundFileImpl::SetPageCount(int32_t count) {
  TMrvVirtualFile& fat = Fat();
  TMrvPageSlot& slot = fat.GetPageSlot(false, 0);
  PutI32(slot.Buffer.get() + HdrPageCount, count);
  slot.Flags |= fpfModified;
  // The chain table's size and the page count always change together, as the table has one 4-byte
  // entry per page behind the header area.
  fat.Size = MrvFatOffset + 4 * int64_t(count);
}

int32_t TMrvCompoundFileImpl::GetRootDirSize() { return GetI32(Fat().GetPageSlot(false, 0).Buffer.get() + HdrRootSize); }

void TMrvCompoundFileImpl::SetRootDirSize(int32_t size) {
  TMrvPageSlot& slot = Fat().GetPageSlot(false, 0);
  // Flushes call this on each commit, so an unchanged size must not mark page 0 as changed.
  if (GetI32(slot.Buffer.get() + HdrRootSize) == size) return;
  PutI32(slot.Buffer.get() + HdrRootSize, size);
  slot.Flags |= fpfModified;
}

int32_t TMrvCompoundFileImpl::GetFirstFreePage() { return GetI32(Fat().GetPageSlot(false, 0).Buffer.get() + HdrFirstFree); }

void TMrvCompoundFileImpl::SetFirstFreePage(int32_t page) {
  TMrvPageSlot& slot = Fat().GetPageSlot(false, 0);
  PutI32(slot.Buffer.get() + HdrFirstFree, page);
  slot.Flags |= fpfModified;
}

TMrvPageSlot& TMrvCompoundFileImpl::FATEntrySlot(int32_t page, int64_t& offset) {
  // An entry exists only for pages below the page count. Code that adds pages must therefore raise
  // the count before it sets their entries.
  if (page < 0 || page >= GetPageCount()) Damaged("no chain entry for page " + std::to_string(page));
  // The entry of page 1000 lies at byte 1024 + 4 * 1000 = 5024 of the chain table; the quotient by
  // the page size names the chain-table page and the remainder the offset in it.
  const int64_t pos = MrvFatOffset + 4 * int64_t(page);
  offset = pos % P;
  TMrvVirtualFile& fat = Fat();
  const int64_t index = pos / P;
  if (TMrvPageSlot* slot = fat.FindSlot(index)) return *slot;
  const int32_t at = fat.PageOfIndex(index);
  if (at < 0) Damaged("the chain table is shorter than the page count");
  return fat.LoadPageSlot(index, at, false);
}

int32_t TMrvCompoundFileImpl::GetFATEntry(int32_t page) {
  int64_t offset = 0;
  return GetI32(FATEntrySlot(page, offset).Buffer.get() + offset);
}

void TMrvCompoundFileImpl::SetFATEntry(int32_t page, int32_t next) {
  int64_t offset = 0;
  TMrvPageSlot& slot = FATEntrySlot(page, offset);
  // Remembers the value the disk has, at the first change of the phase; later changes do not
  // overwrite it. Fresh pages are left out because nothing on the disk follows them.
  if (!IsFresh(page)) FirstEntries.try_emplace(page, GetI32(slot.Buffer.get() + offset));
  PutI32(slot.Buffer.get() + offset, next);
  slot.Flags |= fpfModified;
}

int32_t TMrvCompoundFileImpl::GetFreePagesCount() {
  const int32_t pageCount = GetPageCount();
  int32_t count = 0;
  for (int32_t p = GetFirstFreePage(); p >= 0; p = GetFATEntry(p)) {
    // More steps than pages means that a page came twice, which ends a walk that would otherwise
    // go on for ever.
    if (++count > pageCount) Damaged("the free list runs in a circle");
  }
  return count;
}

bool TMrvCompoundFileImpl::IsPageInFreeList(int32_t page) {
  const int32_t pageCount = GetPageCount();
  int32_t steps = 0;
  for (int32_t p = GetFirstFreePage(); p >= 0; p = GetFATEntry(p)) {
    if (p == page) return true;
    if (++steps > pageCount) Damaged("the free list runs in a circle");
  }
  return false;
}

void TMrvCompoundFileImpl::RemovePageFromFreeList(int32_t page) {
  const int32_t pageCount = GetPageCount();
  int32_t first = GetFirstFreePage();
  if (first == page) {
    // The successor is read before the entry is overwritten. Further down the same order takes a
    // page out of the middle: its predecessor gets the successor first. A page that is not on the
    // list changes nothing.
    SetFirstFreePage(GetFATEntry(page));
    SetFATEntry(page, MrvNoPage);
    return;
  }
  int32_t steps = 0;
  for (int32_t p = first; p >= 0;) {
    const int32_t next = GetFATEntry(p);
    if (next == page) {
      SetFATEntry(p, GetFATEntry(page));
      SetFATEntry(page, MrvNoPage);
      return;
    }
    p = next;
    if (++steps > pageCount) Damaged("the free list runs in a circle");
  }
}

void TMrvCompoundFileImpl::AddPagesToFreeList(int32_t firstPage) { ReleaseChain(firstPage); }

// Adds pages behind last and returns the new end of the chain, taking free pages first and then
// growing the container. A negative last starts a new chain. Everything that can be refused is
// checked before the first change.
int32_t TMrvCompoundFileImpl::AppendFATEntries(int32_t& last, int32_t count) {
  // A chain cut in this phase must be committed before it can grow again, as WriteChainTable would
  // otherwise show the old link instead of the new one.
  if (last >= 0) BeforeGrowing(last);
  const int32_t pageCount = GetPageCount();
  TMrvVirtualFile& fat = Fat();
  // Count what the free list gives and what must be appended, chain-table
  // pages included, before changing anything: a container that cannot
  // grow is left as it was.
  int32_t fromFreeList = 0;
  for (int32_t p = GetFirstFreePage(); p >= 0 && fromFreeList < count; p = GetFATEntry(p)) {
    if (p >= pageCount || p < 2) Damaged("the free list leads to page " + std::to_string(p));
    ++fromFreeList;
  }
  const int32_t appended = count - fromFreeList;
  int64_t fatPages = 0;
  while (fat.PageOfIndex(fatPages) >= 0) ++fatPages;
  int64_t newFatPages = 0;
  if (appended > 0) {
    // Chain-table pages need entries too, so they count on both sides. The extra 1 keeps one entry
    // spare, so that the next chain-table page finds its own entry on an older one. Were a page
    // 4096 bytes, the first would hold 768 entries: with 767 pages and one to add, 4 * 769 = 3076
    // exceeds 3072 and a chain-table page is added as well.
    while ((fatPages + newFatPages) * P - MrvFatOffset < 4 * (int64_t(pageCount) + newFatPages + appended + 1))
      ++newFatPages;
  }
  if (int64_t(pageCount) + newFatPages + appended > MrvMaxPageCount)
    throw EMrvCompoundFileError("The compound file is full.", int16_t(platform::ERROR_DISK_FULL));

  // A negative `last` starts a new chain: its first page is handed back
  // through `last`, the chain's new end through the result.
  int32_t tail = last;
  for (int32_t i = 0; i < fromFreeList; ++i) {
    const int32_t page = GetFirstFreePage();
    const int32_t nextFree = GetFATEntry(page);
    // Marks the page as fresh before its entry is changed: the disk has it on the free list, where
    // no file uses it, so it may be written before the commit.
    if (page < CommittedPageCount) TakenFromFreeList.insert(page);
    if (tail < 0) {
      last = page;
    } else {
      SetFATEntry(tail, page);
    }
    tail = page;
    SetFirstFreePage(nextFree < 0 ? MrvNoPage : nextFree);
  }
  if (appended > 0) {
    for (int64_t i = 0; i < newFatPages; ++i) {
      const int32_t page = GetPageCount();
      // The count above walked the chain table to its end, so the last known page is really its
      // last.
      const int32_t fatLast = fat.Pages.back();
      // The count goes up first, then the page is made known and cached, and only then are the
      // entries set; setting the entry of the new page may already need that new page.
      SetPageCount(page + 1);
      fat.Pages.push_back(page);
      fat.PagesSeen.insert(page);
      fat.LoadPageSlot(int64_t(fat.Pages.size()) - 1, page, true).Flags |= fpfModified;
      SetFATEntry(fatLast, page);
      SetFATEntry(page, -1);
    }
    for (int32_t i = 0; i < appended; ++i) {
      const int32_t page = GetPageCount();
      SetPageCount(page + 1);
      if (tail < 0) {
        last = page;
      } else {
        SetFATEntry(tail, page);
      }
      tail = page;
    }
  }
  // The last page gets its end mark once, after all links are made. Until then its entry holds an
  // old free-list link or nothing useful.
  if (tail >= 0) SetFATEntry(tail, -1);
  return tail;
}

// Makes a chain exactly the given number of pages long. With the chain 5, 9, 12 and two pages to
// keep, the entry of 9 becomes the end and 12 is released; with four, one page is appended behind
// 12. For an empty chain start receives the new first page, and for zero pages it becomes -1.
void TMrvCompoundFileImpl::SetSize(int32_t& start, int32_t pages) {
  const int32_t pageCount = GetPageCount();
  int32_t have = 0;
  int32_t lastKept = -1;
  int32_t rest = start;
  // Walk the pages to keep.
  while (have < pages && rest >= 0) {
    if (rest >= pageCount || have >= pageCount) Damaged("a chain is broken");
    lastKept = rest;
    ++have;
    rest = GetFATEntry(rest);
  }
  if (have == pages) {
    if (rest >= 0) {
      if (rest >= pageCount) Damaged("a chain is broken");
      if (lastKept >= 0) {
        // Until the directories stop naming the pages behind it, the disk
        // must keep following this entry.
        if (!IsFresh(lastKept)) {
          auto it = FirstEntries.find(lastKept);
          // Only a link that the disk has needs protection, so the value from the start of the
          // phase decides, or the present one when the entry has not changed yet.
          if ((it != FirstEntries.end() ? it->second : GetFATEntry(lastKept)) >= 0) CutEntries.insert(lastKept);
        }
        SetFATEntry(lastKept, -1);
      } else {
        start = -1;
      }
      ReleaseChain(rest);
    }
  } else {
    int32_t last = lastKept;
    AppendFATEntries(last, pages - have);
    if (lastKept < 0) start = last;
  }
}

// --- crash ordering -----------------------------------------------------------
//
// A write phase changes pages of three kinds: pages of inner files, the
// directories' entries, and the chain table with the header. A process may
// die between any two writes, so they reach the disk in this order
// (DoFlush):
// 1. pages nothing on the disk uses yet (taken in this phase) and inner
//    files' pages; the chain table and the directories never change before
//    the commit;
// 2. the mark in the header, so that another process knows a commit is cut
//    short if it finds it set;
// 3. the chain table with every new link (a grown chain reaches its pages
//    before an entry says it is longer), but an entry cut inside a chain
//    still as the disk has it; page 0 with the page count last;
// 4. the directories, deeper ones first, the root last;
// 5. in memory, the pages cut off chains join the free list, which no entry
//    on the disk names any more; the chain table again, page 0 last with
//    the mark cleared; the file is cut when the container got shorter.
// Pages cut off in a phase are never handed out in the same phase: the disk
// still names them until step 4. So at any instant every chain an entry on
// the disk names is whole, and the free list holds only pages no entry
// names; what is left over (pages no chain reaches, chains longer than
// their files) a writer gives back later (Repair).

bool TMrvCompoundFileImpl::IsFresh(int32_t page) const {
  // Fresh means that nothing on the disk uses the page: it was added behind the committed count or
  // taken from the free list in this phase. Such a page may be written, or freed again, at once.
  return page >= CommittedPageCount || TakenFromFreeList.count(page) != 0;
}

void TMrvCompoundFileImpl::ReleaseChain(int32_t first) {
  const int32_t pageCount = GetPageCount();
  // The step count ends a walk through a chain that has become a circle; a longer walk than there
  // are pages is reported as damage.
  int32_t steps = 0;
  std::vector<int32_t> fresh;
  for (int32_t p = first; p >= 0;) {
    if (p >= pageCount || ++steps > pageCount) Damaged("a chain to be freed is broken");
    // The successor is read now, because putting a page on the free list overwrites its entry.
    const int32_t next = GetFATEntry(p);
    (IsFresh(p) ? fresh : ReleasedPages).push_back(p);
    p = next;
  }
  // Fresh pages can be used again straight away. The others wait in ReleasedPages until the
  // directories on the disk have stopped naming them.
  PushFreePages(fresh);
}

void TMrvCompoundFileImpl::PushFreePages(const std::vector<int32_t>& pages) {
  // In their order at the head of the list, so that they are handed out
  // again as neighbours.
  for (size_t i = pages.size(); i-- > 0;) {
    // Pushing from the last to the first keeps the order: 10, 11, 12 put before a list that starts
    // at 4 gives 10, 11, 12, 4.
    SetFATEntry(pages[i], GetFirstFreePage());
    SetFirstFreePage(pages[i]);
  }
  if (!pages.empty()) FreedPages = true;
}

void TMrvCompoundFileImpl::BeforeGrowing(int32_t last) {
  // A commit here makes the cut final on the disk, after which the entry may take a new link.
  // Chains that were not cut in this phase cost nothing.
  if (CutEntries.count(last) != 0) DoFlush();
}

void TMrvCompoundFileImpl::FreeReleasedPages() {
  PushFreePages(ReleasedPages);
  ReleasedPages.clear();
}

void TMrvCompoundFileImpl::DropFreePagesAtTheEnd() {
  const int32_t pageCount = GetPageCount();
  // First the free pages are marked, then the count is lowered while the last page is free. With
  // 10 pages and 4, 8 and 9 free, 8 pages remain and the list keeps 4. Pages 0 and 1 are never cut
  // off.
  std::vector<bool> isFree(size_t(pageCount), false);
  int32_t steps = 0;
  for (int32_t p = GetFirstFreePage(); p >= 0; p = GetFATEntry(p)) {
    if (p >= pageCount || ++steps > pageCount) Damaged("the free list is broken");
    isFree[size_t(p)] = true;
  }
  int32_t newCount = pageCount;
  while (newCount > 2 && isFree[size_t(newCount - 1)]) --newCount;
  if (newCount == pageCount) return;
  // Relink the list without the pages cut off.
  int32_t prev = -1;
  for (int32_t p = GetFirstFreePage(); p >= 0;) {
    // Taken before the entry is changed. A page that stays becomes prev, and the pages cut off
    // behind it are bridged by linking prev to what follows.
    const int32_t next = GetFATEntry(p);
    if (p >= newCount) {
      SetFATEntry(p, MrvNoPage);
      if (prev < 0)
        SetFirstFreePage(next < 0 ? MrvNoPage : next);
      else
        SetFATEntry(prev, next);
    } else {
      prev = p;
    }
    p = next;
  }
  // Lowered last, since the entries of the pages cut off can be changed only while the count still
  // covers them.
  SetPageCount(newCount);
}

uint32_t TMrvCompoundFileImpl::ReadMarkFromDisk() {
  uint8_t bytes[4];
  // Read from the file and not from the cache, because another process may have set it. An
  // unreadable mark counts as not set.
  return File.ReadAt(MrvPhaseMarkOffset, bytes, 4) == 4 ? GetU32(bytes) : 0;
}

void TMrvCompoundFileImpl::WriteMark(uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  const iovec part{bytes, 4};
  // Writes the four bytes alone, so that no other part of page 0 changes on the disk before the
  // chain table has been written.
  if (Writer->Write(File, MrvPhaseMarkOffset, &part, 1) != 4)
    throw EMrvCompoundFileError(FormatD("Fatal compound file error: Cannot commit page %d for file starting at page %d: %s",
                                        {"0", "0", "system error " + std::to_string(platform::GetLastError())}));
  MarkOnDisk = value == MrvPhaseMark;
}

void TMrvCompoundFileImpl::ResetPhase() {
  // What was fresh or waiting in the phase is now part of the committed state, so the next phase
  // starts with empty notes and the present page count.
  CommittedPageCount = GetPageCount();
  TakenFromFreeList.clear();
  FirstEntries.clear();
  CutEntries.clear();
  ReleasedPages.clear();
  FreedPages = false;
}

// --- named inner files ------------------------------------------------------

void TMrvCompoundFileImpl::AddVirtualFile(std::unique_ptr<TMrvVirtualFile> file) {
  // Fills a place that a freed file left. Places are not moved, and the objects are held by
  // pointer, so addresses handed out before stay valid.
  for (size_t i = 2; i < Files.size(); ++i) {
    if (!Files[i]) {
      Files[i] = std::move(file);
      return;
    }
  }
  Files.push_back(std::move(file));
}

void TMrvCompoundFileImpl::FreeVirtualFile(TMrvVirtualFile* file) {
  for (size_t i = 2; i < Files.size(); ++i) {
    if (Files[i].get() == file) {
      Files[i].reset();
      return;
    }
  }
}

void TMrvCompoundFileImpl::ReleaseVirtualFile(TMrvVirtualFile* file) {
  platform::CriticalSectionLock lock(Section);
  // Other handles still use the object when the count has not reached zero.
  if (!file->DecRefCount()) return;
  // Pages written under a write phase that is still going on would be lost
  // with the object: write them back first.
  if (file->HasModifiedSlots()) file->Flush();
  // The object is freed after the commit. When the commit raises, it stays registered with its
  // changed pages, and a later commit can write them.
  DoCommit();
  FreeVirtualFile(file);
}

bool TMrvCompoundFileImpl::HasOpenFiles() const {
  for (size_t i = 2; i < Files.size(); ++i)
    if (Files[i] && Files[i]->GetRefCount() > 0) return true;
  return false;
}

TMrvVirtualDirectory* TMrvCompoundFileImpl::GetVirtualDirectory(std::string_view path) {
  // For "\a\b\" this is "\a\b", whose directory part "\a\" is looked up by calling this method
  // again, down to the empty path of the root. A step that does not exist, or is a file, gives
  // null.
  const std::string p = WithoutTrailingDelimiter(NormalizePath(path));
  if (p.empty()) return &Root();
  const std::string dirPart = DirPart(p);
  if (dirPart == p) throw EInOutError(Format1("\"%s\" is an invalid directory name", path));
  TMrvVirtualDirectory* parent = GetVirtualDirectory(dirPart);
  if (parent == nullptr) return nullptr;
  const int32_t index = parent->FindName(NamePart(p));
  if (index < 0) return nullptr;
  return DirectoryAt(*parent, index);
}

TMrvVirtualDirectory* TMrvCompoundFileImpl::DirectoryAt(TMrvVirtualDirectory& parent, int32_t index) {
  // One entry has one object: a second one would have its own cache and size, and the two would
  // overwrite each other's changes. So the registered objects are searched before one is made.
  for (size_t i = 2; i < Files.size(); ++i) {
    if (Files[i] && Files[i]->GetParent() == &parent && Files[i]->GetEntryIndex() == index)
      return Files[i]->IsDirectory() ? static_cast<TMrvVirtualDirectory*>(Files[i].get()) : nullptr;
  }
  if (!parent.ReadEntry(index).IsDirectory()) return nullptr;
  auto dir = std::make_unique<TMrvVirtualDirectory>(parent, index);
  TMrvVirtualDirectory* result = dir.get();
  AddVirtualFile(std::move(dir));
  return result;
}

// The object returned may have no handle yet; a caller that keeps it beyond its section must call
// AddRef. A path ending in a separator names a directory and goes to GetVirtualDirectory.
TMrvVirtualFile* TMrvCompoundFileImpl::GetVirtualFile(std::string_view path) {
  const std::string p = NormalizePath(path);
  if (p.empty() || p == "\\") return &Root();
  const std::string name = NamePart(p);
  if (name.empty()) return GetVirtualDirectory(p);
  TMrvVirtualDirectory* dir = GetVirtualDirectory(DirPart(p));
  if (dir == nullptr) return nullptr;
  const int32_t index = dir->FindName(name);
  if (index < 0) return nullptr;
  for (size_t i = 2; i < Files.size(); ++i)
    if (Files[i] && Files[i]->GetParent() == dir && Files[i]->GetEntryIndex() == index) return Files[i].get();
  std::unique_ptr<TMrvVirtualFile> file;
  if (dir->ReadEntry(index).IsDirectory())
    file = std::make_unique<TMrvVirtualDirectory>(*dir, index);
  else
    file = std::make_unique<TMrvVirtualFile>(*dir, index);
  TMrvVirtualFile* result = file.get();
  AddVirtualFile(std::move(file));
  return result;
}

// Creates a file or empties an existing one, and returns it with one reference taken. An existing
// file is refused while it has handles, because emptying it would pull the pages from under their
// users.
int32_t TMrvCompoundFileImpl::CreateFile(int32_t client, std::string_view path, TMrvVirtualFile** created) {
  CheckOpen(true);
  *created = nullptr;
  if (!BeginWrite(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, true);
  TMrvVirtualFile* file = GetVirtualFile(path);
  if (file != nullptr) {
    // A directory is never emptied as if it were a file.
    if (file->IsDirectory()) return -int32_t(platform::ERROR_ACCESS_DENIED);
    if (file->GetRefCount() > 0) return mrvcfresult::InUse;
    file->SetSize(0);
    file->AddRef();
    *created = file;
    return 0;
  }
  const std::string p = NormalizePath(path);
  TMrvVirtualDirectory* dir = GetVirtualDirectory(DirPart(p));
  if (dir == nullptr) return mrvcfresult::PathNotFound;
  const std::string name = NamePart(p);
  if (name.empty()) return mrvcfresult::PathNotFound;
  // A new file has no page; the first write gives it one.
  const int32_t index = dir->InsertVirtualFile(name, 0, -1);
  auto object = std::make_unique<TMrvVirtualFile>(*dir, index);
  object->AddRef();
  *created = object.get();
  AddVirtualFile(std::move(object));
  return 0;
}

int32_t TMrvCompoundFileImpl::CreateDir(int32_t client, std::string_view path) {
  CheckOpen(true);
  if (!BeginWrite(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, true);
  const std::string p = WithoutTrailingDelimiter(NormalizePath(path));
  TMrvVirtualDirectory* dir = GetVirtualDirectory(DirPart(p));
  if (dir == nullptr) return mrvcfresult::PathNotFound;
  const std::string name = NamePart(p);
  if (name.empty()) return mrvcfresult::PathNotFound;
  // Unlike CreateFile, an existing name is an error here, whether it is a file or a directory.
  if (dir->FindName(name) >= 0) return mrvcfresult::AlreadyExists;
  dir->InsertVirtualFile(name, defDirectory, -1);
  return 0;
}

int32_t TMrvCompoundFileImpl::DeleteFile(int32_t client, std::string_view path) {
  CheckOpen(true);
  if (!BeginWrite(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, true);
  TMrvVirtualFile* file = GetVirtualFile(path);
  if (file == nullptr) return mrvcfresult::NotFound;
  // Directories go through RemoveDir, which checks they are empty.
  if (file->IsDirectory()) return -int32_t(platform::ERROR_ACCESS_DENIED);
  if (file->GetRefCount() > 0) return mrvcfresult::InUse;
  // Gives the pages back while the object and its entry still know the chain.
  file->SetSize(0);
  TMrvVirtualDirectory* parent = file->GetParent();
  const int32_t index = file->GetEntryIndex();
  // Parent and index were taken out before, since the object is gone after this line. The entry
  // goes last.
  FreeVirtualFile(file);
  TMrvDirectoryEntry e = parent->ReadEntry(index);
  parent->DeleteVirtualFile(e.Name);
  return 0;
}

int32_t TMrvCompoundFileImpl::RemoveDir(int32_t client, std::string_view path) {
  CheckOpen(true);
  if (!BeginWrite(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, true);
  const std::string p = WithoutTrailingDelimiter(NormalizePath(path));
  if (p.empty()) return mrvcfresult::NotFound;
  TMrvVirtualFile* file = GetVirtualFile(p);
  if (file == nullptr || !file->IsDirectory() || file->GetParent() == nullptr) return mrvcfresult::NotFound;
  auto* dir = static_cast<TMrvVirtualDirectory*>(file);
  if (!dir->IsEmpty()) return mrvcfresult::NotFound;
  // An object can outlast its entry, and it refers to its directory by address. Such a child keeps
  // the directory from being freed.
  for (size_t i = 2; i < Files.size(); ++i)
    if (Files[i] && Files[i]->GetParent() == dir) return mrvcfresult::InUse;
  dir->SetSize(0);
  TMrvVirtualDirectory* parent = dir->GetParent();
  const int32_t index = dir->GetEntryIndex();
  FreeVirtualFile(dir);
  parent->DeleteVirtualFile(parent->ReadEntry(index).Name);
  return 0;
}

int32_t TMrvCompoundFileImpl::RenameFile(int32_t client, std::string_view oldPath, std::string_view newPath) {
  CheckOpen(true);
  const std::string from = NormalizePath(oldPath), to = NormalizePath(newPath);
  // Files cannot move between directories: a rename changes the name in one entry.
  if (!platform::SameNameIgnoringCase(DirPart(from), DirPart(to))) return mrvcfresult::Failed;
  if (!BeginWrite(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, true);
  TMrvVirtualFile* file = GetVirtualFile(from);
  if (file == nullptr) return mrvcfresult::NotFound;
  if (file->GetParent() == nullptr) return -int32_t(platform::ERROR_ACCESS_DENIED);
  if (file->GetRefCount() > 0) return mrvcfresult::InUse;
  const std::string newName = NamePart(to);
  if (newName.empty()) return -int32_t(platform::ERROR_INVALID_NAME);
  // Two entries of one name would make one of them unreachable.
  const int32_t existing = file->GetParent()->FindName(newName);
  // Finding the file's own entry is allowed, so a rename that changes only the case of letters
  // works.
  if (existing >= 0 && existing != file->GetEntryIndex()) return mrvcfresult::AlreadyExists;
  file->Rename(newName);
  return 0;
}

namespace {
void FillFindRec(TMrvFindFileRec& rec, const TMrvDirectoryEntry& e, int32_t index) {
  rec.Time = DateTimeToFileDate(e.ModificationTime);
  rec.Size = e.Size;
  rec.Attr = e.IsDirectory() ? faDirectory : 0;
  rec.Name = e.Name;
  rec.EntryIndex = index;
}
}  // namespace

// Returns 1 with the record filled, 0 when nothing matches, or a negative code. The record keeps
// directory, mask and entry index, from which FindNextFile goes on.
int32_t TMrvCompoundFileImpl::FindFirstFile(int32_t client, std::string_view path, TMrvFindFileRec& rec,
                                            int32_t attributes) {
  if (!BeginRead(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, false);
  const std::string p = NormalizePath(path);
  if (p.empty() || p == "\\") {
    if ((attributes & faDirectory) == 0) return 0;
    rec.Time = 0;
    rec.Size = Root().GetSize();
    // The root has no entry to describe it, so the record is made up here; without a directory in
    // it FindNextFile answers that there is no more.
    rec.Attr = faDirectory;
    rec.Name = "\\";
    rec.EntryIndex = -1;
    rec.Directory = nullptr;
    rec.Mask.clear();
    return 1;
  }
  TMrvVirtualDirectory* dir = GetVirtualDirectory(DirPart(p));
  if (dir == nullptr) return mrvcfresult::PathNotFound;
  std::string mask = NamePart(p);
  if (mask.size() > 255) mask.resize(255);
  if (mask.empty()) return 0;
  const int32_t index = dir->FindEntry(mask, 0);
  if (index < 0) return 0;
  rec.Directory = dir;
  rec.Mask = mask;
  FillFindRec(rec, dir->ReadEntry(index), index);
  return 1;
}

int32_t TMrvCompoundFileImpl::FindNextFile(int32_t client, TMrvFindFileRec& rec) {
  if (!BeginRead(client)) return mrvcfresult::InUse;
  SectionEnd end(*this, client, false);
  // The directory searched may have been removed since.
  TMrvVirtualDirectory* dir = nullptr;
  if (rec.Directory == &Root()) dir = &Root();
  // The stored pointer is compared with the registered directories before it is used, because it
  // may belong to an object that was freed.
  for (size_t i = 2; dir == nullptr && rec.Directory != nullptr && i < Files.size(); ++i)
    if (Files[i] && Files[i].get() == rec.Directory && Files[i]->IsDirectory())
      dir = static_cast<TMrvVirtualDirectory*>(Files[i].get());
  if (dir == nullptr || rec.Mask.empty()) return 0;
  // Goes on behind the last entry found. Entries added before that index in the meantime are not
  // seen by this search.
  const int32_t index = dir->FindEntry(rec.Mask, rec.EntryIndex + 1);
  if (index < 0) return 0;
  FillFindRec(rec, dir->ReadEntry(index), index);
  return 1;
}

// ------------------------------------------------------------ face

TMrvCompoundFileIntf::TMrvCompoundFileIntf() = default;

TMrvCompoundFileIntf::~TMrvCompoundFileIntf() {
  try {
    Close();
  } catch (...) {
    // Closing reports its failures to callers that close explicitly.
  }
}

void TMrvCompoundFileIntf::SetFileName(std::string_view name) { FileName.assign(name); }

void TMrvCompoundFileIntf::SetSharedAccess(bool value) {
  if (Impl != nullptr) throw EInOutError("Compound file is already open.");
  SharedAccess = value;
}

int32_t TMrvCompoundFileIntf::GetPageSize() { return Impl != nullptr ? Impl->GetPageSize() : PageSize; }

uint32_t TMrvCompoundFileIntf::GetLastError() {
  // Reading the error clears it, so a second call gives 0.
  const uint32_t error = LastError;
  LastError = 0;
  return error;
}

// With shared access the process-wide list is searched first, and a container that is open already
// gets one more client. Otherwise the face makes an implementation of its own. A shared
// implementation keeps the read-only and exclusive settings of the face that opened it first.
void TMrvCompoundFileIntf::Open() {
  ClearLastError();
  if (Impl != nullptr) throw EInOutError("Compound file is already open.");
  if (SharedAccess) {
    OpenContainerList& list = OpenContainers();
    std::lock_guard<std::mutex> guard(list.Mutex);
    for (const auto& impl : list.List) {
      if (SameContainerName(impl->GetFileName(), FileName)) {
        platform::CriticalSectionLock lock(impl->Section);
        Client = impl->RegisterClient();
        Impl = impl.get();
        PageSize = Impl->GetPageSize();
        // Passed on when it is true only: one face can ask for forced writes, but another cannot
        // take them away from it.
        if (SecureFlush) Impl->SetSecureFlush(true);
        return;
      }
    }
    auto impl = std::make_unique<TMrvCompoundFileImpl>(FileName, ReadOnly, Exclusive);
    const int32_t client = impl->RegisterClient();
    impl->Open(client);
    Client = client;
    Impl = impl.get();
    // Enters the list after it has opened, so a failed open leaves nothing for others to find.
    list.List.push_back(std::move(impl));
  } else {
    auto impl = std::make_unique<TMrvCompoundFileImpl>(FileName, ReadOnly, Exclusive);
    const int32_t client = impl->RegisterClient();
    impl->Open(client);
    Client = client;
    OwnImpl = std::move(impl);
    Impl = OwnImpl.get();
  }
  PageSize = Impl->GetPageSize();
  if (SecureFlush) Impl->SetSecureFlush(true);
}

// Gives back the handles, leaves the implementation, and closes it when this was its last client.
// A failure on the way does not stop the steps after it: the first one is kept and raised at the
// end, when the face is closed in any case.
void TMrvCompoundFileIntf::Close() {
  ClearLastError();
  if (Impl == nullptr) return;
  TMrvCompoundFileImpl* impl = Impl;
  std::exception_ptr failure;
  try {
    for (size_t i = Handles.size(); i-- > 0;) {
      if (TMrvVirtualFile* file = Handles[i]) {
        // Cleared before the release, so that a file whose release raises is not released again.
        Handles[i] = nullptr;
        impl->ReleaseVirtualFile(file);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Handles.clear();
  std::unique_ptr<TMrvCompoundFileImpl> last;
  if (OwnImpl) {
    impl->UnregisterClient(Client);
    last = std::move(OwnImpl);
  } else {
    OpenContainerList& list = OpenContainers();
    std::lock_guard<std::mutex> guard(list.Mutex);
    // Done under the list's lock, so that Open cannot join an implementation that is about to
    // leave the list. The closing itself happens after the lock is gone.
    if (impl->UnregisterClient(Client)) {
      for (auto it = list.List.begin(); it != list.List.end(); ++it) {
        if (it->get() == impl) {
          last = std::move(*it);
          list.List.erase(it);
          break;
        }
      }
    }
  }
  Impl = nullptr;
  Client = 0;
  if (last) {
    try {
      last->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

uint32_t TMrvCompoundFileIntf::GetFileMode() const {
  return Impl != nullptr ? Impl->GetFileMode()
                         : ((ReadOnly ? fmOpenRead : fmOpenReadWrite) | (Exclusive ? 0u : fmShareDenyNone));
}

bool TMrvCompoundFileIntf::HasOpenFiles() const { return Impl != nullptr && Impl->HasOpenFiles(); }

void TMrvCompoundFileIntf::CheckOpen(bool forWriting) const {
  if (Impl == nullptr || !Impl->GetIsOpen()) throw EInOutError(Format1("Compound file \"%s\" not open.", FileName));
  if (forWriting && ReadOnly) throw EInOutError(Format1("Compound file \"%s\" not open for writing.", FileName));
  Impl->CheckOpen(forWriting);
}

bool TMrvCompoundFileIntf::CheckHandle(int32_t handle) {
  // Handles start at 32: handle 32 is index 0, 35 is index 3. A closed handle leaves a null behind
  // and fails here.
  if (handle < 32 || size_t(handle - 32) >= Handles.size() || Handles[size_t(handle - 32)] == nullptr) {
    LastError = platform::ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

int32_t TMrvCompoundFileIntf::CreateFileHandle(TMrvVirtualFile* file) {
  // Numbers of closed handles are not given out again before the face is closed, so an old handle
  // cannot reach another file.
  Handles.push_back(file);
  return int32_t(Handles.size() - 1 + 32);
}

TMrvVirtualFile* TMrvCompoundFileIntf::GetVirtualFile(int32_t handle) {
  return CheckHandle(handle) ? Handles[size_t(handle - 32)] : nullptr;
}

bool TMrvCompoundFileIntf::BeginRead() {
  ClearLastError();
  CheckOpen(false);
  // False means that another client or process is in the way. After true the caller must call
  // EndRead once, on the same thread, as the critical section stays entered.
  return Impl->BeginRead(Client);
}
bool TMrvCompoundFileIntf::BeginWrite() {
  ClearLastError();
  CheckOpen(true);
  return Impl->BeginWrite(Client);
}
void TMrvCompoundFileIntf::EndRead() {
  ClearLastError();
  CheckOpen(false);
  Impl->EndRead(Client);
}
void TMrvCompoundFileIntf::EndWrite() {
  ClearLastError();
  CheckOpen(false);
  Impl->EndWrite(Client);
}

int32_t TMrvCompoundFileIntf::CreateFile(std::string_view name) {
  ClearLastError();
  CheckOpen(true);
  TMrvVirtualFile* file = nullptr;
  int32_t code = 0;
  try {
    code = Impl->CreateFile(Client, name, &file);
  } catch (const EMrvCompoundFileError& e) {
    // A page that cannot be written answers as a failed create.
    code = -(e.GetCode() > 0 ? int32_t(e.GetCode()) : int32_t(platform::ERROR_GEN_FAILURE));
  }
  // The implementation answers with negated system codes, so turning the sign gives the code for
  // GetLastError and 0 stays 0.
  LastError = uint32_t(-code);
  if (code != 0 || file == nullptr) return -1;
  return CreateFileHandle(file);
}

int32_t TMrvCompoundFileIntf::OpenFile(std::string_view name, uint32_t /*mode*/) {
  ClearLastError();
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return -1;
  }
  SectionEnd end(*Impl, Client, false);
  TMrvVirtualFile* file = Impl->GetVirtualFile(name);
  // Directories cannot be opened as files and answer as if the name did not exist.
  if (file == nullptr || file->IsDirectory()) {
    LastError = platform::ERROR_FILE_NOT_FOUND;
    return -1;
  }
  // Taken while the section is open, so that the object cannot be freed between finding it and
  // making the handle.
  file->AddRef();
  return CreateFileHandle(file);
}

int32_t TMrvCompoundFileIntf::FileRead(int32_t handle, int64_t position, void* buffer, int32_t count) {
  CheckOpen(false);
  TMrvVirtualFile* file = GetVirtualFile(handle);
  if (file == nullptr) return -1;
  if (!Impl->BeginRead(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return -1;
  }
  // Ends the section on each way out, also when the read raises for a damaged chain.
  SectionEnd end(*Impl, Client, false);
  const int32_t n = file->Read(buffer, count, position);
  LastError = 0;
  return n;
}

int32_t TMrvCompoundFileIntf::FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) {
  CheckOpen(true);
  TMrvVirtualFile* file = GetVirtualFile(handle);
  if (file == nullptr) return -1;
  if (!Impl->BeginWrite(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return -1;
  }
  SectionEnd end(*Impl, Client, true);
  try {
    const int32_t n = file->Write(buffer, count, position);
    // A short count means a full container only when the position was a valid one; a position
    // outside the file writes nothing and leaves the error 0.
    LastError = n < count && position >= 0 && position <= file->GetSize() ? platform::ERROR_DISK_FULL : 0;
    return n;
  } catch (const EMrvCompoundFileError& e) {
    // A full container, or a page that cannot be written to make room,
    // answers as a failed write.
    LastError = e.GetCode() > 0 ? uint32_t(e.GetCode()) : platform::ERROR_GEN_FAILURE;
    return -1;
  }
}

int64_t TMrvCompoundFileIntf::GetFileSize(int32_t handle) {
  CheckOpen(false);
  TMrvVirtualFile* file = GetVirtualFile(handle);
  if (file == nullptr) return -1;
  if (!Impl->BeginRead(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return -1;
  }
  SectionEnd end(*Impl, Client, false);
  return file->GetSize();
}

void TMrvCompoundFileIntf::SetFileSize(int32_t handle, int64_t size) {
  CheckOpen(true);
  TMrvVirtualFile* file = GetVirtualFile(handle);
  if (file == nullptr) return;
  if (size < 0) {
    LastError = platform::ERROR_INVALID_PARAMETER;
    return;
  }
  if (!Impl->BeginWrite(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return;
  }
  SectionEnd end(*Impl, Client, true);
  // An unchanged size returns early and leaves chain and entry alone, although the write section
  // has started.
  if (file->GetSize() == size) return;
  try {
    file->SetSize(size);
  } catch (const EMrvCompoundFileError& e) {
    if (e.GetCode() != int16_t(platform::ERROR_DISK_FULL)) throw;
    LastError = platform::ERROR_DISK_FULL;
  }
}

bool TMrvCompoundFileIntf::EndOfFile(int32_t handle, int64_t position) {
  CheckOpen(false);
  TMrvVirtualFile* file = GetVirtualFile(handle);
  // A handle or lock that fails answers true, so that a loop reading to the end stops.
  if (file == nullptr) return true;
  if (!Impl->BeginRead(Client)) {
    LastError = platform::ERROR_SHARING_VIOLATION;
    return true;
  }
  SectionEnd end(*Impl, Client, false);
  return position >= file->GetSize();
}

void TMrvCompoundFileIntf::CloseFile(int32_t handle) {
  CheckOpen(false);
  if (!CheckHandle(handle)) return;
  TMrvVirtualFile* file;
  {
    // The handle is taken out of the table before the release, which may commit and fail; the
    // handle is closed either way.
    platform::CriticalSectionLock lock(Impl->Section);
    file = Handles[size_t(handle - 32)];
    Handles[size_t(handle - 32)] = nullptr;
  }
  // Closing the last file of a write phase commits it. A close answers
  // nothing, so a commit that fails here is kept for the caller to take
  // (TakeCloseFailure) or for the next flush, delete or rename to report,
  // rather than thrown at a caller that expects none.
  try {
    Impl->ReleaseVirtualFile(file);
  } catch (const platform::Exception& e) {
    const auto* container = dynamic_cast<const EMrvCompoundFileError*>(&e);
    CommitFailure = container && container->GetCode() > 0 ? uint32_t(container->GetCode())
                                                           : platform::ERROR_GEN_FAILURE;
    LastError = CommitFailure;
  }
}

void TMrvCompoundFileIntf::SetSecureFlush(bool value) {
  SecureFlush = value;
  if (value && Impl) Impl->SetSecureFlush(true);
}

bool TMrvCompoundFileIntf::FlushFile(int32_t) {
  ClearLastError();
  if (CommitFailure != 0) {
    // A failure kept from an earlier close is reported once and then forgotten. This call does not
    // try to commit; the next one does.
    LastError = std::exchange(CommitFailure, 0u);
    return false;
  }
  if (ReadOnly) return true;
  try {
    CheckOpen(true);
    // Commits the whole container, whichever handle was named, and forces it to the disk.
    Impl->CommitDurably();
  } catch (const platform::Exception& e) {
    const auto* container = dynamic_cast<const EMrvCompoundFileError*>(&e);
    LastError = container && container->GetCode() > 0 ? uint32_t(container->GetCode()) : platform::ERROR_GEN_FAILURE;
    return false;
  }
  return true;
}

bool TMrvCompoundFileIntf::FlushDirectory(std::string_view) { return FlushFile(-1); }

uint32_t TMrvCompoundFileIntf::TakeCloseFailure() { return std::exchange(CommitFailure, 0u); }

int32_t TMrvCompoundFileIntf::LockFile(int32_t handle, int64_t, int64_t, bool exclusive) {
  CheckOpen(exclusive);
  if (GetVirtualFile(handle) == nullptr) return -1;
  // There are no byte ranges: a lock is a section over the whole container, and it lasts until
  // UnlockFile. The answer is 1 for granted, 0 for refused and -1 for a bad handle.
  const bool granted = exclusive ? Impl->BeginWrite(Client) : Impl->BeginRead(Client);
  LastError = granted ? 0 : platform::ERROR_SHARING_VIOLATION;
  return granted ? 1 : 0;
}

bool TMrvCompoundFileIntf::UnlockFile(int32_t handle, int64_t, int64_t, bool exclusive) {
  CheckOpen(exclusive);
  if (GetVirtualFile(handle) == nullptr) return false;
  try {
    if (exclusive)
      Impl->EndWrite(Client);
    else
      Impl->EndRead(Client);
  } catch (const EMrvCompoundFileError&) {
    LastError = platform::ERROR_NOT_LOCKED;
    return false;
  }
  return true;
}

bool TMrvCompoundFileIntf::CreateDir(std::string_view name) {
  ClearLastError();
  CheckOpen(true);
  // A refusal comes back as a code; a container that is not open raises instead.
  LastError = uint32_t(-Impl->CreateDir(Client, name));
  return LastError == 0;
}

bool TMrvCompoundFileIntf::RemoveDir(std::string_view name) {
  ClearLastError();
  CheckOpen(true);
  LastError = uint32_t(-Impl->RemoveDir(Client, name));
  return LastError == 0;
}

bool TMrvCompoundFileIntf::DeleteFile(std::string_view name) {
  ClearLastError();
  CheckOpen(true);
  // A commit that failed when a file was closed is told before anything new is changed, and this
  // call then deletes nothing.
  if (CommitFailure != 0) {
    LastError = std::exchange(CommitFailure, 0u);
    return false;
  }
  try {
    LastError = uint32_t(-Impl->DeleteFile(Client, name));
  } catch (const EMrvCompoundFileError& e) {
    LastError = e.GetCode() > 0 ? uint32_t(e.GetCode()) : platform::ERROR_GEN_FAILURE;
  }
  return LastError == 0;
}

bool TMrvCompoundFileIntf::RenameFile(std::string_view oldName, std::string_view newName) {
  ClearLastError();
  CheckOpen(true);
  if (CommitFailure != 0) {
    LastError = std::exchange(CommitFailure, 0u);
    return false;
  }
  try {
    LastError = uint32_t(-Impl->RenameFile(Client, oldName, newName));
  } catch (const EMrvCompoundFileError& e) {
    LastError = e.GetCode() > 0 ? uint32_t(e.GetCode()) : platform::ERROR_GEN_FAILURE;
  }
  return LastError == 0;
}

bool TMrvCompoundFileIntf::FindFirstFile(std::string_view path, int32_t attributes, TMrvFindFileRec& rec) {
  CheckOpen(false);
  const int32_t code = Impl->FindFirstFile(Client, path, rec, attributes);
  // No match and a failure both give false; the error is 0 for no match.
  LastError = code > 0 ? 0 : uint32_t(-code);
  return code > 0;
}

bool TMrvCompoundFileIntf::FindNextFile(TMrvFindFileRec& rec) {
  CheckOpen(false);
  const int32_t code = Impl->FindNextFile(Client, rec);
  LastError = code > 0 ? 0 : uint32_t(-code);
  return code > 0;
}

void TMrvCompoundFileIntf::FindFileClose(TMrvFindFileRec&) {
  ClearLastError();
  CheckOpen(false);
}

std::string TMrvCompoundFileIntf::ExpandFileName(std::string_view name) {
  const std::string p = NormalizePath(name);
  // "x" becomes "\x", while "a\x" contains a separator and is returned as it is.
  if (p.find('\\') != std::string::npos) return p;
  return "\\" + p;
}

bool TMrvCompoundFileIntf::IsCompoundFile(std::string_view fileName) {
  platform::File file;
  if (!file.Open(fileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                 platform::FileShare::DenyNone))
    // Held by another process without sharing: most likely an open
    // container. A missing file or a directory is none.
    return platform::GetLastError() == platform::ERROR_SHARING_VIOLATION;
  uint8_t magic[4];
  return file.ReadAt(0, magic, 4) == 4 && GetU32(magic) == MrvCompoundFileMagic;
}

void TMrvCompoundFileIntf::NewFile() {
  ClearLastError();
  // A passing implementation that is not opened; the file is written and closed within the call,
  // and the face itself stays closed.
  TMrvCompoundFileImpl impl(FileName, false, false);
  impl.NewFile();
}

// Copies the content into a new container next to the old one and then swaps the names. Free pages
// and gaps are not copied, as the copy works on files. The old container stays behind under the
// backup name.
void TMrvCompoundFileIntf::Compress() {
  CheckOpen(true);
  if (HasOpenFiles()) throw EMrvCompoundFileError("Cannot compress with open files.");
  const std::string ext = platform::ExtractFileExt(FileName);
  const std::string tmpName = platform::ChangeFileExt(FileName, ".tmp" + ext);
  const std::string bakName = platform::ChangeFileExt(FileName, ".bak" + ext);
  try {
    {
      TMrvCompoundFileIntf target;
      target.SetFileName(tmpName);
      target.SetSharedAccess(false);
      target.SetPageSize(PageSize);
      // The copy is on the disk before it takes the container's name,
      // whatever the setting: a power loss must find the old container or
      // the whole new one.
      target.SetSecureFlush(true);
      target.NewFile();
      target.Open();
      target.CopyFrom(*this, "\\", "\\");
      target.Close();
    }
    if (platform::FileExists(bakName)) platform::DeleteFile(bakName);
    // The names can change only after this face has let go of the file. From here on each way out
    // opens the container again before it raises, so the face stays usable after a failed rename.
    Close();
    if (!platform::RenameFile(FileName, bakName)) {
      Open();
      throw EMrvCompoundFileError(Format1("Cannot rename compound file \"%s\".", bakName));
    }
    if (!platform::RenameFile(tmpName, FileName)) {
      // Puts the old container back under its name, since the new one did not take its place.
      platform::RenameFile(bakName, FileName);
      Open();
      throw EMrvCompoundFileError(Format1("Cannot rename compound file \"%s\".", FileName));
    }
    TMrvOSFileSystem directory;
    // The renames are entries in the directory of the operating system, which needs its own flush
    // before they outlast a power loss. The container is opened again before a failure here is
    // raised.
    const bool named = directory.FlushDirectory(FileName);
    Open();
    if (!named) throw EMrvCompoundFileError(Format1("Cannot flush the directory of compound file \"%s\".", FileName));
  } catch (...) {
    if (platform::FileExists(tmpName)) platform::DeleteFile(tmpName);
    throw;
  }
}

namespace {
// A name taken from the container that becomes part of an operating-system
// path must stay a plain name.
bool IsPlainName(std::string_view name) {
  // "." and ".." would name directories, a separator would lead into another one, and a colon
  // could name a drive.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}
}  // namespace

void TMrvCompoundFileIntf::ExportFile(std::string_view innerName, std::string_view targetFileName) {
  ClearLastError();
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) throw EInOutError("Sharing violation in export");
  SectionEnd end(*Impl, Client, false);
  TMrvVirtualFile* file = Impl->GetVirtualFile(innerName);
  if (file == nullptr || file->IsDirectory()) throw EInOutError(Format1("File %s not found.", innerName));
  platform::File target;
  if (!target.Open(targetFileName, platform::FileAccess::Write, platform::FileCreation::CreateAlways))
    throw EInOutError(Format1("Cannot create file %s.", targetFileName), int32_t(platform::GetLastError()));
  // Copies one page at a time, so a large file does not need much memory. The read section stays
  // open for the whole copy, so the content cannot change half-way.
  std::vector<uint8_t> chunk(static_cast<size_t>(P));
  const int64_t size = file->GetSize();
  for (int64_t pos = 0; pos < size;) {
    const int32_t n = file->Read(chunk.data(), int32_t(P), pos);
    if (n <= 0) break;
    if (target.WriteAt(pos, chunk.data(), size_t(n)) != n)
      throw EInOutError(BmxErrorText(err::WriteError, targetFileName), int32_t(platform::GetLastError()));
    pos += n;
  }
}

void TMrvCompoundFileIntf::ExportFiles(std::string_view innerMask, std::string_view targetPrefix, bool) {
  ClearLastError();
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return;
  SectionEnd end(*Impl, Client, false);
  const std::string mask = NormalizePath(innerMask);
  const std::string dirPart = DirPart(mask);
  TMrvVirtualDirectory* dir = Impl->GetVirtualDirectory(dirPart);
  if (dir == nullptr) throw EInOutError(Format1("Directory \"%s\" not found.", dirPart));
  const std::string pattern = NamePart(mask);
  std::vector<std::string> names;
  // All names are gathered and checked before the first file is written, so a bad name stops the
  // export with nothing written.
  for (int32_t i = dir->FindEntry(pattern, 0); i >= 0; i = dir->FindEntry(pattern, i + 1)) {
    TMrvDirectoryEntry e = dir->ReadEntry(i);
    if (e.IsDirectory()) continue;
    // A damaged or hostile container must not write outside the target.
    if (!IsPlainName(e.Name)) BmxEngineError(err::InvalidFileName, std::string_view(BmxErrorText(err::InvalidFileName, e.Name) + ": \"" + e.Name + "\""));
    names.push_back(e.Name);
  }
  // ExportFile opens a read section of its own, which nests inside the one held here.
  for (const std::string& name : names) ExportFile(dirPart + name, std::string(targetPrefix) + name);
}

int32_t TMrvCompoundFileIntf::GetPageCount() {
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return -1;
  SectionEnd end(*Impl, Client, false);
  return Impl->GetPageCount();
}

int32_t TMrvCompoundFileIntf::GetFreeListPage() {
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return -1;
  SectionEnd end(*Impl, Client, false);
  // Negative when the free list is empty, and also -1 when no read section could be opened.
  return Impl->GetFirstFreePage();
}

int32_t TMrvCompoundFileIntf::GetFreePagesCount() {
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return -1;
  SectionEnd end(*Impl, Client, false);
  return Impl->GetFreePagesCount();
}

int32_t TMrvCompoundFileIntf::GetSuccessorPage(int32_t page) {
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return -1;
  SectionEnd end(*Impl, Client, false);
  return Impl->GetFATEntry(page);
}

int32_t TMrvCompoundFileIntf::GetFirstPageNo(std::string_view innerName) {
  CheckOpen(false);
  if (!Impl->BeginRead(Client)) return -1;
  SectionEnd end(*Impl, Client, false);
  const std::string p = NormalizePath(innerName);
  TMrvVirtualDirectory* dir = Impl->GetVirtualDirectory(DirPart(p));
  if (dir == nullptr) return -1;
  const int32_t index = dir->FindName(NamePart(p));
  // Read from the entry and not from an object, so this is -1 for a file without pages as well as
  // for an unknown name.
  return index < 0 ? -1 : dir->ReadEntry(index).StartPage;
}

void TMrvCompoundFileIntf::GetPageData(int32_t page, std::vector<uint8_t>& data) {
  CheckOpen(false);
  data.assign(size_t(std::max(PageSize, 0)), 0);
  // A negative page gives a buffer of zeros.
  if (page < 0 || data.empty()) return;
  const int64_t pos = int64_t(page) * MrvCompoundPageSize;
  platform::File& file = Impl->GetFile();
  // Reads the container file itself and not the cache, so changes not yet committed do not show.
  // The lock bytes are left out, as in LoadPage.
  if (page == 0) {
    file.ReadAt(0, data.data(), std::min<size_t>(data.size(), size_t(MrvLockBytesStart)));
    if (data.size() > size_t(MrvFatOffset))
      file.ReadAt(MrvFatOffset, data.data() + MrvFatOffset, data.size() - size_t(MrvFatOffset));
  } else {
    file.ReadAt(pos, data.data(), data.size());
  }
}

// --- consistency check --------------------------------------------------------

int32_t TMrvCompoundFileIntf::PerformCheck(const TMrvCompoundFileDefectEvent& onDefect) {
  if (GetIsOpen())
    throw EInOutError(Format1("Compound file %s must not be open in order to perform check.", FileName));
  ClearLastError();
  // Opened as a writer would open it, so that what a writer that died
  // left behind is given back first (unless the face is read-only), but
  // without refusing damage: that is what is reported.
  TMrvCompoundFileImpl impl(FileName, ReadOnly, true);
  impl.SetCheckOnly(true);
  const int32_t client = impl.RegisterClient();
  impl.Open(client);
  int32_t defects = 0;
  auto report = [&](const std::string& path, const std::string& message) {
    ++defects;
    if (onDefect) onDefect(path, message);
  };
  // Inner files the directories name: (name for a face, path of the reports).
  std::vector<std::pair<std::string, std::string>> innerFiles;
  {
    if (!impl.BeginRead(client)) {
      impl.Close();
      throw EInOutError(Format1("Cannot lock file %s.", FileName));
    }
    SectionEnd end(impl, client, false);

    // Next is the page's successor and Prev the page from which it was first reached; a page
    // without Prev is the head of a chain. Owner is set for pages at which an entry, the free list
    // or one of the two fixed files starts.
    struct PageRecord {
      int32_t Next = MrvNoPage;
      int32_t Prev = MrvNoPage;
      std::string Owner;
      int64_t OwnerSize = -1;
    };
    const int32_t pageCount = impl.GetPageCount();
    std::vector<PageRecord> pages(static_cast<size_t>(pageCount));
    pages[0].Owner = "<FAT>";
    pages[0].OwnerSize = MrvFatOffset + 4 * int64_t(pageCount);
    pages[1].Owner = "\\";
    pages[1].OwnerSize = impl.Root().GetSize();
    const int32_t firstFree = impl.GetFirstFreePage();
    if (firstFree >= 0 && firstFree < pageCount) {
      pages[size_t(firstFree)].Owner = "<Free list>";
      pages[size_t(firstFree)].OwnerSize = 0;
    }

    // Directory tree. A directory is walked only when its start page was
    // not claimed before, so a damaged tree cannot lead in a circle.
    std::function<void(TMrvVirtualDirectory&, const std::string&)> walk = [&](TMrvVirtualDirectory& dir,
                                                                               const std::string& path) {
      int32_t count;
      try {
        count = dir.EntryCount();
      } catch (const platform::Exception& e) {
        report(path, e.GetMessage());
        return;
      }
      for (int32_t i = 0; i < count; ++i) {
        TMrvDirectoryEntry e;
        try {
          e = dir.ReadEntry(i);
        } catch (const platform::Exception& ex) {
          report(path, ex.GetMessage());
          return;
        }
        if (e.IsFree()) continue;
        const std::string entryPath = path + e.Name + "\\";
        // What a writer's open refuses is reported too.
        if (e.StartPage < -1 || e.StartPage >= pageCount) {
          report(entryPath, FormatD("Directory entry points to tile %d outside the file.",
                                    {std::to_string(e.StartPage)}));
          continue;
        }
        if (e.Size < 0 || (e.StartPage < 0 && e.Size > 0)) {
          report(entryPath, FormatD("File size is different for directory (%d) and FAT (%d).",
                                    {std::to_string(e.Size), "0"}));
          continue;
        }
        if (!e.IsDirectory()) innerFiles.emplace_back(path + e.Name, entryPath);
        if (e.StartPage < 0) continue;
        PageRecord& start = pages[size_t(e.StartPage)];
        // Each start page gets one owner. A second entry for it is reported and not walked.
        if (!start.Owner.empty()) {
          report("", "Two directory entries use the same start page.");
          continue;
        }
        start.Owner = entryPath;
        start.OwnerSize = e.Size;
        if (e.IsDirectory()) {
          try {
            TMrvVirtualDirectory sub(dir, i);
            walk(sub, entryPath);
          } catch (const platform::Exception& ex) {
            report(entryPath, ex.GetMessage());
          }
        }
      }
    };
    walk(impl.Root(), "\\");

    // Chains: each page's successor, and the page it was first reached from.
    for (int32_t i = 0; i < pageCount; ++i) {
      // Pages already followed as part of an earlier chain are skipped, so each page's successor
      // is read once.
      if (pages[size_t(i)].Next != MrvNoPage) continue;
      int32_t cur = i;
      int32_t next = impl.GetFATEntry(cur);
      pages[size_t(cur)].Next = next;
      // A page reached before keeps its first Prev, which later shows the crossing. Stopping at
      // the page where the walk began leaves a circle one page without Prev, so that it still has
      // a head and is examined.
      while (next >= 0 && next < pageCount && pages[size_t(next)].Prev == MrvNoPage && next != i) {
        pages[size_t(next)].Prev = cur;
        cur = next;
        if (pages[size_t(cur)].Next != MrvNoPage) break;
        next = impl.GetFATEntry(cur);
        pages[size_t(cur)].Next = next;
      }
    }
    auto headOwner = [&](int32_t page) {
      // Goes back to the head of the chain; the step limit ends it for pages linked in a circle.
      for (int32_t steps = 0; pages[size_t(page)].Prev != MrvNoPage && steps < pageCount; ++steps)
        page = pages[size_t(page)].Prev;
      return pages[size_t(page)].Owner;
    };
    int32_t unassigned = 0;
    for (int32_t i = 0; i < pageCount; ++i) {
      PageRecord& head = pages[size_t(i)];
      if (head.Prev != MrvNoPage) continue;
      if (head.Owner.empty()) {
        head.Owner = "<UnassignedFile" + std::to_string(++unassigned) + ">";
        report(head.Owner, FormatD("Tile chain starting at tile no %d has no corresponding directory entry.",
                                   {std::to_string(i)}));
      }
      int64_t length = P;
      int32_t cur = i;
      for (int32_t steps = 0; steps < pageCount; ++steps) {
        const int32_t next = pages[size_t(cur)].Next;
        if (next < 0 || next >= pageCount) break;
        // With the chains 5 to 7 and 6 to 7, page 7 has Prev 5. Walking from 6 finds that and
        // reports tile 7 as shared with the owner of 5.
        if (pages[size_t(next)].Prev != cur) {
          report(head.Owner, FormatD("File shares tile %d with file %s.", {std::to_string(next), headOwner(next)}));
          length += P;
          break;
        }
        length += P;
        cur = next;
      }
      // The size must fall into the chain's last page: a chain of three pages fits sizes above two
      // pages and up to three. The free list has no size and is left out.
      if (i != firstFree && (head.OwnerSize > length || head.OwnerSize <= length - P))
        report(head.Owner, FormatD("File size is different for directory (%d) and FAT (%d).",
                                   {std::to_string(head.OwnerSize), std::to_string(length)}));
    }
    for (int32_t i = 0; i < pageCount; ++i) {
      const PageRecord& r = pages[size_t(i)];
      // An entry starts at a page that another chain runs through.
      if (r.Prev != MrvNoPage && !r.Owner.empty())
        report(r.Owner, Format1("File starts within file %s.", headOwner(r.Prev)));
    }
  }
  // Comes after the read section has ended, since the inner check opens sections as a client of
  // its own.
  CheckInnerFiles(impl, innerFiles, report);
  impl.Close();
  return defects;
}

void TMrvCompoundFileIntf::SetInnerFileCheck(TMrvInnerFileCheck check) {
  InnerFileCheckSlot& slot = InnerFileCheckOfProcess();
  std::lock_guard<std::mutex> guard(slot.Mutex);
  slot.Check = std::move(check);
}

void TMrvCompoundFileIntf::CheckInnerFiles(TMrvCompoundFileImpl& impl,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const TMrvCompoundFileDefectEvent& report) {
  TMrvInnerFileCheck check;
  {
    InnerFileCheckSlot& slot = InnerFileCheckOfProcess();
    std::lock_guard<std::mutex> guard(slot.Mutex);
    // Copied under the lock and run without it, so a long check does not hold up
    // SetInnerFileCheck.
    check = slot.Check;
  }
  if (!check || files.empty()) return;
  // A face of its own over the implementation the check holds: the files
  // are read as any client reads them, and read-only, so that nothing the
  // inner check does can change the container it reports on. It is never
  // the last client (the check's own stays registered), so closing it only
  // gives back its handles.
  TMrvCompoundFileIntf face;
  face.FileName = FileName;
  face.ReadOnly = true;
  face.Exclusive = true;
  {
    platform::CriticalSectionLock lock(impl.Section);
    face.Client = impl.RegisterClient();
  }
  face.Impl = &impl;
  face.PageSize = impl.GetPageSize();
  for (const auto& file : files) {
    // A check that raises becomes a defect of that file, and the remaining files are still
    // checked.
    try {
      check(face, file.first, file.second, report);
    } catch (const std::exception& e) {
      report(file.second, e.what());
    }
  }
  face.Close();
}

}  // namespace brenmox
