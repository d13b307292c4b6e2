// The store's I/O pool and RunBounded: the window of concurrent work stays
// full, a failure stops new work, and work that fans out from a pool thread
// runs inline instead of waiting for a pool that has no thread left.
#include "orviksdk/quoll/IoPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ovk::quoll {
namespace {

using std::chrono::milliseconds;

TEST(RunBoundedTest, StartsTheNextItemAsSoonAsOneFinishes) {
  IoPool pool(4);
  std::mutex mu;
  std::vector<size_t> finished;
  // Item 0 is slow; in windows of two, item 2 would wait for it.
  Error error = RunBounded(pool, 6, 2, [&](size_t i) {
    std::this_thread::sleep_for(milliseconds(i == 0 ? 300 : 10));
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(i);
    return Error();
  });
  ASSERT_TRUE(error.ok()) << error.message();
  ASSERT_EQ(finished.size(), 6u);
  EXPECT_EQ(finished.back(), 0u) << "the other items must not wait for the slow one";
}

TEST(RunBoundedTest, AFailureStopsNewWorkAndIsReported) {
  IoPool pool(2);
  std::atomic<int> started{0};
  Error error = RunBounded(pool, 100, 2, [&](size_t i) {
    ++started;
    return i == 3 ? Error::Io("item 3 failed") : Error();
  });
  EXPECT_EQ(error.code(), OVK_ERR_IO);
  EXPECT_NE(error.message().find("item 3"), std::string::npos);
  EXPECT_LT(started.load(), 10);
}

TEST(RunBoundedTest, FromAPoolThreadItRunsInline) {
  IoPool pool(1);
  std::atomic<int> ran{0};
  std::shared_future<Error> outer = pool.submit([&] {
    return RunBounded(pool, 8, 4, [&](size_t) {
      ++ran;
      return Error();
    });
  });
  ASSERT_EQ(outer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "work fanned out from the pool's only thread must not wait for the pool";
  EXPECT_TRUE(outer.get().ok());
  EXPECT_EQ(ran.load(), 8);
}

TEST(IoBudgetTest, LeasesGiveTheirBytesBackWhenTheLastOwnerDrops) {
  IoBudget budget(100);
  auto first = budget.tryTake(60);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(budget.tryTake(60), nullptr);
  auto shared = first;  // a stream and its request in flight
  first.reset();
  EXPECT_EQ(budget.tryTake(60), nullptr);
  shared.reset();
  EXPECT_NE(budget.tryTake(100), nullptr);
}

TEST(IoBudgetTest, WhatAStreamCannotDoWithoutIsGrantedAndLeavesLessForTheRest) {
  IoBudget budget(100);
  auto background = budget.tryTake(80);
  ASSERT_NE(background, nullptr);
  // Granted past the budget: a stream must be able to read at all.
  auto window = budget.take(40);
  ASSERT_NE(window, nullptr);
  background.reset();
  EXPECT_EQ(budget.tryTake(61), nullptr) << "the window's bytes are still held";
  auto rest = budget.tryTake(60);
  EXPECT_NE(rest, nullptr);
  rest.reset();
  window.reset();
  EXPECT_NE(budget.tryTake(100), nullptr);
}

}  // namespace
}  // namespace ovk::quoll
