// Store lifecycle, URIs, options and logging, through the C interface.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/native/sdk/SdkTestSupport.h"

namespace ovktest {
namespace {

// Each case builds its own store and checks only the init code, so the cases are independent.
// INVALID_URI and NOT_FOUND are told apart: ".../../x" is refused as a malformed URI, while
// ".../missing" is well formed and fails only when the directory is looked up. "fs.async.threads"
// is refused both as the non-number "zero" and as the number "0". "logger.file.maxBytes" is
// refused both as "0" and as "16MiB", a value with a unit suffix.
TEST(StoreInit, RefusesBadUrisAndOptions) {
  TempDir dir;
  struct Case {
    std::string uri;
    std::map<std::string, std::string> options;
    int32_t code;
  } cases[] = {
      {"", {}, OVK_ERR_INVALID_URI},
      {"relative/dir", {}, OVK_ERR_INVALID_URI},
      {"ftp://host/x", {}, OVK_ERR_INVALID_URI},
      {"file://otherhost/tmp", {}, OVK_ERR_INVALID_URI},
      {"file://" + dir.path() + "/../x", {}, OVK_ERR_INVALID_URI},
      {"file://" + dir.path() + "/missing", {}, OVK_ERR_NOT_FOUND},
      {dir.path(), {{"fs.async.threads", "zero"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"fs.async.threads", "0"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"fs.list.max.entries", "-3"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"fs.local.fsync", "maybe"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"logger.appender", "syslog"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"logger.forward", "stderr"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"logger.file.maxBytes", "0"}}, OVK_ERR_INVALID_ARGUMENT},
      {dir.path(), {{"logger.file.maxBytes", "16MiB"}}, OVK_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    TestStore store(c.uri, c.options);
    // The outcome is streamed along with the URI, so a mismatch names the failing case.
    EXPECT_EQ(store.initOutcome().code, c.code) << "uri " << c.uri << " " << store.initOutcome();
    // The out-parameter is primed, but only the code is checked. After a failed init every call
    // must answer NOT_INITIALISED rather than repeat the init error.
    bool found = true;
    EXPECT_EQ(store.exists("/", &found).code, OVK_ERR_NOT_INITIALISED)
        << "a store whose init failed serves nothing";
  }
}

TEST(StoreInit, AcceptsEveryFormOfALocalUri) {
  TempDir dir;
  WriteLocalFile(dir.path() + "/f", "x");
  const std::vector<std::string> uris = {
      dir.path(), dir.path() + "/", "file://" + dir.path(), "file:" + dir.path(),
      "file://localhost" + dir.path(), "FILE://" + dir.path() + "//"};
  for (const std::string& uri : uris) {
    TestStore store(uri);
    ASSERT_TRUE(store.initOutcome().ok()) << uri << " " << store.initOutcome();
    Status st;
    ASSERT_TRUE(store.status("/f", &st).ok()) << uri;
    EXPECT_EQ(st.path, "file://" + dir.path() + "/f") << uri;
    // A full URI naming the root through localhost is accepted as a path, as well as a
    // store-relative one.
    EXPECT_TRUE(store.status("file://localhost" + dir.path() + "/f").ok()) << uri;
  }
}

TEST(StoreInit, CallsBeforeInitFailWithNotInitialised) {
  TempDir dir;
  // With null options the store is only allocated. It serves nothing until ovk_init succeeds
  // through a context bound to it.
  ovk_store_t* store = ovk_createStore(nullptr, dir.path().c_str());
  ASSERT_NE(store, nullptr);
  ovk_handle_ctx_t* c = ovk_createHandleCtx1(store);
  // The C calls return only success or failure; the error code is read back from the context.
  EXPECT_FALSE(ovk_mkdir(c, "/a", false, 0777, nullptr));
  EXPECT_EQ(ovk_getHandleCtxErrorCode(c), OVK_ERR_NOT_INITIALISED);
  ovk_init(c, "me");
  // The context's code reflects the latest call only, so the earlier NOT_INITIALISED is
  // overwritten by init's OVK_OK.
  EXPECT_EQ(ovk_getHandleCtxErrorCode(c), OVK_OK) << "the context records the latest call";
  EXPECT_EQ(ovk_getHandleCtxErrorMsg(c), nullptr) << "an empty message is NULL";
  ovk_init(c, "me");
  EXPECT_EQ(ovk_getHandleCtxErrorCode(c), OVK_OK) << "init of a ready store is harmless";
  // Teardown runs in this order: destroy the store through a live context, then free the context,
  // then free the store.
  ovk_destroyStore(c, store);
  ovk_freeHandleCtx(c);
  ovk_freeStore(store);
}

// Which object is missing decides the code. A null store gives NOT_INITIALISED for exists, while a
// read on a context with no stream gives INVALID_ARGUMENT.
TEST(StoreInit, ContextsWithoutAStoreOrStreamFail) {
  ovk_handle_ctx_t* c = ovk_createHandleCtx1(nullptr);
  EXPECT_FALSE(ovk_exists(c, "/", nullptr));
  EXPECT_EQ(ovk_getHandleCtxErrorCode(c), OVK_ERR_NOT_INITIALISED);
  char buf[1];
  EXPECT_EQ(ovk_read(c, buf, 1, nullptr), -1);
  EXPECT_EQ(ovk_getHandleCtxErrorCode(c), OVK_ERR_INVALID_ARGUMENT);
  ovk_freeHandleCtx(c);
}

// Every free function must return without effect on null. The two getters show that null yields a
// size of 0 and a null path.
TEST(StoreInit, FreeFunctionsAcceptNull) {
  ovk_freeStore(nullptr);
  ovk_freeOptions(nullptr);
  ovk_freeHandleCtx(nullptr);
  ovk_freeIOContext(nullptr);
  ovk_freeOperationCall(nullptr);
  ovk_freeFileStatus(nullptr);
  ovk_freeListDirResult(nullptr);
  ovk_freeContentSummary(nullptr);
  ovk_freeLongs(nullptr);
  ovk_freeFileBuffers(nullptr);
  EXPECT_EQ(ovk_getListDirResultSize(nullptr), 0);
  EXPECT_EQ(ovk_getFileStatusPath(nullptr), nullptr);
}

// Each path must be refused with INVALID_ARGUMENT. The list covers the empty string, dot segments,
// percent-encoded dot segments in either case, a file URI outside the root, a sibling whose name
// merely starts with the root's name, another scheme, and a root URI climbing out.
TEST(StorePaths, EscapingOrForeignPathsAreRefused) {
  TempDir dir;
  TestStore store("file://" + dir.path());
  ASSERT_TRUE(store.initOutcome().ok());
  const std::vector<std::string> paths = {
      "", "/a/../b", "/./a", "/%2e%2E/x", "/a/.%2e/b", "/%2E", "file:///elsewhere/x",
      "file://" + dir.path() + "-sibling/x", "s3://bucket/x", "file://" + dir.path() + "/../x"};
  for (const std::string& path : paths) {
    Outcome o = store.status(path);
    EXPECT_EQ(o.code, OVK_ERR_INVALID_ARGUMENT) << "path \"" << path << "\" " << o;
  }
  // A null path passed straight to the C call gets the same code, read back from the context with
  // Take.
  ovk_handle_ctx_t* c = store.ctx();
  EXPECT_FALSE(ovk_exists(c, nullptr, nullptr));
  EXPECT_EQ(Take(c).code, OVK_ERR_INVALID_ARGUMENT);
  // Only a whole segment that decodes to a dot name is refused. Inside a longer name "%2e" stays
  // literal, so this mkdir succeeds.
  EXPECT_EQ(store.mkdir("/ok%2ename").code, OVK_OK) << "escapes inside a name are just bytes";
}

// The inner scope ends the store before the log is read back. Exactly two lines are expected for
// the two failures. Because the remove path contains a newline, the count also checks that an
// embedded newline cannot start an extra line. The secret option's value must never appear in the
// log.
TEST(StoreLogging, OneLinePerFailedCallWithoutSecrets) {
  TempDir dir;
  TempDir logs;
  {
    TestStore store(dir.path(), {{"logger.appender", "file"},
                                 {"logger.dir", logs.path()},
                                 {"fs.quoll.accessKeySecret", "TOPSECRET"}});
    ASSERT_TRUE(store.initOutcome().ok());
    ASSERT_TRUE(store.mkdir("/fine").ok());
    // Init and a successful mkdir create no file, so the log appears only once a call fails.
    EXPECT_EQ(access((logs.path() + "/orviksdk.log").c_str(), F_OK), -1)
        << "a store without failures writes no log";
    EXPECT_EQ(store.status("/missing/one").code, OVK_ERR_NOT_FOUND);
    EXPECT_EQ(store.remove("/fine\nforged line").code, OVK_ERR_NOT_FOUND);
  }
  std::string log = ReadLocalFile(logs.path() + "/orviksdk.log");
  size_t lines = 0;
  // Each logged line ends in exactly one newline, so counting newline characters counts lines.
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("getFileStatus code 3001"), std::string::npos) << log;
  EXPECT_NE(log.find("/missing/one"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << log;
}

// With the appender "none" no file appears, even though logger.dir is set and a call fails.
TEST(StoreLogging, NoneWritesNothing) {
  TempDir dir;
  TempDir logs;
  {
    TestStore store(dir.path(), {{"logger.appender", "none"}, {"logger.dir", logs.path()}});
    ASSERT_TRUE(store.initOutcome().ok());
    EXPECT_EQ(store.status("/missing").code, OVK_ERR_NOT_FOUND);
  }
  EXPECT_EQ(access((logs.path() + "/orviksdk.log").c_str(), F_OK), -1);
}

// A host sink that keeps what it is given.
struct SinkLines {
  // The static function serves as a plain C callback; the context pointer carries the SinkLines
  // instance. The lock keeps concurrent callbacks from corrupting the vector.
  static void Sink(void* context, int level, const char* line) {
    auto* self = static_cast<SinkLines*>(context);
    std::lock_guard<std::mutex> lock(self->mu);
    self->lines.emplace_back(level, line);
  }
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};

// The sink is registered process-wide before the store exists. It is cleared at the end while sink
// is still alive, because the library is handed a pointer to this stack object.
TEST(StoreLogging, ForwardHandsLinesToTheHostSinkInsteadOfTheAppender) {
  TempDir dir;
  TempDir logs;
  const std::string logFile = logs.path() + "/orviksdk.log";
  SinkLines sink;
  ovk_setLogSink(&SinkLines::Sink, &sink);
  {
    TestStore store(dir.path(), {{"logger.appender", "file"},
                                 {"logger.dir", logs.path()},
                                 {"logger.forward", "python"}});
    ASSERT_TRUE(store.initOutcome().ok());
    // The path contains a newline. The forwarded text shows it as a space ("/missing one") and
    // begins with the operation name, with nothing before it.
    EXPECT_EQ(store.status("/missing\none").code, OVK_ERR_NOT_FOUND);
    ASSERT_EQ(sink.lines.size(), 1u);
    // The level is passed as its own callback argument rather than inside the text.
    EXPECT_EQ(sink.lines[0].first, OVK_LOG_ERROR);
    EXPECT_EQ(sink.lines[0].second.find("getFileStatus code 3001"), 0u) << sink.lines[0].second;
    EXPECT_NE(sink.lines[0].second.find("/missing one"), std::string::npos)
        << "one line, without line breaks: " << sink.lines[0].second;
    // Both the file appender and forwarding are set, yet no file appears, so forwarding takes the
    // appender's place.
    EXPECT_EQ(access(logFile.c_str(), F_OK), -1) << "forwarded lines never reach the file";

    // Without a sink the appender gets the lines again.
    ovk_setLogSink(nullptr, nullptr);
    // Once the sink is cleared, the same store falls back to its file and the sink's count stays
    // at 1.
    EXPECT_EQ(store.status("/missing/two").code, OVK_ERR_NOT_FOUND);
    EXPECT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(ReadLocalFile(logFile).find("/missing/two"), std::string::npos);
  }
  // A store that does not forward ignores the sink.
  ovk_setLogSink(&SinkLines::Sink, &sink);
  {
    // This store does not set logger.forward, so the registered sink receives nothing; the count
    // is still 1 afterwards.
    TestStore store(dir.path(), {{"logger.appender", "none"}});
    EXPECT_EQ(store.status("/missing/three").code, OVK_ERR_NOT_FOUND);
  }
  ovk_setLogSink(nullptr, nullptr);
  EXPECT_EQ(sink.lines.size(), 1u);
}

// A symlink is planted at the log's name, pointing at another file. The call must still succeed,
// and the target keeps its content.
TEST(StoreLogging, ALinkPlantedAsTheLogIsNotFollowed) {
  TempDir dir;
  TempDir logs;
  WriteLocalFile(logs.path() + "/victim", "victim");
  ASSERT_EQ(symlink((logs.path() + "/victim").c_str(), (logs.path() + "/orviksdk.log").c_str()), 0);
  {
    TestStore store(dir.path(), {{"logger.appender", "file"}, {"logger.dir", logs.path()}});
    ASSERT_TRUE(store.initOutcome().ok());
    EXPECT_EQ(store.status("/missing").code, OVK_ERR_NOT_FOUND) << "the call itself still works";
  }
  EXPECT_EQ(ReadLocalFile(logs.path() + "/victim"), "victim");
}

// Sets an environment variable (or unsets it, for nullopt) for its
// lifetime.
class ScopedEnv {
 public:
  // The prior value is saved before the change, so the destructor can restore it. If the variable
  // was unset before, old_ stays empty and the destructor unsets it again.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that two objects can never both restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the caller's string must outlive the object; every use here
  // passes a literal.
  const char* name_;
  std::optional<std::string> old_;
};

// What someone else may have put where the log goes: each is refused with
// one notice on stderr, the call neither hangs (a FIFO without a reader)
// nor writes through it, and the thing itself stays as it was.
TEST(StoreLogging, ALogThatIsNotTheUsersOwnRegularFileIsRefused) {
  // Each case plants something at the log's name, and gives the exact reason the notice must print
  // for it.
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& victim)> plant;
    const char* reason;
  } cases[] = {
      {"fifo", [](const std::string& log, const std::string&) { ::mkfifo(log.c_str(), 0666); },
       "it is a FIFO or a device"},
      {"symlink",
       [](const std::string& log, const std::string& victim) {
         // An ASSERT inside a lambda returns from the lambda only. A failed symlink is recorded,
         // but the loop goes on.
         ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
       },
       "it is a symbolic link"},
      {"directory", [](const std::string& log, const std::string&) { ::mkdir(log.c_str(), 0700); },
       "Is a directory"},
      {"foreign file",
       [](const std::string& log, const std::string&) {
         // The file is given content so that any append would show up as a size change.
         WriteLocalFile(log, "theirs\n");
         // Root can give it away; other users cannot make such a file.
         ASSERT_EQ(::chown(log.c_str(), getuid() == 0 ? 65534 : 0, -1), 0);
       },
       "it belongs to another user"},
  };
  // Fresh directories are made for every case. Two failing calls but one expected notice means the
  // refusal is reported once per store, not once per call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir logs;
    std::string log = logs.path() + "/orviksdk.log";
    std::string victim = logs.path() + "/victim";
    WriteLocalFile(victim, "victim");
    c.plant(log, victim);
    struct stat before;
    // lstat does not follow links, so inode, mode and size describe the planted object itself.
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    // Capture starts before the store exists, so a notice printed at init or at the first write is
    // caught either way.
    testing::internal::CaptureStderr();
    {
      TestStore store(dir.path(), {{"logger.appender", "file"}, {"logger.dir", logs.path()}});
      ASSERT_TRUE(store.initOutcome().ok());
      EXPECT_EQ(store.status("/missing").code, OVK_ERR_NOT_FOUND);
      EXPECT_EQ(store.status("/missing/again").code, OVK_ERR_NOT_FOUND);
    }
    std::string notices = testing::internal::GetCapturedStderr();
    // The match is exact: a single line of the form "orviksdk: not logging to <path>: <reason>".
    // For the directory, the reason is the system's error text.
    EXPECT_EQ(notices, "orviksdk: not logging to " + log + ": " + c.reason + "\n");
    struct stat after;
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(ReadLocalFile(victim), "victim");
  }
}

// Forty lines of roughly equal length overflow a 400-byte cap several times. Rotation keeps one
// earlier file, with the suffix ".1".
TEST(StoreLogging, TheFileIsRotatedOnceItReachesItsCap) {
  TempDir dir;
  TempDir logs;
  constexpr int kCap = 400;
  constexpr int kFailures = 40;
  {
    TestStore store(dir.path(), {{"logger.appender", "file"},
                                 {"logger.dir", logs.path()},
                                 {"logger.file.maxBytes", std::to_string(kCap)}});
    ASSERT_TRUE(store.initOutcome().ok());
    for (int i = 0; i < kFailures; ++i) {
      EXPECT_EQ(store.status("/missing-" + std::to_string(i)).code, OVK_ERR_NOT_FOUND);
    }
  }
  std::string current = ReadLocalFile(logs.path() + "/orviksdk.log");
  std::string previous = ReadLocalFile(logs.path() + "/orviksdk.log.1");
  EXPECT_LE(current.size(), static_cast<size_t>(kCap));
  EXPECT_LE(previous.size(), static_cast<size_t>(kCap));
  // A previous file over 200 bytes shows it was rotated only when the next line would not fit, not
  // early.
  EXPECT_GT(previous.size(), static_cast<size_t>(kCap) / 2) << "rotated before it was full";
  // The newest line is in the current file, the one before it either there
  // or in the rotated one; each file holds whole lines only.
  EXPECT_NE(current.find("/missing-" + std::to_string(kFailures - 1) + ":"), std::string::npos);
  EXPECT_NE((previous + current).find("/missing-" + std::to_string(kFailures - 2) + ":"),
            std::string::npos);
  // Each file must be non-empty and end in a newline, so no line is split by rotation.
  for (const std::string* text : {&current, &previous}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    // The first "ERROR" must stand as a space-delimited field, preceded by a space and followed by
    // one.
    EXPECT_EQ(text->find(" ERROR "), text->find("ERROR") - 1);
  }
}

// Without "logger.dir", the log goes to a folder of the user's own, never
// to a fixed name in the shared temporary folder.
TEST(StoreLogging, TheDefaultFolderIsTheUsersOwn) {
  // The four cases are: an absolute XDG_STATE_HOME used directly; an unset one falling back to
  // HOME/.local/state; a relative one ignored in favour of HOME; and a missing HOME falling back
  // to TMPDIR/orviksdk-<euid>.
  TempDir base;
  std::string uid = std::to_string(::geteuid());
  struct Case {
    std::optional<std::string> state;  // XDG_STATE_HOME
    std::optional<std::string> home;   // HOME
    std::string expected;              // the folder, below base
  } cases[] = {
      {base.path() + "/state", base.path() + "/home", "/state/orviksdk"},
      {std::nullopt, base.path() + "/home", "/home/.local/state/orviksdk"},
      {std::string("relative/state"), base.path() + "/home", "/home/.local/state/orviksdk"},
      {std::nullopt, base.path() + "/no-such-home", "/tmp/orviksdk-" + uid},
  };
  ::mkdir((base.path() + "/home").c_str(), 0755);
  ::mkdir((base.path() + "/tmp").c_str(), 01777);
  // TMPDIR points inside base, a folder made world-writable with the sticky bit, so the fallback
  // is tested without touching the real temporary folder.
  ScopedEnv tmpdir("TMPDIR", base.path() + "/tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // These two are scoped to one iteration and restored at its end, in reverse order of creation.
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    TempDir dir;
    {
      TestStore store(dir.path(), {{"logger.appender", "file"}});
      ASSERT_TRUE(store.initOutcome().ok());
      EXPECT_EQ(store.status("/missing").code, OVK_ERR_NOT_FOUND);
    }
    std::string folder = base.path() + c.expected;
    EXPECT_NE(ReadLocalFile(folder + "/orviksdk.log").find("/missing"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared; the folder must be private to its owner, mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No case may write a fixed-name log straight into the temporary folder.
    EXPECT_EQ(::access((base.path() + "/tmp/orviksdk.log").c_str(), F_OK), -1);
  }
}

// The fallback folder in the shared temporary folder is refused when
// someone else made it first.
TEST(StoreLogging, AForeignFallbackFolderIsRefused) {
  // The folder carries this user's fallback name but is opened to everyone. The chmod is needed
  // because mkdir's mode is cut by the umask. The store must print a notice and write no log
  // there.
  TempDir base;
  std::string folder = base.path() + "/orviksdk-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ScopedEnv tmpdir("TMPDIR", base.path());
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", base.path() + "/no-such-home");
  TempDir dir;
  testing::internal::CaptureStderr();
  {
    TestStore store(dir.path(), {{"logger.appender", "file"}});
    ASSERT_TRUE(store.initOutcome().ok());
    EXPECT_EQ(store.status("/missing").code, OVK_ERR_NOT_FOUND);
  }
  std::string notices = testing::internal::GetCapturedStderr();
  EXPECT_NE(notices.find("is open to others"), std::string::npos) << notices;
  EXPECT_EQ(::access((folder + "/orviksdk.log").c_str(), F_OK), -1);
}

// A later setOption on the same key replaces the earlier one. The options are changed and then
// freed before init, yet with three files and the value 2 the listing must still hold exactly 2
// entries.
TEST(StoreOptions, TheLastValueOfAKeyHolds) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) WriteLocalFile(dir.path() + "/f" + std::to_string(i), "");
  ovk_options_t* opt = ovk_createOptions();
  ovk_setOption(opt, "logger.appender", "none");
  ovk_setOption(opt, "fs.list.max.entries", "1");
  ovk_setOption(opt, "fs.list.max.entries", "2");
  ovk_store_t* raw = ovk_createStore(opt, dir.path().c_str());
  ovk_setOption(opt, "fs.list.max.entries", "1");  // after creation: no effect
  ovk_freeOptions(opt);
  ovk_handle_ctx_t* c = ovk_createHandleCtx1(raw);
  ovk_init(c, "");
  ASSERT_EQ(ovk_getHandleCtxErrorCode(c), 0);
  ovk_list_dir_result_t* l = ovk_listDir(c, "/", false, nullptr);
  // Only two of the three files are listed, which shows the limit came from the value set before
  // creation.
  EXPECT_EQ(ovk_getListDirResultSize(l), 2);
  ovk_freeListDirResult(l);
  ovk_destroyStore(c, raw);
  ovk_freeHandleCtx(c);
  ovk_freeStore(raw);
}

}  // namespace
}  // namespace ovktest
