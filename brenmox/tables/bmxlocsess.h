#pragma once
// The local session over one Brenmox database, with what belongs to it:
//
// - TBmxLocalSession: the session object. It keeps its open relations in
//   the numbered slots of TBmxRelationSlots, one default accessor
//   ("Session_Default") per occupied slot in its evaluation context, its
//   link model, its cancel flag and the record transfer between relations.
// - TBmxDbContext: a set of accessors, one per slot, with one primary;
//   expressions are evaluated against such a set.
// - TBmxContextCalculation / TBmxContextCondition: calculations and
//   conditions evaluated against a context.
// - TBmxAdlModel: how the open relations hang together (static links, link
//   columns, relation columns), as a tree under a primary relation.
//
// Lock order: the session list's lock, then the session lock (taken by
// every slot change and by the unlock thread's pass), then a table's
// locking section.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenmox/foundation/bmxsession.h"
#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxcalculation.h"
#include "brenmox/tables/bmxrelation.h"
#include "brenmox/foundation/bmxtypes.h"
#include "brenmox/tables/bmxspecs.h"
#include "brenmox/tables/bmxtablesession.h"
#include "platform/threads.h"

namespace brenmox {

class TBmxLocalSession;
class TBmxVirtualRelation;
class TMrvFileSystem;
class TBmxLocalEvalSession;
namespace bmxtable {
class TBmxTable;
}

// --- Evaluation context ----------------------------------------------------------------------

class TBmxDbContext {
public:
  static constexpr int32_t OrderSize = 254;
  using TOrder = std::array<int16_t, OrderSize>;

  // An empty context; `flag` marks the session's own context.
  TBmxDbContext(TBmxLocalSession* session, bool flag);
  // A context holding `accessor` (taken over) as its primary.
  TBmxDbContext(TBmxLocalSession* session, TBmxAccessor* accessor);
  ~TBmxDbContext();
  TBmxDbContext(const TBmxDbContext&) = delete;
  TBmxDbContext& operator=(const TBmxDbContext&) = delete;

  TBmxLocalSession* GetSession() const { return Session; }
  // The flag given at creation: true for the session's own context.
  bool GetFlag() const { return Flag; }
  // Takes the accessor over (freed by Clear, DeleteAccessor and the
  // destructor unless ForgetAll let go of it) under its slot and appends
  // the slot to the order; the first accessor becomes the primary. A slot
  // is added at most once.
  void AddAccessor(TBmxAccessor* accessor);
  // Removes the slot's first place in the order and frees its accessor.
  void DeleteAccessor(uint16_t slot);
  void Clear();
  // Lets go of every accessor without freeing it; the primary stays.
  void ForgetAll();
  TBmxAccessor* GetAccessor(uint16_t slot) const;
  TBmxAccessor* GetAccessorAt(int32_t position) const;
  TBmxAccessor* GetPrimaryAccessor() const { return Primary ? GetAccessor(Primary) : nullptr; }
  int16_t GetPrimaryRltnHdl() const;
  uint16_t GetPrimaryRltnIdx() const { return Primary; }
  void SetPrimaryRltnIdx(uint16_t slot) { Primary = slot; }
  void GetRltnIdxSet(TBmxRltnIdxSet& set) const;
  // The first order position of the slot, else the count.
  int32_t RltnPosFromRltnIdx(uint16_t slot) const;
  int32_t GetCount() const { return Count; }
  const TOrder& GetOrder() const { return Order; }
  void SetOrder(const TOrder& order) {
    Order = order;
    Stamp = NewStamp();
  }
  // Clears, then a new accessor named `name` on the first record of every
  // slot that has a session default accessor.
  void Populate(uint16_t primary, std::string_view name);
  // Every accessor stands where the session's default accessor of its slot
  // stands.
  void Initialize();
  bool FindField(std::string_view name, bool widen, int32_t& column, int16_t& slot);
  // Saves and restores primary, order, every accessor's state and the
  // count on `stack`; pairs on the same stack.
  void PushEasyState(TBmxStack& stack);
  void PopEasyState(TBmxStack& stack);
  // Changes whenever an accessor is added, deleted or let go of, or the
  // order changes, and no two contexts ever share one: what an evaluation
  // looked up in the context (an accessor by slot, a slot's position)
  // stays right while the stamp stays, even when a context was rebuilt at
  // the same address.
  uint64_t GetStamp() const { return Stamp; }
  // A stamp never answered before in the process (never 0).
  static uint64_t NewStamp();

private:
  TBmxLocalSession* Session;
  bool Flag;
  uint64_t Stamp = NewStamp();
  std::array<TBmxAccessor*, 255> Accessors{};
  TOrder Order{};
  int32_t Count = 0;
  uint16_t Primary = 0;
};

// A calculation evaluated against the accessors of a context.
class TBmxContextCalculation : public TBmxCalculation {
public:
  using TBmxCalculation::TBmxCalculation;
  // Compiles with `slot` as the default context's primary for the time of
  // the compilation.
  void Prepare(uint16_t slot) override;
  void Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value) override;
  // The slot's accessor of `context` reads `record` while it calculates.
  void Calculate(uint16_t slot, TConstRecordBuffer record, TBmxVariant& value, TBmxDbContext* context);
  TBmxDbContext* GetDefaultContext();
  virtual void Prepare(TBmxDbContext* context) = 0;
  virtual void Calculate(TBmxDbContext* context, TBmxVariant& value) = 0;
};

