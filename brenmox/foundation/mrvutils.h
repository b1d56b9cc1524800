#pragma once
// General utilities of the engine that know nothing of databases: object
// lists, a lock-guarded list, a critical section, out-strings, a memory
// stream, the stream codecs for texts and values, and helpers on paths,
// files, texts and the clock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/mrvmemory.h"
#include "brenmox/foundation/streambase.h"
#include "platform/exception.h"
#include "platform/threads.h"

namespace brenmox {

// Root of the objects that object lists hold and may free.
class TObject {
public:
  virtual ~TObject() = default;
};

// Raised when an index lies outside a list; nothing has been changed.
class EListError : public platform::Exception {
public:
  explicit EListError(int32_t index);
};

class EMrvPreconditionFailed : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// Raised by StrToDouble for a text that is no number.
class EConvertError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

// A list of objects. An owning list frees every object it loses through
// Delete, Remove, SetItem, SetCount, Clear and its own destruction; Extract
// and ExtractAt hand the object back to the caller instead.
class TMrvObjectList {
public:
  explicit TMrvObjectList(bool ownsObjects = true) : OwnsObjects(ownsObjects) {}
  virtual ~TMrvObjectList();
  TMrvObjectList(const TMrvObjectList&) = delete;
  TMrvObjectList& operator=(const TMrvObjectList&) = delete;

  int32_t Add(TObject* item);
  void Insert(int32_t index, TObject* item);
  TObject* GetItem(int32_t index) const;
  void SetItem(int32_t index, TObject* item);
  void Delete(int32_t index);
  int32_t Remove(TObject* item);
  TObject* Extract(TObject* item);
  TObject* ExtractAt(int32_t index);
  void Exchange(int32_t index1, int32_t index2);
  int32_t IndexOf(const TObject* item) const;
  void Clear();
  int32_t GetCount() const { return int32_t(Items.size()); }
  void SetCount(int32_t count);
  int32_t GetCapacity() const { return int32_t(Items.capacity()); }
  void SetCapacity(int32_t capacity);
  bool GetOwnsObjects() const { return OwnsObjects; }
  void SetOwnsObjects(bool value) { OwnsObjects = value; }

protected:
  // Called after every change to which objects the list holds or where (not
  // while the list is being destroyed), so that a list of a narrower kind
  // can keep what it derives from its items in step.
  virtual void ItemsChanged() {}

private:
  void CheckIndex(int32_t index) const;

  std::vector<TObject*> Items;
  bool OwnsObjects;
};

class TMrvCriticalSection {
public:
  void Enter() { Section.Enter(); }
  void Leave() { Section.Leave(); }
  bool TryEnter() { return Section.TryEnter(); }

private:
  platform::TCriticalSection Section;
};

// An owning object list that every operation reaches under one lock.
// Acquire/Release let a caller keep the lock across several calls; the
// lock is re-entrant for the thread that holds it.
class TMrvSynchronizedObjectList {
public:
  TMrvSynchronizedObjectList() : List(true) {}
  virtual ~TMrvSynchronizedObjectList() = default;

  virtual void Acquire() { Lock.Enter(); }
  virtual void Release() { Lock.Leave(); }

  int32_t Add(TObject* item);
  void Insert(int32_t index, TObject* item);
  void Delete(int32_t index);
  int32_t Remove(TObject* item);
  TObject* Extract(TObject* item);
  int32_t IndexOf(const TObject* item);
  TObject* GetItem(int32_t index);
  void SetItem(int32_t index, TObject* item);
  int32_t GetCount();
  bool GetOwnsObjects();
  void SetOwnsObjects(bool value);

private:
  template <class F>
  auto Locked(F&& f);

  // Declared before the list so that it is destroyed after it.
  TMrvCriticalSection Lock;
  TMrvObjectList List;
};

// Base of objects that hand out interfaces while their owner manages their
// lifetime: reference counting is switched off.
class TMrvObjectWithInterfaces : public TObject {
public:
  static constexpr int32_t S_OK = 0;
  static constexpr int32_t E_NOINTERFACE = int32_t(0x80004002u);

  // The object as the interface `iid` when the class implements it.
  int32_t QueryInterface(const TGUID& iid, void** obj);
  int32_t _AddRef() { return -1; }
  int32_t _Release() { return -1; }

protected:
  // Classes list their interfaces here; the default implements none.
  virtual void* GetInterface(const TGUID& /*iid*/) { return nullptr; }
};

// A text returned by a callee that may fill either an 8-bit or a wide buffer.
class TMrvOutString {
public:
  char* PassAnsiString(int32_t n);
  char16_t* PassWideString(int32_t n);
  void SetValue(std::string_view value) { Ansi.assign(value); }
  void SetValue(std::u16string_view value) { Wide.assign(value); }
  std::string GetAsAnsiString() const;
  std::u16string GetAsWideString() const;
  std::vector<uint8_t> GetAsBytes() const;

private:
  std::string Ansi;
  std::u16string Wide;
};

// A stream over one heap block. Position, size and capacity are 32-bit;
// the capacity grows in steps of 4096 bytes.
class TMrvMemoryStream : public TStream {
public:
  TMrvMemoryStream() = default;
  // Takes over `block` as the stream's memory, with size and capacity equal
  // to its length.
  explicit TMrvMemoryStream(std::vector<uint8_t> block);

