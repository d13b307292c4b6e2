// AWS Signature Version 4 for S3 (and STS) requests.
//
// The signer holds the region and service; the credentials are passed to
// each signature, since a store's temporary credentials change while it
// runs. It is immutable and safe to share between threads. The request
// time is passed in, so tests can sign against fixed vectors and a store
// can sign with the service's clock. Nothing here logs, and the
// Authorization header carries only the derived signature.
#ifndef ORVIKSDK_QUOLL_SIGV4SIGNER_H_
#define ORVIKSDK_QUOLL_SIGV4SIGNER_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orviksdk/quoll/Credentials.h"

namespace ovk::quoll {

// Header names are stored lower case; order is the order they are sent in.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One query parameter, raw (not yet encoded).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Payload hash for bodies that are not hashed (S3 accepts it on every
// request; it saves hashing every uploaded byte).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string Sha256Hex(const void* data, size_t size);

// Formats `time` (UTC) as 20150830T123600Z.
std::string AmzDate(std::time_t time);

// "a=b&c=d" with keys and values encoded and sorted by key, as sent and
// as signed.
std::string CanonicalQuery(const QueryParams& query);

class Sigv4Signer {
 public:
  explicit Sigv4Signer(std::string region, std::string service = "s3");

  // Adds x-amz-date, x-amz-content-sha256 (S3 only), the session token's
  // x-amz-security-token (when `credentials` has one) and Authorization to
  // `headers` (which must already hold "host"), signing every header in
  // it. Anonymous credentials add the first two only. `encodedPath` is the
  // path exactly as sent.
  void sign(const Credentials& credentials, std::string_view method,
            std::string_view encodedPath,
            const QueryParams& query, std::string_view payloadHash,
            std::time_t now, Headers* headers) const;

  // A presigned URL's query: `query` plus X-Amz-Algorithm, -Credential,
  // -Date, -Expires (`expiresSeconds`), -SignedHeaders (host alone), the
  // session token's X-Amz-Security-Token when `credentials` has one, and
  // X-Amz-Signature last, over UNSIGNED-PAYLOAD: whoever holds the URL may
  // make that one request, with any body, until it expires.
  QueryParams presign(const Credentials& credentials, std::string_view method,
                      std::string_view encodedPath, std::string_view host,
                      QueryParams query, int64_t expiresSeconds, std::time_t now) const;

  // The pieces of `sign`, exposed for the published test vectors.
  static std::string CanonicalRequest(std::string_view method,
                                      std::string_view encodedPath,
                                      const QueryParams& query,
                                      const Headers& headers,
                                      std::string_view payloadHash,
                                      std::string* signedHeaders);
  std::string stringToSign(std::string_view AmzDate,
                           std::string_view canonicalRequest) const;
  std::string signature(const std::string& secretKey, std::string_view AmzDate,
                        std::string_view stringToSign) const;

 private:
  std::string scope(std::string_view date) const;

  std::string region_;
  std::string service_;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_SIGV4SIGNER_H_
