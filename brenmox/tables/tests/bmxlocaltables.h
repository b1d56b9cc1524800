#pragma once
// Test support for what works on engine tables inside a local session (full
// text, cursors): a registered local session over an in-memory file system
// whose slots hold real engine tables, the session interface those tables
// ask for (opening dictionary tables, dictionary accessors), and, on
// request, the expression language's own coder and solver working on the
// session's accessors.
//
// The solver installed by UseLanguage stands in for what the language does
// not evaluate yet: conditions (X_Passt, TestSelektion), assignment lists
// (SetRec, EasyReplace in check mode). It reads the coder's real compiled
// code: comparisons, FROM ... UPTO, NOT, AND, OR and brackets, with the
// operands evaluated by the real solver. The SQL parser and the query plan
// of the session services are stand-ins too (TestSqlParser: `column op
// literal {AND ...}`; the plan: a join of two relations over the link
// model's static links). Tests that run on them say so in their names'
// comments and run again when the SQL layer lands.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/foundation/bmxpageman.h"
#include "brenmox/foundation/mrvmemoryfilesystem.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxtable.h"
#include "brenmox/tables/bmxtablesession.h"
#include "platform/lasterror.h"
#include "brenmox/tables/tests/bmxtabletestutil.h"

namespace brenmox::testing {

class TLocalTables : public IBmxTableSession {
public:
  // On its own in-memory file system in a new directory, or on `fs` (not
  // owned) in `directory` (a new one when empty). A new directory goes with
  // the files left in it when the object goes.
  explicit TLocalTables(TMrvMemoryFileSystem* fs = nullptr, std::string directory = {});
  ~TLocalTables() override;
  TLocalTables(const TLocalTables&) = delete;
  TLocalTables& operator=(const TLocalTables&) = delete;

  // The expression language's coder and the condition solver (above) for
  // this session.
  void UseLanguage();
  // After UseLanguage: query plans of every session become a join of two
  // relations along the link model's link of the child to its parent,
  // comparing the linked columns' texts (process-wide).
  static void UseTwoRelationPlans();
  // After UseLanguage: SQL search conditions of the form `column op
  // literal {AND column op literal}` (op one of = <> < <= > >=, literals
  // numbers or texts in single quotes), turned into the engine's
  // expression text (process-wide).
  static void UseTestSqlParser();

  std::string FileNameOf(const std::string& table) const { return Directory + table + ".dat"; }
  // Creates a table's files (`extension` ".rel" for a relation table): 0
  // or the negated error.
  int16_t Create(const std::string& table, int16_t level, const std::vector<TTableColumn>& columns,
                 const std::vector<TBmxCandidateKeyDef*>& keys = {}, const std::string& extension = ".dat");
  // Opens the table in a slot of the session (links resolved): the table,
  // or nullptr with Result set.
  bmxtable::TBmxTable* Open(const std::string& table, uint16_t rights = 15, const std::string& extension = ".dat");
  bmxtable::TBmxTable* Find(const std::string& table);
  // Appends a record whose columns get these texts (empty: left as is).
  int16_t AddRow(bmxtable::TBmxTable& table, const std::vector<std::u16string>& texts);
  int16_t SetRow(bmxtable::TBmxTable& table, int32_t recordNo, const std::vector<std::u16string>& texts);
  std::u16string Text(bmxtable::TBmxTable& table, int32_t recordNo, int32_t column);
  TBmxServices& Services() { return *Session->GetServices(); }

  // --- IBmxTableSession
  int16_t OpenTable(std::u16string_view name, std::u16string_view password, uint16_t rights, bool quiet) override;
  int16_t TryOpenTable(std::u16string_view name, uint16_t rights) override;
  int16_t WaitReadFiles(const TBmxRltnIdxSet& slots) override;
  int16_t EndReadFiles(const TBmxRltnIdxSet& slots) override;
  int16_t AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot, std::string_view accessorName) override;

  std::unique_ptr<TMrvMemoryFileSystem> OwnFs;
  TMrvMemoryFileSystem& Fs;
  TBmxPageManager Manager;
  std::string Directory;
  int16_t Handle = 0;
  TBmxLocalSession* Session = nullptr;
  int16_t Result = 0;
  // Set, tables created and opened afterwards are enciphered with it (the
  // classic cipher of levels 1 to 3: a password "marker;number").
  std::u16string Password;

private:
  bool Language = false;
  bool OwnDirectory = false;
};

// The in-memory file system of a process that dies at a write: that write
// gets half of its bytes out, and from then on nothing reaches the files.
class DyingFileSystem : public TMrvMemoryFileSystem {
public:
  int32_t WritesLeft = -1;  // -1: never dies
  bool Dead = false;

  int32_t FileWrite(int32_t handle, int64_t position, const void* buffer, int32_t count) override {
    if (Dead) return -1;
    if (WritesLeft == 0) {
      Dead = true;
      TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count / 2);
      return -1;
    }
    if (WritesLeft > 0) --WritesLeft;
    return TMrvMemoryFileSystem::FileWrite(handle, position, buffer, count);
  }
  void SetFileSize(int32_t handle, int64_t size) override {
    if (Step()) TMrvMemoryFileSystem::SetFileSize(handle, size);
  }
  // A dead disk refuses a new file with an error of its own: a vanished
  // name or a sharing clash would be a race the engine waits out.
  int32_t CreateFile(std::string_view name) override {
    if (!Dead) return TMrvMemoryFileSystem::CreateFile(name);
    SetLastError(platform::ERROR_GEN_FAILURE);
    return -1;
  }
  bool DeleteFile(std::string_view name) override { return Step() && TMrvMemoryFileSystem::DeleteFile(name); }
  bool RenameFile(std::string_view a, std::string_view b) override {
    return Step() && TMrvMemoryFileSystem::RenameFile(a, b);
  }

private:
  bool Step() {
    if (Dead) return false;
    if (WritesLeft == 0) {
      Dead = true;
      return false;
    }
    if (WritesLeft > 0) --WritesLeft;
    return true;
  }
};

}  // namespace brenmox::testing
