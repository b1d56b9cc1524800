/*
 * Builds and splits the 8-bit names of a table's files and runs small file operations by name.
 * FSplit is the base: F_Name, TestExt and DetermineBlobFormat read its parts, and table paths are
 * put together behind a directory closed by BmxIncludeTrailingDelimiter. Names stay in their 8-bit
 * form and become UTF-8, or a resolved Linux path, only where the system is called.
 */
#include "brenmox/foundation/bmxfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "brenmox/foundation/bmxstring.h"
#include "brenmox/foundation/mrvfilesystem.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Counts the dot. FSplit and TestExt must cut to the same length, or a longer extension would
// never match itself.
constexpr size_t kExtStrLength = 16;


// Where the file name of a path starts: after the last delimiter or the
// drive's colon.
size_t FileNameStart(std::string_view path) {
  // "C:x.dat" has its colon at 1, so the name starts at 2; a path without a delimiter is all name.
  const size_t at = path.find_last_of("\\/:");
  return at == std::string_view::npos ? 0 : at + 1;
}

// For the direct stat, lstat and chmod calls, which need a real Linux path; the platform functions
// get only the UTF-8 name. Callers treat an empty result as a failure.
std::string ToLinux(std::string_view name) { return platform::MapAndResolvePath(platform::AnsiToUtf8(name)); }

}  // namespace

bool IsRelationDataFile(std::string_view dataFileName) { return TestExt(dataFileName, RelExt); }

const TBmxMultiUserExtensions& MultiUserExtensions(bool relationTable) {
  return relationTable ? RelationMultiUserExtensions : NormalMultiUserExtensions;
}

std::string LockFileBaseName(std::string_view physicalDirectory, std::string_view containerFileName,
                             std::string_view tableName) {
  // Directory "C:\db", container "C:\db\all.x" and table "cust" give "C:\db\all!cust".
  std::string base = BmxIncludeTrailingDelimiter(physicalDirectory);
  if (!containerFileName.empty()) base += F_Name(containerFileName) + "!";
  return base + std::string(tableName);
}

std::string RedoLogBaseName(std::string_view physicalDirectory, std::string_view containerFileName,
                            std::string_view tableName) {
  if (!containerFileName.empty()) return F_Name(containerFileName) + "!" + std::string(tableName);
  return BmxIncludeTrailingDelimiter(physicalDirectory) + std::string(tableName);
}

const std::string& LoadPath() {
  // Worked out once, on the first call; later calls return the same string.
  static const std::string path = [] {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    // readlink writes no terminating zero, so the length has to come from its result.
    const std::string exe(buffer.data(), size_t(n));
    return platform::Utf8ToAnsi(exe.substr(0, exe.rfind('/') + 1));
  }();
  return path;
}

bool Existiert(std::string_view name) { return !name.empty() && platform::FileExists(platform::AnsiToUtf8(name)); }

std::string F_Name(std::string_view path) {
  std::string dir, name, ext;
  FSplit(path, dir, name, ext);
  return name;
}

std::string FExpand(std::string_view path) { return mrvExpandFileName(path); }

void FSplit(std::string_view path, std::string& dir, std::string& name, std::string& ext) {
  const size_t start = FileNameStart(path);
  // The path must not be a view into one of the three output strings: it is still read after this
  // first assignment.
  dir.assign(path.substr(0, start));
  const std::string_view file = path.substr(start);
  // Searched in the file part only, so a dot in a directory name is no extension. "a.b\x.tar.gz"
  // gives the name "x.tar" and the extension ".gz".
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) {
    name.assign(file);
    ext.clear();
  } else {
    name.assign(file.substr(0, dot));
    ext.assign(file.substr(dot, kExtStrLength));
  }
}

// Only the bare name of the path is used; its own directory and extension are dropped.
std::string MakeFileName(std::string_view dir, std::string_view path, std::string_view ext) {
  return MakeFileName2(dir, F_Name(path), ext);
}

// The extension must bring its own dot, and the name is taken as it is, dots included.
std::string MakeFileName2(std::string_view dir, std::string_view name, std::string_view ext) {
  return BmxIncludeTrailingDelimiter(dir) + std::string(name) + std::string(ext);
}

// Tables that agree in their first 8 characters get the same name: "customers1" and "customers2"
// both give "customer".
std::string MakeOldIndexFileName(std::string_view path) { return F_Name(path).substr(0, 8); }

