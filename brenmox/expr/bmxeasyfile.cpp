// Script files and their process-wide handle table.

#include "brenmox/expr/bmxeasyfile.h"

#include <vector>

#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

namespace {

// Gives scripts text files through small numeric handles. A handle is the index in one
// process-wide table plus one, and closing a file empties its slot without moving the others. Each
// handle function takes the shared lock, then serves the RAM text if the handle is RamTextHandle,
// where it supports that, or looks the file up with FileOf. TBmxEasyFile does the reading and
// writing and converts between UTF-16 and the file's character type. Failures leave as EBmxEngine
// exceptions through Raise.
constexpr size_t kEmptyPosition = 254;  // handle 255 is the RAM text's
constexpr size_t kReuseFrom = 1000;

[[noreturn]] void Raise(int16_t message, std::string_view text) {
  throw EBmxEngine(message, platform::AnsiToWide(text));
}

// Owns the open files. An exception leaving a destructor would end the program, so each close is
// caught on its own and the remaining files still get theirs.
struct TTable {
  std::vector<std::unique_ptr<TBmxEasyFile>> Files;
  ~TTable() {
    // Files close when the process ends; a failing close is of no use then.
    for (auto& f : Files) {
      try {
        f.reset();
      } catch (...) {
      }
    }
  }
};
// The table is built on first use, so it does not depend on the order in which globals are
// initialised.
TTable& Table() {
  static TTable table;
  return table;
}

// Refuses zero, negative and too large handles as well as empty slots, all with the same error.
// The sign is tested before the unsigned cast. The reference lasts until the slot is reset, so
// callers keep the lock while using it.
TBmxEasyFile& FileOf(int64_t handle) {
  auto& files = Table().Files;
  if (handle <= 0 || uint64_t(handle) > files.size() || !files[size_t(handle - 1)]) Raise(err::FileNotFound, "");
  return *files[size_t(handle - 1)];
}

// The RAM text functions leave their outcome in RamTextResult, so this must run right after the
// call it checks.
void CheckRamText() {
  if (RamTextResult > 0) Raise(RamTextResult, SysText);
}

bool IsRamText(std::string_view name) { return StrCmpIAnsi(name, SysText) == 0 && name.size() == SysText.size(); }

}  // namespace

// The lock is recursive, so a thread that already holds it can still call the handle functions,
// for instance to keep several calls together.
std::recursive_mutex& ScriptFilesLock() {
  static std::recursive_mutex lock;
  return lock;
}

// --- TBmxEasyFile ----------------------------------------------------------------------------------

TBmxEasyFile::TBmxEasyFile(std::string_view fileName, TBmxEasyFileType type, TBmxEasyFileMode mode)
    : FileName(fileName), Type(type) {
  // Stays false for a mode outside the three cases, which then ends in the same error as a failed
  // open.
  bool ok = false;
  switch (mode) {
    case efmCreate:
      ok = Stream.Open(FileName, platform::FileAccess::ReadWrite, platform::FileCreation::CreateAlways,
                       platform::FileShare::DenyWrite);
      break;
    case efmOpen:
      ok = Stream.Open(FileName, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                       platform::FileShare::DenyWrite);
      break;
    // Appending needs an existing file, and a failed seek to the end counts as a failed open.
    case efmAppend:
      ok = Stream.Open(FileName, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                       platform::FileShare::DenyWrite) &&
           Stream.Seek(0, platform::SeekOrigin::End) >= 0;
      break;
  }
  if (!ok) Raise(err::CannotOpenFile, FileName);
}

TBmxEasyFile::~TBmxEasyFile() = default;

int64_t TBmxEasyFile::GetSize() {
  const int64_t size = Stream.Size();
  if (size < 0) Raise(err::ReadError, FileName);
  return size;
}

bool TBmxEasyFile::IsEOT() { return Stream.Position() >= GetSize(); }

