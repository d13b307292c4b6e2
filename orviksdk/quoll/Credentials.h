// Credentials: one set of keys to sign with, and where sets come from.
//
// A set from a temporary source (STS, a metadata service, a process)
// carries its expiry, in the service's time; a static set has none. An
// empty access key id means "sign nothing": requests go out anonymous.
//
// Secrets and tokens never reach a message, a log line or a repr: nothing
// here formats a set, and sources describe themselves by where they look
// ("the profile dev of /home/u/.aws/config"), never by what they found.
#ifndef ORVIKSDK_QUOLL_CREDENTIALS_H_
#define ORVIKSDK_QUOLL_CREDENTIALS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "orviksdk/core/Error.h"

namespace ovk::quoll {

struct Credentials {
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;  // empty for long-term keys
  // After this instant the service refuses the set; unset: it never
  // expires.
  std::optional<std::chrono::system_clock::time_point> expiration;

  bool anonymous() const { return accessKeyId.empty(); }
};

// One place credentials are fetched from. fetch() may block (a request to
// STS or a metadata service, a process to run); it is called by one
// thread at a time (CredentialProvider sees to it).
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // A fresh set, or an error naming the source and the cause (never a
  // secret).
  virtual Error fetch(Credentials* out) = 0;
  // Where the sets come from, for messages.
  virtual std::string describe() const = 0;
  // False for a source whose set never changes (keys in the options or the
  // environment): fetching again cannot cure a refusal.
  virtual bool refreshable() const { return true; }
};

// The value of an environment variable, empty when unset. Injectable so
// that tests can give a store an environment of its own.
using EnvLookup = std::function<std::string(const char* name)>;
EnvLookup ProcessEnvironment();

// The token a platform keeps in a file (a web identity token, a container
// authorization token), without its trailing line end; false when the
// file cannot be read. Read again at every fetch: platforms rotate them.
bool ReadTokenFile(const std::string& path, std::string* token);

// An ISO 8601 time ("2024-05-01T12:00:00Z", fractions allowed) as an
// expiry; nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> ParseExpiration(const std::string& text);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CREDENTIALS_H_
