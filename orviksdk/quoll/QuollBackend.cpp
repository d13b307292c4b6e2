/*
 * Maps file system operations onto keys of an S3 store. A file is the object at fileKey(path), and
 * a directory is either a marker object at dirKey(path) or only implied by keys below that prefix.
 * probe() and probeWithMetadata() classify a path with a HEAD and a one-key listing, and most
 * operations start from that result before they list, copy or delete. Renames and metadata changes
 * are server-side copies followed by deletes, and copies are taken back when a later step fails.
 * Bulk work runs on the store's io pool, bounded by uploadConcurrency.
 */
#include "orviksdk/quoll/QuollBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "orviksdk/quoll/ContentTypes.h"
#include "orviksdk/quoll/Etag.h"
#include "orviksdk/quoll/QuollReadStream.h"
#include "orviksdk/quoll/QuollWriteStream.h"
#include "orviksdk/quoll/ServerCopy.h"
#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {
namespace {

// Keys asked for per listing page by listAll.
constexpr int kListPageKeys = 1000;
// Keys per deleteObjects request. deleteKeys splits larger sets, so 2500 keys go as 1000, 1000 and
// 500.
constexpr size_t kDeleteBatch = 1000;

// A key below the root as a path relative to it; false for keys no path
// can name (empty components, "." or ".."), which listings leave out.
bool relativePath(const std::string& rel, std::string* out) {
  // Each slash-separated component is checked, including the empty one after a trailing slash, so
  // "a/b" passes while "a//b", "a/" and "a/../b" are refused.
  if (rel.empty()) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  *out = rel;
  return true;
}

// Reads the stored permission as octal, so "755" gives 0755. Text that is empty, has trailing
// characters or falls outside 0 to 07777 yields fallback.
int32_t parsePerm(const std::map<std::string, std::string>& metadata, int32_t fallback) {
  auto it = metadata.find(kMetaPerm);
  if (it == metadata.end()) return fallback;
  char* end = nullptr;
  long value = std::strtol(it->second.c_str(), &end, 8);
  if (end == it->second.c_str() || *end != '\0' || value < 0 || value > 07777) {
    return fallback;
  }
  return static_cast<int32_t>(value);
}

std::string metaValue(const std::map<std::string, std::string>& metadata,
                      const char* name) {
  auto it = metadata.find(name);
  return it == metadata.end() ? "" : it->second;
}

}  // namespace

QuollBackend::QuollBackend(std::shared_ptr<const QuollStore> store)
    : store_(std::move(store)) {}

EntryStatus QuollBackend::fileStatus(const StorePath& path, const ObjectHead& head) const {
  EntryStatus status;
  status.path = path;
  status.type = OVK_TYPE_FILE;
  status.size = head.size;
  status.mtime = head.mtimeMs;
  // Without a stored permission a file reads as 0666 less the store's umask, for example 0644 for
  // umask 022.
  status.perm = parsePerm(head.metadata, 0666 & ~store_->umask);
  status.user = metaValue(head.metadata, kMetaOwner);
  status.group = metaValue(head.metadata, kMetaGroup);
  status.etag = UnquoteEtag(head.etag);
  status.versionId = head.versionId;
  // The content type entry goes to its own field and the store's own metadata names are left out,
  // so metadata holds only the other entries.
  for (const auto& [name, value] : head.metadata) {
    if (name == kContentTypeEntry) {
      status.contentType = value;
    } else if (!IsStoreMetadataName(name)) {
      status.metadata[name] = value;
    }
  }
  return status;
}

