// The fake's store, options, handle-context and namespace functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/native/fake_sdk/FakeApi.h"

using namespace ovkfake;

namespace {

// The fake answers blocking calls only when no options are given, as the
// client promises; anything else is a fault.
// Only the calls that read options of their own (a version, a media type)
// may be given a handle, and then a live one; its ovk_setOption lines in
// the call log say what it held.
void checkBlockingOptions(State& state, ovk_options_t* options, const char* function) {
  // Null options are always accepted.
  if (options == nullptr) return;
  // Of the blocking calls here, only ovk_getFileStatus has its options checked through state.use.
  // Options given to any other function are reported through state.fault, and the call still goes
  // on to be answered.
  if (std::strcmp(function, "ovk_getFileStatus") == 0) {
    state.use<Options>(options, Kind::kOptions, function);
    return;
  }
  state.fault(std::string(function) + ": options given to a blocking call");
}

Producer fileStatusProducer(std::string path) {
  // path is captured as a std::string, so the producer keeps its own copy even when the async path
  // hands it to submit to run later.
  return [path](const std::optional<Answer>& answer) {
    State& state = State::get();
    // noObject is true only when an answer is present, so *answer has a value here; the failed
    // reply carries no object.
    if (noObject(answer)) return failedReply(*answer, 0);
    FileStatusSpec spec;
    // A scripted status is used as given. Otherwise the status names the asked path and, when the
    // fake holds that file, uses its byte count as size, so a file set to "old" reports 3; the
    // other fields keep FileStatusSpec's defaults.
    if (answer && answer->result == Answer::Result::kStatus) {
      spec = answer->status;
    } else {
      spec.path = path;
      auto file = state.files.find(path);
      if (file != state.files.end()) {
        spec.size = static_cast<int64_t>(file->second.size());
      }
    }
    Reply reply;
    reply.object = makeStatus(state, spec);
    return reply;
  };
}

Producer listingProducer() {
  // Without a scripted listing, the result is an empty listing with Listing's default truncated
  // flag and marker.
  return [](const std::optional<Answer>& answer) {
    State& state = State::get();
    if (noObject(answer)) return failedReply(*answer, 0);
    Listing* listing = state.make<Listing>();
    if (answer && answer->result == Answer::Result::kListing) {
      listing->truncated = answer->truncated;
      listing->marker = answer->marker;
      for (const auto& spec : answer->entries) {
        // A null spec in the script becomes a null entry, which ovk_getListDirFileStatus later
        // hands back as it is.
        if (!spec) {
          listing->entries.push_back(nullptr);
          continue;
        }
        // Each entry is owned by the listing's entries vector, points back to the listing through
        // owner, and is registered in state.borrowed under its own address.
        auto entry = std::make_unique<FileStatus>();
        entry->spec = *spec;
        entry->owner = listing;
        state.borrowed[entry.get()] = entry.get();
        listing->entries.push_back(std::move(entry));
      }
    }
    Reply reply;
    reply.object = listing;
    return reply;
  };
}

Producer summaryProducer() {
  return [](const std::optional<Answer>& answer) {
    State& state = State::get();
    if (noObject(answer)) return failedReply(*answer, 0);
    Summary* summary = state.make<Summary>();
    // The three totals are read in order as size, file count and directory count. An unscripted
    // summary keeps Summary's defaults.
    if (answer && answer->result == Answer::Result::kSummary) {
      summary->file_size = answer->totals[0];
      summary->file_count = answer->totals[1];
      summary->directory_count = answer->totals[2];
    }
    Reply reply;
    reply.object = summary;
    return reply;
  };
}

// Runs one blocking namespace call: records it, checks its arguments,
// answers from the script or the default.
template <typename... Args>
Reply namespaceCall(ovk_handle_ctx_t* ctx, ovk_options_t* options,
                    const char* function, const Producer& produce,
                    const Args&... args) {
  State& state = State::get();
  // The lock is held for the whole call, including the answer, so concurrent blocking calls are
  // recorded and answered one at a time.
  std::lock_guard<std::mutex> lock(state.mu);
  // Recording comes before any check, so a call with a bad context or options still shows in the
  // log.
  state.record(line(function, args...));
  checkBlockingOptions(state, options, function);
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, function);
  // Without a usable context, no answer is taken from the script here and a default Reply goes
  // back with no object.
  if (c == nullptr) return Reply();
  return runBlocking(state, c, function, produce);
}

