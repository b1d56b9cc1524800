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

namespace stashwell::swplatform {
namespace {
}  // namespace

std::string AnsiToOem(const std::string& ansi) { return platform::AnsiToOem(ansi); }
std::string OemToAnsi(const std::string& oem) { return platform::OemToAnsi(oem); }
std::string AnsiToUtf8(const std::string& ansi) { return platform::AnsiToUtf8(ansi); }
std::string Utf8ToAnsi(const std::string& utf8) { return platform::Utf8ToAnsi(utf8); }
std::string WideToAnsi(const std::u16string& wide) { return platform::WideToAnsi(wide); }
std::u16string AnsiToWide(const std::string& ansi) { return platform::AnsiToWide(ansi); }

std::string MapPath(const std::string& systemPath) {
  if (systemPath.empty()) return systemPath;
  return platform::MapAndResolvePath(platform::AnsiToUtf8(systemPath));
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
  return rename(MapPath(from).c_str(), MapPath(to).c_str()) == 0;
}

bool CreateDir(const std::string& systemPath) { return mkdir(MapPath(systemPath).c_str(), 0777) == 0; }

std::string ProgramFileName() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return Utf8ToAnsi(std::string(buf, size_t(n)));
}

bool FileDosTimeAndAttributes(const std::string& systemPath, uint32_t& dosDateTime, uint32_t& attributes) {
  struct stat st;
  std::string p = MapPath(systemPath);
  if (stat(p.c_str(), &st) != 0) return false;
  struct tm lt;
  time_t t = st.st_mtime;
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  if (year < 1980) { year = 1980; lt.tm_mon = 0; lt.tm_mday = 1; lt.tm_hour = lt.tm_min = lt.tm_sec = 0; }
  if (year > 2107) year = 2107;
  uint32_t date = uint32_t(((year - 1980) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  uint32_t time = uint32_t((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  dosDateTime = (date << 16) | time;
  attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= 16; else attributes |= 32;
  if (access(p.c_str(), W_OK) != 0 && (st.st_mode & S_IWUSR) == 0) attributes |= 1;
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!base.empty() && base[0] == '.') attributes |= 2;
  return true;
}

bool SetFileDosTime(const std::string& systemPath, uint32_t dosDateTime) {
  uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xFFFF;
  struct tm lt = {};
  lt.tm_year = int((date >> 9) & 0x7F) + 80;
  lt.tm_mon = int((date >> 5) & 0x0F) - 1;
  lt.tm_mday = int(date & 0x1F);
  lt.tm_hour = int((time >> 11) & 0x1F);
  lt.tm_min = int((time >> 5) & 0x3F);
  lt.tm_sec = int((time & 0x1F) * 2);
  lt.tm_isdst = -1;
  if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1) return false;
  time_t t = mktime(&lt);
  if (t == time_t(-1)) return false;
  struct utimbuf ub = {t, t};
  return utime(MapPath(systemPath).c_str(), &ub) == 0;
}

std::vector<DirEntry> ListDirectory(const std::string& systemDir) {
  std::vector<DirEntry> out;
  std::string dir = MapPath(systemDir);
  if (dir.empty()) dir = ".";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.Name = Utf8ToAnsi(n);
    std::string full = dir + (dir.back() == '/' ? "" : "/") + n;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) de.IsSymlink = true;
    if (stat(full.c_str(), &st) == 0) de.IsDirectory = S_ISDIR(st.st_mode);
    de.IsHidden = !n.empty() && n[0] == '.';
    out.push_back(de);
  }
  closedir(d);
  return out;
}

uint32_t WindowsErrorOf(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: case EROFS: return 5;
    case EBADF: return 6;
    case EEXIST: return 80;
    case ENOSPC: case EFBIG: return 112;
    default: return 31;  // general failure
  }
}

}  // namespace stashwell::swplatform
