#pragma once
// TfrmWait, the default progress display of long maintenance operations
// (repair, compact, password and settings changes, table copies). It keeps
// out of sight for quick operations: Show only arms a 500 ms timer, and the
// window appears when the timer fires while the operation is still at most
// half done. Abort only raises a flag that the operation's progress handler
// polls; Background Mode hides the window and minimises the application
// until the user brings the application back, which arms the timer again.
//
// The operation runs on the caller's thread, so the timer cannot interrupt
// it: it is a deadline on the injectable clock that fires when the
// operation lets messages through (ProcessMessages), just as a window timer
// fires only while messages are processed. The view is a
// platform::ProgressWindow of platform::Ui().
//
// Lifecycle: created hidden with no owner -> armed (Show) -> visible (the
// timer fired at a position of 50 or less) or never shown -> hidden in
// background mode (restoring the application re-arms it) -> closed (Close).
// The owner frees the object after Close.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui.h"

namespace valdrin {

class TfrmWait {
public:
  // What the window shows until Show gives the message.
  static constexpr const char* kCaption = "Please Wait...";
  static constexpr uint32_t kShowDelayMs = 500;

  TfrmWait();
  ~TfrmWait();
  TfrmWait(const TfrmWait&) = delete;
  TfrmWait& operator=(const TfrmWait&) = delete;

  // The progress bar, 0 to 100.
  int32_t GetPosition() const { return FPosition; }
  void SetPosition(int32_t Value);

  // Arms the window: message, no abort, the application's restore handler
  // saved, the timer started. The window itself stays hidden.
  void Show(const std::string& Message);
  // Shows or hides the window at once (FormShow / FormHide follow).
  void SetVisible(bool Value);
  bool GetVisible() const;
  // Lets the timer fire when it is due, then lets pending window messages
  // through.
  void ProcessMessages();

  // What the timer, the window's events and its buttons do.
  void ShowFormOnTimer();
  void FormShow();
  void FormHide();
  void btnCancelClick();
  void btnBgModeClick();
  // The application came back from the task bar.
  void Restore();
  // Ends the window: the application's restore handler back, the window
  // hidden, the application restored.
  void Close();

  bool GetAborted() const { return FAborted; }
  bool GetClosed() const { return FClosed; }
  bool GetTimerEnabled() const { return FTimerEnabled; }
  const std::string& GetMessage() const { return FMessage; }

private:
  void EnableTimer();

  std::unique_ptr<platform::ProgressWindow> FView;
  std::string FMessage = "Wait...";
  int32_t FPosition = 0;
  bool FTimerEnabled = false;
  uint32_t FTimerStart = 0;
  std::function<void()> FSavedOnRestore;
  // Restore is the application's restore handler (background mode).
  bool FRestoreHandlerSet = false;
  bool FHooked = false;
  bool FClosed = false;
  bool FAborted = false;
};

}  // namespace valdrin
