#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/lasterror.h"
#include "platform/name_lookup.h"
#include "platform/text.h"

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool HasDrive(std::string_view path) {
  return path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':';
}

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

void AppendComponent(std::string& out, std::string_view component) {
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
}

// Decodes one character; a byte that does not start a valid UTF-8 sequence
// is read as a Windows-1252 character on its own.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2; cp = b0 & 0x1F; minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3; cp = b0 & 0x0F; minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4; cp = b0 & 0x07; minimum = 0x10000;
  }
  if (length > 0 && i + length <= s.size()) {
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += length;
      return cp;
    }
  }
  ++i;
  return AnsiCharToWide(b0);
}

// Simple lower-case folding of the letters Windows treats as cased in file
// names that the system's users write. Dotted and dotless i stay apart, as
// they do on Windows.
char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // Pairs start on even code points below U+0138 and between U+014A and
    // U+0177, on odd ones elsewhere.
    const bool evenPairs = c < 0x138 || (c >= 0x14A && c <= 0x177);
    if (evenPairs) return c | 1;
    return (c & 1) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

std::u32string Folded(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += FoldCase(NextCodePoint(s, i));
  return out;
}

bool GlobMatch(std::u32string_view name, std::u32string_view mask) {
  size_t n = 0, m = 0;
  size_t starMask = std::u32string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == U'*') {
      starMask = m++;
      starName = n;
    } else if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (starMask != std::u32string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == U'*') ++m;
  return m == mask.size();
}

// The last separator or drive colon, or npos.
size_t LastDelimiter(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i])) return i;
    if (i == 1 && HasDrive(path)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MapPath(std::string_view systemPath) {
  if (HasDrive(systemPath)) {
    const char letter = static_cast<char>(systemPath[0] & ~0x20);
    const std::string variable = std::string("TESSARINE_DRIVE_") + letter;
    const char* root = std::getenv(variable.c_str());
    std::string out = (root != nullptr && *root != '\0') ? std::string(root) : std::string("/");
    while (out.size() > 1 && out.back() == '/') out.pop_back();

    std::vector<std::string_view> kept;
    for (std::string_view part : SplitComponents(systemPath.substr(2))) {
      if (part == ".") continue;
      if (part == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(part);
    }
    for (std::string_view part : kept) AppendComponent(out, part);
    if (!kept.empty() && IsSeparator(systemPath.back())) out += '/';
    return out;
  }

  std::string out;
  out.reserve(systemPath.size());
  for (char c : systemPath) {
    const char mapped = c == '\\' ? '/' : c;
    if (mapped == '/' && !out.empty() && out.back() == '/') continue;
    out += mapped;
  }
  return out;
}

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Both ASCII.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The one entry of the directory open for listing as `listFd` (taken
// over) that matches `name` ignoring case.
detail::EntryLookup SearchListing(int listFd, std::string_view name, std::string& actual) {
  using detail::EntryLookup;
  const detail::ScopedFd listing(listFd);
  const std::u32string wanted = Folded(name);
  // Two ASCII names fold alike only when they match letter for letter
  // ignoring case; that is settled without decoding. A name with other
  // characters may fold to an ASCII one, and is decoded.
  const bool wantedAscii = IsAscii(name);
  int matches = 0;
  // The entries are read straight from the kernel: a directory stream would
  // cost three more calls to set itself up.
  constexpr size_t kListingBytes = 32768;
  const std::unique_ptr<char[]> buffer(new char[kListingBytes]);
  for (;;) {
    const ssize_t got = ::getdents64(listing.Get(), buffer.get(), kListingBytes);
    if (got < 0) return EntryLookup::Failed;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      const std::string_view candidate(entry->d_name);
      if (candidate == "." || candidate == "..") continue;
      const bool same = wantedAscii && IsAscii(candidate) ? SameAsciiIgnoringCase(candidate, name)
                                                          : Folded(candidate) == wanted;
      if (same) {
        if (++matches > 1) return EntryLookup::Ambiguous;
        actual = candidate;
      }
    }
  }
  return matches == 1 ? EntryLookup::Found : EntryLookup::Missing;
}

}  // namespace

namespace detail {

ScopedFd::~ScopedFd() { Reset(); }

void ScopedFd::Reset(int fd) noexcept {
  if (Fd >= 0) ::close(Fd);
  Fd = fd;
}

EntryLookup FindEntry(int dirFd, std::string_view name, std::string& actual) {
  const std::string exact(name);
  struct stat st;
  if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    actual = exact;
    return EntryLookup::Found;
  }
  if (errno != ENOENT) return EntryLookup::Failed;

  // An O_PATH descriptor cannot be listed; open the directory itself.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return EntryLookup::Failed;
  return SearchListing(listFd, name, actual);
}

}  // namespace detail

