/*
 * Runs a configured command through /bin/sh and turns the JSON object it prints into a set of
 * credentials. fetch() calls run(), which spawns the shell with standard output on a pipe and
 * standard input on /dev/null, reads until end of file, the size cap or the deadline, then reaps
 * the child. fetch() then checks Version, the two keys and an optional Expiration. Every failure
 * comes back as an Error naming the source by its describe string, and `out` is written only on
 * success.
 */
#include "orviksdk/quoll/ProcessCredentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orviksdk/quoll/JsonObject.h"

// The child gets this process's environment as it stands.
extern char** environ;

namespace ovk::quoll {
namespace {

class ProcessSource : public CredentialSource {
 public:
  ProcessSource(std::string command, std::string describe)
      : command_(std::move(command)), describe_(std::move(describe)) {}

  std::string describe() const override { return describe_; }

  Error fetch(Credentials* out) override {
    std::string output;
    Error error = run(&output);
    if (!error.ok()) return error;
    JsonObject json;
    if (!ParseJsonObject(output, &json)) {
      return Error::Auth(describe_ + ": the program printed no JSON object");
    }
    // The Version entry must read exactly "1"; a missing one is reported as "(none)".
    if (json["Version"] != "1") {
      return Error::Auth(describe_ + ": the program's JSON has Version " +
                         (json.count("Version") ? json["Version"] : "(none)") +
                         "; only 1 is understood");
    }
    // The fourth member, the expiration, starts empty; the session token may be empty too.
    Credentials keys{json["AccessKeyId"], json["SecretAccessKey"], json["SessionToken"], {}};
    if (keys.accessKeyId.empty() || keys.secretKey.empty()) {
      return Error::Auth(describe_ + ": the program's JSON lacks AccessKeyId or SecretAccessKey");
    }
    auto expiration = json.find("Expiration");
    // An absent, empty or "null" Expiration leaves the set without an expiry.
    if (expiration != json.end() && !expiration->second.empty() &&
        expiration->second != "null") {
      keys.expiration = ParseExpiration(expiration->second);
      if (!keys.expiration) {
        return Error::Auth(describe_ + ": unreadable Expiration " + expiration->second);
      }
    }
    *out = std::move(keys);
    return Error();
  }

 private:
  Error run(std::string* output) {
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of other children; the dup2 onto standard output gives this
    // child its own descriptor for the write end.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      return Error::Io(describe_ + ": cannot make a pipe: " + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {"/bin/sh", "-c", command_.c_str(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed at once, so the read end sees end of file when the child
    // exits; on a failed spawn the read end is closed too.
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      return Error::Auth(describe_ + ": cannot start /bin/sh: " + std::strerror(spawned));
    }
    // One deadline bounds the whole read, however many chunks arrive.
    const auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{pipeFds[0], POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // A poll failure other than EINTR stops reading without counting as a timeout, so the exit
      // status decides.
      if (ready <= 0) {
        timedOut = ready == 0;
        break;
      }
      ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Credentials are small; a program that prints without end is cut off.
      if (output->size() + static_cast<size_t>(n) > (1u << 20)) break;
      output->append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    // Only a timed-out child is killed; otherwise waitpid waits for it to exit, retrying on EINTR
    // so that it is reaped.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
      return Error::Auth(describe_ + ": the program printed nothing complete within " +
                         std::to_string(kProcessTimeout.count()) + " s and was stopped");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                          : "was killed by signal " + std::to_string(WTERMSIG(status));
      return Error::Auth(describe_ + ": the program " + how);
    }
    return Error();
  }

  std::string command_;
  std::string describe_;
};

}  // namespace

std::unique_ptr<CredentialSource> MakeProcessSource(std::string command, std::string describe) {
  return std::make_unique<ProcessSource>(std::move(command), std::move(describe));
}

}  // namespace ovk::quoll
