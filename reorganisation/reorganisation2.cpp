/*
 * Ties one TReorgRun to a modal dialog. The constructor hangs the run's callbacks on the status
 * line, bar and cursor; showing the dialog queues FormActivate, which executes the run on the GUI
 * thread and turns its exceptions into boxes. FStartPending, FRunsStarted and FRunOver together
 * allow one run per showing, and hideEvent rearms them only after a run has ended. Closing the
 * dialog also closes the run's settings table.
 */
#include "reorganisation/reorganisation2.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "platform/text.h"

namespace reorganisation {

TReorgForm1::TReorgForm1(QWidget* Owner, std::string DataPath, TReorgSettings Settings)
    : QDialog(Owner), Run(std::move(DataPath), std::move(Settings)) {
  setWindowTitle(QStringLiteral("Reorganisation"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  auto* layout = new QVBoxLayout(this);
  AdvEdit1 = new QLineEdit(this);
  AdvEdit1->setReadOnly(true);
  AdvEdit1->setFrame(false);
  AdvEdit1->setText(QStringLiteral(" "));
  AdvEdit1->setStyleSheet(QStringLiteral("background-color: silver;"));
  AdvEdit1->setMinimumWidth(420);
  layout->addWidget(AdvEdit1);
  BtnSp1 = new QPushButton(QStringLiteral("&Fertig"), this);
  layout->addWidget(BtnSp1, 0, Qt::AlignHCenter);
  AdvProgressBar2 = new QProgressBar(this);
  AdvProgressBar2->setRange(0, 100);
  AdvProgressBar2->setValue(0);
  AdvProgressBar2->setTextVisible(false);
  layout->addWidget(AdvProgressBar2);
  QObject::connect(BtnSp1, &QPushButton::clicked, this, [this] { BtnSp1Click(); });

  Run.OnStatus = [this](const std::string& Text) {
    AdvEdit1->setText(QString::fromStdString(Text));
    // The run keeps the GUI thread busy, so a paint merely queued by setText would wait until the
    // run returned.
    AdvEdit1->repaint();
  };
  Run.OnProgress = [this] { ShowProgress(); };
  Run.OnBusy = [this](bool Busy) {
    // Qt stacks override cursors, so only a change of FBusy pushes or pops one; a repeated true
    // would otherwise need a second restore.
    if (Busy && !FBusy) QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!Busy && FBusy) QApplication::restoreOverrideCursor();
    FBusy = Busy;
  };
  adjustSize();
  // Needs the size set by adjustSize: on a 1920x1080 screen at the origin, a 440x120 form moves to
  // (959-219, 539-59) = (740, 480).
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

TReorgForm1::~TReorgForm1() {
  if (FBusy) QApplication::restoreOverrideCursor();
}

// The bar takes the run's range first: a position outside the range it has
// would be ignored.
void TReorgForm1::ShowProgress() {
  AdvProgressBar2->setRange(0, std::max(Run.ProgressMax, 0));
  AdvProgressBar2->setValue(Run.ProgressPosition);
}

void TReorgForm1::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The run starts once the form is on the screen, from the event loop,
  // once per showing: boxes shown during the run activate the form again
  // without starting anything.
  if (!FStartPending && FRunsStarted == 0) {
    FStartPending = true;
    QTimer::singleShot(0, this, [this] {
      FStartPending = false;
      FormActivate();
    });
  }
}

void TReorgForm1::hideEvent(QHideEvent* Event) {
  QDialog::hideEvent(Event);
  // Hidden by the window manager (minimised) is no new showing.
  if (!isMinimized() && FRunOver) {
    FRunsStarted = 0;
    FRunOver = false;
  }
}

void TReorgForm1::FormActivate() {
  // The form may have been hidden between the queuing of the timer and its firing.
  if (FRunsStarted > 0 || !isVisible()) return;
  ++FRunsStarted;
  FRunOver = false;
  BtnSp1->hide();
  try {
    Run.Execute();
    // Also reached when Execute returns false for a refused directory, whose box has been shown by
    // then.
    BtnSp1->show();
    BtnSp1->setFocus();
  } catch (const platform::Exception& e) {
    // The run's own errors are UTF-8; those of the layers below are the
    // system's 8-bit text.
    const bool own = dynamic_cast<const EReorgRunError*>(&e) != nullptr;
    ShowRunFailure(own ? e.GetMessage() : platform::AnsiToUtf8(e.GetMessage()));
  } catch (const std::exception& e) {
    ShowRunFailure(e.what());
  }
  if (FBusy) {
    QApplication::restoreOverrideCursor();
    FBusy = false;
  }
  // Set after a failure too, so that hiding the form permits a new run.
  FRunOver = true;
}

void TReorgForm1::BtnSp1Click() { close(); }

void TReorgForm1::FormClick() {
  // Emptying the table can throw, and an exception must not pass through Qt's event delivery.
  try {
    Run.FormClick();
  } catch (const platform::Exception& e) {
    ShowRunFailure(platform::AnsiToUtf8(e.GetMessage()));
  }
}

void TReorgForm1::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Handled before QDialog, which would click the default button on Enter.
  if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
    focusNextChild();
    return;
  }
  QDialog::keyPressEvent(Event);
}

void TReorgForm1::mousePressEvent(QMouseEvent* Event) {
  QDialog::mousePressEvent(Event);
  FormClick();
}

void TReorgForm1::closeEvent(QCloseEvent* Event) {
  Run.tblEinst1.Close();
  QDialog::closeEvent(Event);
}

}  // namespace reorganisation
