// The blocking C functions of the namespace.
#include <cstdlib>
#include <cstring>
#include <string>

#include "orviksdk/capi/CApi.h"
#include "orviksdk/core/Namespace.h"

using ovk::StoreCore;
namespace ops = ovk::ops;

extern "C" {

// The options argument is unused here and in every blocking call except `ovk_getFileStatus`.
bool ovk_mkdir(ovk_handle_ctx_t* ctx, const char* path, bool recursive, int32_t perm,
               ovk_options_t*) {
  return ovk::WithStore(ctx, "mkdir", [&](StoreCore& core) {
    return ops::Mkdir(core, path, recursive, perm);
  });
}

bool ovk_rename(ovk_handle_ctx_t* ctx, const char* src, const char* dst, ovk_options_t*) {
  return ovk::WithStore(ctx, "rename",
                        [&](StoreCore& core) { return ops::Rename(core, src, dst); });
}

// False means either "absent" or "failed". The error recorded on `ctx` tells the two apart.
bool ovk_exists(ovk_handle_ctx_t* ctx, const char* path, ovk_options_t*) {
  bool found = false;
  bool ok = ovk::WithStore(ctx, "exists",
                           [&](StoreCore& core) { return ops::Exists(core, path, &found); });
  return ok && found;
}

bool ovk_remove(ovk_handle_ctx_t* ctx, const char* path, bool recursive, ovk_options_t*) {
  return ovk::WithStore(ctx, "remove",
                        [&](StoreCore& core) { return ops::Remove(core, path, recursive); });
}

// Only this call forwards its options to the store operation. The result is null unless the
// operation filled it in.
ovk_file_status_t* ovk_getFileStatus(ovk_handle_ctx_t* ctx, const char* path,
                                     ovk_options_t* options) {
  std::unique_ptr<ovk_file_status_t> out;
  ovk::WithStore(ctx, "getFileStatus", [&](StoreCore& core) {
    return ops::GetFileStatus(core, path, &out, options != nullptr ? &options->options : nullptr);
  });
  return out.release();
}

// Ownership of the list passes to the caller; the result is null when nothing was produced.
ovk_list_dir_result_t* ovk_listDir(ovk_handle_ctx_t* ctx, const char* path, bool recursive,
                                   ovk_options_t*) {
  std::unique_ptr<ovk_list_dir_result_t> out;
  ovk::WithStore(ctx, "listDir",
                 [&](StoreCore& core) { return ops::ListDir(core, path, recursive, &out); });
  return out.release();
}

ovk_content_summary_t* ovk_getContentSummary(ovk_handle_ctx_t* ctx, const char* path,
                                             bool whole_subtree, ovk_options_t*) {
  std::unique_ptr<ovk_content_summary_t> out;
  ovk::WithStore(ctx, "getContentSummary", [&](StoreCore& core) {
    return ops::GetContentSummary(core, path, whole_subtree, &out);
  });
  return out.release();
}

bool ovk_setPermission(ovk_handle_ctx_t* ctx, const char* path, int32_t perm,
                       ovk_options_t*) {
  return ovk::WithStore(ctx, "setPermission",
                        [&](StoreCore& core) { return ops::SetPermission(core, path, perm); });
}

bool ovk_setOwner(ovk_handle_ctx_t* ctx, const char* path, const char* user,
                  const char* group, ovk_options_t*) {
  return ovk::WithStore(ctx, "setOwner", [&](StoreCore& core) {
    return ops::SetOwner(core, path, user, group);
  });
}

// The URL is returned in malloc'd memory for the caller to release with `ovk_freeString`. The
// result is null on failure, and also if the copy cannot be allocated; that allocation failure is
// not recorded on `ctx`.
char* ovk_presign(ovk_handle_ctx_t* ctx, const char* path, const char* method,
                  int64_t expires_seconds, ovk_options_t*) {
  std::string url;
  bool ok = ovk::WithStore(ctx, "presign", [&](StoreCore& core) {
    return ops::Presign(core, path, method, expires_seconds, &url);
  });
  if (!ok) return nullptr;
  char* text = static_cast<char*>(std::malloc(url.size() + 1));
  if (text != nullptr) std::memcpy(text, url.c_str(), url.size() + 1);
  return text;
}

// `std::free` of null does nothing, so a null result from `ovk_presign` may be passed straight
// back.
void ovk_freeString(char* text) { std::free(text); }

// The name, value and count arguments are handed to the store operation unchanged, without being
// checked here.
bool ovk_setMetadata(ovk_handle_ctx_t* ctx, const char* path, const char* const* names,
                     const char* const* values, int32_t count, const char* content_type,
                     ovk_options_t*) {
  return ovk::WithStore(ctx, "setMetadata", [&](StoreCore& core) {
    return ops::SetMetadata(core, path, names, values, count, content_type);
  });
}

ovk_list_dir_result_t* ovk_listVersions(ovk_handle_ctx_t* ctx, const char* path,
                                        ovk_options_t*) {
  std::unique_ptr<ovk_list_dir_result_t> out;
  ovk::WithStore(ctx, "listVersions",
                 [&](StoreCore& core) { return ops::ListVersions(core, path, &out); });
  return out.release();
}

}  // extern "C"
