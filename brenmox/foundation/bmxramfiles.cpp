/*
 * Keeps file contents in memory in two forms. A RAM file is a fixed block with a position: reads
 * and writes pass one bounds check, move all their bytes or none, and leave their status in
 * RamFileResult; a block made by RewriteRamFile reaches the disk only when it is closed with
 * store. The RAM text is a single growing buffer for the process, where writes append at Count and
 * reads follow their own position. Both share the helpers that read and write whole disk files.
 */
#include "brenmox/foundation/bmxramfiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "brenmox/foundation/bmxstring.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox {

namespace {

constexpr uint8_t kCR = 13, kLF = 10, kBlank = 32, kEndOfText = 26;

// Call it straight after the failing operation, before another call can replace the error. An
// error number of 0 is turned into a general failure, because callers take 0 as success.
int16_t LastIoError() {
  const uint32_t error = platform::GetLastError();
  return int16_t(error == 0 ? platform::ERROR_GEN_FAILURE : error);
}

// The count is compared with what is left, in 64 bits, so a huge count cannot overflow as position
// plus count might. With size 10 and position 8, a count of 2 passes and 3 fails; negative counts
// and closed files fail too.
bool Remains(const TBmxRamFile& file, int64_t count) {
  return file.Open && count >= 0 && count <= int64_t(file.Size) - file.Position;
}

// Reads a whole file; 0 or the platform's error number. A file above
// `limit` bytes gives -1 and reads nothing.
int32_t ReadWholeFile(std::string_view name, std::vector<uint8_t>& data, int64_t limit) {
  platform::File in;
  if (!in.Open(platform::AnsiToUtf8(name), platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               platform::FileShare::DenyWrite))
    return LastIoError();
  const int64_t size = in.Size();
  if (size < 0) return LastIoError();
  if (size > limit) return -1;
  data.assign(size_t(size), 0);
  if (size > 0 && in.ReadAt(0, data.data(), size_t(size)) != size) return LastIoError();
  return 0;
}

int32_t WriteWholeFile(std::string_view name, const void* bytes, size_t count) {
  platform::File out;
  if (!out.Open(platform::AnsiToUtf8(name), platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                platform::FileShare::DenyWrite))
    return LastIoError();
  if (count > 0 && out.WriteAt(0, bytes, count) != int64_t(count)) return LastIoError();
  // Closing is checked as well, since a write error may show up only then.
  if (!out.Close()) return LastIoError();
  return 0;
}

}  // namespace

// ------------------------------------------------------------ RAM files

void ResetRamFile(TBmxRamFile& file, std::string_view name) {
  // Cleared before reading, so a failed read leaves the file closed. The name stays empty on
  // success too, which keeps CloseRamFile from writing a file that was opened for reading.
  file = TBmxRamFile();
  std::vector<uint8_t> data;
  const int32_t result = ReadWholeFile(name, data, RamFileMaxSize);
  if (result != 0) {
    RamFileResult = int16_t(result < 0 ? 1 : result);
    return;
  }
  file.Size = int32_t(data.size());
  file.Data = std::move(data);
  file.Open = true;
  RamFileResult = 0;
}

void RewriteRamFile(TBmxRamFile& file, std::string_view name) {
  file = TBmxRamFile();
  file.Data.assign(size_t(RamFileMaxSize), 0);
  file.Size = RamFileMaxSize;
  file.Open = true;
  file.Name.assign(name);
  RamFileResult = 0;
}

// The position, not the highest byte written, decides how much is stored: after writing 100 bytes
// and seeking to 40, only the first 40 reach the disk. Closing a file that is not open leaves
// RamFileResult as it was.
void CloseRamFile(TBmxRamFile& file, bool store) {
  if (!file.Open) return;
  RamFileResult = 0;
  if (store && !file.Name.empty()) {
    RamFileResult = int16_t(WriteWholeFile(file.Name, file.Data.data(), size_t(file.Position)));
    file.Name.clear();
  }
  file.Data = std::vector<uint8_t>();
  file.Open = false;
  file.Position = 0;
  file.Size = 0;
}

void ReadRamFile(TBmxRamFile& file, void* buffer, int32_t count) {
  if (!Remains(file, count)) {
    RamFileResult = 2;
    return;
  }
  if (count > 0) std::memcpy(buffer, file.Data.data() + file.Position, size_t(count));
  file.Position += count;
  RamFileResult = 0;
}

