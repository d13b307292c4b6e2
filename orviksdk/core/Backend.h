// Backend, ReadStream and WriteStream: the interfaces every storage
// backend implements.
//
// The core (the ovk_* C functions, handle contexts, the asynchronous
// executor) turns each C call into one call of this interface and turns the
// returned Error into the caller's handle context. A backend therefore never
// sees C handles, URIs of operations or options handles: it receives
// StorePaths already reduced beneath its root (StoreUri.h) and reports
// results through out-parameters, written only on success.
//
// One implementation per backend, each in its own folder: local/ (file://)
// and quoll/ (quoll://, s3://). Backends are created by the factories of
// BackendFactory.h when ovk_init runs.
//
// Conventions every backend keeps (the shared behaviour tests of
// tests/native/sdk check them for each backend):
// - Errors use the codes of ovk_sdk.h; a missing path is OVK_ERR_NOT_FOUND
//   (3001); messages name the operation, the path (StorePath::display(), or
//   the key/endpoint) and the cause, never a credential.
// - A file written through a WriteStream becomes visible whole when close()
//   succeeds; until then readers see the previous content or nothing, and a
//   failed or abandoned writer leaves the previous content and no entry that
//   listings show.
// - Listings are complete; the core sorts them and applies
//   "fs.list.max.entries", so a backend may return entries in any order.
//
// Thread safety: every Backend method may be called from any number of
// threads at once. A Backend lives as long as the last handle that uses it
// (store, stream, operation call), which may be after ovk_destroyStore.
#ifndef ORVIKSDK_CORE_BACKEND_H_
#define ORVIKSDK_CORE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orviksdk/core/Error.h"
#include "orviksdk/core/StoreUri.h"

namespace ovk {

// The status of one entry. -1 in perm, size, mtime or atime means unknown.
struct EntryStatus {
  StorePath path;                    // the core turns it into a full URI
  std::string user;                  // owner's name; empty if unknown
  std::string group;                 // group's name; empty if unknown
  int32_t type = OVK_TYPE_UNKNOWN;   // OVK_TYPE_*
  int32_t perm = -1;                 // mode & 07777
  int64_t size = -1;                 // bytes
  int64_t mtime = -1;                // ms since the Unix epoch
  int64_t atime = -1;                // ms since the Unix epoch
  // The service's version tag of a file's content (its ETag), without the
  // quotes HTTP puts around it and otherwise exactly as sent, so callers can
  // compare it with what the service reports elsewhere; empty if unknown.
  std::string etag;
  // A file's media type (Content-Type); empty where the store keeps none.
  std::string contentType;
  // The version of the file this status describes, on a store that keeps
  // versions of objects; empty otherwise.
  std::string versionId;
  // Whether that version is the current one (false only in listings of
  // versions).
  bool latest = true;
  // The caller's own metadata of a file, by name (lower case); never the
  // names a backend keeps for itself.
  std::map<std::string, std::string> metadata;
};

// Changes to a file's metadata: each name set to its value, or removed
// when it has none.
using MetadataChanges = std::map<std::string, std::optional<std::string>>;

struct ContentSummary {
  int64_t fileSize = 0;
  int64_t fileCount = 0;
  int64_t directoryCount = 0;
};

// One range of a scatter read: `length` bytes at `offset` into `buffer`.
struct ReadRange {
  char* buffer = nullptr;
  int64_t length = 0;
  int64_t offset = 0;
};

// One read of a batch (Backend::readFiles): `length` bytes of the file
// `path` from `offset`, or with `length` -1 all of it from there. `data`
// receives the bytes: fewer than `length` when the file ends first, none
// from an offset at or past its end.
struct FileRead {
  StorePath path;
  int64_t offset = 0;
  int64_t length = -1;
  std::vector<char> data;
};

// What every readFiles does with each entry and at the end
// (BackendReads.cpp): `read` run on `entry`, running out of memory being
// that entry's failure (ENOMEM); and the error of the first failed entry in
// index order, its index to *failed.
Error ReadEntry(FileRead* entry, const std::function<Error(FileRead*)>& read);
Error FirstFailure(const std::vector<Error>& errors, size_t* failed);

// A file open for reading. Created by Backend::openRead, destroyed by the
// core.
//
// Thread safety, guaranteed by the core: read, seek, tell, close and
// readToFd are never called concurrently with any other call on the same
// stream; pread, preadv and length may run concurrently with each other.
// The core answers every call after a successful close() itself, so a
// stream sees nothing after it, except a further close() after a failed one
// (the caller may retry).
class ReadStream {
 public:
  virtual ~ReadStream() = default;

