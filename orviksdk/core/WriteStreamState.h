// WriteStreamState: the core's side of a stream opened for writing
// (StreamState.h), over the backend's WriteStream. Thread-safe.
#ifndef ORVIKSDK_CORE_WRITESTREAMSTATE_H_
#define ORVIKSDK_CORE_WRITESTREAMSTATE_H_

#include <memory>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/ReadStreamState.h"
#include "orviksdk/core/StreamState.h"

namespace ovk {

class WriteStreamState : public StreamState {
 public:
  WriteStreamState(std::shared_ptr<StoreCore> core, std::unique_ptr<WriteStream> stream,
                   StorePath path)
      : StreamState(std::move(core), std::move(path)), stream_(std::move(stream)) {}
  ~WriteStreamState() override;

  WriteStreamState* writer() override { return this; }

  Error write(const char* data, uint64_t n);
  Error flush();
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  // Discards the stream without publishing (WriteStream::abandon); later
  // calls but abandon fail, close included. A no-op on a closed stream.
  Error abandon();
  // Appends the rest of `source` (of any store): by the backend's own copy
  // where it has one for that source, else through a buffer. *copied =
  // the bytes appended.
  Error copyFrom(ReadStreamState& source, int64_t* copied);
  // Appends the bytes of the caller's descriptor `fd` from `offset` to the
  // end of its file. A failure breaks the stream as a failed copy does.
  // *count = the bytes read from the descriptor.
  Error writeFromFd(int fd, int64_t offset, int64_t* count);

 private:
  // Refuses: the stream's bytes are the parent's.
  Error enterChild(const char* operation, uint64_t current) override;
  Error closeStream() override;

  std::unique_ptr<WriteStream> stream_;  // guarded by mu_
  // Set when a buffered copy or a writeFromFd failed part-way: later
  // writes, flushes and closes report it, so that a partial copy is never
  // published.
  Error broken_;                         // guarded by mu_
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_WRITESTREAMSTATE_H_