void WriteRamFile(TBmxRamFile& file, const void* buffer, int32_t count) {
  if (!Remains(file, count)) {
    RamFileResult = 2;
    return;
  }
  if (count > 0) std::memcpy(file.Data.data() + file.Position, buffer, size_t(count));
  file.Position += count;
  RamFileResult = 0;
}

// A stored byte 26 looks the same as the end of the data; RamFileResult tells them apart, 0 for
// the byte and 2 for the end.
uint8_t ReadCharRamFile(TBmxRamFile& file) {
  uint8_t c = kEndOfText;
  ReadRamFile(file, &c, 1);
  return RamFileResult == 0 ? c : kEndOfText;
}

namespace {

// The length and characters of a stored text, checked against the data
// before anything is taken; on damage the position stays.
bool ReadCountedText(TBmxRamFile& file, std::string& text, int32_t limit) {
  text.clear();
  const int32_t start = file.Position;
  uint8_t raw[4];
  ReadRamFile(file, raw, 4);
  if (RamFileResult != 0) return false;
  // The length is stored low byte first, whatever the machine's byte order: 5, 1, 0, 0 is 5 + 256
  // = 261. That passes for ReadStrRamFile and is too long for ReadDynStrRamFile.
  const int32_t length = int32_t(uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
                                 uint32_t(raw[3]) << 24);
  if (length < 0 || length > limit || !Remains(file, length)) {
    // The four length bytes have already been read, so the position has to be put back by hand.
    file.Position = start;
    RamFileResult = 2;
    return false;
  }
  text.assign(reinterpret_cast<const char*>(file.Data.data()) + file.Position, size_t(length));
  file.Position += length;
  RamFileResult = 0;
  return true;
}

}  // namespace

void ReadStrRamFile(TBmxRamFile& file, std::string& text) { ReadCountedText(file, text, INT32_MAX); }

void ReadDynStrRamFile(TBmxRamFile& file, std::string& text) { ReadCountedText(file, text, 255); }

void WriteStrRamFile(TBmxRamFile& file, std::string_view text) {
  // Length and characters are checked together, so that a full block never ends up with a length
  // whose text is missing. A text of 3 characters needs 7 free bytes.
  if (text.size() > size_t(INT32_MAX) || !Remains(file, 4 + int64_t(text.size()))) {
    RamFileResult = 2;
    return;
  }
  const uint32_t n = uint32_t(text.size());
  const uint8_t raw[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  WriteRamFile(file, raw, 4);
  WriteRamFile(file, text.data(), int32_t(n));
}

int32_t ReadLineRamFile(TBmxRamFile& file, std::string& line, int32_t maximum) {
  line.clear();
  // At least 1, so that each call on remaining data moves the position forward.
  maximum = std::clamp(maximum, 1, 255);
  if (!file.Open || file.Position >= file.Size) return 2;
  const uint8_t* data = file.Data.data();
  const int32_t start = file.Position;
  int32_t end = start;
  while (end < file.Size && data[end] != kCR && end - start < maximum) ++end;

  int32_t result = 0;
  int32_t next = end;
  if (end < file.Size && data[end] == kCR) {
    next = end + 1;
  } else if (end - start == maximum && end < file.Size) {
    // Looks back for the last blank that fits. "AB CD EF" with a maximum of 7 stops before the F,
    // finds the blank at index 5, returns "AB CD" and goes on at index 6 with "EF".
    int32_t blank = end - 1;
    while (blank >= start && data[blank] != kBlank) --blank;
    if (blank >= start) {
      end = blank;
      next = blank + 1;
      result = 1;
    } else {
      // Cut hard: the line keeps all `maximum` bytes and the next one goes
      // on with the byte after them, so that nothing is lost.
      result = 2;
    }
  }
  line.assign(reinterpret_cast<const char*>(data) + start, size_t(end - start));
  // Takes the LF of a CR LF pair. An LF on its own does not end a line.
  if (next < file.Size && data[next] == kLF) ++next;
  file.Position = next;
  return result;
}

void SeekRamFile(TBmxRamFile& file, int32_t position) {
  // A position equal to the size is valid and means the end of the data.
  if (position < 0 || position > file.Size) {
    RamFileResult = 2;
    return;
  }
  file.Position = position;
  RamFileResult = 0;
}

int32_t RamFilePos(const TBmxRamFile& file) { return file.Position; }

bool EORamFile(const TBmxRamFile& file) { return !file.Open || file.Position >= file.Size; }

int32_t TRamFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || !File.Open) return 0;
  // ReadRamFile refuses a request that is too long as a whole, so the count is first cut to what
  // is left; this is what makes short reads possible.
  const int32_t n = std::min(count, std::max(File.Size - File.Position, 0));
  ReadRamFile(File, buffer, n);
  return RamFileResult == 0 ? n : 0;
}

