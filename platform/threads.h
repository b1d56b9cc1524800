#pragma once
// Critical sections and worker threads.
//
// A critical section may be entered again by the thread that holds it, as
// the system's code expects. A worker thread is told to stop through a flag
// that its body polls (Terminate / GetTerminated) and is joined by WaitFor;
// a thread never kills another. Sleeps inside thread bodies go through
// platform::Sleep (clock.h) so that tests run them on a manual clock.
//
// Lock order: TThread takes only its own JoinMutex, never while holding a
// critical section on behalf of the thread body.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TCriticalSection {
public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  // A table's code enters and leaves its section many times per row, so
  // both stay inline: entering again from the holding thread only counts,
  // without an atomic read-modify-write, and a first entry that finds the
  // section free takes it with one. Owner is written only by the thread
  // that holds the section (its own tag on entry, nothing on the last
  // leave), so a thread that reads its own tag there holds it; any other
  // value, however stale, means it does not.
  void Enter() {
    const uintptr_t self = ThreadTag();
    if (Owner.load(std::memory_order_relaxed) == self) {
      ++Depth;
      return;
    }
    Acquire();
    Owner.store(self, std::memory_order_relaxed);
    Depth = 1;
  }
  void Leave() {
    if (--Depth != 0) return;
    Owner.store(0, std::memory_order_relaxed);
    Release();
  }
  // Enters when no other thread holds the section; never waits.
  bool TryEnter() {
    const uintptr_t self = ThreadTag();
    if (Owner.load(std::memory_order_relaxed) == self) {
      ++Depth;
      return true;
    }
    uint32_t expected = kFree;
    if (!State.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    Owner.store(self, std::memory_order_relaxed);
    Depth = 1;
    return true;
  }

  // So that std::lock_guard and std::scoped_lock work too.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  // A value of the calling thread that no other living thread shares, never
  // 0: the thread pointer where the compiler offers it, else the address of
  // a thread-local byte.
  static uintptr_t ThreadTag() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
#endif
  }

  // The lock itself: one atomic word, taken and given back inline when no
  // other thread wants it; a thread that finds it held marks it contended
  // and sleeps on the word, and the holder's leave wakes one sleeper only
  // when the mark is there.
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
  void Acquire() {
    uint32_t expected = kFree;
    if (State.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    AcquireContended(expected);
  }
  void AcquireContended(uint32_t seen) {
    if (seen != kContended) seen = State.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      State.wait(kContended, std::memory_order_relaxed);
      seen = State.exchange(kContended, std::memory_order_acquire);
    }
  }
  void Release() {
    if (State.exchange(kFree, std::memory_order_release) == kContended) State.notify_one();
  }

  std::atomic<uint32_t> State{kFree};
  std::atomic<uintptr_t> Owner{0};
  uint32_t Depth = 0;  // read and written by the holder only
};

// Holds a critical section for the lifetime of the scope.
class CriticalSectionLock {
public:
  explicit CriticalSectionLock(TCriticalSection& section) : Section(section) { Section.Enter(); }
  ~CriticalSectionLock() { Section.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
  TCriticalSection& Section;
};

// A worker thread. Either derive and override Execute, or pass a body.
// Nothing runs until Start. An exception that leaves the body is caught and
// kept as the thread's FatalException instead of ending the process.
//
// A class that overrides Execute must call Terminate and WaitFor in its own
// destructor: by the time ~TThread runs, the derived members that Execute
// uses are gone. ~TThread itself terminates and joins a thread that is still
// running, which is enough for threads made from a body. A thread must not
// destroy its own TThread.
class TThread {
public:
  using Body = std::function<void(TThread& self)>;

  TThread();
  explicit TThread(Body body);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread; throws platform::Exception when it was started before
  // or the system cannot create a thread.
  void Start();
  // Asks the body to stop; returns at once.
  void Terminate() noexcept { Terminated.store(true, std::memory_order_release); }
  bool GetTerminated() const noexcept { return Terminated.load(std::memory_order_acquire); }
  bool GetStarted() const noexcept { return Started.load(std::memory_order_acquire); }
  // True once the body has returned (or thrown).
  bool GetFinished() const noexcept { return Finished.load(std::memory_order_acquire); }

  // Waits until the body has returned and gives its ReturnValue. Returns at
  // once for a thread that was never started. Any number of threads may
  // wait; the thread itself may not (platform::Exception).
  int32_t WaitFor();

  int32_t GetReturnValue() const noexcept { return ReturnValue.load(std::memory_order_acquire); }
  void SetReturnValue(int32_t value) noexcept { ReturnValue.store(value, std::memory_order_release); }
  // What escaped the body, once the thread has finished; else empty.
  std::exception_ptr GetFatalException() const noexcept;

protected:
  // Runs the body given to the constructor; override it instead of giving one.
  virtual void Execute();

private:
  void Run() noexcept;

  Body TheBody;
  std::thread Thread;           // assigned and joined under JoinMutex only
  std::atomic<std::thread::id> RunningId{};  // set by the thread itself
  std::mutex JoinMutex;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Started{false};
  std::atomic<bool> Finished{false};
  std::atomic<int32_t> ReturnValue{0};
  std::exception_ptr FatalException;  // written before Finished is set
};

// A pass of work that a background thread of its own (not one of the
// host's) does now and then. A fork waits until no such pass is under way
// and holds new ones back until it has happened: otherwise the child would
// inherit locks (the memory allocator's among them) held by a thread that
// does not exist in it, and its first use of them would hang for good.
// Passes do not nest; a thread that forks must not be inside one.
class TBackgroundPass {
public:
  TBackgroundPass();
  ~TBackgroundPass();
  TBackgroundPass(const TBackgroundPass&) = delete;
  TBackgroundPass& operator=(const TBackgroundPass&) = delete;
};

}  // namespace platform
