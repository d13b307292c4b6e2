// The metadata and versions of a quoll:// store's files.
#include <cerrno>

#include "orviksdk/quoll/QuollBackend.h"
#include "orviksdk/quoll/ServerCopy.h"

namespace ovk::quoll {

// Does a versioned HEAD of the file's key. A missing version and a missing file both come back as
// not-found, named by the version asked for. A found version is reported like the file itself,
// through fileStatus.
Error QuollBackend::getVersionStatus(const StorePath& path, const std::string& versionId,
                                     EntryStatus* out) {
  ObjectHead head;
  Error error = store_->client->headObject(store_->fileKey(path), &head, versionId);
  if (error.code() == OVK_ERR_NOT_FOUND) {
    return Error::NotFound("getFileStatus " + path.display() + ": no version " + versionId +
                           " of this file");
  }
  if (!error.ok()) return error;
  *out = fileStatus(path, head);
  return Error();
}

// Pages through the bucket's version listing from the file's key, carrying each page's key and
// version markers into the next request. Only entries whose key is exactly the file's are kept;
// with none kept, the file counts as missing.
Error QuollBackend::listVersions(const StorePath& path, std::vector<EntryStatus>* out) {
  const std::string key = store_->fileKey(path);
  std::vector<EntryStatus> versions;
  std::string keyMarker;
  std::string versionIdMarker;
  for (;;) {
    VersionPage page;
    Error error = store_->client->listObjectVersions(key, keyMarker, versionIdMarker, &page);
    if (!error.ok()) return error;
    // The prefix also matches longer keys ("a.txt" finds "a.txt.bak").
    for (ListedVersion& listed : page.versions) {
      if (listed.key != key) continue;
      EntryStatus status;
      status.path = path;
      status.type = OVK_TYPE_FILE;
      status.size = listed.size;
      status.mtime = listed.mtimeMs;
      status.etag = std::move(listed.etag);
      status.versionId = std::move(listed.versionId);
      status.latest = listed.latest;
      versions.push_back(std::move(status));
    }
    // Keys come in sorted order, so once the next page would start past the file's key, no more of
    // its versions can follow. For "a.txt", a next marker of "a.txt.bak" ends the loop.
    if (!page.truncated || page.nextKeyMarker > key) break;
    keyMarker = page.nextKeyMarker;
    versionIdMarker = page.nextVersionIdMarker;
  }
  if (versions.empty()) {
    return Error::NotFound("listVersions " + path.display() + ": no such file");
  }
  *out = std::move(versions);
  return Error();
}

Error QuollBackend::setMetadata(const StorePath& path, const MetadataChanges& changes,
                                const std::string& contentType) {
  // Every change is checked before any request, so a reserved name fails without touching the
  // store.
  for (const auto& change : changes) {
    if (IsStoreMetadataName(change.first)) {
      return Error::InvalidArgument("setMetadata " + path.display() + ": the name \"" +
                                    change.first + "\" is the store's own (perm, owner, " +
                                    "group and writer are reserved)");
    }
  }
  const std::string key = store_->fileKey(path);
  ObjectHead head;
  Error error = store_->client->headObject(key, &head);
  if (error.code() == OVK_ERR_NOT_FOUND) {
    // A probe runs only for a missing file, to tell a directory (EISDIR) from nothing at all.
    Probe probed;
    error = probe(path, false, &probed);
    if (!error.ok()) return error;
    if (probed.kind == Kind::kDirectory) {
      return Error::AlreadyExists("setMetadata " + path.display() +
                                  ": is a directory; only files have metadata")
          .withErrnum(EISDIR);
    }
    return Error::NotFound("setMetadata " + path.display() + ": no such file");
  }
  if (!error.ok()) return error;
  // The new metadata starts from the object's current set, since the copy replaces it whole. Names
  // not in the changes survive; a change with a value sets its name, and one without removes it.
  std::map<std::string, std::string> metadata = std::move(head.metadata);
  for (const auto& [name, value] : changes) {
    if (value) {
      metadata[name] = *value;
    } else {
      metadata.erase(name);
    }
  }
  if (!contentType.empty()) metadata[kContentTypeEntry] = contentType;
  // The copy names the version the HEAD saw, so a write in between makes
  // it fail instead of giving the new content the old metadata.
  return CopyObjectServerSide(*store_->client, {key, head.size, head.etag}, key, &metadata,
                              store_->settings.copyPartBytes, *store_->io,
                              store_->settings.uploadConcurrency);
}

}  // namespace ovk::quoll
