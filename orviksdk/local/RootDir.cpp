/*
 * Resolves directories beneath an opened store root without following any symbolic link. Open
 * keeps the root descriptor and probes once whether openat2 works. openDir then tries a single
 * openat2 of the whole relative path. When openat2 is absent, or its error needs telling apart, it
 * walks the path one component at a time through OpenDirAt, each step an openat relative to the
 * directory before. OpenDirAt reports a failed open as ELOOP for a link or ENOTDIR for any other
 * non-directory, which openDir and OpenChildDir turn into errors.
 */
#include "orviksdk/local/RootDir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>

#include "orviksdk/local/ErrnoError.h"

namespace ovk {
namespace local {

namespace {

// Resolution stays beneath the starting descriptor: no escape by ".." or an absolute path, and no
// symbolic or /proc magic link anywhere in the path.
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int DirFlags(bool readable) {
  return (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

// Returns the new descriptor, or -1 with errno set; it retries only on EAGAIN and EINTR.
int Openat2(int dirfd, const char* path, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = kResolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks to retry.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) return static_cast<int>(fd);
  }
}

}  // namespace

int RootDir::OpenDirAt(int parent, const char* name, bool readable, int* fd) {
  int result = ::openat(parent, name, DirFlags(readable));
  if (result >= 0) {
    *fd = result;
    return 0;
  }
  int err = errno;
  // With O_DIRECTORY and O_NOFOLLOW a link at the end may fail with either code, so an lstat of
  // the entry decides: a link gives ELOOP, anything else ENOTDIR.
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return ENOTDIR;
  }
  return err;
}

Error RootDir::Open(const std::string& root, bool useOpenat2, RootDir* out) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open store root", root);
  out->root_ = Fd::Owned(fd);
  if (!useOpenat2) return Error();
  // Any refusal, such as ENOSYS on an old kernel or EPERM from a sandbox filter, just leaves
  // haveOpenat2_ false; the root stays open either way.
  int probe = Openat2(fd, ".", O_PATH | O_CLOEXEC);
  out->haveOpenat2_ = probe >= 0;
  if (probe >= 0) ::close(probe);
  return Error();
}

Error RootDir::openDir(const StorePath& dir, bool readable, const char* operation,
                       const StorePath& shown, Fd* out) const {
  // For *at() calls root_ itself serves, borrowed so the caller does not own it; a readable root
  // is opened afresh through "." and gets a descriptor of its own.
  if (dir.isRoot() && !readable) {
    *out = Fd::Borrowed(root_.get());
    return Error();
  }
  const char* rel = dir.isRoot() ? "." : dir.rel().c_str();
  int err = 0;
  if (haveOpenat2_) {
    int fd = Openat2(root_.get(), rel, DirFlags(readable));
    if (fd >= 0) {
      *out = Fd::Owned(fd);
      return Error();
    }
    err = errno;
  }
  // Without openat2, to tell a link on the way (ELOOP) from a file
  // (ENOTDIR) when openat2 could not say which, or for a path longer than
  // the kernel takes in one call (a deep tree): walk the components.
  if (!haveOpenat2_ || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    err = 0;
    Fd current = Fd::Borrowed(root_.get());
    const std::string& path = dir.rel();
    size_t start = 0;
    while (err == 0 && start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      // For "a/b" the loop opens "a" and then "b", and only "b" readable; the root's empty path
      // runs the loop once, with ".".
      std::string name = dir.isRoot() ? "." : path.substr(start, slash - start);
      bool last = slash == path.size();
      int fd = -1;
      err = OpenDirAt(current.get(), name.c_str(), readable && last, &fd);
      if (err == 0) current = Fd::Owned(fd);
      start = slash + 1;
    }
    if (err == 0) {
      *out = std::move(current);
      return Error();
    }
  }
  // A non-directory on the way means the path names nothing, so it is reported as not found rather
  // than by its errno.
  if (err == ENOTDIR) {
    return Error::NotFound(std::string(operation) + " " + shown.display() +
                           ": a component of the path is not a directory");
  }
  return ErrnoError(err, operation, shown);
}

// Opens the entry itself with O_NOFOLLOW, so a link at the end is stat'ed rather than followed.
bool RootDir::statBeneath(const StorePath& path, struct stat* st) const {
  if (!haveOpenat2_) return false;
  int fd = Openat2(root_.get(), path.rel().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, st) == 0;
  ::close(fd);
  return ok;
}

Error RootDir::OpenChildDir(int parent, const std::string& name, bool readable,
                            const char* operation, const StorePath& shown, Fd* out) {
  int fd = -1;
  int err = OpenDirAt(parent, name.c_str(), readable, &fd);
  if (err != 0) return ErrnoError(err, operation, shown);
  *out = Fd::Owned(fd);
  return Error();
}

}  // namespace local
}  // namespace ovk
