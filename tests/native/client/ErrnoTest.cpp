// The errno the SDK records beside a failure reaches OvkStatus on every path
// that turns a handle context into a status: blocking and asynchronous,
// namespace and stream calls, and a refused connection.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "client/OvkReader.h"
#include "client/OvkWriter.h"
#include "tests/native/client/Completion.h"
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// One table row: the SDK function that is scripted to fail, the code and errno it fails with, and
// the wrapper call that must reach that function.
struct ErrnoCase {
  const char* name;
  const char* sdk_function;  // the call whose scripted answer fails
  int32_t code;
  int32_t errnum;
  std::function<OvkStatus(OvkFileSystem&)> run;
};

// Lets the test framework print a case by its name.
std::ostream& operator<<(std::ostream& out, const ErrnoCase& c) {
  return out << c.name;
}

// Puts a ten-byte file at /f before opening it, so the scripted failure hits the read call and not
// the open. A failed open is returned in place of op's status.
OvkStatus onReader(OvkFileSystem& fs,
                   const std::function<OvkStatus(OvkReader&)>& op) {
  ovkfake_set_file("/f", "0123456789", 10);
  std::unique_ptr<OvkReader> reader;
  OvkStatus opened = fs.openReader("/f", &reader);
  return opened.ok() ? op(*reader) : opened;
}

OvkStatus onWriter(OvkFileSystem& fs,
                   const std::function<OvkStatus(OvkWriter&)>& op) {
  std::unique_ptr<OvkWriter> writer;
  OvkStatus opened = fs.openWriter("/w", &writer);
  return opened.ok() ? op(*writer) : opened;
}

// Starts an asynchronous call and completes it on this thread.
OvkStatus completed(
    const std::function<std::shared_ptr<OvkTask>(OvkStatusCallback)>& start) {
  // The fake runs the callback when ovkfake_complete_next is called, so done is filled in before
  // it is read here. A null task and a callback that never ran give distinct -1 statuses.
  Completion<> done;
  auto task = start(done.onStatus());
  if (task == nullptr) return OvkStatus(-1, "nothing was started");
  ovkfake_complete_next();
  return done.status ? *done.status : OvkStatus(-1, "never completed");
}

// Output targets shared by the read cases, declared at file scope so that the capture-free lambdas
// can use them.
char scratch[16];
std::string_view view;

// Each row scripts a different failing function, and the code and errno vary from row to row.
const ErrnoCase kCases[] = {
    {"mkdir", "ovk_mkdir", 4010, ENOSPC,
     [](OvkFileSystem& fs) { return fs.mkdir("/d", true); }},
    {"remove", "ovk_remove", 4006, ENOTEMPTY,
     [](OvkFileSystem& fs) { return fs.remove("/d", false); }},
    {"getFileInfo", "ovk_getFileStatus", 4007, EROFS,
     [](OvkFileSystem& fs) {
       OvkFileInfo info;
       return fs.getFileInfo("/f", &info);
     }},
    {"listDir", "ovk_listDir", 4005, ENOTDIR,
     [](OvkFileSystem& fs) {
       OvkListResult result;
       return fs.listDir("/f", false, &result);
     }},
    {"openReader", "ovk_open", 4005, EISDIR,
     [](OvkFileSystem& fs) {
       std::unique_ptr<OvkReader> reader;
       return fs.openReader("/d", &reader);
     }},
    {"openWriter", "ovk_open", 4007, EACCES,
     [](OvkFileSystem& fs) {
       std::unique_ptr<OvkWriter> writer;
       return fs.openWriter("/w", &writer);
     }},
    {"read", "ovk_read", 4010, ETIMEDOUT,
     [](OvkFileSystem& fs) {
       return onReader(fs, [](OvkReader& r) { return r.read(4, &view, scratch); });
     }},
    {"pread", "ovk_pread", 4010, ECONNREFUSED,
     [](OvkFileSystem& fs) {
       return onReader(fs,
                       [](OvkReader& r) { return r.pread(2, 4, &view, scratch); });
     }},
    {"readToFd", "ovk_readToFd", 4010, ENOSPC,
     [](OvkFileSystem& fs) {
       return onReader(fs, [](OvkReader& r) {
         // /dev/null is the sink, and the descriptor is closed whatever the read returns.
         int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         int64_t moved = 0;
         OvkStatus status = r.readToFd(fd, 0, &moved);
         ::close(fd);
         return status;
       });
     }},
    {"write", "ovk_write", 4010, ENOSPC,
     [](OvkFileSystem& fs) {
       return onWriter(fs, [](OvkWriter& w) { return w.write("x"); });
     }},
    {"close", "ovk_close", 4010, EDQUOT,
     [](OvkFileSystem& fs) {
       return onWriter(fs, [](OvkWriter& w) { return w.close(); });
     }},
    {"mkdirAsync", "ovk_mkdirAsync", 4010, ENOSPC,
     [](OvkFileSystem& fs) {
       return completed([&](OvkStatusCallback done) {
         return fs.mkdirAsync("/d", true, std::move(done));
       });
     }},
    {"readAsync", "ovk_readAsync", 4010, ETIMEDOUT,
     [](OvkFileSystem& fs) {
       return onReader(fs, [](OvkReader& r) {
         return completed([&](OvkStatusCallback done) {
           return r.readAsync(4, &view, scratch, std::move(done));
         });
       });
     }},
    {"closeAsync", "ovk_closeAsync", 4010, ENOSPC,
     [](OvkFileSystem& fs) {
       return onWriter(fs, [](OvkWriter& w) {
         return completed([&](OvkStatusCallback done) {
           return w.closeAsync(std::move(done));
         });
       });
     }},
};

