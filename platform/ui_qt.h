#pragma once
// The Qt widgets behind QtUiService's password prompt and progress window,
// for code and tests that need the widgets themselves. Needs an
// application object.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <vector>

#include "platform/ui.h"

namespace platform {

// The password dialog, not yet shown: client 216 x 118 with the title line
// ("lbName"), the label ("Label1"), the hidden-input field ("Pass") and the
// buttons "cbOk" (default) and "cbCancel".
std::unique_ptr<QDialog> NewPasswordDialog(const PasswordPromptRequest& request, QWidget* parent);

class QtProgressWindow final : public ProgressWindow {
public:
  explicit QtProgressWindow(const ProgressWindowRequest& request);
  ~QtProgressWindow() override;

  void SetMessage(const std::string& text) override;
  void SetPosition(int32_t percent) override;
  void Show() override;
  void Hide() override;
  bool IsVisible() const override;

  QDialog* Widget() const { return Form.get(); }
  QLabel* lMessage = nullptr;
  QProgressBar* pb = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnBgMode = nullptr;

private:
  std::unique_ptr<QDialog> Form;
  // The windows disabled while this one shows, and the one that was active.
  std::vector<QPointer<QWidget>> DisabledWindows;
  QPointer<QWidget> ActiveWindow;
};

}  // namespace platform
