#pragma once
// An engine session reduced to what the engine base classes ask of it: a
// session number, the multi-user flag and the named objects of the base.

#include <string>

#include "valdrin/foundation/vldbase.h"

namespace valdrin::testing {

class TTestSession : public TVldBaseSession {
public:
  explicit TTestSession(bool IsMultiUser = false) { MultiUser = IsMultiUser; }

  bool GetConnected() override { return SessionID >= 0; }
  void SetConnected(bool) override {}
  bool GetSuppressDBHeaderErrors() override { return false; }
  void SetSuppressDBHeaderErrors(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTablesList(TVldStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool) override { InTransaction = false; }
  void Rollback() override { InTransaction = false; }
  void FlushBuffers() override {}
};

}  // namespace valdrin::testing
