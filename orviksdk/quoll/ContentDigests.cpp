/*
 * Computes and encodes content checksums. It parses the checksum option, encodes MD5 digests and
 * CRC32C values in base64, decodes base64 back, and decides whether an ETag can stand for the
 * content's MD5. ContentDigest feeds each update to an OpenSSL MD5 context and to a running
 * CRC32C, each only if asked for at construction. Its getters return an empty string for a digest
 * that is not kept.
 */
#include "orviksdk/quoll/ContentDigests.h"

#include <cctype>

#include "orviksdk/quoll/Crc32c.h"
#include "orviksdk/quoll/Etag.h"

namespace ovk::quoll {

namespace {

// Standard alphabet only: '-', '_' and '=' give -1, which makes Base64Decode fail.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Error ParseChecksumMode(const std::string& option, const std::string& value,
                        ChecksumMode* out) {
  // An empty value counts as auto; on an unknown value *out is left unchanged.
  if (value.empty() || value == "auto") {
    *out = ChecksumMode::kAuto;
  } else if (value == "md5") {
    *out = ChecksumMode::kMd5;
  } else if (value == "crc32c") {
    *out = ChecksumMode::kCrc32c;
  } else if (value == "off") {
    *out = ChecksumMode::kOff;
  } else {
    return Error::InvalidArgument(option + ": '" + value +
                                  "' is not a checksum; expected auto, md5, crc32c or off");
  }
  return Error();
}

std::string Base64Encode(const void* data, size_t size) {
  // Four characters per three bytes, rounded up: 16 MD5 bytes give 24 characters, the last two of
  // them '='.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<const unsigned char*>(data), static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Md5Base64(const void* data, size_t size) {
  unsigned char digest[kMd5Bytes];
  Md5(data, size, digest);
  return Base64Encode(digest, sizeof digest);
}

std::string Crc32cBase64(uint32_t crc) {
  // The bytes are in big-endian order, so a CRC of 0 encodes as "AAAAAA==".
  const unsigned char bytes[4] = {static_cast<unsigned char>(crc >> 24),
                                  static_cast<unsigned char>(crc >> 16),
                                  static_cast<unsigned char>(crc >> 8),
                                  static_cast<unsigned char>(crc)};
  return Base64Encode(bytes, sizeof bytes);
}

bool EtagIsContentMd5(const std::string& etag, const std::string& encryption,
                      bool customerKey) {
  // With a customer key or KMS encryption the ETag is not the content's MD5. Otherwise only
  // exactly 32 hex digits qualify, which rules out a multipart ETag ending in "-2".
  if (customerKey || encryption == "aws:kms" || encryption == "aws:kms:dsse") return false;
  const std::string bare = UnquoteEtag(etag);
  if (bare.size() != 32) return false;
  for (char c : bare) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

ContentDigest::ContentDigest(bool md5, bool crc32c) : crc32c_(crc32c) {
  if (md5) {
    md5_.reset(EVP_MD_CTX_new());
    // A failed init drops the context, so the MD5 getters then report no digest rather than a
    // wrong one.
    if (md5_ && EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1) md5_.reset();
  }
}

ContentDigest::~ContentDigest() = default;

void ContentDigest::update(const void* data, size_t size) {
  if (md5_) EVP_DigestUpdate(md5_.get(), data, size);
  if (crc32c_) crc_ = Crc32cExtend(crc_, data, size);
}

bool ContentDigest::md5Bytes(unsigned char* digest, unsigned int* digestSize) const {
  if (!md5_) return false;
  // Finishing a copy leaves md5_ open for further updates and lets the digest be read any number
  // of times.
  std::unique_ptr<EVP_MD_CTX, MdContextFree> copy(EVP_MD_CTX_new());
  return copy && EVP_MD_CTX_copy_ex(copy.get(), md5_.get()) == 1 &&
         EVP_DigestFinal_ex(copy.get(), digest, digestSize) == 1;
}

std::string ContentDigest::md5Hex() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  return md5Bytes(digest, &digestSize) ? DigestHex(digest, digestSize) : "";
}

std::string ContentDigest::md5Base64() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  return md5Bytes(digest, &digestSize) ? Base64Encode(digest, digestSize) : "";
}

std::string ContentDigest::crc32cBase64() const {
  return crc32c_ ? Crc32cBase64(crc_) : "";
}

bool Base64Decode(const std::string& text, std::string* out) {
  // At most two trailing '=' are stripped; an '=' anywhere else fails as an invalid character.
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int value = Base64Value(text[i]);
    if (value < 0) return false;
    // Each 6-bit value is appended and a byte is emitted once 8 bits are pending. For "AAAAAA=="
    // that is 36 bits, giving 4 bytes, and the 4 leftover bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace ovk::quoll
