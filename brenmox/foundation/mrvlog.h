#pragma once
// A diagnostic log written to a numbered series of text files beside a
// configured path ("Log.txt" gives Log0001.txt, Log0002.txt, ...): a line is
// written when its severity does not exceed the threshold, a new file of the
// series starts when the current one has reached the size limit, and only
// the newest files are kept.
//
// No lock of its own: the owner serialises the calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class File;
}

namespace brenmox {

enum class TMrvLogFormat { lfFormatted, lfCSV };

// A moment (days since 1899-12-30, local time) in the platform's default
// short date and long time, as plain log lines carry it.
std::string LogDateTimeText(double value);

class TMrvLog {
public:
  // The path starts in the user's private temporary directory (mode 0700):
  // a log of diagnostics must not land where others can read or plant
  // files.
  TMrvLog();
  // Switches logging off, which closes the file.
  ~TMrvLog();
  TMrvLog(const TMrvLog&) = delete;
  TMrvLog& operator=(const TMrvLog&) = delete;

  // The series is built from the path's directory, name and extension. An
  // open file is not affected before the next rotation.
  void SetFilePath(std::string_view path) { FilePath.assign(path); }
  const std::string& GetFilePath() const { return FilePath; }
  void SetLogFileCount(int16_t count) { LogFileCount = count; }
  void SetLogFileSize(int32_t bytes) { LogFileSize = bytes; }
  // A negative threshold closes the file; 0 or more starts a new file of the
  // series when none is open. Raises platform::Exception
  // "Cannot create log file "%s"" when it cannot be made.
  void SetSeverityThreshold(int16_t threshold);
  int16_t GetSeverityThreshold() const { return SeverityThreshold; }

  // Writes one line when 0 <= severity <= threshold: printf-style format
  // and arguments.
  void Log(int16_t severity, std::string_view source, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The same with a finished message.
  void LogMessage(int16_t severity, std::string_view source, std::string_view message);

  // Starts the next file of the series, deleting the oldest so that the
  // count is kept. Raises as SetSeverityThreshold.
  void CreateNewLogFile();
  void CloseLogFile();

  // The file of number n of the series (1 to 9999).
  std::string SeriesFileName(int32_t number) const;
  // The file now written, or empty.
  std::string CurrentFileName() const;

  TMrvLogFormat Format = TMrvLogFormat::lfFormatted;

private:
  std::string FilePath;
  std::unique_ptr<platform::File> Handle;
  std::string CurrentName;
  int16_t SeverityThreshold = -1;
  int32_t LogFileSize = 20480000;
  int32_t BytesWritten = 0;
  int16_t LogFileCount = 5;
};

}  // namespace brenmox
