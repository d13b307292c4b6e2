// Logger: the store's diagnostic log, one line per failed call and per retry.
//
// Configured from the options "logger.appender" (file, the default; stderr;
// none), "logger.dir" (the folder of the file appender) and
// "logger.file.maxBytes" (default 16 MiB). The default folder is the
// user's own: $XDG_STATE_HOME/orviksdk, else ~/.local/state/orviksdk, else
// "orviksdk-<uid>" in the temporary directory, which must then be a
// directory of the user's that nobody else can write to; the log is never a
// fixed name in a shared folder, where anyone could plant something under
// it. The folder is created (mode 0700) and the file "orviksdk.log" opened
// on the first line, so a store that never fails creates nothing.
//
// The file is opened without following a link and without blocking (a FIFO
// planted there must not hang a call), and must be a regular file owned by
// the user; anything else is refused: one notice on stderr (one per
// store) names the file and the reason, further lines are dropped, and the
// calls themselves carry on. When a line would take the file past its cap, the file is renamed to
// "orviksdk.log.1" (replacing the previous one) and a new one begun.
//
// Each line is written with a single write(2), so lines of concurrent
// writers and of several processes do not interleave.
//
// "logger.forward" = "python" (default "none") hands every line, instead of
// to the appender, to the process-wide host sink (SetHostSink, the C
// function ovk_setLogSink): the text without time and level, and the level
// as a number (kError, kRetry). A host embedding an interpreter registers a
// sink that queues the lines and emits them later on a thread of its own
// choosing: the sink may be called on any thread, also one of the store's
// I/O pool while the interpreter's lock is held by a thread waiting for that
// pool. With no sink registered, the appender gets the line as usual.
//
// Thread-safe and fork-safe: a child writes to the same file, and the
// host sink stays registered (its lock is held across a fork, so no call
// of the sink is in progress while memory is copied).
//
// Thread-safe. Callers pass messages that never contain secrets (the
// Error convention); line breaks inside a message are replaced by blanks so
// one event stays one line.
#ifndef ORVIKSDK_CORE_LOGGER_H_
#define ORVIKSDK_CORE_LOGGER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "orviksdk/core/Error.h"
#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/core/Options.h"

namespace ovk {

class Logger {
 public:
  enum class Appender { kFile, kStderr, kNone };
  // The levels handed to the host sink; the values of OVK_LOG_ERROR and
  // OVK_LOG_RETRY.
  enum Level { kError = 1, kRetry = 2 };
  using HostSink = void (*)(void* context, int level, const char* line);

  static constexpr int64_t kDefaultMaxBytes = int64_t{16} << 20;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Reads the logger options; an unknown appender or a bad size is an
  // error and leaves the logger silent. Call once, before the logger is
  // shared.
  Error configure(const Options& options);

  // "<time> ERROR <operation> code <code>: <message>"
  void failure(const char* operation, const Error& error);
  // "<time> RETRY <what>"; for backends that retry a request.
  void retry(const std::string& what);

  Appender appender() const { return appender_; }
  // The file the file appender writes to (empty for the other appenders).
  const std::string& file() const { return file_; }

  // The folder of the log when "logger.dir" is not set, from the
  // environment and the user's identity (see above).
  static std::string DefaultDir();

  // Registers the process's host sink (null removes it). Returns once the
  // previous sink has ended its last call; calls are serialised.
  static void SetHostSink(HostSink sink, void* context);

 private:
  void line(Level level, const std::string& text);
  // Hands text to the host sink; false when none is registered.
  static bool forward(Level level, const std::string& text);
  // Opens the log file (creating its folder); on failure returns false with
  // the reason in *why.
  bool openFile(std::string* why);
  // Renames a full log file away and opens a new one.
  bool rotate(std::string* why);
  // Drops file logging after the notice on stderr.
  void refuse(const std::string& why);

  Appender appender_ = Appender::kNone;
  bool forward_ = false;  // "logger.forward" = "python"
  std::string dir_;
  std::string file_;
  bool privateDir_ = false;  // the folder must be the user's and closed to others
  int64_t maxBytes_ = kDefaultMaxBytes;
  LeafMutex mu_;
  int fd_ = -1;           // opened lazily under mu_
  bool refused_ = false;  // under mu_
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_LOGGER_H_
