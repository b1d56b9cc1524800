/*
 * Gives database tests their column specifications, a replaceable expression language, a
 * registered local session, and helpers that write and read rows as text. A session object
 * registers itself on construction, is opened through Open, and closes and unregisters on
 * destruction. AppendRow and Rows reach a slot of that session through short-lived accessors of
 * their own.
 */
#include "brenmox/tables/tests/bmxdbfixture.h"

#include <algorithm>

#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/tests/bmxtestrelation.h"

namespace brenmox::testing {

// Cuts a name to 40 characters and the second text to 255 without notice. copy_n writes no
// terminator, so the rest of each array stays as spec{} initialised it.
TBmxFieldSpec FieldSpec(std::string_view name, int16_t type, int32_t size, std::string_view second, int16_t source) {
  TBmxFieldSpec spec{};
  std::copy_n(name.data(), std::min<std::size_t>(name.size(), 40), spec.Name);
  std::copy_n(second.data(), std::min<std::size_t>(second.size(), 255), spec.Specification);
  spec.DataType = type;
  spec.Size = size;
  spec.FieldNo = source;
  return spec;
}

// Before is read ahead of the swap and put back by the destructor, so nested objects must end in
// reverse order.
TStandInLanguage::TStandInLanguage() : Before(GetBmxLanguageFactory()) {
  TBmxLanguageFactory factory;
  factory.CreateCoder = [](int16_t session) { return std::make_unique<TTestCoder>(session); };
  factory.CreateSolver = [](int16_t) { return std::make_unique<TTestSolver>(); };
  SetBmxLanguageFactory(std::move(factory));
}

TStandInLanguage::~TStandInLanguage() { SetBmxLanguageFactory(Before); }

TDbSession::TDbSession(TBmxPageManager& manager) {
  // The raw pointer is taken before AddSession, which gets the unique_ptr itself and may empty it;
  // Initialize needs the handle AddSession returns.
  std::unique_ptr<TBmxSession> session = std::make_unique<TBmxLocalSession>();
  Session = static_cast<TBmxLocalSession*>(session.get());
  Handle = int16_t(SessionList().AddSession(session));
  Session->Initialize(Handle);
  Session->SetPageManager(&manager);
  Session->SetCacheSize(4096);
}

TDbSession::~TDbSession() {
  Session->CloseDb();
  SessionList().DeleteSession(Handle);
}

int16_t TDbSession::Open(const std::string& location, uint16_t flags, std::u16string_view key) {
  Session->SetLocation(location);
  Session->SetOpenFlags(flags);
  Session->SetDatabaseKey(key);
  return Session->OpenDb();
}

bmxtable::TBmxTable* TDbSession::Table(int16_t slot) const {
  return dynamic_cast<bmxtable::TBmxTable*>(Session->GetRelation(slot));
}

TDbFixture::TDbFixture() = default;

int16_t AppendRow(TBmxLocalSession& session, int16_t slot, const std::vector<std::string>& values) {
  TBmxAccessor accessor(session.GetHandle(), uint16_t(slot), "Test_Append");
  int16_t r = accessor.Append();
  if (r < 0) return r;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A skipped text still counts as a column: {"Adams", "", "Berlin", "1"} sets columns 1, 3 and
    // 4.
    if (values[i].empty()) continue;
    r = accessor.SetAsStringA(int32_t(i + 1), values[i], false);
    if (r < 0) {
      accessor.Cancel();
      return r;
    }
  }
  r = accessor.Post();
  if (r < 0) accessor.Cancel();
  return r;
}

std::vector<std::vector<std::string>> Rows(TBmxLocalSession& session, int16_t slot) {
  std::vector<std::vector<std::string>> rows;
  TBmxRelation* relation = session.GetRelation(slot);
  // An unknown slot gives the same empty result as a table without records.
  if (!relation) return rows;
  TBmxAccessor accessor(session.GetHandle(), uint16_t(slot), "Test_Rows");
  accessor.SetAccess(NummerZgr, 0);
  for (int16_t r = accessor.First(); r >= 0 && accessor.IsValidRecord(); r = accessor.Next()) {
    std::vector<std::string> row;
    for (int32_t c = 1; c <= relation->GetColumnCount(); ++c) {
      std::string text;
      accessor.GetAsStringA(c, text);
      row.push_back(text);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace brenmox::testing
