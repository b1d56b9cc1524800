/*
 * Finds files by mask, matches names against wildcards, takes system paths apart and does small
 * CRC, percentage and bit work. Both search functions end in FindIn, which walks one folder and
 * calls itself for subfolders, carrying the same path in ANSI, UTF-8, raw and Linux form. Several
 * path functions first turn "/" into "\" through Slashes and then count backslashes with
 * NthBackslash or rely on SplitPathName. What lasts between calls is SwIsMultiThread and two hook
 * pointers, which are skipped while null.
 */
#include "stashwell/swutils.h"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/crc32.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "stashwell/swexcept.h"
#include "stashwell/swplatform.h"
#include "stashwell/swstreams.h"

namespace stashwell {

bool SwIsMultiThread = false;

namespace {
void (*gMessagePump)() = nullptr;
}  // namespace

void SwProcessOneMessage() {
  if (gMessagePump) gMessagePump();
}

void SetSwMessagePump(void (*Pump)()) { gMessagePump = Pump; }

namespace {
// The bool is true when a file is noted and false when it is forgotten.
void (*gTempFileRecorder)(const std::string&, bool) = nullptr;
}  // namespace

void NoteSwTempFile(const std::string& LinuxPath) {
  if (gTempFileRecorder) gTempFileRecorder(LinuxPath, true);
}

void ForgetSwTempFile(const std::string& LinuxPath) {
  if (gTempFileRecorder) gTempFileRecorder(LinuxPath, false);
}

void SetSwTempFileRecorder(void (*Recorder)(const std::string&, bool)) { gTempFileRecorder = Recorder; }

// The mutex is recursive, so takes may nest, each with its own release. While SwIsMultiThread is
// false a take does nothing and FCount stays 0. Release tests FCount and not the flag, so a lock
// taken earlier is still unlocked if the flag has been cleared since.
void TSwPadLock::SetHeld(bool Value) {
  if (Value) {
    if (SwIsMultiThread) {
      FSection.lock();
      ++FCount;
    }
  } else if (FCount > 0) {
    // Counted down before the unlock, so that FCount changes only while the mutex is held.
    --FCount;
    FSection.unlock();
  }
}

namespace {

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Case-sensitive; callers fold case first. "AAB" against "*AB": the star is noted at text 0, "A"
// matches, then "A" fails against "B", so the star takes one more character and matching restarts
// at text 1, where "AB" fits.
bool MatchPart(const std::string& text, const std::string& pattern) {
  // An empty text matches only an empty pattern, not even "*".
  if (text.empty()) return pattern.empty();
  // "*.*" also accepts names without a dot.
  if (pattern == "*" || pattern == "*.*") return true;
  // Iterative wildcard match with one backtrack point per star.
  size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      if (p + 1 == pattern.size()) return true;
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string::npos) {
      // Lets the latest star swallow one more character and retries the pattern just behind it.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

// The hidden test applies to files only: a hidden directory passes on faDirectory alone.
bool Wanted(const swplatform::DirEntry& e, uint32_t attributes) {
  if (e.IsDirectory) return (attributes & faDirectory) != 0;
  if (e.IsHidden && (attributes & faHidden) == 0) return false;
  return true;
}

}  // namespace

// Keeps the separator, so that path plus ExtractFileName gives the input again: "C:\a\b.txt"
// splits into "C:\a\" and "b.txt".
std::string ExtractFilePath(const std::string& Path) {
  size_t i = Path.find_last_of("\\/:");
  return i == std::string::npos ? std::string() : Path.substr(0, i + 1);
}

std::string ExtractFileName(const std::string& Path) {
  size_t i = Path.find_last_of("\\/:");
  return i == std::string::npos ? Path : Path.substr(i + 1);
}

// An empty path stays empty, since a lone "\" would turn a relative path into the root.
std::string IncludeTrailingBackslash(const std::string& Path) {
  if (Path.empty() || Path.back() == '\\' || Path.back() == '/') return Path;
  return Path + "\\";
}

std::string ExcludeTrailingBackslash(const std::string& Path) {
  if (!Path.empty() && (Path.back() == '\\' || Path.back() == '/')) return Path.substr(0, Path.size() - 1);
  return Path;
}

std::string AnsiUpper(const std::string& S) { return platform::AnsiUpperCase(S); }
bool SameText(const std::string& A, const std::string& B) { return AnsiUpper(A) == AnsiUpper(B); }

// Works on the text alone, so the path need not exist and links are not resolved. "C:\a\..\b"
// keeps the prefix "C:", pushes "a", pops it at "..", pushes "b" and gives "C:\b". A trailing
// separator is dropped.
std::string ExpandFileName(const std::string& Path) {
  std::string p = Slashes(Path);
  if (p.empty()) return p;
  bool absolute = p[0] == '\\' || (p.size() >= 2 && p[1] == ':');
  if (!absolute) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) p = IncludeTrailingBackslash(Slashes(swplatform::Utf8ToAnsi(buf))) + p;
  }
  // Remove "." and ".." lexically, keeping the drive or root.
  std::string drive, dir, name;
  std::string prefix;
  size_t start = 0;
  if (p.size() >= 2 && p[1] == ':') { prefix = p.substr(0, 2); start = 2; }
  std::vector<std::string> parts;
  size_t i = start;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    // A ".." at the root has nothing to pop and is ignored.
    if (c == "..") { if (!parts.empty()) parts.pop_back(); }
    else if (!c.empty() && c != ".") parts.push_back(c);
    i = j + 1;
  }
  std::string out = prefix;
  for (auto& c : parts) out += "\\" + c;
  // With no component left the result is the root itself, "C:\" or "\".
  if (out == prefix) out += "\\";
  return out;
}

