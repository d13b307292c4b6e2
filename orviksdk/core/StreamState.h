// StreamState: the core's side of one open stream.
//
// Wraps the backend's Stream and enforces what every backend relies on:
// the store is still ready (else OVK_ERR_NOT_INITIALISED), the stream is
// open and was opened for the call's direction (else
// OVK_ERR_INVALID_ARGUMENT), and calls are serialised as Backend.h
// promises (pread, preadv and length share the lock; the rest take it
// alone). Shared by the stream handle, handle contexts and queued requests,
// so freeing the stream handle while a request on it runs is safe.
// Thread-safe.
//
// Across fork() (ForkSafety.h), a stream opened before it goes on in the
// parent as if nothing had happened. In the child:
// - a read stream is usable: its position is the child's own copy, and on
//   its first call there it forgets the read-ahead that the parent's
//   threads were doing (Stream::afterFork);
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
#include <memory>
#include <shared_mutex>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/Executor.h"
#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/core/StoreCore.h"

namespace ovk {

class StreamState : private ForkParticipant {
 public:
  StreamState(std::shared_ptr<StoreCore> core, std::unique_ptr<Stream> stream,
              StorePath path, bool forReading)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        path_(std::move(path)),
        forReading_(forReading) {}
  ~StreamState();

  Error read(char* buffer, uint64_t n, int64_t* got);
  Error pread(char* buffer, uint64_t n, int64_t offset, int64_t* got);
  Error preadv(const std::vector<ReadRange>& ranges, int64_t* total);
  Error write(const char* data, uint64_t n);
  Error flush();
  Error tell(int64_t* position);
  Error seek(int64_t offset, int64_t* position);
  Error length(int64_t* length);
  // A second close after a successful one is a no-op success.
  Error close();
  // Discards a write stream without publishing (Stream::abandon); later
  // calls but abandon fail, close included. A no-op on a closed stream.
  Error abandon();
  // Appends the rest of `source`, a read stream (of any store), to this
  // write stream: by the backend's own copy where it has one for that
  // source, else through a buffer. *copied = the bytes appended.
  Error copyFrom(StreamState& source, int64_t* copied);
  // Appends the bytes of the caller's descriptor `fd` from `offset` to the
  // end of its file to this write stream. A failure breaks the stream as a
  // failed copy does. *count = the bytes read from the descriptor.
  Error writeFromFd(int fd, int64_t offset, int64_t* count);
  // Writes the rest of this read stream to `fd` at `offset`. *count = the
  // bytes written to the descriptor.
  Error readToFd(int fd, int64_t offset, int64_t* count);

  const std::shared_ptr<StoreCore>& core() const { return core_; }
  const std::shared_ptr<Strand>& strand() const { return strand_; }

 private:
  // In a child of the process that opened the stream: readers drop the
  // parent's background work once, everything else is refused. Called by
  // every operation before it takes mu_.
  Error carryOverFork(const char* operation);
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;
  // Checks that the store is ready and the stream open for this direction.
  Error usable(const char* operation, bool reading);
  Error checkFd(const char* operation, int fd, int64_t offset) const;

  const std::shared_ptr<StoreCore> core_;
  std::shared_mutex mu_;
  std::unique_ptr<Stream> stream_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool abandoned_ = false;          // guarded by mu_; closed_ is set too
  // Set when a buffered copy or a writeFromFd failed part-way: later
  // writes, flushes and closes report it, so that a partial copy is never
  // published.
  Error broken_;                    // guarded by mu_
  const StorePath path_;
  const bool forReading_;
  const std::shared_ptr<Strand> strand_ = std::make_shared<Strand>();
  // The process generation the stream serves; set under mu_.
  std::atomic<uint64_t> generation_{ForkGeneration()};
  bool lockedForFork_ = false;  // prepareFork got mu_
  bool busyAtFork_ = false;     // set in a child only, before its threads start
  ForkRegistration forkRegistration_{this};
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_STREAMSTATE_H_
