// Backend::readFiles as every backend has it unless it knows better: each
// file opened through openRead and read by pread, a few files at a time.
#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <atomic>
#include <thread>

#include "orviksdk/core/Backend.h"

namespace ovk {
namespace {

// Files of a batch read at once by the default. A local disk or the page
// cache answers a read in microseconds to milliseconds; a few threads hide
// a disk's (or a network file system's) latency, and more than that would
// only contend for the same few cores.
constexpr size_t kDefaultReadConcurrency = 4;

// Reads one entry whole through a stream of its own.
Error ReadThroughStream(Backend& backend, FileRead* read) {
  std::unique_ptr<ReadStream> stream;
  Error error = backend.openRead(read->path, &stream);
  if (!error.ok()) return error;
  int64_t size = 0;
  error = stream->length(&size);
  if (!error.ok()) return error;
  int64_t end = read->length < 0 ? size : std::min(size, read->offset + read->length);
  read->data.resize(static_cast<size_t>(std::max<int64_t>(0, end - read->offset)));
  int64_t done = 0;
  const int64_t want = static_cast<int64_t>(read->data.size());
  while (done < want) {
    int64_t got = 0;
    error = stream->pread(read->data.data() + done, static_cast<uint64_t>(want - done),
                          read->offset + done, &got);
    if (!error.ok()) return error;
    if (got < 0) break;  // the file shrank since its size was read
    done += got;
  }
  read->data.resize(static_cast<size_t>(done));
  return stream->close();
}

}  // namespace

Error ReadEntry(FileRead* entry, const std::function<Error(FileRead*)>& read) {
  try {
    return read(entry);
  } catch (const std::bad_alloc&) {
    return Error::Io("read " + entry->path.display() + ": out of memory").withErrnum(ENOMEM);
  }
}

Error FirstFailure(const std::vector<Error>& errors, size_t* failed) {
  for (size_t i = 0; i < errors.size(); ++i) {
    if (!errors[i].ok()) {
      *failed = i;
      return errors[i];
    }
  }
  return Error();
}

Error Backend::readFiles(std::vector<FileRead>* reads, size_t* failed) {
  const size_t count = reads->size();
  std::vector<Error> errors(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Each worker takes the next entry as soon as it is done with one; after
  // a failure none takes another.
  auto worker = [&] {
    for (size_t i = next++; i < count && !stop; i = next++) {
      errors[i] = ReadEntry(&(*reads)[i],
                            [this](FileRead* read) { return ReadThroughStream(*this, read); });
      if (!errors[i].ok()) stop = true;
    }
  };
  std::vector<std::thread> helpers;
  const size_t threads = std::min(count, kDefaultReadConcurrency);
  try {
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer helpers than wanted: the ones started and this thread do it all.
  }
  worker();
  for (std::thread& helper : helpers) helper.join();
  return FirstFailure(errors, failed);
}

}  // namespace ovk
