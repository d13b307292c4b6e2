// CredentialProvider: the set a store signs with, fetched once and again
// ahead of its expiry.
//
// A store has one provider. The first request fetches a set; later ones
// reuse it. A set that expires within kRefreshAhead is fetched again by
// the first thread that notices, while the other threads keep signing with
// the set that is still valid; only when no valid set is left do threads
// wait for the fetch. A fetch that fails while the old set is still valid
// is tried again kRetryAfterFailure later, not on every request. A request
// refused as expired (ExpiredToken) asks for a new set once: the first
// thread to ask fetches, the others take what it got.
//
// Thread-safe. The expiry is compared with the service's clock, so a
// skewed local clock neither keeps an expired set nor throws away a good
// one.
//
// Fork-safe (ForkSafety.h): a fetch that a thread of the parent was making
// at the fork never ends in the child, so the child forgets it and fetches
// for itself instead of waiting.
#ifndef ORVIKSDK_QUOLL_CREDENTIALPROVIDER_H_
#define ORVIKSDK_QUOLL_CREDENTIALPROVIDER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "orviksdk/quoll/Credentials.h"
#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/quoll/ServiceClock.h"

namespace ovk::quoll {

class CredentialProvider : private ForkParticipant {
 public:
  static constexpr std::chrono::minutes kRefreshAhead{5};
  // A set this close to its expiry is not sent: it could expire in flight.
  static constexpr std::chrono::seconds kExpiryMargin{10};
  static constexpr std::chrono::seconds kRetryAfterFailure{10};
  // describe() of keys given as options. A refusal of those names the
  // options to check; callers match that text.
  static constexpr char kOptionKeys[] = "fs.quoll.accessKeyId and fs.quoll.accessKeySecret";

  // Signs with `keys` as given (anonymous when the key id is empty).
  // `unsignedReason` says why a set is anonymous, for the message of a
  // refusal ("fs.quoll.anonymous is set"); `describe` where keys come from.
  static std::shared_ptr<CredentialProvider> Static(Credentials keys, std::string describe,
                                                    std::string unsignedReason = "");
  // Fetches from `source`, with the expiry judged on `clock` (which must
  // outlive the provider).
  CredentialProvider(std::unique_ptr<CredentialSource> source,
                     std::shared_ptr<const ServiceClock> clock);

  // The set to sign a request with now.
  Error current(Credentials* out);
  // After the service refused `refused` as expired: a new set, fetched
  // unless another thread has fetched one since `refused` was handed out.
  // False when fetching again cannot help (a static set).
  bool renewAfterRefusal(const Credentials& refused, Credentials* out, Error* error);

  bool anonymous() const { return source_ == nullptr && keys_.anonymous(); }
  // Where the keys come from ("fs.quoll.accessKeyId", "the environment
  // (AWS_ACCESS_KEY_ID)", ...), for messages.
  std::string describe() const;
  // For an anonymous provider: why its requests are unsigned.
  const std::string& unsignedReason() const { return unsignedReason_; }
  // Whether two stores sign as the same principal (and so one may copy the
  // other's objects server-side).
  bool samePrincipal(const CredentialProvider& other) const;

 private:
  CredentialProvider() = default;
  bool usable(std::chrono::system_clock::time_point now) const;
  bool fresh(std::chrono::system_clock::time_point now) const;
  std::chrono::system_clock::time_point serviceNow() const;
  // Fetches with the lock released; called by the one thread that set
  // fetching_.
  Error fetchLocked(std::unique_lock<std::mutex>& lock);
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;

  std::unique_ptr<CredentialSource> source_;  // null: static keys_
  std::shared_ptr<const ServiceClock> clock_;
  std::string describe_;
  std::string unsignedReason_;

  std::mutex mutex_;
  std::condition_variable fetched_;
  Credentials keys_;     // guarded by mutex_ (immutable for a static provider)
  bool haveKeys_ = false;
  bool fetching_ = false;
  std::chrono::steady_clock::time_point nextAttempt_{};
  ForkRegistration forkRegistration_{this};
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CREDENTIALPROVIDER_H_
