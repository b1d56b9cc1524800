/*
 * Appends diagnostic lines to numbered text files and moves to a new file by size. A threshold of
 * 0 or more opens a file through CreateNewLogFile; from then on Log formats its arguments and
 * hands the text to LogMessage, which builds the line, rotates once the byte count has reached the
 * limit and writes at the file's end. The open Handle is the switch for writing: without it both
 * calls return at once. Paths are held in the ANSI code page and converted to UTF-8 where the file
 * system is reached.
 */
#include "brenmox/foundation/mrvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/paths.h"
#include "platform/tempfiles.h"
#include "platform/text.h"

namespace brenmox {

namespace {

// Indexed by severity, 0 to 4; the equal width of three keeps the time stamps in one column.
const char* const kSeverityTags[] = {"   ", "ERR", "War", "   ", "   "};

struct TSeriesParts {
  std::string Directory;  // with its trailing delimiter, or empty
  std::string Name;       // without extension
  std::string Extension;  // with its dot, or empty
};

// "/tmp/x/Log.txt" gives "/tmp/x/", "Log" and ".txt", so that a number can be put between name and
// extension.
TSeriesParts SplitSeriesPath(std::string_view path) {
  TSeriesParts parts;
  parts.Directory = platform::ExtractFilePath(path);
  const std::string file = platform::ExtractFileName(path);
  parts.Extension = platform::ExtractFileExt(file);
  parts.Name = file.substr(0, file.size() - parts.Extension.size());
  return parts;
}

struct TSeriesFile {
  std::string Name;  // as found, without directory
  int32_t Number;
};


// Creates (or empties) the file without following a link planted at its
// name, with access for this user only, and then opens it with others
// denied writing. The second open must reach the file just made.
std::unique_ptr<platform::File> CreateSeriesFile(const std::string& systemName) {
  const std::string linuxPath = platform::MapAndResolvePath(platform::AnsiToUtf8(systemName));
  // O_TRUNC empties a file left under the same number; the mode 0600 takes effect only when this
  // call creates the file.
  const int fd = ::open(linuxPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat made {};
  const bool regular = ::fstat(fd, &made) == 0 && S_ISREG(made.st_mode);
  ::close(fd);
  if (!regular) return nullptr;
  auto file = std::make_unique<platform::File>();
  if (!file->Open(linuxPath, platform::FileAccess::ReadWrite, platform::FileCreation::OpenExisting,
                  platform::FileShare::DenyWrite))
    return nullptr;
  struct stat opened {};
  // Device and inode together identify a file, so a difference means that the name led elsewhere
  // by the time of the second open.
  if (::fstat(file->Handle(), &opened) != 0 || opened.st_dev != made.st_dev || opened.st_ino != made.st_ino)
    return nullptr;
  return file;
}

}  // namespace

TMrvLog::TMrvLog() {
  // The system's default, "c:\Log.txt", would be the file system's root
  // here; a private directory keeps diagnostics away from other users.
  const std::string dir = platform::TempDirectory();
  // The directory arrives in UTF-8 while FilePath is ANSI. Without a directory the path is
  // relative to the working directory.
  FilePath = dir.empty() ? std::string("Log.txt") : platform::Utf8ToAnsi(dir) + "/Log.txt";
}

TMrvLog::~TMrvLog() { SetSeverityThreshold(-1); }

// Pads to four digits, so 7 gives Log0007.txt; the sort by name in CreateNewLogFile relies on this
// width.
std::string TMrvLog::SeriesFileName(int32_t number) const {
  const TSeriesParts parts = SplitSeriesPath(FilePath);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%.4d", int(number));
  return parts.Directory + parts.Name + digits + parts.Extension;
}

std::string TMrvLog::CurrentFileName() const { return Handle ? CurrentName : std::string(); }

// With a file already open, a new threshold of 0 or more changes the filter and nothing else. The
// value is stored last: when the file cannot be created, the exception leaves the old threshold in
// place.
void TMrvLog::SetSeverityThreshold(int16_t threshold) {
  if (threshold < 0) CloseLogFile();
  else if (!Handle) CreateNewLogFile();
  SeverityThreshold = threshold;
}

void TMrvLog::CloseLogFile() {
  Handle.reset();
  CurrentName.clear();
}

// Closes first, so a failed creation leaves the log closed and LogMessage drops lines until a file
// is opened again.
void TMrvLog::CreateNewLogFile() {
  CloseLogFile();
  const TSeriesParts parts = SplitSeriesPath(FilePath);

  // The files of the series that exist: the name, four characters that
  // form a number above 0, the extension.
  std::vector<TSeriesFile> series;
  std::vector<platform::FindData> found;
  if (platform::FindFiles(platform::AnsiToUtf8(parts.Directory + parts.Name + "????" + parts.Extension), found)) {
    for (const auto& entry : found) {
      if (entry.IsDirectory) continue;
      const std::string name = platform::Utf8ToAnsi(entry.Name);
      // The last four characters of the stem carry the number: Log0012.txt gives 12. LogTemp.txt
      // fits the search mask but gives no number, so it stays out of the series and is not
      // deleted.
      const std::string stem = name.substr(0, name.size() - platform::ExtractFileExt(name).size());
      if (stem.size() < 4) continue;
      int32_t number = 0;
      if (platform::TryStrToInt(stem.substr(stem.size() - 4), number) && number > 0)
        series.push_back(TSeriesFile{name, number});
    }
  }
  // Zero-padded numbers sort by name as they do by value, which puts the oldest file in front and
  // the highest number at the back.
  std::sort(series.begin(), series.end(), [](const TSeriesFile& a, const TSeriesFile& b) {
    return platform::AnsiUpperCase(a.Name) < platform::AnsiUpperCase(b.Name);
  });

  // Delete the oldest so that count - 1 files remain beside the new one.
  const int32_t excess = int32_t(series.size()) - int32_t(LogFileCount);
  if (excess >= 0) {
    // Seven files and a count of 5 give an excess of 2: indexes 2, 1 and 0 go, 4 files remain.
    // Counting down keeps the lower indexes valid after an erase, and the min keeps the index
    // inside the list when the count is 0 or less.
    for (int32_t i = std::min(excess, int32_t(series.size()) - 1); i >= 0; --i) {
      platform::DeleteFile(platform::AnsiToUtf8(parts.Directory + series[size_t(i)].Name));  // failures ignored
      series.erase(series.begin() + i);
    }
  }

  int32_t number = series.empty() ? 1 : series.back().Number + 1;
  // The name has room for four digits, so the series starts over: kept files 9996 to 9999 become 1
  // to 4 and the new one gets 5. Going from the lowest up frees a number before a later file needs
  // it.
  if (number > 9999) {
    for (size_t i = 0; i < series.size(); ++i)
      platform::RenameFile(platform::AnsiToUtf8(parts.Directory + series[i].Name),
                           platform::AnsiToUtf8(SeriesFileName(int32_t(i) + 1)));  // failures ignored
    number = int32_t(series.size()) + 1;
  }

  const std::string name = SeriesFileName(number);
  Handle = CreateSeriesFile(name);
  if (!Handle) throw platform::Exception("Cannot create log file \"" + name + "\"");
  CurrentName = name;
  BytesWritten = 0;
}

std::string LogDateTimeText(double value) {
  const platform::DateTimeParts t = platform::DecodeDateTime(value);
  const auto& fs = platform::DefaultFormatSettings();
  char text[48];
  // Day, month, four-digit year, then the time; just the separators follow the platform's
  // settings.
  std::snprintf(text, sizeof text, "%02d%c%02d%c%04d %02d%c%02d%c%02d", int(t.Day), fs.DateSeparator,
                int(t.Month), fs.DateSeparator, int(t.Year), int(t.Hour), fs.TimeSeparator, int(t.Minute),
                fs.TimeSeparator, int(t.Second));
  return text;
}

void TMrvLog::Log(int16_t severity, std::string_view source, const char* format, ...) {
  // LogMessage makes the same test; making it here too spares the formatting of a line that would
  // be dropped.
  if (severity > SeverityThreshold || severity < 0 || !Handle) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf uses up the list it is given, so the measuring pass gets a copy and args is still
  // fresh for the writing pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(size_t(std::max(length, 0)), '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator. A
  // negative length, meaning a format error, leaves the message empty.
  if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  LogMessage(severity, source, message);
}

void TMrvLog::LogMessage(int16_t severity, std::string_view source, std::string_view message) {
  // Severities run from 0 to 4; a closed log writes nothing.
  if (severity > SeverityThreshold || severity < 0 || !Handle) return;
  const platform::TDateTime moment = platform::Now();
  std::string line;
  // This form leaves the source out; the other one writes it as the third field.
  if (Format == TMrvLogFormat::lfFormatted) {
    const platform::DateTimeParts now = platform::DecodeDateTime(moment);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", int(now.Year), int(now.Month),
                  int(now.Day), int(now.Hour), int(now.Minute), int(now.Second), int(now.Millisecond));
    line = std::string(severity <= 4 ? kSeverityTags[severity] : "   ") + " " + stamp + " " + std::string(message);
  } else {
    line = LogDateTimeText(moment) + ";" + std::to_string(severity) + ";" + std::string(source) + ";" +
           std::string(message);
  }
  line += "\r\n";

  // Tested before the write, so a line is never split between files and the last one may carry a
  // file past the limit.
  if (BytesWritten >= LogFileSize) CreateNewLogFile();
  const int64_t end = Handle->Size();
  if (end >= 0) Handle->WriteAt(end, line.data(), line.size());  // write failures are not checked
  BytesWritten += int32_t(line.size());
}

}  // namespace brenmox
