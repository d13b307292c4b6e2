// The behaviour every backend keeps: the namespace (directories, entries,
// listings, summaries, permissions). Streams follow in StoreConformanceStreams.cpp.
#include "tests/native/sdk/StoreConformance.h"

#include <chrono>
#include <vector>

namespace ovktest {

// gtest appends this to the suite's test names, so each target's name must be made only of
// letters, digits and underscores.
std::string TargetName(const ::testing::TestParamInfo<StoreTarget>& info) {
  return info.param.name;
}

// Each test gets a fresh location from the target. location_ is a member, so whatever the location
// owns, such as a temporary directory, lives as long as the test. The assertion stops the test
// body before it runs on an uninitialised store.
void StoreConformance::SetUp() {
  location_ = GetParam().makeStore();
  store_ = std::make_unique<TestStore>(location_.uri, GetParam().options);
  ASSERT_TRUE(store_->initOutcome().ok()) << store_->initOutcome();
}

// Opens a second store on the same location. Extra options override the target's own by key. The
// caller checks initOutcome.
std::unique_ptr<TestStore> StoreConformance::reopen(
    const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> options = GetParam().options;
  for (const auto& [k, v] : extra) options[k] = v;
  return std::make_unique<TestStore>(location_.uri, options);
}

namespace {

// Wall-clock milliseconds since the epoch, the unit the mtime checks compare against, with 2 s of
// slack either side.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> Paths(const std::vector<Status>& entries) {
  std::vector<std::string> out;
  for (const Status& s : entries) out.push_back(s.path);
  return out;
}

}  // namespace

// ---- namespace ----

TEST_P(StoreConformance, MkdirCreatesADirectoryAndIsIdempotent) {
  // A directory's reported path is the store prefix plus the name with a trailing slash.
  ASSERT_TRUE(store().mkdir("/d").ok());
  EXPECT_TRUE(store().mkdir("/d").ok()) << "mkdir of an existing directory must succeed";
  Status st;
  ASSERT_TRUE(store().status("/d", &st).ok());
  EXPECT_EQ(st.type, OVK_TYPE_DIRECTORY);
  EXPECT_EQ(st.path, prefix() + "d/");
}

TEST_P(StoreConformance, MkdirRecursiveCreatesEveryLevel) {
  ASSERT_TRUE(store().mkdir("/a/b/c", true).ok());
  for (const char* p : {"/a", "/a/b", "/a/b/c"}) {
    Status st;
    ASSERT_TRUE(store().status(p, &st).ok()) << p;
    EXPECT_EQ(st.type, OVK_TYPE_DIRECTORY) << p;
  }
}

TEST_P(StoreConformance, MkdirWithoutParentFailsUnlessRecursive) {
  // The error message must name the full requested path, not only the missing parent.
  Outcome o = store().mkdir("/missing/child");
  EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND) << o;
  EXPECT_NE(o.message.find("/missing/child"), std::string::npos) << o;
}

// Writing below a directory that does not exist: a local file system
// refuses; on an object store the key implies its directories, which last
// while they hold something.
TEST_P(StoreConformance, WriteBelowAMissingDirectory) {
  Outcome o = store().writeFile("/a/b/c.bin", "abc");
  // Backends with real directories refuse the write; object-store-like targets take the branch
  // below.
  if (!GetParam().implicitDirectories) {
    EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND) << o;
    EXPECT_NE(o.message.find("/a/b/c.bin"), std::string::npos) << o;
    bool found = true;
    ASSERT_TRUE(store().exists("/a", &found).ok());
    EXPECT_FALSE(found) << "a refused write must create nothing";
    return;
  }
  ASSERT_TRUE(o.ok()) << o;
  Status st;
  ASSERT_TRUE(store().status("/a/b", &st).ok());
  EXPECT_EQ(st.type, OVK_TYPE_DIRECTORY);
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/a", false, &entries).ok());
  // The implied directory appears in its parent's listing like a made one, with a trailing slash.
  EXPECT_EQ(Paths(entries), std::vector<std::string>{prefix() + "a/b/"});
  ASSERT_TRUE(store().remove("/a/b/c.bin").ok());
  bool found = true;
  ASSERT_TRUE(store().exists("/a", &found).ok());
  EXPECT_FALSE(found) << "an implied directory must go with its last entry";
}