class TBmxContextCondition : public TBmxCondition {
public:
  using TBmxCondition::TBmxCondition;
  void Prepare(uint16_t slot) override;
  bool Evaluate() override;
  bool Evaluate(uint16_t slot, TConstRecordBuffer record) override;
  bool Evaluate(uint16_t slot, TConstRecordBuffer record, TBmxDbContext* context);
  TBmxDbContext* GetDefaultContext();
  virtual void Prepare(TBmxDbContext* context) = 0;
  virtual bool Evaluate(TBmxDbContext* context) = 0;
};

// --- Link model ----------------------------------------------------------------------------------

class TBmxAdlModel {
public:
  static constexpr int32_t MaxStaticLinks = 254;

  struct TStaticLink {
    bool Unused = false;
    uint16_t SlotA = 0;
    uint16_t SlotB = 0;
    TIndexVector VectorA{};
    TIndexVector VectorB{};
  };
  struct TLinkEntry {
    int16_t Parent = 0;
    uint8_t Type = 0;
    int16_t Data = 0;
  };

  explicit TBmxAdlModel(TBmxLocalSession* session) : Session(session) {}

  void SetPrimaryRltnIdx(uint16_t slot);
  uint16_t GetPrimaryRltnIdx() const { return Primary; }
  void SetOuterRelations(const TBmxRltnIdxSet& set);
  const TBmxRltnIdxSet& GetOuterRelations() const { return Outer; }
  int16_t SetStaticLink(std::u16string_view text, bool checkOnly);
  int16_t AppendStaticLink(std::u16string_view text);
  uint16_t MarkStaticLinks() const { return TemporaryCount; }
  void ReleaseLinks(uint16_t mark);
  void RemoveTemporaryStaticLinks();
  void ClearStaticLinks();
  void DeleteStaticLinks(uint16_t slot);
  void TestStaticLinks();
  int32_t GetStaticLinkCount() const { return int32_t(Links.size()); }
  // n counts from 1; nullptr outside.
  const TStaticLink* GetStaticLink(int32_t n) const;
  std::string GetStaticLinkStr(int32_t n);
  int16_t GetParentRltnIdx(uint16_t slot) const;
  uint8_t GetLinkType(uint16_t slot) const;
  int16_t GetLinkData(uint16_t slot) const;
  int16_t GetOwnLinkIndexNo(uint16_t slot);
  void GetOwnLinkIndexVector(uint16_t slot, TIndexVector& vector);
  void GetParentLinkIndexVector(uint16_t slot, TIndexVector& vector);
  int16_t GetChildIndexDesc(uint16_t child, uint16_t parent, std::string& text);
  int16_t GetParentIndexDesc(uint16_t child, uint16_t parent, std::string& text);
  int16_t GetEquateJoinStr(uint16_t child, uint16_t parent, std::string& text);
  const TBmxRltnIdxSet& GetAttached() const { return Attached; }
  void Recalc();

private:
  bool AttachStatic(TStaticLink& link, uint16_t x, uint16_t y, const TIndexVector& xVector, int32_t number);
  bool StaticPass(bool includeVirtual);
  void FollowLinkColumns(uint16_t slot);
  void FollowRelationColumns(uint16_t slot);
  void Follow(uint16_t slot, bool relationFirst);
  void Attach(uint16_t child, int16_t parent, uint8_t type, int16_t data);
  bool LinksResolved(uint16_t slot);
  TLinkEntry Entry(uint16_t slot) const;

