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
// Windows-1252 <-> UTF-8 (names on disk are UTF-8).
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);
// UTF-16 -> Windows-1252.
std::string WideToAnsi(const std::u16string& wide);
std::u16string AnsiToWide(const std::string& ansi);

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
bool SetFileDosTime(const std::string& systemPath, uint32_t dosDateTime);

// One entry of a directory listing: name in ANSI, and whether it is a directory.
struct DirEntry {
  std::string Name;
  bool IsDirectory = false;
  bool IsHidden = false;
  bool IsSymlink = false;
};
// The entries of a directory in the order the file system lists them,
// without "." and "..". Empty when the directory cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& systemDir);

// errno -> the Windows error number the system expects.
uint32_t WindowsErrorOf(int err);

}  // namespace stashwell::swplatform
