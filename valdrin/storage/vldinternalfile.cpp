/*
 * Stores small byte streams as chains of linked database pages, in two ways. The transacted class
 * takes pages from the page manager for a session, holds each in a guard while using it, and can
 * compress the stream. The direct class keeps the chain's page numbers in memory and moves bytes
 * or takes locks through a page access interface. In both, a StartPageNo of -1 means closed, so
 * creating or opening comes before reading, writing or locking. A transacted write first resizes
 * the chain and its header, then fills the pages. Chain walks remember the pages they met, so a
 * looping link cannot keep them running.
 */
#include "valdrin/storage/vldinternalfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>

#include "valdrin/foundation/vldcompression.h"
#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"
#include "valdrin/storage/vldbytes.h"
#include "valdrin/storage/vldpage.h"

namespace valdrin {

namespace {

[[noreturn]] void InvalidFormat() { throw EVldException(err::DatabaseFormatInvalid, "Invalid database format"); }

// A pinned page, put back on every path.
class PagePin {
public:
  PagePin(TVldPageManager& Manager, TVldPage* Page) : Manager(Manager), Page(Page) {}
  ~PagePin() { Release(); }
  PagePin(const PagePin&) = delete;
  PagePin& operator=(const PagePin&) = delete;
  // Takes over another pin of the same manager, putting this page back.
  PagePin& operator=(PagePin&& Other) noexcept {
    // Without this test a self-assignment would put the page back and then go on with a null
    // pointer.
    if (this != &Other) {
      Release();
      Page = Other.Page;
      Other.Page = nullptr;
    }
    return *this;
  }
  // Clearing Page makes a second call do nothing, so an explicit release or a move can be followed
  // by the destructor without putting the page back twice.
  void Release() noexcept {
    if (!Page) return;
    try {
      Manager.PutPage(Page);
    } catch (...) {
      // Putting back a pinned page only moves it between lists.
    }
    Page = nullptr;
  }
  // The source is emptied, so exactly one of the two guards puts the page back.
  PagePin(PagePin&& Other) noexcept : Manager(Other.Manager), Page(Other.Page) { Other.Page = nullptr; }
  TVldPage* operator->() const { return Page; }
  TVldPage* Get() const { return Page; }

private:
  // A reference cannot be rebound, so move assignment changes Page only; that is why both guards
  // have to belong to the same manager.
  TVldPageManager& Manager;
  TVldPage* Page;
};

// The pages of a chain met so far. Most chains are a page or two long (a
// table's counters are written with every row): those are looked up in
// place rather than in a hash set made for each call.
class TVisitedPages {
public:
  explicit TVisitedPages(int32_t First) { Insert(First); }
  // False when PageNo was met before.
  bool Insert(int32_t PageNo) {
    // Many stays empty until the ninth different page arrives. At that point the eight entries of
    // Few are copied into it, and from then on only Many is consulted, so Few no longer needs
    // updating.
    if (Many.empty()) {
      // Only the first Count entries are searched. The rest of the array holds zeros, and
      // searching those too would report page 0 as already met.
      const auto end = Few.begin() + static_cast<std::ptrdiff_t>(Count);
      if (std::find(Few.begin(), end, PageNo) != end) return false;
      if (Count < Few.size()) {
        Few[Count++] = PageNo;
        return true;
      }
      Many.insert(Few.begin(), Few.end());
    }
    return Many.insert(PageNo).second;
  }

private:
  std::array<int32_t, 8> Few{};
  size_t Count = 0;
  std::unordered_set<int32_t> Many;
};

// A chain link as read from the file: -1 ends the chain; anything else below
// 0, or a page met before, is damage (a loop would never end).
void CheckLink(int32_t Next, TVisitedPages& Visited) {
  if (Next < -1) InvalidFormat();
  // The end mark -1 is not recorded, as it is no page. A valid link is recorded here, so a caller
  // checks each link once, when it is read, and not again when it moves to that page.
  if (Next != -1 && !Visited.Insert(Next)) InvalidFormat();
}

// Data must point at the data area of the chain's first page, not at the page header. The fields
// take 1 + 4 + 4 + 1 = 10 bytes, so the two sizes fall on odd offsets and are stored through the
// byte helpers.
void WriteHeader(uint8_t* Data, int32_t StoredSize, int32_t UncompressedSize, uint8_t Compression) {
  Data[0] = VldInternalFileHeaderSize;
  StoreInt32LE(Data + 1, StoredSize);
  StoreInt32LE(Data + 5, UncompressedSize);
  Data[9] = Compression;
}

}  // namespace

// Rounds up the stream plus its 10-byte header to whole pages. With DataSize 4000, a Size of 3990
// gives (4000 + 3999) / 4000 = 1 page and 3991 gives 2. An empty or negative Size still needs 1
// page, because the header has to live somewhere.
int32_t GetPageCountForDataSize(int64_t Size, int32_t DataSize) {
  if (DataSize <= 0) InvalidFormat();
  const int64_t Total = std::max<int64_t>(Size, 0) + VldInternalFileHeaderSize;
  return static_cast<int32_t>((Total + DataSize - 1) / DataSize);
}

// --- TVldInternalDBTransactedAccessFile -------------------------------------

TVldInternalDBTransactedAccessFile::TVldInternalDBTransactedAccessFile(TVldPageManager& PageManager,
                                                                       uint16_t PageType)
    : PageManager(PageManager), PageType(PageType) {}

void TVldInternalDBTransactedAccessFile::CheckOpened(const char* Operation) const {
  if (StartPageNo == -1)
    throw EVldException(err::SystemFileClosed, "Cannot perform this operation (%s) on closed internal file",
                        {std::string(Operation)});
}

// No page is read here, so a wrong number shows up only at the first access. Passing -1 to an open
// file leaves it open on its current page.
void TVldInternalDBTransactedAccessFile::SetStartPageNo(int32_t Value) {
  if (Value != -1) StartPageNo = Value;
}

void TVldInternalDBTransactedAccessFile::CreateFile(int32_t Session) {
  if (StartPageNo != -1)
    throw EVldException(err::InternalFileCreateExists,
                        "Cannot create Internal file. File already exists. StartPageNo=%d", {int64_t{StartPageNo}});
  PagePin Page(PageManager, PageManager.AddPage(Session, PageType));
  WriteHeader(Page->GetPageData(), 0, 0, acaNone);
  Page->IsDirty = true;
  // Set last, so that an exception while adding the page leaves the object closed.
  StartPageNo = Page->PageNo;
}

// Works on a file that was not opened before, when FirstPage names it; with -1 it deletes the file
// this object has open, or does nothing if there is none.
void TVldInternalDBTransactedAccessFile::DeleteFile(int32_t Session, int32_t FirstPage) {
  SetStartPageNo(FirstPage);
  if (StartPageNo == -1) return;
  // The whole chain is read before anything is released, so a damaged chain
  // releases nothing.
  std::vector<int32_t> Chain;
  TVisitedPages Visited(StartPageNo);
  for (int32_t PageNo = StartPageNo; PageNo != -1;) {
    // The guard lives for one pass of the loop, so no page of the chain is still pinned by this
    // method when the removal below starts.
    PagePin Page(PageManager, PageManager.GetPage(Session, PageNo, false, PageType));
    Chain.push_back(PageNo);
    PageNo = Page->GetNextPageNo();
    CheckLink(PageNo, Visited);
  }
  for (int32_t PageNo : Chain) PageManager.RemovePage(Session, PageNo);
  StartPageNo = -1;
}

// Follows the links from the first page, reading one page per step. Index 0 returns StartPageNo
// without reading anything, and Index 2 reads two pages. The page returned has not been read
// itself, so its type is still unchecked.
int32_t TVldInternalDBTransactedAccessFile::GoToPage(int32_t Session, int32_t Index) {
  TVisitedPages Visited(StartPageNo);
  int32_t PageNo = StartPageNo;
  for (int32_t i = 0; i < Index; ++i) {
    PagePin Page(PageManager, PageManager.GetPage(Session, PageNo, false, PageType));
    PageNo = Page->GetNextPageNo();
    CheckLink(PageNo, Visited);
    if (PageNo == -1) InvalidFormat();  // the chain is shorter than its size says
  }
  return PageNo;
}

// The output values are filled before they are checked, so they mean nothing when this throws. A
// compression value above acaPPM is refused here, before it can reach the decompressor.
void TVldInternalDBTransactedAccessFile::ReadHeader(const TVldPage& Page, int32_t& StoredSize,
                                                    int32_t& UncompressedSize, uint8_t& Compression) const {
  const uint8_t* Data = Page.GetPageData();
  StoredSize = LoadInt32LE(Data + 1);
  UncompressedSize = LoadInt32LE(Data + 5);
  Compression = Data[9];
  if (Data[0] != VldInternalFileHeaderSize || StoredSize < 0 || UncompressedSize < 0 || Compression > acaPPM)
    InvalidFormat();
}

// Reads the first page only; the length of the chain is not compared with the sizes. Loaded is
// taken from the page while it is pinned.
void TVldInternalDBTransactedAccessFile::GetFileSize(int32_t Session, int32_t& StoredSize,
                                                     int32_t& UncompressedSize, uint8_t& Compression,
                                                     bool& Loaded, bool Synchronize) {
  CheckOpened("GetSize");
  PagePin Page(PageManager, PageManager.GetPage(Session, StartPageNo, Synchronize, PageType));
  Loaded = Page->Loaded;
  ReadHeader(*Page.Get(), StoredSize, UncompressedSize, Compression);
}

// Returns the uncompressed size, the number of bytes a caller can ask ReadFile for, and not the
// space taken in the chain.
int32_t TVldInternalDBTransactedAccessFile::GetSize(int32_t Session) {
  int32_t Stored = 0, Uncompressed = 0;
  uint8_t Compression = 0;
  bool Loaded = false;
  GetFileSize(Session, Stored, Uncompressed, Compression, Loaded, true);
  return Uncompressed;
}

// Compares the page counts of the old and new stored sizes and changes only the tail of the chain.
// With a page data size of 4000, going from 3990 to 8000 bytes means going from 1 page to 3, so
// two pages are added. Stream bytes are not touched; WriteFile calls this first and then fills the
// pages.
void TVldInternalDBTransactedAccessFile::SetFileSize(int32_t Session, int32_t StoredSize, uint8_t Compression,
                                                     int32_t UncompressedSize) {
  CheckOpened("SetSize");
  if (StoredSize < 0 || UncompressedSize < 0) InvalidFormat();
  const int32_t DataSize = PageManager.GetPageDataSize();
  PagePin First(PageManager, PageManager.GetPage(Session, StartPageNo, true, PageType));
  int32_t OldSize = LoadInt32LE(First->GetPageData() + 1);
  // A negative old size is replaced by the new one, which makes both page counts equal, so the
  // chain is neither extended nor cut.
  if (OldSize < 0) OldSize = StoredSize;
  const int32_t OldPages = GetPageCountForDataSize(OldSize, DataSize);
  const int32_t NewPages = GetPageCountForDataSize(StoredSize, DataSize);

  if (NewPages > OldPages) {
    // Page indexes count from 0, so the last page of the old chain is OldPages - 1.
    PagePin Last(PageManager, PageManager.GetPage(Session, GoToPage(Session, OldPages - 1), true, PageType));
    for (int32_t i = OldPages; i < NewPages; ++i) {
      PagePin Added(PageManager, PageManager.AddPage(Session, PageType));
      Added->SetNextPageNo(-1);
      Last->SetNextPageNo(Added->PageNo);
      Last->IsDirty = true;
      // Puts back the previous last page and keeps the new one pinned for the next link. Added is
      // left empty, so its destructor does nothing.
      Last = std::move(Added);
    }
  } else if (NewPages < OldPages) {
    int32_t Cut = -1;
    {
      PagePin Last(PageManager, PageManager.GetPage(Session, GoToPage(Session, NewPages - 1), true, PageType));
      // The link must be saved before it is overwritten, as it is the only way to reach the pages
      // being cut off.
      Cut = Last->GetNextPageNo();
      Last->SetNextPageNo(-1);
      Last->IsDirty = true;
    }
    // The cut pages are no longer reachable; give them back instead of
    // leaving them used for ever.
    TVisitedPages Visited(StartPageNo);
    for (int32_t i = NewPages; i < OldPages && Cut != -1; ++i) {
      // A damaged link ends the release quietly instead of throwing: the chain has already been
      // shortened correctly, and the pages behind a bad link cannot be trusted to belong to it.
      if (Cut < -1 || !Visited.Insert(Cut)) break;
      int32_t Next = -1;
      {
        // The next link is read and the pin dropped before the page is removed, because after
        // RemovePage the page is no longer ours to read.
        PagePin Page(PageManager, PageManager.GetPage(Session, Cut, false, PageType));
        Next = Page->GetNextPageNo();
      }
      PageManager.RemovePage(Session, Cut);
      Cut = Next;
    }
  }
  // First has stayed pinned since the start, so the header is written to the same page once the
  // chain has its new length.
  WriteHeader(First->GetPageData(), StoredSize, UncompressedSize, Compression);
  First->IsDirty = true;
}

// Compression runs before anything in the chain is changed, so a compression failure leaves the
// old stream as it was. Only then is the chain resized for the stored byte count and filled page
// by page. A negative Size counts as 0, which leaves just the header.
void TVldInternalDBTransactedAccessFile::WriteFile(int32_t Session, const void* Buffer, int32_t Level,
                                                   uint8_t Compression, int32_t Size) {
  CheckOpened("WriteFile");
  if (Size < 0) Size = 0;
  const auto* Stored = static_cast<const uint8_t*>(Buffer);
  int64_t StoredCount = Size;
  TVldHeapBuffer Packed;
  if (Size == 0) {
    // Nothing to compress: an empty stream is stored as it is.
    Compression = acaNone;
  } else if (Compression != acaNone) {
    int64_t PackedSize = 0;
    // The upper bound keeps the stored size plus the 10-byte header within int32, so the cast in
    // the call to SetFileSize loses nothing.
    if (!VldInternalCompressBuffer(Compression, Level, Buffer, PackedSize, Packed, Size) || PackedSize <= 0 ||
        PackedSize > INT32_MAX - VldInternalFileHeaderSize)
      throw EVldException(20187, "Table file compression error");
    // Stored now points into Packed, which therefore has to live until the copy loop is done.
    Stored = Packed.get();
    StoredCount = PackedSize;
  }
  SetFileSize(Session, static_cast<int32_t>(StoredCount), Compression, Size);

  const int32_t DataSize = PageManager.GetPageDataSize();
  TVisitedPages Visited(StartPageNo);
  int32_t PageNo = StartPageNo;
  int32_t Offset = VldInternalFileHeaderSize;
  int64_t Done = 0;
  // The first page holds 10 bytes less than the others because of the header. With a page data
  // size of 4000, a 5000-byte stream puts 3990 bytes on the first page and 1010 on the second,
  // which starts at offset 0.
  while (Done < StoredCount) {
    if (PageNo == -1) InvalidFormat();
    PagePin Page(PageManager, PageManager.GetPage(Session, PageNo, true, PageType));
    const int64_t Count = std::min<int64_t>(DataSize - Offset, StoredCount - Done);
    std::memcpy(Page->GetPageData() + Offset, Stored + Done, static_cast<size_t>(Count));
    Page->IsDirty = true;
    Done += Count;
    Offset = 0;
    PageNo = Page->GetNextPageNo();
    CheckLink(PageNo, Visited);
  }
}

// An uncompressed stream is copied straight into Buffer, page by page, and reading stops once Size
// bytes are there. A compressed one is collected whole in a work buffer, unpacked, and its first
// Size bytes are copied out. Buffer must have room for Size bytes, and may be partly filled when
// an uncompressed read throws.
void TVldInternalDBTransactedAccessFile::ReadFile(int32_t Session, void* Buffer, int32_t Size, bool Synchronize) {
  CheckOpened("ReadFile");
  if (Size < 0) Size = 0;
  int32_t StoredSize = 0, UncompressedSize = 0;
  uint8_t Compression = 0;
  bool Loaded = false;
  GetFileSize(Session, StoredSize, UncompressedSize, Compression, Loaded, Synchronize);
  if (UncompressedSize < Size)
    throw EVldException(err::InternalFileReadShort, "Cannot Read internal file. FileSize=%d. ReadSize=%d",
                        {int64_t{UncompressedSize}, int64_t{Size}});

  const bool Packed = Compression != acaNone;
  // A compressed stream needs all its stored bytes even when the caller wants only a few, since it
  // is decompressed as a whole.
  const int64_t Wanted = Packed ? StoredSize : Size;
  // The work buffer grows with the pages actually read, so a damaged size
  // cannot make it larger than the chain.
  std::vector<uint8_t> Work;
  auto* Target = static_cast<uint8_t*>(Buffer);
  const int32_t DataSize = PageManager.GetPageDataSize();
  TVisitedPages Visited(StartPageNo);
  int32_t PageNo = StartPageNo;
  int32_t Offset = VldInternalFileHeaderSize;
  int64_t Done = 0;
  while (Done < Wanted && PageNo != -1) {
    PagePin Page(PageManager, PageManager.GetPage(Session, PageNo, Synchronize, PageType));
    const int64_t Count = std::min<int64_t>(DataSize - Offset, Wanted - Done);
    const uint8_t* From = Page->GetPageData() + Offset;
    if (Packed)
      Work.insert(Work.end(), From, From + Count);
    else
      std::memcpy(Target + Done, From, static_cast<size_t>(Count));
    Done += Count;
    Offset = 0;
    PageNo = Page->GetNextPageNo();
    CheckLink(PageNo, Visited);
  }
  // Reached with too few bytes only when the chain ended before the wanted count.
  if (Done < Wanted)
    throw EVldException(err::InternalFileReadBeyondEnd,
                        "Cannot Read % bytes from internal file. FileSize=" + std::to_string(UncompressedSize) +
                            ". ReadSize=" + std::to_string(Wanted) + ", Count=" + std::to_string(Done));
  if (!Packed) return;

  // Starts as the size from the header and is compared with Size after decompression, so the copy
  // below cannot run past a shorter result.
  int64_t OutSize = UncompressedSize;
  TVldHeapBuffer Out;
  if (!VldInternalDecompressBuffer(Compression, Work.data(), static_cast<int64_t>(Work.size()), OutSize, Out) ||
      OutSize < Size || !Out)
    throw EVldException(err::InternalFileDecompress, "Table file decompression error. Possible table corruption");
  std::memcpy(Target, Out.get(), static_cast<size_t>(Size));
}

// --- TVldInternalDBDirectAccessFile -------------------------------------------

TVldInternalDBDirectAccessFile::TVldInternalDBDirectAccessFile(TVldDirectPageAccess& Access, uint16_t PageType)
    : Access(Access), PageManager(Access.GetDirectPageManager()), PageType(PageType) {}

void TVldInternalDBDirectAccessFile::CheckOpened(const char* Operation) const {
  if (StartPageNo == -1)
    throw EVldException(err::InternalFileClosed, "Cannot perform this operation (%s) on closed internal file",
                        {std::string(Operation)});
}

// Links the pages one after another while collecting their numbers in a local list. The header
// gets NewSize as the stored size and 0 as the uncompressed size, because this class works with
// the stored size alone.
int32_t TVldInternalDBDirectAccessFile::CreateFile(int32_t NewSize) {
  if (StartPageNo != -1)
    throw EVldException(err::InternalFileExists, "Cannot create Internal file. File already exists. StartPageNo=%d",
                        {int64_t{StartPageNo}});
  NewSize = std::max(NewSize, 0);
  const int32_t Pages = GetPageCountForDataSize(NewSize, PageManager.GetPageDataSize());
  std::vector<int32_t> List;
  PagePin Last(PageManager, PageManager.AddPage(VldEngineSessionID, PageType));
  // Lock targets and bytes other processes read in place: never encrypted.
  Last->Encryptable = false;
  WriteHeader(Last->GetPageData(), NewSize, 0, acaNone);
  Last->IsDirty = true;
  List.push_back(Last->PageNo);
  for (int32_t i = 1; i < Pages; ++i) {
    PagePin Added(PageManager, PageManager.AddPage(VldEngineSessionID, PageType));
    Added->Encryptable = false;
    Added->SetNextPageNo(-1);
    Added->IsDirty = true;
    Last->SetNextPageNo(Added->PageNo);
    List.push_back(Added->PageNo);
    // Last moves on to the new page, and the page before it is put back now that its link is set.
    Last = std::move(Added);
  }
  // The object's state changes only after every page has been allocated, so an exception above
  // leaves it closed.
  StartPageNo = List.front();
  Size = NewSize;
  PageList = std::move(List);
  return StartPageNo;
}

// StartPageNo has to be set before the list is read, because GetSize refuses to work on a closed
// file. If reading fails, the file is closed again, so no half-opened state remains.
void TVldInternalDBDirectAccessFile::OpenFile(int32_t FirstPage) {
  CloseFile();
  StartPageNo = FirstPage;
  try {
    ReadPageList();
  } catch (...) {
    CloseFile();
    throw;
  }
}

// Only forgets what is held in memory. Locks taken through this object are not released here, so
// they have to be released while the file is still open.
void TVldInternalDBDirectAccessFile::CloseFile() {
  StartPageNo = -1;
  Size = 0;
  PageList.clear();
}

// Header must have room for a whole disk page header. It is cleared first, so the first byte is 0
// when it is skipped, while all other fields keep their normal offsets.
void TVldInternalDBDirectAccessFile::ReadPageHeader(int32_t PageNo, uint8_t* Header, bool SkipFirstByte) {
  std::memset(Header, 0, TVldDiskPageHeader::Size);
  // The first byte may be another process's file lock.
  if (SkipFirstByte)
    Access.ReadPageRegion(Header + 1, PageNo, TVldDiskPageHeader::Size - 1, 1);
  else
    Access.ReadPageRegion(Header, PageNo, TVldDiskPageHeader::Size, 0);
  // The type is checked on each header read, which catches a link that leads to a page used for
  // something else.
  const uint16_t Found = LoadUInt16LE(Header + TVldDiskPageHeader::PageTypeOffset);
  if (Found != PageType)
    throw EVldException(err::InternalPageTypeMismatch, "Invalid PageType found: %d but expecting: %d",
                        {int64_t{Found}, int64_t{PageType}});
}

// Reads the header from the file at every call and does not use the Size member. The two can
// differ, for example when a one-page chain is served in full.
int32_t TVldInternalDBDirectAccessFile::GetSize() {
  CheckOpened("GetSize");
  uint8_t Header[VldInternalFileHeaderSize] = {};
  Access.ReadPageRegion(Header, StartPageNo, VldInternalFileHeaderSize, TVldDiskPageHeader::Size);
  const int32_t Stored = LoadInt32LE(Header + 1);
  if (Header[0] != VldInternalFileHeaderSize || Stored < 0) InvalidFormat();
  return Stored;
}

// Walks the chain through the page headers until it has the pages the stored size needs. The
// results go into local variables first, so a damaged chain does not leave a partial list in the
// object.
void TVldInternalDBDirectAccessFile::ReadPageList() {
  const int32_t Stored = GetSize();
  const int32_t DataSize = PageManager.GetPageDataSize();
  const int32_t Needed = GetPageCountForDataSize(Stored, DataSize);
  std::vector<int32_t> List;
  TVisitedPages Visited(StartPageNo);
  uint8_t Header[TVldDiskPageHeader::Size];
  int32_t PageNo = StartPageNo;
  int32_t NewSize = Stored;
  while (static_cast<int32_t>(List.size()) < Needed) {
    if (PageNo == -1) InvalidFormat();  // the chain ends before the size does
    ReadPageHeader(PageNo, Header, true);
    List.push_back(PageNo);
    const int32_t Next = LoadInt32LE(Header + TVldDiskPageHeader::NextPageNoOffset);
    CheckLink(Next, Visited);
    // With a page data size of 4000 the opened size becomes 3990, even if the header says 100.
    if (List.size() == 1 && Next == -1) {
      // A one-page chain serves the whole page, whatever its header says.
      NewSize = DataSize - VldInternalFileHeaderSize;
      break;
    }
    PageNo = Next;
  }
  PageList = std::move(List);
  Size = NewSize;
}

// Follows the links in the file down to -1 instead of using PageList, so it also works for a file
// that was not opened. As the removal starts only after the whole chain was read, a bad link or a
// wrong page type removes nothing.
void TVldInternalDBDirectAccessFile::DeleteFile(int32_t FirstPage) {
  if (FirstPage != -1) StartPageNo = FirstPage;
  if (StartPageNo == -1) return;
  std::vector<int32_t> Chain;
  TVisitedPages Visited(StartPageNo);
  uint8_t Header[TVldDiskPageHeader::Size];
  for (int32_t PageNo = StartPageNo; PageNo != -1;) {
    ReadPageHeader(PageNo, Header, true);
    Chain.push_back(PageNo);
    PageNo = LoadInt32LE(Header + TVldDiskPageHeader::NextPageNoOffset);
    CheckLink(PageNo, Visited);
  }
  for (int32_t PageNo : Chain) PageManager.RemovePage(VldEngineSessionID, PageNo);
  CloseFile();
}

// Turns a stream position into a page number and an offset from the start of the page, page header
// included. With a page data size of 4000, position 0 is on the first page, 10 bytes past the page
// header, and position 3990 is the first data byte of the second page. Position is 64-bit so that
// callers can add a count to it without overflow.
void TVldInternalDBDirectAccessFile::InternalSeek(int64_t Position, int32_t& PageNo, int32_t& Offset) const {
  if (Position < 0 || Position >= Size)
    throw EVldException(err::InternalSeekBeyondEnd, "Seek position bigger then file size. FileSize=%d. Position=%d",
                        {int64_t{Size}, Position});
  const int32_t DataSize = PageManager.GetPageDataSize();
  const int64_t Index = (Position + VldInternalFileHeaderSize) / DataSize;
  if (Index >= static_cast<int64_t>(PageList.size())) InvalidFormat();
  PageNo = PageList[static_cast<size_t>(Index)];
  Offset = static_cast<int32_t>((Position + VldInternalFileHeaderSize) % DataSize) + TVldDiskPageHeader::Size;
}

// Moves Count bytes in one direction: into Read when it is not null, otherwise out of Write.
// InternalSeek checks the start position and gives the offset on the first page; the later pages
// are taken in order from PageList.
void TVldInternalDBDirectAccessFile::Transfer(void* Read, const void* Write, int32_t Count, int32_t Position) {
  if (Count <= 0) return;
  int32_t PageNo = 0, Offset = 0;
  InternalSeek(Position, PageNo, Offset);
  const int32_t DataSize = PageManager.GetPageDataSize();
  const int32_t PageSize = PageManager.GetPageSize();
  // InternalSeek returns a page number and not its place in the list, so the place is worked out
  // again here to step to the following pages.
  size_t Index = static_cast<size_t>((int64_t{Position} + VldInternalFileHeaderSize) / DataSize);
  uint8_t Header[TVldDiskPageHeader::Size];
  int32_t Done = 0;
  while (Done < Count && Index < PageList.size()) {
    PageNo = PageList[Index];
    // Only the type check matters here; the header's contents are not used. It comes before the
    // transfer, so nothing is written to a page of another type.
    ReadPageHeader(PageNo, Header, true);
    const int32_t Part = std::min(PageSize - Offset, Count - Done);
    if (Read)
      Access.ReadPageRegion(static_cast<uint8_t*>(Read) + Done, PageNo, Part, Offset);
    else
      Access.WritePageRegion(static_cast<const uint8_t*>(Write) + Done, PageNo, Part, Offset);
    Done += Part;
    // After the first page, data starts right behind the page header.
    Offset = TVldDiskPageHeader::Size;
    ++Index;
  }
}

void TVldInternalDBDirectAccessFile::ReadBuffer(void* Buffer, int32_t Count, int32_t Position) {
  CheckOpened("DirectReadBuffer");
  Transfer(Buffer, nullptr, Count, Position);
}

// The limit is the stored size read afresh from the file, not the opened size. A one-page file
// with a stored size of 100 can therefore be read beyond 100 but not written there.
void TVldInternalDBDirectAccessFile::WriteBuffer(const void* Buffer, int32_t Count, int32_t Position) {
  CheckOpened("DirectWriteBuffer");
  const int32_t Stored = GetSize();
  // The sum is made in 64 bits, since two large int32 values would overflow and could slip under
  // the limit.
  if (Position < 0 || Count < 0 || int64_t{Position} + Count > Stored)
    throw EVldException(err::InternalWriteBeyondEnd,
                        "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d",
                        {int64_t{Stored}, int64_t{Position}, int64_t{Count}});
  Transfer(nullptr, Buffer, Count, Position);
}

// Locks byte 0 of the page header. Stream bytes begin after that header and the 10-byte file
// header, so this lock never falls on the same byte as one from LockByte.
bool TVldInternalDBDirectAccessFile::LockFile() {
  CheckOpened("LockFile");
  return Access.LockPageByte(StartPageNo, 0);
}

bool TVldInternalDBDirectAccessFile::UnlockFile() {
  CheckOpened("UnlockFile");
  return Access.UnlockPageByte(StartPageNo, 0);
}

// Position is a stream position and has to lie within the opened size, otherwise InternalSeek
// throws before any lock is tried.
bool TVldInternalDBDirectAccessFile::LockByte(int32_t Position) {
  CheckOpened("LockByte");
  int32_t PageNo = 0, Offset = 0;
  InternalSeek(Position, PageNo, Offset);
  return Access.LockPageByte(PageNo, Offset);
}

bool TVldInternalDBDirectAccessFile::UnlockByte(int32_t Position) {
  CheckOpened("UnlockByte");
  int32_t PageNo = 0, Offset = 0;
  InternalSeek(Position, PageNo, Offset);
  return Access.UnlockPageByte(PageNo, Offset);
}

bool TVldInternalDBDirectAccessFile::IsByteLocked(int32_t Position) {
  CheckOpened("IsByteLocked");
  int32_t PageNo = 0, Offset = 0;
  InternalSeek(Position, PageNo, Offset);
  return Access.IsPageByteLocked(PageNo, Offset);
}

// Splits the region into the rest of its first page, whole pages between, and the start of its
// last page, and stops at the first locked part. With a page data size of 4000, position 3980 and
// count 30 test 10 bytes on the first page and 20 on the second.
bool TVldInternalDBDirectAccessFile::IsRegionLocked(int32_t Position, int32_t Count) {
  CheckOpened("IsRegionLocked");
  if (Count <= 0) return false;
  int32_t FirstPage = 0, FirstOffset = 0, LastPage = 0, LastOffset = 0;
  InternalSeek(Position, FirstPage, FirstOffset);
  // Seeking the last byte as well makes a region that runs past the end throw before any part of
  // it is tested.
  InternalSeek(int64_t{Position} + Count - 1, LastPage, LastOffset);
  if (FirstPage == LastPage) return Access.IsPageRegionLocked(FirstPage, FirstOffset, Count);
  const int32_t DataSize = PageManager.GetPageDataSize();
  const int32_t PageSize = PageManager.GetPageSize();
  const auto First = static_cast<size_t>((int64_t{Position} + VldInternalFileHeaderSize) / DataSize);
  const auto Last = static_cast<size_t>((int64_t{Position} + Count - 1 + VldInternalFileHeaderSize) / DataSize);
  if (Access.IsPageRegionLocked(FirstPage, FirstOffset, PageSize - FirstOffset)) return true;
  for (size_t i = First + 1; i < Last; ++i)
    if (Access.IsPageRegionLocked(PageList[i], TVldDiskPageHeader::Size, DataSize)) return true;
  // LastOffset is the last byte of the region itself, hence the + 1: if it is the first data byte
  // of the page, one byte is tested.
  return Access.IsPageRegionLocked(LastPage, TVldDiskPageHeader::Size, LastOffset - TVldDiskPageHeader::Size + 1);
}

}  // namespace valdrin
