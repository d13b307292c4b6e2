/*
 * Cuts a span list sorted by offset into request groups greedily, in one pass, each group growing
 * until the next span breaks the gap or size limit.
 */
#include "orviksdk/core/RangeGroups.h"

#include <algorithm>

namespace ovk {

std::vector<SpanGroup> GroupSpans(const std::vector<ByteSpan>& spans, const RangeCost& cost) {
  std::vector<SpanGroup> groups;
  const int64_t maxGap = cost.maxGapBytes();
  for (size_t i = 0; i < spans.size();) {
    int64_t start = spans[i].offset;
    int64_t end = spans[i].offset + spans[i].length;
    size_t j = i + 1;
    for (; j < spans.size(); ++j) {
      // The gap is negative for overlapping spans, so they join unless the cap is hit; with the
      // default cost maxGap is 2000 * 1000000 / 1000 = 2000000 bytes.
      const int64_t gap = spans[j].offset - end;
      // max keeps a span nested inside the group from pulling its end back.
      const int64_t newEnd = std::max(end, spans[j].offset + spans[j].length);
      if (gap > maxGap || newEnd - start > cost.maxMergedBytes) break;
      end = newEnd;
    }
    groups.push_back(SpanGroup{i, j, start, end - start});
    i = j;
  }
  return groups;
}

}  // namespace ovk