class ErrnoTest : public FakeSdkTest,
                  public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(ErrnoTest, TheSdksErrnoRidesBesideTheCode) {
  const ErrnoCase& c = GetParam();
  OvkFileSystem& fs = connected();
  // Scripts the next answer of the row's function to fail with both a code and an errno, and both
  // must arrive in the status.
  ovkfake_push_errno(c.sdk_function, c.code, c.errnum, "refused", 0);
  OvkStatus status = c.run(fs);
  EXPECT_EQ(status.code(), c.code) << status.message();
  EXPECT_EQ(status.errnum(), c.errnum) << status.message();
}

TEST_P(ErrnoTest, AFailureWithoutOneHasNone) {
  const ErrnoCase& c = GetParam();
  OvkFileSystem& fs = connected();
  // A failure scripted without an errno must leave errnum at zero while its code still comes
  // through.
  ovkfake_push(c.sdk_function, 4011, "HTTP 500", 0);
  OvkStatus status = c.run(fs);
  EXPECT_EQ(status.code(), 4011) << status.message();
  EXPECT_EQ(status.errnum(), 0) << status.message();
}

// Test names end in the case name, for example
// Calls/ErrnoTest.TheSdksErrnoRidesBesideTheCode/mkdir.
INSTANTIATE_TEST_SUITE_P(Calls, ErrnoTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The errno is asked for only after a failure, from the context that
// recorded it, before that context is freed.
TEST_F(ErrnoTest, ReadOnlyAfterAFailure) {
  OvkFileSystem& fs = connected();
  ASSERT_TRUE(fs.mkdir("/ok", true).ok());
  ovkfake_push_errno("ovk_mkdir", 4010, ENOSPC, "full", 0);
  ASSERT_FALSE(fs.mkdir("/full", true).ok());
  // Each call gets a new context. The successful mkdir reads the code and message only; the failed
  // one adds ovk_getHandleCtxErrno after the message and before the free.
  EXPECT_THAT(fakeCalls(OVKFAKE_SKIP_OPTIONS),
              ElementsAre("ovk_createHandleCtx1(store#1)", "ovk_mkdir(/ok,1,511)",
                          "ovk_getHandleCtxErrorCode(ctx#2)",
                          "ovk_getHandleCtxErrorMsg(ctx#2)", "ovk_freeHandleCtx(ctx#2)",
                          "ovk_createHandleCtx1(store#1)", "ovk_mkdir(/full,1,511)",
                          "ovk_getHandleCtxErrorCode(ctx#3)",
                          "ovk_getHandleCtxErrorMsg(ctx#3)", "ovk_getHandleCtxErrno(ctx#3)",
                          "ovk_freeHandleCtx(ctx#3)"));
}

// A refused connection reports code 1000 with the SDK's code as its cause;
// the errno (an endpoint refusing connections) comes along.
TEST_F(ErrnoTest, ARefusedConnectionKeepsTheErrno) {
  // A fresh filesystem that was never connected, so that init itself is the scripted failure.
  OvkFileSystem fs;
  ovkfake_push_errno("ovk_init", 4010, ECONNREFUSED, "connection refused", 0);
  OvkStatus status = fs.init("quoll://bucket", "u", std::make_shared<OvkConfig>());
  EXPECT_EQ(status.code(), 1000);
  EXPECT_EQ(status.cause(), 4010);
  EXPECT_EQ(status.errnum(), ECONNREFUSED);
}

}  // namespace
