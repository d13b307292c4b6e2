/*
 * Builds credential sources that get temporary keys from an STS endpoint with a form-encoded POST.
 * StsSource::call does the request work shared by both sources: it puts Action and Version first,
 * signs with the endpoint's service clock, sends, retries, corrects the clock once, and parses the
 * credentials XML. AssumeRoleSource::fetch first gets signing keys from its base provider and then
 * builds the AssumeRole parameters. WebIdentitySource::fetch reads its token file again on every
 * fetch and passes default-constructed Credentials. Only the two factory functions at the end can
 * be reached from outside the anonymous namespace.
 */
#include "orviksdk/quoll/StsCredentials.h"

#include <chrono>
#include <thread>

#include "orviksdk/quoll/RetryPolicy.h"
#include "orviksdk/quoll/Sigv4Signer.h"
#include "orviksdk/quoll/UriEncoding.h"
#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {
namespace {

constexpr char kStsVersion[] = "2011-06-15";
// STS is asked once per expiry: a short schedule, so that a store whose
// STS is gone says so in seconds.
constexpr RetryPolicy::Limits kStsRetry{3, std::chrono::milliseconds(10000),
                                        std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(2000)};

// Joins the pairs in their given order as key=value separated by '&', with both sides
// percent-encoded and "/" encoded too. For example,
// {{"Action","AssumeRole"},{"RoleArn","arn:x/y"}} gives "Action=AssumeRole&RoleArn=arn%3Ax%2Fy".
// The same string is hashed for the signature and sent as the body, so the two match.
std::string formBody(const QueryParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(key, false) + "=" + UriEncode(value, false);
  }
  return out;
}

// A given name is returned unchanged. An empty one becomes a fixed prefix plus the wall-clock
// milliseconds since the epoch, so two fetches in the same millisecond get the same name.
std::string sessionName(const std::string& given) {
  if (!given.empty()) return given;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "pyorvik-" + std::to_string(now.count());
}

class StsSource : public CredentialSource {
 public:
  // transport_ and signer_ read sts_.transport and sts_.region after sts_ has been moved in. This
  // works only because sts_ is declared before them, and members are initialised in declaration
  // order.
  StsSource(StsEndpoint sts, RoleRequest role, std::string describe)
      : sts_(std::move(sts)),
        role_(std::move(role)),
        describe_(std::move(describe)),
        transport_(sts_.transport),
        signer_(sts_.region, "sts") {}

  std::string describe() const override { return describe_; }

 protected:
  // Sends `params` to STS (signed with `keys` unless they are anonymous)
  // and reads the credentials of its answer.
  Error call(const char* action, QueryParams params, const Credentials& keys,
             Credentials* out) {
    // Action and Version go ahead of the caller's parameters, and the body keeps this order;
    // nothing is sorted.
    params.insert(params.begin(), {{"Action", action}, {"Version", kStsVersion}});
    const std::string body = formBody(params);
    const std::string what = std::string(action) + " of " + role_.roleArn + " at " + sts_.url;
    std::string base = sts_.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    size_t sep = base.find("://");
    if (sep == std::string::npos) {
      return Error::InvalidArgument(what + ": the STS endpoint needs http:// or https://");
    }
    const std::string host = base.substr(sep + 3);
    RetryPolicy policy(kStsRetry);
    // Taken once, so remaining() and nextDelay() measure the whole series of attempts rather than
    // each attempt on its own.
    const auto start = policy.now();
    bool clockCorrected = false;
    // Each attempt builds and signs a fresh request, because the signature covers the clock's
    // current time and, after a correction, the offset it learnt.
    for (int attempt = 1;; ++attempt) {
      HttpRequest request;
      request.method = "POST";
      request.url = base + "/";
      request.headers = {{"content-type", "application/x-www-form-urlencoded"},
                         {"host", host}};
      // The signature covers path "/", an empty query and the SHA-256 of the exact body bytes
      // sent.
      signer_.sign(keys, "POST", "/", {}, Sha256Hex(body.data(), body.size()),
                   sts_.clock->now(), &request.headers);
      // The request points into `body`, which outlives every attempt of the loop.
      request.body.data = body.data();
      request.body.size = body.size();
      // Each attempt's timeout is capped at what is left of the overall budget; when remaining()
      // gives nothing, timeoutMs is left as it was.
      if (auto left = policy.remaining(start)) request.timeoutMs = static_cast<long>(left->count());
      HttpResponse response;
      TransportFailure failure;
      Error error;
      bool retryable = false;
      // A transport failure becomes an Io error, and the transport's own flag decides whether it
      // is retried.
      if (!transport_.perform(request, &response, &failure)) {
        error = Error::Io(what + ": " + failure.message);
        retryable = failure.retryable;
      } else if (response.status >= 200 && response.status < 300) {
        StsCredentialsXml parsed;
        // A 2xx answer without usable credentials is returned at once and not retried.
        if (!ParseStsCredentials(response.body, &parsed)) {
          return Error::Remote(what + ": the answer holds no credentials");
        }
        // The expiration stays empty when the answer has none. An Expiration that is present but
        // unreadable fails the whole fetch instead of giving keys with an unknown lifetime.
        Credentials fetched{parsed.accessKeyId, parsed.secretKey, parsed.sessionToken, {}};
        if (!parsed.expiration.empty()) {
          fetched.expiration = ParseExpiration(parsed.expiration);
          if (!fetched.expiration) {
            return Error::Remote(what + ": unreadable Expiration " + parsed.expiration);
          }
        }
        *out = std::move(fetched);
        return Error();
      } else {
        ServiceError service;
        ParseError(response.body, &service);
        const std::string date = response.header("date");
        // Only one re-sign per call. When the clock judges the refusal to be about time and learns
        // an offset from the Date header, the attempt counter is stepped back so the retry costs
        // no attempt. clockCorrected makes a second time refusal fall through to the normal error
        // path.
        if (!clockCorrected && sts_.clock->isTimeRefusal(response.status, service.code, date) &&
            sts_.clock->learnFrom(date)) {
          clockCorrected = true;
          --attempt;
          continue;
        }
        // For example, status 403, code AccessDenied, message "x" and request id "r" give "HTTP
        // 403 AccessDenied: x (request id r)".
        std::string cause = "HTTP " + std::to_string(response.status);
        if (!service.code.empty()) cause += " " + service.code;
        if (!service.message.empty()) cause += ": " + service.message;
        if (!service.requestId.empty()) cause += " (request id " + service.requestId + ")";
        // A retryable status is reported as Remote if the retries run out; any other status is
        // reported as Auth.
        retryable = RetryPolicy::IsRetryableStatus(response.status, service.code);
        error = retryable ? Error::Remote(what + ": " + cause) : Error::Auth(what + ": " + cause);
      }
      // Retries sleep in the calling thread. An empty delay from the policy ends the loop with the
      // last error.
      if (!retryable) return error;
      auto delay = policy.nextDelay(attempt, start);
      if (!delay) return error;
      std::this_thread::sleep_for(*delay);
    }
  }