void FindMatchingFiles(const std::string& Mask, uint32_t Attributes, std::vector<std::string>& List, bool Recurse) {
  std::vector<TSwFoundFile> found;
  // Passing null for Skipped means that this form reports nothing about what it passed over.
  FindMatchingDiskFiles(Mask, Attributes, Recurse, found, nullptr);
  for (auto& f : found)
    if (!f.IsDirectory) List.push_back(std::move(f.Name));
}

namespace {

// Adds what matches below linuxDir; true when the folder was read and holds
// nothing at all.
bool FindIn(const std::string& linuxDir, const std::string& pathPart, const std::string& utf8PathPart,
            const std::string& rawPathPart, const std::string& namePart, uint32_t Attributes, bool Recurse,
            std::vector<TSwFoundFile>& Found, std::vector<TSwSkippedFile>* Skipped) {
  int error = 0;
  std::vector<swplatform::DirEntry> entries = swplatform::ListLinuxDirectory(linuxDir, &error);
  const std::string prefix = linuxDir.empty() ? std::string() : linuxDir + (linuxDir.back() == '/' ? "" : "/");
  // A folder that is gone (or never was) has nothing to save; one that is
  // there but cannot be read has, and its files would be missing unsaid.
  if (error != 0 && error != ENOENT && error != ENOTDIR && Skipped)
    Skipped->push_back({linuxDir.empty() ? std::string(".") : linuxDir,
                        std::string("a folder that cannot be read: ") + std::strerror(error), true});
  // Names are compared in UTF-8, the form both the mask and the raw disk name are converted to.
  const std::string mask = swplatform::AnsiToUtf8(namePart);
  for (auto& e : entries) {
    if (!Wanted(e, Attributes) || !platform::MatchesMask(swplatform::DiskNameToUtf8(e.RawName), mask)) continue;
    if (e.IsSpecial) {
      if (Skipped) Skipped->push_back({prefix + e.RawName, "not a regular file (a device, pipe or socket)"});
      continue;
    }
    TSwFoundFile f;
    f.Name = pathPart + e.Name;
    f.Utf8Name = utf8PathPart + swplatform::DiskNameToUtf8(e.RawName);
    f.LinuxPath = prefix + e.RawName;
    f.Inode = e.Inode;
    f.IsSymlink = e.IsSymlink;
    f.RawName = rawPathPart + e.RawName;
    Found.push_back(std::move(f));
  }
  // Empty means no entries at all, not merely none that match; a folder that failed to read does
  // not count as empty.
  if (!Recurse) return error == 0 && entries.empty();
  // The mask is not applied to folder names here: "*.txt" still descends into every real
  // subfolder.
  for (auto& e : entries) {
    if (!e.IsDirectory) continue;
    if (e.IsSymlink) {
      if (Skipped) Skipped->push_back({prefix + e.RawName, "a link to a directory, which the backup does not follow"});
      continue;
    }
    const std::string name = pathPart + e.Name + "\\", utf8 = utf8PathPart + swplatform::DiskNameToUtf8(e.RawName) + "\\";
    const std::string raw = rawPathPart + e.RawName + "\\";
    // The recursive call stands first so that hidden folders are searched too; faHidden only
    // decides whether an empty one is recorded. If "a" holds just an empty "b", only "a\b\" is
    // added, because "a" has an entry.
    if (FindIn(prefix + e.RawName, name, utf8, raw, namePart, Attributes, Recurse, Found, Skipped) &&
        (!e.IsHidden || (Attributes & faHidden) != 0)) {
      TSwFoundFile f;
      f.Name = name;
      f.Utf8Name = utf8;
      f.LinuxPath = prefix + e.RawName;
      f.Inode = e.Inode;
      f.RawName = raw;
      f.IsDirectory = true;
      Found.push_back(std::move(f));
    }
  }
  return error == 0 && entries.empty();
}

}  // namespace

