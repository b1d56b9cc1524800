/*
 * Builds zero-filled engine records from string views and drives the C-style session interface for
 * tests. A test gets a session, creates and opens a database under the scratch directory, then
 * passes records from the builders to table creation. The fixture keeps each valid session handle
 * and deletes them in its destructor. Setup steps record failures without stopping, while table
 * calls hand the engine's result back so that a test can also expect an error.
 */
#pragma once
// Test support for the engine interface: sessions made through it and freed
// afterwards, databases in a scratch directory, and record builders.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "brenmox/access/brenmox.h"
#include "platform/tests/scratch_dir.h"

namespace brenmox::testing {

inline ::TBmxFieldSpec Field(std::string_view name, int16_t type, int32_t size = 0, std::string_view second = {}) {
  ::TBmxFieldSpec spec;
  // Clearing the whole record first makes each member not set here zero, and leaves zeros after a
  // short name.
  std::memset(&spec, 0, sizeof spec);
  // The empty test matters because a default string_view has a null data pointer, which memcpy
  // must not receive even for zero bytes. Longer names are cut without notice: 50 bytes in, 40
  // copied.
  if (!name.empty()) std::memcpy(spec.Name, name.data(), std::min<std::size_t>(name.size(), 40));
  if (!second.empty()) std::memcpy(spec.Specification, second.data(), std::min<std::size_t>(second.size(), 255));
  spec.DataType = type;
  spec.Size = size;
  return spec;
}

inline ::TBmxTableInfo TableInfo(std::string_view name, int16_t level = 5,
                                 ::TBmxEncryptionMethod method = ::temNone) {
  ::TBmxTableInfo info;
  std::memset(&info, 0, sizeof info);
  if (!name.empty()) std::memcpy(info.TableName, name.data(), std::min<std::size_t>(name.size(), 255));
  info.TableLevel = level;
  info.EncryptionMethod = method;
  return info;
}

inline ::TBmxKeySpec Key(std::string_view name, std::string_view definition, bool primary) {
  ::TBmxKeySpec key;
  std::memset(&key, 0, sizeof key);
  key.Primary = primary ? 1 : 0;
  if (!name.empty()) std::memcpy(key.Name, name.data(), std::min<std::size_t>(name.size(), 40));
  if (!definition.empty()) std::memcpy(key.Definition, definition.data(), std::min<std::size_t>(definition.size(), 255));
  return key;
}

inline ::TBmxCheckSpec Check(std::string_view name, std::u16string_view condition) {
  ::TBmxCheckSpec check;
  std::memset(&check, 0, sizeof check);
  if (!name.empty()) std::memcpy(check.Name, name.data(), std::min<std::size_t>(name.size(), 40));
  // Copied one UTF-16 unit at a time, stopping at 255, so a 300-unit condition loses its last 45.
  for (std::size_t i = 0; i < condition.size() && i < 255; ++i) check.Condition[i] = condition[i];
  return check;
}

inline ::TBmxIntegrityRuleSpec Rule(std::string_view name, std::string_view children, std::string_view parent,
                                    std::string_view parents, int16_t update = ::traNone,
                                    int16_t remove = ::traNone) {
  ::TBmxIntegrityRuleSpec rule;
  std::memset(&rule, 0, sizeof rule);
  if (!name.empty()) std::memcpy(rule.Name, name.data(), std::min<std::size_t>(name.size(), 40));
  if (!children.empty()) std::memcpy(rule.ChildColumns, children.data(), std::min<std::size_t>(children.size(), 255));
  if (!parent.empty()) std::memcpy(rule.ParentTable, parent.data(), std::min<std::size_t>(parent.size(), 44));
  if (!parents.empty()) std::memcpy(rule.ParentColumns, parents.data(), std::min<std::size_t>(parents.size(), 255));
  rule.UpdateAction = update;
  rule.DeleteAction = remove;
  return rule;
}

inline std::string LastError(int16_t session) {
  int16_t code = 0;
  char text[512] = {};
  // The length passed is 511, which keeps the last byte of the zeroed buffer out of the offered
  // range as a terminator.
  BmxSessGetLastError(session, &code, text, sizeof text - 1);
  return std::to_string(code) + " " + text;
}

// Sessions made through the interface, deleted when the test ends.
class TEngineTest : public ::testing::Test {
protected:
  ~TEngineTest() override {
    // Newest session first. This body runs before the members are destroyed, so the sessions are
    // deleted while Dir still exists.
    for (auto it = Sessions.rbegin(); it != Sessions.rend(); ++it) BmxSessDelete(*it);
  }
  int16_t NewSession() {
    const int16_t handle = BmxCreateSession("");
    EXPECT_GT(handle, 0);
    // Only positive handles are kept for deletion; a failed creation is still returned, since
    // EXPECT_GT does not end the test.
    if (handle > 0) Sessions.push_back(handle);
    return handle;
  }
  // A new session on a new database of that type at Dir/name, open.
  int16_t OpenNewDatabase(const std::string& name, ::TBmxDatabaseType type = ::dbtDbDirectory,
                          const char16_t* key = u"", ::TBmxEncryptionMethod method = ::temNone) {
    const int16_t session = NewSession();
    std::string path = Dir / name;
    EXPECT_EQ(BmxSessCreateDatabase(session, type, path.c_str(), ::tmlUnmanaged, method, key), 0) << LastError(session);
    // Creation got the path without a suffix, but opening needs the file's full name: a
    // single-file path with no dot, ending in "sample", is opened as "sample.bmxd".
    if (type == ::dbtSingleFile && path.find('.') == std::string::npos) path += ".bmxd";
    EXPECT_EQ(BmxSessOpenDb(session, path.c_str(), nullptr, key, 0, 0), 0) << LastError(session);
    return session;
  }
  int16_t CreateTable(int16_t session, std::string_view name, const std::vector<::TBmxFieldSpec>& fields,
                      const std::vector<::TBmxKeySpec>& keys = {}, const std::vector<::TBmxCheckSpec>& checks = {},
                      const std::vector<::TBmxIntegrityRuleSpec>& rules = {}, int16_t level = 5) {
    const ::TBmxTableInfo info = TableInfo(name, level);
    // The counts come from the vectors, narrowed to 16 bits, so each list must stay within 32767
    // entries.
    return BmxSessCreateTable(session, &info, u"", int16_t(fields.size()), fields.data(), int16_t(keys.size()),
                              keys.data(), int16_t(checks.size()), checks.data(), int16_t(rules.size()), rules.data());
  }
  int16_t Open(int16_t session, std::u16string_view name, std::u16string_view password = u"") {
    // The views may lack a terminator, so each is copied to a string; these temporaries live until
    // the call returns.
    return BmxSessOpenTable(session, std::u16string(name).c_str(), std::u16string(password).c_str(), 0xF8FF, 0, 0);
  }

  platform::testing::ScratchDir Dir;
  std::vector<int16_t> Sessions;
};

}  // namespace brenmox::testing
