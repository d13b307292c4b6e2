// LocalReadStream: reading one local file by descriptor. The file's content
// is the one it had when opened, even if a writer publishes a new version
// meanwhile (publishing replaces the directory entry, not the file).
//
// Not thread-safe by itself; the core serialises calls (Backend.h).
#ifndef ORVIKSDK_LOCAL_LOCALREADSTREAM_H_
#define ORVIKSDK_LOCAL_LOCALREADSTREAM_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/local/Fd.h"

namespace ovk {
namespace local {

class LocalReadStream : public ReadStream {
 public:
  LocalReadStream(Fd file, StorePath path) : file_(std::move(file)), path_(std::move(path)) {}

  Error read(char* buffer, uint64_t n, int64_t* got) override;
  Error pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) override;
  Error preadv(const std::vector<ReadRange>& ranges, int64_t* total) override;
  Error seek(int64_t offset, int64_t* position) override;
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  Error close() override;
  // By copy_file_range, else through a buffer (a descriptor opened with
  // O_APPEND, or of a file system the kernel cannot copy between).
  bool readToFd(int fd, int64_t offset, int64_t* count, Error* error) override;

 private:
  friend class LocalWriteStream;  // copies from file_ by the kernel

  Fd file_;
  const StorePath path_;
  int64_t position_ = 0;
};

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_LOCALREADSTREAM_H_