  TBmxLocalSession* Session;
  uint16_t Primary = 0;
  TBmxRltnIdxSet Outer;
  std::vector<std::unique_ptr<TStaticLink>> Links;
  uint16_t TemporaryCount = 0;
  uint16_t ReleaseMark = 0;
  std::vector<TLinkEntry> Table;
  TBmxRltnIdxSet Attached;
  TBmxRltnIdxSet Remaining;
  TBmxRltnIdxSet Virtual;
};

// --- The session ------------------------------------------------------------------------------------

// Open flags of a database.
inline constexpr uint16_t dofReadOnly = 1, dofExclusive = 2, dofSecureFlush = 4, dofLockFreeReadOnly = 8;

// What happens to the relation tables of a table's relation columns.
enum TRelFieldsMode : uint8_t { rfmNone, rfmAll, rfmList };

// Gives back the file locks of the session's tables that nobody used for a
// while: one pass over the slots every 5 ms, under the session lock.
class TBmxUnlockThread : public platform::TThread {
public:
  explicit TBmxUnlockThread(TBmxLocalSession& session) : Session(session) {}
  ~TBmxUnlockThread() override;

protected:
  void Execute() override;

private:
  TBmxLocalSession& Session;
};

class TBmxLocalSession : public TBmxSession, public TBmxRelationSlots, public IBmxTableSession {
public:
  static constexpr const char* DefaultAccessorTag = "Session_Default";
  // The text of a directory database's control file (no line end).
  static constexpr std::string_view ControlFileText = "Brenmox database control file for directory-based database";
  static constexpr const char* UserTablesName = "sys_UserTables";
  static constexpr const char* UserColumnsName = "sys_UserColumns";

  TBmxLocalSession();
  ~TBmxLocalSession() override;

  // --- TBmxSession
  bool GetIsOpen() override;
  int16_t Initialize(int16_t sessionHandle) override;
  void Uninitialize() override;

  // Users are told, last added first, when the session is uninitialised or
  // destroyed; a user that goes first removes itself.
  void AddUser(IBmxSessionUser* user) { Users.push_back(user); }
  void RemoveUser(IBmxSessionUser* user);

  // The local session of a handle; raises platform::Exception for a handle
  // without a session or with a session of another kind.
  static TBmxLocalSession* GetLocalSession(int32_t handle);

  // --- The database
  void SetLocation(std::string_view location) { Location.assign(location); }
  const std::string& GetLocation() const { return Location; }
  void SetDatabaseKey(std::u16string_view key) { DatabaseKey.assign(key); }
  // Open flags (dof...).
  void SetOpenFlags(uint16_t flags);
  void SetCacheSize(uint32_t kilobytes) { CacheSize = kilobytes; }
  // The page manager the session's tables and file systems belong to (the
  // process's by default); set before OpenDb.
  void SetPageManager(TBmxPageManager* manager) { PageManager = manager; }
  TBmxPageManager& GetPageManager() const;
  bool GetIsSingleFile() const;
  bool GetHasSystemTables() const { return SystemTables; }
  // While open: the key of "sys_UserTables" of a managed database, else
  // empty; while closed: the key handed in.
  std::u16string GetDatabaseKey();
  TBmxEncryptionMethod GetDatabaseEncryptionMethod();
  // 0, or a negated engine error with the last error set.
  int16_t OpenDb();
  // Closes every relation of the session and the database.
  int16_t CloseDb();
  // Type 0 a directory, 1 a single file; with a management level the
  // system tables are made. 0 or -54. Raises on an open session.
  int16_t CreateDatabase(int16_t type, std::u16string_view location, int16_t managementLevel,
                         TBmxEncryptionMethod method, std::u16string_view key);
  int16_t DeleteDatabase(std::u16string_view location, std::u16string_view key);
  // The control file of a directory database.
  static std::string ControlFileName(std::string_view directory);

  // --- System tables
  int16_t AddTable(std::u16string_view name, std::u16string_view key, uint16_t mode, bool tolerant);
  void AddTableToManagement(bmxtable::TBmxTable& table);
  bool LocateTableInManagement(std::string_view name);
  void RemoveTableFromManagement(TBmxRelation& relation);
  void RenameTableInManagement(std::string_view oldName, std::string_view newName);
  int16_t RemoveTable(int32_t slot);
  void GetTableNames(std::vector<std::string>& names);
  bool ExistsTable(std::string_view name);
  int16_t OpenUserTablesTable();
  int16_t OpenUserColumnsTable();

