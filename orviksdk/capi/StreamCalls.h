// StreamCalls: the stream calls of the C interface, on a stream handle of
// either direction.
//
// Each call goes to the side of the stream that serves it
// (StreamState::reader or writer). This is the one place that answers a
// call for which the stream has no side:
// - a read call (read, pread, preadv, readToFd) on a stream opened for
//   writing, and a write call (write, writeFromFd, abandon, either end of
//   copyFrom) on one opened for reading, fail with
//   OVK_ERR_INVALID_ARGUMENT, "<operation> <path>: the stream was opened
//   for writing" (or "reading");
// - flush of a read stream succeeds: it buffers nothing;
// - abandon of a closed read stream succeeds, as of a closed write stream:
//   nothing is left to discard;
// - seek on a write stream fails with OVK_ERR_NOT_SUPPORTED: it only
//   appends.
// Each answer comes after the checks that every call makes first
// (StreamState::answerCall), so such a call on a stream that the fork made
// unusable, of a destroyed store, or already closed fails as any call
// does there. tell, getFileLength and close serve both directions and go
// to StreamState itself.
#ifndef ORVIKSDK_CAPI_STREAMCALLS_H_
#define ORVIKSDK_CAPI_STREAMCALLS_H_

#include <cstdint>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/Error.h"
#include "orviksdk/core/StreamState.h"

namespace ovk {
namespace calls {

Error Read(StreamState& s, char* buffer, uint64_t n, int64_t* got);
Error Pread(StreamState& s, char* buffer, uint64_t n, int64_t offset, int64_t* got);
Error Preadv(StreamState& s, const std::vector<ReadRange>& ranges, int64_t* total);
Error Seek(StreamState& s, int64_t offset, int64_t* position);
Error ReadToFd(StreamState& s, int fd, int64_t offset, int64_t* count);
Error Write(StreamState& s, const char* data, uint64_t n);
Error Flush(StreamState& s);
Error Abandon(StreamState& s);
// Appends the rest of `source` to `s`.
Error CopyFrom(StreamState& s, StreamState& source, int64_t* copied);
Error WriteFromFd(StreamState& s, int fd, int64_t offset, int64_t* count);

}  // namespace calls
}  // namespace ovk

#endif  // ORVIKSDK_CAPI_STREAMCALLS_H_