int32_t TRamFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  WriteRamFile(File, buffer, count);
  return RamFileResult == 0 ? count : 0;
}

// An origin other than current or end counts from the start. A target outside the file sets status
// 2 and returns the old position; the check is made in 64 bits, before the target is narrowed.
int64_t TRamFileStream::Seek(int64_t offset, int origin) {
  int64_t target = offset;
  if (origin == soFromCurrent) target += File.Position;
  else if (origin == soFromEnd) target += File.Size;
  if (target >= 0 && target <= File.Size) SeekRamFile(File, int32_t(target));
  else RamFileResult = 2;
  return File.Position;
}

// ------------------------------------------------------------- RAM text

namespace {

constexpr int32_t kModeReading = 0, kModeWriting = 1, kModeClosed = 2;
constexpr size_t kMaxSavedTexts = 20;

struct TSavedText {
  std::u16string Name;
  std::u16string Buffer;
  int32_t Count;
};

// Count is the used part of Buffer, and what lies behind it is spare room. ReadPosition runs from
// 1 to Count + 1, where the last value means that everything has been read.
struct TRamText {
  std::u16string Buffer = std::u16string(4096, u'\0');  // its length is the capacity
  int32_t Mode = kModeWriting;
  int32_t Count = 0;
  int32_t ReadPosition = 1;  // 1-based
  std::vector<TSavedText> Saved;
};

// Never deleted, so code that runs while static objects are destroyed can still use it.
TRamText& Text() {
  static TRamText* text = new TRamText();  // lives as long as the process
  return *text;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return platform::AnsiUpperCase(platform::WideToAnsi(a)) == platform::AnsiUpperCase(platform::WideToAnsi(b)) &&
         a.size() == b.size();
}

}  // namespace

void RewriteRamText() {
  TRamText& t = Text();
  t.Mode = kModeWriting;
  t.Count = 0;
  t.ReadPosition = 1;
  RamTextResult = 0;
  std::fill(t.Buffer.begin(), t.Buffer.end(), u'\0');
}

// Rewinds for reading and clears the end status; content and Count stay, unlike in RewriteRamText.
void ResetRamText() {
  TRamText& t = Text();
  t.Mode = kModeReading;
  t.ReadPosition = 1;
  RamTextResult = 0;
}

void CloseRamText() { Text().Mode = kModeClosed; }

// Appends at Count wherever the read position is. The text must not point into the buffer itself,
// because growing it may move the memory.
void WriteRamText(std::u16string_view text) {
  if (text.empty()) return;
  TRamText& t = Text();
  const size_t needed = size_t(t.Count) + text.size();
  // The extra 255 characters save a resize on each of many small writes: 10 characters added to a
  // full buffer of 4096 make it 4361 long.
  if (needed > t.Buffer.size()) t.Buffer.resize(needed + 255, u'\0');
  std::copy(text.begin(), text.end(), t.Buffer.begin() + t.Count);
  t.Count = int32_t(needed);
}

void WriteLnRamText(std::u16string_view text) {
  WriteRamText(text);
  if (RamTextResult == 0) WriteRamText(u"\r\n");
}

void ReadRamText(std::u16string& text, int32_t n) {
  TRamText& t = Text();
  text.clear();
  // With 10 characters and read position 8, 3 are left: the 8th, 9th and 10th.
  const int32_t left = t.Count - t.ReadPosition + 1;
  if (left <= 0) {
    RamTextResult = 2;
    return;
  }
  const int32_t take = std::clamp(n, 0, left);
  text.assign(t.Buffer, size_t(t.ReadPosition - 1), size_t(take));
  t.ReadPosition += take;
}