  int32_t Read(void* buffer, int32_t count) override;
  // Grows the block to hold position + count bytes; bytes between the old
  // size and a position beyond it read as zero.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t newSize) override;
  void SetCapacity(int32_t newCapacity);

  int32_t GetCapacity() const { return int32_t(Block.size()); }
  const uint8_t* GetMemory() const { return Block.data(); }
  uint8_t* GetMemory() { return Block.data(); }

private:
  std::vector<uint8_t> Block;  // its length is the capacity
  int32_t Position = 0;
  int32_t Size = 0;
};

// Stream codecs. Every reader checks each length it reads against the bytes
// left in the stream and against the caller's buffer; a truncated stream or
// a length beyond the data raises EBmxEngine (error 2) and allocates nothing.
void StreamWriteString(TStream& stream, std::string_view text);
std::string StreamReadString(TStream& stream);
// The text must not exceed 65535 characters.
void StreamWriteWPString(TStream& stream, std::string_view text);
std::string StreamReadWPString(TStream& stream);
void StreamWriteStr(TStream& stream, const char* text);
// Stores the text and a terminating zero in `buffer`; returns the length.
int32_t StreamReadStr(TStream& stream, std::span<char> buffer);
void StreamWriteWideString(TStream& stream, std::u16string_view text);
std::u16string StreamReadWideString(TStream& stream);
void StreamWriteWPWideString(TStream& stream, std::u16string_view text);
std::u16string StreamReadWPWideString(TStream& stream);
// Occupies 2 + 2 * fixedLen bytes; the text must not be longer than fixedLen.
void StreamWriteWPFixedLenWString(TStream& stream, std::u16string_view text, int32_t fixedLen);
std::u16string StreamReadWPFixedLenWString(TStream& stream, int32_t fixedLen);

// The platform's variant as far as streams carry it: the type code and the
// value of the kinds that have a payload.
struct TVariantValue {
  static constexpr uint16_t varEmpty = 0, varNull = 1, varSmallint = 2, varInteger = 3, varSingle = 4,
                            varDouble = 5, varOleStr = 8, varStrArg = 72, varString = 256;
  uint16_t VType = varEmpty;
  int64_t Int = 0;    // varSmallint, varInteger and other ordinal kinds
  double Real = 0.0;  // varSingle, varDouble
  std::u16string Wide;
  std::string Ansi;
};

void StreamWriteVariant(TStream& stream, const TVariantValue& value);
void StreamReadVariant(TStream& stream, TVariantValue& value);

// Paths (8-bit texts in the system's form, "\" separated).
std::string GetCleanFileName(std::string_view path);
bool mrvIsAbsolutePath(std::string_view path);
bool IsRootPath(std::string_view path);
std::string MakeAbsolutePath(std::string_view base, std::string_view name);
bool mrvDirectoryExists(std::string_view path);
bool mrvForceDirectories(std::string_view path);

// Files, by operating-system handle.
int64_t mrvGetFileSize(int handle);
bool mrvSetFileSize(int handle, int64_t size);
// Locks bytes [from, to) without waiting.
bool mrvLockFile(int handle, uint32_t from, uint32_t to);
bool mrvUnlockFile(int handle, uint32_t from, uint32_t to);
uint32_t mrvGetLastError();
void mrvSetLastError(uint32_t code);

// Texts.
int32_t mrvFindPosition(std::string_view text, int32_t line, int32_t column);
std::string mrvRightStrL(std::string_view text, int32_t n);
std::u16string mrvRightStrW(std::u16string_view text, int32_t n);
bool ExtractPartialStringW(std::u16string_view text, char16_t delimiter, char16_t quote, int32_t& pos,
                           std::u16string& part);
bool ExtractPartialStringL(std::string_view text, char delimiter, char quote, int32_t& pos, std::string& part);
// The short-text form: the part is cut to `maxLen` characters.
bool ExtractPartialString(std::string_view text, char delimiter, char quote, int32_t& pos, std::string& part,
                          int32_t maxLen = 255);
void FillStringsFromDelimitedString(std::u16string_view text, char16_t delimiter, char16_t quote,
                                    std::vector<std::u16string>& list);
std::u16string ConcatStringsItems(const std::vector<std::u16string>& list, char16_t delimiter, char16_t quote);
int32_t FindFirstDiff(std::string_view a, std::string_view b);
std::string DoubleToStr(double x);
int32_t mrvFindRevChar(char ch, std::string_view text);
std::string RandomString(int32_t minLen, int32_t maxLen);
std::u16string RandomWideString(int32_t minLen, int32_t maxLen);
double StrToDouble(std::string_view text);
bool StrEmpty(const char* p);
int64_t mrvHexStrToInt(std::string_view text);

// System.
TGUID EmptyGuid();
std::string mrvGetComputerName();
uint32_t mrvGetTickCount();
void mrvSleep(uint32_t ms);
int32_t mrvCompareDateTime(double a, double b);
double mrvLocalToUtc(double localDateTime);
template <class T>
void mrvFreeAndNil(T*& ref) {
  T* p = ref;
  ref = nullptr;
  delete p;
}
void mrvPrecondition(bool condition, std::string_view message);
inline void mrvDebugAssert(bool, std::string_view) {}
inline void mrvNotYetImplemented() {}

}  // namespace brenmox