void FindMatchingDiskFiles(const std::string& Mask, uint32_t Attributes, bool Recurse,
                           std::vector<TSwFoundFile>& Found, std::vector<TSwSkippedFile>* Skipped) {
  std::string pathPart = ExtractFilePath(Mask);
  std::string namePart = ExtractFileName(Mask);
  // A mask without a path part leaves this empty, and FindIn then builds names without a prefix.
  std::string linuxDir = pathPart.empty() ? std::string() : swplatform::MapPath(pathPart);
  const std::string utf8PathPart = swplatform::AnsiToUtf8(pathPart);
  FindIn(linuxDir, pathPart, utf8PathPart, utf8PathPart, namePart, Attributes, Recurse, Found, Skipped);
}

// The path is compared only when the pattern has one: "*.txt" matches "docs\a.txt", while
// "docs\*.txt" also needs the path "DOCS\" to fit. A star in the path part can span several
// levels.
bool MatchesWildcard(const std::string& Name, const std::string& Pattern) {
  std::string n = AsciiUpper(Name), p = AsciiUpper(Pattern);
  std::string pPath = ExtractFilePath(p), nPath = ExtractFilePath(n);
  if (!pPath.empty() && !MatchPart(nPath, pPath)) return false;
  return MatchPart(ExtractFileName(n), ExtractFileName(p));
}

// 2 for a path with a drive or server, 1 for one with just directories, 0 for a bare name.
uint8_t PathKindOf(const std::string& Path) {
  if (Path.find("\\\\") != std::string::npos || Path.find(':') != std::string::npos) return 2;
  if (Path.find_first_of("\\/") != std::string::npos) return 1;
  return 0;
}

// "C:\dir\f.txt" gives "C:", "dir\" and "f.txt"; "\\srv\share\dir\f.txt" gives "\\srv\share",
// "dir\" and "f.txt". After a drive the directory loses its leading backslash; without a drive it
// keeps it.
void SplitPathName(const std::string& Path, std::string& Drive, std::string& Directory, std::string& Name) {
  std::string p = Slashes(Path);
  Name = ExtractFileName(p);
  Directory = p.substr(0, p.size() - Name.size());
  Drive.clear();
  if (Directory.find("\\\\") != std::string::npos) {
    // The fourth backslash is the one that ends the share name. If there is none, n is the full
    // length and the directory becomes empty.
    int32_t n = NthBackslash(Directory, 4);
    Drive = Directory.substr(0, size_t(n));
    Directory = size_t(n) < Directory.size() ? Directory.substr(size_t(n) + 1) : std::string();
  } else if (size_t colon = Directory.find(':'); colon != std::string::npos) {
    Drive = Directory.substr(0, colon + 1);
    Directory = Directory.substr(colon + 1);
    if (!Directory.empty() && Directory[0] == '\\') Directory.erase(0, 1);
  }
}

// Appends to List without clearing it. An empty Directory still yields one empty component, so
// callers test for that first.
void SplitDirectories(const std::string& Directory, std::vector<std::string>& List) {
  std::string d = ExcludeTrailingBackslash(Slashes(Directory));
  size_t i = 0;
  while (i <= d.size()) {
    size_t j = d.find('\\', i);
    if (j == std::string::npos) j = d.size();
    List.push_back(d.substr(i, j - i));
    i = j + 1;
  }
}

// Gives the index of the Nth backslash, or the length when there are fewer, so the result can
// serve directly as a substring length.
int32_t NthBackslash(const std::string& Path, int32_t N) {
  int32_t seen = 0;
  for (size_t i = 0; i < Path.size(); ++i)
    if (Path[i] == '\\' && ++seen == N) return int32_t(i);
  return int32_t(Path.size());
}

// Linux allows "*" and "?" in names, but here they mark a mask, which is never taken for a
// directory.
bool IsDirectory(const std::string& Name) {
  if (Name.find_first_of("*?") != std::string::npos) return false;
  return swplatform::DirectoryExists(Name);
}

