#pragma once
// The dialog that asks for a database password when a database component
// opens an encrypted file with a wrong password and neither an OnPassword
// handler nor SilentMode decides. It is shown modally through
// platform::Ui(): "Database authentication", a line naming the database,
// "Password:" and a field that hides what is typed, OK and Cancel. OK gives
// the typed text to the database component as its Password; Cancel leaves
// the Password as it was. What is typed is never logged or shown, and the
// dialog's own copy is wiped when it goes.

#include <string>

namespace platform {
class TComponent;
}

namespace valdrin {

class TVldPassDialog {
public:
  static constexpr const char* kCaption = "Database authentication";
  static constexpr const char* kPrompt = "Password:";

  // Database must be a TVldDatabase by the time OK is pressed.
  explicit TVldPassDialog(platform::TComponent* Database) : FDatabase(Database) {}
  ~TVldPassDialog();
  TVldPassDialog(const TVldPassDialog&) = delete;
  TVldPassDialog& operator=(const TVldPassDialog&) = delete;

  // Shows the dialog modally; true when it closed with OK.
  bool ShowModal(const std::string& DatabaseName);
  // Gives the typed text to the database component; the platform's
  // conversion error "Invalid class typecast" for another component.
  void cbOkClick();

private:
  platform::TComponent* FDatabase;
  std::string Pass;
};

// Asks for the password of Database; the database component passes an
// empty name.
bool PasswordDialog(platform::TComponent* Database, const std::string& DatabaseName);

}  // namespace valdrin
