// Settling an ambiguous answer by looking at the store.
//
// A request whose answer was lost, cut short or unreadable may still have
// taken effect: a PUT, a copy or a multipart completion can publish the
// object although the client saw a failure. Before such a failure is
// reported (and, for a rename, before a source is kept or deleted), the
// destination is read back with a HEAD: when it holds exactly the bytes
// that were sent (size and ETag), the operation did take place.
//
// The ETag to expect is computed as Etag.h describes.
#ifndef ORVIKSDK_QUOLL_PUBLISHCHECK_H_
#define ORVIKSDK_QUOLL_PUBLISHCHECK_H_

#include <cstdint>
#include <string>

#include "orviksdk/core/Error.h"
#include "orviksdk/quoll/Etag.h"
#include "orviksdk/quoll/S3Client.h"

namespace ovk::quoll {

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
