/*
 * Computes the wait before each retry of a failed S3 request and sorts answers into those worth
 * retrying and those that prove nothing was done. A null clock or random source passed to the
 * constructor is replaced by the steady clock and a per-thread generator.
 */
#include "orviksdk/quoll/RetryPolicy.h"

#include <algorithm>
#include <random>

namespace ovk::quoll {
namespace {

// One generator per thread, seeded once from std::random_device, so threads sharing a policy never
// share or contend on engine state.
double threadRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

RetryPolicy::RetryPolicy(Limits limits, Clock clock, Random random)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      random_(random ? std::move(random) : Random(threadRandom)) {}

std::optional<std::chrono::milliseconds> RetryPolicy::nextDelay(
    int attemptsMade, std::chrono::steady_clock::time_point start) const {
  if (attemptsMade >= limits_.maxAttempts) return std::nullopt;
  // Doubling stops at the cap; the shift is bounded so it cannot overflow.
  int shift = std::min(attemptsMade - 1, 30);
  // Example with base 100 ms and cap 5000 ms: after 3 failed attempts the shift is 2 and the
  // ceiling 400 ms, so the wait falls in [200, 400); after 7, 100 << 6 is 6400 and the cap wins.
  // The max with 0 covers attemptsMade 0.
  auto ceiling = std::min<std::chrono::milliseconds::rep>(
      limits_.cap.count(), limits_.base.count() << std::max(shift, 0));
  std::chrono::milliseconds delay(
      static_cast<std::chrono::milliseconds::rep>((0.5 + random_() / 2) * ceiling));
  // With maxTotal 0, any positive wait ends past the budget, so no retry follows the first
  // attempt.
  if (clock_() + delay - start > limits_.maxTotal) return std::nullopt;
  return delay;
}

std::optional<std::chrono::milliseconds> RetryPolicy::remaining(
    std::chrono::steady_clock::time_point start) const {
  if (limits_.maxTotal.count() <= 0) return std::nullopt;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - start);
  // Never below 1 ms, so a spent budget still yields a positive timeout.
  return std::max(std::chrono::milliseconds(1), limits_.maxTotal - spent);
}

bool RetryPolicy::IsRetryableStatus(long status, const std::string& serviceCode) {
  if (status == 500 || status == 502 || status == 503 || status == 504 ||
      status == 429) {
    return true;
  }
  return serviceCode == "SlowDown" || serviceCode == "Throttling" ||
         serviceCode == "ThrottlingException" || serviceCode == "RequestTimeout" ||
         serviceCode == "InternalError" || serviceCode == "ServiceUnavailable" ||
         serviceCode == "BadDigest";
}

bool RetryPolicy::IsRefusedUndone(long status, const std::string& serviceCode) {
  // A 500 or a gateway's 502/504 may come after the service acted; these
  // say it did not start.
  if (status == 503 || status == 429) return true;
  // BadDigest: the bytes arrived damaged and the service kept nothing.
  return serviceCode == "SlowDown" || serviceCode == "Throttling" ||
         serviceCode == "ThrottlingException" || serviceCode == "ServiceUnavailable" ||
         serviceCode == "BadDigest";
}

}  // namespace ovk::quoll
