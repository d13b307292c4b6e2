// OvkLogQueue over the fake SDK: it registers itself as the SDK's log sink,
// keeps what the sink is given on any thread, bounds what it keeps, and
// unregisters.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "client/OvkLogQueue.h"
#include "tests/native/fake_sdk/FakeSdkControl.h"
#include "orviksdk/ovk_sdk.h"

namespace {

// Each line becomes "<level> <text>" with the level as a number. For example, OVK_LOG_RETRY prints
// as 2 and OVK_LOG_ERROR as 1 in the first test.
std::vector<std::string> Texts(const std::deque<OvkLogQueue::Line>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    texts.push_back(std::to_string(line.level) + " " + line.text);
  }
  return texts;
}

// The record is split at newlines, and only calls starting with ovk_setLogSink are kept. rfind
// from position 0 acts as a prefix test.
std::vector<std::string> SinkCalls() {
  std::vector<std::string> calls;
  std::string all = ovkfake_calls(0);
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string call = all.substr(start, end - start);
    if (call.rfind("ovk_setLogSink", 0) == 0) calls.push_back(call);
  }
  return calls;
}

class LogQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ovkfake_reset(); }
  // Clears the sink in the fake directly, so no registration outlives the queue a test built.
  void TearDown() override { ovk_setLogSink(nullptr, nullptr); }
};

TEST_F(LogQueueTest, KeepsLinesFromAnyThreadUntilTaken) {
  OvkLogQueue queue(8);
  queue.install();
  EXPECT_FALSE(queue.pending());
  // ovkfake_log returns 1 when a registered sink took the line and 0 when none is registered, as
  // the uninstall test shows.
  ASSERT_EQ(ovkfake_log(OVK_LOG_RETRY, "PUT /b/k: slow down", true), 1);
  ASSERT_EQ(ovkfake_log(OVK_LOG_ERROR, "open code 3001: /missing", false), 1);
  EXPECT_TRUE(queue.pending());

  std::deque<OvkLogQueue::Line> lines;
  // take appends the kept lines in arrival order and returns how many lines were dropped since the
  // last take: none here.
  EXPECT_EQ(queue.take(&lines), 0u);
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{
                              "2 PUT /b/k: slow down", "1 open code 3001: /missing"}));
  EXPECT_FALSE(queue.pending());
  lines.clear();
  EXPECT_EQ(queue.take(&lines), 0u);
  EXPECT_TRUE(lines.empty());
}

// Trace with capacity 2: "a" and "b" are kept, "c" and "d" are dropped, so take returns 2. After
// the take the drop count is back to 0.
TEST_F(LogQueueTest, AFullQueueDropsAndCountsLines) {
  OvkLogQueue queue(2);
  queue.install();
  for (const char* text : {"a", "b", "c", "d"}) ovkfake_log(OVK_LOG_ERROR, text, true);
  std::deque<OvkLogQueue::Line> lines;
  EXPECT_EQ(queue.take(&lines), 2u);
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"1 a", "1 b"}));
  lines.clear();
  ovkfake_log(OVK_LOG_ERROR, "e", false);
  EXPECT_EQ(queue.take(&lines), 0u) << "the count starts again after a take";
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"1 e"}));
}

// The queue is installed again just before it is destroyed, so the final ovk_setLogSink(null)
// comes from destruction. The four sink calls alternate set and null.
TEST_F(LogQueueTest, UninstallAndDestructionUnregisterTheSink) {
  {
    OvkLogQueue queue(4);
    queue.install();
    queue.uninstall();
    EXPECT_EQ(ovkfake_log(OVK_LOG_ERROR, "after", false), 0);
    EXPECT_FALSE(queue.pending());
    queue.install();
  }
  EXPECT_EQ(ovkfake_log(OVK_LOG_ERROR, "after destruction", true), 0);
  EXPECT_EQ(SinkCalls(), (std::vector<std::string>{
                             "ovk_setLogSink(set)", "ovk_setLogSink(null)",
                             "ovk_setLogSink(set)", "ovk_setLogSink(null)"}));
}

}  // namespace
