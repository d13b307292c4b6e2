// QuollReadStream: reading one object by ranged GETs.
//
// Sequential reads are served by read-ahead: chunks of the configured
// read-ahead size are fetched on the store's I/O pool, one chunk ahead at
// first and one more each time the reader moves on to the next chunk, up to
// the read-ahead concurrency, as long as the store's I/O budget has room
// (without it the stream reads on its own thread). A read that is not where
// the previous one ended drops them without waiting for those in flight:
// they finish on the pool and their bytes are thrown away. Reads after a seek elsewhere fetch a small window only, so
// random access through seek+read wastes little; once reads continue where
// they ended, read-ahead starts again. pread and preadv never read ahead:
// pread is one ranged GET, preadv one GET per group of nearby ranges
// (RangeGroups.h weighs a request against the gap bytes it saves), the
// groups fetched concurrently on the pool.
//
// The object's size and version (ETag) are read once, at open, by the GET of
// its first bytes, which the stream keeps (a small file's read then needs
// no request of its own); every later GET asks for that version, so a
// stream reads the object as it was then, or fails if it was replaced (an
// object store keeps no old version to read).
// Every read within that size gets all its bytes or fails: an answer that
// stays short after the client's retries is an error, never end of file.
//
// Integrity: bytes read in order from offset 0 to the end, by read() or
// readToFd, are digested as they pass and compared at the end with what
// the store reported for the version (ExpectedDigests). read() fails the
// read that reaches the end on a mismatch, withholding its bytes (those
// delivered earlier cannot be taken back, so a caller must treat the
// failure as the whole read's), except that a read asking for the whole
// object at once is checked before it returns and, on a mismatch, read
// again once into the same buffer; readToFd, which can overwrite what it
// wrote, reads the object once more, and fails only if that read is wrong
// too. An object small enough to arrive whole at open is checked there,
// before the stream exists. Reads that seek or skip are not checked.
//
// Thread safety: as the ReadStream interface says; pread/preadv/length touch
// only immutable members, and the background fetches only their own chunk.
#ifndef ORVIKSDK_QUOLL_QUOLLREADSTREAM_H_
#define ORVIKSDK_QUOLL_QUOLLREADSTREAM_H_

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/quoll/ContentDigests.h"
#include "orviksdk/quoll/QuollStore.h"

namespace ovk::quoll {

// What the bytes of a whole object must digest to; empty: not known.
struct ExpectedDigests {
  std::string md5Hex;  // the ETag, when it is the MD5 of the bytes
  std::string crc32c;  // base64, as the store reported it

  // What the store reported for `head`, under the client's checksum mode.
  static ExpectedDigests Of(const S3Client& client, const ObjectHead& head);
  bool empty() const { return md5Hex.empty() && crc32c.empty(); }
  // A digest computing what there is to compare with.
  ContentDigest start() const { return ContentDigest(!md5Hex.empty(), !crc32c.empty()); }
  // OVK_ERR_IO naming `what` and both digests when `digest` disagrees.
  Error check(const ContentDigest& digest, const std::string& what) const;
  // check() of the digest of the `size` bytes at `data`.
  Error checkBytes(const char* data, size_t size, const std::string& what) const;
};

class QuollReadStream : public ReadStream {
 public:
  // `opened` is the version opened (its size, ETag and metadata); every
  // read insists on its ETag, and with `versionId` asks for that version.
  // `firstBytes` are its bytes from offset 0, as many as open fetched.
  // `expected` is what reading the whole object in order is checked
  // against; `firstBytes` holding the whole object were checked already.
  QuollReadStream(std::shared_ptr<const QuollStore> store, std::string key,
                  ObjectHead opened, std::string versionId, std::vector<char> firstBytes,
                  ExpectedDigests expected = {});
  // Opens `key` (with `versionId`, that version): one GET of its first
  // `window` bytes, checked when they are the whole object (read again
  // once if they are wrong). Fails with OVK_ERR_NOT_FOUND when there is no
  // such object or version.
  static Error Open(std::shared_ptr<const QuollStore> store, const std::string& key,
                    const std::string& versionId, int64_t window,
                    std::unique_ptr<ReadStream>* out);
  // Leaves read-ahead still in flight to finish on the pool.
  ~QuollReadStream() override;

  Error read(char* buffer, uint64_t n, int64_t* got) override;
  Error pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) override;
  Error preadv(const std::vector<ReadRange>& ranges, int64_t* total) override;
  Error seek(int64_t offset, int64_t* position) override;
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  Error close() override;
  // Forgets the read-ahead without waiting: its requests were the
  // parent's, and end there.
  void afterFork() override;
  // Read-ahead as for sequential reads, each chunk's GET writing its body
  // to the descriptor as it arrives, so no chunk is held in memory; every
  // such GET has ended when the call returns, whatever its outcome. When
  // the bytes are checked, each chunk is read back from the descriptor in
  // order and digested; a descriptor that cannot be read (opened
  // write-only) gets the chunks through memory instead.
  bool readToFd(int fd, int64_t offset, int64_t* count, Error* error) override;

