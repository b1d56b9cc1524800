/*
 * Drives the wait window through a scripted UI service and a clock set by hand, and checks when
 * the window appears, hides and stops an operation. Show starts a half-second wait; the tests then
 * move the clock and call Progress, which lets messages through so that the timer can act. The
 * window appears only if the position is then at most 50. View reads back what the service
 * recorded. The service is installed before a window is made and removed after it is destroyed.
 * The last test walks the basic path with Qt widgets.
 */
#include "valdrin/components/vlddlgwait.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/clock.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"

// The leak sanitizer looks this function up by its unmangled name. Each line of the string leaves
// out leaks whose stack passes through the named library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libQt6Gui\n"; }

namespace valdrin {
namespace {

// An operation's progress handler as the database component drives it: set
// the position, let messages through, continue unless aborted.
bool Progress(TfrmWait& w, int32_t percent) {
  // The position goes in before the messages, so a timer that comes due in this call is judged on
  // the new value: a jump from 10 to 80 at 700 ms keeps the window hidden.
  w.SetPosition(percent);
  w.ProcessMessages();
  return !w.GetAborted();
}

class WaitWindow : public ::testing::Test {
protected:
  void SetUp() override { platform::SetUiService(&Ui); }
  void TearDown() override { platform::SetUiService(nullptr); }

  // Refers to the newest window, so a test must have made one first; back() on an empty list is
  // undefined.
  platform::ScriptedUiService::ProgressRecord& View() { return *Ui.ProgressWindows.back(); }

  platform::ManualClock Clock;
  platform::ClockScope Scope{Clock};
  platform::ScriptedUiService Ui;
};

TEST_F(WaitWindow, ShowsOnlyWhenAtMostHalfDoneAfterHalfASecond) {
  struct Case {
    const char* Name;
    std::vector<std::pair<uint32_t, int32_t>> Steps;  // (ms since Show, position)
    bool Shown;
  };
  // The limits are inclusive: 500 ms is due and 50 still counts as half, while 499 ms is too early
  // and 51 too far.
  const Case cases[] = {
      {"51 % within 500 ms", {{100, 51}, {400, 51}, {600, 70}, {2000, 90}}, false},
      {"50 % at 500 ms", {{100, 20}, {500, 50}}, true},
      {"still at 30 % long after", {{100, 30}, {1500, 30}}, true},
      {"not yet due at 499 ms", {{499, 10}}, false},
      {"past half when the timer fires", {{100, 10}, {700, 80}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TfrmWait w;
    w.SetPosition(0);
    w.Show("Compacting Database...");
    // The clock runs on from case to case, so each step is set relative to this start.
    uint32_t start = Clock.TickCount();
    for (auto [at, percent] : c.Steps) {
      Clock.SetTickCount(start + at);
      Progress(w, percent);
    }
    EXPECT_EQ(View().Visible, c.Shown);
    EXPECT_EQ(View().Shows, c.Shown ? 1 : 0);
    EXPECT_EQ(View().Message, "Compacting Database...");
    w.Close();
    EXPECT_FALSE(View().Visible);
  }
}

TEST_F(WaitWindow, AbortStopsTheOperationAtItsNextProgressCallAndTheWindowStays) {
  TfrmWait w;
  w.Show("Repairing Database...");
  Clock.Advance(500);
  EXPECT_TRUE(Progress(w, 10));
  ASSERT_TRUE(View().Visible);
  // The user presses Abort while the operation lets messages through.
  Ui.OnMessages = [&] { View().PressAbort(); };
  // Abort is pressed inside ProcessMessages, and GetAborted is read after it, so this same call
  // already answers false.
  EXPECT_FALSE(Progress(w, 20));
  Ui.OnMessages = nullptr;
  EXPECT_TRUE(View().Visible);
  EXPECT_FALSE(w.GetClosed());
  w.Close();
  EXPECT_FALSE(View().Visible);
  EXPECT_TRUE(w.GetClosed());
}

TEST_F(WaitWindow, BackgroundModeThenRestoreShowsAgainAfterHalfASecond) {
  int earlierRestores = 0;
  Ui.OnRestore = [&] { ++earlierRestores; };
  TfrmWait w;
  w.Show("Changing Database Settings...");
  Clock.Advance(500);
  Progress(w, 5);
  ASSERT_TRUE(View().Visible);

  View().PressBackground();
  EXPECT_FALSE(View().Visible);
  EXPECT_TRUE(Ui.ApplicationMinimized);
  Clock.Advance(5000);
  Progress(w, 10);
  EXPECT_FALSE(View().Visible) << "stays hidden while the application is minimised";

  Ui.UserRestoresApplication();
  // In background mode the window has put its own restore handler in place, and the earlier one is
  // not called.
  EXPECT_EQ(earlierRestores, 0);
  Clock.Advance(499);
  Progress(w, 20);
  EXPECT_FALSE(View().Visible);
  Clock.Advance(1);
  Progress(w, 20);
  EXPECT_TRUE(View().Visible);
  EXPECT_EQ(View().Shows, 2);

  // The application's own handler is back in place.
  w.Close();
  Ui.MinimizeApplication();
  Ui.UserRestoresApplication();
  EXPECT_EQ(earlierRestores, 1);
}

TEST_F(WaitWindow, RestoredPastHalfStaysHidden) {
  TfrmWait w;
  w.Show("Compacting Database...");
  Clock.Advance(500);
  Progress(w, 40);
  View().PressBackground();
  Ui.UserRestoresApplication();
  Clock.Advance(500);
  Progress(w, 60);
  EXPECT_FALSE(View().Visible);
}

TEST_F(WaitWindow, FreedInBackgroundModeGivesTheApplicationItsRestoreHandlerBack) {
  int earlierRestores = 0;
  Ui.OnRestore = [&] { ++earlierRestores; };
  {
    // No Close here: the destructor alone has to give the handler back.
    TfrmWait w;
    w.Show("Compacting Database...");
    Clock.Advance(500);
    Progress(w, 0);
    View().PressBackground();
  }
  Ui.UserRestoresApplication();
  EXPECT_EQ(earlierRestores, 1);
}

TEST_F(WaitWindow, CloseBeforeTheTimerFiresNeverShows) {
  TfrmWait w;
  w.Show("Compacting Database...");
  Clock.Advance(100);
  w.Close();
  Clock.Advance(1000);
  w.ProcessMessages();
  EXPECT_EQ(View().Shows, 0);
}

// The same window with real widgets on the offscreen platform.
TEST(WaitWindowQt, RealWindowAppearsOnTheFakeClock) {
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "valdrin_components_tests";
  static char* argv[] = {name, nullptr};
  platform::PrepareGuiEnvironment();
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  platform::ManualClock clock;
  platform::ClockScope scope(clock);
  platform::QtUiService qt;
  platform::SetUiService(&qt);
  {
    TfrmWait w;
    w.Show("Compacting Database...");
    Progress(w, 10);
    EXPECT_FALSE(w.GetVisible());
    clock.Advance(500);
    Progress(w, 10);
    EXPECT_TRUE(w.GetVisible());
    w.Close();
    EXPECT_FALSE(w.GetVisible());
  }
  // The service is a local, so the global pointer is cleared before it goes out of scope.
  platform::SetUiService(nullptr);
}

}  // namespace
}  // namespace valdrin