EntryStatus QuollBackend::directoryStatus(const StorePath& path,
                                          const ObjectHead* marker) const {
  EntryStatus status;
  status.path = path;
  status.type = OVK_TYPE_DIRECTORY;
  status.size = 0;
  // A directory without a marker, or a marker without a stored permission, reads as 0777 less the
  // umask; mtime, user and group come only from a marker.
  status.perm = 0777 & ~store_->umask;
  if (marker != nullptr) {
    status.mtime = marker->mtimeMs;
    status.perm = parsePerm(marker->metadata, status.perm);
    status.user = metaValue(marker->metadata, kMetaOwner);
    status.group = metaValue(marker->metadata, kMetaGroup);
  }
  return status;
}

// The plain probe sends a HEAD of the file key, then, only on not found, a one-key listing of the
// directory prefix. The root is a directory without any request. An empty listing returns success
// with kind left as Probe() set it.
Error QuollBackend::probe(const StorePath& path, bool markerMetadata, Probe* out) {
  if (markerMetadata) return probeWithMetadata(path, out);
  *out = Probe();
  S3Client& client = *store_->client;
  if (path.isRoot()) {
    out->kind = Kind::kDirectory;
    return Error();
  }
  Error error = client.headObject(store_->fileKey(path), &out->head);
  if (error.ok()) {
    out->kind = Kind::kFile;
    return Error();
  }
  // Other HEAD failures are returned as they are, not read as a missing file.
  if (error.code() != OVK_ERR_NOT_FOUND) return error;

  const std::string dirKey = store_->dirKey(path);
  ListPage page;
  error = client.listObjects(dirKey, "", "", 1, &page);
  if (!error.ok()) return error;
  if (page.objects.empty() && page.commonPrefixes.empty()) return Error();
  out->kind = Kind::kDirectory;
  // The marker is a prefix of every other key below it, so it lists first.
  out->marker = !page.objects.empty() && page.objects.front().key == dirKey;
  return Error();
}

Error QuollBackend::probeWithMetadata(const StorePath& path, Probe* out) {
  *out = Probe();
  // The root has no marker to HEAD, so the plain probe answers for it.
  if (path.isRoot()) return probe(path, false, out);
  S3Client& client = *store_->client;
  Error error = client.headObject(store_->fileKey(path), &out->head);
  if (error.ok()) {
    out->kind = Kind::kFile;
    return Error();
  }
  if (error.code() != OVK_ERR_NOT_FOUND) return error;
  // Not a file: the marker's HEAD (which has the metadata listings lack)
  // and a listing (for a directory without a marker) go out together, so a
  // directory costs two round trips, not three. When the marker answers,
  // nobody waits for the listing: the pool finishes it before the store's
  // client goes.
  const std::string dirKey = store_->dirKey(path);
  auto page = std::make_shared<ListPage>();
  std::shared_future<Error> listed = store_->io->submit(
      [&client, dirKey, page] { return client.listObjects(dirKey, "", "", 1, page.get()); });
  error = client.headObject(dirKey, &out->head);
  if (error.ok()) {
    out->kind = Kind::kDirectory;
    out->marker = true;
    return Error();
  }
  // The failed HEAD's fields are cleared, so a directory without a marker carries no leftover
  // head.
  out->head = ObjectHead();
  if (error.code() != OVK_ERR_NOT_FOUND) return error;
  // Only here is the listing waited for: with no marker found, the listing decides whether any key
  // lies below.
  error = listed.get();
  if (!error.ok()) return error;
  if (!page->objects.empty() || !page->commonPrefixes.empty()) out->kind = Kind::kDirectory;
  return Error();
}

// Appends every page of the listing under prefix to objects, and to prefixes when given, until a
// page comes back untruncated. With oneLevel the delimiter "/" folds deeper keys into common
// prefixes.
Error QuollBackend::listAll(const std::string& prefix, bool oneLevel,
                            std::vector<ListedObject>* objects,
                            std::vector<std::string>* prefixes) {
  std::string token;
  do {
    ListPage page;
    Error error = store_->client->listObjects(prefix, oneLevel ? "/" : "", token,
                                              kListPageKeys, &page);
    if (!error.ok()) return error;
    for (ListedObject& object : page.objects) objects->push_back(std::move(object));
    if (prefixes != nullptr) {
      for (std::string& p : page.commonPrefixes) prefixes->push_back(std::move(p));
    }
    // A truncated page with no token would end the loop as if the listing were complete, so it is
    // reported as an error instead.
    if (page.truncated && page.nextContinuationToken.empty()) {
      return Error::Remote("ListObjectsV2 " + store_->client->bucket() + "/" + prefix +
                           ": truncated page without a continuation token");
    }
    token = page.truncated ? page.nextContinuationToken : "";
  } while (!token.empty());
  return Error();
}

