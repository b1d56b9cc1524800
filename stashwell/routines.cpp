#include "stashwell/routines.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <fstream>
#include <sstream>

#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swutils.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace stashwell {
namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool RenameToNumberedDirectory(const std::string& Dir, std::string* NewName) {
  if (NewName) NewName->clear();
  std::string name = Dir;
  if (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  if (name.size() <= 2) return false;
  if (!swplatform::DirectoryExists(name)) return true;
  std::string candidate;
  for (int n = 1;; ++n) {
    candidate = name + "." + SwFormat("%3.3d", {int64_t(n)});
    if (!swplatform::DirectoryExists(candidate) || n >= 999) break;
  }
  if (!swplatform::RenameFile(name, candidate)) return false;
  if (NewName) *NewName = candidate;
  return true;
}

namespace {

bool HoldsNoFiles(const std::string& linuxDir) {
  DIR* d = opendir(linuxDir.c_str());
  if (!d) return false;
  bool none = true;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    const std::string full = linuxDir + "/" + n;
    if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !HoldsNoFiles(full)) {
      none = false;
      break;
    }
  }
  closedir(d);
  return none;
}

void RemoveEmptyTree(const std::string& linuxDir) {
  if (DIR* d = opendir(linuxDir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") subs.push_back(linuxDir + "/" + n);
    }
    closedir(d);
    for (auto& s : subs) RemoveEmptyTree(s);
  }
  rmdir(linuxDir.c_str());
}

}  // namespace

namespace {
volatile sig_atomic_t gStopSignal = 0;
extern "C" void NoteStopSignal(int sig) { gStopSignal = sig; }
}  // namespace

int PendingStopSignal() { return gStopSignal; }
void RequestStop(int Signal) { gStopSignal = Signal; }

void InstallStopSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = NoteStopSignal;
  sigemptyset(&sa.sa_mask);
  // The first signal is noted; a second one finds the default action back
  // and ends the program at once, for whoever insists.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

namespace {

TRunLock* gRecordingLock = nullptr;

void RecordInRunLock(const std::string& LinuxPath, bool Made) {
  if (gRecordingLock) gRecordingLock->Record(LinuxPath, Made);
}

// A path on one line of the lock file: a line break or backslash in a name
// must not split it into two other paths.
std::string LockLineOf(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string PathOfLockLine(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      out += line[i] == 'n' ? '\n' : line[i];
    } else {
      out += line[i];
    }
  }
  return out;
}

