// S3Client: the S3 REST calls the quoll backend needs, on one bucket.
//
// Each call builds its request, signs it (Signature Version 4, with the
// store's current credentials and its service clock, at each attempt), sends it
// through the shared HttpTransport and retries what may be retried under
// the RetryPolicy: connection failures, timeouts, stalls, truncated bodies,
// HTTP 500/502/503/504/429 and throttling codes. The policy's total time
// bounds the whole call: each attempt may take only what is left of it. A
// request that may already have taken effect and is not safe to repeat
// (starting a multipart upload) is retried only when it never reached the
// server; when its answer is lost, the upload it may have started is found
// and aborted before the failure is reported.
//
// A request refused for its time is signed again once with the offset
// learnt from the answer's Date (later requests keep it); one refused as
// signed with expired credentials is signed again once with a new set.
//
// Integrity (ContentDigests.h): PutObject and UploadPart carry the digest
// the checksum mode asks for, computed over the caller's buffer before the
// request goes out. Under auto and crc32c, the first upload to a store
// carries CRC32C and Content-MD5 both; a store that echoes the CRC32C
// verifies it, and later uploads carry CRC32C alone, while one that ignores
// it gets Content-MD5 alone from then on. A store that refuses a checksum
// header (400 InvalidArgument, NotImplemented, 501) gets the same request
// again without it, and the client remembers that for the store's later
// requests: the choice of check never fails a write. A digest the store
// finds wrong (400 BadDigest) means the bytes were damaged on the way; the
// request is sent again under the retry policy.
//
// Failures come back as ovk::Error with the operation, bucket/key, HTTP
// status, service error code and request id; a 404 is OVK_ERR_NOT_FOUND,
// a refused signature or access OVK_ERR_AUTH, other service errors
// OVK_ERR_REMOTE, network failures after the last retry OVK_ERR_IO. No
// message holds a credential or a signature.
//
// Thread-safe: one client serves every thread of a store.
#ifndef ORVIKSDK_QUOLL_S3CLIENT_H_
#define ORVIKSDK_QUOLL_S3CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orviksdk/quoll/ContentDigests.h"
#include "orviksdk/quoll/CredentialProvider.h"
#include "orviksdk/core/Error.h"
#include "orviksdk/quoll/HttpTransport.h"
#include "orviksdk/quoll/RequestHeaders.h"
#include "orviksdk/quoll/RetryPolicy.h"
#include "orviksdk/quoll/ServiceClock.h"
#include "orviksdk/quoll/Sigv4Signer.h"
#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {

// What a PUT may replace: anything (the default), only a missing object,
// or only the version with this ETag. A PUT whose condition no longer
// holds fails with OVK_ERR_IO and changes nothing.
struct PutCondition {
  bool absent = false;
  std::string etag;
};

// The entry of a metadata map that stands for the object's Content-Type
// rather than an x-amz-meta-* header: no header name holds a ':', so it
// never meets a metadata name. Keeping the type in the map lets every copy
// of an object's metadata (appends, self-copies that change permissions)
// carry it along.
inline constexpr char kContentTypeEntry[] = ":content-type";

struct ObjectHead {
  int64_t size = -1;
  int64_t mtimeMs = -1;
  std::string etag;
  std::string versionId;  // x-amz-version-id; empty on unversioned buckets
  // Whether `etag` is the MD5 of the bytes (EtagIsContentMd5).
  bool etagIsMd5 = false;
  // The whole object's CRC32C as the store reported it (base64), when the
  // answer covered the whole object and was asked for checksums.
  std::string crc32c;
  // x-amz-meta-* headers, by name without the prefix (lower case), and the
  // Content-Type as kContentTypeEntry.
  std::map<std::string, std::string> metadata;
};

