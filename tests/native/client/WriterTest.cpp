// OrvikWriter's blocking operations and the two write opens.
#include "client/OvkWriter.h"
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// Asks the fake twice: first with no buffer to get the length, then to copy that many bytes. A
// negative length becomes "<absent>", so a test can tell a file the fake never received from an
// empty one, which comes back as "".
std::string fileContents(const char* path) {
  int64_t length = ovkfake_get_file(path, nullptr, 0);
  if (length < 0) return "<absent>";
  std::string bytes(static_cast<size_t>(length), '\0');
  ovkfake_get_file(path, bytes.data(), length);
  return bytes;
}

class WriterTest : public FakeSdkTest {
 protected:
  // Opens the file with openWriter on the fixture's connected file system. A failed open is
  // reported through EXPECT_TRUE, and the pointer returned is then whatever openWriter left in it.
  std::unique_ptr<OvkWriter> open(const std::string& path) {
    std::unique_ptr<OvkWriter> writer;
    OvkStatus status = connected().openWriter(path, &writer);
    EXPECT_TRUE(status.ok()) << status.message();
    // The call log is cleared after the open, so sdkCalls() in a test shows only the calls made
    // after it, never the open's own.
    ovkfake_clear_calls();
    return writer;
  }
};

// Both files start as "old". After writing and closing, "/w" holds only the new bytes and "/a"
// holds the old ones followed by the new.
TEST_F(WriterTest, OpenWriterTruncatesAndOpenAppenderKeepsTheBytes) {
  ovkfake_set_file("/w", "old", 3);
  ovkfake_set_file("/a", "old", 3);
  OvkFileSystem& fs = connected();
  std::unique_ptr<OvkWriter> writer;
  std::unique_ptr<OvkWriter> appender;
  // In the log the two opens differ only in the flags passed to ovk_open; the last argument is the
  // same for both.
  ASSERT_TRUE(fs.openWriter("/w", &writer).ok());
  ASSERT_TRUE(fs.openAppender("/a", &appender).ok());
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_open(/w,3,511)",
                                      "ovk_open(/a,1027,511)"));
  ASSERT_TRUE(writer->write("new").ok());
  ASSERT_TRUE(appender->write("+new").ok());
  // Contents are checked only after both closes, because the fake shows no file until a close
  // succeeds (see FailedCloseLeavesTheWriterOpenForARetry).
  ASSERT_TRUE(writer->close().ok());
  ASSERT_TRUE(appender->close().ok());
  EXPECT_EQ(fileContents("/w"), "new");
  EXPECT_EQ(fileContents("/a"), "old+new");
  std::string_view name;
  // name() still answers on a closed writer, while write, flush, tell and close answer 3005 once
  // it is closed.
  EXPECT_TRUE(appender->name(&name).ok());
  EXPECT_EQ(name, "/a");
}

TEST_F(WriterTest, OpenFailuresLeaveOutUntouched) {
  OvkFileSystem& fs = connected();
  std::unique_ptr<OvkWriter> writer;
  // Scripts a failure of ovk_open with code 4007 and this message. The client keeps the SDK's code
  // and puts "open file writer failed: " before its message.
  ovkfake_push("ovk_open", 4007, "read-only bucket", 0);
  OvkStatus status = fs.openWriter("/w", &writer);
  EXPECT_EQ(status.code(), 4007);
  EXPECT_EQ(status.message(), "open file writer failed: read-only bucket");
  ovkfake_push("ovk_open", 4005, "is a directory", 0);
  // openAppender reports its failure with the same prefix as openWriter.
  status = fs.openAppender("/d", &writer);
  EXPECT_EQ(status.code(), 4005);
  EXPECT_EQ(status.message(), "open file writer failed: is a directory");
  // Neither failed open set the out parameter, so writer is still null.
  EXPECT_EQ(writer, nullptr);

  // A file system that was never connected fails both opens with code 1000, and the message keeps
  // its trailing space.
  OvkFileSystem unconnected;
  EXPECT_EQ(unconnected.openWriter("/w", &writer).message(), "init failed ");
  EXPECT_EQ(unconnected.openAppender("/w", &writer).code(), 1000);
}

TEST_F(WriterTest, WriteFlushTellReachTheSdk) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("hello").ok());
  // An empty string is still passed on as ovk_write(0) rather than skipped by the client.
  ASSERT_TRUE(writer->write("").ok());
  ASSERT_TRUE(writer->flush().ok());
  int64_t position = 0;
  ASSERT_TRUE(writer->tell(position).ok());
  // Five bytes from "hello" plus zero from the empty write: tell reports 5.
  EXPECT_EQ(position, 5);
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_write(5)", "ovk_write(0)",
                                      "ovk_flush()", "ovk_tell()"))
      << "a zero-length write still reaches the SDK";
}

