#pragma once
// The abstract session and the process-wide session list that turns a
// session handle (slot + 1, 1 to 100) into its session. Every session of
// the process, local or remote, is registered here.
//
// Lock order: the list's lock is taken before any lock of a session (a
// session is uninitialized while the list's lock is held, so a lookup from
// another thread waits until that session has closed its database).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/threads.h"

namespace brenmox {

class TBmxSession {
public:
  virtual ~TBmxSession() = default;
  // The session's database is open.
  virtual bool GetIsOpen() = 0;
  // Negative on failure.
  virtual int16_t Initialize(int16_t sessionHandle) = 0;
  // Closes everything the session holds.
  virtual void Uninitialize() = 0;
};

class TSessionList {
public:
  static constexpr int32_t MaxSessions = 100;

  TSessionList() = default;
  // Uninitializes every session still registered, first to last, then frees
  // them.
  ~TSessionList();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // Hold the lock across several calls (re-entrant for its thread).
  void Acquire() { Lock.Enter(); }
  void Release() { Lock.Leave(); }

  // Registers the session in the lowest empty entry, or a new one while
  // fewer than 100 exist, and answers its handle (entry + 1); the list then
  // owns it. With 100 sessions registered the answer is -1 and the session
  // stays the caller's.
  int32_t AddSession(std::unique_ptr<TBmxSession>& session);
  // Uninitializes and frees the session; its entry stays, empty, so the
  // handle can be reused. A handle without a session is ignored.
  void DeleteSession(int32_t handle);
  bool ExistsSessionHdl(int32_t handle);
  // Exists and its database is open.
  bool ValidSessionHdl(int32_t handle);
  // The session of the handle, nullptr for an empty entry; a handle outside
  // the entries raises EListError (check with ExistsSessionHdl first).
  TBmxSession* GetSession(int32_t handle);
  // Entries including empty ones; read without the lock.
  int32_t GetCount() const noexcept { return Count.load(std::memory_order_acquire); }

private:
  platform::TCriticalSection Lock;
  std::vector<std::unique_ptr<TBmxSession>> Sessions;
  std::atomic<int32_t> Count{0};
};

// The process-wide list, made on first use.
TSessionList& SessionList();
// Uninitializes and frees every registered session and the list itself.
// The package's shutdown calls it before the page manager goes; a later
// SessionList() makes a new, empty list.
void FreeSessionList();

bool ExistsSessionHdl(int32_t handle);
TBmxSession* GetSession(int32_t handle);
bool IsValidSessionHdl(int32_t handle);

}  // namespace brenmox