// Returns false at the end of the file, also when just half of a two-byte character is left, and
// then leaves c alone. Two-byte types store the low byte first: AC 20 becomes U+20AC.
bool TBmxEasyFile::ReadChar(char16_t& c) {
  uint8_t bytes[2] = {};
  const int64_t n = Stream.Read(bytes, size_t(BytesPerChar()));
  if (n < 0) Raise(err::ReadError, FileName);
  if (n < BytesPerChar()) return false;
  switch (Type) {
    case eftOem: c = platform::AnsiCharToWide(uint8_t(CharToAnsi(char(bytes[0])))); break;
    case eftUTF16:
    case eftBinary: c = char16_t(bytes[0] | bytes[1] << 8); break;
    default: c = platform::AnsiCharToWide(bytes[0]); break;
  }
  return true;
}

// Allocates room for n characters before reading, so n must be limited first, as Read does.
std::u16string TBmxEasyFile::ReadChars(int64_t n) {
  const size_t width = size_t(BytesPerChar());
  std::string bytes(size_t(n) * width, '\0');
  const int64_t got = bytes.empty() ? 0 : Stream.Read(bytes.data(), bytes.size());
  if (got < 0) Raise(err::ReadError, FileName);
  // Cuts off half a character: 5 bytes at width 2 become 4.
  bytes.resize(size_t(got) / width * width);
  std::u16string text;
  text.reserve(bytes.size() / width);
  for (size_t i = 0; i < bytes.size(); i += width) {
    const uint8_t b = uint8_t(bytes[i]);
    if (width == 2) {
      text.push_back(char16_t(b | uint8_t(bytes[i + 1]) << 8));
    } else if (Type == eftClassic) {
      // Classic text drops byte 26, so the result can be shorter than n.
      if (b != 26) text.push_back(platform::AnsiCharToWide(b));
    } else if (Type == eftOem) {
      text.push_back(platform::AnsiCharToWide(uint8_t(CharToAnsi(char(b)))));
    } else {
      text.push_back(platform::AnsiCharToWide(b));
    }
  }
  return text;
}

std::u16string TBmxEasyFile::Read(int64_t n) {
  // Counts whole characters between the position and the end. Limiting n to this lets Read() ask
  // for INT64_MAX without overflowing the byte count.
  const int64_t left = (GetSize() - Stream.Position()) / BytesPerChar();
  if (n > left) n = left;
  return n > 0 ? ReadChars(n) : std::u16string();
}

std::u16string TBmxEasyFile::Read() { return Read(INT64_MAX); }

// The line comes back without its terminator. An empty result can mean an empty line or the end of
// the file; IsEOT tells them apart.
std::u16string TBmxEasyFile::ReadLn() {
  std::u16string line;
  char16_t c = 0;
  while (ReadChar(c)) {
    if (c == u'\n') break;
    if (c == u'\r') {
      // Takes the line feed of a CR LF pair, which would otherwise show up as an empty line on the
      // next call.
      char16_t ignored;
      ReadChar(ignored);
      break;
    }
    if (Type == eftClassic && c == 26) continue;
    if (line.size() == line.capacity()) line.reserve(line.size() + 100);
    line.push_back(c);
  }
  return line;
}

void TBmxEasyFile::WriteChars(std::u16string_view text) {
  if (text.empty()) return;
  Buffer.clear();
  if (BytesPerChar() == 2) {
    // Low byte first, matching ReadChar.
    for (char16_t c : text) {
      Buffer.push_back(char(c & 0xFF));
      Buffer.push_back(char(c >> 8));
    }
  } else {
    // Through the code page, not by the low byte of the character, which
    // would write another character (the euro sign as the not sign).
    Buffer = platform::WideToAnsi(text);
    // Must follow the conversion to ANSI, because it works on the bytes already in Buffer.
    if (Type == eftOem) ConvertToOem(Buffer);
  }
  // A partial write is an error too.
  if (Stream.Write(Buffer.data(), Buffer.size()) != int64_t(Buffer.size())) Raise(err::WriteError, FileName);
}

