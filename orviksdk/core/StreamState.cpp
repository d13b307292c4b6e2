#include "orviksdk/core/StreamState.h"

#include <mutex>
#include <vector>

#include "orviksdk/core/FdTransfer.h"

namespace ovk {

StreamState::~StreamState() {
  // What the child cannot use is the parent's to finish: destroying it here
  // would abort the parent's upload or remove its temporary file.
  if (busyAtFork_ || (!forReading_ && generation_.load() != ForkGeneration())) {
    KeepUntilExit(std::shared_ptr<Stream>(std::move(stream_)));
  }
}

Error StreamState::carryOverFork(const char* operation) {
  if (busyAtFork_) {
    return Error::NotSupported(std::string(operation) + " " + path_.display() +
                               ": another thread was using the stream when the process "
                               "forked; it cannot be used in the child");
  }
  const uint64_t current = ForkGeneration();
  if (generation_.load(std::memory_order_acquire) == current) return Error();
  if (!forReading_) {
    return Error::NotSupported(std::string(operation) + " " + path_.display() +
                               ": the stream was opened for writing in the parent process; "
                               "only the parent can write or close it");
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (generation_.load(std::memory_order_relaxed) != current) {
    if (!closed_) stream_->afterFork();
    generation_.store(current, std::memory_order_release);
  }
  return Error();
}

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

Error StreamState::usable(const char* operation, bool reading) {
  Backend* unused;
  Error err = core_->backend(operation, &unused);
  if (!err.ok()) return err;
  if (closed_) {
    return Error::InvalidArgument(std::string(operation) + " " + path_.display() +
                                  (abandoned_ ? ": the stream was abandoned"
                                              : ": the stream is closed"));
  }
  if (reading != forReading_) {
    return Error::InvalidArgument(std::string(operation) + " " + path_.display() +
                                  (forReading_ ? ": the stream was opened for reading"
                                               : ": the stream was opened for writing"));
  }
  return Error();
}

Error StreamState::read(char* buffer, uint64_t n, int64_t* got) {
  Error forked = carryOverFork("read");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("read", true);
  if (!err.ok()) return err;
  if (buffer == nullptr && n > 0) {
    return Error::InvalidArgument("read " + path_.display() + ": no buffer");
  }
  return stream_->read(buffer, n, got);
}

Error StreamState::pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) {
  Error forked = carryOverFork("pread");
  if (!forked.ok()) return forked;
  std::shared_lock<std::shared_mutex> lock(mu_);
  Error err = usable("pread", true);
  if (!err.ok()) return err;
  if (buffer == nullptr && n > 0) {
    return Error::InvalidArgument("pread " + path_.display() + ": no buffer");
  }
  if (offset < 0) {
    return Error::InvalidArgument("pread " + path_.display() + ": negative offset " +
                                  std::to_string(offset));
  }
  return stream_->pread(buffer, n, offset, got);
}

Error StreamState::preadv(const std::vector<ReadRange>& ranges, int64_t* total) {
  Error forked = carryOverFork("preadv");
  if (!forked.ok()) return forked;
  std::shared_lock<std::shared_mutex> lock(mu_);
  Error err = usable("preadv", true);
  if (!err.ok()) return err;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ReadRange& r = ranges[i];
    if (r.length < 0 || r.offset < 0 || (r.buffer == nullptr && r.length > 0)) {
      return Error::InvalidArgument("preadv " + path_.display() + ": range " +
                                    std::to_string(i) + " (offset " +
                                    std::to_string(r.offset) + ", length " +
                                    std::to_string(r.length) + ") is invalid");
    }
  }
  return stream_->preadv(ranges, total);
}

Error StreamState::write(const char* data, uint64_t n) {
  Error forked = carryOverFork("write");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("write", false);
  if (!err.ok()) return err;
  if (data == nullptr && n > 0) {
    return Error::InvalidArgument("write " + path_.display() + ": no data");
  }
  if (!broken_.ok()) return broken_;
  return stream_->write(data, n);
}

Error StreamState::flush() {
  Error forked = carryOverFork("flush");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("flush", forReading_);
  if (!err.ok()) return err;
  // Nothing is buffered on a read stream.
  if (forReading_) return Error();
  return broken_.ok() ? stream_->flush() : broken_;
}

Error StreamState::tell(int64_t* position) {
  Error forked = carryOverFork("tell");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("tell", forReading_);
  if (!err.ok()) return err;
  return stream_->tell(position);
}

Error StreamState::seek(int64_t offset, int64_t* position) {
  Error forked = carryOverFork("seek");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("seek", forReading_);
  if (!err.ok()) return err;
  if (offset < 0) {
    return Error::InvalidArgument("seek " + path_.display() + ": negative offset " +
                                  std::to_string(offset));
  }
  return stream_->seek(offset, position);
}

