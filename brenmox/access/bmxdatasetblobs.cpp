// The data set's blob cache, linked blob files, the blob stream and the
// blob field class.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxdataset.h"
#include "brenmox/access/brenmox.h"
#include "platform/db/dbconvert.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Keeps blob field contents in a per-record cache and gives streams and field accessors access to
// them. A record buffer carries a slot number into the cache, and each slot holds one entry per
// field with the bytes, a Loaded flag and a Modified flag. Reads fill an entry from the engine on
// first use, adding the content of an external file when the blob is a link. Writes change only
// the entry and raise Modified. For non-memo blobs the cached bytes start with a two-byte header,
// low byte first, whose lowest bit marks a link; memos have no header.
int16_t BlobHeaderOf(const std::vector<uint8_t>& Bytes) {
  return Bytes.size() >= 2 ? static_cast<int16_t>(Bytes[0] | (Bytes[1] << 8)) : int16_t(0);
}

// Whether Path lies inside Directory (both made canonical, links followed
// as far as they exist).
bool BlobPathInside(const std::filesystem::path& Path, const std::string& Directory) {
  if (Directory.empty()) return false;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::path(Directory), ec);
  if (ec) return false;
  const std::filesystem::path file = std::filesystem::weakly_canonical(Path, ec);
  if (ec) return false;
  // Comparing whole path components keeps /data/db2/x out of /data/db, which a plain string prefix
  // test would let in. The directory itself does not count as inside, because at least one
  // component must be left over.
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (f == file.end() || *d != *f) return false;
  }
  return f != file.end();
}

}  // namespace

// Finds the cache entry of a field for a record buffer, creating the slot on first use. The
// returned reference points into a vector that a later call may resize, so look the entry up again
// rather than holding it across other cache calls.
TBmxDataSet::TBlobInfo& TBmxDataSet::BlobEntry(platform::TField* Field, platform::TRecordBuffer Buffer) {
  TBufferInt slot = BlobSlotOf(Buffer);
  if (slot < 0) {
    // Empty slots are reused before the cache grows. With 100 slots all taken, free ends at 100,
    // the cache grows to 200 and slot 100 is the first new one.
    size_t free = 0;
    while (free < FBlobCache.size() && FBlobCache[free]) ++free;
    if (free == FBlobCache.size()) FBlobCache.resize(FBlobCache.size() + 100);
    FBlobCache[free] = std::make_unique<std::vector<TBlobInfo>>(static_cast<size_t>(std::max(BlobFieldCount(), 1)));
    slot = static_cast<int32_t>(free);
  }
  auto& entries = *FBlobCache[static_cast<size_t>(slot)];
  const size_t index = static_cast<size_t>(std::max(Field->Offset(), 0));
  if (index >= entries.size()) entries.resize(index + 1);
  return entries[index];
}

// Hands out a pointer into the cache, not a copy. The load goes into a local vector first, so if
// LoadBlob throws, the entry stays unloaded and the next call tries again.
void TBmxDataSet::GetBlobData(platform::TField* Field, platform::TRecordBuffer Buffer, std::vector<uint8_t>*& Data) {
  TBlobInfo& info = BlobEntry(Field, Buffer);
  if (!info.Loaded) {
    std::vector<uint8_t> loaded;
    LoadBlob(Field, Buffer, loaded);
    TBlobInfo& again = BlobEntry(Field, Buffer);
    again.Bytes = std::move(loaded);
    again.Loaded = true;
  }
  Data = &BlobEntry(Field, Buffer).Bytes;
}

// The write also sets the blob's new end: with 10 bytes cached, writing 3 at position 4 leaves 7.
// Setting Loaded stops a later GetBlobData from replacing these bytes with the stored ones.
void TBmxDataSet::WriteBlobData(platform::TField* Field, platform::TRecordBuffer Buffer, int64_t Count,
                                const void* Source, int64_t Position) {
  TBlobInfo& info = BlobEntry(Field, Buffer);
  info.Bytes.resize(static_cast<size_t>(Position + Count));
  info.Loaded = true;
  if (Count > 0) std::memcpy(info.Bytes.data() + Position, Source, static_cast<size_t>(Count));
}