  StsEndpoint sts_;
  RoleRequest role_;
  std::string describe_;
  HttpTransport transport_;
  Sigv4Signer signer_;
};

class AssumeRoleSource : public StsSource {
 public:
  AssumeRoleSource(StsEndpoint sts, RoleRequest role, std::shared_ptr<CredentialProvider> base,
                   std::string describe)
      : StsSource(std::move(sts), std::move(role), std::move(describe)),
        base_(std::move(base)) {}

  // An error from the base provider is returned unchanged. Anonymous base keys are refused before
  // any request is made, and the base's describe() names the source in the message.
  Error fetch(Credentials* out) override {
    Credentials keys;
    Error error = base_->current(&keys);
    if (!error.ok()) return error;
    if (keys.anonymous()) {
      return Error::Auth("AssumeRole of " + role_.roleArn + ": " + base_->describe() +
                         " gave no credentials to ask for the role with");
    }
    QueryParams params{{"RoleArn", role_.roleArn},
                       {"RoleSessionName", sessionName(role_.sessionName)}};
    // ExternalId is sent only when set, and DurationSeconds only when positive, so 0 or a negative
    // value leaves the duration to the service.
    if (!role_.externalId.empty()) params.emplace_back("ExternalId", role_.externalId);
    if (role_.durationSeconds > 0) {
      params.emplace_back("DurationSeconds", std::to_string(role_.durationSeconds));
    }
    return call("AssumeRole", std::move(params), keys, out);
  }

 private:
  std::shared_ptr<CredentialProvider> base_;
};

class WebIdentitySource : public StsSource {
 public:
  WebIdentitySource(StsEndpoint sts, RoleRequest role, std::string tokenFile,
                    std::string describe)
      : StsSource(std::move(sts), std::move(role), std::move(describe)),
        tokenFile_(std::move(tokenFile)) {}

  Error fetch(Credentials* out) override {
    std::string text;
    // A missing, unreadable or empty token file fails as Auth without contacting STS.
    if (!ReadTokenFile(tokenFile_, &text) || text.empty()) {
      return Error::Auth("AssumeRoleWithWebIdentity of " + role_.roleArn +
                         ": cannot read a token from " + tokenFile_);
    }
    QueryParams params{{"RoleArn", role_.roleArn},
                       {"RoleSessionName", sessionName(role_.sessionName)},
                       {"WebIdentityToken", text}};
    if (role_.durationSeconds > 0) {
      params.emplace_back("DurationSeconds", std::to_string(role_.durationSeconds));
    }
    // No base keys are involved here: call receives default-constructed Credentials.
    return call("AssumeRoleWithWebIdentity", std::move(params), Credentials{}, out);
  }

 private:
  std::string tokenFile_;
};

}  // namespace

std::unique_ptr<CredentialSource> MakeAssumeRoleSource(StsEndpoint sts, RoleRequest role,
                                                       std::shared_ptr<CredentialProvider> base,
                                                       std::string describe) {
  return std::make_unique<AssumeRoleSource>(std::move(sts), std::move(role), std::move(base),
                                            std::move(describe));
}

std::unique_ptr<CredentialSource> MakeWebIdentitySource(StsEndpoint sts, RoleRequest role,
                                                        std::string tokenFile,
                                                        std::string describe) {
  return std::make_unique<WebIdentitySource>(std::move(sts), std::move(role),
                                             std::move(tokenFile), std::move(describe));
}

}  // namespace ovk::quoll
