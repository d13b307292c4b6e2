// OvkLogQueue: the SDK's log lines held for a host that cannot take them on
// the thread that logs.
//
// A store created with "logger.forward" = "python" hands its log lines to
// the process's host sink (ovk_setLogSink), on whatever thread logs: often
// a thread of the store's I/O pool while the host's thread that holds the
// interpreter lock waits for that pool. The sink of this queue therefore
// only appends the line under a short native lock, never waits for
// anything else, and drops the line (counting it) when the queue is full;
// the host takes the lines later, on a thread of its own choosing.
//
// Thread-safe: the sink runs on any thread, take() on any other.
//
// Fork-safe without handlers of its own: the sink runs only under the SDK's
// host-sink lock, which the SDK holds across fork(), so no sink call is
// inside mu_ when a fork copies it; take(), install() and uninstall() must
// not race with fork() (the Python layer calls them with the interpreter
// lock held, which the forking thread holds too).
#ifndef CLIENT_OVKLOGQUEUE_H_
#define CLIENT_OVKLOGQUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "orviksdk/ovk_sdk.h"

class OvkLogQueue {
 public:
  // The SDK's levels, named for the layers above.
  static constexpr int kError = OVK_LOG_ERROR;
  static constexpr int kRetry = OVK_LOG_RETRY;

  // One line as the SDK gave it: level is kError or kRetry.
  struct Line {
    int level;
    std::string text;
  };

  explicit OvkLogQueue(size_t capacity) : capacity_(capacity) {}
  // Uninstalls the queue if it is the registered sink.
  ~OvkLogQueue();
  OvkLogQueue(const OvkLogQueue&) = delete;
  OvkLogQueue& operator=(const OvkLogQueue&) = delete;

  // Registers this queue as the process's SDK log sink, replacing any
  // other; uninstall() removes it and returns once no call of the sink is
  // in progress.
  void install();
  void uninstall();

  // Appends a line, or counts it as dropped when the queue is full or
  // memory runs out. Never throws; never blocks beyond the queue's lock.
  void push(int level, const char* text) noexcept;

  // True when lines or drops are waiting: a cheap test for callers that
  // take after every call.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

  // Swaps the waiting lines (oldest first) into *lines, which the caller
  // passes empty, and returns how many were dropped since the last take.
  // Allocates nothing, so it cannot fail.
  uint64_t take(std::deque<Line>* lines) noexcept;

 private:
  static void sink(void* context, int level, const char* text);

  const size_t capacity_;
  std::mutex mu_;
  std::deque<Line> lines_;        // under mu_
  uint64_t dropped_ = 0;          // under mu_
  bool installed_ = false;        // under mu_
  std::atomic<bool> pending_{false};
};

#endif  // CLIENT_OVKLOGQUEUE_H_
