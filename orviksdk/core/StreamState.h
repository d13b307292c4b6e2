// StreamState: the core's side of one open stream, whichever its direction.
//
// A stream is either a ReadStreamState or a WriteStreamState, each holding
// the backend's stream of its direction; this base holds what every stream
// needs: the store it belongs to, its lifecycle (open, closed, abandoned),
// its lock and its place across fork(). Every call checks that the store
// is still ready (else OVK_ERR_NOT_INITIALISED) and the stream open (else
// OVK_ERR_INVALID_ARGUMENT), and calls are serialised as Backend.h
// promises (pread, preadv and length share the lock; the rest take it
// alone). Shared by the stream handle, handle contexts and queued requests,
// so freeing the stream handle while a request on it runs is safe.
// Thread-safe.
//
// The C functions take a stream handle of either direction:
// capi/StreamCalls.h sends each call to the side that serves it, and
// answers through answerCall a call that the stream has no side for.
//
// Across fork() (ForkSafety.h), a stream opened before it goes on in the
// parent as if nothing had happened. In the child:
// - a read stream is usable: its position is the child's own copy, and on
//   its first call there it forgets the read-ahead that the parent's
//   threads were doing (ReadStream::afterFork);
// - a write stream refuses every call, close and abandon included, with
//   OVK_ERR_NOT_SUPPORTED: its bytes, its multipart upload or temporary
//   file are the parent's, which alone may publish or discard them; and it
//   is never destroyed there, since its destructor would abort them;
// - a stream that another thread was using at the very moment of the fork
//   (its lock held, its state half-changed) refuses every call the same
//   way, instead of waiting for a lock that nobody will release.
#ifndef ORVIKSDK_CORE_STREAMSTATE_H_
#define ORVIKSDK_CORE_STREAMSTATE_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/Executor.h"
#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/core/StoreCore.h"

namespace ovk {

class ReadStreamState;
class WriteStreamState;

class StreamState : private ForkParticipant {
 public:
  virtual ~StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // The side that serves reads, or null: a stream opened for writing has
  // none. Fixed for the stream's life.
  virtual ReadStreamState* reader() { return nullptr; }
  // The side that serves writes, or null for a stream opened for reading.
  virtual WriteStreamState* writer() { return nullptr; }

  virtual Error tell(int64_t* position) = 0;
  virtual Error length(int64_t* length) = 0;
  // A second close after a successful one is a no-op success; a close
  // after abandon fails.
  Error close();

  // In a child of the process that opened the stream: a reader drops the
  // parent's background work once, a writer is refused, and so is a stream
  // that was busy at the fork. Every call runs it first, before it takes
  // the stream's lock; in the process that opened the stream, and after
  // the first call in a child, it only answers again what it answered.
  Error carryOverFork(const char* operation);

  // Answers `operation`, a call that this stream has no side for, after
  // the checks that every call makes first: carryOverFork, then, with the
  // lock shared, the store still ready. `answer(closed)` returns the
  // call's outcome, given the error that a closed stream gives every call
  // (success while the stream is open); the backend's stream is not
  // touched.
  template <typename F>
  Error answerCall(const char* operation, F&& answer) {
    return locked<Shared>(operation, [&] { return answer(closedError(operation)); });
  }

  const StorePath& path() const { return path_; }
  const std::shared_ptr<StoreCore>& core() const { return core_; }
  const std::shared_ptr<Strand>& strand() const { return strand_; }

 protected:
  using Exclusive = std::unique_lock<std::shared_mutex>;
  using Shared = std::shared_lock<std::shared_mutex>;

  // Bytes moved per step of the core's own copies through a buffer.
  static constexpr size_t kBufferBytes = 8 << 20;

  StreamState(std::shared_ptr<StoreCore> core, StorePath path)
      : path_(std::move(path)), core_(std::move(core)) {}

  // Runs `work()` for `operation` after what every call does first:
  // carryOverFork, then, with the lock held as `Lock` (Exclusive, or
  // Shared for the calls that may run together), the store ready. Open or
  // not: close and abandon answer a closed stream themselves.
  template <typename Lock, typename F>
  Error locked(const char* operation, F&& work) {
    Error err = carryOverFork(operation);
    if (!err.ok()) return err;
    Lock lock(mu_);
    err = ready(operation);
    if (!err.ok()) return err;
    return work();
  }
  // As locked, for a call that needs the stream open.
  template <typename Lock, typename F>
  Error run(const char* operation, F&& work) {
    return locked<Lock>(operation, [&] {
      Error closed = closedError(operation);
      return closed.ok() ? work() : closed;
    });
  }
  // The store is ready and the stream open. Called with mu_ held.
  Error usable(const char* operation);
  Error checkFd(const char* operation, int fd, int64_t offset) const;
  // Whether another thread was using the stream when the process forked;
  // set in a child only, before its threads start.
  bool busyAtFork() const { return busyAtFork_; }

  std::shared_mutex mu_;
  bool closed_ = false;             // guarded by mu_
  bool abandoned_ = false;          // guarded by mu_; closed_ is set too
  const StorePath path_;
  // The process generation the stream serves. A reader moves it to the
  // child's on its first call there; a writer keeps the one it opened in.
  std::atomic<uint64_t> generation_{ForkGeneration()};

 private:
  // The first call in a child of the process the stream served
  // (carryOverFork), with `current` the child's generation.
  virtual Error enterChild(const char* operation, uint64_t current) = 0;
  // Closes the backend's stream, with mu_ held, once close() found the
  // stream open.
  virtual Error closeStream() = 0;
  // The store is ready. Called with mu_ held.
  Error ready(const char* operation);
  // The error every call gets on a closed stream; success while it is
  // open. Called with mu_ held.
  Error closedError(const char* operation) const;
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;

  const std::shared_ptr<StoreCore> core_;
  const std::shared_ptr<Strand> strand_ = std::make_shared<Strand>();
  bool lockedForFork_ = false;  // prepareFork got mu_
  bool busyAtFork_ = false;
  ForkRegistration forkRegistration_{this};
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_STREAMSTATE_H_
