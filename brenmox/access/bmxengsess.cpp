// The session family of the engine interface: sessions, their databases,
// their tables and link model, settings, log and last error.

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/bmxjobintf.h"
#include "brenmox/access/bmxremsess.h"
#include "brenmox/access/bmxengdispatch.h"
#include "brenmox/access/bmxengspecs.h"
#include "brenmox/expr/bmxlanguage.h"
#include "brenmox/foundation/bmxcommon.h"
#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/foundation/bmxsession.h"
#include "brenmox/foundation/bmxstring.h"
#include "brenmox/sql/bmxsqlcalculation.h"
#include "brenmox/tables/bmxcursor.h"
#include "brenmox/tables/bmxlocsess.h"
#include "brenmox/tables/bmxrelation.h"
#include "platform/paths.h"
#include "platform/text.h"

// The exported functions are defined inside the namespace (C linkage makes
// them the global ones); the records and enumerations of the C interface are
// named from the global scope, where they differ from the engine's.
namespace brenmox::bmxeng {

namespace {

namespace rc = brenmox::bmxresult;

std::u16string Wide(std::string_view text) { return platform::AnsiToWide(text); }
std::string Narrow(std::u16string_view text) { return platform::WideToAnsi(text); }

// The generator is shared by all sessions of the process and changes with each draw, hence the
// lock. It is seeded once, at the first call.
int32_t DrawConnectionId() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  // 0 would keep every table from logging in to its lock file.
  std::uniform_int_distribution<int32_t> distribution(1, 2147483646);
  return distribution(generator);
}

// The result of opening a table as a relation of the session.
int16_t TableOpenResult(TBmxLocalSession& session, int16_t slot) {
  // A positive slot becomes a relation handle. A failed AddTable answers with a negated error
  // number, of which two have results of their own; 0 and all others become CannotOpenTable.
  if (slot > 0) return TRelationList::CalcRltnHdl(session.GetHandle(), slot);
  if (slot == -err::TooManyOpenTables) return rc::OutOfMemory;
  if (slot == -err::WrongKey) return rc::WrongPassword;
  return rc::CannotOpenTable;
}

// Makes the private directory with mode 0700. An existing directory is
// taken as it is; a link or a file standing at its name is refused, so that
// the session's log and temporary tables are never written through it.
bool MakePrivateDir(const std::string& directory) {
  // The trailing delimiter has to go: with it, lstat below would follow a link and describe its
  // target. An empty path is refused.
  std::string path = platform::MapAndResolvePath(platform::ExcludeTrailingPathDelimiter(directory));
  if (path.empty()) return false;
  // Making the directory is tried first and its state is looked at only afterwards, so nothing can
  // slip in between a test and the creation.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return true;  // as before: a directory that cannot be made is not an error here
  struct stat st {};
  // lstat describes the link itself, so a link to a directory fails S_ISDIR; stat would let it
  // pass.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

// Answers the new session's handle, or an error. Whether the location names a server decides
// between a remote and a local session; otherwise both go through the same steps.
int16_t BmxCreateSession(const char* location) {
  return Guarded<int16_t>(0, [&]() -> int16_t {
    // The engine's languages are there before its first session.
    bmxcoresolver::RegisterBmxLanguage();
    bmxsql::RegisterBmxSql();
    RegisterConversionWords();
    std::unique_ptr<TBmxSession> session;
    if (IsServerLocation(TextIn(location)))
      session = std::make_unique<TBmxRemoteSession>(TextIn(location));
    else
      session = std::make_unique<TBmxLocalSession>();
    // The plain pointer is taken before the session list is given the unique_ptr, because
    // Initialize is still to be called through it.
    TBmxSession* raw = session.get();
    // The session is added before it is initialized, since Initialize is passed the handle that
    // the list assigns.
    const int32_t handle = SessionList().AddSession(session);
    if (handle < 1) return rc::CannotCreateSession;
    const int16_t r = raw->Initialize(int16_t(handle));
    // A session that did not start is never left behind a handle.
    if (r < 0) {
      SessionList().DeleteSession(handle);
      return r;
    }
    return int16_t(handle);
  });
}

int16_t BmxSessOpenDb(int16_t session, const char* location, const TBmxWideChar* remoteText,
                      const TBmxWideChar* databaseKey, int32_t cacheSizeKb, uint16_t flags) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    // No location is no database (not the current directory).
    if (TextIn(location).empty()) return rc::DatabaseNotFound;
    // Location, key, flags and cache size are all set before OpenDb is called.
    s.SetLocation(TextIn(location));
    s.SetDatabaseKey(TextInW(databaseKey));
    // Only the four lowest bits are passed on: 0x13 becomes 3.
    s.SetOpenFlags(flags & 15);
    // A size of 0 or less leaves the cache size as it is.
    if (cacheSizeKb > 0) s.SetCacheSize(uint32_t(cacheSizeKb));
    const int16_t r = s.OpenDb();
    if (r == 0) return 0;
    // A wrong key gets the same answer as a missing database; the two are not told apart by the
    // result.
    if (r == -err::FileNotFound || r == -err::WrongKey) return rc::DatabaseNotFound;
    return rc::CannotCreateSession;
  }, Remote(1001, session, location, remoteText, databaseKey, cacheSizeKb, flags));
}

