/*
 * Reads and writes table data files of levels 1 to 5: a header describing columns, keys and
 * ranges, then fixed-size records from DataStart on. AddColumn builds a definition and NewFile
 * writes it through WriteHeaderV4 or WriteHeaderV5; Open parses it back, with FinishColumns
 * working out offsets and the record size. Byte traffic goes through ReadAt and WriteThrough,
 * which split it into storage pages and apply the cipher to records. An append writes its record
 * before the count that makes it visible. Writer and reader of each level must keep the same field
 * order.
 */
#include "brenmox/foundation/bmxdatafile.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxfile.h"
#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvmemory.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// The level 5 header starts with 23 fixed bytes: magic 4, level 2, encryption type 1, record count
// 4, four zero bytes, next record id 4 and four more zero bytes. The index names follow, so the
// block length is at 23 + 4502 = 4525 and the block itself at 4529.
constexpr int32_t kV5IndexNamesOffset = 23;
constexpr int32_t kV5IndexNamesSize = 4502;
constexpr int32_t kV5BlockLengthOffset = 4525;
constexpr int32_t kV5BlockOffset = 4529;
constexpr int32_t kCheckLength = 40;
// Where the level-4 check string keeps the record size and the column count.
constexpr int32_t kV4CheckRecordSizePos = 11;
// Both positions count 16-bit characters from 0, so in the byte form they are at twice the number:
// 22 and 58.
constexpr int32_t kV4CheckColumnCountPos = 29;
// The three fixed characters of the level-5 check string.
constexpr int32_t kV5CheckPos[3] = {5, 19, 33};
constexpr char16_t kV5CheckChar[3] = {u'm', u'q', u'z'};
constexpr int32_t kProtectionChars = 40;

// A two-byte count plus the fixed slots: 2 + 5 * 13 = 67, 2 + 15 * 45 = 677, 2 + 50 * 45 = 2252
// and 2 + 50 * 90 = 4502. BuildIndexNamesArea and ParseIndexNames rely on the same slot sizes.
int32_t IndexNamesAreaSize(int16_t level) {
  switch (level) {
    case 1: return 67;
    case 2:
    case 3: return 677;
    case 4: return 2252;
    default: return kV5IndexNamesSize;
  }
}

std::string Upper(std::string_view s) { return platform::AnsiUpperCase(s); }
bool SameText(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// Forty random letters from a to z. The callers overwrite a few fixed positions, and those are
// what a reader compares; the other letters carry no information. Each thread has its own
// generator, so no lock is needed.
std::u16string RandomCheckString() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  std::u16string text(kCheckLength, u'a');
  for (char16_t& c : text) c = char16_t(u'a' + letter(generator));
  return text;
}

// Builds header bytes field by field, little-endian.
class ByteWriter {
public:
  ByteWriter() = default;
  // Room for `expected` bytes up front: a header's fields are many and
  // small, and growing the buffer step by step copies it again and again.
  explicit ByteWriter(size_t expected) { Bytes.reserve(expected); }
  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Bytes.insert(Bytes.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Bytes.insert(Bytes.end(), b, b + 4);
  }
  void F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // The low half goes first, which together with U32 gives eight little-endian bytes on any
    // machine; ByteReader::F64 reads them in the same order.
    U32(uint32_t(bits));
    U32(uint32_t(bits >> 32));
  }
  void Real48(double v) {
    const TReal48 r = DoubleToReal48(v);
    Bytes.insert(Bytes.end(), r.begin(), r.end());
  }
  void Raw(const void* data, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    Bytes.insert(Bytes.end(), p, p + count);
  }
  void Zeros(size_t count) { Bytes.insert(Bytes.end(), count, 0); }
  // One length byte and n character bytes; the unused ones zero.
  void ShortString(std::string_view text, size_t n) {
    const size_t length = std::min(text.size(), n);
    U8(uint8_t(length));
    Raw(text.data(), length);
    Zeros(n - length);
  }
  void Counted8(std::string_view text) {
    // The length prefix has 16 bits, so a longer text is cut to 65535 characters instead of
    // storing a count that does not match the bytes after it.
    const size_t length = std::min<size_t>(text.size(), 0xFFFF);
    U16(uint16_t(length));
    Raw(text.data(), length);
  }
  void CountedWide(std::u16string_view text) {
    const size_t length = std::min<size_t>(text.size(), 0xFFFF);
    U16(uint16_t(length));
    const size_t at = Bytes.size();
    Bytes.resize(at + 2 * length);
    uint8_t* out = Bytes.data() + at;
    for (size_t i = 0; i < length; ++i) {
      out[2 * i] = uint8_t(text[i]);
      out[2 * i + 1] = uint8_t(text[i] >> 8);
    }
  }
  size_t Size() const { return Bytes.size(); }

  std::vector<uint8_t> Bytes;
};

// Reads header fields from a source of bounded length. Any field that would
// reach past the end raises `failure` with the file's name: a damaged header
// never makes a read outside the file or the block.
class ByteReader {
public:
  using Fetch = std::function<bool(int64_t position, void* buffer, int32_t count)>;
  ByteReader(Fetch fetch, int64_t limit, int16_t failure, std::string name)
      : Source(std::move(fetch)), Limit(limit), Failure(failure), Name(std::move(name)) {}

  void Get(void* buffer, int64_t count) {
    // The range test comes before the source is asked, so the source callbacks that copy from a
    // memory block can do without bounds checks of their own. Fail does not return, and Pos moves
    // on only after a successful read.
    if (count < 0 || Pos + count > Limit || count > std::numeric_limits<int32_t>::max()) Fail();
    if (count > 0 && !Source(Pos, buffer, int32_t(count))) Fail();
    Pos += count;
  }
  uint8_t U8() {
    uint8_t b;
    Get(&b, 1);
    return b;
  }
  uint16_t U16() {
    uint8_t b[2];
    Get(b, 2);
    return uint16_t(b[0] | (b[1] << 8));
  }
  uint32_t U32() {
    uint8_t b[4];
    Get(b, 4);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  }
  double F64() {
    // The low half is read in a statement of its own: two U32 calls inside one expression could be
    // evaluated in either order and swap the halves.
    const uint64_t low = U32();
    const uint64_t bits = low | (uint64_t(U32()) << 32);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  double Real48() {
    TReal48 r;
    Get(r.data(), 6);
    return Real48ToDouble(r);
  }
  std::string ShortString(size_t n) {
    std::string raw(n + 1, '\0');
    // The whole slot of n + 1 bytes is consumed whatever the length byte says, which keeps the
    // next field aligned; a length byte above n is treated as n.
    Get(raw.data(), int64_t(n + 1));
    const size_t length = std::min<size_t>(uint8_t(raw[0]), n);
    return raw.substr(1, length);
  }
  std::string Counted8() {
    const uint16_t length = U16();
    std::string text(length, '\0');
    Get(text.data(), length);
    return text;
  }
  std::u16string CountedWide() { return Wide(U16()); }
  std::u16string Wide(size_t count) {
    std::vector<uint8_t> raw(count * 2);
    Get(raw.data(), int64_t(raw.size()));
    std::u16string text(count, u'\0');
    for (size_t i = 0; i < count; ++i) text[i] = char16_t(raw[2 * i] | (raw[2 * i + 1] << 8));
    return text;
  }
  void Skip(int64_t count) {
    if (count < 0 || Pos + count > Limit) Fail();
    Pos += count;
  }
  void Seek(int64_t position) {
    // Moving to exactly the end is allowed; the next read of a byte or more then fails.
    if (position < 0 || position > Limit) Fail();
    Pos = position;
  }
  [[noreturn]] void Fail() const { BmxEngineError(Failure, Name); }

  // Open to the callers because the header readers use it to note where a field lies, such as the
  // next record id and the start of the data.
  int64_t Pos = 0;

private:
  Fetch Source;
  int64_t Limit;
  int16_t Failure;
  std::string Name;
};

uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int32_t LoadI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}
void StoreI32(uint8_t* p, int32_t v) {
  const uint32_t u = uint32_t(v);
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p[2] = uint8_t(u >> 16);
  p[3] = uint8_t(u >> 24);
}

std::string ScrambledCopy(std::string text) {
  ScrambleString(text);
  return text;
}

// Types 10 and 12 carry the name of a linked table, and the header writers and readers store
// additional fields for them.
bool IsLinkType(uint8_t type) { return type == 10 || type == 12; }

bool ParseDecimal(std::string_view text, int64_t& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading plus sign, so it is stepped over here. The text must be
  // used up completely: "12x" and an empty text both fail.
  if (first != last && *first == '+') ++first;
  const auto result = std::from_chars(first, last, value);
  return first != last && result.ec == std::errc() && result.ptr == last;
}

bool ParseDouble(std::string_view text, double& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars ignores the locale, so the decimal separator is a point on every system. Trailing
  // characters that are not blanks make the text invalid.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

// --- Column type rules -----------------------------------------------------

int32_t GetColumnSize(uint8_t type, int16_t level) {
  // Returns the bytes of a bare value, without a defined-flag byte. Types 1, 12, 13 and 18 have a
  // size that depends on the column, so AddColumn and FinishColumns replace what is returned for
  // them.
  switch (type) {
    case 0:
    case 4:
    case 5:
    case 8: return 1;
    case 1:
    case 18: return 512;
    case 2: return 2;
    // Level 1 stores this type in the 6-byte real format, later levels as an 8-byte double; the
    // ranges in the header follow the same rule.
    case 3: return level < 2 ? 6 : 8;
    case 17:
    case 20: return 8;
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 13:
    case 16:
    case 19: return 4;
    case 21: return 16;
    default: return 0;
  }
}

// The widest of the three flag rules. From level 4 on type 9 alone is excluded; below that types
// 0, 1 and 18 are excluded as well.
bool CanCarryUndefFlag(uint8_t type, int16_t level) {
  if (level >= 4) return type != 9;
  return type != 0 && type != 1 && type != 9 && type != 18;
}

bool MayBeUndef(uint8_t type, int16_t level) {
  // Narrower than CanCarryUndefFlag: the types listed below can carry the flag but do not get a
  // defined-flag byte of their own. AddColumn uses the difference between the two to clear
  // options.
  if (!CanCarryUndefFlag(type, level)) return false;
  switch (type) {
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 19: return false;
    default: return true;
  }
}

bool CanHaveUndefFlag(uint8_t type, int16_t level) { return MayBeUndef(type, level) || type == 9 || type == 10; }

int32_t GetMaxStringLen(const TColumnDefinition& column) {
  // With the flag, SizeLessOne already equals the value bytes because the flag byte cancels the
  // "less one". The length prefix is then taken off: a type 1 column of 20 has 21 bytes and gives
  // 20, one of 300 has 302 and gives 300. For wide text 20 characters take 42 bytes, and (42 - 2)
  // / 2 is 20 again.
  int32_t bytes = (column.Options & coUndefFlag) ? column.SizeLessOne : column.SizeLessOne + 1;
  const bool wide = column.Type == 18;
  bytes -= (wide || bytes > 256) ? 2 : 1;
  return wide ? bytes / 2 : bytes;
}

uint8_t CompressOptions(uint32_t options) {
  // With coNotIndexed the low three bits are kept and bit 3 is set: low bits 010 give 2 - 8 = -6,
  // and -6 & 15 is 1010. Without it the low four bits are taken as they are.
  const int32_t value = (options & coNotIndexed) ? int32_t(options & 7) - 8 : int32_t(options);
  return uint8_t(value & 15);
}

uint32_t ExpandOptions(uint8_t bits, uint8_t type, int16_t level) {
  uint32_t r = bits & 15;
  // The compressed form has no bit for coMayBeUndef, so it is derived: set when the flag bit is
  // there, or when the type can carry the flag without having a flag byte.
  if ((r & coUndefFlag) || (CanCarryUndefFlag(type, level) && !MayBeUndef(type, level))) r += coMayBeUndef;
  // For types 9 and 10 the same stored bit means "not indexed", so it is moved to coNotIndexed
  // after the step above has looked at it.
  if ((type == 9 || type == 10) && (r & coUndefFlag)) r = (r & ~coUndefFlag) | coNotIndexed;
  return r;
}

// --- TBmxDataFile --------------------------------------------------------------

TBmxDataFile::TBmxDataFile(TBmxErrorCallback errorCallback) : ErrorCallback(std::move(errorCallback)) {}
TBmxDataFile::~TBmxDataFile() = default;

// Reports through the callback, if there is one, and hands back the negative number, so that
// callers can write "return Error(...)".
int32_t TBmxDataFile::Error(int16_t number, std::string_view text) {
  if (ErrorCallback) ErrorCallback(number, text);
  return -number;
}

// Keeps NextRecordId above the id found in a record, so an id that came in with the data is not
// given out again. Tables without a record id column are skipped, since GetRecordId then does not
// return 4.
void TBmxDataFile::AdjustRecordId(const void* buffer) {
  int32_t id;
  if (GetRecordId(buffer, id) == 4 && id >= NextRecordId && id < std::numeric_limits<int32_t>::max())
    NextRecordId = id + 1;
}

void TBmxDataFile::WriteNewRecordId(void* buffer) {
  int32_t id;
  if (GetRecordId(buffer, id) != 4) return;
  // An id below the counter is replaced, one at or above it is kept. With NextRecordId at 8, a
  // record holding 0 gets 8 and the counter becomes 9; a record holding 20 keeps it and the
  // counter becomes 21. At the largest 32-bit number the counter stays where it is instead of
  // overflowing.
  if (id < NextRecordId) {
    id = NextRecordId;
    SetRecordId(buffer, id);
  }
  if (id < std::numeric_limits<int32_t>::max()) NextRecordId = id + 1;
}

void TBmxDataFile::RevokeRecordId(int32_t id) {
  // Only the id given out last can be taken back: with the counter at 9, revoking 8 sets it to 8,
  // while revoking 5 changes nothing because 6 to 8 may be in use.
  if (id < std::numeric_limits<int32_t>::max() && NextRecordId == id + 1) NextRecordId = id;
}

// Sets the encryption from the unscrambled marker of a level 1 to 4 header and the current
// Password, and returns whether they fit together. Password and TableLevel must be set beforehand.
// Encryption stays null where records are stored plain, and the read and write paths test for
// that.
bool TBmxDataFile::SetEncryption(std::string_view marker) {
  Encryption.reset();
  ProtectionText.clear();
  if (marker.empty()) {
    EncryptionType = temNone;
    return true;
  }
  const auto cipher = [&](TBmxEncryptionMethod method) {
    EncryptionType = method;
    Encryption = BmxCreateEncryption(method, Password);
    return Encryption != nullptr;
  };
  // The three fixed markers name a cipher, and the password itself cannot be checked against them
  // here; for level 4 files ReadHeaderV4 does that with the check string.
  if (marker == "_en:bx_") return cipher(temFastEncrypt);
  if (marker == "_en:bf_") return cipher(temBlowfish);
  if (marker == "_en:rj_") return cipher(temRijndael);
  const std::string password = platform::WideToAnsi(Password);
  ProtectionText.assign(marker);
  if (TableLevel >= 4) {
    EncryptionType = temProtection;
    // From level 4 on the marker is the start of the password with its letter case kept; below
    // level 4 the comparisons use the upper-case form.
    return marker == password.substr(0, 10);
  }
  const size_t semicolon = password.rfind(';');
  if (semicolon == std::string::npos) {
    EncryptionType = temProtection;
    return marker == Upper(password.substr(0, 10));
  }
  EncryptionType = temClassic;
  if (marker != Upper(password.substr(0, std::min<size_t>(semicolon, 10)))) return false;
  // Below level 4 the part after the last semicolon is the cipher code written as a decimal
  // number: "abc;123" needs the marker "ABC" and uses code 123. This differs from
  // BmxCreateEncryption, which hashes the same part of the text, so the two are not
  // interchangeable.
  int64_t code;
  if (!ParseDecimal(std::string_view(password).substr(semicolon + 1), code)) return false;
  if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max()) return false;
  Encryption = std::make_unique<TBmxFastEncryption>(uint32_t(int32_t(code)));
  return true;
}

