// Which requests carry a store's encryption, requester-pays and storage
// class headers, and which settings are refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orviksdk/quoll/RequestHeaders.h"

namespace ovk::quoll {
namespace {

// The bytes 0..31, and the base64 of their MD5.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kKeyMd5[] = "tP/LI3N87DFaSk0aoqYgzg==";

using Fields = std::map<std::string, std::string>;

const std::vector<std::string> kActions = {
    "GetObject",      "HeadObject",        "PutObject",
    "CreateMultipartUpload", "UploadPart", "CopyObject",
    "UploadPartCopy", "CompleteMultipartUpload", "AbortMultipartUpload",
    "ListObjectsV2",  "ListMultipartUploads", "DeleteObject",
    "DeleteObjects",  "HeadBucket"};

// Builds headers from positional settings in the order sse, sse.kmsKeyId, sse.customerKey,
// requestPayer and storageClass, as the refusal messages below show. A failed Create is recorded
// as a non-fatal failure, and the headers are still returned, so the calling test goes on and
// reports its own mismatches.
RequestHeaders Make(const RequestHeaders::Settings& settings) {
  RequestHeaders headers;
  Error error = RequestHeaders::Create(settings, &headers);
  EXPECT_TRUE(error.ok()) << error.message();
  return headers;
}

// Collects what addTo appends for one action into a map, so comparisons ignore header order. A
// name added twice collapses to one map entry, so a size smaller than the list's means a
// duplicated header.
Fields For(const RequestHeaders& headers,
                                       const std::string& action) {
  Headers list;
  headers.addTo(action, &list);
  Fields out(list.begin(), list.end());
  EXPECT_EQ(out.size(), list.size()) << action << ": a header twice";
  return out;
}

// With a customer key, every action that reads or writes object bytes carries the three key
// headers. The two copy actions also carry the copy-source triple with the same key, since their
// source is encrypted with it. Lists, deletes, aborts and HeadBucket get nothing.
TEST(RequestHeaders, CustomerKeyGoesOnEveryRequestThatReadsOrWritesObjectBytes) {
  RequestHeaders headers = Make({"", "", kKey, "", ""});
  const std::map<std::string, std::string> key = {
      {"x-amz-server-side-encryption-customer-algorithm", "AES256"},
      {"x-amz-server-side-encryption-customer-key", kKey},
      {"x-amz-server-side-encryption-customer-key-md5", kKeyMd5}};
  std::map<std::string, std::string> keyAndSource = key;
  keyAndSource.insert({{"x-amz-copy-source-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-amz-copy-source-server-side-encryption-customer-key", kKey},
                       {"x-amz-copy-source-server-side-encryption-customer-key-md5", kKeyMd5}});
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"GetObject", key},       {"HeadObject", key},   {"PutObject", key},
      {"CreateMultipartUpload", key}, {"UploadPart", key}, {"CompleteMultipartUpload", key},
      {"CopyObject", keyAndSource},   {"UploadPartCopy", keyAndSource}};
  // An action missing from expected must get an empty map, so any header leaking onto it fails the
  // test.
  for (const std::string& action : kActions) {
    auto it = expected.find(action);
    EXPECT_EQ(For(headers, action),
              it == expected.end() ? Fields{} : it->second)
        << action;
  }
}

// Service-side encryption and storage class are expected only on the three actions that create an
// object. UploadPart and CompleteMultipartUpload get nothing, as the upload already got them at
// CreateMultipartUpload.
TEST(RequestHeaders, ServiceEncryptionAndStorageClassGoOnRequestsThatMakeObjects) {
  const struct {
    RequestHeaders::Settings settings;
    std::map<std::string, std::string> made;
  } cases[] = {
      {{"AES256", "", "", "", ""}, {{"x-amz-server-side-encryption", "AES256"}}},
      {{"aws:kms", "", "", "", ""}, {{"x-amz-server-side-encryption", "aws:kms"}}},
      // A key id alone means aws:kms.
      {{"", "alias/ovk", "", "", ""},
       {{"x-amz-server-side-encryption", "aws:kms"},
        {"x-amz-server-side-encryption-aws-kms-key-id", "alias/ovk"}}},
      {{"aws:kms", "arn:aws:kms:us-east-1:1:key/k", "", "", "GLACIER_IR"},
       {{"x-amz-server-side-encryption", "aws:kms"},
        {"x-amz-server-side-encryption-aws-kms-key-id", "arn:aws:kms:us-east-1:1:key/k"},
        {"x-amz-storage-class", "GLACIER_IR"}}},
      {{"", "", "", "", "STANDARD_IA"}, {{"x-amz-storage-class", "STANDARD_IA"}}},
  };
  for (const auto& c : cases) {
    RequestHeaders headers = Make(c.settings);
    for (const std::string& action : kActions) {
      bool makes = action == "PutObject" || action == "CreateMultipartUpload" ||
                   action == "CopyObject";
      EXPECT_EQ(For(headers, action),
                makes ? c.made : Fields{})
          << action << " with " << c.made.begin()->second;
    }
  }
}

// The payer header goes on every action, including HeadBucket, listings and deletes, even
// alongside a customer key and storage class. Only that header is checked here.
TEST(RequestHeaders, RequesterPaysGoesOnEveryRequest) {
  RequestHeaders headers = Make({"", "", kKey, "requester", "STANDARD"});
  for (const std::string& action : kActions) {
    // For returns a fresh map each time, so indexing it on the next line cannot add an entry that
    // this count would see.
    EXPECT_EQ(For(headers, action).count("x-amz-request-payer"), 1u) << action;
    EXPECT_EQ(For(headers, action)["x-amz-request-payer"], "requester") << action;
  }
}