class S3Client {
 public:
  struct Config {
    std::string endpoint;  // "http://host:port", "https://host", or "host[:port]" (https)
    std::string bucket;
    // The store's credentials; when null, the static keys below (empty:
    // unsigned requests).
    std::shared_ptr<CredentialProvider> credentials;
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;
    // The clock requests are signed with; a new one when null.
    std::shared_ptr<ServiceClock> clock;
    std::string region = "us-east-1";
    bool virtualHosted = false;  // bucket in the host name instead of the path
    // Encryption, requester pays and storage class, added to the requests
    // that take them.
    RequestHeaders requestHeaders;
    ChecksumMode checksum = ChecksumMode::kAuto;
    TransportOptions transport;
    RetryPolicy::Limits retry;
    // For headBucket, which connecting a store calls: a wrong endpoint
    // should be reported in seconds, not after a whole retry window.
    RetryPolicy::Limits connectRetry{3, std::chrono::milliseconds(10000)};
  };
  // Receives one line per retry; the line names no credential.
  using RetryLog = std::function<void(const std::string&)>;

  // Fails with OVK_ERR_INVALID_ARGUMENT for an endpoint it cannot use.
  static Error Create(Config config, RetryLog log, std::unique_ptr<S3Client>* out);

  const std::string& bucket() const { return config_.bucket; }
  // Whether `other` reaches the same bucket of the same service with the
  // same key, and reads and writes objects alike (encryption key, storage
  // class), so that this client may copy its objects server-side.
  bool sameBucket(const S3Client& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ &&
           config_.bucket == other.config_.bucket &&
           config_.credentials->samePrincipal(*other.config_.credentials) &&
           config_.requestHeaders == other.config_.requestHeaders;
  }

  // Bucket-level check used at connection time (HEAD bucket).
  Error headBucket();
  // Creates the bucket; one that this account already owns is success.
  // Stores never create buckets; tests and tools do.
  Error createBucket();
  // With `versionId`, that version of the object; with `checksums`, asks
  // for the object's CRC32C too (out->crc32c).
  Error headObject(const std::string& key, ObjectHead* out, const std::string& versionId = "",
                   bool checksums = false);
  // Whether the checksum mode wants reads compared against the store's
  // CRC32C, and against ETags that are MD5s.
  bool readsCheckCrc32c() const {
    return config_.checksum == ChecksumMode::kAuto || config_.checksum == ChecksumMode::kCrc32c;
  }
  bool readsCheckMd5() const {
    return config_.checksum == ChecksumMode::kAuto || config_.checksum == ChecksumMode::kMd5;
  }
  // Whether asking this store for an object's CRC32C may tell it: under
  // crc32c unless the store ignored or refused CRC32C, under auto once it
  // proved it keeps them.
  bool mayReportCrc32c() const {
    const int support = crc32cSupport_.load();
    if (config_.checksum == ChecksumMode::kCrc32c) {
      return support != kCrc32cIgnored && support != kCrc32cRefused;
    }
    return config_.checksum == ChecksumMode::kAuto && support == kCrc32cVerified;
  }
  // Reads up to `length` bytes at `offset` into `dst`; *got = bytes read,
  // fewer only at the end of the object (0 at or past it). An answer
  // shorter than the object's size (from Content-Range) allows is not the
  // end: the rest is asked for again, under the retry policy, and a read
  // that stays short fails. With `etag`, the read fails (HTTP 412) once the
  // object is no longer that version, so a reader never mixes bytes of two
  // versions; without it, the rest of a short answer is asked for as the
  // version the first answer came from. With `version`, its size (-1 when
  // the answers did not tell it), ETag, version id and metadata are that
  // version's. With `versionId`, every request reads that version.
  // With `checksums` (and a checksum mode that reads CRC32C), the answers
  // are asked for the object's CRC32C, which `version` then holds when an
  // answer covered the whole object.
  Error getRange(const std::string& key, int64_t offset, int64_t length,
                 char* dst, int64_t* got, const std::string& etag = "",
                 ObjectHead* version = nullptr, const std::string& versionId = "",
                 bool checksums = false);
  // The whole object, by one GET without a range (which a store may answer
  // at less cost than a ranged one), whatever its size, into `out`; with
  // `version`, the ETag, version id, metadata and size of what answered.
  Error getObject(const std::string& key, std::vector<char>* out,
                  ObjectHead* version = nullptr);
  // getRange with the bytes written by position (pwrite) to `fd` from
  // `fdOffset` as they arrive, never held in memory. A failed write fails
  // the call at once with the descriptor's error (FdTransfer.h); once
  // `abandoned` (when given) turns true, the call ends within about a
  // second, with an error, and writes nothing more. After a failure, *got
  // is the bytes in place before it.
  Error getRangeToFd(const std::string& key, int64_t offset, int64_t length, int fd,
                     int64_t fdOffset, int64_t* got, const std::string& etag,
                     const std::string& versionId, const std::atomic<bool>* abandoned);
  // `metadata`: names without the x-amz-meta- prefix.
  Error putObject(const std::string& key, const char* data, size_t size,
                  const std::map<std::string, std::string>& metadata,
                  const PutCondition& condition = {});
  Error listObjects(const std::string& prefix, const std::string& delimiter,
                    const std::string& continuationToken, int maxKeys,
                    ListPage* page);
  Error deleteObject(const std::string& key);
  // At most 1,000 keys, as the service allows per request.
  Error deleteObjects(const std::vector<std::string>& keys);
  // Server-side copy; with `replaceMetadata` the copy gets that metadata
  // instead of the source's. With `srcEtag`, the copy fails (HTTP 412) once
  // the source is no longer that version. Objects above 5 GiB need
  // uploadPartCopy instead (ServerCopy.h chooses). Success means the
  // service answered with a CopyObjectResult; an answer that cannot be read
  // is OVK_ERR_REMOTE, though the copy may have been made (ServerCopy.h
  // checks the destination then). A service that does not copy this object
  // with CopyObject (HTTP 501) is OVK_ERR_NOT_SUPPORTED.
  Error copyObject(const std::string& srcKey, const std::string& dstKey,
                   const std::map<std::string, std::string>* replaceMetadata,
                   const std::string& srcEtag = "");

