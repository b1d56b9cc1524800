#pragma once
// Script files: the text files that programs of the expression and
// procedural languages open, read and write through integer handles, and
// the process's RAM text under the fixed handle 255 ("RAMTEXT").
//
// The handle table, like the RAM text, is one per process and may be used
// by sessions in different threads: every function here takes
// ScriptFilesLock() for its whole run (a recursive lock, which the CGI
// support shares for the RAM text and its parameter tree).
//
// A handle is a file's position in the table plus 1. Position 254 always
// stays empty, so that no file gets the RAM text's 255; handles are reused
// only once the table holds 1000 entries. Failures raise EBmxEngine: 1 the
// file cannot be opened, 2 read error, 3 write error, 10 close error, 37 a
// handle that names no open file (empty text).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace brenmox::bmxfunctions {

// How characters are stored: one byte each (classic drops character 26 on
// reading; OEM converts from and to CP850; ANSI as is), or two bytes each,
// little-endian (UTF-16 and binary).
enum TBmxEasyFileType : uint8_t { eftClassic = 0, eftOem = 1, eftAnsi = 2, eftUTF16 = 3, eftBinary = 4 };
// Create (or empty), open for reading, or append (reading and writing from
// the end); the open modes let others read but not write.
enum TBmxEasyFileMode : uint8_t { efmCreate = 0, efmOpen = 1, efmAppend = 2 };

inline constexpr int16_t RamTextHandle = 255;

std::recursive_mutex& ScriptFilesLock();

class TBmxEasyFile {
public:
  TBmxEasyFile(std::string_view fileName, TBmxEasyFileType type, TBmxEasyFileMode mode);
  ~TBmxEasyFile();
  TBmxEasyFile(const TBmxEasyFile&) = delete;
  TBmxEasyFile& operator=(const TBmxEasyFile&) = delete;

  int64_t GetSize();
  bool IsEOT();
  // At most n characters, no more than remain; all that remain.
  std::u16string Read(int64_t n);
  std::u16string Read();
  // The next line without its end: LF ends it, CR ends it and takes the
  // character after it along.
  std::u16string ReadLn();
  void Write(std::u16string_view text);
  void WriteLn(std::u16string_view text);
  const std::string& GetFileName() const { return FileName; }

private:
  int BytesPerChar() const { return Type >= eftUTF16 ? 2 : 1; }
  // One character; false at the end.
  bool ReadChar(char16_t& c);
  std::u16string ReadChars(int64_t n);
  void WriteChars(std::u16string_view text);

  std::string FileName;
  TBmxEasyFileType Type;
  platform::File Stream;
  std::string Buffer;
};

// The handle (255 for "RAMTEXT", any case).
int16_t EasyOpen(std::string_view fileName, TBmxEasyFileType type, TBmxEasyFileMode mode);
// A count below 1 reads all.
void EasyRead(int64_t handle, std::u16string& text, int64_t count);
void EasyReadLn(int64_t handle, std::u16string& text);
void EasyWrite(int64_t handle, std::u16string_view text);
void EasyWriteLn(int64_t handle, std::u16string_view text);
bool EasyEOT(int64_t handle);
void EasyClose(int64_t handle);
// 100 minus the open files (negative beyond 100).
int16_t GetFileHandlesLeft();
// Closes every file; the next file gets handle 1 again.
void CloseAllTextFiles();
std::string GetUserTextName(int64_t handle);

}  // namespace brenmox::bmxfunctions
