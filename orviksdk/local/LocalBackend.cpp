#include "orviksdk/local/LocalBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "orviksdk/core/BackendFactory.h"
#include "orviksdk/local/ErrnoError.h"
#include "orviksdk/local/LocalReadStream.h"
#include "orviksdk/local/LocalWriteStream.h"
#include "orviksdk/local/TreeWalk.h"

namespace ovk {

Error CreateLocalBackend(const StoreUri& uri, const Options& options, const std::string&,
                         std::shared_ptr<Logger>, std::unique_ptr<Backend>* out) {
  bool fsync = false;
  Error err = options.getBool(kOptLocalFsync, false, &fsync);
  if (!err.ok()) return err;
  bool openat2 = true;
  err = options.getBool(kOptLocalOpenat2, true, &openat2);
  if (!err.ok()) return err;
  local::RootDir root;
  err = local::RootDir::Open(uri.root(), openat2, &root);
  if (!err.ok()) return err;
  *out = std::make_unique<local::LocalBackend>(std::move(root), fsync);
  return Error();
}

namespace local {

namespace {

int32_t TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return OVK_TYPE_DIRECTORY;
  if (S_ISREG(mode)) return OVK_TYPE_FILE;
  if (S_ISLNK(mode)) return OVK_TYPE_SYMLINK;
  return OVK_TYPE_UNKNOWN;
}

int64_t Millis(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// For a directory that rmdir(2) or rename(2) found not empty: whether it
// shows no entry, once listing it took away what killed writers left
// (TreeWalk::List does). Then the refused call is worth one more try; a
// live writer's temporary file still makes it fail, as it should.
bool OnlyDebrisIn(int parent, const std::string& name, const StorePath& path) {
  int fd = -1;
  if (RootDir::OpenDirAt(parent, name.c_str(), true, &fd) != 0) return false;
  bool empty = true;
  Error err = TreeWalk::List(Fd::Owned(fd), path, false, "remove",
                             [&empty](const std::string&, const char*, const struct stat&) {
                               empty = false;
                             });
  return err.ok() && empty;
}

}  // namespace

Error LocalBackend::parentOf(const StorePath& path, const char* operation, Fd* out) const {
  return root_.openDir(path.parent(), false, operation, path, out);
}

Error LocalBackend::statOf(const StorePath& path, const char* operation,
                           struct stat* st) const {
  if (path.isRoot()) {
    if (::fstat(root_.fd(), st) != 0) return ErrnoError(errno, operation, path);
    return Error();
  }
  // A nested path resolved whole costs one lookup of each component; the
  // parent-and-name route below, which looks the parent up again, stays
  // for an entry at the root (one fstatat on the root) and to report why
  // a path cannot be resolved.
  bool nested = path.rel().find('/') != std::string::npos;
  if (nested && root_.statBeneath(path, st)) return Error();
  Fd parent;
  Error err = parentOf(path, operation, &parent);
  if (!err.ok()) return err;
  if (::fstatat(parent.get(), path.name().c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    return ErrnoError(e == ENOTDIR ? ENOENT : e, operation, path);
  }
  return Error();
}

void LocalBackend::fill(StorePath path, const struct stat& st, EntryStatus* out) {
  out->path = std::move(path);
  out->user = ids_.userName(st.st_uid);
  out->group = ids_.groupName(st.st_gid);
  out->type = TypeOf(st.st_mode);
  out->perm = static_cast<int32_t>(st.st_mode & 07777);
  out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  out->mtime = Millis(st.st_mtim);
  out->atime = Millis(st.st_atim);
}

Error LocalBackend::mkdir(const StorePath& path, bool recursive, int32_t perm) {
  if (path.isRoot()) return Error();
  if (!recursive) {
    Fd parent;
    Error err = parentOf(path, "mkdir", &parent);
    if (!err.ok()) return err;
    std::string name = path.name();
    if (::mkdirat(parent.get(), name.c_str(), static_cast<mode_t>(perm)) == 0) return Error();
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Error();
    }
    return ErrnoError(e, "mkdir", path);
  }
  // Component by component, each relative to its parent's descriptor: a
  // deep path may be longer than the kernel takes in one call. The path
  // walked so far is spelled out only for a message, never per level.
  Fd current = Fd::Borrowed(root_.fd());
  const std::string& rel = path.rel();
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(start, slash - start);
    int e = 0;
    if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(perm)) != 0 &&
        errno != EEXIST) {
      e = errno;
    }
    int fd = -1;
    if (e == 0) e = RootDir::OpenDirAt(current.get(), name.c_str(), false, &fd);
    if (e != 0) return ErrnoError(e, "mkdir", StorePath(rel.substr(0, slash)));
    current = Fd::Owned(fd);
    start = slash + 1;
  }
  return Error();
}

