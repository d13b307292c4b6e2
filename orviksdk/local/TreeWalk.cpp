#include "orviksdk/local/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "orviksdk/local/ErrnoError.h"
#include "orviksdk/local/RootDir.h"
#include "orviksdk/local/TempFiles.h"

namespace ovk {
namespace local {

namespace {

// A directory stream that owns its descriptor.
class DirStream {
 public:
  // Reads the directory `fd` through a duplicate of it, so `fd` itself stays
  // open for *at() calls after the stream is closed.
  static Error Open(int fd, const char* operation, const StorePath& path, DirStream* out) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return ErrnoError(errno, operation, path);
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      int e = errno;
      ::close(dup);
      return ErrnoError(e, operation, path);
    }
    out->dir_ = dir;
    return Error();
  }
  DirStream() = default;
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  // The next entry other than "." and ".."; nullptr at the end, or on an
  // error (then *err is set).
  const char* next(const char* operation, const StorePath& path, Error* err) {
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno != 0) *err = ErrnoError(errno, operation, path);
        return nullptr;
      }
      const char* name = entry->d_name;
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

Error TreeWalk::List(Fd dir, const StorePath& path, bool recursive, const char* operation,
                     const Visit& visit) {
  TreeWalk walk(operation, path);
  Error err = walk.push(std::string(), std::move(dir));
  if (!err.ok()) return err;
  err = walk.readEntries(recursive, &visit);
  while (err.ok() && !walk.frames_.empty()) {
    if (walk.frames_.back().subdirs.empty()) {
      walk.pop();
      continue;
    }
    bool pushed = false;
    err = walk.descend(&pushed);
    if (err.ok() && pushed) err = walk.readEntries(true, &visit);
  }
  return err;
}

Error TreeWalk::Remove(int parent, const StorePath& path) {
  TreeWalk walk("remove", path);
  std::string name = path.name();
  int fd = -1;
  int e = RootDir::OpenDirAt(parent, name.c_str(), true, &fd);
  if (e != 0) return ErrnoError(e, "remove", path);
  Error err = walk.push(name, Fd::Owned(fd));
  if (!err.ok()) return err;
  err = walk.readEntries(true, nullptr);
  while (err.ok() && !walk.frames_.empty()) {
    if (!walk.frames_.back().subdirs.empty()) {
      bool pushed = false;
      err = walk.descend(&pushed);
      if (err.ok() && pushed) err = walk.readEntries(true, nullptr);
      continue;
    }
    // Everything beneath the top frame is gone: remove the directory itself
    // from its parent.
    size_t index = walk.frames_.size() - 1;
    StorePath shown = walk.current();
    std::string dirName = std::move(walk.frames_.back().name);
    walk.pop();
    int from = parent;
    if (index > 0) {
      err = walk.reopen(index - 1);
      if (!err.ok()) return err;
      from = walk.frames_[index - 1].fd.get();
    }
    if (::unlinkat(from, dirName.c_str(), AT_REMOVEDIR) != 0) {
      e = errno;
      if (e == ENOENT && index > 0) continue;  // removed by someone else meanwhile
      if (e == ENOTEMPTY || e == EEXIST) {
        return Error::NotEmpty("remove " + shown.display() +
                               ": entries were added while it was being removed")
            .withErrnum(ENOTEMPTY);
      }
      return ErrnoError(e, "remove", shown);
    }
  }
  return err;
}

Error TreeWalk::push(std::string name, Fd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return ErrnoError(errno, operation_, frames_.empty() ? current() : child(name));
  }
  if (!frames_.empty()) {
    if (!path_.empty()) path_ += '/';
    path_ += name;
  }
  frames_.emplace_back();
  Frame& frame = frames_.back();
  frame.name = std::move(name);
  frame.pathLength = path_.size();
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  frame.fd = std::move(fd);
  open_.push_back(frames_.size() - 1);
  thin();
  return Error();
}

