// ForkSafeMutex: a child of fork() finds the lock free even when another
// thread of the parent held it at the fork; the parent's holder keeps it.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "tests/native/ForkChild.h"
#include "client/ForkSafeMutex.h"

namespace {

TEST(ForkSafeMutex, AChildFindsFreeWhatAParentThreadHeldAtTheFork) {
  ForkSafeMutex mutex;
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();

  ovktest::ChildOutcome child = ovktest::RunInForkedChild([&mutex] {
    if (!mutex.try_lock()) return 2;
    mutex.unlock();
    std::lock_guard<ForkSafeMutex> again(mutex);
    return 0;
  });
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitCode, 0);

  EXPECT_FALSE(mutex.try_lock()) << "the parent's holder lost the lock";
  release.set_value();
  holder.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