// The level 5 counterpart of SetEncryption: the method is stored as a number, so EncryptionType is
// the input here and only the password has to suit it. For temProtection no cipher object is made;
// the password text is kept for the header.
bool TBmxDataFile::InitializeEncryption() {
  Encryption.reset();
  ProtectionText.clear();
  if (EncryptionType == temNone) return true;
  if (Password.empty()) return false;
  switch (EncryptionType) {
    case temProtection: ProtectionText = platform::WideToAnsi(Password); return true;
    case temClassic: {
      const size_t semicolon = Password.rfind(u';');
      if (semicolon == std::u16string::npos) return false;
      ProtectionText = platform::WideToAnsi(std::u16string_view(Password).substr(0, semicolon));
      break;
    }
    case temFastEncrypt:
    case temBlowfish:
    case temRijndael: break;
    default: return false;
  }
  Encryption = BmxCreateEncryption(EncryptionType, Password);
  return Encryption != nullptr;
}

// --- TBmxDataFile1 -------------------------------------------------------------

TBmxDataFile1::TBmxDataFile1(std::unique_ptr<TBmxClientStorage> clientStorage, TBmxErrorCallback errorCallback)
    : TBmxDataFile(std::move(errorCallback)), ClientStorage(std::move(clientStorage)) {}

TBmxDataFile1::~TBmxDataFile1() {
  // Without a storage there is nothing to close, and clearing the definition is enough.
  if (ClientStorage) {
    Close();
  } else {
    Forget();
  }
}

TMrvFileSystem* TBmxDataFile1::GetFileSystem() { return ClientStorage ? ClientStorage->GetFileSystem() : nullptr; }
bool TBmxDataFile1::GetIsOpen() { return ClientStorage && ClientStorage->IsOpen(); }

std::string TBmxDataFile1::FileNameAnsi() const {
  return ClientStorage ? platform::WideToAnsi(ClientStorage->GetFileName()) : std::string();
}

// Returns the definition to its empty state without touching the file. Open relies on this before
// it parses a header, because ranges and constraints are appended to what is already there.
void TBmxDataFile1::Forget() {
  Columns.clear();
  Damaged = false;
  ColumnCount = 0;
  ColumnOffsets.clear();
  Constraints.clear();
  Ranges.clear();
  IndexNameList.clear();
  RecordSize = 0;
  RecordCount = 0;
  SizeKept = false;
  RecordIdColumn = 0;
  HasRecordId = HasMemos = HasBlobs = false;
  NextRecordIdOffset = -1;
  DataStart = 0;
}

void TBmxDataFile1::Close() {
  Encryption.reset();
  // The page windows were created by the storage, so they are given up before it closes.
  Window.reset();
  HeaderWindow.reset();
  if (ClientStorage) ClientStorage->Close();
  Forget();
}

// Column numbers count from 1 here and in GetTableDef; a number outside the table gives -1.
int32_t TBmxDataFile1::GetColumnOffset(int32_t number) const {
  if (number < 1 || number > int32_t(ColumnOffsets.size())) return -1;
  return ColumnOffsets[size_t(number - 1)];
}

bool TBmxDataFile1::GetTableDef(int32_t number, TColumnDefinition& column) const {
  if (number < 1 || number > int32_t(Columns.size())) return false;
  column = Columns[size_t(number - 1)];
  return true;
}

// --- Byte access ---------------------------------------------------------------

int32_t TBmxDataFile1::ReadAt(void* buffer, int64_t position, int32_t count, bool decipher) {
  // The fields of a header are read with decipher off, records with it on. On failure the buffer
  // may already hold the pages copied before the error.
  if (count < 0 || position < 0 || !Window) return -err::ReadError;
  try {
    const int64_t pageSize = ClientStorage->GetPageSize();
    int32_t done = 0;
    while (done < count) {
      const int64_t at = position + done;
      const int64_t pageNo = at / pageSize;
      const int32_t offset = int32_t(at % pageSize);
      // Each pass takes what is left of the current page: with pages of 4096, ten bytes at
      // position 4090 are read as 6 bytes from page 0 and 4 from page 1.
      const int32_t n = int32_t(std::min<int64_t>(count - done, pageSize - offset));
      // Reading never makes pages: a position beyond the file is a failure,
      // not a page of zeros added to a file opened only for reading.
      if (!ClientStorage->HoldsPages(pageNo + 1)) return -err::ReadError;
      Window->LoadPagePart(int32_t(pageNo), offset, n);
      Window->CopyTo(offset, buffer, done, n);
      done += n;
    }
  } catch (const platform::Exception&) {
    return -err::ReadError;
  }
  // Deciphering waits until all bytes are together, because the ciphers chain across the whole
  // buffer and cannot be applied page by page.
  if (decipher && Encryption) Encryption->DecryptBlock(buffer, count);
  return 0;
}

int32_t TBmxDataFile1::WriteAt(const void* buffer, int64_t position, int32_t count, bool encipher) {
  if (!Window) return -err::WriteError;
  return WriteThrough(*Window, buffer, position, count, encipher);
}

