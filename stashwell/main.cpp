#include "stashwell/main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QStyle>

#include "platform/text.h"
#include "platform/volume.h"
#include "stashwell/routines.h"
#include "stashwell/swplatform.h"
#include "stashwell/swsrmgr.h"
#include "stashwell/swutils.h"
#include "stashwell/swziptyp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace stashwell {
namespace {

QString Q(const std::string& ansi) {
  std::u16string w = swplatform::AnsiToWide(ansi);
  return QString::fromUtf16(w.data(), qsizetype(w.size()));
}

std::string A(const QString& s) {
  std::u16string w(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
  return swplatform::WideToAnsi(w);
}

// A label whose double-click counts towards the window's third.
class TDblClickLabel : public QLabel {
public:
  TDblClickLabel(QWidget* parent, std::function<void()> onDblClick)
      : QLabel(parent), FOnDblClick(std::move(onDblClick)) {}

protected:
  void mouseDoubleClickEvent(QMouseEvent*) override { FOnDblClick(); }

private:
  std::function<void()> FOnDblClick;
};

void PumpOneMessage() { platform::Ui().ProcessOneMessage(); }

// A box as the platform takes it: in the Windows code page, or in UTF-8
// when the texts hold characters that code page lacks (a file's name).
platform::MsgResult ShowBox(const std::string& text, const std::string& caption, platform::MsgButtons buttons,
                            platform::MsgIcon icon, bool owned) {
  platform::MessageBoxRequest r{text, caption, buttons, icon, owned};
  const std::string utf8Text = swplatform::AnsiToUtf8(text), utf8Caption = swplatform::AnsiToUtf8(caption);
  if (utf8Text != platform::AnsiToUtf8(text) || utf8Caption != platform::AnsiToUtf8(caption)) {
    r.Text = utf8Text;
    r.Caption = utf8Caption;
    r.Utf8 = true;
  }
  return platform::Ui().MessageBox(r);
}

const char* const kOptions = "Options";

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

std::string LinuxPathOf(const std::string& systemPath) {
  return swplatform::MapPath(ExcludeTrailingBackslash(systemPath));
}

// Temporary files of an earlier run that was killed before it could remove
// them, which this run has removed: one line each, for whoever wonders.
void ReportLeftovers(const std::vector<std::string>& removed) {
  for (const std::string& p : removed)
    std::fprintf(stderr, "stashwell: removed \"%s\", left by an earlier run that was stopped\n",
                 swplatform::ShownName(p).c_str());
}

bool LinuxFileExists(const std::string& linuxPath) {
  struct stat st;
  return stat(linuxPath.c_str(), &st) == 0;
}
const char* const kLanguage = "LanguageSupport";

}  // namespace

TfrmMain::TfrmMain(std::vector<std::string> Args, std::string ProgramFileName)
    : QWidget(nullptr), FArgs(std::move(Args)), FProgramFileName(std::move(ProgramFileName)) {
  lblInstructions = new TDblClickLabel(this, [this] { FormDblClick(); });
  lblInstructions->setGeometry(5, 8, 260, 31);
  lblInstructions->setAlignment(Qt::AlignCenter);
  lblInstructions->setWordWrap(true);
  btnCancel = new QPushButton(this);
  btnCancel->setGeometry(143, 72, 115, 33);
  btnOK = new QPushButton(this);
  btnOK->setGeometry(13, 72, 115, 33);
  btnOK->setDefault(true);
  btnOK->setAutoDefault(true);
  editBackupLocation = new QLineEdit(this);
  editBackupLocation->setGeometry(120, 44, 137, 21);
  lblPrompt = new TDblClickLabel(this, [this] { FormDblClick(); });
  lblPrompt->setGeometry(14, 47, 102, 13);
  Gauge1 = new QProgressBar(this);
  Gauge1->setGeometry(14, 112, 243, 24);
  Gauge1->setRange(0, 100);
  Gauge1->setTextVisible(true);
  Gauge1->hide();
  Timer1 = new QTimer(this);
  Timer1->setInterval(600);
  Timer1->stop();
  QObject::connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  QObject::connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  QObject::connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(QFont("MS Sans Serif", 8));
  setFixedWidth(281);

  SwZipKit1.SetAutoSave(false);
  SwZipKit1.SetDOSMode(false);
  SwZipKit1.SetExtractOptions(eoCreateDirs | eoRestorePath);
  SwZipKit1.OnArchiveProgress = [this](TSwObject* s, uint8_t p, bool& a) { SwZipKit1ArchiveProgress(s, p, a); };
  SwZipKit1.OnConfirmOverwrite = [this](std::string& n, bool& c) { SwZipKit1OnConfirmOverwrite(n, c); };
  SwZipKit1.OnNeedPassword = [this](TSwObject* s, std::string& p) { SwZipKit1OnNeedPassword(s, p); };
  // A file left out of a backup or a restore is reported per entry; the run
  // goes on, but an unattended run must not end as if nothing was missing.
  SwZipKit1.OnProcessItemFailure = [this](TSwObject*, TSwArchiveItem* item, TSwProcessType type, TSwErrorClass cls,
                                          int32_t code) { SwZipKit1ProcessItemFailure(item, type, cls, code); };
  SwZipKit1.OnSkippedFile = [this](TSwObject*, const std::string& path, const std::string& reason, bool failed) {
    SwZipKit1SkippedFile(path, reason, failed);
  };
  // A stop asked for by a signal takes effect inside a large file too.
  SwZipKit1.OnArchiveItemProgress = [](TSwObject*, TSwArchiveItem*, uint8_t, bool& a) {
    if (PendingStopSignal()) a = true;
  };
  SwZipKit1.OnItemWarning = [this](TSwObject*, TSwArchiveItem* item, const std::string& text) {
    SwZipKit1ItemWarning(item, text);
  };
  SwZipKit1.SetOnRequestBlankDisk([this](TSwObject* s, bool& a) { SwZipKit1RequestBlankDisk(s, a); });
  // The archive's own disk prompts (last disk, disk by number) have no
  // handler of the window; they are plain boxes without an owner.
  SetSwDefaultDiskPrompt([](const std::string& text, const std::string& caption) {
    ShowBox(text, caption, platform::MsgButtons::Ok, platform::MsgIcon::None, false);
  });
  SetSwMessagePump(&PumpOneMessage);

  FormCreate();
}

TfrmMain::~TfrmMain() {
  SetSwDefaultDiskPrompt(nullptr);
  SetSwMessagePump(nullptr);
}

platform::MsgResult TfrmMain::Box(const std::string& Text, platform::MsgButtons Buttons, platform::MsgIcon Icon) {
  return ShowBox(Text, FCaption, Buttons, Icon, true);
}

void TfrmMain::ParseCommandLine() {
  for (const std::string& arg : FArgs) {
    std::string up = AnsiUpper(arg);
    if (up == "R" || up == "-R" || up == "/R") {
      FBackupMode = false;
      continue;
    }
    size_t at = up.find("P=");
    if (at != std::string::npos) {
      FPassword = arg.substr(at + 2);
      FPasswordGiven = true;
    }
  }
}

void TfrmMain::FormCreate() {
  FDiskNumber = 1;
  FPasswordGiven = false;
  FRunning = false;
  FCancelRequested = false;
  FRunStarted = false;
  FDblClickCount = 0;
  FPhase = 0;
  FBackupMode = true;
  setFixedHeight(140);
  ParseCommandLine();
  FProgramDir = AddBackslash(ExcludeTrailingBackslash(ExtractFilePath(FProgramFileName)));
  TIniFile ini(FProgramDir + "SW.INI");
  FPopupErrorsWhileAutomated = ini.ReadBool(kOptions, "PopupErrorsWhileAutomated", true);
  FAutomate = ini.ReadBool(kOptions, "Automate", false);
  FGlyphsoff = ini.ReadBool(kOptions, "Glyphsoff", true);
  struct { std::string* field; const char* key; } texts[] = {
      {&FMainInstrBackup, "MainInstrBackup"}, {&FMainInstrRestore, "MainInstrRestore"},
      {&FBackupPrompt, "BackupPrompt"}, {&FRestorePrompt, "RestorePrompt"},
      {&FButtonOKBackup, "ButtonOKBackup"}, {&FButtonOKRestore, "ButtonOKRestore"},
      {&FButtonCancel, "ButtonCancel"}, {&FBackup, "Backup"}, {&FRestore, "Restore"},
      {&FEnterFloppy, "EnterFloppy"}, {&FConfirmOverwrite, "ConfirmOverwrite"},
      {&FConfirmationCaption, "ConfirmationCaption"}, {&FRequestNextDisk, "RequestNextDisk"},
      {&FAbort, "Abort"}, {&FPasswordError, "PasswordError"}, {&FBackupComplete, "BackupComplete"},
      {&FRestoreComplete, "RestoreComplete"}, {&FBackupNotFound, "BackupNotFound"},
      {&FCannotRenameRootDirectory, "CannotRenameRootDirectory"},
      {&FRenameDirectoryErrorMess, "RenameDirectoryErrorMess"},
      {&FCreateDirectoryErrorMess, "CreateDirectoryErrorMess"}, {&FMainDblClck, "MainDblClck"},
  };
  for (auto& t : texts) *t.field = ini.ReadString(kLanguage, t.key, "ERROR");
  FUseAbsoluteBaseDirectory = ini.ReadBool(kOptions, "UseAbsoluteBaseDirectory", false);
  FFileOverwriteCheck = ini.ReadBool(kOptions, "FileOverwriteCheck", true);
  std::string base = ini.ReadString(kOptions, "BaseDirectory", "ERROR");
  FBaseDirectory = FUseAbsoluteBaseDirectory ? base : FProgramDir + base;
  if (FGlyphsoff) {
    btnOK->setIcon(QIcon());
    btnCancel->setIcon(QIcon());
  } else {
    btnOK->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    btnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  }
  if (FBackupMode) PrepareBackup();
  else PrepareRestore();
}

void TfrmMain::PrepareBackup() {
  TIniFile ini(FProgramDir + "SW.INI");
  FCaption = ini.ReadString(kOptions, "ProgramTitle", "ERROR") + FBackup;
  FFilesToBackup = ini.ReadString(kOptions, "FilesToBackup", "ERROR");
  FRecurseSubDirs = ini.ReadBool(kOptions, "RecurseSubDirs", false);
  editBackupLocation->setText(Q(ini.ReadString(kOptions, "BackupLocation", "ERROR")));
  lblInstructions->setText(Q(FMainInstrBackup));
  lblPrompt->setText(Q(FBackupPrompt));
  btnOK->setText(Q(FButtonOKBackup));
  btnCancel->setText(Q(FButtonCancel));
  setWindowTitle(Q(FCaption));
  FApplicationTitle = FCaption;
  if (qApp) QApplication::setApplicationName(Q(FCaption));
}

void TfrmMain::PrepareRestore() {
  TIniFile ini(FProgramDir + "SW.INI");
  FCaption = ini.ReadString(kOptions, "ProgramTitle", "ERROR") + FRestore;
  FRenameBeforeRestore = ini.ReadBool(kOptions, "RenameBeforeRestore", true);
  editBackupLocation->setText(Q(ini.ReadString(kOptions, "BackupLocation", "ERROR")));
  lblInstructions->setText(Q(FMainInstrRestore));
  lblPrompt->setText(Q(FRestorePrompt));
  btnOK->setText(Q(FButtonOKRestore));
  btnCancel->setText(Q(FButtonCancel));
  setWindowTitle(Q(FCaption));
  FApplicationTitle = FCaption;
  if (qApp) QApplication::setApplicationName(Q(FCaption));
}

std::string TfrmMain::BackupLocation() const { return A(editBackupLocation->text()); }

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void TfrmMain::FormShow() {
  if (!(FAutomate && !FRunStarted)) return;
  // The wait lets a person see the window before the run keeps it busy.
  // Without a display nobody sees it: the run starts at the next turn of
  // the message loop instead of 600 ms of nothing on every scheduled run.
  const bool seen = qApp && QGuiApplication::platformName() != QLatin1String("offscreen");
  Timer1->setInterval(seen ? 600 : 0);
  Timer1->start();
}

void TfrmMain::Timer1Timer() {
  Timer1->stop();
  btnOKClick();
}

void TfrmMain::CloseWindow() {
  FClosed = true;
  close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  FClosed = true;
  QWidget::closeEvent(event);
}

void TfrmMain::btnCancelClick() {
  if (FRunning) {
    FCancelRequested = true;
    return;
  }
  CloseWindow();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    btnCancel->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmMain::mouseDoubleClickEvent(QMouseEvent*) { FormDblClick(); }

void TfrmMain::FormDblClick() {
  ++FDblClickCount;
  if (FDblClickCount >= 3) {
    if (!FAutomate) Box(FMainDblClck + "1.1", platform::MsgButtons::Ok);
    FDblClickCount = 0;
  }
}

void TfrmMain::SetGauge(int Value) { Gauge1->setValue(Value); }

void TfrmMain::ShowGauge() {
  SetGauge(0);
  setFixedHeight(170);
  Gauge1->show();
}

void TfrmMain::Halt(int Code) {
  if (FHalted) return;
  FHalted = true;
  FExitCode = Code;
  CloseWindow();
  if (OnHalt) OnHalt(Code);
}

void TfrmMain::StopRun() {
  btnOK->setEnabled(true);
  FRunning = false;
  SetGauge(0);
  FCancelRequested = true;
}

void TfrmMain::btnOKClick() {
  btnOK->setEnabled(false);
  FRunning = true;
  FCancelRequested = false;
  FPasswordFailed = false;
  FItemFailures = 0;
  FItemWarnings = 0;
  FStopNote.clear();
  try {
    if (int sig = PendingStopSignal()) {
      StopOnSignal(sig);
      return;
    }
    if (FBackupMode) RunBackup();
    else RunRestore();
  } catch (const std::exception& e) {
    if (int sig = PendingStopSignal(); sig && dynamic_cast<const ESwUserAbort*>(&e)) {
      StopOnSignal(sig);
      return;
    }
    // The default handler: the error's message in a stop box captioned with
    // the application title; the window keeps the state of the run. The
    // stop that a password failure asked for was said by its own box.
    if (!(FPasswordFailed && dynamic_cast<const ESwUserAbort*>(&e)))
      ShowBox(e.what(), FApplicationTitle, platform::MsgButtons::Ok, platform::MsgIcon::Stop, true);
    // Unattended, nobody is left to close the window, and whoever scheduled
    // the run must learn that it failed: end with exit code 1.
    if (FAutomate) Halt(1);
  }
}

void TfrmMain::StopOnSignal(int Signal) {
  std::fprintf(stderr, "stashwell: stopped by %s%s\n", SignalName(Signal),
               FStopNote.empty() ? ": nothing was changed" : FStopNote.c_str());
  FRunning = false;
  Halt(128 + Signal);
}

void TfrmMain::FailRun(const std::string& Text) {
  std::fprintf(stderr, "stashwell: %s\n", Text.c_str());
  if (!FAutomate) {
    Box(swplatform::Utf8ToAnsi(Text), platform::MsgButtons::Ok, platform::MsgIcon::Stop);
    StopRun();
    return;
  }
  Halt(1);
}

bool TfrmMain::WaitForDisk() {
  FRunStarted = true;
  std::string path = BackupLocation();
  if (!path.empty() && (path[0] == 'A' || path[0] == 'a')) {
    while (platform::Volumes().FreeSpace(swplatform::MapPath("A:\\")) < 0) {
      if (Box(FEnterFloppy, platform::MsgButtons::OkCancel) != platform::MsgResult::Ok) {
        StopRun();
        return false;
      }
    }
  }
  return true;
}

void TfrmMain::RunBackup() {
  if (!WaitForDisk()) return;
  std::string path = BackupLocation();
  const std::string linuxPath = swplatform::MapPath(path);
  if (FFileOverwriteCheck && platform::Volumes().FileExists(linuxPath)) {
    bool confirm = true;
    SwZipKit1OnConfirmOverwrite(path, confirm);
    if (!confirm) {
      StopRun();
      return;
    }
  }
  // One backup into an archive at a time (a disk swapped in the drive has
  // no room for such a file, and one run per drive is all there is).
  TRunLock lock;
  std::string lockError;
  std::vector<std::string> leftovers;
  if (!TSwZipArchive::IsRemovablePath(path) && !lock.Acquire(linuxPath + ".lock", lockError, &leftovers)) {
    FailRun("Cannot back up into \"" + swplatform::AnsiToUtf8(path) + "\": " + lockError);
    return;
  }
  ReportLeftovers(leftovers);
  FStopNote = LinuxFileExists(linuxPath) ? ": the previous archive \"" + linuxPath + "\" is kept as it was"
                                         : ": no archive was written";
  SwZipKit1.SetBaseDirectory(FBaseDirectory);
  if (FPasswordGiven) SwZipKit1.SetPassword(FPassword);
  if (FRecurseSubDirs) SwZipKit1.SetStoreOptions(SwZipKit1.GetStoreOptions() | soRemoveDots | soRecurse);
  // A new archive, which on a fixed disk replaces the old one only once it
  // is complete: a backup that fails half-way (a full disk) must not take
  // the last good backup with it.
  SwZipKit1.NewArchive(path);
  ShowGauge();
  FPhase = 1;
  std::string masks = FFilesToBackup;
  size_t start = 0;
  for (;;) {
    size_t semi = masks.find(';', start);
    SwZipKit1.AddMatching(masks.substr(start, semi == std::string::npos ? std::string::npos : semi - start), 63);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  SwZipKit1.Commit();
  const std::string incomplete = SwZipKit1.Archive() ? SwZipKit1.Archive()->FIncompleteName : std::string();
  SwZipKit1.Detach();
  if (!incomplete.empty()) {
    // Items were left out: the last good backup stays where it was, and
    // what this run saved is beside it under a name that says so.
    std::string kept = LinuxFileExists(linuxPath) ? "the previous archive \"" + linuxPath + "\" is kept as it was"
                                                  : "there was no previous archive";
    FailRun("Backup incomplete: " + std::to_string(FItemFailures) + " item(s) not backed up; " + kept +
            ", and what this run saved is in \"" + swplatform::MapPath(incomplete) + "\"");
    if (!FAutomate) CloseWindow();
    return;
  }
  if (!FAutomate) Box(FBackupComplete, platform::MsgButtons::Ok);
  FinishRun();
}

void TfrmMain::FinishRun() {
  // Unattended, entries that failed make the exit code 1 so that whoever
  // scheduled the run learns of them; the archive or files made stay.
  if (FAutomate && FItemFailures > 0) Halt(1);
  // Done, but with a doubt about some file (it changed while it was read):
  // a code of its own, apart from failure.
  else if (FItemWarnings > 0) Halt(3);
  else CloseWindow();
}

void TfrmMain::ReportRestoreError(const std::string& Text) {
  if (!FAutomate) {
    Box(Text, platform::MsgButtons::Ok);
    return;  // start button stays disabled, FRunning stays set
  }
  if (FPopupErrorsWhileAutomated) Box(Text, platform::MsgButtons::Ok);
  // Unattended, a window left open would wait for ever: end with 1.
  Halt(1);
}

void TfrmMain::RunRestore() {
  if (!WaitForDisk()) return;
  if (FPasswordGiven) SwZipKit1.SetPassword(FPassword);
  // The archive must be there and its directory readable before anything
  // of the user's is moved: a restore that cannot happen leaves the base
  // directory as it was.
  std::string path = BackupLocation();
  if (!platform::Volumes().FileExists(swplatform::MapPath(path))) {
    ReportRestoreError(FBackupNotFound);
    return;
  }
  // One restore into a folder at a time: the lock lies beside the folder,
  // which is moved aside and made anew.
  const std::string baseLinux = LinuxPathOf(FBaseDirectory);
  TRunLock lock;
  std::string lockError;
  std::vector<std::string> leftovers;
  if (!lock.Acquire(baseLinux + ".lock", lockError, &leftovers)) {
    FailRun("Cannot restore into \"" + baseLinux + "\": " + lockError);
    return;
  }
  ReportLeftovers(leftovers);
  ShowGauge();
  FPhase = 2;
  const std::string shownArchive = swplatform::MapPath(path);
  try {
    SwZipKit1.SetFileName(path);
  } catch (const ESwUserAbort&) {
    throw;
  } catch (const std::exception& e) {
    SwZipKit1.Detach();
    FailRun("Cannot restore from \"" + shownArchive + "\": " + swplatform::AnsiToUtf8(e.what()) +
            "; nothing was changed");
    return;
  }
  // An archive of no entries holds no backup (what a failed run or another
  // program may leave): restoring it would only move the user's folder.
  if (!SwZipKit1.Archive() || SwZipKit1.Archive()->Count() == 0) {
    const bool noBytes = SwZipKit1.Archive() && SwZipKit1.Archive()->Stream().GetSize() == 0;
    SwZipKit1.Detach();
    FailRun("Cannot restore from \"" + shownArchive + "\": " +
            (noBytes ? SwText(28) : std::string("the archive holds no entries")) + "; nothing was changed");
    return;
  }
  std::string movedAside;
  if (FRenameBeforeRestore) {
    const std::string& b = FBaseDirectory;
    bool root = (b.size() >= 1 && b.back() == ':') || (b.size() >= 2 && b.compare(b.size() - 2, 2, ":\\") == 0);
    if (root) {
      ReportRestoreError(FCannotRenameRootDirectory);
      return;
    }
    if (!RenameToNumberedDirectory(FBaseDirectory, &movedAside)) {
      ReportRestoreError(FRenameDirectoryErrorMess);
      return;
    }
  }
  try {
    CreateAllDirectories(FBaseDirectory);
  } catch (const EInOutError&) {
  }
  if (!IsDirectory(FBaseDirectory)) {
    if (!movedAside.empty()) swplatform::RenameFile(movedAside, ExcludeTrailingBackslash(FBaseDirectory));
    ReportRestoreError(FCreateDirectoryErrorMess);
    return;
  }
  // The marker goes in first and leaves last: whatever ends the restore
  // early (a stop, a kill, a full disk) leaves a folder that says so.
  const std::string marker = baseLinux + "/" + kRestoreMarkerName;
  const std::string asideLinux = movedAside.empty() ? std::string() : LinuxPathOf(movedAside);
  auto writeMarker = [&]() {
    char when[64];
    const time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
    const std::string text =
        "This folder is being restored from \"" + shownArchive + "\" by stashwell (started " + when +
        ").\nWhile this file is here the restore has not finished: files may be missing or older than in the "
        "archive.\n" +
        (asideLinux.empty() ? std::string() : "The folder as it was before the restore is \"" + asideLinux + "\".\n");
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) < 0) {
        // The file itself is the mark; its text only explains it.
      }
      ::close(fd);
    }
  };
  writeMarker();
  FStopNote = ": the restore into \"" + baseLinux + "\" is incomplete (marked by \"" + marker + "\")" +
              (asideLinux.empty() ? std::string() : "; the folder as it was is \"" + asideLinux + "\"");
  try {
    FPhase = 3;
    SwZipKit1.SetBaseDirectory(FBaseDirectory);
    SwZipKit1.ExtractMatching("*.*");
  } catch (...) {
    // Nothing restored (a missing password, say): the directory that was
    // moved aside comes back.
    if (!movedAside.empty()) {
      unlink(marker.c_str());
      if (RemoveTreeWithoutFiles(FBaseDirectory) &&
          swplatform::RenameFile(movedAside, ExcludeTrailingBackslash(FBaseDirectory)))
        FStopNote = ": nothing was restored, and \"" + baseLinux + "\" is back as it was";
      else
        writeMarker();  // files were restored: the folder stays marked as half-done
    }
    throw;
  }
  SwZipKit1.Detach();
  if (FItemFailures == 0) unlink(marker.c_str());
  if (!FAutomate) Box(FRestoreComplete, platform::MsgButtons::Ok);
  FinishRun();
}

