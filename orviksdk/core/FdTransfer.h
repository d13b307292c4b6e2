// FdTransfer: the caller's side of ovk_writeFromFd and ovk_readToFd, a file
// descriptor the caller owns, read and written by position only.
//
// Every backend and the core's buffered copy move bytes to and from such a
// descriptor through these functions, so that its failures read the same
// whichever did the moving: "<operation>: <read|write> of descriptor <fd>
// at offset <n>: <cause>". pread/pwrite leave the descriptor's own offset
// alone (except that Linux appends every pwrite to a descriptor opened
// with O_APPEND, which is what its owner asked for). Thread-safe.
#ifndef ORVIKSDK_CORE_FDTRANSFER_H_
#define ORVIKSDK_CORE_FDTRANSFER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "orviksdk/core/Error.h"

namespace ovk {

// The failure of a system call on the caller's descriptor. `err` is the
// errno saved right after it. EBADF, EINVAL, ESPIPE and EISDIR (a
// descriptor that cannot be used so) are OVK_ERR_INVALID_ARGUMENT; EACCES
// and EPERM OVK_ERR_PERMISSION; anything else OVK_ERR_IO. The Error keeps
// `err` as its errno.
Error DescriptorError(int err, const std::string& operation, const char* direction, int fd,
                      int64_t offset);

// Reads n bytes at `offset`, fewer only where the file ends; *got = the
// bytes read (0 at the end). Short reads and EINTR are retried.
Error ReadFd(int fd, char* buffer, size_t n, int64_t offset, const std::string& operation,
             size_t* got);

// Writes all n bytes at `offset`, or fails; *written = the bytes written,
// those before the failure included.
Error WriteFd(int fd, const char* data, size_t n, int64_t offset, const std::string& operation,
              size_t* written);

}  // namespace ovk

#endif  // ORVIKSDK_CORE_FDTRANSFER_H_
