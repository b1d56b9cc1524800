// The backup program: one window, created at start, whose closing ends the
// program.
#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/ui.h"
#include "stashwell/main.h"
#include "stashwell/routines.h"
#include "stashwell/swplatform.h"

// The font configuration library keeps a few allocations for the whole
// process on purpose; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace {

const char* const kUsage =
    "Usage: stashwell [R] [P=password] [--help]\n"
    "\n"
    "Backs up the files named in the settings file SW.INI (in the program's\n"
    "own directory) into one ZIP archive, or restores them from it.\n"
    "\n"
    "Arguments (in either case):\n"
    "  R, -R, /R      restore instead of backing up\n"
    "  P=password     encrypt the backup with this password, or read an\n"
    "                 encrypted archive with it (text from just after P=)\n"
    "  --help         show this text and end\n"
    "\n"
    "SW.INI, section [Options]: ProgramTitle, FilesToBackup (masks separated\n"
    "by ';'), RecurseSubDirs, BackupLocation (the archive), BaseDirectory,\n"
    "UseAbsoluteBaseDirectory, FileOverwriteCheck, Automate,\n"
    "PopupErrorsWhileAutomated, Glyphsoff, RenameBeforeRestore (0 or 1 for\n"
    "the switches); section [LanguageSupport]: the texts the window shows.\n"
    "\n"
    "Unattended runs: Automate=1 starts the run by itself (at once without a\n"
    "display, 600 ms after the window shows with one) and needs no display;\n"
    "files left out of a backup and\n"
    "entries not restored are named on standard error, one line each.\n"
    "\n"
    "Exit codes:\n"
    "  0    the run completed (or the window was closed)\n"
    "  1    an unattended run stopped on an error, or left files out (the\n"
    "       previous archive is then kept; see the messages)\n"
    "  2    no display to show the window on, and the run is not unattended\n"
    "  3    done with warnings: every file was saved, but one changed while\n"
    "       it was read (named on standard error)\n"
    "  130  stopped by SIGINT (Ctrl-C), 143 stopped by SIGTERM: temporary\n"
    "       files removed, the previous archive kept as it was\n";

const char* const kNoDisplay =
    "stashwell: there is no display to show the window on. To run without one, set\n"
    "Automate=1 in the [Options] section of %s; see stashwell --help.\n";

// Without a display the toolkit's own notices (no runtime directory, a
// platform that cannot size windows) mean nothing to whoever reads an
// unattended run's standard error; only its errors are let through there.
void QuietNotices(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  platform::PrepareGuiEnvironment();
  if (const char* qpa = std::getenv("QT_QPA_PLATFORM"); qpa && std::strcmp(qpa, "offscreen") == 0)
    qInstallMessageHandler(QuietNotices);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // An argument the Windows code page cannot spell keeps its UTF-8 bytes:
    // a password with its characters turned into '?' would be opened by any
    // other password of as many such characters, and by no other archiver.
    bool substituted = false;
    std::string ansi = platform::Utf8ToAnsi(argv[i], &substituted);
    args.push_back(substituted ? std::string(argv[i]) : std::move(ansi));
    // A password given on the command line must not stay readable by other
    // users in the process list for the whole run.
    char* p = argv[i];
    while (*p && !((p[0] == 'P' || p[0] == 'p') && p[1] == '=')) ++p;
    if (*p) std::memset(p + 2, 'x', std::strlen(p + 2));
  }
  // Restored files get their times through the local time zone. Without
  // TZ the C library looks at /etc/localtime again for every file; naming
  // it once gives the same zone without that.
  if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
  // Ctrl-C or a service stop: the run ends at its next item, tidily.
  stashwell::InstallStopSignalHandlers();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  stashwell::TfrmMain form(std::move(args), stashwell::swplatform::ProgramFileName());
  // Without a display a window that waits for a click waits for ever.
  if (!form.FAutomate && QGuiApplication::platformName() == QLatin1String("offscreen")) {
    std::fprintf(stderr, kNoDisplay, stashwell::swplatform::MapPath(form.FProgramDir + "SW.INI").c_str());
    return 2;
  }
  form.OnHalt = [](int code) { QCoreApplication::exit(code); };
  form.move(form.screen() ? form.screen()->geometry().center() - form.rect().center() : QPoint(0, 0));
  form.show();
  if (form.Closed()) return form.ExitCode();
  int rc = app.exec();
  return form.ExitCode() != 0 ? form.ExitCode() : rc;
}
