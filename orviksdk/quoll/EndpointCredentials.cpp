/*
 * Fetches credentials over HTTP from the container credential endpoint and from the instance
 * metadata service, each through a CredentialSource whose fetch() sends requests over its own
 * HttpTransport and turns the JSON answer into Credentials. All requests go through send(), which
 * repeats them after a transport failure or a 5xx answer. An instance-metadata token request that
 * gets no answer records its endpoint in a process-wide set, guarded by a LeafMutex, which
 * MetadataServiceKnownAbsent() reads. MakeContainerSource picks the URI from the environment and
 * refuses plain http outside a fixed list of hosts.
 */
#include "orviksdk/quoll/EndpointCredentials.h"

#include <set>

#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/quoll/HttpTransport.h"
#include "orviksdk/quoll/JsonObject.h"

namespace ovk::quoll {
namespace {

constexpr char kContainerHost[] = "http://169.254.170.2";
constexpr int kMetadataAttempts = 2;

// Function-local statics, created on first use; each access to absentEndpoints() in this file
// holds this lock.
LeafMutex& absentMutex() {
  static LeafMutex mutex;
  return mutex;
}

std::set<std::string>& absentEndpoints() {
  static std::set<std::string> endpoints;
  return endpoints;
}

// The credentials of a JSON answer: AccessKeyId, SecretAccessKey, Token,
// Expiration (the names both services use).
Error credentialsFromJson(const std::string& body, const std::string& what, Credentials* out) {
  JsonObject json;
  if (!ParseJsonObject(body, &json)) return Error::Auth(what + ": the answer is not a JSON object");
  // An answer without a Code field passes; only a Code other than "Success" fails.
  auto code = json.find("Code");
  if (code != json.end() && code->second != "Success") {
    return Error::Auth(what + ": the service answered Code " + code->second);
  }
  // Token may be empty (long-term keys); only the key id and secret are required.
  Credentials keys{json["AccessKeyId"], json["SecretAccessKey"], json["Token"], {}};
  if (keys.accessKeyId.empty() || keys.secretKey.empty()) {
    return Error::Auth(what + ": the answer lacks AccessKeyId or SecretAccessKey");
  }
  auto expiration = json.find("Expiration");
  // An absent or empty Expiration leaves the set without expiry, so it is treated as never
  // expiring; one that is present but unreadable fails the fetch instead.
  if (expiration != json.end() && !expiration->second.empty()) {
    keys.expiration = ParseExpiration(expiration->second);
    if (!keys.expiration) return Error::Auth(what + ": unreadable Expiration " + expiration->second);
  }
  *out = std::move(keys);
  return Error();
}

// Sends `request`, again after a transport failure or a 5xx, up to
// `attempts` times; true when the last attempt got an answer (in
// `response`), false with `failure` when it did not.
bool send(HttpTransport& transport, HttpRequest request, int attempts, HttpResponse* response,
          TransportFailure* failure) {
  // There is no pause between attempts. With attempts 3, a 503 answer three times returns true
  // with the last 503 in `response`, and the caller judges the status.
  for (int attempt = 1;; ++attempt) {
    bool answered = transport.perform(request, response, failure);
    // A 4xx answer is final and is not sent again.
    bool again = !answered || response->status >= 500;
    if (!again || attempt >= attempts) return answered;
  }
}

std::string statusCause(const HttpResponse& response) {
  return "HTTP " + std::to_string(response.status);
}

bool allowedContainerUri(const std::string& uri) {
  // An https URI is accepted for any host; only plain http is limited to the hosts below.
  if (uri.rfind("https://", 0) == 0) return true;
  if (uri.rfind("http://", 0) != 0) return false;
  std::string rest = uri.substr(7);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host keeps its brackets; without a ']' the find gives npos, npos + 1 is 0,
    // the host becomes empty and is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

class ContainerSource : public CredentialSource {
 public:
  ContainerSource(std::string uri, std::string token, std::string tokenFile)
      : uri_(std::move(uri)),
        token_(std::move(token)),
        tokenFile_(std::move(tokenFile)),
        transport_(options()) {}

  std::string describe() const override { return "the container credential endpoint " + uri_; }

  Error fetch(Credentials* out) override {
    const std::string what = "credentials from " + uri_;
    HttpRequest request;
    request.method = "GET";
    request.url = uri_;
    // This is the limit on each attempt as a whole; the connect itself is held to 2000 ms by
    // options().
    request.timeoutMs = 5000;
    std::string token = token_;
    // A token file, when named, overrides the token given as a value and is read again on every
    // fetch; failing to read it fails the fetch rather than falling back to that value.
    if (!tokenFile_.empty() && !ReadTokenFile(tokenFile_, &token)) {
      return Error::Auth(what + ": cannot read the token file " + tokenFile_);
    }
    if (!token.empty()) request.headers.emplace_back("authorization", token);
    HttpResponse response;
    TransportFailure failure;
    if (!send(transport_, request, 3, &response, &failure)) {
      return Error::Io(what + ": " + failure.message);
    }
    // Any status other than 200, including other 2xx, is an auth error.
    if (response.status != 200) return Error::Auth(what + ": " + statusCause(response));
    return credentialsFromJson(response.body, what, out);
  }

 private:
  static TransportOptions options() {
    TransportOptions o;
    o.connectTimeoutMs = 2000;
    return o;
  }

  std::string uri_;
  std::string token_;
  std::string tokenFile_;
  HttpTransport transport_;
};

class InstanceMetadataSource : public CredentialSource {
 public:
  explicit InstanceMetadataSource(std::string endpoint)
      : endpoint_(std::move(endpoint)), transport_(options()) {}

  std::string describe() const override {
    return "the instance metadata service at " + endpoint_;
  }

  Error fetch(Credentials* out) override {
    const std::string what = "credentials from the instance metadata service at " + endpoint_;
    HttpRequest tokenRequest;
    tokenRequest.method = "PUT";
    tokenRequest.url = endpoint_ + "/latest/api/token";
    // A new session token is taken on every fetch and used only for the two requests that follow.
    tokenRequest.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    tokenRequest.timeoutMs = kMetadataTimeout.count();
    HttpResponse response;
    TransportFailure failure;
    // Only a request that got no answer marks the endpoint absent; a service that answers with an
    // error status is there and is not marked.
    if (!send(transport_, tokenRequest, kMetadataAttempts, &response, &failure)) {
      {
        std::lock_guard<LeafMutex> lock(absentMutex());
        // Nothing in this file removes an endpoint from the set, so the mark lasts for the life of
        // the process.
        absentEndpoints().insert(endpoint_);
      }
      return Error::Io(what + ": no answer (" + failure.message + ")");
    }
    if (response.status != 200 || response.body.empty()) {
      return Error::Auth(what + ": no session token (" + statusCause(response) + ")");
    }
    const std::string token = response.body;

    HttpRequest roleRequest;
    roleRequest.method = "GET";
    roleRequest.url = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    roleRequest.headers = {{"x-aws-ec2-metadata-token", token}};
    roleRequest.timeoutMs = kMetadataTimeout.count();
    if (!send(transport_, roleRequest, kMetadataAttempts, &response, &failure)) {
      return Error::Io(what + ": " + failure.message);
    }
    if (response.status != 200) {
      return Error::Auth(what + ": no role attached to the instance (" +
                         statusCause(response) + ")");
    }
    // Only the first line of the role list is used, without trailing CR or spaces:
    // "my-role\r\nother\n" gives "my-role".
    std::string role = response.body.substr(0, response.body.find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) return Error::Auth(what + ": no role attached to the instance");

    // The copy keeps the session token header and the timeout; appending the role gives
    // ".../security-credentials/my-role".
    HttpRequest keysRequest = roleRequest;
    keysRequest.url += role;
    if (!send(transport_, keysRequest, kMetadataAttempts, &response, &failure)) {
      return Error::Io(what + ": " + failure.message);
    }
    if (response.status != 200) {
      return Error::Auth(what + ": role " + role + ": " + statusCause(response));
    }
    return credentialsFromJson(response.body, what + " (role " + role + ")", out);
  }

 private:
  static TransportOptions options() {
    TransportOptions o;
    o.connectTimeoutMs = kMetadataTimeout.count();
    return o;
  }

  std::string endpoint_;
  HttpTransport transport_;
};

}  // namespace

// `out` is reset first, so success with a null result means the environment names no container
// source.
Error MakeContainerSource(const EnvLookup& env, std::unique_ptr<CredentialSource>* out) {
  out->reset();
  std::string uri;
  std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!relative.empty()) {
    uri = kContainerHost + (relative.front() == '/' ? relative : "/" + relative);
  } else if (!full.empty()) {
    if (!allowedContainerUri(full)) {
      return Error::InvalidArgument(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI " + full +
          ": plain http is accepted only to a loopback address or the container agent");
    }
    uri = full;
  } else {
    return Error();
  }
  *out = std::make_unique<ContainerSource>(uri, env("AWS_CONTAINER_AUTHORIZATION_TOKEN"),
                                           env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
  return Error();
}

std::unique_ptr<CredentialSource> MakeInstanceMetadataSource(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return std::make_unique<InstanceMetadataSource>(std::move(endpoint));
}

bool MetadataServiceKnownAbsent(const std::string& endpoint) {
  std::lock_guard<LeafMutex> lock(absentMutex());
  // The lookup is by exact string, as the endpoint was stored after trimming.
  return absentEndpoints().count(endpoint) != 0;
}

}  // namespace ovk::quoll