// The common write loop for both page windows. The site decides which window moves: records and
// header fields go through Window, the record count through HeaderWindow.
int32_t TBmxDataFile1::WriteThrough(TBmxStoragePageSite& site, const void* buffer, int64_t position,
                                    int32_t count, bool encipher) {
  if (count < 0 || position < 0 || ClientStorage->GetReadOnly()) return -err::WriteError;
  // The cipher works on a copy: the caller's record stays as it was, also
  // when the write fails half-way.
  std::vector<uint8_t> enciphered;
  const uint8_t* source = static_cast<const uint8_t*>(buffer);
  if (encipher && Encryption && count > 0) {
    enciphered.assign(source, source + count);
    Encryption->EncryptBlock(enciphered.data(), count);
    source = enciphered.data();
  }
  try {
    const int64_t pageSize = ClientStorage->GetPageSize();
    int32_t done = 0;
    while (done < count) {
      const int64_t at = position + done;
      const int64_t pageNo = at / pageSize;
      // Page numbers are 32-bit in the storage interface, so a position beyond that range is
      // refused before the cast could wrap it.
      if (pageNo > std::numeric_limits<int32_t>::max()) return -err::WriteError;
      const int32_t offset = int32_t(at % pageSize);
      const int32_t n = int32_t(std::min<int64_t>(count - done, pageSize - offset));
      // A page that the storage already holds has to be loaded first, so that the bytes around the
      // written part survive. A page past the end has nothing to keep and is set up new.
      if (ClientStorage->HoldsPages(pageNo + 1)) {
        site.LoadPagePart(int32_t(pageNo), offset, n);
      } else {
        site.InitPage(int32_t(pageNo));
      }
      site.CopyFrom(source, done, offset, n);
      done += n;
    }
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return 0;
}

// --- Records -------------------------------------------------------------------

int32_t TBmxDataFile1::ReadRecord(int32_t recordNo, void* buffer) {
  // Record numbers count from 1. With DataStart 16384 and records of 100 bytes, record 3 begins at
  // 16384 + 2 * 100 = 16584. The product is formed in 64 bits, as large tables pass the 32-bit
  // range.
  if (recordNo < 1 || RecordSize <= 0) return -err::ReadError;
  return ReadAt(buffer, DataStart + int64_t(recordNo - 1) * RecordSize, RecordSize, true);
}

int32_t TBmxDataFile1::WriteRecord(int32_t recordNo, const void* buffer) {
  if (recordNo < 1 || RecordSize <= 0) return -err::WriteError;
  return WriteAt(buffer, DataStart + int64_t(recordNo - 1) * RecordSize, RecordSize, true);
}

int64_t TBmxDataFile1::RecordCountOffset() const {
  // The count comes first in level 1, after magic and level (4 + 2) in level 2, after those and
  // the 4-byte language driver slot in levels 3 and 4, and after magic, level and encryption type
  // (4 + 2 + 1) in level 5.
  switch (TableLevel) {
    case 1: return 0;
    case 2: return 6;
    case 3:
    case 4: return 10;
    default: return 7;
  }
}

int64_t TBmxDataFile1::IndexNamesOffset() const {
  // The index names follow the count, the record size and the column count, 8 bytes together,
  // which gives 8, 14 and 18 for levels 1 to 3. Level 4 puts the 4-byte capacity in between and
  // arrives at 22.
  switch (TableLevel) {
    case 1: return 8;
    case 2: return 14;
    case 3: return 18;
    case 4: return 22;
    default: return kV5IndexNamesOffset;
  }
}

int32_t TBmxDataFile1::WriteTableSize() {
  // The count is being written now, so appends are no longer ahead of the file; WriteKeptSize sets
  // the mark again if this fails.
  SizeKept = false;
  uint8_t bytes[4];
  StoreI32(bytes, RecordCount);
  if (!Window) return -err::WriteError;
  try {
    // The count goes through a window of its own, made on first use, so that Window stays on the
    // data page it has loaded while records are appended.
    if (!HeaderWindow) HeaderWindow = ClientStorage->CreatePage();
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  if (WriteThrough(*HeaderWindow, bytes, RecordCountOffset(), 4, false) != 0) return -err::WriteError;
  try {
    const int64_t pageSize = ClientStorage->GetPageSize();
    // Sets the storage to the pages that header and records need, rounded up: a header of 5000
    // bytes and ten records of 100 end at 6000 and take two pages of 4096. This also cuts off
    // pages left over after deletions.
    const int64_t end = DataStart + (RecordCount > 0 ? int64_t(RecordCount) * RecordSize : 0);
    const int64_t pages = (end + pageSize - 1) / pageSize;
    if (pages > std::numeric_limits<int32_t>::max()) return -err::WriteError;
    ClientStorage->SetPageCount(int32_t(pages));
  } catch (const platform::Exception&) {
    return -err::WriteError;
  }
  return 0;
}

int32_t TBmxDataFile1::InsertRecord(const void* buffer) {
  if (!CanAppend()) return -err::WriteError;
  const int32_t recordNo = RecordCount + 1;
  // The record is written before the count. If this fails the count is untouched, and if the count
  // fails the number in memory goes back, so the record stays outside the table.
  if (const int32_t rc = WriteRecord(recordNo, buffer); rc < 0) return rc;
  RecordCount = recordNo;
  if (const int32_t rc = WriteTableSize(); rc < 0) {
    RecordCount = recordNo - 1;
    return rc;
  }
  return recordNo;
}

int32_t TBmxDataFile1::InsertRecordKeepingSize(const void* buffer) {
  // The first append of a run writes count and size as InsertRecord does,
  // which sets the storage to the pages the records take. From there each
  // record that starts a page makes that page, the last of the storage, so
  // that the storage keeps the size the count gives without being told.
  if (!SizeKept) {
    const int32_t recordNo = InsertRecord(buffer);
    if (recordNo > 0) SizeKept = true;
    return recordNo;
  }
  if (!CanAppend()) return -err::WriteError;
  const int32_t recordNo = RecordCount + 1;
  if (const int32_t rc = WriteRecord(recordNo, buffer); rc < 0) return rc;
  RecordCount = recordNo;
  return recordNo;
}

int32_t TBmxDataFile1::WriteKeptSize() {
  if (!SizeKept) return 0;
  const int32_t rc = WriteTableSize();
  // WriteTableSize has cleared the mark by now. Setting it again keeps the pending count known, so
  // a later Flush tries once more.
  if (rc < 0) SizeKept = true;
  return rc;
}

int32_t TBmxDataFile1::InsertRecords(const void* rows, int32_t count) {
  // The sum is formed in 64 bits, so the test against the largest 32-bit record number cannot
  // itself overflow.
  if (count <= 0 || RecordSize <= 0 || int64_t(RecordCount) + count > 2147483647) return -err::WriteError;
  const int32_t first = RecordCount + 1;
  // Records after the count first: a writer that dies before the count is
  // written leaves them beyond the end readers go to. Enciphered records
  // are enciphered one at a time, as each is read.
  const auto* bytes = static_cast<const uint8_t*>(rows);
  // Plain rows go out in runs of about one megabyte: at 100 bytes a record that is 1048576 / 100 =
  // 10485 records. A record of any size still gives a run of at least one.
  const int32_t run = Encryption ? 1 : std::max(1, (1 << 20) / RecordSize);
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(run, count - done);
    const int32_t rc = WriteAt(bytes + int64_t(done) * RecordSize, DataStart + int64_t(first - 1 + done) * RecordSize,
                               n * RecordSize, true);
    if (rc < 0) return rc;
    done += n;
  }
  RecordCount = first - 1 + count;
  if (const int32_t rc = WriteTableSize(); rc < 0) {
    RecordCount = first - 1;
    return rc;
  }
  return first;
}

int32_t TBmxDataFile1::DeleteRecord(int32_t) {
  // An empty table has no last record to drop; a count of -1 would be
  // written otherwise.
  if (RecordCount <= 0) return -err::RecNotFound;
  // The record number passed in is ignored: the table shrinks by its last record, whichever one
  // was meant. Nothing here moves the last record into a gap.
  --RecordCount;
  if (const int32_t rc = WriteTableSize(); rc < 0) {
    ++RecordCount;
    return rc;
  }
  return 0;
}

int32_t TBmxDataFile1::DeleteLastRecords(int32_t count) {
  // The whole request is refused when it asks for more records than there are; a request for zero
  // succeeds without a write.
  if (count < 0 || count > RecordCount) return -err::RecNotFound;
  if (count == 0) return 0;
  RecordCount -= count;
  if (const int32_t rc = WriteTableSize(); rc < 0) {
    RecordCount += count;
    return rc;
  }
  return 0;
}

int32_t TBmxDataFile1::Clear() {
  const int32_t before = RecordCount;
  // Only the count changes, and the storage is cut back to the header's pages by WriteTableSize;
  // the column definitions and the next record id stay.
  RecordCount = 0;
  const int32_t rc = WriteTableSize();
  if (rc < 0) RecordCount = before;
  return rc;
}

int32_t TBmxDataFile1::Flush() {
  // The kept count has to reach the pages before the storage flushes them, or the file would hold
  // records that its count does not cover.
  if (WriteKeptSize() < 0) return Error(err::WriteError, FileNameAnsi());
  try {
    ClientStorage->Flush();
  } catch (const EBmxPageManager&) {
    return Error(err::WriteError, FileNameAnsi());
  }
  return 0;
}

void TBmxDataFile1::Undo() {
  // The pending count belongs to appends that are now taken back, so a later Flush must not write
  // it on their account.
  SizeKept = false;
  ClientStorage->Undo();
}
void TBmxDataFile1::UpdateDir() { ClientStorage->UpdateDir(); }

void TBmxDataFile1::Invalidate() {
  // The count read back is this file's own: a kept one is written first, as
  // each append would have written it.
  WriteKeptSize();
  ClientStorage->Invalidate();
  uint8_t bytes[4];
  if (ReadAt(bytes, RecordCountOffset(), 4, false) == 0) {
    RecordCount = LoadI32(bytes);
    // A count that no longer fits the file is lowered in memory and marks the table as damaged
    // unless a repair is running. With both arguments false nothing is written back.
    CheckRecordCount(false, false);
  }
}

// --- Record ids ------------------------------------------------------------------

int32_t TBmxDataFile1::GetRecordId(const void* buffer, int32_t& id) {
  // Returns 4, the size of the value, when the table has a record id column. Otherwise id gets the
  // smallest 32-bit number and the result is -1; callers test for 4.
  if (RecordIdColumn <= 0) {
    id = std::numeric_limits<int32_t>::min();
    return -1;
  }
  id = LoadI32(static_cast<const uint8_t*>(buffer) + ColumnOffsets[size_t(RecordIdColumn - 1)]);
  return 4;
}

int32_t TBmxDataFile1::SetRecordId(void* buffer, int32_t id) {
  if (RecordIdColumn <= 0) return -1;
  StoreI32(static_cast<uint8_t*>(buffer) + ColumnOffsets[size_t(RecordIdColumn - 1)], id);
  return 0;
}

int32_t TBmxDataFile1::ReadNextRecordId(int32_t& id) {
  // The offset is known only after a header was written or read, and it stays -1 in tables of
  // levels 1 to 4 without a column of type 9.
  if (NextRecordIdOffset < 0) return -err::ReadError;
  uint8_t bytes[4];
  if (ReadAt(bytes, NextRecordIdOffset, 4, false) != 0) return -err::ReadError;
  id = LoadI32(bytes);
  return 0;
}

int32_t TBmxDataFile1::WriteNextRecordId(int32_t id) {
  if (NextRecordIdOffset < 0) return -err::WriteError;
  uint8_t bytes[4];
  StoreI32(bytes, id);
  return WriteAt(bytes, NextRecordIdOffset, 4, false);
}

void TBmxDataFile1::GetIDIndexVector(uint8_t* vector) {
  // The caller's buffer must have room for 256 entries of 5 bytes, 1280 in all. The part beyond
  // the stored vector is zeroed.
  std::memset(vector, 0, 256 * 5);
  std::memcpy(vector, IdIndexVector, BmxIdIndexVectorSize);
}

void TBmxDataFile1::SetIDIndexVector(const uint8_t* vector) {
  std::memcpy(IdIndexVector, vector, BmxIdIndexVectorSize);
}

std::u16string TBmxDataFile1::CalcIdIndexDefinition() const {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < 10; ++i) {
    // Ten entries of 5 bytes each, starting with the column number. Entries with number 0 or with
    // a number beyond the columns are left out, so an unused vector gives an empty text.
    const uint16_t columnNo = LoadU16(IdIndexVector + i * 5);
    if (columnNo >= 1 && columnNo <= Columns.size())
      names.push_back(platform::AnsiToWide(Columns[columnNo - 1u].Name));
  }
  return ConcatStringsItems(names, u',', u'"');
}

void TBmxDataFile1::CalcIdIndexVector(std::u16string_view definition) {
  // Works on the finished column list, so FinishColumns, which may rename duplicates, has to run
  // before it. More than ten names, or a name without a column, means a corrupt table.
  std::memset(IdIndexVector, 0, sizeof(IdIndexVector));
  std::vector<std::u16string> names;
  FillStringsFromDelimitedString(definition, u',', u'"', names);
  if (names.size() > 10) BmxEngineError(err::TableCorrupt, FileNameAnsi());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = platform::WideToAnsi(names[i]);
    auto it = std::find_if(Columns.begin(), Columns.end(), [&](const TColumnDefinition& c) { return SameText(c.Name, name); });
    if (it == Columns.end()) BmxEngineError(err::TableCorrupt, FileNameAnsi());
    uint8_t* entry = IdIndexVector + i * 5;
    const uint16_t number = uint16_t(it - Columns.begin() + 1);
    const uint16_t size = uint16_t(it->SizeLessOne + 1);
    // Five bytes per part: number, size and type. Column 3 with SizeLessOne 3 and type 9 becomes
    // 3, 0, 4, 0, 9. A part after the last name keeps the zeros set above.
    entry[0] = uint8_t(number);
    entry[1] = uint8_t(number >> 8);
    entry[2] = uint8_t(size);
    entry[3] = uint8_t(size >> 8);
    entry[4] = it->Type;
  }
}

// --- Definition --------------------------------------------------------------------

bool TBmxDataFile1::IsValidColumnName(std::string_view name) {
  // Names have 1 to 40 characters. Below level 4 the narrower letter sets apply to the first and
  // the later characters; from level 4 on the extended set is enough for both.
  if (name.empty() || name.size() > 40) return false;
  const char first = name[0];
  if (TableLevel < 4 && !FirstLetter(first)) return false;
  if (!ExtendedLetter(first)) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (TableLevel < 4 ? !Letter(name[i]) : !ExtendedLetter(name[i])) return false;
  }
  return true;
}

int32_t TBmxDataFile1::AddConstraint(std::string_view name, std::u16string_view expression) {
  // The third member, the text, stays empty here; only a level 5 header stores and restores one.
  Constraints.push_back({std::string(name), std::u16string(expression), {}});
  return 0;
}