 private:
  // A copy reads key_, size_, etag_, versionId_ and metadata_.
  friend class QuollWriteStream;

  struct Chunk {
    int64_t start = 0;
    int64_t length = 0;
    // Shared with the background request, which may outlive the chunk.
    // Null for a chunk written to the descriptor of readToFd.
    std::shared_ptr<std::vector<char>> data;
    std::shared_ptr<int64_t> got;  // bytes fetched, once `done` is ready
    std::shared_ptr<IoBudget::Lease> lease;
    std::shared_future<Error> done;
  };

  // Reads exactly `length` bytes at `offset`, or fails.
  Error fetch(int64_t offset, int64_t length, char* dst, int64_t* got) const;
  // Copies [offset, offset + length) from the bytes the stream holds (those
  // open fetched, or the last window), when it holds them all. Only read,
  // seek and readToFd change them, never alongside pread or preadv.
  bool copyHeld(int64_t offset, int64_t length, char* dst) const;
  Error checkComplete(int64_t offset, int64_t length, int64_t got) const;
  // Schedules chunks from nextAhead_ until `depth_` are pending or the
  // store's budget is spent.
  void fillAhead();
  // Forgets the pending chunks, without waiting for those held in memory;
  // those writing to readToFd's descriptor are stopped and waited for.
  void dropAhead();
  // readToFd's part of a chunk written to its descriptor: `n` bytes at
  // the stream's position, at `at` in the descriptor, digested by reading
  // them back when the stream checks the bytes.
  Error digestWritten(int fd, int64_t at, int64_t n, std::vector<char>* scratch);
  Error readAhead(char* buffer, int64_t want, int64_t* got);
  Error readWindow(char* buffer, int64_t want, int64_t* got);
  // read() of the whole object into `buffer` at once, from offset 0:
  // checked before it returns, and read again once on a mismatch.
  Error readWhole(char* buffer, int64_t* got);
  // read() without the whole-object check.
  Error readUnchecked(char* buffer, uint64_t n, int64_t* got);
  // Digests `n` bytes delivered at `offset` when they continue the bytes
  // digested so far, and stops checking when they do not; at the end of
  // the object, the comparison's result.
  Error digestDelivered(int64_t offset, const char* data, int64_t n);
  // readToFd after a mismatch: reads the whole object again into `fd` at
  // `offset`, checked.
  Error rereadToFd(int fd, int64_t offset, const std::string& operation);
  std::string describe() const;
  // Frees the window and its share of the budget.
  void dropWindow();

  const std::shared_ptr<const QuollStore> store_;
  const std::string key_;
  const int64_t size_;
  const std::string etag_;
  const std::string versionId_;  // empty: the version current at open
  // The object's metadata and media type as open found them, which a
  // copy of the whole file carries to its destination.
  const std::map<std::string, std::string> metadata_;
  const int64_t chunkBytes_;  // the read-ahead setting; 0 turns it off
  const size_t maxDepth_;
  int64_t position_ = 0;
  int64_t sequentialEnd_ = 0;  // where the last read ended
  std::deque<Chunk> ahead_;    // contiguous chunks from ahead_.front().start
  int64_t nextAhead_ = 0;      // start of the next chunk to schedule
  size_t depth_ = 0;
  // While readToFd runs: its descriptor, where byte p of the object goes
  // in it (sinkBase_ + p), and the flag that stops the chunks writing
  // there; sinkFd_ is -1 otherwise.
  int sinkFd_ = -1;
  int64_t sinkBase_ = 0;
  std::shared_ptr<std::atomic<bool>> sinkAbandoned_;
  // The largest window the stream keeps, taken from the store's I/O budget
  // while it holds one: a hundred streams reading on their own threads
  // each hold a window, and the read-ahead of the others must leave room
  // for them. Given back when the stream reads ahead instead.
  std::shared_ptr<IoBudget::Lease> windowReserve_;
  std::vector<char> window_;   // bytes [windowStart_, windowStart_ + windowLength_)
  int64_t windowStart_ = 0;
  int64_t windowLength_ = 0;
  ExpectedDigests expected_;
  // Null once the stream cannot tell the whole object's digest: nothing to
  // compare with, or a read that did not continue the previous one.
  std::unique_ptr<ContentDigest> digest_;
  int64_t digested_ = 0;  // bytes [0, digested_) went into digest_
  Error checkFailure_;    // a mismatch at the end; every later read returns it
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_QUOLLREADSTREAM_H_
