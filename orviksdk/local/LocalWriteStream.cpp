#include "orviksdk/local/LocalWriteStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orviksdk/core/FdTransfer.h"
#include "orviksdk/local/ErrnoError.h"
#include "orviksdk/local/FileIo.h"
#include "orviksdk/local/LocalReadStream.h"
#include "orviksdk/local/TempFiles.h"

namespace ovk {
namespace local {

namespace {

// Writes smaller than this are gathered, so that many small writes cost
// few system calls; larger ones go straight to the file.
constexpr size_t kBufferSize = 256 * 1024;
// The first allocation of the buffer; it doubles from there as needed.
constexpr size_t kFirstBuffer = 16 * 1024;

// Whether O_TMPFILE files can be given a name: that goes through /proc.
bool CanLinkAnonymous() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Error LocalWriteStream::Open(Fd dir, const StorePath& path, bool append, int32_t perm,
                             bool fsync, std::unique_ptr<WriteStream>* out) {
  std::unique_ptr<LocalWriteStream> stream(new LocalWriteStream(std::move(dir), path, fsync));
  const std::string& name = stream->name_;
  int dirfd = stream->dir_.get();

  struct stat st;
  bool exists = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return ErrnoError(errno, "open", path);
  if (exists && S_ISDIR(st.st_mode)) {
    return Error::AlreadyExists("open " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }

  stream->append_ = append;
  stream->existed_ = exists;
  if (append && exists) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno, "open", path);
    stream->base_ = Fd::Owned(fd);
    if (::fstat(fd, &st) != 0) return ErrnoError(errno, "open", path);
    if (!S_ISREG(st.st_mode)) {
      return Error::AlreadyExists("open " + path.display() + ": not a regular file");
    }
    stream->baseStat_ = st;
  }

  Error err = stream->createTemp(perm);
  if (!err.ok()) return err;
  // Rewriting a file keeps its permission bits, as truncating it would.
  if (exists && S_ISREG(st.st_mode) && ::fchmod(stream->file_.get(), st.st_mode & 0777) != 0) {
    return ErrnoError(errno, "open", path);
  }
  if (stream->base_.valid()) {
    int64_t kept = 0;
    err = stream->appendFrom(stream->base_.get(), 0, "open for append", &kept);
    if (!err.ok()) return err;
  }
  *out = std::move(stream);
  return Error();
}

LocalWriteStream::~LocalWriteStream() { discard(); }

Error LocalWriteStream::createTemp(int32_t perm) {
  int dirfd = dir_.get();
  if (CanLinkAnonymous()) {
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, perm);
    if (fd >= 0) {
      file_ = Fd::Owned(fd);
      anonymous_ = true;
      return Error();
    }
    int err = errno;
    // These mean "this file system has no O_TMPFILE": fall back to a name.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
      return ErrnoError(err, "open", path_);
    }
  }
  for (;;) {
    std::string temp = TempName();
    int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      perm);
    if (fd < 0) {
      if (errno != EEXIST) return ErrnoError(errno, "open", path_);
      continue;
    }
    file_ = Fd::Owned(fd);
    tempName_ = std::move(temp);
    // Between its creation and the lock the file looks stale to a listing,
    // which may take it away: then it starts again under another name.
    bool held = false;
    Error err = holdTemp("open", &held);
    if (!err.ok() || held) return err;
    file_.reset();
    held_.reset();
    tempName_.clear();
  }
}

Error LocalWriteStream::holdTemp(const char* operation, bool* held) {
  *held = false;
  int fd = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, operation, path_);
  held_ = Fd::Owned(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) return Error();  // a listing is reclaiming it
  // Any other failure means a file system without flock: no listing can
  // lock the file either, so it is never taken for stale, and the write
  // goes on unlocked rather than fail for want of a lock.
  if (anonymous_) {
    *held = true;
    return Error();
  }
  struct stat named, own;
  if (::fstat(fd, &own) != 0) return ErrnoError(errno, operation, path_);
  *held = ::fstatat(dir_.get(), tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == own.st_dev && named.st_ino == own.st_ino;
  return Error();
}