bool TBmxDataSet::GetBlobModified(platform::TField* Field, platform::TRecordBuffer Buffer) {
  // Without a slot nothing was cached, so nothing can be modified; asking must not create an
  // entry.
  if (BlobSlotOf(Buffer) < 0) return false;
  return BlobEntry(Field, Buffer).Modified;
}

// Turns a stored link path into a full path, or returns an empty string when it is refused.
// Relative paths start from the database directory, which for a single-file database is the folder
// holding the file. An absolute path is accepted only inside one of LinkedBlobDirectories.
std::string TBmxDataSet::ResolveLinkedBlobPath(const std::string& Relative) {
  TBmxDatabase* db = FDatabase;
  if (db == nullptr || Relative.empty()) return {};
  std::string location = db->Location();
  std::string dir = location;
  if (db->DatabaseType() == bmxdataset::dbtSingleFile) dir = std::filesystem::path(location).parent_path().string();
  // The stored path is the engine's (either separator); a drive letter
  // means nothing here and is refused with everything else that leaves
  // the allowed directories.
  std::string relative = Relative;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.find(':') != std::string::npos) return {};
  const std::filesystem::path full = relative[0] == '/' ? std::filesystem::path(relative)
                                                        : std::filesystem::path(dir) / relative;
  if (relative[0] != '/' && relative.find("..") == std::string::npos && BlobPathInside(full, dir)) return full.string();
  for (const std::string& extra : db->LinkedBlobDirectories)
    if (BlobPathInside(full, extra)) return full.string();
  // Reached by relative paths that contain two dots yet stay inside: a/../b.bin normalises to
  // b.bin and passes, while ../b.bin still starts with two dots and is refused.
  if (relative[0] != '/' && BlobPathInside(full, dir) &&
      std::filesystem::path(relative).lexically_normal().string().rfind("..", 0) != 0)
    return full.string();
  return {};
}

void TBmxDataSet::LoadBlob(platform::TField* Field, platform::TRecordBuffer Buffer, std::vector<uint8_t>& Data) {
  Data.clear();
  // A buffer with no bookmark that is not flagged current has no stored record to read, so the
  // blob stays empty.
  if (BookmarkOf(Buffer) == 0 && BookmarkFlagOf(Buffer) != platform::bfCurrent) return;
  const int16_t column = static_cast<int16_t>(Field->FieldNo());
  const int16_t type = BmxTableGetDataType(FHandle, column);
  const int32_t remembered = BmxTableGetRecNo(FHandle);
  if (BookmarkOf(Buffer) > 0 && remembered != BookmarkOf(Buffer)) BmxTableSetRecNo(FHandle, BookmarkOf(Buffer));
  // Reading needs the table positioned on the buffer's record. The destructor moves it back on
  // every way out, including an exception from Check.
  struct Back {
    int16_t Handle;
    int32_t RecNo;
    bool Moved;
    ~Back() {
      if (Moved) BmxTableSetRecNo(Handle, RecNo);
    }
  } back{FHandle, remembered, BookmarkOf(Buffer) > 0 && remembered != BookmarkOf(Buffer)};
  int16_t header = 0;
  // The result serves both as the code passed to Check and as the byte count to fetch.
  const int32_t n = BmxTableInitGetBlob(FHandle, column, -1, &header);
  Check(n, "Reading blob");
  if (n == 0) return;
  if (type == bctMemo || type == bctWideMemo) {
    Data.resize(static_cast<size_t>(n));
    Check(BmxTablePerformGetBlob(FHandle, Data.data(), n), "Reading memo");
    return;
  }
  // The engine delivers the header separately, so two bytes are reserved in front for it and the
  // content starts at index 2.
  Data.resize(static_cast<size_t>(n) + 2);
  Data[0] = static_cast<uint8_t>(header & 0xFF);
  Data[1] = static_cast<uint8_t>((header >> 8) & 0xFF);
  Check(BmxTablePerformGetBlob(FHandle, Data.data() + 2, n), "Reading blob");
  if ((header & 1) == 0) return;
  // A linked file: the path after the length word, then the file's content.
  if (Data.size() < 4) {
    Data.clear();
    return;
  }
  const size_t length = static_cast<size_t>(Data[2] | (Data[3] << 8));
  // The length comes from stored data, so it is checked before the path is copied out.
  if (4 + length > Data.size()) {
    Data.clear();
    return;
  }
  const std::string relative(Data.begin() + 4, Data.begin() + 4 + static_cast<std::ptrdiff_t>(length));
  // Drops whatever follows the path, so the file's content begins exactly at 4 + length, where the
  // stream looks for it. A 5-byte path puts the content at index 9.
  Data.resize(4 + length);
  const std::string path = ResolveLinkedBlobPath(relative);
  std::error_code ec;
  // A refused path or a missing file gives an empty blob, not an exception.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    Data.clear();
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    Data.clear();
    return;
  }
  Data.insert(Data.end(), content.begin(), content.end());
}

