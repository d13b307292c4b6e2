// What only the file:// backend has: confinement beneath the root against
// links and races, symbolic links as entries, owners and permission
// errors, crash safety of writers, and the on-disk form of published files.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "tests/native/sdk/SdkTestSupport.h"

namespace fs = std::filesystem;

namespace ovktest {
namespace {

// A forked child with a pipe from it to the test.
struct Child {
  pid_t pid = -1;
  int from_child = -1;  // the pipe's read end; the test closes it
};

// Forks a child that runs body(the pipe's write end) and exits with what
// it returns, never returning into the test. pid is -1 when either the
// pipe or the fork fails.
Child ForkWithPipe(const std::function<int(int)>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return Child();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    _exit(body(pipefd[1]));
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return Child();
  }
  return Child{pid, pipefd[0]};
}

// Runs fn on a thread with a 512 KiB stack, on which a walk that recursed
// once per directory level would overflow within a few thousand levels.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  int created = pthread_create(&thread, &attr, run, &fn);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

// Lowers the limit on open descriptors to `spare` above those open now, for
// its lifetime: a walk holding one descriptor per level fails with EMFILE.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (struct dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
      highest = std::max(highest, std::atoi(entry->d_name));
    }
    if (fds != nullptr) ::closedir(fds);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_;
};

std::string Chain(const std::string& name, int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += "/" + name;
  return path;
}

// A chain of 25,000 directories: deeper than a stack holds one frame per
// level, and its paths far longer than PATH_MAX. Made, counted, listed and
// removed on a small stack with few descriptors to spare.
TEST(LocalDeepTree, AChainDeeperThanAnyStackIsMadeCountedListedAndRemoved) {
  // In memory where the machine has it: some 60,000 directories made and
  // removed can take minutes on a disk that other work keeps busy.
  TempDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string());
  TestStore store("file://" + dir.path());
  ASSERT_TRUE(store.initOutcome().ok()) << store.initOutcome();
  constexpr int kDepth = 25000;
  constexpr int kListedDepth = 5000;  // a listing holds every path: n² bytes
  DescriptorLimit limit(64);
  OnSmallStack([&] {
    ASSERT_TRUE(store.mkdir(Chain("d", kDepth), true).ok());
    ASSERT_TRUE(store.mkdir(Chain("e", kListedDepth), true).ok());
    int64_t size = -1, files = -1, dirs = -1;
    ASSERT_TRUE(store.summary("/d", true, &size, &files, &dirs).ok());
    EXPECT_EQ(dirs, kDepth - 1);
    EXPECT_EQ(files, 0);
    ASSERT_TRUE(store.summary("/", false, &size, &files, &dirs).ok());
    EXPECT_EQ(dirs, 2);

    std::vector<Status> entries;
    ASSERT_TRUE(store.list("/e", true, &entries).ok());
    ASSERT_EQ(entries.size(), static_cast<size_t>(kListedDepth - 1));
    EXPECT_EQ(entries.back().path, "file://" + dir.path() + Chain("e", kListedDepth) + "/");
    EXPECT_EQ(entries.back().type, OVK_TYPE_DIRECTORY);
    // Entries deep below are reached one component at a time.
    std::string bottom = Chain("e", kListedDepth) + "/file";
    EXPECT_TRUE(store.writeFile(bottom, "deep").ok());
    std::string content;
    EXPECT_TRUE(store.readFile(bottom, &content).ok());
    EXPECT_EQ(content, "deep");
    Status st;
    EXPECT_TRUE(store.status(bottom, &st).ok());
    EXPECT_EQ(st.size, 4);

    for (const char* top : {"/d", "/e"}) {
      Outcome removed = store.remove(top, true);
      EXPECT_TRUE(removed.ok()) << top << " " << removed.message.substr(0, 200);
    }
    ASSERT_TRUE(store.list("/", false, &entries).ok());
    EXPECT_TRUE(entries.empty());
  });
}

// Parameter: whether paths are resolved with openat2 or by the walk alone.
class LocalBackend : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = base_.path() + "/root";
    outside_ = base_.path() + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    WriteLocalFile(outside_ + "/canary", "canary");
    store_ = std::make_unique<TestStore>("file://" + root_, options());
    ASSERT_TRUE(store_->initOutcome().ok()) << store_->initOutcome();
  }

  std::map<std::string, std::string> options(
      std::map<std::string, std::string> extra = {}) const {
    extra["fs.local.openat2"] = GetParam() ? "true" : "false";
    return extra;
  }

  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadLocalFile(outside_ + "/canary"), "canary");
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(outside_)) {
      (void)e;
      ++n;
    }
    EXPECT_EQ(n, 1u) << "nothing may be created outside the root";
  }

  TempDir base_;
  std::string root_;
  std::string outside_;
  std::unique_ptr<TestStore> store_;
};

