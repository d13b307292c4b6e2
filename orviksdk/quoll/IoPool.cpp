/*
 * Runs queued work on worker threads that pull packaged tasks from one deque under mu_ and sleep
 * on ready_ when it is empty; threads start in submit whenever none exist, which is at the first
 * submission and again in a child after a fork. The fork hooks hold mu_ across the fork. The child
 * forgets the parent's threads and parks its queued tasks in forsaken_ until the next submit.
 * IoBudget counts free bytes under its own mutex, and each lease remembers the fork generation it
 * was taken in. RunBounded spreads indices over the caller plus pool tasks that share one atomic
 * counter.
 */
#include "orviksdk/quoll/IoPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <string>

namespace ovk::quoll {
namespace {

// Set by each worker as it starts, so onPoolThread can tell this pool's threads from the caller's
// and from other pools' threads.
thread_local const IoPool* currentPool = nullptr;

}  // namespace

IoPool::~IoPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so a worker between its predicate check and its wait cannot miss the
    // wake-up.
    stopping_ = true;
  }
  ready_.notify_all();
  // A worker returns only once the queue is empty, so everything still queued runs before these
  // joins finish.
  for (std::thread& worker : workers_) worker.join();
}

std::shared_future<Error> IoPool::submit(std::function<Error()> work) {
  std::packaged_task<Error()> task(std::move(work));
  std::shared_future<Error> result = task.get_future().share();
  // Destroyed after the lock is released: the parent's work may hold
  // budget leases and buffers whose release takes other locks.
  std::deque<std::packaged_task<Error()>> forsaken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The inherited tasks move into a local and are destroyed after the lock is released, when
    // submit returns.
    forsaken.swap(forsaken_);
    if (workers_.empty()) {
      for (int i = 0; i < threads_; ++i) workers_.emplace_back(&IoPool::loop, this);
    }
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return result;
}

bool IoPool::onPoolThread() const { return currentPool == this; }

void IoPool::prepareFork() { mu_.lock(); }

void IoPool::parentAfterFork() { mu_.unlock(); }

void IoPool::childAfterFork() {
  Remake(&mu_);
  Remake(&ready_);
  ForgetThreads(&workers_);
  for (auto& task : queue_) forsaken_.push_back(std::move(task));
  queue_.clear();
}

void IoPool::loop() {
  currentPool = this;
  for (;;) {
    std::packaged_task<Error()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::shared_ptr<IoBudget::Lease> IoBudget::tryTake(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A refusal changes nothing; the caller goes on without background I/O.
    if (available_ < bytes) return nullptr;
    available_ -= bytes;
  }
  return std::make_shared<Lease>(this, bytes, ForkGeneration());
}

std::shared_ptr<IoBudget::Lease> IoBudget::take(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // This may leave available_ below zero; tryTake then fails until enough leases come back.
    available_ -= bytes;
  }
  return std::make_shared<Lease>(this, bytes, ForkGeneration());
}

void IoBudget::giveBack(int64_t bytes, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  // A lease taken before a fork carries an older generation; its bytes are dropped because
  // childAfterFork already reset available_ to total_.
  if (generation == ForkGeneration()) available_ += bytes;
}

void IoBudget::prepareFork() { mu_.lock(); }

void IoBudget::parentAfterFork() { mu_.unlock(); }

void IoBudget::childAfterFork() {
  Remake(&mu_);
  available_ = total_;
}

Error RunBounded(IoPool& pool, size_t count, int concurrency,
                 const std::function<Error(size_t)>& work) {
  std::vector<Error> errors(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Each runner takes the next index as soon as it is done with one, so
  // the window stays full until the work runs out.
  auto runner = [&] {
    // The atomic next++ hands each index to exactly one runner; after a failure no runner takes a
    // new index, but those already running finish.
    for (size_t i = next++; i < count && !failed; i = next++) {
      // On a pool thread an exception would end in a future that only
      // waits: it becomes this index's error instead.
      try {
        errors[i] = work(i);
      } catch (const std::bad_alloc&) {
        errors[i] = Error::Io("out of memory").withErrnum(ENOMEM);
      } catch (const std::exception& e) {
        errors[i] = Error::Io(std::string("internal error: ") + e.what());
      }
      if (!errors[i].ok()) failed = true;
    }
    return Error();
  };
  size_t helpers = 0;
  // For example, count 10 and concurrency 4 give 3 helpers, with the caller as the fourth runner;
  // concurrency 0 counts as 1, so nothing is submitted and all runs inline.
  if (!pool.onPoolThread() && count > 1) {
    helpers = std::min(count, static_cast<size_t>(std::max(1, concurrency))) - 1;
  }
  std::vector<std::shared_future<Error>> running;
  for (size_t i = 0; i < helpers; ++i) running.push_back(pool.submit(runner));
  runner();
  // This wait is required: the runners hold errors, next and failed by reference, and those are
  // locals of this call.
  for (auto& helper : running) helper.wait();
  for (const Error& error : errors) {
    if (!error.ok()) return error;
  }
  return Error();
}

}  // namespace ovk::quoll
