#pragma once
// RAM files: a whole file read into memory, or a memory block written and
// then stored as a file, with typed reads and writes.
//
// The RAM text: one wide text for the whole process that programs write to
// and read from like a file, save under names, load from and save to files
// and send to standard output as a CGI response. File functions reach it
// under the reserved name "RAMTEXT".
//
// The RAM text, its saved copies and the two status variables are shared by
// the process and have no lock: one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/streambase.h"

namespace brenmox {

// The name under which file functions reach the RAM text.
inline constexpr std::string_view SysText = "RAMTEXT";

// The largest file a RAM file reads, and the block a written one gets.
inline constexpr int32_t RamFileMaxSize = 2000000;

// Status of the last RAM file operation: 0 success, 1 file too large,
// 2 read, write or seek beyond the end, otherwise the platform's error
// number of the open, read, write or close.
inline int16_t RamFileResult = 0;
// 0, or 2 once a read of the RAM text found its end.
inline int16_t RamTextResult = 0;

struct TBmxRamFile {
  std::vector<uint8_t> Data;  // empty while closed
  int32_t Position = 0;
  // For reading the file's size; for writing the block's capacity.
  int32_t Size = 0;
  bool Open = false;
  // The file written at close; empty for reading.
  std::string Name;
};

// Reads the named file whole; a file above RamFileMaxSize gives status 1
// and leaves the RAM file closed.
void ResetRamFile(TBmxRamFile& file, std::string_view name);
// A new block of RamFileMaxSize bytes, stored under the name at close.
void RewriteRamFile(TBmxRamFile& file, std::string_view name);
// With store, writes the bytes before the position to the kept name
// (creating or overwriting the file); then frees the block.
void CloseRamFile(TBmxRamFile& file, bool store);
// Copy count bytes and advance. When fewer than count bytes remain before
// the size, nothing is copied and the status is 2.
void ReadRamFile(TBmxRamFile& file, void* buffer, int32_t count);
void WriteRamFile(TBmxRamFile& file, const void* buffer, int32_t count);
// The next byte; 26 at the end.
uint8_t ReadCharRamFile(TBmxRamFile& file);
// A 32-bit length, then the 8-bit characters. A length that is negative or
// runs past the data gives status 2, an empty text and the position as it
// was.
void ReadStrRamFile(TBmxRamFile& file, std::string& text);
void WriteStrRamFile(TBmxRamFile& file, std::string_view text);
// The same form into a short text: a length above 255 is damage (status 2).
void ReadDynStrRamFile(TBmxRamFile& file, std::string& text);
// The next line of at most `maximum` (1 to 255) bytes, ended by CR (and an
// LF after it). Result 0 for a line ended by CR or the end of the data; 1
// when the line was broken at its last blank (consumed); 2 when it was cut
// at the maximum without a blank (the next line goes on with the following
// byte) or when nothing was left.
int32_t ReadLineRamFile(TBmxRamFile& file, std::string& line, int32_t maximum);
// Positions from 0 to the size; beyond it the status is 2 and the position
// stays.
void SeekRamFile(TBmxRamFile& file, int32_t position);
int32_t RamFilePos(const TBmxRamFile& file);
// True when the file is not open or the position has reached the size.
bool EORamFile(const TBmxRamFile& file);

// A stream over a RAM file. Reads return the bytes there were (so that a
// short read is seen as one); writes return the count stored, 0 when the
// block is full.
class TRamFileStream : public TStream {
public:
  explicit TRamFileStream(TBmxRamFile& file) : File(file) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  // A RAM file keeps its size; nothing happens.
  void SetSize(int64_t) override {}

private:
  TBmxRamFile& File;
};

// ------------------------------------------------------------- RAM text

void RewriteRamText();
void ResetRamText();
void CloseRamText();
void WriteRamText(std::u16string_view text);
void WriteLnRamText(std::u16string_view text);
// The next min(n, what is left) characters; at the end RamTextResult
// becomes 2 and the text is empty.
void ReadRamText(std::u16string& text, int32_t n);
// The next line of at most n characters without its CR LF: 0 for a
// complete line, 2 otherwise.
int32_t ReadLnRamText(std::u16string& text, int32_t n);
bool EOFRamText();
int32_t RamTextSize();
// The content (the first RamTextSize characters).
std::u16string RamTextContent();
// At most 20 names (ignoring case); saving under an existing name replaces
// its copy, a 21st name saves nothing.
void SaveRamText(std::u16string_view name);
bool RestoreRamText(std::u16string_view name);
void ClearAllRamTexts();
// Reads the whole file as Windows-1252 text: 0, or the platform's error
// number (the RAM text is unchanged when the file cannot be read).
int32_t LoadRamTextFromFile(std::string_view name);
// "CON" (any case) sends the RAM text to standard output; otherwise the
// file is created or overwritten with the content as Windows-1252 text.
int32_t SaveRamTextToFile(std::string_view name);
void CGIOutRamText();
// Replaces the first occurrence of the placeholder, HTML-escaped first when
// html is 1: 0, or 1 when the placeholder does not occur.
int32_t SubstituteInRamText(std::u16string_view placeholder, std::u16string_view text, int32_t html);

}  // namespace brenmox
