// Runs a test's body in a child made by fork(), bounded in time: a child
// that hangs is killed and reported, never waited for.
#ifndef TESTS_NATIVE_FORKCHILD_H_
#define TESTS_NATIVE_FORKCHILD_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace ovktest {

// What became of a forked child: its exit code, or that it hung.
struct ChildOutcome {
  bool hung = false;
  int exitCode = -1;  // -1 when it did not exit normally
};

// Forks; the child runs body() and _exits with what it returns (no
// destructors, no atexit handlers of the parent run in the child). The
// child is killed after `limit`.
inline ChildOutcome RunInForkedChild(const std::function<int()>& body,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  ChildOutcome outcome;
  if (pid < 0) return outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      outcome.hung = true;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

}  // namespace ovktest

#endif  // TESTS_NATIVE_FORKCHILD_H_
