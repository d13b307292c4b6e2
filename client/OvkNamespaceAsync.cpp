// The asynchronous namespace operations of OvkFileSystem and their
// completion callbacks. Each callback reports exactly the status (and
// record) the blocking form would, through the caller's completion
// function, on the SDK's thread.
#include <functional>
#include <memory>
#include <utility>

#include "client/OvkAsyncSubmit.h"
#include "client/OvkFileSystem.h"
#include "client/OvkNamespaceOutcome.h"
#include "client/OvkSdkCall.h"

namespace {

constexpr int32_t kMkdirPermission = 0777;

// Callback contexts: made by the asynchronous methods with copies of what
// the callback needs, owned by the SDK until the callback runs, then
// destroyed by the callback first of all.

// The context of every request that answers a bool: `outcome` turns the
// SDK's outcome and answer into the status the blocking form returns.
struct BoolContext {
  std::function<OvkStatus(const SdkOutcome&, bool)> outcome;
  OvkStatusCallback done;
};

struct FileInfoContext {
  std::string path;
  OvkFileInfoCallback done;
};

struct ListDirContext {
  OvkListResultCallback done;
};

struct ContentSummaryContext {
  OvkContentSummaryCallback done;
};

void boolCallback(ovk_handle_ctx_t* ctx, bool result, void* context) {
  BoolContext c = takeContext<BoolContext>(context);
  OvkStatus status = c.outcome(takeOutcome(ctx), result);
  if (c.done) c.done(std::move(status));
}

// The record is filled (and the SDK's status freed) before the outcome is
// looked at, so after an error it keeps its defaults.
void getFileInfoCallback(ovk_handle_ctx_t* ctx, ovk_file_status_t* result,
                         void* context) {
  FileInfoContext c = takeContext<FileInfoContext>(context);
  auto info = std::make_shared<OvkFileInfo>();
  covertToFileInfo(result, info.get());
  if (result != nullptr) ovk_freeFileStatus(result);
  OvkStatus status = fileStatusOutcome(takeOutcome(ctx), c.path);
  if (c.done) c.done(std::move(status), std::move(info));
}

void listDirCallback(ovk_handle_ctx_t* ctx, ovk_list_dir_result_t* result,
                     void* context) {
  ListDirContext c = takeContext<ListDirContext>(context);
  SdkOutcome outcome = takeOutcome(ctx);
  auto listing = std::make_shared<OvkListResult>();
  if (outcome.ok() && result != nullptr) appendListing(result, listing.get());
  if (result != nullptr) ovk_freeListDirResult(result);
  if (c.done) c.done(listDirOutcome(outcome), std::move(listing));
}

void getContentSummaryCallback(ovk_handle_ctx_t* ctx,
                               ovk_content_summary_t* result, void* context) {
  ContentSummaryContext c = takeContext<ContentSummaryContext>(context);
  SdkOutcome outcome = takeOutcome(ctx);
  auto summary = std::make_shared<OvkContentSummary>();
  if (outcome.ok() && result != nullptr) copySummary(result, summary.get());
  if (result != nullptr) ovk_freeContentSummary(result);
  if (c.done) c.done(contentSummaryOutcome(outcome), std::move(summary));
}

// Starts one namespace request on the store that GetOvkStore gave, on a
// handle context of the store alone; nullptr, and no SDK call, when the
// client is not connected.
template <typename Context, typename Callback, typename Submit>
std::shared_ptr<OvkTask> submitNamespace(const std::pair<ovk_store_t*, OvkStatus>& store,
                                         Context context, Callback callback,
                                         Submit submit) {
  if (!store.second.ok()) return nullptr;
  return submitAsync(store.first, nullptr, std::make_unique<Context>(std::move(context)),
                     callback, std::move(submit));
}

}  // namespace

std::shared_ptr<OvkTask> OvkFileSystem::mkdirAsync(const std::string& path,
                                                   bool recursive,
                                                   OvkStatusCallback done) {
  auto outcome = [path](const SdkOutcome& o, bool r) { return mkdirOutcome(o, r, path); };
  return submitNamespace(GetOvkStore(path), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_mkdirAsync(ctx, path.c_str(), recursive,
                                                 kMkdirPermission, options);
                         });
}

// As rename: one SDK request, which replaces an existing destination in
// the same step as the move.
std::shared_ptr<OvkTask> OvkFileSystem::renameAsync(const std::string& src,
                                                    const std::string& dst,
                                                    OvkStatusCallback done) {
  auto outcome = [src, dst](const SdkOutcome& o, bool r) {
    return renameOutcome(o, r, src, dst);
  };
  return submitNamespace(GetOvkStore(src), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_renameAsync(ctx, src.c_str(), dst.c_str(), options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::existsAsync(const std::string& path,
                                                    OvkStatusCallback done) {
  auto outcome = [path](const SdkOutcome& o, bool r) { return existsOutcome(o, r, path); };
  return submitNamespace(GetOvkStore(path), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_existsAsync(ctx, path.c_str(), options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::removeAsync(const std::string& path,
                                                    bool recursive,
                                                    OvkStatusCallback done) {
  auto outcome = [path, recursive](const SdkOutcome& o, bool r) {
    return removeOutcome(o, r, path, recursive);
  };
  return submitNamespace(GetOvkStore(path), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_removeAsync(ctx, path.c_str(), recursive, options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::getFileInfoAsync(
    const std::string& path, OvkFileInfoCallback done) {
  return submitNamespace(GetOvkStore(path), FileInfoContext{path, std::move(done)},
                         getFileInfoCallback,
                         [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_getFileStatusAsync(ctx, path.c_str(), options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::listDirAsync(
    const std::string& path, bool recursive, OvkListResultCallback done) {
  return submitNamespace(GetOvkStore(path), ListDirContext{std::move(done)}, listDirCallback,
                         [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_listDirAsync(ctx, path.c_str(), recursive, options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::getContentSummaryAsync(
    const std::string& path, bool flag, OvkContentSummaryCallback done) {
  return submitNamespace(GetOvkStore(path), ContentSummaryContext{std::move(done)},
                         getContentSummaryCallback,
                         [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_getContentSummaryAsync(ctx, path.c_str(), flag, options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::setPermissionAsync(
    const std::string& path, int16_t perm, OvkStatusCallback done) {
  auto outcome = [path](const SdkOutcome& o, bool r) {
    return setPermissionOutcome(o, r, path);
  };
  return submitNamespace(GetOvkStore(path), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_setPermissionAsync(ctx, path.c_str(),
                                                         static_cast<int32_t>(perm), options);
                         });
}

std::shared_ptr<OvkTask> OvkFileSystem::setOwnerAsync(
    const std::string& path, const std::string& user, const std::string& group,
    OvkStatusCallback done) {
  auto outcome = [path](const SdkOutcome& o, bool r) { return setOwnerOutcome(o, r, path); };
  return submitNamespace(GetOvkStore(path), BoolContext{outcome, std::move(done)},
                         boolCallback, [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                           return ovk_setOwnerAsync(ctx, path.c_str(), user.c_str(),
                                                    group.c_str(), options);
                         });
}
