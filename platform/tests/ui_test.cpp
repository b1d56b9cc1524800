/*
 * Drives the Qt password dialog and progress window through their real widgets, then checks a
 * scripted service that gives prepared answers and records the prompts. The Qt tests call App()
 * first, since widgets need a QApplication, and they share the one it creates. The scripted tests
 * need no Qt application.
 */
#include "platform/ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QKeyEvent>
#include <QWidget>

#include "platform/ui_qt.h"

// LeakSanitizer looks this hook up by its unmangled name, hence extern "C". Leaks whose stack
// matches one of the two patterns are not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace platform {
namespace {

// QApplication keeps references to argc and argv, so both are static and outlive the call. The
// environment is prepared before the first construction, and the object is never deleted, so later
// tests get the same one.
QApplication& App() {
  static int argc = 1;
  static char name[] = "platform_ui_tests";
  static char* argv[] = {name, nullptr};
  PrepareGuiEnvironment();
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

ProgressWindowRequest WaitRequest() { return {"Please Wait...", "Wait...", "Abort", "Background Mode"}; }

TEST(PasswordDialog, HidesWhatIsTyped) {
  App();
  auto form = NewPasswordDialog({"Database authentication", "", "Password:"}, nullptr);
  auto* pass = form->findChild<QLineEdit*>("Pass");
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
  pass->insert("secret");
  // displayText is what the user sees and text is what was entered, so the two must differ while
  // the input is masked.
  EXPECT_NE(pass->displayText(), QString("secret"));
  EXPECT_EQ(pass->text(), QString("secret"));
}

TEST(PasswordDialog, OffscreenPromptIsCancelledAndKeepsThePassword) {
  App();
  QtUiService qt;
  std::string password = "old";
  EXPECT_FALSE(qt.PasswordPrompt({"Database authentication", "", "Password:"}, password));
  EXPECT_EQ(password, "old");
}

TEST(ProgressWindow, OtherWindowsTakeNoInputWhileItShows) {
  App();
  QWidget main;
  main.show();
  QtUiService qt;
  auto window = qt.CreateProgressWindow(WaitRequest());
  // The cast only borrows the object to reach its widget; the pointer dangles once window is reset
  // below.
  auto* qtWindow = dynamic_cast<QtProgressWindow*>(window.get());
  ASSERT_NE(qtWindow, nullptr);
  EXPECT_FALSE(window->IsVisible());
  window->Show();
  EXPECT_TRUE(window->IsVisible());
  EXPECT_TRUE(qtWindow->Widget()->isVisible());
  EXPECT_FALSE(main.isEnabled());
  window->Hide();
  EXPECT_FALSE(qtWindow->Widget()->isVisible());
  EXPECT_TRUE(main.isEnabled());
  // Gone while showing: the other windows get their input back.
  window->Show();
  window.reset();
  EXPECT_TRUE(main.isEnabled());
}

TEST(ProgressWindow, ButtonsAndEscapeReachTheOwner) {
  App();
  QtProgressWindow window(WaitRequest());
  int aborts = 0, backgrounds = 0;
  window.OnAbort = [&] { ++aborts; };
  window.OnBackground = [&] { ++backgrounds; };
  window.Show();
  window.btnCancel->click();
  window.btnBgMode->click();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(window.Widget(), &escape);
  // One abort comes from the Cancel button and one from Escape. sendEvent delivers the key before
  // it returns, so the counts are already final.
  EXPECT_EQ(aborts, 2);
  EXPECT_EQ(backgrounds, 1);
  // Escape must not close the window behind the owner's back.
  EXPECT_TRUE(window.IsVisible());
  window.SetPosition(42);
  EXPECT_EQ(window.pb->value(), 42);
}

TEST(ScriptedUi, PasswordPromptsAnswerInOrderAndRecordNoPassword) {
  ScriptedUiService ui;
  ui.PasswordAnswers.push_back({true, "typed", nullptr});
  std::string password = "old";
  PasswordPromptRequest request{"Database authentication", "db", "Password:"};
  EXPECT_TRUE(ui.PasswordPrompt(request, password));
  EXPECT_EQ(password, "typed");
  // The single answer went to the first prompt. This one returns false and leaves "typed" in
  // place, yet it is recorded too, which makes two prompts.
  EXPECT_FALSE(ui.PasswordPrompt(request, password));  // script used up: cancelled
  EXPECT_EQ(password, "typed");
  ASSERT_EQ(ui.PasswordPrompts.size(), 2u);
  EXPECT_EQ(ui.PasswordPrompts[0].Title, "db");
}

TEST(ScriptedUi, RestoringTheMinimisedApplicationCallsTheRestoreHandlerOnce) {
  ScriptedUiService ui;
  int restores = 0;
  ui.OnRestore = [&] { ++restores; };
  ui.UserRestoresApplication();  // not minimised: nothing to restore
  ui.MinimizeApplication();
  ui.UserRestoresApplication();
  // The application is already restored here, so this call adds nothing and the count stays at 1.
  ui.RestoreApplication();
  EXPECT_EQ(restores, 1);
}

}  // namespace
}  // namespace platform
