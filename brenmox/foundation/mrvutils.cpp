/*
 * Provides basic tools for other code: lists of object pointers that may own their objects, a
 * locking wrapper around such a list, a growable byte stream in memory, a little-endian storage
 * form for strings and variants, and helpers for paths, files, text and time. When a list changes,
 * Items is updated first, then ItemsChanged is called, and an owned object is deleted last. The
 * codecs check a length read from a stream against the bytes left before they allocate memory for
 * it. Paths may use drives and backslashes and are mapped to Linux paths just before a system
 * call. Positions in texts are 1-based.
 */
#include "brenmox/foundation/mrvutils.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

// ---------------------------------------------------------------- lists

EListError::EListError(int32_t index)
    : platform::Exception("List index out of bounds (" + std::to_string(index) + ")") {}

// Empties the list before deleting, as Clear does, but without calling ItemsChanged. An owning
// list must hold an object once only, since a pointer present twice would be deleted twice.
TMrvObjectList::~TMrvObjectList() {
  std::vector<TObject*> old;
  old.swap(Items);
  if (OwnsObjects)
    for (TObject* o : old) delete o;
}

void TMrvObjectList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EListError(index);
}

int32_t TMrvObjectList::Add(TObject* item) {
  Items.push_back(item);
  ItemsChanged();
  return GetCount() - 1;
}

void TMrvObjectList::Insert(int32_t index, TObject* item) {
  if (index < 0 || index > GetCount()) throw EListError(index);
  Items.insert(Items.begin() + index, item);
  ItemsChanged();
}

TObject* TMrvObjectList::GetItem(int32_t index) const {
  CheckIndex(index);
  return Items[index];
}

void TMrvObjectList::SetItem(int32_t index, TObject* item) {
  CheckIndex(index);
  TObject* old = Items[index];
  Items[index] = item;
  ItemsChanged();
  // The old object goes last, when the list already holds its replacement, so that its destructor
  // sees a consistent list. Storing the pointer that is already there must not delete it, hence
  // the comparison.
  if (OwnsObjects && old != item) delete old;
}

void TMrvObjectList::Delete(int32_t index) {
  CheckIndex(index);
  TObject* old = Items[index];
  Items.erase(Items.begin() + index);
  ItemsChanged();
  if (OwnsObjects) delete old;
}

// Takes out the first occurrence and returns the index it had, or -1. In an owning list this
// destroys the object, so the caller's pointer is dead afterwards; Extract hands it over alive
// instead.
int32_t TMrvObjectList::Remove(TObject* item) {
  const int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

TObject* TMrvObjectList::Extract(TObject* item) {
  const int32_t index = IndexOf(item);
  if (index < 0) return nullptr;
  return ExtractAt(index);
}

TObject* TMrvObjectList::ExtractAt(int32_t index) {
  CheckIndex(index);
  TObject* item = Items[index];
  Items.erase(Items.begin() + index);
  ItemsChanged();
  return item;
}

void TMrvObjectList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(Items[index1], Items[index2]);
  ItemsChanged();
}

int32_t TMrvObjectList::IndexOf(const TObject* item) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i] == item) return int32_t(i);
  return -1;
}

void TMrvObjectList::Clear() {
  // Taken out first so that a destructor that looks at the list sees it empty.
  std::vector<TObject*> old;
  old.swap(Items);
  ItemsChanged();
  if (OwnsObjects)
    for (TObject* o : old) delete o;
}

// Shrinks through Delete, from the end, so that owned objects are freed: going from 5 items to 3
// deletes index 4, then 3. Growing adds null pointers.
void TMrvObjectList::SetCount(int32_t count) {
  if (count < 0) throw EListError(count);
  while (GetCount() > count) Delete(GetCount() - 1);
  Items.resize(size_t(count), nullptr);
  ItemsChanged();
}

void TMrvObjectList::SetCapacity(int32_t capacity) {
  if (capacity < GetCount()) throw EListError(capacity);
  Items.reserve(size_t(capacity));
}

// Runs f between Acquire and Release. Release sits in a destructor so that it also runs when f
// throws, as List does for a bad index; otherwise the lock would stay held. The result of f is
// computed before the lock is given up.
template <class F>
auto TMrvSynchronizedObjectList::Locked(F&& f) {
  Acquire();
  struct Releaser {
    TMrvSynchronizedObjectList* L;
    ~Releaser() { L->Release(); }
  } releaser{this};
  return f();
}

