#include "platform/ui.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

#include "platform/text.h"

namespace platform {
namespace {

UiService* gService = nullptr;

QString ToQString(const std::string& ansi) {
  std::u16string w = AnsiToWide(ansi);
  return QString::fromUtf16(w.data(), qsizetype(w.size()));
}

std::string FromQString(const QString& s) {
  std::u16string w(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
  return WideToAnsi(w);
}

bool Offscreen() {
  return QGuiApplication::platformName() == QLatin1String("offscreen") || !qApp;
}

MsgResult DefaultOf(MsgButtons buttons) {
  return buttons == MsgButtons::Ok || buttons == MsgButtons::OkCancel ? MsgResult::Ok : MsgResult::Yes;
}

}  // namespace

UiService& Ui() {
  static QtUiService qt;
  return gService ? *gService : qt;
}

void SetUiService(UiService* service) { gService = service; }

void PrepareGuiEnvironment() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

MsgResult QtUiService::MessageBox(const MessageBoxRequest& request) {
  if (Offscreen()) {
    std::fprintf(stderr, "%s: %s\n", AnsiToUtf8(request.Caption).c_str(), AnsiToUtf8(request.Text).c_str());
    return DefaultOf(request.Buttons);
  }
  QMessageBox box(request.Owned ? QApplication::activeWindow() : nullptr);
  box.setWindowTitle(ToQString(request.Caption));
  box.setText(ToQString(request.Text));
  switch (request.Icon) {
    case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
    case MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case MsgIcon::Stop: box.setIcon(QMessageBox::Critical); break;
    case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    case MsgIcon::None: break;
  }
  switch (request.Buttons) {
    case MsgButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
    case MsgButtons::OkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MsgButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case MsgButtons::YesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return MsgResult::Ok;
    case QMessageBox::Yes: return MsgResult::Yes;
    case QMessageBox::No: return MsgResult::No;
    default: return MsgResult::Cancel;
  }
}

bool QtUiService::InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                             bool password) {
  if (Offscreen()) return false;
  bool ok = false;
  QString text = QInputDialog::getText(QApplication::activeWindow(), ToQString(caption), ToQString(prompt),
                                       password ? QLineEdit::Password : QLineEdit::Normal, ToQString(value), &ok);
  if (ok) value = FromQString(text);
  return ok;
}

void QtUiService::ProcessOneMessage() {
  if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

MsgResult ScriptedUiService::MessageBox(const MessageBoxRequest& request) {
  Shown.push_back(request);
  if (Script.empty()) return DefaultAnswer;
  Step step = std::move(Script.front());
  Script.pop_front();
  if (step.Action) step.Action(request);
  return step.Answer;
}

bool ScriptedUiService::InputQuery(const std::string&, const std::string&, std::string& value, bool) {
  if (Queries.empty()) return false;
  Query q = Queries.front();
  Queries.pop_front();
  if (q.Answer) value = q.Value;
  return q.Answer;
}

std::vector<std::string> ScriptedUiService::Texts() const {
  std::vector<std::string> out;
  for (auto& r : Shown) out.push_back(r.Text);
  return out;
}

}  // namespace platform
