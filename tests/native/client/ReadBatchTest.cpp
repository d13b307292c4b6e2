// OvkFileSystem::readMany: the whole batch is one SDK call, whose failure
// keeps its code behind the client's prefix.
#include "client/OrvikReadBatch.h"
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// Three ranges, including a read to the end (-1) and a zero-length one, go to the SDK as a single
// call with count 3.
TEST_F(FakeSdkTest, ABatchIsOneSdkCallForAllItsReads) {
  OvkFileSystem& fs = connected();
  OrvikReadBatch batch;
  batch.add("/a", 0, -1);
  batch.add("/b", 10, 20);
  batch.add("/c", 0, 0);
  ASSERT_TRUE(fs.readMany(&batch).ok());
  // No per-range call follows, and the batch keeps all three entries afterwards.
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_readMany(3)"));
  EXPECT_EQ(batch.size(), 3u);
}

TEST_F(FakeSdkTest, AFailedBatchKeepsTheSdkCodeBehindThePrefix) {
  OvkFileSystem& fs = connected();
  // The failure of any read fails the whole batch; its code stays 3001 and the SDK text follows
  // "read failed: ".
  ovkfake_push("ovk_readMany", 3001, "read /b: no such file", 0);
  OrvikReadBatch batch;
  batch.add("/a", 0, -1);
  batch.add("/b", 0, -1);
  OvkStatus status = fs.readMany(&batch);
  EXPECT_EQ(status.code(), 3001);
  EXPECT_EQ(status.message(), "read failed: read /b: no such file");
}

// Nothing is read and no SDK call is made, not even a context.
TEST_F(FakeSdkTest, AnUnconnectedClientReadsNothing) {
  OvkFileSystem fs;
  OrvikReadBatch batch;
  batch.add("/a", 0, -1);
  OvkStatus status = fs.readMany(&batch);
  EXPECT_EQ(status.code(), 1000);
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
}

}  // namespace