  // With `crc32cParts`, an upload whose parts carry CRC32C is asked for
  // where the checksum mode and the store allow; *crc32cParts tells
  // whether the store took it. Without, the parts carry no digest of the
  // upload's own (copied parts).
  Error createMultipartUpload(const std::string& key,
                              const std::map<std::string, std::string>& metadata,
                              std::string* uploadId, bool* crc32cParts = nullptr);
  // Sets part->etag, and part->crc32c when `crc32c` (the upload was created
  // with CRC32C parts).
  Error uploadPart(const std::string& key, const std::string& uploadId,
                   int partNumber, const char* data, size_t size, bool crc32c,
                   CompletedPart* part);
  // uploadPart of the `size` bytes of `fd` at `offset`, read by position
  // as the request sends them (and once before, for their digest), never
  // held in memory. The descriptor must stay open and unchanged until the
  // call returns; a file that shrinks under it fails the call.
  Error uploadPartFromFd(const std::string& key, const std::string& uploadId, int partNumber,
                         int fd, int64_t offset, size_t size, bool crc32c,
                         CompletedPart* part);
  // Copies bytes [first, last] of `srcKey` as one part; `srcEtag` as for
  // copyObject.
  Error uploadPartCopy(const std::string& key, const std::string& uploadId,
                       int partNumber, const std::string& srcKey, int64_t first,
                       int64_t last, std::string* etag,
                       const std::string& srcEtag = "");
  Error completeMultipartUpload(const std::string& key,
                                const std::string& uploadId,
                                const std::vector<CompletedPart>& parts);
  Error abortMultipartUpload(const std::string& key, const std::string& uploadId);
  // A URL for one `method` request on `key` by whoever holds it, signed
  // with the credentials of now (their session token included) for
  // `expiresSeconds`; an anonymous store's is the plain URL. Sends nothing
  // but what fetching the credentials takes.
  Error presignUrl(const std::string& key, const std::string& method, int64_t expiresSeconds,
                   std::string* url);