Error LocalWriteStream::appendFrom(int source, int64_t offset, const char* operation,
                                   int64_t* copied, bool callersFd) {
  *copied = 0;
  // Bytes still buffered come before the copied ones.
  Error err = flush();
  if (!err.ok()) return err;
  int64_t start = size_;
  loff_t in = offset;
  for (;;) {
    ssize_t n = ::copy_file_range(source, &in, file_.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      size_ += n;
      *copied = size_ - start;
      continue;
    }
    if (n == 0) return Error();
    int code = errno;
    if (code == EINTR) continue;
    // A caller's descriptor the kernel will not copy from (EBADF: not open
    // for reading) gets its own error from the buffered copy's pread.
    if (code != EXDEV && code != EINVAL && code != ENOSYS && code != EOPNOTSUPP &&
        !(callersFd && code == EBADF)) {
      return failed_ = ErrnoError(code, operation, path_);
    }
    break;
  }
  // No copy_file_range between these files: copy through a buffer.
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t n = PreadFully(source, chunk.data(), chunk.size(), in);
    if (n < 0) {
      int code = errno;
      return failed_ = callersFd ? DescriptorError(code, std::string(operation) + " " +
                                                             path_.display(),
                                                   "read", source, in)
                                 : ErrnoError(code, operation, path_);
    }
    if (n == 0) return Error();
    err = writeAll(chunk.data(), static_cast<uint64_t>(n));
    if (!err.ok()) return failed_ = err;
    in += n;
    size_ += n;
    *copied = size_ - start;
  }
}

bool LocalWriteStream::writeFromFd(int fd, int64_t offset, int64_t* count, Error* error) {
  if (!failed_.ok()) {
    *error = failed_;
    return true;
  }
  *error = appendFrom(fd, offset, "writeFromFd", count, true);
  return true;
}

bool LocalWriteStream::copyFrom(ReadStream& source, int64_t* copied, Error* error) {
  auto* reader = dynamic_cast<LocalReadStream*>(&source);
  if (reader == nullptr) return false;
  if (!failed_.ok()) {
    *error = failed_;
    return true;
  }
  *error = appendFrom(reader->file_.get(), reader->position_, "copy", copied);
  if (error->ok()) reader->position_ += *copied;
  return true;
}

Error LocalWriteStream::writeAll(const char* data, uint64_t n) {
  while (n > 0) {
    ssize_t w = ::write(file_.get(), data, std::min(n, kMaxIo));
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", path_);
    }
    data += w;
    n -= static_cast<uint64_t>(w);
  }
  return Error();
}

Error LocalWriteStream::write(const char* data, uint64_t n) {
  if (!failed_.ok()) return failed_;
  if (n == 0) return Error();
  if (n < kBufferSize) {
    if (used_ + n > kBufferSize) {
      Error err = flush();
      if (!err.ok()) return err;
    }
    reserve(n);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    size_ += static_cast<int64_t>(n);
    return Error();
  }
  Error err = flush();
  if (err.ok()) err = writeAll(data, n);
  if (!err.ok()) {
    failed_ = err;
    return err;
  }
  size_ += static_cast<int64_t>(n);
  return Error();
}

