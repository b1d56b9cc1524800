#pragma once
// A scope guard with the meaning of a finally block: the body runs when the
// scope is left, by return or by exception. An exception from the body
// leaves the guard as it would leave a finally block, unless another
// exception is already on its way out of the scope: that one is the one to
// report, and the body's is dropped.
//
//   TFinally unlock([session] { session->UnlockSession(); });

#include <exception>
#include <utility>

namespace platform {

template <class F>
class TFinally {
public:
  explicit TFinally(F body) : Body(std::move(body)) {}
  ~TFinally() noexcept(false) {
    if (std::uncaught_exceptions() > Count) {
      try {
        Body();
      } catch (...) {
        // The exception already unwinding the scope wins.
      }
    } else {
      Body();
    }
  }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

private:
  F Body;
  int Count = std::uncaught_exceptions();
};

}  // namespace platform