  // One page (up to 1,000) of the versions of the keys that start with
  // `prefix`, from the markers of the page before (empty for the first).
  Error listObjectVersions(const std::string& prefix, const std::string& keyMarker,
                           const std::string& versionIdMarker, VersionPage* page);

  // The multipart uploads in progress whose key starts with `prefix`
  // (first page: up to 1,000).
  Error listMultipartUploads(const std::string& prefix, std::vector<PendingUpload>* out);

 private:
  struct Call;

  S3Client(Config config, RetryLog log, std::string scheme, std::string host);
  Error execute(Call& call, HttpResponse* response);
  // execute, then reads the answer's body with `read`; a body it cannot
  // read is a remote error: describe(call) + ": " + `unreadable`.
  Error executeAndRead(Call& call, const std::function<bool(const std::string&)>& read,
                       const char* unreadable);
  Error getRangeInto(const std::string& key, int64_t offset, int64_t length,
                     const ResponseSink& sink, int64_t* got, const std::string& etag,
                     ObjectHead* version, const std::string& versionId, bool checksums);
  // One GET of bytes [offset, offset + length); *objectSize is the whole
  // object's size when the answer tells it, else -1; *answered the ETag,
  // version id and metadata of the version that answered, and what the
  // answer says about the bytes.
  Error getOnce(const std::string& key, int64_t offset, int64_t length,
                const ResponseSink& sink, const std::string& etag, const std::string& versionId,
                std::chrono::steady_clock::time_point start, bool checksums, int64_t* got,
                int64_t* objectSize, ObjectHead* answered);
  // After a CreateMultipartUpload whose answer was lost: aborts the
  // uploads of `key` that the service started since `sentMs`.
  Error abortUploadsStartedSince(const std::string& key, int64_t sentMs);
  // execute, then, while the answer refuses a checksum header the call
  // carries, the store is marked as refusing it and the call is sent again
  // without it (a refused CRC32C replaced by Content-MD5).
  Error executeChecked(Call& call, HttpResponse* response);
  // The digest headers of a PUT of the call's body under the checksum mode
  // and what the store is known to accept; *crc32c is the CRC32C's base64
  // when it is sent.
  Error addUploadDigests(Call* call, std::string* crc32c) const;
  // The base64 CRC32C and MD5 of the call's body, those asked for.
  Error digestBody(const Call& call, bool crc32c, bool md5, std::string* crc32cBase64,
                   std::string* md5Base64) const;
  // The failure of a call whose descriptor ended at `end`, before its body.
  Error bodyCutShort(const Call& call, int64_t end) const;
  // UploadPart of the call's body.
  Error sendPart(Call& call, const std::string& uploadId, int partNumber, bool crc32c,
                 CompletedPart* part);
  // After an upload that carried CRC32C: whether the store echoed it.
  void learnCrc32cSupport(const HttpResponse& response, const char* echoHeader);
  std::string objectPath(const std::string& key) const;
  std::string describe(const Call& call) const;
  // What to add to the message of a refusal (403) about the credentials.
  std::string refusalHint(const ServiceError& service) const;

  Config config_;
  RetryLog log_;
  std::string scheme_;  // "http" or "https"
  std::string host_;    // host[:port] the requests go to
  Sigv4Signer signer_;
  RetryPolicy retry_;
  RetryPolicy connectRetry_;
  HttpTransport transport_;
  // What the store does with CRC32C, learnt from its answers; shared by
  // every thread of the store, so atomic.
  enum Crc32cSupport { kCrc32cUnknown, kCrc32cVerified, kCrc32cIgnored, kCrc32cRefused };
  std::atomic<int> crc32cSupport_{kCrc32cUnknown};
  std::atomic<bool> md5Refused_{false};
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_S3CLIENT_H_