TEST_F(WriterTest, SdkErrorsCarryTheOperationsPrefix) {
  auto writer = open("/w");
  ovkfake_push("ovk_write", 4010, "disk full", -1);
  OvkStatus status = writer->write("x");
  EXPECT_EQ(status.code(), 4010);
  EXPECT_EQ(status.message(), "write file failed: disk full");
  ovkfake_push("ovk_flush", 4011, "HTTP 500", 0);
  EXPECT_EQ(writer->flush().message(), "flush file failed: HTTP 500");
  ovkfake_push("ovk_tell", 4002, "gone", -1);
  // position starts at 9 so the check below can see tell overwrite it with the scripted -1.
  int64_t position = 9;
  EXPECT_EQ(writer->tell(position).message(), "tell file failed: gone");
  EXPECT_EQ(position, -1) << "tell writes the SDK's value even on failure";
}

TEST_F(WriterTest, ClosedWriterRefusesBlockingWorkWithoutTheSdk) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->close().ok());
  EXPECT_TRUE(writer->closed());
  ovkfake_clear_calls();
  int64_t position = 42;
  // The braced list makes all four calls, left to right, before the loop reads any status; the
  // final close shows that a second close is refused as well.
  for (OvkStatus status : {writer->write("x"), writer->flush(),
                           writer->tell(position), writer->close()}) {
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.message(), "Already closed.");
  }
  // The refused tell left position at 42, and the log's first entry is empty, so none of the four
  // calls reached the SDK.
  EXPECT_EQ(position, 42);
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
}

TEST_F(WriterTest, FailedCloseLeavesTheWriterOpenForARetry) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("data").ok());
  ovkfake_push("ovk_close", 4010, "upload failed", 0);
  OvkStatus failed = writer->close();
  EXPECT_EQ(failed.code(), 4010);
  EXPECT_EQ(failed.message(), "close file failed: upload failed");
  // A failed close keeps the writer open and publishes nothing. The retried close then succeeds,
  // publishes "data" and is the second ovk_close call.
  EXPECT_FALSE(writer->closed());
  EXPECT_EQ(fileContents("/w"), "<absent>");
  EXPECT_TRUE(writer->close().ok());
  EXPECT_TRUE(writer->closed());
  EXPECT_EQ(fileContents("/w"), "data");
  EXPECT_EQ(ovkfake_call_count("ovk_close"), 2);
}

// Resetting the unique_ptr runs the destructor, which closes the stream before freeing it, so the
// written bytes are published.
TEST_F(WriterTest, DestroyingAnOpenWriterClosesItFirst) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("kept").ok());
  ovkfake_clear_calls();
  writer.reset();
  EXPECT_THAT(sdkCalls(),
              ElementsAre("ovk_close()", "ovk_freeIOContext(stream#1)"));
  EXPECT_EQ(fileContents("/w"), "kept");
}

TEST_F(WriterTest, DestroyingAClosedWriterOnlyReleasesIt) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->close().ok());
  ovkfake_clear_calls();
  writer.reset();
  // With the writer already closed, the destructor only frees the stream and makes no second
  // ovk_close.
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_freeIOContext(stream#1)"));
}

// An abandoned writer publishes nothing, now or when destroyed, and the
// previous content of the file stays.
TEST_F(WriterTest, AbandonDiscardsTheBytesAndTheDestructorPublishesNothing) {
  // The file already holds "previous", so the last check shows that abandon left it unchanged.
  ovkfake_set_file("/w", "previous", 8);
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("partial").ok());
  ovkfake_clear_calls();
  EXPECT_TRUE(writer->abandon().ok());
  EXPECT_TRUE(writer->closed());
  // close after abandon is refused like any blocking call on a closed writer.
  EXPECT_EQ(writer->close().message(), "Already closed.");
  writer.reset();
  EXPECT_THAT(sdkCalls(),
              ElementsAre("ovk_abandon()", "ovk_freeIOContext(stream#1)"));
  EXPECT_EQ(fileContents("/w"), "previous");
}

// A failed abandon still leaves the writer closed: its destruction must not
// publish what the caller asked to discard.
TEST_F(WriterTest, FailedAbandonReportsAndStillNeverPublishes) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("partial").ok());
  ovkfake_push("ovk_abandon", 4002, "store destroyed", 0);
  OvkStatus status = writer->abandon();
  EXPECT_EQ(status.code(), 4002);
  EXPECT_EQ(status.message(), "abandon file failed: store destroyed");
  EXPECT_TRUE(writer->closed());
  writer.reset();
  EXPECT_EQ(ovkfake_call_count("ovk_close"), 0);
  // No file existed before, and neither abandon nor the destructor published one, so the fake
  // still has none.
  EXPECT_EQ(fileContents("/w"), "<absent>");
}

TEST_F(WriterTest, AbandonAfterCloseKeepsWhatWasPublished) {
  auto writer = open("/w");
  ASSERT_TRUE(writer->write("done").ok());
  ASSERT_TRUE(writer->close().ok());
  ovkfake_clear_calls();
  // Abandoning a writer that is already closed returns ok without any SDK call, and the published
  // "done" stays.
  EXPECT_TRUE(writer->abandon().ok());
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
  EXPECT_EQ(fileContents("/w"), "done");
}

}  // namespace
