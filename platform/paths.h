#pragma once
// Paths as the system writes them (either separator, drive letters, names
// found without regard to case) and the Linux paths they stand for.
//
// A "system path" is what the system's code and data hold: `\` or `/` as
// separators, possibly a leading drive letter. A "Linux path" is what the
// kernel gets. Names reach this unit as UTF-8 (the names on disk are
// UTF-8); converting a name from the system's code page is the caller's job.
// Bytes that are not valid UTF-8 are taken as Windows-1252 characters when
// names are compared, so a name that slipped through unconverted still finds
// its file.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The Linux path for a system path: separators become `/`, runs of
// separators collapse to one. A leading drive letter (`C:`) makes the path
// absolute on that drive; the drive's root is the directory in the
// environment variable TESSARINE_DRIVE_<upper-case letter> when it is set
// and not empty, else `/`. As on Windows, `.` and `..` of a drive path are
// taken lexically and `..` never climbs above the drive's root; a
// drive-relative path (`C:name`) counts from the drive's root. A trailing
// separator is kept. Other paths (relative, or starting with a separator)
// keep their components as given.
std::string MapPath(std::string_view systemPath);

// An existing Linux path with each component spelled as it is on disk. For
// each component whose exact name is missing, the one entry of its directory
// that matches ignoring case is used. Resolution stops at the first
// component that has no match or more than one; that component and the rest
// are kept as given, so opening an existing file fails as it should and a
// new file is created with its name as given (in the directory as found).
std::string ResolveExistingPath(std::string_view linuxPath);

// MapPath, then ResolveExistingPath: how every open reaches the disk.
std::string MapAndResolvePath(std::string_view systemPath);

// The identity of an existing file or directory: its case resolved, then
// made absolute with every symbolic link, `.` and `..` removed. Two names
// of one file give the same key, so a storage that keeps one object per open
// file keys it by this. Empty when the file does not exist (last error set:
// 2 or 3).
std::string CanonicalPath(std::string_view systemPath);

// Sets the last error for a call on `linuxPath` that failed with errno. A
// missing name is ERROR_PATH_NOT_FOUND (3) rather than ERROR_FILE_NOT_FOUND
// (2) when the directory that should hold it is missing, as Windows tells
// them apart. Returns the value set.
uint32_t SetLastErrorForPath(std::string_view linuxPath);

// Whether two names are equal ignoring case as Windows compares file names
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters).
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

// Whether a file name matches a mask with `*` (any run) and `?` (one
// character), ignoring case. As on Windows, a mask ending in `.*` also
// matches names without an extension (`*.*` is every name) and a mask ending
// in `.` matches names that have no dot.
bool MatchesMask(std::string_view name, std::string_view mask);

// The classic file name helpers. They work on system paths: `\` and `/` are
// both separators, and `:` after a leading drive letter ends the drive.
//
// The path with a separator at its end; the one added is `\` when the path's
// last separator is `\`, else `/` (an empty path gives "/").
std::string IncludeTrailingPathDelimiter(std::string_view path);
// The path without its trailing separator, if it has one.
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// Everything up to and including the last separator or drive colon.
std::string ExtractFilePath(std::string_view path);
// ExtractFilePath without the trailing separator, except at a root
// ("C:\", "/").
std::string ExtractFileDir(std::string_view path);
// Everything after the last separator or drive colon.
std::string ExtractFileName(std::string_view path);
// The extension of the name including its dot, or empty.
std::string ExtractFileExt(std::string_view path);
// The path with its extension replaced by `extension` (which brings its own
// dot, or is empty to remove the extension).
std::string ChangeFileExt(std::string_view path, std::string_view extension);

}  // namespace platform
