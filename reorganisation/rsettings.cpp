/*
 * Produces the two table passwords the program runs with. Loading starts from the built-in values,
 * works out which file applies, checks that it is a regular file of modest size, and lays its
 * parsed contents over those values. The parser works on text alone and reports failure through a
 * return value and an error string; the loader turns that into an exception with the file's name
 * in front. Nothing is kept between calls, so each load looks at the environment and the disk
 * again.
 */
#include "reorganisation/rsettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace reorganisation {

namespace {

// Folds only A-Z, byte by byte, so the result does not depend on the process locale.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Well-formed UTF-8 only: a password that is not would reach the engine as
// something else than was written.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + more, so that index must lie inside the text: a lone
    // 0xC3 as final byte gives i + 1 == size and is refused before the loop reads past the end.
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and UTF-16 surrogates. C0 80 decodes to 0,
    // which needs no second byte; ED A0 80 decodes to 0xD800.
    if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

TReorgSettings TReorgSettings::Defaults() {
  TReorgSettings s;
  s.SettingsPassword = u"Wq4h~Tz8NcXe2Kd#Jv6Ys3Ra9Fm~Lu5Gb7Hp1";
  s.NetLogInPassword = u"Gmzd3-vQ52w8*ch61";
  return s;
}

bool ParseReorgSettings(std::string_view Text, TReorgSettings& Settings, std::string& Error) {
  // Work goes into a copy, so an error on a late line leaves the caller's Settings untouched.
  TReorgSettings result = Settings;
  bool seenSettings = false, seenNetLogIn = false;
  int32_t lineNo = 0;
  // A byte-order mark some editors put at the start of UTF-8 files.
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") Text.remove_prefix(3);
  while (!Text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error matches what
    // an editor shows.
    ++lineNo;
    const size_t end = Text.find('\n');
    std::string_view line = Text.substr(0, end);
    Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimSpaces(line);
    // Comments are left before the checks below, so their bytes need not be UTF-8.
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    const std::string where = "line " + std::to_string(lineNo);
    if (line.find('\0') != std::string_view::npos) {
      Error = where + ": holds a NUL byte";
      return false;
    }
    // The first '=' splits the line; later ones belong to the value. "NetLogInPassword= a=b"
    // yields " a=b", leading space included, and nothing after the '=' yields an empty password
    // that replaces the default.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      Error = where + ": no '=' after the key";
      return false;
    }
    const std::string_view key = TrimSpaces(line.substr(0, eq));
    const std::string_view value = line.substr(eq + 1);
    if (!IsUtf8(value)) {
      Error = where + ": the value is not UTF-8 text";
      return false;
    }
    bool* seen = nullptr;
    std::u16string* target = nullptr;
    if (SameKey(key, kSettingsPasswordKey)) {
      seen = &seenSettings;
      target = &result.SettingsPassword;
    } else if (SameKey(key, kNetLogInPasswordKey)) {
      seen = &seenNetLogIn;
      target = &result.NetLogInPassword;
    } else {
      // The key is shown only when it is plain printable ASCII of a
      // sensible length: a line with a value but no key must not have its
      // value echoed.
      bool showable = !key.empty() && key.size() <= 40;
      for (char c : key) showable = showable && c > ' ' && c < 0x7F;
      Error = where + (showable ? ": unknown key \"" + std::string(key) + "\"" : std::string(": unknown key"));
      return false;
    }
    // The target already holds a default, so only a flag can tell a repeated key. Showing the key
    // is harmless here, since it matched a known name.
    if (*seen) {
      Error = where + ": the key \"" + std::string(key) + "\" is given twice";
      return false;
    }
    *seen = true;
    *target = platform::Utf8ToWide(value);
  }
  Settings = std::move(result);
  return true;
}

std::string ReorgSettingsFileName(const std::string& ProgramDir) {
  // A variable set to an empty string counts as not set.
  if (const char* named = std::getenv(kSettingsFileVariable); named && *named) return named;
  std::string dir = ProgramDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + kSettingsFileName;
}

TReorgSettings LoadReorgSettings(const std::string& ProgramDir) {
  TReorgSettings settings = TReorgSettings::Defaults();
  // Looked up here too because the file name alone does not tell whether it was asked for
  // explicitly, which decides if absence is an error.
  const char* named = std::getenv(kSettingsFileVariable);
  const bool explicitFile = named && *named;
  const std::string fileName = ReorgSettingsFileName(ProgramDir);
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0) {
    // Only plain absence falls back to the defaults; a denied directory, for instance, raises even
    // for the file beside the program.
    if (errno == ENOENT && !explicitFile) return settings;
    throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " fehlt: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " ist keine Datei");
  // A settings file holds two lines; anything large is not one.
  if (st.st_size > 64 * 1024) throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " ist zu groß");
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " kann nicht gelesen werden");
  std::ostringstream text;
  // Inserting a stream buffer that delivers no characters sets failbit, so an empty file skips the
  // read and simply leaves the defaults.
  if (st.st_size > 0 && !(text << in.rdbuf()))
    throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " kann nicht gelesen werden");
  std::string error;
  if (!ParseReorgSettings(text.str(), settings, error))
    throw EReorgSettingsError("Die Einstellungsdatei " + fileName + " ist fehlerhaft: " + error);
  return settings;
}

}  // namespace reorganisation
