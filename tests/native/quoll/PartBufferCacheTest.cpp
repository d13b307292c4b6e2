#include "orviksdk/quoll/PartBufferCache.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ovk::quoll {
namespace {

constexpr size_t kPart = 1 << 20;

// A writer's parts reuse what the previous writer released, empty and with
// their memory: the whole point is not to fault fresh pages in again.
TEST(PartBufferCacheTest, ABufferGivenBackIsTakenAgainEmpty) {
  PartBufferCache cache(2, kPart);
  std::vector<char> first = cache.take(kPart);
  ASSERT_GE(first.capacity(), kPart);
  EXPECT_TRUE(first.empty());
  first.assign(kPart, 'x');
  const char* memory = first.data();
  cache.giveBack(std::move(first));

  std::vector<char> again = cache.take(kPart);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), kPart);
}

TEST(PartBufferCacheTest, AKeptBufferTooSmallForTheRequestIsNotUsed) {
  PartBufferCache cache(2, kPart);
  std::vector<char> small = cache.take(kPart / 2);
  small.push_back('x');
  const char* memory = small.data();
  cache.giveBack(std::move(small));

  std::vector<char> big = cache.take(kPart);
  EXPECT_GE(big.capacity(), kPart);
  EXPECT_NE(big.data(), memory);
  // The small one is still there for a request it fits.
  EXPECT_EQ(cache.take(kPart / 4).data(), memory);
}

// Idle memory stays bounded: past the limit, released buffers are freed.
TEST(PartBufferCacheTest, KeepsNoMoreBuffersThanItsLimit) {
  PartBufferCache cache(2, kPart);
  std::vector<std::vector<char>> taken;
  std::set<const char*> released;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(cache.take(kPart));
    taken.back().push_back('x');
  }
  for (std::vector<char>& buffer : taken) {
    released.insert(buffer.data());
    cache.giveBack(std::move(buffer));
  }
  std::vector<char> a = cache.take(kPart);
  std::vector<char> b = cache.take(kPart);
  EXPECT_EQ(released.count(a.data()), 1u);
  EXPECT_EQ(released.count(b.data()), 1u);
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(cache.take(kPart).capacity(), kPart) << "a third buffer must be a fresh one";
}

// The parts of a very long upload grow past the store's part size; kept,
// they would hold that much memory for the store's whole life.
TEST(PartBufferCacheTest, ABufferLargerThanThePartSizeIsNotKept) {
  PartBufferCache cache(2, kPart);
  std::vector<char> grown = cache.take(2 * kPart);
  grown.push_back('x');
  cache.giveBack(std::move(grown));
  EXPECT_EQ(cache.take(kPart).capacity(), kPart) << "the grown buffer must have been freed";
}

}  // namespace
}  // namespace ovk::quoll
