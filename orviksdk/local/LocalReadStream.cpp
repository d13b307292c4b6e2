/*
 * Reads one open file through a cursor, position_, that read advances and seek sets, while pread
 * and preadv take explicit offsets and leave it alone. readToFd copies from the cursor to the end
 * of the file into another descriptor, first by copy_file_range and, when the kernel refuses that
 * pair, through a 1 MiB buffer, then moves the cursor past what was copied.
 */
#include "orviksdk/local/LocalReadStream.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "orviksdk/core/FdTransfer.h"
#include "orviksdk/local/ErrnoError.h"
#include "orviksdk/local/FileIo.h"

namespace ovk {
namespace local {

Error LocalReadStream::read(char* buffer, uint64_t n, int64_t* got) {
  Error err = pread(buffer, n, position_, got);
  // The cursor moves only on a positive count, so reading at end of file, which reports -1, leaves
  // it in place.
  if (err.ok() && *got > 0) position_ += *got;
  return err;
}

Error LocalReadStream::pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) {
  if (n == 0) {
    *got = 0;
    return Error();
  }
  ssize_t r = PreadFully(file_.get(), buffer, n, offset);
  if (r < 0) return ErrnoError(errno, "read", path_);
  *got = r == 0 ? -1 : r;
  return Error();
}

Error LocalReadStream::preadv(const std::vector<ReadRange>& ranges, int64_t* total) {
  int64_t sum = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ReadRange& range = ranges[i];
    int64_t done = 0;
    // A zero return means the file ends inside the range: offset 90 and length 20 on a 100-byte
    // file reads 10 bytes, then gets 0 and reports the end at 100.
    while (done < range.length) {
      ssize_t r = PreadFully(file_.get(), range.buffer + done,
                             static_cast<uint64_t>(range.length - done), range.offset + done);
      if (r < 0) return ErrnoError(errno, "preadv", path_);
      if (r == 0) {
        return Error::InvalidArgument(
            "preadv " + path_.display() + ": range " + std::to_string(i) + " (offset " +
            std::to_string(range.offset) + ", length " + std::to_string(range.length) +
            ") reaches past the end of the file at " + std::to_string(range.offset + done));
      }
      done += r;
    }
    sum += done;
  }
  *total = sum;
  return Error();
}

Error LocalReadStream::tell(int64_t* position) {
  *position = position_;
  return Error();
}

// The offset is not checked against the length; past the end, the next read reports -1.
Error LocalReadStream::seek(int64_t offset, int64_t* position) {
  position_ = offset;
  *position = offset;
  return Error();
}

Error LocalReadStream::length(int64_t* length) {
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return ErrnoError(errno, "getFileLength", path_);
  *length = st.st_size;
  return Error();
}

bool LocalReadStream::readToFd(int fd, int64_t offset, int64_t* count, Error* error) {
  loff_t in = position_;
  loff_t out = offset;
  *count = 0;
  for (;;) {
    // Copies up to 1 GiB per call; the kernel advances in and out, not the descriptor's own
    // offset.
    ssize_t n = ::copy_file_range(file_.get(), &in, fd, &out, 1 << 30, 0);
    if (n > 0) {
      *count += n;
      continue;
    }
    if (n == 0) {
      position_ = in;
      *error = Error();
      return true;
    }
    int code = errno;
    if (code == EINTR) continue;
    // EBADF here is a descriptor opened with O_APPEND, which copy_file_range
    // refuses; the buffered copy's pwrite tells a closed one apart.
    if (code != EXDEV && code != EINVAL && code != ENOSYS && code != EOPNOTSUPP &&
        code != EBADF) {
      // The cursor still records the bytes copied before the failure, which is reported through
      // *error.
      position_ = in;
      *error = ErrnoError(code, "readToFd", path_);
      return true;
    }
    break;
  }
  // The buffered copy resumes at in and out, so bytes the kernel already copied are not copied
  // again.
  const std::string operation = "readToFd " + path_.display();
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t n = PreadFully(file_.get(), chunk.data(), chunk.size(), in);
    if (n < 0) {
      *error = ErrnoError(errno, "readToFd", path_);
      break;
    }
    if (n == 0) {
      *error = Error();
      break;
    }
    // Offsets and *count advance by the bytes WriteFd reports written, so after a failed write
    // they cover only what reached fd.
    size_t written = 0;
    *error = WriteFd(fd, chunk.data(), static_cast<size_t>(n), out, operation, &written);
    in += static_cast<loff_t>(written);
    out += static_cast<loff_t>(written);
    *count += static_cast<int64_t>(written);
    if (!error->ok()) break;
  }
  position_ = in;
  return true;
}

Error LocalReadStream::close() {
  file_.reset();
  return Error();
}

}  // namespace local
}  // namespace ovk
