// OrvikWriter::writeFromFd and OrvikReader::readToFd: what they hand the
// SDK, and how its answers (moved counts included) come back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/OvkReader.h"
#include "client/OvkWriter.h"
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// A temporary regular file holding `bytes`, open for reading and writing,
// removed at the end.
class TempFile {
 public:
  // mkstemp rewrites the XXXXXX part of name in place, so path_ is copied after the call. The
  // write leaves the descriptor's offset at the end of bytes, which the first test expects to find
  // unchanged. Failures are EXPECTs, so a bad file does not stop construction.
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/ovk-fd-transfer-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // pread at offset 0 leaves the descriptor's own offset alone. At most 4096 bytes are read, and a
  // failed read (-1) or an empty file gives an empty string.
  std::string contents() const {
    std::string bytes(4096, '\0');
    ssize_t got = ::pread(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The first ovkfake_get_file call, with no buffer, only asks for the length. A negative length
// means the fake store has no such path, shown as "<absent>". The second call copies the bytes.
std::string fileContents(const char* path) {
  int64_t length = ovkfake_get_file(path, nullptr, 0);
  if (length < 0) return "<absent>";
  std::string bytes(static_cast<size_t>(length), '\0');
  ovkfake_get_file(path, bytes.data(), length);
  return bytes;
}

class FdTransferTest : public FakeSdkTest {};

// Trace: the writer already holds "<", and writeFromFd copies from offset 3 of "0123456789", so
// "3456789" (7 bytes) follows and the file reads "<3456789". Clearing the calls after the first
// write leaves only writeFromFd and close to check.
TEST_F(FdTransferTest, WriteFromFdHandsTheDescriptorAndOffsetToTheSdk) {
  TempFile source("0123456789");
  std::unique_ptr<OvkWriter> writer;
  ASSERT_TRUE(connected().openWriter("/w", &writer).ok());
  ASSERT_TRUE(writer->write("<").ok());
  ovkfake_clear_calls();
  int64_t moved = -1;
  OvkStatus status = writer->writeFromFd(source.fd(), 3, &moved);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(moved, 7);
  ASSERT_TRUE(writer->close().ok());
  EXPECT_THAT(sdkCalls(),
              ElementsAre("ovk_writeFromFd(" + std::to_string(source.fd()) + ",3)",
                          "ovk_close()"));
  EXPECT_EQ(fileContents("/w"), "<3456789");
  EXPECT_EQ(::lseek(source.fd(), 0, SEEK_CUR), 10)
      << "the descriptor's own offset is the caller's";
}

// Trace: after seek(2) over "abcdef", readToFd copies "cdef" (4 bytes) into the target at its
// offset 5, giving ".....cdef.". The reader then stands at 2 + 4 = 6, which the client obtains
// through the SDK's ovk_tell.
TEST_F(FdTransferTest, ReadToFdStartsAtTheReadersPosition) {
  TempFile target("..........");
  ovkfake_set_file("/r", "abcdef", 6);
  std::unique_ptr<OvkReader> reader;
  ASSERT_TRUE(connected().openReader("/r", &reader).ok());
  ASSERT_TRUE(reader->seek(2).ok());
  ovkfake_clear_calls();
  int64_t moved = -1;
  OvkStatus status = reader->readToFd(target.fd(), 5, &moved);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(moved, 4);
  EXPECT_EQ(target.contents(), ".....cdef.");
  int64_t position = 0;
  ASSERT_TRUE(reader->tell(position).ok());
  EXPECT_EQ(position, 6);
  EXPECT_THAT(sdkCalls(),
              ElementsAre("ovk_readToFd(" + std::to_string(target.fd()) + ",5)",
                          "ovk_tell()"));
}

// One scripted failure. The SDK's answer is given by code, sdkMessage and movedBefore, the count
// the SDK reports as already moved. expected is the message the client must build from it.
struct FailureCase {
  const char* name;
  bool reading;
  int32_t code;
  const char* sdkMessage;
  int64_t movedBefore;
  const char* expected;
};

class FdTransferFailure : public FakeSdkTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FdTransferFailure, CarriesTheCodeTheMessageAndTheCountMoved) {
  const FailureCase& c = GetParam();
  TempFile file("0123456789");
  ovkfake_set_file("/f", "abcdef", 6);
  OvkFileSystem& fs = connected();
  std::unique_ptr<OvkReader> reader;
  std::unique_ptr<OvkWriter> writer;
  ASSERT_TRUE(c.reading ? fs.openReader("/f", &reader).ok()
                        : fs.openWriter("/f", &writer).ok());
  const char* function = c.reading ? "ovk_readToFd" : "ovk_writeFromFd";
  // The scripted count must reach moved even though the call fails, so a caller learns how far the
  // transfer got.
  ovkfake_push(function, c.code, c.sdkMessage, c.movedBefore);
  int64_t moved = -1;
  OvkStatus status = c.reading ? reader->readToFd(file.fd(), 0, &moved)
                               : writer->writeFromFd(file.fd(), 0, &moved);
  EXPECT_EQ(status.code(), c.code);
  EXPECT_EQ(status.message(), c.expected);
  EXPECT_EQ(moved, c.movedBefore);
}

// The code passes through unchanged. The message is prefixed by direction: "write file failed: "
// before the SDK's text for writes, and "failed to read /f to a file, errmsg: " for reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdTransferFailure,
    ::testing::Values(
        FailureCase{"WriteFailsPartWay", false, 4010,
                    "writeFromFd /f: read of descriptor 9 at offset 4: Input/output error", 4,
                    "write file failed: writeFromFd /f: read of descriptor 9 at offset 4: "
                    "Input/output error"},
        FailureCase{"WriteRefusedAtOnce", false, 4004, "invalid descriptor -1", 0,
                    "write file failed: invalid descriptor -1"},
        FailureCase{"ReadFailsPartWay", true, 4011, "service said no", 3,
                    "failed to read /f to a file, errmsg: service said no"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A closed writer answers in the client alone: moved is set to 0 rather than left at -1, and no
// SDK call is recorded.
TEST_F(FdTransferTest, AClosedWriterNeverReachesTheSdk) {
  TempFile source("abc");
  std::unique_ptr<OvkWriter> writer;
  ASSERT_TRUE(connected().openWriter("/w", &writer).ok());
  ASSERT_TRUE(writer->close().ok());
  ovkfake_clear_calls();
  int64_t moved = -1;
  OvkStatus status = writer->writeFromFd(source.fd(), 0, &moved);
  EXPECT_EQ(status.message(), "Already closed.");
  EXPECT_EQ(moved, 0);
  EXPECT_THAT(sdkCalls(), ElementsAre());
}

}  // namespace
