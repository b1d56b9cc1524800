// The settings file: what it accepts, what it refuses (without ever showing
// a value), and where it is looked for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reorganisation/rsettings.h"

namespace reorganisation {
namespace {

namespace fs = std::filesystem;

// Feeds the parser text held in memory, then the loader real files in a temporary directory. The
// parser fills a settings object the caller hands in, so what that object held before shows which
// keys a text touched; the loader is checked against the built-in defaults instead. Both must
// report a bad line by its number and keep values out of the message. The environment variable
// that names the file is shared by the whole process, so the last test clears it before and after
// use.
TEST(ReorgSettings, ReadsBothPasswordsAndKeepsTheRestOfTheLine) {
  TReorgSettings s;
  s.SettingsPassword = u"old-a";
  s.NetLogInPassword = u"old-b";
  std::string error;
  // The byte order mark, the indented comment, the blank line and the lower-case key are all
  // accepted. Only the first '=' splits the line and only the line end is dropped, so both outer
  // spaces stay in the value.
  ASSERT_TRUE(ParseReorgSettings("\xEF\xBB\xBF# comment\r\n ; another\n\n  settingspassword = a b=c \r\n", s, error))
      << error;
  EXPECT_EQ(s.SettingsPassword, u" a b=c ") << "the value is taken as it stands";
  EXPECT_EQ(s.NetLogInPassword, u"old-b") << "a key not given keeps its value";
  ASSERT_TRUE(ParseReorgSettings("NetLogInPassword=\xC3\xA4\xE2\x82\xAC", s, error)) << error;
  EXPECT_EQ(s.NetLogInPassword, u"\u00e4\u20ac");
  // An empty value counts as given and replaces the earlier one, unlike a key that is absent.
  ASSERT_TRUE(ParseReorgSettings("NetLogInPassword=", s, error)) << error;
  EXPECT_EQ(s.NetLogInPassword, u"");
}

TEST(ReorgSettings, RefusesBadLinesWithoutShowingTheirValues) {
  struct Case {
    const char* Text;
    const char* Error;
  };
  // The misspelt key is quoted, but "geheim 5" is not, since such text may be part of a password.
  // In the UTF-8 cases, C3 lacks its continuation byte, and ED A0 80 would encode the surrogate
  // U+D800.
  const Case cases[] = {
      {"SettingsPassword=geheim-1\nNetLogInPasword=geheim-2\n", "line 2: unknown key \"NetLogInPasword\""},
      {"geheim-3\n", "line 1: no '=' after the key"},
      {"=geheim-4\n", "line 1: unknown key"},
      {"geheim 5=x\n", "line 1: unknown key"},
      {"SettingsPassword=a\nSETTINGSPASSWORD=geheim-6\n", "line 2: the key \"SETTINGSPASSWORD\" is given twice"},
      {"NetLogInPassword=\xC3(geheim-7\n", "line 1: the value is not UTF-8 text"},
      {"NetLogInPassword=\xED\xA0\x80\n", "line 1: the value is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TReorgSettings s = TReorgSettings::Defaults();
    const TReorgSettings before = s;
    std::string error;
    EXPECT_FALSE(ParseReorgSettings(c.Text, s, error));
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(error.find("geheim"), std::string::npos);
    EXPECT_EQ(s.SettingsPassword, before.SettingsPassword) << "a refused file changes nothing";
    EXPECT_EQ(s.NetLogInPassword, before.NetLogInPassword);
  }
  // The NUL case above: a string_view of the whole line.
  TReorgSettings s;
  std::string error;
  // The length 20 is needed: without it the view would end at the NUL and hold a valid line.
  EXPECT_FALSE(ParseReorgSettings(std::string_view("SettingsPassword=x\0y", 20), s, error));
  EXPECT_EQ(error, "line 1: holds a NUL byte");
}

TEST(ReorgSettings, FileBesideTheProgramOrNamedByTheEnvironment) {
  const fs::path dir = fs::temp_directory_path() / ("reorg-settings-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  unsetenv(kSettingsFileVariable);
  const TReorgSettings defaults = TReorgSettings::Defaults();
  // No file: the built-in values.
  TReorgSettings s = LoadReorgSettings(dir.string());
  EXPECT_EQ(s.SettingsPassword, defaults.SettingsPassword);
  EXPECT_EQ(s.NetLogInPassword, defaults.NetLogInPassword);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(dir / kSettingsFileName) << "NetLogInPassword=beside\n";
  s = LoadReorgSettings(dir.string());
  EXPECT_EQ(s.SettingsPassword, defaults.SettingsPassword);
  EXPECT_EQ(s.NetLogInPassword, u"beside");
  // The environment's file wins, and must exist.
  std::ofstream(dir / "other.ini") << "SettingsPassword=named\n";
  setenv(kSettingsFileVariable, (dir / "other.ini").c_str(), 1);
  s = LoadReorgSettings(dir.string());
  EXPECT_EQ(s.SettingsPassword, u"named");
  // The file beside the program still says "beside"; the two files are not merged.
  EXPECT_EQ(s.NetLogInPassword, defaults.NetLogInPassword);
  setenv(kSettingsFileVariable, (dir / "missing.ini").c_str(), 1);
  EXPECT_THROW(LoadReorgSettings(dir.string()), EReorgSettingsError);
  // A broken file is an error naming the file and the line, not its value.
  std::ofstream(dir / "other.ini") << "SettingsPassword=named\nsecret-value-here\n";
  setenv(kSettingsFileVariable, (dir / "other.ini").c_str(), 1);
  try {
    LoadReorgSettings(dir.string());
    ADD_FAILURE() << "no error";
  } catch (const EReorgSettingsError& e) {
    const std::string m = e.GetMessage();
    EXPECT_NE(m.find("other.ini"), std::string::npos) << m;
    EXPECT_NE(m.find("line 2"), std::string::npos) << m;
    EXPECT_EQ(m.find("secret-value-here"), std::string::npos) << m;
    EXPECT_EQ(m.find("named"), std::string::npos) << m;
  }
  // A directory in its place.
  setenv(kSettingsFileVariable, dir.c_str(), 1);
  EXPECT_THROW(LoadReorgSettings(dir.string()), EReorgSettingsError);
  unsetenv(kSettingsFileVariable);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace reorganisation
