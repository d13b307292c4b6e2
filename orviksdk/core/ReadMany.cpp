/*
 * Validates every path and range of a batch before the backend reads anything, so one bad entry
 * fails the whole batch with no I/O done. The index of the entry that failed is reported through
 * reads->failed, whether it failed here or in the backend.
 */
#include "orviksdk/core/ReadMany.h"

#include <cstdint>
#include <string>

namespace ovk {
namespace ops {

Error ReadMany(StoreCore& core, ovk_reads_t* reads) {
  if (reads == nullptr) return Error::InvalidArgument("readMany: no list of reads");
  // Reset to -1 so a failure that names no entry, such as a store that is not ready, leaves no
  // stale index.
  reads->failed = -1;
  Backend* backend;
  Error err = core.backend("readMany", &backend);
  if (!err.ok()) return err;
  for (size_t i = 0; i < reads->reads.size(); ++i) {
    FileRead& read = reads->reads[i];
    // Cleared up front so a read reused from an earlier batch carries no old bytes if this one
    // fails.
    read.data.clear();
    err = core.uri().resolve(reads->paths[i].c_str(), &read.path);
    if (err.ok() && (read.offset < 0 || read.length < -1)) {
      err = Error::InvalidArgument("read " + read.path.display() + ": offset " +
                                   std::to_string(read.offset) + ", length " +
                                   std::to_string(read.length) +
                                   " (offset must be 0 or more, length 0 or more, or -1 for all)");
    } else if (!err.ok()) {
      err = err.withMessage("read: " + err.message());
    }
    if (!err.ok()) {
      reads->failed = static_cast<int64_t>(i);
      return err;
    }
    // No file reaches past the largest offset there is.
    if (read.length > INT64_MAX - read.offset) read.length = INT64_MAX - read.offset;
  }
  size_t failed = 0;
  err = backend->readFiles(&reads->reads, &failed);
  if (!err.ok()) reads->failed = static_cast<int64_t>(failed);
  return err;
}

}  // namespace ops
}  // namespace ovk
