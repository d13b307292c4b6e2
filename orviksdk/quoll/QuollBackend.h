// QuollBackend: the file-system view of an S3-compatible bucket.
//
// Directories are key prefixes ending in "/"; mkdir writes a zero-byte
// marker object named like the prefix ("dir/"), which keeps the directory
// when it is emptied. A directory exists when its marker or any key below
// it exists, so a key implies its parent directories: writing a file needs
// no parent (unless fs.quoll.create.checkParent asks for the local file
// system's checks), and a directory without a marker is gone with its last
// entry. Nothing writes a marker but mkdir (and a change of a directory's
// permission or owner, which live on it): a remove or rename never leaves
// one behind to keep the source's parent. Files carry their permission,
// owner and group as object metadata.
//
// Operations that touch several objects (rename and remove of directories)
// are not atomic on an object store: rename copies everything first and
// deletes the source only when every copy succeeded, so a failure leaves
// the source whole (and removes the partial copy); remove deletes in
// batches and a failure may leave part of the tree.
//
// Thread-safe: all state is the immutable QuollStore.
#ifndef ORVIKSDK_QUOLL_QUOLLBACKEND_H_
#define ORVIKSDK_QUOLL_QUOLLBACKEND_H_

#include <memory>
#include <string>
#include <vector>

#include "orviksdk/core/Backend.h"
#include "orviksdk/quoll/QuollStore.h"

namespace ovk::quoll {

class QuollBackend : public Backend {
 public:
  explicit QuollBackend(std::shared_ptr<const QuollStore> store);

  Error mkdir(const StorePath& path, bool recursive, int32_t perm) override;
  Error rename(const StorePath& src, const StorePath& dst) override;
  Error exists(const StorePath& path, bool* found) override;
  Error remove(const StorePath& path, bool recursive) override;
  Error getFileStatus(const StorePath& path, EntryStatus* out) override;
  Error listDir(const StorePath& path, bool recursive,
                std::vector<EntryStatus>* out) override;
  Error getContentSummary(const StorePath& path, bool wholeSubtree,
                          ContentSummary* out) override;
  Error setPermission(const StorePath& path, int32_t perm) override;
  Error setOwner(const StorePath& path, const std::string& user,
                 const std::string& group) override;
  Error presign(const StorePath& path, const std::string& method, int64_t expiresSeconds,
                std::string* url) override;
  // On the store's I/O pool, fs.quoll.io.threads at once; each read is
  // readFile.
  Error readFiles(std::vector<FileRead>* reads, size_t* failed) override;
  Error openRead(const StorePath& path, std::unique_ptr<ReadStream>* out) override;
  Error openWrite(const StorePath& path, bool append, int32_t perm,
                  std::unique_ptr<WriteStream>* out) override;
  // A file written without a media type gets the one its name suggests
  // (ContentTypes.h); an append keeps the file's own.
  Error openWriteTyped(const StorePath& path, bool append, int32_t perm,
                       const std::string& contentType,
                       std::unique_ptr<WriteStream>* out) override;

  // Metadata and versions (QuollBackendObjects.cpp). Versions are the
  // bucket's own (S3 versioning): on a bucket without it, a file has one
  // version, "null".
  Error openReadVersion(const StorePath& path, const std::string& versionId,
                        std::unique_ptr<ReadStream>* out) override;
  Error getVersionStatus(const StorePath& path, const std::string& versionId,
                         EntryStatus* out) override;
  Error listVersions(const StorePath& path, std::vector<EntryStatus>* out) override;
  // A self-copy with the new metadata (REPLACE), on the condition that the
  // object is still the version whose metadata it started from; the
  // store's own names and the content stay.
  Error setMetadata(const StorePath& path, const MetadataChanges& changes,
                    const std::string& contentType) override;

 private:
  // The bytes of a file's first GET, when a stream opens it or a batch
  // reads it whole: all of a small file, and little to waste when a
  // stream is opened for reads elsewhere.
  static constexpr int64_t kOpenWindowBytes = 64 << 10;

  enum class Kind { kMissing, kFile, kDirectory };
  struct Probe {
    Kind kind = Kind::kMissing;
    bool marker = false;  // a directory with its own marker object
    ObjectHead head;      // of the file, or of the marker when read
  };

  // What `path` is: HEAD of the file key, then one listing of one key below
  // it, so a file takes one request and a missing path or a directory two.
  // With `markerMetadata`, the marker's HEAD (for the metadata listings do
  // not return) goes out with the listing, so it costs no round trip more.
  Error probe(const StorePath& path, bool markerMetadata, Probe* out);
  // The error for a file whose GET found no object: `operation` of a
  // directory (EISDIR), or of nothing at all.
  Error missingFile(const StorePath& path, const char* operation);
  // One read of a batch: a ranged GET without a HEAD; a whole file is the
  // GET of its first window, and one more for the rest of a larger file,
  // insisting on the version the first answer came from.
  Error readFile(FileRead* read);
  Error probeWithMetadata(const StorePath& path, Probe* out);
  // For fs.quoll.create.checkParent: fails unless `path` is no directory
  // and its parent is one; `probed` says what `path` is.
  Error checkCreatable(const StorePath& path, Probe* probed);
  // Every key below `prefix` (all pages), or with `delimiter` the keys and
  // sub-prefixes of one level.
  Error listAll(const std::string& prefix, bool oneLevel,
                std::vector<ListedObject>* objects,
                std::vector<std::string>* prefixes);
  Error deleteKeys(const std::vector<std::string>& keys);
  Error updateMetadata(const StorePath& path,
                       const std::map<std::string, std::string>& changes);
  EntryStatus fileStatus(const StorePath& path, const ObjectHead& head) const;
  EntryStatus directoryStatus(const StorePath& path, const ObjectHead* marker) const;

  std::shared_ptr<const QuollStore> store_;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_QUOLLBACKEND_H_
