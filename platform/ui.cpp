/*
 * Puts the user interface behind one replaceable service: real Qt dialogs, or a scripted double
 * that records requests and answers from queues. Callers reach the current service through Ui();
 * the Qt one tests the platform and qApp as calls come in, to decide whether it can open a dialog
 * or must answer by itself. 8-bit texts reach Qt by way of UTF-16. Progress windows hand button
 * presses to callbacks, and in both services a flag makes one return from the minimised state call
 * OnRestore once.
 */
#include "platform/ui.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QEvent>
#include <QInputDialog>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>

#include "platform/text.h"
#include "platform/ui_qt.h"

namespace platform {
namespace {

// Not owned; null selects the Qt service inside Ui(). It is a plain pointer without a lock, so set
// it while no other thread calls Ui().
UiService* gService = nullptr;

QString ToQString(const std::string& ansi) {
  std::u16string w = AnsiToWide(ansi);
  return QString::fromUtf16(w.data(), qsizetype(w.size()));
}

// utf16() points into the storage of s, so the units are copied out before converting. The cast is
// needed because Qt returns them as ushort, a type distinct from char16_t.
std::string FromQString(const QString& s) {
  std::u16string w(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
  return WideToAnsi(w);
}

// The second test covers programs without an application object, where no widget can be made
// either.
bool Offscreen() {
  return QGuiApplication::platformName() == QLatin1String("offscreen") || !qApp;
}

// Takes the affirmative button: YesNoCancel gives Yes, OkCancel gives Ok. An unattended run
// therefore goes ahead instead of cancelling.
MsgResult DefaultOf(MsgButtons buttons) {
  return buttons == MsgButtons::Ok || buttons == MsgButtons::OkCancel ? MsgResult::Ok : MsgResult::Yes;
}

// Remembers what it is told; for programs without windows.
class ViewlessProgressWindow final : public ProgressWindow {
public:
  // Message and position are dropped, as ProgressWindow offers no way to read them back; only
  // visibility is kept, for IsVisible.
  void SetMessage(const std::string&) override {}
  void SetPosition(int32_t) override {}
  void Show() override { Visible = true; }
  void Hide() override { Visible = false; }
  bool IsVisible() const override { return Visible; }

private:
  bool Visible = false;
};

// Writes everything into a record shared with the service, so a test can still read it after the
// window is destroyed. Record->Window points back without owning and is cleared by the destructor.
class ScriptedProgressWindow final : public ProgressWindow {
public:
  explicit ScriptedProgressWindow(std::shared_ptr<ScriptedUiService::ProgressRecord> record)
      : Record(std::move(record)) {
    Record->Window = this;
  }
  ~ScriptedProgressWindow() override { Record->Window = nullptr; }
  void SetMessage(const std::string& text) override { Record->Message = text; }
  void SetPosition(int32_t percent) override { Record->Position = percent; }
  void Show() override {
    // Only a change of state counts: Show, Show, Hide leaves Shows = 1 and Hides = 1.
    if (Record->Visible) return;
    Record->Visible = true;
    ++Record->Shows;
  }
  void Hide() override {
    if (!Record->Visible) return;
    Record->Visible = false;
    ++Record->Hides;
  }
  bool IsVisible() const override { return Record->Visible; }

private:
  std::shared_ptr<ScriptedUiService::ProgressRecord> Record;
};

// A dialog whose Escape key presses its cancel button instead of closing it,
// and which the window manager cannot close.
class ProgressForm final : public QDialog {
public:
  std::function<void()> OnEscape;

protected:
  // QDialog sends Escape here. The base is not called, so the dialog stays open until its owner
  // hides it.
  void reject() override {
    if (OnEscape) OnEscape();
  }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Needs the final size, so call it after setFixedSize. For a 312 x 118 window on a free area of
// 1920 x 1080 at the origin, the centre (959, 539) less (156, 59) puts the corner at (803, 480).
// Without a screen the window stays where it is.
void CentreOnScreen(QWidget& w) {
  QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect r = screen->availableGeometry();
  w.move(r.center() - QPoint(w.width() / 2, w.height() / 2));
}

}  // namespace

// The answer goes through a local, so password changes only on success and its old content is
// never offered as the initial text. Title and the button captions are not used on this path.
bool UiService::PasswordPrompt(const PasswordPromptRequest& request, std::string& password) {
  std::string value;
  if (!InputQuery(request.Caption, request.Prompt, value, true)) return false;
  password = value;
  return true;
}

std::unique_ptr<ProgressWindow> UiService::CreateProgressWindow(const ProgressWindowRequest&) {
  return std::make_unique<ViewlessProgressWindow>();
}

// Tells the service when the user brings a minimised window back.
class MinimizedWatcher final : public QObject {
public:
  // The application object is the parent and deletes the watcher. Service is only a reference and
  // must live as long as events arrive here.
  explicit MinimizedWatcher(QtUiService& service) : QObject(qApp), Service(service) {}

protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange && Service.Minimized) {
      auto* w = qobject_cast<QWidget*>(object);
      // The same event type also reports a window being minimised, so the new state must be
      // checked.
      if (w && w->isWindow() && !(w->windowState() & Qt::WindowMinimized)) {
        // Cleared at the first window that returns: if three come back, the other two no longer
        // pass the test above and OnRestore is queued once.
        Service.Minimized = false;
        // Later, outside this event: the handler shows windows and lets
        // messages through.
        QMetaObject::invokeMethod(
            qApp, [s = &Service] { if (s->OnRestore) s->OnRestore(); }, Qt::QueuedConnection);
      }
    }
    // False lets the event travel on to its receiver.
    return false;
  }

private:
  QtUiService& Service;
};

// The Qt service is built at the first call, even while a replacement is set. Switching back
// yields the same object, with its OnRestore and minimised state kept.
UiService& Ui() {
  static QtUiService qt;
  return gService ? *gService : qt;
}

void SetUiService(UiService* service) { gService = service; }

void PrepareGuiEnvironment() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as missing. The last argument overwrites a QT_QPA_PLATFORM that is
  // already set. Qt reads it while the application object is built, so a later call has no effect.
  if ((!display || !*display) && (!wayland || !*wayland)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

MsgResult QtUiService::MessageBox(const MessageBoxRequest& request) {
  if (Offscreen()) {
    if (request.Utf8)
      std::fprintf(stderr, "%s: %s\n", request.Caption.c_str(), request.Text.c_str());
    else
      std::fprintf(stderr, "%s: %s\n", AnsiToUtf8(request.Caption).c_str(), AnsiToUtf8(request.Text).c_str());
    return DefaultOf(request.Buttons);
  }
  QMessageBox box(request.Owned ? QApplication::activeWindow() : nullptr);
  box.setWindowTitle(request.Utf8 ? QString::fromUtf8(request.Caption.c_str()) : ToQString(request.Caption));
  box.setText(request.Utf8 ? QString::fromUtf8(request.Text.c_str()) : ToQString(request.Text));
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
    // Takes Cancel and any code without a case of its own, so an unexpected result never reads as
    // consent.
    default: return MsgResult::Cancel;
  }
}

bool QtUiService::InputQuery(const std::string& caption, const std::string& prompt, std::string& value,
                             bool password) {
  if (Offscreen()) return false;
  bool ok = false;
  QString text = QInputDialog::getText(QApplication::activeWindow(), ToQString(caption), ToQString(prompt),
                                       password ? QLineEdit::Password : QLineEdit::Normal, ToQString(value), &ok);
  // On cancel getText returns an empty string, so value is left alone then. An accepted empty text
  // does replace it.
  if (ok) value = FromQString(text);
  return ok;
}

void QtUiService::ProcessOneMessage() {
  // The 1 is a time limit in milliseconds: Qt handles pending events until none is left or the
  // time is up, and does not wait for new ones.
  if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void QtUiService::ProcessMessages() {
  // Handlers run inside this call, so OnAbort or OnBackground may have changed the caller's state
  // by the time it returns.
  if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Only builds the dialog; the caller runs it. The form is parent of the label, field and button
// objects and deletes them, hence the plain pointers. Object names serve as lookup keys:
// PasswordPrompt finds the field as "Pass", so renaming it there breaks the prompt.
std::unique_ptr<QDialog> NewPasswordDialog(const PasswordPromptRequest& request, QWidget* parent) {
  auto form = std::make_unique<QDialog>(parent);
  form->setObjectName("PassDialog");
  form->setWindowTitle(ToQString(request.Caption));
  form->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  form->setFixedSize(216, 118);
  auto* label = new QLabel(ToQString(request.Prompt), form.get());
  label->setObjectName("Label1");
  label->setGeometry(8, 36, 49, 13);
  auto* name = new QLabel(ToQString(request.Title), form.get());
  name->setObjectName("lbName");
  name->setGeometry(8, 8, 193, 13);
  name->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  auto* pass = new QLineEdit(form.get());
  pass->setObjectName("Pass");
  pass->setGeometry(72, 32, 130, 21);
  pass->setEchoMode(QLineEdit::Password);
  // Lets an "&" shortcut in the prompt move the focus to the field.
  label->setBuddy(pass);
  auto* ok = new QPushButton(ToQString(request.OkCaption), form.get());
  ok->setObjectName("cbOk");
  ok->setGeometry(8, 72, 75, 25);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, form.get(), &QDialog::accept);
  auto* cancel = new QPushButton(ToQString(request.CancelCaption), form.get());
  cancel->setObjectName("cbCancel");
  cancel->setGeometry(128, 72, 75, 25);
  QObject::connect(cancel, &QPushButton::clicked, form.get(), &QDialog::reject);
  pass->setFocus();
  CentreOnScreen(*form);
  return form;
}

bool QtUiService::PasswordPrompt(const PasswordPromptRequest& request, std::string& password) {
  if (Offscreen()) return false;
  std::unique_ptr<QDialog> form = NewPasswordDialog(request, QApplication::activeWindow());
  if (form->exec() != QDialog::Accepted) return false;
  // exec() only hides the dialog when it ends; form still owns it, so the field can be read here.
  password = FromQString(form->findChild<QLineEdit*>("Pass")->text());
  return true;
}

QtProgressWindow::QtProgressWindow(const ProgressWindowRequest& request) {
  auto form = std::make_unique<ProgressForm>();
  // Escape and the cancel button run the same callback. OnAbort is looked up at the press, so it
  // may be set after construction; the form is not hidden here.
  form->OnEscape = [this] {
    if (OnAbort) OnAbort();
  };
  form->setObjectName("frmWait");
  form->setWindowTitle(ToQString(request.Caption));
  // CustomizeWindowHint drops the default decorations, so the title bar comes without a close
  // button.
  form->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  form->setFixedSize(312, 118);
  form->setCursor(Qt::WaitCursor);
  lMessage = new QLabel(ToQString(request.Message), form.get());
  lMessage->setObjectName("lMessage");
  lMessage->setGeometry(0, 0, 312, 49);
  lMessage->setAlignment(Qt::AlignCenter);
  lMessage->setWordWrap(true);
  pb = new QProgressBar(form.get());
  pb->setObjectName("pb");
  pb->setGeometry(16, 64, 281, 16);
  pb->setRange(0, 100);
  pb->setTextVisible(false);
  btnCancel = new QPushButton(ToQString(request.AbortCaption), form.get());
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(104, 89, 75, 25);
  btnCancel->setDefault(true);
  QObject::connect(btnCancel, &QPushButton::clicked, [this] {
    if (OnAbort) OnAbort();
  });
  btnBgMode = new QPushButton(ToQString(request.BackgroundCaption), form.get());
  btnBgMode->setObjectName("btnBgMode");
  btnBgMode->setGeometry(192, 88, 105, 25);
  QObject::connect(btnBgMode, &QPushButton::clicked, [this] {
    if (OnBackground) OnBackground();
  });
  CentreOnScreen(*form);
  Form = std::move(form);
}

// Without this, destroying a visible window would leave the windows that Show disabled without
// input.
QtProgressWindow::~QtProgressWindow() { Hide(); }

void QtProgressWindow::SetMessage(const std::string& text) { lMessage->setText(ToQString(text)); }

// QProgressBar ignores values outside its range: after 40, a call with 120 leaves the bar at 40.
void QtProgressWindow::SetPosition(int32_t percent) { pb->setValue(percent); }

void QtProgressWindow::Show() {
  // A second pass would record this form itself as the window to re-activate.
  if (Form->isVisible()) return;
  // Must be read before the form is shown and takes the activation.
  ActiveWindow = QApplication::activeWindow();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // Windows that are already disabled are not recorded, so Hide does not enable what someone
    // else had switched off.
    if (w != Form.get() && w->isVisible() && w->isEnabled()) {
      w->setEnabled(false);
      DisabledWindows.emplace_back(w);
    }
  }
  Form->show();
  Form->activateWindow();
  btnCancel->setFocus();
}

void QtProgressWindow::Hide() {
  if (!Form || !Form->isVisible()) return;
  Form->hide();
  // Input is given back before the old window is activated, and the list is emptied so that the
  // next Show starts afresh.
  for (auto& w : DisabledWindows) {
    if (w) w->setEnabled(true);
  }
  DisabledWindows.clear();
  if (ActiveWindow) ActiveWindow->activateWindow();
  ActiveWindow = nullptr;
}

bool QtProgressWindow::IsVisible() const { return Form->isVisible(); }

std::unique_ptr<ProgressWindow> QtUiService::CreateProgressWindow(const ProgressWindowRequest& request) {
  // Qt aborts the process when a widget is made without an application object.
  if (!qApp) return UiService::CreateProgressWindow(request);
  return std::make_unique<QtProgressWindow>(request);
}

void QtUiService::MinimizeApplication() {
  if (!qApp) return;
  if (!FilterInstalled) {
    qApp->installEventFilter(new MinimizedWatcher(*this));
    FilterInstalled = true;
  }
  // Set before the windows change. The state changes this loop causes carry the minimised bit, so
  // the watcher does not take them for a return.
  Minimized = true;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) w->showMinimized();
  }
}

