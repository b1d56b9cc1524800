/*
 * Carries the program's Windows-style paths and 8-bit texts over to Linux file calls and back. The
 * platform routines convert what Windows-1252 can hold; the code here adds a seven-byte escape for
 * other characters, which WideToAnsi writes and AnsiToWide reads, and the UTF-8 conversions fall
 * back on these two when a plain conversion is not enough. Functions given a system path send it
 * through MapPath first, and the ones with Linux in their name work on a path that is already
 * mapped. WindowsErrorOf and SystemErrorText translate between errno, Windows error numbers and
 * message text.
 */
#include "stashwell/swplatform.h"

#include "platform/paths.h"
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstring>

namespace stashwell::swplatform {
namespace {

constexpr char kWideEscape = '\x81';
constexpr size_t kEscapeDigits = 6;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The character an escape at `at` stands for, or -1 when none starts there.
long EscapedCharAt(const std::string& ansi, size_t at) {
  // The marker needs six more bytes after it, so with six or fewer bytes left, marker included,
  // the digits would run past the end.
  if (ansi[at] != kWideEscape || ansi.size() - at <= kEscapeDigits) return -1;
  long c = 0;
  for (size_t k = 1; k <= kEscapeDigits; ++k) {
    const int h = HexDigitValue(ansi[at + k]);
    if (h < 0) return -1;
    c = c * 16 + h;
  }
  // ASCII values are refused, so an ASCII character has no second spelling as an escape. Surrogate
  // halves and values above 0x10FFFF are not characters. 0x81 itself passes, which lets an escaped
  // marker be read back.
  if (c < 0x80 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return c;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(char16_t(c));
    return;
  }
  // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give
  // 0xDE00.
  c -= 0x10000;
  out.push_back(char16_t(0xD800 + (c >> 10)));
  out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
}

bool HasHighByte(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

std::string AnsiToOem(const std::string& ansi) { return platform::AnsiToOem(ansi); }
std::string OemToAnsi(const std::string& oem) { return platform::OemToAnsi(oem); }

std::u16string AnsiToWide(const std::string& ansi) {
  if (ansi.find(kWideEscape) == std::string::npos) return platform::AnsiToWide(ansi);
  std::u16string out;
  // Start of the run not yet converted. A 0x81 without a valid escape stays in that run and goes
  // to the platform conversion like any other byte. In "a", 0x81, "0003A9", "b" the escape at 1
  // flushes "a", appends U+03A9 and moves both indexes to 8, leaving "b" for the final conversion.
  size_t plain = 0;
  for (size_t i = 0; i < ansi.size();) {
    const long c = EscapedCharAt(ansi, i);
    if (c < 0) {
      ++i;
      continue;
    }
    out += platform::AnsiToWide(std::string_view(ansi).substr(plain, i - plain));
    AppendUtf16(out, char32_t(c));
    i += 1 + kEscapeDigits;
    plain = i;
  }
  out += platform::AnsiToWide(std::string_view(ansi).substr(plain));
  return out;
}

std::string WideToAnsi(const std::u16string& wide) {
  bool substituted = false;
  std::string ansi = platform::WideToAnsi(wide, &substituted);
  // The whole-text result is good only if nothing was replaced and no 0x81 came out, since a raw
  // marker could later be taken for an escape. Otherwise the text is converted again, one
  // character at a time.
  if (!substituted && ansi.find(kWideEscape) == std::string::npos) return ansi;
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    size_t units = 1;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00);
      units = 2;
    }
    // Windows-1252 has no character beyond U+FFFF, so a surrogate pair goes straight to the
    // escape: 0xD83D 0xDE00 becomes 0x81 followed by "01F600".
    bool lacks = units == 2;
    const std::string one = lacks ? std::string() : platform::WideToAnsi(wide.substr(i, 1), &lacks);
    if (!lacks && one[0] != kWideEscape) {
      out += one;
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%06X", unsigned(c));
      out += kWideEscape;
      out.append(hex, kEscapeDigits);
    }
    i += units - 1;
  }
  return out;
}

std::string AnsiToUtf8(const std::string& ansi) {
  if (ansi.find(kWideEscape) == std::string::npos) return platform::AnsiToUtf8(ansi);
  return platform::WideToUtf8(AnsiToWide(ansi));
}