int16_t BmxSessCloseDb(int16_t session) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    // Statements and tables of the session go before the database they work on is closed.
    // BmxSessDelete keeps the same order.
    DeleteSessionStatements(session);
    DeleteSessionTables(session);
    s.CloseDb();
    return 0;
  }, Remote(1002, session));
}

// A remote session is ended on the server and then dropped here; a local one has the things that
// depend on it removed first and is deleted last.
int16_t BmxSessDelete(int16_t session) {
  const int16_t kind = ClassifySessionHdl(session);
  if (kind == HdlInvalid) return rc::InvalidSessionHandle;
  if (kind == HdlRemote) {
    // The server's session ends with 1003; ours goes whatever it answers.
    int16_t ended = 0;
    // If no remote session is found behind the handle, `ended` stays 0 and only the local entry is
    // removed.
    if (TBmxRemoteSession* remote = RemoteSession(session)) {
      auto end = Remote(1003, session);
      ended = int16_t(end(*remote));
    }
    // Runs even after a failed request, so the handle is given up in either case; the server's
    // error is still returned afterwards.
    Guarded<int16_t>(0, [&] {
      SessionList().DeleteSession(session);
      return int16_t(0);
    });
    return ended < 0 ? ended : int16_t(0);
  }
  return Guarded<int16_t>(session, [&]() -> int16_t {
    // The language's compiler refers to the session: it goes first.
    BmxJobInterface().SessionEnds(session);
    // Statements go with their session, as on closing its database: none
    // may be left behind on a handle that names nothing.
    DeleteSessionStatements(session);
    DeleteSessionTables(session);
    SessionList().DeleteSession(session);
    return 0;
  });
}

int16_t BmxSessCreateDatabase(int16_t session, ::TBmxDatabaseType type, const char* location,
                              ::TBmxManagementLevel level, ::TBmxEncryptionMethod method,
                              const TBmxWideChar* databaseKey) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    // The enumerations come from a C caller and may hold any number, so values above the last
    // known one are refused before they are cast and passed on.
    if (type > ::dbtSingleFile || level > ::tmlManaged || method > ::temRijndael) return rc::CannotCreateFile;
    return s.CreateDatabase(int16_t(type), Wide(TextIn(location)), int16_t(level),
                            brenmox::TBmxEncryptionMethod(method), TextInW(databaseKey));
  }, Remote(1000, session, type, location, level, method, databaseKey));
}

int16_t BmxSessDeleteDatabase(int16_t session, const TBmxWideChar* location, const TBmxWideChar* databaseKey) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    // Here any result other than 0 is a failure, not just a negative one.
    return s.DeleteDatabase(TextInW(location), TextInW(databaseKey)) != 0 ? rc::CannotDeleteTable : int16_t(0);
  }, Remote(1025, session, location, databaseKey));
}

