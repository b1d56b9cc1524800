#include "valdrin/foundation/vldservices.h"

#include <utility>

namespace valdrin {
namespace {

TVldSQLServices& SQLServices() {
  static TVldSQLServices services;
  return services;
}

TVldEngineServices& EngineServices() {
  static TVldEngineServices services;
  return services;
}

}  // namespace

void SetVldSQLServices(TVldSQLServices Services) { SQLServices() = std::move(Services); }
const TVldSQLServices& VldSQLServices() { return SQLServices(); }
void SetVldEngineServices(TVldEngineServices Services) { EngineServices() = std::move(Services); }
const TVldEngineServices& VldEngineServices() { return EngineServices(); }

}  // namespace valdrin