int32_t TBmxDataFile1::AddColumn(std::string_view name, uint8_t type, int32_t size, uint32_t options,
                                 std::string_view details, std::u16string_view expression) {
  // Checks come first, then the column's options, stored size and offset are worked out and it is
  // appended to Columns. TableLevel must be set before the first call because most limits and
  // sizes depend on it.
  const std::string detailName(name.substr(0, 40));
  if (Columns.size() >= size_t(BmxMaxColumns)) return Error(err::TooManyColumns, detailName);
  // 14 and 15 have no columns: a header that holds them drops them.
  if (type > 21 || type == 14 || type == 15) return Error(err::UnknownFieldType, detailName);
  // The limit keeps the stored size within 16 bits: 32765 characters and a two-byte length make
  // 32767, the largest value that SizeLessOne can hold when a flag byte is added. For type 18 the
  // same follows from 2 * 16382 + 2 = 32766.
  if (type == 1 && (size > 32765 || (TableLevel < 4 && size > 255))) return Error(err::UnsupportedTableFeature, detailName);
  if (type == 18 && (size > 16382 || (TableLevel < 4 && size > 255))) return Error(err::UnsupportedTableFeature, detailName);
  if ((type == 1 || type == 18) && size <= 0) return Error(err::FieldSizeIsZero, detailName);
  if (type >= 16 && TableLevel <= 2) return Error(err::UnsupportedTableFeature, detailName);
  if (type == 10) {
    const auto links = std::count_if(Columns.begin(), Columns.end(), [](const TColumnDefinition& c) {
      return c.Type == 10 && !(c.Options & coNotIndexed);
    });
    // Only links without coNotIndexed are counted, but once nine of them exist a further type 10
    // column is refused whether it is indexed or not.
    if (links >= 9) return Error(err::TooManyLinkFields, detailName);
  }
  if (!expression.empty() && !(options & coCalculated) && TableLevel < 4) return Error(err::UnsupportedTableFeature, detailName);
  if (!expression.empty() && !(options & coRangeCheck) && (type == 7 || type == 11 || type == 12 || type == 19))
    return Error(err::UnsupportedTableFeature, detailName);
  if (!IsValidColumnName(name)) return Error(err::InvalidIdentifier, detailName);
  for (const TColumnDefinition& c : Columns)
    if (SameText(c.Name, detailName)) return Error(err::DuplicateIdentifier, detailName);

  TColumnDefinition column;
  column.Flag = 1;
  column.Number = uint8_t(Columns.size() + 1);
  column.Name = detailName;
  column.Type = type;
  if (IsLinkType(type)) column.LinkedTable = F_Name(details).substr(0, 40);
  uint32_t o = options;
  // Brings the options into line with the type: what it cannot carry is removed, and a column that
  // may be undefined also gets coUndefFlag, which adds the flag byte to its size below.
  if (!CanCarryUndefFlag(type, TableLevel)) o &= ~coMayBeUndef;
  if (!MayBeUndef(type, TableLevel)) o &= ~coUndefFlag;
  if ((o & coMayBeUndef) && MayBeUndef(type, TableLevel)) o |= coUndefFlag;
  column.Options = o;

  int32_t valueBytes = GetColumnSize(type, TableLevel);
  int16_t detail = 2;
  bool tooManyValues = false;
  switch (type) {
    case 1:
      // The size includes the length prefix, which is one byte up to 255 characters and two bytes
      // above. GetMaxStringLen and RecOkay find the prefix size again from the number of bytes.
      valueBytes = size > 255 ? size + 2 : size + 1;
      detail = int16_t(std::min(size, 40));
      break;
    case 18:
      valueBytes = 2 * size + 2;
      detail = int16_t(std::min(size, 40));
      break;
    case 3: detail = int16_t(size & 15); break;
    case 8: {
      std::vector<std::string> values;
      size_t start = 0;
      for (;;) {
        const size_t comma = details.find(',', start);
        values.emplace_back(details.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      // Too many values are only noted here; the error is returned after the column has been
      // entered. Detail is held at 15, the highest count that the header readers accept.
      tooManyValues = values.size() > 15;
      detail = int16_t(std::min<size_t>(values.size(), 15));
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) column.EnumValues += u'\n';
        column.EnumValues += platform::AnsiToWide(values[i]);
      }
      break;
    }
    case 9:
      // A negative size gives a type 9 column that is not the record id column. Otherwise the size
      // is the first id to give out, and Detail 10 marks the column so that FinishColumns finds it
      // again.
      if (size < 0) {
        detail = 0;
        NextRecordId = 1;
      } else {
        detail = 10;
        NextRecordId = size;
        RecordIdColumn = column.Number;
      }
      break;
    case 10: detail = 1; break;
    case 12:
      valueBytes = 0;
      detail = 0;
      break;
    case 13: {
      // Size 0 asks for the level's default, 3 from level 4 on and 2 below. A precision up to 2
      // fits in two bytes, a higher one takes four.
      int32_t precision = size == 0 ? (TableLevel >= 4 ? 3 : 2) : size;
      valueBytes = precision <= 2 ? 2 : 4;
      detail = int16_t(precision);
      break;
    }
    default: break;
  }
  // A column of two value bytes has SizeLessOne 1, or 2 with the flag byte. Type 12 has no bytes
  // in the record and ends up with -1, so that adding one gives 0.
  column.SizeLessOne = int16_t((o & coUndefFlag) ? valueBytes : valueBytes - 1);
  column.Detail = detail;
  if (type == 7) HasMemos = true;
  if (type == 9) HasRecordId = true;
  if (type == 11 || type == 19) HasBlobs = true;
  // The column begins where the record ended so far, so this must come before RecordSize grows.
  // From here on the column counts as added, even if one of the checks below returns an error.
  ColumnOffsets.push_back(RecordSize);
  Columns.push_back(column);
  ColumnCount = int32_t(Columns.size());
  TColumnDefinition& added = Columns.back();
  if (tooManyValues) return Error(err::UnsupportedTableFeature, detailName);
  RecordSize += added.SizeLessOne + 1;
  if (RecordSize > 32767) return Error(err::TooManyColumns, detailName);
  if (!(o & coRangeCheck)) {
    if (!expression.empty()) {
      std::u16string stored(expression);
      // Levels below 5 store the expression without its leading "@", and ReadDataFileColumnTextsV4
      // drops one as well. The text is not empty here, so looking at its first character is valid.
      if (TableLevel < 5 && stored[0] == u'@') stored.erase(0, 1);
      added.Expression = stored;
    }
  } else {
    // For a range column the expression is "minimum;maximum", such as "1.5;10". It goes to Ranges
    // as two numbers, and the column's own Expression stays empty.
    const std::string text = platform::WideToAnsi(expression);
    const size_t semicolon = text.find(';');
    TBmxRangeEntry range;
    range.ColumnNo = added.Number;
    if (semicolon == std::string::npos || !ParseDouble(std::string_view(text).substr(0, semicolon), range.Minimum) ||
        !ParseDouble(std::string_view(text).substr(semicolon + 1), range.Maximum))
      return Error(err::InvalidRange, detailName);
    Ranges.push_back(range);
  }
  return 0;
}

// --- Index names --------------------------------------------------------------

std::vector<uint8_t> TBmxDataFile1::BuildIndexNamesArea() const {
  // Produces the area with its exact size for the level, so it can overwrite the old one in place.
  // Level 1 counts up to 15 names although it has slots for 5; the others go to the companion file
  // that WriteIndexNames makes.
  ByteWriter w(size_t(IndexNamesAreaSize(TableLevel)));
  const size_t slots = TableLevel == 1 ? 5 : TableLevel <= 3 ? 15 : 50;
  const size_t total = TableLevel == 1 ? 15 : slots;
  const size_t count = std::min(IndexNameList.size(), total);
  w.U16(uint16_t(count));
  for (size_t i = 0; i < slots; ++i) {
    // Most slots are unused: their bytes are zero at every level.
    if (i >= count) {
      w.Zeros(TableLevel == 1 ? 13 : TableLevel <= 4 ? 45 : 90);
      continue;
    }
    const std::string& name = IndexNameList[i];
    if (TableLevel == 1) {
      w.ShortString(ConvertToOemL(name), 12);
    } else if (TableLevel <= 4) {
      w.ShortString(name, 44);
    } else {
      const std::u16string wide = platform::AnsiToWide(name).substr(0, 44);
      w.CountedWide(wide);
      // A level 5 slot has 90 bytes: 2 for the length and 88 for up to 44 characters. The rest is
      // zeroed so that the next slot starts at its fixed place.
      w.Zeros(90 - 2 - 2 * wide.size());
    }
  }
  w.Bytes.resize(size_t(IndexNamesAreaSize(TableLevel)), 0);
  return w.Bytes;
}

std::string TBmxDataFile1::CinFileName() const {
  const std::string name = FileNameAnsi();
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  // A dot counts as the start of an extension only behind the last path separator.
  // "data.old/orders" therefore keeps its full name and gets the extension appended.
  const size_t stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? dot : name.size();
  return name.substr(0, stem) + std::string(CinExt);
}

void TBmxDataFile1::ParseIndexNames(const std::vector<uint8_t>& area) {
  IndexNameList.clear();
  // The callback copies without a check of its own because ByteReader has already compared the
  // position with the size of the area.
  ByteReader r(
      [&](int64_t pos, void* buffer, int32_t count) {
        std::memcpy(buffer, area.data() + pos, size_t(count));
        return true;
      },
      int64_t(area.size()), 134, FileNameAnsi());
  const uint16_t stored = r.U16();
  if (TableLevel == 1) {
    // Masking with 15 limits the count to the 5 slots here and the 10 in the companion file, so
    // the loop over its 130 bytes stays inside them.
    const size_t count = stored & 15;
    for (size_t i = 0; i < std::min<size_t>(count, 5); ++i) IndexNameList.push_back(ConvertToAnsiL(r.ShortString(12)));
    if (count > 5) {
      // The names beyond the fifth live in the companion file; without it
      // the first five are still usable.
      TMrvFileSystem* fs = GetFileSystem();
      const int32_t handle = fs->OpenFile(CinFileName(), fmOpenRead | fmShareExclusive);
      if (handle >= 0) {
        uint8_t bytes[130];
        const int32_t got = fs->FileRead(handle, 0, bytes, 130);
        fs->CloseFile(handle);
        // The file is used only when all ten slots of 13 bytes were read. A short one is treated
        // like a missing one, and the list then has five names while the stored count says more.
        if (got == 130) {
          for (size_t i = 0; i < count - 5; ++i) {
            const uint8_t* slot = bytes + i * 13;
            const size_t length = std::min<size_t>(slot[0], 12);
            IndexNameList.push_back(ConvertToAnsiL(std::string(reinterpret_cast<const char*>(slot + 1), length)));
          }
        }
      }
    }
    return;
  }
  const size_t slots = TableLevel <= 3 ? 15 : 50;
  const size_t count = std::min<size_t>(stored, slots);
  for (size_t i = 0; i < count; ++i) {
    if (TableLevel <= 4) {
      IndexNameList.push_back(r.ShortString(44));
    } else {
      // Goes to each slot by its number, since CountedWide leaves the reader behind the text and
      // not at the end of the 90-byte slot. A length above 44 would reach into the next slot and
      // counts as damage.
      r.Seek(2 + int64_t(i) * 90);
      const uint16_t length = r.U16();
      if (length > 44) r.Fail();
      IndexNameList.push_back(platform::WideToAnsi(r.Wide(length)));
    }
  }
}

// Reads the names again without parsing the whole header. Errors raised while parsing come back as
// negative numbers, not as exceptions.
int32_t TBmxDataFile1::ReadIndexNames() {
  std::vector<uint8_t> area(size_t(IndexNamesAreaSize(TableLevel)));
  if (ReadAt(area.data(), IndexNamesOffset(), int32_t(area.size()), false) != 0) return -err::TableCorrupt;
  try {
    ParseIndexNames(area);
  } catch (const EBmxEngine& e) {
    return -e.GetErrorCode();
  }
  return 0;
}

int32_t TBmxDataFile1::WriteIndexNames() {
  // The area keeps its size whatever the number of names, so it can be rewritten without moving
  // anything behind it in the header.
  const std::vector<uint8_t> area = BuildIndexNamesArea();
  if (WriteAt(area.data(), IndexNamesOffset(), int32_t(area.size()), false) != 0) return -err::WriteError;
  if (TableLevel == 1 && IndexNameList.size() > 5) {
    ByteWriter w;
    // The companion file has ten slots in any case, the unused ones empty; ParseIndexNames insists
    // on that full length.
    for (size_t i = 5; i < 15; ++i)
      w.ShortString(i < IndexNameList.size() ? ConvertToOemL(IndexNameList[i]) : std::string(), 12);
    TMrvFileSystem* fs = GetFileSystem();
    const std::string cin = CinFileName();
    if (fs->FileExists(cin)) fs->DeleteFile(cin);
    const int32_t handle = fs->CreateFile(cin);
    if (handle < 0) return -err::WriteError;
    const int32_t written = fs->FileWrite(handle, 0, w.Bytes.data(), int32_t(w.Size()));
    fs->CloseFile(handle);
    if (written != int32_t(w.Size())) return -err::WriteError;
  }
  return 0;
}

void TBmxDataFile1::DeleteIndexName(int32_t number) {
  // Changes the list in memory only; WriteIndexNames has to follow for the file to change. Numbers
  // count from 1, and one outside the list is ignored.
  if (number >= 1 && number <= int32_t(IndexNameList.size())) IndexNameList.erase(IndexNameList.begin() + (number - 1));
}

// --- Creating ------------------------------------------------------------------

int32_t TBmxDataFile1::NewFile(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys) {
  // Writes a new empty table from the columns, ranges and index names collected so far. The result
  // is 0 or a negative error number; exceptions from the header writers are caught here. The file
  // must not exist yet, which also means that the cleanup below deletes only a file made by this
  // call.
  if (TableLevel < 1 || TableLevel > 5) return -err::UnsupportedTableFeature;
  if (EncryptionType < temNone || EncryptionType > temRijndael) return -err::UnsupportedTableFeature;
  if (TableLevel < 4 && EncryptionType > temClassic) return -err::UnsupportedTableFeature;
  TMrvFileSystem* fs = GetFileSystem();
  if (fs->FileExists(FileNameAnsi())) return -err::TableFileAlreadyExists;
  try {
    ClientStorage->SetPageSize(4096);
    ClientStorage->NewStorage();
    Window = ClientStorage->CreatePage();
  } catch (const platform::Exception&) {
    Window.reset();
    HeaderWindow.reset();
    ClientStorage->Close();
    return -err::WriteError;
  }
  try {
    if (TableLevel < 5) {
      WriteHeaderV4(candidateKeys, foreignKeys);
    } else {
      WriteHeaderV5(candidateKeys, foreignKeys);
    }
    RecordCount = 0;
    ClientStorage->Flush();
  } catch (const platform::Exception& e) {
    // An engine error keeps its own number, other exceptions are reported as 3. The number is
    // taken before the cleanup, which may raise exceptions of its own.
    const EBmxEngine* engine = dynamic_cast<const EBmxEngine*>(&e);
    const int16_t number = engine ? engine->GetErrorCode() : 3;
    Window.reset();
    HeaderWindow.reset();
    try {
      // The changed pages are dropped before closing, so that closing does not write half a header
      // into a file about to be deleted.
      ClientStorage->Undo();
    } catch (const platform::Exception&) {
    }
    ClientStorage->Close();
    fs->DeleteFile(FileNameAnsi());
    Encryption.reset();
    return -number;
  }
  return 0;
}

