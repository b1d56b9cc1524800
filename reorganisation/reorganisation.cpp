// The reorganisation program: the start form, whose closing ends the
// program.
#include <QApplication>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui.h"
#include "reorganisation/reorgrun.h"
#include "reorganisation/rseite1.h"

// The font configuration library keeps a few allocations for the whole
// process on purpose; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace {

const char* const kNoDisplay =
    "reorganisation: there is no display to show the window on; the program has no\n"
    "unattended mode and needs one (set DISPLAY or WAYLAND_DISPLAY).\n";

// The directory of the program file, with its trailing separator.
std::string ProgramDir() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "./";
  std::string path(buffer, size_t(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareGuiEnvironment();
  QApplication app(argc, argv);
  // Without a display the start form would wait for "&Start" for ever.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    std::fputs(kNoDisplay, stderr);
    return 2;
  }
  QApplication::setQuitOnLastWindowClosed(true);
  try {
    reorganisation::TSeite1 form(ProgramDir());
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    reorganisation::ShowRunFailure(e.what());
  } catch (...) {
    reorganisation::ShowRunFailure("");
  }
  return 0;
}
