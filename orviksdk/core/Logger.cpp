/*
 * Turns failed calls and retries into timestamped single lines and sends each to a process-wide
 * host sink or to the configured appender. configure fixes the appender, forwarding, folder and
 * size cap once. line then formats a line and, under mu_, writes it to stderr or to a file that
 * openFile opens on first use. A line that would push the file past its cap triggers rotate, and a
 * failed open or rotation goes to refuse, which ends file logging for this logger.
 */
#include "orviksdk/core/Logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace ovk {

namespace {

constexpr const char* kFileName = "orviksdk.log";
constexpr const char* kRotatedName = "orviksdk.log.1";

// Null, as getenv gives for an unset variable, counts as not absolute, so getenv results can be
// passed straight in.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Prefers an absolute $HOME, then the password database entry of the effective user; an empty
// result means neither gave an absolute path.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return "";
}

// Trailing slashes are trimmed before the per-user name is added: TMPDIR "/var/tmp//" with euid
// 1000 gives "/var/tmp/orviksdk-1000", TMPDIR "/" gives "/orviksdk-1000", and an unset or relative
// TMPDIR uses "/tmp".
std::string TempFallbackDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = IsAbsolute(tmp) ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + (dir == "/" ? "" : "/") + "orviksdk-" + std::to_string(::geteuid());
}

// mkdir -p, each missing folder with mode 0700.
void MakeDirs(const std::string& dir) {
  // The search starts at index 1 so the leading '/' is no folder: for "/a/b" the prefixes are "/a"
  // then "/a/b". mkdir failures, including folders that already exist, are ignored; openFile
  // reports a folder that is still missing.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    ::mkdir(prefix.c_str(), 0700);
    if (slash == std::string::npos) return;
  }
}

// ELOOP and ENXIO are what the O_NOFOLLOW and O_NONBLOCK opens in openFile yield for a link and
// for a FIFO or device, so they get plain wording.
std::string Cause(int err) {
  switch (err) {
    case ELOOP:
      return "it is a symbolic link";
    case ENXIO:
      return "it is a FIFO or a device";
    default: {
      char buf[128];
      return strerror_r(err, buf, sizeof buf);
    }
  }
}

// The host sink. Never destroyed: threads of the SDK may log while the
// process exits. Its lock is held across a fork, so that the host's queue
// behind the sink is never copied in the middle of a call.
struct HostSinkSlot {
  LeafMutex mu;
  Logger::HostSink sink = nullptr;
  void* context = nullptr;
};

HostSinkSlot& TheHostSink() {
  // Allocated once and never deleted, so the slot outlives static destruction.
  static HostSinkSlot* slot = new HostSinkSlot;
  return *slot;
}

}  // namespace

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

// An absolute $XDG_STATE_HOME first, then an existing home folder other than "/", then the
// per-user temporary folder.
std::string Logger::DefaultDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state)) return std::string(state) + "/orviksdk";
  std::string home = HomeDir();
  if (!home.empty() && home != "/" && IsDirectory(home)) return home + "/.local/state/orviksdk";
  return TempFallbackDir();
}

void Logger::SetHostSink(HostSink sink, void* context) {
  HostSinkSlot& slot = TheHostSink();
  std::lock_guard<LeafMutex> lock(slot.mu);
  slot.sink = sink;
  slot.context = context;
}

// The lock is held across the sink call, so SetHostSink waits for a running call to end and sink
// and context are always read as a pair.
bool Logger::forward(Level level, const std::string& text) {
  HostSinkSlot& slot = TheHostSink();
  std::lock_guard<LeafMutex> lock(slot.mu);
  if (slot.sink == nullptr) return false;
  slot.sink(slot.context, level, text.c_str());
  return true;
}

// On a bad size or forward value the appender is set to kNone before returning, so a failed
// configure writes nothing to file or stderr.
Error Logger::configure(const Options& options) {
  Error err = options.getInt64(kOptLoggerFileMaxBytes, kDefaultMaxBytes, 1,
                               std::numeric_limits<int64_t>::max(), &maxBytes_);
  if (!err.ok()) {
    appender_ = Appender::kNone;
    return err;
  }
  const std::string forward = options.get(kOptLoggerForward, "none");
  if (forward != "none" && forward != "python") {
    appender_ = Appender::kNone;
    return Error::InvalidArgument("option logger.forward must be none or python, not \"" +
                                  forward + "\"");
  }
  forward_ = forward == "python";
  std::string appender = options.get(kOptLoggerAppender, "file");
  if (appender == "none") {
    appender_ = Appender::kNone;
  } else if (appender == "stderr") {
    appender_ = Appender::kStderr;
  } else if (appender == "file") {
    std::string dir = options.get(kOptLoggerDir, "");
    if (dir.empty()) dir = DefaultDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Only the temporary fallback folder is shared with other users, so only it gets the no-link
    // and ownership checks in openFile, also when logger.dir names it.
    privateDir_ = dir == TempFallbackDir();
    dir_ = dir;
    file_ = dir + (dir == "/" ? "" : "/") + kFileName;
    appender_ = Appender::kFile;
  } else {
    appender_ = Appender::kNone;
    return Error::InvalidArgument("option logger.appender must be file, stderr or none, not \"" +
                                  appender + "\"");
  }
  return Error();
}

