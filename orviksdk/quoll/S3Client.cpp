/*
 * Builds S3 REST requests, signs them and sends them through the configured transport, turning
 * each answer into an Error. Every public operation fills a Call and hands it to execute, which
 * owns the retry loop, the one clock correction and credential renewal per call, and the sorting
 * into not-found, auth, remote and I/O errors. executeChecked wraps execute and strips checksum
 * headers a store refuses. What the client learns about a store's checksums lives in the atomics
 * crc32cSupport_ and md5Refused_, shared by all calls, and decides the digests later uploads
 * carry. Ranged reads loop over getOnce until the wanted bytes arrive, and a multipart creation
 * with an unknown outcome aborts uploads it may have started.
 */
#include "orviksdk/quoll/S3Client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "orviksdk/core/FdTransfer.h"
#include "orviksdk/quoll/ContentDigests.h"
#include "orviksdk/quoll/Crc32c.h"
#include "orviksdk/quoll/Etag.h"
#include "orviksdk/quoll/UriEncoding.h"

namespace ovk::quoll {

// One S3 call as execute sends it: the same Call is signed and sent anew on each attempt, and
// executeChecked edits its headers between executions, so the body and sink it points to must stay
// valid until the call returns.
struct S3Client::Call {
  Call(const char* op, std::string verb, std::string objectKey = "")
      : operation(op), method(std::move(verb)), key(std::move(objectKey)) {}