Error QuollBackend::deleteKeys(const std::vector<std::string>& keys) {
  // Batches are deleted in order. A failed batch returns at once, and the earlier batches stay
  // deleted.
  for (size_t i = 0; i < keys.size(); i += kDeleteBatch) {
    std::vector<std::string> batch(keys.begin() + i,
                                   keys.begin() + std::min(keys.size(), i + kDeleteBatch));
    Error error = store_->client->deleteObjects(batch);
    if (!error.ok()) return error;
  }
  return Error();
}

// Succeeds at once on an existing directory and refuses a file at path.
Error QuollBackend::mkdir(const StorePath& path, bool recursive, int32_t perm) {
  Probe probed;
  Error error = probe(path, false, &probed);
  if (!error.ok()) return error;
  if (probed.kind == Kind::kDirectory) return Error();
  if (probed.kind == Kind::kFile) {
    return Error::AlreadyExists("mkdir " + path.display() + ": a file exists there")
        .withErrnum(EEXIST);
  }
  // Every ancestor must be a directory (or, with `recursive`, missing).
  // Missing ones get markers too: a directory that mkdir made lasts when
  // emptied, whatever level it is.
  std::vector<std::string> markers{store_->dirKey(path)};
  // Walks up from the parent and stops at the first existing directory. For a/b/c with only a
  // present and recursive set, markers are written for a/b/c and a/b.
  for (StorePath up = path.parent(); !up.isRoot(); up = up.parent()) {
    Probe ancestor;
    error = probe(up, false, &ancestor);
    if (!error.ok()) return error;
    if (ancestor.kind == Kind::kDirectory) break;
    if (ancestor.kind == Kind::kFile) {
      return Error::AlreadyExists("mkdir " + path.display() + ": " + up.display() +
                                  " is a file")
          .withErrnum(ENOTDIR);
    }
    if (!recursive) {
      return Error::NotFound("mkdir " + path.display() + ": parent " + up.display() +
                             " does not exist");
    }
    markers.push_back(store_->dirKey(up));
  }
  // The markers are empty objects carrying newMetadata(perm), written in parallel.
  return RunBounded(*store_->io, markers.size(), store_->settings.uploadConcurrency,
                    [&](size_t i) {
                      return store_->client->putObject(markers[i], nullptr, 0,
                                                       store_->newMetadata(perm));
                    });
}

Error QuollBackend::exists(const StorePath& path, bool* found) {
  Probe probed;
  Error error = probe(path, false, &probed);
  if (!error.ok()) return error;
  *found = probed.kind != Kind::kMissing;
  return Error();
}

Error QuollBackend::getFileStatus(const StorePath& path, EntryStatus* out) {
  Probe probed;
  Error error = probe(path, true, &probed);
  if (!error.ok()) return error;
  // A marker's HEAD supplies the directory's mtime, permission and owner; a directory that is only
  // implied gets the defaults.
  switch (probed.kind) {
    case Kind::kMissing:
      return Error::NotFound("getFileStatus " + path.display() + ": no such file or directory");
    case Kind::kFile:
      *out = fileStatus(path, probed.head);
      return Error();
    case Kind::kDirectory:
      *out = directoryStatus(path, probed.marker ? &probed.head : nullptr);
      return Error();
  }
  return Error();
}

