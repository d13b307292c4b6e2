#include "orviksdk/quoll/PublishCheck.h"

#include <openssl/evp.h>

namespace ovk::quoll {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string unquoted(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexOf(const unsigned char* digest, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string Md5Hex(const char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_Digest(data, size, digest, &digestSize, EVP_md5(), nullptr);
  return hexOf(digest, digestSize);
}

std::string MultipartEtag(const std::vector<CompletedPart>& parts) {
  std::string digests;
  for (const CompletedPart& part : parts) {
    std::string etag = unquoted(part.etag);
    if (etag.size() != 32) return "";
    for (size_t i = 0; i < etag.size(); i += 2) {
      int high = hexValue(etag[i]);
      int low = hexValue(etag[i + 1]);
      if (high < 0 || low < 0) return "";
      digests.push_back(static_cast<char>(high * 16 + low));
    }
  }
  return Md5Hex(digests.data(), digests.size()) + "-" + std::to_string(parts.size());
}

bool MayHaveTakenEffect(const Error& error) {
  return error.code() == OVK_ERR_IO || error.code() == OVK_ERR_REMOTE ||
         error.code() == OVK_ERR_NOT_FOUND;
}

bool ObjectMatches(S3Client& client, const std::string& key, int64_t size,
                   const std::string& etag) {
  if (etag.empty()) return false;
  ObjectHead head;
  if (!client.headObject(key, &head).ok()) return false;
  return head.size == size && unquoted(head.etag) == unquoted(etag);
}

}  // namespace ovk::quoll
