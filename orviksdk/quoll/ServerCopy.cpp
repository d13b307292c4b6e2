#include "orviksdk/quoll/ServerCopy.h"

#include <algorithm>

#include "orviksdk/quoll/PublishCheck.h"

namespace ovk::quoll {
namespace {

// The service's limit for one CopyObject and for one copied part.
constexpr int64_t kMaxCopyBytes = int64_t{5} << 30;

// Whether `head` carries exactly `metadata`; a media type the map leaves
// out is the service's default, whatever it is.
bool MetadataMatches(const ObjectHead& head, const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> found = head.metadata;
  if (metadata.count(kContentTypeEntry) == 0) found.erase(kContentTypeEntry);
  return found == metadata;
}

// After a CopyObject whose answer was lost or unreadable: whether the
// destination now holds the source's bytes and, when the copy replaced
// them, the new metadata. A copy of an object onto itself (a change of its
// metadata) leaves the bytes as they were either way: only the metadata
// tells whether it took place.
bool CopyArrived(S3Client& client, const CopySource& source, const std::string& dstKey,
                 const std::map<std::string, std::string>* metadata) {
  std::string etag = source.etag;
  if (etag.empty()) {
    ObjectHead head;
    if (!client.headObject(source.key, &head).ok() || head.size != source.size) return false;
    etag = head.etag;
  }
  if (metadata == nullptr) return ObjectMatches(client, dstKey, source.size, etag);
  ObjectHead copied;
  return client.headObject(dstKey, &copied).ok() && copied.size == source.size &&
         UnquoteEtag(copied.etag) == UnquoteEtag(etag) && MetadataMatches(copied, *metadata);
}

}  // namespace

Error CopyParts(S3Client& client, const CopySource& source, int64_t begin, int64_t end,
                const std::string& dstKey, const std::string& uploadId, int64_t partBytes,
                IoPool& pool, int concurrency, std::vector<CompletedPart>* parts) {
  partBytes = std::min(partBytes, kMaxCopyBytes);
  int64_t count = std::max<int64_t>(1, (end - begin + partBytes - 1) / partBytes);
  int firstNumber = static_cast<int>(parts->size()) + 1;
  std::vector<CompletedPart> copied(static_cast<size_t>(count));
  Error error = RunBounded(pool, copied.size(), concurrency, [&](size_t i) {
    int64_t first = begin + static_cast<int64_t>(i) * partBytes;
    int64_t last = std::min(end, first + partBytes) - 1;
    copied[i].partNumber = firstNumber + static_cast<int>(i);
    return client.uploadPartCopy(dstKey, uploadId, copied[i].partNumber, source.key, first,
                                 last, &copied[i].etag, source.etag);
  });
  if (!error.ok()) return error;
  parts->insert(parts->end(), copied.begin(), copied.end());
  return Error();
}

Error CheckSourceUnchanged(S3Client& client, const CopySource& source,
                           const std::string& dstKey) {
  if (source.etag.empty()) return Error();
  ObjectHead head;
  Error error = client.headObject(source.key, &head);
  if (!error.ok()) return error;
  if (head.etag != source.etag) {
    return Error::Io("copy " + client.bucket() + "/" + source.key + " to " + dstKey +
                     ": the source was replaced during the copy");
  }
  return Error();
}

Error CopyObjectServerSide(S3Client& client, const CopySource& source,
                           const std::string& dstKey,
                           const std::map<std::string, std::string>* metadata,
                           int64_t partBytes, IoPool& pool, int concurrency) {
  if (source.size <= std::min(partBytes, kMaxCopyBytes)) {
    Error error = client.copyObject(source.key, dstKey, metadata, source.etag);
    if (error.code() != OVK_ERR_NOT_SUPPORTED) {
      if (error.code() == OVK_ERR_NOT_FOUND || !MayHaveTakenEffect(error)) return error;
      return CopyArrived(client, source, dstKey, metadata) ? Error() : error;
    }
  }
  std::map<std::string, std::string> kept;
  if (metadata == nullptr) {
    // A multipart upload takes its metadata at the start, not from a source.
    ObjectHead head;
    Error error = client.headObject(source.key, &head);
    if (!error.ok()) return error;
    kept = std::move(head.metadata);
    metadata = &kept;
  }
  // No part can copy nothing: an empty object that the service would not
  // copy whole is written anew.
  if (source.size == 0) return client.putObject(dstKey, nullptr, 0, *metadata);
  std::string uploadId;
  Error error = client.createMultipartUpload(dstKey, *metadata, &uploadId);
  if (!error.ok()) return error;
  std::vector<CompletedPart> parts;
  error = CopyParts(client, source, 0, source.size, dstKey, uploadId, partBytes, pool,
                    concurrency, &parts);
  if (error.ok()) error = CheckSourceUnchanged(client, source, dstKey);
  if (error.ok()) {
    error = client.completeMultipartUpload(dstKey, uploadId, parts);
    if (MayHaveTakenEffect(error) &&
        ObjectMatches(client, dstKey, source.size, MultipartEtag(parts))) {
      return Error();
    }
  }
  if (!error.ok()) client.abortMultipartUpload(dstKey, uploadId);
  return error;
}

}  // namespace ovk::quoll
