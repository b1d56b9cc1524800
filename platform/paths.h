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
// A component holding a NUL byte is never looked up.
std::string ResolveExistingPath(std::string_view linuxPath);

// Why ResolvePath left a component as given.
enum class PathLookup : uint8_t {
  Found,       // every component exists, spelled as on disk
  Missing,     // a component has no entry, exactly or ignoring case
  Ambiguous,   // a component matches several entries ignoring case, none exactly
  Unreadable,  // a directory could not be searched (not a directory, no right)
};

struct ResolvedPath {
  std::string Path;  // as ResolveExistingPath gives it
  PathLookup Lookup = PathLookup::Found;
  // Resolution stopped at the last component (its directory was found).
  bool StoppedAtLast = false;
};

// ResolveExistingPath, telling why it stopped: a caller about to create a
// name must not create a third spelling beside two case twins. Each step
// starts from the directory found so far, so the cost grows with the
// number of components, not with its square.
ResolvedPath ResolvePath(std::string_view linuxPath);

// Checks and maps a system path that is about to reach the kernel. False,
// with the last error set, for a name that would reach another file than
// the one it spells: one holding a NUL byte (ERROR_INVALID_NAME, 123; the
// kernel would read the name only up to it), an empty one
// (ERROR_PATH_NOT_FOUND, 3), or one whose Linux path is PATH_MAX bytes or
// longer (ERROR_FILENAME_EXCED_RANGE, 206; the kernel takes no such path).
bool MapName(std::string_view systemPath, std::string& linuxPath);
// MapName, then ResolvePath, with the same checks on the resolved path.
bool MapAndResolveName(std::string_view systemPath, ResolvedPath& resolved);

// MapPath, then ResolveExistingPath: how every open reaches the disk. Empty,
// with the last error set, for a name MapName refuses.
std::string MapAndResolvePath(std::string_view systemPath);

// The identity of an existing file or directory: its case resolved, then
// made absolute with every symbolic link, `.` and `..` removed. Two names
// of one file give the same key, so a storage that keeps one object per open
// file keys it by this. Empty when the file does not exist (last error set:
// 2 or 3) or the name is refused by MapName.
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