  const char* operation;  // the S3 action, for messages: "GetObject"
  std::string method;
  std::string key;  // empty for bucket-level requests
  QueryParams query;
  Headers headers;
  RequestBody body;
  ResponseSink sink;
  // False when sending twice could do something once-only (a second upload
  // id); such a call is repeated only when it never reached the server or
  // the server refused it without acting (unavailable, throttling).
  bool repeatable = true;
  // The schedule and budget; the client's own when null.
  const RetryPolicy* policy = nullptr;
  // When the budget began, for a call made of several requests; the first
  // attempt's start when unset.
  std::optional<std::chrono::steady_clock::time_point> start;
  // Set by execute once any attempt may have acted on the server: its
  // answer was lost, or was other than a refusal that says nothing was done.
  bool mayHaveActed = false;
};

namespace {

// sizeof kMetaPrefix - 1, used below, is the prefix length without the terminating NUL.
constexpr char kMetaPrefix[] = "x-amz-meta-";

void addMetadata(const std::map<std::string, std::string>& metadata,
                 Headers* headers) {
  // The kContentTypeEntry entry becomes the Content-Type header; every other entry is user
  // metadata, e.g. {"owner": "a"} goes as x-amz-meta-owner: a.
  for (const auto& [name, value] : metadata) {
    if (name == kContentTypeEntry) {
      headers->emplace_back("content-type", value);
    } else {
      headers->emplace_back(kMetaPrefix + name, value);
    }
  }
}

// The ETag, version id, Content-Type and x-amz-meta-* headers of an
// object's answer.
void readVersion(const HttpResponse& response, ObjectHead* head) {
  head->etag = response.header("etag");
  // Whether the ETag is the MD5 of the bytes depends on the encryption the answer reports,
  // including whether a customer key was used, so EtagIsContentMd5 gets both.
  head->etagIsMd5 =
      EtagIsContentMd5(head->etag, response.header("x-amz-server-side-encryption"),
                       !response.header("x-amz-server-side-encryption-customer-algorithm").empty());
  head->versionId = response.header("x-amz-version-id");
  // Cleared first, so a reused ObjectHead holds only this answer's metadata.
  head->metadata.clear();
  std::string type = response.header("content-type");
  if (!type.empty()) head->metadata[kContentTypeEntry] = type;
  for (const auto& [name, value] : response.headers) {
    if (name.compare(0, sizeof kMetaPrefix - 1, kMetaPrefix) == 0) {
      // The reverse of addMetadata: x-amz-meta-owner comes back as "owner", and Content-Type as
      // kContentTypeEntry.
      head->metadata[name.substr(sizeof kMetaPrefix - 1)] = value;
    }
  }
}

// The codes of a request signed with temporary credentials that have
// expired.
bool IsExpiredCredentials(const std::string& code) {
  // execute renews credentials once on these codes; otherwise they are reported as an auth error.
  return code == "ExpiredToken" || code == "ExpiredTokenException" ||
         code == "TokenRefreshRequired";
}

int64_t headerInt(const HttpResponse& response, const char* name) {
  std::string value = response.header(name);
  // -1 when the header is absent; text that is not a number gives 0, as strtoll returns.
  return value.empty() ? -1 : std::strtoll(value.c_str(), nullptr, 10);
}

// The service accepts a quoted or bare ETag in conditions; the RADOS
// Gateway compares the bare value only.
void addCopySourceCondition(const std::string& etag, Headers* headers) {
  // An empty ETag sets no condition, so the copy reads whatever version is current.
  if (etag.empty()) return;
  headers->emplace_back("x-amz-copy-source-if-match", UnquoteEtag(etag));
}

constexpr char kCrc32cHeader[] = "x-amz-checksum-crc32c";
constexpr char kChecksumAlgorithmHeader[] = "x-amz-checksum-algorithm";
constexpr char kChecksumModeHeader[] = "x-amz-checksum-mode";
// Names the algorithm of x-amz-checksum-crc32c for stores that look for it
// (moto stores the checksum only then), as the AWS SDKs send it.
constexpr char kSdkChecksumAlgorithmHeader[] = "x-amz-sdk-checksum-algorithm";

// 15 is the length of "x-amz-checksum-", so this matches the CRC32C value, the algorithm header
// and the checksum-mode header of reads alike.
bool IsFlexibleChecksumHeader(const std::string& name) {
  return name.compare(0, 15, "x-amz-checksum-") == 0 || name == kSdkChecksumAlgorithmHeader;
}

// A refusal of the request as such, never of its bytes or its signature:
// what a store answers to a header it does not implement.
bool IsHeaderRefusal(long status, const std::string& code) {
  // executeChecked strips checksum headers on these answers, and execute counts them as refusals
  // that did nothing, so they do not set mayHaveActed.
  return status == 501 ||
         (status == 400 && (code == "InvalidArgument" || code == "NotImplemented" ||
                            code == "InvalidRequest" || code == "UnsupportedHeader"));
}

// Erase-remove over the header list; the result tells executeChecked whether that kind of header
// was present and is now gone.
bool RemoveHeaders(Headers* headers, bool (*which)(const std::string&)) {
  auto end = std::remove_if(headers->begin(), headers->end(),
                            [which](const auto& header) { return which(header.first); });
  bool removed = end != headers->end();
  headers->erase(end, headers->end());
  return removed;
}

// The whole object's CRC32C from an answer that reports one. A multipart
// upload's composite checksum (the CRC of its parts' CRCs, "...-N" or typed
// COMPOSITE; some stores send neither mark) is not a CRC of the bytes.
std::string WholeObjectCrc32c(const HttpResponse& response) {
  std::string value = response.header(kCrc32cHeader);
  const std::string type = response.header("x-amz-checksum-type");
  // Example: a value such as "AbCd==-3", or a type of COMPOSITE, is a checksum of part checksums
  // and yields "".
  if (value.find('-') != std::string::npos || type == "COMPOSITE") return "";
  // With no type given, a multipart-style ETag containing '-' marks the value as composite too.
  if (type.empty() && response.header("etag").find('-') != std::string::npos) return "";
  return value;
}

}  // namespace

Error S3Client::Create(Config config, RetryLog log, std::unique_ptr<S3Client>* out) {
  std::string endpoint = config.endpoint;
  std::string scheme = "https";
  size_t sep = endpoint.find("://");
  if (sep != std::string::npos) {
    scheme = endpoint.substr(0, sep);
    endpoint = endpoint.substr(sep + 3);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (scheme != "http" && scheme != "https") {
    return Error::InvalidArgument("quoll endpoint " + config.endpoint +
                                  ": the scheme must be http or https");
  }
  // A path after the host, or no host at all, is refused.
  if (endpoint.empty() || endpoint.find('/') != std::string::npos) {
    return Error::InvalidArgument("quoll endpoint " + config.endpoint +
                                  ": expected [http[s]://]host[:port]");
  }
  // Virtual-hosted style puts the bucket in the host name (bucket.host:9000), and objectPath then
  // leaves it out of the path.
  std::string host = config.virtualHosted ? config.bucket + "." + endpoint : endpoint;
  out->reset(new S3Client(std::move(config), std::move(log), scheme, host));
  return Error();
}

S3Client::S3Client(Config config, RetryLog log, std::string scheme, std::string host)
    : config_(std::move(config)),
      log_(std::move(log)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      signer_(config_.region),
      retry_(config_.retry),
      connectRetry_(config_.connectRetry),
      transport_(config_.transport) {
  // Without a provider, a static one is built from the keys given directly in the config and
  // described as kOptionKeys, which refusalHint recognises to point at those options.
  if (!config_.credentials) {
    config_.credentials = CredentialProvider::Static(
        {config_.accessKeyId, config_.secretKey, config_.sessionToken, {}},
        CredentialProvider::kOptionKeys,
        "no credentials were given");
  }
  // ServiceClock supplies the signing time and later holds the service's offset once a time
  // refusal is learned from.
  if (!config_.clock) config_.clock = std::make_shared<ServiceClock>();
}

// Appended to 403 messages. An unsigned request is explained whatever the answer; otherwise a hint
// is given only when the service sent no error code (a HEAD answer has no body to carry one),
// naming where the credentials came from.
std::string S3Client::refusalHint(const ServiceError& service) const {
  const CredentialProvider& credentials = *config_.credentials;
  if (credentials.anonymous()) {
    return " (the request was unsigned: " + credentials.unsignedReason() + ")";
  }
  if (!service.code.empty()) return "";
  const std::string source = credentials.describe();
  if (source == CredentialProvider::kOptionKeys) {
    return " (access refused: check " + source + ")";
  }
  return " (access refused: check the credentials from " + source + ")";
}

std::string S3Client::objectPath(const std::string& key) const {
  std::string path = "/";
  // Path style gives "/bucket/key", or "/bucket" for a bucket-level request; virtual-hosted style
  // gives "/key", or "/".
  if (!config_.virtualHosted) {
    path += UriEncode(config_.bucket, false);
    if (key.empty()) return path;
    path += "/";
  }
  return path + UriEncode(key, true);
}

std::string S3Client::describe(const Call& call) const {
  std::string out = call.operation;
  out += " ";
  out += config_.bucket;
  if (!call.key.empty()) out += "/" + call.key;
  out += " at " + scheme_ + "://" + host_;
  return out;
}

Error S3Client::execute(Call& call, HttpResponse* response) {
  const std::string path = objectPath(call.key);
  const std::string query = CanonicalQuery(call.query);
  const std::string url =
      scheme_ + "://" + host_ + path + (query.empty() ? "" : "?" + query);
  // A call may bring its own schedule (headBucket uses connectRetry_) and its own start, so
  // several requests can share one time budget.
  const RetryPolicy& policy = call.policy != nullptr ? *call.policy : retry_;
  const auto start = call.start ? *call.start : policy.now();

  // Each is done once per call: a second refusal of the same kind is the
  // answer.
  bool clockCorrected = false;
  bool credentialsRenewed = false;
  // attempt counts the sends that count toward maxAttempts; the clock and credential retries undo
  // their increment.
  for (int attempt = 1;; ++attempt) {
    // Taken at each attempt: a retry after a long backoff may need the set
    // fetched ahead of the old one's expiry.
    Credentials credentials;
    // Failing to obtain credentials ends the call at once, keeping the provider's error code.
    Error credentialError = config_.credentials->current(&credentials);
    if (!credentialError.ok()) {
      return Error(credentialError.code(), describe(call) + ": " + credentialError.message());
    }
    HttpRequest request;
    request.method = call.method;
    request.url = url;
    request.headers = call.headers;
    // The store's encryption, payer and class headers and the host header are added before signing
    // so the signer sees them; the payload hash given to the signer is kUnsignedPayload, so the
    // body is never read to sign.
    config_.requestHeaders.addTo(call.operation, &request.headers);
    request.headers.emplace_back("host", host_);
    // Signed now, not when the call began: a retry after a backoff, or
    // after the clock was corrected, carries its own time.
    signer_.sign(credentials, call.method, path, call.query, kUnsignedPayload,
                 config_.clock->now(), &request.headers);
    request.body = call.body;
    request.sink = call.sink;
    // Each attempt's transport timeout is what remains of maxTotal, so a late attempt cannot
    // outlive the budget; with no bound none is set.
    if (auto left = policy.remaining(start)) request.timeoutMs = static_cast<long>(left->count());

    TransportFailure failure;
    std::string cause;
    bool retryable = false;
    Error error;
    // Errors on local descriptors (writing the sink, reading the body) are returned without retry:
    // sending again cannot cure them.
    if (!transport_.perform(request, response, &failure)) {
      if (failure.sinkErrno != 0) {
        return DescriptorError(failure.sinkErrno, describe(call), "write", call.sink.fd,
                               failure.sinkErrorOffset);
      }
      // ENODATA from the body source means the file ended before the declared size; bodyCutShort
      // reports where.
      if (failure.sourceErrno == ENODATA) {
        return bodyCutShort(call, failure.sourceErrorOffset);
      }
      if (failure.sourceErrno != 0) {
        return DescriptorError(failure.sourceErrno, describe(call), "read", call.body.fd,
                               failure.sourceErrorOffset);
      }
      // Once the request went out, the server may have acted even though no answer arrived.
      if (failure.requestSent) call.mayHaveActed = true;
      cause = failure.message;
      // A call that must not run twice is retried after a transport failure only when its request
      // never left.
      retryable = failure.retryable && (call.repeatable || !failure.requestSent);
      error = Error::Io(describe(call) + ": " + cause).withErrnum(failure.errnum);
    } else {
      ServiceError service;
      bool ok = response->status >= 200 && response->status < 300;
      // The service may answer 200 and put an <Error> in the body (copies
      // and multipart completions do, when they fail after the headers went
      // out); no successful answer is an <Error> document, so none passes.
      // Object bytes go to the sink, never into the body checked here.
      if (ok && ParseError(response->body, &service)) ok = false;
      // Success marks the call as acted on, which createMultipartUpload relies on.
      if (ok) {
        call.mayHaveActed = true;
        return Error();
      }

      // A non-2xx body has not been parsed yet; a 200 with an <Error> already filled service.
      if (service.code.empty()) ParseError(response->body, &service);
      const std::string date = response->header("date");
      // A refusal for the request's time or for expired credentials did
      // nothing; it is signed again at once, as the one correction of its
      // kind in this call.
      if (!clockCorrected && !credentials.anonymous() &&
          config_.clock->isTimeRefusal(response->status, service.code, date) &&
          config_.clock->learnFrom(date)) {
        // Reached only for a signed request whose answer ServiceClock takes as a time refusal and
        // whose Date it adopts as the new offset; after this, a second time refusal in the same
        // call is reported, not corrected.
        clockCorrected = true;
        if (log_) {
          log_(describe(call) + ": HTTP " + std::to_string(response->status) + " " +
               service.code + ": " + ServiceClock::DescribeSkew(config_.clock->offsetSeconds()) +
               "; signing with the service's time from now on");
        }
        // The refused attempt is not counted and no backoff is taken: the request is signed again
        // with the corrected time and sent at once.
        --attempt;
        continue;
      }
      if (!credentialsRenewed && IsExpiredCredentials(service.code)) {
        credentialsRenewed = true;
        Error renewError;
        Credentials renewed;
        // True means the provider dealt with the refusal: an error from it ends the call with its
        // code, otherwise the request is re-signed and sent at once without counting. False falls
        // through, and the expired-token code is then reported as an auth error.
        if (config_.credentials->renewAfterRefusal(credentials, &renewed, &renewError)) {
          if (!renewError.ok()) {
            return Error(renewError.code(), describe(call) + ": HTTP " +
                                                std::to_string(response->status) + " " +
                                                service.code + "; " + renewError.message());
          }
          --attempt;
          continue;
        }
      }
      // An <Error> in a 200 came after the service began: it may have acted.
      const bool undone = response->status >= 300 &&
                          (RetryPolicy::IsRefusedUndone(response->status, service.code) ||
                           IsHeaderRefusal(response->status, service.code));
      // Example: 503 SlowDown is undone, so even a non-repeatable CreateMultipartUpload may retry
      // it; a 500, or an <Error> inside a 200, marks the call as possibly acted on.
      if (!undone) call.mayHaveActed = true;
      cause = "HTTP " + std::to_string(response->status);
      if (!service.code.empty()) cause += " " + service.code;
      if (!service.message.empty()) cause += ": " + service.message;
      if (!service.requestId.empty()) cause += " (request id " + service.requestId + ")";
      int64_t skew = 0;
      // A time refusal that was not corrected here (already corrected once, or unsigned) still
      // reports the skew read from Date.
      if (config_.clock->isTimeRefusal(response->status, service.code, date) &&
          config_.clock->skewFrom(date, &skew)) {
        cause += " (" + ServiceClock::DescribeSkew(skew) +
                 ", by its Date header; check the clock, not the keys)";
      } else if (response->status == 403) {
        cause += refusalHint(service);
      }
      // Adds the hint for reads refused because the store's customer key was missing or wrong.
      cause += config_.requestHeaders.refusalHint(call.operation, response->status);
      std::string message = describe(call) + ": " + cause;
      long status = response->status;
      const std::string& code = service.code;
      // Not-found and auth answers end the call without retrying, whatever the status class.
      if (status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" ||
          code == "NoSuchUpload") {
        return Error::NotFound(message);
      }
      if (status == 403 || code == "AccessDenied" || code == "SignatureDoesNotMatch" ||
          code == "InvalidAccessKeyId" || code == "InvalidToken" ||
          IsExpiredCredentials(code)) {
        return Error::Auth(message);
      }
      // A non-repeatable call retries a retryable status only when the answer proves nothing was
      // done.
      retryable = (call.repeatable || undone) && RetryPolicy::IsRetryableStatus(status, code);
      error = Error::Remote(message);
    }
    if (!retryable) return error;
    // Example with the default limits: a first 503 waits 50 to 100 ms and logs "attempt 2 in 73
    // ms"; when attempts or maxTotal run out, the last error is returned with "(after N
    // attempts)".
    auto delay = policy.nextDelay(attempt, start);
    if (!delay) {
      return error.withMessage(error.message() + " (after " + std::to_string(attempt) +
                               " attempts)");
    }
    if (log_) {
      log_(describe(call) + ": " + cause + "; attempt " + std::to_string(attempt + 1) +
           " in " + std::to_string(delay->count()) + " ms");
    }
    // The backoff sleeps on the calling thread.
    std::this_thread::sleep_for(*delay);
  }
}

// Each header refusal strips one kind of checksum and sends again, flexible checksums first and
// Content-MD5 second, so execute runs at most three times per call; a refusal with nothing left to
// strip is returned as it came.
Error S3Client::executeChecked(Call& call, HttpResponse* response) {
  // What this call stopped sending. The store learns it only once a request
  // without it went through: a refusal with another cause (a customer key
  // over http) must not cost every later upload its checksum.
  bool droppedCrc32c = false;
  bool droppedMd5 = false;
  for (;;) {
    Error error = execute(call, response);
    ServiceError service;
    // The service code is needed to tell a refusal of a header from any other failure.
    if (!error.ok()) ParseError(response->body, &service);
    if (error.ok() || !IsHeaderRefusal(response->status, service.code)) {
      if (error.ok() && (droppedCrc32c || droppedMd5)) {
        // Only a success after stripping proves which header was the cause. kCrc32cRefused is
        // stored outright, replacing a verified or ignored state, and a GET or HEAD that lost its
        // checksum-mode header counts as a CRC32C refusal too.
        if (droppedCrc32c) crc32cSupport_.store(kCrc32cRefused);
        if (droppedMd5) md5Refused_.store(true);
        if (log_) {
          const std::string refused =
              droppedCrc32c && droppedMd5 ? "x-amz-checksum-crc32c and Content-MD5"
              : droppedMd5                ? "Content-MD5"
                                          : "x-amz-checksum-crc32c";
          log_(describe(call) + ": the store refuses " + refused +
               "; it gets requests without it from now on");
        }
      }
      return error;
    }
    // The flexible checksums are the newer headers, so the likelier cause;
    // Content-MD5 goes only when the refusal stays without them.
    if (RemoveHeaders(&call.headers, IsFlexibleChecksumHeader)) {
      droppedCrc32c = true;
      // What the store refused is replaced by what every store checks.
      const bool hasMd5 = std::any_of(call.headers.begin(), call.headers.end(),
                                      [](const auto& h) { return h.first == "content-md5"; });
      // Only a call with a body, in memory or on a descriptor, gets an MD5 in place of the CRC32C;
      // reads carry none.
      if ((call.body.data != nullptr || call.body.fd >= 0) && !hasMd5 && !md5Refused_.load()) {
        std::string md5;
        // Asks for the MD5 alone; a descriptor body is read once more for it.
        Error digested = digestBody(call, false, true, nullptr, &md5);
        if (!digested.ok()) return digested;
        call.headers.emplace_back("content-md5", md5);
      }
    } else if (RemoveHeaders(&call.headers,
                             [](const std::string& name) { return name == "content-md5"; })) {
      // If the request still fails with no checksum header left, the next pass returns that error.
      droppedMd5 = true;
    } else {
      return error;
    }
  }
}

// Example: "... descriptor 7 ends at offset 4096, before the 8192 bytes at offset 0 were read (the
// file shrank)".
Error S3Client::bodyCutShort(const Call& call, int64_t end) const {
  return Error::Io(describe(call) + ": descriptor " + std::to_string(call.body.fd) +
                   " ends at offset " + std::to_string(end) + ", before the " +
                   std::to_string(call.body.size) + " bytes at offset " +
                   std::to_string(call.body.fdOffset) + " were read (the file shrank)");
}

Error S3Client::digestBody(const Call& call, bool crc32c, bool md5, std::string* crc32cBase64,
                           std::string* md5Base64) const {
  // With no digest wanted the body is not read at all.
  if (!crc32c && !md5) return Error();
  ContentDigest digest(md5, crc32c);
  if (call.body.fd < 0) {
    digest.update(call.body.data, call.body.size);
  } else {
    // The headers go before the body: a descriptor's body is read once for
    // its digests, in pieces that stay in cache, and again as it is sent.
    constexpr size_t kPiece = 256 << 10;
    // thread_local, so concurrent uploads each reuse one 256 KiB buffer instead of allocating per
    // call.
    thread_local std::vector<char> piece(kPiece);
    // Example: a 600 KiB body from fdOffset is read as pieces of 256, 256 and 88 KiB.
    for (size_t done = 0; done < call.body.size;) {
      const size_t take = std::min(kPiece, call.body.size - done);
      const int64_t at = call.body.fdOffset + static_cast<int64_t>(done);
      size_t got = 0;
      Error error = ReadFd(call.body.fd, piece.data(), take, at, describe(call), &got);
      if (!error.ok()) return error;
      // A short read means the file shrank, the same error the transport gives with ENODATA.
      if (got < take) return bodyCutShort(call, at + static_cast<int64_t>(got));
      digest.update(piece.data(), take);
      done += take;
    }
  }
  if (crc32c) *crc32cBase64 = digest.crc32cBase64();
  if (md5) *md5Base64 = digest.md5Base64();
  return Error();
}

// Examples: kOff adds nothing; a store not yet seen gets both CRC32C and Content-MD5; once it
// echoed CRC32C, only CRC32C; once it ignored or refused it, only Content-MD5, unless that was
// refused too; kMd5 sends Content-MD5 alone. The CRC32C is returned only when sent, so putObject
// can learn from the answer.
Error S3Client::addUploadDigests(Call* call, std::string* crc32c) const {
  const ChecksumMode mode = config_.checksum;
  if (mode == ChecksumMode::kOff) return Error();
  const int support = crc32cSupport_.load();
  const bool sendCrc = mode != ChecksumMode::kMd5 &&
                       (support == kCrc32cUnknown || support == kCrc32cVerified);
  // Content-MD5 protects wherever CRC32C is not known to be verified; the
  // first upload to a store carries both, so it is checked either way.
  const bool sendMd5 = !md5Refused_.load() && !(sendCrc && support == kCrc32cVerified);
  // The body is read once for both digests.
  std::string md5;
  Error error = digestBody(*call, sendCrc, sendMd5, crc32c, &md5);
  if (!error.ok()) return error;
  if (sendCrc) {
    call->headers.emplace_back(kCrc32cHeader, *crc32c);
    call->headers.emplace_back(kSdkChecksumAlgorithmHeader, "CRC32C");
  }
  if (sendMd5) call->headers.emplace_back("content-md5", md5);
  return Error();
}

void S3Client::learnCrc32cSupport(const HttpResponse& response, const char* echoHeader) {
  int expected = kCrc32cUnknown;
  // Only the first answer decides, by compare-exchange from unknown: an echoed header means
  // verified, a missing one ignored. Later answers change nothing, while executeChecked may still
  // store refused over either.
  crc32cSupport_.compare_exchange_strong(
      expected, response.header(echoHeader).empty() ? kCrc32cIgnored : kCrc32cVerified);
}

Error S3Client::headBucket() {
  Call call{"HeadBucket", "HEAD"};
  // Uses connectRetry_ instead of the client's own schedule.
  call.policy = &connectRetry_;
  HttpResponse response;
  return execute(call, &response);
}

Error S3Client::createBucket() {
  Call call{"CreateBucket", "PUT"};
  HttpResponse response;
  Error error = execute(call, &response);
  // Owning the bucket already counts as created; the code is found in the message, where execute
  // put the service's code.
  if (!error.ok() && error.message().find("BucketAlreadyOwnedByYou") != std::string::npos) {
    return Error();
  }
  return error;
}

Error S3Client::headObject(const std::string& key, ObjectHead* out,
                           const std::string& versionId, bool checksums) {
  Call call{"HeadObject", "HEAD", key};
  if (!versionId.empty()) call.query = {{"versionId", versionId}};
  // Checksum mode is asked only when reads check CRC32C, so the answer may report the object's
  // CRC32C.
  if (checksums && readsCheckCrc32c()) call.headers.emplace_back(kChecksumModeHeader, "ENABLED");
  HttpResponse response;
  Error error = executeChecked(call, &response);
  if (!error.ok()) return error;
  ObjectHead head;
  // -1 when the answer has no Content-Length.
  head.size = headerInt(response, "content-length");
  std::string modified = response.header("last-modified");
  if (!modified.empty()) {
    time_t t = curl_getdate(modified.c_str(), nullptr);
    // curl_getdate gives -1 for an unreadable date, and mtimeMs then keeps its default.
    if (t >= 0) head.mtimeMs = static_cast<int64_t>(t) * 1000;
  }
  readVersion(response, &head);
  head.crc32c = WholeObjectCrc32c(response);
  *out = std::move(head);
  return Error();
}

Error S3Client::getOnce(const std::string& key, int64_t offset, int64_t length,
                        const ResponseSink& sink, const std::string& etag,
                        const std::string& versionId,
                        std::chrono::steady_clock::time_point start, bool checksums,
                        int64_t* got, int64_t* objectSize, ObjectHead* answered) {
  Call call{"GetObject", "GET", key};
  if (!versionId.empty()) call.query = {{"versionId", versionId}};
  if (checksums) call.headers.emplace_back(kChecksumModeHeader, "ENABLED");
  // HTTP ranges are inclusive: offset 100 and length 50 give "bytes=100-149".
  call.headers.emplace_back("range", "bytes=" + std::to_string(offset) + "-" +
                                         std::to_string(offset + length - 1));
  // With an ETag, a changed object fails the read instead of mixing versions.
  if (!etag.empty()) call.headers.emplace_back("if-match", etag);
  call.sink = sink;
  // The sink is limited to the length asked for.
  call.sink.capacity = static_cast<size_t>(length);
  // The start from getRangeInto, so every piece of one range spends the same budget.
  call.start = start;
  HttpResponse response;
  *got = 0;
  *objectSize = -1;
  Error error = executeChecked(call, &response);
  if (!error.ok()) {
    // Asking at or past the end is end of file, not a failure.
    if (response.status == 416) return Error();
    // A descriptor keeps what was written to it before the failure.
    if (sink.fd >= 0) *got = static_cast<int64_t>(response.sinkBytes);
    return error;
  }
  // A 200 to a ranged request is the whole object: from offset 0 its first bytes are the ones
  // asked for, from any other offset they are not.
  if (response.status == 200 && offset != 0) {
    return Error::Remote(describe(call) + ": the service ignored the byte range");
  }
  *got = static_cast<int64_t>(response.sinkBytes);
  readVersion(response, answered);
  // Stores report checksums only for answers that cover the whole object.
  answered->crc32c = WholeObjectCrc32c(response);
  if (response.status == 200) {
    *objectSize = headerInt(response, "content-length");
  } else {
    // "bytes 0-99/1234"; the size may be "*" (unknown).
    std::string range = response.header("content-range");
    // Example: "bytes 0-99/1234" gives 1234; "*" or nothing after the slash leaves -1.
    size_t slash = range.rfind('/');
    if (slash != std::string::npos && slash + 1 < range.size() && range[slash + 1] != '*') {
      *objectSize = std::strtoll(range.c_str() + slash + 1, nullptr, 10);
    }
  }
  return Error();
}

Error S3Client::getRange(const std::string& key, int64_t offset, int64_t length,
                         char* dst, int64_t* got, const std::string& etag,
                         ObjectHead* version, const std::string& versionId,
                         bool checksums) {
  // Bytes land in the caller's buffer at dst.
  ResponseSink sink;
  sink.memory = dst;
  return getRangeInto(key, offset, length, sink, got, etag, version, versionId, checksums);
}

Error S3Client::getObject(const std::string& key, std::vector<char>* out, ObjectHead* version) {
  Call call{"GetObject", "GET", key};
  call.sink.vector = out;
  HttpResponse response;
  Error error = executeChecked(call, &response);
  if (!error.ok()) {
    out->clear();
    return error;
  }
  // curl fails an answer shorter than its Content-Length (and the call is
  // retried): what arrived is the object.
  if (version != nullptr) {
    readVersion(response, version);
    // The size is what arrived, the whole object.
    version->size = static_cast<int64_t>(out->size());
  }
  return Error();
}

Error S3Client::getRangeToFd(const std::string& key, int64_t offset, int64_t length, int fd,
                             int64_t fdOffset, int64_t* got, const std::string& etag,
                             const std::string& versionId,
                             const std::atomic<bool>* abandoned) {
  ResponseSink sink;
  sink.fd = fd;
  sink.fdOffset = fdOffset;
  sink.abandoned = abandoned;
  // No version is reported and no checksums are asked.
  return getRangeInto(key, offset, length, sink, got, etag, nullptr, versionId, false);
}

Error S3Client::getRangeInto(const std::string& key, int64_t offset, int64_t length,
                             const ResponseSink& sink, int64_t* got, const std::string& etag,
                             ObjectHead* version, const std::string& versionId,
                             bool checksums) {
  *got = 0;
  // Nothing asked, nothing sent: a zero or negative length succeeds with got 0.
  if (length <= 0) return Error();
  // One start for all pieces, passed to getOnce and nextDelay, so the whole range shares maxTotal.
  const auto start = retry_.now();
  // The first answer's ETag is pinned as if-match for later pieces, so they fail rather than come
  // from another version.
  std::string wanted = etag;
  int64_t done = 0;
  for (int attempt = 1;; ++attempt) {
    int64_t piece = 0;
    int64_t objectSize = -1;
    ObjectHead answered;
    // sink.after(done) resumes writing right after the bytes already delivered.
    Error error = getOnce(key, offset + done, length - done,
                          sink.after(static_cast<size_t>(done)), wanted, versionId, start,
                          checksums && done == 0 && readsCheckCrc32c(), &piece, &objectSize,
                          &answered);
    // On failure got counts every byte delivered, including what the failed piece wrote to a
    // descriptor.
    if (!error.ok()) {
      *got = done + piece;
      return error;
    }
    // Checksums come only from the first piece, the only one that can cover the whole object.
    if (version != nullptr && done == 0) {
      version->etagIsMd5 = answered.etagIsMd5;
      version->crc32c = answered.crc32c;
    }
    done += piece;
    if (wanted.empty()) wanted = answered.etag;
    if (version != nullptr) {
      // Version id and metadata come from the first answer; size and ETag are refreshed with each
      // piece.
      if (attempt == 1) {
        version->versionId = answered.versionId;
        version->metadata = std::move(answered.metadata);
      }
      version->size = objectSize;
      version->etag = wanted;
    }
    // Without the object's size, only an empty answer (past the end)
    // says where the object ends; a short one is taken as it comes.
    int64_t expected = objectSize < 0 ? done
                                      : std::min(length, std::max<int64_t>(0, objectSize - offset));
    // Example: offset 1000, length 500, object of 1200 bytes: expected is 200; an answer of 120
    // leaves done at 120, so the next request asks from offset 1120. An offset at or past the end
    // expects 0.
    if (done >= expected) {
      *got = done;
      return Error();
    }
    std::string cause = "the service sent " + std::to_string(done) + " of " +
                        std::to_string(expected) + " bytes at offset " +
                        std::to_string(offset);
    const std::string what = describe(Call{"GetObject", "GET", key});
    // Each short answer counts as an attempt of the client's schedule.
    auto delay = retry_.nextDelay(attempt, start);
    if (!delay) {
      return Error::Io(what + ": " + cause + " (after " + std::to_string(attempt) +
                       " attempts)");
    }
    if (log_) {
      log_(what + ": " + cause + "; asking for the rest in " +
           std::to_string(delay->count()) + " ms");
    }
    std::this_thread::sleep_for(*delay);
  }
}

Error S3Client::putObject(const std::string& key, const char* data, size_t size,
                          const std::map<std::string, std::string>& metadata,
                          const PutCondition& condition) {
  Call call{"PutObject", "PUT", key};
  addMetadata(metadata, &call.headers);
  // absent writes only if no object exists; an ETag replaces only that version; neither makes the
  // write unconditional.
  if (condition.absent) {
    call.headers.emplace_back("if-none-match", "*");
  } else if (!condition.etag.empty()) {
    call.headers.emplace_back("if-match", UnquoteEtag(condition.etag));
  }
  call.body.data = data;
  call.body.size = size;
  std::string crc32c;
  // Digests are computed before sending; crc32c is set only when a CRC32C header was added.
  Error error = addUploadDigests(&call, &crc32c);
  if (!error.ok()) return error;
  HttpResponse response;
  error = executeChecked(call, &response);
  // Support is learned from a successful upload that sent CRC32C, by whether its answer echoes the
  // header.
  if (error.ok() && !crc32c.empty()) learnCrc32cSupport(response, kCrc32cHeader);
  // 412 means the write's condition failed.
  if (!error.ok() && response.status == 412) {
    return Error::Io(describe(call) + ": the object is no longer the version this write " +
                     "was to replace (HTTP 412); nothing was written");
  }
  return error;
}

Error S3Client::presignUrl(const std::string& key, const std::string& method,
                            int64_t expiresSeconds, std::string* url) {
  Credentials credentials;
  Error error = config_.credentials->current(&credentials);
  if (!error.ok()) {
    return Error(error.code(), "presign " + config_.bucket + "/" + key + ": " + error.message());
  }
  const std::string path = objectPath(key);
  QueryParams query;
  // Unsigned credentials give a plain URL; otherwise the signature and expiry go in the query.
  if (!credentials.anonymous()) {
    query = signer_.presign(credentials, method, path, host_, {}, expiresSeconds,
                            config_.clock->now());
  }
  const std::string encoded = CanonicalQuery(query);
  *url = scheme_ + "://" + host_ + path + (encoded.empty() ? "" : "?" + encoded);
  return Error();
}

Error S3Client::executeAndRead(Call& call, const std::function<bool(const std::string&)>& read,
                              const char* unreadable) {
  HttpResponse response;
  Error error = execute(call, &response);
  if (!error.ok()) return error;
  // A 2xx body the parser cannot read is a remote error with the given text.
  if (!read(response.body)) return Error::Remote(describe(call) + ": " + unreadable);
  return Error();
}

Error S3Client::listObjects(const std::string& prefix, const std::string& delimiter,
                            const std::string& continuationToken, int maxKeys,
                            ListPage* page) {
  Call call{"ListObjectsV2", "GET"};
  // list-type=2 selects the V2 listing; prefix, delimiter and token are sent only when set.
  call.query = {{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
  if (!continuationToken.empty()) {
    call.query.emplace_back("continuation-token", continuationToken);
  }
  return executeAndRead(
      call, [page](const std::string& body) { return ParseListObjectsV2(body, page); },
      "unreadable listing");
}

// No body, so no checksum headers for executeChecked to strip.
Error S3Client::deleteObject(const std::string& key) {
  Call call{"DeleteObject", "DELETE", key};
  HttpResponse response;
  return execute(call, &response);
}

Error S3Client::deleteObjects(const std::vector<std::string>& keys) {
  // An empty key list sends no request.
  if (keys.empty()) return Error();
  std::string body = BuildDeleteObjects(keys);
  Call call{"DeleteObjects", "POST"};
  call.query = {{"delete", ""}};
  // The MD5 is of the built XML; body outlives the call, so call.body stays valid.
  call.headers.emplace_back("content-md5", Md5Base64(body.data(), body.size()));
  call.headers.emplace_back("content-type", "application/xml");
  call.body.data = body.data();
  call.body.size = body.size();
  std::vector<DeleteFailure> failures;
  Error error = executeAndRead(
      call, [&failures](const std::string& answer) { return ParseDeleteResult(answer, &failures); },
      "unreadable result");
  if (!error.ok()) return error;
  // A 200 can still report keys not deleted; example: "2 of 10 objects not deleted, first
  // bucket/k: AccessDenied ...".
  if (!failures.empty()) {
    const DeleteFailure& first = failures.front();
    return Error::Remote(describe(call) + ": " + std::to_string(failures.size()) +
                         " of " + std::to_string(keys.size()) +
                         " objects not deleted, first " + config_.bucket + "/" +
                         first.key + ": " + first.code + " " + first.message);
  }
  return Error();
}

Error S3Client::copyObject(const std::string& srcKey, const std::string& dstKey,
                           const std::map<std::string, std::string>* replaceMetadata,
                           const std::string& srcEtag) {
  Call call{"CopyObject", "PUT", dstKey};
  // The source is "/bucket/srcKey" in the same bucket, URI-encoded.
  call.headers.emplace_back("x-amz-copy-source",
                            UriEncode("/" + config_.bucket + "/" + srcKey, true));
  // srcEtag pins the source version; a changed source fails the copy.
  addCopySourceCondition(srcEtag, &call.headers);
  if (replaceMetadata != nullptr) {
    // REPLACE sends the given metadata; without it the service keeps the source's.
    call.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
    addMetadata(*replaceMetadata, &call.headers);
  }
  HttpResponse response;
  Error error = execute(call, &response);
  // Not a failure of this copy but of the kind: the caller may copy in
  // parts instead.
  if (response.status == 501) return Error::NotSupported(error.message());
  std::string etag;
  // A 2xx whose body yields no ETag leaves it unknown whether the copy was made.
  if (error.ok() && !ParseCopyResult(response.body, &etag)) {
    return Error::Remote(describe(call) +
                         ": unreadable answer; the copy may or may not have been made");
  }
  return error;
}

Error S3Client::createMultipartUpload(const std::string& key,
                                      const std::map<std::string, std::string>& metadata,
                                      std::string* uploadId, bool* crc32cParts) {
  Call call{"CreateMultipartUpload", "POST", key};
  call.query = {{"uploads", ""}};
  addMetadata(metadata, &call.headers);
  const int support = crc32cSupport_.load();
  // CRC32C parts are asked only when the caller wants them, the mode allows CRC32C and the store
  // is not known to ignore or refuse it.
  const bool askCrc32c = crc32cParts != nullptr && config_.checksum != ChecksumMode::kOff &&
                         config_.checksum != ChecksumMode::kMd5 &&
                         (support == kCrc32cUnknown || support == kCrc32cVerified);
  if (crc32cParts != nullptr) *crc32cParts = false;
  if (askCrc32c) call.headers.emplace_back(kChecksumAlgorithmHeader, "CRC32C");
  // A second send could start a second upload, so execute retries only refusals that did nothing.
  call.repeatable = false;
  // The service's clock stamps the upload; a second of slack covers its
  // rounding.
  const int64_t sentMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count() - 1000;
  // sentMs comes from the system clock because it is compared with the listing's initiatedMs.
  HttpResponse response;
  Error error = executeChecked(call, &response);
  if (error.ok() && ParseInitiateMultipartUpload(response.body, uploadId)) {
    // A store that ignores the algorithm would ignore the parts' CRC32C:
    // they carry Content-MD5 instead. A refused one is gone from the call.
    const bool stillAsked =
        std::any_of(call.headers.begin(), call.headers.end(),
                    [](const auto& header) { return IsFlexibleChecksumHeader(header.first); });
    if (stillAsked) {
      // The algorithm header is the echo; the parts use CRC32C only when the answer names it.
      learnCrc32cSupport(response, kChecksumAlgorithmHeader);
      *crc32cParts = !response.header(kChecksumAlgorithmHeader).empty();
    }
    return Error();
  }
  // A 2xx without an upload id counts as an error.
  if (error.ok()) error = Error::Remote(describe(call) + ": no upload id in the answer");
  // Refusals (access, a missing bucket, and the unavailable or throttling
  // answers, which execute retries) started nothing; a lost or unreadable
  // answer may have started an upload that no one would ever complete or
  // abort.
  bool refused = error.code() == OVK_ERR_AUTH || error.code() == OVK_ERR_NOT_FOUND;
  // Example: if the answer was lost after the request went out, uploads of this key started since
  // sentMs are listed and aborted.
  if (!call.mayHaveActed || refused) return error;
  Error cleanup = abortUploadsStartedSince(key, sentMs);
  if (!cleanup.ok()) {
    // The original error stays first; the cleanup failure is appended.
    return error.withMessage(error.message() +
                             "; an upload it may have started could not be aborted: " +
                             cleanup.message());
  }
  return error;
}

Error S3Client::listObjectVersions(const std::string& prefix, const std::string& keyMarker,
                                   const std::string& versionIdMarker, VersionPage* page) {
  Call call{"ListObjectVersions", "GET"};
  // The prefix is always sent, empty or not.
  call.query = {{"versions", ""}, {"prefix", prefix}};
  if (!keyMarker.empty()) call.query.emplace_back("key-marker", keyMarker);
  if (!versionIdMarker.empty()) call.query.emplace_back("version-id-marker", versionIdMarker);
  return executeAndRead(
      call, [page](const std::string& body) { return ParseListObjectVersions(body, page); },
      "unreadable listing of versions");
}

Error S3Client::listMultipartUploads(const std::string& prefix,
                                     std::vector<PendingUpload>* out) {
  Call call{"ListMultipartUploads", "GET"};
  // One request with no markers, so only the first page of uploads is seen.
  call.query = {{"uploads", ""}, {"prefix", prefix}};
  return executeAndRead(
      call, [out](const std::string& body) { return ParseListMultipartUploads(body, out); },
      "unreadable listing");
}

Error S3Client::abortUploadsStartedSince(const std::string& key, int64_t sentMs) {
  std::vector<PendingUpload> uploads;
  Error error = listMultipartUploads(key, &uploads);
  for (const PendingUpload& upload : uploads) {
    // Stops at the first failure, including a failed listing.
    if (!error.ok()) break;
    // The listing is by prefix, so other keys beginning with key are skipped, as are uploads
    // initiated before sentMs.
    if (upload.key == key && upload.initiatedMs >= sentMs) {
      error = abortMultipartUpload(key, upload.uploadId);
    }
  }
  return error;
}

Error S3Client::uploadPart(const std::string& key, const std::string& uploadId,
                           int partNumber, const char* data, size_t size, bool crc32c,
                           CompletedPart* part) {
  Call call{"UploadPart", "PUT", key};
  call.body.data = data;
  call.body.size = size;
  // Both part uploads share sendPart, which adds the query and digests.
  return sendPart(call, uploadId, partNumber, crc32c, part);
}

Error S3Client::uploadPartFromFd(const std::string& key, const std::string& uploadId,
                                 int partNumber, int fd, int64_t offset, size_t size,
                                 bool crc32c, CompletedPart* part) {
  Call call{"UploadPart", "PUT", key};
  call.body.fd = fd;
  call.body.fdOffset = offset;
  call.body.size = size;
  return sendPart(call, uploadId, partNumber, crc32c, part);
}

Error S3Client::sendPart(Call& call, const std::string& uploadId, int partNumber, bool crc32c,
                         CompletedPart* part) {
  // Sets the query on each call; part numbers and ETags feed the completion.
  call.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
  part->partNumber = partNumber;
  part->crc32c.clear();
  // Content-MD5 only when CRC32C is not used, checksums are on and MD5 was not refused.
  const bool md5 =
      !crc32c && config_.checksum != ChecksumMode::kOff && !md5Refused_.load();
  std::string md5Base64;
  // part->crc32c receives the CRC32C when asked.
  Error error = digestBody(call, crc32c, md5, &part->crc32c, &md5Base64);
  if (!error.ok()) return error;
  if (crc32c) {
    call.headers.emplace_back(kCrc32cHeader, part->crc32c);
    call.headers.emplace_back(kSdkChecksumAlgorithmHeader, "CRC32C");
  } else if (md5) {
    call.headers.emplace_back("content-md5", md5Base64);
  }
  HttpResponse response;
  error = executeChecked(call, &response);
  if (!error.ok()) return error;
  // A refused CRC32C went with its header: the completion must not name it.
  if (!crc32c || response.header(kCrc32cHeader).empty()) part->crc32c.clear();
  // The completion needs each part's ETag, unquoted; a missing one fails the part.
  part->etag = UnquoteEtag(response.header("etag"));
  if (part->etag.empty()) {
    return Error::Remote(describe(call) + ": no ETag for part " +
                         std::to_string(partNumber));
  }
  return Error();
}

Error S3Client::uploadPartCopy(const std::string& key, const std::string& uploadId,
                               int partNumber, const std::string& srcKey,
                               int64_t first, int64_t last, std::string* etag,
                               const std::string& srcEtag) {
  Call call{"UploadPartCopy", "PUT", key};
  call.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
  call.headers.emplace_back("x-amz-copy-source",
                            UriEncode("/" + config_.bucket + "/" + srcKey, true));
  addCopySourceCondition(srcEtag, &call.headers);
  // Inclusive bounds: first 0 and last 5242879 copy 5 MiB.
  call.headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(first) +
                                                           "-" + std::to_string(last));
  HttpResponse response;
  // Copied parts carry no body, so there are no checksum headers to strip.
  Error error = execute(call, &response);
  if (!error.ok()) return error;
  // The part's ETag comes from the body.
  if (!ParseCopyResult(response.body, etag)) {
    return Error::Remote(describe(call) + ": no ETag for part " +
                         std::to_string(partNumber));
  }
  return Error();
}

Error S3Client::completeMultipartUpload(const std::string& key,
                                        const std::string& uploadId,
                                        const std::vector<CompletedPart>& parts) {
  // The XML lists each part with its ETag and CRC32C.
  std::string body = BuildCompleteMultipartUpload(parts);
  Call call{"CompleteMultipartUpload", "POST", key};
  call.query = {{"uploadId", uploadId}};
  call.headers.emplace_back("content-type", "application/xml");
  call.body.data = body.data();
  call.body.size = body.size();
  std::string etag;
  // The completed object's ETag is parsed but not returned.
  return executeAndRead(
      call, [&etag](const std::string& answer) { return ParseCompleteMultipartUpload(answer, &etag); },
      "unreadable completion answer");
}

Error S3Client::abortMultipartUpload(const std::string& key,
                                     const std::string& uploadId) {
  Call call{"AbortMultipartUpload", "DELETE", key};
  call.query = {{"uploadId", uploadId}};
  HttpResponse response;
  // Already gone counts as aborted, so a retried or repeated abort succeeds.
  Error error = execute(call, &response);
  // Already gone is what an abort wants.
  if (error.code() == OVK_ERR_NOT_FOUND) return Error();
  return error;
}

}  // namespace ovk::quoll
