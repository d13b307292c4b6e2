// RequestHeaders: the headers that a store's encryption, billing and
// storage class settings add to its requests, and which requests carry
// which.
//
// | S3 action                         | SSE-C key | SSE-C source key | SSE, KMS key, class | payer |
// |-----------------------------------|-----------|------------------|---------------------|-------|
// | GetObject, HeadObject             | yes       |                  |                     | yes   |
// | PutObject, CreateMultipartUpload  | yes       |                  | yes                 | yes   |
// | UploadPart                        | yes       |                  |                     | yes   |
// | CopyObject                        | yes       | yes              | yes                 | yes   |
// | UploadPartCopy                    | yes       | yes              |                     | yes   |
// | every other request               |           |                  |                     | yes   |
//
// A multipart upload takes its encryption and storage class from its
// CreateMultipartUpload; S3 wants the customer key again on each part
// (the part is encrypted with it) but not on the completion or abort,
// which move no object bytes. A copy reads its source and writes its
// destination in one bucket of one store, so both carry the store's key.
//
// The customer key is a secret: it only ever goes into these headers, and
// no message of this class holds it. Immutable after Create; safe to share
// between threads.
#ifndef ORVIKSDK_QUOLL_REQUESTHEADERS_H_
#define ORVIKSDK_QUOLL_REQUESTHEADERS_H_

#include <string>

#include "orviksdk/core/Error.h"
#include "orviksdk/quoll/Sigv4Signer.h"

namespace ovk::quoll {

class RequestHeaders {
 public:
  // The settings as the options give them (QuollOptions.h); empty: unset.
  struct Settings {
    std::string serverSideEncryption;  // fs.quoll.sse: "AES256" or "aws:kms"
    std::string kmsKeyId;              // fs.quoll.sse.kmsKeyId
    std::string customerKey;           // fs.quoll.sse.customerKey, base64
    std::string requestPayer;          // fs.quoll.requestPayer: "requester"
    std::string storageClass;          // fs.quoll.storageClass
  };

  // No headers at all.
  RequestHeaders() = default;

  // Checks the settings together: a customer key must be the base64 of 32
  // bytes and excludes the service's own encryption; a KMS key id means
  // aws:kms. A bad setting is OVK_ERR_INVALID_ARGUMENT naming the option,
  // never quoting the customer key.
  static Error Create(const Settings& settings, RequestHeaders* out);

  // Appends the headers that the request of S3 action `action`
  // ("PutObject", as S3Client names its calls) carries.
  void addTo(const std::string& action, Headers* headers) const;

  // Whether the store encrypts its objects with a key of its own (SSE-C):
  // reading them needs that key.
  bool hasCustomerKey() const { return !customerKey_.empty(); }

  // What to add to the message of a read of an object (GetObject,
  // HeadObject) refused with HTTP `status`: services answer a read of an
  // SSE-C object without its key with 400 (a HEAD with no reason at all),
  // and one with another key with 400 or 403. Empty for other requests.
  std::string refusalHint(const std::string& action, long status) const;

  // Same headers: a copy between two stores of one bucket may be made by
  // the service only when they read and write objects alike.
  bool operator==(const RequestHeaders& other) const;

 private:
  std::string serverSideEncryption_;
  std::string kmsKeyId_;
  std::string customerKey_;     // base64, as sent
  std::string customerKeyMd5_;  // base64 of the MD5 of the raw key
  std::string requestPayer_;
  std::string storageClass_;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_REQUESTHEADERS_H_