int32_t ReadLnRamText(std::u16string& text, int32_t n) {
  TRamText& t = Text();
  text.clear();
  if (t.ReadPosition > t.Count) {
    RamTextResult = 2;
    return 2;
  }
  size_t at = size_t(t.ReadPosition - 1);
  const size_t end = size_t(t.Count);
  // Becomes 0 only when a CR LF is consumed. "ab" CR LF "cd" with n = 10 gives "ab" with 0, then
  // "cd" with 2. With n = 2 the first call stops before the CR LF and gives 2, and the next one
  // returns an empty line with 0.
  int32_t result = 2;
  while (at < end && int32_t(text.size()) < n) {
    const char16_t c = t.Buffer[at];
    if (c == u'\r' && at + 1 < end && t.Buffer[at + 1] == u'\n') {
      at += 2;
      result = 0;
      break;
    }
    text.push_back(c);
    ++at;
    // A lone CR belongs to the line together with the character after it.
    if (c == u'\r' && at < end) text.push_back(t.Buffer[at++]);
  }
  t.ReadPosition = int32_t(at) + 1;
  return result;
}

bool EOFRamText() { return RamTextResult == 2 || Text().ReadPosition > Text().Count; }

int32_t RamTextSize() { return Text().Count; }

std::u16string RamTextContent() { return Text().Buffer.substr(0, size_t(Text().Count)); }

void SaveRamText(std::u16string_view name) {
  TRamText& t = Text();
  for (TSavedText& saved : t.Saved) {
    if (SameName(saved.Name, name)) {
      saved.Buffer = t.Buffer;
      saved.Count = t.Count;
      return;
    }
  }
  // Reached only for a new name, so a full list still lets its existing copies be replaced.
  if (t.Saved.size() < kMaxSavedTexts) t.Saved.push_back(TSavedText{std::u16string(name), t.Buffer, t.Count});
}

bool RestoreRamText(std::u16string_view name) {
  TRamText& t = Text();
  // Empties the text and rewinds it before the search, so an unknown name leaves an empty RAM text
  // and not the former one. A copy that is found stays in the list and can be restored again.
  RewriteRamText();
  for (const TSavedText& saved : t.Saved) {
    if (SameName(saved.Name, name)) {
      t.Buffer = saved.Buffer;
      t.Count = saved.Count;
      return true;
    }
  }
  return false;
}

void ClearAllRamTexts() { Text().Saved.clear(); }

int32_t LoadRamTextFromFile(std::string_view name) {
  std::vector<uint8_t> data;
  const int32_t result = ReadWholeFile(name, data, INT32_MAX / 4);
  // A file above the limit comes back as -1, which is no platform error number, and is reported as
  // lack of memory.
  if (result != 0) return result < 0 ? int32_t(platform::ERROR_NOT_ENOUGH_MEMORY) : result;
  // WriteRamText appends, so the former content has to go first; by now the file has been read in
  // full.
  RewriteRamText();
  WriteRamText(platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  return 0;
}

int32_t SaveRamTextToFile(std::string_view name) {
  if (platform::AnsiUpperCase(name) == "CON") {
    CGIOutRamText();
    return 0;
  }
  // Saving to a file also rewinds the read position and clears the end status; the output to "CON"
  // leaves both alone.
  ResetRamText();
  const std::string bytes = platform::WideToAnsi(RamTextContent());
  return WriteWholeFile(name, bytes.data(), bytes.size());
}

void CGIOutRamText() {
  const std::string bytes = platform::WideToAnsi(RamTextContent());
  // Written by length, so zero characters in the text do not end the output early.
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

int32_t SubstituteInRamText(std::u16string_view placeholder, std::u16string_view text, int32_t html) {
  TRamText& t = Text();
  if (placeholder.empty()) return 1;
  const std::u16string_view content(t.Buffer.data(), size_t(t.Count));
  const size_t at = content.find(placeholder);
  if (at == std::u16string_view::npos) return 1;
  // A copy of its own, so the text passed in may even lie in the RAM text buffer.
  std::u16string replacement;
  if (html == 1) {
    for (const char16_t c : text) replacement += CharToHtmlW(c);
  } else {
    replacement.assign(text);
  }
  // Copied before anything is written, because content only views the buffer that the writes below
  // overwrite or move. For "Hi %n!" with "%n" replaced by "Bo", Count drops to 3, then "Bo" and
  // the saved "!" are appended. The inserted text is not searched again, so repeating the call
  // until it gives 1 never ends if the replacement contains the placeholder.
  std::u16string rest(content.substr(at + placeholder.size()));
  t.Count = int32_t(at);
  WriteRamText(replacement);
  WriteRamText(rest);
  return 0;
}

}  // namespace brenmox