void TfrmMain::SwZipKit1ProcessItemFailure(TSwArchiveItem* Item, TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                           int32_t ErrorCode) {
  ++FItemFailures;
  std::string reason = SwZipKit1.Archive() ? SwZipKit1.Archive()->ItemFailureText() : std::string();
  if (reason.empty())
    reason = ErrorClass == ecSwException ? SwText(ErrorCode)
                                         : "error class " + std::to_string(int(ErrorClass)) + ", code " +
                                               std::to_string(ErrorCode);
  std::string name;
  if (ProcessType == ptExtract || !Item) name = Item ? swplatform::ShownName(Item->GetDiskName()) : std::string();
  else name = !Item->FDiskPath.empty() ? swplatform::ShownName(Item->FDiskPath) : swplatform::AnsiToUtf8(Item->FDiskFileName);
  std::fprintf(stderr, "stashwell: %s: %s: %s\n", ProcessType == ptExtract ? "not restored" : "not backed up",
               name.c_str(), swplatform::AnsiToUtf8(reason).c_str());
}

void TfrmMain::SwZipKit1ItemWarning(TSwArchiveItem* Item, const std::string& Text) {
  ++FItemWarnings;
  const std::string name = !Item ? std::string()
                           : !Item->FDiskPath.empty() ? swplatform::ShownName(Item->FDiskPath)
                                                      : swplatform::AnsiToUtf8(Item->FDiskFileName);
  std::fprintf(stderr, "stashwell: warning: %s: %s\n", name.c_str(), Text.c_str());
}