// Every operation on every escaping path fails with 4004 and leaves the
// canary outside the root as it was.
TEST_P(LocalBackend, NoPathReachesOutsideTheRoot) {
  fs::create_directories(root_ + "/inner");
  fs::create_directory_symlink(outside_, root_ + "/link-out");
  fs::create_directory_symlink("../../outside", root_ + "/inner/rel-out");
  fs::create_symlink(outside_ + "/canary", root_ + "/canary-link");
  fs::create_directory_symlink(root_ + "/inner", root_ + "/link-in");

  const std::vector<std::string> paths = {
      "/../outside/canary",      "../outside/canary",          "/inner/../../outside/canary",
      "/%2e%2e/outside/canary",  "/inner/%2E%2e/%2e./outside", "/link-out/canary",
      "/inner/rel-out/canary",   "/link-in/../../outside/canary",
      "file://" + root_ + "/../outside/canary", "file://" + outside_ + "/canary",
  };
  using Op = std::function<Outcome(TestStore&, const std::string&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"read", [](TestStore& s, const std::string& p) { std::string d; return s.readFile(p, &d); }},
      {"write", [](TestStore& s, const std::string& p) { return s.writeFile(p, "owned"); }},
      {"append", [](TestStore& s, const std::string& p) {
         return s.writeFile(p, "owned", OVK_OPEN_WRITE | OVK_OPEN_APPEND); }},
      {"list", [](TestStore& s, const std::string& p) { std::vector<Status> e; return s.list(p, true, &e); }},
      {"remove", [](TestStore& s, const std::string& p) { return s.remove(p, true); }},
      {"mkdir", [](TestStore& s, const std::string& p) { return s.mkdir(p + "/sub", true); }},
      {"chmod", [](TestStore& s, const std::string& p) { return s.chmod(p, 0777); }},
      {"chown", [](TestStore& s, const std::string& p) { return s.chown(p, "0", "0"); }},
      {"status", [](TestStore& s, const std::string& p) { return s.status(p); }},
      {"summary", [](TestStore& s, const std::string& p) { int64_t a, b, c; return s.summary(p, true, &a, &b, &c); }},
      {"rename-from", [](TestStore& s, const std::string& p) { return s.rename(p, "/stolen"); }},
      {"rename-to", [this](TestStore& s, const std::string& p) {
         WriteLocalFile(root_ + "/mine", "mine");
         return s.rename("/mine", p); }},
  };
  for (const std::string& path : paths) {
    for (const auto& [name, op] : ops) {
      Outcome o = op(*store_, path);
      EXPECT_EQ(o.code, OVK_ERR_INVALID_ARGUMENT) << name << " " << path << " " << o;
    }
  }
  // A link as the last component is an entry of its own: opening it is
  // refused, and writing replaces the link, not what it points to.
  std::string content;
  EXPECT_EQ(store_->readFile("/canary-link", &content).code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store_->chmod("/canary-link", 0777).code, OVK_ERR_NOT_SUPPORTED);
  ASSERT_TRUE(store_->writeFile("/canary-link", "replaced").ok());
  EXPECT_FALSE(fs::is_symlink(root_ + "/canary-link"));
  EXPECT_TRUE(store_->remove("/link-out").ok()) << "removing a link removes only the link";
  ExpectOutsideUntouched();
}

