// The backup program: one window, created at start, whose closing ends the
// program.
#include <QApplication>
#include <QScreen>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "stashwell/main.h"
#include "stashwell/swplatform.h"

// The font configuration library keeps a few allocations for the whole
// process on purpose; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

int main(int argc, char** argv) {
  platform::PrepareGuiEnvironment();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(stashwell::swplatform::Utf8ToAnsi(argv[i]));
    // A password given on the command line must not stay readable by other
    // users in the process list for the whole run.
    char* p = argv[i];
    while (*p && !((p[0] == 'P' || p[0] == 'p') && p[1] == '=')) ++p;
    if (*p) std::memset(p + 2, 'x', std::strlen(p + 2));
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  stashwell::TfrmMain form(std::move(args), stashwell::swplatform::ProgramFileName());
  form.OnHalt = [](int code) { QCoreApplication::exit(code); };
  form.move(form.screen() ? form.screen()->geometry().center() - form.rect().center() : QPoint(0, 0));
  form.show();
  if (form.Closed()) return form.ExitCode();
  int rc = app.exec();
  return form.ExitCode() != 0 ? form.ExitCode() : rc;
}
