#include "client/ForkSafeMutex.h"

#include <pthread.h>

#include <new>

// Every live ForkSafeMutex. Never destroyed: mutexes may go while the
// process exits.
struct ForkSafeMutexList {
  std::mutex mu;
  ForkSafeMutex* head = nullptr;  // guarded by mu

  static ForkSafeMutexList& Get() {
    static ForkSafeMutexList* list = [] {
      auto* made = new ForkSafeMutexList;
      pthread_atfork(&Prepare, &Parent, &Child);
      return made;
    }();
    return *list;
  }

  // The list's own lock is held across the fork, so the child walks a
  // whole list.
  static void Prepare() { Get().mu.lock(); }
  static void Parent() { Get().mu.unlock(); }
  static void Child() {
    ForkSafeMutexList& list = Get();
    for (ForkSafeMutex* m = list.head; m != nullptr; m = m->next_) {
      new (&m->mu_) std::mutex();
    }
    new (&list.mu) std::mutex();
  }
};

ForkSafeMutex::ForkSafeMutex() {
  ForkSafeMutexList& list = ForkSafeMutexList::Get();
  std::lock_guard<std::mutex> lock(list.mu);
  next_ = list.head;
  if (list.head != nullptr) list.head->prev_ = this;
  list.head = this;
}

ForkSafeMutex::~ForkSafeMutex() {
  ForkSafeMutexList& list = ForkSafeMutexList::Get();
  std::lock_guard<std::mutex> lock(list.mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    list.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}
