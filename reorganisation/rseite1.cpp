/*
 * Prepares and launches the reorganisation from a small start window. The first showing queues
 * FormActivate, which loads the settings, connects the settings database and fetches the data
 * directory; the start button then hands directory and settings to a modal work form. BmxDatabase1
 * stays connected meanwhile, as the run's own settings table refers to the same database name.
 * When the work form closes, this window closes as well.
 */
#include "reorganisation/rseite1.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "platform/text.h"
#include "platform/ui.h"
#include "reorganisation/reorganisation2.h"
#include "reorganisation/reorgrun.h"

namespace reorganisation {

TSeite1::TSeite1(std::string ProgramDir)
    : BmxDatabase1(nullptr), tblEinst1(nullptr), FProgramDir(std::move(ProgramDir)) {
  setWindowTitle(QStringLiteral("Reorganisation"));
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel(QStringLiteral("Datenbanken reorganisieren..."), this);
  Label2 = new QLabel(QString::fromUtf8("Tessarine muß bei diesem Vorgang geschlossen sein"), this);
  layout->addWidget(Label1);
  layout->addWidget(Label2);
  auto* buttons = new QHBoxLayout();
  BitBtn1 = new QPushButton(QStringLiteral("&Start"), this);
  BitBtn2 = new QPushButton(QStringLiteral("&Abbruch"), this);
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  layout->addLayout(buttons);
  QObject::connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  QObject::connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });

  BmxDatabase1.SetDatabaseType(brenmox::bmxdataset::dbtSingleFile);
  BmxDatabase1.SetExclusive(false);
  BmxDatabase1.SetReadOnly(false);
  BmxDatabase1.FlushMode = brenmox::tfmDefault;
  BmxDatabase1.SetIndexPageSize(4096);
  BmxDatabase1.SetBlobBlockSize(512);
  tblEinst1.SetTableName(kSettingsTableName);
  tblEinst1.SetTableLevel(4);
  tblEinst1.Capacity = 10000000;
  tblEinst1.SetExclusive(false);
  tblEinst1.SetReadOnly(false);
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

TSeite1::~TSeite1() {
  // Deleted here because the QWidget base would delete its child only after this class's members,
  // the database among them, were gone.
  delete ReorgForm1;
  ReorgForm1 = nullptr;
  tblEinst1.Close();
  BmxDatabase1.Close();
}

void TSeite1::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (FActivated) return;
  // Set before the activation runs, so a failed one is not repeated at a later showing.
  FActivated = true;
  QTimer::singleShot(0, this, [this] {
    // What escapes the activation goes to the application's display of
    // errors: a box and standard error.
    try {
      FormActivate();
    } catch (const EReorgSettingsError& e) {
      ShowRunFailure(e.GetMessage());
    } catch (const platform::Exception& e) {
      ShowRunFailure(platform::AnsiToUtf8(e.GetMessage()));
    } catch (const std::exception& e) {
      ShowRunFailure(e.what());
    }
  });
}

// The order matters: the settings supply the table's password, and the database must be connected
// before the table opens. DataPath is assigned last, so a throw on the first activation leaves it
// empty, and the run refuses a blank path.
void TSeite1::FormActivate() {
  FSettings = LoadReorgSettings(FProgramDir);
  OpenSettingsDatabase();
  tblEinst1.Close();
  tblEinst1.SetDatabaseName("OLKEDaten1");
  tblEinst1.Password = FSettings.SettingsPassword;
  tblEinst1.Open();
  tblEinst1.First();
  DataPath = tblEinst1.FieldByName(kDataPathField)->AsString();
}

void TSeite1::OpenSettingsDatabase() {
  try {
    BmxDatabase1.Close();
    std::string dir = FProgramDir;
    // "/opt/reorg" gains its slash and gives "/opt/reorg/OLKEDaten1.bmxd"; an empty directory
    // stays empty, which makes the location relative.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    BmxDatabase1.SetLocation(dir + kSettingsDatabaseFile);
    BmxDatabase1.SetDatabaseName(kSettingsDatabaseName);
    BmxDatabase1.Open();
  } catch (const std::exception&) {
    platform::MessageBoxRequest box;
    box.Text = std::string("Die Datenbank ") + kSettingsDatabaseFile + " kann nicht geöffnet werden.";
    box.Caption = "Reorganisation";
    box.Buttons = platform::MsgButtons::Ok;
    box.Icon = platform::MsgIcon::Stop;
    box.Utf8 = true;
    platform::Ui().MessageBox(box);
    // Rethrown so that FormActivate stops before opening the table; the handler in showEvent then
    // shows the cause in a second box.
    throw;
  }
}

void TSeite1::BitBtn1Click() {
  delete ReorgForm1;
  ReorgForm1 = nullptr;
  ReorgForm1 = new TReorgForm1(this, DataPath, FSettings);
  // Must come before exec, which returns only once the work form has closed.
  if (OnWorkFormShowing) OnWorkFormShowing(*ReorgForm1);
  ReorgForm1->exec();
  delete ReorgForm1;
  ReorgForm1 = nullptr;
  close();
}

void TSeite1::BitBtn2Click() { close(); }

}  // namespace reorganisation
