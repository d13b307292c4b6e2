// ReadStreamState: the core's side of a stream opened for reading
// (StreamState.h), over the backend's ReadStream. Thread-safe.
#ifndef ORVIKSDK_CORE_READSTREAMSTATE_H_
#define ORVIKSDK_CORE_READSTREAMSTATE_H_

#include <memory>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/StreamState.h"

namespace ovk {

class ReadStreamState : public StreamState {
 public:
  ReadStreamState(std::shared_ptr<StoreCore> core, std::unique_ptr<ReadStream> stream,
                  StorePath path)
      : StreamState(std::move(core), std::move(path)), stream_(std::move(stream)) {}
  ~ReadStreamState() override;

  ReadStreamState* reader() override { return this; }

  Error read(char* buffer, uint64_t n, int64_t* got);
  Error pread(char* buffer, uint64_t n, int64_t offset, int64_t* got);
  Error preadv(const std::vector<ReadRange>& ranges, int64_t* total);
  Error seek(int64_t offset, int64_t* position);
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  // Writes the rest of the stream to `fd` at `offset`: by the backend's own
  // way where it has one, else through a buffer. *count = the bytes
  // written to the descriptor.
  Error readToFd(int fd, int64_t offset, int64_t* count);

 private:
  friend class WriteStreamState;  // a copy holds the source's lock and reads its stream

  // Drops the parent's background work, once.
  Error enterChild(const char* operation, uint64_t current) override;
  Error closeStream() override { return stream_->close(); }

  std::unique_ptr<ReadStream> stream_;  // guarded by mu_
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_READSTREAMSTATE_H_
