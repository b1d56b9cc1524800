#include "platform/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <new>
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


// --- Background passes and fork ---------------------------------------------------------------

namespace {

struct TForkGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Active = 0;
  bool Forking = false;
};

alignas(TForkGate) unsigned char GateStorage[sizeof(TForkGate)];

void BeforeFork() {
  auto& gate = *std::launder(reinterpret_cast<TForkGate*>(GateStorage));
  std::unique_lock lock(gate.Mutex);
  gate.Forking = true;
  gate.Changed.wait(lock, [&] { return gate.Active == 0; });
}

void AfterForkInParent() {
  auto& gate = *std::launder(reinterpret_cast<TForkGate*>(GateStorage));
  {
    std::lock_guard lock(gate.Mutex);
    gate.Forking = false;
  }
  gate.Changed.notify_all();
}

// The child has only the forking thread: threads that waited for the fork
// are gone, and one may have held the mutex for a moment when it happened.
void AfterForkInChild() { new (GateStorage) TForkGate(); }

TForkGate& Gate() {
  static std::once_flag once;
  std::call_once(once, [] {
    new (GateStorage) TForkGate();
    ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  });
  return *std::launder(reinterpret_cast<TForkGate*>(GateStorage));
}

}  // namespace

TBackgroundPass::TBackgroundPass() {
  TForkGate& gate = Gate();
  std::unique_lock lock(gate.Mutex);
  gate.Changed.wait(lock, [&] { return !gate.Forking; });
  ++gate.Active;
}

TBackgroundPass::~TBackgroundPass() {
  TForkGate& gate = Gate();
  bool last = false;
  {
    std::lock_guard lock(gate.Mutex);
    last = --gate.Active == 0;
  }
  if (last) gate.Changed.notify_all();
}

}  // namespace platform
