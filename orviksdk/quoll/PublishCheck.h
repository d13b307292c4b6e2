// Settling an ambiguous answer by looking at the store.
//
// A request whose answer was lost, cut short or unreadable may still have
// taken effect: a PUT, a copy or a multipart completion can publish the
// object although the client saw a failure. Before such a failure is
// reported (and, for a rename, before a source is kept or deleted), the
// destination is read back with a HEAD: when it holds exactly the bytes
// that were sent (size and ETag), the operation did take place.
//
// ETags are compared as the S3 convention defines them for objects stored
// without server-side encryption by a customer key: the MD5 of the bytes
// for a single PUT, and for a multipart upload the MD5 of the parts' binary
// MD5s followed by "-" and the number of parts.
#ifndef ORVIKSDK_QUOLL_PUBLISHCHECK_H_
#define ORVIKSDK_QUOLL_PUBLISHCHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orviksdk/core/Error.h"
#include "orviksdk/quoll/S3Client.h"
#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {

// Lower-case hex MD5 of `data`: the ETag of a single PUT of it.
std::string Md5Hex(const char* data, size_t size);

// The ETag of a completed multipart upload of `parts` (in part order);
// empty when a part's ETag is not a plain MD5, so the result cannot be
// known in advance.
std::string MultipartEtag(const std::vector<CompletedPart>& parts);

// Whether the failure `error` leaves open that the request took effect:
// a transport failure, a server error or an unreadable answer, or a
// repeated request finding its work already done (NoSuchUpload).
bool MayHaveTakenEffect(const Error& error);

// True when the object at `key` is `size` bytes with ETag `etag` (quotes
// ignored on both sides). A failed HEAD answers false.
bool ObjectMatches(S3Client& client, const std::string& key, int64_t size,
                   const std::string& etag);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_PUBLISHCHECK_H_
