/*
 * Serves the store operations from a local directory tree. Every path is reached through
 * descriptors relative to the root descriptor in root_, using *at system calls on an opened parent
 * rather than whole path strings. Most operations open the parent with parentOf and act on the
 * last name. Recursive mkdir, recursive removal, listing and summaries go down one opened child
 * descriptor at a time. DirStream ties a DIR to its descriptor, and Walk hands every entry to a
 * visitor that listDir and getContentSummary use to build their results.
 */
#include "LocalBackend.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../BackendFactory.h"
#include "LocalStreams.h"

namespace ovk {

// Reads the fsync option (off by default) and the openat2 option (on by default), stopping at the
// first bad option. It opens the root before building the backend, so an unusable root fails here
// rather than at the first call.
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

// FIFOs, sockets and devices all map to UNKNOWN.
int32_t TypeOf(mode_t mode) {
  if (S_ISDIR(mode)) return OVK_TYPE_DIRECTORY;
  if (S_ISREG(mode)) return OVK_TYPE_FILE;
  if (S_ISLNK(mode)) return OVK_TYPE_SYMLINK;
  return OVK_TYPE_UNKNOWN;
}

// Nanoseconds are truncated, not rounded: 1 s plus 999,900,000 ns gives 1999.
int64_t Millis(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A directory stream that owns its descriptor.
class DirStream {
 public:
  // Takes ownership of `fd`, also on failure.
  static Error Open(Fd fd, const char* operation, const StorePath& path, DirStream* out) {
    // On failure `fd` still owns the descriptor and closes it on return. On success ownership
    // passes to the DIR, which closedir releases.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return ErrnoError(errno, operation, path);
    fd.release();
    out->dir_ = dir;
    return Error();
  }
  DirStream() = default;
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end, or on an
  // error (then *err is set).
  const char* next(const char* operation, const StorePath& path, Error* err) {
    for (;;) {
      // readdir returns null both at the end and on an error, and only a changed errno tells the
      // two apart.
      errno = 0;
      struct dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) *err = ErrnoError(errno, operation, path);
        return nullptr;
      }
      const char* name = entry->d_name;
      // Skips exactly "." and ".."; a name such as "..a" is returned.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      return name;
    }
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace

Error LocalBackend::parentOf(const StorePath& path, const char* operation, Fd* out) const {
  return root_.openDir(path.parent(), false, operation, path, out);
}

// The root has no parent and name, so it is fstat'd through its own descriptor. When statBeneath
// fails, the parent-and-name route below runs and produces the error.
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
    // ENOTDIR, a file standing where a directory was expected, is reported as a missing entry.
    return ErrnoError(e == ENOTDIR ? ENOENT : e, operation, path);
  }
  return Error();
}

// perm keeps the setuid, setgid and sticky bits with the permission bits. Directories report size
// 0, and both times are in milliseconds.
void LocalBackend::fill(const StorePath& path, const struct stat& st, EntryStatus* out) {
  out->path = path;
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
    // An existing directory counts as success. An existing file, or a symlink (not followed),
    // under the name returns the original EEXIST.
    if (::mkdirat(parent.get(), name.c_str(), static_cast<mode_t>(perm)) == 0) return Error();
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Error();
    }
    return ErrnoError(e, "mkdir", path);
  }
  // Starts at the root descriptor. Each component is created, with EEXIST ignored, and then opened
  // as a directory, so a component that exists as a file fails at the open. `walked` names the
  // path reached so far in errors.
  Fd current = Fd::Borrowed(root_.fd());
  StorePath walked;
  const std::string& rel = path.rel();
  size_t start = 0;
  // For rel "a/b": start 0 gives "a" and start 2; no slash remains, so slash becomes 3, giving "b"
  // and start 4, which ends the loop.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(start, slash - start);
    walked = walked.child(name);
    if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(perm)) != 0 &&
        errno != EEXIST) {
      return ErrnoError(errno, "mkdir", walked);
    }
    Fd next;
    Error err = RootDir::OpenChildDir(current.get(), name, false, "mkdir", walked, &next);
    if (!err.ok()) return err;
    current = std::move(next);
    start = slash + 1;
  }
  return Error();
}