template <typename... Args>
ovk_operation_call_t* namespaceAsync(ovk_handle_ctx_t* ctx,
                                     ovk_options_t* options,
                                     const char* function, Producer produce,
                                     const Args&... args) {
  State& state = State::get();
  // A unique_lock is used rather than a lock_guard, because submit is given the lock itself along
  // with the call.
  std::unique_lock<std::mutex> lock(state.mu);
  state.record(line(function, args...));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, function);
  // Unlike the blocking path, options go through state.use here and are passed to submit together
  // with the context, and the producer is moved into it.
  Options* o = state.use<Options>(options, Kind::kOptions, function);
  return submit(lock, state, c, o, function, std::move(produce));
}

}  // namespace

extern "C" {

// ---- store

ovk_store_t* ovk_createStore(ovk_options_t* options, const char* uri) {
  State& state = State::get();
  // The uri is only recorded; the Store is made without it. A scripted failure makes the result
  // null.
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createStore", uri));
  state.use<Options>(options, Kind::kOptions, "ovk_createStore");
  std::optional<Answer> answer = state.pop("ovk_createStore");
  if (noObject(answer)) return nullptr;
  return as<ovk_store_t>(state.make<Store>());
}

void ovk_init(ovk_handle_ctx_t* ctx, const char* user) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_init", user));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_init");
  if (c == nullptr) return;
  // Init is answered through runBlocking like any blocking call, with this lambda as its answer
  // when nothing is scripted.
  runBlocking(state, c, "ovk_init", [c](const std::optional<Answer>& a) {
    Reply reply = boolReply(a);
    // Only an unscripted init on a context made without a store fails, with
    // OVK_ERR_NOT_INITIALISED and "no store". A scripted answer decides on its own.
    if (!a && c->store == nullptr) {
      reply.code = OVK_ERR_NOT_INITIALISED;
      reply.message = "no store";
    }
    return reply;
  });
}

void ovk_destroyStore(ovk_handle_ctx_t* ctx, ovk_store_t* store) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_destroyStore", state.render(store, Kind::kStore)));
  // The store is checked but not released here; ovk_freeStore does that.
  state.use<Store>(store, Kind::kStore, "ovk_destroyStore");
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_destroyStore");
  // The answer comes from boolReply, so destroy succeeds unless a failure is scripted.
  if (c != nullptr) runBlocking(state, c, "ovk_destroyStore", boolReply);
}

void ovk_freeStore(ovk_store_t* store) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_freeStore", state.render(store, Kind::kStore)));
  state.release(store, Kind::kStore, "ovk_freeStore");
}

// ---- options

ovk_options_t* ovk_createOptions(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createOptions"));
  // No script is consulted, so creating options always yields a new object.
  return as<ovk_options_t>(state.make<Options>());
}

void ovk_setOption(ovk_options_t* options, const char* key,
                   const char* value) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // The key and value are only recorded; the Options object keeps nothing of them.
  state.record(line("ovk_setOption", key, value));
  state.use<Options>(options, Kind::kOptions, "ovk_setOption");
}

void ovk_setLogSink(ovk_log_sink_t sink, void* context) {
  {
    State& state = State::get();
    std::lock_guard<std::mutex> lock(state.mu);
    // The state lock is released at the end of this block, before the sink's own lock is taken, so
    // the two mutexes are never held together.
    state.record(line("ovk_setLogSink", sink != nullptr ? "set" : "null"));
  }
  LogSink& slot = logSink();
  std::lock_guard<std::mutex> lock(slot.mu);
  // The sink and its context are replaced as a pair under the slot's lock, and a null sink is
  // stored like any other.
  slot.sink = sink;
  slot.context = context;
}

void ovk_freeOptions(ovk_options_t* options) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(
      line("ovk_freeOptions", state.render(options, Kind::kOptions)));
  state.release(options, Kind::kOptions, "ovk_freeOptions");
}

void ovk_setCallbackContext(ovk_options_t* options, void* context) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_setCallbackContext"));
  if (Options* o =
          state.use<Options>(options, Kind::kOptions, "ovk_setCallbackContext")) {
    // The context is stored only when state.use returns the options object.
    o->context = context;
  }
}

