#include "brenmox/expr/bmxevalhost.h"

#include <utility>

namespace brenmox {

namespace {
TBmxEvalSessionProvider& Provider() {
  static TBmxEvalSessionProvider provider;
  return provider;
}
}  // namespace

TBmxEvalSessionProvider SetBmxEvalSessionProvider(TBmxEvalSessionProvider provider) {
  return std::exchange(Provider(), std::move(provider));
}

TBmxEvalSession* GetBmxEvalSession(int16_t session) { return Provider() ? Provider()(session) : nullptr; }

}  // namespace brenmox