// A thread keeps swapping a directory for a link to the outside while
// others write, read and remove through it: no call may ever get out.
TEST_P(LocalBackend, SwappingADirectoryForALinkNeverLeaksOut) {
  fs::create_directories(root_ + "/swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string dir = root_ + "/swap";
    std::string parked = root_ + "/parked";
    for (int i = 0; i < 3000 && !stop; ++i) {
      ::rename(dir.c_str(), parked.c_str());
      ::symlink(outside_.c_str(), dir.c_str());
      ::unlink(dir.c_str());
      ::rename(parked.c_str(), dir.c_str());
    }
    stop = true;
  });
  int escapes = 0;
  while (!stop) {
    std::string content;
    store_->writeFile("/swap/canary", "owned");
    if (store_->readFile("/swap/canary", &content).ok() && content == "canary") ++escapes;
    // The outside canary is the only file of its size that path can reach.
    Status st;
    if (store_->status("/swap/canary", &st).ok() && st.size == 6) ++escapes;
    store_->remove("/swap/canary");
    store_->chmod("/swap/canary", 0);
  }
  swapper.join();
  EXPECT_EQ(escapes, 0);
  ExpectOutsideUntouched();
  EXPECT_EQ(fs::status(outside_ + "/canary").permissions() & fs::perms::owner_read,
            fs::perms::owner_read);
}

TEST_P(LocalBackend, SymbolicLinksAreListedAsLinksAndNotFollowed) {
  fs::create_directories(root_ + "/d/real");
  WriteLocalFile(root_ + "/d/real/f", "x");
  fs::create_directory_symlink(outside_, root_ + "/d/out");
  fs::create_symlink("real/f", root_ + "/d/flink");
  std::vector<Status> entries;
  ASSERT_TRUE(store_->list("/d", true, &entries).ok());
  std::string p = "file://" + root_ + "/d/";
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, p + "flink");
  EXPECT_EQ(entries[0].type, OVK_TYPE_SYMLINK);
  EXPECT_EQ(entries[1].path, p + "out");
  EXPECT_EQ(entries[1].type, OVK_TYPE_SYMLINK) << "a link to a directory is not descended";
  EXPECT_EQ(entries[2].path, p + "real/");
  EXPECT_EQ(entries[3].path, p + "real/f");
  Status st;
  ASSERT_TRUE(store_->status("/d/out", &st).ok());
  EXPECT_EQ(st.type, OVK_TYPE_SYMLINK);
  int64_t size, files, dirs;
  ASSERT_TRUE(store_->summary("/d", true, &size, &files, &dirs).ok());
  EXPECT_EQ(files, 1);
  EXPECT_EQ(dirs, 1);
}

// Subdirectories that come and go while a tree is listed or summed are
// either seen or passed over; the call itself never fails because of them.
TEST_P(LocalBackend, SubdirectoriesRemovedDuringAWalkArePassedOver) {
  fs::create_directories(root_ + "/t");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::string dir = root_ + "/t/sub";
    for (int i = 0; i < 20000 && !stop; ++i) {
      ::mkdir(dir.c_str(), 0755);
      ::rmdir(dir.c_str());
    }
    stop = true;
  });
  while (!stop) {
    std::vector<Status> entries;
    Outcome listed = store_->list("/t", true, &entries);
    int64_t size, files, dirs;
    Outcome summed = store_->summary("/t", true, &size, &files, &dirs);
    if (!listed.ok() || !summed.ok()) {
      ADD_FAILURE() << "list: " << listed << ", summary: " << summed;
      stop = true;
    }
  }
  churn.join();
}

// A tree whose every level also holds files and a side branch: a walk
// that comes back up through directories it had to close must pick up
// their remaining entries where it left them. The file system's own view
// is the reference.
TEST_P(LocalBackend, ABranchingTreeIsListedCountedAndRemovedWhole) {
  std::string dir = root_ + "/t";
  for (int level = 0; level < 150; ++level) {
    dir += "/c";
    fs::create_directories(dir + "/side/empty");
    WriteLocalFile(dir + "/f", std::string(level % 7, 'x'));
    WriteLocalFile(dir + "/side/g", "g");
    if (level % 10 == 0) fs::create_symlink("f", dir + "/link");
  }
  std::set<std::pair<std::string, int32_t>> expected;
  int64_t expectedFiles = 0, expectedDirs = 0, expectedSize = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/t")) {
    std::string path = "file://" + entry.path().string();
    int32_t type = OVK_TYPE_FILE;
    if (entry.is_symlink()) {
      type = OVK_TYPE_SYMLINK;
    } else if (entry.is_directory()) {
      type = OVK_TYPE_DIRECTORY;
      path += "/";
      ++expectedDirs;
    } else {
      ++expectedFiles;
      expectedSize += static_cast<int64_t>(entry.file_size());
    }
    expected.emplace(path, type);
  }

  DescriptorLimit limit(32);
  std::vector<Status> entries;
  ASSERT_TRUE(store_->list("/t", true, &entries).ok());
  std::set<std::pair<std::string, int32_t>> listed;
  for (const Status& entry : entries) listed.emplace(entry.path, entry.type);
  EXPECT_EQ(listed.size(), entries.size()) << "an entry was listed twice";
  EXPECT_TRUE(listed == expected) << listed.size() << " listed, " << expected.size()
                                  << " on disk";
  int64_t size = -1, files = -1, dirs = -1;
  ASSERT_TRUE(store_->summary("/t", true, &size, &files, &dirs).ok());
  EXPECT_EQ(files, expectedFiles);
  EXPECT_EQ(dirs, expectedDirs);
  EXPECT_EQ(size, expectedSize);
  ASSERT_TRUE(store_->remove("/t", true).ok());
  EXPECT_FALSE(fs::exists(root_ + "/t"));
}

