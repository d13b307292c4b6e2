// The native client end to end over the real SDK's local backend, in a
// temporary directory: what the fake cannot show is how the client's
// choices meet real paths (rename onto itself in its several spellings,
// appends, end of file).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/OvkFileSystem.h"

namespace {

namespace fs = std::filesystem;

class RealSdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "ovkclient-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and
    // afterwards holds the created directory's name; a null result aborts SetUp, and gtest then
    // skips the test body.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    uri_ = "file://" + root_.string();
    auto config = std::make_shared<OvkConfig>();
    config->setString("logger.dir", root_.string() + "-logs");
    OvkStatus status = client_.init(uri_, "tester", config);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // The client is destroyed before its directories are removed, and the error_code overloads keep
  // a failed removal from throwing out of TearDown.
  void TearDown() override {
    client_.destroy();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(root_.string() + "-logs", ignored);
  }

  // ASSERT macros in a void helper return only from the helper, so a failed open or write leaves
  // the calling test running and its later checks report the damage.
  void writeFile(const std::string& path, const std::string& bytes) {
    std::unique_ptr<OvkWriter> writer;
    ASSERT_TRUE(client_.openWriter(path, &writer).ok());
    ASSERT_TRUE(writer->write(bytes).ok());
    OvkStatus closed = writer->close();
    ASSERT_TRUE(closed.ok()) << closed.message();
  }

  // A function returning a value cannot use ASSERT, so failures are recorded with EXPECT and an
  // open failure yields "<unreadable>", a text no test expects.
  std::string readFile(const std::string& path) {
    std::unique_ptr<OvkReader> reader;
    OvkStatus opened = client_.openReader(path, &reader);
    EXPECT_TRUE(opened.ok()) << opened.message();
    if (!opened.ok()) return "<unreadable>";
    std::string all;
    // Four bytes per call makes longer files take several reads: the ten-byte file of the first
    // test comes back as 4, 4 and then 2 bytes with end of file.
    char scratch[4];
    for (;;) {
      std::string_view view;
      OvkStatus status = reader->read(sizeof scratch, &view, scratch);
      // The view is appended before the status is checked, because the last short chunk arrives
      // together with the end-of-file status and would otherwise be lost.
      all.append(view.data(), view.size());
      if (status.endOfFile()) break;
      EXPECT_TRUE(status.ok()) << status.message();
      // Stopping on any other error keeps a failing reader from looping forever.
      if (!status.ok()) break;
    }
    EXPECT_TRUE(reader->close().ok());
    return all;
  }

  fs::path root_;
  std::string uri_;
  OvkFileSystem client_;
};

TEST_F(RealSdkTest, WrittenBytesReadBackInChunksUntilEndOfFile) {
  writeFile("/a.bin", "0123456789");
  EXPECT_EQ(readFile("/a.bin"), "0123456789");

  std::unique_ptr<OvkReader> reader;
  ASSERT_TRUE(client_.openReader("/a.bin", &reader).ok());
  char scratch[8];
  std::string_view view;
  // pread takes the offset first, then the length: offset 6 and three bytes give "678" from
  // "0123456789".
  ASSERT_TRUE(reader->pread(6, 3, &view, scratch).ok());
  EXPECT_EQ(view, "678");
  // Asking for 8 bytes at offset 8 finds only 2 left: the call reports end of file yet still fills
  // the view with "89".
  OvkStatus end = reader->pread(8, 8, &view, scratch);
  EXPECT_TRUE(end.endOfFile()) << end.message();
  EXPECT_EQ(view, "89");
  int64_t length = 0;
  ASSERT_TRUE(reader->getFileLength(length).ok());
  EXPECT_EQ(length, 10);

  char a[2], b[3];
  // Scatter read: each offset and length pair fills the buffer at the same index, so bytes 0-1 go
  // to a and bytes 4-6 to b, each buffer exactly as long as its range.
  std::vector<int64_t> offsets = {0, 4};
  std::vector<uint64_t> lengths = {2, 3};
  std::vector<char*> buffers = {a, b};
  OvkStatus ranges = reader->preadv(offsets, lengths, buffers);
  ASSERT_TRUE(ranges.ok()) << ranges.message();
  EXPECT_EQ(std::string(a, 2), "01");
  EXPECT_EQ(std::string(b, 3), "456");
}