Error LocalBackend::rename(const StorePath& src, const StorePath& dst) {
  Fd from;
  Error err = parentOf(src, "rename", &from);
  if (!err.ok()) return err;
  Fd to;
  err = parentOf(dst, "rename", &to);
  if (!err.ok()) return err;
  const std::string srcString = src.name();
  const std::string dstString = dst.name();
  const char* srcName = srcString.c_str();
  const char* dstName = dstString.c_str();
  // rename(2) replaces a file, or an empty directory by a directory, in one
  // step: an observer sees the old entry or the new one, never none.
  if (::renameat(from.get(), srcName, to.get(), dstName) == 0) return Error();
  int refused = errno;
  // A destination directory that holds only a killed writer's leftovers is
  // empty to every caller: it is replaced once they are taken away.
  if ((refused == ENOTEMPTY || refused == EEXIST) && OnlyDebrisIn(to.get(), dstString, dst)) {
    if (::renameat(from.get(), srcName, to.get(), dstName) == 0) return Error();
    refused = errno;
  }
  if (refused != EISDIR && refused != ENOTDIR) {
    return ErrnoError(refused, "rename", src, dst);
  }
  // A file onto a directory or a directory onto a file: rename(2) refuses,
  // yet an entry of the other type is replaced too when it can be removed
  // (a file, an empty directory). The two are exchanged in one step and the
  // old destination, now under the source's name, removed; when it cannot
  // be, they are exchanged back, so a failure leaves both as they were.
  if (::renameat2(from.get(), srcName, to.get(), dstName, RENAME_EXCHANGE) != 0) {
    // ENOTEMPTY: the destination is a directory above the source, so it is
    // not empty.
    return ErrnoError(errno == ENOTEMPTY ? ENOTEMPTY : refused, "rename", src, dst);
  }
  struct stat old;
  int removed = ::fstatat(from.get(), srcName, &old, AT_SYMLINK_NOFOLLOW);
  int cause = 0;
  if (removed == 0) {
    int flags = S_ISDIR(old.st_mode) ? AT_REMOVEDIR : 0;
    removed = ::unlinkat(from.get(), srcName, flags);
    cause = errno;
    if (removed != 0 && (cause == ENOTEMPTY || cause == EEXIST) &&
        OnlyDebrisIn(from.get(), srcString, dst)) {
      removed = ::unlinkat(from.get(), srcName, flags);
      cause = errno;
    }
  } else {
    cause = errno;
  }
  if (removed == 0) return Error();
  ::renameat2(from.get(), srcName, to.get(), dstName, RENAME_EXCHANGE);
  return ErrnoError(cause == EEXIST ? ENOTEMPTY : cause, "rename", src, dst);
}

Error LocalBackend::exists(const StorePath& path, bool* found) {
  struct stat st;
  Error err = statOf(path, "exists", &st);
  if (err.code() == OVK_ERR_NOT_FOUND) {
    *found = false;
    return Error();
  }
  if (!err.ok()) return err;
  *found = true;
  return Error();
}

Error LocalBackend::remove(const StorePath& path, bool recursive) {
  Fd parent;
  Error err = parentOf(path, "remove", &parent);
  if (!err.ok()) return err;
  std::string name = path.name();
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    return ErrnoError(e == ENOTDIR ? ENOENT : e, "remove", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
      return ErrnoError(errno, "remove", path);
    }
    return Error();
  }
  if (recursive) return TreeWalk::Remove(parent.get(), path);
  int removed = ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  int e = errno;
  if (removed != 0 && (e == ENOTEMPTY || e == EEXIST) && OnlyDebrisIn(parent.get(), name, path)) {
    removed = ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    e = errno;
  }
  if (removed != 0) {
    if (e == ENOTEMPTY || e == EEXIST) {
      return Error::NotEmpty("remove " + path.display() +
                             ": the directory is not empty; remove it recursively")
          .withErrnum(ENOTEMPTY);
    }
    return ErrnoError(e, "remove", path);
  }
  return Error();
}

Error LocalBackend::getFileStatus(const StorePath& path, EntryStatus* out) {
  struct stat st;
  Error err = statOf(path, "getFileStatus", &st);
  if (!err.ok()) return err;
  fill(path, st, out);
  return Error();
}

Error LocalBackend::openListedDir(const StorePath& path, const char* operation,
                                  Fd* out) const {
  if (path.isRoot()) return root_.openDir(path, true, operation, path, out);
  Fd parent;
  Error err = parentOf(path, operation, &parent);
  if (!err.ok()) return err;
  return RootDir::OpenChildDir(parent.get(), path.name(), true, operation, path, out);
}