namespace {

// Each options object holds one callback: every setter overwrites the kind and pointer left by an
// earlier one, and the log line names only the setter.
void setCallback(ovk_options_t* options, const char* function,
                 CallbackKind kind, void* callback) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line(function));
  if (Options* o = state.use<Options>(options, Kind::kOptions, function)) {
    // The kind records which function type the void* holds, so the pointer can be cast back to
    // that type before it is called.
    o->callback_kind = kind;
    o->callback = callback;
  }
}

}  // namespace

// Each setter erases the callback's type to void*, and CallbackKind keeps which of the five types
// it was.
void ovk_setBoolCallback(ovk_options_t* options,
                         ovk_bool_callback_t callback) {
  setCallback(options, "ovk_setBoolCallback", CallbackKind::kBool,
              reinterpret_cast<void*>(callback));
}

void ovk_setInt64Callback(ovk_options_t* options,
                          ovk_int64_callback_t callback) {
  setCallback(options, "ovk_setInt64Callback", CallbackKind::kInt64,
              reinterpret_cast<void*>(callback));
}

void ovk_setFileStatusCallback(ovk_options_t* options,
                               ovk_file_status_callback_t callback) {
  setCallback(options, "ovk_setFileStatusCallback", CallbackKind::kStatus,
              reinterpret_cast<void*>(callback));
}

void ovk_setListDirResultCallback(ovk_options_t* options,
                                  ovk_list_dir_result_callback_t callback) {
  setCallback(options, "ovk_setListDirResultCallback", CallbackKind::kListing,
              reinterpret_cast<void*>(callback));
}

void ovk_setContentSummaryCallback(ovk_options_t* options,
                                   ovk_content_summary_callback_t callback) {
  setCallback(options, "ovk_setContentSummaryCallback",
              CallbackKind::kSummary, reinterpret_cast<void*>(callback));
}

// ---- handle contexts

ovk_handle_ctx_t* ovk_createHandleCtx1(ovk_store_t* store) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createHandleCtx1", state.render(store, Kind::kStore)));
  // allow_null lets a context be made with no store; unless scripted, ovk_init on such a context
  // then fails with "no store".
  Store* s = state.use<Store>(store, Kind::kStore, "ovk_createHandleCtx1",
                              /*allow_null=*/true);
  // The context starts with no stream and a default Reply.
  return as<ovk_handle_ctx_t>(state.newCtx(s, nullptr, Reply()));
}

ovk_handle_ctx_t* ovk_createHandleCtx2(ovk_store_t* store,
                                       ovk_io_context_t* stream) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createHandleCtx2", state.render(store, Kind::kStore),
                    state.render(stream, Kind::kStream)));
  Store* s = state.use<Store>(store, Kind::kStore, "ovk_createHandleCtx2",
                              /*allow_null=*/true);
  // Either the store or the stream may be null.
  Stream* io = state.use<Stream>(stream, Kind::kStream,
                                 "ovk_createHandleCtx2", /*allow_null=*/true);
  return as<ovk_handle_ctx_t>(state.newCtx(s, io, Reply()));
}

int32_t ovk_getHandleCtxErrorCode(const ovk_handle_ctx_t* ctx) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_getHandleCtxErrorCode", state.render(ctx, Kind::kCtx)));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_getHandleCtxErrorCode");
  // An unusable handle gives OVK_ERR_INVALID_ARGUMENT rather than a code from the context.
  return c != nullptr ? c->code : OVK_ERR_INVALID_ARGUMENT;
}

const char* ovk_getHandleCtxErrorMsg(const ovk_handle_ctx_t* ctx) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_getHandleCtxErrorMsg", state.render(ctx, Kind::kCtx)));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_getHandleCtxErrorMsg");
  // The text belongs to the context. It is null when the context holds no message or the handle is
  // unusable.
  if (c == nullptr || !c->message) return nullptr;
  return c->message->c_str();
}

int32_t ovk_getHandleCtxErrno(const ovk_handle_ctx_t* ctx) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_getHandleCtxErrno", state.render(ctx, Kind::kCtx)));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_getHandleCtxErrno");
  // An unusable handle gives errno 0.
  return c != nullptr ? c->errnum : 0;
}

void ovk_freeHandleCtx(ovk_handle_ctx_t* ctx) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_freeHandleCtx", state.render(ctx, Kind::kCtx)));
  state.release(ctx, Kind::kCtx, "ovk_freeHandleCtx");
}

// ---- namespace