namespace {

// The marker of the encryption method as the header stores it (scrambled,
// at most 10 characters); a password that cannot serve the method fails.
std::string DataFileMarkerV4(TBmxEncryptionMethod method, int16_t level, const std::string& password,
                             const std::string& file) {
  std::string marker;
  switch (method) {
    case temNone: break;
    case temProtection: marker = level < 4 ? Upper(password) : password; break;
    case temClassic:
      // Level 4 has no marker for the classic method and stores that of the fast cipher;
      // SetEncryption then takes the code from the whole password. Below level 4 the marker is the
      // upper-case part before the last semicolon, and the number behind it is not stored.
      if (level == 4) {
        marker = "_en:bx_";
      } else {
        const size_t semicolon = password.rfind(';');
        if (semicolon == std::string::npos) BmxEngineError(err::InvalidPassword, file);
        marker = Upper(password.substr(0, semicolon));
      }
      break;
    case temFastEncrypt: marker = "_en:bx_"; break;
    case temBlowfish: marker = "_en:bf_"; break;
    case temRijndael: marker = "_en:rj_"; break;
    default: BmxEngineError(err::InvalidPassword, file);
  }
  // The field in the header holds 10 characters, and SetEncryption compares the same number of
  // characters of the password.
  return marker.substr(0, 10);
}

// Names and texts of a level 1 header are in the OEM character set.
std::string DataFileHeaderText(int16_t level, std::string text) { return level == 1 ? ConvertToOemL(text) : text; }

void WriteDataFileColumnsV4(ByteWriter& w, const std::vector<TColumnDefinition>& columns, int16_t level) {
  // Levels 1 to 3 use fixed entries of 46, 46 and 54 bytes, level 4 one of varying length.
  // ReadDataFileColumnV4 takes them in the same order.
  for (const TColumnDefinition& c : columns) {
    const bool link = IsLinkType(c.Type);
    const int16_t sizeLessOne = c.Type == 12 ? 0 : c.SizeLessOne;
    const int16_t detail = c.Type == 13 ? 5 : c.Type == 3 ? int16_t((c.Detail & 15) + 0xF0) : c.Detail;
    if (level <= 2) {
      w.U8(c.Flag);
      w.U8(c.Number);
      if (link) {
        // A link name takes 36 bytes and its four link fields take 5, together the 41 bytes of an
        // ordinary name slot. That keeps size, detail and type at the same place for both forms.
        w.ShortString(DataFileHeaderText(level, c.Name + "(" + c.LinkedTable + ")"), 35);
        w.U8(uint8_t(c.LinkData1));
        w.U8(uint8_t(c.LinkData2));
        w.U8(c.LinkData3);
        w.U16(c.LinkData4);
      } else {
        w.ShortString(DataFileHeaderText(level, c.Name), 40);
      }
      w.U8(uint8_t(sizeLessOne));
      w.U8(uint8_t(detail));
      // Type and compressed options share a byte, four bits each. This is enough because AddColumn
      // refuses types from 16 upward at levels 1 and 2.
      w.U8(uint8_t((c.Type & 15) | (CompressOptions(c.Options) << 4)));
    } else if (level == 3) {
      w.U8(c.Flag);
      w.U8(c.Number);
      w.ShortString(link ? c.Name + "(" + c.LinkedTable + ")" : c.Name, 40);
      w.U16(uint16_t(sizeLessOne));
      w.U16(uint16_t(detail));
      w.U8(c.Type);
      w.U8(CompressOptions(c.Options));
      w.Zeros(5);
    } else {
      w.Counted8(c.Name);
      w.U16(uint16_t(c.SizeLessOne));
      w.U8(c.Type);
      // The mark tells the reader that the full 32 option bits are stored; without it the reader
      // expands them from the compressed form.
      w.U32(c.Options | coLevel4Options);
      if (link) w.Counted8(c.LinkedTable);
      if (c.Type == 3 || c.Type == 8 || c.Type == 13) w.U16(uint16_t(c.Detail));
    }
  }
}

// The values of the enumeration columns, then the expressions of the
// calculated ones.
void WriteDataFileColumnTextsV4(ByteWriter& w, const std::vector<TColumnDefinition>& columns, int16_t level) {
  for (const TColumnDefinition& c : columns) {
    if (c.Type != 8) continue;
    std::vector<std::string> values;
    size_t start = 0;
    // Works on the narrow form of the line-separated list and cuts it at line feeds, the reverse
    // of how AddColumn joined it.
    const std::string all = platform::WideToAnsi(c.EnumValues);
    for (;;) {
      const size_t lf = all.find('\n', start);
      values.push_back(all.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    // Writes exactly Detail entries of 21 bytes, with empty ones if values are lacking, because
    // the reader takes Detail as the number of entries to read.
    for (int32_t i = 0; i < c.Detail; ++i)
      w.ShortString(DataFileHeaderText(level, size_t(i) < values.size() ? values[size_t(i)] : std::string()), 20);
  }
  if (level < 4) {
    // Below level 4 the expressions carry no column number; the reader assigns them by going
    // through the calculated columns in the same order.
    for (const TColumnDefinition& c : columns)
      if (c.Options & coCalculated) w.ShortString(DataFileHeaderText(level, platform::WideToAnsi(c.Expression)), 255);
  } else {
    const auto count = std::count_if(columns.begin(), columns.end(),
                                     [](const TColumnDefinition& c) { return !c.Expression.empty(); });
    // Level 4 stores a count and then a column number with each expression, so columns that are
    // not calculated can have one too.
    w.U16(uint16_t(count));
    for (const TColumnDefinition& c : columns) {
      if (c.Expression.empty()) continue;
      w.U16(c.Number);
      w.CountedWide(c.Expression);
    }
  }
}

// Level 4: the candidate keys, the constraints and the foreign keys.
void WriteDataFileKeysV4(ByteWriter& w, const TMrvObjectList* candidateKeys,
                         const std::vector<TBmxConstraintEntry>& constraints, const TBmxNamedDefs* foreignKeys) {
  const int32_t keys = candidateKeys ? candidateKeys->GetCount() : 0;
  w.U16(uint16_t(keys));
  for (int32_t i = 0; i < keys; ++i) {
    // The cast is unchecked, so the list must contain candidate keys only.
    const auto* key = static_cast<const TBmxCandidateKeyDef*>(candidateKeys->GetItem(i));
    w.U8(key->GetPrimary() ? 1 : 0);
    w.Counted8(key->GetName());
    w.Counted8(key->GetColumnNamesBmx());
  }
  w.U16(uint16_t(constraints.size()));
  for (const TBmxConstraintEntry& c : constraints) {
    w.Counted8(c.Name);
    w.CountedWide(c.Expression);
  }
  const int32_t foreign = foreignKeys ? foreignKeys->GetCount() : 0;
  w.U16(uint16_t(foreign));
  for (int32_t i = 0; i < foreign; ++i) {
    const auto* key = static_cast<const TBmxForeignKeyDef*>(foreignKeys->GetNamedDef(i));
    w.Counted8(key->GetName());
    w.Counted8(key->GetParentTableName());
    w.CountedWide(platform::AnsiToWide(key->GetParentColumnNamesBmx()));
    w.CountedWide(platform::AnsiToWide(key->GetColumnNamesBmx()));
    // Three action bytes are stored, with the update action twice. The reader skips the first and
    // takes the second and third.
    w.U8(key->GetUpdateAction());
    w.U8(key->GetUpdateAction());
    w.U8(key->GetDeleteAction());
  }
}

}  // namespace

// Writes the header of levels 1 to 4 into one buffer and stores it in a single write at position
// 0. The header is plain except for the level 4 check string, so the table can be described before
// the key is verified.
void TBmxDataFile1::WriteHeaderV4(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys) {
  const int16_t level = TableLevel;
  const std::string file = FileNameAnsi();
  // The marker first: a password that cannot serve the method fails before
  // anything is written.
  const std::string password = platform::WideToAnsi(Password);
  const std::string marker = DataFileMarkerV4(EncryptionType, level, password, file);
  const TBmxEncryptionMethod chosen = EncryptionType;
  if (!SetEncryption(marker)) BmxEngineError(err::InvalidPassword, file);
  // SetEncryption derives the method from the marker and may have set the fast cipher where the
  // classic method was chosen, so the chosen one is put back.
  EncryptionType = chosen;
  if (level < 4) Capacity = BmxDefaultCapacity;

  ByteWriter w;
  if (level == 1) {
    // Level 1 has neither magic nor level number: it begins with the record count, and ReadHeader
    // recognises it by the absence of the magic.
    w.U32(0);
    w.U16(uint16_t(RecordSize));
    w.U16(uint16_t(Columns.size()));
  } else {
    w.U32(BmxDataFileMagic);
    w.U16(uint16_t(level));
    if (level >= 3) w.ShortString(level == 3 || level == 4 ? LanguageDriver : std::string(), 3);
    w.U32(0);
    w.U16(uint16_t(RecordSize));
    w.U16(uint16_t(Columns.size()));
    if (level == 4) w.U32(uint32_t(Capacity));
  }
  const std::vector<uint8_t> area = BuildIndexNamesArea();
  w.Raw(area.data(), area.size());

  WriteDataFileColumnsV4(w, Columns, level);
  w.ShortString(ScrambledCopy(marker), 10);
  if (level == 4) {
    std::u16string check = RandomCheckString();
    // Two of the forty characters are replaced by record size and column count before the string
    // is enciphered. Deciphering with another key would give different numbers there, and that is
    // how ReadHeaderV4 notices it.
    check[kV4CheckRecordSizePos] = char16_t(RecordSize);
    check[kV4CheckColumnCountPos] = char16_t(Columns.size());
    ByteWriter chars;
    for (char16_t ch : check) chars.U16(uint16_t(ch));
    if (Encryption) Encryption->EncryptBlock(chars.Bytes.data(), int32_t(chars.Size()));
    w.U16(kCheckLength);
    w.Raw(chars.Bytes.data(), chars.Size());
  }
  WriteDataFileColumnTextsV4(w, Columns, level);
  // The ranges are stored without column numbers. This works because AddColumn collects them in
  // column order and the reader takes one pair for each column with coRangeCheck.
  for (const TBmxRangeEntry& r : Ranges) {
    if (level == 1) {
      w.Real48(r.Minimum);
      w.Real48(r.Maximum);
    } else {
      w.F64(r.Minimum);
      w.F64(r.Maximum);
    }
  }
  if (level == 4) WriteDataFileKeysV4(w, candidateKeys, Constraints, foreignKeys);
  NextRecordIdOffset = -1;
  // The vector and the next id exist only in tables with a type 9 column. The offset is noted so
  // that WriteNextRecordId can update the number in place later.
  if (HasRecordId) {
    w.Raw(IdIndexVector, BmxIdIndexVectorSize);
    NextRecordIdOffset = int64_t(w.Size());
    w.U32(uint32_t(NextRecordId));
  }
  // The first record follows the header directly, so this must be taken after the last field has
  // been appended.
  DataStart = int64_t(w.Size());
  if (WriteAt(w.Bytes.data(), 0, int32_t(w.Size()), false) != 0) BmxEngineError(err::WriteError, "Internal file creation error");
  // The area written above covers the first five names; this call adds the companion file for the
  // others.
  if (level == 1 && IndexNameList.size() > 5 && WriteIndexNames() != 0)
    BmxEngineError(err::WriteError, "Internal file creation error");
}

std::u16string TBmxDataFile1::RangeText(int32_t columnNo) const {
  for (const TBmxRangeEntry& r : Ranges) {
    if (r.ColumnNo != columnNo) continue;
    char buffer[80];
    // to_chars gives the shortest text that reads back to the same number, so a range survives
    // being stored as text: 1.5 and 10 become "1.5;10". The result is empty for a column without a
    // range.
    auto end = std::to_chars(buffer, buffer + 40, r.Minimum).ptr;
    *end++ = ';';
    end = std::to_chars(end, buffer + sizeof(buffer), r.Maximum).ptr;
    return platform::AnsiToWide(std::string_view(buffer, size_t(end - buffer)));
  }
  return {};
}

void TBmxDataFile1::WriteHeaderV5(const TMrvObjectList* candidateKeys, const TBmxNamedDefs* foreignKeys) {
  const std::string file = FileNameAnsi();
  // The stored protection text holds 40 characters: a longer password could
  // never be matched again, and the table would be lost to its owner.
  if (EncryptionType == temProtection && Password.size() > size_t(kProtectionChars)) BmxEngineError(err::InvalidPassword, file);
  // Must run before the block is built: it sets ProtectionText, which goes into the block, and the
  // cipher applied to the block at the end.
  if (!InitializeEncryption()) BmxEngineError(err::InvalidPassword, file);

  // The content fills whole blocks: two of them unless its fields are many.
  ByteWriter content(2 * 8192);
  std::u16string check = RandomCheckString();
  for (int i = 0; i < 3; ++i) check[size_t(kV5CheckPos[i])] = kV5CheckChar[i];
  content.CountedWide(check);
  // The text is stored for protected tables only; with the ciphers the field stays empty and the
  // check string shows whether the key fits.
  std::string protection = EncryptionType == temProtection ? ProtectionText : std::string();
  ScrambleString(protection);
  const std::u16string wideProtection = platform::AnsiToWide(protection).substr(0, kProtectionChars);
  content.CountedWide(wideProtection);
  // Pads the field to 40 characters, so it has the same size for every password.
  content.Zeros(2 * (kProtectionChars - wideProtection.size()));
  content.CountedWide(platform::AnsiToWide(LanguageDriver));
  content.U32(uint32_t(Capacity));
  content.U32(0);
  content.U16(uint16_t(RecordSize));
  content.U16(0);
  const std::u16string idIndex = CalcIdIndexDefinition();
  content.CountedWide(idIndex);
  // An additional byte follows only when the definition is not empty; the reader skips it under
  // the same condition.
  if (!idIndex.empty()) content.U8(0);
  content.U16(uint16_t(Columns.size()));
  for (const TColumnDefinition& c : Columns) {
    content.U8(c.Type);
    content.CountedWide(platform::AnsiToWide(c.Name));
    content.U32(c.Options);
    // The full size is stored here, not the size less one, so type 12 with its -1 is written as 0
    // and the reader takes one off again.
    content.U16(uint16_t(c.SizeLessOne + 1));
    // This level has no separate list of ranges, so the expression field of a range column holds
    // the pair of numbers as text.
    content.CountedWide((c.Options & coRangeCheck) ? RangeText(c.Number) : c.Expression);
    switch (c.Type) {
      case 1:
      case 18:
        content.CountedWide(platform::AnsiToWide(c.TextAttribute));
        content.U16(uint16_t(GetMaxStringLen(c)));
        break;
      case 3:
      case 13: content.U8(uint8_t(c.Detail)); break;
      case 7:
      case 19: content.CountedWide(platform::AnsiToWide(c.TextAttribute)); break;
      case 8: content.CountedWide(c.EnumValues); break;
      case 10:
      case 12: content.CountedWide(platform::AnsiToWide(c.LinkedTable)); break;
      default: break;
    }
  }
  const int32_t keys = candidateKeys ? candidateKeys->GetCount() : 0;
  content.U16(uint16_t(keys));
  for (int32_t i = 0; i < keys; ++i) {
    const auto* key = static_cast<const TBmxCandidateKeyDef*>(candidateKeys->GetItem(i));
    content.U8(key->GetPrimary() ? 1 : 0);
    content.CountedWide(platform::AnsiToWide(key->GetName()));
    // The wide list has no "$" before the names; for the foreign keys below, the constructor used
    // by the reader puts it back.
    content.CountedWide(key->GetColumnNamesStr());
  }
  content.U16(uint16_t(Constraints.size()));
  for (const TBmxConstraintEntry& c : Constraints) {
    content.CountedWide(platform::AnsiToWide(c.Name));
    content.CountedWide(c.Expression);
    content.CountedWide(c.Text);
  }
  const int32_t foreign = foreignKeys ? foreignKeys->GetCount() : 0;
  content.U16(uint16_t(foreign));
  for (int32_t i = 0; i < foreign; ++i) {
    const auto* key = static_cast<const TBmxForeignKeyDef*>(foreignKeys->GetNamedDef(i));
    content.CountedWide(platform::AnsiToWide(key->GetName()));
    content.CountedWide(key->GetColumnNamesStr());
    content.CountedWide(platform::AnsiToWide(key->GetParentTableName()));
    content.CountedWide(key->GetParentColumnNamesStr());
    content.U8(key->GetUpdateAction());
    content.U8(key->GetDeleteAction());
  }
  const int64_t s = int64_t(content.Size());
  // Rounds so that the whole header ends at a multiple of 8192 with more than 8192 bytes to spare.
  // For 1000 content bytes (4529 + 1000 + 16384) / 8192 is 2, so the block has 16384 - 4529 =
  // 11855 bytes; from 3663 content bytes on it is 3.
  const int64_t length = ((kV5BlockOffset + s + 16384) / 8192) * 8192 - kV5BlockOffset;
  content.Zeros(size_t(length - s));
  // The zero padding is enciphered along with the fields as one chained block, so the reader has
  // to decipher the full stored length.
  if (Encryption) Encryption->EncryptBlock(content.Bytes.data(), int32_t(content.Size()));

  ByteWriter w(size_t(kV5BlockOffset) + content.Size());
  w.U32(BmxDataFileMagic);
  w.U16(5);
  w.U8(uint8_t(EncryptionType));
  w.U32(0);
  w.U32(0);
  // The running size is 15 at this point. Fields up to the block length stay plain, so the
  // counters can be updated later without enciphering the block again.
  NextRecordIdOffset = int64_t(w.Size());
  w.U32(uint32_t(NextRecordId));
  w.U32(0);
  const std::vector<uint8_t> area = BuildIndexNamesArea();
  w.Raw(area.data(), area.size());
  w.U32(uint32_t(length));
  w.Raw(content.Bytes.data(), content.Size());
  // The first record begins where the padded block ends.
  DataStart = int64_t(w.Size());
  if (WriteAt(w.Bytes.data(), 0, int32_t(w.Size()), false) != 0) BmxEngineError(err::WriteError, "Internal file creation error");
}

// --- Opening ---------------------------------------------------------------------

void TBmxDataFile1::Open(bool readOnly, bool exclusive, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys) {
  const std::string file = FileNameAnsi();
  // Leftovers of an earlier table are cleared first, since the header readers append to several
  // lists. Errors leave this method as engine errors, with the windows released.
  Forget();
  try {
    ClientStorage->Open(readOnly, exclusive);
    Window = ClientStorage->CreatePage();
  } catch (const EBmxPMStorageAccessDenied&) {
    Window.reset();
    HeaderWindow.reset();
    BmxEngineError(err::NoWriteAccess, file);
  } catch (const EBmxPMStorageNotFound&) {
    Window.reset();
    HeaderWindow.reset();
    BmxEngineError(err::FileNotFound, file);
  } catch (const platform::Exception&) {
    Window.reset();
    HeaderWindow.reset();
    ClientStorage->Close();
    BmxEngineError(err::CannotOpenFile, file);
  }
  try {
    ReadHeader(readOnly, exclusive, candidateKeys, foreignKeys);
  } catch (const EBmxEngine&) {
    Encryption.reset();
    Window.reset();
    HeaderWindow.reset();
    ClientStorage->Close();
    Forget();
    throw;
  } catch (const platform::Exception&) {
    // A page-manager failure while reading a damaged header is a damaged
    // table to the caller, not a failure of the cache.
    Encryption.reset();
    Window.reset();
    HeaderWindow.reset();
    ClientStorage->Close();
    Forget();
    BmxEngineError(err::TableCorrupt, file);
  }
}

void TBmxDataFile1::ReadHeader(bool readOnly, bool exclusive, TMrvObjectList* candidateKeys,
                               TBmxNamedDefs* foreignKeys) {
  DataStart = 0;
  uint8_t head[6] = {};
  const int64_t size = HeaderFileSize();
  // Eight bytes are the fixed fields of level 1: record count 4, record size 2 and column count 2.
  // No shorter file can be a table.
  if (size < 8 || ReadAt(head, 0, 6, false) != 0) BmxEngineError(err::TableCorrupt, FileNameAnsi());
  if (uint32_t(LoadI32(head)) == BmxDataFileMagic) {
    const uint16_t level = LoadU16(head + 4);
    // With the magic present the level must be 2 to 5. Level 1 is written without it, so a 1 here
    // is damage.
    if (level < 2 || level > 5) BmxEngineError(err::TableCorrupt, FileNameAnsi());
    TableLevel = int16_t(level);
  } else {
    TableLevel = 1;
  }
  // Changing the file during opening takes a writable storage and either exclusive use or repair
  // mode.
  const bool mayRepair = !readOnly && !ClientStorage->GetReadOnly() && (exclusive || RepairMode);
  if (TableLevel == 5) {
    ReadHeaderV5(mayRepair, candidateKeys, foreignKeys);
  } else {
    ReadHeaderV4(mayRepair, candidateKeys, foreignKeys);
  }
}

int64_t TBmxDataFile1::GetStoredSize() const {
  // Gives -1 when there is no storage or file system to ask, and HeaderFileSize then falls back to
  // the size the storage reports.
  const TBmxStorage* storage = ClientStorage ? ClientStorage->GetStorage() : nullptr;
  if (!storage || !storage->FileSystem) return -1;
  return storage->FileSystem->GetFileSize(storage->FileHandle);
}

int64_t TBmxDataFile1::HeaderFileSize() const {
  // The file's own size, not that of the cache's pages: the end of a
  // file cut inside a page would read as zeros.
  const int64_t stored = GetStoredSize();
  return stored >= 0 ? stored : int64_t(ClientStorage->GetSize());
}

void TBmxDataFile1::CheckRecordCount(bool mayRepair, bool opening) {
  const int64_t size = HeaderFileSize();
  // A header that ends past the file's end was read in part as zeros: no
  // repair can tell what it held.
  if (opening && DataStart > size) BmxEngineError(err::TableCorrupt, FileNameAnsi());
  // The number of complete records the file has room for: with a header of 16384 bytes and records
  // of 100, a file of 16650 bytes holds (16650 - 16384) / 100 = 2. A partly written last record
  // does not count.
  const int64_t whole = size > DataStart && RecordSize > 0 ? (size - DataStart) / RecordSize : 0;
  // A count below the room is fine, since appended records may lie behind it before their count is
  // written; only a count above it, or a negative one, is a problem.
  if (RecordCount >= 0 && RecordCount <= whole) {
    Damaged = false;
    return;
  }
  // Records the count promises and the file lacks are lost: the table is
  // damaged, and only a repair accepts it with the records it still holds.
  if (opening && !RepairMode) BmxEngineError(err::TableCorrupt, FileNameAnsi());
  Damaged = !RepairMode;
  // Staying below the largest 32-bit number leaves room for the number of the next record.
  RecordCount = int32_t(std::min<int64_t>(whole, std::numeric_limits<int32_t>::max() - 1));
  // Only an owner that may write and holds the file alone (or repairs it)
  // puts the smaller count back: a reader must leave the file as it found it.
  if (mayRepair) {
    uint8_t bytes[4];
    StoreI32(bytes, RecordCount);
    WriteAt(bytes, RecordCountOffset(), 4, false);
  }
}

void TBmxDataFile1::FinishColumns(int32_t storedRecordSize) {
  // Works out offsets, record size and the column flags from the parsed definitions, after the
  // columns that are dropped have gone. Numbers are assigned again from 1, so the numbers in the
  // file do not matter.
  const std::string file = FileNameAnsi();
  if (Columns.empty()) BmxEngineError(err::TableCorrupt, file);
  ColumnOffsets.clear();
  int32_t offset = 0;
  RecordIdColumn = 0;
  HasRecordId = HasMemos = HasBlobs = false;
  for (size_t i = 0; i < Columns.size(); ++i) {
    TColumnDefinition& c = Columns[i];
    c.Number = uint8_t(i + 1);
    const int32_t image = c.SizeLessOne + 1;
    // Every image must hold the value its type's codec reads, or a record
    // buffer of the stored size would be read beyond its end.
    int32_t least = GetColumnSize(c.Type, TableLevel);
    // The least sizes are lower than GetColumnSize for text, which may be short: a length byte and
    // one character, or for wide text two bytes of each. Type 13 may have the two-byte form.
    if (c.Type == 1) least = 2;
    if (c.Type == 18) least = 4;
    if (c.Type == 12) least = 0;
    if (c.Type == 13) least = 2;
    // A defined-flag byte ends the image after the value (text images hold
    // it within their length).
    if ((c.Options & coUndefFlag) && c.Type != 1 && c.Type != 18) ++least;
    if (image < least || image < 0) BmxEngineError(err::TableCorrupt, file);
    ColumnOffsets.push_back(offset);
    offset += image;
    if (c.Type == 7) HasMemos = true;
    if (c.Type == 9) {
      HasRecordId = true;
      // The first type 9 column with Detail 10 provides the record id; another one still sets
      // HasRecordId but is an ordinary column.
      if (RecordIdColumn == 0 && c.Detail == 10) RecordIdColumn = int32_t(i + 1);
    }
    if (c.Type == 11 || c.Type == 19) HasBlobs = true;
  }
  // The stored size may exceed the sum of the columns but not fall below it, or the last columns
  // would be read outside the record buffer. The stored size is the one used, as it sets the
  // distance between records.
  if (offset > storedRecordSize) BmxEngineError(err::TableCorrupt, file);
  RecordSize = storedRecordSize;
  ColumnCount = int32_t(Columns.size());

  // Duplicate names (possible in old files) get a numbered suffix.
  for (size_t i = 1; i < Columns.size(); ++i) {
    bool duplicate = false;
    for (size_t j = 0; j < i && !duplicate; ++j) duplicate = SameText(Columns[j].Name, Columns[i].Name);
    if (!duplicate) continue;
    // The second "Name" becomes "Name_2", or "Name_3" if that exists. The base is cut so that the
    // result stays within 40 characters: with "_2" its first 38 are kept. The comparison covers
    // later columns too, so a new name does not collide with one further on.
    for (int32_t k = 2;; ++k) {
      const std::string suffix = "_" + std::to_string(k);
      const std::string candidate = Columns[i].Name.substr(0, 40 - std::min<size_t>(40, suffix.size())) + suffix;
      bool used = false;
      for (size_t j = 0; j < Columns.size() && !used; ++j) used = j != i && SameText(Columns[j].Name, candidate);
      if (!used) {
        Columns[i].Name = candidate;
        break;
      }
    }
  }
}

namespace {

// Texts of a level 1 header are in the OEM character set.
std::string DataFileAnsiText(int16_t level, std::string text) { return level == 1 ? ConvertToAnsiL(text) : text; }

// Names of levels 1 and 2: the leading run of name characters.
std::string DataFileCleanName(std::string_view text) {
  // Cuts at the first character that is neither a letter in the sense of Letter nor a dot, then
  // drops underscores from the end; the result may be empty, for which the caller sets a name.
  size_t n = 0;
  while (n < text.size() && (Letter(text[n]) || text[n] == '.')) ++n;
  std::string name(text.substr(0, n));
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// "Name(Table)" of a link column of levels 1 to 3.
void DataFileSplitLink(const std::string& text, std::string& name, std::string& linked) {
  // "Customer(Clients)" gives "Customer" and "Clients". Without an opening parenthesis the whole
  // text is the name and the link is empty; a missing closing one takes the rest of the text.
  const size_t open = text.find('(');
  const size_t close = text.find(')', open == std::string::npos ? 0 : open);
  name = text.substr(0, open);
  linked = open == std::string::npos ? std::string()
                                     : text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// A column definition as the header of the level stores it, its options
// expanded; the checks and defaults of its type come after.
TColumnDefinition ReadDataFileColumnV4(ByteReader& r, int16_t level) {
  TColumnDefinition c;
  bool optionsExpanded = false;
  uint8_t compressed = 0;
  if (level <= 3) {
    c.Flag = r.U8();
    c.Number = r.U8();
    // The start of the name slot is kept because the type is known only after the slot has been
    // passed, and a link column has to be read again in its other form.
    const int64_t nameAt = r.Pos;
    std::string text = r.ShortString(40);
    if (level <= 2) {
      r.Seek(nameAt + 41);
      c.SizeLessOne = int16_t(r.U8());
      c.Detail = int16_t(r.U8());
      const uint8_t typeByte = r.U8();
      c.Type = typeByte & 15;
      compressed = typeByte >> 4;
      // The second reading takes 36 bytes of name and 5 bytes of link fields. Moving to nameAt +
      // 44 afterwards, which is 41 + 3, ends at the same place as for an ordinary column.
      if (IsLinkType(c.Type)) {
        r.Seek(nameAt);
        text = r.ShortString(35);
        c.LinkData1 = r.U8();
        c.LinkData2 = r.U8();
        c.LinkData3 = r.U8();
        c.LinkData4 = r.U16();
        r.Seek(nameAt + 44);
      }
      text = DataFileAnsiText(level, text);
    } else {
      c.SizeLessOne = int16_t(r.U16());
      c.Detail = int16_t(r.U16());
      c.Type = r.U8();
      compressed = r.U8();
      r.Skip(5);
    }
    if (IsLinkType(c.Type)) {
      DataFileSplitLink(text, c.Name, c.LinkedTable);
    } else {
      c.Name = text;
    }
    if (level <= 2) c.Name = DataFileCleanName(c.Name);
    optionsExpanded = true;
  } else {
    c.Flag = 1;
    c.Name = r.Counted8().substr(0, 40);
    c.SizeLessOne = int16_t(r.U16());
    c.Type = r.U8();
    c.Options = r.U32();
    if (IsLinkType(c.Type)) c.LinkedTable = r.Counted8().substr(0, 40);
    if (c.Type == 3 || c.Type == 8 || c.Type == 13) c.Detail = int16_t(r.U16());
    // Level 4 headers without the mark hold compressed options in the same 32-bit field, and these
    // need the expansion that the older levels use.
    if (!(c.Options & coLevel4Options)) {
      compressed = uint8_t(c.Options);
      optionsExpanded = true;
    }
  }
  // Refused before the options are expanded, since the type rules know the numbers 0 to 21.
  if (c.Type > 21) r.Fail();
  if (optionsExpanded) c.Options = ExpandOptions(compressed, c.Type, level);
  return c;
}

// The values of the enumeration columns, then the expressions of the
// calculated ones.
void ReadDataFileColumnTextsV4(ByteReader& r, std::vector<TColumnDefinition>& columns, int16_t level,
                               const std::string& file) {
  for (TColumnDefinition& c : columns) {
    if (c.Type != 8) continue;
    // Reads as many entries as Detail says, each 21 bytes long; the caller has limited Detail to 0
    // to 15 by now.
    for (int32_t i = 0; i < c.Detail; ++i) {
      if (i > 0) c.EnumValues += u'\n';
      c.EnumValues += platform::AnsiToWide(DataFileAnsiText(level, r.ShortString(20)));
    }
  }
  if (level < 4) {
    for (TColumnDefinition& c : columns)
      if (c.Options & coCalculated) c.Expression = platform::AnsiToWide(DataFileAnsiText(level, r.ShortString(255)));
  } else {
    const uint16_t count = r.U16();
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t number = r.U16();
      std::u16string expression = r.CountedWide();
      // The number is checked before it is used as an index, and it refers to the columns that
      // were kept.
      if (number < 1 || number > columns.size()) BmxEngineError(err::TableCorrupt, file);
      if (!expression.empty() && expression[0] == u'@') expression.erase(0, 1);
      columns[number - 1u].Expression = std::move(expression);
    }
  }
}

// Level 4: the candidate keys, the constraints and the foreign keys.
void ReadDataFileKeysV4(ByteReader& r, TMrvObjectList* candidateKeys, std::vector<TBmxConstraintEntry>& constraints,
                        TBmxNamedDefs* foreignKeys, const std::string& file) {
  // Either list may be null when the caller does not want the keys. The fields are read all the
  // same, because what follows in the header can be found only by going through them.
  if (candidateKeys) candidateKeys->Clear();
  const uint16_t keys = r.U16();
  for (uint16_t i = 0; i < keys; ++i) {
    const bool primary = r.U8() != 0;
    const std::string name = r.Counted8();
    const std::string columns = r.Counted8();
    if (candidateKeys) candidateKeys->Add(new TBmxCandidateKeyDef(name, std::string_view(columns), primary));
  }
  const uint16_t constraintCount = r.U16();
  for (uint16_t i = 0; i < constraintCount; ++i) {
    TBmxConstraintEntry entry;
    entry.Name = r.Counted8();
    entry.Expression = r.CountedWide();
    constraints.push_back(std::move(entry));
  }
  const uint16_t foreign = r.U16();
  for (uint16_t i = 0; i < foreign; ++i) {
    const std::string name = r.Counted8();
    const std::string parent = r.Counted8();
    const std::string parentColumns = platform::WideToAnsi(r.CountedWide());
    const std::string columns = platform::WideToAnsi(r.CountedWide());
    // The first action byte is passed over; the writer stores the update action in it and again in
    // the next one.
    r.U8();
    const uint8_t update = r.U8();
    const uint8_t remove = r.U8();
    // The bytes are compared with the last enumeration value before the cast, so a damaged header
    // cannot produce an action that no code handles.
    if (update > traCascade || remove > traCascade) BmxEngineError(err::TableCorrupt, file);
    if (foreignKeys) {
      auto key = std::make_unique<TBmxForeignKeyDef>(name, std::string_view(), parent, std::string_view(),
                                                     TBmxReferentialAction(update), TBmxReferentialAction(remove));
      // The names are set as comma text through the narrow setters, which take the stored "$" as
      // part of the name and do not add another.
      key->SetColumnNamesBmx(columns);
      key->SetParentColumnNamesBmx(parentColumns);
      foreignKeys->Add(std::move(key));
    }
  }
}

}  // namespace

// Reads a header of levels 1 to 4 front to back, each step starting where the one before ended.
// The key is checked last: that needs the record size, the column offsets and DataStart, and these
// header fields are stored plain.
void TBmxDataFile1::ReadHeaderV4(bool mayRepair, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys) {
  const std::string file = FileNameAnsi();
  const int16_t level = TableLevel;
  ByteReader r([this](int64_t pos, void* buffer, int32_t count) { return ReadAt(buffer, pos, count, false) == 0; },
               HeaderFileSize(), 134, file);
  uint16_t recordSize;
  uint16_t columnCount;
  Capacity = BmxDefaultCapacity;
  LanguageDriver.clear();
  if (level == 1) {
    RecordCount = int32_t(r.U32());
  } else {
    r.Skip(6);
    if (level >= 3) LanguageDriver = r.ShortString(3);
    RecordCount = int32_t(r.U32());
  }
  recordSize = r.U16();
  // The top bit of the count is masked off and not treated as part of the number.
  columnCount = r.U16() & 0x7FFF;
  if (level == 4) Capacity = int32_t(r.U32());
  // These limits are checked before the values are used as loop bounds and buffer sizes further
  // down.
  if (columnCount == 0 || columnCount > BmxMaxColumns || recordSize == 0 || recordSize >= 32768 || Capacity < 1)
    BmxEngineError(err::TableCorrupt, file);
  {
    std::vector<uint8_t> area(size_t(IndexNamesAreaSize(level)));
    r.Get(area.data(), int64_t(area.size()));
    ParseIndexNames(area);
  }

  // The table's own name, needed because a link to the table itself is stored as "@" instead of a
  // name.
  const std::string ownTable = TestExt(file, DatExt) ? F_Name(file) : [&] {
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? file : file.substr(slash + 1);
  }();
  Columns.clear();
  for (uint16_t i = 0; i < columnCount; ++i) {
    TColumnDefinition c = ReadDataFileColumnV4(r, level);
    if (c.Type == 7 && c.SizeLessOne != 3) BmxEngineError(err::OldDatVersion, file);
    if (c.Type == 12) c.SizeLessOne = -1;
    // Below level 4 the stored detail of type 13 is a fixed 5, so the precision is derived from
    // the size: four bytes mean 3, two bytes mean 2. Level 4 stores the precision itself.
    if (c.Type == 13) c.Detail = level == 4 ? c.Detail : int16_t(c.SizeLessOne > 2 ? 3 : 2);
    // Levels 1 to 3 store this detail with 0xF0 added, which the mask removes: 0xF2 becomes 2.
    if (c.Type == 3) c.Detail &= 15;
    if (c.Type == 9 && level == 4) c.Detail = 10;
    if ((c.Type == 1 || c.Type == 18) && level == 4) c.Detail = int16_t(std::min(GetMaxStringLen(c), 40));
    if (c.Type == 8 && (c.Detail < 0 || c.Detail > 15)) BmxEngineError(err::TableCorrupt, file);
    if (IsLinkType(c.Type) && c.LinkedTable == "@") c.LinkedTable = ownTable;
    // Columns of types 14 and 15 are left out after their entry has been read, so the next entry
    // starts at the right place.
    if (c.Type == 14 || c.Type == 15) continue;
    if (c.Name.empty()) c.Name = "Column" + std::to_string(i + 2);
    Columns.push_back(std::move(c));
  }
  FinishColumns(recordSize);

  const std::string marker = r.ShortString(10);
  std::vector<uint8_t> check;
  if (level == 4) {
    if (r.U16() != kCheckLength) BmxEngineError(err::WrongKey, file);
    // The check string is kept in its stored form here; it can be deciphered only after the marker
    // has been evaluated further down.
    check.resize(2 * kCheckLength);
    r.Get(check.data(), int64_t(check.size()));
  }
  ReadDataFileColumnTextsV4(r, Columns, level, file);
  for (const TColumnDefinition& c : Columns) {
    // One pair per range column in column order, matching the order in which WriteHeaderV4 stores
    // them.
    if (!(c.Options & coRangeCheck)) continue;
    TBmxRangeEntry range;
    range.ColumnNo = c.Number;
    range.Minimum = level == 1 ? r.Real48() : r.F64();
    range.Maximum = level == 1 ? r.Real48() : r.F64();
    Ranges.push_back(range);
  }
  if (level == 4) ReadDataFileKeysV4(r, candidateKeys, Constraints, foreignKeys, file);
  NextRecordIdOffset = -1;
  if (HasRecordId) {
    r.Get(IdIndexVector, BmxIdIndexVectorSize);
    // A column number beyond the table would later be used to look up a column, so it is refused
    // at once; 0 is an unused entry.
    for (int32_t i = 0; i < 10; ++i)
      if (LoadU16(IdIndexVector + i * 5) > Columns.size()) BmxEngineError(err::TableCorrupt, file);
    NextRecordIdOffset = r.Pos;
    NextRecordId = int32_t(r.U32());
  }
  DataStart = r.Pos;
  CheckRecordCount(mayRepair, true);

  // The encryption has to be set before RecOkay reads a record, and the record count must have
  // been checked before that, so that record 1 is really in the file.
  std::string plain = marker;
  ScrambleString(plain);
  if (!SetEncryption(plain)) BmxEngineError(err::WrongKey, file);
  if (level == 4) {
    if (Encryption) Encryption->DecryptBlock(check.data(), int32_t(check.size()));
    // A key that does not fit deciphers these two places to other numbers. FinishColumns has set
    // both values to compare with by now.
    if (LoadU16(check.data() + 2 * kV4CheckRecordSizePos) != uint16_t(RecordSize) ||
        LoadU16(check.data() + 2 * kV4CheckColumnCountPos) != uint16_t(ColumnCount))
      BmxEngineError(err::WrongKey, file);
  }
  if (!RecOkay()) BmxEngineError(err::WrongKey, file);
}

// Tests whether the first record holds possible values, as a last check of the key for levels 1 to
// 4: bytes deciphered with a wrong key tend to exceed a length or turn out negative. An empty
// table has nothing to test and passes.
bool TBmxDataFile1::RecOkay() {
  if (RecordCount < 1) return true;
  std::vector<uint8_t> record(static_cast<size_t>(RecordSize));
  if (ReadRecord(1, record.data()) != 0) return false;
  for (size_t i = 0; i < Columns.size(); ++i) {
    const TColumnDefinition& c = Columns[i];
    const uint8_t* p = record.data() + ColumnOffsets[i];
    const int32_t image = c.SizeLessOne + 1;
    switch (c.Type) {
      case 1: {
        const int32_t valueBytes = (c.Options & coUndefFlag) ? image - 1 : image;
        // The length prefix has two bytes when the value takes more than 256, one otherwise, as
        // AddColumn lays it out: 255 characters take 256 bytes with a one-byte length.
        const int32_t length = valueBytes > 256 ? LoadU16(p) : p[0];
        if (length > c.SizeLessOne) return false;
        break;
      }
      case 18:
        if (LoadU16(p) > image / 2) return false;
        break;
      case 8:
        if (p[0] > 15) return false;
        break;
      case 13:
        if (c.Detail <= 2 ? int16_t(LoadU16(p)) < 0 : LoadI32(p) < 0) return false;
        break;
      case 17: {
        // The value is little-endian, so the top bit of its last byte is the sign; a negative
        // value is not accepted.
        if (p[7] & 0x80) return false;
        break;
      }
      case 9:
      case 10:
        if (LoadI32(p) < 0) return false;
        break;
      default: break;
    }
  }
  return true;
}

void TBmxDataFile1::ReadHeaderV5(bool, TMrvObjectList* candidateKeys, TBmxNamedDefs* foreignKeys) {
  // Reads the plain fixed part, deciphers the block as a whole, checks the key and then parses the
  // block. Password must be set before, because the encryption is set up from the type byte.
  const std::string file = FileNameAnsi();
  const int64_t fileSize = HeaderFileSize();
  ByteReader r([this](int64_t pos, void* buffer, int32_t count) { return ReadAt(buffer, pos, count, false) == 0; },
               fileSize, 134, file);
  r.Seek(6);
  const uint8_t type = r.U8();
  if (type < temNone || type > temRijndael) BmxEngineError(err::TableCorrupt, file);
  EncryptionType = TBmxEncryptionMethod(type);
  if (!InitializeEncryption()) BmxEngineError(err::WrongKey, file);
  RecordCount = int32_t(r.U32());
  r.Skip(4);
  NextRecordIdOffset = r.Pos;
  NextRecordId = int32_t(r.U32());
  r.Skip(4);
  {
    std::vector<uint8_t> area(kV5IndexNamesSize);
    r.Get(area.data(), int64_t(area.size()));
    ParseIndexNames(area);
  }
  r.Seek(kV5BlockLengthOffset);
  const uint32_t length = r.U32();
  // The length is compared with what the file has left before a buffer of that size is allocated.
  if (int64_t(length) > fileSize - kV5BlockOffset) BmxEngineError(err::TableCorrupt, file);
  std::vector<uint8_t> block(length);
  r.Get(block.data(), int64_t(length));
  if (Encryption) Encryption->DecryptBlock(block.data(), int32_t(length));
  DataStart = kV5BlockOffset + int64_t(length);

  const auto fromBlock = [&](int64_t pos, void* buffer, int32_t count) {
    std::memcpy(buffer, block.data() + pos, size_t(count));
    return true;
  };
  // Two readers run over the same block with different error numbers: reaching the end within the
  // check string is reported as 38, in the fields after it as 134. The second one continues where
  // the first one stopped.
  ByteReader b(fromBlock, int64_t(block.size()), 38, file);
  // The check string comes first: a wrong key shows there, before any other
  // field of the block is trusted.
  if (b.U16() != kCheckLength) BmxEngineError(err::WrongKey, file);
  const std::u16string check = b.Wide(kCheckLength);
  for (int i = 0; i < 3; ++i)
    if (check[size_t(kV5CheckPos[i])] != kV5CheckChar[i]) BmxEngineError(err::WrongKey, file);
  ByteReader c(fromBlock, int64_t(block.size()), 134, file);
  c.Seek(b.Pos);
  const uint16_t protectionLength = c.U16();
  if (protectionLength > kProtectionChars) BmxEngineError(err::TableCorrupt, file);
  const std::u16string protection = c.Wide(protectionLength);
  // The field has a fixed width of 40 characters, so what the text does not use is skipped. The
  // length has been limited above, which keeps the difference from being negative.
  c.Skip(2 * (kProtectionChars - protectionLength));
  if (EncryptionType == temProtection) {
    std::string plain = platform::WideToAnsi(protection);
    ScrambleString(plain);
    // The full password is compared here, with letter case, unlike the ten characters of the older
    // levels.
    if (platform::AnsiToWide(plain) != Password) BmxEngineError(err::WrongKey, file);
  }
  LanguageDriver = platform::WideToAnsi(c.CountedWide());
  Capacity = int32_t(c.U32());
  c.Skip(4);
  const uint16_t recordSize = c.U16();
  c.Skip(2);
  const std::u16string idIndex = c.CountedWide();
  if (!idIndex.empty()) c.U8();
  const uint16_t columnCount = c.U16();
  // Checked before the column loop, for the same reasons as in ReadHeaderV4.
  if (columnCount == 0 || columnCount > BmxMaxColumns || recordSize == 0 || recordSize >= 32768 || Capacity < 1)
    BmxEngineError(err::TableCorrupt, file);
  Columns.clear();
  for (uint16_t i = 0; i < columnCount; ++i) {
    TColumnDefinition col;
    col.Flag = 1;
    col.Type = c.U8();
    col.Name = platform::WideToAnsi(c.CountedWide()).substr(0, 40);
    col.Options = c.U32();
    // The subtraction is done in 32 bits and turns the 0 stored for type 12 into -1.
    col.SizeLessOne = int16_t(int32_t(c.U16()) - 1);
    col.Expression = c.CountedWide();
    if (col.Type > 21) BmxEngineError(err::TableCorrupt, file);
    if (col.Options & coRangeCheck) {
      // The block has no list of ranges: a range column keeps "min;max" in
      // its expression.
      const std::string text = platform::WideToAnsi(col.Expression);
      const size_t semicolon = text.find(';');
      TBmxRangeEntry range;
      // The number this column gets if it is kept: Columns holds the ones before it, and numbers
      // count from 1. A text that is not two numbers yields no range entry.
      range.ColumnNo = uint16_t(Columns.size() + 1);
      if (semicolon != std::string::npos &&
          ParseDouble(std::string_view(text).substr(0, semicolon), range.Minimum) &&
          ParseDouble(std::string_view(text).substr(semicolon + 1), range.Maximum))
        Ranges.push_back(range);
      col.Expression.clear();
    }
    col.Detail = 2;
    switch (col.Type) {
      case 1:
      case 18:
        col.TextAttribute = platform::WideToAnsi(c.CountedWide());
        // The stored maximum length is passed over, since GetMaxStringLen works it out from the
        // size; SizeLessOne and Options must be set by then, as they are above.
        c.U16();
        col.Detail = int16_t(std::min(GetMaxStringLen(col), 40));
        break;
      case 3:
      case 13: col.Detail = c.U8(); break;
      case 7:
      case 19: col.TextAttribute = platform::WideToAnsi(c.CountedWide()); break;
      case 8: {
        col.EnumValues = c.CountedWide();
        // The values are separated by line feeds, so their number is one more than the line feeds:
        // "red\ngreen\nblue" has two and gives 3. An empty text still counts as one value.
        col.Detail = int16_t(std::count(col.EnumValues.begin(), col.EnumValues.end(), u'\n') + 1);
        if (col.Detail > 15) BmxEngineError(err::TableCorrupt, file);
        break;
      }
      case 9: col.Detail = 10; break;
      case 10:
      case 12: col.LinkedTable = platform::WideToAnsi(c.CountedWide()).substr(0, 40); break;
      default: break;
    }
    if (col.Type == 10) col.Detail = 1;
    if (col.Type == 12) col.Detail = 0;
    // A type 12 column takes no bytes in the record, so a stored size other than 0 is damage.
    if (col.Type == 12 && col.SizeLessOne != -1) BmxEngineError(err::TableCorrupt, file);
    if (col.Type == 14 || col.Type == 15) continue;
    if (col.Name.empty()) col.Name = "Column" + std::to_string(i + 2);
    Columns.push_back(std::move(col));
  }
  FinishColumns(recordSize);
  // The id index is stored as column names, so it can be resolved only now that the column list
  // and its final names exist.
  CalcIdIndexVector(idIndex);
  if (candidateKeys) candidateKeys->Clear();
  const uint16_t keys = c.U16();
  for (uint16_t i = 0; i < keys; ++i) {
    const bool primary = c.U8() != 0;
    const std::string name = platform::WideToAnsi(c.CountedWide());
    const std::u16string columns = c.CountedWide();
    // The lists take over the new objects. The field reads stand outside the condition, so a null
    // list does not shift the position in the block.
    if (candidateKeys) candidateKeys->Add(new TBmxCandidateKeyDef(name, std::u16string_view(columns), primary));
  }
  const uint16_t constraints = c.U16();
  for (uint16_t i = 0; i < constraints; ++i) {
    TBmxConstraintEntry entry;
    entry.Name = platform::WideToAnsi(c.CountedWide());
    entry.Expression = c.CountedWide();
    entry.Text = c.CountedWide();
    Constraints.push_back(std::move(entry));
  }
  const uint16_t foreign = c.U16();
  for (uint16_t i = 0; i < foreign; ++i) {
    const std::string name = platform::WideToAnsi(c.CountedWide());
    const std::u16string columns = c.CountedWide();
    const std::string parent = platform::WideToAnsi(c.CountedWide());
    const std::u16string parentColumns = c.CountedWide();
    const uint8_t update = c.U8();
    const uint8_t remove = c.U8();
    // Both bytes are checked before the casts below, so the key gets one of the four known
    // actions.
    if (update > traCascade || remove > traCascade) BmxEngineError(err::TableCorrupt, file);
    if (foreignKeys)
      foreignKeys->Add(std::make_unique<TBmxForeignKeyDef>(name, std::u16string_view(columns), parent,
                                                           std::u16string_view(parentColumns),
                                                           TBmxReferentialAction(update), TBmxReferentialAction(remove)));
  }
  // The stored count is kept as it is in the file; only a count the file
  // cannot hold is refused, or lowered in memory by a repair.
  CheckRecordCount(false, true);
}

}  // namespace brenmox