void TBmxEasyFile::Write(std::u16string_view text) { WriteChars(text); }

void TBmxEasyFile::WriteLn(std::u16string_view text) {
  std::u16string line(text);
  // Joining the line end to the text first sends both in one write, and an empty text still
  // produces a line.
  line += u"\r\n";
  WriteChars(line);
}

// --- Handles --------------------------------------------------------------------------------------

int16_t EasyOpen(std::string_view fileName, TBmxEasyFileType type, TBmxEasyFileMode mode) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (IsRamText(fileName)) {
    if (mode == efmOpen)
      ResetRamText();
    else
      RewriteRamText();
    return RamTextHandle;
  }
  // The file is opened before a slot is chosen, so a failed open throws with the table unchanged.
  auto file = std::make_unique<TBmxEasyFile>(fileName, type, mode);
  auto& files = Table().Files;
  // Below 1000 slots a closed handle is not given out again, so a script still using it gets an
  // error and not another file. From then on the first free slot is taken, except the one reserved
  // for handle 255.
  if (files.size() >= kReuseFrom) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (i != kEmptyPosition && !files[i]) {
        files[i] = std::move(file);
        return int16_t(i + 1);
      }
    }
    // Handles are 16-bit numbers: the table cannot grow beyond them.
    if (files.size() >= size_t(INT16_MAX)) Raise(err::CannotOpenFile, fileName);
  }
  // With 254 slots in use an empty one is added first, so the next file lands at index 255 and
  // gets handle 256.
  if (files.size() == kEmptyPosition) files.emplace_back();
  files.push_back(std::move(file));
  return int16_t(files.size());
}

void EasyRead(int64_t handle, std::u16string& text, int64_t count) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  // A count below 1 asks for as much as there is.
  if (count < 1) count = INT32_MAX;
  if (handle == RamTextHandle) {
    ReadRamText(text, int32_t(std::min<int64_t>(count, INT32_MAX)));
    return CheckRamText();
  }
  text = FileOf(handle).Read(count);
}

void EasyReadLn(int64_t handle, std::u16string& text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (handle == RamTextHandle) {
    ReadLnRamText(text, INT32_MAX);
    return CheckRamText();
  }
  text = FileOf(handle).ReadLn();
}

void EasyWrite(int64_t handle, std::u16string_view text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (handle == RamTextHandle) {
    WriteRamText(text);
    return CheckRamText();
  }
  FileOf(handle).Write(text);
}

void EasyWriteLn(int64_t handle, std::u16string_view text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (handle == RamTextHandle) {
    WriteLnRamText(text);
    return CheckRamText();
  }
  FileOf(handle).WriteLn(text);
}

bool EasyEOT(int64_t handle) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (handle == RamTextHandle) return EOFRamText();
  return FileOf(handle).IsEOT();
}

void EasyClose(int64_t handle) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  if (handle == RamTextHandle) {
    CloseRamText();
    return CheckRamText();
  }
  // Called for its check alone: an unknown or already closed handle raises an error before the
  // table is indexed.
  FileOf(handle);
  Table().Files[size_t(handle - 1)].reset();
}

// Counts open files only, so three open files among many closed ones give 97. EasyOpen does not
// consult this number.
int16_t GetFileHandlesLeft() {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  int32_t open = 0;
  for (const auto& f : Table().Files) open += f ? 1 : 0;
  return int16_t(100 - open);
}

// A failing close is swallowed so that the files after it are closed too. The RAM text is not
// touched.
void CloseAllTextFiles() {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  for (auto& f : Table().Files) {
    try {
      f.reset();
    } catch (...) {
    }
  }
  // No handle is valid any more: numbering starts afresh.
  Table().Files.clear();
}

// Returns a string of its own, which stays valid after the file is closed.
std::string GetUserTextName(int64_t handle) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  return FileOf(handle).GetFileName();
}

}  // namespace brenmox::bmxfunctions