Error StreamState::length(int64_t* length) {
  Error forked = carryOverFork("getFileLength");
  if (!forked.ok()) return forked;
  std::shared_lock<std::shared_mutex> lock(mu_);
  Error err = usable("getFileLength", forReading_);
  if (!err.ok()) return err;
  return stream_->length(length);
}

Error StreamState::close() {
  Error forked = carryOverFork("close");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Backend* unused;
  Error err = core_->backend("close", &unused);
  if (!err.ok()) return err;
  if (abandoned_) {
    return Error::InvalidArgument("close " + path_.display() +
                                  ": the stream was abandoned; nothing was published");
  }
  if (closed_) return Error();
  if (!broken_.ok()) return broken_;
  err = stream_->close();
  if (err.ok()) closed_ = true;
  return err;
}

Error StreamState::abandon() {
  Error forked = carryOverFork("abandon");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Backend* unused;
  Error err = core_->backend("abandon", &unused);
  if (!err.ok()) return err;
  if (closed_) return Error();
  if (forReading_) {
    return Error::InvalidArgument("abandon " + path_.display() +
                                  ": the stream was opened for reading");
  }
  stream_->abandon();
  closed_ = true;
  abandoned_ = true;
  return Error();
}

Error StreamState::copyFrom(StreamState& source, int64_t* copied) {
  if (&source == this) {
    return Error::InvalidArgument("copyFrom " + path_.display() + ": a stream onto itself");
  }
  Error forked = carryOverFork("copyFrom");
  if (forked.ok()) forked = source.carryOverFork("copyFrom");
  if (!forked.ok()) return forked;
  // Always this (a write stream) before the source (a read stream), so two
  // copies can never wait for each other's locks.
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("copyFrom", false);
  if (!err.ok()) return err;
  std::unique_lock<std::shared_mutex> sourceLock(source.mu_);
  err = source.usable("copyFrom", true);
  if (!err.ok()) return err;
  if (!broken_.ok()) return broken_;
  if (stream_->copyFrom(*source.stream_, copied, &err)) return err;

  constexpr size_t kCopyBufferBytes = 8 << 20;
  std::vector<char> buffer(kCopyBufferBytes);
  int64_t total = 0;
  for (;;) {
    int64_t got = -1;
    err = source.stream_->read(buffer.data(), buffer.size(), &got);
    if (err.ok() && got >= 0) err = stream_->write(buffer.data(), static_cast<uint64_t>(got));
    if (!err.ok()) {
      broken_ = err;
      return err;
    }
    if (got < 0) break;
    total += got;
  }
  *copied = total;
  return Error();
}

// Bytes moved per step of the core's own transfer through a buffer.
constexpr size_t kFdBufferBytes = 8 << 20;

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

Error StreamState::writeFromFd(int fd, int64_t offset, int64_t* count) {
  *count = 0;
  Error forked = carryOverFork("writeFromFd");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("writeFromFd", false);
  if (err.ok()) err = checkFd("writeFromFd", fd, offset);
  if (!err.ok()) return err;
  if (!broken_.ok()) return broken_;
  if (!stream_->writeFromFd(fd, offset, count, &err)) {
    const std::string operation = "writeFromFd " + path_.display();
    std::vector<char> buffer(kFdBufferBytes);
    for (;;) {
      size_t got = 0;
      err = ReadFd(fd, buffer.data(), buffer.size(), offset + *count, operation, &got);
      *count += static_cast<int64_t>(got);
      if (err.ok() && got > 0) err = stream_->write(buffer.data(), got);
      if (!err.ok() || got == 0) break;
    }
  }
  if (!err.ok()) broken_ = err;
  return err;
}

Error StreamState::readToFd(int fd, int64_t offset, int64_t* count) {
  *count = 0;
  Error forked = carryOverFork("readToFd");
  if (!forked.ok()) return forked;
  std::unique_lock<std::shared_mutex> lock(mu_);
  Error err = usable("readToFd", true);
  if (err.ok()) err = checkFd("readToFd", fd, offset);
  if (!err.ok()) return err;
  if (stream_->readToFd(fd, offset, count, &err)) return err;
  const std::string operation = "readToFd " + path_.display();
  std::vector<char> buffer(kFdBufferBytes);
  for (;;) {
    int64_t got = -1;
    err = stream_->read(buffer.data(), buffer.size(), &got);
    if (!err.ok() || got < 0) return err;
    size_t written = 0;
    err = WriteFd(fd, buffer.data(), static_cast<size_t>(got), offset + *count, operation,
                  &written);
    *count += static_cast<int64_t>(written);
    if (!err.ok()) return err;
  }
}

}  // namespace ovk