// What mkdir made lasts when emptied, by remove of a file or of a subtree.
TEST_P(StoreConformance, MkdirDirectoriesOutliveTheirEntries) {
  // Directories made by mkdir must survive both a file removal and a recursive subtree removal
  // inside them.
  ASSERT_TRUE(store().mkdir("/m/sub", true).ok());
  ASSERT_TRUE(store().writeFile("/m/sub/f", "x").ok());
  ASSERT_TRUE(store().remove("/m/sub/f").ok());
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/m/sub", false, &entries).ok());
  EXPECT_TRUE(entries.empty());
  ASSERT_TRUE(store().remove("/m/sub", true).ok());
  Status st;
  ASSERT_TRUE(store().status("/m", &st).ok()) << "the emptied parent made by mkdir";
  EXPECT_EQ(st.type, OVK_TYPE_DIRECTORY);
  // After the recursive remove, sub itself must be gone.
  EXPECT_EQ(store().remove("/m/sub").code, OVK_ERR_NOT_FOUND);
}

// With fs.quoll.create.checkParent every backend checks a writer's path
// as a local file system does (the local backend always does).
TEST_P(StoreConformance, StrictCreateRefusesWhatALocalFileSystemRefuses) {
  ASSERT_TRUE(store().mkdir("/dir").ok());
  ASSERT_TRUE(store().writeFile("/file", "keep").ok());
  // Only the reopened store carries the flag; the base store keeps the target's options and is
  // used afterwards to check the state.
  auto strict = reopen({{"fs.quoll.create.checkParent", "true"}});
  ASSERT_TRUE(strict->initOutcome().ok()) << strict->initOutcome();
  const struct {
    const char* path;
    int32_t code;
  } cases[] = {
      {"/missing/f", OVK_ERR_NOT_FOUND},   // no parent
      {"/dir", OVK_ERR_ALREADY_EXISTS},    // a directory at the path
  };
  for (const auto& c : cases) {
    Outcome o = strict->writeFile(c.path, "new");
    EXPECT_EQ(o.code, c.code) << c.path << ": " << o;
  }
  // Only failure is required here, since backends may report a file-as-parent with different
  // codes.
  EXPECT_NE(strict->writeFile("/file/f", "new").code, OVK_OK)
      << "a file is no parent directory";
  ASSERT_TRUE(strict->writeFile("/dir/f", "ok").ok());
  // A rename's destination is checked as a writer's is.
  Outcome o = strict->rename("/file", "/missing/f");
  // The failed rename's message must name the missing destination parent.
  EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND) << o;
  EXPECT_NE(o.message.find("/missing"), std::string::npos) << o;
  EXPECT_NE(strict->rename("/dir/f", "/file/f").code, OVK_OK) << "a file is no parent";
  // The base store confirms that neither strict write nor rename changed or created anything.
  std::string content;
  ASSERT_TRUE(store().readFile("/file", &content).ok());
  EXPECT_EQ(content, "keep");
  ASSERT_TRUE(store().readFile("/dir/f", &content).ok());
  EXPECT_EQ(content, "ok");
  bool found = true;
  ASSERT_TRUE(store().exists("/missing", &found).ok());
  EXPECT_FALSE(found);
}

TEST_P(StoreConformance, MkdirWhereAFileIsFailsWithWrongType) {
  ASSERT_TRUE(store().writeFile("/f", "x").ok());
  EXPECT_EQ(store().mkdir("/f").code, OVK_ERR_ALREADY_EXISTS);
  EXPECT_EQ(store().mkdir("/f/sub", true).code, OVK_ERR_ALREADY_EXISTS);
  std::string content;
  ASSERT_TRUE(store().readFile("/f", &content).ok());
  EXPECT_EQ(content, "x");
}