void QtUiService::RestoreApplication() {
  if (!qApp || !Minimized) return;
  // Cleared before showNormal, whose state changes would otherwise make the watcher queue a second
  // OnRestore. Here the handler runs directly, before this call returns.
  Minimized = false;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isMinimized()) w->showNormal();
  }
  if (OnRestore) OnRestore();
}

MsgResult ScriptedUiService::MessageBox(const MessageBoxRequest& request) {
  Shown.push_back(request);
  if (Script.empty()) return DefaultAnswer;
  // The step leaves the queue before its action runs, so an action may show a box itself. With
  // steps Yes and No, a box opened by the first action gets No, and the outer one still returns
  // Yes.
  Step step = std::move(Script.front());
  Script.pop_front();
  if (step.Action) step.Action(request);
  return step.Answer;
}

bool ScriptedUiService::InputQuery(const std::string&, const std::string&, std::string& value, bool) {
  // An empty queue means cancelled; there is no default answer as there is for boxes.
  if (Queries.empty()) return false;
  Query q = Queries.front();
  Queries.pop_front();
  if (q.Answer) value = q.Value;
  return q.Answer;
}

void ScriptedUiService::ProcessOneMessage() {
  // ProcessMessages comes through here too, so either call counts as one. OnMessages is the place
  // for a test to press a progress button in the middle of an operation.
  ++MessagesProcessed;
  if (OnMessages) OnMessages();
}