// Lists below dirKey(path), one level with the delimiter or every key when recursive. An empty
// result for a non-root path is probed to tell a file from a missing path.
Error QuollBackend::listDir(const StorePath& path, bool recursive,
                            std::vector<EntryStatus>* out) {
  const std::string dirKey = store_->dirKey(path);
  std::vector<ListedObject> objects;
  std::vector<std::string> prefixes;
  Error error = listAll(dirKey, !recursive, &objects, &prefixes);
  if (!error.ok()) return error;
  if (objects.empty() && prefixes.empty() && !path.isRoot()) {
    Probe probed;
    error = probe(path, false, &probed);
    if (!error.ok()) return error;
    if (probed.kind == Kind::kFile) {
      return Error::AlreadyExists("listDir " + path.display() + ": not a directory")
          .withErrnum(ENOTDIR);
    }
    return Error::NotFound("listDir " + path.display() + ": no such directory");
  }

  const std::string& rootPrefix = store_->prefix;
  std::vector<EntryStatus> entries;
  std::set<std::string> directories;
  auto addDirectory = [&](const std::string& rel) {
    // Each directory path is entered once, whether it comes from a common prefix, a marker or a
    // deeper key.
    if (directories.insert(rel).second) {
      entries.push_back(directoryStatus(StorePath(rel), nullptr));
    }
  };
  for (const std::string& p : prefixes) {
    std::string rel;
    // A common prefix loses the root prefix and its trailing slash, so with root prefix "data/"
    // the prefix "data/a/b/" becomes "a/b".
    if (relativePath(p.substr(rootPrefix.size(), p.size() - rootPrefix.size() - 1), &rel)) {
      addDirectory(rel);
    }
  }
  for (const ListedObject& object : objects) {
    // The listed directory's own marker is not an entry of itself.
    if (object.key == dirKey) continue;  // the directory's own marker
    std::string relKey = object.key.substr(rootPrefix.size());
    bool isMarker = !relKey.empty() && relKey.back() == '/';
    if (isMarker) relKey.pop_back();
    std::string rel;
    if (!relativePath(relKey, &rel)) continue;
    if (recursive) {
      // Objects deep below imply their directories, marker or not.
      size_t base = path.isRoot() ? 0 : path.rel().size() + 1;
      for (size_t slash = rel.find('/', base); slash != std::string::npos;
           slash = rel.find('/', slash + 1)) {
        addDirectory(rel.substr(0, slash));
      }
    }
    // When the directory was already added, from a common prefix or a deeper key, the marker adds
    // nothing; otherwise the entry takes the marker's mtime.
    if (isMarker) {
      if (directories.insert(rel).second) {
        EntryStatus status = directoryStatus(StorePath(rel), nullptr);
        status.mtime = object.mtimeMs;
        entries.push_back(std::move(status));
      }
      continue;
    }
    // A listing carries only size, time and ETag, so listed files get the default permission and
    // no owner, content type or user metadata.
    ObjectHead head;
    head.size = object.size;
    head.mtimeMs = object.mtimeMs;
    head.etag = object.etag;
    entries.push_back(fileStatus(StorePath(rel), head));
  }
  *out = std::move(entries);
  return Error();
}

// A file counts as itself. A directory counts the entries listDir returns, only its direct
// children unless wholeSubtree is set; negative sizes add nothing.
Error QuollBackend::getContentSummary(const StorePath& path, bool wholeSubtree,
                                      ContentSummary* out) {
  Probe probed;
  Error error = probe(path, false, &probed);
  if (!error.ok()) return error;
  if (probed.kind == Kind::kMissing) {
    return Error::NotFound("getContentSummary " + path.display() +
                           ": no such file or directory");
  }
  ContentSummary summary;
  if (probed.kind == Kind::kFile) {
    summary.fileSize = probed.head.size;
    summary.fileCount = 1;
    *out = summary;
    return Error();
  }
  std::vector<EntryStatus> entries;
  error = listDir(path, wholeSubtree, &entries);
  if (!error.ok()) return error;
  for (const EntryStatus& entry : entries) {
    if (entry.type == OVK_TYPE_DIRECTORY) {
      ++summary.directoryCount;
    } else {
      ++summary.fileCount;
      summary.fileSize += std::max<int64_t>(entry.size, 0);
    }
  }
  *out = summary;
  return Error();
}

