/*
 * Checks the arguments of each read-side call, then forwards it to the backend's ReadStream inside
 * run. The position-moving calls read, seek, tell and readToFd use run<Exclusive>. pread, preadv
 * and length carry their own offset or change no position, and use run<Shared>. After a fork,
 * enterChild brings the stream into the child's fork generation.
 */
#include "orviksdk/core/ReadStreamState.h"

#include <string>

#include "orviksdk/core/FdTransfer.h"

namespace ovk {

ReadStreamState::~ReadStreamState() {
  // Another thread was in the middle of a call on it at the fork: its state
  // may be half-changed, and tearing it down could touch the read-ahead
  // that the parent's threads own.
  if (busyAtFork()) KeepUntilExit(std::shared_ptr<ReadStream>(std::move(stream_)));
}

Error ReadStreamState::enterChild(const char*, uint64_t current) {
  Exclusive lock(mu_);
  // generation_ holds the fork generation the stream was last adjusted for; only a mismatch calls
  // afterFork, so later calls in the same child skip it, and a closed stream is only marked
  // current.
  if (generation_.load(std::memory_order_relaxed) != current) {
    if (!closed_) stream_->afterFork();
    generation_.store(current, std::memory_order_release);
  }
  return Error();
}

Error ReadStreamState::read(char* buffer, uint64_t n, int64_t* got) {
  return run<Exclusive>("read", [&] {
    // A null buffer is accepted for a zero-byte read.
    if (buffer == nullptr && n > 0) {
      return Error::InvalidArgument("read " + path_.display() + ": no buffer");
    }
    return stream_->read(buffer, n, got);
  });
}

Error ReadStreamState::pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) {
  return run<Shared>("pread", [&] {
    if (buffer == nullptr && n > 0) {
      return Error::InvalidArgument("pread " + path_.display() + ": no buffer");
    }
    if (offset < 0) {
      return Error::InvalidArgument("pread " + path_.display() + ": negative offset " +
                                    std::to_string(offset));
    }
    return stream_->pread(buffer, n, offset, got);
  });
}

Error ReadStreamState::preadv(const std::vector<ReadRange>& ranges, int64_t* total) {
  return run<Shared>("preadv", [&] {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ReadRange& r = ranges[i];
      // Every range is checked before any is read, so one bad range fails the call with nothing
      // read; i in the message is that range's index.
      if (r.length < 0 || r.offset < 0 || (r.buffer == nullptr && r.length > 0)) {
        return Error::InvalidArgument("preadv " + path_.display() + ": range " +
                                      std::to_string(i) + " (offset " +
                                      std::to_string(r.offset) + ", length " +
                                      std::to_string(r.length) + ") is invalid");
      }
    }
    return stream_->preadv(ranges, total);
  });
}

Error ReadStreamState::seek(int64_t offset, int64_t* position) {
  return run<Exclusive>("seek", [&] {
    if (offset < 0) {
      return Error::InvalidArgument("seek " + path_.display() + ": negative offset " +
                                    std::to_string(offset));
    }
    return stream_->seek(offset, position);
  });
}

Error ReadStreamState::tell(int64_t* position) {
  return run<Exclusive>("tell", [&] { return stream_->tell(position); });
}

Error ReadStreamState::length(int64_t* length) {
  return run<Shared>("getFileLength", [&] { return stream_->length(length); });
}

Error ReadStreamState::readToFd(int fd, int64_t offset, int64_t* count) {
  *count = 0;
  return run<Exclusive>("readToFd", [&] {
    Error err = checkFd("readToFd", fd, offset);
    if (!err.ok()) return err;
    // A true return means the backend did the whole transfer its own way and err holds its result;
    // false falls back to the buffered copy below.
    if (stream_->readToFd(fd, offset, count, &err)) return err;
    const std::string operation = "readToFd " + path_.display();
    std::vector<char> buffer(kBufferBytes);
    for (;;) {
      int64_t got = -1;
      err = stream_->read(buffer.data(), buffer.size(), &got);
      // The copy stops on an error or a negative got (got starts at -1, so a read that sets no
      // count stops too), with err as the result.
      if (!err.ok() || got < 0) return err;
      size_t written = 0;
      // Each chunk lands at offset + *count; starting at offset 100, after 4096 bytes the next
      // chunk goes to 4196. written is added even on error so *count reports partial progress.
      err = WriteFd(fd, buffer.data(), static_cast<size_t>(got), offset + *count, operation,
                    &written);
      *count += static_cast<int64_t>(written);
      if (!err.ok()) return err;
    }
  });
}

}  // namespace ovk
