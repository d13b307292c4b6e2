// QuollStore: what the quoll backend and its streams share about one store.
//
// Immutable after creation (the I/O pool and budget are thread-safe), so it
// is shared without locks: the streams keep it alive through a shared_ptr
// even after the backend is gone. Background work holds no reference to
// it (the last reference dropped on a pool thread would make the pool join
// itself); work that nobody waits for any more (read-ahead dropped by a
// seek) is safe because the pool, destroyed first, finishes it before the
// client goes.
#ifndef ORVIKSDK_QUOLL_QUOLLSTORE_H_
#define ORVIKSDK_QUOLL_QUOLLSTORE_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "orviksdk/quoll/IoPool.h"
#include "orviksdk/quoll/PartBufferCache.h"
#include "orviksdk/quoll/QuollOptions.h"
#include "orviksdk/quoll/S3Client.h"
#include "orviksdk/core/StoreUri.h"

namespace ovk::quoll {

// Object metadata names (after x-amz-meta-) that hold what a file system
// keeps but an object store does not. Objects already stored carry these
// names; keep them as they are.
inline constexpr const char* kMetaPerm = "perm";    // octal, e.g. "644"
inline constexpr const char* kMetaOwner = "owner";
inline constexpr const char* kMetaGroup = "group";
// A random name of the append whose conditional PUT stored this version:
// it tells that append, when the answer to its PUT was lost, whether the
// PUT took effect.
inline constexpr const char* kMetaWriter = "writer";

// Whether `name` (after x-amz-meta-, or kContentTypeEntry) is one the store
// keeps for itself: callers' metadata never sets, removes or shows these.
bool IsStoreMetadataName(const std::string& name);

struct QuollStore {
  std::unique_ptr<S3Client> client;
  QuollSettings settings;
  std::string prefix;  // the root's key prefix: "" or "a/b/"
  std::string user;    // owner recorded on what this store creates
  mode_t umask = 022;
  std::unique_ptr<IoBudget> ioBudget;
  std::unique_ptr<PartBufferCache> partBuffers;
  // Declared last, so destroyed first: its destructor finishes the queued
  // work, which uses the client, before the client goes.
  std::unique_ptr<IoPool> io;

  // The object key of a file at `path`.
  std::string fileKey(const StorePath& path) const { return prefix + path.rel(); }
  // The key prefix of the directory `path` (also its marker object's key).
  std::string dirKey(const StorePath& path) const {
    return path.isRoot() ? prefix : prefix + path.rel() + "/";
  }
  // The metadata a new entry gets: its permission and this store's user.
  std::map<std::string, std::string> newMetadata(int32_t perm) const;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_QUOLLSTORE_H_