  // --- Opening tables
  // The slot, or a negated engine error.
  int16_t OpenTable(std::u16string_view name, std::u16string_view key, uint16_t mode, bool withRelated,
                    bool unused, bool tolerant, bool keepMode);
  int16_t TryOpenTable(std::u16string_view name, std::u16string_view key, uint16_t mode, bool withRelated,
                       bool noReadOnlyRetry);
  int16_t OpenRelation(int32_t slot, bool first, bool tolerant, bool third);
  int16_t OpenRelTables(int32_t slot);
  // Makes and opens exclusively a scratch table (bmxtable::TBmxTable::
  // SetScratch) of a name that starts with `name`, in the private
  // directory; it is deleted when it closes. The slot, or a negated error.
  int16_t CreateAndOpenTempTable(std::u16string_view name, const std::vector<TBmxFieldSpec>& specs);
  // The data file path of a table name; a plain name stays inside the
  // database, a name with a directory part is a path. Empty when a relative
  // name climbs out of the database.
  std::string CalcTableFileName(std::u16string_view name);
  void InitializeRelation(TBmxRelation& relation);
  void RelationOpened(TBmxRelation& relation);

  // --- IBmxTableSession
  int16_t OpenTable(std::u16string_view name, std::u16string_view password, uint16_t rights, bool quiet) override;
  int16_t TryOpenTable(std::u16string_view name, uint16_t rights) override;
  int16_t AttachDictionaryAccessor(IBmxFulltextIndex& index, uint16_t slot, std::string_view accessorName) override;

  // --- Creating, deleting and renaming tables
  int16_t CreateTable(std::u16string_view name, std::string_view languageDriver, TBmxEncryptionMethod method,
                      std::u16string_view key, int16_t level, int32_t hint, const std::vector<TBmxFieldSpec>& specs,
                      const TBmxNamedDefs* candidateKeys, const TBmxNamedDefs* checks,
                      const TBmxNamedDefs* foreignKeys, TRelFieldsMode relMode, bmxtable::TBmxTable* templateTable);
  int16_t DeleteTable(int32_t slot, TRelFieldsMode relMode, const std::vector<int16_t>& columns, bool free);
  int16_t DeleteTable(std::string_view name, std::u16string_view key, TRelFieldsMode relMode,
                      const std::vector<int16_t>& columns);
  int16_t RenameTable(std::u16string_view oldName, std::u16string_view newName, std::u16string_view key);
  int16_t CloneRelation(int32_t slot, std::string_view newName, int16_t level, int32_t recordIdStart);
  int16_t CompressDatabase();
  // The report table's slot, or a negated error.
  int16_t CheckTable(int32_t slot);
  // Builds the classic full-text index of a table of levels 1 to 3 through
  // its relation column `relationColumn` from the columns of `columns`
  // (a field list, "," between items), leaving out the words of the
  // stop-word file (none for an empty name). 0, or a negated error; the
  // build's own answer (the relation table's row count, or -104 when
  // nothing was indexed) in `built`.
  int16_t CreateFullTextIndex(int32_t slot, std::string_view relationColumn, std::u16string_view columns,
                              uint16_t options, const TBmxProgressFunc& progress, std::string_view stopWordFile,
                              int32_t maximumFrequency, int32_t memoryLimit, std::u16string_view extraWordCharacters,
                              int32_t* built = nullptr);
  // Restructures the table of the slot into the layout of `specs`, keeping
  // every record or changing nothing. 0 or a negated error.
  int16_t AlterTable(int32_t slot, std::string_view languageDriver, TBmxEncryptionMethod method,
                     std::u16string_view key, int16_t level, int32_t hint, const std::vector<TBmxFieldSpec>& specs,
                     const TBmxNamedDefs* candidateKeys, const TBmxNamedDefs* checks,
                     const TBmxNamedDefs* foreignKeys, const TBmxProgressFunc& progress);
  // Puts back a table whose restructure was killed while its files stood
  // aside (see bmxrestructure.cpp); called before a table opens.
  void RecoverRestructure(const std::string& path);
  // Called between the steps of a restructure with the step's number; a
  // negated error stops it there (tests make steps fail with it).
  std::function<int16_t(int32_t step)> RestructureStepHook;

