// The option values, the header encodings and which ETags are MD5s.
#include <gtest/gtest.h>

#include <string>

#include "orviksdk/quoll/ContentDigests.h"

namespace ovk::quoll {
namespace {

// The empty value selects kAuto just as "auto" does; the refused values show matching is exact and
// case-sensitive, with no trimming of a leading space and no aliases such as "crc32" or "on".
TEST(ContentDigests, ParsesTheChecksumOption) {
  const struct {
    const char* value;
    ChecksumMode mode;
  } accepted[] = {
      {"", ChecksumMode::kAuto},       {"auto", ChecksumMode::kAuto},
      {"md5", ChecksumMode::kMd5},     {"crc32c", ChecksumMode::kCrc32c},
      {"off", ChecksumMode::kOff},
  };
  for (const auto& c : accepted) {
    ChecksumMode mode = ChecksumMode::kOff;
    ASSERT_TRUE(ParseChecksumMode("fs.quoll.checksum", c.value, &mode).ok()) << c.value;
    EXPECT_EQ(mode, c.mode) << c.value;
  }
  for (const char* refused : {"MD5", "crc32", "sha256", "on", " auto"}) {
    ChecksumMode mode = ChecksumMode::kAuto;
    // Only the code and the exact message are checked on refusal, and the message quotes both the
    // option key passed in and the refused value.
    Error error = ParseChecksumMode("fs.quoll.checksum", refused, &mode);
    EXPECT_EQ(error.code(), OVK_ERR_INVALID_ARGUMENT) << refused;
    EXPECT_EQ(error.message(), std::string("fs.quoll.checksum: '") + refused +
                                   "' is not a checksum; expected auto, md5, crc32c or off");
  }
}

TEST(ContentDigests, EncodesHeadersAsS3Expects) {
  // The MD5 of zero bytes, and the CRC-32C of "123456789" as asserted in the CRC test; Base64 of
  // two input bytes is three characters and one '=' of padding.
  EXPECT_EQ(Md5Base64("", 0), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Crc32cBase64(0xE3069283), "4waSgw==");
  // A 32-bit CRC is four bytes, so its Base64 is always six characters and two '='; a zero CRC
  // encodes as all 'A'.
  EXPECT_EQ(Crc32cBase64(0), "AAAAAA==");
  EXPECT_EQ(Base64Encode("ab", 2), "YWI=");
}

TEST(ContentDigests, DigestsBytesFedInPieces) {
  // The nine bytes arrive split 4+5 and must give the same digests as one pass; the CRC-32C
  // matches Crc32cBase64(0xE3069283) above.
  ContentDigest both(true, true);
  both.update("1234", 4);
  both.update("56789", 5);
  EXPECT_EQ(both.md5Hex(), "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(both.crc32cBase64(), "4waSgw==");
  // Reading the digest does not end it.
  both.update("", 0);
  EXPECT_EQ(both.md5Hex(), "25f9e794323b453885f5181f1b624d0b");

  ContentDigest crcOnly(false, true);
  crcOnly.update("123456789", 9);
  // A digest that was turned off reports an empty string rather than any value.
  EXPECT_EQ(crcOnly.md5Hex(), "");
  EXPECT_EQ(crcOnly.crc32cBase64(), "4waSgw==");
  ContentDigest md5Only(true, false);
  EXPECT_EQ(md5Only.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Only.crc32cBase64(), "");
}

// An ETag counts as the content MD5 only when it is 32 hex digits (quotes and letter case aside)
// and the object is unencrypted or AES256 without a customer key; a multipart "-2" suffix,
// aws:kms, a customer key, 31 digits, a non-hex 'g' and the empty ETag all fail.
TEST(ContentDigests, TellsWhichETagsAreTheContentMd5) {
  const struct {
    const char* etag;
    const char* encryption;
    bool customerKey;
    bool md5;
  } cases[] = {
      {"\"25f9e794323b453885f5181f1b624d0b\"", "", false, true},
      {"25F9E794323B453885F5181F1B624D0B", "", false, true},
      {"25f9e794323b453885f5181f1b624d0b", "AES256", false, true},
      {"\"0732917abc3288784e318ac0aab1757a-2\"", "", false, false},
      {"25f9e794323b453885f5181f1b624d0b", "aws:kms", false, false},
      {"25f9e794323b453885f5181f1b624d0b", "", true, false},
      {"25f9e794323b453885f5181f1b624d0", "", false, false},
      {"25f9e794323b453885f5181f1b624d0g", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EtagIsContentMd5(c.etag, c.encryption, c.customerKey), c.md5) << c.etag;
  }
}

}  // namespace
}  // namespace ovk::quoll
