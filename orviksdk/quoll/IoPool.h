// IoPool: the bounded thread pool that runs all background I/O of one
// quoll:// store (read-ahead chunks, upload parts, copy parts, concurrent
// probes), so that N open streams share its threads instead of starting
// threads of their own; and IoBudget, the bound on the bytes that the
// store's streams hold for that I/O.
//
// It is not the core's Executor: that one runs callers' asynchronous calls
// (strands, cancellation, completion callbacks); this one runs the
// backend's own requests, each awaited by the stream or call that queued it,
// and lives in the transport library that ServerCopy belongs to.
//
// Work queued on the pool must never wait for other work of the same pool
// (with every thread waiting, nothing would run): code that may run on a
// pool thread and fans out asks onPoolThread() and does the work inline.
//
// Thread-safe. Threads start with the first submission. The destructor
// runs what is still queued and joins the threads, so work may use what
// its owner destroys after the pool (the owner declares the pool last).
//
// Fork-safe (ForkSafety.h): in a child, the parent's threads are forgotten
// and new ones start with the child's first submission. Work that was
// queued or running at the fork is the parent's: the child never runs it,
// so nobody in the child may wait for a future submitted before the fork
// (streams drop such futures when they carry over a fork).
#ifndef ORVIKSDK_QUOLL_IOPOOL_H_
#define ORVIKSDK_QUOLL_IOPOOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orviksdk/core/Error.h"
#include "orviksdk/core/ForkSafety.h"

namespace ovk::quoll {

class IoPool : private ForkParticipant {
 public:
  explicit IoPool(int threads) : threads_(threads) {}
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Queues `work`; its Error arrives through the future.
  std::shared_future<Error> submit(std::function<Error()> work);
  // Whether the calling thread is one of this pool's.
  bool onPoolThread() const;
  int threads() const { return threads_; }

 private:
  void loop();
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;

  const int threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Error()>> queue_;
  // In a child: the parent's queued work, destroyed at the next submission
  // (not in the fork handler, where what it holds must not be released).
  std::deque<std::packaged_task<Error()>> forsaken_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  ForkRegistration forkRegistration_{this};
};

// Bytes that background I/O of a store may hold at once (read-ahead chunks,
// upload parts in flight and kept for reuse). A stream takes a lease before
// it starts such I/O; a stream that gets none goes on without background
// I/O (reading or uploading on its own thread), so no stream waits forever
// for the others.
//
// Thread-safe and fork-safe.
class IoBudget : private ForkParticipant {
 public:
  // Bytes taken from the budget, given back when the last owner of the
  // lease drops it (a stream and the background request it started may
  // both hold it, so that a stream can walk away from a request in flight).
  class Lease {
   public:
    Lease(IoBudget* budget, int64_t bytes, uint64_t generation)
        : budget_(budget), bytes_(bytes), generation_(generation) {}
    ~Lease() { budget_->giveBack(bytes_, generation_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    IoBudget* const budget_;
    const int64_t bytes_;
    const uint64_t generation_;  // ForkGeneration() when taken
  };

  explicit IoBudget(int64_t bytes) : total_(bytes), available_(bytes) {}

  // A lease on `bytes` if that many are free now, else null.
  std::shared_ptr<Lease> tryTake(int64_t bytes);
  // A lease on `bytes` even if fewer are free: for memory a stream cannot
  // work without. Taking it leaves that much less to background I/O, so
  // the two together stay within the budget while it can hold both.
  std::shared_ptr<Lease> take(int64_t bytes);

 private:
  // A child starts with the whole budget: leases held by the parent's
  // threads would never come back, so none taken before the fork counts.
  void giveBack(int64_t bytes, uint64_t generation);
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;

  const int64_t total_;
  std::mutex mu_;
  int64_t available_;  // guarded by mu_
  ForkRegistration forkRegistration_{this};
};

// Runs work(0) .. work(count - 1), at most `concurrency` at once on `pool`
// (the calling thread takes part), starting the next as soon as one
// finishes; after a failure nothing new starts. Returns the first failure
// in index order. On a pool thread everything runs inline, one by one.
Error RunBounded(IoPool& pool, size_t count, int concurrency,
                 const std::function<Error(size_t)>& work);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_IOPOOL_H_