// Each wrapper is one locked step, but two calls in a row are not: between GetCount and GetItem
// another thread may change the list. Destructors of owned objects run while the lock is held.
int32_t TMrvSynchronizedObjectList::Add(TObject* item) {
  return Locked([&] { return List.Add(item); });
}
void TMrvSynchronizedObjectList::Insert(int32_t index, TObject* item) {
  Locked([&] { List.Insert(index, item); });
}
void TMrvSynchronizedObjectList::Delete(int32_t index) {
  Locked([&] { List.Delete(index); });
}
int32_t TMrvSynchronizedObjectList::Remove(TObject* item) {
  return Locked([&] { return List.Remove(item); });
}
TObject* TMrvSynchronizedObjectList::Extract(TObject* item) {
  return Locked([&] { return List.Extract(item); });
}
int32_t TMrvSynchronizedObjectList::IndexOf(const TObject* item) {
  return Locked([&] { return List.IndexOf(item); });
}
TObject* TMrvSynchronizedObjectList::GetItem(int32_t index) {
  return Locked([&] { return List.GetItem(index); });
}
void TMrvSynchronizedObjectList::SetItem(int32_t index, TObject* item) {
  Locked([&] { List.SetItem(index, item); });
}
int32_t TMrvSynchronizedObjectList::GetCount() {
  return Locked([&] { return List.GetCount(); });
}
bool TMrvSynchronizedObjectList::GetOwnsObjects() {
  return Locked([&] { return List.GetOwnsObjects(); });
}
void TMrvSynchronizedObjectList::SetOwnsObjects(bool value) {
  Locked([&] { List.SetOwnsObjects(value); });
}

int32_t TMrvObjectWithInterfaces::QueryInterface(const TGUID& iid, void** obj) {
  void* itf = GetInterface(iid);
  if (obj) *obj = itf;
  return itf ? S_OK : E_NOINTERFACE;
}

// ---------------------------------------------------------------- out strings

char* TMrvOutString::PassAnsiString(int32_t n) {
  // A callee writes its text into these n zeroed characters, and the getters later read up to the
  // first zero. A negative n counts as 0. The pointer holds only until the buffer is assigned
  // again.
  Ansi.assign(size_t(std::max(n, 0)), '\0');
  return Ansi.data();
}

char16_t* TMrvOutString::PassWideString(int32_t n) {
  Wide.assign(size_t(std::max(n, 0)), u'\0');
  return Wide.data();
}

// Prefers Ansi and converts Wide only when Ansi has no characters. The buffer is tested, not its
// text: after PassAnsiString(10) with nothing written the result is empty, whatever Wide holds.
std::string TMrvOutString::GetAsAnsiString() const {
  if (!Ansi.empty()) return Ansi.substr(0, Ansi.find('\0'));
  if (!Wide.empty()) return platform::WideToAnsi(GetAsWideString());
  return std::string();
}

std::u16string TMrvOutString::GetAsWideString() const {
  if (!Wide.empty()) return Wide.substr(0, Wide.find(u'\0'));
  if (!Ansi.empty()) return platform::AnsiToWide(GetAsAnsiString());
  return std::u16string();
}

// Gives the text without its zero: one byte per Ansi character, or else two per wide unit, low
// byte first, so a wide A becomes 41 00.
std::vector<uint8_t> TMrvOutString::GetAsBytes() const {
  std::vector<uint8_t> out;
  if (!Ansi.empty()) {
    const std::string s = Ansi.substr(0, Ansi.find('\0'));
    out.assign(s.begin(), s.end());
  } else if (!Wide.empty()) {
    for (char16_t c : Wide.substr(0, Wide.find(u'\0'))) {
      out.push_back(uint8_t(c));
      out.push_back(uint8_t(c >> 8));
    }
  }
  return out;
}

// ---------------------------------------------------------------- memory stream

namespace {
constexpr int64_t kMaxStreamSize = INT32_MAX;
constexpr int64_t kCapacityStep = 4096;
}  // namespace

TMrvMemoryStream::TMrvMemoryStream(std::vector<uint8_t> block) : Block(std::move(block)) {
  if (int64_t(Block.size()) > kMaxStreamSize) BmxEngineError(err::NotEnoughMemory, std::u16string());
  Size = int32_t(Block.size());
}

