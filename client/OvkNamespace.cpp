// The blocking namespace operations of OvkFileSystem and the conversion of
// SDK entry statuses, listings and summaries into the client's records.
#include "client/OvkFileSystem.h"

#include <vector>

#include "client/OvkMessages.h"
#include "client/OvkNamespaceOutcome.h"
#include "client/OvkSdkCall.h"

namespace {

// The mode passed to ovk_mkdir for every directory that mkdir and its recursive form create.
constexpr int32_t kMkdirPermission = 0777;

}  // namespace

// A null status leaves info untouched. Path, user and group are only overwritten when the SDK
// gives them, so a reused record keeps earlier names. The remaining scalar fields are always
// overwritten.
void covertToFileInfo(const ovk_file_status_t* status, OvkFileInfo* info) {
  if (status == nullptr) return;
  if (const char* path = ovk_getFileStatusPath(status)) info->path = path;
  if (const char* user = ovk_getFileStatusUser(status)) info->user = user;
  if (const char* group = ovk_getFileStatusGroup(status)) info->group = group;
  info->type = static_cast<int8_t>(ovk_getFileStatusType(status));
  info->perm = static_cast<int16_t>(ovk_getFileStatusPerm(status));
  info->size = ovk_getFileStatusSize(status);
  info->mtime = ovk_getFileStatusMtime(status);
  info->atime = ovk_getFileStatusAtime(status);
  // Unlike the names, a tag left from an earlier entry would vouch for
  // content it never described, so an absent one clears the field.
  const char* etag = ovk_getFileStatusEtag(status);
  info->etag = etag != nullptr ? etag : "";
  const char* content_type = ovk_getFileStatusContentType(status);
  info->contentType = content_type != nullptr ? content_type : "";
  const char* version_id = ovk_getFileStatusVersionId(status);
  info->versionId = version_id != nullptr ? version_id : "";
  info->latest = ovk_getFileStatusIsLatest(status);
  // Cleared first so a reused record never mixes pairs from two entries. A pair with a null name
  // is skipped, a null value becomes empty, and a count of zero or less adds nothing.
  info->metadata.clear();
  const int32_t count = ovk_getFileStatusMetadataCount(status);
  for (int32_t i = 0; i < count; ++i) {
    const char* name = ovk_getFileStatusMetadataName(status, i);
    const char* value = ovk_getFileStatusMetadataValue(status, i);
    if (name != nullptr) info->metadata.emplace_back(name, value != nullptr ? value : "");
  }
  // Directories always end in '/': "a/b" becomes "a/b/", "a/b/" stays as it is, and an empty path
  // becomes "/".
  if (info->type == OVK_TYPE_DIRECTORY &&
      (info->path.empty() || info->path.back() != '/')) {
    info->path.push_back('/');
  }
}

// Appends to result->entries without clearing them, so successive pages accumulate in one result.
// Entries the SDK returns as null are skipped.
void appendListing(const ovk_list_dir_result_t* listing,
                   OvkListResult* result) {
  int64_t size = ovk_getListDirResultSize(listing);
  for (int64_t i = 0; i < size; ++i) {
    const ovk_file_status_t* entry = ovk_getListDirFileStatus(listing, i);
    if (entry == nullptr) continue;
    OvkFileInfo info;
    covertToFileInfo(entry, &info);
    result->entries.push_back(std::move(info));
  }
  result->truncated = ovk_isListDirResultTruncated(listing);
  // Set only when the SDK gives a marker, so a marker from an earlier page stays in result
  // otherwise.
  if (const char* marker = ovk_getListDirResultNextMarker(listing)) {
    result->nextMarker = marker;
  }
}

// Copies the three counts only; callers check the summary for null before calling.
void copySummary(const ovk_content_summary_t* sdk_summary,
                 OvkContentSummary* summary) {
  summary->fileSize = ovk_getContentSummaryFileSize(sdk_summary);
  summary->fileCount = ovk_getContentSummaryFileCount(sdk_summary);
  summary->directoryCount = ovk_getContentSummaryDirectoryCount(sdk_summary);
}

OvkStatus OvkFileSystem::mkdir(const std::string& path, bool recursive) {
  // A store lookup failure is returned as is, before any SDK call.
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_mkdir(ctx, path.c_str(), recursive, kMkdirPermission, nullptr);
  });
  return mkdirOutcome(outcome, done, path);
}

// One SDK call. The SDK replaces an existing destination (a file, or an
// empty directory) in the same step as the move, so a rename that fails
// leaves both source and destination as they were; removing the
// destination here first would lose it whenever the move then failed. A
// non-empty directory is refused by the SDK (code 4006); an entry renamed
// onto itself stays as it is and the call succeeds.
OvkStatus OvkFileSystem::rename(const std::string& src,
                                const std::string& dst) {
  // The store is chosen from src alone, and dst is passed to that same store.
  auto [store, status] = GetOvkStore(src);
  if (!status.ok()) return status;
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_rename(ctx, src.c_str(), dst.c_str(), nullptr);
  });
  return renameOutcome(outcome, done, src, dst);
}

OvkStatus OvkFileSystem::exists(const std::string& path) {
  auto [store, status] = GetOvkStore(path);
  // Unlike the other operations, exists wraps a store lookup failure as an IOError.
  if (!status.ok()) return OvkStatus::IOError(status);
  auto [found, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_exists(ctx, path.c_str(), nullptr);
  });
  return existsOutcome(outcome, found, path);
}

OvkStatus OvkFileSystem::remove(const std::string& path, bool recursive) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_remove(ctx, path.c_str(), recursive, nullptr);
  });
  return removeOutcome(outcome, done, path, recursive);
}