// Makes the active record's blob a link to FileName. Only the path goes into the cache here;
// LoadBlob is what appends the file's content.
void TBmxDataSet::LinkBlob(platform::TField* Field, const std::string& FileName) {
  if (FileName.empty()) throw platform::EDatabaseError("Blob file name to link must not be empty");
  std::string path = FileName;
  if (FDatabase != nullptr) {
    std::string dir = FDatabase->Location();
    if (FDatabase->DatabaseType() == bmxdataset::dbtSingleFile)
      dir = std::filesystem::path(dir).parent_path().string();
    // A file below the database directory is stored relative to it: with /data/db,
    // /data/db/img/a.png becomes img/a.png. One outside would begin with two dots and keeps the
    // name as given.
    const std::filesystem::path rel = std::filesystem::path(FileName).lexically_relative(dir);
    if (!rel.empty() && rel.string().rfind("..", 0) != 0) path = rel.string();
  }
  // The length word has 16 bits, so 65535 bytes is the longest path it can describe.
  if (path.size() > 0xFFFF) throw platform::EDatabaseError("Blob file name to link is too long");
  platform::TRecordBuffer active = InternalActiveBuffer();
  if (active == nullptr) platform::DatabaseError(platform::SNotEditing, this);
  // Header 1 marks a link, then comes the length, low byte first: 300 is stored as 44, 1.
  std::vector<uint8_t> data = {1, 0, static_cast<uint8_t>(path.size() & 0xFF), static_cast<uint8_t>(path.size() >> 8)};
  data.insert(data.end(), path.begin(), path.end());
  TBlobInfo& info = BlobEntry(Field, active);
  info.Bytes = std::move(data);
  info.Loaded = true;
  info.Modified = true;
  if (auto* blob = dynamic_cast<platform::TBlobField*>(Field)) blob->Modified = true;
  FieldChangedEvent(Field);
}