int16_t BmxSessCompressDatabase(int16_t session) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) { return s.CompressDatabase(); },
      Remote(1024, session));
}

int16_t BmxSessGetDbInfo(int16_t session, ::TBmxDatabaseInfo* info) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    if (!info) return rc::OutOfMemory;
    info->ManagementLevel = s.GetHasSystemTables() ? ::tmlManaged : ::tmlUnmanaged;
    // The session need not be open for this call, so the method is read from the database only
    // when one is open; otherwise temNone is reported.
    info->EncryptionMethod = s.GetIsOpen() ? int16_t(s.GetDatabaseEncryptionMethod()) : int16_t(::temNone);
    return 0;
  }, Remote(1026, session, info));
}

int16_t BmxSessIsSingleFile(int16_t session) {
  return OnSession(
      session, TSessionNeeds::Open, [&](TBmxLocalSession& s) { return int16_t(s.GetIsSingleFile() ? 1 : 0); },
      Remote(1004, session));
}

int16_t BmxSessGetIsolationLevel(int16_t session) {
  // A remote session keeps no isolation level of its own here: none.
  return OnSession(
      session, TSessionNeeds::Open, [&](TBmxLocalSession& s) { return int16_t(s.GetServices()->GetIsolationLevel()); },
      int16_t(::tilNone));
}

int16_t BmxSessBeginTransaction(int16_t session) {
  // Begin, end and cancel all fold a negative result into TransactionFailed.
  return OnSession(session, TSessionNeeds::Open,
                   [&](TBmxLocalSession& s) { return s.BeginTransaction() < 0 ? rc::TransactionFailed : int16_t(0); },
                       Remote(1015, session));
}

int16_t BmxSessEndTransaction(int16_t session) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) {
    // The argument is what separates the two ways to finish: true here, false in
    // BmxSessCancelTransaction.
    return s.EndTransaction(true) < 0 ? rc::TransactionFailed : int16_t(0);
  }, Remote(1017, session));
}

int16_t BmxSessCancelTransaction(int16_t session) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) {
    return s.EndTransaction(false) < 0 ? rc::TransactionFailed : int16_t(0);
  }, Remote(1016, session));
}

int16_t BmxSessRegisterModifications(int16_t session) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    int16_t changed = 0;
    // Every slot is visited even after a change has been found, because CheckUpdate has to be
    // called for each open relation; leaving the loop early would skip the later ones.
    for (int16_t slot = 1; slot <= 254; ++slot)
      if (TBmxRelation* relation = s.GetRelation(slot))
        if (relation->CheckUpdate() > 0) changed = 1;
    return changed;
  }, int16_t(0));  // a remote session has nothing of its own to register
}

int16_t BmxSessCloseUnneededTables(int16_t session) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    s.CloseUnneededTables(false, false);
    return 0;
  }, Remote(1020, session));
}

// Asks only that the session exists, so that a session without an open database gets
// CannotOpenTable from the test below.
int16_t BmxSessAddTable(int16_t session, const char* tableName) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) {
    // Without a database there is nothing to open a table in.
    if (!s.GetIsOpen()) return rc::CannotOpenTable;
    return TableOpenResult(s, s.AddTable(Wide(TextIn(tableName)), u"", 0xFAFF, false));
  }, Remote(1018, session, tableName));
}

// An openMode of 0x002 with `exclusive` set becomes 0x102, and an openMode of 0x102 stays so with
// `exclusive` at 0.
int16_t BmxSessOpenTable(int16_t session, const TBmxWideChar* tableName, const TBmxWideChar* password,
                         uint16_t openMode, uint8_t remoteFlag, uint8_t exclusive) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) {
    // The flag asks for exclusive use on top of the open mode; it does not
    // take away the exclusive bit the mode itself carries.
    const uint16_t mode = exclusive ? uint16_t(openMode | 0x100) : openMode;
    return TableOpenResult(s, s.AddTable(TextInW(tableName), TextInW(password), mode, false));
  }, Remote(1011, session, tableName, password, openMode, remoteFlag, exclusive));
}

