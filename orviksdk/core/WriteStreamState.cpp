/*
 * Implements the write side of a stream. Each call goes through run or locked, with the lock
 * exclusive except for length. copyFrom and writeFromFd first try the backend's own transfer, then
 * fall back to a loop through an 8 MiB buffer. broken_ records a failure part-way through either
 * of those. From then on, write, flush and close return that error instead of publishing partial
 * bytes.
 */
#include "orviksdk/core/WriteStreamState.h"

#include <string>
#include <vector>

#include "orviksdk/core/FdTransfer.h"

namespace ovk {

WriteStreamState::~WriteStreamState() {
  // What the child cannot use is the parent's to finish: destroying it here
  // would abort the parent's upload or remove its temporary file.
  if (busyAtFork() || generation_.load() != ForkGeneration()) {
    // Moving the unique_ptr into a shared_ptr leaves stream_ null, so its own destructor has
    // nothing left to destroy.
    KeepUntilExit(std::shared_ptr<WriteStream>(std::move(stream_)));
  }
}

Error WriteStreamState::enterChild(const char* operation, uint64_t) {
  return Error::NotSupported(std::string(operation) + " " + path_.display() +
                             ": the stream was opened for writing in the parent process; "
                             "only the parent can write or close it");
}

Error WriteStreamState::write(const char* data, uint64_t n) {
  return run<Exclusive>("write", [&] {
    // A null pointer with n of 0 is accepted as an empty write.
    if (data == nullptr && n > 0) {
      return Error::InvalidArgument("write " + path_.display() + ": no data");
    }
    if (!broken_.ok()) return broken_;
    return stream_->write(data, n);
  });
}

Error WriteStreamState::flush() {
  return run<Exclusive>("flush", [&] { return broken_.ok() ? stream_->flush() : broken_; });
}

Error WriteStreamState::tell(int64_t* position) {
  return run<Exclusive>("tell", [&] { return stream_->tell(position); });
}

Error WriteStreamState::length(int64_t* length) {
  // Shared lock: length may run alongside other shared calls.
  return run<Shared>("getFileLength", [&] { return stream_->length(length); });
}

Error WriteStreamState::closeStream() { return broken_.ok() ? stream_->close() : broken_; }

Error WriteStreamState::abandon() {
  return locked<Exclusive>("abandon", [&] {
    if (closed_) return Error();
    stream_->abandon();
    closed_ = true;
    abandoned_ = true;
    return Error();
  });
}

Error WriteStreamState::copyFrom(ReadStreamState& source, int64_t* copied) {
  // Both streams' fork checks run before any lock is taken, as carryOverFork must.
  Error forked = carryOverFork("copyFrom");
  if (forked.ok()) forked = source.carryOverFork("copyFrom");
  if (!forked.ok()) return forked;
  // Always the writer before its source, so two copies can never wait for
  // each other's locks.
  Exclusive lock(mu_);
  Error err = usable("copyFrom");
  if (!err.ok()) return err;
  Exclusive sourceLock(source.mu_);
  err = source.usable("copyFrom");
  if (!err.ok()) return err;
  if (!broken_.ok()) return broken_;
  // When the backend's copyFrom handles the copy itself, err holds its outcome and broken_ is left
  // untouched.
  if (stream_->copyFrom(*source.stream_, copied, &err)) return err;

  std::vector<char> buffer(kBufferBytes);
  int64_t total = 0;
  for (;;) {
    // A read returns got >= 0 bytes, or -1 at end of file. For a 20 MiB rest, reads of 8, 8 and 4
    // MiB then -1 give total 20 MiB.
    int64_t got = -1;
    err = source.stream_->read(buffer.data(), buffer.size(), &got);
    if (err.ok() && got >= 0) err = stream_->write(buffer.data(), static_cast<uint64_t>(got));
    if (!err.ok()) {
      // Either a read or a write failing breaks the stream, since earlier chunks may already be
      // appended.
      broken_ = err;
      return err;
    }
    if (got < 0) break;
    total += got;
  }
  *copied = total;
  return Error();
}

Error WriteStreamState::writeFromFd(int fd, int64_t offset, int64_t* count) {
  *count = 0;
  return run<Exclusive>("writeFromFd", [&] {
    Error err = checkFd("writeFromFd", fd, offset);
    if (!err.ok()) return err;
    if (!broken_.ok()) return broken_;
    if (!stream_->writeFromFd(fd, offset, count, &err)) {
      const std::string operation = "writeFromFd " + path_.display();
      std::vector<char> buffer(kBufferBytes);
      for (;;) {
        size_t got = 0;
        // Reads at offset + *count, never through the descriptor's own offset. With offset 100,
        // the second read starts at 100 + 8388608. got == 0 ends the loop at end of file.
        err = ReadFd(fd, buffer.data(), buffer.size(), offset + *count, operation, &got);
        *count += static_cast<int64_t>(got);
        if (err.ok() && got > 0) err = stream_->write(buffer.data(), got);
        if (!err.ok() || got == 0) break;
      }
    }
    // Failures of checkFd or an already broken stream returned earlier and do not reach this
    // point.
    if (!err.ok()) broken_ = err;
    return err;
  });
}

}  // namespace ovk