ResolvedPath ResolvePath(std::string_view linuxPath) {
  ResolvedPath result;
  if (linuxPath.empty()) return result;
  const std::vector<std::string_view> parts = SplitComponents(linuxPath);
  const bool absolute = linuxPath.front() == '/';
  std::string& out = result.Path;
  out = absolute ? "/" : "";

  // Most names are spelled as on disk: one look-up of the whole path (one
  // walk in the kernel) settles them. The result is the same as the walk
  // below would give, since an exact name wins at every step.
  struct stat st;
  const bool holdsNul = linuxPath.find('\0') != std::string_view::npos;
  int lookupError = 0;
  if (!holdsNul) {
    if (::lstat(std::string(linuxPath).c_str(), &st) == 0) {
      for (std::string_view part : parts) AppendComponent(out, part);
      if (linuxPath.back() == '/' && !out.empty() && out.back() != '/') out += '/';
      return result;
    }
    lookupError = errno;
  }

  // A name not there yet (about to be made, or looked for) in a directory
  // spelled as on disk: the directory is settled by one look-up too, and
  // only its own entries are searched. The kernel's look-up finds the
  // directory exactly when the walk below would find every component of it
  // exactly, and an exact name wins at every step of the walk.
  if (!holdsNul && lookupError == ENOENT && !parts.empty()) {
    std::string parent = absolute ? "/" : "";
    for (size_t i = 0; i + 1 < parts.size(); ++i) AppendComponent(parent, parts[i]);
    const int listFd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd >= 0) {
      std::string actual;
      const detail::EntryLookup found = SearchListing(listFd, parts.back(), actual);
      out = std::move(parent);
      if (found == detail::EntryLookup::Found) {
        AppendComponent(out, actual);
      } else {
        result.Lookup = found == detail::EntryLookup::Missing     ? PathLookup::Missing
                        : found == detail::EntryLookup::Ambiguous ? PathLookup::Ambiguous
                                                                  : PathLookup::Unreadable;
        result.StoppedAtLast = true;
        AppendComponent(out, parts.back());
      }
      if (linuxPath.back() == '/' && !out.empty() && out.back() != '/') out += '/';
      return result;
    }
  }

  detail::ScopedFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t k = 0;
  for (; k < parts.size(); ++k) {
    const std::string_view part = parts[k];
    // The kernel would look up a name holding a NUL only up to it.
    if (part.find('\0') != std::string_view::npos) {
      result.Lookup = PathLookup::Missing;
      break;
    }
    if (dir.Get() < 0) {
      result.Lookup = PathLookup::Unreadable;
      break;
    }
    std::string actual;
    const detail::EntryLookup found = detail::FindEntry(dir.Get(), part, actual);
    if (found != detail::EntryLookup::Found) {
      result.Lookup = found == detail::EntryLookup::Missing     ? PathLookup::Missing
                      : found == detail::EntryLookup::Ambiguous ? PathLookup::Ambiguous
                                                                : PathLookup::Unreadable;
      break;
    }
    AppendComponent(out, actual);
    // The next step starts from here; a file or a dangling link ends the
    // walk at the next component.
    if (k + 1 < parts.size()) dir.Reset(::openat(dir.Get(), actual.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  result.StoppedAtLast = k + 1 == parts.size();
  for (; k < parts.size(); ++k) AppendComponent(out, parts[k]);
  if (linuxPath.back() == '/' && !out.empty() && out.back() != '/') out += '/';
  return result;
}

std::string ResolveExistingPath(std::string_view linuxPath) { return ResolvePath(linuxPath).Path; }

namespace {

// The kernel refuses a path of PATH_MAX bytes or more (with its NUL it
// would not fit), whatever its components.
bool FitsTheKernel(const std::string& linuxPath) {
  if (linuxPath.size() < PATH_MAX) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

}  // namespace

bool MapName(std::string_view systemPath, std::string& linuxPath) {
  linuxPath.clear();
  if (systemPath.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (systemPath.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string mapped = MapPath(systemPath);
  if (!FitsTheKernel(mapped)) return false;
  linuxPath = std::move(mapped);
  return true;
}

bool MapAndResolveName(std::string_view systemPath, ResolvedPath& resolved) {
  resolved = ResolvedPath();
  std::string mapped;
  if (!MapName(systemPath, mapped)) return false;
  ResolvedPath found = ResolvePath(mapped);
  // Names on disk may be longer than their spelling (UTF-8 against 1252).
  if (!FitsTheKernel(found.Path)) return false;
  resolved = std::move(found);
  return true;
}

std::string MapAndResolvePath(std::string_view systemPath) {
  ResolvedPath resolved;
  MapAndResolveName(systemPath, resolved);
  return std::move(resolved.Path);
}

uint32_t SetLastErrorForPath(std::string_view linuxPath) {
  const int savedErrno = errno;
  uint32_t error = ErrorFromErrno(savedErrno);
  if (savedErrno == ENOENT) {
    std::string_view directory = linuxPath;
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    const size_t slash = directory.rfind('/');
    directory = slash == std::string_view::npos ? std::string_view(".") : directory.substr(0, slash + 1);
    struct stat st;
    if (::stat(std::string(directory).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) error = ERROR_PATH_NOT_FOUND;
  }
  SetLastError(error);
  errno = savedErrno;
  return error;
}

std::string CanonicalPath(std::string_view systemPath) {
  ResolvedPath resolved;
  if (!MapAndResolveName(systemPath, resolved)) return std::string();
  const std::string& path = resolved.Path;
  // The kernel names the file it opened in one step; realpath would look
  // up every prefix of a deep path again.
  const detail::ScopedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.Get() < 0) {
    SetLastErrorForPath(path);
    return std::string();
  }
  const std::string link = "/proc/self/fd/" + std::to_string(fd.Get());
  std::string name(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
  if (length > 0 && length < static_cast<ssize_t>(name.size()) && name[0] == '/') {
    name.resize(static_cast<size_t>(length));
    // The name must lead back to the same file (not so for a file deleted
    // meanwhile, or one outside this process's root).
    struct stat opened, named;
    if (::fstat(fd.Get(), &opened) == 0 && ::stat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      return name;
  }
  // No /proc, or a name that does not lead back: the C library's way.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) {
    SetLastErrorForPath(path);
    return std::string();
  }
  return std::string(real.get());
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || Folded(a) == Folded(b);
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  const std::u32string foldedName = Folded(name);
  const std::u32string foldedMask = Folded(mask);
  const std::u32string_view m(foldedMask);
  if (GlobMatch(foldedName, m)) return true;
  if (m.size() >= 2 && m.substr(m.size() - 2) == U".*") return GlobMatch(foldedName, m.substr(0, m.size() - 2));
  if (!m.empty() && m.back() == U'.' && foldedName.find(U'.') == std::u32string::npos)
    return GlobMatch(foldedName, m.substr(0, m.size() - 1));
  return false;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string out(path);
  if (!out.empty() && IsSeparator(out.back())) return out;
  const size_t last = path.find_last_of("\\/");
  out += (last != std::string_view::npos && path[last] == '\\') ? '\\' : '/';
  return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  if (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  return std::string(path);
}

std::string ExtractFilePath(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view path) {
  size_t i = LastDelimiter(path);
  if (i == std::string_view::npos) return std::string();
  // Keep the separator of a root ("/", "C:\") so the result still names it.
  const bool isRoot = i == 0 || (i > 0 && (IsSeparator(path[i - 1]) || (i == 2 && HasDrive(path))));
  if (IsSeparator(path[i]) && !isRoot) return std::string(path.substr(0, i));
  return std::string(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFileExt(std::string_view path) {
  const std::string_view name = path.substr(LastDelimiter(path) + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  const size_t nameStart = LastDelimiter(path) + 1;
  const size_t dot = path.substr(nameStart).rfind('.');
  std::string out(dot == std::string_view::npos ? path : path.substr(0, nameStart + dot));
  out += extension;
  return out;
}

}  // namespace platform
