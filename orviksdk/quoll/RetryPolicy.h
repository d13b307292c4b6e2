// When to try a failed S3 request again, and after how long.
//
// Exponential backoff with jitter: before retry n (n = 1, 2, ...) the
// caller waits a random time in [c/2, c), c = min(cap, base * 2^(n-1)).
// The lower half is kept so that the waits add up to a window that outlasts
// a short outage (a gateway restarting takes seconds), which full jitter,
// drawing from [0, c), does not promise. Retrying stops after `maxAttempts`
// attempts in all, or when the next wait would end past `maxTotal` from the
// first attempt; `maxTotal` also bounds the attempt in flight (remaining()).
// The clock and the random source
// are injectable so tests can drive the schedule; the defaults are the
// steady clock and a per-thread generator. A policy is immutable and safe
// to share between threads.
#ifndef ORVIKSDK_QUOLL_RETRYPOLICY_H_
#define ORVIKSDK_QUOLL_RETRYPOLICY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ovk::quoll {

class RetryPolicy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Uniform in [0, 1).
  using Random = std::function<double()>;

  struct Limits {
    int maxAttempts = 20;
    // 0: no bound on time, and no retry after the first attempt.
    std::chrono::milliseconds maxTotal{120000};
    std::chrono::milliseconds base{100};
    std::chrono::milliseconds cap{5000};
  };

  explicit RetryPolicy(Limits limits, Clock clock = nullptr,
                       Random random = nullptr);

  // The wait before the next attempt, after `attemptsMade` attempts that
  // began at `start` have all failed; nullopt when no attempt is left.
  std::optional<std::chrono::milliseconds> nextDelay(
      int attemptsMade, std::chrono::steady_clock::time_point start) const;

  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // What is left of `maxTotal` for the attempt about to start, at least
  // 1 ms; nullopt when time is not bounded.
  std::optional<std::chrono::milliseconds> remaining(
      std::chrono::steady_clock::time_point start) const;

  const Limits& limits() const { return limits_; }

  // True for the HTTP statuses and service error codes that mean "try
  // again later": 500, 502, 503, 504, 429 and the throttling codes, and
  // BadDigest (the body was damaged on the way; sent again, it arrives whole).
  static bool IsRetryableStatus(long status, const std::string& serviceCode);

  // True for the answers that refuse a request without acting on it: the
  // service is unavailable or throttling (503, 429, SlowDown and the like),
  // or the body's digest did not match (BadDigest).
  // Even a request that must not be done twice may be sent again after one.
  static bool IsRefusedUndone(long status, const std::string& serviceCode);

 private:
  Limits limits_;
  Clock clock_;
  Random random_;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_RETRYPOLICY_H_
