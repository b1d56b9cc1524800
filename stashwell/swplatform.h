#pragma once
// File-system helpers of the ZIP layers over the platform layer: code-page
// conversions, mapping of the system's paths onto Linux paths, and a few
// file-system queries in the system's terms (ANSI names, DOS times).

#include <cstdint>
#include <string>
#include <vector>

namespace stashwell::swplatform {

// Windows-1252 ("ANSI") <-> CP850 ("OEM"); characters without a match
// become '?' as the system's own conversion does.
std::string AnsiToOem(const std::string& ansi);
std::string OemToAnsi(const std::string& oem);
// Windows-1252 <-> UTF-8 (names on disk are UTF-8) and UTF-16, without
// loss: the program's own 8-bit texts (paths, names, messages) are
// Windows-1252, and a character that code page lacks (CJK, Greek, ...)
// travels in them as the byte 0x81, which the code page leaves unassigned,
// and six hexadecimal digits of its code point. So a path of any letters
// names the same file after the round trip, where a '?' in its place would
// name another, or none. A 0x81 of the text itself is written the same way.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);
std::string WideToAnsi(const std::u16string& wide);
std::u16string AnsiToWide(const std::string& ansi);
// Whether the code page spells this UTF-8 text with its own characters.
bool AnsiCanSpell(const std::string& utf8);

// A system path ("C:\dir\name", "dir/name") as a Linux path in UTF-8: "\"
// becomes "/", a drive letter maps to $TESSARINE_DRIVE_<letter> or "/", and
// an existing name is found without regard to case.
std::string MapPath(const std::string& systemPath);

bool FileExists(const std::string& systemPath);        // regular file
bool DirectoryExists(const std::string& systemPath);
bool DeleteFile(const std::string& systemPath);
bool RenameFile(const std::string& from, const std::string& to);
bool CreateDir(const std::string& systemPath);
// The directory of the running program, as a system path.
std::string ProgramFileName();

// Last write time of a file in DOS format (date in the high word), and its
// attributes in the system's bit layout (read-only 1, hidden 2, directory 16,
// archive 32). False when the file cannot be queried.
bool FileDosTimeAndAttributes(const std::string& systemPath, uint32_t& dosDateTime, uint32_t& attributes);
bool LinuxFileDosTimeAndAttributes(const std::string& linuxPath, uint32_t& dosDateTime, uint32_t& attributes);
bool SetFileDosTime(const std::string& systemPath, uint32_t dosDateTime);
bool SetLinuxFileDosTime(const std::string& linuxPath, uint32_t dosDateTime);

// One entry of a directory listing: name in ANSI, the name as the file
// system holds it (bytes, normally UTF-8), and what kind of entry it is.
// The ANSI name is lossy (a character outside Windows-1252 becomes '?'), so
// whatever must find the entry again uses RawName.
struct DirEntry {
  std::string Name;
  std::string RawName;
  bool IsDirectory = false;
  bool IsHidden = false;
  bool IsSymlink = false;
  // Neither a regular file nor a directory (a device, pipe or socket, or a
  // link to one): reading it could block or never end.
  bool IsSpecial = false;
  uint64_t Inode = 0;
};
// The entries of a directory in the order the file system lists them,
// without "." and "..". Empty when the directory cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& systemDir);
// The same for a Linux path taken as it stands; OpenError, when given,
// receives errno if the directory could not be opened, else 0.
std::vector<DirEntry> ListLinuxDirectory(const std::string& linuxDir, int* OpenError = nullptr);

// Whether the bytes are well-formed UTF-8.
bool IsUtf8(const std::string& bytes);
// A name for a message: UTF-8 as it stands, every byte that is not part of
// a well-formed UTF-8 character written as \xHH (a terminal would show
// another character, or none, in its place).
std::string ShownName(const std::string& bytes);
// A name as the file system holds it, in UTF-8: well-formed UTF-8 as it
// stands, other bytes read as Windows-1252 (as the platform compares them).
std::string DiskNameToUtf8(const std::string& raw);

// The system's text for a Windows error number as the platform layer
// reports it ("No space left on device" for 112). SavedErrno, when not 0,
// is the errno of the failed call and gives the exact text where the
// Windows number only says "general failure".
std::string SystemErrorText(uint32_t WindowsError, int SavedErrno = 0);

// Whether two Linux paths name the same existing file.
bool SameFile(const std::string& linuxA, const std::string& linuxB);

// errno -> the Windows error number the system expects.
uint32_t WindowsErrorOf(int err);

}  // namespace stashwell::swplatform
