// The behaviour suite, continued: streams, atomic publication, threads and
// lifetimes.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/native/sdk/StoreConformance.h"

namespace ovktest {

namespace {

// Reduces a listing to its paths, in listing order, for whole-list comparisons.
std::vector<std::string> Paths(const std::vector<Status>& entries) {
  std::vector<std::string> out;
  for (const Status& s : entries) out.push_back(s.path);
  return out;
}

}  // namespace

// ---- streams ----

TEST_P(StoreConformance, WriteThenReadBackWithEndOfFileAsMinusOne) {
  std::string data(10000, '\0');
  // data[i] is i * 7 truncated to a char, so the bytes include '\0'. Because 7 is odd, each run of
  // 256 indices covers every byte value; for example i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(store().writeFile("/data", data).ok());
  Outcome o;
  ovk_io_context_t* s = store().open("/data", OVK_OPEN_READ, &o);
  ASSERT_NE(s, nullptr);
  std::string got;
  // The buffer is smaller than the file, so at least four reads are needed: 3000, 3000, 3000 and
  // 1000 bytes when each read fills the buffer.
  char buf[3000];
  int64_t n = 0;
  while (store().read(s, buf, sizeof buf, &n).ok() && n > 0) got.append(buf, n);
  // The loop also stops on a failed read, so checking for -1 tells a clean end of file apart from
  // an error or a zero count.
  EXPECT_EQ(n, -1) << "end of file is -1";
  EXPECT_EQ(got, data);
  EXPECT_TRUE(store().read(s, buf, sizeof buf, &n).ok());
  EXPECT_EQ(n, -1) << "reading again at the end is still -1, never 0";
  store().close(s);
  ovk_freeIOContext(s);
}

TEST_P(StoreConformance, PositionalReadsAcrossTheEnd) {
  ASSERT_TRUE(store().writeFile("/ten", "0123456789").ok());
  Outcome o;
  ovk_io_context_t* s = store().open("/ten", OVK_OPEN_READ, &o);
  ASSERT_NE(s, nullptr);
  // Each case gives offset, requested count, expected total and expected bytes. For example {8, 4,
  // 2, "89"}: only two bytes remain after offset 8 of ten. An offset at or past the end gives -1,
  // and a zero-byte request gives 0, not -1.
  struct Case {
    int64_t offset;
    uint64_t n;
    int64_t expect;
    const char* bytes;
  } cases[] = {{0, 4, 4, "0123"}, {8, 4, 2, "89"}, {10, 4, -1, ""}, {100, 1, -1, ""},
               {3, 0, 0, ""}};
  for (const Case& c : cases) {
    char buf[16] = {};
    // n starts at 99, so a call that leaves it unset fails.
    int64_t n = 99;
    ASSERT_TRUE(store().pread(s, buf, c.n, c.offset, &n).ok()) << c.offset;
    // A short positional read may come in pieces; ask again for the rest.
    while (n > 0 && n < c.expect) {
      // The n > 0 guard keeps -1 and 0 results out of the loop. A further result of 0 or less
      // stops it, so a store that ends early fails the count check instead of looping.
      int64_t more = 0;
      ASSERT_TRUE(store().pread(s, buf + n, c.n - n, c.offset + n, &more).ok());
      if (more <= 0) break;
      n += more;
    }
    EXPECT_EQ(n, c.expect) << "pread at " << c.offset;
    // Bytes are compared only for positive counts; the zeroed buffer holds nothing for the others.
    if (n > 0) {
      EXPECT_EQ(std::string(buf, n), c.bytes);
    }
  }
  // After five positional reads the stream position must still be 0.
  int64_t position = -1;
  ASSERT_TRUE(store().tell(s, &position).ok());
  EXPECT_EQ(position, 0) << "pread leaves the position alone";
  char buf[4];
  int64_t n = 0;
  // A negative offset is refused rather than read as an offset from the end.
  EXPECT_EQ(store().pread(s, buf, 4, -1, &n).code, OVK_ERR_INVALID_ARGUMENT);
  store().close(s);
  ovk_freeIOContext(s);
}

TEST_P(StoreConformance, PreadvReadsEveryRangeAndRefusesRangesPastTheEnd) {
  ASSERT_TRUE(store().writeFile("/v", "abcdefghijklmnopqrstuvwxyz").ok());
  Outcome o;
  ovk_io_context_t* s = store().open("/v", OVK_OPEN_READ, &o);
  ASSERT_NE(s, nullptr);
  // Each buffer is sized to its range: 3 bytes at 0 ("abc"), 5 at 20 ("uvwxy") and 1 at 10 ("k").
  // The ranges are neither ordered nor adjacent, and their total is 3 + 5 + 1 = 9.
  char b0[3], b1[5], b2[1];
  ovk_file_buffers_t* bufs = ovk_createFileBuffers();
  ovk_longs_t* lens = ovk_createLongs();
  ovk_longs_t* offs = ovk_createLongs();
  // The three lists are parallel: index i of each describes one range.
  for (auto [b, len, off] : {std::tuple<char*, int64_t, int64_t>{b0, 3, 0},
                             {b1, 5, 20},
                             {b2, 1, 10}}) {
    ovk_appendFileBuffer(bufs, b);
    ovk_appendLong(lens, len);
    ovk_appendLong(offs, off);
  }
  ovk_handle_ctx_t* c = store().ctx(s);
  // The total comes back as the return value, and the outcome is read separately from the context.
  int64_t total = ovk_preadv(c, bufs, lens, offs, nullptr);
  Outcome r = Take(c);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(total, 9);
  EXPECT_EQ(std::string(b0, 3), "abc");
  EXPECT_EQ(std::string(b1, 5), "uvwxy");
  EXPECT_EQ(std::string(b2, 1), "k");

  // A fourth range of 5 bytes at offset 24 would end at 29 on a 26-byte file. The whole call must
  // return -1 with an error rather than a short count.
  ovk_appendFileBuffer(bufs, b1);
  ovk_appendLong(lens, 5);
  ovk_appendLong(offs, 24);
  c = store().ctx(s);
  EXPECT_EQ(ovk_preadv(c, bufs, lens, offs, nullptr), -1);
  r = Take(c);
  EXPECT_EQ(r.code, OVK_ERR_INVALID_ARGUMENT) << "a range past the end must not pass silently";
  // One extra length makes lens five long while bufs and offs hold four.
  ovk_appendLong(lens, 1);
  c = store().ctx(s);
  ovk_preadv(c, bufs, lens, offs, nullptr);
  EXPECT_EQ(Take(c).code, OVK_ERR_INVALID_ARGUMENT) << "lists of different sizes";
  ovk_freeFileBuffers(bufs);
  ovk_freeLongs(lens);
  ovk_freeLongs(offs);
  store().close(s);
  ovk_freeIOContext(s);
}

TEST_P(StoreConformance, SeekTellAndLengthOnReadStreams) {
  ASSERT_TRUE(store().writeFile("/st", "0123456789").ok());
  Outcome o;
  ovk_io_context_t* s = store().open("/st", OVK_OPEN_READ, &o);
  ASSERT_NE(s, nullptr);
  int64_t v = -1;
  ASSERT_TRUE(store().length(s, &v).ok());
  EXPECT_EQ(v, 10);
  // seek reports the new position through v.
  ASSERT_TRUE(store().seek(s, 6, &v).ok());
  EXPECT_EQ(v, 6);
  char buf[8];
  int64_t n = 0;
  ASSERT_TRUE(store().read(s, buf, 8, &n).ok());
  // Reading 8 bytes from position 6 of a 10-byte file yields the 4 that remain.
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(store().tell(s, &v).ok());
  EXPECT_EQ(v, 10);
  // Seeking to 50 on a 10-byte file succeeds; the read there returns -1 like any read at the end.
  ASSERT_TRUE(store().seek(s, 50, &v).ok()) << "seeking past the end is allowed";
  ASSERT_TRUE(store().read(s, buf, 8, &n).ok());
  EXPECT_EQ(n, -1);
  EXPECT_EQ(store().seek(s, -1, &v).code, OVK_ERR_INVALID_ARGUMENT);
  store().close(s);
  ovk_freeIOContext(s);
}

TEST_P(StoreConformance, WriteStreamCountsBytesIncludingZeroLengthWrites) {
  Outcome o;
  ovk_io_context_t* s = store().open("/w", OVK_OPEN_WRITE, &o);
  ASSERT_NE(s, nullptr);
  int64_t v = -1;
  ASSERT_TRUE(store().write(s, "").ok()) << "a zero-length write succeeds";
  ASSERT_TRUE(store().tell(s, &v).ok());
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(store().write(s, "hello").ok());
  ASSERT_TRUE(store().write(s, std::string(300000, 'x')).ok());
  ASSERT_TRUE(store().tell(s, &v).ok());
  // 0 + 5 + 300000 = 300005. Both tell and length count the bytes accepted so far, before anything
  // is published.
  EXPECT_EQ(v, 300005);
  ASSERT_TRUE(store().length(s, &v).ok());
  EXPECT_EQ(v, 300005);
  char buf[4];
  int64_t n;
  // A write stream refuses reads.
  EXPECT_EQ(store().read(s, buf, 4, &n).code, OVK_ERR_INVALID_ARGUMENT)
      << "reading a write stream";
  ovk_handle_ctx_t* c = store().ctx(s);
  // flush is checked twice: through its boolean result and through the outcome recorded on the
  // context.
  EXPECT_TRUE(ovk_flush(c, nullptr));
  EXPECT_TRUE(Take(c).ok());
  ASSERT_TRUE(store().close(s).ok());
  ovk_freeIOContext(s);
  Status st;
  ASSERT_TRUE(store().status("/w", &st).ok());
  // The published size matches the count the stream reported.
  EXPECT_EQ(st.size, 300005);
}

TEST_P(StoreConformance, CloseTwiceSucceedsAndOtherCallsAfterCloseFail) {
  ASSERT_TRUE(store().writeFile("/c", "abc").ok());
  // For each direction: open, write if it is a writer, close twice, then make one call of that
  // direction on the closed stream.
  for (int32_t flags : {OVK_OPEN_READ, OVK_OPEN_WRITE}) {
    Outcome o;
    ovk_io_context_t* s = store().open("/c", flags, &o);
    ASSERT_NE(s, nullptr);
    if (flags != OVK_OPEN_READ) {
      // The writer rewrites the same "abc", so the final content check holds whether or not this
      // writer published.
      ASSERT_TRUE(store().write(s, "abc").ok());
    }
    EXPECT_TRUE(store().close(s).ok());
    EXPECT_TRUE(store().close(s).ok()) << "second close, flags " << flags;
    char buf[4];
    int64_t n;
    Outcome after = flags == OVK_OPEN_READ ? store().read(s, buf, 4, &n) : store().write(s, "z");
    EXPECT_EQ(after.code, OVK_ERR_INVALID_ARGUMENT) << after;
    ovk_freeIOContext(s);
  }
  std::string content;
  ASSERT_TRUE(store().readFile("/c", &content).ok());
  EXPECT_EQ(content, "abc");
}

TEST_P(StoreConformance, WriteTruncatesAndAppendKeepsTheBytes) {
  ASSERT_TRUE(store().writeFile("/t", "first").ok());
  ASSERT_TRUE(store().writeFile("/t", "2nd").ok());
  std::string content;
  ASSERT_TRUE(store().readFile("/t", &content).ok());
  EXPECT_EQ(content, "2nd");
  ASSERT_TRUE(store().writeFile("/t", "+more", OVK_OPEN_WRITE | OVK_OPEN_APPEND).ok());
  ASSERT_TRUE(store().readFile("/t", &content).ok());
  EXPECT_EQ(content, "2nd+more");
  // An append to a missing file creates it.
  ASSERT_TRUE(store().writeFile("/new-by-append", "x", OVK_OPEN_WRITE | OVK_OPEN_APPEND).ok());
  ASSERT_TRUE(store().readFile("/new-by-append", &content).ok());
  EXPECT_EQ(content, "x");
}

TEST_P(StoreConformance, OpenErrors) {
  ASSERT_TRUE(store().mkdir("/dir").ok());
  struct Case {
    const char* path;
    int32_t flags;
    // A missing file refuses a read with NOT_FOUND. A directory or the root refuses any open with
    // ALREADY_EXISTS. A flags value of 7, or append without write, gives INVALID_ARGUMENT.
    int32_t code;
  } cases[] = {{"/missing", OVK_OPEN_READ, OVK_ERR_NOT_FOUND},
               {"/dir", OVK_OPEN_READ, OVK_ERR_ALREADY_EXISTS},
               {"/dir", OVK_OPEN_WRITE, OVK_ERR_ALREADY_EXISTS},
               {"/", OVK_OPEN_READ, OVK_ERR_ALREADY_EXISTS},
               {"/x", 7, OVK_ERR_INVALID_ARGUMENT},
               {"/x", OVK_OPEN_APPEND, OVK_ERR_INVALID_ARGUMENT}};
  for (const Case& c : cases) {
    // An object store writes a key without asking what is there (see
    // StrictCreateRefusesWhatALocalFileSystemRefuses for the strict mode).
    if (GetParam().implicitDirectories && c.flags == OVK_OPEN_WRITE) continue;
    // ovk_open is called directly, not through the helper, so the returned pointer and the context
    // outcome are both seen. The error message must name the path.
    ovk_handle_ctx_t* ctx = store().ctx();
    ovk_io_context_t* s = ovk_open(ctx, c.path, c.flags, 0777, nullptr);
    Outcome o = Take(ctx);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(o.code, c.code) << c.path << " flags " << c.flags << " " << o;
    EXPECT_NE(o.message.find(c.path), std::string::npos) << o;
    ovk_freeIOContext(s);
  }
}

// ---- atomic publish ----

TEST_P(StoreConformance, AWriterIsInvisibleUntilClose) {
  ASSERT_TRUE(store().writeFile("/pub", "previous").ok());
  Outcome o;
  ovk_io_context_t* w = store().open("/pub", OVK_OPEN_WRITE, &o);
  ASSERT_NE(w, nullptr);
  ovk_io_context_t* fresh = store().open("/fresh", OVK_OPEN_WRITE, &o);
  ASSERT_NE(fresh, nullptr);
  // 1 MiB is written and flushed before the checks, so data pushed out by a flush must still stay
  // invisible. Take drains the flush outcome without judging it.
  ASSERT_TRUE(store().write(w, std::string(1 << 20, 'n')).ok());
  ASSERT_TRUE(store().write(fresh, "abc").ok());
  ovk_handle_ctx_t* c = store().ctx(w);
  ovk_flush(c, nullptr);
  Take(c);

  std::string content;
  ASSERT_TRUE(store().readFile("/pub", &content).ok());
  EXPECT_EQ(content, "previous") << "readers see the old content while a writer is open";
  bool found = true;
  store().exists("/fresh", &found);
  EXPECT_FALSE(found) << "a new file does not exist before close";
  std::vector<Status> entries;
  // The listing of the root must show only /pub: neither /fresh nor any temporary object of the
  // open writers.
  ASSERT_TRUE(store().list("/", false, &entries).ok());
  EXPECT_EQ(Paths(entries), std::vector<std::string>{prefix() + "pub"})
      << "no temporary entry is listed";

  ASSERT_TRUE(store().close(w).ok());
  ASSERT_TRUE(store().close(fresh).ok());
  ovk_freeIOContext(w);
  ovk_freeIOContext(fresh);
  ASSERT_TRUE(store().readFile("/pub", &content).ok());
  // Only close publishes: /pub now holds the 1 MiB and /fresh exists.
  EXPECT_EQ(content, std::string(1 << 20, 'n'));
  store().exists("/fresh", &found);
  EXPECT_TRUE(found);
}

// A copy between two streams appends the rest of the source, wherever
// the source stands and whatever the writer holds before and after; the
// backends copy whole objects by the storage itself and fall back to a
// buffer otherwise, and every combination must give the same bytes.
TEST_P(StoreConformance, CopyFromAppendsTheRestOfTheSource) {
  const std::string source = "0123456789abcdef";
  // For example, "everything": the writer gets "head-", the reader skips 5 bytes, the copy adds
  // "56789abcdef" (11 bytes), then "-tail" is written. copied is 11, tell is 5 + 11 = 16, and the
  // file reads "head-56789abcdef-tail". "from-the-end" skips all 16 bytes and copies 0.
  struct Case {
    const char* name;
    std::string content;  // of the source file
    std::string before;   // written to the writer before the copy
    int64_t skip;         // read from the source before the copy
    std::string after;    // written after it
  } cases[] = {{"whole", source, "", 0, ""},
               {"empty-source", "", "", 0, ""},
               {"after-writes", source, "head-", 0, ""},
               {"from-the-middle", source, "", 5, ""},
               {"then-writes", source, "", 0, "-tail"},
               {"everything", source, "head-", 5, "-tail"},
               {"from-the-end", source, "head-", 16, "-tail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own paths, so nothing needs resetting between cases.
    const std::string from = std::string("/src-") + c.name;
    const std::string to = std::string("/copy-") + c.name;
    ASSERT_TRUE(store().writeFile(from, c.content).ok());
    Outcome o;
    ovk_io_context_t* r = store().open(from, OVK_OPEN_READ, &o);
    ASSERT_NE(r, nullptr) << o;
    ovk_io_context_t* w = store().open(to, OVK_OPEN_WRITE, &o);
    ASSERT_NE(w, nullptr) << o;
    // One byte larger than skip, so the buffer is never empty; the one-byte end-of-file read below
    // uses it even when skip is 0.
    std::vector<char> skipped(static_cast<size_t>(c.skip) + 1);
    int64_t got = 0;
    if (c.skip > 0) {
      ASSERT_TRUE(store().read(r, skipped.data(), c.skip, &got).ok());
      ASSERT_EQ(got, c.skip);
    }
    if (!c.before.empty()) {
      ASSERT_TRUE(store().write(w, c.before).ok());
    }

    int64_t copied = -1;
    o = store().copyFrom(w, r, &copied);
    ASSERT_TRUE(o.ok()) << o;
    // For example, empty-source gives 0 - 0 = 0 and from-the-middle gives 16 - 5 = 11.
    int64_t rest = static_cast<int64_t>(c.content.size()) - c.skip;
    EXPECT_EQ(copied, rest);
    int64_t position = -1;
    ASSERT_TRUE(store().tell(w, &position).ok());
    EXPECT_EQ(position, static_cast<int64_t>(c.before.size()) + rest);
    bool found = true;
    store().exists(to, &found);
    EXPECT_FALSE(found) << "the copy appears only at close";
    ASSERT_TRUE(store().read(r, skipped.data(), 1, &got).ok());
    EXPECT_EQ(got, -1) << "the source is left at its end";

    if (!c.after.empty()) {
      ASSERT_TRUE(store().write(w, c.after).ok());
    }
    o = store().close(w);
    ASSERT_TRUE(o.ok()) << o;
    ASSERT_TRUE(store().close(r).ok());
    ovk_freeIOContext(w);
    ovk_freeIOContext(r);
    std::string content;
    ASSERT_TRUE(store().readFile(to, &content).ok());
    EXPECT_EQ(content, c.before + c.content.substr(static_cast<size_t>(c.skip)) + c.after);
  }
}

TEST_P(StoreConformance, CopyFromTakesAReaderOfAnotherStore) {
  ASSERT_TRUE(store().writeFile("/elsewhere", "bytes of the other store").ok());
  // A second store opened with no options supplies the reader, so the copy crosses store
  // instances.
  auto other = reopen({});
  ASSERT_TRUE(other->initOutcome().ok()) << other->initOutcome();
  Outcome o;
  ovk_io_context_t* r = other->open("/elsewhere", OVK_OPEN_READ, &o);
  ASSERT_NE(r, nullptr) << o;
  ovk_io_context_t* w = store().open("/here", OVK_OPEN_WRITE, &o);
  ASSERT_NE(w, nullptr) << o;
  int64_t copied = -1;
  o = store().copyFrom(w, r, &copied);
  ASSERT_TRUE(o.ok()) << o;
  // 24 is the length of "bytes of the other store".
  EXPECT_EQ(copied, 24);
  ASSERT_TRUE(store().close(w).ok());
  // The reader is closed through the store that opened it.
  ASSERT_TRUE(other->close(r).ok());
  ovk_freeIOContext(w);
  ovk_freeIOContext(r);
  std::string content;
  ASSERT_TRUE(store().readFile("/here", &content).ok());
  EXPECT_EQ(content, "bytes of the other store");
}

TEST_P(StoreConformance, CopyFromRefusesStreamsOfTheWrongDirection) {
  ASSERT_TRUE(store().writeFile("/f", "data").ok());
  Outcome o;
  ovk_io_context_t* r = store().open("/f", OVK_OPEN_READ, &o);
  ovk_io_context_t* r2 = store().open("/f", OVK_OPEN_READ, &o);
  ovk_io_context_t* w = store().open("/g", OVK_OPEN_WRITE, &o);
  ovk_io_context_t* w2 = store().open("/h", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(r && r2 && w && w2);
  // A reader that is closed before it is ever used.
  ovk_io_context_t* closed = store().open("/f", OVK_OPEN_READ, &o);
  ASSERT_TRUE(store().close(closed).ok());
  struct Case {
    const char* name;
    ovk_io_context_t* to;
    ovk_io_context_t* from;
  } cases[] = {{"into a reader", r, r2},
               {"from a writer", w, w2},
               {"onto itself", w, w},
               {"from nothing", w, nullptr},
               {"from a closed reader", w, closed}};
  // copied starts at 0, so each refusal must actually set it to -1.
  for (const Case& c : cases) {
    int64_t copied = 0;
    o = store().copyFrom(c.to, c.from, &copied);
    EXPECT_EQ(o.code, OVK_ERR_INVALID_ARGUMENT) << c.name << ": " << o;
    EXPECT_EQ(copied, -1) << c.name;
  }
  // Nothing reached the writer: it still publishes an empty file.
  ASSERT_TRUE(store().close(w).ok());
  std::string content = "?";
  ASSERT_TRUE(store().readFile("/g", &content).ok());
  EXPECT_EQ(content, "");
  for (ovk_io_context_t* s : {r, r2, w, w2, closed}) ovk_freeIOContext(s);
}

// Every stream call takes a handle of either direction, but only a stream
// of the call's direction serves it. The others get these answers, which
// callers match to the letter, and get them only after what every call
// gets first: a closed or abandoned stream says so, whatever the call.
TEST_P(StoreConformance, CallsOfTheOtherDirectionGetFixedAnswers) {
  ASSERT_TRUE(store().writeFile("/r", "data").ok());
  Outcome o;
  ovk_io_context_t* r = store().open("/r", OVK_OPEN_READ, &o);
  ovk_io_context_t* w = store().open("/w", OVK_OPEN_WRITE, &o);
  ovk_io_context_t* w2 = store().open("/w2", OVK_OPEN_WRITE, &o);
  ovk_io_context_t* closedR = store().open("/r", OVK_OPEN_READ, &o);
  ovk_io_context_t* closedW = store().open("/cw", OVK_OPEN_WRITE, &o);
  ovk_io_context_t* abandonedW = store().open("/aw", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(r && w && w2 && closedR && closedW && abandonedW);
  ASSERT_TRUE(store().close(closedR).ok());
  ASSERT_TRUE(store().close(closedW).ok());
  // abandonedW is discarded through the raw call, and only the recorded outcome is checked.
  ovk_handle_ctx_t* abandoning = store().ctx(abandonedW);
  ovk_abandon(abandoning, nullptr);
  ASSERT_TRUE(Take(abandoning).ok());

  char buf[4];
  // No ranges: a reader would read nothing.
  ovk_file_buffers_t* buffers = ovk_createFileBuffers();
  ovk_longs_t* lengths = ovk_createLongs();
  ovk_longs_t* offsets = ovk_createLongs();
  using Call = std::function<void(ovk_handle_ctx_t*)>;
  // Each Call makes one stream call and ignores its return. The result is read from the context
  // afterwards.
  const Call read = [&](ovk_handle_ctx_t* c) { ovk_read(c, buf, 4, nullptr); };
  const Call pread = [&](ovk_handle_ctx_t* c) { ovk_pread(c, buf, 4, 0, nullptr); };
  const Call preadv = [&](ovk_handle_ctx_t* c) {
    ovk_preadv(c, buffers, lengths, offsets, nullptr);
  };
  // A descriptor that no call could use: the direction is answered first.
  const Call readToFd = [](ovk_handle_ctx_t* c) { ovk_readToFd(c, -1, 0, nullptr, nullptr); };
  const Call writeFromFd = [](ovk_handle_ctx_t* c) {
    ovk_writeFromFd(c, -1, 0, nullptr, nullptr);
  };
  // Seeking a writer forward is unsupported, but a negative offset is refused as an invalid
  // argument, as the expected answers below show.
  const Call seek = [](ovk_handle_ctx_t* c) { ovk_seek(c, 1, nullptr); };
  const Call seekBack = [](ovk_handle_ctx_t* c) { ovk_seek(c, -1, nullptr); };
  const Call write = [](ovk_handle_ctx_t* c) { ovk_write(c, "z", 1, nullptr); };
  const Call flush = [](ovk_handle_ctx_t* c) { ovk_flush(c, nullptr); };
  const Call abandon = [](ovk_handle_ctx_t* c) { ovk_abandon(c, nullptr); };
  // Builds a Call that copies into the handle's stream from the given source.
  auto copyFrom = [](ovk_io_context_t* source) -> Call {
    return [source](ovk_handle_ctx_t* c) { ovk_copyFrom(c, source, nullptr); };
  };
  const char* kWriting = ": the stream was opened for writing";
  const char* kReading = ": the stream was opened for reading";
  struct Case {
    const char* name;
    ovk_io_context_t* stream;
    Call call;
    int32_t code;
    // Messages are compared exactly. The closed and abandoned cases show the state answered before
    // the direction: a write to a closed reader says "closed", not "opened for reading". A refused
    // copy names the stream at fault, as with /w2 as a source.
    std::string message;
  } cases[] = {
      {"read of a writer", w, read, OVK_ERR_INVALID_ARGUMENT, std::string("read /w") + kWriting},
      {"pread of a writer", w, pread, OVK_ERR_INVALID_ARGUMENT,
       std::string("pread /w") + kWriting},
      {"preadv of a writer", w, preadv, OVK_ERR_INVALID_ARGUMENT,
       std::string("preadv /w") + kWriting},
      {"readToFd of a writer", w, readToFd, OVK_ERR_INVALID_ARGUMENT,
       std::string("readToFd /w") + kWriting},
      {"seek of a writer", w, seek, OVK_ERR_NOT_SUPPORTED,
       "seek /w: a write stream only appends; seek is not supported"},
      {"seek of a writer to a negative offset", w, seekBack, OVK_ERR_INVALID_ARGUMENT,
       "seek /w: negative offset -1"},
      {"write to a reader", r, write, OVK_ERR_INVALID_ARGUMENT,
       std::string("write /r") + kReading},
      {"writeFromFd to a reader", r, writeFromFd, OVK_ERR_INVALID_ARGUMENT,
       std::string("writeFromFd /r") + kReading},
      {"abandon of a reader", r, abandon, OVK_ERR_INVALID_ARGUMENT,
       std::string("abandon /r") + kReading},
      {"flush of a reader: nothing is buffered", r, flush, OVK_OK, ""},
      {"copy into a reader", r, copyFrom(w2), OVK_ERR_INVALID_ARGUMENT,
       std::string("copyFrom /r") + kReading},
      {"copy from a writer", w, copyFrom(w2), OVK_ERR_INVALID_ARGUMENT,
       std::string("copyFrom /w2") + kWriting},
      {"read of a closed writer", closedW, read, OVK_ERR_INVALID_ARGUMENT,
       "read /cw: the stream is closed"},
      {"read of an abandoned writer", abandonedW, read, OVK_ERR_INVALID_ARGUMENT,
       "read /aw: the stream was abandoned"},
      {"seek of a closed writer", closedW, seek, OVK_ERR_INVALID_ARGUMENT,
       "seek /cw: the stream is closed"},
      {"write to a closed reader", closedR, write, OVK_ERR_INVALID_ARGUMENT,
       "write /r: the stream is closed"},
      {"flush of a closed reader", closedR, flush, OVK_ERR_INVALID_ARGUMENT,
       "flush /r: the stream is closed"},
      {"abandon of a closed reader: nothing to discard", closedR, abandon, OVK_OK, ""},
      {"copy into a closed writer from a writer", closedW, copyFrom(w2),
       OVK_ERR_INVALID_ARGUMENT, "copyFrom /cw: the stream is closed"},
      {"copy from a closed writer", w, copyFrom(closedW), OVK_ERR_INVALID_ARGUMENT,
       "copyFrom /cw: the stream is closed"},
  };
  for (const Case& c : cases) {
    ovk_handle_ctx_t* ctx = store().ctx(c.stream);
    // Each outcome is taken right after its call, so one case's answer cannot carry into the next.
    c.call(ctx);
    Outcome got = Take(ctx);
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got;
    EXPECT_EQ(got.message, c.message) << c.name;
  }
  ovk_freeFileBuffers(buffers);
  ovk_freeLongs(lengths);
  ovk_freeLongs(offsets);
  // The refusals reached neither stream: the writer publishes nothing but
  // what it was given, and the reader reads from where it was.
  ASSERT_TRUE(store().write(w, "ok").ok());
  ASSERT_TRUE(store().close(w).ok());
  std::string content;
  ASSERT_TRUE(store().readFile("/w", &content).ok());
  EXPECT_EQ(content, "ok");
  int64_t n = 0;
  // r is still at position 0, so it reads all four bytes "data".
  ASSERT_TRUE(store().read(r, buf, 4, &n).ok());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "data");
  store().close(r);
  for (ovk_io_context_t* s : {r, w, w2, closedR, closedW, abandonedW}) ovk_freeIOContext(s);
}

TEST_P(StoreConformance, AnAbandonedWriterLeavesThePreviousContent) {
  ASSERT_TRUE(store().writeFile("/keep", "previous").ok());
  Outcome o;
  ovk_io_context_t* w = store().open("/keep", OVK_OPEN_WRITE, &o);
  ovk_io_context_t* a = store().open("/keep", OVK_OPEN_WRITE | OVK_OPEN_APPEND, &o);
  ovk_io_context_t* n = store().open("/never", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(w != nullptr && a != nullptr && n != nullptr);
  ASSERT_TRUE(store().write(w, "partial").ok());
  ASSERT_TRUE(store().write(a, "partial").ok());
  ASSERT_TRUE(store().write(n, "partial").ok());
  // The writers are freed without close or abandon, and the listing must show nothing but /keep.
  ovk_freeIOContext(w);
  ovk_freeIOContext(a);
  ovk_freeIOContext(n);
  std::string content;
  ASSERT_TRUE(store().readFile("/keep", &content).ok());
  EXPECT_EQ(content, "previous");
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/", true, &entries).ok());
  EXPECT_EQ(Paths(entries), std::vector<std::string>{prefix() + "keep"});
}

// A reader opened before its file was replaced goes on reading the version
// it opened or, where the storage keeps no old version, fails; it never
// returns bytes of the new version, nor a mix of the two.
TEST_P(StoreConformance, AReaderOfAReplacedFileKeepsItsVersionOrFails) {
  ASSERT_TRUE(store().writeFile("/ver", "version-one").ok());
  Outcome o;
  ovk_io_context_t* r = store().open("/ver", OVK_OPEN_READ, &o);
  ASSERT_NE(r, nullptr) << o;
  // The replacement is 12 bytes against the 11 of the opened version, so bytes of the new version
  // would show in the comparison.
  ASSERT_TRUE(store().writeFile("/ver", "version-two!").ok());
  // pread from offset 0 runs first, and read from the stream position second; both must see
  // version-one.
  for (bool positional : {true, false}) {
    SCOPED_TRACE(positional ? "pread" : "read");
    char buf[32];
    int64_t n = 0;
    o = positional ? store().pread(r, buf, sizeof buf, 0, &n)
                   : store().read(r, buf, sizeof buf, &n);
    // A store that pins versions must succeed. Any store that does succeed must return the old
    // bytes, and a failure must name the path.
    if (GetParam().pinsOpenedVersion || o.ok()) {
      // A store that keeps no old version may still answer from bytes it
      // fetched while opening: they are the opened version's.
      ASSERT_TRUE(o.ok()) << o;
      // A count of -1 is clamped to 0, so an end of file compares as an empty string and fails.
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "version-one");
    } else {
      EXPECT_NE(o.message.find("/ver"), std::string::npos) << o;
    }
  }
  store().close(r);
  ovk_freeIOContext(r);
}

// ---- threads and lifetimes ----

TEST_P(StoreConformance, ManyThreadsReadWriteAndListOneStore) {
  constexpr int kThreads = 8;
  // 8 threads write 20 files each, 160 in all under /mt. Every name is distinct and every size
  // too: t = 3, i = 4 gives 1034 bytes of 'd'.
  constexpr int kFiles = 20;
  ASSERT_TRUE(store().mkdir("/mt").ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string path = "/mt/t" + std::to_string(t) + "-" + std::to_string(i);
        std::string data(1000 + t * 10 + i, static_cast<char>('a' + t));
        std::string back;
        std::vector<Status> entries;
        // Any failing step of one iteration counts one failure. The listing taken while other
        // threads write need only succeed.
        if (!store().writeFile(path, data).ok() || !store().readFile(path, &back).ok() ||
            back != data || !store().list("/mt", false, &entries).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Status> entries;
  ASSERT_TRUE(store().list("/mt", false, &entries).ok());
  // Once every thread has finished, the listing of /mt holds all 160 files.
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kFiles));
}

TEST_P(StoreConformance, EverythingFailsCleanlyAfterDestroyStore) {
  ASSERT_TRUE(store().writeFile("/x", "abc").ok());
  Outcome o;
  ovk_io_context_t* r = store().open("/x", OVK_OPEN_READ, &o);
  ovk_io_context_t* w = store().open("/y", OVK_OPEN_WRITE, &o);
  ASSERT_TRUE(r != nullptr && w != nullptr);
  // The store is destroyed while a reader and a writer are still open.
  ASSERT_TRUE(store().destroy().ok());

  char buf[4];
  int64_t n = 0;
  EXPECT_EQ(store().read(r, buf, 4, &n).code, OVK_ERR_NOT_INITIALISED);
  // A refused read reports -1 bytes.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(store().write(w, "z").code, OVK_ERR_NOT_INITIALISED);
  EXPECT_EQ(store().close(w).code, OVK_ERR_NOT_INITIALISED);
  bool found = true;
  EXPECT_EQ(store().exists("/x", &found).code, OVK_ERR_NOT_INITIALISED);
  // A refused exists leaves found false.
  EXPECT_FALSE(found);
  EXPECT_EQ(store().mkdir("/d").code, OVK_ERR_NOT_INITIALISED);
  // Destroying twice is refused like any other call.
  EXPECT_EQ(store().destroy().code, OVK_ERR_NOT_INITIALISED);
  ovk_freeIOContext(r);
  ovk_freeIOContext(w);

  // A fresh store on the same backend must not find /y, which was only ever written by the cut-off
  // writer.
  auto again = reopen({});
  ASSERT_TRUE(again->initOutcome().ok());
  found = true;
  again->exists("/y", &found);
  EXPECT_FALSE(found) << "a writer cut off by destroyStore publishes nothing";
}

}  // namespace ovktest
