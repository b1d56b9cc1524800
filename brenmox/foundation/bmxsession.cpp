/*
 * Maps session handles to owned sessions through a vector in which handle h lives at index h - 1.
 * Deleting empties an entry without shifting the others, so the remaining handles stay valid. The
 * list's methods serialize on its own lock, while a separate mutex guards creating and detaching
 * the process-wide instance that the free functions forward to.
 */
#include "brenmox/foundation/bmxsession.h"

#include <string>

#include "brenmox/foundation/mrvutils.h"

namespace brenmox {

using Guard = platform::CriticalSectionLock;

TSessionList::~TSessionList() {
  Guard guard(Lock);
  for (auto& session : Sessions) {
    if (session) session->Uninitialize();
  }
  Sessions.clear();
}

int32_t TSessionList::AddSession(std::unique_ptr<TBmxSession>& session) {
  if (!session) return -1;
  Guard guard(Lock);
  for (size_t i = 0; i < Sessions.size(); ++i) {
    // With entries 1 and 3 taken and 2 empty, i is 1 and the answer is handle 2; the size is
    // unchanged, so Count needs no update.
    if (!Sessions[i]) {
      Sessions[i] = std::move(session);
      return static_cast<int32_t>(i) + 1;
    }
  }
  if (static_cast<int32_t>(Sessions.size()) >= MaxSessions) return -1;
  Sessions.push_back(std::move(session));
  Count.store(static_cast<int32_t>(Sessions.size()), std::memory_order_release);
  return static_cast<int32_t>(Sessions.size());
}

void TSessionList::DeleteSession(int32_t handle) {
  Guard guard(Lock);
  // Enters Lock a second time on this thread, which works only because the lock is re-entrant.
  if (!ExistsSessionHdl(handle)) return;
  auto& entry = Sessions[static_cast<size_t>(handle - 1)];
  entry->Uninitialize();
  entry.reset();
}

bool TSessionList::ExistsSessionHdl(int32_t handle) {
  Guard guard(Lock);
  return handle >= 1 && handle <= static_cast<int32_t>(Sessions.size()) &&
         Sessions[static_cast<size_t>(handle - 1)] != nullptr;
}

bool TSessionList::ValidSessionHdl(int32_t handle) {
  Guard guard(Lock);
  // The existence test must come first: it keeps the index in range and the pointer non-null.
  return ExistsSessionHdl(handle) && Sessions[static_cast<size_t>(handle - 1)]->GetIsOpen();
}

TBmxSession* TSessionList::GetSession(int32_t handle) {
  Guard guard(Lock);
  if (handle < 1 || handle > static_cast<int32_t>(Sessions.size())) {
    throw EListError(handle - 1);
  }
  return Sessions[static_cast<size_t>(handle - 1)].get();
}

namespace {

std::mutex& ListLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TSessionList>& ListInstance() {
  static std::unique_ptr<TSessionList> list;
  return list;
}

}  // namespace

TSessionList& SessionList() {
  std::lock_guard<std::mutex> guard(ListLock());
  auto& list = ListInstance();
  if (!list) list = std::make_unique<TSessionList>();
  return *list;
}

void FreeSessionList() {
  std::unique_ptr<TSessionList> list;
  {
    std::lock_guard<std::mutex> guard(ListLock());
    // Moving out leaves the static pointer null. Destruction waits until ListLock is released,
    // because a session calling SessionList() while uninitializing would otherwise block on this
    // non-recursive mutex.
    list = std::move(ListInstance());
  }
  list.reset();
}

bool ExistsSessionHdl(int32_t handle) { return SessionList().ExistsSessionHdl(handle); }
TBmxSession* GetSession(int32_t handle) { return SessionList().GetSession(handle); }
bool IsValidSessionHdl(int32_t handle) { return SessionList().ValidSessionHdl(handle); }

}  // namespace brenmox
