#pragma once
// The one service through which programs show message boxes and ask for
// input, so that every form keeps its logic testable without a person: the
// Qt implementation shows real dialogs, the scripted test double records
// what would have been shown and answers from a script. Texts are the
// system's 8-bit strings (Windows-1252).

#include <cstdint>
#include <deque>
#include <functional>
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

  MsgResult MessageBox(const MessageBoxRequest& request) override;
  bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                  bool password) override;
  void ProcessOneMessage() override { ++MessagesProcessed; }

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
};

}  // namespace platform
