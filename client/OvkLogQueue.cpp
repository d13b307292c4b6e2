/*
 * Registers the queue with the SDK and implements its two ends. The static sink forwards each SDK
 * log call to push on the queue given as context; push appends the line or counts a drop; take
 * swaps out every waiting line at once and resets the drop count. mu_ guards the lines, the drop
 * count and the installed flag.
 */
#include "client/OvkLogQueue.h"

#include <utility>

#include "orviksdk/ovk_sdk.h"

OvkLogQueue::~OvkLogQueue() {
  bool installed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed = installed_;
  }
  // uninstall is called after the lock is released because it takes mu_ itself.
  if (installed) uninstall();
}

void OvkLogQueue::install() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = true;
  }
  ovk_setLogSink(&OvkLogQueue::sink, this);
}

void OvkLogQueue::uninstall() {
  ovk_setLogSink(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  installed_ = false;
}

void OvkLogQueue::sink(void* context, int level, const char* text) {
  static_cast<OvkLogQueue*>(context)->push(level, text);
}

void OvkLogQueue::push(int level, const char* text) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (lines_.size() < capacity_) {
      lines_.push_back(Line{level, text != nullptr ? text : ""});
    } else {
      ++dropped_;
    }
  } catch (...) {
    ++dropped_;
  }
  // Set on a drop too, so that a caller testing pending() still calls take and learns the count.
  pending_.store(true, std::memory_order_release);
}

uint64_t OvkLogQueue::take(std::deque<Line>* lines) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.store(false, std::memory_order_release);
  lines->swap(lines_);
  return std::exchange(dropped_, 0);
}
