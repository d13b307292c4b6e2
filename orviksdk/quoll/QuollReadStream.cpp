#include "orviksdk/quoll/QuollReadStream.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "orviksdk/core/FdTransfer.h"
#include "orviksdk/core/RangeGroups.h"
#include "orviksdk/quoll/Etag.h"

namespace ovk::quoll {
namespace {

// The merged ranges of one scatter read held at once, at most.
constexpr int64_t kScatterBytesInFlight = 64 << 20;
// The window after a seek away from the sequential position.
constexpr int64_t kRandomWindow = 256 << 10;

}  // namespace

// An expected value left empty is not checked. MD5 comes from the ETag only when the client checks
// MD5 and the ETag is one, and it is lowercased to compare with the computed hex. CRC32C is
// whatever the answer carried, possibly empty.
ExpectedDigests ExpectedDigests::Of(const S3Client& client, const ObjectHead& head) {
  ExpectedDigests out;
  if (client.readsCheckMd5() && head.etagIsMd5) {
    out.md5Hex = UnquoteEtag(head.etag);
    for (char& c : out.md5Hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (client.readsCheckCrc32c()) out.crc32c = head.crc32c;
  return out;
}

Error ExpectedDigests::check(const ContentDigest& digest, const std::string& what) const {
  if (!crc32c.empty() && digest.crc32cBase64() != crc32c) {
    return Error::Io(what + ": the bytes read do not match the object's checksum: the store's "
                     "CRC32C is " + crc32c + ", the bytes' " + digest.crc32cBase64());
  }
  if (!md5Hex.empty() && digest.md5Hex() != md5Hex) {
    return Error::Io(what + ": the bytes read do not match the object's checksum: the store's "
                     "MD5 (ETag) is " + md5Hex + ", the bytes' " + digest.md5Hex());
  }
  return Error();
}

Error ExpectedDigests::checkBytes(const char* data, size_t size, const std::string& what) const {
  ContentDigest digest = start();
  digest.update(data, size);
  return check(digest, what);
}

QuollReadStream::QuollReadStream(std::shared_ptr<const QuollStore> store,
                                 std::string key, ObjectHead opened, std::string versionId,
                                 std::vector<char> firstBytes, ExpectedDigests expected)
    : store_(std::move(store)),
      key_(std::move(key)),
      size_(opened.size),
      etag_(std::move(opened.etag)),
      versionId_(std::move(versionId)),
      metadata_(std::move(opened.metadata)),
      chunkBytes_(store_->settings.readAheadBytes),
      maxDepth_(static_cast<size_t>(store_->settings.readAheadConcurrency)),
      window_(std::move(firstBytes)),
      windowLength_(static_cast<int64_t>(window_.size())),
      expected_(std::move(expected)) {
  // The bytes from Open count against the shared I/O budget as a window's worth, the same reserve
  // readWindow keeps while a window is held.
  if (!window_.empty()) windowReserve_ = store_->ioBudget->take(kRandomWindow);
  // A running digest is kept only when two things hold. First, the first window did not cover the
  // object; Open checks a covered one itself. Second, there is a value to compare with, or a
  // CRC32C the store may report later. With an 8 MiB object and a 64 KiB first window, the rest is
  // digested as it is read.
  const bool wholeHeld = windowLength_ >= size_;
  const bool lookUp = expected_.crc32c.empty() && store_->client->mayReportCrc32c();
  if (!wholeHeld && (!expected_.empty() || lookUp)) {
    digest_ = std::make_unique<ContentDigest>(!expected_.md5Hex.empty(),
                                              !expected_.crc32c.empty() || lookUp);
  }
}

Error QuollReadStream::Open(std::shared_ptr<const QuollStore> store, const std::string& key,
                            const std::string& versionId, int64_t window,
                            std::unique_ptr<ReadStream>* out) {
  S3Client& client = *store->client;
  std::vector<char> first(static_cast<size_t>(window));
  int64_t got = 0;
  ObjectHead head;
  // One ranged GET from offset 0 gives the first bytes along with the object's ETag and size. A
  // file that fits the window therefore opens with a single request.
  Error error = client.getRange(key, 0, window, first.data(), &got, "", &head, versionId, true);
  if (!error.ok()) return error;
  first.resize(static_cast<size_t>(got));
  if (head.size < 0 || head.etag.empty()) {
    // An empty object has no range to answer with, nor a size in its
    // answer: its HEAD tells both, and nothing fetched is kept.
    error = client.headObject(key, &head, versionId, true);
    if (!error.ok()) return error;
    first.clear();
  }
  ExpectedDigests expected = ExpectedDigests::Of(client, head);
  // Only a wholly fetched object is checked here, with at most two attempts. The second attempt is
  // a fresh GET of the whole object, pinned to the ETag and version just seen, which overwrites
  // the same bytes.
  if (head.size == got && !expected.empty()) {
    const std::string what = "read " + client.bucket() + "/" + key;
    for (int attempt = 1;; ++attempt) {
      error = expected.checkBytes(first.data(), first.size(), what);
      if (error.ok() || attempt == 2) break;
      error = client.getRange(key, 0, head.size, first.data(), &got, head.etag, nullptr, versionId);
      if (!error.ok()) return error;
      if (got != head.size) {
        return Error::Io(what + ": " + std::to_string(got) + " of " + std::to_string(head.size) +
                         " bytes arrived when read again");
      }
    }
    if (!error.ok()) return error;
  }
  *out = std::make_unique<QuollReadStream>(std::move(store), key, std::move(head), versionId,
                                           std::move(first), std::move(expected));
  return Error();
}

std::string QuollReadStream::describe() const {
  return store_->client->bucket() + "/" + key_;
}

// Feeds bytes to the running digest only while they arrive in order from 0. Any gap or overlap,
// such as a seek, drops the digest for good. When the count reaches the size, the digest is moved
// out, so the comparison happens once.
Error QuollReadStream::digestDelivered(int64_t offset, const char* data, int64_t n) {
  if (!digest_) return Error();
  if (offset != digested_) {
    digest_.reset();
    return Error();
  }
  digest_->update(data, static_cast<size_t>(n));
  digested_ += n;
  if (digested_ < size_) return Error();
  std::unique_ptr<ContentDigest> digest = std::move(digest_);
  // A ranged GET's answer never carries the CRC32C: the store is asked.
  if (expected_.crc32c.empty() && store_->client->mayReportCrc32c()) {
    ObjectHead head;
    // A HEAD's CRC32C is used only when the object still has the ETag read at open. Otherwise only
    // the MD5, if any, is compared.
    if (store_->client->headObject(key_, &head, versionId_, true).ok() && head.etag == etag_) {
      expected_.crc32c = head.crc32c;
    }
  }
  return expected_.check(*digest, "read " + describe());
}

QuollReadStream::~QuollReadStream() { dropAhead(); }

Error QuollReadStream::fetch(int64_t offset, int64_t length, char* dst,
                             int64_t* got) const {
  Error error = store_->client->getRange(key_, offset, length, dst, got, etag_, nullptr,
                                         versionId_);
  if (!error.ok()) return error;
  return checkComplete(offset, length, *got);
}

bool QuollReadStream::copyHeld(int64_t offset, int64_t length, char* dst) const {
  if (offset < windowStart_ || offset + length > windowStart_ + windowLength_) return false;
  std::memcpy(dst, window_.data() + (offset - windowStart_), static_cast<size_t>(length));
  return true;
}

Error QuollReadStream::checkComplete(int64_t offset, int64_t length, int64_t got) const {
  // Every range asked for lies inside the size read at open, and every GET
  // insists on that version: fewer bytes are a fault, never the end.
  if (got == length) return Error();
  return Error::Io("read " + store_->client->bucket() + "/" + key_ + ": " +
                   std::to_string(got) + " of " + std::to_string(length) +
                   " bytes at offset " + std::to_string(offset) + " arrived (object of " +
                   std::to_string(size_) + " bytes)");
}

// Queues chunks of chunkBytes_ from nextAhead_ until depth_ are in flight or the object ends; a 20
// MiB object with 8 MiB chunks gets 8, 8 and 4 MiB. With a sink descriptor, each chunk writes
// straight to it at sinkBase_ plus its offset and leaves data null. Otherwise filling stops when
// the budget refuses a chunk's bytes.
void QuollReadStream::fillAhead() {
  while (ahead_.size() < depth_ && nextAhead_ < size_) {
    Chunk chunk;
    chunk.start = nextAhead_;
    chunk.length = std::min(chunkBytes_, size_ - nextAhead_);
    if (sinkFd_ >= 0) {
      // Holds no bytes, so takes no budget; the pool's threads bound it.
      S3Client* client = store_->client.get();
      chunk.got = std::make_shared<int64_t>(0);
      chunk.done = store_->io->submit(
          [client, key = key_, etag = etag_, versionId = versionId_, got = chunk.got,
           fd = sinkFd_, at = sinkBase_ + chunk.start, abandoned = sinkAbandoned_,
           start = chunk.start, length = chunk.length] {
            return client->getRangeToFd(key, start, length, fd, at, got.get(), etag,
                                        versionId, abandoned.get());
          });
      nextAhead_ += chunk.length;
      ahead_.push_back(std::move(chunk));
      continue;
    }
    chunk.lease = store_->ioBudget->tryTake(chunk.length);
    if (chunk.lease == nullptr) return;
    chunk.data = std::make_shared<std::vector<char>>(static_cast<size_t>(chunk.length));
    chunk.got = std::make_shared<int64_t>(0);
    // The request holds what it writes to (and the budget it uses), never
    // the store: the store's pool finishes it before the client goes. It
    // lets go of both before its result is ready, so that a stream that has
    // read the chunk can lease its bytes again for the next one at once.
    S3Client* client = store_->client.get();
    chunk.done = store_->io->submit(
        [client, key = key_, etag = etag_, versionId = versionId_, data = chunk.data,
         got = chunk.got, lease = chunk.lease, start = chunk.start]() mutable {
          Error error = client->getRange(key, start, static_cast<int64_t>(data->size()),
                                         data->data(), got.get(), etag, nullptr, versionId);
          data.reset();
          lease.reset();
          return error;
        });
    nextAhead_ += chunk.length;
    ahead_.push_back(std::move(chunk));
  }
}

// A null data marks a chunk writing to a descriptor. Such chunks are told to stop through the
// shared flag and are awaited, then a fresh flag replaces the raised one for the next transfer.
// depth_ returns to 0, so read-ahead restarts at one chunk.
void QuollReadStream::dropAhead() {
  const bool writing = std::any_of(ahead_.begin(), ahead_.end(),
                                   [](const Chunk& chunk) { return chunk.data == nullptr; });
  if (writing) {
    // The caller may close or reuse the descriptor once readToFd returns:
    // nothing may write to it after that.
    sinkAbandoned_->store(true);
    for (const Chunk& chunk : ahead_) {
      if (chunk.data == nullptr) chunk.done.wait();
    }
    sinkAbandoned_ = std::make_shared<std::atomic<bool>>(false);
  }
  ahead_.clear();
  depth_ = 0;
}

// Unlike dropAhead, clears the chunks without raising the flag or waiting on them, and forgets the
// sink descriptor.
void QuollReadStream::afterFork() {
  ahead_.clear();
  depth_ = 0;
  sinkFd_ = -1;
}

// Called only when position_ lies in the front chunk. A failed or short chunk drops the whole
// queue. Reaching the chunk's end pops it, deepens the queue by one up to maxDepth_ (1, 2, 3, 4
// with the defaults) and queues more at once.
Error QuollReadStream::readAhead(char* buffer, int64_t want, int64_t* got) {
  Chunk& chunk = ahead_.front();
  Error error = chunk.done.get();
  if (error.ok()) error = checkComplete(chunk.start, chunk.length, *chunk.got);
  if (!error.ok()) {
    dropAhead();
    return error;
  }
  int64_t offset = position_ - chunk.start;
  int64_t take = std::min(want, chunk.length - offset);
  std::memcpy(buffer, chunk.data->data() + offset, static_cast<size_t>(take));
  position_ += take;
  sequentialEnd_ = position_;
  if (position_ >= chunk.start + chunk.length) {
    ahead_.pop_front();
    depth_ = std::min(depth_ + 1, maxDepth_);
    fillAhead();
  }
  *got = take;
  return Error();
}

Error QuollReadStream::readWindow(char* buffer, int64_t want, int64_t* got) {
  const bool held = position_ >= windowStart_ && position_ < windowStart_ + windowLength_;
  if (!held && want >= kRandomWindow) {
    // A read as large as a window lands where the caller wants it: keeping
    // a copy would cost the copy, and the memory of every stream that reads
    // so.
    dropWindow();
    int64_t fetched = 0;
    Error error = fetch(position_, want, buffer, &fetched);
    if (!error.ok()) return error;
    position_ += want;
    sequentialEnd_ = position_;
    *got = want;
    return Error();
  }
  if (!held) {
    // Smaller than a window (larger reads went above): a whole one.
    int64_t span = std::min(kRandomWindow, size_ - position_);
    if (!windowReserve_) windowReserve_ = store_->ioBudget->take(kRandomWindow);
    window_.resize(static_cast<size_t>(span));
    windowStart_ = position_;
    // windowLength_ stays zero during the fetch, so a failure leaves no range counted as held.
    windowLength_ = 0;
    Error error = fetch(position_, span, window_.data(), &windowLength_);
    if (!error.ok()) {
      windowLength_ = 0;
      return error;
    }
  }
  // The read may return fewer bytes than asked, stopping at the end of the window; the caller
  // reads again for the rest.
  int64_t take = std::min(want, windowStart_ + windowLength_ - position_);
  std::memcpy(buffer, window_.data() + (position_ - windowStart_), static_cast<size_t>(take));
  position_ += take;
  sequentialEnd_ = position_;
  *got = take;
  return Error();
}

// Used when the caller's buffer holds the whole object and nothing has been digested yet. The
// object is read without per-read checks, then digested in one go. A short fill only feeds the
// digest and checks nothing.
Error QuollReadStream::readWhole(char* buffer, int64_t* got) {
  int64_t filled = 0;
  while (filled < size_) {
    int64_t piece = 0;
    Error error = readUnchecked(buffer + filled, static_cast<uint64_t>(size_ - filled), &piece);
    if (!error.ok()) return error;
    if (piece <= 0) break;
    filled += piece;
  }
  Error error = digestDelivered(0, buffer, filled);
  if (!error.ok() && filled == size_) {
    // Nothing was handed over yet: the object is read again into the same
    // bytes, and only a second mismatch fails the read.
    int64_t fetched = 0;
    error = fetch(0, size_, buffer, &fetched);
    if (error.ok()) {
      error = expected_.checkBytes(buffer, static_cast<size_t>(size_),
                                   "read " + describe() + " (read twice)");
    }
  }
  if (!error.ok()) {
    checkFailure_ = error;
    return error;
  }
  *got = filled;
  return Error();
}

Error QuollReadStream::read(char* buffer, uint64_t n, int64_t* got) {
  if (!checkFailure_.ok()) return checkFailure_;
  if (digest_ && digested_ == 0 && position_ == 0 && size_ > 0 &&
      n >= static_cast<uint64_t>(size_)) {
    return readWhole(buffer, got);
  }
  const int64_t start = position_;
  Error error = readUnchecked(buffer, n, got);
  if (!error.ok() || *got <= 0) return error;
  error = digestDelivered(start, buffer, *got);
  // On a mismatch, *got becomes 0, so the caller is handed no bytes from the read that failed the
  // check. The error stays in checkFailure_ for every later read.
  if (!error.ok()) {
    checkFailure_ = error;
    *got = 0;
  }
  return error;
}

// Returns 0 for an empty request, and -1 once position_ is at or past the end, which a seek may
// set.
Error QuollReadStream::readUnchecked(char* buffer, uint64_t n, int64_t* got) {
  if (n == 0) {
    *got = 0;
    return Error();
  }
  if (position_ >= size_) {
    *got = -1;
    return Error();
  }
  int64_t want = std::min<int64_t>(static_cast<int64_t>(n), size_ - position_);
  // Only the front chunk of the queue can serve a read; any other position throws the queue away
  // first.
  if (!ahead_.empty() && position_ >= ahead_.front().start &&
      position_ < ahead_.front().start + ahead_.front().length) {
    return readAhead(buffer, want, got);
  }
  dropAhead();
  bool inWindow = position_ >= windowStart_ && position_ < windowStart_ + windowLength_;
  // Read-ahead starts only outside the window and exactly where the previous read ended. After
  // Open's 64 KiB is used up, a read at 65536 starts it at depth 1, while a read after a seek to 1
  // MiB takes a window instead. If the budget grants no chunk, the window path serves the read.
  if (chunkBytes_ > 0 && !inWindow && position_ == sequentialEnd_) {
    // The window's share of the budget goes to the read-ahead first.
    dropWindow();
    nextAhead_ = position_;
    depth_ = 1;
    fillAhead();
    if (!ahead_.empty()) return readAhead(buffer, want, got);
  }
  return readWindow(buffer, want, got);
}

// Moves neither position_ nor the digest. The range is served from the window when wholly held,
// otherwise by one GET of exactly the range, clipped at the end of the object.
Error QuollReadStream::pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) {
  if (offset < 0) {
    return Error::InvalidArgument("pread " + store_->client->bucket() + "/" + key_ +
                                  ": negative offset");
  }
  if (n == 0) {
    *got = 0;
    return Error();
  }
  if (offset >= size_) {
    *got = -1;
    return Error();
  }
  int64_t want = std::min<int64_t>(static_cast<int64_t>(n), size_ - offset);
  if (copyHeld(offset, want, buffer)) {
    *got = want;
    return Error();
  }
  int64_t fetched = 0;
  Error error = fetch(offset, want, buffer, &fetched);
  if (!error.ok()) return error;
  *got = fetched;
  return Error();
}

Error QuollReadStream::preadv(const std::vector<ReadRange>& ranges, int64_t* total) {
  for (const ReadRange& r : ranges) {
    // Every range is validated before any is read, so one range out of bounds means nothing is
    // read.
    if (r.offset < 0 || r.length < 0 || r.offset + r.length > size_) {
      return Error::InvalidArgument(
          "preadv " + store_->client->bucket() + "/" + key_ + ": range of " +
          std::to_string(r.length) + " bytes at " + std::to_string(r.offset) +
          " reaches past the end (" + std::to_string(size_) + " bytes)");
    }
  }
  int64_t sum = 0;
  std::vector<size_t> order;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (copyHeld(ranges[i].offset, ranges[i].length, ranges[i].buffer)) {
      sum += ranges[i].length;
    } else {
      order.push_back(i);
    }
  }
  // The ranges the window did not serve are grouped in offset order. group.first and group.last
  // index `order`, not `ranges`.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return ranges[a].offset < ranges[b].offset; });
  std::vector<ByteSpan> spans;
  spans.reserve(order.size());
  for (size_t index : order) spans.push_back(ByteSpan{ranges[index].offset, ranges[index].length});
  const RangeCost cost;
  const std::vector<SpanGroup> groups = GroupSpans(spans, cost);

  // The groups go out together on the store's pool, as many at once as
  // kScatterBytesInFlight of merged ranges allows (and the pool has
  // threads). A group of one range lands in the caller's buffer; a merged
  // one in a buffer of its own, from which each range is copied out.
  const int concurrency = static_cast<int>(std::max<int64_t>(
      1, std::min<int64_t>(store_->settings.ioThreads, kScatterBytesInFlight / cost.maxMergedBytes)));
  // With ioThreads 16 and a maxMergedBytes of 8 MiB, for instance, 64 MiB / 8 MiB allows 8 groups
  // at once. A maxMergedBytes above 64 MiB still allows 1.
  Error error = RunBounded(
      *store_->io, groups.size(), concurrency, [&](size_t g) {
        const SpanGroup& group = groups[g];
        int64_t fetched = 0;
        if (group.last == group.first + 1) {
          return fetch(group.offset, group.length, ranges[order[group.first]].buffer, &fetched);
        }
        std::vector<char> merged(static_cast<size_t>(group.length));
        Error failed = fetch(group.offset, group.length, merged.data(), &fetched);
        if (!failed.ok()) return failed;
        for (size_t k = group.first; k < group.last; ++k) {
          const ReadRange& r = ranges[order[k]];
          std::memcpy(r.buffer, merged.data() + (r.offset - group.offset),
                      static_cast<size_t>(r.length));
        }
        return Error();
      });
  // A failed group fails the call, and `total` is set only on success; ranges of other groups may
  // already be filled.
  if (!error.ok()) return error;
  for (size_t index : order) sum += ranges[index].length;
  *total = sum;
  return Error();
}

Error QuollReadStream::tell(int64_t* position) {
  *position = position_;
  return Error();
}

// Only sets position_. An offset past the end is accepted, and the next read returns -1;
// read-ahead and the window are kept until the next read decides.
Error QuollReadStream::seek(int64_t offset, int64_t* position) {
  if (offset < 0) {
    return Error::InvalidArgument("seek " + store_->client->bucket() + "/" + key_ +
                                  ": negative offset");
  }
  position_ = offset;
  *position = offset;
  return Error();
}

Error QuollReadStream::length(int64_t* length) {
  *length = size_;
  return Error();
}

// Writes the whole object again, from offset 0, to the descriptor at `offset`, in chunk-sized GETs
// through one buffer. Only this second copy's fresh digest decides the result.
Error QuollReadStream::rereadToFd(int fd, int64_t offset, const std::string& operation) {
  ContentDigest digest = expected_.start();
  const int64_t step = chunkBytes_ > 0 ? chunkBytes_ : 8 << 20;
  std::vector<char> buffer(static_cast<size_t>(std::min(step, size_)));
  for (int64_t at = 0; at < size_;) {
    const int64_t take = std::min(step, size_ - at);
    int64_t fetched = 0;
    Error error = fetch(at, take, buffer.data(), &fetched);
    if (!error.ok()) return error;
    size_t written = 0;
    error = WriteFd(fd, buffer.data(), static_cast<size_t>(take), offset + at, operation,
                    &written);
    if (!error.ok()) return error;
    digest.update(buffer.data(), static_cast<size_t>(take));
    at += take;
  }
  return expected_.check(digest, "read " + describe() + " (read twice)");
}

// Reads back, in 1 MiB pieces, the bytes a GET wrote straight to the descriptor, and feeds them to
// the running digest at their stream offset; position_ has not yet moved past them. The loop ends
// once digest_ is gone, whether dropped for a gap or moved out when complete.
Error QuollReadStream::digestWritten(int fd, int64_t at, int64_t n,
                                     std::vector<char>* scratch) {
  if (!digest_) return Error();
  constexpr int64_t kPiece = 1 << 20;
  scratch->resize(static_cast<size_t>(std::min(kPiece, n)));
  for (int64_t done = 0; done < n && digest_;) {
    const int64_t take = std::min(kPiece, n - done);
    size_t got = 0;
    Error error = ReadFd(fd, scratch->data(), static_cast<size_t>(take), at + done,
                         "readToFd " + describe() + " (reading back to check)", &got);
    if (!error.ok()) return error;
    if (static_cast<int64_t>(got) != take) {
      return Error::Io("readToFd " + describe() + ": the descriptor holds " +
                       std::to_string(done + static_cast<int64_t>(got)) + " of the " +
                       std::to_string(n) + " bytes written at offset " + std::to_string(at));
    }
    error = digestDelivered(position_ + done, scratch->data(), take);
    if (!error.ok()) return error;
    done += take;
  }
  return Error();
}

bool QuollReadStream::readToFd(int fd, int64_t offset, int64_t* count, Error* error) {
  const std::string operation = "readToFd " + store_->client->bucket() + "/" + key_;
  *count = 0;
  *error = checkFailure_;
  if (!error->ok()) return true;
  // Chunks land by position, in whatever order they arrive, and bytes to
  // check are read back: a descriptor that appends every write, or one
  // that cannot be read when there is something to check, gets the bytes
  // through memory, in order.
  const int flags = fcntl(fd, F_GETFL);
  // Direct mode lets chunks write to the descriptor by position. With a digest to keep, it also
  // needs O_RDWR so digestWritten can read the bytes back. A failed fcntl or O_APPEND sends every
  // byte through memory with WriteFd.
  const bool direct = flags >= 0 && (flags & O_APPEND) == 0 &&
                      (!digest_ || (flags & O_ACCMODE) == O_RDWR);
  if (direct) {
    sinkFd_ = fd;
    // Maps stream offsets to descriptor offsets. With offset 100 and position_ 65536, the chunk
    // starting at 65536 lands at 100.
    sinkBase_ = offset - position_;
    sinkAbandoned_ = std::make_shared<std::atomic<bool>>(false);
  }
  std::vector<char> own;  // read-ahead off, or no budget; the read-back
  // After a failed GET to the descriptor: the bytes it put in place count.
  auto keepWritten = [&](int64_t n) {
    position_ += n;
    sequentialEnd_ = position_;
    *count += n;
  };
  while (position_ < size_) {
    const char* data = nullptr;  // null: the bytes are in the descriptor
    int64_t take = 0;
    bool fromAhead = false;
    if (position_ >= windowStart_ && position_ < windowStart_ + windowLength_) {
      data = window_.data() + (position_ - windowStart_);
      take = windowStart_ + windowLength_ - position_;
    } else {
      if (ahead_.empty() || position_ < ahead_.front().start ||
          position_ >= ahead_.front().start + ahead_.front().length) {
        dropAhead();
        if (chunkBytes_ > 0) {
          nextAhead_ = position_;
          // Everything to the end is wanted: no reason to ramp up.
          depth_ = direct ? maxDepth_ : 1;
          fillAhead();
        }
      }
      if (!ahead_.empty()) {
        Chunk& chunk = ahead_.front();
        *error = chunk.done.get();
        if (error->ok()) *error = checkComplete(chunk.start, chunk.length, *chunk.got);
        if (!error->ok()) {
          if (chunk.data == nullptr) keepWritten(*chunk.got);
          break;
        }
        if (chunk.data != nullptr) data = chunk.data->data() + (position_ - chunk.start);
        take = chunk.start + chunk.length - position_;
        fromAhead = true;
      } else {
        // With no chunk, because read-ahead is off or the budget refused it, each pass does one
        // GET. The GET is at most a chunk, or 8 MiB when read-ahead is off.
        take = std::min<int64_t>(chunkBytes_ > 0 ? chunkBytes_ : 8 << 20, size_ - position_);
        int64_t fetched = 0;
        if (direct) {
          *error = store_->client->getRangeToFd(key_, position_, take, fd, offset + *count,
                                                &fetched, etag_, versionId_, nullptr);
        } else {
          own.resize(static_cast<size_t>(take));
          *error = store_->client->getRange(key_, position_, take, own.data(), &fetched, etag_,
                                            nullptr, versionId_);
          data = own.data();
        }
        if (error->ok()) *error = checkComplete(position_, take, fetched);
        if (!error->ok()) {
          if (direct) keepWritten(fetched);
          break;
        }
      }
    }
    // written starts as take, so a piece already in the descriptor counts whole. WriteFd reports
    // how much it actually wrote.
    size_t written = static_cast<size_t>(take);
    if (data != nullptr) {
      *error = WriteFd(fd, data, static_cast<size_t>(take), offset + *count, operation, &written);
    }
    if (error->ok()) {
      Error checked = data != nullptr
                          ? digestDelivered(position_, data, static_cast<int64_t>(written))
                          : digestWritten(fd, offset + *count, take, &own);
      // Only a transfer that wrote the whole object, by position, can write
      // it again.
      if (!checked.ok() && *count == position_ && (flags & O_APPEND) == 0 &&
          digested_ == size_) {
        // Reached only when *count equals position_, meaning this call began at stream offset 0,
        // and digested_ equals size_, meaning this piece completed the digest.
        checked = rereadToFd(fd, offset, operation);
      }
      if (!checked.ok()) checkFailure_ = *error = checked;
    }
    // Position and count advance by the bytes written even when the write or check failed, so the
    // caller sees what reached the descriptor.
    position_ += static_cast<int64_t>(written);
    sequentialEnd_ = position_;
    *count += static_cast<int64_t>(written);
    if (!error->ok()) break;
    if (fromAhead) {
      ahead_.pop_front();
      depth_ = std::min(depth_ + 1, maxDepth_);
      fillAhead();
    }
  }
  // On failure, the remaining chunks are stopped and awaited before returning, so nothing writes
  // to the descriptor after the call. On success, the loop has consumed every chunk.
  if (!error->ok()) dropAhead();
  sinkFd_ = -1;
  return true;
}

void QuollReadStream::dropWindow() {
  std::vector<char>().swap(window_);
  windowLength_ = 0;
  windowReserve_.reset();
}

// Releases read-ahead, waiting on any chunk still writing to a descriptor, and then the window. It
// reports no error of its own.
Error QuollReadStream::close() {
  dropAhead();
  dropWindow();
  return Error();
}

}  // namespace ovk::quoll