  // --- Referential integrity
  int16_t CheckReferentialIntegrity(TBmxRelation& child, const TBmxForeignKeyDef& rule, TConstRecordBuffer record);
  int16_t ExecuteDeleteIntegrityRules(TBmxRelation& parent, TConstRecordBuffer record, bool checkOnly);
  // Whether any relation open in the session has a rule on `parent`.
  bool HasDeleteIntegrityRules(TBmxRelation& parent);
  int16_t ExecuteUpdateIntegrityRules(TBmxRelation& parent, TConstRecordBuffer newRecord,
                                      TConstRecordBuffer oldRecord, bool checkOnly);
  // Forgets the resolved rules; called whenever a table opens or closes,
  // the only times the rules of a table can change (another session
  // changes them only with the table closed here).
  void DropResolvedRules() { ResolvedRules.reset(); }

  int16_t GetHandle() const;
  TBmxServices* GetServices() const { return OwnServices.get(); }
  TBmxDbContext* GetContext() const { return Context.get(); }
  TBmxAdlModel* GetAdlModel() const { return AdlModel.get(); }
  // The session as the expression language sees it (made on first use).
  TBmxLocalEvalSession* GetEvalSession();
  // The default accessor of a slot, or nullptr.
  TBmxAccessor* GetAccessor(int32_t slot) const;
  // Handle valid, column from 1 to the relation's column count.
  bool ValidAccess(int32_t handle, int32_t column);

  // --- Flags
  bool ProgramActive = false;
  bool BreakEnabled = true;
  void SetCancel(bool cancel) { Cancel = cancel; }
  bool GetCancel() const { return Cancel; }
  // The cancel flag, or the break probe's answer. The probe stands for the
  // user's key press that asks a long run to stop.
  bool UserBreak();
  void SetUserBreakProbe(std::function<bool()> probe) { BreakProbe = std::move(probe); }

  // --- Session lock (also the unlock thread's)
  void DisableUnlockThread() { SessionLock.Enter(); }
  void EnableUnlockThread() { SessionLock.Leave(); }

  // --- Slots
  // The relation's slot of a virtual relation over `base` named `name`, or a
  // negative result.
  int16_t OpenVirtualRelation(std::string_view name, TBmxRelation& base);
  int16_t CanCloseRelation(int32_t slot);
  int16_t CloseRelation(int32_t slot, bool closeRelated, bool free);
  void CloseUnneededTables(bool temporaryOnly, bool systemTablesToo);
  void CloseFiles(const TBmxRltnIdxSet& set);
  void CheckFiles(int32_t firstSlot);
  void UncheckFiles(int32_t firstSlot);
  // The set plus, for every member, the member and its ancestors that have
  // parents in the link model.
  void AllFiles(TBmxAdlModel& model, const TBmxRltnIdxSet& set, TBmxRltnIdxSet& result);
  std::string CalcTemporaryTableName(std::string_view name);

  // --- Group locks and the transaction
  int16_t AcquireReadLocks(const TBmxRltnIdxVector& list);
  int16_t AcquireWriteLocks(const TBmxRltnIdxVector& list);
  int16_t ReleaseReadLocks(const TBmxRltnIdxVector& list);
  int16_t ReleaseWriteLocks(const TBmxRltnIdxVector& list);
  int16_t WaitReadFiles(const TBmxRltnIdxSet& set) override;
  int16_t WaitWriteFiles(const TBmxRltnIdxSet& set);
  int16_t EndReadFiles(const TBmxRltnIdxSet& set) override;
  int16_t EndWriteFiles(const TBmxRltnIdxSet& set);
  int16_t BeginTransaction();
  // Commits (or undoes) every table's changes: every table is ended before
  // the first failure is answered. -170 while a lock is held.
  int16_t EndTransaction(bool commit);
  // One pass of the unlock thread: every engine table may give back a lock
  // it has not used for a while.
  void UnlockPass();
  bool HasUnlockThread() const { return UnlockThread != nullptr; }