bool ScriptedUiService::PasswordPrompt(const PasswordPromptRequest& request, std::string& password) {
  PasswordPrompts.push_back(request);
  if (PasswordAnswers.empty()) return false;
  PasswordStep step = std::move(PasswordAnswers.front());
  PasswordAnswers.pop_front();
  if (step.Action) step.Action(request);
  // A step that refuses leaves the caller's password unchanged, even if it carries one.
  if (step.Answer) password = step.Password;
  return step.Answer;
}

std::unique_ptr<ProgressWindow> ScriptedUiService::CreateProgressWindow(const ProgressWindowRequest& request) {
  auto record = std::make_shared<ProgressRecord>();
  record->Request = request;
  // Message starts as the requested text and follows SetMessage afterwards, while Request keeps
  // the original.
  record->Message = request.Message;
  ProgressWindows.push_back(record);
  return std::make_unique<ScriptedProgressWindow>(record);
}

void ScriptedUiService::ProgressRecord::PressAbort() {
  // Does nothing once the window is destroyed or when no handler is set. Visibility is not
  // checked, so a press reaches a hidden window too.
  if (Window && Window->OnAbort) Window->OnAbort();
}

void ScriptedUiService::ProgressRecord::PressBackground() {
  if (Window && Window->OnBackground) Window->OnBackground();
}

void ScriptedUiService::MinimizeApplication() { ApplicationMinimized = true; }

void ScriptedUiService::RestoreApplication() { UserRestoresApplication(); }

void ScriptedUiService::UserRestoresApplication() {
  if (!ApplicationMinimized) return;
  // Cleared before the handler runs, so a handler that restores again returns at the test above
  // instead of recursing.
  ApplicationMinimized = false;
  if (OnRestore) OnRestore();
}

std::vector<std::string> ScriptedUiService::Texts() const {
  std::vector<std::string> out;
  // Texts keep the encoding of their request: one sent with Utf8 set comes back as UTF-8.
  for (auto& r : Shown) out.push_back(r.Text);
  return out;
}

}  // namespace platform
