/*
 * Checks the store's encryption, request-payer and storage-class settings once, in Create, and
 * then adds the matching S3 headers to each request by its action name in addTo. refusalHint gives
 * read refusals a note for when a customer key may be the cause. Create stops at the first bad
 * setting with an InvalidArgument that names the option key, and writes *out only once every
 * setting has passed.
 */
#include "orviksdk/quoll/RequestHeaders.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <initializer_list>

#include "orviksdk/quoll/ContentDigests.h"

namespace ovk::quoll {

namespace {

// The option keys: callers set these texts; keep them as they are.
constexpr char kOptSse[] = "fs.quoll.sse";
constexpr char kOptKmsKeyId[] = "fs.quoll.sse.kmsKeyId";
constexpr char kOptCustomerKey[] = "fs.quoll.sse.customerKey";
constexpr char kOptRequestPayer[] = "fs.quoll.requestPayer";
constexpr char kOptStorageClass[] = "fs.quoll.storageClass";

constexpr char kAes256[] = "AES256";
constexpr char kAwsKms[] = "aws:kms";
// A customer key must decode to exactly this many bytes, which makes it a 256-bit key.
constexpr size_t kCustomerKeyBytes = 32;

// Compares names exactly and case-sensitively, so "getobject" matches nothing.
bool IsOneOf(const std::string& action, std::initializer_list<const char*> actions) {
  return std::any_of(actions.begin(), actions.end(),
                     [&action](const char* name) { return action == name; });
}

// A value that goes into a header as it is: printable ASCII, no spaces, so
// that no setting can end a header line or add one.
bool IsHeaderToken(const std::string& value, size_t maxSize) {
  // Accepts only bytes 0x21 to 0x7e, so spaces, tabs, CR and LF are refused; an empty value is
  // refused as well.
  return !value.empty() && value.size() <= maxSize &&
         std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// A storage class is a name such as STANDARD_IA or a gateway's own class.
bool IsStorageClassName(const std::string& value) {
  return !value.empty() && value.size() <= 64 &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) {
           // The cast to unsigned char in the lambda's parameter keeps std::isalnum defined for
           // bytes above 0x7f.
           return std::isalnum(c) || c == '_' || c == '-' || c == '.';
         });
}

Error BadOption(const char* key, const std::string& what) {
  // Gives, for example, "option fs.quoll.requestPayer must be requester, not \"x\"".
  return Error::InvalidArgument(std::string("option ") + key + " " + what);
}

}  // namespace

Error RequestHeaders::Create(const Settings& settings, RequestHeaders* out) {
  RequestHeaders headers;
  const std::string& sse = settings.serverSideEncryption;
  // An empty setting means that no encryption header is sent.
  if (!sse.empty() && sse != kAes256 && sse != kAwsKms) {
    return BadOption(kOptSse, "must be AES256 or aws:kms, not \"" + sse + "\"");
  }
  if (!settings.kmsKeyId.empty()) {
    // Only AES256 conflicts with a key id; an unset value or aws:kms is accepted.
    if (sse == kAes256) {
      return BadOption(kOptKmsKeyId, "needs fs.quoll.sse aws:kms (or unset), not AES256");
    }
    if (!IsHeaderToken(settings.kmsKeyId, 2048)) {
      return BadOption(kOptKmsKeyId,
                       "must be a key id, alias or ARN (printable characters, no spaces)");
    }
    headers.kmsKeyId_ = settings.kmsKeyId;
  }
  // A key id on its own implies aws:kms: an empty sse with kmsKeyId "alias/x" sends aws:kms with
  // that id.
  headers.serverSideEncryption_ = headers.kmsKeyId_.empty() ? sse : kAwsKms;

  if (!settings.customerKey.empty()) {
    // An object is encrypted either by the service with its keys or with
    // the caller's key; S3 refuses a request that asks for both.
    if (!headers.serverSideEncryption_.empty()) {
      // The message names the key-id option when a key id set the encryption, because the sse
      // option may be unset.
      return BadOption(kOptCustomerKey,
                       std::string("excludes ") +
                           (headers.kmsKeyId_.empty() ? kOptSse : kOptKmsKeyId) +
                           ": objects are encrypted either with the store's own key or by "
                           "the service; set one of them");
    }
    std::string raw;
    if (!Base64Decode(settings.customerKey, &raw)) {
      return BadOption(kOptCustomerKey,
                       "must be the base64 of a 256-bit key; the value given is not base64");
    }
    if (raw.size() != kCustomerKeyBytes) {
      return BadOption(kOptCustomerKey, "must be the base64 of a 256-bit key; the value given "
                                        "decodes to " + std::to_string(raw.size()) +
                                            " bytes, not 32");
    }
    // The header carries the key as the base64 text given, while the digest is taken over the 32
    // decoded bytes.
    headers.customerKey_ = settings.customerKey;
    headers.customerKeyMd5_ = Md5Base64(raw.data(), raw.size());
    // Clears the decoded key bytes before the local string is released.
    std::fill(raw.begin(), raw.end(), '\0');
  }

  const std::string& payer = settings.requestPayer;
  // "requester" is the only value accepted; an empty value sends no header.
  if (!payer.empty() && payer != "requester") {
    return BadOption(kOptRequestPayer, "must be requester, not \"" + payer + "\"");
  }
  headers.requestPayer_ = payer;
  if (!settings.storageClass.empty() && !IsStorageClassName(settings.storageClass)) {
    return BadOption(kOptStorageClass,
                     "must be a storage class name such as STANDARD_IA (letters, digits, "
                     "'_', '-', '.'), not \"" + settings.storageClass + "\"");
  }
  headers.storageClass_ = settings.storageClass;
  *out = std::move(headers);
  return Error();
}