TEST_P(LocalBackend, RemovingATreeDoesNotFollowLinksInIt) {
  fs::create_directories(root_ + "/tree/sub");
  fs::create_directory_symlink(outside_, root_ + "/tree/sub/out");
  ASSERT_TRUE(store_->remove("/tree", true).ok());
  EXPECT_FALSE(fs::exists(root_ + "/tree"));
  ExpectOutsideUntouched();
}

TEST_P(LocalBackend, PermissionsAndOwnersMapToTheFileSystem) {
  WriteLocalFile(root_ + "/f", "x");
  ASSERT_TRUE(store_->chmod("/f", 04751).ok());
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);

  Status status;
  ASSERT_TRUE(store_->status("/f", &status).ok());
  EXPECT_EQ(status.perm, 04751);
  struct passwd* pw = getpwuid(st.st_uid);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(status.user, pw->pw_name);

  std::string uid = std::to_string(getuid());
  std::string gid = std::to_string(getgid());
  EXPECT_TRUE(store_->chown("/f", uid.c_str(), gid.c_str()).ok());
  EXPECT_TRUE(store_->chown("/f", "", "").ok()) << "empty user and group change nothing";
  EXPECT_TRUE(store_->chown("/f", pw->pw_name, nullptr).ok()) << "names are resolved";
  EXPECT_EQ(store_->chown("/f", "no-such-user-xyz", "").code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store_->chown("/f", "", "no-such-group-xyz").code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store_->chown("/missing", uid.c_str(), "").code, OVK_ERR_NOT_FOUND);
}

TEST_P(LocalBackend, NewFilesAndDirectoriesHonourTheUmask) {
  mode_t old = ::umask(027);
  ASSERT_TRUE(store_->mkdir("/m").ok());
  ASSERT_TRUE(store_->writeFile("/m/f", "x").ok());
  ::umask(old);
  Status st;
  ASSERT_TRUE(store_->status("/m", &st).ok());
  EXPECT_EQ(st.perm, 0750);
  ASSERT_TRUE(store_->status("/m/f", &st).ok());
  EXPECT_EQ(st.perm, 0750);
}

TEST_P(LocalBackend, RewritingAFileKeepsItsPermissionBits) {
  ASSERT_TRUE(store_->writeFile("/keep", "one").ok());
  ASSERT_TRUE(store_->chmod("/keep", 0600).ok());
  ASSERT_TRUE(store_->writeFile("/keep", "two").ok());
  ASSERT_TRUE(store_->writeFile("/keep", "+3", OVK_OPEN_WRITE | OVK_OPEN_APPEND).ok());
  Status st;
  ASSERT_TRUE(store_->status("/keep", &st).ok());
  EXPECT_EQ(st.perm, 0600);
  EXPECT_EQ(ReadLocalFile(root_ + "/keep"), "two+3");
}

