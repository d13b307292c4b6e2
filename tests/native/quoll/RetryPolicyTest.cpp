// The backoff schedule, driven by a fake clock and a fixed random source.
#include <gtest/gtest.h>

#include <chrono>

#include "orviksdk/quoll/RetryPolicy.h"

namespace ovk::quoll {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The clock the policy reads; tests move now by hand, so every wait is computed without sleeping.
struct FakeTime {
  TimePoint now{};
};

// The clock lambda keeps only the pointer, so time must outlive the returned policy, and later
// writes to time->now are seen by it; the random source always yields the fixed random.
RetryPolicy makePolicy(FakeTime* time, double random, int attempts,
                       milliseconds total) {
  RetryPolicy::Limits limits;
  limits.maxAttempts = attempts;
  limits.maxTotal = total;
  limits.base = milliseconds(100);
  limits.cap = milliseconds(1000);
  return RetryPolicy(limits, [time] { return time->now; },
                     [random] { return random; });
}

TEST(RetryPolicy, DoublesUpToTheCapScaledByJitter) {
  FakeTime time;
  RetryPolicy policy = makePolicy(&time, 0.5, 10, milliseconds(60000));
  // Each value is half the ceiling plus random times the other half, the ceiling doubling from 100
  // ms and stopping at 1000: attempt 3 has ceiling 400, so 200 + 0.5·200 = 300, and attempt 5
  // would be 1600, capped to 1000, giving 500 + 250 = 750.
  const long expected[] = {75, 150, 300, 600, 750, 750};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto delay = policy.nextDelay(attempt, time.now);
    ASSERT_TRUE(delay.has_value()) << "attempt " << attempt;
    EXPECT_EQ(delay->count(), expected[attempt - 1]) << "attempt " << attempt;
  }
}

// The lower half of each ceiling is always waited, so the waits add up to
// a window that outlasts a short outage whatever the random draws.
TEST(RetryPolicy, JitterStaysInTheUpperHalfOfTheCeiling) {
  FakeTime time;
  RetryPolicy low = makePolicy(&time, 0.0, 5, milliseconds(60000));
  RetryPolicy high = makePolicy(&time, 0.999, 5, milliseconds(60000));
  // At attempt 3 the ceiling is 400: a draw of 0.0 gives exactly its lower half, and 0.999 stays
  // just under the full 400.
  EXPECT_EQ(low.nextDelay(3, time.now)->count(), 200);
  EXPECT_LT(high.nextDelay(3, time.now)->count(), 400);
}

TEST(RetryPolicy, TheDefaultsKeepTryingThroughAGatewayRestart) {
  FakeTime time;
  // A draw of 0.0 makes every wait the shortest it can be, so the span measured below is the least
  // the default limits allow.
  RetryPolicy policy(RetryPolicy::Limits{}, [&time] { return time.now; }, [] { return 0.0; });
  TimePoint start = time.now;
  int attempts = 1;
  // The loop ends when nextDelay gives no value; each delay is added to the fake clock as if it
  // had been slept.
  while (auto delay = policy.nextDelay(attempts, start)) {
    time.now += *delay;
    ++attempts;
  }
  EXPECT_GE(time.now - start, milliseconds(20000));
}

TEST(RetryPolicy, TheAttemptInFlightGetsWhatIsLeftOfTheTotal) {
  FakeTime time;
  TimePoint start = time.now;
  RetryPolicy policy = makePolicy(&time, 0.5, 10, milliseconds(1000));
  EXPECT_EQ(policy.remaining(start)->count(), 1000);
  time.now = start + milliseconds(700);
  EXPECT_EQ(policy.remaining(start)->count(), 300);
  time.now = start + milliseconds(5000);
  // Past the total the remaining time is held at 1 ms instead of reaching zero or going negative,
  // while a zero total gives no value at all.
  EXPECT_EQ(policy.remaining(start)->count(), 1);
  EXPECT_FALSE(makePolicy(&time, 0.5, 10, milliseconds(0)).remaining(start).has_value());
}

TEST(RetryPolicy, StopsAfterTheAttemptLimit) {
  FakeTime time;
  RetryPolicy policy = makePolicy(&time, 0.5, 3, milliseconds(60000));
  // The number passed is the attempt just made: with a limit of 3, a wait follows attempt 2 but
  // none follows attempt 3.
  EXPECT_TRUE(policy.nextDelay(2, time.now).has_value());
  EXPECT_FALSE(policy.nextDelay(3, time.now).has_value());
}

TEST(RetryPolicy, StopsWhenTheNextWaitWouldPassTheTotalTime) {
  FakeTime time;
  TimePoint start = time.now;
  RetryPolicy policy = makePolicy(&time, 0.5, 100, milliseconds(1000));
  time.now = start + milliseconds(900);
  EXPECT_TRUE(policy.nextDelay(1, start).has_value());   // 75 ms: ends at 975
  EXPECT_FALSE(policy.nextDelay(3, start).has_value());  // 300 ms: past 1000
}

TEST(RetryPolicy, ClassifiesStatusesAndServiceCodes) {
  struct Case {
    long status;
    const char* code;
    bool retryable;
  } cases[] = {
      {500, "InternalError", true}, {502, "", true},  {503, "SlowDown", true},
      {504, "", true},             {429, "", true},  {400, "RequestTimeout", true},
      {403, "AccessDenied", false}, {404, "NoSuchKey", false},
      {400, "InvalidArgument", false}, {409, "BucketNotEmpty", false},
  };
  for (const Case& c : cases) {
    // 500, 502, 503, 504 and 429 are retried whatever the code; among the 400s only RequestTimeout
    // is, and the other 4xx answers are final.
    EXPECT_EQ(RetryPolicy::IsRetryableStatus(c.status, c.code), c.retryable)
        << c.status << " " << c.code;
  }
}

// Only unavailable and throttling answers say the service did nothing: a
// 500 or a gateway's 502/504 may come after it acted.
TEST(RetryPolicy, TellsRefusalsThatLeftNothingDone) {
  struct Case {
    long status;
    const char* code;
    bool undone;
  } cases[] = {
      {503, "SlowDown", true},       {503, "", true},           {429, "", true},
      {400, "ThrottlingException", true}, {500, "InternalError", false},
      {502, "", false},              {504, "", false},          {400, "RequestTimeout", false},
      {403, "AccessDenied", false},
  };
  for (const Case& c : cases) {
    // RequestTimeout is retryable yet not counted as undone, while a 400 carrying
    // ThrottlingException is.
    EXPECT_EQ(RetryPolicy::IsRefusedUndone(c.status, c.code), c.undone)
        << c.status << " " << c.code;
  }
}

}  // namespace
}  // namespace ovk::quoll
