/*
 * Serves numbered text files from one process-wide table of slots. EasyOpen turns a name into a
 * handle, and the later calls branch on that handle: the RAM text is forwarded to its own
 * functions, the console goes to stdin and stdout, and any other number is looked up with
 * UtSlotOf. Disk reads pass through a small buffer kept in the slot, while writes go straight to
 * the file. Each public call holds the script files lock from its first statement and reports
 * through `result`, so a caller has to look there as well as at the returned value.
 */
#include "brenmox/language/bmxusertext.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>

#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brenmox::bmxusertext {

namespace {

constexpr int16_t UtrOk = 0;
constexpr int16_t UtrCannotOpen = 1;
constexpr int16_t UtrRead = 2;
constexpr int16_t UtrWrite = 3;
constexpr int16_t UtrClose = 10;
constexpr int16_t UtrBadName = 26;
constexpr int16_t UtrBadHandle = 37;
constexpr size_t UtMaxName = 255;

// A slot that exists is in use, even when its File was never opened. The bytes of ReadBuffer from
// ReadPos on have been taken from the file but not yet handed to a reader.
struct TUserTextSlot {
  std::string Name;
  platform::File File;  // closed when the mode opened nothing
  std::string ReadBuffer;
  size_t ReadPos = 0;
  bool AtEnd = false;  // the file has nothing more to give
};

// A null pointer is what marks a slot as free; there is no separate flag to keep in step.
std::array<std::unique_ptr<TUserTextSlot>, MaxUserTextFiles>& UtSlots() {
  static std::array<std::unique_ptr<TUserTextSlot>, MaxUserTextFiles> slots;
  return slots;
}

// Handle 1 is index 0 and handle 100 is index 99. Null stands both for a number out of range and
// for a free slot, so one test covers both. The console and RAM text handles are out of range too,
// which is why callers must deal with them first.
TUserTextSlot* UtSlotOf(int64_t handle) {
  if (handle < 1 || handle > MaxUserTextFiles) return nullptr;
  return UtSlots()[size_t(handle - 1)].get();
}

std::string_view UtTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool UtIsRamText(std::string_view name) {
  name = UtTrim(name);
  // The length test comes first so that the loop below can index both texts up to 6.
  if (name.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != "RAMTEXT"[i]) return false;
  }
  return true;
}

// Fills the read buffer when it is used up: false at the end or on an error
// (which sets `failed`).
bool UtFill(TUserTextSlot& slot, bool& failed) {
  if (slot.ReadPos < slot.ReadBuffer.size()) return true;
  if (slot.AtEnd) return false;
  // Read fills the buffer's own memory, so it must have its full size before the call and is cut
  // to the bytes received afterwards.
  slot.ReadBuffer.resize(4096);
  const int64_t n = slot.File.Read(slot.ReadBuffer.data(), slot.ReadBuffer.size());
  if (n < 0) {
    failed = true;
    // Emptied because the enlarged buffer holds no file data. AtEnd stays false, so the next call
    // tries the file again.
    slot.ReadBuffer.clear();
    slot.ReadPos = 0;
    return false;
  }
  slot.ReadBuffer.resize(size_t(n));
  slot.ReadPos = 0;
  // Only a read of zero bytes is the end; a short read just gives a smaller buffer.
  if (n == 0) slot.AtEnd = true;
  return n > 0;
}

// False means the end or an error, and only `failed` tells the two apart.
bool UtGetChar(TUserTextSlot& slot, char& c, bool& failed) {
  if (!UtFill(slot, failed)) return false;
  c = slot.ReadBuffer[slot.ReadPos++];
  return true;
}

bool UtPeekChar(TUserTextSlot& slot, char& c, bool& failed) {
  if (!UtFill(slot, failed)) return false;
  c = slot.ReadBuffer[slot.ReadPos];
  return true;
}

// Standard input has no peek, so one character is read and pushed back. On an interactive console
// this waits until there is input.
bool UtConsoleEOT() {
  const int c = std::getc(stdin);
  if (c == EOF) return true;
  std::ungetc(c, stdin);
  return false;
}

}  // namespace