// Each failure keeps the errno the file system gave beside its code, so a
// caller can tell the causes the code groups together apart (a link on the
// way is ELOOP, as for open(2) with O_NOFOLLOW). A path that the SDK
// refuses itself, before asking the system, has none.
TEST_P(LocalBackend, FailuresKeepTheErrnoOfTheirCause) {
  fs::create_directories(root_ + "/dir");
  WriteLocalFile(root_ + "/dir/inside", "x");
  WriteLocalFile(root_ + "/file", "x");
  fs::create_directory_symlink(outside_, root_ + "/link-out");
  std::string content;
  struct Case {
    const char* what;
    Outcome outcome;
    int32_t code;
    int32_t errnum;
  };
  const Case cases[] = {
      {"remove a missing file", store_->remove("/missing"), OVK_ERR_NOT_FOUND, ENOENT},
      {"mkdir over a file", store_->mkdir("/file"), OVK_ERR_ALREADY_EXISTS, EEXIST},
      {"mkdir below a file", store_->mkdir("/file/sub", true), OVK_ERR_ALREADY_EXISTS,
       ENOTDIR},
      {"list a file", [&] { std::vector<Status> e; return store_->list("/file", false, &e); }(),
       OVK_ERR_ALREADY_EXISTS, ENOTDIR},
      {"read a directory", store_->readFile("/dir", &content), OVK_ERR_ALREADY_EXISTS, EISDIR},
      {"write a directory", store_->writeFile("/dir", "x"), OVK_ERR_ALREADY_EXISTS, EISDIR},
      {"remove a full directory", store_->remove("/dir"), OVK_ERR_NOT_EMPTY, ENOTEMPTY},
      {"a name too long", store_->writeFile("/" + std::string(300, 'n'), "x"),
       OVK_ERR_INVALID_ARGUMENT, ENAMETOOLONG},
      {"a link out of the root", store_->readFile("/link-out/canary", &content),
       OVK_ERR_INVALID_ARGUMENT, ELOOP},
      {"a path spelled out of the root", store_->readFile("/../outside/canary", &content),
       OVK_ERR_INVALID_ARGUMENT, 0},
      {"a success", store_->mkdir("/dir"), OVK_OK, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.code, c.code) << c.what << " " << c.outcome;
    EXPECT_EQ(c.outcome.errnum, c.errnum) << c.what << " " << c.outcome;
  }
  ExpectOutsideUntouched();
}

// The storage refusing access comes back as 4007. As root, the calls run in
// a child process that has given up root first.
TEST_P(LocalBackend, PermissionDeniedIs4007) {
  fs::create_directories(root_ + "/locked");
  WriteLocalFile(root_ + "/locked/secret", "s");
  ::chmod((root_ + "/locked/secret").c_str(), 0600);
  ::chmod((root_ + "/locked").c_str(), 0755);
  ::chmod(root_.c_str(), 0755);
  ::chmod(base_.path().c_str(), 0755);
  Child child = ForkWithPipe([&](int to_test) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    TestStore store("file://" + root_, options());
    Outcome outcomes[3] = {
        store.mkdir("/locked/new"),
        store.writeFile("/locked/new-file", "x"),
        [&] { std::string d; return store.readFile("/locked/secret", &d); }(),
    };
    int32_t codes[6];
    for (int i = 0; i < 3; ++i) {
      codes[i] = outcomes[i].code;
      codes[3 + i] = outcomes[i].errnum;
    }
    ssize_t w = ::write(to_test, codes, sizeof codes);
    return w == sizeof codes ? 0 : 3;
  });
  ASSERT_GE(child.pid, 0);
  int32_t codes[6] = {};
  ASSERT_EQ(::read(child.from_child, codes, sizeof codes), static_cast<ssize_t>(sizeof codes));
  ::close(child.from_child);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(codes[0], OVK_ERR_PERMISSION) << "mkdir";
  EXPECT_EQ(codes[1], OVK_ERR_PERMISSION) << "write";
  EXPECT_EQ(codes[2], OVK_ERR_PERMISSION) << "read";
  for (int i = 3; i < 6; ++i) EXPECT_EQ(codes[i], EACCES) << "the errno of call " << i - 3;
}