Error QuollBackend::remove(const StorePath& path, bool recursive) {
  // A DELETE of a missing key succeeds, so the HEAD is what tells a
  // missing file. Nothing is written afterwards: a directory that only its
  // keys implied is gone with the last of them, as an object store has it.
  S3Client& client = *store_->client;
  ObjectHead head;
  Error error = client.headObject(store_->fileKey(path), &head);
  // An existing file is removed with one DELETE, whether recursive is set or not.
  if (error.ok()) return client.deleteObject(store_->fileKey(path));
  if (error.code() != OVK_ERR_NOT_FOUND) return error;

  const std::string dirKey = store_->dirKey(path);
  std::vector<ListedObject> objects;
  error = listAll(dirKey, false, &objects, nullptr);
  if (!error.ok()) return error;
  if (objects.empty()) {
    return Error::NotFound("remove " + path.display() + ": no such file or directory");
  }
  std::vector<std::string> keys;
  for (const ListedObject& object : objects) keys.push_back(object.key);
  // Without recursive only an empty directory goes, which means the single key listed must be its
  // marker; objects is non-empty here.
  if (!recursive && (keys.size() > 1 || keys[0] != dirKey)) {
    return Error::NotEmpty("remove " + path.display() + ": directory not empty")
        .withErrnum(ENOTEMPTY);
  }
  // Deepest keys first: if a batch fails, what remains is still a tree.
  std::sort(keys.begin(), keys.end(), std::greater<std::string>());
  // In descending order a/b/c comes before a/b/ and a/b/ before a/, so a marker goes after the
  // keys below it.
  return deleteKeys(keys);
}

