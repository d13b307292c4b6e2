// OvkWriter: one file of the store opened for writing. Once closed, the
// blocking operations answer "Already closed." (code 3005) without reaching
// the SDK.
//
// Thread safety: calls from several threads are safe but not ordered, so
// concurrent writes land in an unspecified order; a writer is meant for
// one thread at a time.
#ifndef CLIENT_OVKWRITER_H_
#define CLIENT_OVKWRITER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/OvkReader.h"
#include "client/OvkStatus.h"
#include "client/OvkTask.h"

class OvkWriter {
 public:
  virtual ~OvkWriter() = default;
  virtual bool closed() const = 0;
  virtual OvkStatus name(std::string_view* out) const = 0;
  virtual OvkStatus write(std::string_view data) = 0;
  virtual std::shared_ptr<OvkTask> writeAsync(std::string_view data,
                                              OvkStatusCallback done) = 0;
  virtual OvkStatus flush() = 0;
  virtual std::shared_ptr<OvkTask> flushAsync(OvkStatusCallback done) = 0;
  virtual OvkStatus tell(int64_t& position) = 0;
  virtual std::shared_ptr<OvkTask> tellAsync(OvkInt64Callback done) = 0;
  virtual OvkStatus close() = 0;
  virtual std::shared_ptr<OvkTask> closeAsync(OvkStatusCallback done) = 0;
  // Discards what was written without publishing it: the file keeps its
  // previous content (or stays absent) and the storage keeps nothing of
  // this writer. The writer counts as closed afterwards, whatever the
  // outcome, so its destruction publishes nothing either. On a closed
  // writer it does nothing and succeeds: what close published stays.
  virtual OvkStatus abandon() = 0;
  // Appends the rest of `source` (from its position to its end, which
  // becomes its position) to this file. The storage copies the bytes
  // itself where it can, so they need not pass through this process.
  // *copied = the bytes appended.
  virtual OvkStatus copyFrom(OvkReader& source, int64_t* copied) = 0;
  // Appends the bytes of the caller's file descriptor `fd` (an open
  // regular file) from `offset` to where its file ends, read by position:
  // the descriptor's own offset stays. The bytes go from the file to the
  // storage without passing through the caller. *moved = the bytes taken
  // from the descriptor, those before a failure included. After a failure
  // the writer publishes nothing: abandon it.
  virtual OvkStatus writeFromFd(int fd, int64_t offset, int64_t* moved) = 0;
};

#endif  // CLIENT_OVKWRITER_H_