OvkStatus OvkFileSystem::getFileInfo(const std::string& path,
                                     OvkFileInfo* info,
                                     const std::string& version_id) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  return getFileInfoInternal(store, path, info, version_id);
}

OvkStatus OvkFileSystem::getFileInfoInternal(ovk_store_t* store,
                                             const std::string& path,
                                             OvkFileInfo* info,
                                             const std::string& version_id) {
  OvkCallOptions options;
  // Set unconditionally; an empty version_id selects the unversioned lookup, judging by the return
  // below.
  options.set(kCallOptionVersionId, version_id);
  auto [sdk_status, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_getFileStatus(ctx, path.c_str(), options.get());
  });
  // info is filled only on success, but the SDK's status is freed whenever one came back, even
  // alongside an error.
  if (outcome.ok()) covertToFileInfo(sdk_status, info);
  if (sdk_status != nullptr) ovk_freeFileStatus(sdk_status);
  // A missing version keeps the SDK's words, which name the version.
  if (!version_id.empty()) return sdkStatus(outcome, ovk_messages::kGetStatusFailed);
  // Unversioned lookups map "not found" and other failures through the shared outcome rules that
  // the asynchronous form also uses.
  return fileStatusOutcome(outcome, path);
}

OvkStatus OvkFileSystem::listDir(const std::string& path, bool recursive,
                                 OvkListResult* result) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [listing, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_listDir(ctx, path.c_str(), recursive, nullptr);
  });
  // The listing is converted only on success but freed whenever it is non-null, so a listing
  // returned together with an error does not leak.
  if (outcome.ok() && listing != nullptr) appendListing(listing, result);
  if (listing != nullptr) ovk_freeListDirResult(listing);
  return listDirOutcome(outcome);
}

OvkStatus OvkFileSystem::getContentSummary(const std::string& path, bool flag,
                                           OvkContentSummary* summary) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [sdk_summary, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_getContentSummary(ctx, path.c_str(), flag, nullptr);
  });
  // Same pattern as listDir: copy only on success, free whenever the SDK returned a summary.
  if (outcome.ok() && sdk_summary != nullptr) copySummary(sdk_summary, summary);
  if (sdk_summary != nullptr) ovk_freeContentSummary(sdk_summary);
  return contentSummaryOutcome(outcome);
}

OvkStatus OvkFileSystem::setPermission(const std::string& path,
                                       int16_t perm) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    // The signed 16-bit permission is widened to the SDK's int32_t.
    return ovk_setPermission(ctx, path.c_str(), static_cast<int32_t>(perm), nullptr);
  });
  return setPermissionOutcome(outcome, done, path);
}

OvkStatus OvkFileSystem::setOwner(const std::string& path,
                                  const std::string& user,
                                  const std::string& group) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_setOwner(ctx, path.c_str(), user.c_str(), group.c_str(), nullptr);
  });
  return setOwnerOutcome(outcome, done, path);
}

OvkStatus OvkFileSystem::presign(const std::string& path, const std::string& method,
                                 int64_t expires_seconds, std::string* url) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [signed_url, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_presign(ctx, path.c_str(), method.c_str(), expires_seconds, nullptr);
  });
  // A null URL with a successful outcome has no SDK message, so an IOError naming the path is
  // reported instead. On any failure *url is left unchanged.
  if (signed_url == nullptr) {
    return outcome.ok() ? OvkStatus::IOError(ovk_messages::kPresignFailed, path)
                        : sdkStatus(outcome, ovk_messages::kPresignFailed);
  }
  if (outcome.ok()) *url = signed_url;
  // Freed whether or not it was copied, because the SDK returned a string even when the outcome
  // failed.
  ovk_freeString(signed_url);
  return sdkStatus(outcome, ovk_messages::kPresignFailed);
}

OvkStatus OvkFileSystem::setMetadata(const std::string& path,
                                     const OvkMetadataChanges& changes,
                                     const std::string* content_type) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  // Parallel arrays of pointers into the strings held by changes, which stay alive until the call
  // returns. A change without a value passes nullptr in its slot. The count is narrowed to
  // int32_t.
  std::vector<const char*> names;
  std::vector<const char*> values;
  for (const auto& [name, value] : changes) {
    names.push_back(name.c_str());
    values.push_back(value ? value->c_str() : nullptr);
  }
  auto [done, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_setMetadata(ctx, path.c_str(), names.data(), values.data(),
                           static_cast<int32_t>(names.size()),
                           content_type != nullptr ? content_type->c_str() : nullptr,
                           nullptr);
  });
  // A false answer without an SDK error would otherwise turn into a success, so it is reported as
  // an IOError naming the path.
  if (!done && outcome.ok()) {
    return OvkStatus::IOError(ovk_messages::kSetMetadataFailed, path);
  }
  return sdkStatus(outcome, ovk_messages::kSetMetadataFailed);
}

OvkStatus OvkFileSystem::listVersions(const std::string& path,
                                      OvkListResult* result) {
  auto [store, status] = GetOvkStore(path);
  if (!status.ok()) return status;
  auto [listing, outcome] = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
    return ovk_listVersions(ctx, path.c_str(), nullptr);
  });
  if (outcome.ok() && listing != nullptr) appendListing(listing, result);
  if (listing != nullptr) ovk_freeListDirResult(listing);
  // Unlike listDir, an empty answer without an SDK error is a failure here, reported with the
  // path.
  if (outcome.ok() && listing == nullptr) {
    return OvkStatus::IOError(ovk_messages::kListVersionsFailed, path);
  }
  return sdkStatus(outcome, ovk_messages::kListVersionsFailed);
}