// The slot is built aside and moved into the table only after the file has opened, so a failed
// open leaves the table as it was.
int16_t EasyOpen(std::string_view name, uint8_t mode, int16_t& result) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  // Blanks count towards the limit: RAMTEXT with 300 blanks around it is not taken as the RAM text
  // and ends as a bad name below.
  if (name.size() <= UtMaxName && UtIsRamText(name)) {
    if (mode == UtmRead)
      ResetRamText();
    else if (mode == UtmCreate || mode == UtmAppend)
      RewriteRamText();
    result = UtrOk;
    return int16_t(RamTextHandle);
  }
  // A longer name would have to be cut, and the cut name is another file
  // than the one asked for.
  const std::string_view trimmed = UtTrim(name);
  // "dir\" and "C:" end in a separator and have no file part. In "a\b.txt" the separator is at 1
  // and 2 is below the length 7, so it passes.
  const size_t lastSeparator = trimmed.find_last_of("\\/:");
  const bool hasFilePart = !trimmed.empty() && (lastSeparator == std::string_view::npos ||
                                                lastSeparator + 1 < trimmed.size());
  // A zero byte inside the name would end it early wherever it is passed on as a C string.
  if (name.size() > UtMaxName || !hasFilePart || name.find('\0') != std::string_view::npos) {
    result = UtrBadName;
    return 0;
  }
  auto& slots = UtSlots();
  const auto free = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return !s; });
  if (free == slots.end()) {
    result = UtrCannotOpen;
    return 0;
  }
  auto slot = std::make_unique<TUserTextSlot>();
  // The blanks are trimmed only for the checks; the file is opened under the name as given.
  slot->Name.assign(name);
  bool ok = true;
  switch (mode) {
    case UtmRead:
      ok = slot->File.Open(slot->Name, platform::FileAccess::Read, platform::FileCreation::OpenExisting);
      break;
    case UtmCreate:
      ok = slot->File.Open(slot->Name, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways);
      break;
    case UtmAppend:
      // Appending needs an existing file, and the seek runs only when the open worked.
      ok = slot->File.Open(slot->Name, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting) &&
           slot->File.Seek(0, platform::SeekOrigin::End) >= 0;
      break;
    // The handle is valid all the same: reads on it give 2, writes give 3 and EasyEOT answers
    // true.
    default:
      break;  // bound, not opened
  }
  if (!ok) {
    result = UtrCannotOpen;
    return 0;
  }
  *free = std::move(slot);
  result = UtrOk;
  return int16_t(free - slots.begin() + 1);
}

// `count` matters for kind 5 only, and a kind that is neither 5 nor 6 reads nothing. On an invalid
// handle `text` keeps its old value.
void EasyRead(int64_t handle, uint8_t kind, std::u16string& text, int64_t count, int16_t& result) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  if (handle == RamTextHandle) {
    // The result variable is shared by the RAM text calls, so it is cleared to keep an earlier
    // failure from being reported here.
    RamTextResult = 0;
    if (kind == UtkChars)
      ReadRamText(text, count < 1 ? RamTextSize() : int32_t(std::min<int64_t>(count, INT32_MAX)));
    else if (kind == UtkLine)
      ReadLnRamText(text, INT32_MAX);
    else
      text.clear();
    result = RamTextResult;
    return;
  }
  if (handle == ConsoleHandle) {
    result = UtrOk;
    std::string bytes;
    if (kind == UtkChars) {
      int c;
      while ((count < 1 || int64_t(bytes.size()) < count) && (c = std::getc(stdin)) != EOF) bytes.push_back(char(c));
    } else if (kind == UtkLine) {
      // Kind 6 drops the old text first. Kind 5 above keeps it, and the bytes read are added
      // behind it at the end.
      text.clear();
      int c;
      while ((c = std::getc(stdin)) != EOF && c != '\n') bytes.push_back(char(c));
      // Only LF ends a console line; the CR of a CR LF pair is removed here, and a CR further
      // inside stays in the text.
      if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    } else {
      text.clear();
    }
    // getc gives EOF for the end and for an error alike. Clearing the state lets a later call read
    // again.
    if (std::ferror(stdin)) {
      std::clearerr(stdin);
      result = UtrRead;
    }
    text += platform::AnsiToWide(bytes);
    return;
  }
  TUserTextSlot* slot = UtSlotOf(handle);
  if (!slot) {
    result = UtrBadHandle;
    return;
  }
  text.clear();
  if (!slot->File.IsOpen() || slot->File.Access() == platform::FileAccess::Write) {
    result = UtrRead;
    return;
  }
  bool failed = false;
  std::string bytes;
  char c = 0;
  if (kind == UtkChars) {
    while ((count < 1 || int64_t(bytes.size()) < count) && UtGetChar(*slot, c, failed)) bytes.push_back(c);
  } else if (kind == UtkLine) {
    while (UtGetChar(*slot, c, failed)) {
      if (c == '\n') break;
      if (c == '\r') {
        char next = 0;
        // The peek refills the buffer if the CR was its last byte, so a CR LF pair split between
        // two fills is still one line end. For "a\r\nb" this call gives "a" and the next one
        // starts at "b".
        if (UtPeekChar(*slot, next, failed) && next == '\n') ++slot->ReadPos;
        break;
      }
      bytes.push_back(c);
    }
  }
  text = platform::AnsiToWide(bytes);
  // Bytes read before an error are still delivered in `text`.
  result = failed ? UtrRead : UtrOk;
}

