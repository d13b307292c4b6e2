// The XML bodies of the S3 API (and of STS, which hands out temporary
// credentials): parsing responses and building requests, with libxml2.
//
// Parsers are pure functions over a complete body; they return false for a
// body that is not the expected document (which the caller reports as a
// remote error). Element names are matched without namespace, so the
// documents of every S3-compatible service parse alike.
#ifndef ORVIKSDK_QUOLL_XMLRESPONSES_H_
#define ORVIKSDK_QUOLL_XMLRESPONSES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ovk::quoll {

struct ServiceError {
  std::string code;       // "NoSuchKey", "SlowDown" ...
  std::string message;
  std::string requestId;
};

struct ListedObject {
  std::string key;
  int64_t size = 0;
  int64_t mtimeMs = -1;
  std::string etag;  // quotes stripped
};

struct ListPage {
  std::vector<ListedObject> objects;
  std::vector<std::string> commonPrefixes;
  bool truncated = false;
  std::string nextContinuationToken;
};

struct ListedVersion {
  std::string key;
  std::string versionId;
  bool latest = false;
  int64_t size = 0;
  int64_t mtimeMs = -1;
  std::string etag;  // quotes stripped
};

// A page of ListObjectVersions; delete markers are left out.
struct VersionPage {
  std::vector<ListedVersion> versions;
  bool truncated = false;
  std::string nextKeyMarker;
  std::string nextVersionIdMarker;
};

struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

struct PendingUpload {
  std::string key;
  std::string uploadId;
  int64_t initiatedMs = -1;
};

struct CompletedPart {
  int partNumber;
  std::string etag;
  std::string crc32c{};  // base64, for an upload created with CRC32C parts
};

// <Error> documents, returned with error statuses and, for a multipart
// completion or a copy, also with 200; and STS's <ErrorResponse>, which
// wraps one.
bool ParseError(const std::string& xml, ServiceError* error);

// The temporary credentials of an STS answer, as the service wrote them.
struct StsCredentialsXml {
  std::string accessKeyId;
  std::string secretKey;
  std::string sessionToken;
  std::string expiration;  // ISO 8601
};

// AssumeRoleResponse and AssumeRoleWithWebIdentityResponse.
bool ParseStsCredentials(const std::string& xml, StsCredentialsXml* out);

bool ParseListObjectsV2(const std::string& xml, ListPage* page);
bool ParseListObjectVersions(const std::string& xml, VersionPage* page);

bool ParseInitiateMultipartUpload(const std::string& xml, std::string* uploadId);

// ListMultipartUploadsResult: the uploads of one page.
bool ParseListMultipartUploads(const std::string& xml,
                               std::vector<PendingUpload>* uploads);

// CopyObjectResult and CopyPartResult: the new ETag.
bool ParseCopyResult(const std::string& xml, std::string* etag);

// CompleteMultipartUploadResult: the final ETag.
bool ParseCompleteMultipartUpload(const std::string& xml, std::string* etag);

// DeleteResult: the keys that could not be deleted.
bool ParseDeleteResult(const std::string& xml,
                       std::vector<DeleteFailure>* failures);

// Request bodies, with keys escaped for XML.
std::string BuildDeleteObjects(const std::vector<std::string>& keys);
std::string BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts);

// ISO 8601 "2024-01-02T03:04:05.678Z" to milliseconds since the epoch; -1
// when unreadable.
int64_t ParseIsoTimeMs(const std::string& text);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_XMLRESPONSES_H_
