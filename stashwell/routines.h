#pragma once
// File routines of the backup program's window, and the settings-file
// reader it uses.

#include <map>
#include <string>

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

// An ordinary sections-and-keys settings file, read once. Sections and keys
// are found without regard to case; values are taken as they stand, without
// the surrounding blanks and quotes. Nothing is ever written back.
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
