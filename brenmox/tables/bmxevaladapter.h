#pragma once
// The local session, its evaluation contexts and its accessors as the
// expression language sees them (brenmox/tables/bmxevalhost.h): thin wrappers
// that forward to the tables layer's own objects, so that the coder and the
// solver read and write real tables.

#include <map>
#include <memory>

#include "brenmox/tables/bmxaccessor.h"
#include "brenmox/tables/bmxevalhost.h"

namespace brenmox {

class TBmxLocalSession;

class TBmxLocalEvalAccessor : public TBmxEvalAccessor {
public:
  explicit TBmxLocalEvalAccessor(TBmxAccessor* native) : Native(native) {}
  TBmxRelation* GetRelation() override { return Native->GetRelation(); }
  uint16_t GetRltnIdx() override { return Native->GetRltnIdx(); }
  int16_t GetField(uint8_t mode, int32_t column, TBmxVariant& value) override;
  int16_t PutField(int32_t column, const TBmxVariant& value) override { return Native->PutField(column, value); }
  int16_t GetFieldGeneric(int32_t column, uint8_t* buffer, int32_t size) override;
  void Push() override { Native->Push(); }
  void Pop() override { Native->Pop(); }
  void SetAccess(TBmxAccessType kind, int16_t indexNo) override { Native->SetAccess(kind, indexNo); }
  int16_t GotoRecord(int32_t recordNo) override;
  int32_t GetRecordNo() override { return Native->GetRecordNo(); }
  void GetRecord(TRecordBuffer destination) override;
  void SetRecord(TConstRecordBuffer source) override;
  TBmxAccessor* GetNative() override { return Native; }

private:
  TBmxAccessor* Native;
};

// Wrappers made on first use and kept while their native object lives.
class TBmxLocalEvalContext : public TBmxEvalContext {
public:
  explicit TBmxLocalEvalContext(TBmxDbContext* native);
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override;
  int16_t RltnPosFromRltnIdx(uint16_t slot) override;
  uint16_t GetPrimaryRltnIdx() override;
  // A new stamp whenever the native context's changes, and one of its own
  // for this wrapper (whose accessor wrappers live as long as it does).
  uint64_t GetStamp() override;
  void SetPrimaryRltnIdx(uint16_t slot) override;
  TBmxDbContext* GetNative() override { return Native; }

private:
  TBmxDbContext* Native;
  std::map<TBmxAccessor*, std::unique_ptr<TBmxLocalEvalAccessor>> Wrappers;
  uint64_t NativeStamp = 0;
  uint64_t Stamp;
};

class TBmxLocalEvalSession : public TBmxEvalSession {
public:
  explicit TBmxLocalEvalSession(TBmxLocalSession& session);
  ~TBmxLocalEvalSession() override;
  TBmxServices* GetServices() override;
  TBmxRelationSlots* GetSlots() override;
  TBmxEvalAccessor* GetAccessor(uint16_t slot) override;
  TBmxEvalContext* GetDefaultContext() override;
  TBmxEvalContext* FindContext(TBmxDbContext* native) override;
  bool GetUserBreak() override;
  uint16_t GetPrimaryRltnIdx() override;
  void SetPrimaryRltnIdx(uint16_t slot) override;
  // The session's query plan over its link model; nullptr when no plan is
  // registered.
  std::unique_ptr<TBmxLinkScan> CreateLinkScan() override;
  int16_t SetRecord(TBmxEvalAccessor& source, TBmxEvalAccessor& target) override;

private:
  TBmxLocalSession& Session;
  std::map<TBmxDbContext*, std::unique_ptr<TBmxLocalEvalContext>> Contexts;
};

// Installs (once) the provider through which the language finds local
// sessions by number; sessions of other kinds are asked of the provider
// that was installed before.
void InstallLocalEvalSessionProvider();

}  // namespace brenmox
