// The start and work forms on the real widgets (offscreen), with every box
// answered by the scripted double and "&Start" pressed by the test; and the
// program itself without a display.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include "platform/text.h"
#include "platform/ui.h"
#include "reorganisation/reorganisation2.h"
#include "reorganisation/rseite1.h"
#include "reorganisation/tests/reorgtestutil.h"

extern char** environ;

// The font configuration library keeps a few allocations for the whole
// process on purpose; the leak checker of sanitised builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace reorganisation::testing {
namespace {

QApplication& FormsApp() {
  static int argc = 1;
  static char name[] = "reorganisation_tests";
  static char* argv[] = {name, nullptr};
  platform::PrepareGuiEnvironment();
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Lets the event loop run until Done holds (bounded).
bool ProcessUntil(const std::function<bool()>& Done) {
  for (int i = 0; i < 200000 && !Done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return Done();
}

void PressKey(QWidget& W, int Key) {
  QKeyEvent press(QEvent::KeyPress, Key, Qt::NoModifier);
  QApplication::sendEvent(&W, &press);
}

class ReorgForms : public ProductFixture {
protected:
  void SetUp() override {
    FormsApp();
    ProductFixture::SetUp();
    platform::SetUiService(&Ui);
  }
  void TearDown() override {
    platform::SetUiService(nullptr);
    ProductFixture::TearDown();
  }
  // Shows the start form and lets its activation run.
  std::unique_ptr<TSeite1> StartForm() {
    auto form = std::make_unique<TSeite1>(ProgramDir);
    form->show();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    return form;
  }
  // What an activation's boxes and standard error may never show.
  void ExpectNoPasswordIn(const std::string& Text) {
    EXPECT_EQ(Text.find(kTestSettingsPasswordUtf8), std::string::npos);
    EXPECT_EQ(Text.find(kTestNetLogInPasswordUtf8), std::string::npos);
    const TReorgSettings builtIn = TReorgSettings::Defaults();
    EXPECT_EQ(Text.find(platform::WideToUtf8(builtIn.SettingsPassword)), std::string::npos);
    EXPECT_EQ(Text.find(platform::WideToUtf8(builtIn.NetLogInPassword)), std::string::npos);
  }
  platform::ScriptedUiService Ui;
};

TEST_F(ReorgForms, StartFormReadsTheDataDirectoryOrNamesTheSettingsDatabase) {
  {
    ::testing::internal::CaptureStderr();
    auto form = StartForm();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(Ui.Shown.size(), 2u) << err;
    EXPECT_EQ(Ui.Shown[0].Text, "Die Datenbank OLKEDaten1.bmxd kann nicht geöffnet werden.");
    EXPECT_EQ(Ui.Shown[0].Buttons, platform::MsgButtons::Ok);
    EXPECT_NE(err.find("reorganisation: "), std::string::npos) << "the error goes to standard error too";
    EXPECT_EQ(form->DataPath, "");
  }
  Ui.Shown.clear();
  MakeSettingsDatabase(DataDir);
  auto form = StartForm();
  EXPECT_TRUE(Ui.Shown.empty()) << Ui.Shown[0].Text;
  // The table names its database "OLKEDaten1", the component is
  // "OLKEDATEN1": names of databases are found without regard to case.
  EXPECT_EQ(form->DataPath, DataDir);
  EXPECT_TRUE(form->BmxDatabase1.Connected());
  EXPECT_EQ(form->Label2->text().toStdString(), "Tessarine muß bei diesem Vorgang geschlossen sein");
  form->BitBtn2->click();
  EXPECT_FALSE(form->isVisible()) << "\"&Abbruch\" ends the program";
}

TEST_F(ReorgForms, StartRunsTheWholeReorganisationOnce) {
  const TProductModel model = MakeProduct();
  ::testing::internal::CaptureStderr();
  auto form = StartForm();
  ASSERT_EQ(form->DataPath, DataDir);
  std::vector<std::string> status;
  int32_t kundenIndexMax = -1;
  bool fertigDuringRun = false, finalStateChecked = false;
  int32_t runs = 0;
  form->OnWorkFormShowing = [&](TReorgForm1& work) {
    auto shown = work.Run.OnStatus;
    work.Run.OnStatus = [&, shown](const std::string& s) {
      shown(s);
      status.push_back(work.AdvEdit1->text().toStdString());
      fertigDuringRun = fertigDuringRun || work.BtnSp1->isVisible();
      if (s == "Datei <ByIdName> wird z.Zt. reorganisiert...") kundenIndexMax = work.AdvProgressBar2->maximum();
    };
    // The user waits for the run, looks, and closes the form with Esc.
    auto* poll = new QTimer(&work);
    QObject::connect(poll, &QTimer::timeout, &work, [&, poll] {
      if (!work.RunOver()) return;
      poll->stop();
      EXPECT_TRUE(work.BtnSp1->isVisible());
      EXPECT_EQ(work.AdvEdit1->text().toStdString(), "");
      EXPECT_EQ(work.AdvProgressBar2->value(), 0);
      // Activation after the run (a box closed, say) starts nothing.
      QEvent activate(QEvent::WindowActivate);
      QApplication::sendEvent(&work, &activate);
      for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
      runs = work.RunsStarted();
      // Enter moves the focus on (from "&Fertig" to the status line) and
      // closes nothing.
      QWidget* before = work.focusWidget();
      PressKey(work, Qt::Key_Return);
      EXPECT_NE(work.focusWidget(), before) << "Enter moves the focus";
      EXPECT_TRUE(work.isVisible());
      finalStateChecked = true;
      PressKey(work, Qt::Key_Escape);
    });
    poll->start(5);
  };
  form->BitBtn1->click();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finalStateChecked);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fertigDuringRun) << "\"&Fertig\" is hidden while the run works";
  EXPECT_FALSE(form->isVisible()) << "closing the work form ends the program";
  EXPECT_EQ(kundenIndexMax, 3) << "three indexes set the bar's maximum to 3";
  EXPECT_NE(std::find(status.begin(), status.end(), "Datei <Kunden> wird z.Zt. reorganisiert..."), status.end());
  EXPECT_NE(std::find(status.begin(), status.end(), "OK"), status.end());
  EXPECT_TRUE(Ui.Shown.empty()) << Ui.Shown[0].Text;
  ExpectNoPasswordIn(err);
  form.reset();
  ExpectSameProduct(ReadProduct(), model);
}

// A failure the run cannot go on after (here "netLogIn" cannot be emptied
// with the password of the settings) goes to a box and to standard error,
// naming the database and the table; "&Fertig" stays hidden and Esc
// closes the form.
TEST_F(ReorgForms, AFailureThatEndsTheRunIsShownAndEscCloses) {
  MakeSettingsDatabase(DataDir);
  TProductModel model;
  MakeProductDatabase("OLKEDaten6.bmxd", {{"netLogIn", 3, true}}, model);
  ConnectSettings();
  TReorgSettings settings = TestSettings();
  settings.NetLogInPassword = u"not-the-right-one-9";
  TReorgForm1 work(nullptr, DataDir, settings);
  ::testing::internal::CaptureStderr();
  work.show();
  ASSERT_TRUE(ProcessUntil([&] { return work.RunOver(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(Ui.Shown.size(), 1u);
  const std::string& text = Ui.Shown[0].Text;
  EXPECT_EQ(text.rfind("Datenbank OLKEDaten6.bmxd, Tabelle netLogIn: ", 0), 0u) << text;
  EXPECT_EQ(Ui.Shown[0].Icon, platform::MsgIcon::Stop);
  EXPECT_NE(err.find("Datenbank OLKEDaten6.bmxd, Tabelle netLogIn: "), std::string::npos) << err;
  EXPECT_EQ(text.find("not-the-right-one-9"), std::string::npos);
  ExpectNoPasswordIn(text + err);
  EXPECT_FALSE(work.BtnSp1->isVisible());
  EXPECT_EQ(work.RunsStarted(), 1);
  PressKey(work, Qt::Key_Escape);
  EXPECT_FALSE(work.isVisible());
}

TEST(ReorgProgram, WithoutADisplayItSaysSoAndEndsWithCode2) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0)
      continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(REORGANISATION_PROGRAM), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, REORGANISATION_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string err;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) err.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
}

}  // namespace
}  // namespace reorganisation::testing
