#include "orviksdk/quoll/QuollWriteStream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "orviksdk/core/FdTransfer.h"
#include "orviksdk/quoll/PublishCheck.h"
#include "orviksdk/quoll/QuollReadStream.h"

namespace ovk::quoll {
namespace {

constexpr int64_t kMinPartBytes = 5 << 20;

}  // namespace

QuollWriteStream::QuollWriteStream(std::shared_ptr<const QuollStore> store,
                                   std::string key,
                                   std::map<std::string, std::string> metadata)
    : store_(std::move(store)), key_(std::move(key)), metadata_(std::move(metadata)) {}

QuollWriteStream::~QuollWriteStream() {
  if (!completed_) abortUpload();
  releaseBuffers();
}

bool QuollWriteStream::completionTookEffect() {
  S3Client& client = *store_->client;
  std::string expected = MultipartEtag(parts_);
  if (!expected.empty()) return ObjectMatches(client, key_, written_, expected);
  // Parts whose ETags are not MD5s: the size and the part count in the
  // ETag's suffix are what can be told.
  ObjectHead head;
  std::string suffix = "-" + std::to_string(parts_.size()) + "\"";
  return client.headObject(key_, &head).ok() && head.size == written_ &&
         head.etag.size() > suffix.size() &&
         head.etag.compare(head.etag.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string QuollWriteStream::describe() const {
  return store_->client->bucket() + "/" + key_;
}

size_t QuollWriteStream::currentPartBytes() const {
  int shift = std::min<int>(static_cast<int>(parts_.size() + inFlight_.size()) / 1000, 10);
  return static_cast<size_t>(store_->settings.partBytes) << shift;
}

void QuollWriteStream::makeRoom(size_t partBytes) {
  std::vector<char>& bytes = buffer_.bytes;
  if (bytes.capacity() >= partBytes) return;
  if (!bytes.empty()) {
    bytes.reserve(partBytes);
    return;
  }
  PartBufferCache& cache = *store_->partBuffers;
  cache.giveBack(std::move(bytes));
  bytes = cache.take(partBytes);
}

void QuollWriteStream::releaseBuffers() {
  PartBufferCache& cache = *store_->partBuffers;
  cache.giveBack(std::move(buffer_.bytes));
  for (PartBuffer& spare : spare_) cache.giveBack(std::move(spare.bytes));
  buffer_ = PartBuffer();
  spare_.clear();
}

Error QuollWriteStream::startUpload() {
  if (!uploadId_.empty()) return Error();
  Error error =
      store_->client->createMultipartUpload(key_, metadata_, &uploadId_, &crc32cParts_);
  return error.ok() ? error : fail(error);
}

Error QuollWriteStream::fail(Error error) {
  if (failure_.ok()) failure_ = error;
  abortUpload();
  return failure_;
}

void QuollWriteStream::abortUpload() {
  for (auto& pending : inFlight_) pending.done.wait();
  inFlight_.clear();
  if (!uploadId_.empty()) {
    store_->client->abortMultipartUpload(key_, uploadId_);
    uploadId_.clear();
  }
}

Error QuollWriteStream::startFrom(const CopySource& source) {
  if (source.size <= 0) return Error();
  S3Client& client = *store_->client;
  // Whole copy parts, and the rest too when it is big enough to be a part
  // that is not the last; a smaller rest starts the first written part.
  const int64_t partBytes = store_->settings.copyPartBytes;
  int64_t copyEnd = source.size - source.size % partBytes;
  if (source.size - copyEnd >= kMinPartBytes) copyEnd = source.size;
  if (copyEnd > 0) {
    // Copied parts carry no checksum of ours, so the upload asks for none;
    // the written parts after them carry Content-MD5.
    Error error = client.createMultipartUpload(key_, metadata_, &uploadId_);
    if (error.ok()) {
      error = CopyParts(client, source, 0, copyEnd, key_, uploadId_, partBytes, *store_->io,
                        store_->settings.uploadConcurrency, &parts_);
    }
    if (!error.ok()) return fail(error);
    copiedFrom_ = source;
  }
  int64_t rest = source.size - copyEnd;
  if (rest > 0) {
    buffer_.bytes.resize(static_cast<size_t>(rest));
    int64_t got = 0;
    Error error =
        client.getRange(source.key, copyEnd, rest, buffer_.bytes.data(), &got, source.etag);
    if (!error.ok()) return fail(error);
    if (got != rest) {
      return fail(Error::Io("write " + describe() + ": " + source.key +
                            " changed while reading it"));
    }
  }
  written_ = source.size;
  return Error();
}

bool QuollWriteStream::copyFrom(ReadStream& source, int64_t* copied, Error* error) {
  auto* reader = dynamic_cast<QuollReadStream*>(&source);
  if (reader == nullptr || written_ != 0 || reader->position_ != 0) return false;
  // A copy of a whole file keeps its metadata and media type, whichever
  // way its bytes then move; the store's own names stay this writer's.
  if (!base_ && uploadId_.empty()) {
    for (const auto& [name, value] : reader->metadata_) {
      if (name == kContentTypeEntry || !IsStoreMetadataName(name)) metadata_[name] = value;
    }
  }
  // Only a whole object, the current version, into an empty writer:
  // anything else would need ranges of parts, and the core's buffered copy
  // does it as well.
  if (!store_->client->sameBucket(*reader->store_->client) || !reader->versionId_.empty()) {
    return false;
  }
  *error = failure_;
  if (!failure_.ok()) return true;
  if (reader->size_ > 0) pendingCopy_ = CopySource{reader->key_, reader->size_, reader->etag_};
  written_ = reader->size_;
  reader->position_ = reader->size_;
  *copied = reader->size_;
  return true;
}

Error QuollWriteStream::submitPart() {
  Error error = startUpload();
  if (error.ok()) error = drain(static_cast<size_t>(store_->settings.uploadConcurrency) - 1);
  if (!error.ok()) return error;
  const int64_t bytes = static_cast<int64_t>(buffer_.bytes.size());
  // The part about to leave needs budget unless it has some: it came from
  // a spare, or the free buffer goes along and the next one is a spare.
  while (buffer_.lease == nullptr && spare_.empty() &&
         (buffer_.lease = store_->ioBudget->tryTake(bytes)) == nullptr) {
    if (inFlight_.empty()) {
      // Nothing of ours to wait for and no budget: this thread uploads it.
      int partNumber = static_cast<int>(parts_.size()) + 1;
      CompletedPart part{partNumber, "", ""};
      error = store_->client->uploadPart(key_, uploadId_, partNumber, buffer_.bytes.data(),
                                         buffer_.bytes.size(), crc32cParts_, &part);
      if (!error.ok()) return fail(error);
      parts_.push_back(std::move(part));
      buffer_.bytes.clear();
      return Error();
    }
    error = drain(inFlight_.size() - 1);
    if (!error.ok()) return error;
  }
  int partNumber = static_cast<int>(parts_.size() + inFlight_.size()) + 1;
  auto data = std::make_shared<PartBuffer>(std::move(buffer_));
  buffer_ = PartBuffer();
  if (!spare_.empty()) {
    buffer_ = std::move(spare_.back());
    spare_.pop_back();
    if (data->lease == nullptr) std::swap(data->lease, buffer_.lease);
  }
  // The request holds its part, never the store: whoever waits for it does.
  S3Client* client = store_->client.get();
  auto result = std::make_shared<PartResult>();
  result->part.partNumber = partNumber;
  std::shared_future<Error> done = store_->io->submit(
      [client, key = key_, uploadId = uploadId_, crc32c = crc32cParts_, data, result] {
        Error error = client->uploadPart(key, uploadId, result->part.partNumber,
                                         data->bytes.data(), data->bytes.size(), crc32c,
                                         &result->part);
        result->buffer = std::move(*data);
        return error;
      });
  inFlight_.push_back(InFlightPart{std::move(done), std::move(result)});
  return Error();
}

Error QuollWriteStream::drain(size_t limit) {
  while (inFlight_.size() > limit) {
    InFlightPart pending = std::move(inFlight_.front());
    inFlight_.pop_front();
    Error error = pending.done.get();
    if (!error.ok()) return fail(error);
    // A part sent from a descriptor had no buffer to keep.
    if (pending.result->buffer.bytes.capacity() > 0) {
      pending.result->buffer.bytes.clear();
      spare_.push_back(std::move(pending.result->buffer));
    }
    parts_.push_back(std::move(pending.result->part));
  }
  return Error();
}

Error QuollWriteStream::write(const char* data, uint64_t n) {
  if (!failure_.ok()) return failure_;
  if (pendingCopy_ && n > 0) {
    CopySource source = std::move(*pendingCopy_);
    pendingCopy_.reset();
    written_ = 0;
    Error error = startFrom(source);
    if (!error.ok()) return error;
  }
  while (n > 0) {
    size_t partBytes = currentPartBytes();
    makeRoom(partBytes);
    std::vector<char>& bytes = buffer_.bytes;
    size_t take = std::min<uint64_t>(n, partBytes - bytes.size());
    bytes.insert(bytes.end(), data, data + take);
    data += take;
    n -= take;
    written_ += static_cast<int64_t>(take);
    if (bytes.size() == partBytes) {
      Error error = submitPart();
      if (!error.ok()) return error;
    }
  }
  return Error();
}

Error QuollWriteStream::submitPartFromFd(int fd, int64_t at, size_t bytes) {
  Error error = startUpload();
  if (error.ok()) error = drain(static_cast<size_t>(store_->settings.uploadConcurrency) - 1);
  if (!error.ok()) return error;
  // Holds no bytes, so takes no budget; the upload concurrency bounds it.
  S3Client* client = store_->client.get();
  auto result = std::make_shared<PartResult>();
  result->part.partNumber = static_cast<int>(parts_.size() + inFlight_.size()) + 1;
  std::shared_future<Error> done = store_->io->submit(
      [client, key = key_, uploadId = uploadId_, crc32c = crc32cParts_, fd, at, bytes, result] {
        return client->uploadPartFromFd(key, uploadId, result->part.partNumber, fd, at, bytes,
                                        crc32c, &result->part);
      });
  inFlight_.push_back(InFlightPart{std::move(done), std::move(result)});
  return Error();
}

bool QuollWriteStream::writeFromFd(int fd, int64_t offset, int64_t* count, Error* error) {
  // A pending server-side copy turns into parts at the first byte written
  // after it; write() knows how, so the core's buffered copy goes there.
  if (pendingCopy_) return false;
  *count = 0;
  *error = failure_;
  if (!failure_.ok()) return true;
  const std::string operation = "writeFromFd " + describe();
  // How far a regular file reaches, once: whole parts up to there are sent
  // straight from it. Past it, a read of a little more tells whether the
  // file grew meanwhile.
  struct stat st;
  const int64_t fileEnd = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  constexpr int64_t kProbeBytes = 64 << 10;
  bool streamed = false;
  for (;;) {
    const size_t partBytes = currentPartBytes();
    const int64_t at = offset + *count;
    const int64_t known = fileEnd - at;  // bytes the file still holds, as fstat told
    if (buffer_.bytes.empty() && known >= static_cast<int64_t>(partBytes)) {
      *error = submitPartFromFd(fd, at, partBytes);
      if (!error->ok()) return true;
      streamed = true;
      *count += static_cast<int64_t>(partBytes);
      written_ += static_cast<int64_t>(partBytes);
      continue;
    }
    makeRoom(partBytes);
    std::vector<char>& bytes = buffer_.bytes;
    const size_t held = bytes.size();
    size_t room = partBytes - held;
    if (fileEnd >= 0) room = std::min<int64_t>(room, std::max(known, kProbeBytes));
    bytes.resize(held + room);
    size_t got = 0;
    Error readError = ReadFd(fd, bytes.data() + held, room, at, operation, &got);
    bytes.resize(held + got);
    *count += static_cast<int64_t>(got);
    written_ += static_cast<int64_t>(got);
    if (!readError.ok()) {
      *error = fail(readError);
      return true;
    }
    if (bytes.size() == partBytes) {
      *error = submitPart();
      if (!error->ok()) return true;
    } else if (got < room) {
      break;
    }
  }
  // The caller may close the descriptor once this returns.
  if (streamed) *error = drain(0);
  return true;
}

Error QuollWriteStream::close() {
  if (completed_) return Error();
  if (!failure_.ok()) return failure_;
  S3Client& client = *store_->client;
  if (pendingCopy_) {
    Error error = CopyObjectServerSide(client, *pendingCopy_, key_, &metadata_,
                                       store_->settings.copyPartBytes, *store_->io,
                                       store_->settings.uploadConcurrency);
    if (!error.ok()) return fail(error);
    pendingCopy_.reset();
    completed_ = true;
    return Error();
  }
  if (uploadId_.empty()) {
    Error error;
    if (base_) {
      error = putAppend();
    } else {
      error = client.putObject(key_, buffer_.bytes.data(), buffer_.bytes.size(), metadata_);
      if (MayHaveTakenEffect(error) &&
          ObjectMatches(client, key_, static_cast<int64_t>(buffer_.bytes.size()),
                        Md5Hex(buffer_.bytes.data(), buffer_.bytes.size()))) {
        error = Error();
      }
    }
    if (!error.ok()) return fail(error);
    completed_ = true;
    releaseBuffers();
    return Error();
  }
  if (!buffer_.bytes.empty()) {
    Error error = submitPart();
    if (!error.ok()) return error;
  }
  Error error = drain(0);
  if (!error.ok()) return error;
  std::sort(parts_.begin(), parts_.end(), [](const CompletedPart& a, const CompletedPart& b) {
    return a.partNumber < b.partNumber;
  });
  if (copiedFrom_) {
    error = CheckSourceUnchanged(client, *copiedFrom_, key_);
    if (!error.ok()) return fail(error);
  }
  error = checkBase();
  if (!error.ok()) return fail(error);
  error = client.completeMultipartUpload(key_, uploadId_, parts_);
  if (MayHaveTakenEffect(error) && completionTookEffect()) error = Error();
  if (!error.ok()) return fail(error);
  uploadId_.clear();
  completed_ = true;
  releaseBuffers();
  return Error();
}

// The PUT names itself in the object's metadata, so that the object tells
// afterwards whether this PUT stored it, whatever answer came back.
Error QuollWriteStream::putAppend() {
  std::random_device random;
  char name[17];
  std::snprintf(name, sizeof name, "%08x%08x", random(), random());
  std::map<std::string, std::string> metadata = metadata_;
  metadata[kMetaWriter] = name;
  Error error =
      store_->client->putObject(key_, buffer_.bytes.data(), buffer_.bytes.size(), metadata, *base_);
  if (error.ok()) return error;
  ObjectHead head;
  if (store_->client->headObject(key_, &head).ok()) {
    auto writer = head.metadata.find(kMetaWriter);
    if (writer != head.metadata.end() && writer->second == name) return Error();
  }
  return error;
}

// The service completes an upload without a condition, so this check and
// the completion are two steps: an append published by another writer in
// between is still lost. Appends small enough for one PUT are conditional
// in one step.
Error QuollWriteStream::checkBase() {
  if (!base_) return Error();
  ObjectHead head;
  Error error = store_->client->headObject(key_, &head);
  bool absent = error.code() == OVK_ERR_NOT_FOUND;
  if (!error.ok() && !absent) return error;
  if (base_->absent ? absent : (!absent && head.etag == base_->etag)) return Error();
  return Error::Io("close " + describe() +
                   ": the object changed while it was open for append (another writer"
                   " published first); nothing was appended");
}

void QuollWriteStream::abandon() {
  abortUpload();
  pendingCopy_.reset();
  releaseBuffers();
}

Error QuollWriteStream::flush() { return failure_; }

Error QuollWriteStream::tell(int64_t* position) {
  *position = written_;
  return Error();
}

Error QuollWriteStream::length(int64_t* length) {
  *length = written_;
  return Error();
}

}  // namespace ovk::quoll
