// ETags: the service's version tag of an object's content.
//
// HTTP headers and the XML answers put an ETag between double quotes; the
// RADOS Gateway compares the bare value only in conditions (If-Match,
// x-amz-copy-source-if-match), and callers compare tags from different
// answers, so every tag the SDK keeps or sends is unquoted here.
//
// For objects stored without server-side encryption by a customer key, an
// ETag can be computed in advance: the MD5 of the bytes for a single PUT,
// and for a multipart upload the MD5 of the parts' binary MD5s followed by
// "-" and the number of parts.
#ifndef ORVIKSDK_QUOLL_ETAG_H_
#define ORVIKSDK_QUOLL_ETAG_H_

#include <cstddef>
#include <string>
#include <vector>

#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {

// `etag` without the double quotes around it, if it has both.
std::string UnquoteEtag(std::string etag);

// Lower-case hex of a binary digest.
std::string DigestHex(const unsigned char* digest, size_t size);

inline constexpr size_t kMd5Bytes = 16;

// The binary MD5 of `data`.
void Md5(const void* data, size_t size, unsigned char (&digest)[kMd5Bytes]);

// Lower-case hex MD5 of `data`: the ETag of a single PUT of it.
std::string Md5Hex(const char* data, size_t size);

// The ETag of a completed multipart upload of `parts` (in part order);
// empty when a part's ETag is not a plain MD5, so the result cannot be
// known in advance.
std::string MultipartEtag(const std::vector<CompletedPart>& parts);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_ETAG_H_