std::string MakeOldIndexPathName(std::string_view dir, std::string_view tablePath, std::string_view ext) {
  return BmxIncludeTrailingDelimiter(dir) + MakeOldIndexFileName(tablePath) + std::string(ext);
}

std::string MakeNewIndexFileName(std::string_view indexName, std::string_view tableName) {
  return std::string(tableName) + "!" + std::string(indexName);
}

std::string BmxIncludeTrailingDelimiter(std::string_view text) {
  // An empty directory stays empty, so a name joined to it stays relative and does not land in the
  // root.
  if (text.empty() || text.back() == '\\') return std::string(text);
  return std::string(text) + "\\";
}

bool TestExt(std::string_view path, std::string_view ext) {
  std::string dir, name, own;
  FSplit(path, dir, name, own);
  // An empty extension matches a file name that has none.
  return StrCmpIAnsi(own, ext.substr(0, kExtStrLength)) == 0;
}

// Goes by the extension alone, in any case; the file is not opened.
TBmxBlobFormat DetermineBlobFormat(std::string_view fileName) {
  std::string dir, name, ext;
  FSplit(fileName, dir, name, ext);
  const std::string upper = platform::AnsiUpperCase(ext);
  if (upper == ".BMP" || upper == ".DIB") return tbfBMP;
  if (upper == ".PCX") return tbfPCX;
  if (upper == ".WAV") return tbfWAV;
  if (upper == ".WMF" || upper == ".EMF") return tbfWMF;
  if (upper == ".GIF") return tbfGIF;
  if (upper == ".JPG" || upper == ".JPEG") return tbfJPG;
  return tbfUnknown;
}

int32_t GetFAttr(std::string_view name, int32_t& attributes) {
  struct stat st {};
  const std::string path = ToLinux(name);
  // On failure the caller's attributes are left untouched.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 2;
  attributes = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
  // Read-only means that nobody has a write bit: mode 0444 counts, 0464 does not.
  if ((st.st_mode & 0222) == 0) attributes |= faReadOnly;
  return 0;
}

int32_t SetFAttr(std::string_view name, int32_t attributes) {
  struct stat st {};
  const std::string path = ToLinux(name);
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 65533;
  // Only the permission bits go back to chmod; the file type in st_mode is masked off.
  mode_t mode = st.st_mode & 07777;
  // Setting takes the write bit from everyone, clearing gives it back to the owner only: 0664
  // becomes 0444 and then 0644. Other attribute bits are ignored.
  if ((attributes & faReadOnly) != 0) mode &= ~mode_t(0222);
  else mode |= S_IWUSR;
  return ::chmod(path.c_str(), mode) == 0 ? 0 : 65533;
}

int32_t DelFile(std::string_view name) {
  const std::string path = ToLinux(name);
  struct stat st {};
  // lstat does not follow a link, so a link fails the regular-file test and chmod cannot change
  // the mode of its target. The result of chmod is not checked; the deletion below decides.
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  if (platform::DeleteFile(platform::AnsiToUtf8(name))) return 0;
  return int32_t(platform::GetLastError());
}

int32_t CopyFile(std::string_view source, std::string_view destination) {
  constexpr int32_t kFailed = 101;
  // The source is opened first, so a source that cannot be opened leaves an existing destination
  // as it was.
  platform::File in;
  if (!in.Open(platform::AnsiToUtf8(source), platform::FileAccess::Read, platform::FileCreation::OpenExisting,
               platform::FileShare::DenyWrite))
    return kFailed;
  platform::File out;
  if (!out.Open(platform::AnsiToUtf8(destination), platform::FileAccess::Write, platform::FileCreation::CreateAlways,
                platform::FileShare::DenyAll))
    return kFailed;
  std::vector<char> block(65536);
  // 100000 bytes go over as blocks of 65536 and 34464; the next read gives 0, the end of the file.
  // A failure on the way returns with the destination partly written.
  for (int64_t position = 0;;) {
    const int64_t read = in.ReadAt(position, block.data(), block.size());
    if (read < 0) return kFailed;
    if (read == 0) return 0;
    if (out.WriteAt(position, block.data(), size_t(read)) != read) return kFailed;
    position += read;
  }
}

}  // namespace brenmox
