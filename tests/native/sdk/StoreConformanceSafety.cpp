// The behaviour every backend keeps when a write or a rename fails: a
// writer can be abandoned without publishing anything, a rename replaces
// its destination in one step or leaves both sides as they were, and
// concurrent appends never lose bytes silently.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/native/sdk/StoreConformance.h"

namespace ovktest {
namespace {

// Reduces a listing to its paths, in the order the listing returned them, so a whole listing is
// checked in one comparison; an empty listing gives an empty vector.
std::vector<std::string> Paths(const std::vector<Status>& entries) {
  std::vector<std::string> out;
  for (const Status& s : entries) out.push_back(s.path);
  return out;
}

// Discards the stream through its handle context and then takes the outcome recorded on that
// context. The boolean from ovk_abandon must agree with whether that outcome is OK, so a backend
// that answers one way and records the other fails here. The outcome is returned so callers can
// check its code.
Outcome Abandon(TestStore& store, ovk_io_context_t* s) {
  ovk_handle_ctx_t* c = store.ctx(s);
  bool r = ovk_abandon(c, nullptr);
  Outcome o = Take(c);
  EXPECT_EQ(r, o.ok()) << "abandon returned " << r << " with " << o;
  return o;
}

// One abandon scenario: the open flags, whether an earlier version of the file exists, and how
// many bytes the writer holds when it is abandoned.
struct AbandonCase {
  const char* name;
  int32_t flags;
  bool existing;  // the file holds "previous" before the writer opens
  size_t bytes;   // written before abandoning
};

// Opens /f with the case's flags and writes c.bytes bytes of 'p'. It abandons twice and checks
// that a later write and close are both refused. It then checks that /f still holds "previous", or
// does not exist, and that the listing shows /f or nothing at all.
void CheckAbandon(TestStore& store, const std::string& prefix, const AbandonCase& c) {
  if (c.existing) {
    ASSERT_TRUE(store.writeFile("/f", "previous").ok());
  }
  Outcome o;
  ovk_io_context_t* w = store.open("/f", c.flags, &o);
  ASSERT_NE(w, nullptr) << o;
  ASSERT_TRUE(store.write(w, std::string(c.bytes, 'p')).ok());
  EXPECT_TRUE(Abandon(store, w).ok());
  EXPECT_TRUE(Abandon(store, w).ok()) << "a second abandon is harmless";
  // Once abandoned, the stream refuses writes, and close (next) refuses as well instead of
  // publishing what was written.
  Outcome write = store.write(w, "z");
  EXPECT_EQ(write.code, OVK_ERR_INVALID_ARGUMENT) << write;
  Outcome close = store.close(w);
  EXPECT_EQ(close.code, OVK_ERR_INVALID_ARGUMENT) << "an abandoned writer never publishes";
  // The context is still freed by the caller even though close was refused.
  ovk_freeIOContext(w);

  std::string content;
  Outcome read = store.readFile("/f", &content);
  if (c.existing) {
    ASSERT_TRUE(read.ok()) << read;
    EXPECT_EQ(content, "previous");
  } else {
    EXPECT_EQ(read.code, OVK_ERR_NOT_FOUND) << read;
  }
  std::vector<Status> entries;
  ASSERT_TRUE(store.list("/", true, &entries).ok());
  // Listed paths carry the store's prefix, so the expected entry is prefix + "f". A part upload
  // left behind under any other name would make the vectors differ.
  EXPECT_EQ(Paths(entries), c.existing ? std::vector<std::string>{prefix + "f"}
                                       : std::vector<std::string>{})
      << "nothing of the abandoned writer is listed";
}

}  // namespace

// Covers truncating and appending writers over an existing file, and writers that create a new
// file. (6 << 20) + 1 = 6291457 bytes, past the 5 MiB part size, so the multipart cases abandon
// after an upload has begun.
TEST_P(StoreConformance, AbandonLeavesThePreviousContentAndNothingElse) {
  // Past one part (5 MiB for quoll://), a multipart upload has started.
  const AbandonCase cases[] = {
      {"truncate_small", OVK_OPEN_WRITE, true, 100},
      {"truncate_multipart", OVK_OPEN_WRITE, true, (6 << 20) + 1},
      {"append", OVK_OPEN_WRITE | OVK_OPEN_APPEND, true, 100},
      {"new_file", OVK_OPEN_WRITE, false, 100},
      {"new_file_multipart", OVK_OPEN_WRITE, false, (6 << 20) + 1},
  };
  for (const AbandonCase& c : cases) {
    // Labels failures with the case name.
    SCOPED_TRACE(c.name);
    CheckAbandon(store(), prefix(), c);
    // Resets /f so the next case's existing flag describes the real state. The outcome is ignored
    // because in the new-file cases /f never exists.
    store().remove("/f");
  }
}

TEST_P(StoreConformance, AbandonAfterCloseKeepsThePublishedFileAndReadersAreRefused) {
  Outcome o;
  ovk_io_context_t* w = store().open("/f", OVK_OPEN_WRITE, &o);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(store().write(w, "published").ok());
  ASSERT_TRUE(store().close(w).ok());
  // Abandoning a writer that already published is accepted and changes nothing: the file keeps
  // "published".
  EXPECT_TRUE(Abandon(store(), w).ok());
  ovk_freeIOContext(w);
  std::string content;
  ASSERT_TRUE(store().readFile("/f", &content).ok());
  EXPECT_EQ(content, "published");

  ovk_io_context_t* r = store().open("/f", OVK_OPEN_READ, &o);
  ASSERT_NE(r, nullptr);
  // A reader has nothing to discard, so abandon is refused with OVK_ERR_INVALID_ARGUMENT; the
  // reader's later close is not checked.
  EXPECT_EQ(Abandon(store(), r).code, OVK_ERR_INVALID_ARGUMENT);
  store().close(r);
  ovk_freeIOContext(r);
}

// A rename replaces a file or an empty directory at the destination, of
// either type, and refuses a non-empty directory; a refused rename changes
// neither side.
TEST_P(StoreConformance, RenameReplacesOrLeavesBothSidesAsTheyWere) {
  // dstKind is compared as a string below: "file" makes /d a file holding "old", and the other
  // kinds make /d a directory. "full" also puts /d/kept in it.
  struct Case {
    const char* name;
    bool srcIsDir;
    const char* dstKind;  // "file", "empty", "full"
    int32_t code;
  } cases[] = {
      {"file_onto_file", false, "file", OVK_OK},
      {"file_onto_empty_dir", false, "empty", OVK_OK},
      {"dir_onto_file", true, "file", OVK_OK},
      {"dir_onto_empty_dir", true, "empty", OVK_OK},
      {"file_onto_full_dir", false, "full", OVK_ERR_NOT_EMPTY},
      {"dir_onto_full_dir", true, "full", OVK_ERR_NOT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both sides before each case, since the previous case may have left a file or a
    // directory there. The outcomes are ignored because the paths may be missing.
    store().remove("/s", true);
    store().remove("/d", true);
    // A directory source holds one file, /s/inner, so a moved directory is recognised by reading
    // /d/inner.
    const std::string srcFile = c.srcIsDir ? "/s/inner" : "/s";
    if (c.srcIsDir) {
      ASSERT_TRUE(store().mkdir("/s").ok());
    }
    ASSERT_TRUE(store().writeFile(srcFile, "source").ok());
    std::string dstKind = c.dstKind;
    if (dstKind == "file") {
      ASSERT_TRUE(store().writeFile("/d", "old").ok());
    } else {
      ASSERT_TRUE(store().mkdir("/d").ok());
      if (dstKind == "full") {
        ASSERT_TRUE(store().writeFile("/d/kept", "old").ok());
      }
    }

    // For example, dir_onto_file: /s is a directory holding inner and /d is a file holding "old".
    // The rename must succeed, /d/inner must read "source", and /s must be gone.
    Outcome o = store().rename("/s", "/d");
    EXPECT_EQ(o.code, c.code) << o;
    std::string content;
    if (c.code == OVK_OK) {
      const std::string moved = c.srcIsDir ? "/d/inner" : "/d";
      ASSERT_TRUE(store().readFile(moved, &content).ok());
      EXPECT_EQ(content, "source");
      // found starts true, so a store that leaves it unset fails the check.
      bool found = true;
      store().exists("/s", &found);
      EXPECT_FALSE(found);
    } else {
      // Only the "full" cases are refused, so /d/kept exists here and must still hold "old".
      ASSERT_TRUE(store().readFile(srcFile, &content).ok());
      EXPECT_EQ(content, "source");
      ASSERT_TRUE(store().readFile("/d/kept", &content).ok());
      EXPECT_EQ(content, "old");
    }
  }
}

TEST_P(StoreConformance, FailedRenameKeepsTheDestination) {
  ASSERT_TRUE(store().mkdir("/d").ok());
  ASSERT_TRUE(store().writeFile("/d/e", "destination").ok());
  // A directory onto a path inside itself is refused before anything moves.
  EXPECT_EQ(store().rename("/d", "/d/e").code, OVK_ERR_INVALID_ARGUMENT)
      << "a directory cannot move inside itself";
  EXPECT_EQ(store().rename("/missing", "/d/e").code, OVK_ERR_NOT_FOUND);
  // /d is not empty because it holds /d/e itself, so this gives OVK_ERR_NOT_EMPTY, as
  // file_onto_full_dir does.
  EXPECT_EQ(store().rename("/d/e", "/d").code, OVK_ERR_NOT_EMPTY)
      << "a file onto the directory that holds it";
  std::string content;
  ASSERT_TRUE(store().readFile("/d/e", &content).ok());
  EXPECT_EQ(content, "destination");
}

// Each append either lands or fails at close with an error; the file
// holds exactly the bytes of the appends that reported success.
TEST_P(StoreConformance, ConcurrentAppendsNeverLoseBytesSilently) {
  // Starting from an empty file makes the final size equal to the number of one-byte appends that
  // landed.
  ASSERT_TRUE(store().writeFile("/log", "").ok());
  constexpr int kThreads = 2;
  // 2 threads of 25 appends give at most 50 appends, each of one byte: 'a' from thread 0 and 'b'
  // from thread 1.
  constexpr int kAppends = 25;
  std::atomic<int> landed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAppends; ++i) {
        Outcome o;
        ovk_io_context_t* a = store().open("/log", OVK_OPEN_WRITE | OVK_OPEN_APPEND, &o);
        // A refused open is neither landed nor lost, so it is skipped without counting.
        if (a == nullptr) continue;
        if (store().write(a, std::string(1, static_cast<char>('a' + t))).ok()) {
          Outcome closed = store().close(a);
          if (closed.ok()) {
            // Both threads increment landed, hence the atomic.
            ++landed;
          } else {
            // A failed close must explain itself, and the writer is then abandoned; Abandon's own
            // EXPECT checks that its result and outcome agree.
            EXPECT_FALSE(closed.message.empty());
            Abandon(store(), a);
          }
        }
        ovk_freeIOContext(a);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string content;
  ASSERT_TRUE(store().readFile("/log", &content).ok());
  // Only the byte count is compared, since the order of the two threads' bytes is not fixed.
  EXPECT_EQ(static_cast<int>(content.size()), landed.load())
      << "every append that reported success is in the file, and no other";
  // Without this, a store where every append fails would pass, because 0 equals 0.
  EXPECT_GT(landed.load(), 0);
}

// Names of 200, 230 and 255 characters, after the leading slash, are each written, appended to,
// and read back as "one+two". Each is then renamed to /short and back. Each length uses its own
// path.
TEST_P(StoreConformance, NamesUpToTheLongestAllowedCanBeWrittenAndAppended) {
  for (size_t length : {200u, 230u, 255u}) {
    const std::string path = "/" + std::string(length, 'n');
    ASSERT_TRUE(store().writeFile(path, "one").ok()) << length;
    ASSERT_TRUE(store().writeFile(path, "+two", OVK_OPEN_WRITE | OVK_OPEN_APPEND).ok())
        << length;
    std::string content;
    ASSERT_TRUE(store().readFile(path, &content).ok()) << length;
    EXPECT_EQ(content, "one+two") << length;
    ASSERT_TRUE(store().rename(path, "/short").ok()) << length;
    ASSERT_TRUE(store().rename("/short", path).ok()) << length;
  }
}

}  // namespace ovktest
