// ForkSafeMutex: a mutex that a child of fork() finds unlocked.
//
// The client holds some locks across whole blocking SDK calls (a reader's
// sequential read lock). fork() copies such a lock in the state it had, so
// a child whose parent had another thread inside a read would wait for a
// thread that it does not have, forever. The child gets every
// ForkSafeMutex unlocked instead (remade by a pthread_atfork handler, where
// only the forking thread runs). That is sound because such a lock only
// serialises calls: the state of the stream lives in the SDK, which
// carries its own streams over a fork (or refuses one that was busy).
//
// Lockable (works with std::lock_guard). Thread-safe.
#ifndef CLIENT_FORKSAFEMUTEX_H_
#define CLIENT_FORKSAFEMUTEX_H_

#include <mutex>

class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  friend struct ForkSafeMutexList;
  std::mutex mu_;
  ForkSafeMutex* prev_ = nullptr;  // in the process's list of them
  ForkSafeMutex* next_ = nullptr;
};

#endif  // CLIENT_FORKSAFEMUTEX_H_
