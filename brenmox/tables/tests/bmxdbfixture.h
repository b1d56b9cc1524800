#pragma once
// Test support for local sessions over real databases: a registered session
// with its own page manager, the stand-in language, a scratch directory,
// and helpers that make column specifications and fill tables through
// accessors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox::testing {

TBmxFieldSpec FieldSpec(std::string_view name, int16_t type, int32_t size = 0, std::string_view second = {},
                        int16_t source = 0);

// Installs the stand-in coder and solver as the language for the life of
// the object.
class TStandInLanguage {
public:
  TStandInLanguage();
  ~TStandInLanguage();

private:
  TBmxLanguageFactory Before;
};

class TDbSession {
public:
  // A new registered, initialised, closed session.
  explicit TDbSession(TBmxPageManager& manager);
  ~TDbSession();
  TDbSession(const TDbSession&) = delete;
  TDbSession& operator=(const TDbSession&) = delete;

  TBmxLocalSession* operator->() const { return Session; }
  TBmxLocalSession& operator*() const { return *Session; }
  // Opens `location` with the flags: the result of OpenDb.
  int16_t Open(const std::string& location, uint16_t flags = 0, std::u16string_view key = {});
  bmxtable::TBmxTable* Table(int16_t slot) const;

  int16_t Handle = 0;
  TBmxLocalSession* Session = nullptr;
};

// A scratch directory, a page manager and a stand-in language.
class TDbFixture {
public:
  TDbFixture();
  std::string Path(const std::string& name) const { return Dir / name; }

  platform::testing::ScratchDir Dir;
  TStandInLanguage Language;
  TBmxPageManager Manager;
};

// Appends a record with the given texts in columns 1, 2, ... (an empty
// text leaves a column as the new record has it): the result of Post.
int16_t AppendRow(TBmxLocalSession& session, int16_t slot, const std::vector<std::string>& values);
// Every record's column texts in record-number order.
std::vector<std::vector<std::string>> Rows(TBmxLocalSession& session, int16_t slot);

}  // namespace brenmox::testing
