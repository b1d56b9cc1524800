/*
 * Implements the state and helpers that one session shares among its engine objects. The
 * constructor makes the value stack and sorter itself and gets the symbol store and external calls
 * from a process-wide factory, while coder and solver are handed in later and may be absent at any
 * time. Text comparisons go through a loaded language driver if there is one, otherwise through
 * the built-in collation. Errors are recorded in the session, passed on to the solver when they
 * carry a position, and written to the log, whose own failures are kept from disturbing the
 * recording. Free functions handle relation slot sets and the byte view of index vectors.
 */
#include "brenmox/foundation/bmxservices.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "brenmox/foundation/mrvlog.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/tempfiles.h"
#include "platform/text.h"

namespace brenmox {

// --- Language factory -----------------------------------------------------------

namespace {

// A function-local static is built on first use, so a registration made during static
// initialisation of another unit finds it ready.
TBmxLanguageFactory& LanguageFactory() {
  static TBmxLanguageFactory factory;
  return factory;
}

constexpr int16_t kMaxLogLevel = 4;
constexpr int32_t kLogGenerations = 5;

// A system path (8-bit, either separator, maybe a drive) as the kernel
// wants it.
std::string ToLinuxPath(std::string_view systemPath) {
  return platform::MapAndResolvePath(platform::AnsiToUtf8(systemPath));
}

// Pads on the left and does not cut: "Services" at width 20 gets 12 spaces, while a text longer
// than the width pushes the rest of the line to the right.
std::string RightAligned(std::string_view text, std::size_t width) {
  std::string out;
  if (text.size() < width) out.assign(width - text.size(), ' ');
  out.append(text);
  return out;
}

}  // namespace

// Sessions that already exist keep the objects they made. The reference from GetBmxLanguageFactory
// refers to this same object and therefore shows the new contents.
void SetBmxLanguageFactory(TBmxLanguageFactory factory) { LanguageFactory() = std::move(factory); }

const TBmxLanguageFactory& GetBmxLanguageFactory() { return LanguageFactory(); }

// --- Relation slot sets and vectors ------------------------------------------------

namespace {
// The check must come before the cast to size_t, which would turn -1 into a huge bit number. Slots
// 0 and 255 pass here although relations use 1 to 254.
bool IsSlot(int32_t slot) { return slot >= 0 && slot <= 255; }
}  // namespace

TBmxRltnIdxSet MakeEmptyRltnIdxSet() { return {}; }

TBmxRltnIdxSet MakeAllRltnIdxSet() { return AllRltnIdxSet(); }

// A slot outside 0 to 255 gives an empty set, not an error.
TBmxRltnIdxSet MakeRltnIdxSetFromIdx(int32_t slot) {
  TBmxRltnIdxSet set;
  IncludeRltnIdx(set, slot);
  return set;
}

void IncludeRltnIdx(TBmxRltnIdxSet& set, int32_t slot) {
  if (IsSlot(slot)) set.set(std::size_t(slot));
}

TBmxRltnIdxSet IncludeRltnIdxFunc(const TBmxRltnIdxSet& set, int32_t slot) {
  TBmxRltnIdxSet result = set;
  IncludeRltnIdx(result, slot);
  return result;
}

void ExcludeRltnIdx(TBmxRltnIdxSet& set, int32_t slot) {
  if (IsSlot(slot)) set.reset(std::size_t(slot));
}

void IncludeRltnIdxSet(TBmxRltnIdxSet& set, const TBmxRltnIdxSet& other) { set |= other; }

void ExcludeRltnIdxSet(TBmxRltnIdxSet& set, const TBmxRltnIdxSet& other) { set &= ~other; }

TBmxRltnIdxSet UnionRltnIdxSet(const TBmxRltnIdxSet& a, const TBmxRltnIdxSet& b) { return a | b; }

// The mask keeps bits 0 and 255 out of the result, which a plain ~set would switch on.
// Complementing twice therefore loses these two bits if they were set.
TBmxRltnIdxSet RltnIdxSetComplement(const TBmxRltnIdxSet& set) { return AllRltnIdxSet() & ~set; }

bool IsEmptyRltnIdxSet(const TBmxRltnIdxSet& set) { return set.none(); }

bool InSetRltnIdx(const TBmxRltnIdxSet& set, int32_t slot) { return IsSlot(slot) && set.test(std::size_t(slot)); }

// Holds when nothing of a is left after removing b, so an empty a is a subset of every set.
bool SubSetRltnIdx(const TBmxRltnIdxSet& a, const TBmxRltnIdxSet& b) { return (a & ~b).none(); }

// Answers 0 both for no member and for several: {7} gives 7, {7, 9} gives 0. The loop can stop at
// the second member it meets.
int16_t GetRltnIdxFromRltnIdxSet(const TBmxRltnIdxSet& set) {
  int16_t found = 0;
  for (int16_t slot = 1; slot <= 254; ++slot) {
    if (!set.test(std::size_t(slot))) continue;
    if (found != 0) return 0;
    found = slot;
  }
  return found;
}

// Entries behind the end mark keep their former contents. With {3, 8} the vector starts 3, 8, -1.
void MakeRltnIdxVectorFromSet(const TBmxRltnIdxSet& set, TBmxRltnIdxVector& vector) {
  std::size_t count = 0;
  for (int16_t slot = 1; slot <= 254; ++slot)
    if (set.test(std::size_t(slot))) vector[count++] = slot;
  if (count < vector.size()) vector[count] = -1;
}

// The loop ends at the first negative entry before comparing it, so looking for slot -1 answers -1
// and not the position of the end mark.
int16_t InRltnIdxVector(const TBmxRltnIdxVector& vector, int32_t slot) {
  for (std::size_t i = 0; i < vector.size() && vector[i] >= 0; ++i)
    if (vector[i] == slot) return int16_t(i);
  return -1;
}

// The order of the vector decides, not the slot number: entries 9, 4 with both in the set give 9.
// A negative entry fails InSetRltnIdx and is passed over.
int16_t FindFirstRltnIdx(const TBmxRltnIdxVector& vector, const TBmxRltnIdxSet& set) {
  for (int16_t entry : vector)
    if (InSetRltnIdx(set, entry)) return entry;
  return 0;
}

void ClearIndexVector(TIndexVector& vector) { vector.fill(TIndexVectorItem{}); }

void ClearIndexVector(TLongIndexVector& vector) { vector.fill(TIndexVectorItem{}); }

// The source fills just the first 10 of 256 items; clearing first keeps items of an earlier
// definition from remaining behind them.
void AssignIndexVector(TLongIndexVector& destination, const TIndexVector& source) {
  ClearIndexVector(destination);
  std::copy(source.begin(), source.end(), destination.begin());
}

// Offset / 5 picks the item and offset % 5 the byte in it: offset 12 is item 2, byte 2, the low
// byte of its ByteCount. Shifts make the result independent of the machine's byte order and of
// padding in the struct. Past the end it reads 0.
uint8_t GetIndexVectorByte(std::span<const TIndexVectorItem> vector, std::size_t offset) {
  const std::size_t item = offset / 5;
  if (item >= vector.size()) return 0;
  const TIndexVectorItem& v = vector[item];
  switch (offset % 5) {
    case 0: return uint8_t(v.ColumnNo);
    case 1: return uint8_t(v.ColumnNo >> 8);
    case 2: return uint8_t(v.ByteCount);
    case 3: return uint8_t(v.ByteCount >> 8);
    default: return v.KeyType;
  }
}

// Replaces one byte and keeps the other half of a 16-bit field: ColumnNo 0x1234 with 0xFF written
// to byte 0 becomes 0x12FF. A write past the end is dropped.
void SetIndexVectorByte(std::span<TIndexVectorItem> vector, std::size_t offset, uint8_t value) {
  const std::size_t item = offset / 5;
  if (item >= vector.size()) return;
  TIndexVectorItem& v = vector[item];
  switch (offset % 5) {
    case 0: v.ColumnNo = uint16_t((v.ColumnNo & 0xFF00) | value); break;
    case 1: v.ColumnNo = uint16_t((v.ColumnNo & 0x00FF) | (value << 8)); break;
    case 2: v.ByteCount = uint16_t((v.ByteCount & 0xFF00) | value); break;
    case 3: v.ByteCount = uint16_t((v.ByteCount & 0x00FF) | (value << 8)); break;
    default: v.KeyType = value; break;
  }
}

// The caller provides 5 bytes per item, 50 for a TIndexVector and 1280 for a TLongIndexVector;
// nothing here can check it.
void IndexVectorToBytes(std::span<const TIndexVectorItem> vector, uint8_t* bytes) {
  for (std::size_t i = 0; i < vector.size() * 5; ++i) bytes[i] = GetIndexVectorByte(vector, i);
}

// Reads 5 bytes for every item of the vector, so the source must be that long. Bytes 0x34, 0x12
// give column 0x1234.
void IndexVectorFromBytes(const uint8_t* bytes, std::span<TIndexVectorItem> vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const uint8_t* p = bytes + 5 * i;
    vector[i] = TIndexVectorItem{uint16_t(p[0] | p[1] << 8), uint16_t(p[2] | p[3] << 8), p[4]};
  }
}

