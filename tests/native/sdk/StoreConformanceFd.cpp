// The behaviour suite, continued: ovk_writeFromFd and ovk_readToFd, between
// a stream and a descriptor of the caller's.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/native/sdk/StoreConformance.h"

namespace ovktest {
namespace {

// Beyond one part and one read-ahead chunk of every backend, and not a
// multiple of either.
const int64_t kLarge = (12 << 20) + 7;

// Byte i is 'a' + (7 * i mod 26), so the pattern repeats every 26 bytes and a chunk that is
// dropped, doubled or moved by an amount that is not a multiple of 26 shows up as different
// content.
std::string Pattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  return bytes;
}

// A local regular file of the caller's, open read-write, removed at the end.
class CallerFile {
 public:
  // On open failure fd_ is left at -1, and the test goes on with a reported failure rather than
  // stopping in the constructor.
  explicit CallerFile(const std::string& bytes, int flags = O_RDWR) {
    WriteLocalFile(dir_.path() + "/f", bytes);
    fd_ = ::open((dir_.path() + "/f").c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  // The body closes the descriptor before the member dir_ is destroyed, so the file is closed
  // before its directory goes.
  ~CallerFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // The file is read back by path, not through fd_, so checking the contents never moves the
  // descriptor's offset that the tests compare afterwards.
  std::string contents() const { return ReadLocalFile(dir_.path() + "/f"); }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Memory whose first `good` bytes read and write through /proc/self/mem
// and whose next bytes fail with EIO: a shared mapping of a file cut short
// under it. A descriptor that fails part-way, on demand.
class FailingMemory {
 public:
  // The file is sized and mapped at good + 2 MiB, filled with Pattern(good), then cut back to good
  // bytes. The 2 MiB past good stay mapped but lose their backing file.
  explicit FailingMemory(int64_t good) : good_(good) {
    int fd = ::open((dir_.path() + "/m").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The extra 2 MiB give the transfer mapped addresses past `good` to run into, so it fails on
    // them instead of on unmapped memory.
    EXPECT_EQ(::ftruncate(fd, good + (2 << 20)), 0);
    void* map = ::mmap(nullptr, static_cast<size_t>(good + (2 << 20)), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<char*>(map);
    std::string bytes = Pattern(good);
    std::copy(bytes.begin(), bytes.end(), base_);
    // The bytes were copied in while the file was still full length. After this cut, only the
    // first `good` bytes of the mapping have file data behind them.
    EXPECT_EQ(::ftruncate(fd, good), 0);
    ::close(fd);
    // It is opened read-write because writeFromFd reads through it and readToFd writes through it.
    mem_ = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    EXPECT_GE(mem_, 0);
  }
  // The mapping is removed at the same full length it was created with, not at the length of the
  // truncated file.
  ~FailingMemory() {
    ::close(mem_);
    ::munmap(base_, static_cast<size_t>(good_ + (2 << 20)));
  }
  int fd() const { return mem_; }
  // Offsets in /proc/self/mem are virtual addresses, so offset() + k addresses byte k of the
  // mapping, for example offset() + good is the first failing byte.
  int64_t offset() const { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(base_)); }

 private:
  TempDir dir_;
  int64_t good_;
  char* base_ = nullptr;
  int mem_ = -1;
};

// The call gets no options, and its outcome is taken from the stream's context. The bool result
// must agree with that outcome.
Outcome WriteFromFd(TestStore& store, ovk_io_context_t* w, int fd, int64_t offset,
                    int64_t* count) {
  ovk_handle_ctx_t* c = store.ctx(w);
  bool ok = ovk_writeFromFd(c, fd, offset, count, nullptr);
  Outcome o = Take(c);
  EXPECT_EQ(ok, o.ok());
  return o;
}

// Mirrors WriteFromFd: the same context, null options and a check that the bool result matches the
// outcome.
Outcome ReadToFd(TestStore& store, ovk_io_context_t* r, int fd, int64_t offset,
                 int64_t* count) {
  ovk_handle_ctx_t* c = store.ctx(r);
  bool ok = ovk_readToFd(c, fd, offset, count, nullptr);
  Outcome o = Take(c);
  EXPECT_EQ(ok, o.ok());
  return o;
}

}  // namespace

TEST_P(StoreConformance, WriteFromFdAppendsTheFileFromAnOffset) {
  struct Case {
    const char* name;
    std::string content;  // of the caller's file
    int64_t offset;
    std::string before;   // written to the writer before
    std::string after;    // and after
  } cases[] = {{"whole", "0123456789", 0, "", ""},
               {"from-the-middle", "0123456789", 4, "", ""},
               {"between-writes", "0123456789", 2, "head-", "-tail"},
               {"empty", "", 0, "", ""},
               {"past-the-end", "0123", 9, "head", ""},
               {"large", Pattern(kLarge), 0, "", ""},
               {"large-after-writes", Pattern(kLarge), 3, "head-", "-tail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = std::string("/from-fd-") + c.name;
    CallerFile file(c.content);
    // The descriptor's own offset is moved to 1 so the test can show the transfer reads at
    // c.offset and leaves the owner's offset at 1.
    ASSERT_EQ(::lseek(file.fd(), 1, SEEK_SET), 1);
    Outcome o;
    ovk_io_context_t* w = store().open(to, OVK_OPEN_WRITE, &o);
    ASSERT_NE(w, nullptr) << o;
    if (!c.before.empty()) {
      ASSERT_TRUE(store().write(w, c.before).ok());
    }
    // -1 is a value no transfer reports, so a call that never sets count fails the size check.
    int64_t count = -1;
    o = WriteFromFd(store(), w, file.fd(), c.offset, &count);
    ASSERT_TRUE(o.ok()) << o;
    // The expected bytes are the content from c.offset on, or nothing past its end. For
    // "past-the-end", "0123" at offset 9 gives no bytes, count 0, and the file "head".
    std::string expected =
        c.offset < static_cast<int64_t>(c.content.size())
            ? c.content.substr(static_cast<size_t>(c.offset))
            : std::string();
    EXPECT_EQ(count, static_cast<int64_t>(expected.size()));
    int64_t position = -1;
    ASSERT_TRUE(store().tell(w, &position).ok());
    // The writer's position counts every byte written so far. For "between-writes" that is 5 for
    // "head-" plus 8 for "23456789", so 13.
    EXPECT_EQ(position, static_cast<int64_t>(c.before.size() + expected.size()));
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 1) << "the descriptor's offset is its owner's";
    // found starts true, so an exists call that fails to set it does not pass as "not there".
    bool found = true;
    store().exists(to, &found);
    EXPECT_FALSE(found) << "the file appears only at close";
    if (!c.after.empty()) {
      ASSERT_TRUE(store().write(w, c.after).ok());
    }
    o = store().close(w);
    ASSERT_TRUE(o.ok()) << o;
    ovk_freeIOContext(w);
    std::string content;
    ASSERT_TRUE(store().readFile(to, &content).ok());
    // Using == with EXPECT_TRUE prints only sizes on a mismatch, not two 12 MiB strings.
    EXPECT_TRUE(content == c.before + expected + c.after) << "content of " << content.size()
                                                          << " bytes differs";
  }
}

TEST_P(StoreConformance, ReadToFdWritesTheRestOfTheStreamAtAnOffset) {
  struct Case {
    const char* name;
    std::string content;  // of the stored file
    int64_t skip;         // read from the stream before
    std::string existing; // in the caller's file before
    int64_t offset;       // where the bytes go in it
    int flags;            // of the caller's descriptor
  } cases[] = {{"whole", "0123456789", 0, "", 0, O_RDWR},
               {"rest-at-an-offset", "0123456789", 4, "........", 3, O_RDWR},
               {"empty", "", 0, "keep", 0, O_RDWR},
               {"at-the-end", "0123", 4, "keep", 2, O_RDWR},
               {"appending", "0123456789", 1, "old-", 0, O_WRONLY | O_APPEND},
               {"large", Pattern(kLarge), 0, "", 0, O_RDWR},
               {"large-from-the-middle", Pattern(kLarge), 5, "xy", 2, O_RDWR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = std::string("/to-fd-") + c.name;
    ASSERT_TRUE(store().writeFile(from, c.content).ok());
    CallerFile file(c.existing, c.flags);
    Outcome o;
    ovk_io_context_t* r = store().open(from, OVK_OPEN_READ, &o);
    ASSERT_NE(r, nullptr) << o;
    // The buffer has one byte more than skip, so it also holds the one-byte read at the end when
    // skip is 0.
    std::string skipped(static_cast<size_t>(c.skip) + 1, '\0');
    int64_t got = 0;
    if (c.skip > 0) {
      ASSERT_TRUE(store().read(r, skipped.data(), static_cast<uint64_t>(c.skip), &got).ok());
      ASSERT_EQ(got, c.skip);
    }
    int64_t count = -1;
    o = ReadToFd(store(), r, file.fd(), c.offset, &count);
    ASSERT_TRUE(o.ok()) << o;
    std::string rest = c.content.substr(static_cast<size_t>(c.skip));
    EXPECT_EQ(count, static_cast<int64_t>(rest.size()));
    // A read of -1 bytes after the transfer means the stream is at its end. The transfer must
    // consume the whole rest of the stream.
    ASSERT_TRUE(store().read(r, skipped.data(), 1, &got).ok());
    EXPECT_EQ(got, -1) << "the stream is left at its end";
    std::string expected;
    // With O_APPEND, a positional write on Linux goes to the end of the file whatever the offset,
    // so the rest lands after the existing bytes.
    if ((c.flags & O_APPEND) != 0) {
      expected = c.existing + rest;
    } else {
      expected = c.existing;
      // Otherwise the rest overlays the existing bytes at c.offset, growing the file as needed.
      // For "rest-at-an-offset", "........" with "456789" at 3 gives "...456789", 9 bytes.
      if (expected.size() < c.offset + rest.size()) expected.resize(c.offset + rest.size());
      expected.replace(static_cast<size_t>(c.offset), rest.size(), rest);
    }
    std::string written = file.contents();
    EXPECT_TRUE(written == expected) << written.size() << " bytes, " << expected.size()
                                     << " expected";
    // The CallerFile descriptor starts at offset 0 and nothing here moves it, so any other value
    // means the transfer used the descriptor's own offset.
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0) << "the descriptor's offset is its owner's";
    ASSERT_TRUE(store().close(r).ok());
    ovk_freeIOContext(r);
  }
}

TEST_P(StoreConformance, FdTransfersRefuseDescriptorsThatCannotServe) {
  ASSERT_TRUE(store().writeFile("/f", "stored bytes").ok());
  CallerFile readOnly("source", O_RDONLY);
  CallerFile writeOnly("target", O_WRONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // The byte makes the read end readable at once, so a refusal of the pipe cannot come from an
  // empty pipe.
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  struct Case {
    const char* name;
    bool toStore;  // writeFromFd (else readToFd)
    int fd;
    int64_t offset;
  } cases[] = {{"write-from-no-descriptor", true, -1, 0},
               {"write-from-a-negative-offset", true, readOnly.fd(), -1},
               {"write-from-a-write-only-file", true, writeOnly.fd(), 0},
               {"write-from-a-pipe", true, pipeFds[0], 0},
               {"read-to-no-descriptor", false, -1, 0},
               {"read-to-a-negative-offset", false, writeOnly.fd(), -5},
               {"read-to-a-read-only-file", false, readOnly.fd(), 0},
               {"read-to-a-pipe", false, pipeFds[1], 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    ovk_io_context_t* s =
        c.toStore ? store().open("/f", OVK_OPEN_WRITE, &o) : store().open("/f", OVK_OPEN_READ, &o);
    ASSERT_NE(s, nullptr) << o;
    int64_t count = -1;
    o = c.toStore ? WriteFromFd(store(), s, c.fd, c.offset, &count)
                  : ReadToFd(store(), s, c.fd, c.offset, &count);
    // Each case is refused as an invalid argument with nothing moved, count 0, before any byte is
    // transferred.
    EXPECT_EQ(o.code, OVK_ERR_INVALID_ARGUMENT) << o;
    EXPECT_EQ(count, 0);
    // Only cases with a real descriptor and an offset that is not negative must name the
    // descriptor's number in the message.
    if (c.fd >= 0 && c.offset >= 0) {
      EXPECT_NE(o.message.find("descriptor " + std::to_string(c.fd)), std::string::npos) << o;
    }
    // The writer is abandoned, not closed, so /f is never replaced. The read below checks it still
    // holds "stored bytes".
    if (c.toStore) {
      ovk_handle_ctx_t* ctx = store().ctx(s);
      EXPECT_TRUE(ovk_abandon(ctx, nullptr));
      Take(ctx);
    } else {
      ASSERT_TRUE(store().close(s).ok());
    }
    ovk_freeIOContext(s);
    std::string content;
    ASSERT_TRUE(store().readFile("/f", &content).ok());
    EXPECT_EQ(content, "stored bytes");
  }
  // Each direction refuses a stream opened for the other.
  Outcome o;
  ovk_io_context_t* r = store().open("/f", OVK_OPEN_READ, &o);
  ovk_io_context_t* w = store().open("/g", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  int64_t count = -1;
  EXPECT_EQ(WriteFromFd(store(), r, readOnly.fd(), 0, &count).code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ReadToFd(store(), w, writeOnly.fd(), 0, &count).code, OVK_ERR_INVALID_ARGUMENT);
  ovk_freeIOContext(r);
  ovk_freeIOContext(w);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_P(StoreConformance, ADescriptorFailingPartWayLeavesNothingPublished) {
  // Past the first part: a multipart upload is under way when it fails. A
  // whole number of pages: the kernel serves the rest of the last page of a
  // mapping past the end of its file as zeros.
  const int64_t good = (6 << 20) + ::sysconf(_SC_PAGESIZE);
  FailingMemory memory(good);
  ASSERT_TRUE(store().writeFile("/keep", "previous").ok());
  Outcome o;
  ovk_io_context_t* w = store().open("/keep", OVK_OPEN_WRITE, &o);
  ASSERT_NE(w, nullptr) << o;
  int64_t count = -1;
  // The offset is the mapping's address, so the transfer reads `good` pattern bytes and then hits
  // the unbacked pages.
  o = WriteFromFd(store(), w, memory.fd(), memory.offset(), &count);
  EXPECT_EQ(o.code, OVK_ERR_IO) << o;
  EXPECT_NE(o.message.find("Input/output error"), std::string::npos) << o;
  // count reports the bytes taken from the descriptor before the failure, not 0.
  EXPECT_EQ(count, good);
  EXPECT_FALSE(store().close(w).ok()) << "a broken writer never publishes";
  ovk_handle_ctx_t* ctx = store().ctx(w);
  // After the failed close, abandon must still succeed and release the writer so the context can
  // be freed.
  EXPECT_TRUE(ovk_abandon(ctx, nullptr));
  Take(ctx);
  ovk_freeIOContext(w);
  std::string content;
  ASSERT_TRUE(store().readFile("/keep", &content).ok());
  // The earlier content of /keep survives the failed replacement whole.
  EXPECT_EQ(content, "previous");

  // The other way: the bytes up to the failure are in place, then it stops.
  ASSERT_TRUE(store().writeFile("/big", Pattern(kLarge)).ok());
  ovk_io_context_t* r = store().open("/big", OVK_OPEN_READ, &o);
  ASSERT_NE(r, nullptr) << o;
  // The 12 MiB file is larger than `good`, so writing it into the mapping fails at the same
  // address. The first `good` bytes are written and count reports them.
  o = ReadToFd(store(), r, memory.fd(), memory.offset(), &count);
  EXPECT_EQ(o.code, OVK_ERR_IO) << o;
  EXPECT_EQ(count, good);
  // A reader whose descriptor failed can still be closed normally.
  ASSERT_TRUE(store().close(r).ok());
  ovk_freeIOContext(r);
}

}  // namespace ovktest
