#pragma once
// The program's settings file: the passwords of the settings table
// "admeinst" and of the table "netLogIn". The program once carried both in
// its code; they now come from a file beside the program (or the file that
// the environment variable REORGANISATION_SETTINGS names), and the built-in
// values are only the defaults, kept in rsettings.cpp and nowhere else.
//
// The file is UTF-8 text, one "Key=Value" a line. Blank lines and lines
// starting with '#' or ';' are comments; spaces around the key are dropped,
// the value is taken as it stands up to the line's end (a CR before the
// line feed is dropped). Keys are found without regard to case; a key that
// is not known, a line without '=' or a key given twice is an error, so a
// misspelt key does not silently leave the default in force. No message of
// this unit ever carries a value.

#include <string>
#include <string_view>

#include "platform/exception.h"

namespace reorganisation {

inline constexpr const char* kSettingsFileName = "reorganisation.ini";
inline constexpr const char* kSettingsFileVariable = "REORGANISATION_SETTINGS";
inline constexpr const char* kSettingsPasswordKey = "SettingsPassword";
inline constexpr const char* kNetLogInPasswordKey = "NetLogInPassword";

class EReorgSettingsError : public platform::Exception {
public:
  using platform::Exception::Exception;
};

struct TReorgSettings {
  // The password of the settings table "admeinst".
  std::u16string SettingsPassword;
  // The password of the table "netLogIn" of the product databases.
  std::u16string NetLogInPassword;
  // The settings with the built-in values.
  static TReorgSettings Defaults();
};

// Reads Text over Settings (keys not given keep what Settings held). False
// with Error naming the line and what is wrong with it.
bool ParseReorgSettings(std::string_view Text, TReorgSettings& Settings, std::string& Error);

// The file REORGANISATION_SETTINGS names, else kSettingsFileName in
// ProgramDir.
std::string ReorgSettingsFileName(const std::string& ProgramDir);

// The settings of the program in ProgramDir: the defaults, overridden by
// the settings file. A missing file beside the program leaves the defaults;
// a file named by the environment variable must exist. Raises
// EReorgSettingsError for a file that cannot be read or parsed.
TReorgSettings LoadReorgSettings(const std::string& ProgramDir);

}  // namespace reorganisation