int32_t TMrvMemoryStream::Read(void* buffer, int32_t count) {
  // Seek may leave Position negative or past the end; both read as end of data, and Size -
  // Position stays above zero below.
  if (Position < 0 || count <= 0 || Position >= Size) return 0;
  const int32_t n = std::min(count, Size - Position);
  std::memcpy(buffer, Block.data() + Position, size_t(n));
  Position += n;
  return n;
}

int32_t TMrvMemoryStream::Write(const void* buffer, int32_t count) {
  if (Position < 0 || count <= 0) return 0;
  const int64_t end = int64_t(Position) + count;
  // All or nothing: a write that would pass the limit stores no byte and returns 0. The sum is
  // 64-bit so that it cannot overflow before this test.
  if (end > kMaxStreamSize) return 0;
  if (end > GetCapacity()) SetCapacity(int32_t(end));
  // After a seek past the end the gap must not show bytes of an earlier,
  // longer content of the block.
  if (Position > Size) std::memset(Block.data() + Size, 0, size_t(Position - Size));
  std::memcpy(Block.data() + Position, buffer, size_t(count));
  Position = int32_t(end);
  if (Position > Size) Size = Position;
  return count;
}

// Accepts positions beyond the end without growing the stream; only a later Write does that. The
// result is the position in force, so a refused target shows as an unchanged position.
int64_t TMrvMemoryStream::Seek(int64_t offset, int origin) {
  int64_t base = 0;
  if (origin == soFromCurrent) base = Position;
  else if (origin == soFromEnd) base = Size;
  const int64_t target = base + offset;
  // Positions outside the 32-bit range cannot be represented; stay put.
  if (target >= INT32_MIN && target <= kMaxStreamSize) Position = int32_t(target);
  return Position;
}

void TMrvMemoryStream::SetCapacity(int32_t newCapacity) {
  if (newCapacity <= GetCapacity()) return;
  // Rounds up to whole steps: 5000 becomes (5000 + 4095) / 4096 = 2 steps, or 8192. Near the limit
  // the result would be 2147483648, one too many for a signed 32-bit size, so it is capped.
  int64_t rounded = (int64_t(newCapacity) + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  if (rounded > kMaxStreamSize) rounded = kMaxStreamSize;
  Block.resize(size_t(rounded));
}

// Cutting keeps the capacity and the old bytes, so growing again must clear them: from size 10 to
// 4 and back to 8, bytes 4 to 7 read as zero.
void TMrvMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0 || newSize > kMaxStreamSize) BmxEngineError(err::NotEnoughMemory, std::u16string());
  const int32_t n = int32_t(newSize);
  SetCapacity(n);
  if (n > Size) std::memset(Block.data() + Size, 0, size_t(n - Size));
  Size = n;
  if (Position > n) Position = n;
}

// ---------------------------------------------------------------- stream codecs

namespace {

[[noreturn]] void Truncated() { BmxEngineError(err::ReadError, std::u16string(u"Stream read error")); }
[[noreturn]] void BadLength() { BmxEngineError(err::ReadError, std::u16string(u"Invalid length in stream data")); }
[[noreturn]] void TooLong() { BmxEngineError(err::RangeOverflow, std::u16string()); }

void ReadExact(TStream& s, void* buffer, int64_t count) {
  if (count < 0 || count > INT32_MAX) BadLength();
  if (count && s.Read(buffer, int32_t(count)) != count) Truncated();
}

// Checked before anything is allocated, so that a damaged length cannot
// ask for gigabytes.
void CheckAvailable(TStream& s, int64_t bytes) {
  if (bytes < 0 || bytes > s.GetSize() - s.GetPosition()) BadLength();
}

// Reads n bytes, at most 8, low byte first. The loop starts at the last byte, so 34 12 gives 0x12
// and then 0x1234.
uint64_t ReadLE(TStream& s, int n) {
  uint8_t b[8];
  ReadExact(s, b, n);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

void WriteLE(TStream& s, int n, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < n; ++i, v >>= 8) b[i] = uint8_t(v);
  s.WriteBuffer(b, n);
}

void WriteWideChars(TStream& s, std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = uint8_t(text[i]);
    bytes[2 * i + 1] = uint8_t(text[i] >> 8);
  }
  if (bytes.size() > size_t(INT32_MAX)) TooLong();
  s.WriteBuffer(bytes.data(), int32_t(bytes.size()));
}

