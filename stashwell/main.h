#pragma once
// TfrmMain, the one window of the backup program. It reads the command line
// and the settings file "SW.INI" beside the program, shows the backup or the
// restore texts, and runs a backup or a restore when its start button is
// pressed (or by itself, 600 ms after it first shows, in unattended mode;
// at once when there is no display to show it on).
// Every message box goes through platform::Ui(), so tests drive the window
// without a person; the run logic is plain C++ called by the widgets.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "stashwell/swzipkit.h"

namespace stashwell {

// The file a restore puts in the base directory before it writes anything
// there and removes once every entry is restored: a folder holding it was
// left half-restored (a stop, a kill, entries that failed).
inline constexpr const char* kRestoreMarkerName = "stashwell-restore-incomplete.txt";

class TfrmMain : public QWidget {
public:
  // Args: the command-line arguments after the program name.
  // ProgramFileName: the program file, whose directory holds "SW.INI".
  TfrmMain(std::vector<std::string> Args, std::string ProgramFileName);
  ~TfrmMain() override;

  // --- components, in declaration order ---
  QLabel* lblInstructions;
  QPushButton* btnCancel;
  QPushButton* btnOK;
  QLineEdit* editBackupLocation;
  QLabel* lblPrompt;
  TSwZipKit SwZipKit1;
  QProgressBar* Gauge1;
  QTimer* Timer1;

  // --- operations of the window ---
  void FormCreate();
  void PrepareBackup();
  void PrepareRestore();
  void FormShow();
  void Timer1Timer();
  void btnCancelClick();
  void FormDblClick();
  void btnOKClick();
  void RunBackup();
  void RunRestore();
  void FinishRun();
  void ShowGauge();
  void SwZipKit1ArchiveProgress(TSwObject* Sender, uint8_t Progress, bool& Abort);
  void SwZipKit1RequestBlankDisk(TSwObject* Sender, bool& Abort);
  void SwZipKit1OnNeedPassword(TSwObject* Sender, std::string& NewPassword);
  void SwZipKit1OnConfirmOverwrite(std::string& Name, bool& Confirm);
  // A file left out of a backup or an entry not restored: one line on
  // standard error with the item and the reason, so that an unattended run
  // names what it missed.
  void SwZipKit1ProcessItemFailure(TSwArchiveItem* Item, TSwProcessType ProcessType, TSwErrorClass ErrorClass,
                                   int32_t ErrorCode);
  void SwZipKit1SkippedFile(const std::string& Path, const std::string& Reason, bool Failed);
  // A file stored as it was read while it changed: a warning line; the run
  // then ends with exit code 3, "done with warnings".
  void SwZipKit1ItemWarning(TSwArchiveItem* Item, const std::string& Text);

  // The archive path as the edit shows it.
  std::string BackupLocation() const;
  // Whether the window has been closed (which ends the program), and the
  // exit code the program ends with.
  bool Closed() const { return FClosed; }
  int ExitCode() const { return FExitCode; }
  // The application title (task bar), set with the caption.
  const std::string& ApplicationTitle() const { return FApplicationTitle; }
  // Called once when the program must end with an exit code at once.
  std::function<void(int)> OnHalt;

  // --- fields ---
  bool FBackupMode = true;
  std::string FProgramDir;
  std::string FBaseDirectory;
  std::string FCaption;
  std::string FFilesToBackup;
  bool FRecurseSubDirs = false;
  bool FRenameBeforeRestore = true;
  bool FRunning = false;
  bool FCancelRequested = false;
  int32_t FDblClickCount = 0;
  uint8_t FPhase = 0;
  std::string FMainInstrBackup, FMainInstrRestore, FBackupPrompt, FRestorePrompt, FButtonOKBackup,
      FButtonOKRestore, FButtonCancel, FBackup, FRestore, FEnterFloppy, FConfirmOverwrite, FConfirmationCaption,
      FRequestNextDisk, FAbort, FPasswordError, FBackupComplete, FRestoreComplete, FBackupNotFound,
      FCannotRenameRootDirectory, FRenameDirectoryErrorMess, FCreateDirectoryErrorMess, FMainDblClck;
  std::string FPassword;
  bool FUseAbsoluteBaseDirectory = false;
  bool FGlyphsoff = true;
  bool FAutomate = false;
  bool FPopupErrorsWhileAutomated = true;
  bool FPasswordGiven = false;
  bool FFileOverwriteCheck = true;
  int32_t FDiskNumber = 1;
  bool FRunStarted = false;
  // The password failure has been reported; the run ends without more.
  bool FPasswordFailed = false;

protected:
  void showEvent(QShowEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  platform::MsgResult Box(const std::string& Text, platform::MsgButtons Buttons,
                          platform::MsgIcon Icon = platform::MsgIcon::None);
  void ParseCommandLine();
  bool WaitForDisk();
  void StopRun();
  void ReportRestoreError(const std::string& Text);
  // A run that cannot start or that ended without doing all it was asked:
  // one line on standard error (unattended runs are read there), a box
  // when someone is at the window, and exit code 1 unattended.
  void FailRun(const std::string& Text);
  // Says why a run stopped on a signal and ends with 128 + the signal.
  void StopOnSignal(int Signal);
  // What the run leaves behind, for the message of a stop.
  std::string FStopNote;
  void Halt(int Code);
  void SetGauge(int Value);
  void CloseWindow();

  std::vector<std::string> FArgs;
  std::string FProgramFileName;
  std::string FApplicationTitle;
  bool FClosed = false;
  bool FHalted = false;
  int FExitCode = 0;
  int FItemFailures = 0;  // entries of the current run that failed
  int FItemWarnings = 0;  // entries stored with a warning
};

}  // namespace stashwell
