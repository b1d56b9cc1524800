#pragma once
// Temporary files: a private directory per user, names nobody can guess or
// plant beforehand, and files that vanish when their handle closes.

#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// The user's temporary directory, "tessarine-<uid>" under $TMPDIR (or /tmp),
// created with mode 0700 on first use. Refused (empty, last error 5) when
// that name is a link, not a directory, or belongs to another user, since
// files put there could then be read or replaced by others.
std::string TempDirectory();

// Creates a new file in TempDirectory() named prefix + random characters +
// extension, open for reading and writing, mode 0600. With deleteOnClose the
// name is removed at once, so the data lives exactly as long as the handle
// and nothing is left behind if the process dies; Path() then names where
// the file was. A closed handle (last error set) on failure; a prefix or
// extension holding `/` or a NUL byte is refused with ERROR_INVALID_NAME.
File CreateTempFile(std::string_view prefix = "tmp", std::string_view extension = ".tmp",
                    bool deleteOnClose = false);

}  // namespace platform
