// QuollBackend's batch reads: each file read by GETs alone (no HEAD before,
// no stream), the batch spread over the store's I/O pool.
#include <cerrno>
#include <cstdint>

#include "orviksdk/quoll/QuollBackend.h"

namespace ovk::quoll {
namespace {

// The longest range a batch reads with one GET into a buffer of the range's
// length: beyond it the object's size is learnt first, so that a range far
// past the end of a small file allocates no more than the file holds.
constexpr int64_t kOneGetBytes = 8 << 20;

}  // namespace

Error QuollBackend::readFile(FileRead* read) {
  const StorePath& path = read->path;
  if (path.isRoot()) {
    return Error::AlreadyExists("read " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }
  const std::string key = store_->fileKey(path);
  if (read->length == 0) {
    // Nothing to bring, but a missing file is still an error.
    ObjectHead head;
    Error error = store_->client->headObject(key, &head);
    if (error.code() == OVK_ERR_NOT_FOUND) return missingFile(path, "read");
    return error;
  }
  if (read->offset == 0 && read->length < 0) {
    // A whole file is wanted whatever its size: one GET without a range,
    // which costs a store less than a ranged one.
    Error error = store_->client->getObject(key, &read->data);
    if (error.code() == OVK_ERR_NOT_FOUND) return missingFile(path, "read");
    return error;
  }
  // A range up to kOneGetBytes is one GET of it. A longer range, or the
  // rest of a file from an offset, starts with the file's first window
  // from the offset, whose answer tells the object's size, so that no more
  // than the file holds is ever allocated; the rest follows in a second
  // GET. (An empty object answers no range: that is end of file at once.)
  const int64_t wanted = read->length < 0 ? INT64_MAX - read->offset : read->length;
  const int64_t first = wanted <= kOneGetBytes ? wanted : kOpenWindowBytes;
  read->data.resize(static_cast<size_t>(first));
  int64_t got = 0;
  ObjectHead version;
  Error error = store_->client->getRange(key, read->offset, first, read->data.data(), &got,
                                         "", &version);
  if (error.code() == OVK_ERR_NOT_FOUND) return missingFile(path, "read");
  if (!error.ok()) return error;
  if (got == first && first < wanted) {
    if (version.size < 0) {
      return Error::Remote("read " + path.display() +
                           ": the service's answer did not tell the object's size");
    }
    const int64_t end = version.size - read->offset < wanted ? version.size
                                                              : read->offset + wanted;
    const int64_t rest = end - read->offset - got;
    if (rest > 0) {
      read->data.resize(static_cast<size_t>(got + rest));
      int64_t more = 0;
      error = store_->client->getRange(key, read->offset + got, rest,
                                       read->data.data() + got, &more, version.etag);
      if (!error.ok()) return error;
      if (more != rest) {
        return Error::Io("read " + path.display() + ": " + std::to_string(got + more) +
                         " of " + std::to_string(got + rest) + " bytes at offset " +
                         std::to_string(read->offset) + " arrived");
      }
      got += more;
    }
  }
  read->data.resize(static_cast<size_t>(got));
  return Error();
}

Error QuollBackend::readFiles(std::vector<FileRead>* reads, size_t* failed) {
  std::vector<Error> errors(reads->size());
  RunBounded(*store_->io, reads->size(), store_->settings.ioThreads, [&](size_t i) {
    // RunBounded turns an exception into its own error, which would not
    // reach `errors`: out of memory is this read's failure here.
    errors[i] = ReadEntry(&(*reads)[i], [this](FileRead* read) { return readFile(read); });
    return errors[i];
  });
  return FirstFailure(errors, failed);
}

}  // namespace ovk::quoll
