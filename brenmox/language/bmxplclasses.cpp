// Script classes whose members a host implements: registered through the
// job interface from TBmxMethod records, their members answered by the
// host's callback.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenmox/access/bmxeng.h"
#include "brenmox/access/brenmox.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/foundation/bmxerror.h"
#include "brenmox/foundation/bmxresultcodes.h"
#include "brenmox/foundation/bmxservices.h"
#include "brenmox/language/bmxjobapi.h"
#include "brenmox/language/bmxplcompiler.h"
#include "platform/text.h"

namespace brenmox {

namespace {

namespace rc = brenmox::bmxresult;

constexpr int32_t MemberCalledAsMethod = 233;
constexpr int32_t MemberUsedAsProperty = 235;

class TExternalEasyObject : public TEasyObject {
public:
  TExternalEasyObject(int16_t session, int16_t classId, TBmxMemberCallback callback)
      : TEasyObject(session, classId), Callback(callback) {}
  int16_t CallMember(uint16_t member, TUserStackEntry* entries, bool /*flag*/, bool propertyRead) override {
    const TMemberAttributes attributes = EasyObjectClasses().GetMemberAttributes(ClassId, member);
    if (!Callback) return 0;
    return Callback(ObjectId, attributes.Property ? MemberUsedAsProperty : MemberCalledAsMethod,
                    attributes.MemberId, propertyRead ? 1 : 0, entries);
  }

private:
  TBmxMemberCallback Callback;
};

class TExternalEasyObjectClass : public TEasyObjectClass {
public:
  TExternalEasyObjectClass(std::string name, std::span<const TMemberAttributes> members, TBmxMemberCallback callback)
      : TEasyObjectClass(std::move(name), "", members), Callback(callback) {}
  std::unique_ptr<TEasyObject> CreateInstance(int16_t session, int16_t classId) override {
    return std::make_unique<TExternalEasyObject>(session, classId, Callback);
  }

private:
  TBmxMemberCallback Callback;
};

// A text field of a record, up to its zero or its end.
template <size_t N>
std::string_view PlClassField(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

}  // namespace brenmox

using namespace brenmox;

extern "C" {

int16_t BmxSessRegisterClass(int16_t session, const char* className, const char* /*secondName*/, int16_t count,
                             const ::TBmxMethod* methods, TBmxMemberCallback callback) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    TBmxServices& services = compiler->Services();
    if (count < 0 || (count > 0 && !methods)) return rc::Unspecified;
    std::vector<brenmox::TBmxMethod> rows;
    rows.reserve(size_t(count));
    for (int16_t i = 0; i < count; ++i) {
      const ::TBmxMethod& m = methods[i];
      rows.push_back({uint16_t(m.MemberNo), PlClassField(m.Name), PlClassField(m.SecondName),
                      PlClassField(m.Parameters), uint16_t(m.Value), uint8_t(m.Flags & 3),
                      PlClassField(m.ResultType), PlClassField(m.Description)});
    }
    try {
      std::vector<TMemberAttributes> members;
      const int32_t r = MemberAttributesListFromBmxMethods(rows, members);
      if (r == -50) return rc::InvalidIdentifier;
      if (r != 0) return rc::Unspecified;
      const int16_t id = RegisterEasyObjectClass(
          std::make_unique<TExternalEasyObjectClass>(bmxeng::TextIn(className), members, callback));
      return id > 0 ? id : int16_t(rc::Unspecified);
    } catch (const EBmxEngine& e) {
      services.SetLastError(e.GetErrorCode(), platform::WideToAnsi(e.GetDescription()));
      return rc::EngineError;
    }
  });
}

int16_t BmxSessUnregisterClass(int16_t session, const char* className) {
  TBmxCompiler* compiler = bmxjobs::SessionCompiler(session);
  if (!compiler) return rc::InvalidSessionHandle;
  return bmxeng::Guarded<int16_t>(session, [&]() -> int16_t {
    UnregisterEasyObjectClass(bmxeng::TextIn(className));
    return 0;
  });
}

}  // extern "C"
