// Which ranges of a scatter read share one request: a cost model that
// weighs a request's round trip against the bytes a wider range carries
// for nothing.
//
// Two neighbouring ranges are fetched by one request when the gap between
// them takes less time to transfer than a second request takes to come
// back, and the merged range stays under a cap that bounds the memory a
// request holds. The model is deliberately fixed (no measurement): object
// stores answer a request in about 2 ms even on a fast network, and move
// about 1 GB/s over one connection, so gaps up to about 2 MB cost less than
// another request. Merged ranges are capped at 8 MiB, so that the requests
// of one scatter read can go out side by side.
#ifndef ORVIKSDK_CORE_RANGEGROUPS_H_
#define ORVIKSDK_CORE_RANGEGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovk {

struct RangeCost {
  // The time from sending a request to the first byte of its answer.
  int64_t requestMicros = 2000;
  // What one connection moves per second once the answer flows.
  int64_t bytesPerSecond = 1000 * 1000 * 1000;
  // The largest range one request fetches for several ranges: its bytes
  // sit in one buffer until they are copied out, and a scatter read's
  // requests run in parallel, so a long run of close ranges is better cut
  // into several requests that share the work than fetched by one.
  int64_t maxMergedBytes = int64_t{8} << 20;

  // The widest gap worth fetching instead of sending another request:
  // the bytes the link moves in one round trip.
  int64_t maxGapBytes() const { return requestMicros * (bytesPerSecond / 1000) / 1000; }
};

// A byte range to fetch.
struct ByteSpan {
  int64_t offset = 0;
  int64_t length = 0;
};

// One request: the spans [first, last) of the sorted list it serves, and
// the bytes [offset, offset + length) it fetches.
struct SpanGroup {
  size_t first = 0;
  size_t last = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

// Groups `spans`, sorted by offset (overlapping ones allowed), into
// requests under `cost`: each group is a run of consecutive spans whose
// gaps are all at most cost.maxGapBytes() and whose merged range is at most
// cost.maxMergedBytes (a single span longer than that is a group of its
// own). Pure; empty in, empty out.
std::vector<SpanGroup> GroupSpans(const std::vector<ByteSpan>& spans,
                                  const RangeCost& cost = RangeCost());

}  // namespace ovk

#endif  // ORVIKSDK_CORE_RANGEGROUPS_H_
