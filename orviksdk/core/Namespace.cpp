/*
 * Implements the store's namespace calls and stream opening on a StoreCore. Each call first runs
 * Prepare, which fetches the ready backend and resolves the caller's path below the store root,
 * then checks its own arguments and hands the resolved StorePath to the Backend. Results come back
 * as EntryStatus values that Convert moves into the C handle structs with full URIs. Open wraps
 * the backend's stream in a ReadStreamState or WriteStreamState that holds the shared StoreCore.
 */
#include "orviksdk/core/Namespace.h"

#include <algorithm>
#include <cctype>

#include "orviksdk/core/ReadStreamState.h"
#include "orviksdk/core/WriteStreamState.h"

namespace ovk {
namespace ops {

namespace {

// SigV4 signatures last seven days at most.
constexpr int64_t kMaxPresignSeconds = 7 * 24 * 3600;

// The backend of a ready store and `path` resolved beneath its root.
Error Prepare(StoreCore& core, const char* operation, const char* path,
              Backend** backend, StorePath* resolved) {
  // Errors from core.backend are returned as they are; only path resolution errors get the
  // operation name prefixed, e.g. "mkdir: " followed by the resolver's message.
  Error err = core.backend(operation, backend);
  if (!err.ok()) return err;
  err = core.uri().resolve(path, resolved);
  if (!err.ok()) {
    return err.withMessage(std::string(operation) + ": " + err.message());
  }
  return Error();
}

Error CheckPerm(const char* operation, const StorePath& path, int32_t perm) {
  // 07777 admits the setuid, setgid and sticky bits besides rwx: 0644 and 04755 pass, 010000
  // (4096) and any negative value fail.
  if (perm < 0 || perm > 07777) {
    return Error::InvalidArgument(std::string(operation) + " " + path.display() +
                                  ": permission " + std::to_string(perm) +
                                  " is outside 0 to 07777");
  }
  return Error();
}

void Convert(const StoreUri& uri, EntryStatus&& in, ovk_file_status_t* out) {
  // The directory flag goes to entryUri, which gives a directory's URI its trailing "/". Strings
  // are moved out of in, which is left hollow.
  out->path = uri.entryUri(in.path, in.type == OVK_TYPE_DIRECTORY);
  out->user = std::move(in.user);
  out->group = std::move(in.group);
  out->type = in.type;
  out->perm = in.perm;
  out->size = in.size;
  out->mtime = in.mtime;
  out->atime = in.atime;
  out->etag = std::move(in.etag);
  out->contentType = std::move(in.contentType);
  out->versionId = std::move(in.versionId);
  out->latest = in.latest;
  out->metadata.assign(in.metadata.begin(), in.metadata.end());
}

// The value of the call option `key`; empty without options.
std::string CallOption(const Options* options, const char* key) {
  // A null options pointer and an option that is not set both give "", which callers treat as not
  // given.
  return options != nullptr ? options->get(key) : "";
}

// What an HTTP header may carry unchanged: printable ASCII without
// leading or trailing blanks (a service trims those).
bool IsHeaderValue(const std::string& value) {
  // Tabs and other control characters fail here, and bytes above 0x7e fail whether char is signed
  // (negative, so under 0x20) or unsigned.
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  // An empty value is accepted.
  return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

// A metadata name in lower case, as services keep them; false for a name
// that is empty or has a character other than letters, digits, '-', '_'
// and '.'.
bool MetadataName(const char* name, std::string* out) {
  // Case folding makes "Owner" and "owner" the same key, so in SetMetadata the later of two such
  // names wins.
  if (name == nullptr || *name == '\0') return false;
  out->clear();
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!std::isalnum(u) && u != '-' && u != '_' && u != '.') return false;
    out->push_back(static_cast<char>(std::tolower(u)));
  }
  return true;
}

}  // namespace

Error Mkdir(StoreCore& core, const char* path, bool recursive, int32_t perm) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "mkdir", path, &backend, &p);
  if (!err.ok()) return err;
  err = CheckPerm("mkdir", p, perm);
  if (!err.ok()) return err;
  return backend->mkdir(p, recursive, perm);
}

Error Rename(StoreCore& core, const char* src, const char* dst) {
  Backend* backend;
  StorePath from;
  StorePath to;
  Error err = Prepare(core, "rename", src, &backend, &from);
  if (!err.ok()) return err;
  err = Prepare(core, "rename", dst, &backend, &to);
  if (!err.ok()) return err;
  // Both ends are resolved before any check, so a bad destination is reported even when the source
  // is missing.
  if (from.isRoot() || to.isRoot()) {
    return Error::InvalidArgument("rename " + from.display() + " to " + to.display() +
                                  ": the store's root cannot be renamed or replaced");
  }
  // Equal resolved paths call the backend's exists instead of rename: an existing entry gives
  // success, a missing one NotFound.
  if (from == to) {
    // Renaming an entry onto itself leaves it where it is.
    bool found = false;
    err = backend->exists(from, &found);
    if (!err.ok()) return err;
    return found ? Error()
                 : Error::NotFound("rename " + from.display() + ": No such file or directory");
  }
  const std::string& a = from.rel();
  const std::string& b = to.rel();
  // Rejects only a destination under the source's own path: with source rel "x", "x/y" is refused,
  // while "xy" passes because the character after "x" is not '/'.
  if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/') {
    return Error::InvalidArgument("rename " + from.display() + " to " + to.display() +
                                  ": a directory cannot move inside itself");
  }
  return backend->rename(from, to);
}

