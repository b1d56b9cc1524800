/*
 * Turns the events of a progress window and a polled deadline into flags that the running
 * operation reads back. Show starts the deadline, and ProcessMessages tests it on each call and
 * may bring the window up. The application has a single OnRestore slot, which background mode
 * borrows: Show saves the handler found there, and Restore, Close or the destructor puts it back.
 */
#include "valdrin/components/vlddlgwait.h"

#include "platform/clock.h"

namespace valdrin {

TfrmWait::TfrmWait() {
  FView = platform::Ui().CreateProgressWindow({kCaption, FMessage, "Abort", "Background Mode"});
  FView->OnAbort = [this] { btnCancelClick(); };
  FView->OnBackground = [this] { btnBgModeClick(); };
}

TfrmWait::~TfrmWait() {
  // Freed in background mode without Close: the application must not call
  // back into a window that is gone.
  if (FRestoreHandlerSet) platform::Ui().OnRestore = FSavedOnRestore;
  if (FView) {
    FView->OnAbort = nullptr;
    FView->OnBackground = nullptr;
    SetVisible(false);
  }
}

void TfrmWait::SetPosition(int32_t Value) {
  FPosition = Value;
  FView->SetPosition(Value);
}

void TfrmWait::EnableTimer() {
  FTimerEnabled = true;
  FTimerStart = platform::GetTickCount();
}

void TfrmWait::Show(const std::string& Message) {
  FMessage = Message;
  FView->SetMessage(Message);
  FAborted = false;
  FSavedOnRestore = platform::Ui().OnRestore;
  FHooked = false;
  FClosed = false;
  EnableTimer();
}

bool TfrmWait::GetVisible() const { return FView->IsVisible(); }

void TfrmWait::SetVisible(bool Value) {
  if (Value == GetVisible()) return;
  if (Value) {
    FView->Show();
    FormShow();
  } else {
    FView->Hide();
    FormHide();
  }
}

void TfrmWait::ProcessMessages() {
  if (FTimerEnabled && platform::TicksElapsed(FTimerStart, platform::GetTickCount(), kShowDelayMs)) {
    ShowFormOnTimer();
    return;  // the timer's handler let the messages through
  }
  platform::Ui().ProcessMessages();
}

void TfrmWait::ShowFormOnTimer() {
  FTimerEnabled = false;
  // The position is judged once, when the timer fires: 50 still shows the window, 51 leaves it
  // hidden until Show arms the timer again.
  if (!FClosed && FPosition <= 50) SetVisible(true);
  platform::Ui().ProcessMessages();
}

void TfrmWait::FormShow() {
  FTimerEnabled = false;
  // The view takes the input of the other windows while it shows.
  FHooked = true;
}

void TfrmWait::FormHide() {
  FTimerEnabled = false;
  FHooked = false;
}

void TfrmWait::btnCancelClick() { FAborted = true; }

void TfrmWait::btnBgModeClick() {
  platform::Ui().OnRestore = [this] { Restore(); };
  FRestoreHandlerSet = true;
  SetVisible(false);
  platform::Ui().MinimizeApplication();
  platform::Ui().ProcessMessages();
}

void TfrmWait::Restore() {
  // The saved handler must be back in the slot before Show runs, because Show saves whatever the
  // slot holds and would otherwise take Restore itself for the application's handler.
  platform::Ui().OnRestore = FSavedOnRestore;
  FRestoreHandlerSet = false;
  Show(FMessage);
  platform::Ui().ProcessMessages();
}

void TfrmWait::Close() {
  platform::Ui().OnRestore = FSavedOnRestore;
  FRestoreHandlerSet = false;
  SetVisible(false);
  platform::Ui().RestoreApplication();
  FClosed = true;
  FTimerEnabled = false;
}

}  // namespace valdrin
