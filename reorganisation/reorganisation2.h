#pragma once
// TReorgForm1, the work form: shown modally by the start form's "&Start",
// it runs the whole reorganisation (TReorgRun) once each time it is shown,
// showing the table or index in work in its status line and the progress in
// its bar, and offers "&Fertig" when the run is over. Esc closes it; Enter
// moves the focus on.

#include <QDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <string>

#include "reorganisation/reorgrun.h"
#include "reorganisation/rsettings.h"

namespace reorganisation {

class TReorgForm1 : public QDialog {
public:
  TReorgForm1(QWidget* Owner, std::string DataPath, TReorgSettings Settings);
  ~TReorgForm1() override;

  // --- components
  QLineEdit* AdvEdit1;
  QProgressBar* AdvProgressBar2;
  QPushButton* BtnSp1;
  TReorgRun Run;

  // --- events
  // The whole run (once per showing of the form).
  void FormActivate();
  void BtnSp1Click();
  void FormClick();

  // Whether the run of this showing is over (done, refused or ended by a
  // failure), and how many runs the form has started.
  bool RunOver() const { return FRunOver; }
  int32_t RunsStarted() const { return FRunsStarted; }

protected:
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

private:
  void ShowProgress();
  bool FStartPending = false;
  bool FRunOver = false;
  int32_t FRunsStarted = 0;
  bool FBusy = false;
};

}  // namespace reorganisation
