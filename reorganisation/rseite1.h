#pragma once
// TSeite1, the start form: on its first activation it reads the program's
// settings, connects the settings database "OLKEDaten1.bmxd" beside the
// program and reads the data directory from its table "admeinst"; "&Start"
// shows the work form (which runs the reorganisation) and ends the program
// once it closes, "&Abbruch" ends it at once. Every box goes through
// platform::Ui(), so tests drive the form without a person.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "brenmox/access/bmxdatabase.h"
#include "brenmox/access/bmxtable.h"
#include "reorganisation/rsettings.h"

namespace reorganisation {

class TReorgForm1;

class TSeite1 : public QWidget {
public:
  // ProgramDir: the directory of the program, which holds the settings
  // database and, unless the environment names another, the settings file.
  explicit TSeite1(std::string ProgramDir);
  ~TSeite1() override;

  // --- components
  QLabel* Label1;
  QLabel* Label2;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
  brenmox::TBmxDatabase BmxDatabase1;
  brenmox::bmxdataset::TBmxTable tblEinst1;

  // --- events
  void FormActivate();
  void OpenSettingsDatabase();
  void BitBtn1Click();
  void BitBtn2Click();

  // The data directory as the settings table gives it; empty until read.
  std::string DataPath;
  // The work form while it shows (owned by this form).
  TReorgForm1* ReorgForm1 = nullptr;
  // Called with the work form just before it is shown modally (tests drive
  // it from there).
  std::function<void(TReorgForm1&)> OnWorkFormShowing;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  std::string FProgramDir;
  TReorgSettings FSettings;
  bool FActivated = false;
};

}  // namespace reorganisation