Error LocalBackend::rename(const StorePath& src, const StorePath& dst) {
  // Both parents are opened before any change, so a missing parent fails while both entries are
  // still untouched.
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
  // Only a type mismatch goes on to the exchange below; every other errno is returned as it is.
  int refused = errno;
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
  // After the exchange, the old destination sits under the source's name in the source directory.
  // It is stat'd without following links to choose between unlinking and removing a directory.
  struct stat old;
  int removed = ::fstatat(from.get(), srcName, &old, AT_SYMLINK_NOFOLLOW);
  if (removed == 0) {
    removed = ::unlinkat(from.get(), srcName, S_ISDIR(old.st_mode) ? AT_REMOVEDIR : 0);
  }
  if (removed == 0) return Error();
  // errno is saved first, because the exchange back may change it. EEXIST becomes ENOTEMPTY, since
  // a non-empty directory may report either.
  int cause = errno;
  ::renameat2(from.get(), srcName, to.get(), dstName, RENAME_EXCHANGE);
  return ErrnoError(cause == EEXIST ? ENOTEMPTY : cause, "rename", src, dst);
}

// Only NOT_FOUND becomes false. Other failures, such as a denied search, are returned, and *found
// is left unchanged.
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
  // lstat semantics: a symlink, even one to a directory, is unlinked as a file and never followed.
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
  if (recursive) return removeTree(parent.get(), path);
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    // Removing a non-empty directory may report ENOTEMPTY or EEXIST, and both become NotEmpty.
    if (e == ENOTEMPTY || e == EEXIST) {
      return Error::NotEmpty("remove " + path.display() +
                             ": the directory is not empty; remove it recursively");
    }
    return ErrnoError(e, "remove", path);
  }
  return Error();
}