namespace {
// Two items of 5 bytes stand before the text, so the length byte falls on the first byte of item
// 2.
constexpr std::size_t kVectorTextOffset = 10;
}  // namespace

std::string GetIndexVectorText(std::span<const TIndexVectorItem> vector) {
  const std::size_t capacity = vector.size() * 5;
  // Also protects the subtraction below: with a capacity of 10, capacity - 10 - 1 would wrap round
  // to a huge unsigned number.
  if (capacity <= kVectorTextOffset) return {};
  std::size_t length = GetIndexVectorByte(vector, kVectorTextOffset);
  // The length byte may come from stored data and is not relied on. Ten items give 50 bytes, which
  // leaves 50 - 10 - 1 = 39 characters at most.
  length = std::min(length, capacity - kVectorTextOffset - 1);
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = char(GetIndexVectorByte(vector, kVectorTextOffset + 1 + i));
  return text;
}

void SetIndexVectorText(std::span<TIndexVectorItem> vector, std::string_view text) {
  const std::size_t capacity = vector.size() * 5;
  if (capacity <= kVectorTextOffset) return;
  // The smallest of three limits counts: the text, what one length byte can state, and the room.
  // Ten items hold 39 characters; 256 items have room for 1269, so there 255 is the limit. Bytes
  // behind the new text stay as they were.
  const std::size_t length = std::min({text.size(), std::size_t(255), capacity - kVectorTextOffset - 1});
  SetIndexVectorByte(vector, kVectorTextOffset, uint8_t(length));
  for (std::size_t i = 0; i < length; ++i)
    SetIndexVectorByte(vector, kVectorTextOffset + 1 + i, uint8_t(text[i]));
}

