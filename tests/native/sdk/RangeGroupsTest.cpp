// The cost model that decides which ranges of a scatter read share one
// request (orviksdk/core/RangeGroups.h), as a pure function.
#include "orviksdk/core/RangeGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovk {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

// The default model: a 2 ms round trip at 1 GB/s, merged ranges up to 8 MiB.
const RangeCost kDefault;
// Small numbers that make the cases easy to read: a gap of up to 100 bytes
// is worth fetching, a merged range holds at most 1,000.
const RangeCost kSmall{100, 1000 * 1000, 1000};
// A round trip that costs nothing: only touching or overlapping ranges merge.
const RangeCost kFreeRequests{0, 1000 * 1000 * 1000, 64 * kMiB};

struct Case {
  const char* name;
  RangeCost cost;
  std::vector<ByteSpan> spans;  // sorted by offset
  std::vector<SpanGroup> groups;
};

std::string Describe(const std::vector<SpanGroup>& groups) {
  std::string text;
  for (const SpanGroup& g : groups) {
    text += "[" + std::to_string(g.first) + "," + std::to_string(g.last) + ") " +
            std::to_string(g.offset) + "+" + std::to_string(g.length) + "; ";
  }
  return text;
}

TEST(RangeGroupsTest, TheGapWorthARequestIsWhatTheLinkMovesInOneRoundTrip) {
  EXPECT_EQ(kDefault.maxGapBytes(), 2 * 1000 * 1000);
  EXPECT_EQ(kSmall.maxGapBytes(), 100);
  EXPECT_EQ(kFreeRequests.maxGapBytes(), 0);
}

TEST(RangeGroupsTest, GroupsByGapAndCap) {
  const std::vector<Case> cases = {
      {"nothing to read", kSmall, {}, {}},
      {"one range", kSmall, {{10, 5}}, {{0, 1, 10, 5}}},
      {"touching ranges", kSmall, {{0, 10}, {10, 10}}, {{0, 2, 0, 20}}},
      {"gap at the limit is fetched", kSmall, {{0, 10}, {110, 10}}, {{0, 2, 0, 120}}},
      {"gap one byte over the limit costs a request", kSmall, {{0, 10}, {111, 10}},
       {{0, 1, 0, 10}, {1, 2, 111, 10}}},
      {"overlapping ranges share their bytes", kSmall, {{0, 50}, {20, 50}}, {{0, 2, 0, 70}}},
      {"a range inside another", kSmall, {{0, 100}, {10, 5}, {150, 10}}, {{0, 3, 0, 160}}},
      {"the cap splits a run of close ranges", kSmall,
       {{0, 400}, {400, 400}, {800, 400}, {1200, 100}},
       {{0, 2, 0, 800}, {2, 4, 800, 500}}},
      {"a merged range of exactly the cap", kSmall, {{0, 500}, {500, 500}}, {{0, 2, 0, 1000}}},
      {"a range longer than the cap stands alone", kSmall, {{0, 10}, {20, 2000}, {2030, 10}},
       {{0, 1, 0, 10}, {1, 2, 20, 2000}, {2, 3, 2030, 10}}},
      {"free requests merge touching ranges only", kFreeRequests,
       {{0, 10}, {10, 10}, {21, 10}}, {{0, 2, 0, 20}, {2, 3, 21, 10}}},
      {"64 KiB ranges 1 MiB apart share a request", kDefault,
       {{0, 64 * kKiB}, {kMiB, 64 * kKiB}, {2 * kMiB, 64 * kKiB}},
       {{0, 3, 0, 2 * kMiB + 64 * kKiB}}},
      {"64 KiB ranges 3 MB apart do not", kDefault,
       {{0, 64 * kKiB}, {64 * kKiB + 3000 * 1000, 64 * kKiB}},
       {{0, 1, 0, 64 * kKiB}, {1, 2, 64 * kKiB + 3000 * 1000, 64 * kKiB}}},
      {"close ranges over 8 MiB take two requests", kDefault,
       {{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}, {8 * kMiB, kMiB}},
       {{0, 2, 0, 8 * kMiB}, {2, 3, 8 * kMiB, kMiB}}},
  };
  for (const Case& c : cases) {
    const std::vector<SpanGroup> got = GroupSpans(c.spans, c.cost);
    EXPECT_EQ(Describe(got), Describe(c.groups)) << c.name;
  }
}

}  // namespace
}  // namespace ovk