// Copies first and deletes last: the source is removed only after its copies exist and anything at
// dst has been cleared.
Error QuollBackend::rename(const StorePath& src, const StorePath& dst) {
  Probe from;
  Error error = probe(src, false, &from);
  if (!error.ok()) return error;
  if (from.kind == Kind::kMissing) {
    return Error::NotFound("rename " + src.display() + ": no such file or directory");
  }
  // What is at dst is replaced when it is a file or an empty directory,
  // whatever the source's type; it is overwritten or removed only once the
  // source's copy is complete, so a failure leaves it as it was.
  Probe to;
  bool targetEmpty = true;
  if (from.kind == Kind::kFile) {
    // The copy replaces a file at dst by itself: only a directory there
    // matters, and one listing of two keys tells whether there is one and
    // whether it holds anything besides its marker.
    const std::string dstDir = store_->dirKey(dst);
    ListPage page;
    // For dst b, the key b/ alone means an empty directory with a marker. b/ with b/x, or b/x
    // alone, means a directory that is not empty.
    error = store_->client->listObjects(dstDir, "", "", 2, &page);
    if (!error.ok()) return error;
    if (!page.objects.empty()) {
      to.kind = Kind::kDirectory;
      to.marker = page.objects.front().key == dstDir;
      targetEmpty = to.marker && page.objects.size() == 1 && !page.truncated;
    }
  } else {
    // A directory source needs the full probe: a file at dst is replaced, and a directory there
    // must list no entries.
    error = probe(dst, false, &to);
    if (!error.ok()) return error;
    if (to.kind == Kind::kDirectory) {
      std::vector<EntryStatus> below;
      error = listDir(dst, false, &below);
      if (!error.ok()) return error;
      targetEmpty = below.empty();
    }
  }
  if (!targetEmpty) {
    return Error::NotEmpty("rename " + src.display() + " to " + dst.display() +
                           ": the target directory is not empty")
        .withErrnum(ENOTEMPTY);
  }
  // As for a writer, the destination's key implies its parent directories:
  // only a strict store asks for an existing parent.
  if (store_->settings.checkParent && !dst.parent().isRoot()) {
    Probe parent;
    error = probe(dst.parent(), false, &parent);
    if (!error.ok()) return error;
    if (parent.kind != Kind::kDirectory) {
      return parent.kind == Kind::kFile
                 ? Error::AlreadyExists("rename to " + dst.display() + ": " +
                                        dst.parent().display() + " is a file")
                       .withErrnum(ENOTDIR)
                 : Error::NotFound("rename to " + dst.display() + ": parent " +
                                   dst.parent().display() + " does not exist");
    }
  }

  if (from.kind == Kind::kFile) {
    error = CopyObjectServerSide(*store_->client,
                                 {store_->fileKey(src), from.head.size, from.head.etag},
                                 store_->fileKey(dst), nullptr, store_->settings.copyPartBytes,
                                 *store_->io, store_->settings.uploadConcurrency);
    if (!error.ok()) return error;
    // A file replacing an empty directory removes that directory's marker. If this fails, the new
    // copy at dst is deleted again, so dst stays the directory it was.
    if (to.kind == Kind::kDirectory) {
      error = store_->client->deleteObject(store_->dirKey(dst));
      if (!error.ok()) {
        store_->client->deleteObject(store_->fileKey(dst));
        return error;
      }
    }
    // Nothing is written once the source is gone: a directory that only
    // the source's key implied goes with it, one that mkdir made keeps its
    // marker.
    return store_->client->deleteObject(store_->fileKey(src));
  }

  const std::string srcKey = store_->dirKey(src);
  const std::string dstKey = store_->dirKey(dst);
  std::vector<ListedObject> objects;
  error = listAll(srcKey, false, &objects, nullptr);
  if (!error.ok()) return error;
  std::vector<std::string> copied;
  std::vector<std::string> sources;
  for (const ListedObject& object : objects) {
    // Each key keeps its path below the source: with srcKey a/ and dstKey b/, the key a/x/y is
    // copied to b/x/y.
    copied.push_back(dstKey + object.key.substr(srcKey.size()));
    sources.push_back(object.key);
  }
  const QuollSettings& settings = store_->settings;
  // Objects are copied in parallel up to uploadConcurrency. Each copy runs with a concurrency of 1
  // and no expected ETag.
  error = RunBounded(*store_->io, objects.size(), settings.uploadConcurrency, [&](size_t i) {
    return CopyObjectServerSide(*store_->client, {objects[i].key, objects[i].size, ""},
                                copied[i], nullptr, settings.copyPartBytes, *store_->io, 1);
  });
  // A source marker is copied onto dstKey, which the target's own marker already held.
  if (to.kind == Kind::kDirectory && to.marker) {
    // The target's own marker was there before: taking the copies back
    // must not take the empty target directory with them.
    copied.erase(std::remove(copied.begin(), copied.end(), dstKey), copied.end());
  }
  if (!error.ok()) {
    // The source is still whole; take back the copies (a target that was
    // never written is no loss to delete).
    deleteKeys(copied);
    return error;
  }
  // A directory moves as it was: with its marker when mkdir made it, or
  // implied by the moved keys alone, as the source was.
  if (to.kind == Kind::kFile) {
    // A file at dst is deleted only now that the copies exist. If that fails the copies are taken
    // back, so dst stays the file it was.
    error = store_->client->deleteObject(store_->fileKey(dst));
    if (!error.ok()) {
      deleteKeys(copied);
      return error;
    }
  }
  // Sources are deleted deepest first, as in remove.
  std::sort(sources.begin(), sources.end(), std::greater<std::string>());
  return deleteKeys(sources);
}

