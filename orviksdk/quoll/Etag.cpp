/*
 * Computes ETag values: lower-case hex of a digest, removal of surrounding quotes, MD5 through
 * OpenSSL's EVP_Digest, and the multipart ETag, which decodes each part's 32-digit hex MD5 back to
 * 16 bytes, joins them in order and hashes the result.
 */
#include "orviksdk/quoll/Etag.h"

#include <openssl/evp.h>

namespace ovk::quoll {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DigestHex(const unsigned char* digest, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, then low: the byte 0xa7 gives "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string UnquoteEtag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

void Md5(const void* data, size_t size, unsigned char (&digest)[kMd5Bytes]) {
  EVP_Digest(data, size, digest, nullptr, EVP_md5(), nullptr);
}

std::string Md5Hex(const char* data, size_t size) {
  unsigned char digest[kMd5Bytes];
  Md5(data, size, digest);
  return DigestHex(digest, sizeof digest);
}

std::string MultipartEtag(const std::vector<CompletedPart>& parts) {
  std::string digests;
  for (const CompletedPart& part : parts) {
    std::string etag = UnquoteEtag(part.etag);
    // A part tag that is not exactly 32 hex digits, such as a multipart tag "...-3", makes the
    // whole result empty.
    if (etag.size() != 32) return "";
    for (size_t i = 0; i < etag.size(); i += 2) {
      int high = hexValue(etag[i]);
      int low = hexValue(etag[i + 1]);
      if (high < 0 || low < 0) return "";
      digests.push_back(static_cast<char>(high * 16 + low));
    }
  }
  // Two parts hash 32 joined bytes, and the result ends in "-2".
  return Md5Hex(digests.data(), digests.size()) + "-" + std::to_string(parts.size());
}

}  // namespace ovk::quoll