int16_t BmxSessRemoveTable(int16_t session, const char* tableName) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    const int16_t slot = s.FindRltnIdx(TextIn(tableName));
    // A table that the session does not have open counts as already removed and answers 0.
    return slot > 0 ? s.RemoveTable(slot) : int16_t(0);
  }, Remote(1028, session, tableName));
}

int16_t BmxSessExistsTable(int16_t session, const char* tableName) {
  return OnSession(session, TSessionNeeds::Open,
                   [&](TBmxLocalSession& s) { return int16_t(s.ExistsTable(TextIn(tableName)) ? 1 : 0); },
                       Remote(1022, session, tableName));
}

int16_t BmxSessRenameTable(int16_t session, const TBmxWideChar* oldName, const TBmxWideChar* newName,
                           const TBmxWideChar* password) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    const int16_t r = s.RenameTable(TextInW(oldName), TextInW(newName), TextInW(password));
    // Negative results are folded into EngineError; others are passed back unchanged.
    return r < 0 ? rc::EngineError : r;
  }, Remote(1012, session, oldName, newName, password));
}

int16_t BmxSessDeleteTable(int16_t session, const TBmxWideChar* tableName, const TBmxWideChar* password) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    const int16_t r = s.DeleteTable(Narrow(TextInW(tableName)), TextInW(password), rfmAll, {});
    if (r == 0) return 0;
    // Only a wrong key is told apart; every other failure becomes CannotDeleteTable.
    return r == -err::WrongKey ? rc::WrongPassword : rc::CannotDeleteTable;
  }, Remote(1021, session, tableName, password));
}

// Returns the length of the whole list, not of what was copied. A caller can therefore pass
// maxLength 0 to learn the size first: the names A and BC give "A;BC" and the result 4.
int32_t BmxSessGetTableNames(int16_t session, char* buffer, int32_t maxLength) {
  return OnSession<int32_t>(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int32_t {
    std::vector<std::string> names;
    s.GetTableNames(names);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) joined += ';';
      joined += names[i];
    }
    if (maxLength > 0) CopyOut(buffer, joined, maxLength);
    // The length is capped before the narrowing, so it cannot turn negative.
    return int32_t(std::min<std::size_t>(joined.size(), INT32_MAX));
  }, Remote(1006, session, buffer, maxLength));
}

// Reads the definition, opens the parent tables its rules need, creates the table, and finally
// opens and closes it once.
int16_t BmxSessCreateTable(int16_t session, const ::TBmxTableInfo* tableInfo, const TBmxWideChar* password,
                           int16_t fieldCount, const ::TBmxFieldSpec* fields, int16_t keyCount, const ::TBmxKeySpec* keys,
                           int16_t checkCount, const ::TBmxCheckSpec* checks, int16_t ruleCount,
                           const ::TBmxIntegrityRuleSpec* rules) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    if (!s.GetIsOpen()) return rc::CannotCreateTable;
    TTableDefinition definition;
    // There is no existing table whose level could be handed over, so -1 is passed where
    // BmxRltnRestructure passes the file version.
    if (!ReadTableDefinition(s, tableInfo, fieldCount, fields, keyCount, keys, checkCount, checks, ruleCount, rules,
                             -1, definition))
      return rc::CannotCreateTable;
    const std::u16string name = Wide(definition.Name);
    const std::u16string key = TextInW(password);
    // A foreign key is checked against its parent table, which must be open
    // in the session: those not open yet are opened for the creation.
    TParentTables parents(s);
    parents.Open(definition.Rules);
    const int16_t r = s.CreateTable(name, definition.LangDriver, definition.Method, key, definition.Level,
                                    definition.Capacity, definition.Fields, &definition.Keys, &definition.Checks,
                                    &definition.Rules, rfmList, nullptr);
    if (r < 0) return rc::CannotCreateTable;
    // A table with an encryption method of its own is opened with the password given for it; one
    // with temDefault is opened with the database's key.
    const std::u16string openKey = definition.Method != brenmox::temDefault ? key : s.GetDatabaseKey();
    const int16_t slot = s.AddTable(name, openKey, 0xFBFF, false);
    // A slot of 0 or less is not reported: the table has been created by then, and the call still
    // answers 0.
    if (slot > 0) s.CloseRelation(slot, true, true);
    return 0;
  }, Remote(1031, session, tableInfo, password, fieldCount, fields, keyCount, keys, checkCount, checks, ruleCount,
            rules));
}

