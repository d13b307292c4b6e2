#include "orviksdk/quoll/ServiceClock.h"

#include <curl/curl.h>

#include <cstdlib>

namespace ovk::quoll {

ServiceClock::ServiceClock(LocalClock local)
    : local_(local ? std::move(local) : [] { return std::time(nullptr); }) {}

std::time_t ServiceClock::now() const {
  return local_() + static_cast<std::time_t>(offsetSeconds());
}

bool ServiceClock::skewFrom(const std::string& date, int64_t* skew) const {
  if (date.empty()) return false;
  std::time_t service = curl_getdate(date.c_str(), nullptr);
  if (service < 0) return false;
  *skew = static_cast<int64_t>(service) - static_cast<int64_t>(local_());
  return true;
}

bool ServiceClock::learnFrom(const std::string& date) {
  int64_t skew = 0;
  if (!skewFrom(date, &skew)) return false;
  offset_.store(skew, std::memory_order_relaxed);
  return true;
}

bool ServiceClock::isTimeRefusal(long status, const std::string& serviceCode,
                                 const std::string& date) const {
  // The codes S3, STS and S3-compatible services give a request refused
  // for its time; InvalidSignatureException is STS's, and counts only
  // together with a skewed Date (it also means a wrong secret).
  if (serviceCode == "RequestTimeTooSkewed" || serviceCode == "RequestExpired" ||
      serviceCode == "RequestInTheFuture") {
    return true;
  }
  if (status != 403 && serviceCode != "InvalidSignatureException") return false;
  int64_t skew = 0;
  if (!skewFrom(date, &skew)) return false;
  return std::llabs(skew - offsetSeconds()) > kSkewSeconds;
}

std::string ServiceClock::DescribeSkew(int64_t skew) {
  return "the local clock is " + std::to_string(std::llabs(skew)) + " s " +
         (skew >= 0 ? "behind" : "ahead of") + " the service's";
}

}  // namespace ovk::quoll
