/*
 * Builds AWS Signature Version 4 signatures. sign() and presign() add their date and scope fields,
 * then render the request as canonical text through CanonicalRequest and CanonicalQuery.
 * stringToSign() hashes that text, and signature() signs the result with a key derived from the
 * secret, day, region and service. The only state is the region and service, fixed at
 * construction; credentials and time arrive with each call. A header or query field is covered by
 * the signature only if it is added before the canonical request is built.
 */
#include "orviksdk/quoll/Sigv4Signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>

#include "orviksdk/quoll/UriEncoding.h"

namespace ovk::quoll {
namespace {

std::string toHex(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, lower case: the byte 0xAB gives "ab".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outSize = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &outSize);
  // This returns the raw digest bytes, not hex, because each derived key in signature() is the
  // next call's HMAC key.
  return std::string(reinterpret_cast<char*>(out), outSize);
}

// Collapses runs of blanks and trims, as the canonical form requires.
std::string canonicalValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank only marks one as pending, and only after text; the single space is written before
      // the next non-blank. So "  a \t b  " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  return toHex(digest, sizeof digest);
}

std::string AmzDate(std::time_t time) {
  std::tm tm{};
  // gmtime_r converts to UTC without gmtime's shared static buffer.
  gmtime_r(&time, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalQuery(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [key, value] : query) {
    encoded.emplace_back(UriEncode(key, false), UriEncode(value, false));
  }
  // Sorting happens after encoding, by key then value, so repeated keys are ordered by their
  // encoded values. An empty query yields "".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

Sigv4Signer::Sigv4Signer(std::string region, std::string service)
    : region_(std::move(region)),
      service_(std::move(service)) {}

std::string Sigv4Signer::CanonicalRequest(std::string_view method,
                                          std::string_view encodedPath,
                                          const QueryParams& query,
                                          const Headers& headers,
                                          std::string_view payloadHash,
                                          std::string* signedHeaders) {
  std::vector<std::pair<std::string, std::string>> canonical;
  canonical.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    canonical.emplace_back(std::move(lower), canonicalValue(value));
  }
  // Headers sort by lower-cased name, then value. A name that appears twice still produces two
  // lines.
  std::sort(canonical.begin(), canonical.end());

  std::string out;
  out.append(method).push_back('\n');
  // An empty path is signed as "/".
  out.append(encodedPath.empty() ? std::string_view("/") : encodedPath)
      .push_back('\n');
  out.append(CanonicalQuery(query)).push_back('\n');
  signedHeaders->clear();
  for (const auto& [name, value] : canonical) {
    out.append(name).append(":").append(value).push_back('\n');
    if (!signedHeaders->empty()) signedHeaders->push_back(';');
    signedHeaders->append(name);
  }
  // This blank line ends the header block; each header line already ends with its own newline.
  out.push_back('\n');
  out.append(*signedHeaders).push_back('\n');
  out.append(payloadHash);
  return out;
}

std::string Sigv4Signer::scope(std::string_view date) const {
  // The first eight characters of an AmzDate are the day, giving for example
  // "20150830/us-east-1/s3/aws4_request".
  std::string out(date.substr(0, 8));
  out.append("/").append(region_).append("/").append(service_).append(
      "/aws4_request");
  return out;
}

std::string Sigv4Signer::stringToSign(std::string_view date,
                                      std::string_view canonicalRequest) const {
  std::string out = "AWS4-HMAC-SHA256\n";
  out.append(date).push_back('\n');
  out.append(scope(date)).push_back('\n');
  out.append(Sha256Hex(canonicalRequest.data(), canonicalRequest.size()));
  return out;
}

std::string Sigv4Signer::signature(const std::string& secretKey, std::string_view date,
                                   std::string_view stringToSign) const {
  // The signing key depends only on the secret, day, region and service, so it is the same for
  // every request made that day.
  std::string key = hmac("AWS4" + secretKey, date.substr(0, 8));
  key = hmac(key, region_);
  key = hmac(key, service_);
  key = hmac(key, "aws4_request");
  std::string raw = hmac(key, stringToSign);
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

void Sigv4Signer::sign(const Credentials& credentials, std::string_view method,
                       std::string_view encodedPath, const QueryParams& query,
                       std::string_view payloadHash, std::time_t now,
                       Headers* headers) const {
  std::string date = AmzDate(now);
  // These headers are added before the canonical request is built, so they are among the signed
  // headers.
  headers->emplace_back("x-amz-date", date);
  // S3 wants the payload's hash as a header (or UNSIGNED-PAYLOAD); other
  // services take it from the canonical request alone.
  if (service_ == "s3") headers->emplace_back("x-amz-content-sha256", std::string(payloadHash));
  // Anonymous credentials stop here: the request carries the date and payload hash, but no token
  // or Authorization.
  if (credentials.anonymous()) return;
  if (!credentials.sessionToken.empty()) {
    // The token is added before canonicalising, so it is signed too.
    headers->emplace_back("x-amz-security-token", credentials.sessionToken);
  }
  std::string signedHeaders;
  std::string request = CanonicalRequest(method, encodedPath, query, *headers,
                                         payloadHash, &signedHeaders);
  std::string sig = signature(credentials.secretKey, date, stringToSign(date, request));
  // Authorization is appended after the canonical request, so it is never part of what is signed.
  headers->emplace_back("authorization",
                        "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" +
                            scope(date) + ", SignedHeaders=" + signedHeaders +
                            ", Signature=" + sig);
}

QueryParams Sigv4Signer::presign(const Credentials& credentials, std::string_view method,
                                 std::string_view encodedPath, std::string_view host,
                                 QueryParams query, int64_t expiresSeconds,
                                 std::time_t now) const {
  const std::string date = AmzDate(now);
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", credentials.accessKeyId + "/" + scope(date));
  query.emplace_back("X-Amz-Date", date);
  query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  if (!credentials.sessionToken.empty()) {
    query.emplace_back("X-Amz-Security-Token", credentials.sessionToken);
  }
  // Every X-Amz- field so far goes into the canonical query and is therefore signed. Only host is
  // a signed header.
  query.emplace_back("X-Amz-SignedHeaders", "host");
  std::string signedHeaders;
  const std::string request =
      CanonicalRequest(method, encodedPath, query, {{"host", std::string(host)}},
                       kUnsignedPayload, &signedHeaders);
  // The signature is appended after signing, so it stays out of the canonical query it covers.
  query.emplace_back("X-Amz-Signature",
                     signature(credentials.secretKey, date, stringToSign(date, request)));
  return query;
}

}  // namespace ovk::quoll