// The answer is a table handle on the report, not a relation handle and not a verdict; the caller
// reads the findings from that table.
int16_t BmxSessCheckTable(int16_t session, int16_t relation) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    // The relation must be local and belong to this very session, because only its slot number is
    // passed to CheckTable.
    if (ClassifyRelationHdl(relation) != HdlLocal || TRelationList::GetSessionHandle(relation) != session)
      return rc::InvalidRelationHandle;
    // A positive result is the slot of the relation holding the report, which the cursor below is
    // opened on.
    const int16_t report = s.CheckTable(TRelationList::GetRltnIdx(relation));
    if (report <= 0) return rc::EngineError;
    auto cursor = std::make_unique<TBmxCursor>(&s, uint16_t(report), "CheckDatabase_Result");
    cursor->Open();
    // Ownership of the cursor passes to the handle table here, so `cursor` must not be used after
    // this line.
    const int16_t handle = RegisterTableHandle(std::move(cursor));
    return handle > 0 ? handle : rc::OutOfMemory;
  }, Remote(1023, session, relation));
}

int16_t BmxSessGetNumRelations(int16_t session) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) { return s.GetRelationCount(); },
      Remote(1005, session));
}

int16_t BmxSessFindRltnHdl(int16_t session, const TBmxWideChar* tableName) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    const int16_t slot = s.FindRltnIdx(Narrow(TextInW(tableName)));
    // Where nothing was found, the lookup's result of 0 or less is passed back unchanged.
    return slot > 0 ? TRelationList::CalcRltnHdl(session, slot) : slot;
  }, Remote(1040, session, tableName));
}

// The handle is calculated from the two numbers alone; whether a relation stands in that slot is
// not looked at. Slots outside 1 to 254 give 0.
int16_t BmxSessGetRltnHdl(int16_t session, int16_t slot) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession&) -> int16_t {
    return slot >= 1 && slot <= 254 ? TRelationList::CalcRltnHdl(session, slot) : int16_t(0);
  }, Remote(1007, session, slot));
}

int16_t BmxSessSetPrimaryRltn(int16_t session, int16_t relation) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    // The link model knows relations by slot number, and the same number in another session means
    // another table, so a handle of a different session is refused.
    if (ClassifyRelationHdl(relation) != HdlLocal || TRelationList::GetSessionHandle(relation) != session)
      return rc::CannotOpenTable;
    s.GetAdlModel()->SetPrimaryRltnIdx(uint16_t(TRelationList::GetRltnIdx(relation)));
    return 0;
  }, Remote(1008, session, relation));
}

int16_t BmxSessCheckStaticLink(int16_t session, const char* equateJoin) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) {
    return s.GetAdlModel()->SetStaticLink(Wide(TextIn(equateJoin)), true);
  }, Remote(1019, session, equateJoin));
}

int16_t BmxSessSetStaticLinks(int16_t session, const TBmxWideChar* equateJoins) {
  // No remote form: a remote session keeps its links as they are.
  return OnSession(
      session, TSessionNeeds::Open,
      [&](TBmxLocalSession& s) -> int16_t {
        TBmxAdlModel& model = *s.GetAdlModel();
        // The new text replaces the old links instead of adding to them, so an empty text leaves
        // none. If a link is refused further on, the old ones are already gone and those set
        // before it remain.
        model.ClearStaticLinks();
        const std::u16string text = TextInW(equateJoins);
        std::size_t start = 0;
        // Cuts the text at each CR. For "a=b" CR LF "c=d" the first part ends at 3; the next
        // starts at 4, loses its LF and runs to the end at 8; `start` is then 9 and the loop ends.
        // Empty parts, such as the one after a final CR, are passed over.
        while (start <= text.size()) {
          std::size_t end = text.find(u'\r', start);
          if (end == std::u16string::npos) end = text.size();
          std::u16string_view part(text.data() + start, end - start);
          // A line end of CR LF leaves its LF at the next part's start.
          if (!part.empty() && part.front() == u'\n') part.remove_prefix(1);
          if (!part.empty() && model.SetStaticLink(part, false) < 0) return rc::InvalidEquateJoin;
          start = end + 1;
        }
        return 0;
      },
      int16_t(0));
}