Error LocalBackend::removeTree(int parent, const StorePath& path) {
  std::string name = path.name();
  {
    // The block closes the directory stream before the directory itself is removed below.
    // Recursion goes as deep as the tree is nested.
    Fd fd;
    Error err = RootDir::OpenChildDir(parent, name, true, "remove", path, &fd);
    if (!err.ok()) return err;
    DirStream dir;
    err = DirStream::Open(std::move(fd), "remove", path, &dir);
    if (!err.ok()) return err;
    while (const char* child = dir.next("remove", path, &err)) {
      struct stat st;
      if (::fstatat(dir.fd(), child, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that disappears between readdir and the stat or unlink is skipped, not
        // reported.
        if (errno == ENOENT) continue;
        return ErrnoError(errno, "remove", path, child);
      }
      if (S_ISDIR(st.st_mode)) {
        err = removeTree(dir.fd(), path.child(child));
        if (!err.ok()) return err;
      } else if (::unlinkat(dir.fd(), child, 0) != 0 && errno != ENOENT) {
        return ErrnoError(errno, "remove", path, child);
      }
    }
    // A readdir error also ends the loop with a null name, so it is checked here.
    if (!err.ok()) return err;
  }
  // Entries created after the walk make this final removal fail as NotEmpty.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    if (e == ENOTEMPTY || e == EEXIST) {
      return Error::NotEmpty("remove " + path.display() +
                             ": entries were added while it was being removed");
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

// Takes ownership of `fd`. Each entry is visited before its subtree is walked. Symlinks are stat'd
// without following and never descended into. The listed directory itself is not visited.
template <typename Visit>
Error LocalBackend::Walk(int fd, const StorePath& path, bool recursive,
                         const char* operation, Visit& visit) {
  DirStream dir;
  Error err = DirStream::Open(Fd::Owned(fd), operation, path, &dir);
  if (!err.ok()) return err;
  while (const char* name = dir.next(operation, path, &err)) {
    // Names that IsTempName accepts are neither visited nor descended into.
    if (IsTempName(name)) continue;
    struct stat st;
    if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since readdir saw it
      return ErrnoError(errno, operation, path, name);
    }
    visit(path, name, st);
    if (!recursive || !S_ISDIR(st.st_mode)) continue;
    StorePath child = path.child(name);
    Fd sub;
    Error opened = RootDir::OpenChildDir(dir.fd(), name, true, operation, child, &sub);
    // A directory removed between its stat and this open is skipped.
    if (opened.code() == OVK_ERR_NOT_FOUND) continue;  // removed since its stat
    if (!opened.ok()) return opened;
    Error walked = Walk(sub.release(), child, true, operation, visit);
    if (!walked.ok()) return walked;
  }
  // OK at the end of the directory, or the readdir error that stopped the loop.
  return err;
}

Error LocalBackend::listDir(const StorePath& path, bool recursive,
                            std::vector<EntryStatus>* out) {
  Fd fd;
  Error err = openListedDir(path, "listDir", &fd);
  if (!err.ok()) return err;
  std::vector<EntryStatus> entries;
  auto visit = [this, &entries](const StorePath& dir, const char* name,
                                const struct stat& st) {
    entries.emplace_back();
    fill(dir.child(name), st, &entries.back());
  };
  err = Walk(fd.release(), path, recursive, "listDir", visit);
  // Results are gathered in a local vector, so *out is written only when the whole walk succeeds,
  // in readdir order and unsorted.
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
  // A file counts as one file of its size. A directory counts only what lies below it, not itself,
  // with wholeSubtree false limiting that to its direct children. Any other type leaves every
  // count at zero, and symlinks inside are counted as neither files nor directories.
  if (S_ISREG(st.st_mode)) {
    summary.fileCount = 1;
    summary.fileSize = st.st_size;
  } else if (S_ISDIR(st.st_mode)) {
    Fd fd;
    err = openListedDir(path, "getContentSummary", &fd);
    if (!err.ok()) return err;
    auto visit = [&summary](const StorePath&, const char*, const struct stat& entry) {
      if (S_ISREG(entry.st_mode)) {
        summary.fileCount += 1;
        summary.fileSize += entry.st_size;
      } else if (S_ISDIR(entry.st_mode)) {
        summary.directoryCount += 1;
      }
    };
    err = Walk(fd.release(), path, wholeSubtree, "getContentSummary", visit);
    if (!err.ok()) return err;
  }
  *out = summary;
  return Error();
}

// The root has no parent and name, so on_root gets its descriptor. Any other path gets its opened
// parent and its last name. Both callbacks return 0 on success and set errno on failure.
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
  // -1 as the uid or gid leaves that owner unchanged. Both names are resolved before anything
  // changes, so an unknown user or group changes nothing.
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

Error LocalBackend::open(const StorePath& path, int32_t flags, int32_t perm,
                         std::unique_ptr<Stream>* out) {
  // The root is refused before any descriptor is opened.
  if (path.isRoot()) return Error::AlreadyExists("open /: is a directory");
  Fd parent;
  Error err = parentOf(path, "open", &parent);
  if (!err.ok()) return err;
  // Any flags other than exactly OVK_OPEN_READ go to the write stream, and the append bit selects
  // appending.
  if (flags != OVK_OPEN_READ) {
    return LocalWriteStream::Open(std::move(parent), path, (flags & OVK_OPEN_APPEND) != 0,
                                  perm, fsync_, out);
  }
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below.
  int fd = ::openat(parent.get(), path.name().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW makes a symlink as the last component fail here instead of being followed.
  if (fd < 0) return ErrnoError(errno, "open", path);
  // Wrapped at once so that every early return below closes the descriptor.
  Fd file = Fd::Owned(fd);
  struct stat st;
  // fstat checks the object actually opened rather than a name that could have changed since.
  // After the checks, O_NONBLOCK is cleared so reads of the regular file behave normally.
  if (::fstat(fd, &st) != 0) return ErrnoError(errno, "open", path);
  if (S_ISDIR(st.st_mode)) return Error::AlreadyExists("open " + path.display() + ": is a directory");
  if (!S_ISREG(st.st_mode)) {
    return Error::AlreadyExists("open " + path.display() + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *out = std::make_unique<LocalReadStream>(std::move(file), path);
  return Error();
}

}  // namespace local
}  // namespace ovk
