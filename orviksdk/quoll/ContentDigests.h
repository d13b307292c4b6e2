// ContentDigests: the checks that protect object bytes between this client
// and the store, and what the store's answers say about them.
//
// Uploads carry a digest the store verifies before it keeps anything: the
// S3 flexible checksum x-amz-checksum-crc32c where the store implements
// it, else Content-MD5, which every S3-compatible store checks (a mismatch
// is 400 BadDigest, and nothing is stored). Both are plain headers computed
// before the request goes out: no aws-chunked encoding, no trailers, which
// many S3-compatible stores do not accept.
//
// Whole-object reads are compared against what the store reports: the
// full-object CRC32C it returns when asked with x-amz-checksum-mode, or the
// ETag of an object stored by a single PUT without KMS or customer-key
// encryption, which is the MD5 of its bytes.
#ifndef ORVIKSDK_QUOLL_CONTENTDIGESTS_H_
#define ORVIKSDK_QUOLL_CONTENTDIGESTS_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orviksdk/core/Error.h"

namespace ovk::quoll {

// The fs.quoll.checksum option.
enum class ChecksumMode {
  // CRC32C where the store proved it verifies it, Content-MD5 otherwise;
  // reads check the CRC32C or an ETag that is an MD5.
  kAuto,
  // Content-MD5 only; reads check ETags that are MD5s.
  kMd5,
  // CRC32C, Content-MD5 where the store refuses or ignores CRC32C; reads
  // check the CRC32C only.
  kCrc32c,
  // Nothing is sent or checked.
  kOff,
};

// "auto", "md5", "crc32c" or "off"; anything else is
// OVK_ERR_INVALID_ARGUMENT naming `option` and the accepted values.
Error ParseChecksumMode(const std::string& option, const std::string& value,
                        ChecksumMode* out);

std::string Base64Encode(const void* data, size_t size);
// Standard base64 with its padding, nothing else (no spaces, no line
// breaks, no URL-safe letters); false for anything else.
bool Base64Decode(const std::string& text, std::string* out);

// Base64 of the MD5 of `data`: a Content-MD5 header.
std::string Md5Base64(const void* data, size_t size);

// Base64 of `crc` in network byte order: an x-amz-checksum-crc32c header.
std::string Crc32cBase64(uint32_t crc);

// Whether `etag` (quoted or bare) is the MD5 of the object's bytes: 32 hex
// digits and no "-N" part count (a multipart upload's), for an object that
// is not encrypted by KMS or a customer key (`encryption` is the answer's
// x-amz-server-side-encryption, `customerKey` whether it named a
// customer-key algorithm).
bool EtagIsContentMd5(const std::string& etag, const std::string& encryption,
                      bool customerKey);

// The digests of bytes read in order from the start of an object, computed
// as they pass; only those asked for at construction cost anything.
// Not thread-safe: one reader feeds it.
class ContentDigest {
 public:
  ContentDigest(bool md5, bool crc32c);
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void update(const void* data, size_t size);
  // Lower-case hex of the MD5 so far; empty when not asked for.
  std::string md5Hex() const;
  // The same MD5 in base64, as Content-MD5 carries it.
  std::string md5Base64() const;
  // Base64 of the CRC32C so far, as S3 writes it; empty when not asked for.
  std::string crc32cBase64() const;

 private:
  struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  bool md5Bytes(unsigned char* digest, unsigned int* digestSize) const;

  std::unique_ptr<EVP_MD_CTX, MdContextFree> md5_;
  bool crc32c_;
  uint32_t crc_ = 0;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CONTENTDIGESTS_H_
