/*
 * Routes each C stream call to the read or write side of a StreamState, and builds the answer
 * itself when the stream has no such side. OnReader and OnWriter hand the call to the side when it
 * exists. Otherwise Refuse runs answerCall, whose `closed` argument carries the outcome of the
 * checks every call makes first, and reports the wrong direction only when those checks pass.
 * Seek, Flush, Abandon and CopyFrom each shape that answer their own way, and CopyFrom needs a
 * writer on the target and a reader on the source.
 */
#include "orviksdk/capi/StreamCalls.h"

#include <string>

#include "orviksdk/core/ReadStreamState.h"
#include "orviksdk/core/WriteStreamState.h"

namespace ovk {
namespace calls {
namespace {

// The refusal of `operation`, which the stream has no side for.
Error WrongDirection(StreamState& s, const char* operation) {
  // For example "read <path>: the stream was opened for writing", where the stream has only a
  // write side.
  return Error::InvalidArgument(std::string(operation) + " " + s.path().display() +
                                (s.reader() != nullptr ? ": the stream was opened for reading"
                                                       : ": the stream was opened for writing"));
}

// Refuses `operation` after the checks that every call makes first.
Error Refuse(StreamState& s, const char* operation) {
  // `closed` holds the outcome of the common checks, so a closed or unusable stream reports that
  // failure instead of the wrong direction.
  return s.answerCall(operation, [&](const Error& closed) {
    return closed.ok() ? WrongDirection(s, operation) : closed;
  });
}

template <typename F>
Error OnReader(StreamState& s, const char* operation, F&& work) {
  ReadStreamState* reader = s.reader();
  return reader != nullptr ? work(*reader) : Refuse(s, operation);
}

template <typename F>
Error OnWriter(StreamState& s, const char* operation, F&& work) {
  WriteStreamState* writer = s.writer();
  return writer != nullptr ? work(*writer) : Refuse(s, operation);
}

}  // namespace

Error Read(StreamState& s, char* buffer, uint64_t n, int64_t* got) {
  return OnReader(s, "read", [&](ReadStreamState& r) { return r.read(buffer, n, got); });
}

Error Pread(StreamState& s, char* buffer, uint64_t n, int64_t offset, int64_t* got) {
  return OnReader(s, "pread",
                  [&](ReadStreamState& r) { return r.pread(buffer, n, offset, got); });
}

Error Preadv(StreamState& s, const std::vector<ReadRange>& ranges, int64_t* total) {
  return OnReader(s, "preadv", [&](ReadStreamState& r) { return r.preadv(ranges, total); });
}

Error Seek(StreamState& s, int64_t offset, int64_t* position) {
  ReadStreamState* reader = s.reader();
  if (reader != nullptr) return reader->seek(offset, position);
  // The negative offset is tested before the not-supported answer, so seek(-1) on a write stream
  // is an invalid argument.
  return s.answerCall("seek", [&](const Error& closed) {
    if (!closed.ok()) return closed;
    if (offset < 0) {
      return Error::InvalidArgument("seek " + s.path().display() + ": negative offset " +
                                    std::to_string(offset));
    }
    return Error::NotSupported("seek " + s.path().display() +
                               ": a write stream only appends; seek is not supported");
  });
}

Error ReadToFd(StreamState& s, int fd, int64_t offset, int64_t* count) {
  return OnReader(s, "readToFd",
                  [&](ReadStreamState& r) { return r.readToFd(fd, offset, count); });
}

Error Write(StreamState& s, const char* data, uint64_t n) {
  return OnWriter(s, "write", [&](WriteStreamState& w) { return w.write(data, n); });
}

Error Flush(StreamState& s) {
  WriteStreamState* writer = s.writer();
  if (writer != nullptr) return writer->flush();
  // A read stream buffers nothing, so flush passes on the checks' outcome unchanged and succeeds
  // when they pass.
  return s.answerCall("flush", [](const Error& closed) { return closed; });
}

Error Abandon(StreamState& s) {
  WriteStreamState* writer = s.writer();
  if (writer != nullptr) return writer->abandon();
  return s.answerCall("abandon", [&](const Error& closed) {
    // Any failure of the common checks becomes success here, so abandoning a closed read stream
    // succeeds; only a usable reader is refused.
    return closed.ok() ? WrongDirection(s, "abandon") : Error();
  });
}

Error CopyFrom(StreamState& s, StreamState& source, int64_t* copied) {
  // A stream copied onto itself is refused before anything else.
  if (&source == &s) {
    return Error::InvalidArgument("copyFrom " + s.path().display() + ": a stream onto itself");
  }
  WriteStreamState* writer = s.writer();
  ReadStreamState* reader = source.reader();
  if (writer != nullptr && reader != nullptr) return writer->copyFrom(*reader, copied);
  // Refused in the order a copy checks its streams: both for the fork
  // first, then the writer, then the source, each under its lock.
  Error err = s.carryOverFork("copyFrom");
  if (err.ok()) err = source.carryOverFork("copyFrom");
  if (!err.ok()) return err;
  // Without a writer, the target's own refusal comes first, either from its checks or from its
  // direction.
  if (writer == nullptr) return Refuse(s, "copyFrom");
  return writer->answerCall("copyFrom", [&](const Error& closed) {
    // With a writer, the source is refused only after the writer's checks pass, so a closed target
    // reports that failure rather than the source's direction.
    return closed.ok() ? Refuse(source, "copyFrom") : closed;
  });
}

Error WriteFromFd(StreamState& s, int fd, int64_t offset, int64_t* count) {
  return OnWriter(s, "writeFromFd",
                  [&](WriteStreamState& w) { return w.writeFromFd(fd, offset, count); });
}

}  // namespace calls
}  // namespace ovk
