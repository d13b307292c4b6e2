// ErrnoError: the one place where the local backend turns an errno value
// into an Error, with the causes only a local file system has (a symbolic
// link on the way, a path leaving the store's root).
#ifndef ORVIKSDK_LOCAL_ERRNOERROR_H_
#define ORVIKSDK_LOCAL_ERRNOERROR_H_

#include <string>

#include "orviksdk/core/Error.h"
#include "orviksdk/core/StoreUri.h"

namespace ovk {
namespace local {

// `err` must be the errno saved right after the failing system call, before
// anything else could overwrite it. The message reads
// "<operation> <object>: <cause>".
// Codes: ENOENT -> 3001; EEXIST, EISDIR, ENOTDIR -> 4005; ENOTEMPTY -> 4006;
// EACCES, EPERM, EROFS -> 4007; ELOOP, EXDEV, EINVAL, ENAMETOOLONG -> 4004
// (ELOOP and EXDEV arise only when a path would cross a symbolic link or
// leave the store's root); EOPNOTSUPP, ENOSYS -> 4008; anything else 4010
// (ENOSPC, EDQUOT, EIO among them). The Error keeps `err` as its errno, so
// that a full disk stays distinguishable from other I/O failures; EXDEV
// becomes EINVAL, as its message speaks of the root, not of devices.
Error ErrnoError(int err, const char* operation, const std::string& object);

// The same for paths of a store. Call sites pass the path itself, not a
// text made from it, so no allocation runs between the failed call and
// the reading of errno.
Error ErrnoError(int err, const char* operation, const StorePath& path);
// "<operation> <parent>/<child>: <cause>"
Error ErrnoError(int err, const char* operation, const StorePath& parent, const char* child);
// "<operation> <from> to <to>: <cause>"
Error ErrnoError(int err, const char* operation, const StorePath& from, const StorePath& to);

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_ERRNOERROR_H_