void CreateAllDirectories(const std::string& Path) {
  std::string p = Slashes(Path);
  if (p.empty() || IsDirectory(p)) return;
  // Skips the part that cannot be created: for "C:\a\b" the second backslash ends "C:\a", the
  // first level to make. After "\\srv\share" the fifth one does the same.
  int32_t n = p.find("\\\\") != std::string::npos ? 5 : 2;
  for (;; ++n) {
    int32_t len = NthBackslash(p, n);
    std::string part = p.substr(0, size_t(len));
    // The second IsDirectory accepts a level that something else created between the first test
    // and CreateDir.
    if (!part.empty() && !IsDirectory(part) && !swplatform::CreateDir(part) && !IsDirectory(part))
      throw EInOutError("Unable to create directory " + part, int32_t(swplatform::WindowsErrorOf(errno)));
    if (size_t(len) >= p.size()) break;
  }
}

// Rebuilds the path from its parts and checks each level on disk, so it throws at the first
// directory that does not exist. The last part may be a file or a directory.
std::string ShortPathOf(const std::string& Path) {
  // Linux has no second, short spelling of a name: each component becomes
  // the name as the file system has it (its case), as the only form there is.
  std::string drive, dir, name;
  SplitPathName(Path, drive, dir, name);
  std::string out = drive.empty() ? std::string() : drive + "\\";
  if (!drive.empty() && drive.find(':') == std::string::npos) out = drive + "\\";
  bool rooted = !dir.empty() && dir[0] == '\\';
  if (rooted) { out += "\\"; dir.erase(0, 1); }
  std::vector<std::string> comps;
  if (!dir.empty()) SplitDirectories(dir, comps);
  for (auto& c : comps) {
    std::string candidate = out + c;
    if (!IsDirectory(candidate)) throw ESwException("Path not found", 0);
    out = candidate + "\\";
  }
  if (!name.empty()) {
    if (!swplatform::FileExists(out + name) && !IsDirectory(out + name)) throw ESwFileNotFound();
    out += name;
  }
  return out;
}

// "C:\a\b" becomes "a\b"; any "/" comes back as "\".
void StripDriveOf(std::string& Path) {
  std::string drive, dir, name;
  SplitPathName(Path, drive, dir, name);
  Path = dir + name;
}

// Removes repeated "..\" at the front only, so "..\..\a" becomes "a". "../" is not recognized, so
// separators have to be converted beforehand.
void StripLeadingDots(std::string& Path) {
  while (Path.compare(0, 3, "..\\") == 0) Path.erase(0, 3);
}

void BackslashSeparators(std::string& Name) { Name = Slashes(Name); }

void UpdateCrc32(uint32_t& CRC, const void* Buffer, int64_t Count) {
  // The caller keeps the bare register (all ones at the start, complemented
  // at the end), which is the raw form of the shared CRC-32.
  if (Count > 0) CRC = platform::Crc32UpdateRaw(CRC, static_cast<const uint8_t*>(Buffer), size_t(Count));
}

uint32_t UpdateCrc32Byte(uint8_t Byte, uint32_t CRC) { return platform::Crc32UpdateRaw(CRC, &Byte, 1); }

// Rounds down, and gives 100 only once Part reaches Whole. A Whole of zero or less gives 0.
uint8_t PercentOf(int64_t Part, int64_t Whole) {
  if (Whole > 16384000) {
    // Scaling costs a little precision: 5000000 of 20000000 becomes 19531 of 78125, which gives 24
    // and not 25.
    Part = (Part + 128) >> 8;
    Whole = (Whole + 128) >> 8;
  }
  if (Whole <= 0) return 0;
  if (Part < Whole) return uint8_t(Part * 100 / Whole);
  return 100;
}

// Reverses the low N bits and drops the rest: 11 (1011) with N = 4 builds 1, 3, 6, 13 (1101).
uint32_t ReverseBits(uint32_t Value, int N) {
  uint32_t r = 0;
  for (int i = 0; i < N; ++i) {
    r = (r << 1) | (Value & 1);
    Value >>= 1;
  }
  return r;
}

// The upper 16 bits stay as they are: 0x00010001 becomes 0x00018000.
void Reverse16(uint32_t& Value) { Value = (Value & 0xFFFF0000u) | ReverseBits(Value & 0xFFFF, 16); }

// Leaves the stream positioned at its new end.
void TruncateAt(TSwStream& Stream, int64_t Position) {
  Stream.SetPosition(Position);
  Stream.SetSize(Position);
}

uint32_t SetVolumeLabelOf(const std::string& Label, char Drive) {
  return SetVolumeLabelAt(Label, std::string(1, Drive) + ":\\");
}

uint32_t SetVolumeLabelAt(const std::string& Label, const std::string& Directory) {
  return platform::Volumes().SetLabel(swplatform::MapPath(Directory), Label.substr(0, 11));
}

}  // namespace stashwell