int32_t BmxSessGetStaticLinks(int16_t session, TBmxWideChar* buffer, int32_t maxLength) {
  return OnSession<int32_t>(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int32_t {
    TBmxAdlModel& model = *s.GetAdlModel();
    std::u16string joined;
    // Links are numbered from 1 without a known count; the first empty text marks the end.
    for (int32_t n = 1;; ++n) {
      const std::string link = model.GetStaticLinkStr(n);
      if (link.empty()) break;
      // CR is the separator that BmxSessSetStaticLinks splits at, so the text read here can be
      // handed back to it.
      if (n > 1) joined += u'\r';
      // Each link is cut to 255 characters before it is widened.
      joined += Wide(std::string_view(link).substr(0, 255));
    }
    CopyOutW(buffer, joined, maxLength);
    // As with the table names, this is the length of the whole text, which may be more than was
    // copied.
    return int32_t(std::min<std::size_t>(joined.size(), INT32_MAX));
  }, Remote(1027, session, buffer, maxLength));
}

int16_t BmxSessSetNetParams(int16_t session, const ::TBmxNetParams* params) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    if (!params) return rc::OutOfMemory;
    TBmxServices& services = *s.GetServices();
    // An id of 0 or less keeps the connection id already in use, whereas the texts below are
    // overwritten even when they are empty.
    if (params->ConnectionId > 0) services.ConnectionId = uint32_t(params->ConnectionId);
    services.ConnectionName = FieldText(params->ConnectionName);
    services.NetworkText1 = FieldText(params->NetMode);
    services.NetworkText2 = FieldText(params->NetInfo);
    const std::string directory = FieldText(params->PrivateDir);
    // An empty directory is not created but is still passed to SetPrivateDir. When the directory
    // is refused, the private directory stays as it was, though the id and the texts above have
    // already been taken over.
    if (!directory.empty() && !MakePrivateDir(directory)) {
      services.SetLastError(err::WriteError, directory);
      return rc::CannotCreateFile;
    }
    services.SetPrivateDir(directory);
    return 0;
  }, Remote(1039, session, params));
}

// Fills only the caller's record and changes nothing in the session; the values take effect when
// they are given to BmxSessSetNetParams. Each local call draws a new connection id.
int16_t BmxSessGetDefaultNetParams(int16_t session, ::TBmxNetParams* params) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession&) -> int16_t {
    if (!params) return rc::OutOfMemory;
    std::memset(params, 0, sizeof *params);
    SetFieldText(params->NetMode, "AUTO");
    SetFieldText(params->ConnectionName, "Undefined");
    params->ConnectionId = DrawConnectionId();
    return 0;
  }, Remote(1055, session, params));
}

int16_t BmxSessSetPasswordCallback(int16_t session, ::TBmxPasswordCallback callback) {
  // The cast below treats the caller's callback as one taking the engine's wide characters, which
  // can only work if both character types have the same size.
  static_assert(sizeof(TBmxWideChar) == sizeof(char16_t));
  return OnSession(
      session, TSessionNeeds::Exists,
      [&](TBmxLocalSession& s) -> int16_t {
        s.GetServices()->PasswordCallback = reinterpret_cast<TBmxServices::TPasswordProc>(callback);
        return 0;
      },
      int16_t(0));
}