// Merges changes over the existing metadata, with changes winning, then rewrites. A marker is put
// for a directory that only its keys imply; any other object is copied onto itself with the new
// metadata.
Error QuollBackend::updateMetadata(const StorePath& path,
                                   const std::map<std::string, std::string>& changes) {
  Probe probed;
  Error error = probe(path, true, &probed);
  if (!error.ok()) return error;
  if (probed.kind == Kind::kMissing) {
    return Error::NotFound("set attributes of " + path.display() +
                           ": no such file or directory");
  }
  std::map<std::string, std::string> metadata = probed.head.metadata;
  for (const auto& [name, value] : changes) metadata[name] = value;
  if (probed.kind == Kind::kDirectory && !probed.marker) {
    if (metadata.count(kMetaPerm) == 0) {
      // A new marker gets the default directory permission from newMetadata(0777) unless the
      // changes set one.
      metadata[kMetaPerm] = store_->newMetadata(0777)[kMetaPerm];
    }
    return store_->client->putObject(store_->dirKey(path), nullptr, 0, metadata);
  }
  const std::string key =
      probed.kind == Kind::kFile ? store_->fileKey(path) : store_->dirKey(path);
  return CopyObjectServerSide(*store_->client, {key, probed.head.size, probed.head.etag}, key,
                              &metadata, store_->settings.copyPartBytes, *store_->io,
                              store_->settings.uploadConcurrency);
}

Error QuollBackend::setPermission(const StorePath& path, int32_t perm) {
  char octal[16];
  // The permission is stored as octal text without a leading zero, so 0755 becomes "755", the form
  // parsePerm reads back; bits above 07777 are dropped.
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(perm & 07777));
  return updateMetadata(path, {{kMetaPerm, octal}});
}

Error QuollBackend::setOwner(const StorePath& path, const std::string& user,
                             const std::string& group) {
  std::map<std::string, std::string> changes;
  // An empty user or group leaves that entry as it was.
  if (!user.empty()) changes[kMetaOwner] = user;
  if (!group.empty()) changes[kMetaGroup] = group;
  return updateMetadata(path, changes);
}

Error QuollBackend::presign(const StorePath& path, const std::string& method,
                            int64_t expiresSeconds, std::string* url) {
  return store_->client->presignUrl(store_->fileKey(path), method, expiresSeconds, url);
}