// Returns the path as stored, which may be relative. It goes through GetBlobData, so an unloaded
// link has its file read too, and a link that cannot be resolved gives an empty name.
void TBmxDataSet::GetLinkedBlobFileName(platform::TField* Field, std::string& FileName) {
  FileName.clear();
  platform::TRecordBuffer active = InternalActiveBuffer();
  if (active == nullptr) return;
  std::vector<uint8_t>* data = nullptr;
  GetBlobData(Field, active, data);
  if (data->size() <= 4 || (BlobHeaderOf(*data) & 1) == 0) return;
  const size_t length = static_cast<size_t>((*data)[2] | ((*data)[3] << 8));
  if (4 + length > data->size()) return;
  FileName.assign(data->begin() + 4, data->begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

std::unique_ptr<platform::TStream> TBmxDataSet::CreateBlobStream(platform::TField* Field,
                                                                 platform::TBlobStreamMode Mode) {
  if (Mode != platform::bmRead) {
    const platform::TDataSetState s = State();
    if (s != platform::dsEdit && s != platform::dsInsert && s != platform::dsSetKey && s != platform::dsCalcFields &&
        s != platform::dsFilter && s != platform::dsNewValue && s != platform::dsInternalCalc)
      platform::DatabaseError(platform::SNotEditing, this);
  }
  return std::make_unique<TBmxBlobStream>(Field, Mode);
}

// --- TBmxBlobStream ------------------------------------------------------------------------------

TBmxBlobStream::TBmxBlobStream(platform::TField* Field, platform::TBlobStreamMode Mode) : FField(Field) {
  FDataSet = dynamic_cast<TBmxDataSet*>(Field->DataSet());
  if (FDataSet == nullptr) return;
  FBuffer = FDataSet->InternalActiveBuffer();
  if (FBuffer == nullptr) return;
  FType = FDataSet->FieldDefOf(Field)->DataTypeBmx();
  if (Mode != platform::bmRead) {
    if (Field->ReadOnly)
      throw platform::EDatabaseError(platform::FormatText(platform::SFieldReadOnly, {Field->DisplayName()}));
    if (FDataSet->State() != platform::dsEdit && FDataSet->State() != platform::dsInsert)
      platform::DatabaseError(platform::SNotEditing, FDataSet);
    TBmxDataSet::TBlobInfo& info = FDataSet->BlobEntry(Field, FBuffer);
    // Any mode but bmRead empties the blob at once. With FWritten set here, opening and closing
    // the stream without a write still counts as a change.
    info.Bytes.clear();
    info.Loaded = true;
    FBlobType = 0;
    FPlain = true;
    FWritten = true;
  } else {
    std::vector<uint8_t>* data = nullptr;
    FDataSet->GetBlobData(Field, FBuffer, data);
    if (FType == dtBlob && data->size() >= 2) {
      const int16_t w = BlobHeaderOf(*data);
      FPlain = (w & 1) == 0;
      // Reverses the header formula in Write: type 3 gives 6 when plain and 5 when linked, and
      // both come back as 3.
      FBlobType = static_cast<int16_t>((w + 1) / 2);
      if (FPlain) {
        FDataStart = 2;
      } else {
        const int64_t length = data->size() >= 4 ? ((*data)[2] | ((*data)[3] << 8)) : 0;
        FDataStart = std::min<int64_t>(4 + length, static_cast<int64_t>(data->size()));
      }
    }
    FPosition = FDataStart;
  }
  FValid = true;
}

// Reports the change once, when the stream closes, rather than per write. The data set and record
// buffer must therefore outlive the stream. Exceptions go to the application handler because none
// may leave a destructor.
TBmxBlobStream::~TBmxBlobStream() {
  if (!FValid || !FWritten) return;
  try {
    if (auto* blob = dynamic_cast<platform::TBlobField*>(FField)) blob->Modified = true;
    FDataSet->BlobEntry(FField, FBuffer).Modified = true;
    FDataSet->FieldChangedEvent(FField);
  } catch (...) {
    platform::HandleApplicationException(std::current_exception());
  }
}

// Fetched anew on each use, since the cached vector can move between calls.
std::vector<uint8_t>* TBmxBlobStream::Bytes() {
  std::vector<uint8_t>* data = nullptr;
  FDataSet->GetBlobData(FField, FBuffer, data);
  return data;
}

// FPosition indexes the cached bytes, header included. Near the end fewer than Count bytes are
// returned, and past it 0.
int64_t TBmxBlobStream::Read(void* Buffer, int64_t Count) {
  if (!FValid || Count <= 0) return 0;
  std::vector<uint8_t>* data = Bytes();
  const int64_t size = static_cast<int64_t>(data->size());
  if (FPosition >= size) return 0;
  const int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, data->data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TBmxBlobStream::Write(const void* Buffer, int64_t Count) {
  if (!FValid || Count < 0) return 0;
  // The first write to a blob puts the header in front, so writing 10 bytes caches 12 and GetSize
  // gives 10. Memos skip this.
  if (FPosition == 0 && FType == dtBlob) {
    const int16_t header = static_cast<int16_t>(FBlobType * 2 - 1 + (FPlain ? 1 : 0));
    const uint8_t bytes[2] = {static_cast<uint8_t>(header & 0xFF), static_cast<uint8_t>((header >> 8) & 0xFF)};
    FDataSet->WriteBlobData(FField, FBuffer, 2, bytes, 0);
    FPosition = 2;
    FDataStart = 2;
  }
  FDataSet->WriteBlobData(FField, FBuffer, Count, Buffer, FPosition);
  FPosition += Count;
  FWritten = true;
  FDataSet->BlobEntry(FField, FBuffer).Modified = true;
  if (auto* blob = dynamic_cast<platform::TBlobField*>(FField)) blob->Modified = true;
  return Count;
}

// Callers count from the content, not the header: in a plain blob Seek(10, soBeginning) sets
// FPosition to 12 and returns 10.
int64_t TBmxBlobStream::Seek(int64_t Offset, platform::TSeekOrigin Origin) {
  if (!FValid) return 0;
  switch (Origin) {
    case platform::soBeginning: FPosition = FDataStart + Offset; break;
    case platform::soCurrent: FPosition += Offset; break;
    case platform::soEnd: FPosition = static_cast<int64_t>(Bytes()->size()) + Offset; break;
  }
  if (FPosition < 0) FPosition = 0;
  return FPosition - FDataStart;
}

// The bytes a reader gets: the cached bytes after the header (and a linked
// blob's path), so that reading Size bytes from the start reads them all.
int64_t TBmxBlobStream::GetSize() {
  if (!FValid) return 0;
  return std::max<int64_t>(0, static_cast<int64_t>(Bytes()->size()) - FDataStart);
}

// Copies from the start of the cached bytes and leaves FPosition alone. An odd count rounds up, so
// 5 bytes give 3 characters, and characters without data stay zero.
void TBmxBlobStream::ReadWideString(std::u16string& Text, int64_t ByteCount) {
  Text.clear();
  if (!FValid || ByteCount <= 0) return;
  std::vector<uint8_t>* data = Bytes();
  const size_t chars = static_cast<size_t>((ByteCount + 1) / 2);
  Text.assign(chars, u'\0');
  const size_t bytes = std::min(static_cast<size_t>(ByteCount), data->size());
  std::memcpy(Text.data(), data->data(), bytes);
}

// --- TBmxBlobField ------------------------------------------------------------------------------

bool TBmxBlobField::IsWideMemo() const {
  auto* ds = dynamic_cast<TBmxDataSet*>(DataSet());
  return ds != nullptr && FieldNo() > 0 && ds->FieldDefOf(this)->DataTypeBmx() == dtWideMemo;
}

std::string TBmxBlobField::GetAsString() const {
  if (IsWideMemo()) return platform::WideToAnsi(GetAsWideString());
  return TBlobField::GetAsString();
}

void TBmxBlobField::SetAsStringValue(const std::string& Value) {
  if (IsWideMemo()) {
    SetAsWideStringValue(platform::AnsiToWide(Value));
    return;
  }
  TBlobField::SetAsStringValue(Value);
}

std::u16string TBmxBlobField::GetAsWideString() const {
  if (!IsWideMemo()) return TBlobField::GetAsWideString();
  std::vector<uint8_t> bytes = TBlobField::GetAsBytes();
  // An odd last byte is dropped: 7 bytes give 3 characters.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

void TBmxBlobField::SetAsWideStringValue(const std::u16string& Value) {
  if (!IsWideMemo()) {
    TBlobField::SetAsWideStringValue(Value);
    return;
  }
  // Creating the stream already clears the memo, so an empty Value needs no write; the stream's
  // destructor still marks the field modified.
  std::unique_ptr<platform::TStream> s = DataSet()->CreateBlobStream(this, platform::bmWrite);
  if (!Value.empty()) s->WriteBuffer(Value.data(), static_cast<int64_t>(Value.size() * 2));
}

platform::Variant TBmxBlobField::GetAsVariant() const {
  // Keeps a null memo distinct from an empty one, which comes back as an empty string.
  if (IsWideMemo()) return IsNull() ? platform::Variant::Null() : platform::Variant(GetAsWideString());
  return TBlobField::GetAsVariant();
}

void TBmxBlobField::SetVarValue(const platform::Variant& Value) {
  // Wide strings go straight to the wide setter, so a wide memo receives them without a detour
  // through ANSI.
  if (Value.VarType() == platform::varOleStr) {
    SetAsWideStringValue(Value.AsOleStr());
    return;
  }
  TBlobField::SetVarValue(Value);
}

}  // namespace brenmox