void TreeWalk::pop() {
  size_t index = frames_.size() - 1;
  if (!open_.empty() && open_.back() == index) open_.pop_back();
  frames_.pop_back();
  if (!frames_.empty()) path_.resize(frames_.back().pathLength);
}

Error TreeWalk::readEntries(bool recursive, const Visit* visit) {
  Frame& top = frames_.back();
  int fd = top.fd.get();
  DirStream dir;
  Error err = DirStream::Open(fd, operation_, current(), &dir);
  if (!err.ok()) return err;
  // The path is built for messages only when something fails: a deep
  // walk must not copy its long path once per entry.
  while (const char* name = dir.next(operation_, current(), &err)) {
    if (visit != nullptr && IsTempName(name)) {
      // A listing is where a killed writer's leftover is met: it is taken
      // away here, at the cost of a lock attempt per temporary name.
      ReclaimStaleTemp(fd, name);
      continue;
    }
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since readdir saw it
      return ErrnoError(errno, operation_, current(), name);
    }
    bool directory = S_ISDIR(st.st_mode);
    if (visit != nullptr) {
      (*visit)(path_, name, st);
      if (recursive && directory) top.subdirs.emplace_back(name);
    } else if (directory) {
      top.subdirs.emplace_back(name);
    } else if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
      return ErrnoError(errno, operation_, current(), name);
    }
  }
  return err;
}

Error TreeWalk::descend(bool* pushed) {
  *pushed = false;
  size_t index = frames_.size() - 1;
  std::string name = std::move(frames_[index].subdirs.back());
  frames_[index].subdirs.pop_back();
  Error err = reopen(index);
  if (!err.ok()) return err;
  int fd = -1;
  int e = RootDir::OpenDirAt(frames_[index].fd.get(), name.c_str(), true, &fd);
  if (e == ENOENT) return Error();  // removed since its stat
  if (e != 0) return ErrnoError(e, operation_, child(name));
  err = push(std::move(name), Fd::Owned(fd));
  *pushed = err.ok();
  return err;
}

Error TreeWalk::reopen(size_t index) {
  if (frames_[index].fd.valid()) return Error();
  // No frame deeper than `index` is on the stack, and frames_[0] is never
  // closed: the last open frame is the nearest open ancestor.
  size_t from = open_.back();
  Fd previous = Fd::Borrowed(frames_[from].fd.get());
  for (size_t i = from + 1; i <= index; ++i) {
    Frame& frame = frames_[i];
    int fd = -1;
    // O_PATH is enough: the entries of a reopened directory were read already.
    int e = RootDir::OpenDirAt(previous.get(), frame.name.c_str(), false, &fd);
    Fd opened = Fd::Owned(fd);
    struct stat st;
    if (e == 0 && ::fstat(fd, &st) != 0) e = errno;
    if (e == 0 && (st.st_dev != frame.dev || st.st_ino != frame.ino)) e = ENOENT;
    if (e != 0) {
      StorePath shown(path_.substr(0, frame.pathLength));
      if (e != ENOENT) return ErrnoError(e, operation_, shown);
      return Error::NotFound(std::string(operation_) + " " + shown.display() +
                             ": the directory was moved or removed while it was being walked");
    }
    if (KeptOpen(i, index)) {
      frame.fd = std::move(opened);
      open_.push_back(i);
      previous = Fd::Borrowed(frame.fd.get());
    } else {
      previous = std::move(opened);
    }
  }
  return Error();
}

bool TreeWalk::KeptOpen(size_t index, size_t top) {
  if (index == 0 || index == top) return true;
  size_t distance = top - index;
  size_t stride = 1;
  while (stride * 4 <= distance) stride *= 2;
  return index % stride == 0;
}

void TreeWalk::thin() {
  size_t top = frames_.size() - 1;
  size_t kept = 0;
  for (size_t index : open_) {
    if (KeptOpen(index, top)) {
      open_[kept++] = index;
    } else {
      frames_[index].fd.reset();
    }
  }
  open_.resize(kept);
}

}  // namespace local
}  // namespace ovk
