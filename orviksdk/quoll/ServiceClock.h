// The service's clock, as far as requests are concerned.
//
// Signatures carry the time they were made, and a service refuses a
// request signed more than a few minutes off its own clock
// (RequestTimeTooSkewed). A store keeps the offset between the local clock
// and the service's, learnt from the Date header of an answer that refused
// a request for its time, and signs every later request with it: a client
// whose clock is wrong (a container without time sync, a laptop after
// sleep) keeps working instead of failing every request with a message
// that blames the keys.
//
// Thread-safe: the offset is one atomic; threads that learn it at once
// agree, since they read the same Date.
#ifndef ORVIKSDK_QUOLL_SERVICECLOCK_H_
#define ORVIKSDK_QUOLL_SERVICECLOCK_H_

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace ovk::quoll {

class ServiceClock {
 public:
  // The local clock; injectable so that tests can skew it.
  using LocalClock = std::function<std::time_t()>;

  // A refusal is put down to the clock when the service's Date differs
  // from the local time by more than this (services allow 15 minutes; 5 is
  // what the AWS SDKs take as a sign of skew).
  static constexpr int64_t kSkewSeconds = 5 * 60;

  explicit ServiceClock(LocalClock local = nullptr);

  // The time to sign with: the local time corrected by the learnt offset.
  std::time_t now() const;
  int64_t offsetSeconds() const { return offset_.load(std::memory_order_relaxed); }

  // How far the local clock is off the HTTP date `date` (RFC 7231), in
  // seconds (positive: the service is ahead); false when `date` is
  // unreadable.
  bool skewFrom(const std::string& date, int64_t* skew) const;

  // Takes the offset from `date`; false when it is unreadable.
  bool learnFrom(const std::string& date);

  // Whether an answer refuses a request for its time: a time-related
  // service code, or a 403 whose Date is more than kSkewSeconds off the
  // time the request was signed with.
  bool isTimeRefusal(long status, const std::string& serviceCode,
                     const std::string& date) const;

  // "the local clock is 1800 s behind the service's", for messages.
  static std::string DescribeSkew(int64_t skew);

 private:
  LocalClock local_;
  std::atomic<int64_t> offset_{0};
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_SERVICECLOCK_H_
