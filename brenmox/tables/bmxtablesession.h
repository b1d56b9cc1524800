#pragma once
// What an engine table asks of the local session that opened it: opening
// other tables (parent tables of integrity rules, dictionary tables of
// full-text indexes), read access on the relations a calculated column
// reads, and the accessor a full-text index reads its dictionary through.
// The local session implements it and hands itself to every engine table
// it makes (bmxtable::TBmxTable::SetSession).
//
// The integrity-rule hooks themselves are the relation's
// OnCheckReferentialIntegrity, OnExecuteUpdateIntegrityRules and
// OnExecuteDeleteIntegrityRules, which the session fills.
//
// Every call is made on the session's thread, under the session's lock.

#include <cstdint>
#include <string_view>

#include "brenmox/foundation/bmxcommon.h"

namespace brenmox {

class IBmxFulltextIndex;

// Something made on a session that holds its tables (a prepared statement):
// told before the session's tables and files go, so that it lets go of them
// first and, once told, never reaches the session again.
class IBmxSessionUser {
public:
  virtual void SessionEnds() = 0;

protected:
  ~IBmxSessionUser() = default;
};

class IBmxTableSession {
public:
  virtual ~IBmxTableSession() = default;

  // Opens the table of that name (a name or a path of a data file) in a
  // slot of the session with the rights given: the slot (1 to 254) or a
  // negated engine error with the session's last error set. `quiet`
  // tolerates missing memo and blob files and parent tables.
  virtual int16_t OpenTable(std::u16string_view name, std::u16string_view password, uint16_t rights,
                            bool quiet) = 0;
  // As OpenTable, retried read-only when the table cannot be opened for
  // writing.
  virtual int16_t TryOpenTable(std::u16string_view name, uint16_t rights) = 0;
  // Read locks on every relation of the set, in slot order; at the first
  // failure the locks taken are given back and the failure answered.
  virtual int16_t WaitReadFiles(const TBmxRltnIdxSet& slots) = 0;
  virtual int16_t EndReadFiles(const TBmxRltnIdxSet& slots) = 0;
  // Makes an accessor named `accessorName` on the relation in `slot` and
  // gives it to the index (IBmxFulltextIndex::SetDictionaryAccessor): 0 or
  // a negated engine error. An exception of the index passes on.
  virtual int16_t AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot,
                                           std::string_view accessorName) = 0;
};

}  // namespace brenmox