bool ovk_mkdir(ovk_handle_ctx_t* ctx, const char* path, bool recursive,
               int32_t perm, ovk_options_t* options) {
  // The bool answer is whether the reply's value is nonzero. A recursive mkdir of /d with perm 511
  // is logged as ovk_mkdir(/d,1,511).
  return namespaceCall(ctx, options, "ovk_mkdir", boolReply, path, recursive,
                       perm).value != 0;
}

bool ovk_rename(ovk_handle_ctx_t* ctx, const char* src, const char* dst,
                ovk_options_t* options) {
  return namespaceCall(ctx, options, "ovk_rename", boolReply, src, dst)
             .value != 0;
}

bool ovk_exists(ovk_handle_ctx_t* ctx, const char* path,
                ovk_options_t* options) {
  return namespaceCall(ctx, options, "ovk_exists", boolReply, path).value !=
         0;
}

bool ovk_remove(ovk_handle_ctx_t* ctx, const char* path, bool recursive,
                ovk_options_t* options) {
  return namespaceCall(ctx, options, "ovk_remove", boolReply, path, recursive)
             .value != 0;
}

ovk_file_status_t* ovk_getFileStatus(ovk_handle_ctx_t* ctx, const char* path,
                                     ovk_options_t* options) {
  // The status is the reply's object, null when the answer asked for none or the context was
  // unusable.
  return as<ovk_file_status_t>(
      namespaceCall(ctx, options, "ovk_getFileStatus",
                    fileStatusProducer(path), path)
          .object);
}

ovk_list_dir_result_t* ovk_listDir(ovk_handle_ctx_t* ctx, const char* path,
                                   bool recursive, ovk_options_t* options) {
  return as<ovk_list_dir_result_t>(
      namespaceCall(ctx, options, "ovk_listDir", listingProducer(), path,
                    recursive)
          .object);
}

ovk_content_summary_t* ovk_getContentSummary(ovk_handle_ctx_t* ctx,
                                             const char* path,
                                             bool whole_subtree,
                                             ovk_options_t* options) {
  return as<ovk_content_summary_t>(
      namespaceCall(ctx, options, "ovk_getContentSummary", summaryProducer(),
                    path, whole_subtree)
          .object);
}

bool ovk_setPermission(ovk_handle_ctx_t* ctx, const char* path, int32_t perm,
                       ovk_options_t* options) {
  return namespaceCall(ctx, options, "ovk_setPermission", boolReply, path,
                       perm).value != 0;
}

bool ovk_setOwner(ovk_handle_ctx_t* ctx, const char* path, const char* user,
                  const char* group, ovk_options_t* options) {
  return namespaceCall(ctx, options, "ovk_setOwner", boolReply, path, user,
                       group).value != 0;
}

// The URL is made up from the arguments, so that callers can see what
// reached the SDK; a scripted failure makes it NULL.
char* ovk_presign(ovk_handle_ctx_t* ctx, const char* path, const char* method,
                  int64_t expires_seconds, ovk_options_t* options) {
  // A reply value of 0 gives NULL, and no URL is built.
  if (namespaceCall(ctx, options, "ovk_presign", boolReply, path, method, expires_seconds)
          .value == 0) {
    return nullptr;
  }
  std::string url = std::string("fake://signed") + (path != nullptr ? path : "") +
                    "?method=" + (method != nullptr ? method : "") +
                    "&expires=" + std::to_string(expires_seconds);
  // The copy is made with strdup, so it must be released with free, which ovk_freeString calls.
  return strdup(url.c_str());
}

void ovk_freeString(char* text) { std::free(text); }

// Batch reads: the list keeps the paths, the call is recorded with their
// count and answered from the script; no read brings any bytes.
struct ovk_reads_t {
  // Paths are kept in the order they were appended; the offset and length given with each are
  // dropped.
  std::vector<std::string> paths;
};

// Creating, appending to, sizing and freeing a reads list neither lock the state nor log anything;
// only ovk_readMany does.
ovk_reads_t* ovk_createReads(void) { return new ovk_reads_t(); }

void ovk_appendRead(ovk_reads_t* reads, const char* path, int64_t, int64_t) {
  // A null list is ignored, and a null path is kept as an empty string.
  if (reads != nullptr) reads->paths.emplace_back(path != nullptr ? path : "");
}

bool ovk_readMany(ovk_handle_ctx_t* ctx, ovk_reads_t* reads, ovk_options_t* options) {
  // A null list counts as 0 reads, so the call is logged as ovk_readMany(0).
  int64_t count = reads != nullptr ? static_cast<int64_t>(reads->paths.size()) : 0;
  return namespaceCall(ctx, options, "ovk_readMany", boolReply, count).value != 0;
}