void TfrmMain::SwZipKit1SkippedFile(const std::string& Path, const std::string& Reason, bool Failed) {
  // A folder that could not be read is files missing from the backup: the
  // run does not end as if all were saved.
  if (Failed) ++FItemFailures;
  std::fprintf(stderr, "stashwell: not backed up: %s: %s\n", swplatform::ShownName(Path).c_str(), Reason.c_str());
}

void TfrmMain::SwZipKit1ArchiveProgress(TSwObject*, uint8_t Progress, bool& Abort) {
  if (PendingStopSignal()) {
    Abort = true;
    return;
  }
  if (FCancelRequested) {
    if (!FAutomate && !FPasswordFailed) Box(FAbort, platform::MsgButtons::Ok);
    btnOK->setEnabled(true);
    SetGauge(0);
    FRunning = false;
    Abort = true;
    CloseWindow();
    return;
  }
  switch (FPhase) {
    case 1: SetGauge(Progress); break;
    case 2: SetGauge(int(Progress * 0.15)); break;
    case 3: SetGauge(int(Progress * 0.85 + 15)); break;
    default: break;
  }
}

void TfrmMain::SwZipKit1RequestBlankDisk(TSwObject* Sender, bool& Abort) {
  // The archive asks again for the same disk while the drive still holds
  // one of the set.
  auto* archive = dynamic_cast<TSwZipArchive*>(Sender);
  if (archive) FDiskNumber = int32_t(archive->FCurrentDisk) + 1;
  else ++FDiskNumber;
  if (Box(FRequestNextDisk + std::to_string(FDiskNumber), platform::MsgButtons::OkCancel) !=
      platform::MsgResult::Ok) {
    Abort = true;
    CloseWindow();
    return;
  }
  // A disk of this set still in the drive is neither offered for
  // overwriting nor emptied: the archive sees it and asks again.
  if (archive && archive->HoldsWrittenDisk()) return;
  std::string path = BackupLocation();
  bool confirm = true;
  if (FFileOverwriteCheck && platform::Volumes().FileExists(swplatform::MapPath(path))) {
    SwZipKit1OnConfirmOverwrite(path, confirm);
    if (!confirm) {
      FCancelRequested = true;
      Abort = true;
      return;
    }
  }
  RemoveFile(path);
}

void TfrmMain::SwZipKit1OnNeedPassword(TSwObject*, std::string&) {
  // The archive asks again after a failed try; the answer is the same, and
  // it has been given once.
  if (FPasswordFailed) return;
  FPasswordFailed = true;
  bool show = !FAutomate || FPopupErrorsWhileAutomated;
  if (show) Box(FPasswordError, platform::MsgButtons::Ok);
  FCancelRequested = true;
  FRunning = false;
  btnCancelClick();
  if (FAutomate && FPopupErrorsWhileAutomated) Halt(1);
}

void TfrmMain::SwZipKit1OnConfirmOverwrite(std::string& Name, bool& Confirm) {
  if (FAutomate || !FFileOverwriteCheck) return;
  platform::MsgResult r = ShowBox(FConfirmOverwrite + ": " + Name, FConfirmationCaption, platform::MsgButtons::YesNo,
                                  platform::MsgIcon::Question, false);
  Confirm = r == platform::MsgResult::Yes;
}

}  // namespace stashwell