void RequestHeaders::addTo(const std::string& action, Headers* headers) const {
  // CompleteMultipartUpload needs the key where the upload was started with
  // a checksum algorithm, which a store that keeps CRC32Cs gets.
  if (!customerKey_.empty() &&
      IsOneOf(action, {"GetObject", "HeadObject", "PutObject", "CreateMultipartUpload",
                       "UploadPart", "CompleteMultipartUpload", "CopyObject",
                       "UploadPartCopy"})) {
    // These three headers name the key of the object that the request reads or writes.
    headers->emplace_back("x-amz-server-side-encryption-customer-algorithm", kAes256);
    headers->emplace_back("x-amz-server-side-encryption-customer-key", customerKey_);
    headers->emplace_back("x-amz-server-side-encryption-customer-key-md5", customerKeyMd5_);
    // Copies also name the key of their source, and it is the same key, so a copy can only read a
    // source encrypted with the store's own key.
    if (IsOneOf(action, {"CopyObject", "UploadPartCopy"})) {
      headers->emplace_back("x-amz-copy-source-server-side-encryption-customer-algorithm",
                            kAes256);
      headers->emplace_back("x-amz-copy-source-server-side-encryption-customer-key",
                            customerKey_);
      headers->emplace_back("x-amz-copy-source-server-side-encryption-customer-key-md5",
                            customerKeyMd5_);
    }
  }
  // Encryption and storage class go only on requests that create an object or start an upload.
  if (IsOneOf(action, {"PutObject", "CreateMultipartUpload", "CopyObject"})) {
    if (!serverSideEncryption_.empty()) {
      headers->emplace_back("x-amz-server-side-encryption", serverSideEncryption_);
    }
    if (!kmsKeyId_.empty()) {
      headers->emplace_back("x-amz-server-side-encryption-aws-kms-key-id", kmsKeyId_);
    }
    if (!storageClass_.empty()) headers->emplace_back("x-amz-storage-class", storageClass_);
  }
  // Every action carries the payer header when it is set.
  if (!requestPayer_.empty()) headers->emplace_back("x-amz-request-payer", requestPayer_);
}

std::string RequestHeaders::refusalHint(const std::string& action, long status) const {
  // Only reads get a hint; an empty string means none.
  if (!IsOneOf(action, {"GetObject", "HeadObject"})) return "";
  if (customerKey_.empty()) {
    // Without a customer key, a read of an object encrypted with one is refused with status 400.
    if (status != 400) return "";
    return " (the object may be encrypted with a customer key: reading it needs "
           "fs.quoll.sse.customerKey)";
  }
  // With a key set, a wrong key can also show up as status 403.
  if (status != 400 && status != 403) return "";
  return " (the object may be encrypted with another customer key than "
         "fs.quoll.sse.customerKey)";
}

bool RequestHeaders::operator==(const RequestHeaders& other) const {
  // customerKeyMd5_ is left out because it follows from customerKey_.
  return serverSideEncryption_ == other.serverSideEncryption_ &&
         kmsKeyId_ == other.kmsKeyId_ && customerKey_ == other.customerKey_ &&
         requestPayer_ == other.requestPayer_ && storageClass_ == other.storageClass_;
}

}  // namespace ovk::quoll