std::string Utf8ToAnsi(const std::string& utf8) {
  if (!HasHighByte(utf8)) return utf8;
  bool substituted = false;
  std::string ansi = platform::Utf8ToAnsi(utf8, &substituted);
  if (!substituted && ansi.find(kWideEscape) == std::string::npos) return ansi;
  return WideToAnsi(platform::Utf8ToWide(utf8));
}

bool AnsiCanSpell(const std::string& utf8) {
  if (!HasHighByte(utf8)) return true;
  bool substituted = false;
  const std::string ansi = platform::Utf8ToAnsi(utf8, &substituted);
  // The way back must reproduce the input too, so text that the conversion altered without
  // reporting a substitution also counts as not spellable.
  return !substituted && ansi.find(kWideEscape) == std::string::npos && platform::AnsiToUtf8(ansi) == utf8;
}

std::string MapPath(const std::string& systemPath) {
  // An empty path stays empty: DirectoryExists then reads it as the current directory, whereas
  // stat in FileExists fails on it.
  if (systemPath.empty()) return systemPath;
  return platform::MapAndResolvePath(AnsiToUtf8(systemPath));
}

bool FileExists(const std::string& systemPath) {
  struct stat st;
  return stat(MapPath(systemPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& systemPath) {
  struct stat st;
  std::string p = MapPath(systemPath);
  if (p.empty()) p = ".";
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& systemPath) { return unlink(MapPath(systemPath).c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  // POSIX rename silently replaces an existing file at the target, so a caller that wants to keep
  // that file must check beforehand. It fails across file systems.
  return rename(MapPath(from).c_str(), MapPath(to).c_str()) == 0;
}

bool CreateDir(const std::string& systemPath) { return mkdir(MapPath(systemPath).c_str(), 0777) == 0; }

std::string ProgramFileName() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned count. The result is the
  // path of the executable, file name included.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return Utf8ToAnsi(std::string(buf, size_t(n)));
}

bool FileDosTimeAndAttributes(const std::string& systemPath, uint32_t& dosDateTime, uint32_t& attributes) {
  return LinuxFileDosTimeAndAttributes(MapPath(systemPath), dosDateTime, attributes);
}

bool LinuxFileDosTimeAndAttributes(const std::string& p, uint32_t& dosDateTime, uint32_t& attributes) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return false;
  struct tm lt;
  time_t t = st.st_mtime;
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  // DOS dates store the year in seven bits counted from 1980. Earlier times become 1 January 1980,
  // 00:00:00; later than 2107, just the year is lowered.
  if (year < 1980) { year = 1980; lt.tm_mon = 0; lt.tm_mday = 1; lt.tm_hour = lt.tm_min = lt.tm_sec = 0; }
  if (year > 2107) year = 2107;
  // 2024-05-17 13:45:30 gives date 44<<9 | 5<<5 | 17 = 0x58B1 and time 13<<11 | 45<<5 | 15 =
  // 0x6DAF. Seconds are kept in steps of two, so an odd second is rounded down.
  uint32_t date = uint32_t(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  uint32_t time = uint32_t((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  dosDateTime = (date << 16) | time;
  attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= 16; else attributes |= 32;
  // Both tests must fail before the file counts as read-only: a missing owner write bit alone is
  // not enough when the process can write anyway, as root can.
  if ((st.st_mode & S_IWUSR) == 0 && access(p.c_str(), W_OK) != 0) attributes |= 1;
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!base.empty() && base[0] == '.') attributes |= 2;
  return true;
}

bool SetFileDosTime(const std::string& systemPath, uint32_t dosDateTime) {
  return SetLinuxFileDosTime(MapPath(systemPath), dosDateTime);
}

bool SetLinuxFileDosTime(const std::string& linuxPath, uint32_t dosDateTime) {
  uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xFFFF;
  struct tm lt = {};
  lt.tm_year = int((date >> 9) & 0x7F) + 80;
  lt.tm_mon = int((date >> 5) & 0x0F) - 1;
  lt.tm_mday = int(date & 0x1F);
  lt.tm_hour = int((time >> 11) & 0x1F);
  lt.tm_min = int((time >> 5) & 0x3F);
  lt.tm_sec = int((time & 0x1F) * 2);
  // With -1, mktime works out itself whether daylight saving time applied on that date, matching
  // the local time that localtime_r gave when the stamp was made.
  lt.tm_isdst = -1;
  // A zero month or day, as in an all-zero stamp, names no date and is refused before mktime could
  // shift it into the previous month or year.
  if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1) return false;
  time_t t = mktime(&lt);
  if (t == time_t(-1)) return false;
  struct utimbuf ub = {t, t};
  return utime(linuxPath.c_str(), &ub) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& systemDir) { return ListLinuxDirectory(MapPath(systemDir)); }

std::vector<DirEntry> ListLinuxDirectory(const std::string& linuxDir, int* OpenError) {
  std::vector<DirEntry> out;
  std::string dir = linuxDir.empty() ? std::string(".") : linuxDir;
  DIR* d = opendir(dir.c_str());
  // errno is read right after opendir, before another call can change it.
  if (OpenError) *OpenError = d ? 0 : errno;
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.Name = Utf8ToAnsi(DiskNameToUtf8(n));
    de.RawName = n;
    // This is the entry's own inode; for a symbolic link it is not the target's.
    de.Inode = uint64_t(e->d_ino);
    // The kind the directory itself reports spares a stat per entry; only a
    // link (or a file system that does not tell) needs a look at its target.
    if (e->d_type == DT_REG) {
      de.IsDirectory = false;
    } else if (e->d_type == DT_DIR) {
      de.IsDirectory = true;
    } else if (e->d_type == DT_FIFO || e->d_type == DT_SOCK || e->d_type == DT_CHR || e->d_type == DT_BLK) {
      de.IsSpecial = true;
    } else {
      std::string full = dir + (dir.back() == '/' ? "" : "/") + n;
      struct stat st;
      if (e->d_type == DT_LNK) de.IsSymlink = true;
      else if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) de.IsSymlink = true;
      // stat follows the link, so the flags describe the target. For a dangling link it fails and
      // the entry stays in the list with neither flag set.
      if (stat(full.c_str(), &st) == 0) {
        de.IsDirectory = S_ISDIR(st.st_mode);
        de.IsSpecial = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
      }
    }
    de.IsHidden = !n.empty() && n[0] == '.';
    out.push_back(std::move(de));
  }
  closedir(d);
  return out;
}