int64_t ovk_getReadsSize(const ovk_reads_t* reads) {
  return reads != nullptr ? static_cast<int64_t>(reads->paths.size()) : 0;
}

const char* ovk_getReadData(const ovk_reads_t*, int64_t, int64_t* length) {
  // Every read reports length 0 and no data, whatever index is asked for.
  if (length != nullptr) *length = 0;
  return nullptr;
}

// -1 is returned for any list.
int64_t ovk_getReadsFailedIndex(const ovk_reads_t*) { return -1; }

void ovk_freeReads(ovk_reads_t* reads) { delete reads; }

// The changes are recorded as one argument, "name=value" or "name=<unset>"
// joined by ';', so a test sees what reached the SDK in order.
bool ovk_setMetadata(ovk_handle_ctx_t* ctx, const char* path, const char* const* names,
                     const char* const* values, int32_t count, const char* content_type,
                     ovk_options_t* options) {
  std::string changes;
  // Only the first count names and values are read, and each of those names must be non-null. For
  // names {"a","b"} and values {"1", null}, the argument is "a=1;b=<unset>".
  for (int32_t i = 0; i < count; ++i) {
    if (!changes.empty()) changes += ";";
    changes += std::string(names[i]) + "=" + (values[i] != nullptr ? values[i] : "<unset>");
  }
  // A null content_type is logged as "null", which sets it apart from an empty one.
  return namespaceCall(ctx, options, "ovk_setMetadata", boolReply, path, changes, content_type)
             .value != 0;
}

// Versions come back as a listing built by the same producer as ovk_listDir.
ovk_list_dir_result_t* ovk_listVersions(ovk_handle_ctx_t* ctx, const char* path,
                                        ovk_options_t* options) {
  return as<ovk_list_dir_result_t>(
      namespaceCall(ctx, options, "ovk_listVersions", listingProducer(), path).object);
}

// ---- namespace, asynchronous

ovk_operation_call_t* ovk_mkdirAsync(ovk_handle_ctx_t* ctx, const char* path,
                                     bool recursive, int32_t perm,
                                     ovk_options_t* options) {
  // The asynchronous calls use the same producers as their blocking twins. They differ in going
  // through namespaceAsync and submit instead of runBlocking.
  return namespaceAsync(ctx, options, "ovk_mkdirAsync", boolReply, path,
                        recursive, perm);
}

ovk_operation_call_t* ovk_renameAsync(ovk_handle_ctx_t* ctx, const char* src,
                                      const char* dst,
                                      ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_renameAsync", boolReply, src, dst);
}

ovk_operation_call_t* ovk_existsAsync(ovk_handle_ctx_t* ctx, const char* path,
                                      ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_existsAsync", boolReply, path);
}

ovk_operation_call_t* ovk_removeAsync(ovk_handle_ctx_t* ctx, const char* path,
                                      bool recursive,
                                      ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_removeAsync", boolReply, path,
                        recursive);
}

ovk_operation_call_t* ovk_getFileStatusAsync(ovk_handle_ctx_t* ctx,
                                             const char* path,
                                             ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_getFileStatusAsync",
                        fileStatusProducer(path), path);
}

ovk_operation_call_t* ovk_listDirAsync(ovk_handle_ctx_t* ctx,
                                       const char* path, bool recursive,
                                       ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_listDirAsync", listingProducer(),
                        path, recursive);
}

ovk_operation_call_t* ovk_getContentSummaryAsync(ovk_handle_ctx_t* ctx,
                                                 const char* path,
                                                 bool whole_subtree,
                                                 ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_getContentSummaryAsync",
                        summaryProducer(), path, whole_subtree);
}

ovk_operation_call_t* ovk_setPermissionAsync(ovk_handle_ctx_t* ctx,
                                             const char* path, int32_t perm,
                                             ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_setPermissionAsync", boolReply,
                        path, perm);
}

ovk_operation_call_t* ovk_setOwnerAsync(ovk_handle_ctx_t* ctx,
                                        const char* path, const char* user,
                                        const char* group,
                                        ovk_options_t* options) {
  return namespaceAsync(ctx, options, "ovk_setOwnerAsync", boolReply, path,
                        user, group);
}

}  // extern "C"