std::u16string ReadWideChars(TStream& s, int64_t count) {
  CheckAvailable(s, count * 2);
  std::vector<uint8_t> bytes(size_t(count) * 2);
  ReadExact(s, bytes.data(), int64_t(bytes.size()));
  std::u16string out(size_t(count), u'\0');
  for (int64_t i = 0; i < count; ++i) out[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

std::string ReadAnsiChars(TStream& s, int64_t count) {
  CheckAvailable(s, count);
  std::string out(size_t(count), '\0');
  ReadExact(s, out.data(), count);
  return out;
}

void WriteAnsiChars(TStream& s, std::string_view text) {
  if (text.size() > size_t(INT32_MAX)) TooLong();
  s.WriteBuffer(text.data(), int32_t(text.size()));
}

}  // namespace

void StreamWriteString(TStream& stream, std::string_view text) {
  // Checked before the length goes out, so that a text that is too long leaves nothing half
  // written. The text AB is stored as 02 00 00 00 41 42.
  if (text.size() > size_t(INT32_MAX)) TooLong();
  WriteLE(stream, 4, text.size());
  WriteAnsiChars(stream, text);
}

std::string StreamReadString(TStream& stream) {
  const int32_t len = int32_t(ReadLE(stream, 4));
  return ReadAnsiChars(stream, len);
}

void StreamWriteWPString(TStream& stream, std::string_view text) {
  if (text.size() > 65535) TooLong();
  WriteLE(stream, 2, text.size());
  WriteAnsiChars(stream, text);
}

std::string StreamReadWPString(TStream& stream) {
  return ReadAnsiChars(stream, int64_t(ReadLE(stream, 2)));
}

void StreamWriteStr(TStream& stream, const char* text) {
  StreamWriteString(stream, text ? std::string_view(text) : std::string_view());
}

// Returns the length without the closing zero. A buffer of 4 takes at most 3 characters. A text
// that does not fit raises before the buffer is touched, but its length bytes are already
// consumed.
int32_t StreamReadStr(TStream& stream, std::span<char> buffer) {
  const int32_t len = int32_t(ReadLE(stream, 4));
  if (len < 0 || size_t(len) >= buffer.size()) BadLength();  // room for the zero too
  CheckAvailable(stream, len);
  ReadExact(stream, buffer.data(), len);
  buffer[size_t(len)] = '\0';
  return len;
}

void StreamWriteWideString(TStream& stream, std::u16string_view text) {
  // The prefix counts 16-bit units, not bytes, so half of INT32_MAX keeps the byte count within 32
  // bits.
  if (text.size() > size_t(INT32_MAX / 2)) TooLong();
  WriteLE(stream, 4, text.size());
  WriteWideChars(stream, text);
}

std::u16string StreamReadWideString(TStream& stream) {
  const int32_t count = int32_t(ReadLE(stream, 4));
  return ReadWideChars(stream, count);
}

void StreamWriteWPWideString(TStream& stream, std::u16string_view text) {
  if (text.size() > 65535) TooLong();
  WriteLE(stream, 2, text.size());
  WriteWideChars(stream, text);
}

std::u16string StreamReadWPWideString(TStream& stream) {
  return ReadWideChars(stream, int64_t(ReadLE(stream, 2)));
}

// Writes a record of constant size: the length, the text, then zeros up to fixedLen units. With
// fixedLen 5, the text ab takes 2 + 4 + 6 = 12 bytes.
void StreamWriteWPFixedLenWString(TStream& stream, std::u16string_view text, int32_t fixedLen) {
  if (fixedLen < 0 || fixedLen > 65535 || text.size() > size_t(fixedLen)) TooLong();
  WriteLE(stream, 2, text.size());
  WriteWideChars(stream, text);
  WriteWideChars(stream, std::u16string(size_t(fixedLen) - text.size(), u'\0'));
}

std::u16string StreamReadWPFixedLenWString(TStream& stream, int32_t fixedLen) {
  const int64_t count = int64_t(ReadLE(stream, 2));
  if (fixedLen < 0 || count > fixedLen) BadLength();
  std::u16string text = ReadWideChars(stream, count);
  const int64_t padding = (int64_t(fixedLen) - count) * 2;
  // The padding is skipped, not read, and a seek past the end need not fail, so this check is what
  // finds a record cut short.
  CheckAvailable(stream, padding);
  stream.Seek(padding, soFromCurrent);
  return text;
}

// Writes a 4-byte type code, then a payload that depends on it. varSmallint takes 4 bytes like
// varInteger, and varSingle 8 like varDouble. Types not listed store the code alone, and
// StreamReadVariant reads no payload for them.
void StreamWriteVariant(TStream& stream, const TVariantValue& v) {
  WriteLE(stream, 4, v.VType);
  switch (v.VType) {
    case TVariantValue::varSmallint:
    case TVariantValue::varInteger:
      WriteLE(stream, 4, uint32_t(int32_t(v.Int)));
      break;
    case TVariantValue::varSingle:
    case TVariantValue::varDouble: {
      uint64_t bits;
      std::memcpy(&bits, &v.Real, 8);
      WriteLE(stream, 8, bits);
      break;
    }
    case TVariantValue::varOleStr:
    case TVariantValue::varStrArg:
      StreamWriteWideString(stream, v.Wide);
      break;
    case TVariantValue::varString:
      StreamWriteString(stream, v.Ansi);
      break;
    default:
      break;
  }
}

// Assigns v only after the payload has been read and checked, so that a read that raises leaves v
// as it was. Starting from a fresh TVariantValue keeps fields of the former type from surviving.
void StreamReadVariant(TStream& stream, TVariantValue& v) {
  const uint32_t code = uint32_t(ReadLE(stream, 4));
  if (code > 0xFFFF) BadLength();
  const uint16_t type = uint16_t(code);
  switch (type) {
    case TVariantValue::varSmallint:
    case TVariantValue::varInteger: {
      const int32_t i = int32_t(ReadLE(stream, 4));
      // A 16-bit value that does not fit cannot have been written by us.
      if (type == TVariantValue::varSmallint && (i < INT16_MIN || i > INT16_MAX)) BadLength();
      v = TVariantValue{};
      v.VType = type;
      v.Int = i;
      return;
    }
    case TVariantValue::varSingle:
    case TVariantValue::varDouble: {
      const uint64_t bits = ReadLE(stream, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      if (type == TVariantValue::varSingle) {
        // A finite value beyond the float range has no defined conversion, so it is refused;
        // infinities and NaN pass. The trip through float then gives Real single precision.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) BadLength();
        d = double(float(d));
      }
      v = TVariantValue{};
      v.VType = type;
      v.Real = d;
      return;
    }
    case TVariantValue::varOleStr:
    case TVariantValue::varStrArg: {
      std::u16string text = StreamReadWideString(stream);
      v = TVariantValue{};
      v.VType = type;
      v.Wide = std::move(text);
      return;
    }
    case TVariantValue::varString: {
      std::string text = StreamReadString(stream);
      v = TVariantValue{};
      v.VType = type;
      v.Ansi = std::move(text);
      return;
    }
    case TVariantValue::varEmpty:
    case TVariantValue::varNull:
      v = TVariantValue{};
      v.VType = type;
      return;
    default: {
      // No payload: the destination's value is converted to the type; a
      // number keeps its value, anything else becomes 0.
      const bool numeric = v.VType >= TVariantValue::varSmallint && v.VType <= 7;
      const int64_t i = numeric ? v.Int : 0;
      const double r = numeric ? v.Real : 0.0;
      v = TVariantValue{};
      v.VType = type;
      v.Int = i;
      v.Real = r;
      return;
    }
  }
}

// ---------------------------------------------------------------- paths

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool HasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z');
}

// Names in the system's code page; names on disk are UTF-8.
std::string ToLinuxPath(std::string_view path) {
  return platform::MapAndResolvePath(platform::AnsiToUtf8(path));
}

std::string ExcludeTrailingSep(std::string_view p) {
  if (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  return std::string(p);
}

// The directory part without its trailing separator ("" when none).
std::string ExtractDir(std::string_view p) {
  const size_t pos = p.find_last_of("\\/:");
  if (pos == std::string_view::npos) return std::string();
  if (p[pos] == ':') return std::string(p.substr(0, pos + 1));
  return std::string(p.substr(0, pos));
}

}  // namespace

std::string GetCleanFileName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/:");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

bool mrvIsAbsolutePath(std::string_view path) {
  return !path.empty() && (IsSep(path[0]) || HasDrive(path));
}

bool IsRootPath(std::string_view path) { return mrvIsAbsolutePath(path); }

std::string MakeAbsolutePath(std::string_view base, std::string_view name) {
  if (name.empty()) {
    std::string b(base);
    if (b.empty() || !IsSep(b.back())) b += '\\';
    return b;
  }
  if (IsSep(name[0]) || HasDrive(name)) return std::string(name);
  std::string b = ExcludeTrailingSep(base);
  if (name.size() >= 2 && name[0] == '.' && IsSep(name[1])) name.remove_prefix(2);
  // Each leading parent step takes one level off the base: C:\a\b with ..\..\x goes to C:\a, then
  // C:, and gives C:\x. Further steps stay at the drive, since ExtractDir returns C: for C: again.
  // A parent step later in the name is left in place.
  while (name.size() >= 3 && name[0] == '.' && name[1] == '.' && IsSep(name[2])) {
    name.remove_prefix(3);
    b = ExtractDir(b);
  }
  return b + '\\' + std::string(name);
}

bool mrvDirectoryExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(ToLinuxPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first by calling itself. For C:\a\b the calls go down to C:, which
// counts as present, and the directories are made on the way back. After a failure those already
// made stay.
bool mrvForceDirectories(std::string_view path) {
  const std::string p = ExcludeTrailingSep(path);
  if (p.empty()) return false;
  if (mrvDirectoryExists(p)) return true;
  // A bare drive or root counts as present; any other short name is a real
  // directory that must be created.
  if (p.size() < 3 && (HasDrive(p) || IsSep(p[0]))) return true;
  const std::string parent = ExtractDir(p);
  if (parent == p) return true;
  if (!parent.empty() && !mrvForceDirectories(parent)) return false;
  if (::mkdir(ToLinuxPath(p).c_str(), 0777) == 0) return true;
  // Another process or thread may have created it between the test above and mkdir; that is
  // success, provided it is a directory and not a file.
  return errno == EEXIST && mrvDirectoryExists(p);
}

// ---------------------------------------------------------------- files

namespace {
// The range is half-open: 10 to 20 covers bytes 10 to 19, a length of 10. F_OFD_SETLK fails at
// once on a conflict instead of waiting. Such locks belong to the open file description, not the
// process, so separate opens in one process exclude each other.
bool RangeLock(int handle, uint32_t from, uint32_t to, short type) {
  if (to <= from) {  // a zero length would mean "to the end of the file"
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(from);
  fl.l_len = off_t(to - from);
  if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) return true;
  platform::SetLastErrorFromErrno();
  return false;
}
}  // namespace

int64_t mrvGetFileSize(int handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) {
    const uint32_t code = platform::SetLastErrorFromErrno();
    char text[80];
    std::snprintf(text, sizeof text, "Windows cannot determine file size (%d).", int(code));
    throw platform::Exception(text);
  }
  return int64_t(st.st_size);
}

bool mrvSetFileSize(int handle, int64_t size) {
  // The tests run left to right, so a negative size reaches neither system call. The seek leaves
  // the handle's position at the new size, which ftruncate alone would not do.
  if (size < 0 || ::lseek(handle, off_t(size), SEEK_SET) < 0 || ::ftruncate(handle, off_t(size)) != 0) {
    if (size < 0) platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    else platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool mrvLockFile(int handle, uint32_t from, uint32_t to) { return RangeLock(handle, from, to, F_WRLCK); }
bool mrvUnlockFile(int handle, uint32_t from, uint32_t to) { return RangeLock(handle, from, to, F_UNLCK); }
uint32_t mrvGetLastError() { return platform::GetLastError(); }
void mrvSetLastError(uint32_t code) { platform::SetLastError(code); }

// ---------------------------------------------------------------- texts

int32_t mrvFindPosition(std::string_view text, int32_t line, int32_t column) {
  if (line < 1 || column < 1) return -1;
  size_t i = 0;
  for (int32_t l = 1; l < line; ++l) {
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    if (i >= text.size()) return -1;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
  }
  size_t end = i;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  // The column just behind the last character is allowed: column 3 of a line cd passes, column 4
  // does not.
  if (size_t(column - 1) > end - i) return -1;
  return int32_t(i + size_t(column));
}

std::string mrvRightStrL(std::string_view text, int32_t n) {
  if (n <= 0) return std::string();
  return std::string(text.substr(text.size() - std::min(text.size(), size_t(n))));
}

std::u16string mrvRightStrW(std::u16string_view text, int32_t n) {
  if (n <= 0) return std::u16string();
  return std::u16string(text.substr(text.size() - std::min(text.size(), size_t(n))));
}

namespace {

// Cuts out the next part from the 1-based pos, trims white space around it and moves pos behind
// the delimiter. False means no part is left, and pos is then unchanged. The text "a, b" gives a
// with pos 3, b with pos 6, then false. "a,,b" has an empty middle part, but a delimiter at the
// very end adds none.
template <class Char, class String>
bool ExtractPart(std::basic_string_view<Char> s, Char delimiter, Char quote, int32_t& pos, String& part) {
  auto ws = [](Char c) { return c == 9 || c == 10 || c == 13 || c == 32; };
  const int64_t len = int64_t(s.size());
  int64_t p = pos;  // 1-based
  if (p < 1) p = 1;
  if (p > len) {
    part.clear();
    return false;
  }
  while (p <= len && ws(s[p - 1])) ++p;
  Char closing = 0;
  bool hasClosing = false, inside = false;
  if (p <= len && quote != 0 && s[p - 1] == quote) {
    closing = quote == '(' ? Char(')') : quote == '[' ? Char(']') : quote == '{' ? Char('}') : quote;
    hasClosing = inside = true;
    ++p;
  }
  const int64_t start = p;
  int64_t i = p;
  for (; i <= len; ++i) {
    const Char c = s[i - 1];
    // Delimiters count only outside quotes, and each closing character toggles the state. In
    // "x,y",z the first comma is kept and the second ends the part. Doubled quotes toggle twice
    // and stay doubled in the result.
    if (hasClosing && c == closing) inside = !inside;
    else if (!inside && c == delimiter) break;
  }
  if (start > len) {
    part.clear();
    return false;
  }
  // Trailing spaces go first, so that a closing quote becomes the last character and can be
  // dropped. Spaces inside the quotes are kept.
  int64_t end = i - 1;
  while (end >= start && ws(s[end - 1])) --end;
  if (hasClosing && end >= start && s[end - 1] == closing) --end;
  part.assign(s.substr(size_t(start - 1), size_t(std::max<int64_t>(end - start + 1, 0))));
  pos = int32_t(i + 1);
  return true;
}

}  // namespace

bool ExtractPartialStringW(std::u16string_view text, char16_t delimiter, char16_t quote, int32_t& pos,
                           std::u16string& part) {
  return ExtractPart<char16_t>(text, delimiter, quote, pos, part);
}

bool ExtractPartialStringL(std::string_view text, char delimiter, char quote, int32_t& pos, std::string& part) {
  return ExtractPart<char>(text, delimiter, quote, pos, part);
}

// Works on the wide form of the text, so pos counts wide characters, not Ansi bytes. maxLen limits
// the bytes of the result; a negative value sets no limit.
bool ExtractPartialString(std::string_view text, char delimiter, char quote, int32_t& pos, std::string& part,
                          int32_t maxLen) {
  std::u16string wide;
  const bool ok = ExtractPartialStringW(platform::AnsiToWide(text), char16_t(uint8_t(delimiter)),
                                        char16_t(uint8_t(quote)), pos, wide);
  part = platform::WideToAnsi(wide);
  if (maxLen >= 0 && part.size() > size_t(maxLen)) part.resize(size_t(maxLen));
  return ok;
}

void FillStringsFromDelimitedString(std::u16string_view text, char16_t delimiter, char16_t quote,
                                    std::vector<std::u16string>& list) {
  int32_t pos = 1;
  std::u16string part;
  while (ExtractPartialStringW(text, delimiter, quote, pos, part)) list.push_back(part);
}

std::u16string ConcatStringsItems(const std::vector<std::u16string>& list, char16_t delimiter, char16_t quote) {
  std::u16string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && delimiter != 0) out += delimiter;
    if (quote != 0) out += quote;
    out += list[i];
    if (quote != 0) out += quote;
  }
  return out;
}

// Gives the 1-based place of the first difference. When one text begins with the other, or both
// are equal, it is the shorter length plus 1: abc and abc give 4.
int32_t FindFirstDiff(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return int32_t(i + 1);
  return int32_t(n + 1);
}

std::string DoubleToStr(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.15f", x);
  std::string s(buf);
  const size_t dot = s.find('.');
  // Room for one digit, the point and 15 decimals, plus a minus sign. Longer integer parts leave
  // fewer decimals, and the surplus is cut, not rounded.
  size_t keep = x < 0 ? 18 : 17;
  // From 10^16 on the cut would fall inside the integer part and change the
  // number; such values keep their whole integer part.
  if (dot != std::string::npos && dot > keep) keep = dot;
  if (s.size() > keep) s.resize(keep);
  // Zeros are stripped only when a decimal point is present; otherwise 10000000000000000, cut
  // right before its point, would shrink to 1.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

int32_t mrvFindRevChar(char ch, std::string_view text) {
  const size_t p = text.rfind(ch);
  return p == std::string_view::npos ? 0 : int32_t(p + 1);
}

namespace {
std::mt19937& Rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}
int32_t RandomLength(int32_t minLen, int32_t maxLen) {
  // The distribution needs a minimum no larger than its maximum. The pair 5, 2 becomes 5, 5; the
  // pair -3, 4 becomes 0, 4; two negative values give length 0.
  if (maxLen < minLen) maxLen = minLen;
  if (minLen < 0) minLen = 0;
  if (maxLen < 0) return 0;
  return std::uniform_int_distribution<int32_t>(minLen, maxLen)(Rng());
}
}  // namespace

std::string RandomString(int32_t minLen, int32_t maxLen) {
  std::string s(size_t(RandomLength(minLen, maxLen)), 'a');
  std::uniform_int_distribution<int> letter(0, 25);
  for (char& c : s) c = char('a' + letter(Rng()));
  return s;
}

std::u16string RandomWideString(int32_t minLen, int32_t maxLen) {
  const std::string s = RandomString(minLen, maxLen);
  return std::u16string(s.begin(), s.end());
}

double StrToDouble(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double value = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // The whole text must be used up: 1.5x stops at the x and is refused, as are an empty text and a
  // value out of range.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError(BmxFormatMessage("%s is not a valid floating point number", text));
  return value;
}

bool StrEmpty(const char* p) { return p == nullptr || *p == '\0'; }

int64_t mrvHexStrToInt(std::string_view text) {
  // Upper-case digits are taken as well; any other character makes the
  // text no number at all (-1) rather than some partial value.
  int64_t v = 0;
  // Each digit moves the value up four bits: 1F gives 1, then 16 + 15 = 31. An empty text gives 0,
  // and beyond 16 digits the leading ones drop out.
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = int64_t((uint64_t(v) << 4) | uint64_t(d));
  }
  return v;
}