int16_t BmxSessSetSettings(int16_t session, uint8_t caseSensitive, uint8_t caretSwitch, int32_t setting) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    TBmxServices& services = *s.GetServices();
    // Only the case bit is set or cleared; the other comparison options keep their values.
    services.CmpOptions = caseSensitive ? TStrCmpOptions(services.CmpOptions | scoCaseSensitive)
                                        : TStrCmpOptions(services.CmpOptions & ~scoCaseSensitive);
    // Any value other than 0 counts as true.
    services.CaretSwap = caretSwitch != 0;
    // How long a record lock is waited for, in milliseconds.
    services.RecordLockWait = std::max(setting, 0);
    return 0;
  }, Remote(1041, session, caseSensitive, caretSwitch, setting));
}

// An index page size has to be a power of two from 512 to 65536. 4096 & 4095 is 0, so 4096 is
// taken; 3000 & 2999 is 2992, so 3000 is not. A size that is not taken does not change the result,
// which is 0 either way.
int16_t BmxSessSetSystemSettings(int16_t session, int32_t indexPageSize, int32_t blobBlockSize) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    TBmxServices& services = *s.GetServices();
    // Sizes a new file could not be made with are left as they were.
    if (indexPageSize >= 512 && indexPageSize <= 65536 && (indexPageSize & (indexPageSize - 1)) == 0)
      services.IndexPageSize = uint32_t(indexPageSize);
    // A block size need only lie in the range: 100 is accepted although it is no power of two.
    if (blobBlockSize >= 64 && blobBlockSize <= 65536) services.BlobBlockSize = uint32_t(blobBlockSize);
    return 0;
  }, Remote(1013, session, indexPageSize, blobBlockSize));
}

int16_t BmxSessSetLogLevel(int16_t session, int16_t level) {
  return OnSession(
      session, TSessionNeeds::Exists,
      [&](TBmxLocalSession& s) -> int16_t {
        // Levels outside the range are moved to its nearest end: 9 becomes 4 and -1 becomes 0.
        s.GetServices()->SetLogLevel(std::clamp<int16_t>(level, 0, 4));
        return 0;
      },
      int16_t(0));
}

// Only a local session writes the message; for a remote one the call answers 0 and sends nothing.
int16_t BmxSessLog(int16_t session, int16_t level, const char* text, const char* detail) {
  return OnSession(
      session, TSessionNeeds::Exists,
      [&](TBmxLocalSession& s) -> int16_t {
        s.GetServices()->LogMessage(level, Wide(TextIn(text)), Wide(TextIn(detail)));
        return 0;
      },
      int16_t(0));
}

int16_t BmxSessGetLastError(int16_t session, int16_t* code, char* buffer, int16_t maxLength) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    TBmxServices& services = *s.GetServices();
    // The number is given out negated, the same form in which session methods such as OpenDb
    // return their errors. A null `code` skips it, and the message is still copied.
    if (code) *code = int16_t(-services.GetLastErrorNumber());
    CopyOut(buffer, services.GetLastErrorMsg(), maxLength);
    return 0;
  }, Remote(1009, session, code, buffer, maxLength));
}

// Delivers two things at once: the text belonging to the error goes to the buffer, and the
// position is the return value.
int16_t BmxSessGetLastErrorPos(int16_t session, TBmxWideChar* buffer, int16_t maxLength) {
  return OnSession(session, TSessionNeeds::Exists, [&](TBmxLocalSession& s) -> int16_t {
    TBmxServices& services = *s.GetServices();
    CopyOutW(buffer, Wide(services.GetLastErrorText()), maxLength);
    return int16_t(services.GetLastErrorPosition());
  }, Remote(1010, session, buffer, maxLength));
}

int16_t BmxEnableBreak(int16_t session, uint8_t enable) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession& s) -> int16_t {
    // Any value other than 0 turns the setting on; it is kept on the session itself, not in its
    // services.
    s.BreakEnabled = enable != 0;
    return 0;
  }, Remote(1054, session, enable));
}

int16_t BmxSetProjectDir(int16_t session, const char* directory) {
  return OnSession(session, TSessionNeeds::Open, [&](TBmxLocalSession&) -> int16_t { return 0; },
      Remote(1056, session, directory));
}

}  // extern "C"

}  // namespace brenmox::bmxeng
