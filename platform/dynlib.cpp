/*
 * Finds a library file by name in a list of directories, opens it with dlopen and looks up its
 * symbols with dlsym. Load drops the library held so far, checks the name and the directories, and
 * then opens the first file found. Handle and Path are set together on success and cleared
 * together by Unload. Failures go through Fail, which fills both the object's text and the
 * per-thread last error; success clears only the text.
 */
#include "platform/dynlib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

#include "platform/lasterror.h"

namespace platform {
namespace {

constexpr size_t kMaxNameLength = 255;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// stat follows symbolic links, so a link to a regular file passes, while a dangling link or a
// directory does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file in directory for name: the exact name, else the one entry that
// matches ignoring case. Empty when there is none or more than one.
std::string FindInDirectory(const std::string& directory, std::string_view name) {
  std::string exact = directory;
  // back() needs a non-empty string, which Load ensures by skipping empty directories. "/opt/lib"
  // and "/opt/lib/" both give the prefix "/opt/lib/".
  if (exact.back() != '/') exact.push_back('/');
  const std::string prefix = exact;
  exact.append(name);
  if (IsRegularFile(exact)) return exact;

  DIR* dir = opendir(directory.c_str());
  if (!dir) return {};
  std::string found;
  int matches = 0;
  while (dirent* entry = readdir(dir)) {
    if (EqualsIgnoringAsciiCase(entry->d_name, name) && IsRegularFile(prefix + entry->d_name)) {
      found = prefix + entry->d_name;
      ++matches;
    }
  }
  closedir(dir);
  // With Foo.so and FOO.so present, a request for foo.so counts two matches and yields nothing, so
  // the result never depends on readdir order.
  return matches == 1 ? found : std::string();
}

}  // namespace

bool IsPlainLibraryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (char c : name) {
    // Refusing '/' keeps the joined path inside its directory.
    if (!IsNameChar(c)) return false;
  }
  return true;
}

DynamicLibrary::~DynamicLibrary() { Unload(); }

// Nulling the source's handle keeps its destructor from closing the library taken over here.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : Handle(std::exchange(other.Handle, nullptr)),
      Path(std::move(other.Path)),
      ErrorText(std::move(other.ErrorText)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    Handle = std::exchange(other.Handle, nullptr);
    Path = std::move(other.Path);
    ErrorText = std::move(other.ErrorText);
  }
  return *this;
}

bool DynamicLibrary::Fail(uint32_t error, std::string text) {
  ErrorText = std::move(text);
  SetLastError(error);
  return false;
}

bool DynamicLibrary::Load(std::string_view name, const std::vector<std::string>& directories) {
  // Unloading comes before the checks, so after any failed Load nothing is loaded.
  Unload();
  if (!IsPlainLibraryName(name)) {
    return Fail(ERROR_INVALID_NAME, "Invalid library name \"" + std::string(name) + "\"");
  }
  for (const std::string& directory : directories) {
    if (directory.find('\0') != std::string::npos) {
      return Fail(ERROR_INVALID_NAME, "Invalid library directory for \"" + std::string(name) + "\"");
    }
  }
  std::string file;
  for (const std::string& directory : directories) {
    if (directory.empty()) continue;
    file = FindInDirectory(directory, name);
    // The first hit is final: if dlopen then refuses it, later directories are not tried.
    if (!file.empty()) break;
  }
  if (file.empty()) {
    return Fail(ERROR_MOD_NOT_FOUND, "Library \"" + std::string(name) + "\" not found");
  }
  // The path always holds a '/', so dlopen takes it as it is and does not
  // search.
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Fail(ERROR_BAD_EXE_FORMAT, "Library \"" + file + "\" cannot be loaded: " +
                                          (why ? why : "unknown reason"));
  }
  Handle = handle;
  Path = std::move(file);
  ErrorText.clear();
  return true;
}

// Addresses obtained from GetProcAddress must not be used after this. A repeated call does nothing
// more, and ErrorText is kept.
void DynamicLibrary::Unload() noexcept {
  if (Handle) {
    dlclose(Handle);
    Handle = nullptr;
  }
  Path.clear();
}

void* DynamicLibrary::GetProcAddress(std::string_view symbol) {
  if (!Handle) {
    Fail(ERROR_PROC_NOT_FOUND, "No library is loaded");
    return nullptr;
  }
  if (symbol.empty() || symbol.find('\0') != std::string_view::npos) {
    Fail(ERROR_PROC_NOT_FOUND, "Invalid symbol name");
    return nullptr;
  }
  // dlsym needs a terminating NUL, which a string_view does not promise.
  const std::string name(symbol);
  dlerror();
  void* address = dlsym(Handle, name.c_str());
  if (!address) {
    Fail(ERROR_PROC_NOT_FOUND, "Symbol \"" + name + "\" not found in \"" + Path + "\"");
    return nullptr;
  }
  ErrorText.clear();
  return address;
}

}  // namespace platform