void LocalWriteStream::reserve(size_t n) {
  if (used_ + n <= capacity_) return;
  size_t capacity = std::min(kBufferSize, std::max({used_ + n, 2 * capacity_, kFirstBuffer}));
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (used_ > 0) std::memcpy(grown.get(), buffer_.get(), used_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

Error LocalWriteStream::flush() {
  if (!failed_.ok()) return failed_;
  if (used_ == 0) return Error();
  Error err = writeAll(buffer_.get(), used_);
  if (!err.ok()) {
    failed_ = err;
    return err;
  }
  used_ = 0;
  return Error();
}

Error LocalWriteStream::tell(int64_t* position) {
  *position = size_;
  return Error();
}

Error LocalWriteStream::length(int64_t* length) {
  *length = size_;
  return Error();
}

Error LocalWriteStream::close() {
  if (!failed_.ok()) return failed_;
  Error err = publish();
  if (!err.ok()) {
    discard();
    failed_ = err.withMessage(err.message() + "; the previous content is unchanged");
    return failed_;
  }
  return Error();
}

Error LocalWriteStream::publish() {
  Error err = flush();
  if (!err.ok()) return err;
  int dirfd = dir_.get();
  if (fsync_ && ::fsync(file_.get()) != 0) return ErrnoError(errno, "close", path_);
  bool published = false;
  if (anonymous_) {
    err = nameAnonymous(&published);
    if (!err.ok()) return err;
  }
  // close(2) reports late write errors (e.g. on network file systems). A
  // file already linked under the target's name is taken away again, so
  // that the failure leaves no file behind, as it found none.
  if (::close(file_.release()) != 0) {
    int e = errno;
    if (published) ::unlinkat(dirfd, name_.c_str(), 0);
    return ErrnoError(e, "close", path_);
  }
  if (!published) {
    err = append_ ? publishAppend() : moveOver(false);
    if (!err.ok()) return err;
  }
  if (fsync_) {
    int dfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return ErrnoError(errno, "close", path_);
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return ErrnoError(err, "close", path_);
  }
  return Error();
}

Error LocalWriteStream::nameAnonymous(bool* published) {
  int dirfd = dir_.get();
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file_.get());
  // A new file (not an append, which checks the version it started from)
  // is linked under the target's name at once: link(2) never replaces, so
  // when another writer created the name meanwhile this fails with EEXIST
  // and the file takes the rename route below, as a rewrite does.
  if (!existed_ && !append_) {
    if (::linkat(AT_FDCWD, proc, dirfd, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      anonymous_ = false;
      *published = true;
      return Error();
    }
    if (errno != EEXIST) return ErrnoError(errno, "close", path_);
  }
  // Locked before it has a name, so no listing ever finds it unlocked (an
  // unnamed file is no listing's to take: it is always held).
  bool held = false;
  Error err = holdTemp("close", &held);
  if (!err.ok()) return err;
  for (;;) {
    std::string temp = TempName();
    if (::linkat(AT_FDCWD, proc, dirfd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tempName_ = std::move(temp);
      anonymous_ = false;
      return Error();
    }
    if (errno != EEXIST) return ErrnoError(errno, "close", path_);
  }
}

Error LocalWriteStream::moveOver(bool keepExisting) {
  int dirfd = dir_.get();
  const char* temp = tempName_.c_str();
  int rc = keepExisting ? ::renameat2(dirfd, temp, dirfd, name_.c_str(), RENAME_NOREPLACE)
                        : ::renameat(dirfd, temp, dirfd, name_.c_str());
  if (rc != 0 && keepExisting && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: link(2) never replaces either.
    rc = ::linkat(dirfd, temp, dirfd, name_.c_str(), 0);
    if (rc == 0) ::unlinkat(dirfd, temp, 0);
  }
  if (rc != 0) {
    if (keepExisting && errno == EEXIST) {
      return Error::Io("close " + path_.display() +
                       ": another writer created the file while it was open for append;"
                       " nothing was appended");
    }
    return ErrnoError(errno, "close", path_);
  }
  tempName_.clear();
  held_.reset();  // the name is gone: nothing left to guard
  return Error();
}

Error LocalWriteStream::publishAppend() {
  if (!base_.valid()) return moveOver(true);
  // Appenders of one file take this lock on the version they started from,
  // so the check and the rename below are one step for them: of two that
  // started from the same version, the second finds the name moved on.
  while (::flock(base_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ErrnoError(errno, "close", path_);
  }
  struct stat named, base;
  bool unchanged =
      ::fstatat(dir_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(base_.get(), &base) == 0 && SameVersion(named, baseStat_) &&
      SameVersion(base, baseStat_);
  Error err = unchanged ? moveOver(false)
                        : Error::Io("close " + path_.display() +
                                    ": the file changed while it was open for append"
                                    " (another writer published first); nothing was appended");
  base_.reset();  // releases the lock, after the rename
  return err;
}

void LocalWriteStream::abandon() { discard(); }

void LocalWriteStream::discard() {
  file_.reset();
  base_.reset();
  anonymous_ = false;
  if (!tempName_.empty()) {
    ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    tempName_.clear();
  }
  held_.reset();
}

}  // namespace local
}  // namespace ovk
