#pragma once
// The one service through which programs show message boxes and ask for
// input, so that every form keeps its logic testable without a person: the
// Qt implementation shows real dialogs, the scripted test double records
// what would have been shown and answers from a script. Texts are the
// system's 8-bit strings (Windows-1252).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MsgIcon { None, Information, Warning, Stop, Question };
// The answers carry the system's button numbers.
enum class MsgResult { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

struct MessageBoxRequest {
  std::string Text;
  std::string Caption;
  MsgButtons Buttons = MsgButtons::Ok;
  MsgIcon Icon = MsgIcon::None;
  // Whether the box belongs to a window (false: task-modal, no owner).
  bool Owned = true;
  // Text and Caption are UTF-8 rather than Windows-1252 (a text that names
  // a file whose name that code page cannot spell).
  bool Utf8 = false;
};

// A modal dialog that asks for a password: a caption, a line naming what
// the password is for, the label before the field, and two buttons. What is
// typed is never shown, and the prompt is never written anywhere.
struct PasswordPromptRequest {
  std::string Caption;
  std::string Title;
  std::string Prompt;
  std::string OkCaption = "OK";
  std::string CancelCaption = "Cancel";
};

struct ProgressWindowRequest {
  std::string Caption;
  std::string Message;
  std::string AbortCaption;
  std::string BackgroundCaption;
};

// The view of a long operation that runs on the caller's thread: a message,
// a bar from 0 to 100 and two buttons. It is made hidden. While it shows,
// the application's other windows take no input; hiding it gives them back
// and re-activates the window that was active. Button presses arrive while
// the caller lets messages through (UiService::ProcessMessages).
class ProgressWindow {
public:
  virtual ~ProgressWindow() = default;
  virtual void SetMessage(const std::string& text) = 0;
  virtual void SetPosition(int32_t percent) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;

  std::function<void()> OnAbort;
  std::function<void()> OnBackground;
};

class UiService {
public:
  virtual ~UiService() = default;
  virtual MsgResult MessageBox(const MessageBoxRequest& request) = 0;
  // Asks for a text; Password hides what is typed. False when cancelled.
  virtual bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                          bool password) = 0;
  // Lets at most one pending window message through.
  virtual void ProcessOneMessage() {}
  // Lets every pending window message through.
  virtual void ProcessMessages() { ProcessOneMessage(); }
  // Asks for a password in a modal dialog; false when cancelled (password
  // then unchanged). The base asks through InputQuery with hidden input.
  virtual bool PasswordPrompt(const PasswordPromptRequest& request, std::string& password);
  // A new, hidden progress window. The base's window has no view: it only
  // remembers what it was told.
  virtual std::unique_ptr<ProgressWindow> CreateProgressWindow(const ProgressWindowRequest& request);
  // Sends the whole application to the task bar, or brings it back.
  // Bringing back a minimised application, by this call or by the user,
  // calls OnRestore.
  virtual void MinimizeApplication() {}
  virtual void RestoreApplication() {}

  // The application's restore handler.
  std::function<void()> OnRestore;
};

// The service in use; the Qt one unless replaced.
UiService& Ui();
// Replaces the service (nullptr brings back the default); the caller keeps
// ownership.
void SetUiService(UiService* service);

// Before a QApplication exists: without DISPLAY and WAYLAND_DISPLAY, use
// Qt's offscreen platform so that unattended runs need no display.
void PrepareGuiEnvironment();

// Qt dialogs. On the offscreen platform nobody can answer a dialog, so a box
// is written to standard error and answered with its default button (OK,
// Yes) instead of waiting for ever.
class QtUiService : public UiService {
public:
  MsgResult MessageBox(const MessageBoxRequest& request) override;
  bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                  bool password) override;
  void ProcessOneMessage() override;
  void ProcessMessages() override;
  // Offscreen, cancelled at once like InputQuery.
  bool PasswordPrompt(const PasswordPromptRequest& request, std::string& password) override;
  // Real widgets whenever an application object exists (offscreen too);
  // without one, the base's window without a view.
  std::unique_ptr<ProgressWindow> CreateProgressWindow(const ProgressWindowRequest& request) override;
  void MinimizeApplication() override;
  void RestoreApplication() override;

private:
  bool Minimized = false;
  bool FilterInstalled = false;
  friend class MinimizedWatcher;
};

// Test double: records every box and answers from a script, in order. A
// script step may check nothing and may run an action (insert a disk, say)
// before answering. Without a step the answer is DefaultAnswer.
class ScriptedUiService : public UiService {
public:
  struct Step {
    MsgResult Answer = MsgResult::Ok;
    std::function<void(const MessageBoxRequest&)> Action;
  };
  struct Query {
    bool Answer = false;
    std::string Value;
  };
  struct PasswordStep {
    bool Answer = false;
    std::string Password;  // typed, taken when Answer is true
    std::function<void(const PasswordPromptRequest&)> Action;
  };
  // What the double knows of one progress window it made; it outlives the
  // window (Window is nil once the window is gone).
  struct ProgressRecord {
    ProgressWindowRequest Request;
    std::string Message;
    int32_t Position = 0;
    bool Visible = false;
    int32_t Shows = 0;
    int32_t Hides = 0;
    ProgressWindow* Window = nullptr;
    // The user presses a button of the window.
    void PressAbort();
    void PressBackground();
  };

  MsgResult MessageBox(const MessageBoxRequest& request) override;
  bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                  bool password) override;
  void ProcessOneMessage() override;
  void ProcessMessages() override { ProcessOneMessage(); }
  bool PasswordPrompt(const PasswordPromptRequest& request, std::string& password) override;
  std::unique_ptr<ProgressWindow> CreateProgressWindow(const ProgressWindowRequest& request) override;
  void MinimizeApplication() override;
  void RestoreApplication() override;
  // The user brings the minimised application back from the task bar.
  void UserRestoresApplication();

  void Answer(MsgResult answer, std::function<void(const MessageBoxRequest&)> action = nullptr) {
    Script.push_back({answer, std::move(action)});
  }
  // Texts of the boxes shown, in order.
  std::vector<std::string> Texts() const;

  std::deque<Step> Script;
  std::deque<Query> Queries;
  std::vector<MessageBoxRequest> Shown;
  MsgResult DefaultAnswer = MsgResult::Ok;
  int MessagesProcessed = 0;
  // Runs each time messages are let through, as if the user acted then.
  std::function<void()> OnMessages;

  // Answers of the password prompts in order (none left: cancelled), and
  // the prompts shown (their texts only; a password is never recorded).
  std::deque<PasswordStep> PasswordAnswers;
  std::vector<PasswordPromptRequest> PasswordPrompts;
  std::vector<std::shared_ptr<ProgressRecord>> ProgressWindows;
  bool ApplicationMinimized = false;
};

}  // namespace platform
