/*
 * Implements the checks that every stream call makes before touching the backend (fork state,
 * store ready, stream open), the shared close logic, and the fork hooks. Before a fork,
 * prepareFork tries to take the stream's lock and records whether it got it. In the child,
 * childAfterFork uses that record to decide whether the stream is usable. carryOverFork then
 * answers each call there: it refuses a stream that was busy at the fork, and hands the first call
 * of a new generation to the subclass's enterChild.
 */
#include "orviksdk/core/StreamState.h"

#include <string>

namespace ovk {

Error StreamState::carryOverFork(const char* operation) {
  // Checked before anything else, so a stream whose lock another thread held at the fork never
  // reaches enterChild or tries to take mu_.
  if (busyAtFork_) {
    return Error::NotSupported(std::string(operation) + " " + path_.display() +
                               ": another thread was using the stream when the process "
                               "forked; it cannot be used in the child");
  }
  const uint64_t current = ForkGeneration();
  // Once a reader's enterChild has moved generation_ to the child's, later calls return here at
  // once. A writer keeps the parent's generation, so every call in the child reaches enterChild
  // and is refused.
  if (generation_.load(std::memory_order_acquire) == current) return Error();
  return enterChild(operation, current);
}

// try_lock rather than lock, so a stream in use never holds up the fork; a failure is remembered
// and turns into busyAtFork_ in the child.
void StreamState::prepareFork() { lockedForFork_ = mu_.try_lock(); }

void StreamState::parentAfterFork() {
  if (lockedForFork_) mu_.unlock();
}

void StreamState::childAfterFork() {
  if (lockedForFork_) {
    Remake(&mu_);
  } else {
    busyAtFork_ = true;
  }
}

Error StreamState::ready(const char* operation) {
  // Only the outcome matters here; the backend pointer is discarded.
  Backend* unused;
  return core_->backend(operation, &unused);
}

Error StreamState::closedError(const char* operation) const {
  if (!closed_) return Error();
  return Error::InvalidArgument(std::string(operation) + " " + path_.display() +
                                (abandoned_ ? ": the stream was abandoned"
                                            : ": the stream is closed"));
}

Error StreamState::usable(const char* operation) {
  Error err = ready(operation);
  return err.ok() ? closedError(operation) : err;
}

Error StreamState::close() {
  return locked<Exclusive>("close", [&] {
    if (abandoned_) {
      return Error::InvalidArgument("close " + path_.display() +
                                    ": the stream was abandoned; nothing was published");
    }
    if (closed_) return Error();
    Error err = closeStream();
    // closed_ is set only on success, so a failed close leaves the stream open and a later close
    // tries closeStream again.
    if (err.ok()) closed_ = true;
    return err;
  });
}

Error StreamState::checkFd(const char* operation, int fd, int64_t offset) const {
  if (fd < 0) {
    return Error::InvalidArgument(std::string(operation) + " " + path_.display() +
                                  ": invalid descriptor " + std::to_string(fd));
  }
  if (offset < 0) {
    return Error::InvalidArgument(std::string(operation) + " " + path_.display() +
                                  ": negative offset " + std::to_string(offset));
  }
  return Error();
}

}  // namespace ovk
