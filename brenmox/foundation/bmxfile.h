#pragma once
// The names of a table's files and the file-name helpers the engine and the
// languages build and test names with. A table is a set of files that share
// its name and differ by extension.
//
// Names are 8-bit texts in the system's form ("\" or "/" separated, drive
// letters allowed).

#include <cstdint>
#include <string>
#include <string_view>

#include "brenmox/foundation/bmxtypes.h"

namespace brenmox {

// The extensions of a table's file set. They are kept here, in one place,
// for every unit that owns one of the file kinds.
inline constexpr std::string_view DatExt = ".dat";  // table data file
inline constexpr std::string_view RelExt = ".rel";  // data file of a relation table
inline constexpr std::string_view CinExt = ".cin";  // companion of a level-1 data file
inline constexpr std::string_view MmoExt = ".mmo";  // memo block file
inline constexpr std::string_view BlbExt = ".blb";  // blob block file
inline constexpr std::string_view IndExt = ".ind";  // user index
inline constexpr std::string_view AltExt = ".$$i";  // user index while its table is altered
inline constexpr std::string_view InrExt = ".inr";  // record-id index, levels 1 to 3
inline constexpr std::string_view InxExt = ".inx";  // ".in" + digit 1..9: link indexes, levels 1 to 3
inline constexpr std::string_view IdExt = ".id";    // id index, levels 1 to 3
inline constexpr std::string_view FtiExt = ".ift";  // full-text index

// The multi-user files of a table: the lock file, the record-move file and
// the redo log. A relation table (data file ".rel") has a set of its own so
// that x.dat and x.rel in one directory never share one.
struct TBmxMultiUserExtensions {
  std::string_view Lock;
  std::string_view Move;
  std::string_view Redo;
};
inline constexpr TBmxMultiUserExtensions NormalMultiUserExtensions{".net", ".mov", ".tra"};
inline constexpr TBmxMultiUserExtensions RelationMultiUserExtensions{".rnt", ".rmv", ".rtr"};

// Whether a data file name selects the relation set (".rel", any case).
bool IsRelationDataFile(std::string_view dataFileName);
const TBmxMultiUserExtensions& MultiUserExtensions(bool relationTable);

// The base name (no extension) of a table's lock file and record-move file:
// the physical directory, then, in a single-file database, the container
// file's name without extension and "!", then the table's name.
// `containerFileName` is empty for a directory database.
std::string LockFileBaseName(std::string_view physicalDirectory, std::string_view containerFileName,
                             std::string_view tableName);
// The base name of a table's redo log, on the file system of the data file:
// the physical directory and the table's name in a directory database; in a
// single-file database the container's name without extension, "!" and the
// table's name, without a directory (the container's root).
std::string RedoLogBaseName(std::string_view physicalDirectory, std::string_view containerFileName,
                            std::string_view tableName);

// The directory of the running program, with its trailing delimiter.
const std::string& LoadPath();

// True when the name is an existing file; a directory gives false.
bool Existiert(std::string_view name);
// The file name without directory and extension.
std::string F_Name(std::string_view path);
// The full path against the current directory.
std::string FExpand(std::string_view path);
// The directory part with its trailing delimiter; the extension from the
// last "." of the file name (cut to 16 characters); the name before it.
void FSplit(std::string_view path, std::string& dir, std::string& name, std::string& ext);
std::string MakeFileName(std::string_view dir, std::string_view path, std::string_view ext);
std::string MakeFileName2(std::string_view dir, std::string_view name, std::string_view ext);
// The first 8 characters of F_Name (path).
std::string MakeOldIndexFileName(std::string_view path);
std::string MakeOldIndexPathName(std::string_view dir, std::string_view tablePath, std::string_view ext);
// Table name + "!" + index name.
std::string MakeNewIndexFileName(std::string_view indexName, std::string_view tableName);
// The text with "\" appended unless it is empty or ends with one.
std::string BmxIncludeTrailingDelimiter(std::string_view text);
// Whether the path's extension (cut to 16 characters) equals `ext`
// ignoring case.
bool TestExt(std::string_view path, std::string_view ext);
TBmxBlobFormat DetermineBlobFormat(std::string_view fileName);

// The platform attribute bits of a file (faReadOnly, faDirectory,
// faArchive): 0, or 2 when they cannot be read.
int32_t GetFAttr(std::string_view name, int32_t& attributes);
// Sets the read-only bit as the attributes say: 0, or 65533 on failure.
int32_t SetFAttr(std::string_view name, int32_t attributes);
// Erases a file, also a read-only one: 0, or the platform's error number.
int32_t DelFile(std::string_view name);
// Copies a file, overwriting the destination: 0, or 101 on failure.
int32_t CopyFile(std::string_view source, std::string_view destination);

}  // namespace brenmox
