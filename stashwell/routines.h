#pragma once
// File routines of the backup program's window, and the settings-file
// reader it uses.

#include <map>
#include <string>
#include <vector>

namespace stashwell {

// Renames an existing directory aside to Dir + ".001" (or the first free
// number up to 999); true when there was nothing to rename or the rename
// worked, false for a name of two characters or fewer (a drive's root).
// NewName, when given, receives the name it was renamed to (empty when
// there was nothing to rename).
bool RenameToNumberedDirectory(const std::string& Dir, std::string* NewName = nullptr);
// Removes a directory tree that holds no files, only directories (empty
// ones, or ones holding such directories); false, with nothing removed,
// when it holds anything else.
bool RemoveTreeWithoutFiles(const std::string& Dir);
// Deletes a file; true when it was deleted.
bool RemoveFile(const std::string& Name);
// The SysTools rule: nothing is added to an empty text, a text of one
// character or one that already ends in a backslash; "X:" becomes "X:\".
std::string AddBackslash(const std::string& Path);

// The signal (SIGINT, SIGTERM) that asked the program to stop, or 0. The
// handlers only note it; a run acts on it at its next item, so that its
// temporary files go and the last good archive and the user's files stay
// whole. A second such signal ends the program at once.
int PendingStopSignal();
void InstallStopSignalHandlers();
// Notes a stop as the handler would (tests).
void RequestStop(int Signal);

// One backup or restore per archive or folder at a time: a lock file beside
// it, held (flock) for the run and removed at its end. A run killed outright
// leaves the file but not the lock, so the next run takes it. The file holds
// the run's process number and the temporary files it has made beside the
// user's files and not yet removed (see NoteSwTempFile); the next run takes
// the lock, and with it the proof that the run which listed them is over,
// and removes each that is still there.
class TRunLock {
public:
  TRunLock() = default;
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;
  // Takes the lock file LinuxPath. False with Error set when another run
  // holds it or it cannot be made. A folder where no file can be made
  // (read-only) needs no lock: no other run can write there either.
  // Removed receives the temporary files of an earlier run that were left
  // and are now gone.
  bool Acquire(const std::string& LinuxPath, std::string& Error, std::vector<std::string>* Removed = nullptr);
  const std::string& Path() const { return FPath; }
  // Lists a temporary file of this run in the lock file, or takes it off.
  void Record(const std::string& LinuxPath, bool Made);

private:
  void Rewrite();
  std::string FPath;
  int FFd = -1;
  std::vector<std::string> FTempFiles;
  size_t FWritten = 0;
};

// An ordinary sections-and-keys settings file, read once. Sections and keys
// are found without regard to case; values are taken as they stand, without
// the surrounding blanks and quotes. Nothing is ever written back. A file
// that is valid UTF-8 (with or without a byte-order mark) is read as UTF-8,
// any other in the Windows code page; values are handed out in the Windows
// code page either way, characters it lacks escaped without loss (see
// swplatform::Utf8ToAnsi), so that a path of any letters names its file.
class TIniFile {
public:
  explicit TIniFile(const std::string& FileName);
  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const;
  // An integer: 0 false, any other number true.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

private:
  std::map<std::string, std::map<std::string, std::string>> FValues;
};

}  // namespace stashwell