Error LocalBackend::listDir(const StorePath& path, bool recursive,
                            std::vector<EntryStatus>* out) {
  Fd fd;
  Error err = openListedDir(path, "listDir", &fd);
  if (!err.ok()) return err;
  std::vector<EntryStatus> entries;
  auto visit = [this, &entries](const std::string& dir, const char* name,
                                const struct stat& st) {
    entries.emplace_back();
    fill(StorePath(dir.empty() ? std::string(name) : dir + "/" + name), st, &entries.back());
  };
  err = TreeWalk::List(std::move(fd), path, recursive, "listDir", visit);
  if (!err.ok()) return err;
  *out = std::move(entries);
  return Error();
}

Error LocalBackend::getContentSummary(const StorePath& path, bool wholeSubtree,
                                      ContentSummary* out) {
  struct stat st;
  Error err = statOf(path, "getContentSummary", &st);
  if (!err.ok()) return err;
  ContentSummary summary;
  if (S_ISREG(st.st_mode)) {
    summary.fileCount = 1;
    summary.fileSize = st.st_size;
  } else if (S_ISDIR(st.st_mode)) {
    Fd fd;
    err = openListedDir(path, "getContentSummary", &fd);
    if (!err.ok()) return err;
    auto visit = [&summary](const std::string&, const char*, const struct stat& entry) {
      if (S_ISREG(entry.st_mode)) {
        summary.fileCount += 1;
        summary.fileSize += entry.st_size;
      } else if (S_ISDIR(entry.st_mode)) {
        summary.directoryCount += 1;
      }
    };
    err = TreeWalk::List(std::move(fd), path, wholeSubtree, "getContentSummary", visit);
    if (!err.ok()) return err;
  }
  *out = summary;
  return Error();
}

template <typename OnRoot, typename OnEntry>
Error LocalBackend::change(const StorePath& path, const char* operation, OnRoot on_root,
                           OnEntry on_entry) const {
  if (path.isRoot()) {
    if (on_root(root_.fd()) != 0) return ErrnoError(errno, operation, path);
    return Error();
  }
  Fd parent;
  Error err = parentOf(path, operation, &parent);
  if (!err.ok()) return err;
  if (on_entry(parent.get(), path.name().c_str()) != 0) return ErrnoError(errno, operation, path);
  return Error();
}

Error LocalBackend::setPermission(const StorePath& path, int32_t perm) {
  mode_t mode = static_cast<mode_t>(perm);
  // AT_SYMLINK_NOFOLLOW: a link is refused (EOPNOTSUPP), never followed.
  return change(
      path, "setPermission", [mode](int fd) { return ::fchmod(fd, mode); },
      [mode](int parent, const char* name) {
        return ::fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW);
      });
}

Error LocalBackend::setOwner(const StorePath& path, const std::string& user,
                             const std::string& group) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!user.empty()) {
    Error err = Identity::UserId(user, path.display(), &uid);
    if (!err.ok()) return err;
  }
  if (!group.empty()) {
    Error err = Identity::GroupId(group, path.display(), &gid);
    if (!err.ok()) return err;
  }
  return change(
      path, "setOwner", [uid, gid](int fd) { return ::fchown(fd, uid, gid); },
      [uid, gid](int parent, const char* name) {
        return ::fchownat(parent, name, uid, gid, AT_SYMLINK_NOFOLLOW);
      });
}

Error LocalBackend::parentToOpen(const StorePath& path, Fd* out) const {
  if (path.isRoot()) return Error::AlreadyExists("open /: is a directory").withErrnum(EISDIR);
  return parentOf(path, "open", out);
}

Error LocalBackend::openRead(const StorePath& path, std::unique_ptr<ReadStream>* out) {
  Fd parent;
  Error err = parentToOpen(path, &parent);
  if (!err.ok()) return err;
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below.
  int fd = ::openat(parent.get(), path.name().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open", path);
  Fd file = Fd::Owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "open", path);
  if (S_ISDIR(st.st_mode)) {
    return Error::AlreadyExists("open " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::AlreadyExists("open " + path.display() + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *out = std::make_unique<LocalReadStream>(std::move(file), path);
  return Error();
}

Error LocalBackend::openWrite(const StorePath& path, bool append, int32_t perm,
                              std::unique_ptr<WriteStream>* out) {
  Fd parent;
  Error err = parentToOpen(path, &parent);
  if (!err.ok()) return err;
  return LocalWriteStream::Open(std::move(parent), path, append, perm, fsync_, out);
}

}  // namespace local
}  // namespace ovk