// Only the names the ZIP layers give their temporary files ("swr", "swo" or
// "swx", 16 hexadecimal digits, ".tmp") are ever removed on a lock file's
// word, and only when they are plain files.
bool IsRunTempName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() != 3 + 16 + 4 || name.compare(0, 2, "sw") != 0 ||
      (name[2] != 'r' && name[2] != 'o' && name[2] != 'x') || name.compare(19, 4, ".tmp") != 0)
    return false;
  for (size_t i = 3; i < 19; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

void TRunLock::Record(const std::string& LinuxPath, bool Made) {
  if (FFd < 0) return;
  if (Made) {
    FTempFiles.push_back(LinuxPath);
  } else {
    auto at = std::find(FTempFiles.begin(), FTempFiles.end(), LinuxPath);
    if (at == FTempFiles.end()) return;
    FTempFiles.erase(at);
  }
  Rewrite();
}

void TRunLock::Rewrite() {
  std::string text = std::to_string(getpid()) + "\n";
  for (const std::string& p : FTempFiles) text += LockLineOf(p) + "\n";
  // Written before the file it names is made; a run killed at any point
  // after has listed it. (Only a crash of the whole system could lose the
  // line, and with it the file's mention, not the file's safety.)
  if (pwrite(FFd, text.data(), text.size(), 0) != ssize_t(text.size())) return;
  if (text.size() < FWritten && ftruncate(FFd, off_t(text.size())) != 0) return;
  FWritten = text.size();
}

TRunLock::~TRunLock() {
  if (gRecordingLock == this) {
    gRecordingLock = nullptr;
    SetSwTempFileRecorder(nullptr);
  }
  if (FFd < 0) return;
  // Removed while still held, so that no other run can take a lock on a
  // file that is already gone from the folder.
  unlink(FPath.c_str());
  close(FFd);
}

bool TRunLock::Acquire(const std::string& LinuxPath, std::string& Error, std::vector<std::string>* Removed) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = open(LinuxPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      const int err = errno;
      if (err == EACCES || err == EROFS || err == EPERM) return true;
      Error = "Cannot make the lock file \"" + LinuxPath + "\": " + std::strerror(err);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      Error = err == EWOULDBLOCK ? "Another run is using it (lock file \"" + LinuxPath + "\")"
                                 : "Cannot lock \"" + LinuxPath + "\": " + std::strerror(err);
      return false;
    }
    // The run that held it may have removed the file between our open and
    // our lock: a lock on a file no longer in the folder locks nothing.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(LinuxPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // Whatever run wrote the file is over (it held the lock we now hold):
      // the temporary files it listed and left are removed.
      std::string listed;
      char buf[4096];
      for (ssize_t n; (n = pread(fd, buf, sizeof buf, off_t(listed.size()))) > 0;) listed.append(buf, size_t(n));
      std::istringstream lines(listed);
      std::string line;
      std::getline(lines, line);  // the number of the run that wrote it
      while (std::getline(lines, line)) {
        const std::string path = PathOfLockLine(line);
        struct stat st;
        if (!IsRunTempName(path) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(path.c_str()) == 0 && Removed) Removed->push_back(path);
      }
      FPath = LinuxPath;
      FFd = fd;
      FWritten = listed.size();
      FTempFiles.clear();
      Rewrite();
      gRecordingLock = this;
      SetSwTempFileRecorder(&RecordInRunLock);
      return true;
    }
    close(fd);
  }
  Error = "Cannot lock \"" + LinuxPath + "\"";
  return false;
}

bool RemoveTreeWithoutFiles(const std::string& Dir) {
  const std::string dir = swplatform::MapPath(ExcludeTrailingBackslash(Dir));
  if (!HoldsNoFiles(dir)) return false;
  RemoveEmptyTree(dir);
  return !swplatform::DirectoryExists(Dir);
}

bool RemoveFile(const std::string& Name) {
  return platform::Volumes().DeleteFile(swplatform::MapPath(Name));
}

std::string AddBackslash(const std::string& Path) {
  if (Path.size() <= 1 || Path.back() == '\\') return Path;
  return Path + "\\";
}

TIniFile::TIniFile(const std::string& FileName) {
  std::ifstream file(swplatform::MapPath(FileName), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (bom) text.erase(0, 3);
  // An editor of today writes UTF-8; a file of the Windows code page with
  // any letter beyond ASCII is almost never valid UTF-8 by chance.
  const bool utf8 = swplatform::IsUtf8(text);
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (utf8) line = swplatform::Utf8ToAnsi(line);
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t end = line.find(']');
      section = AnsiUpper(Trim(line.substr(1, end == std::string::npos ? std::string::npos : end - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = AnsiUpper(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    auto& keys = FValues[section];
    if (!keys.count(key)) keys[key] = value;  // the first of two equal keys counts
  }
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
  auto s = FValues.find(AnsiUpper(Section));
  if (s == FValues.end()) return Default;
  auto k = s->second.find(AnsiUpper(Ident));
  return k == s->second.end() ? Default : k->second;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const {
  std::string v = ReadString(Section, Ident, std::string());
  if (v.empty()) return Default;
  int base = 10;
  size_t at = 0;
  bool negative = false;
  if (v[0] == '-' || v[0] == '+') { negative = v[0] == '-'; at = 1; }
  if (v.compare(at, 1, "$") == 0) { base = 16; at += 1; }
  else if (v.compare(at, 2, "0x") == 0 || v.compare(at, 2, "0X") == 0) { base = 16; at += 2; }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(v.data() + at, v.data() + v.size(), value, base);
  if (ec != std::errc() || ptr != v.data() + v.size() || value > INT32_MAX) return Default;
  return int32_t(negative ? -value : value);
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

}  // namespace stashwell
