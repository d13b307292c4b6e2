// Reads and writes of the local backend's own files: what one system call
// moves at most, and a pread(2) that retries when a signal interrupts it.
#ifndef ORVIKSDK_LOCAL_FILEIO_H_
#define ORVIKSDK_LOCAL_FILEIO_H_

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ovk {
namespace local {

// The most one read(2)/pread(2) transfers on Linux.
constexpr uint64_t kMaxIo = 0x7ffff000;

// pread(2) of up to n bytes (at most kMaxIo), retried on EINTR; returns
// what pread returned, so a short count is no failure.
inline ssize_t PreadFully(int fd, char* buffer, uint64_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buffer, std::min(n, kMaxIo), offset);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_FILEIO_H_