// --- SQL parser exception ------------------------------------------------------------

ESqlParser::ESqlParser(int16_t errorCode, int32_t row, int32_t column, std::string_view detail)
    : ESqlParser(errorCode, row, column, detail, std::u16string()) {}

// Builds the whole message and delegates to the protected constructor, which is chosen because its
// first argument is a string. The error code indexes Msg and so must be a number of that table.
ESqlParser::ESqlParser(int16_t errorCode, int32_t row, int32_t column, std::string_view detail,
                       std::u16string lineText)
    : ESqlParser("SQL syntax error at row " + std::to_string(row) + ", column " + std::to_string(column) + ": " +
                     BmxFormatMessage(Msg[errorCode], detail),
                 errorCode, row, column, detail, std::move(lineText)) {}

ESqlParser::ESqlParser(std::string message, int16_t errorCode, int32_t row, int32_t column,
                       std::string_view detail, std::u16string lineText)
    : platform::Exception(std::move(message)),
      ErrorCode(errorCode),
      Row(row),
      Column(column),
      Detail(detail),
      LineText(std::move(lineText)) {}

// --- Services --------------------------------------------------------------------

bool IsValidLangDriverName(std::string_view name) {
  // Explicit ranges are used instead of the C character functions, so neither the locale nor 8-bit
  // letters widen what is accepted. The finished file name, prefix included, must then pass the
  // platform's check as well.
  if (name.empty() || name.size() > MaxLangDriverNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return platform::IsPlainLibraryName(std::string(LangDriverPrefix) + std::string(name));
}

// The sorter keeps to the stack it is given and the symbol store receives both, hence this order.
// An empty factory function leaves its pointer null, so callers of GetVariables and
// GetExternalCalls must expect nullptr.
TBmxServices::TBmxServices(int16_t sessionNumber) : SessionNumber(sessionNumber) {
  Stack = std::make_unique<TBmxStack>();
  Sorter = std::make_unique<TBmxSorter>(*Stack);
  const TBmxLanguageFactory& factory = GetBmxLanguageFactory();
  if (factory.CreateVariables) Variables = factory.CreateVariables(*Stack, *Sorter);
  if (factory.CreateExternalCalls) ExternalCalls = factory.CreateExternalCalls();
}

TBmxServices::~TBmxServices() {
  // Switching the log off writes a closing line, which can throw; an exception leaving a
  // destructor would end the program.
  try {
    SetLogLevel(0);
  } catch (const platform::Exception&) {
    // The closing line could not be written; the file is closed below.
  }
  CloseLogFile();
  // Spelled out because destroying the members in reverse order of declaration would free the
  // external calls before solver and coder. The driver library is a member too and stays loaded
  // until this body is done.
  Solver.reset();
  Coder.reset();
  ExternalCalls.reset();
  Variables.reset();
  Sorter.reset();
  Stack.reset();
}

// Stack, sorter, symbol store and external calls outlive the database. After this the solver is
// null, which the error functions test for.
void TBmxServices::CloseServices() {
  Solver.reset();
  Coder.reset();
}

void TBmxServices::SetPrivateDir(std::string_view directory) {
  if (directory.empty()) {
    // The user's own temporary directory (0700): log files and temporary
    // tables must not be readable or plantable by others. When it cannot be
    // had, the directory stays empty and nothing is written anywhere else.
    const std::string temp = platform::TempDirectory();
    // An empty answer stays empty instead of getting a delimiter, because SetLogLevel takes an
    // empty PrivateDir as the sign that no log may be opened.
    PrivateDir = temp.empty() ? std::string() : platform::IncludeTrailingPathDelimiter(platform::Utf8ToAnsi(temp));
    return;
  }
  PrivateDir = platform::IncludeTrailingPathDelimiter(directory);
}

TMrvFileSystem* TBmxServices::DetermineFileSystem(std::string_view directory) const {
  return platform::ExcludeTrailingPathDelimiter(directory).empty() ? DataFileSystem : OSFileSystem;
}

void TBmxServices::SetRltnCallbacks(TFindRltnIdxProc find, void* findContext, TCalcRltnHdlProc calc,
                                    void* calcContext) {
  // The contexts are handed back unchanged on each call and are not owned; they must live until
  // other callbacks are set.
  FindRltnIdxCallback = find;
  FindRltnIdxContext = findContext;
  CalcRltnHdlCallback = calc;
  CalcRltnHdlContext = calcContext;
}

int16_t TBmxServices::FindRltnIdx(std::string_view name) const {
  return FindRltnIdxCallback ? FindRltnIdxCallback(FindRltnIdxContext, name) : int16_t(0);
}

int16_t TBmxServices::CalcRltnHdl(int16_t slot) const {
  return CalcRltnHdlCallback ? CalcRltnHdlCallback(CalcRltnHdlContext, slot) : int16_t(0);
}

std::string TBmxServices::MaximumStringL(int32_t n) { return std::string(std::size_t(std::max(n, 0)), '\x7F'); }

std::u16string TBmxServices::MaximumStringU(int32_t n) {
  return std::u16string(std::size_t(std::max(n, 0)), u'\x7F');
}

// --- Language driver ----------------------------------------------------------------

void TBmxServices::SetSolverErrorDetail(std::string_view name) {
  if (Solver) Solver->SetErrorDetail(platform::AnsiToWide(name));
}

int16_t TBmxServices::CheckLangDriver(std::string_view name, bool keep) {
  if (name == LangDriverName) return 0;
  // "*" means that no table has fixed the collation yet. Once a name, or the empty name, is set, a
  // different one is refused until ResetLangDriver, so a session does not mix two sort orders.
  if (LangDriverName != "*") {
    SetSolverErrorDetail(name);
    return -BmxErrLangDriverMismatch;
  }
  if (name.empty()) {
    LangDriverName.clear();
    return 0;
  }
  // The name comes from a table header: only a plain name, and only from
  // the driver directory, may decide which code is loaded.
  if (!IsValidLangDriverName(name)) {
    SetSolverErrorDetail(name);
    return -BmxErrLangDriverNotFound;
  }
  const std::string directory =
      platform::MapPath(platform::AnsiToUtf8(platform::IncludeTrailingPathDelimiter(LangDriverDir)));
  // Held locally until every check has passed, so a refused driver leaves DriverLibrary and the
  // three entry pointers untouched.
  platform::DynamicLibrary library;
  if (!library.Load(std::string(LangDriverPrefix) + std::string(name), {directory}))
    return -BmxErrLangDriverNotFound;
  auto* getVersion = library.GetFunction<TGetVersionProc>("GetVersion");
  auto* compareL = library.GetFunction<TCompareStrLProc>("CompareStrL");
  auto* compareW = library.GetFunction<TCompareStrWProc>("CompareStrW");
  if (!getVersion || !compareL || !compareW) return -BmxErrLangDriverNotFound;
  // The version is asked before the comparisons are called for the first time.
  if (getVersion() < MinLangDriverVersion) {
    SetSolverErrorDetail(name);
    return -BmxErrLangDriverNotFound;
  }
  // A trial call with one character each. An answer of -1 is the normal "a before b"; anything
  // lower is taken as the driver reporting a failure.
  if (compareL("a", "b", 1, 1, 0) < -1 || compareW(u"a", u"b", 1, 1, 0) < -1)
    return -BmxErrLangDriverNotSupported;
  if (keep) {
    // The entry pointers are valid just as long as the library is loaded, so they are stored
    // together with it. LangDriverName is still "*" here, so no earlier driver is replaced.
    DriverLibrary = std::move(library);
    GetVersion = getVersion;
    CompareStrL = compareL;
    CompareStrW = compareW;
    LangDriverName.assign(name);
  }
  return 0;
}

int16_t TBmxServices::LoadLangDriver(std::string_view name) { return CheckLangDriver(name, true); }

int16_t TBmxServices::TestLangDriver(std::string_view name) { return CheckLangDriver(name, false); }

void TBmxServices::ResetLangDriver() {
  // The pointers go first, so that no comparison can reach code that Unload has removed. The name
  // "*" lets the next table choose a driver again.
  GetVersion = nullptr;
  CompareStrL = nullptr;
  CompareStrW = nullptr;
  DriverLibrary.Unload();
  LangDriverName = "*";
}

namespace {
constexpr TStrCmpOptions kDriverOptions = scoCaseSensitive | scoPartialCompare;
}

int32_t TBmxServices::StrCompare(std::string_view s1, std::string_view s2, TStrCmpOptions options) const {
  return StrCompareL(s1.data(), int32_t(s1.size()), s2.data(), int32_t(s2.size()), options);
}

int32_t TBmxServices::StrCompareL(const char* s1, int32_t len1, const char* s2, int32_t len2,
                                  TStrCmpOptions options) const {
  // The driver takes both texts and then both lengths, unlike the parameters of this method.
  // Options outside the mask reach the built-in comparison alone.
  if (CompareStrL) return CompareStrL(s1, s2, len1, len2, uint8_t(options & kDriverOptions));
  return StrCmpL(s1, s2, len1, len2, options);
}

// Lengths count 16-bit units, not bytes.
int32_t TBmxServices::StrCompareU(const char16_t* s1, int32_t len1, const char16_t* s2, int32_t len2,
                                  TStrCmpOptions options) const {
  if (CompareStrW) return CompareStrW(s1, s2, len1, len2, uint8_t(options & kDriverOptions));
  return StrCmpU(s1, s2, len1, len2, options);
}

int32_t TBmxServices::StrCompareW(std::u16string_view s1, std::u16string_view s2, TStrCmpOptions options) const {
  return StrCompareU(s1.data(), int32_t(s1.size()), s2.data(), int32_t(s2.size()), options);
}

// --- Last error ---------------------------------------------------------------------

void TBmxServices::SetLastError(int16_t number, std::string_view detail) {
  if (number == BmxNoNewError) return;
  if (number < 1 || number > BmxMaxErrorNumber) {
    // A number the message table does not know would leave the error
    // without a message; keep the failure, and say which number it was.
    std::string named = "error " + std::to_string(number);
    if (!detail.empty()) named += ": " + std::string(detail);
    // The call recurses once at most, since UnknownError is itself in the table. Number 0 with
    // detail "x" is recorded with the detail "error 0: x".
    SetLastError(err::UnknownError, named);
    return;
  }
  // Stored negated, while callers pass the positive number. The fields must be set before the log
  // line, whose text GetLastErrorMsg builds from them.
  LastErrorNumber = int16_t(-number);
  LastErrorDetail.assign(detail);
  ErrorState = 1;
  if (number == err::RecNotFound) return;
  try {
    WriteLogLine(2, "Error " + std::to_string(number), GetLastErrorMsg());
  } catch (const platform::Exception&) {
    // Recording an error must not fail because the log cannot be written.
  }
}

void TBmxServices::SetLastErrorPos(int16_t number, std::string_view detail, uint16_t position,
                                   std::string_view text, bool force) {
  // ErrorState is 0 without an error, 1 with an error, 2 once a position is known. After
  // SetLastError(25), an unforced call with 37 keeps 25 and adds text and position; a further
  // unforced call changes neither.
  if ((force || ErrorState == 0) && number != BmxNoNewError) SetLastError(number, detail);
  if (force || ErrorState < 2) {
    LastErrorText.assign(text);
    // One space for one tab keeps the length, so LastErrorPosition still points to the same
    // character.
    std::replace(LastErrorText.begin(), LastErrorText.end(), '\t', ' ');
    LastErrorPosition = position;
    ErrorState = 2;
    if (Solver) Solver->SetSysError(number, detail.substr(0, 255));
  }
}

void TBmxServices::SetLastErrorWithMaxLength(int16_t number, std::string_view detail, std::size_t maxLength) {
  // Set before SetLastError, because that already formats the message for the log and needs the
  // length to do so.
  MaxLengthNumber = int16_t(-number);
  MaxLengthDetail.assign(detail);
  MaxLength = maxLength;
  SetLastError(number, detail);
}

void TBmxServices::ClearLastError() {
  MaxLengthNumber = 0;
  MaxLengthDetail.clear();
  MaxLength = 0;
  ErrorState = 0;
  LastErrorNumber = 0;
  LastErrorDetail.clear();
  LastErrorText.clear();
  LastErrorPosition = 0;
}

std::string TBmxServices::GetLastErrorMsg() const {
  if (LastErrorNumber == 0) return {};
  // Number and detail must both match; another error recorded in between gets its plain message,
  // and the remembered length waits for its own error to return.
  if (MaxLengthNumber != 0 && LastErrorNumber == MaxLengthNumber && LastErrorDetail == MaxLengthDetail)
    return BmxErrorTextWithMaxLength(-LastErrorNumber, LastErrorDetail, MaxLength);
  return BmxErrorText(-LastErrorNumber, LastErrorDetail);
}

// --- Session log -------------------------------------------------------------------

std::string TBmxServices::LogFileName(int32_t generation) const {
  // Connection 7, generation 1 gives "BmxLog7_01.txt". The name follows the current ConnectionId,
  // not the file that is open.
  char name[64];
  std::snprintf(name, sizeof name, "BmxLog%u_%.2d.txt", unsigned(ConnectionId), int(generation));
  return PrivateDir + name;
}

void TBmxServices::CloseLogFile() {
  if (LogFd >= 0) ::close(LogFd);
  LogFd = -1;
}

int16_t TBmxServices::SetLogLevel(int16_t level) {
  // Files are rotated just on the step from off to on; a change between two levels above 0 goes on
  // in the same file.
  if (LogLevel == 0 && level > 0) {
    const std::string first = LogFileName(1);
    int fd = -1;
    if (!PrivateDir.empty()) {
      // Runs from the oldest down so that each target name is already free: 5 is deleted, 4
      // becomes 5, and so on to 1 becoming 2. Counting upwards, 1 would overwrite 2.
      for (int32_t generation = kLogGenerations; generation >= 1; --generation) {
        const std::string path = ToLinuxPath(LogFileName(generation));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Names, not what they point to: a planted link is moved or removed
        // itself and never followed.
        if (generation == kLogGenerations) ::unlink(path.c_str());
        else ::rename(path.c_str(), ToLinuxPath(LogFileName(generation + 1)).c_str());
      }
      const std::string path = ToLinuxPath(first);
      // O_NONBLOCK keeps the open from hanging on a pipe without a reader, and O_CLOEXEC keeps the
      // descriptor from programs the process starts.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0600);
      struct stat st {};
      // Asks the open descriptor, not the name, so the answer concerns the very file that will be
      // written.
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
      }
      // Non-blocking mode served the open alone; WriteLogLine would take a "try again" answer as a
      // write error.
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (fd < 0) {
      // LogLevel is still 0, so recording this error does not try to write to the log that could
      // not be opened.
      SetLastError(BmxErrWriteFile, first);
      return -BmxErrWriteFile;
    }
    // Descriptor and level must both be set before the first line, or WriteLogLine would return
    // without writing it.
    LogFd = fd;
    LogLevel = std::min(level, kMaxLogLevel);
    WriteLogLine(1, "Services", "Brenmox log file opened");
    return 0;
  }
  if (LogLevel > 0 && level <= 0) {
    try {
      WriteLogLine(1, "Services", "Brenmox log file closed");
    } catch (...) {
      // A failed closing line still leaves the log off and the descriptor closed before the caller
      // sees the exception.
      CloseLogFile();
      LogLevel = 0;
      throw;
    }
    CloseLogFile();
    LogLevel = 0;
    return 0;
  }
  LogLevel = std::clamp<int16_t>(level, 0, kMaxLogLevel);
  return 0;
}

void TBmxServices::LogMessage(int16_t level, std::u16string_view source, std::u16string_view message) {
  // Tested here too, to spare the two text conversions when the line would be dropped.
  if (LogLevel <= 0 || level > LogLevel) return;
  WriteLogLine(level, platform::WideToAnsi(source), platform::WideToAnsi(message));
}

void TBmxServices::WriteLogLine(int16_t level, std::string_view source, std::string_view message) {
  if (LogLevel <= 0 || level > LogLevel || LogFd < 0) return;
  // Time, level and source take 12, 2 and 20 places, so the message starts at column 35 unless one
  // of them is longer.
  std::string line = RightAligned(LogDateTimeText(platform::Now()), 12);
  line += RightAligned(std::to_string(level), 2);
  line += RightAligned(source, 20);
  line += message;
  line += "\r\n";
  // Written straight to the file, so every line is out as soon as it is
  // written.
  std::size_t done = 0;
  // A write may take just part of the line or be interrupted by a signal; the loop goes on from
  // the bytes already written.
  while (done < line.size()) {
    const ssize_t n = ::write(LogFd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno and would repeat for ever, so it counts as a full disk.
      // SetLastError swallows the exception; LogMessage passes it on.
      const uint32_t error = n < 0 ? platform::ErrorFromErrno(errno) : platform::ERROR_DISK_FULL;
      throw EInOutError("Error while writing the session log " + LogFileName(1), int32_t(error));
    }
    done += std::size_t(n);
  }
}

}  // namespace brenmox