  // Sequential read at the stream's position. *got = bytes read (> 0), or
  // -1 at end of file; never 0 for n > 0. A short read is not end of file.
  virtual Error read(char* buffer, uint64_t n, int64_t* got) = 0;
  // Positional read; leaves the stream's position alone. Same results.
  virtual Error pread(char* buffer, uint64_t n, int64_t offset, int64_t* got) = 0;
  // Reads every range whole; a range reaching past the end of the file is
  // an error (the caller gets no per-range counts). *total = bytes read.
  virtual Error preadv(const std::vector<ReadRange>& ranges, int64_t* total) = 0;
  // Sets the position (past the end is allowed: reads then report end of
  // file). *position = the new position.
  virtual Error seek(int64_t offset, int64_t* position) = 0;
  virtual Error tell(int64_t* position) = 0;
  // The file's size.
  virtual Error length(int64_t* length) = 0;
  // Releases the stream.
  virtual Error close() = 0;
  // In a child of the process that opened the stream, before its first
  // call there: forgets, without waiting, the background work that the
  // parent's threads were doing for it (and that never completes here).
  virtual void afterFork() {}
  // Writes the rest of the file (from its position to its end, which
  // becomes its position) to the caller's descriptor `fd` at `offset`
  // (FdTransfer.h), without a copy of the core's own. *count = the bytes
  // moved, those before a failure included. Returns false, having touched
  // neither the stream nor the descriptor, when the backend has no way of
  // its own; the core then moves the bytes through a buffer. `*error` is
  // set only when it returns true.
  virtual bool readToFd(int fd, int64_t offset, int64_t* count, Error* error) {
    (void)fd, (void)offset, (void)count, (void)error;
    return false;
  }
};

// A file being written, published whole by close(). Created by
// Backend::openWrite, destroyed by the core.
//
// Thread safety, guaranteed by the core: write, flush, tell, close,
// abandon, copyFrom and writeFromFd are never called concurrently with any
// other call on the same stream; length calls may run concurrently with
// each other. The core answers every call after a successful close()
// itself, so a stream sees nothing after it, except a further close()
// after a failed one (the caller may retry). Destroying a stream that was
// not closed successfully discards what was written: the previous content
// stays.
class WriteStream {
 public:
  virtual ~WriteStream() = default;

