// QuollWriteStream: writing one object, published whole at close.
//
// Bytes are gathered into parts of the configured size. While the file
// fits in one part nothing is sent; close() then stores it with a single
// PUT. Once a part fills, a multipart upload starts and full parts are
// uploaded on the store's I/O pool, at most `upload concurrency` at a time
// (a writer waits for a slot). Every part buffer a writer holds beyond the
// one it fills takes its bytes from the store's I/O budget; when the budget
// is spent, the writer waits for its own parts in flight, or with none
// uploads the part on its own thread, so memory stays bounded across all
// the store's writers.
// close() uploads the last part, waits for the others and completes the
// upload: only then does the object appear, whole. When the answer to the
// PUT or the completion is lost or unreadable, close() looks at the object
// (PublishCheck.h) and reports success if it holds exactly what was sent. Any failure aborts the
// upload, so a failed or abandoned stream leaves no object change and no
// dangling upload. Append starts the upload with the existing object as
// its first parts (server-side copies), or with its bytes when it is
// smaller than the 5 MiB minimum part; before completing, the object must
// still be the version those parts came from.
//
// A whole object of the same bucket copied in (copyFrom) into a writer that
// holds nothing yet is not read at all: close() makes the file a
// server-side copy of that version (ServerCopy.h). Bytes written after it
// turn the copy into the first parts of a multipart upload, as for append.
// A whole quoll:// file copied into a fresh writer, from any bucket, gives
// it its metadata and media type (the store's own names stay the
// writer's), so copies keep them however the bytes travel.
//
// Part sizes double every 1,000 parts, so the 10,000-part limit of the
// service is not reached before objects of several terabytes.
//
// Thread safety: as the WriteStream interface says (one caller at a time); the
// background uploads touch only what they were handed.
#ifndef ORVIKSDK_QUOLL_QUOLLWRITESTREAM_H_
#define ORVIKSDK_QUOLL_QUOLLWRITESTREAM_H_

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/quoll/QuollStore.h"
#include "orviksdk/quoll/ServerCopy.h"

namespace ovk::quoll {

class QuollWriteStream : public WriteStream {
 public:
  QuollWriteStream(std::shared_ptr<const QuollStore> store, std::string key,
                   std::map<std::string, std::string> metadata);
  // Aborts an upload that was not completed.
  ~QuollWriteStream() override;

  // Starts the file with the bytes of `source`: for append, the object
  // already at the key. Call once, before any write.
  Error startFrom(const CopySource& source);
  // Publishes only over `base`, the version an append started from (or
  // where no object is, for an append that created the file): two appends
  // that started from one version must not both publish, or the bytes of
  // the first would be lost. The loser's close fails with OVK_ERR_IO.
  void publishOnlyOver(PutCondition base) { base_ = std::move(base); }

  Error write(const char* data, uint64_t n) override;
  Error flush() override;
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  Error close() override;
  // Aborts the multipart upload, if one started; nothing is stored.
  void abandon() override;
  bool copyFrom(ReadStream& source, int64_t* copied, Error* error) override;
  // Whole parts of a regular file are sent straight from the descriptor,
  // read as each request sends them, so they take no memory; only what
  // is left after the last whole part (all of a file smaller than a part)
  // is read into the part buffer, to go with close(). The parts sent from
  // the descriptor have all ended when this returns. A failure of the
  // descriptor fails the stream (the upload is aborted).
  bool writeFromFd(int fd, int64_t offset, int64_t* count, Error* error) override;

 private:
  // A part's bytes, with the budget lease that pays for them (none for
  // the one buffer a writer may hold for free).
  struct PartBuffer {
    std::vector<char> bytes;
    std::shared_ptr<IoBudget::Lease> lease;
  };
  struct PartResult {
    Error error;
    CompletedPart part;
    PartBuffer buffer;  // handed back for the next part
  };

  size_t currentPartBytes() const;
  // Room for partBytes in buffer_, from the store's kept buffers when it
  // holds nothing yet.
  void makeRoom(size_t partBytes);
  // Hands buffer_ and the spares back to the store for the next writer.
  void releaseBuffers();
  // Starts the multipart upload unless one is under way; a failure fails
  // the stream.
  Error startUpload();
  // Hands buffer_ to a background upload as the next part (starting the
  // multipart upload first when none is under way).
  Error submitPart();
  // The same for `bytes` of `fd` at `at`, sent from the descriptor.
  Error submitPartFromFd(int fd, int64_t at, size_t bytes);
  // Collects finished uploads until at most `limit` remain in flight.
  Error drain(size_t limit);
  Error fail(Error error);
  // Before completing a multipart append: the key still holds base_.
  Error checkBase();
  // The single conditional PUT of an append, whose answer may have been
  // lost: a retry is then refused by the version the first attempt stored.
  Error putAppend();
  // After a completion whose answer was lost or unreadable: whether the
  // object now is the one these parts make.
  bool completionTookEffect();
  void abortUpload();
  std::string describe() const;

  const std::shared_ptr<const QuollStore> store_;
  const std::string key_;
  // Sent with the upload; a copy of a whole file into a fresh writer adds
  // the source's metadata and media type first (copyFrom).
  std::map<std::string, std::string> metadata_;
  PartBuffer buffer_;  // the part being filled
  // Buffers of uploaded parts, kept for the next ones: a fresh buffer
  // would be faulted in page by page again, which costs more CPU than the
  // upload itself.
  std::vector<PartBuffer> spare_;
  int64_t written_ = 0;       // bytes of the file so far, kept bytes included
  std::string uploadId_;      // empty until the first part is sent
  bool crc32cParts_ = false;  // the upload was created for parts with CRC32C
  std::vector<CompletedPart> parts_;
  struct InFlightPart {
    std::shared_future<Error> done;
    std::shared_ptr<PartResult> result;  // filled by the request
  };
  std::deque<InFlightPart> inFlight_;
  std::optional<CopySource> pendingCopy_;  // the whole file so far, not yet copied
  std::optional<CopySource> copiedFrom_;   // the source of the upload's copied parts
  std::optional<PutCondition> base_;       // append: what close may replace
  Error failure_;             // the first failure; every later call returns it
  bool completed_ = false;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_QUOLLWRITESTREAM_H_
