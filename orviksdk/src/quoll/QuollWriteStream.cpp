/*
 * Writes one object either by buffering bytes into fixed-size parts for a multipart upload or,
 * when close() comes before the first part is full, by a single put. Up to uploadConcurrency part
 * uploads run at once, and their buffers are reused through spare_. When the writer starts with a
 * whole-object copy from a same-bucket QuollReadStream, the copy is held in pendingCopy_. close()
 * alone then does a server-side copy, while a later non-empty write() first runs startFrom to copy
 * parts and then appends. The first error is kept in failure_ and aborts the upload, and every
 * later write() and close() returns it.
 */
#include "QuollWriteStream.h"

#include <algorithm>
#include <cstring>

#include "QuollReadStream.h"

namespace ovk::quoll {
namespace {

// A part other than the last must hold at least 5 MiB. startFrom uses this to decide whether the
// source's tail can be copied as a part of its own.
constexpr int64_t kMinPartBytes = 5 << 20;

}  // namespace

// Nothing is sent here; the upload is created at the first full part, in startFrom, or not at all.
QuollWriteStream::QuollWriteStream(std::shared_ptr<const QuollStore> store,
                                   std::string key,
                                   std::map<std::string, std::string> metadata)
    : store_(std::move(store)), key_(std::move(key)), metadata_(std::move(metadata)) {}

// Covers a writer dropped without a successful close(); abortUpload waits for the in-flight parts
// first.
QuollWriteStream::~QuollWriteStream() {
  if (!completed_) abortUpload();
}

std::string QuollWriteStream::describe() const {
  return store_->client->bucket() + "/" + key_;
}

// The part size doubles for every 1000 parts, counting both done and in-flight parts, capped at a
// shift of 10. Example: partBytes 8 MiB with 2500 parts so far gives shift 2, so 32 MiB. Copied
// parts in parts_ count toward this too.
size_t QuollWriteStream::currentPartBytes() const {
  int shift = std::min<int>(static_cast<int>(parts_.size() + inFlight_.size()) / 1000, 10);
  return static_cast<size_t>(store_->settings.partBytes) << shift;
}

Error QuollWriteStream::startUpload() {
  return store_->client->createMultipartUpload(key_, metadata_, &uploadId_);
}

// Only the first error is kept, so the caller may get back an earlier failure rather than the one
// it passed in.
Error QuollWriteStream::fail(Error error) {
  if (failure_.ok()) failure_ = error;
  abortUpload();
  return failure_;
}

// Waits for every in-flight uploadPart before aborting, so no part request is still running
// against the upload when it is aborted; the results are discarded. Clearing uploadId_ makes a
// second call send nothing.
void QuollWriteStream::abortUpload() {
  for (auto& pending : inFlight_) pending.wait();
  inFlight_.clear();
  if (!uploadId_.empty()) {
    store_->client->abortMultipartUpload(key_, uploadId_);
    uploadId_.clear();
  }
}

// Turns a deferred copy into the start of a multipart upload: most of the source is copied on the
// server, and any small tail is read into buffer_ so that writes continue after it. A size of zero
// or less does nothing.
Error QuollWriteStream::startFrom(const CopySource& source) {
  if (source.size <= 0) return Error();
  S3Client& client = *store_->client;
  // Whole copy parts, and the rest too when it is big enough to be a part
  // that is not the last; a smaller rest starts the first written part.
  const int64_t partBytes = store_->settings.copyPartBytes;
  // Example with copyPartBytes 8 MiB: a 25 MiB source gives copyEnd 24 MiB and a 1 MiB rest that
  // is read. A 30 MiB source leaves a 6 MiB rest, which is at least 5 MiB, so all 30 MiB are
  // copied. A 3 MiB source copies nothing, starts no upload, and is read whole.
  int64_t copyEnd = source.size - source.size % partBytes;
  if (source.size - copyEnd >= kMinPartBytes) copyEnd = source.size;
  if (copyEnd > 0) {
    Error error = startUpload();
    if (error.ok()) {
      error = CopyParts(client, source, 0, copyEnd, key_, uploadId_, partBytes,
                        store_->settings.uploadConcurrency, &parts_);
    }
    if (!error.ok()) return fail(error);
    // Remembered so that close() checks that the source's etag is unchanged before completing the
    // upload.
    copiedFrom_ = source;
  }
  int64_t rest = source.size - copyEnd;
  if (rest > 0) {
    buffer_.resize(static_cast<size_t>(rest));
    int64_t got = 0;
    Error error = client.getRange(source.key, copyEnd, rest, buffer_.data(), &got, source.etag);
    if (!error.ok()) return fail(error);
    // A short read means the source no longer has the size recorded when the copy was deferred.
    if (got != rest) {
      return fail(Error::Io("write " + describe() + ": " + source.key +
                            " changed while reading it"));
    }
  }
  // Counts the copied and the buffered bytes alike, so tell() and length() report the full source
  // size.
  written_ = source.size;
  return Error();
}

// Returning false lets the caller fall back to its own buffered copy. Returning true means the
// copy was taken over, with *error set. No request is sent here; the copy only takes place in
// write() or close().
bool QuollWriteStream::copyFrom(Stream& source, int64_t* copied, Error* error) {
  auto* reader = dynamic_cast<QuollReadStream*>(&source);
  // Only a whole object into an empty writer: anything else would need
  // ranges of parts, and the core's buffered copy does it as well.
  if (reader == nullptr || !store_->client->sameBucket(*reader->store_->client) ||
      written_ != 0 || reader->position_ != 0) {
    return false;
  }
  *error = failure_;
  if (!failure_.ok()) return true;
  // An empty source defers nothing, so close() puts an empty object.
  if (reader->size_ > 0) pendingCopy_ = CopySource{reader->key_, reader->size_, reader->etag_};
  written_ = reader->size_;
  // Leaves the reader at its end, as if it had been read through.
  reader->position_ = reader->size_;
  *copied = reader->size_;
  return true;
}

// Drains first so that, with the new part, at most uploadConcurrency parts are in flight. The part
// number does not depend on the drain, because the drain only moves parts from inFlight_ to
// parts_.
Error QuollWriteStream::submitPart() {
  Error error = drain(static_cast<size_t>(store_->settings.uploadConcurrency) - 1);
  if (!error.ok()) return error;
  int partNumber = static_cast<int>(parts_.size() + inFlight_.size()) + 1;
  // The filled buffer passes to the task through a shared_ptr. A recycled spare then becomes
  // buffer_, keeping its capacity.
  auto data = std::make_shared<std::vector<char>>(std::move(buffer_));
  buffer_ = std::vector<char>();
  if (!spare_.empty()) {
    buffer_ = std::move(spare_.back());
    spare_.pop_back();
  }
  // Copies of the store pointer, key and upload id are captured so that the task touches no member
  // of this writer.
  std::shared_ptr<const QuollStore> store = store_;
  std::string key = key_;
  std::string uploadId = uploadId_;
  inFlight_.push_back(std::async(std::launch::async, [=] {
    PartResult result;
    result.part.partNumber = partNumber;
    result.error = store->client->uploadPart(key, uploadId, partNumber, data->data(),
                                             data->size(), &result.part.etag);
    // Returns the buffer with the result so that drain can recycle it.
    result.buffer = std::move(*data);
    return result;
  }));
  return Error();
}

// Collects results oldest first until at most limit are in flight. Successful parts go to parts_,
// and their cleared buffers, which keep their capacity, go to spare_. The first failed part aborts
// the whole upload through fail().
Error QuollWriteStream::drain(size_t limit) {
  while (inFlight_.size() > limit) {
    PartResult result = inFlight_.front().get();
    inFlight_.pop_front();
    if (!result.error.ok()) return fail(result.error);
    result.buffer.clear();
    spare_.push_back(std::move(result.buffer));
    parts_.push_back(std::move(result.part));
  }
  return Error();
}

Error QuollWriteStream::write(const char* data, uint64_t n) {
  if (!failure_.ok()) return failure_;
  // A zero-length write leaves the deferred copy alone, so close() can still do a plain
  // server-side copy. written_ is reset because startFrom sets it to the source size again.
  if (pendingCopy_ && n > 0) {
    CopySource source = std::move(*pendingCopy_);
    pendingCopy_.reset();
    written_ = 0;
    Error error = startFrom(source);
    if (!error.ok()) return error;
  }
  while (n > 0) {
    size_t partBytes = currentPartBytes();
    if (buffer_.capacity() < partBytes) buffer_.reserve(partBytes);
    // Takes no more than the room left in the current part, so a part is submitted only when it is
    // exactly full and a partial last part waits for close().
    size_t take = std::min<uint64_t>(n, partBytes - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    n -= take;
    written_ += static_cast<int64_t>(take);
    if (buffer_.size() == partBytes) {
      // The upload is created only when a first part fills, which keeps small objects on the
      // single put in close().
      if (uploadId_.empty()) {
        Error error = startUpload();
        if (!error.ok()) return fail(error);
      }
      Error error = submitPart();
      if (!error.ok()) return error;
    }
  }
  return Error();
}

// A second close() after success returns success without sending anything. The path taken depends
// on the state: a deferred copy becomes a server-side copy; with no upload started, the whole
// buffer, possibly empty, is put at once; otherwise the last partial part is sent and the upload
// is completed.
Error QuollWriteStream::close() {
  if (completed_) return Error();
  if (!failure_.ok()) return failure_;
  S3Client& client = *store_->client;
  if (pendingCopy_) {
    Error error = CopyObjectServerSide(client, *pendingCopy_, key_, &metadata_,
                                       store_->settings.copyPartBytes,
                                       store_->settings.uploadConcurrency);
    if (!error.ok()) return fail(error);
    pendingCopy_.reset();
    completed_ = true;
    return Error();
  }
  if (uploadId_.empty()) {
    Error error = client.putObject(key_, buffer_.data(), buffer_.size(), metadata_);
    if (!error.ok()) return fail(error);
    completed_ = true;
    std::vector<char>().swap(buffer_);
    return Error();
  }
  if (!buffer_.empty()) {
    Error error = submitPart();
    if (!error.ok()) return error;
  }
  Error error = drain(0);
  if (!error.ok()) return error;
  // Sorted by part number so that the completion request lists copied and uploaded parts in
  // ascending order.
  std::sort(parts_.begin(), parts_.end(), [](const CompletedPart& a, const CompletedPart& b) {
    return a.partNumber < b.partNumber;
  });
  if (copiedFrom_) {
    error = CheckSourceUnchanged(client, *copiedFrom_, key_);
    if (!error.ok()) return fail(error);
  }
  error = client.completeMultipartUpload(key_, uploadId_, parts_);
  if (error.code() == OVK_ERR_NOT_FOUND) {
    // A completion whose answer was lost and that was sent again finds the
    // upload gone; the object tells whether the first one took effect.
    ObjectHead head;
    // A multipart object's etag ends in a dash, the part count and a quote. Example: 3 parts give
    // the suffix -3" . A matching size and suffix are taken as the earlier completion having
    // succeeded.
    std::string suffix = "-" + std::to_string(parts_.size()) + "\"";
    if (client.headObject(key_, &head).ok() && head.size == written_ &&
        head.etag.size() > suffix.size() &&
        head.etag.compare(head.etag.size() - suffix.size(), suffix.size(), suffix) == 0) {
      error = Error();
    }
  }
  if (!error.ok()) return fail(error);
  // Clearing the upload id keeps the destructor from aborting the finished upload.
  uploadId_.clear();
  completed_ = true;
  // Swapping with an empty vector frees the buffer's memory, which clear() would keep.
  std::vector<char>().swap(buffer_);
  spare_.clear();
  return Error();
}

// Nothing is sent here; bytes leave only as full parts or at close(), so flush only reports the
// stored failure.
Error QuollWriteStream::flush() { return failure_; }

// Includes bytes still buffered and the size of a deferred copy.
Error QuollWriteStream::tell(int64_t* position) {
  *position = written_;
  return Error();
}

Error QuollWriteStream::length(int64_t* length) {
  *length = written_;
  return Error();
}

// The read and seek calls below always fail with NotSupported, naming the bucket and key.
Error QuollWriteStream::read(char*, uint64_t, int64_t*) {
  return Error::NotSupported("read " + describe() + ": the stream is open for writing");
}

Error QuollWriteStream::pread(char*, uint64_t, int64_t, int64_t*) {
  return Error::NotSupported("pread " + describe() + ": the stream is open for writing");
}

Error QuollWriteStream::preadv(const std::vector<ReadRange>&, int64_t*) {
  return Error::NotSupported("preadv " + describe() + ": the stream is open for writing");
}

Error QuollWriteStream::seek(int64_t, int64_t*) {
  return Error::NotSupported("seek " + describe() + ": an object is written sequentially");
}

}  // namespace ovk::quoll