// Checks that a file may be created at path: no directory may be there, and the parent must be an
// existing directory unless it is the root.
Error QuollBackend::checkCreatable(const StorePath& path, Probe* probed) {
  // The parent's probe runs beside the path's own.
  Probe parent;
  std::shared_future<Error> parentProbed;
  if (!path.parent().isRoot()) {
    parentProbed = store_->io->submit([this, &path, &parent] {
      return probe(path.parent(), false, &parent);
    });
  }
  Error error = probe(path, false, probed);
  // The parent's future is waited for before any return, because its task writes into parent, a
  // local here, and reads path.
  Error parentError = parentProbed.valid() ? parentProbed.get() : Error();
  if (!error.ok()) return error;
  if (probed->kind == Kind::kDirectory) {
    return Error::AlreadyExists("open " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }
  // A directory at path is reported ahead of any error from the parent's probe.
  if (!parentError.ok()) return parentError;
  if (parent.kind == Kind::kFile) {
    return Error::AlreadyExists("open " + path.display() + ": " + path.parent().display() +
                                " is a file")
        .withErrnum(ENOTDIR);
  }
  // The root's parent is never probed, so only a non-root parent can be missing.
  if (parent.kind == Kind::kMissing && !path.parent().isRoot()) {
    return Error::NotFound("open " + path.display() + ": parent " + path.parent().display() +
                           " does not exist");
  }
  return Error();
}

Error QuollBackend::missingFile(const StorePath& path, const char* operation) {
  Probe probed;
  Error error = probe(path, false, &probed);
  if (!error.ok()) return error;
  if (probed.kind == Kind::kDirectory) {
    return Error::AlreadyExists(std::string(operation) + " " + path.display() +
                                ": is a directory")
        .withErrnum(EISDIR);
  }
  return Error::NotFound(std::string(operation) + " " + path.display() + ": no such file");
}

Error QuollBackend::openRead(const StorePath& path, std::unique_ptr<ReadStream>* out) {
  return openReadVersion(path, "", out);
}

Error QuollBackend::openReadVersion(const StorePath& path, const std::string& versionId,
                                    std::unique_ptr<ReadStream>* out) {
  if (path.isRoot()) {
    return Error::AlreadyExists("open " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }
  // One GET opens the file: whether it exists, its size and version, and
  // its first bytes, so that reading a small file whole takes this one
  // request, on the caller's thread.
  Error error =
      QuollReadStream::Open(store_, store_->fileKey(path), versionId, kOpenWindowBytes, out);
  // A missing version is reported as such. For a missing plain file, a probe tells a directory at
  // the path from nothing there.
  if (error.code() == OVK_ERR_NOT_FOUND && !versionId.empty()) {
    return Error::NotFound("open " + path.display() + ": no version " + versionId +
                           " of this file");
  }
  if (error.code() == OVK_ERR_NOT_FOUND) return missingFile(path, "open");
  return error;
}

Error QuollBackend::openWrite(const StorePath& path, bool append, int32_t perm,
                              std::unique_ptr<WriteStream>* out) {
  return openWriteTyped(path, append, perm, "", out);
}

Error QuollBackend::openWriteTyped(const StorePath& path, bool append, int32_t perm,
                                   const std::string& contentType,
                                   std::unique_ptr<WriteStream>* out) {
  if (path.isRoot()) {
    return Error::AlreadyExists("open " + path.display() + ": is a directory")
        .withErrnum(EISDIR);
  }
  // An object store has no parent to check: the key implies its
  // directories. So a writer sends nothing before its upload unless it
  // appends (it needs the existing object) or the store is strict.
  Probe probed;
  // On a strict store the full check also records an existing file in probed, which append needs.
  if (store_->settings.checkParent) {
    Error error = checkCreatable(path, &probed);
    if (!error.ok()) return error;
  } else if (append) {
    Error error = store_->client->headObject(store_->fileKey(path), &probed.head);
    if (error.ok()) {
      probed.kind = Kind::kFile;
    } else if (error.code() != OVK_ERR_NOT_FOUND) {
      return error;
    }
  }
  // Appending to nothing is a fresh write. Appending to a file starts from its bytes and keeps its
  // metadata rather than perm.
  bool appendToFile = append && probed.kind == Kind::kFile;
  std::map<std::string, std::string> metadata =
      appendToFile ? probed.head.metadata : store_->newMetadata(perm);
  // An explicit content type wins. Otherwise an appended file keeps its type, and a new one gets a
  // type guessed from the path.
  if (!contentType.empty()) {
    metadata[kContentTypeEntry] = contentType;
  } else if (metadata.count(kContentTypeEntry) == 0) {
    metadata[kContentTypeEntry] = GuessContentType(path.rel());
  }
  auto stream = std::make_unique<QuollWriteStream>(store_, store_->fileKey(path),
                                                   std::move(metadata));
  if (appendToFile) {
    Error error =
        stream->startFrom({store_->fileKey(path), probed.head.size, probed.head.etag});
    if (!error.ok()) return error;
  }
  // Any append publishes only under a condition: over the same ETag when a file was read, or only
  // where no object exists yet.
  if (append) {
    PutCondition base;
    base.absent = !appendToFile;
    if (appendToFile) base.etag = probed.head.etag;
    stream->publishOnlyOver(std::move(base));
  }
  *out = std::move(stream);
  return Error();
}

}  // namespace ovk::quoll
