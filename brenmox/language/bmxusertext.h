#pragma once
// User text files: the numbered text files that report programs and hosts
// open, read, write and close. Handles 1 to 100 are disk files (one slot
// each), 254 is the console (standard input and output) and 255 the
// expression language's RAM text ("RAMTEXT"). These share their names with
// the script files of bmxfunctions (bmxeasyfile) but are a table of their
// own with their own result codes, so they live in their own namespace.
//
// Files hold 8-bit (Windows-1252) text. Lines are written with CR LF and
// read up to CR LF, LF or CR. Every write goes through to the operating
// system before the call returns, so a killed process loses nothing that
// was written.
//
// Result codes (the engine's error numbers): 0 success, 1 the file could
// not be opened or no slot is free, 2 read error, 3 write error, 10 close
// error, 26 no usable file name, 37 invalid handle. For the RAM text every
// call reports the RAM text's own last result.
//
// The slots are process-wide; every function takes ScriptFilesLock(), which
// the RAM text needs anyway, so sessions on different threads do not meet.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmox::bmxusertext {

inline constexpr int16_t MaxUserTextFiles = 100;
inline constexpr int64_t ConsoleHandle = 254;
inline constexpr int64_t RamTextHandle = 255;

// Open modes.
inline constexpr uint8_t UtmRead = 1;
inline constexpr uint8_t UtmCreate = 2;
inline constexpr uint8_t UtmAppend = 9;
// Read kinds.
inline constexpr uint8_t UtkChars = 5;
inline constexpr uint8_t UtkLine = 6;

// "RAMTEXT" (any case, blanks around) gives 255. Otherwise the first free
// slot is bound to the name and opened by the mode (another mode binds it
// without opening). Handle 0 on failure, with a non-zero result: 26 for a
// name without a file part or longer than 255 characters (never cut to a
// different file), 1 when no slot is free or the file cannot be opened.
int16_t EasyOpen(std::string_view name, uint8_t mode, int16_t& result);
// Kind 5: `count` characters (all the rest when below 1), kind 6: one line.
// The console appends what it reads to `text`; files and the RAM text
// replace it.
void EasyRead(int64_t handle, uint8_t kind, std::u16string& text, int64_t count, int16_t& result);
void EasyWrite(int64_t handle, std::u16string_view text, int16_t& result);
void EasyWriteLn(int64_t handle, std::u16string_view text, int16_t& result);
bool EasyEOT(int64_t handle, int16_t& result);
void EasyClose(int64_t handle, int16_t& result);
// Free slots, 0 to 100.
int16_t GetFileHandlesLeft();
// "RAMTEXT", "" for the console, the bound name of a used slot, otherwise
// "file #n".
std::string GetUserTextName(int64_t handle);
// Closes every slot, ignoring errors.
void CloseAllTextFiles();

}  // namespace brenmox::bmxusertext
