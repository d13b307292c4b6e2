// ForkSafety: what lets a store made before fork() serve the child too.
//
// fork() copies the whole memory of a process but only the thread that
// calls it. A store that has served requests owns threads (the async
// executor's, the quoll I/O pool's) that wait on condition variables, locks
// that those threads may hold at that very moment, and HTTP connections
// whose TCP and TLS state the parent keeps using. Copied as they are, the
// child would queue work for threads that do not exist and wait for it
// forever, block on a lock whose owner is gone, or speak on the parent's
// TLS connection and corrupt it for both. Python's multiprocessing and
// PyTorch's DataLoader fork by default on Linux, with stores the parent
// made, so a store must simply work in the child.
//
// Every object that owns such state registers a ForkParticipant for its
// lifetime (a ForkRegistration member). The handlers that pthread_atfork
// runs around every fork() of the process:
// - before the fork, take each participant's locks (prepareFork), so that
//   no thread is inside one of their critical sections while memory is
//   copied: the child gets whole queues, lists and counters;
// - in the parent, release them (parentAfterFork): the parent goes on as
//   if nothing had happened;
// - in the child, where only the forking thread runs, rebuild what did not
//   survive (childAfterFork): locks and condition variables are made anew,
//   the parent's threads are forgotten without a join (new ones start with
//   the next request), work queued for them is set aside, connections are
//   given up without a byte sent on them.
// ForkGeneration() goes up by one in every child. What belongs to the
// parent's activity (an open stream, an asynchronous request) records it
// when it starts and compares it on use, so a child never waits for work
// that a thread of the parent was doing.
//
// The locks taken before the fork are leaf locks: no thread holds one while
// it waits for another lock or creates or destroys a participant, so taking
// them all, in any order, cannot deadlock. A lock that is held across
// blocking I/O (a stream's) is only tried, never waited for: what was busy
// at the fork reports so in the child instead.
//
// Handlers run with the registry's lock held: a participant's handler must
// not create or destroy a participant.
#ifndef ORVIKSDK_CORE_FORKSAFETY_H_
#define ORVIKSDK_CORE_FORKSAFETY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ovk {

class ForkParticipant {
 public:
  // Takes the participant's locks (or tries them).
  virtual void prepareFork() = 0;
  // Releases what prepareFork took.
  virtual void parentAfterFork() = 0;
  // Only the forking thread exists: rebuilds locks, threads, connections.
  virtual void childAfterFork() = 0;

 protected:
  ~ForkParticipant() = default;
};

// Registers a participant for the lifetime of this object. Declare it as
// the owner's last member: it is then registered once everything the
// handlers touch exists, and unregistered before any of that is destroyed.
class ForkRegistration {
 public:
  explicit ForkRegistration(ForkParticipant* participant);
  ~ForkRegistration();
  ForkRegistration(const ForkRegistration&) = delete;
  ForkRegistration& operator=(const ForkRegistration&) = delete;

 private:
  friend struct ForkRegistry;
  ForkParticipant* const participant_;
  ForkRegistration* prev_ = nullptr;
  ForkRegistration* next_ = nullptr;
};

// A mutex held only briefly and never while waiting for anything (a leaf
// lock), for state that needs no other handling across a fork: it is held
// across every fork, so a child gets it free and what it guards whole.
// Lockable (works with std::lock_guard).
class LeafMutex : private ForkParticipant {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  void prepareFork() override { mu_.lock(); }
  void parentAfterFork() override { mu_.unlock(); }
  void childAfterFork() override { new (&mu_) std::mutex(); }

  std::mutex mu_;
  ForkRegistration forkRegistration_{this};
};

// 0 in the process that loaded the SDK; one more in each child than in its
// parent.
uint64_t ForkGeneration();

// Makes `*object` anew in place without running its destructor: for a lock
// or condition variable copied in a state that belonged to the parent's
// threads (a condition variable counts waiters that do not exist here).
template <typename T>
void Remake(T* object) {
  new (object) T();
}

// Forgets threads that the fork did not copy: they become not joinable
// without a join or detach, either of which would wait for, or touch the
// descriptor of, a thread this process does not have.
void ForgetThreads(std::vector<std::thread>* threads);

// Keeps `object` until the process exits, never destroying it: for what a
// child must not tear down because the parent still owns its effects (a
// write stream whose destructor would abort the parent's upload).
void KeepUntilExit(std::shared_ptr<void> object);

}  // namespace ovk

#endif  // ORVIKSDK_CORE_FORKSAFETY_H_
