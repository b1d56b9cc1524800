#pragma once
// What the ZIP layers share: the busy lock, file search for adding by mask,
// wildcard matching for extracting by mask, path helpers in the system's
// form ("\" separators, drive letters, "\\server\share"), CRC-32, a
// percentage that survives large sizes, bit reversal for the decoders'
// code tables, cutting a file stream and setting a volume label.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace stashwell {

class TSwStream;

// Whether the program runs more than one thread; this program never starts
// one, so the pad lock only counts.
extern bool SwIsMultiThread;

class TSwPadLock {
public:
  void SetHeld(bool Value);
  int32_t Count() const { return FCount; }

private:
  std::recursive_mutex FSection;
  int32_t FCount = 0;
};

// File attributes in the system's bit layout.
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faSysFile = 0x04;
inline constexpr uint32_t faVolumeID = 0x08;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;
inline constexpr uint32_t faAnyFile = 0x3F;

// Adds the mask's path part followed by each matching name to List: the
// mask's own directory first, then (Recurse) every subdirectory in the
// order the file system lists them. Symbolically linked directories are not
// entered, so a link cycle cannot make the search endless.
void FindMatchingFiles(const std::string& Mask, uint32_t Attributes, std::vector<std::string>& List, bool Recurse);

// One file found on disk: its name in the system's form (ANSI, lossy for
// characters outside Windows-1252, so only for showing and matching), the
// same name in UTF-8 as the file system holds it, and the Linux path that
// opens it.
struct TSwFoundFile {
  std::string Name;
  std::string Utf8Name;
  std::string LinuxPath;
  uint64_t Inode = 0;      // of the directory entry (a link's own)
  bool IsSymlink = false;
  // The name relative to the search as the file system holds it, bytes for
  // bytes ("\" between levels); it differs from Utf8Name only for a name
  // that is not valid UTF-8.
  std::string RawName;
  // An empty folder met while recursing: its names end in "\". A backup
  // keeps it as a directory entry, since no file of it would bring it back.
  bool IsDirectory = false;
};
// What a search passed over on purpose: its Linux path and why.
struct TSwSkippedFile {
  std::string LinuxPath;
  std::string Reason;
  bool Failed = false;  // not on purpose: a folder that could not be read
};
// FindMatchingFiles with every name exact. Links to directories are not
// entered, and devices, pipes and sockets are not files to save; both go to
// Skipped when it is given, and so does (Failed) a folder that exists but
// cannot be read.
void FindMatchingDiskFiles(const std::string& Mask, uint32_t Attributes, bool Recurse,
                           std::vector<TSwFoundFile>& Found, std::vector<TSwSkippedFile>* Skipped);
bool MatchesWildcard(const std::string& Name, const std::string& Pattern);
uint8_t PathKindOf(const std::string& Path);
void SplitPathName(const std::string& Path, std::string& Drive, std::string& Directory, std::string& Name);
void SplitDirectories(const std::string& Directory, std::vector<std::string>& List);
int32_t NthBackslash(const std::string& Path, int32_t N);
bool IsDirectory(const std::string& Name);
// EInOutError when a level cannot be created.
void CreateAllDirectories(const std::string& Path);
std::string ShortPathOf(const std::string& Path);
void StripDriveOf(std::string& Path);
void StripLeadingDots(std::string& Path);
void BackslashSeparators(std::string& Name);

void UpdateCrc32(uint32_t& CRC, const void* Buffer, int64_t Count);
uint32_t UpdateCrc32Byte(uint8_t Byte, uint32_t CRC);
uint8_t PercentOf(int64_t Part, int64_t Whole);
uint32_t ReverseBits(uint32_t Value, int N);
void Reverse16(uint32_t& Value);
void TruncateAt(TSwStream& Stream, int64_t Position);
// Sets the label of the drive's root to the first 11 characters of Label;
// 0 or the system's error code.
uint32_t SetVolumeLabelOf(const std::string& Label, char Drive);
// The same for the volume that holds a directory given as a system path.
uint32_t SetVolumeLabelAt(const std::string& Label, const std::string& Directory);

// Lets at most one pending window message through (the compressor calls it
// at each progress report, so that a click on Cancel is seen during a long
// compression). Does nothing until the program installs its message pump.
void SwProcessOneMessage();
void SetSwMessagePump(void (*Pump)());

// The temporary files a run makes beside the user's files (the new archive
// "swr…", the old one's second name "swo…", a restored file "swx…"): each
// is noted before it is made and forgotten once it is gone or has taken its
// place, so that the run's lock can list them and the next run can remove
// what a run killed outright left. Nothing happens until the program
// installs its recorder (Made: noted or forgotten).
void NoteSwTempFile(const std::string& LinuxPath);
void ForgetSwTempFile(const std::string& LinuxPath);
void SetSwTempFileRecorder(void (*Recorder)(const std::string& LinuxPath, bool Made));

// Path helpers in the system's form.
std::string ExtractFilePath(const std::string& Path);   // up to the last "\" or ":"
std::string ExtractFileName(const std::string& Path);
std::string IncludeTrailingBackslash(const std::string& Path);
std::string ExcludeTrailingBackslash(const std::string& Path);
std::string AnsiUpper(const std::string& S);
bool SameText(const std::string& A, const std::string& B);
// The full path of a system path relative to the current directory.
std::string ExpandFileName(const std::string& Path);

}  // namespace stashwell