  // Accepts all n bytes or fails.
  virtual Error write(const char* data, uint64_t n) = 0;
  // Hands buffered bytes on to the storage; they are still not visible to
  // readers before close().
  virtual Error flush() = 0;
  virtual Error tell(int64_t* position) = 0;
  // The bytes the stream holds so far.
  virtual Error length(int64_t* length) = 0;
  // Publishes the file atomically.
  virtual Error close() = 0;
  // Discards what was written without publishing it; the previous content
  // stays and nothing of this stream remains in the storage. Called at
  // most once, never after a successful close(); the core makes no other
  // call on the stream afterwards.
  virtual void abandon() = 0;
  // Appends the rest of `source` (from its position to its end), copied by
  // the storage itself, and moves source's position to its end; *copied =
  // the bytes appended. Returns false, having moved no byte of either
  // stream, when the storage cannot copy from that source; the core then
  // copies through a buffer. Either way, a stream that keeps metadata may
  // take the source's, when `source` is a whole file and nothing was
  // written yet. `*error` is set only when it returns true.
  virtual bool copyFrom(ReadStream& source, int64_t* copied, Error* error) {
    (void)source, (void)copied, (void)error;
    return false;
  }
  // Appends the bytes of the caller's descriptor `fd` from `offset` to
  // where its file ends (FdTransfer.h), without a copy of the core's own.
  // *count = the bytes moved, those before a failure included. Returns
  // false, having touched neither the stream nor the descriptor, when the
  // backend has no way of its own; the core then moves the bytes through a
  // buffer. `*error` is set only when it returns true.
  virtual bool writeFromFd(int fd, int64_t offset, int64_t* count, Error* error) {
    (void)fd, (void)offset, (void)count, (void)error;
    return false;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates `path`; an existing directory is success, an existing file (or
  // any non-directory) OVK_ERR_ALREADY_EXISTS. Without `recursive`, a
  // missing parent is OVK_ERR_NOT_FOUND. `perm` is masked by the umask.
  virtual Error mkdir(const StorePath& path, bool recursive, int32_t perm) = 0;
  // Moves `src` to `dst`, replacing a file at `dst`; on failure `src` is
  // intact. The core has already refused the root on either side, `dst`
  // inside `src`, and answered `src` == `dst` itself (Namespace.cpp owns
  // those rules and their messages).
  virtual Error rename(const StorePath& src, const StorePath& dst) = 0;
  // *found = whether `path` names an entry. A missing entry is not an error.
  virtual Error exists(const StorePath& path, bool* found) = 0;
  // Removes `path`; a non-empty directory without `recursive` is
  // OVK_ERR_NOT_EMPTY. The core refuses the root before calling.
  virtual Error remove(const StorePath& path, bool recursive) = 0;
  virtual Error getFileStatus(const StorePath& path, EntryStatus* out) = 0;
  // The entries below the directory `path`: its children, or with
  // `recursive` its whole subtree (directories included). Not the
  // directory itself. A path that is not a directory is
  // OVK_ERR_ALREADY_EXISTS (wrong type).
  virtual Error listDir(const StorePath& path, bool recursive,
                        std::vector<EntryStatus>* out) = 0;
  // Totals over the entries below `path` (the whole subtree, or with
  // `wholeSubtree` false the direct children only), not counting `path`
  // itself; for a file, that file alone.
  virtual Error getContentSummary(const StorePath& path, bool wholeSubtree,
                                  ContentSummary* out) = 0;
  virtual Error setPermission(const StorePath& path, int32_t perm) = 0;
  // Empty `user` or `group` leaves that one unchanged.
  virtual Error setOwner(const StorePath& path, const std::string& user,
                         const std::string& group) = 0;
  // A URL with which anyone may make one `method` ("GET" or "PUT", checked
  // by the core, as `expiresSeconds` is) request on the file `path`. Only a
  // store reached over HTTP has one to give.
  virtual Error presign(const StorePath& path, const std::string& method,
                        int64_t expiresSeconds, std::string* url) {
    (void)method, (void)expiresSeconds, (void)url;
    return Error::NotSupported("presign " + path.display() +
                               ": only stores reached over HTTP sign URLs");
  }
  // Reads every entry of `reads` (FileRead), several at once where the
  // storage gains from it. After a failure no further read starts; the
  // error of the first failed read in index order is returned and its
  // index goes to *failed. The core has checked offsets and lengths. The
  // default (BackendReads.cpp) opens each file through openRead, a few at
  // a time on threads of the call's own.
  virtual Error readFiles(std::vector<FileRead>* reads, size_t* failed);
  // Opens the file `path` for reading.
  virtual Error openRead(const StorePath& path, std::unique_ptr<ReadStream>* out) = 0;
  // Opens `path` for writing: creates or truncates it, or with `append`
  // keeps its existing bytes. `perm` is masked by the umask.
  virtual Error openWrite(const StorePath& path, bool append, int32_t perm,
                          std::unique_ptr<WriteStream>* out) = 0;

  // Object metadata and versions: only stores that keep them (quoll://)
  // override these; the core calls them only when the caller asked for a
  // version, a media type or metadata, so other stores refuse clearly
  // instead of dropping what was asked.

  // openWrite, publishing the file with the media type `contentType`.
  virtual Error openWriteTyped(const StorePath& path, bool append, int32_t perm,
                               const std::string& contentType,
                               std::unique_ptr<WriteStream>* out) {
    (void)append, (void)perm, (void)contentType, (void)out;
    return notSupported("open", path, "keeps no media type");
  }
  // openRead and getFileStatus of the version `versionId` of a file.
  virtual Error openReadVersion(const StorePath& path, const std::string& versionId,
                                std::unique_ptr<ReadStream>* out) {
    (void)versionId, (void)out;
    return notSupported("open", path, "keeps no versions");
  }
  virtual Error getVersionStatus(const StorePath& path, const std::string& versionId,
                                 EntryStatus* out) {
    (void)versionId, (void)out;
    return notSupported("getFileStatus", path, "keeps no versions");
  }
  // Every version of the file `path`, the newest first.
  virtual Error listVersions(const StorePath& path, std::vector<EntryStatus>* out) {
    (void)out;
    return notSupported("listVersions", path, "keeps no versions");
  }
  // Applies `changes` (names checked by the core) to the metadata of the
  // file `path`, and with a non-empty `contentType` replaces its media
  // type; its content stays. A failure changes nothing.
  virtual Error setMetadata(const StorePath& path, const MetadataChanges& changes,
                            const std::string& contentType) {
    (void)changes, (void)contentType;
    return notSupported("setMetadata", path, "keeps no object metadata");
  }

 private:
  static Error notSupported(const char* operation, const StorePath& path, const char* why) {
    return Error::NotSupported(std::string(operation) + " " + path.display() +
                               ": this store " + why);
  }
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_BACKEND_H_