TEST_P(StoreConformance, ExistsTellsEntriesFromMissingPaths) {
  ASSERT_TRUE(store().mkdir("/dir").ok());
  ASSERT_TRUE(store().writeFile("/dir/file", "abc").ok());
  struct Case {
    const char* path;
    bool found;
  } cases[] = {{"/", true},         {"/dir", true},          {"/dir/", true},
               {"/dir/file", true}, {"/dir/missing", false}, {"/missing/deeper", false},
               {"/dir/file/below", false}};
  for (const Case& c : cases) {
    // found starts at the wrong answer, so a call that never writes it is caught.
    bool found = !c.found;
    Outcome o = store().exists(c.path, &found);
    EXPECT_TRUE(o.ok()) << c.path << " " << o;
    EXPECT_EQ(found, c.found) << c.path;
  }
}

TEST_P(StoreConformance, GetFileStatusDescribesAFile) {
  // Taken before the write, so the mtime window covers the whole write.
  int64_t before = NowMs();
  ASSERT_TRUE(store().writeFile("/file.bin", std::string(1234, 'z')).ok());
  Status st;
  ASSERT_TRUE(store().status("/file.bin", &st).ok());
  EXPECT_EQ(st.path, prefix() + "file.bin");
  EXPECT_EQ(st.type, OVK_TYPE_FILE);
  EXPECT_EQ(st.size, 1234);
  EXPECT_GE(st.mtime, before - 2000);
  EXPECT_LE(st.mtime, NowMs() + 2000);
  // Permission bits and owners are checked only where the target keeps POSIX permissions.
  if (GetParam().posixPermissions) {
    EXPECT_GE(st.perm, 0);
    EXPECT_LE(st.perm, 07777);
    EXPECT_FALSE(st.user.empty());
    EXPECT_FALSE(st.group.empty());
  }
}

TEST_P(StoreConformance, EtagTagsTheContentVersionOfFilesOnly) {
  ASSERT_TRUE(store().mkdir("/v/sub", true).ok());
  ASSERT_TRUE(store().writeFile("/v/f", "first").ok());
  Status first;
  ASSERT_TRUE(store().status("/v/f", &first).ok());
  Status dir;
  ASSERT_TRUE(store().status("/v/sub", &dir).ok());
  EXPECT_EQ(dir.etag, "") << "a directory has no content to version";
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/v", false, &entries).ok());
  std::string p = prefix() + "v/";
  // Listings are sorted; the file has no trailing slash and the directory has one, so entries[0]
  // is the file and entries[1] the directory.
  ASSERT_EQ(Paths(entries), (std::vector<std::string>{p + "f", p + "sub/"}));
  EXPECT_EQ(entries[1].etag, "");
  // A listing tags a file as its status does, so the two can be compared.
  EXPECT_EQ(entries[0].etag, first.etag);
  // A backend without content tags must report an empty etag for files too.
  if (!GetParam().contentVersionTags) {
    EXPECT_EQ(first.etag, "");
    return;
  }
  EXPECT_FALSE(first.etag.empty());
  EXPECT_EQ(first.etag.find('"'), std::string::npos) << "HTTP's quotes are not part of the tag";

  ASSERT_TRUE(store().writeFile("/v/f", "second").ok());
  Status second;
  ASSERT_TRUE(store().status("/v/f", &second).ok());
  EXPECT_NE(second.etag, first.etag) << "new content, new tag";
  // The recursive listing reuses entries; list clears it first on success.
  ASSERT_TRUE(store().list("/v", true, &entries).ok());
  ASSERT_EQ(Paths(entries), (std::vector<std::string>{p + "f", p + "sub/"}));
  EXPECT_EQ(entries[0].etag, second.etag) << "a recursive listing tags files too";
}

TEST_P(StoreConformance, GetFileStatusOfAMissingPathIsNotFoundNamingIt) {
  Outcome o = store().status("/no/such/entry");
  EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND);
  EXPECT_NE(o.message.find("/no/such/entry"), std::string::npos) << o;
}