bool IsUtf8(const std::string& bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return platform::WideToUtf8(platform::Utf8ToWide(bytes)) == bytes;
  return true;
}

std::string ShownName(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The lead byte gives the length; 0xC0 and 0xC1 could only start overlong forms. IsUtf8 below
    // settles the longer sequences. In the bytes 61 E9 62, E9 announces three bytes but two
    // remain, so the result is a\xe9b.
    bool ok = n != 0 && i + n <= bytes.size() && !(n == 2 && c < 0xC2);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) ok = IsUtf8(bytes.substr(i, n));
    if (ok) {
      out.append(bytes, i, n);
      i += n;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

std::string DiskNameToUtf8(const std::string& raw) { return IsUtf8(raw) ? raw : platform::AnsiToUtf8(raw); }

std::string SystemErrorText(uint32_t WindowsError, int SavedErrno) {
  int err = 0;
  switch (WindowsError) {
    case 2: case 3: err = ENOENT; break;
    case 5: err = EACCES; break;
    case 6: err = EBADF; break;
    case 8: err = ENOMEM; break;
    case 19: err = EROFS; break;
    case 21: return "The device is not ready";
    case 32: case 33: err = EBUSY; break;
    case 80: case 183: err = EEXIST; break;
    case 112: err = ENOSPC; break;
    case 206: err = ENAMETOOLONG; break;
    case 223: err = EFBIG; break;
    default: break;
  }
  // The saved errno counts only when the Windows number has no mapping above. Number 31 with EIO
  // thus gives the text for EIO, while number 5 gives the text for EACCES whatever was saved.
  if (err == 0 && SavedErrno != 0) err = SavedErrno;
  if (err == 0) return "system error " + std::to_string(WindowsError);
  return std::strerror(err);
}

bool SameFile(const std::string& linuxA, const std::string& linuxB) {
  struct stat a, b;
  // An inode number is unique only within one device, so both are compared. Hard links and
  // symbolic links to one file count as the same.
  return stat(linuxA.c_str(), &a) == 0 && stat(linuxB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

uint32_t WindowsErrorOf(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    // Several errno values share a number here, so the exact cause cannot be recovered from it:
    // EROFS becomes 5, which SystemErrorText words as EACCES.
    case EACCES: case EPERM: case EROFS: return 5;
    case EBADF: return 6;
    case EEXIST: return 80;
    case ENOSPC: return 112;
    case EFBIG: return 223;
    case ENAMETOOLONG: return 206;
    default: return 31;  // general failure
  }
}

}  // namespace stashwell::swplatform
