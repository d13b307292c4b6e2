// The media type a quoll:// store gives a file written without one, from
// the extension of its name, as Python's mimetypes and the AWS command
// line tools do for the common formats: browsers, CDNs and tools that
// serve objects straight from the bucket rely on it.
#ifndef ORVIKSDK_QUOLL_CONTENTTYPES_H_
#define ORVIKSDK_QUOLL_CONTENTTYPES_H_

#include <string>

namespace ovk::quoll {

// The type for `key`'s extension (case-insensitive), or
// "application/octet-stream" for a name the table does not know.
std::string GuessContentType(const std::string& key);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CONTENTTYPES_H_