// With empty settings, addTo appends nothing for any action.
TEST(RequestHeaders, NoSettingsAddNothing) {
  RequestHeaders headers = Make({});
  for (const std::string& action : kActions) EXPECT_TRUE(For(headers, action).empty()) << action;
  EXPECT_FALSE(headers.hasCustomerKey());
}

TEST(RequestHeaders, RefusesBadOrConflictingSettingsWithoutQuotingTheKey) {
  // By the expected messages, shortKey decodes to 31 bytes and longKey to 33, one either side of
  // the required 32.
  const std::string shortKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  const std::string longKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  const struct {
    RequestHeaders::Settings settings;
    const char* message;
  } cases[] = {
      {{"aes256", "", "", "", ""}, "option fs.quoll.sse must be AES256 or aws:kms, not \"aes256\""},
      {{"AES256", "alias/k", "", "", ""},
       "option fs.quoll.sse.kmsKeyId needs fs.quoll.sse aws:kms (or unset), not AES256"},
      {{"", "alias/k\r\nx-evil: 1", "", "", ""},
       "option fs.quoll.sse.kmsKeyId must be a key id, alias or ARN (printable characters, "
       "no spaces)"},
      {{"AES256", "", kKey, "", ""},
       "option fs.quoll.sse.customerKey excludes fs.quoll.sse: objects are encrypted either "
       "with the store's own key or by the service; set one of them"},
      {{"", "alias/k", kKey, "", ""},
       "option fs.quoll.sse.customerKey excludes fs.quoll.sse.kmsKeyId: objects are encrypted "
       "either with the store's own key or by the service; set one of them"},
      {{"", "", shortKey, "", ""},
       "option fs.quoll.sse.customerKey must be the base64 of a 256-bit key; the value given "
       "decodes to 31 bytes, not 32"},
      {{"", "", longKey, "", ""},
       "option fs.quoll.sse.customerKey must be the base64 of a 256-bit key; the value given "
       "decodes to 33 bytes, not 32"},
      // The raw 32 bytes instead of their base64, and base64 with a line break.
      {{"", "", "0123456789abcdef0123456789abcdef", "", ""},
       "option fs.quoll.sse.customerKey must be the base64 of a 256-bit key; the value given "
       "decodes to 24 bytes, not 32"},
      {{"", "", std::string(kKey) + "\n", "", ""},
       "option fs.quoll.sse.customerKey must be the base64 of a 256-bit key; the value given "
       "is not base64"},
      {{"", "", std::string(kKey).replace(3, 1, "-"), "", ""},
       "option fs.quoll.sse.customerKey must be the base64 of a 256-bit key; the value given "
       "is not base64"},
      {{"", "", "", "Requester", ""},
       "option fs.quoll.requestPayer must be requester, not \"Requester\""},
      {{"", "", "", "", "STANDARD IA"},
       "option fs.quoll.storageClass must be a storage class name such as STANDARD_IA "
       "(letters, digits, '_', '-', '.'), not \"STANDARD IA\""},
  };
  // Each bad setting must give OVK_ERR_INVALID_ARGUMENT with exactly this message, so the message
  // text is part of the contract.
  for (const auto& c : cases) {
    RequestHeaders headers;
    Error error = RequestHeaders::Create(c.settings, &headers);
    EXPECT_EQ(error.code(), OVK_ERR_INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(error.message(), c.message);
    // The check that the key is not quoted looks for its first 12 characters in the message. It
    // only runs when a customer key is set, because finding an empty substring returns 0, not
    // npos, and would fail.
    if (!c.settings.customerKey.empty()) {
      EXPECT_EQ(error.message().find(c.settings.customerKey.substr(0, 12)), std::string::npos);
    }
  }
}

// A hint is expected only for GetObject or HeadObject refused with 400 or 403. With a key set, it
// suggests a different key. Without one, the HeadObject 400 case says a key is needed, while the
// GetObject 403 case gets no hint. A 404, a PutObject or a listing gets no hint either way.
TEST(RequestHeaders, RefusedReadsHintAtTheCustomerKey) {
  const std::string another = " (the object may be encrypted with another customer key than "
                              "fs.quoll.sse.customerKey)";
  const std::string needed = " (the object may be encrypted with a customer key: reading it "
                             "needs fs.quoll.sse.customerKey)";
  const struct {
    bool withKey;
    const char* action;
    long status;
    std::string hint;
  } cases[] = {
      {true, "GetObject", 400, another}, {true, "HeadObject", 403, another},
      {true, "GetObject", 404, ""},      {true, "PutObject", 400, ""},
      {false, "HeadObject", 400, needed}, {false, "GetObject", 403, ""},
      {false, "ListObjectsV2", 400, ""},
  };
  for (const auto& c : cases) {
    RequestHeaders headers = c.withKey ? Make({"", "", kKey, "", ""}) : Make({});
    EXPECT_EQ(headers.refusalHint(c.action, c.status), c.hint)
        << c.action << " " << c.status << (c.withKey ? " with a key" : "");
  }
}

// Equality follows the effective settings rather than the raw strings. "aws:kms" with a key id
// equals the key id alone, since a key id alone means aws:kms. Differing storage classes, or a key
// against none, compare unequal.
TEST(RequestHeaders, StoresCompareEqualOnlyWithTheSameSettings) {
  EXPECT_TRUE(Make({"", "", kKey, "", ""}) == Make({"", "", kKey, "", ""}));
  EXPECT_FALSE(Make({"", "", kKey, "", ""}) == Make({}));
  EXPECT_FALSE(Make({"", "", "", "", "STANDARD"}) == Make({"", "", "", "", "STANDARD_IA"}));
  EXPECT_TRUE(Make({"aws:kms", "k", "", "", ""}) == Make({"", "k", "", "", ""}));
}

}  // namespace
}  // namespace ovk::quoll