// A writer process killed in the middle of a write leaves the previous
// content, and nothing it left behind is listed.
TEST_P(LocalBackend, AWriterKilledMidWriteLeavesThePreviousContent) {
  WriteLocalFile(root_ + "/target", "previous");
  Child child = ForkWithPipe([&](int to_test) {
    TestStore store("file://" + root_, options());
    Outcome o;
    ovk_io_context_t* s = store.open("/target", OVK_OPEN_WRITE, &o);
    ovk_io_context_t* n = store.open("/brand-new", OVK_OPEN_WRITE, &o);
    std::string chunk(1 << 20, 'k');
    store.write(s, chunk);
    store.write(n, chunk);
    ovk_handle_ctx_t* c = store.ctx(s);
    ovk_flush(c, nullptr);
    ovk_freeHandleCtx(c);
    char ready = 'r';
    if (::write(to_test, &ready, 1) != 1) return 3;
    for (;;) {
      store.write(s, chunk);
      ::usleep(1000);
    }
  });
  ASSERT_GE(child.pid, 0);
  char ready = 0;
  ASSERT_EQ(::read(child.from_child, &ready, 1), 1);
  ::close(child.from_child);
  ::usleep(20000);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string content;
  ASSERT_TRUE(store_->readFile("/target", &content).ok());
  EXPECT_EQ(content, "previous");
  bool found = true;
  store_->exists("/brand-new", &found);
  EXPECT_FALSE(found);
  std::vector<Status> entries;
  ASSERT_TRUE(store_->list("/", true, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "file://" + root_ + "/target");
}

// A temporary file under its hidden name, as a writer leaves it when it is
// killed between naming it and renaming it over its target; with `held`,
// the test holds the writer's lock on it, as a live writer does. Returns
// the descriptor that holds it (-1 when not held).
int PlantTemporaryFile(const std::string& path, bool held) {
  WriteLocalFile(path, "debris");
  if (!held) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Leftovers are never listed or counted; a listing takes away those that
// no live writer holds, so that a killed writer leaves nothing for good,
// and a directory holding nothing else is empty to remove and rename.
TEST_P(LocalBackend, LeftoverTemporaryFilesAreNeverListedAndGoOnceNoWriterHoldsThem) {
  const std::string stale = root_ + "/.ovk-tmp.0123456789abcdef";
  PlantTemporaryFile(stale, false);
  int held = PlantTemporaryFile(root_ + "/.ovk-tmp.fedcba9876543210", true);
  ASSERT_GE(held, 0);
  WriteLocalFile(root_ + "/.hidden", "a real dot file");
  std::vector<Status> entries;
  ASSERT_TRUE(store_->list("/", false, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "file://" + root_ + "/.hidden");
  EXPECT_FALSE(fs::exists(stale)) << "no writer holds it";
  EXPECT_TRUE(fs::exists(root_ + "/.ovk-tmp.fedcba9876543210")) << "a live writer's";
  int64_t size, files, dirs;
  ASSERT_TRUE(store_->summary("/", true, &size, &files, &dirs).ok());
  EXPECT_EQ(files, 1);

  // Directories that hold a leftover and nothing else.
  for (const char* d : {"/rm", "/onto-dir", "/onto-file", "/live"}) {
    ASSERT_TRUE(store_->mkdir(d).ok());
    PlantTemporaryFile(root_ + d + "/.ovk-tmp.00000000000000aa", false);
  }
  int live = PlantTemporaryFile(root_ + "/live/.ovk-tmp.00000000000000bb", true);
  ASSERT_GE(live, 0);
  EXPECT_TRUE(store_->remove("/rm").ok());
  EXPECT_FALSE(fs::exists(root_ + "/rm"));
  ASSERT_TRUE(store_->mkdir("/src").ok());
  EXPECT_TRUE(store_->rename("/src", "/onto-dir").ok()) << "a directory onto it";
  ASSERT_TRUE(store_->writeFile("/f", "file").ok());
  EXPECT_TRUE(store_->rename("/f", "/onto-file").ok()) << "a file onto it";
  EXPECT_EQ(ReadLocalFile(root_ + "/onto-file"), "file");
  Outcome o = store_->remove("/live");
  EXPECT_EQ(o.code, OVK_ERR_NOT_EMPTY) << "a live writer is at work in it: " << o;
  EXPECT_TRUE(fs::exists(root_ + "/live/.ovk-tmp.00000000000000bb"));
  ::close(live);
  EXPECT_TRUE(store_->remove("/live").ok()) << "its writer is gone";
  ::close(held);
}

// Listings running beside writers that replace files never take a live
// writer's temporary file: every close publishes.
TEST_P(LocalBackend, ListingsNeverTakeALiveWritersTemporaryFile) {
  constexpr int kWriters = 2;
  constexpr int kRounds = 300;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(store_->writeFile("/w" + std::to_string(w), "start").ok());
  }
  std::atomic<bool> done{false};
  std::thread lister([&] {
    std::vector<Status> entries;
    while (!done.load()) store_->list("/", false, &entries);
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      TestStore store("file://" + root_, options());
      for (int round = 0; round < kRounds; ++round) {
        if (!store.writeFile("/w" + std::to_string(w), std::to_string(round)).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  lister.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(ReadLocalFile(root_ + "/w" + std::to_string(w)), std::to_string(kRounds - 1));
  }
}

TEST_P(LocalBackend, FsyncOptionStillPublishes) {
  TestStore synced("file://" + root_, options({{"fs.local.fsync", "true"}}));
  ASSERT_TRUE(synced.initOutcome().ok());
  ASSERT_TRUE(synced.writeFile("/synced", "durable").ok());
  EXPECT_EQ(ReadLocalFile(root_ + "/synced"), "durable");
}

TEST_P(LocalBackend, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  std::string content;
  EXPECT_EQ(store_->readFile("/fifo", &content).code, OVK_ERR_ALREADY_EXISTS);
  Status st;
  ASSERT_TRUE(store_->status("/fifo", &st).ok());
  EXPECT_EQ(st.type, OVK_TYPE_UNKNOWN);
}

TEST_P(LocalBackend, WritingUnderAMissingDirectoryIsNotFound) {
  Outcome o = store_->writeFile("/no/such/dir/file", "x");
  EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND) << o;
  EXPECT_EQ(store_->writeFile("/plain", "x").code, OVK_OK);
  EXPECT_EQ(store_->writeFile("/plain/below", "x").code, OVK_ERR_NOT_FOUND);
}

// A new file is linked under its name at close without a rename; when the
// name appeared while the writer was open, the close falls back to
// replacing it, as a rewrite does, or fails without touching a directory
// that took the name. Either way no temporary file is left.
TEST_P(LocalBackend, ANameTakenWhileANewFileIsOpenIsHandledAtClose) {
  struct Case {
    const char* name;
    std::function<void(TestStore&, const std::string&)> take;
    int32_t closeCode;
    const char* content;  // of the name afterwards; nullptr: a directory
  };
  std::vector<Case> cases = {
      {"by another writer", [](TestStore& s, const std::string& p) {
         ASSERT_TRUE(s.writeFile(p, "first").ok());
       }, OVK_OK, "second"},
      {"by a directory", [](TestStore& s, const std::string& p) {
         ASSERT_TRUE(s.mkdir(p).ok());
       }, -1, nullptr},
      {"by nobody", [](TestStore&, const std::string&) {}, OVK_OK, "second"},
  };
  ASSERT_TRUE(store_->mkdir("/d").ok());
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/d/new" + std::to_string(i++);
    Outcome o;
    ovk_io_context_t* s = store_->open(path, OVK_OPEN_WRITE, &o);
    ASSERT_TRUE(o.ok()) << o;
    ASSERT_TRUE(store_->write(s, "second").ok());
    c.take(*store_, path);
    Outcome closed = store_->close(s);
    ovk_freeIOContext(s);
    if (c.closeCode == OVK_OK) {
      EXPECT_TRUE(closed.ok()) << closed;
    } else {
      EXPECT_FALSE(closed.ok());
    }
    Status st;
    ASSERT_TRUE(store_->status(path, &st).ok());
    if (c.content == nullptr) {
      EXPECT_EQ(st.type, OVK_TYPE_DIRECTORY);
    } else {
      EXPECT_EQ(ReadLocalFile(root_ + path), c.content);
    }
  }
  size_t names = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/d")) {
    EXPECT_EQ(e.path().filename().string().find(".ovk-tmp."), std::string::npos) << e.path();
    ++names;
  }
  EXPECT_EQ(names, cases.size());
}

// Writes of every size around the buffer's growth steps and its bound
// arrive whole and in order.
TEST_P(LocalBackend, SmallWritesOfGrowingSizesArriveInOrder) {
  Outcome o;
  ovk_io_context_t* s = store_->open("/mixed", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(o.ok()) << o;
  std::string expected;
  const size_t sizes[] = {1, 16383, 2, 16384, 40000, 100000, 262143, 5, 262144, 3, 131072};
  char fill = 'a';
  for (size_t n : sizes) {
    std::string chunk(n, fill);
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    ASSERT_TRUE(store_->write(s, chunk).ok());
    expected += chunk;
  }
  Outcome closed = store_->close(s);
  ovk_freeIOContext(s);
  ASSERT_TRUE(closed.ok()) << closed;
  EXPECT_EQ(ReadLocalFile(root_ + "/mixed"), expected);
}

INSTANTIATE_TEST_SUITE_P(Resolve, LocalBackend, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Openat2" : "Walk");
                         });

}  // namespace
}  // namespace ovktest
