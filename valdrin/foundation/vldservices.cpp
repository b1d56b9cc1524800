/*
 * Holds one process-wide table of callbacks per upper layer, replaced whole by its setter and read
 * by const reference, plus the raising defaults for expression evaluation.
 */
#include "valdrin/foundation/vldservices.h"

#include <utility>

#include "valdrin/foundation/vlderrorcodes.h"
#include "valdrin/foundation/vldexcept.h"

namespace valdrin {
namespace {

// Built on first use, so a registration during static initialization finds it alive.
TVldSQLServices& SQLServices() {
  static TVldSQLServices services;
  return services;
}

TVldEngineServices& EngineServices() {
  static TVldEngineServices services;
  return services;
}

}  // namespace

bool TVldExpression::GetResult() { throw EVldException(err::NotImplemented, "Not implemented yet"); }
TVldVariant* TVldExpression::GetValue(bool) { throw EVldException(err::NotImplemented, "Not implemented yet"); }

void SetVldSQLServices(TVldSQLServices Services) { SQLServices() = std::move(Services); }
const TVldSQLServices& VldSQLServices() { return SQLServices(); }
// A callback left unset in Services ends up empty, even if registered before.
void SetVldEngineServices(TVldEngineServices Services) { EngineServices() = std::move(Services); }
const TVldEngineServices& VldEngineServices() { return EngineServices(); }

}  // namespace valdrin
