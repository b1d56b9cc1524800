#pragma once
// A list of pointers guarded by a recursive lock (the toolkit's
// TThreadList). LockList hands out the list with the lock held; the holder
// calls UnlockList (or uses a Locked guard). The same thread may lock again
// while it holds the lock. The list does not own what it points to.

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

template <class T>
class TThreadList {
public:
  std::vector<T*>& LockList() {
    FLock.lock();
    return FList;
  }
  void UnlockList() { FLock.unlock(); }

  // Holds the lock for a scope.
  class Locked {
  public:
    explicit Locked(TThreadList& List) : FOwner(List), FList(List.LockList()) {}
    ~Locked() { FOwner.UnlockList(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    std::vector<T*>& List() { return FList; }

  private:
    TThreadList& FOwner;
    std::vector<T*>& FList;
  };

  // Appends unless the item is there already.
  void Add(T* Item) {
    Locked l(*this);
    if (std::find(FList.begin(), FList.end(), Item) == FList.end()) FList.push_back(Item);
  }
  void Remove(T* Item) {
    Locked l(*this);
    auto it = std::find(FList.begin(), FList.end(), Item);
    if (it != FList.end()) FList.erase(it);
  }
  void Clear() {
    Locked l(*this);
    FList.clear();
  }
  size_t Count() {
    Locked l(*this);
    return FList.size();
  }

private:
  std::recursive_mutex FLock;
  std::vector<T*> FList;
};

}  // namespace platform