// ---------------------------------------------------------------- system

TGUID EmptyGuid() { return TGUID{}; }

std::string mrvGetComputerName() {
  // gethostname need not end a cut name with a zero; the last byte, kept out of its reach, serves
  // as one.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

uint32_t mrvGetTickCount() { return platform::GetTickCount(); }

void mrvSleep(uint32_t ms) { platform::Sleep(ms); }

int32_t mrvCompareDateTime(double a, double b) {
  if (a < 0 && std::trunc(a) == std::trunc(b)) {
    // Before the epoch the fraction counts the time of day away from zero.
    const double fa = a - std::trunc(a), fb = b - std::trunc(b);
    // The larger fraction is the earlier time: -1.25 is 6:00 and -1.75 is 18:00 of the same day,
    // and -0.25 > -0.75 gives -1.
    if (fa > fb) return -1;
    if (fa < fb) return 1;
    return 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

double mrvLocalToUtc(double localDateTime) {
  // The file-time conversion applies the offset in force now, whatever the
  // date converted.
  platform::Clock& clock = platform::GetClock();
  // The two clock readings are taken a moment apart; rounding to whole minutes, 1440 a day,
  // removes that difference from the offset.
  const double offsetDays = std::round((clock.NowLocal() - clock.NowUtc()) * 1440.0) / 1440.0;
  // Work on a linear day axis, then return to the platform form whose
  // fraction runs backwards before the epoch.
  const double whole = std::trunc(localDateTime);
  // For -1.25, which is 6:00 on day -1, and an offset of two hours: -1 + 0.25 - 0.0833 = -0.8333.
  // Then floor gives day -1 with a fraction of 0.1667, and the result -1.1667 is 4:00 on that day.
  const double linear = whole + std::fabs(localDateTime - whole) - offsetDays;
  if (linear >= 0) return linear;
  const double day = std::floor(linear);
  const double frac = linear - day;
  return day - frac;
}

void mrvPrecondition(bool condition, std::string_view message) {
  if (!condition) throw EMrvPreconditionFailed(std::string(message));
}

}  // namespace brenmox
