/*
 * Hands out signing keys, either fixed at construction or fetched from a CredentialSource and
 * renewed before they expire. A mutex and a condition variable let one thread fetch with the lock
 * released while others sign with the old keys or wait for new ones. Fork hooks keep that lock
 * consistent in a child process.
 */
#include "orviksdk/quoll/CredentialProvider.h"

namespace ovk::quoll {

std::shared_ptr<CredentialProvider> CredentialProvider::Static(Credentials keys,
                                                               std::string describe,
                                                               std::string unsignedReason) {
  std::shared_ptr<CredentialProvider> provider(new CredentialProvider());
  provider->keys_ = std::move(keys);
  // Providers made here have no source, so current() returns these keys without locking and
  // without checking expiry.
  provider->haveKeys_ = true;
  provider->describe_ = std::move(describe);
  provider->unsignedReason_ = std::move(unsignedReason);
  return provider;
}

CredentialProvider::CredentialProvider(std::unique_ptr<CredentialSource> source,
                                       std::shared_ptr<const ServiceClock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {
  describe_ = source_->describe();
}

std::string CredentialProvider::describe() const { return describe_; }

bool CredentialProvider::samePrincipal(const CredentialProvider& other) const {
  if (this == &other) return true;
  // Two stores that fetch from the same kind of place may still sign as
  // different principals; only identical static keys are known to match.
  return source_ == nullptr && other.source_ == nullptr &&
         keys_.accessKeyId == other.keys_.accessKeyId;
}

std::chrono::system_clock::time_point CredentialProvider::serviceNow() const {
  auto local = std::chrono::system_clock::now();
  // The clock's offset shifts local time towards the service's, so expiry is judged against the
  // time that issued it.
  return clock_ ? local + std::chrono::seconds(clock_->offsetSeconds()) : local;
}

bool CredentialProvider::usable(std::chrono::system_clock::time_point now) const {
  return haveKeys_ && (!keys_.expiration || now + kExpiryMargin < *keys_.expiration);
}

bool CredentialProvider::fresh(std::chrono::system_clock::time_point now) const {
  return haveKeys_ && (!keys_.expiration || now + kRefreshAhead < *keys_.expiration);
}

Error CredentialProvider::fetchLocked(std::unique_lock<std::mutex>& lock) {
  fetching_ = true;
  // The lock is released during the fetch so other threads are not held up by the network;
  // fetching_ tells them one is under way.
  lock.unlock();
  Credentials fetched;
  Error error = source_->fetch(&fetched);
  lock.lock();
  fetching_ = false;
  if (error.ok()) {
    keys_ = std::move(fetched);
    haveKeys_ = true;
  } else {
    // On failure the old keys stay, and nextAttempt_ stops the ahead-of-expiry path in current()
    // from fetching again until kRetryAfterFailure has passed.
    nextAttempt_ = std::chrono::steady_clock::now() + kRetryAfterFailure;
  }
  fetched_.notify_all();
  return error;
}

void CredentialProvider::prepareFork() { mutex_.lock(); }

void CredentialProvider::parentAfterFork() { mutex_.unlock(); }

void CredentialProvider::childAfterFork() {
  // A fork copies only the forking thread. The child therefore gets a new mutex and condition
  // variable, and forgets any fetch another thread had in progress.
  Remake(&mutex_);
  Remake(&fetched_);
  fetching_ = false;
}

Error CredentialProvider::current(Credentials* out) {
  if (source_ == nullptr) {
    *out = keys_;
    return Error();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = serviceNow();
    if (fresh(now)) break;
    if (usable(now)) {
      // Still valid: one thread fetches ahead of the expiry, and not again
      // right after a failure; the others sign with what there is.
      if (fetching_ || std::chrono::steady_clock::now() < nextAttempt_) break;
      // Its error is dropped here: the loop checks again, and keys that are still usable are
      // returned anyway.
      fetchLocked(lock);
      if (usable(serviceNow())) break;
      continue;
    }
    if (fetching_) {
      // The keys have run out and another thread is fetching. Waiting avoids a second fetch; if
      // the result is still unusable, this thread fetches itself.
      fetched_.wait(lock, [this] { return !fetching_; });
      if (usable(serviceNow())) break;
    }
    Error error = fetchLocked(lock);
    if (!error.ok()) return error;
    if (!usable(serviceNow())) {
      return Error::Auth("the credentials from " + describe_ +
                         " have expired, and the new set expires too (is the clock right?)");
    }
    break;
  }
  *out = keys_;
  return Error();
}

bool CredentialProvider::renewAfterRefusal(const Credentials& refused, Credentials* out,
                                           Error* error) {
  if (source_ == nullptr || !source_->refreshable()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // A fetch in progress finishes first. If it, or an earlier one, already replaced the refused
  // keys, those are returned without asking the source again.
  fetched_.wait(lock, [this] { return !fetching_; });
  if (haveKeys_ && (keys_.accessKeyId != refused.accessKeyId ||
                    keys_.sessionToken != refused.sessionToken)) {
    *out = keys_;
    return true;
  }
  *error = fetchLocked(lock);
  if (error->ok()) *out = keys_;
  return true;
}

}  // namespace ovk::quoll