Error Exists(StoreCore& core, const char* path, bool* found) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "exists", path, &backend, &p);
  if (!err.ok()) return err;
  return backend->exists(p, found);
}

Error Remove(StoreCore& core, const char* path, bool recursive) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "remove", path, &backend, &p);
  if (!err.ok()) return err;
  // Checked after resolving, so every spelling of the root is refused.
  if (p.isRoot()) {
    return Error::InvalidArgument("remove /: the store's root cannot be removed");
  }
  return backend->remove(p, recursive);
}

Error GetFileStatus(StoreCore& core, const char* path,
                    std::unique_ptr<ovk_file_status_t>* out, const Options* callOptions) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "getFileStatus", path, &backend, &p);
  if (!err.ok()) return err;
  EntryStatus status;
  const std::string versionId = CallOption(callOptions, kOptObjectVersionId);
  // A non-empty object version option switches to the status of that version.
  err = versionId.empty() ? backend->getFileStatus(p, &status)
                          : backend->getVersionStatus(p, versionId, &status);
  if (!err.ok()) return err;
  auto result = std::make_unique<ovk_file_status_t>();
  Convert(core.uri(), std::move(status), result.get());
  *out = std::move(result);
  return Error();
}

Error ListDir(StoreCore& core, const char* path, bool recursive,
              std::unique_ptr<ovk_list_dir_result_t>* out) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "listDir", path, &backend, &p);
  if (!err.ok()) return err;
  std::vector<EntryStatus> entries;
  err = backend->listDir(p, recursive, &entries);
  if (!err.ok()) return err;

  auto result = std::make_unique<ovk_list_dir_result_t>();
  result->entries.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Convert(core.uri(), std::move(entries[i]), &result->entries[i]);
  }
  // The backend's order is replaced by order of full URI, which the cut below relies on so that
  // nextMarker is the last entry kept.
  std::sort(result->entries.begin(), result->entries.end(),
            [](const ovk_file_status_t& x, const ovk_file_status_t& y) {
              return x.path < y.path;
            });
  // With listMaxEntries 2 and entries a, b, c, the result holds a and b, truncated is set and
  // nextMarker is b's path.
  auto cap = static_cast<uint64_t>(core.listMaxEntries());
  if (result->entries.size() > cap) {
    result->entries.resize(cap);
    result->truncated = true;
    result->nextMarker = result->entries.back().path;
  }
  *out = std::move(result);
  return Error();
}

Error GetContentSummary(StoreCore& core, const char* path, bool wholeSubtree,
                        std::unique_ptr<ovk_content_summary_t>* out) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "getContentSummary", path, &backend, &p);
  if (!err.ok()) return err;
  ContentSummary summary;
  err = backend->getContentSummary(p, wholeSubtree, &summary);
  if (!err.ok()) return err;
  auto result = std::make_unique<ovk_content_summary_t>();
  result->fileSize = summary.fileSize;
  result->fileCount = summary.fileCount;
  result->directoryCount = summary.directoryCount;
  *out = std::move(result);
  return Error();
}

Error SetPermission(StoreCore& core, const char* path, int32_t perm) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "setPermission", path, &backend, &p);
  if (!err.ok()) return err;
  err = CheckPerm("setPermission", p, perm);
  if (!err.ok()) return err;
  return backend->setPermission(p, perm);
}

Error SetOwner(StoreCore& core, const char* path, const char* user, const char* group) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "setOwner", path, &backend, &p);
  if (!err.ok()) return err;
  return backend->setOwner(p, user != nullptr ? user : "", group != nullptr ? group : "");
}

Error Presign(StoreCore& core, const char* path, const char* method, int64_t expiresSeconds,
              std::string* url) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "presign", path, &backend, &p);
  if (!err.ok()) return err;
  const std::string verb = method != nullptr ? method : "";
  // The method is compared exactly, so "get" is refused.
  if (verb != "GET" && verb != "PUT") {
    return Error::InvalidArgument("presign " + p.display() + ": the method must be GET or PUT, not \"" +
                                  verb + "\"");
  }
  // The bounds are inclusive: 604800 seconds passes, 604801 and 0 fail.
  if (expiresSeconds < 1 || expiresSeconds > kMaxPresignSeconds) {
    return Error::InvalidArgument("presign " + p.display() + ": a URL lasts 1 to " +
                                  std::to_string(kMaxPresignSeconds) + " seconds, not " +
                                  std::to_string(expiresSeconds));
  }
  // Checked after method and lifetime, so those errors are reported first even for the root.
  if (p.isRoot()) {
    return Error::InvalidArgument("presign /: only a file can be signed");
  }
  return backend->presign(p, verb, expiresSeconds, url);
}

