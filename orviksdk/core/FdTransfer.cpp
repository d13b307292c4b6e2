/*
 * Moves bytes between a buffer and a caller's descriptor by position, in rounds of at most kMaxIo
 * bytes, retrying EINTR and short transfers. A failing errno becomes an Error whose code
 * DescriptorCode picks and whose message names the operation, direction, descriptor and offset.
 */
#include "orviksdk/core/FdTransfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ovk {
namespace {

// The most one read(2)/write(2) transfers on Linux.
constexpr size_t kMaxIo = 0x7ffff000;

int32_t DescriptorCode(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case ESPIPE:
    case EISDIR:
      return OVK_ERR_INVALID_ARGUMENT;
    case EACCES:
    case EPERM:
      return OVK_ERR_PERMISSION;
    default:
      return OVK_ERR_IO;
  }
}

}  // namespace

Error DescriptorError(int err, const std::string& operation, const char* direction, int fd,
                      int64_t offset) {
  char buf[128];
  // GNU strerror_r: returns a pointer to the text, which need not be buf.
  const char* cause = strerror_r(err, buf, sizeof buf);
  return Error(DescriptorCode(err),
               operation + ": " + direction + " of descriptor " + std::to_string(fd) +
                   " at offset " + std::to_string(offset) + ": " + cause,
               err);
}

Error ReadFd(int fd, char* buffer, size_t n, int64_t offset, const std::string& operation,
             size_t* got) {
  size_t done = 0;
  while (done < n) {
    // Large requests take several rounds: for n = 0x80000000, the first call asks for 0x7ffff000
    // bytes and the second for the remaining 0x1000.
    ssize_t r = ::pread(fd, buffer + done, std::min(n - done, kMaxIo),
                        offset + static_cast<int64_t>(done));
    if (r < 0) {
      int err = errno;
      // done is unchanged, so the retry repeats the same position.
      if (err == EINTR) continue;
      *got = done;
      // The offset reported is where the failing call started, offset + done, not the caller's
      // starting offset.
      return DescriptorError(err, operation, "read", fd, offset + static_cast<int64_t>(done));
    }
    // End of file: *got ends below n, which callers take as the file's end.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return Error();
}

Error WriteFd(int fd, const char* data, size_t n, int64_t offset, const std::string& operation,
              size_t* written) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, std::min(n - done, kMaxIo),
                         offset + static_cast<int64_t>(done));
    if (w < 0) {
      int err = errno;
      if (err == EINTR) continue;
      *written = done;
      return DescriptorError(err, operation, "write", fd, offset + static_cast<int64_t>(done));
    }
    done += static_cast<size_t>(w);
  }
  *written = done;
  return Error();
}

}  // namespace ovk