namespace {

// Shared by EasyWrite and EasyWriteLn; `line` adds the line end after the text.
void UtWrite(int64_t handle, std::u16string_view text, bool line, int16_t& result) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  if (handle == RamTextHandle) {
    RamTextResult = 0;
    if (line)
      WriteLnRamText(text);
    else
      WriteRamText(text);
    result = RamTextResult;
    return;
  }
  if (handle == ConsoleHandle) {
    // Console output is cut to 255 characters. The line end is added after the cut, so a long line
    // still ends properly.
    std::string bytes = platform::WideToAnsi(text.substr(0, std::min<size_t>(text.size(), 255)));
    if (line) bytes += "\r\n";
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
    result = ok ? UtrOk : UtrWrite;
    return;
  }
  TUserTextSlot* slot = UtSlotOf(handle);
  if (!slot) {
    result = UtrBadHandle;
    return;
  }
  if (!slot->File.IsOpen() || slot->File.Access() == platform::FileAccess::Read) {
    result = UtrWrite;
    return;
  }
  std::string bytes = platform::WideToAnsi(text);
  if (line) bytes += "\r\n";
  // A partial write counts as an error, though the bytes that got through stay in the file.
  result = slot->File.Write(bytes.data(), bytes.size()) == int64_t(bytes.size()) ? UtrOk : UtrWrite;
}

}  // namespace

void EasyWrite(int64_t handle, std::u16string_view text, int16_t& result) { UtWrite(handle, text, false, result); }

void EasyWriteLn(int64_t handle, std::u16string_view text, int16_t& result) { UtWrite(handle, text, true, result); }

bool EasyEOT(int64_t handle, int16_t& result) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  result = UtrOk;
  if (handle == RamTextHandle) return EOFRamText();
  if (handle == ConsoleHandle) return UtConsoleEOT();
  TUserTextSlot* slot = UtSlotOf(handle);
  if (!slot) {
    // An invalid handle answers false, so a loop that reads until the end must also check
    // `result`.
    result = UtrBadHandle;
    return false;
  }
  if (!slot->File.IsOpen() || slot->File.Access() == platform::FileAccess::Write) return true;
  bool failed = false;
  char c = 0;
  // A failed read counts as the end too, which lets such a loop stop.
  return !UtPeekChar(*slot, c, failed);
}

void EasyClose(int64_t handle, int16_t& result) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  if (handle == RamTextHandle) {
    RamTextResult = 0;
    CloseRamText();
    result = RamTextResult;
    return;
  }
  if (handle == ConsoleHandle) {
    result = UtrOk;
    return;
  }
  TUserTextSlot* slot = UtSlotOf(handle);
  if (!slot) {
    result = UtrBadHandle;
    return;
  }
  const bool ok = !slot->File.IsOpen() || slot->File.Close();
  // The slot is freed even if closing failed, so the outcome has to be taken before this line.
  UtSlots()[size_t(handle - 1)].reset();
  result = ok ? UtrOk : UtrClose;
}

int16_t GetFileHandlesLeft() {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  const auto& slots = UtSlots();
  return int16_t(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return !s; }));
}

std::string GetUserTextName(int64_t handle) {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  if (handle == RamTextHandle) return "RAMTEXT";
  if (handle == ConsoleHandle) return "";
  if (const TUserTextSlot* slot = UtSlotOf(handle)) return slot->Name.substr(0, 260);
  // "file #" takes 6 characters, a 64-bit number at most 20 and the terminator 1, so 27 of the 40
  // are used at most.
  char name[40];
  std::snprintf(name, sizeof name, "file #%lld", static_cast<long long>(handle));
  return name;
}

void CloseAllTextFiles() {
  std::lock_guard<std::recursive_mutex> guard(bmxfunctions::ScriptFilesLock());
  for (auto& slot : UtSlots()) slot.reset();
}

}  // namespace brenmox::bmxusertext