void Logger::failure(const char* operation, const Error& error) {
  if (appender_ == Appender::kNone && !forward_) return;
  std::string text = operation;
  text += " code ";
  text += std::to_string(error.code());
  text += ": ";
  text += error.message();
  line(kError, text);
}

void Logger::retry(const std::string& what) {
  if (appender_ == Appender::kNone && !forward_) return;
  line(kRetry, what);
}

void Logger::line(Level level, const std::string& text) {
  // If no sink is registered, the flattened line falls through to the appender.
  if (forward_) {
    std::string flat = text;
    for (char& c : flat) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (forward(level, flat)) return;
  }
  if (appender_ == Appender::kNone) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[96];
  // The fraction is milliseconds: a tv_nsec of 123456789 prints ".123".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  std::string out = stamp;
  out += level == kError ? "ERROR" : "RETRY";
  out += ' ';
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';

  std::lock_guard<LeafMutex> lock(mu_);
  int fd = STDERR_FILENO;
  if (appender_ == Appender::kFile) {
    // After a refusal every later file line is dropped; the stderr appender never reaches this
    // check.
    if (refused_) return;
    std::string why;
    if (fd_ < 0 && !openFile(&why)) return refuse(why);
    // An empty file is never rotated, so a line longer than the cap is still written. With a cap
    // of 100, a 90-byte file and a 20-byte line, 110 exceeds 100 and the file is rotated first.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        st.st_size + static_cast<int64_t>(out.size()) > maxBytes_ && !rotate(&why)) {
      return refuse(why);
    }
    fd = fd_;
  }
  // One write per line; a short or failed write loses log text only.
  ssize_t ignored = ::write(fd, out.data(), out.size());
  (void)ignored;
}

// The file is created with openat against the folder's descriptor, so the checks made on that
// descriptor apply to the folder the file lands in.
bool Logger::openFile(std::string* why) {
  MakeDirs(dir_);
  // The temporary folder is shared: a folder planted there under our name
  // (or a link to one) must not receive the log.
  int dir = ::open(dir_.c_str(),
                   O_PATH | O_DIRECTORY | O_CLOEXEC | (privateDir_ ? O_NOFOLLOW : 0));
  if (dir < 0) {
    *why = "its folder cannot be opened: " + Cause(errno);
    return false;
  }
  struct stat st;
  if (privateDir_ && (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() ||
                      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(dir);
    *why = "its folder " + dir_ + " belongs to another user or is open to others";
    return false;
  }
  // O_NONBLOCK: opening a FIFO must neither hang nor wait for a reader.
  int fd = ::openat(dir, kFileName,
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    *why = Cause(err);
    return false;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "it is not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    *why = "it belongs to another user";
    return false;
  }
  fd_ = fd;
  return true;
}

// Whether or not the rename happens, the old descriptor is closed and openFile creates or reopens
// the file under its name.
bool Logger::rotate(std::string* why) {
  int dir = ::open(dir_.c_str(),
                   O_PATH | O_DIRECTORY | O_CLOEXEC | (privateDir_ ? O_NOFOLLOW : 0));
  if (dir >= 0) {
    // Another logger (of this process or another) may have rotated it
    // already: only the file we write to is renamed away.
    struct stat mine;
    struct stat named;
    // The name is examined without following a link and matched by device and inode.
    if (::fstat(fd_, &mine) == 0 &&
        ::fstatat(dir, kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      ::renameat(dir, kFileName, dir, kRotatedName);
    }
    ::close(dir);
  }
  ::close(fd_);
  fd_ = -1;
  return openFile(why);
}

// Runs with mu_ held; the notice appears once, since refused_ stops later file lines before they
// get here.
void Logger::refuse(const std::string& why) {
  refused_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string notice = "orviksdk: not logging to " + file_ + ": " + why + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
  (void)ignored;
}

}  // namespace ovk