TEST_F(RealSdkTest, AppenderKeepsWhatTheWriterReplaces) {
  // writeFile opens a plain writer; the appender then adds after the existing line, while a second
  // plain writer replaces the whole content.
  writeFile("/log.txt", "one\n");
  std::unique_ptr<OvkWriter> appender;
  ASSERT_TRUE(client_.openAppender("/log.txt", &appender).ok());
  ASSERT_TRUE(appender->write("two\n").ok());
  ASSERT_TRUE(appender->close().ok());
  EXPECT_EQ(readFile("/log.txt"), "one\ntwo\n");
  writeFile("/log.txt", "three\n");
  EXPECT_EQ(readFile("/log.txt"), "three\n");
}

TEST_F(RealSdkTest, RenameOntoItselfKeepsTheFileInEverySpelling) {
  writeFile("/keep.txt", "precious");
  OvkFileInfo info;
  ASSERT_TRUE(client_.getFileInfo("/keep.txt", &info).ok());
  // The rename is tried with the path as the test wrote it and with the path getFileInfo reports
  // for the same file, and after each the contents must still read back.
  for (const std::string& dst : {std::string("/keep.txt"), info.path}) {
    OvkStatus status = client_.rename("/keep.txt", dst);
    EXPECT_TRUE(status.ok()) << dst << ": " << status.message();
    EXPECT_EQ(readFile("/keep.txt"), "precious") << dst;
  }
}

TEST_F(RealSdkTest, RenameReplacesAnotherFileButNeverForAMissingSource) {
  writeFile("/src.txt", "new");
  writeFile("/dst.txt", "old");
  ASSERT_TRUE(client_.rename("/src.txt", "/dst.txt").ok());
  EXPECT_EQ(readFile("/dst.txt"), "new");
  // 3001 is the code OvkStatus::NotFound produces, so the source no longer exists after the move.
  EXPECT_EQ(client_.exists("/src.txt").code(), 3001);

  // With the source already moved, a second rename must fail and leave the destination as it was.
  OvkStatus missing = client_.rename("/src.txt", "/dst.txt");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(readFile("/dst.txt"), "new") << "the destination survives";
}

TEST_F(RealSdkTest, DirectoriesListWithTrailingSlashes) {
  // The true argument lets mkdir create the missing parent /d along with /d/sub.
  ASSERT_TRUE(client_.mkdir("/d/sub", true).ok());
  writeFile("/d/f.txt", "x");
  OvkFileInfo dir;
  ASSERT_TRUE(client_.getFileInfo("/d", &dir).ok());
  EXPECT_EQ(dir.type, 1);
  EXPECT_EQ(dir.path.back(), '/');
  OvkListResult listing;
  // A non-recursive listing of /d returns its two children, the file first and the subdirectory
  // second, the directory spelled with a trailing slash just as getFileInfo spells /d.
  ASSERT_TRUE(client_.listDir("/d", false, &listing).ok());
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_THAT(listing.entries[0].path, ::testing::EndsWith("/d/f.txt"));
  EXPECT_THAT(listing.entries[1].path, ::testing::EndsWith("/d/sub/"));

  OvkFileInfo gone;
  OvkStatus status = client_.getFileInfo("/nope", &gone);
  EXPECT_EQ(status.code(), 3001);
  EXPECT_EQ(status.message(), "cant not found /nope");
  // A non-recursive remove refuses a directory that still has children; only the recursive form
  // deletes it.
  EXPECT_EQ(client_.remove("/d", false).code(), OVK_ERR_NOT_EMPTY);
  EXPECT_TRUE(client_.remove("/d", true).ok());
}

TEST_F(RealSdkTest, AsynchronousRequestsCompleteBeforeWaitReturns) {
  // The status starts as (-1, "not called") so a callback that never ran fails the check instead
  // of passing as a default success.
  OvkStatus mkdir_status(-1, "not called");
  auto task = client_.mkdirAsync("/async", false,
                                 [&](OvkStatus s) { mkdir_status = s; });
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(task->wait().ok());
  EXPECT_TRUE(mkdir_status.ok()) << mkdir_status.message();

  writeFile("/async/f", "abcdef");
  std::unique_ptr<OvkReader> reader;
  ASSERT_TRUE(client_.openReader("/async/f", &reader).ok());
  char scratch[16];
  std::string_view view;
  OvkStatus read_status(-1, "not called");
  // The lambda captures locals by reference; wait() is called before they leave scope, so the
  // callback writes into live variables.
  auto read = reader->readAsync(16, &view, scratch,
                                [&](OvkStatus s) { read_status = s; });
  ASSERT_TRUE(read->wait().ok());
  // Sixteen bytes are asked of a six-byte file: the task's wait() reports success while the
  // callback's status carries end of file, and the view holds all six bytes.
  EXPECT_TRUE(read_status.endOfFile()) << read_status.message();
  EXPECT_EQ(view, "abcdef");
}

}  // namespace