Error SetMetadata(StoreCore& core, const char* path, const char* const* names,
                  const char* const* values, int32_t count, const char* contentType) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "setMetadata", path, &backend, &p);
  if (!err.ok()) return err;
  if (p.isRoot()) return Error::InvalidArgument("setMetadata /: only a file has metadata");
  // A count of 0 needs no arrays; a negative count is refused.
  if (count < 0 || (count > 0 && (names == nullptr || values == nullptr))) {
    return Error::InvalidArgument("setMetadata " + p.display() + ": no names or values given");
  }
  MetadataChanges changes;
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    if (!MetadataName(names[i], &name)) {
      return Error::InvalidArgument(
          "setMetadata " + p.display() + ": the metadata name \"" +
          (names[i] != nullptr ? names[i] : "") +
          "\" is not one of letters, digits, '-', '_' and '.'");
    }
    // A null value is allowed and stored as nullopt instead of text; only a present value is
    // checked.
    if (values[i] != nullptr && !IsHeaderValue(values[i])) {
      return Error::InvalidArgument("setMetadata " + p.display() + ": the value of \"" + name +
                                    "\" is not printable ASCII without surrounding blanks");
    }
    // The key is the lowercased name, so repeated names keep the last value given.
    changes[name] = values[i] != nullptr ? std::optional<std::string>(values[i]) : std::nullopt;
  }
  const std::string type = contentType != nullptr ? contentType : "";
  // A null contentType reaches the backend as "", while an empty non-null one is refused.
  if (contentType != nullptr && (type.empty() || !IsHeaderValue(type))) {
    return Error::InvalidArgument("setMetadata " + p.display() + ": the media type \"" + type +
                                  "\" is not printable ASCII");
  }
  return backend->setMetadata(p, changes, type);
}

Error ListVersions(StoreCore& core, const char* path,
                   std::unique_ptr<ovk_list_dir_result_t>* out) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(core, "listVersions", path, &backend, &p);
  if (!err.ok()) return err;
  if (p.isRoot()) return Error::InvalidArgument("listVersions /: only a file has versions");
  std::vector<EntryStatus> versions;
  err = backend->listVersions(p, &versions);
  if (!err.ok()) return err;
  // Versions keep the backend's order and are neither sorted nor cut to listMaxEntries.
  auto result = std::make_unique<ovk_list_dir_result_t>();
  result->entries.resize(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    Convert(core.uri(), std::move(versions[i]), &result->entries[i]);
  }
  *out = std::move(result);
  return Error();
}

Error Open(const std::shared_ptr<StoreCore>& core, const char* path, int32_t flags,
           int32_t perm, std::unique_ptr<ovk_io_context_t>* out, const Options* callOptions) {
  Backend* backend;
  StorePath p;
  Error err = Prepare(*core, "open", path, &backend, &p);
  if (!err.ok()) return err;
  // Exactly three flag values are accepted: read, write, and write with append; append alone, or
  // read combined with write, is refused.
  if (flags != OVK_OPEN_READ && flags != OVK_OPEN_WRITE &&
      flags != (OVK_OPEN_WRITE | OVK_OPEN_APPEND)) {
    return Error::InvalidArgument("open " + p.display() + ": unsupported flags " +
                                  std::to_string(flags) +
                                  " (read 0x10000, write 3, append 3|0x400)");
  }
  // perm is range-checked for reads as well, though only the write calls pass it on.
  err = CheckPerm("open", p, perm);
  if (!err.ok()) return err;
  const std::string versionId = CallOption(callOptions, kOptObjectVersionId);
  const std::string contentType = CallOption(callOptions, kOptObjectContentType);
  // On a read a media type is refused, on a write a version is.
  if (flags == OVK_OPEN_READ ? !contentType.empty() : !versionId.empty()) {
    return Error::InvalidArgument("open " + p.display() +
                                  ": a version is only read, a media type only written");
  }
  // An empty media type passes this check and selects the untyped openWrite below.
  if (!IsHeaderValue(contentType)) {
    return Error::InvalidArgument("open " + p.display() + ": the media type \"" + contentType +
                                  "\" is not printable ASCII");
  }
  auto handle = std::make_unique<ovk_io_context_t>();
  if (flags == OVK_OPEN_READ) {
    std::unique_ptr<ReadStream> stream;
    err = versionId.empty() ? backend->openRead(p, &stream)
                            : backend->openReadVersion(p, versionId, &stream);
    if (!err.ok()) return err;
    // The stream state gets the shared core, so the stream handle keeps the store's internals
    // alive after the store handle is freed.
    handle->stream = std::make_shared<ReadStreamState>(core, std::move(stream), p);
  } else {
    std::unique_ptr<WriteStream> stream;
    const bool append = (flags & OVK_OPEN_APPEND) != 0;
    err = contentType.empty() ? backend->openWrite(p, append, perm, &stream)
                              : backend->openWriteTyped(p, append, perm, contentType, &stream);
    if (!err.ok()) return err;
    handle->stream = std::make_shared<WriteStreamState>(core, std::move(stream), p);
  }
  *out = std::move(handle);
  return Error();
}

}  // namespace ops
}  // namespace ovk