  // --- Record transfer between relations
  bool CanTransferField(uint16_t sourceSlot, int32_t sourceColumn, int32_t destinationColumn,
                        uint16_t destinationSlot);
  bool ADLKonvert(uint16_t sourceSlot, uint16_t destinationSlot, int32_t destinationColumn, int32_t sourceColumn);
  bool MemoKonvert(uint16_t sourceSlot, uint16_t destinationSlot, int32_t destinationColumn, int32_t sourceColumn);
  void GetTakeOver(uint16_t sourceSlot, uint16_t destinationSlot, TBmxTransferVector& vector, bool withRecordIds);
  // The number of appended records, 0 when the progress callback stopped
  // it, or a negative result. `condition` is compiled condition code (empty:
  // every record). The destination is flushed after every `flushEvery`
  // appended records; a restructure, whose new table counts only once it is
  // complete and forced to the disk, flushes it seldom.
  int32_t TransferRelation(uint16_t sourceSlot, uint16_t destinationSlot, const TBmxProgressFunc& progress,
                           const std::string& condition, const TBmxTransferVector& vector,
                           int32_t flushEvery = 100);
  int16_t SplitLink(int32_t side, std::string_view text, TIndexVector& vector, int16_t& slot);
  bool GenIV(const TIndexVector& source, TIndexVector& destination, const TBmxTransferVector& vector,
             uint16_t destinationSlot);
  // The record with exactly that key: its number, 0, or a lock failure.
  int32_t FindRecordByIndex(uint16_t slot, uint8_t indexNo, const uint8_t* key);
  bool IsSameIndexInfo(uint16_t slot, const uint8_t* keyA, const uint8_t* keyB, const TLongIndexVector& vector);

protected:
  void Lock() override { SessionLock.Enter(); }
  void Unlock() override { SessionLock.Leave(); }
  void CloseUnneededTables(bool first) override { CloseUnneededTables(first, false); }
  void RelationAdded(int16_t slot) override;
  void RelationFreed(int16_t slot) override;
  bool IsVirtualRelationOf(TBmxRelation& relation, TBmxRelation& base) override;
  bool GetTableDirectory(TBmxRelation& relation, std::string& directory) override;
  // Makes the slot's default accessor and moves it to the first record.
  void AddDefaultAccessor(int16_t slot);
  // Frees every relation still in a slot.
  void FreeAllRelations();
  int16_t CloseTemporaryRelation(int16_t slot, bool closeRelated, bool free);
  // CloseRelation once the relation in the slot is known to be closable.
  int16_t CloseClosableRelation(int32_t slot, bool closeRelated, bool free);
  // The slot of an open relation table by its file name.
  int16_t FindRelTable(std::string_view relTableName);
  // "@" is the relation in `slot`; else the slot of the open table, or 0.
  uint16_t ResolveLinkTarget(int16_t slot, const std::string& target);

  std::unique_ptr<TBmxServices> OwnServices;
  std::unique_ptr<TBmxDbContext> Context;
  std::unique_ptr<TBmxAdlModel> AdlModel;
  platform::TCriticalSection SessionLock;
  bool Cancel = false;
  std::function<bool()> BreakProbe;

private:
  // The rules of the open tables, resolved per parent slot on first use.
  struct TRuleCache;
  std::shared_ptr<TRuleCache> ResolvedRules;
  std::shared_ptr<TRuleCache> RulesCache(TBmxRelation& parent);

  int16_t GroupLock(std::span<TBmxRelation* const> relations, bool forWrite);
  int16_t OpenSystemTables();
  void ReleaseFileSystems();
  bmxtable::TBmxTable* NewTable();
  int16_t CreateSystemTables(TBmxEncryptionMethod method, std::u16string_view key);
  int16_t DeleteFiles(TMrvFileSystem* fileSystem, const std::vector<std::string>& files);
  // AlterTable's first step: the files of the new table's and the backup's
  // names that an earlier restructure left. 0 or a negated error.
  int16_t RemoveRestructureLeftovers(TMrvFileSystem* fs, const std::string& directory, const std::string& newPath,
                                     const std::string& backupPath, std::u16string_view password);

  std::string Location;
  std::u16string DatabaseKey;
  bool SystemTables = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool LockFreeReadOnly = false;
  bool SecureFlush = false;
  // Set while CreateAndOpenTempTable makes and opens its table: the tables
  // NewTable makes meanwhile are scratch tables.
  bool MakingScratch = false;
  uint32_t CacheSize = 40960;
  bool CacheRegistered = false;
  TBmxPageManager* PageManager = nullptr;
  // File systems taken from the page manager's registry (released at
  // CloseDb) and the session's own lock file system.
  TMrvFileSystem* OSFileSystem = nullptr;
  TMrvFileSystem* DataFileSystem = nullptr;
  std::unique_ptr<TMrvFileSystem> LockFileSystem;
  std::string ContainerFileName;
  std::unique_ptr<TBmxUnlockThread> UnlockThread;
  std::unique_ptr<TBmxLocalEvalSession> EvalSession;
  std::vector<IBmxSessionUser*> Users;
  void TellUsers();
};

}  // namespace brenmox
