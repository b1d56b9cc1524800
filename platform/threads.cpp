#include "platform/threads.h"

#include <system_error>

#include "platform/exception.h"

namespace platform {

TThread::TThread() = default;

TThread::TThread(Body body) : TheBody(std::move(body)) {}

TThread::~TThread() {
  if (RunningId.load(std::memory_order_acquire) != std::this_thread::get_id()) {
    Terminate();
    WaitFor();
  } else {
    // Destroyed from its own body, which is not allowed; detaching at least
    // spares the process the abort of destroying a joinable std::thread.
    Thread.detach();
  }
}

void TThread::Start() {
  std::lock_guard lock(JoinMutex);
  if (Started.exchange(true, std::memory_order_acq_rel)) {
    throw Exception("The thread has already been started");
  }
  try {
    Thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    Started.store(false, std::memory_order_release);
    throw Exception(std::string("The thread could not be created: ") + e.what());
  }
}

int32_t TThread::WaitFor() {
  if (RunningId.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    throw Exception("A thread cannot wait for itself");
  }
  {
    // Joining is done by one waiter; the others wait here until it is done.
    std::lock_guard lock(JoinMutex);
    if (Thread.joinable()) Thread.join();
  }
  return GetReturnValue();
}

std::exception_ptr TThread::GetFatalException() const noexcept {
  return GetFinished() ? FatalException : nullptr;
}

void TThread::Execute() {
  if (TheBody) TheBody(*this);
}

void TThread::Run() noexcept {
  RunningId.store(std::this_thread::get_id(), std::memory_order_release);
  try {
    Execute();
  } catch (...) {
    FatalException = std::current_exception();
  }
  Finished.store(true, std::memory_order_release);
}

}  // namespace platform
