/*
 * Decides whether a failure is worth checking, then checks it with a HEAD of the key.
 */
#include "orviksdk/quoll/PublishCheck.h"

namespace ovk::quoll {

bool MayHaveTakenEffect(const Error& error) {
  return error.code() == OVK_ERR_IO || error.code() == OVK_ERR_REMOTE ||
         error.code() == OVK_ERR_NOT_FOUND;
}

bool ObjectMatches(S3Client& client, const std::string& key, int64_t size,
                   const std::string& etag) {
  // Without an expected ETag there is nothing to match, so no request is sent.
  if (etag.empty()) return false;
  ObjectHead head;
  if (!client.headObject(key, &head).ok()) return false;
  return head.size == size && UnquoteEtag(head.etag) == UnquoteEtag(etag);
}

}  // namespace ovk::quoll