TEST_P(StoreConformance, RemoveHandlesFilesDirectoriesAndErrors) {
  ASSERT_TRUE(store().mkdir("/full/sub", true).ok());
  ASSERT_TRUE(store().writeFile("/full/sub/f", "1").ok());
  ASSERT_TRUE(store().mkdir("/empty").ok());
  ASSERT_TRUE(store().writeFile("/plain", "2").ok());

  // The missing-path case is checked first, before any remove succeeds.
  EXPECT_EQ(store().remove("/missing").code, OVK_ERR_NOT_FOUND);
  Outcome o = store().remove("/full");
  EXPECT_EQ(o.code, OVK_ERR_NOT_EMPTY) << o;
  EXPECT_NE(o.message.find("/full"), std::string::npos) << o;
  bool found = false;
  store().exists("/full/sub/f", &found);
  EXPECT_TRUE(found) << "a refused remove must not delete anything";

  // Even a recursive remove of the root is refused.
  EXPECT_EQ(store().remove("/", true).code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(store().remove("/plain").ok());
  EXPECT_TRUE(store().remove("/empty").ok());
  EXPECT_TRUE(store().remove("/full", true).ok());
  // found is reused; each exists call overwrites it.
  for (const char* p : {"/plain", "/empty", "/full", "/full/sub/f"}) {
    store().exists(p, &found);
    EXPECT_FALSE(found) << p;
  }
}

TEST_P(StoreConformance, RenameMovesFilesAndDirectories) {
  ASSERT_TRUE(store().mkdir("/src/inner", true).ok());
  ASSERT_TRUE(store().writeFile("/src/inner/f", "payload").ok());
  // Renaming a directory moves its whole subtree, so the inner file is read back under /dst.
  ASSERT_TRUE(store().rename("/src", "/dst").ok());
  std::string content;
  ASSERT_TRUE(store().readFile("/dst/inner/f", &content).ok());
  EXPECT_EQ(content, "payload");
  bool found = true;
  store().exists("/src", &found);
  EXPECT_FALSE(found);

  ASSERT_TRUE(store().writeFile("/a", "new").ok());
  ASSERT_TRUE(store().writeFile("/b", "old").ok());
  ASSERT_TRUE(store().rename("/a", "/b").ok()) << "a file replaces a file";
  ASSERT_TRUE(store().readFile("/b", &content).ok());
  EXPECT_EQ(content, "new");
}

// A rename needs the destination's parent where a write does, and moving
// the last entry out of a directory keeps that directory only where
// directories are real or mkdir made it: nothing is written to keep a
// directory that only its keys implied.
TEST_P(StoreConformance, RenameNeedsAParentWhereAWriteDoes) {
  ASSERT_TRUE(store().writeFile("/f", "moved").ok());
  Outcome o = store().rename("/f", "/new/dir/g");
  std::string content;
  bool found = true;
  // Local file systems refuse the rename when the destination's parent is missing; stores with
  // implied directories create the path.
  if (!GetParam().implicitDirectories) {
    EXPECT_EQ(o.code, OVK_ERR_NOT_FOUND) << o;
    ASSERT_TRUE(store().readFile("/f", &content).ok());
    EXPECT_EQ(content, "moved");
    ASSERT_TRUE(store().exists("/new", &found).ok());
    EXPECT_FALSE(found) << "a refused rename must create nothing";
  } else {
    ASSERT_TRUE(o.ok()) << o;
    ASSERT_TRUE(store().readFile("/new/dir/g", &content).ok());
    EXPECT_EQ(content, "moved");
    ASSERT_TRUE(store().exists("/f", &found).ok());
    EXPECT_FALSE(found);
    // Moving the file back empties /new/dir, and the implied directories must vanish with it.
    ASSERT_TRUE(store().rename("/new/dir/g", "/f").ok());
    ASSERT_TRUE(store().exists("/new", &found).ok());
    EXPECT_FALSE(found) << "an implied directory must go with its last entry";
  }
  // Round-tripping through a mkdir-made directory must leave it present and empty.
  ASSERT_TRUE(store().mkdir("/m/sub", true).ok());
  ASSERT_TRUE(store().rename("/f", "/m/sub/f").ok());
  ASSERT_TRUE(store().rename("/m/sub/f", "/f").ok());
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/m/sub", false, &entries).ok()) << "the emptied mkdir directory";
  EXPECT_TRUE(entries.empty());
}

TEST_P(StoreConformance, FailedRenameKeepsTheSource) {
  ASSERT_TRUE(store().mkdir("/d/sub", true).ok());
  ASSERT_TRUE(store().writeFile("/d/f", "keep").ok());
  EXPECT_EQ(store().rename("/missing", "/x").code, OVK_ERR_NOT_FOUND);
  // Moving a directory into its own subtree is refused, as is renaming the root.
  EXPECT_EQ(store().rename("/d", "/d/sub/inside").code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store().rename("/", "/x").code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(store().rename("/d/f", "/d/f").ok()) << "renaming onto itself is a no-op";
  std::string content;
  ASSERT_TRUE(store().readFile("/d/f", &content).ok());
  EXPECT_EQ(content, "keep");
}

TEST_P(StoreConformance, ListDirIsCompleteSortedAndMarksDirectories) {
  // mkdir runs each iteration and relies on being idempotent. Each file's content is its own path,
  // so "/l/a" holds 4 bytes, as checked at the end.
  for (const char* f : {"/l/c", "/l/a", "/l/a-1", "/l/b/x"}) {
    ASSERT_TRUE(store().mkdir("/l/b", true).ok());
    ASSERT_TRUE(store().writeFile(f, f).ok());
  }
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/l", false, &entries).ok());
  std::string p = prefix() + "l/";
  // Byte-wise order puts "a" before "a-1" before "b/" before "c".
  EXPECT_EQ(Paths(entries),
            (std::vector<std::string>{p + "a", p + "a-1", p + "b/", p + "c"}));
  ASSERT_TRUE(store().list("/l/", true, &entries).ok());
  EXPECT_EQ(Paths(entries),
            (std::vector<std::string>{p + "a", p + "a-1", p + "b/", p + "b/x", p + "c"}));
  EXPECT_EQ(entries[2].type, OVK_TYPE_DIRECTORY);
  EXPECT_EQ(entries[0].type, OVK_TYPE_FILE);
  EXPECT_EQ(entries[0].size, 4);
}

TEST_P(StoreConformance, ListDirErrors) {
  ASSERT_TRUE(store().writeFile("/file", "x").ok());
  std::vector<Status> entries;
  EXPECT_EQ(store().list("/missing", false, &entries).code, OVK_ERR_NOT_FOUND);
  // Listing a file is reported as ALREADY_EXISTS, not as a type error.
  EXPECT_EQ(store().list("/file", false, &entries).code, OVK_ERR_ALREADY_EXISTS);
}

TEST_P(StoreConformance, ListDirOfAnEmptyDirectoryIsEmpty) {
  ASSERT_TRUE(store().mkdir("/e").ok());
  // entries starts with one element and truncated starts true, so the call must clear both.
  std::vector<Status> entries{Status()};
  bool truncated = true;
  ASSERT_TRUE(store().list("/e", true, &entries, &truncated).ok());
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(truncated);
}

TEST_P(StoreConformance, MaxEntriesCapsTheListingAndMarksItTruncated) {
  // Creates five empty files, /f0 through /f4, at the root.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store().writeFile("/f" + std::to_string(i), "").ok());
  auto capped = reopen({{"fs.list.max.entries", "3"}});
  ASSERT_TRUE(capped->initOutcome().ok()) << capped->initOutcome();
  std::vector<Status> entries;
  bool truncated = false;
  std::string marker;
  ASSERT_TRUE(capped->list("/", false, &entries, &truncated, &marker).ok());
  std::string p = prefix();
  EXPECT_EQ(Paths(entries), (std::vector<std::string>{p + "f0", p + "f1", p + "f2"}));
  EXPECT_TRUE(truncated);
  // The marker is the path of the last entry returned, here the third.
  EXPECT_EQ(marker, p + "f2");

  // The base store has no cap, so the same listing is complete and has no marker.
  ASSERT_TRUE(store().list("/", false, &entries, &truncated, &marker).ok());
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(marker, "");
}

TEST_P(StoreConformance, EveryReturnedPathIsAcceptedBack) {
  ASSERT_TRUE(store().mkdir("/r/sub", true).ok());
  ASSERT_TRUE(store().writeFile("/r/sub/f", "v").ok());
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/", true, &entries).ok());
  // Three entries in sorted order: r/, r/sub/ and the file r/sub/f, so entries[2] below is the
  // file.
  ASSERT_EQ(entries.size(), 3u);
  for (const Status& e : entries) {
    Status again;
    ASSERT_TRUE(store().status(e.path, &again).ok()) << e.path;
    EXPECT_EQ(again.path, e.path);
    std::vector<Status> below;
    if (e.type == OVK_TYPE_DIRECTORY) {
      EXPECT_TRUE(store().list(e.path, false, &below).ok());
    }
  }
  Status root;
  ASSERT_TRUE(store().status("/", &root).ok());
  // The root's path is the prefix itself, and that form is accepted back as a path.
  EXPECT_EQ(root.path, prefix());
  EXPECT_TRUE(store().status(root.path, nullptr).ok());
  EXPECT_TRUE(store().rename(entries[2].path, prefix() + "moved").ok());
  EXPECT_TRUE(store().remove(prefix() + "r", true).ok());
}

// Worked counts for the whole subtree: sizes 5+3+1 = 9, three files, and three directories (d1,
// d2, empty), not counting /s itself. For children only: a gives 5 bytes and one file, and d1 and
// empty give two directories.
TEST_P(StoreConformance, ContentSummaryCountsTheSubtreeOrTheChildren) {
  ASSERT_TRUE(store().mkdir("/s/d1/d2", true).ok());
  ASSERT_TRUE(store().writeFile("/s/a", "12345").ok());
  ASSERT_TRUE(store().writeFile("/s/d1/b", "123").ok());
  ASSERT_TRUE(store().writeFile("/s/d1/d2/c", "1").ok());
  ASSERT_TRUE(store().mkdir("/s/empty").ok());
  int64_t size = -1, files = -1, dirs = -1;
  ASSERT_TRUE(store().summary("/s", true, &size, &files, &dirs).ok());
  EXPECT_EQ(size, 9);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(dirs, 3);
  ASSERT_TRUE(store().summary("/s", false, &size, &files, &dirs).ok());
  EXPECT_EQ(size, 5);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(dirs, 2);
  // Summarising a file counts the file itself.
  ASSERT_TRUE(store().summary("/s/a", true, &size, &files, &dirs).ok());
  EXPECT_EQ(size, 5);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(store().summary("/none", true, &size, &files, &dirs).code, OVK_ERR_NOT_FOUND);
}

TEST_P(StoreConformance, SetPermissionIsReported) {
  // Skipped, not failed, on targets without permission bits.
  if (!GetParam().posixPermissions) GTEST_SKIP() << "no permission bits here";
  ASSERT_TRUE(store().writeFile("/p", "x").ok());
  ASSERT_TRUE(store().chmod("/p", 0640).ok());
  Status st;
  ASSERT_TRUE(store().status("/p", &st).ok());
  EXPECT_EQ(st.perm, 0640);
  // 010000 lies above 07777, so it is refused, like a negative mode.
  EXPECT_EQ(store().chmod("/p", 010000).code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store().chmod("/p", -1).code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(store().chmod("/missing", 0600).code, OVK_ERR_NOT_FOUND);
}

}  // namespace ovktest
