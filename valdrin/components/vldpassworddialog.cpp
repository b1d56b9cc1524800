/*
 * Asks the user for a password and hands it to the database component, whose open then tries
 * again. The typed text stays in Pass until the dialog goes or asks anew.
 */
#include "valdrin/components/vldpassworddialog.h"

#include "platform/crypto.h"
#include "platform/db/dberrors.h"
#include "platform/ui.h"
#include "valdrin/components/vldmain.h"

namespace valdrin {

TVldPassDialog::~TVldPassDialog() {
  if (!Pass.empty()) platform::SecureWipe(Pass.data(), Pass.size());
}

bool TVldPassDialog::ShowModal(const std::string& DatabaseName) {
  platform::PasswordPromptRequest request;
  request.Caption = kCaption;
  request.Title = DatabaseName;
  request.Prompt = kPrompt;
  // Clearing a string does not overwrite its characters, so they are wiped first, while size()
  // still covers them.
  if (!Pass.empty()) platform::SecureWipe(Pass.data(), Pass.size());
  Pass.clear();
  if (!platform::Ui().PasswordPrompt(request, Pass)) return false;
  cbOkClick();
  return true;
}

void TVldPassDialog::cbOkClick() {
  auto* database = dynamic_cast<TVldDatabase*>(FDatabase);
  if (!database) throw platform::EConvertError("Invalid class typecast");
  database->SetPassword(Pass);
}

bool PasswordDialog(platform::TComponent* Database, const std::string& DatabaseName) {
  TVldPassDialog dialog(Database);
  return dialog.ShowModal(DatabaseName);
}

}  // namespace valdrin
